// Time, process and value queries.
// PLACEHOLDER: the millisecond clock, the locale date and time of messages
// and the data directory (selector 6) of the private and system subpools
// are answered; every other value query reports that the selector
// is not known until this unit is built.
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "xcsint.h"

XCS_API xcsRC xcsQueryTime(u32* milliseconds) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return xecU_E_TIME_ERROR;
  *milliseconds = static_cast<u32>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return 0;
}

XCS_API xcsRC xcsQueryDateTime2(u16 option, char* date, char* time, u16 dateSize,
                                u16 timeSize) {
  XTR_FUNCTION(23, 115);
  if (option != 1 && option != 2) XTR_RETURN(xecU_E_INVALID_OPTION);
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) XTR_RETURN(xecU_E_TIME_ERROR);
  struct tm tmv;
  time_t now = tv.tv_sec;
  if ((option == 1 ? localtime_r(&now, &tmv) : gmtime_r(&now, &tmv)) == nullptr) {
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  // strftime's limit counts the NUL: at most size - 2 characters.
  if (dateSize < 2 || strftime(date, dateSize - 1u, "%x ", &tmv) == 0) {
    if (dateSize > 0) date[0] = '\0';
    xcsRecordSystemError(23, 115, 1, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  if (timeSize < 2 || strftime(time, timeSize - 1u, "%X ", &tmv) == 0) {
    if (timeSize > 0) time[0] = '\0';
    xcsRecordSystemError(23, 115, 2, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL subpool, u16 selector, void* buffer,
                                      u16* length) {
  if (selector != 6) return xecU_E_INVALID_OPTION;
  if (CSCtrl == nullptr) return xecC_E_NOT_INIT;
  if (*length == 0) return xecU_E_INVALID_LENGTH;
  char value[xcsPATH_LEN];
  if (xcsSameSubpool(subpool, xcsIC_MINI_SUBPOOL)) {
    if (CSCtrl->DataPathPrefix[0] == '\0') DefineDefaultMiniPrefix(nullptr);
    snprintf(value, sizeof value, "%s", CSCtrl->DataPathPrefix);
  } else if (xcsSameSubpool(subpool, xcsIC_SYSTEM_SUBPOOL)) {
    snprintf(value, sizeof value, "%s/qmgrs/@SYSTEM", xcsDataRoot());
  } else {
    return xecU_E_ATTR_NOT_FOUND;  // shared subpools come with their handles
  }
  size_t n = strlen(value) + 1;
  auto* out = static_cast<char*>(buffer);
  memset(out, 0, *length);
  xcsRC rc = 0;
  if (n > *length) {
    memcpy(out, value, *length);
    rc = xecU_W_TRUNCATED;
  } else {
    memcpy(out, value, n);
  }
  *length = static_cast<u16>(n > 0xFFFF ? 0xFFFF : n);
  return rc;
}
