// Groups and segments of a queue's image: one group cell "AVGC" per
// GroupId on the queue, under it one message cell "AVMC" per MsgSeqNumber
// (and report class), under a segmented message one segment cell "AVSC"
// per segment, all 196-byte quick cells of the one group-cell block of
// AQMG.  The lists are ordered (MsgSeqNumber then report class; Offset then
// report class), so every check stops at the first gap.  The cells answer
// whether a message may be had now, whether a group or a logical message
// is complete, which message comes next in logical order, and who holds a
// segmented message's logical-message lock.
//
// A new cell is filled before the link that makes it reachable is
// written; a cell is unlinked before it is freed.
#include <cstring>

#include "aqh.h"
#include "hlgrank.h"

namespace {

// A null handle gives a null pointer, so the list walks below end on the cell pointer alone.
template <class Cell>
Cell* cellAt(const HQC& h) {
  if (xcsIsNullHQC(h)) return nullptr;
  return static_cast<Cell*>(xcsHQCtoPTRFn_t(xihThreadBlock(), &h));
}

bool sameId(const u8* a, const u8* b) { return memcmp(a, b, 24) == 0; }

void recordDetails(aqipThread* ctx, fn04::Row fn, u32 probe, const AQHMTE* msg) {
  aqRecord(ctx, fn, probe, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(msg->Owner),
           "Message Details (adtQMSGD)", &msg->Details, sizeof msg->Details);
}

// The group-cell block, made by the first cell any queue needs.  Queues
// under different entry mutexes may need it at once, so the making is done
// under AQMG's own mutex.
xcsRC cellBlock(aqipThread* ctx, HQCB* block) {
  // Gives the block at once when it exists; otherwise makes it under the mutex. A failure leaves
  // GroupCells null, so the next caller tries again.
  AQMG* g = aqipGData;
  if (!xcsIsNullHSHMEMB(g->GroupCells)) {
    *block = g->GroupCells;
    return 0;
  }
  xcsLockRankCheck(krank::QueueGlobal, 0);
  xcsRC rc = xcsRequestMutexSemFn(&g->Mutex, -1);
  // An owner that died still leaves the mutex with this caller, so the code goes on and must
  // release it below.
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) return aqMapStorage(ctx, fn04::aqhAddGroupCell, 1, rc);
  xcsLockRankTaken(krank::QueueGlobal, &g->Mutex);
  XCS_FAULT("aqhAddGroupCell.blockMutex");
  // Tested again under the mutex: two threads may both have found no block, and without this the
  // second would allocate another and overwrite the first one's handle.
  if (xcsIsNullHSHMEMB(g->GroupCells)) {
    i32 count = aqTuning(aqtune::DefaultQGroupCellCount);
    // A tuning value of zero or less falls back to 2048 cells.
    if (count <= 0) count = 2048;
    HQCB made{};
    rc = xcsAllocateQuickCellBlock(g->Set, aqhCELL_SIZE, static_cast<u32>(count), &made);
    if (rc == 0) g->GroupCells = made;
  }
  xcsLockRankGiven(&g->Mutex);
  xcsReleaseMutexSemFn(&g->Mutex);
  // Mapped only after the mutex is released, so the error path does not keep it.
  if (rc != 0) return aqMapStorage(ctx, fn04::aqhAddGroupCell, 1, rc);
  *block = g->GroupCells;
  return 0;
}

// A zeroed cell with its eyecatcher and block.
template <class Cell>
xcsRC newCell(aqipThread* ctx, fn04::Row fn, u32 probe, const char* eye, HQC* handle, Cell** cell) {
  HQCB block{};
  xcsRC rc = cellBlock(ctx, &block);
  if (rc != 0) return rc;
  rc = xcsAllocateQuickCell(block, handle);
  void* p = nullptr;
  if (rc == 0) rc = xcsHQCtoPTRFn(handle, &p);
  if (rc != 0) return aqMapStorage(ctx, fn, probe, rc);
  // Clears the full cell size, not just sizeof(Cell), so nothing from an earlier use of the cell
  // remains. Flags, holders and lock owners thus start at zero.
  memset(p, 0, aqhCELL_SIZE);
  *cell = static_cast<Cell*>(p);
  memcpy((*cell)->EyeCatcher, eye, 4);
  (*cell)->Block = block;
  (*cell)->Next = NULL_HQC;
  return 0;
}

