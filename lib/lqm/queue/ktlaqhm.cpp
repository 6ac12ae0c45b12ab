// The message table and the message search of a queue's image.
//
// The table caches the details of the messages a search has looked at: a
// home range of 35 (or 34) entries on the table's first whole page, handed
// out from a free stack, then round-robin through the rest; the overflow
// flag says the cursor went 8192 bytes past the home range's page, and the
// next put refills the stack from the home range.  An entry taken from a
// message clears that message's details-cached bit.
//
// The search walks the priority chains from the highest priority down,
// oldest first, comparing the hashes of the space entry before it reads
// any details, and asks the group cells whether a message may be had.
#include <cstring>
#include <initializer_list>

#include "aqh.h"

namespace {

// Counted from the start of the table, header included, because Threshold is measured from the
// same place.
u32 entryOffset(u32 n) { return static_cast<u32>(sizeof(AQHMT) + n * sizeof(AQHMTE)); }

bool sameId(const u8* a, const u8* b) { return memcmp(a, b, 24) == 0; }

u32 md32(const u8* md, u32 offset) { return aqWord(md, offset); }

// The current time's expiry code, read once per search; all bits 1 while
// the clock cannot be read, so that every message with an expiry counts as
// expired.
struct Clock {
  bool read = false;
  u32 code = 0;
  u32 now() {
    if (!read) {
      xcsTIMEVALUE t{};
      code = xcsQueryTime(&t) == 0 ? aqhExpiryCode(xcsTimeValueMillis(t)) : 0xFFFFFF;
      read = true;
    }
    return code;
  }
};

// The descriptor's hashes, made once per search.
struct Wanted {
  // The correlation hash is one byte and the other two are two bytes, so equal hashes prove
  // nothing by themselves. They can rule a message out; bytesMatch or sameId has to confirm it.
  u8 Correl;
  u16 MsgId, Group;
};
// These must stay the same hash functions that setHashes uses when a message is put or loaded.
// With a different function on one side the search would pass over messages that do match.
Wanted wantedOf(const u8* md) {
  return Wanted{aqhCorrelHash(md + vkmd::CorrelId), aqhIdHash(md + vkmd::MsgId),
                aqhIdHash(md + vkmd::GroupId)};
}

// CorrelId or MsgId matching: the space entry's hash first, then the bytes
// of the details.
bool hashMatches(const AQHSPC* s, const Wanted& w, u32 which) {
  return which == aqmo::CorrelId ? s->CorrelIdHash == w.Correl : s->MsgIdHash == w.MsgId;
}
bool bytesMatch(const adtQMSGD& d, const u8* md, u32 which) {
  return which == aqmo::CorrelId ? sameId(d.CorrelId, md + vkmd::CorrelId)
                                 : sameId(d.MsgId, md + vkmd::MsgId);
}

// Traces why the search passed a message over: 1 got but not committed, 2 expired but its put not
// committed, 3 not beyond the cursor's position, 4 CorrelId, 5 MsgId, 6 encumbered, 7 group,
// offset or sequence number, 8 group or segments not available.
void skipped(u32 reason) {
  xtr_parms("aqhCheckMsgChains : internal retcode %lx", static_cast<unsigned long>(reason));
}

}  // namespace

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

