// Queue log records: the recovery-log records of owner 256 that describe
// every change of a logged queue or scratchpad file, their writers and
// their redo.
//
// Units: ktlaqlw (the writers and the put's log-space reservation),
// ktlaqlr (redo of one record against the queue file), ktlaqmv (the redo
// and rebuild entry points of the operations layer).
//
// A record is the 192-byte ALRH header (alm.h) and a body.  Almost every
// body is a list of redo writes: position (4), length (4), then exactly
// length bytes to be written at that offset of the object's file, each
// entry packed directly after the one before.  Redo writes them without
// looking at the file, so a record may be replayed any number of times.
//
//   type  body after the header                                     redo
//   257   3, space index, (prev link, 8, link), (pos, 448+n, bytes)  both
//   258   1, (pos, len, bytes)                                       the write
//   259   2, space index, u16 priority, 2 spare, (link, 8, value)    the write
//         (the older form: 1, (link, 8, value))
//   260   1, LSN compensated (8), count, count writes                all
//   261   1, (480, 4, depth)                                         the write
//   262   1, (36, 80, 0xFF...)                                       the write
//   263   1, (116, length, attribute record)                         the write
//   264   1, (0, 956 or the scratchpad's size, header image)         the write
//   265   1, count, count writes of 8-byte links or 4-byte selectors all
//   266   1, count, count 16-byte soft-log image entries             nothing
//   267   2, old length, (pos, new length, new bytes), old bytes     the write
//   268   1, kind (8 or 24), slot, (selector pos, 4, selector),
//         (new half's pos, data length, contents)                    both
#pragma once

#include <cstddef>
#include <cstdint>

#include "alm.h"
#include "aq.h"
#include "aqh.h"

// Record types: aqlt::Put 257 to aqlt::ScratchPad 268 (almrt.h).

// Sizes: a record is at most almMAX_RECORD bytes with its header.
inline constexpr u32 aqlPUT_BODY = 32;         // the put record's fixed body
inline constexpr u32 aqlDATA_BODY = 12;        // 1, position, length
inline constexpr u32 aqlPUT_DATA_MAX = almMAX_RECORD - sizeof(ALRH) - aqlPUT_BODY -
                                       aqhRECORD_HEADER;                     // 15328
inline constexpr u32 aqlDATA_MAX = almMAX_RECORD - sizeof(ALRH) - aqlDATA_BODY;  // 15796
inline constexpr u32 aqlPART_DATA_MAX = aqlDATA_MAX - aqhPART_HEADER;            // 15780
// The most entries a deferred-links or soft-log image record carries.
inline constexpr u32 aqlLIST_MAX = 987;

// Log space the queue layer reserves in the transaction's handle for the
// compensation record that may follow a change inside a unit of work.
inline constexpr u32 aqlCLR_PUT = 244, aqlCLR_GET = 276, aqlCLR_SCRATCHPAD = 240;

// One redo write's head; the bytes follow.
struct aqlREDO {
  u32 Position;
  u32 Length;
};
static_assert(sizeof(aqlREDO) == 8);

// A redo write of a chain link (16 bytes).
struct aqlLINKREDO {
  u32 Position;
  u32 Length;  // 8
  AQQLINK Value;
};
static_assert(sizeof(aqlLINKREDO) == 16);

// A redo write of a scratchpad selector (12 bytes).
struct aqlSELREDO {
  u32 Position;
  u32 Length;  // 4
  u32 Selector;
};
static_assert(sizeof(aqlSELREDO) == 12);

// A soft-log image entry (16 bytes): the object's QID, the soft-log
// entry's index and kind word.
struct aqlSLIMAGE {
  u32 Qid[2];
  u32 Index;
  u32 Kind;
};
static_assert(sizeof(aqlSLIMAGE) == 16);

// The bodies with a fixed head.
//   put:  0 Version 3  4 Index  8 LinkRedo (16)  24 RecordRedo head (8)
struct aqlPUTBODY {
  u32 Version;
  u32 Index;
  aqlLINKREDO Link;
  aqlREDO Record;
};
static_assert(sizeof(aqlPUTBODY) == aqlPUT_BODY && offsetof(aqlPUTBODY, Link) == 8);
//   get:  0 Version 2  4 Index  8 Priority  10 Spare  12 LinkRedo (16)
struct aqlGETBODY {
  u32 Version;
  u32 Index;
  u16 Priority;
  u16 Spare;
  aqlLINKREDO Link;
};
static_assert(sizeof(aqlGETBODY) == 28 && offsetof(aqlGETBODY, Link) == 12);
//   scratchpad:  0 Version 1  4 Kind  8 Slot  12 Selector redo (12)
//   24 Contents redo head (8)
struct aqlSPBODY {
  u32 Version;
  u32 Kind;
  u32 Slot;
  aqlSELREDO Selector;
  aqlREDO Contents;
};
static_assert(sizeof(aqlSPBODY) == 32 && offsetof(aqlSPBODY, Selector) == 12);

// The cursor on a put description's first data byte.
XCS_API aqqPARTCURSOR aqlDataStart(const aqqPUTDESC* put);

