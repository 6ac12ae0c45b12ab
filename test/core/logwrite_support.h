// A logger control block of the test's own, as a started log has it: a
// new circular log on disk with its extents open, every lock and wait/post
// area, the log buffer, and a thread in the part of the log I/O program
// that adds and reclaims extents (requests 6 and 5, served by the real
// vklpgadf and vklpgspr).  No page writer runs: write requests are
// answered without I/O, so a test keeps its records inside the ring.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coretest.h"
#include "vklpcb.h"
#include "xcsfault.h"

namespace logtest {

inline std::string extentName(u32 n) {
  char name[13];
  vklpExtentName(n, name);
  return name;
}

class LogBlock : public sptest::SharedSubpool {
 protected:
  // Log shape of the fixture; a test changes these before SetUp through
  // its own fixture.
  u16 primary_ = 3, secondary_ = 2, extentPages_ = 16, bufferPages_ = 64;

  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    void* anchor = nullptr;
    ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, sizeof(LoggerGlobalAnchor),
                            &anchor),
              0u);
    g_ = vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    memset(g_, 0, sizeof *g_);
    strcpy(g_->InstanceName, name_.c_str());
    ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_SPIN, &g_->AnchorMutex), 0u);
    void* block = nullptr;
    ASSERT_EQ(hosAllocateSharedMem(g_, sizeof(VKLPDBCB), 0, &block), 0u);
    cb_ = static_cast<VKLPDBCB*>(block);
    memset(cb_, 0, sizeof *cb_);
    g_->ControlBlock = vklpHandleOf(cb_);
    memcpy(cb_->Eyecatcher, "VKLPDBCB", 8);
    for (HostMutex* m : {&cb_->ControlStateLock, &cb_->AppendLock}) {
      ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_PLAIN, m), 0u);
    }
    for (HostMutex* m : {&cb_->LsnStateLock, &cb_->RestartLsnLock}) {
      ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_SPIN, m), 0u);
    }
    ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_NEVER_SPIN, &cb_->IoRequestLock), 0u);
    for (WaitPostArea* a : {&cb_->RequestArea, &cb_->ReplyArea, &cb_->WriteDone[0],
                            &cb_->WriteDone[1]}) {
      ASSERT_EQ(hosCreateWaitPostArea(g_, a), 0u);
    }
    for (u32 i = 0; i < bufferPages_; ++i) {
      ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_SPIN, &cb_->PageLocks[i]), 0u);
    }
    void* buffer = nullptr;
    ASSERT_EQ(hosAllocateSharedMem(g_, (bufferPages_ + 4u) * vklpPAGE_SIZE, 0, &buffer), 0u);
    memset(buffer, 0, (bufferPages_ + 4u) * vklpPAGE_SIZE);
    cb_->LogBuffer = vklpHandleOf(buffer);
    cb_->BufferPages = bufferPages_;
    for (u32 i = 0; i < bufferPages_; ++i) vklpRingPage(cb_, i)->Flags = vklpPAGE_STALE;

    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("log");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    logPath_ = root_ + "/";
    LCFS c;
    memset(&c, 0, sizeof c);
    c.Primary = primary_;
    c.Secondary = secondary_;
    c.ExtentPages = extentPages_;
    c.ExtentUsagePercent = 100;
    c.Handles[0] = c.Handles[1] = -1;
    char path[512], active[512];
    snprintf(path, sizeof path, "%s", logPath_.c_str());
    ASSERT_EQ(vklpgcdl(path, active, &c), 0u);
    // This process plays the log I/O program: the log is its own.
    ASSERT_TRUE(vklpSetOwnLog("", "", nullptr, logPath_.c_str()));
    strcpy(cb_->LogPath, logPath_.c_str());
    strcpy(cb_->ActiveDirectory, active);
    vklpgihb(&cb_->ControlFile);
    ASSERT_EQ(vklpgolf(controlFile().c_str(), &cb_->Lfh, &cb_->ControlFile), 0u);
    for (u32 i = 0; i < cb_->Lfh.ExtentCount; ++i) {
      vklpExtentHandle* e = nullptr;
      ASSERT_EQ(vklpgole(cb_, &e, cb_->Lfh.Extents[i], 0), 0u) << i;
      cb_->Extents[i] = vklpHandleOf(e);
      vklpgafs(cb_, e->Header.Pages);
    }
    cb_->Margin = 2 * (primary_ * extentPages_ * vklpPAGE_DATA / 100);
    cb_->Hardened = cb_->Written = cb_->Lfh.Last;
    cb_->LfhWritten = cb_->LfhWriteCopy = cb_->Lfh;
    g_->UsableSpacePercent = 90;
    g_->UsableBytesPerExtent = (extentPages_ - 1) * vklpPAGE_DATA / 100 * 90;
    g_->UsableBytesOfLog = (primary_ + secondary_) * g_->UsableBytesPerExtent;
    g_->State = vklpSTATE_STARTED;
    la_.State = 1;
    la_.Global = g_;
    la_.ControlBlock = cb_;
    server_ = std::thread([this] { serve(); });
  }

  void TearDown() override {
    if (server_.joinable()) {
      hosPostWaitPostArea(g_, &cb_->RequestArea, vklpREQUEST_STOP);
      server_.join();
    }
    if (cb_ != nullptr) {
      for (u32 i = 0; i < vklpMAX_EXTENTS; ++i) {
        vklpgcle(cb_, static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[i])));
        cb_->Extents[i] = NULL_HSHMEMB;
      }
      vklpgclf(&cb_->ControlFile);
    }
    if (!root_.empty()) vklodeletedir(root_.c_str());
    if (g_ != nullptr) {
      // A killed peer never says it has left: the owner's end would wait
      // for it for the full 50 seconds.
      if (peerKilled_) {
        xcsPostEventSem(reinterpret_cast<HostAnchorHeader*>(reinterpret_cast<char*>(g_) -
                                                            sizeof(HostAnchorHeader))
                            ->EndEvent);
      }
      EXPECT_EQ(hosTerminate(g_, hosMODE_CREATE), 0u);
    }
    vklz_krcbp = nullptr;
    sptest::SharedSubpool::TearDown();
  }

  // The part of the log I/O program's loop this fixture needs.
  void serve() {
    for (;;) {
      u32 code = 0;
      if (hosWaitWaitPostArea(g_, &cb_->RequestArea, -1, &code) != 0) return;
      hosResetWaitPostArea(g_, &cb_->RequestArea);
      const u32 flip = cb_->FlipIndex & 1;
      u32 rc = 0;
      if (code == vklpREQUEST_STOP) return;
      if (code == vklpREQUEST_RECLAIM) rc = vklpgspr(cb_);
      if (code == vklpREQUEST_ADD_EXTENT) rc = vklpgadf(cb_);
      requests_[code < 16 ? code : 15] += 1;
      if (rc != 0) cb_->PostedError = rc;
      const bool write = code == vklpREQUEST_WRITE || code == vklpREQUEST_WRITE_BATCH;
      // A write's answer goes to its requester, then to its followers.
      hosPostWaitPostArea(g_, &cb_->ReplyArea, rc);
      if (write) hosPostWaitPostArea(g_, &cb_->WriteDone[flip], rc);
    }
  }

  std::string controlFile() const { return logPath_ + vklpCONTROL_FILE; }
  std::string extentFile(u32 n) const { return logPath_ + "active/" + extentName(n); }
  vklpExtentHandle* listed(u32 slot) const {
    return static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[slot]));
  }
  // The control file as the next start would read it.
  HLFH onDisk() const {
    HLFH r;
    memset(&r, 0, sizeof r);
    vklpFileHandle h;
    vklpgihb(&h);
    h.Flags = vklpFH_READ_ONLY;
    EXPECT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
    vklpgclf(&h);
    return r;
  }
  // Bytes of the log stream from lsn, read from the ring (a log that has
  // not wrapped the ring: stream page p is ring page p).
  std::vector<u8> streamAt(std::uint64_t lsn, u32 n) const {
    std::vector<u8> out;
    while (out.size() < n) {
      const LogPage* p = vklpRingPage(cb_, static_cast<u32>(lsn >> 12));
      const u32 at = static_cast<u32>(lsn & 0xfff) - vklpPAGE_HEADER;
      const u32 k = std::min<u32>(n - static_cast<u32>(out.size()), p->BytesUsed - at);
      out.insert(out.end(), p->Data + at, p->Data + at + k);
      lsn += k;
      if ((lsn & 0xfff) == vklpPAGE_HEADER + vklpPAGE_DATA) lsn += 18;
      if (k == 0) break;
    }
    return out;
  }
  // Arms a fault point in this process.
  static void arm(const char* faults) {
    if (faults != nullptr) {
      setenv("VKM_FAULTS", faults, 1);
    } else {
      unsetenv("VKM_FAULTS");
    }
    xcsFaultReset();
  }

  LoggerGlobalAnchor* g_ = nullptr;
  VKLPDBCB* cb_ = nullptr;
  LoggerLocalAnchor la_{};
  std::string root_, logPath_;
  std::thread server_;
  std::atomic<u32> requests_[16] = {};
  bool peerKilled_ = false;
};

}  // namespace logtest
