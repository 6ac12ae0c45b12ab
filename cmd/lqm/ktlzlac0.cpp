// The agent's dispatch of interface requests (the letters ZM): a request
// that came in "ZMSX" segments is joined first; each verb then runs through
// the kernel's verb entry layer with one handler per verb, which makes the
// reply in the pipe (a long get reply in private memory, sent in segments);
// a request that cannot be answered for want of room gets "ZZ01".
//
// Nothing in a request is trusted: every handler checks the sizes the
// request declares against the length that arrived, in 64 bits, before it
// reads; segments must lie inside the total they declare, and the total
// must be at most the longest request a put can make.  A request that
// breaks these rules is malformed: a first-failure record, a stop for its
// connection only, no reply.  Object and connection handles are the entry
// layer's tokens, which it checks itself.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "xcsfault.h"
#include "zla.h"
#include "zsq.h"

namespace {

constexpr u32 kExtensionSlot = 13;
constexpr u32 kReuseBit = zimDISC_REUSABLE;
// The integer selectors of a queue manager's coded character set and
// maximum message length.
constexpr i32 kSelectorCCSID = 2;
constexpr i32 kSelectorMaxMsgLength = 13;
constexpr i32 kDefaultMaxMsgLength = 4194304;

// A request as dispatched: one pipe message, or a joined buffer.
struct Request {
  u8* Data;
  u64 Length;
};

// The reply a handler made: a pipe message, and for a long get also the
// private buffer it was built in.
struct Reply {
  u8* Message = nullptr;
  u64 Size = 0;       // of the pipe message
  u8* Private = nullptr;
  u64 Length = 0;     // of the reply built in private memory
};


// The largest data length of one message on a connection pipe.
u64 segmentLimit() { return zimSegmentLimit(labpSessionAnchor->Tuning.Value[kExtensionSlot]); }

// The longest request the library can make: a put of the largest message
// with the largest header the put's fixed part, records and distribution
// lists can add.
// The largest header: the put-one's fixed part with its records, object
// records and response records, bounded at 1 MB.
constexpr u64 kLargestHeader = 1024 * 1024;
u64 requestLimit(i32 maxMsgLength) {
  const u64 m = maxMsgLength > 0 ? u64(maxMsgLength) : u64(kDefaultMaxMsgLength);
  return m + kLargestHeader;
}

u32 u32At(const Request& r, u64 offset) { return zimGet<u32>(r.Data, offset); }

xcsRC malformed(fn29::Row function, const Request& r, u32 probe, u64 declared) {
  return zlaMalformed(function, r.Data, r.Length, probe, declared);
}

// "recorded, stop": a failure other than the stop class is recorded; every
// failure stops.
xcsRC stopFor(xcsRC rc, fn29::Row function, u32 probe) {
  if (rc == 0) return 0;
  zlaReport(rc, function, probe);
  return xecSTOP;
}

// The reply with the block's recorded eyecatcher and code, its first bytes
// zeroed; NO_RESOURCE when the pipe has no room.
xcsRC makeReply(ZXAC* block, u64 size, Reply& out, bool zeroAll = false) {
  u8* m = nullptr;
  const xcsRC rc = zlaCreateReply(block, size, zeroAll ? size : 1024, &m);
  if (rc != 0) return rc;
  out.Message = m;
  out.Size = size;
  return 0;
}

// What a handler does with a reply it could not have: "ZZ01" for the verbs
// that answer so, else a stop (recorded unless of the stop class).
xcsRC noReply(xcsRC rc, bool zz01, fn29::Row function, u32 probe) {
  if (rc == zrcC_E_NO_RESOURCE && zz01) return zrcC_E_NO_RESOURCE;
  if (zutAlreadyReported(rc) || rc == zrcC_E_NO_RESOURCE) return xecSTOP;
  return stopFor(rc, function, probe);
}

// A request no shorter than its layout, and its reply: 0, or what ends the
// handler (a malformed request's stop, probe 1; no reply, probe 2).
xcsRC start(fn29::Row function, ZXAC* block, const Request& q, u64 layout, u64 replySize,
            bool zz01, Reply& r) {
  if (q.Length < layout) return malformed(function, q, 1, layout);
  const xcsRC rc = makeReply(block, replySize, r);
  return rc != 0 ? noReply(rc, zz01, function, 2) : 0;
}

void setResult(Reply& r, u32 compCode, u32 reason) {
  zimPut<u32>(r.Message, 12, compCode);
  zimPut<u32>(r.Message, 16, reason);
}

// The entry layer's result: its stop class stops the connection.
xcsRC entryResult(u32 compCode, u32 reason) {
  if (compCode == 2 && (zutAlreadyReported(reason) || reason == xecSTOP)) return xecSTOP;
  return 0;
}

KernelCallerContext* context(ZXAC* block) { return zlaContextOf(block); }

u32 status(ZXAB* anchor) { return anchor->LastStatus; }

// The user identifier of a verified uid: the name of that user, blank-
// padded; empty when the system has none.
bool userName(u32 uid, char out[12]) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  memset(out, ' ', 12);
  memcpy(out, pw.pw_name, strnlen(pw.pw_name, 12));
  return true;
}

