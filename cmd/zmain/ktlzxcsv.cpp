// The command server ktlpcsea under the controller: started once the
// queue manager runs (the repository manager's connection made it run;
// never in create mode), watched by the supervision pass, started again
// when it has died, and killed at the end of the run if it is still there.
//
// pcmStartCommandServer waits up to 60 seconds for the server's post while
// the server's connect needs this controller's request loop, so every
// start runs on a thread of its own.  The server is this controller's own
// child: its process id, as the control block "PCSVRMEM" records it, is
// taken only when it names a live child of this process, and only such a
// child is ever signalled.
//
// A server that has come up and dies while the queue manager runs is
// marked "EndedUnexpectedly" in qmstatus.ini (unless it wrote its own
// ending) and started again from the supervision pass, at most once in 600
// seconds, with KTL5010 naming the old process id.  A server that never
// came up (no command queue, say) is not started again.
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <string>

#include "pcsvr.h"
#include "vksc.h"
#include "zxc.h"

namespace {

constexpr u64 kRestartMillis = 600000;

struct CommandServer {
  std::mutex Lock;
  bool Starting = false;     // a start thread runs
  bool ThreadMade = false;   // ... and is to be waited for
  u32 Thread = 0;
  bool Wanted = false;       // a server came up and should run
  bool Ending = false;       // the run ends: no more starts
  i32 Pid = 0;               // the server that came up, while it lives
  u64 LastRestart = 0;       // milliseconds; 0 before the first restart
  u32 LastResult = 0;
};
CommandServer server;

bool ownChild(i32 pid) { return pid > 1 && waitpid(pid, nullptr, WNOHANG) == 0; }

u64 nowMillis() {
  xcsTIMEVALUE now{};
  if (xcsQueryTime(&now) != 0) return 0;
  return xcsTimeValueMillis(now);
}

// The control block's view of the server: its pid and its state (0/0 when
// the set cannot be reached).
struct BlockView {
  i32 Pid = 0;
  i32 State = 0;
};
BlockView readBlock() {
  BlockView v;
  const ZXEA* ea = pECAnchor;
  if (ea == nullptr) return v;
  HSHMEMS set{};
  HSHMEMB control{};
  HMTX mutex{};
  const xcsRC rc = xcsConnectSharedMem(ea->IpccSubpool, pcs::kControlSet, pcs::kSetClass, &set, &control, &mutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return v;
  void* address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &address) == 0 && address != nullptr) {
    const auto* b = static_cast<const pcs::ControlBlock*>(address);
    v.Pid = b->ServerPid;
    v.State = b->State;
  }
  if (rc == 0) xcsDisconnectSharedMem(set);
  return v;
}

void writeCmdSvrStatus(u32 code) {
  std::string file = zxcProcess.DataPath;
  if (file.empty() || file.back() != '/') file += '/';
  file += std::string("qmgrs/") + zxcProcess.DirectoryName + "/qmstatus.ini";
  QMStatusRecord record{};
  record.Action = zutQMSTATUS_UPDATE;
  record.Selector = 1;
  record.CmdSvrStatus = code;
  xcsBrowseIniCallback(file.c_str(), 1, &record, "QueueManagerStatus", zutQMStatusCallback, 0);
}

void* startThread(void*) {
  u32 insert = 0;
  const u32 rc = pcmStartCommandServer(zxcProcess.QMName, &insert);
  i32 pid = 0;
  if (rc == 0) {
    // The pid the block records counts only when it is a child of ours.
    const BlockView v = readBlock();
    if (ownChild(v.Pid)) pid = v.Pid;
  } else {
    char line[96];
    snprintf(line, sizeof line, "command server not started: %08x insert %08x", rc, insert);
    xtr_text(line);
  }
  std::lock_guard<std::mutex> lock(server.Lock);
  server.LastResult = rc;
  server.Pid = pid;
  if (pid != 0) server.Wanted = true;
  server.Starting = false;
  return nullptr;
}

// A start thread; the caller holds the lock.
void startLocked() {
  if (server.Ending || server.Starting) return;
  // The thread of an earlier start has ended: it is waited for first.
  if (server.ThreadMade) {
    xcsWaitThread(server.Thread);
    server.ThreadMade = false;
  }
  server.Starting = true;
  u32 thread = 0;
  if (xcsCreateThread(&thread, 1, startThread, nullptr) != 0) {
    server.Starting = false;
    return;
  }
  server.Thread = thread;
  server.ThreadMade = true;
}

}  // namespace

void zxcStartCommandServer(ZXEA* ea) {
  if (ea == nullptr || ea->Mode == zxcMODE_CREATE) return;
  // A test build may leave the command queue to a test program of its own.
  if (XCS_FAULT("zxc.cmdserver") == XCS_FAULT_FAIL) return;
  std::lock_guard<std::mutex> lock(server.Lock);
  startLocked();
}

void zxcCheckCommandServer(ZXEA*) {
  std::lock_guard<std::mutex> lock(server.Lock);
  if (server.Ending || server.Starting || !server.Wanted) return;
  const i32 old = server.Pid;
  if (old != 0 && ownChild(old)) return;
  u32 status = 0;
  if (zapInquireStatus(&status) != 0 || status != zslSTATUS_RUNNING) return;
  if (old != 0) {
    server.Pid = 0;
    // The server that ended by itself wrote so; one that died did not.
    if (readBlock().State != pcs::kEnding) writeCmdSvrStatus(4);
  }
  const u64 now = nowMillis();
  if (server.LastRestart != 0 && (now < server.LastRestart || now - server.LastRestart < kRestartMillis))
    return;
  server.LastRestart = now != 0 ? now : 1;
  const XMSA inserts = xcsMakeInserts(static_cast<u32>(old));
  xcsDisplayMessageForSubpool(pECAnchor->IpccSubpool, zrcX_RESTARTING_WLMSERVER, inserts, xcsDEST_STDERR);
  xcsDisplayMessageForSubpool(zxcProcess.Subpool, zrcX_RESTARTING_WLMSERVER, inserts, xcsDEST_LOG_16);
  startLocked();
}

void zxcEndCommandServer(ZXEA*, bool kill) {
  u32 thread = 0;
  bool wait = false;
  {
    std::lock_guard<std::mutex> lock(server.Lock);
    server.Ending = true;
    wait = server.ThreadMade;
    thread = server.Thread;
    server.ThreadMade = false;
  }
  // A start under way ends within its wait.
  if (wait) xcsWaitThread(thread);
  std::lock_guard<std::mutex> lock(server.Lock);
  // A server that saw the end ends by itself in a moment.
  for (int i = 0; i < 100 && ownChild(server.Pid); ++i) xcsUSleep(100000);
  if (kill && ownChild(server.Pid)) {
    i32 pid = server.Pid;
    xcsKillProgram(&pid);
    writeCmdSvrStatus(4);
  }
  if (server.Pid > 1) waitpid(server.Pid, nullptr, WNOHANG);
  // The two sets go with the run once nobody is connected to them.
  const ZXEA* ea = pECAnchor;
  if (ea == nullptr) return;
  for (const char* name : {pcs::kServerSet, pcs::kControlSet}) {
    HSHMEMS set{};
    HSHMEMB control{};
    HMTX mutex{};
    if (xcsConnectSharedMem(ea->IpccSubpool, name, pcs::kSetClass, &set, &control, &mutex) != 0) continue;
    if (xcsDisconnectSharedMem(set) == xecS_I_NO_OTHER_CONNS) xcsDestroySharedMemSet(set, 0);
  }
}
