// Ownership of IPC objects: hands a shared-memory segment to the user "vkm"
// and the restricted-mode application group.  Semaphore sets keep the
// creator's ownership (their change is deliberately not made).  The two ids
// are process-wide caches filled on first use without a lock; a look-up
// that runs twice stores the same value.  Beside them, the one answer to
// "may this process trust an object of that owner" for the machine-wide
// objects every user can reach: root and the installation's user only.
#include <sys/ipc.h>
#include <pthread.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xcsint.h"
#include "xcssem.h"

namespace {

i32 app_gid = -1;
i32 vkm_uid = -1;

void set_vkm_uid() {
  struct passwd record {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (xcsGetpwnam("vkm", &record, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    vkm_uid = static_cast<i32>(found->pw_uid);
  } else {
    vkm_uid = -1;
  }
}

// The application group of restricted mode; none configured leaves -1.
void set_app_gid() {
  if (CSCtrl == nullptr || !CSCtrl->RestrictedMode) return;
  char name[12];
  // The stored name is at most 11 characters and its terminator.
  memcpy(name, CSCtrl->ApplicationGroup, sizeof name);
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0') return;
  struct group record {};
  struct group* found = nullptr;
  char buffer[4096];
  if (xcsGetgrnam(name, &record, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    app_gid = static_cast<i32>(found->gr_gid);
  } else {
    app_gid = -1;
  }
}

void lookUpIds() {
  if (app_gid == -1) set_app_gid();
  if (vkm_uid == -1) set_vkm_uid();
}

// The installation's user and group, looked up once per process: they do
// not change while it runs, and a machine without them has none for good.
struct Installation {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
pthread_once_t installationOnce = PTHREAD_ONCE_INIT;
Installation installation;

void lookUpInstallation() {
  struct passwd pw {};
  struct passwd* pwFound = nullptr;
  char buffer[4096];
  if (xcsGetpwnam("vkm", &pw, buffer, sizeof buffer, &pwFound) == 0 && pwFound != nullptr) {
    installation.uid = pwFound->pw_uid;
  }
  struct group gr {};
  struct group* grFound = nullptr;
  if (xcsGetgrnam("vkm", &gr, buffer, sizeof buffer, &grFound) == 0 && grFound != nullptr) {
    installation.gid = grFound->gr_gid;
  }
}

const Installation& installationIds() {
  pthread_once(&installationOnce, lookUpInstallation);
  return installation;
}

}  // namespace

bool xcsIsTrustedOwner(uid_t uid) {
  const uid_t vkm = installationIds().uid;
  return uid == 0 || (vkm != static_cast<uid_t>(-1) && uid == vkm);
}

gid_t xcsInstallationGroup() { return installationIds().gid; }

XCS_API int xgrChangeShmOwner(int shmId, u16 mode) {
  lookUpIds();
  int rc = -1;
  int err = 0;
  if (app_gid != -1 && vkm_uid != -1) {
    struct shmid_ds ds {};
    rc = shmctl(shmId, IPC_STAT, &ds);
    if (rc == 0) {
      ds.shm_perm.uid = static_cast<uid_t>(vkm_uid);
      ds.shm_perm.gid = static_cast<gid_t>(app_gid);
      ds.shm_perm.mode = mode;
      rc = shmctl(shmId, IPC_SET, &ds);
    }
    if (rc != 0) err = errno;
  }
  xtrTextf("xgrChangeShmOwner  shmid %d rc %d errno %d", shmId, rc, err);
  return rc;
}

XCS_API int xgrChangeSemOwner(int semId, int) {
  lookUpIds();
  if (app_gid != -1 && vkm_uid != -1) xtrTextf("xgrChangeSemOwner  owner not changed");
  xtrTextf("xgrChangeSemOwner  semid %d rc %d errno %d", semId, -1, 0);
  return -1;
}
