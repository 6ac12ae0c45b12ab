// Trace control area, trace lock and trace file of a process.
//
// The control area ("XTTS", see xcstrctl.h) is written only by the trace
// commands, under the trace lock; processes read it without the lock and act
// when its change counter moves.  Each process writes its own file,
// <data root>/trace/KTL<pid>.TRC, one write call per record on a descriptor
// opened for appending, and wraps it to .TRS at the size limit.
//
// The record writers and the status check run inside the function-stack
// contract's hooks, so they carry no contract themselves: tracing them would
// recurse.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktlxinit.h"
#include "xcsint.h"
#include "xcsipc.h"
#include "xcslockguard.h"
#include "xcstrctl.h"
#include "xihsubpool.h"

namespace {

// Function indexes (component 24).

constexpr u16 kRecordOptions = 0x2000;

// The change count last acted on, and whether an open of the trace file has
// failed in this process (then the area is never read again).
u32 xtrChangeCount = 0;
u32 xpa_PDCROnOpenFail = 0;
// Semaphore id recorded when this process took the trace lock.
i32 LocalTraceLockMutex = -1;
// Whether the area is attached for writing (the trace commands of root, the
// installation's user and its group); read-only for everybody else.
bool controlWritable = false;

std::string errorsDirectory() { return std::string(xcsDataRoot()) + "/errors"; }

xtrTraceControl* area() { return static_cast<xtrTraceControl*>(xihProcess.TraceControlArea); }

// The area is shared with other processes that change it under the trace
// lock, which we do not hold while reading.
u32 loadShared(const u32& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

void recordSystem(fn24::Row fn, u32 probe, int err, const char* call) {
  xcsRecordSystemError(fn, probe, err, call, {}, kRecordOptions);
}

// ---------------------------------------------------------------------------
// Keeping record writers apart from a change of the file.
//
// fileLock guards the descriptor TraceFd against being closed (and its number
// reused by an unrelated open) while another thread writes a record to it:
// writers hold it shared for their one write call; opening, closing and
// wrapping hold it exclusively.  It is the innermost lock of the library
// (rank 11 in lib/cs/README.md): no
// other lock is taken and no first-failure record is written while it is
// held exclusively.  Failures found meanwhile are queued and recorded when it
// is given back; records that the changing thread itself would write are
// dropped (its file is being replaced).
// ---------------------------------------------------------------------------
#if VKM_THREADED
pthread_rwlock_t fileLock = PTHREAD_RWLOCK_INITIALIZER;
#endif
thread_local bool changingFile = false;

struct PendingRecord {
  fn24::Row fn;
  u32 probe;
  int err;
  const char* call;
};
constexpr int kMaxPending = 4;
thread_local PendingRecord pending[kMaxPending];
thread_local int pendingCount = 0;

void queueRecord(fn24::Row fn, u32 probe, int err, const char* call) {
  if (pendingCount < kMaxPending) pending[pendingCount++] = PendingRecord{fn, probe, err, call};
}

// The change of the file as a guard kind: the lock held exclusively, taken
// only by the thread's outermost change; the failures queued meanwhile are
// recorded when it is given back.
struct FileChange {
  xcsRC take() {
    if (changingFile) return 1;
#if VKM_THREADED
    pthread_rwlock_wrlock(&fileLock);
#endif
    changingFile = true;
    return 0;
  }
  xcsRC give() {
    changingFile = false;
#if VKM_THREADED
    pthread_rwlock_unlock(&fileLock);
#endif
    PendingRecord copy[kMaxPending];
    int n = pendingCount;
    memcpy(copy, pending, sizeof copy);
    pendingCount = 0;
    for (int i = 0; i < n; ++i) recordSystem(copy[i].fn, copy[i].probe, copy[i].err, copy[i].call);
    return 0;
  }
};

// A record writer's shared hold as a guard kind, never taken by the thread
// that is changing the file.  Inside the synchronous-signal handler the
// lock is only tried: the fault may have hit a thread of this process in
// the middle of a wrap.
struct FileUse {
  xcsRC take() {
    if (changingFile) return 1;
#if VKM_THREADED
    if (!xcsInSyncHandler()) {
      pthread_rwlock_rdlock(&fileLock);
    } else if (pthread_rwlock_tryrdlock(&fileLock) != 0) {
      xcsHandlerSkipped |= xcsSKIPPED_TRACE;
      return 1;
    }
#endif
    return 0;
  }
  xcsRC give() {
#if VKM_THREADED
    pthread_rwlock_unlock(&fileLock);
#endif
    return 0;
  }
};

void writeRecord(const void* data, size_t length) {
  xcsGuard<FileUse> use;
  if (!use.held() || xihProcess.TraceFd < 0) return;
  // A failed or short write is dropped: trace never reports to its callers.
  [[maybe_unused]] ssize_t n = write(xihProcess.TraceFd, data, length);
}

// The trace file may only be a regular file of ours with one name: a link
// or a file planted in the shared trace directory must not make this
// process write its trace (memory included) where somebody else reads it.
bool isOwnRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == geteuid();
}

// Caller holds the file lock exclusively.  restart empties a file that
// could not be moved aside at its size limit.
void openFileLocked(bool restart = false) {
  snprintf(xihProcess.TraceFileName, sizeof xihProcess.TraceFileName, "%s/trace/KTL%d.TRC",
           xcsDataRoot(), xihProcess.xihPID);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(xihProcess.TraceFileName, kFlags | O_CREAT | O_EXCL, xtrFILE_MODE);
  if (fd < 0 && errno == EEXIST) fd = open(xihProcess.TraceFileName, kFlags);
  if (fd >= 0 && !isOwnRegularFile(fd)) {
    close(fd);
    fd = -1;
    errno = EPERM;
  }
  if (fd < 0) {
    xpa_PDCROnOpenFail = 1;
    queueRecord(fn24::xtrOpenTraceFile, 50, errno, "open");
    return;
  }
  // Readable by the installation's group, who read the files of every
  // user, and by nobody else; the umask must not change that.  Without
  // such a group the file keeps ours.
  const gid_t group = xcsInstallationGroup();
  if (group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    xtrTextf("trace file keeps its group: fchown errno %d", errno);
  }
  if (fchmod(fd, xtrFILE_MODE) != 0) {
    queueRecord(fn24::xtrOpenTraceFile, 51, errno, "fchmod");
    close(fd);
    return;
  }
  if (restart && ftruncate(fd, 0) != 0) queueRecord(fn24::xtrOpenTraceFile, 52, errno, "ftruncate");
  xihProcess.TraceFd = fd;
}

void closeFileLocked() {
  if (xihProcess.TraceFd >= 0) {
    close(xihProcess.TraceFd);
    xihProcess.TraceFd = -1;
  }
}

// Moves the closed file to its backup name; false when it stayed.
bool copyFileLocked() {
  char backup[sizeof xihProcess.TraceFileName];
  snprintf(backup, sizeof backup, "%s", xihProcess.TraceFileName);
  size_t n = strlen(backup);
  if (n == 0) return false;
  backup[n - 1] = 'S';
  // Only the newest backup is kept.  The backup is replaced by name; a link
  // planted there is replaced, never followed.
  int fd = open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (close(fd) != 0 || unlink(backup) != 0) return false;
  }
  return rename(xihProcess.TraceFileName, backup) == 0;
}

