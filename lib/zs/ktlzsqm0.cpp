// Verb entry layer: the interface verbs.
//
// Every verb sets CompCode and Reason to 0, checks the connection handle
// against the calling thread (2018; nothing else is touched when it
// fails), makes its further checks only while CompCode is still 0, calls
// the kernel verb only when all passed, copies the results back, and turns
// the two stop codes into 2/2195 (xecSTOP_ALL also marks the queue manager
// as ending preemptively).  A connection whose option word has bit 0x4
// skips some structure checks; the buffer-length checks are never skipped,
// and an object handle always has to name a record of the connection (a
// token that names nothing cannot be handed to the kernel).
#include <cstring>

#include "aoc.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcs.h"
#include "zsq.h"
#include "zsqframe.h"
#include "zut.h"

namespace {

constexpr u32 kCcFailed = 2;
constexpr u32 kOpenFailIfQuiescing = 0x2000;  // open, get and put options alike

using Frame = zsqFrame;

void blankPad(char* field, u32 n) { zutBlankPad(field, n); }

// The handle limit of an open or put-one: one handle, or the list's count.
bool overLimit(const ZSQC* pcd, const VKOD* od) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(pcd->OpenHandleCount) +
                     (od->RecsPresent != 0 ? static_cast<u32>(od->RecsPresent) : 1u);
  return wanted > zsqMaxHandles();
}

void copyOdForKernel(const VKOD* od, VKOD* copy) {
  memcpy(copy, od, sizeof *copy);
  blankPad(copy->DynamicQName, 48);
  blankPad(copy->AlternateUserId, 12);
}

// A list's records arrive as the verb's own arguments: a descriptor that
// counts records the caller did not give (or a negative count) is refused
// whatever the option word says, since the kernel reads and writes one
// record of each for every count.
void listRecords(Frame& f, const VKOD* od, const VKOR* records, const VKRR* responses) {
  if (!f.ok() || od->RecsPresent == 0) return;
  if (od->RecsPresent < 0) {
    f.fail(zsqRC_RECS_PRESENT_ERROR);
  } else if (records == nullptr) {
    f.fail(zsqRC_OBJECT_RECORDS_ERROR);
  } else if (responses == nullptr) {
    f.fail(zsqRC_RESPONSE_RECORDS_ERROR);
  }
}

// The descriptor's expiry against the one of the transmission header at
// the start of the message (its descriptor's Expiry at byte 120), and the
// expiry-check mode of the process.
template <u16 C>
void expiryChecks(Frame& f, xtrFnRow<C> function, const VKMD* md, i32 bufferLength,
                  const void* buffer) {
  if (!f.ok()) return;
  if (bufferLength > 427 && memcmp(md->Format, "VKXMIT  ", 8) == 0) {
    i32 inner = 0;
    memcpy(&inner, static_cast<const u8*>(buffer) + 120, 4);
    if (inner != md->Expiry) {
      const u8* xmit = static_cast<const u8*>(buffer);
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Message Descriptor", md, sizeof *md);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "xmitQ Message Descriptor", xmit + 104, 324);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "MD expiry ", &md->Expiry, 4);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "xmitQ MD expiry ", xmit + 120, 4);
      zutPDCROnZError(function, 0, chain);
      f.fail(zsqRC_EXPIRY_ERROR);
      return;
    }
  }
  if (labpProcessAnchor != nullptr && labpProcessAnchor->ExpiryCheck != 0 && md->Expiry != -1) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "MD expiry ", &md->Expiry, 4);
    zutPDCROnZError(function, 1, chain);
    f.fail(zsqRC_EXPIRY_ERROR);
  }
}

// The report message's original length against the data.
void originalLength(Frame& f, const VKMD* md, i32 bufferLength) {
  if (f.ok() && md->MsgType == 4 && md->OriginalLength != -1 && md->OriginalLength < bufferLength)
    f.fail(zsqRC_ORIGINAL_LENGTH_ERROR);
}

void check(Frame& f, u32 compCode, u32 reason) {
  if (compCode != 0) f.fail(reason);
}

// What an open, a get and a put start with: the connection's option word
// for this call, and a quiescing queue manager refused to a caller whose
// options say fail-if-quiescing.
void enter(Frame& f, u32 connectOptions, u32 status, u32 options) {
  f.Pcd->ConnectOptions = connectOptions;
  if (status == zslSTATUS_QUIESCING && (options & kOpenFailIfQuiescing) != 0)
    f.fail(zsqRC_Q_MGR_QUIESCING);
}

