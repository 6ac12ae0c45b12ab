// The image's repair, unload, compaction and reset.
//
// aqhRecoverQueue finishes (operation state 1) or undoes (state 2) the one
// change of the image that the recovery flags name: every put, get,
// syncpoint action, compaction step and scratchpad update calls it itself
// to finish, and the next bracket on the queue calls it when the process
// died on the way.  The unload takes the image apart in steps (the buffer
// written to the file's end, then the file's chains rewritten, then the
// heap released); compaction moves messages from the file's end into free
// space nearer its start, one undoable step at a time, so the file can be
// cut; the reset empties the image after a purge.
#include <cstring>

#include "aqh.h"
#include "aqmint.h"
#include "alm.h"
#include "atm.h"

namespace {

constexpr fn04::Row kImageFn = fn04::aqhRecoverQueue;
constexpr u32 kOwnFlags = aqs::GotUncommitted | aqs::PutUncommitted | aqs::Linked |
                          aqs::BrowseLocked | aqs::Deferred;
// A soft-log entry's completed flag and the flag set with it.
constexpr u32 kSleCompleted = 0x4, kSleApplied = 0x2;

u32 highestPriority() {
  const u32 h = aqipGData != nullptr ? aqipGData->HighPriority : aqqPRIORITIES - 1;
  return h < aqqPRIORITIES ? h : aqqPRIORITIES - 1;
}

// The operation's soft-log entry, in the soft log of the unit of work the
// control block names.
xcsRC operationSle(aqipThread* ctx, SoftLogEntry** out) {
  *out = nullptr;
  const AQSC* c = ctx->Ctl;
  const ATXN* r = zslBlock<ATXN>(c->UnitOfWork);
  if (r == nullptr || memcmp(r->EyeCatcher, "ATXN", 4) != 0 || r->CurrentSlot > 1)
    return lrcE_UNEXPECTED_ERROR;
  const ATXP* p = zslBlock<ATXP>(r->SoftLog[r->CurrentSlot]);
  if (p == nullptr || memcmp(p->EyeCatcher, "ATXP", 4) != 0) return lrcE_UNEXPECTED_ERROR;
  *out = atmSoftLogEntry(p, c->UowSLE);
  return *out != nullptr ? 0 : lrcE_UNEXPECTED_ERROR;
}

xcsRC unregister(aqipThread* ctx) {
  ATXN* r = zslBlock<ATXN>(ctx->Ctl->UnitOfWork);
  if (r == nullptr) return lrcE_UNEXPECTED_ERROR;
  r->Operation = 0;
  ctx->Block->RecoveryFlags &= ~aqr::Registered;
  return 0;
}

// Group cell, table entry and space of a message that leaves the image;
// the table entry is freed only when it still holds this message.
xcsRC dropMessage(aqipThread* ctx, LQH* entry, AQHSPC* s, bool groupCell, bool freeEntry = true) {
  xcsRC rc = 0;
  if (groupCell) {
    AQHMTE* msg = nullptr;
    rc = aqhDetails(ctx, s, &msg);
    if (rc == 0) rc = aqhDeleteGroupCell(ctx, msg);
    if (rc != 0) return rc;
  }
  if (freeEntry && (s->Flags & aqs::Cached) && s->TableEntry <= aqhTable(ctx)->Highest)
    aqhFreeMsg(ctx, aqhTableEntry(ctx->MsgTable, s->TableEntry));
  return aqhReleaseSpace(ctx, entry, s->Index);
}

// The message goes back between the neighbours it still names.
void relink(aqipThread* ctx, AQSCCHAIN& chain, AQHSPC* s) {
  if (AQHSPC* newer = s->Newer != 0 ? aqhSpace(ctx, s->Newer) : nullptr) newer->Older = s->Index;
  else chain.Newest = s->Index;
  if (AQHSPC* older = s->Older != 0 ? aqhSpace(ctx, s->Older) : nullptr) older->Newer = s->Index;
  else chain.Oldest = s->Index;
  if (!(chain.Newest == s->Index && s->Older != 0)) chain.Hint = 0;
}

void unlinkFromChain(aqipThread* ctx, AQSCCHAIN& chain, const AQHSPC* s) {
  if (AQHSPC* newer = s->Newer != 0 ? aqhSpace(ctx, s->Newer) : nullptr) newer->Older = s->Older;
  else chain.Newest = s->Older;
  if (AQHSPC* older = s->Older != 0 ? aqhSpace(ctx, s->Older) : nullptr) older->Newer = s->Newer;
  else chain.Oldest = s->Newer;
  if (chain.Hint == s->Index) chain.Hint = s->Older;
}

// The space entry an operation record names; null (damage) when it names
// none.
AQHSPC* recorded(aqipThread* ctx, u32 index) { return index != 0 ? aqhSpace(ctx, index) : nullptr; }

xcsRC complete(aqipThread* ctx, LQH* entry) {
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  u32& f = b->RecoveryFlags;
  xcsRC rc = 0;
  f &= ~aqr::LinkPending;
  if (f & (aqr::SleCompleted | aqr::SleOpen)) {
    SoftLogEntry* sle = nullptr;
    rc = operationSle(ctx, &sle);
    if (rc != 0) return rc;
    if (f & aqr::SleCompleted) sle->Flags |= kSleCompleted;
    if (f & aqr::SleOpen) sle->Flags &= ~kSleCompleted;
    if (f & aqr::LastLSN) {
      LSN last;
      memcpy(&last, c->UowLastLSN, sizeof last);
      rc = atmUpdateTranLastLSN(ctx->Caller, c->UnitOfWork, &last);
    } else {
      rc = unregister(ctx);
    }
    if (rc != 0) return rc;
    f &= ~aqr::Uow;
  }
  if (f & aqr::SpaceOrAdd) {
    // No index: the space search had claimed nothing yet.
    if (c->OpIndex != 0) {
      AQHSPC* s = recorded(ctx, c->OpIndex);
      if (s == nullptr) return lrcE_UNEXPECTED_ERROR;
      s->Flags = (s->Flags & ~kOwnFlags) | c->OpFlags;
    }
    f &= ~(aqr::SpaceOrAdd | aqr::Inserted);
  }
  if (f & aqr::Message) {
    AQHSPC* s = recorded(ctx, c->OpMsgIndex);
    if (s == nullptr) return lrcE_UNEXPECTED_ERROR;
    if (f & aqr::Unlinked) {
      rc = aqhMoveBcid(ctx, entry, s->Index);
      if (rc == 0) {
        const bool group = (s->Flags & aqs::Head) && (s->Flags & aqs::MsgFlagBits);
        rc = dropMessage(ctx, entry, s, group);
      }
      if (rc != 0) return rc;
      f &= ~aqr::Unlinked;
    } else {
      s->Flags = (s->Flags & ~kOwnFlags) | c->OpCode;
    }
    f &= ~aqr::Message;
  }
  if (f & aqr::PadSwitch) {
    const u32 count = aqEntrySlotCount(entry);
    const u32 slot = c->OpIndex >> 4;
    if (ctx->MsgBuffer == nullptr || slot >= count) return lrcE_UNEXPECTED_ERROR;
    AQPADSLOT* s = aqqPadSlot(ctx, slot);
    s->Selector = c->OpIndex & 0xF;
    s->State = c->OpFlags;
    bool held = false;
    for (u32 i = 0; i < count && !held; ++i) held = (aqqPadSlot(ctx, i)->State & aqpad::Held) != 0;
    if (held) b->Flags |= aqf::SlotInUse;
    else b->Flags &= ~aqf::SlotInUse;
    f &= ~aqr::PadSwitch;
  }
  return 0;
}

xcsRC undo(aqipThread* ctx, LQH* entry) {
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  u32& f = b->RecoveryFlags;
  xcsRC rc = 0;
  if (f & aqr::LinkPending) {
    rc = aqqRecoverQueue(ctx, entry);
    if (rc != 0) return rc;
  }
  if (f & aqr::SleCompleted) {
    SoftLogEntry* sle = nullptr;
    rc = operationSle(ctx, &sle);
    if (rc != 0) return rc;
    sle->Flags &= ~(kSleApplied | kSleCompleted);
  }
  if (f & aqr::Uow) {
    rc = unregister(ctx);
    if (rc != 0) return rc;
    f &= ~aqr::Uow;
  }
  if (f & aqr::SpaceOrAdd) {
    if (c->OpIndex != 0) {
      AQHSPC* s = recorded(ctx, c->OpIndex);
      if (s == nullptr) return lrcE_UNEXPECTED_ERROR;
      if (f & aqr::Inserted) {
        AQSCCHAIN* chain = aqhChainOf(ctx, s);
        if (chain == nullptr) return lrcE_OBJECT_DAMAGED;
        unlinkFromChain(ctx, *chain, s);
        f &= ~aqr::Inserted;
      }
      rc = dropMessage(ctx, entry, s, (f & aqr::GroupCell) != 0, (s->Flags & aqs::Head) != 0);
      if (rc != 0) return rc;
      f &= ~aqr::GroupCell;
    }
    f &= ~(aqr::SpaceOrAdd | aqr::Inserted);
  }
  if (f & aqr::Message) {
    if (f & aqr::Unlinked) {
      AQHSPC* s = recorded(ctx, c->OpMsgIndex);
      if (s == nullptr) return lrcE_UNEXPECTED_ERROR;
      AQSCCHAIN* chain = aqhChainOf(ctx, s);
      if (chain == nullptr) return lrcE_OBJECT_DAMAGED;
      relink(ctx, *chain, s);
      f &= ~aqr::Unlinked;
    }
    f &= ~aqr::Message;
  }
  if (f & aqr::RestoreDepth) {
    constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                                  aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};
    for (u32 i = 0; i < 6; ++i)
      aqSetWord(aqEntryAttrs(entry), kCounters[i], static_cast<u32>(c->DepthCopy[i]));
    f &= ~aqr::RestoreDepth;
  }
  return 0;
}

}  // namespace

