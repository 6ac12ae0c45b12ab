// The XA switch entries: xa_open ... xa_complete of the queue manager as a
// resource manager of an outside transaction manager, ax_reg and ax_unreg
// for outside resource managers that register with a global unit of work
// the queue manager coordinates, the mapping of the system's codes to XA
// codes and the state check the entries share.
//
// Every entry works on the calling thread's own descriptor only: xa_open
// creates or adopts it, and every later call for the rmid must come from
// the same thread (a descriptor of another thread is never found).  Each
// refusal of a check writes a trace record with zrcS_XA_RULE_FAILED and the
// rule's number; xa_info is never traced.  lib/zst/README.md "XA".
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "arc.h"
#include "zii.h"
#include "ztm.h"
#include "zstxa.h"
#include "zutenv.h"
#include "zutini.h"
#include "zutlock.h"
#include "zutrc.h"

namespace {

// Rule numbers of the refused checks.
enum Rule : u16 {
  kRuleFlags = 1,
  kRuleModel = 2,
  kRuleInfo = 3,
  kRuleNotOpen = 4,
  kRuleOtherQM = 5,
  kRuleNoConnection = 6,
  kRuleInVerb = 7,
};

void ruleFailed(u32 function, Rule rule, u32 value) {
  xtr_message(fn32::component, static_cast<u16>(xtrIdIndex(function)), rule,
              zrcS_XA_RULE_FAILED, xcsMakeInserts(value, rule));
}

template <u16 C>
void ruleFailed(xtrFnRow<C> function, Rule rule, u32 value) {
  ruleFailed(function.id(), rule, value);
}

constexpr u32 flag(long f) { return static_cast<u32>(f); }

// The flags an entry allows, and what a negative word (TMASYNC) gives.
struct FlagRule {
  u32 Allowed;
  int Negative;
};
constexpr FlagRule kNoFlags{0, tmsXAER_ASYNC};
constexpr FlagRule kStartFlags{flag(tmsTMJOIN | tmsTMRESUME | tmsTMNOWAIT), tmsXAER_ASYNC};
constexpr FlagRule kEndFlags{flag(tmsTMSUSPEND | tmsTMSUCCESS | tmsTMFAIL), tmsXAER_ASYNC};
constexpr FlagRule kCommitFlags{flag(tmsTMONEPHASE | tmsTMNOWAIT), tmsXAER_ASYNC};
constexpr FlagRule kRecoverFlags{flag(tmsTMSTARTRSCAN | tmsTMENDRSCAN), tmsXAER_INVAL};
constexpr FlagRule kCompleteFlags{flag(tmsTMMULTIPLE | tmsTMNOWAIT), tmsXAER_INVAL};

// 0 when the flags pass, else the XA code of the refusal.
template <u16 C>
int checkFlags(xtrFnRow<C> function, i32 flags, const FlagRule& rule) {
  if (flags < 0) return rule.Negative;
  if ((static_cast<u32>(flags) & ~rule.Allowed) != 0) {
    ruleFailed(function, kRuleFlags, static_cast<u32>(flags));
    return tmsXAER_INVAL;
  }
  return 0;
}

void apiNumber(const char* label, long value) {
  char line[48];
  snprintf(line, sizeof line, "%s%ld", label, value);
  xtr_text_api(line);
}

// The API trace of an entry: its name with ">>" and its rmid and flags on
// entry, with "<<" and the result on exit.  xa_info is never shown.
class ApiTrace {
 public:
  ApiTrace(const char* name, i32 rmid, i32 flags) : name_(name) {
    char line[48];
    snprintf(line, sizeof line, "%s >>", name_);
    xtr_text_api(line);
    apiNumber("Rmid:", rmid);
    apiNumber("Flags:", flags);
  }
  int done(int rc) const {
    char line[48];
    snprintf(line, sizeof line, "%s <<", name_);
    xtr_text_api(line);
    apiNumber("Return value:", rc);
    return rc;
  }

