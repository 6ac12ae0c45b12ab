// qmagent, the agent: runs applications' connections against the kernel,
// one thread per connection (or, single-threaded, its one connection on its
// main thread).  The controller starts it as "qmagent -m<QM> -fip<n>" after
// it wrote the parameter file startprm/ip<n>; this unit reads and removes
// the file, joins the queue manager's subpool and "@ipcc", takes over the
// agent anchor the file names, starts the per-process services, serves the
// agent pipe ("ZMST" starts a connection) with a supervision turn at every
// heartbeat, and at its end releases what it set up.
//
//   anchor state:  created (none) -> 0x1 attached -> 0x2 ready -> 0x4 ending
//                  -> 0x8 released;  0x200 abnormal end, 0x400 abandoned,
//                  0x1000 unusable
//
// Nothing read from the parameter file is taken on trust: the session set
// it names must be the queue manager's own, and the anchor must be an
// anchor of that set, of this queue manager's controller, that no agent has
// taken over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zla.h"
#include "zutini.h"

// These globals are shared state: startUp fills the pool handles and the time-out,
// zlaInitAGResources sets pAgentAnchor and zlaAgentPipe, and zlaCleanup sets those two pointers
// back to null.
HSUBPOOL hPool{};
HSUBPOOL hPoolIpcc{};
HSHMEMB hsmbAgentAnchor{};
ZXAB* pAgentAnchor = nullptr;
// Supervision turns in a row that found no live application. A live one, or a new connection
// request on the pipe, sets it back to 0.
u32 AppDeadCount = 0;
u32 ulThreadsNotCreated = 0;
ZCP2* zlaAgentPipe = nullptr;
i32 zlaReceiveTimeout = 10;