// The queue manager's coded character set and maximum message length,
// inquired through the connection just made; the process's own coded
// character set and the default length when the connection may not
// inquire the queue manager.
void queueManagerValues(KernelCallerContext* ctx, u32 hconn, i32* ccsid, i32* maxMsgLength) {
  *ccsid = 0;
  *maxMsgLength = kDefaultMaxMsgLength;
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = VKOT_Q_MGR;
  memset(od.ObjectName, ' ', sizeof od.ObjectName);
  memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  u32 hobj = zsqNO_HANDLE, cc = 0, rs = 0;
  zsqVKOPEN(ctx, hconn, 0, &od, nullptr, nullptr, VKOO_INQUIRE, &hobj, 0, &cc, &rs);
  bool got = false;
  if (cc < 2) {
    // The connection's own records: the object just opened heads its list.
    const ZSQC* c = ctx->EntryConnection;
    const ZSQO* o = c != nullptr ? c->ObjectList : nullptr;
    if (o != nullptr && c->Token == hconn && o->Token == hobj) {
      const i32 selectors[2] = {kSelectorCCSID, kSelectorMaxMsgLength};
      i32 values[2] = {0, 0};
      u32 icc = 0, irs = 0;
      kpiVKINQ(ctx, c->KernelConnection, o->KernelObject, 2, selectors, 2, values, 0, nullptr,
               &icc, &irs);
      if (icc == 0) {
        *ccsid = values[0];
        *maxMsgLength = values[1];
        got = true;
      }
    }
    zsqVKCLOSE(ctx, hconn, &hobj, 0, &cc, &rs);
  }
  if (!got) xcsGetQMCCSID(ccsid);
}

// ---------------------------------------------------------------------------
// The handlers.  Each checks the request's declared sizes, makes its reply,
// calls the entry layer and fills the reply; its result is 0 (a reply made),
// NO_RESOURCE ("ZZ01") or a stop.
// ---------------------------------------------------------------------------

xcsRC zlaVKCONN(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKCONN);
  if (q.Length < sizeof(ZMCO)) XTR_RETURN(malformed(fn29::zlaVKCONN, q, 1, sizeof(ZMCO)));
  ZMCO m;
  memcpy(&m, q.Data, sizeof m);
  if (m.ReuseCount != block->ReuseCount) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Request", q.Data, sizeof m);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "ACD", block, sizeof *block);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "AgentAnchor", anchor, sizeof *anchor);
    xcsPDCR(fn29::zlaVKCONN, 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(m.ReuseCount, block->ReuseCount), chain, 0);
    XTR_RETURN(xecSTOP);
  }
  KernelCallerContext* ctx = context(block);
  if (ctx == nullptr) XTR_RETURN(stopFor(xecL_E_INVALID_HANDLE, fn29::zlaVKCONN, 3));
  xcsRC rc = makeReply(block, sizeof(ZRCO), r);
  if (rc != 0) XTR_RETURN(noReply(rc, false, fn29::zlaVKCONN, 4));
  ctx->ContextFlags = m.ConnectionFlags;
  block->Context.ContextFlags = m.ConnectionFlags;
  // Who connects is what the kernel told the controller about the
  // requester, not what the request says; only the installation itself
  // (root or the agent's own user) may connect under another identifier.
  // The kernel takes the whole 52-byte identity: the 12-character user
  // identifier and the 40-byte process value behind it.
  char identity[sizeof m.UserIdentifier + sizeof m.ProcessValue];
  char* const user = identity;
  constexpr size_t kUserLength = sizeof m.UserIdentifier;
  memcpy(user, m.UserIdentifier, kUserLength);
  memcpy(identity + kUserLength, m.ProcessValue, sizeof m.ProcessValue);
  const u32 uid = block->VerifiedUid;
  if (uid != 0 && uid != static_cast<u32>(geteuid())) {
    // Nor is the process value of another user's request taken on trust.
    memset(identity + kUserLength, 0, sizeof m.ProcessValue);
    if (!userName(uid, user)) {
      char number[kUserLength + 1];
      snprintf(number, sizeof number, "%u", uid);
      memset(user, ' ', kUserLength);
      memcpy(user, number, strlen(number));
    }
  }
  u32 hconn = zsqNO_HANDLE, word = 0, cc = 0, rs = 0;
  zsqVKCONN(ctx, 1, reinterpret_cast<u8*>(identity), m.ApplName, m.AccountingToken, block->ApplPid,
            block->ApplThread, block->IdHandles[0], labpSessionAnchor->QMgrName, m.ConnectOptions,
            m.BindingFlags, &hconn, &word, &cc, &rs);
  ZRCO out{};
  memcpy(&out, r.Message, sizeof(IPCCMessage));
  out.Reply.CompCode = static_cast<VKLONG>(cc);
  out.Reply.Reason = static_cast<VKLONG>(rs);
  if (cc < 2) {
    i32 ccsid = 0, maxLength = 0;
    queueManagerValues(ctx, hconn, &ccsid, &maxLength);
    out.AgentHconn = static_cast<VKHCONN>(hconn);
    out.QMgrCCSID = ccsid;
    out.MaxMsgLength = maxLength;
    *zlaMaxMsgLengthOf(block) = maxLength;
    out.MaxSegmentLength = static_cast<VKLONG>(segmentLimit());
    out.ConnectResult = static_cast<VKLONG>(word);
  }
  memcpy(r.Message, &out, sizeof out);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKDISC(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKDISC);
  const xcsRC rc = start(fn29::zlaVKDISC, block, q, sizeof(ZMDI), sizeof(ZRDI), false, r);
  if (rc != 0) XTR_RETURN(rc);
  ZMDI m;
  memcpy(&m, q.Data, sizeof m);
  u32 hconn = static_cast<u32>(m.Request.Hconn), left = 0, cc = 0, rs = 0;
  const u32 result = zsqVKDISC(context(block), &hconn, m.Flags & zimDISC_COMMIT, m.LeaveOpen,
                               &left, &cc, &rs);
  setResult(r, cc, rs);
  zimPut<u32>(r.Message, offsetof(ZRDI, UowLeftActive), left);
  // A unit of work left open keeps the connection from any reuse.
  if (result == 0 && (m.Flags & kReuseBit) != 0 && left == 0) {
    zlaSetBlockState(block, zslCONN_REUSABLE);
  }
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKOPEN(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKOPEN);
  if (q.Length < zmop::kObjectRecords) XTR_RETURN(malformed(fn29::zlaVKOPEN, q, 1, zmop::kObjectRecords));
  const VKLONG n = zimGet<VKOD>(q.Data, zmop::kOD).RecsPresent;
  if (n < 0 || zimZMOPLength(n) > q.Length) XTR_RETURN(malformed(fn29::zlaVKOPEN, q, 2, zimZMOPLength(n)));
  xcsRC rc = makeReply(block, zimZROPLength(n), r);
  if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaVKOPEN, 3));
  memcpy(r.Message + zrop::kOD, q.Data + zmop::kOD, sizeof(VKOD));
  VKOD od = zimGet<VKOD>(r.Message, zrop::kOD);
  // The records travel in the message: the descriptor's pointers are the
  // application's and only say whether records are given.
  VKOR* records = n > 0 ? reinterpret_cast<VKOR*>(q.Data + zmop::kObjectRecords) : nullptr;
  VKRR* responses = n > 0 ? reinterpret_cast<VKRR*>(r.Message + zrop::kResponseRecords) : nullptr;
  u32 hobj = zsqNO_HANDLE, cc = 0, rs = 0;
  zsqVKOPEN(context(block), u32At(q, 12), u32At(q, zmop::kConnectOptions), &od, records, responses,
            u32At(q, zmop::kOptions), &hobj, status(anchor), &cc, &rs);
  zimPut(r.Message, zrop::kOD, od);
  zimPut<u32>(r.Message, zrop::kHobj, hobj);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKCLOSE(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKCLOSE);
  const xcsRC rc = start(fn29::zlaVKCLOSE, block, q, sizeof(ZMCL), sizeof(ZRCL), false, r);
  if (rc != 0) XTR_RETURN(rc);
  ZMCL m;
  memcpy(&m, q.Data, sizeof m);
  u32 hobj = static_cast<u32>(m.Hobj), cc = 0, rs = 0;
  zsqVKCLOSE(context(block), static_cast<u32>(m.Request.Hconn), &hobj, static_cast<u32>(m.Options),
             &cc, &rs);
  zimPut<u32>(r.Message, offsetof(ZRCL, Hobj), hobj);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

