// Scratchpad files, deferred links and the undo of an interrupted link
// change.
//
// A scratchpad file keeps a fixed number of slots, each written by shadow
// paging: the new contents go into the slot's inactive half, and only then
// is its 4-byte selector switched.  Before the switch the pending-link
// record in the control block names the selector and its old value, so a
// process that dies in between leaves the old contents current once the
// next operation has undone the change.  The same record serves a queue's
// chain-link writes (ktlaqqw fills it).
//
// Deferred links are the chain-link and selector writes that a unit of
// work left for later: written one by one at commit (aqqEnsureDeferred),
// logged at each checkpoint while they wait (aqqCopyDeferred, at most 987
// redo writes to a record) and all written at shutdown (aqqFlushDeferred).
#include <cstring>

#include "aq.h"
#include "aqh.h"
#include "aql.h"

namespace {

constexpr u32 kPadType = aocTYPE_SCRATCHPAD;
constexpr u32 kDeferredPerRecord = 987;
constexpr u32 kLinkWrite = 16, kSelectorWrite = 12;  // position, length, value
constexpr u32 kFileLimit = 0x80000000u;              // a file stays below 2^31

bool logged(const aqipThread* ctx) { return (ctx->Block->Flags & aqf::Logging) != 0; }
bool isPad(const LQH* entry) { return aqEntryObjType(entry) == kPadType; }
bool isStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

u32 slotSize(const u8* attrs) { return aqWord(attrs, aqqPAD_SLOT_SIZE); }
u32 slotCount(const u8* attrs) { return aqWord(attrs, aqqPAD_SLOT_COUNT); }

// The bounds a scratchpad's shape must keep: a slot's data fits one half
// and the whole file stays below 2^31.
bool shapeOk(const u8* attrs) {
  const u32 size = slotSize(attrs), count = slotCount(attrs);
  return size != 0 && size <= aqqPAD_HALF && count != 0 &&
         count <= (kFileLimit - 1 - aqqPAD_SLOTS) / aqqPAD_SLOT;
}
u32 padFileSize(u32 count) { return aqqPAD_SLOTS + aqqPAD_SLOT * count; }

u32 attrCopyLength(const LQH* entry) {
  const u32 n = aqEntryAttrLength(entry);
  return n < aqqPAD_SLOTS - aqqPAD_HEADER ? n : aqqPAD_SLOTS - aqqPAD_HEADER;
}

u32 highestPriority() {
  const u32 h = aqipGData != nullptr ? aqipGData->HighPriority : aqqPRIORITIES - 1;
  return h < aqqPRIORITIES ? h : aqqPRIORITIES - 1;
}

// A chain link's 8 bytes from its low word: none stays none in both.
void linkValue(u32 low, u32 out[2]) {
  out[0] = low;
  out[1] = low == aqqLINK_NONE ? aqqLINK_NONE : 0;
}

xcsRC writeLink(aqipThread* ctx, LQH* entry, u32 flags, u32 position, u32 low) {
  u32 v[2];
  linkValue(low, v);
  return aqpWriteData(ctx, entry, flags, v, position, sizeof v);
}

// The slot a selector position names, or the slot count when it names
// none of the loaded image's slots.
u32 slotOf(aqipThread* ctx, LQH* entry, u32 position) {
  const u32 count = slotCount(aqEntryAttrs(entry));
  if (ctx->MsgBuffer == nullptr || position < aqqPAD_SLOTS ||
      (position - aqqPAD_SLOTS) % aqqPAD_SLOT != 0)
    return count;
  const u32 slot = (position - aqqPAD_SLOTS) / aqqPAD_SLOT;
  return slot < count ? slot : count;
}

// The redo writes of one checkpoint, logged a record at a time.
struct DeferredList {
  aqipThread* ctx;
  LQH* entry;
  u8* bytes;
  u32 count = 0, used = 0, total = 0;

  xcsRC flush() {
    if (count == 0) return 0;
    const xcsRC rc = aqlLogQDeferred(ctx, entry, count, bytes);
    count = used = 0;
    return rc;
  }
  xcsRC add(u32 position, u32 length, const void* value) {
    if (count == kDeferredPerRecord) {
      if (const xcsRC rc = flush(); rc != 0) return rc;
    }
    aqSetWord(bytes, used, position);
    aqSetWord(bytes, used + 4, length);
    memcpy(bytes + used + 8, value, length);
    used += 8 + length;
    ++count;
    ++total;
    return 0;
  }
};

}  // namespace

