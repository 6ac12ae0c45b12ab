// The agent's dispatch of service-provider requests (the letters ZV): one
// handler per request code, each of which makes its reply on the
// connection pipe and makes one call of the kernel's entry layer with the
// reply's fields as the out-parameters, so that the entry layer writes its
// results straight into the reply.  The dispatcher then releases the
// request and sends the reply.
//
// Nothing in a request is trusted: every handler checks the counts and
// lengths the request declares against the length that arrived, in 64
// bits, before it reads or sizes a reply from them, and the names the
// authority calls pass on must end inside the request.  A request that
// breaks these rules is malformed: a first-failure record, a stop for its
// connection only, no reply.  Connection and object handles are the entry
// layer's tokens, which it checks itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "gpi.h"
#include "zla.h"
#include "zsq.h"

namespace {

struct Request {
  u8* Data;
  u64 Length;
};

// A handler: the request, and where it stores the reply it made.
using Handler = xcsRC (*)(ZXAB*, ZXAC*, const Request&, u8** reply);

i32 i32At(const Request& q, u64 offset) { return zimGet<i32>(q.Data, offset); }
u32 u32At(const Request& q, u64 offset) { return zimGet<u32>(q.Data, offset); }
u32 hconnOf(const Request& q) { return u32At(q, 12); }
const LOS* selectorAt(const Request& q, u64 offset) {
  return reinterpret_cast<const LOS*>(q.Data + offset);
}
KernelCallerContext* context(ZXAC* block) { return zlaContextOf(block); }

// A request shorter than it says it is.
bool shortOf(fn29::Row function, const Request& q, u64 declared, u32 probe, xcsRC* rc) {
  if (declared <= q.Length) return false;
  *rc = zlaMalformed(function, q.Data, q.Length, probe, declared);
  return true;
}

// A count that travels signed and must not be negative.
bool negative(fn29::Row function, const Request& q, i32 n, u32 probe, xcsRC* rc) {
  if (n >= 0) return false;
  *rc = zlaMalformed(function, q.Data, q.Length, probe, static_cast<u32>(n));
  return true;
}

// The reply, all zero but for its header (the eyecatcher and code the
// dispatcher recorded in the block).  A reply whose size depends on the
// request passes a pipe without room on as NO_RESOURCE ("ZZ01"); every
// other failure is a stop.
xcsRC makeReply(ZXAC* block, u64 size, bool variable, u8** reply) {
  const xcsRC rc = zlaCreateReply(block, size, size, reply);
  return rc == 0 || (variable && rc == zrcC_E_NO_RESOURCE) ? rc : xecSTOP;
}

u32* word(u8* reply, u64 offset) { return reinterpret_cast<u32*>(reply + offset); }
i32* iword(u8* reply, u64 offset) { return reinterpret_cast<i32*>(reply + offset); }
u32* cc(u8* reply) { return word(reply, 12); }
u32* rs(u8* reply) { return word(reply, 16); }

// ---------------------------------------------------------------------------
// Objects named by their selector.
// ---------------------------------------------------------------------------
xcsRC zlaSPIDefine(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIDefine);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIDefine, q, zv::kDefArrays, 1, &rc)) XTR_RETURN(rc);
  const i32 s = i32At(q, zv::kDefS), i = i32At(q, zv::kDefI), c = i32At(q, zv::kDefC);
  if (negative(fn29::zlaSPIDefine, q, s < 0 || i < 0 || c < 0 ? -1 : 0, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPIDefine, q, zimZVDILength(s, i, c), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWErrorsLength(s), true, r);
  if (rc != 0) XTR_RETURN(rc);
  i32* selectors = reinterpret_cast<i32*>(q.Data + zv::kDefArrays);
  i32* ints = selectors + s;
  XTR_RETURN(zsqSPIDefine(context(block), hconnOf(q), u32At(q, zv::kDefOptions),
                          selectorAt(q, zv::kDefSelector),
                          reinterpret_cast<const char*>(q.Data + zv::kDefLikeName), s, selectors, i,
                          ints, c, reinterpret_cast<char*>(ints + i), iword(*r, zw::kData), cc(*r),
                          rs(*r)));
}

