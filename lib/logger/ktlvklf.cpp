// Logger file operations (vklo.h): the logger's only way to the file system.
//
// Thin wrappers over the POSIX calls that give the logger one family of
// codes, its own open modes, extension of files with zeros (never holes: a
// log extent must have its blocks), directory searches with wildcard names
// and a move that also works across file systems.  Every call is traced
// with its function number; an errno without a code of its own is recorded
// through vklouerr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vklo.h"

namespace {


// Longest directory a search or a tree delete works on, and longest path
// of an entry inside it.
constexpr size_t kMaxDirectory = 1024;
constexpr size_t kMaxEntryPath = 1023;
// A file of 150000 bytes is copied in pieces of 65536, 65536 and 18928 bytes; the short third read
// ends the copy.
constexpr u32 kCopyChunk = 65536;

// Traces at most 1024 bytes of the text, which also keeps the length within 16 bits. A null text
// leaves no record.
void traceText(fn11::Row fn, const char* text) {
  if (text != nullptr) xtr_data(fn, text, static_cast<u16>(strnlen(text, 1024)));
}
void traceWord(fn11::Row fn, u32 word) { xtr_data(fn, &word, sizeof word); }

// The directory part of a path exists (it can be opened), or there is none.
bool directoryPartExists(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return true;
  // For "/a/b" the directory is "/a"; for "/b" the slash itself is kept, so that the root is
  // tested rather than an empty name.
  std::string dir(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bits 4 and 8 of the mode choose the access: 8 alone is write only, both together are read and
// write, and neither or 4 alone is read only. The two lowest bits, the kind of open, are left to
// vkloopenp.
int openFlags(u32 mode) {
  int flags = 0;
  switch (mode & 12) {
    case 8: flags = O_WRONLY; break;
    case 12: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
  }
  // With O_DSYNC a write returns once its data is on disk, so the writer needs no separate flush
  // for it.
  if (mode & vkloOPEN_SYNC) flags |= O_DSYNC;
  return flags;
}

// Writes length zero bytes at the current position; false on a failure
// (errno set).
bool appendZeros(int fd, u32 length) { return length == 0 || fclear(fd, length) >= 0; }

}  // namespace

// Turns an errno into a logger code. The errno comes in as an argument, so a caller can save it
// before cleanup calls overwrite it, and the result is traced under the caller's function number,
// not this one's. Some errors share a code: ENOENT and EBADF both become hrcE_VKLO_FNEX. Callers
// that need a finer answer test the errno before coming here.
VKL_INTERNAL u32 vkloderr(fn11::Row function, int error) {
  XTR_FUNCTION(fn11::vkloderr);
  u32 rc;
  switch (error) {
    case EPERM: case ENXIO: case EPIPE: rc = hrcE_VKLO_DGFL; break;
    case ENOENT: case EBADF: rc = hrcE_VKLO_FNEX; break;
    case EINTR: rc = hrcE_VKLO_INTRP; break;
    case EIO: rc = hrcE_VKLO_DERR; break;
    case ENOMEM: rc = hrcE_VKLO_MEM; break;
    case EACCES: rc = hrcE_VKLO_ACCD; break;
    case EEXIST: rc = hrcE_VKLO_FEXS; break;
    case ENOTDIR: rc = hrcE_VKLO_PATH; break;
    case EISDIR: rc = hrcE_VKLO_DDIR; break;
    case EINVAL: rc = hrcE_VKLO_BPSE; break;
    case ENFILE: rc = hrcE_VKLO_FHSL; break;
    case EMFILE: rc = hrcE_VKLO_FHNL; break;
    case ENOSPC: rc = hrcE_VKLO_DISK; break;
    case ERANGE: case ENAMETOOLONG: rc = hrcE_VKLO_RANGE_ERROR; break;
    default: rc = vklouerr(function, 0, error); break;
  }
  traceWord(function, rc);
  XTR_RETURN(rc);
}

// Returns 0 for a file opened or newly made, 1 when a create-or-open mode found the file already
// there, and a larger code on failure. Callers that only need the file therefore test for rc > 1,
// not for rc != 0. On a failure past the argument check the descriptor is -1.
VKL_INTERNAL u32 vkloopenp(const char* path, u32 mode, u32 permissions, int* descriptor) {
  XTR_FUNCTION(fn11::vkloopenp);
  if (path == nullptr || descriptor == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vkloopenp, path);
  traceWord(fn11::vkloopenp, mode);
  *descriptor = -1;
  const int flags = openFlags(mode);
  // The default of 0666 is still cut down by the process's creation mask; permissions given by the
  // caller are set again exactly below.
  const mode_t perms = permissions != 0 ? permissions : 0666;
  const u32 kind = mode & 3;
  int fd = -1;
  bool existed = false;
  bool created = false;
  // This kind returns 0 on success, not 1, since the existed flag is set by the create-or-open
  // modes alone.
  if (kind == vkloOPEN_EXISTING) {
    fd = open(path, flags);
  } else if (kind == vkloOPEN_EXCLUSIVE) {
    fd = open(path, flags | O_CREAT | O_EXCL, perms);
    created = fd >= 0;
  } else {
    // Create-or-open modes report whether the file was there: try an
    // exclusive create first, and open the existing file when that fails
    // with EEXIST (again if it vanished in between).
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      // O_EXCL makes the test and the creation one step, so exactly one of several processes
      // racing for the name learns that it made the file. The limit of eight rounds ends the loop
      // when the name keeps vanishing, or is a symbolic link to nothing: that fails here with
      // EEXIST and below with ENOENT.
      fd = open(path, flags | O_CREAT | O_EXCL, perms);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      // An existing file loses its contents only in the truncating kind; the other one leaves them
      // as they are.
      fd = open(path, flags | (kind == vkloOPEN_TRUNCATE ? O_TRUNC : 0));
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT) break;
    }
  }
  if (fd < 0) {
    // Saved first because the directory check below makes a system call of its own and may change
    // errno.
    const int e = errno;
    // ENOENT has two meanings that callers treat differently: the file is missing from a directory
    // that exists, or the directory itself is not there.
    if (e == ENOENT) XTR_RETURN(directoryPartExists(path) ? hrcE_VKLO_FNEX : hrcE_VKLO_PATH);
    if (e == EACCES || e == EROFS) XTR_RETURN(hrcE_VKLO_ACCD);
    // These are answered here because vkloderr has no case for them and would record them through
    // vklouerr as unknown errors.
    if (e == EAGAIN || e == ETXTBSY) XTR_RETURN(hrcE_VKLO_SHAR);
    XTR_RETURN(vkloderr(fn11::vkloopenp, e));
  }
  // A permission given is applied exactly: through the new file's
  // descriptor instead of clearing the process-wide creation mask, which
  // other threads share.
  if (created && permissions != 0 && fchmod(fd, permissions) != 0) {
    // The new file is taken away again, so a failed call leaves neither a descriptor nor a file
    // with the wrong permissions. The errno is saved before close and unlink can change it.
    const int e = errno;
    close(fd);
    unlink(path);
    XTR_RETURN(vkloderr(fn11::vkloopenp, e));
  }
  *descriptor = fd;
  XTR_RETURN(existed ? 1u : 0u);
}

