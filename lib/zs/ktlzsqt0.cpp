// Verb entry layer: a queue manager's data made and removed, for the
// create and delete commands, which run it in their own process with no
// connection.
//
// The directory the kernel works in (and, at a delete, removes) is the one
// the caller names; it must be exactly <prefix>/qmgrs/<directory name of
// the queue manager's name>, the prefix absolute and its own real path, and
// the directory's real path the same string, so that no "..", no link and
// no other tree is ever worked on (a command run as root would remove it
// whole).  Anything else is refused with a first-failure record before
// anything is touched.  A delete whose directory is gone already has
// nothing left to remove: it succeeds without calling the kernel.
//
// A program fault inside the kernel's work comes back to the entry through
// a recovery point and ends it with CompCode 2, Reason xecSTOP.
#include <limits.h>
#include <setjmp.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kpiint.h"
#include "xcs.h"
#include "zsq.h"
#include "zut.h"

#ifndef VKM_DATA_ROOT
#define VKM_DATA_ROOT "/var/vkm"
#endif

namespace {

constexpr u32 kMaxValue = 999999999;

// The data root of the process: VKM_DATA_ROOT from the environment of a
// process whose ids are not raised, else the installation's.
std::string dataRoot() {
  const char* env = secure_getenv("VKM_DATA_ROOT");
  return env != nullptr && env[0] != '\0' ? env : VKM_DATA_ROOT;
}

std::string realPath(const std::string& path, int* error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = errno;
    return "";
  }
  *error = 0;
  return resolved;
}

std::string withoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether a directory name is one that the queue manager's name gives:
// the name with '.' as '!' and '/' as '&', or its first eight characters,
// either with a ".nnn" suffix or without.
bool nameDirectory(const std::string& base, const char* qmgrName) {
  std::string name(qmgrName, 48);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) {
    if (c == '.') c = '!';
    if (c == '/') c = '&';
  }
  if (name.empty()) return false;
  const auto matches = [&](const std::string& stem) {
    if (base == stem) return true;
    if (base.size() != stem.size() + 4 || base.compare(0, stem.size(), stem) != 0) return false;
    const char* s = base.c_str() + stem.size();
    return s[0] == '.' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9' &&
           s[3] >= '0' && s[3] <= '9';
  };
  return matches(name) || (name.size() >= 9 && matches(name.substr(0, 8)));
}

enum class Place { Refused, Present, Gone };

// The check of the directory against the prefix; gone: the directory does
// not exist, its parent being the right one.  checked is the directory
// without trailing slashes, as the kernel is to get it.
Place placeOf(const char* prefix, const char* directory, const char* qmgrName,
              std::string* checked) {
  const std::string root =
      withoutTrailingSlashes(prefix != nullptr && prefix[0] != '\0' ? prefix : dataRoot());
  int error = 0;
  if (root.empty() || root[0] != '/' || realPath(root, &error) != root) return Place::Refused;
  if (directory == nullptr || directory[0] != '/') return Place::Refused;
  const std::string parent = root == "/" ? "/qmgrs" : root + "/qmgrs";
  const std::string dir = withoutTrailingSlashes(directory);
  *checked = dir;
  if (dir.size() <= parent.size() + 1 || dir.compare(0, parent.size(), parent) != 0 ||
      dir[parent.size()] != '/') {
    return Place::Refused;
  }
  const std::string base = dir.substr(parent.size() + 1);
  if (base.find('/') != std::string::npos || !nameDirectory(base, qmgrName))
    return Place::Refused;
  if (realPath(parent, &error) != parent) return Place::Refused;
  const std::string resolved = realPath(dir, &error);
  if (resolved.empty()) return error == ENOENT ? Place::Gone : Place::Refused;
  return resolved == dir ? Place::Present : Place::Refused;
}

void refuse(fn32::Row function, u32 probe, const char* directory, u32* compCode, u32* reason) {
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0, 0, directory), nullptr, 0);
  *compCode = 2;
  *reason = zsqRC_UNEXPECTED_ERROR;
}

