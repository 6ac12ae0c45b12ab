// The agent's dispatch of XA requests (the letters ZX): one handler per
// request code, each of which makes its "ZY" reply on the connection pipe
// and makes one call of the kernel's entry layer.  Whatever the queue
// manager's XA processing answers travels in the reply's return-code
// word; a handler fails only when its reply cannot be had.  The
// dispatcher then releases the request and sends the reply, or "ZZ01"
// 2/2071 when the pipe had no room for it.
//
// Nothing in a request is trusted: a request shorter than its layout, or
// an XID whose lengths lie outside 0-64, is malformed (a record, a stop
// for its connection only, no reply); an xa_info string is handed on
// terminated inside its 256 characters.  A recover's reply is sized from
// the count asked for, so the entry layer never returns more identifiers
// than the application can take.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "xtranid.h"
#include "zla.h"
#include "zsq.h"

namespace {

struct Request {
  u8* Data;
  u64 Length;
};

using Handler = xcsRC (*)(ZXAB*, ZXAC*, const Request&, u8** reply);

KernelCallerContext* context(ZXAC* block) { return zlaContextOf(block); }

bool shortOf(fn29::Row function, const Request& q, u64 declared, xcsRC* rc) {
  if (declared <= q.Length) return false;
  *rc = zlaMalformed(function, q.Data, q.Length, 1, declared);
  return true;
}

// The reply, zero but for its header; a pipe without room passes on
// NO_RESOURCE ("ZZ01"), every other failure is a stop.
xcsRC makeReply(ZXAC* block, u64 size, u8** reply) {
  const xcsRC rc = zlaCreateReply(block, size, size, reply);
  return rc == 0 || rc == zrcC_E_NO_RESOURCE ? rc : xecSTOP;
}

// A request no shorter than its layout, and its reply: 0, or what ends the
// handler (a malformed request's stop, no room for the reply).
xcsRC start(fn29::Row function, ZXAC* block, const Request& q, u64 layout, u64 replySize,
            u8** reply) {
  xcsRC rc = 0;
  if (shortOf(function, q, layout, &rc)) return rc;
  return makeReply(block, replySize, reply);
}

void setReturnCode(u8* reply, xcsRC rc) { zimPut<u32>(reply, offsetof(ZYRC, ReturnCode), rc); }

// The xa_info of "ZXCL" and "ZXOP", terminated: it may fill its field.
struct Info {
  char Text[zimXA_INFO_LENGTH + 1] = {};
  explicit Info(const Request& q) { memcpy(Text, q.Data + offsetof(ZXCL, Info), zimXA_INFO_LENGTH); }
};

// The request's XTranid, whose XID must have lengths in 0-64 when it has
// one (kind 2).
bool tranidOk(fn29::Row function, const Request& q, xcsRC* rc) {
  const u8* t = q.Data + offsetof(ZXTR, Tranid);
  if (zimGet<u32>(t, zimXTRANID_KIND) != zimXTRANID_XA || zimXidLengthsOk(t + zimXTRANID_XID)) {
    return true;
  }
  *rc = zlaMalformed(function, q.Data, q.Length, 2, sizeof(ZXTR));
  return false;
}

// A request with an XTranid, and its return-code reply, as start.
xcsRC tranidStart(fn29::Row function, ZXAC* block, const Request& q, u8** reply) {
  xcsRC rc = 0;
  if (shortOf(function, q, sizeof(ZXTR), &rc) || !tranidOk(function, q, &rc)) return rc;
  return makeReply(block, sizeof(ZYRC), reply);
}
const XTranid* tranidOf(const Request& q) {
  return reinterpret_cast<const XTranid*>(q.Data + offsetof(ZXTR, Tranid));
}
i32 i32At(const Request& q, u64 offset) { return zimGet<i32>(q.Data, offset); }

// The branch calls with the XTranid: start, end and prepare.
using BranchCall = xcsRC (*)(KernelCallerContext*, const XTranid*, u32, u32);
xcsRC branch(fn29::Row function, ZXAC* block, const Request& q, u8** r, BranchCall call) {
  const xcsRC rc = tranidStart(function, block, q, r);
  if (rc != 0) return rc;
  setReturnCode(*r, call(context(block), tranidOf(q), static_cast<u32>(i32At(q, offsetof(ZXTR, RmId))),
                         static_cast<u32>(i32At(q, offsetof(ZXTR, Flags)))));
  return 0;
}

// Commit and rollback: the XID of the XTranid, or none when its kind is 0
// (the one-phase commit and rollback of transaction monitors).
using OutcomeCall = xcsRC (*)(KernelCallerContext*, const XID*, u32, u32);
xcsRC outcome(fn29::Row function, ZXAC* block, const Request& q, u8** r, OutcomeCall call) {
  const xcsRC rc = tranidStart(function, block, q, r);
  if (rc != 0) return rc;
  const u8* t = q.Data + offsetof(ZXTR, Tranid);
  const XID* xid = zimGet<u32>(t, zimXTRANID_KIND) == zimXTRANID_NONE
                       ? nullptr
                       : reinterpret_cast<const XID*>(t + zimXTRANID_XID);
  setReturnCode(*r, call(context(block), xid, static_cast<u32>(i32At(q, offsetof(ZXTR, RmId))),
                         static_cast<u32>(i32At(q, offsetof(ZXTR, Flags)))));
  return 0;
}

xcsRC zlaXAClose(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXAClose);
  const xcsRC rc = start(fn29::zlaXAClose, block, q, sizeof(ZXCL), sizeof(ZYRC), r);
  if (rc != 0) XTR_RETURN(rc);
  const Info info(q);
  setReturnCode(*r, zsqXAClose(context(block), info.Text,
                               static_cast<u32>(i32At(q, offsetof(ZXCL, RmId))),
                               static_cast<u32>(i32At(q, offsetof(ZXCL, Flags)))));
  XTR_RETURN(xcsOK);
}

