// The log page writer: moves the pages of the write buffer ring to the
// extent files, seals each page with its checksum, moves the end-of-log
// position through the extents and writes the control file when asked.
// It runs only in the log I/O program, one call at a time, while appenders
// in every process go on filling the ring.
//
// The last, partly filled page (the tail) is the page a torn write could
// destroy, so the three write-integrity modes place its versions so that
// no new version overwrites the newest durable one:
//   DoubleWrite (vklpgwlp): the first version at its own position P, later
//     partial versions alternately at P + 1 and P, the full page at P + 1
//     and then at P (at P only when its newest partial version is at
//     P + 1);
//   TripleWrite (vklpgwlp2): partial versions alternate between P and P + 1
//     (a first version goes to both in one write);
//   in both, a full page with a partial version on disk goes to P in a
//     write of its own before the pages after it: in one write with them a
//     crash could tear P after P + 1 had been overwritten;
//   SingleWrite (vklpgwlp2): every version at P (safe only where the
//     storage writes 4 KiB atomically; see README.md).
// Pages go to the extent files without a sync when that is safe and no
// committer needs them on disk yet: full pages the ring must give back to
// the appenders, over slots that hold no durable version of anything (see
// "Writes without a sync" in README.md).  Every other write is synchronous,
// and a sync covers the unsynced writes before it; the hardened LSN never
// passes a page not known to be on disk.
// The writer holds the lock of every page it writes from the moment it
// gathers it until the page is on disk, but a synchronous write's full
// pages go back to the appenders once the file has them, before the sync
// (the hardened LSN still follows the sync); a partial page is copied to
// the next ring page first, so appenders continue there during the write,
// and stays held until its write is on disk.
// Page and file formats: doc/log_format.md, doc/log_files.md.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bitset>
#include <cstring>
#include <string>

#include "vklpcb.h"
#include "vkltime.h"
#include "xcsfault.h"