xcsRC zlaSPISet1(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPISet1);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPISet1, q, zv::kSetArrays, 1, &rc)) XTR_RETURN(rc);
  const i32 s = i32At(q, zv::kSetS), i = i32At(q, zv::kSetI), c = i32At(q, zv::kSetC);
  if (negative(fn29::zlaSPISet1, q, s < 0 || i < 0 || c < 0 ? -1 : 0, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPISet1, q, zimZVS1Length(s, i, c), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWErrorsLength(s), true, r);
  if (rc != 0) XTR_RETURN(rc);
  i32* selectors = reinterpret_cast<i32*>(q.Data + zv::kSetArrays);
  i32* ints = selectors + s;
  XTR_RETURN(zsqSPISet1(context(block), hconnOf(q), selectorAt(q, zv::kSelector),
                        u32At(q, zv::kSetOptions), s, selectors, i, ints, c,
                        reinterpret_cast<char*>(ints + i), iword(*r, zw::kData), cc(*r), rs(*r)));
}

xcsRC zlaSPIInq1(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIInq1);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIInq1, q, zv::kInqSelectors, 1, &rc)) XTR_RETURN(rc);
  const i32 s = i32At(q, zv::kInqS), i = i32At(q, zv::kInqI), c = i32At(q, zv::kInqC);
  if (negative(fn29::zlaSPIInq1, q, s < 0 || i < 0 || c < 0 ? -1 : 0, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPIInq1, q, zimZVI1Length(s), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWI1Length(i, c), true, r);
  if (rc != 0) XTR_RETURN(rc);
  i32* ints = iword(*r, zw::kData);
  XTR_RETURN(zsqSPIInq1(context(block), hconnOf(q), selectorAt(q, zv::kSelector), s,
                        reinterpret_cast<i32*>(q.Data + zv::kInqSelectors), i, ints, c,
                        reinterpret_cast<char*>(ints + i), cc(*r), rs(*r)));
}

xcsRC zlaSPIDelete(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIDelete);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIDelete, q, zv::kDelLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIDelete(context(block), hconnOf(q), selectorAt(q, zv::kDelSelector),
                          u32At(q, zv::kDelOptions), cc(*r), rs(*r)));
}

xcsRC zlaSPIPerf1(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIPerf1);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIPerf1, q, zv::kPerfLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zw::kPerfLength, false, r);
  if (rc != 0) XTR_RETURN(rc);
  memcpy(*r + zw::kData, q.Data + zv::kPerfStats, zimSTATS_LENGTH);
  XTR_RETURN(zsqSPIPerf1(context(block), hconnOf(q), selectorAt(q, zv::kSelector), *r + zw::kData,
                         cc(*r), rs(*r)));
}

// Purge, record image and rebuild: the selector alone.
using SelectorCall = u32 (*)(KernelCallerContext*, u32, const LOS*, u32*, u32*);
xcsRC selectorOnly(ZXAC* block, const Request& q, u8** r, fn29::Row function, SelectorCall call) {
  xcsRC rc = 0;
  if (shortOf(function, q, zv::kSelectorLength, 1, &rc)) return rc;
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) return rc;
  return call(context(block), hconnOf(q), selectorAt(q, zv::kSelector), cc(*r), rs(*r));
}
xcsRC zlaSPIPurge(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIPurge);
  XTR_RETURN(selectorOnly(block, q, r, fn29::zlaSPIPurge, zsqSPIPurge));
}
xcsRC zlaSPIRecordImage(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIRecordImage);
  XTR_RETURN(selectorOnly(block, q, r, fn29::zlaSPIRecordImage, zsqSPIRecordImage));
}
xcsRC zlaSPIRebuildObject(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIRebuildObject);
  XTR_RETURN(selectorOnly(block, q, r, fn29::zlaSPIRebuildObject, zsqSPIRebuildObject));
}

xcsRC zlaSPIInqRealName(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIInqRealName);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIInqRealName, q, zv::kRealLength, 1, &rc)) XTR_RETURN(rc);
  const u64 p = u32At(q, zv::kRealP), n = u32At(q, zv::kRealQ), t = u32At(q, zv::kRealR);
  rc = makeReply(block, zimZWIRLength(p, n, t), true, r);
  if (rc != 0) XTR_RETURN(rc);
  memcpy(*r + zw::kRealL1, q.Data + zv::kRealP, 12);
  char* a1 = reinterpret_cast<char*>(*r + zw::kRealAreas);
  XTR_RETURN(zsqSPIInqRealName(context(block), hconnOf(q), selectorAt(q, zv::kSelector), a1,
                               word(*r, zw::kRealL1), a1 + p, word(*r, zw::kRealL2), a1 + p + n,
                               word(*r, zw::kRealL3), cc(*r), rs(*r)));
}

