// The start of the command server ktlpcsea for a queue manager, and the
// report whether it came up: pcmSPIStrCmdSvr for a command an
// administrator runs (the caller's user is checked, KTL_DEBUG_CSV may name
// a wrapper), pcmStartCommandServer for callers that are trusted already
// (the execution controller).  Starters meet in the control block of the
// set "PCSVRMEM" in the queue manager's "@ipcc" subpool (pcsvr.h): its set
// mutex, tried without waiting, serialises them, and the state and the
// running server's mutex (the set mutex of "PCSVRSEM", which the server
// holds for its whole life) tell a server that runs, starts or ends.
//
// Nothing read from the block is taken on trust: the server's mutex is
// tried through the starter's own connection to "PCSVRSEM" whatever the
// handle at offset 52 says, and the event the server posts is made afresh
// by each start, handed to the server as its third argument and closed
// again by the start, never reused from the block.  The block's post word
// decides between the server's post and the start's giving up, so that the
// event is not closed under a server about to post it (pcsvr.h).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcm.h"
#include "pcsvr.h"

namespace pcm {

namespace {

using pcs::ControlBlock;

constexpr u16 kIpccAttributes = 0x4101;
constexpr u16 kQMgrAttributes = 0x2202;
constexpr u32 kEventType = 3;
constexpr i32 kWaitMillis = 60000;
// A test build may shorten the wait for the server's post.
constexpr i32 kShortWaitMillis = 3000;
// The slices of the wait for a post the server has claimed.
constexpr i32 kClaimedSliceMillis = 500;
constexpr u16 kBinaryDirectoryMax = 4105;
// The warning a server ending with the queue manager gives.
constexpr u32 kQMgrStopping = 0x10008108;

struct Start {
  bool Admin;
  u32 Insert = 0;

