// The log I/O program's loop (vklpgasn, run by ktlhasmx) and the write
// hand-off of committing threads.
//
// All disk I/O on the extent files happens in this one single-threaded
// loop: a requester posts a request code in the control block's request
// area under the I/O request lock and waits for the answer in the reply
// area; a write's answer then goes to the write-completion area of the
// flip index the write started under, for the committers that follow it.
// The loop starts by opening the extents and finding
// the end of the log (vklpgilt), and a stop request after a clean run
// writes the tail, sets the control file's clean-stop flag and ends
// (vklpghck); a program whose starter has gone, or that was sent SIGTERM,
// SIGINT or SIGHUP, ends as a crash would (zll.h).  Committers hand their
// LSNs over with vklpgild, or with vklpgrpd when group commit batches
// them.  A committer of vklpgild whose
// record another's write will carry waits for that write's answer rather
// than for the I/O request lock, and leaves on the hardened LSN the page
// writer publishes (the write notice, vklpcb.h).  The request codes, the
// lock order and the group-commit arithmetic are described in README.md.
//
// Nobody waits for the program for ever: every wait for its answer wakes
// every 5 seconds and tests the process in helper slot 1, and a program
// that has gone leaves the log damaged (hrcE_VKLP_BADLOG) rather than its
// committers hung.  Nor for another's write: a group-commit wait is
// bounded, after which the committer asks for its write itself (README.md,
// invariant 25).  A write promised while the last one was under way is
// begun by the program itself once the appends have settled, without
// waiting for its promiser's request (README.md).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vklpcb.h"
#include "vkltime.h"
#include "xcsfault.h"
#include "zll.h"
#include "zsl.h"

