// Shared-memory extents: one System V segment per extent, keyed by an empty
// backing file, holding an "XSSC" header, the file's path and a free-chunk
// tree from which blocks are carved under the extent's own lock.
//
// Backing files live in the subpool's shmem directory, which other users of
// the queue manager's group can write to: they are opened without following
// links, checked to be plain files and given their mode through the open
// descriptor.  Different files may yield one key, so a segment found under
// an extent's key is taken over only when it is a left-over of this very
// extent (this user's, nobody attached, its header naming this backing
// file); one that is certainly no extent of this file (another file's
// header, another program's segment) is left alone and the backing file is
// made afresh, which gives the extent another key.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ktlxshm.h"

namespace {
constexpr u32 kMaxHalvings = 32;

inline u32 round4(u32 n) { return (n + 3u) & ~3u; }

xstExtentHeader* headerAt(void* base) { return static_cast<xstExtentHeader*>(base); }

// Records a failed system call with its dump areas.
void recordSys(fn24::Row fn, u32 probe, int err, const char* call, const char* l1, const void* a1,
               u32 n1, const char* l2 = nullptr, const void* a2 = nullptr, u32 n2 = 0) {
  if (l2 == nullptr) {
    xcsRecordSystemError(fn, probe, err, call, {{l1, a1, n1}}, 0, true);
  } else {
    xcsRecordSystemError(fn, probe, err, call, {{l1, a1, n1}, {l2, a2, n2}}, 0, true);
  }
}

u32 extentMode(u32 attributes) {
  const bool restricted = CSCtrl != nullptr && CSCtrl->RestrictedMode != 0;
  return (attributes & xcsATTR_EVERYBODY) != 0 && !restricted ? 0666u : 0660u;
}

// The name written in an extent's header, when it lies whole inside the
// segment of segSize bytes; nullptr otherwise.
const char* headerName(const void* base, size_t segSize) {
  const auto* h = static_cast<const xstExtentHeader*>(base);
  if (segSize < sizeof(xstExtentHeader) || memcmp(h->EyeCatcher, xstXSSC_EYE, 4) != 0) {
    return nullptr;
  }
  const u32 at = h->NameOffset;  // read once: another process may rewrite it
  if (at < sizeof(xstExtentHeader) || at >= segSize) return nullptr;
  const char* name = static_cast<const char*>(base) + at;
  return strnlen(name, segSize - at) < segSize - at ? name : nullptr;
}

// What a segment found under an extent's key is to the extent.
enum class Found {
  None,     // no segment, or a left-over of this very extent, now removed
  Foreign,  // certainly no segment of this backing file: another key is chosen
  Refused,  // a segment this file's extent may own: refused, with a record
};

// Whether the process that made a segment still runs.
bool makerRuns(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The segment under key, when there is one, judged for the backing file
// path.  A left-over of this very extent (made by and belonging to this
// user, not in use, and carrying the header of this file, or never stamped
// at all because its maker died right after shmget) is removed.  A segment
// this process may not examine, or one whose header names another file (or
// that is no extent at all: stamped without a header, or unstamped while
// its maker runs or too small for this file's header) belongs to no extent
// of this file: it is left alone (Foreign).  One of another user carrying
// this file's header, or one in use, is refused.
Found checkExistingSegment(key_t key, const char* path, u32 nameSpace, int* idOut,
                           struct shmid_ds* dsOut) {
  const int id = shmget(key, 0, 0);
  *idOut = id;
  memset(dsOut, 0, sizeof *dsOut);
  if (id < 0) return errno == ENOENT ? Found::None : Found::Foreign;
  struct shmid_ds& ds = *dsOut;
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno == EINVAL || errno == EIDRM ? Found::None : Found::Foreign;
  const uid_t me = geteuid();
  const bool mine = ds.shm_perm.uid == me && ds.shm_perm.cuid == me;
  const char* why = nullptr;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) {
    if (!mine) return Found::Foreign;
    why = "segment under the extent's key cannot be examined";
  } else {
    static const char kNever[4] = {};
    const char* name = headerName(p, ds.shm_segsz);
    const bool unstamped = ds.shm_segsz >= 4 && memcmp(p, kNever, 4) == 0;
    const bool named = name != nullptr && strcmp(name, path) == 0;
    shmdt(p);
    if (unstamped ? makerRuns(ds.shm_cpid) || ds.shm_segsz < sizeof(xstExtentHeader) + nameSpace
                  : !named) {
      return Found::Foreign;
    }
    if (!mine) {
      why = "segment under the extent's key belongs to another user";
    } else if (ds.shm_nattch > 0) {
      why = "segment under the extent's key is in use";
    }
  }
  if (why == nullptr) {
    if (shmctl(id, IPC_RMID, nullptr) == 0 || errno == EINVAL || errno == EIDRM) return Found::None;
    why = "segment under the extent's key cannot be removed";
  }
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "key passed to shmget", &key, sizeof key);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Filename passed to xcsFtok to obtain key", path,
                  static_cast<u16>(strlen(path) + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Segment status", &ds, sizeof ds);
  xcsPDCR(fn24::xstCreateExtent2, 17, xecSTOP, xcsMakeInserts(static_cast<u32>(id), 0, why), chain, 0);
  return Found::Refused;
}

// Says plainly that the extent's backing file kept meeting segments that
// are not ours under its key: the key, the kind, the owner and the maker
// (three comments of a record line each).
void recordForeignSegment(key_t key, int id, const struct shmid_ds& ds, const char* path,
                          int tries) {
  char what[64], whose[64], how[64];
  const unsigned k = static_cast<unsigned>(key);
  if (id < 0 || ds.shm_perm.__key != key) {
    snprintf(what, sizeof what, "segment under key 0x%08x is not ours", k);
    snprintf(whose, sizeof whose, "and cannot be examined: ipcs -m -c -p shows whose");
  } else {
    snprintf(what, sizeof what, "segment under key 0x%08x (id %d) is not ours", k, id);
    snprintf(whose, sizeof whose, "owner uid %u, creator uid %u, creator pid %d",
             static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
             static_cast<int>(ds.shm_cpid));
  }
  snprintf(how, sizeof how, "every key of %d backing files met one (ipcs -m)", tries);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "key passed to shmget", &key, sizeof key);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Filename passed to xcsFtok to obtain key", path,
                  static_cast<u16>(strlen(path) + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Segment status", &ds, sizeof ds);
  xcsPDCR(fn24::xstCreateExtent2, 19, xecSTOP,
          xcsMakeInserts(static_cast<u32>(key), static_cast<u32>(id), what, whose, how), chain, 0);
}

}  // namespace