// A scratchpad's file size and a slot's data length (the attribute record's
// words; the file layout is in aq.h).
inline u32 aqqScratchPadSize(u32 slots) { return aqqPAD_SLOTS + aqqPAD_SLOT * slots; }
inline u32 aqEntrySlotLength(const LQH* entry) {
  return aocAttrWord(entry->Attributes, aqqPAD_SLOT_SIZE);
}
inline bool aqEntryIsScratchPad(const LQH* entry) {
  return aqEntryObjType(entry) == aocTYPE_SCRATCHPAD;
}

// The writers.  Each returns almLogIt's code (or almReserveSpace's).
XCS_API xcsRC aqlLogPut(aqipThread* ctx, LQH* entry, AQHMTE* msg, u32 previousLink,
                        aqqPUTDESC* put);
XCS_API xcsRC aqlLogPutPart(aqipThread* ctx, LQH* entry, AQHSPC* run, const u8* partHeader,
                            aqqPUTDESC* put, u32 runBytes, aqqPARTCURSOR* cursor);
XCS_API xcsRC aqlLogPutData(aqipThread* ctx, LQH* entry, u32 position, const aqqPUTDESC* put,
                            u32 wanted, aqqPARTCURSOR* cursor, u32* logged);
XCS_API xcsRC aqlReservePutSpace(aqipThread* ctx, LQH* entry, AQHMTE* msg, u32 bytes);
XCS_API xcsRC aqlLogGet(aqipThread* ctx, LQH* entry, AQHSPC* head, const aqlLINKREDO* redo);
XCS_API xcsRC aqlLogCLR(aqipThread* ctx, LQH* entry, const u32 compensated[2], u32 count,
                const void* writes);
XCS_API xcsRC aqlLogQDeferred(aqipThread* ctx, LQH* entry, u32 count, const void* writes);
// The soft-log image record of a unit of work: count 16-byte entries.
XCS_API xcsRC aqlLogSLImage(aqipThread* ctx, HSHMEMB transaction, const void* entries,
                            u32 count);
XCS_API xcsRC aqlLogScratchPad(aqipThread* ctx, LQH* entry, u32 setOptions, u32 slot, u32 selector);
// (aqlLogQCreate, aqlLogMigration, aqlLogQAttrs, aqlLogQDepth and
// aqlLogPurge are declared in aq.h, where the file header's units call them.)

// Redo of one record on the object's file.
XCS_API xcsRC aqlDoReplayLog(aqipThread* ctx, LQH* entry, const ALRH* record);

// The length of a packed list of count redo writes, or 0xFFFFFFFF when it
// runs past limit bytes.
XCS_API u32 aqlRedoListLength(const void* writes, u32 count, u32 limit);

// ---------------------------------------------------------------------------
// Soft-log entries: the queue layer's contents of the transaction
// manager's 76-byte entries (atm.h's SoftLogEntry names the same bytes).
//    0 Queue (the object entry's own handle)   36 Index   40 Kind
//   44 State   48 Number   52 PreviousLSN   60 RecordLSN   68 Reserved
// ---------------------------------------------------------------------------

namespace aqhsl {
// Kind: what the entry records.  Bits 8-15 of a get's kind hold the
// message's priority.
inline constexpr u32 Put = 0x01, Get = 0x02, StayingPut = 0x04, ScratchPad = 0x08,
                     StayingScratchPad = 0x10;
// State.
inline constexpr u32 InUse = 0x01, Queue = 0x02, Completed = 0x04, Logged = 0x08;
}  // namespace aqhsl

struct aqhSLE {
  HSHMEMB Queue;
  u32 Index;  // head space index; a scratchpad's slot * 16 + selector
  u32 Kind;
  u32 State;
  u32 Number;
  u32 PreviousLSN[2];
  u32 RecordLSN[2];
  u32 Reserved[2];
};
static_assert(sizeof(aqhSLE) == sizeof(SoftLogEntry) && offsetof(aqhSLE, Index) == 36 &&
              offsetof(aqhSLE, State) == offsetof(SoftLogEntry, Flags) &&
              offsetof(aqhSLE, PreviousLSN) == 52 &&
              offsetof(aqhSLE, Reserved) == offsetof(SoftLogEntry, Qid));

// Scratchpad request options: read the current half; also the other half
// of a held slot; write inside the caller's unit of work; the write stays
// when the unit of work backs out.
inline constexpr u32 aqhSP_READ = 0x01, aqhSP_READ_OTHER = 0x02, aqhSP_IN_UOW = 0x04,
                     aqhSP_STAY = 0x08;

// The unit-of-work actions of the image (ktlaqhu); phase 3 prepare, 4
// commit, 5 backout.
XCS_API xcsRC aqhSyncPointAction(aqipThread* ctx, LQH* entry, SoftLogEntry* sle, u32 phase);
XCS_API xcsRC aqhRollbackAction(aqipThread* ctx, LQH* entry, SoftLogEntry* sle);
XCS_API xcsRC aqhRebuildSoftLog(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                                const ALRH* record);
XCS_API xcsRC aqhFindSyncMsg(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                             const ALRH* record);
XCS_API xcsRC aqhLoadSyncMsg(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                             const ALRH* record);
XCS_API xcsRC aqhRebuildSLImage(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                                const ALRH* header, const aqlSLIMAGE* image, u32 first);

// Calls into the message records.
XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH* entry, u32 mode, AQHSPC* head);
XCS_API xcsRC aqqReQueueMsg(aqipThread* ctx, LQH* entry, AQHSPC* space);
