// Coded character set table, types and locale.
// PLACEHOLDER: no conversion state is built yet; CCSID queries and
// conversions report that conversion is not initialised. The locale
// handling that the stanza reader needs (xcsSetlocale) is here.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "xcsint.h"

#if VKM_THREADED
#include <pthread.h>
#endif

namespace {

constexpr u16 kFnSetlocale = 151;  // 24

// The locale the process settled on at its first empty-name call.
char GlobalLocaleBuffer[1280];

void settleLocale() {
  xtr_text("Doing the first-thread-only locale check . . . .");
  errno = 0;
  const char* name = setlocale(LC_ALL, nullptr);
  char text[64];
  if (name == nullptr) {
    snprintf(text, sizeof text, "Query setlocale failed with errno %d", errno);
    xtr_text(text);
    return;
  }
  if (strstr(name, " C ") != nullptr) {
    errno = 0;
    name = setlocale(LC_ALL, "");
    if (name == nullptr) {
      snprintf(text, sizeof text, "Setting setlocale failed with errno %d", errno);
      xtr_text(text);
      return;
    }
  }
  snprintf(GlobalLocaleBuffer, sizeof GlobalLocaleBuffer, "%s", name);
}

#if VKM_THREADED
pthread_once_t localeOnce = PTHREAD_ONCE_INIT;
#endif

xcsRC copyName(const char* name, char* buffer, u32 length) {
  if (length == 0) return xecE_E_INVALID_BUFFLEN;
  size_t n = strlen(name);
  if (n + 1 > length) {
    memcpy(buffer, name, length - 1);
    buffer[length - 1] = '\0';
    return xecE_E_INVALID_BUFFLEN;
  }
  memcpy(buffer, name, n + 1);
  return 0;
}

}  // namespace

XCS_API xcsRC xxxInitialize(void*) { return 0; }
XCS_API xcsRC xxxTerminate(void) { return 0; }

XCS_API xcsRC xcsSetlocale(int category, const char* name, char* buffer, u32 length) {
  XTR_FUNCTION(24, kFnSetlocale);
  if (name == nullptr || name[0] != '\0') {
    const char* result = setlocale(category, name);
    if (result == nullptr) XTR_RETURN(xecI_S_FAIL);
    if (buffer == nullptr) XTR_RETURN(xecF_E_INVALID_PARAMETER);
    XTR_RETURN(copyName(result, buffer, length));
  }
#if VKM_THREADED
  pthread_once(&localeOnce, settleLocale);
#else
  settleLocale();
#endif
  if (buffer == nullptr) XTR_RETURN(0u);
  XTR_RETURN(copyName(GlobalLocaleBuffer, buffer, length));
}

// Until the CCSID table is built no CCSID is known and nothing converts:
// callers take that as "no conversion state".
XCS_API xcsRC xcsQueryCCSIDType(u32, u32*) { return xecC_E_NOT_INIT; }
XCS_API xcsRC xcsConvertString(u32, u32, const char*, u32, char*, u32*, u32) {
  return xecC_E_NOT_INIT;
}