namespace {

constexpr u16 kQMgrAttributes = 8706;  // 0x2202, as the controller joins
// "@ipcc" is joined as the controller made it: not open to everybody.
constexpr u16 kIpccAttributes = 0x4001;
constexpr u32 kSessionSetClass = 3;
constexpr u32 kQMNameSize = 49;
constexpr u32 kFileNameSize = 255;
// Turns without a live application before a multi-threaded agent acts. At a time-out of 1 second,
// 60 turns are about a minute; at 10 seconds, 10 turns are about 100 seconds.
constexpr u32 kDeadTurnsShort = 60;  // with a time-out of a second or less
constexpr u32 kDeadTurnsLong = 10;
constexpr u32 kHardLimitSlot = 41;   // 41..43: AgentClassLimit's hard limits
constexpr u32 kHeartbeatSlot = 14;   // AgentHeartBeatLen

// What the agent has obtained so far. endOfAgent reads the flags to detach just the pools that
// were joined, so startUp may fail at any step.
struct AgentRun {
  char QMName[kQMNameSize] = {};
  char DataPath[zutPATH_LEN] = {};
  char DirName[zutDIRNAME_MAX + 1] = {};
  char FileName[kFileNameSize] = {};
  ZXAP Parameters{};
  bool PoolJoined = false;
  bool IpccJoined = false;
  HSHMEMS SessionSet{};
  // The last status the loop saw, kept outside shared memory. endOfAgent reads it to leave
  // everything untouched after a preemptive end.
  u32 LastStatus = 0;
  // Whether the latest time-out or shutdown result of a receive was a shutdown; a later time-out
  // sets it back to false.
  bool PipeShutSeen = false;
};
AgentRun run;

// A process's exit status holds 8 bits, so the cut is made explicit: 0x1234 ends as 0x34, which is
// 52.
int low8(xcsRC rc) { return static_cast<int>(rc & 0xFF); }

const char* programName(const char* argv0) {
  if (argv0 == nullptr) return "qmagent";
  const char* slash = strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

bool sameSet(const HSHMEMS& a, const HSHMEMS& b) {
  return a.Shmid == b.Shmid && a.Offset == b.Offset;
}

// The path without a trailing slash: "/data" and "QM1" give "/data/qmgrs/QM1/startprm", and
// "/data/" gives the same. The empty test must come first, as back() needs a character.
std::string startprm(const char* dataPath, const char* dirName) {
  std::string p = dataPath;
  if (p.empty() || p.back() != '/') p += '/';
  return p + "qmgrs/" + dirName + "/startprm";
}

// A pid of 0 means none was recorded and counts as a process that is gone.
bool processExists(u32 pid) { return pid != 0 && xcsCheckProcess(static_cast<i32>(pid)) == 0; }

// The dump areas of the connection chain, one per block, under a name.
void dumpChain(DumpChain** chain, const char* name, u32 (*wanted)(const ZXAC*)) {
  for (ZXAC* b = zslBlock<ZXAC>(pAgentAnchor->ConnectionChain); b != nullptr;
       b = zslBlock<ZXAC>(b->NextInAgent)) {
    // Without a filter all blocks are taken. Areas are appended, so the caller must have started
    // the chain before.
    if (wanted == nullptr || wanted(b) != 0) {
      xcsBuildDumpPtr(chain, xcsDUMP_APPEND, name, b, sizeof *b);
    }
  }
}

// One supervision turn: false when the agent must end (state bit 0x4 set
// or a failure), *rc the code to end with.
bool supervise(xcsRC* rc) {
  ZXAB* a = pAgentAnchor;
  // Checked before the lock is asked for, so an agent whose controller is gone ends without
  // waiting for the cross-process mutex.
  if (!processExists(a->ControllerPid)) {
    *rc = zlaReport(zrcX_PROCESS_MISSING, fn29::main, 10);
    return false;
  }
  zlaAnchorLock lock;
  if (lock.rc() != 0) {
    *rc = zlaReport(lock.rc(), fn29::main, 11);
    return false;
  }
  // Connections whose threads could not be created leave the count. The subtraction is capped
  // because the count is unsigned: with 3 connections and 5 failures it takes off 3 and gives 0
  // instead of wrapping round.
  a->ConnectionCount -= ulThreadsNotCreated < a->ConnectionCount ? ulThreadsNotCreated
                                                                  : a->ConnectionCount;
  a->ConnectionsFailed += ulThreadsNotCreated;
  // Cleared once booked, or the next turn would take the same failures off again.
  ulThreadsNotCreated = 0;
  // With 5 threads created, 4 ended and 1 lost this is true; it is also true while no thread has
  // been created at all.
  const bool allEnded = a->ThreadsEnded + a->ThreadsLost == a->ThreadsCreated;
  // No connections left is enough to end. If the count is not 0 although all threads have ended,
  // the pipe must be shut too, since an open pipe can still bring a connection request.
  if (a->ConnectionCount == 0 || (allEnded && run.PipeShutSeen)) {
    zlaSetAgentState(zslAGENT_ENDING);
  } else {
    // A limit of 0 or less means no limit. With a limit of 100 the 101st connection trips it, the
    // 100th does not.
    const i32 hard = labpSessionAnchor->Tuning.Value[kHardLimitSlot + a->AgentClass];
    if (hard > 0 && a->ConnectionCount > static_cast<u32>(hard) &&
        (zlaAgentState() & zslAGENT_UNUSABLE) == 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "AgentAnchor", a, sizeof *a);
      dumpChain(&chain, "ACD", nullptr);
      xcsPDCR(fn29::main, 29, xecF_E_UNEXPECTED_RC, xcsMakeInserts(a->ConnectionCount),
              chain, 0);
      // The unusable bit also keeps this report from being repeated on later turns. Neither bit
      // stops agentLoop, so a multi-threaded agent goes on serving the connections it has.
      zlaSetAgentState(zslAGENT_ABANDONED | zslAGENT_UNUSABLE);
      if (a->MultiThreaded == 0) zlaSetAgentState(zslAGENT_ENDING);
    }
  }
  if ((zlaAgentState() & zslAGENT_ENDING) == 0 && a->ConnectionCount != 0) {
    u32 deadPid = 0;
    bool live = false;
    // The walk stops at the first live application. Ended blocks are passed over; if no other
    // block is found, live stays false and deadPid 0, and the turn counts as a dead one.
    for (ZXAC* b = zslBlock<ZXAC>(a->ConnectionChain); b != nullptr && !live;
         b = zslBlock<ZXAC>(b->NextInAgent)) {
      if ((zlaBlockState(b) & zslCONN_ENDED) != 0) continue;
      if (processExists(b->ApplPid)) {
        live = true;
      } else {
        deadPid = b->ApplPid;
      }
    }
    if (live) {
      AppDeadCount = 0;
    } else {
      ++AppDeadCount;
      // A single-threaded agent acts on the first dead turn. The others compare with == and not
      // >=, so that under an unchanged time-out the report is made once in a run of dead turns,
      // not on each turn after the threshold.
      const bool act = a->MultiThreaded == 0 ||
                       (AppDeadCount == kDeadTurnsShort && zlaReceiveTimeout <= 1) ||
                       (AppDeadCount == kDeadTurnsLong && zlaReceiveTimeout > 1);
      if (act) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "AgentAnchor", a, sizeof *a);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "InvalidPID", &deadPid, sizeof deadPid);
        // The three lists may overlap: a block that has thread resources and has not ended appears
        // under both ACD2 and ACD3.
        dumpChain(&chain, "ACD1",
                  [](const ZXAC* b) -> u32 { return (zlaBlockState(b) & zslCONN_IN_USE) == 0; });
        dumpChain(&chain, "ACD2", [](const ZXAC* b) -> u32 { return b->ThreadResources != 0; });
        dumpChain(&chain, "ACD3",
                  [](const ZXAC* b) -> u32 { return (zlaBlockState(b) & zslCONN_ENDED) == 0; });
        xcsPDCR(fn29::main, 28, xecF_E_UNEXPECTED_RC, xcsMakeInserts(deadPid), chain, 0);
        // While threads are still counted as running the agent is marked abandoned, which lets the
        // loop go on; otherwise nothing is left to wait for and it ends.
        if (a->MultiThreaded != 0 && !allEnded) {
          zlaSetAgentState(zslAGENT_ABANDONED);
        } else {
          zlaSetAgentState(zslAGENT_ENDING);
        }
      }
    }
  }
  // Released by hand rather than left to the scope's end, because a failing release has to end the
  // agent with its code.
  const xcsRC rrc = lock.release();
  if (rrc != 0) {
    *rc = zlaReport(rrc, fn29::main, 12);
    return false;
  }
  // On an ordinary end *rc is not written, so the caller's 0 stands and the agent ends with
  // success.
  return (zlaAgentState() & zslAGENT_ENDING) == 0;
}