xcsRC zlaSPIInqVKName(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIInqVKName);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIInqVKName, q, zv::kVKNames, 1, &rc)) XTR_RETURN(rc);
  const i32 p = i32At(q, zv::kVKP), n = i32At(q, zv::kVKQ);
  if (negative(fn29::zlaSPIInqVKName, q, p < 0 || n < 0 ? -1 : 0, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPIInqVKName, q, zimZVIMLength(p, n), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zw::kVKLength, false, r);
  if (rc != 0) XTR_RETURN(rc);
  u8* names = q.Data + zv::kVKNames;
  XTR_RETURN(zsqSPIInqVKName(context(block), hconnOf(q), names, static_cast<u32>(p), names + p,
                             static_cast<u32>(n), *r + zw::kVKName, *r + zw::kVKWord, cc(*r),
                             rs(*r)));
}

xcsRC zlaSPIRefreshCache(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIRefreshCache);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIRefreshCache, q, zv::kRefreshLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  // The kernel's refresh takes an option word in place of the name: none.
  XTR_RETURN(zsqSPIRefreshCache(context(block), hconnOf(q), selectorAt(q, zv::kRefreshSelector), 0,
                                cc(*r), rs(*r)));
}

// ---------------------------------------------------------------------------
// Transactions and resource managers.
// ---------------------------------------------------------------------------
xcsRC zlaSPIEnquireTransactions(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIEnquireTransactions);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIEnquireTransactions, q, zv::kSelectionLength, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kBufferLength);
  if (negative(fn29::zlaSPIEnquireTransactions, q, l, 2, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWETLength(l), true, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIEnquireTransactions(context(block), static_cast<u32>(l), u32At(q, zv::kSelection),
                                       *r + zw::kETData, word(*r, zw::kCount), cc(*r), rs(*r)));
}

xcsRC zlaSPIResolveTransaction(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIResolveTransaction);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIResolveTransaction, q, zv::kXid + zv::kXidLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIResolveTransaction(context(block), hconnOf(q), q.Data + zv::kXid,
                                      u32At(q, zv::kAction), cc(*r), rs(*r)));
}

xcsRC zlaSPIInquireResourceMgrs(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIInquireResourceMgrs);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIInquireResourceMgrs, q, zv::kRMLength, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kBufferLength);
  if (negative(fn29::zlaSPIInquireResourceMgrs, q, l, 2, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWRMLength(l), true, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIInquireResourceMgrs(context(block), static_cast<u32>(l), *r + zw::kRMData,
                                       word(*r, zw::kCount), word(*r, zw::kSecond), cc(*r), rs(*r)));
}

xcsRC zlaSPIInquireXATransactions(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIInquireXATransactions);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIInquireXATransactions, q, zv::kSelectionLength, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kBufferLength);
  if (negative(fn29::zlaSPIInquireXATransactions, q, l, 2, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWRMLength(l), true, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIInquireXATransactions(context(block), static_cast<u32>(l), *r + zw::kRMData,
                                         u32At(q, zv::kSelection), iword(*r, zw::kCount),
                                         word(*r, zw::kSecond), cc(*r), rs(*r)));
}

xcsRC zlaSPIDeliverOutcome(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIDeliverOutcome);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIDeliverOutcome, q, zv::kDeliverLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIDeliverOutcome(context(block), u32At(q, zv::kDeliverFirst),
                                  u32At(q, zv::kDeliverSecond), u32At(q, zv::kDeliverThird), cc(*r),
                                  rs(*r)));
}

xcsRC zlaSPIResolveXATransactions(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIResolveXATransactions);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIResolveXATransactions, q, zv::kBareLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIResolveXATransactions(context(block), cc(*r), rs(*r)));
}

xcsRC zlaSPIPrepare(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIPrepare);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIPrepare, q, zv::kBareLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIPrepare(context(block), hconnOf(q), cc(*r), rs(*r)));
}

