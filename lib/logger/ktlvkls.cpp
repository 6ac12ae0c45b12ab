// Log space, the restart point and reclaim.
//
// The log holds only what lies between the head LSN and its end, in a
// known number of data bytes.  Every record and every reservation is
// charged to the space account of the control block before it is written,
// so a record is only ever written when space for all of it is charged.
// The log manager moves the restart point (checkpoints) and the oldest
// transaction; the head follows the lower of the two, and the extents that
// fall wholly below it are reclaimed by the log I/O program (request 5):
// reused in a circular log, dropped from a linear one.
//
// Lock order: the kernel's lock table (lib/lqm/README.md).  ReleaseLogSpace
// gives its caller's control-state lock back around its writes and requests
// (the caller's guard, release and retake), so nothing read before it still
// holds after it.
#include <cstring>
#include <ctime>
#include <string>

#include "vklpcb.h"
#include "xcsfault.h"

namespace {

bool isStop(u32 rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
bool isLinear(const VKLPDBCB* cb) {
  return (cb->Lfh.Flags & (vklpLFH_LINEAR | vklpLFH_ARCHIVED)) != 0;
}
bool isNull(const LSN& a) { return vklpLsnValue(a) == 0; }

vklpExtentHandle* listed(VKLPDBCB* cb, u32 slot) { return vklpListed(cb, slot); }

// The time of this process's last log-full record: one an hour at most.
time_t lastLogFullRecord = 0;

// The account with the control-state lock held.
bool fits(const VKLPDBCB* cb, u32 bytes, u32 privileged) {
  const std::uint64_t n = static_cast<std::uint64_t>(cb->Used) + bytes;
  if (n >= cb->Capacity) return false;
  return privileged != 0 || n + cb->Margin < cb->Capacity;
}
void charge(VKLPDBCB* cb, u32 bytes) {
  cb->Used += bytes;
  if (!isLinear(cb) && cb->Used > cb->Peak) cb->Peak = cb->Used;
}
// Whether one more extent may be added for this request.
bool mayGrow(const VKLPDBCB* cb, u32 privileged) {
  const u32 count = cb->Lfh.ExtentCount;
  if (count < u32{cb->Lfh.Primary} + cb->Lfh.Secondary) return true;
  if (isLinear(cb) && count <= 62) return true;
  return privileged != 0 && count <= 63;
}

// Records a failure of an entry point with the control block dumped.
void recordWithControlBlock(fn11::Row function, u32 probe, u32 rc, const VKLPDBCB* cb) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "DBCB", cb, sizeof *cb);
  vklperrDump(function, probe, rc, chain);
}

VKLPDBCB* controlBlockOf(const LoggerLocalAnchor* anchor) {
  return anchor == nullptr ? nullptr : anchor->ControlBlock;
}
bool started(const LoggerLocalAnchor* anchor) {
  const LoggerGlobalAnchor* g = anchor->Global != nullptr ? anchor->Global : vklz_krcbp;
  return g != nullptr && (__atomic_load_n(&g->State, __ATOMIC_ACQUIRE) & vklpSTATE_STARTED);
}

}  // namespace

VKL_INTERNAL u32 vklpGettingFull(const VKLPDBCB* cb, u32 rc) {
  if (rc != 0 || cb == nullptr || vklz_krcbp == nullptr) return rc;
  // A racy read of two words: the warning is advice, not an account.
  const u32 used = __atomic_load_n(&cb->Used, __ATOMIC_RELAXED);
  const u8 full = __atomic_load_n(&cb->LogFull, __ATOMIC_RELAXED);
  if (used >= vklz_krcbp->UsableBytesOfLog) return hrcW_LOG_GETTING_FULL;
  if (full != 0 && static_cast<std::uint64_t>(used) >= static_cast<std::uint64_t>(vklz_krcbp->UsableBytesPerExtent) * cb->Lfh.ExtentCount) {
    return hrcW_LOG_GETTING_FULL;
  }
  return 0;
}

