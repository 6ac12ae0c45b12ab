// A running queue manager for the benchmarks that need one: configured and
// started through the facade on the program's data root, with the default
// recovery log and the build tree's log I/O and checkpoint programs, and
// local queues made and loaded as a first open would have them.  The data
// root must be on a disk-backed file system: tmpfs, where fdatasync costs
// nothing, is refused.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aln.h"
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

// Raw group commit, the baseline of the commit benchmarks: records handed
// to one flusher that writes and fdatasyncs each batch and then wakes its
// waiters.  The file is written over in place, beside the log.
class GroupCommit {
 public:
  explicit GroupCommit(const std::string& path, u32 recordBytes = 1024)
      : path_(path), record_(recordBytes) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Written over in place, as the log's extents are, so that a sync
    // carries no change of the file's size.
    const std::vector<char> zero(1 << 20, 0);
    for (u32 i = 0; i < kFileBytes / zero.size(); ++i) {
      if (write(fd_, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    fdatasync(fd_);
    flusher_ = std::thread([this] { flush(); });
  }
  ~GroupCommit() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t syncs() const { return syncs_; }
  // Hands one record over and waits until it is durable; false after a
  // failed write.
  bool commit(const char* record) {
    if (fd_ < 0) return false;
    std::unique_lock<std::mutex> l(m_);
    pending_.insert(pending_.end(), record, record + record_);
    const std::uint64_t mine = ++handed_;
    work_.notify_one();
    done_.wait(l, [&] { return durable_ >= mine || failed_; });
    return !failed_;
  }

 private:
  static constexpr u32 kFileBytes = 64u << 20;

  void flush() {
    std::vector<char> batch;
    off_t at = 0;
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      batch.swap(pending_);
      const std::uint64_t upto = handed_;
      l.unlock();
      if (at + static_cast<off_t>(batch.size()) > kFileBytes) at = 0;
      const bool wrote =
          pwrite(fd_, batch.data(), batch.size(), at) == static_cast<ssize_t>(batch.size()) &&
          fdatasync(fd_) == 0;
      at += static_cast<off_t>(batch.size());
      batch.clear();
      l.lock();
      ++syncs_;
      if (!wrote) failed_ = true;
      durable_ = upto;
      done_.notify_all();
    }
  }

  std::string path_;
  u32 record_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::vector<char> pending_;
  std::uint64_t handed_ = 0, durable_ = 0, syncs_ = 0;
  bool stop_ = false, failed_ = false;
  std::thread flusher_;
};


// One case of raw group commit: the case's threads commit records of
// recordBytes through one GroupCommit on the file at path, made by thread 0
// and removed after the case; the counter syncs_per_record is the
// flusher's fdatasync calls per record.
inline void groupCommitCase(benchmark::State& state, const std::string& path, u32 recordBytes) {
  static std::unique_ptr<GroupCommit> baseline;
  if (state.thread_index() == 0) {
    baseline = std::make_unique<GroupCommit>(path, recordBytes);
    if (!baseline->ok()) state.SkipWithError("the baseline file could not be written");
  }
  const std::vector<char> record(recordBytes, 'b');
  const std::uint64_t syncs = state.thread_index() == 0 && baseline->ok() ? baseline->syncs() : 0;
  for (auto _ : state) {
    if (!baseline->commit(record.data())) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (state.iterations() > 0) {
      const double records = static_cast<double>(state.iterations()) * state.threads();
      state.counters["syncs_per_record"] = static_cast<double>(baseline->syncs() - syncs) / records;
    }
    baseline.reset();
  }
}

// Rounds of three kinds of work that take turns among a case's threads, so
// that the disk's changing speed under a shared machine's load falls on
// all three alike: in each round (an iteration) every thread does ops() of
// the first kind, then ops() of the second, then of the third.  The
// counters give the second's and the third's rate over the first's in the
// same round (least, median, greatest).
class Rounds {
 public:
  explicit Rounds(u32 threads) : phases_(threads, Mark{&marks_}) {}
  static u32 ops() { return minTime(1) < 1 ? 1 : 150; }

  // One thread's rounds; each kind returns 0 when it succeeded.  A thread
  // that failed goes on arriving at every turn, so that the others are not
  // left waiting for it.  Returns the first failure (failed, when given,
  // counts as one already).
  template <class First, class Second, class Third>
  xcsRC run(benchmark::State& state, xcsRC failed, First first, Second second, Third third) {
    if (state.thread_index() == 0) marks_.clear();
    const auto turn = [&](auto& work) {
      for (u32 i = 0; i < ops() && failed == 0; ++i) failed = work();
      phases_.arrive_and_wait();
    };
    phases_.arrive_and_wait();
    for (auto _ : state) {
      turn(first);
      turn(second);
      turn(third);
    }
    return failed;
  }
  // On thread 0 after its rounds.
  void counters(benchmark::State& state, const std::string& second, const std::string& third) {
    std::vector<double> s, t;
    for (size_t at = 0; at + 3 < marks_.size(); at += 3) {
      const double base = marks_[at + 1] - marks_[at];
      s.push_back(base / (marks_[at + 2] - marks_[at + 1]));
      t.push_back(base / (marks_[at + 3] - marks_[at + 2]));
    }
    ratioCounters(state, second, s);
    ratioCounters(state, third, t);
  }