// The loop on the agent pipe; its result ends the agent.
xcsRC agentLoop() {
  // The state bits the loop may run with; any other bit stops it. In the state 0x3 (attached,
  // ready) nothing remains after the mask, while 0x7 leaves the ending bit 0x4.
  constexpr u32 kLoopBits = zslAGENT_ATTACHED | zslAGENT_LOOP_RUNS | zslAGENT_ABANDONED |
                            zslAGENT_UNUSABLE;
  ZXAB* a = pAgentAnchor;
  xcsRC result = 0;
  while ((zlaAgentState() & ~kLoopBits) == 0) {
    u32 status = 0;
    // Asked before each receive, so an idle agent notices a change of status after one time-out at
    // the latest.
    xcsRC rc = zapInquireStatus(&status);
    if (rc != 0) {
      zlaReport(rc, fn29::main, 8);
      return xecSTOP_ALL;
    }
    run.LastStatus = status;
    a->LastStatus = status;
    if (status == zslSTATUS_ENDING_PREEMPTIVE) return xecSTOP_ALL;
    if (status == zslSTATUS_ENDING_IMMEDIATE) {
      // Shorter waits make supervision turns come faster while the queue manager ends. A
      // multi-threaded agent keeps looping until supervise finds its work done; a single-threaded
      // one stops here.
      zlaReceiveTimeout = 1;
      if (a->MultiThreaded == 0) return xecSTOP_ALL;
    }
    void* message = nullptr;
    rc = zcpReceiveOnPipe(zlaAgentPipe, zcpRESPONDER, &message, zlaReceiveTimeout);
    if (rc == 0 && message != nullptr) {
      const u32 length = zcpMessageLength(message);
      // The length is tested first, so that the handle copied below lies wholly inside the
      // message.
      if (length >= sizeof(ZMST) && zimIs(message, {{'Z', 'M', 'S', 'T'}, zimSTART_CONNECTION})) {
        AppDeadCount = 0;
        HSHMEMB handle;
        memcpy(&handle, static_cast<const u8*>(message) + offsetof(ZMST, ConnectionBlock),
               sizeof handle);
        // The handle has been copied out by now: the message must not be read after it is deleted.
        // It leaves the pipe before the connection is started.
        rc = zcpDeleteMessage(zlaAgentPipe, zcpRESPONDER);
        if (rc != 0) {
          zlaReport(rc, fn29::main, 14);
          return xecSTOP;
        }
        result = zlaConnectAppl(a, handle);
        if (result != 0) return result;
      } else if (a->MultiThreaded == 0) {
        // The first request of the single connection, served here.
        ZXAC* b = zslBlock<ZXAC>(a->ConnectionChain);
        if (b == nullptr || memcmp(b->EyeCatcher, "ZXAC", 4) != 0) {
          zlaReport(xecF_E_UNEXPECTED_RC, fn29::main, 15);
          return xecSTOP;
        }
        // The message is handed over undeleted, as the request itself is still to be served.
        zlaMainThread(b, message);
      } else {
        DumpChain* chain = nullptr;
        // At most 48 bytes are dumped: a message of 20 gives 20, one of 4000 gives 48. The report
        // must precede the delete, because the chain points into the message.
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "BadMsg", message, static_cast<u16>(length < 48 ? length : 48));
        xcsPDCR(fn29::main, 9, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length),
                chain, 0);
        zcpDeleteMessage(zlaAgentPipe, zcpRESPONDER);
      }
    } else if (rc == zrcC_E_INVALID_HANDLE) {
      return rc;
    } else if (rc == zrcC_E_TIMEOUT || rc == zrcC_E_SHUTDOWN) {
      // Supervision runs only when a receive brings no message, so steady traffic on the pipe puts
      // it off.
      run.PipeShutSeen = rc == zrcC_E_SHUTDOWN;
      if (!supervise(&result)) return result;
    } else {
      zlaReport(rc, fn29::main, 13);
      // A receive that gives 0 but no message ends the agent here as well.
      return zapE_UNEXPECTED_ERROR;
    }
  }
  return result;
}

