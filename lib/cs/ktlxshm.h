// Shared-memory sets inside the library: the layouts of extents, blocks and
// set control blocks (shared by every process, fixed widths, offsets from
// the extent base only), the private connection lists of a process, and the
// calls between the extent, set, block, handle and connection units.
//
// Locks: ranks 4 to 8 of the lock order in lib/cs/README.md (set
// connections, set list, connected processes, set lock; extent list and
// extent lock, never with the set lock); the connected-extent list lock
// (xstConnExtentLock) is a leaf.
#pragma once

#include <sys/shm.h>

#include "xcsipc.h"
#include "xcsmutex.h"
#include "xcsshm.h"
#include "xihsubpool.h"

using u64 = std::uint64_t;

inline constexpr char xstXSSC_EYE[4] = {'X', 'S', 'S', 'C'};
inline constexpr char xstXSHB_EYE[4] = {'X', 'S', 'H', 'B'};
inline constexpr char xstXSHE_EYE[4] = {'X', 'S', 'H', 'E'};
inline constexpr char xstXSQB_EYE[4] = {'X', 'S', 'Q', 'B'};
inline constexpr char xstXSQE_EYE[4] = {'X', 'S', 'Q', 'E'};
inline constexpr u32 xstMAX_EXTENTS = 128;

// ---------------------------------------------------------------------------
// Extent header, at offset 0 of every extent (48 bytes).
//   0 Eye "XSSC"  4 SetID  8 Shmid  12 RequestedSize  16 TotalSize
//  20 NameOffset  24 FreeTree  28 SetControlOffset  32 Lock  40 Owner
// ---------------------------------------------------------------------------
struct xstExtentHeader {
  char EyeCatcher[4];
  i32 SetID;
  i32 Shmid;
  u32 RequestedSize;
  u32 TotalSize;
  u32 NameOffset;
  u32 FreeTree;
  u32 SetControlOffset;
  xllSpinLock Lock;
  xllOwnerRecord Owner;
};
static_assert(sizeof(xstExtentHeader) == 48);
static_assert(offsetof(xstExtentHeader, FreeTree) == 24 && offsetof(xstExtentHeader, Lock) == 32);

// ---------------------------------------------------------------------------
// Block header (88 bytes) and trailer (20 bytes) of every block.
//   0 Eye "XSHB"  4 Next (HSHMEMB, 36)  40 Size  44 Semaphore (HMTX, 44)
// Trailer at the chunk's end: "XSHE" then the bytes 0..15.
// ---------------------------------------------------------------------------
struct xstBlockHeader {
  char EyeCatcher[4];
  HSHMEMB Next;
  u32 Size;
  HMTX Semaphore;
};
static_assert(sizeof(xstBlockHeader) == 88);
static_assert(offsetof(xstBlockHeader, Size) == 40 && offsetof(xstBlockHeader, Semaphore) == 44);
inline constexpr u32 xstBLOCK_HEADER = 88;
inline constexpr u32 xstBLOCK_TRAILER = 20;
inline constexpr u32 xstBLOCK_OVERHEAD = xstBLOCK_HEADER + xstBLOCK_TRAILER;  // 108
// First extent of a set: extent header, set control block and first
// connected-process table as blocks, and room for the backing file's path.
inline constexpr u32 xstFIRST_EXTENT_EXTRA = 1376;

// ---------------------------------------------------------------------------
// Extent list (532 bytes), in the set control block.
//   0 Lock  8 highwater  12 shmids[128] (-1 unused)  524 Owner
// ---------------------------------------------------------------------------
struct xstExtentList {
  xllSpinLock Lock;
  u32 highwater;
  i32 Shmids[xstMAX_EXTENTS];
  xllOwnerRecord Owner;
};
static_assert(sizeof(xstExtentList) == 532);

// Connected-process list (52 bytes): table of i32 process ids, sorted, in
// a block of the set.  0 Lock  8 Count  12 Capacity  16 list (HSHMEMB)
struct ConnProcessList {
  xllSpinLock Lock;
  i32 Count;
  i32 Capacity;
  HSHMEMB list;
};
static_assert(sizeof(ConnProcessList) == 52);
inline constexpr i32 xstPROCESS_TABLE_STEP = 32;

