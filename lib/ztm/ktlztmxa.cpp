// The calls into an outside resource manager's switch, each under a
// recovery point of the calling thread: a synchronous signal inside the
// resource manager's code comes back here as XAER_RMERR with message
// KTL7624, and the application thread goes on.  Also the report of an
// unexpected answer (KTL7605) and the one-time load of the
// dynamic-registration module.
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "xcsos.h"
#include "ztmint.h"

namespace ztmint {

const char* callName(u32 call) {
  // The order must follow enum Call, whose values index this table. Twelve bytes just hold
  // "xa_rollback" with its terminator, so a longer name needs a wider row. A value of 13 or more
  // reads as "no call".
  static const char kNames[13][12] = {"no call",  "xa_open",    "xa_close",  "xa_start",
                                      "xa_end",   "xa_rollback", "xa_prepare", "xa_commit",
                                      "xa_recover", "xa_forget", "xa_complete", "ax_reg",
                                      "ax_unreg"};
  return kNames[call < 13 ? call : 0];
}

void reportRMError(PCD* pcd, fn30::Row function, u32 probe, const ThreadAssocEntry& entry,
                   int xaRc, u32 call) {
  ThreadAssocList* list = listOf(pcd);
  // The list's XID as upper-case hexadecimal, its first 12 + gtrid_length
  // + bqual_length bytes in memory order.
  char hex[2 * sizeof(XID) + 1] = "";
  if (list != nullptr) {
    const XID& x = list->Xid;
    // Lengths of 48 and 4 give 64 bytes, so 128 digits. The sum is made in 64 bits so that bad
    // lengths cannot overflow it, and a result outside the structure falls back to its full size,
    // which keeps the reads inside x and the digits inside hex.
    long long n = 12 + static_cast<long long>(x.gtrid_length) + x.bqual_length;
    if (n < 12 || n > static_cast<long long>(sizeof x)) n = sizeof x;
    const auto* b = reinterpret_cast<const unsigned char*>(&x);
    for (long long i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02X", b[i]);
  }
  char name[sizeof entry.Name + 1] = {};
  memcpy(name, entry.Name, sizeof entry.Name);
  const XMSA inserts = xcsMakeInserts(static_cast<u32>(xaRc), static_cast<u32>(entry.RmId), name,
                                      callName(call), hex);
  xcsDisplayMessageForSubpool(pcd->Subpool, trcE_UNEXPECTED_RM_ERROR, inserts, xcsDEST_LOG_2);
  DumpChain* chain = nullptr;
  if (list != nullptr) {
    const u64 size = list->Size < 0xFFFF ? list->Size : 0xFFFF;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread Assoc List", list, static_cast<u16>(size));
  }
  xcsPDCR(function, probe, trcE_UNEXPECTED_RM_ERROR, inserts, chain, 0);
}

}  // namespace ztmint

namespace {

using namespace ztmint;

// The published XID from the queue manager's.
void toXAXid(const XID& from, tmsXAXid* to) {
  memset(to, 0, sizeof *to);
  to->formatID = from.formatID;
  to->gtrid_length = from.gtrid_length;
  to->bqual_length = from.bqual_length;
  memcpy(to->data, from.data, sizeof to->data);
}

// The switch entry called under a recovery point: its answer, or
// XAER_RMERR with KTL7624 when a signal ended it.
template <class Invoke>
int guarded(HSUBPOOL subpool, const ThreadAssocEntry& entry, VKLONG rmid, u32 call,
            Invoke&& invoke) {
  sigjmp_buf jump;
  // Control comes back here after a signal. The 1 saves the signal mask as well, so the jump also
  // undoes the blocking of the signal whose handler was running.
  if (sigsetjmp(jump, 1) != 0) {
    char name[sizeof entry.Name + 1] = {};
    memcpy(name, entry.Name, sizeof entry.Name);
    xcsDisplayMessageForSubpool(subpool, trcE_MSG_XA_CALL_EXCEPTION,
                                xcsMakeInserts(static_cast<u32>(rmid), 0, name, callName(call)),
                                xcsDEST_LOG_2);
    return tmsXAER_RMERR;
  }
  // If the recovery point cannot be set, the resource manager is not called at all; the caller
  // sees the same code, but no message is shown here.
  if (xcsErrorRecovery(jump) != 0) return tmsXAER_RMERR;
  const int result = invoke(*entry.Switch);
  // The jump buffer lives in this frame, so the recovery point must go before the return: a later
  // signal would otherwise jump into a frame that is gone.
  xcsUnsetErrorRecovery();
  return result;
}

template <class Invoke>
int call(HSUBPOOL subpool, ThreadAssocEntry* entry, VKLONG rmid, u32 which, Invoke&& invoke) {
  // Keeps a null pointer from guarded, which dereferences Switch. The callers take XAER_RMFAIL as
  // a resource manager that is no longer open.
  if (entry->Switch == nullptr) return tmsXAER_RMFAIL;
  return guarded(subpool, *entry, rmid, which, invoke);
}

}  // namespace

XCS_API int ztmXAOpen(HSUBPOOL subpool, ThreadAssocEntry* entry, const char* info, VKLONG rmid,
                      long flags) {
  XTR_FUNCTION(fn30::ztmXAOpen);
  // A switch whose name holds "SYBASE" in any case runs its xa_open with
  // SIGALRM blocked (its name cut at 31 characters).
  bool unblock = false;
  if (entry->Switch != nullptr) {
    char name[tmsRMNAMESZ];
    snprintf(name, sizeof name, "%.31s", entry->Switch->name);
    if (tmsKindOfName(name) == tslKIND_SYBASE) {
      sigset_t alarm, previous;
      sigemptyset(&alarm);
      sigaddset(&alarm, SIGALRM);
      pthread_sigmask(SIG_BLOCK, &alarm, &previous);
      // True when SIGALRM was not blocked before, so that a block the caller had set itself
      // outlives this call.
      unblock = sigismember(&previous, SIGALRM) == 0;
    }
  }
  // One zeroed byte longer than the field: even 256 characters without a terminator end in the 0
  // at open[256], and a null info gives an empty string. The resource manager gets this copy, so
  // it cannot alter the caller's text through it.
  char open[sizeof entry->OpenString + 1] = {};
  memcpy(open, info != nullptr ? info : "", strnlen(info != nullptr ? info : "", sizeof entry->OpenString));
  XTR_PARMS(">> xa_open rmid(%d) flags(%lx) rm(%.32s)", static_cast<int>(rmid), flags, entry->Name);
  const int rc = call(subpool, entry, rmid, kOpen, [&](const tmsXASwitch& s) {
    return s.xa_open_entry(open, static_cast<int>(rmid), flags);
  });
  XTR_PARMS("<< xa_open rc(%d)", rc);
  // Reached after a signal as well, since guarded then returns XAER_RMERR normally. The mask it
  // restores was saved with SIGALRM already blocked, so that path needs the unblock too.
  if (unblock) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  }
  XTR_RETURN(rc);
}