// Sets the agent up; 0, or the code that ends it (*quiet when the agent
// pipe was already shut: the agent then ends with 0).
xcsRC startUp(int argc, char** argv, bool* quiet) {
  *quiet = false;
  zutUserInit();
  // Comes first because the directory name and data path it yields are needed by all the steps
  // that follow.
  xcsRC rc = zlaGetCommandLineParms(argc, argv, run.QMName, kQMNameSize, run.DataPath, run.DirName,
                                    run.FileName, kFileNameSize);
  if (rc != 0) return rc;
  rc = zlaReadAGParameters(run.DirName, run.DataPath, run.FileName, &run.Parameters);
  if (rc != 0) return rc;
  rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, run.DirName, run.DataPath, &hPool);
  if (rc != 0) return zlaReport(rc, fn29::main, 3);
  // Set directly after the join, so that a failure in a later step still detaches this pool.
  run.PoolJoined = true;
  const std::string ipcc = std::string(run.DirName) + "/@ipcc";
  rc = xcsInitialize(xcsSCOPE_CONNECT, kIpccAttributes, ipcc.c_str(), run.DataPath, &hPoolIpcc);
  if (rc != 0) return zlaReport(rc, fn29::main, 4);
  run.IpccJoined = true;
  rc = zlaInitAGResources(hPool, hPoolIpcc, &run.Parameters, &hsmbAgentAnchor);
  // The anchor is already taken over at this point, so although main skips the loop, endOfAgent
  // still has to release it.
  if (rc == zrcC_E_INVALID_HANDLE) {
    *quiet = true;
    return 0;
  }
  if (rc != 0) return zlaReport(rc, fn29::main, 5);
  zlaSetAgentState(zslAGENT_ATTACHED);
  if (!processExists(pAgentAnchor->ControllerPid)) {
    return zlaReport(zrcX_PROCESS_MISSING, fn29::main, 6);
  }
  rc = zlaStartAllPlugServices(hPoolIpcc, run.DataPath, run.QMName);
  if (rc != 0) return zlaReport(rc, fn29::main, 7);
  if (labpProcessAnchor != nullptr) {
    // secure_getenv gives null when the program runs with raised privileges, so the variable has
    // no effect there; otherwise its presence counts, not its value.
    labpProcessAnchor->ExpiryCheck = secure_getenv("VKSEXPIRYCHECKS") != nullptr ? 1 : 0;
  }
  zlaReceiveTimeout = labpSessionAnchor->Tuning.Value[kHeartbeatSlot];
  if (zlaReceiveTimeout <= 0) zlaReceiveTimeout = 10;
  // Set last, when the pipe, the services and the time-out are all in place.
  zlaSetAgentState(zslAGENT_LOOP_RUNS);
  return 0;
}