// ---------------------------------------------------------------------------
// Set control block (856 bytes), the first block of a set's first extent.
//     0 SetID             4 Subpool (16)       20 SubpoolControl (36)
//    56 BlockList (36)   92 SetLock (8)       100 MinimumSize
//   104 InitialSize     108 ExtensionSize     112 BytesInUse
//   116 MostBytesInUse  120 Options           124 Creator
//   128 Name[11]        139 Tag[30]           169 (3 bytes padding)
//   172 ControlBlock (36)                     208 ControlMutex (44)
//   252 ExtensionRequested  256 RequestedExtensionSize  260 ExtensionCount
//   264 ExtentList (532)    796 ConnProcesses (52)      848 Owner (8)
// ---------------------------------------------------------------------------
struct xstSetControlBlock {
  i32 SetID;
  HSUBPOOL Subpool;
  HSHMEMB SubpoolControl;
  HSHMEMB BlockList;
  xllSpinLock SetLock;
  u32 MinimumSize;
  u32 InitialSize;
  u32 ExtensionSize;
  u32 BytesInUse;
  u32 MostBytesInUse;
  u32 Options;
  u32 Creator;
  char Name[xcsSHM_NAME_LEN + 1];
  char Tag[xcsSHM_TAG_LEN + 1];
  u8 Padding[3];
  HSHMEMB ControlBlock;
  HMTX ControlMutex;
  u32 ExtensionRequested;
  u32 RequestedExtensionSize;
  u32 ExtensionCount;
  xstExtentList ExtentList;
  ConnProcessList ConnProcesses;
  xllOwnerRecord Owner;
};
static_assert(sizeof(xstSetControlBlock) == 856);
static_assert(offsetof(xstSetControlBlock, Name) == 128);
static_assert(offsetof(xstSetControlBlock, ControlBlock) == 172);
static_assert(offsetof(xstSetControlBlock, ExtentList) == 264);
static_assert(offsetof(xstSetControlBlock, Owner) == 848);
static_assert(xstFIRST_EXTENT_EXTRA == sizeof(xstExtentHeader) + sizeof(xstSetControlBlock) +
                                           xstBLOCK_OVERHEAD + 32 * 4 + xstBLOCK_OVERHEAD + 128);

// ---------------------------------------------------------------------------
// Quick cells.  Block header "XSQB" (88 bytes):
//   0 Eye  4 CellsPerExtent  8 CellSize  12 Lock  20 Set (28)
//  48 FirstExtent (36)  84 BottleneckReported
// Cell extent "XSQE" (48 bytes, then the bitmap and the slots):
//   0 Eye  4 Cells  8 SlotSize  12 Next (36)
// A slot holds the extent's own HSHMEMB (36 bytes), then the cell.
// ---------------------------------------------------------------------------
struct xstQuickCellBlock {
  char EyeCatcher[4];
  u32 CellsPerExtent;
  u32 CellSize;
  xllSpinLock Lock;
  HSHMEMS Set;
  HSHMEMB FirstExtent;
  u32 BottleneckReported;
};
static_assert(sizeof(xstQuickCellBlock) == 88);
struct xstQuickCellExtent {
  char EyeCatcher[4];
  u32 Cells;
  u32 SlotSize;
  HSHMEMB Next;
};
static_assert(sizeof(xstQuickCellExtent) == 48);
inline constexpr u32 xstQC_SLOT_PREFIX = sizeof(HSHMEMB);  // 36

