// The operating-system side of the semaphore layer: making a set behind a
// file, removing sets and files when a subpool's directories are purged,
// reading and setting single semaphores, and the request and release of one
// semaphore with a time-out.
//
// A set's key comes from its file (xcsFtok), and different files can give
// one key.  The file therefore carries the id of the set made for it, and a
// set found under a file's key is removed only when it is that file's set.
// A set that is not stands in the way of a new set of the file: the file
// is made afresh (another inode, another key) and the other set left alone.
// Timed requests wait in semtimedop with the time that is left on the
// monotonic clock, in both builds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "xihsubpool.h"
#include "xcssem.h"

XCS_DATA_DEF i32 SemopSig2Use = 26;
#if !VKM_THREADED
XCS_DATA_DEF i32 bAHandled = 0;
#endif

namespace {



template <u16 C>
void recordSystem(xtrFnRow<C> fn, u32 probe, int err, const char* call,
                  std::initializer_list<xcsDumpArea> dumps) {
  xcsRecordSystemError(fn, probe, err, call, dumps);
}

size_t pathLength(const char* path) { return strlen(path) + 1; }

// One value of a semaphore that semctl answers (cmd), a failure recorded
// with the semaphore's id and number.
xcsRC semValue(fn24::Row fn, u32 probe, int cmd, i32 semId, i32 semNum, i32* out) {
  const int v = semctl(semId, semNum, cmd);
  if (v < 0) {
    recordSystem(fn, probe, errno, "semctl",
                 {{"SemID passed to semctl", &semId, sizeof semId},
                  {"SemNum passed to semctl", &semNum, sizeof semNum}});
    return xecSTOP;
  }
  *out = v;
  return 0;
}

// 0666 only for a subpool open to everybody while restricted mode is off.
mode_t setMode(const xihSubpoolCtl* subpool) {
  const bool world = subpool != nullptr && (subpool->CreationAttributes & xllATTR_WORLD_ACCESS);
  const bool restricted =
      CSCtrl != nullptr && CSCtrl->RestrictedRead && CSCtrl->RestrictedMode;
  return world && !restricted ? 0666 : 0660;
}

// Is the set semId, found under the key of path, the set made for path?
// The file holds that set's id; a file without one (a set made by a
// process that died before writing it) is judged by the set's creator and
// mode, which must be the file's, and by its last change, which cannot be
// older than the file's (the file's mode is set just before the set is
// made).
bool setBelongsToFile(int dirfd, const char* name, const struct stat& st, int semId) {
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    i32 marker = -1;
    const ssize_t n = pread(fd, &marker, sizeof marker, 0);
    close(fd);
    if (n == static_cast<ssize_t>(sizeof marker)) return marker == semId;
  }
  struct semid_ds ds {};
  if (semctl(semId, 0, IPC_STAT, &ds) != 0) return false;
  return ds.sem_perm.cuid == st.st_uid && (ds.sem_perm.mode & 0777) == (st.st_mode & 0777) &&
         ds.sem_ctime >= st.st_ctime;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The set found under the key of a file that is about to get a set of its
// own.
struct ForeignSet {
  bool Foreign = true;  // certainly not the file's set
  int Id = -1;          // -1: not even its id could be had
  struct semid_ds Ds {};
  bool Stated = false;
};

// A set under the key is the file's only when the file already names it
// (a set made for the file by a process that died before it was purged);
// with a file that names no set, or another one, it is not.  The file is
// read through a descriptor of its own, checked to be the file the
// process holds open for writing (fd).
ForeignSet foreignSetUnderKey(int fd, const char* path, i32 key) {
  ForeignSet f;
  f.Id = semget(key, 0, 0);
  if (f.Id < 0) return f;
  f.Stated = semctl(f.Id, 0, IPC_STAT, &f.Ds) == 0;
  Fd reader{open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  struct stat held {}, opened {};
  i32 marker = -1;
  if (reader.fd >= 0 && fstat(fd, &held) == 0 && fstat(reader.fd, &opened) == 0 &&
      held.st_dev == opened.st_dev && held.st_ino == opened.st_ino &&
      pread(reader.fd, &marker, sizeof marker, 0) == static_cast<ssize_t>(sizeof marker) &&
      marker == f.Id) {
    f.Foreign = false;
  }
  return f;
}

// Says plainly which set stands under the key: its key, id, owner and
// maker, and what to do (three comments of a record line each).
void recordSetUnderKey(i32 key, const ForeignSet& f, const char* path, int tries) {
  char what[64], whose[64], how[64];
  const unsigned k = static_cast<unsigned>(key);
  if (!f.Stated) {
    snprintf(what, sizeof what, "semaphore set under key 0x%08x is not ours", k);
    snprintf(whose, sizeof whose, "and cannot be examined: ipcs -s -c shows whose");
  } else {
    snprintf(what, sizeof what, "semaphore set under key 0x%08x (id %d) %s", k, f.Id,
             f.Foreign ? "is not ours" : "is this file's");
    snprintf(whose, sizeof whose, "owner uid %u, creator uid %u, %lu semaphores",
             static_cast<unsigned>(f.Ds.sem_perm.uid), static_cast<unsigned>(f.Ds.sem_perm.cuid),
             static_cast<unsigned long>(f.Ds.sem_nsems));
  }
  if (f.Foreign) {
    snprintf(how, sizeof how, "every key of %d files met one (ipcs -s)", tries);
  } else {
    snprintf(how, sizeof how, "left by a process that died: ipcrm -s %d", f.Id);
  }
  xcsPDCR(fn23::xllGetSemSet, 7, xecSTOP, xcsMakeInserts(k, static_cast<u32>(f.Id), what, whose, how),
          xcsDumpChainOf({{"key passed to semget", &key, sizeof key},
                          {"Filename used to obtain key", path, pathLength(path)},
                          {"Semaphore set status", &f.Ds, sizeof f.Ds}}),
          0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Making a set.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllGetSemSet(const char* path, i32* key, i32* semId, i32* count,
                           xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xllGetSemSet);
  XTR_PARMS("File name: %s, Num sems: %i", path, *count);
  const mode_t mode = setMode(subpool);

  // The file is never followed through a link: the directories may be
  // writable by the whole application group.
  Fd file{open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (file.fd < 0) {
    recordSystem(fn23::xllGetSemSet, 1, errno, "open",
                 {{"Filename passed to open", path, pathLength(path)}});
    XTR_RETURN(xecSTOP);
  }
  if (fchmod(file.fd, mode) != 0) {
    recordSystem(fn23::xllGetSemSet, 2, errno, "fchmod",
                 {{"Filename passed to open", path, pathLength(path)}});
    XTR_RETURN(xecSTOP);
  }

  *key = static_cast<i32>(xcsFtok(path, xcsFTOK_SEMAPHORE));
  if (*key == -1) {
    recordSystem(fn23::xllGetSemSet, 5, errno, "xcsFtok",
                 {{"Filename passed to xcsFtok", path, pathLength(path)}});
    XTR_RETURN(xecSTOP);
  }

  int id = -1;
  int err = 0;
  xcsKeyRenewals renewals;
  for (;;) {
    id = semget(*key, *count, static_cast<int>(mode) | IPC_CREAT | IPC_EXCL);
    if (id >= 0) break;
    err = errno;
    if (err == EEXIST) {
      // A set under the key that is not this file's is left alone; the file
      // is made afresh, which gives another key (the file and the records
      // that take the key from here are where every process finds it).
      const ForeignSet other = foreignSetUnderKey(file.fd, path, *key);
      if (!other.Foreign || renewals.exhausted()) {
        recordSetUnderKey(*key, other, path, renewals.Count + 1);
        XTR_RETURN(xecSTOP);
      }
      key_t renewed = -1;
      Fd fresh{renewals.renew(path, mode, xcsFTOK_SEMAPHORE, &renewed)};
      if (fresh.fd < 0) {
        recordSystem(fn23::xllGetSemSet, 6, errno, "rename",
                     {{"Filename made afresh", path, pathLength(path)}, {"key it met", key, sizeof *key}});
        XTR_RETURN(xecSTOP);
      }
      std::swap(file.fd, fresh.fd);
      *key = static_cast<i32>(renewed);
      continue;
    }
    if (err != EINVAL || *count < 2 * xllESEM_MIN_SET_SIZE) break;
    *count /= 2;
    xtrTextf("NumSems reduced to %d", *count);
  }
  if (id < 0) {
    if (err == ENOSPC) XTR_RETURN(xecS_E_NONE);
    recordSystem(fn23::xllGetSemSet, 4, err, "semget",
                 {{"key passed to semget", key, sizeof *key},
                  {"Filename used to obtain key", path, pathLength(path)},
                  {"Number of semaphores required", count, sizeof *count}});
    XTR_RETURN(xecSTOP);
  }
  *semId = id;

  // The set's id goes into its file, so that a purge can tell this set from
  // a set of another file that has the same key.
  const i32 marker = id;
  if (ftruncate(file.fd, 0) != 0 ||
      pwrite(file.fd, &marker, sizeof marker, 0) != static_cast<ssize_t>(sizeof marker)) {
    recordSystem(fn23::xllGetSemSet, 3, errno, "write",
                 {{"Filename passed to open", path, pathLength(path)}});
    XTR_RETURN(xecSTOP);
  }
  const int fd = file.fd;
  file.fd = -1;
  if (close(fd) != 0) {
    recordSystem(fn23::xllGetSemSet, 3, errno, "close",
                 {{"Filename passed to open", path, pathLength(path)}});
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Removing sets and files.
// ---------------------------------------------------------------------------
namespace {

// The set of the file name in the directory dirfd (path only names it in
// records).  Only a regular file names a set; a link is not followed to
// another file's set, and the waiters' sockets have none.
xcsRC deleteSemSetAt(int dirfd, const char* name, const char* path, i32* more) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    *more = 0;
    return 0;
  }
  i32 key = static_cast<i32>(xcsKeyOfStat(st, xcsFTOK_SEMAPHORE));
  const int id = semget(key, 0, 0);
  if (id < 0) {
    if (errno == ENOENT) {
      *more = 0;
      return 0;
    }
    recordSystem(fn23::xllDeleteSemSet, 18, errno, "semget",
                 {{"key", &key, sizeof key},
                  {"file name passed to xcsFtok to obtain key", path, pathLength(path)}});
    return xecSTOP;
  }
  if (!setBelongsToFile(dirfd, name, st, id)) {
    struct semid_ds ds {};
    semctl(id, 0, IPC_STAT, &ds);
    xcsPDCR(fn23::xllDeleteSemSet, 19, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(key), static_cast<u32>(id),
                           "Semaphore set under this key belongs to another file"),
            xcsDumpChainOf({{"key", &key, sizeof key},
                     {"file name passed to xcsFtok to obtain key", path, pathLength(path)},
                     {"Semaphore set status", &ds, sizeof ds}}),
            0);
    return xecSTOP;
  }
  if (semctl(id, 0, IPC_RMID) != 0) {
    recordSystem(fn23::xllDeleteSemSet, 17, errno, "semctl",
                 {{"key", &key, sizeof key},
                  {"file name passed to xcsFtok to obtain key", path, pathLength(path)}});
    return xecSTOP;
  }
  return 0;
}

xcsRC deleteFileAt(int dirfd, const char* name, const char* path, i32* more) {
  errno = 0;
  if (unlinkat(dirfd, name, 0) == 0) {
    *more = 1;
    return 0;
  }
  const int err = errno;
  *more = 0;
  if (err == ENOENT || err == 0) return 0;
  recordSystem(fn23::xllDeleteFile, 16, err, "unlink",
               {{"file name passed to unlink", path, pathLength(path)}});
  return xecSTOP;
}

}  // namespace

XCS_API xcsRC xllDeleteSemSet(const char* path, i32* more) {
  XTR_FUNCTION(fn23::xllDeleteSemSet);
  XTR_RETURN(deleteSemSetAt(AT_FDCWD, path, path, more));
}

XCS_API xcsRC xllDeleteFile(const char* path, i32* more) {
  XTR_FUNCTION(fn23::xllDeleteFile);
  XTR_RETURN(deleteFileAt(AT_FDCWD, path, path, more));
}

XCS_API xcsRC xllPurgeNames(const char* directory) {
  const int dfd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return xllPurgeNamesAt(dfd, directory);
}

xcsRC xllPurgeNamesAt(int dfd, const char* directory) {
  XTR_FUNCTION(fn23::xllPurgeNamesAt);
  XTR_PARMS("Directory: %s", directory);
  xcsRC result = 0;
  char path[xcsPATH_LEN + 256];
  // Everything goes through one descriptor of the directory itself, opened
  // without following a link: a directory replaced by a link is not
  // entered, and an entry renamed meanwhile cannot send a removal
  // elsewhere.
  if (dfd < 0) {
    recordSystem(fn23::xllPurgeNames, 13, errno, "opendir",
                 {{"Directory passed to opendir", directory, pathLength(directory)}});
    XTR_RETURN(xecSTOP);
  }

  // Numbered pass: the sets were made as files 1, 2, 3 ... in order.
  i32 moreSets = 1;
  i32 moreFiles = 1;
  for (u32 n = 1; moreSets && moreFiles && result == 0; n++) {
    char leaf[16];
    snprintf(leaf, sizeof leaf, "%u", n);
    snprintf(path, sizeof path, "%s/%s", directory, leaf);
    xcsRC rc = deleteSemSetAt(dfd, leaf, path, &moreSets);
    if (rc != 0) {
      xtrTextf("xllDeleteSemSet gave rcsub(%x)", rc);
      result = xecSTOP;
      break;
    }
    rc = deleteFileAt(dfd, leaf, path, &moreFiles);
    if (rc != 0) {
      xtrTextf("xllDeleteFile gave rcsub(%x)", rc);
      result = xecSTOP;
    }
  }

  // Directory pass: whatever is left, numbered or not.
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    recordSystem(fn23::xllPurgeNames, 13, errno, "opendir",
                 {{"Directory passed to opendir", directory, pathLength(directory)}});
    close(dfd);
    XTR_RETURN(xecSTOP);
  }
  for (;;) {
    struct dirent entry {};
    struct dirent* found = nullptr;
    errno = 0;
    struct dirent* e = xcsReaddir(dir, &entry, &found);
    const int err = errno;
    if (e == nullptr) {
      if (err != 0) {
        recordSystem(fn23::xllPurgeNames, 14, err, "readdir",
                     {{"Directory passed to opendir", directory, pathLength(directory)}});
        result = xecSTOP;
      }
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      xtrTextf("entry %s ignored", e->d_name);
      continue;
    }
    snprintf(path, sizeof path, "%s/%s", directory, e->d_name);
    i32 more = 1;
    // A set that cannot be removed has its record; the result says so.
    if (deleteSemSetAt(dfd, e->d_name, path, &more) != 0) result = xecSTOP;
    if (deleteFileAt(dfd, e->d_name, path, &more) != 0) break;
  }
  if (closedir(dir) != 0) {
    recordSystem(fn23::xllPurgeNames, 15, errno, "closedir",
                 {{"Directory passed to opendir", directory, pathLength(directory)}});
    result = xecSTOP;
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Semaphore values.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllSemSetVal(i32 semId, i32 semNum, i32 value) {
  XTR_FUNCTION(fn23::xllSemSetVal);
  if (semctl(semId, semNum, SETVAL, value) != 0) {
    recordSystem(fn23::xllSemSetVal, 6, errno, "semctl",
                 {{"SemID passed to semctl", &semId, sizeof semId},
                  {"SemNum passed to semctl", &semNum, sizeof semNum},
                  {"SemValue passed to semctl", &value, sizeof value}});
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xllSemGetVal(i32 semId, i32 semNum, i32* value) {
  XTR_FUNCTION(fn24::xllSemGetVal);
  XTR_RETURN(semValue(fn24::xllSemGetVal, 7, GETVAL, semId, semNum, value));
}

XCS_API xcsRC xllSemGetPID(i32 semId, i32 semNum, i32* pid) {
  XTR_FUNCTION(fn24::xllSemGetPID);
  XTR_RETURN(semValue(fn24::xllSemGetPID, 8, GETPID, semId, semNum, pid));
}

// ---------------------------------------------------------------------------
// Requests and releases.
// ---------------------------------------------------------------------------
namespace {

void recordSemop(u32 probe, int err, const i32& semId, const struct sembuf& op) {
  recordSystem(fn23::xllSemReq, probe, err, "semop",
               {{"SemID passed to semop", &semId, sizeof semId},
                {"SemOps passed to semop", &op, sizeof op}});
}

// A wait without limit; signals only restart it.
xcsRC waitIndefinitely(i32 semId, struct sembuf& op) {
  for (;;) {
    if (semop(semId, &op, 1) == 0) {
      xtr_text("OK, semaphore got");
      return 0;
    }
    const int err = errno;
    if (err == EINTR) {
      xtr_text("semop interrupted by something");
      continue;
    }
    recordSemop(12, err, semId, op);
    return xecSTOP;
  }
}

// The system call itself is given the time-out, measured on the monotonic
// clock, in both builds: a time-out sent as a signal (the interval timer of
// the build without threads) can come between a check of its flag and the
// semop, or never reach a caller that has it blocked, and the wait would
// not end.  Signals end the call early; it is made again for the time that
// is left.
xcsRC timedRequest(i32 semId, struct sembuf& op, i32 timeout) {
  struct timespec end {};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += timeout / 1000;
  end.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_nsec -= 1000000000L;
    end.tv_sec += 1;
  }
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left {end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      left.tv_sec -= 1;
    }
    if (left.tv_sec < 0) left = {0, 0};
    if (semtimedop(semId, &op, 1, &left) == 0) {
      xtr_text("semop completed ok");
      return 0;
    }
    const int err = errno;
    if (err == EAGAIN) {
      xtr_text("semop timed out");
      return xecL_W_TIMEOUT;
    }
    if (err == EINTR) {
      xtr_text("We were interruupted but not timed-out");
      continue;
    }
    recordSemop(34, err, semId, op);
    return xecSTOP;
  }
}

}  // namespace

XCS_API xcsRC xllSemReq(i32 semId, i32 semNum, i32 timeout, std::int16_t op) {
  XTR_FUNCTION(fn23::xllSemReq);
  XTR_PARMS("SemID: %i, SemNum: %i, Timeout: %li", semId, semNum, static_cast<long>(timeout));
#if VKM_THREADED
  xtr_text("KTL_USE_THREADED_SEMREQ is set");
#else
  xtr_text("KTL_USE_THREADED_SEMREQ not set");
#endif
#if !VKM_THREADED
  // Only the build without threads times its waits with the alarm; in the
  // threaded one every thread would write these process-wide flags.
  if (CSCtrl != nullptr) {
    CSCtrl->xihTimerSet = 0;
    CSCtrl->AlarmFlag = 0;
  }
#endif
  struct sembuf sb {};
  sb.sem_num = static_cast<unsigned short>(semNum);
  sb.sem_op = op;
  sb.sem_flg = 0;  // never SEM_UNDO: a dead holder's semaphore stays held

  if (static_cast<u32>(timeout) <= 50) {
    xtr_text("TimeOut is xcsSEM_IMMEDIATE_RETURN or <=50mS");
    sb.sem_flg = IPC_NOWAIT;
    if (semop(semId, &sb, 1) == 0) XTR_RETURN(0);
    const int err = errno;
    if (err == EAGAIN) XTR_RETURN(xecL_W_TIMEOUT);
    recordSemop(9, err, semId, sb);
    XTR_RETURN(xecSTOP);
  }
  if (timeout < 0) {
    xtr_text("Indefinite wait required");
    XTR_RETURN(waitIndefinitely(semId, sb));
  }
  xtr_text("Timed wait required");
  XTR_RETURN(timedRequest(semId, sb, timeout));
}

XCS_API xcsRC xllSemRel(i32 semId, i32 semNum) {
  XTR_FUNCTION(fn23::xllSemRel);
  struct sembuf sb {};
  sb.sem_num = static_cast<unsigned short>(semNum);
  sb.sem_op = 1;
  sb.sem_flg = 0;
  if (semop(semId, &sb, 1) != 0) {
    recordSystem(fn23::xllSemRel, 15, errno, "semop",
                 {{"SemID passed to semop", &semId, sizeof semId},
                  {"SemOps passed to semop", &sb, sizeof sb}});
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API void xllSignal(int signal) {
  XTR_FUNCTION(fn23::xllSignal);
  const int saved = errno;
  xtrTextf("SignalNumber(%d)", signal);
  if (signal == SIGALRM) {
    xtr_text("It was SIGALRM");
    if (CSCtrl != nullptr) CSCtrl->AlarmFlag = 1;
  }
  errno = saved;
}