VKL_INTERNAL u32 vklpDiskFull(VKLPDBCB* cb, fn11::Row function, u32 lockProbe, u32 recordProbe) {
  xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) {
    vklperr(function, lockProbe, xecSTOP_ALL);
    return xecSTOP_ALL;
  }
  const bool show = (cb->ReportFlags & vklpREPORT_DISK_FULL_SHOWN) == 0;
  // The directory named is the one this process knows, when it knows one;
  // else the control block's copy, which is only shown.
  const std::string own = vklpOwn().ActiveDirectory;
  const std::string active =
      own.empty() ? std::string(cb->ActiveDirectory, strnlen(cb->ActiveDirectory,
                                                             sizeof cb->ActiveDirectory))
                  : own;
  if (show) {
    if (vklz_krcbp != nullptr) hosDisplayMessage(vklz_krcbp, hrcE_DISK_FULL, active.c_str(), "");
    cb->ReportFlags |= vklpREPORT_DISK_FULL_SHOWN;
  }
  state.release();
  if (show) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Log Path", active.c_str(),
                    static_cast<u16>(active.size()));
    vklperrDump(function, recordProbe, hrcE_DISK_FULL, chain);
  }
  return hrcE_DISK_FULL;
}

VKL_INTERNAL u32 vklpgrsp(VKLPDBCB* cb, u32 op, u32 bytes, u32 privileged) {
  XTR_FUNCTION(fn11::vklpgrsp);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  if (op == vklpSPACE_RELEASE) {
    u32 used;
    {
      xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
      if (state.rc() != 0) XTR_RETURN(state.rc());
      used = cb->Used;
      cb->Used = used > bytes ? used - bytes : 0;
      cb->LogFull = 0;
    }
    if (bytes > used) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Released too much", &bytes, sizeof bytes);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Used", &used, sizeof used);
      vklperrDump(fn11::vklpgrsp, 0, hrcE_UNEXPECTED_ERROR, chain);
    }
    XTR_RETURN(0);
  }
  if (op != vklpSPACE_RESERVE) XTR_RETURN(xecSTOP_ALL);
  if (bytes == 0) XTR_RETURN(0);

  xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) XTR_RETURN(state.rc());
  if (fits(cb, bytes, privileged)) {
    charge(cb, bytes);
    XTR_RETURN(0);
  }
  state.release();

  // The head may have moved since the last checkpoint: free what lies
  // below it first, then grow the log when that was not enough.
  {
    xcsGuard<vklpPlainLock> restart(cb, cb->RestartLsnLock);
    if (restart.rc() != 0) XTR_RETURN(restart.rc());
    const u32 rc = vklptrsp(cb);
    if (rc != 0) XTR_RETURN(rc);
  }

  if (state.retake() != 0) XTR_RETURN(state.rc());
  while (!fits(cb, bytes, privileged)) {
    if (!mayGrow(cb, privileged)) {
      cb->LogFull = 1;
      XTR_RETURN(hrcE_VKLP_NOSPACE);
    }
    state.release();
    xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock);
    if (io.rc() != 0) XTR_RETURN(io.rc());
    if (state.retake() != 0) XTR_RETURN(state.rc());
    if (!fits(cb, bytes, privileged)) {
      state.release();
      const u32 rc = vklpgpst(cb, vklpREQUEST_ADD_EXTENT);
      if (rc != 0) XTR_RETURN(rc);
      if (state.retake() != 0) XTR_RETURN(state.rc());
    }
  }
  charge(cb, bytes);
  XTR_RETURN(0);
}

XCS_API u32 hlgReserveLogSpace(LoggerLocalAnchor* anchor, u32 bytes, u32 options) {
  XTR_FUNCTION(fn11::hlgReserveLogSpace);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr) XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  const bool counted = (options & hlgRESERVE_NOT_COUNTED) == 0;
  if (counted && static_cast<std::uint64_t>(anchor->ReservedBytes) + bytes > 0xFFFFFFFFu) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Reserved", &anchor->ReservedBytes,
                    sizeof anchor->ReservedBytes);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Bytes", &bytes, sizeof bytes);
    vklperrDump(fn11::hlgReserveLogSpace, 0, hrcE_UNEXPECTED_ERROR, chain);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  const u32 privileged = options & hlgRESERVE_PRIVILEGED;
  u32 rc = vklpgrsp(cb, vklpSPACE_RESERVE, bytes, privileged);
  if (rc == hrcE_VKLP_NOSPACE) {
    // A checkpoint asked for by the log manager may free the head within
    // the second; one more try before the caller hears the log is full.
    xcsSleep(1);
    rc = vklpgrsp(cb, vklpSPACE_RESERVE, bytes, privileged);
    if (rc == hrcE_VKLP_NOSPACE) {
      const time_t now = time(nullptr);
      if (lastLogFullRecord == 0 || now - lastLogFullRecord >= 3600) {
        lastLogFullRecord = now;
        recordWithControlBlock(fn11::hlgReserveLogSpace, 4, hrcE_LOG_FULL, cb);
      }
      XTR_RETURN(hrcE_LOG_FULL);
    }
  }
  if (rc == hrcE_VKLO_DISK) XTR_RETURN(vklpDiskFull(cb, fn11::hlgReserveLogSpace, 1, 3));
  if (isStop(rc)) XTR_RETURN(rc);
  if (rc != 0) {
    vklperr(fn11::hlgReserveLogSpace, 2, rc);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  if (counted) anchor->ReservedBytes += bytes;
  XTR_RETURN(vklpGettingFull(cb, 0));
}

