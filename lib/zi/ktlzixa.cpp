// The XA calls of a standard connection over the agent binding (slots
// 17-29): each builds its "ZX" request on the connection pipe, exchanges
// it with the agent and returns the queue manager's return code from the
// "ZY" reply, or the Reason of a failed exchange.  Participant failures
// and the backout in place of a commit travel as the interface family's
// "ZMXF" and "ZMBA".
//
// The caller's XID is the published one (C longs, 152 bytes); it travels
// as the queue manager's 140-byte XID inside a 148-byte XTranid, both its
// lengths in 0-64 on the way out and on the way back.  A reply that breaks that, or
// that says it holds more identifiers than it carries or than were asked
// for, is malformed: a first-failure record, and 2195, which the XA
// entries turn into a broken connection.
#include <cstdio>
#include <cstring>

#include "arc.h"
#include "xtranid.h"
#include "zireq.h"
#include "ztm.h"

namespace {

// The request of the family, all zero but for its header; null when it
// cannot be made (*rc the creation's code).
u8* xaRequest(PCD* pcd, u64 size, const zimKind& k, VKLONG* compCode, VKLONG* reason, xcsRC* rc) {
  void* m = nullptr;
  *rc = ziiCreateIPCCMessage(pcd, pcd->ConnectionPipe, static_cast<u32>(size), &m, compCode, reason);
  if (m == nullptr) {
    if (*rc == 0) *rc = xecSTOP;
    return nullptr;
  }
  memset(m, 0, size);
  zimSetHeader(m, k);
  return static_cast<u8*>(m);
}

constexpr zimKind xaKind(u32 code) { return zimXARequests[code - zimXA_CLOSE]; }

// A reply the agent should never have sent: a record, and the connection
// is given up.
xcsRC malformedReply(fn32::Row function, const u8* reply, u32 probe, u64 declared) {
  DumpChain* chain = nullptr;
  const u32 n = lengthOf(reply);
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Reply", reply, static_cast<u16>(n < 200 ? n : 200));
  xcsPDCR(function, probe, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(n, static_cast<u32>(declared)), chain, 0);
  return VKRC_UNEXPECTED_ERROR;
}

// The exchange, and what the call returns: the Reason when the reported
// CompCode is not 0, else the reply's return code (0 when the reply has
// none).  The reply is left for the caller to read (*reply, null when
// none came or the call failed); release() gives it back.
xcsRC exchangeFor(PCD* pcd, u8** reply) {
  VKLONG cc = 0, rs = 0;
  *reply = exchange(pcd, &cc, &rs);
  if (cc != 0 || *reply == nullptr) {
    if (*reply != nullptr) release(pcd, &cc, &rs);
    *reply = nullptr;
    return rs != 0 ? static_cast<xcsRC>(rs) : static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR);
  }
  return lengthOf(*reply) >= sizeof(ZYRC) ? zimGet<u32>(*reply, offsetof(ZYRC, ReturnCode)) : 0;
}

// The reply given back; a failed release is the call's result.
xcsRC done(PCD* pcd, xcsRC result) {
  VKLONG cc = 0, rs = 0;
  return release(pcd, &cc, &rs) != 0 ? static_cast<xcsRC>(xecSTOP) : result;
}

// The exchange of a request that needs nothing from its reply.
xcsRC simple(PCD* pcd) {
  u8* reply = nullptr;
  const xcsRC rc = exchangeFor(pcd, &reply);
  return reply == nullptr ? rc : done(pcd, rc);
}

// An xa_info string into its 256-character field: NUL-padded, cut at 256.
void putInfo(u8* field, const char* info) {
  if (info != nullptr) memcpy(field, info, strnlen(info, zimXA_INFO_LENGTH));
}

// Whether the caller's XID has both lengths in 0-64.
bool lengthsOk(const tmsXAXid& x) {
  return x.gtrid_length >= 0 && x.gtrid_length <= zimXID_PART_MAX && x.bqual_length >= 0 &&
         x.bqual_length <= zimXID_PART_MAX;
}

// The XTranid of a branch request from the caller's XID: version 2, kind
// 2 and the XID with only its gtrid_length + bqual_length data bytes, or
// kind 0 and zeros without one.  The lengths are checked by the caller.
void putTranid(u8* at, const tmsXAXid* xid) {
  zimPut<u32>(at, 0, zimXTRANID_VERSION);
  if (xid == nullptr) return;
  zimPut<u32>(at, zimXTRANID_KIND, zimXTRANID_XA);
  u8* x = at + zimXTRANID_XID;
  zimPut<i32>(x, zimXID_FORMAT, static_cast<i32>(xid->formatID));
  zimPut<i32>(x, zimXID_GTRID_LENGTH, static_cast<i32>(xid->gtrid_length));
  zimPut<i32>(x, zimXID_BQUAL_LENGTH, static_cast<i32>(xid->bqual_length));
  memcpy(x + zimXID_DATA, xid->data, static_cast<size_t>(xid->gtrid_length + xid->bqual_length));
}