// The queue a get or a put names by its handle, and the buffer's length.
ZSQO* queueObject(Frame& f, u32 hobj, i32 bufferLength) {
  ZSQO* obj = zsqObjectRecord(hobj);
  if (f.ok()) {
    u32 cc = 0, rs = 0;
    zsqVerifyQueueObj(f.Pcd, obj, &cc, &rs);
    check(f, cc, rs);
  }
  if (f.ok() && bufferLength < 0) f.fail(zsqRC_BUFFER_LENGTH_ERROR);
  return obj;
}

// A put's descriptor: its own checks, a report's original length and the
// expiry checks.
template <u16 C>
void putDescriptor(Frame& f, xtrFnRow<C> function, const VKMD* md, i32 bufferLength,
                   const void* buffer) {
  if (f.ok()) {
    u32 cc = 0, rs = 0;
    zsqVerMsgDescForPut(md, &cc, &rs);
    check(f, cc, rs);
  }
  originalLength(f, md, bufferLength);
  expiryChecks(f, function, md, bufferLength, buffer);
}

// A put's kernel message header and put options, made from the caller's.
struct KernelPut {
  alignas(8) u8 Header[kqiMESSAGE_HEADER] = {};
  KPMO Parms{};
  KernelPut(const VKPMO* pmo, const VKMD* md, u32* compCode, u32* reason) {
    zsqSetKernelPutParams(pmo, md, Header, &Parms,
                          zsqObjectRecord(static_cast<u32>(pmo->Context)), compCode, reason);
  }
};

}  // namespace

XCS_API u32 zsqVKCONN(KernelCallerContext* context, u32 bindingWord, u8* identity,
                      const char* applName, const u8* accountingToken, u32 applProcessId,
                      u32 applThreadId, u32 unused, const char* qmgrName, u32 connectOptions,
                      u32 connectType, u32* hconn, u32* connectionNumber, u32* compCode,
                      u32* reason) {
  XTR_FUNCTION(fn32::zsqVKCONN);
  *compCode = 0;
  *reason = 0;
  zutCheckQMName(qmgrName, compCode, reason);
  if (*compCode != 0) XTR_RETURN(*reason);
  ZSQC* pcd = nullptr;
  if (zsqInsertPCD(qmgrName, bindingWord, &pcd, 0) != 0) {
    *compCode = kCcFailed;
    *reason = zsqRC_UNEXPECTED_ERROR;
    XTR_RETURN(*reason);
  }
  context->EntryConnection = pcd;
  pcd->ConnectType = connectType;
  pcd->ConnectOptions = connectOptions;
  zutBlankPad(reinterpret_cast<char*>(identity), 12);
  char name[28];
  memcpy(name, applName, sizeof name);
  zutBlankPad(name, sizeof name);
  const char* local = labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrName : qmgrName;
  kpiVKCONN(context, identity, name, accountingToken, applProcessId, applThreadId, unused, local,
            connectType, connectOptions, &pcd->KernelConnection, connectionNumber, compCode,
            reason);
  if (*compCode < kCcFailed) {
    *hconn = pcd->Token;
  } else {
    context->EntryConnection = nullptr;
    zsqDeletePCD(pcd);
  }
  if (*reason == xecSTOP || *reason == xecSTOP_ALL) zutAlors(*reason, compCode, reason);
  XTR_RETURN(*compCode == kCcFailed ? *reason : 0);
}