XCS_API void aqhAllocMsg(aqipThread* ctx, AQHSPC* head, AQHMTE** msg) {
  // Binds a table entry to the message and hands it back unfilled. The entry may still hold
  // another message's details, so the caller has to overwrite it or give it back with aqhFreeMsg.
  XTR_FUNCTION(fn04::aqhAllocMsg);
  AQHMT* t = aqhTable(ctx);
  u32 n = 0;
  // A count beyond the array is treated like an empty stack, which keeps the pop below inside
  // FreeStack.
  if (t->FreeCount == 0 || t->FreeCount > aqhHOME_ENTRIES) {
    n = t->Next > t->Highest ? 0 : t->Next;
    // The cursor wraps after the highest entry: with Highest 99, handing out 40 leaves Next at 41
    // and handing out 99 leaves it at 0.
    t->Next = static_cast<u16>(n >= t->Highest ? 0 : n + 1);
    // Raised by the round-robin cursor alone; an entry popped from the stack does not set it. It
    // stays at 1 until aqhResetMsgTable clears it.
    if (t->Overflow == 0 && entryOffset(n) > t->Threshold) t->Overflow = 1;
  } else {
    // The last number pushed comes off first. A stack just filled with 3, 4, 5 therefore gives 5,
    // then 4, then 3.
    n = t->FreeStack[--t->FreeCount];
    if (n > t->Highest) n = 0;
  }
  AQHMTE* e = aqhTableEntry(ctx->MsgTable, n);
  // The entry may still belong to another message, either because the cursor came round again or
  // because the stack was refilled with entries in use. That message must lose its Cached bit, or
  // it would go on reading the new owner's details as its own.
  if (e->Owner != 0) {
    AQHSPC* owner = aqhSpace(ctx, e->Owner);
    // The bit is cleared only if the old owner still points at this entry; by now it may be cached
    // in a different one.
    if (owner != nullptr && (owner->Flags & aqs::Cached) != 0 && owner->TableEntry == n)
      owner->Flags &= ~aqs::Cached;
  }
  e->Number = static_cast<u16>(n);
  e->Owner = head->Index;
  head->TableEntry = static_cast<u16>(n);
  // Cached is set before the details are in the entry, which is why aqhLoadMsgDetails frees the
  // entry again when its read fails.
  head->Flags |= aqs::Cached | aqs::Head;
  *msg = e;
}

XCS_API void aqhFreeMsg(aqipThread* ctx, AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhFreeMsg);
  // Owner 0 marks an entry that is already free. Returning here keeps its number from being pushed
  // on the stack a second time.
  if (msg->Owner == 0) return;
  AQHSPC* owner = aqhSpace(ctx, msg->Owner);
  if (owner != nullptr && (owner->Flags & aqs::Cached) != 0 && owner->TableEntry == msg->Number)
    owner->Flags &= ~aqs::Cached;
  msg->Owner = 0;
  AQHMT* t = aqhTable(ctx);
  // The freed number goes on the stack whether or not it lies in the home range. The stack grows
  // no deeper than the last fill left it, and a number that finds no room is still reached by the
  // cursor.
  if (t->FreeCount < t->HomeCount && t->FreeCount < aqhHOME_ENTRIES)
    t->FreeStack[t->FreeCount++] = msg->Number;
}

namespace {

// Numbers are pushed without regard to their owners. An entry still in use is detached from its
// message when aqhAllocMsg hands it out.
void fillStack(AQHMT* t) {
  t->FreeCount = 0;
  for (u32 n = t->HomeFirst; n <= t->HomeLast && t->FreeCount < aqhHOME_ENTRIES; ++n)
    t->FreeStack[t->FreeCount++] = static_cast<u16>(n);
  t->HomeCount = t->FreeCount;
  // The cursor starts just behind the home range, so the stack and the cursor begin on different
  // entries. If the home range reaches the end of the table, it starts at 0.
  t->Next = static_cast<u16>(t->HomeLast >= t->Highest ? 0 : t->HomeLast + 1);
}

}  // namespace

// Brings the table back to its home range after an overflow. aqhPutMessage calls it when the
// queue's depth is 0, and without an overflow it changes nothing.
XCS_API void aqhResetMsgTable(aqipThread* ctx) {
  XTR_FUNCTION(fn04::aqhResetMsgTable);
  AQHMT* t = aqhTable(ctx);
  if (t->Overflow != 1) return;
  t->Overflow = 0;
  fillStack(t);
}