bool xstIsOurExtentSegment(int shmid, const char* path) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
  const uid_t me = geteuid();
  if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) return false;
  void* p = shmat(shmid, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return false;
  const char* name = headerName(p, ds.shm_segsz);
  const bool ours = name != nullptr && strcmp(name, path) == 0;
  shmdt(p);
  return ours;
}

bool xstExtentKeyedByItsFile(i32 shmid, ConnExtentList* extents, char* dir, size_t dirSize) {
  if (dirSize > 0) dir[0] = '\0';
  void* base = nullptr;
  u32 size = 0;
  if (xstGetConnExtentBounds(extents, shmid, &base, &size) != 0) return false;
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
  const uid_t me = geteuid();
  if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me || ds.shm_perm.__key == IPC_PRIVATE) {
    return false;
  }
  const size_t segSize = ds.shm_segsz < size ? ds.shm_segsz : size;
  const char* name = headerName(base, segSize);
  if (name == nullptr) return false;
  char path[xcsPATH_LEN];
  if (snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path)) return false;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      xcsKeyOfStat(st, xcsFTOK_SEMAPHORE) != ds.shm_perm.__key) {
    return false;
  }
  const char* slash = strrchr(path, '/');
  const size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
  if (n >= dirSize) return false;
  memcpy(dir, path, n);
  dir[n] = '\0';
  return true;
}

bool xstExtentOfSet(i32 shmid, const void* base, size_t size, ConnExtentList* extents,
                    bool learn) {
  if (extents == nullptr) return false;
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_perm.__key == IPC_PRIVATE) return false;
  const char* name = headerName(base, ds.shm_segsz < size ? ds.shm_segsz : size);
  if (name == nullptr) return false;
  const char* slash = strrchr(name, '/');
  if (slash == nullptr || slash == name) return false;
  const std::string dir(name, static_cast<size_t>(slash - name));
  const char* leaf = slash + 1;
  if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0) return false;
  // The directory is opened first and checked through its descriptor, so
  // that a link put in place of a component is never what the file is
  // looked up in.
  const bool known = extents->DirKnown != 0;
  const int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat d, st;
  bool ok = fstat(dfd, &d) == 0 &&
            (known ? static_cast<u64>(d.st_dev) == extents->DirDevice &&
                         static_cast<u64>(d.st_ino) == extents->DirInode
                   : xihIsOwnShmemDirectory(static_cast<u64>(d.st_dev),
                                            static_cast<u64>(d.st_ino))) &&
            fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            xcsKeyOfStat(st, xcsFTOK_SEMAPHORE) == ds.shm_perm.__key;
  close(dfd);
  if (ok && !known && learn) {
    extents->DirDevice = static_cast<u64>(d.st_dev);
    extents->DirInode = static_cast<u64>(d.st_ino);
    extents->DirKnown = 1;
  }
  return ok;
}