// Flushes before closing, so a write error the system had held back still reaches the caller. Only
// EIO from the flush counts; other answers, such as that of a descriptor that cannot be synced,
// are passed over. The descriptor is closed whether or not the flush worked, and an error from
// close takes precedence.
VKL_INTERNAL u32 vkloclose(int descriptor) {
  XTR_FUNCTION(fn11::vkloclose);
  const bool flushFailed = fsync(descriptor) != 0 && errno == EIO;
  if (close(descriptor) != 0) XTR_RETURN(vkloderr(fn11::vkloclose, errno));
  XTR_RETURN(flushFailed ? hrcE_VKLO_DERR : 0u);
}

// Flushes and keeps the descriptor open. Unlike vkloclose it reports any failure of fsync, not
// just EIO.
VKL_INTERNAL u32 vklobufreset(int descriptor) {
  XTR_FUNCTION(fn11::vklobufreset);
  if (fsync(descriptor) != 0) XTR_RETURN(vkloderr(fn11::vklobufreset, errno));
  XTR_RETURN(0);
}

// Makes a single read and reports a short count as hrcE_VKLO_EOF, with the bytes that did arrive
// in the buffer. Asking for 65536 bytes with 100 left gives that code and *got = 100, so a caller
// must use *got before it acts on the code, as copyFile does.
VKL_INTERNAL u32 vkloread(int descriptor, void* buffer, u32 length, u32* got) {
  XTR_FUNCTION(fn11::vkloread);
  if (buffer == nullptr || got == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  *got = 0;
  const ssize_t n = read(descriptor, buffer, length);
  if (n < 0) XTR_RETURN(vkloderr(fn11::vkloread, errno));
  *got = static_cast<u32>(n);
  XTR_RETURN(*got < length ? hrcE_VKLO_EOF : 0u);
}

// Makes a single write and treats a short count as a full disk: *written tells how much went out,
// and the file position has moved by that amount. A length of zero succeeds without touching the
// descriptor.
VKL_INTERNAL u32 vklowrite(int descriptor, const void* buffer, u32 length, u32* written) {
  XTR_FUNCTION(fn11::vklowrite);
  if (buffer == nullptr || written == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  *written = 0;
  if (length == 0) XTR_RETURN(0);
  ssize_t n;
  // The two fault cases act out a full disk. The first writes nothing and fails with ENOSPC; the
  // second really writes half, so a length of 100 leaves 50 bytes in the file and returns
  // hrcE_VKLO_DISK through the short-count test below.
  switch (XCS_FAULT("vklowrite")) {
    case XCS_FAULT_FAIL:
      n = -1;
      errno = ENOSPC;
      break;
    case XCS_FAULT_SHORT:
      n = write(descriptor, buffer, length / 2);
      break;
    default:
      n = write(descriptor, buffer, length);
      break;
  }
  if (n < 0) {
    const int e = errno;
    // For a write ENXIO is reported as a full disk; vkloderr would give it hrcE_VKLO_DGFL.
    if (e == ENXIO) XTR_RETURN(hrcE_VKLO_DISK);
    // EBADF on a descriptor that is open: it is not open for writing.
    if (e == EBADF && fcntl(descriptor, F_GETFD) != -1) XTR_RETURN(hrcE_VKLO_ACCD);
    XTR_RETURN(vkloderr(fn11::vklowrite, e));
  }
  *written = static_cast<u32>(n);
  XTR_RETURN(*written < length ? hrcE_VKLO_DISK : 0u);
}

// Moves the file position without changing the file's size; vklochgfileptr is the variant that
// extends the file. A move to before the start ends at the start instead of failing.
VKL_INTERNAL u32 vkloseek(int descriptor, i32 offset, u32 whence, u32* position) {
  XTR_FUNCTION(fn11::vkloseek);
  if (position == nullptr || whence > 2) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // Indexed by whence, which the check above keeps at 2 or less.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (whence == 0 && offset < 0) offset = 0;
  off_t at = lseek(descriptor, offset, kWhence[whence]);
  // A relative move before the start fails with EINVAL and is repeated as a move to 0. With a file
  // of 100 bytes, whence 2 and offset -300 give position 0.
  if (at < 0 && errno == EINVAL && whence != 0) at = lseek(descriptor, 0, SEEK_SET);
  if (at < 0) XTR_RETURN(vkloderr(fn11::vkloseek, errno));
  *position = static_cast<u32>(at);
  XTR_RETURN(0);
}

// Works out the absolute target first and then either seeks to it or fills the file up to it, so a
// later write at the new position leaves no gap of unallocated blocks.
VKL_INTERNAL u32 vklochgfileptr(int descriptor, i32 offset, u32 whence, u32* position) {
  XTR_FUNCTION(fn11::vklochgfileptr);
  if (position == nullptr || whence > 2) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  struct stat st;
  if (fstat(descriptor, &st) != 0) XTR_RETURN(vkloderr(fn11::vklochgfileptr, errno));
  long long base = 0;
  if (whence == 1) {
    const off_t cur = lseek(descriptor, 0, SEEK_CUR);
    if (cur < 0) XTR_RETURN(vkloderr(fn11::vklochgfileptr, errno));
    base = cur;
  } else if (whence == 2) {
    base = st.st_size;
  }
  // Added in 64 bits, so base and offset cannot overflow. In a file of 4096 bytes, whence 2 and
  // offset 1000 give target 5096, and 1000 zero bytes are appended.
  long long target = base + offset;
  if (target < 0) target = 0;
  if (target > st.st_size) {
    // Beyond the end: real zero bytes up to the target, never a hole.
    if (lseek(descriptor, 0, SEEK_END) < 0 ||
        !appendZeros(descriptor, static_cast<u32>(target - st.st_size))) {
      XTR_RETURN(vkloderr(fn11::vklochgfileptr, errno));
    }
  } else if (lseek(descriptor, target, SEEK_SET) < 0) {
    XTR_RETURN(vkloderr(fn11::vklochgfileptr, errno));
  }
  *position = static_cast<u32>(target);
  XTR_RETURN(0);
}

// Cuts the file with ftruncate or appends zeros until it has the given size. Growing from 8192 to
// 12288 appends 4096 bytes; an equal size appends none. The file position is the same afterwards,
// so after a cut it may lie beyond the new end.
VKL_INTERNAL u32 vklonewsize(int descriptor, u32 size) {
  XTR_FUNCTION(fn11::vklonewsize);
  // Here a bad descriptor means that the file cannot be changed, so EBADF and EMFILE become
  // hrcE_VKLO_ACCD instead of the codes vkloderr has for them.
  auto mapped = [](int e) {
    if (e == EMFILE || e == EBADF || e == EAGAIN || e == EACCES || e == EROFS) {
      return hrcE_VKLO_ACCD;
    }
    return vkloderr(fn11::vklonewsize, e);
  };
  struct stat st;
  if (fstat(descriptor, &st) != 0) XTR_RETURN(mapped(errno));
  if (st.st_size > static_cast<off_t>(size)) {
    if (ftruncate(descriptor, size) != 0) XTR_RETURN(mapped(errno));
    XTR_RETURN(0);
  }
  // Appending has to move to the end, so the caller's position is noted here and put back on
  // success and on failure.
  const off_t saved = lseek(descriptor, 0, SEEK_CUR);
  if (saved < 0 || lseek(descriptor, 0, SEEK_END) < 0 ||
      !appendZeros(descriptor, static_cast<u32>(size - st.st_size))) {
    // Taken before the seek that restores the position, which could replace the errno of the real
    // failure.
    const int e = errno;
    if (saved >= 0) lseek(descriptor, saved, SEEK_SET);
    XTR_RETURN(mapped(e));
  }
  if (lseek(descriptor, saved, SEEK_SET) < 0) XTR_RETURN(mapped(errno));
  XTR_RETURN(0);
}

// Operation 1 takes an exclusive lock, 2 a shared one and 3 releases it. The call does not wait: a
// conflicting lock gives hrcE_VKLO_SHAR at once. These are POSIX record locks, owned by the
// process and not by the descriptor, so closing any descriptor of the same file in this process
// drops them. An exclusive lock needs a descriptor open for writing.
VKL_INTERNAL u32 vkloflock(int descriptor, u32 operation, u8 flag) {
  XTR_FUNCTION(fn11::vkloflock);
  if (flag != 1 || operation < 1 || operation > 3) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  static constexpr short kType[] = {F_WRLCK, F_RDLCK, F_UNLCK};
  struct flock fl {};
  fl.l_type = kType[operation - 1];
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 from offset 0 covers the whole file, including whatever is appended later.
  fl.l_len = 0;
  if (fcntl(descriptor, F_SETLK, &fl) != 0) {
    // A lock held by another process is an expected answer, not an
    // operating-system failure.
    if (errno == EAGAIN || errno == EACCES) XTR_RETURN(hrcE_VKLO_SHAR);
    XTR_RETURN(vkloderr(fn11::vkloflock, errno));
  }
  XTR_RETURN(0);
}

// Opens the file first, so that a missing file or directory gets the same codes as in vkloopenp,
// and looks at its link count before removing the name.
VKL_INTERNAL u32 vklodelete(const char* path) {
  XTR_FUNCTION(fn11::vklodelete);
  if (path == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklodelete, path);
  if (strcmp(path, "/dev/null") == 0) XTR_RETURN(0);
  int fd = -1;
  u32 rc = vkloopenp(path, vkloMODE_CHECK_EXISTING, 0, &fd);
  if (rc > 1) XTR_RETURN(rc);
  struct stat st;
  const bool statted = fstat(fd, &st) == 0;
  // Kept before close, which may set errno itself; it is used only when fstat failed.
  const int e = errno;
  close(fd);
  if (!statted) XTR_RETURN(vkloderr(fn11::vklodelete, e));
  // A second hard link means somebody else still names this file.
  if (st.st_nlink >= 2) XTR_RETURN(hrcE_VKLO_SHAR);
  if (unlink(path) != 0) XTR_RETURN(vkloderr(fn11::vklodelete, errno));
  XTR_RETURN(0);
}

// Deletes depth first: the contents of each directory go before the directory itself. The first
// failure ends the walk, and what was removed until then stays removed. Entries that are left in
// place, such as names beginning with ".", make the closing rmdir fail, so the caller gets an
// error and not a false success.
VKL_INTERNAL u32 vklodeletedir(const char* directory) {
  XTR_FUNCTION(fn11::vklodeletedir);
  if (directory == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklodeletedir, directory);
  if (strcmp(directory, "/dev/null") == 0) XTR_RETURN(0);
  const size_t dirLength = strlen(directory);
  // Refusing the empty name here also lets the loop below look at the last character of the path.
  if (dirLength == 0 || dirLength > kMaxDirectory) XTR_RETURN(hrcE_VKLO_PATH);
  // The walk reads the directory itself (not through vklofindf) because
  // it must see symbolic links as links: a link is removed as a link and
  // never followed, so a planted link cannot make the delete reach into
  // another tree.  Names beginning with "." are left, as a search lists
  // them not.
  DIR* d = opendir(directory);
  if (d == nullptr) XTR_RETURN(vkloerr());
  u32 rc = 0;
  std::string path;
  while (rc == 0) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) rc = vkloderr(fn11::vklodeletedir, errno);
      break;
    }
    if (e->d_name[0] == '.') continue;
    path.assign(directory);
    if (path.back() != '/') path += '/';
    path += e->d_name;
    if (path.size() > kMaxEntryPath) {
      rc = hrcE_VKLO_PATH;
      break;
    }
    struct stat st;
    // lstat describes the link itself; stat would report a link to a directory as a directory, and
    // the walk would descend into it.
    if (lstat(path.c_str(), &st) != 0) {
      rc = vkloderr(fn11::vklodeletedir, errno);
    } else if (S_ISLNK(st.st_mode)) {
      if (unlink(path.c_str()) != 0) rc = vkloderr(fn11::vklodeletedir, errno);
    } else if (S_ISDIR(st.st_mode)) {
      // Each level keeps its own directory stream open during the recursion, so a deep tree needs
      // as many descriptors as it has levels.
      rc = vklodeletedir(path.c_str());
    } else if (S_ISREG(st.st_mode)) {
      rc = vklodelete(path.c_str());
    }
  }
  closedir(d);
  if (rc != 0) XTR_RETURN(rc);
  if (rmdir(directory) != 0) XTR_RETURN(vkloderr(fn11::vklodeletedir, errno));
  XTR_RETURN(0);
}

