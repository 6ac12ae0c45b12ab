// Get and browse: one message taken off a loaded queue, or browsed under
// a cursor, inside the queue-operation bracket.  Handles browse cursors
// and their locks, gets under syncpoint (the message stays in the image
// as got-uncommitted, with a soft-log entry), expired messages (whoever
// meets one removes it), truncation, and the gathering of every segment of
// a segmented message into one buffer.  Waiting for a message is the
// kernel's; this only answers whether one is there.
//
// A removal announces itself first (operation state 2, the depth copy and
// recovery flags 0x20 | 0x100) and finishes through the image's own repair
// (state 1), so a process that dies in the middle leaves exactly what the
// next operation on the queue undoes or completes.
#include <cstring>

#include "aqmint.h"
#include "aqh.h"

namespace {

constexpr u32 kRemoveWhileBrowsing = 0x80000000;
constexpr u32 kSyncpoint = 0x2;
constexpr u32 kBrowseAny = aqgo::BrowseFirst | aqgo::BrowseNext | aqgo::BrowseUnderCursor;
constexpr u32 kSleGet = 0x2;
constexpr u32 kSleInUse = 0x1, kSleQueue = 0x2, kSleLogged = 0x8;
constexpr u32 kHeaderLength = aqhKERNEL_PREFIX + vkmd::Length;

u32 mdWord(const u8* md, u32 at) { return aqWord(md, at); }


// The six counters of the entry in the order of the depth copy.
constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                              aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};

// The get in hand: the caller's request and what the segment loop keeps.
struct Get {
  aqipThread* Ctx;
  LQH* Entry;
  AQHB* Cursor;
  aqhGETREQ* Req;
  u8* Md;                  // the caller's descriptor (work copy for later segments)
  u8 Saved[vkmd::Length];  // the caller's descriptor as given
  u8 First[vkmd::Length];  // the first segment's descriptor while gathering
  HSHMEMB Tran{};
  bool Soft = false;
  bool Truncated = false, TruncFailed = false;
  bool MetExpired = false, Restart = false;
  bool TwoPass = false, ReadPass = false;
  bool Gathering = false, Removed = false, StoppedEarly = false;
};

bool underUow(const Get& g) { return g.Ctx->Conn->UowState != 0; }

// Joins the caller's unit of work for this get.
xcsRC joinUow(Get& g) {
  aqipThread* ctx = g.Ctx;
  const LSAB* sa = aqAnchor();
  if (sa == nullptr || (sa->DataLayerArea.StateFlags & asabSTATE_TRAN_STARTED) == 0)
    return lrcE_SYNCPOINT_NOT_AVAILABLE;
  xcsRC rc = atmGetTranDetails(ctx->Caller, &g.Tran);
  g.Soft = rc == arcW_SOFT_TRANSACTION;
  if (g.Soft) rc = 0;
  if (rc != 0) return rc;
  ctx->Ctl->UnitOfWork = g.Tran;
  ctx->Conn->Transaction = g.Tran;
  ctx->Conn->UowState = (g.Req->Options & aqgo::SyncpointIfPersistent) ? 2 : 1;
  return 0;
}

// The unit-of-work half of a removal: harden, register the queue, check
// for backout and add the get's soft-log entry.
xcsRC recordInUow(Get& g, AQHSPC* head, const AQHMTE* msg) {
  const bool persistent = (head->Flags & aqs::Persistent) != 0;
  xcsRC rc = aqhRegisterUow(g.Ctx, g.Entry, g.Tran, &g.Soft, persistent);
  if (rc != 0) return rc;
  return aqhAddSoftLogEntry(g.Ctx, g.Entry, g.Tran, 0, head->Index,
                            kSleGet | (static_cast<u32>(msg->Details.Priority) << 8),
                            kSleInUse | kSleQueue | (persistent ? kSleLogged : 0));
}

