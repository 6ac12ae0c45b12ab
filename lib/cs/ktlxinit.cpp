// Common-services start-up and shutdown: xcsInitialize, xcsTerminate and the
// process-wide set-up behind them.
//
// Order of start-up: the process block and thread machinery (once per
// process), the calling thread's block, trace, the private services
// (CSCtrl, signal handling, the user), one subpool connection per call, and
// on the first call the character-set tables and the service module.  Each
// xcsTerminate ends one connection; the last one takes the private services
// down again.  Within a process the two calls are serialised by htmtxCSCtrl;
// across processes shared subpools are serialised by the machine-wide
// subpools lock, taken after htmtxCSCtrl and released before it.
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"
#include "ktlxinit.h"
#include "unix/ktlxthcb.h"
#include "xcsguard.h"

#ifndef VKM_DATA_ROOT
#define VKM_DATA_ROOT "/var/vkm"
#endif

namespace {

// Function indexes of the start-up steps (components 23 and 24).

#if VKM_THREADED
constexpr const char* kLibraryName = "libqmcommon_r.so";
#else
constexpr const char* kLibraryName = "libqmcommon.so";
u32 processInitDone = 0;
#endif

enum class SubpoolType { Persistent, NonPersistent, Private, Client, Invalid };

template <u16 C>
void record(xtrFnRow<C> fn, u32 probe, xcsRC rc, XMSA inserts) {
  xcsPDCR(fn, probe, rc, inserts, nullptr, 0);
}

SubpoolType AnalyseAttributes(u16 attributes) {
  XTR_FUNCTION(fn24::AnalyseAttributes);
  switch (attributes & xcsATTR_TYPE_MASK) {
    case xcsATTR_PERSISTENT:
    case xcsATTR_PERSISTENT_ALT:
      return SubpoolType::Persistent;
    case xcsATTR_NONPERSISTENT:
      return SubpoolType::NonPersistent;
    case xcsATTR_PRIVATE:
      return SubpoolType::Private;
    case xcsATTR_CLIENT:
      return SubpoolType::Client;
    default:
      record(fn23::xcsInitialize, 1, xecI_S_FAIL,
             xcsMakeInserts(attributes, attributes & xcsATTR_TYPE_MASK,
                            "The attributes to xcsInitialise do not specify a subpool type"));
      return SubpoolType::Invalid;
  }
}

// Fork handlers, registered once at process start-up.  The child's only
// thread is the forking one: it takes its own id at once, and the parent's
// other thread blocks leave the registry.  Everything else inherited
// (CSCtrl, attachments) stays until the child calls xcsClearCS.
void forkPrepare() {
#if VKM_THREADED
  xihRegistryForkPrepare();
#endif
}
void forkParent() {
#if VKM_THREADED
  xihRegistryForkParent();
#endif
}
void forkChild() {
  xihProcess.xihPID = xcsGetPid();
#if VKM_THREADED
  xihRegistryForkChild();
#else
  xihForkChildRegistry();
#endif
}

void InitProcessInitialisation() {
  XTR_FUNCTION(fn23::InitProcessInitialisation);
  xihProcess.TraceOptions = xihParseTraceOptions(secure_getenv("VKS_TRACE_OPTIONS"));
  memcpy(xihProcess.EyeCatcher, "XIHP", 4);
  xihProcess.Length = sizeof(xihProcess);
  xihProcess.xihPID = xcsGetPid();
  xihProcess.xihTraceLockMutex = -1;
  xihProcess.TraceControlShmid = -1;
  xihProcess.TraceFd = -1;
  xihProcess.Threaded = VKM_THREADED;
  // Cannot fail other than for want of memory, in which case a child would
  // keep its parent's id until xcsClearCS re-stamps it.
  (void)pthread_atfork(forkPrepare, forkParent, forkChild);
  bool ok = true;
#if VKM_THREADED
  xcsRC rc = 0;
  if (htmtxProcess == nullptr && (rc = xcsCreateThreadMutexSem(&htmtxProcess, 0)) != 0) {
    record(fn23::InitProcessInitialisation, 10, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    ok = false;
  }
  if (ok && (rc = xcsCreateThreadMutexSem(&htmtxCSCtrl, 0)) != 0) {
    record(fn23::InitProcessInitialisation, 20, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    ok = false;
  }
  if (ok && (rc = xcsCreateThreadMutexSem(&xihProcess.ProcessMutex, 0)) != 0) {
    record(fn23::InitProcessInitialisation, 40, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    ok = false;
  }
#endif
  if (ok) {
    // xppInitialize records its own failures; without a thread block
    // nothing else can run.
    ok = xppInitialize() == 0;
  }
  if (ok) {
    xcsRC trc = xtrInitialize();
    if (trc != 0) {
      if (trc != xecS_E_NONE)
        xcsPDCR(fn24::component, fn23::InitProcessInitialisation, 30, xecF_E_UNEXPECTED_RC,
                xcsMakeInserts(trc), nullptr, 0);
      ok = false;  // the block is incomplete, but the library is still pinned below
    }
    // Keep this library loaded for the life of the process, whatever its
    // callers unload: load type 5 wants no entry point and is not counted.
    void* module = nullptr;
    xcsRC lrc = xcsLoadFunction(kLibraryName, xcsIC_MINI_SUBPOOL, nullptr, &module, 5);
    if (lrc != 0) {
      record(fn23::InitProcessInitialisation, 50, xecF_E_UNEXPECTED_RC, xcsMakeInserts(lrc));
      ok = false;
    }
  }
  if (ok) xihProcessBlockIsInitialized = 1;
  xtrEstablishTraceStatus();
}

// The real user and its login name, looked up once per process.
xcsRC InitProcessVars() {
  XTR_FUNCTION(fn24::InitProcessVars);
  static bool looked = false;
  static char name[8];
  static uid_t uid;
  static xcsRC nameRC = 0;
  if (!looked) {
    uid = getuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    const char* login = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      login = found->pw_name;
    }
    nameRC = xihFormatUserName(login, name);
    looked = true;
  }
  memcpy(CSCtrl->UserName, name, 8);
  CSCtrl->RealUid = static_cast<u32>(uid);
  XTR_RETURN(nameRC);
}

xcsRC InitPrivateServices(u16 attributes) {
  XTR_FUNCTION(fn24::InitPrivateServices);
  if (attributes & xcsATTR_NO_SIGNAL_TAKEOVER) {
    xihProcess.NoSignalTakeover = 1;
    xihProcess.Signals.NoSignalTakeover = 1;
  }
  // Processes of a queue manager get the signal monitor at once; private and
  // client processes, and slot 1, start it only on demand.
  int proactive = (attributes & (xcsATTR_PRIVATE | xcsATTR_CLIENT)) == 0 &&
                  (attributes & xcsATTR_SLOT_MASK) != 1;
  if (proactive) xihProcess.ProactiveSignalMonitor = 1;
  xcsRC rc = xehInitialize(proactive);
  if (rc != 0) {
    record(fn24::InitPrivateServices, 23, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    XTR_RETURN(xecI_S_FAIL);
  }
  bool recorded = false;
  bool traceStarted = false;
  // Thread ends stay out of the block until it is whole: one that looked at
  // it half built would read its set-connection list and lock while they
  // are being written.  Opening them once it is whole publishes the block
  // to them.
  xstEndThreadEnds();
  xcsSetControl(static_cast<xcsControlBlock*>(calloc(1, sizeof(xcsControlBlock))));
  if (CSCtrl == nullptr) {
    rc = xecS_E_NONE;
  } else {
    memcpy(CSCtrl->EyeCatcher, "XIH ", 4);
    CSCtrl->Length = sizeof(xcsControlBlock);
    CSCtrl->SubpoolsLockId = xcsIPC_NONE;
    if (!xihProcess.TraceActive) {
      rc = xtrInitialize();
      if (rc == xecS_E_NONE) rc = 0;
      traceStarted = rc == 0;
      if (rc != 0) {
        record(fn24::InitPrivateServices, 21, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
        recorded = true;
      }
    }
  }
#if VKM_THREADED
  if (rc == 0) rc = xcsCreateThreadMutexSem(&CSCtrl->SetConnectionLock, 0);
#endif
  if (rc == 0) {
    CSCtrl->SetConnections = static_cast<xcsListHeader*>(calloc(1, sizeof(xcsListHeader)));
    if (CSCtrl->SetConnections == nullptr) rc = xecS_E_NONE;
  }
  if (rc == 0) {
    xcsRC urc = InitProcessVars();
    if (urc != xecX_E_NOT_AUTH) rc = urc;  // a too long name is not a failure
  }
  if (rc == 0) {
    CSCtrl->Initialised = 1;
    xstAllowThreadEnds();
    XTR_RETURN(0);
  }
  // Undo what this call set up, in reverse order.
  if (!recorded && rc != xecSTOP) {
    record(fn24::InitPrivateServices, 22, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
  }
  if (CSCtrl != nullptr) {
    xstEndThreadEnds();
    free(CSCtrl->SetConnections);
#if VKM_THREADED
    if (CSCtrl->SetConnectionLock != nullptr) xcsDestroyThreadMutexSem(&CSCtrl->SetConnectionLock);
#endif
  }
  if (traceStarted && xihProcess.NoSignalTakeover) xtrTerminate();
  xehTerminate();
  xcsControlBlock* dropped = CSCtrl;
  xcsSetControl(nullptr);
  free(dropped);
  XTR_RETURN(xecI_S_FAIL);
}

// The service module's name: the value of "KTL_SERVICE_MODULE", or NULL.
// The variable names code to load into the process, so a process whose
// real and effective ids differ ignores it (secure_getenv); an empty value
// names nothing.
const char* serviceModuleName() {
  const char* v = secure_getenv("KTL_SERVICE_MODULE");
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

xcsRC InitServiceModule(const char* moduleName, xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::InitServiceModule);
  if (xihProcess.ServiceModule == nullptr) {
    char name[xcsPATH_LEN];
    const char* suffix = xihProcess.Threaded ? "_r" : "";
    // A name that does not fit the buffer with its suffix is refused rather
    // than cut: a cut name could load another module.
    const size_t n = strlen(moduleName);
    const size_t sn = strlen(suffix);
    if (n + sn >= sizeof name) XTR_RETURN(xecU_S_LOAD_FAILED);
    memcpy(name, moduleName, n);
    memcpy(name + n, suffix, sn + 1);
    // Load type 4 with no entry point: the module is bound only through
    // the three names below.
    void* module = nullptr;
    xcsRC rc = xcsLoadFunction(name, xcsIC_MINI_SUBPOOL, nullptr, &module, 4);
    if (rc != 0) XTR_RETURN(rc);
    xihProcess.ServiceModule = module;
    void* p = nullptr;
    if (xcsQueryProcAddr(module, "ServiceInitTerm", &p) == 0) {
      xihProcess.ServiceInitTerm = reinterpret_cast<xcsServiceInitTermFn*>(p);
      xihProcess.ServiceInitTermPresent = 1;
    }
    if (xcsQueryProcAddr(module, "ServiceTrace", &p) == 0) {
      xihProcess.ServiceTrace = reinterpret_cast<xcsServiceTraceFn*>(p);
      xihProcess.ServiceTracePresent = 1;
    }
    if (xcsQueryProcAddr(module, "ServicePDCR", &p) == 0) {
      xihProcess.ServicePDCR = reinterpret_cast<xcsServicePDCRFn*>(p);
      xihProcess.ServicePDCRPresent = 1;
    }
    xtrEstablishTraceStatus();
  }
  if (xihProcess.ServiceInitTermPresent) {
    const xihSubpoolOwn* own = subpool != nullptr ? xihSubpoolOwnOf(subpool) : nullptr;
    xcsRC rc = GetSubpoolsLock(own != nullptr ? own->Prefix : nullptr,
                               own != nullptr ? own->Name : nullptr);
    if (rc != 0) XTR_RETURN(rc);
    XIHT* t = xihThreadBlock();
    u32 flags = xcsSVC_CONNECT;
    if (!xihProcess.ProcessNotified) {
      flags |= xcsSVC_PROCESS_START;
      xihProcess.ProcessNotified = 1;
    }
    if (t != nullptr && !t->ServiceNotified) {
      flags |= xcsSVC_THREAD_START;
      t->ServiceNotified = 1;
    }
    xihProcess.ServiceInitTerm(subpool, t, flags);
    rc = ReleaseSubpoolsLock();
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}

xcsRC TermPrivateServices() {
  XTR_FUNCTION(fn24::TermPrivateServices);
  if (CSCtrl == nullptr) XTR_RETURN(0);
  CSCtrl->Initialised = 0;
#if VKM_THREADED
  xtmStopTimerThread();
#endif
  if (xihProcess.ServiceInitTermPresent) {
    xihProcess.ProcessNotified = 0;
    XIHT* t = xihThreadBlock();
    u32 flags = xcsSVC_PRIVATE_END;
    if (t != nullptr && t->ServiceNotified) {
      flags |= xcsSVC_THREAD_END;
      t->ServiceNotified = 0;
    }
    xihProcess.ServiceInitTerm(nullptr, t, flags);
  }
  if (xihProcess.ServiceModule != nullptr) {
    xihProcess.ServiceInitTermPresent = 0;
    xihProcess.ServiceTracePresent = 0;
    xihProcess.ServicePDCRPresent = 0;
    xcsUnloadFunction(xihProcess.ServiceModule);
    xihProcess.ServiceModule = nullptr;
  }
  xxxTerminate();
  if (xihProcess.NoSignalTakeover) xtrTerminate();
  xehTerminate();
  CSCtrl->SubpoolsLockId = xcsIPC_NONE;
  xstEndThreadEnds();
  if (CSCtrl->SetConnections != nullptr) free(CSCtrl->SetConnections->Entries);
  free(CSCtrl->SetConnections);
  // The subpool list is empty by now; its array may still be allocated.
  free(CSCtrl->SubpoolConnections.Entries);
#if VKM_THREADED
  xcsDestroyThreadMutexSem(&CSCtrl->SetConnectionLock);
#endif
  xcsControlBlock* dropped = CSCtrl;
  xcsSetControl(nullptr);
  free(dropped);
  XTR_RETURN(0);
}

// Set on the thread that runs process start-up.  Start-up can write a
// first-failure record, whose message may want common services of its own:
// such a nested call must fail instead of waiting for the once-control it
// is itself inside.
thread_local bool processInitRunning = false;

void runStartUp() {
  processInitRunning = true;
  InitProcessInitialisation();
  processInitRunning = false;
}

bool runProcessInit() {
  if (processInitRunning) return false;
#if VKM_THREADED
  return pthread_once(&xihProcessOnceBlock, runStartUp) == 0;
#else
  if (!processInitDone) {
    processInitDone = 1;
    runStartUp();
  }
  return true;
#endif
}

#if VKM_THREADED
xcsRC lockCSCtrl() { return xcsRequestThreadMutexSem(htmtxCSCtrl, -1); }
void unlockCSCtrl() { xcsReleaseThreadMutexSem(htmtxCSCtrl); }
#else
xcsRC lockCSCtrl() { return 0; }
void unlockCSCtrl() {}
#endif

// Exactly "ON" switches the scan on; "on", "ONE" and anything else leave it
// off.
bool scanMemoryBlocksOn() {
  const char* v = secure_getenv("KTL_SCAN_MEMORY_BLOCKS");
  return v != nullptr && strcmp(v, "ON") == 0;
}

}  // namespace

XCS_API xcsRC xcsInitialize(u16 scope, u16 attributes, const char* subpoolName,
                            const char* dataPathPrefix, HSUBPOOL* subpool) {
  XTR_FUNCTION(fn23::xcsInitialize);
  SubpoolType type = SubpoolType::Invalid;
  if (scope != xcsSCOPE_BY_HANDLE) {
    type = AnalyseAttributes(attributes);
    if (type == SubpoolType::Invalid) XTR_RETURN(xecI_S_FAIL);
  }
  // Called from inside process start-up (its first-failure record wants a
  // message): no connection can be had there, and no record either.
  if (processInitRunning) XTR_RETURN(xecI_S_FAIL);
  if (!runProcessInit()) {
    record(fn23::xcsInitialize, 8, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecSTOP));
    XTR_RETURN(xecI_S_FAIL);
  }
  if (!xihProcessBlockIsInitialized) record(fn23::xcsInitialize, 9, xecI_S_FAIL, xcsMakeInserts());

  // The flag turns a nested call on this thread (from a service module, for
  // example) into a failure instead of a self-deadlock on the subpools lock.
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr || (xihThreadFlags(t) & xihTF_INITIALIZE_RUNNING)) XTR_RETURN(xecI_S_FAIL);
  xihSetThreadFlags(t, xihTF_INITIALIZE_RUNNING);

  xcsRC rc = 0;
  if (!xihProcess.TraceActive) {
    rc = xtrInitialize();
    if (rc != 0 && rc != xecS_E_NONE) {
      record(fn23::xcsInitialize, 21, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
      rc = xecI_S_FAIL;
    }
    if (rc != 0) {
      xihClearThreadFlags(t, xihTF_INITIALIZE_RUNNING);
      XTR_RETURN(rc);
    }
  }
  rc = lockCSCtrl();
  if (rc != 0) {
    record(fn23::xcsInitialize, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    xihClearThreadFlags(t, xihTF_INITIALIZE_RUNNING);
    XTR_RETURN(rc);
  }

  bool startedPrivate = false;
  bool blockedSignals = false;
  bool subpoolsLocked = false;
  bool handleBuilt = false;
  HSUBPOOL handle = xcsIC_NULL_SUBPOOL;
  xihSubpoolCtl* ctl = nullptr;
  const bool miniBits = (attributes & (xcsATTR_PRIVATE | xcsATTR_CLIENT)) != 0;
  const bool miniType = type == SubpoolType::Private || type == SubpoolType::Client;

  if (CSCtrl == nullptr || !CSCtrl->Initialised) {
    rc = InitPrivateServices(attributes);
    startedPrivate = rc == 0;
  }
#if VKM_THREADED
  if (rc == 0 && !xihProcess.NoSignalTakeover && __atomic_load_n(&xihProcess.Signals.xihAsySignalMonitorTid, __ATOMIC_ACQUIRE) != 0 &&
      !t->AsySignalsBlocked) {
    xcsRC brc = xehBlockAsySignalsOnThread(&t->SavedSignalMask);
    if (brc == 0) {
      t->AsySignalsBlocked = 1;
      blockedSignals = true;
    } else {
      record(fn23::xcsInitialize, 6, xecF_E_UNEXPECTED_RC, xcsMakeInserts(brc));
      rc = xecI_S_FAIL;
    }
  }
#endif
  if (rc == 0 && !(attributes & xcsATTR_PRIVATE)) {
    rc = GetSubpoolsLock(dataPathPrefix, scope == xcsSCOPE_BY_HANDLE ? nullptr : subpoolName);
    subpoolsLocked = rc == 0;
  }
  if (rc == 0 && miniBits && CSCtrl->DataPathPrefix[0] == '\0') {
    DefineDefaultMiniPrefix(dataPathPrefix);
  }
  // A thread without connections starts its function stack afresh: one
  // entry (this call) above the underflow area, so that the stack is at its
  // starting depth again when this call returns.  The underflow area is
  // cleared too: returns of functions entered before the block existed
  // left entries there, and a later rebase would count them as live.
  if (rc == 0 && t->ConnectionCount == 0) {
    memset(t->FunctionStack, 0, sizeof(u32) * xihSTACK_UNDERFLOW);
    t->FunctionStack[xihSTACK_UNDERFLOW] = xtr_scope_.id();
    t->StackDepth = xihSTACK_UNDERFLOW + 1;
  }

  if (rc == 0) {
    if (scope == xcsSCOPE_BY_HANDLE) {
      if (subpool != nullptr) xihHANDLEtoSUBPOOLFn(*subpool, &ctl);
      rc = InitExistingSubpool(ctl);
    } else {
      switch (type) {
        case SubpoolType::Persistent:
          rc = InitPersistentSharedSubpool(scope, attributes, subpoolName, dataPathPrefix, &ctl);
          break;
        case SubpoolType::NonPersistent:
          rc = InitNonPersistentSharedSubpool(scope, attributes, subpoolName, dataPathPrefix,
                                              &ctl);
          break;
        case SubpoolType::Private:
          rc = InitPrivateSubpool(scope, attributes, subpoolName, dataPathPrefix, &ctl);
          break;
        case SubpoolType::Client:
          rc = InitClientSubpool(scope, attributes, subpoolName, dataPathPrefix, &ctl);
          break;
        case SubpoolType::Invalid:
          record(fn23::xcsInitialize, 4, xecI_S_FAIL, xcsMakeInserts(attributes));
          rc = xecI_S_FAIL;
          break;
      }
    }
  }
  // Already connected counts as success for the handle; the connection is
  // kept and the code returned as it is.
  const bool already = rc == xecI_I_ALREADY_INIT;
  if (rc == 0 || already) {
    handle = miniType ? xcsIC_MINI_SUBPOOL : xihSubpoolHandle(ctl);
    handleBuilt = true;
    if (subpool != nullptr) *subpool = handle;
    if (ctl != nullptr && strcmp(xihSubpoolName(ctl), "@SYSTEM") == 0) {
      CSCtrl->SystemSubpool = ctl;
    } else if (!miniType && scope != xcsSCOPE_BY_HANDLE && subpoolName != nullptr) {
      xihRecordStartName(t->StartQMName, subpoolName);
    }
  }
  if (subpoolsLocked) {
    xcsRC lrc = ReleaseSubpoolsLock();
    if (rc == 0) rc = lrc;
  }
  if (rc == 0) {
    // Without its CCSID table the process cannot convert: start-up fails.
    if (startedPrivate) rc = xxxInitialize(ctl);
    const char* svc = rc == 0 ? serviceModuleName() : nullptr;
    if (svc != nullptr) rc = InitServiceModule(svc, ctl);
    if (scanMemoryBlocksOn()) {
      CSCtrl->Options |= xcsOPT_SCAN_MEMORY_BLOCKS;
    } else {
      CSCtrl->Options &= static_cast<u8>(~xcsOPT_SCAN_MEMORY_BLOCKS);
    }
  }
  if (rc != 0) {
    if (startedPrivate && !handleBuilt) {
      TermPrivateServices();
      if (xihProcess.TraceActive) xtrTerminate();
    }
#if VKM_THREADED
    if (blockedSignals) {
      if (xehUnBlockAsySignalsOnThread(&t->SavedSignalMask) != 0) {
        xtr_text("xehUnBlockAsySignalsOnThread failed");
        record(fn23::xcsInitialize, 7, xecF_E_UNEXPECTED_RC, xcsMakeInserts());
      }
      t->AsySignalsBlocked = 0;
    }
#else
    (void)blockedSignals;
#endif
  }
  unlockCSCtrl();
  // A connection made by this call is ended again; its xcsTerminate also
  // ends private services that this call started.
  if (rc != 0 && handleBuilt && !already) xcsTerminate(handle, xcsTERM_DETACH);
  xihClearThreadFlags(t, xihTF_INITIALIZE_RUNNING);
  XTR_RETURN(rc);
}

XCS_API u32 xcsServicesStarted(void) {
  XTR_FUNCTION(fn23::xcsServicesStarted);
  if (!runProcessInit() || lockCSCtrl() != 0) XTR_RETURN(0u);
  const u32 started = CSCtrl != nullptr && CSCtrl->Initialised ? 1 : 0;
  unlockCSCtrl();
  XTR_RETURN(started);
}

XCS_API xcsRC xcsTerminate(HSUBPOOL subpool, u16 option) {
  XTR_FUNCTION(fn23::xcsTerminate);
  XIHT* t = xihThreadBlock();
  if (CSCtrl == nullptr || t == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  xcsRC rc = lockCSCtrl();
  if (rc != 0) {
    record(fn23::xcsTerminate, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    XTR_RETURN(rc);
  }
  if (CSCtrl == nullptr) {  // another thread ended the private services meanwhile
    unlockCSCtrl();
    XTR_RETURN(xecC_E_NOT_INIT);
  }
  if (xcsSameSubpool(subpool, xcsIC_MINI_SUBPOOL) && subpool.Attributes == 0) {
    option = xcsTERM_PRIVATE;
  }
  xihSubpoolCtl* ctl = nullptr;
  bool subpoolsLocked = false;
  if (option != xcsTERM_PRIVATE) {
    // The subpool's own record names it for a process outside the
    // installation, whose lock is the subpool's.
    char prefix[xcsPATH_LEN] = "";
    char name[xihSUBPOOL_NAME_LEN] = "";
    if (xihHANDLEtoSUBPOOLFn(subpool, &ctl) == 0 && ctl != nullptr) {
      if (const xihSubpoolOwn* own = xihSubpoolOwnOf(ctl)) {
        snprintf(prefix, sizeof prefix, "%s", own->Prefix);
        snprintf(name, sizeof name, "%s", own->Name);
      }
    }
    ctl = nullptr;
    rc = GetSubpoolsLock(prefix[0] != '\0' ? prefix : nullptr, name);
    subpoolsLocked = rc == 0;
    if (rc == 0) {
      xihHANDLEtoSUBPOOLFn(subpool, &ctl);
      if (ctl == nullptr) rc = xecC_E_NOT_INIT;
    }
  }
  if (xihProcess.ServiceInitTermPresent) xihProcess.ServiceInitTerm(ctl, t, xcsSVC_DISCONNECT);
  if (rc == 0) {
    // A lock still marked as held by this thread at its disconnect is
    // reported with the owner record it points to, and forgotten.
    xcsReportHeldLocks(t);
    u32 stillConnected = 0;
    switch (option) {
      case xcsTERM_DETACH:
      case xcsTERM_DETACH_ALT:
        rc = UnRegisterConnection(ctl, &stillConnected);
        if (rc != 0) {
          xtr_text("UnRegisterConnection failed");
        } else if (!stillConnected) {
          rc = DisconnectFromSharedSubpool(&ctl);
          if (rc != 0) xtr_text("DisconnectFromSharedSubpool failed");
        } else {
          xtr_text("ProcStillConnected was TRUE");
        }
        break;
      case xcsTERM_DESTROY:
        rc = UnRegisterConnection(ctl, &stillConnected);
        if (rc != 0) {
          xtr_text("UnRegisterConnection (2) failed");
        } else {
          rc = DestroySharedSubpool(&ctl);
          if (rc != 0) xtr_text("DestroySharedSubpool failed");
        }
        break;
      case xcsTERM_PRIVATE:
        rc = UnRegisterConnection(nullptr, &stillConnected);
        if (rc != 0) xtr_text("UnRegisterConnection (3) failed");
        break;
      case xcsTERM_QUIESCE:
        fputs("I'd quiesce the subpool now, if I knew how!\n", stdout);
        fflush(stdout);
        break;
      default:
        rc = xecI_S_INVALID_SCOPE;
        break;
    }
  }
  if (subpoolsLocked) {
    xcsRC lrc = ReleaseSubpoolsLock();
    if (rc == 0) rc = lrc;
  }
  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
    if (CSCtrl == nullptr || !CSCtrl->Initialised) {
      xtr_text("CSCtrl was NULL");
    } else if (CSCtrl->xihAllInitsCount == 0) {
      if (TermPrivateServices() != 0) xtr_text("TermPrivateServices failed");
    } else {
      xtr_text("xihAllInitsCount was greater than zero");
    }
  } else {
    xtr_text("rc != OK");
  }
  unlockCSCtrl();
  XTR_RETURN(rc);
}

XCS_API xcsRC DefineDefaultMiniPrefix(const char* path) {
  XTR_FUNCTION(fn24::DefineDefaultMiniPrefix);
  if (CSCtrl != nullptr) {
    snprintf(CSCtrl->DataPathPrefix, sizeof CSCtrl->DataPathPrefix, "%s",
             path != nullptr ? path : xcsDataRoot());
  }
  XTR_RETURN(0);
}

// In a forked child: drop what was inherited from an initialised parent.
// Nothing shared is destroyed and no shared count changes: the parent keeps
// its connections.  The child takes its own id, and the forking thread's
// block, now the only one, forgets its parent thread's connections so that
// the child's own xcsInitialize counts and registers afresh.
XCS_API xcsRC xcsClearCS(void) {
  XTR_FUNCTION(fn24::xcsClearCS);
  xtr_text("xcsClearCS: function entry");
  // The inherited set connections' extents are detached; the sets
  // themselves stay the parent's.
  xstDropInheritedSetConnections();
  xtrReleaseCtlMem();
  if (CSCtrl != nullptr) {
    if (CSCtrl->SetConnections != nullptr) free(CSCtrl->SetConnections->Entries);
    free(CSCtrl->SetConnections);
    free(CSCtrl->SubpoolConnections.Entries);
    // The set connection lock may be held by a parent thread that does not
    // exist here: it is dropped, not destroyed.
    memset(CSCtrl, 0, sizeof *CSCtrl);
    xcsControlBlock* dropped = CSCtrl;
    xcsSetControl(nullptr);
    free(dropped);
  }
  xihProcessBlockIsInitialized = 0;
  xihProcess.xihPID = xcsGetPid();
  xihKeepOnlyCallingThread();
  if (XIHT* t = xihThreadBlock()) xihDropInheritedThreadState(t);
  xtr_text("xcsClearCS: Function Exit");
  XTR_RETURN(0);
}

static xcsRC setWorkingDirectory(fn24::Row fn, const char* directory, char* saved) {
  if (saved != nullptr) {
    if (getcwd(saved, 4095) == nullptr) {
      if (errno == ENOENT) {
        saved[0] = '\0';
      } else {
        xcsRecordSystemError(fn, 210, errno, "getcwd");
        return xecSTOP;
      }
    }
  }
  const char* dir = directory != nullptr ? directory : xcsDataRoot();
  if (dir[0] != '\0' && chdir(dir) != 0) {
    xcsRecordSystemError(fn, 211, errno, "chdir");
    return xecSTOP;
  }
  return 0;
}

XCS_API xcsRC SetWorkingDirectory(const char* directory, char* saved) {
  XTR_FUNCTION(fn24::SetWorkingDirectory);
  XTR_RETURN(setWorkingDirectory(fn24::SetWorkingDirectory, directory, saved));
}

XCS_API xcsRC xcsSetWorkingDirectory(const char* directory, char* saved) {
  XTR_FUNCTION(fn24::xcsSetWorkingDirectory);
  XTR_RETURN(setWorkingDirectory(fn24::xcsSetWorkingDirectory, directory, saved));
}

const char* xcsDataRoot() {
  const char* env = secure_getenv("VKM_DATA_ROOT");
  return env != nullptr && env[0] != '\0' ? env : VKM_DATA_ROOT;
}