 private:
  struct Mark {
    std::vector<double>* Marks;
    void operator()() noexcept { Marks->push_back(wallNs()); }
  };
  std::vector<double> marks_;
  std::barrier<Mark> phases_;
};

// The log's page writes so far, as the thread's log attachment counts
// them: every write call of its I/O program.
inline std::uint64_t logWrites(ThreadData* td) {
  ALML* t = almThread(td);
  if (t == nullptr || t->Logger == nullptr || t->Logger->ControlBlock == nullptr) return 0;
  std::uint64_t n = 0;
  for (u32 c : t->Logger->ControlBlock->TotalIOCount) n += c;
  return n;
}

// One unit of work of the data layer, as the kernel makes it: one
// persistent message put under syncpoint (apiPutMessage under the queue's
// entry mutex) and its commit (apiSyncPoint).  *heldNs, when given, gets
// the time from the entry mutex obtained to its release asked for.
inline xcsRC dataLayerUnitOfWork(ThreadData* td, const QHandle& queue, qotest::Header& header,
                                 const std::vector<char>& data, double* heldNs = nullptr) {
  xcsRC rc = apiSyncPointCheck(td);
  if (rc != 0) return rc;
  rc = apiLockQHandle(td, queue, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  const double locked = heldNs != nullptr ? wallNs() : 0;
  const void* part = data.data();
  const u32 length = static_cast<u32>(data.size());
  rc = apiPutMessage(td, queue, aqhPUT_SYNCPOINT, header.Bytes.data(),
                     static_cast<u32>(header.Bytes.size()), 1, &part, &length, 0);
  if (heldNs != nullptr) *heldNs = wallNs() - locked;
  const xcsRC urc = apiUnlockQHandle(td, queue, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  if (urc != 0) return urc;
  return apiSyncPoint(td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
}

// Empties a queue between the cases, outside the timed region: its
// messages got in units of work of a thousand each.
inline xcsRC emptyQueue(ThreadData* td, const QHandle& queue, u32 messageBytes) {
  constexpr u32 kGetInUow = 0x2;  // a get's option: under syncpoint
  qotest::Header header;
  std::vector<char> buffer(messageBytes);
  for (;;) {
    xcsRC rc = apiSyncPointCheck(td);
    if (rc != 0) return rc;
    u32 got = 0;
    for (; got < 1000 && rc == 0; ++got) {
      rc = apiLockQHandle(td, queue, apiLOCK_ENTRY);
      if (rc != 0) return rc;
      u32 total = 0;
      void* report = nullptr;
      u32 reportLength = 0;
      rc = apiGetMessage(td, queue, NULL_HQC, messageBytes, kGetInUow, 0, 0,
                         reinterpret_cast<uintptr_t>(header.Bytes.data()),
                         reinterpret_cast<uintptr_t>(buffer.data()),
                         reinterpret_cast<uintptr_t>(&total),
                         reinterpret_cast<uintptr_t>(&report),
                         reinterpret_cast<uintptr_t>(&reportLength), 0);
      if (report != nullptr) xcsFreeMem(fn04::component, report);
      apiUnlockQHandle(td, queue, apiLOCK_ENTRY);
    }
    if (rc != 0 && rc != lrcE_NO_MSG_AVAILABLE) return rc;
    const xcsRC crc = apiSyncPoint(td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
    if (crc != 0) return crc;
    if (rc == lrcE_NO_MSG_AVAILABLE) return 0;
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

  // VKM_LOG_BUFFER_PAGES: the log's ring of write pages (4 to 512), as the
  // queue manager's creation takes it among its log options; unset, the
  // default.  An error text, empty on success.
  std::string setLogBufferPages(const char* program) const {
    const char* pages = getenv("VKM_LOG_BUFFER_PAGES");
    if (pages == nullptr || *pages == '\0') return "";
    const long n = strtol(pages, nullptr, 10);
    if (n < 4 || n > 512) return std::string("VKM_LOG_BUFFER_PAGES not 4 to 512: ") + pages;
    HCFG values = alnDEFAULT_HCFG;
    values.BufferPages = static_cast<u16>(n);
    u32 flags[alnFLAGS] = {};
    flags[alnFLAG_BUFFER_PAGES] = 1;
    const xcsRC rc = alnVoilaCommandLine(&values, nullptr, flags);
    if (rc != 0) return failed("alnVoilaCommandLine log buffer pages", rc);
    fprintf(stderr, "%s: log buffer pages %ld\n", program, n);
    return "";
  }

  // VKM_QUEUE_BUFFER_BYTES: the queues' in-memory buffer (DefaultQBufferSize),
  // as a TuningParameters stanza of the new qm.ini, read then by the
  // queue manager's reader of that stanza; the queue layer corrects the
  // value (a multiple of the granularity, 32768 to 104857600).  Unset, the
  // default.  An error text, empty on success.
  std::string setQueueBuffer(const char* program) const {
    const char* bytes = getenv("VKM_QUEUE_BUFFER_BYTES");
    if (bytes == nullptr || *bytes == '\0') return "";
    char* end = nullptr;
    const unsigned long n = strtoul(bytes, &end, 10);
    if (*end != '\0' || n == 0 || n > 104857600) {
      return std::string("VKM_QUEUE_BUFFER_BYTES not 1 to 104857600: ") + bytes;
    }
    char file[zutPATH_LEN];
    if (xcsGetIniFilename(dir.c_str(), file) != 0) return "no qm.ini name";
    const int fd = open(file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + file;
    const std::string stanza =
        "TuningParameters:\n   DefaultQBufferSize=" + std::to_string(n) + "\n";
    const bool written =
        write(fd, stanza.data(), stanza.size()) == static_cast<ssize_t>(stanza.size());
    close(fd);
    if (!written) return std::string("cannot write ") + file;
    // The queue manager's reader of qm.ini, given that stanza alone (the
    // others belong to the queue manager's own start).
    std::unique_ptr<IniCallbackContext> ctx(new IniCallbackContext);
    zutInitIniContext(ctx.get(), subpool, file, zutINI_READ, 0, zutINI_QM, dir.c_str());
    xcsRC rc = xcsBrowseIniCallback(file, 0, ctx.get(), "TuningParameters", zutQMIniCallback, 0);
    if (rc == 0) rc = ctx->Result;
    if (rc != 0) return failed(std::string("TuningParameters read from ") + file, rc);
    fprintf(stderr, "%s: queue buffer %lu bytes\n", program, n);
    return "";
  }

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
    if (rc != 0) return failed("xcsInitialize create queue manager subpool " + dir + " on " + dataRoot(), rc);
    started = true;
    LSAB* anchor = nullptr;
    rc = zslCreateSessionAnchor(subpool, root, dir.c_str(), dir.c_str(), zslSTATUS_RUNNING,
                                &anchor);
    if (rc != 0) return failed("zslCreateSessionAnchor " + dir, rc);
    rc = zutCreateQMDirTree(dir.c_str(), root, 0);
    if (rc != 0) return failed("zutCreateQMDirTree " + dir, rc);
    std::filesystem::create_directories(dataRoot() + "/log");
    if (FILE* f = fopen((dataRoot() + "/vks.ini").c_str(), "a")) {
      fprintf(f, "QueueManager:\n   Name=%s\n   Prefix=%s\n   Directory=%s\n", dir.c_str(), root,
              dir.c_str());
      fclose(f);
    }
    rc = zutCreateQMIniFile(subpool, dir.c_str());
    if (rc != 0) return failed("zutCreateQMIniFile " + dir, rc);
    if (std::string e = setQueueBuffer(program); !e.empty()) return e;
    if (std::string e = setLogBufferPages(program); !e.empty()) return e;
    HSHMEMS set{};
    rc = zutCreateProcessAnchor(subpool, &set);
    if (rc != 0) return failed("zutCreateProcessAnchor", rc);
    td = fresh();
    u8 attrs[aocATTR_QMGR] = {};
    memcpy(attrs, "LQMA", 4);
    aocSetAttrWord(attrs, aocATTR_VERSION, 4);
    memcpy(attrs + aocATTR_NAME, qmName().data(), aocNAME_LEN);
    u8 creator[52] = {};
    memcpy(creator, "vkm         ", 12);
    rc = apiConfigure(&td, attrs, location().c_str(), creator);
    if (rc != 0) return failed("apiConfigure " + location(), rc);
    rc = tmxStartup1(&subpool);
    if (rc != 0) return failed("tmxStartup1 (transaction manager)", rc);
    rc = apiStartup(&td, qmName().data(), location().c_str());
    if (rc != 0) return failed("apiStartup", rc);
    running = true;
    rc = apiInitialise(&td);
    if (rc != 0) return failed("apiInitialise (attach)", rc);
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
    if (rc != 0) return failed("apiCreateObject queue " + name, rc);
    rc = apiUnlockQHandle(&td, *h, apiLOCK_ENTRY);
    if (rc != 0) return failed("apiUnlockQHandle queue " + name, rc);
    std::vector<u8> found(aocATTR_MAX);
    rc = apiEnquireObject(&td, cattest::objName(name).data(), aocTYPE_LOCAL_QUEUE, found.data(),
                          h, apiLOCK_ENTRY);
    if (rc != 0) return failed("apiEnquireObject queue " + name, rc);
    rc = apiLoadQueue(&td, *h);
    rc = zutWorse(rc, apiUnlockQHandle(&td, *h, apiLOCK_ENTRY));
    if (rc != 0) return failed("apiLoadQueue queue " + name, rc);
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
  std::uint64_t logWrites() { return vkmbench::logWrites(&td); }
  // The pages of the log's buffer ring in use.
  u32 bufferPages() {
    ALML* t = almThread(&td);
    if (t == nullptr || t->Logger == nullptr || t->Logger->ControlBlock == nullptr) return 0;
    return t->Logger->ControlBlock->BufferPages;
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