// The get: sized for min(buffer length, maximum message length) + 492; a
// reply longer than one pipe message is built in private memory and sent
// in segments by the dispatcher.
xcsRC zlaVKGET(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKGET);
  if (q.Length < zmge::kLength) XTR_RETURN(malformed(fn29::zlaVKGET, q, 1, zmge::kLength));
  const i32 bufferLength = zimGet<i32>(q.Data, zmge::kBufferLength);
  const u64 c = segmentLimit();
  const u64 wanted = zimGetReplyLength(bufferLength, *zlaMaxMsgLengthOf(block));
  u8* area = nullptr;
  if (wanted <= c) {
    const xcsRC rc = makeReply(block, wanted, r);
    if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaVKGET, 2));
    area = r.Message;
  } else {
    const zimSegmentPlan plan = zimReplySegments(wanted, c);
    void* p = nullptr;
    xcsRC rc = xcsGetMem(fn29::zlaVKGET, static_cast<u32>(wanted), 0, &p);
    if (rc == xecS_E_NONE || rc == xecS_E_NO_MEM) XTR_RETURN(zrcC_E_NO_RESOURCE);
    if (rc != 0 || p == nullptr) XTR_RETURN(stopFor(rc != 0 ? rc : xecS_E_NONE, fn29::zlaVKGET, 3));
    r.Private = static_cast<u8*>(p);
    memset(p, 0, zrge::kData);
    rc = makeReply(block, plan.MessageSize, r);
    if (rc != 0) {
      xcsFreeMem(fn29::component, r.Private);
      r.Private = nullptr;
      XTR_RETURN(noReply(rc, true, fn29::zlaVKGET, 4));
    }
    memcpy(r.Private, r.Message, sizeof(IPCCMessage));
    area = r.Private;
  }
  memcpy(area + zrge::kMD, q.Data + zmge::kMD, sizeof(VKMD));
  memcpy(area + zrge::kGMO, q.Data + zmge::kGMO, sizeof(VKGMO));
  VKMD md = zimGet<VKMD>(area, zrge::kMD);
  VKGMO gmo = zimGet<VKGMO>(area, zrge::kGMO);
  const u64 room = wanted - zrge::kData;
  u32 dataLength = 0, result = 1, cc = 0, rs = 0;
  zsqVKGET(context(block), u32At(q, 12), u32At(q, zmge::kConnectOptions), u32At(q, zmge::kHobj),
           &md, &gmo, static_cast<i32>(room), area + zrge::kData, &dataLength, status(anchor),
           &result, &cc, &rs);
  zimPut(area, zrge::kMD, md);
  zimPut(area, zrge::kGMO, gmo);
  zimPut<u32>(area, zrge::kDataLength, dataLength);
  zimPut<u32>(area, zrge::kResultWord, result);
  zimPut<u32>(area, 12, cc);
  zimPut<u32>(area, 16, rs);
  const u64 returned = cc == 2 ? 0 : (u64{dataLength} < room ? u64{dataLength} : room);
  r.Length = zrge::kData + returned;
  if (r.Private != nullptr) {
    // A reply that outgrew its segment message gets a larger one, when the
    // pipe has room for it; the parked message goes back otherwise.
    const zimSegmentPlan plan = zimReplySegments(wanted, c);
    const u64 per = zimCeilDiv(r.Length, plan.Count) + zimSEGMENT_HEADER;
    if (r.Length > r.Size && per > r.Size) {
      ZCP2* pipe = zlaPipeOf(block);
      PipeTerminus& to = pipe->Terminus[zcpINITIATOR];
      const HSHMEMB parked = to.Message;
      const i32 parkedState = to.MessageState;
      pipe->ReservedMessage = parked;
      to.Message = NULL_HSHMEMB;
      to.MessageState = zcpMSG_NONE;
      void* bigger = nullptr;
      const xcsRC rc = zcpCreateMessage(pipe, zcpRESPONDER, static_cast<u32>(per), &bigger);
      if (rc == 0) {
        zcpFreeReservedMessage(pipe);
        r.Message = static_cast<u8*>(bigger);
        r.Size = per;
      } else {
        pipe->ReservedMessage = NULL_HSHMEMB;
        to.Message = parked;
        to.MessageState = parkedState;
        if (rc != zrcC_E_NO_RESOURCE) {
          xcsFreeMem(fn29::component, r.Private);
          r.Private = nullptr;
          XTR_RETURN(stopFor(rc, fn29::zlaVKGET, 5));
        }
      }
    }
  }
  XTR_RETURN(entryResult(cc, rs));
}