void checkFileLocked() {
  int fd = xihProcess.TraceFd;
  if (fd < 0 || xihProcess.TraceSizeLimit == 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(xihProcess.TraceSizeLimit)) return;
  closeFileLocked();
  // A file that could not be moved aside is started again: reopened as it
  // is, it would still be over the limit and be wrapped at every record.
  openFileLocked(!copyFileLocked());
}

void timeNow(u32* seconds, u32* microseconds) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *seconds = static_cast<u32>(tv.tv_sec);
  *microseconds = static_cast<u32>(tv.tv_usec);
}

}  // namespace

namespace {
// The status check runs at every wrap of every thread's history ring, so a
// trace lock that cannot be opened (no errors directory, say) would write a
// record and look the key up again every 250 calls.  The first failure is
// recorded; after it the lock is looked for again at most once a minute,
// silently, until it opens.  A lock that stayed taken through a whole
// bounded wait is not waited for again: the process goes on without trace.
std::atomic<long> lockUnavailableSince{0};
std::atomic<bool> traceGivenUp{false};
constexpr long kLockRetrySeconds = 60;

// The lock is the installation's group's (mode 0660): processes of other
// users take none.  A member can still hold it, or raise it without undo
// and leave, so no wait on it is unbounded: slices of kLockSliceMs, a
// long-wait record after the first, and after kLockSlices the wait ends in
// an error.  The trace commands hold it for a few stores.
constexpr int kTraceLockMode = 0660;
constexpr long kLockSliceMs = 1000;
constexpr int kLockSlices = 5;

// The status check of a thread that is already opening the lock or the
// area (a record written meanwhile runs the function-stack hooks) must not
// start a second wait on the same thread.
thread_local bool accessingControl = false;
thread_local bool waitingForLock = false;

bool lockRecentlyUnavailable() {
  const long since = lockUnavailableSince.load(std::memory_order_relaxed);
  if (since == 0) return false;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec - since < kLockRetrySeconds;
}

void markLockUnavailable() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  lockUnavailableSince.store(tv.tv_sec > 0 ? tv.tv_sec : 1, std::memory_order_relaxed);
}

