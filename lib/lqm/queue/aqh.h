// The in-memory queue image: space (the index map, its summary map and the
// space entries of every granule of the file and buffer ranges), message
// cells (priority chains and the entry's counters), the message table that
// caches message details, the message search, and the group, message and
// segment cells that answer logical-order and completeness questions.
//
// Units: ktlaqhs (space, chains, counters), ktlaqhm (message table and
// search), ktlaqhg (groups and segments), ktlaqh (heap preparation and the
// image's later steps).  Everything here lives in shared memory and holds
// space indexes or handles, never addresses; the operation's context
// converts them.  Every function runs inside the queue-operation bracket
// with the queue's object entry held by its caller, so nothing here locks
// (the one quick-cell block of group cells locks itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "aq.h"
#include "zutmsg.h"

// ---------------------------------------------------------------------------
// Space.
// ---------------------------------------------------------------------------

inline constexpr u32 aqhINDEX_BLOCK = 8192;        // indexes per index block
inline constexpr u32 aqhINDEX_BLOCK_SIZE = 8194;   // map bytes, a 0 stop byte, 0x10
inline constexpr u32 aqhSPACE_BLOCK = 512;         // entries per space block
inline constexpr u32 aqhSPACE_PAGE = 256;          // space blocks per space page
inline constexpr u32 aqhRECORD_HEADER = 448;       // first run's header bytes
inline constexpr u32 aqhPART_HEADER = 16;          // later runs' header bytes
inline constexpr u32 aqhFILE_BASE = 2048, aqhBUFFER_BASE = 1024;

// Index-map values.
inline constexpr u8 aqhMAP_FREE = 0, aqhMAP_PERSISTENT = 1, aqhMAP_NON_PERSISTENT = 2;

// Space-entry flags.
namespace aqs {
inline constexpr u32 Priority = 0xF, Initialised = 0x10, FileRange = 0x20, Persistent = 0x40,
                     Head = 0x80, Allocated = 0x100, GotUncommitted = 0x400,
                     PutUncommitted = 0x800, Linked = 0x1000, Cached = 0x2000,
                     BrowseLocked = 0x4000, Deferred = 0x8000, OldRecord = 0x10000,
                     Segment = 0x20000, LastSegment = 0x40000, InGroup = 0x80000,
                     LastInGroup = 0x100000, Expired = 0x200000, SegmentationAllowed = 0x400000;
// The five descriptor bits a put or load copies, as a mask.
inline constexpr u32 MsgFlagBits = Segment | LastSegment | InGroup | LastInGroup |
                                   SegmentationAllowed;
}  // namespace aqs

// A space entry (32 bytes, dumped as "Spc"): the entry of the first granule
// of a run describes the run; a message's first run is its chain node.
//    0 Flags  4 TableEntry  6 RunLength  8 Index  12 Newer  16 Older
//   20 NextRun  24 MsgIdHash  26 GroupIdHash  28 CorrelIdHash
//   29 ExpiryHigh  30 ExpiryLow
struct AQHSPC {
  u32 Flags;
  u16 TableEntry;
  u16 RunLength;
  u32 Index;
  u32 Newer;
  u32 Older;
  u32 NextRun;
  u16 MsgIdHash;
  u16 GroupIdHash;
  u8 CorrelIdHash;
  u8 ExpiryHigh;
  u16 ExpiryLow;
};
static_assert(sizeof(AQHSPC) == 32);
static_assert(offsetof(AQHSPC, NextRun) == 20 && offsetof(AQHSPC, CorrelIdHash) == 28);

// The two range descriptors of AQSC's SpaceRanges: file range, then buffer
// range, each base offset, end offset, first index, limit index.  A range
// holds its first index up to, not including, its limit.
struct aqhRANGE {
  u32 Base, End, First, Limit;
};
static_assert(sizeof(aqhRANGE) * 2 == sizeof(AQSC::SpaceRanges));
inline aqhRANGE* aqhFileRange(AQSC* c) { return reinterpret_cast<aqhRANGE*>(c->SpaceRanges); }
inline aqhRANGE* aqhBufferRange(AQSC* c) {
  return reinterpret_cast<aqhRANGE*>(c->SpaceRanges + 4);
}