namespace {

// Copies source into the (empty) target and flushes it; 0 or a code.
u32 copyFile(const char* source, const char* target) {
  int in = -1;
  int out = -1;
  u32 rc = vkloopenp(source, vkloMODE_READ_EXISTING, 0, &in);
  if (rc > 1) return rc;
  // The target must exist already: vklomove has created it, and it keeps the permissions given
  // there.
  rc = vkloopenp(target, vkloMODE_UPDATE_EXISTING, 0, &out);
  if (rc > 1) {
    close(in);
    return rc;
  }
  rc = 0;
  char* buffer = static_cast<char*>(malloc(kCopyChunk));
  if (buffer == nullptr) rc = hrcE_VKLO_MEM;
  while (rc == 0) {
    u32 got = 0;
    u32 r = vkloread(in, buffer, kCopyChunk, &got);
    if (r != 0 && r != hrcE_VKLO_EOF) rc = r;
    u32 put = 0;
    // The last read brings both data and the end-of-file code, so its bytes are written before the
    // loop ends. A file of exactly 65536 bytes takes a second read, which gets nothing and writes
    // nothing.
    if (rc == 0 && got > 0) rc = vklowrite(out, buffer, got, &put);
    if (r == hrcE_VKLO_EOF) break;
  }
  free(buffer);
  close(in);
  // vkloclose flushes the copy to disk, which the caller relies on before it removes the source.
  // An earlier error takes precedence over one from closing.
  const u32 closed = vkloclose(out);
  return rc != 0 ? rc : closed;
}

}  // namespace