XCS_API u32 zsqVKDISC(KernelCallerContext* context, u32* hconn, u32 commit, u32 keepUow,
                      u32* uowLeft, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKDISC);
  Frame f(*hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  if (keepUow != 0) {
    context->ContextFlags |= kqiCTX_KEEP_UOW;
  } else {
    context->ContextFlags &= ~kqiCTX_KEEP_UOW;
  }
  kpiVKDISC(context, &f.Pcd->KernelConnection, commit, uowLeft, compCode, reason);
  // A warning also ends the kernel connection: the records go with it.
  if (*compCode < kCcFailed) {
    while (f.Pcd->ObjectList != nullptr && zsqDeleteObj(f.Pcd, f.Pcd->ObjectList) == 0) {
    }
    context->EntryConnection = nullptr;
    zsqDeletePCD(f.Pcd);
    *hconn = zsqNO_HANDLE;
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqVKOPEN(KernelCallerContext* context, u32 hconn, u32 connectOptions, VKOD* od,
                      VKOR* records, VKRR* responses, u32 options, u32* hobj, u32 status,
                      u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKOPEN);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  enter(f, connectOptions, status, options);
  if (f.ok() && overLimit(f.Pcd, od)) f.fail(zsqRC_HANDLE_NOT_AVAILABLE);
  ZSQO* obj = nullptr;
  if (f.ok() && zsqInsertObj(f.Pcd, &obj, 0) != 0) f.fail(zsqRC_UNEXPECTED_ERROR);
  if (!f.ok()) XTR_RETURN(f.end());
  VKOD copy;
  copyOdForKernel(od, &copy);
  if (!f.skipChecks()) {
    u32 cc = 0, rs = 0;
    zsqVerObjDescForOpen(&copy, &cc, &rs, 0);
    if (cc == 0) zsqVerOptForOpen(options, &copy, &cc, &rs);
    if (cc == 0) zsqXChkOptAndDescForOpen(options, &copy, &cc, &rs);
    check(f, cc, rs);
  }
  listRecords(f, &copy, records, responses);
  if (f.ok()) {
    // The interface's object types as the kernel codes them.
    switch (copy.ObjectType) {
      case 2: copy.ObjectType = static_cast<VKLONG>(kqiTYPE_NAMELIST); break;
      case 3: copy.ObjectType = static_cast<VKLONG>(kqiTYPE_PROCESS); break;
      case 5: copy.ObjectType = static_cast<VKLONG>(kqiTYPE_QMGR); break;
      default: break;
    }
    u32 count = 0;
    kpiVKOPEN(context, f.Pcd->KernelConnection, connectOptions, &copy, records, responses,
              options, &obj->KernelObject, &obj->OpenResultFlags, &count, compCode, reason);
    if (*compCode < kCcFailed) {
      *hobj = obj->Token;
      f.Pcd->OpenHandleCount += count;
      od->KnownDestCount = copy.KnownDestCount;
      od->UnknownDestCount = copy.UnknownDestCount;
      od->InvalidDestCount = copy.InvalidDestCount;
      memcpy(od->ResolvedQName, copy.ResolvedQName, 48);
      memcpy(od->ResolvedQMgrName, copy.ResolvedQMgrName, 48);
      if ((obj->OpenResultFlags & kqiOPEN_DYNAMIC) != 0) {
        memcpy(od->ObjectName, copy.ObjectName, 48);
        memcpy(od->ObjectQMgrName, copy.ObjectQMgrName, 48);
      }
      XTR_RETURN(f.end());
    }
  }
  zsqDeleteObj(f.Pcd, obj);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqVKCLOSE(KernelCallerContext* context, u32 hconn, u32* hobj, u32 closeOptions,
                       u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKCLOSE);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  if (!f.skipChecks()) {
    u32 cc = 0, rs = 0;
    zsqVerOptForClose(closeOptions, &cc, &rs);
    check(f, cc, rs);
  }
  ZSQO* obj = zsqObjectRecord(*hobj);
  if (f.ok() && zsqVerifyObj(f.Pcd, obj) != 0) f.fail(zsqRC_HOBJ_ERROR);
  if (!f.ok()) XTR_RETURN(f.end());
  u32 count = 0;
  kpiVKCLOSE(context, f.Pcd->KernelConnection, &obj->KernelObject, closeOptions, &count,
             compCode, reason);
  // A warning (2241, 2242) comes after the kernel freed the handle.
  if (*compCode < kCcFailed) {
    f.Pcd->OpenHandleCount -= count <= f.Pcd->OpenHandleCount ? count : f.Pcd->OpenHandleCount;
    zsqDeleteObj(f.Pcd, obj);
    *hobj = zsqNO_HANDLE;
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqVKGET(KernelCallerContext* context, u32 hconn, u32 connectOptions, u32 hobj,
                     VKMD* md, VKGMO* gmo, i32 bufferLength, void* buffer, u32* dataLength,
                     u32 status, u32* queueEmpty, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKGET);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  enter(f, connectOptions, status, static_cast<u32>(gmo->Options));
  ZSQO* obj = queueObject(f, hobj, bufferLength);
  if (f.ok() && !f.skipChecks()) {
    if (memcmp(md->StrucId, "MD  ", 4) != 0 || md->Version < 1 || md->Version > 2) {
      f.fail(zsqRC_MD_ERROR);
    } else {
      u32 cc = 0, rs = 0;
      zsqVerOptForGet(gmo, static_cast<u32>(md->Version), &cc, &rs);
      check(f, cc, rs);
    }
  }
  if (!f.ok()) XTR_RETURN(f.end());
  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  memcpy(kqiHeaderDesc(header), md, sizeof *md);
  const VKLONG match = gmo->MatchOptions;
  *queueEmpty = 1;
  kpiVKGET(context, f.Pcd->KernelConnection, connectOptions, obj->KernelObject, header, gmo,
           static_cast<u32>(bufferLength), buffer, dataLength, queueEmpty, compCode, reason);
  gmo->MatchOptions = match;
  if (*compCode < kCcFailed) memcpy(md, kqiHeaderDesc(header), sizeof *md);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSetKernelPutParams(const VKPMO* pmo, const VKMD* md, u8* header, KPMO* parms,
                                  ZSQO* contextObject, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSetKernelPutParams);
  (void)compCode;
  (void)reason;
  VKMD* d = kqiHeaderDesc(header);
  memcpy(d, md, sizeof *d);
  blankPad(d->Format, 8);
  blankPad(d->ReplyToQ, 48);
  blankPad(d->ReplyToQMgr, 48);
  blankPad(d->UserIdentifier, 12);
  blankPad(d->ApplIdentityData, 32);
  blankPad(d->PutApplName, 28);
  blankPad(d->PutDate, 8);
  blankPad(d->PutTime, 8);
  blankPad(d->ApplOriginData, 4);
  memcpy(parms->StrucId, pmo->StrucId, 4);
  parms->Version = static_cast<u32>(pmo->Version);
  parms->Options = static_cast<u32>(pmo->Options);
  parms->Timeout = static_cast<u32>(pmo->Timeout);
  parms->PutMsgRecFields = static_cast<u32>(pmo->PutMsgRecFields);
  parms->RecsPresent = static_cast<u32>(pmo->RecsPresent);
  parms->KnownDestCount = parms->UnknownDestCount = parms->InvalidDestCount = 0;
  const bool pass = (parms->Options & (kqiPMO_PASS_IDENTITY | kqiPMO_PASS_ALL)) != 0;
  parms->Context = pass && contextObject != nullptr ? contextObject->KernelObject : NULL_HQC;
  XTR_RETURN(0);
}

XCS_API u32 zsqUpdateApplMsgDesc(VKMD* md, VKPMO* pmo, const u8* header, const KPMO* parms) {
  XTR_FUNCTION(fn32::zsqUpdateApplMsgDesc);
  const VKMD* d = kqiHeaderDesc(const_cast<u8*>(header));
  memcpy(pmo->ResolvedQName, parms->ResolvedQName, 48);
  memcpy(pmo->ResolvedQMgrName, parms->ResolvedQMgrName, 48);
  pmo->KnownDestCount = static_cast<VKLONG>(parms->KnownDestCount);
  pmo->UnknownDestCount = static_cast<VKLONG>(parms->UnknownDestCount);
  pmo->InvalidDestCount = static_cast<VKLONG>(parms->InvalidDestCount);
  memcpy(md->MsgId, d->MsgId, 24);
  memcpy(md->CorrelId, d->CorrelId, 24);
  // User id to offset: the context, the group id and the two numbers.
  constexpr size_t from = offsetof(VKMD, UserIdentifier), to = offsetof(VKMD, MsgFlags);
  static_assert(to - from == 160);
  memcpy(reinterpret_cast<u8*>(md) + from, reinterpret_cast<const u8*>(d) + from, to - from);
  XTR_RETURN(0);
}

XCS_API u32 zsqVKPUT(KernelCallerContext* context, u32 hconn, u32 connectOptions, u32 hobj,
                     VKMD* md, VKPMO* pmo, void* putMsgRecords, void* responseRecords,
                     i32 bufferLength, const void* buffer, u32 status, u32* compCode,
                     u32* reason) {
  XTR_FUNCTION(fn32::zsqVKPUT);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  enter(f, connectOptions, status, static_cast<u32>(pmo->Options));
  ZSQO* obj = queueObject(f, hobj, bufferLength);
  putDescriptor(f, fn32::zsqVKPUT, md, bufferLength, buffer);
  if (f.ok() && !f.skipChecks()) {
    u32 cc = 0, rs = 0;
    zsqVerOptForPut(f.Pcd, pmo, static_cast<u32>(md->Version), &cc, &rs);
    check(f, cc, rs);
  }
  if (!f.ok()) XTR_RETURN(f.end());
  KernelPut k(pmo, md, compCode, reason);
  kpiVKPUT(context, f.Pcd->KernelConnection, connectOptions, obj->KernelObject, k.Header,
           &k.Parms, static_cast<u32>(bufferLength), buffer, compCode, reason, putMsgRecords,
           responseRecords);
  if (*compCode < kCcFailed) zsqUpdateApplMsgDesc(md, pmo, k.Header, &k.Parms);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqVKPUT1(KernelCallerContext* context, u32 hconn, u32 connectOptions, char* area1,
                      const char* area2, u32* word, VKOD* od, VKMD* md, VKPMO* pmo,
                      VKOR* records, void* putMsgRecords, VKRR* responses, i32 bufferLength,
                      const void* buffer, u32 status, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKPUT1);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  enter(f, connectOptions, status, static_cast<u32>(pmo->Options));
  if (f.ok() && overLimit(f.Pcd, od)) f.fail(zsqRC_HANDLE_NOT_AVAILABLE);
  if (f.ok() && bufferLength < 0) f.fail(zsqRC_BUFFER_LENGTH_ERROR);
  putDescriptor(f, fn32::zsqVKPUT1, md, bufferLength, buffer);
  if (f.ok() && !f.skipChecks()) {
    u32 cc = 0, rs = 0;
    zsqVerOptForPut1(f.Pcd, pmo, static_cast<u32>(md->Version), &cc, &rs);
    check(f, cc, rs);
  }
  VKOD copy;
  copyOdForKernel(od, &copy);
  listRecords(f, &copy, records, responses);
  if (f.ok()) {
    u32 cc = 0, rs = 0;
    zsqVerObjDescForOpen(&copy, &cc, &rs, 1);
    check(f, cc, rs);
  }
  if (!f.ok()) XTR_RETURN(f.end());
  KernelPut k(pmo, md, compCode, reason);
  kpiVKPUT1(context, f.Pcd->KernelConnection, connectOptions, area1, area2, word, &copy,
            k.Header, &k.Parms, static_cast<u32>(bufferLength), buffer, compCode, reason, records,
            putMsgRecords, responses);
  if (*compCode < kCcFailed) {
    zsqUpdateApplMsgDesc(md, pmo, k.Header, &k.Parms);
    od->KnownDestCount = copy.KnownDestCount;
    od->UnknownDestCount = copy.UnknownDestCount;
    od->InvalidDestCount = copy.InvalidDestCount;
  }
  XTR_RETURN(f.end());
}

namespace {
u32 syncAction(KernelCallerContext* context, u32 hconn, u32 action, u32* compCode, u32* reason) {
  Frame f(hconn, compCode, reason);
  if (f.ok()) {
    kpiSyncPoint(context, &f.Pcd->KernelConnection, nullptr, 0x7fffffff, 0, action, compCode,
                 reason);
  }
  return f.end();
}
}  // namespace

XCS_API u32 zsqVKCMIT(KernelCallerContext* context, u32 hconn, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKCMIT);
  XTR_RETURN(syncAction(context, hconn, 4, compCode, reason));
}

XCS_API u32 zsqVKBACK(KernelCallerContext* context, u32 hconn, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKBACK);
  XTR_RETURN(syncAction(context, hconn, 5, compCode, reason));
}

