// The queue manager control functions (lpi.h): the default queue manager
// and a queue manager's prefix and directory from the machine ini file,
// the start of a queue manager through the start command, and the
// per-process set-up of a component.  Creating, deleting and stopping a
// queue manager are the control commands' work, not this library's.
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lpi.h"
#include "zst.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

constexpr char kDefaultStanza[] = "DefaultQueueManager";
constexpr u32 kNameFound = 10;  // keep the stanza, stop the browse
constexpr u32 kNoName = 9;

// The ini layer's codes as this layer's callers know them.
xcsRC mapIni(xcsRC rc, bool browsing) {
  switch (rc) {
    case xecU_W_INI_ACCESS_DENIED:
      return lrcW_INI_ACCESS_DENIED;
    case xecU_E_INI_FILE_ERROR:
      return browsing ? lrcW_INI_FILE_NOT_FOUND : lrcE_INI_FILE_ERROR;
    case xecU_E_INI_FILE_NOT_FOUND:
      return lrcW_INI_FILE_NOT_FOUND;
    case xecU_W_COULDNT_LOCK_INI_FILE:
      return lrcW_COULDNT_LOCK_INI_FILE;
    case xecU_W_KEY_NOT_FOUND:
      return lrcW_KEY_NOT_FOUND;
    default:
      return rc;
  }
}

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

XCS_API u32 lpiFindDefaultName(void* UserData, StanzaLine* /*First*/, StanzaLine* Header,
                               StanzaLine* /*Last*/) {
  XTR_FUNCTION(fn32::lpiFindDefaultName);
  auto* search = static_cast<lpiDefaultNameSearch*>(UserData);
  bool found = false;
  for (const StanzaLine* l = Header != nullptr ? Header->Next : nullptr; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE || l->Key == nullptr) continue;
    if (xcsCompareKeyStrings(l->Key, "Name") == 0 && !empty(l->Value)) {
      const size_t n = strnlen(l->Value, 48);
      memcpy(search->Name, l->Value, n);
      search->Name[n] = '\0';
      found = true;
    } else {
      const xcsRC message = xcsCompareKeyStrings(l->Key, "Name") == 0 ? lrcW_INI_INVALID_VALUE
                                                                      : lrcW_INI_UNKNOWN_ATTRIBUTE;
      zutLineMessage(search->Subpool, search->FileName, message, l, false);
    }
  }
  XTR_RETURN(found ? kNameFound : kNoName);
}

XCS_API xcsRC lpiGetDefaultQmgrName(char* Buffer) {
  XTR_FUNCTION(fn32::lpiGetDefaultQmgrName);
  char file[4096];
  xcsRC rc = xcsGetIniFilename(nullptr, file);
  if (rc != 0) XTR_RETURN(mapIni(rc, false));
  lpiDefaultNameSearch search{};
  search.Subpool = xcsIC_SYSTEM_SUBPOOL;
  search.FileName = file;
  rc = xcsBrowseIniCallback(file, 0, &search, kDefaultStanza, lpiFindDefaultName, 0);
  if (rc != 0) XTR_RETURN(mapIni(rc, true));
  // NUL-padded, not blank-padded.
  const size_t n = strnlen(search.Name, 48);
  memcpy(Buffer, search.Name, n);
  memset(Buffer + n, 0, 48 - n);
  XTR_RETURN(0);
}

