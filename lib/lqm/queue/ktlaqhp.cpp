// The load and put of a queue's image: every message record the queue file
// chains, priority by priority, rebuilt into space runs, space entries,
// chains, counters and group cells; and one new message put: space, its
// details and space entry, its record on file (ktlaqqw) and its place at
// the newest end of its priority chain.
//
// Both run in the queue-operation bracket with operation state 2 and the
// recovery flags of what they change; a put sets state 1 once its record
// is written and chained and completes through the image repair, the same
// code that finishes or undoes it for the next operation when this process
// dies on the way.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "aqh.h"
#include "aql.h"
#include "atm.h"
#include "xcsfault.h"
#include "zut.h"

namespace {

constexpr u32 kMapPersistent = aqhMAP_PERSISTENT, kMapNonPersistent = aqhMAP_NON_PERSISTENT;
constexpr u32 kDefPriority = 132;  // attribute offsets of a local queue
constexpr u32 kFifo = 1;

// The order is that of DepthCopy. aqhLoadQueue relies on it when it takes Enqueued back from index
// 3.
constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                              aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};

void saveDepth(aqipThread* ctx, LQH* entry) {
  for (u32 i = 0; i < 6; ++i)
    ctx->Ctl->DepthCopy[i] = static_cast<i32>(aqWord(aqEntryAttrs(entry), kCounters[i]));
  // Raised after all six counters are copied, so that a repair does not restore from a half-filled
  // copy.
  ctx->Block->RecoveryFlags |= aqr::RestoreDepth;
}

// The descriptor-flag bits of a space entry that a put or load sets from
// MsgFlags; every other bit (old record, expired ...) stays.
void setMsgFlags(AQHSPC* head, u32 msgFlags) {
  head->Flags = (head->Flags & ~aqs::MsgFlagBits) | aqhMsgFlagBits(msgFlags);
}

// The search compares these before it reads any details, so they must be made with the same
// functions as wantedOf.
void setHashes(AQHSPC* head, const adtQMSGD& d) {
  head->MsgIdHash = aqhIdHash(d.MsgId);
  head->CorrelIdHash = aqhCorrelHash(d.CorrelId);
  head->GroupIdHash = aqhIdHash(d.GroupId);
}

// The queue's next put sequence number; the counter moves on.
void takeSeq(AQSC* c, u32 seq[2]) {
  seq[0] = c->PutSeq[0];
  seq[1] = c->PutSeq[1];
  if (c->PutSeq[1] != 0xFFFFFFFF) {
    ++c->PutSeq[1];
  } else {
    ++c->PutSeq[0];
    c->PutSeq[1] = 0;
  }
}