void xstKnowExtentDirectory(ConnExtentList* extents, const char* dataPath,
                            const char* subpoolName) {
  if (extents == nullptr || extents->DirKnown != 0) return;
  const int dfd = xihFindSubpoolDirAt(dataPath, subpoolName, "shmem");
  if (dfd < 0) return;
  struct stat d;
  if (fstat(dfd, &d) == 0) {
    extents->DirDevice = static_cast<u64>(d.st_dev);
    extents->DirInode = static_cast<u64>(d.st_ino);
    extents->DirKnown = 1;
  }
  close(dfd);
}

namespace {
// Undoes a failed attempt in reverse.
struct Attempt {
  const char* path;
  bool madeFile = false;
  int id = -1;
  void* address = nullptr;
  bool done = false;
  ~Attempt() {
    if (done) return;
    if (address != nullptr) shmdt(address);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (madeFile) unlink(path);
  }
};
}  // namespace

namespace {
xcsRC createFile(const char* path, u32 mode) {
    int fd = open(path, O_CREAT | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  static_cast<mode_t>(mode));
    if (fd < 0) {
      recordSys(fn24::xstCreateExtentFile, 28, errno, "open", "file name passed to open", path,
                static_cast<u32>(strlen(path) + 1), "permissions to be used on file", &mode, 4);
      return xecSTOP;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      recordSys(fn24::xstCreateExtentFile, 28, EINVAL, "open", "file name passed to open", path,
                static_cast<u32>(strlen(path) + 1));
      close(fd);
      return xecSTOP;
    }
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      recordSys(fn24::xstCreateExtentFile, 29, errno, "fchmod", "file name passed to chmod", path,
                static_cast<u32>(strlen(path) + 1), "mode passed to chmod", &mode, 4);
    }
    if (close(fd) != 0) {
      recordSys(fn24::xstCreateExtentFile, 30, errno, "close", "file descriptor passed to close", &fd, 4,
                "file name used to create file descriptor", path,
                static_cast<u32>(strlen(path) + 1));
      return xecSTOP;
    }
  return 0;
}
}  // namespace

XCS_API xcsRC xstCreateExtentFile(const char* path, u32 mode) {
  XTR_FUNCTION(fn24::xstCreateExtentFile);
  XTR_RETURN(createFile(path, mode));
}