// The caller's XID from a 140-byte one whose lengths were checked.
void getXid(const u8* x, tmsXAXid* to) {
  memset(to, 0, sizeof *to);
  to->formatID = zimGet<i32>(x, zimXID_FORMAT);
  to->gtrid_length = zimGet<i32>(x, zimXID_GTRID_LENGTH);
  to->bqual_length = zimGet<i32>(x, zimXID_BQUAL_LENGTH);
  if (zimXidLengthsOk(x)) {
    memcpy(to->data, x + zimXID_DATA, static_cast<size_t>(to->gtrid_length + to->bqual_length));
  }
}

xcsRC branch(PCD* pcd, u32 code, const tmsXAXid* xid, i32 rmid, i32 flags) {
  if (xid != nullptr && !lengthsOk(*xid)) return arcE_XAER_INVAL;
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXTR), xaKind(code), &cc, &rs, &rc);
  if (m == nullptr) return rc;
  putTranid(m + offsetof(ZXTR, Tranid), xid);
  zimPut<i32>(m, offsetof(ZXTR, RmId), rmid);
  zimPut<i32>(m, offsetof(ZXTR, Flags), flags);
  return simple(pcd);
}

// The outcome requests carry the caller's XTranid as it stands, its
// lengths checked when it holds an XID.
xcsRC outcome(PCD* pcd, u32 code, const XTranid* tranid, i32 rmid, i32 flags) {
  XTranid t{};
  if (tranid != nullptr) t = *tranid;
  else t.Leading = zimXTRANID_VERSION;
  if (t.Kind == zimXTRANID_XA && !zimXidLengthsOk(t.Key)) return arcE_XAER_INVAL;
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXTR), xaKind(code), &cc, &rs, &rc);
  if (m == nullptr) return rc;
  memcpy(m + offsetof(ZXTR, Tranid), &t, sizeof t);
  zimPut<i32>(m, offsetof(ZXTR, RmId), rmid);
  zimPut<i32>(m, offsetof(ZXTR, Flags), flags);
  return simple(pcd);
}

// A "ZMXF" with the failed flag and room for k rmids; fill writes the n
// it holds.  0, or the reported Reason.
template <typename Fill>
xcsRC participantFailure(PCD* pcd, u32 failed, u32 k, Fill fill) {
  VKLONG cc = 0, rs = 0;
  const u64 size = zimZMXFLength(static_cast<VKLONG>(k));
  u8* m = request(pcd, size, kind("ZMXF", zimPARTICIPANT_FAILURE), &cc, &rs);
  if (m == nullptr) return rs != 0 ? static_cast<xcsRC>(rs) : xecSTOP;
  memset(m + sizeof(VKIRequest), 0, size - sizeof(VKIRequest));
  zimPut<u32>(m, offsetof(ZMXF, Flags), failed);
  const u32 n = fill(m + sizeof(ZMXF));
  zimPut<VKLONG>(m, offsetof(ZMXF, Count), static_cast<VKLONG>(n));
  u8* reply = exchange(pcd, &cc, &rs);
  if (reply != nullptr && release(pcd, &cc, &rs) != 0) return xecSTOP;
  return cc != 0 ? static_cast<xcsRC>(rs) : 0;
}

}  // namespace

XCS_API xcsRC ziiXAOpen(const char* xaInfo, i32 rmid, i32 flags, i32 connectionFlags,
                        ziiRegistrationFn registrationCallback, i32, const char* qmName,
                        const char* prefix, const char* directory, CLIAS* anchor, PCD* pcd,
                        int* signalsConnected) {
  XTR_FUNCTION(fn32::ziiXAOpen);
  VKLONG cc = 0, rs = 0;
  bool connected = false;
  if ((pcd->State & (zstPCD_AGENT_PIPE | zstPCD_CONNECTION_PIPE)) == 0) {
    // A connection that xa_open has just made gets its agent first.
    const xcsRC rc = ziiConnectToAgent(qmName, prefix, directory, anchor, pcd, 0, &cc, &rs);
    if (cc != 0 || rc != 0) {
      PCD* p = pcd;
      ziiClearUpAgent(&p, anchor);
      XTR_RETURN(rs != 0 ? static_cast<xcsRC>(rs) : rc);
    }
    connected = true;
    if (signalsConnected != nullptr) *signalsConnected = 1;
  }
  xcsRC result = 0;
  u8* m = xaRequest(pcd, sizeof(ZXOP), xaKind(zimXA_OPEN), &cc, &rs, &result);
  if (m != nullptr) {
    putInfo(m + offsetof(ZXOP, Info), xaInfo);
    zimPut<i32>(m, offsetof(ZXOP, RmId), rmid);
    zimPut<i32>(m, offsetof(ZXOP, Flags), flags);
    zimPut<i32>(m, offsetof(ZXOP, ConnectionFlags), connectionFlags);
    result = simple(pcd);
  }
  if (result == 0) {
    pcd->RmId = static_cast<u32>(rmid);
    pcd->OnePhaseCallback = reinterpret_cast<void*>(registrationCallback);
    pcd->State |= zstPCD_XA_OPEN;
  } else if (connected) {
    PCD* p = pcd;
    ziiClearUpAgent(&p, anchor);
  }
  XTR_RETURN(result);
}

