// Space and message cells of a queue's image: the index map of every
// granule of the file and buffer ranges (0 free, 1 persistent, 2
// non-persistent) with a summary map of index blocks known to be full, the
// 32-byte space entries, the search for and claim of free runs, and the
// message's life in its priority chain with the object entry's counters.
//
// Before a multi-step change the queue-layer block gets the recovery flag
// that lets the next bracket repair it (0x80 space being claimed, 0x400 a
// chain insertion, 0x800 a chain removal).  Index blocks, space pages and
// space blocks are made on first use and live as long as the heap.
#include <cstring>

#include "aqh.h"
#include "atm.h"
#include "kpi.h"

namespace {

constexpr u32 kRecLocate = 0x0080, kRecInsert = 0x0400, kRecUnlink = 0x0800;
constexpr u32 kPageSize = aqhSPACE_PAGE * sizeof(HSHMEMB);       // 9216
constexpr u32 kSpaceBlockSize = aqhSPACE_BLOCK * sizeof(AQHSPC);  // 16384

// The entry's six counters, read and written in its attribute record.
struct Counters {
  u8* a;
  i32 get(u32 w) const { return static_cast<i32>(aqWord(a, w)); }
  void add(u32 w, i32 d) const { aqSetWord(a, w, static_cast<u32>(get(w) + d)); }
};

void countDepth(const Counters& c, const AQHSPC* head, i32 d) {
  c.add(aqa::CurrentDepth, d);
  const i32 priority = static_cast<i32>(head->Flags & aqs::Priority);
  if (priority >= c.get(aqa::PriorityThreshold)) c.add(aqa::AboveThreshold, d);
}

void recordSpace(aqipThread* ctx, fn04::Row fn, u32 probe, u32 index) {
  aqRecord(ctx, fn, probe, xecSTOP_ALL, xcsMakeInserts(index), "Index", &index, sizeof index);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------

u32 aqhIndexEnd(aqipThread* ctx) {
  const aqhRANGE* f = aqhFileRange(ctx->Ctl);
  const aqhRANGE* b = aqhBufferRange(ctx->Ctl);
  return b->Limit > f->Limit ? b->Limit : f->Limit;
}

AQHSPC* aqhSpace(aqipThread* ctx, u32 index) {
  if (index != 0 && index == ctx->CachedIndex && ctx->CachedEntry != nullptr)
    return static_cast<AQHSPC*>(ctx->CachedEntry);
  // An index read from shared memory is checked against the ranges before
  // it reaches the directories.
  if (ctx->SpaceDir == nullptr || ctx->Ctl == nullptr || index >= aqhIndexEnd(ctx)) return nullptr;
  void* p = nullptr;
  aqtIdxToSpcFn(xihThreadBlock(), ctx, index, &p);
  return static_cast<AQHSPC*>(p);
}

AQSCCHAIN* aqhChainOf(aqipThread* ctx, const AQHSPC* head) {
  const u32 priority = head->Flags & aqs::Priority;
  if (priority < aqqPRIORITIES) return &ctx->Ctl->Chains[priority];
  aqRecord(ctx, fn04::aqhAddMsg, 9, lrcE_OBJECT_DAMAGED, xcsMakeInserts(head->Index, priority),
           "Spc", head, sizeof *head);
  return nullptr;
}

void aqhNullSeq(u32 seq[2]) {
  const LSAB* sa = aqAnchor();
  if (sa == nullptr) {
    seq[0] = seq[1] = 0;
    return;
  }
  memcpy(seq, sa->DataLayerArea.NullQSeqn, 8);
}

// ---------------------------------------------------------------------------
// Index map and space blocks.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhIdxToPtrFn(XIHT* thread, aqipThread* ctx, u32 index, u8** address) {
  // The index blocks the call reached last are converted once.
  if (u8* cached = aqCachedBlock(ctx->CachedMapBlock, ctx->CachedMap, (index >> 13) + 1)) {
    *address = cached + (index & 0x1FFF);
    return 0;
  }
  XTR_FUNCTION(fn04::aqhIdxToPtrFn);
  *address = nullptr;
  xcsRC rc = 0;
  HSHMEMB* h = &ctx->IndexDir[index >> 13];
  if (xcsIsNullHSHMEMB(*h)) {
    rc = aqhAllocSpcIdx(ctx, index, address);
  } else {
    u8* block = static_cast<u8*>(xcsHSHMEMBtoPTRFn_t(thread, h));
    if (block != nullptr)
      aqCacheBlock(ctx->CachedMapBlock, ctx->CachedMap, &ctx->CachedMapNext, (index >> 13) + 1,
                   block);
    if (block == nullptr) {
      // A directory slot that names no block is the queue's damage, not
      // the queue manager's: the slot is shared memory.
      aqRecord(ctx, fn04::aqhIdxToPtrFn, 1, lrcE_OBJECT_DAMAGED, xcsMakeInserts(index),
               "IndexDir", h, sizeof *h);
      XTR_RETURN(lrcE_OBJECT_DAMAGED);
    }
    *address = block + (index & 0x1FFF);
  }
  if (rc != 0) {
    aqRecord(ctx, fn04::aqhIdxToPtrFn, 0, xecSTOP_ALL, xcsMakeInserts(index, rc));
    *address = nullptr;
    XTR_RETURN(xecSTOP_ALL);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqhAllocSpcIdx(aqipThread* ctx, u32 index, u8** address) {
  XTR_FUNCTION(fn04::aqhAllocSpcIdx);
  *address = nullptr;
  HSHMEMB h{};
  void* p = nullptr;
  xcsRC rc = xcsAllocateMemBlock(ctx->Block->IndexBlockSet, aqhINDEX_BLOCK_SIZE, 0, &h, nullptr);
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&h, &p);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqhAllocSpcIdx, 0, rc));
  u8* block = static_cast<u8*>(p);
  memset(block, 0, aqhINDEX_BLOCK + 1);  // the map, then the byte that stops a scan
  block[aqhINDEX_BLOCK + 1] = 0x10;
  ctx->IndexDir[index >> 13] = h;
  *address = block + (index & 0x1FFF);
  XTR_RETURN(0);
}