// ---------------------------------------------------------------------------
// Private connection lists of a process (native sizes).
// ---------------------------------------------------------------------------
struct ConnExtent {
  i32 ExtentUNIXshmid;
  void* Address;
  u32 Size;  // the kernel's segment size at attach; never the header's
};
struct ConnExtentList {
  i32 ThreadCapacity;
  i32 ThreadCount;
  u32* Threads;
  i32 ExtentCount;
  i32 ExtentCapacity;
  ConnExtent* Extents;
  // The directory of the set's backing files as this process checked it
  // (that of its first extent, the shmem directory of a subpool the
  // process attached): DirKnown is 0 until then.
  u32 DirKnown;
  u64 DirDevice;
  u64 DirInode;
  // Every list of the process, for the size of an attached segment (under
  // the connected-extent list lock).
  ConnExtentList* NextList;
  ConnExtentList* PrevList;
  // The id of the set the list belongs to once its connection is entered
  // (xstNameConnExtentListSet), else -1; under the list lock.
  i32 SetID;
};
struct ConnSet {
  HSUBPOOL Subpool;
  xstSetControlBlock* SetControl;
  HSHMEMS SetHandle;
  i32 SetID;
  char* Name;
  ConnExtentList* Extents;
};

// Quick-cell internals (ktlxshqc).
XCS_API xcsRC xstAllocateQuickCellExtent(HSHMEMS set, u32 cellSize, u32 cells, HSHMEMB* extent);
XCS_API xcsRC xstAllocateCell(HSHMEMB extent, xstQuickCellExtent* x, HQC* cell);
XCS_API xcsRC xstFreeCell(xstQuickCellExtent* x, char* slot);

// Held-lock bookkeeping of the calling thread: the field points at the
// owner record the thread is about to fill or has filled.
class xstHeldField {
 public:
  xstHeldField(void* XIHT::*field, void* record);
  ~xstHeldField();
  xstHeldField(const xstHeldField&) = delete;
  xstHeldField& operator=(const xstHeldField&) = delete;
  // The record is about to be unmapped: restore the field without reading it.
  void forget() { check_ = false; }

 private:
  bool check_ = true;
  XIHT* thread_;
  void* XIHT::*field_;
  void* saved_;
};

// The process's set-connection lock (recursive; none without threads).
xcsRC xstLockSetConnections();
void xstUnlockSetConnections();
// A thread that ends on its own gives up its set connections outside
// xcsTerminate, while another thread may be ending the private services.
// The end of the services calls xstEndThreadEnds before it frees the
// connection lists: later thread ends leave them alone, and the call
// returns once none is still inside.  The start of the services keeps them
// out the same way while it builds the control block, and xstAllowThreadEnds
// opens them once the block is whole.
void xstEndThreadEnds();
void xstAllowThreadEnds();
// Fills an owner record with the calling process and thread.
void xstStampOwner(xllOwnerRecord* owner);
inline bool xstOwnerSet(const xllOwnerRecord& owner) {
  return owner.ProcessId != 0 || owner.ThreadNumber != 0;
}
// A spin lock with an owner record taken, the record then stamped.  A
// request that fails other than by a dead owner is recorded at the probe
// of the function; a record found set under the freshly taken lock means
// a holder died between the two: the lock is given back and the record
// dumped (probe 3).  Both answer xecSTOP_ALL.
xcsRC xstTakeOwnedLock(xllSpinLock* lock, xllOwnerRecord* owner, fn24::Row function, u32 probe);
// Marks the calling thread's address-cache slot for shmid invalid.
XCS_API void xstInvalidateCacheSlot(i32 shmid);
// Enters an extent in the calling thread's cache (base = extent address).
XCS_API void xstRecordInCache(XIHT* thread, i32 shmid, void* base, u32 size);
// The kernel's size of the attached extent a block handle names, from the
// process's connected-extent lists; 0 when not attached.  It takes only the
// connected-extent list lock (a leaf), so it may be called under any lock.
u32 xstAttachedExtentSize(const HSHMEMB* block);
// The most bytes, by the kernel's sizes, that one connected-extent list of
// the process holding the segment has attached; 0 when none holds it.
u64 xstAttachedSetBytes(i32 shmid);

// The steps of a walk over records of one set linked through shared
// memory: a walk longer than the records of `bytes` size each that the
// set's attached extents can hold (counted again each time it is asked
// for) has gone round a forged cycle.  The set is named by the segment of
// any of its blocks; the count is asked for only once the walk is longer
// than a short one, and takes only the connected-extent list lock (a
// leaf), so a walk may run under any lock.
class xstBoundedWalk {
 public:
  xstBoundedWalk(i32 shmid, u32 bytes) : shmid_(shmid), bytes_(bytes != 0 ? bytes : 1) {}
  // False once the walk has gone past the bound.
  bool step() {
    if (++steps_ <= limit_) return true;
    const u64 records = xstAttachedSetBytes(shmid_) / bytes_;
    limit_ = records > kShortWalk ? records : kShortWalk;
    return steps_ <= limit_;
  }

