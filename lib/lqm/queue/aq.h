// The queue layer: queue files, the shared control blocks and heaps of
// accessed queues, browse cursors and the queue-operation bracket.
//
// Units: ktlaqp (the queue's bytes in its file or in-memory buffer), ktlaqq
// (queue file header: create, access and convert, attributes, depth,
// purge, reuse, destroy), ktlaqs (the global queue heap AQMG, control
// blocks AQSC, heaps, cursors AQHB, the bracket aqsStartQOp ...
// aqsCompleteQOp), ktlaqt (space index to space entry).  The queue file's
// byte layout is documented in lib/lqm/queue/queuefile.md; the bracket rules and
// recovery flags in lib/lqm/queue/README.md.
//
// Everything that lives in shared memory here (AQMG, AQSC, AQHB, the
// queue-layer block inside the object entry) holds handles and offsets,
// never addresses, and keeps fixed-width fields.  aqipThread, the
// operation's context, is private to one thread and one operation.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "adh.h"
#include "aoc.h"
#include "api.h"
#include "atm.h"
#include "lcs.h"
#include "xcs.h"
#include "zsl.h"
#include "zutrc.h"

#include "arc.h"

using u64 = uint64_t;
using i16 = int16_t;

// ---------------------------------------------------------------------------
// Queue file layout (queuefile.md has the picture and a worked example).
// ---------------------------------------------------------------------------

inline constexpr u32 aqqHEADER_LEN = 956;        // version 3 header
inline constexpr u32 aqqHEADER_AREA = 2048;      // data area starts here
inline constexpr u32 aqqCHAIN_OFFSET = 36;
inline constexpr u32 aqqATTR_OFFSET = 116;
inline constexpr u32 aqqCONTROL_OFFSET = 932;
inline constexpr u32 aqqATTR_AREA = aqqCONTROL_OFFSET - aqqATTR_OFFSET;  // 816
inline constexpr u32 aqqDEPTH_OFFSET = aqqATTR_OFFSET + 364;             // 480
inline constexpr u32 aqqPRIORITIES = 10;
inline constexpr u32 aqqENCODING = 546;
inline constexpr u32 aqqLINK_NONE = 0xFFFFFFFF;
inline constexpr u32 aqqGROWTH_STEP = 16384;     // file growth unit
inline constexpr u32 aqqHWM_UNKNOWN = 2147483647;

// A chain link: a 64-bit file offset, low word first; none is both words
// 0xFFFFFFFF.
struct AQQLINK {
  u32 Low;
  u32 High;
};
static_assert(sizeof(AQQLINK) == 8);

// The six control words at 932.
struct AQQCTL {
  u32 Version;        // 1
  u32 Granularity;    // bytes per space index, a multiple of 512
  u32 HeapPlacement;  // 0 the queue's own set, 1 the common queue set
  u32 MsgCacheSize;   // 1-65535
  u32 MaxFileSize;
  u32 BufferSize;
};
static_assert(sizeof(AQQCTL) == 24);

// Queue file header "AQQF", version 3 (956 bytes at offset 0).
//    0 EyeCatcher "AQQF" ('?' in byte 0 while created or destroyed)
//    4 Version 3        8 Length 956      12 CCSID       16 Encoding 546
//   20 DataOffset 2048 24 ChainOffset 36 28 AttrOffset 116
//   32 ControlOffset 932
//   36 Chains[10]  (priority 0 first)  116 Attributes[816]  932 Control
struct AQQF {
  char EyeCatcher[4];
  u32 Version;
  u32 Length;
  u32 CodedCharSetId;
  u32 Encoding;
  u32 DataOffset;
  u32 ChainOffset;
  u32 AttrOffset;
  u32 ControlOffset;
  AQQLINK Chains[aqqPRIORITIES];
  u8 Attributes[aqqATTR_AREA];
  AQQCTL Control;
};
static_assert(sizeof(AQQF) == aqqHEADER_LEN);
static_assert(offsetof(AQQF, Chains) == aqqCHAIN_OFFSET);
static_assert(offsetof(AQQF, Attributes) == aqqATTR_OFFSET);
static_assert(offsetof(AQQF, Control) == aqqCONTROL_OFFSET);