XCS_API xcsRC xstDeleteExtentFile(const char* path) {
  XTR_FUNCTION(fn24::xstDeleteExtentFile);
  if (unlink(path) != 0 && errno != ENOENT) {
    recordSys(fn24::xstDeleteExtentFile, 31, errno, "unlink", "file name passed to unlink", path,
              static_cast<u32>(strlen(path) + 1));
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xstCreateExtent2(const char* path, u32 attributes, u32 size, i32* shmid,
                               void** address, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstCreateExtent2);
  const u32 nameSpace = round4(static_cast<u32>(strlen(path)) + 1);
  const u32 dataSize = round4(size);
  if (size > 0xFFFF0000u || dataSize + nameSpace > 0xFFFF0000u - sizeof(xstExtentHeader)) {
    XTR_RETURN(xecS_E_NO_MEM);
  }
  const u32 segSize = static_cast<u32>(sizeof(xstExtentHeader)) + nameSpace + dataSize;
  XTR_PARMS("name space:%lu data size:%lu", static_cast<unsigned long>(nameSpace),
            static_cast<unsigned long>(dataSize));
  const u32 mode = extentMode(attributes);
  Attempt a{path};
  struct stat st;
  a.madeFile = lstat(path, &st) != 0;
  xcsRC rc = xstCreateExtentFile(path, mode);
  if (rc != 0) {
    a.madeFile = false;  // nothing of ours to remove
    XTR_RETURN(rc);
  }
  key_t key = xcsFtok(path, xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Filename passed to xcsFtok", path,
                    static_cast<u16>(strlen(path) + 1));
    xcsPDCR(fn24::xstCreateExtent2, 11, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(static_cast<u32>(errno), 0, "-1 returned from xcsFtok"), chain, 0);
    XTR_RETURN(xecSTOP);
  }
  // A segment under the key that is no extent of this file is left alone:
  // the file is made afresh, which gives it another key (the file is where
  // every process finds the key of the extent).
  const int flags = static_cast<int>(mode) | IPC_CREAT | IPC_EXCL;
  xcsKeyRenewals renewals;
  for (;;) {
    int other = -1;
    struct shmid_ds ds;
    const Found found = checkExistingSegment(key, path, nameSpace, &other, &ds);
    if (found == Found::Refused) XTR_RETURN(xecSTOP);
    if (found == Found::None) {
      errno = 0;
      // Exclusive: a segment that appeared under the key meanwhile is not
      // ours to use.
      a.id = shmget(key, segSize, flags);
      if (a.id >= 0 || errno != EEXIST) break;
      other = shmget(key, 0, 0);
      if (other < 0 || shmctl(other, IPC_STAT, &ds) != 0) memset(&ds, 0, sizeof ds);
    }
    if (renewals.exhausted()) {
      recordForeignSegment(key, other, ds, path, renewals.Count + 1);
      XTR_RETURN(xecSTOP);
    }
    const key_t met = key;
    const int fd = renewals.renew(path, static_cast<mode_t>(mode), xcsFTOK_SEMAPHORE, &key);
    if (fd < 0 || close(fd) != 0) {
      recordSys(fn24::xstCreateExtent2, 20, errno, "rename", "file name made afresh", path,
                static_cast<u32>(strlen(path) + 1), "key it met", &met, sizeof met);
      XTR_RETURN(xecSTOP);
    }
    a.madeFile = true;
  }
  if (a.id < 0) {
    const int err = errno;
    if (err == EINVAL || err == ENOMEM || err == ENOSPC) {
      XTR_PARMS("shmget(%d,%lu,%d) --> -1  errno:%d", static_cast<int>(key),
                static_cast<unsigned long>(segSize), flags, err);
      XTR_RETURN(xecS_E_NO_MEM);
    }
    recordSys(fn24::xstCreateExtent2, 12, err, "shmget", "key passed to shmget", &key, sizeof key,
              "Filename passed to xcsFtok to obtain key", path, static_cast<u32>(strlen(path) + 1));
    XTR_RETURN(xecSTOP);
  }
  void* p = shmat(a.id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    if (err == ENOMEM) XTR_RETURN(xecS_E_NO_MEM);
    if (err == EACCES) XTR_RETURN(xecX_E_NOT_AUTH);
    recordSys(fn24::xstCreateExtent2, 13, err, "shmat", "segid passed to shmat", &a.id, 4,
              "Filename passed to xcsFtok to obtain key", path, static_cast<u32>(strlen(path) + 1));
    XTR_RETURN(xecSTOP);
  }
  a.address = p;
  xstExtentHeader* h = headerAt(p);
  memcpy(h->EyeCatcher, xstXSSC_EYE, 4);
  h->SetID = 0;
  h->Shmid = a.id;
  h->RequestedSize = size;
  h->TotalSize = segSize;
  h->NameOffset = 0;
  h->FreeTree = 0;
  h->SetControlOffset = 0;
  xllSpinLockInit(&h->Lock);
  h->Owner = xllOwnerRecord{0, 0};
  rc = xstFreeChunkWithin(p, segSize, &h->FreeTree, nameSpace + dataSize, sizeof(xstExtentHeader));
  if (rc != 0) {
    xcsPDCRS(14, xecF_E_UNEXPECTED_RC, nullptr, &h->FreeTree, 4u, nullptr);
    XTR_RETURN(xecSTOP);
  }
  u32 got = nameSpace, off = 0;
  rc = xstAllocateChunkWithin(p, segSize, &h->FreeTree, &got, &off);
  if (rc != 0) {
    if (!xcsIsStopCode(rc)) {
      xcsPDCRS(15, xecF_E_UNEXPECTED_RC, nullptr, &h->FreeTree, 4u, nullptr);
      rc = xecSTOP;
    }
    XTR_RETURN(rc);
  }
  h->NameOffset = off;
  memcpy(static_cast<char*>(p) + off, path, strlen(path) + 1);
  rc = xstAddConnExtentToList(extents, a.id, p);
  if (rc != 0) XTR_RETURN(rc == xecS_W_ALREADY_CONNECTED ? xecSTOP : rc);
  a.done = true;
  *shmid = a.id;
  *address = p;
  XTR_RETURN(0);
}