u64 responseCount(const VKPMO& pmo) { return pmo.RecsPresent > 0 ? u64(pmo.RecsPresent) : 0; }

xcsRC zlaVKPUT(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKPUT);
  if (q.Length < zmpu::kRecords) XTR_RETURN(malformed(fn29::zlaVKPUT, q, 1, zmpu::kRecords));
  const i32 length = zimGet<i32>(q.Data, zmpu::kBufferLength);
  const VKPMO pmoIn = zimGet<VKPMO>(q.Data, zmpu::kPMO);
  const u64 rec = zimPutRecordBytes(pmoIn);
  if (length < 0 || zimZMPULength(rec, length) > q.Length) {
    XTR_RETURN(malformed(fn29::zlaVKPUT, q, 2, zimZMPULength(rec, length)));
  }
  const u64 n = responseCount(pmoIn);
  xcsRC rc = makeReply(block, zimZRPULength(rec, static_cast<VKLONG>(n)), r);
  if (rc != 0) XTR_RETURN(noReply(rc, false, fn29::zlaVKPUT, 3));
  memcpy(r.Message + zrpu::kMD, q.Data + zmpu::kMD, sizeof(VKMD) + sizeof(VKPMO) + rec);
  VKMD md = zimGet<VKMD>(r.Message, zrpu::kMD);
  VKPMO pmo = zimGet<VKPMO>(r.Message, zrpu::kPMO);
  void* records = rec > 0 ? r.Message + zrpu::kRecords : nullptr;
  void* responses = n > 0 ? r.Message + zrpu::kRecords + rec : nullptr;
  u32 cc = 0, rs = 0;
  zsqVKPUT(context(block), u32At(q, 12), u32At(q, zmpu::kConnectOptions), u32At(q, zmpu::kHobj),
           &md, &pmo, records, responses, length, q.Data + zmpu::kRecords + rec, status(anchor),
           &cc, &rs);
  zimPut(r.Message, zrpu::kMD, md);
  zimPut(r.Message, zrpu::kPMO, pmo);
  setResult(r, cc, rs);
  // Test builds: the agent ends between the put and its reply.
  if (cc == 0 && md.Persistence == VKPER_PERSISTENT && (pmo.Options & VKPMO_SYNCPOINT) == 0) {
    XCS_FAULT("agent-put-before-reply");
  }
  if (cc == 0 && (pmo.Options & VKPMO_SYNCPOINT) != 0) XCS_FAULT("agent-syncpoint-put");
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKPUT1(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKPUT1);
  if (q.Length < zmp1::kRecords) XTR_RETURN(malformed(fn29::zlaVKPUT1, q, 1, zmp1::kRecords));
  const i32 length = zimGet<i32>(q.Data, zmp1::kBufferLength);
  const VKPMO pmoIn = zimGet<VKPMO>(q.Data, zmp1::kPMO);
  const VKLONG m = zimGet<VKOD>(q.Data, zmp1::kOD).RecsPresent;
  const u64 rec = zimPutRecordBytes(pmoIn);
  if (length < 0 || m < 0 || zimZMP1Length(rec, m, length) > q.Length) {
    XTR_RETURN(malformed(fn29::zlaVKPUT1, q, 2, zimZMP1Length(rec, m, length)));
  }
  xcsRC rc = makeReply(block, zimZRP1Length(rec, m), r);
  if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaVKPUT1, 3));
  memcpy(r.Message + zrp1::kOD, q.Data + zmp1::kOD, sizeof(VKOD) + sizeof(VKMD) + sizeof(VKPMO));
  memcpy(r.Message + zrp1::kState1, q.Data + zmp1::kState1, zimPUT1_STATE);
  memcpy(r.Message + zrp1::kStateWord, q.Data + zmp1::kStateWord, 4);
  memcpy(r.Message + zrp1::kRecords, q.Data + zmp1::kRecords, rec);
  VKOD od = zimGet<VKOD>(r.Message, zrp1::kOD);
  VKMD md = zimGet<VKMD>(r.Message, zrp1::kMD);
  VKPMO pmo = zimGet<VKPMO>(r.Message, zrp1::kPMO);
  u32 word = zimGet<u32>(r.Message, zrp1::kStateWord);
  VKOR* objects = m > 0 ? reinterpret_cast<VKOR*>(q.Data + zmp1::kRecords + rec) : nullptr;
  VKRR* responses = m > 0 ? reinterpret_cast<VKRR*>(r.Message + zrp1::kRecords + rec) : nullptr;
  const u8* data = q.Data + zmp1::kRecords + rec + u64(m) * sizeof(VKOR);
  u32 cc = 0, rs = 0;
  zsqVKPUT1(context(block), u32At(q, 12), u32At(q, zmp1::kConnectOptions),
            reinterpret_cast<char*>(r.Message + zrp1::kState1),
            reinterpret_cast<const char*>(q.Data + zmp1::kState2), &word, &od, &md, &pmo, objects,
            rec > 0 ? r.Message + zrp1::kRecords : nullptr, responses, length, data, status(anchor),
            &cc, &rs);
  zimPut(r.Message, zrp1::kOD, od);
  zimPut(r.Message, zrp1::kMD, md);
  zimPut(r.Message, zrp1::kPMO, pmo);
  zimPut<u32>(r.Message, zrp1::kStateWord, word);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKINQ(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKINQ);
  if (q.Length < sizeof(ZMIN)) XTR_RETURN(malformed(fn29::zlaVKINQ, q, 1, sizeof(ZMIN)));
  ZMIN m;
  memcpy(&m, q.Data, sizeof m);
  if (m.SelectorCount < 0 || m.IntAttrCount < 0 || m.CharAttrLength < 0 ||
      zimZMINLength(m.SelectorCount) > q.Length) {
    XTR_RETURN(malformed(fn29::zlaVKINQ, q, 2, zimZMINLength(m.SelectorCount)));
  }
  xcsRC rc = makeReply(block, zimZRINLength(m.IntAttrCount, m.CharAttrLength), r, true);
  if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaVKINQ, 3));
  u8* ints = r.Message + zimZRIN_INTEGERS;
  u32 cc = 0, rs = 0;
  zsqVKINQ(context(block), static_cast<u32>(m.Request.Hconn), static_cast<u32>(m.Hobj), m.SelectorCount,
           reinterpret_cast<const i32*>(q.Data + zimZMIN_SELECTORS), m.IntAttrCount,
           reinterpret_cast<i32*>(ints), m.CharAttrLength,
           reinterpret_cast<char*>(ints + 4 * u64(m.IntAttrCount)), &cc, &rs);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaVKSET(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKSET);
  if (q.Length < sizeof(ZMSE)) XTR_RETURN(malformed(fn29::zlaVKSET, q, 1, sizeof(ZMSE)));
  ZMSE m;
  memcpy(&m, q.Data, sizeof m);
  if (m.SelectorCount < 0 || m.IntAttrCount < 0 || m.CharAttrLength < 0 ||
      zimZMSELength(m.SelectorCount, m.IntAttrCount, m.CharAttrLength) > q.Length) {
    XTR_RETURN(malformed(fn29::zlaVKSET, q, 2,
                         zimZMSELength(m.SelectorCount, m.IntAttrCount, m.CharAttrLength)));
  }
  xcsRC rc = makeReply(block, sizeof(VKIReply), r);
  if (rc != 0) XTR_RETURN(noReply(rc, false, fn29::zlaVKSET, 3));
  const u8* selectors = q.Data + zimZMIN_SELECTORS;
  const u8* ints = selectors + 4 * u64(m.SelectorCount);
  u32 cc = 0, rs = 0;
  zsqVKSET(context(block), static_cast<u32>(m.Request.Hconn), static_cast<u32>(m.Hobj), m.SelectorCount,
           reinterpret_cast<const i32*>(selectors), m.IntAttrCount, reinterpret_cast<const i32*>(ints),
           m.CharAttrLength, reinterpret_cast<const char*>(ints + 4 * u64(m.IntAttrCount)), &cc, &rs);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaSyncpoint(ZXAC* block, const Request& q, Reply& r, bool commit, fn29::Row function) {
  const xcsRC rc = start(function, block, q, sizeof(VKIRequest), sizeof(VKIReply), false, r);
  if (rc != 0) return rc;
  u32 cc = 0, rs = 0;
  if (commit) {
    zsqVKCMIT(context(block), u32At(q, 12), &cc, &rs);
  } else {
    zsqVKBACK(context(block), u32At(q, 12), &cc, &rs);
  }
  setResult(r, cc, rs);
  if (commit && cc == 0) XCS_FAULT("agent-commit-before-reply");
  return entryResult(cc, rs);
}
xcsRC zlaVKCMIT(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKCMIT);
  XTR_RETURN(zlaSyncpoint(block, q, r, true, fn29::zlaVKCMIT));
}
xcsRC zlaVKBACK(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKBACK);
  XTR_RETURN(zlaSyncpoint(block, q, r, false, fn29::zlaVKBACK));
}