// The table of a new heap.  The home range begins on the first whole page
// of the entries.  The page is found from where the entries lie in their
// page: the extents are attached page-aligned, so every process finds the
// same one, and the threshold is kept as an offset from the table's start.
void aqhInitMsgTable(aqipThread* ctx, u32 cacheSize) {
  AQHMT* t = aqhTable(ctx);
  memset(t, 0, sizeof *t);
  // A cache size of 0 still gives a table of one entry, so Highest is 0 and entry 0 can be handed
  // out.
  const u32 entries = cacheSize == 0 ? 1 : cacheSize;
  t->Highest = static_cast<u16>(entries - 1);
  // Owner 0 has to be written into each entry, because aqhAllocMsg and aqhFreeMsg would take a
  // leftover value for the index of a space entry.
  for (u32 n = 0; n < entries; ++n) aqhTableEntry(ctx->MsgTable, n)->Owner = 0;
  const u32 first = static_cast<u32>(reinterpret_cast<uintptr_t>(aqhTableEntry(ctx->MsgTable, 0)) %
                                     aqhPAGE);
  // The distance from entry 0 to the next page boundary, or 0 when entry 0 already starts a page.
  const u32 d = first == 0 ? 0 : aqhPAGE - first;
  // homeLast is worked out before homeFirst is rounded up, so a range that does not start exactly
  // on the page has one entry fewer. If entries were 100 bytes and d were 250, entry 2 would begin
  // at 200, before the page, and the range would start at 3 with its end unchanged.
  u32 homeFirst = d / sizeof(AQHMTE), homeLast = homeFirst + aqhHOME_ENTRIES - 1;
  if (d % sizeof(AQHMTE) != 0) ++homeFirst;
  // The end is clamped first and the start then follows it. In a table of 10 entries with a
  // computed start of 20, both become 9 and the stack holds that single entry.
  if (homeLast > t->Highest) homeLast = t->Highest;
  if (homeFirst > homeLast) homeFirst = homeLast;
  t->HomeFirst = static_cast<u16>(homeFirst);
  t->HomeLast = static_cast<u16>(homeLast);
  // The home page begins at the header size plus d, and the threshold lies two pages further on.
  // It is compared with the result of entryOffset.
  t->Threshold = static_cast<u32>(sizeof(AQHMT)) + d + 2 * aqhPAGE;
  fillStack(t);
  xtr_parms("aqhInitialiseQueue MessTabPos(%d) FirstPagePos(%d) InitStackBot(%d) "
            "InitStackTop(%d)StackDepth(%d) ThirdPage(%d)",
            static_cast<int>(first), static_cast<int>(d), static_cast<int>(homeFirst),
            static_cast<int>(homeLast), static_cast<int>(t->FreeCount),
            static_cast<int>(t->Threshold));
}