namespace {

constexpr i32 kDeadCheckMs = 5000;
constexpr u32 kDefaultShortTimeout = 1000;
constexpr u32 kDefaultLongTimeout = 10000;
// Start-up probes.
constexpr u32 kProbeReadControlFile = 0x3c;
constexpr u32 kProbeOpenCircular = 0x3e;
constexpr u32 kProbeWriteControlFile = 0x3f;

bool isLinear(const VKLPDBCB* cb) {
  return (cb->Lfh.Flags & (vklpLFH_LINEAR | vklpLFH_ARCHIVED)) != 0;
}
bool isArchived(const VKLPDBCB* cb) { return (cb->Lfh.Flags & vklpLFH_ARCHIVED) != 0; }
u32 nextNumber(u32 n) { return (n + 1) % vklpEXTENT_NUMBERS; }
bool above(const LSN& a, const LSN& b) { return vklpclsn(&a, &b) > 0; }

VKLPDBCB* controlBlock() { return vklpControlBlockOf(vklz_krcbp, 0); }

// The LSN-state lock (a dead owner damages the log) and the I/O request
// lock; release() and retake() let a waiter drop the lock around a wait.
struct LsnStateLock : xcsGuard<vklpDamagingLock> {
  explicit LsnStateLock(VKLPDBCB* cb) : xcsGuard(cb, cb->LsnStateLock) {}
};
struct IoRequestLock : xcsGuard<vklpPlainLock> {
  explicit IoRequestLock(VKLPDBCB* cb) : xcsGuard(cb, cb->IoRequestLock) {}
};

// Has the log I/O program gone?  Its pid is the one the start registered
// in helper slot 1; a dead child of ours is reaped first, since an
// unreaped one still counts as a process.
bool logIoGone() {
  if (labpSessionAnchor == nullptr) return false;
  i32 pid = 0;
  u32 state = 0;
  if (zllLookupAsyncProcess(zllSLOT_LOG_IO, &pid, &state) != 0) return false;
  // Slot 1 names no process (never started, or waited for at the stop):
  // nothing to tell from it.
  if (state != 1 || pid <= 1 || pid == getpid()) return false;
  waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  return xcsCheckProcess(pid) != 0;
}

// The end-of-log position of an LSN: extent index (array slot) and page.
struct Position {
  u32 Index;
  u32 Page;
};
// An extent size no log has gives an index past every list.
Position positionOf(const VKLPDBCB* cb, const LSN& lsn) {
  u32 offset = 0;
  vklpslsn(&lsn, &cb->Lfh.Base, &offset);
  const u32 extentBytes = vklpExtentPages(cb->Lfh) * vklpPAGE_SIZE;
  if (extentBytes == 0) return {vklpNONE, 0};
  return {offset / extentBytes, (offset % extentBytes) / vklpPAGE_SIZE};
}

// The start's cross-check of the control file with what the extents say
// of themselves: the extent count fits the list, and every extent has the
// control file's pages per extent, all of them formatted in its file (the
// open has checked the file's size against that).  A control file whose
// pages-per-extent word was changed in both slots would otherwise run the
// log against extents of another size.  A mismatch refuses the start as a
// damaged log, naming the control file (message KTL6767).
u32 refuseControlFile(const char* what, DumpChain* chain, u32 probe) {
  const std::string control = vklpOwnControlFile();
  xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, "Control file",
                  control.c_str(), static_cast<u16>(control.size() + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Mismatch", what, static_cast<u16>(strlen(what) + 1));
  xcsPDCR(fn11::vklpgilt, probe, hrcE_VKLP_BADLOG,
          xcsMakeInserts(hrcE_VKLP_BADLOG, 0, control.c_str()), chain, 0);
  if (vklz_krcbp != nullptr) {
    hosDisplayMessage(vklz_krcbp, hrcE_VKLP_EXT_CANT_OPEN, control.c_str(), "");
  }
  return hrcE_VKLP_BADLOG;
}
constexpr u32 kProbeControlFileShape = 0xcc;
constexpr u32 kProbeExtentShape = 0xcd;

u32 checkControlFileShape(const VKLPDBCB* cb) {
  const HLFH& l = cb->Lfh;
  if (u32 rc = vklpRefuseOversizedLog(l, fn11::vklpgilt, kProbeControlFileShape); rc != 0) {
    return rc;
  }
  if (vklpExtentPages(l) == 0) {
    return refuseControlFile("pages per extent", nullptr, kProbeControlFileShape);
  }
  return 0;
}
u32 checkExtentShape(const VKLPDBCB* cb, const vklpExtentHandle* e) {
  const LogExtentHeader& x = e->Header;
  if (x.Pages == cb->Lfh.ExtentPages && x.PagesFormatted == x.Pages) return 0;
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Extent header", &x, sizeof x);
  return refuseControlFile("pages per extent against the extent", chain, kProbeExtentShape);
}

// Data bytes from the base LSN to the next LSN: whole pages count 4078
// each, the page of the next LSN what precedes it there.
u32 bytesToNext(const VKLPDBCB* cb) {
  u32 d = 0;
  vklpslsn(&cb->Lfh.Next, &cb->Lfh.Base, &d);
  return d % vklpPAGE_SIZE - vklpPAGE_HEADER + d / vklpPAGE_SIZE * vklpPAGE_DATA;
}

// After a clean stop the end of the log is known from the control file:
// position the writer there and take the partly filled tail page back into
// the write ring, so that appends go on in it and its old bytes are written
// again unchanged.
u32 positionAtEnd(VKLPDBCB* cb) {
  LSN read;
  vklpdlsn(&cb->Lfh.Next, 1, &read);
  const Position p = positionOf(cb, read);
  if (p.Index >= cb->Lfh.ExtentCount || p.Index >= vklpMAX_EXTENTS) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Control file", &cb->Lfh, sizeof cb->Lfh);
    vklperrDump(fn11::vklpgicl, 1, hrcE_VKLP_BADLOG, chain);
    return hrcE_VKLP_BADLOG;
  }
  cb->EndExtentIndex = p.Index;
  cb->EndPage = p.Page;
  LogPage* tail = vklpBufferPage(cb, vklpREAD_PAGES);
  if (tail == nullptr) return vklpDamaged(cb, fn11::vklpgicl, "LogBuffer", cb->BufferPages);
  cb->FillCursor = 0;
  cb->WriteCursor = 0;
  u32 offset = 0;
  vklpslsn(&cb->Lfh.Next, &cb->Lfh.Base, &offset);
  // The next record starts a page: that page holds nothing yet.
  if (offset % vklpPAGE_SIZE == vklpPAGE_HEADER) {
    memset(tail, 0, sizeof *tail);
    tail->Flags = vklpPAGE_STALE;
    return 0;
  }
  vklpReadRequest& r = cb->ReadRequest;
  r.ReadLsn = read;
  r.PageCount = 1;
  r.TargetPage = vklpREAD_PAGES;
  r.ValidPages = 0;
  const u32 rc = vklpgarl(cb);
  if (rc == hrcE_VKLP_BADLSN) {
    memset(tail, 0, sizeof *tail);
    tail->Flags = vklpPAGE_STALE;
    return 0;
  }
  if (rc != 0) return rc;
  if (tail->BytesUsed < vklpPAGE_DATA) {
    tail->Flags &= static_cast<u8>(~(vklpPAGE_STALE | vklpPAGE_FULL));
    // A partial version of it is on disk: once full it goes to P in a
    // write of its own (ktlvklb).
    cb->PartialWriteRun = 1;
    // Found at its own position P, the next version goes to P + 1 and P
    // keeps this durable image; found only at P + 1, P holds an older copy
    // and is where the next version may go.
    if (cb->Flags & vklpCB_OWN_POSITION) {
      cb->Flags |= vklpCB_PARTIAL_TAIL;
      cb->TailPageState = 1;
    } else {
      cb->Flags &= ~vklpCB_PARTIAL_TAIL;
      cb->TailPageState = 2;
    }
  }
  return 0;
}

// Posts an answer; a failing post ends the loop, leaving its code.
bool answer(VKLPDBCB* cb, WaitPostArea* area, u32 rc) {
  const u32 post = hosPostWaitPostArea(vklz_krcbp, area, rc);
  if (post == 0) return true;
  cb->PostedError = post;
  return false;
}

// Does the work of one request; request 4 is the caller's.
u32 serve(VKLPDBCB* cb, u32 code) {
  switch (code) {
    case vklpREQUEST_WRITE:
      return vklpgwlp(cb, 0);
    case vklpREQUEST_WRITE_BATCH:
      return vklpgwlp(cb, 1);
    case vklpREQUEST_READ:
      return vklpgarl(cb);
    case vklpREQUEST_RECLAIM:
      return vklpgspr(cb);
    case vklpREQUEST_ADD_EXTENT:
      return vklpgadf(cb);
    case vklpREQUEST_CLOSE_SPARE: {
      auto* spare = vklpSpare(cb);
      if (spare == nullptr) return 0;
      const u32 rc = hpiCloseExtent(cb, spare);
      cb->SpareReadExtent = NULL_HSHMEMB;
      return rc;
    }
    default:
      xtr_parms("unknown request %u answered 0", code);
      return 0;
  }
}

bool isWrite(u32 code) { return code == vklpREQUEST_WRITE || code == vklpREQUEST_WRITE_BATCH; }

// Has a committer promised a write that nobody has asked for yet?  The
// program then begins it at once instead of waiting for the promiser's
// request, which would come only after the answer of the write just ended
// had reached the requester of that write, it had given the I/O request
// lock back and the promiser had taken it.  Also when the write just
// ended took what was promised (it writes every full page it finds): the
// committers that follow the promise wait for the next write's answer,
// and an unforced record's promise has no promiser that asks (handOff).
// Only in a log running normally: while a recovery scan runs, its
// requester sets the writer's state itself under the I/O request lock.
bool promiseOpen(VKLPDBCB* cb) {
  if (cb->RecoveryState != 0 ||
      (__atomic_load_n(&cb->Flags, __ATOMIC_SEQ_CST) & (vklpCB_RECOVERY_SCAN | vklpCB_CLEAN_STOP))) {
    return false;
  }
  LsnStateLock lock(cb);
  return lock.rc() == 0 && cb->Notice.Promised != 0;
}

// A request refused because the log is damaged.  A refused write still
// turns the write-completion areas over as a write's start does: its
// answer posts the area its requester waits on, and the next write
// request finds its own area reset.  (Without the turn that area stayed
// posted, and the next write's requester left before the program had
// even taken its request, so that the program's reset of the request area
// could erase the request after it.)
u32 refuse(VKLPDBCB* cb, u32 code) {
  if (isWrite(code)) {
    const u32 flip = cb->FlipIndex & 1;
    const u32 rc = hosResetWaitPostArea(vklz_krcbp, &cb->WriteDone[1 - flip]);
    if (rc != 0) return rc;
    LsnStateLock lock(cb);
    if (lock.rc() != 0) return lock.rc();
    cb->FlipIndex = 1 - flip;
  }
  return hrcE_VKLP_BADLOG;
}

// Before a chained write: waits while the committers the last answer woke
// are still appending, so that the write carries them too.  True once the
// write target has stood still for a step (100 us), or after 2 ms; false
// when a request came meanwhile, taken into *code.  (Begun at once, the
// chained write carried only the committers that had come during the
// write before: the others, woken by its answer, waited for the next, and
// the batches fell from some 34 records to 26 at 64 forced writers.)
constexpr u32 kSettleStepUs = 100;
constexpr u32 kSettleLimitUs = 2000;
bool settled(VKLPDBCB* cb, u32* code) {
  VKLT_SCOPE(vkltSETTLE);
  LSN seen{};
  {
    LsnStateLock lock(cb);
    seen = cb->WriteTarget;
  }
  for (u32 spent = 0; spent < kSettleLimitUs; spent += kSettleStepUs) {
    usleep(kSettleStepUs);
    u32 posted = 0;
    if (hosWaitWaitPostArea(vklz_krcbp, &cb->RequestArea, 0, &posted) == 0) {
      hosResetWaitPostArea(vklz_krcbp, &cb->RequestArea);
      *code = posted;
      return false;
    }
    LSN now{};
    {
      LsnStateLock lock(cb);
      now = cb->WriteTarget;
    }
    if (vklpclsn(&now, &seen) == 0) return true;
    seen = now;
  }
  return true;
}

// Every extent of the array opened (linear and archived logs), the slots
// before the head's read-only.  A missing one after a clean stop cuts the
// array there.
u32 openRecoverableExtents(VKLPDBCB* cb, bool cleanStop, bool* missing, u32* missingNumber) {
  HLFH& l = cb->Lfh;
  u32 head = 0;
  if (l.ExtentCount > 0 && above(l.Head, l.Base)) head = positionOf(cb, l.Head).Index;
  for (u32 slot = 0; slot < l.ExtentCount && slot < vklpMAX_EXTENTS; ++slot) {
    vklpExtentHandle* e = nullptr;
    u32 rc = hpiOpenExtent(cb, l.Extents[slot], slot < head ? 1 : 0, &e);
    if (rc == 0) {
      cb->Extents[slot] = vklpHandleOf(e);
      rc = checkExtentShape(cb, e);
      if (rc != 0) return rc;
    }
    if (rc == hrcE_VKLO_FNEX && cleanStop) {
      *missing = true;
      *missingNumber = l.Extents[slot];
      for (u32 later = slot; later < vklpMAX_EXTENTS; ++later) {
        l.Extents[later] = vklpNONE;
        cb->Extents[later] = NULL_HSHMEMB;
      }
      l.ExtentCount = slot;
      return 0;
    }
    if (rc != 0) return rc;
    if (slot >= head) vklpgafs(cb, e->Header.Pages);
  }
  return 0;
}

// Waits on one of the program's answer areas, at most limitMs (-1: as long
// as it takes), testing the program's process every 5 seconds: a program
// that has gone leaves the log damaged and the waiter returns
// hrcE_VKLP_BADLOG.  hrcE_VKLO_SEM_TIMEOUT when the limit passed.
u32 waitForLogIo(VKLPDBCB* cb, WaitPostArea* area, i32 limitMs, u32* word) {
  for (i32 left = limitMs;;) {
    const i32 slice = left < 0 || left > kDeadCheckMs ? kDeadCheckMs : left;
    const u32 rc = hosWaitWaitPostArea(vklz_krcbp, area, slice, word);
    if (rc != hrcE_VKLO_SEM_TIMEOUT) return rc;
    if (logIoGone()) {
      cb->RecoveryState = hrcE_VKLP_BADLOG;
      xtr_parms("log I/O program gone: log damaged");
      return hrcE_VKLP_BADLOG;
    }
    if (left >= 0 && (left -= slice) <= 0) return hrcE_VKLO_SEM_TIMEOUT;
  }
}

// How long a batching committer waits for another's write before it asks
// for one itself: the program's short request time-out, after which the
// program would write for a waiting batch on its own.
i32 batchWaitMs(const LoggerGlobalAnchor* a) {
  const u32 ms = a->ShortRequestTimeout != 0 ? a->ShortRequestTimeout : kDefaultShortTimeout;
  return static_cast<i32>(ms);
}

// Is lsn on disk (durable), or at least in the extent files (a record
// that only needs the ring's pages back)?  The published hardened LSN
// answers without a lock; the written one is read under the LSN-state
// lock.
bool covered(VKLPDBCB* cb, const LSN& lsn, bool durable) {
  if (vklpHardenedCovers(cb, lsn)) return true;
  if (durable) return false;
  LsnStateLock lock(cb);
  return lock.rc() == 0 && !above(lsn, cb->Written);
}

// followWrite's answer when the committer must ask for a write itself.
constexpr u32 kNotFollowed = 0xFFFFFFFFu;

// Waits for the write another committer promised to ask for: the first
// write to begin after `started` takes the target this committer raised,
// begins with flip index `flip`, and posts that write-completion area at
// its end, which wakes every committer waiting for it at once.  0 once
// lsn is on disk; kNotFollowed when the committer must ask for a write
// itself under the I/O request lock (the write did not cover lsn, it
// failed, or it has not begun within the wait); hrcE_VKLP_BADLOG when the
// log I/O program has gone.
u32 followWrite(VKLPDBCB* cb, const LSN& lsn, u32 started, u32 flip, bool durable) {
  VKLT_SCOPE(vkltFOLLOW);
  WaitPostArea* area = &cb->WriteDone[flip];
  for (;;) {
    // Looked at once more just before the wait: the write may be over.
    if (covered(cb, lsn, durable)) return 0;
    u32 word = 0;
    const u32 rc = hosWaitWaitPostArea(vklz_krcbp, area, kDeadCheckMs, &word);
    if (covered(cb, lsn, durable)) return 0;
    if (rc != hrcE_VKLO_SEM_TIMEOUT) return kNotFollowed;
    VKLT_COUNT(vkltFOLLOW_TIMEOUT, 1);
    if (logIoGone()) {
      cb->RecoveryState = hrcE_VKLP_BADLOG;
      xtr_parms("log I/O program gone: log damaged");
      return hrcE_VKLP_BADLOG;
    }
    // Its end posts the area: wait on while it is under way, or while the
    // write before it is.  Otherwise the committer that promised it has
    // not asked for it (it waits behind another request, or has died), or
    // it is over and this wait missed its post: ask.
    const vklpWriteNotice& n = cb->Notice;
    const u32 begun = __atomic_load_n(&n.WritesStarted, __ATOMIC_ACQUIRE);
    const u32 ended = __atomic_load_n(&n.WritesDone, __ATOMIC_ACQUIRE);
    const bool ours = begun == started + 1 && ended == started;
    const bool before = begun == started && ended + 1 == started;
    if (!ours && !before) return kNotFollowed;
  }
}

}  // namespace