xcsRC zlaSPIReportLogInfo(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIReportLogInfo);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIReportLogInfo, q, zv::kRMLength, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kBufferLength);
  if (negative(fn29::zlaSPIReportLogInfo, q, l, 2, &rc)) XTR_RETURN(rc);
  // A fixed-size family member for creation failures, whatever L is.
  rc = makeReply(block, zimZWLILength(l), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIReportLogInfo(context(block), hconnOf(q),
                                 reinterpret_cast<char*>(*r + zw::kLogText), static_cast<u32>(l),
                                 word(*r, zw::kLogFirst), word(*r, zw::kLogSecond),
                                 word(*r, zw::kLogLength), cc(*r), rs(*r)));
}

xcsRC zlaSPICancelWaiter(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPICancelWaiter);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPICancelWaiter, q, zv::kCancelLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPICancelWaiter(context(block), hconnOf(q), u32At(q, zv::kCancelPid),
                                u32At(q, zv::kCancelTid), u32At(q, zv::kCancelOptions), cc(*r),
                                rs(*r)));
}

// ---------------------------------------------------------------------------
// Identity and authority.
// ---------------------------------------------------------------------------

// Only the installation itself (root, or the user the agent runs as, which
// the channel code and the command server run as too) may take another
// identity; an application that is merely in the group gets 2035.
xcsRC zlaSPIAdoptUser(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIAdoptUser);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIAdoptUser, q, zv::kAdoptLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  const u32 uid = block->VerifiedUid;
  if (uid != 0 && uid != static_cast<u32>(geteuid())) {
    *cc(*r) = 2;
    *rs(*r) = VKRC_NOT_AUTHORIZED;
    XTR_RETURN(VKRC_NOT_AUTHORIZED);
  }
  XTR_RETURN(zsqSPIAdoptUser(context(block), hconnOf(q), u32At(q, zv::kAdoptOptions),
                             q.Data + zv::kAdoptIdentity,
                             reinterpret_cast<const char*>(q.Data + zv::kAdoptApplName),
                             u32At(q, zv::kAdoptApplType), q.Data + zv::kAdoptAccounting,
                             u32At(q, zv::kAdoptExtra), cc(*r), rs(*r)));
}

// The entity descriptor of an authority request: the request's entity and
// domain names, each of which must end (a zero byte) inside its length.
bool entity(const Request& q, ZED* e, fn29::Row function, xcsRC* rc) {
  if (shortOf(function, q, zv::kAuthNames, 1, rc)) return false;
  const u64 el = u32At(q, zv::kAuthE), dl = u32At(q, zv::kAuthD);
  if (shortOf(function, q, zimZVAuthLength(el, dl), 2, rc)) return false;
  const char* name = reinterpret_cast<const char*>(q.Data + zv::kAuthNames);
  if ((el > 0 && memchr(name, 0, el) == nullptr) || (dl > 0 && memchr(name + el, 0, dl) == nullptr)) {
    *rc = zlaMalformed(function, q.Data, q.Length, 3, el);
    return false;
  }
  *e = ZED{};
  memcpy(e->EyeCatcher, "ZED ", 4);
  e->Version = 1;
  e->EntityName = el > 0 ? name : nullptr;
  e->Domain = dl > 0 ? name + el : nullptr;
  return true;
}

xcsRC zlaSPISetObjectAuthority(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPISetObjectAuthority);
  xcsRC rc = 0;
  ZED e;
  if (!entity(q, &e, fn29::zlaSPISetObjectAuthority, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPISetObjectAuthority(
      context(block), hconnOf(q), reinterpret_cast<const char*>(q.Data + zv::kAuthObject), &e,
      u32At(q, zv::kAuthEntityType), reinterpret_cast<const char*>(q.Data + zv::kAuthName2),
      u32At(q, zv::kAuthObjectType), u32At(q, zv::kAuthWord), cc(*r), rs(*r)));
}

xcsRC zlaSPIGetObjectAuthority(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIGetObjectAuthority);
  xcsRC rc = 0;
  ZED e;
  if (!entity(q, &e, fn29::zlaSPIGetObjectAuthority, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zw::kWordLength, false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIGetObjectAuthority(
      context(block), hconnOf(q), reinterpret_cast<const char*>(q.Data + zv::kAuthObject), &e,
      u32At(q, zv::kAuthEntityType), reinterpret_cast<const char*>(q.Data + zv::kAuthName2),
      u32At(q, zv::kAuthObjectType), u32At(q, zv::kAuthWord), word(*r, zw::kData), cc(*r), rs(*r)));
}