// Unlinks the cell that *link names and frees it to its block.
template <class Cell>
xcsRC dropCell(aqipThread* ctx, fn04::Row fn, u32 probe, HQC* link) {
  // The handle is copied first because *link is overwritten below and the free still needs it.
  const HQC h = *link;
  Cell* c = cellAt<Cell>(h);
  if (c == nullptr) {
    // A handle that names no cell: the rest of the list is given up.
    *link = NULL_HQC;
    return aqMapStorage(ctx, fn, probe, xecS_E_INVALID_HSMB);
  }
  // The block and the Next handle are read while the cell is still allocated; after the free its
  // contents cannot be relied on.
  const HQCB block = c->Block;
  *link = c->Next;
  c->EyeCatcher[0] = '?';
  return aqMapStorage(ctx, fn, probe, xcsFreeQuickCell(block, h));
}

// The group cell of a GroupId (hash first), and the link that names it.
AVGC* findGroup(aqipThread* ctx, u16 hash, const u8* groupId, HQC** linkOut = nullptr) {
  // Walks by the address of the link, not by the cell, so a caller can unlink the group through
  // linkOut without knowing its predecessor. The hash is a quick filter; the 24-byte id decides.
  // When nothing matches, linkOut is left as it was.
  HQC* link = &ctx->Block->GroupCellList;
  while (AVGC* g = cellAt<AVGC>(*link)) {
    if (g->Hash == hash && sameId(g->GroupId, groupId)) {
      if (linkOut != nullptr) *linkOut = link;
      return g;
    }
    link = &g->Next;
  }
  return nullptr;
}
AVGC* findGroup(aqipThread* ctx, const u8* groupId, HQC** linkOut = nullptr) {
  return findGroup(ctx, aqhIdHash(groupId), groupId, linkOut);
}

// The stretch of the original message that a segment covers. A report may carry less data than the
// segment it reports on: with OriginalLength 1000 and DataLength 100 it covers 1000, so the next
// Offset expected is 1000 further on.
u32 segmentLength(const adtQMSGD& d) {
  return d.ReportClass != 0 ? d.OriginalLength : d.DataLength;
}

bool classMatches(u32 wanted, u8 have) { return wanted == aqhREPORT_ANY || wanted == have; }

// The message cell of a message as removal and commit find it, and its link.
HQC* findMsgLink(HQC* list, const AQHMTE* msg) {
  // A segment is matched by MsgSeqNumber alone, since segments of several report classes share one
  // message cell. A whole message must also match in report class and index, because several whole
  // messages may carry the same MsgSeqNumber and removal must hit the right one.
  const adtQMSGD& d = msg->Details;
  const bool segment = (d.MsgFlags & aqhMF_SEGMENT) != 0;
  for (HQC* link = list; AVMC* m = cellAt<AVMC>(*link); link = &m->Next) {
    if (m->MsgSeqNumber != static_cast<i32>(d.MsgSeqNumber)) continue;
    const bool cellSegment = (m->Flags & aqhMF_SEGMENT) != 0;
    if (segment ? cellSegment
                : (!cellSegment && m->ReportClass == d.ReportClass && m->Index == msg->Owner))
      return link;
  }
  return nullptr;
}

// The segment message cell of a GroupId and MsgSeqNumber.
AVMC* findSegmentCell(AVGC* g, u32 msgSeqNumber) {
  for (AVMC* m = cellAt<AVMC>(g->Messages); m != nullptr; m = cellAt<AVMC>(m->Next)) {
    if (m->MsgSeqNumber == static_cast<i32>(msgSeqNumber) && (m->Flags & aqhMF_SEGMENT) != 0)
      return m;
  }
  return nullptr;
}

// Sets or clears the uncommitted mark of a last member by the caller's
// unit of work.  A last member put outside a unit of work clears a mark
// that a backed-out earlier put of it left.
void markLast(aqipThread* ctx, u16* flags, u16 presentBit, u16 uncommittedBit, HSHMEMB* holder) {
  *flags |= presentBit;
  // The holder is kept beside the mark so that held() can let the same unit of work past its own
  // uncommitted member.
  if (ctx->Conn->UowState != 0) {
    *holder = ctx->Conn->Transaction;
    *flags |= uncommittedBit;
  } else {
    *flags &= static_cast<u16>(~uncommittedBit);
    *holder = NULL_HSHMEMB;
  }
}