VKL_INTERNAL i32 vklpRequestTimeout(const LoggerGlobalAnchor* a) {
  const u32 w = a->GroupCommitWaiters;
  if (w == 0) return -1;
  const u32 u = a->ActiveUsers;
  const u32 d = a->DiscountedUsers;
  const bool batchingPays = u >= d && u - d >= w;
  u32 ms = batchingPays ? a->ShortRequestTimeout : a->LongRequestTimeout;
  if (ms == 0) ms = batchingPays ? kDefaultShortTimeout : kDefaultLongTimeout;
  return static_cast<i32>(ms);
}

VKL_INTERNAL u32 vklpWaitForLogIo(VKLPDBCB* cb, WaitPostArea* area, u32* word) {
  XTR_FUNCTION(fn11::vklpWaitForLogIo);
  XTR_RETURN(waitForLogIo(cb, area, -1, word));
}

VKL_INTERNAL u32 vklpgicl(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgicl);
  HLFH& l = cb->Lfh;
  for (u32 slot = 0; slot < vklpMAX_EXTENTS; ++slot) {
    if (slot >= l.ExtentCount) {
      l.Extents[slot] = vklpNONE;
      cb->Extents[slot] = NULL_HSHMEMB;
      continue;
    }
    vklpExtentHandle* e = nullptr;
    u32 rc = hpiOpenExtent(cb, l.Extents[slot], 0, &e);
    if (rc == 0) {
      cb->Extents[slot] = vklpHandleOf(e);
      rc = checkExtentShape(cb, e);
    }
    if (rc != 0) {
      vklpgcfs(cb);
      XTR_RETURN(rc);
    }
    vklpgafs(cb, e->Header.Pages);
  }
  cb->Peak = cb->Capacity;
  if (!(l.Flags & vklpLFH_WRITE_FIRST)) XTR_RETURN(0);
  cb->Used = bytesToNext(cb);
  if (l.ExtentCount == 0) XTR_RETURN(0);
  XTR_RETURN(positionAtEnd(cb));
}

