// The queue log records' writers: one record of owner 256 for every change
// of a logged queue or scratchpad file, written through the log manager
// before the link that makes the change visible, and the log space a
// persistent put reserves for all of its records.
//
// Every record's header carries the unit of work's identity (for the
// changes a unit of work can own: put, data, get, scratchpad,
// compensation, soft-log image) or the session's, the object's QID and the
// connection area's last LSN, which the new record's LSN then replaces.
// Inside a unit of work a put, get or scratchpad record is not forced: the
// queue then defers its links (the deferred-records mark, and the control
// block's deferred-write flags that the link writers test).
#include <algorithm>
#include <cstring>

#include "aql.h"

namespace {

// Which header a record takes and what it marks.
struct Kind {
  bool UnitOfWork;  // the transaction's identity when the connection has one
  bool Marks;       // sets the dirty mark and the connection's log-record flag
  bool NoObject;    // the session's no-object QID instead of the entry's
  bool NoPrevious;  // the session's no-transaction LSN instead of the last LSN
};
constexpr Kind kUow{true, true, false, false};
constexpr Kind kPlain{false, true, false, false};
constexpr Kind kDeferred{false, false, false, true};
constexpr Kind kImage{true, false, true, false};

// The ThreadData flag that makes every record of the thread count as
// written outside a unit of work.
constexpr u32 kOutsideUow = 0x10;

ATXN* transaction(const aqipThread* ctx) { return zslBlock<ATXN>(ctx->Conn->Transaction); }

bool insideUow(const aqipThread* ctx) {
  return ctx->Conn->UowState != 0 && (ctx->Caller->ContextFlags & kOutsideUow) == 0;
}

void buildHeader(aqipThread* ctx, LQH* entry, u32 type, const Kind& kind, ALRH* h) {
  almSessionHeader(h, almOWNER_QUEUE, type);
  const ATXN* t = kind.UnitOfWork ? transaction(ctx) : nullptr;
  if (t != nullptr) h->Tranid = t->Tranid;
  if (!kind.NoObject && entry != nullptr) {
    h->Object = aqEntryQid(entry);
  }
  if (!kind.NoPrevious) memcpy(&h->PreviousLsn, ctx->Conn->LastLSN, sizeof h->PreviousLsn);
}

// Writes one record of the given parts; the connection's last LSN becomes
// its LSN.
xcsRC logRecord(aqipThread* ctx, LQH* entry, u32 type, const Kind& kind, u32 flags, u32 count,
                const void* const* parts, const u32* lengths, HQC space) {
  ALRH h;
  buildHeader(ctx, entry, type, kind, &h);
  AQLayerBlock* b = entry != nullptr ? aqEntryBlock(entry) : nullptr;
  if (kind.Marks && b != nullptr) {
    b->Flags |= aqf::Dirty;
    ctx->Conn->LogRecordFlag = 1;
  }
  // A forced record hardens every record before it, so links deferred
  // behind unforced ones may now be written.
  if ((flags & almLOG_FORCE) && b != nullptr && (b->Flags & aqf::DeferredRecords)) {
    b->RecoveryFlags |= aqr::FlushDeferred;
  }
  LSN lsn{};
  const xcsRC rc = almLogIt(ctx->Caller, &h, flags, count, parts, lengths, 0, space, &lsn);
  if (rc == 0) memcpy(ctx->Conn->LastLSN, &lsn, sizeof ctx->Conn->LastLSN);
  return rc;
}

// The file position of a run of the file or buffer range.
u32 runPosition(aqipThread* ctx, const AQHSPC* run) {
  const aqhRANGE* r = (run->Flags & aqs::FileRange) ? aqhFileRange(ctx->Ctl)
                                                    : aqhBufferRange(ctx->Ctl);
  return r->Base + (run->Index - r->First) * ctx->Ctl->Control.Granularity;
}

void advance(aqqPARTCURSOR* c, const aqqPUTDESC* put, u32 n) {
  while (n > 0 && c->Left > 0) {
    const u32 k = std::min(n, c->Left);
    c->Address += k;
    c->Left -= k;
    n -= k;
    while (c->Left == 0 && c->Part + 1 < put->Count) {
      ++c->Part;
      c->Address = put->Address[c->Part];
      c->Left = put->Length[c->Part];
    }
  }
}

// Takes n bytes from the cursor as pieces appended to the part list.
void take(aqqPARTCURSOR* c, const aqqPUTDESC* put, u32 n, const void** parts, u32* lengths,
          u32* count) {
  while (n > 0 && c->Left > 0 && *count < almMAX_PARTS) {
    const u32 k = std::min(n, c->Left);
    parts[*count] = c->Address;
    lengths[*count] = k;
    ++*count;
    advance(c, put, k);
    n -= k;
  }
}

// Reserve bytes for the data records that log x bytes.
u32 dataRecordsSpace(u32 x) {
  const u32 full = aqlDATA_MAX + sizeof(ALRH) + aqlDATA_BODY + almLOGGER_OVERHEAD;  // 16020
  const u32 partial = x % aqlDATA_MAX;
  return x / aqlDATA_MAX * full +
         (partial != 0 ? partial + sizeof(ALRH) + aqlDATA_BODY + almLOGGER_OVERHEAD : 0);
}

// Space for a compensation record that may follow, in the transaction's
// handle, inside a unit of work.
xcsRC reserveCompensation(aqipThread* ctx, u32 bytes) {
  if (ctx->Conn->UowState == 0) return 0;
  const ATXN* t = transaction(ctx);
  if (t == nullptr) return 0;
  return almReserveSpace(ctx->Caller, t->LogSpace, bytes, 0);
}

// The one-write records: 1, then (position, length, bytes).
xcsRC logOneWrite(aqipThread* ctx, LQH* entry, u32 type, const Kind& kind, u32 flags,
                  u32 position, const void* data, u32 length) {
  const u32 body[3] = {1, position, length};
  const void* parts[] = {body, data};
  const u32 lengths[] = {sizeof body, length};
  return logRecord(ctx, entry, type, kind, flags, 2, parts, lengths, NULL_HQC);
}

}  // namespace

