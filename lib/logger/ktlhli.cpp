// The logger's anchors and lifecycle: creating and deleting a log, starting
// the logger (anchors in "HMEMSET", configuration, the control block, the
// clean-or-crash restart decision, the log buffer, the auxiliary log
// programs) and stopping it, attaching and detaching its users, and the
// two look-ups that need a started log.
//
// A start that fails is undone completely: programs stopped, control block
// and anchors freed, the set destroyed.  The log states and their moves are
// drawn in README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vklpcb.h"
#include "zll.h"

namespace {

constexpr u32 kAnchorSize = sizeof(LoggerGlobalAnchor);
constexpr char kActive[] = "active/";
constexpr u32 kStopWaitSeconds = 5;

bool isStop(u32 rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// A host failure as an entry point returns it: storage, unexpected and stop
// codes and the operation's one expected state code pass, anything else is
// recorded and becomes hrcE_UNEXPECTED_ERROR.
u32 hostFailure(fn11::Row fn, u32 rc, u32 expected) {
  if (rc == 0 || rc == hrcE_STORAGE_NOT_AVAILABLE || rc == hrcE_UNEXPECTED_ERROR || isStop(rc) ||
      rc == expected) {
    return rc;
  }
  vklperr(fn, 0, rc);
  return hrcE_UNEXPECTED_ERROR;
}

// A chain of named dumps for one first-failure record.
class Dumps {
 public:
  Dumps& add(const char* name, const void* data, size_t length) {
    xcsBuildDumpPtr(&chain_, chain_ == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, name, data,
                    static_cast<u16>(length));
    return *this;
  }
  Dumps& text(const char* name, const char* s) {
    return add(name, s != nullptr ? s : "", s != nullptr ? strnlen(s, 4096) + 1 : 1);
  }
  void record(fn11::Row fn, u32 probe, u32 rc) {
    xcsPDCR(fn, probe, rc, xcsMakeInserts(rc), chain_, 0);
    chain_ = nullptr;
  }

 private:
  DumpChain* chain_ = nullptr;
};

// The log path as the control block keeps it, ending in "/"; empty when
// there is none or when its active directory (path, "active/", NUL) does
// not fit the control block's field.  A longer path is never cut: a cut
// path would name another directory.
std::string fittingLogPath(const char* path) {
  if (path == nullptr || *path == '\0') return "";
  std::string p(path);
  if (p.back() != '/') p += '/';
  if (p.size() + sizeof kActive > sizeof(VKLPDBCB::ActiveDirectory)) return "";
  return p;
}

// The control block as the process that makes or ends the log resolves
// it, before and after its eyecatcher is set.
VKLPDBCB* controlBlockOf(const LoggerGlobalAnchor* a) { return vklpControlBlockOf(a, 1); }

// Copies the instance strings and the bin directory into a new anchor.
void fillInstance(LoggerGlobalAnchor* a, const char* name, const char* data, const char* bin) {
  vklpCopyText(a->InstanceName, name != nullptr ? name : "");
  vklpCopyText(a->InstanceData, data != nullptr ? data : "");
  vklpCopyText(a->BinDirectory, bin);
}


// The log kind of a control file as the auxiliary programs' stop mode:
// archived 5, linear 3, circular 0 (its log I/O program stops in vklpterm).
u32 stopMode(const VKLPDBCB* cb) {
  if (cb == nullptr) return 0;
  if (cb->Lfh.Flags & vklpLFH_ARCHIVED) return vklpAUX_STOP | vklpAUX_ARCHIVE;
  if (cb->Lfh.Flags & vklpLFH_LINEAR) return vklpAUX_STOP | vklpAUX_FORMAT;
  return 0;
}

// Stops the auxiliary programs of the log's kind and the log I/O program,
// and frees the control block's locks and buffer: failures are recorded
// (probes firstProbe and firstProbe + 1) and combined into rc as
// hrcE_UNEXPECTED_ERROR unless they are stop codes.
u32 stopPrograms(VKLPDBCB* cb, fn11::Row fn, u32 firstProbe, u32 rc) {
  auto step = [&](u32 code, u32 probe) {
    if (code == 0) return;
    vklperr(fn, probe, code);
    rc = hliCombine(rc, isStop(code) ? code : hrcE_UNEXPECTED_ERROR);
  };
  if (const u32 mode = stopMode(cb); mode != 0) step(vklpgith(cb, mode), firstProbe);
  step(vklpterm(cb), firstProbe + 1);
  return rc;
}

// The locks and wait/post areas of the control block in creation order
// (deleted in the same order); a mutex has its kind, an area kind 0.
struct SemRow {
  HostMutex VKLPDBCB::*Mutex;
  WaitPostArea VKLPDBCB::*Area;
  u32 Kind;
};
constexpr SemRow kSems[] = {
    {&VKLPDBCB::ControlStateLock, nullptr, hosMUTEX_PLAIN},
    {&VKLPDBCB::LsnStateLock, nullptr, hosMUTEX_SPIN},
    {&VKLPDBCB::IoRequestLock, nullptr, hosMUTEX_NEVER_SPIN},
    {&VKLPDBCB::ReadPageLock, nullptr, hosMUTEX_SPIN},
    {&VKLPDBCB::AppendLock, nullptr, hosMUTEX_PLAIN},
    {&VKLPDBCB::SpareLock, nullptr, hosMUTEX_SPIN},
    {nullptr, &VKLPDBCB::RequestArea, 0},
    {nullptr, &VKLPDBCB::ReplyArea, 0},
    {nullptr, nullptr, 0},  // WriteDone[0]
    {nullptr, nullptr, 1},  // WriteDone[1]
    {&VKLPDBCB::ArchiveProgramLock, nullptr, hosMUTEX_PLAIN},
    {&VKLPDBCB::RestartLsnLock, nullptr, hosMUTEX_SPIN},
};

template <typename T>
bool isZero(const T& v) {
  static const T zero{};
  return memcmp(&v, &zero, sizeof v) == 0;
}

// Deletes a mutex or area made by InitDBCBSems, once: the block is zeroed
// at allocation and the handle cleared after the delete, so a start undone
// after a partial InitDBCBSems deletes only what exists.
u32 deleteMutex(HostMutex* m) {
  if (isZero(m->Block)) return 0;
  const u32 rc = hosDeleteMutexSem(vklz_krcbp, m);
  memset(m, 0, sizeof *m);
  return rc;
}
u32 deleteArea(WaitPostArea* w) {
  if (isZero(w->Event)) return 0;
  const u32 rc = hosDeleteWaitPostArea(vklz_krcbp, w);
  memset(w, 0, sizeof *w);
  return rc;
}
WaitPostArea* areaOf(VKLPDBCB* cb, const SemRow& row) {
  return row.Area != nullptr ? &(cb->*row.Area) : &cb->WriteDone[row.Kind];
}

// Deletes every lock and area of the control block that exists, in
// creation order, then the buffer-page locks.
u32 deleteSems(VKLPDBCB* cb) {
  u32 rc = 0;
  for (const SemRow& row : kSems) {
    rc = hliCombine(rc, row.Mutex != nullptr ? deleteMutex(&(cb->*row.Mutex))
                                             : deleteArea(areaOf(cb, row)));
  }
  for (HostMutex& m : cb->PageLocks) rc = hliCombine(rc, deleteMutex(&m));
  return rc;
}

// An extent's bytes; 0 for a page count no log has (they fit 32 bits).
std::uint64_t extentBytes(const VKLPDBCB* cb) {
  return static_cast<std::uint64_t>(vklpExtentPages(cb->Lfh)) * vklpPAGE_SIZE;
}

// q := a / divisor with the logger's 64-by-32 division.
LSN divide(const LSN& a, u32 divisor, u32* remainder) {
  LSN q;
  hliBigFatDivide(&a, divisor, &q, remainder);
  return q;
}

// The log's own figures after a start, written back into the caller's
// configuration: counts and extent pages from the control file, the
// buffer pages in use, the kind the control file records.
void reportConfiguration(const VKLPDBCB* cb, HCFG* config) {
  config->PrimaryFiles = cb->Lfh.Primary;
  config->SecondaryFiles = cb->Lfh.Secondary;
  config->FilePages = static_cast<u16>(cb->Lfh.ExtentPages);
  config->BufferPages = static_cast<u16>(cb->BufferPages);
  if (cb->Lfh.Flags & vklpLFH_ARCHIVED) {
    config->LogType = hlgLOGTYPE_ARCHIVED;
  } else if (cb->Lfh.Flags & vklpLFH_LINEAR) {
    config->LogType = hlgLOGTYPE_LINEAR;
  } else {
    config->LogType = hlgLOGTYPE_CIRCULAR;
  }
}

// Usable log space: floor((pages - 1) x 4078 / 100) x percent per extent,
// times the extents of the log.  The log's figure saturates instead of
// wrapping: a large log with large extents has more than 4 GB usable.
void computeUsableSpace(LoggerGlobalAnchor* a, const VKLPDBCB* cb) {
  const std::uint64_t pages = cb->Lfh.ExtentPages;
  const std::uint64_t perExtent =
      (pages == 0 ? 0 : (pages - 1) * vklpPAGE_DATA / 100) * a->UsableSpacePercent;
  const std::uint64_t log = perExtent * (cb->Lfh.Primary + cb->Lfh.Secondary);
  auto clamp = [](std::uint64_t v) { return static_cast<u32>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
  a->UsableBytesPerExtent = clamp(perExtent);
  a->UsableBytesOfLog = clamp(log);
}

// This process's logger users, so that a stop in one thread can keep the
// users of every other thread off the set before it takes the set away
// (hosTerminate in create mode destroys it for the whole process).  The
// mutex is the first lock of the logger: hlgInitialise holds it from its
// connection to the registration of its user, hlgTerminate while it
// unregisters, hlgStopLog while it marks the users of its log stopped and
// while it destroys the set, so that nobody connects to a set being taken
// away or is left on it.  It is never held while a call waits for the log
// I/O program.
struct ProcessUsers {
  std::mutex Mutex;
  std::vector<LoggerLocalAnchor*> Anchors;
  std::vector<const LoggerGlobalAnchor*> Stopping;  // sets a thread of ours is stopping

  bool stopping(const LoggerGlobalAnchor* a) const {
    return std::find(Stopping.begin(), Stopping.end(), a) != Stopping.end();
  }
  void drop(LoggerLocalAnchor* l) {
    Anchors.erase(std::remove(Anchors.begin(), Anchors.end(), l), Anchors.end());
  }
  // Has a user of the set a call in progress?
  bool busy(const LoggerGlobalAnchor* a) const {
    for (const LoggerLocalAnchor* l : Anchors) {
      if (l->Global == a && __atomic_load_n(&l->Calls, __ATOMIC_SEQ_CST) != 0) return true;
    }
    return false;
  }
};
ProcessUsers& processUsers() {
  static ProcessUsers users;
  return users;
}

// The register's mutex held for a scope, noted for the lock-order watch.
class UsersLock {
 public:
  explicit UsersLock(ProcessUsers& users) : mutex_(&users.Mutex) {}
  xcsRC take() {
    xcsLockRankCheck(krank::LoggerUsers, 0);
    mutex_->lock();
    xcsLockRankTaken(krank::LoggerUsers, mutex_);
    return 0;
  }
  xcsRC give() {
    xcsLockRankGiven(mutex_);
    mutex_->unlock();
    return 0;
  }

 private:
  std::mutex* mutex_;
};

// How long a stop waits for the calls in progress of this process's other
// users (they end on the answers of the log I/O program, which still runs).
constexpr auto kCallsEndWait = std::chrono::seconds(60);

// Marks this process's users of the set stopped, so that their next call
// is refused without touching the set, and waits for the calls they have
// in progress; false when the set is being stopped already.
bool keepUsersOff(const LoggerGlobalAnchor* a) {
  ProcessUsers& p = processUsers();
  {
    xcsGuard<UsersLock> lock(p);
    if (p.stopping(a)) return false;
    p.Stopping.push_back(a);
    for (LoggerLocalAnchor* l : p.Anchors) {
      if (l->Global == a) __atomic_store_n(&l->State, hliLOCAL_STOPPED, __ATOMIC_SEQ_CST);
    }
  }
  const auto until = std::chrono::steady_clock::now() + kCallsEndWait;
  for (;;) {
    {
      xcsGuard<UsersLock> lock(p);
      if (!p.busy(a)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      // A call that does not end is left; the set goes all the same.
      vklperr(fn11::hlgStopLog, 3, hrcE_UNEXPECTED_ERROR);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The control block of a user of a started log; none otherwise.
VKLPDBCB* startedControlBlock(const LoggerLocalAnchor* local) {
  if (local == nullptr || local->Global == nullptr) return nullptr;
  return (local->Global->State & vklpSTATE_STARTED) != 0 ? local->ControlBlock : nullptr;
}

}  // namespace

VKL_INTERNAL u32 hliCombine(u32 kept, u32 next) {
  if (next == 0) return kept;
  if (kept == 0 || next == xecSTOP_ALL || (next == xecSTOP && kept != xecSTOP_ALL)) return next;
  return kept;
}

// ---------------------------------------------------------------------------
// Anchors.
// ---------------------------------------------------------------------------

VKL_INTERNAL u32 hliGlobalAnchorInit(LoggerGlobalAnchor* a) {
  XTR_FUNCTION(fn11::hliGlobalAnchorInit);
  if (a == nullptr) XTR_RETURN(xecSTOP_ALL);
  a->State = 0;
  a->UserCount = 0;
  memset(a->Reserved, 0, sizeof a->Reserved);
  // Deletion closes only the creation handles that were opened.
  a->Creation.Handles[0] = a->Creation.Handles[1] = -1;
  u32 rc = hosCreateMutexSem(a, hosMUTEX_SPIN, &a->AnchorMutex);
  if (rc != 0) XTR_RETURN(rc);
  void* block = nullptr;
  rc = hosAllocateSharedMem(a, sizeof(VKLPDBCB), 0, &block);
  if (rc == 0) {
    memset(block, 0, sizeof(VKLPDBCB));
    a->ControlBlock = vklpHandleOf(block);
    rc = hosCreateWaitPostArea(a, &a->StartHandshake);
  } else if (!isStop(rc)) {
    vklperr(fn11::hliGlobalAnchorInit, 0, rc);
  }
  if (rc != 0 && !isStop(rc)) {
    if (block != nullptr) hosFreeSharedMem(a, block);
    a->ControlBlock = NULL_HSHMEMB;
    hosDeleteMutexSem(a, &a->AnchorMutex);
    memset(&a->AnchorMutex, 0, sizeof a->AnchorMutex);
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 hliGlobalAnchorTerm(LoggerGlobalAnchor* a) {
  XTR_FUNCTION(fn11::hliGlobalAnchorTerm);
  if (a == nullptr) XTR_RETURN(0);
  u32 rc = hosDeleteMutexSem(a, &a->AnchorMutex);
  if (isStop(rc)) XTR_RETURN(rc);
  void* block = vklpResolveBlock(&a->ControlBlock, sizeof(VKLPDBCB));
  a->ControlBlock = NULL_HSHMEMB;
  rc = hliCombine(rc, hosDeleteWaitPostArea(a, &a->StartHandshake));
  if (isStop(rc)) XTR_RETURN(rc);
  if (block != nullptr) rc = hliCombine(rc, hosFreeSharedMem(a, block));
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 hliCreateLocalAnchor(LoggerGlobalAnchor* a, LoggerLocalAnchor** local) {
  XTR_FUNCTION(fn11::hliCreateLocalAnchor);
  if (local == nullptr) XTR_RETURN(xecSTOP_ALL);
  *local = nullptr;
  void* p = nullptr;
  const u32 rc = hosAllocatePrivateMem(a, sizeof(LoggerLocalAnchor), &p);
  if (rc != 0) XTR_RETURN(rc);
  auto* l = static_cast<LoggerLocalAnchor*>(p);
  memset(l, 0, sizeof *l);
  l->Global = a;
  l->ControlBlock = controlBlockOf(a);
  *local = l;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 hliDeleteLocalAnchor(LoggerLocalAnchor* local) {
  XTR_FUNCTION(fn11::hliDeleteLocalAnchor);
  if (local == nullptr) XTR_RETURN(0);
  local->State = 0;
  XTR_RETURN(hosFreePrivateMem(local->Global, local));
}

// ---------------------------------------------------------------------------
// Configuration and the control block.
// ---------------------------------------------------------------------------

VKL_INTERNAL u32 hliConfigureLog(LoggerGlobalAnchor* a, const char* logPath, const HCFG* config) {
  XTR_FUNCTION(fn11::hliConfigureLog);
  VKLPDBCB* cb = controlBlockOf(a);
  if (cb == nullptr || config == nullptr) {
    vklperr(fn11::hliConfigureLog, 1, xecSTOP_ALL);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  u32 rc = 0;
  cb->ConfiguredPrimary = config->PrimaryFiles;
  cb->ConfiguredSecondary = config->SecondaryFiles;
  cb->ConfiguredBufferPages = config->BufferPages;
  cb->ExtentUsagePercent = config->ExtentUsagePercent;
  a->UsableSpacePercent = config->UsableSpacePercent;
  a->GroupCommitWaiters = config->GroupCommitWaiters;
  a->DiscountedUsers = config->DiscountedUsers;
  a->GroupCommitWaitLimit = config->GroupCommitRounds;
  a->ShortRequestTimeout = config->ShortTimeout;
  a->LongRequestTimeout = config->LongTimeout;
  const u16 type = config->LogType;
  // One lock per buffer page: a count the control block has no room for
  // (or a buffer without write pages) is refused, not cut.
  const bool badBuffer = config->BufferPages == 0 || config->BufferPages > vklpMAX_BUFFER_PAGES;
  if ((type != hlgLOGTYPE_CIRCULAR && type != hlgLOGTYPE_LINEAR && type != hlgLOGTYPE_ARCHIVED) ||
      badBuffer) {
    Dumps().add("Log Config", config, sizeof *config)
        .record(fn11::hliConfigureLog, 0, xecF_E_INVALID_PARAMETER_VALUE);
    rc = hrcE_BAD_PARAMETER;
  }
  cb->Flags &= ~(vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B);
  const char* integrity;
  if (config->WriteIntegrity == hlgWRITE_DOUBLE) {
    integrity = "DoubleWrite";
  } else if (config->WriteIntegrity == hlgWRITE_SINGLE) {
    integrity = "SingleWrite";
    cb->Flags |= vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B;
  } else {
    integrity = "TripleWrite";
    cb->Flags |= vklpCB_WRITE_INTEGRITY_A;
  }
  xtr_parms("%s:%d - %s", "LogWriteIntegrity", config->WriteIntegrity, integrity);
  vklpCopyText(cb->LogPath, fittingLogPath(logPath).c_str());
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 InitDBCBSems(VKLPDBCB* cb, u32 bufferPages) {
  XTR_FUNCTION(fn11::InitDBCBSems);
  if (cb == nullptr || bufferPages > vklpMAX_BUFFER_PAGES) XTR_RETURN(xecSTOP_ALL);
  u32 rc = 0;
  for (const SemRow& row : kSems) {
    rc = row.Mutex != nullptr ? hosCreateMutexSem(vklz_krcbp, row.Kind, &(cb->*row.Mutex))
                              : hosCreateWaitPostArea(vklz_krcbp, areaOf(cb, row));
    if (rc != 0) break;
  }
  for (u32 i = 0; rc == 0 && i < bufferPages; ++i) {
    rc = hosCreateMutexSem(vklz_krcbp, hosMUTEX_SPIN, &cb->PageLocks[i]);
  }
  if (rc != 0 && !isStop(rc)) deleteSems(cb);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpinit(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpinit);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  // The count the buffer is made with (vklpgint) is the count of page
  // locks made here: one read of the shared word for both.
  const u16 pages = __atomic_load_n(&cb->ConfiguredBufferPages, __ATOMIC_RELAXED);
  u32 rc = InitDBCBSems(cb, pages);
  cb->ConfiguredBufferPages = pages;
  if (rc != 0) XTR_RETURN(rc);
  memcpy(cb->Eyecatcher, "VKLPDBCB", sizeof cb->Eyecatcher);
  XTR_RETURN(vklpgint(cb));
}

VKL_INTERNAL u32 vklpgcfg(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgcfg);
  // A larger count takes effect at once; a smaller one only when no
  // recovery is pending, so a crash restart shrinks the log only after the
  // recovery scan has reached its end.
  auto reconcile = [&](u16& recorded, u16 configured) {
    if (configured > recorded || (configured < recorded && cb->RecoveryState == 0)) {
      recorded = configured;
    }
  };
  reconcile(cb->Lfh.Primary, cb->ConfiguredPrimary);
  reconcile(cb->Lfh.Secondary, cb->ConfiguredSecondary);
  cb->Lfh.HeadMoveThreshold = static_cast<u32>(static_cast<std::uint64_t>(cb->ExtentUsagePercent) *
                                               cb->Lfh.ExtentPages * vklpPAGE_SIZE / 100);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgint(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgint);
  LoggerGlobalAnchor* a = vklz_krcbp;
  cb->LogIoRunning = 0;
  vklpgihb(&cb->ControlFile);
  // The paths are this process's own (its caller's log path); the control
  // block's copies are for the other processes to compare.
  const vklpOwnLog own = vklpOwn();
  u32 rc = vklpgolf(vklpOwnControlFile().c_str(), &cb->Lfh, &cb->ControlFile);
  if (rc != 0) XTR_RETURN(rc);
  // A log larger than the control file can describe is refused here,
  // before any program or reader takes its extent list.
  rc = vklpRefuseOversizedLog(cb->Lfh, fn11::vklpgint, 0xcc);
  if (rc != 0) {
    vklpgclf(&cb->ControlFile);
    XTR_RETURN(rc);
  }
  vklpCopyText(cb->ActiveDirectory, own.ActiveDirectory.c_str());
  int active = -1;
  rc = vkloopendir(own.ActiveDirectory.c_str(), &active);
  if (rc == 0) {
    close(active);
  } else {
    vklpgclf(&cb->ControlFile);
    XTR_RETURN(rc);
  }
  // The clean-stop flag is the same bit as "write the control file before
  // the next page write": the first page write after a start clears it.
  u32 result = 0;
  if (cb->Lfh.Flags & vklpLFH_WRITE_FIRST) {
    cb->RecoveryState = 0;
  } else {
    cb->RecoveryState = hrcE_VKLP_RECOVERY;
    result = hrcE_VKLP_RECOVERY;
  }
  vklpgcfg(cb);
  if (a->GroupCommitWaiters == 1) a->GroupCommitWaiters = 0;
  cb->Margin = static_cast<u32>(
      2 * (static_cast<std::uint64_t>(cb->Lfh.Primary) * cb->Lfh.ExtentPages * vklpPAGE_DATA / 100));
  cb->Lfh.Flags &= ~vklpLFH_EXIT_FAILED;
  cb->Hardened = cb->Written = cb->Lfh.Last;
  // Every page read is tested against its checksum: a torn page must not
  // pass as data, nor win over the sound copy of a tail page.
  cb->Flags |= vklpCB_PAGE_CHECK;

  cb->FirstReadPage = 0;
  const u32 pages = __atomic_load_n(&cb->ConfiguredBufferPages, __ATOMIC_RELAXED);
  if (pages == 0 || pages > vklpMAX_BUFFER_PAGES) {
    vklpgclf(&cb->ControlFile);
    XTR_RETURN(vklpDamaged(cb, fn11::vklpgint, "ConfiguredBufferPages", pages));
  }
  cb->BufferPages = pages;
  const std::uint64_t bytes = static_cast<std::uint64_t>(pages + 4) * vklpPAGE_SIZE;
  void* buffer = nullptr;
  rc = hosAllocateSharedMem(a, static_cast<u32>(bytes), 0, &buffer);
  if (rc != 0) {
    vklpgclf(&cb->ControlFile);
    XTR_RETURN(rc);
  }
  memset(buffer, 0, bytes);
  cb->LogBuffer = vklpHandleOf(buffer);
  auto* ring = static_cast<LogPage*>(buffer);
  for (u32 i = 4; i < pages + 4; ++i) ring[i].Flags = vklpPAGE_STALE;

  rc = vklpgulf(&cb->Lfh, &cb->ControlFile);
  if (rc == 0) {
    cb->LfhWritten = cb->Lfh;
    rc = vklpgclf(&cb->ControlFile);
  } else {
    vklpgclf(&cb->ControlFile);
  }
  if (rc != 0) XTR_RETURN(rc);

  u32 mode = 0;
  if (cb->Lfh.Flags & vklpLFH_ARCHIVED) {
    mode = vklpAUX_ARCHIVE;
  } else if (cb->Lfh.Flags & vklpLFH_LINEAR) {
    mode = vklpAUX_FORMAT;
  }
  rc = vklpgith(cb, mode);
  XTR_RETURN(rc != 0 ? rc : result);
}

VKL_INTERNAL u32 vklpterm(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpterm);
  if (cb == nullptr) XTR_RETURN(0);
  u32 rc = 0;
  if (cb->LogIoRunning != 0) {
    // The program the logger started (helper slot 1) is watched while the
    // stop is out: a killed one never answers.  One started by hand is not
    // known, and is waited for.
    if (xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock); (rc = io.rc()) == 0) {
      rc = vklpgpst(cb, vklpREQUEST_STOP);
    }
    if (rc != 0) vklperr(fn11::vklpterm, 0x80, rc);
    cb->LogIoRunning = 0;
  }
  // Also after a start whose program never answered: a registered program
  // is gone before its locks and buffer are.
  zllWaitForAsyncProcess(zllSLOT_LOG_IO, kStopWaitSeconds);
  rc = hliCombine(rc, deleteSems(cb));
  const u32 pages = vklpBufferPageCount(cb);
  if (void* buffer = vklpLogBuffer(cb, pages + vklpREAD_PAGES); buffer != nullptr) {
    rc = hliCombine(rc, hosFreeSharedMem(vklz_krcbp, buffer));
  }
  cb->LogBuffer = NULL_HSHMEMB;
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgchd(VKLPDBCB* cb, u32* byteOffset, u32* page, const LSN* lsn) {
  *byteOffset = 0;
  *page = 0;
  const std::uint64_t bytes = extentBytes(cb);
  if (vklpclsn(lsn, &cb->Lfh.Base) <= 0 || cb->Lfh.ExtentCount == 0 || bytes == 0) return 0;
  u32 offset = 0;
  vklpslsn(lsn, &cb->Lfh.Base, &offset);
  const u32 inExtent = static_cast<u32>(offset % bytes);
  *page = inExtent >> 12;
  *byteOffset = inExtent & 0xfff;
  return static_cast<u32>(offset / bytes);
}

VKL_INTERNAL u32 vklpgcfs(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgcfs);
  u32 rc = 0;
  auto close = [&](vklpExtentHandle* e, HSHMEMB& handle) {
    if (e != nullptr) {
      const u32 closed = hpiCloseExtent(cb, e);
      if (closed != 0) rc = closed;
    }
    handle = NULL_HSHMEMB;
  };
  for (u32 slot = 0; slot < vklpMAX_EXTENTS; ++slot) {
    close(vklpListed(cb, slot), cb->Extents[slot]);
  }
  close(vklpSpare(cb), cb->SpareReadExtent);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

XCS_API u32 hlgCreateLog(const char* instanceName, const char* instanceData, const char* logPath,
                         HCFG* config) {
  XTR_FUNCTION(fn11::hlgCreateLog);
  void* anchor = nullptr;
  u32 rc = hosInitialise(instanceName, instanceData, hosMODE_CREATE, kAnchorSize, &anchor);
  if (rc != 0) XTR_RETURN(hostFailure(fn11::hlgCreateLog, rc, hrcE_ALREADY_STARTED));
  auto* a = static_cast<LoggerGlobalAnchor*>(anchor);
  vklz_krcbp = a;
  fillInstance(a, instanceName, instanceData, hliNO_BIN_DIRECTORY);
  a->Creation.Handles[0] = a->Creation.Handles[1] = -1;

  // The creation block is built and used in this process's own memory:
  // the anchor's copy, which any process of the group can write, is only
  // filled afterwards.
  LCFS c;
  memset(&c, 0, sizeof c);
  c.Handles[0] = c.Handles[1] = -1;
  auto dumps = [&](u32 probe, u32 code, bool withCreation) {
    Dumps d;
    if (withCreation) d.add("LCFS", &c, sizeof c);
    d.text("Instance Name", instanceName).text("Instance Data", instanceData)
        .text("Log Path", logPath);
    if (config != nullptr) d.add("Log Config", config, sizeof *config);
    d.record(fn11::hlgCreateLog, probe, code);
  };
  auto tell = [&](u32 message) {
    hosDisplayMessage(a, message, logPath != nullptr ? logPath : "", "");
  };

  const std::string path = fittingLogPath(logPath);
  if (config == nullptr ||
      (config->LogType != hlgLOGTYPE_CIRCULAR && config->LogType != hlgLOGTYPE_LINEAR)) {
    dumps(1, hrcE_BAD_PARAMETER, false);
    rc = hrcE_BAD_PARAMETER;
  } else if (config->PrimaryFiles == 0 || config->PrimaryFiles > vklpMAX_EXTENTS ||
             config->FilePages == 0) {
    // The control file lists at most 64 extents, and an extent has pages.
    dumps(1, hrcE_BAD_PARAMETER, false);
    rc = hrcE_BAD_PARAMETER;
  } else if (path.empty() ||
             !vklpSetOwnLog(instanceName, instanceData, nullptr, path.c_str())) {
    tell(hrcE_LOCATION_INVALID);
    dumps(2, hrcE_LOCATION_INVALID, false);
    rc = hrcE_LOCATION_INVALID;
  } else {
    c.Zero0 = 0;
    c.Kind = config->LogType == hlgLOGTYPE_LINEAR ? vklpKIND_LINEAR : 0;
    c.Zero1 = 0;
    c.Primary = config->PrimaryFiles;
    c.Secondary = config->SecondaryFiles;
    c.ExtentPages = config->FilePages;
    c.ExtentUsagePercent = config->ExtentUsagePercent;
    vklogmt(&c.CreationTime);
    c.StartLsn = LSN{};
    memset(c.Reserved, 0, sizeof c.Reserved);
    char pathBuffer[sizeof(VKLPDBCB::LogPath) + 1];
    char activeBuffer[sizeof(VKLPDBCB::ActiveDirectory) + 1];
    vklpCopyText(pathBuffer, path.c_str());
    rc = vklpgcdl(pathBuffer, activeBuffer, &c);
    a->Creation = c;
    // A log path that does not exist comes back as a missing file from
    // the directory search: it is a location that cannot be used too.
    if (rc == hrcE_VKLO_PATH || rc == hrcE_VKLO_ACCD || rc == hrcE_VKLO_FNEX) {
      tell(hrcE_LOCATION_INVALID);
      dumps(2, rc, true);
      rc = hrcE_LOCATION_INVALID;
    } else if (rc == hrcE_VKLO_DISK) {
      tell(hrcE_DISK_FULL);
      dumps(3, rc, true);
      rc = hrcE_DISK_FULL;
    } else if (rc != 0 && !isStop(rc)) {
      dumps(4, rc, true);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }
  hosTerminate(a, hosMODE_CREATE);
  vklz_krcbp = nullptr;
  XTR_RETURN(rc);
}

XCS_API u32 hlgDeleteLog(const char* instanceName, const char* instanceData, const char* logPath) {
  XTR_FUNCTION(fn11::hlgDeleteLog);
  // A path too long for a log's path names no log of ours: nothing of it
  // is removed.
  const std::string path = fittingLogPath(logPath);
  if (path.empty() || !vklpSetOwnLog(instanceName, instanceData, nullptr, path.c_str())) {
    XTR_RETURN(hrcE_LOG_DAMAGED);
  }
  const std::string active = vklpOwn().ActiveDirectory;
  void* anchor = nullptr;
  u32 rc = hosInitialise(instanceName, instanceData, hosMODE_CREATE, kAnchorSize, &anchor);
  if (rc == hrcE_ALREADY_STARTED) {
    rc = hosInitialise(instanceName, instanceData, hosMODE_CONNECT, 0, &anchor);
  }
  if (rc != 0) XTR_RETURN(hostFailure(fn11::hlgDeleteLog, rc, hrcE_NOT_STARTED));
  auto* a = static_cast<LoggerGlobalAnchor*>(anchor);
  vklz_krcbp = a;
  fillInstance(a, instanceName, instanceData, hliNO_BIN_DIRECTORY);
  rc = hliGlobalAnchorInit(a);
  const bool initialised = rc == 0;
  if (initialised) {
    VKLPDBCB* cb = controlBlockOf(a);
    vklpCopyText(cb->LogPath, path.c_str());
    vklpCopyText(cb->ActiveDirectory, active.c_str());
    vklodelete((active + vklpCREATION_MARKER).c_str());
    // The creation handles lie in the anchor: only a file this process
    // opened is closed through them.
    for (i32& h : a->Creation.Handles) {
      if (vkloOwnsDescriptor(h)) vkloclose(h);
      h = -1;
    }
    rc = vklpgler(path.c_str(), vklpREMOVE_THIS_LOG);
    if (rc == 0) {
      // An active directory that is gone already is what deletion wants.
      rc = vklormdir(active.c_str());
      if (rc == 0) rc = vklpSyncDirectory(active.c_str());
      if (rc == hrcE_VKLO_PATH) rc = 0;
    } else if (rc == hrcE_VKLP_BADLOG) {
      rc = vklpgler(path.c_str(), vklpREMOVE_ALL);
    }
    if (rc == hrcE_VKLO_SHAR) {
      rc = 0;
    } else if (rc == hrcE_VKLO_FEXS || rc == hrcE_VKLO_PATH || rc == hrcE_VKLO_ACCD ||
               rc == hrcE_VKLO_DGFL) {
      rc = hrcE_LOG_DAMAGED;
    } else if (rc != 0 && !isStop(rc)) {
      Dumps().text("Instance Name", instanceName).text("Instance Data", instanceData)
          .text("Log Path", logPath).record(fn11::hlgDeleteLog, 3, rc);
      rc = hrcE_UNEXPECTED_ERROR;
    }
    if (rc == 0) {
      const std::string control = path + vklpCONTROL_FILE;
      rc = vklodelete(control.c_str());
      if (rc == 0) rc = vklpSyncDirectory(control.c_str());
      if (rc == hrcE_VKLO_FNEX || rc == hrcE_VKLO_PATH) rc = 0;
      if (rc != 0 && !isStop(rc)) {
        Dumps().text("Log Path Used", control.c_str()).record(fn11::hlgDeleteLog, 4, rc);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    }
    rc = hliCombine(rc, hliGlobalAnchorTerm(a));
  } else {
    rc = hostFailure(fn11::hlgDeleteLog, rc, hrcE_NOT_STARTED);
  }
  hosTerminate(a, hosMODE_CREATE);
  vklz_krcbp = nullptr;
  XTR_RETURN(rc);
}

XCS_API u32 hlgStartLog(const char* instanceName, const char* instanceData, const char* logPath,
                        const char* binDirectory, HCFG* config) {
  XTR_FUNCTION(fn11::hlgStartLog);
  if (config == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  void* anchor = nullptr;
  u32 rc = hosInitialise(instanceName, instanceData, hosMODE_CREATE, kAnchorSize, &anchor);
  if (rc != 0) XTR_RETURN(hostFailure(fn11::hlgStartLog, rc, hrcE_ALREADY_STARTED));
  auto* a = static_cast<LoggerGlobalAnchor*>(anchor);
  vklz_krcbp = a;
  // The programs are started from the bin directory and a "/": one that
  // does not fit stays empty, and the start refuses it as not absolute.
  std::string bin = binDirectory != nullptr ? binDirectory : "";
  if (!bin.empty() && bin.back() != '/') bin += '/';
  if (bin.size() >= sizeof a->BinDirectory) bin.clear();
  fillInstance(a, instanceName, instanceData, bin.c_str());

  const std::string path = fittingLogPath(logPath);
  bool initialised = false;
  bool reached = false;
  LoggerLocalAnchor* local = nullptr;
  VKLPDBCB* cb = nullptr;
  // The log's paths and its programs' path and arguments come from here
  // on from this record, never from the anchor's or control block's copies.
  if (path.empty() || !vklpSetOwnLog(instanceName, instanceData, bin.c_str(), path.c_str())) {
    hosDisplayMessage(a, hrcE_LOCATION_INVALID, logPath != nullptr ? logPath : "", "");
    Dumps().text("Log Path", logPath).record(fn11::hlgStartLog, 4, hrcE_LOCATION_INVALID);
    rc = hrcE_LOCATION_INVALID;
  } else {
    rc = hliGlobalAnchorInit(a);
    initialised = rc == 0;
    if (rc == 0) rc = hliCreateLocalAnchor(a, &local);
    if (rc == 0) rc = hliConfigureLog(a, path.c_str(), config);
    if (rc == 0) {
      cb = controlBlockOf(a);
      reached = true;
      const u32 init = vklpinit(cb);
      if (init == 0) {
        a->State = vklpSTATE_STARTED;
        rc = 0;
      } else if (init == hrcE_VKLP_RECOVERY) {
        a->State = vklpSTATE_STARTED | vklpSTATE_CRASH_RECOVERY | vklpSTATE_FIRST_WRITE;
        cb->Flags |= vklpCB_RECOVERY_SCAN;
        rc = hrcI_CRASH_REC_REQUIRED;
      } else if (init == hrcE_VKLP_BADLOG || init == hrcE_VKLO_FNEX) {
        rc = hrcE_LOG_DAMAGED;
      } else if (init == hrcE_VKLO_PATH) {
        hosDisplayMessage(a, hrcE_LOCATION_INVALID, path.c_str(), "");
        xcsPDCR(fn11::hlgStartLog, 4, hrcE_LOCATION_INVALID,
                xcsMakeInserts(init, 0, path.c_str()), nullptr, 0);
        rc = hrcE_LOCATION_INVALID;
      } else if (isStop(init)) {
        rc = init;
      } else {
        vklperr(fn11::hlgStartLog, 1, init);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    }
  }
  const bool started = rc == 0 || rc == hrcI_CRASH_REC_REQUIRED;
  if (started) {
    reportConfiguration(cb, config);
    computeUsableSpace(a, cb);
  } else {
    if (reached) rc = stopPrograms(cb, fn11::hlgStartLog, 2, rc);
    if (initialised && !isStop(rc)) rc = hliCombine(rc, hliGlobalAnchorTerm(a));
  }
  hliDeleteLocalAnchor(local);
  if (started) {
    hosTerminate(a, hosMODE_CONNECT);
  } else {
    hosTerminate(a, hosMODE_CREATE);
    vklz_krcbp = nullptr;
  }
  XTR_RETURN(rc);
}

XCS_API u32 hlgStopLog(const char* instanceName, const char* instanceData) {
  XTR_FUNCTION(fn11::hlgStopLog);
  void* anchor = nullptr;
  u32 rc = hosInitialise(instanceName, instanceData, hosMODE_CONNECT, 0, &anchor);
  if (rc != 0) XTR_RETURN(hostFailure(fn11::hlgStopLog, rc, hrcE_NOT_STARTED));
  auto* a = static_cast<LoggerGlobalAnchor*>(anchor);
  if (!keepUsersOff(a)) {
    // Another thread of the process stops it: it is as good as stopped.
    xcsGuard<UsersLock> lock(processUsers());
    hosTerminate(a, hosMODE_CONNECT);
    XTR_RETURN(hrcE_NOT_STARTED);
  }
  vklz_krcbp = a;
  VKLPDBCB* cb = controlBlockOf(a);
  // A log I/O program that has ended by itself (its own end, or a failure
  // of its areas) left the log as a crash would: the stop cannot be clean,
  // and says so.
  const bool endedByItself =
      cb != nullptr && cb->LogIoRunning == 0 && cb->RecoveryState == hrcE_VKLP_BADLOG;
  rc = stopPrograms(cb, fn11::hlgStopLog, 1, rc);
  if (endedByItself) {
    vklperr(fn11::hlgStopLog, 4, hrcE_VKLP_BADLOG);
    rc = hliCombine(rc, hrcE_UNEXPECTED_ERROR);
  }
  rc = hliCombine(rc, hliGlobalAnchorTerm(a));
  {
    ProcessUsers& p = processUsers();
    xcsGuard<UsersLock> lock(p);
    rc = hliCombine(rc, hosTerminate(a, hosMODE_CREATE));
    p.Stopping.erase(std::remove(p.Stopping.begin(), p.Stopping.end(), a), p.Stopping.end());
  }
  vklz_krcbp = nullptr;
  XTR_RETURN(rc);
}

XCS_API u32 hlgInitialise(const char* instanceName, const char* instanceData,
                          LoggerLocalAnchor** local) {
  XTR_FUNCTION(fn11::hlgInitialise);
  if (local == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  *local = nullptr;
  ProcessUsers& users = processUsers();
  xcsGuard<UsersLock> registry(users);
  void* anchor = nullptr;
  u32 rc = hosInitialise(instanceName, instanceData, hosMODE_CONNECT, 0, &anchor);
  if (rc != 0) XTR_RETURN(hostFailure(fn11::hlgInitialise, rc, hrcE_NOT_STARTED));
  auto* a = static_cast<LoggerGlobalAnchor*>(anchor);
  LoggerLocalAnchor* l = nullptr;
  if ((a->State & vklpSTATE_STARTED) == 0 || users.stopping(a)) {
    rc = hrcE_NOT_STARTED;
  } else {
    vklz_krcbp = a;
    rc = hliCreateLocalAnchor(a, &l);
    // A started log's anchor must name a whole control block: every
    // user's operation goes through it, and there is nothing else to mark.
    if (rc == 0 && vklpControlBlockOf(a, 0) == nullptr) {
      vklperr(fn11::hlgInitialise, 2, xecSTOP_ALL);
      rc = xecSTOP_ALL;
    }
  }
  if (rc == 0) {
    xcsGuard<vklpAnchorLock> lock(a);
    rc = lock.rc();
    // While crash recovery is pending only the recovering user may work
    // with the log, so any user beyond the first is refused.
    if (rc == 0 && (a->State & vklpSTATE_CRASH_RECOVERY) != 0 && a->UserCount >= 1) {
      rc = hrcE_CRASH_RECOVERY;
    } else if (rc == 0) {
      ++a->UserCount;
      ++a->ActiveUsers;
      l->State = hliLOCAL_IN_USE;
    }
  }
  if (rc != 0) {
    hliDeleteLocalAnchor(l);
    hosTerminate(a, hosMODE_CONNECT);
    XTR_RETURN(rc);
  }
  l->SetId = hosSetId(a);
  users.Anchors.push_back(l);
  *local = l;
  XTR_RETURN(0);
}

XCS_API u32 hlgTerminate(LoggerLocalAnchor* local) {
  XTR_FUNCTION(fn11::hlgTerminate);
  const u32 state = local == nullptr ? 0 : __atomic_load_n(&local->State, __ATOMIC_SEQ_CST);
  if (state != hliLOCAL_IN_USE && state != hliLOCAL_STOPPED) {
    vklperr(fn11::hlgTerminate, 1, hrcE_UNEXPECTED_ERROR);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  u32 rc = 0;
  {
    hliUse use(local);
    if (use.stopped()) {
      // Another thread stopped the log and took the set away: only this
      // thread's attachment to it is left to give up.
      rc = hrcE_NOT_STARTED;
      hosForgetUse(local->SetId);
    } else {
      LoggerGlobalAnchor* a = local->Global;
      if ((a->State & vklpSTATE_STARTED) == 0) {
        rc = hrcE_NOT_STARTED;
      } else {
        rc = hlgReleaseLogSpace(local, 0, hlgRELEASE_ALL);
        xcsGuard<vklpAnchorLock> lock(a);
        rc = hliCombine(rc, lock.rc());
        if (lock.rc() == 0) {
          if (a->ActiveUsers != 0) --a->ActiveUsers;
          if (a->UserCount != 0) --a->UserCount;
        }
      }
      rc = hliCombine(rc, hosTerminate(a, hosMODE_CONNECT));
    }
  }
  {
    xcsGuard<UsersLock> registry(processUsers());
    processUsers().drop(local);
  }
  rc = hliCombine(rc, hliDeleteLocalAnchor(local));
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Look-ups on a started log.
// ---------------------------------------------------------------------------

XCS_API int hlgCompareExtentLSNs(LoggerLocalAnchor* local, const LSN* a, const LSN* b) {
  XTR_FUNCTION(fn11::hlgCompareExtentLSNs);
  hliUse use(local);
  if (use.stopped()) XTR_RETURN(vklpclsn(a, b));
  const VKLPDBCB* cb = startedControlBlock(local);
  const std::uint64_t bytes = cb != nullptr ? extentBytes(cb) : 0;
  if (bytes == 0) {
    // No extent size to compare by: the LSNs themselves keep the order.
    vklperr(fn11::hlgCompareExtentLSNs, 1, hrcE_NOT_STARTED);
    XTR_RETURN(vklpclsn(a, b));
  }
  u32 r = 0;
  const LSN qa = divide(*a, static_cast<u32>(bytes), &r);
  const LSN qb = divide(*b, static_cast<u32>(bytes), &r);
  XTR_RETURN(vklpclsn(&qa, &qb));
}

XCS_API u32 hlgLSNToExtentName(LoggerLocalAnchor* local, LSN lsn, char* name) {
  XTR_FUNCTION(fn11::hlgLSNToExtentName);
  hliUse use(local);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = startedControlBlock(local);
  if (cb == nullptr) XTR_RETURN(hrcE_NOT_STARTED);
  xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
  const std::uint64_t bytes = extentBytes(cb);
  if (bytes == 0 || vklpclsn(&lsn, &cb->Lfh.Last) > 0) XTR_RETURN(hrcE_LOG_RECD_NOT_FOUND);
  u32 r = 0;
  const LSN extent = divide(lsn, static_cast<u32>(bytes), &r);
  divide(extent, vklpEXTENT_NUMBERS, &r);
  memcpy(name, "S0000000.LOG", 13);
  vklpgufn(name, r);
  XTR_RETURN(0);
}