// The end of the agent, with the result that ended it.
xcsRC endOfAgent(xcsRC result) {
  // Test builds: an agent that does not end (armed as "stop").
  XCS_FAULT("agent-end");
  ZXAB* a = pAgentAnchor;
  // Without the ending bit the agent was stopped by a failure or by a direct return from the loop,
  // and this marks the end as abnormal. The anchor is null if start-up failed before taking it
  // over.
  if (a != nullptr && (zlaAgentState() & zslAGENT_ENDING) == 0) zlaSetAgentState(zslAGENT_ABNORMAL);
  // A preemptive end: nothing is tidied; the controller stops every agent.
  if (run.LastStatus == zslSTATUS_ENDING_PREEMPTIVE) return result;
  if (a != nullptr) {
    // Threads may still be running after an abnormal end of a multi-threaded agent, so the
    // services they use are not stopped under them.
    const bool abnormalThreads = (zlaAgentState() & zslAGENT_ABNORMAL) != 0 && a->MultiThreaded != 0;
    // Must come before zlaCleanup, which takes away the process anchor and the session set.
    if (!abnormalThreads) result = zutWorse(result, zlaStopAllPlugServices(hPoolIpcc));
    zlaCleanup(run.SessionSet, hsmbAgentAnchor);
  }
  // Detached in the reverse of the order in which they were joined.
  if (run.IpccJoined) xcsTerminate(hPoolIpcc, xcsTERM_DETACH);
  if (run.PoolJoined) xcsTerminate(hPool, xcsTERM_DETACH);
  return result;
}

}  // namespace

// Reports a failure once and hands the code back, so callers can write it in a return. When there
// is nothing to report, the dump chain is freed here, since no report takes it.
xcsRC zlaReport(xcsRC rc, fn29::Row function, u32 probe, DumpChain* chain) {
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
  } else {
    xcsBuildDumpPtr(&chain, xcsDUMP_FREE, nullptr, nullptr, 0);
  }
  return rc;
}