xcsRC zlaVKBEGIN(ZXAB* anchor, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaVKBEGIN);
  if (q.Length < sizeof(ZMBG)) XTR_RETURN(malformed(fn29::zlaVKBEGIN, q, 1, sizeof(ZMBG)));
  const VKLONG n = zimGet<VKLONG>(q.Data, offsetof(ZMBG, Count));
  if (n < 0 || zimZMBGLength(n) > q.Length) XTR_RETURN(malformed(fn29::zlaVKBEGIN, q, 2, zimZMBGLength(n)));
  xcsRC rc = makeReply(block, zimZRBGLength(n), r);
  if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaVKBEGIN, 3));
  u32 joined = 0, cc = 0, rs = 0;
  zsqVKBEGIN(context(block), u32At(q, 12), static_cast<u32>(n),
             reinterpret_cast<const u32*>(q.Data + sizeof(ZMBG)),
             reinterpret_cast<XID*>(r.Message + offsetof(ZRBG, Xid)), &joined,
             reinterpret_cast<u32*>(r.Message + sizeof(ZRBG)), status(anchor), &cc, &rs);
  if (joined > static_cast<u32>(n)) joined = static_cast<u32>(n);
  zimPut<u32>(r.Message, offsetof(ZRBG, Count), joined);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaXAParticipantFailure(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaXAParticipantFailure);
  if (q.Length < sizeof(ZMXF)) XTR_RETURN(malformed(fn29::zlaXAParticipantFailure, q, 1, sizeof(ZMXF)));
  ZMXF m;
  memcpy(&m, q.Data, sizeof m);
  if (m.Count < 0 || zimZMXFLength(m.Count) > q.Length) {
    XTR_RETURN(malformed(fn29::zlaXAParticipantFailure, q, 2, zimZMXFLength(m.Count)));
  }
  xcsRC rc = makeReply(block, sizeof(VKIReply), r);
  if (rc != 0) XTR_RETURN(noReply(rc, false, fn29::zlaXAParticipantFailure, 3));
  u32 cc = 0, rs = 0;
  zsqXAParticipantFailure(context(block), static_cast<u32>(m.Request.Hconn), m.Flags,
                          static_cast<u32>(m.Count),
                          reinterpret_cast<const u32*>(q.Data + sizeof(ZMXF)), &cc, &rs);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaBrowseUnlock(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaBrowseUnlock);
  const xcsRC rc =
      start(fn29::zlaBrowseUnlock, block, q, zmbu::kLength, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  const VKGMO gmo = zimGet<VKGMO>(q.Data, zmbu::kGMO);
  u32 cc = 0, rs = 0;
  zsqBrowseUnlock(context(block), u32At(q, 12), u32At(q, zmbu::kHobj), &gmo, &cc, &rs);
  setResult(r, cc, rs);
  XTR_RETURN(entryResult(cc, rs));
}