 private:
  const char* name_;
};

// xa_info as the open and close requests carry it: read up to its NUL and
// never past 256 bytes, each page checked before it is read.  False when it
// is unreadable or has no NUL in its first 256 bytes; a null xa_info is the
// empty string.
constexpr size_t kInfoLength = 256;
bool readInfo(const char* info, char (&copy)[kInfoLength]) {
  memset(copy, 0, sizeof copy);
  if (info == nullptr) return true;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < kInfoLength; ++i) {
    const char* at = info + i;
    if ((i == 0 || reinterpret_cast<uintptr_t>(at) % static_cast<uintptr_t>(page) == 0) &&
        xcsCheckPointer(at, 1, xcsACCESS_READ) != 0) {
      return false;
    }
    if (*at == '\0') return true;
    copy[i] = *at;
  }
  return false;
}

bool readable(const void* p, size_t length, u16 access) {
  return p != nullptr && length <= INT_MAX &&
         xcsCheckPointer(p, static_cast<i32>(length), access) == 0;
}

// A caller's XID that may be passed on: readable, both lengths in 0..64.
// A null XID passes (the binding sends kind 0).
bool usableXid(const tmsXAXid* xid) {
  if (xid == nullptr) return true;
  if (!readable(xid, sizeof *xid, xcsACCESS_READ)) return false;
  XID wire;
  return tmiFromXAXid(*xid, &wire);
}

bool lostConnection(xcsRC code) {
  return code == static_cast<xcsRC>(VKRC_CONNECTION_BROKEN) ||
         code == static_cast<xcsRC>(VKRC_Q_MGR_STOPPING) ||
         code == static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR) || code == xecSTOP ||
         code == xecSTOP_ALL;
}

// A binding slot of the table, as the type the entries call it with; null
// when the descriptor has no table or the table lacks the slot.
template <typename T>
T slotOf(const PCD* pcd, zstSlot BindingFunctionTable::*slot) {
  if (pcd == nullptr || pcd->FunctionTable == nullptr) return nullptr;
  return zstSlotAs<T>(pcd->FunctionTable->*slot);
}

// The calling thread's descriptor XA-opened under rmid, or null.
PCD* openedUnder(i32 rmid) {
  PCD* pcd = nullptr;
  if (zstGetPcdByRmid(0, static_cast<u32>(rmid), &pcd, &CLIASAnchor) != 0) return nullptr;
  return pcd;
}

// The front that xa_start ... xa_complete share after their own checks: the
// thread's descriptor opened under rmid (XAER_PROTO, rule 4, without one)
// that is not broken (XAER_RMFAIL).
template <u16 C>
int findOpened(xtrFnRow<C> function, i32 rmid, PCD** pcd) {
  *pcd = openedUnder(rmid);
  if (*pcd == nullptr) ruleFailed(function, kRuleNotOpen, static_cast<u32>(rmid));
  return zstXAUpdateStatus(*pcd, zstXACheckStatus(*pcd, rmid, function.id(), 0));
}

// A descriptor this xa_open made, taken back: its common-services start
// ended when the call made it.
void takeBack(PCD* pcd) {
  if (pcd == nullptr || !zstTableHolds(&CLIASAnchor, pcd)) return;
  const bool ownSubpool = pcd->OwnSubpool == 1;
  const HSUBPOOL subpool = pcd->Subpool;
  pcd->OwnSubpool = 0;
  zstDropDescriptor(pcd);
  if (ownSubpool && !xcsSameSubpool(subpool, xcsIC_NULL_SUBPOOL)) {
    xcsTerminate(subpool, xcsTERM_DETACH);
  }
}

// What xa_open resolved: the queue manager's name, prefix and directory.
struct Target {
  char Name[zutNAME_LEN];
  char NameStr[zutNAME_LEN + 1];
  char Prefix[sizeof szLastPrefix];
  char Directory[sizeof szLastQMDirectory];
};