// The older header forms that access converts.
inline constexpr u32 aqqV1_SHORT_WORD8 = 1024;  // 748 bytes
inline constexpr u32 aqqV1_SHORT_LEN = 748;
inline constexpr u32 aqqV1_LONG_WORD8 = 0xFFFFFFFF;  // 932 bytes
inline constexpr u32 aqqV1_LONG_LEN = 932;
inline constexpr u32 aqqV1_CHAINS = 12;          // ten 32-bit links
inline constexpr u32 aqqV1_ATTRS = 92;
inline constexpr u32 aqqV1_SHORT_ATTRS_TAIL = 232;  // attribute bytes 220-543
inline constexpr u32 aqqV1_LONG_CONTROL = 908;

// Attribute records: eyecatchers and the words the file layer reads.  A
// model queue's record is "LVKA"; the attribute layouts own that name.
inline constexpr char aqqEYE_LOCAL[4] = {'L', 'L', 'Q', 'A'};
inline constexpr char aqqEYE_MODEL[4] = {'L', 'V', 'K', 'A'};
inline constexpr char aqqEYE_ALIAS[4] = {'L', 'A', 'Q', 'A'};
inline constexpr char aqqEYE_REMOTE[4] = {'L', 'R', 'Q', 'A'};
inline constexpr u32 aqqQTYPE_LOCAL = 1, aqqQTYPE_MODEL = 2, aqqQTYPE_ALIAS = 3,
                     aqqQTYPE_REMOTE = 6;
namespace aqa {  // attribute offsets
inline constexpr u32 Version = 4, QType = 56, Scope = 140, CreationDate = 200,
                     CreationTime = 212, Word268 = 268, Word272 = 272, Word336 = 336,
                     Word340 = 340, DefinitionType = 348, RunTime = 356, CurrentDepth = 364,
                     AlterationDate = 368, AlterationTime = 380, PriorityThreshold = 444,
                     Word516 = 516, Word544 = 544, Uncommitted = 548, AboveThreshold = 552,
                     Enqueued = 556, Dequeued = 560, HighDepth = 564, ResetTimeHigh = 568,
                     ResetTimeLow = 572;
}  // namespace aqa
inline constexpr u32 aqqQMGR_CCSID = 232;  // in the queue manager's "LQMA" record
// The queue manager's coded character set, from its object's attributes
// (0 while it has none): what a new file records.
u32 aqqQMgrCcsid();

// ---------------------------------------------------------------------------
// Shared blocks of the queue layer.
// ---------------------------------------------------------------------------

// Queue-layer block flags (the first word).
namespace aqf {
inline constexpr u32 Local = 0x1, Recoverable = 0x2, Logging = 0x4, ControlBlock = 0x8,
                     Heap = 0x10, Image = 0x20, InUse = 0x40, Dirty = 0x80,
                     Accessed = aqsFLAG_ACCESSED,
                     UnwrittenBuffer = 0x400, Rechain = 0x800, Predefined = 0x1000,
                     DeferredRecords = 0x2000, Destroyed = 0x4000, NoAttach = 0x8000,
                     SharedSet = 0x10000, ScratchPad = 0x20000,
                     SlotInUse = aqsFLAG_SLOT_IN_USE;
}  // namespace aqf

// Recovery flags: what aqsRecoverQOp repairs, set before the change.
namespace aqr {
inline constexpr u32 ReleaseHeap = 0x1, ReleaseCtl = 0x2, CursorList = 0x4, PurgeAgain = 0x8,
                     ResetImage = 0x10, RestoreDepth = 0x20, RepairFile = 0x40,
                     LinkPending = 0x200, LinkLogged = 0x1000, FlushDeferred = 0x40000;
// The image's changes (aqhRecoverQueue acts on them).
inline constexpr u32 SpaceOrAdd = 0x80, Message = 0x100, Inserted = 0x400, Unlinked = 0x800,
                     SleCompleted = 0x2000, LastLSN = 0x4000, SleOpen = 0x8000,
                     Registered = 0x10000, Uow = 0x20000, PadSwitch = 0x80000,
                     GroupCell = 0x200000;
inline constexpr u32 ClearedAtEnd = SleCompleted | LastLSN | SleOpen | GroupCell;
inline constexpr u32 ImageRepair = SpaceOrAdd | Message | Uow | PadSwitch;
inline constexpr u32 UnderDataMutex = SleCompleted | SleOpen | Uow;
}  // namespace aqr