xcsRC zlaCreateMessage(ZXAB*, ZXAC* block, const Request& q, Reply& r) {
  XTR_FUNCTION(fn29::zlaCreateMessage);
  if (q.Length < sizeof(ZMCP)) XTR_RETURN(malformed(fn29::zlaCreateMessage, q, 1, sizeof(ZMCP)));
  const u32 size = zimGet<u32>(q.Data, offsetof(ZMCP, Size));
  if (size < sizeof(VKIReply)) XTR_RETURN(malformed(fn29::zlaCreateMessage, q, 2, size));
  xcsRC rc = makeReply(block, size, r);
  if (rc != 0) XTR_RETURN(noReply(rc, true, fn29::zlaCreateMessage, 3));
  XTR_RETURN(0);
}

using Handler = xcsRC (*)(ZXAB*, ZXAC*, const Request&, Reply&);
struct Route {
  char Eye[4];
  u32 Code;
  Handler Run;
};
constexpr Route kRoutes[] = {
    {{'Z', 'M', 'B', 'A'}, zimBACK, zlaVKBACK},
    {{'Z', 'M', 'B', 'U'}, zimBROWSE_UNLOCK, zlaBrowseUnlock},
    {{'Z', 'M', 'C', 'L'}, zimCLOSE, zlaVKCLOSE},
    {{'Z', 'M', 'C', 'M'}, zimCOMMIT, zlaVKCMIT},
    {{'Z', 'M', 'C', 'O'}, zimCONNECT, zlaVKCONN},
    {{'Z', 'M', 'D', 'I'}, zimDISCONNECT, zlaVKDISC},
    {{'Z', 'M', 'G', 'E'}, zimGET, zlaVKGET},
    {{'Z', 'M', 'I', 'N'}, zimINQUIRE, zlaVKINQ},
    {{'Z', 'M', 'O', 'P'}, zimOPEN, zlaVKOPEN},
    {{'Z', 'M', 'P', 'U'}, zimPUT, zlaVKPUT},
    {{'Z', 'M', 'P', '1'}, zimPUT1, zlaVKPUT1},
    {{'Z', 'M', 'S', 'E'}, zimSET, zlaVKSET},
    {{'Z', 'M', 'C', 'P'}, zimCREATE_BUFFER, zlaCreateMessage},
    {{'Z', 'M', 'B', 'G'}, zimBEGIN, zlaVKBEGIN},
    {{'Z', 'M', 'X', 'F'}, zimPARTICIPANT_FAILURE, zlaXAParticipantFailure},
};

// A wait for the application's next segment or acknowledgement: the
// message, or the result that ends the request (a dead process, the queue
// manager ending immediately, a receive failure).
xcsRC awaitNext(ZXAB* anchor, ZXAC* block, void** message, u32* compCode, u32* reason) {
  ZCP2* pipe = zlaPipeOf(block);
  for (;;) {
    *message = nullptr;
    const xcsRC rc = zcpReceiveOnPipe(pipe, zcpRESPONDER, message, zlaHeartbeat());
    if (rc == 0 && *message != nullptr) return 0;
    if (rc != zrcC_E_TIMEOUT && rc != zrcC_E_SHUTDOWN) {
      zlaSetBlockState(block, zslCONN_ENDING);
      return rc == zrcC_E_INVALID_HANDLE ? rc : zlaReport(rc, fn29::zlaProcessVKIRequest, 20);
    }
    const xcsRC health = zlaPerformHealthCheck(anchor, block, 1);
    if (health != 0) return health;
    const xcsRC s = zlaCheckStatus(anchor, block, compCode, reason);
    if (s != 0) {
      if (s == VKRC_Q_MGR_STOPPING) zcpShutdownPipe(block->ConnectionPipe, nullptr);
      return s;
    }
  }
}

u32 lengthOf(const void* message) { return zlaLengthOf(message); }

// Sends a 20-byte "ZRSX" that asks for the next segment.
xcsRC acknowledge(ZXAC* block) {
  ZCP2* pipe = zlaPipeOf(block);
  void* m = nullptr;
  xcsRC rc = zcpCreateMessage(pipe, zcpRESPONDER, sizeof(VKIReply), &m);
  if (rc != 0) return rc;
  VKIReply a{};
  memcpy(a.Header.EyeCatcher, "ZRSX", 4);
  a.Header.Code = zimReplyCode(zimSEGMENT);
  memcpy(m, &a, sizeof a);
  return zcpSendOnPipe(pipe, zcpRESPONDER);
}

