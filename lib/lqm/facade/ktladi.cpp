// The data-file layer's operating-system interface (adi): the only place
// where the kernel's data files meet the system.
//
// Each call translates errno into the kernel's codes by its own table: the
// codes a caller expects in normal running (a missing file, a read-only or
// missing directory, an existing file) come back without a record, every
// other failure with a first-failure record that names the call, errno and
// the system's text and dumps the slot or name.  A slot keeps the position
// where its last transfer ended, for callers that go on from there; no
// transfer needs an lseek.  Test builds carry fault points that fail a call
// with the errno in their name (EROFS, ENOSPC, EIO) and a seam that lowers
// the longest name component (VKM_TEST_NAME_MAX).
//
// The queue manager's directories are writable by its group, so a name
// under this process's data location is reached from a descriptor of the
// location, one directory at a time, without following a link; the file
// itself is created O_EXCL|O_NOFOLLOW, and an existing one is used only when
// it is a regular file with one link that belongs to this process's user.
// A name that meets a link, a "..", or a file that is not the queue
// manager's is a file error with a record, and nothing is touched through
// it.  Names outside the data location are the caller's own paths (the log
// manager's directory) and keep their plain calls.
//
// A full file system is normal running too: it comes back without a
// first-failure record, and message KTL7477 names the file that found it
// full, once until a later write, creation or resize succeeds.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "adiint.h"
#include "xcsfault.h"

using namespace adi;

namespace {

constexpr mode_t kFileMode = 0770;
constexpr mode_t kDirMode = 0770;
constexpr u32 kMaxDataDump = 16384;

struct Area {
  const char* Name;
  const void* Address;
  u32 Length;
};

// One first-failure record of a failed system call: inserts errno, the
// text "Rc=<errno> from <call>" (or the caller's own) and the system text.
void osRecord(fn01::Row fn, u32 probe, int err, const char* text, const char* name,
              std::initializer_list<Area> areas) {
  char sys[256];
  xcsStrerror(err, sys, sizeof sys);
  DumpChain* chain = nullptr;
  u16 option = xcsDUMP_START;
  for (const Area& a : areas) {
    xcsBuildDumpPtr(&chain, option, a.Name, a.Address,
                    static_cast<u16>(a.Length > 0xFFFF ? 0xFFFF : a.Length));
    option = xcsDUMP_APPEND;
  }
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(err), 0, text, name, sys), chain, 0);
}

void callRecord(fn01::Row fn, u32 probe, int err, const char* call, const char* name,
                std::initializer_list<Area> areas) {
  char text[64];
  snprintf(text, sizeof text, "Rc=%d from %s", err, call);
  osRecord(fn, probe, err, text, name, areas);
}

Area slotArea(const char* label, const ADIF* slot) { return {label, slot, sizeof *slot}; }
Area nameArea(const char* label, const char* name) {
  return {label, name, static_cast<u32>(strlen(name) + 1)};
}

// A test build fails the call at the named point as the system would.
bool injected(const char* point) { return XCS_FAULT(point) == XCS_FAULT_FAIL; }

// A system call that a test build can fail at the named point with err
// (-1 and errno); otherwise the call's own result.
template <typename Call>
int unlessInjected(const char* point, int err, Call call) {
  if (!injected(point)) return call();
  errno = err;
  return -1;
}

// The errno of a name that is not the queue manager's to use: a link (or a
// file where a directory should be) on the way, a link or a foreign file
// at the end.
constexpr int kNotOurs = ELOOP;
bool notOurs(int err) { return err == ELOOP || err == ENOTDIR; }

