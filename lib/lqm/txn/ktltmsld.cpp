// XA switch files: loading a resource manager's switch file once per process
// and name, counting its uses, and unloading it at the last use.  Built as an
// object library of its own (tmsxa) that the application interface library
// links too.
//
// A switch file is named by an XAResourceManager stanza of qm.ini and its
// code runs inside the queue manager's processes, so the file is checked
// before it is loaded: an absolute path (a bare name means the installation's
// library directory), reached from "/" without following a link through
// directories that nobody but root and the installation's users may change
// (the loader's node check xcsPathIsSafe, as for exits and service
// modules), and a regular file owned by
// root or by this process's user, writable by neither group nor others, in
// a directory that is not writable by them either.  A link anywhere on the
// path is refused.  Callers name the file from their own process's reading
// of qm.ini (tmiOwnSwitchFile), never from the shared table.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "tms.h"
#include "xcs.h"
#include "xcslockguard.h"

namespace {

bool serverProcess = false;

// Owner and modes of a file or directory that may hold code run here.
bool trustedNode(const struct stat& st) {
  const uid_t me = geteuid();
  if (st.st_uid != 0 && st.st_uid != me) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The path to load, checked, into real (PATH_MAX); false when it must not
// be loaded.
bool checkedPath(HSUBPOOL subpool, const char* switchFile, char* real) {
  char full[PATH_MAX];
  if (switchFile[0] == '/') {
    if (strlen(switchFile) >= sizeof full) return false;
    strcpy(full, switchFile);
  } else {
    if (strchr(switchFile, '/') != nullptr) return false;  // relative paths are refused
    char directory[PATH_MAX];
    u16 length = sizeof directory - 1;
    if (xcsQueryValueForSubpool(subpool, 13, directory, &length) != 0) return false;
    directory[length < sizeof directory ? length : sizeof directory - 1] = '\0';
    const size_t n = strnlen(directory, sizeof directory);
    if (n + 1 + strlen(switchFile) >= sizeof full) return false;
    memcpy(full, directory, n);
    full[n] = '/';
    strcpy(full + n + 1, switchFile);
  }
  // Every node from "/" down, without following a link; then the stricter
  // rule for the file and the directory that holds it.
  if (!xcsPathIsSafe(full)) return false;
  strcpy(real, full);
  struct stat st {};
  if (lstat(real, &st) != 0 || !S_ISREG(st.st_mode) || !trustedNode(st)) return false;
  char directory[PATH_MAX];
  strcpy(directory, real);
  char* slash = strrchr(directory, '/');
  if (slash == directory) slash[1] = '\0';
  else *slash = '\0';
  struct stat dt {};
  return lstat(directory, &dt) == 0 && S_ISDIR(dt.st_mode) && trustedNode(dt);
}

// The switch list's thread mutex, when one is given, as a kind of
// xcsGuard (xcslockguard.h).
struct SwitchLock {
  explicit SwitchLock(xgtThreadMutex* m) : mutex(m) {}
  xcsRC take() {
#if VKM_THREADED
    if (mutex != nullptr) return xcsRequestThreadMutexSem(mutex, -1);
#endif
    return 0;
  }
  xcsRC give() {
#if VKM_THREADED
    if (mutex != nullptr) xcsReleaseThreadMutexSem(mutex);
#endif
    return 0;
  }
  xgtThreadMutex* mutex;
};

// Whether the guard holds the mutex; a record when it does not.
bool held(const xcsGuard<SwitchLock>& lock, fn21::Row function) {
  if (lock.rc() != 0) {
    xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(lock.rc()), nullptr, 0);
  }
  return lock.rc() == 0;
}

using SwitchEntry = tmsXASwitch* (*)();

// The entry point's answer under a recovery point: a trap inside it
// leaves null and the signal number.
tmsXASwitch* callEntry(void* entry, int* signal) {
  sigjmp_buf jump;
  *signal = 0;
  tmsXASwitch* volatile result = nullptr;
  if (sigsetjmp(jump, 1) != 0) {
    XIHT* t = xihThreadBlock();
    *signal = t != nullptr && t->LastSignal != 0 ? t->LastSignal : -1;
    return nullptr;
  }
  if (xcsErrorRecovery(jump) != 0) {
    *signal = -1;
    return nullptr;
  }
  result = reinterpret_cast<SwitchEntry>(entry)();
  xcsUnsetErrorRecovery();
  return result;
}

}  // namespace

XCS_API u32 tmsKindOfName(const char* name) {
  char upper[tmsRMNAMESZ];
  size_t n = strnlen(name, tmsRMNAMESZ - 1);
  for (size_t i = 0; i < n; ++i) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
  upper[n] = '\0';
  if (strstr(upper, "SYBASE") != nullptr) return tslKIND_SYBASE;
  if (strstr(upper, "ZQT") != nullptr) return tslKIND_ZQT;
  if (strstr(upper, "ORACLE") != nullptr) return tslKIND_ORACLE;
  return 0;
}