 private:
  static constexpr u64 kShortWalk = 16;
  i32 shmid_;
  u64 bytes_;
  u64 steps_ = 0;
  u64 limit_ = kShortWalk;
};

// ---------------------------------------------------------------------------
// The free-chunk tree of an extent whose segment has segSize bytes by the
// kernel (ktlxscku): xstAllocateChunk and xstFreeChunk with every node
// they follow kept inside the segment past the extent header, word-aligned
// and in address order; a tree that breaks this is damaged
// (xecF_E_UNEXPECTED_RC) and nothing outside the segment is touched.
// ---------------------------------------------------------------------------
xcsRC xstAllocateChunkWithin(void* base, u32 segSize, u32* anchor, u32* size, u32* offset);
xcsRC xstFreeChunkWithin(void* base, u32 segSize, u32* anchor, u32 size, u32 offset);

// ---------------------------------------------------------------------------
// Extents (ktlxsext) and extent lists (ktlxssel).
// ---------------------------------------------------------------------------
// A test build may hold one set at its size: the fault point
// "shm-extend.<the set's tag>" refuses the set's growth as a system out of
// memory would.  Always false in other builds.
bool xstExtensionRefused(const xstSetControlBlock* scb);
XCS_API xcsRC xstCreateExtent(const char* subpoolName, const char* path, u32 attributes,
                              u32 requestedSize, i32* shmid, void** address,
                              ConnExtentList* extents, u32* lowBound, i32* highBound,
                              u32 minimumSize, u32* sizeObtained);
XCS_API xcsRC xstCreateExtent2(const char* path, u32 attributes, u32 size, i32* shmid,
                               void** address, ConnExtentList* extents);
XCS_API xcsRC xstCreateExtentFile(const char* path, u32 mode);
XCS_API xcsRC xstDeleteExtentFile(const char* path);
XCS_API xcsRC xstConnectExtent(i32 shmid, void** address, ConnExtentList* extents);
XCS_API xcsRC xstConnectExtentViaFile(const char* path, void** address, i32* shmid,
                                      ConnExtentList* extents);
XCS_API xcsRC xstDisconnectExtent(void* extent, ConnExtentList* extents);
XCS_API xcsRC xstDestroyExtentBySHMID(ConnExtentList* extents, i32 shmid);
// Whether a segment is an extent of ours for the backing file path: made by
// and owned by the effective user, with an "XSSC" header naming path.
bool xstIsOurExtentSegment(int shmid, const char* path);
// Whether a segment (mapped at base, size bytes by the kernel) is an
// extent of the set whose connection this is: its kernel key is not
// IPC_PRIVATE and is the key of the backing file its header names, a
// regular file (no link followed) of the directory the connection knows
// for the set.  A connection that knows none yet takes the shmem directory
// of a subpool the process attached, and (learn: while no other thread
// uses the connection, at its first extent) knows that one from then on.
// Segment ids from shared memory are attached only after this check.
bool xstExtentOfSet(i32 shmid, const void* base, size_t size, ConnExtentList* extents,
                    bool learn);
// The connection's set keeps its backing files in the shmem directory of
// the subpool <dataPath>/qmgrs/<subpoolName>, the caller's own names (a set
// it makes or connects to by name): the connection knows that directory
// from now on, reached without following a link.
void xstKnowExtentDirectory(ConnExtentList* extents, const char* dataPath,
                            const char* subpoolName);