XCS_API xcsRC aqhAllocSpcBlk(aqipThread* ctx, u32 index, void** entry) {
  XTR_FUNCTION(fn04::aqhAllocSpcBlk);
  constexpr fn04::Row fn = fn04::aqhAllocSpcBlk;
  *entry = nullptr;
  AQLayerBlock* b = ctx->Block;
  XIHT* thread = xihThreadBlock();
  HSHMEMB* dir = &ctx->SpaceDir[index >> 17];
  // Pages and blocks come from the set the heap's release gives them back
  // to.
  const HSHMEMS set = b->SpaceBlockSet;
  const bool newPage = xcsIsNullHSHMEMB(*dir);
  HSHMEMB pageHandle = *dir;
  HSHMEMB* page = nullptr;
  xcsRC rc = 0;
  if (newPage) {
    void* p = nullptr;
    rc = xcsAllocateMemBlock(set, kPageSize, xcsSHM_CLEAR, &pageHandle, nullptr);
    if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&pageHandle, &p);
    if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn, 0, rc));
    page = static_cast<HSHMEMB*>(p);
  } else {
    page = static_cast<HSHMEMB*>(xcsHSHMEMBtoPTRFn_t(thread, dir));
    if (page == nullptr) XTR_RETURN(aqMapStorage(ctx, fn, 1, xecS_E_INVALID_HSMB));
  }
  HSHMEMB* slot = &page[(index & 0x1FFFF) >> 9];
  AQHSPC* block = nullptr;
  if (xcsIsNullHSHMEMB(*slot)) {
    HSHMEMB h{};
    void* p = nullptr;
    rc = xcsAllocateMemBlock(set, kSpaceBlockSize, 0, &h, nullptr);
    if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&h, &p);
    if (rc != 0) {
      if (newPage) xcsFreeMemBlock(set, pageHandle);
      XTR_RETURN(aqMapStorage(ctx, fn, 2, rc));
    }
    block = static_cast<AQHSPC*>(p);
    const u32 base = index & ~0x1FFu;
    const u32 bufferFirst = aqhBufferRange(ctx->Ctl)->First;
    for (u32 i = 0; i < aqhSPACE_BLOCK; ++i) {
      AQHSPC& e = block[i];
      memset(&e, 0, sizeof e);
      const u32 n = base + i;
      if (n == 0) continue;
      e.Flags = n < bufferFirst ? (aqs::Initialised | aqs::FileRange) : aqs::Initialised;
      e.Index = n;
    }
    *slot = h;
  } else {
    block = static_cast<AQHSPC*>(xcsHSHMEMBtoPTRFn_t(thread, slot));
    if (block == nullptr) XTR_RETURN(aqMapStorage(ctx, fn, 1, xecS_E_INVALID_HSMB));
  }
  if (newPage) *dir = pageHandle;
  *entry = &block[index & 0x1FF];
  XTR_RETURN(0);
}

