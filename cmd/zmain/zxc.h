// The execution controller qmexecctl: what its units share.  The controller
// anchor ZXEA is laid out in lib/zs/zsl.h (it is embedded in the session
// anchor, which every process of the queue manager reaches); this header
// has the meaning of its words, the controller's own process state, and
// the calls between the units.  README.md in this folder has the units,
// the states of the controller and its locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "kpi.h"
#include "xcs.h"
#include "xcsmutexlock.h"
#include "zcp.h"
#include "zimsg.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

// ---------------------------------------------------------------------------
// The controller anchor's words.
// ---------------------------------------------------------------------------

// ZXEA::State, one bit per resource made or condition met.  Changed by the
// main thread and by the supervision pass of the health thread: every
// change is one atomic or/and of the word (zxcSetState, zxcClearState).
inline constexpr u32 zxcIPCC_SUBPOOL = 0x1;
inline constexpr u32 zxcKERNEL_STARTED = 0x2;
inline constexpr u32 zxcPROCESS_ANCHOR = 0x4;
inline constexpr u32 zxcREQUEST_PIPE_MADE = 0x8;
inline constexpr u32 zxcREQUEST_PIPE_ATTACHED = 0x20;
inline constexpr u32 zxcSERVICES_STARTED = 0x80;
inline constexpr u32 zxcAGENT_TABLE_MUTEX = 0x100;
inline constexpr u32 zxcFAST_PATH_MUTEX = 0x400;
inline constexpr u32 zxcHEALTH_EVENT = 0x1000;
inline constexpr u32 zxcHEALTH_THREAD = 0x2000;
inline constexpr u32 zxcWLM_SET_UP = 0x4000;
inline constexpr u32 zxcREPOSITORY_STARTED = 0x8000;
inline constexpr u32 zxcREPOSITORY_STOPPING = 0x10000;  // asked to stop, or found ended
inline constexpr u32 zxcREPOSITORY_CONNECTED = 0x20000;
inline constexpr u32 zxcAUTHORITY_PROCESS = 0x40000;
inline constexpr u32 zxcAUTHORITY_ENDED = 0x80000;
inline constexpr u32 zxcFATAL_STOP = 0x100000;

// ZXEA::Mode: started to build the default objects (-c).
inline constexpr u32 zxcMODE_CREATE = 2;

// ZXEA::PendingStopType, and the end types of "ZMSH".
inline constexpr u32 zxcEND_CONTROLLED = 0;
inline constexpr u32 zxcEND_IMMEDIATE = 1;
inline constexpr u32 zxcEND_PREEMPTIVE = 2;
inline constexpr u32 zxcEND_NONE = 9;

// The queue manager object's start-stop event switch, in its record.
inline constexpr u32 zxcQMA_STRSTPEV = 320;

// Tuning slots the controller settles and reads (the session anchor's table).
inline constexpr u32 zxcTUNE_AGENT_HEARTBEAT = 14;
inline constexpr u32 zxcTUNE_APPL_HEARTBEAT = 15;
inline constexpr u32 zxcTUNE_EC_HEARTBEAT = 17;
inline constexpr u32 zxcTUNE_EC_END_PAUSE = 18;
inline constexpr u32 zxcTUNE_EC_END_AGENT_WAIT = 19;
inline constexpr u32 zxcTUNE_EC_END_IPCC_WAIT = 20;
inline constexpr u32 zxcTUNE_PLUG_SET_SIZE = 21;
inline constexpr u32 zxcTUNE_MAX_QDEPTH = 29;
inline constexpr u32 zxcTUNE_CLASS_MAP = 35;       // 35..37, one per connection kind
inline constexpr u32 zxcTUNE_CLASS_SOFT = 38;      // 38..40 soft connection limits
inline constexpr u32 zxcTUNE_CLASS_HARD = 41;      // 41..43 hard connection limits
inline constexpr u32 zxcTUNE_CLASS_THRESHOLD = 44; // 44..46 agent thresholds
inline constexpr u32 zxcTUNE_REFRESH_TIME = 47;
inline constexpr u32 zxcTUNE_SUB_LIFETIME = 48;
inline constexpr u32 zxcTUNE_PUB_LIFETIME = 49;
inline constexpr u32 zxcTUNE_GRACE_TIME = 50;
inline constexpr u32 zxcTUNE_MAINTAIN_TIME = 51;
inline constexpr u32 zxcTUNE_CLWL_MAX_CALLS = 52;
inline constexpr u32 zxcTUNE_OAM_HEARTBEAT = 53;
inline constexpr u32 zxcTUNE_CLUSTER_CACHE_TYPE = 60;