// Returns 0 when the file was moved, 1 when the target already existed and nothing was moved, and
// a larger code on failure. Unlike after vkloopenp, a caller must therefore not take 1 for
// success: the source still has its old name.
VKL_INTERNAL u32 vklomove(const char* source, const char* target) {
  XTR_FUNCTION(fn11::vklomove);
  if (source == nullptr || target == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklomove, source);
  traceText(fn11::vklomove, target);
  int fd = -1;
  u32 rc = vkloopenp(source, vkloMODE_CHECK_EXISTING, 0, &fd);
  if (rc > 1) XTR_RETURN(rc);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    XTR_RETURN(vkloderr(fn11::vklomove, e));
  }
  close(fd);
  // A file with a second hard link is refused, as in vklodelete.
  if (st.st_nlink >= 2) XTR_RETURN(hrcE_VKLO_SHAR);
  // Claims the target name before the rename, which would replace an existing file without a word.
  // The permissions given here last only when the contents are copied; a rename puts the source
  // file, with its own mode, in place of this empty one.
  rc = vkloopenp(target, vkloMODE_CREATE_WHEN_MISSING, 0660, &fd);
  if (rc > 1) XTR_RETURN(rc);
  close(fd);
  // The target was there: nothing is moved, the caller decides.
  if (rc == 1) XTR_RETURN(1);
  if (rename(source, target) == 0) XTR_RETURN(0);
  const int e = errno;
  if (e == ENOENT) XTR_RETURN(hrcE_VKLO_PATH);
  if (e == EACCES || e == EROFS) XTR_RETURN(hrcE_VKLO_ACCD);
  if (e != EXDEV) XTR_RETURN(vkloderr(fn11::vklomove, e));
  // Another file system: copy, and remove the source only once the copy
  // is on disk; a failed copy leaves no partial target behind.
  rc = copyFile(source, target);
  if (rc != 0) {
    unlink(target);
    XTR_RETURN(rc);
  }
  // By now the copy is complete, so an error from here means that both files exist, not that the
  // data is lost.
  XTR_RETURN(vklodelete(source));
}

