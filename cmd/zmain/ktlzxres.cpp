// The controller's resources and anchors: the session anchor set
// "zutSESSANC" with the session anchor and the controller anchor ZXEA in
// it, the controller's process anchor, the interface subpool "@ipcc", the
// status set "DMEMSET", the request pipe "IPCCPSet" and the installable
// services; the tuning values the controller and its servers use; the
// controller's one kernel connection after the start; the release of it all
// at the end of the run, guided by the anchor's state bits; and the two
// records of the queue manager's status (the status word with its "DSPM"
// mirror, and qmstatus.ini).
//
// "@ipcc" is not open to everybody: its sets, pipes and semaphores are
// 0660, of the restricted-mode application group when qm.ini names one,
// else of the installation's group.  A user outside that group cannot
// start the interface library's subpool.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "aoc.h"
#include "zxc.h"

namespace {

constexpr u16 kIpccAttributes = 0x4001;  // persistent; not open to everybody
constexpr u32 kStatusSetClass = 3;
constexpr u32 kStatusBlockOptions = xcsSHM_CLEAR | xcsSHM_MUTEX;
constexpr u32 kMutexBlockOptions = xcsSHM_MUTEX;
constexpr u32 kContextFlags = 7;
constexpr char kInstallationGroup[] = "vkm";
constexpr char kStatusStanza[] = "QueueManagerStatus";

// The controller's tuning rules, in the order they are settled.
constexpr zslTuningRule kRules[] = {
    {zxcTUNE_EC_HEARTBEAT, 10, 5, 10, 600},
    {zxcTUNE_EC_END_IPCC_WAIT, 100, 10, 5, 300},
    {zxcTUNE_EC_END_AGENT_WAIT, 720, 20, 20, 10000},
    {zxcTUNE_EC_END_PAUSE, 50000, 10000, 10000, 10000000},
    {zxcTUNE_AGENT_HEARTBEAT, 10, 5, 10, 600},
    {zxcTUNE_APPL_HEARTBEAT, 10, 5, 10, 600},
    {zxcTUNE_OAM_HEARTBEAT, 10, 5, 10, 600},
    {zxcTUNE_MAX_QDEPTH, 640000, 1000, 640000, 2000000},
};
constexpr zslTuningRule kClusterRules[] = {
    {zxcTUNE_CLWL_MAX_CALLS, 100, 1, 10, 100000},
    {zxcTUNE_CLUSTER_CACHE_TYPE, 1, 1, 0, 1},
    {zxcTUNE_REFRESH_TIME, 2332800, 1, 1, 31536000},
    {zxcTUNE_SUB_LIFETIME, 2592000, 1, 1, 31536000},
    {zxcTUNE_PUB_LIFETIME, 2592000, 1, 1, 31536000},
    {zxcTUNE_GRACE_TIME, 5184000, 1, 1, 31536000},
    {zxcTUNE_MAINTAIN_TIME, 3600, 1, 1, 31536000},
};

std::string ipccName(const char* dirName) { return std::string(dirName) + "/@ipcc"; }

}  // namespace

// The group "@ipcc"'s objects belong to: the application group of
// restricted mode when qm.ini names one that exists, else the
// installation's.  The objects are made under that effective group, held
// only while they are made: root and a controller whose group it is can,
// anybody else keeps its own group (the objects are 0660 all the same).
// The programs the controller starts never inherit it, so none of them
// starts with a real and effective group that differ.
zxcIpccGroup::zxcIpccGroup() : saved_(getegid()) {
  const char* name = kInstallationGroup;
  char app[16] = {};
  if (const auto* rm = zslSessionBlock<RestrictedModeBlock>(&LSAB::RestrictedMode); rm != nullptr) {
    memcpy(app, rm->Group, sizeof rm->Group);
    app[sizeof rm->Group - 1] = '\0';
    if (app[0] != '\0' && app[0] != ' ' && getgrnam(app) != nullptr) name = app;
  }
  const struct group* g = getgrnam(name);
  if (g == nullptr || g->gr_gid == saved_) return;
  if (setegid(g->gr_gid) == 0) {
    taken_ = true;
  } else {
    xtr_text("@ipcc keeps the controller's own group");
  }
}

