// Common-services start-up: the installation's data root and trusted
// owners, and small pure steps kept inline so that the start-up unit and its
// tests use the very same code: the login-name field of CSCtrl, the
// queue-manager name recorded in the thread block, and the initial trace
// option mask.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"

// CSCtrl's 8-byte user name from a login name (NULL when the look-up
// failed): up to 8 characters blank-padded (exactly 8 fill the field with
// no padding and no NUL); a longer name, or none, becomes "UNKNOWN" and a
// NUL byte.  A longer name also gives xecX_E_NOT_AUTH, which start-up does
// not treat as a failure.
inline xcsRC xihFormatUserName(const char* login, char out[8]) {
  if (login != nullptr) {
    size_t n = strlen(login);
    if (n <= 8) {
      memset(out, ' ', 8);
      memcpy(out, login, n);
      return 0;
    }
  }
  memcpy(out, "UNKNOWN", 8);  // seven letters and the NUL byte
  return login != nullptr ? xecX_E_NOT_AUTH : 0;
}

// Start-up queue-manager name of the thread block: the subpool name less a
// final "\@ipcc", "/@ipcc" or ".@ipcc" (the IPC subpool of a queue manager
// is named after it), cut to the field.  The suffix is judged on the whole
// name, before the cut to the field.
inline void xihRecordStartName(char (&field)[xihQMNAME_LEN], const char* name) {
  size_t n = strlen(name);
  if (n >= 6) {
    const char* tail = name + n - 6;
    if (strcmp(tail, "\\@ipcc") == 0 || strcmp(tail, "/@ipcc") == 0 ||
        strcmp(tail, ".@ipcc") == 0) {
      n -= 6;
    }
  }
  if (n > xihQMNAME_LEN - 1) n = xihQMNAME_LEN - 1;
  memcpy(field, name, n);
  field[n] = '\0';
}

// Initial trace option mask from "VKS_TRACE_OPTIONS": a decimal number that
// fits 32 bits; anything else (unset, empty, signs, trailing characters,
// overflow) keeps the default, so a mistyped value never turns trace
// options off silently.
inline u32 xihParseTraceOptions(const char* text) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return xtrOPT_ALL;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return xtrOPT_ALL;
  return static_cast<u32>(v);
}

// Data root of this installation: the build setting, or VKM_DATA_ROOT from
// the environment of a process whose ids are not raised (tests use that).
const char* xcsDataRoot();

// Machine-wide objects (trace lock and area, debug-log segment, shared
// files) are trusted only when made and owned by root or the installation's
// user "vkm"; xcsInstallationGroup is the group "vkm", (gid_t)-1 without one.
bool xcsIsTrustedOwner(uid_t uid);
gid_t xcsInstallationGroup();
