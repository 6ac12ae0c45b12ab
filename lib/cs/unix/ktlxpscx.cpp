// Traced wrappers of the user, group, directory, time, error-text and system
// log calls.  The threaded build calls the reentrant forms, so none of them
// takes a lock; the build without threads calls the plain forms and hands
// back the C library's static records through the result pointer.
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"

namespace {

// One user or group look-up: the reentrant call in the threaded build, the
// plain one (its static record) without threads.  Returns 0 or the error.
template <typename Key, typename Record>
int lookUp(int (*reentrant)(Key, Record*, char*, size_t, Record**), Record* (*plain)(Key),
           Key key, Record* record, char* buffer, size_t length, Record** result) {
  errno = 0;
#if VKM_THREADED
  (void)plain;
  return reentrant(key, record, buffer, length, result);
#else
  (void)reentrant;
  (void)record;
  (void)buffer;
  (void)length;
  *result = plain(key);
  return *result == nullptr ? errno : 0;
#endif
}

}  // namespace

XCS_API struct dirent* xcsReaddir(DIR* stream, struct dirent* entry, struct dirent** result) {
  XTR_FUNCTION(fn24::xcsReaddir);
  XTR_PARMS("dir:%p entry:%p result:%p", static_cast<void*>(stream),
            static_cast<void*>(entry), static_cast<void*>(result));
  if (result != nullptr) *result = nullptr;
  if (stream == nullptr || entry == nullptr) return nullptr;
  errno = 0;
  // readdir_r is deprecated: readdir on a stream of the caller's own is
  // safe against other threads, and the entry is copied out at once.
  struct dirent* e = readdir(stream);
  if (e == nullptr) return nullptr;
  memcpy(entry, e, sizeof *entry);
  if (result != nullptr) *result = entry;
  return entry;
}

XCS_API int xcsSetgrent(void* groupFile) {
  XTR_FUNCTION(fn24::xcsSetgrent);
  XTR_PARMS("grf:%p", groupFile);
  errno = 0;
  for (int i = 0; i < 5; ++i) {
    errno = 0;
    setgrent();
    if (errno != EINTR) break;
  }
  if (errno != 0) {
    const int err = errno;
    xcsPDCR(fn24::xcsSetgrent, 1, static_cast<u32>(-1), xcsMakeInserts(static_cast<u32>(err)), nullptr, 0);
    XTR_RETURN(-1);
  }
  XTR_RETURN(0);
}

XCS_API struct group* xcsGetgrent(struct group* record, char* buffer, size_t length,
                                  void* groupFile, int* error) {
  XTR_FUNCTION(fn24::xcsGetgrent);
  XTR_PARMS("grp:%p buf:%p len:%lu grf:%p", static_cast<void*>(record),
            static_cast<void*>(buffer), static_cast<unsigned long>(length), groupFile);
  errno = 0;
#if VKM_THREADED
  struct group* found = nullptr;
  const int rc = getgrent_r(record, buffer, length, &found);
  if (rc != 0 || found == nullptr) {
    if (error != nullptr) *error = rc != 0 ? rc : ENOENT;
    return nullptr;
  }
  return found;
#else
  (void)record;
  (void)buffer;
  (void)length;
  struct group* found = getgrent();
  if (found == nullptr && error != nullptr) *error = errno != 0 ? errno : ENOENT;
  return found;
#endif
}

XCS_API void xcsEndgrent(void* groupFile) {
  XTR_FUNCTION(fn24::xcsEndgrent);
  XTR_PARMS("grf:%p", groupFile);
  errno = 0;
  endgrent();
}

XCS_API int xcsGetgrgid(gid_t gid, struct group* record, char* buffer, size_t length,
                        struct group** result) {
  XTR_FUNCTION(fn24::xcsGetgrgid);
  XTR_PARMS("gid:%lu grp:%p buf:%p len:%lu", static_cast<unsigned long>(gid),
            static_cast<void*>(record), static_cast<void*>(buffer),
            static_cast<unsigned long>(length));
  XTR_RETURN(lookUp(getgrgid_r, getgrgid, gid, record, buffer, length, result));
}

XCS_API int xcsGetgrnam(const char* name, struct group* record, char* buffer, size_t length,
                        struct group** result) {
  XTR_FUNCTION(fn24::xcsGetgrnam);
  XTR_PARMS("name:%s grp:%p buf:%p len:%lu", name, static_cast<void*>(record),
            static_cast<void*>(buffer), static_cast<unsigned long>(length));
  int rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = lookUp(getgrnam_r, getgrnam, name, record, buffer, length, result);
    if (rc == 0) break;
  }
  if (rc != 0 && secure_getenv("VKS_DEBUG_XCS_AUTH") != nullptr) {
    xcsPDCRS(10, static_cast<u32>(rc), nullptr, name, static_cast<u32>(strlen(name)), nullptr);
  }
  XTR_RETURN(rc);
}