// Operation states.
inline constexpr u32 aqsSTATE_IDLE = 0, aqsSTATE_COMMITTED = 1, aqsSTATE_CHANGING = 2;

// The queue-layer block of an object entry is the catalogue's
// AQLayerBlock (aoc.h); the queue layer owns every field of it.
inline constexpr u32 aqsADHA_COMPLETE = 8, aqsADHA_BUILDING = 1;

// One priority's chain record in the control block (20 bytes).
struct AQSCCHAIN {
  u32 FileHead;     // header's link (low word)
  u32 FileHead2;    // second head: the unloaded non-persistent chain; -1 none
  u32 Oldest;
  u32 Newest;
  u32 Hint;
};
static_assert(sizeof(AQSCCHAIN) == 20);

// Control block "AQSC", one per accessed queue or scratchpad, in
// QueueSessionSegment (no mutex of its own: the entry's mutex guards it).
//    0 EyeCatcher       4 PendingLink[15]   64 DepthCopy[6]     88 OpRecord
//  100 UnitOfWork     136 UowLastLSN       144 UowSLE          148 PutSeq[2]
//  156 CursorAnchor   296 CursorList       344 SpaceRanges[8]  376 Attributes
// 1192 LastDepth     1196 UnloadEnd       1200 HighWater      1204 WriteCount
// 1208 Control       1232 Chains[10]      1432 DeferredFlags
// (1436 bytes, the "QControl" dump)
struct AQSC {
  char EyeCatcher[4];  // "AQSC"
  u32 PendingLink[15];
  i32 DepthCopy[6];
  u32 OpIndex;
  u32 OpMsgIndex;
  u16 OpFlags;
  u16 OpCode;
  HSHMEMB UnitOfWork;
  u32 UowLastLSN[2];
  u32 UowSLE;
  u32 PutSeq[2];  // high word first
  FNCLinkAnchor CursorAnchor;  // guards the cursor list
  FNCLinkHeader CursorList;
  u32 SpaceRanges[8];
  u8 Attributes[aqqATTR_AREA];
  i32 LastDepth;    // current depth to store with the attributes
  u32 UnloadEnd;
  u32 HighWater;    // aqqHWM_UNKNOWN until the header has been read
  u32 WriteCount;
  AQQCTL Control;
  AQSCCHAIN Chains[aqqPRIORITIES];
  u32 DeferredFlags;  // aqd bits: which link or selector writes wait for commit
};
static_assert(sizeof(AQSC) == 1436);
static_assert(offsetof(AQSC, CursorAnchor) == 156);
static_assert(offsetof(AQSC, Attributes) == 376);
static_assert(offsetof(AQSC, HighWater) == 1200);
static_assert(offsetof(AQSC, Control) == 1208);

// The pending-link record (AQSC::PendingLink): the one chain-link change of
// the queue file in flight, recorded before the link is written (recovery
// flag 0x200), so that the next operation can write the old value back.
//    0 LogLSN (the change's log record, once written)  8 LastLSN
//   16 Transaction  52 Position (of the 8-byte link)  56 OldValue (low word)
struct AQQPENDING {
  u32 LogLSN[2];
  u32 LastLSN[2];
  HSHMEMB Transaction;
  u32 Position;
  u32 OldValue;
};
static_assert(sizeof(AQQPENDING) == sizeof(AQSC::PendingLink));
static_assert(offsetof(AQQPENDING, Position) == 52);
inline AQQPENDING* aqqPending(AQSC* c) { return reinterpret_cast<AQQPENDING*>(c->PendingLink); }

// The global queue heap "AQMG", one per queue manager in
// QueueSessionSegment; its handle is the session area's QueueLayerBlock.
//    0 EyeCatcher  4 LowPriority  8 HighPriority  12 Mutex  56 Set
//   84 CursorCells 120 GroupCells 156 GetPerf  (160 bytes)
struct AQMG {
  char EyeCatcher[4];
  u32 LowPriority;
  u32 HighPriority;
  HMTX Mutex;
  HSHMEMS Set;
  HQCB CursorCells;
  HQCB GroupCells;
  u32 GetPerf;
};
static_assert(sizeof(AQMG) == 160);
static_assert(offsetof(AQMG, Set) == 56 && offsetof(AQMG, GetPerf) == 156);