std::atomic<bool> lockFailureRecorded{false};
bool firstLockFailure() { return !lockFailureRecorded.exchange(true); }

void noteLockUnavailable(u32 probe, int err, const char* call) {
  if (firstLockFailure()) recordSystem(fn24::xtrGetTraceLock, probe, err, call);
  markLockUnavailable();
}

// A machine-wide object that someone else made: Arith1 its creator, Arith2
// its owner, Comment1 what it is.  The process goes on without it.
void recordUntrusted(fn24::Row fn, u32 probe, const char* what, uid_t creator, uid_t owner) {
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(creator), static_cast<u32>(owner), what,
                         "not made and owned by root or the installation's user: not used"),
          nullptr, kRecordOptions);
}

bool trustedIpc(const struct ipc_perm& perm) {
  return xcsIsTrustedOwner(perm.cuid) && xcsIsTrustedOwner(perm.uid);
}

// Only root and the installation's user create the lock and the area:
// an object created by anybody else could never be trusted afterwards.
bool mayCreate() { return xcsIsTrustedOwner(geteuid()); }

// The id of the trace lock set, or -1 (recorded once).
int openTraceLock() {
  key_t key = xcsFtok(errorsDirectory().c_str(), xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) {
    noteLockUnavailable(1, errno, "xcsFtok");
    return -1;
  }
  if (mayCreate()) {
    // The installation's group's only: no user outside it can hold it.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kTraceLockMode);
    if (id >= 0) {
      struct semid_ds ds {};
      const gid_t group = xcsInstallationGroup();
      if (group != static_cast<gid_t>(-1) && semctl(id, 0, IPC_STAT, &ds) == 0) {
        ds.sem_perm.gid = group;
        ds.sem_perm.mode = kTraceLockMode;
        if (semctl(id, 0, IPC_SET, &ds) != 0) noteLockUnavailable(2, errno, "semctl");
      }
      return id;
    }
    if (errno != EEXIST) {
      noteLockUnavailable(2, errno, "semget");
      return -1;
    }
  }
  int id = semget(key, 1, 0);
  if (id < 0) {
    // Nobody trusted has switched trace on yet: nothing to read, nothing
    // to record for a process that may not make the lock itself.
    if (errno == ENOENT && !mayCreate()) {
      markLockUnavailable();
    } else {
      noteLockUnavailable(2, errno, "semget");
    }
    return -1;
  }
  struct semid_ds ds {};
  if (semctl(id, 0, IPC_STAT, &ds) != 0) {
    noteLockUnavailable(2, errno, "semctl");
    return -1;
  }
  if (!trustedIpc(ds.sem_perm)) {
    if (firstLockFailure()) {
      recordUntrusted(fn24::xtrGetTraceLock, 5, "trace lock", ds.sem_perm.cuid, ds.sem_perm.uid);
    }
    markLockUnavailable();
    return -1;
  }
  // Left open to every user by an older version: closed by whoever may.
  if ((ds.sem_perm.mode & 0007) != 0) {
    const gid_t group = xcsInstallationGroup();
    if (group != static_cast<gid_t>(-1)) ds.sem_perm.gid = group;
    ds.sem_perm.mode = kTraceLockMode;
    semctl(id, 0, IPC_SET, &ds);
  }
  return id;
}