XCS_API xcsRC aqhRecoverQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhRecoverQueue);
  AQLayerBlock* b = ctx->Block;
  xcsRC rc = 0;
  if (ctx->Ctl == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if (b->OperationState == aqsSTATE_COMMITTED) {
    rc = complete(ctx, entry);
  } else if (b->OperationState == aqsSTATE_CHANGING) {
    rc = undo(ctx, entry);
  }
  // After a failure the flags stay, so that the next operation tries again.
  if (rc == 0) b->RecoveryFlags &= ~aqr::ClearedAtEnd;
  XTR_RETURN(aqAsDamage(ctx, kImageFn, rc));
}

XCS_API xcsRC aqhReleaseSpace(aqipThread* ctx, LQH*, u32 index) {
  XTR_FUNCTION(fn04::aqhReleaseSpace);
  XIHT* thread = xihThreadBlock();
  const u32 end = aqhIndexEnd(ctx);
  u32 steps = 0;
  for (u32 run = index; run != 0 && ++steps <= end;) {
    AQHSPC* s = aqhSpace(ctx, run);
    if (s == nullptr) break;
    const u32 next = s->NextRun;
    const u32 length = s->RunLength;
    // From the run's last index back to its first: one byte back at a
    // time within an index block, a new conversion across blocks.
    u8* map = nullptr;
    for (u32 k = length; k > 0; --k) {
      const u32 i = run + k - 1;
      if (i >= end) continue;
      if (map == nullptr || (i & 0x1FFF) == 0x1FFF) {
        if (aqhIdxToPtrFn(thread, ctx, i, &map) != 0) map = nullptr;
      } else {
        --map;
      }
      if (map != nullptr) *map = aqhMAP_FREE;
      ctx->SummaryMap[i >> 13] = 0;
    }
    run = next;
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Unload.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhUnloadQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhUnloadQueue);
  AQLayerBlock* b = ctx->Block;
  xcsRC rc = 0;
  if (aqEntryObjType(entry) == aocTYPE_SCRATCHPAD) {
    b->Flags &= ~(aqf::UnwrittenBuffer | aqf::Rechain);
  } else if (b->Flags & aqf::UnwrittenBuffer) {
    rc = aqhUnloadBuffer(ctx, entry);
  } else if (b->Flags & aqf::Rechain) {
    rc = aqqRechainMsgs(ctx, entry);
  }
  if (rc == 0 && (b->Flags & (aqf::UnwrittenBuffer | aqf::Rechain)) == 0) {
    // The bracket's completion releases the heap.
    b->OperationState = aqsSTATE_CHANGING;
    b->RecoveryFlags |= aqr::ReleaseHeap;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhUnloadBuffer(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhUnloadBuffer);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  u32 bufferEnd = 0, fileEnd = 0;
  xcsRC rc = aqhImageSize(ctx, entry, 0, &bufferEnd);
  if (rc == 0) rc = aqhImageSize(ctx, entry, aqhSIZE_FILE_RANGE, &fileEnd);
  if (rc == 0) {
    const u32 length = bufferEnd > aqhBUFFER_BASE ? bufferEnd - aqhBUFFER_BASE : 0;
    if (fileEnd < aqhFILE_BASE) fileEnd = aqhFILE_BASE;
    if (u64{fileEnd} + length > c->Control.MaxFileSize) {
      aqRecord(ctx, fn04::aqhUnloadBuffer, 0, xecSTOP_ALL, xcsMakeInserts(fileEnd, length),
               "aqipThread", ctx, sizeof *ctx, "FileLen", &fileEnd, sizeof fileEnd);
      XTR_RETURN(xecSTOP_ALL);  // the flags stay, and the image is kept
    }
    rc = aqpWriteData(ctx, entry, aqpFILE, ctx->MsgBuffer + aqhBUFFER_BASE, fileEnd, length);
    if (rc == 0) rc = aqpCheckPointQ(ctx, entry, fileEnd + length);
    if (rc == 0 && static_cast<i32>(aqWord(aqEntryAttrs(entry), aqa::CurrentDepth)) < 1) {
      for (AQSCCHAIN& ch : c->Chains) ch.FileHead = ch.FileHead2 = aqqLINK_NONE;
    } else if (rc == 0) {
      c->UnloadEnd = fileEnd;
      b->Flags |= aqf::Rechain;
      // The checkpoint that takes the next step comes sooner; without a
      // running log there is no checkpoint counter to advance.
      const i32 n = aqTuning(aqtune::LogRecsPerUnloadPhase2);
      if (aqmLogStarted()) rc = almAdjustCheckPoint(ctx->Caller, n > 0 ? static_cast<u32>(n) : 0);
    }
  }
  if (rc != 0) b->Flags &= ~aqf::Rechain;
  b->Flags &= ~aqf::UnwrittenBuffer;
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Compaction.
// ---------------------------------------------------------------------------

namespace {

// A message's last run.
AQHSPC* lastRun(aqipThread* ctx, AQHSPC* head) {
  const u32 end = aqhIndexEnd(ctx);
  AQHSPC* s = head;
  for (u32 steps = 0; s != nullptr && s->NextRun != 0 && ++steps <= end;)
    s = aqhSpace(ctx, s->NextRun);
  return s;
}

}  // namespace

XCS_API xcsRC aqhFindLastMsg(aqipThread* ctx, LQH*, AQHSPC** last) {
  XTR_FUNCTION(fn04::aqhFindLastMsg);
  *last = nullptr;
  const u32 end = aqhIndexEnd(ctx);
  u32 best = 0;
  for (u32 p = 0; p <= highestPriority(); ++p) {
    u32 steps = 0;
    for (u32 i = ctx->Ctl->Chains[p].Oldest; i != 0 && ++steps <= end;) {
      AQHSPC* s = aqhSpace(ctx, i);
      if (s == nullptr || (s->Flags & aqs::Initialised) == 0) break;
      const AQHSPC* tail = lastRun(ctx, s);
      if (tail != nullptr && (tail->Flags & aqs::FileRange)) {
        const u32 at = aqqRunPosition(ctx, tail->Index);
        if (*last == nullptr || at > best) {
          best = at;
          *last = s;
        }
      }
      i = s->Newer;
    }
  }
  XTR_RETURN(*last != nullptr ? 0 : arcW_END_OF_LIST);
}

namespace {

// Drops every message not linked into the file's chains.
xcsRC dropUnlinked(aqipThread* ctx, LQH* entry) {
  const u32 end = aqhIndexEnd(ctx);
  for (u32 p = 0; p <= highestPriority(); ++p) {
    u32 steps = 0;
    for (u32 i = ctx->Ctl->Chains[p].Oldest; i != 0 && ++steps <= end;) {
      AQHSPC* s = aqhSpace(ctx, i);
      if (s == nullptr || (s->Flags & aqs::Initialised) == 0) break;
      const u32 newer = s->Newer;
      if ((s->Flags & aqs::Linked) == 0) {
        xcsRC rc = aqhRemoveMsg(ctx, entry, s, aqhact::Get);
        if (rc == 0) rc = dropMessage(ctx, entry, s, (s->Flags & aqs::MsgFlagBits) != 0);
        if (rc != 0) return rc;
      }
      i = newer;
    }
  }
  ctx->Block->RecoveryFlags = 0;
  return 0;
}

// A step that ends: its change undone, the queue idle again.
xcsRC settle(aqipThread* ctx, LQH* entry) {
  const xcsRC rc = aqhRecoverQueue(ctx, entry);
  if (rc == 0) {
    ctx->Block->OperationState = aqsSTATE_IDLE;
    ctx->Block->RecoveryFlags = 0;
  }
  return rc;
}

// One step: the last message of the file moved into the first space that
// gains.  *done says that compaction ends with this step.
xcsRC compactStep(aqipThread* ctx, LQH* entry, void** buffer, u32* size, bool* done) {
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  *done = true;
  AQHSPC* old = nullptr;
  xcsRC rc = aqhFindLastMsg(ctx, entry, &old);
  if (rc == arcW_END_OF_LIST) return 0;
  if (rc != 0) return rc;
  AQHMTE* cached = nullptr;
  rc = aqhDetails(ctx, old, &cached);
  if (rc != 0) return rc;
  // The old message as it stands: the new message's table entry may be the
  // one that held these details.
  AQHMTE oldMsg = *cached;
  oldMsg.Owner = old->Index;
  const u32 length = oldMsg.Details.DataLength;
  if (length > *size) {
    rc = xcsReallocMem(fn04::component, fn04::aqhCompactQueue, length, 0, buffer);
    if (rc == xecS_E_NONE) return 0;
    if (rc != 0) return aqMapStorage(ctx, fn04::aqhCompactQueue, 1, rc);
    *size = length;
  }
  b->RecoveryFlags = 0;
  b->OperationState = aqsSTATE_CHANGING;
  // The copy stays in the file range: the move may only bring a message
  // nearer the file's start.
  AQHSPC* fresh = nullptr;
  rc = aqhLocateSpace(ctx, entry, 0, length, &fresh);
  if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) return settle(ctx, entry);
  if (rc != 0) return rc;
  AQHMTE* newMsg = nullptr;
  aqhAllocMsg(ctx, fresh, &newMsg);
  const AQHSPC* tail = lastRun(ctx, fresh);
  if (tail == nullptr || aqqRunPosition(ctx, tail->Index) >= aqqRunPosition(ctx, old->Index))
    return settle(ctx, entry);
  newMsg->Details = oldMsg.Details;
  fresh->MsgIdHash = old->MsgIdHash;
  fresh->GroupIdHash = old->GroupIdHash;
  fresh->CorrelIdHash = old->CorrelIdHash;
  aqhSetEntryExpiry(fresh, aqhEntryExpiry(old));
  fresh->Flags = (fresh->Flags & ~(aqs::Priority | aqs::MsgFlagBits)) |
                 (old->Flags & (aqs::Priority | aqs::MsgFlagBits));
  // The copy is linked exactly when the message was: a message outside the
  // file's chains is moved without being linked.
  c->OpFlags = static_cast<u16>(old->Flags & (aqs::Linked | aqs::Persistent));
  c->OpCode = 0;
  c->OpMsgIndex = old->Index;
  b->RecoveryFlags |= aqr::Message;
  rc = aqqCopyMsg(ctx, entry, &oldMsg, newMsg, static_cast<u8*>(*buffer));
  if (rc == 0) rc = aqhReplaceMsg(ctx, entry, &oldMsg, newMsg);
  if (rc == 0 && (oldMsg.Details.MsgFlags & aqhMF_ALL)) {
    rc = aqhAddGroupCell(ctx, newMsg);
    if (rc == 0) b->RecoveryFlags |= aqr::GroupCell;
  }
  XCS_FAULT("aqhCompactQueue.moved");
  if (rc == 0) {
    b->OperationState = aqsSTATE_COMMITTED;
    rc = aqhRecoverQueue(ctx, entry);
    if (rc == 0) {
      b->OperationState = aqsSTATE_IDLE;
      b->RecoveryFlags = 0;
      *done = false;
    }
    return rc;
  }
  return zutWorse(rc, settle(ctx, entry));
}

}  // namespace

XCS_API xcsRC aqhCompactQueue(aqipThread* ctx, LQH* entry, u32 dropUnlinkedFlag) {
  XTR_FUNCTION(fn04::aqhCompactQueue);
  const AQLayerBlock* b = ctx->Block;
  if ((b->Flags & aqf::Image) == 0 || (b->Flags & aqf::InUse) != 0 ||
      aqWord(aqEntryAttrs(entry), aqa::Uncommitted) != 0)
    XTR_RETURN(0);
  aqmConnArea* conn = ctx->Conn;
  if (const LSAB* sa = aqAnchor()) memcpy(conn->LastLSN, sa->DataLayerArea.NoTranLSN, 8);
  conn->Transaction = NULL_HSHMEMB;
  conn->UowState = 0;
  conn->LogRecordFlag = 0;
  xcsRC rc = dropUnlinkedFlag == 1 ? dropUnlinked(ctx, entry) : 0;
  void* buffer = nullptr;
  u32 size = 0;
  for (bool done = false; rc == 0 && !done;) rc = compactStep(ctx, entry, &buffer, &size, &done);
  if (buffer != nullptr) xcsFreeMem(fn04::component, buffer);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Reset.
// ---------------------------------------------------------------------------

namespace {

void freeBlock(const HSHMEMS& set, HSHMEMB* h) {
  if (xcsIsNullHSHMEMB(*h)) return;
  const HSHMEMB copy = *h;
  *h = NULL_HSHMEMB;
  xcsFreeMemBlock(set, copy);
}

}  // namespace

XCS_API xcsRC aqhResetQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhResetQueue);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  xcsRC rc = 0;
  if ((b->Flags & aqf::Heap) && c != nullptr && ctx->SpaceDir != nullptr &&
      aqEntryObjType(entry) != aocTYPE_SCRATCHPAD) {
    const u32 g = c->Control.Granularity != 0 ? c->Control.Granularity : 512;
    const u32 fileUnits = c->Control.MaxFileSize > aqhFILE_BASE
                              ? (c->Control.MaxFileSize - aqhFILE_BASE) / g : 0;
    const u32 bufferUnits = c->Control.BufferSize > aqhBUFFER_BASE
                                ? (c->Control.BufferSize - aqhBUFFER_BASE) / g : 0;
    const u32 pages = (fileUnits / 512 + bufferUnits / 512 + 2) / 256 + 1;
    const u32 indexBlocks = fileUnits / 8192 + bufferUnits / 8192 + 2;
    aqForgetSpaceCache(ctx);
    for (u32 i = 0; i < pages; ++i) {
      if (auto* page = zslBlock<HSHMEMB>(ctx->SpaceDir[i])) {
        for (u32 j = 0; j < aqhSPACE_PAGE; ++j) freeBlock(b->SpaceBlockSet, &page[j]);
      }
      freeBlock(b->SpaceBlockSet, &ctx->SpaceDir[i]);
    }
    void* zero = nullptr;
    rc = aqtIdxToNewSpcFn(ctx, 0, &zero);
    for (u32 i = 0; i < indexBlocks; ++i) freeBlock(b->IndexBlockSet, &ctx->IndexDir[i]);
    aqForgetSpaceCache(ctx);
    memset(ctx->SummaryMap, 0, indexBlocks + 1);
    u32 atEnd = 0;
    FNCLink link{};
    lcsFNCLinkFind(&c->CursorList, lcsFIND_FIRST, &atEnd, &link);
    u32 seq[2];
    aqhNullSeq(seq);
    while (atEnd == 0) {
      void* p = nullptr;
      if (xcsHQCtoPTRFn(&link, &p) == 0 && p != nullptr) {
        AQHB* h = static_cast<AQHB*>(p);
        h->Priority = static_cast<i16>(highestPriority());
        memcpy(h->PutSeq, seq, sizeof seq);
        h->State &= static_cast<u8>(~(aqcur::Positioned | aqcur::BrowseLock));
      }
      lcsFNCLinkFind(&c->CursorList, lcsFIND_NEXT, &atEnd, &link);
    }
    aqhInitMsgTable(ctx, c->Control.MsgCacheSize);
  }
  if (c != nullptr) {
    for (AQSCCHAIN& ch : c->Chains) ch = AQSCCHAIN{aqqLINK_NONE, aqqLINK_NONE, 0, 0, 0};
  }
  aqqNoDeferred(ctx);
  b->RecoveryFlags &= ~aqr::ResetImage;
  XTR_RETURN(rc);
}