// Group/segment match state (44 bytes).
struct aqtGRPSEGSTATE {
  u8 GroupId[24];
  u16 GroupIdHash;
  u8 Reserved[2];
  u32 NextSeqNumber;
  u32 NextOffset;
  u32 Flags;
  u32 ReportClass;
};
static_assert(sizeof(aqtGRPSEGSTATE) == 44);

// Browse cursor "AQHB": a quick cell of AQMG's cursor cells.
//    0 EyeCatcher  4 State  5 Mode  8 Index  12 Priority  16 PutSeq[2]
//   24 Link (92)  116 Own (HQC)  160 Queue (HSHMEMB)  196 LogicalStart
//  212 GroupState (44)  256 LogicalLock (44)  (300 bytes)
struct AQHB {
  char EyeCatcher[4];
  u8 State;
  u8 Mode;
  u8 Reserved[2];
  u32 Index;
  i16 Priority;
  u8 Reserved2[2];
  u32 PutSeq[2];
  FNCLinkField Link;
  HQC Own;
  HSHMEMB Queue;
  u32 StartIndex;
  i16 StartPriority;
  u8 Reserved3[2];
  u32 StartPutSeq[2];
  aqtGRPSEGSTATE GroupState;
  aqtGRPSEGSTATE LogicalLock;
};
static_assert(offsetof(AQHB, Link) == 24);
static_assert(offsetof(AQHB, Own) == 116 && offsetof(AQHB, Queue) == 160);
static_assert(sizeof(AQHB) == 300);

// The message buffer's header.
struct AQQB {
  char EyeCatcher[4];  // "AQQB"
  u32 Version;         // 1
};

// ---------------------------------------------------------------------------
// Private state.
// ---------------------------------------------------------------------------

// The queue layer's connection area in the thread's ATAB (api.h lays it
// out).  The connected entry is the entry's handle.
using aqmConnArea = ATABConnArea;

// The queue-operation context: built on the stack of each queue operation
// and passed first to every queue-layer function.  Addresses are good only
// in this process and this operation.
struct aqipThread {
  KernelCallerContext* Caller;
  aqmConnArea* Conn;
  XMSA Inserts;
  LQH* Entry;
  AQLayerBlock* Block;
  AQSC* Ctl;
  u8* MsgTable;
  u8* MsgBuffer;
  HSHMEMB* SpaceDir;
  HSHMEMB* IndexDir;
  u8* SummaryMap;
  u32 CachedIndex;
  void* CachedEntry;
  u32 StackDepth;  // the operation's function-stack depth at its bracket
  // Each handle an operation follows is converted once: the index blocks
  // (index >> 13) and space blocks (index >> 9) last reached, each number
  // stored plus 1 (0: none), with the block's address; a new one takes the
  // place of the oldest.  A put or get on a queue that holds messages
  // works at both ends of the queue and where the free space is, so it
  // keeps a few of each.  They hold inside one bracket only (the entry's
  // mutex keeps the directories still) and are forgotten wherever blocks
  // are freed or directories cleared.
  static constexpr u32 kCachedMaps = 2, kCachedSpaces = 4;
  u32 CachedMapBlock[kCachedMaps];
  u8* CachedMap[kCachedMaps];
  u32 CachedMapNext;
  u32 CachedSpaceBlock[kCachedSpaces];
  u8* CachedSpace[kCachedSpaces];
  u32 CachedSpaceNext;
  // The space page (index >> 17, plus 1; 0: none) whose block handles a
  // space block's conversion last read, with its address.
  u32 CachedPageNumber;
  HSHMEMB* CachedPage;
  // The handles the heap's addresses were bound from (control block,
  // buffer, space and index directories, summary map, message table),
  // valid while Bound is set: a bracket that finds the same words keeps
  // the addresses, unless it attaches the queue's set.
  HSHMEMB BoundFrom[6];
  bool Bound;
  // The window of queue-file bytes read ahead (aqpReadAhead) for this
  // bracket, 0 when it has none.
  u64 Ahead;
};

