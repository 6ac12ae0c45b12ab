// Log record writing: the only way a record enters the recovery log.
//
// hlgWriteLogRecord charges the record to the space account, puts the
// 20-byte HLRH in front of its parts and appends header and parts to the
// shared buffer ring at the end of the log (vklpgwlg), under the
// record-append lock, so that records never interleave and LSNs increase
// in call order across every process of the queue manager.  The disk
// writes belong to the page writer in the log I/O program; this unit only
// decides when one is asked for, and a forced record returns once the
// pages that hold it are written.
//
// Locks, in the order taken: record-append lock, a buffer page's lock, the
// control-state lock; the LSN-state lock only with no page lock held (the
// page writer holds page locks while it takes it); the restart-LSN lock
// only after the append locks are released.
#include <cstring>
#include <ctime>

#include "vklpcb.h"
#include "vkltime.h"
#include "xcsfault.h"

namespace {

bool isStop(u32 rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// Busy looks at a buffer page's lock before an appender waits for it,
// then looks with short sleeps between them.
constexpr u32 kPageAttempts = 256;
constexpr u32 kPagePolls = 500;
constexpr long kPagePollNs = 20000;
// A first-failure record: a full ring page the written LSN covers.
constexpr u32 kProbeWrittenFullPage = 1;

// The bytes of a record: its header, then each part in turn.
class RecordSource {
 public:
  RecordSource(const HLRH* header, const void* const* addresses, const u32* lengths)
      : header_(header), addresses_(addresses), lengths_(lengths) {}
  // Copies the next n bytes; the caller never asks for more than remain.
  void copy(u8* to, u32 n) {
    while (n > 0) {
      const u32 length = part_ < 0 ? vklpRECORD_HEADER : lengths_[part_];
      if (offset_ == length) {
        ++part_;
        offset_ = 0;
        continue;
      }
      const u8* from = part_ < 0 ? reinterpret_cast<const u8*>(header_)
                                 : static_cast<const u8*>(addresses_[part_]);
      const u32 k = length - offset_ < n ? length - offset_ : n;
      memcpy(to, from + offset_, k);
      to += k;
      n -= k;
      offset_ += k;
    }
  }

 private:
  const HLRH* header_;
  const void* const* addresses_;
  const u32* lengths_;
  int part_ = -1;
  u32 offset_ = 0;
};

// The first data LSN after a page whose last data byte is at pageLsn.
LSN after(const LSN& pageLsn, bool full) {
  LSN next;
  vklpalsn(&pageLsn, full ? vklpPAGE_TRAILER + vklpPAGE_HEADER + 1 : 1, &next);
  return next;
}

// Asks for the log to be written up to target: mode 1 posts a write and
// waits for it, mode 0 only waits for a write in progress.
u32 writeUpTo(VKLPDBCB* cb, const LSN& target, u32 mode) {
  u32 written = 0;
  return vklpgild(cb, &target, &written, mode);
}

// Takes the lock of ring page i, the page the fill cursor named.  The page
// writer holds the page it is about to write partly filled while it
// copies it on and moves the fill cursor there, then until the write is
// done: an appender that comes in between need not wait for the disk, so
// while the lock is busy it looks whether the cursor has moved and, if
// so, gives up this page (*moved).  When the whole ring went into a write,
// no copy could be made and the page stays locked until the write is done:
// the appender then goes on looking every 20 us, for some 10 ms, rather
// than in the lock's own wait, whose sleeps of a millisecond would keep it,
// and every appender queued behind its append lock, waiting up to that
// long past the write's end.  Only then does it wait for the lock as
// always (which also finds a dead holder).
u32 lockFillPage(VKLPDBCB* cb, u32 i, bool* moved) {
  VKLT_SCOPE(vkltAPPEND_PAGE);
  *moved = false;
  HostMutex* lock = &cb->PageLocks[i];
  for (u32 attempt = 0; attempt < kPageAttempts + kPagePolls; ++attempt) {
    if (attempt >= kPageAttempts) {
      timespec pause{0, kPagePollNs};
      nanosleep(&pause, nullptr);
    }
    const xcsRC rc = xcsRequestMutexSemFn(&lock->Mutex, 0);
    if (rc == 0) {
      xcsLockRankCheck(krank::Page, 0);
      xcsLockRankTaken(krank::Page, lock);
      return 0;
    }
    if (rc != xecL_W_TIMEOUT) break;
    if (__atomic_load_n(&cb->FillCursor, __ATOMIC_ACQUIRE) != i) {
      *moved = true;
      return 0;
    }
    if (attempt < kPageAttempts && attempt % 8 == 7) xcsYield();
  }
  return vklpLock(cb, lock, true);
}

// The lock of the ring page the fill cursor named, as lockFillPage takes
// it; a page given up because the cursor moved is not held (moved()).
class FillPageLock {
 public:
  FillPageLock(VKLPDBCB* cb, u32 i) : cb_(cb), i_(i) {}
  xcsRC take() { return lockFillPage(cb_, i_, &moved_); }
  xcsRC give() { return moved_ ? 0 : vklpUnlock(&cb_->PageLocks[i_]); }
  bool moved() const { return moved_; }

 private:
  VKLPDBCB* cb_;
  u32 i_;
  bool moved_ = false;
};

// A control-block lock taken inside a timing scope of its wait.
xcsGuard<vklpDamagingLock> timedLock(VKLPDBCB* cb, HostMutex& lock, u32 point) {
  VKLT_SCOPE(point);
  static_cast<void>(point);
  return xcsGuard<vklpDamagingLock>(cb, lock);
}

// Marks the log damaged after a failed append: the half record is cut by
// the recovery scan of the next start.
void failAppend(VKLPDBCB* cb, const LSN& cur, bool partial) {
  if (xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock); state.rc() == 0) {
    cb->Lfh.Next = cur;
    vklpdlsn(&cur, 1, &cb->Lfh.Last);
  }
  if (partial) cb->RecoveryState = hrcE_VKLP_BADLOG;
}

}  // namespace