XCS_API aqqPARTCURSOR aqlDataStart(const aqqPUTDESC* put) {
  aqqPARTCURSOR c{0, nullptr, 0};
  if (put->Count == 0) return c;
  c.Address = put->Address[0];
  c.Left = put->Length[0];
  while (c.Left == 0 && c.Part + 1 < put->Count) {
    ++c.Part;
    c.Address = put->Address[c.Part];
    c.Left = put->Length[c.Part];
  }
  return c;
}

XCS_API u32 aqlRedoListLength(const void* writes, u32 count, u32 limit) {
  const u8* p = static_cast<const u8*>(writes);
  u64 at = 0;
  for (u32 i = 0; i < count; ++i) {
    if (at + sizeof(aqlREDO) > limit) return 0xFFFFFFFF;
    aqlREDO w;
    memcpy(&w, p + at, sizeof w);
    at += sizeof w + u64{w.Length};
    if (at > limit) return 0xFFFFFFFF;
  }
  return static_cast<u32>(at);
}

XCS_API xcsRC aqlLogPutData(aqipThread* ctx, LQH* entry, u32 position, const aqqPUTDESC* put, u32 wanted,
                    aqqPARTCURSOR* cursor, u32* logged) {
  XTR_FUNCTION(fn04::aqlLogPutData);
  *logged = 0;
  while (wanted > 0 && cursor->Left > 0) {
    const u32 k = std::min(wanted, aqlDATA_MAX);
    u32 body[3] = {1, position, k};
    const void* parts[almMAX_PARTS] = {body};
    u32 lengths[almMAX_PARTS] = {sizeof body};
    u32 count = 1;
    aqqPARTCURSOR before = *cursor;
    take(cursor, put, k, parts, lengths, &count);
    u32 got = 0;
    for (u32 i = 1; i < count; ++i) got += lengths[i];
    body[2] = got;
    const xcsRC rc = logRecord(ctx, entry, aqlt::Data, kUow, almLOG_CHARGE, count, parts,
                               lengths, ctx->Conn->LogSpace);
    if (rc != 0) {
      *cursor = before;
      XTR_RETURN(rc);
    }
    *logged += got;
    position += got;
    wanted -= got;
    if (got == 0) break;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqlLogPut(aqipThread* ctx, LQH* entry, AQHMTE* msg, u32 previousLink,
                        aqqPUTDESC* put) {
  XTR_FUNCTION(fn04::aqlLogPut);
  const AQHSPC* head = aqhSpace(ctx, msg->Owner);
  if (head == nullptr) {
    aqRecord(ctx, fn04::aqlLogPut, 0, xecSTOP_ALL, xcsMakeInserts(msg->Owner), "Msg", msg,
             sizeof *msg, nullptr, nullptr, 0, 0x2000);
    XTR_RETURN(xecSTOP_ALL);
  }
  const u32 p = runPosition(ctx, head);
  const u32 capacity = head->RunLength * ctx->Ctl->Control.Granularity - aqhRECORD_HEADER;
  const u32 inRun = std::min(msg->Details.DataLength, capacity);
  const u32 n = std::min(inRun, aqlPUT_DATA_MAX);
  aqqPARTCURSOR cursor = aqlDataStart(put);
  if (inRun > n) {
    // The first run's bytes past what the put record holds go first.
    aqqPARTCURSOR rest = cursor;
    advance(&rest, put, n);
    u32 logged = 0;
    const xcsRC rc = aqlLogPutData(ctx, entry, p + aqhRECORD_HEADER + n, put, inRun - n, &rest,
                                   &logged);
    if (rc != 0) XTR_RETURN(rc);
  }
  aqlPUTBODY body{3, msg->Owner, {previousLink, sizeof(AQQLINK), {p, 0}},
                  {p, aqhRECORD_HEADER + n}};
  const void* parts[almMAX_PARTS] = {&body, put->Record};
  u32 lengths[almMAX_PARTS] = {sizeof body, aqhRECORD_HEADER};
  u32 count = 2;
  take(&cursor, put, n, parts, lengths, &count);
  const bool inside = insideUow(ctx);
  if (inside) ctx->Block->Flags |= aqf::DeferredRecords;
  const u32 flags = inside ? almLOG_COUNT | almLOG_CHARGE | almLOG_RELEASE
                           : almLOG_FORCE | almLOG_COUNT | almLOG_CHARGE | almLOG_RELEASE |
                                 almLOG_COMMIT;
  const xcsRC rc = logRecord(ctx, entry, aqlt::Put, kUow, flags, count, parts, lengths,
                             ctx->Conn->LogSpace);
  if (rc == 0 && inside) ctx->Ctl->DeferredFlags |= aqd::Put;
  XTR_RETURN(rc);
}

XCS_API xcsRC aqlLogPutPart(aqipThread* ctx, LQH* entry, AQHSPC* run, const u8* partHeader,
                            aqqPUTDESC* put, u32 runBytes, aqqPARTCURSOR* cursor) {
  XTR_FUNCTION(fn04::aqlLogPutPart);
  const u32 p = runPosition(ctx, run);
  const u32 m = std::min(runBytes, aqlPART_DATA_MAX);
  aqqPARTCURSOR rest = *cursor;
  advance(&rest, put, m);
  if (runBytes > m) {
    u32 logged = 0;
    const xcsRC rc = aqlLogPutData(ctx, entry, p + aqhPART_HEADER + m, put, runBytes - m, &rest,
                                   &logged);
    if (rc != 0) XTR_RETURN(rc);
  }
  u32 body[3] = {1, p, aqhPART_HEADER + m};
  const void* parts[almMAX_PARTS] = {body, partHeader};
  u32 lengths[almMAX_PARTS] = {sizeof body, aqhPART_HEADER};
  u32 count = 2;
  aqqPARTCURSOR first = *cursor;
  take(&first, put, m, parts, lengths, &count);
  const xcsRC rc = logRecord(ctx, entry, aqlt::Data, kUow, almLOG_CHARGE, count, parts, lengths,
                             ctx->Conn->LogSpace);
  if (rc == 0) *cursor = rest;
  XTR_RETURN(rc);
}

XCS_API xcsRC aqlReservePutSpace(aqipThread* ctx, LQH*, AQHMTE* msg, u32 bytes) {
  XTR_FUNCTION(fn04::aqlReservePutSpace);
  xcsRC rc = reserveCompensation(ctx, aqlCLR_PUT);
  if (rc != 0) XTR_RETURN(rc);
  const u32 g = ctx->Ctl->Control.Granularity;
  const AQHSPC* s = aqhSpace(ctx, msg->Owner);
  if (s == nullptr) XTR_RETURN(aqUnexpected(fn04::aqlReservePutSpace, ctx));
  const u32 putMax = aqhRECORD_HEADER + aqlPUT_DATA_MAX;  // 15776
  const u32 f = std::min(s->RunLength * g, bytes);
  u64 sum = sizeof(ALRH) + aqlPUT_BODY + almLOGGER_OVERHEAD + std::min(f, putMax) +
            dataRecordsSpace(f - std::min(f, putMax));
  u32 left = bytes - f;
  for (u32 next = s->NextRun; left > 0 && next != 0; next = s->NextRun) {
    s = aqhSpace(ctx, next);
    if (s == nullptr) break;
    const u32 r = std::min(s->RunLength * g - aqhPART_HEADER, left);
    const u32 m = std::min(r, aqlPART_DATA_MAX);
    sum += sizeof(ALRH) + aqlDATA_BODY + aqhPART_HEADER + almLOGGER_OVERHEAD + m +
           dataRecordsSpace(r - m);
    left -= r;
  }
  if (sum > 0xFFFFFFFFull) sum = 0xFFFFFFFFull;
  rc = almReserveSpace(ctx->Caller, ctx->Conn->LogSpace, static_cast<u32>(sum), 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqlLogGet(aqipThread* ctx, LQH* entry, AQHSPC* head, const aqlLINKREDO* redo) {
  XTR_FUNCTION(fn04::aqlLogGet);
  xcsRC rc = reserveCompensation(ctx, aqlCLR_GET);
  if (rc != 0) XTR_RETURN(rc);
  AQHMTE* msg = nullptr;
  rc = aqhDetails(ctx, head, &msg);
  if (rc != 0) XTR_RETURN(rc);
  aqlGETBODY body{2, head->Index, msg->Details.Priority, 0, *redo};
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  const bool inside = insideUow(ctx);
  if (inside) ctx->Block->Flags |= aqf::DeferredRecords;
  const u32 flags = inside ? almLOG_COUNT : almLOG_FORCE | almLOG_COUNT | almLOG_COMMIT;
  rc = logRecord(ctx, entry, aqlt::Get, kUow, flags, 1, parts, lengths, NULL_HQC);
  if (rc == 0 && inside) ctx->Ctl->DeferredFlags |= aqd::Get;
  XTR_RETURN(rc);
}

XCS_API xcsRC aqlLogCLR(aqipThread* ctx, LQH* entry, const u32 compensated[2], u32 count,
                const void* writes) {
  XTR_FUNCTION(fn04::aqlLogCLR);
  const u32 length = aqlRedoListLength(writes, count, almMAX_RECORD);
  if (length == 0xFFFFFFFF) XTR_RETURN(aqUnexpected(fn04::aqlLogCLR, ctx));
  const u32 head[4] = {1, compensated[0], compensated[1], count};
  const void* parts[] = {head, writes};
  const u32 lengths[] = {sizeof head, length};
  const bool uow = ctx->Conn->UowState != 0;
  const ATXN* t = uow ? transaction(ctx) : nullptr;
  const u32 flags = almLOG_FORCE | almLOG_COUNT | almLOG_PRIVILEGED | (uow ? almLOG_CHARGE : 0);
  XTR_RETURN(logRecord(ctx, entry, aqlt::Compensation, kUow, flags, 2, parts, lengths,
                       t != nullptr ? t->LogSpace : NULL_HQC));
}

XCS_API xcsRC aqlLogQDepth(aqipThread* ctx, LQH* entry, u32 offset, i32 depth) {
  XTR_FUNCTION(fn04::aqlLogQDepth);
  XTR_RETURN(logOneWrite(ctx, entry, aqlt::Depth, kPlain, depth == -1 ? 0 : almLOG_FORCE, offset,
                         &depth, sizeof depth));
}

XCS_API xcsRC aqlLogPurge(aqipThread* ctx, LQH* entry, u32 offset, const void* data, u32 length) {
  XTR_FUNCTION(fn04::aqlLogPurge);
  XTR_RETURN(logOneWrite(ctx, entry, aqlt::Purge, kPlain, almLOG_FORCE | almLOG_COUNT, offset,
                         data, length));
}

XCS_API xcsRC aqlLogQAttrs(aqipThread* ctx, LQH* entry, u32 offset, const void* data, u32 length) {
  XTR_FUNCTION(fn04::aqlLogQAttrs);
  // While the object's creation is not complete the record need not be
  // forced: the creation's own records decide whether it exists.
  const bool creating = (entry->Detail.Flags & aocFLAG_CREATING) != 0;
  XTR_RETURN(logOneWrite(ctx, entry, aqlt::Attributes, kPlain,
                         creating ? almLOG_COUNT : almLOG_FORCE | almLOG_COUNT, offset, data,
                         length));
}

XCS_API xcsRC aqlLogQCreate(aqipThread* ctx, LQH* entry, const AQQF* header) {
  XTR_FUNCTION(fn04::aqlLogQCreate);
  // A scratchpad's creation logs its whole initial image.
  const u32 length = aqEntryIsScratchPad(entry) ? aqqScratchPadSize(aqEntrySlotCount(entry))
                                                : aqqHEADER_LEN;
  XTR_RETURN(logOneWrite(ctx, entry, aqlt::Create, kPlain, 0, 0, header, length));
}

XCS_API xcsRC aqlLogMigration(aqipThread* ctx, LQH* entry, u32 position, u32 newLength,
                      const void* newBytes, u32 oldLength, const void* oldBytes) {
  XTR_FUNCTION(fn04::aqlLogMigration);
  const u32 body[4] = {2, oldLength, position, newLength};
  const void* parts[] = {body, newBytes, oldBytes};
  const u32 lengths[] = {sizeof body, newLength, oldLength};
  XTR_RETURN(logRecord(ctx, entry, aqlt::Migration, kPlain, almLOG_FORCE, 3, parts, lengths,
                       NULL_HQC));
}

XCS_API xcsRC aqlLogQDeferred(aqipThread* ctx, LQH* entry, u32 count, const void* writes) {
  XTR_FUNCTION(fn04::aqlLogQDeferred);
  const u32 length = aqlRedoListLength(writes, count, almMAX_RECORD);
  if (length == 0xFFFFFFFF || count > aqlLIST_MAX) {
    XTR_RETURN(aqUnexpected(fn04::aqlLogQDeferred, ctx));
  }
  const u32 head[2] = {1, count};
  const void* parts[] = {head, writes};
  const u32 lengths[] = {sizeof head, length};
  XTR_RETURN(logRecord(ctx, entry, aqlt::Deferred, kDeferred, 0, 2, parts, lengths, NULL_HQC));
}

XCS_API xcsRC aqlLogSLImage(aqipThread* ctx, HSHMEMB transaction, const void* entries,
                            u32 count) {
  XTR_FUNCTION(fn04::aqlLogSLImage);
  if (count > aqlLIST_MAX) XTR_RETURN(aqUnexpected(fn04::aqlLogSLImage, ctx));
  const u32 head[2] = {1, count};
  const void* parts[] = {head, entries};
  const u32 lengths[] = {sizeof head, count * static_cast<u32>(sizeof(aqlSLIMAGE))};
  // The header carries the identity of the unit of work the image stands
  // for.
  const HSHMEMB connected = ctx->Conn->Transaction;
  ctx->Conn->Transaction = transaction;
  const xcsRC rc = logRecord(ctx, nullptr, aqlt::SoftLogImage, kImage, 0, 2, parts, lengths,
                             NULL_HQC);
  ctx->Conn->Transaction = connected;
  XTR_RETURN(rc);
}

XCS_API xcsRC aqlLogScratchPad(aqipThread* ctx, LQH* entry, u32 setOptions, u32 slot, u32 selector) {
  XTR_FUNCTION(fn04::aqlLogScratchPad);
  xcsRC rc = reserveCompensation(ctx, aqlCLR_SCRATCHPAD);
  if (rc != 0) XTR_RETURN(rc);
  const u32 half = selector != 0 ? 1 : 0;
  const u32 length = std::min(aqEntrySlotLength(entry), aqqPAD_HALF);
  const u32 at = aqqPadSelectorAt(slot);
  aqlSPBODY body{1, (setOptions & aqhSP_STAY) ? aqhsl::ScratchPad | aqhsl::StayingScratchPad
                                              : aqhsl::ScratchPad,
                 slot, {at, 4, selector}, {at + 4 + aqqPAD_HALF * half, length}};
  const void* parts[] = {&body, aqqPadSlot(ctx, slot)->Half[half]};
  const u32 lengths[] = {sizeof body, length};
  const bool inside = insideUow(ctx);
  if (inside) ctx->Block->Flags |= aqf::DeferredRecords;
  const u32 flags = inside ? almLOG_COUNT : almLOG_FORCE | almLOG_COUNT | almLOG_COMMIT;
  rc = logRecord(ctx, entry, aqlt::ScratchPad, kUow, flags, 2, parts, lengths, NULL_HQC);
  if (rc == 0 && inside && ctx->Ctl != nullptr) ctx->Ctl->DeferredFlags |= aqd::Selector;
  XTR_RETURN(rc);
}