XCS_API u32 hlgReleaseLogSpace(LoggerLocalAnchor* anchor, u32 bytes, u32 options) {
  XTR_FUNCTION(fn11::hlgReleaseLogSpace);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr) XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  const u32 before = anchor->ReservedBytes;
  u32 b = bytes;
  if (options & hlgRELEASE_ALL) {
    b = before;
    anchor->ReservedBytes = 0;
  } else if ((options & hlgRELEASE_NOT_COUNTED) == 0) {
    b = bytes < before ? bytes : before;
    anchor->ReservedBytes = before - b;
  }
  const u32 rc = vklpgrsp(cb, vklpSPACE_RELEASE, b, 0);
  if (rc == 0) XTR_RETURN(0);
  anchor->ReservedBytes = before;
  if (isStop(rc)) XTR_RETURN(rc);
  vklperr(fn11::hlgReleaseLogSpace, 1, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

XCS_API u32 hlgSetLogRestartLSN(LoggerLocalAnchor* anchor, u32 which, LSN lsn) {
  XTR_FUNCTION(fn11::hlgSetLogRestartLSN);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr || !started(anchor)) XTR_RETURN(hrcE_NOT_STARTED);
  if (which > hlgRESTART_OLDEST_TRANSACTION) {
    vklperr(fn11::hlgSetLogRestartLSN, 3, hrcE_BAD_PARAMETER);
    XTR_RETURN(hrcE_BAD_PARAMETER);
  }
  xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) XTR_RETURN(state.rc());
  HLFH& l = cb->Lfh;
  const bool clearing = which == hlgRESTART_OLDEST_TRANSACTION && isNull(lsn);
  if (!clearing && vklpclsn(&lsn, &l.Head) < 0) {
    const LSN head = l.Head;
    const u32 flags = l.Flags;
    state.release();
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Restart LSN", &lsn, sizeof lsn);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Head LSN", &head, sizeof head);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Flags", &flags, sizeof flags);
    vklperrDump(fn11::hlgSetLogRestartLSN, 1, hrcE_BAD_PARAMETER, chain);
    XTR_RETURN(hrcE_BAD_PARAMETER);
  }
  bool changed;
  if (which == hlgRESTART_OLDEST_TRANSACTION) {
    changed = vklpclsn(&lsn, &l.OldestTransaction) != 0;
    l.OldestTransaction = lsn;
  } else {
    changed = vklpclsn(&lsn, &l.Restart) != 0;
    l.Restart = lsn;
    cb->SnapshotPending = 1;
  }
  state.release();
  if (changed) {
    xcsGuard<vklpPlainLock> restart(cb, cb->RestartLsnLock);
    u32 rc = restart.rc();
    if (rc == 0) rc = vklptrsp(cb);
    restart.release();
    if (rc != 0 && !isStop(rc)) {
      vklperr(fn11::hlgSetLogRestartLSN, 4, rc);
      XTR_RETURN(hrcE_UNEXPECTED_ERROR);
    }
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(vklpGettingFull(cb, 0));
}

XCS_API u32 hlgQueryLogRestartLSN(LoggerLocalAnchor* anchor, u32 which, LSN* lsn) {
  XTR_FUNCTION(fn11::hlgQueryLogRestartLSN);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr || !started(anchor)) XTR_RETURN(hrcE_NOT_STARTED);
  if (which > hlgRESTART_BASE || lsn == nullptr) {
    vklperr(fn11::hlgQueryLogRestartLSN, 1, hrcE_BAD_PARAMETER);
    XTR_RETURN(hrcE_BAD_PARAMETER);
  }
  {
    xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
    if (state.rc() != 0) XTR_RETURN(state.rc());
    *lsn = which == hlgRESTART_CHECKPOINT           ? cb->Lfh.Restart
           : which == hlgRESTART_OLDEST_TRANSACTION ? cb->Lfh.OldestTransaction
                                                    : cb->LfhWritten.Base;
  }
  XTR_RETURN(vklpGettingFull(cb, 0));
}