// Add actions: why a message enters or leaves the image.
namespace aqhact {
inline constexpr u32 Put = 1, PutInUow = 2, BackoutPut = 3, CommitPut = 4, Get = 5,
                     GetInUow = 6, BackoutGet = 7, CommitGet = 8, LoadFirstChain = 9,
                     LoadSecondChain = 10, LoadInDoubtGet = 11;
}  // namespace aqhact

// Fixed-width hashes of a 24-byte identifier read as six little-endian
// words, and the coarse expiry code of a time in milliseconds.
inline u32 aqhIdSum(const u8* id) {
  u32 s = 0;
  for (u32 i = 0; i < 6; ++i) s += aqWord(id, 4 * i);
  return s;
}
inline u16 aqhIdHash(const u8* id) {
  const u32 s = aqhIdSum(id);
  return static_cast<u16>(s + (s >> 16));
}
inline u8 aqhCorrelHash(const u8* id) {
  const u32 s = aqhIdSum(id);
  return static_cast<u8>((s & 0xFF) + ((s >> 8) & 0xFF) + ((s >> 16) & 0xFF) + (s >> 24));
}
inline u32 aqhExpiryCode(u64 millis) { return static_cast<u32>(millis >> 18) & 0xFFFFFF; }
// The code a put stores: of its put time plus its expiry in tenths of a
// second, summed in 64 bits; 0 for a message that never expires.
inline u32 aqhPutExpiryCode(u64 putMillis, u32 expiry) {
  if (expiry == 0xFFFFFFFF || expiry == 0) return 0;
  return aqhExpiryCode(putMillis + u64{expiry} * 100);
}
inline u32 aqhEntryExpiry(const AQHSPC* s) {
  return static_cast<u32>(s->ExpiryHigh) << 16 | s->ExpiryLow;
}
inline void aqhSetEntryExpiry(AQHSPC* s, u32 code) {
  s->ExpiryHigh = static_cast<u8>(code >> 16);
  s->ExpiryLow = static_cast<u16>(code);
}

// ---------------------------------------------------------------------------
// Message details and the message table.
// ---------------------------------------------------------------------------

// A message's details (108 bytes: bytes 36-143 of its record, copied
// unchanged).
//    0 Priority  2 Persistence  4 DataLength  8 PutSeq[2] (high first)
//   16 MsgId  40 CorrelId  64 GroupId  88 MsgSeqNumber  92 Offset
//   96 OriginalLength  100 MsgFlags  104 Reserved  106 ReportClass
struct adtQMSGD {
  u16 Priority;
  i16 Persistence;
  u32 DataLength;
  u32 PutSeq[2];
  u8 MsgId[24];
  u8 CorrelId[24];
  u8 GroupId[24];
  u32 MsgSeqNumber;
  u32 Offset;
  u32 OriginalLength;
  u32 MsgFlags;
  u16 Reserved;
  u8 ReportClass;
  u8 Reserved2;
};
static_assert(sizeof(adtQMSGD) == 108);
static_assert(offsetof(adtQMSGD, GroupId) == 64 && offsetof(adtQMSGD, ReportClass) == 106);

// Descriptor MsgFlags.
inline constexpr u32 aqhMF_SEGMENTATION = 0x01, aqhMF_SEGMENT = 0x02, aqhMF_LAST_SEGMENT = 0x04,
                     aqhMF_IN_GROUP = 0x08, aqhMF_LAST_IN_GROUP = 0x10, aqhMF_ALL = 0x1F;

