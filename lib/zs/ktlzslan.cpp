// Session anchor of a queue manager: creating and destroying it for the
// control commands, the command thread data block, the test whether a queue
// manager runs, and the wait for processes still attached to the IPC
// subpool.  The anchor's layout and the status rules are in zsl.h; the
// status word itself is read and changed in lib/zu (ktlzapst).
#include <cstring>

#include "xcs.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

constexpr u32 kSetClass = 3;
// Options 13: clear the block, give it a mutex handed over held, and let
// the set grow.  Whoever makes the anchor (the controller, qmbuild,
// qmremove) makes the same one.
constexpr u32 kFirstBlockOptions = xcsSHM_CLEAR | xcsSHM_MUTEX_OWNED | xcsSHM_GROWABLE;
// ECEndPauseLen, preset before qm.ini is read.
constexpr u32 kEndPauseSlot = 18;
constexpr i32 kEndPause = 50000;
constexpr u32 kContextFlags = 7;

constexpr u16 kQMgrAttributes = 0x2202;   // non-persistent shared subpool
constexpr u16 kIpccAttributes = 0x4201;   // persistent shared subpool
constexpr u32 kIpccTries = 10;

// Copies s into a field of n bytes with its NUL; false when it does not fit.
bool copyString(char* field, size_t n, const char* s) {
  const size_t len = strnlen(s, n);
  if (len >= n) return false;
  memcpy(field, s, len);
  field[len] = '\0';
  return true;
}

// A common-services start that ends itself: xcsTerminate only for a start
// this object made (an earlier start of the same subpool stays).
class SubpoolStart {
 public:
  SubpoolStart(u16 attributes, const char* name, const char* prefix) {
    rc_ = xcsInitialize(xcsSCOPE_CONNECT, attributes, name, prefix, &subpool_);
    started_ = rc_ == 0;
    if (rc_ == xecI_I_ALREADY_INIT) rc_ = 0;
  }
  ~SubpoolStart() {
    if (started_) xcsTerminate(subpool_, xcsTERM_DETACH);
  }
  SubpoolStart(const SubpoolStart&) = delete;
  SubpoolStart& operator=(const SubpoolStart&) = delete;
  xcsRC rc() const { return rc_; }
  HSUBPOOL subpool() const { return subpool_; }

 private:
  HSUBPOOL subpool_{};
  xcsRC rc_;
  bool started_;
};

// Frees a process list of the common services.
void freeProcessList(xcsProcessListNode* p) {
  while (p != nullptr) {
    xcsProcessListNode* next = p->Next;
    xcsFreeMem(fn32::component, p);
    p = next;
  }
}

// Whether a live process other than this one is attached to the subpool
// (true also when the list cannot be read: the answer then stays).
bool otherProcessAttached(HSUBPOOL subpool) {
  xcsProcessListNode* list = nullptr;
  if (xcsGetProcessListForSubpool(subpool, &list) != 0) return true;
  const i32 self = xcsGetPid();
  bool other = false;
  for (const xcsProcessListNode* n = list; n != nullptr && !other; n = n->Next)
    other = n->ProcessId != self && xcsCheckProcess(n->ProcessId) == 0;
  freeProcessList(list);
  return other;
}

// The status of a running check, mapped to what zslCheckIfRunning answers.
xcsRC mapStatus(u32 status) {
  switch (status) {
    case zslSTATUS_RUNNING:
      return lpiRC_Q_MGR_RUNNING;
    case zslSTATUS_QUIESCING:
    case zslSTATUS_ENDING_IMMEDIATE:
    case zslSTATUS_ENDING_PREEMPTIVE:
      return lpiRC_CSPRC_Q_MGR_STOPPING;
    case zslSTATUS_BEING_REMOVED:
      return lpiRC_Q_MGR_BEING_REMOVED;
    case zslSTATUS_BEING_CREATED:
      return lpiRC_Q_MGR_BEING_CREATED;
    default:
      return VKRC_Q_MGR_NOT_AVAILABLE;
  }
}

void initController(ZXEA* ea, HSUBPOOL subpool, HSHMEMS set, const char* prefix) {
  memset(ea, 0, sizeof *ea);
  memcpy(ea->EyeCatcher, "ZXEA", 4);
  ea->Context.Subpool = subpool;
  ea->Context.DataThreadBlockHandle = NULL_HSHMEMB;
  ea->Context.ContextFlags = kContextFlags;
  ea->Context.LoadSubpool = xcsIC_NULL_SUBPOOL;
  ea->SessionSet = set;
  ea->ProcessId = static_cast<u32>(xcsGetPid());
  copyString(ea->DataPath, sizeof ea->DataPath, prefix);
}

}  // namespace