xcsRC zlaXACommit(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXACommit);
  XTR_RETURN(outcome(fn29::zlaXACommit, block, q, r, zsqXACommit));
}

xcsRC zlaXAEnd(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXAEnd);
  XTR_RETURN(branch(fn29::zlaXAEnd, block, q, r, zsqXAEnd));
}

xcsRC zlaXAOpen(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXAOpen);
  const xcsRC rc = start(fn29::zlaXAOpen, block, q, sizeof(ZXOP), sizeof(ZYRC), r);
  if (rc != 0) XTR_RETURN(rc);
  // The connection flags word of the open replaces the connect's, whatever
  // the open's outcome (its bit 0x8 keeps the block from being reused).
  KernelCallerContext* ctx = context(block);
  const u32 flags = zimGet<u32>(q.Data, offsetof(ZXOP, ConnectionFlags));
  ctx->ContextFlags = flags;
  block->Context.ContextFlags = flags;
  const Info info(q);
  setReturnCode(*r, zsqXAOpen(ctx, info.Text, static_cast<u32>(i32At(q, offsetof(ZXOP, RmId))),
                              static_cast<u32>(i32At(q, offsetof(ZXOP, Flags)))));
  XTR_RETURN(xcsOK);
}

xcsRC zlaXAPrepare(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXAPrepare);
  XTR_RETURN(branch(fn29::zlaXAPrepare, block, q, r, zsqXAPrepare));
}

xcsRC zlaXARecover(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXARecover);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaXARecover, q, sizeof(ZXRE), &rc)) XTR_RETURN(rc);
  const i32 count = i32At(q, offsetof(ZXRE, Count));
  if (count < 0) XTR_RETURN(zlaMalformed(fn29::zlaXARecover, q.Data, q.Length, 2, sizeof(ZXRE)));
  const u64 room = zimXTRANID_LENGTH * static_cast<u64>(count);
  rc = makeReply(block, zimZYRELength(static_cast<u64>(count)), r);
  if (rc != 0) XTR_RETURN(rc);
  u32 found = 0;
  setReturnCode(*r, zsqXARecover(context(block), *r + sizeof(ZYRE), static_cast<u32>(room),
                                 static_cast<u32>(i32At(q, offsetof(ZXRE, RmId))),
                                 zimGet<u32>(q.Data, offsetof(ZXRE, Options)), &found));
  // Never more than there was room for.
  zimPut<u32>(*r, offsetof(ZYRE, Count), found <= static_cast<u32>(count) ? found : 0);
  XTR_RETURN(xcsOK);
}