XCS_API xcsRC lpiObtainQMDetails(const char* QMName, const char* Name, char* Directory,
                                 char* Prefix) {
  XTR_FUNCTION(fn32::lpiObtainQMDetails);
  std::string name;
  if (Name != nullptr) {
    name = Name;
  } else if (QMName != nullptr) {
    name.assign(QMName, strnlen(QMName, 48));
    name.resize(name.find(' ') == std::string::npos ? name.size() : name.find(' '));
  }
  // No name asks for the default prefix.
  xcsRC rc = name.empty() ? zutPreReadMachineIniFile(2, "", nullptr, Directory, Prefix, nullptr)
                          : zutPreReadMachineIniFile(2, name.c_str(), Prefix, Directory, nullptr,
                                                     nullptr);
  if (rc == 0) {
    const bool missing =
        name.empty() ? Prefix != nullptr && *Prefix == '\0'
                     : (Prefix != nullptr && *Prefix == '\0') ||
                           (Directory != nullptr && *Directory == '\0');
    XTR_RETURN(missing ? lrcE_Q_MGR_NOT_AVAILABLE : 0);
  }
  if (rc == xecE_E_ENV_VAR_NOT_FOUND || zutAlreadyReported(rc)) XTR_RETURN(rc);
  xcsPDCR(fn32::lpiObtainQMDetails, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}

XCS_API void zstExecqmlaunch(const char* Name, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::zstExecqmlaunch);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  auto fail = [&](VKLONG r) {
    *CompCode = VKCC_FAILED;
    *Reason = r;
  };
  char bin[4096];
  u16 length = 4095;
  xcsRC rc = xcsQueryValueForSubpool(xcsIC_NULL_SUBPOOL, 3, bin, &length);
  if (rc != 0) {
    if (!zutAlreadyReported(rc)) {
      xcsPDCR(fn32::zstExecqmlaunch, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
    return fail(VKRC_UNEXPECTED_ERROR);
  }
  bin[sizeof bin - 1] = '\0';
  std::string program = bin;
  if (!program.empty()) program += '/';
  program += "qmlaunch";
  // The argument vector as the program receives it, no shell between:
  // "qmlaunch", "-z" (quiet), then the name when there is one.
  std::string arguments("qmlaunch\0-z\0", 12);
  if (!empty(Name)) arguments += std::string(Name) + '\0';
  arguments += '\0';
  i32 pid = 0;
  rc = xcsExecProgram(program.c_str(), xprPRIORITY_NORMAL, arguments.data(), nullptr,
                      xprEXEC_ATTACHED, 0, &pid);
  if (rc != 0) return fail(VKRC_UNEXPECTED_ERROR);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A program that did not end by itself, or whose end was taken by
  // another waiter, tells nothing.
  if (waited != pid || !WIFEXITED(status)) return fail(VKRC_UNEXPECTED_ERROR);
  xcsRC code = static_cast<xcsRC>(WEXITSTATUS(status));
  zutMapRCFrom8bit(&code);
  if (code != 0) fail(static_cast<VKLONG>(code));
}

XCS_API void lpiStartQM(const char* QMName, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiStartQM);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  const xcsRC user = zutUserInit();
  if (user != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = static_cast<VKLONG>(user);
    return;
  }
  HSUBPOOL subpool{};
  const xcsRC rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                                 &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    *CompCode = VKCC_FAILED;
    *Reason = rc == xecS_E_NONE ? VKRC_STORAGE_NOT_AVAILABLE : VKRC_UNEXPECTED_ERROR;
    return;
  }
  char name[49];
  memset(name, ' ', 48);
  name[48] = '\0';
  if (QMName != nullptr) memcpy(name, QMName, strnlen(QMName, 48));
  u32 cc = 0, reason = 0;
  zutCheckQMName(name, &cc, &reason);
  if (cc != 0) {
    *CompCode = static_cast<VKLONG>(cc);
    *Reason = static_cast<VKLONG>(reason);
  } else {
    // A blank name starts the default queue manager.
    char text[49];
    zutCvtVKName2Str(name, text, 48);
    zstExecqmlaunch(text, CompCode, Reason);
  }
  // Only the services this call started are ended: the caller's own stay.
  if (rc == 0) xcsTerminate(subpool, xcsTERM_PRIVATE);
}

XCS_API void lpiQMUserInit(VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiQMUserInit);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  const xcsRC rc = zutUserInit();
  if (rc == 0) return;
  *CompCode = VKCC_FAILED;
  *Reason = rc == 28743 ? VKRC_UNEXPECTED_ERROR : VKRC_NOT_AUTHORIZED;
}

XCS_API void lpiCreateQM(void*, void*, void*, void*, void*, void*, void*, VKLONG* CompCode,
                         VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiCreateQM);
  *CompCode = VKCC_FAILED;
  *Reason = VKRC_UNEXPECTED_ERROR;
}

XCS_API void lpiRemoveQM(void*, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiRemoveQM);
  *CompCode = VKCC_FAILED;
  *Reason = VKRC_UNEXPECTED_ERROR;
}

XCS_API void lpiStopQM(void*, void*, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiStopQM);
  *CompCode = VKCC_FAILED;
  *Reason = VKRC_UNEXPECTED_ERROR;
}