VKL_INTERNAL u32 Init_Recoverable(VKLPDBCB* cb, u32* probe) {
  XTR_FUNCTION(fn11::Init_Recoverable);
  HLFH& l = cb->Lfh;
  const bool cleanStop = (l.Flags & vklpLFH_WRITE_FIRST) != 0;
  for (u32 slot = l.ExtentCount; slot < vklpMAX_EXTENTS; ++slot) {
    l.Extents[slot] = vklpNONE;
    cb->Extents[slot] = NULL_HSHMEMB;
  }
  // 1. The extents.
  bool missing = false;
  u32 missingNumber = vklpNONE;
  u32 rc = openRecoverableExtents(cb, cleanStop, &missing, &missingNumber);
  if (rc != 0) {
    *probe = 0x48;
    XTR_RETURN(rc);
  }
  // 2. The number the next extent is formatted with.
  if (u32 count = 0; vklpExtentCount(cb, l, fn11::Init_Recoverable, &count) != 0) {
    *probe = 0x48;
    XTR_RETURN(hrcE_VKLP_BADLOG);
  } else if (count > 0) {
    cb->NextFormat = nextNumber(l.Extents[count - 1]);
  } else {
    if (missing) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Missing File #", &missingNumber,
                      sizeof missingNumber);
      vklperrDump(fn11::vklpgilt, 0xcb, hrcE_VKLO_FNEX, chain);
      l.ContinueNumber = missingNumber;
      l.NewestIdentity = vklpNONE;
    }
    if (l.ContinueNumber == vklpNONE) l.ContinueNumber = l.OldestExtent;
    cb->NextFormat = l.ContinueNumber;
  }
  // 3. The queues to the log archive program and the program's own: kept
  // in this program's memory, the control block gets copies.  The archive
  // program's queue is the one it named at its start (the only name the
  // anchor gives); from then on nothing in shared memory redirects them.
  vklpQueueSet& q = vklpOwnQueues();
  q = vklpQueueSet{};
  if (isArchived(cb)) {
    rc = vklooque(&q.Archive, vklz_krcbp->ArchiveQueueName, 1);
    if (rc != 0) {
      *probe = 0x49;
      XTR_RETURN(rc);
    }
    q.ArchiveOpen = true;
    cb->ArchiveQueue = q.Archive;
    cb->ArchiveQueueOpen = 1;
  } else {
    rc = vklooque(&q.Format, vklz_krcbp->FormatQueueName, 1);
    if (rc != 0) {
      *probe = 0x4a;
      XTR_RETURN(rc);
    }
    q.FormatOpen = true;
    cb->FormatQueue = q.Format;
    cb->FormatQueueOpen = 1;
  }
  rc = vkloique(&q.Reply, q.ReplyName);
  if (rc != 0) {
    *probe = 0x4b;
    XTR_RETURN(rc);
  }
  q.ReplyMade = true;
  cb->ReplyQueue = q.Reply;
  vklpCopyText(cb->ReplyQueueName, q.ReplyName);
  // 4. An archived log without extents makes its first one itself.
  if (isArchived(cb) && l.ExtentCount == 0) {
    vklpExtentHandle* e = nullptr;
    rc = vklpgile(cb, &e);
    if (rc != 0) {
      *probe = 0x4c;
      XTR_RETURN(rc);
    }
    e->Header.Number = l.OldestExtent;
    e->Header.Pages = l.ExtentPages;
    e->Header.PreviousIdentity = l.NewestIdentity;
    e->Header.LogIdentity = l.LogIdentity;
    e->Header.FirstLsn = l.Base;
    std::string directory = vklpOwn().ActiveDirectory;
    rc = vklpgifl(cb, directory.data(), e, 0);
    if (rc != 0) {
      *probe = 0x4d;
      XTR_RETURN(rc);
    }
    l.NewestIdentity = e->Header.Identity;
    l.Extents[0] = e->Header.Number;
    cb->Extents[0] = vklpHandleOf(e);
    l.ExtentCount = 1;
    vklpgafs(cb, e->Header.Pages);
  }
  // 5. A linear log asks the archive program for the extents it lacks.
  if (!isArchived(cb)) {
    const bool none = l.ExtentCount == 0;
    while (none ? l.ExtentCount == 0 : (cleanStop && l.ExtentCount < l.Primary)) {
      rc = vklpgmfm(cb);
      if (rc == 0) rc = vklpgmrf(cb, 1);
      if (rc == hrcE_VKLO_DISK && !none) break;
      if (rc != 0) {
        *probe = none ? 0x4e : 0x50;
        XTR_RETURN(rc);
      }
    }
  }
  // 6. After a clean stop: the end of the log.
  if (cleanStop && l.ExtentCount > 0) {
    rc = positionAtEnd(cb);
    if (rc != 0) {
      *probe = 0x51;
      XTR_RETURN(rc);
    }
    cb->Used = (cb->EndExtentIndex * l.ExtentPages + cb->EndPage) * vklpPAGE_DATA;
  }
  // 7. The archive range still to be sent.
  if (isArchived(cb) && !(cb->Flags & (vklpCB_ARCHIVE_HOLD_B | vklpCB_ARCHIVE_HOLD_C)) &&
      l.ArchiveFirst != vklpNONE) {
    if (cleanStop) {
      for (u32 n = l.ArchiveFirst;; n = nextNumber(n)) {
        rc = vklpgmar(cb, n);
        if (rc != 0) {
          *probe = 0x52;
          XTR_RETURN(rc);
        }
        if (n == l.ArchiveLast) break;
      }
    } else {
      cb->Flags |= vklpCB_RESEND_ARCHIVE;
    }
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgilt(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgilt);
  cb->Capacity = 0;
  vklpgihb(&cb->ControlFile);
  u32 probe = kProbeReadControlFile;
  u32 rc = vklpgolf(vklpOwnControlFile().c_str(), &cb->Lfh, &cb->ControlFile);
  if (rc == 0) rc = checkControlFileShape(cb);
  if (rc == 0) {
    for (HSHMEMB& h : cb->Extents) h = NULL_HSHMEMB;
    if (isLinear(cb)) {
      rc = Init_Recoverable(cb, &probe);
    } else {
      probe = kProbeOpenCircular;
      rc = vklpgicl(cb);
    }
  }
  if (rc == 0) {
    probe = kProbeWriteControlFile;
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    rc = vklpgulf(&cb->Lfh, &cb->ControlFile);
    if (rc == 0) cb->LfhWritten = cb->Lfh;
  }
  if (rc != 0) vklperr(fn11::vklpgilt, probe, rc);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpghck(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpghck);
  HLFH& l = cb->Lfh;
  u32 rc = 0;
  __atomic_fetch_or(&cb->Flags, vklpCB_CLEAN_STOP, __ATOMIC_SEQ_CST);
  // 1. The archive program's outstanding replies.
  if (isArchived(cb)) {
    for (;;) {
      u32 number = vklpNONE;
      const u32 r = vklpgmrp(cb, &number);
      if (r == hrcE_VKLO_QUE_NO_MSG) break;
      if (r == hrcE_VKLP_NOT_IN_ARRAY && number != vklpNONE) {
        const std::string file = vklpOwnExtentPath(number);
        if (vklodelete(file.c_str()) == 0) vklpSyncDirectory(file.c_str());
        continue;
      }
      if (r == 0 || r == hrcE_VKLP_NOT_IN_ARRAY || r == hrcE_VKLP_ABOVE_HEAD ||
          r == hrcE_VKLP_NO_RETRY) {
        continue;
      }
      rc = r;
      break;
    }
  } else if (isLinear(cb)) {
    for (;;) {
      const u32 r = vklpgmrf(cb, 0);
      if (r == hrcE_VKLO_QUE_NO_MSG || r == hrcE_VKLO_DISK) break;
      if (r != 0) {
        rc = r;
        break;
      }
    }
  }
  // 2. The rest of the buffer; 3. the tail page once more where the
  // write-integrity mode leaves its newest image only at P + 1.
  if (rc == 0) {
    LSN end;
    vklpdlsn(&l.Next, 1, &end);
    bool write = false;
    {
      LsnStateLock lock(cb);
      rc = lock.rc();
      if (rc == 0 && above(end, cb->Written)) {
        cb->WriteTarget = end;
        write = true;
      }
      if (rc == 0 && above(end, cb->DurableTarget)) cb->DurableTarget = end;
    }
    if (rc == 0 && write) rc = vklpgwlp(cb, 0);
    if (rc == 0) {
      // Only a partly filled tail page has two images; a next record that
      // starts a page leaves none.
      u32 offset = 0;
      vklpslsn(&l.Next, &l.Base, &offset);
      const bool partial = offset % vklpPAGE_SIZE != vklpPAGE_HEADER;
      const bool singleOrTriple = (cb->Flags & vklpCB_WRITE_INTEGRITY_A) != 0;
      const bool again = partial && (singleOrTriple ? cb->TailPageState == 2
                                                    : !(cb->Flags & vklpCB_PARTIAL_TAIL));
      if (again) {
        {
          LsnStateLock lock(cb);
          rc = lock.rc();
          if (rc == 0) {
            cb->WriteTarget = cb->Written;
            vklpdlsn(&cb->Written, 1, &cb->Written);
          }
        }
        if (rc == 0) rc = vklpgwlp(cb, 0);
      }
    }
  }
  // 4. The head: the restart point, or the oldest transaction when older.
  if (rc == 0) {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    const LSN null{};
    const bool noTransaction = vklpclsn(&l.OldestTransaction, &null) == 0;
    l.Head = noTransaction || !above(l.Restart, l.OldestTransaction) ? l.Restart
                                                                     : l.OldestTransaction;
  }
  // 5. Reclaim, close, and the clean-stop flag with the last write.
  if (rc == 0) rc = vklpgspr(cb);
  const u32 closed = vklpgcfs(cb);
  if (rc == 0) rc = closed;
  if (rc == 0) {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    l.Flags |= vklpLFH_WRITE_FIRST;
    rc = vklpgulf(&l, &cb->ControlFile);
    if (rc == 0) {
      cb->LfhWritten = l;
    } else {
      // Not on disk: the next start is a crash restart, as it must be.
      l.Flags &= ~vklpLFH_WRITE_FIRST;
    }
  }
  // 7. The page writer's figures, on request.
  if (secure_getenv("VKSPINGPONGSTATS") != nullptr) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "totalIOCount", cb->TotalIOCount,
                    sizeof cb->TotalIOCount);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "pingPongCount", cb->PingPongCount,
                    sizeof cb->PingPongCount);
    xcsPDCR(fn11::vklpghck, 100, 0, xcsMakeInserts(0), chain, 0);
  }
  XTR_RETURN(rc);
}