XCS_API xcsRC aqhResetSpcBlk(aqipThread* ctx, u32 index) {
  XTR_FUNCTION(fn04::aqhResetSpcBlk);
  XIHT* thread = xihThreadBlock();
  HSHMEMB* dir = &ctx->SpaceDir[index >> 17];
  if (xcsIsNullHSHMEMB(*dir)) XTR_RETURN(0);
  auto* page = static_cast<HSHMEMB*>(xcsHSHMEMBtoPTRFn_t(thread, dir));
  if (page == nullptr) XTR_RETURN(0);
  HSHMEMB* slot = &page[(index & 0x1FFFF) >> 9];
  if (xcsIsNullHSHMEMB(*slot)) XTR_RETURN(0);
  auto* block = static_cast<AQHSPC*>(xcsHSHMEMBtoPTRFn_t(thread, slot));
  if (block == nullptr) XTR_RETURN(0);
  const aqhRANGE* f = aqhFileRange(ctx->Ctl);
  for (u32 i = 0; i < aqhSPACE_BLOCK; ++i) {
    if (block[i].Index >= f->First && block[i].Index < f->Limit) block[i].Flags |= aqs::FileRange;
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Claiming space.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhAllocateSpace(aqipThread* ctx, LQH* entry, u32 previous, u32 start, u32 limit,
                               u16 wanted, u8 mapValue, u16* obtained) {
  XTR_FUNCTION(fn04::aqhAllocateSpace);
  constexpr fn04::Row fn = fn04::aqhAllocateSpace;
  (void)entry;
  XIHT* thread = xihThreadBlock();
  // A start at or past the limit is refused before it is converted: the
  // limit keeps every conversion inside the directories.
  if (start >= limit || start == 0 || limit > aqhIndexEnd(ctx)) {
    recordSpace(ctx, fn, 0, start);
    XTR_RETURN(xecSTOP_ALL);
  }
  u8* map = nullptr;
  xcsRC rc = aqhIdxToPtrFn(thread, ctx, start, &map);
  void* p = nullptr;
  if (rc == 0) rc = aqtIdxToNewSpcFn(ctx, start, &p);
  if (rc != 0) XTR_RETURN(rc);
  AQHSPC* run = static_cast<AQHSPC*>(p);
  AQHSPC* prev = nullptr;
  if (previous != 0) {
    prev = aqhSpace(ctx, previous);
    if (prev == nullptr) {
      recordSpace(ctx, fn, 1, previous);
      XTR_RETURN(xecSTOP_ALL);
    }
  }
  if (*map != aqhMAP_FREE) {
    recordSpace(ctx, fn, 0, start);
    XTR_RETURN(xecSTOP_ALL);
  }
  run->Flags &= aqs::Initialised | aqs::FileRange;
  run->Newer = run->Older = run->NextRun = 0;
  run->RunLength = 1;
  if (prev != nullptr) {
    if (prev->NextRun != 0 || (prev->Flags & aqs::Allocated) == 0) {
      recordSpace(ctx, fn, 1, previous);
      XTR_RETURN(xecSTOP_ALL);
    }
    run->Flags |= aqs::Allocated;
    prev->NextRun = start;
  } else {
    ctx->Ctl->OpIndex = start;
    run->Flags |= aqs::Allocated;
  }
  *map = mapValue;
  u32 i = start + 1;
  while (run->RunLength < wanted && i < limit) {
    if ((i & 0x1FFF) == 0) {
      rc = aqhIdxToPtrFn(thread, ctx, i, &map);
      if (rc != 0) XTR_RETURN(rc);
    } else {
      ++map;
    }
    if (*map != aqhMAP_FREE) break;
    *map = mapValue;
    ++run->RunLength;
    ++i;
  }
  if (obtained != nullptr) *obtained = run->RunLength;
  if (run->RunLength < wanted) {
    if (obtained == nullptr) {
      recordSpace(ctx, fn, 2, start);
      XTR_RETURN(xecSTOP_ALL);
    }
    XTR_RETURN(lrcE_Q_SPACE_NOT_AVAILABLE);
  }
  XTR_RETURN(0);
}

namespace {

// The search of one range for a free index at or after from.  A block's
// summary byte says it is known to be full; a non-persistent message
// leaves them alone until its first scan runs to the end of a block (the
// block it shares with the file range is never marked that way).
struct FreeSearch {
  aqipThread* ctx;
  XIHT* thread;
  bool useSummary;

  xcsRC find(const aqhRANGE& r, u32 from, u32* found) {
    *found = 0;
    u32 i = from;
    while (i < r.Limit) {
      const u32 blk = i >> 13;
      if (useSummary && ctx->SummaryMap[blk] == 1) {
        // Skipped to the next block's first index, so that no index of the
        // next block is passed over.
        i = (blk + 1) << 13;
        continue;
      }
      u8* map = nullptr;
      const xcsRC rc = aqhIdxToPtrFn(thread, ctx, i, &map);
      if (rc != 0) return rc;
      const u32 at = i & 0x1FFF;
      const u8* zero = static_cast<const u8*>(memchr(map, 0, aqhINDEX_BLOCK + 1 - at));
      const u32 pos = at + static_cast<u32>(zero - map);
      if (pos < aqhINDEX_BLOCK) {
        const u32 index = (blk << 13) + pos;
        if (index < r.Limit) *found = index;
        return 0;
      }
      // A scan that covered the block from its first index, or from where
      // this call's claims left everything before it taken, marks it full.
      if (useSummary) ctx->SummaryMap[blk] = 1;
      useSummary = true;
      i = (blk + 1) << 13;
    }
    return 0;
  }
};

}  // namespace

XCS_API xcsRC aqhLocateSpace(aqipThread* ctx, LQH* entry, u32 nonPersistent, u32 dataLength,
                             AQHSPC** head) {
  XTR_FUNCTION(fn04::aqhLocateSpace);
  *head = nullptr;
  AQSC* c = ctx->Ctl;
  c->OpIndex = 0;
  ctx->Block->RecoveryFlags |= kRecLocate;
  const u32 g = c->Control.Granularity;
  const u8 mapValue = nonPersistent ? aqhMAP_NON_PERSISTENT : aqhMAP_PERSISTENT;
  FreeSearch search{ctx, xihThreadBlock(), nonPersistent == 0};
  bool inBuffer = nonPersistent != 0;
  u32 remaining = dataLength;
  u32 previous = 0, next = 0, first = 0;
  xcsRC rc = 0;
  for (;;) {
    const aqhRANGE r = inBuffer ? *aqhBufferRange(c) : *aqhFileRange(c);
    u32 at = 0;
    rc = search.find(r, next != 0 ? next : r.First, &at);
    if (rc != 0) break;
    if (at == 0) {
      if (inBuffer) {
        inBuffer = false;
        next = 0;
        continue;
      }
      rc = lrcE_Q_SPACE_NOT_AVAILABLE;
      break;
    }
    const u32 header = first == 0 ? aqhRECORD_HEADER : aqhPART_HEADER;
    const u16 wanted = static_cast<u16>((u64{remaining} + header - 1) / g + 1);
    u16 got = 0;
    rc = aqhAllocateSpace(ctx, entry, previous, at, r.Limit, wanted, mapValue, &got);
    if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) rc = 0;
    if (rc != 0) break;
    const u64 room = u64{got} * g - header;
    remaining -= room < remaining ? static_cast<u32>(room) : remaining;
    if (first == 0) first = at;
    previous = at;
    next = at + got;
    if (remaining == 0) break;
  }
  if (rc != 0) {
    if (c->OpIndex != 0) aqhReleaseSpace(ctx, entry, c->OpIndex);
    XTR_RETURN(rc);
  }
  *head = aqhSpace(ctx, first);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Messages in the image.
// ---------------------------------------------------------------------------

xcsRC aqhDetails(aqipThread* ctx, AQHSPC* head, AQHMTE** msg) {
  if ((head->Flags & aqs::Cached) != 0 && head->TableEntry <= aqhTable(ctx)->Highest) {
    *msg = aqhTableEntry(ctx->MsgTable, head->TableEntry);
    return 0;
  }
  return aqhLoadMsgDetails(ctx, head, msg, nullptr);
}

namespace {

// Links head into its chain on the newer side of after (0: at the oldest
// end).
void linkAfter(aqipThread* ctx, AQSCCHAIN& chain, AQHSPC* head, u32 after) {
  const u32 self = head->Index;
  AQHSPC* older = after != 0 ? aqhSpace(ctx, after) : nullptr;
  const u32 newerIndex = older != nullptr ? older->Newer : chain.Oldest;
  head->Older = after;
  head->Newer = newerIndex;
  if (older != nullptr) older->Newer = self;
  else chain.Oldest = self;
  if (AQHSPC* newer = newerIndex != 0 ? aqhSpace(ctx, newerIndex) : nullptr) newer->Older = self;
  else chain.Newest = self;
}

void unlink(aqipThread* ctx, AQSCCHAIN& chain, const AQHSPC* head) {
  if (AQHSPC* newer = head->Newer != 0 ? aqhSpace(ctx, head->Newer) : nullptr)
    newer->Older = head->Older;
  else chain.Newest = head->Older;
  if (AQHSPC* older = head->Older != 0 ? aqhSpace(ctx, head->Older) : nullptr)
    older->Newer = head->Newer;
  else chain.Oldest = head->Newer;
  if (chain.Hint == head->Index) chain.Hint = head->Older;
}

// The hint survives only a message placed at the newest end with older
// messages behind it.
void settleHint(AQSCCHAIN& chain, const AQHSPC* head) {
  if (!(chain.Newest == head->Index && head->Older != 0)) chain.Hint = 0;
}

// Inserts by put sequence number: on the newer side of the newest message
// whose number is lower; equal numbers are passed.
xcsRC insertBySequence(aqipThread* ctx, AQSCCHAIN& chain, AQHSPC* head) {
  AQHMTE* mine = nullptr;
  xcsRC rc = aqhDetails(ctx, head, &mine);
  if (rc != 0) return rc;
  const u32 seq[2] = {mine->Details.PutSeq[0], mine->Details.PutSeq[1]};
  u32 at = chain.Newest;
  for (u32 steps = 0; at != 0; ++steps) {
    AQHSPC* s = aqhSpace(ctx, at);
    if (s == nullptr || steps >= aqhIndexEnd(ctx)) return xecSTOP_ALL;  // a broken chain
    AQHMTE* other = nullptr;
    rc = aqhDetails(ctx, s, &other);
    if (rc != 0) return rc;
    if (aqhSeqGreater(seq, other->Details.PutSeq)) break;
    at = s->Older;
  }
  linkAfter(ctx, chain, head, at);
  return 0;
}

}  // namespace

XCS_API xcsRC aqhAddMsg(aqipThread* ctx, LQH* entry, AQHSPC* head, u32 action) {
  XTR_FUNCTION(fn04::aqhAddMsg);
  using namespace aqhact;
  const Counters n{aqEntryAttrs(entry)};
  const bool counted = action == Put || action == PutInUow || action == BackoutGet ||
                       action == LoadFirstChain || action == LoadSecondChain;
  if (action == PutInUow || action == LoadInDoubtGet) n.add(aqa::Uncommitted, 1);
  if (action == CommitPut || action == BackoutGet) n.add(aqa::Uncommitted, -1);
  if (counted) {
    countDepth(n, head, 1);
    if (n.get(aqa::HighDepth) < n.get(aqa::CurrentDepth))
      aqSetWord(n.a, aqa::HighDepth, aqWord(n.a, aqa::CurrentDepth));
  }
  if (action == Put || action == PutInUow) n.add(aqa::Enqueued, 1);

  AQSCCHAIN* at = aqhChainOf(ctx, head);
  if (at == nullptr) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  AQSCCHAIN& chain = *at;
  xcsRC rc = 0;
  if (action == Put || action == PutInUow || action == LoadFirstChain) {
    ctx->Block->RecoveryFlags |= kRecInsert;
    linkAfter(ctx, chain, head, chain.Newest);
    settleHint(chain, head);
  } else if (action == LoadSecondChain || action == LoadInDoubtGet) {
    rc = insertBySequence(ctx, chain, head);
    if (rc != 0) XTR_RETURN(rc);
    settleHint(chain, head);
  } else if (action == BackoutGet) {
    settleHint(chain, head);
  }

  const bool wake = (ctx->Block->Flags & aqf::InUse) != 0 &&
                    (action == Put || action == PutInUow ||
                     (action == BackoutGet && (head->Flags & aqs::PutUncommitted) == 0) ||
                     (action == CommitPut && (head->Flags & aqs::GotUncommitted) == 0));
  if (!wake) XTR_RETURN(0);
  AQHMTE* msg = nullptr;
  rc = aqhDetails(ctx, head, &msg);
  if (rc != 0) XTR_RETURN(rc);
  const adtQMSGD& d = msg->Details;
  u32 allSegments = 1, allMsgs = 1;
  if (head->Flags & aqs::Segment) {
    rc = aqhChkAllSegmentsAvailable(ctx, &allSegments, d.GroupId, d.MsgSeqNumber, aqhREPORT_ANY,
                                    nullptr, nullptr, 0, NULL_HSHMEMB);
    if (rc != 0) XTR_RETURN(rc);
  }
  if (head->Flags & aqs::InGroup) {
    rc = aqhChkAllMsgsAvailable(ctx, &allMsgs, d.GroupId, nullptr, 0, NULL_HSHMEMB);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(kpiTickle(ctx->Caller, aqEntryHandle(entry), d.MsgId, d.CorrelId, d.GroupId,
                       d.Offset, d.MsgSeqNumber, d.ReportClass, action, allMsgs, allSegments));
}

XCS_API xcsRC aqhRemoveMsg(aqipThread* ctx, LQH* entry, AQHSPC* head, u32 action) {
  XTR_FUNCTION(fn04::aqhRemoveMsg);
  using namespace aqhact;
  const Counters n{aqEntryAttrs(entry)};
  if (action == BackoutPut || action == CommitGet) n.add(aqa::Uncommitted, -1);
  if (action == GetInUow) n.add(aqa::Uncommitted, 1);
  if (action == BackoutPut || action == Get || action == GetInUow) countDepth(n, head, -1);
  if (action == Get || action == GetInUow) n.add(aqa::Dequeued, 1);
  if (action != GetInUow) {
    AQSCCHAIN* chain = aqhChainOf(ctx, head);
    if (chain == nullptr) XTR_RETURN(lrcE_OBJECT_DAMAGED);
    ctx->Block->RecoveryFlags |= kRecUnlink;
    unlink(ctx, *chain, head);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqhReplaceMsg(aqipThread* ctx, LQH* entry, const AQHMTE* oldMsg,
                            const AQHMTE* newMsg) {
  XTR_FUNCTION(fn04::aqhReplaceMsg);
  (void)entry;
  AQHSPC* from = aqhSpace(ctx, oldMsg->Owner);
  AQHSPC* to = aqhSpace(ctx, newMsg->Owner);
  if (from == nullptr || to == nullptr) XTR_RETURN(0);
  AQSCCHAIN* at = aqhChainOf(ctx, from);
  if (at == nullptr) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  ctx->Block->RecoveryFlags |= kRecInsert | kRecUnlink;
  AQSCCHAIN& chain = *at;
  const u32 older = from->Older;
  unlink(ctx, chain, from);
  linkAfter(ctx, chain, to, older);
  settleHint(chain, to);
  XTR_RETURN(0);
}

// Soft-log entries, as the queue layer fills them (76 bytes; the
// transaction manager allocates them and owns the handle, the state word
// and the last words): the queue's handle at 0, the head index at 36, the
// kind at 40, the state at 44 (0x04 completed).
namespace {
constexpr u32 kSleIndex = 36, kSleCompleted = 0x04;
}  // namespace

XCS_API u32 aqhInTrans(HSHMEMB transaction, HSHMEMB queue, u32 index) {
  XTR_FUNCTION(fn04::aqhInTrans);
  const ATXN* r = zslBlock<ATXN>(transaction);
  if (r == nullptr || memcmp(r->EyeCatcher, "ATXN", 4) != 0 || r->CurrentSlot > 1) XTR_RETURN(0);
  const ATXP* p = zslBlock<ATXP>(r->SoftLog[r->CurrentSlot]);
  if (p == nullptr || memcmp(p->EyeCatcher, "ATXP", 4) != 0) XTR_RETURN(0);
  const u32 used = r->EntriesUsed;
  for (u32 i = 0; i < used; ++i) {
    // Past the header's entries they lie in its chain of extents.
    if (i >= p->Capacity && p->PerExtent == 0) break;
    const SoftLogEntry* e = atmSoftLogEntry(p, i);
    if (e == nullptr) break;
    if ((e->Flags & kSleCompleted) != 0 &&
        aqWord(reinterpret_cast<const u8*>(e), kSleIndex) == index &&
        aqhSameHandle(e->Entry, queue))
      XTR_RETURN(1);
  }
  XTR_RETURN(0);
}