// The context forgets the space entry, index blocks, space blocks and
// space page it last reached.
inline void aqForgetSpaceCache(aqipThread* ctx) {
  ctx->CachedIndex = 0;
  ctx->CachedEntry = nullptr;
  for (u32 i = 0; i < aqipThread::kCachedMaps; ++i) {
    ctx->CachedMapBlock[i] = 0;
    ctx->CachedMap[i] = nullptr;
  }
  ctx->CachedMapNext = 0;
  for (u32 i = 0; i < aqipThread::kCachedSpaces; ++i) {
    ctx->CachedSpaceBlock[i] = 0;
    ctx->CachedSpace[i] = nullptr;
  }
  ctx->CachedSpaceNext = 0;
  ctx->CachedPageNumber = 0;
  ctx->CachedPage = nullptr;
}

// The address of a cached block (numbered plus 1), or null.
template <u32 N>
inline u8* aqCachedBlock(const u32 (&numbers)[N], u8* const (&blocks)[N], u32 number) {
  for (u32 i = 0; i < N; ++i)
    if (numbers[i] == number) return blocks[i];
  return nullptr;
}

// Keeps a block (numbered plus 1) in the place of the oldest.
template <u32 N>
inline void aqCacheBlock(u32 (&numbers)[N], u8* (&blocks)[N], u32* next, u32 number, u8* block) {
  numbers[*next] = number;
  blocks[*next] = block;
  *next = (*next + 1) % N;
}

XCS_DATA AQMG* aqipGData;

// Read and write flags of the byte functions.
inline constexpr u32 aqpFILE = 0x01, aqpBUFFER = 0x02, aqpFORCE = 0x04, aqpNOT_DIRTY = 0x08;

// ---------------------------------------------------------------------------
// The object entry as the queue layer reads it.
// ---------------------------------------------------------------------------

// The entry fields the queue layer reads, written once here.
inline u8* aqEntryAttrs(LQH* entry) { return entry->Attributes; }
inline u32 aqEntryAttrLength(const LQH* entry) { return entry->AttrLength; }
inline u32 aqEntryObjType(const LQH* entry) { return entry->ObjType; }
inline bool aqEntryDamaged(const LQH* entry) { return (entry->Detail.Flags & aocFLAG_DAMAGED) != 0; }
inline const char* aqEntryRealName(const LQH* entry) { return entry->Detail.RealName; }
inline QID aqEntryQid(const LQH* entry) { return entry->Detail.Qid; }
inline HSHMEMB aqEntryHandle(const LQH* entry) { return entry->OwnHandle; }
inline AQLayerBlock* aqEntryBlock(LQH* entry) { return &entry->QueueBlock; }
inline u32 aqEntrySlotCount(const LQH* entry) { return aocAttrWord(entry->Attributes, 60); }

// Little-endian 32-bit words of a byte record.
inline u32 aqWord(const u8* p, u32 offset) {
  u32 v;
  __builtin_memcpy(&v, p + offset, 4);
  return v;
}
inline void aqSetWord(u8* p, u32 offset, u32 v) { __builtin_memcpy(p + offset, &v, 4); }

// The session anchor's words the queue layer uses.
inline LSAB* aqAnchor() { return labpSessionAnchor; }
// Slots of the tuning array.
namespace aqtune {
inline constexpr u32 SetMsgCacheSize = 4, DefaultMsgCacheSize = 5, DefaultQBufferSize = 6,
                     DefaultQGranularity = 7, DefaultQFileSize = 27, DefaultQMemSetSize = 28,
                     LogRecsPerUnloadPhase1 = 31, LogRecsPerUnloadPhase2 = 32,
                     DefaultQGroupCellCount = 33;
}  // namespace aqtune
i32 aqTuning(u32 slot);

// ---------------------------------------------------------------------------
// Codes.
// ---------------------------------------------------------------------------

// The storage-code mapping of every allocation: a record (function fn,
// probe) for any code but 0 and the stop codes.
xcsRC aqMapStorage(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC rc);
// A first-failure record of component 4 dumping the object entry as
// "QHandle", with up to two more named areas.
void aqRecord(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC code, XMSA inserts,
              const char* name1 = nullptr, const void* area1 = nullptr, u32 len1 = 0,
              const char* name2 = nullptr, const void* area2 = nullptr, u32 len2 = 0,
              u16 options = 0);