// The space-entry bits of a descriptor's MsgFlags.
inline u32 aqhMsgFlagBits(u32 msgFlags) {
  return ((msgFlags & aqhMF_SEGMENTATION) ? aqs::SegmentationAllowed : 0) |
         ((msgFlags & aqhMF_SEGMENT) ? aqs::Segment : 0) |
         ((msgFlags & aqhMF_LAST_SEGMENT) ? aqs::LastSegment : 0) |
         ((msgFlags & aqhMF_IN_GROUP) ? aqs::InGroup : 0) |
         ((msgFlags & aqhMF_LAST_IN_GROUP) ? aqs::LastInGroup : 0);
}

// A message-table entry (116 bytes): its own number, the owner's head
// space index (0 free) and the owner's details.  The functions that the
// image's callers give "details" take the whole entry: it names the
// message's head space index as well.
struct AQHMTE {
  u16 Reserved;
  u16 Number;
  u32 Owner;
  adtQMSGD Details;
};
static_assert(sizeof(AQHMTE) == 116);

// The message table's header (96 bytes), followed by the entries.  The
// overflow threshold is kept as an offset from the table's start, so that
// every process compares it the same way.
//    0 Highest  2 FreeStack[35]  72 FreeCount  76 HomeCount  80 HomeFirst
//   82 HomeLast  84 Overflow  88 Threshold  92 Next
struct AQHMT {
  u16 Highest;
  u16 FreeStack[35];
  u32 FreeCount;
  u32 HomeCount;
  u16 HomeFirst;
  u16 HomeLast;
  u32 Overflow;
  u32 Threshold;
  u16 Next;
  u16 Reserved;
};
static_assert(sizeof(AQHMT) == 96);
inline constexpr u32 aqhHOME_ENTRIES = 35;
inline constexpr u32 aqhPAGE = 4096;

inline AQHMTE* aqhTableEntry(u8* table, u32 n) {
  return reinterpret_cast<AQHMTE*>(table + sizeof(AQHMT) + n * sizeof(AQHMTE));
}

// A search's report class (zutReportClass) that every message matches.
inline constexpr u32 aqhREPORT_ANY = 255;

// The message descriptor fields the search reads (version 2 layout).
namespace vkmd {
inline constexpr u32 MsgType = 12, Expiry = 16, Feedback = 20, Persistence = 44, MsgId = 48,
                     CorrelId = 72, GroupId = 324, MsgSeqNumber = 348, Offset = 352,
                     MsgFlags = 356, OriginalLength = 360, Length = 364;
}  // namespace vkmd
inline constexpr u32 aqhKERNEL_PREFIX = 176;  // the descriptor's place in a message header
// Report options of a descriptor that ask a get for a report: expiry, and
// confirm on delivery (each also with data).
inline constexpr u32 aqhRO_EXPIRATION = 0x00200000, aqhRO_EXPIRATION_DATA = 0x00400000,
                     aqhRO_DELIVERY = 0x00000800, aqhRO_DELIVERY_DATA = 0x00001000;
inline constexpr u32 aqhRO_EXPIRY_REPORTS = aqhRO_EXPIRATION | aqhRO_EXPIRATION_DATA,
                     aqhRO_DELIVERY_REPORTS = aqhRO_DELIVERY | aqhRO_DELIVERY_DATA;

// Get options and match options.
namespace aqgo {
inline constexpr u32 BrowseFirst = 0x10, BrowseNext = 0x20, AcceptTruncated = 0x40,
                     MsgUnderCursor = 0x100, Lock = 0x200, BrowseUnderCursor = 0x800,
                     SyncpointIfPersistent = 0x1000, LogicalOrder = 0x8000,
                     CompleteMsg = 0x10000, AllMsgsAvailable = 0x20000,
                     AllSegmentsAvailable = 0x40000;
}  // namespace aqgo
namespace aqmo {
inline constexpr u32 MsgId = 0x1, CorrelId = 0x2, GroupId = 0x4, MsgSeqNumber = 0x8,
                     Offset = 0x10;
}  // namespace aqmo

// Browse-cursor state and mode bits.
namespace aqcur {
inline constexpr u8 Positioned = 0x01, BrowseLock = 0x02, GroupStateValid = 0x20,
                    StartValid = 0x40, Started = 0x80;
inline constexpr u8 LogicalMode = 0x01, LogicalLock = 0x04;
}  // namespace aqcur