xcsRC aqAsDamage(aqipThread* ctx, fn04::Row fn, xcsRC rc) {
  if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || isStop(rc)) return rc;
  aqRecord(ctx, fn, 0, rc, xcsMakeInserts(rc));
  return lrcE_OBJECT_DAMAGED;
}

// ---------------------------------------------------------------------------
// Scratchpad files.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqqCreateScratchPad(aqipThread* ctx, LQH* entry, u8* attributes, u32 logFlag) {
  XTR_FUNCTION(fn04::aqqCreateScratchPad);
  if (!shapeOk(attributes)) XTR_RETURN(arcE_BAD_PARAMETER);
  const u32 size = padFileSize(slotCount(attributes));
  void* p = nullptr;
  xcsRC rc = xcsGetMem(fn04::aqqCreateScratchPad, size, 0, &p);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqqCreateScratchPad, 0, rc));
  u8* image = static_cast<u8*>(p);
  memset(image, 0, size);
  memcpy(image, "AQQP", 4);
  const u32 words[] = {1, aqqPAD_FIRST_SIZE, aqqQMgrCcsid(), aqqENCODING, aqqPAD_SLOTS, aqqPAD_HEADER};
  for (u32 i = 0; i < 6; ++i) aqSetWord(image, 4 + 4 * i, words[i]);
  memcpy(image + aqqPAD_HEADER, attributes, attrCopyLength(entry));
  // The log's create record carries the whole image; its writer takes the
  // length from the object's type.
  if (logFlag != 0 && logged(ctx))
    rc = aqlLogQCreate(ctx, entry, reinterpret_cast<const AQQF*>(image));
  if (rc == 0) {
    image[0] = '?';
    rc = aqpWriteData(ctx, entry, aqpFILE, image, 0, size);
  }
  if (rc == 0) rc = aqpCheckPointQ(ctx, entry, size);
  if (rc == 0) {
    XCS_FAULT("aqqCreateScratchPad.beforeEyecatcher");
    rc = aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, "AQQP", 0, 4);
  }
  xcsFreeMem(fn04::component, image);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqqAccessScratchPad(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqAccessScratchPad);
  u8 header[aqqPAD_FIRST_SIZE];
  xcsRC rc = aqpReadData(ctx, entry, aqpFILE, header, 0, sizeof header);
  if (rc != 0) XTR_RETURN(rc);
  const u8* attrs = header + aqqPAD_HEADER;
  // A file never completed or destroyed ("?" first), or one whose shape
  // could not have been created, is damaged: its slot count would size the
  // image and every slot position.
  if (memcmp(header, "AQQP", 4) != 0 || !shapeOk(attrs)) {
    aqRecord(ctx, fn04::aqqAccessScratchPad, 1, lrcE_OBJECT_DAMAGED, xcsMakeInserts(),
             "PadHeader", header, aqqPAD_SLOTS);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  memcpy(aqEntryAttrs(entry), attrs, attrCopyLength(entry));
  ctx->Ctl->HighWater = padFileSize(slotCount(attrs));
  XTR_RETURN(0);
}

XCS_API xcsRC aqqDestroyScratchPad(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqDestroyScratchPad);
  if (aqEntryDamaged(entry)) XTR_RETURN(0);
  XTR_RETURN(aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, "?", 0, 1));
}