// Takes the located message off the image (and its link off the file),
// finishing through the image's repair.
xcsRC removeMsg(Get& g, AQHMTE* msg) {
  aqipThread* ctx = g.Ctx;
  LQH* e = g.Entry;
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  AQHSPC* head = aqhSpace(ctx, msg->Owner);
  if (head == nullptr) return lrcE_NO_MSG_AVAILABLE;
  for (u32 i = 0; i < 6; ++i)
    c->DepthCopy[i] = static_cast<i32>(aqWord(aqEntryAttrs(e), kCounters[i]));
  c->OpMsgIndex = msg->Owner;
  b->RecoveryFlags |= aqr::RestoreDepth | aqr::Message;
  const bool persistent = (head->Flags & aqs::Persistent) != 0;
  if (ctx->Conn->UowState == 2 && !persistent) ctx->Conn->UowState = 0;
  u32 mode = aqhact::Get;
  xcsRC rc = 0;
  if (underUow(g)) {
    c->OpCode = (head->Flags & aqs::PutUncommitted) ? 0xC00 : 0x400;
    mode = aqhact::GetInUow;
    rc = recordInUow(g, head, msg);
  } else {
    c->OpCode = 0;
  }
  XCS_FAULT("aqhGetMessage.beforeRemove");
  if (rc == 0) rc = aqqDeQueueMsg(ctx, e, mode, head);
  if (rc == 0) rc = aqhRemoveMsg(ctx, e, head, mode);
  if (rc != 0) return rc;
  XCS_FAULT("aqhGetMessage.removed");
  if (underUow(g)) aqhNoteUowRecord(ctx);
  b->OperationState = aqsSTATE_COMMITTED;
  XCS_FAULT("aqhGetMessage.committed");
  const bool locked = g.Cursor != nullptr && (g.Cursor->State & aqcur::BrowseLock) != 0 &&
                      g.Cursor->Index == msg->Owner;
  const u32 index = msg->Owner;
  rc = aqhRecoverQueue(ctx, e);
  if (rc == 0) {
    b->OperationState = aqsSTATE_IDLE;
    b->RecoveryFlags = 0;
  }
  if (locked) {
    const AQHSPC* s = aqhSpace(ctx, index);
    if (s == nullptr || (s->Flags & aqs::BrowseLocked) == 0) g.Cursor->State &= ~aqcur::BrowseLock;
  }
  g.Removed = true;
  return rc;
}

// A group state set to message d: its group, sequence number, offset and
// report class (the flags are the caller's).
void setToMessage(aqtGRPSEGSTATE& s, const adtQMSGD& d) {
  memcpy(s.GroupId, d.GroupId, 24);
  s.GroupIdHash = aqhIdHash(d.GroupId);
  s.ReportClass = d.ReportClass;
  s.NextSeqNumber = d.MsgSeqNumber;
  s.NextOffset = d.Offset;
}

// The cursor's logical group state after browsing a message of a group or
// a segment.
void advanceGroupState(AQHB* cur, const AQHSPC* head, const adtQMSGD& d) {
  if ((head->Flags & (aqs::Segment | aqs::InGroup)) == 0) {
    cur->State &= ~aqcur::GroupStateValid;
    return;
  }
  aqtGRPSEGSTATE& s = cur->GroupState;
  setToMessage(s, d);
  const bool middle = (d.MsgFlags & aqhMF_SEGMENT) && !(d.MsgFlags & aqhMF_LAST_SEGMENT);
  s.Flags = 0;
  if (middle) s.Flags |= aqhMF_SEGMENT;
  if ((d.MsgFlags & aqhMF_IN_GROUP) && (middle || !(d.MsgFlags & aqhMF_LAST_IN_GROUP)))
    s.Flags |= aqhMF_IN_GROUP;
  if (d.Offset == 0 && d.MsgSeqNumber == 1) {
    cur->StartIndex = head->Index;
    cur->StartPriority = static_cast<i16>(d.Priority);
    cur->StartPutSeq[0] = d.PutSeq[0];
    cur->StartPutSeq[1] = d.PutSeq[1];
    cur->State |= aqcur::GroupStateValid | aqcur::StartValid;
  }
  if (s.Flags & aqhMF_SEGMENT) {
    s.NextOffset += d.ReportClass != 0 ? d.OriginalLength : d.DataLength;
  } else if (s.Flags & aqhMF_IN_GROUP) {
    ++s.NextSeqNumber;
    s.NextOffset = 0;
  }
}

