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
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

ssize_t writeAt(int fd, const void* buffer, u32 length, int64_t at) {
  ssize_t n;
  do {
    n = at < 0 ? write(fd, buffer, length) : pwrite(fd, buffer, length, static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  return n;
}

// Longest name component the file system takes in directory, or -1 with
// errno set.
long nameMax(const char* directory) {
  long max;
  if (secure_getenv("VKREMLOG") != nullptr) {
    xtr_text("VKREMLOG is set");
    struct stat st;
    if (stat(directory, &st) != 0) return -1;
    max = 256;
  } else {
    errno = 0;
    max = pathconf(directory, _PC_NAME_MAX);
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

}  // namespace

XCS_API xcsRC adiOpenFile(ADIF* slot, u32) {
  XTR_FUNCTION(fn01::adiOpenFile);
  int fd = -1;
  if (injected("adiOpenFile.EROFS")) errno = EROFS;
  else fd = open(slot->OSName, O_RDWR | O_CLOEXEC);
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
  callRecord(fn01::adiOpenFile, 1, err, "open", slot->OSName, {slotArea("FileHdl", slot)});
  switch (err) {
    case ENFILE: case EMFILE: case EFBIG: case ENOSPC: XTR_RETURN(krcE_RESOURCE_PROBLEM);
    default: XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
}

XCS_API xcsRC adiCreateFile(ADIF* slot, u32 mode) {
  XTR_FUNCTION(fn01::adiCreateFile);
  const int how = O_RDWR | O_CREAT | O_CLOEXEC | (mode == adhCREATE_REPLACE ? O_TRUNC : O_EXCL);
  int fd = -1;
  if (injected("adiCreateFile.ENOSPC")) errno = ENOSPC;
  else if (injected("adiCreateFile.EROFS")) errno = EROFS;
  else fd = open(slot->OSName, how, kFileMode);
  if (fd < 0) {
    const int err = errno;
    slot->FileDescriptor = -1;
    switch (err) {
      case ENOENT: case EROFS: XTR_RETURN(arcE_LOCATION_INVALID);
      case EEXIST: XTR_RETURN(arcE_OBJECT_EXISTS);
      default: break;
    }
    callRecord(fn01::adiCreateFile, 1, err, "open", slot->OSName, {slotArea("FileHdl", slot)});
    switch (err) {
      case ENFILE: case EMFILE: XTR_RETURN(krcE_RESOURCE_PROBLEM);
      case EFBIG: case ENOSPC: XTR_RETURN(arcE_Q_SPACE_NOT_AVAILABLE);
      default: XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
  }
  // The process's umask must not narrow the file's permissions: every
  // process of the queue manager's group reads and writes it.
  if (fchmod(fd, kFileMode) != 0) {
    const int err = errno;
    close(fd);
    slot->FileDescriptor = -1;
    callRecord(fn01::adiCreateFile, 2, err, "chmod", slot->OSName, {slotArea("FileHdl", slot)});
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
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
  if (remove(name) == 0 || errno == ENOENT) XTR_RETURN(0);
  callRecord(fn01::adiDeleteFile, 1, errno, "remove", name, {nameArea("FileName", name)});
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
  for (u32 i = 0; i < count && !failed; ++i) {
    u32 want = lengths[i];
    ssize_t n;
    if (injected("adiWriteFile.ENOSPC")) {
      errno = ENOSPC;
      n = -1;
    } else {
      if (XCS_FAULT("adiWriteFile.short") == XCS_FAULT_SHORT) want /= 2;
      n = writeAt(slot->FileDescriptor, buffers[i], want,
                  start < 0 ? -1 : start + static_cast<int64_t>(written));
    }
    if (n < 0) {
      err = errno;
      failed = true;
    } else {
      written += static_cast<uint64_t>(n);
      if (static_cast<u32>(n) < lengths[i]) failed = true;  // short, errno stays 0
    }
  }
  if (!failed) {
    slot->Position =
        start < 0 ? offsetOf(slot->FileDescriptor) : start + static_cast<int64_t>(written);
    XTR_RETURN(0);
  }
  slot->Position = err != 0  ? -1
                   : start < 0 ? offsetOf(slot->FileDescriptor)
                               : start + static_cast<int64_t>(written);
  const xcsRC rc = err == ENOSPC ? krcE_RESOURCE_PROBLEM
                   : err != 0    ? krcE_UNEXPECTED_ERROR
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
  int rc;
  if (injected("adiSetFSize.ENOSPC")) {
    errno = ENOSPC;
    rc = -1;
  } else {
    rc = ftruncate(slot->FileDescriptor, static_cast<off_t>(size));
  }
  if (rc == 0) XTR_RETURN(0);
  const int err = errno;
  callRecord(fn01::adiSetFSize, 1, err, "ftruncate", slot->OSName,
             {slotArea("FileHdl", slot), {"FileSize", &size, sizeof size}});
  XTR_RETURN(err == EFBIG || err == ENOSPC ? arcE_Q_SPACE_NOT_AVAILABLE : krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiForceFile(ADIF* slot) {
  XTR_FUNCTION(fn01::adiForceFile);
  int rc;
  if (injected("adiForceFile.EIO")) {
    errno = EIO;
    rc = -1;
  } else {
    rc = fsync(slot->FileDescriptor);
  }
  if (rc == 0) XTR_RETURN(0);
  callRecord(fn01::adiForceFile, 1, errno, "fsync", slot->OSName, {slotArea("FileHdl", slot)});
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiCheckFile(const char* name) {
  XTR_FUNCTION(fn01::adiCheckFile);
  const char* slash = strrchr(name, '/');
  std::string directory = slash == nullptr ? std::string(".")
                          : slash == name  ? std::string("/")
                                           : std::string(name, static_cast<size_t>(slash - name));
  const char* last = slash == nullptr ? name : slash + 1;
  const long max = nameMax(directory.c_str());
  if (max >= 0) {
    if (static_cast<long>(strlen(last)) + 4 > max) XTR_RETURN(lrcE_S_OBJECT_NAME_ERROR);
  } else if (errno != ENOENT) {
    callRecord(fn01::adiCheckFile, 1, errno, "pathconf", name, {nameArea("FileName", name)});
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  struct stat st;
  if (stat(name, &st) == 0) XTR_RETURN(S_ISREG(st.st_mode) ? 0 : arcE_OBJECT_MISSING);
  const int err = errno;
  if (err == ENOENT) XTR_RETURN(arcE_OBJECT_MISSING);
  callRecord(fn01::adiCheckFile, 2, err, "stat", name, {nameArea("FileName", name)});
  XTR_RETURN(err == EFAULT ? arcE_LOCATION_INVALID : krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiCheckLocation(const char* path) {
  XTR_FUNCTION(fn01::adiCheckLocation);
  struct stat st;
  if (stat(path, &st) == 0) XTR_RETURN(S_ISDIR(st.st_mode) ? 0 : arcE_LOCATION_INVALID);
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
  DIR* dir = opendir(path);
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
  if (injected("adiCreateDir.ENOSPC")) err = ENOSPC;
  else if (mkdir(path, kDirMode) != 0) err = errno;
  if (err == EEXIST) err = adiCheckForEmptyDirectory(path) == 0 ? 0 : EEXIST;
  if (err == 0 && chmod(path, kDirMode) != 0) {
    err = errno;
    call = "chmod";
  }
  if (err == 0) XTR_RETURN(0);
  callRecord(fn01::adiCreateDir, 1, err, call, path, {nameArea("PathName", path)});
  XTR_RETURN(err == ENOSPC ? arcE_Q_SPACE_NOT_AVAILABLE : krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC adiDeleteDir(const char* path) {
  XTR_FUNCTION(fn01::adiDeleteDir);
  if (rmdir(path) == 0) XTR_RETURN(0);
  const int err = errno;
  switch (err) {
    case ENOENT: case EBUSY: case ENOTDIR: XTR_RETURN(0);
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
