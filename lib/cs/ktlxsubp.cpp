// Subpools: the process's list of shared subpools it is attached to, the
// machine-wide subpools lock, the registration of processes and threads
// with a subpool, creating, connecting to, detaching from and destroying
// shared subpools (with the removal of stale ones), and the start-up
// routines of each subpool type that xcsInitialize calls.
//
// Creating, connecting, detaching and destroying run under the subpools
// lock (a System V semaphore taken with undo, so a dying holder frees it);
// the connector list in a control block is changed under it too.  The
// process's subpool list is guarded by the process-wide lock.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unix/ktlxthrd.h"
#include "ktlxinit.h"
#include "ktlxshm.h"
#include "xcsfault.h"
#include "xcsipc.h"
#include "xcssem.h"
#include "xcsguard.h"

namespace {


// The process-wide lock around the subpool connection list.
using GlobalLock = xcsGuard<xcsGlobalLock>;

xihSubpoolConn* entriesOf(xcsListHeader* list) {
  return static_cast<xihSubpoolConn*>(list->Entries);
}

// Index of the entry with this Shmid, or -1.
i32 searchConn(xcsListHeader* list, i32 shmid) {
  const xihSubpoolConn* e = entriesOf(list);
  u32 lo = 0, hi = list->Count;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (e[mid].Handle.Shmid < shmid) {
      lo = mid + 1;
    } else if (e[mid].Handle.Shmid > shmid) {
      hi = mid;
    } else {
      return static_cast<i32>(mid);
    }
  }
  return -1;
}

xcsRC semopRetrying(int id, sembuf* ops, size_t n) {
  for (;;) {
    if (semop(id, ops, n) == 0) return 0;
    if (errno != EINTR) return static_cast<xcsRC>(errno);
  }
}

XIHT* thread() { return xihThreadBlock(); }