XCS_API u32 vklpgasn(void) {
  XTR_FUNCTION(fn11::vklpgasn);
  VKLPDBCB* cb = controlBlock();
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  void* host = vklz_krcbp;
  // The program serves the log its start arguments named: a control block
  // that names another is refused, and nothing of its paths is used.
  const vklpOwnLog own = vklpOwn();
  if (own.LogPath.empty() ||
      strncmp(cb->LogPath, own.LogPath.c_str(), sizeof cb->LogPath) != 0) {
    const u32 refused = vklpDamaged(cb, fn11::vklpgasn, "LogPath", own.LogPath.size());
    hosPostWaitPostArea(host, &vklz_krcbp->StartHandshake, refused);
    XTR_RETURN(refused);
  }
  hosResetWaitPostArea(host, &cb->RequestArea);
  hosResetWaitPostArea(host, &cb->ReplyArea);
  hosResetWaitPostArea(host, &cb->WriteDone[0]);
  hosResetWaitPostArea(host, &cb->WriteDone[1]);

  u32 rc = vklpgilt(cb);
  const bool started = rc == 0;
  u32 last = 0;
  u32 lastFlip = 0;
  if (started) {
    cb->LogIoRunning = 1;
    rc = hosPostWaitPostArea(host, &vklz_krcbp->StartHandshake, 0);
  }
  bool running = started && rc == 0;
  bool ending = false;
  // A write promised while the last one was under way: begun without its
  // request once the appends have settled (settled()).
  bool chain = false;
  while (running) {
    // The program's own end (its owner gone, or a termination signal):
    // it ends as a crash would, without the clean stop.
    if (zllEndRequested()) {
      ending = true;
      break;
    }
    // a. How long to wait: for ever without group commit.  The wait goes
    // in slices, so that the program notices its own end within one.
    // A write to chain only looks whether a request came first.
    const i32 timeout = chain ? 0 : vklpRequestTimeout(vklz_krcbp);
    // b. The next request.
    u32 code = 0;
    u32 w;
    bool timed = false;
    {
      VKLT_SCOPE(vkltIDLE);
      for (i32 left = timeout;;) {
        const i32 slice = left < 0 || left > zllWATCH_MS ? zllWATCH_MS : left;
        w = hosWaitWaitPostArea(host, &cb->RequestArea, slice, &code);
        if (w != hrcE_VKLO_SEM_TIMEOUT) break;
        if (zllEndRequested()) {
          ending = true;
          break;
        }
        if (left >= 0 && (left -= slice) <= 0) break;
      }
    }
    if (ending) break;
    if (w == hrcE_VKLO_SEM_TIMEOUT && chain && settled(cb, &code)) {
      // Its promiser, which has not asked yet, follows it (handOff).
      VKLT_COUNT(vkltCHAINED, 1);
      code = vklpREQUEST_WRITE;
      timed = true;
    } else if (w == hrcE_VKLO_SEM_TIMEOUT && chain) {
      // The request came while the appends settled.
      w = 0;
    } else if (w == hrcE_VKLO_SEM_TIMEOUT) {
      u32 waiters = 0;
      {
        LsnStateLock lock(cb);
        waiters = cb->CommitWaiters;
      }
      if (waiters == 0) continue;
      // A batch waits and nobody writes for it: write on its own.
      VKLT_COUNT(vkltTIMED_WRITE, 1);
      code = vklpREQUEST_WRITE;
      timed = true;
    } else if (w != 0) {
      cb->PostedError = w;
      rc = w;
      break;
    } else {
      hosResetWaitPostArea(host, &cb->RequestArea);
    }
    // c. The work.
    last = code;
    lastFlip = cb->FlipIndex & 1;
    if (code == vklpREQUEST_STOP) {
      rc = cb->RecoveryState == 0 ? vklpghck(cb) : vklpgcfs(cb);
      if (rc != 0) cb->PostedError = rc;
      break;
    }
    rc = cb->RecoveryState == hrcE_VKLP_BADLOG ? refuse(cb, code) : serve(cb, code);
    if (rc != 0) cb->PostedError = rc;
    // d. The answer: in the reply area for the requester; a write's also
    // in its write-completion area for the committers that follow it, after
    // the requester's (a write on the program's own time-out has no
    // requester).
    bool answered;
    {
      VKLT_SCOPE(vkltANSWER);
      answered = timed || answer(cb, &cb->ReplyArea, rc);
      if (answered && isWrite(code)) answered = answer(cb, &cb->WriteDone[lastFlip], rc);
    }
    if (!answered) {
      rc = cb->PostedError;
      last = 0;
      break;
    }
    // While the requester works on the answer: the recovery scan's next
    // batch.
    vklpReadAhead(cb, code);
    // After any request: a promise left open while a write was under way
    // (an unforced record's, handOff) may be followed by another request
    // before the write it waits for begins.
    chain = rc == 0 && promiseOpen(cb);
  }

  // 5. The end.
  if (ending) {
    // Nothing was in hand: every waiter for a write leaves at once with
    // the damaged log, as a requester finds it from now on.
    xtr_parms("owner gone or termination signal: the program ends");
    rc = hrcE_VKLP_BADLOG;
    cb->PostedError = rc;
    last = 0;
  }
  if (last != vklpREQUEST_STOP) {
    cb->RecoveryState = hrcE_VKLP_BADLOG;
    vklpgcfs(cb);
    if (isWrite(last)) hosPostWaitPostArea(host, &cb->WriteDone[lastFlip], rc);
  }
  if (ending) {
    for (WaitPostArea& done : cb->WriteDone) hosPostWaitPostArea(host, &done, rc);
  }
  vklpgclf(&cb->ControlFile);
  {
    // Only the queues this program made and opened itself.
    vklpQueueSet& q = vklpOwnQueues();
    if (q.ReplyMade) vklodque(&q.Reply);
    if (q.ArchiveOpen) vklocque(&q.Archive);
    if (q.FormatOpen) vklocque(&q.Format);
    q = vklpQueueSet{};
    cb->ArchiveQueueOpen = cb->FormatQueueOpen = 0;
  }
  cb->LogIoRunning = 0;
  if (started) {
    hosPostWaitPostArea(host, &cb->ReplyArea, rc);
  } else {
    hosPostWaitPostArea(host, &vklz_krcbp->StartHandshake, rc);
  }
  XTR_RETURN(rc);
}

