// Log extent files: their handle blocks, the creation and formatting of
// one extent (both header slots, then every page written with zeros), the
// primary extents of a new log, and the removal of a log's files.
//
// An extent is formatted in full when it is made, so later page writes
// only overwrite and a full disk shows when an extent is made, not in the
// middle of a log write.  Its formatted flag is set only after the pages
// are flushed, and its directory entry is made durable before the extent
// counts as made.  The file format is in doc/log_files.md.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vklpcb.h"
#include "xcsfault.h"

namespace {

constexpr u32 kMaxZeroBuffer = 2u << 20;
// The zeros go through a descriptor without synchronous writes: one flush
// makes them durable before the formatted flag is written, instead of one
// wait for the disk per piece.  The extent stays open without synchronous
// writes too: each header rewrite syncs itself (vklpgulf) and the page
// writer decides which of its writes must be on disk when they return.
constexpr u32 kModeFormat = vkloMODE_NEW_EXTENT & ~vkloOPEN_SYNC;

std::string extentPath(const char* directory, u32 number) {
  char name[13];
  vklpExtentName(number, name);
  return std::string(directory) + name;
}

// "S" and seven digits, then ".LOG": the names extents are made with.
bool isExtentName(const char* name) {
  if (name[0] != 'S' || strcmp(name + 8, ".LOG") != 0) return false;
  for (int i = 1; i <= 7; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Writes the header and padding bytes of the zero buffer.
u32 Write_Header(int fd, const LogExtentHeader* header, const u8* zeros, u32 headerLength,
                 u32 padding) {
  XTR_FUNCTION(fn11::Write_Header);
  u32 written = 0;
  u32 rc = vklowrite(fd, header, headerLength, &written);
  if (rc == 0 && padding != 0) rc = vklowrite(fd, zeros, padding, &written);
  XTR_RETURN(rc);
}

}  // namespace

VKL_INTERNAL u32 vklpSyncDirectory(const char* path) { return vklosyncdir(path); }

VKL_INTERNAL void vklpgihb(vklpFileHandle* h) {
  *h = vklpFileHandle{vklpSLOT_SIZE, 0, -1, 0, 0, sizeof(HLFH), offsetof(HLFH, SequenceCopy)};
}

VKL_INTERNAL void vklpgixb(vklpFileHandle* h) {
  *h = vklpFileHandle{vklpSLOT_SIZE, 0, -1, 0, 0, sizeof(LogExtentHeader),
                      offsetof(LogExtentHeader, SequenceCopy)};
}

VKL_INTERNAL u32 vklpgile(VKLPDBCB*, vklpExtentHandle** extent) {
  XTR_FUNCTION(fn11::vklpgile);
  if (extent == nullptr) XTR_RETURN(xecSTOP_ALL);
  *extent = nullptr;
  void* block = nullptr;
  const u32 rc = hosAllocateSharedMem(vklz_krcbp, sizeof(vklpExtentHandle), 0, &block);
  if (rc == 0) {
    *extent = static_cast<vklpExtentHandle*>(block);
    memset(*extent, 0, sizeof(vklpExtentHandle));
    vklpgixb(&(*extent)->File);
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgclf(vklpFileHandle* h) {
  XTR_FUNCTION(fn11::vklpgclf);
  if (h == nullptr) {
    vklperr(fn11::vklpgclf, 0x31, xecSTOP_ALL);
    XTR_RETURN(xecSTOP_ALL);
  }
  const int fd = h->Descriptor;
  h->Descriptor = -1;
  if (fd == -1) XTR_RETURN(0);
  // The block may lie in shared memory: only a file this process opened
  // is closed through it.
  if (!vkloOwnsDescriptor(fd)) {
    XTR_RETURN(vklpDamaged(vklpControlBlockOf(vklz_krcbp, 0), fn11::vklpgclf, "File descriptor",
                           static_cast<u32>(fd)));
  }
  const u32 rc = vkloclose(fd);
  if (rc != 0) vklperr(fn11::vklpgclf, 0x31, rc);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgcle(VKLPDBCB*, vklpExtentHandle* extent) {
  XTR_FUNCTION(fn11::vklpgcle);
  if (extent == nullptr) XTR_RETURN(0);
  // The close flushes the file: the writer has nothing of it left to sync.
  vklpForgetUnsynced(extent->File.Descriptor);
  const u32 closed = vklpgclf(&extent->File);
  const u32 freed = hosFreeSharedMem(vklz_krcbp, extent);
  XTR_RETURN(closed != 0 ? closed : freed);
}

VKL_INTERNAL u32 vklpgifl(VKLPDBCB* cb, char* directory, vklpExtentHandle* extent, u32 close) {
  XTR_FUNCTION(fn11::vklpgifl);
  if (directory == nullptr || extent == nullptr) XTR_RETURN(xecSTOP_ALL);
  LogExtentHeader& x = extent->Header;
  x.Sequence = x.SequenceCopy = 0;
  x.Version = 2;
  x.Flags = 0;
  memcpy(x.Eyecatcher, "KTLLOG", 6);
  x.PagesFormatted = x.Pages;
  memset(x.Zero, 0, sizeof x.Zero);
  memset(x.Zero2, 0, sizeof x.Zero2);
  vklpgixb(&extent->File);
  u32 probe = 0x32;
  u32 rc = vklogmt(&x.Identity);

  const std::uint64_t bytes = static_cast<std::uint64_t>(x.Pages) * vklpPAGE_SIZE;
  u32 bufferSize = bytes < kMaxZeroBuffer ? static_cast<u32>(bytes) : kMaxZeroBuffer;
  if (bufferSize < vklpPAGE_SIZE) bufferSize = vklpPAGE_SIZE;
  void* zeros = nullptr;
  if (rc == 0) {
    rc = xcsGetMem(fn11::vklpgifl, bufferSize, 0, &zeros);
    if (rc == xecS_E_NONE) {
      bufferSize = vklpPAGE_SIZE;
      rc = xcsGetMem(fn11::vklpgifl, bufferSize, 0, &zeros);
    }
    if (rc == 0) memset(zeros, 0, bufferSize);
  }
  const std::string path = extentPath(directory, x.Number);
  int fd = -1;
  if (rc == 0) {
    probe = 0x33;
    rc = vkloopenp(path.c_str(), kModeFormat, 0660, &fd);
    if (rc == 1) rc = 0;
  }
  const bool opened = rc == 0;
  const u8* z = static_cast<const u8*>(zeros);
  if (rc == 0) {
    probe = 0x34;
    rc = Write_Header(fd, &x, z, sizeof x, vklpSLOT_SIZE - sizeof x);
  }
  if (rc == 0) {
    probe = 0x35;
    x.Sequence = x.SequenceCopy = 1;
    rc = Write_Header(fd, &x, z, sizeof x, vklpSLOT_SIZE - sizeof x);
  }
  if (rc == 0) {
    probe = 0x36;
    for (std::uint64_t left = bytes; left != 0 && rc == 0;) {
      const u32 piece = left < bufferSize ? static_cast<u32>(left) : bufferSize;
      u32 written = 0;
      rc = XCS_FAULT("vklpgifl.pages") == XCS_FAULT_FAIL ? hrcE_VKLO_DISK
                                                         : vklowrite(fd, z, piece, &written);
      left -= piece;
    }
  }
  if (zeros != nullptr) {
    const u32 freed = xcsFreeMem(fn11::component, zeros);
    zeros = nullptr;
    if (rc == 0 && freed != 0) {
      probe = 0x37;
      rc = freed;
    }
  }
  if (rc == 0) {
    probe = 0x38;
    rc = vklobufreset(fd);
  }
  if (rc == 0) {
    // Nobody reads the file before this call returns, so the two header
    // rewrites share one flush.
    x.Flags |= vklpXHDR_FORMATTED;
    extent->File.Descriptor = fd;
    probe = 0x39;
    rc = vklpgulf(&x, &extent->File);
    if (rc == 0) {
      probe = 0x3a;
      rc = vklpgulf(&x, &extent->File);
    }
    // Overwrites in place: their data is all that must reach the disk.
    if (rc == 0 && fdatasync(fd) != 0) rc = vkloderr(fn11::vklpgifl, errno);
    if (rc == 0) rc = vklpSyncDirectory(path.c_str());
    // vklpgulf closes the file when its write fails.
    if (extent->File.Descriptor < 0) fd = -1;
  }
  if (rc == 0 && close != 1) {
    // The file stays open for the page writer, which makes the writes that
    // must be on disk so itself (as hpiOpenExtentFile opens it).
    probe = 0x3b;
    int synchronous = -1;
    rc = vkloopenp(path.c_str(), vkloMODE_UPDATE_EXISTING & ~vkloOPEN_SYNC, 0, &synchronous);
    vklodiscard(fd);  // flushed above
    fd = synchronous;
    extent->File.Descriptor = fd;
  }
  if (rc == 0 && close == 1) {
    // Everything is on disk already: no further flush on the way out.
    probe = 0x3b;
    extent->File.Descriptor = -1;
    rc = vklodiscard(fd);
    fd = -1;
  }
  if (rc == 0 && cb != nullptr && (cb->ReportFlags & vklpREPORT_DISK_FULL_SHOWN)) {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    cb->ReportFlags &= ~vklpREPORT_DISK_FULL_SHOWN;
  }
  if (rc != 0) {
    vklperr(fn11::vklpgifl, probe, rc);
    // The handle block may lie in shared memory: only this process's own
    // descriptor is closed through it.
    if (vklpDescriptor(&extent->File) >= 0) fd = extent->File.Descriptor;
    if (vkloOwnsDescriptor(fd)) vkloclose(fd);
    if (opened) {
      vklodelete(path.c_str());
      vklpSyncDirectory(path.c_str());
    }
    if (zeros != nullptr) xcsFreeMem(fn11::component, zeros);
    extent->File.Descriptor = -1;
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgidl(VKLPDBCB* cb, char* activeDirectory, const LCFS* creation,
                          const LSN* start, u32* newestIdentity) {
  XTR_FUNCTION(fn11::vklpgidl);
  if (activeDirectory == nullptr || creation == nullptr || start == nullptr) {
    XTR_RETURN(xecSTOP_ALL);
  }
  vklpExtentHandle extent;
  u32 previous = 0;
  const std::uint64_t extentBytes =
      static_cast<std::uint64_t>(creation->ExtentPages) * vklpPAGE_SIZE;
  for (u32 k = 0; k < creation->Primary; ++k) {
    memset(&extent, 0, sizeof extent);
    extent.Header.Number = k;
    extent.Header.Pages = creation->ExtentPages;
    extent.Header.PreviousIdentity = previous;
    extent.Header.LogIdentity = creation->CreationTime;
    extent.Header.FirstLsn = vklpMakeLsn(vklpLsnValue(*start) + k * extentBytes);
    const u32 rc = vklpgifl(cb, activeDirectory, &extent, 1);
    if (rc != 0) {
      for (u32 j = 0; j < k; ++j) vklodelete(extentPath(activeDirectory, j).c_str());
      if (k != 0) vklpSyncDirectory(extentPath(activeDirectory, 0).c_str());
      XTR_RETURN(rc);
    }
    previous = extent.Header.Identity;
  }
  if (newestIdentity != nullptr) *newestIdentity = previous;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgler(const char* logPath, u32 mode) {
  XTR_FUNCTION(fn11::vklpgler);
  if (logPath == nullptr) XTR_RETURN(xecSTOP_ALL);
  std::string path(logPath);
  if (path.empty() || path.back() != '/') path += '/';
  u32 identity = 0;
  if (mode == vklpREMOVE_THIS_LOG) {
    vklpFileHandle h;
    vklpgihb(&h);
    HLFH record;
    u32 rc = vklpgolf((path + vklpCONTROL_FILE).c_str(), &record, &h);
    if (rc == hrcE_VKLO_FNEX || rc == hrcE_VKLP_BADLOG) XTR_RETURN(hrcE_VKLP_BADLOG);
    if (rc != 0) XTR_RETURN(rc);
    identity = record.LogIdentity;
    rc = vklpgclf(&h);
    if (rc != 0) XTR_RETURN(rc);
  }
  std::string active = path + vklpACTIVE_DIRECTORY + "/";
  XTR_RETURN(vklpgrml(active.data(), identity, mode));
}

VKL_INTERNAL u32 vklpgrml(char* directory, u32 logIdentity, u32 mode) {
  XTR_FUNCTION(fn11::vklpgrml);
  if (directory == nullptr) XTR_RETURN(xecSTOP_ALL);
  const bool thisLog = mode == vklpREMOVE_THIS_LOG;
  const std::string dir(directory);
  const std::string pattern = dir + (thisLog ? "S*.LOG" : "*.*");
  vkloFindHandle* find = nullptr;
  vkloFindEntry entry;
  u32 count = 1;
  u32 rc = vklofindf(pattern.c_str(), &find, &entry, &count);
  bool removed = false;
  while (rc == 0) {
    const std::string file = dir + entry.Name;
    bool remove = !thisLog;
    if (thisLog && isExtentName(entry.Name)) {
      LogExtentHeader header;
      vklpFileHandle h;
      vklpgixb(&h);
      h.Flags = vklpFH_READ_ONLY;
      rc = hpiOpenExtentFile(file.c_str(), &header, &h);
      if (rc == 0) rc = vklpgclf(&h);
      if (rc != 0) break;
      remove = header.LogIdentity == logIdentity;
    }
    if (remove) {
      rc = vklodelete(file.c_str());
      if (rc == hrcE_VKLO_DDIR && !thisLog) rc = vklodeletedir(file.c_str());
      if (rc != 0) break;
      removed = true;
    }
    count = 1;
    rc = vklofindn(find, &entry, &count);
  }
  if (rc == hrcE_VKLO_EOF || rc == hrcE_VKLO_PATH || (find == nullptr && rc == hrcE_VKLO_FNEX)) {
    rc = 0;
    if (removed) rc = vklpSyncDirectory((dir + ".").c_str());
    if (rc == 0 && !thisLog) {
      rc = vklormdir(dir.c_str());
      if (rc == hrcE_VKLO_PATH || rc == hrcE_VKLO_FNEX) rc = 0;
      else if (rc == 0) rc = vklpSyncDirectory(directory);
    }
  }
  if (find != nullptr) vklofindclose(find);
  XTR_RETURN(rc);
}