// The name of xa_info (its first 48 characters, blank-padded after its
// NUL; blank means the default queue manager), checked, and the queue
// manager's prefix and directory; under the local thread lock.
bool resolve(const char (&info)[kInfoLength], Target* t) {
  memset(t->Name, ' ', sizeof t->Name);
  memcpy(t->Name, info, strnlen(info, sizeof t->Name));
  if (zutIsItBlank(t->Name)) {
    if (DefaultQMNameStr[0] == '\0' &&
        zutObtainDefaultQMName(DefaultQMName, DefaultQMNameStr) != 0) {
      DefaultQMNameStr[0] = '\0';
      return false;
    }
    memcpy(t->Name, DefaultQMName, sizeof t->Name);
  }
  u32 cc = 0, reason = 0;
  if (zutCheckQMName(t->Name, &cc, &reason) != 0) return false;
  zutCvtVKName2Str(t->Name, t->NameStr, zutNAME_LEN);
  if (LastQMNameStr[0] == '\0' || strcmp(t->NameStr, LastQMNameStr) != 0) {
    if (zutPreReadMachineIniFile(2, t->NameStr, szLastPrefix, szLastQMDirectory, nullptr,
                                 nullptr) != 0 ||
        szLastPrefix[0] == '\0' || szLastQMDirectory[0] == '\0') {
      LastQMNameStr[0] = '\0';
      return false;
    }
    snprintf(LastQMNameStr, sizeof LastQMNameStr, "%s", t->NameStr);
  }
  memcpy(t->Prefix, szLastPrefix, sizeof t->Prefix);
  memcpy(t->Directory, szLastQMDirectory, sizeof t->Directory);
  return true;
}

int axResult(xcsRC rc) {
  if (rc == 0) return zstTM_OK;
  if (rc == trcE_TMER_INVAL) return zstTMER_INVAL;
  if (rc == trcE_TMER_PROTO) return zstTMER_PROTO;
  return zstTMER_TMERR;
}

// The front ax_reg and ax_unreg share: flags, the thread's connection, the
// resource manager open on it, no verb in progress.  0 with the descriptor,
// else the TM code.
template <u16 C>
int axFront(xtrFnRow<C> function, i32 rmid, i32 flags, PCD** pcd) {
  *pcd = nullptr;
  if (flags != 0) {
    if (flags > 0) ruleFailed(function, kRuleFlags, static_cast<u32>(flags));
    return zstTMER_INVAL;
  }
  zstGetPcdByTid(0, pcd, &CLIASAnchor);
  if (*pcd == nullptr) {
    ruleFailed(function, kRuleNoConnection, 0);
    return zstTMER_PROTO;
  }
  if ((*pcd)->State & zstPCD_BROKEN) return zstTMER_TMERR;
  if (ztmCheckRMidIsOpen(*pcd, rmid) != 0) {
    ruleFailed(function, kRuleNotOpen, static_cast<u32>(rmid));
    return zstTMER_PROTO;
  }
  if ((*pcd)->CallInProgress == 1 || (*pcd)->ConversionInProgress == 1) {
    ruleFailed(function, kRuleInVerb, static_cast<u32>(rmid));
    return zstTMER_PROTO;
  }
  return zstTM_OK;
}

// The call-in-progress mark of an ax_reg or ax_unreg.
class InCall {
 public:
  explicit InCall(PCD* pcd) : pcd_(pcd) { pcd_->CallInProgress = 1; }
  ~InCall() {
    if (zstCurrentPCD(&CLIASAnchor) == pcd_) pcd_->CallInProgress = 0;
  }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  PCD* pcd_;
};

}  // namespace

bool zstTranidOfXid(const tmsXAXid* xid, XTranid* tranid) {
  memset(tranid, 0, sizeof *tranid);
  tranid->Leading = atmTRANID_LEADING;
  if (xid == nullptr) return true;
  XID wire;
  if (!tmiFromXAXid(*xid, &wire)) return false;
  tranid->Kind = atmKIND_XA;
  static_assert(sizeof wire == sizeof tranid->Key);
  memcpy(tranid->Key, &wire, sizeof wire);
  return true;
}