// Fills the four caller's buffers from the options and the machine's ini file. They are emptied
// first, so that a missing option shows as an empty name.
XCS_API xcsRC zlaGetCommandLineParms(int argc, char** argv, char* qmName, u32 qmNameSize,
                                     char* dataPath, char* dirName, char* fileName,
                                     u32 fileNameSize) {
  XTR_FUNCTION(fn29::zlaGetCommandLineParms);
  qmName[0] = '\0';
  fileName[0] = '\0';
  dataPath[0] = '\0';
  dirName[0] = '\0';
  u32 seen = 0;
  optind = 0;
  for (int c; (c = xugGetOpt(argc, argv, "m:f:")) != -1;) {
    if (c == 'f') {
      // A name, never a path: the file is looked for in startprm only.
      if (strlen(xugoptarg) >= fileNameSize || strchr(xugoptarg, '/') != nullptr ||
          strcmp(xugoptarg, "..") == 0 || strcmp(xugoptarg, ".") == 0 || xugoptarg[0] == '\0') {
        if (strlen(xugoptarg) >= fileNameSize) {
          xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcE_CSPRC_INVALID_OPTION,
                                      xcsMakeInserts(0, 0, "f", programName(argv[0])),
                                      xcsDEST_STDERR);
        } else {
          xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcE_CSPRC_WRONG_ARG_COUNT,
                                      xcsMakeInserts(), xcsDEST_STDERR);
        }
        XTR_RETURN(lpiRC_CSPRC_INVALID_ARGUMENTS);
      }
      // The length test above leaves room for the terminating null: a buffer of 255 takes names of
      // up to 254 characters.
      strcpy(fileName, xugoptarg);
      ++seen;
    } else if (c == 'm') {
      if (strlen(xugoptarg) >= qmNameSize) XTR_RETURN(lpiRC_CSPRC_Q_MGR_NAME_ERROR);
      strcpy(qmName, xugoptarg);
      ++seen;
    } else {
      const char option[3] = {'-', static_cast<char>(xugoptopt), '\0'};
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcE_CSPRC_INVALID_OPTION,
                                  xcsMakeInserts(0, 0, option, programName(argv[0])),
                                  xcsDEST_STDERR);
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Invalid Command Line Parameter", option, 3);
      for (int i = 0; i < argc; ++i) {
        // Bounded to 256 bytes an argument, which also keeps the length within the 16 bits of the
        // parameter.
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "argv[i]", argv[i],
                        static_cast<u16>(strnlen(argv[i], 256)));
      }
      xcsPDCR(fn29::zlaGetCommandLineParms, 1, lrcE_CSPRC_INVALID_OPTION, xcsMakeInserts(), chain,
              0);
      XTR_RETURN(lpiRC_CSPRC_INVALID_ARGUMENTS);
    }
  }
  // The count catches repeated options: "-mA -mB -fx" makes 3 and is refused. "-mA -mB" makes 2,
  // but is refused for its empty file name.
  if (seen != 2 || qmName[0] == '\0' || fileName[0] == '\0') {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcE_CSPRC_WRONG_ARG_COUNT, xcsMakeInserts(),
                                xcsDEST_STDERR);
    XTR_RETURN(lpiRC_CSPRC_INVALID_ARGUMENTS);
  }
  XTR_RETURN(zutPreReadMachineIniFile(2, qmName, dataPath, dirName, nullptr, nullptr));
}

// Reads one fixed-size ZXAP record into the caller's buffer and removes the file. The buffer is
// written on success only; failures are reported here and all give xecSTOP.
XCS_API xcsRC zlaReadAGParameters(const char* dirName, const char* dataPath, const char* fileName,
                                  void* buffer) {
  XTR_FUNCTION(fn29::zlaReadAGParameters);
  const std::string dir = startprm(dataPath, dirName);
  const std::string path = dir + "/" + fileName;
  auto failure = [&](u32 probe, const char* what, bool osError) {
    // Saved at once, because the dump and report calls below may change errno.
    const int err = errno;
    DumpChain* chain = nullptr;
    if (!osError) xcsBuildDumpPtr(&chain, xcsDUMP_START, "Corrupt Parameters File", path.c_str(),
                                  static_cast<u16>(path.size()));
    xcsPDCR(fn29::zlaReadAGParameters, probe,
            osError ? xecF_E_UNEXPECTED_SYSTEM_RC : xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(static_cast<u32>(err), 0, what, path.c_str()), chain, 0);
    return xecSTOP;
  };
  // The directory is held open so that the open and the later unlink act on the same directory,
  // even if its path is renamed in between.
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW makes the open fail if the name itself is a symbolic link.
  const int fd = d >= 0 ? openat(d, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    // Needed when fdopen failed; once it succeeds the stream owns the descriptor and fclose closes
    // it.
    if (fd >= 0) close(fd);
    if (d >= 0) close(d);
    XTR_RETURN(failure(2, "fopen", true));
  }
  ZXAP p;
  const size_t got = fread(&p, 1, sizeof p, f);
  xcsRC rc = 0;
  if (got != sizeof p) {
    rc = (feof(f) || ferror(f)) ? failure(3, "fread", true) : failure(4, "fread", false);
  } else if (memcmp(p.EyeCatcher, "ZXAP", 4) != 0) {
    rc = failure(5, "ZXAP", false);
  }
  fclose(f);
  if (rc == 0) {
    // Removed only after a complete record with the right eye-catcher was read; a file that fails
    // these checks stays in place.
    unlinkat(d, fileName, 0);
    memcpy(buffer, &p, sizeof p);
  }
  close(d);
  XTR_RETURN(rc);
}

