// The shared subpool control block "XIHQ" and the calls around it: the
// subpool's set list, the two build and take-down phases of its shared
// memory, the process's subpool connection list and the connector cells of
// the processes registered with a subpool.  The block lives in the first
// extent of the subpool's "SUBPOOL" set and is read by every process that
// attaches the subpool, so it holds only fixed-width fields, handles and
// offsets, never an address of one process.
#pragma once

#include <cstddef>

#include "xcsint.h"
#include "xcsshm.h"
#include "xcsspin.h"
#include "xcssubpool.h"

// Subpools (the machine-wide subpools lock and the connection registry).
struct xihSubpoolCtl;  // shared "XIHQ" block
// One entry of the process's subpool connection list (CSCtrl's
// SubpoolConnections: Count, Capacity, Entries), kept sorted by Handle.Shmid.
// What the process itself knows of a shared subpool it attached: the name
// and data path prefix its caller gave (checked against the control block
// at attach), the creator's process id as seen then, and the exit path it
// read from the queue manager's qm.ini.  Private memory: other processes
// can rewrite the control block's copies, so paths, exit paths and the
// creator are taken from here only.
struct xihSubpoolOwn {
  char Name[64];
  char Prefix[xcsPATH_LEN];
  i32 Creator;
  u32 ExitPathRead;
  u32 ExitPathFound;
  char ExitPath[xcsPATH_LEN];
};
struct xihSubpoolConn {
  xihSubpoolCtl* Subpool;  // control block as attached in this process
  HSUBPOOL Handle;
  xihSubpoolOwn* Own;  // allocated with the entry, freed with it
};
// Fills the process's own record of an attached subpool (after
// xihAddSPConnToList); xecSTOP when the subpool is not in the list.
xcsRC xihRecordSubpoolOwn(const xihSubpoolCtl* subpool, const char* name, const char* prefix,
                          i32 creator);
// The own record of an attached subpool; nullptr when the process has not
// attached it.  Valid while the process stays attached.
const xihSubpoolOwn* xihSubpoolOwnOf(const xihSubpoolCtl* subpool);
// "<own prefix>/qmgrs/<own name>", with "/<leaf>" when leaf is given;
// false (out empty) when the subpool is not attached or the path is cut.
bool xihSubpoolDirectory(const xihSubpoolCtl* subpool, const char* leaf, char* out, size_t size);
// Opens <prefix>/qmgrs/<name>[/<leaf>] as a directory descriptor, trusting
// the prefix and following no link below it; -1 with errno on failure.
int xihOpenSubpoolDirAt(const char* prefix, const char* name, const char* leaf);
// The same as an O_PATH descriptor, for a directory only looked at (no read
// permission needed on the way).
int xihFindSubpoolDirAt(const char* prefix, const char* name, const char* leaf);
// The same from the process's own record of an attached subpool.
int xihOpenSubpoolDir(const xihSubpoolCtl* subpool, const char* leaf);
// Opens dir when it is, exactly, the shmem directory of a subpool the
// process attached (from its own records); -1 otherwise.
int xihOpenOwnShmemDirectory(const char* dir);
// Whether the directory of that device and inode is the shmem directory of
// a subpool the process attached, reached from its own records.
bool xihIsOwnShmemDirectory(std::uint64_t device, std::uint64_t inode);
// The subpools lock around creating, connecting to and ending the subpool
// <prefix>/qmgrs/<name> (prefix null: the data root): the machine-wide
// set for a process of the installation, the subpool directory's own lock
// for any other (xihInInstallation).
xcsRC GetSubpoolsLock(const char* prefix, const char* name);
xcsRC ReleaseSubpoolsLock();
// Opens (creating on first use, mode xihSUBPOOLS_LOCK_MODE and the
// installation's group) the machine-wide subpools-lock set and keeps its id
// in CSCtrl->SubpoolsLockId.
xcsRC AccessSubpoolsLock();
inline constexpr int xihSUBPOOLS_LOCK_MODE = 0660;
// Root, the installation's user, or a process of the installation's group.
bool xihInInstallation();
xcsRC RegisterConnection(xihSubpoolCtl* subpool);
xcsRC UnRegisterConnection(xihSubpoolCtl* subpool, u32* stillConnected);
xcsRC InitPersistentSharedSubpool(u16 scope, u16 attributes, const char* name,
                                  const char* prefix, xihSubpoolCtl** out);
xcsRC InitNonPersistentSharedSubpool(u16 scope, u16 attributes, const char* name,
                                     const char* prefix, xihSubpoolCtl** out);