XCS_API int zstXAUpdateStatus(PCD* pcd, xcsRC code) {
  XTR_FUNCTION(fn32::zstXAUpdateStatus);
  if (code == 0) XTR_RETURN(tmsXA_OK);
  if (lostConnection(code)) {
    if (pcd != nullptr && pcd->FunctionTable != nullptr &&
        pcd->FunctionTable->BreakConnection != nullptr) {
      zstBreakConnection(pcd);
    }
    XTR_RETURN(tmsXAER_RMFAIL);
  }
  constexpr u32 kFirst = 0x7500, kLast = 0x759A;
  const u32 n = code & 0xFFFF;
  if (n < kFirst || n > kLast) XTR_RETURN(tmsXAER_RMERR);
  if (code & 0x10000000) XTR_RETURN(static_cast<int>(n - kFirst));
  if (code & 0x20000000) XTR_RETURN(static_cast<int>(n) - static_cast<int>(kLast));
  XTR_RETURN(static_cast<int>(n) - 0x74BC);
}

XCS_API xcsRC zstXACheckStatus(PCD* pcd, i32 rmid, u32 traceFunction, u32 /*unused*/) {
  XTR_FUNCTION(fn32::zstXACheckStatus);
  if (pcd == nullptr) {
    ruleFailed(traceFunction, kRuleNotOpen, static_cast<u32>(rmid));
    XTR_RETURN(arcE_XAER_PROTO);
  }
  if (pcd->State & zstPCD_BROKEN) XTR_RETURN(arcE_XAER_RMFAIL);
  XTR_RETURN(0u);
}