// Makes one directory with a single mkdir, so its parent must exist. A directory that is already
// there is reported as hrcE_VKLO_FEXS, not as success.
VKL_INTERNAL u32 vklomkdirp(const char* path, u32 permissions) {
  XTR_FUNCTION(fn11::vklomkdirp);
  if (path == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklomkdirp, path);
  if (mkdir(path, permissions != 0 ? permissions : 0777) != 0) {
    XTR_RETURN(vkloderr(fn11::vklomkdirp, errno));
  }
  // Non-zero permissions are applied exactly, as vkloopenp applies them:
  // set afterwards rather than by clearing the process mask, which other
  // threads share.
  if (permissions != 0 && chmod(path, permissions) != 0) {
    const int error = errno;
    // Removes the directory just made, so a failed call leaves nothing behind.
    rmdir(path);
    XTR_RETURN(vkloderr(fn11::vklomkdirp, error));
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklormdir(const char* path) {
  XTR_FUNCTION(fn11::vklormdir);
  if (path == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklormdir, path);
  // A missing directory gives hrcE_VKLO_PATH here, where vkloderr would say hrcE_VKLO_FNEX.
  if (rmdir(path) != 0) XTR_RETURN(errno == ENOENT ? hrcE_VKLO_PATH : vkloderr(fn11::vklormdir, errno));
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklochdir(const char* path) {
  XTR_FUNCTION(fn11::vklochdir);
  if (path == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklochdir, path);
  // The working directory belongs to the whole process, so this changes what relative paths mean
  // in the other threads too.
  if (chdir(path) != 0) XTR_RETURN(vkloderr(fn11::vklochdir, errno));
  XTR_RETURN(0);
}

// On entry *length is the size of the buffer, on success the length of the path without its
// closing null. When getcwd fails it is set to 1024, a size the caller can try next. The unnamed
// first parameter is not used.
VKL_INTERNAL u32 vkloqcurdrvdir(u32, char* buffer, u32* length) {
  XTR_FUNCTION(fn11::vkloqcurdrvdir);
  if (buffer == nullptr || length == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (getcwd(buffer, *length) == nullptr) {
    const int e = errno;
    *length = 1024;
    XTR_RETURN(vkloderr(fn11::vkloqcurdrvdir, e));
  }
  *length = static_cast<u32>(strlen(buffer));
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloqcurdrvname(char* letter, u32* number) {
  XTR_FUNCTION(fn11::vkloqcurdrvname);
  if (letter != nullptr) *letter = 0;
  if (number != nullptr) *number = 0;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloqualifydir(const char* directory, char* buffer, u32* length) {
  XTR_FUNCTION(fn11::vkloqualifydir);
  if (directory == nullptr || buffer == nullptr || length == nullptr) {
    XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  }
  traceText(fn11::vkloqualifydir, directory);
  // The absolute form is what the working directory would read after a
  // change into the directory; realpath gives it without changing the
  // working directory of every thread of the process.
  char resolved[PATH_MAX];
  if (realpath(directory, resolved) == nullptr) XTR_RETURN(vkloderr(fn11::vkloqualifydir, errno));
  // realpath also succeeds for a plain file, so the type is checked separately.
  struct stat st;
  if (stat(resolved, &st) != 0) XTR_RETURN(vkloderr(fn11::vkloqualifydir, errno));
  if (!S_ISDIR(st.st_mode)) XTR_RETURN(hrcE_VKLO_PATH);
  const size_t n = strlen(resolved);
  // The closing null needs room as well: a path of 20 characters takes a buffer of 21. *length is
  // left unchanged on this failure.
  if (n >= *length) XTR_RETURN(hrcE_VKLO_RANGE_ERROR);
  memcpy(buffer, resolved, n + 1);
  *length = static_cast<u32>(n);
  XTR_RETURN(0);
}

// Tries the name as it stands, then under the working directory if currentFirst is 1, then under
// each directory of the colon-separated list; the first hit wins. A hit is anything stat can
// reach, directories included.
VKL_INTERNAL u32 vklosearchpath(u32 currentFirst, const char* searchPath, const char* name,
                                char* buffer, u32 length) {
  XTR_FUNCTION(fn11::vklosearchpath);
  if (name == nullptr || buffer == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  traceText(fn11::vklosearchpath, name);
  auto found = [&](const std::string& candidate) -> bool {
    struct stat st;
    return stat(candidate.c_str(), &st) == 0;
  };
  std::string hit;
  if (found(name)) {
    hit = name;
  } else if (currentFirst == 1) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr && found(std::string(cwd) + "/" + name)) {
      hit = std::string(cwd) + "/" + name;
    }
  }
  if (hit.empty() && searchPath != nullptr) {
    const char* p = searchPath;
    while (*p != '\0' && hit.empty()) {
      const char* end = strchr(p, ':');
      if (end == nullptr) end = p + strlen(p);
      // Empty elements are skipped and do not stand for the working directory: "/a::/b" tries "/a"
      // and then "/b".
      if (end > p) {
        std::string candidate = std::string(p, end) + "/" + name;
        if (found(candidate)) hit = candidate;
      }
      p = *end == ':' ? end + 1 : end;
    }
  }
  if (hit.empty()) XTR_RETURN(hrcE_VKLO_PATH);
  if (hit.size() >= length) XTR_RETURN(hrcE_VKLO_MEM_SIZE);
  memcpy(buffer, hit.c_str(), hit.size() + 1);
  XTR_RETURN(0);
}

// Splits the path at its last slash into a directory and a name pattern, opens the directory and
// returns the first matches. Once the directory is open the handle belongs to the caller, even
// when the result is hrcE_VKLO_EOF, and has to be given to vklofindclose.
VKL_INTERNAL u32 vklofindf(const char* path, vkloFindHandle** handle, vkloFindEntry* entries,
                           u32* count) {
  XTR_FUNCTION(fn11::vklofindf);
  if (path == nullptr || handle == nullptr || entries == nullptr || count == nullptr) {
    XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  }
  traceText(fn11::vklofindf, path);
  *handle = nullptr;
  const char* slash = strrchr(path, '/');
  std::string dir = slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
  const char* pattern = slash == nullptr ? path : slash + 1;
  // A path ending in a slash lists the whole directory.
  if (*pattern == '\0') pattern = "*";
  if (dir.size() >= sizeof(vkloFindHandle::Directory) ||
      strlen(pattern) >= sizeof(vkloFindHandle::Pattern)) {
    XTR_RETURN(hrcE_VKLO_PATH);
  }
  void* block = nullptr;
  const xcsRC got = xcsGetMem(fn11::vklofindf, sizeof(vkloFindHandle), 0, &block);
  if (got != 0) XTR_RETURN(got == xecSTOP || got == xecSTOP_ALL ? got : hrcE_VKLO_MEM);
  auto* h = static_cast<vkloFindHandle*>(block);
  memset(h, 0, sizeof *h);
  memcpy(h->Directory, dir.c_str(), dir.size() + 1);
  memcpy(h->Pattern, pattern, strlen(pattern) + 1);
  h->Stream = opendir(h->Directory);
  if (h->Stream == nullptr) {
    const u32 rc = vkloerr();
    xcsFreeMem(fn11::component, h);
    XTR_RETURN(rc);
  }
  *handle = h;
  XTR_RETURN(vklofindn(h, entries, count));
}

// Carries on where the handle's stream stands and fills up to *count entries. With room for 10 and
// 3 matches left it returns 0 and *count = 3; the next call returns hrcE_VKLO_EOF and *count = 0.
VKL_INTERNAL u32 vklofindn(vkloFindHandle* handle, vkloFindEntry* entries, u32* count) {
  XTR_FUNCTION(fn11::vklofindn);
  if (handle == nullptr || entries == nullptr || count == nullptr || *count == 0) {
    XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  }
  u32 filled = 0;
  char pattern[sizeof handle->Pattern];
  std::string path;
  while (filled < *count) {
    errno = 0;
    dirent* e = readdir(handle->Stream);
    if (e == nullptr) {
      if (errno != 0) XTR_RETURN(vkloderr(fn11::vklofindn, errno));
      break;
    }
    if (e->d_name[0] == '.') continue;
    // vklopmatch may shorten the pattern it is given, so each entry is matched against a fresh
    // copy.
    memcpy(pattern, handle->Pattern, sizeof pattern);
    if (vklopmatch(pattern, e->d_name, 1) != 1) continue;
    path.assign(handle->Directory).append("/").append(e->d_name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;  // gone since it was listed
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    vkloFindEntry& out = entries[filled++];
    memset(&out, 0, sizeof out);
    // Sizes are held in 32 bits; a larger file, say of 5 GB, shows as 0xFFFFFFFF and not as a
    // small wrapped number.
    auto clamp = [](long long v) { return v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<u32>(v); };
    out.Size = clamp(st.st_size);
    out.Allocated = clamp(static_cast<long long>(st.st_blocks) * 512);
    // A name too long for the field is cut to leave room for the closing null, which the memset
    // has already put there.
    const size_t n = strnlen(e->d_name, sizeof out.Name - 1);
    out.NameLength = static_cast<u8>(n);
    memcpy(out.Name, e->d_name, n);
  }
  *count = filled;
  XTR_RETURN(filled == 0 ? hrcE_VKLO_EOF : 0u);
}

VKL_INTERNAL u32 vklofindclose(vkloFindHandle* handle) {
  XTR_FUNCTION(fn11::vklofindclose);
  if (handle == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (handle->Stream != nullptr) closedir(handle->Stream);
  xcsFreeMem(fn11::component, handle);
  XTR_RETURN(0);
}

// Walks pattern and name together without going back. "S*.LOG" matches "S01.LOG": the star skips
// "01" and stops at the dot. "a*b" does not match "axb", because the star takes everything up to a
// dot, a slash or the end and leaves nothing for the "b". A star at the end matches any rest, dots
// included.
VKL_INTERNAL u32 vklopmatch(char* pattern, const char* name, u32 caseSensitive) {
  XTR_FUNCTION(fn11::vklopmatch);
  if (pattern == nullptr || name == nullptr) XTR_RETURN(0);
  // Shortens "*.*" to "*" in the caller's buffer, so that names without a dot match too. memmove
  // is needed because the two ranges overlap.
  if (char* all = strstr(pattern, "*.*")) memmove(all + 1, all + 3, strlen(all + 3) + 1);
  auto fold = [caseSensitive](char c) {
    return caseSensitive ? c : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  };
  const char* p = pattern;
  const char* n = name;
  while (*p != '\0') {
    if (*p == '*') {
      if (p[1] == '\0') XTR_RETURN(1);
      // A star inside the pattern stops at the next "." or "/".
      while (*n != '\0' && *n != '.' && *n != '/') ++n;
      ++p;
      continue;
    }
    if (*n == '\0' || fold(*p) != fold(*n)) XTR_RETURN(0);
    ++p;
    ++n;
  }
  // The pattern is used up; the name must be as well, or "abc" would match "abcd".
  XTR_RETURN(*n == '\0' ? 1u : 0u);
}

VKL_INTERNAL u32 vkloumask(void) {
  XTR_FUNCTION(fn11::vkloumask);
  // Takes all group and other permissions from files the process creates from now on: a default of
  // 0666 becomes 0600. Permissions passed to vkloopenp or vklomkdirp are not affected, since those
  // are set after creation.
  umask(077);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklogdev(void) {
  XTR_FUNCTION(fn11::vklogdev);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklopathsyntax(const char*) {
  XTR_FUNCTION(fn11::vklopathsyntax);
  XTR_RETURN(0);
}