VKL_INTERNAL u32 vklptrsp(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklptrsp);
  xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) {
    vklperr(fn11::vklptrsp, 0, state.rc());
    XTR_RETURN(state.rc());
  }
  const u32 rc = ReleaseLogSpace(cb, state);
  state.release();
  if (rc != 0) vklperr(fn11::vklptrsp, 134, rc);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 UpdateLastCId(VKLPDBCB* cb, const LSN* head, u32 index) {
  XTR_FUNCTION(fn11::UpdateLastCId);
  const vklpExtentHandle* e = index < cb->Lfh.ExtentCount ? listed(cb, index) : nullptr;
  const std::uint64_t first = e == nullptr ? 0 : vklpLsnValue(e->Header.FirstLsn);
  const std::uint64_t h = vklpLsnValue(*head);
  if (e == nullptr || h < first || h > first + static_cast<std::uint64_t>(e->Header.Pages) * vklpPAGE_SIZE - 1) {
    const LSN lsns[3] = {vklpMakeLsn(first), *head, cb->Lfh.Next};
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "LSNs:first,find,next", lsns, sizeof lsns);
    vklperrDump(fn11::vklptrsp, 0, xecSTOP_ALL, chain);
    XTR_RETURN(xecSTOP_ALL);
  }
  cb->Lfh.HeadPredecessor = e->Header.PreviousIdentity;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 ReleaseLogSpace(VKLPDBCB* cb, xcsGuard<vklpDamagingLock>& state) {
  XTR_FUNCTION(fn11::ReleaseLogSpace);
  HLFH& l = cb->Lfh;
  u32 offset = 0, page = 0;
  const u32 current = vklpgchd(cb, &offset, &page, &l.Head);
  LSN head = l.Restart;
  if (!isNull(l.OldestTransaction) && vklpclsn(&l.OldestTransaction, &head) < 0) {
    head = l.OldestTransaction;
  }
  if (vklpclsn(&head, &l.Head) < 0) {
    xtr_data(fn11::ReleaseLogSpace, &head, sizeof head);
    recordWithControlBlock(fn11::vklptrsp, 1, xecSTOP_ALL, cb);
    XTR_RETURN(xecSTOP_ALL);
  }
  const u32 target = vklpgchd(cb, &offset, &page, &head);
  if (target <= current) {
    l.Head = head;
    u32 moved = 0;
    vklpslsn(&head, &cb->LfhWriteCopy.Head, &moved);
    if (moved > l.HeadMoveThreshold) cb->SnapshotPending = 1;
    XTR_RETURN(0);
  }
  // The extents below the new head are about to be reclaimed and, in a
  // circular log, overwritten: everything appended so far goes to disk
  // first.  That write also takes the page writer into the head's extent
  // and gives that extent its first LSN, which the check below reads (a
  // restart point not yet written would otherwise meet the extent's old
  // first LSN).  The restart-LSN lock keeps other head moves out meanwhile.
  const LSN last = l.Last;
  state.release();
  u32 written = 0;
  u32 rc = vklpgild(cb, &last, &written, 1);
  u32 relock = state.retake();
  if (rc != 0 || relock != 0) XTR_RETURN(rc != 0 ? rc : relock);
  rc = UpdateLastCId(cb, &head, vklpgchd(cb, &offset, &page, &head));
  if (rc != 0) XTR_RETURN(rc);
  l.Head = head;
  state.release();
  if (xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock); (rc = io.rc()) == 0) {
    rc = vklpgpst(cb, vklpREQUEST_RECLAIM);
  }
  relock = state.retake();
  XTR_RETURN(rc != 0 ? rc : relock);
}