VKL_INTERNAL LogPage* vklpRingPage(const VKLPDBCB* cb, u32 i) {
  if (i >= vklpMAX_BUFFER_PAGES) return nullptr;
  return vklpBufferPage(cb, vklpREAD_PAGES + i);
}

VKL_INTERNAL u32 vklpgwlg(VKLPDBCB* cb, u8 flags, const HLRH* header, u32 dataLength,
                          u16, const void* const* addresses, const u32* lengths,
                          LSN* lsn) {
  XTR_FUNCTION(fn11::vklpgwlg);
  VKLT_SCOPE(vkltAPPEND);
  u32 rc = 0;
  xcsGuard<vklpDamagingLock> append = timedLock(cb, cb->AppendLock, vkltAPPEND_LOCK);
  if (append.rc() != 0) XTR_RETURN(append.rc());
  const std::uint64_t heldSince = vkltStart();
  if (cb->RecoveryState == hrcE_VKLP_BADLOG) XTR_RETURN(hrcE_VKLP_BADLOG);
  LSN cur, fullEnd;
  {
    xcsGuard<vklpDamagingLock> state = timedLock(cb, cb->ControlStateLock, vkltAPPEND_STATE);
    if (state.rc() != 0) XTR_RETURN(state.rc());
    cur = cb->Lfh.Next;
    fullEnd = cb->Lfh.Last;
  }
  if (cb->RecoveryState == hrcE_VKLP_BADLOG) XTR_RETURN(hrcE_VKLP_BADLOG);  // a dead owner

  RecordSource source(header, addresses, lengths);
  u32 remaining = dataLength + vklpRECORD_HEADER;
  // The ring's size and the fill cursor lie in shared memory: every page
  // taken is checked against the ring, and a page's bytes used against the
  // page, before anything is copied.
  const u32 pages = vklpBufferPageCount(cb);
  if (pages == 0) XTR_RETURN(vklpDamaged(cb, fn11::vklpgwlg, "BufferPages", cb->BufferPages));
  bool firstPage = true, placed = false, wrapped = false, lastFull = false;
  u32 stalledAt = vklpNONE;  // the ring page last found full
  LSN stalledLsn{};          // its LSN then
  bool stalledWritten = false, askedWrite = false;
  LSN lastPageLsn = fullEnd;
  // A failure with the record partly placed damages the log; the caller
  // gives the page lock back first.
  auto fail = [&](u32 code) {
    if (placed) failAppend(cb, cur, remaining > 0);
    return code;
  };

  while (remaining > 0) {
    const u32 i = __atomic_load_n(&cb->FillCursor, __ATOMIC_ACQUIRE);
    if (i >= pages) XTR_RETURN(fail(vklpDamaged(cb, fn11::vklpgwlg, "FillCursor", i)));
    xcsGuard<FillPageLock> pageLock(cb, i);
    if (pageLock.rc() != 0) XTR_RETURN(fail(pageLock.rc()));
    if (pageLock.kind().moved() || __atomic_load_n(&cb->FillCursor, __ATOMIC_ACQUIRE) != i) {
      continue;
    }
    if (cb->RecoveryState == hrcE_VKLP_BADLOG) {
      pageLock.release();
      XTR_RETURN(fail(hrcE_VKLP_BADLOG));
    }
    LogPage* page = vklpRingPage(cb, i);
    if (page == nullptr) {
      pageLock.release();
      XTR_RETURN(fail(vklpDamaged(cb, fn11::vklpgwlg, "LogBuffer", pages)));
    }
    if (page->Flags & vklpPAGE_FULL) {
      // The ring is full: the page ahead still waits for its write, or is
      // being written.  Only a record that wrapped the ring posts a write
      // at once; otherwise wait for the write in progress, and post one
      // only when the same page is still full after it.
      const LSN pageLsn = page->PageLsn;
      pageLock.release();
      if (stalledAt == i && stalledWritten && vklpclsn(&pageLsn, &stalledLsn) == 0) {
        // Found full again as it was, and counted written already when
        // it was last given up: the writer gives a page back before the
        // written LSN passes it, so no write took this one, and none will
        // (the writer's gather stops at a page the written LSN covers),
        // while every hand-off returns at once.  Recorded, and a write is
        // asked for; a page still so after it damages the log rather than
        // keep every appender behind this one waiting for ever.
        if (askedWrite) XTR_RETURN(fail(vklpDamaged(cb, fn11::vklpgwlg, "RingPage", i)));
        askedWrite = true;
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "Ring page", &i, sizeof i);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "VKLPDBCB", cb, static_cast<u16>(sizeof *cb));
        vklperrDump(fn11::vklpgwlg, kProbeWrittenFullPage, hrcE_VKLP_BADLOG, chain);
        {
          xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock);
          rc = io.rc() != 0 ? io.rc() : vklpgpst(cb, vklpREQUEST_WRITE);
        }
        if (rc != 0) XTR_RETURN(fail(rc));
        continue;
      }
      const LSN target = lastFull ? lastPageLsn : fullEnd;
      // The ring's pages are wanted back, written to the extent files:
      // not their sync (a forced record's end asks for that).
      const u32 mode = wrapped || stalledAt == i ? vklpHANDOFF_WRITTEN : vklpHANDOFF_TELL;
      stalledAt = i;
      {
        VKLT_SCOPE(vkltAPPEND_FULL);
        rc = writeUpTo(cb, target, mode);
      }
      if (rc != 0) XTR_RETURN(fail(rc));
      // Written by now?  Only a page found full again is asked about.
      stalledLsn = pageLsn;
      {
        xcsGuard<vklpDamagingLock> lsnState(cb, cb->LsnStateLock);
        if (lsnState.rc() != 0) XTR_RETURN(fail(lsnState.rc()));
        stalledWritten = vklpclsn(&pageLsn, &cb->Written) <= 0;
      }
      continue;
    }
    stalledAt = vklpNONE;
    if (page->Flags & vklpPAGE_STALE) {
      page->Flags &= static_cast<u8>(~vklpPAGE_STALE);
      page->BytesUsed = 0;
      page->FirstRecordOffset = 0;
      memset(&page->PageLsn, 0, sizeof page->PageLsn);
    }
    const u32 used = page->BytesUsed;
    if (used > vklpPAGE_DATA) {
      pageLock.release();
      XTR_RETURN(fail(vklpDamaged(cb, fn11::vklpgwlg, "BytesUsed", used)));
    }
    if (firstPage && page->FirstRecordOffset == 0) {
      page->FirstRecordOffset = static_cast<u16>(vklpPAGE_HEADER + used);
    }
    firstPage = false;
    const u32 room = vklpPAGE_DATA - used;
    const u32 n = remaining < room ? remaining : room;
    const bool full = remaining >= room;
    if (full) page->Flags |= vklpPAGE_FULL;
    if (used == 0) {
      vklpalsn(&cur, n - 1, &page->PageLsn);
    } else {
      LSN pageLsn = page->PageLsn;
      vklpalsn(&pageLsn, n, &page->PageLsn);
    }
    source.copy(page->Data + used, n);
    page->BytesUsed = static_cast<u16>(used + n);
    remaining -= n;
    placed = true;
    lastPageLsn = page->PageLsn;
    lastFull = full;
    cur = after(lastPageLsn, full);
    if (full) {
      fullEnd = lastPageLsn;
      const u16 next = static_cast<u16>(i + 1 == pages ? 0 : i + 1);
      if (next == 0) wrapped = true;
      __atomic_store_n(&cb->FillCursor, next, __ATOMIC_RELEASE);
      xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
      rc = state.rc();
      if (rc == 0) cb->FullPageRecordEnd = cb->Lfh.Last;
    }
    pageLock.release();
    if (rc != 0) XTR_RETURN(fail(rc));
    // Test builds: a writer killed with part of its record in the ring.
    XCS_FAULT("vklpgwlg.placed");
  }

  xcsGuard<vklpDamagingLock> state = timedLock(cb, cb->ControlStateLock, vkltAPPEND_STATE);
  if (state.rc() != 0) XTR_RETURN(fail(state.rc()));
  HLFH& l = cb->Lfh;
  const LSN recordLsn = l.Next;
  *lsn = recordLsn;
  l.Last = lastPageLsn;
  l.Next = cur;
  if (lastFull) cb->FullPageRecordEnd = lastPageLsn;
  bool startsTransaction = false;
  if ((flags & vklpAPPEND_TRANSACTION_START) && vklpLsnValue(l.OldestTransaction) == 0) {
    l.OldestTransaction = recordLsn;
    startsTransaction = true;
  }
  state.release();
  {
    VKLT_SCOPE(vkltAPPEND_RELEASE);
    append.release();
  }
  vkltStop(vkltAPPEND_HELD, heldSince);

  // Pages not yet written: only an unforced append near the ring's end
  // needs them, to decide whether to ask for a write (the fill cursor is
  // looked at first: the LSN-state lock is the page writer's too, and a
  // record that wrapped asks in any case).
  const std::uint64_t afterSince = vkltStart();
  u32 pending = 0;
  if (!(flags & vklpAPPEND_FORCE) && !wrapped &&
      u32{__atomic_load_n(&cb->FillCursor, __ATOMIC_ACQUIRE)} + 3 >= pages) {
    xcsGuard<vklpDamagingLock> lsnState(cb, cb->LsnStateLock);
    if (lsnState.rc() != 0) XTR_RETURN(lsnState.rc());
    vklpslsn(&lastPageLsn, &cb->Written, &pending);
    pending >>= 12;
  }

  if (flags & vklpAPPEND_FORCE) {
    rc = writeUpTo(cb, lastPageLsn, vklpHANDOFF_DURABLE);
  } else if (wrapped || pending > 32) {
    // The ring's pages are to be freed: a write is asked for, and waited
    // for only when none is promised already.  An unforced record's
    // caller may hold its own locks (a put holds its queue's entry mutex
    // here), which every other caller of that queue would wait behind for
    // a whole write; an appender that finds the ring full waits as ever.
    rc = writeUpTo(cb, fullEnd, vklpHANDOFF_COMING);
  } else if (flags & vklpAPPEND_GROUP_COMMIT) {
    xcsGuard<vklpDamagingLock> lsnState(cb, cb->LsnStateLock);
    rc = lsnState.rc();
    if (rc == 0) {
      cb->CommitWaiters += 1;
      if (vklpclsn(&cb->WriteTarget, &lastPageLsn) < 0) cb->WriteTarget = lastPageLsn;
      if (vklpclsn(&cb->DurableTarget, &lastPageLsn) < 0) cb->DurableTarget = lastPageLsn;
    }
  }
  if (!(flags & vklpAPPEND_FORCE)) vkltStop(vkltAPPEND_AFTER, afterSince);
  if (rc != 0) XTR_RETURN(rc);
  if (startsTransaction) {
    xcsGuard<vklpPlainLock> restart(cb, cb->RestartLsnLock);
    if (restart.rc() != 0) XTR_RETURN(restart.rc());
    rc = vklptrsp(cb);
  }
  XTR_RETURN(rc);
}

