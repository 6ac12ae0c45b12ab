// Kernel verbs: put-one, and what every put shares: message context,
// identifiers and the group and segment state of a handle.
//
// kpiVKPUT1 opens the queue (or distribution list) its object descriptor
// names with the options the put needs, completes the repository manager's
// command messages, puts the message and closes the handle again, also
// after a failed completion.  kqiSetContext fills the descriptor's identity
// and origin context as the put options ask; kqiSetMsgID, kqiSetCorrelID
// and kqiSetGroupID make identifiers unique across the queue manager's
// processes; the three group routines keep a handle's position in a group
// or segmented message across puts in logical order.
//
// The command messages come from a caller: their walk is bounded by the
// message's length, and a string is filled with no more bytes than the
// field it is filled from holds.
#include <cstring>

#include "aoc.h"
#include "kpiint.h"
#include "vkapi.h"

namespace {

constexpr u32 kIdLength = 24;
constexpr u32 kSaveAllContext = 0x80;  // open option: the handle keeps got messages' context
constexpr u32 kPassOrSet = kqiPMO_PASS_IDENTITY | kqiPMO_PASS_ALL | kqiPMO_SET_IDENTITY |
                           kqiPMO_SET_ALL;
constexpr u32 kContextOptions = kPassOrSet | kqiPMO_NO_CONTEXT | kqiPMO_DEFAULT_CONTEXT;

constexpr u32 kPutSyncpointBits = kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT;

void blanks(char* field, size_t n) { memset(field, ' ', n); }

bool allZero(const u8* id) { return kqiAllZero(id, kIdLength); }

// The queue manager's name as its object entry holds it (the session
// anchor's when this process has no entry yet).
const char* qmgrName() {
  const LQH* qm = kqiProcess.QMgrEntry.load();
  return qm != nullptr ? reinterpret_cast<const char*>(qm->Attributes) + kqiQA_NAME
                       : labpSessionAnchor->QMgrName;
}

// A new identifier: "KTL ", the first 12 characters of the queue manager's
// name, an 8-byte tag unique within the subpool ("********" without one).
void newIdentifier(u8* id, KernelCallerContext* context) {
  memcpy(id, "KTL ", 4);
  memcpy(id + 4, qmgrName(), 12);
  xcsUNIQUETAG tag{};
  if (xcsGetUniqueTag(&tag, context->Subpool) == 0) {
    memcpy(id + 16, &tag, sizeof tag);
  } else {
    memset(id + 16, '*', 8);
  }
}

u32* groupState(KHOB* h) { return h->PutState; }

// The repository command messages' fields.
constexpr u32 kPcfHeader = 36, kPcfCommand = 12, kPcfParameterCount = 32;
constexpr u32 kParmLength = 4, kParmNumber = 8, kStringLength = 16, kString = 20;
constexpr u32 kParmFixed = 12;  // type, StrucLength, Parameter
constexpr u32 kQMgrParameter = 5502, kChannelParameter = 5517;

i32 word(const u8* p) {
  i32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

void refuse(fn13::Row function, u32 probe, const void* buffer, u32 length, u32 at) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "PCF Message", buffer, length);
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(at), chain, 0);
}