// Tells whether an uncommitted last member stands in the caller's way. With checkTransaction 0 the
// mark holds against everyone; otherwise it does not hold against the unit of work that set it.
bool held(u16 flags, u16 uncommittedBit, const HSHMEMB& holder, u32 checkTransaction,
          const HSHMEMB& transaction) {
  if ((flags & uncommittedBit) == 0) return false;
  return !(checkTransaction != 0 && aqhSameHandle(transaction, holder));
}

}  // namespace

// ---------------------------------------------------------------------------
// Recording and removing messages.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhAddGroupCell(aqipThread* ctx, const AQHMTE* msg) {
  // Finds or makes the group's cell, hands the message to aqhAddMsgCell, and marks the group when
  // its last message arrives. The mark comes after the message cell is in place, so a failed add
  // leaves the flags unchanged.
  XTR_FUNCTION(fn04::aqhAddGroupCell);
  const adtQMSGD& d = msg->Details;
  HQCB block{};
  xcsRC rc = cellBlock(ctx, &block);
  if (rc != 0) XTR_RETURN(rc);
  AVGC* g = findGroup(ctx, d.GroupId);
  if (g == nullptr) {
    HQC h{};
    rc = newCell(ctx, fn04::aqhAddGroupCell, 3, "AVGC", &h, &g);
    if (rc != 0) XTR_RETURN(rc);
    // Stored so that findGroup can pass over other groups without comparing ids, and so that a
    // caller with a saved hash need not compute it again.
    g->Hash = aqhIdHash(d.GroupId);
    memcpy(g->GroupId, d.GroupId, 24);
    g->Messages = NULL_HQC;
    g->Holder = NULL_HSHMEMB;
    HQC* link = &ctx->Block->GroupCellList;
    while (AVGC* c = cellAt<AVGC>(*link)) link = &c->Next;
    *link = h;
  }
  rc = aqhAddMsgCell(ctx, &g->Messages, msg);
  if (rc != 0) XTR_RETURN(rc);
  // A message with neither group flag is a group of its own and so its last member. Any segment of
  // the last message sets this too, not just the final one; aqhChkAllMsgsAvailable still checks
  // that message's segments.
  const bool last = (d.MsgFlags & aqhMF_LAST_IN_GROUP) != 0 ||
                    (d.MsgFlags & (aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP)) == 0;
  if (last) markLast(ctx, &g->Flags, aqhGC_LAST_PRESENT, aqhGC_UNCOMMITTED, &g->Holder);
  XTR_RETURN(0);
}

// Keeps the list ordered for the checks that stop at a gap. A whole message gets a cell of its
// own; a segment joins the segment cell of its MsgSeqNumber, or makes one if the walk finds none.
XCS_API xcsRC aqhAddMsgCell(aqipThread* ctx, HQC* list, const AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhAddMsgCell);
  const adtQMSGD& d = msg->Details;
  const bool segment = (d.MsgFlags & aqhMF_SEGMENT) != 0;
  const i32 seq = static_cast<i32>(d.MsgSeqNumber);
  HQC* link = list;
  AVMC* own = nullptr;
  while (AVMC* m = cellAt<AVMC>(*link)) {
    // Tested before the order, so that a segment of a lower report class joins this cell instead
    // of stopping in front of it because the cell's own class is higher.
    if (segment && (m->Flags & aqhMF_SEGMENT) != 0 && m->MsgSeqNumber == seq) {
      own = m;
      break;
    }
    // Equal keys are passed, so a newcomer goes behind them. Among (1,0), (2,0), (2,1), (3,0), a
    // new (2,0) goes between (2,0) and (2,1).
    if (m->MsgSeqNumber > seq || (m->MsgSeqNumber == seq && m->ReportClass > d.ReportClass)) break;
    link = &m->Next;
  }
  if (own == nullptr) {
    HQC h{};
    xcsRC rc = newCell(ctx, fn04::aqhAddMsgCell, 5, "AVMC", &h, &own);
    if (rc != 0) XTR_RETURN(rc);
    // For a segmented message these are the flags of the segment that arrived first; later
    // segments keep their own flags in their segment cells.
    own->Flags = static_cast<u16>(d.MsgFlags & aqhMF_ALL);
    // The indexes of a segmented message stand in its segment cells, so the message cell has none;
    // for a whole message this is the index that the availability checks use.
    own->Index = segment ? 0 : msg->Owner;
    own->ReportClass = d.ReportClass;
    own->MsgSeqNumber = seq;
    own->Segments = NULL_HQC;
    aqhNullSeq(own->LockOwner);
    own->Holder = NULL_HSHMEMB;
    own->Next = *link;
    *link = h;
  }
  if (segment) {
    const xcsRC rc = aqhAddSegmentCell(ctx, &own->Segments, msg);
    if (rc != 0) XTR_RETURN(rc);
    // The message cell learns here that its last segment is present. Segments can arrive in any
    // order, so this does not yet mean that the message is complete.
    if (d.MsgFlags & aqhMF_LAST_SEGMENT)
      markLast(ctx, &own->Flags, aqhMC_LAST_SEGMENT, aqhMC_UNCOMMITTED, &own->Holder);
  }
  XTR_RETURN(0);
}

