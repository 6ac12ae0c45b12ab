// XA calls: the seven wrappers through which the transaction manager calls
// resource managers.  Each serialises a PROCESS resource manager on the
// process's thread mutex, sends rmid 0 to the queue manager's own branch,
// calls an outside switch under a recovery point (a crash inside the
// resource manager becomes XAER_RMERR and message KTL7624, and the process
// goes on), traces the call, corrects the known return-code deviations of
// some resource managers, and records the call in the participant's
// history.
//
// The switch takes the published XID (tms.h); ours is converted before the
// call and xa_recover's answers are converted back, an answer whose lengths
// are out of bounds being dropped with a first-failure record.  Open and
// close strings are never traced: the trace shows their length only.
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

namespace {

constexpr u16 kSignalTag = 31;


TXSBSlot* openCountOf(u32 rmid) {
  TXSB* b = tmxpProcess.Serialise;
  return b != nullptr && rmid < b->SlotCount ? &b->Slots[rmid] : nullptr;
}


// API trace of one call: its arguments before, its result after.
struct CallTrace {
  u32 call;
  const XID* xid;
  const char* info;
  u32 rmid;
  i32 flags;

  void line(const char* text) const { xtr_text_api(text); }
  void data(const void* p, u32 n) const {
    xtr_data_api(fn21::component, fn21::tmiXAOpen, p, static_cast<u16>(n));
  }
  void infoRecord() const {
    char shown[64];
    snprintf(shown, sizeof shown, "length %zu, not shown", info != nullptr ? strlen(info) : 0);
    line(shown);
  }
  void before() const {
    line("__________");
    char head[32];
    snprintf(head, sizeof head, "%s >>", tmiCallName(call));
    line(head);
    if (xid != nullptr) {
      line("Xid:");
      data(xid, sizeof *xid);
    } else if (call == tmxCALL_OPEN || call == tmxCALL_CLOSE) {
      line("Xa_info:");
      infoRecord();
    } else if (call == tmxCALL_RECOVER) {
      line("Xids          : Output Parm");
    }
    line("Rmid:");
    data(&rmid, sizeof rmid);
    line("Flags:");
    data(&flags, sizeof flags);
  }
  void after(int result, const XID* xids, i32 count) const {
    line("__________");
    char head[32];
    snprintf(head, sizeof head, "%s <<", tmiCallName(call));
    line(head);
    if (call == tmxCALL_RECOVER) {
      line("Xids:");
      if (result < 1 || xids == nullptr) line("None");
      else data(xids, static_cast<u32>(result) * sizeof(XID));
      line("Count         : Input  Parm");
      data(&count, sizeof count);
    } else if (xid != nullptr) {
      line("Xid           : Input  Parm");
      data(xid, sizeof *xid);
    } else {
      line("Xa_info       : Input  Parm");
      infoRecord();
    }
    line("Rmid          : Input  Parm");
    data(&rmid, sizeof rmid);
    line("Flags         : Input  Parm");
    data(&flags, sizeof flags);
    line("Return value:");
    data(&result, sizeof result);
  }
};

// The known deviations, by call and kind.
struct Remap {
  u32 Call;
  u32 Kind;  // tmta* kind bit
  int From;
  int To;
  const char* Text;
};
constexpr Remap kRemaps[] = {
    {tmxCALL_PREPARE, tmtaORACLE, tmsXAER_NOTA, tmsXA_RBTIMEOUT,
     "Mapping Oracle XAER_NOTA to XA_RBTIMEOUT for xa_prepare()"},
    {tmxCALL_COMMIT, tmtaSYBASE, tmsXAER_RMERR, tmsXAER_RMFAIL,
     "Mapping Sybase XAER_RMERR to XAER_RMFAIL for xa_commit()"},
    {tmxCALL_ROLLBACK, tmtaSYBASE, tmsXAER_RMERR, tmsXAER_RMFAIL,
     "Mapping Sybase XAER_RMERR to XAER_RMFAIL for xa_rollback()"},
    {tmxCALL_ROLLBACK, tmtaZQT, tmsXAER_NOTA, tmsXA_OK,
     "Mapping ZQT XAER_NOTA to XAER_OK for xa_rollback()"},
};

int remap(u32 call, u32 slotFlags, int result) {
  for (const Remap& r : kRemaps) {
    if (r.Call == call && (slotFlags & r.Kind) != 0 && r.From == result) {
      xtr_text(r.Text);
      return r.To;
    }
  }
  return result;
}

// The switch entry under a recovery point: XAER_RMERR and KTL7624 when the
// resource manager's code traps.
template <class F>
int underRecovery(KernelCallerContext* connection, u32 rmid, u32 call, F&& invoke) {
  sigjmp_buf jump;
  volatile int result = tmsXAER_RMERR;
  if (sigsetjmp(jump, 1) != 0) {
    const TRME* e = tmiEntry(rmid);
    xcsDisplayMessageForSubpool(
        connection->Subpool, trcE_MSG_XA_CALL_EXCEPTION,
        xcsMakeInserts(rmid, 0, e != nullptr ? e->Name : "", tmiCallName(call)), xcsDEST_LOG_2);
    return tmsXAER_RMERR;
  }
  if (xcsErrorRecovery(jump) != 0) return tmsXAER_RMERR;
  result = invoke();
  xcsUnsetErrorRecovery();
  return result;
}

// Everything around the call itself, for every verb.  invoke(slot) makes the
// outside call; own() the call of the queue manager's branch (rmid 0).
template <class Outside, class Own>
int wrapped(KernelCallerContext* connection, u32 call, u32 rmid, const XID* xid,
            const char* info, i32 flags, const XID* recovered, i32 count, Outside&& invoke,
            Own&& own) {
  TMTASlot* slot = tmiSlot(connection, rmid);
  if (slot == nullptr) return tmsXAER_INVAL;
  const bool serialised = call != tmxCALL_OPEN && call != tmxCALL_CLOSE;
  xgtThreadMutex* mutex = serialised ? slot->Serialise : nullptr;
  if (mutex != nullptr) {
    if (xcsRequestThreadMutexSem(mutex, -1) != 0) return tmsXAER_RMFAIL;
    TXSBSlot* open = openCountOf(rmid);
    if (open != nullptr && open->OpenCount == 0) {
      xcsReleaseThreadMutexSem(mutex);
      return tmsXAER_RMFAIL;
    }
  }
  sigset_t previous;
  bool blockedAlarm = false;
  if (call == tmxCALL_OPEN && slot->Switch != nullptr) {
    char name[tmsRMNAMESZ];
    snprintf(name, sizeof name, "%.31s", slot->Switch->name);
    xtr_text(name);
    if (tmsKindOfName(name) == tslKIND_SYBASE) {
      sigemptyset(&previous);
      xehBlockSignalF(kSignalTag, SIGALRM, &previous);
      blockedAlarm = sigismember(&previous, SIGALRM) == 0;
    }
  }
  const CallTrace trace{call, xid, info, rmid, flags};
  trace.before();
  int result;
  if (rmid == 0) {
    result = own();
  } else if ((slot->Flags & tmtaSWITCH_LOADED) == 0 || slot->Switch == nullptr) {
    result = tmsXAER_RMFAIL;  // nothing to call: the resource manager is not reachable
  } else {
    result = underRecovery(connection, rmid, call, [&] { return invoke(*slot->Switch); });
  }
  trace.after(result, recovered, count);
  result = remap(call, slot->Flags, result);
  if (blockedAlarm) xehUnblockSignalF(kSignalTag, SIGALRM);
  if (mutex != nullptr) {
    if (result == tmsXAER_RMFAIL) {
      if (TXSBSlot* open = openCountOf(rmid)) open->OpenCount = 0;
    }
    xcsReleaseThreadMutexSem(mutex);
  }
  tmiRecordHistory(connection, rmid, result, call);
  return result;
}

// The own branch is called with the current transaction's identity.
XTranid* currentTranid(KernelCallerContext* connection) {
  TMTA* t = tmiThreadAnchor(connection);
  return t != nullptr && t->Current != nullptr ? &t->Current->Tranid : nullptr;
}

// One XID verb of the switch: prepare, commit, rollback, forget.
using XidEntry = int (*tmsXASwitch::*)(tmsXAXid*, int, long);
using OwnEntry = int (*)(KernelCallerContext*, XTranid*, u32, i32);

int xidVerb(KernelCallerContext* connection, u32 call, XidEntry entry, OwnEntry own, XID* xid,
            u32 rmid, i32 flags) {
  tmsXAXid published{};
  if (rmid != 0 && !tmiToXAXid(*xid, &published)) return tmsXAER_INVAL;
  return wrapped(
      connection, call, rmid, xid, nullptr, flags, nullptr, 0,
      [&](tmsXASwitch& sw) {
        return (sw.*entry)(&published, static_cast<int>(rmid), static_cast<long>(flags));
      },
      [&] {
        XTranid* tranid = currentTranid(connection);
        return tranid != nullptr ? own(connection, tranid, 0, flags) : tmsXAER_PROTO;
      });
}

// xa_open or xa_close: the information string; rmid 0 is not called here.
using InfoEntry = int (*tmsXASwitch::*)(char*, int, long);

int infoVerb(KernelCallerContext* connection, u32 call, InfoEntry entry, char* info, u32 rmid,
             i32 flags) {
  return wrapped(
      connection, call, rmid, nullptr, info, flags, nullptr, 0,
      [&](tmsXASwitch& sw) {
        return (sw.*entry)(info, static_cast<int>(rmid), static_cast<long>(flags));
      },
      [] { return tmsXAER_INVAL; });
}

}  // namespace