XCS_API xcsRC xstCreateExtent(const char* subpoolName, const char* path, u32 attributes,
                              u32 requestedSize, i32* shmid, void** address,
                              ConnExtentList* extents, u32* lowBound, i32* highBound,
                              u32 minimumSize, u32* sizeObtained) {
  XTR_FUNCTION(fn24::xstCreateExtent);
  if (CSCtrl != nullptr && CSCtrl->RestrictedRead == 0) xgrGetQMIniRestrictedMode(subpoolName);
  u32 tried = requestedSize;
  u32 lastRefused = 0;
  bool refused = false;
  u32 halvings = 0;
  xcsRC rc = xstCreateExtent2(path, attributes, tried, shmid, address, extents);
  while (rc == xecS_E_NO_MEM && tried > minimumSize) {
    lastRefused = tried;
    refused = true;
    if (halvings >= kMaxHalvings) {
      tried = minimumSize;
    } else {
      const std::uint64_t mean = (static_cast<std::uint64_t>(*lowBound) + lastRefused) / 2;
      tried = mean < minimumSize ? minimumSize : static_cast<u32>(mean);
      if (tried >= lastRefused) tried = minimumSize < lastRefused ? minimumSize : lastRefused - 1;
    }
    halvings++;
    rc = xstCreateExtent2(path, attributes, tried, shmid, address, extents);
  }
  if (rc == 0) {
    *sizeObtained = tried;
    if (tried > *lowBound) *lowBound = tried;
    if (refused && static_cast<u32>(*highBound) > lastRefused) {
      *highBound = static_cast<i32>(lastRefused);
    }
  } else if (rc != xecX_E_NOT_AUTH && !xcsIsStopCode(rc)) {
    char l1[40], l2[40], l3[40], l4[48], l5[48];
    snprintf(l1, sizeof l1, "ExtentSize:%lu", static_cast<unsigned long>(tried));
    snprintf(l2, sizeof l2, "MinimiumSize:%lu", static_cast<unsigned long>(minimumSize));
    snprintf(l3, sizeof l3, "RequestedSize:%lu", static_cast<unsigned long>(requestedSize));
    snprintf(l4, sizeof l4, "*pMaxExtentSize_lo:%lu", static_cast<unsigned long>(*lowBound));
    snprintf(l5, sizeof l5, "*pMaxExtentSize_hi:%lu", static_cast<unsigned long>(*highBound));
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, l1, &tried, 4);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, l2, &minimumSize, 4);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, l3, &requestedSize, 4);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, l4, lowBound, 4);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, l5, highBound, 4);
    xcsPDCR(fn24::xstCreateExtent, 1, rc,
            xcsMakeInserts(0, 0, "Could not allocate a new shared memory extent"), chain, 0);
  }
  XTR_RETURN(rc);
}

namespace {
// Enters the segment attached at p in the connection's list and gives its
// address; a segment another thread of the process attached meanwhile is
// used as that thread attached it, and p detached again.
xcsRC enterAttachment(ConnExtentList* extents, i32 shmid, void* p, void** address) {
  xcsRC rc = xstAddConnExtentToList(extents, shmid, p);
  if (rc == xecS_W_ALREADY_CONNECTED) {
    // Another thread of this process attached it meanwhile: use that one.
    shmdt(p);
    rc = xstGetConnExtentDetails(extents, shmid, &p);
  } else if (rc != 0) {
    shmdt(p);
  }
  if (rc == 0) *address = p;
  return rc;
}
}  // namespace

XCS_API xcsRC xstConnectExtent(i32 shmid, void** address, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnectExtent);
  // Segment ids come from set and subpool records in shared memory: one
  // too small for an extent header is no extent.
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz < sizeof(xstExtentHeader)) {
    XTR_RETURN(xecS_E_INVALID_HANDLE);
  }
  void* p = shmat(shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    if (err == ENOMEM) XTR_RETURN(xecS_E_NO_MEM);
    if (err == EACCES) XTR_RETURN(xecX_E_NOT_AUTH);
    if (err == EINVAL || err == EIDRM) XTR_RETURN(xecS_E_INVALID_HANDLE);
    recordSys(fn24::xstConnectExtent, 18, err, "shmat", "segid passed to shmat", &shmid, 4,
              "connected extent list anchor", extents, sizeof(ConnExtentList));
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(enterAttachment(extents, shmid, p, address));
}

void xstDetachRefusedExtent(ConnExtentList* extents, i32 shmid, void* address,
                            bool attachedBefore) {
  // An attachment another thread of the process made stays: it is in use.
  if (attachedBefore) return;
  xstRemoveConnExtentFromList(extents, shmid);
  shmdt(address);
}

namespace {
// Attaches a segment whose id was read from shared memory: it enters the
// connection's list (where every thread of the process would use it) only
// once xstExtentOfSet has found it an extent of the set.
xcsRC attachListed(i32 shmid, ConnExtentList* extents, void** address) {
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) {
    return errno == EACCES ? xecX_E_NOT_AUTH : xecS_E_INVALID_HANDLE;
  }
  if (ds.shm_segsz < sizeof(xstExtentHeader)) return xecS_E_INVALID_HANDLE;
  void* p = shmat(shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    if (err == ENOMEM) return xecS_E_NO_MEM;
    if (err == EACCES) return xecX_E_NOT_AUTH;
    return xecS_E_INVALID_HANDLE;
  }
  // The connection is in use by other threads: it is only read here.
  if (!xstExtentOfSet(shmid, p, ds.shm_segsz, extents, false)) {
    shmdt(p);
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "segid named in shared memory", &shmid, sizeof shmid);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Segment status", &ds, sizeof ds);
    xcsPDCR(fn24::xstConnectExtent, 22, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(shmid), 0, "segment is no extent of this set"), chain,
            0);
    return xecS_E_INVALID_HANDLE;
  }
  return enterAttachment(extents, shmid, p, address);
}
}  // namespace