xcsRC zlaXARollback(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXARollback);
  XTR_RETURN(outcome(fn29::zlaXARollback, block, q, r, zsqXARollback));
}

xcsRC zlaXAStart(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaXAStart);
  XTR_RETURN(branch(fn29::zlaXAStart, block, q, r, zsqXAStart));
}

xcsRC zlaAXReg(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaAXReg);
  const xcsRC rc = start(fn29::zlaAXReg, block, q, sizeof(ZXAR), sizeof(ZYAR), r);
  if (rc != 0) XTR_RETURN(rc);
  // The entry layer writes the XID into the reply.
  XID* xid = reinterpret_cast<XID*>(*r + offsetof(ZYAR, Xid));
  setReturnCode(*r, zsqAXReg(context(block), zimGet<u32>(q.Data, offsetof(ZXAR, Hconn)),
                             static_cast<u32>(i32At(q, offsetof(ZXAR, RmId))), xid,
                             static_cast<u32>(i32At(q, offsetof(ZXAR, Flags)))));
  XTR_RETURN(xcsOK);
}

xcsRC zlaAXUnreg(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaAXUnreg);
  const xcsRC rc = start(fn29::zlaAXUnreg, block, q, sizeof(ZXAU), sizeof(ZYRC), r);
  if (rc != 0) XTR_RETURN(rc);
  setReturnCode(*r, zsqAXUnreg(context(block), static_cast<u32>(i32At(q, offsetof(ZXAU, RmId))),
                               static_cast<u32>(i32At(q, offsetof(ZXAU, Flags)))));
  XTR_RETURN(xcsOK);
}

// The handlers by request code, 3001 first.
constexpr Handler kHandlers[] = {
    zlaXAClose, zlaXACommit, zlaXAEnd,   zlaXAOpen, zlaXAPrepare,
    zlaXARecover, zlaXARollback, zlaXAStart, zlaAXReg, zlaAXUnreg,
};
static_assert(std::size(kHandlers) == std::size(zimXARequests));

}  // namespace

XCS_API xcsRC zlaProcessXARequest(ZXAB* anchor, ZXAC* block, void* message, u32, u32) {
  XTR_FUNCTION(fn29::zlaProcessXARequest);
  const Request q{static_cast<u8*>(message), zlaLengthOf(message)};
  IPCCMessage h{};
  if (q.Length >= sizeof h) memcpy(&h, q.Data, sizeof h);
  const u64 at = h.Code - u64{zimXA_CLOSE};
  // The code selects the handler; the eyecatcher must be the one of the
  // code (three codes share "ZXST").
  if (q.Length < sizeof h || h.Code < zimXA_CLOSE || at >= std::size(kHandlers) ||
      memcmp(zimXARequests[at].EyeCatcher, h.EyeCatcher, 4) != 0) {
    char text[64];
    snprintf(text, sizeof text, "Agent received invalid IPCC msg: %4.4s %u", h.EyeCatcher, h.Code);
    xtr_text(text);
    block->ReplyCode = zimNOT_RECOGNISED;
    memcpy(block->ReplyEyeCatcher, "ZZZZ", 4);
    XTR_RETURN(xecSTOP);
  }
  const zimKind kind = zimXAReplyKind(h.Code);
  block->ReplyCode = kind.Code;
  memcpy(block->ReplyEyeCatcher, kind.EyeCatcher, 4);
  if (context(block) == nullptr) {
    zlaReport(xecL_E_INVALID_HANDLE, fn29::zlaProcessXARequest, 1);
    XTR_RETURN(xecSTOP);
  }
  u8* reply = nullptr;
  const xcsRC result = kHandlers[at](anchor, block, q, &reply);
  XTR_RETURN(zlaAnswer(block, reply, result, fn29::zlaProcessXARequest));
}