// A request the caller can never make in a sound state (a record that
// cannot fit, a message without its space): a first-failure record
// (function fn) and lrcE_UNEXPECTED_ERROR.
inline xcsRC aqUnexpected(fn04::Row fn, aqipThread* ctx) {
  aqRecord(ctx, fn, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}

// ---------------------------------------------------------------------------
// Interfaces.
// ---------------------------------------------------------------------------

// Queue file bytes.
XCS_API xcsRC aqpDoOpen(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqpReadData(aqipThread* ctx, LQH* entry, u32 flags, void* buffer, u32 offset,
                          u32 length);
XCS_API xcsRC aqpWriteData(aqipThread* ctx, LQH* entry, u32 flags, const void* buffer,
                           u32 offset, u32 length);
XCS_API xcsRC aqpWriteDataBuffers(aqipThread* ctx, LQH* entry, u32 flags, u32 offset, u32 count,
                                  const void* const* buffers, const u32* lengths);
XCS_API xcsRC aqpCopyDataBuffers(aqipThread* ctx, u32 offset, u32 count,
                                 const void* const* buffers, const u32* lengths);
// Reads the queue file's bytes from offset up to offset + length (or the
// file's end) in one read, so that the context's reads inside them
// (through aqpReadData) come from memory until it writes the file or its
// next bracket starts: a get reads a record's details, header and data
// with one system call.  Does nothing for buffer flags or a failed read;
// the reads then go to the file as ever.  At most aqpAHEAD_MAX bytes.
inline constexpr u32 aqpAHEAD_MAX = 65536;
XCS_API void aqpReadAhead(aqipThread* ctx, LQH* entry, u32 flags, u32 offset, u32 length);
XCS_API xcsRC aqpCheckPointQ(aqipThread* ctx, LQH* entry, u32 size);
XCS_API xcsRC aqpResizeQueue(aqipThread* ctx, LQH* entry, u32 size);
XCS_API xcsRC aqpClose(aqipThread* ctx, LQH* entry);

// Queue file header.
XCS_API xcsRC aqqCreateQueue(aqipThread* ctx, LQH* entry, u8* attributes, u32 logFlag);
XCS_API xcsRC aqqAccessQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqAccessQHeader(aqipThread* ctx, LQH* entry, AQQF* header);
XCS_API xcsRC aqqValidateQHeader(aqipThread* ctx, LQH* entry, AQQF* header);
XCS_API xcsRC aqqInitQAttrs(aqipThread* ctx, LQH* entry, const u8* attributes);
XCS_API xcsRC aqqUpdateQAttrs(aqipThread* ctx, LQH* entry, const u8* attributes);
XCS_API xcsRC aqqSetQAttrs(aqipThread* ctx, LQH* entry, u32 recount);
XCS_API xcsRC aqqResetQDepth(aqipThread* ctx, LQH* entry, i32 depth);
XCS_API xcsRC aqqPurgeQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqReuseQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqDestroyQueue(aqipThread* ctx, LQH* entry);

// Shared memory and the bracket.
XCS_API xcsRC aqsInitGlobalHeap(aqipThread* ctx, HSHMEMS set, u32 lowPriority,
                                u32 highPriority);
XCS_API xcsRC aqsReleaseGlobalHeap(aqipThread* ctx);
XCS_API xcsRC aqsInitQCtl(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsReleaseQCtl(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsInitQHeap(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsReleaseQHeap(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsPurgeQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsAttachQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsDetachQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqsAllocBcid(aqipThread* ctx, LQH* entry, HQC* cursor);
XCS_API xcsRC aqsReleaseBcid(aqipThread* ctx, LQH* entry, AQHB* cursor);
XCS_API xcsRC aqsCheckBcid(aqipThread* ctx, LQH* entry, const HQC* handle, AQHB** cursor);
XCS_API xcsRC aqsDoStartQOp(aqipThread* ctx, LQH* entry, sigjmp_buf recovery);
XCS_API xcsRC aqsCompleteQOp(aqipThread* ctx, LQH* entry, xcsRC rc);
XCS_API xcsRC aqsRecoverQOp(aqipThread* ctx, LQH* entry);
// The interrupted path of aqsStartQOp, after a synchronous signal returned
// to the operation's recovery point: record, detach, mark damaged.
XCS_API xcsRC aqsInterruptedQOp(aqipThread* ctx, LQH* entry);
XCS_API void aqtIdxToSpcFn(XIHT* thread, aqipThread* ctx, u32 index, void** entry);
XCS_API xcsRC aqtIdxToNewSpcFn(aqipThread* ctx, u32 index, void** entry);

// Builds an operation's context for entry (null for none).
XCS_API void aqsInitContext(aqipThread* ctx, KernelCallerContext* caller, LQH* entry);

// The queue-operation bracket.  The recovery point is a sigsetjmp in the
// operation's own frame, so the operation's code between the two halves
// must have no non-trivial destructors and throw nothing:
//
//   xcsRC rc;
//   sigjmp_buf jump;
//   AQS_START_QOP(rc, &ctx, entry, jump);
//   if (rc == 0) {
//     rc = ... the operation's work ...;
//     rc = aqsCompleteQOp(&ctx, entry, rc);
//   }
//
// After a signal inside the work, rc is xecSTOP_ALL, the object is marked
// damaged and aqsCompleteQOp must not run (AQS_START_QOP does not run the
// work then: rc is not 0).
#define AQS_START_QOP(rc, ctx, entry, jump)        \
  do {                                             \
    if (sigsetjmp(jump, 0) != 0) {                 \
      (rc) = aqsInterruptedQOp((ctx), (entry));    \
    } else {                                       \
      (rc) = aqsDoStartQOp((ctx), (entry), (jump)); \
    }                                              \
  } while (0)

// Calls into the queue layer's later parts and into other layers (each in
// the unit that owns it: ktlaql, ktlaqh, ktlaqq, ktlaom; the unit of work's
// data mutex in atm.h).
XCS_API xcsRC aqlLogQCreate(aqipThread* ctx, LQH* entry, const AQQF* header);
XCS_API xcsRC aqlLogMigration(aqipThread* ctx, LQH* entry, u32 position, u32 newLength,
                              const void* newBytes, u32 oldLength, const void* oldBytes);
XCS_API xcsRC aqlLogQAttrs(aqipThread* ctx, LQH* entry, u32 offset, const void* data, u32 length);
XCS_API xcsRC aqlLogQDepth(aqipThread* ctx, LQH* entry, u32 offset, i32 depth);
XCS_API xcsRC aqlLogPurge(aqipThread* ctx, LQH* entry, u32 offset, const void* data, u32 length);
XCS_API xcsRC aqqRecoverQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqFlushDeferred(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhRecoverQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhResetQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhInitialiseQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhFreeAllGroupCells(aqipThread* ctx);
XCS_API xcsRC aqhUnlockBrowseMsg(aqipThread* ctx, LQH* entry, AQHB* cursor);
XCS_API xcsRC aqhReCalculateDepth(aqipThread* ctx, LQH* entry, u32 mode);
XCS_API xcsRC aqhAllocSpcBlk(aqipThread* ctx, u32 index, void** entry);
// The media image of an emptied or shut-down queue or scratchpad, taken
// inside the operation's bracket (ktlaomi): the file is as the bracket
// left it, so it is not checkpointed first, and the entry's mutex stays
// held throughout.
xcsRC aomRecordImageInQOp(KernelCallerContext* caller, LQH* entry, u32 objType, u32 size);


// ---------------------------------------------------------------------------
// Scratchpad files, deferred links and the undo of link changes (ktlaqqd).
// ---------------------------------------------------------------------------

// The control block's deferred-write flags: set once a put, get or
// scratchpad log record was written unforced inside a unit of work; the
// link (or selector) writes that follow are left for commit, checkpoint or
// shutdown.
namespace aqd {
inline constexpr u32 Put = 0x1, Get = 0x2, Selector = 0x4;
}  // namespace aqd
// Nothing of the queue waits any more: the deferred-records mark and the
// control block's flags are cleared together, so that later writes go to
// the file again.
inline void aqqNoDeferred(aqipThread* ctx) {
  ctx->Block->Flags &= ~aqf::DeferredRecords;
  if (ctx->Ctl != nullptr) ctx->Ctl->DeferredFlags = 0;
}

// Scratchpad file ("AQQP", version 1): a 28-byte header, the attribute
// record up to 664, then the slots, each a selector naming the current
// half and two halves of 1024 bytes.
//    0 EyeCatcher  4 Version 1  8 2716  12 CCSID  16 Encoding 546
//   20 SlotOffset 664  24 AttrOffset 28
inline constexpr u32 aqqPAD_HEADER = 28, aqqPAD_SLOTS = 664, aqqPAD_HALF = 1024,
                     aqqPAD_SLOT = 4 + 2 * aqqPAD_HALF, aqqPAD_FIRST_SIZE = aqqPAD_SLOTS + aqqPAD_SLOT;
static_assert(aqqPAD_SLOT == 2052 && aqqPAD_FIRST_SIZE == 2716);
inline constexpr u32 aqqPadSelectorAt(u32 slot) { return aqqPAD_SLOTS + aqqPAD_SLOT * slot; }
// The scratchpad attribute words: data bytes of a slot, number of slots.
inline constexpr u32 aqqPAD_SLOT_SIZE = 56, aqqPAD_SLOT_COUNT = 60;

// A slot of a loaded scratchpad's image (2092 bytes, dumped as
// "PadEntry"): its state, the unit of work that holds it, and the slot's
// record as it stands in the file.
//    0 State  4 Holder  40 Selector  44 Half[2][1024]
struct AQPADSLOT {
  u32 State;  // aqpad bits
  HSHMEMB Holder;
  u32 Selector;
  u8 Half[2][aqqPAD_HALF];
};
static_assert(sizeof(AQPADSLOT) == 40 + aqqPAD_SLOT);
static_assert(offsetof(AQPADSLOT, Selector) == 40);
namespace aqpad {
inline constexpr u32 Held = 0x01, DeferredWrite = 0x02;
}  // namespace aqpad
inline AQPADSLOT* aqqPadSlot(aqipThread* ctx, u32 slot) {
  return reinterpret_cast<AQPADSLOT*>(ctx->MsgBuffer) + slot;
}

// The codes of a repair: 0, damage and the stop codes stand; any other
// writes a record (function fn, probe 0, dumping the entry) and becomes
// lrcE_OBJECT_DAMAGED.
xcsRC aqAsDamage(aqipThread* ctx, fn04::Row fn, xcsRC rc);

XCS_API xcsRC aqqCreateScratchPad(aqipThread* ctx, LQH* entry, u8* attributes, u32 logFlag);
XCS_API xcsRC aqqAccessScratchPad(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqDestroyScratchPad(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqUpdateScratchPad(aqipThread* ctx, LQH* entry, u32 setOptions, u32 slot,
                                  u32 offset, u32 length, const void* data, u32* newSelector);
XCS_API xcsRC aqqReadScratchPad(aqipThread* ctx, LQH* entry, u32 which, u32 slot, u32 offset,
                                u32 length, void* buffer);
XCS_API xcsRC aqqRollbackScratchPad(aqipThread* ctx, LQH* entry, u32 index);
struct AQHSPC;
XCS_API xcsRC aqqGetDeferredLink(aqipThread* ctx, LQH* entry, AQHSPC* space, u32 priority,
                                 u32 mode, u32* position, u32* value);
XCS_API xcsRC aqqEnsureDeferred(aqipThread* ctx, LQH* entry, AQHSPC* space, u32 mode, u32 slot);
XCS_API xcsRC aqqCopyDeferred(aqipThread* ctx, LQH* entry);
// aqqRecoverQueue and aqqFlushDeferred are declared with the bracket's
// calls above.

// Modes of a deferred link: a put's or a get's, and the bit that keeps
// other deferred changes from counting as linked.
inline constexpr u32 aqqDEFER_PUT = 1, aqqDEFER_GET = 2, aqqDEFER_UNLINKED = 0x80;

// What the deferred links and the undo need of the queue log records
// (ktlaql).
XCS_API xcsRC aqlLogScratchPad(aqipThread* ctx, LQH* entry, u32 setOptions, u32 slot,
                               u32 newSelector);
// One redo write of a compensation or deferred-links record: position,
// length, then the bytes (4 for a selector, 8 for a chain link).
XCS_API xcsRC aqlLogCLR(aqipThread* ctx, LQH* entry, const u32 lsn[2], u32 count,
                        const void* writes);
XCS_API xcsRC aqlLogQDeferred(aqipThread* ctx, LQH* entry, u32 count, const void* writes);