// Hands back the answer without touching State. ztmTidyUpXASessions clears ztmRM_OPEN whatever the
// answer is, so a failed close is not tried again.
XCS_API int ztmXAClose(HSUBPOOL subpool, ThreadAssocEntry* entry, const char* info, VKLONG rmid,
                       long flags) {
  XTR_FUNCTION(fn30::ztmXAClose);
  char close[sizeof entry->CloseString + 1] = {};
  memcpy(close, info != nullptr ? info : "", strnlen(info != nullptr ? info : "", sizeof entry->CloseString));
  XTR_PARMS(">> xa_close rmid(%d) flags(%lx) rm(%.32s)", static_cast<int>(rmid), flags, entry->Name);
  const int rc = call(subpool, entry, rmid, kClose, [&](const tmsXASwitch& s) {
    return s.xa_close_entry(close, static_cast<int>(rmid), flags);
  });
  XTR_PARMS("<< xa_close rc(%d)", rc);
  XTR_RETURN(rc);
}

XCS_API int ztmXAStart(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                       long flags) {
  XTR_FUNCTION(fn30::ztmXAStart);
  tmsXAXid x;
  // The resource manager works on a converted copy, so list->Xid stays as it was for the later
  // xa_end and xa_rollback.
  toXAXid(*xid, &x);
  XTR_PARMS(">> xa_start rmid(%d) flags(%lx) rm(%.32s)", static_cast<int>(rmid), flags, entry->Name);
  const int rc = call(subpool, entry, rmid, kStart, [&](const tmsXASwitch& s) {
    return s.xa_start_entry(&x, static_cast<int>(rmid), flags);
  });
  XTR_PARMS("<< xa_start rc(%d)", rc);
  XTR_RETURN(rc);
}