xihConnectorCell* cellOf(const HQC& h) {
  void* p = nullptr;
  if (xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<xihConnectorCell*>(p);
}

// The walk over a subpool's connector cells, whose links are in shared
// memory: it goes no further than xihConnectorCellsBound (asked for only
// once a walk is longer than one cell extent holds), so that a forged cycle
// ends it.  next() gives the next cell and its handle, nullptr at the end
// or at a cell that cannot be located or lies past the bound.
class ConnectorWalk {
 public:
  explicit ConnectorWalk(const xihSubpoolCtl* subpool)
      : subpool_(subpool), next_(subpool->Connectors) {}
  xihConnectorCell* next(HQC* handle = nullptr) {
    if (xcsIsNullHQC(next_)) return nullptr;
    if (++steps_ > limit_) {
      limit_ = xihConnectorCellsBound(subpool_);
      if (steps_ > limit_) {
        if (!reported_) {
          reported_ = true;
          xcsPDCRS(99, xecF_E_UNEXPECTED_RC, nullptr, &steps_, static_cast<u32>(sizeof steps_),
                   nullptr);
        }
        lost_ = true;
        return nullptr;
      }
    }
    const HQC h = next_;
    xihConnectorCell* c = cellOf(h);
    if (c == nullptr) {
      lost_ = true;
      return nullptr;
    }
    if (handle != nullptr) *handle = h;
    next_ = c->Next;
    return c;
  }
  // The walk ended before the chain did.
  bool lost() const { return lost_; }

 private:
  const xihSubpoolCtl* subpool_;
  HQC next_;
  u64 steps_ = 0;
  u64 limit_ = xihCONNECTOR_CELLS_PER_EXTENT;
  bool lost_ = false;
  bool reported_ = false;
};


// Effective user id of a live process, from its status file; false when it
// cannot be read.
bool effectiveUid(i32 pid, uid_t* euid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long real = 0, eff = 0;
    if (sscanf(line, "Uid: %lu %lu", &real, &eff) == 2) {
      *euid = static_cast<uid_t>(eff);
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

bool attachedTo(i32 pid, i32 shmid) { return xstProcessHasSegment(pid, shmid) == 1; }

// Signals a registered process only while it is provably the process that
// was checked: the descriptor pins it, so a pid reused after the checks can
// never be the one signalled.
bool killIfAttached(i32 pid, uid_t owner, i32 shmid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  uid_t euid = 0;
  bool killed = false;
  if (effectiveUid(pid, &euid) && euid == owner && attachedTo(pid, shmid) &&
      syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) {
    // Still alive after the checks, so /proc described this very process.
    killed = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  }
  close(pidfd);
  return killed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Subpool names.
// ---------------------------------------------------------------------------
namespace {

// A queue manager's directory name: 1 to 48 characters of a queue manager
// name, with "." and "/" turned into "!" and "&" and perhaps a ".nnn"
// suffix; never "." or "..".
bool validQMDirectoryName(std::string_view dir) {
  if (dir.empty() || dir.size() > 48 || dir == "." || dir == "..") return false;
  for (char c : dir) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '%' || c == '!' || c == '&';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A subpool name becomes a directory under <prefix>/qmgrs and must fit the
// control block.  It is one directory name, or exactly the IPC subpool of a
// queue manager, "<directory name>/@ipcc", which lives in
// qmgrs/<directory name>/@ipcc.  No other "/" and no "." or ".." component
// is accepted, so no name leaves qmgrs.
bool xihValidSubpoolName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const std::string_view n(name);
  if (n.size() >= xihSUBPOOL_NAME_LEN) return false;
  const size_t slash = n.find('/');
  if (slash == std::string_view::npos) return n != "." && n != "..";
  return n.substr(slash) == xihIPCC_SUFFIX && validQMDirectoryName(n.substr(0, slash));
}

// ---------------------------------------------------------------------------
// The process's subpool connection list.
// ---------------------------------------------------------------------------
XCS_API int xihCompareConnSubpool(const void* a, const void* b) {
  const i32 x = static_cast<const xihSubpoolConn*>(a)->Handle.Shmid;
  const i32 y = static_cast<const xihSubpoolConn*>(b)->Handle.Shmid;
  return x < y ? -1 : (x > y ? 1 : 0);
}

XCS_API xcsRC xihAddSPConnToList(xcsListHeader* list, HSUBPOOL handle, xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::xihAddSPConnToList);
  GlobalLock lock;
  if (list->Entries == nullptr || list->Count >= list->Capacity) {
    const u32 capacity = list->Entries == nullptr ? 4 : list->Capacity + 4;
    void* p = realloc(list->Entries, sizeof(xihSubpoolConn) * capacity);
    if (p == nullptr) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Size of the connected set list", &capacity,
                      sizeof capacity);
      xcsPDCR(fn24::xihAddSPConnToList, 15, xecSTOP, xcsMakeInserts(capacity), chain, 0);
      XTR_RETURN(xecSTOP);
    }
    list->Entries = p;
    list->Capacity = capacity;
  }
  auto* own = static_cast<xihSubpoolOwn*>(calloc(1, sizeof(xihSubpoolOwn)));
  if (own == nullptr) {
    xcsRecordSystemError(fn24::xihAddSPConnToList, 16, ENOMEM, "calloc");
    XTR_RETURN(xecSTOP);
  }
  entriesOf(list)[list->Count++] = xihSubpoolConn{subpool, handle, own};
  qsort(list->Entries, list->Count, sizeof(xihSubpoolConn), xihCompareConnSubpool);
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetConnSPDetails(const xihSubpoolConn* entry, HSUBPOOL* handle,
                                  xihSubpoolCtl** subpool, i32* shmid) {
  XTR_FUNCTION(fn24::xihGetConnSPDetails);
  if (handle != nullptr) *handle = entry->Handle;
  if (subpool != nullptr) *subpool = entry->Subpool;
  if (shmid != nullptr) *shmid = entry->Handle.Shmid;
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetConnSPDetailsFromList(xcsListHeader* list, HSUBPOOL handle,
                                          xihSubpoolCtl** subpool, i32* shmid) {
  XTR_FUNCTION(fn24::xihGetConnSPDetailsFromList);
  GlobalLock lock;
  const i32 i = searchConn(list, handle.Shmid);
  if (i >= 0) xihGetConnSPDetails(&entriesOf(list)[i], nullptr, subpool, shmid);
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetConnSPDetailsFromListByName(xcsListHeader* list, const char* name,
                                                xihSubpoolCtl** subpool, i32* shmid) {
  XTR_FUNCTION(fn24::xihGetConnSPDetailsFromListByName);
  GlobalLock lock;
  for (u32 i = 0; i < list->Count; i++) {
    const xihSubpoolConn& e = entriesOf(list)[i];
    if (e.Subpool != nullptr && e.Own != nullptr && strcmp(e.Own->Name, name) == 0) {
      XTR_RETURN(xihGetConnSPDetails(&e, nullptr, subpool, shmid));
    }
  }
  XTR_RETURN(xecI_E_NO_SUCH_SUBPOOL);
}

XCS_API xcsRC xihRemoveSPConnFromList(xcsListHeader* list, HSUBPOOL handle) {
  XTR_FUNCTION(fn24::xihRemoveSPConnFromList);
  GlobalLock lock;
  const i32 i = searchConn(list, handle.Shmid);
  if (i < 0) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "ConnSubpool was not found", &handle, sizeof handle);
    xcsPDCR(fn24::xihRemoveSPConnFromList, 15, xecSTOP, xcsMakeInserts(static_cast<u32>(handle.Shmid)),
            chain, 0);
    XTR_RETURN(xecSTOP);
  }
  xihSubpoolConn* e = entriesOf(list);
  free(e[i].Own);
  memmove(&e[i], &e[i + 1], sizeof(xihSubpoolConn) * (list->Count - static_cast<u32>(i) - 1));
  list->Count--;
  XTR_RETURN(0);
}

XCS_API xcsRC xihHANDLEtoSUBPOOLFn(HSUBPOOL handle, xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn24::xihHANDLEtoSUBPOOLFn);
  *subpool = nullptr;
  if (CSCtrl == nullptr) XTR_RETURN(0);
  if (handle.Kind == xcsSUBPOOL_KIND_SYSTEM && CSCtrl->SystemSubpool != nullptr) {
    *subpool = static_cast<xihSubpoolCtl*>(CSCtrl->SystemSubpool);
    XTR_RETURN(0);
  }
  if (handle.Kind != xcsSUBPOOL_KIND_SYSTEM && handle.Kind != xcsSUBPOOL_KIND_SHARED) {
    XTR_RETURN(0);
  }
  XTR_RETURN(xihGetConnSPDetailsFromList(&CSCtrl->SubpoolConnections, handle, subpool, nullptr));
}

XCS_API xcsRC xihIsSubpoolConn(const char* name) {
  XTR_FUNCTION(fn24::xihIsSubpoolConn);
  if (CSCtrl == nullptr || name == nullptr) XTR_RETURN(xecI_E_NO_SUCH_SUBPOOL);
  xihSubpoolCtl* sp = nullptr;
  XTR_RETURN(xihGetConnSPDetailsFromListByName(&CSCtrl->SubpoolConnections, name, &sp, nullptr));
}

HSUBPOOL xihSubpoolHandle(const xihSubpoolCtl* subpool) {
  return subpool != nullptr ? subpool->Handle : xcsIC_NULL_SUBPOOL;
}

// ---------------------------------------------------------------------------
// The process's own record of a subpool.  The control block's name, prefix,
// creator and exit path are written by whoever can write the segment; the
// process acts only on what it recorded itself when it attached.
// ---------------------------------------------------------------------------
bool xihOwnSubpoolHandle(const xihSubpoolCtl* subpool, HSUBPOOL* handle) {
  if (CSCtrl == nullptr || subpool == nullptr) return false;
  GlobalLock lock;
  xcsListHeader* list = &CSCtrl->SubpoolConnections;
  for (u32 i = 0; i < list->Count; i++) {
    const xihSubpoolConn& e = entriesOf(list)[i];
    if (e.Subpool == subpool) {
      *handle = e.Handle;
      return true;
    }
  }
  return false;
}

namespace {
// The id of the subpool's own segment as this process attached it, or -1.
i32 ownShmid(const xihSubpoolCtl* subpool) {
  HSUBPOOL h{};
  return xihOwnSubpoolHandle(subpool, &h) ? h.Shmid : -1;
}

xihSubpoolOwn* ownOf(const xihSubpoolCtl* subpool) {
  if (CSCtrl == nullptr || subpool == nullptr) return nullptr;
  GlobalLock lock;
  xcsListHeader* list = &CSCtrl->SubpoolConnections;
  for (u32 i = 0; i < list->Count; i++) {
    const xihSubpoolConn& e = entriesOf(list)[i];
    if (e.Subpool == subpool) return e.Own;
  }
  return nullptr;
}
}  // namespace

u64 xihConnectorCellsBound(const xihSubpoolCtl* subpool) {
  HSUBPOOL own{};
  const u64 bytes = xihOwnSubpoolHandle(subpool, &own) ? xstAttachedSetBytes(own.Shmid) : 0;
  const u64 cells = bytes / (sizeof(xihConnectorCell) + xstQC_SLOT_PREFIX);
  return cells > xihCONNECTOR_CELLS_PER_EXTENT ? cells : xihCONNECTOR_CELLS_PER_EXTENT;
}

xcsRC xihRecordSubpoolOwn(const xihSubpoolCtl* subpool, const char* name, const char* prefix,
                          i32 creator) {
  xihSubpoolOwn* own = ownOf(subpool);
  if (own == nullptr) return xecSTOP;
  snprintf(own->Name, sizeof own->Name, "%s", name);
  snprintf(own->Prefix, sizeof own->Prefix, "%s", prefix);
  own->Creator = creator;
  return 0;
}

const xihSubpoolOwn* xihSubpoolOwnOf(const xihSubpoolCtl* subpool) { return ownOf(subpool); }

const char* xihSubpoolName(const xihSubpoolCtl* subpool) {
  const xihSubpoolOwn* own = ownOf(subpool);
  return own != nullptr ? own->Name : "";
}

bool xihSubpoolDirectory(const xihSubpoolCtl* subpool, const char* leaf, char* out, size_t size) {
  const xihSubpoolOwn* own = ownOf(subpool);
  int n = -1;
  if (own != nullptr && own->Name[0] != '\0') {
    n = leaf != nullptr ? snprintf(out, size, "%s/qmgrs/%s/%s", own->Prefix, own->Name, leaf)
                        : snprintf(out, size, "%s/qmgrs/%s", own->Prefix, own->Name);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return true;
}

namespace {
// xihOpenSubpoolDirAt with the access mode of every open (O_RDONLY, or
// O_PATH for a directory only looked at, which needs no read permission).
int openSubpoolDirWith(const char* prefix, const char* name, const char* leaf, int mode) {
  int fd = open(prefix, mode | O_DIRECTORY | O_CLOEXEC);
  auto step = [&fd, mode](const char* component) {
    if (fd < 0) return;
    const int next = openat(fd, component, mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    fd = next;
    errno = err;
  };
  step("qmgrs");
  char component[xihSUBPOOL_NAME_LEN];
  for (const char* rest = name; fd >= 0 && *rest != '\0';) {
    const size_t len = strcspn(rest, "/");
    if (len == 0 || len >= sizeof component) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    memcpy(component, rest, len);
    component[len] = '\0';
    if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    step(component);
    rest += len;
    if (*rest == '/') rest++;
  }
  if (leaf != nullptr) step(leaf);
  return fd;
}
}  // namespace

int xihOpenSubpoolDirAt(const char* prefix, const char* name, const char* leaf) {
  return openSubpoolDirWith(prefix, name, leaf, O_RDONLY);
}

int xihFindSubpoolDirAt(const char* prefix, const char* name, const char* leaf) {
  return openSubpoolDirWith(prefix, name, leaf, O_PATH);
}

int xihOpenSubpoolDir(const xihSubpoolCtl* subpool, const char* leaf) {
  const xihSubpoolOwn* own = ownOf(subpool);
  if (own == nullptr || own->Name[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  return xihOpenSubpoolDirAt(own->Prefix, own->Name, leaf);
}

int xihOpenOwnShmemDirectory(const char* dir) {
  if (CSCtrl == nullptr) return -1;
  char prefix[xcsPATH_LEN] = "";
  char name[xihSUBPOOL_NAME_LEN] = "";
  {
    GlobalLock lock;
    xcsListHeader* list = &CSCtrl->SubpoolConnections;
    for (u32 i = 0; i < list->Count && name[0] == '\0'; i++) {
      const xihSubpoolOwn* own = entriesOf(list)[i].Own;
      if (own == nullptr || own->Name[0] == '\0') continue;
      char mine[xcsPATH_LEN + 96];
      const int n = snprintf(mine, sizeof mine, "%s/qmgrs/%s/shmem", own->Prefix, own->Name);
      if (n > 0 && static_cast<size_t>(n) < sizeof mine && strcmp(mine, dir) == 0) {
        snprintf(prefix, sizeof prefix, "%s", own->Prefix);
        snprintf(name, sizeof name, "%s", own->Name);
      }
    }
  }
  if (name[0] == '\0') return -1;
  return xihOpenSubpoolDirAt(prefix, name, "shmem");
}

bool xihIsOwnShmemDirectory(std::uint64_t device, std::uint64_t inode) {
  if (CSCtrl == nullptr) return false;
  // The own records are copied out under the lock; the directories are
  // reached after it, without following a link below the prefix.
  std::vector<std::pair<std::string, std::string>> own;
  {
    GlobalLock lock;
    xcsListHeader* list = &CSCtrl->SubpoolConnections;
    for (u32 i = 0; i < list->Count; i++) {
      const xihSubpoolOwn* o = entriesOf(list)[i].Own;
      if (o != nullptr && o->Name[0] != '\0') own.emplace_back(o->Prefix, o->Name);
    }
  }
  for (const auto& [prefix, name] : own) {
    const int dfd = xihFindSubpoolDirAt(prefix.c_str(), name.c_str(), "shmem");
    if (dfd < 0) continue;
    struct stat st;
    const bool same = fstat(dfd, &st) == 0 && static_cast<u64>(st.st_dev) == device &&
                      static_cast<u64>(st.st_ino) == inode;
    close(dfd);
    if (same) return true;
  }
  return false;
}

namespace {
// Reads the exit path of a queue manager's qm.ini into the own record.
void readOwnExitPath(xihSubpoolOwn* own, const char* qmName) {
  u32 present = 0;
  char value[xcsPATH_LEN] = {};
  if (xcsReadQMini(qmName, "EXITPATH:", "EXITSDEFAULTPATH", value, &present) == 0 && present) {
    snprintf(own->ExitPath, sizeof own->ExitPath, "%s", value);
    own->ExitPathFound = 1;
  }
  own->ExitPathRead = 1;
}
}  // namespace

// The exit path of a queue-manager subpool is read once into the process's
// own record; without one there is none.
void xihSubpoolExitPath(const xihSubpoolCtl* subpool, u32* read, u32* found, char* path) {
  path[0] = '\0';
  *found = 0;
  *read = 1;
  xihSubpoolOwn* own = ownOf(subpool);
  if (own == nullptr) return;
  if (!own->ExitPathRead) readOwnExitPath(own, own->Name);
  *found = own->ExitPathFound;
  if (*found) snprintf(path, xcsPATH_LEN, "%s", own->ExitPath);
}

// ---------------------------------------------------------------------------
// The machine-wide subpools lock.
//
// The set is open to the installation's group only (mode 0660, group
// "vkm"): no user outside it can hold semaphore 0 and stop the start-up of
// every queue manager.  A set is used only when root, the installation's
// user or this process's own user made and owns it and it is not open to
// others (one left so by an older version is closed when the process may);
// every wait on it is bounded (semtimedop in slices, a long-wait record
// after the first, xecSTOP after the last); and an id that the kernel no
// longer knows (the set was removed) is forgotten and the key looked up
// once more.
//
// A process outside the installation (neither root nor the installation's
// user, and not in its group) takes no machine-wide lock: it serialises
// with the other processes of its user on the subpool it works on, through
// a lock of the subpool's own directory (flock, bounded the same way).
// ---------------------------------------------------------------------------
namespace {

constexpr int kLockSlices = 6;  // of 10 seconds each

// The wait of one slice; the fault point "subpools-lock-wait" armed with
// "short" makes it 50 ms so that a test sees the whole bounded wait.
timespec lockSlice() {
  if (XCS_FAULT("subpools-lock-wait") == XCS_FAULT_SHORT) return timespec{0, 50 * 1000 * 1000};
  return timespec{10, 0};
}

// The subpools lock is also trusted when the process's own user made it.
bool trustedUser(uid_t u) { return u == geteuid() || xcsIsTrustedOwner(u); }

// The set is the installation's group's: 0660 and that group.  False when
// the process may not make it so.
bool giveToInstallationGroup(int id, semid_ds& ds) {
  const gid_t group = xcsInstallationGroup();
  if (group != static_cast<gid_t>(-1)) ds.sem_perm.gid = group;
  ds.sem_perm.mode = xihSUBPOOLS_LOCK_MODE;
  union {
    int val;
    semid_ds* buf;
  } arg{};
  arg.buf = &ds;
  return semctl(id, 0, IPC_SET, arg) == 0;
}

// The lock of an outside process: its descriptor on the subpool's
// directory while it is held, else -1.  Guarded by htmtxCSCtrl, under
// which every take and release happens.
int gOwnLockFd = -1;
bool gOwnLockTaken = false;

// One semtimedop, repeated when a signal interrupts it; 0 or the errno
// (EAGAIN when the slice ran out).
int timedSemop(int id, sembuf* ops, size_t n, const timespec& slice) {
  for (;;) {
    if (semtimedop(id, ops, n, &slice) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

xcsRC AccessSubpoolsLock() {
  XTR_FUNCTION(fn24::AccessSubpoolsLock);
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  // Keyed on the data root directory rather than on vks.ini: a key follows
  // the file's identity, and a crash-safe rewrite of vks.ini replaces the
  // file, so processes started before and after an edit would otherwise
  // take two different locks.
  const char* file = xcsDataRoot();
  const key_t key = xcsFtok(file, xcsFTOK_SEMAPHORE);
  if (key == -1) {
    xcsRecordSystemError(fn24::AccessSubpoolsLock, 210, errno, "xcsFtok");
    XTR_RETURN(xecSTOP);
  }
  // Made exclusively, so that the maker gives it to the installation's
  // group before anybody else uses it.
  bool made = true;
  int id = semget(key, 2, IPC_CREAT | IPC_EXCL | xihSUBPOOLS_LOCK_MODE);
  if (id == -1 && errno == EEXIST) {
    made = false;
    id = semget(key, 2, 0);
  }
  if (id == -1 && !made && (errno == EINVAL || errno == EACCES)) {
    // Another set stands under the key of the data root (one of fewer
    // semaphores, or one this user may not use): the key cannot be chosen
    // again, so the record says whose it is.
    const int err = errno;
    semid_ds other{};
    const int otherId = semget(key, 0, 0);
    union {
      int val;
      semid_ds* buf;
    } st{};
    st.buf = &other;
    char what[64], whose[64], how[64];
    const unsigned k = static_cast<unsigned>(key);
    if (otherId >= 0 && semctl(otherId, 0, IPC_STAT, st) == 0) {
      snprintf(what, sizeof what, "set under key 0x%08x (id %d) is no subpools lock", k,
               otherId);
      snprintf(whose, sizeof whose, "owner uid %u, creator uid %u, %lu semaphores",
               static_cast<unsigned>(other.sem_perm.uid),
               static_cast<unsigned>(other.sem_perm.cuid),
               static_cast<unsigned long>(other.sem_nsems));
      snprintf(how, sizeof how, "key of the data root: ipcrm -s %d removes it", otherId);
    } else {
      snprintf(what, sizeof what, "set under key 0x%08x is no subpools lock", k);
      snprintf(whose, sizeof whose, "and cannot be examined (errno %d): ipcs -s -c", err);
      snprintf(how, sizeof how, "key of the data root: ipcrm -S 0x%08x removes it", k);
    }
    xcsPDCR(fn24::AccessSubpoolsLock, 215, xecSTOP,
            xcsMakeInserts(k, static_cast<u32>(otherId), what, whose, how), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  if (id == -1) {
    xcsRecordSystemError(fn24::AccessSubpoolsLock, 211, errno, "semget");
    XTR_RETURN(xecSTOP);
  }
  semid_ds ds{};
  union {
    int val;
    semid_ds* buf;
  } arg{};
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) {
    xcsRecordSystemError(fn24::AccessSubpoolsLock, 212, errno, "semctl");
    XTR_RETURN(xecSTOP);
  }
  // A set open to users outside the group (made so by an older version) is
  // closed by whoever may; one that stays open is not used.
  const bool open = (ds.sem_perm.mode & 0007) != 0;
  if ((made || open) && trustedUser(ds.sem_perm.cuid) && trustedUser(ds.sem_perm.uid) &&
      !giveToInstallationGroup(id, ds) && open) {
    xcsPDCR(fn24::AccessSubpoolsLock, 214, xecSTOP,
            xcsMakeInserts(static_cast<u32>(id), static_cast<u32>(ds.sem_perm.mode & 0777),
                           "subpools lock open to every user: remove it with ipcrm"),
            nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  if (!trustedUser(ds.sem_perm.cuid) || !trustedUser(ds.sem_perm.uid)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Subpools lock status", &ds, sizeof ds);
    xcsPDCR(fn24::AccessSubpoolsLock, 213, xecSTOP,
            xcsMakeInserts(static_cast<u32>(id), static_cast<u32>(ds.sem_perm.cuid),
                           "subpools lock made by another user: remove it with ipcrm"),
            chain, 0);
    XTR_RETURN(xecSTOP);
  }
  CSCtrl->SubpoolsLockId = id;
  XTR_RETURN(0);
}

bool xihInInstallation() {
  const uid_t me = geteuid();
  if (xcsIsTrustedOwner(me)) return true;
  const gid_t group = xcsInstallationGroup();
  if (group == static_cast<gid_t>(-1)) return false;
  if (getegid() == group) return true;
  gid_t groups[256];
  const int n = getgroups(static_cast<int>(sizeof groups / sizeof groups[0]), groups);
  for (int i = 0; i < n; i++) {
    if (groups[i] == group) return true;
  }
  return false;
}

namespace {

// The lock of an outside process on the subpool's directory, bounded like
// the machine-wide one.  A subpool whose directory does not exist yet has
// nothing to serialise on: its making is exclusive in the kernel.
xcsRC takeOwnSubpoolLock(const char* prefix, const char* name) {
  gOwnLockTaken = true;
  gOwnLockFd = -1;
  if (name == nullptr || name[0] == '\0') return 0;
  const int fd = xihOpenSubpoolDirAt(prefix != nullptr ? prefix : xcsDataRoot(), name, nullptr);
  if (fd < 0) return 0;
  const timespec slice = lockSlice();
  const long long sliceMs = slice.tv_sec * 1000LL + slice.tv_nsec / 1000000;
  for (int slices = 0; slices < kLockSlices; slices++) {
    for (long long waited = 0; waited < sliceMs; waited += 10) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        gOwnLockFd = fd;
        return 0;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int err = errno;
        close(fd);
        xcsRecordSystemError(fn24::GetSubpoolsLock, 196, err, "flock");
        return xecSTOP;
      }
      xcsUSleep(10000);
    }
  }
  close(fd);
  xcsPDCR(fn24::GetSubpoolsLock, 197, xecSTOP,
          xcsMakeInserts(0, 0, "subpool lock not obtained: held by another process", name),
          nullptr, 0);
  return xecSTOP;
}

}  // namespace

xcsRC GetSubpoolsLock(const char* prefix, const char* name) {
  XTR_FUNCTION(fn24::GetSubpoolsLock);
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (!xihInInstallation()) XTR_RETURN(takeOwnSubpoolLock(prefix, name));
  const timespec slice = lockSlice();
  bool lookedAgain = false;
  for (int slices = 0;;) {
    if (CSCtrl->SubpoolsLockId == xcsIPC_NONE) {
      xcsRC rc = AccessSubpoolsLock();
      if (rc != 0) XTR_RETURN(rc);
    }
    sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    const int err = timedSemop(CSCtrl->SubpoolsLockId, ops, 2, slice);
    if (err == 0) XTR_RETURN(0);
    if ((err == EINVAL || err == EIDRM) && !lookedAgain) {
      // The set was removed: its id names nothing (or, later, another set).
      CSCtrl->SubpoolsLockId = xcsIPC_NONE;
      lookedAgain = true;
      continue;
    }
    if (err == EAGAIN && ++slices < kLockSlices) {
      if (slices == 1) {
        XMSA ins = xcsMakeInserts(static_cast<u32>(CSCtrl->SubpoolsLockId), 0,
                                  "waiting long for the subpools lock");
        xcsPDCRS(194, xecL_W_LONG_LOCK_WAIT, &ins, &CSCtrl->SubpoolsLockId, 4u, nullptr);
      }
      continue;
    }
    if (err == EAGAIN) {
      xcsPDCR(fn24::GetSubpoolsLock, 195, xecSTOP,
              xcsMakeInserts(static_cast<u32>(CSCtrl->SubpoolsLockId), 0,
                             "subpools lock not obtained: held by another process"),
              nullptr, 0);
    } else {
      xcsRecordSystemError(fn24::GetSubpoolsLock, 192, err, "semtimedop");
    }
    XTR_RETURN(xecSTOP);
  }
}

xcsRC ReleaseSubpoolsLock() {
  XTR_FUNCTION(fn24::ReleaseSubpoolsLock);
  if (gOwnLockTaken) {
    gOwnLockTaken = false;
    if (gOwnLockFd >= 0) close(gOwnLockFd);  // gives the flock back
    gOwnLockFd = -1;
    XTR_RETURN(0);
  }
  if (CSCtrl == nullptr || CSCtrl->SubpoolsLockId == xcsIPC_NONE) XTR_RETURN(xecC_E_NOT_INIT);
  sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
  const xcsRC err = semopRetrying(CSCtrl->SubpoolsLockId, &op, 1);
  if (err != 0) {
    if (err == EINVAL || err == EIDRM) CSCtrl->SubpoolsLockId = xcsIPC_NONE;
    xcsRecordSystemError(fn24::ReleaseSubpoolsLock, 200, static_cast<int>(err), "semop");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Registration of processes and threads.
// ---------------------------------------------------------------------------
xcsRC RegisterProcWithSubpool(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::RegisterProcWithSubpool);
  const i32 me = xihProcess.xihPID;
  ConnectorWalk walk(subpool);
  while (xihConnectorCell* c = walk.next()) {
    if (c->ProcessId == me) {
      c->ConnectionCount++;
      XTR_RETURN(xlsThreadInitialization(subpool));
    }
  }
  if (walk.lost()) XTR_RETURN(xecSTOP);
  xcsRC rc = xlsThreadTermination(subpool->Slot);
  if (rc == 0) rc = xllHousekeepSubpool(subpool);
  HQC cell = NULL_HQC;
  if (rc == 0) rc = xcsAllocateQuickCell(subpool->ConnectorCells, &cell);
  if (rc != 0) XTR_RETURN(rc);
  xihConnectorCell* c = cellOf(cell);
  if (c == nullptr) XTR_RETURN(xecSTOP);
  c->ConnectionCount = 1;
  c->ProcessId = me;
  c->Next = subpool->Connectors;
  subpool->Connectors = cell;
  XTR_RETURN(xlsThreadInitialization(subpool));
}

namespace {

// The calling thread's entry for a subpool, or null.
xihThreadSubpool* threadEntryFor(XIHT* t, const xihSubpoolCtl* subpool) {
  for (xihThreadSubpool& e : t->Subpools) {
    if (e.Count != 0 && e.Shmid == subpool->Handle.Shmid && e.Offset == subpool->Handle.Offset)
      return &e;
  }
  return nullptr;
}

u32 threadConnectionsTo(XIHT* t, const xihSubpoolCtl* subpool) {
  const xihThreadSubpool* e = threadEntryFor(t, subpool);
  return e != nullptr ? e->Count : 0;
}

// Connections the calling thread still counts to subpools this process is
// no longer connected to (destroyed while the thread held further
// connections to them) end here: they are taken off the thread's counts and
// the process's, as the missing disconnects would have done.
void dropGoneSubpoolConnections() {
  XIHT* t = thread();
  if (CSCtrl == nullptr || t == nullptr) return;
  for (xihThreadSubpool& e : t->Subpools) {
    if (e.Count == 0) continue;
    xihSubpoolCtl* sp = nullptr;
    HSUBPOOL h{};
    h.Shmid = e.Shmid;
    xihGetConnSPDetailsFromList(&CSCtrl->SubpoolConnections, h, &sp, nullptr);
    if (sp != nullptr && sp->Handle.Offset == e.Offset) continue;
    xtrTextf("Dropping %u connections to a subpool that has gone (set %d)", e.Count, e.Shmid);
    const u32 n = e.Count;
    u32& slotCount = t->SlotConnections[e.Slot & 0xF];
    slotCount = slotCount > n ? slotCount - n : 0;
    e = {};
    t->ConnectionCount = t->ConnectionCount > n ? t->ConnectionCount - n : 0;
    const i32 all = CSCtrl->xihAllInitsCount;
    CSCtrl->xihAllInitsCount = all > static_cast<i32>(n) ? all - static_cast<i32>(n) : 0;
  }
}

}  // namespace

xcsRC RegisterConnection(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::RegisterConnection);
  XIHT* t = thread();
  if (CSCtrl == nullptr || t == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (subpool != nullptr) dropGoneSubpoolConnections();
  CSCtrl->xihAllInitsCount++;
  t->ConnectionCount++;
  if (subpool == nullptr) XTR_RETURN(0);
  const u32 slot = subpool->Slot & 0xF;
  xihThreadSubpool* e = threadEntryFor(t, subpool);
  if (e == nullptr) {
    for (xihThreadSubpool& f : t->Subpools) {
      if (f.Count == 0) {
        f = {subpool->Handle.Shmid, subpool->Handle.Offset, slot, 0};
        e = &f;
        break;
      }
    }
  }
  if (e == nullptr) {
    t->ConnectionCount--;
    CSCtrl->xihAllInitsCount--;
    xcsPDCR(fn24::RegisterConnection, 1, xecSTOP,
            xcsMakeInserts(xihTHREAD_SUBPOOLS, 0, "thread connected to too many subpools"), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  t->SlotConnections[slot]++;
  // The process registers with the subpool at the thread's first
  // connection to it, whatever the thread holds in other subpools of the
  // slot.
  if (++e->Count == 1) {
    xcsRC rc = RegisterProcWithSubpool(subpool);
    if (rc != 0) {
      *e = {};
      t->SlotConnections[slot]--;
      t->ConnectionCount--;
      CSCtrl->xihAllInitsCount--;
      XTR_RETURN(rc);
    }
  }
  XTR_RETURN(0);
}

xcsRC UnRegisterProcFromSubpool(xihSubpoolCtl* subpool, u32* stillConnected) {
  XTR_FUNCTION(fn24::UnRegisterProcFromSubpool);
  XIHT* t = thread();
  if (strcmp(xihSubpoolName(subpool), "@SYSTEM") == 0) CSCtrl->SystemSubpool = nullptr;
  *stillConnected = 0;
  const u32 slot = subpool->Slot & 0xF;
  const i32 me = xihProcess.xihPID;
  HQC prev = NULL_HQC;
  HQC h = NULL_HQC;
  xihConnectorCell* c = nullptr;
  ConnectorWalk walk(subpool);
  for (HQC at{}; (c = walk.next(&at)) != nullptr; prev = at) {
    if (c->ProcessId == me) {
      h = at;
      break;
    }
  }
  if (c == nullptr) XTR_RETURN(walk.lost() ? xecSTOP : 0);
  xlsThreadTermination(slot);
  const u32 held = threadConnectionsTo(t, subpool);
  if (held == 0) xstThreadDestructor(nullptr, subpool);
  if (c->ConnectionCount > 0) {
    c->ConnectionCount--;
    if (c->ConnectionCount > 0) *stillConnected = 1;
  }
  if (c->ConnectionCount == 0) {
    if (held != 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread", t, sizeof *t);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "connector", c, sizeof *c);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Subpool", subpool, sizeof *subpool);
      xcsPDCR(fn24::UnRegisterProcFromSubpool, 98, xecSTOP, xcsMakeInserts(held),
              chain, 0);
      XTR_RETURN(xecSTOP);
    }
    if (xcsSameHQC(h, subpool->Connectors)) {
      subpool->Connectors = c->Next;
    } else {
      xihConnectorCell* p = cellOf(prev);
      if (p == nullptr) XTR_RETURN(xecSTOP);
      p->Next = c->Next;
    }
    xcsFreeQuickCell(subpool->ConnectorCells, h);
    xllHousekeepSubpool(subpool);
  }
  XTR_RETURN(0);
}

xcsRC UnRegisterConnection(xihSubpoolCtl* subpool, u32* stillConnected) {
  XTR_FUNCTION(fn24::UnRegisterConnection);
  XIHT* t = thread();
  if (CSCtrl == nullptr || CSCtrl->xihAllInitsCount == 0 || t == nullptr ||
      t->ConnectionCount == 0) {
    XTR_RETURN(xecC_E_NOT_INIT);
  }
  t->ConnectionCount--;
  CSCtrl->xihAllInitsCount--;
  const u32 slot = subpool != nullptr ? subpool->Slot & 0xF : 0;
  bool lastToSubpool = false;
  if (subpool != nullptr) {
    if (t->SlotConnections[slot] > 0) t->SlotConnections[slot]--;
    xihThreadSubpool* e = threadEntryFor(t, subpool);
    if (e != nullptr && --e->Count == 0) *e = {};
    lastToSubpool = e == nullptr || e->Count == 0;
  }
  if (t->ConnectionCount == 0) xihRunThreadDestructors(t);
  if (subpool != nullptr && t->SlotConnections[slot] == 0) {
    closeSubpoolSocketForThread(static_cast<int>(slot), t);
  }
  *stillConnected = 1;
  if (lastToSubpool) XTR_RETURN(UnRegisterProcFromSubpool(subpool, stillConnected));
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Shared subpools.
// ---------------------------------------------------------------------------
xcsRC CreateSharedSubpool(const char* name, u16 attributes, const char* prefix,
                          xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn24::CreateSharedSubpool);
  auto recordFail = [&](u32 probe, xcsRC rc) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Initialisation Name", name,
                    static_cast<u32>(strlen(name)));
    xcsPDCR(fn24::CreateSharedSubpool, probe, xecI_S_FAIL, xcsMakeInserts(rc), chain, 0);
  };
  xihSubpoolCtl* sp = nullptr;
  xcsRC rc = xstSharedMemInitPhase1(name, attributes, prefix, &sp);
  if (rc != 0) {
    if (rc == xecS_E_NO_MEM || rc == xecX_E_NOT_AUTH || rc == xecS_E_INVALID_NAME) XTR_RETURN(rc);
    if (rc != xecSTOP) recordFail(91, rc);
    XTR_RETURN(xecI_S_FAIL);
  }
  // A step's code: 0 marks it done; its stop code becomes xecI_S_FAIL
  // without a record, the code it passes on stays, anything else is
  // recorded at the probe and becomes xecI_S_FAIL.
  auto step = [&](xcsRC r, bool* done, xcsRC stop, xcsRC passed, u32 probe) -> xcsRC {
    if (r == 0) {
      *done = true;
      return 0;
    }
    if (r == stop) return xecI_S_FAIL;
    if (r == passed) return r;
    recordFail(probe, r);
    return xecI_S_FAIL;
  };
  bool sems = false, locks = false, phase2 = false;
  rc = step(xllSemsInit(sp), &sems, xecSTOP_ALL, xecS_E_NONE, 92);
  if (rc == 0) {
    rc = xlsGlobalInitialization(sp);
    locks = rc == 0;
  }
  if (rc == 0) rc = step(xstSharedMemInitPhase2(sp), &phase2, xecSTOP, xecS_E_NO_MEM, 93);
  if (rc == 0) {
    rc = xeeInitialize(nullptr);
    if (rc == xecF_E_UNEXPECTED_SYSTEM_RC) rc = 0;
    if (rc != 0) {
      recordFail(94, rc);
      rc = xecI_S_FAIL;
    }
  }
  if (rc != 0) {
    if (phase2) xstSharedMemTermPhase1(sp);
    if (locks) xlsGlobalTermination(sp);
    if (sems) xllSemsTerm(sp);
    xstSharedMemTermPhase2(sp);
    XTR_RETURN(rc);
  }
  *subpool = sp;
  XTR_RETURN(0);
}

xcsRC DestroySharedSubpool(xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn24::DestroySharedSubpool);
  if (*subpool == nullptr) XTR_RETURN(xecI_S_INVALID_SCOPE);
  xihSubpoolCtl* sp = *subpool;
  XIHT* t = thread();
  xlsThreadInitialization(sp);
  xllTidyUpSems(sp, xihProcess.xihPID, xihThreadNumber(t));
  xstSharedMemTermPhase1(sp);
  xlsGlobalTermination(sp);
  xllSemsTerm(sp);
  xstSharedMemTermPhase2(sp);
  *subpool = nullptr;
  XTR_RETURN(0);
}

xcsRC DestroyInvalidSubpool(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::DestroyInvalidSubpool);
  const u32 attrs = subpool->CreationAttributes;
  // The kernel's record of the subpool's own segment (by the id this
  // process attached) is what is trusted here, never the block's copies.
  const i32 shmid = ownShmid(subpool);
  struct shmid_ds ds {};
  const bool known = shmid >= 0 && shmctl(shmid, IPC_STAT, &ds) == 0;
  // Destroyed already by its owner (the segment goes with its last
  // attachment): nothing is left to remove and nobody is signalled; the
  // caller detaches as from a valid subpool.
  if (known && (ds.shm_perm.mode & SHM_DEST) != 0) XTR_RETURN(0);
  if (attrs & xcsATTR_NONPERSISTENT) {
    // The creator is the process that made the segment.
    if (!known || xcsCheckProcess(static_cast<i32>(ds.shm_cpid)) == 0) XTR_RETURN(0);
  } else if (attrs & xcsATTR_PERSISTENT_ALT) {
    ConnectorWalk walk(subpool);
    while (xihConnectorCell* c = walk.next()) {
      if (c->ProcessId > 0 && xcsCheckProcess(c->ProcessId) == 0) XTR_RETURN(0);
    }
    // A chain that could not be followed to its end may name a live
    // process: the subpool is not taken for stale.
    if (walk.lost()) XTR_RETURN(0);
  } else {
    XTR_RETURN(0);
  }
  // Stale.  Only the owner may remove it, and only after that check may any
  // process be signalled: a process id in shared memory is a claim that is
  // tested before it is acted on.  The owner is the kernel's record, never
  // the block's copy; a segment whose owner is not its creator was handed
  // over with IPC_SET and is left alone.
  if (!known) XTR_RETURN(xecI_S_FAIL);
  const uid_t owner = ds.shm_perm.uid;
  if (geteuid() != owner || ds.shm_perm.cuid != owner) XTR_RETURN(xecI_S_FAIL);
  const i32 me = xihProcess.xihPID;
  ConnectorWalk walk(subpool);
  while (xihConnectorCell* c = walk.next()) {
    const i32 pid = c->ProcessId;
    if (pid <= 1 || pid == me || xcsCheckProcess(pid) != 0) continue;
    if (killIfAttached(pid, owner, shmid)) sleep(1);
  }
  xihSubpoolCtl* sp = subpool;
  DestroySharedSubpool(&sp);
  XTR_RETURN(xecI_E_NO_SUCH_SUBPOOL);
}

xcsRC ConnectToSharedSubpool(const char* name, u16 attributes, const char* prefix,
                             xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn24::ConnectToSharedSubpool);
  xihSubpoolCtl* sp = nullptr;
  if (xihGetConnSPDetailsFromListByName(&CSCtrl->SubpoolConnections, name, &sp, nullptr) == 0) {
    *subpool = sp;
    XTR_RETURN(xecI_E_SUBPOOL_ALREADY_CONNECTED);
  }
  xcsRC rc = ConnectToSubpoolSharedMem(name, prefix, attributes, &sp);
  if (rc != 0) XTR_RETURN(rc);
  rc = DestroyInvalidSubpool(sp);
  if (rc == xecI_E_NO_SUCH_SUBPOOL) {
    *subpool = nullptr;
    XTR_RETURN(rc);
  }
  if (rc == 0) {
    memcpy(CSCtrl->NewlineConversion, sp->NewlineConversion, sizeof CSCtrl->NewlineConversion);
    CSCtrl->NewlineConversionPresent = 1;
    if (sp->State != xihSUBPOOL_READY) rc = xecC_E_NOT_INIT;
  }
  if (rc != 0) {
    XIHT* t = thread();
    xllTidyUpSems(sp, xihProcess.xihPID, xihThreadNumber(t));
    xstAgentSharedMemTerm(sp);
    XTR_RETURN(rc);
  }
  *subpool = sp;
  XTR_RETURN(0);
}

xcsRC DisconnectFromSharedSubpool(xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn24::DisconnectFromSharedSubpool);
  if (*subpool == nullptr) XTR_RETURN(xecI_S_INVALID_SCOPE);
  xihSubpoolCtl* sp = *subpool;
  *subpool = nullptr;
  if (DestroyInvalidSubpool(sp) == xecI_E_NO_SUCH_SUBPOOL) XTR_RETURN(0);
  xcsRC rc = xstAgentSharedMemTerm(sp);
  if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) {
    xcsRecordUnexpectedRC(fn23::xcsTerminate, 2, rc);
    XTR_RETURN(xecI_S_FAIL);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Start-up routines of xcsInitialize.
// ---------------------------------------------------------------------------
namespace {

// After a registration: the queue manager's exit path, once per subpool.
void readExitPath(xihSubpoolCtl* sp) {
  XIHT* t = thread();
  xihSubpoolOwn* own = ownOf(sp);
  if (t == nullptr || own == nullptr || t->StartQMName[0] == '\0' || own->ExitPathRead) return;
  readOwnExitPath(own, t->StartQMName);
}

// The exit path traced after a start-up, or nullptr.
const char* ownExitPath(const xihSubpoolCtl* sp) {
  const xihSubpoolOwn* own = ownOf(sp);
  return own != nullptr && own->ExitPathFound ? own->ExitPath : nullptr;
}

xcsRC initShared(u16 scope, u16 attributes, const char* name, const char* prefix,
                 xihSubpoolCtl** out, bool persistent) {
  *out = nullptr;
  if (!xihValidSubpoolName(name)) return xecS_E_INVALID_NAME;
  if (prefix == nullptr || prefix[0] == '\0') prefix = xcsDataRoot();
  if (scope != xcsSCOPE_CREATE && scope != xcsSCOPE_CONNECT &&
      !(persistent && scope == xcsSCOPE_CREATE_OR_CONNECT)) {
    return xecI_S_INVALID_SOURCE;
  }
  xihSubpoolCtl* sp = nullptr;
  xcsRC rc = ConnectToSharedSubpool(name, attributes, prefix, &sp);
  const bool already = rc == xecI_E_SUBPOOL_ALREADY_CONNECTED;
  if (rc != 0 && rc != xecI_E_NO_SUCH_SUBPOOL && !already) return rc;
  const bool missing = rc == xecI_E_NO_SUCH_SUBPOOL;
  if (scope == xcsSCOPE_CREATE && !missing) {
    if (!already) {
      XIHT* t = thread();
      xllTidyUpSems(sp, xihProcess.xihPID, xihThreadNumber(t));
      xstAgentSharedMemTerm(sp);
    }
    return xecI_S_FAIL;
  }
  if (scope == xcsSCOPE_CONNECT && missing) return xecI_S_FAIL;
  if (missing) {
    rc = CreateSharedSubpool(name, attributes, prefix, &sp);
    if (rc != 0) return rc;
  }
  rc = RegisterConnection(sp);
  if (rc != 0) {
    // A subpool made or attached by this call is not kept half used.
    if (missing) {
      DestroySharedSubpool(&sp);
    } else if (!already) {
      xstAgentSharedMemTerm(sp);
    }
    return rc;
  }
  readExitPath(sp);
  *out = sp;
  return 0;
}

}  // namespace

xcsRC InitPersistentSharedSubpool(u16 scope, u16 attributes, const char* name, const char* prefix,
                                  xihSubpoolCtl** out) {
  XTR_FUNCTION(fn24::InitPersistentSharedSubpool);
  const xcsRC rc = initShared(scope, attributes, name, prefix, out, true);
  if (const char* path = rc == 0 ? ownExitPath(*out) : nullptr) XTR_PARMS("Exitpath :%s", path);
  XTR_RETURN(rc);
}

xcsRC InitNonPersistentSharedSubpool(u16 scope, u16 attributes, const char* name,
                                     const char* prefix, xihSubpoolCtl** out) {
  XTR_FUNCTION(fn24::InitNonPersistentSharedSubpool);
  const xcsRC rc = initShared(scope, attributes, name, prefix, out, false);
  if (const char* path = rc == 0 ? ownExitPath(*out) : nullptr) XTR_PARMS("Exitpath :%s", path);
  XTR_RETURN(rc);
}

xcsRC InitPrivateSubpool(u16, u16, const char*, const char*, xihSubpoolCtl** out) {
  XTR_FUNCTION(fn24::InitPrivateSubpool);
  *out = nullptr;
  XTR_RETURN(RegisterConnection(nullptr));
}

// A client process loads its exits from the directories of vks.ini's
// "CLIENTEXITPATH:" stanza; the module loader reads them from CSCtrl.
xcsRC InitClientSubpool(u16, u16, const char*, const char*, xihSubpoolCtl** out) {
  XTR_FUNCTION(fn24::InitClientSubpool);
  *out = nullptr;
  xcsRC rc = RegisterConnection(nullptr);
  if (rc == 0) {
    CSCtrl->ExitPathFound =
        xcsReadVKSini("CLIENTEXITPATH:", "EXITSDEFAULTPATH", CSCtrl->ExitPath) == 0 ? 1 : 0;
    if (!CSCtrl->ExitPathFound) CSCtrl->ExitPath[0] = '\0';
    CSCtrl->ExitPathRead = 1;
  }
  XTR_RETURN(rc);
}

xcsRC InitExistingSubpool(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::InitExistingSubpool);
  if (subpool == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  XTR_RETURN(RegisterConnection(subpool));
}

// ---------------------------------------------------------------------------
// The other live processes registered with a subpool.
// ---------------------------------------------------------------------------
XCS_API xcsRC xcsGetProcessListForSubpool(HSUBPOOL subpool, xcsProcessListNode** list) {
  XTR_FUNCTION(fn24::xcsGetProcessListForSubpool);
  *list = nullptr;
  xihSubpoolCtl* sp = nullptr;
  xcsRC rc = xihHANDLEtoSUBPOOLFn(subpool, &sp);
  if (rc != 0) XTR_RETURN(rc);
  if (sp == nullptr) XTR_RETURN(0);
  shmid_ds ds{};
  if (shmctl(sp->Handle.Shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1) XTR_RETURN(0);
  xcsProcessListNode** tail = list;
  ConnectorWalk walk(sp);
  while (xihConnectorCell* c = walk.next()) {
    if (c->ProcessId == xihProcess.xihPID || c->ProcessId <= 0 ||
        xcsCheckProcess(c->ProcessId) != 0) {
      continue;
    }
    void* p = nullptr;
    rc = xcsGetMem(fn24::xcsGetProcessListForSubpool, sizeof(xcsProcessListNode), 0, &p);
    if (rc != 0) XTR_RETURN(rc);
    auto* node = static_cast<xcsProcessListNode*>(p);
    node->Next = nullptr;
    node->ProcessId = c->ProcessId;
    *tail = node;
    tail = &node->Next;
  }
  XTR_RETURN(0);
}