// Whether an attached segment is the extent of the backing file its header
// names: made by and owned by the effective user, under the key of that
// file (a plain file, no link followed).  dir gets the file's directory.
bool xstExtentKeyedByItsFile(i32 shmid, ConnExtentList* extents, char* dir, size_t dirSize);
XCS_API xcsRC xstSerialiseExtent(xstExtentHeader* extent);
XCS_API xcsRC xstReleaseSerialisationOnExtent(xstExtentHeader* extent);
XCS_API xcsRC xstAllocBlockInExtent(i32 shmid, u32 size, u32 options, ConnExtentList* extents,
                                    HSHMEMS set, HSHMEMB* block);
XCS_API xcsRC xstFreeBlockInExtent(i32 shmid, ConnExtentList* extents, HSHMEMB block);
XCS_API xcsRC xstDeleteBlockSem(HMTX* mutex);
XCS_API xcsRC xstExtractBlockHdrAddrFromBH(const HSHMEMB* block, ConnExtentList* extents,
                                           xstBlockHeader** header);

// The walk over a set's block list, newest first, for a caller that holds
// the set lock.  The first block of every set is its control block's own,
// whose handle was made before the set had one: it carries its offset and no
// set part, so a position is the list's end only when it has neither.
// visit(header, n), n counting from 1, continues the walk with 0 and ends it
// with any other code, which is returned.  A block that cannot be located
// ends the walk with xcsStopUnlessStopped(component, function, lostProbe,
// its code).
inline bool xstBlockListEnd(const HSHMEMB& h) { return xcsIsNullHSHMEMB(h) && h.Offset == 0; }

// The number of blocks the extents of a connection can hold between them,
// by the kernel's sizes: a walk over a block list that visits more goes
// round a cycle of forged links.
u64 xstConnExtentBlocks(ConnExtentList* extents);
// The bytes, by the kernel's sizes, of the extents a connection attached.
u64 xstConnExtentBytes(ConnExtentList* extents);
// Counts the steps of a walk over a block list; step() is false once the
// walk is longer than the extents it has reached can hold blocks (they are
// counted again only when the count so far is reached, as a walk attaches
// extents on its way).
class xstBlockWalk {
 public:
  explicit xstBlockWalk(ConnExtentList* extents) : extents_(extents) {}
  bool step() {
    if (++steps_ <= limit_) return true;
    limit_ = xstConnExtentBlocks(extents_);
    return steps_ <= limit_;
  }

 private:
  ConnExtentList* extents_;
  u64 steps_ = 0;
  u64 limit_ = 0;
};

// xstExtractBlockHdrAddrFromBH that also gives the bytes from the header to
// the end of its segment by the kernel's size (0 with a null header).
xcsRC xstBlockHeaderWithin(const HSHMEMB* block, ConnExtentList* extents, xstBlockHeader** header,
                           u32* room);
// The same for an extent attached at base with size bytes by the kernel.
xcsRC xstBlockHeaderAt(void* base, u32 size, u32 offset, xstBlockHeader** header, u32* room);

// visit(header, n, room): room is the bytes from the header to the end of
// its segment by the kernel's size, the bound of anything the header's
// Size would reach.  A list longer than its extents can hold (a cycle)
// ends the walk as a block that cannot be located does.
template <typename Visit>
xcsRC xstForEachBlock(const xstSetControlBlock* scb, ConnExtentList* extents, u16 component,
                      u16 function, u32 lostProbe, Visit visit) {
  HSHMEMB cur = scb->BlockList;
  xstBlockWalk walk(extents);
  for (u32 n = 1; !xstBlockListEnd(cur); n++) {
    xstBlockHeader* h = nullptr;
    u32 room = 0;
    xcsRC rc = xstBlockHeaderWithin(&cur, extents, &h, &room);
    if (rc == 0 && h != nullptr && !walk.step()) rc = xecF_E_UNEXPECTED_RC;
    if (rc != 0 || h == nullptr) return xcsStopUnlessStopped(component, function, lostProbe, rc);
    if (const xcsRC v = visit(h, n, room); v != 0) return v;
    const HSHMEMB next = h->Next;
    if (xcsIsNullHSHMEMB(next)) break;
    cur = next;
  }
  return 0;
}
XCS_API xcsRC xstCvtBHToAddrInExtent(const HSHMEMB* block, ConnExtentList* extents,
                                     void** data);