// A failure to set the recovery point is recorded unless it is a code
// already reported; the entry goes on in any case.
void recoveryPointFailed(fn32::Row function, xcsRC rc) {
  if (zutAlreadyReported(rc)) return;
  zutDoPDCROnCSError(rc, function, 1, nullptr);
}

// An entry's work under its recovery point: the outputs start at 0/0, a
// program fault in work() ends the entry with 2/xecSTOP, and the reason is
// what the entry returns.  The point lives in this frame, so work runs
// inside it.
template <typename Work>
u32 underRecoveryPoint(fn32::Row function, u32* compCode, u32* reason, Work work) {
  *compCode = 0;
  *reason = 0;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    *compCode = 2;
    *reason = xecSTOP;
    return *reason;
  }
  const xcsRC set = xcsErrorRecovery(jump);
  if (set != 0) recoveryPointFailed(function, set);
  work();
  if (set == 0) xcsUnsetErrorRecovery();
  return *reason;
}

// The values of a new queue manager, in order.
u32 createValues(u32 triggerInterval, const char* deadLetterQueue, const char* defaultXmitQueue,
                 u32 maxHandles, u32 maxUncommitted) {
  if (triggerInterval > kMaxValue) return 28690;
  if (zapCheckValidName(deadLetterQueue, zapNAME_BLANK_OK, nullptr) == zapW_OBJECT_NAME_ERROR)
    return 28691;
  if (zapCheckValidName(defaultXmitQueue, zapNAME_BLANK_OK, nullptr) == zapW_OBJECT_NAME_ERROR)
    return 28692;
  if (static_cast<i32>(maxHandles) < 1 || maxHandles > kMaxValue) return 28693;
  if (static_cast<i32>(maxUncommitted) < 1 || maxUncommitted > kMaxValue) return 28694;
  return 0;
}

}  // namespace

XCS_API u32 zsqSPICreateQM(KernelCallerContext* context, const void* creator, const char* prefix,
                           const char* directory, const char* qmgrName, const char* description,
                           u32 triggerInterval, const char* deadLetterQueue,
                           const char* defaultXmitQueue, u32 maxHandles, u32 maxUncommitted,
                           u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPICreateQM);
  XTR_RETURN(underRecoveryPoint(fn32::zsqSPICreateQM, compCode, reason, [&] {
    const u32 bad = createValues(triggerInterval, deadLetterQueue, defaultXmitQueue, maxHandles,
                                 maxUncommitted);
    if (bad != 0) {
      *compCode = 2;
      *reason = bad;
    }
    if (*compCode == 0) zutCheckQMName(qmgrName, compCode, reason);
    std::string checked;
    if (*compCode == 0 && placeOf(prefix, directory, qmgrName, &checked) != Place::Present)
      refuse(fn32::zsqSPICreateQM, 2, directory, compCode, reason);
    if (*compCode == 0) {
      kpiCreateQM(context, creator, qmgrName, checked.c_str(), description, triggerInterval,
                  deadLetterQueue, defaultXmitQueue, maxHandles, maxUncommitted, compCode, reason);
    }
  }));
}

XCS_API u32 zsqSPIDeleteQM(KernelCallerContext* context, const void*, const char* prefix,
                           const char* directory, const char* qmgrName, u32* compCode,
                           u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIDeleteQM);
  XTR_RETURN(underRecoveryPoint(fn32::zsqSPIDeleteQM, compCode, reason, [&] {
    zutCheckQMName(qmgrName, compCode, reason);
    std::string checked;
    const Place place =
        *compCode == 0 ? placeOf(prefix, directory, qmgrName, &checked) : Place::Refused;
    if (*compCode == 0 && place == Place::Refused)
      refuse(fn32::zsqSPIDeleteQM, 2, directory, compCode, reason);
    if (*compCode == 0 && place == Place::Present)
      kpiRemoveQM(context, qmgrName, checked.c_str(), compCode, reason);
  }));
}
