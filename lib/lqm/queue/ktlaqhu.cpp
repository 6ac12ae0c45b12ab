// The unit-of-work actions of the image: what one soft-log entry (a put, a
// get or a scratchpad write made inside a unit of work) means for the
// queue's image and file at prepare, commit and backout, and the rebuild of
// an in-doubt unit of work's entries at restart from its queue log records
// or from a soft-log image.
//
// Every action runs inside the queue-operation bracket with the object
// held: it records in the control block's operation record what the change
// is to leave (the message's new flags, the slot's new selector), sets the
// recovery flags that let the next owner finish or undo it, makes the
// change, and completes it through the image's repair, the same path a
// dead process's successor takes.
//
// A commit whose deferred link or selector cannot be written still
// completes the image part, but ends with a record and lrcE_OBJECT_DAMAGED:
// the message no longer counts as deferred, so no checkpoint would log that
// link again, and the queue must be marked damaged rather than lose the
// message silently.
#include <cstring>

#include "aql.h"
#include "aqmint.h"

namespace {

// The space-entry flags the operation record replaces.
constexpr u32 kGroupBits = aqs::Segment | aqs::LastSegment | aqs::InGroup | aqs::LastInGroup |
                           aqs::SegmentationAllowed;
constexpr u32 kPrepare = 3, kCommit = 4, kBackout = 5;

aqhSLE* asSle(SoftLogEntry* e) { return reinterpret_cast<aqhSLE*>(e); }

u32 kindOf(const aqhSLE* e) { return e->Kind & 0xFF; }
bool isPut(const aqhSLE* e) { return (kindOf(e) & aqhsl::Put) != 0; }
bool isGet(const aqhSLE* e) { return !isPut(e) && (kindOf(e) & aqhsl::Get) != 0; }
bool isPadWrite(const aqhSLE* e) { return (kindOf(e) & aqhsl::ScratchPad) != 0; }

xcsRC damage(aqipThread* ctx, fn04::Row fn, u32 probe, const aqhSLE* e, const char* name = nullptr,
             const void* area = nullptr, u32 length = 0) {
  aqRecord(ctx, fn, probe, xecSTOP_ALL, xcsMakeInserts(e->Index, e->Kind), "SLE", e,
           sizeof *e, name, area, length, 0x2000);
  return xecSTOP_ALL;
}

void saveDepth(aqipThread* ctx, LQH* entry) {
  constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                                aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};
  for (u32 i = 0; i < 6; ++i) {
    ctx->Ctl->DepthCopy[i] = static_cast<i32>(aqWord(aqEntryAttrs(entry), kCounters[i]));
  }
  ctx->Block->RecoveryFlags |= aqr::RestoreDepth;
}

void addUncommitted(LQH* entry, i32 n) {
  u8* a = aqEntryAttrs(entry);
  aqSetWord(a, aqa::Uncommitted, static_cast<u32>(static_cast<i32>(aqWord(a, aqa::Uncommitted)) + n));
}

// The deferred link or selector write that a commit must make.
xcsRC ensure(aqipThread* ctx, LQH* entry, AQHSPC* s, u32 mode, u32 slot) {
  return aqqEnsureDeferred(ctx, entry, s, mode, slot);
}

}  // namespace

