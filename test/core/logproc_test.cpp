// Logger process, signal and message-queue services: the start modes and
// what a started program finds, child status kinds, signal groups, queues
// by number and by name, priority order, long messages, timed receives and
// removed queues, keys and generated names.
//
// Process tests run in a child of the test without common services, whose
// signal monitor would otherwise reap children before the test can.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "coretest.h"
#include "vklo.h"

namespace {

// The tests pass this full path where a start mode runs the path as given, and the bare name
// "vklochild" where PATH is to be searched.
const std::string kChild = std::string(VKM_TEST_PROGDIR) + "/vklochild";

// An argument block: each string NUL-terminated, then an empty string.
std::string block(std::initializer_list<std::string> parts) {
  // The NULs are part of the string's length, so block({"vklochild", "exit", "5"}) holds 10 + 5 +
  // 2 + 1 = 18 bytes. An empty list gives a single NUL, which as an environment block means no
  // variables at all.
  std::string b;
  for (const auto& p : parts) b += p + '\0';
  return b + '\0';
}

// Polls every 10 ms, at most 500 times, so for about five seconds. The first non-empty read is
// returned as it is, so the writer has to put its text in at one go; on a timeout the empty result
// fails the caller's comparison.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string s = vkmtest::readFile(path);
    if (!s.empty()) return s;
    usleep(10000);
  }
  return {};
}

// The function's result becomes the child's exit code, and only 0 passes. A gtest assertion inside
// it would be recorded in the child's copy of the test alone, so the functions use CHILD_CHECK and
// their return value instead.
void expectPasses(const std::function<int()>& fn) {
  EXPECT_TRUE(vkmtest::exitedWith(vkmtest::runInChild(fn), 0));
}

TEST(LogProcesses, StartModesAndWhatTheProgramFinds) {
  const std::string out = vkmtest::dataRoot() + "/" + coretest::uniqueName("check");
  expectPasses([&] {
    // With an environment block: exactly that environment, path as given.
    i32 pid = 0;
    const std::string args = block({"vklochild", "check", out + ".1"});
    const std::string env = block({"VKLOTEST=given"});
    CHILD_CHECK(vkloexec(kChild.c_str(), args.c_str(), env.c_str(), 0, 0, 0, &pid) == 0);
    CHILD_CHECK(pid > 0);
    vkloChildStatus st{};
    CHILD_CHECK(vklowchd(pid, &st) == 0 && st.Kind == 0 && st.Code == 0);
    // Of the four words the second turns to 0 in the detached start, the third is VKLOTEST's
    // value, and the last is 0 with the given block but 1 with the caller's environment.
    CHILD_CHECK(vkmtest::readFile(out + ".1") == "/ 1 given 0");
    // Without one: searched on PATH, the caller's environment.
    setenv("PATH", VKM_TEST_PROGDIR, 1);
    // These settings stay in the forked child; the test program's own environment does not change.
    setenv("VKLOTEST", "inherited", 1);
    const std::string args2 = block({"vklochild", "check", out + ".2"});
    CHILD_CHECK(vkloexec("vklochild", args2.c_str(), nullptr, 0, 0, 0, &pid) == 0);
    CHILD_CHECK(vklowchd(pid, &st) == 0 && st.Kind == 0 && st.Code == 0);
    CHILD_CHECK(vkmtest::readFile(out + ".2") == "/ 1 inherited 1");
    // Detached: no pid, no standard files, and no zombie left behind.
    const std::string args4 = block({"vklochild", "check", out + ".4"});
    CHILD_CHECK(vkloexec(kChild.c_str(), args4.c_str(), nullptr, 4, 0, 0, &pid) == 0);
    // The variable still held the pid of the run before, so a zero here shows that the call stored
    // it.
    CHILD_CHECK(pid == 0);
    CHILD_CHECK(waitForFile(out + ".4") == "/ 0 inherited 1");
    // ECHILD means this process has no children of any state, so it also proves that the earlier
    // waits reaped theirs.
    CHILD_CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
    // A program that cannot be run ends with the errno as exit code.
    CHILD_CHECK(vkloexec("/no/such/program", nullptr, nullptr, 0, 0, 0, &pid) == 0);
    // The start itself returned 0 with a usable pid: in this mode the exec fails in the new
    // process, and only its exit status tells.
    CHILD_CHECK(vklowchd(pid, &st) == 0 && st.Kind == 0 && st.Code == ENOENT);
    return 0;
  });
}