// Positions the cursor on a browsed message, with its locks when asked.
xcsRC positionCursor(Get& g, AQHMTE* msg, u32 options) {
  aqipThread* ctx = g.Ctx;
  AQHB* cur = g.Cursor;
  xcsRC rc = aqhUnlockBrowseMsg(ctx, g.Entry, cur);
  if (rc != 0) return rc;
  AQHSPC* head = aqhSpace(ctx, msg->Owner);
  if (head == nullptr) return lrcE_NO_MSG_AVAILABLE;
  const adtQMSGD& d = msg->Details;
  cur->Index = msg->Owner;
  cur->PutSeq[0] = d.PutSeq[0];
  cur->PutSeq[1] = d.PutSeq[1];
  cur->Priority = static_cast<i16>(d.Priority);
  cur->State |= aqcur::Positioned;
  if (options & aqgo::Lock) {
    cur->State |= aqcur::BrowseLock;
    head->Flags |= aqs::BrowseLocked;
    if ((options & aqgo::CompleteMsg) && (head->Flags & aqs::Segment)) {
      u32 locked = 0, owner[2] = {};
      rc = aqhLogicalMsgLock(ctx, d.GroupId, d.MsgSeqNumber, d.PutSeq[0], d.PutSeq[1], aqhLOCK,
                             &locked, owner);
      if (rc != 0) return rc;
      setToMessage(cur->LogicalLock, d);
      cur->LogicalLock.Flags = d.MsgFlags;
      cur->Mode |= aqcur::LogicalLock;
    }
  }
  advanceGroupState(cur, head, d);
  return 0;
}

