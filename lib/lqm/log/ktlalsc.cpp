// The checkpoint program's side of the log manager: the request that wakes
// the program, and the checkpoint file "ktlalchk.fil" in the queue
// manager's directory, which holds the restart point of the last complete
// checkpoint.
//
// A request is one post of ALMG's checkpoint event, made at most once per
// checkpoint: the requested flag stays set until the program has finished
// the checkpoint, and every caller holds ALMG's mutex around the request.
//
// The file holds two slots and a 4-byte word that says which is current.
// A record is written into the other slot first, then the word is switched
// with one 4-byte write; every write is synchronous, so a process that dies
// between the two leaves the previous record current and whole.
//
// The file's path is built from the queue manager's directory as this
// process attached its subpool, never from the session anchor's copy,
// which other processes can rewrite.  The directory is writable by the
// group, so the file is opened without following a link and its mode is
// set on the descriptor, never by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "almint.h"
#include "xcsfault.h"

using namespace alm;

namespace {

// A failed system call on the checkpoint file: a first-failure record with
// errno, the byte count, the call's name, the path and errno's text.
xcsRC fileError(fn02::Row function, u32 probe, const char* call, const std::string& path, int error,
                u32 bytes) {
  const char* text = strerror(error);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Filename passed to system call", path.c_str(),
                  static_cast<u16>(path.size() + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "strerror from system call", text,
                  static_cast<u16>(strlen(text) + 1));
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(error), bytes, call), chain, 0);
  return arcE_FILE_ERROR;
}

// The checkpoint file's path, or empty (with a record) when this process
// has no queue manager attached.
std::string checkpointPath(KernelCallerContext* context, fn02::Row function) {
  Instance own;
  if (context == nullptr || !ownInstance(context->Subpool, &own)) {
    report(function, 1, krcE_UNEXPECTED_ERROR);
    return {};
  }
  return own.directory() + "/" + almCHECKPOINT_FILE;
}

constexpr u32 kBusySleepSeconds = 10;
constexpr mode_t kFileMode = 0660;

// The descriptor of the checkpoint file opened for writing; created says
// whether this open made it.  -1 after a file error (code in *rc).
int openForWriting(const std::string& path, bool* created, xcsRC* rc) {
  int flags = O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    const int fd = open(path.c_str(), flags, kFileMode);
    if (fd >= 0) {
      *created = (flags & O_CREAT) != 0;
      return fd;
    }
    if (errno == ENOENT && !(flags & O_CREAT)) {
      flags |= O_CREAT;
    } else if (errno == ETXTBSY) {
      xcsSleep(kBusySleepSeconds);
    } else {
      *rc = fileError(fn02::alsRecordCheckPoint, 2, "open()", path, errno, 0);
      return -1;
    }
  }
}

// Writes length bytes at offset 0; a short write is a file error with its
// count.
xcsRC writeAtStart(int fd, const std::string& path, const void* data, size_t length, u32 probe) {
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return fileError(fn02::alsRecordCheckPoint, probe, "lseek()", path, errno, 0);
  }
  const ssize_t n = write(fd, data, length);
  if (n != static_cast<ssize_t>(length)) {
    return fileError(fn02::alsRecordCheckPoint, probe + 1, "write()", path, n < 0 ? errno : 0,
                     n < 0 ? 0 : static_cast<u32>(n));
  }
  return 0;
}

}  // namespace

XCS_API xcsRC alsRecordCheckPoint(KernelCallerContext* context, const ALMCheckpointBody* record) {
  XTR_FUNCTION(fn02::alsRecordCheckPoint);
  const std::string path = checkpointPath(context, fn02::alsRecordCheckPoint);
  if (path.empty()) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  bool created = false;
  xcsRC rc = 0;
  const int fd = openForWriting(path, &created, &rc);
  if (fd < 0) XTR_RETURN(rc);
  ALMCheckpointFile file{};
  bool fresh = created;
  if (created) {
    if (fchmod(fd, kFileMode) != 0) {
      rc = fileError(fn02::alsRecordCheckPoint, 3, "fchmod()", path, errno, 0);
    }
  } else {
    const ssize_t n = read(fd, &file, sizeof file);
    if (n < 0) rc = fileError(fn02::alsRecordCheckPoint, 4, "read()", path, errno, 0);
    // A short file, or one whose slot word makes no sense, starts again.
    fresh = n >= 0 && (n < static_cast<ssize_t>(sizeof file) || (file.Current != 1 &&
                                                                 file.Current != 2));
  }
  if (rc == 0) {
    if (fresh) {
      file = ALMCheckpointFile{};
      file.Version = 1;
    }
    const u32 next = file.Current == 1 ? 2 : 1;
    file.Slot[next - 1] = *record;
    rc = writeAtStart(fd, path, &file, sizeof file, 5);
    // Test builds: a process that dies between the record and the switch.
    if (rc == 0) XCS_FAULT("alsRecordCheckPoint.written");
    if (rc == 0) {
      file.Current = next;
      rc = writeAtStart(fd, path, &file.Current, sizeof file.Current, 7);
    }
  }
  const xcsRC crc =
      close(fd) == 0 ? 0 : fileError(fn02::alsRecordCheckPoint, 9, "close()", path, errno, 0);
  XTR_RETURN(zutWorse(rc, crc));
}

XCS_API xcsRC alsReadCheckPoint(KernelCallerContext* context, ALMCheckpointBody* record) {
  XTR_FUNCTION(fn02::alsReadCheckPoint);
  const std::string path = checkpointPath(context, fn02::alsReadCheckPoint);
  if (path.empty()) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) XTR_RETURN(arcE_OBJECT_MISSING);
    XTR_RETURN(fileError(fn02::alsReadCheckPoint, 2, "open()", path, errno, 0));
  }
  ALMCheckpointFile file{};
  const ssize_t n = read(fd, &file, sizeof file);
  xcsRC rc = 0;
  if (n < 0) {
    rc = fileError(fn02::alsReadCheckPoint, 3, "read()", path, errno, 0);
  } else if (n < static_cast<ssize_t>(sizeof file) || (file.Current != 1 && file.Current != 2)) {
    rc = arcW_NO_CHECKPT_DATA;
  } else {
    *record = file.Slot[file.Current - 1];
  }
  const xcsRC crc =
      close(fd) == 0 ? 0 : fileError(fn02::alsReadCheckPoint, 4, "close()", path, errno, 0);
  XTR_RETURN(zutWorse(rc, crc));
}

XCS_API xcsRC alsInvokeCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsInvokeCheckPoint);
  (void)context;
  ALMG* g = alipGData;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  if (g->Flags & almgCHECKPOINT_REQUESTED) XTR_RETURN(0);
  g->ByteCount = 0;
  const xcsRC rc = xcsPostEventSem(g->CheckpointEvent);
  if (rc == 0) g->Flags |= almgCHECKPOINT_REQUESTED;
  XTR_RETURN(unexpected(fn02::alsInvokeCheckPoint, 1, rc));
}

XCS_API xcsRC alsDeleteCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsDeleteCheckPoint);
  const std::string path = checkpointPath(context, fn02::alsDeleteCheckPoint);
  if (path.empty()) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  if (unlink(path.c_str()) == 0 || errno == ENOENT) XTR_RETURN(0);
  XTR_RETURN(fileError(fn02::alsDeleteCheckPoint, 2, "unlink()", path, errno, 0));
}
