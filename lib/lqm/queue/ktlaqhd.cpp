// Scratchpad data: part of a loaded scratchpad's slot read, or written
// inside or outside the caller's unit of work.  Both run inside the
// queue-operation bracket with the scratchpad's entry held by the caller.
//
// A write is shadow-paged by the file layer (the new contents go to the
// slot's other half before the selector moves).  Inside a unit of work it
// holds the slot until the outcome, with a soft-log entry that the outcome
// commits or backs out; nobody else writes the slot meanwhile (another
// unit of work, or a write outside any, which would release the slot under
// its holder), and a query shows the holder.
//
// A request names a slot, an offset and a length.  A write that names a
// slot that does not exist or a piece that does not lie inside the slot is
// refused, nothing written: writing somewhere else than asked would lose
// data and report success.  A query keeps its forgiving form: a slot out of
// range is refused, but an offset or a length out of range is cut to the
// slot, since a read loses nothing.
#include <cstring>

#include "aql.h"
#include "atm.h"

namespace {

constexpr u32 kRequest = 32;  // the request's fixed part, then the data
constexpr u32 kHolderVersion = 38;

// The caller's request.
//    0 Slot  4 Offset  8 Length  12 "LIBR"  16 Version  20 TranNum[2]
//   28 HolderState  32 data
struct Request {
  i32 Slot;
  i32 Offset;
  i32 Length;
  char EyeCatcher[4];
  u32 Version;
  u32 TranNum[2];
  u32 HolderState;
};
static_assert(sizeof(Request) == kRequest && offsetof(Request, TranNum) == 20);

u32 slotSize(LQH* entry) { return aqWord(aqEntryAttrs(entry), aqqPAD_SLOT_SIZE); }

// The query's correction of a piece: offset and length cut to the slot.
void clip(LQH* entry, const Request& r, u32* offset, u32* length) {
  const u32 size = slotSize(entry);
  *offset = r.Offset < 0 || static_cast<u32>(r.Offset) > size ? 0 : static_cast<u32>(r.Offset);
  *length = r.Length < 0 || static_cast<u32>(r.Length) > size ? size : static_cast<u32>(r.Length);
  if (*length > size - *offset) *length = size - *offset;
}

bool slotExists(LQH* entry, const Request& r) {
  return r.Slot >= 0 && static_cast<u32>(r.Slot) < aqEntrySlotCount(entry);
}

// A scratchpad without its image cannot be read or written here.
xcsRC noImage(aqipThread* ctx, fn04::Row fn) {
  aqRecord(ctx, fn, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32* length,
                                 void* buffer) {
  XTR_FUNCTION(fn04::aqhQueryScratchPad);
  if (ctx->MsgBuffer == nullptr) XTR_RETURN(noImage(ctx, fn04::aqhQueryScratchPad));
  if (*length < kRequest) {
    *length = kRequest;
    XTR_RETURN(lrcE_BUFFER_LENGTH_ERROR);
  }
  Request* r = static_cast<Request*>(buffer);
  if (!slotExists(entry, *r)) XTR_RETURN(arcE_BAD_PARAMETER);
  const u32 slot = static_cast<u32>(r->Slot);
  u32 offset = 0, bytes = 0;
  clip(entry, *r, &offset, &bytes);
  const AQPADSLOT* p = aqqPadSlot(ctx, slot);
  const bool held = (p->State & aqpad::Held) != 0;
  const u32 needed = kRequest + ((options & aqhSP_READ) ? bytes : 0) +
                     ((options & aqhSP_READ_OTHER) && held ? bytes : 0);
  if (needed > *length) {
    *length = needed;
    XTR_RETURN(lrcE_BUFFER_LENGTH_ERROR);
  }
  r->HolderState = 0;
  if (held) {
    const ATXN* t = zslBlock<ATXN>(p->Holder);
    memcpy(r->EyeCatcher, "LIBR", 4);
    r->Version = kHolderVersion;
    r->TranNum[0] = t != nullptr ? t->Number.High : 0;
    r->TranNum[1] = t != nullptr ? t->Number.Low : 0;
    r->HolderState = t != nullptr ? t->State & 0xFFFF : 0;
  }
  XTR_RETURN(aqqReadScratchPad(ctx, entry, options & (aqhSP_READ | aqhSP_READ_OTHER), slot,
                               offset, bytes, static_cast<u8*>(buffer) + kRequest));
}

XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32 length,
                               const void* data) {
  XTR_FUNCTION(fn04::aqhSetScratchPad);
  constexpr fn04::Row fn = fn04::aqhSetScratchPad;
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  aqmConnArea* conn = ctx->Conn;
  const LSAB* sa = aqAnchor();
  aqhBeginChange(ctx, 1);  // a scratchpad write is always logged

  if (ctx->MsgBuffer == nullptr) XTR_RETURN(noImage(ctx, fn));
  if (length < kRequest) XTR_RETURN(lrcE_BUFFER_LENGTH_ERROR);
  const Request* r = static_cast<const Request*>(data);
  const u32 size = slotSize(entry);
  if (!slotExists(entry, *r) || r->Offset < 0 || r->Length < 0 ||
      static_cast<u32>(r->Offset) > size || static_cast<u32>(r->Length) > size - static_cast<u32>(r->Offset))
    XTR_RETURN(arcE_BAD_PARAMETER);
  const u32 slot = static_cast<u32>(r->Slot);
  const u32 offset = static_cast<u32>(r->Offset), bytes = static_cast<u32>(r->Length);
  if (bytes > length - kRequest) XTR_RETURN(lrcE_BUFFER_LENGTH_ERROR);
  AQPADSLOT* p = aqqPadSlot(ctx, slot);

  const bool inUow = (options & aqhSP_IN_UOW) != 0;
  HSHMEMB tran = NULL_HSHMEMB;
  if (inUow && (sa == nullptr || (sa->DataLayerArea.StateFlags & asabSTATE_TRAN_STARTED) == 0))
    XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  // A held slot takes no write from anyone but its outcome: a write outside
  // any unit of work would release the slot under its holder and land in
  // the half the holder's backout returns to.
  if (p->State & aqpad::Held) XTR_RETURN(lrcE_OBJECT_IN_USE);
  if (inUow) {
    xcsRC rc = atmGetTranDetails(ctx->Caller, &tran);
    bool soft = rc == arcW_SOFT_TRANSACTION;
    if (soft) rc = 0;
    if (rc != 0) XTR_RETURN(rc);
    c->UnitOfWork = tran;
    conn->Transaction = tran;
    conn->UowState = 1;
    rc = aqhRegisterUow(ctx, entry, tran, &soft, true);
    if (rc != 0) XTR_RETURN(rc);
  }
  c->OpFlags = static_cast<u16>(inUow ? aqpad::Held : 0);
  b->RecoveryFlags |= aqr::PadSwitch;
  u32 selector = 0;
  xcsRC rc = aqqUpdateScratchPad(ctx, entry, options, slot, offset, bytes,
                                 static_cast<const u8*>(data) + kRequest, &selector);
  if (rc != 0) XTR_RETURN(rc);
  c->OpIndex = slot * 16 + (selector & 15);
  if (inUow) {
    const u32 kind = aqhsl::ScratchPad | ((options & aqhSP_STAY) ? aqhsl::StayingScratchPad : 0);
    rc = aqhAddSoftLogEntry(ctx, entry, tran, 0, c->OpIndex, kind,
                            aqhsl::InUse | aqhsl::Queue | aqhsl::Logged);
    if (rc != 0) XTR_RETURN(rc);
    aqhNoteUowRecord(ctx);
    p->Holder = tran;
  }
  b->OperationState = aqsSTATE_COMMITTED;
  XTR_RETURN(aqhRecoverQueue(ctx, entry));
}