// One pass of the segment loop: an ordinary message, or every segment of
// a complete message.
xcsRC segmentLoop(Get& g) {
  aqipThread* ctx = g.Ctx;
  LQH* e = g.Entry;
  aqhGETREQ* req = g.Req;
  const u32 options = req->Options;
  const bool complete = (options & aqgo::CompleteMsg) != 0;
  bool destructive = (options & kBrowseAny) == 0 || (options & kRemoveWhileBrowsing) != 0;
  u32 remaining = req->BufferLength;
  u32 cur = options, match = req->MatchOptions, reportClass = aqhREPORT_ANY;
  u32 total = 0, firstCcsid = 0, firstEncoding = 0;
  u8* const buffer = req->Buffer;
  req->GatheredLength = 0;
  g.Gathering = false;
  xcsRC rc = 0;
  for (u32 segment = 0;; ++segment) {
    const bool first = segment == 0;
    AQHMTE* msg = nullptr;
    rc = aqhLocateMessage(ctx, e, g.Cursor, req, cur, match, reportClass, &msg,
                          first ? &total : nullptr);
    if (rc != 0) break;
    AQHSPC* head = aqhSpace(ctx, msg->Owner);
    if (head == nullptr) {
      rc = lrcE_NO_MSG_AVAILABLE;
      break;
    }
    const adtQMSGD& d = msg->Details;
    const bool segmented = (d.MsgFlags & aqhMF_SEGMENT) != 0;
    const bool lastSegment = !segmented || (d.MsgFlags & aqhMF_LAST_SEGMENT) != 0;
    req->MsgLength = req->ReturnedLength = d.DataLength;
    if (first) {
      if (mdWord(g.Md, vkmd::Version) == 1 && d.MsgFlags != 0) remaining = remaining > 72 ? remaining - 72 : 0;
      const u32 wanted = complete && segmented ? total : d.DataLength;
      if (remaining < wanted) {
        g.Truncated = true;
        if ((options & aqgo::AcceptTruncated) == 0) {
          g.TruncFailed = true;
          destructive = false;
        }
      }
      if (complete && !lastSegment && destructive && !underUow(g) &&
          (head->Flags & aqs::Expired) == 0) {
        if (head->Flags & aqs::Persistent) {
          rc = lrcE_UOW_NOT_AVAILABLE;
          break;
        }
        if (!g.TwoPass) {
          g.TwoPass = true;
          g.ReadPass = true;
        }
      }
      if (complete && segmented) reportClass = d.ReportClass;
    }
    if (remaining < d.DataLength) req->ReturnedLength = remaining;
    aqqGETDESC desc{req->ReturnedLength, 0, req->Header, req->Buffer,
                    reinterpret_cast<u8**>(req->DataBuffer),
                    req->DataLength};
    rc = aqqReadMsg(ctx, e, msg, &desc, destructive ? 1 : 0);
    if (rc != 0) break;
    if (first && (head->Flags & aqs::Expired)) {
      g.MetExpired = true;
      g.TwoPass = g.ReadPass = false;
      if (head->Flags & aqs::PutUncommitted) {
        g.Restart = true;
        break;
      }
      ctx->Conn->UowState = 0;
      rc = removeMsg(g, msg);
      if (rc != 0) break;
      if ((mdWord(g.Md, vkmd::Report) & aqhRO_EXPIRATION) == 0) {
        if (req->DataBuffer != nullptr && *req->DataBuffer != nullptr) {
          xcsFreeMem(fn04::component, *req->DataBuffer);
          *req->DataBuffer = nullptr;
        }
        g.Restart = true;
      }
      break;
    }
    if (first) {
      firstCcsid = mdWord(g.Md, vkmd::CodedCharSetId);
      firstEncoding = mdWord(g.Md, vkmd::Encoding);
    } else if (mdWord(g.Md, vkmd::CodedCharSetId) != firstCcsid) {
      rc = lrcW_INCONSISTENT_CCSIDS;
    } else if (mdWord(g.Md, vkmd::Encoding) != firstEncoding) {
      rc = lrcW_INCONSISTENT_ENCODINGS;
    }
    if (rc != 0) {
      g.StoppedEarly = true;
      break;
    }
    if (destructive && !g.ReadPass) {
      rc = removeMsg(g, msg);
      if (rc != 0) {
        if (!first) g.StoppedEarly = true;
        break;
      }
    } else if (first && !g.TruncFailed && g.Cursor != nullptr) {
      rc = positionCursor(g, msg, options);
      if (rc != 0) break;
    }
    if (!(complete && segmented)) break;
    // The next segment: found by its group, sequence number and offset.
    if (first) {
      memcpy(g.First, g.Md, vkmd::Length);
      g.Gathering = true;
      cur &= ~(aqgo::BrowseFirst | aqgo::BrowseNext | aqgo::MsgUnderCursor |
               aqgo::BrowseUnderCursor | aqgo::CompleteMsg | aqgo::AllMsgsAvailable |
               aqgo::AllSegmentsAvailable);
      cur |= aqgo::LogicalOrder;
      match = aqmo::GroupId | aqmo::MsgSeqNumber | aqmo::Offset;
    } else {
      const u32 orig = mdWord(g.First, vkmd::OriginalLength);
      if (orig < 0xFFFFFFFF)
        aqSetWord(g.First, vkmd::OriginalLength, orig + mdWord(g.Md, vkmd::OriginalLength));
    }
    remaining -= req->ReturnedLength;
    req->GatheredLength += req->ReturnedLength;
    req->Buffer += req->ReturnedLength;
    const u32 step = d.ReportClass != 0 ? mdWord(g.Md, vkmd::OriginalLength) : d.DataLength;
    aqSetWord(g.Md, vkmd::Offset, mdWord(g.Md, vkmd::Offset) + step);
    if (lastSegment) break;
  }
  if (g.Gathering) {
    memcpy(g.Md, g.First, vkmd::Length);
    aqSetWord(g.Md, vkmd::MsgFlags, mdWord(g.Md, vkmd::MsgFlags) | aqhMF_LAST_SEGMENT);
    req->Buffer = buffer;
    req->MsgLength = total;
    req->ReturnedLength = req->GatheredLength;
  }
  if (rc == 0 && req->TotalLength != nullptr) *req->TotalLength = req->MsgLength;
  return rc;
}

}  // namespace