TEST(LogProcesses, RunToTheEndReportsExecFailures) {
  const std::string noexec = vkmtest::dataRoot() + "/" + coretest::uniqueName("noexec");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // chmod. Mode 0644 has no execute bit, which makes exec fail with EACCES even for root.
  std::ofstream(noexec) << "#!/bin/sh\n";
  chmod(noexec.c_str(), 0644);
  expectPasses([&] {
    // Queues that exist already (a killed process's, say) are not these
    // runs' business.
    struct msginfo before {};
    // MSG_INFO fills a msginfo through the msqid_ds pointer, hence the cast, and msgpool is then
    // the number of queues that exist. The result is the highest index in use, so anything from 0
    // up is success.
    CHILD_CHECK(msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&before)) >= 0);
    i32 pid = 0;
    vkloChildStatus st{};
    CHILD_CHECK(vkloexec2("/no/such/program", nullptr, block({}).c_str(), 6, 0, 0, &pid, &st) ==
                hrcE_VKLO_NOTFOUND);
    CHILD_CHECK(vkloexec2(noexec.c_str(), nullptr, block({}).c_str(), 6, 0, 0, &pid, &st) ==
                hrcE_VKLO_ACCD);
    const std::string args = block({"vklochild", "exit", "5"});
    // Mode 6 waits for the program itself: the status is filled when the call returns, and no
    // vklowchd follows.
    CHILD_CHECK(vkloexec2(kChild.c_str(), args.c_str(), block({}).c_str(), 6, 0, 0, &pid, &st) ==
                0);
    CHILD_CHECK(st.Kind == 0 && st.Code == 5);
    // No queue is left over from the runs.
    struct msginfo info {};
    CHILD_CHECK(msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info)) >= 0);
    CHILD_CHECK(info.msgpool == before.msgpool);
    return 0;
  });
}

TEST(LogProcesses, ChildStatusKinds) {
  struct Case {
    std::string args;
    u32 kind;
    // A code of -1 also marks the one row whose child is only stopped and needs a second wait. Its
    // kind, 0x101, is the same as for signal 15, so the code alone tells the two apart.
    i32 code;
  } cases[] = {
      {block({"vklochild", "exit", "3"}), 0, 3},
      {block({"vklochild", "signal", "9"}), 0x102, 0},
      {block({"vklochild", "signal", "7"}), 0x100, 0},
      {block({"vklochild", "signal", "15"}), 0x101, 0},
      {block({"vklochild", "stop"}), 0x101, -1},
  };
  for (const Case& c : cases) {
    // Steps over the program name and its NUL, so the trace shows the second argument, such as
    // "exit" or "stop".
    SCOPED_TRACE(c.args.c_str() + c.args.find('\0') + 1);
    expectPasses([&] {
      i32 pid = 0;
      CHILD_CHECK(vkloexecs(kChild.c_str(), c.args.c_str(), nullptr, -1, &pid) == 0);
      vkloChildStatus st{};
      CHILD_CHECK(vklowchd(pid, &st) == 0);
      if (st.Kind != c.kind || st.Code != c.code) {
        fprintf(stderr, "kind %x code %d\n", st.Kind, st.Code);
        return 1;
      }
      if (c.code == -1) {
        // The stopped child is still alive. It has to be continued before the next wait can see it
        // exit with 0, and before the checks below can find it gone.
        kill(pid, SIGCONT);
        CHILD_CHECK(vklowchd(pid, &st) == 0 && st.Kind == 0 && st.Code == 0);
      }
      // Not (or no longer) a child: nothing to report, and no failure.
      CHILD_CHECK(vklowchd(pid, &st) == 0 && st.Kind == 0 && st.Code == 0);
      CHILD_CHECK(vklossig(SIGTERM, pid) == hrcE_VKLO_PROC_NOT_FOUND);
      return 0;
    });
  }
}

// Atomic because a handler or another thread may store it while the test polls. Each forked child
// starts with its own copy at 0.
std::atomic<int> lastSignal{0};
void note(int s) { lastSignal = s; }