zxcIpccGroup::~zxcIpccGroup() {
  if (taken_ && setegid(saved_) != 0) xtr_text("the controller's own group not taken back");
}

namespace {

// <data path>[/]qmgrs/<directory name>/qmstatus.ini
std::string statusFile(const char* dataPath, const char* dirName) {
  std::string p = dataPath;
  if (p.empty() || p.back() != '/') p += '/';
  return p + "qmgrs/" + dirName + "/qmstatus.ini";
}

// The kernel context as the controller's kernel calls take it.
void fillContext(KernelCallerContext& c, HSUBPOOL subpool, HSUBPOOL ipcc) {
  c = KernelCallerContext{};
  c.Subpool = subpool;
  c.DataThreadBlockHandle = NULL_HSHMEMB;
  c.ContextFlags = kContextFlags;
  c.LoadSubpool = ipcc;
}

}  // namespace

void zxcSettleTuning(TuningValues& t) {
  for (const zslTuningRule& r : kRules) zslSettleTuning(t, r);
  for (u32 c = 0; c < 3; ++c) {
    zslSettleTuning(t, {zxcTUNE_CLASS_MAP + c, static_cast<i32>(c), 1, 0, 2});
    zslSettleTuning(t, {zxcTUNE_CLASS_SOFT + c, 63, 1, 1, 64});
    zslSettleTuning(t, {zxcTUNE_CLASS_HARD + c, 64, 1, 1, 64});
    zslSettleTuning(t, {zxcTUNE_CLASS_THRESHOLD + c, 500, 1, 1, 9999});
    i32& soft = t.Value[zxcTUNE_CLASS_SOFT + c];
    const i32 hard = t.Value[zxcTUNE_CLASS_HARD + c];
    if (hard < soft) soft = hard;
  }
  for (const zslTuningRule& r : kClusterRules) zslSettleTuning(t, r);
}