void tmiRecordHistory(KernelCallerContext* connection, u32 rmid, int result, u32 call) {
  TMTA* t = tmiThreadAnchor(connection);
  if (t == nullptr || t->Current == nullptr || rmid >= t->Current->ParticipantCount) return;
  TXPR& p = t->Current->Participants[rmid];
  p.HistoryIndex = (p.HistoryIndex + 1) % 4;
  p.History[p.HistoryIndex] = {result, call};
}

XCS_API int tmiXAOpen(KernelCallerContext* connection, char* info, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXAOpen);
  XTR_RETURN(infoVerb(connection, tmxCALL_OPEN, &tmsXASwitch::xa_open_entry, info, rmid, flags));
}

XCS_API int tmiXAClose(KernelCallerContext* connection, char* info, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXAClose);
  XTR_RETURN(
      infoVerb(connection, tmxCALL_CLOSE, &tmsXASwitch::xa_close_entry, info, rmid, flags));
}

XCS_API int tmiXAPrepare(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXAPrepare);
  XTR_RETURN(xidVerb(connection, tmxCALL_PREPARE, &tmsXASwitch::xa_prepare_entry,
                     tmiDAPXAPrepare, xid, rmid, flags));
}

XCS_API int tmiXACommit(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXACommit);
  XTR_RETURN(xidVerb(connection, tmxCALL_COMMIT, &tmsXASwitch::xa_commit_entry, tmiDAPXACommit,
                     xid, rmid, flags));
}