XCS_API TSLE* tmsFindXASwitch(TSLE* list, const char* switchFile) {
  for (TSLE* e = list; e != nullptr; e = e->Next) {
    if (strcmp(e->SwitchFile, switchFile) == 0) return e;
  }
  return nullptr;
}

XCS_API void tmsSetServerProcess(u32 server) { serverProcess = server != 0; }

XCS_API tmsXASwitch* tmsLoadXASwitch(HSUBPOOL subpool, const char* switchFile, TSLE** list,
                                     xgtThreadMutex* mutex) {
  XTR_FUNCTION(fn21::tmsLoadXASwitch);
  xcsGuard<SwitchLock> lock(mutex);
  if (!held(lock, fn21::tmsLoadXASwitch)) return nullptr;
  if (TSLE* e = tmsFindXASwitch(*list, switchFile)) {
    e->UseCount++;
    return e->Switch;
  }
  if (strlen(switchFile) >= sizeof(TSLE::SwitchFile)) return nullptr;
  char real[PATH_MAX];
  if (!checkedPath(subpool, switchFile, real)) {
    // The caller's message names the file; the record says why it was not
    // even tried.
    xcsPDCR(fn21::tmsLoadXASwitch, 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(0, 0, switchFile, "not an absolute path to a trusted file"), nullptr,
            0);
    return nullptr;
  }
  XTR_PARMS("Calling xcsLoadFunction, SwitchFile=%s", real);
  void* entry = nullptr;
  void* module = nullptr;
  const xcsRC rc = xcsLoadFunction(real, subpool, &entry, &module, 4);
  XTR_PARMS("Returned from xcsLoadFunction, switchFunction=x%.8lX",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
  if (rc != 0 || entry == nullptr) {
    if (rc == 0) xcsUnloadFunction(module);
    return nullptr;
  }
  void* p = nullptr;
  const xcsRC mrc = xcsGetMem(fn21::tmsLoadXASwitch, sizeof(TSLE), 0, &p);
  if (mrc != 0) {
    xcsPDCR(fn21::tmsLoadXASwitch, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(mrc), nullptr,
            0);
    xcsUnloadFunction(module);
    return nullptr;
  }
  int signal = 0;
  tmsXASwitch* sw = callEntry(entry, &signal);
  if (sw == nullptr) {
    if (signal != 0) {
      xcsPDCR(fn21::tmsLoadXASwitch, 4, trcE_SWITCH_CALL_EXCEPTION,
              xcsMakeInserts(static_cast<u32>(signal), 0, switchFile), nullptr, 0);
      xcsDisplayMessageForSubpool(subpool, trcE_SWITCH_CALL_EXCEPTION,
                                  xcsMakeInserts(static_cast<u32>(signal), 0, switchFile),
                                  xcsDEST_LOG_2);
    }
    xcsFreeMem(fn21::component, p);
    // A module whose entry point trapped may be in any state: it stays
    // mapped rather than have its code unmapped under a half-run
    // initialiser.
    if (signal == 0) xcsUnloadFunction(module);
    return nullptr;
  }
  auto* e = static_cast<TSLE*>(p);
  memset(e, 0, sizeof *e);
  memcpy(e->EyeCatcher, "TSLE", 4);
  strcpy(e->SwitchFile, switchFile);
  e->UseCount = 1;
  e->Switch = sw;
  e->Module = module;
  e->Kind = tmsKindOfName(sw->name);
  TSLE** tail = list;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = e;
  return sw;
}

XCS_API xcsRC tmsUnloadXASwitch(HSUBPOOL, const char* switchFile, TSLE** list,
                                xgtThreadMutex* mutex) {
  XTR_FUNCTION(fn21::tmsUnloadXASwitch);
  xcsGuard<SwitchLock> lock(mutex);
  if (!held(lock, fn21::tmsUnloadXASwitch)) XTR_RETURN(lock.rc());
  TSLE** at = list;
  while (*at != nullptr && strcmp((*at)->SwitchFile, switchFile) != 0) at = &(*at)->Next;
  if (*at == nullptr) {
    xcsPDCR(fn21::tmsUnloadXASwitch, 2, trcE_SWITCH_NOT_LOADED,
            xcsMakeInserts(0, 0, switchFile), nullptr, 0);
    XTR_RETURN(trcE_SWITCH_NOT_LOADED);
  }
  TSLE* e = *at;
  if (--e->UseCount > 0) XTR_RETURN(0u);
  *at = e->Next;
  xcsRC rc = 0;
  if ((e->Kind & tslKIND_ZQT) != 0) {
    XTR_PARMS("Linux ZQT => no call to xcsUnloadFunction");
  } else if (serverProcess) {
    XTR_PARMS("Queue Manager process => no call to xcsUnloadFunction");
  } else if (secure_getenv("KTL_DONT_UNLOAD_XA_SWITCH") == nullptr) {
    XTR_PARMS("Calling xcsUnloadFunction, SwitchFile=%s", e->SwitchFile);
    rc = xcsUnloadFunction(e->Module);
    XTR_PARMS("Returned from xcsUnloadFunction, rc=%li", static_cast<long>(rc));
  }
  xcsFreeMem(fn21::component, e);
  XTR_RETURN(rc);
}