// Waits, bounded, for the lock to be 0 and takes it with undo.  0, or -1
// with errno (EAGAIN when the wait ran out).
int waitTraceLock(int id) {
  struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  int expired = 0;
  while (expired < kLockSlices) {
    struct timespec slice = {kLockSliceMs / 1000, (kLockSliceMs % 1000) * 1000000};
    if (semtimedop(id, ops, 2, &slice) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    if (++expired == 1) {
      xcsPDCR(fn24::xtrGetTraceLock, 6, xecL_W_TIMEOUT,
              xcsMakeInserts(static_cast<u32>(id), static_cast<u32>(kLockSliceMs),
                             "waiting for the trace lock"),
              nullptr, kRecordOptions);
    }
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

XCS_API xcsRC xtrGetTraceLock(void) {
  XTR_FUNCTION(fn24::xtrGetTraceLock);
  if (traceGivenUp.load(std::memory_order_relaxed)) XTR_RETURN(xecSTOP);
  // The long-wait record runs the function-stack hooks on this thread; a
  // status check there must not start a second wait (or take a lock that
  // this thread is about to hold).
  if (waitingForLock) XTR_RETURN(xecSTOP);
  waitingForLock = true;
  struct Done {
    ~Done() { waitingForLock = false; }
  } done;
  for (int lookUp = 0;; ++lookUp) {
    if (xihProcess.xihTraceLockMutex == -1) {
      if (lockRecentlyUnavailable()) XTR_RETURN(xecSTOP);
      int id = openTraceLock();
      if (id < 0) XTR_RETURN(xecSTOP);
      lockUnavailableSince.store(0, std::memory_order_relaxed);
      xihProcess.xihTraceLockMutex = id;
    }
    if (waitTraceLock(xihProcess.xihTraceLockMutex) == 0) break;
    const int err = errno;
    // The set was removed since we opened it: the id is stale.  Forget it
    // and look the key up once more.
    if ((err == EINVAL || err == EIDRM) && lookUp == 0) {
      xihProcess.xihTraceLockMutex = -1;
      continue;
    }
    if (err == EAGAIN) {
      traceGivenUp.store(true, std::memory_order_relaxed);
      xcsPDCR(fn24::xtrGetTraceLock, 7, xecL_W_TIMEOUT,
              xcsMakeInserts(static_cast<u32>(xihProcess.xihTraceLockMutex),
                             static_cast<u32>(kLockSliceMs * kLockSlices),
                             "the trace lock was not given back in time",
                             "this process goes on without trace"),
              nullptr, kRecordOptions);
    } else {
      recordSystem(fn24::xtrGetTraceLock, 3, err, "semtimedop");
    }
    XTR_RETURN(xecSTOP);
  }
  LocalTraceLockMutex = xihProcess.xihTraceLockMutex;
  XTR_RETURN(0);
}

XCS_API xcsRC xtrReleaseTraceLock(void) {
  XTR_FUNCTION(fn24::xtrReleaseTraceLock);
  auto dumps = [](DumpChain** chain) {
    xcsBuildDumpPtr(chain, xcsDUMP_START, "LocalTraceLockMutex", &LocalTraceLockMutex,
                    sizeof LocalTraceLockMutex);
    xcsBuildDumpPtr(chain, xcsDUMP_APPEND, "xihProcess.xihTraceLockMutex",
                    &xihProcess.xihTraceLockMutex, sizeof xihProcess.xihTraceLockMutex);
  };
  if (LocalTraceLockMutex != xihProcess.xihTraceLockMutex) {
    DumpChain* chain = nullptr;
    dumps(&chain);
    xcsPDCR(fn24::xtrReleaseTraceLock, 4, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(static_cast<u32>(LocalTraceLockMutex),
                           static_cast<u32>(xihProcess.xihTraceLockMutex)),
            chain, kRecordOptions);
    XTR_RETURN(xecSTOP);
  }
  // Never waits: a lock that somebody else already set back to 0 is free.
  struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
  int rc;
  do {
    rc = semop(xihProcess.xihTraceLockMutex, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EINVAL || err == EIDRM) xihProcess.xihTraceLockMutex = -1;  // removed meanwhile
    char text[64];
    xcsStrerror(err, text, sizeof text);
    DumpChain* chain = nullptr;
    dumps(&chain);
    xcsPDCR(fn24::xtrReleaseTraceLock, 10, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(static_cast<u32>(err), 0, text, "from semop"), chain, kRecordOptions);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

namespace {
// The control area's id, or -1 (recorded, unless there is no area yet and
// the process may not make it).  Created owner- and group-writable and
// readable by all; given to the installation's group, so that its trace
// commands can write it too.
int openControlArea(bool* writable) {
  key_t key = xcsFtok(errorsDirectory().c_str(), xcsFTOK_MEMORY);
  if (key == static_cast<key_t>(-1)) {
    recordSystem(fn24::xtrAccessCtlMem, 20, errno, "xcsFtok");
    return -1;
  }
  int id = -1;
  if (mayCreate()) {
    id = shmget(key, xtrCONTROL_SIZE, IPC_CREAT | IPC_EXCL | xtrCONTROL_MODE);
    if (id >= 0) {
      struct shmid_ds ds {};
      const gid_t group = xcsInstallationGroup();
      if (group != static_cast<gid_t>(-1) && shmctl(id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.gid = group;
        ds.shm_perm.mode = xtrCONTROL_MODE;
        if (shmctl(id, IPC_SET, &ds) != 0) recordSystem(fn24::xtrAccessCtlMem, 21, errno, "shmctl");
      }
    } else if (errno != EEXIST) {
      recordSystem(fn24::xtrAccessCtlMem, 21, errno, "shmget");
      return -1;
    }
  }
  if (id < 0) id = shmget(key, 0, 0);
  if (id < 0) {
    // Nobody trusted has made it yet: nothing to read, and nothing to
    // record for a process that may not make it itself (an application of
    // a user outside the installation, started before any queue manager).
    if (errno != ENOENT || mayCreate()) recordSystem(fn24::xtrAccessCtlMem, 21, errno, "shmget");
    return -1;
  }
  // Whoever may write the area decides what every process traces, how much
  // and whether it fills the disk; its size is the kernel's, not a guess.
  struct shmid_ds ds {};
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    recordSystem(fn24::xtrAccessCtlMem, 21, errno, "shmctl");
    return -1;
  }
  if (!trustedIpc(ds.shm_perm) || (ds.shm_perm.mode & 0002) != 0 ||
      ds.shm_segsz < xtrCONTROL_SIZE) {
    recordUntrusted(fn24::xtrAccessCtlMem, 23, "trace control area", ds.shm_perm.cuid,
                    ds.shm_perm.uid);
    return -1;
  }
  const uid_t me = geteuid();
  *writable = me == 0 || me == ds.shm_perm.uid || me == ds.shm_perm.cuid ||
              ((ds.shm_perm.mode & 0020) != 0 && xcsInstallationGroup() == ds.shm_perm.gid &&
               getegid() == ds.shm_perm.gid);
  return id;
}
}  // namespace

XCS_API xcsRC xtrAccessCtlMem(void) {
  XTR_FUNCTION(fn24::xtrAccessCtlMem);
  if (xihProcess.TraceControlArea != nullptr) XTR_RETURN(0);
  bool writable = false;
  int id = openControlArea(&writable);
  if (id < 0) {
    traceGivenUp.store(true, std::memory_order_relaxed);
    XTR_RETURN(xecSTOP);
  }
  void* p = shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1) && writable && errno == EACCES) {
    writable = false;
    p = shmat(id, nullptr, SHM_RDONLY);
  }
  if (p == reinterpret_cast<void*>(-1)) {
    recordSystem(fn24::xtrAccessCtlMem, 22, errno, "shmat");
    XTR_RETURN(xecSTOP);
  }
  auto* a = static_cast<xtrTraceControl*>(p);
  if (memcmp(a->EyeCatcher, "XTTS", 4) != 0) {
    if (!writable) {  // nothing to read yet, and not ours to set up
      shmdt(p);
      XTR_RETURN(xecSTOP);
    }
    memset(a, 0, xtrCONTROL_SIZE);
    memcpy(a->EyeCatcher, "XTTS", 4);
  }
  xihProcess.TraceControlShmid = id;
  xihProcess.TraceControlArea = a;
  controlWritable = writable;
  // One behind, so that the first status check reads the area.
  xtrChangeCount = loadShared(a->ChangeCounter) - 1;
  XTR_RETURN(0);
}

XCS_API xcsRC xtrReleaseCtlMem(void) {
  XTR_FUNCTION(fn24::xtrReleaseCtlMem);
  xcsRC rc = 0;
  if (xihProcess.TraceControlArea != nullptr && shmdt(xihProcess.TraceControlArea) != 0) {
    recordSystem(fn24::xtrReleaseCtlMem, 30, errno, "shmdt");
    rc = xecSTOP;
  }
  xihProcess.TraceControlArea = nullptr;
  xihProcess.TraceControlShmid = -1;
  controlWritable = false;
  XTR_RETURN(rc);
}

XCS_API xtrTraceControl* xtrWritableCtlMem(void) {
  return controlWritable ? area() : nullptr;
}

XCS_API xcsRC xtrReportCtlMem(void) {
  XTR_FUNCTION(fn24::xtrReportCtlMem);
  XTR_RETURN(0);
}

XCS_API xcsRC xtrAccessTraceControl(void) {
  XTR_FUNCTION(fn24::xtrAccessTraceControl);
  if (accessingControl) XTR_RETURN(xecSTOP);
  accessingControl = true;
  struct Done {
    ~Done() { accessingControl = false; }
  } done;
  // A process outside the installation takes no machine-wide lock: it only
  // reads the area, which its owner and group write.
  if (!xihInInstallation()) XTR_RETURN(xtrAccessCtlMem());
  xcsRC rc = xtrGetTraceLock();
  if (rc != 0) XTR_RETURN(rc);
  rc = xtrAccessCtlMem();
  xcsRC lrc = xtrReleaseTraceLock();
  XTR_RETURN(rc != 0 ? rc : lrc);
}

XCS_API void xtrSetUpTrace(void) {
  XTR_FUNCTION(fn24::xtrSetUpTrace);
  xtrTraceControl* a = area();
  if (a == nullptr) return;
  xcsGuard<FileChange> change;
  xtrChangeCount = loadShared(a->ChangeCounter);
  u32 options = loadShared(a->GlobalOptions);
  u32 limit = 0;
  u32 index = 0;
  if (CSCtrl != nullptr) {
    for (u32 i = 0; i < xtrCONTROL_ENTRIES; ++i) {
      const xtrTraceControlEntry& e = a->Entries[i];
      char name[sizeof e.Name + 1];
      memcpy(name, e.Name, sizeof e.Name);
      name[sizeof e.Name] = '\0';
      if (name[0] == '\0') continue;
      char ipcc[sizeof name + 8];
      snprintf(ipcc, sizeof ipcc, "%s%c%s", name, '/', "@ipcc");
      if (xihIsSubpoolConn(name) == 0 || xihIsSubpoolConn(ipcc) == 0) {
        options |= loadShared(e.Options);
        limit = loadShared(e.SizeLimit);
        index = i;
        break;
      }
    }
  }
  if (options != xihProcess.TraceOptions) {
    if (options == 0 && xihProcess.TraceFd >= 0) {
      closeFileLocked();
    } else if (options != 0 && xihProcess.TraceFd < 0) {
      openFileLocked();
    }
  }
  xihProcess.TraceOptions = options;
  // No limit would let whoever switches trace on fill the disk.
  xihProcess.TraceSizeLimit = limit != 0 ? limit : xtrDEFAULT_SIZE_LIMIT;
  xihProcess.TraceControlIndex = index;
}

XCS_API xcsRC xtrEstablishTraceStatus(void) {
  // Opening the lock and the area waits and records; changing the file
  // takes its lock exclusively: none of it inside the signal handler.
  if (xcsInSyncHandler()) return 0;
  // The area is opened only while the trace facility is up: after its end
  // a traced call that wraps its thread's history ring comes here too, and
  // would attach the area again and leave it attached.
  if (xihProcess.TraceControlArea == nullptr && xihProcess.TraceActive) {
    if (traceGivenUp.load(std::memory_order_relaxed)) return 0;
    xcsRC rc = xtrAccessTraceControl();
    if (rc != 0) return rc;
  }
  if (xpa_PDCROnOpenFail) return 0;
  xtrTraceControl* a = area();
  if (a != nullptr && xtrChangeCount != loadShared(a->ChangeCounter)) xtrSetUpTrace();
  if (XIHT* t = xihThreadBlock()) {
    u32 on = xihProcess.ServiceTracePresent ||
             (xihProcess.TraceActive && xihProcess.TraceFd >= 0);
    t->TraceFlag = t->TraceFlagCopy = on;
  }
  return 0;
}

XCS_API xcsRC xtrForceEstablishTraceStatus(void) {
  XTR_FUNCTION(fn24::xtrForceEstablishTraceStatus);
  xtrChangeCount--;
  XTR_RETURN(xtrEstablishTraceStatus());
}

XCS_API xcsRC xtrOpenTraceFile(void) {
  XTR_FUNCTION(fn24::xtrOpenTraceFile);
  {
    xcsGuard<FileChange> change;
    openFileLocked();
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xtrCloseTraceFile(void) {
  xcsGuard<FileChange> change;
  closeFileLocked();
  return 0;
}

XCS_API xcsRC xtrCheckTraceFile(void) {
  xcsGuard<FileChange> change;
  checkFileLocked();
  return 0;
}

XCS_API xcsRC xtrCopyTraceFile(void) {
  xcsGuard<FileChange> change;
  [[maybe_unused]] bool moved = copyFileLocked();
  return 0;
}

XCS_API void trchkgt(u32 hook, u32 word, u32 d1, u32 d2, u32 d3, u32 d4) {
  if (xihProcess.TraceFd < 0) return;
  u32 typeWord = (word & 0x00FFFFFFu) | ((hook << 16) & 0xFF000000u);
  if (xtrTestKTLTrace(static_cast<u16>(typeWord >> 24), static_cast<u16>((typeWord >> 16) & 0xFF)) !=
      1) {
    return;
  }
  xtrFixedRecord r;
  r.Hook = (hook & 0xFFF00000u) | 0x000E0018u;
  r.TypeWord = typeWord;
  timeNow(&r.Seconds, &r.Microseconds);
  r.Data[0] = d1;
  r.Data[1] = d2;
  r.Data[2] = d3;
  r.Data[3] = d4;
  writeRecord(&r, sizeof r);
}

XCS_API void trcgent(u32 hook, u32 typeWord, u32 length, const void* data) {
  if (xihProcess.TraceFd < 0) return;
  const u32 type = typeWord >> 24;
  if ((type < 0x1A || type > 0x1D) &&
      xtrTestKTLTrace(static_cast<u16>(type), static_cast<u16>((typeWord >> 16) & 0xFF)) != 1) {
    return;
  }
  // The length word has 16 bits: longer data is cut rather than letting its
  // length run into the hook.
  if (length > xtrMAX_VARIABLE_DATA) length = xtrMAX_VARIABLE_DATA;
  if (data == nullptr) length = 0;
  xtrVariableHead head;
  head.TypeWord = typeWord;
  head.ProcessId = static_cast<u32>(xihProcess.xihPID);
  XIHT* t = xihThreadBlock();
  head.ThreadNumber = xihThreadNumber(t);
  if (xihProcess.TraceSizeLimit != 0 && !xcsInSyncHandler()) {
    // Cheap test first, so that the exclusive lock is taken only to wrap.
    struct stat st;
    int fd = xihProcess.TraceFd;
    if (fd >= 0 && fstat(fd, &st) == 0 &&
        st.st_size >= static_cast<off_t>(xihProcess.TraceSizeLimit)) {
      xtrCheckTraceFile();
    }
  }
  constexpr u32 kStackData = 1024;
  char local[sizeof head + kStackData + 3];
  char* buffer = local;
  u32 pad = (4 - length % 4) % 4;
  if (length > kStackData) {
    buffer = static_cast<char*>(calloc(1, sizeof head + length + pad));
    if (buffer == nullptr) {
      buffer = local;
      length = kStackData;
      pad = 0;
    }
  }
  head.Hook = hook | (length + 16);
  timeNow(&head.Seconds, &head.Microseconds);
  memcpy(buffer, &head, sizeof head);
  if (length != 0) memcpy(buffer + sizeof head, data, length);
  memset(buffer + sizeof head + length, 0, pad);
  writeRecord(buffer, sizeof head + length + pad);
  if (buffer != local) free(buffer);
}
