// Test support for the XA transaction manager on a real log: the
// transaction manager of tmx_support.h with a queue manager's log created
// and this thread attached to it, the records of owner 1536 read back with
// the logger's scan, the log extents' bytes, and a restart of the
// transaction manager that replays records as the redo pass hands them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "logmgr_support.h"
#include "tmx_support.h"

namespace tmxtest {

// One record of the transaction manager as the scan gives it back.
struct TMRecord {
  u32 Type;
  XTranid Tranid;
  std::vector<u8> Body;
  template <class T>
  T head() const {
    T h{};
    memcpy(&h, Body.data(), sizeof h);
    return h;
  }
  const XID* xid() const {
    return Tranid.Kind == 2 ? reinterpret_cast<const XID*>(Tranid.Key) : nullptr;
  }
};

class LoggedTranMgr : public TranMgr {
 protected:
  void SetUp() override {
    // The log I/O program is started from <install root>/bin.
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    TranMgr::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(logPath());
    HCFG c = alnDEFAULT_HCFG;
    c.PrimaryFiles = 3;
    c.SecondaryFiles = 2;
    c.FilePages = 64;
    ASSERT_EQ(hlgCreateLog(qm_.anchor()->DirectoryName, qm_.anchor()->Prefix, logPath().c_str(),
                           &c),
              0u);
    ASSERT_EQ(alsInitGlobal(td()), 0u);
    ASSERT_EQ(logmgrtest::attach(td()), 0u);
  }
  void TearDown() override {
    if (!xcsIsNullHSHMEMB(qm_.asab().LogManagerBlock)) {
      EXPECT_EQ(logmgrtest::detach(td()), 0u);
      EXPECT_EQ(alsTermGlobal(td()), 0u);
    }
    std::error_code ec;
    std::filesystem::remove_all(logPath(), ec);
    TranMgr::TearDown();
    unsetenv("VKM_INSTALL_ROOT");
  }
  std::string logPath() const {
    return std::string(vkmtest::dataRoot()) + "/log/" + qm_.dir() + "/";
  }

  // The records of owner 1536 in log order.
  std::vector<TMRecord> records1536() {
    // A forced record of another owner puts everything before it on disk,
    // where the scan reads.
    LSN lsn{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &lsn), 0u);
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(logmgrtest::thread(td())->Logger, &all), 0u);
    std::vector<TMRecord> out;
    for (const auto& s : all) {
      ALRH h{};
      memcpy(&h, s.Bytes.data(), sizeof h);
      if (h.Owner != tmxLOG_OWNER) continue;
      out.push_back({h.Type, h.Tranid, {s.Bytes.begin() + sizeof h, s.Bytes.end()}});
    }
    return out;
  }
  // Every log extent's bytes.
  std::string extents() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logPath())) {
      if (e.is_regular_file()) all += vkmtest::readFile(e.path().string());
    }
    return all;
  }
  // Resource managers {name, variant} in stanza order (rmid 1, 2, ...), the
  // transaction manager started on them, the calls of start-up's recovery
  // forgotten.
  void startWith(const std::vector<std::pair<const char*, std::string>>& managers,
                 const char* thread = nullptr, const char* open = "open-string") {
    for (const auto& [name, variant] : managers) {
      ASSERT_EQ(resourceManager(name, variant, thread, open), 8u);
    }
    ASSERT_EQ(startup1(), 0u);
    ASSERT_EQ(tmxStartup2(td()), 0u);
    for (const auto& m : managers) forgetCalls(m.second);
  }
  // A global unit of work over the rmids; its XID in xid_.
  xcsRC begin(const std::vector<u32>& rmids, u32 openFlags = 0) {
    u32 joined = 0;
    std::vector<u32> joinedRmids(rmids.size() + 1);
    const xcsRC rc = tmxBeginTransaction(td(), static_cast<u32>(rmids.size()), rmids.data(), &xid_,
                                         &joined, joinedRmids.data(), openFlags);
    joined_.assign(joinedRmids.begin(), joinedRmids.begin() + joined);
    return rc;
  }
  TXTB* current() { return threadAnchor() != nullptr ? threadAnchor()->Current : nullptr; }
  // The XID as the test resource manager logs it: format/gl/bl/hex.
  static std::string logged(const XID& x) {
    std::string out = std::to_string(x.formatID) + "/" + std::to_string(x.gtrid_length) + "/" +
                      std::to_string(x.bqual_length) + "/";
    char b[3];
    for (int i = 0; i < x.gtrid_length + x.bqual_length; ++i) {
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(x.data[i]));
      out += b;
    }
    return out;
  }
  static bool sameXid(const XID& a, const XID& b) { return logged(a) == logged(b); }
  // A script line that makes xa_recover list the XID.
  static std::string listed(const XID& x) {
    std::string l = logged(x);
    for (char& c : l) {
      if (c == '/') c = ' ';
    }
    return "xid " + l + "\n";
  }
  // The verbs (first word) of a resource manager's calls, with their rmid.
  std::vector<std::string> verbs(const std::string& variant) {
    std::vector<std::string> out;
    for (const std::string& l : calls(variant)) {
      const size_t a = l.find(' ');
      const size_t b = l.find(' ', a + 1);
      out.push_back(l.substr(0, b));
    }
    return out;
  }

  // Runs work(fd) in a worker process that ends killed; what the worker
  // wrote to fd before it died comes back in *xid.  Returns its wait
  // status.  The worker is a grandchild: the common services' signal
  // monitor of this process would reap a child of its own before the test
  // saw it die.
  int killedWorker(const std::function<void(int fd)>& work, XID* xid, bool* got) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    const pid_t middle = fork();
    if (middle == 0) {
      const pid_t worker = fork();
      if (worker == 0) {
        work(fds[1]);
        _exit(3);
      }
      int status = 0;
      waitpid(worker, &status, 0);
      (void)!write(fds[1], &status, sizeof status);
      _exit(0);
    }
    close(fds[1]);
    int status = -1;
    *got = ::read(fds[0], xid, sizeof *xid) == static_cast<ssize_t>(sizeof *xid);
    if (::read(fds[0], &status, sizeof status) != static_cast<ssize_t>(sizeof status)) status = -1;
    close(fds[0]);
    waitpid(middle, nullptr, 0);
    return status;
  }

  XID xid_{};
  std::vector<u32> joined_;

  // Replays the records into a transaction manager started afresh on the
  // stanzas given (each with the variant's switch).
  void replayInto(const std::vector<TMRecord>& records, const std::vector<std::string>& names,
                  const std::string& variant = "fakerm") {
    if (tmiThreadAnchor(td()) != nullptr) tmiDeallocateThreadAnchor(td());
    tmxShutdown();
    for (const std::string& n : names) ASSERT_EQ(resourceManager(n.c_str(), variant), 8u);
    ASSERT_EQ(startup1(), 0u);
    for (const TMRecord& r : records) {
      ASSERT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, r.Type, r.xid(), r.Body.data(),
                                   static_cast<u32>(r.Body.size())),
                0u)
          << r.Type;
    }
  }
};

}  // namespace tmxtest
