// Ini file layer: read and edit opens of stanza files under whole-file
// record locks, the crash-safe rewrite with its F.tmp and F.bak companions,
// the repair of a rewrite cut off by a crash, and the access checks of
// stanza files.
//
// F is never written in place, so a reader (locked or not) always finds a
// complete text under F's name: the old one, or the new one.  An edit open
// copies F into a fresh F.tmp, the stream the caller writes, and gives F a
// second name, F.bak, the backup the caller reads; F itself stays open
// under the edit's lock.  Keeping the edit makes F.tmp durable (fsync),
// drops the name F.bak and renames F.tmp over F, then makes the directory
// durable; abandoning it only removes F.tmp.  A crash leaves at most a
// stale F.tmp and an F.bak that names F still, both removed by the next
// edit open.  A backup that is a file of its own (a copy made by hand, or
// left by a rewrite in place) is put back the same way, through F.tmp and a
// rename.
//
// Because an edit gives F's name to a new file, an open that waited for the
// lock checks that the name still leads to the file it holds, and opens
// again when it does not.  The new file gets F's mode and group, and its
// owner where the process may give it.
//
// Files of shared directories are created and rewritten through descriptors
// opened with O_NOFOLLOW, and get their mode and group through those
// descriptors, so a planted symbolic link never redirects a write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "ktlxini.h"
#include "xcsint.h"

XCS_DATA_DEF u32 xufRetryAttempts = 61;
XCS_DATA_DEF u32 xufRetryPauseMs = 1000;

XCS_API long xufCopyReadDefault(FILE* stream, void* buffer, size_t length) {
  size_t n = fread(buffer, 1, length, stream);
  // The error indicator is sticky: a read that failed after a partial piece
  // is reported by the next call, so a copy is never cut short silently.
  if (n == 0 && ferror(stream)) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return static_cast<long>(n);
}
XCS_DATA_DEF xufCopyReadFn xufCopyRead = xufCopyReadDefault;

namespace {

using namespace xini;

constexpr mode_t kStanzaMode = 0664;
// A queue manager's own files decide its authorisation service, its exits
// and its XA switches: members of the installation's group read them, only
// the queue manager's user writes them, and nobody else sees them.
constexpr mode_t kQueueManagerStanzaMode = 0640;

// The mode a stanza file is created with: qm.ini and qmstatus.ini (and the
// companions named after them) get the queue manager's, every other file
// the layer's.
mode_t stanzaModeOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* leaf = slash != nullptr ? slash + 1 : path;
  for (const char* own : {"qm.ini", "qmstatus.ini"}) {
    const size_t n = strlen(own);
    if (strncmp(leaf, own, n) == 0 && (leaf[n] == '\0' || leaf[n] == '.')) {
      return kQueueManagerStanzaMode;
    }
  }
  return kStanzaMode;
}
constexpr size_t kCopyUnit = 4096;

struct DumpArea {
  const char* label;
  const void* address;
  size_t length;
};

DumpArea nameArea(const char* label, const char* name) {
  return {label, name, strlen(name) + 1};
}
DumpArea streamArea(const char* label, const FILE* stream) {
  return {label, stream, sizeof(FILE)};
}

// First-failure record with an empty insert block and the named areas,
// followed by the errno value and its text when their labels are given.
void recordFailure(fn24::Row fn, u32 probe, xcsRC rc, std::initializer_list<DumpArea> areas,
                   const char* errnoLabel, const char* textLabel, int err) {
  DumpChain* chain = nullptr;
  u16 option = xcsDUMP_START;
  auto add = [&](const char* label, const void* address, size_t length) {
    xcsBuildDumpPtr(&chain, option, label, address,
                    static_cast<u16>(length > 0xFFFF ? 0xFFFF : length));
    option = xcsDUMP_APPEND;
  };
  for (const DumpArea& a : areas) add(a.label, a.address, a.length);
  i32 errValue = err;
  char text[128];
  xcsStrerror(err, text, sizeof text);
  if (errnoLabel != nullptr) add(errnoLabel, &errValue, sizeof errValue);
  if (textLabel != nullptr) add(textLabel, text, strlen(text) + 1);
  xcsPDCR(fn, probe, rc, xcsMakeInserts(), chain, 0);
}