inline u32 zxcState(const ZXEA* ea) {
  return std::atomic_ref<const u32>(ea->State).load(std::memory_order_acquire);
}
inline bool zxcHasState(const ZXEA* ea, u32 bits) { return (zxcState(ea) & bits) != 0; }
inline void zxcSetState(ZXEA* ea, u32 bits) {
  std::atomic_ref<u32>(ea->State).fetch_or(bits, std::memory_order_acq_rel);
}
inline void zxcClearState(ZXEA* ea, u32 bits) {
  std::atomic_ref<u32>(ea->State).fetch_and(~bits, std::memory_order_acq_rel);
}

// A tuning value of the session anchor, as the controller settled it.
inline i32 zxcTuning(u32 slot) { return labpSessionAnchor->Tuning.Value[slot]; }

// ---------------------------------------------------------------------------
// The controller's own process state: what it keeps of its anchor's
// resources as addresses of this process (the anchor's words for them stay
// 0), and what it read at start.  Written by the main thread before the
// health thread starts and after it has stopped; the health thread reads it.
// ---------------------------------------------------------------------------
// The workload server as the controller keeps it: "WLMset" and its
// "ZLWL" block in this process, and the pid of the server it started (0
// while none runs).
struct ZLWL;
struct WorkloadServer {
  HSHMEMS Set{};
  bool SetMade = false;
  ZLWL* Block = nullptr;
  i32 Pid = 0;
};

struct zxcProcessState {
  HSUBPOOL Subpool{};          // the queue manager's subpool
  bool SubpoolStarted = false;
  KernelCallerContext Context{};  // the first argument of the controller's kernel calls
  ZCP2* RequestPipe = nullptr;    // the controller's end of "IPCCPSet"
  DSPM* StatusBlock = nullptr;    // the "DSPM" block
  void* RMConfig = nullptr;       // the resource-manager configuration of connect replies
  char QMName[zslNAME_LEN + 1] = {};
  char DataPath[zutPATH_LEN] = {};
  char DirectoryName[zslNAME_LEN + 1] = {};
  // The listening socket through which requesters are identified (-1
  // while there is none), and the identity of the request in hand as the
  // kernel reported it; Verified is false when no connection of the
  // request's pid came.
  i32 PeerSocket = -1;
  zcpPeer Requester{};
  bool RequesterVerified = false;
  // The agents this controller started (their pids), the only processes
  // it signals.
  std::vector<u32> AgentPids;
  // Set when all agents are being stopped: pipes are no longer given back
  // or recycled from then on.
  bool InhibitTidyUp = false;
  WorkloadServer Workload;
  // The stop code of the health thread's pass that ended the queue
  // manager (0 while there is none): the run's result.
  std::atomic<u32> HealthStop{0};
};
extern zxcProcessState zxcProcess;
// The controller anchor in this process; null until it is made, and again
// once it has been released.
extern ZXEA* pECAnchor;

// ---------------------------------------------------------------------------
// Calls between the units.  Component 34 is the controller's.
// ---------------------------------------------------------------------------

// A record of component 34 for an unexpected code, none for the stop class
// (zutAlreadyReported); the code itself is returned.  The chain is the
// call's to free: the record frees it, and without a record so does this.
xcsRC zxcReport(xcsRC rc, fn34::Row function, u32 probe, DumpChain* chain = nullptr);

