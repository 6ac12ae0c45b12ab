// The fast-path connection lifecycle: slots 0-3 of the table (connect the
// thread into the queue manager, thread clean-up, break, clear up), the
// per-process installable services and the forced-stop check every verb
// makes before and after it enters the kernel.
//
// A connect attaches, in order: the queue manager's subpool (the
// connection's second subpool), the session set, the process anchor,
// "WLMset"; counts the thread; initialises the kernel data area; enters the
// thread in the controller's fast-path list.  Each step sets its state bit;
// the clear-up undoes the steps whose bits are set, in reverse.  The
// process-wide state (the counters, the set handles, labpSessionAnchor and
// the process anchor) changes only under the process's local-thread lock,
// which the interface library holds around every slot; the break takes it
// itself.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "kpi.h"
#include "krc.h"
#include "zfp.h"
#include "zif.h"
#include "zlwl.h"
#include "zutlock.h"
#include "zutrc.h"

namespace {

constexpr u16 kQMgrAttributes = 0x2202;
constexpr u32 kSessionSetClass = 3;
constexpr u32 kPlugSetClass = 3;
constexpr u32 kWorkloadSetClass = 0;
constexpr char kPlugSet[] = "PLUGSET";
// The controller anchor's words the connect reads: started to build the
// default objects (no repository manager to wait for), and the state bit
// set once the repository manager has connected.
constexpr u32 kControllerCreateMode = 2;
constexpr u32 kControllerRepositoryConnected = 0x20000;
constexpr u32 kStatusRunning = 2, kStatusQuiescing = 4, kStatusEndingImmediate = 8,
              kStatusEndingPreemptive = 64;

// This process's handles of the sets every fast-path thread attaches (the
// same for each of its threads), and the connection lock.
HSHMEMS sessionSet{};
HSHMEMS workloadSet{};
HSHMEMS plugSet{};
bool plugSetKnown = false;
pthread_mutex_t* pcdMutex = nullptr;

thread_local u32 lastStatus = kStatusRunning;

void fail(VKLONG* compCode, VKLONG* reason, VKLONG why) {
  *compCode = VKCC_FAILED;
  *reason = why;
}

bool sameSet(const HSHMEMS& a, const HSHMEMS& b) {
  return a.Shmid == b.Shmid && a.Offset == b.Offset;
}

bool hasSubpool(HSUBPOOL s) { return !xcsSameSubpool(s, xcsIC_NULL_SUBPOOL); }

template <u16 C>
void record(xcsRC rc, xtrFnRow<C> function, u32 probe, DumpChain* chain = nullptr) {
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
  } else {
    xcsBuildDumpPtr(&chain, xcsDUMP_FREE, nullptr, nullptr, 0);
  }
}

void traceName(const char* format, const char* name) {
  char line[96];
  snprintf(line, sizeof line, format, name);
  xtr_text(line);
}