// Takes over the anchor and attaches to the pipe. A bit in ResourceFlags is set after the step it
// stands for, and zlaCleanup undoes just the steps whose bits are set, so a failure part-way can
// be tidied up.
XCS_API xcsRC zlaInitAGResources(HSUBPOOL subpool, HSUBPOOL ipccSubpool, const void* parameters,
                                 HSHMEMB* anchor) {
  XTR_FUNCTION(fn29::zlaInitAGResources);
  (void)ipccSubpool;
  ZXAP p;
  memcpy(&p, parameters, sizeof p);
  HSHMEMB sessionBlock{};
  HMTX sessionMutex{};
  // The set is found by its name in the queue manager's subpool; the handle from the parameter
  // file is then merely compared with it.
  xcsRC rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, kSessionSetClass, &run.SessionSet,
                                 &sessionBlock, &sessionMutex);
  if (rc != 0) XTR_RETURN(zlaReport(rc, fn29::zlaInitAGResources, 1));
  LSAB* s = zslBlock<LSAB>(sessionBlock);
  if (s == nullptr || memcmp(s->EyeCatcher, "LSAB", 4) != 0 ||
      !sameSet(run.SessionSet, p.SessionSet) ||
      strncmp(s->QMgrNameString, run.QMName, sizeof s->QMgrNameString) != 0) {
    // Disconnected here because pAgentAnchor is still null, and endOfAgent calls zlaCleanup only
    // when it is set.
    xcsDisconnectSharedMem(run.SessionSet);
    XTR_RETURN(zlaReport(xecF_E_INVALID_PARAMETER_VALUE, fn29::zlaInitAGResources, 2));
  }
  labpSessionAnchor = s;
  // The anchor must be one of this queue manager's, in its session set,
  // made by its controller and not yet taken over.
  ZXAB* a = sameSet(p.AgentAnchor.Set, run.SessionSet) ? zslBlock<ZXAB>(p.AgentAnchor) : nullptr;
  const u32 self = static_cast<u32>(getpid());
  // The pid recorded in the anchor may be 0 or already this process's own. The handle stored in
  // the anchor must equal the one in the file byte for byte.
  if (a == nullptr || memcmp(a->EyeCatcher, "ZXAB", 4) != 0 ||
      a->ControllerPid != s->Controller.ProcessId || (a->ResourceFlags & zslAGRES_ANCHOR_TAKEN) != 0 ||
      (a->AgentPid != 0 && a->AgentPid != self) ||
      memcmp(&a->OwnHandle, &p.AgentAnchor, sizeof p.AgentAnchor) != 0) {
    XTR_RETURN(zlaReport(xecF_E_INVALID_PARAMETER_VALUE, fn29::zlaInitAGResources, 3));
  }
  // From here on a failure is tidied up by endOfAgent through zlaCleanup.
  pAgentAnchor = a;
  *anchor = p.AgentAnchor;
  a->ControllerSet = run.SessionSet;
  a->SessionBlock = sessionBlock;
  a->ResourceFlags |= zslAGRES_ANCHOR_TAKEN | zslAGRES_SESSION_SET;
  // Stored last and with release order: a process that loads this pid with acquire order also sees
  // the set, block and flags written above.
  std::atomic_ref<u32>(a->AgentPid).store(self, std::memory_order_release);

  HSHMEMS processSet{};
  rc = zutCreateProcessAnchor(subpool, &processSet);
  if (rc != 0 || labpProcessAnchor == nullptr) {
    zlaReport(rc != 0 ? rc : xecF_E_UNEXPECTED_RC, fn29::zlaInitAGResources, 4);
    XTR_RETURN(xecSTOP);
  }
  // Kept in the anchor because zlaCleanup reads the set to destroy from there.
  a->ProcessAnchorSet = processSet;
  a->ProcessAnchorBlock = labpProcessAnchor->BlockHandle;
  a->AgentSubpool = subpool;
  a->ResourceFlags |= zslAGRES_PROCESS_ANCHOR;

  rc = zcpAttachPipe(ipccSubpool, nullptr, a->AgentPipe, zcpRESPONDER, &zlaAgentPipe, -1, 1);
  // Returned unreported, as startUp turns this code into a quiet end. The attached bit is not set,
  // so no detach is tried.
  if (rc == zrcC_E_INVALID_HANDLE) XTR_RETURN(rc);
  if (rc != 0) {
    zlaReport(rc, fn29::zlaInitAGResources, 5);
    XTR_RETURN(zapE_UNEXPECTED_ERROR);
  }
  a->ResourceFlags |= zslAGRES_PIPE_ATTACHED;
  // The process anchor has no thread mutexes of its own here: the agent's
  // threads share nothing but the anchor, under its cross-process mutex.
  a->ResourceFlags |= zslAGRES_THREAD_MUTEXES;
  XTR_RETURN(xcsOK);
}