// Inserts by Offset, then report class, behind any equal cell. An add always makes a new cell;
// duplicates are not refused here.
XCS_API xcsRC aqhAddSegmentCell(aqipThread* ctx, HQC* list, const AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhAddSegmentCell);
  const adtQMSGD& d = msg->Details;
  const i32 offset = static_cast<i32>(d.Offset);
  HQC* link = list;
  while (AVSC* s = cellAt<AVSC>(*link)) {
    if (s->Offset > offset || (s->Offset == offset && s->ReportClass > d.ReportClass)) break;
    link = &s->Next;
  }
  HQC h{};
  AVSC* s = nullptr;
  const xcsRC rc = newCell(ctx, fn04::aqhAddSegmentCell, 7, "AVSC", &h, &s);
  if (rc != 0) XTR_RETURN(rc);
  s->Flags = static_cast<u16>(d.MsgFlags & aqhMF_ALL);
  s->Index = msg->Owner;
  s->ReportClass = d.ReportClass;
  s->Offset = offset;
  // Two lengths are kept: SegmentLength moves the expected Offset along, DataLength adds up to the
  // data a caller would receive.
  s->SegmentLength = segmentLength(d);
  s->DataLength = d.DataLength;
  s->Next = *link;
  *link = h;
  XTR_RETURN(0);
}