// The controller's fast-path list mutex; a dead previous owner counts as
// taken.
xcsRC takeList(ZXEA* ea) {
  const xcsRC rc = xcsRequestMutexSemFn(&ea->FastPathMutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

u32 listCount(ZXEA* ea) {
  return std::atomic_ref<u32>(ea->FastPathCount).load(std::memory_order_acquire);
}

// The queue manager's status: the session anchor's word while it says
// running, else read under the status mutex.
xcsRC queueManagerStatus(u32* status) {
  const LSAB* s = labpSessionAnchor;
  if (s != nullptr) {
    const u32 word =
        std::atomic_ref<const u32>(s->StatusBlock.Status).load(std::memory_order_acquire);
    if (word == kStatusRunning) {
      *status = word;
      return 0;
    }
  }
  return zapInquireStatus(status);
}

// The calling thread's entry of the controller's fast-path list, pushed at
// its head; 0 or xecSTOP with CompCode 2 and 2195.
xcsRC registerThread(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  ZXEA* ea = &labpSessionAnchor->Controller;
  xcsRC rc = takeList(ea);
  if (rc != 0) {
    record(rc, fn32::zifConnectToAgent, 10);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return xecSTOP;
  }
  HSHMEMB block{};
  rc = xcsAllocateMemBlock(sessionSet, sizeof(ZXFP), xcsSHM_CLEAR, &block, nullptr);
  ZXFP* e = rc == 0 ? zslBlock<ZXFP>(block) : nullptr;
  if (e != nullptr) {
    e->ProcessId = static_cast<u32>(getpid());
    e->ThreadId = pcd->OwnerThread;
    e->Next = ea->FastPathFirst;
    ea->FastPathFirst = block;
    std::atomic_ref<u32>(ea->FastPathCount).fetch_add(1, std::memory_order_acq_rel);
    pcd->State |= zifSTATE_REGISTERED;
  } else {
    record(rc != 0 ? rc : xecF_E_UNEXPECTED_RC, fn32::zifConnectToAgent, 11);
  }
  const xcsRC released = xcsReleaseMutexSemFn(&ea->FastPathMutex);
  if (e == nullptr || released != 0) {
    if (released != 0) record(released, fn32::zifConnectToAgent, 12);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return xecSTOP;
  }
  return 0;
}

// Every entry of this process and of the connection's thread leaves the
// list (the thread that registered it, whichever thread clears up); 0 or
// xecSTOP.
xcsRC unregisterThread(u32 tid) {
  ZXEA* ea = &labpSessionAnchor->Controller;
  xcsRC rc = takeList(ea);
  if (rc != 0) {
    record(rc, fn32::zifClearUpAgent, 5);
    return xecSTOP;
  }
  xcsRC result = 0;
  const u32 pid = static_cast<u32>(getpid());
  HSHMEMB* link = &ea->FastPathFirst;
  for (ZXFP* e = zslBlock<ZXFP>(*link); e != nullptr; e = zslBlock<ZXFP>(*link)) {
    if (e->ProcessId != pid || e->ThreadId != tid) {
      link = &e->Next;
      continue;
    }
    if (listCount(ea) == 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "ECAnchor", ea, sizeof *ea);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "zxcFASTPATHAPP", e, sizeof *e);
      xcsPDCR(fn32::zifClearUpAgent, 6, xecF_E_UNEXPECTED_RC, xcsMakeInserts(pid, tid), chain, 0);
      result = xecSTOP;
      break;
    }
    const HSHMEMB self = *link;
    *link = e->Next;
    std::atomic_ref<u32>(ea->FastPathCount).fetch_sub(1, std::memory_order_acq_rel);
    xcsFreeMemBlock(sessionSet, self);
  }
  rc = xcsReleaseMutexSemFn(&ea->FastPathMutex);
  if (rc != 0) {
    record(rc, fn32::zifClearUpAgent, 7);
    result = xecSTOP;
  }
  return result;
}

// The kernel data area as a connect starts it: the queue manager's
// subpool, no data-layer block, the fast-path connection kind and the
// application's subpool.
void initialiseContext(KernelCallerContext* c, const PCD* pcd) {
  *c = KernelCallerContext{};
  c->Subpool = pcd->SecondSubpool;
  c->DataThreadBlock = nullptr;
  c->DataThreadBlockHandle = NULL_HSHMEMB;
  c->ContextFlags = zifCONNECTION_KIND;
  c->EntryConnection = nullptr;
  c->Reserved = 0;
  c->LoadSubpool = pcd->Subpool;
  c->TranMgrThreadAnchor = nullptr;
}