XCS_API u32 zsqVKBEGIN(KernelCallerContext* context, u32 hconn, u32 count, const u32* rmids,
                       XID* xid, u32* joinedCount, u32* joinedRmids, u32, u32* compCode,
                       u32* reason) {
  XTR_FUNCTION(fn32::zsqVKBEGIN);
  Frame f(hconn, compCode, reason);
  if (f.ok()) {
    kpiVKBEGIN(context, f.Pcd->KernelConnection, count, rmids, xid, joinedCount, joinedRmids,
               compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqXAParticipantFailure(KernelCallerContext* context, u32 hconn, u32 abandon,
                                    u32 count, const u32* rmids, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqXAParticipantFailure);
  Frame f(hconn, compCode, reason);
  if (f.ok()) {
    kpiXAParticipantFailure(context, f.Pcd->KernelConnection, abandon, count, rmids, compCode,
                            reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqBrowseUnlock(KernelCallerContext* context, u32 hconn, u32 hobj,
                            const VKGMO* gmo, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqBrowseUnlock);
  Frame f(hconn, compCode, reason);
  if (!f.ok()) XTR_RETURN(f.end());
  ZSQO* obj = zsqObjectRecord(hobj);
  u32 cc = 0, rs = 0;
  zsqVerifyQueueObj(f.Pcd, obj, &cc, &rs);
  check(f, cc, rs);
  if (f.ok()) {
    zsqVerOptForGet(gmo, 2, &cc, &rs);
    check(f, cc, rs);
  }
  if (f.ok()) kpiBrowseUnlock(context, f.Pcd->KernelConnection, obj->KernelObject, compCode, reason);
  XTR_RETURN(f.end());
}

namespace {

// Which object types of a selector an operation accepts.
bool typeAccepted(u32 operation, u32 type) {
  switch (type) {
    case losTYPE_QUEUE:
    case losTYPE_LOCAL_QUEUE: return true;
    case losTYPE_REMOTE_QUEUE:
    case losTYPE_ALIAS_QUEUE:
    case losTYPE_MODEL_QUEUE:
    case losTYPE_PROCESS:
    case losTYPE_NAMELIST: return operation != zsqOP_PURGE;
    case losTYPE_OBJECT_LIST: return operation != zsqOP_PURGE && operation != zsqOP_SPI_SET;
    case losTYPE_QMGR:
      return operation != zsqOP_PURGE && operation != zsqOP_DEFINE && operation != zsqOP_DELETE;
    default: return false;
  }
}

// The caller's selector copied and checked: its type, eyecatcher and
// version, its name (a queue manager's blank or local name becomes the
// local one) and the alternate user padded.
void checkSelector(Frame& f, u32 operation, const char* localQMgr, LOS* copy) {
  if (!typeAccepted(operation, copy->ObjectType)) return f.fail(zsqRC_OBJECT_TYPE_ERROR);
  if (memcmp(copy->EyeCatcher, "LOS ", 4) != 0 || copy->Version != 1)
    return f.fail(zsqRC_SELECTOR_ERROR);
  zutBlankPad(copy->ObjectName, sizeof copy->ObjectName);
  if (copy->ObjectType == losTYPE_QMGR) {
    if (zapCheckValidName(copy->ObjectName, zapNAME_BLANK_OK, nullptr) != 0)
      return f.fail(zsqRC_Q_MGR_NAME_ERROR);
    if (copy->ObjectName[0] == ' ') memcpy(copy->ObjectName, localQMgr, sizeof copy->ObjectName);
    if (memcmp(copy->ObjectName, localQMgr, sizeof copy->ObjectName) != 0)
      return f.fail(zsqRC_QMGR_NOT_LOCAL);
  } else if (zapCheckValidName(copy->ObjectName, 0, nullptr) != 0) {
    return f.fail(operation == zsqOP_DEFINE ? zsqRC_DEFINE_NAME_ERROR : zsqRC_UNKNOWN_OBJECT_NAME);
  }
  zutBlankPad(copy->AlternateUserId, sizeof copy->AlternateUserId);
}

}  // namespace

XCS_API u32 zsqInqSetDef(KernelCallerContext* context, u32 operation, const char* localQMgr,
                         ZSQC* pcd, const LOS* selector, const char* likeName, i32 option,
                         ZSQO* obj, i32 selectorCount, const i32* selectors, i32 intCount,
                         i32* intAttrs, i32 charLength, char* charAttrs, i32* attrErrors,
                         u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqInqSetDef);
  Frame f(compCode, reason);
  const bool byHandle = operation == zsqOP_INQUIRE || operation == zsqOP_SET;
  LOS copy{};
  char like[48];
  if (operation > zsqOP_PURGE) {
    f.fail(zsqRC_UNEXPECTED_ERROR);
  } else if (byHandle) {
    if (zsqVerifyObj(pcd, obj) != 0) f.fail(zsqRC_HOBJ_ERROR);
  } else {
    memcpy(&copy, selector, sizeof copy);
    checkSelector(f, operation, localQMgr, &copy);
  }
  if (f.ok() && (operation == zsqOP_SPI_SET || operation == zsqOP_DELETE ||
                 operation == zsqOP_DEFINE) && option != 0 && option != 1)
    f.fail(zsqRC_LOS_OPTIONS_ERROR);
  if (f.ok() && operation == zsqOP_DEFINE) {
    memcpy(like, likeName, sizeof like);
    zutBlankPad(like, sizeof like);
    if (zapCheckValidName(like, zapNAME_BLANK_OK, nullptr) != 0) f.fail(zsqRC_UNKNOWN_OBJECT_NAME);
  }
  if (f.ok() && operation != zsqOP_DELETE && operation != zsqOP_PURGE) {
    if (selectorCount < 0) {
      f.fail(zsqRC_SELECTOR_COUNT_ERROR);
    } else if (selectorCount > 256) {
      f.fail(zsqRC_SELECTOR_LIMIT_EXCEEDED);
    } else if (intCount < 0) {
      f.fail(zsqRC_INT_ATTR_COUNT_ERROR);
    } else if (charLength < 0) {
      f.fail(zsqRC_CHAR_ATTR_LENGTH_ERROR);
    }
  }
  if (!f.ok()) XTR_RETURN(*reason);
  const u32 count = static_cast<u32>(selectorCount), ints = static_cast<u32>(intCount),
            chars = static_cast<u32>(charLength);
  switch (operation) {
    case zsqOP_INQUIRE:
      kpiVKINQ(context, pcd->KernelConnection, obj->KernelObject, count, selectors, ints,
               intAttrs, chars, charAttrs, compCode, reason);
      break;
    case zsqOP_SET:
      kpiVKSET(context, pcd->KernelConnection, obj->KernelObject, count, selectors, ints,
               intAttrs, chars, charAttrs, compCode, reason);
      break;
    case zsqOP_SPI_INQUIRE:
      kpiSPIInq1(context, pcd->KernelConnection, &copy, count, selectors, ints, intAttrs, chars,
                 charAttrs, compCode, reason);
      break;
    case zsqOP_SPI_SET:
      kpiSPISet1(context, pcd->KernelConnection, &copy, static_cast<u32>(option), count,
                 selectors, ints, intAttrs, chars, charAttrs, attrErrors, compCode, reason);
      break;
    case zsqOP_DEFINE:
      kpiSPIDefine(context, pcd->KernelConnection, static_cast<u32>(option), &copy, like, count,
                   selectors, ints, intAttrs, chars, charAttrs, attrErrors, compCode, reason);
      break;
    case zsqOP_DELETE:
      kpiSPIDelete(context, pcd->KernelConnection, &copy, static_cast<u32>(option), compCode,
                   reason);
      break;
    default:
      kpiSPIPurge(context, pcd->KernelConnection, &copy, compCode, reason);
      break;
  }
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVKINQ(KernelCallerContext* context, u32 hconn, u32 hobj, i32 selectorCount,
                     const i32* selectors, i32 intCount, i32* intAttrs, i32 charLength,
                     char* charAttrs, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKINQ);
  Frame f(hconn, compCode, reason);
  if (f.ok()) {
    zsqInqSetDef(context, zsqOP_INQUIRE, nullptr, f.Pcd, nullptr, nullptr, 0,
                 zsqObjectRecord(hobj), selectorCount, selectors, intCount, intAttrs, charLength,
                 charAttrs, nullptr, compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqVKSET(KernelCallerContext* context, u32 hconn, u32 hobj, i32 selectorCount,
                     const i32* selectors, i32 intCount, const i32* intAttrs, i32 charLength,
                     const char* charAttrs, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVKSET);
  Frame f(hconn, compCode, reason);
  if (f.ok()) {
    // The set only reads the arrays.
    zsqInqSetDef(context, zsqOP_SET, nullptr, f.Pcd, nullptr, nullptr, 0, zsqObjectRecord(hobj),
                 selectorCount, selectors, intCount, const_cast<i32*>(intAttrs), charLength,
                 const_cast<char*>(charAttrs), nullptr, compCode, reason);
  }
  XTR_RETURN(f.end());
}
