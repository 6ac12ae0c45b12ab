// Group commit (GroupCommitWaiters of 2 and more): no committer waits for
// ever.  A committer held just before its wait for another, while the
// other committer's writes turn the write-completion areas over and that
// one then stops committing, still returns, its record on disk; commits of many threads under a spinner on every processor all
// return, watched by a watchdog that prints every thread's stack when one
// takes longer than 30 seconds; and every commit that returned is on disk
// after the whole queue manager dies.
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logqm_support.h"

namespace {

using coretest::root;
using logqm::Notes;
using logqm::readNotes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process's state letter from /proc (0 when it has gone).
char stateOf(pid_t pid) {
  const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

class GroupCommit : public logqm::QueueManagerLog {
 protected:
  void TearDown() override {
    for (LoggerLocalAnchor* l : users_) hlgTerminate(l);
    users_.clear();
    logqm::QueueManagerLog::TearDown();
  }
  // Group commit with W waiters and D discounted users; both request
  // time-outs of the log I/O program, which are also how long a committer
  // waits for another's write.
  void groupCommit(u16 waiters, u16 discounted, u16 timeoutMs) {
    config_.GroupCommitWaiters = waiters;
    config_.DiscountedUsers = discounted;
    config_.ShortTimeout = config_.LongTimeout = timeoutMs;
  }
  LoggerLocalAnchor* attach() {
    LoggerLocalAnchor* l = nullptr;
    EXPECT_EQ(hlgInitialise(dir_.c_str(), root(), &l), 0u);
    if (l != nullptr) users_.push_back(l);
    return l;
  }
  // A record written with the commit option, which group commit batches.
  static u32 commit(LoggerLocalAnchor* user, u32 bytes, u8 fill) {
    std::vector<u8> data(bytes, fill);
    const void* part = data.data();
    const u32 length = bytes;
    LSN lsn{};
    return hlgWriteLogRecord(user, 1, &part, &length, hlgWRITE_COMMIT, 0, &lsn);
  }
  VKLPDBCB* cb() const { return static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock)); }
  u32 writesStarted() const { return __atomic_load_n(&cb()->Notice.WritesStarted, __ATOMIC_ACQUIRE); }
  // The writer's wait status once it has ended within the limit; -1 when
  // it has not.
  int endOf(pid_t pid, std::chrono::milliseconds limit) {
    pollfd p{pipes_[pid], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return waitFor(pid);
  }

  std::vector<LoggerLocalAnchor*> users_;
};

// The committer in another process is held just before its wait for
// another committer.  The other committer (this process) forces its last
// records: one write each, until two have begun since and the area a
// committer waiting for the write after the held one's append would have
// chosen is the one that only the next write would post (each write's
// start turns the other area over and zeroes the waiter count); then it
// commits no more.  Let go, the held committer must not wait for a write
// that no one will ask for: it returns at once, its record on disk.
// (Committers once waited on that area, which no write then posted, until
// a time-out.)
TEST_F(GroupCommit, ACommitterInItsWaitReturnsWhenTheOtherStopsCommitting) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  groupCommit(2, 0, 500);
  startLog();
  LoggerLocalAnchor* own = attach();
  ASSERT_NE(own, nullptr);
  constexpr u32 kBytes = 200;
  LSN heldLsn{};
  ASSERT_EQ(hlgQueryNextLSN(own, &heldLsn), 0u);
  const pid_t held = writer(1, 1, kBytes, hlgWRITE_COMMIT, 0, "vklpgrpd.chosen=stop");
  ASSERT_TRUE(vkmtest::waitFor([&] { return stateOf(held) == 'T'; }, 20000ms))
      << "the committer never waited";
  // Its choice: the area of the next write when its record lies beyond
  // the write begun last, else the area of that write.
  ASSERT_EQ(xcsRequestMutexSemFn(&cb()->LsnStateLock.Mutex, -1), 0u);
  const u32 flip = cb()->FlipIndex & 1;
  const bool next = vklpclsn(&heldLsn, &cb()->WriteInProgressEnd) > 0;
  xcsReleaseMutexSemFn(&cb()->LsnStateLock.Mutex);
  const u32 chosen = next ? flip : 1 - flip;
  const u32 before = writesStarted();
  for (u8 i = 1; writesStarted() < before + 2 || (cb()->FlipIndex & 1) != chosen; ++i) {
    std::vector<u8> data(kBytes, i);
    const void* part = data.data();
    const u32 length = kBytes;
    LSN lsn{};
    ASSERT_EQ(hlgWriteLogRecord(own, 1, &part, &length, hlgWRITE_FORCE, 0, &lsn), 0u);
    ASSERT_LT(i, 10);
  }
  ASSERT_EQ(xcsRequestMutexSemFn(&cb()->LsnStateLock.Mutex, -1), 0u);
  const u32 waiters = cb()->CommitWaiters;
  xcsReleaseMutexSemFn(&cb()->LsnStateLock.Mutex);
  ASSERT_EQ(waiters, 0u);

  const auto t0 = Clock::now();
  ASSERT_EQ(kill(held, SIGCONT), 0);
  const int status = endOf(held, 15000ms);
  ASSERT_NE(status, -1) << "the held committer never returned";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(Clock::now() - t0, 5s);
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty());
  ASSERT_EQ(notes.done.size(), 1u);
  EXPECT_EQ(notes.done[0].lsn, vklpLsnValue(heldLsn));
  expectNotedOnDisk(notes, kBytes);
}