XCS_API xcsRC aqhSyncPointAction(aqipThread* ctx, LQH* entry, SoftLogEntry* sle, u32 phase) {
  XTR_FUNCTION(fn04::aqhSyncPointAction);
  constexpr fn04::Row fn = fn04::aqhSyncPointAction;
  aqhSLE* e = asSle(sle);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  const bool pad = (b->Flags & aqf::ScratchPad) != 0;
  const bool destroyed = (b->Flags & aqf::Destroyed) != 0;
  AQHSPC* s = !pad && !destroyed ? aqhSpace(ctx, e->Index) : nullptr;
  c->OpIndex = c->OpMsgIndex = e->Index;
  if (!aqhSameHandle(e->Queue, aqEntryHandle(entry))) XTR_RETURN(damage(ctx, fn, 0, e));
  b->OperationState = aqsSTATE_CHANGING;
  if (!pad) saveDepth(ctx, entry);
  c->UnitOfWork = ctx->Conn->Transaction;
  c->UowSLE = e->Number;
  if (phase != kPrepare) b->RecoveryFlags |= aqr::SleOpen;
  XCS_FAULT("aqhSyncPointAction.started");

  xcsRC rc = 0;
  xcsRC deferred = 0;  // a commit's failed deferred write
  // The outcome's change of the chains, marked in the recovery flags first
  // so that a bracket cut short completes it: the message taken off, or
  // put back with the space flags it keeps.
  const auto removeMessage = [&](u32 action) {
    c->OpCode = 0;
    b->RecoveryFlags |= aqr::Message;
    return aqhRemoveMsg(ctx, entry, s, action);
  };
  const auto addMessage = [&](u32 flags, u32 action) {
    c->OpFlags = static_cast<u16>(flags);
    b->RecoveryFlags |= aqr::SpaceOrAdd;
    return aqhAddMsg(ctx, entry, s, action);
  };
  if (destroyed) {
    if (phase != kPrepare) addUncommitted(entry, -1);
  } else if (!pad && isPut(e)) {
    if (s == nullptr || (s->Flags & aqs::PutUncommitted) == 0) {
      XTR_RETURN(damage(ctx, fn, 1, e, "Spc", s, s != nullptr ? sizeof *s : 0));
    }
    const bool got = (s->Flags & aqs::GotUncommitted) != 0;
    const bool late = (s->Flags & aqs::Deferred) != 0 && !got;
    if (phase == kPrepare) {
      if (late) rc = ensure(ctx, entry, s, aqqDEFER_PUT, 0);
    } else if (phase == kBackout && (e->Kind & aqhsl::StayingPut) == 0) {
      rc = removeMessage(aqhact::BackoutPut);
    } else {
      const u32 flags = got ? aqs::GotUncommitted | (s->Flags & aqs::Deferred)
                            : (s->Flags & aqs::Persistent) ? aqs::Linked : 0;
      if (late) deferred = ensure(ctx, entry, s, aqqDEFER_PUT, 0);
      if (deferred == 0 && (s->Flags & kGroupBits) != 0) rc = aqhCommitGroupCell(ctx, s);
      if (rc == 0) rc = addMessage(flags, aqhact::CommitPut);
    }
  } else if (!pad && isGet(e)) {
    if (s == nullptr || (s->Flags & aqs::GotUncommitted) == 0) {
      XTR_RETURN(damage(ctx, fn, 2, e, "Spc", s, s != nullptr ? sizeof *s : 0));
    }
    const bool put = (s->Flags & aqs::PutUncommitted) != 0;
    const bool late = (s->Flags & aqs::Deferred) != 0 && !put;
    if (phase == kPrepare) {
      if (late) rc = ensure(ctx, entry, s, aqqDEFER_GET, 0);
    } else if (phase == kBackout) {
      u32 flags = (s->Flags & aqs::Persistent) ? aqs::Linked : 0;
      if (put) flags |= aqs::PutUncommitted | (s->Flags & aqs::Deferred);
      rc = addMessage(flags, aqhact::BackoutGet);
    } else {
      if (late) deferred = ensure(ctx, entry, s, aqqDEFER_GET, 0);
      rc = removeMessage(aqhact::CommitGet);
    }
  } else if (!pad) {
    XTR_RETURN(damage(ctx, fn, 3, e));
  } else {
    const u32 slot = e->Index >> 4;
    if (!isPadWrite(e)) XTR_RETURN(damage(ctx, fn, 5, e));
    if (slot >= aqEntrySlotCount(entry) || ctx->MsgBuffer == nullptr) {
      XTR_RETURN(damage(ctx, fn, 4, e));
    }
    AQPADSLOT* p = aqqPadSlot(ctx, slot);
    if ((p->State & aqpad::Held) == 0) XTR_RETURN(damage(ctx, fn, 4, e, "PadEntry", p, sizeof *p));
    if (phase != kBackout) {
      if (p->State & aqpad::DeferredWrite) {
        const xcsRC w = ensure(ctx, entry, nullptr, 0, slot);
        if (phase == kPrepare) rc = w;
        else deferred = w;
      }
      c->OpIndex = e->Index;
      // Prepare keeps the slot held; commit releases it.  A selector that
      // could not be written stays deferred.
      c->OpFlags = static_cast<u16>((phase == kPrepare ? aqpad::Held : 0) |
                                    (deferred != 0 ? p->State & aqpad::DeferredWrite : 0));
    } else {
      // The previous half becomes current again, unless the write was
      // meant to stay: then the file keeps the new half, and so does the
      // image.  The rollback's deferred selector write is kept.
      const u32 sel = e->Index & 0xF;
      const u32 back = (e->Kind & aqhsl::StayingScratchPad) ? sel : (sel == 0 ? 1u : 0u);
      c->OpIndex = slot * 16 + back;
      c->OpFlags = static_cast<u16>(p->State & aqpad::DeferredWrite);
    }
    b->RecoveryFlags |= aqr::PadSwitch;
  }
  if (rc == 0) {
    b->OperationState = aqsSTATE_COMMITTED;
    XCS_FAULT("aqhSyncPointAction.committed");
    rc = aqhRecoverQueue(ctx, entry);
  }
  if (rc == 0 && deferred != 0) {
    aqRecord(ctx, fn, 6, lrcE_OBJECT_DAMAGED, xcsMakeInserts(deferred, e->Index), "SLE", e,
             sizeof *e);
    rc = lrcE_OBJECT_DAMAGED;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhRollbackAction(aqipThread* ctx, LQH* entry, SoftLogEntry* sle) {
  XTR_FUNCTION(fn04::aqhRollbackAction);
  constexpr fn04::Row fn = fn04::aqhRollbackAction;
  aqhSLE* e = asSle(sle);
  AQLayerBlock* b = ctx->Block;
  const bool pad = (b->Flags & aqf::ScratchPad) != 0;
  AQHSPC* s = !pad ? aqhSpace(ctx, e->Index) : nullptr;
  if (!aqhSameHandle(e->Queue, aqEntryHandle(entry))) XTR_RETURN(damage(ctx, fn, 0, e));
  xcsRC rc = 0;
  if (!pad && isPut(e)) {
    if (s == nullptr || (s->Flags & aqs::PutUncommitted) == 0) {
      XTR_RETURN(damage(ctx, fn, 1, e, "Spc", s, s != nullptr ? sizeof *s : 0));
    }
    if ((e->Kind & aqhsl::StayingPut) == 0) rc = aqqDeQueueMsg(ctx, entry, 3, s);
  } else if (!pad && isGet(e)) {
    if (s == nullptr || (s->Flags & aqs::GotUncommitted) == 0) {
      XTR_RETURN(damage(ctx, fn, 2, e, "Spc", s, s != nullptr ? sizeof *s : 0));
    }
    rc = aqqReQueueMsg(ctx, entry, s);
  } else if (pad && isPadWrite(e)) {
    const u32 slot = e->Index >> 4;
    AQPADSLOT* p = slot < aqEntrySlotCount(entry) && ctx->MsgBuffer != nullptr
                         ? aqqPadSlot(ctx, slot) : nullptr;
    if (p == nullptr || (p->State & aqpad::Held) == 0) {
      XTR_RETURN(damage(ctx, fn, 2, e, "PadEntry", p, p != nullptr ? sizeof *p : 0));
    }
    if ((e->Kind & aqhsl::StayingScratchPad) == 0) rc = aqqRollbackScratchPad(ctx, entry, e->Index);
  } else {
    XTR_RETURN(damage(ctx, fn, 3, e));
  }
  if (rc == 0 && ctx->Conn->LogRecordFlag == 1) {
    memcpy(ctx->Ctl->UowLastLSN, ctx->Conn->LastLSN, sizeof ctx->Ctl->UowLastLSN);
    b->OperationState = aqsSTATE_CHANGING;
    b->RecoveryFlags |= aqr::LastLSN;
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The rebuild at restart.
// ---------------------------------------------------------------------------

namespace {

const u8* bodyOf(const ALRH* r) { return reinterpret_cast<const u8*>(r) + sizeof(ALRH); }

// The index of a put record and the index and priority of a get record, in
// either body form.
u32 putIndex(const ALRH* r) {
  const u8* b = bodyOf(r);
  return aqWord(b, 0) == 1 ? u32{static_cast<u16>(aqWord(b, 4))} : aqWord(b, 4);
}
void getIndex(const ALRH* r, u32* index, u32* priority) {
  const u8* b = bodyOf(r);
  if (aqWord(b, 0) == 1) {
    *index = aqWord(b, 4) & 0xFFFF;
    *priority = aqWord(b, 4) >> 16;
  } else {
    *index = aqWord(b, 4);
    *priority = aqWord(b, 8) & 0xFFFF;
  }
}

xcsRC recordDamage(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC code, const ALRH* r) {
  const u32 length = (r->Length & 0xFFFF) <= almMAX_RECORD ? r->Length & 0xFFFF : sizeof(ALRH);
  aqRecord(ctx, fn, probe, code, xcsMakeInserts(r->Type), "LogRcd", r, length);
  return code;
}

// A rebuilt entry: allocated with a reserve of 10 and filled from the
// record's header, its space for the later outcome's records reserved.
xcsRC rebuiltEntry(aqipThread* ctx, LQH* entry, HSHMEMB transaction, const ALRH* r, u32 index,
                   u32 kind, u32 reserve) {
  ATXN* t = zslBlock<ATXN>(transaction);
  if (t == nullptr) return lrcE_UNEXPECTED_ERROR;
  SoftLogEntry* raw = nullptr;
  xcsRC rc = atmAllocNewSLE(ctx->Caller, transaction, 10, &raw);
  if (rc != 0) return rc;
  aqhSLE* e = asSle(raw);
  e->Queue = aqEntryHandle(entry);
  e->Index = index;
  e->Kind = kind;
  e->Number = t->EntriesUsed;
  memcpy(e->RecordLSN, &r->RecordLsn, sizeof e->RecordLSN);
  memcpy(e->PreviousLSN, &r->PreviousLsn, sizeof e->PreviousLSN);
  e->State = aqhsl::InUse | aqhsl::Queue | aqhsl::Completed | aqhsl::Logged;
  if (AQHSPC* s = (ctx->Block->Flags & aqf::ScratchPad) ? nullptr : aqhSpace(ctx, index)) {
    s->Flags |= aqs::Persistent;
  }
  ++t->EntriesUsed;
  return almReserveSpace(ctx->Caller, t->LogSpace, reserve, almLOG_PRIVILEGED);
}

}  // namespace

XCS_API xcsRC aqhFindSyncMsg(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                             const ALRH* record) {
  XTR_FUNCTION(fn04::aqhFindSyncMsg);
  const u32 index = putIndex(record);
  AQHSPC* s = aqhSpace(ctx, index);
  AQHMTE* msg = nullptr;
  if (s == nullptr || (s->Flags & aqs::Head) == 0 || aqhDetails(ctx, s, &msg) != 0) {
    XTR_RETURN(recordDamage(ctx, fn04::aqhFindSyncMsg, 1, lrcE_OBJECT_DAMAGED, record));
  }
  if ((s->Flags & aqs::PutUncommitted) ||
      ((s->Flags & aqs::GotUncommitted) &&
       aqhInTrans(transaction, aqEntryHandle(entry), index) == 0)) {
    XTR_RETURN(recordDamage(ctx, fn04::aqhFindSyncMsg, 0, lrcE_OBJECT_DAMAGED, record));
  }
  addUncommitted(entry, 1);
  s->Flags |= aqs::PutUncommitted;
  XTR_RETURN(0);
}

XCS_API xcsRC aqhLoadSyncMsg(aqipThread* ctx, LQH* entry, HSHMEMB, const ALRH* record) {
  XTR_FUNCTION(fn04::aqhLoadSyncMsg);
  u32 index = 0, priority = 0;
  getIndex(record, &index, &priority);
  void* created = nullptr;
  xcsRC rc = aqtIdxToNewSpcFn(ctx, index, &created);
  if (rc != 0) XTR_RETURN(rc);
  aqhRANGE* file = aqhFileRange(ctx->Ctl);
  const aqhRANGE* range = index < file->Limit ? file : aqhBufferRange(ctx->Ctl);
  if (index < range->First || index >= range->Limit || priority >= aqqPRIORITIES) {
    XTR_RETURN(recordDamage(ctx, fn04::aqhLoadSyncMsg, 0, lrcE_OBJECT_DAMAGED, record));
  }
  const u32 position = range->Base + (index - range->First) * ctx->Ctl->Control.Granularity;
  u32 next = 0;
  rc = aqhLoadMsg(ctx, entry, file, &ctx->Ctl->Chains[priority], position, aqqLINK_NONE, priority,
                  aqhact::LoadInDoubtGet, &next);
  if (rc != 0) XTR_RETURN(rc);
  AQHSPC* s = aqhSpace(ctx, index);
  AQHMTE* msg = nullptr;
  if (s == nullptr || aqhDetails(ctx, s, &msg) != 0) {
    XTR_RETURN(recordDamage(ctx, fn04::aqhLoadSyncMsg, 1, lrcE_OBJECT_DAMAGED, record));
  }
  s->Flags = (s->Flags | aqs::GotUncommitted) & ~aqs::Linked;
  XTR_RETURN(0);
}

XCS_API xcsRC aqhRebuildSoftLog(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                                const ALRH* record) {
  XTR_FUNCTION(fn04::aqhRebuildSoftLog);
  const u8* b = bodyOf(record);
  xcsRC rc = 0;
  switch (record->Type) {
    case aqlt::Put:
      rc = aqhFindSyncMsg(ctx, entry, transaction, record);
      if (rc == 0) {
        rc = rebuiltEntry(ctx, entry, transaction, record, putIndex(record), aqhsl::Put,
                          aqlCLR_PUT);
      }
      break;
    case aqlt::Get: {
      u32 index = 0, priority = 0;
      getIndex(record, &index, &priority);
      rc = aqhLoadSyncMsg(ctx, entry, transaction, record);
      if (rc == 0) {
        rc = rebuiltEntry(ctx, entry, transaction, record, index, aqhsl::Get | priority << 8,
                          aqlCLR_GET);
      }
      break;
    }
    case aqlt::ScratchPad: {
      const u32 slot = aqWord(b, 8);
      if (slot >= aqEntrySlotCount(entry) || ctx->MsgBuffer == nullptr) {
        rc = recordDamage(ctx, fn04::aqhRebuildSoftLog, 1, lrcE_OBJECT_DAMAGED, record);
        break;
      }
      rc = rebuiltEntry(ctx, entry, transaction, record, slot * 16 + (aqWord(b, 20) & 0xF),
                        aqWord(b, 4), aqlCLR_SCRATCHPAD);
      if (rc == 0) {
        AQPADSLOT* p = aqqPadSlot(ctx, slot);
        p->State |= aqpad::Held;
        p->Holder = transaction;
        ctx->Block->Flags |= aqf::SlotInUse;
      }
      break;
    }
    case aqlt::Data:
    case aqlt::Compensation:
      break;
    default:
      rc = recordDamage(ctx, fn04::aqhRebuildSoftLog, 0, lrcE_UNEXPECTED_ERROR, record);
      break;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhRebuildSLImage(aqipThread* ctx, LQH* entry, HSHMEMB transaction,
                                const ALRH* header, const aqlSLIMAGE* image, u32 first) {
  XTR_FUNCTION(fn04::aqhRebuildSLImage);
  struct {
    ALRH Header;
    u32 Body[6];
  } r{};
  r.Header = *header;
  if (first == 0) r.Header.PreviousLsn = r.Header.RecordLsn;
  const u32 kind = image->Kind;
  if (kind & aqhsl::Get) {
    r.Header.Type = aqlt::Get;
    r.Body[0] = 2;
    r.Body[1] = image->Index;
    r.Body[2] = (kind >> 8) & 0xFF;
  } else if (kind & aqhsl::Put) {
    r.Header.Type = aqlt::Put;
    r.Body[0] = 3;
    r.Body[1] = image->Index;
  } else if (kind & aqhsl::ScratchPad) {
    r.Header.Type = aqlt::ScratchPad;
    r.Body[0] = 1;
    r.Body[1] = kind;
    r.Body[2] = image->Index >> 4;
    r.Body[5] = image->Index & 0xF;
  } else {
    aqRecord(ctx, fn04::aqhRebuildSLImage, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(kind),
             "pLogHdr", header, sizeof *header, "pSLImage", image, sizeof *image);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  r.Header.Length = sizeof r;
  XTR_RETURN(aqhRebuildSoftLog(ctx, entry, transaction, &r.Header));
}

// ---------------------------------------------------------------------------
// Joining a change to the caller's unit of work (put, get, scratchpad
// write).
// ---------------------------------------------------------------------------

namespace {

aqhSLE* softLogAt(const ATXN* r, u32 i) {
  return r->CurrentSlot <= 1 ? aqmSoftLogAt(r, r->CurrentSlot, i) : nullptr;
}

}  // namespace

void aqhBeginChange(aqipThread* ctx, u32 logRecordFlag) {
  aqmConnArea* conn = ctx->Conn;
  aqmNullLSN(conn->LastLSN);
  conn->Transaction = NULL_HSHMEMB;
  conn->UowState = 0;
  conn->LogRecordFlag = logRecordFlag;
  ctx->Ctl->UnitOfWork = NULL_HSHMEMB;
  ctx->Block->RecoveryFlags = 0;
  ctx->Block->OperationState = aqsSTATE_CHANGING;
}

xcsRC aqhRegisterUow(aqipThread* ctx, LQH* entry, HSHMEMB transaction, bool* soft,
                     bool persistent) {
  AQLayerBlock* b = ctx->Block;
  xcsRC rc = 0;
  if (persistent && *soft) {
    LSN first{};
    if ((rc = atmHardenTransaction(ctx->Caller, transaction, &first)) != 0) return rc;
    *soft = false;
  }
  b->RecoveryFlags |= aqr::Uow;
  LSN last{};
  if ((rc = atmEnquireTranLastLSN(ctx->Caller, transaction, 0, &last)) != 0) return rc;
  memcpy(ctx->Conn->LastLSN, &last, sizeof ctx->Conn->LastLSN);
  ATXN* r = zslBlock<ATXN>(transaction);
  if (r == nullptr) return lrcE_SYNCPOINT_NOT_AVAILABLE;
  b->UnitOfWork = r->Self;
  r->OperationQueue = aqEntryHandle(entry);
  r->Operation = 1;
  b->RecoveryFlags |= aqr::Registered;
  return (r->State & atxnROLLBACK_ONLY) ? lrcE_BACKED_OUT : 0;
}

xcsRC aqhAddSoftLogEntry(aqipThread* ctx, LQH* entry, HSHMEMB transaction, u32 reserve,
                         u32 index, u32 kind, u32 state) {
  ATXN* r = zslBlock<ATXN>(transaction);
  if (r == nullptr) return lrcE_SYNCPOINT_NOT_AVAILABLE;
  // A last entry whose change never completed is given up.
  if (r->EntriesUsed != 0) {
    const aqhSLE* last = softLogAt(r, r->EntriesUsed - 1);
    if (last != nullptr && (last->State & aqhsl::Completed) == 0) --r->EntriesUsed;
  }
  SoftLogEntry* raw = nullptr;
  const xcsRC rc = atmAllocNewSLE(ctx->Caller, transaction, reserve, &raw);
  if (rc != 0) return rc;
  aqhSLE* e = asSle(raw);
  e->Queue = aqEntryHandle(entry);
  e->Index = index;
  e->Kind = kind;
  e->State = state;
  e->Number = r->EntriesUsed;
  memcpy(e->PreviousLSN, ctx->Conn->LastLSN, sizeof e->PreviousLSN);
  ctx->Ctl->UowSLE = r->EntriesUsed++;
  ctx->Block->RecoveryFlags |= aqr::SleCompleted;
  return 0;
}

void aqhNoteUowRecord(aqipThread* ctx) {
  if (ctx->Conn->LogRecordFlag == 0) return;
  AQSC* c = ctx->Ctl;
  memcpy(c->UowLastLSN, ctx->Conn->LastLSN, sizeof c->UowLastLSN);
  const ATXN* r = zslBlock<ATXN>(c->UnitOfWork);
  if (aqhSLE* e = r != nullptr ? softLogAt(r, c->UowSLE) : nullptr)
    memcpy(e->RecordLSN, ctx->Conn->LastLSN, sizeof e->RecordLSN);
  ctx->Block->RecoveryFlags |= aqr::LastLSN;
}
