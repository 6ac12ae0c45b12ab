// File-to-key mapping for System V IPC objects.
//
// Unlike ftok(3) the key keeps 23 bits of the inode and 8 of the device, and
// bit 31 separates semaphore keys from the others, so that the sets, extents
// and the trace control memory made from one file never share a key.
//
// The files behind keys live in directories that other users of a queue
// manager's group can write to: a name that is a symbolic link gives no key,
// so a planted link never lends its target's key to an object of ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "xcsint.h"
#include "xcsipc.h"

key_t xcsKeyOfStat(const struct stat& st, int id) {
  const u32 dev = static_cast<u32>(st.st_dev);
  const u32 key = (id != xcsFTOK_SEMAPHORE ? 0x80000000u : 0u) | ((dev & 0x7Fu) << 24) |
                  ((dev & 0x100u) << 15) | (static_cast<u32>(st.st_ino) & 0x7FFFFFu);
  return static_cast<key_t>(key);
}

// Not traced: the key is made on paths that run inside the trace itself.
XCS_API key_t xcsFtok(const char* path, int id) {
  if (path == nullptr) return static_cast<key_t>(-1);
  // The descriptor names the file itself (O_PATH needs no right to read
  // it); with O_NOFOLLOW a link is the link, which is refused.
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return static_cast<key_t>(-1);
  struct stat st;
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return static_cast<key_t>(-1);
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return static_cast<key_t>(-1);
  }
  return xcsKeyOfStat(st, id);
}

XCS_API int xcsRenewKeyFile(const char* path, mode_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char fresh[xcsPATH_LEN + 192];
  if (snprintf(fresh, sizeof fresh, "%s.renew", path) >= static_cast<int>(sizeof fresh)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A name left by a process that died between the two steps (or planted:
  // unlink does not follow a link) goes first.
  int fd = -1;
  for (int tries = 0; tries < 2 && fd < 0; tries++) {
    fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || unlink(fresh) != 0)) return -1;
  }
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0 || rename(fresh, path) != 0) {
    const int err = errno;
    close(fd);
    unlink(fresh);
    errno = err;
    return -1;
  }
  return fd;
}

xcsKeyRenewals::xcsKeyRenewals() {
  for (int& fd : Held) fd = -1;
}

xcsKeyRenewals::~xcsKeyRenewals() {
  for (int i = 0; i < Count; i++) {
    if (Held[i] >= 0) close(Held[i]);
  }
}

int xcsKeyRenewals::renew(const char* path, mode_t mode, int id, key_t* key) {
  if (exhausted()) {
    errno = ENOSPC;
    return -1;
  }
  Held[Count++] = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int fd = xcsRenewKeyFile(path, mode);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (fd >= 0) *key = xcsKeyOfStat(st, id);
  return fd;
}
