// A running queue manager for the benchmarks that need one: configured and
// started through the facade on the program's data root, with the default
// recovery log and the build tree's log I/O and checkpoint programs, and
// local queues made and loaded as a first open would have them.  The data
// root must be on a disk-backed file system: tmpfs, where fdatasync costs
// nothing, is refused.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/statfs.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "atm.h"
#include "benchroot.h"
#include "datalayer_support.h"
#include "queueops_support.h"
#include "tmx.h"
#include "vklpcb.h"
#include "zutini.h"

namespace vkmbench {

// The least, median and greatest of a benchmark's per-round ratios, as its
// counters name_min, name_median and name_max.
inline void ratioCounters(benchmark::State& state, const std::string& name,
                          std::vector<double> r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  state.counters[name + "_min"] = r.front();
  state.counters[name + "_median"] = r[r.size() / 2];
  state.counters[name + "_max"] = r.back();
}

// The file system's name, as statfs gives it.
inline std::string fileSystemOf(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return "unknown";
  switch (static_cast<long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: return "other";
  }
}

struct RunningQM {
  std::string dir;
  HSUBPOOL subpool{};
  bool started = false, running = false;
  ThreadData td{};
  std::thread::id mainThread = std::this_thread::get_id();
  // The benchmark threads' contexts (see attach), kept where they stay.
  std::mutex connectionsLock;
  std::deque<ThreadData> connections;

  explicit RunningQM(std::string name) : dir(std::move(name)) {}
  std::string location() const { return dataRoot() + "/qmgrs/" + dir; }
  std::string logDir() const { return dataRoot() + "/log/" + dir; }
  std::string qmName() const { return cattest::objName(dir); }
  KernelCallerContext fresh() const { return cattest::unattached(subpool); }

  // Starts it and attaches the calling (main) thread; an error text, empty
  // on success.
  std::string start(const char* program) {
    const std::string fs = fileSystemOf(dataRoot());
    if (fs == "tmpfs") return "the data root is on tmpfs, where fdatasync costs nothing";
    fprintf(stderr, "%s: data root %s on %s\n", program, dataRoot().c_str(), fs.c_str());
    // The log I/O and checkpoint programs come from the build tree.
    setenv("VKM_INSTALL_ROOT", buildDir().c_str(), 1);
    const char* root = dataRoot().c_str();
    xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, cattest::kQMgrAttributes, dir.c_str(), root,
                             &subpool);
    if (rc != 0) return "subpool " + std::to_string(rc);
    started = true;
    LSAB* anchor = nullptr;
    rc = zslCreateSessionAnchor(subpool, root, dir.c_str(), dir.c_str(), zslSTATUS_RUNNING,
                                &anchor);
    if (rc != 0) return "session anchor " + std::to_string(rc);
    rc = zutCreateQMDirTree(dir.c_str(), root, 0);
    if (rc != 0) return "directories " + std::to_string(rc);
    std::filesystem::create_directories(dataRoot() + "/log");
    if (FILE* f = fopen((dataRoot() + "/vks.ini").c_str(), "a")) {
      fprintf(f, "QueueManager:\n   Name=%s\n   Prefix=%s\n   Directory=%s\n", dir.c_str(), root,
              dir.c_str());
      fclose(f);
    }
    rc = zutCreateQMIniFile(subpool, dir.c_str());
    if (rc != 0) return "qm.ini " + std::to_string(rc);
    HSHMEMS set{};
    rc = zutCreateProcessAnchor(subpool, &set);
    if (rc != 0) return "process anchor " + std::to_string(rc);
    td = fresh();
    u8 attrs[aocATTR_QMGR] = {};
    memcpy(attrs, "LQMA", 4);
    aocSetAttrWord(attrs, aocATTR_VERSION, 4);
    memcpy(attrs + aocATTR_NAME, qmName().data(), aocNAME_LEN);
    u8 creator[52] = {};
    memcpy(creator, "vkm         ", 12);
    rc = apiConfigure(&td, attrs, location().c_str(), creator);
    if (rc != 0) return "configure " + std::to_string(rc);
    rc = tmxStartup1(&subpool);
    if (rc != 0) return "transaction manager " + std::to_string(rc);
    rc = apiStartup(&td, qmName().data(), location().c_str());
    if (rc != 0) return "start " + std::to_string(rc);
    running = true;
    rc = apiInitialise(&td);
    if (rc != 0) return "attach " + std::to_string(rc);
    return "";
  }
  void stop() {
    if (running) {
      apiTerminate(&td);
      apiShutdown(&td, 1);
      apiTerminate(&td);
    }
    if (labpSessionAnchor != nullptr) tmxShutdown();
    if (started) xcsTerminate(subpool, xcsTERM_DESTROY);
    labpSessionAnchor = nullptr;
    labpProcessAnchor = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(location(), ignored);
    std::filesystem::remove_all(logDir(), ignored);
  }

