// The authorisation component ktlzfu: decides who may use an object of a
// queue manager and keeps the grants.
//
// Policy:
//  - root and the members of the group "vkm" hold every authority;
//  - anyone else holds exactly the union of the grants stored for the user
//    and for each of the user's groups (getgrouplist); the creator of an
//    object holds what the kernel granted at creation like any grant;
//  - an entity that is not a valid name of a user (or group) on this
//    machine is unknown (reason 2292); a refused check answers 2035.
//
// Storage: one file per object under the queue manager's auth tree
// (auth/queues, auth/procdef, auth/namelist, auth/qmanager), its name the
// hexadecimal of the 48-character object name, so that no object name can
// form a path.  A file is a header "ZFUG" and fixed records; it is replaced
// whole: written to a temporary file, forced, renamed over the old one and
// the directory forced, while the directory's lock file is held with an
// fcntl lock, so that a reader finds the old file or the new one and two
// writers never lose each other's grant.
//
// The component runs at interface version 3, keeps no component data and
// runs no authority server.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpi.h"
#include "xcs.h"
#include "xcsfault.h"
#include "xcslockguard.h"
#include "zfp.h"

namespace {

constexpr i32 kVersion = 3;
constexpr i32 kOk = 0;
constexpr i32 kFailed = 2;
constexpr i32 kNotAuthorized = 2035;
constexpr i32 kServiceError = 2289;
constexpr i32 kUnknownEntity = 2292;
constexpr u32 kEverything = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// The file of an object.
// ---------------------------------------------------------------------------

// One grant (20 bytes on file).
//    0 EntityType   4 Name[12]   16 Authority
struct Grant {
  u32 EntityType;
  char Name[12];  // blank-padded
  u32 Authority;
};
static_assert(sizeof(Grant) == 20);

// The file's header (12 bytes), followed by Count grants.
//    0 EyeCatcher "ZFUG"   4 Version (1)   8 Count
struct GrantsHeader {
  char EyeCatcher[4];
  u32 Version;
  u32 Count;
};
static_assert(sizeof(GrantsHeader) == 12);
constexpr u32 kMaxGrants = 65536;

// The queue manager's auth tree, found at initialisation as the common
// services find its qm.ini.
char authRoot[4096] = "";

const char* typeDirectory(u32 type) {
  switch (type) {
    case gpiTYPE_QUEUE:
    case gpiTYPE_ALIAS_QUEUE:
    case gpiTYPE_MODEL_QUEUE:
    case gpiTYPE_LOCAL_QUEUE:
    case gpiTYPE_REMOTE_QUEUE:
      return "queues";
    case gpiTYPE_PROCESS:
      return "procdef";
    case gpiTYPE_NAMELIST:
      return "namelist";
    case gpiTYPE_QMGR:
      return "qmanager";
    default:
      return nullptr;
  }
}

bool directoryOf(u32 type, char* out, size_t size) {
  const char* sub = typeDirectory(type);
  if (sub == nullptr || authRoot[0] == '\0') return false;
  const int n = snprintf(out, size, "%s/%s", authRoot, sub);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The file name of an object: the hexadecimal of its 48 characters.
void fileNameOf(const char* object, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 48; ++i) {
    const auto c = static_cast<unsigned char>(object[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  out[96] = '\0';
}

// Reads an object's grants; a missing file is an object without grants.
bool readGrants(int dir, const char* name, std::vector<Grant>& grants) {
  grants.clear();
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  GrantsHeader h{};
  bool ok = read(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h) &&
            memcmp(h.EyeCatcher, "ZFUG", 4) == 0 && h.Version == 1 && h.Count <= kMaxGrants;
  if (ok && h.Count != 0) {
    grants.resize(h.Count);
    const ssize_t want = static_cast<ssize_t>(sizeof(Grant) * h.Count);
    ok = read(fd, grants.data(), static_cast<size_t>(want)) == want;
  }
  close(fd);
  if (!ok) grants.clear();
  return ok;
}

// Replaces an object's grants crash-safely (the caller holds the lock);
// with no grants left the file goes.
bool writeGrants(int dir, const char* name, const std::vector<Grant>& grants) {
  if (grants.empty()) {
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return false;
    return fsync(dir) == 0;
  }
  char temp[128];
  snprintf(temp, sizeof temp, "%s.tmp", name);
  unlinkat(dir, temp, 0);
  const int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  GrantsHeader h{{'Z', 'F', 'U', 'G'}, 1, static_cast<u32>(grants.size())};
  const ssize_t body = static_cast<ssize_t>(sizeof(Grant) * grants.size());
  bool ok = fchmod(fd, 0660) == 0 && write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h);
  if (ok && XCS_FAULT("ktlzfu.grants.half") == XCS_FAULT_SHORT) ok = false;
  ok = ok && write(fd, grants.data(), static_cast<size_t>(body)) == body && fsync(fd) == 0;
  close(fd);
  if (ok) (void)XCS_FAULT("ktlzfu.grants.written");
  ok = ok && renameat(dir, temp, dir, name) == 0 && fsync(dir) == 0;
  if (!ok) unlinkat(dir, temp, 0);
  return ok;
}

// The directory of a type, opened without following a link, with its lock
// file held (exclusive to change, shared to read), as a kind of xcsGuard:
// closing the lock file gives the lock back.  A take that fails closes what
// it opened.
class DirLock {
 public:
  DirLock(u32 type, bool exclusive) : type_(type), exclusive_(exclusive) {}
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  xcsRC take() {
    char path[4200];
    if (!directoryOf(type_, path, sizeof path)) return kNotTaken;
    dir_ = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) return kNotTaken;
    lock_ = openat(dir_, "@lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    struct flock fl {};
    fl.l_type = exclusive_ ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    while (lock_ >= 0 && fcntl(lock_, F_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        close(lock_);
        lock_ = -1;
      }
    }
    if (lock_ >= 0) return 0;
    close(dir_);
    dir_ = -1;
    return kNotTaken;
  }
  xcsRC give() {
    close(lock_);  // releases the lock
    close(dir_);
    lock_ = dir_ = -1;
    return 0;
  }
  int dir() const { return dir_; }

 private:
  static constexpr xcsRC kNotTaken = 1;
  u32 type_;
  bool exclusive_;
  int dir_ = -1;
  int lock_ = -1;
};

// ---------------------------------------------------------------------------
// Entities.
// ---------------------------------------------------------------------------

// The entity's name as a C string: at most 12 characters, ending at the
// first blank or zero.  Only a portable user or group name is accepted:
// letters, digits, '_', '.', '-', not starting with '-' or '.'.
bool entityName(const void* entity, char* out) {
  const auto* z = static_cast<const ZED*>(entity);
  if (z == nullptr || memcmp(z->EyeCatcher, "ZED ", 4) != 0 || z->EntityName == nullptr) {
    return false;
  }
  size_t n = 0;
  while (n < 12 && z->EntityName[n] != '\0' && z->EntityName[n] != ' ') {
    const char c = z->EntityName[n];
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' ||
                      (n > 0 && (c == '.' || c == '-'));
    if (!good) return false;
    out[n++] = c;
  }
  // Nothing but blanks may follow the name within its 12 characters.
  for (size_t i = n; i < 12 && z->EntityName[i] != '\0'; ++i) {
    if (z->EntityName[i] != ' ') return false;
  }
  out[n] = '\0';
  return n > 0;
}

void padded(const char* name, char* out12) {
  memset(out12, ' ', 12);
  memcpy(out12, name, strnlen(name, 12));
}

struct User {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
};

bool lookUpUser(const char* name, User* u) {
  char buffer[4096];
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwnam_r(name, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  u->Uid = found->pw_uid;
  u->Gid = found->pw_gid;
  int count = 32;
  u->Groups.resize(static_cast<size_t>(count));
  if (getgrouplist(name, found->pw_gid, u->Groups.data(), &count) < 0) {
    u->Groups.resize(static_cast<size_t>(count));
    if (getgrouplist(name, found->pw_gid, u->Groups.data(), &count) < 0) return false;
  }
  u->Groups.resize(static_cast<size_t>(count));
  return true;
}

bool groupExists(const char* name) {
  char buffer[4096];
  struct group gr {};
  struct group* found = nullptr;
  return getgrnam_r(name, &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

bool groupName(gid_t gid, char* out12) {
  char buffer[4096];
  struct group gr {};
  struct group* found = nullptr;
  if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  if (strlen(found->gr_name) > 12) return false;  // no grant can name it
  padded(found->gr_name, out12);
  return true;
}

bool privileged(const User& u) {
  if (u.Uid == 0) return true;
  char buffer[4096];
  struct group gr {};
  struct group* found = nullptr;
  if (getgrnam_r("vkm", &gr, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  for (gid_t g : u.Groups) {
    if (g == found->gr_gid) return true;
  }
  return false;
}

u32 grantOf(const std::vector<Grant>& grants, u32 type, const char* name12) {
  for (const Grant& g : grants) {
    if (g.EntityType == type && memcmp(g.Name, name12, 12) == 0) return g.Authority;
  }
  return 0;
}

// The authority an entity holds on an object.  explicitOnly: only what is
// stored for exactly that entity.
i32 authorityOf(const void* entity, u32 entityType, const char* object, u32 type,
                bool explicitOnly, u32* authority) {
  char name[13];
  if (!entityName(entity, name)) return kUnknownEntity;
  char name12[12];
  padded(name, name12);
  User user;
  if (entityType == gpiENTITY_GROUP) {
    if (!groupExists(name)) return kUnknownEntity;
  } else if (!lookUpUser(name, &user)) {
    return kUnknownEntity;
  }
  if (!explicitOnly && entityType != gpiENTITY_GROUP && privileged(user)) {
    *authority = kEverything;
    return kOk;
  }
  char file[97];
  fileNameOf(object, file);
  xcsGuard<DirLock> dir(type, false);
  std::vector<Grant> grants;
  if (!dir.held() || !readGrants(dir.kind().dir(), file, grants)) return kServiceError;
  u32 held = grantOf(grants, entityType == gpiENTITY_GROUP ? gpiENTITY_GROUP : gpiENTITY_USER,
                     name12);
  if (!explicitOnly && entityType != gpiENTITY_GROUP) {
    for (gid_t g : user.Groups) {
      char group12[12];
      if (groupName(g, group12)) held |= grantOf(grants, gpiENTITY_GROUP, group12);
    }
  }
  *authority = held;
  return kOk;
}

void answer(i32 reason, i32* cont, i32* cc, i32* rs) {
  *cont = 1;
  *cc = reason == kOk ? kOk : kFailed;
  *rs = reason;
}

// ---------------------------------------------------------------------------
// Entry points.
// ---------------------------------------------------------------------------

void check(GPIQ*, const void* entity, u32 entityType, const char* object, u32 type,
           u32 authority, void*, i32* cont, i32* cc, i32* rs) {
  u32 held = 0;
  i32 reason = authorityOf(entity, entityType, object, type, false, &held);
  if (reason == kOk && (held & authority) != authority) reason = kNotAuthorized;
  answer(reason, cont, cc, rs);
}

void get(GPIQ*, const void* entity, u32 entityType, const char* object, u32 type,
         u32* authority, void*, i32* cont, i32* cc, i32* rs) {
  answer(authorityOf(entity, entityType, object, type, false, authority), cont, cc, rs);
}

void getExplicit(GPIQ*, const void* entity, u32 entityType, const char* object, u32 type,
                 u32* authority, void*, i32* cont, i32* cc, i32* rs) {
  answer(authorityOf(entity, entityType, object, type, true, authority), cont, cc, rs);
}

void set(GPIQ*, const void* entity, u32 entityType, const char* object, u32 type, u32 authority,
         void*, i32* cont, i32* cc, i32* rs) {
  char name[13];
  const bool group = entityType == gpiENTITY_GROUP;
  User user;
  if (!entityName(entity, name) || (group ? !groupExists(name) : !lookUpUser(name, &user))) {
    answer(kUnknownEntity, cont, cc, rs);
    return;
  }
  Grant g{group ? gpiENTITY_GROUP : gpiENTITY_USER, {}, authority};
  padded(name, g.Name);
  char file[97];
  fileNameOf(object, file);
  xcsGuard<DirLock> dir(type, true);
  std::vector<Grant> grants;
  bool ok = dir.held() && readGrants(dir.kind().dir(), file, grants);
  if (ok) {
    std::vector<Grant> kept;
    for (const Grant& old : grants) {
      if (old.EntityType != g.EntityType || memcmp(old.Name, g.Name, 12) != 0) kept.push_back(old);
    }
    if (authority != 0) kept.push_back(g);
    ok = writeGrants(dir.kind().dir(), file, kept);
  }
  answer(ok ? kOk : kServiceError, cont, cc, rs);
}

void removeAll(GPIQ*, const char* object, u32 type, void*, i32* cont, i32* cc, i32* rs) {
  char file[97];
  fileNameOf(object, file);
  xcsGuard<DirLock> dir(type, true);
  const bool ok = dir.held() && writeGrants(dir.kind().dir(), file, {});
  answer(ok ? kOk : kServiceError, cont, cc, rs);
}

void copy(GPIQ*, const char* from, const char* to, u32 type, void*, i32* cont, i32* cc,
          i32* rs) {
  char source[97];
  char target[97];
  fileNameOf(from, source);
  fileNameOf(to, target);
  xcsGuard<DirLock> dir(type, true);
  std::vector<Grant> grants;
  const int d = dir.kind().dir();
  const bool ok = dir.held() && readGrants(d, source, grants) && writeGrants(d, target, grants);
  answer(ok ? kOk : kServiceError, cont, cc, rs);
}

// Nothing is cached: every decision reads the files.
void refresh(GPIQ*, void*, i32* cont, i32* cc, i32* rs) { answer(kOk, cont, cc, rs); }

void terminate(ZFEP*, u32, char*, void*, i32* cc, i32* rs) {
  *cc = kOk;
  *rs = 0;
}

// The auth tree beside the queue manager's qm.ini.
bool findAuthRoot(const char* qmName) {
  char name[49];
  memcpy(name, qmName, 48);
  name[48] = '\0';
  for (int i = 47; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
  char ini[4096];
  if (xcsGetIniFilename(name, ini) != 0) return false;
  char* slash = strrchr(ini, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  const int n = snprintf(authRoot, sizeof authRoot, "%s/auth", ini);
  return n > 0 && static_cast<size_t>(n) < sizeof authRoot;
}

template <class F>
zfpFunction slotOf(F f) {
  return reinterpret_cast<zfpFunction>(f);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void VKStart(ZFEP* hconfig, u32, char* qmName,
                                                              u32, void*, i32* version, i32* cc,
                                                              i32* reason) {
  *cc = kOk;
  *reason = 0;
  if (*version < kVersion || hconfig == nullptr || hconfig->Owner == nullptr ||
      hconfig->Owner->EntryPoints < gpiENTRY_POINTS || !findAuthRoot(qmName)) {
    *cc = kFailed;
    *reason = kServiceError;
    return;
  }
  *version = kVersion;
  hconfig->Slot[zfpSLOT_TERMINATE] = slotOf(terminate);
  hconfig->Slot[gpiSLOT_CHECK] = slotOf(check);
  hconfig->Slot[gpiSLOT_COPY] = slotOf(copy);
  hconfig->Slot[gpiSLOT_DELETE] = slotOf(removeAll);
  hconfig->Slot[gpiSLOT_SET] = slotOf(set);
  hconfig->Slot[gpiSLOT_GET] = slotOf(get);
  hconfig->Slot[gpiSLOT_GET_EXPLICIT] = slotOf(getExplicit);
  hconfig->Slot[gpiSLOT_REFRESH] = slotOf(refresh);
}