// Reads a message's details from the queue into a table entry, reusing the entry the message
// already has if it is cached. On failure *msg stays null and the message is left without an
// entry.
XCS_API xcsRC aqhLoadMsgDetails(aqipThread* ctx, AQHSPC* head, AQHMTE** msg, u32* after) {
  XTR_FUNCTION(fn04::aqhLoadMsgDetails);
  *msg = nullptr;
  // The space entry has to be marked as the head of a message before this call; aqhLoadMsg sets
  // the flag just ahead of it for that reason.
  if ((head->Flags & aqs::Head) == 0) {
    aqRecord(ctx, fn04::aqhLoadMsgDetails, 0, xecSTOP_ALL, xcsMakeInserts(head->Index), "Spc", head,
             sizeof *head, nullptr, nullptr, 0, 0x2000);
    XTR_RETURN(xecSTOP_ALL);
  }
  AQHMTE* e = nullptr;
  // The bound on TableEntry keeps a number outside the table from being turned into an address;
  // such a message gets a fresh entry instead.
  if ((head->Flags & aqs::Cached) != 0 && head->TableEntry <= aqhTable(ctx)->Highest)
    e = aqhTableEntry(ctx->MsgTable, head->TableEntry);
  else
    aqhAllocMsg(ctx, head, &e);
  const xcsRC rc = aqqLoadMsgDtl(ctx, ctx->Entry, head, e, after);
  if (rc != 0) {
    // Details that were not read are not left standing as the message's.
    aqhFreeMsg(ctx, e);
    XTR_RETURN(rc);
  }
  *msg = e;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The search.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhCheckMsgChains(aqipThread* ctx, u8* md, AQHB* cursor, u32 getOptions,
                                u32 matchOptions, u32 reportClass, u32* index,
                                u32* totalLength) {
  // Returns the first message that passes the tests, as its space index in *index. When nothing
  // passes, *index is 0 and the result is lrcE_NO_MSG_AVAILABLE. A null totalLength also switches
  // off the expiry test.
  XTR_FUNCTION(fn04::aqhCheckMsgChains);
  *index = 0;
  AQSC* c = ctx->Ctl;
  // Held below aqqPRIORITIES because it indexes the Chains array.
  const u32 highest = aqipGData->HighPriority < aqqPRIORITIES ? aqipGData->HighPriority
                                                              : aqqPRIORITIES - 1;
  i32 start = static_cast<i32>(highest);
  u32 nullSeq[2];
  aqhNullSeq(nullSeq);
  u32 cmp[2] = {nullSeq[0], nullSeq[1]};
  u32 startIndex = 0;
  // A browse-next resumes from the cursor. In logical order with a valid group state it resumes
  // from the place where the group or message started, otherwise from the current position. A
  // valid index is used directly; failing that, the put sequence number becomes a filter.
  if ((getOptions & aqgo::BrowseNext) != 0 && cursor != nullptr) {
    if ((getOptions & aqgo::LogicalOrder) != 0 && (cursor->State & aqcur::GroupStateValid) != 0) {
      start = cursor->StartPriority;
      if (cursor->State & aqcur::StartValid) startIndex = cursor->StartIndex;
      else memcpy(cmp, cursor->StartPutSeq, sizeof cmp);
    } else {
      start = cursor->Priority;
      if (cursor->State & aqcur::Positioned) startIndex = cursor->Index;
      else memcpy(cmp, cursor->PutSeq, sizeof cmp);
    }
  }
  if (start > static_cast<i32>(highest)) start = static_cast<i32>(highest);
  bool filter = cmp[0] != nullSeq[0] || cmp[1] != nullSeq[1];
  const Wanted wanted = wantedOf(md);
  Clock clock;
  const u32 bound = aqhIndexEnd(ctx);

  for (i32 p = start; p >= 0; --p) {
    AQSCCHAIN& chain = c->Chains[p];
    const u32 from = startIndex;
    // The resume index belongs to the first chain walked; lower priorities begin at their own
    // oldest message or hint.
    startIndex = 0;
    if (chain.Oldest == 0) {
      memcpy(cmp, nullSeq, sizeof cmp);
      continue;
    }
    // Only a search without an id match, a browse-next or a position filter may move the hint. The
    // others pass over messages that a later get could still want.
    bool plain = (matchOptions & (aqmo::MsgId | aqmo::CorrelId)) == 0 &&
                 (getOptions & aqgo::BrowseNext) == 0 && !filter;
    u32 idx = chain.Oldest;
    if (from != 0) {
      AQHSPC* at = aqhSpace(ctx, from);
      // Resuming means starting after the cursor's message. If that was the newest, idx is 0 and
      // the search drops to the next priority; if the entry is no longer a message head, the chain
      // is searched from its oldest.
      idx = at != nullptr && (at->Flags & aqs::Head) != 0 ? at->Newer : chain.Oldest;
    } else if (chain.Hint != 0 && aqipGData->GetPerf == 0) {
      idx = chain.Hint;
    }
    for (u32 steps = 0; idx != 0; ++steps) {
      AQHSPC* s = aqhSpace(ctx, idx);
      // A chain cannot hold more messages than there are space entries, so more steps than the
      // bound mean that the links run in a circle. The search stops with an error instead of
      // looping.
      if (s == nullptr || steps > bound) {
        aqRecord(ctx, fn04::aqhCheckMsgChains, 0, xecSTOP_ALL, xcsMakeInserts(idx, p));
        XTR_RETURN(xecSTOP_ALL);
      }
      const u32 self = idx;
      // The step to the newer message is taken before the tests, so that each continue below moves
      // on.
      idx = s->Newer;
      u32 effective = matchOptions;
      if (s->Flags & aqs::GotUncommitted) {
        skipped(1);
        continue;
      }
      if (totalLength != nullptr) {
        const u32 code = aqhEntryExpiry(s);
        // Code 0 means no expiry, and the comparison is strict: at time code 500 a message with
        // 499 is expired and one with 500 is not.
        if (code != 0 && (s->Flags & aqs::Expired) == 0 && code < clock.now())
          s->Flags |= aqs::Expired;
        if (s->Flags & aqs::Expired) {
          if (s->Flags & (aqs::GotUncommitted | aqs::PutUncommitted)) {
            skipped(2);
            continue;
          }
          // No match option applies to an expired message. It is returned whatever ids or group
          // the caller asked for, provided the position filter and the encumbrance check let it
          // through.
          effective = 0;
        }
      }
      AQHMTE* m = nullptr;
      // Loads the details at most once for this message, and not before a test needs them. A
      // message ruled out by its flags or hash takes no table entry.
      auto details = [&]() -> xcsRC { return m != nullptr ? 0 : aqhDetails(ctx, s, &m); };
      xcsRC rc = 0;
      if (filter) {
        if ((rc = details()) != 0) XTR_RETURN(rc);
        if (!aqhSeqGreater(m->Details.PutSeq, cmp)) {
          skipped(3);
          continue;
        }
        // The chain runs oldest first, so once one message lies beyond the position the ones
        // behind it need no comparison.
        filter = false;
      }
      u32 idSkip = 0;
      for (const u32 which : {aqmo::CorrelId, aqmo::MsgId}) {
        if ((effective & which) == 0 || idSkip != 0) continue;
        if (!hashMatches(s, wanted, which)) {
          idSkip = which;
          break;
        }
        if ((rc = details()) != 0) XTR_RETURN(rc);
        if (!bytesMatch(m->Details, md, which)) idSkip = which;
      }
      if (idSkip != 0) {
        skipped(idSkip == aqmo::CorrelId ? 4 : 5);
        continue;
      }
      xcsRC code = 0;
      const u32 free = aqhCheckMsgUnencumbered(ctx, self, cursor, &code, nullptr);
      if (code != 0) XTR_RETURN(code);
      if (plain) {
        // The hint is set before the result of the check is looked at. It thus names the first
        // message that got this far, even an encumbered one, which may become free later and must
        // not be skipped by the next search.
        chain.Hint = self;
        plain = false;
      }
      if (!free) {
        skipped(6);
        continue;
      }
      if (effective & (aqmo::GroupId | aqmo::Offset | aqmo::MsgSeqNumber)) {
        if ((rc = details()) != 0) XTR_RETURN(rc);
        const adtQMSGD& d = m->Details;
        if ((effective & aqmo::GroupId) &&
            (s->GroupIdHash != wanted.Group || !sameId(d.GroupId, md + vkmd::GroupId) ||
             (reportClass != aqhREPORT_ANY && d.ReportClass != reportClass))) {
          skipped(7);
          continue;
        }
        if ((effective & aqmo::Offset) && d.Offset != md32(md, vkmd::Offset)) {
          skipped(7);
          continue;
        }
        if ((effective & aqmo::MsgSeqNumber) && d.MsgSeqNumber != md32(md, vkmd::MsgSeqNumber)) {
          skipped(7);
          continue;
        }
      }
      if ((rc = details()) != 0) XTR_RETURN(rc);
      // This is the message's own length; aqhChkGroupGetOptions replaces it with the total of the
      // segments for a complete-message get.
      if (totalLength != nullptr) *totalLength = m->Details.DataLength;
      if ((s->Flags & aqs::MsgFlagBits) != 0 && (s->Flags & aqs::Expired) == 0) {
        u32 available = 0;
        rc = aqhChkGroupGetOptions(ctx, &available, s, cursor, getOptions, totalLength);
        if (rc != 0) XTR_RETURN(rc);
        if (!available) {
          skipped(8);
          continue;
        }
      }
      *index = self;
      XTR_RETURN(0);
    }
    memcpy(cmp, nullSeq, sizeof cmp);
  }
  XTR_RETURN(lrcE_NO_MSG_AVAILABLE);
}

// Decides whether the get options that wait for a whole group or for all segments let this message
// be given now. *available stays 1 when none of them applies.
XCS_API xcsRC aqhChkGroupGetOptions(aqipThread* ctx, u32* available, AQHSPC* head,
                                    AQHB* cursor, u32 getOptions, u32* totalLength) {
  XTR_FUNCTION(fn04::aqhChkGroupGetOptions);
  *available = 1;
  AQHMTE* m = nullptr;
  xcsRC rc = aqhDetails(ctx, head, &m);
  if (rc != 0) XTR_RETURN(rc);
  // A copy, not a reference: the table entry can pass to another message as soon as further
  // details are loaded, and the values are needed after the checks below.
  const adtQMSGD d = m->Details;
  const u32 checkTran = ctx->Conn->UowState != 0 ? 1 : 0;
  const HSHMEMB tran = ctx->Conn->Transaction;
  const bool logical = (getOptions & aqgo::LogicalOrder) != 0;
  const bool complete = (getOptions & aqgo::CompleteMsg) != 0;
  // In logical order the whole group is checked at its first message alone. A logical get that has
  // reached sequence number 2 skips the check; one without logical order makes it for whichever
  // message it found.
  if ((getOptions & aqgo::AllMsgsAvailable) && (head->Flags & aqs::InGroup) &&
      !(logical && !(d.Offset == 0 && d.MsgSeqNumber == 1))) {
    rc = aqhChkAllMsgsAvailable(ctx, available, d.GroupId, cursor, checkTran, tran);
    if (rc != 0) XTR_RETURN(rc);
  }
  u32 total = d.DataLength;
  if (*available && (getOptions & (aqgo::CompleteMsg | aqgo::AllSegmentsAvailable))) {
    // Later segments are likewise exempt in logical order, but not for a complete-message get,
    // which needs the total length from this check.
    if ((head->Flags & aqs::Segment) && !(logical && !complete && d.Offset != 0)) {
      rc = aqhChkAllSegmentsAvailable(ctx, available, d.GroupId, d.MsgSeqNumber,
                                      complete ? d.ReportClass : aqhREPORT_ANY, &total, cursor,
                                      checkTran, tran);
      if (rc != 0) XTR_RETURN(rc);
    }
  }
  if (complete && totalLength != nullptr) *totalLength = total;
  XTR_RETURN(0);
}

namespace {

// The key of a logical-order get from the caller's descriptor.
aqtGRPSEGSTATE keyFromDescriptor(const u8* md) {
  aqtGRPSEGSTATE k{};
  memcpy(k.GroupId, md + vkmd::GroupId, 24);
  k.GroupIdHash = aqhIdHash(k.GroupId);
  k.NextSeqNumber = md32(md, vkmd::MsgSeqNumber);
  k.NextOffset = md32(md, vkmd::Offset);
  if (static_cast<i32>(k.NextSeqNumber) > 1) k.Flags |= aqhMF_IN_GROUP;
  if (static_cast<i32>(k.NextOffset) > 0) k.Flags |= aqhMF_SEGMENT;
  k.ReportClass = zutReportClass(md32(md, vkmd::MsgType), md32(md, vkmd::Feedback));
  return k;
}

// MsgId and CorrelId of a found message against the descriptor, hash first.
bool idsMatch(const AQHSPC* s, const adtQMSGD& d, const u8* md, u32 match) {
  const Wanted w = wantedOf(md);
  for (const u32 which : {aqmo::CorrelId, aqmo::MsgId}) {
    if ((match & which) && (!hashMatches(s, w, which) || !bytesMatch(d, md, which))) return false;
  }
  return true;
}

// The group check of a found message: 0 when its group or segments can be
// given now, lrcE_NO_MSG_AVAILABLE when not yet, or the check's own code.
xcsRC groupReady(aqipThread* ctx, AQHSPC* s, AQHB* cursor, u32 getOptions, u32* totalLength) {
  // Starts at 0 but is read only after a successful check, which has set it.
  u32 available = 0;
  const xcsRC rc = aqhChkGroupGetOptions(ctx, &available, s, cursor, getOptions, totalLength);
  if (rc != 0) return rc;
  return available ? 0 : lrcE_NO_MSG_AVAILABLE;
}

}  // namespace

// Finds the message in one of four ways: under the cursor, next in a logical browse, next in a
// group named by the descriptor, or by searching the chains. The last two have made the group
// check by the time they finish; the first two leave it to the end through checkGroup.
XCS_API xcsRC aqhLocateMessage(aqipThread* ctx, LQH* entry, AQHB* cursor, aqhGETREQ* request,
                               u32 getOptions, u32 matchOptions, u32 reportClass,
                               AQHMTE** msg, u32* totalLength) {
  XTR_FUNCTION(fn04::aqhLocateMessage);
  (void)entry;
  *msg = nullptr;
  xtr_parms("GetOptions (%lx), MatchOptions (%lx), ReportType(%x)",
            static_cast<unsigned long>(getOptions), static_cast<unsigned long>(matchOptions),
            reportClass);
  xtr_data(fn04::aqhLocateMessage, request, 48);
  u8* md = aqhDescriptor(request);
  const bool browse = (getOptions & (aqgo::BrowseFirst | aqgo::BrowseNext)) != 0;
  const bool logical = (getOptions & aqgo::LogicalOrder) != 0;
  const u32 ids = matchOptions & (aqmo::MsgId | aqmo::CorrelId);
  u32 idx = 0;
  xcsRC rc = 0;
  bool checkGroup = false;

  if (getOptions & (aqgo::MsgUnderCursor | aqgo::BrowseUnderCursor)) {
    if (cursor == nullptr || (cursor->State & aqcur::Positioned) == 0)
      XTR_RETURN(lrcE_NO_MSG_UNDER_CURSOR);
    idx = cursor->Index;
    AQHSPC* s = aqhSpace(ctx, idx);
    if (s == nullptr || (s->Flags & aqs::Head) == 0) XTR_RETURN(lrcE_NO_MSG_UNDER_CURSOR);
    xcsRC code = 0;
    const u32 free = aqhCheckMsgUnencumbered(ctx, idx, cursor, &code, nullptr);
    if (code != 0) XTR_RETURN(code);
    if (!free) XTR_RETURN(lrcE_NO_MSG_UNDER_CURSOR);
    // A complete message can only be taken from its first segment, so a cursor resting on a later
    // one is refused.
    if (getOptions & aqgo::CompleteMsg) {
      AQHMTE* m = nullptr;
      if ((rc = aqhDetails(ctx, s, &m)) != 0) XTR_RETURN(rc);
      if (m->Details.Offset != 0) XTR_RETURN(lrcE_INVALID_MSG_UNDER_CURSOR);
    }
    checkGroup = true;
  } else if (browse && logical && cursor != nullptr &&
             (cursor->State & aqcur::GroupStateValid) != 0 &&
             (cursor->GroupState.Flags & (aqhMF_SEGMENT | aqhMF_IN_GROUP)) != 0) {
    // Works on a copy, so that setting the offset to 0 for a complete message does not disturb the
    // cursor's own state.
    aqtGRPSEGSTATE key = cursor->GroupState;
    if (getOptions & aqgo::CompleteMsg) key.NextOffset = 0;
    // Within a group the cursor already fixes which message comes next. Match options can only
    // confirm it, and one that disagrees is an error rather than a reason to search further.
    if (((matchOptions & aqmo::Offset) && md32(md, vkmd::Offset) != key.NextOffset) ||
        ((matchOptions & aqmo::MsgSeqNumber) &&
         md32(md, vkmd::MsgSeqNumber) != key.NextSeqNumber) ||
        ((matchOptions & aqmo::GroupId) && !sameId(md + vkmd::GroupId, key.GroupId)))
      XTR_RETURN(lrcE_MATCH_OPTIONS_ERROR);
    u32 found = 0;
    if ((rc = aqhFindNextLogical(ctx, &key, cursor, &idx, &found)) != 0) XTR_RETURN(rc);
    if (!found) XTR_RETURN(lrcE_NO_MSG_AVAILABLE);
    AQHSPC* s = aqhSpace(ctx, idx);
    AQHMTE* m = nullptr;
    if (s == nullptr) XTR_RETURN(lrcE_NO_MSG_AVAILABLE);
    if ((rc = aqhDetails(ctx, s, &m)) != 0) XTR_RETURN(rc);
    if (ids != 0 && !idsMatch(s, m->Details, md, ids)) XTR_RETURN(lrcE_MATCH_OPTIONS_ERROR);
    checkGroup = true;
  } else if (!browse && logical && (matchOptions & aqmo::GroupId)) {
    const aqtGRPSEGSTATE key = keyFromDescriptor(md);
    u32 found = 0;
    if ((rc = aqhFindNextLogical(ctx, &key, cursor, &idx, &found)) != 0) XTR_RETURN(rc);
    AQHSPC* s = found ? aqhSpace(ctx, idx) : nullptr;
    if (s == nullptr) XTR_RETURN(lrcE_NO_MSG_AVAILABLE);
    // The group check comes before the details are fetched, because it may load other messages and
    // so take over table entries.
    if ((rc = groupReady(ctx, s, cursor, getOptions, totalLength)) != 0) XTR_RETURN(rc);
    AQHMTE* m = nullptr;
    if ((rc = aqhDetails(ctx, s, &m)) != 0) XTR_RETURN(rc);
    if (ids != 0 && !idsMatch(s, m->Details, md, ids)) {
      // An id mismatch in the middle of a group or message, say at sequence number 2, is a
      // contradiction in the request. At the start it just means that no such message is there.
      XTR_RETURN((key.Flags & (aqhMF_IN_GROUP | aqhMF_SEGMENT)) != 0 ? lrcE_MATCH_OPTIONS_ERROR
                                                                     : lrcE_NO_MSG_AVAILABLE);
    }
    // The stored persistence is widened with its sign, so a stored -1 compares equal to a
    // descriptor word of 0xFFFFFFFF.
    if ((getOptions & aqgo::SyncpointIfPersistent) &&
        static_cast<u32>(static_cast<i32>(m->Details.Persistence)) != md32(md, vkmd::Persistence))
      XTR_RETURN(lrcE_INCONSISTENT_UOW);
  } else {
    u32 match = matchOptions;
    if (browse && logical) {
      if ((match & aqmo::Offset) && md32(md, vkmd::Offset) != 0) XTR_RETURN(lrcE_MATCH_OPTIONS_ERROR);
      if ((match & aqmo::MsgSeqNumber) && md32(md, vkmd::MsgSeqNumber) != 1)
        XTR_RETURN(lrcE_MATCH_OPTIONS_ERROR);
      // A logical browse that is not inside a group may only land on the start of one, so offset 0
      // and sequence number 1 are forced as match values. They are written through md and not put
      // back afterwards.
      match |= aqmo::Offset | aqmo::MsgSeqNumber;
      aqSetWord(md, vkmd::Offset, 0);
      aqSetWord(md, vkmd::MsgSeqNumber, 1);
    }
    rc = aqhCheckMsgChains(ctx, md, cursor, getOptions, match, reportClass, &idx, totalLength);
    if (rc != 0) XTR_RETURN(rc);
  }

  AQHSPC* s = aqhSpace(ctx, idx);
  if (s == nullptr) XTR_RETURN(lrcE_NO_MSG_AVAILABLE);
  if (checkGroup && (s->Flags & (aqs::Segment | aqs::InGroup)) != 0 &&
      (rc = groupReady(ctx, s, cursor, getOptions, totalLength)) != 0)
    XTR_RETURN(rc);
  AQHMTE* m = nullptr;
  // Fetched again although some paths above already had the details, since the group check can
  // have given their table entry to another message.
  if ((rc = aqhDetails(ctx, s, &m)) != 0) XTR_RETURN(rc);
  xtr_parms("Msg Found (adtQMSGD)");
  xtr_data(fn04::aqhLocateMessage, &m->Details, sizeof m->Details);
  *msg = m;
  XTR_RETURN(0);
}