XCS_API int zstXAOpen(const char* xaInfo, i32 rmid, i32 flags, i32 connectionFlags,
                      zstRegistrationFn callback, i32 traceFlags) {
  XTR_FUNCTION(fn32::zstXAOpen);
  zstSignalBracket bracket;
  const ApiTrace trace("xa_open", rmid, flags);
  if (const int rc = checkFlags(fn32::zstXAOpen, flags, kNoFlags); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  if (zutCheckEnvironment(1) != 0 || b1PHASEModel == 1 || bZERLNModel == 1) {
    ruleFailed(fn32::zstXAOpen, kRuleModel, static_cast<u32>(flags));
    XTR_RETURN(trace.done(tmsXAER_PROTO));
  }
  char info[kInfoLength];
  if (xaInfo == nullptr || !readInfo(xaInfo, info)) {
    ruleFailed(fn32::zstXAOpen, kRuleInfo, 0);
    XTR_RETURN(trace.done(tmsXAER_INVAL));
  }
  xcsGuard<zutLocalLock> lock;
  Target target;
  if (!resolve(info, &target)) {
    ruleFailed(fn32::zstXAOpen, kRuleInfo, 0);
    XTR_RETURN(trace.done(tmsXAER_INVAL));
  }
  PCD* pcd = nullptr;
  zstGetPcdByTid(0, &pcd, &CLIASAnchor);
  if (pcd != nullptr && (pcd->State & zstPCD_BROKEN)) {
    // Its transport went with the break.
    zstDropDescriptor(pcd);
    XTR_RETURN(trace.done(tmsXAER_RMFAIL));
  }
  bool made = false;
  if (pcd != nullptr) {
    if (memcmp(pcd->QMgrName, target.Name, sizeof target.Name) != 0) {
      ruleFailed(fn32::zstXAOpen, kRuleOtherQM, 0);
      XTR_RETURN(trace.done(tmsXAER_INVAL));
    }
    if (pcd->State & zstPCD_XA_OPEN) {
      if (pcd->RmId == static_cast<u32>(rmid)) XTR_RETURN(trace.done(tmsXA_OK));
      ruleFailed(fn32::zstXAOpen, kRuleNotOpen, static_cast<u32>(rmid));
      XTR_RETURN(trace.done(tmsXAER_INVAL));
    }
    // An XA-opened connection always uses the agent binding: a fast-path
    // connection of the application cannot become one.
    if ((pcd->State & (zstPCD_UOW_ACTIVE | zstPCD_OWN_UOW_MODEL)) ||
        (pcd->BindingFlags & zstBINDING_FASTPATH)) {
      ruleFailed(fn32::zstXAOpen, kRuleModel, pcd->State);
      XTR_RETURN(trace.done(tmsXAER_PROTO));
    }
  } else {
    HSUBPOOL subpool = xcsIC_NULL_SUBPOOL;
    xcsRC rc = zstInitCS(target.Directory, target.Prefix, &subpool, &CLIASAnchor);
    const bool ownSubpool = rc == 0;
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
    if (rc != 0) XTR_RETURN(trace.done(zstXAUpdateStatus(nullptr, rc)));
    rc = zstInsertPCD2(target.Name, &pcd, subpool, &CLIASAnchor, nullptr);
    if (rc != 0 || pcd == nullptr) {
      if (ownSubpool) xcsTerminate(subpool, xcsTERM_DETACH);
      XTR_RETURN(trace.done(tmsXAER_RMERR));
    }
    pcd->Subpool = subpool;
    pcd->OwnSubpool = ownSubpool ? 1 : 0;
    made = true;
  }
  xcsRC rc = 0;
  if (!zstTableFilled(IPCCFunctionArray) && ziiInitialise(&IPCCFunctionArray) != 0) {
    rc = VKRC_UNEXPECTED_ERROR;
  }
  const auto open = zstSlotAs<zstXAOpenSlot>(IPCCFunctionArray.XAOpen);
  if (rc == 0 && open == nullptr) rc = VKRC_UNEXPECTED_ERROR;
  if (rc == 0) {
    rc = open(info, rmid, flags, connectionFlags, callback, traceFlags, target.Name,
              target.Prefix, target.Directory, &CLIASAnchor, pcd, bracket.flag());
  }
  if (rc == 0) {
    pcd->FunctionTable = &IPCCFunctionArray;
    pcd->RmId = static_cast<u32>(rmid);
    pcd->OnePhaseCallback = reinterpret_cast<void*>(callback);
    pcd->State |= zstPCD_XA_OPEN | zstPCD_XA_DRIVEN;
  } else if (made) {
    takeBack(pcd);
    pcd = nullptr;
  }
  XTR_RETURN(trace.done(zstXAUpdateStatus(pcd, rc)));
}

XCS_API int zstXAClose(const char* xaInfo, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXAClose);
  zstSignalBracket bracket;
  const ApiTrace trace("xa_close", rmid, flags);
  if (const int rc = checkFlags(fn32::zstXAClose, flags, kNoFlags); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  char info[kInfoLength];
  if (!readInfo(xaInfo, info)) {
    ruleFailed(fn32::zstXAClose, kRuleInfo, 0);
    XTR_RETURN(trace.done(tmsXAER_INVAL));
  }
  xcsGuard<zutLocalLock> lock;
  PCD* pcd = openedUnder(rmid);
  if (pcd == nullptr) {
    ruleFailed(fn32::zstXAClose, kRuleNotOpen, static_cast<u32>(rmid));
    XTR_RETURN(trace.done(tmsXA_OK));
  }
  const auto close = slotOf<zstXACloseSlot>(pcd, &BindingFunctionTable::XAClose);
  const xcsRC rc = close == nullptr ? static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR)
                                    : close(pcd, info, rmid, flags, &CLIASAnchor);
  if (rc == 0) pcd->State &= ~zstPCD_XA_OPEN;
  const int result = zstXAUpdateStatus(pcd, rc);
  if (result == tmsXA_OK && (pcd->State & zstPCD_CONNECTED) == 0) {
    // The queue manager closed the branch: the agent connection (with the
    // subpool start xa_open made) and the descriptor go, whatever the
    // clear-up answers.
    zstClearUpAndDeleteLocked(pcd);
  }
  XTR_RETURN(trace.done(result));
}