  // A local queue whose depth holds the whole run, accessed and loaded as
  // the first open of the queue would have it; an error text.
  std::string makeQueue(const std::string& name, u32 defPersistence, QHandle* h) {
    std::vector<u8> q = daptest::attributes(aocTYPE_LOCAL_QUEUE, name.c_str());
    aocSetAttrWord(q.data(), qotest::kMaxDepth, 999999999);
    aocSetAttrWord(q.data(), qotest::kDefPersistence, defPersistence);
    const AOCCreator c = daptest::creator("vkm");
    xcsRC rc = apiCreateObject(&td, q.data(), aocTYPE_LOCAL_QUEUE, &c, h);
    if (rc != 0) return "queue " + std::to_string(rc);
    rc = apiUnlockQHandle(&td, *h, apiLOCK_ENTRY);
    if (rc != 0) return "queue unlock " + std::to_string(rc);
    std::vector<u8> found(aocATTR_MAX);
    rc = apiEnquireObject(&td, cattest::objName(name).data(), aocTYPE_LOCAL_QUEUE, found.data(),
                          h, apiLOCK_ENTRY);
    if (rc != 0) return "queue access " + std::to_string(rc);
    rc = apiLoadQueue(&td, *h);
    rc = zutWorse(rc, apiUnlockQHandle(&td, *h, apiLOCK_ENTRY));
    if (rc != 0) return "queue load " + std::to_string(rc);
    return "";
  }

  // The calling benchmark thread's context, attached once: the main thread
  // (which runs the one-thread cases) uses the start's attachment.  The
  // others are not detached: a thread's detach disconnects the process
  // from the kernel's shared sets while other threads of the case still
  // use them, so they stay attached until the queue manager ends.
  ThreadData* attach(xcsRC* attached) {
    ThreadData* t = &td;
    *attached = 0;
    if (std::this_thread::get_id() != mainThread) {
      {
        std::lock_guard<std::mutex> l(connectionsLock);
        t = &connections.emplace_back(fresh());
      }
      *attached = apiInitialise(t);
    }
    t->ContextFlags |= atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    return t;
  }

  // The log's page writes so far: every write call of its I/O program.
  std::uint64_t logWrites() {
    ALML* t = almThread(&td);
    if (t == nullptr || t->Logger == nullptr || t->Logger->ControlBlock == nullptr) return 0;
    std::uint64_t n = 0;
    for (u32 c : t->Logger->ControlBlock->TotalIOCount) n += c;
    return n;
  }
  // The log's group-commit settings, to stderr.
  void printGroupCommit(const char* program) {
    ALML* t = almThread(&td);
    if (t == nullptr || t->Logger == nullptr || t->Logger->Global == nullptr) return;
    fprintf(stderr, "%s: log group commit: waiters %u, wait limit %u\n", program,
            t->Logger->Global->GroupCommitWaiters, t->Logger->Global->GroupCommitWaitLimit);
  }
};

}  // namespace vkmbench