void pauseBeforeRetry() {
  u32 ms = xufRetryPauseMs;
  if (ms == 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

u32 attempts() { return xufRetryAttempts == 0 ? 1 : xufRetryAttempts; }

// Opens path, retrying as the layer does.  Failures a retry cannot change
// end at once: a refused symbolic link (ELOOP), an exclusive create that
// found the name taken (EEXIST), and EMFILE when the caller asks.
int openRetrying(const char* path, int flags, bool stopOnEmfile) {
  for (u32 i = 1;; ++i) {
    int fd = open(path, flags | O_CLOEXEC, stanzaModeOf(path));
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ELOOP || err == EEXIST) return -1;
    if (stopOnEmfile && err == EMFILE) {
      xtr_text("Too many open files");
      errno = err;
      return -1;
    }
    if (i >= attempts()) {
      errno = err;
      return -1;
    }
    pauseBeforeRetry();
    errno = err;
  }
}

FILE* streamOn(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

// Whole-file advisory lock (start 0, length 0 = to the end), requested
// without waiting and retried as the opens are.
bool lockRetrying(FILE* stream, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (u32 i = 1;; ++i) {
    if (fcntl(fileno(stream), F_SETLK, &fl) == 0) return true;
    if (i >= attempts()) return false;
    pauseBeforeRetry();
  }
}

// Makes the directory entries of path's directory durable; 0 or errno.
int syncDirectoryOf(const char* path) {
  char dir[xcsPATH_LEN];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Mode and group of a file we hold open (owner unchanged).
bool setAccessOnDescriptor(const char* path, int fd, mode_t mode, gid_t gid) {
  if (xtrParmsWanted()) {
    char text[xcsPATH_LEN + 64];
    snprintf(text, sizeof text, "Path(%s) Mode(%X) Gid(%ld)", path, static_cast<unsigned>(mode),
             static_cast<long>(gid));
    xtr_text(text);
  }
  return fchmod(fd, mode) == 0 && fchown(fd, static_cast<uid_t>(-1), gid) == 0;
}

// Creates F.tmp afresh.  A leftover of that name (stale copy, link planted
// by someone else) is removed first: the exclusive create then guarantees
// that the copy goes into a new file of our own.
int createTemporary(const char* tmp) {
  for (u32 i = 1;; ++i) {
    int fd = openRetrying(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false);
    if (fd >= 0) return fd;
    int err = errno;
    if (err != EEXIST) return -1;
    if (unlink(tmp) != 0 && errno != ENOENT) {
      errno = err;
      return -1;
    }
    if (i >= attempts()) {
      errno = err;
      return -1;
    }
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether path still names the file the stream is open on.  An edit puts
// its new text in place by renaming, so a process that opened the file
// before that and then waited for the lock holds the old one.
bool stillNamed(const char* path, FILE* stream, bool follow) {
  struct stat open;
  struct stat named;
  if (fstat(fileno(stream), &open) != 0) return false;
  if ((follow ? stat(path, &named) : lstat(path, &named)) != 0) return false;
  return sameFile(open, named);
}

// What an open that fails is recorded as.
struct OpenFailure {
  fn24::Row fn;
  u32 probe;
  const char* nameLabel;
};

// Opens path and locks it, again while the name turned out to have been
// given to a new file in the meantime (the last attempt keeps what it
// has: a complete text either way).  0, xecU_W_COULDNT_LOCK_INI_FILE, or
// xecU_E_INI_FILE_ERROR after a record.
xcsRC openLocked(const char* path, int flags, const char* mode, short type, bool stopOnEmfile,
                 const OpenFailure& failure, FILE** out) {
  *out = nullptr;
  for (u32 i = 1;; ++i) {
    FILE* f = streamOn(openRetrying(path, flags, stopOnEmfile), mode);
    if (f == nullptr) {
      recordFailure(failure.fn, failure.probe, xecU_E_INI_FILE_ERROR,
                    {nameArea(failure.nameLabel, path)}, "errno from fopen", "strerror from fopen",
                    errno);
      return xecU_E_INI_FILE_ERROR;
    }
    if (!lockRetrying(f, type)) {
      fclose(f);
      return xecU_W_COULDNT_LOCK_INI_FILE;
    }
    if (i >= attempts() || stillNamed(path, f, (flags & O_NOFOLLOW) == 0)) {
      *out = f;
      return 0;
    }
    fclose(f);
  }
}

// A new text of F takes F's place: it gets F's mode and group, and its
// owner when the process may give it.  A queue manager's file never gets
// more than its own mode, so that a rewrite also closes one that an older
// version left open to the group or to all.
bool giveAccessOf(const struct stat& f, const char* path, int fd) {
  mode_t mode = f.st_mode & 07777;
  if (stanzaModeOf(path) == kQueueManagerStanzaMode) mode &= kQueueManagerStanzaMode;
  if (!setAccessOnDescriptor(path, fd, mode, f.st_gid)) return false;
  if (geteuid() == 0 && f.st_uid != 0 && fchown(fd, f.st_uid, static_cast<gid_t>(-1)) != 0) {
    return false;
  }
  return true;
}

// Makes the complete text in the temporary stream durable and renames it
// over F, then makes the rename durable.  The stream stays open.
xcsRC replaceWith(fn24::Row fn, const char* fileName, const char* tempName, FILE* temp) {
  if (xcsRC rc = xufTruncateFile(tempName, temp); rc != 0) return rc;
  if (rename(tempName, fileName) != 0) {
    recordFailure(fn, 6, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of tmp file passed to rename", tempName),
                   nameArea("New filename for tmp file passed to rename", fileName)},
                  "errno from rename", "strerror from rename", errno);
    return xecU_E_INI_FILE_ERROR;
  }
  if (int err = syncDirectoryOf(fileName); err != 0) {
    recordFailure(fn, 7, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename whose directory was passed to fsync", fileName)},
                  "errno from fsync", "strerror from fsync", err);
    return xecU_E_INI_FILE_ERROR;
  }
  return 0;
}

// The names of an ini file's backup and of its temporary copy, both of
// xcsPATH_LEN bytes; false when the file's name leaves no room for them.
bool editPaths(const char* fileName, char* backupName, char* tempName) {
  if (strlen(fileName) + sizeof ".bak" > xcsPATH_LEN) return false;
  xufGetStanzaPath(fileName, backupName, 1);
  xufGetStanzaPath(fileName, tempName, 2);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

XCS_API xcsRC xufGetStanzaPath(const char* fileName, char* buffer, u32 selector) {
  XTR_FUNCTION(fn24::xufGetStanzaPath);
  if (selector != 0) {
    // A name cut to fit would be another file's: a name that does not fit
    // gives none.
    int n = snprintf(buffer, xcsPATH_LEN, "%s%s", fileName, selector == 1 ? ".bak" : ".tmp");
    if (n < 0 || n >= static_cast<int>(xcsPATH_LEN)) buffer[0] = '\0';
  }
  XTR_RETURN(0);
}

XCS_API u32 xufHasAccessToStanzaFile(const char* fileName, u32 request) {
  XTR_FUNCTION(fn24::xufHasAccessToStanzaFile);
  int mode = 0;
  if (request & xufACCESS_READ) mode |= R_OK;
  if (request & xufACCESS_WRITE) mode |= W_OK;
  if (mode != 0 && xufCheckEffectiveRights(fileName, mode) != 0) {
    xtr_text("user/group not auth to access file");
    XTR_RETURN(0u);
  }
  if ((request & xufACCESS_GROUP) == 0) XTR_RETURN(1u);
  struct stat st;
  if (stat(fileName, &st) != 0) XTR_RETURN(0u);
  if (getuid() == 0) XTR_RETURN(1u);
  long max = sysconf(_SC_NGROUPS_MAX);
  if (max <= 0) XTR_RETURN(0u);
  auto* groups = static_cast<gid_t*>(malloc(sizeof(gid_t) * static_cast<size_t>(max)));
  if (groups == nullptr) XTR_RETURN(0u);
  int count = getgroups(static_cast<int>(max), groups);
  u32 answer = 0;
  if (count >= 0) {
    answer = st.st_gid == getegid() ? 1 : 0;
    for (int i = 0; i < count && answer == 0; ++i) {
      if (groups[i] == st.st_gid) answer = 1;
    }
    if (answer == 0) {
      char text[64];
      snprintf(text, sizeof text, "RequiredGroup(%d)", static_cast<int>(st.st_gid));
      xtr_text(text);
      for (int i = 0; i < count; ++i) {
        snprintf(text, sizeof text, "Member of group(%d)", static_cast<int>(groups[i]));
        xtr_text(text);
      }
    }
  }
  free(groups);
  XTR_RETURN(answer);
}

XCS_API u32 xufSetStanzaAccess(const char* path, u32 mode, long gid) {
  XTR_FUNCTION(fn24::xufSetStanzaAccess);
  XTR_PARMS("Path(%s) Mode(%X) Gid(%ld)", path, mode, gid);
  // By name, but never through a symbolic link.
  bool ok = fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) == 0 &&
            fchownat(AT_FDCWD, path, static_cast<uid_t>(-1), static_cast<gid_t>(gid),
                     AT_SYMLINK_NOFOLLOW) == 0;
  XTR_RETURN(ok ? 1u : 0u);
}

XCS_API xcsRC xufCopyPerm(FILE* source, long sourceOffset, FILE* target, long targetOffset) {
  XTR_FUNCTION(fn24::xufCopyPerm);
  auto fail = [&]() {
    fclose(source);
    fclose(target);
    return xufCOPY_FAILED;
  };
  if (fseek(target, targetOffset, SEEK_SET) != 0) {
    recordFailure(fn24::xufCopyPerm, 1, xecU_E_INI_FILE_ERROR,
                  {streamArea("Fileptr of TO File handle passed to fseek", target)},
                  "errno from fseek", "strerror from fseek", errno);
    XTR_RETURN(fail());
  }
  if (fseek(source, sourceOffset, SEEK_SET) != 0) {
    recordFailure(fn24::xufCopyPerm, 2, xecU_E_INI_FILE_ERROR,
                  {streamArea("Fileptr of FROM File handle passed to fseek", source)},
                  "errno from fseek", "strerror from fseek", errno);
    XTR_RETURN(fail());
  }
  char buffer[kCopyUnit];
  for (;;) {
    errno = 0;
    long n = xufCopyRead(source, buffer, sizeof buffer);
    if (n < 0) {
      // A read error is not the end of the file: a backup cut short here
      // would later be put back as if it were the whole text.
      recordFailure(fn24::xufCopyPerm, 4, xecU_E_INI_FILE_ERROR,
                    {streamArea("Fileptr of FROM File handle passed to fread", source)},
                    "errno from fread", "strerror from fread", errno);
      XTR_RETURN(fail());
    }
    if (n == 0) break;
    if (fwrite(buffer, 1, static_cast<size_t>(n), target) != static_cast<size_t>(n)) {
      recordFailure(fn24::xufCopyPerm, 3, xecU_E_INI_FILE_ERROR,
                    {streamArea("Fileptr of TO File handle passed to fwrite", target)},
                    "errno from fwrite", "strerror from fwrite", errno);
      XTR_RETURN(fail());
    }
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC xufTruncateFile(const char* fileName, FILE* stream) {
  XTR_FUNCTION(fn24::xufTruncateFile);
  errno = 0;
  if (fflush(stream) != 0 || ferror(stream)) {
    recordFailure(fn24::xufTruncateFile, 1, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to fflush", fileName)}, "errno from fflush",
                  "strerror from fflush", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  long end = ftell(stream);
  if (end < 0 || ftruncate(fileno(stream), end) != 0) {
    recordFailure(fn24::xufTruncateFile, 2, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to ftruncate", fileName)}, "errno from ftruncate",
                  "strerror from ftruncate", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  // Callers remove the backup next; the text must be on disk first.
  if (fsync(fileno(stream)) != 0) {
    recordFailure(fn24::xufTruncateFile, 3, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to fsync", fileName)}, "errno from fsync",
                  "strerror from fsync", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC xufRemoveFile(const char* fileName, FILE* stream) {
  XTR_FUNCTION(fn24::xufRemoveFile);
  if (fclose(stream) != 0) {
    recordFailure(fn24::xufRemoveFile, 1, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to fclose", fileName)}, "errno from fclose",
                  "strerror from fclose", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  if (unlink(fileName) != 0 && errno != ENOENT) {
    recordFailure(fn24::xufRemoveFile, 2, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to remove", fileName)}, "errno from remove",
                  "strerror from remove", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  // A removal of the backup that a crash could undo would bring the old
  // text back at the next edit open.
  if (int err = syncDirectoryOf(fileName); err != 0) {
    recordFailure(fn24::xufRemoveFile, 3, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename whose directory was passed to fsync", fileName)},
                  "errno from fsync", "strerror from fsync", err);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC xufRecover(const char* fileName, FILE** stanza) {
  XTR_FUNCTION(fn24::xufRecover);
  char backupName[xcsPATH_LEN];
  char tempName[xcsPATH_LEN];
  if (!editPaths(fileName, backupName, tempName)) XTR_RETURN(xecU_E_INI_FILE_ERROR);
  struct stat bak;
  if (lstat(backupName, &bak) != 0) XTR_RETURN(0u);

  // The backup of an edit that never replaced F is F itself under a second
  // name: F holds that text already.  A name that is neither that nor a
  // plain file of F's owner or ours, with no other name, is no backup of
  // ours: what it leads to never becomes F's text.
  struct stat cur;
  if (fstat(fileno(*stanza), &cur) != 0) cur = {};
  const bool ours = S_ISREG(bak.st_mode) && bak.st_nlink == 1 &&
                    (bak.st_uid == cur.st_uid || bak.st_uid == geteuid());
  if (sameFile(cur, bak) || !ours) {
    xtr_text(sameFile(cur, bak) ? "Dropping the backup of an unfinished edit"
                                : "Dropping a backup name that is not ours");
    if (unlink(backupName) != 0 && errno != ENOENT) {
      recordFailure(fn24::xufRecover, 4, xecU_E_INI_FILE_ERROR,
                    {nameArea("Filename passed to remove", backupName)}, "errno from remove",
                    "strerror from remove", errno);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
    XTR_RETURN(0u);
  }

  // A backup that is a copy of its own: its text goes back into F, written
  // as a new file and renamed over F so that no reader sees a part of it.
  xtr_text("Restoring stanza file from its backup");
  FILE* backup = streamOn(openRetrying(backupName, O_RDONLY | O_NOFOLLOW, false), "r");
  if (backup == nullptr) {
    recordFailure(fn24::xufRecover, 1, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to fopen for backup file", backupName)},
                  "errno from fopen for read", "strerror from fopen for read", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  FILE* temp = streamOn(createTemporary(tempName), "w+");
  if (temp == nullptr || !giveAccessOf(cur, tempName, fileno(temp))) {
    recordFailure(fn24::xufRecover, 5, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of tmp backup file passed to fopen", tempName)},
                  "errno from fopen", "strerror from fopen", errno);
    if (temp != nullptr) fclose(temp);
    fclose(backup);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  if (xufCopyPerm(backup, 0, temp, 0) == xufCOPY_FAILED) {
    // Both copy streams are closed; so is F, as callers of a failed copy
    // expect.
    fclose(*stanza);
    *stanza = nullptr;
    XTR_RETURN(xufCOPY_FAILED);
  }
  if (xcsRC rc = replaceWith(fn24::xufRecover, fileName, tempName, temp); rc != 0) {
    fclose(temp);
    fclose(backup);
    XTR_RETURN(rc);
  }
  fclose(temp);
  (void)XCS_FAULT("ini.recover.replaced");
  if (xcsRC rc = xufRemoveFile(backupName, backup); rc != 0) XTR_RETURN(rc);

  // F is another file now: the lock on the old one protects nothing.
  FILE* old = *stanza;
  *stanza = nullptr;
  if (fclose(old) != 0) {
    recordFailure(fn24::xufRecover, 2, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to fclose of stanza file", fileName)},
                  "errno from fclose", "strerror from fclose", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  XTR_RETURN(openLocked(fileName, O_RDWR | O_NOFOLLOW, "r+", F_WRLCK, false,
                        {fn24::xufRecover, 3, "Filename passed to fopen of stanza file"}, stanza));
}

XCS_API xcsRC xufOpenIniRead(const char* fileName, FILE** stream) {
  XTR_FUNCTION(fn24::xufOpenIniRead);
  *stream = nullptr;
  struct stat st;
  if (stat(fileName, &st) != 0 && errno == ENOENT) XTR_RETURN(xecU_E_INI_FILE_NOT_FOUND);
  if (!xufHasAccessToStanzaFile(fileName, xufACCESS_READ)) XTR_RETURN(xecU_W_INI_ACCESS_DENIED);
  XTR_RETURN(openLocked(fileName, O_RDONLY, "r", F_RDLCK, true,
                        {fn24::xufOpenIniRead, 1, "Filename of stanza file passed to fopen"}, stream));
}

XCS_API xcsRC xufCloseIniRead(FILE* stream) {
  XTR_FUNCTION(fn24::xufCloseIniRead);
  if (fclose(stream) != 0) {
    // The stream object is gone after fclose; its address is what is left.
    recordFailure(fn24::xufCloseIniRead, 1, xecU_E_INI_FILE_ERROR,
                  {{"Fileptr of Stanza handle passed to fclose", &stream, sizeof stream}},
                  "errno from fclose", "strerror from fclose", errno);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC xufOpenIniEdit(const char* fileName, FILE** stanzaOut, FILE** backupOut) {
  XTR_FUNCTION(fn24::xufOpenIniEdit);
  *stanzaOut = nullptr;
  *backupOut = nullptr;
  char backupName[xcsPATH_LEN];
  char tempName[xcsPATH_LEN];
  if (!editPaths(fileName, backupName, tempName)) XTR_RETURN(xecU_E_INI_FILE_ERROR);

  // Steps 1-4: open F (creating it when missing) under the write lock.  The
  // create is exclusive; a file that appears in between is treated as one
  // that existed, so it is never emptied and it gets its access check.  A
  // file that another edit replaced while we waited for the lock is opened
  // again.
  FILE* stanza = nullptr;
  bool existed = false;
  for (u32 pass = 0; stanza == nullptr; ++pass) {
    struct stat st;
    if (stat(fileName, &st) == 0) {
      existed = true;
    } else if (errno == ENOENT && pass == 0) {
      existed = false;
    } else {
      recordFailure(fn24::xufOpenIniEdit, 0, xecU_E_INI_FILE_ERROR,
                    {nameArea("Filename of stanza file passed to fopen", fileName)},
                    "errno from stat", "strerror from stat", errno);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
    if (existed && !xufHasAccessToStanzaFile(fileName, xufACCESS_READ | xufACCESS_WRITE |
                                                           xufACCESS_GROUP)) {
      XTR_RETURN(xecU_W_INI_ACCESS_DENIED);
    }
    int flags = O_RDWR | O_NOFOLLOW | (existed ? 0 : O_CREAT | O_EXCL);
    int fd = openRetrying(fileName, flags, false);
    if (fd < 0 && !existed && errno == EEXIST) continue;
    stanza = streamOn(fd, existed ? "r+" : "w+");
    if (stanza == nullptr) {
      recordFailure(fn24::xufOpenIniEdit, 1, xecU_E_INI_FILE_ERROR,
                    {nameArea("Filename of stanza file passed to fopen", fileName)},
                    "errno from fopen", "strerror from fopen", errno);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
    if (!existed) {
      xtr_text("StanzaFile created");
      fchmod(fileno(stanza), stanzaModeOf(fileName));  // the create's mode is cut by the umask
    }
    if (!lockRetrying(stanza, F_WRLCK)) {
      if (fclose(stanza) != 0) {
        recordFailure(fn24::xufOpenIniEdit, 2, xecU_E_INI_FILE_ERROR,
                      {nameArea("Filename passed to fclose of stanza file", fileName)},
                      "errno from fclose", "strerror from fclose", errno);
      }
      XTR_RETURN(xecU_W_COULDNT_LOCK_INI_FILE);
    }
    if (pass + 1 < attempts() && !stillNamed(fileName, stanza, false)) {
      fclose(stanza);
      stanza = nullptr;
    }
  }

  // Step 5: repair an edit that a crash cut off, drop a stale copy.
  if (existed) {
    xcsRC rc = xufRecover(fileName, &stanza);
    if (rc == xufCOPY_FAILED) XTR_RETURN(xecU_E_INI_FILE_ERROR);
    if (rc != 0) {
      if (stanza != nullptr && fclose(stanza) != 0) {
        recordFailure(fn24::xufOpenIniEdit, 3, xecU_E_INI_FILE_ERROR,
                      {nameArea("Filename of stanza file passed to fclose", fileName)},
                      "errno from fclose", "strerror from fclose", errno);
        rc = xecU_E_INI_FILE_ERROR;
      }
      XTR_RETURN(rc);
    }
    if (exists(tempName)) {
      int removed = unlink(tempName);
      if (removed != 0 && errno != ENOENT) {
        int err = errno;
        recordFailure(fn24::xufOpenIniEdit, 4, xecU_E_INI_FILE_ERROR,
                      {nameArea("Filename of backup file passed to remove", tempName),
                       {"errno from remove", &err, sizeof err},
                       {"rc from remove", &removed, sizeof removed}},
                      nullptr, "strerror from remove", err);
        fclose(stanza);
        XTR_RETURN(xecU_E_INI_FILE_ERROR);
      }
    }
  }

  // Steps 6-8: the new text is written into a fresh F.tmp, which takes F's
  // place only when the edit is kept; F itself is never written.
  struct stat st;
  if (fstat(fileno(stanza), &st) != 0) {
    recordFailure(fn24::xufOpenIniEdit, 5, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of stanza file passed to fstat", fileName)},
                  "errno from fstat", "strerror from fstat", errno);
    fclose(stanza);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  FILE* temp = streamOn(createTemporary(tempName), "w+");
  if (temp == nullptr) {
    recordFailure(fn24::xufOpenIniEdit, 6, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of tmp backup file passed to fopen", tempName)},
                  "errno from fopen", "strerror from fopen", errno);
    fclose(stanza);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  auto closeBoth = [&]() {
    fclose(temp);
    fclose(stanza);
  };
  if (!giveAccessOf(st, tempName, fileno(temp))) {
    closeBoth();
    XTR_RETURN(xecU_W_INI_ACCESS_DENIED);
  }

  // Step 9-10: the new text starts as a copy of the old one (appends go
  // at its end).
  if (xufCopyPerm(stanza, 0, temp, 0) == xufCOPY_FAILED) XTR_RETURN(xecU_E_INI_FILE_ERROR);
  errno = 0;
  if (fflush(temp) != 0 || ferror(temp)) {
    recordFailure(fn24::xufOpenIniEdit, 7, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of tmp backup file passed to fflush", tempName)},
                  "errno from fflush", "strerror from fflush", errno);
    closeBoth();
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }

  // Step 11: the backup is F under a second name.  F is never changed in
  // place, so that name keeps the complete old text until the edit ends.
  if (unlink(backupName) != 0 && errno != ENOENT) {
    recordFailure(fn24::xufOpenIniEdit, 11, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of backup file passed to remove", backupName)},
                  "errno from remove", "strerror from remove", errno);
    closeBoth();
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  int err = link(fileName, backupName) == 0 ? 0 : errno;
  struct stat bak;
  if (err == 0 && (lstat(backupName, &bak) != 0 || !sameFile(st, bak))) err = EEXIST;
  if (err != 0) {
    // A backup name that does not lead to our F is someone else's.
    closeBoth();
    if (err == EEXIST) {
      XMSA inserts = xcsMakeInserts(0, 0, tempName, backupName);
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecU_E_INI_FILE_USER_ERROR, inserts,
                                  0xf0000010u);
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecU_E_INI_FILE_USER_ERROR, inserts, 32);
      XTR_RETURN(xecU_E_INI_FILE_USER_ERROR);
    }
    if (err != ENOENT) {
      recordFailure(fn24::xufOpenIniEdit, 8, xecU_E_INI_FILE_ERROR,
                    {nameArea("Filename of tmp backup file passed to rename", fileName),
                     nameArea("New filename for tmp backup file passed to rename", backupName)},
                    "errno from rename", "strerror from rename", err);
    }
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  if ((err = syncDirectoryOf(backupName)) != 0) {
    recordFailure(fn24::xufOpenIniEdit, 10, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename of backup file whose directory was passed to fsync",
                            backupName)},
                  "errno from fsync", "strerror from fsync", err);
    closeBoth();
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  *stanzaOut = temp;
  *backupOut = stanza;
  XTR_RETURN(0u);
}

// The stanza stream is F.tmp, the backup stream F itself (also named
// F.bak), which holds the edit's lock.  Keeping the edit: F.tmp is made
// durable, the backup name goes, and F.tmp is renamed over F, the one step
// at which readers see the new text instead of the old.  Putting the
// backup back: F.tmp goes; F was never touched.
XCS_API xcsRC xufCloseIniEdit(const char* fileName, u32 option, FILE* stanza, FILE* backup) {
  XTR_FUNCTION(fn24::xufCloseIniEdit);
  if (stanza == nullptr || backup == nullptr) {
    const FILE* pointers[2] = {stanza, backup};
    recordFailure(fn24::xufCloseIniEdit, 1, xecU_E_INI_FILE_ERROR,
                  {{"Invalid file ptrs - passed in to xufCloseIniEdit", pointers, sizeof pointers}},
                  nullptr, nullptr, 0);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  auto closeBoth = [&]() {
    fclose(stanza);
    fclose(backup);
  };
  char backupName[xcsPATH_LEN];
  char tempName[xcsPATH_LEN];
  if (!editPaths(fileName, backupName, tempName)) {
    closeBoth();
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  if (option == xufRESTORE_AFTER_APPEND || option == xufRESTORE_AFTER_REWRITE) {
    if (xufRemoveFile(tempName, stanza) != 0) {
      fclose(backup);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
  } else {
    // On a failure F keeps its old text; the companions left behind go at
    // the next edit open.
    if (xcsRC rc = xufTruncateFile(tempName, stanza); rc != 0) {
      closeBoth();
      XTR_RETURN(rc);
    }
    (void)XCS_FAULT("ini.close.written");
  }
  // The backup name goes while the lock is still held.
  if (unlink(backupName) != 0 && errno != ENOENT) {
    recordFailure(fn24::xufCloseIniEdit, 3, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename passed to remove", backupName)}, "errno from remove",
                  "strerror from remove", errno);
    if (option == xufKEEP_EDIT) fclose(stanza);
    fclose(backup);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  if (option == xufKEEP_EDIT) {
    (void)XCS_FAULT("ini.close.unbacked");
    if (xcsRC rc = replaceWith(fn24::xufCloseIniEdit, fileName, tempName, stanza); rc != 0) {
      closeBoth();
      XTR_RETURN(rc);
    }
    (void)XCS_FAULT("ini.close.replaced");
    if (fclose(stanza) != 0) {
      recordFailure(fn24::xufCloseIniEdit, 2, xecU_E_INI_FILE_ERROR,
                    {nameArea("Filename of Stanza passed to fclose", fileName)},
                    "errno from fclose", "strerror from fclose", errno);
      fclose(backup);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
  } else if (int err = syncDirectoryOf(backupName); err != 0) {
    recordFailure(fn24::xufCloseIniEdit, 4, xecU_E_INI_FILE_ERROR,
                  {nameArea("Filename whose directory was passed to fsync", backupName)},
                  "errno from fsync", "strerror from fsync", err);
    fclose(backup);
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  // Closing F releases the lock.
  fclose(backup);
  XTR_RETURN(0u);
}