TEST(LogSignals, GroupsInstallTheirSignalsDirectlyOrThroughTheMonitor) {
  // Directly: sigaction with restart semantics.
  expectPasses([] {
    // The test program may have blocked signals for its own signal monitor
    // in earlier tests; this child starts with none blocked, as a new
    // process does.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    CHILD_CHECK(vkloGroupSignals(2, note) == 0);
    CHILD_CHECK(vkloGroupSignals(4, note) == 0);
    for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU}) {
      struct sigaction sa {};
      // A null new action only reads the current one.
      sigaction(s, nullptr, &sa);
      CHILD_CHECK(sa.sa_handler == note && (sa.sa_flags & SA_RESTART) != 0);
    }
    raise(SIGTRAP);
    // raise returns only after the handler has run in this thread, so no wait is needed, unlike
    // the SIGTERM below, which arrives through the monitor and is polled for.
    CHILD_CHECK(lastSignal == SIGTRAP);
    raise(SIGCONT);
    CHILD_CHECK(lastSignal == SIGCONT);
    vkloHandler previous = nullptr;
    CHILD_CHECK(vklohsig(SIGSEGV, SIG_DFL, &previous) == 0 && previous == note);
    CHILD_CHECK(vkloGroupSignals(9, note) == hrcE_VKLO_INVALIDPARM);
    CHILD_CHECK(vklohsig(0, note, nullptr) == hrcE_VKLO_INVALIDPARM);
    return 0;
  });
  // Termination requests go to the common services' signal monitor.
  expectPasses([] {
    xcsClearCS();
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) ==
                0);
    CHILD_CHECK(vkloGroupSignals(1, note) == 0);
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    // Group 1 is mixed: SIGPIPE gets the handler directly, while SIGTERM reaches it by way of the
    // monitor.
    CHILD_CHECK(sa.sa_handler == note);
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 500 && lastSignal != SIGTERM; ++i) usleep(10000);
    CHILD_CHECK(lastSignal == SIGTERM);
    return 0;
  });
}

TEST(LogProcesses, IdsTimeAndSignalsToProcesses) {
  vkloProcessIds ids{};
  ASSERT_EQ(vklogpid(&ids), 0u);
  EXPECT_EQ(ids.Self, getpid());
  EXPECT_EQ(ids.Parent, getppid() == 1 ? -1 : getppid());
  EXPECT_EQ(ids.Zero, 0);
  EXPECT_EQ(vklogetmypid(), getpid());
  u32 now = 0;
  EXPECT_EQ(vklogmt(&now), 0u);
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
  EXPECT_EQ(vklogmt(nullptr), hrcE_VKLO_INVALIDPARM);
  // kill would take 0 as the caller's whole process group and -1 as every process it may signal,
  // so both must be refused before they get there. Signal 0 only tests that the process exists.
  EXPECT_EQ(vklossig(0, 0), hrcE_VKLO_INVALIDPARM);  // never a process group
  EXPECT_EQ(vklossig(0, -1), hrcE_VKLO_INVALIDPARM);
  EXPECT_EQ(vklossig(0, getpid()), 0u);
}

class LogQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[32] = "";
    // An empty name asks for a private queue; the call writes the new queue's id into the name as
    // decimal digits. Key 0 is IPC_PRIVATE.
    ASSERT_EQ(vkloique(&q_, name), 0u);
    EXPECT_EQ(q_.Key, 0);
    EXPECT_EQ(std::string(name), std::to_string(q_.Id));
  }
  // The result is ignored on purpose, since a test may have removed the queue already.
  void TearDown() override { msgctl(q_.Id, IPC_RMID, nullptr); }

  // Laid out as the queue calls expect a message: a 32-bit length word, then the text. Neither a
  // text sent nor a capacity given may exceed 8192 bytes.
  struct Buffer {
    u32 Size;
    char Text[8192];
  };
  u32 send(const std::string& text, u32 priority) {
    Buffer b{};
    b.Size = static_cast<u32>(text.size());
    memcpy(b.Text, text.data(), text.size());
    const u32 rc = vklowque(&q_, reinterpret_cast<vkloMessage*>(&b), priority);
    EXPECT_EQ(b.Size, text.size());  // the word is the caller's again
    return rc;
  }
  // Size goes in as the room available and comes back as the length received. After a failure the
  // text is emptied, and size_ keeps what the call left in the word. The default timeout of -1
  // waits without limit.
  u32 receive(std::string* text, u32 flags = 0, i32 timeout = -1, u32 capacity = 8192) {
    Buffer b{};
    b.Size = capacity;
    const u32 rc = vklorque2(&q_, reinterpret_cast<vkloMessage*>(&b), flags, timeout);
    if (text != nullptr) text->assign(b.Text, rc == 0 ? b.Size : 0);
    size_ = b.Size;
    return rc;
  }

  vkloQueueHandle q_{};
  u32 size_ = 0;
};