namespace {

// xa_start, xa_end, xa_prepare: the XID passed to the slot.
template <u16 C>
int xidCall(xtrFnRow<C> function, const char* name, tmsXAXid* xid, i32 rmid, i32 flags,
            const FlagRule& rule, zstSlot BindingFunctionTable::*slot, i32 traceFlags) {
  zstSignalBracket bracket;
  const ApiTrace trace(name, rmid, flags);
  if (const int rc = checkFlags(function, flags, rule); rc != 0) return trace.done(rc);
  if (!usableXid(xid)) return trace.done(tmsXAER_INVAL);
  PCD* pcd = nullptr;
  if (const int rc = findOpened(function, rmid, &pcd); rc != 0) return trace.done(rc);
  xcsRC rc = VKRC_UNEXPECTED_ERROR;
  if (slot == &BindingFunctionTable::XAStart) {
    if (const auto start = slotOf<zstXAStartSlot>(pcd, slot)) {
      rc = start(pcd, xid, rmid, flags, traceFlags);
    }
  } else if (const auto call = slotOf<zstXAXidSlot>(pcd, slot)) {
    rc = call(pcd, xid, rmid, flags);
  }
  const int result = zstXAUpdateStatus(pcd, rc);
  if (slot == &BindingFunctionTable::XAStart && result == tmsXA_OK) {
    pcd->State |= zstPCD_UOW_ACTIVE;
  }
  if (slot == &BindingFunctionTable::XAEnd &&
      (result == tmsXA_OK || result == tmsXA_RBROLLBACK || result == tmsXA_RBTIMEOUT)) {
    pcd->State &= ~zstPCD_UOW_ACTIVE;
  }
  return trace.done(result);
}

// xa_commit, xa_rollback: the XTranid built from the XID.
template <u16 C>
int tranidCall(xtrFnRow<C> function, const char* name, tmsXAXid* xid, i32 rmid, i32 flags,
               const FlagRule& rule, zstSlot BindingFunctionTable::*slot) {
  zstSignalBracket bracket;
  const ApiTrace trace(name, rmid, flags);
  if (const int rc = checkFlags(function, flags, rule); rc != 0) return trace.done(rc);
  XTranid tranid;
  if (!usableXid(xid) || !zstTranidOfXid(xid, &tranid)) return trace.done(tmsXAER_INVAL);
  PCD* pcd = nullptr;
  if (const int rc = findOpened(function, rmid, &pcd); rc != 0) return trace.done(rc);
  const auto call = slotOf<zstXATranidSlot>(pcd, slot);
  const xcsRC rc =
      call == nullptr ? static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR) : call(pcd, &tranid, rmid, flags);
  return trace.done(zstXAUpdateStatus(pcd, rc));
}

}  // namespace

XCS_API int zstXAStart(tmsXAXid* xid, i32 rmid, i32 flags, i32 traceFlags) {
  XTR_FUNCTION(fn32::zstXAStart);
  XTR_RETURN(xidCall(fn32::zstXAStart, "xa_start", xid, rmid, flags, kStartFlags,
                     &BindingFunctionTable::XAStart, traceFlags));
}

XCS_API int zstXAEnd(tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXAEnd);
  XTR_RETURN(xidCall(fn32::zstXAEnd, "xa_end", xid, rmid, flags, kEndFlags,
                     &BindingFunctionTable::XAEnd, 0));
}

XCS_API int zstXAPrepare(tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXAPrepare);
  XTR_RETURN(xidCall(fn32::zstXAPrepare, "xa_prepare", xid, rmid, flags, kNoFlags,
                     &BindingFunctionTable::XAPrepare, 0));
}

XCS_API int zstXACommit(tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXACommit);
  XTR_RETURN(tranidCall(fn32::zstXACommit, "xa_commit", xid, rmid, flags, kCommitFlags,
                        &BindingFunctionTable::XACommit));
}

XCS_API int zstXARollback(tmsXAXid* xid, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXARollback);
  XTR_RETURN(tranidCall(fn32::zstXARollback, "xa_rollback", xid, rmid, flags, kNoFlags,
                        &BindingFunctionTable::XARollback));
}