// Releases in the order pipe, process anchor, agent anchor, session set. The set must go last
// because the anchor, with the flags that steer this function, lies in it. A failing step does not
// stop the rest; zutWorse combines the codes.
XCS_API xcsRC zlaCleanup(HSHMEMS sessionSet, HSHMEMB) {
  XTR_FUNCTION(fn29::zlaCleanup);
  ZXAB* a = pAgentAnchor;
  if (a == nullptr) XTR_RETURN(xcsOK);
  xcsRC result = 0;
  if ((a->ResourceFlags & zslAGRES_PIPE_ATTACHED) != 0) {
    result = zutWorse(result, zcpDetachPipe(zlaAgentPipe, zcpRESPONDER, 1));
    zlaAgentPipe = nullptr;
    a->ResourceFlags &= ~zslAGRES_PIPE_ATTACHED;
  }
  const bool abnormalThreads = (zlaAgentState() & zslAGENT_ABNORMAL) != 0 && a->MultiThreaded != 0;
  // With threads possibly still running, only the pipe is given up; the anchors and the session
  // set stay connected for them.
  if (abnormalThreads) XTR_RETURN(result);
  a->ResourceFlags &= ~zslAGRES_THREAD_MUTEXES;
  if ((a->ResourceFlags & zslAGRES_PROCESS_ANCHOR) != 0) {
    result = zutWorse(result, zutDestroyProcessAnchor(a->ProcessAnchorSet));
    a->ResourceFlags &= ~zslAGRES_PROCESS_ANCHOR;
  }
  if ((a->ResourceFlags & zslAGRES_ANCHOR_TAKEN) != 0) {
    a->ResourceFlags &= ~zslAGRES_ANCHOR_TAKEN;
    zlaSetAgentState(zslAGENT_GONE);
  }
  if ((a->ResourceFlags & zslAGRES_SESSION_SET) != 0) {
    // The flag and both global pointers are cleared before the disconnect, since the memory they
    // refer to may not be touched after it.
    a->ResourceFlags &= ~zslAGRES_SESSION_SET;
    pAgentAnchor = nullptr;
    labpSessionAnchor = nullptr;
    result = zutWorse(result, xcsDisconnectSharedMem(sessionSet));
  }
  XTR_RETURN(result);
}

int main(int argc, char** argv) {
  XTR_FUNCTION(fn29::main);
  bool quiet = false;
  xcsRC result = startUp(argc, argv, &quiet);
  if (result == 0 && !quiet) result = agentLoop();
  // Runs on all paths, also after a failed or quiet start, and may replace the result with a worse
  // one from the tidying up.
  result = endOfAgent(result);
  return low8(result);
}