namespace {

std::uint64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}
// How long a write this process asked for took, from the request to the
// answer, last time: what a group committer's wait for another is held to.
std::atomic<std::uint64_t> gLastWriteNs{0};
constexpr std::uint64_t kLeastBatchWaitNs = 50000;

// Is a write under way: promised by a committer, or begun and not ended?
// Under the LSN-state lock (the promise changes only under it).
bool writeUnderWay(const VKLPDBCB* cb) {
  const vklpWriteNotice& n = cb->Notice;
  return n.Promised != 0 || __atomic_load_n(&n.WritesStarted, __ATOMIC_ACQUIRE) !=
                                __atomic_load_n(&n.WritesDone, __ATOMIC_ACQUIRE);
}

// The hand-off of a record whose last byte is at lsn: written by another's
// write already, or the write target raised and either a write promised
// by another followed or one promised here and asked for (vklpgild).
u32 handOff(VKLPDBCB* cb, const LSN* lsn, u32* written, u32 mode) {
  *written = 1;
  // A forced record needs its pages on disk; an appender that waits for
  // the ring needs them only in the extent files.
  const bool durable = mode == vklpHANDOFF_DURABLE;
  // Written by another's write: the published hardened LSN says so
  // without a lock.
  if (vklpHardenedCovers(cb, *lsn)) {
    VKLT_COUNT(vkltEARLY, 1);
    return 0;
  }
  // Under the LSN-state lock: written, or the target raised and either a
  // write promised by another to follow or one promised here.
  bool promised = false;
  bool follow = false;
  u32 started = 0;
  u32 flip = 0;
  {
    LsnStateLock lock(cb);
    if (lock.rc() != 0) {
      *written = 0;
      return lock.rc();
    }
    if (!above(*lsn, durable ? cb->Hardened : cb->Written)) return 0;
    if (mode != vklpHANDOFF_TELL) {
      if (above(*lsn, cb->WriteTarget)) cb->WriteTarget = *lsn;
      if (durable && above(*lsn, cb->DurableTarget)) cb->DurableTarget = *lsn;
      vklpWriteNotice& n = cb->Notice;
      started = n.WritesStarted;
      flip = cb->FlipIndex & 1;
      follow = n.Promised != 0;
      // An unforced record needs only the write, not its end: the
      // promised write's start takes the target just raised.  With none
      // promised but one under way, it promises the next and leaves it
      // there: the program begins a promised write on its own once the
      // one under way has ended (vklpgasn), and this record's caller,
      // which may hold locks of its own (a put holds its queue's entry
      // mutex), does not wait for the I/O request lock and then a write
      // of its own.  The write under way has not ended, so the program's
      // look at the promise comes after this one (its count of writes
      // ended is raised before it looks, under this lock).
      if (mode == vklpHANDOFF_COMING &&
          (follow || __atomic_load_n(&n.WritesStarted, __ATOMIC_ACQUIRE) !=
                         __atomic_load_n(&n.WritesDone, __ATOMIC_ACQUIRE))) {
        n.Promised = 1;
        *written = 0;
        VKLT_COUNT(vkltASKED, 1);
        return 0;
      }
      promised = !follow;
      n.Promised = 1;
    }
  }
  if (follow) {
    const u32 rc = followWrite(cb, *lsn, started, flip, durable);
    if (rc == 0) return 0;
    if (rc != kNotFollowed) {
      *written = 0;
      return rc;
    }
  }
  for (;;) {
    bool post = false;
    bool taken = false;
    {
      const std::uint64_t ioStart = vkltStart();
      IoRequestLock io(cb);
      vkltStop(vkltIO_LOCK, ioStart);
      if (io.rc() != 0) {
        *written = 0;
        return io.rc();
      }
      {
        LsnStateLock lock(cb);
        if (lock.rc() != 0) {
          *written = 0;
          return lock.rc();
        }
        // A promise no write has taken up yet is kept even when this LSN
        // went out meanwhile: the committers that follow it wait for this
        // write.
        const bool owed = promised && cb->Notice.WritesStarted == started;
        if (!above(*lsn, durable ? cb->Hardened : cb->Written) && !owed) {
          VKLT_COUNT(vkltCOVERED, 1);
          return 0;
        }
        if (mode == vklpHANDOFF_TELL) {
          *written = 0;
          return 0;
        }
        // The program began the promised write on its own after the write
        // before it (vklpgasn): that write took the target raised here,
        // and this committer follows it as the others do.
        taken = promised && !owed;
        if (!taken) {
          if (above(*lsn, cb->WriteTarget)) cb->WriteTarget = *lsn;
          if (durable && above(*lsn, cb->DurableTarget)) cb->DurableTarget = *lsn;
          post = true;
        }
      }
      if (post) {
        const std::uint64_t postedAt = nowNs();
        const u32 rc = vklpgpst(cb, vklpREQUEST_WRITE);
        if (rc == 0) gLastWriteNs.store(nowNs() - postedAt, std::memory_order_relaxed);
        if (rc != 0) *written = 0;
        return rc;
      }
    }
    // Taken: no longer the promiser; a write that did not cover the LSN
    // (or failed, or never ended) sends it back to ask the ordinary way.
    VKLT_COUNT(vkltTAKEN, 1);
    promised = false;
    const u32 rc = followWrite(cb, *lsn, started, flip, durable);
    if (rc == 0) return 0;
    if (rc != kNotFollowed) {
      *written = 0;
      return rc;
    }
  }
}

}  // namespace