XCS_API xcsRC ziiXAClose(PCD* pcd, const char* xaInfo, i32 rmid, i32 flags, CLIAS*) {
  XTR_FUNCTION(fn32::ziiXAClose);
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXCL), xaKind(zimXA_CLOSE), &cc, &rs, &rc);
  if (m == nullptr) XTR_RETURN(rc);
  putInfo(m + offsetof(ZXCL, Info), xaInfo);
  zimPut<i32>(m, offsetof(ZXCL, RmId), rmid);
  zimPut<i32>(m, offsetof(ZXCL, Flags), flags);
  XTR_RETURN(simple(pcd));
}

XCS_API xcsRC ziiXAStart(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags, i32) {
  XTR_FUNCTION(fn32::ziiXAStart);
  XTR_RETURN(branch(pcd, zimXA_START, xid, rmid, flags));
}

XCS_API xcsRC ziiXAEnd(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::ziiXAEnd);
  XTR_RETURN(branch(pcd, zimXA_END, xid, rmid, flags));
}

XCS_API xcsRC ziiXAPrepare(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::ziiXAPrepare);
  XTR_RETURN(branch(pcd, zimXA_PREPARE, xid, rmid, flags));
}

XCS_API xcsRC ziiXACommit(PCD* pcd, XTranid* tranid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::ziiXACommit);
  XTR_RETURN(outcome(pcd, zimXA_COMMIT, tranid, rmid, flags));
}

XCS_API xcsRC ziiXARollback(PCD* pcd, XTranid* tranid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::ziiXARollback);
  XTR_RETURN(outcome(pcd, zimXA_ROLLBACK, tranid, rmid, flags));
}

XCS_API xcsRC ziiXARecover(PCD* pcd, tmsXAXid* xids, i32 count, i32 rmid, i32 flags,
                           i32* returned) {
  XTR_FUNCTION(fn32::ziiXARecover);
  if (returned != nullptr) *returned = 0;
  if (count < 0) XTR_RETURN(arcE_XAER_INVAL);
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXRE), xaKind(zimXA_RECOVER), &cc, &rs, &rc);
  if (m == nullptr) XTR_RETURN(rc);
  u32 options = (flags & tmsTMSTARTRSCAN) != 0 ? zimXA_ENQUIRE_START : zimXA_ENQUIRE;
  if ((flags & tmsTMENDRSCAN) != 0) options += zimXA_ENQUIRE_END;
  zimPut<i32>(m, offsetof(ZXRE, Count), count);
  zimPut<i32>(m, offsetof(ZXRE, RmId), rmid);
  zimPut<u32>(m, offsetof(ZXRE, Options), options);
  u8* reply = nullptr;
  rc = exchangeFor(pcd, &reply);
  if (reply == nullptr || rc != 0) XTR_RETURN(reply == nullptr ? rc : done(pcd, rc));
  // The number the reply holds, checked against its length and against
  // the count asked for, and every identifier's lengths, before any is
  // copied.
  const u64 n = lengthOf(reply) >= sizeof(ZYRE) ? zimGet<u32>(reply, offsetof(ZYRE, Count)) : 0;
  if (lengthOf(reply) < sizeof(ZYRE) || n > static_cast<u64>(count) ||
      zimZYRELength(n) > lengthOf(reply)) {
    XTR_RETURN(done(pcd, malformedReply(fn32::ziiXARecover, reply, 1, zimZYRELength(n))));
  }
  const u8* blocks = reply + sizeof(ZYRE);
  for (u64 i = 0; i < n; ++i) {
    if (!zimXidLengthsOk(blocks + i * zimXTRANID_LENGTH + zimXTRANID_XID)) {
      XTR_RETURN(done(pcd, malformedReply(fn32::ziiXARecover, reply, 2, i)));
    }
  }
  XTR_PARMS("XIDs returned: %u", static_cast<u32>(n));
  for (u64 i = 0; i < n; ++i) {
    tmsXAXid out;
    getXid(blocks + i * zimXTRANID_LENGTH + zimXTRANID_XID, &out);
    XTR_PARMS("XID %u: formatID %ld gtrid_length %ld bqual_length %ld", static_cast<u32>(i),
              out.formatID, out.gtrid_length, out.bqual_length);
    if (!guardedCopy(&xids[i], &out, sizeof out)) {
      XTR_RETURN(done(pcd, arcE_XAER_INVAL));
    }
  }
  if (returned != nullptr) *returned = static_cast<i32>(n);
  XTR_RETURN(done(pcd, 0));
}