xcsRC xstFindOrAttachExtent(i32 shmid, ConnExtentList* extents, void** address) {
  if (extents == nullptr) return xecS_E_NOT_CONNECTED;
  xcsRC rc = xstGetConnExtentDetails(extents, shmid, address);
  if (rc == xecS_E_NOT_CONNECTED) rc = attachListed(shmid, extents, address);
  return rc;
}

namespace {
// An extent's address and its size by the kernel (the process's own
// record, never the header's), attached first if need be: one look-up when
// it is attached already.  The attach's code, or lost when the list no
// longer holds the extent after it.
xcsRC attachedBounds(i32 shmid, ConnExtentList* extents, xcsRC lost, void** base, u32* size) {
  if (xstGetConnExtentBounds(extents, shmid, base, size) == 0) return 0;
  const xcsRC rc = xstFindOrAttachExtent(shmid, extents, base);
  if (rc != 0) return rc;
  return xstGetConnExtentBounds(extents, shmid, base, size) == 0 ? 0 : lost;
}
}  // namespace

XCS_API xcsRC xstConnectExtentViaFile(const char* path, void** address, i32* shmid,
                                      ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnectExtentViaFile);
  const key_t key = xcsFtok(path, xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  int id = shmget(key, 0, 0);
  if (id < 0) {
    if (errno == ENOENT) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
    if (errno == EACCES) XTR_RETURN(xecX_E_NOT_AUTH);
    recordSys(fn24::xstConnectExtentViaFile, 16, errno, "shmget", "key passed to shmget", &key, sizeof key,
              "Filename passed to xcsFtok to obtain key", path, static_cast<u32>(strlen(path) + 1));
    XTR_RETURN(xecSTOP);
  }
  void* had = nullptr;
  const bool attached = xstGetConnExtentDetails(extents, id, &had) == 0;
  xcsRC rc = xstConnectExtent(id, address, extents);
  if (rc == 0) {
    // The key may be another file's: the first extent must name this one,
    // the name lying whole inside the segment by the kernel's size.
    void* base = nullptr;
    u32 size = 0;
    const char* name =
        xstGetConnExtentBounds(extents, id, &base, &size) == 0 ? headerName(base, size) : nullptr;
    if (name == nullptr || strcmp(name, path) != 0) {
      xstDetachRefusedExtent(extents, id, *address, attached);
      *address = nullptr;
      XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
    }
    *shmid = id;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xstDisconnectExtent(void* extent, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDisconnectExtent);
  // The segment id is the process's own record of the attachment, not the
  // header's: a rewritten one would leave the record naming an unmapped
  // address.
  i32 shmid = -1;
  xstFindConnExtentByAddress(extents, extent, &shmid);
  xstInvalidateCacheSlot(shmid);
  if (extents->ThreadCount != 0) XTR_RETURN(0);
  xcsRC rc = xstRemoveConnExtentFromList(extents, shmid);
  if (shmdt(extent) != 0 && rc == 0) {
    recordSys(fn24::xstDisconnectExtent, 19, errno, "shmdt", "extent", &extent, sizeof extent);
    rc = xecSTOP;
  }
  XTR_RETURN(rc);
}

namespace {
// Removes the backing file an extent's header names, only after checking
// it: the header can be written by any process attached to the segment.
// The file must be a plain entry of the shmem directory of a subpool this
// process attached (reached through its own record, no link followed), a
// regular file, and its key must be the segment's.
void removeBackingFile(const char* claimed, key_t segmentKey, xcsRC* rc) {
  const char* slash = strrchr(claimed, '/');
  if (slash == nullptr) return;
  const std::string dir(claimed, static_cast<size_t>(slash - claimed));
  const char* leaf = slash + 1;
  const int dfd = xihOpenOwnShmemDirectory(dir.c_str());
  bool removed = false;
  if (dfd >= 0) {
    struct stat st;
    if (leaf[0] != '\0' && strcmp(leaf, ".") != 0 && strcmp(leaf, "..") != 0 &&
        fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        xcsKeyOfStat(st, xcsFTOK_SEMAPHORE) == segmentKey) {
      if (unlinkat(dfd, leaf, 0) != 0 && errno != ENOENT) {
        recordSys(fn24::xstDeleteExtentFile, 31, errno, "unlink", "file name passed to unlink", claimed,
                  static_cast<u32>(strlen(claimed) + 1));
        if (*rc == 0) *rc = xecSTOP;
      }
      removed = true;
    }
    close(dfd);
  }
  if (!removed) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Backing file named by the extent", claimed,
                    static_cast<u16>(strlen(claimed) + 1));
    xcsPDCR(fn24::xstDestroyExtentBySHMID, 21, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(segmentKey), 0,
                           "extent names no backing file of this subpool"),
            chain, 0);
  }
}
}  // namespace