// Where a name lies: a descriptor of the directory that holds its last
// component, and that component.
class Place {
 public:
  explicit Place(const char* name) {
    const std::string own = adi::ownLocation().Path;
    const size_t n = own.size();
    if (n > 0 && strncmp(name, own.c_str(), n) == 0 && name[n] == '/') {
      beneath_ = true;
      walk(own.c_str(), name + n + 1);
      return;
    }
    const char* slash = strrchr(name, '/');
    if (slash == nullptr) {
      dir_ = AT_FDCWD;
      leaf_ = name;
      return;
    }
    const std::string parent = slash == name ? std::string("/")
                                             : std::string(name, static_cast<size_t>(slash - name));
    open(parent.c_str(), -1);
    leaf_ = slash + 1;
  }
  ~Place() {
    if (dir_ >= 0) close(dir_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  int dir() const { return dir_; }
  const char* leaf() const { return leaf_.c_str(); }
  bool beneath() const { return beneath_; }

 private:
  // Opens directory name (relative to at, or as given with -1) into dir_.
  void open(const char* name, int at) {
    const int fd = at < 0 ? ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error_ = errno;
    if (dir_ >= 0) close(dir_);
    dir_ = fd;
  }
  static bool plain(const std::string& c) { return !c.empty() && c != "." && c != ".."; }

  void walk(const char* location, const char* relative) {
    open(location, -1);
    const char* p = relative;
    for (const char* slash; error_ == 0 && (slash = strchr(p, '/')) != nullptr; p = slash + 1) {
      const std::string component(p, static_cast<size_t>(slash - p));
      if (!plain(component)) {
        error_ = kNotOurs;
        break;
      }
      open(component.c_str(), dir_);
    }
    if (error_ != 0) return;
    leaf_ = p;
    if (leaf_.empty()) error_ = ENOENT;
    else if (!plain(leaf_)) error_ = kNotOurs;
  }

  int dir_ = -1;
  int error_ = 0;
  std::string leaf_;
  bool beneath_ = false;
};

// The installation's user and group ("vkm"), looked up once from the
// system's user database; -1 when the system has no such user.
struct InstallationUser {
  uid_t Uid = static_cast<uid_t>(-1);
  gid_t Gid = static_cast<gid_t>(-1);
};
const InstallationUser& installationUser() {
  static const InstallationUser user = [] {
    InstallationUser u;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwnam_r("vkm", &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      u.Uid = found->pw_uid;
      u.Gid = found->pw_gid;
    }
    return u;
  }();
  return user;
}

// An existing data file may be used: a regular file with one link that
// belongs to this process's user or to the installation's user, who owns
// the queue managers that the commands make (a trusted application that
// runs the kernel in its own threads as root uses their files).  A planted
// link, a hard link to a file elsewhere or another user's file is not the
// queue manager's.
bool ours(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == geteuid() || st.st_uid == installationUser().Uid);
}

// Opens an existing file of dir for reading and writing, -1 with errno
// set (kNotOurs for anything but the queue manager's own file).  A fifo
// must not block the open, so it is made non-blocking and back.
int openExisting(int dir, const char* leaf) {
  const int fd = openat(dir, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!ours(fd)) {
    close(fd);
    errno = kNotOurs;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The file system is full: the first time, and again after space was
// found once more, the message that names the file.
std::atomic<bool> fullReported{false};

void reportFull(const char* name) {
  if (fullReported.exchange(true, std::memory_order_relaxed)) return;
  const adi::Location own = adi::ownLocation();
  xcsDisplayMessageForSubpool(own.Subpool, arcE_DATA_FILE_SYSTEM_FULL,
                              xcsMakeInserts(0, 0, name, own.Path.c_str()), xcsDEST_LOG_2);
}

void spaceFound() {
  if (fullReported.load(std::memory_order_relaxed))
    fullReported.store(false, std::memory_order_relaxed);
}

bool full(int err) { return err == ENOSPC || err == EDQUOT; }

// Where a transfer starts: the given position, or with flag 0x01 where the
// last one ended (-1: not known, the descriptor's own offset).  Transfers
// at a known position use pread and pwrite, so no call ever needs an
// lseek and random positions cost one system call as sequential ones do.
int64_t startOf(const ADIF* slot, u32 flags, u32 position) {
  return (flags & adhCURRENT_POSITION) ? slot->Position : static_cast<int64_t>(position);
}

// The descriptor's own offset, after a transfer from an unknown start.
int64_t offsetOf(int fd) { return static_cast<int64_t>(lseek(fd, 0, SEEK_CUR)); }

ssize_t readAt(int fd, void* buffer, u32 length, int64_t at) {
  ssize_t n;
  do {
    n = at < 0 ? read(fd, buffer, length) : pread(fd, buffer, length, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  return n;
}

// Buffers of one gathering write, at most.
constexpr u32 kMaxGather = 16;

ssize_t writeAt(int fd, const iovec* parts, u32 count, int64_t at) {
  ssize_t n;
  do {
    n = at < 0 ? writev(fd, parts, static_cast<int>(count))
               : pwritev(fd, parts, static_cast<int>(count), static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  return n;
}

// Longest name component the file system takes in the directory of
// place, or -1 with errno set.
long nameMax(const Place& place) {
  if (!place.ok()) {
    errno = notOurs(place.error()) ? ENOENT : place.error();
    return -1;
  }
  long max;
  if (secure_getenv("VKREMLOG") != nullptr) {
    xtr_text("VKREMLOG is set");
    struct stat st;
    if (place.dir() != AT_FDCWD && fstat(place.dir(), &st) != 0) return -1;
    max = 256;
  } else {
    errno = 0;
    max = place.dir() == AT_FDCWD ? pathconf(".", _PC_NAME_MAX) : fpathconf(place.dir(), _PC_NAME_MAX);
    if (max < 0) {
      if (errno == 0) max = 255;  // no limit
      else return -1;
    }
  }
#if VKM_FAULT_INJECTION
  // Linux takes 255 bytes per component, more than any object name needs:
  // tests lower the limit to reach the mangled names.
  if (const char* seam = secure_getenv("VKM_TEST_NAME_MAX")) max = strtol(seam, nullptr, 10);
#endif
  return max;
}

// The end of a failed open of a queue file, once the caller has mapped the
// errors it answers itself: a name that is not the queue manager's file
// (recorded at probe notOursProbe), a lack of descriptors or space, or the
// open's failure recorded at probe 1.
xcsRC openFailed(fn01::Row fn, u32 notOursProbe, int err, const ADIF* slot) {
  if (notOurs(err)) {
    osRecord(fn, notOursProbe, err, "not a file of the queue manager", slot->OSName,
             {slotArea("FileHdl", slot)});
    return arcE_FILE_ERROR;
  }
  callRecord(fn, 1, err, "open", slot->OSName, {slotArea("FileHdl", slot)});
  switch (err) {
    case ENFILE: case EMFILE: case EFBIG: case ENOSPC: return krcE_RESOURCE_PROBLEM;
    default: return krcE_UNEXPECTED_ERROR;
  }
}

}  // namespace

XCS_API xcsRC adiOpenFile(ADIF* slot, u32) {
  XTR_FUNCTION(fn01::adiOpenFile);
  int fd = -1;
  if (injected("adiOpenFile.EROFS")) {
    errno = EROFS;
  } else {
    const Place place(slot->OSName);
    if (place.ok()) fd = openExisting(place.dir(), place.leaf());
    else errno = place.error();
  }
  if (fd >= 0) {
    slot->FileDescriptor = fd;
    XTR_RETURN(0);
  }
  const int err = errno;
  slot->FileDescriptor = -1;
  switch (err) {
    case ENOENT: XTR_RETURN(arcE_OBJECT_MISSING);
    case EROFS: XTR_RETURN(arcE_LOCATION_INVALID);
    default: break;
  }
  XTR_RETURN(openFailed(fn01::adiOpenFile, 2, err, slot));
}

namespace {

// Creates the file of place anew.  Replacing keeps an existing file of the
// queue manager's (cut to nothing); anything else found under the name (a
// planted link, a hard link, another user's file) loses the name, never its
// contents, and a fresh file is made.  -1 with errno set.
int createIn(const Place& place, bool replace, bool* displaced) {
  constexpr int kNew = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  *displaced = false;
  int fd = openat(place.dir(), place.leaf(), kNew, kFileMode);
  if (fd >= 0 || errno != EEXIST || !replace) return fd;
  fd = openExisting(place.dir(), place.leaf());
  if (fd >= 0) {
    if (ftruncate(fd, 0) == 0) return fd;
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (errno != kNotOurs && errno != EISDIR && errno != EACCES) return -1;
  if (unlinkat(place.dir(), place.leaf(), 0) != 0) {
    errno = kNotOurs;  // a directory, or a name that cannot be taken back
    return -1;
  }
  *displaced = true;
  return openat(place.dir(), place.leaf(), kNew, kFileMode);
}

}  // namespace

XCS_API xcsRC adiCreateFile(ADIF* slot, u32 mode) {
  XTR_FUNCTION(fn01::adiCreateFile);
  int fd = -1;
  bool displaced = false;
  if (injected("adiCreateFile.ENOSPC")) {
    errno = ENOSPC;
  } else if (injected("adiCreateFile.EROFS")) {
    errno = EROFS;
  } else {
    const Place place(slot->OSName);
    if (place.ok()) fd = createIn(place, mode == adhCREATE_REPLACE, &displaced);
    else errno = place.error();
  }
  if (displaced) {
    // Something that was not the queue manager's file stood under the name.
    osRecord(fn01::adiCreateFile, 3, kNotOurs, "a foreign file under the name was removed",
             slot->OSName, {slotArea("FileHdl", slot)});
  }
  if (fd < 0) {
    const int err = errno;
    slot->FileDescriptor = -1;
    switch (err) {
      case ENOENT: case EROFS: XTR_RETURN(arcE_LOCATION_INVALID);
      case EEXIST: XTR_RETURN(arcE_OBJECT_EXISTS);
      default: break;
    }
    if (full(err) || err == EFBIG) {
      if (full(err)) reportFull(slot->OSName);
      XTR_RETURN(arcE_Q_SPACE_NOT_AVAILABLE);
    }
    XTR_RETURN(openFailed(fn01::adiCreateFile, 4, err, slot));
  }
  // A file that root makes goes to the installation's user, so that the
  // queue manager's own processes, which run as that user, take it as
  // theirs.  The process's umask must not narrow the file's permissions:
  // every process of the queue manager's group reads and writes it.
  const InstallationUser& installation = installationUser();
  if ((geteuid() == 0 && installation.Uid != static_cast<uid_t>(-1) &&
       fchown(fd, installation.Uid, static_cast<gid_t>(-1)) != 0) ||
      fchmod(fd, kFileMode) != 0) {
    const int err = errno;
    close(fd);
    slot->FileDescriptor = -1;
    callRecord(fn01::adiCreateFile, 2, err, "chown or chmod", slot->OSName, {slotArea("FileHdl", slot)});
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  spaceFound();
  slot->FileDescriptor = fd;
  XTR_RETURN(0);
}

XCS_API xcsRC adiCloseFile(ADIF* slot) {
  XTR_FUNCTION(fn01::adiCloseFile);
  const int fd = slot->FileDescriptor;
  // Linux releases the descriptor even when close reports an error.
  slot->FileDescriptor = -1;
  slot->Position = -1;
  if (close(fd) == 0 || errno == EBADF) XTR_RETURN(0);
  callRecord(fn01::adiCloseFile, 1, errno, "close", slot->OSName, {slotArea("FileCtl", slot)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiDeleteFile(const char* name) {
  XTR_FUNCTION(fn01::adiDeleteFile);
  const Place place(name);
  // A name is removed as a name: a link goes, not what it names.
  if (place.ok() && unlinkat(place.dir(), place.leaf(), 0) == 0) XTR_RETURN(0);
  const int err = place.ok() ? errno : place.error();
  if (err == ENOENT) XTR_RETURN(0);
  if (notOurs(err)) {
    osRecord(fn01::adiDeleteFile, 2, err, "not a file of the queue manager", name,
             {nameArea("FileName", name)});
    XTR_RETURN(arcE_FILE_ERROR);
  }
  callRecord(fn01::adiDeleteFile, 1, err, "remove", name, {nameArea("FileName", name)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiReadFile(ADIF* slot, u32 flags, void* buffer, u32 position, u32 length,
                          u32* lengthRead) {
  XTR_FUNCTION(fn01::adiReadFile);
  *lengthRead = 0;
  const int64_t start = startOf(slot, flags, position);
  char text[64];
  const ssize_t n = readAt(slot->FileDescriptor, buffer, length, start);
  if (n < 0) {
    const int err = errno;
    slot->Position = -1;
    snprintf(text, sizeof text, "read --> %zd, errno = %d", n, err);
    osRecord(fn01::adiReadFile, 2, err, text, slot->OSName,
             {slotArea("FileCtl", slot), {"FilePosn", &position, sizeof position},
              {"DataLen", &length, sizeof length}, {"*pReadLen", lengthRead, sizeof *lengthRead}});
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  *lengthRead = static_cast<u32>(n);
  slot->Position = start < 0 ? offsetOf(slot->FileDescriptor) : start + n;
  if (static_cast<u32>(n) == length) XTR_RETURN(0);
  if (flags & adhSHORT_READ_OK) XTR_RETURN(arcW_EOF_REACHED);
  snprintf(text, sizeof text, "read --> %zd, errno = %d, The disk may be full.", n, 0);
  osRecord(fn01::adiReadFile, 3, 0, text, slot->OSName,
           {slotArea("FileCtl", slot), {"FilePosn", &position, sizeof position},
            {"DataLen", &length, sizeof length}, {"*pReadLen", lengthRead, sizeof *lengthRead}});
  XTR_RETURN(arcE_PAST_EOF);
}

XCS_API xcsRC adiWriteFile(ADIF* slot, u32 flags, u32 position, u32 count,
                           const void* const* buffers, const u32* lengths) {
  XTR_FUNCTION(fn01::adiWriteFile);
  const int64_t start = startOf(slot, flags, position);
  int err = 0;
  uint64_t written = 0;
  bool failed = false;
  // The buffers go out in one gathering write, in order and without being
  // copied together: a put's record header and data cost one system call.
  // A write that wrote less than all of them stops there, as one write per
  // buffer would have at the first it left short.
  iovec parts[kMaxGather];
  for (u32 i = 0; i < count && !failed; i += kMaxGather) {
    const u32 k = count - i < kMaxGather ? count - i : kMaxGather;
    uint64_t want = 0;
    for (u32 j = 0; j < k; ++j) {
      parts[j] = iovec{const_cast<void*>(buffers[i + j]), lengths[i + j]};
      want += lengths[i + j];
    }
    u32 sent = k;
    ssize_t n;
    if (injected("adiWriteFile.ENOSPC")) {
      errno = ENOSPC;
      n = -1;
    } else {
      if (XCS_FAULT("adiWriteFile.short") == XCS_FAULT_SHORT) {
        // Half of the first buffer, and nothing after it.
        parts[0].iov_len /= 2;
        sent = 1;
      }
      n = writeAt(slot->FileDescriptor, parts, sent,
                  start < 0 ? -1 : start + static_cast<int64_t>(written));
    }
    if (n < 0) {
      err = errno;
      failed = true;
    } else {
      written += static_cast<uint64_t>(n);
      if (static_cast<uint64_t>(n) < want) failed = true;  // short, errno stays 0
    }
  }
  if (!failed) {
    slot->Position =
        start < 0 ? offsetOf(slot->FileDescriptor) : start + static_cast<int64_t>(written);
    spaceFound();
    XTR_RETURN(0);
  }
  slot->Position = err != 0  ? -1
                   : start < 0 ? offsetOf(slot->FileDescriptor)
                               : start + static_cast<int64_t>(written);
  if (full(err)) {
    reportFull(slot->OSName);
    XTR_RETURN(krcE_RESOURCE_PROBLEM);
  }
  const xcsRC rc = err != 0 ? krcE_UNEXPECTED_ERROR
                                 : arcE_Q_SPACE_NOT_AVAILABLE;
  const u32 dataLen = count > 0 ? (lengths[0] < kMaxDataDump ? lengths[0] : kMaxDataDump) : 0;
  callRecord(fn01::adiWriteFile, 2, err, "write", slot->OSName,
             {slotArea("FileHdl", slot), {"FilePosn", &position, sizeof position},
              {"DataLens", lengths, count * 4u},
              {"Data", count > 0 ? buffers[0] : nullptr, dataLen}});
  XTR_RETURN(rc);
}

XCS_API xcsRC adiSetFSize(ADIF* slot, u32 size) {
  XTR_FUNCTION(fn01::adiSetFSize);
  const int rc = unlessInjected("adiSetFSize.ENOSPC", ENOSPC, [&] {
    return ftruncate(slot->FileDescriptor, static_cast<off_t>(size));
  });
  if (rc == 0) {
    spaceFound();
    XTR_RETURN(0);
  }
  const int err = errno;
  if (full(err)) {
    reportFull(slot->OSName);
    XTR_RETURN(arcE_Q_SPACE_NOT_AVAILABLE);
  }
  callRecord(fn01::adiSetFSize, 1, err, "ftruncate", slot->OSName,
             {slotArea("FileHdl", slot), {"FileSize", &size, sizeof size}});
  XTR_RETURN(err == EFBIG || err == ENOSPC ? arcE_Q_SPACE_NOT_AVAILABLE : krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiForceFile(ADIF* slot) {
  XTR_FUNCTION(fn01::adiForceFile);
  const int rc =
      unlessInjected("adiForceFile.EIO", EIO, [&] { return fsync(slot->FileDescriptor); });
  if (rc == 0) XTR_RETURN(0);
  callRecord(fn01::adiForceFile, 1, errno, "fsync", slot->OSName, {slotArea("FileHdl", slot)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiCheckFile(const char* name) {
  XTR_FUNCTION(fn01::adiCheckFile);
  const char* slash = strrchr(name, '/');
  const char* last = slash == nullptr ? name : slash + 1;
  const Place place(name);
  const long max = nameMax(place);
  if (max >= 0) {
    if (static_cast<long>(strlen(last)) + 4 > max) XTR_RETURN(lrcE_S_OBJECT_NAME_ERROR);
  } else if (errno != ENOENT) {
    callRecord(fn01::adiCheckFile, 1, errno, "pathconf", name, {nameArea("FileName", name)});
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  // Only a regular file counts, and a link is not followed to one.
  struct stat st;
  if (place.ok() && fstatat(place.dir(), place.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    XTR_RETURN(S_ISREG(st.st_mode) ? 0 : arcE_OBJECT_MISSING);
  const int err = place.ok() ? errno : place.error();
  if (err == ENOENT || notOurs(err)) XTR_RETURN(arcE_OBJECT_MISSING);
  callRecord(fn01::adiCheckFile, 2, err, "stat", name, {nameArea("FileName", name)});
  XTR_RETURN(err == EFAULT ? arcE_LOCATION_INVALID : krcE_UNEXPECTED_ERROR);
}

namespace {

// The status of a directory name: under the data location without
// following a link, elsewhere as given.  -1 with errno set.
int statDirectory(const char* path, struct stat* st) {
  const Place place(path);
  if (!place.beneath()) return stat(path, st);
  if (!place.ok()) {
    errno = place.error();
    return -1;
  }
  return fstatat(place.dir(), place.leaf(), st, AT_SYMLINK_NOFOLLOW);
}

// A directory opened for reading its entries (closed by the caller), the
// same way; null with errno set.
DIR* openDirectory(const char* path) {
  const Place place(path);
  if (!place.beneath()) return opendir(path);
  if (!place.ok()) {
    errno = place.error();
    return nullptr;
  }
  const int fd = openat(place.dir(), place.leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return d;
}

}  // namespace

XCS_API xcsRC adiCheckLocation(const char* path) {
  XTR_FUNCTION(fn01::adiCheckLocation);
  struct stat st;
  if (statDirectory(path, &st) == 0) XTR_RETURN(S_ISDIR(st.st_mode) ? 0 : arcE_LOCATION_INVALID);
  const int err = errno;
  switch (err) {
    case ENOENT: case EACCES: case ENOTDIR: case EINVAL: case ENAMETOOLONG: case ELOOP:
      XTR_RETURN(arcE_LOCATION_INVALID);
    default: break;
  }
  callRecord(fn01::adiCheckLocation, 1, err, "stat", path, {nameArea("PathName", path)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiCheckForEmptyDirectory(const char* path) {
  DIR* dir = openDirectory(path);
  if (dir == nullptr) return lpiRC_OS_OBJECT_EXISTS;
  u32 count = 0, expected = 2;
  xcsRC rc = 0;
  struct dirent entry, *found = nullptr, *e;
  while (rc == 0 && (e = xcsReaddir(dir, &entry, &found)) != nullptr) {
    ++count;
    if (strcmp(e->d_name, "lost+found") == 0) expected = 3;
    else if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      rc = lpiRC_OS_OBJECT_EXISTS;
  }
  closedir(dir);
  if (rc == 0 && count != expected) rc = lpiRC_OS_OBJECT_EXISTS;
  return rc;
}

XCS_API xcsRC adiCreateDir(const char* path) {
  XTR_FUNCTION(fn01::adiCreateDir);
  const char* call = "mkdir";
  int err = 0;
  const Place place(path);
  if (injected("adiCreateDir.ENOSPC")) err = ENOSPC;
  else if (place.beneath() && !place.ok()) err = place.error();
  else if ((place.beneath() ? mkdirat(place.dir(), place.leaf(), kDirMode) : mkdir(path, kDirMode)) != 0)
    err = errno;
  if (err == EEXIST) err = adiCheckForEmptyDirectory(path) == 0 ? 0 : EEXIST;
  if (err == 0) {
    call = "chmod";
    if (place.beneath()) {
      // The mode is set on the directory made (or found) here, never by a
      // name that could have been swapped for a link meanwhile.
      const int fd = openat(place.dir(), place.leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || fchmod(fd, kDirMode) != 0) err = errno;
      if (fd >= 0) close(fd);
    } else if (chmod(path, kDirMode) != 0) {
      err = errno;
    }
  }
  if (err == 0) {
    spaceFound();
    XTR_RETURN(0);
  }
  if (full(err)) {
    reportFull(path);
    XTR_RETURN(arcE_Q_SPACE_NOT_AVAILABLE);
  }
  if (notOurs(err)) {
    osRecord(fn01::adiCreateDir, 2, err, "not a directory of the queue manager", path,
             {nameArea("PathName", path)});
    XTR_RETURN(arcE_FILE_ERROR);
  }
  callRecord(fn01::adiCreateDir, 1, err, call, path, {nameArea("PathName", path)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiDeleteDir(const char* path) {
  XTR_FUNCTION(fn01::adiDeleteDir);
  const Place place(path);
  int err = 0;
  if (place.beneath()) {
    if (!place.ok()) err = place.error();
    else if (unlinkat(place.dir(), place.leaf(), AT_REMOVEDIR) != 0) err = errno;
  } else if (rmdir(path) != 0) {
    err = errno;
  }
  if (err == 0) XTR_RETURN(0);
  switch (err) {
    case ENOENT: case EBUSY: case ENOTDIR: case ELOOP: XTR_RETURN(0);
    case EEXIST: case ENOTEMPTY: XTR_RETURN(arcE_OBJECT_EXISTS);
    default: break;
  }
  callRecord(fn01::adiDeleteDir, 1, err, "rmdir", path, {nameArea("PathName", path)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiCheckPathIsLocal(void) {
  XTR_FUNCTION(fn01::adiCheckPathIsLocal);
  // Every path counts as local here: nothing in the kernel depends on the
  // answer, and a network file system gives no reliable sign of itself.
  xtr_text("adiCheckPathIsLocal(): Linux hack! Always assumes local!");
  XTR_RETURN(0);
}

XCS_API xcsRC adiCheckPath(const char* path) {
  XTR_FUNCTION(fn01::adiCheckPath);
  std::string parent(path);
  const size_t slash = parent.rfind('/');
  parent.resize(slash == std::string::npos ? 0 : slash);
  xtr_text(parent.c_str());
  XTR_RETURN(adiCheckPathIsLocal());
}