XCS_DATA_DEF LSAB* labpSessionAnchor = nullptr;

XCS_API xcsRC zslCreateSessionAnchor(HSUBPOOL subpool, const char* prefix, const char* qmName,
                                     const char* directoryName, u32 initialStatus,
                                     LSAB** anchor) {
  XTR_FUNCTION(fn32::zslCreateSessionAnchor);
  XTR_PARMS("QMgr(%s) Directory(%s) Status(%u)", qmName, directoryName, initialStatus);
  // Refuse what the anchor cannot hold before anything is created: a cut
  // name or prefix would point every process at another queue manager.
  if (strnlen(qmName, zslNAME_LEN + 1) > zslNAME_LEN ||
      strnlen(directoryName, zslNAME_LEN + 1) > zslNAME_LEN ||
      strnlen(prefix, sizeof(LSAB::Prefix)) >= sizeof(LSAB::Prefix)) {
    XTR_RETURN(zrcX_INVALID_PARMS);
  }
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsCreateSharedMemSet2(subpool, zslSESSION_SET_NAME, nullptr, kSetClass,
                                    zslSESSION_SET_SIZE, zslSESSION_ANCHOR_SIZE,
                                    kFirstBlockOptions, &set, &block, &mutex);
  if (rc != 0) XTR_RETURN(rc);
  void* p = nullptr;
  rc = xcsHSHMEMBtoPTRFn(&block, &p);
  if (rc != 0 || p == nullptr) {
    xcsReleaseMutexSemFn(&mutex);
    xcsDisconnectSharedMem(set);
    XTR_RETURN(rc != 0 ? rc : xecSTOP);
  }
  LSAB* a = static_cast<LSAB*>(p);
  a->SessionSet = set;
  zutCvtVKNameFromStr(qmName, a->QMgrName, zslNAME_LEN);
  copyString(a->QMgrNameString, sizeof a->QMgrNameString, qmName);
  copyString(a->DirectoryName, sizeof a->DirectoryName, directoryName);
  copyString(a->Prefix, sizeof a->Prefix, prefix);
  a->AuthorityMode = 0;
  memset(&a->Tuning, 0xFF, sizeof a->Tuning);
  a->Tuning.Value[kEndPauseSlot] = kEndPause;
  a->DataLayerMode = 0;
  a->StatusBlock.Status = initialStatus;
  a->StatusBlock.StatusMutex = mutex;
  a->StatusBlock.SessionSet = set;
  initController(&a->Controller, subpool, set, prefix);
  memcpy(a->EyeCatcher, "LSAB", 4);
  *anchor = a;
  labpSessionAnchor = a;
  const xcsRC rrc = xcsReleaseMutexSemFn(&mutex);
  if (rrc != 0 && !zutAlreadyReported(rrc)) {
    zutDoPDCROnCSError(rrc, fn32::zslCreateSessionAnchor, 1, nullptr);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslDestroySessionAnchor(LSAB** anchor) {
  XTR_FUNCTION(fn32::zslDestroySessionAnchor);
  LSAB* a = *anchor;
  if (a == nullptr) XTR_RETURN(xcsOK);
  const HSHMEMS set = a->SessionSet;
  if (xcsIsNullHSHMEMS(set)) XTR_RETURN(xcsOK);
  if (labpSessionAnchor == a) labpSessionAnchor = nullptr;
  xcsRC rc = xcsDisconnectSharedMem(set);
  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) rc = xcsDestroySharedMemSet(set, 0);
  if (xcsRCSeverity(rc) == 0) rc = 0;
  XTR_RETURN(rc);
}

XCS_API xcsRC zslInitThreadData(ZSLThreadData* data, HSUBPOOL subpool) {
  XTR_FUNCTION(fn32::zslInitThreadData);
  data->Version = 3;
  data->Minus1 = -1;
  data->Context.Subpool = subpool;
  data->Context.DataThreadBlock = nullptr;
  data->Context.DataThreadBlockHandle = NULL_HSHMEMB;
  data->Context.ContextFlags = kContextFlags;
  data->Context.EntryConnection = nullptr;
  data->Context.Reserved = 0;
  data->Context.LoadSubpool = xcsIC_NULL_SUBPOOL;
  zutGetTid(&data->ThreadId);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslCheckIfRunning(const char* directoryName, const char* prefix) {
  XTR_FUNCTION(fn32::zslCheckIfRunning);
  XTR_PARMS("Directory(%s)", directoryName);
  labpSessionAnchor = nullptr;
  SubpoolStart start(kQMgrAttributes, directoryName, prefix);
  if (start.rc() != 0) XTR_RETURN(VKRC_Q_MGR_NOT_AVAILABLE);

  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(start.subpool(), zslSESSION_SET_NAME, kSetClass, &set, &block,
                                 &mutex);
  // A connection this process already held is not ours to end.
  const bool connected = rc == 0;
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  if (rc != 0 || xcsIsNullHQC(mutex)) {
    if (connected) xcsDisconnectSharedMem(set);
    XTR_RETURN(VKRC_Q_MGR_NOT_AVAILABLE);
  }
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &p) != 0 || p == nullptr) {
    rc = xecSTOP;
  } else {
    labpSessionAnchor = static_cast<LSAB*>(p);
    rc = xcsRequestMutexSemFn(&mutex, -1);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      rc = memcmp(labpSessionAnchor->EyeCatcher, "LSAB", 4) == 0 ? 0 : xecSTOP;
      xcsReleaseMutexSemFn(&mutex);
    } else {
      rc = xecSTOP;
    }
  }
  if (rc == 0) {
    u32 status = 0;
    rc = zapInquireStatus(&status) == 0 ? mapStatus(status) : xecSTOP;
  }
  // A create or delete that was killed leaves its status behind: without a
  // live process of the queue manager's subpool other than this one, the
  // queue manager is not being created or deleted, and the next start or
  // delete goes on.
  if ((rc == lpiRC_Q_MGR_BEING_CREATED || rc == lpiRC_Q_MGR_BEING_REMOVED) &&
      !otherProcessAttached(start.subpool())) {
    rc = VKRC_Q_MGR_NOT_AVAILABLE;
  }
  labpSessionAnchor = nullptr;
  if (connected) xcsDisconnectSharedMem(set);
  XTR_RETURN(rc);
}