namespace {

constexpr u32 kProbeBeforeGathering = 0x5a;
constexpr u32 kProbeAfterGathering = 0x5b;
constexpr u32 kProbeInvalidLogFile = 0x50;
constexpr u32 kProbeEndOfLog = 0x51;
constexpr u32 kProbeOldPage = 0x52;
constexpr u32 kProbeMultiPageAtEnd = 0x53;
// A torn tail write, for the tests of the reader: so many bytes of the
// page reach the disk.
constexpr u32 kTornBytes = 512;


// The flag word is also changed by appenders in other processes (the first
// write after a recovery clears its recovery bits), so its bits change
// atomically.
void setFlags(VKLPDBCB* cb, u32 bits) { __atomic_fetch_or(&cb->Flags, bits, __ATOMIC_SEQ_CST); }
void clearFlags(VKLPDBCB* cb, u32 bits) {
  __atomic_fetch_and(&cb->Flags, ~bits, __ATOMIC_SEQ_CST);
}
bool hasFlags(const VKLPDBCB* cb, u32 bits) {
  return (__atomic_load_n(&cb->Flags, __ATOMIC_SEQ_CST) & bits) != 0;
}

// A first-failure record of the writer with a text and optional dumps.
void record(fn11::Row function, u32 probe, u32 rc, const char* text, DumpChain* chain = nullptr) {
  const int lastErrno = errno;
  xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND,
                  "Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno);
  xcsPDCR(function, probe, rc, xcsMakeInserts(rc, 0, text), chain,
          0);
}

// Takes one of the control block's locks.  Got from a dead owner, what it
// guards may be half changed (a half-placed record, a half-set LSN): the
// log is damaged from then on, and this write still goes out.
//
// Only for the ring pages the writer holds across a write (its held set,
// PageWriter::lockPage): they are taken while the pages are gathered and given
// back page by page inside writePages as each one goes out, or all at once
// by PageWriter::fail, so no scope holds them and no guard can.  A lock held
// for a scope takes xcsGuard<vklpDamagingLock>, the same rule.
u32 take(VKLPDBCB* cb, HostMutex& m) { return vklpLock(cb, &m, true); }

// The writer's variant: which entry it is and the names its records and
// fault points carry.
struct Variant {
  bool second;  // WriteBuffers2: SingleWrite and TripleWrite
  fn11::Row function;
  const char* torn;
  const char* oneSlot;
  const char* written;
  const char* scattered;
  const char* holes;     // a write without a sync: some pages never land
  const char* unsynced;  // after a write without a sync, before its sync
  const char* givenBack;  // a synchronous write's full pages given back, before its sync
};
constexpr Variant kDouble{false,
                          fn11::WriteBuffers,
                          "WriteBuffers.torn",
                          "WriteBuffers.oneslot",
                          "WriteBuffers.written",
                          "WriteBuffers.scattered",
                          "WriteBuffers.holes",
                          "WriteBuffers.unsynced",
                          "WriteBuffers.givenback"};
constexpr Variant kSecond{true,
                          fn11::WriteBuffers2,
                          "WriteBuffers2.torn",
                          "WriteBuffers2.oneslot",
                          "WriteBuffers2.written",
                          "WriteBuffers2.scattered",
                          "WriteBuffers2.holes",
                          "WriteBuffers2.unsynced",
                          "WriteBuffers2.givenback"};

bool isFull(const LogPage* p) { return p->BytesUsed == vklpPAGE_DATA; }

// The full pages a write begins with: the ones a synchronous write gives
// back to the appenders once handed to the file, before its sync.
u32 leadingFull(const LogPage* pages, u32 n) {
  u32 j = 0;
  while (j < n && isFull(&pages[j])) ++j;
  return j;
}

// The extent files written without a sync since their last one, and the
// pages so written: the log I/O program's own record (only its loop runs
// the writer, one call at a time).
struct Unsynced {
  int fds[vklpMAX_EXTENTS];
  u32 files = 0;
  u32 pages = 0;
};
Unsynced gUnsynced;

void noteUnsynced(int fd, u32 pages) {
  gUnsynced.pages += pages;
  for (u32 i = 0; i < gUnsynced.files; ++i)
    if (gUnsynced.fds[i] == fd) return;
  if (gUnsynced.files < vklpMAX_EXTENTS) gUnsynced.fds[gUnsynced.files++] = fd;
}

// fdatasync of fd and of every file written without a sync: afterwards
// every page the writer has written is on disk.
// Test builds: a write left with holes (the "holes" fault point) makes
// the next sync of unsynced pages pass the point "vklpSyncUnsynced", where
// a test stops the program before the pages are synced.
bool gHoled = false;

u32 syncAll(int fd) {
  VKLT_SCOPE(vkltSYNC);
  if (gHoled && gUnsynced.files != 0) XCS_FAULT("vklpSyncUnsynced");
  bool seen = false;
  for (u32 i = 0; i < gUnsynced.files; ++i) {
    if (gUnsynced.fds[i] == fd) seen = true;
    if (fdatasync(gUnsynced.fds[i]) != 0) return vkloderr(fn11::WriteBuffers, errno);
  }
  if (!seen && fd >= 0 && fdatasync(fd) != 0) return vkloderr(fn11::WriteBuffers, errno);
  gUnsynced = Unsynced{};
  return 0;
}

// One write of length bytes at the file's position.  A synchronous write
// is on disk when it returns, with every unsynced write before it: with
// nothing left unsynced it is one write with RWF_DSYNC (what a descriptor
// opened O_DSYNC does), otherwise a write and the syncs.
u32 writeOut(int fd, const void* bytes, u32 length, bool synchronous, u32* written) {
  *written = 0;
  if (!synchronous || gUnsynced.files != 0) {
    u32 rc = vklowrite(fd, bytes, length, written);
    if (rc == 0 && synchronous) rc = syncAll(fd);
    return rc;
  }
  iovec v{const_cast<void*>(bytes), length};
  for (;;) {
    const ssize_t n = pwritev2(fd, &v, 1, -1, RWF_DSYNC);
    if (n >= 0) {
      *written = static_cast<u32>(n);
      return static_cast<u32>(n) == length ? 0 : hrcE_VKLO_DISK;
    }
    if (errno != EINTR) return errno == ENXIO ? hrcE_VKLO_DISK : vkloderr(fn11::vklowrite, errno);
  }
}

// Under the LSN-state lock: the writer's position is on disk.
void harden(VKLPDBCB* cb, const LSN& candidate) {
  cb->Hardened = cb->Written;
  vklpPublishHardened(cb, cb->Hardened);
  if (vklpclsn(&candidate, &cb->Hardened) <= 0 && vklpclsn(&candidate, &cb->WriteCompleted) > 0) {
    cb->WriteCompleted = candidate;
  }
}

// Set by the writer for the one write of a pass that may go out without a
// sync: its normal write, when the pass began with no partial version of
// its first page on disk and it holds no partial page.  Every other write
// (a tail page's writes at P + 1, a filled tail page's own write at P, a
// write with the partial page) must be on disk before the next one: it
// overwrites, or makes the only copy of, acknowledged records.
bool gMayLeaveUnsynced = false;

// May this write go out without a sync?  The writer's leave for it, only
// full pages the end-of-log position advances over, and the pages not yet
// known on disk within what the recovery scan erases.
bool mayLeaveUnsynced(const VKLPDBCB* cb, const LogPage* pages, u32 n, u32 release,
                      u32 advance) {
  if (!gMayLeaveUnsynced || !release || !advance) return false;
  if (hasFlags(cb, vklpCB_RECOVERY_SCAN | vklpCB_CLEAN_STOP)) return false;
  if (gUnsynced.pages + n > vklpUNSYNCED_PAGES) return false;
  for (u32 j = 0; j < n; ++j)
    if (!isFull(&pages[j])) return false;
  return true;
}

vklpExtentHandle* extentAt(VKLPDBCB* cb, u32 index) { return vklpListed(cb, index); }

// Does the live control-file image differ from the copy last written only
// in the positions the log moves on every write: the next and last LSNs,
// the restart point, the head and the oldest transaction?
bool onlyPositionsMoved(const HLFH& now, const HLFH& written) {
  const auto* a = reinterpret_cast<const u8*>(&now);
  const auto* b = reinterpret_cast<const u8*>(&written);
  constexpr size_t version = offsetof(HLFH, Version), from = offsetof(HLFH, Next);
  constexpr size_t to = offsetof(HLFH, Flags), tail = offsetof(HLFH, SequenceCopy);
  static_assert(version < from && from < to && to < tail && offsetof(HLFH, Last) < to &&
                offsetof(HLFH, Base) < from);
  return memcmp(a + version, b + version, from - version) == 0 &&
         memcmp(a + to, b + to, tail - to) == 0;
}

// What a completed extent leads to: the next one formatted ahead (linear
// log) or the completed one handed to the archive (archived log).  The
// archive calls take the control-state lock themselves.
//
// The control file is rewritten afterwards only when the completion changed
// more than its positions (the archive range, the extent list, a flag).
// Positions alone can wait for the next rewrite that something else makes
// due (a head move past its threshold, a reclaim, an added extent, the
// clean stop): after a crash the end of the log is found by the recovery
// scan, which reads from the control file's restart point until the pages
// stop, and a restart point older than the live one is still in the log
// (a reclaim writes the control file before it gives an extent away).
// Taken at once, the rewrite would cost the call after the completion a
// sync of its unsynced pages, a synchronous write of the partial page and
// the control file's own write, all on the path of the put that filled
// the extent.
u32 extentCompleted(VKLPDBCB* cb, u32 index) {
  const u32 flags = cb->Lfh.Flags;
  u32 rc = 0;
  if (flags & vklpLFH_ARCHIVED) {
    if (hasFlags(cb, vklpCB_RESEND_ARCHIVE)) {
      u32 first, last;
      {
        xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
        if (l.rc() != 0) return l.rc();
        first = cb->Lfh.ArchiveFirst;
        last = cb->Lfh.ArchiveLast;
      }
      if (first != vklpNONE) {
        for (u32 n = first;; n = (n + 1) % vklpEXTENT_NUMBERS) {
          rc = vklpgmar(cb, n);
          if (rc != 0 || n == last) break;
        }
        if (rc != 0) return rc;
      }
      clearFlags(cb, vklpCB_RESEND_ARCHIVE);
    }
    // From now on the completed extent is only read: reopen it so.
    vklpExtentHandle* old;
    u32 number;
    {
      xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
      if (l.rc() != 0) return l.rc();
      old = extentAt(cb, index);
      number = cb->Lfh.Extents[index];
      cb->Extents[index] = NULL_HSHMEMB;
    }
    if (old != nullptr) {
      rc = hpiCloseExtent(cb, old);
      if (rc != 0) return rc;
    }
    vklpExtentHandle* reopened = nullptr;
    rc = hpiOpenExtent(cb, number, 1, &reopened);
    {
      xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
      cb->Extents[index] = rc == 0 ? vklpHandleOf(reopened) : NULL_HSHMEMB;
      if (rc == 0) rc = l.rc();
    }
    if (rc == 0) rc = vklpgmar(cb, number);
  } else if (flags & vklpLFH_LINEAR) {
    rc = vklpgmfm(cb);
    if (rc == hrcE_VKLP_NOSPACE) rc = 0;
  }
  if (hasFlags(cb, vklpCB_CLEAN_STOP) &&
      (rc == hrcE_VKLO_QUE_BAD_HANDLE || rc == hrcE_VKLO_QUE_NOT_EXIST)) {
    rc = 0;
  }
  if (rc != 0) return rc;
  xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
  if (l.rc() != 0) return l.rc();
  if (!onlyPositionsMoved(cb->Lfh, cb->LfhWritten)) cb->SnapshotPending = 1;
  return 0;
}

// WriteBuffers and WriteBuffers2: one or more writes (one per extent
// touched) of count consecutive ring pages.
u32 writePages(VKLPDBCB* cb, const Variant& v, u32 first, u32 count, u32* held, u32 release,
               u32 copied, u32 advance, u32 tailMode, LSN candidate, LSN* hardened) {
  // The extents this call completed (one per extent boundary crossed).
  u32 completed[vklpMAX_EXTENTS];
  u32 completions = 0;
  // Where the next chunk goes: the end-of-log position at first, then the
  // page after the previous chunk (a tail page and its copy at P + 1 are
  // written but not advanced over).
  bool continuing = false;
  u32 nextX = 0, nextK = 0;
  u32 page = first;
  u32 remaining = count;
  while (remaining > 0) {
    u32 x, k, n, pages;
    vklpExtentHandle* extent = nullptr;
    bool writeControlFile = false;
    {
      xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
      if (l.rc() != 0) return l.rc();
      x = continuing ? nextX : cb->EndExtentIndex;
      k = continuing ? nextK : cb->EndPage;
      pages = vklpExtentPages(cb->Lfh);
      if (x >= cb->Lfh.ExtentCount || x >= vklpMAX_EXTENTS || pages == 0) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "Extent index", &x, sizeof x);
        record(v.function, kProbeInvalidLogFile, hrcE_VKLP_BADLOG, "Invalid log file", chain);
        return hrcE_VKLP_BADLOG;
      }
      if (k >= pages) {
        // Only a page at P + 1, when P is the last page of its extent.
        if (x + 1 < cb->Lfh.ExtentCount) {
          ++x;
          k = 0;
        } else if (v.second && remaining > 1) {
          record(v.function, kProbeMultiPageAtEnd, xecSTOP_ALL, "P/P EOL");
          return xecSTOP_ALL;
        } else {
          // The alternate slot is lost for this write.
          record(v.function, kProbeEndOfLog, 0, "P/P EOL");
          k = pages - 1;
        }
      }
      n = std::min(remaining, pages - k);
      if (cb->Lfh.Flags & vklpLFH_WRITE_FIRST) {
        cb->Lfh.Flags &= ~vklpLFH_WRITE_FIRST;
        cb->SnapshotPending = 0;
        cb->LfhWriteCopy = cb->Lfh;
        writeControlFile = true;
      }
      extent = extentAt(cb, x);
    }
    if (writeControlFile) {
      const u32 rc = vklpgsck(cb);
      if (rc != 0) return rc;
    }
    if (extent == nullptr || extent->File.Descriptor < 0) {
      record(v.function, kProbeInvalidLogFile, hrcE_VKLP_BADLOG, "Invalid log file");
      return hrcE_VKLP_BADLOG;
    }
    // The descriptor lies in shared memory: only one of this program's own
    // extent files is written.  The pages must lie in the ring.
    const int fd = vklpDescriptor(&extent->File);
    if (fd < 0) return vklpDamaged(cb, v.function, "Extent descriptor", extent->File.Descriptor);
    LogPage* buffer = page + n <= vklpBufferPageCount(cb)
                          ? vklpLogBuffer(cb, vklpREAD_PAGES + page + n)
                          : nullptr;
    if (buffer == nullptr) return vklpDamaged(cb, v.function, "BufferPages", cb->BufferPages);
    LogPage* pagesOut = buffer + vklpREAD_PAGES + page;
    u32 position = 0;
    u32 rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + k * vklpPAGE_SIZE), 0, &position);
    if (rc != 0) return rc;
    u32 length = n * vklpPAGE_SIZE;
    // Pages no committer waits for, over slots that hold nothing durable,
    // go without a sync (mayLeaveUnsynced); the next sync covers them.
    const bool unsynced = mayLeaveUnsynced(cb, pagesOut, n, release, advance);
    // Test builds: a crash in the middle of a synchronous write.  "torn"
    // cuts it 512 bytes into its first partial page (its last page when
    // none is partial); "oneslot" leaves its last page out (the P + 1 copy
    // of a tail page that goes to both slots).  These points, "scattered"
    // and "written" count synchronous writes only; "holes" and "unsynced"
    // the others.
    if (!unsynced && XCS_FAULT(v.torn) == XCS_FAULT_SHORT) {
      u32 j = 0;
      while (j + 1 < n && isFull(&pagesOut[j])) ++j;
      length = j * vklpPAGE_SIZE + kTornBytes;
    }
    if (!unsynced && XCS_FAULT(v.oneSlot) == XCS_FAULT_SHORT && n > 1) {
      length = (n - 1) * vklpPAGE_SIZE;
    }
    // Test builds: a write whose pages reached the disk out of order when
    // the crash came: every page but the first whole, the first only its
    // first 512 bytes (a tear no cut of a prefix can make).
    const bool scattered = !unsynced && XCS_FAULT(v.scattered) == XCS_FAULT_SHORT;
    // Test builds: a write without a sync whose even pages had not reached
    // the disk when the crash came (a cache writes back in any order).
    const bool holes = unsynced && XCS_FAULT(v.holes) == XCS_FAULT_SHORT;
    u32 written = 0;
    // A synchronous write that gives ring pages back goes to the file
    // first and is synced after its full pages are back with the
    // appenders (a partial page stays held until the sync has returned).
    const u32 early =
        !unsynced && !scattered && !holes && release && length == n * vklpPAGE_SIZE
            ? leadingFull(pagesOut, n)
            : 0;
    if (holes) {
      for (u32 j = 1; j < n && rc == 0; j += 2) {
        u32 one = 0;
        rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + (k + j) * vklpPAGE_SIZE), 0,
                      &position);
        if (rc == 0) rc = vklowrite(fd, pagesOut + j, vklpPAGE_SIZE, &one);
      }
      written = length;
      gHoled = true;
    } else if (scattered) {
      u32 later = 0;
      if (n > 1) {
        rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + (k + 1) * vklpPAGE_SIZE), 0,
                      &position);
        if (rc == 0) rc = vklowrite(fd, pagesOut + 1, (n - 1) * vklpPAGE_SIZE, &later);
        if (rc == 0) rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + k * vklpPAGE_SIZE), 0,
                                   &position);
      }
      if (rc == 0) rc = vklowrite(fd, pagesOut, kTornBytes, &written);
      written += later;
      length = (n - 1) * vklpPAGE_SIZE + kTornBytes;
    } else if (unsynced) {
      VKLT_SCOPE(vkltWRITE_UNSYNCED);
      rc = vklowrite(fd, pagesOut, length, &written);
    } else {
      VKLT_SCOPE(vkltWRITE_IO);
      rc = writeOut(fd, pagesOut, length, early == 0, &written);
    }
    VKLT_COUNT(vkltPAGES, length / vklpPAGE_SIZE);
    if (rc == 0 && written != length) rc = hrcE_VKLO_DISK;
    // A torn or scattered write of the tests is made synchronous after
    // the fact, as every write that may not be left unsynced.
    if (rc == 0 && !unsynced && (scattered || holes || length != n * vklpPAGE_SIZE)) {
      rc = syncAll(fd);
    }
    if (rc != 0) return rc;

    // A written page's order check, read while the writer holds it.
    u32 tailPages = 0;
    const auto checkOrder = [&](u32 j) {
      LogPage* p = &pagesOut[j];
      // A full tail page rewritten at P right after its write at P + 1
      // carries the hardened LSN already: only a page below it, or equal
      // to it further into the write, is out of order.
      const int order = vklpclsn(&p->PageLsn, hardened);
      if (order < 0 || (order == 0 && j > 0)) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "Page header", p, vklpPAGE_HEADER);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "VKLPDBCB", cb, static_cast<u16>(sizeof *cb));
        record(v.function, kProbeOldPage, 0, "Old pageLSN", chain);
      }
    };
    // The tail state a written page leaves and, when released, the page
    // given back to the appenders (it is no longer read after that).
    const auto settle = [&](u32 j) {
      LogPage* p = &pagesOut[j];
      const bool full = isFull(p);
      if (!v.second) {
        if (full) {
          clearFlags(cb, vklpCB_PARTIAL_TAIL);
          if (release) p->Flags |= vklpPAGE_STALE;
          ++cb->PingPongCount[std::min<u32>(cb->PartialWriteRun, 9)];
          cb->PartialWriteRun = 0;
        } else {
          setFlags(cb, vklpCB_PARTIAL_TAIL);
          if (copied) p->Flags |= vklpPAGE_STALE;
          ++cb->PartialWriteRun;
          ++tailPages;
        }
      } else if (full && release) {
        cb->TailPageState = vklpTAIL_NONE;
        p->Flags |= vklpPAGE_STALE;
        ++cb->PingPongCount[std::min<u32>(cb->PartialWriteRun, 9)];
        cb->PartialWriteRun = 0;
      } else {
        // A partial page, or the write at P + 1 of a page that has just
        // filled: a tail write, not advanced over.
        cb->TailPageState = tailMode;
        if (!full && copied) p->Flags |= vklpPAGE_STALE;
        ++tailPages;
      }
      if (release) {
        // A page of the writer's held set (take), given back once written.
        p->Flags &= static_cast<u8>(~vklpPAGE_FULL);
        vklpUnlock(&cb->PageLocks[page + j]);
        --*held;
      }
    };
    // The last page's LSN is taken while the writer still holds it: a
    // page given back below is the appenders' again at once (the fill
    // page of a ring that was full), and one refilled before this reads
    // it would move the written LSN past pages no write has taken yet,
    // which the next gather then stops at, never written nor given back.
    const LSN lastLsn = pagesOut[n - 1].PageLsn;
    if (early > 0) {
      // The full pages are in the file (the system's cache): readers find
      // them there, and the appenders may fill their ring pages again
      // while the sync runs.  The hardened LSN waits for the sync; a sync
      // that fails damages the log (fail), so nothing given back here is
      // ever taken for durable.
      const LSN givenBack = pagesOut[early - 1].PageLsn;
      for (u32 j = 0; j < early; ++j) {
        checkOrder(j);
        settle(j);
      }
      {
        xcsGuard<vklpDamagingLock> l(cb, cb->LsnStateLock);
        if (l.rc() != 0) return l.rc();
        cb->Written = givenBack;
      }
      // Test builds: the pages are back with the appenders, not yet synced
      // ("fail": the sync fails as fdatasync with EIO).
      if (XCS_FAULT(v.givenBack) == XCS_FAULT_FAIL) return vkloderr(fn11::WriteBuffers, EIO);
      rc = syncAll(fd);
      if (rc != 0) return rc;
    }
    if (unsynced) {
      noteUnsynced(fd, n);
      // Test builds: written, not yet synced; the hardened LSN stays.
      XCS_FAULT(v.unsynced);
    } else {
      // Test builds: the pages are on disk, the hardened LSN not yet
      // posted.
      XCS_FAULT(v.written);
    }

    for (u32 j = early; j < n; ++j) {
      checkOrder(j);
      settle(j);
    }
    if (v.second) cb->PartialWriteRun += tailPages;
    // Test builds: the pages given back, the written LSN not yet moved.
    XCS_FAULT("writePages.given");
    *hardened = lastLsn;
    {
      xcsGuard<vklpDamagingLock> l(cb, cb->LsnStateLock);
      if (l.rc() != 0) return l.rc();
      cb->Written = *hardened;
      // A synchronous write has put every page written so far on disk.
      if (!unsynced) harden(cb, candidate);
    }
    vklpExtentHandle* following = nullptr;
    bool headerDue = false;
    if (advance) {
      xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
      if (l.rc() != 0) return l.rc();
      if (x == cb->EndExtentIndex) {
        cb->EndPage += n - tailPages;
        if (cb->EndPage >= pages) {
          if (completions < vklpMAX_EXTENTS) completed[completions++] = x;
          cb->EndPage = 0;
          cb->EndExtentIndex = x + 1;
          if (x + 1 >= cb->Lfh.ExtentCount) return hrcE_VKLP_NOSPACE;
          following = extentAt(cb, x + 1);
          if (following == nullptr) return hrcE_VKLP_BADLOG;
          // The next page's offset 0: the last data byte is 5 before it.
          // A header that names it already (an extent made after this
          // one: a new circular extent, every extent of a linear log) is
          // not written again: the image is what its last write put on
          // disk.
          LSN firstLsn;
          vklpalsn(hardened, 5, &firstLsn);
          headerDue = vklpclsn(&firstLsn, &following->Header.FirstLsn) != 0;
          following->Header.FirstLsn = firstLsn;
        }
      }
    }
    if (following != nullptr) {
      // The header names the extent's first LSN: the pages before it are
      // on disk first, as every write before it was when all were
      // synchronous.  Written or not, the pages left unsynced lie in one
      // extent file.
      if (gUnsynced.files != 0) {
        rc = syncAll(-1);
        if (rc != 0) return rc;
        xcsGuard<vklpDamagingLock> l(cb, cb->LsnStateLock);
        if (l.rc() != 0) return l.rc();
        harden(cb, candidate);
      }
      if (headerDue) rc = vklpgulf(&following->Header, &following->File);
      if (rc != 0) return rc;
      // Test builds: the end of the log has entered an extent whose header
      // named its first LSN already; none of its pages is written yet.
      if (!headerDue) XCS_FAULT("extent.enteredNamed");
    }
    continuing = true;
    nextX = x;
    nextK = k + n;
    page += n;
    remaining -= n;
  }
  for (u32 i = 0; i < completions; ++i) {
    const u32 rc = extentCompleted(cb, completed[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

// One call of the writer: what it gathered, the locks it holds and its
// writes.
class PageWriter {
 public:
  PageWriter(VKLPDBCB* cb, u32 mode, bool second)
      : cb_(cb), mode_(mode), second_(second), pages_(cb->BufferPages) {}

  u32 run() {
    u32 rc = start();
    if (rc == 0 && !done_) {
      probe_ = kProbeAfterGathering;
      rc = writeAll();
    }
    if (rc == 0) rc = syncIfWaited();
    if (rc != 0) fail(rc);
    if (counted_) __atomic_fetch_add(&cb_->Notice.WritesDone, 1, __ATOMIC_RELEASE);
    return rc;
  }

 private:
  // Common start: the control-file snapshot, the flip of the completion
  // areas, the end of this write.
  u32 start() {
    // The ring as this call sees it, resolved once for the page count read
    // once: every page index below stays under that count.
    LogPage* buffer = pages_ == 0 || pages_ > vklpMAX_BUFFER_PAGES
                          ? nullptr
                          : vklpLogBuffer(cb_, pages_ + vklpREAD_PAGES);
    if (buffer == nullptr) return vklpDamaged(cb_, function(), "BufferPages", pages_);
    ring_ = buffer + vklpREAD_PAGES;
    {
      xcsGuard<vklpDamagingLock> l(cb_, cb_->ControlStateLock);
      if (l.rc() != 0) return l.rc();
      if (cb_->SnapshotPending) {
        cb_->SnapshotPending = 0;
        cb_->LfhWriteCopy = cb_->Lfh;
        snapshot_ = true;
      }
      candidate_ = cb_->FullPageRecordEnd;
    }
    u32 rc = hosResetWaitPostArea(vklz_krcbp, &cb_->WriteDone[1 - (cb_->FlipIndex & 1)]);
    if (rc != 0) return rc;
    LSN target;
    {
      xcsGuard<vklpDamagingLock> l(cb_, cb_->LsnStateLock);
      if (l.rc() != 0) return l.rc();
      cb_->CommitWaiters = 0;
      cb_->FlipIndex = 1 - (cb_->FlipIndex & 1);
      // This write takes the target as it stands: every committer that
      // raised it and counted on a promised write is in it.
      __atomic_store_n(&cb_->Notice.WritesStarted, cb_->Notice.WritesStarted + 1,
                       __ATOMIC_RELEASE);
      cb_->Notice.Promised = 0;
      counted_ = true;
      target = cb_->WriteTarget;
      if (mode_ == vklpWRITE_FULL_PAGES) {
        vklpPageStartLsn(&target);
        vklpdlsn(&target, 1, &target);
      }
      cb_->WriteInProgressEnd = target;
      hardened_ = cb_->Written;
    }
    end_ = target;
    if (vklpclsn(&hardened_, &end_) >= 0) {
      // Nothing to write.  A snapshot taken above stays pending, so the
      // control file still catches up at the next write.
      done_ = true;
      if (snapshot_) {
        xcsGuard<vklpDamagingLock> l(cb_, cb_->ControlStateLock);
        cb_->SnapshotPending = 1;
        return l.rc();
      }
    }
    return 0;
  }

  // The end of a call: pages written without a sync are synced when a
  // committer waits to see them on disk (the durable target above the
  // hardened LSN), or at the clean stop.  Otherwise they wait for a later
  // sync, and the hardened LSN stays below them.
  u32 syncIfWaited() {
    {
      xcsGuard<vklpDamagingLock> l(cb_, cb_->LsnStateLock);
      if (l.rc() != 0) return l.rc();
      if (!above(cb_->Written, cb_->Hardened)) return 0;
      if (!above(cb_->DurableTarget, cb_->Hardened) && !hasFlags(cb_, vklpCB_CLEAN_STOP) &&
          gUnsynced.files != 0) {
        return 0;
      }
    }
    const u32 rc = syncAll(-1);
    if (rc != 0) return rc;
    xcsGuard<vklpDamagingLock> l(cb_, cb_->LsnStateLock);
    if (l.rc() != 0) return l.rc();
    harden(cb_, candidate_);
    return 0;
  }

  static bool above(const LSN& a, const LSN& b) { return vklpclsn(&a, &b) > 0; }

  u32 writeAll() {
    bool more = true;
    while (more) {
      u32 rc = gather(&more);
      if (rc != 0) return rc;
      if (count_ == 0) break;
      rc = copyPartial();
      if (rc == 0) rc = second_ ? write2() : write1();
      if (rc != 0) return rc;
      u32 cursor = first_ + count_;
      if (partial_ && copied_ == 0) --cursor;
      cb_->WriteCursor = static_cast<u16>(cursor % pages_);
      if (partial_) break;
    }
    if (snapshot_) {
      const u32 rc = vklpgsck(cb_);
      if (rc != 0) return rc;
    }
    ++cb_->TotalIOCount[std::min<u32>(writes_, 4)];
    return 0;
  }

  // Step through the ring from the write cursor, holding each page: full
  // pages are sealed and counted; a partial page ends the pass, counted
  // when this write is to include it.  *more: the pass ran to the end of
  // the ring, so the next one starts at its beginning.
  u32 gather(bool* more) {
    *more = false;
    count_ = 0;
    partial_ = false;
    copied_ = 0;
    first_ = cb_->WriteCursor;
    if (first_ >= pages_) return vklpDamaged(cb_, function(), "WriteCursor", first_);
    for (u32 i = first_; i < pages_; ++i) {
      u32 rc = lockPage(i);
      if (rc != 0) return rc;
      LogPage* p = &ring_[i];
      if (vklpclsn(&p->PageLsn, &hardened_) <= 0) {
        unlockPage(i);
        return 0;
      }
      if (p->BytesUsed > vklpPAGE_DATA) {
        record(function(), probe_, hrcE_VKLP_BADLOG, "Bytes used");
        return hrcE_VKLP_BADLOG;
      }
      if (isFull(p)) {
        p->Checksum = vklpgsum(p);
        ++count_;
        continue;
      }
      // The page the appenders are filling.  It goes out when the write
      // ends in it, or to keep the control file's snapshot behind the
      // disk; a write of full pages only never takes it.
      LSN firstData;
      vklpdlsn(&p->PageLsn, p->BytesUsed - 1u, &firstData);
      const bool include = mode_ == vklpWRITE_TO_TARGET && p->BytesUsed > 0 &&
                           vklpclsn(&end_, &p->PageLsn) <= 0 &&
                           (vklpclsn(&end_, &firstData) >= 0 || snapshot_);
      if (!include) {
        unlockPage(i);
        return 0;
      }
      p->Flags |= vklpPAGE_FULL;
      p->Checksum = vklpgsum(p);
      ++count_;
      candidate_ = p->PageLsn;
      partial_ = true;
      return 0;
    }
    *more = true;
    return 0;
  }

  // The partial page's copy for the appenders (and, in TripleWrite, its
  // second image to write at P + 1), so that they go on while it is
  // written.
  u32 copyPartial() {
    if (!partial_) return 0;
    const u32 i = first_ + count_ - 1;
    LogPage* p = &ring_[i];
    const bool triple = second_ && !hasFlags(cb_, vklpCB_WRITE_INTEGRITY_B);
    u32 live;
    if (triple && i != pages_ - 1 && count_ + 1 < pages_ &&
        (count_ > 1 || cb_->TailPageState == vklpTAIL_NONE)) {
      // The second image is sealed like every page written: a reader that
      // tests checksums must find it whole.
      u32 rc = lockPage(i + 1);
      if (rc != 0) return rc;
      memcpy(&ring_[i + 1], p, vklpPAGE_SIZE);
      ++count_;
      copied_ = 2;
      live = (i + 2) % pages_;
    } else if (count_ < pages_) {
      copied_ = 1;
      live = (i + 1) % pages_;
    } else {
      return 0;
    }
    {
      xcsGuard<vklpDamagingLock> fill(cb_, cb_->PageLocks[live]);
      if (fill.rc() != 0) return fill.rc();
      LogPage* copy = &ring_[live];
      memcpy(copy, p, vklpPAGE_HEADER + p->BytesUsed);
      copy->Flags = static_cast<u8>(p->Flags & ~(vklpPAGE_FULL | vklpPAGE_STALE));
      cb_->FillCursor = static_cast<u16>(live);
    }
    // An appender waiting for the partial page sees the fill cursor moved.
    // The page stays in the held set: given back and taken again here, it
    // is given back for good by writePages or fail.
    vklpUnlock(&cb_->PageLocks[i]);
    return take(cb_, cb_->PageLocks[i]);
  }

  // DoubleWrite: a tail page whose newest version is at P (partial tail
  // pending) is continued at P + 1.  A version that is still partial then
  // leaves the bit clear, so the next version goes back to P: versions
  // alternate between the two slots and none is written over the newest
  // durable one.  (Writing every later version at P + 1 would let a torn
  // write there destroy the version before it, which committers were told
  // is on disk.)  A tail page that has filled is written at P + 1 and then
  // at P when its newest partial version is at P, and at P only when that
  // version is at P + 1; at P in a write of its own (filledTailLeads).
  u32 write1() {
    // A partial version of the first page is on disk: at P (the bit), or
    // at P + 1 (the page was written partial before).
    const bool onDisk = hasFlags(cb_, vklpCB_PARTIAL_TAIL) || cb_->PartialWriteRun > 0;
    if (hasFlags(cb_, vklpCB_PARTIAL_TAIL)) {
      u32 rc = nextSlot(+1);
      if (rc != 0) return rc;
      ++writes_;
      rc = WriteBuffers(cb_, first_, 1, &held_, 0, copied_, 0, candidate_, &hardened_);
      const u32 back = nextSlot(-1);
      if (rc == 0) rc = back;
      if (rc != 0) return rc;
      if (hasFlags(cb_, vklpCB_PARTIAL_TAIL)) {
        // Still partial: P keeps the version before, this one is at P + 1.
        clearFlags(cb_, vklpCB_PARTIAL_TAIL);
        ring_[first_].Flags &= static_cast<u8>(~vklpPAGE_FULL);
        unlockPage(first_);
        return 0;
      }
    }
    clearFlags(cb_, vklpCB_PARTIAL_TAIL);
    u32 first = first_, count = count_;
    if (filledTailLeads(onDisk, first, count)) {
      ++writes_;
      const u32 rc = WriteBuffers(cb_, first, 1, &held_, 1, copied_, 1, candidate_, &hardened_);
      if (rc != 0) return rc;
      ++first;
      --count;
    }
    // After a filled tail page's own write the rest lies beyond anything
    // durable; without one, the first page may be over a partial version.
    const bool clear = !onDisk || first != first_;
    if (const u32 rc = fullPagesAhead(clear, first, count, false); rc != 0) return rc;
    ++writes_;
    const Leave leave(!partial_ && clear);
    return WriteBuffers(cb_, first, count, &held_, 1, copied_, 1, candidate_, &hardened_);
  }

  // A write that took the whole ring (the appenders wait for its pages)
  // and ends in the partial page: its full pages go first, without a sync,
  // so that their ring pages come back at once and not only after the
  // sync that the partial page's write makes for both.
  u32 fullPagesAhead(bool clear, u32& first, u32& count, bool second) {
    const u32 images = partial_ ? (copied_ == 2 ? 2 : 1) : 0;
    if (!clear || images == 0 || count <= images || count_ + 2 < pages_) return 0;
    const u32 full = count - images;
    ++writes_;
    const Leave leave(true);
    const u32 rc = second ? WriteBuffers2(cb_, first, full, &held_, 1, copied_, 1, vklpTAIL_NONE,
                                          candidate_, &hardened_)
                          : WriteBuffers(cb_, first, full, &held_, 1, copied_, 1, candidate_,
                                         &hardened_);
    first += full;
    count -= full;
    return rc;
  }

  // The leave of mayLeaveUnsynced, for one write.
  struct Leave {
    explicit Leave(bool may) { gMayLeaveUnsynced = may; }
    ~Leave() { gMayLeaveUnsynced = false; }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
  };

  // Does the write begin with a tail page that has filled, a partial
  // version of which is on disk, with more pages after it?  It then goes to
  // P in a write of its own: in one write with the page after it, the disk
  // may put the later pages down first, and a crash could leave P torn
  // with P + 1 already overwritten, the page's durable records in neither
  // slot.
  bool filledTailLeads(bool onDisk, u32 first, u32 count) const {
    return onDisk && count > 1 && isFull(&ring_[first]);
  }

  // SingleWrite and TripleWrite.
  u32 write2() {
    u32 first = first_, count = count_;
    // A partial version of the first page on disk, at P or P + 1.
    const bool onDisk = cb_->TailPageState != vklpTAIL_NONE || cb_->PartialWriteRun > 0;
    if (!hasFlags(cb_, vklpCB_WRITE_INTEGRITY_B)) {
      const u32 state = cb_->TailPageState;
      const bool onlyPartial = partial_ && count_ - (copied_ == 2 ? 1 : 0) == 1;
      if (state == vklpTAIL_OWN || (onlyPartial && (state & vklpTAIL_OWN))) {
        // The newest version is at P: this one goes to P + 1.
        u32 rc = nextSlot(+1);
        if (rc != 0) return rc;
        ++writes_;
        rc = WriteBuffers2(cb_, first, 1, &held_, onlyPartial ? 1 : 0, copied_, 0, vklpTAIL_NEXT,
                           candidate_, &hardened_);
        const u32 back = nextSlot(-1);
        if (rc == 0) rc = back;
        if (rc != 0 || onlyPartial) return rc;
      }
      if ((!onlyPartial && (state & vklpTAIL_NEXT)) ||
          filledTailLeads(state == vklpTAIL_OWN, first, count)) {
        // The tail page has filled and its newest partial version is at
        // P + 1 (or was at P and has just gone to P + 1): it goes to P
        // now, alone, and the rest follows it.
        ++writes_;
        const u32 rc = WriteBuffers2(cb_, first, 1, &held_, 1, copied_, 1, vklpTAIL_NONE,
                                     candidate_, &hardened_);
        if (rc != 0) return rc;
        ++first;
        --count;
        if (count == 0) return 0;
      }
    }
    const u32 tail = !partial_ ? vklpTAIL_NONE : copied_ == 2 ? vklpTAIL_BOTH : vklpTAIL_OWN;
    const bool clear = !onDisk || first != first_;
    if (const u32 rc = fullPagesAhead(clear, first, count, true); rc != 0) return rc;
    ++writes_;
    const Leave leave(!partial_ && clear);
    return WriteBuffers2(cb_, first, count, &held_, 1, copied_, 1, tail, candidate_, &hardened_);
  }

  // Moves the end-of-log page by one for a write at P + 1, and back.
  u32 nextSlot(int step) {
    xcsGuard<vklpDamagingLock> l(cb_, cb_->ControlStateLock);
    cb_->EndPage = static_cast<u32>(static_cast<int>(cb_->EndPage) + step);
    return l.rc();
  }

  u32 lockPage(u32 i) {
    const u32 rc = take(cb_, cb_->PageLocks[i]);
    if (rc == 0) {
      ++held_;
      last_ = i;
    }
    return rc;
  }
  // A page of the held set given back before the write (see take).
  void unlockPage(u32 i) {
    vklpUnlock(&cb_->PageLocks[i]);
    --held_;
    if (i == last_) --last_;
  }

  fn11::Row function() const { return second_ ? fn11::vklpgwlp2 : fn11::vklpgwlp; }

  // The pages still held are the last ones locked (writes release them in
  // ring order); the log is damaged from now on.
  void fail(u32 rc) {
    for (u32 i = 0; i < held_; ++i) vklpUnlock(&cb_->PageLocks[last_ - i]);
    held_ = 0;
    cb_->RecoveryState = hrcE_VKLP_BADLOG;
    vklperr(function(), probe_, rc);
  }

  VKLPDBCB* cb_;
  u32 mode_;
  bool second_;
  u32 pages_;
  LogPage* ring_ = nullptr;  // ring page 0, for pages_ pages
  u32 probe_ = kProbeBeforeGathering;
  bool done_ = false;
  bool snapshot_ = false;
  bool counted_ = false;  // in the write notice's count of writes begun
  LSN candidate_{};
  LSN hardened_{};
  LSN end_{};
  // This pass: the first ring page, the pages counted (with a TripleWrite
  // second image), whether the last is the partial page and its copies.
  u32 first_ = 0;
  u32 count_ = 0;
  bool partial_ = false;
  u32 copied_ = 0;
  u32 held_ = 0;
  u32 last_ = 0;
  u32 writes_ = 0;
};

}  // namespace

VKL_INTERNAL u32 vklpgsum(LogPage* page) {
  XTR_FUNCTION(fn11::vklpgsum);
  const u32 used = std::min<u32>(page->BytesUsed, vklpPAGE_DATA);
  u8* bytes = reinterpret_cast<u8*>(page);
  u32 words = (vklpPAGE_SIZE - vklpPAGE_TRAILER) / 4;
  if (vklpPAGE_DATA - used >= 20) {
    memset(bytes + vklpPAGE_HEADER + used, 0, vklpPAGE_DATA - used);
    words = (used + 17) / 4;
  }
  u32 sum = 0;
  for (u32 w = 0; w < words; ++w) {
    u32 word;
    memcpy(&word, bytes + 4 * w, sizeof word);
    sum ^= word;
  }
  XTR_RETURN(sum);
}

VKL_INTERNAL u32 WriteBuffers(VKLPDBCB* cb, u32 first, u32 count, u32* held, u32 release,
                              u32 copied, u32 advance, LSN candidate, LSN* hardened) {
  XTR_FUNCTION(fn11::WriteBuffers);
  XTR_RETURN(writePages(cb, kDouble, first, count, held, release, copied, advance, 0, candidate,
                        hardened));
}

VKL_INTERNAL u32 WriteBuffers2(VKLPDBCB* cb, u32 first, u32 count, u32* held, u32 release,
                               u32 copied, u32 advance, u32 tailMode, LSN candidate,
                               LSN* hardened) {
  XTR_FUNCTION(fn11::WriteBuffers2);
  XTR_RETURN(writePages(cb, kSecond, first, count, held, release, copied, advance, tailMode,
                        candidate, hardened));
}

VKL_INTERNAL u32 vklpgwlp(VKLPDBCB* cb, u32 mode) {
  XTR_FUNCTION(fn11::vklpgwlp);
  VKLT_SCOPE(vkltWRITER);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  if (hasFlags(cb, vklpCB_WRITE_INTEGRITY_A)) XTR_RETURN(vklpgwlp2(cb, mode));
  XTR_RETURN(PageWriter(cb, mode, false).run());
}

VKL_INTERNAL u32 vklpgwlp2(VKLPDBCB* cb, u32 mode) {
  XTR_FUNCTION(fn11::vklpgwlp2);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  XTR_RETURN(PageWriter(cb, mode, true).run());
}

VKL_INTERNAL u32 vklpSyncUnsynced(VKLPDBCB*) {
  // The hardened LSN follows at the end of the writer's call
  // (syncIfWaited), with the write-completed LSN.
  return gUnsynced.files == 0 ? 0 : syncAll(-1);
}

VKL_INTERNAL void vklpForgetUnsynced(int fd) {
  for (u32 i = 0; i < gUnsynced.files; ++i) {
    if (gUnsynced.fds[i] != fd) continue;
    gUnsynced.fds[i] = gUnsynced.fds[--gUnsynced.files];
    return;
  }
}

VKL_INTERNAL u32 vklpgsck(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgsck);
  VKLT_SCOPE(vkltCONTROL_FILE);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  // The control file describes the log the pages written so far make: they
  // are on disk before it, as when every page write was synchronous.
  u32 rc = vklpSyncUnsynced(cb);
  if (rc != 0) XTR_RETURN(rc);
  rc = vklpgulf(&cb->LfhWriteCopy, &cb->ControlFile);
  if (rc != 0) XTR_RETURN(rc);
  u32 low = 0, high = 0;
  bool removals = false;
  {
    xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
    if (l.rc() != 0) XTR_RETURN(l.rc());
    // The live image follows the sequence of the copy just written.
    cb->Lfh.Sequence = cb->Lfh.SequenceCopy = cb->LfhWriteCopy.Sequence;
    cb->LfhWritten = cb->LfhWriteCopy;
    removals = (cb->ReportFlags & vklpREPORT_REMOVED_PENDING) != 0;
    low = cb->RemovedLow;
    high = cb->RemovedHigh;
  }
  if (!removals) XTR_RETURN(0);
  // The control file no longer names these extents: their files go.  The
  // range is a circular log's, so it spans at most the list's room; a
  // wider one (its words lie in shared memory) is damage.
  low %= vklpEXTENT_NUMBERS;
  high %= vklpEXTENT_NUMBERS;
  if ((high + vklpEXTENT_NUMBERS - low) % vklpEXTENT_NUMBERS >= vklpMAX_EXTENTS) {
    XTR_RETURN(vklpDamaged(cb, fn11::vklpgsck, "RemovedHigh", high));
  }
  std::string path;
  for (u32 n = low;; n = (n + 1) % vklpEXTENT_NUMBERS) {
    path = vklpOwnExtentPath(n);
    rc = vklodelete(path.c_str());
    if (rc == hrcE_VKLO_FNEX) rc = 0;
    if (rc != 0) XTR_RETURN(rc);
    if (n == high) break;
  }
  rc = vklpSyncDirectory(path.c_str());
  xcsGuard<vklpDamagingLock> l(cb, cb->ControlStateLock);
  cb->ReportFlags &= ~vklpREPORT_REMOVED_PENDING;
  if (rc == 0) rc = l.rc();
  XTR_RETURN(rc);
}