// The steps of a connect, each setting its bit; 0, or the connect's result
// with CompCode 2 and the reason.
xcsRC connectSteps(const char* qmName, const char* prefix, const char* directory, PCD* pcd,
                   VKLONG* compCode, VKLONG* reason) {
  // 1. One queue manager per process.
  LSAB* known = labpSessionAnchor;
  if (known != nullptr && memcmp(known->QMgrName, qmName, zslNAME_LEN) != 0) {
    traceName("QueueMgrName = \"%.48s\"", known->QMgrName);
    fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
    return VKRC_Q_MGR_NOT_AVAILABLE;
  }
  // 2. The queue manager's subpool.
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, directory, prefix,
                           &pcd->SecondSubpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    pcd->SecondSubpool = xcsIC_NULL_SUBPOOL;
    if (rc == xecS_E_NO_MEM || rc == xecS_E_NONE) {
      fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    } else if (rc == xecX_E_NOT_AUTH) {
      fail(compCode, reason, VKRC_NOT_AUTHORIZED);
    } else if (rc == xecI_S_FAIL) {
      fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
    } else {
      record(rc, fn32::zifConnectToAgent, 2);
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    }
    return rc;
  }
  // 3. The session set.
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  rc = xcsConnectSharedMem(pcd->SecondSubpool, zslSESSION_SET_NAME, kSessionSetClass, &set, &block,
                           &mutex);
  if (rc == xecS_W_ALREADY_CONNECTED) {
    fail(compCode, reason, VKRC_ENVIRONMENT_ERROR);
    return VKRC_ENVIRONMENT_ERROR;
  }
  if (rc != 0) {
    record(rc, fn32::zifConnectToAgent, 3);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return krcE_UNEXPECTED_ERROR;
  }
  pcd->State |= zifSTATE_SESSION;
  LSAB* s = zslBlock<LSAB>(block);
  if (s == nullptr || memcmp(s->EyeCatcher, "LSAB", 4) != 0 ||
      memcmp(s->QMgrName, qmName, zslNAME_LEN) != 0 ||
      (known != nullptr && (known != s || !sameSet(set, sessionSet)))) {
    if (known != nullptr) traceName("pSessionAnchor_other->QMName = \"%.48s\"", known->QMgrName);
    DumpChain* chain = nullptr;
    if (s != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "SessionAnchor", s, 64);
    xcsPDCR(fn32::zifConnectToAgent, 4, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(), chain, 0);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return krcE_UNEXPECTED_ERROR;
  }
  labpSessionAnchor = s;
  sessionSet = set;
  // 4. The process anchor.
  if (labpProcessAnchor == nullptr) {
    rc = zutCreateProcessAnchor(pcd->SecondSubpool, &hsmsProcessAnchor_global);
    if (rc != 0 || labpProcessAnchor == nullptr) {
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      return rc != 0 ? rc : xecSTOP;
    }
    CreatedProcessAnchor_global = 1;
  }
  pcd->State |= zifSTATE_PROCESS_ANCHOR;
  // 5. The workload-management set.
  HSHMEMS wlm{};
  rc = xcsConnectSharedMem(pcd->Subpool, zlwSET_NAME, kWorkloadSetClass, &wlm, &block, &mutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) {
    record(rc, fn32::zifConnectToAgent, 5);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return rc;
  }
  workloadSet = wlm;
  pcd->State |= zifSTATE_WLM;
  // 6. The queue manager's status.
  u32 status = 0;
  rc = queueManagerStatus(&status);
  if (rc != 0) {
    record(rc, fn32::zifConnectToAgent, 6);
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    return rc;
  }
  if (status != kStatusRunning) {
    const VKLONG why = status == kStatusQuiescing ? VKRC_Q_MGR_QUIESCING
                       : status == kStatusEndingImmediate || status == kStatusEndingPreemptive
                           ? VKRC_Q_MGR_STOPPING
                           : VKRC_Q_MGR_NOT_AVAILABLE;
    fail(compCode, reason, why);
    return static_cast<xcsRC>(why);
  }
  // 7. The repository manager first, unless it need not be waited for.
  const ZXEA* ea = &s->Controller;
  const u32 eaState = std::atomic_ref<const u32>(ea->State).load(std::memory_order_acquire);
  if (ea->Mode != kControllerCreateMode && (eaState & kControllerRepositoryConnected) == 0 &&
      (pcd->ConnectOptions & zifCNO_REPOSITORY) == 0) {
    xtr_text(
        "Bouncing VKCONN from non-repository application because the repository has not yet "
        "connected");
    fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
    return VKRC_Q_MGR_NOT_AVAILABLE;
  }
  // 8. Counted, and the kernel data area made.
  ThreadCount_global += 1;
  pcd->State |= zifSTATE_COUNTED;
  initialiseContext(&pcd->FastPathData, pcd);
  // 9. The connection lock.
  if (pcdMutex == nullptr) {
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr || pthread_mutex_init(m, nullptr) != 0) {
      delete m;
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      return xecSTOP;
    }
    pcdMutex = m;
    CreatedPCDMutex_global = 1;
  }
  // 10, 11. Entered in the controller's list.
  return registerThread(pcd, compCode, reason);
}

}  // namespace

u32 zifLastStatus() { return lastStatus; }

XCS_API xcsRC zifConnectToAgent(const char* qmName, const char* prefix, const char* directory,
                                CLIAS* anchor, PCD* pcd, VKLONG, VKLONG* compCode,
                                VKLONG* reason) {
  XTR_FUNCTION(fn32::zifConnectToAgent);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const xcsRC rc = connectSteps(qmName, prefix, directory, pcd, compCode, reason);
  if (*compCode == VKCC_FAILED) {
    PCD* p = pcd;
    zifClearUpAgent(&p, anchor);
  }
  XTR_RETURN(*compCode == VKCC_FAILED ? (rc != 0 ? rc : xecSTOP) : xcsOK);
}