XCS_API xcsRC aqqUpdateScratchPad(aqipThread* ctx, LQH* entry, u32 setOptions, u32 slot,
                                  u32 offset, u32 length, const void* data, u32* newSelector) {
  XTR_FUNCTION(fn04::aqqUpdateScratchPad);
  const u8* attrs = aqEntryAttrs(entry);
  const u32 size = slotSize(attrs);
  if (ctx->MsgBuffer == nullptr || slot >= slotCount(attrs) || size > aqqPAD_HALF ||
      offset > size || length > size - offset)
    XTR_RETURN(arcE_BAD_PARAMETER);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  AQPADSLOT* s = aqqPadSlot(ctx, slot);
  const u32 current = s->Selector != 0 ? 1 : 0;
  const u32 next = 1 - current;
  const u32 position = aqqPadSelectorAt(slot);

  AQQPENDING* pl = aqqPending(c);
  pl->LogLSN[0] = pl->LogLSN[1] = 0;
  pl->Position = position;
  pl->OldValue = s->Selector;
  memcpy(pl->LastLSN, ctx->Conn->LastLSN, sizeof pl->LastLSN);
  pl->Transaction = ctx->Conn->Transaction;
  b->RecoveryFlags |= aqr::LinkPending;

  // The new half starts as a copy of the current one, so a write of part
  // of a slot keeps the rest of it.
  memcpy(s->Half[next], s->Half[current], size);
  memcpy(s->Half[next] + offset, data, length);
  xcsRC rc = aqpWriteData(ctx, entry, aqpFILE, s->Half[next], position + 4 + aqqPAD_HALF * next,
                          size);
  if (rc != 0) XTR_RETURN(rc);
  XCS_FAULT("aqqUpdateScratchPad.newHalf");
  u32 flags = aqpFILE;
  if (logged(ctx)) {
    rc = aqlLogScratchPad(ctx, entry, setOptions, slot, next);
    if (rc != 0) XTR_RETURN(rc);
    memcpy(pl->LogLSN, ctx->Conn->LastLSN, sizeof pl->LogLSN);
    b->RecoveryFlags |= aqr::LinkLogged;
  } else {
    flags |= aqpFORCE;
  }
  if (c->DeferredFlags & aqd::Selector) {
    // The slot's image is marked, so that the commit, the checkpoint, a
    // flush or the shutdown writes it.
    c->OpFlags |= static_cast<u16>(aqpad::DeferredWrite);
  } else {
    rc = aqpWriteData(ctx, entry, flags, &next, position, sizeof next);
    if (rc != 0) XTR_RETURN(rc);
  }
  *newSelector = next;
  XTR_RETURN(0);
}

XCS_API xcsRC aqqReadScratchPad(aqipThread* ctx, LQH* entry, u32 which, u32 slot, u32 offset,
                                u32 length, void* buffer) {
  XTR_FUNCTION(fn04::aqqReadScratchPad);
  if (ctx->MsgBuffer == nullptr || slot >= slotCount(aqEntryAttrs(entry)) ||
      offset > aqqPAD_HALF || length > aqqPAD_HALF - offset)
    XTR_RETURN(arcE_BAD_PARAMETER);
  const AQPADSLOT* s = aqqPadSlot(ctx, slot);
  const u32 current = s->Selector != 0 ? 1 : 0;
  u8* out = static_cast<u8*>(buffer);
  if (which & aqhSP_READ) {
    memcpy(out, s->Half[current] + offset, length);
    out += length;
  }
  // Only a slot held by a unit of work still has its previous version in
  // the other half.
  if ((which & aqhSP_READ_OTHER) && (s->State & aqpad::Held))
    memcpy(out, s->Half[1 - current] + offset, length);
  XTR_RETURN(0);
}