XCS_API xcsRC xstInitExtentList(xstExtentList* list);
XCS_API xcsRC xstAddExtentToList(xstExtentList* list, xstExtentHeader* extent);
XCS_API xcsRC xstSizeofExtentList(xstExtentList* list, u32* count);
XCS_API xcsRC xstSerialiseExtentList(xstExtentList* list);
XCS_API xcsRC xstReleaseSerialisationOnExtentList(xstExtentList* list);
XCS_API xcsRC xstAllocBlockInAnExtentOnList(xstExtentList* list, u32 size, u32 options,
                                            HSHMEMS set, ConnExtentList* extents,
                                            HSHMEMB* block);
XCS_API xcsRC xstConnectToAllExtents(xstExtentList* list, i32 firstShmid,
                                     ConnExtentList* extents);
XCS_API xcsRC xstDisconnectFromAllExtentsOnList(i32 firstShmid, xstExtentList* list,
                                                ConnExtentList* extents);
XCS_API xcsRC xstDestroyAllExtentsOnList(xstExtentList* list, ConnExtentList* extents);
XCS_API xcsRC xstRemoveCachePointersForExtentList(i32 firstShmid, xstExtentList* list,
                                                  ConnExtentList* extents);
// Address of an extent of this connection, attaching it when needed.
xcsRC xstFindOrAttachExtent(i32 shmid, ConnExtentList* extents, void** address);
// Undoes the attachment of an extent whose header was refused, unless it
// was attached before (another thread of the process uses it).
void xstDetachRefusedExtent(ConnExtentList* extents, i32 shmid, void* address, bool attachedBefore);
// The number of extents a list holds, bounded by what it can hold: the
// count is in shared memory.
inline u32 xstExtentCount(const xstExtentList* list) {
  const u32 n = list->highwater;
  return n < xstMAX_EXTENTS ? n : xstMAX_EXTENTS;
}
// Detaches every extent of a list without touching shared memory (a
// forked child drops what it inherited).
void xstDetachAllInherited(ConnExtentList* extents);

// ---------------------------------------------------------------------------
// Sets and blocks (ktlxsapi, ktlxssms, ktlxsblk).
// ---------------------------------------------------------------------------
XCS_API xcsRC xstCreateSharedMemSet(HSUBPOOL subpool, const char* name, const char* tag,
                                    u32 setClass, u32 minimumSize, u32 initialSize,
                                    u32 extensionSize, u32 controlSize, u32 options,
                                    HSHMEMS* set, HSHMEMB* control, HMTX* mutex);
XCS_API xcsRC xstCreateSet(const char* dataPath, const char* subpoolName, const char* setName,
                           const char* tag, u32 minimumSize, u32 initialSize,
                           u32 extensionSize, u32 attributes, u32 options, HSHMEMS* set,
                           i32* firstShmid, xstSetControlBlock** scb, ConnExtentList* extents,
                           u32* lowBound, i32* highBound);
XCS_API xcsRC xstConnSharedMemSet(i32 firstShmid, HSHMEMS* set, xstSetControlBlock** scb,
                                  char** name, ConnExtentList* extents);
XCS_API xcsRC xstConnSharedMemSetByName(const char* dataPath, const char* subpoolName,
                                        const char* setName, u32 attributes, HSHMEMS* set,
                                        HMTX* mutex, i32* firstShmid,
                                        xstSetControlBlock** scb, ConnExtentList* extents);