// A cross-process mutex held for a scope: waited for without limit, a
// dead previous owner counting as obtained.
using zxcMutex = xcsGuard<xcsMutexLock>;

// The effective group of the "@ipcc" objects, held for a scope
// (ktlzxres).
class zxcIpccGroup {
 public:
  zxcIpccGroup();
  ~zxcIpccGroup();
  zxcIpccGroup(const zxcIpccGroup&) = delete;
  zxcIpccGroup& operator=(const zxcIpccGroup&) = delete;

 private:
  gid_t saved_;
  bool taken_ = false;
};

// Main and request loop (ktlzxma0, ktlzxmpa, ktlzxmc0, ktlzxmm0).
XCS_API xcsRC zxcGetECParms(int argc, char** argv, char* qmName, char* defaultQMName,
                            char* dataPath, char* dirName, u32* createFlag);
XCS_API xcsRC zxcSetECStatus(const char* name, u32 value);
// The request loop: runs until the queue manager has ended or must stop.
xcsRC zxcRequestLoop(ZXEA* ea);
XCS_API xcsRC zxcProcessMessage(ZXEA* ea, void* request);
XCS_API xcsRC zxcVKIRequest(ZXEA* ea, void* request);
XCS_API xcsRC zxcStartHealthThread(HSUBPOOL subpool);
XCS_API xcsRC zxcStopHealthThread(HSUBPOOL subpool);
XCS_API void* zxcHealthThread(void* event);

// Connecting applications to agents (ktlzxcag).
XCS_API xcsRC zxcConnectAgent(ZXEA* ea, const ZMSA* request, void** reply);
XCS_API xcsRC zxcCreateAGAnchorIPCC(ZXEA* ea, const ZMSA* request, ZXAB** agent);
XCS_API xcsRC zxcStartAgent(ZXEA* ea, ZXAB* agent);
XCS_API xcsRC zxcCreateParmFile(const char* fileName, ZXEA* ea, ZXAB* agent);
// The identity of the request in hand (ktlzxmc0): 0 with zxcProcess's
// Requester filled in, or zrcC_E_TIMEOUT / zrcC_E_NO_RESOURCE.
xcsRC zxcVerifyRequester(u32 pid);
// Whether a verified user may act for others or end the queue manager:
// root, the installation's user, or the controller's own user.
bool zxcTrustedUser(u32 uid);
// The connections an agent anchor counts (the request loop's test whether
// the repository manager holds the last one).
u32 zxcAgentConnections(const HSHMEMB& agentAnchor);

// Ending the queue manager (ktlzxend).
XCS_API xcsRC zxcShutdownEC(ZXEA* ea, const ZMSH* request, void** reply);
XCS_API xcsRC zxcQuiesceStopLQM(ZXEA* ea);
XCS_API xcsRC zxcForceStopLQM(ZXEA* ea);
XCS_API xcsRC zxcPanicStopLQM(ZXEA* ea);
XCS_API xcsRC zxcShutdownPipes(ZXEA* ea);

// Installable services (ktlzxpls).
XCS_API xcsRC zxcStartAllPlugServices(HSUBPOOL subpool, const char* dataPath, const char* qmName);
XCS_API xcsRC zxcStopAllPlugServices(void);

// Resources and anchors (ktlzxres).
XCS_API xcsRC zxcCreateECResources(HSUBPOOL subpool, const char* qmName, const char* dataPath,
                                   const char* dirName, const char* defaultQMName, u32 create,
                                   ZXEA** anchor);
XCS_API xcsRC zxcCreateLQMAnchors(HSUBPOOL subpool, const char* qmName, const char* dataPath,
                                  const char* dirName, const char* defaultQMName, ZXEA** anchor);
XCS_API xcsRC zxcPostInitialiseSetup(ZXEA* ea, void** cacheHandle);
XCS_API xcsRC zxcCleanUp(ZXEA* ea, const char* dataPath, const char* dirName, void* cacheHandle);
XCS_API xcsRC zxcUpdateStatusIniFile(const char* dataPath, const char* dirName, u32 index);
XCS_API xcsRC zxcInquireAndUpdateStatus(u32 mask, u32 newStatus, i32 delta1, i32 delta2,
                                        u32* status, i32* counter1, i32* counter2);