// The strings of the last parameters 5502 and 5517 of a command message
// found (null when absent), each with its length capped at the data left.
// False, with a first-failure record, when the message is shorter than its
// header, has a command outside accepted, or a parameter that is shorter
// than its fixed part, runs past the data or holds a string that does.
struct PcfStrings {
  u8* QMgr = nullptr;
  i32 QMgrLength = 0;
  u8* Channel = nullptr;
  i32 ChannelLength = 0;
};
bool walkPcf(fn13::Row function, u32 commandProbe, u32 walkProbe, u32 length, void* buffer,
             std::initializer_list<i32> accepted, PcfStrings* found) {
  u8* m = static_cast<u8*>(buffer);
  if (buffer == nullptr || length < kPcfHeader) {
    refuse(function, walkProbe, buffer, buffer == nullptr ? 0 : length, length);
    return false;
  }
  const i32 command = word(m + kPcfCommand);
  bool known = false;
  for (const i32 a : accepted) known = known || a == command;
  if (!known) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "PCF Message", buffer, length);
    char text[64];
    snprintf(text, sizeof text, "pCfh->Command = %ld", static_cast<long>(command));
    xcsPDCR(function, commandProbe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0, 0, text), chain, 0);
    return false;
  }
  const i32 count = word(m + kPcfParameterCount);
  u32 at = kPcfHeader;
  for (i32 n = 0; n < count; ++n) {
    const u32 left = length - at;
    const i32 strucLength = left >= kParmFixed ? word(m + at + kParmLength) : -1;
    if (strucLength < static_cast<i32>(kParmFixed) || static_cast<u32>(strucLength) > left) {
      refuse(function, walkProbe, buffer, length, at);
      return false;
    }
    const i32 parameter = word(m + at + kParmNumber);
    if (parameter == static_cast<i32>(kQMgrParameter) ||
        parameter == static_cast<i32>(kChannelParameter)) {
      const i32 stringLength = strucLength >= static_cast<i32>(kString)
                                   ? word(m + at + kStringLength) : -1;
      if (stringLength < 0 || static_cast<u32>(stringLength) > left - kString) {
        refuse(function, walkProbe, buffer, length, at);
        return false;
      }
      if (parameter == static_cast<i32>(kQMgrParameter)) {
        found->QMgr = m + at + kString;
        found->QMgrLength = stringLength;
      } else {
        found->Channel = m + at + kString;
        found->ChannelLength = stringLength;
      }
    }
    at += static_cast<u32>(strucLength);
  }
  return true;
}

// A parameter the message needs and does not hold.
xcsRC missing(fn13::Row function, u32 probe, const void* buffer, u32 length) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "PCF Message", buffer, length);
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
  return krcE_UNEXPECTED_ERROR;
}

void fill(u8* string, i32 length, const char* from, u32 width) {
  memcpy(string, from, std::min(static_cast<u32>(length), width));
}

