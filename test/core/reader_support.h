// A started logger for the reader's tests and benchmark, without the
// logger's own start: the anchor and control block in "HMEMSET" with the
// locks and wait/post areas reading uses, a log buffer, the control file of
// a log directory read into the control block, and the peer program in the
// log I/O program's place (test/core/progs/vklr_io_peer.cpp), which opens
// the extents and serves the reads and writes.  Every step returns an
// error text, empty on success.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hlg.h"
#include "vklpcb.h"

namespace readtest {

class Logger {
 public:
  // The anchor and control block in a new "HMEMSET" of the subpool, with
  // a log buffer of ring + 4 pages.
  std::string create(const std::string& subpool, u32 ring) {
    subpool_ = subpool;
    void* anchor = nullptr;
    if (hosInitialise(subpool.c_str(), nullptr, hosMODE_CREATE, sizeof(LoggerGlobalAnchor),
                      &anchor) != 0)
      return "hosInitialise";
    g = vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    memset(g, 0, sizeof *g);
    snprintf(g->InstanceName, sizeof g->InstanceName, "%s", subpool.c_str());
    void* block = nullptr;
    if (hosCreateMutexSem(g, hosMUTEX_SPIN, &g->AnchorMutex) != 0 ||
        hosCreateWaitPostArea(g, &g->StartHandshake) != 0 ||
        hosAllocateSharedMem(g, sizeof(VKLPDBCB), 0, &block) != 0)
      return "anchor";
    cb = static_cast<VKLPDBCB*>(block);
    memset(cb, 0, sizeof *cb);
    memcpy(cb->Eyecatcher, "VKLPDBCB", 8);
    g->ControlBlock = vklpHandleOf(cb);
    for (HostMutex* m : {&cb->ControlStateLock, &cb->LsnStateLock, &cb->IoRequestLock,
                         &cb->ReadPageLock, &cb->AppendLock})
      if (hosCreateMutexSem(g, hosMUTEX_PLAIN, m) != 0) return "mutex";
    for (WaitPostArea* a :
         {&cb->RequestArea, &cb->ReplyArea, &cb->WriteDone[0], &cb->WriteDone[1]})
      if (hosCreateWaitPostArea(g, a) != 0) return "wait/post area";
    for (u32 i = 0; i < ring; ++i)
      if (hosCreateMutexSem(g, hosMUTEX_SPIN, &cb->PageLocks[i]) != 0) return "page lock";
    const u32 bytes = (ring + vklpREAD_PAGES) * vklpPAGE_SIZE;
    if (hosAllocateSharedMem(g, bytes, 0, &block) != 0) return "log buffer";
    memset(block, 0, bytes);
    cb->LogBuffer = vklpHandleOf(block);
    cb->BufferPages = ring;
    for (u32 i = 0; i < ring; ++i) vklpBufferPage(cb, vklpREAD_PAGES + i)->Flags = vklpPAGE_STALE;
    vklpgihb(&cb->ControlFile);
    return {};
  }

  // The log at logPath started as after a clean stop, or in recovery-scan
  // mode as after a crash; the peer program holds its extents.
  // run starts the peer with the subpool's name and returns its status.
  std::string start(const std::string& logPath, bool crashed,
                    const std::function<int(const std::string&)>& run) {
    if (!vklpSetOwnLog("", "", nullptr, logPath.c_str())) return "own log";
    snprintf(cb->LogPath, sizeof cb->LogPath, "%s", logPath.c_str());
    snprintf(cb->ActiveDirectory, sizeof cb->ActiveDirectory, "%sactive/", logPath.c_str());
    if (vklpgolf((logPath + vklpCONTROL_FILE).c_str(), &cb->Lfh, &cb->ControlFile) != 0)
      return "control file";
    vklpgclf(&cb->ControlFile);
    cb->LfhWritten = cb->Lfh;
    cb->Hardened = cb->Written = cb->Lfh.Last;
    cb->Flags |= vklpCB_PAGE_CHECK;
    g->State = vklpSTATE_STARTED;
    if (crashed) {
      cb->Flags |= vklpCB_RECOVERY_SCAN;
      cb->RecoveryState = hrcE_VKLP_RECOVERY;
      g->State |= vklpSTATE_CRASH_RECOVERY | vklpSTATE_FIRST_WRITE;
    }
    peerEnded_ = false;
    peer_ = std::thread([this, run] {
      status_ = run(subpool_);
      peerEnded_ = true;
    });
    // The handshake, or the peer's end when it could not start (a missing
    // program ends at once; one that never answers is waited for 30 s).
    u32 word = 0;
    for (int slice = 0; slice < 300 && !peerEnded_; ++slice) {
      if (hosWaitWaitPostArea(g, &g->StartHandshake, 100, &word) == 0) break;
    }
    if (word == 0) {
      // Nobody serves requests: a stop would wait for ever.
      peerStarted_ = false;
      return "peer start";
    }
    peerStarted_ = true;
    peerPid = static_cast<int>(word);
    return {};
  }

  // A logger user of its own.
  LoggerLocalAnchor* user() {
    auto* a = new LoggerLocalAnchor{};
    a->State = 1;
    a->Global = g;
    a->ControlBlock = cb;
    users_.push_back(a);
    return a;
  }

  // Stops the peer; its exit status (-1 when none was started).
  // A peer that never started is not asked to stop: nothing would answer.
  // It is given a few seconds to end and joined; one that hangs is left
  // to the end of the program.
  int stop() {
    if (!peer_.joinable()) return -1;
    if (!peerStarted_) {
      for (int i = 0; i < 50 && !peerEnded_; ++i) usleep(100000);
      if (!peerEnded_) {
        peer_.detach();
        return -1;
      }
      peer_.join();
      return status_;
    }
    xcsRequestMutexSemFn(&cb->IoRequestLock.Mutex, -1);
    vklpgpst(cb, vklpREQUEST_STOP);
    xcsReleaseMutexSemFn(&cb->IoRequestLock.Mutex);
    peer_.join();
    return status_;
  }

  // Stops the peer and destroys the set.
  u32 destroy() {
    stop();
    for (LoggerLocalAnchor* a : users_) delete a;
    users_.clear();
    if (vklz_krcbp == nullptr) return 0;
    const u32 rc = hosTerminate(vklz_krcbp, hosMODE_CREATE);
    vklz_krcbp = nullptr;
    return rc;
  }

  LoggerGlobalAnchor* g = nullptr;
  VKLPDBCB* cb = nullptr;
  int peerPid = 0;

 private:
  std::string subpool_;
  std::thread peer_;
  std::atomic<bool> peerEnded_{false};
  bool peerStarted_ = false;
  int status_ = -1;
  std::vector<LoggerLocalAnchor*> users_;
};

}  // namespace readtest