TEST_F(LogQueues, HighestPriorityFirstOrArrivalOrderForAnyType) {
  ASSERT_EQ(send("low", 0), 0u);
  ASSERT_EQ(send("high", 15), 0u);
  ASSERT_EQ(send("mid", 7), 0u);
  u32 count = 0;
  EXPECT_EQ(vkloqque(&q_, &count), 0u);
  EXPECT_EQ(count, 3u);
  std::string t;
  for (const char* want : {"high", "mid", "low"}) {
    ASSERT_EQ(receive(&t), 0u);
    EXPECT_EQ(t, want);
  }
  // The same priorities as above, sent in the order 0, 15, 7: by priority they would come back 15,
  // 7, 0, so the expected order can only be that of arrival.
  for (u32 p : {0u, 15u, 7u}) send(std::to_string(p), p);
  for (const char* want : {"0", "15", "7"}) {
    ASSERT_EQ(receive(&t, vkloRQ_ANY_TYPE), 0u);
    EXPECT_EQ(t, want);
  }
  EXPECT_EQ(send("x", 16), hrcE_VKLO_INVALIDPARM);
  EXPECT_EQ(receive(&t, vkloRQ_NO_WAIT), hrcE_VKLO_QUE_NO_MSG);
}

TEST_F(LogQueues, ATooLongMessageFailsUnlessTruncated) {
  const std::string big(5000, 'm');
  ASSERT_EQ(send(big, 3), 0u);
  std::string t;
  // The message is 32 bytes longer than the room. The refused receive has to leave it on the
  // queue, or the truncating call after it would find nothing.
  EXPECT_EQ(receive(&t, vkloRQ_NO_WAIT, 0, 4968), hrcE_VKLO_QUE_TOO_BIG);
  EXPECT_EQ(receive(&t, vkloRQ_NO_WAIT | vkloRQ_TRUNCATE, 0, 4968), 0u);
  EXPECT_EQ(size_, 4968u);
  EXPECT_EQ(t, big.substr(0, 4968));
}

TEST_F(LogQueues, ATimedReceiveEndsAfterAboutItsTime) {
  std::string t;
  // A waiting receive takes a positive number of seconds or -1; 0 passes only together with
  // vkloRQ_NO_WAIT, as in the test before.
  EXPECT_EQ(receive(&t, 0, 0), hrcE_VKLO_INVALIDPARM);
  EXPECT_EQ(receive(&t, 0, -2), hrcE_VKLO_INVALIDPARM);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(&t, 0, 1), hrcE_VKLO_QUE_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  EXPECT_EQ(size_, 0u);
  EXPECT_GE(ms, 990);
  EXPECT_LT(ms, 1500);
  // A message that arrives during the wait ends it early.
  std::thread sender([&] {
    // The delay lets the receiver enter its wait first. Its limit is 5 seconds, so ending in under
    // one shows that the message woke it.
    usleep(200000);
    send("late", 1);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(&t, 0, 5), 0u);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                             t0)
           .count();
  sender.join();
  EXPECT_EQ(t, "late");
  EXPECT_LT(ms, 1000);
}

