// Redo of one queue log record: the record's redo writes rewritten on the
// object's file without looking at what is there, so that a record can be
// replayed any number of times.
//
// Redo trusts the record only as far as its own header: every write must
// lie inside the record and end below the object's largest file size, or
// the record is reported, nothing of it is written and the object counts
// as damaged (a redo write past the record would put other bytes of the
// log into the file; one past the file's size would grow it without end).
#include <cstring>

#include "aql.h"

namespace {

// Where a record type's writes begin in its body and how many there are;
// Count 0 with CountAt set: the count is the body word at CountAt.
struct Layout {
  bool Known;
  u32 First;
  u32 Count;
  u32 CountAt;
};

Layout layoutOf(u32 type, const u8* body, u32 bodyLength) {
  switch (type) {
    case aqlt::Put: return {true, 8, 2, 0};
    case aqlt::Data: case aqlt::Depth: case aqlt::Purge: case aqlt::Attributes:
    case aqlt::Create:
      return {true, 4, 1, 0};
    case aqlt::Get:
      // The older form carries no space index word.
      return {true, bodyLength >= 4 && aqWord(body, 0) == 1 ? 8u : 12u, 1, 0};
    case aqlt::Compensation: return {true, 16, 0, 12};
    case aqlt::Deferred: return {true, 8, 0, 4};
    case aqlt::SoftLogImage: return {true, 0, 0, 0};
    case aqlt::Migration: return {true, 8, 1, 0};
    case aqlt::ScratchPad: return {true, 12, 2, 0};
    default: return {false, 0, 0, 0};
  }
}

// The most bytes the object's file may hold.  A scratchpad's shape is in
// its definition, which the restart's redo pass meets unread (it is read
// at the pad's first access): until then the bound is the largest file.
u64 fileLimit(aqipThread* ctx, LQH* entry) {
  if (aqEntryIsScratchPad(entry)) {
    if ((entry->Detail.Flags & aocFLAG_DEF_STATE) == aocFLAG_DEF_TO_READ) return aqqHWM_UNKNOWN;
    return aqqScratchPadSize(aqEntrySlotCount(entry));
  }
  if ((ctx->Block->Flags & aqf::Accessed) && ctx->Ctl != nullptr &&
      ctx->Ctl->Control.MaxFileSize != 0) {
    return ctx->Ctl->Control.MaxFileSize;
  }
  return aqqHWM_UNKNOWN;
}

}  // namespace

XCS_API xcsRC aqlDoReplayLog(aqipThread* ctx, LQH* entry, const ALRH* record) {
  XTR_FUNCTION(fn04::aqlDoReplayLog);
  const u8* bytes = reinterpret_cast<const u8*>(record);
  const u32 length = record->Length & 0xFFFF;
  const u32 dumpLength = length >= sizeof(ALRH) && length <= almMAX_RECORD ? length
                                                                           : sizeof(ALRH);
  auto refuse = [&](u32 probe, xcsRC code) {
    aqRecord(ctx, fn04::aqlDoReplayLog, probe, code, xcsMakeInserts(record->Type, length),
             "LogRcd", record, dumpLength);
  };
  const Layout l = layoutOf(record->Type, bytes + sizeof(ALRH),
                            length > sizeof(ALRH) ? length - sizeof(ALRH) : 0);
  if (!l.Known) {
    refuse(0, xecF_E_UNEXPECTED_RC);
    XTR_RETURN(0);
  }
  if (l.First == 0) XTR_RETURN(0);  // nothing to redo
  if (dumpLength != length) {
    refuse(1, lrcE_OBJECT_DAMAGED);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  const u8* body = bytes + sizeof(ALRH);
  const u32 bodyLength = length - sizeof(ALRH);
  u32 count = l.Count;
  if (l.CountAt != 0) {
    if (l.CountAt + 4 > bodyLength) {
      refuse(1, lrcE_OBJECT_DAMAGED);
      XTR_RETURN(lrcE_OBJECT_DAMAGED);
    }
    count = aqWord(body, l.CountAt);
  }
  if (l.First > bodyLength ||
      aqlRedoListLength(body + l.First, count, bodyLength - l.First) == 0xFFFFFFFF) {
    refuse(1, lrcE_OBJECT_DAMAGED);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  // Every write is checked before the first is made.
  const u64 limit = fileLimit(ctx, entry);
  for (u32 i = 0, at = l.First; i < count; ++i) {
    aqlREDO w;
    memcpy(&w, body + at, sizeof w);
    if (u64{w.Position} + w.Length > limit) {
      refuse(2, lrcE_OBJECT_DAMAGED);
      XTR_RETURN(lrcE_OBJECT_DAMAGED);
    }
    at += sizeof w + w.Length;
  }
  xcsRC rc = 0;
  for (u32 i = 0, at = l.First; i < count && rc == 0; ++i) {
    aqlREDO w;
    memcpy(&w, body + at, sizeof w);
    rc = aqpWriteData(ctx, entry, aqpFILE, body + at + sizeof w, w.Position, w.Length);
    at += sizeof w + w.Length;
  }
  XTR_RETURN(rc);
}