// Removal works from the bottom up: the segment cell goes first, then the message cell once it has
// no segments, then the group cell once it has no messages. An error at one level stops the levels
// above it.
XCS_API xcsRC aqhDeleteGroupCell(aqipThread* ctx, const AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhDeleteGroupCell);
  HQC* link = nullptr;
  AVGC* g = findGroup(ctx, msg->Details.GroupId, &link);
  if (g == nullptr) {
    recordDetails(ctx, fn04::aqhDeleteGroupCell, 1, msg);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  xcsRC rc = aqhDeleteMsgCell(ctx, &g->Messages, msg);
  if (rc == 0 && xcsIsNullHQC(g->Messages))
    rc = dropCell<AVGC>(ctx, fn04::aqhDeleteGroupCell, 2, link);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhDeleteMsgCell(aqipThread* ctx, HQC* list, const AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhDeleteMsgCell);
  HQC* link = findMsgLink(list, msg);
  if (link == nullptr) {
    recordDetails(ctx, fn04::aqhDeleteMsgCell, 5, msg);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  AVMC* m = cellAt<AVMC>(*link);
  xcsRC rc = 0;
  if (msg->Details.MsgFlags & aqhMF_SEGMENT) rc = aqhDeleteSegmentCell(ctx, &m->Segments, msg);
  // A whole message has no segments, so this test drops its cell at once; a segmented message
  // keeps its cell until the last segment cell is gone.
  if (rc == 0 && xcsIsNullHQC(m->Segments)) rc = dropCell<AVMC>(ctx, fn04::aqhDeleteMsgCell, 6, link);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhDeleteSegmentCell(aqipThread* ctx, HQC* list, const AQHMTE* msg) {
  XTR_FUNCTION(fn04::aqhDeleteSegmentCell);
  const adtQMSGD& d = msg->Details;
  for (HQC* link = list; AVSC* s = cellAt<AVSC>(*link); link = &s->Next) {
    // The index is compared as well, since two segments may agree in Offset, length and report
    // class and only the one being removed may go.
    if (s->Offset == static_cast<i32>(d.Offset) && s->SegmentLength == segmentLength(d) &&
        s->ReportClass == d.ReportClass && s->Index == msg->Owner)
      XTR_RETURN(dropCell<AVSC>(ctx, fn04::aqhDeleteSegmentCell, 9, link));
  }
  recordDetails(ctx, fn04::aqhDeleteSegmentCell, 8, msg);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}

// Lifts the uncommitted marks that markLast set when the message was put. The space's flags are
// tested first, so members that are last in nothing cost no lookup.
XCS_API xcsRC aqhCommitGroupCell(aqipThread* ctx, AQHSPC* head) {
  XTR_FUNCTION(fn04::aqhCommitGroupCell);
  const u32 f = head->Flags;
  if ((f & (aqs::LastSegment | aqs::LastInGroup)) == 0) XTR_RETURN(0);
  AQHMTE* msg = nullptr;
  xcsRC rc = aqhDetails(ctx, head, &msg);
  if (rc != 0) XTR_RETURN(rc);
  AVGC* g = findGroup(ctx, msg->Details.GroupId);
  if (g == nullptr) {
    recordDetails(ctx, fn04::aqhCommitGroupCell, 1, msg);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  // The group's last member: the last message of a group (whole, or its
  // last segment), or the last segment of a message in no group, which
  // forms its own group.
  const bool inGroup = (f & (aqs::InGroup | aqs::LastInGroup)) != 0;
  // A middle segment of the group's last message has LastInGroup and Segment but not LastSegment,
  // so the group's mark stays until the final segment commits.
  const bool lastOfGroup =
      ((f & aqs::LastInGroup) && (!(f & aqs::Segment) || (f & aqs::LastSegment))) ||
      (!inGroup && (f & aqs::LastSegment));
  // The holder is left in place; held() does not look at it once the flag is clear.
  if (lastOfGroup) g->Flags &= static_cast<u16>(~aqhGC_UNCOMMITTED);
  // Separate from the group's mark: the last segment of a message in mid-group clears the message
  // cell's mark alone.
  if (f & aqs::LastSegment) {
    HQC* link = findMsgLink(&g->Messages, msg);
    if (link == nullptr) {
      recordDetails(ctx, fn04::aqhCommitGroupCell, 5, msg);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    cellAt<AVMC>(*link)->Flags &= static_cast<u16>(~aqhMC_UNCOMMITTED);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Availability.
// ---------------------------------------------------------------------------

XCS_API u32 aqhCheckMsgUnencumbered(aqipThread* ctx, u32 index, AQHB* cursor, xcsRC* code,
                                    u32* visible) {
  // Gives two answers: the return value says whether the message may be had now, visible whether
  // it counts as present at all. A missing space or an uncommitted get clears both; an uncommitted
  // put or a lock clears only the first.
  XTR_FUNCTION(fn04::aqhCheckMsgUnencumbered);
  u32 free = 1, seen = 1;
  AQHSPC* s = aqhSpace(ctx, index);
  if (s == nullptr || (s->Flags & aqs::GotUncommitted) != 0) {
    free = seen = 0;
  } else {
    if (s->Flags & aqs::PutUncommitted) {
      // An uncommitted put is open only to the unit of work that made it, so without one the
      // message is not free. In state 2 a nonpersistent message is refused even before that unit
      // of work is asked.
      const u32 state = ctx->Conn->UowState;
      if (state == 0 || (state == 2 && (s->Flags & aqs::Persistent) == 0) ||
          aqhInTrans(ctx->Conn->Transaction, aqEntryHandle(ctx->Entry), index) == 0)
        free = 0;
    }
    // A caller that comes in with an error already set gets the unit-of-work tests alone; the lock
    // tests are skipped and the error is kept.
    if (*code == 0) {
      // The lock does not stop the cursor that holds it, known by its BrowseLock state and by
      // standing on this very index.
      if ((s->Flags & aqs::BrowseLocked) &&
          !(cursor != nullptr && (cursor->State & aqcur::BrowseLock) && cursor->Index == index))
        free = 0;
      // The logical-message lock covers a whole segmented message, so each segment must ask its
      // message cell. The holder's own cursor passes when its PutSeq pair equals the lock's owner.
      if (s->Flags & aqs::Segment) {
        AQHMTE* msg = nullptr;
        *code = aqhDetails(ctx, s, &msg);
        u32 locked = 0, owner[2] = {0, 0};
        if (*code == 0)
          *code = aqhLogicalMsgLock(ctx, msg->Details.GroupId, msg->Details.MsgSeqNumber, 0, 0,
                                    aqhQUERY, &locked, owner);
        if (*code == 0 && locked &&
            !(cursor != nullptr && (cursor->Mode & aqcur::LogicalLock) &&
              cursor->PutSeq[0] == owner[0] && cursor->PutSeq[1] == owner[1]))
          free = 0;
      }
    }
  }
  if (visible != nullptr) *visible = seen;
  xtr_parms("Msg Unencumbered (T/F)(%d)", static_cast<int>(free));
  XTR_RETURN(free);
}

namespace {

u32 unencumbered(aqipThread* ctx, u32 index, AQHB* cursor, xcsRC* code) {
  return aqhCheckMsgUnencumbered(ctx, index, cursor, code, nullptr);
}

}  // namespace

// Decides whether a whole logical message can be had: first it finds the message cell for the
// MsgSeqNumber, then it adds up the segments from Offset 0 until the last one is reached without a
// gap.
XCS_API xcsRC aqhChkAllSegmentsAvailable(aqipThread* ctx, u32* all, const u8* groupId,
                                         u32 msgSeqNumber, u32 reportClass, u32* dataLength,
                                         AQHB* cursor, u32 checkTransaction,
                                         HSHMEMB transaction) {
  XTR_FUNCTION(fn04::aqhChkAllSegmentsAvailable);
  *all = 0;
  AVGC* g = findGroup(ctx, groupId);
  if (g == nullptr) XTR_RETURN(0);
  xcsRC rc = 0;
  AVMC* m = nullptr;
  for (AVMC* c = cellAt<AVMC>(g->Messages); c != nullptr; c = cellAt<AVMC>(c->Next)) {
    if (c->MsgSeqNumber != static_cast<i32>(msgSeqNumber)) continue;
    // A segmented message is taken whatever its cell's report class, because the class is tested
    // on each segment below; a whole message must match and be available here.
    if (c->Flags & aqhMF_SEGMENT) {
      m = c;
      break;
    }
    if (classMatches(reportClass, c->ReportClass) && unencumbered(ctx, c->Index, cursor, &rc)) {
      m = c;
      break;
    }
    if (rc != 0) XTR_RETURN(rc);
  }
  if (m == nullptr) XTR_RETURN(0);
  // A whole message is complete by itself. dataLength is not written on this path.
  if ((m->Flags & aqhMF_SEGMENT) == 0) {
    *all = 1;
    XTR_RETURN(0);
  }
  // A cheap way out: without a last segment, or with one still uncommitted by another unit of
  // work, the walk could not succeed.
  if ((m->Flags & aqhMC_LAST_SEGMENT) == 0 ||
      held(m->Flags, aqhMC_UNCOMMITTED, m->Holder, checkTransaction, transaction))
    XTR_RETURN(0);
  // Segments of another report class are passed over before the Offset is
  // compared: they stand interleaved with this class's segments.
  u32 expected = 0, total = 0;
  for (AVSC* s = cellAt<AVSC>(m->Segments); s != nullptr; s = cellAt<AVSC>(s->Next)) {
    if (!classMatches(reportClass, s->ReportClass)) continue;
    // Segments at 0 (length 1000) and 1000 (length 500, last) move expected to 1000, then 1500,
    // and the message is complete. Were the second at 1200, the walk would end here and the answer
    // stay 0.
    if (s->Offset != static_cast<i32>(expected)) break;
    if (!unencumbered(ctx, s->Index, cursor, &rc)) {
      if (rc != 0) XTR_RETURN(rc);
      // The expected Offset does not move, so another segment at the same Offset can still fill
      // the place; if none does, the next higher Offset ends the walk.
      continue;
    }
    expected += s->SegmentLength;
    total += s->DataLength;
    if (s->Flags & aqhMF_LAST_SEGMENT) {
      *all = 1;
      break;
    }
  }
  if (*all && dataLength != nullptr) *dataLength = total;
  xtr_parms("ASA(T/F) (%d), Msg Length (%ld), DataLength (%ld)", static_cast<int>(*all),
            static_cast<long>(expected), static_cast<long>(total));
  XTR_RETURN(0);
}

// The same gap test one level up: messages must run 1, 2, 3 and so on up to the last of the group,
// each available, and each segmented one complete.
XCS_API xcsRC aqhChkAllMsgsAvailable(aqipThread* ctx, u32* all, const u8* groupId, AQHB* cursor,
                                     u32 checkTransaction, HSHMEMB transaction) {
  XTR_FUNCTION(fn04::aqhChkAllMsgsAvailable);
  *all = 0;
  AVGC* g = findGroup(ctx, groupId);
  // The flag only saves a walk that is bound to fail; when it is set, the loop must still reach
  // the last message itself.
  if (g == nullptr || (g->Flags & aqhGC_LAST_PRESENT) == 0 ||
      held(g->Flags, aqhGC_UNCOMMITTED, g->Holder, checkTransaction, transaction))
    XTR_RETURN(0);
  i32 expected = 1;
  for (AVMC* m = cellAt<AVMC>(g->Messages); m != nullptr; m = cellAt<AVMC>(m->Next)) {
    // With messages 1 and 3 present, expected is 2 when 3 is met, so the group is incomplete.
    if (m->MsgSeqNumber != expected) break;
    xcsRC rc = 0;
    u32 ok = 0;
    if (m->Flags & aqhMF_SEGMENT) {
      rc = aqhChkAllSegmentsAvailable(ctx, &ok, groupId, static_cast<u32>(expected),
                                      aqhREPORT_ANY, nullptr, cursor, checkTransaction,
                                      transaction);
    } else {
      ok = unencumbered(ctx, m->Index, cursor, &rc);
    }
    if (rc != 0) XTR_RETURN(rc);
    if (!ok) break;
    ++expected;
    // A message with neither group flag is a group of one, so it ends the walk as the last message
    // does.
    if ((m->Flags & aqhMF_LAST_IN_GROUP) || (m->Flags & (aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP)) == 0) {
      *all = 1;
      break;
    }
  }
  xtr_parms("AMA(T/F) (%d)", static_cast<int>(*all));
  XTR_RETURN(0);
}

// Looks for the message at the state's next MsgSeqNumber and Offset, from the best match to looser
// ones. Finding none is not an error: found is 0 and index keeps its old value.
XCS_API xcsRC aqhFindNextLogical(aqipThread* ctx, const aqtGRPSEGSTATE* state, AQHB* cursor,
                                 u32* index, u32* found) {
  XTR_FUNCTION(fn04::aqhFindNextLogical);
  *found = 0;
  xtr_parms("Match Group/Seg State (aqtGRPSEGSTATE)");
  xtr_data(fn04::aqhFindNextLogical, state, sizeof *state);
  AVGC* g = findGroup(ctx, state->GroupIdHash, state->GroupId);
  if (g == nullptr) XTR_RETURN(0);
  const i32 seq = static_cast<i32>(state->NextSeqNumber);
  const i32 offset = static_cast<i32>(state->NextOffset);
  const u32 wanted = state->ReportClass;
  xcsRC rc = 0;
  u32 answer = 0;
  // Between messages of a group, a whole message of the wanted report class is preferred. If none
  // is available, the second walk takes one of another class or a segment.
  if ((state->Flags & (aqhMF_SEGMENT | aqhMF_IN_GROUP)) == aqhMF_IN_GROUP) {
    for (AVMC* m = cellAt<AVMC>(g->Messages); m != nullptr && answer == 0;
         m = cellAt<AVMC>(m->Next)) {
      if (m->MsgSeqNumber > seq) break;
      if (m->MsgSeqNumber == seq && (m->Flags & aqhMF_IN_GROUP) && !(m->Flags & aqhMF_SEGMENT) &&
          classMatches(wanted, m->ReportClass) && unencumbered(ctx, m->Index, cursor, &rc))
        answer = m->Index;
      if (rc != 0) XTR_RETURN(rc);
    }
  }
  for (AVMC* m = cellAt<AVMC>(g->Messages); m != nullptr && answer == 0;
       m = cellAt<AVMC>(m->Next)) {
    if (m->MsgSeqNumber > seq) break;
    if (m->MsgSeqNumber != seq) continue;
    if ((m->Flags & aqhMF_SEGMENT) == 0) {
      // Inside a segmented message a whole message with the same MsgSeqNumber cannot be its
      // continuation, so it is passed over.
      if (unencumbered(ctx, m->Index, cursor, &rc) && (state->Flags & aqhMF_SEGMENT) == 0)
        answer = m->Index;
      if (rc != 0) XTR_RETURN(rc);
      continue;
    }
    // The first pass takes only the wanted report class, the second any class at the same Offset,
    // so another class is used only when the wanted one is not to be had.
    for (int pass = 0; pass < 2 && answer == 0; ++pass) {
      for (AVSC* s = cellAt<AVSC>(m->Segments); s != nullptr; s = cellAt<AVSC>(s->Next)) {
        // The list is ordered by Offset, so nothing further on can match.
        if (s->Offset > offset) break;
        if (s->Offset != offset || (pass == 0 && !classMatches(wanted, s->ReportClass))) continue;
        if (unencumbered(ctx, s->Index, cursor, &rc)) {
          answer = s->Index;
          break;
        }
        if (rc != 0) XTR_RETURN(rc);
      }
    }
  }
  if (answer != 0) {
    *index = answer;
    *found = 1;
  }
  xtr_parms("Found (T/F) (%d)", static_cast<int>(*found));
  XTR_RETURN(0);
}

// Sets, clears or reads the lock kept in the message cell of a segmented message. The outputs are
// written only on success: after LOCK by (0,7) they are 1 and (0,7), after UNLOCK 0 and the null
// sequence.
XCS_API xcsRC aqhLogicalMsgLock(aqipThread* ctx, const u8* groupId, u32 msgSeqNumber,
                                u32 seqHigh, u32 seqLow, u32 action, u32* locked, u32* owner) {
  XTR_FUNCTION(fn04::aqhLogicalMsgLock);
  constexpr fn04::Row fn = fn04::aqhLogicalMsgLock;
  xtr_parms("Requested Action (%d)", static_cast<int>(action));
  // Each failure has its own probe number, so the record tells which condition was not met.
  auto fail = [&](u32 probe) {
    aqRecord(ctx, fn, probe, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(action, msgSeqNumber),
             "GroupId", groupId, 24);
    return lrcE_UNEXPECTED_ERROR;
  };
  AVGC* g = findGroup(ctx, groupId);
  if (g == nullptr) XTR_RETURN(fail(1));
  // Only segmented messages carry this lock; a whole message with the same MsgSeqNumber is not
  // found and ends in failure.
  AVMC* m = findSegmentCell(g, msgSeqNumber);
  if (m == nullptr) XTR_RETURN(fail(2));
  u32 now = 0;
  switch (action) {
    case aqhLOCK:
      // The lock does not nest: a second LOCK fails, even with the same owner's sequence.
      if (m->Flags & aqhMC_LOCKED) XTR_RETURN(fail(3));
      m->Flags |= aqhMC_LOCKED;
      m->LockOwner[0] = seqHigh;
      m->LockOwner[1] = seqLow;
      now = 1;
      break;
    case aqhUNLOCK:
      // Unlocking what is not locked is an error. The sequence passed in is not compared with the
      // owner.
      if ((m->Flags & aqhMC_LOCKED) == 0) XTR_RETURN(fail(4));
      m->Flags &= static_cast<u16>(~aqhMC_LOCKED);
      aqhNullSeq(m->LockOwner);
      break;
    case aqhQUERY:
      // A query's answer is returned through locked, so it is required here, though the other
      // actions may leave it null.
      if (locked == nullptr) XTR_RETURN(fail(5));
      now = (m->Flags & aqhMC_LOCKED) != 0 ? 1 : 0;
      break;
    default:
      XTR_RETURN(fail(9));
  }
  if (locked != nullptr) *locked = now;
  if (owner != nullptr) memcpy(owner, m->LockOwner, sizeof m->LockOwner);
  xtr_parms("Locked T/F(%d) by Msg Seq(%ld,%ld)", static_cast<int>(now),
            static_cast<long>(m->LockOwner[0]), static_cast<long>(m->LockOwner[1]));
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Release.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhFreeAllGroupCells(aqipThread* ctx) {
  // Frees from the bottom up, since the handles of the lower cells are kept in the cell above.
  // Each drop moves the list's head on, so the same link is dropped again until it is null. An
  // error ends the release with the remaining cells still linked.
  XTR_FUNCTION(fn04::aqhFreeAllGroupCells);
  HQC* groups = &ctx->Block->GroupCellList;
  while (AVGC* g = cellAt<AVGC>(*groups)) {
    while (AVMC* m = cellAt<AVMC>(g->Messages)) {
      // Tests the handle, not the cell, so that a handle naming no cell still reaches dropCell,
      // which clears it and returns the error.
      while (!xcsIsNullHQC(m->Segments)) {
        const xcsRC rc = dropCell<AVSC>(ctx, fn04::aqhFreeAllGroupCells, 8, &m->Segments);
        if (rc != 0) XTR_RETURN(rc);
      }
      const xcsRC rc = dropCell<AVMC>(ctx, fn04::aqhFreeAllGroupCells, 5, &g->Messages);
      if (rc != 0) XTR_RETURN(rc);
    }
    const xcsRC rc = dropCell<AVGC>(ctx, fn04::aqhFreeAllGroupCells, 1, groups);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}