// Every commit a writer was told of is on disk, byte for byte, after every
// process of the queue manager was stopped and killed.
TEST_F(GroupCommit, EveryReturnedCommitIsOnDiskAfterTheWholeQueueManagerDies) {
  groupCommit(2, 0, 200);
  expectWrittenRecordsSurviveACrash(hlgWRITE_COMMIT);
}

// ---------------------------------------------------------------------------
// Commits of many threads under load, with a watchdog.
// ---------------------------------------------------------------------------

// Fault points of this process armed for the scope's life (the next pass
// of a point reads the arming again).
class ArmedFaults {
 public:
  explicit ArmedFaults(const char* faults) {
    setenv("VKM_FAULTS", faults, 1);
    xcsFaultReset();
  }
  ~ArmedFaults() {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
  }
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;
};

// A process spinning on every processor for the scope's life.
class Spinners {
 public:
  Spinners() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t count() const { return pids_.size(); }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Prints the stack of every thread of this process to stderr, one thread
// at a time: each is sent SIGURG (which no thread keeps blocked) and
// prints its own from the handler.
std::atomic<int> gDumped{0};
void printOwnStack(int) {
  char head[48];
  const int n = snprintf(head, sizeof head, "--- thread %ld ---\n", syscall(SYS_gettid));
  (void)!write(2, head, static_cast<size_t>(n));
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  gDumped.store(1);
}
void printEveryStack() {
  struct sigaction sa {}, old {};
  sa.sa_handler = printOwnStack;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGURG, &sa, &old);
  const long self = syscall(SYS_gettid);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(e.path().filename().string());
    if (tid == self) continue;
    gDumped.store(0);
    if (syscall(SYS_tgkill, getpid(), tid, SIGURG) != 0) continue;
    for (int i = 0; i < 100 && gDumped.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  sigaction(SIGURG, &old, nullptr);
}

// Each writer thread's write in hand: when it began (0: none).
struct Watched {
  std::atomic<std::int64_t> BeganNs{0};
};
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

TEST_F(GroupCommit, CommitsOfManyThreadsUnderLoadAllReturn) {
  // The timeouts are short, so that a committer left waiting costs the
  // stress little; a hang is a hang whatever they are.
  groupCommit(2, 3, 250);
  config_.PrimaryFiles = 3;
  config_.FilePages = 256;
  config_.BufferPages = 64;
  startLog();
  {
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder before any signal needs it
  }
  // Every committer waits a moment between choosing the area it waits on
  // and its wait, where other committers' writes begin and turn areas over.
  const ArmedFaults gap("vklpgrpd.chosen=short@1+");
  Spinners load;
  ASSERT_GT(load.count(), 0u);
  constexpr std::int64_t kHungNs = 30'000'000'000;
  for (const u32 threads : {8u, 64u}) {
    for (int round = 0; round < 2; ++round) {
      std::vector<Watched> watched(threads);
      std::atomic<bool> done{false};
      std::atomic<u32> failures{0}, commits{0};
      std::thread watchdog([&] {
        while (!done.load()) {
          const std::int64_t now = nowNs();
          for (Watched& w : watched) {
            const std::int64_t began = w.BeganNs.load();
            if (began == 0 || now - began < kHungNs) continue;
            fprintf(stderr,
                    "a commit of %u threads has taken over 30 s; every thread's stack "
                    "(offsets in %s):\n",
                    threads, std::filesystem::read_symlink("/proc/self/exe").c_str());
            printEveryStack();
            std::abort();
          }
          std::this_thread::sleep_for(100ms);
        }
      });
      const auto until = Clock::now() + 300ms;
      std::vector<std::thread> writers;
      for (u32 t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
          LoggerLocalAnchor* user = nullptr;
          if (hlgInitialise(dir_.c_str(), root(), &user) != 0) {
            ++failures;
            return;
          }
          // Sizes that end records anywhere in a page, and records that
          // cross pages.  Each thread commits twice at least, however
          // slowly a loaded machine lets it start.
          for (u32 k = 0; k < 2 || Clock::now() < until; ++k) {
            const u32 bytes = 100 + (t * 389 + k * 739) % 3000;
            watched[t].BeganNs.store(nowNs());
            const u32 rc = commit(user, bytes, static_cast<u8>(t));
            watched[t].BeganNs.store(0);
            if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
              ++failures;
              break;
            }
            // The restart point follows the writes, so the log's extents
            // are reused rather than filled.
            if (++commits % 256 == 0) {
              LSN next{};
              if (hlgQueryNextLSN(user, &next) == 0) {
                hlgSetLogRestartLSN(user, hlgRESTART_CHECKPOINT, next);
              }
            }
          }
          if (hlgTerminate(user) != 0) ++failures;
        });
      }
      for (std::thread& w : writers) w.join();
      done.store(true);
      watchdog.join();
      EXPECT_EQ(failures.load(), 0u) << threads << " threads, round " << round;
      EXPECT_GT(commits.load(), threads) << threads << " threads, round " << round;
    }
  }
}

}  // namespace