XCS_API xcsRC aqhGetMessage(aqipThread* ctx, LQH* entry, AQHB* cursor, aqhGETREQ* req, u32) {
  XTR_FUNCTION(fn04::aqhGetMessage);
  aqmConnArea* a = ctx->Conn;
  aqmNullLSN(a->LastLSN);
  a->Transaction = NULL_HSHMEMB;
  a->UowState = 0;
  a->LogRecordFlag = 0;
  ctx->Ctl->UnitOfWork = NULL_HSHMEMB;
  const u32 options = req->Options;
  const bool logical = (options & aqgo::LogicalOrder) != 0;
  if (cursor != nullptr && (options & (aqgo::BrowseFirst | aqgo::BrowseNext))) {
    if ((cursor->State & aqcur::Started) == 0 || (options & aqgo::BrowseFirst)) {
      cursor->State |= aqcur::Started;
      cursor->Mode = logical ? (cursor->Mode | aqcur::LogicalMode)
                             : (cursor->Mode & ~aqcur::LogicalMode);
      cursor->GroupState = aqtGRPSEGSTATE{};
      cursor->GroupState.NextSeqNumber = 1;
    } else if (logical != ((cursor->Mode & aqcur::LogicalMode) != 0)) {
      XTR_RETURN(lrcE_INCONSISTENT_BROWSE);
    }
  }
  Get g{};
  g.Ctx = ctx;
  g.Entry = entry;
  g.Cursor = cursor;
  g.Req = req;
  g.Md = req->Header + aqhKERNEL_PREFIX;
  memcpy(g.Saved, g.Md, vkmd::Length);
  xcsRC rc = 0;
  for (;;) {
    ctx->Block->OperationState = aqsSTATE_CHANGING;
    ctx->Block->RecoveryFlags = 0;
    if (options & (kSyncpoint | aqgo::SyncpointIfPersistent)) {
      if ((rc = joinUow(g)) != 0) break;
    }
    g.Restart = false;
    rc = segmentLoop(g);
    if (rc == 0 && g.TwoPass && !g.TruncFailed) {
      // The second pass takes the same segments it has just read.
      g.ReadPass = false;
      const u32 match = req->MatchOptions;
      req->MatchOptions |= aqmo::MsgId | aqmo::GroupId | aqmo::MsgSeqNumber | aqmo::Offset;
      rc = segmentLoop(g);
      req->MatchOptions = match;
    }
    if (!g.Restart) break;
    memcpy(g.Md, g.Saved, vkmd::Length);
    g.MetExpired = false;
  }
  if (ctx->Block->OperationState == aqsSTATE_CHANGING && ctx->Block->RecoveryFlags == 0)
    ctx->Block->OperationState = aqsSTATE_IDLE;
  if (rc == lrcE_NO_MSG_AVAILABLE && cursor != nullptr && (options & kBrowseAny)) {
    const xcsRC u = aqhUnlockBrowseMsg(ctx, entry, cursor);
    if (u != 0) rc = u;
  }
  if (rc != 0 && g.StoppedEarly && underUow(g) && (req->RequestFlags & aqhREQ_NO_BACKOUT) == 0 &&
      rc != xecSTOP && rc != xecSTOP_ALL)
    rc = lrcE_BACKED_OUT;
  if (rc == 0 && g.MetExpired) rc = arcI_MSG_EXPIRED;
  if (rc == 0 && g.Truncated)
    rc = g.TruncFailed ? lrcW_TRUNCATED_MSG_FAILED : lrcW_TRUNCATED_MSG_ACCEPTED;
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Cursor locks and cursors on a removed message.
// ---------------------------------------------------------------------------

namespace {

// The cursor's logical lock on message seq of a group given back.
xcsRC unlockLogical(aqipThread* ctx, AQHB* cursor, const u8* groupId, u32 seq) {
  u32 locked = 0, owner[2] = {};
  const xcsRC rc = aqhLogicalMsgLock(ctx, groupId, seq, cursor->PutSeq[0], cursor->PutSeq[1],
                                     aqhUNLOCK, &locked, owner);
  if (rc == 0) cursor->Mode &= ~aqcur::LogicalLock;
  return rc;
}

// What the tickle of a released message reports: whether its whole group
// (asked when it is in a group) and all of its segments (when it is
// segmented) are on the queue.
xcsRC wholeness(aqipThread* ctx, const u8* groupId, u32 seq, u32 reportClass, bool inGroup,
                bool segmented, u32* groupAll, u32* segmentsAll) {
  xcsRC rc = 0;
  u32 length = 0;
  if (inGroup) rc = aqhChkAllMsgsAvailable(ctx, groupAll, groupId, nullptr, 0, NULL_HSHMEMB);
  if (rc == 0 && segmented)
    rc = aqhChkAllSegmentsAvailable(ctx, segmentsAll, groupId, seq, reportClass, &length, nullptr,
                                    0, NULL_HSHMEMB);
  return rc;
}

}  // namespace

XCS_API xcsRC aqhUnlockBrowseMsg(aqipThread* ctx, LQH* entry, AQHB* cursor) {
  XTR_FUNCTION(fn04::aqhUnlockBrowseMsg);
  xcsRC rc = 0;
  const HSHMEMB self = aqEntryHandle(entry);
  if (cursor->State & aqcur::BrowseLock) {
    AQHSPC* head = aqhSpace(ctx, cursor->Index);
    AQHMTE* msg = nullptr;
    if (head == nullptr) {
      cursor->State &= ~aqcur::BrowseLock;
      XTR_RETURN(0);
    }
    if ((rc = aqhDetails(ctx, head, &msg)) != 0) XTR_RETURN(rc);
    const adtQMSGD d = msg->Details;
    head->Flags &= ~aqs::BrowseLocked;
    cursor->State &= ~aqcur::BrowseLock;
    const bool segmented = (head->Flags & aqs::Segment) != 0;
    if (segmented && (cursor->Mode & aqcur::LogicalLock) &&
        (rc = unlockLogical(ctx, cursor, d.GroupId, d.MsgSeqNumber)) != 0)
      XTR_RETURN(rc);
    u32 groupAll = 0, segmentsAll = 0;
    rc = wholeness(ctx, d.GroupId, d.MsgSeqNumber, d.ReportClass, (head->Flags & aqs::InGroup) != 0,
                   segmented, &groupAll, &segmentsAll);
    if (rc != 0) XTR_RETURN(rc);
    XTR_RETURN(kpiTickle(ctx->Caller, self, d.MsgId, d.CorrelId, d.GroupId, d.Offset,
                         d.MsgSeqNumber, d.ReportClass, 12, groupAll, segmentsAll));
  }
  if (cursor->Mode & aqcur::LogicalLock) {
    const aqtGRPSEGSTATE l = cursor->LogicalLock;
    if ((rc = unlockLogical(ctx, cursor, l.GroupId, l.NextSeqNumber)) != 0) XTR_RETURN(rc);
    u32 groupAll = 0, segmentsAll = 0;
    rc = wholeness(ctx, l.GroupId, l.NextSeqNumber, l.ReportClass, (l.Flags & aqhMF_IN_GROUP) != 0,
                   (l.Flags & aqhMF_SEGMENT) != 0, &groupAll, &segmentsAll);
    if (rc != 0) XTR_RETURN(rc);
    const u8 zero[24] = {};
    XTR_RETURN(kpiTickle(ctx->Caller, self, zero, zero, l.GroupId, 0, l.NextSeqNumber,
                         aqhREPORT_ANY, 13, groupAll, segmentsAll));
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqhMoveBcid(aqipThread* ctx, LQH*, u32 index) {
  XTR_FUNCTION(fn04::aqhMoveBcid);
  AQHSPC* head = aqhSpace(ctx, index);
  AQHMTE* msg = nullptr;
  if (head == nullptr) XTR_RETURN(0);
  const xcsRC rc = aqhDetails(ctx, head, &msg);
  if (rc != 0) XTR_RETURN(rc);
  FNCLinkHeader* list = &ctx->Ctl->CursorList;
  u32 atEnd = 0;
  FNCLink link{};
  lcsFNCLinkFind(list, lcsFIND_FIRST, &atEnd, &link);
  while (atEnd == 0) {
    void* p = nullptr;
    if (xcsHQCtoPTRFn(&link, &p) != 0 || p == nullptr) break;
    AQHB* c = static_cast<AQHB*>(p);
    if ((c->State & aqcur::Positioned) && c->Index == index)
      c->State &= ~(aqcur::Positioned | aqcur::BrowseLock);
    const u8 valid = aqcur::GroupStateValid | aqcur::StartValid;
    if ((c->State & valid) == valid && c->StartIndex == index) {
      c->State &= ~aqcur::StartValid;
      c->Mode &= ~aqcur::LogicalLock;
    }
    lcsFNCLinkFind(list, lcsFIND_NEXT, &atEnd, &link);
  }
  XTR_RETURN(0);
}