TEST_F(LogQueues, ARemovedQueueIsABadHandle) {
  vkloQueueHandle same{};
  // A second handle to the same queue, so that q_ keeps its id after the removal and can be tried
  // as a stale handle.
  ASSERT_EQ(vklooque(&same, std::to_string(q_.Id).c_str(), 1), 0u);
  EXPECT_EQ(same.Id, q_.Id);
  EXPECT_EQ(same.Key, 0);
  // A receiver waiting on the queue when it goes.
  std::thread remover([&] {
    usleep(200000);
    EXPECT_EQ(vklodque(&same), 0u);
  });
  std::string t;
  // A receiver already waiting is told that the queue does not exist; calls begun after the
  // removal get the bad-handle code instead. Closing still succeeds.
  EXPECT_EQ(receive(&t), hrcE_VKLO_QUE_NOT_EXIST);
  remover.join();
  EXPECT_EQ(send("x", 1), hrcE_VKLO_QUE_BAD_HANDLE);
  EXPECT_EQ(receive(&t, vkloRQ_NO_WAIT), hrcE_VKLO_QUE_BAD_HANDLE);
  u32 count = 0;
  EXPECT_EQ(vkloqque(&q_, &count), hrcE_VKLO_QUE_BAD_HANDLE);
  EXPECT_EQ(vklodque(&q_), hrcE_VKLO_QUE_BAD_HANDLE);
  EXPECT_EQ(vklocque(&q_), 0u);
}

TEST(LogQueueNames, OpenByNumberOrByNameAndCreateOnlyPrivate) {
  vkloQueueHandle h{};
  EXPECT_EQ(vklooque(&h, "12345", 0), 0u);  // no look-up at all
  EXPECT_EQ(h.Id, 12345);
  EXPECT_EQ(vklooque(&h, "-4", 0), hrcE_VKLO_QUE_INVALID);
  EXPECT_EQ(vklooque(&h, "", 0), hrcE_VKLO_QUE_INVALID);
  EXPECT_EQ(vklooque(nullptr, "x", 0), hrcE_VKLO_INVALIDPARM);
  const char* name = "LOGARCHIVE";
  EXPECT_EQ(vklooque(&h, name, 1), hrcE_VKLO_QUE_NOT_EXIST);
  // Made directly under the key derived from the name, which is what opening by name has to find.
  const int id = msgget(vklogkey(name), IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  EXPECT_EQ(vklooque(&h, name, 1), 0u);
  EXPECT_EQ(h.Id, id);
  EXPECT_EQ(h.Key, vklogkey(name));
  msgctl(id, IPC_RMID, nullptr);

  char named[32] = "ARCHIVE";
  EXPECT_EQ(vkloique(&h, named), hrcE_VKLO_NO_INSTANCE);
  EXPECT_STREQ(named, "ARCHIVE");
  char numeric[32] = "42";
  EXPECT_EQ(vkloique(&h, numeric), hrcE_VKLO_NO_INSTANCE);
  // A numeric name is refused like any other, but it is replaced by a generated one, while
  // "ARCHIVE" above stays untouched.
  EXPECT_EQ(std::string(numeric).rfind("/QUE/", 0), 0u);
}

TEST(LogQueueNames, KeysAndGeneratedNames) {
  EXPECT_EQ(vklogkey("A"), 65);
  EXPECT_EQ(vklogkey("AB"), 65 + (66 << 8));
  // Characters are added in at byte positions 0 to 3, and the fifth starts again at position 0: E
  // adds 69 to the low byte that A began, giving 1145258630.
  EXPECT_EQ(vklogkey("ABCDE"), 65 + (66 << 8) + (67 << 16) + (68 << 24) + 69);
  EXPECT_EQ(vklogkey(""), -1);
  EXPECT_EQ(vklogkey("0123456789abcdef"), vklogkey("0123456789abcdefXYZ"));  // 16 at most
  EXPECT_EQ(vklogkey("\xff"), -1);  // characters count as signed
  EXPECT_EQ(vklogkey("\x80"), -128);
  char name[32];
  ASSERT_EQ(vklogname("/QUE/", 16, name), 0u);
  const std::string s(name);
  EXPECT_EQ(s.rfind("/QUE/", 0), 0u);
  EXPECT_LE(s.size(), 15u);  // at most 10 digits of a 32-bit number
  EXPECT_GT(s.size(), 5u);
  EXPECT_EQ(s.find_first_not_of("0123456789", 5), std::string::npos);
  // The second argument limits the whole name without its NUL: 7 leaves two digits after "/QUE/",
  // and 4 below cuts into the prefix itself.
  ASSERT_EQ(vklogname("/QUE/", 7, name), 0u);
  EXPECT_EQ(strlen(name), 7u);
  ASSERT_EQ(vklogname("/LONGPREFIX/", 4, name), 0u);
  EXPECT_STREQ(name, "/LON");
}

}  // namespace