// Must get the XID that xa_start had, as it names the branch to the resource manager.
// ztmDissociateParticipants sorts the answer: XA_OK marks the branch ended, and anything else
// makes the unit of work rollback-only.
XCS_API int ztmXAEnd(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                     long flags) {
  XTR_FUNCTION(fn30::ztmXAEnd);
  tmsXAXid x;
  toXAXid(*xid, &x);
  XTR_PARMS(">> xa_end rmid(%d) flags(%lx) rm(%.32s)", static_cast<int>(rmid), flags, entry->Name);
  const int rc = call(subpool, entry, rmid, kEnd, [&](const tmsXASwitch& s) {
    return s.xa_end_entry(&x, static_cast<int>(rmid), flags);
  });
  XTR_PARMS("<< xa_end rc(%d)", rc);
  XTR_RETURN(rc);
}

// Comes after xa_end, as XA wants a branch ended before it is rolled back; ztmRollbackAssociations
// keeps that order and takes a rollback code from here as success.
XCS_API int ztmXARollback(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                          long flags) {
  XTR_FUNCTION(fn30::ztmXARollback);
  tmsXAXid x;
  toXAXid(*xid, &x);
  XTR_PARMS(">> xa_rollback rmid(%d) flags(%lx) rm(%.32s)", static_cast<int>(rmid), flags, entry->Name);
  const int rc = call(subpool, entry, rmid, kRollback, [&](const tmsXASwitch& s) {
    return s.xa_rollback_entry(&x, static_cast<int>(rmid), flags);
  });
  XTR_PARMS("<< xa_rollback rc(%d)", rc);
  XTR_RETURN(rc);
}

XCS_API xcsRC ztmLoadAXSupport(PCD* pcd) {
  XTR_FUNCTION(fn30::ztmLoadAXSupport);
#if VKM_THREADED
  constexpr const char* kModule = "xaregmod_r";
  if (ztmAnchor.Mutex != nullptr && xcsRequestThreadMutexSem(ztmAnchor.Mutex, -1) != 0) {
    XTR_RETURN(zrcM_E_AX_LOAD_ERROR);
  }
#else
  constexpr const char* kModule = "xaregmod";
#endif
  xcsRC result = 0;
  // Tested under the mutex when there is one: a thread that waited while another loaded the module
  // finds 1 here and goes straight to the release with result 0.
  if (ztmAnchor.AXSupportLoaded == 0) {
    // Loaded from the installation's library directory, its entry looked
    // up (the module is ours) but never called, and never unloaded.
    void* entry = nullptr;
    void* module = nullptr;
    const xcsRC rc = xcsLoadFunction(kModule, pcd->Subpool, &entry, &module, 4);
    // A load that yields no entry is a failure too. The mark then stays 0, so a later
    // ztmBeginInitialise tries again.
    if (rc == 0 && entry != nullptr) {
      ztmAnchor.AXSupportLoaded = 1;
    } else {
      const XMSA inserts = xcsMakeInserts(rc, 0, kModule);
      xcsPDCR(fn30::ztmLoadAXSupport, 1, zrcM_E_AX_LOAD_ERROR, inserts, nullptr, 0);
      xcsDisplayMessageForSubpool(pcd->Subpool, zrcM_E_AX_LOAD_ERROR, inserts, xcsDEST_LOG_2);
      result = zrcM_E_AX_LOAD_ERROR;
    }
  }
#if VKM_THREADED
  // Both outcomes pass here, because a failed load sets result instead of returning; an early
  // return would leave the mutex held.
  if (ztmAnchor.Mutex != nullptr) xcsReleaseThreadMutexSem(ztmAnchor.Mutex);
#endif
  XTR_RETURN(result);
}