// Joins a request that arrives in segments into private memory.  The
// first segment is in hand; each segment must lie inside the declared
// total, the total must be at most the longest request, and each later
// message must be a segment.
xcsRC reassemble(ZXAB* anchor, ZXAC* block, void* first, Request* out, bool* noRoom,
                 u32* compCode, u32* reason) {
  *noRoom = false;
  ZCP2* pipe = zlaPipeOf(block);
  void* message = first;
  ZMSX s;
  memcpy(&s, message, sizeof s);
  const Request seen{static_cast<u8*>(message), lengthOf(message)};
  const u64 limit = requestLimit(*zlaMaxMsgLengthOf(block));
  if (s.SegmentFlag != zimSEGMENT_FIRST || s.TotalLength < sizeof(IPCCMessage) || s.TotalLength > limit) {
    return malformed(fn29::zlaProcessVKIRequest, seen, 10, s.TotalLength);
  }
  void* buffer = nullptr;
  xcsRC rc = xcsGetMem(fn29::zlaProcessVKIRequest, s.TotalLength, 0, &buffer);
  if (rc == xecS_E_NONE || rc == xecS_E_NO_MEM) {
    *noRoom = true;
    return zrcC_E_NO_RESOURCE;
  }
  if (rc != 0) return rc;
  u8* data = static_cast<u8*>(buffer);
  const u64 total = s.TotalLength;
  u64 have = 0;
  for (;;) {
    memcpy(&s, message, sizeof s);
    const Request piece{static_cast<u8*>(message), lengthOf(message)};
    if (s.TotalLength != total || u64{s.DataLength} + sizeof s > piece.Length ||
        have + s.DataLength > total || (s.SegmentFlag == zimSEGMENT_LAST) != (have + s.DataLength == total)) {
      xcsFreeMem(fn29::component, buffer);
      return malformed(fn29::zlaProcessVKIRequest, piece, 11, have + s.DataLength);
    }
    memcpy(data + have, piece.Data + sizeof s, s.DataLength);
    have += s.DataLength;
    if (s.SegmentFlag == zimSEGMENT_LAST) {
      rc = zcpDeleteMessage(pipe, zcpRESPONDER);
      if (rc != 0) {
        xcsFreeMem(fn29::component, buffer);
        return stopFor(rc, fn29::zlaProcessVKIRequest, 12);
      }
      out->Data = data;
      out->Length = total;
      return 0;
    }
    rc = acknowledge(block);
    if (rc == 0) zlaClearBlockState(block, zslCONN_REPLY_OWED);
    if (rc == 0) rc = awaitNext(anchor, block, &message, compCode, reason);
    if (rc == 0) {
      zlaSetBlockState(block, zslCONN_REPLY_OWED);
      if (lengthOf(message) < sizeof(ZMSX) || !zimIs(message, {{'Z', 'M', 'S', 'X'}, zimSEGMENT})) {
        const Request bad{static_cast<u8*>(message), lengthOf(message)};
        rc = malformed(fn29::zlaProcessVKIRequest, bad, 13, 0);
      } else {
        rc = zlaCheckStatus(anchor, block, compCode, reason);
      }
    }
    if (rc != 0) {
      xcsFreeMem(fn29::component, buffer);
      if (rc == zrcC_E_INVALID_HANDLE) zlaSetBlockState(block, zslCONN_ENDING);
      return rc;
    }
  }
}

// Sends a reply built in private memory in segments of the message the
// handler made.
xcsRC sendSegments(ZXAB* anchor, ZXAC* block, Reply& r, u32* compCode, u32* reason) {
  ZCP2* pipe = zlaPipeOf(block);
  const u64 per = r.Size - zimSEGMENT_HEADER;
  u64 sent = 0;
  xcsRC rc = 0;
  for (u64 k = 0; sent < r.Length; ++k) {
    const u64 bytes = r.Length - sent < per ? r.Length - sent : per;
    ZMSX s{};
    memcpy(s.Reply.Header.EyeCatcher, "ZMSX", 4);
    s.Reply.Header.Code = zimSEGMENT;
    s.SegmentFlag = k == 0 ? zimSEGMENT_FIRST : (sent + bytes == r.Length ? zimSEGMENT_LAST : zimSEGMENT_MIDDLE);
    s.DataLength = static_cast<u32>(bytes);
    s.TotalLength = static_cast<u32>(r.Length);
    memcpy(r.Message, &s, sizeof s);
    memcpy(r.Message + sizeof s, r.Private + sent, bytes);
    sent += bytes;
    rc = zcpSendOnPipe(pipe, zcpRESPONDER);
    if (rc != 0) break;
    zlaClearBlockState(block, zslCONN_REPLY_OWED);
    if (sent == r.Length) break;
    void* ack = nullptr;
    rc = awaitNext(anchor, block, &ack, compCode, reason);
    if (rc != 0) break;
    if (lengthOf(ack) < sizeof(IPCCMessage) || zimGet<u32>(ack, 4) != zimReplyCode(zimSEGMENT)) {
      const Request bad{static_cast<u8*>(ack), lengthOf(ack)};
      rc = malformed(fn29::zlaProcessVKIRequest, bad, 30, 0);
      break;
    }
    rc = zlaCheckStatus(anchor, block, compCode, reason);
    if (rc != 0) break;
    rc = zcpDeleteMessage(pipe, zcpRESPONDER);
    if (rc != 0) break;
  }
  xcsFreeMem(fn29::component, r.Private);
  r.Private = nullptr;
  if (rc == zrcC_E_INVALID_HANDLE) {
    zlaSetBlockState(block, zslCONN_ENDING);
    return 0;
  }
  if (rc != 0) zlaSetBlockState(block, zslCONN_ENDING);
  return rc;
}

}  // namespace

xcsRC zlaMalformed(fn29::Row function, const void* data, u64 length, u32 probe, u64 declared) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "BadMsg", data, static_cast<u16>(length < 64 ? length : 64));
  xcsPDCR(function, probe, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(static_cast<u32>(length), static_cast<u32>(declared)), chain, 0);
  return xecSTOP;
}