// Settles the controller's tuning values in the session anchor's table.
void zxcSettleTuning(TuningValues& t);

// Server processes (ktlzxsrv).
// fast: the exit mode FAST (flags 1 and 8: the exit runs in the caller).
XCS_API xcsRC zxcSetupWLMServer(ZXEA* ea, u32 fast);
XCS_API xcsRC zxcStartWLMServer(ZXEA* ea);
XCS_API xcsRC zxcStopWLMServer(ZXEA* ea);
XCS_API xcsRC zxcKillWLMServer(ZXEA* ea);
XCS_API xcsRC zxcCleanupWLMServer(void);
XCS_API xcsRC zxcSetupRepository(ZXEA* ea);
XCS_API xcsRC zxcStartRepository(ZXEA* ea);
XCS_API xcsRC zxcStopRepository(ZXEA* ea);
XCS_API u32 zxcRepositoryFinished(ZXEA* ea);
XCS_API xcsRC zxcKillRepository(ZXEA* ea);
XCS_API xcsRC zxcCleanupRepository(ZXEA* ea, void* cacheHandle);
XCS_API xcsRC zxcStartChannelInitiator(ZXEA* ea);
// 1 when the first length characters (or all up to the end) are white
// space, also for an empty text or a length of 0 or less.
XCS_API u32 myBlankCheck(const char* text, i32 length);
// Whether a debugging file of the working directory may be obeyed: a
// regular file, not a link, of root or the installation's user, in a
// directory nobody else may write.
bool zxcDebugFileTrusted(const char* name);
// The full path of a program in the installation's program directory
// (empty when the directory cannot be had or is not absolute); an argument
// list as xcsExecProgram takes it (NUL-separated, an empty string last);
// the same list joined by blanks, as the debugging lines print it.
std::string zxcProgramPath(const char* program);
std::string zxcArgumentBlock(const std::vector<std::string>& args);
std::string zxcCommandLine(const std::vector<std::string>& args);

// The command server (ktlzxcsv): started on a thread of its own once the
// queue manager runs (never in create mode), checked and started again by
// the supervision pass, waited for and, when kill is true and it still
// runs, killed at the end of the run.
void zxcStartCommandServer(ZXEA* ea);
void zxcCheckCommandServer(ZXEA* ea);
void zxcEndCommandServer(ZXEA* ea, bool kill);

// Cluster cache and channel status at start-up (ktlzxcst).
XCS_API xcsRC zxcCreateRepositoryCache(ZXEA* ea, HQC connection, void** cacheHandle);
XCS_API xcsRC zxcRestoreChannelStatus(ZXEA* ea, HQC connection, void* cacheHandle);
struct RWRK;
struct rfiCacheHeader;
struct rfiCacheShell;
XCS_API xcsRC zxcCreateCacheShell(ZXEA* ea, RWRK* work, const rfiCacheHeader* image,
                                  rfiCacheShell** cacheHandle);
XCS_API xcsRC zxcRestoreCache(ZXEA* ea, HQC connection, HQC object, RWRK* work,
                              rfiCacheShell* cache);

// Supervising children and agents (ktlzxsup).
XCS_API xcsRC zxcProcessChildren(ZXEA* ea, u32 mode);
XCS_API xcsRC zxcStopAgents(ZXEA* ea);
// The caller of these two holds the agent anchor's mutex.
XCS_API xcsRC zxcCheckVKDISC(ZXEA* ea, ZXAB* agent, ZXAC* block);
XCS_API xcsRC zxcDeleteAgentConnData(ZXEA* ea, ZXAB* agent, ZXAC* block);
// The caller holds the agent-table mutex.
XCS_API xcsRC zxcCleanUpAgent(ZXEA* ea, ZXAB* agent);