XCS_API xcsRC xstDisconnectFromSet(xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstDestroySet(xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstRemoveCachePointersForSet(xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstDestroySetIfUnused(xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex);
XCS_API xcsRC xstAllocBlockInSharedMemSet(HSHMEMS set, xstSetControlBlock* scb, u32 size,
                                          u32 options, ConnExtentList* extents,
                                          const char* dataPath, const char* subpoolName,
                                          HSHMEMB* block);
XCS_API xcsRC xstFreeMemBlock(HSHMEMS set, HSHMEMB block);
XCS_API xcsRC xstFreeBlockFromSharedMemSet(HSHMEMS set, xstSetControlBlock* scb,
                                           ConnExtentList* extents, HSHMEMB block);
XCS_API xcsRC xstInitialiseBlock(void* base, u32 offset, u32 options, HMTX mutex, u32 size);
XCS_API xcsRC xstSetTail(xstBlockHeader* header);
XCS_API int xstCheckHead(const xstBlockHeader* header);
XCS_API int xstCheckTailEye(const xstBlockHeader* header);
XCS_API int xstCheckTailBlock(const xstBlockHeader* header);
XCS_API xcsRC xstScanMemBlocksInSet(xstSetControlBlock* scb, ConnExtentList* extents);
// Takes the set lock with its owner-record protocol (the held-set-lock
// field must point at scb->Owner); release with xstReleaseSetLock.
xcsRC xstTakeSetLock(xstSetControlBlock* scb, u16 function);
void xstReleaseSetLock(xstSetControlBlock* scb);
// A set name is one file name of at most xcsSHM_NAME_LEN characters: no
// "/", not "." or "..", so its files stay in the subpool's shmem directory.
bool xstValidSetName(const char* name);
// Backing file path of extent n of a set; false (out empty) for a set name
// that is not valid or a path that does not fit.
bool xstExtentPath(char* out, size_t size, const char* dataPath, const char* subpoolName,
                   const char* setName, long n);

// ---------------------------------------------------------------------------
// Connection lists (ktlxscex, ktlxscro, ktlxscss).
// ---------------------------------------------------------------------------
XCS_API xcsRC xstCreateConnExtentList(ConnExtentList** list);
XCS_API xcsRC xstDestroyConnExtentList(ConnExtentList* list);
XCS_API xcsRC xstAddConnExtentToList(ConnExtentList* list, i32 shmid, void* address);
XCS_API xcsRC xstGetConnExtentDetails(ConnExtentList* list, i32 shmid, void** address);
// The address and the kernel's size of an attached extent.
xcsRC xstGetConnExtentBounds(ConnExtentList* list, i32 shmid, void** address, u32* size);
// Notes the set a connected-extent list belongs to.
void xstNameConnExtentListSet(ConnExtentList* list, i32 setId);
// The address and the kernel's size of an extent this process attached for
// its connection to the set setId; false when it has not attached it.  It
// takes only the connected-extent list lock (a leaf), so it may be called
// under any lock.
bool xstAttachedExtentOfSet(i32 setId, i32 shmid, void** address, u32* size);
// The segment id under which an address is attached; xecS_E_NOT_CONNECTED
// (and *shmid -1) when it is not.
xcsRC xstFindConnExtentByAddress(ConnExtentList* list, const void* address, i32* shmid);
// The segment id of the attachment that holds an address (the process's own
// record: a set's first extent is the one that holds its control block),
// or -1.
i32 xstShmidHolding(ConnExtentList* list, const void* address);
XCS_API xcsRC xstRemoveConnExtentFromList(ConnExtentList* list, i32 shmid);
XCS_API xcsRC xstCreateConnExtent(i32 shmid, void* address, ConnExtent* entry);
XCS_API xcsRC xstDeleteConnExtent(ConnExtent* entry);
XCS_API xcsRC xstGetExtentDetails(const ConnExtent* entry, i32* shmid, void** address);
XCS_API int xihCompareConnExtent(const void* a, const void* b);
XCS_API xcsRC xstRegisterConnectionToSet(ConnExtentList* list);
XCS_API xcsRC xstUnregisterConnectionFromSet(ConnExtentList* list);

XCS_API xcsRC xstAddConnProcessToList(ConnProcessList* list, xstSetControlBlock* scb,
                                      ConnExtentList* extents, HSHMEMS set, i32 pid,
                                      const char* dataPath, const char* subpoolName);
XCS_API xcsRC xstDeleteConnProcessFromList(ConnProcessList* list, i32 pid);
XCS_API xcsRC xstCreateConnProcess(i32 pid, i32* slot);
XCS_API xcsRC xstDeleteConnProcess(i32* slot);
XCS_API int xihCompareConnProcess(const void* a, const void* b);
XCS_API xcsRC xstDeleteAllConnProcsFromList(ConnProcessList* list);
XCS_API xcsRC xstIsConnProcessListInUse(ConnProcessList* list, u32* inUse);
// Copies the process ids of a set's connected-process list (at most max),
// reaching the table through extents (nullptr: the process's own set
// connections); the number of ids in the list, or -1 when the list cannot
// be read.
XCS_API i32 xstListConnProcesses(ConnProcessList* list, ConnExtentList* extents, i32* pids,
                                 i32 max);
// Whether a process id read from a set's connected-process list stands
// for a process that uses the set: it is alive, and its memory map shows
// the set's first extent attached (or cannot be read: a process of another
// user, which is then taken at its word).  A live process that does not
// have the segment attached (a reused or forged id) does not use it.
bool xstProcessUsesSet(i32 pid, i32 firstShmid);
// Whether a process's memory map shows the segment attached: 1 yes, 0 no,
// -1 when the map cannot be read.
int xstProcessHasSegment(i32 pid, i32 shmid);
// xstDeleteConnProcessFromList, xstDeleteAllConnProcsFromList and
// xstIsConnProcessListInUse with the connection's extent list at hand (the
// exported forms find it through the process's set connections).
xcsRC xstDeleteConnProcessVia(ConnProcessList* list, i32 pid, ConnExtentList* extents);
xcsRC xstDeleteAllConnProcsVia(ConnProcessList* list, ConnExtentList* extents);
xcsRC xstIsConnProcessListInUseVia(ConnProcessList* list, ConnExtentList* extents, u32* result);

XCS_API xcsRC xihAddSetConnToList(xcsListHeader* list, HSHMEMS set, xstSetControlBlock* scb,
                                  i32 setId, const char* name, ConnExtentList* extents);
XCS_API xcsRC xihGetSetConnDetailsFromListByName(xcsListHeader* list, const char* name,
                                                 HSHMEMS* set, xstSetControlBlock** scb,
                                                 i32* setId, ConnExtentList** extents);
// Set names are unique within a subpool only: every subpool has its own
// "xls" set, say.  A connection is looked up by name within its subpool.
xcsRC xihGetSetConnInSubpoolByName(xcsListHeader* list, HSUBPOOL subpool, const char* name,
                                   HSHMEMS* set, xstSetControlBlock** scb,
                                   ConnExtentList** extents);
XCS_API xcsRC xihGetSetConnDetailsFromListByID(xcsListHeader* list, i32 setId,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* set,
                                               ConnExtentList** extents);
XCS_API xcsRC xihGetSetConnDetailsFromListBySH(xcsListHeader* list, HSHMEMS set,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* outSet,
                                               ConnExtentList** extents);
XCS_API xcsRC xihGetSetConnDetailsFromListByBH(xcsListHeader* list, const HSHMEMB* block,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* outSet,
                                               ConnExtentList** extents);
XCS_API xcsRC xihGetNextSetConnDetailsFromList(xcsListHeader* list, xstSetControlBlock** scb,
                                               i32* cursor, char** name,
                                               ConnExtentList** extents);
XCS_API xcsRC xihRemoveSetConnFromList(xcsListHeader* list, HSHMEMS set);
XCS_API xcsRC xihRemoveCurrentSetConnFromList(xcsListHeader* list, i32 setId);
XCS_API xcsRC xstCreateConnSet(HSUBPOOL subpool, xstSetControlBlock* scb, HSHMEMS set,
                               i32 setId, const char* name, ConnExtentList* extents,
                               ConnSet** entry);
XCS_API xcsRC xstDeleteConnSet(ConnSet* entry);
XCS_API int xihCompareConnSet(const void* a, const void* b);
XCS_API xcsRC xstGetConnSetDetails(const ConnSet* entry, HSUBPOOL* subpool,
                                   xstSetControlBlock** scb, HSHMEMS* set, i32* setId,
                                   char** name);
XCS_API xcsRC xstThreadDestructor(void* ignored, xihSubpoolCtl* subpool);
// In a forked child: detach every extent of every inherited set connection
// and drop the connections (nothing shared is changed).
void xstDropInheritedSetConnections();