XCS_API xcsRC aqqRollbackScratchPad(aqipThread* ctx, LQH* entry, u32 index) {
  XTR_FUNCTION(fn04::aqqRollbackScratchPad);
  const u32 slot = index >> 4;
  if (ctx->MsgBuffer == nullptr || slot >= slotCount(aqEntryAttrs(entry)))
    XTR_RETURN(arcE_BAD_PARAMETER);
  const u32 restore = (index & 0xF) == 0 ? 1 : 0;
  AQPADSLOT* s = aqqPadSlot(ctx, slot);
  if (logged(ctx)) {
    u8 write[kSelectorWrite];
    aqSetWord(write, 0, aqqPadSelectorAt(slot));
    aqSetWord(write, 4, 4);
    aqSetWord(write, 8, restore);
    u32 lsn[2];
    memcpy(lsn, ctx->Conn->EntryLSN, sizeof lsn);
    const xcsRC rc = aqlLogCLR(ctx, entry, lsn, 1, write);
    if (rc != 0) XTR_RETURN(rc);
  }
  // The file keeps the new selector until the deferred selector is written
  // (at commit of the next holder, at checkpoint in the log, at shutdown).
  s->Selector = restore;
  s->State |= aqpad::DeferredWrite;
  ctx->Block->Flags |= aqf::DeferredRecords;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Deferred links.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqqGetDeferredLink(aqipThread* ctx, LQH*, AQHSPC* space, u32 priority, u32 mode,
                                 u32* position, u32* value) {
  XTR_FUNCTION(fn04::aqqGetDeferredLink);
  const u32 include = (mode & aqqDEFER_UNLINKED) ? 0 : 1;
  xcsRC rc = aqqGetPreviousLink(ctx, space->Older, priority, include, position);
  if (rc != 0) XTR_RETURN(rc);
  if ((mode & ~aqqDEFER_UNLINKED) == aqqDEFER_PUT) {
    *value = aqqRunPosition(ctx, space->Index);
    XTR_RETURN(0);
  }
  XTR_RETURN(aqqGetForwardLink(ctx, space->Newer, include, value));
}

XCS_API xcsRC aqqEnsureDeferred(aqipThread* ctx, LQH* entry, AQHSPC* space, u32 mode, u32 slot) {
  XTR_FUNCTION(fn04::aqqEnsureDeferred);
  if (isPad(entry)) {
    if (ctx->MsgBuffer == nullptr || slot >= slotCount(aqEntryAttrs(entry)))
      XTR_RETURN(arcE_BAD_PARAMETER);
    AQPADSLOT* s = aqqPadSlot(ctx, slot);
    const xcsRC rc = aqpWriteData(ctx, entry, aqpFILE, &s->Selector, aqqPadSelectorAt(slot), 4);
    if (rc == 0) s->State &= ~aqpad::DeferredWrite;
    XTR_RETURN(rc);
  }
  u32 position = 0, value = 0;
  xcsRC rc = aqqGetDeferredLink(ctx, entry, space, space->Flags & aqs::Priority, mode, &position,
                                &value);
  if (rc == 0) rc = writeLink(ctx, entry, aqpFILE, position, value);
  if (rc == 0) space->Flags &= ~aqs::Deferred;
  XTR_RETURN(rc);
}

namespace {

// Every chain entry of every priority whose link is deferred, oldest
// first.
template <class Fn>
xcsRC eachDeferred(aqipThread* ctx, Fn fn) {
  const u32 end = aqhIndexEnd(ctx);
  for (u32 p = 0; p <= highestPriority(); ++p) {
    u32 steps = 0;
    for (u32 i = ctx->Ctl->Chains[p].Oldest; i != 0;) {
      AQHSPC* s = aqhSpace(ctx, i);
      if (s == nullptr || ++steps > end) return xecSTOP_ALL;  // a broken chain
      const u32 newer = s->Newer;
      if (s->Flags & aqs::Deferred) {
        if (const xcsRC rc = fn(s, p); rc != 0) return rc;
      }
      i = newer;
    }
  }
  return 0;
}

bool deferredGet(const AQHSPC* s) {
  return (s->Flags & (aqs::Deferred | aqs::GotUncommitted | aqs::PutUncommitted)) ==
         (aqs::Deferred | aqs::GotUncommitted);
}

}  // namespace

XCS_API xcsRC aqqCopyDeferred(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqCopyDeferred);
  constexpr fn04::Row fn = fn04::aqqCopyDeferred;
  void* p = nullptr;
  xcsRC rc = xcsGetMem(fn, kDeferredPerRecord * kLinkWrite, 0, &p);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn, 0, rc));
  DeferredList list{ctx, entry, static_cast<u8*>(p)};
  if (isPad(entry)) {
    const u32 count = ctx->MsgBuffer != nullptr ? slotCount(aqEntryAttrs(entry)) : 0;
    for (u32 slot = 0; slot < count && rc == 0; ++slot) {
      const AQPADSLOT* s = aqqPadSlot(ctx, slot);
      if (s->State & aqpad::DeferredWrite) rc = list.add(aqqPadSelectorAt(slot), 4, &s->Selector);
    }
  } else {
    u32 last[2] = {0, 0};  // the pair of the entry walked before
    u32 lastIndex = 0;
    rc = eachDeferred(ctx, [&](AQHSPC* s, u32 priority) -> xcsRC {
      // A deferred get right behind another gives the same pair: neither
      // counts as linked in these walks.
      if (!(deferredGet(s) && lastIndex != 0 && s->Older == lastIndex)) {
        const u32 mode = ((s->Flags & aqs::PutUncommitted) ? aqqDEFER_PUT : aqqDEFER_GET) |
                         aqqDEFER_UNLINKED;
        const xcsRC r = aqqGetDeferredLink(ctx, entry, s, priority, mode, &last[0], &last[1]);
        if (r != 0) return r;
      }
      lastIndex = deferredGet(s) ? s->Index : 0;
      u32 v[2];
      linkValue(last[1], v);
      return list.add(last[0], sizeof v, v);
    });
  }
  if (rc == 0) rc = list.flush();
  if (rc == 0 && list.total == 0) aqqNoDeferred(ctx);
  if (const xcsRC f = xcsFreeMem(fn04::component, p); f != 0) {
    aqRecord(ctx, fn, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(f));
    rc = zutWorse(rc, lrcE_UNEXPECTED_ERROR);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqqFlushDeferred(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqFlushDeferred);
  xcsRC rc = 0;
  if (isPad(entry)) {
    const u32 count = ctx->MsgBuffer != nullptr ? slotCount(aqEntryAttrs(entry)) : 0;
    for (u32 slot = 0; slot < count && rc == 0; ++slot) {
      if (aqqPadSlot(ctx, slot)->State & aqpad::DeferredWrite)
        rc = aqqEnsureDeferred(ctx, entry, nullptr, 0, slot);
    }
  } else if (ctx->SpaceDir != nullptr) {
    rc = eachDeferred(ctx, [&](AQHSPC* s, u32) -> xcsRC {
      const u32 f = s->Flags;
      // A put a unit of work has got again waits for that unit of work.
      if ((f & aqs::PutUncommitted) && (f & aqs::GotUncommitted)) return 0;
      return aqqEnsureDeferred(ctx, entry, s, (f & aqs::PutUncommitted) ? aqqDEFER_PUT
                                                                        : aqqDEFER_GET, 0);
    });
  }
  if (rc == 0) {
    aqqNoDeferred(ctx);
    ctx->Block->RecoveryFlags &= ~aqr::FlushDeferred;
  }
  XTR_RETURN(aqAsDamage(ctx, fn04::aqqFlushDeferred, rc));
}