xcsRC zlaCreateReply(ZXAC* block, u64 size, u64 zeroed, u8** reply) {
  if (size > 0xFFFFFFFFull) return zrcC_E_NO_RESOURCE;
  void* m = nullptr;
  const xcsRC rc = zcpCreateMessage(zlaPipeOf(block), zcpRESPONDER, static_cast<u32>(size), &m);
  if (rc != 0) return rc;
  memset(m, 0, zeroed < size ? zeroed : size);
  zimSetHeader(m, zimKind{{block->ReplyEyeCatcher[0], block->ReplyEyeCatcher[1],
                           block->ReplyEyeCatcher[2], block->ReplyEyeCatcher[3]},
                          block->ReplyCode});
  *reply = static_cast<u8*>(m);
  return 0;
}

u32 zlaLengthOf(const void* message) { return zcpMessageLength(message); }

XCS_API xcsRC zlaProcessVKIRequest(ZXAB* anchor, ZXAC* block, void* message, u32* compCode,
                                   u32* reason) {
  XTR_FUNCTION(fn29::zlaProcessVKIRequest);
  ZCP2* pipe = zlaPipeOf(block);
  Request q{static_cast<u8*>(message), lengthOf(message)};
  bool joined = false;
  xcsRC result = 0;
  Reply r;
  if (zimIs(message, {{'Z', 'M', 'S', 'X'}, zimSEGMENT})) {
    bool noRoom = false;
    result = reassemble(anchor, block, message, &q, &noRoom, compCode, reason);
    if (result != 0 && !noRoom) XTR_RETURN(result);
    joined = result == 0;
  }
  const Route* route = nullptr;
  if (result == 0) {
    IPCCMessage h{};
    memcpy(&h, q.Data, sizeof h);
    if (memcmp(h.EyeCatcher, "ZMET", 4) == 0 && h.Code == zimEND_CONNECTION) {
      zlaSetBlockState(block, zslCONN_ENDING | zslCONN_RESET_BATON);
      zlaClearBlockState(block, zslCONN_REPLY_OWED);
      const xcsRC rc = joined ? (xcsFreeMem(fn29::component, q.Data), 0)
                              : zcpDeleteMessage(pipe, zcpRESPONDER);
      XTR_RETURN(rc == 0 || zutAlreadyReported(rc) ? 0
                                                   : stopFor(rc, fn29::zlaProcessVKIRequest, 1));
    }
    for (const Route& x : kRoutes) {
      if (memcmp(x.Eye, h.EyeCatcher, 4) == 0 && x.Code == h.Code) route = &x;
    }
    if (route == nullptr) {
      block->ReplyCode = zimNOT_RECOGNISED;
      memcpy(block->ReplyEyeCatcher, "ZZZZ", 4);
      const xcsRC rc = malformed(fn29::zlaProcessVKIRequest, Request{q.Data, q.Length < 8 ? q.Length : 8}, 2,
                                 h.Code);
      if (joined) xcsFreeMem(fn29::component, q.Data);
      XTR_RETURN(rc);
    }
    const zimKind replyKind = zimReplyKind({{route->Eye[0], route->Eye[1], route->Eye[2], route->Eye[3]}, route->Code});
    block->ReplyCode = replyKind.Code;
    memcpy(block->ReplyEyeCatcher, replyKind.EyeCatcher, 4);
    result = route->Run(anchor, block, q, r);
  } else {
    result = zrcC_E_NO_RESOURCE;
  }
  if (zutIsStop(result)) {
    if (joined) xcsFreeMem(fn29::component, q.Data);
    if (r.Private != nullptr) xcsFreeMem(fn29::component, r.Private);
    XTR_RETURN(result);
  }
  bool zz01 = false;
  if (r.Message == nullptr) {
    if (result != zrcC_E_NO_RESOURCE) {
      if (joined) xcsFreeMem(fn29::component, q.Data);
      XTR_RETURN(result == 0 ? xecSTOP : stopFor(result, fn29::zlaProcessVKIRequest, 3));
    }
    zz01 = true;
  }
  // The request goes before the reply is sent.
  xcsRC rc = 0;
  if (joined) {
    xcsFreeMem(fn29::component, q.Data);
  } else {
    rc = zcpDeleteMessage(pipe, zcpRESPONDER);
  }
  if (rc != 0) {
    if (r.Private != nullptr) xcsFreeMem(fn29::component, r.Private);
    XTR_RETURN(zutAlreadyReported(rc) ? xecSTOP : stopFor(rc, fn29::zlaProcessVKIRequest, 4));
  }
  if (zz01) {
    rc = makeReply(block, sizeof(VKIReply), r);
    if (rc != 0) XTR_RETURN(stopFor(rc, fn29::zlaProcessVKIRequest, 5));
    IPCCMessage h{};
    memcpy(h.EyeCatcher, "ZZ01", 4);
    h.Code = zimNO_ROOM;
    memcpy(r.Message, &h, sizeof h);
    setResult(r, 2, VKRC_STORAGE_NOT_AVAILABLE);
  } else if (zimGet<u32>(r.Private != nullptr ? r.Private : r.Message, 16) == VKRC_Q_MGR_STOPPING) {
    zlaSetBlockState(block, zslCONN_ENDING);
  }
  if (r.Private != nullptr && r.Length < r.Size) {
    // Short after all: one message, no segments.
    memcpy(r.Message, r.Private, r.Length);
    xcsFreeMem(fn29::component, r.Private);
    r.Private = nullptr;
    r.Size = r.Length;
  }
  if (r.Private != nullptr) XTR_RETURN(sendSegments(anchor, block, r, compCode, reason));
  rc = zcpSendOnPipe(pipe, zcpRESPONDER);
  if (rc == 0) {
    zlaClearBlockState(block, zslCONN_REPLY_OWED);
    XTR_RETURN(0);
  }
  zlaSetBlockState(block, zslCONN_ENDING);
  if (rc == zrcC_E_INVALID_HANDLE) XTR_RETURN(0);
  XTR_RETURN(zutAlreadyReported(rc) ? rc : stopFor(rc, fn29::zlaProcessVKIRequest, 6));
}