XCS_API u32 hlgWriteLogRecord(LoggerLocalAnchor* anchor, u16 parts, const void* const* addresses,
                              const u32* lengths, u32 options, u32 extra, LSN* lsn) {
  XTR_FUNCTION(fn11::hlgWriteLogRecord);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  LoggerGlobalAnchor* g = anchor == nullptr ? nullptr
                          : anchor->Global != nullptr ? anchor->Global
                                                      : vklz_krcbp;
  VKLPDBCB* cb = anchor == nullptr ? nullptr : anchor->ControlBlock;
  if (g == nullptr || cb == nullptr || !(g->State & vklpSTATE_STARTED)) {
    XTR_RETURN(hrcE_NOT_STARTED);
  }
  if (g->State & vklpSTATE_CRASH_RECOVERY) XTR_RETURN(hrcE_CRASH_RECOVERY);
  if (g->State & vklpSTATE_FIRST_WRITE) {
    // The first write after a crash recovery ends the recovery-scan mode.
    if (xcsGuard<vklpAnchorLock> lock(g); lock.rc() == 0 && (g->State & vklpSTATE_FIRST_WRITE)) {
      cb->Flags &= ~vklpCB_RECOVERY_BITS;
      g->State &= ~vklpSTATE_FIRST_WRITE;
    }
  }
  auto refuse = [&](u32 probe) {
    vklperr(fn11::hlgWriteLogRecord, probe, hrcE_UNEXPECTED_ERROR);
    return hrcE_UNEXPECTED_ERROR;
  };
  if (cb->Flags & vklpCB_RECOVERY_SCAN) XTR_RETURN(refuse(1));
  if (cb->RecoveryState == hrcE_VKLP_BADLOG) {
    vklperr(fn11::hlgWriteLogRecord, 3, hrcE_LOG_DAMAGED);
    XTR_RETURN(hrcE_LOG_DAMAGED);
  }
  if (lsn == nullptr || (parts > 0 && (addresses == nullptr || lengths == nullptr))) {
    XTR_RETURN(refuse(2));
  }
  std::uint64_t data = 0;
  for (u16 k = 0; k < parts; ++k) {
    if (lengths[k] > 0 && addresses[k] == nullptr) XTR_RETURN(refuse(2));
    data += lengths[k];
  }
  // Record length and reservation must fit the 32-bit account.
  if (data + vklpRECORD_HEADER + extra > 0xFFFFFFFFu) XTR_RETURN(refuse(2));
  const u32 record = static_cast<u32>(data) + vklpRECORD_HEADER;
  HLRH header;
  memset(&header, 0, sizeof header);
  header.Length = record;
  memcpy(header.Eyecatcher, "HLRH", 4);
  header.Version = 1;

  const bool notCharged = (options & hlgWRITE_FROM_RESERVED) && (options & hlgWRITE_NOT_CHARGED);
  u32 taken = 0, toReserve;
  if (!(options & hlgWRITE_FROM_RESERVED)) {
    toReserve = record + extra;
  } else if (!notCharged) {
    taken = anchor->ReservedBytes < record ? anchor->ReservedBytes : record;
    anchor->ReservedBytes -= taken;
    toReserve = record - taken + extra;
  } else {
    toReserve = extra;
  }
  if (static_cast<std::uint64_t>(anchor->ReservedBytes) + (notCharged ? 0 : extra) > 0xFFFFFFFFu) {
    anchor->ReservedBytes += taken;
    XTR_RETURN(refuse(2));
  }
  const u32 privileged = options & hlgWRITE_PRIVILEGED;
  u32 rc = 0;
  if (toReserve != 0) {
    {
      VKLT_SCOPE(vkltRESERVE);
      rc = vklpgrsp(cb, vklpSPACE_RESERVE, toReserve, privileged);
    }
    if (rc == hrcE_VKLP_NOSPACE) {
      xcsSleep(1);
      rc = vklpgrsp(cb, vklpSPACE_RESERVE, toReserve, privileged);
      if (rc == hrcE_VKLP_NOSPACE) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "DBCB", cb, sizeof *cb);
        vklperrDump(fn11::hlgWriteLogRecord, 9, hrcE_LOG_FULL, chain);
        rc = hrcE_LOG_FULL;
      }
    } else if (rc == hrcE_VKLO_DISK) {
      rc = vklpDiskFull(cb, fn11::hlgWriteLogRecord, 7, 8);
    } else if (rc != 0 && !isStop(rc)) {
      vklperr(fn11::hlgWriteLogRecord, 4, rc);
      rc = hrcE_UNEXPECTED_ERROR;
    }
    if (rc != 0) {
      anchor->ReservedBytes += taken;
      XTR_RETURN(rc);
    }
    if (!notCharged) anchor->ReservedBytes += extra;
  }

  u8 flags = 0;
  if (options & hlgWRITE_COMMIT) {
    flags = g->GroupCommitWaiters > 1 ? vklpAPPEND_GROUP_COMMIT : vklpAPPEND_FORCE;
  } else if (options & hlgWRITE_FORCE) {
    flags = vklpAPPEND_FORCE;
  }
  if (options & hlgWRITE_TRANSACTION_START) flags |= vklpAPPEND_TRANSACTION_START;
  rc = vklpgwlg(cb, flags, &header, static_cast<u32>(data), parts, addresses, lengths, lsn);
  if (rc != 0) {
    if (rc == hrcE_VKLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (!isStop(rc)) {
      vklperr(fn11::hlgWriteLogRecord, 5, rc);
      rc = hrcE_UNEXPECTED_ERROR;
    }
    // The caller's count and the account are left exactly as they were
    // before the call, stop codes included.
    if (toReserve != 0) {
      if (!notCharged) anchor->ReservedBytes -= extra;
      const u32 given = vklpgrsp(cb, vklpSPACE_RELEASE, toReserve, 0);
      if (given != 0 && !isStop(rc)) {
        if (isStop(given)) {
          rc = given;
        } else {
          vklperr(fn11::hlgWriteLogRecord, 6, given);
          rc = hrcE_UNEXPECTED_ERROR;
        }
      }
    }
    anchor->ReservedBytes += taken;
    XTR_RETURN(rc);
  }
  if (options & hlgWRITE_RELEASE_RESERVED) {
    rc = hlgReleaseLogSpace(anchor, 0, hlgRELEASE_ALL);
    if (rc != 0) XTR_RETURN(rc);
  }
  if (flags & vklpAPPEND_GROUP_COMMIT) {
    // The group-commit wait takes the record's last byte: the write that
    // covers it, by the hardened LSN or the write-completed one, carries
    // the whole record.
    LSN last;
    vklpRecordEnd(lsn, record, &last);
    rc = vklpgrpd(cb, &last);
    if (rc == hrcE_VKLP_BADLOG) XTR_RETURN(hrcE_LOG_DAMAGED);
    if (rc != 0) {
      vklperr(fn11::hlgWriteLogRecord, 10, rc);
      XTR_RETURN(hrcE_UNEXPECTED_ERROR);
    }
  }
  XTR_RETURN(vklpGettingFull(cb, 0));
}

XCS_API u32 hlgQueryNextLSN(LoggerLocalAnchor* anchor, LSN* lsn) {
  XTR_FUNCTION(fn11::hlgQueryNextLSN);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = anchor == nullptr ? nullptr : anchor->ControlBlock;
  if (cb == nullptr || lsn == nullptr) XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) XTR_RETURN(state.rc());
  const bool scanning = (cb->Flags & vklpCB_RECOVERY_SCAN) != 0;
  if (!scanning) *lsn = cb->Lfh.Next;
  XTR_RETURN(scanning ? hrcE_LOG_RECD_NOT_FOUND : 0);
}