xcsRC InitPrivateSubpool(u16 scope, u16 attributes, const char* name, const char* prefix,
                         xihSubpoolCtl** out);
xcsRC InitClientSubpool(u16 scope, u16 attributes, const char* name, const char* prefix,
                        xihSubpoolCtl** out);
xcsRC InitExistingSubpool(xihSubpoolCtl* subpool);
xcsRC DisconnectFromSharedSubpool(xihSubpoolCtl** subpool);
xcsRC DestroySharedSubpool(xihSubpoolCtl** subpool);
// Handle of a subpool control block, and its name as the process knows it
// ("" when not attached).
HSUBPOOL xihSubpoolHandle(const xihSubpoolCtl* subpool);
// The subpool's handle as this process recorded it when it attached (the
// control block's copy is written by whoever can write the segment, and a
// destroy clears it); false when the process has not attached the subpool.
bool xihOwnSubpoolHandle(const xihSubpoolCtl* subpool, HSUBPOOL* handle);
// The connector cells the subpool's own set can hold, by the kernel's sizes
// of the extents this process attached (never fewer than one cell extent
// holds): a walk over the connectors' shared links that goes further has
// gone round a forged cycle.  Counted afresh at each call, as a walk may
// attach extents.
std::uint64_t xihConnectorCellsBound(const xihSubpoolCtl* subpool);
const char* xihSubpoolName(const xihSubpoolCtl* subpool);
// Exit path of a queue-manager subpool (qm.ini "EXITPATH:" key
// "EXITSDEFAULTPATH"): read 1 once the file was read, found 1 when the key
// was there, path (xcsPATH_LEN bytes) the ":"-separated directories.
void xihSubpoolExitPath(const xihSubpoolCtl* subpool, u32* read, u32* found, char* path);
XCS_API xcsRC xihHANDLEtoSUBPOOLFn(HSUBPOOL handle, xihSubpoolCtl** subpool);
// 0 when the process is connected to a subpool of that name, else
// xecI_E_NO_SUCH_SUBPOOL.
XCS_API xcsRC xihIsSubpoolConn(const char* name);

struct xstSetControlBlock;
struct ConnExtentList;

// One entry of the subpool's set list.
//   0 i32 SetID (-1 unused)   4 char Name[11]   15 u8 Spare
struct xihSubpoolSetRef {
  i32 SetID;
  char Name[11];
  u8 Spare;
};
static_assert(sizeof(xihSubpoolSetRef) == 16);
inline constexpr u32 xihMAX_SETS = 100;

// The set list: its spin lock guards the list and every create, connect,
// destroy and disconnect of a set of the subpool.
//   0 Lock (8)   8 i32 Count   12 Entries (100 x 16)
struct xihSubpoolSetList {
  xllSpinLock Lock;
  i32 Count;
  xihSubpoolSetRef Entries[xihMAX_SETS];
};
static_assert(sizeof(xihSubpoolSetList) == 1612);

// Remembered sizes of managed sets: {size, tag of 32 characters}.
struct xihManagedSet {
  u32 Size;
  char Tag[32];
};
static_assert(sizeof(xihManagedSet) == 36);
struct xihManagedSetTable {
  u32 Count;
  xihManagedSet Entries[8];
};
static_assert(sizeof(xihManagedSetTable) == 292);

inline constexpr u32 xihSUBPOOL_CTL_SIZE = 10676;