// The get request a get builds (private to the operation).  RequestFlags:
// a get that stopped early inside a unit of work backs it out
// (lrcE_BACKED_OUT) unless aqhREQ_NO_BACKOUT.
inline constexpr u32 aqhREQ_NO_BACKOUT = 0x1;
struct aqhGETREQ {
  u32 Options;
  u32 MatchOptions;
  u32 RequestFlags;  // aqhREQ_*
  u32 BufferLength;
  u32 MsgLength;
  u32 ReturnedLength;
  u32 GatheredLength;
  u32* TotalLength;
  u8* Header;  // kernel prefix, then the caller's descriptor
  u8* Buffer;
  u32* DataLength;
  void** DataBuffer;
};
inline u8* aqhDescriptor(const aqhGETREQ* r) { return r->Header + aqhKERNEL_PREFIX; }

// ---------------------------------------------------------------------------
// Group, message and segment cells: 196-byte quick cells of AQMG's group
// cells block.  Lists are singly linked by quick-cell handles.
// ---------------------------------------------------------------------------

inline constexpr u32 aqhCELL_SIZE = 196;

// Group-cell flags.
inline constexpr u16 aqhGC_LAST_PRESENT = 0x0100, aqhGC_UNCOMMITTED = 0x0800;
// Message-cell flags (low byte: the message's MsgFlags & 0x1F).
inline constexpr u16 aqhMC_LAST_SEGMENT = 0x0200, aqhMC_LOCKED = 0x0400,
                     aqhMC_UNCOMMITTED = 0x0800;

//    0 "AVGC"  4 Block  40 Next  84 Flags  86 Hash  88 GroupId
//  112 Messages  148 Holder
struct AVGC {
  char EyeCatcher[4];
  HQCB Block;
  HQC Next;
  u16 Flags;
  u16 Hash;
  u8 GroupId[24];
  HQC Messages;
  HSHMEMB Holder;
};
//    0 "AVMC"  4 Block  40 Next  84 Flags  88 Index  92 ReportClass
//   96 MsgSeqNumber  100 Segments  144 LockOwner[2]  152 Holder
struct AVMC {
  char EyeCatcher[4];
  HQCB Block;
  HQC Next;
  u16 Flags;
  u16 Reserved;
  u32 Index;
  u8 ReportClass;
  u8 Zero;
  u16 Reserved2;
  i32 MsgSeqNumber;
  HQC Segments;
  u32 LockOwner[2];
  HSHMEMB Holder;
};
//    0 "AVSC"  4 Block  40 Next  84 Flags  88 Index  92 ReportClass
//   96 Offset  100 SegmentLength  104 DataLength
struct AVSC {
  char EyeCatcher[4];
  HQCB Block;
  HQC Next;
  u16 Flags;
  u16 Reserved;
  u32 Index;
  u8 ReportClass;
  u8 Zero;
  u16 Reserved2;
  i32 Offset;
  u32 SegmentLength;
  u32 DataLength;
};
static_assert(sizeof(AVGC) <= aqhCELL_SIZE && sizeof(AVMC) <= aqhCELL_SIZE &&
              sizeof(AVSC) <= aqhCELL_SIZE);
static_assert(offsetof(AVGC, Messages) == 112 && offsetof(AVMC, Segments) == 100 &&
              offsetof(AVSC, DataLength) == 104);

// Logical-message lock actions.
inline constexpr u32 aqhLOCK = 1, aqhUNLOCK = 2, aqhQUERY = 3;

// ---------------------------------------------------------------------------
// Interfaces.
// ---------------------------------------------------------------------------