// ---------------------------------------------------------------------------
// Scratch pads.
// ---------------------------------------------------------------------------
char* padName(const Request& q) { return reinterpret_cast<char*>(q.Data + zv::kPadName); }

xcsRC zlaSPICreateScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPICreateScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPICreateScratchPad, q, zv::kPadCreateLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPICreateScratchPad(context(block), hconnOf(q), padName(q),
                                    u32At(q, zv::kPadDataLength), u32At(q, zv::kPadRecords), cc(*r),
                                    rs(*r)));
}

xcsRC zlaSPIDeleteScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIDeleteScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIDeleteScratchPad, q, zv::kPadNameLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIDeleteScratchPad(context(block), hconnOf(q), padName(q), cc(*r), rs(*r)));
}

xcsRC zlaSPIOpenScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIOpenScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIOpenScratchPad, q, zv::kPadNameLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zw::kWordLength, false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIOpenScratchPad(context(block), hconnOf(q), padName(q), word(*r, zw::kData),
                                  cc(*r), rs(*r)));
}

xcsRC zlaSPICloseScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPICloseScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPICloseScratchPad, q, zv::kPadCloseLength, 1, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zw::kWordLength, false, r);
  if (rc != 0) XTR_RETURN(rc);
  *word(*r, zw::kData) = u32At(q, zv::kPadHobj);
  XTR_RETURN(zsqSPICloseScratchPad(context(block), hconnOf(q), word(*r, zw::kData), cc(*r), rs(*r)));
}

xcsRC zlaSPIQueryScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIQueryScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIQueryScratchPad, q, zv::kPadData, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kPadL);
  if (negative(fn29::zlaSPIQueryScratchPad, q, l, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPIQueryScratchPad, q, zimZVPadDataLength(l), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, zimZWTQLength(l), true, r);
  if (rc != 0) XTR_RETURN(rc);
  *iword(*r, zw::kPadLength) = l;
  memcpy(*r + zw::kPadBuffer, q.Data + zv::kPadData, static_cast<u64>(l));
  XTR_RETURN(zsqSPIQueryScratchPad(context(block), hconnOf(q), u32At(q, zv::kPadHobj),
                                   u32At(q, zv::kPadFlags), static_cast<u32>(l),
                                   *r + zw::kPadBuffer, cc(*r), rs(*r)));
}

xcsRC zlaSPIUpdateScratchPad(ZXAB*, ZXAC* block, const Request& q, u8** r) {
  XTR_FUNCTION(fn29::zlaSPIUpdateScratchPad);
  xcsRC rc = 0;
  if (shortOf(fn29::zlaSPIUpdateScratchPad, q, zv::kPadData, 1, &rc)) XTR_RETURN(rc);
  const i32 l = i32At(q, zv::kPadL);
  if (negative(fn29::zlaSPIUpdateScratchPad, q, l, 2, &rc)) XTR_RETURN(rc);
  if (shortOf(fn29::zlaSPIUpdateScratchPad, q, zimZVPadDataLength(l), 3, &rc)) XTR_RETURN(rc);
  rc = makeReply(block, sizeof(VKIReply), false, r);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(zsqSPIUpdateScratchPad(context(block), hconnOf(q), u32At(q, zv::kPadHobj),
                                    u32At(q, zv::kPadFlags), static_cast<u32>(l),
                                    q.Data + zv::kPadData, cc(*r), rs(*r)));
}

// The handlers by request code; the eyecatcher of each is that of the
// request table in zimsg.h at the same place.
constexpr Handler kHandlers[] = {
    zlaSPIDelete,          zlaSPIDefine,          zlaSPIInq1,
    zlaSPIInqVKName,       zlaSPIInqRealName,     zlaSPIPerf1,
    zlaSPIPurge,           zlaSPIRecordImage,     zlaSPIRebuildObject,
    zlaSPISet1,            zlaSPIEnquireTransactions, zlaSPIResolveTransaction,
    zlaSPIAdoptUser,       zlaSPIGetObjectAuthority,  zlaSPISetObjectAuthority,
    zlaSPICreateScratchPad, zlaSPIDeleteScratchPad, zlaSPIOpenScratchPad,
    zlaSPICloseScratchPad, zlaSPIQueryScratchPad, zlaSPIUpdateScratchPad,
    zlaSPIPrepare,         zlaSPIInquireResourceMgrs, zlaSPIInquireXATransactions,
    zlaSPIDeliverOutcome,  zlaSPIResolveXATransactions, zlaSPIReportLogInfo,
    zlaSPIRefreshCache,    zlaSPICancelWaiter,
};
static_assert(std::size(kHandlers) == std::size(zimSPIRequests));