// Subpool control block.  The fields below add up to less than the block's
// stated size; the rest is kept as reserve so that the block is allocated
// at its full size and the offsets of every field stay the same in every
// process and build.
//      0 EyeCatcher "XIHQ"        4 Length
//      8 Name[64]                72 Slot
//     76 OwnHandle (36)         112 SetList (1612)
//   1724 Handle (16)           1740 State
//   1744 SubpoolMutex (44)     1788 AnonCounter
//   1792 ConnectorCells (36)   1828 SemAnchor (36)
//   1864 CreationAttributes    1868 Creator     1872 Owner
//   1876 Connectors (44)       1920 DataPathPrefix[4096]
//   6016 UniqueTagSeconds      6020 UniqueTagCounter   6024 UniqueTagLock (8)
//   6032 ExitPathRead          6036 ExitPathFound      6040 ExitPath[4096]
//  10136 ManagedSets (292)    10428 NewlineConversion[20]
//  10448 TablesCached         10452 DefaultAsciiCCSID  10456 DefaultEbcdicCCSID
//  10460 Conversion (4 x 40)  10620 ConversionPairs
//  10624 LockLayer (36)       10660 ExtentSizeHi       10664 ExtentSizeLo
//  10668 Reserved[8]
struct xihSubpoolCtl {
  char EyeCatcher[4];  // "XIHQ"
  u32 Length;          // 10676
  char Name[64];
  u32 Slot;  // creation attributes & 0xF
  HSHMEMB OwnHandle;
  xihSubpoolSetList SetList;
  HSUBPOOL Handle;
  u32 State;  // 1 building or ending, 2 ready
  HMTX SubpoolMutex;
  u32 AnonCounter;
  HQCB ConnectorCells;
  HSHMEMB SemAnchor;
  u32 CreationAttributes;
  i32 Creator;
  u32 Owner;  // effective user id of the creator
  HQC Connectors;
  char DataPathPrefix[xcsPATH_LEN];
  u32 UniqueTagSeconds;
  u32 UniqueTagCounter;
  xllSpinLock UniqueTagLock;
  u32 ExitPathRead;
  u32 ExitPathFound;
  char ExitPath[xcsPATH_LEN];
  xihManagedSetTable ManagedSets;
  char NewlineConversion[20];
  u32 TablesCached;
  u32 DefaultAsciiCCSID;
  u32 DefaultEbcdicCCSID;
  struct {
    HSHMEMB Table;
    u32 Size;
  } Conversion[4];
  u32 ConversionPairs;
  HSHMEMB LockLayer;
  i32 ExtentSizeHi;  // smallest extent size refused, -1 when none
  u32 ExtentSizeLo;  // largest extent size obtained
  u8 Reserved[8];
};
static_assert(sizeof(xihSubpoolCtl) == xihSUBPOOL_CTL_SIZE);
static_assert(offsetof(xihSubpoolCtl, DataPathPrefix) == 1920);
static_assert(offsetof(xihSubpoolCtl, ExtentSizeHi) == 10660);
inline constexpr u32 xihSUBPOOL_BUILDING = 1;
inline constexpr u32 xihSUBPOOL_READY = 2;
inline constexpr u32 xihSUBPOOL_NAME_LEN = sizeof(xihSubpoolCtl::Name);

// One process registered with the subpool (a 52-byte quick cell).
//   0 Next (HQC, 44)   44 i32 ProcessId   48 u32 ConnectionCount
struct xihConnectorCell {
  HQC Next;
  i32 ProcessId;
  u32 ConnectionCount;
};
static_assert(sizeof(xihConnectorCell) == 52);
inline constexpr u32 xihCONNECTOR_CELLS_PER_EXTENT = 1024;

// Creation attribute: the subpool's shared memory is open to everybody.
inline constexpr u32 xihATTR_EVERYBODY = 0x0100;

// Option of xcsAllocateMemBlock: the block is zero-filled.
inline constexpr u32 xcsALLOC_ZERO = xcsSHM_CLEAR;

// Size of the subpool's own "SUBPOOL" set (minimum, initial and extension).
inline constexpr u32 xihSUBPOOL_SET_SIZE = 997672;
inline constexpr char xihSUBPOOL_SET_NAME[] = "SUBPOOL";

// ---------------------------------------------------------------------------
// Shared memory of a subpool (ktlxsspm).
// ---------------------------------------------------------------------------
XCS_API xcsRC xstSharedMemInitPhase1(const char* name, u16 attributes, const char* prefix,
                                     xihSubpoolCtl** subpool);
XCS_API xcsRC xstSharedMemInitPhase2(xihSubpoolCtl* subpool);
XCS_API xcsRC xstSharedMemTermPhase1(xihSubpoolCtl* subpool);
XCS_API xcsRC xstSharedMemTermPhase2(xihSubpoolCtl* subpool);
XCS_API xcsRC xstCleanUpFileTree(const char* prefix, const char* name);
XCS_API xcsRC xstAgentSharedMemTerm(xihSubpoolCtl* subpool);
XCS_API xcsRC ConnectToSubpoolSharedMem(const char* name, const char* prefix, u16 attributes,
                                        xihSubpoolCtl** subpool);
XCS_API xcsRC DisconnectFromSubpoolSharedMem(xihSubpoolCtl* subpool);
XCS_API xcsRC xstCreateSemsForBlocksInSet(xihSubpoolCtl* subpool, xstSetControlBlock* scb,
                                          ConnExtentList* extents);