// Space and message cells.
XCS_API xcsRC aqhIdxToPtrFn(XIHT* thread, aqipThread* ctx, u32 index, u8** address);
XCS_API xcsRC aqhAllocSpcIdx(aqipThread* ctx, u32 index, u8** address);
// aqhAllocSpcBlk is declared in aq.h (the space-index conversion calls it).
XCS_API xcsRC aqhResetSpcBlk(aqipThread* ctx, u32 index);
XCS_API xcsRC aqhAllocateSpace(aqipThread* ctx, LQH* entry, u32 previous, u32 start, u32 limit,
                               u16 wanted, u8 mapValue, u16* obtained);
XCS_API xcsRC aqhLocateSpace(aqipThread* ctx, LQH* entry, u32 nonPersistent, u32 dataLength,
                             AQHSPC** head);
XCS_API xcsRC aqhAddMsg(aqipThread* ctx, LQH* entry, AQHSPC* head, u32 action);
XCS_API xcsRC aqhRemoveMsg(aqipThread* ctx, LQH* entry, AQHSPC* head, u32 action);
XCS_API xcsRC aqhReplaceMsg(aqipThread* ctx, LQH* entry, const AQHMTE* oldMsg,
                            const AQHMTE* newMsg);
XCS_API u32 aqhInTrans(HSHMEMB transaction, HSHMEMB queue, u32 index);
// Part of the image's release (a later step): frees every run of a message.
XCS_API xcsRC aqhReleaseSpace(aqipThread* ctx, LQH* entry, u32 index);

// Message table and search.
XCS_API void aqhAllocMsg(aqipThread* ctx, AQHSPC* head, AQHMTE** msg);
XCS_API void aqhFreeMsg(aqipThread* ctx, AQHMTE* msg);
XCS_API void aqhResetMsgTable(aqipThread* ctx);
XCS_API xcsRC aqhLoadMsgDetails(aqipThread* ctx, AQHSPC* head, AQHMTE** msg, u32* after);
XCS_API xcsRC aqhCheckMsgChains(aqipThread* ctx, u8* descriptor, AQHB* cursor, u32 getOptions,
                                u32 matchOptions, u32 reportClass, u32* index,
                                u32* totalLength);
XCS_API xcsRC aqhLocateMessage(aqipThread* ctx, LQH* entry, AQHB* cursor, aqhGETREQ* request,
                               u32 getOptions, u32 matchOptions, u32 reportClass,
                               AQHMTE** msg, u32* totalLength);
XCS_API xcsRC aqhChkGroupGetOptions(aqipThread* ctx, u32* available, AQHSPC* head,
                                    AQHB* cursor, u32 getOptions, u32* totalLength);

// Groups and segments.
XCS_API xcsRC aqhAddGroupCell(aqipThread* ctx, const AQHMTE* msg);
XCS_API xcsRC aqhAddMsgCell(aqipThread* ctx, HQC* list, const AQHMTE* msg);
XCS_API xcsRC aqhAddSegmentCell(aqipThread* ctx, HQC* list, const AQHMTE* msg);
XCS_API xcsRC aqhDeleteGroupCell(aqipThread* ctx, const AQHMTE* msg);
XCS_API xcsRC aqhDeleteMsgCell(aqipThread* ctx, HQC* list, const AQHMTE* msg);
XCS_API xcsRC aqhDeleteSegmentCell(aqipThread* ctx, HQC* list, const AQHMTE* msg);
XCS_API xcsRC aqhCommitGroupCell(aqipThread* ctx, AQHSPC* head);
XCS_API u32 aqhCheckMsgUnencumbered(aqipThread* ctx, u32 index, AQHB* cursor, xcsRC* code,
                                    u32* visible);
XCS_API xcsRC aqhChkAllSegmentsAvailable(aqipThread* ctx, u32* all, const u8* groupId,
                                         u32 msgSeqNumber, u32 reportClass, u32* dataLength,
                                         AQHB* cursor, u32 checkTransaction,
                                         HSHMEMB transaction);
XCS_API xcsRC aqhChkAllMsgsAvailable(aqipThread* ctx, u32* all, const u8* groupId, AQHB* cursor,
                                     u32 checkTransaction, HSHMEMB transaction);