XCS_API xcsRC zifThreadCleanup(PCD*, CLIAS*) {
  XTR_FUNCTION(fn32::zifThreadCleanup);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zifBreakConnection(PCD* pcd) {
  XTR_FUNCTION(fn32::zifBreakConnection);
  if (pcd == nullptr || memcmp(pcd->EyeCatcher, "ZSTP", 4) != 0) XTR_RETURN(xcsOK);
  pcd->State |= zstPCD_BROKEN;
  xcsGuard<zutLocalLock> lock;
  PCD* p = pcd;
  zifClearUpAgent(&p, pCLIASAnchor);
  XTR_RETURN(lock.release());
}

XCS_API xcsRC zifClearUpAgent(PCD** pcdp, CLIAS*) {
  XTR_FUNCTION(fn32::zifClearUpAgent);
  PCD* pcd = pcdp != nullptr ? *pcdp : nullptr;
  if (pcd == nullptr || !hasSubpool(pcd->Subpool)) XTR_RETURN(xcsOK);
  XTR_PARMS("pPCD->State(%x)", pcd->State);
  auto take = [pcd](u32 bit) {
    const bool set = (pcd->State & bit) != 0;
    pcd->State &= ~bit;
    return set;
  };
  // 1. The kernel's thread state: only the owning thread's is ended here
  // (the kernel's and the entry layer's records are the calling thread's).
  if (take(zifSTATE_KERNEL) && pcd->OwnerThread == zutQueryThreadId()) {
    KernelCallerContext* c = &pcd->FastPathData;
    HQC connection = (pcd->State & zstPCD_CONNECTED) != 0 && c->EntryConnection != nullptr
                         ? c->EntryConnection->KernelConnection
                         : NULL_HQC;
    u32 cc = 0, rs = 0;
    kpiTerminate(c, &connection, &cc, &rs);
    c->EntryConnection = nullptr;
    zsqTerminate();
  }
  // 2. "WLMset".
  if (take(zifSTATE_WLM)) xcsDisconnectSharedMem(workloadSet);
  // 3. Counted.
  if (take(zifSTATE_COUNTED) && ThreadCount_global > 0) ThreadCount_global -= 1;
  // 4. The per-process services.
  xcsRC rc = 0;
  if (take(zifSTATE_SERVICES)) {
    rc = zifStopAllPlugServices(pcd->QMgrName, pcd->Subpool);
    if (rc != 0 && !zutIsStop(rc)) record(rc, fn32::zifClearUpAgent, 4);
  }
  bool failed = false;
  // 5. Out of the controller's list.
  if (take(zifSTATE_REGISTERED) && hasSubpool(pcd->SecondSubpool) &&
      labpSessionAnchor != nullptr) {
    failed = unregisterThread(pcd->OwnerThread) != 0;
  }
  if (!failed) {
    // 6. The connection lock.
    if (ThreadCount_global == 0 && CreatedPCDMutex_global == 1 && pcdMutex != nullptr) {
      pthread_mutex_destroy(pcdMutex);
      delete pcdMutex;
      pcdMutex = nullptr;
      CreatedPCDMutex_global = 0;
    }
    // 7. The process anchor.
    if (take(zifSTATE_PROCESS_ANCHOR) && ThreadCount_global == 0 &&
        CreatedProcessAnchor_global == 1) {
      rc = zutDestroyProcessAnchor(hsmsProcessAnchor_global);
      if (rc != 0) {
        record(rc, fn32::zifClearUpAgent, 8);
        failed = true;
      }
      labpProcessAnchor = nullptr;
      hsmsProcessAnchor_global = HSHMEMS{};
      CreatedProcessAnchor_global = 0;
    }
  }
  // 8. The session set.
  if (!failed && take(zifSTATE_SESSION)) {
    rc = xcsDisconnectSharedMem(sessionSet);
    if (rc == xecS_I_NO_OTHER_CONNS || ThreadCount_global == 0) {
      labpSessionAnchor = nullptr;
      sessionSet = HSHMEMS{};
    } else if (rc != 0) {
      record(rc, fn32::zifClearUpAgent, 9);
      failed = true;
    }
  }
  // 9. The thread destructor.
  if ((pcd->State & zstPCD_DESTRUCTOR) != 0) {
    xcsUnregisterDestructor(zstVKThreadDestructor, 1, pcd, 0);
    pcd->State &= ~zstPCD_DESTRUCTOR;
  }
  // 10. The subpools.
  if (!failed) {
    if (XIHT* t = xihThreadBlock(); t != nullptr) t->RecordQMName[0] = '\0';
    if (hasSubpool(pcd->SecondSubpool)) {
      xcsTerminate(pcd->SecondSubpool, xcsTERM_DETACH);
      pcd->SecondSubpool = xcsIC_NULL_SUBPOOL;
    }
    if (pcd->OwnSubpool != 0 && hasSubpool(pcd->Subpool)) {
      xcsTerminate(pcd->Subpool, xcsTERM_DETACH);
      pcd->Subpool = xcsIC_NULL_SUBPOOL;
      pcd->OwnSubpool = 0;
    }
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zifStartAllPlugServices(HSUBPOOL subpool, const char* qmName, void*) {
  XTR_FUNCTION(fn32::zifStartAllPlugServices);
  const LSAB* s = labpSessionAnchor;
  if (s == nullptr) XTR_RETURN(xecF_E_UNEXPECTED_RC);
  HSHMEMS set{};
  HSHMEMB header{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(subpool, kPlugSet, kPlugSetClass, &set, &header, &mutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) XTR_RETURN(rc);
  // Found by its name: it must be the set the session anchor names.
  const ZFPS* h = zslBlock<ZFPS>(header);
  if (h == nullptr || memcmp(h->EyeCatcher, "ZFPS", 4) != 0 || set.Shmid != s->PlugSet.Shmid ||
      header.Offset != s->PlugSetHeader.Offset) {
    if (rc == 0) xcsDisconnectSharedMem(set);
    record(xecF_E_INVALID_PARAMETER_VALUE, fn32::zifStartAllPlugServices, 1);
    XTR_RETURN(xecF_E_INVALID_PARAMETER_VALUE);
  }
  plugSet = set;
  plugSetKnown = true;
  struct Service {
    const char* Name;
    i32 Version;
    ZFSA* ZFPP::*Slot;
    u32 Data;
  };
  static constexpr Service kServices[] = {
      {zfpNAME_SERVICE, zfpNAME_SERVICE_VERSION, &ZFPP::NameService, zfpDATA_NAME},
      {zfpAUTHORIZATION_SERVICE, zfpAUTHORIZATION_SERVICE_VERSION, &ZFPP::AuthorizationService,
       zfpDATA_AUTHORIZATION},
  };
  for (const Service& p : kServices) {
    if (zfpPlugProcess.*p.Slot != nullptr) continue;
    rc = zfp_ss_start_service_process(subpool, qmName, header, p.Name, p.Version,
                                      &(zfpPlugProcess.*p.Slot), h->Data[p.Data]);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zifStopAllPlugServices(const char* qmName, HSUBPOOL) {
  XTR_FUNCTION(fn32::zifStopAllPlugServices);
  xcsRC result = 0;
  if (ThreadCount_global == 0 && plugSetKnown) {
    for (ZFSA** slot : {&zfpPlugProcess.UserIdService, &zfpPlugProcess.NameService,
                        &zfpPlugProcess.AuthorizationService}) {
      if (*slot == nullptr) continue;
      const xcsRC rc = zfp_ss_delete_service_process(qmName, slot);
      *slot = nullptr;
      if (result == 0) result = rc;
    }
  }
  if (plugSetKnown) {
    const xcsRC rc = xcsDisconnectSharedMem(plugSet);
    if (rc == xecS_I_NO_OTHER_CONNS || ThreadCount_global == 0) plugSetKnown = false;
    if (rc != 0 && rc != 0x20806070 && xcsRCSeverity(rc) != 0) result = zutWorse(result, rc);
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zifShutdownOnForce(PCD* pcd) {
  XTR_FUNCTION(fn32::zifShutdownOnForce);
  if (pcd == nullptr || (pcd->State & zstPCD_BROKEN) != 0) XTR_RETURN(VKRC_CONNECTION_BROKEN);
  u32 status = 0;
  const xcsRC rc = queueManagerStatus(&status);
  if (rc != 0) {
    if (!zutAlreadyReported(rc)) {
      record(rc, fn32::zifShutdownOnForce, 1);
      XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
    XTR_RETURN(rc);
  }
  lastStatus = status;
  if (status == kStatusRunning || status == kStatusQuiescing) XTR_RETURN(xcsOK);
  const bool spared = (pcd->ConnectOptions & zifCNO_WORK_THROUGH_END) != 0;
  if (status == kStatusEndingImmediate && spared) XTR_RETURN(xcsOK);
  if (status == kStatusEndingImmediate || status == kStatusEndingPreemptive) {
    if (!spared) {
      const xcsRC broken = zifBreakConnection(pcd);
      if (broken != 0) XTR_RETURN(broken);
    }
    XTR_RETURN(VKRC_Q_MGR_STOPPING);
  }
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Per Connection Data", pcd, sizeof *pcd);
  xcsPDCR(fn32::zifShutdownOnForce, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(status), chain, 0);
  XTR_RETURN(xecSTOP);
}