XCS_API xcsRC zxcCreateLQMAnchors(HSUBPOOL subpool, const char* qmName, const char* dataPath,
                                  const char* dirName, const char* defaultQMName, ZXEA** anchor) {
  XTR_FUNCTION(fn34::zxcCreateLQMAnchors);
  *anchor = nullptr;
  labpSessionAnchor = nullptr;
  labpProcessAnchor = nullptr;
  // The one routine that makes a session anchor, also for qmbuild and
  // qmremove: its status block, names, tuning presets and a fresh ZXEA.
  LSAB* s = nullptr;
  xcsRC rc = zslCreateSessionAnchor(subpool, dataPath, qmName, dirName, zslSTATUS_STARTING, &s);
  if (rc != 0) XTR_RETURN(rc);
  ZXEA* ea = &s->Controller;
  memcpy(ea->DefaultQMgrName, defaultQMName, sizeof ea->DefaultQMgrName);
  *anchor = ea;
  rc = xcsAllocateMemBlock(s->SessionSet, 2, kMutexBlockOptions, &ea->AgentTableBlock,
                           &ea->AgentTableMutex);
  if (rc != 0) XTR_RETURN(rc);
  zxcSetState(ea, zxcAGENT_TABLE_MUTEX);
  rc = xcsAllocateMemBlock(s->SessionSet, 2, kMutexBlockOptions, &ea->FastPathMutexBlock,
                           &ea->FastPathMutex);
  if (rc != 0) XTR_RETURN(rc);
  ea->FastPathFirst = NULL_HSHMEMB;
  zxcSetState(ea, zxcFAST_PATH_MUTEX);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcCreateECResources(HSUBPOOL subpool, const char* qmName, const char* dataPath,
                                   const char* dirName, const char* defaultQMName, u32 create,
                                   ZXEA** anchor) {
  XTR_FUNCTION(fn34::zxcCreateECResources);
  ZXEA* ea = nullptr;
  xcsRC rc = zxcCreateLQMAnchors(subpool, qmName, dataPath, dirName, defaultQMName, &ea);
  *anchor = ea;
  if (rc != 0) XTR_RETURN(rc);
  LSAB* s = labpSessionAnchor;

  rc = zutReadQMIniFile(1, subpool, qmName, &ea->ChinitWanted);
  if (rc != 0) XTR_RETURN(rc);
  zxcSettleTuning(s->Tuning);
  rc = zcpInitTuningParms();
  if (rc != 0) XTR_RETURN(rc);

  HSHMEMS processSet{};
  rc = zutCreateProcessAnchor(subpool, &processSet);
  if (rc != 0) XTR_RETURN(rc);
  ea->ProcessAnchorSet = processSet;
  ea->ProcessAnchorBlock = labpProcessAnchor->BlockHandle;
  zxcSetState(ea, zxcPROCESS_ANCHOR);
  if (XIHT* t = xihQueryThreadEntry(); t != nullptr) {
    snprintf(t->RecordQMName, sizeof t->RecordQMName, "%s", qmName);
  }

  // Held until the request pipe is attached; the installable services
  // start under the controller's own group.
  std::optional<zxcIpccGroup> group(std::in_place);
  const std::string ipcc = ipccName(dirName);
  rc = xcsInitialize(xcsSCOPE_CREATE, kIpccAttributes, ipcc.c_str(), dataPath, &ea->IpccSubpool);
  if (rc != 0) XTR_RETURN(rc);
  zxcSetState(ea, zxcIPCC_SUBPOOL);

  HSHMEMS statusSet{};
  HSHMEMB statusBlock{};
  HMTX statusMutex{};
  rc = xcsCreateSharedMemSet2(ea->IpccSubpool, zslSTATUS_SET_NAME, nullptr, kStatusSetClass,
                              sizeof(DSPM), sizeof(DSPM), kStatusBlockOptions, &statusSet,
                              &statusBlock, &statusMutex);
  if (rc != 0) XTR_RETURN(rc);
  DSPM* d = zslBlock<DSPM>(statusBlock);
  if (d == nullptr) XTR_RETURN(xecSTOP);
  {
    zxcMutex lock(&statusMutex);
    if (lock.rc() != 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Controller Anchor", ea, sizeof *ea);
      zxcReport(lock.rc(), fn34::zxcCreateECResources, 1, chain);
    }
    memcpy(d->EyeCatcher, "DSPM", 4);
    d->Status = zslSTATUS_STARTING;
    i32 pid = 0;
    u16 length = sizeof pid;
    xcsQueryValueForSubpool(ea->IpccSubpool, 2, &pid, &length);
    d->ControllerPid = static_cast<u32>(pid);
    d->Mutex = statusMutex;
  }
  zxcProcess.StatusBlock = d;

  rc = xcsRestoreSubpoolManagedSetList(ea->IpccSubpool, dataPath, dirName);
  if (rc != 0) XTR_RETURN(rc);
  fillContext(zxcProcess.Context, subpool, ea->IpccSubpool);
  ea->Context.Subpool = subpool;
  ea->Context.DataThreadBlock = 0;
  ea->Context.DataThreadBlockHandle = NULL_HSHMEMB;
  ea->Context.ContextFlags = kContextFlags;
  ea->Context.EntryConnection = 0;
  ea->Context.Reserved = 0;
  ea->Context.LoadSubpool = ea->IpccSubpool;

  rc = zcpCreatePipe(ea->IpccSubpool, zcpREQUEST_PIPE, NULL_HSHMEMS, 0, &ea->RequestPipe,
                     zcpPIPE_EXCLUSIVE, &ea->RequestMsgSet, zxcTuning(zxcTUNE_APPL_HEARTBEAT));
  if (rc != 0) XTR_RETURN(rc);
  zxcSetState(ea, zxcREQUEST_PIPE_MADE);
  rc = zcpAttachPipe(ea->IpccSubpool, nullptr, ea->RequestPipe, zcpRESPONDER,
                     &zxcProcess.RequestPipe, zxcTuning(zxcTUNE_EC_HEARTBEAT), 0);
  if (rc != 0) XTR_RETURN(rc);
  zxcSetState(ea, zxcREQUEST_PIPE_ATTACHED);
  // Made under "@ipcc"'s group: requesters of that group may connect.
  rc = zcpCreatePeerSocket(dataPath, dirName, &zxcProcess.PeerSocket);
  if (rc != 0) XTR_RETURN(zxcReport(rc, fn34::zxcCreateECResources, 2));
  group.reset();

  rc = zxcStartAllPlugServices(ea->IpccSubpool, dataPath, qmName);
  // Started in part is started: the stop takes back what there is.
  zxcSetState(ea, zxcSERVICES_STARTED);
  if (rc != 0) XTR_RETURN(rc);
  ea->PendingStopType = zxcEND_NONE;
  if (create != 0) ea->Mode = zxcMODE_CREATE;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcPostInitialiseSetup(ZXEA* ea, void** cacheHandle) {
  XTR_FUNCTION(fn34::zxcPostInitialiseSetup);
  *cacheHandle = nullptr;
  const LQH* qm = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
  const bool events = qm != nullptr && aocAttrWord(qm->Attributes, zxcQMA_STRSTPEV) != 0;
  // The kernel's own connection: an identity of twelve NUL bytes in the
  // process that started the kernel.
  u8 identity[52] = {};
  char applName[28] = {};
  u8 account[32] = {};
  HQC connection = NULL_HQC;
  u32 number = 0, cc = 0, reason = 0;
  kpiVKCONN(&zxcProcess.Context, identity, applName, account, 0, 0, 0, labpSessionAnchor->QMgrName,
            0, 0, &connection, &number, &cc, &reason);
  if (cc > 1) XTR_RETURN(zapE_UNEXPECTED_ERROR);
  if (events) kpiStartStopEvent_internal(&zxcProcess.Context, connection, 4);
  zxcCreateRepositoryCache(ea, connection, cacheHandle);
  zxcRestoreChannelStatus(ea, connection, *cacheHandle);
  u32 left = 0;
  kpiVKDISC(&zxcProcess.Context, &connection, 0, &left, &cc, &reason);
  if (cc != 0) {
    zxcReport(reason != 0 ? reason : xecF_E_UNEXPECTED_RC, fn34::zxcPostInitialiseSetup, 1);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcCleanUp(ZXEA* ea, const char* dataPath, const char* dirName, void* cacheHandle) {
  XTR_FUNCTION(fn34::zxcCleanUp);
  if (ea == nullptr) XTR_RETURN(xcsOK);
  LSAB* s = labpSessionAnchor;
  auto take = [ea](u32 bit) {
    const bool had = zxcHasState(ea, bit);
    zxcClearState(ea, bit);
    return had;
  };
  if (zxcHasState(ea, zxcREQUEST_PIPE_ATTACHED)) zcpShutdownPipe(ea->RequestPipe, nullptr);
  // The helper programs the kernel started: a pid in shared memory is
  // signalled only when it is a live child of this process.
  for (HelperProcessSlot& h : s->Helpers) {
    if (h.State != 1 || h.ProcessId == 0) continue;
    i32 pid = static_cast<i32>(h.ProcessId);
    if (waitpid(pid, nullptr, WNOHANG) == 0) xcsKillProgram(&pid);
  }
  if (take(zxcSERVICES_STARTED)) zxcStopAllPlugServices();
  if (take(zxcREQUEST_PIPE_ATTACHED)) {
    zcpDetachPipe(zxcProcess.RequestPipe, zcpRESPONDER, 0);
    zxcProcess.RequestPipe = nullptr;
  }
  if (zxcProcess.PeerSocket >= 0) {
    zcpRemovePeerSocket(dataPath, dirName, zxcProcess.PeerSocket);
    zxcProcess.PeerSocket = -1;
  }
  if (take(zxcWLM_SET_UP)) zxcCleanupWLMServer();
  // The repository manager's event is taken back once it exists, also when
  // the start after it failed.
  if (take(zxcREPOSITORY_STARTED) || !xcsIsNullHQC(s->RepositoryEvent)) {
    zxcCleanupRepository(ea, cacheHandle);
  }
  if (take(zxcIPCC_SUBPOOL)) {
    zxcProcess.StatusBlock = nullptr;
    xcsSaveSubpoolManagedSetList(ea->IpccSubpool, dataPath, dirName);
    xcsTerminate(ea->IpccSubpool, xcsTERM_DETACH);
  }
  const HSHMEMS set = s->SessionSet;
  if (take(zxcPROCESS_ANCHOR)) zutDestroyProcessAnchor(ea->ProcessAnchorSet);
  if (take(zxcAGENT_TABLE_MUTEX)) xcsFreeMemBlock(set, ea->AgentTableBlock);
  if (take(zxcFAST_PATH_MUTEX)) xcsFreeMemBlock(set, ea->FastPathMutexBlock);
  // The controller anchor goes with the set.
  labpSessionAnchor = nullptr;
  xcsDisconnectSharedMem(set);
  xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcUpdateStatusIniFile(const char* dataPath, const char* dirName, u32 index) {
  XTR_FUNCTION(fn34::zxcUpdateStatusIniFile);
  XTR_PARMS("Index(%u)", index);
  if (dataPath == nullptr || dirName == nullptr || dataPath[0] == '\0' || dirName[0] == '\0') {
    XTR_RETURN(xcsOK);
  }
  // A test build fails the write here as a status file that cannot be
  // edited fails it.
  if (XCS_FAULT("zxc.statusfile") == XCS_FAULT_FAIL) XTR_RETURN(xecU_E_INI_FILE_ERROR);
  const std::string file = statusFile(dataPath, dirName);
  QMStatusRecord record{};
  record.Action = zutQMSTATUS_UPDATE;
  record.CurrentStatus = index;
  record.Selector = 0;
  xcsRC rc = xcsBrowseIniCallback(file.c_str(), 1, &record, kStatusStanza, zutQMStatusCallback, 0);
  if (rc == 0 && record.Result != 0 && record.Result != xecU_W_KEY_NOT_FOUND) {
    XTR_RETURN(zxcReport(record.Result, fn34::zxcUpdateStatusIniFile, 1));
  }
  const bool missing = rc == xecU_E_INI_FILE_NOT_FOUND || rc == xecU_W_KEY_NOT_FOUND ||
                       (rc == 0 && record.Result == xecU_W_KEY_NOT_FOUND);
  if (!missing) XTR_RETURN(rc);
  // Only a queue manager that runs gains the stanza.
  if (index != 0) XTR_RETURN(xcsOK);
  StanzaLine* first = nullptr;
  StanzaLine* line = nullptr;
  rc = zutAllocateStanzaLine(&first, xcsLINE_STANZA, kStatusStanza, nullptr);
  if (rc == 0) rc = zutAllocateStanzaLine(&line, xcsLINE_ATTRIBUTE, "CurrentStatus", "Running");
  if (rc == 0) {
    first->Next = line;
    rc = xcsAddStanza(file.c_str(), first, 0);
  } else if (line != nullptr) {
    zutwFreeStanzaLines(line);
  }
  zutwFreeStanzaLines(first);
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcInquireAndUpdateStatus(u32 mask, u32 newStatus, i32 delta1, i32 delta2,
                                        u32* status, i32* counter1, i32* counter2) {
  XTR_FUNCTION(fn34::zxcInquireAndUpdateStatus);
  XTR_PARMS("NewStatus(%u)", newStatus);
  const xcsRC rc = zapInquireAndUpdateStatus(mask, newStatus, delta1, delta2, status, counter1,
                                             counter2);
  DSPM* d = zxcProcess.StatusBlock;
  if (rc == 0 && d != nullptr) {
    zxcMutex lock(&d->Mutex);
    if (lock.rc() != 0) {
      DumpChain* chain = nullptr;
      if (pECAnchor != nullptr) {
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "Controller Anchor", pECAnchor, sizeof(ZXEA));
      }
      zxcReport(lock.rc(), fn34::zxcInquireAndUpdateStatus, 1, chain);
    }
    d->Status = *status;
  }
  XTR_RETURN(rc);
}