XCS_API xcsRC xstDestroySemsForBlocksInSet(xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstDestroySemsForBlocksInAllSets(xihSubpoolCtl* subpool);

// The subpool's set list.
XCS_API xcsRC xstSerialiseSPList(xihSubpoolSetList* list);
XCS_API xcsRC xstReleaseSPListSerialisation(xihSubpoolSetList* list);
XCS_API xcsRC xstAddSetToSPList(xihSubpoolSetList* list, const char* name, HSHMEMS set,
                                i32 setId);
XCS_API xcsRC xstRemoveSetFromSPList(xihSubpoolSetList* list, HSHMEMS set);
XCS_API xcsRC xstGetNextSetDetailsFromSP(xihSubpoolSetList* list, char** name, i32* cursor);
XCS_API xcsRC xstGetSetDetailsFromSPByHandle(xihSubpoolSetList* list, HSHMEMS set, char** name,
                                             i32* setId);
XCS_API xcsRC xstGetSetDetailsFromSPByName(xihSubpoolSetList* list, const char* name,
                                           char** outName, i32* setId);
XCS_API xcsRC xstGetSetDetailsFromSPSetRef(xihSubpoolSetRef* entry, char** name, i32* setId);
XCS_API int xihCompareSubpoolSetRef(const void* a, const void* b);

// Sets of a subpool.
XCS_API xcsRC xstCreateSetInSP(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                               const char* tag, u32 minimumSize, u32 initialSize,
                               u32 extensionSize, u32 options, HSHMEMS* set, i32* setId,
                               xstSetControlBlock** scb, ConnExtentList* extents);
XCS_API xcsRC xstConnSetInSPbyName(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                                   HSHMEMS* set, i32* setId, xstSetControlBlock** scb,
                                   ConnExtentList* extents);
XCS_API xcsRC xstConnSetInSPbyHandle(HSUBPOOL handle, xihSubpoolCtl* subpool, HSHMEMS* set,
                                     i32* setId, xstSetControlBlock** scb, char** name,
                                     ConnExtentList* extents);
XCS_API xcsRC xstDestroySetInSP(xihSubpoolCtl* subpool, HSHMEMS set, xstSetControlBlock* scb,
                                ConnExtentList* extents);
XCS_API xcsRC xstDestroySetInSPIfUnused(xihSubpoolCtl* subpool, HSHMEMS set,
                                        xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstDisconnectFromSetInSP(xihSubpoolCtl* subpool, HSHMEMS set,
                                       xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstRemoveCachePointersForSetInSP(xihSubpoolCtl* subpool, HSHMEMS set,
                                               xstSetControlBlock* scb, ConnExtentList* extents);

// ---------------------------------------------------------------------------
// Subpools (ktlxsubp).
// ---------------------------------------------------------------------------
XCS_API xcsRC xihAddSPConnToList(xcsListHeader* list, HSUBPOOL handle, xihSubpoolCtl* subpool);
XCS_API xcsRC xihGetConnSPDetailsFromList(xcsListHeader* list, HSUBPOOL handle,
                                          xihSubpoolCtl** subpool, i32* shmid);
XCS_API xcsRC xihGetConnSPDetailsFromListByName(xcsListHeader* list, const char* name,
                                                xihSubpoolCtl** subpool, i32* shmid);
XCS_API xcsRC xihRemoveSPConnFromList(xcsListHeader* list, HSUBPOOL handle);
XCS_API xcsRC xihGetConnSPDetails(const xihSubpoolConn* entry, HSUBPOOL* handle,
                                  xihSubpoolCtl** subpool, i32* shmid);
XCS_API int xihCompareConnSubpool(const void* a, const void* b);

// Whether a name may name a shared subpool: one directory name under
// <prefix>/qmgrs, or "<queue manager directory name>/@ipcc".
bool xihValidSubpoolName(const char* name);
inline constexpr char xihIPCC_SUFFIX[] = "/@ipcc";

xcsRC RegisterProcWithSubpool(xihSubpoolCtl* subpool);
xcsRC UnRegisterProcFromSubpool(xihSubpoolCtl* subpool, u32* stillConnected);
xcsRC ConnectToSharedSubpool(const char* name, u16 attributes, const char* prefix,
                             xihSubpoolCtl** subpool);
xcsRC CreateSharedSubpool(const char* name, u16 attributes, const char* prefix,
                          xihSubpoolCtl** subpool);
xcsRC DestroyInvalidSubpool(xihSubpoolCtl* subpool);