VKL_INTERNAL u32 vklpgild(VKLPDBCB* cb, const LSN* lsn, u32* written, u32 mode) {
  XTR_FUNCTION(fn11::vklpgild);
  VKLT_SCOPE(vkltHANDOFF);
  XTR_RETURN(handOff(cb, lsn, written, mode));
}

// Group commit.  The committer's record ends at lsn.  Among enough active
// users a committer that finds fewer than W committers waiting and no
// write under way waits a moment for another committer (vklpBatchWaits),
// so that one write carries both; then, or at once, it hands its record
// off as a forced record does: it follows the write promised by another,
// or promises one and asks for it (request 1, everything up to the write
// target), and every committer of a batch is answered by the write that
// carries it.  The moment is at most about one write's time as this
// process last saw it (twice that, at least 50 us, at most the short
// request time-out): waiting longer could only make the commit slower
// than writing at once, and users that are attached but not committing
// (a burst's last committer among idle ones) would otherwise cost it the
// whole time-out.  (The batch writes once asked for the full pages only
// (request 9), taking the I/O request lock committer by committer, and
// waited up to the time-out for another's write: that left every record
// in the partial page to later rounds and made the option ten times
// slower than no group commit.)
VKL_INTERNAL bool vklpBatchWaits(const LoggerGlobalAnchor* a, u32 waiting, bool underWay) {
  const u32 w = a->GroupCommitWaiters;
  const u32 d = a->DiscountedUsers;
  const u32 u = a->ActiveUsers;
  return w > 1 && d < u && w <= u - d && waiting < w && !underWay;
}