XCS_API xcsRC aqhFindNextLogical(aqipThread* ctx, const aqtGRPSEGSTATE* state, AQHB* cursor,
                                 u32* index, u32* found);
XCS_API xcsRC aqhLogicalMsgLock(aqipThread* ctx, const u8* groupId, u32 msgSeqNumber,
                                u32 seqHigh, u32 seqLow, u32 action, u32* locked, u32* owner);

// Message records on file (a later step): a message's details from its
// record.
XCS_API xcsRC aqqLoadMsgDtl(aqipThread* ctx, LQH* entry, AQHSPC* head, AQHMTE* msg, u32* after);

// ---------------------------------------------------------------------------
// Shared helpers of the image's units.
// ---------------------------------------------------------------------------

// A space entry by index through the context's one-entry cache; null for
// an index outside every range or a space block not created.
AQHSPC* aqhSpace(aqipThread* ctx, u32 index);
// The highest space index any range holds, plus one.
u32 aqhIndexEnd(aqipThread* ctx);
// The chain of a message's priority, from its head's flags (shared memory:
// a priority above 9 names no chain); null, with a record, for none.
AQSCCHAIN* aqhChainOf(aqipThread* ctx, const AQHSPC* head);
// The message table's header in this process.
inline AQHMT* aqhTable(aqipThread* ctx) { return reinterpret_cast<AQHMT*>(ctx->MsgTable); }
// The message table of a new heap: every entry free, the home range on
// the entries' first whole page.
void aqhInitMsgTable(aqipThread* ctx, u32 cacheSize);
// A head entry's details: its message-table entry, loaded when not cached.
xcsRC aqhDetails(aqipThread* ctx, AQHSPC* head, AQHMTE** msg);
// Two block handles (of a unit of work, of a queue) name the same block:
// both null, or both valid with equal first two words.
inline bool aqhSameHandle(const HSHMEMB& a, const HSHMEMB& b) {
  if (a.Set.Valid == 0 || b.Set.Valid == 0) return a.Set.Valid == 0 && b.Set.Valid == 0;
  return a.Set.Valid == 1 && b.Set.Valid == 1 && a.Offset == b.Offset && a.Shmid == b.Shmid;
}
// The session area's null put sequence number as two words (high, low).
void aqhNullSeq(u32 seq[2]);
inline bool aqhSeqGreater(const u32 a[2], const u32 b[2]) {
  return a[0] != b[0] ? a[0] > b[0] : a[1] > b[1];
}

// ---------------------------------------------------------------------------
// Message records on file (ktlaqqw) and the load and put of a queue
// (ktlaqhp).  queuefile.md has the record layouts.
// ---------------------------------------------------------------------------

// The message header the put and get paths carry (540 bytes): the record's
// bytes 0-159 (version 4), the "KQMH" prefix (put time high at 168, low at
// 172) and a version-2 descriptor at 176.
inline constexpr u32 aqqMSG_HEADER = 540, aqqKQMH = 160, aqqPUT_TIME = 168;
inline constexpr u32 aqqDATA_PARTS = 5;  // a header's tail and four data parts

// Message record "AQRH" version 4 (448 bytes) and continuation part "AQPX".
namespace aqrh {
inline constexpr u32 Next = 8, NextRun = 20, Own = 24, RunLength = 28, HeaderLength = 30,
                     Backout = 32, Details = 36, PutLength = 144, PutTime = 148,
                     ExpiryAtPut = 156, Desc0 = 160, Desc20 = 176, Desc100 = 204;
// Version 3 (read in place; no group fields).
inline constexpr u32 V3Priority = 32, V3Persistence = 34, V3DataLength = 36, V3PutSeq = 40,
                     V3MsgId = 48, V3CorrelId = 72, V3PutLength = 96, V3Backout = 100,
                     V3PutTime = 104, V3Desc0 = 112, V3Desc100 = 160, V3Length = 404;
}  // namespace aqrh
namespace aqpx {
inline constexpr u32 Version = 4, RunLength = 6, NextRun = 8, Owner = 12;
}  // namespace aqpx

