// The checkpoint program's side of the log manager: the request that wakes
// the program, and the checkpoint file "ktlalchk.fil" in the queue
// manager's directory, which holds the restart point of the last complete
// checkpoint.
//
// A request is one post of ALMG's checkpoint event, made at most once per
// checkpoint: the requested flag stays set until the program has finished
// the checkpoint, and every caller holds ALMG's mutex around the request.
//
// The file holds two slots and a 4-byte word that says which is current.
// A record is written into the other slot first, then the word is switched
// with one 4-byte write; every write is synchronous, so a process that dies
// between the two leaves the previous record current and whole.
//
// The file's path is built from the queue manager's directory as this
// process attached its subpool, never from the session anchor's copy,
// which other processes can rewrite.  The directory is writable by the
// group, so the file is reached relative to a descriptor of the directory
// that this process opened itself (its own name not followed), never
// through a link: a new file is made with O_EXCL, and one that exists is
// used only when it is a regular file with one link whose owner is this
// process's user (a second name of another file, a FIFO or a file of
// another user is a file error).  Its mode is set on the descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "almint.h"
#include "xcsfault.h"
#include "zll.h"

using namespace alm;

namespace {

// A failed system call on the checkpoint file: a first-failure record with
// errno, the byte count, the call's name, the path and errno's text.
xcsRC fileError(fn02::Row function, u32 probe, const char* call, const std::string& path, int error,
                u32 bytes) {
  const char* text = strerror(error);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Filename passed to system call", path.c_str(),
                  static_cast<u16>(path.size() + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "strerror from system call", text,
                  static_cast<u16>(strlen(text) + 1));
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(error), bytes, call), chain, 0);
  return arcE_FILE_ERROR;
}

// The checkpoint file of this process's queue manager: its directory,
// opened by this process, and the file's path for the records.
class CheckpointFile {
 public:
  ~CheckpointFile() {
    if (dir_ >= 0) close(dir_);
  }
  // False (with a record, or a file error in *rc) when this process has
  // no queue manager attached or its directory cannot be opened.
  bool open(KernelCallerContext* context, fn02::Row function, xcsRC* rc) {
    Instance own;
    if (context == nullptr || !ownInstance(context->Subpool, &own)) {
      report(function, 1, krcE_UNEXPECTED_ERROR);
      *rc = krcE_UNEXPECTED_ERROR;
      return false;
    }
    const std::string directory = own.directory();
    path_ = directory + "/" + almCHECKPOINT_FILE;
    // The directories above the queue manager's are the installation's;
    // its own is never taken through a link.
    const size_t slash = directory.rfind('/');
    const std::string above = slash == 0 ? "/" : directory.substr(0, slash);
    const int parent = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      dir_ = openat(parent, directory.c_str() + slash + 1,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    if (parent >= 0) close(parent);
    if (dir_ < 0) {
      // No directory: the file is as missing as its directory.
      *rc = error == ENOENT ? arcE_OBJECT_MISSING
                            : fileError(function, 10, "open()", directory, error, 0);
      return false;
    }
    return true;
  }
  int dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  int dir_ = -1;
  std::string path_;
};

constexpr u32 kBusySleepSeconds = 10;
constexpr mode_t kFileMode = 0660;

// An existing checkpoint file is used only when it is a regular file with
// one link owned by this process's user; 0 or the errno that refuses it.
int ownFileError(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_nlink != 1) return EMLINK;
  if (st.st_uid != geteuid()) return EPERM;
  return 0;
}

// Opens name in the directory dir for flags (never through a link, never
// blocking on a FIFO) and checks an existing file; -1 and the errno.
int openChecked(int dir, int flags, bool create, int* error) {
  const int fd = create ? openat(dir, almCHECKPOINT_FILE, flags | O_CREAT | O_EXCL, kFileMode)
                        : openat(dir, almCHECKPOINT_FILE, flags | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const int refused = create ? 0 : ownFileError(fd);
  if (refused == 0 && !create && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  if (refused != 0) {
    *error = refused;
    close(fd);
    return -1;
  }
  return fd;
}

// The descriptor of the checkpoint file opened for writing; created says
// whether this open made it.  -1 after a file error (code in *rc).
int openForWriting(const CheckpointFile& file, bool* created, xcsRC* rc) {
  const int flags = O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC;
  bool create = false;
  for (;;) {
    int error = 0;
    const int fd = openChecked(file.dir(), flags, create, &error);
    if (fd >= 0) {
      *created = create;
      return fd;
    }
    if (error == ENOENT && !create) {
      create = true;
    } else if (error == EEXIST && create) {
      create = false;  // made by another process in between: open it
    } else if (error == ETXTBSY) {
      xcsSleep(kBusySleepSeconds);
    } else {
      *rc = fileError(fn02::alsRecordCheckPoint, 2, "open()", file.path(), error, 0);
      return -1;
    }
  }
}

// Writes length bytes at offset 0; a short write is a file error with its
// count.
xcsRC writeAtStart(int fd, const std::string& path, const void* data, size_t length, u32 probe) {
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return fileError(fn02::alsRecordCheckPoint, probe, "lseek()", path, errno, 0);
  }
  const ssize_t n = write(fd, data, length);
  if (n != static_cast<ssize_t>(length)) {
    return fileError(fn02::alsRecordCheckPoint, probe + 1, "write()", path, n < 0 ? errno : 0,
                     n < 0 ? 0 : static_cast<u32>(n));
  }
  return 0;
}

}  // namespace