// The return codes for which aqhLoadMsgChain writes no further record.
bool passes(xcsRC rc) {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_UNEXPECTED_ERROR ||
         rc == lrcE_OBJECT_DAMAGED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Load.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhLoadQueue(aqipThread* ctx, LQH* entry) {
  // Rebuilds the image from the file. An error return leaves OperationState and RecoveryFlags as
  // set here, which is what tells the repair to release the heap and restore the counters.
  XTR_FUNCTION(fn04::aqhLoadQueue);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  saveDepth(ctx, entry);
  b->OperationState = aqsSTATE_CHANGING;
  b->RecoveryFlags |= aqr::ReleaseHeap | aqr::RestoreDepth;
  u8* a = aqEntryAttrs(entry);
  // The load counts the messages afresh, so these three start from 0; the old values are kept in
  // DepthCopy.
  for (u32 w : {aqa::CurrentDepth, aqa::AboveThreshold, aqa::Uncommitted}) aqSetWord(a, w, 0);
  // No message gets the null number 0: a cursor's position filter treats
  // it as "no position".
  aqhNullSeq(c->PutSeq);
  if (c->PutSeq[0] == 0 && c->PutSeq[1] == 0) c->PutSeq[1] = 1;
  xcsRC rc = 0;
  for (u32 p = 0; rc == 0 && p <= aqipGData->HighPriority && p < aqqPRIORITIES; ++p)
    rc = aqhLoadMsgChain(ctx, entry, aqhFileRange(c), &c->Chains[p], p);
  if (rc == 0) rc = aqqResetQDepth(ctx, entry, -1);
  if (rc != 0) XTR_RETURN(rc);
  // Marks the image as present, which must wait until every chain has been loaded and the depth
  // reset.
  b->Flags |= aqf::Image;
  // Loading records is not enqueuing, so the counter goes back to its value from before the load.
  aqSetWord(a, aqa::Enqueued, static_cast<u32>(c->DepthCopy[3]));
  // The flags are cleared between the committed and the idle state, so the idle state is set only
  // when nothing is left to repair.
  b->OperationState = aqsSTATE_COMMITTED;
  b->RecoveryFlags = 0;
  b->OperationState = aqsSTATE_IDLE;
  XTR_RETURN(0);
}

XCS_API xcsRC aqhLoadMsgChain(aqipThread* ctx, LQH* entry, aqhRANGE* file, AQSCCHAIN* chain,
                              u32 priority) {
  XTR_FUNCTION(fn04::aqhLoadMsgChain);
  ctx->Inserts = xcsMakeInserts();
  // A hint is an index into the image, and the image is being built anew.
  chain->Hint = 0;
  xcsRC rc = 0;
  const u32 heads[2] = {chain->FileHead, chain->FileHead2};
  const u32 actions[2] = {aqhact::LoadFirstChain, aqhact::LoadSecondChain};
  for (u32 walk = 0; walk < 2 && rc == 0; ++walk) {
    // The position of the record before is passed along with each record, and the first of a chain
    // has none.
    u32 previous = aqqLINK_NONE;
    for (u32 at = heads[walk]; at != aqqLINK_NONE && rc == 0;) {
      // Preset to the end mark, so a load that fails before it sets the link cannot send the walk
      // to a stale position.
      u32 next = aqqLINK_NONE;
      rc = aqhLoadMsg(ctx, entry, file, chain, at, previous, priority, actions[walk], &next);
      previous = at;
      at = next;
    }
    if (rc != 0 && !passes(rc))
      aqRecord(ctx, fn04::aqhLoadMsgChain, walk, rc, xcsMakeInserts(rc, priority));
  }
  XTR_RETURN(rc);
}

namespace {

// A run [first, first + length) against the load limit: the file range
// given to the buffer once (first chain only), else damage.
xcsRC checkLimit(aqipThread* ctx, aqhRANGE* file, u32 action, u32 first, u32 length, u32* limit,
                 const char* what, u32 position) {
  // The limit is exclusive: a run of 3 units from index 5 ends at 7 and needs a limit of at least
  // 8. A length of 0 would make last fall below first, so it is tested before last is used.
  const u32 last = first + length - 1;
  if (length != 0 && last < *limit) return 0;
  AQSC* c = ctx->Ctl;
  aqhRANGE* buffer = aqhBufferRange(c);
  xtr_parms("Index(%d) IndexLmt(%d)", static_cast<int>(last), static_cast<int>(*limit));
  // Persistent records can lie beyond the file range when the buffer's part of the file was used
  // for them. The file range then takes over the units the buffer covered and the buffer starts
  // that much later. End becomes 0, so this cannot happen twice.
  if (length != 0 && action == aqhact::LoadFirstChain && buffer->End != 0 &&
      last < buffer->Limit) {
    const u32 units = buffer->End > aqhBUFFER_BASE
                          ? (buffer->End - aqhBUFFER_BASE) / c->Control.Granularity : 0;
    file->Limit += units;
    buffer->First += units;
    buffer->End = 0;
    *limit = file->Limit;
    // The space blocks at both ends of the run are reset, as the run may reach from one block into
    // another.
    xcsRC rc = aqhResetSpcBlk(ctx, first);
    if (rc == 0) rc = aqhResetSpcBlk(ctx, last);
    if (rc != 0) return rc;
    if (last < *limit) return 0;
  }
  DumpChain* dump = nullptr;
  xcsBuildDumpPtr(&dump, xcsDUMP_START, "QHandle", ctx->Entry, sizeof(LQH));
  xcsBuildDumpPtr(&dump, xcsDUMP_APPEND, "QControl", c, sizeof(AQSC));
  xcsBuildDumpPtr(&dump, xcsDUMP_APPEND, what, &position, sizeof position);
  ctx->Inserts = xcsMakeInserts(last, *limit);
  xcsPDCR(fn04::aqhLoadMsg, 20, lrcE_OBJECT_DAMAGED, ctx->Inserts, dump, 0);
  return lrcE_OBJECT_DAMAGED;
}

void raiseHighWater(aqipThread* ctx, u32 position, u32 length) {
  AQSC* c = ctx->Ctl;
  const u32 g = c->Control.Granularity;
  // Records where the last unit of the run begins. With a granularity of 512, a run of 3 units at
  // 4096 ends at 5632 and sets 5120. The length must be at least 1, which checkLimit has ensured.
  if (c->HighWater < position + length * g) c->HighWater = position + (length - 1) * g;
}

// The expiry check for diagnosis: a loaded message that carries an expiry.
void checkExpiry(aqipThread* ctx, LQH* entry, AQHMTE* msg) {
  u8 header[aqqMSG_HEADER];
  u8 data[428];
  aqqGETDESC get{sizeof data, 0, header, data, nullptr, nullptr};
  // A diagnosis only: a failed read is passed over, and nothing found here changes the result of
  // the load.
  if (aqqReadMsg(ctx, entry, msg, &get, 0) != 0) return;
  const u8* md = header + aqhKERNEL_PREFIX;
  if (aqWord(md, vkmd::Expiry) != 0xFFFFFFFF) {
    aqRecord(ctx, fn04::aqhLoadMsg, 100, xecF_E_UNEXPECTED_RC, xcsMakeInserts(2013),
             "Message Header", header, sizeof header);
  } else if (memcmp(md + 32, "VKXMIT  ", 8) == 0 && aqWord(data, 104 + vkmd::Expiry) != 0xFFFFFFFF) {
    aqRecord(ctx, fn04::aqhLoadMsg, 101, xecF_E_UNEXPECTED_RC, xcsMakeInserts(2013),
             "Message Header", header, sizeof header, "xmit Message", data, sizeof data);
  }
}

}  // namespace

XCS_API xcsRC aqhLoadMsg(aqipThread* ctx, LQH* entry, aqhRANGE* file, AQSCCHAIN* chain,
                         u32 position, u32 previous, u32 priority, u32 action, u32* next) {
  // Checks one record and its continuation runs, claims their space, then builds the space entry,
  // counters and group cell. The order matters: each run is tested against the limit before its
  // space is claimed, and the details are read once the runs are in place.
  XTR_FUNCTION(fn04::aqhLoadMsg);
  constexpr fn04::Row fn = fn04::aqhLoadMsg;
  (void)chain;
  ctx->Inserts = xcsMakeInserts();
  AQSC* c = ctx->Ctl;
  u8 mapValue = 0;
  u32 limit = 0;
  if (action == aqhact::LoadFirstChain || action == aqhact::LoadInDoubtGet) {
    mapValue = kMapPersistent;
    limit = file->Limit;
  } else if (action == aqhact::LoadSecondChain) {
    mapValue = kMapNonPersistent;
    limit = aqhBufferRange(c)->Limit;
  } else {
    aqRecord(ctx, fn, 10, xecSTOP, xcsMakeInserts(action), "FilePosn", &position, 4);
    XTR_RETURN(xecSTOP);
  }
  const u32 g = c->Control.Granularity;
  // The position comes from the file, so it must lie on a unit boundary within the file before an
  // index is made from it.
  if (position < aqhFILE_BASE || (position - aqhFILE_BASE) % g != 0 ||
      position >= c->Control.MaxFileSize) {
    aqRecord(ctx, fn, 20, lrcE_OBJECT_DAMAGED, xcsMakeInserts(position), "FilePosn", &position, 4);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  u32 link = 0, nextRun = 0, form = 0;
  u16 runLength = 0;
  xcsRC rc = aqqLoadMsgHdr(ctx, entry, position, previous, priority, &link, &nextRun, &runLength,
                           &form);
  if (rc != 0) XTR_RETURN(rc);
  // Indexes start at 1, because 0 ends a chain. A record two units past aqhFILE_BASE gets index 3.
  const u32 first = (position - aqhFILE_BASE) / g + 1;
  rc = checkLimit(ctx, file, action, first, runLength, &limit, "FilePosn", position);
  if (rc == 0) rc = aqhAllocateSpace(ctx, entry, 0, first, limit, runLength, mapValue, nullptr);
  if (rc != 0) XTR_RETURN(rc);
  raiseHighWater(ctx, position, runLength);
  AQHSPC* head = aqhSpace(ctx, first);
  head->Flags |= form | (priority & aqs::Priority);
  u32 capacity = u32{runLength} * g;
  u32 headerLength = aqhRECORD_HEADER;
  if (form & aqs::OldRecord) {
    u16 stored = 0;
    rc = aqpReadData(ctx, entry, aqpFILE, &stored, position + aqrh::HeaderLength, 2);
    if (rc != 0) XTR_RETURN(rc);
    headerLength = stored;
  }
  // Follows the continuation runs, linking each to the one before it. Each part gives up
  // aqhPART_HEADER bytes to its own header, so with a granularity of 512 a first run of 2 and a
  // part of 1 hold 1536 bytes less that header.
  for (u32 run = nextRun, prev = first; run != 0;) {
    const u32 at = aqqRunPosition(ctx, run);
    u32 after = 0;
    u16 length = 0;
    rc = aqqLoadPartMsg(ctx, entry, at, first, &after, &length);
    if (rc == 0) rc = checkLimit(ctx, file, action, run, length, &limit, "PartPosn", at);
    if (rc == 0) rc = aqhAllocateSpace(ctx, entry, prev, run, limit, length, mapValue, nullptr);
    if (rc != 0) XTR_RETURN(rc);
    raiseHighWater(ctx, at, length);
    capacity += u32{length} * g - aqhPART_HEADER;
    prev = run;
    run = after;
  }
  // aqhLoadMsgDetails refuses an entry without this flag.
  head->Flags |= aqs::Head;
  AQHMTE* msg = nullptr;
  u32 detail[4] = {};
  rc = aqhLoadMsgDetails(ctx, head, &msg, detail);
  if (rc != 0) XTR_RETURN(rc);
  // The runs must hold the record's data.
  if (capacity < headerLength || capacity - headerLength < msg->Details.DataLength) {
    aqRecord(ctx, fn, 21, lrcE_OBJECT_DAMAGED, xcsMakeInserts(position, msg->Details.DataLength),
             "FilePosn", &position, 4, "Msg", msg, sizeof *msg);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  if (action == aqhact::LoadFirstChain && msg->Details.Persistence == 1)
    head->Flags |= aqs::Persistent | aqs::Linked;
  setHashes(head, msg->Details);
  setMsgFlags(head, msg->Details.MsgFlags);
  const u64 putTime = u64{detail[1]} << 32 | detail[2];
  aqhSetEntryExpiry(head, aqhPutExpiryCode(putTime, detail[3]));
  rc = aqhAddMsg(ctx, entry, head, action);
  // Adding the message may have given its table entry to another one, so the details are asked for
  // again before they are used.
  if (rc == 0) rc = aqhDetails(ctx, head, &msg);
  if (rc != 0) XTR_RETURN(rc);
  // Keeps the counter beyond the highest number loaded. With the counter at 5, a message numbered
  // 9 moves it to 10, and a later message numbered 7 leaves it there.
  if (!aqhSeqGreater(c->PutSeq, msg->Details.PutSeq)) {
    c->PutSeq[0] = msg->Details.PutSeq[0];
    c->PutSeq[1] = msg->Details.PutSeq[1];
    u32 skip[2];
    takeSeq(c, skip);
  }
  if (next != nullptr) *next = link;
  if (msg->Details.MsgFlags & aqhMF_ALL) rc = aqhAddGroupCell(ctx, msg);
  if (rc != 0) XTR_RETURN(rc);
  // The length test ensures that the whole buffer of checkExpiry can be filled, as it looks at a
  // second descriptor inside the data.
  if (labpProcessAnchor != nullptr && labpProcessAnchor->ExpiryCheck != 0 &&
      msg->Details.DataLength >= 428)
    checkExpiry(ctx, entry, msg);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Put.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqhPutMessage(aqipThread* ctx, LQH* entry, aqhPUTREQ* request) {
  // An error return before the commit point leaves the recovery flags and the operation fields
  // standing, so that the repair can see how far the put came and undo it.
  XTR_FUNCTION(fn04::aqhPutMessage);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  aqmConnArea* conn = ctx->Conn;
  const LSAB* sa = aqAnchor();
  aqhBeginChange(ctx, 0);

  const bool inUow = (request->Options & aqhPUT_SYNCPOINT) != 0;
  HSHMEMB tran = NULL_HSHMEMB;
  bool soft = false;
  if (inUow) {
    if (sa == nullptr || (sa->DataLayerArea.StateFlags & asabSTATE_TRAN_STARTED) == 0)
      XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
    xcsRC rc = atmGetTranDetails(ctx->Caller, &tran);
    // A soft transaction is reported as a warning and does not stop the put; it is remembered for
    // aqhRegisterUow.
    soft = rc == arcW_SOFT_TRANSACTION;
    if (soft) rc = 0;
    if (rc != 0) XTR_RETURN(rc);
    c->UnitOfWork = tran;
    conn->Transaction = tran;
    conn->UowState = 1;
  }

  u8* header = request->Header;
  u8* md = header + aqhKERNEL_PREFIX;
  const u8* attrs = aqEntryAttrs(entry);
  u32 priority = request->Priority;
  // On such a queue the request's priority is ignored and the queue's default is used, so that the
  // messages share one chain and keep their order of arrival.
  if (aqWord(attrs, aqa::Word340) == kFifo) priority = aqWord(attrs, kDefPriority);
  if (priority >= aqqPRIORITIES) priority = aqqPRIORITIES - 1;
  AQSCCHAIN* chain = &c->Chains[priority];
  const bool persistent = aqWord(md, vkmd::Persistence) == 1;

  saveDepth(ctx, entry);
  AQHSPC* head = nullptr;
  xcsRC rc = aqhLocateSpace(ctx, entry, persistent ? 0 : 1, request->DataLength, &head);
  if (rc != 0) XTR_RETURN(rc);
  XCS_FAULT("aqhPutMessage.space");

  // An empty queue is the moment to return the cache to its home range, before an entry is taken
  // for the new message.
  if (aqWord(attrs, aqa::CurrentDepth) == 0) aqhResetMsgTable(ctx);
  AQHMTE* msg = nullptr;
  aqhAllocMsg(ctx, head, &msg);
  aqSetWord(md, 96, 0);
  adtQMSGD& d = msg->Details;
  // The table entry may hold the details of an earlier message, and fields not set below must read
  // as 0.
  memset(&d, 0, sizeof d);
  d.Priority = static_cast<u16>(priority);
  d.Persistence = static_cast<i16>(aqWord(md, vkmd::Persistence));
  d.DataLength = request->DataLength;
  memcpy(d.MsgId, md + vkmd::MsgId, 24);
  memcpy(d.CorrelId, md + vkmd::CorrelId, 24);
  memcpy(d.GroupId, md + vkmd::GroupId, 24);
  d.MsgSeqNumber = aqWord(md, vkmd::MsgSeqNumber);
  d.Offset = aqWord(md, vkmd::Offset);
  d.OriginalLength = aqWord(md, vkmd::OriginalLength);
  d.MsgFlags = aqWord(md, vkmd::MsgFlags);
  d.ReportClass = zutReportClass(aqWord(md, vkmd::MsgType), aqWord(md, vkmd::Feedback));

  setHashes(head, d);
  setMsgFlags(head, d.MsgFlags);
  const u64 putTime = u64{aqWord(header, aqqPUT_TIME)} << 32 | aqWord(header, aqqPUT_TIME + 4);
  aqhSetEntryExpiry(head, aqhPutExpiryCode(putTime, aqWord(md, vkmd::Expiry)));
  head->Flags = (head->Flags & ~aqs::Priority) | priority;

  // Names the message this operation is about. It is set before the group cell and the
  // unit-of-work entries are made, so that a repair can find the message they belong to.
  c->OpMsgIndex = head->Index;
  c->OpFlags = static_cast<u16>(persistent ? aqs::Persistent | aqs::Linked : 0);
  c->OpCode = 0;
  if (d.MsgFlags & aqhMF_ALL) {
    rc = aqhAddGroupCell(ctx, msg);
    if (rc != 0) XTR_RETURN(rc);
    // Raised once the cell exists, so a repair does not look for one that was not added.
    b->RecoveryFlags |= aqr::GroupCell;
  }
  // The uncommitted mark goes into OpFlags before anything is registered for the transaction, and
  // the soft log entry carries the message's index.
  if (inUow) {
    c->OpFlags |= static_cast<u16>(aqs::PutUncommitted);
    rc = aqhRegisterUow(ctx, entry, tran, &soft, persistent);
    if (rc == 0) {
      const u32 kind = aqhsl::Put | ((request->Options & aqhPUT_KEEP) ? aqhsl::StayingPut : 0);
      const u32 state = aqhsl::InUse | aqhsl::Queue | (persistent ? aqhsl::Logged : 0);
      rc = aqhAddSoftLogEntry(ctx, entry, tran, (request->Options & aqhPUT_RESERVE) ? 10 : 0,
                              head->Index, kind, state);
    }
    if (rc != 0) XTR_RETURN(rc);
  }
  // Taken after the steps that can still refuse the put, so a refused one uses up no number, and
  // before the write, which is given these details.
  takeSeq(c, d.PutSeq);

  aqqPUTDESC put;
  put.Header = header;
  put.DataLength = request->DataLength;
  // Parts beyond the array are not passed on, and unused places are cleared: with a Count of 2,
  // those from index 2 on get a null address and length 0.
  put.Count = request->Count < aqqDATA_PARTS ? request->Count : aqqDATA_PARTS;
  for (u32 i = 0; i < aqqDATA_PARTS; ++i) {
    put.Address[i] = i < put.Count ? request->Address[i] : nullptr;
    put.Length[i] = i < put.Count ? request->Length[i] : 0;
  }
  rc = aqqWriteMsg(ctx, entry, chain, msg, &put);
  // The record is written before the message joins its chain, so a failed write leaves nothing in
  // the chain to take out.
  if (rc == 0) rc = aqhAddMsg(ctx, entry, head, inUow ? aqhact::PutInUow : aqhact::Put);
  if (rc != 0) XTR_RETURN(rc);
  if (inUow) aqhNoteUowRecord(ctx);

  // The commit point. From here the repair finishes the put instead of undoing it, so nothing that
  // can fail may come between the chaining and this store.
  b->OperationState = aqsSTATE_COMMITTED;
  XCS_FAULT("aqhPutMessage.committed");
  // The remaining work is left to the repair, and its return code becomes the result of the put.
  XTR_RETURN(aqhRecoverQueue(ctx, entry));
}