// ---------------------------------------------------------------------------
// The undo of an interrupted change.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqqRecoverQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqRecoverQueue);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  xcsRC rc = 0;
  if ((b->RecoveryFlags & aqr::RepairFile) && c != nullptr) {
    // The attribute write is done again from the control block's copy; it
    // leaves state and flags idle, so the repairs still to come are kept.
    const u32 state = b->OperationState, flags = b->RecoveryFlags & ~aqr::RepairFile;
    rc = aqqSetQAttrs(ctx, entry, 1);
    b->OperationState = state;
    b->RecoveryFlags = rc == 0 ? flags : flags | aqr::RepairFile;
  }
  if (rc == 0 && (b->RecoveryFlags & aqr::LinkPending) && c != nullptr) {
    const AQQPENDING* pl = aqqPending(c);
    if (b->OperationState == aqsSTATE_CHANGING) {
      u8 write[kLinkWrite];
      u32 length = 4;
      aqSetWord(write, 0, pl->Position);
      if (isPad(entry)) {
        aqSetWord(write, 8, pl->OldValue);
      } else {
        u32 v[2];
        linkValue(pl->OldValue, v);
        memcpy(write + 8, v, sizeof v);
        length = sizeof v;
      }
      aqSetWord(write, 4, length);
      if (logged(ctx)) {
        // The compensation is the dead change's: its unit of work, after
        // its own record when that was written.
        aqmConnArea* conn = ctx->Conn;
        const aqmConnArea saved = *conn;
        conn->Transaction = pl->Transaction;
        if (b->RecoveryFlags & aqr::LinkLogged) {
          memcpy(conn->LastLSN, pl->LogLSN, sizeof conn->LastLSN);
        } else if (const LSAB* sa = aqAnchor()) {
          memcpy(conn->LastLSN, sa->DataLayerArea.NoTranLSN, sizeof conn->LastLSN);
        }
        rc = aqlLogCLR(ctx, entry, pl->LastLSN, 1, write);
        *conn = saved;
      }
      if (rc == 0)
        rc = aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, write + 8, pl->Position, length);
    } else if (isPad(entry)) {
      // Past its commit point the file holds the new selector already.
      const u32 slot = slotOf(ctx, entry, pl->Position);
      if (slot < slotCount(aqEntryAttrs(entry)))
        aqqPadSlot(ctx, slot)->Selector = pl->OldValue == 0 ? 1 : 0;
    }
    if (rc == 0) b->RecoveryFlags &= ~(aqr::LinkPending | aqr::LinkLogged);
  }
  XTR_RETURN(aqAsDamage(ctx, fn04::aqqRecoverQueue, rc));
}