VKL_INTERNAL u32 vklpgspr(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgspr);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  HLFH& l = cb->Lfh;
  const bool linear = isLinear(cb);
  bool topmost = false;
  u32 rc = 0;
  for (;;) {
    // The list's count, read once: the moves below shift that many slots.
    u32 count = 0;
    if (vklpExtentCount(cb, l, fn11::vklpgspr, &count) != 0) XTR_RETURN(hrcE_VKLP_BADLOG);
    vklpExtentHandle* e = count == 0 ? nullptr : listed(cb, 0);
    if (e == nullptr) break;
    const std::uint64_t end = vklpLsnValue(e->Header.FirstLsn) + static_cast<std::uint64_t>(e->Header.Pages) * vklpPAGE_SIZE;
    if (end > vklpLsnValue(l.Head)) break;
    const u32 n = e->Header.Number;
    const u32 p = e->Header.Pages;
    const std::uint64_t bytes = static_cast<std::uint64_t>(p) * vklpPAGE_DATA;
    const bool last = n == count - 1;
    const bool drop =
        (e->Header.Flags & (vklpXHDR_ARCHIVED | vklpXHDR_RETRIEVED)) != 0 ||
        (!linear && count > l.Primary && last &&
         static_cast<std::int64_t>(cb->Capacity) - static_cast<std::int64_t>(cb->Peak) > static_cast<std::int64_t>(bytes + cb->Margin));
    if (!linear && last) topmost = true;
    if (linear || drop) {
      const std::string path = vklpOwnExtentPath(n);
      const u32 closed = hpiCloseExtent(cb, e);
      if (closed != 0 && rc == 0) rc = closed;
      e = nullptr;
      if (linear && drop) vklodelete(path.c_str());
    }
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    if (!linear && drop) {
      if ((cb->ReportFlags & vklpREPORT_REMOVED_PENDING) == 0) {
        cb->RemovedLow = cb->RemovedHigh = n;
        cb->ReportFlags |= vklpREPORT_REMOVED_PENDING;
      } else {
        cb->RemovedLow = n;
      }
    }
    const HSHMEMB handle = cb->Extents[0];
    memmove(&l.Extents[0], &l.Extents[1], (count - 1) * sizeof l.Extents[0]);
    memmove(&cb->Extents[0], &cb->Extents[1], (count - 1) * sizeof cb->Extents[0]);
    if (cb->EndExtentIndex > 0) cb->EndExtentIndex -= 1;
    if (linear || drop) {
      l.Extents[count - 1] = vklpNONE;
      cb->Extents[count - 1] = NULL_HSHMEMB;
      l.ExtentCount = count - 1;
      cb->Capacity = cb->Capacity > bytes ? static_cast<u32>(cb->Capacity - bytes) : 0;
      if (linear && count - 1 > 0 && cb->EndExtentIndex == count - 2 &&
          count - 1 == u32{l.Primary} + l.Secondary - 1) {
        vklpgmfm(cb);  // hrcE_VKLP_NOSPACE: the list is full, nothing to order
      }
    } else {
      l.Extents[count - 1] = n;
      cb->Extents[count - 1] = handle;
    }
    if (cb->Used >= bytes) {
      cb->Used = static_cast<u32>(cb->Used - bytes);
    } else {
      vklperr(fn11::vklpgspr, 204, hrcE_UNEXPECTED_ERROR);
      cb->Used = 0;
    }
    cb->LogFull = 0;
    const u32 left = linear || drop ? count - 1 : count;
    const vklpExtentHandle* first = left == 0 ? nullptr : listed(cb, 0);
    if (first == nullptr) break;
    // Every extent of a log has the control file's pages (the start checks
    // them): a header that says otherwise is a shared block gone wrong.
    if (first->Header.Pages != l.ExtentPages) {
      XTR_RETURN(vklpDamaged(cb, fn11::vklpgspr, "Extent pages", first->Header.Pages));
    }
    l.Base = first->Header.FirstLsn;
    l.OldestExtent = first->Header.Number;
  }
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    if (topmost) cb->Peak = cb->Used;
    // The control file goes out now, before the answer: a circular extent
    // just put at the end of the list is overwritten by the next pages,
    // and a control file still naming it as the head's extent would end
    // the log there at the next start.
    memcpy(&cb->LfhWriteCopy, &l, sizeof l);
    cb->SnapshotPending = 0;
  }
  XCS_FAULT("vklpgspr.reclaimed");
  const u32 written = vklpgsck(cb);
  if (written != 0 && rc == 0) rc = written;
  XCS_FAULT("vklpgspr.written");
  XTR_RETURN(rc);
}