XCS_API int tmiXARollback(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXARollback);
  XTR_RETURN(xidVerb(connection, tmxCALL_ROLLBACK, &tmsXASwitch::xa_rollback_entry,
                     tmiDAPXARollback, xid, rmid, flags));
}

XCS_API int tmiXAForget(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiXAForget);
  XTR_RETURN(xidVerb(connection, tmxCALL_FORGET, &tmsXASwitch::xa_forget_entry, tmiDAPXAForget,
                     xid, rmid, flags));
}

XCS_API int tmiXARecover(KernelCallerContext* connection, XID* xids, i32 count, u32 rmid,
                         i32 flags) {
  XTR_FUNCTION(fn21::tmiXARecover);
  if (count < 0) XTR_RETURN(tmsXAER_INVAL);
  std::vector<tmsXAXid> published(rmid != 0 ? static_cast<size_t>(count) : 0);
  int result = wrapped(
      connection, tmxCALL_RECOVER, rmid, nullptr, nullptr, flags, xids, count,
      [&](tmsXASwitch& sw) {
        return sw.xa_recover_entry(published.data(), static_cast<long>(count),
                                   static_cast<int>(rmid), static_cast<long>(flags));
      },
      [&] { return tmiDAPXARecover(connection, xids, count, 0, flags); });
  if (rmid == 0 || result <= 0) XTR_RETURN(result);
  if (result > count) result = count;  // never more than the array holds
  i32 kept = 0;
  for (i32 i = 0; i < result; ++i) {
    if (!tmiFromXAXid(published[static_cast<size_t>(i)], &xids[kept])) {
      tmiRecord(fn21::tmiXARecover, 1, xecF_E_INVALID_PARAMETER_VALUE,
                xcsMakeInserts(rmid, static_cast<u32>(i)), "Xid", &published[static_cast<size_t>(i)],
                sizeof(tmsXAXid));
      continue;
    }
    ++kept;
  }
  XTR_RETURN(kept);
}