VKL_INTERNAL u32 vklpgrpd(VKLPDBCB* cb, const LSN* lsn) {
  XTR_FUNCTION(fn11::vklpgrpd);
  const LoggerGlobalAnchor* a = vklz_krcbp;
  if (vklpHardenedCovers(cb, *lsn)) XTR_RETURN(0);
  bool wait;
  {
    LsnStateLock lock(cb);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    if (!above(*lsn, cb->WriteCompleted)) XTR_RETURN(0);
    wait = vklpBatchWaits(a, cb->CommitWaiters, writeUnderWay(cb));
  }
  if (wait) {
    // Test builds: a committer held before its wait, while other writes
    // begin and end: stopped, or with "short" kept 2 ms.
    if (XCS_FAULT("vklpgrpd.chosen") == XCS_FAULT_SHORT) usleep(2000);
    VKLT_SCOPE(vkltWAIT_AREA);
    const std::uint64_t limit =
        std::min<std::uint64_t>(std::max<std::uint64_t>(2 * gLastWriteNs.load(std::memory_order_relaxed),
                                                        kLeastBatchWaitNs),
                                std::uint64_t{static_cast<u32>(batchWaitMs(a))} * 1000000);
    const std::uint64_t until = nowNs() + limit;
    const vklpWriteNotice& n = cb->Notice;
    // Read without the lock: only whether to stop waiting hangs on them.
    while (!vklpHardenedCovers(cb, *lsn) &&
           __atomic_load_n(&cb->CommitWaiters, __ATOMIC_RELAXED) < a->GroupCommitWaiters &&
           __atomic_load_n(&n.Promised, __ATOMIC_RELAXED) == 0 &&
           __atomic_load_n(&n.WritesStarted, __ATOMIC_ACQUIRE) ==
               __atomic_load_n(&n.WritesDone, __ATOMIC_ACQUIRE)) {
      if (nowNs() >= until) {
        VKLT_COUNT(vkltWAIT_AREA_TIMEOUT, 1);
        break;
      }
      xcsYield();
    }
  }
  u32 written = 0;
  XTR_RETURN(handOff(cb, lsn, &written, 1));
}