XCS_API xcsRC ziiAXReg(PCD* pcd, i32 rmid, i32 flags, tmsXAXid* xid) {
  XTR_FUNCTION(fn32::ziiAXReg);
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXAR), xaKind(zimAX_REG), &cc, &rs, &rc);
  if (m == nullptr) XTR_RETURN(rc);
  zimPut<VKHCONN>(m, offsetof(ZXAR, Hconn), pcd->AgentHconn);
  zimPut<i32>(m, offsetof(ZXAR, RmId), rmid);
  zimPut<i32>(m, offsetof(ZXAR, Flags), flags);
  u8* reply = nullptr;
  rc = exchangeFor(pcd, &reply);
  if (reply == nullptr || rc != 0) XTR_RETURN(reply == nullptr ? rc : done(pcd, rc));
  if (lengthOf(reply) < sizeof(ZYAR)) {
    XTR_RETURN(done(pcd, malformedReply(fn32::ziiAXReg, reply, 1, sizeof(ZYAR))));
  }
  const u8* x = reply + offsetof(ZYAR, Xid);
  // A null XID (formatID -1) says there is no global unit of work; any
  // other must have lengths that fit.
  if (zimGet<i32>(x, zimXID_FORMAT) != -1 && !zimXidLengthsOk(x)) {
    XTR_RETURN(done(pcd, malformedReply(fn32::ziiAXReg, reply, 2, sizeof(ZYAR))));
  }
  if (xid != nullptr) getXid(x, xid);
  XTR_RETURN(done(pcd, 0));
}

XCS_API xcsRC ziiAXUnreg(PCD* pcd, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::ziiAXUnreg);
  VKLONG cc = 0, rs = 0;
  xcsRC rc = 0;
  u8* m = xaRequest(pcd, sizeof(ZXAU), xaKind(zimAX_UNREG), &cc, &rs, &rc);
  if (m == nullptr) XTR_RETURN(rc);
  zimPut<i32>(m, offsetof(ZXAU, RmId), rmid);
  zimPut<i32>(m, offsetof(ZXAU, Flags), flags);
  XTR_RETURN(simple(pcd));
}

XCS_API xcsRC ziiRemoveParticipant(PCD* pcd, i32 rmid) {
  XTR_FUNCTION(fn32::ziiRemoveParticipant);
  XTR_RETURN(participantFailure(pcd, 0, 1, [&](u8* ids) {
    zimPut<i32>(ids, 0, rmid);
    return 1u;
  }));
}

XCS_API xcsRC ziiBeginTidyUp(PCD* pcd, u32 failed) {
  XTR_FUNCTION(fn32::ziiBeginTidyUp);
  // Room for every entry of the list; listed, unless the begin failed as
  // a whole, the rmids of those that failed at xa_start, whose marks go as
  // they are reported.
  auto* list = static_cast<ThreadAssocList*>(pcd->ThreadAssociations);
  const u32 k = list != nullptr ? list->Count : 0;
  XTR_RETURN(participantFailure(pcd, failed, k, [&](u8* ids) {
    u32 n = 0;
    if (failed != 0) return n;
    for (u32 i = 0; i < k; ++i) {
      ThreadAssocEntry& e = list->Entries[i];
      if ((e.State & ztmRM_FAILED) == 0) continue;
      e.State &= ~ztmRM_FAILED;
      zimPut<i32>(ids, 4 * u64{n++}, e.RmId);
    }
    return n;
  }));
}

XCS_API xcsRC ziiRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiRollbackInstead);
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, sizeof(VKIRequest), kind("ZMBA", zimBACK), compCode, reason);
  if (m == nullptr) {
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(xcsOK);
  }
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xcsOK);
  pcd->State &= ~(zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW);
  if (*compCode == 0) {
    *compCode = 1;
    *reason = VKRC_BACKED_OUT;
  }
  const xcsRC rc = release(pcd, compCode, reason);
  XTR_RETURN(rc);
}