XCS_API int zstXARecover(tmsXAXid* xids, i32 count, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXARecover);
  zstSignalBracket bracket;
  const ApiTrace trace("xa_recover", rmid, flags);
  if (const int rc = checkFlags(fn32::zstXARecover, flags, kRecoverFlags); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  // The caller's array must take count XIDs before anything is asked.
  if (count < 0 || (count > 0 && !readable(xids, static_cast<size_t>(count) * sizeof(tmsXAXid),
                                           xcsACCESS_WRITE))) {
    XTR_RETURN(trace.done(tmsXAER_INVAL));
  }
  PCD* pcd = nullptr;
  if (const int rc = findOpened(fn32::zstXARecover, rmid, &pcd); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  const auto recover = slotOf<zstXARecoverSlot>(pcd, &BindingFunctionTable::XARecover);
  i32 returned = 0;
  xcsRC rc = recover == nullptr ? static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR)
                                : recover(pcd, xids, count, rmid, flags, &returned);
  // The binding never stores more than asked; a number outside that is no
  // answer to give.
  if (rc == 0 && (returned < 0 || returned > count)) rc = arcE_XAER_RMERR;
  const int result = zstXAUpdateStatus(pcd, rc);
  XTR_RETURN(trace.done(result == tmsXA_OK ? returned : result));
}

XCS_API int zstXAForget(tmsXAXid* /*xid*/, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXAForget);
  zstSignalBracket bracket;
  const ApiTrace trace("xa_forget", rmid, flags);
  if (const int rc = checkFlags(fn32::zstXAForget, flags, kNoFlags); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  PCD* pcd = nullptr;
  if (const int rc = findOpened(fn32::zstXAForget, rmid, &pcd); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  // The queue manager forgets nothing heuristically: no branch to forget.
  XTR_RETURN(trace.done(tmsXAER_NOTA));
}

XCS_API int zstXAComplete(int* /*handle*/, int* /*retval*/, i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstXAComplete);
  zstSignalBracket bracket;
  const ApiTrace trace("xa_complete", rmid, flags);
  if (const int rc = checkFlags(fn32::zstXAComplete, flags, kCompleteFlags); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  PCD* pcd = nullptr;
  if (const int rc = findOpened(fn32::zstXAComplete, rmid, &pcd); rc != 0) {
    XTR_RETURN(trace.done(rc));
  }
  // No asynchronous operation exists to complete.
  XTR_RETURN(trace.done(tmsXAER_INVAL));
}

XCS_API int zstAXReg(i32 rmid, tmsXAXid* xid, i32 flags) {
  XTR_FUNCTION(fn32::zstAXReg);
  zstSignalBracket bracket;
  PCD* pcd = nullptr;
  if (const int rc = axFront(fn32::zstAXReg, rmid, flags, &pcd); rc != zstTM_OK) XTR_RETURN(rc);
  if (!readable(xid, sizeof *xid, xcsACCESS_WRITE)) XTR_RETURN(zstTMER_INVAL);
  const InCall inCall(pcd);
  const auto reg = slotOf<zstAXRegSlot>(pcd, &BindingFunctionTable::AXReg);
  xcsRC rc = reg == nullptr ? trcE_TMER_TMERR : reg(pcd, rmid, flags, xid);
  if (rc == 0 && xid->formatID != -1 && ztmSetAssociated(pcd, rmid, xid) != 0) {
    // The queue manager must not count a participant the library does not
    // track.
    if (const auto remove =
            slotOf<zstRemoveParticipantSlot>(pcd, &BindingFunctionTable::RemoveParticipant)) {
      remove(pcd, rmid);
    }
    rc = trcE_TMER_TMERR;
  }
  XTR_RETURN(axResult(rc));
}

XCS_API int zstAXUnreg(i32 rmid, i32 flags) {
  XTR_FUNCTION(fn32::zstAXUnreg);
  zstSignalBracket bracket;
  PCD* pcd = nullptr;
  if (const int rc = axFront(fn32::zstAXUnreg, rmid, flags, &pcd); rc != zstTM_OK) {
    XTR_RETURN(rc);
  }
  const InCall inCall(pcd);
  const auto unreg = slotOf<zstAXUnregSlot>(pcd, &BindingFunctionTable::AXUnreg);
  XTR_RETURN(axResult(unreg == nullptr ? trcE_TMER_TMERR : unreg(pcd, rmid, flags)));
}
