// What the logger trusts: the log as this process knows it itself, and the
// checks that stand between a value of a shared block and its use.
//
// "HMEMSET" is mapped by every process of the queue manager, and its
// segments, the log's directories and its files are open to every member
// of the installation's group.  So a path, a program, a descriptor, a
// count, an index or a handle is never taken from there as it stands:
// paths and programs come from this process's own record (its caller's
// arguments, or its start arguments), descriptors must be ones this
// process opened, handles must name whole blocks inside the set, and
// counts and indexes must fit the arrays they index.  A value that fails
// its check damages the log (hrcE_VKLP_BADLOG) with a first-failure record
// that names it, and is never used.  The rule for every field is in
// README.md, "What the logger trusts".
#include <mutex>

#include "vklpcb.h"

namespace {

constexpr char kActive[] = "active/";

std::mutex gOwnLock;
vklpOwnLog gOwn;

}  // namespace

bool vklpSetOwnLog(const char* instanceName, const char* instanceData, const char* binDirectory,
                   const char* logPath) {
  if (logPath == nullptr || *logPath == '\0') return false;
  std::string path(logPath);
  if (path.back() != '/') path += '/';
  // The control block keeps a copy for the other processes to compare: a
  // path that would not fit it (with "active/" and the NUL) is no log's.
  if (path.size() + sizeof kActive > sizeof(VKLPDBCB::ActiveDirectory)) return false;
  std::string bin = binDirectory != nullptr ? binDirectory : "";
  if (!bin.empty() && bin.back() != '/') bin += '/';
  std::lock_guard<std::mutex> guard(gOwnLock);
  gOwn.InstanceName = instanceName != nullptr ? instanceName : "";
  gOwn.InstanceData = instanceData != nullptr ? instanceData : "";
  gOwn.BinDirectory = bin;
  gOwn.LogPath = path;
  gOwn.ActiveDirectory = path + kActive;
  return true;
}

vklpOwnLog vklpOwn() {
  std::lock_guard<std::mutex> guard(gOwnLock);
  return gOwn;
}

std::string vklpOwnExtentPath(u32 number) {
  char name[13];
  vklpExtentName(number, name);
  return vklpOwn().ActiveDirectory + name;
}

std::string vklpOwnControlFile() { return vklpOwn().LogPath + vklpCONTROL_FILE; }

vklpQueueSet& vklpOwnQueues() {
  static vklpQueueSet queues;
  return queues;
}

XCS_API u32 vklpSetProgramLog(const char* instanceName, const char* instanceData,
                              const char* logPath) {
  return vklpSetOwnLog(instanceName, instanceData, nullptr, logPath) ? 0 : hrcE_LOCATION_INVALID;
}

VKL_INTERNAL void* vklpResolveBlock(const HSHMEMB* handle, std::uint64_t bytes) {
  if (handle == nullptr) return nullptr;
  HSHMEMB h;
  memcpy(&h, handle, sizeof h);
  void* block = vklpResolve(&h);
  if (block == nullptr) return nullptr;
  // The common services resolve a handle only when a whole block header
  // lies at its offset inside the segment, by the size the kernel gave: a
  // handle to the end of the wanted bytes resolves only when they fit too.
  const std::uint64_t end = std::uint64_t{h.Offset} + sizeof(HSHMEMB) + bytes;
  if (end > 0xFFFFFFFFu) return nullptr;
  HSHMEMB last = h;
  last.Offset = static_cast<u32>(end);
  void* beyond = nullptr;
  if (xcsHSHMEMBtoPTRFn(&last, &beyond) != 0 || beyond == nullptr) return nullptr;
  return block;
}

VKL_INTERNAL u32 vklpDamaged(VKLPDBCB* cb, fn11::Row function, const char* field,
                             std::uint64_t value) {
  if (cb != nullptr) __atomic_store_n(&cb->RecoveryState, hrcE_VKLP_BADLOG, __ATOMIC_SEQ_CST);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Shared field", field,
                  static_cast<u16>(strlen(field) + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Value", &value, sizeof value);
  xcsPDCR(function, vklpPROBE_SHARED_FIELD, hrcE_VKLP_BADLOG,
          xcsMakeInserts(hrcE_VKLP_BADLOG, static_cast<u32>(value), field), chain, 0);
  return hrcE_VKLP_BADLOG;
}

VKL_INTERNAL VKLPDBCB* vklpControlBlockOf(const LoggerGlobalAnchor* anchor, u32 starting) {
  if (anchor == nullptr) return nullptr;
  auto* cb = static_cast<VKLPDBCB*>(vklpResolveBlock(&anchor->ControlBlock, sizeof(VKLPDBCB)));
  if (cb == nullptr) return nullptr;
  if (!starting && memcmp(cb->Eyecatcher, "VKLPDBCB", sizeof cb->Eyecatcher) != 0) return nullptr;
  return cb;
}

VKL_INTERNAL vklpExtentHandle* vklpListed(const VKLPDBCB* cb, u32 slot) {
  if (cb == nullptr || slot >= vklpMAX_EXTENTS) return nullptr;
  return static_cast<vklpExtentHandle*>(
      vklpResolveBlock(&cb->Extents[slot], sizeof(vklpExtentHandle)));
}

VKL_INTERNAL vklpExtentHandle* vklpSpare(const VKLPDBCB* cb) {
  if (cb == nullptr) return nullptr;
  return static_cast<vklpExtentHandle*>(
      vklpResolveBlock(&cb->SpareReadExtent, sizeof(vklpExtentHandle)));
}

VKL_INTERNAL LogPage* vklpLogBuffer(const VKLPDBCB* cb, u32 pages) {
  if (cb == nullptr || pages == 0 || pages > vklpMAX_BUFFER_PAGES + vklpREAD_PAGES) {
    return nullptr;
  }
  return static_cast<LogPage*>(
      vklpResolveBlock(&cb->LogBuffer, std::uint64_t{pages} * vklpPAGE_SIZE));
}