  HSUBPOOL QMgr{}, Ipcc{};
  bool QMgrJoined = false, Joined = false;
  HSHMEMS Set{}, ServerSet{};
  bool SetConnected = false, ServerSetConnected = false;
  HMTX ServerMutex{};  // through this start's own connection to "PCSVRSEM"
  bool ServerMutexKnown = false;
  HMTX SetMutex{};
  bool SetMutexHeld = false;
  ControlBlock* Block = nullptr;
  HEV Event{};
  bool EventMade = false;
};

// Whether the caller belongs to the installation: root, the user "vkm",
// or a member of the group "vkm".  The user hook of the service-provider
// interface refuses nobody on this platform, and a server started for
// anybody else would run as somebody the queue manager does not trust.
bool installationCaller() {
  const uid_t uid = geteuid();
  if (uid == 0) return true;
  char buffer[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (xcsGetpwuid(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      strcmp(found->pw_name, "vkm") == 0)
    return true;
  group gr{};
  group* g = nullptr;
  if (xcsGetgrnam("vkm", &gr, buffer, sizeof buffer, &g) != 0 || g == nullptr) return false;
  const gid_t vkm = g->gr_gid;
  if (getegid() == vkm) return true;
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
  const int got = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == vkm) return true;
  return false;
}

u32 fail(Start& s, u32 result, u32 insert = 0) {
  s.Insert = insert;
  return result;
}

// The result of the busy case: what the state says.
u32 busy(i32 state, i32 mark) {
  switch (state) {
    case pcs::kRunning:
      return ocmRC_CSV_ALREADY_RUNNING;
    case pcs::kEnding:
      return ocmRC_CSV_STOPPING;
    case pcs::kStarting:
      return ocmRC_CSV_ALREADY_STARTING;
    default:
      return mark == pcs::kEndingMark ? ocmRC_CSV_STOPPING : ocmRC_CSV_ALREADY_STARTING;
  }
}

// Whether the server still holds its mutex, which it holds for its whole
// life; true when that cannot be told.
bool serverHoldsItsMutex(Start& s) {
  if (!s.ServerMutexKnown) {
    HSHMEMB unused{};
    const xcsRC rc =
        xcsConnectSharedMem(s.Ipcc, pcs::kServerSet, pcs::kSetClass, &s.ServerSet, &unused, &s.ServerMutex);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return true;
    s.ServerSetConnected = rc == 0;
    s.ServerMutexKnown = true;
  }
  const xcsRC rc = xcsRequestMutexSemFn(&s.ServerMutex, 0);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return true;
  xcsReleaseMutexSemFn(&s.ServerMutex);
  return false;
}

// The post of a server that claimed the post word before this start gave
// up: its next step.  Waited for while the server holds its mutex (it
// posts before it lets go), at most another full wait, since the word is
// open to the group.
xcsRC claimedPost(Start& s) {
  xcsRC rc = xecL_W_TIMEOUT;
  for (i32 waited = 0; waited < kWaitMillis; waited += kClaimedSliceMillis) {
    rc = xcsWaitEventSem(s.Event, kClaimedSliceMillis);
    if (rc != xecL_W_TIMEOUT) return rc;
    if (!serverHoldsItsMutex(s)) return xcsWaitEventSem(s.Event, 0);
  }
  return rc;
}

u32 run(Start& s, const char* qmName) {
  // 1. The name: 48 characters at most, cut at the first blank.
  char name[49] = {};
  if (qmName != nullptr) {
    const size_t n = strnlen(qmName, 48);
    memcpy(name, qmName, n);
    if (char* blank = strchr(name, ' '); blank != nullptr) *blank = '\0';
  }
  // 2. The caller's user.
  if (s.Admin) {
    VKLONG cc = 0, reason = 0;
    lpiQMUserInit(&cc, &reason);
    if (cc != VKCC_OK) {
      return reason == VKRC_NOT_AUTHORIZED ? ocmRC_NOT_AUTHORIZED
                                           : fail(s, ocmRC_UNEXPECTED_ERROR, static_cast<u32>(reason));
    }
    if (!installationCaller()) return ocmRC_NOT_AUTHORIZED;
  }
  // 3. The queue manager.
  char directory[49] = {};
  static thread_local char prefix[4096];
  prefix[0] = '\0';
  if (lpiObtainQMDetails(name, nullptr, directory, prefix) != 0 || directory[0] == '\0') {
    return ocmRC_Q_MGR_NOT_AVAILABLE;
  }
  if (char* blank = strchr(directory, ' '); blank != nullptr) *blank = '\0';

  // 4. Its "@ipcc" subpool.  The queue manager's own subpool is joined
  // first: only a thread joined to both has the wait event that the wait
  // for the server's post sleeps on.
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, directory, prefix, &s.QMgr);
  if (rc == 0 || rc == xecI_I_SYSTEM_INIT_DONE) {
    s.QMgrJoined = true;
  } else if (rc != xecI_I_ALREADY_INIT) {
    if (rc == xecS_E_NONE) return ocmRC_STORAGE_NOT_AVAILABLE;
    if (rc == xecS_E_MEM_SET_NOT_FOUND || rc == xecI_S_FAIL) return ocmRC_Q_MGR_NOT_AVAILABLE;
    return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
  const std::string ipcc = std::string(directory) + "/@ipcc";
  rc = xcsInitialize(xcsSCOPE_CONNECT, kIpccAttributes, ipcc.c_str(), prefix, &s.Ipcc);
  if (rc == 0 || rc == xecI_I_SYSTEM_INIT_DONE) {
    s.Joined = true;
  } else if (rc != xecI_I_ALREADY_INIT) {
    if (rc == xecS_E_NONE) return ocmRC_STORAGE_NOT_AVAILABLE;
    if (rc == xecS_E_MEM_SET_NOT_FOUND || (s.Admin && rc == xecI_S_FAIL)) return ocmRC_Q_MGR_NOT_AVAILABLE;
    return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
  }

  // 5. The control set, created or joined; its mutex tried, never waited for.
  HSHMEMB control{};
  rc = xcsCreateSharedMemSet2(s.Ipcc, pcs::kControlSet, nullptr, pcs::kSetClass, sizeof(ControlBlock),
                              sizeof(ControlBlock), xcsSHM_CLEAR | xcsSHM_MUTEX_OWNED, &s.Set,
                              &control, &s.SetMutex);
  void* address = nullptr;
  if (rc == 0) {
    s.SetConnected = true;
    s.SetMutexHeld = true;
    if (xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) {
      return fail(s, ocmRC_UNEXPECTED_ERROR, ocmRC_UNEXPECTED_ERROR);
    }
    s.Block = static_cast<ControlBlock*>(address);
    memset(s.Block, 0, sizeof *s.Block);
    s.Block->State = pcs::kStarting;
    s.Block->Event = NULL_HEV;
    s.Block->ServerMutex = NULL_HMTX;
    s.Block->Mark = pcs::kStarterMark;
    memcpy(s.Block->QMgrName, name, sizeof name);
  } else if (rc == xecS_E_SET_EXISTS) {
    rc = xcsConnectSharedMem(s.Ipcc, pcs::kControlSet, pcs::kSetClass, &s.Set, &control, &s.SetMutex);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
    s.SetConnected = rc == 0;
    if (xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) {
      return fail(s, ocmRC_UNEXPECTED_ERROR, ocmRC_UNEXPECTED_ERROR);
    }
    s.Block = static_cast<ControlBlock*>(address);
    rc = xcsRequestMutexSemFn(&s.SetMutex, 0);
    if (rc == xecL_W_TIMEOUT) return busy(s.Block->State, s.Block->Mark);
    if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
    s.SetMutexHeld = true;
    if (s.Admin ? s.Block->State == pcs::kNotRunning : s.Block->State != pcs::kRunning) {
      s.Block->State = pcs::kStarting;
    }
    s.Block->Mark = pcs::kStarterMark;
  } else if (rc == xecS_E_NO_SEG) {
    return ocmRC_STORAGE_NOT_AVAILABLE;
  } else {
    return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
  ControlBlock* b = s.Block;

  // 6. A server made its mutex: is it still held?  The set tells, not the
  // handle at 52, which anybody of the group may have rewritten.
  {
    HSHMEMB unused{};
    rc = xcsConnectSharedMem(s.Ipcc, pcs::kServerSet, pcs::kSetClass, &s.ServerSet, &unused, &s.ServerMutex);
    if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) {
      s.ServerSetConnected = rc == 0;
      s.ServerMutexKnown = true;
      rc = xcsRequestMutexSemFn(&s.ServerMutex, 0);
      if (rc == xecL_W_TIMEOUT) {
        switch (b->State) {
          case pcs::kRunning:
          case pcs::kEnding:
          case pcs::kStarting:
            return busy(b->State, b->Mark);
          default:
            return fail(s, ocmRC_UNEXPECTED_ERROR, ocmRC_UNEXPECTED_ERROR);
        }
      }
      if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
      // No server holds it: none runs.  The handle stays, so that the
      // next server knows that one ran before it.
      xcsReleaseMutexSemFn(&s.ServerMutex);
    } else if (rc != xecS_E_MEM_SET_NOT_FOUND) {
      return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
    }
  }

  // 7. The event the server posts: this start's own.
  rc = xcsCreateTypedEventSem(s.Ipcc, kEventType, 0, &s.Event);
  if (rc != 0) return rc == xecS_E_NONE ? ocmRC_STORAGE_NOT_AVAILABLE : fail(s, ocmRC_UNEXPECTED_ERROR, rc);
  s.EventMade = true;
  b->Event = s.Event;

  // 8. The block for this start.
  memcpy(b->QMgrName, name, sizeof name);
  b->Result = 0;
  b->Reason = 0;
  b->Words[0] = b->Words[1] = 0;
  b->State = pcs::kStarting;

  // 9. The program: the installation's binary directory.
  char bin[kBinaryDirectoryMax + 1] = {};
  u16 length = kBinaryDirectoryMax;
  if (xcsQueryValueForSubpool(s.Ipcc, 3, bin, &length) != 0 || length > kBinaryDirectoryMax) {
    b->State = pcs::kNotRunning;
    return fail(s, ocmRC_UNEXPECTED_ERROR, ocmRC_UNEXPECTED_ERROR);
  }
  bin[length] = '\0';
  std::string program = bin;
  if (!program.empty()) program += '/';
  program += pcs::kProgram;

  // 10. The start: the server, or in an administrator's start the wrapper
  // KTL_DEBUG_CSV names (started directly, never through a shell), with the
  // event of this start as the third argument: the server posts no other.
  const std::string arguments =
      std::string(pcs::kProgram) + '\0' + name + '\0' + pcs::eventToken(s.Event) + '\0' + '\0';
  const char* wrapper = s.Admin ? secure_getenv("KTL_DEBUG_CSV") : nullptr;
  if (wrapper != nullptr) {
    printf("%s %s %s\n", wrapper, pcs::kProgram, name);
    fflush(stdout);
    i32 unused = 0;
    xcsExecProgram(wrapper, 1, arguments.c_str(), nullptr, xprEXEC_DETACHED, 0, &unused);
  } else {
    i32 pid = 0;
    // The controller reaps and watches its own children; an administrator's
    // command leaves the server to the common services.
    rc = xcsExecProgram(program.c_str(), 1, arguments.c_str(), nullptr,
                        s.Admin ? xprEXEC_DETACHED : xprEXEC_ATTACHED, 0, &pid);
    if (rc != 0) {
      b->State = pcs::kNotRunning;
      if (rc == xecS_E_NONE || rc == xecP_E_NO_RESOURCE) return ocmRC_STORAGE_NOT_AVAILABLE;
      return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
    }
    b->ServerPid = pid;
  }

  // 11. The server's post.  A wait that ends without it claims the post
  // word before the event may be closed; a server that claimed it first is
  // about to post, and its post is waited for (pcsvr.h).
  const i32 wait = XCS_FAULT("pcm.cmdserver.wait") == XCS_FAULT_SHORT ? kShortWaitMillis : kWaitMillis;
  rc = xcsWaitEventSem(s.Event, wait);
  if (rc != 0 && !pcs::claimPost(b, pcs::kPostClaimedByStarter)) rc = claimedPost(s);
  if (rc != 0) {
    b->State = pcs::kRunning;
    if (s.Admin && rc == xecL_W_TIMEOUT) return fail(s, ocmRC_TIMED_OUT, 60);
    return fail(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
  if (b->Result == 0) {
    b->State = pcs::kRunning;
    return 0;
  }
  const i32 reason = b->Reason;
  if (reason == VKRC_OBJECT_IN_USE) return ocmRC_CMD_SVR_Q_OPEN;
  if (s.Admin) {
    if (reason == VKRC_Q_MGR_STOPPING) return kQMgrStopping;
    if (reason == VKRC_Q_MGR_QUIESCING) return ocmRC_Q_MGR_QUIESCING;
    if (reason == VKRC_Q_MGR_NOT_AVAILABLE) return ocmRC_Q_MGR_NOT_AVAILABLE;
  }
  b->State = pcs::kNotRunning;
  return fail(s, ocmRC_UNEXPECTED_ERROR, static_cast<u32>(reason));
}

// 12. Whatever happened: the set's mutex given back, the sets left, the
// subpool ended when this start joined it.
u32 cleanUp(Start& s, u32 result) {
  bool failed = false;
  if (s.EventMade) {
    // The block forgets the event before it goes.
    if (s.Block != nullptr && s.SetMutexHeld) s.Block->Event = NULL_HEV;
    xcsCloseEventSem(s.Event);
  }
  if (s.SetMutexHeld && xcsReleaseMutexSemFn(&s.SetMutex) != 0) failed = true;
  if (s.ServerSetConnected) {
    const xcsRC rc = xcsDisconnectSharedMem(s.ServerSet);
    if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) failed = true;
  }
  if (s.SetConnected) {
    const xcsRC rc = xcsDisconnectSharedMem(s.Set);
    if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) failed = true;
  }
  if (s.Joined) xcsTerminate(s.Ipcc, xcsTERM_DETACH);
  if (s.QMgrJoined) xcsTerminate(s.QMgr, xcsTERM_DETACH);
  if (failed && result == 0) {
    s.Insert = ocmRC_UNEXPECTED_ERROR;
    return ocmRC_UNEXPECTED_ERROR;
  }
  return result;
}

u32 startServer(const char* qmName, bool admin, u32* insert) {
  Start s{admin};
  const u32 result = cleanUp(s, run(s, qmName));
  if (insert != nullptr) *insert = s.Insert;
  return result;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY uint32_t pcmSPIStrCmdSvr(const char* QMgrName, void* Inserts) {
  XTR_FUNCTION(fn19::pcmSPIStrCmdSvr);
  u32 insert = 0;
  const u32 result = startServer(QMgrName, true, &insert);
  if (Inserts != nullptr) {
    XMSA* m = static_cast<XMSA*>(Inserts);
    *m = xcsMakeInserts(insert);
  }
  XTR_RETURN(result);
}

extern "C" VKSC_ENTRY uint32_t pcmStartCommandServer(const char* QMgrName, uint32_t* Insert) {
  XTR_FUNCTION(fn19::pcmStartCommandServer);
  u32 insert = 0;
  const u32 result = startServer(QMgrName, false, &insert);
  if (Insert != nullptr) *Insert = insert;
  XTR_RETURN(result);
}

extern "C" VKSC_ENTRY PcmProcessor* pcmProcessorFor(int32_t command) { return processorFor(command); }

extern "C" VKSC_ENTRY void pcmServeRequest(PcmContext* ctx, int32_t length, int32_t truncated) {
  XTR_FUNCTION(fn19::pcmServeRequest);
  const VKMD* md = ctx->pRequestMsgDesc;
  const u8* data = static_cast<const u8*>(ctx->pCommandBuffer);
  PcfHeader h{};
  if (length >= VKCFH_LENGTH && data != nullptr) memcpy(&h, data, sizeof h);
  ctx->Command = h.Command;
  ctx->RepliesSuppressed = 0;
  i32 putReason = 0, second = 0;
  auto respond = [&](i32 compCode, i32 reason, i32 control) {
    pcmSendNonDataReplyMsg(ctx, compCode, reason, 0, 0, control, &putReason, &second);
  };
  bool blankUser = true;
  for (char c : md->UserIdentifier) blankUser = blankUser && (c == ' ' || c == '\0');
  if (memcmp(md->Format, VKFMT_ADMIN, 8) != 0) {
    respond(VKCC_FAILED, VKRCCF_MD_FORMAT_ERROR, VKCFC_LAST);
  } else if (truncated != 0 || length < VKCFH_LENGTH || data == nullptr) {
    respond(VKCC_FAILED, VKRCCF_MSG_LENGTH_ERROR, VKCFC_LAST);
  } else if (blankUser) {
    // Nothing in the message names a requester: a blank one runs nothing.
    respond(VKCC_FAILED, VKRC_NOT_AUTHORIZED, VKCFC_LAST);
  } else {
    i32 compCode = VKCC_FAILED, reason = VKRCCF_COMMAND_FAILED;
    auto check = [&](bool ok, i32 why) {
      if (!ok) respond(VKCC_FAILED, why, VKCFC_NOT_LAST);
      return ok;
    };
    bool good = check(h.Type == VKCFT_COMMAND, VKRCCF_CFH_TYPE_ERROR);
    good = check(h.StrucLength == VKCFH_LENGTH, VKRCCF_CFH_LENGTH_ERROR) && good;
    good = check(h.Version == VKCFH_VERSION_1, VKRCCF_CFH_VERSION_ERROR) && good;
    good = check(h.ParameterCount >= 0, VKRCCF_CFH_PARM_COUNT_ERROR) && good;
    PcmProcessor* processor = good ? processorFor(h.Command) : nullptr;
    lastSentControl = -1;
    if (good && processor == nullptr) {
      check(false, VKRCCF_CFH_COMMAND_ERROR);
    } else if (processor != nullptr) {
      processor(ctx, length, static_cast<PcfHeader*>(ctx->pCommandBuffer), &compCode, &reason);
    }
    // The closing response, unless the last response sent was marked last
    // (a processor's data response, or a warning it answered itself).
    if (lastSentControl != VKCFC_LAST) respond(compCode, reason, VKCFC_LAST);
  }
  ctx->RepliesSuppressed = 0;

}