XCS_API xcsRC zslCheckIPCCSubpool(const char* ipccSubpool, const char* prefix,
                                  HSUBPOOL subpool) {
  XTR_FUNCTION(fn32::zslCheckIPCCSubpool);
  XTR_PARMS("Subpool(%s)", ipccSubpool);
  i32 self = 0;
  u16 length = sizeof self;
  xcsRC rc = xcsQueryValueForSubpool(subpool, 2, &self, &length);
  if (rc != 0) {
    if (!zutAlreadyReported(rc)) zutDoPDCROnCSError(rc, fn32::zslCheckIPCCSubpool, 109, nullptr);
    XTR_RETURN(rc);
  }
  for (u32 attempt = 1; attempt <= kIpccTries; ++attempt) {
    if (attempt > 1) xcsSleep(1);
    SubpoolStart start(kIpccAttributes, ipccSubpool, prefix);
    rc = start.rc();
    if (rc != 0) break;
    xcsProcessListNode* list = nullptr;
    rc = xcsGetProcessListForSubpool(start.subpool(), &list);
    if (rc == 0 && list != nullptr) {
      rc = lrcE_S_Q_MGR_STOPPED;
      if (attempt == kIpccTries) {
        xcsDisplayMessageForSubpool(subpool, zrc_CSPRC_IPCC_PROCESSES_REMAIN,
                                    xcsMakeInserts(), xcsDEST_STDERR);
        for (const xcsProcessListNode* n = list; n != nullptr; n = n->Next) {
          if (n->ProcessId == self) continue;
          xcsDisplayMessageForSubpool(subpool, zrc_CSPRC_IPCC_PROCESS,
                                      xcsMakeInserts(static_cast<u32>(n->ProcessId)),
                                      xcsDEST_STDERR);
        }
      }
    }
    freeProcessList(list);
    if (rc != lrcE_S_Q_MGR_STOPPED) break;
  }
  // No IPC subpool at all: nothing can be attached to it.
  if (rc == xecI_S_FAIL || rc == xecS_E_MEM_SET_NOT_FOUND) rc = 0;
  XTR_RETURN(rc);
}