XCS_API xcsRC xstDestroyExtentBySHMID(ConnExtentList* extents, i32 shmid) {
  XTR_FUNCTION(fn24::xstDestroyExtentBySHMID);
  void* p = nullptr;
  xcsRC rc = xstGetConnExtentDetails(extents, shmid, &p);
  if (rc != 0) XTR_RETURN(rc);
  rc = xstRemoveConnExtentFromList(extents, shmid);
  if (rc != 0) XTR_RETURN(rc);
  // The size is the kernel's, not the header's.
  struct shmid_ds ds {};
  const bool known = shmctl(shmid, IPC_STAT, &ds) == 0;
  char path[xcsPATH_LEN] = "";
  if (known) {
    if (const char* name = headerName(p, ds.shm_segsz)) snprintf(path, sizeof path, "%s", name);
    memset(p, 0, ds.shm_segsz);
  }
  xstInvalidateCacheSlot(shmid);
  shmdt(p);
  if (shmctl(shmid, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
    recordSys(fn24::xstDestroyExtentBySHMID, 20, errno, "shmctl", "segid passed to shmctl", &shmid, 4);
    rc = xecSTOP;
  }
  if (path[0] != '\0') removeBackingFile(path, ds.shm_perm.__key, &rc);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstSerialiseExtent(xstExtentHeader* extent) {
  XTR_FUNCTION(fn24::xstSerialiseExtent);
  if (XIHT* t = xihThreadBlock()) t->HeldExtentLock = &extent->Owner;
  xcsLockRankCheck(csrank::Extent, 0);
  const xcsRC rc = xstTakeOwnedLock(&extent->Lock, &extent->Owner, fn24::xstSerialiseExtent, 1);
  if (rc == 0) xcsLockRankTaken(csrank::Extent, &extent->Lock);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstReleaseSerialisationOnExtent(xstExtentHeader* extent) {
  XTR_FUNCTION(fn24::xstReleaseSerialisationOnExtent);
  xcsLockRankGiven(&extent->Lock);
  extent->Owner = xllOwnerRecord{0, 0};
  XTR_RETURN(xllSpinLockRelease(&extent->Lock));
}

XCS_API xcsRC xstAllocBlockInExtent(i32 shmid, u32 size, u32 options, ConnExtentList* extents,
                                    HSHMEMS set, HSHMEMB* block) {
  XTR_FUNCTION(fn24::xstAllocBlockInExtent);
  if (size > 0xFFFF0000u) XTR_RETURN(xecS_E_NO_MEM);
  u32 chunk = size + xstBLOCK_OVERHEAD;
  void* base = nullptr;
  u32 segSize = 0;
  xcsRC rc = attachedBounds(shmid, extents, xecS_E_INVALID_HANDLE, &base, &segSize);
  if (rc != 0) XTR_RETURN(rc);
  xstExtentHeader* h = headerAt(base);
  xstHeldField held(&XIHT::HeldExtentLock, &h->Owner);
  rc = xstSerialiseExtent(h);
  if (rc != 0) XTR_RETURN(rc);
  u32 off = 0;
  // The tree's nodes and the chunk it gives are offsets in shared memory:
  // every one is kept inside the segment by the kernel's size.
  rc = xstAllocateChunkWithin(base, segSize, &h->FreeTree, &chunk, &off);
  if (rc == 0 && (off < sizeof(xstExtentHeader) || chunk < xstBLOCK_OVERHEAD ||
                  static_cast<u64>(off) + chunk > segSize)) {
    rc = xecF_E_UNEXPECTED_RC;
  }
  if (rc == 0) {
    xstInitialiseBlock(base, off, options, NULL_HMTX, chunk);
    *block = HSHMEMB{off, shmid, set};
  } else if (rc != xecS_E_NO_MEM && !xcsIsStopCode(rc)) {
    xcsPDCRS(15, xecF_E_UNEXPECTED_RC, nullptr, &h->FreeTree, 4u, nullptr);
    rc = xecSTOP;
  }
  xstReleaseSerialisationOnExtent(h);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstDeleteBlockSem(HMTX* mutex) {
  XTR_FUNCTION(fn24::xstDeleteBlockSem);
  u32 owned = 0;
  if (xcsQueryMutexSem(*mutex, &owned) != 0) XTR_RETURN(xecS_E_BLOCK_NOT_FREE);
  if (!owned) {
    xcsRC rc = xcsRequestMutexSemFn(mutex, 0);
    if (rc == xecL_W_TIMEOUT) XTR_RETURN(xecS_E_BLOCK_NOT_FREE);
    if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) XTR_RETURN(rc);
  }
  XTR_RETURN(xclDeleteMutexMem(*mutex));
}

XCS_API xcsRC xstFreeBlockInExtent(i32 shmid, ConnExtentList* extents, HSHMEMB block) {
  XTR_FUNCTION(fn24::xstFreeBlockInExtent);
  void* base = nullptr;
  u32 segSize = 0;
  xcsRC rc = attachedBounds(shmid, extents, xecS_E_INVALID_HSMB, &base, &segSize);
  if (rc != 0) XTR_RETURN(rc);
  xstExtentHeader* h = headerAt(base);
  auto* bh = reinterpret_cast<xstBlockHeader*>(static_cast<char*>(base) + block.Offset);
  // A whole block header inside the segment, by the kernel's size.
  if (block.Offset < sizeof(xstExtentHeader) ||
      static_cast<u64>(block.Offset) + xstBLOCK_HEADER > segSize || !xstCheckHead(bh)) {
    // Already given back (or never a block): a second free would hand the
    // chunk to the tree twice.
    xcsPDCRS(2, xecS_E_INVALID_HSMB, nullptr, &block, static_cast<u32>(sizeof block), nullptr);
    XTR_RETURN(xecS_E_INVALID_HSMB);
  }
  if (!xcsIsNullHQC(bh->Semaphore)) {
    rc = xstDeleteBlockSem(&bh->Semaphore);
    if (rc == xecS_E_BLOCK_NOT_FREE) XTR_RETURN(rc);
    if (rc != 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "segid", &shmid, 4);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "block header", bh, sizeof *bh);
      xcsPDCR(fn24::xstFreeBlockInExtent, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
      XTR_RETURN(xecSTOP);
    }
    bh->Semaphore = NULL_HMTX;
  }
  xstHeldField held(&XIHT::HeldExtentLock, &h->Owner);
  rc = xstSerialiseExtent(h);
  if (rc != 0) XTR_RETURN(rc);
  const u32 size = bh->Size;
  // The size is the block header's: a chunk running past the segment would
  // be handed out again over whatever lies beyond it.
  if (size < xstBLOCK_OVERHEAD || size > segSize - block.Offset) {
    xstReleaseSerialisationOnExtent(h);
    xcsPDCRS(2, xecS_E_INVALID_HSMB, nullptr, &block, static_cast<u32>(sizeof block), nullptr);
    XTR_RETURN(xecS_E_INVALID_HSMB);
  }
  bh->EyeCatcher[0] = '?';
  rc = xstFreeChunkWithin(base, segSize, &h->FreeTree, size, block.Offset);
  if (rc != 0 && !xcsIsStopCode(rc)) {
    xcsPDCRS(15, xecF_E_UNEXPECTED_RC, nullptr, &h->FreeTree, 4u, nullptr);
    rc = xecSTOP;
  }
  xstReleaseSerialisationOnExtent(h);
  XTR_RETURN(rc);
}

xcsRC xstBlockHeaderWithin(const HSHMEMB* block, ConnExtentList* extents, xstBlockHeader** header,
                           u32* room) {
  *header = nullptr;
  *room = 0;
  void* base = nullptr;
  u32 size = 0;
  if (attachedBounds(block->Shmid, extents, xecS_E_INVALID_HSMB, &base, &size) != 0) {
    return xecS_E_INVALID_HSMB;
  }
  // The offset is read once: the handle may lie in shared memory.
  return xstBlockHeaderAt(base, size, block->Offset, header, room);
}

xcsRC xstBlockHeaderAt(void* base, u32 size, u32 offset, xstBlockHeader** header, u32* room) {
  *header = nullptr;
  *room = 0;
  if (offset != 0) {
    // A whole, word-aligned block header inside the segment, by the
    // kernel's size.
    if (offset < sizeof(xstExtentHeader) || offset % 4 != 0 ||
        static_cast<u64>(offset) + xstBLOCK_HEADER > size) {
      return xecS_E_INVALID_HSMB;
    }
    *header = reinterpret_cast<xstBlockHeader*>(static_cast<char*>(base) + offset);
    *room = size - offset;
  }
  return 0;
}

XCS_API xcsRC xstExtractBlockHdrAddrFromBH(const HSHMEMB* block, ConnExtentList* extents,
                                           xstBlockHeader** header) {
  XTR_FUNCTION(fn24::xstExtractBlockHdrAddrFromBH);
  u32 room = 0;
  XTR_RETURN(xstBlockHeaderWithin(block, extents, header, &room));
}

XCS_API xcsRC xstCvtBHToAddrInExtent(const HSHMEMB* block, ConnExtentList* extents,
                                     void** data) {
  XTR_FUNCTION(fn24::xstCvtBHToAddrInExtent);
  xstBlockHeader* h = nullptr;
  xcsRC rc = xstExtractBlockHdrAddrFromBH(block, extents, &h);
  *data = h != nullptr ? reinterpret_cast<char*>(h) + xstBLOCK_HEADER : nullptr;
  XTR_RETURN(rc);
}