XCS_API xcsRC alsRecordCheckPoint(KernelCallerContext* context, const ALMCheckpointBody* record) {
  XTR_FUNCTION(fn02::alsRecordCheckPoint);
  CheckpointFile checkpoint;
  xcsRC rc = 0;
  if (!checkpoint.open(context, fn02::alsRecordCheckPoint, &rc)) {
    // A directory that is not there is a file error of the write.
    if (rc == arcE_OBJECT_MISSING) {
      rc = fileError(fn02::alsRecordCheckPoint, 10, "open()", checkpoint.path(), ENOENT, 0);
    }
    XTR_RETURN(rc);
  }
  const std::string& path = checkpoint.path();
  bool created = false;
  const int fd = openForWriting(checkpoint, &created, &rc);
  if (fd < 0) XTR_RETURN(rc);
  ALMCheckpointFile file{};
  bool fresh = created;
  if (created) {
    if (fchmod(fd, kFileMode) != 0) {
      rc = fileError(fn02::alsRecordCheckPoint, 3, "fchmod()", path, errno, 0);
    }
  } else {
    const ssize_t n = read(fd, &file, sizeof file);
    if (n < 0) rc = fileError(fn02::alsRecordCheckPoint, 4, "read()", path, errno, 0);
    // A short file, or one whose slot word makes no sense, starts again.
    fresh = n >= 0 && (n < static_cast<ssize_t>(sizeof file) || (file.Current != 1 &&
                                                                 file.Current != 2));
  }
  if (rc == 0) {
    if (fresh) {
      file = ALMCheckpointFile{};
      file.Version = 1;
    }
    const u32 next = file.Current == 1 ? 2 : 1;
    file.Slot[next - 1] = *record;
    rc = writeAtStart(fd, path, &file, sizeof file, 5);
    // Test builds: a process that dies between the record and the switch.
    if (rc == 0) XCS_FAULT("alsRecordCheckPoint.written");
    if (rc == 0) {
      file.Current = next;
      rc = writeAtStart(fd, path, &file.Current, sizeof file.Current, 7);
    }
  }
  const xcsRC crc =
      close(fd) == 0 ? 0 : fileError(fn02::alsRecordCheckPoint, 9, "close()", path, errno, 0);
  XTR_RETURN(zutWorse(rc, crc));
}

XCS_API xcsRC alsReadCheckPoint(KernelCallerContext* context, ALMCheckpointBody* record) {
  XTR_FUNCTION(fn02::alsReadCheckPoint);
  CheckpointFile checkpoint;
  xcsRC rc = 0;
  if (!checkpoint.open(context, fn02::alsReadCheckPoint, &rc)) XTR_RETURN(rc);
  const std::string& path = checkpoint.path();
  int error = 0;
  const int fd = openChecked(checkpoint.dir(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, false, &error);
  if (fd < 0) {
    if (error == ENOENT) XTR_RETURN(arcE_OBJECT_MISSING);
    XTR_RETURN(fileError(fn02::alsReadCheckPoint, 2, "open()", path, error, 0));
  }
  ALMCheckpointFile file{};
  const ssize_t n = read(fd, &file, sizeof file);
  if (n < 0) {
    rc = fileError(fn02::alsReadCheckPoint, 3, "read()", path, errno, 0);
  } else if (n < static_cast<ssize_t>(sizeof file) || (file.Current != 1 && file.Current != 2)) {
    rc = arcW_NO_CHECKPT_DATA;
  } else {
    *record = file.Slot[file.Current - 1];
  }
  const xcsRC crc =
      close(fd) == 0 ? 0 : fileError(fn02::alsReadCheckPoint, 4, "close()", path, errno, 0);
  XTR_RETURN(zutWorse(rc, crc));
}

XCS_API xcsRC alsInvokeCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsInvokeCheckPoint);
  (void)context;
  ALMG* g = alipGData;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  if (g->Flags & almgCHECKPOINT_REQUESTED) XTR_RETURN(0);
  g->ByteCount = 0;
  const xcsRC rc = xcsPostEventSem(g->CheckpointEvent);
  if (rc == 0) g->Flags |= almgCHECKPOINT_REQUESTED;
  XTR_RETURN(unexpected(fn02::alsInvokeCheckPoint, 1, rc));
}