// The put description the record writers take: the message header, the
// record header built from it, the data length as put and the data as up
// to five (address, length) parts whose concatenation is the message data.
struct aqqPUTDESC {
  u8* Header;
  u8 Record[aqhRECORD_HEADER];
  u32 DataLength;
  u32 Count;
  const u8* Address[aqqDATA_PARTS];
  u32 Length[aqqDATA_PARTS];
};

// The get description of aqqReadMsg: the data bytes wanted, the length of
// a prefix already at the start of the caller's buffer, the header to fill,
// the buffer, and optionally a report buffer (a private block of component
// 4 that the caller frees) with its length.
struct aqqGETDESC {
  u32 Wanted;
  u32 Prefix;
  u8* Header;
  u8* Buffer;
  u8** ReportBuffer;
  u32* ReportLength;
};

// A place in a put description's data: the part, the address in it and
// the bytes left of that part.
struct aqqPARTCURSOR {
  u32 Part;
  const u8* Address;
  u32 Left;
};

// The put request aqhPutMessage takes (built by the operations layer).
// Options: 0x02 inside the caller's unit of work, 0x08 the soft-log entry
// keeps the message at backout, 0x20 soft-log entry with a reserve of 10.
inline constexpr u32 aqhPUT_SYNCPOINT = 0x02, aqhPUT_KEEP = 0x08, aqhPUT_RESERVE = 0x20;
struct aqhPUTREQ {
  u32 Options;
  u16 Priority;
  u16 Reserved;
  u8* Header;
  u32 Word;  // not used by the put
  u32 DataLength;
  u32 Final;
  u32 Count;
  const u8* Address[aqqDATA_PARTS];
  u32 Length[aqqDATA_PARTS];
};

// The position of a space index's granule (file or buffer range) and the
// byte functions' flags for it.
u32 aqqRunPosition(aqipThread* ctx, u32 index);
u32 aqqRunFlags(aqipThread* ctx, u32 index);

XCS_API xcsRC aqqWriteMsg(aqipThread* ctx, LQH* entry, AQSCCHAIN* chain, AQHMTE* msg,
                          aqqPUTDESC* put);
XCS_API xcsRC aqqWriteMsgData(aqipThread* ctx, LQH* entry, AQHMTE* msg, aqqPUTDESC* put,
                              AQQLINK next);
XCS_API xcsRC aqqReadMsg(aqipThread* ctx, LQH* entry, AQHMTE* msg, aqqGETDESC* get,
                         u32 confirm);
XCS_API xcsRC aqqLoadMsgHdr(aqipThread* ctx, LQH* entry, u32 position, u32 previous,
                            u32 priority, u32* next, u32* nextRun, u16* runLength, u32* form);
XCS_API xcsRC aqqLoadPartMsg(aqipThread* ctx, LQH* entry, u32 position, u32 owner,
                             u32* nextRun, u16* runLength);
XCS_API xcsRC aqqMigrateMessage(aqipThread* ctx, LQH* entry, u32 position, const u8* prefix);
XCS_API xcsRC aqqGetPreviousLink(aqipThread* ctx, u32 start, u32 priority, u32 includeDeferred,
                                 u32* position);
XCS_API xcsRC aqqGetForwardLink(aqipThread* ctx, u32 start, u32 includeDeferred, u32* offset);

XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH* entry, u32 mode, AQHSPC* spc);
XCS_API xcsRC aqqReQueueMsg(aqipThread* ctx, LQH* entry, AQHSPC* spc);

// Scratchpad data (ktlaqhd): a slot's contents read and written.
XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32* length,
                                 void* buffer);
XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32 length,
                               const void* data);

XCS_API xcsRC aqhLoadQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhLoadMsgChain(aqipThread* ctx, LQH* entry, aqhRANGE* file, AQSCCHAIN* chain,
                              u32 priority);