XCS_API int xcsSetpwent(void* userFile) {
  XTR_FUNCTION(fn24::xcsSetpwent);
  XTR_PARMS("pwf:%p", userFile);
  errno = 0;
  setpwent();
  XTR_RETURN(errno != 0 ? -1 : 0);
}

XCS_API void xcsEndpwent(void* userFile) {
  XTR_FUNCTION(fn24::xcsEndpwent);
  XTR_PARMS("pwf:%p", userFile);
  errno = 0;
  endpwent();
}

XCS_API int xcsGetpwuid(uid_t uid, struct passwd* record, char* buffer, size_t length,
                        struct passwd** result) {
  XTR_FUNCTION(fn24::xcsGetpwuid);
  XTR_PARMS("uid:%lu pwd:%p buf:%p len:%lu", static_cast<unsigned long>(uid),
            static_cast<void*>(record), static_cast<void*>(buffer),
            static_cast<unsigned long>(length));
  XTR_RETURN(lookUp(getpwuid_r, getpwuid, uid, record, buffer, length, result));
}

XCS_API int xcsGetpwnam(const char* name, struct passwd* record, char* buffer, size_t length,
                        struct passwd** result) {
  XTR_FUNCTION(fn24::xcsGetpwnam);
  XTR_PARMS("name:%s pwd:%p buf:%p len:%lu", name, static_cast<void*>(record),
            static_cast<void*>(buffer), static_cast<unsigned long>(length));
  XTR_RETURN(lookUp(getpwnam_r, getpwnam, name, record, buffer, length, result));
}

XCS_API xcsRC xcsStrerror(int error, char* buffer, size_t length) {
  XTR_FUNCTION(fn24::xcsStrerror);
  XTR_PARMS("errno:%d buf:%p len:%lu", error, static_cast<void*>(buffer),
            static_cast<unsigned long>(length));
  if (buffer == nullptr || length == 0) XTR_RETURN(0u);
  // The GNU strerror_r gives the same text as strerror without sharing a
  // static buffer between threads for unknown numbers.
  char work[256];
  const char* text = strerror_r(error, work, sizeof work);
  if (text == nullptr || text[0] == '\0') text = "unknown value of errno";
  const size_t n = strnlen(text, length - 1);
  memmove(buffer, text, n);
  buffer[n] = '\0';
  XTR_RETURN(0u);
}

XCS_API char* xcsCtime(const time_t* time, char* buffer) {
  XTR_FUNCTION(fn24::xcsCtime);
  XTR_PARMS("time:%p buf:%p", static_cast<const void*>(time), static_cast<void*>(buffer));
  errno = 0;
#if VKM_THREADED
  return ctime_r(time, buffer);
#else
  const char* text = ctime(time);
  if (text == nullptr) return nullptr;
  strcpy(buffer, text);
  return buffer;
#endif
}

XCS_API struct tm* xcsGmtime(const time_t* time, struct tm* result) {
  XTR_FUNCTION(fn24::xcsGmtime);
  XTR_PARMS("time:%p tm:%p", static_cast<const void*>(time), static_cast<void*>(result));
  errno = 0;
#if VKM_THREADED
  return gmtime_r(time, result);
#else
  const struct tm* tm = gmtime(time);
  if (tm == nullptr) return nullptr;
  *result = *tm;
  return result;
#endif
}

XCS_API struct tm* xcsLocaltime(const time_t* time, struct tm* result) {
  XTR_FUNCTION(fn24::xcsLocaltime);
  XTR_PARMS("time:%p tm:%p", static_cast<const void*>(time), static_cast<void*>(result));
  errno = 0;
#if VKM_THREADED
  return localtime_r(time, result);
#else
  const struct tm* tm = localtime(time);
  if (tm == nullptr) return nullptr;
  *result = *tm;
  return result;
#endif
}

XCS_API int xcsOpenlog(const char* ident, int options, int facility, void* syslogData) {
  XTR_FUNCTION(fn24::xcsOpenlog);
  XTR_PARMS("ident:%s options:%d facility:%d data:%p", ident != nullptr ? ident : "(null)",
            options, facility, syslogData);
  errno = 0;
  openlog(ident, options, facility);
  XTR_RETURN(0);
}

XCS_API void xcsSyslog(int priority, void* syslogData, const char* format, ...) {
  XTR_FUNCTION(fn24::xcsSyslog);
  XTR_PARMS("priority:%d data:%p format:%s", priority, syslogData, format);
  errno = 0;
  // The caller's arguments are passed on as they are, whatever their types
  // and number, instead of as a fixed count of words.
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}