namespace {

// This process's view of the checkpoint program's supervision: when it
// last looked, and when it started a program that has not taken its mutex
// yet (0: none).  Atomics: threads look under ALMG's mutex, which the
// thread checkers do not see.
std::atomic<std::int64_t> lastLook{0};
std::atomic<std::int64_t> startedAt{0};
constexpr std::int64_t kLookEveryMs = 1000;
constexpr std::int64_t kStartLimitMs = 30000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string qmName() {
  const LSAB* sa = labpSessionAnchor;
  if (sa == nullptr) return {};
  return std::string(sa->QMgrNameString, strnlen(sa->QMgrNameString, sizeof sa->QMgrNameString));
}

// The queue manager cannot go on without checkpoints: KTL7475 with the
// reason, and the stop.
xcsRC lost(KernelCallerContext* context, const char* why, xcsRC rc) {
  report(fn02::alsInvokeCheckPoint, 4, rc);
  const std::string qm = qmName();
  xcsDisplayMessageForSubpool(context->Subpool, arcE_CHECKPOINT_PROGRAM_LOST,
                              xcsMakeInserts(rc, 0, qm.c_str(), why), xcsDEST_LOG_2);
  return xecSTOP_ALL;
}

}  // namespace

void alm::noteProgramStarted() {
  const std::int64_t now = nowMs();
  startedAt.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

xcsRC alm::requestOrSupervise(KernelCallerContext* context, ALMG* g) {
  if (!(g->Flags & almgCHECKPOINT_REQUESTED)) return alsInvokeCheckPoint(context);
  return superviseCheckPoint(context, g);
}

xcsRC alm::superviseCheckPoint(KernelCallerContext* context, ALMG* g) {
  if (context == nullptr || (g->Flags & almgCHECKPOINT_STOPPING) != 0) return 0;
  // The program's own records: it holds the mutex the look would take.
  if (const ALML* t = almThread(context);
      t != nullptr && t->Cell != nullptr && (t->Cell->Flags & almlCHECKPOINT_THREAD) != 0)
    return 0;
  i32 pid = 0;
  u32 state = 0;
  // Only a program that the queue manager started is looked after.
  if (zllLookupAsyncProcess(zllSLOT_CHECKPOINT, &pid, &state) != 0 || state != 1) return 0;
  const std::int64_t now = nowMs();
  if (now - lastLook.load(std::memory_order_relaxed) < kLookEveryMs) return 0;
  lastLook.store(now, std::memory_order_relaxed);
  const std::int64_t started = startedAt.load(std::memory_order_relaxed);
  if (g->Flags & almgCHECKPOINT_STARTING) {
    // A program on its way to its mutex is left alone: the process that
    // started it gives it its time, the others none of their business.
    if (started == 0 || now - started < kStartLimitMs) return 0;
  }
  // The program holds its mutex for its whole life: a free mutex, or one
  // left by a dead owner, is a program that no longer runs.
  const xcsRC probe = xcsRequestMutexSemFn(&g->CheckpointMutex, 0);
  if (probe == xecL_W_TIMEOUT) return 0;
  if (probe != 0 && probe != xecL_W_SEM_OWNER_DIED) return unexpected(fn02::alsInvokeCheckPoint, 3, probe);
  xcsReleaseMutexSemFn(&g->CheckpointMutex);
  if (g->Flags & almgCHECKPOINT_STARTING) {
    startedAt.store(0, std::memory_order_relaxed);
    return lost(context, "the program started did not begin its work", krcE_UNEXPECTED_ERROR);
  }
  i32 fresh = 0;
  g->Flags |= almgCHECKPOINT_STARTING;
  const xcsRC rc = zllStartAsyncProcess(context->Subpool, zllSLOT_CHECKPOINT, &fresh);
  if (rc != 0) {
    g->Flags &= ~almgCHECKPOINT_STARTING;
    char why[64];
    snprintf(why, sizeof why, "the start failed with code %08X", rc);
    return lost(context, why, rc);
  }
  noteProgramStarted();
  // The new program asks for its own first cycle.
  g->Flags &= ~almgCHECKPOINT_REQUESTED;
  const std::string qm = qmName();
  xcsDisplayMessageForSubpool(context->Subpool, arcW_CHECKPOINT_PROGRAM_RESTARTED,
                              xcsMakeInserts(static_cast<u32>(fresh), 0, qm.c_str()),
                              xcsDEST_LOG_2);
  return 0;
}

XCS_API xcsRC alsDeleteCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsDeleteCheckPoint);
  CheckpointFile checkpoint;
  xcsRC rc = 0;
  if (!checkpoint.open(context, fn02::alsDeleteCheckPoint, &rc)) {
    XTR_RETURN(rc == arcE_OBJECT_MISSING ? 0 : rc);
  }
  // The name is removed as what it is (a link stays a link's removal).
  if (unlinkat(checkpoint.dir(), almCHECKPOINT_FILE, 0) == 0 || errno == ENOENT) XTR_RETURN(0);
  XTR_RETURN(fileError(fn02::alsDeleteCheckPoint, 2, "unlink()", checkpoint.path(), errno, 0));
}