XCS_API xcsRC aqhLoadMsg(aqipThread* ctx, LQH* entry, aqhRANGE* file, AQSCCHAIN* chain,
                         u32 position, u32 previous, u32 priority, u32 action, u32* next);
XCS_API xcsRC aqhPutMessage(aqipThread* ctx, LQH* entry, aqhPUTREQ* request);

// The queue log writers the records call (aql.h; reached only for a
// logged queue).
XCS_API xcsRC aqlLogPut(aqipThread* ctx, LQH* entry, AQHMTE* msg, u32 previous, aqqPUTDESC* put);
XCS_API xcsRC aqlLogPutPart(aqipThread* ctx, LQH* entry, AQHSPC* run, const u8* part,
                            aqqPUTDESC* put, u32 bytes, aqqPARTCURSOR* cursor);
XCS_API xcsRC aqlReservePutSpace(aqipThread* ctx, LQH* entry, AQHMTE* msg, u32 bytes);
XCS_API xcsRC aqlLogMigration(aqipThread* ctx, LQH* entry, u32 position, u32 newLength,
                      const void* newBytes, u32 oldLength, const void* oldBytes);

// Repair, unload and compaction of the image (ktlaqhr; aqhRecoverQueue and
// aqhResetQueue are declared with the bracket's calls in aq.h).
XCS_API xcsRC aqhUnloadQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhUnloadBuffer(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhCompactQueue(aqipThread* ctx, LQH* entry, u32 dropUnlinked);
XCS_API xcsRC aqhFindLastMsg(aqipThread* ctx, LQH* entry, AQHSPC** last);

// What they need of get and browse, of the image's checkpoint and of the
// message records: the cursors taken off a message being removed, the
// size that keeps every used index of a range (option 0x1 the file range,
// 0x2 persistent messages only), the move of a message's record and the
// rewrite of the file's chains at unload.
XCS_API xcsRC aqhMoveBcid(aqipThread* ctx, LQH* entry, u32 index);
inline constexpr u32 aqhSIZE_FILE_RANGE = 0x1, aqhSIZE_PERSISTENT_ONLY = 0x2;  // options
XCS_API xcsRC aqhImageSize(aqipThread* ctx, LQH* entry, u32 options, u32* size);
XCS_API xcsRC aqqCopyMsg(aqipThread* ctx, LQH* entry, const AQHMTE* oldMsg, const AQHMTE* newMsg,
                         void* buffer);
XCS_API xcsRC aqqRechainMsgs(aqipThread* ctx, LQH* entry);

// Get and browse (ktlaqhb): one message off the queue or under a cursor.
XCS_API xcsRC aqhGetMessage(aqipThread* ctx, LQH* entry, AQHB* cursor, aqhGETREQ* request,
                            u32 ignored);

// ---------------------------------------------------------------------------
// Joining a put, get or scratchpad write to the caller's unit of work
// (ktlaqhu).
// ---------------------------------------------------------------------------

// The first step of a put or scratchpad write: the connection area and the
// control block outside any unit of work (last LSN null, no transaction,
// state 0, the log-record flag as given), the recovery flags cleared and
// operation state 2.
void aqhBeginChange(aqipThread* ctx, u32 logRecordFlag);
// A soft transaction hardened before a persistent change (*soft cleared),
// the unit's last LSN taken into the connection area, the object
// registered with the unit of work; lrcE_BACKED_OUT for a unit marked for
// backout.
xcsRC aqhRegisterUow(aqipThread* ctx, LQH* entry, HSHMEMB transaction, bool* soft,
                     bool persistent);
// The change's soft-log entry (an uncompleted last entry given up first),
// allocated with the reserve and filled; its number in AQSC.
xcsRC aqhAddSoftLogEntry(aqipThread* ctx, LQH* entry, HSHMEMB transaction, u32 reserve,
                         u32 index, u32 kind, u32 state);
// After the change's log record (when one was written): its LSN in AQSC
// and as the entry's record LSN, to become the unit's last LSN.
void aqhNoteUowRecord(aqipThread* ctx);