// A repository command message completed: its channel string (5517) from
// the connection's last channel and, when asked, its queue-manager string
// (5502) from the first put-one area.
struct PcfProbes {
  fn13::Row Function;
  u32 Command, Walk, QMgr, Channel;
};
xcsRC completePcf(const PcfProbes& p, KCON* c, u32 length, void* buffer,
                  std::initializer_list<i32> accepted, bool withQMgr) {
  PcfStrings s;
  if (!walkPcf(p.Function, p.Command, p.Walk, length, buffer, accepted, &s)) {
    return krcE_UNEXPECTED_ERROR;
  }
  if (withQMgr && s.QMgr == nullptr) return missing(p.Function, p.QMgr, buffer, length);
  if (s.Channel == nullptr) return missing(p.Function, p.Channel, buffer, length);
  if (withQMgr) fill(s.QMgr, s.QMgrLength, c->Put1Area1, sizeof c->Put1Area1);
  fill(s.Channel, s.ChannelLength, c->ClusterLastChannel, sizeof c->ClusterLastChannel);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Put-one.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiVKPUT1(KernelCallerContext* context, HQC connection, u32 connectOptions,
                        char* area1, const char* area2, u32* word, VKOD* od, u8* header,
                        KPMO* putParms, u32 bufferLength, const void* buffer, u32* compCode,
                        u32* reason, VKOR* records, void* putMsgRecords, VKRR* responses) {
  XTR_FUNCTION(fn13::kpiVKPUT1);
  XTR_PARMS("Options:%x Recs:%d", putParms->Options, od->RecsPresent);
  *compCode = 0;
  *reason = 0;
  KCON* c = kqiConnection(connection);
  if (c == nullptr || labpSessionAnchor == nullptr) {
    kqiSetCompletion(fn13::kpiVKPUT1, 1, kqiUnexpectedCode(fn13::kpiVKPUT1, 6, xecS_E_INVALID_HQCB),
                     compCode, reason);
    XTR_RETURN(0);
  }
  if (connectOptions != c->ConnectOptions &&
      kqiSPIConnectOptions(context, c, connectOptions) != 0) {
    *compCode = 2;
    *reason = 2195;
    XTR_RETURN(0);
  }
  memcpy(c->Put1Area1, area1, sizeof c->Put1Area1);
  memcpy(c->Put1Area2, area2, sizeof c->Put1Area2);
  c->Put1Word = *word;
  od->KnownDestCount = od->UnknownDestCount = od->InvalidDestCount = 0;
  u32 options = kqiOO_OUTPUT | (putParms->Options & (kPassOrSet | kqiOO_ALTERNATE_USER));
  if ((connectOptions & kqiCNO_CLUSTER_ROUTING) == 0) options |= kqiOO_BIND_NOT_FIXED;

  HQC h = NULL_HQC;
  u32 openFlags = 0;
  xcsRC rc = 0;
  if (od->RecsPresent == 0) {
    zutBlankPad(od->ObjectName, kqiNAME_LEN);
    zutBlankPad(od->ObjectQMgrName, kqiNAME_LEN);
    const bool temporary = (connectOptions & kqiCNO_INTERNAL_MODES) != 0 &&
                           memcmp(od->ObjectQMgrName, "SYSTEM.TEMPQMGR.", 16) == 0;
    if (!temporary && zapCheckValidName(od->ObjectQMgrName, zapNAME_BLANK_OK, nullptr) != 0) {
      rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    } else {
      u32 defaulted = 0;
      if (od->ObjectQMgrName[0] == ' ') {
        memcpy(od->ObjectQMgrName, labpSessionAnchor->QMgrName, kqiNAME_LEN);
        defaulted = 1;
      }
      rc = kqiOpenIt(context, 1, defaulted, c, od, options, &h, &openFlags, od->ObjectName,
                     od->ObjectQMgrName);
    }
    if (rc != 0) {
      kqiSetCompletion(fn13::kpiVKPUT1, 1, rc, compCode, reason);
      XTR_RETURN(0);
    }
  } else {
    u32 count = 0;
    kqiOpenDistList(context, 1, c, od, records, responses, options, &h, &openFlags, &count,
                    compCode, reason);
    if (xcsIsNullHQC(h)) XTR_RETURN(0);
    *compCode = 0;
    *reason = 0;
  }

  KHOB* b = kqiHandle(h);
  if ((connectOptions & kqiCNO_REPOS_SUB) != 0) {
    rc = kqiSetReposSubPCFParms(context, c, bufferLength, const_cast<void*>(buffer));
    if (rc != 0) kqiSetCompletion(fn13::kpiVKPUT1, 2, rc, compCode, reason);
  }
  if (rc == 0 && (connectOptions & kqiCNO_BY_ID) != 0) {
    rc = kqiSetPutByUUIDParms(context, c, bufferLength, const_cast<void*>(buffer));
    if (rc != 0) kqiSetCompletion(fn13::kpiVKPUT1, 3, rc, compCode, reason);
  }
  if (rc == 0 && b == nullptr) {
    kqiSetCompletion(fn13::kpiVKPUT1, 5, kqiUnexpectedCode(fn13::kpiVKPUT1, 7, xecS_E_INVALID_HQCB),
                     compCode, reason);
  } else if (rc == 0 && b->ListCount > 0) {
    kqiPutList(context, 1, c, b, header, putParms, bufferLength, buffer, putMsgRecords,
               responses, 0, compCode, reason);
  } else if (rc == 0) {
    rc = kqiPutIt(context, 1, c, b, header, putParms, bufferLength, buffer, 0);
    // The handle was opened with the options the put asks for.
    if (rc == lrcE_NOT_OPEN_FOR_OUTPUT || rc == lrcE_NOT_OPEN_FOR_PASS_ALL ||
        rc == lrcE_NOT_OPEN_FOR_PASS_IDENT || rc == lrcE_NOT_OPEN_FOR_SET_ALL ||
        rc == lrcE_NOT_OPEN_FOR_SET_IDENT) {
      xcsPDCR(fn13::kpiVKPUT1, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      rc = krcE_UNEXPECTED_ERROR;
    }
    // The open has counted the destination.
    kqiSetCompletion(fn13::kpiVKPUT1, 5, rc, compCode, reason);
  }
  u32 closed = 0, closeCode = 0, closeReason = 0;
  kpiVKCLOSE(context, connection, &h, kqiCO_NONE, &closed, &closeCode, &closeReason);
  memcpy(area1, c->Put1Area1, sizeof c->Put1Area1);
  *word = c->Put1Word;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetReposSubPCFParms(KernelCallerContext*, KCON* connection, u32 bufferLength,
                                     void* buffer) {
  XTR_FUNCTION(fn13::kqiSetReposSubPCFParms);
  XTR_RETURN(completePcf({fn13::kqiSetReposSubPCFParms, 6, 11, 7, 8}, connection, bufferLength,
                         buffer, {1000, 1001, 1002, 1003, 1004, 1005, 1017}, true));
}

XCS_API xcsRC kqiSetPutByUUIDParms(KernelCallerContext*, KCON* connection, u32 bufferLength,
                                   void* buffer) {
  XTR_FUNCTION(fn13::kqiSetPutByUUIDParms);
  XTR_RETURN(completePcf({fn13::kqiSetPutByUUIDParms, 9, 12, 0, 10}, connection, bufferLength,
                         buffer, {1000, 1001, 1002, 1003, 1004, 1005, 1016, 1017, 1023}, false));
}

// ---------------------------------------------------------------------------
// Context and identifiers.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiSetContext(KCON* connection, VKMD* md, u32 options, HQC contextHandle) {
  XTR_FUNCTION(fn13::kqiSetContext);
  const KCON* c = connection;
  if (options == kqiCONTEXT_QMGR) {
    memset(md->AccountingToken, 0, sizeof md->AccountingToken);
    blanks(md->UserIdentifier, sizeof md->UserIdentifier);
    blanks(md->ApplIdentityData, sizeof md->ApplIdentityData);
    blanks(md->ApplOriginData, sizeof md->ApplOriginData);
    md->PutApplType = 7;
    memcpy(md->PutApplName, qmgrName(), sizeof md->PutApplName);
    XTR_RETURN(xcsQueryPutDateTime(md->PutDate, md->PutTime));
  }
  const bool byDefault =
      (options & kqiPMO_DEFAULT_CONTEXT) != 0 || (options & kContextOptions) == 0;
  if ((options & (kqiPMO_PASS_IDENTITY | kqiPMO_PASS_ALL)) != 0) {
    const KHOB* from = kqiHandle(contextHandle);
    if (from == nullptr || (from->OpenOptions & kSaveAllContext) == 0) {
      XTR_RETURN(lrcE_CONTEXT_HANDLE_ERROR);
    }
    if (from->SavedContextFlag == 0) XTR_RETURN(lrcE_CONTEXT_NOT_AVAILABLE);
    const KCTX& saved = from->SavedContext;
    memcpy(md->UserIdentifier, saved.UserId, sizeof md->UserIdentifier);
    memcpy(md->AccountingToken, saved.AccountingToken, sizeof md->AccountingToken);
    memcpy(md->ApplIdentityData, saved.ApplIdentityData, sizeof md->ApplIdentityData);
    if ((options & kqiPMO_PASS_ALL) != 0) {
      md->PutApplType = static_cast<VKLONG>(saved.PutApplType);
      memcpy(md->PutApplName, saved.PutApplName, sizeof md->PutApplName);
      memcpy(md->PutDate, saved.PutDate, sizeof md->PutDate);
      memcpy(md->PutTime, saved.PutTime, sizeof md->PutTime);
      memcpy(md->ApplOriginData, saved.ApplOriginData, sizeof md->ApplOriginData);
    }
  }
  if (byDefault) {
    memcpy(md->AccountingToken, c->AccountingToken, sizeof md->AccountingToken);
    memcpy(md->UserIdentifier, c->UserIdentity, sizeof md->UserIdentifier);
    blanks(md->ApplIdentityData, sizeof md->ApplIdentityData);
  }
  if (byDefault || (options & (kqiPMO_PASS_IDENTITY | kqiPMO_SET_IDENTITY)) != 0) {
    md->PutApplType = static_cast<VKLONG>(c->ApplType);
    memcpy(md->PutApplName, c->ApplName, sizeof md->PutApplName);
    xcsInqEstablishedPutDateTime(md->PutDate, md->PutTime);
    blanks(md->ApplOriginData, sizeof md->ApplOriginData);
  }
  if ((options & kqiPMO_NO_CONTEXT) != 0) {
    memset(md->AccountingToken, 0, sizeof md->AccountingToken);
    blanks(md->UserIdentifier, sizeof md->UserIdentifier);
    blanks(md->ApplIdentityData, sizeof md->ApplIdentityData);
    md->PutApplType = 0;
    blanks(md->PutApplName, sizeof md->PutApplName);
    blanks(md->PutDate, sizeof md->PutDate);
    blanks(md->PutTime, sizeof md->PutTime);
    blanks(md->ApplOriginData, sizeof md->ApplOriginData);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetMsgID(u8* identifier, KernelCallerContext* context, u32 options) {
  XTR_FUNCTION(fn13::kqiSetMsgID);
  if ((options & kqiPMO_NEW_MSG_ID) != 0 || allZero(identifier)) {
    newIdentifier(identifier, context);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetCorrelID(u8* identifier, KernelCallerContext* context, u32 options) {
  XTR_FUNCTION(fn13::kqiSetCorrelID);
  if ((options & kqiPMO_NEW_CORREL_ID) != 0) newIdentifier(identifier, context);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetGroupID(u8* groupId, KernelCallerContext* context, VKMD* md) {
  XTR_FUNCTION(fn13::kqiSetGroupID);
  if ((static_cast<u32>(md->MsgFlags) & kqiMF_GROUP_AND_SEGMENT) != 0 && allZero(groupId)) {
    newIdentifier(groupId, context);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Groups and segments.
// ---------------------------------------------------------------------------

LQH* kqiDefaultsQueue(const KHOB* handle) {
  const auto at = [&](u32 i) -> LQH* {
    const HSHMEMB& q = handle->QueuePath[i].QueueEntry;
    return handle->QueuePath[i].InUse == 0 || xcsIsNullHSHMEMB(q) ? nullptr : zslBlock<LQH>(q);
  };
  LQH* e = at(0);
  return e != nullptr && e->ObjType == aocTYPE_QMGR ? at(1) : e;
}

u32 kqiPutPersistence(const KHOB* handle, const VKMD* md) {
  if (md->Persistence != 2) return static_cast<u32>(md->Persistence);
  const LQH* q = kqiDefaultsQueue(handle);
  return q != nullptr ? aocAttrWord(q->Attributes, kqiQA_DEFPSIST) : 0;
}

XCS_API xcsRC kqiValidatePutGroupSegInfo(KHOB* handle, u32 options, VKMD* md) {
  XTR_FUNCTION(fn13::kqiValidatePutGroupSegInfo);
  const u32 o = options & 0xFFFF;
  const bool logical = (o & kqiLOGICAL_ORDER) != 0;
  const bool lastLogical = (handle->LastPutOptions & kqiLOGICAL_ORDER) != 0;
  const u32 state = groupState(handle)[kqiGROUP_STATE_FLAGS];
  const bool inSegment = (state & kqiGROUP_IN_SEGMENT) != 0;
  const bool inGroup = (state & kqiGROUP_IN_GROUP) != 0;
  const u32 f = static_cast<u32>(md->MsgFlags);
  xcsRC warning = 0, error = 0;
  if (!logical && lastLogical) {
    if (inSegment) {
      warning = lrcW_INCOMPLETE_MSG;
    } else if (inGroup) {
      warning = lrcW_INCOMPLETE_GROUP;
    }
  }
  if (logical) {
    if (inSegment && !inGroup) {
      if ((f & (kqiMF_SEGMENT | kqiMF_IN_GROUP)) != kqiMF_SEGMENT) error = lrcE_INCOMPLETE_MSG;
    } else if (inGroup && !inSegment) {
      if ((f & kqiMF_IN_GROUP) == 0) error = lrcE_INCOMPLETE_GROUP;
    } else if (inGroup && inSegment) {
      if ((f & kqiMF_IN_GROUP) == 0) {
        error = lrcE_INCOMPLETE_GROUP;
      } else if ((f & kqiMF_SEGMENT) == 0) {
        error = lrcE_INCOMPLETE_MSG;
      }
    }
    if (error == 0) {
      if ((state & kqiGROUP_LAST_BEGUN) != 0) {
        if ((f & kqiMF_LAST_IN_GROUP) == 0) error = lrcE_INCOMPLETE_MSG;
      } else if ((f & kqiMF_LAST_IN_GROUP) != 0 && inSegment) {
        error = lrcE_INCOMPLETE_MSG;
      }
    }
  }
  if (error == 0 && (inSegment || inGroup)) {
    const u32 persistence = kqiPutPersistence(handle, md);
    const bool sameUow = (o & kPutSyncpointBits) == (handle->LastPutOptions & kPutSyncpointBits);
    if (logical) {
      if (!sameUow) {
        error = lrcE_INCONSISTENT_UOW;
      } else if (persistence != handle->LastPutPersistence) {
        error = lrcE_INCONSISTENT_PERSISTENCE;
      }
    } else if (lastLogical) {
      if (!sameUow) {
        warning = lrcW_INCONSISTENT_UOW;
      } else if (persistence != handle->LastPutPersistence) {
        warning = lrcW_INCONSISTENT_PERSISTENCE;
      }
    }
  }
  XTR_RETURN(error != 0 ? error : warning);
}

XCS_API xcsRC kqiSetMDForGroupSegPut(KHOB* handle, u32 options, VKMD* md) {
  XTR_FUNCTION(fn13::kqiSetMDForGroupSegPut);
  if ((options & kqiLOGICAL_ORDER) == 0) XTR_RETURN(0);
  const u32* s = groupState(handle);
  const u32 state = s[kqiGROUP_STATE_FLAGS];
  if ((state & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) != 0) {
    memcpy(md->GroupId, s, kIdLength);
  } else {
    memset(md->GroupId, 0, kIdLength);
  }
  md->Offset = (state & kqiGROUP_IN_SEGMENT) != 0 ? static_cast<VKLONG>(s[kqiGROUP_STATE_OFFSET]) : 0;
  md->MsgSeqNumber =
      (state & kqiGROUP_IN_GROUP) != 0 ? static_cast<VKLONG>(s[kqiGROUP_STATE_SEQUENCE]) : 1;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiUpdatePutGroupSegState(KHOB* handle, u32 options, VKMD* md, u32 listFlag,
                                        u32 dataLength) {
  XTR_FUNCTION(fn13::kqiUpdatePutGroupSegState);
  u32* s = groupState(handle);
  if ((options & kqiPMO_SYNCPOINT) != 0 && (handle->UowFlags & kqiUOW_PUT_SAVED) == 0) {
    memcpy(handle->SavedPutState, s, sizeof handle->SavedPutState);
    handle->UowFlags |= kqiUOW_PUT_SAVED;
  }
  u32 state = s[kqiGROUP_STATE_FLAGS];
  const u32 f = static_cast<u32>(md->MsgFlags);
  if ((state & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) == 0 &&
      (f & kqiMF_GROUP_AND_SEGMENT) == 0) {
    XTR_RETURN(0);
  }
  const bool middleSegment = (f & (kqiMF_SEGMENT | kqiMF_LAST_SEGMENT)) == kqiMF_SEGMENT;
  if (middleSegment) {
    const u32 step = md->MsgType == 4 ? static_cast<u32>(md->OriginalLength) : dataLength;
    s[kqiGROUP_STATE_OFFSET] = static_cast<u32>(md->Offset) + step;
    state |= kqiGROUP_IN_SEGMENT;
  } else {
    s[kqiGROUP_STATE_OFFSET] = 0;
    state &= ~kqiGROUP_IN_SEGMENT;
  }
  const bool groupGoesOn = ((f & kqiMF_IN_GROUP) != 0 && (f & kqiMF_LAST_IN_GROUP) == 0) ||
                           ((f & kqiMF_LAST_IN_GROUP) != 0 && middleSegment);
  if (groupGoesOn) {
    state = (state & ~(kqiGROUP_IN_GROUP | kqiGROUP_LAST_BEGUN)) |
            (f & (kqiMF_IN_GROUP | kqiMF_LAST_IN_GROUP));
    s[kqiGROUP_STATE_SEQUENCE] = static_cast<u32>(md->MsgSeqNumber) + (middleSegment ? 0 : 1);
  } else {
    s[kqiGROUP_STATE_SEQUENCE] = 1;
    state &= ~(kqiGROUP_IN_GROUP | kqiGROUP_LAST_BEGUN);
  }
  s[kqiGROUP_STATE_FLAGS] = state;
  handle->LastPutOptions = options;
  handle->LastPutPersistence = static_cast<u32>(md->Persistence);
  if ((state & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) == 0) {
    memset(s, 0, kIdLength);
  } else if (listFlag != 1) {
    memcpy(s, md->GroupId, kIdLength);
  }
  XTR_RETURN(0);
}