bool storageClass(xcsRC rc) {
  return rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC zlaProcessSPIRequest(ZXAB* anchor, ZXAC* block, void* message, u32, u32) {
  XTR_FUNCTION(fn29::zlaProcessSPIRequest);
  const Request q{static_cast<u8*>(message), zlaLengthOf(message)};
  IPCCMessage h{};
  if (q.Length >= sizeof h) memcpy(&h, q.Data, sizeof h);
  size_t at = std::size(zimSPIRequests);
  for (size_t k = 0; k < std::size(zimSPIRequests); ++k) {
    if (zimSPIRequests[k].Code == h.Code && memcmp(zimSPIRequests[k].EyeCatcher, h.EyeCatcher, 4) == 0) at = k;
  }
  if (at == std::size(zimSPIRequests) || q.Length < sizeof(VKIRequest)) {
    char text[64];
    snprintf(text, sizeof text, "Agent received invalid IPCC msg: %4.4s", h.EyeCatcher);
    xtr_text(text);
    block->ReplyCode = zimNOT_RECOGNISED;
    memcpy(block->ReplyEyeCatcher, "ZZZZ", 4);
    XTR_RETURN(xecSTOP);
  }
  const zimKind kind = zimSPIReplyKind(zimSPIRequests[at]);
  block->ReplyCode = kind.Code;
  memcpy(block->ReplyEyeCatcher, kind.EyeCatcher, 4);
  if (context(block) == nullptr) {
    zlaReport(xecL_E_INVALID_HANDLE, fn29::zlaProcessSPIRequest, 1);
    XTR_RETURN(xecSTOP);
  }
  u8* reply = nullptr;
  const xcsRC result = kHandlers[at](anchor, block, q, &reply);
  XTR_RETURN(zlaAnswer(block, reply, result, fn29::zlaProcessSPIRequest));
}

xcsRC zlaAnswer(ZXAC* block, u8* reply, xcsRC result, fn29::Row function) {
  ZCP2* pipe = zlaPipeOf(block);
  if (result == xecSTOP || result == xecSTOP_ALL) return result;
  if (reply == nullptr) {
    if (result != zrcC_E_NO_RESOURCE) {
      if (result != 0 && !storageClass(result)) zlaReport(result, function, 20);
      return xecSTOP;
    }
    void* m = nullptr;
    const xcsRC rc = zcpCreateMessage(pipe, zcpRESPONDER, sizeof(VKIReply), &m);
    if (rc != 0) {
      if (!storageClass(rc) && !zutIsStop(rc)) zlaReport(rc, function, 10);
      return xecSTOP;
    }
    VKIReply z{};
    memcpy(z.Header.EyeCatcher, "ZZ01", 4);
    z.Header.Code = zimNO_ROOM;
    z.CompCode = 2;
    z.Reason = VKRC_STORAGE_NOT_AVAILABLE;
    memcpy(m, &z, sizeof z);
    reply = static_cast<u8*>(m);
  }
  // The request goes before the reply; its release is not looked at.
  zcpDeleteMessage(pipe, zcpRESPONDER);
  if (zimGet<u32>(reply, 16) == VKRC_Q_MGR_STOPPING) zlaSetBlockState(block, zslCONN_ENDING);
  const xcsRC sent = zcpSendOnPipe(pipe, zcpRESPONDER);
  if (sent == 0) {
    zlaClearBlockState(block, zslCONN_REPLY_OWED);
    return 0;
  }
  if (sent == zrcC_E_INVALID_HANDLE) {
    zlaSetBlockState(block, zslCONN_ENDING);
    return sent;
  }
  if (storageClass(sent) || zutIsStop(sent)) return xecSTOP;
  zlaReport(sent, function, 30);
  return xecSTOP;
}
