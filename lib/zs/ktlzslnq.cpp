// The command lock of the create, start and delete commands (zsl.h).
//
// Two slots per process: 0 the global lock, 1 the lock of one queue
// manager.  Each is a one-semaphore System V set found from a directory
// through xcsFtok(dir, 'S'); nothing is read from or written to the
// directory.  Taking the lock is one semop of two operations applied
// together, wait for 0 and add 1 with undo, so that the lock is exclusive
// and the system frees it when its holder dies; there is no time-out.
//
// A key can belong to a set somebody else made (xcsFtok folds device and
// inode into 32 bits, and any local user may make a set under any key): a
// set is used only when it has exactly one semaphore and belongs to root or
// the installation's user.  Sets made here are the installation user's,
// 0660, whoever makes them.
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xcs.h"
#include "xcsipc.h"
#include "zsl.h"
#include "zut.h"

namespace {

constexpr int kGlobal = 0;
constexpr int kQMgr = 1;
constexpr int kLockMode = 0660;

// Semaphore identifier of each slot, -1 while its key has not been looked
// up in this process (0 is a valid identifier), and whether this process
// holds the slot's lock.  The commands are single-threaded.
i32 EnqueueMutex[2] = {-1, -1};
u32 LockOwner[2] = {0, 0};

int slotOf(const char* qmName) { return qmName != nullptr ? kQMgr : kGlobal; }

void record(fn32::Row fn, u32 probe, u32 code, u32 number = 0, DumpChain* chain = nullptr) {
  xcsPDCR(fn, probe, code, xcsMakeInserts(number), chain, 0);
}

bool installationUser(uid_t* uid, gid_t* gid) {
  char buffer[1024];
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwnam_r("vkm", &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

// The lock file of the global slot: the system directory under the
// process's data root.
xcsRC globalLockFile(char* file, size_t size) {
  char root[4096];
  u16 length = sizeof root;
  xcsRC rc = xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, 10, root, &length);
  if (rc != 0) return rc;
  root[sizeof root - 1] = '\0';
  const size_t n = strlen(root);
  const int w = snprintf(file, size, "%s%sqmgrs/@SYSTEM", root,
                         n > 0 && root[n - 1] == '/' ? "" : "/");
  return w > 0 && static_cast<size_t>(w) < size ? 0 : xecF_E_UNEXPECTED_RC;
}

// Looks the slot's key up and opens or makes its set: the identifier, or
// -1 after a first-failure record.
i32 openSet(const char* file) {
  const key_t key = xcsFtok(file, xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) {
    const int err = errno;
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "FileName", file, static_cast<u16>(strlen(file) + 1));
    record(fn32::zslEnqueue, 4, xecF_E_UNEXPECTED_RC, static_cast<u32>(err), chain);
    return -1;
  }
  auto refuse = [&](int err) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Key", &key, sizeof key);
    record(fn32::zslEnqueue, 5, xecF_E_UNEXPECTED_SYSTEM_RC, static_cast<u32>(err), chain);
    return -1;
  };
  uid_t vkmUid = static_cast<uid_t>(-1);
  gid_t vkmGid = static_cast<gid_t>(-1);
  const bool haveVkm = installationUser(&vkmUid, &vkmGid);
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kLockMode);
  if (id >= 0) {
    // Made now: its value is 0 (free).  A root process gives it to the
    // installation's user, who runs every later command.
    if (geteuid() == 0 && haveVkm) {
      struct semid_ds ds {};
      if (semctl(id, 0, IPC_STAT, &ds) != 0) return refuse(errno);
      ds.sem_perm.uid = vkmUid;
      ds.sem_perm.gid = vkmGid;
      ds.sem_perm.mode = kLockMode;
      if (semctl(id, 0, IPC_SET, &ds) != 0) return refuse(errno);
    }
    return id;
  }
  if (errno != EEXIST) return refuse(errno);
  id = semget(key, 0, 0);
  if (id < 0) return refuse(errno);
  struct semid_ds ds {};
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return refuse(errno);
  const bool trusted = ds.sem_perm.uid == 0 || (haveVkm && ds.sem_perm.uid == vkmUid);
  if (ds.sem_nsems != 1 || !trusted) return refuse(0);
  return id;
}

}  // namespace

XCS_API xcsRC zslEnqueue(const char* qmName) {
  XTR_FUNCTION(fn32::zslEnqueue);
  XTR_PARMS("Name(%s)", qmName != nullptr ? qmName : "(global)");
  const int slot = slotOf(qmName);
  char file[zutPATH_LEN];
  if (slot == kQMgr) {
    if (!LockOwner[kGlobal]) {
      record(fn32::zslEnqueue, 0, xecSTOP);
      XTR_RETURN(xecSTOP);
    }
    xcsRC rc = xcsGetIniFilename(qmName, file);
    if (rc != 0) {
      record(fn32::zslEnqueue, 1, rc);
      XTR_RETURN(rc);
    }
    file[sizeof file - 1] = '\0';
    if (char* cut = strrchr(file, '/')) *cut = '\0';
  } else {
    if (LockOwner[kQMgr]) {
      record(fn32::zslEnqueue, 2, xecSTOP);
      XTR_RETURN(xecSTOP);
    }
  }
  if (LockOwner[slot]) {
    record(fn32::zslEnqueue, 3, xecSTOP);
    XTR_RETURN(xecSTOP);
  }
  if (slot == kGlobal) {
    xcsRC rc = globalLockFile(file, sizeof file);
    if (rc != 0) {
      record(fn32::zslEnqueue, 4, rc);
      XTR_RETURN(xecSTOP);
    }
  }
  if (EnqueueMutex[slot] < 0) {
    const i32 id = openSet(file);
    if (id < 0) XTR_RETURN(xecSTOP);
    EnqueueMutex[slot] = id;
  }
  struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  int rc;
  do {
    rc = semop(EnqueueMutex[slot], ops, 2);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    record(fn32::zslEnqueue, 6, xecF_E_UNEXPECTED_SYSTEM_RC, static_cast<u32>(errno));
    XTR_RETURN(xecSTOP);
  }
  LockOwner[slot] = 1;
  XTR_RETURN(0);
}

XCS_API xcsRC zslDequeue(const char* qmName) {
  XTR_FUNCTION(fn32::zslDequeue);
  const int slot = slotOf(qmName);
  if (!LockOwner[slot]) {
    record(fn32::zslDequeue, 0, xecSTOP);
    XTR_RETURN(xecSTOP);
  }
  struct sembuf op = {0, -1, SEM_UNDO};
  if (semop(EnqueueMutex[slot], &op, 1) != 0) {
    record(fn32::zslDequeue, 1, xecF_E_UNEXPECTED_SYSTEM_RC, static_cast<u32>(errno));
    XTR_RETURN(xecSTOP);
  }
  LockOwner[slot] = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC zslDestqueue(const char* qmName) {
  XTR_FUNCTION(fn32::zslDestqueue);
  const int slot = slotOf(qmName);
  if (!LockOwner[slot]) {
    record(fn32::zslDestqueue, 7, xecSTOP);
    XTR_RETURN(xecSTOP);
  }
  if (semctl(EnqueueMutex[slot], 0, IPC_RMID) != 0) {
    record(fn32::zslDestqueue, 8, xecF_E_UNEXPECTED_SYSTEM_RC, static_cast<u32>(errno));
    XTR_RETURN(xecSTOP);
  }
  LockOwner[slot] = 0;
  EnqueueMutex[slot] = -1;
  XTR_RETURN(0);
}
