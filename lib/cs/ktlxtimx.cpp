// Time, process and value queries.
// PLACEHOLDER: only the time in milliseconds is answered until this unit is
// built; value queries report that the selector is not known.
#include <sys/time.h>

#include "xcsint.h"

XCS_API xcsRC xcsQueryTime(u32* milliseconds) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return xecU_E_TIME_ERROR;
  *milliseconds = static_cast<u32>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return 0;
}

XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL, u16, void*, u16*) { return xecU_E_INVALID_OPTION; }

// Values of the build: no texts are defined until this unit is built, so
// the known selectors answer an empty text.
XCS_API xcsRC xcsQueryValue(u16 selector, void* buffer, u16* length) {
  if (selector < 1 || selector > 3) return xecU_E_ATTR_NOT_FOUND;
  if (buffer != nullptr && length != nullptr && *length > 0) {
    static_cast<char*>(buffer)[0] = '\0';
    *length = 1;
  }
  return 0;
}
