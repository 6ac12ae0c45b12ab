// Time, process and value queries.
// PLACEHOLDER: only the time in milliseconds and the directory values that
// the module loader needs (selectors 10, 13 and 18, the first for the
// private and client subpools only) are answered until this unit is built;
// other value queries report that the selector is not known.
#include <sys/time.h>

#include <cstring>

#include "xcsint.h"

XCS_API xcsRC xcsQueryTime(u32* milliseconds) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return xecU_E_TIME_ERROR;
  *milliseconds = static_cast<u32>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return 0;
}

namespace {

// Copies a text value with its NUL; a value that does not fit is cut and
// the rest of the buffer is cleared.
xcsRC giveText(const char* value, void* buffer, u16* length) {
  const size_t n = strlen(value) + 1;
  const size_t room = *length;
  memset(buffer, 0, room);
  memcpy(buffer, value, n < room ? n : room);
  *length = static_cast<u16>(n > 0xFFFF ? 0xFFFF : n);
  return n > room ? xecU_W_TRUNCATED : 0;
}

}  // namespace

XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL subpool, u16 selector, void* buffer,
                                      u16* length) {
  XTR_FUNCTION(23, 345);
  if (*length == 0) XTR_RETURN(xecU_E_INVALID_LENGTH);
  if (selector == 18) XTR_RETURN(giveText(VKM_INSTALL_ROOT "/lib", buffer, length));
  if (selector == 10 || selector == 13) {
    if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
    if (selector == 13) XTR_RETURN(giveText(VKM_INSTALL_ROOT "/lib", buffer, length));
    if (xcsSameSubpool(subpool, xcsIC_MINI_SUBPOOL)) {
      if (CSCtrl->DataPathPrefix[0] == '\0') DefineDefaultMiniPrefix(nullptr);
      XTR_RETURN(giveText(CSCtrl->DataPathPrefix, buffer, length));
    }
  }
  XTR_RETURN(xecU_E_INVALID_OPTION);
}
