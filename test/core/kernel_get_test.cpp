// The get verb through the entry layer between real processes: open
// options, matching, truncation, character-set inheritance and the queue
// path's checks; waiting getters in other processes: time-outs, hand-off
// of a small message to the newest waiter, a large one stored and the
// oldest waiter woken, cancellation and damage.
#include <set>
#include <thread>

#include "kernel_support.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

class KernelGet : public kerneltest::KernelTest {
 protected:
  static i32 depth(Actor& a) { return static_cast<i32>(a.ask("counts KQ.Q1").num("depth")); }
  // A worker connected through the entry layer with KQ.Q1 open for input
  // ("in"), output ("out") and browse ("br").
  Actor& getter(const std::string& connectOptions = "0") {
    Actor& w = peer();
    run(w, {"zconn c user=vkm opts=" + connectOptions, "zopen c in KQ.Q1 opts=0x2",
            "zopen c out KQ.Q1 opts=0x10", "zopen c br KQ.Q1 opts=0x8"});
    return w;
  }
  // A putter with KQ.Q1 open for output ("out") and a fault point armed.
  Actor& putterWith(const std::string& faults) {
    Actor& w = peer(faults);
    run(w, {"zconn c user=vkm", "zopen c out KQ.Q1 opts=0x10"});
    return w;
  }
};

TEST_F(KernelGet, TheGetTakesMatchesAndTruncatesMessages) {
  startQueueManager();
  Actor& w = getter();
  const struct {
    const char* Put;  // "" none
    const char* Get;
    u32 Cc, Reason;
    const char* Data;
    u32 Length;
    i32 DepthAfter;
  } rows[] = {
      {"", "out", 2, 2037, "-", 0, 0},
      {"", "in gopts=0x10", 2, 2036, "-", 0, 0},
      {"", "br gopts=0x100", 2, 2037, "-", 0, 0},
      {"", "in", 2, 2033, "-", 0, 0},
      {"data=hello", "in", 0, 0, "hello", 5, 0},
      {"data=first msgid=ID1", "in match=0x1", 0, 0, "first", 5, 0},
      {"data=other msgid=ID2", "in match=0x1 msgid=ID1", 2, 2033, "-", 0, 1},
      {"", "in match=0x1 msgid=ID2", 0, 0, "other", 5, 0},
      {"len=100", "in buflen=10", 1, 2080, "xxxxxxxxxx", 100, 1},
      {"", "in buflen=10 gopts=0x40", 1, 2079, "xxxxxxxxxx", 100, 0},
      {"data=seen", "br gopts=0x10", 0, 0, "seen", 4, 1},
      {"", "in", 0, 0, "seen", 4, 0},
  };
  for (const auto& r : rows) {
    if (*r.Put != 0) {
      ASSERT_TRUE(w.ask(std::string("zput c out ") + r.Put).ok()) << r.Put;
    }
    const Reply g = w.ask(std::string("zget c ") + r.Get);
    EXPECT_EQ(g.cc(), r.Cc) << r.Get << ": " << g << "\n" << w.output();
    EXPECT_EQ(g.reason(), r.Reason) << r.Get << ": " << g;
    EXPECT_EQ(g["data"], r.Data) << r.Get << ": " << g;
    EXPECT_EQ(g.num("len"), r.Length) << r.Get << ": " << g;
    EXPECT_EQ(depth(w), r.DepthAfter) << r.Get;
  }
  // The caller's match options come back as given; the queue's name is
  // resolved; an empty queue after the get says so.
  ASSERT_TRUE(w.ask("zput c out data=again").ok());
  const Reply g = w.ask("zget c in match=0x3");
  EXPECT_EQ(g.num("match"), 3u);
  EXPECT_EQ(g["rqname"], "KQ.Q1");
  EXPECT_EQ(g.num("qempty"), 1u);
}

// A header that inherits its character set gets the one before it.
TEST_F(KernelGet, AnInheritedCharacterSetIsReplaced) {
  startQueueManager();
  Actor& w = getter();
  ASSERT_TRUE(w.ask("zput c out format=VKHRF ccsid=437 hdr=RFH:1:32:-2").ok());
  const Reply g = w.ask("zget c in");
  ASSERT_TRUE(g.ok()) << g;
  EXPECT_EQ(static_cast<i32>(g.num("hccsid")), 437);
}

// The queue path's checks on get and put: inhibited, changed, deleted,
// damaged.
TEST_F(KernelGet, TheQueuePathIsCheckedOnGetAndPut) {
  Actor& q = startQueueManager();
  Actor& w = getter();
  ASSERT_TRUE(w.ask("zput c out data=one").ok());
  const struct {
    const char* Change;
    u32 Get, Put;
  } rows[] = {
      {"get=1", 2016, 0},
      {"get=0 put=1", 0, 2051},
      {"put=0", 0, 0},
      {"change", 2041, 2041},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(q.ask(std::string("alter KQ.Q1 ") + r.Change).ok()) << r.Change;
    EXPECT_EQ(w.ask("zput c out data=x").reason(), r.Put) << r.Change;
    EXPECT_EQ(w.ask("zget c in").reason(), r.Get) << r.Change;
  }
  Actor& v = getter();
  ASSERT_TRUE(v.ask("zput c out data=y").ok());
  ASSERT_TRUE(q.ask("alter KQ.Q1 deleted").ok());
  EXPECT_EQ(v.ask("zget c in").reason(), 2052u);
  EXPECT_EQ(v.ask("zput c out").reason(), 2052u);
}

TEST_F(KernelGet, AWaitEndsAfterItsInterval) {
  startQueueManager();
  Actor& w = getter();
  const Reply now = w.ask("zget c in gopts=0x1 wait=0");
  EXPECT_EQ(now.reason(), 2033u);
  EXPECT_LT(now.num("ms"), 500u);
  const Reply later = w.ask("zget c in gopts=0x1 wait=1000");
  EXPECT_EQ(later.reason(), 2033u);
  EXPECT_GE(later.num("ms"), 1000u);
  EXPECT_LT(later.num("ms"), 5000u);
}

// A getter woken for a message it then finds gone waits only what is left
// of its interval, however often that happens: on a connection of the
// application binding and on one with the binding flag (the fast path's),
// which waits without slices.  The getter is stopped while each message
// comes and expires (too long to be handed over, it is stored and the
// getter woken), so its get finds the queue empty again.
TEST_F(KernelGet, AWaitWokenForNothingEndsWithinItsInterval) {
  startQueueManager();
  Actor& putter = putterWith("");
  for (const std::string type : {"0", "1"}) {
    Actor& w = peer();
    run(w, {"zconn c user=vkm type=" + type, "zopen c in KQ.Q1 opts=0x2"});
    const std::string g = w.send("zget c in gopts=0x1 wait=3000 buflen=100000");
    std::this_thread::sleep_for(300ms);  // into its wait
    Reply got("");
    int wakes = 0;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         got.Line.empty() && std::chrono::steady_clock::now() < until;) {
      ASSERT_EQ(::kill(w.pid(), SIGSTOP), 0);
      const std::string p = putter.send("zput c out len=70000 expiry=1");
      std::this_thread::sleep_for(400ms);  // the message expires meanwhile
      ASSERT_EQ(::kill(w.pid(), SIGCONT), 0);
      ASSERT_TRUE(putter.await(p, 30s).ok()) << putter.output();
      ++wakes;
      got = w.await(g, 300ms);
    }
    ASSERT_FALSE(got.Line.empty()) << "type " << type << ": still waiting after " << wakes
                                   << " wake-ups";
    EXPECT_EQ(got.reason(), 2033u) << type << ": " << got;
    EXPECT_GE(got.num("ms"), 2900u) << type;
    EXPECT_LT(got.num("ms"), 6000u) << type << " after " << wakes << " wake-ups";
    EXPECT_GE(wakes, 2) << type;
    EXPECT_EQ(depth(putter), 0) << type;
  }
}

// Two waiting getters in two processes: a small message goes to the newer
// one straight from the putter, the queue untouched; a message longer than
// the transfer buffers is stored and the older waiter woken to take it.
TEST_F(KernelGet, ASmallMessageIsHandedToTheNewestWaiterALargeOneIsStored) {
  startQueueManager();
  Actor& older = getter();
  Actor& newer = getter();
  Actor& putter = getter();
  const std::string a = older.send("zget c in gopts=0x1 wait=-1 buflen=100000");
  std::this_thread::sleep_for(300ms);
  const std::string b = newer.send("zget c in gopts=0x1 wait=-1 buflen=100000");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out data=small").ok());
  const Reply got = newer.await(b, 10s);
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_EQ(got["data"], "small");
  EXPECT_EQ(got.num("qempty"), 1u);
  EXPECT_EQ(depth(putter), 0);
  ASSERT_TRUE(putter.ask("zput c out len=70000").ok());
  const Reply big = older.await(a, 10s);
  ASSERT_TRUE(big.ok()) << big;
  EXPECT_EQ(big.num("len"), 70000u);
  EXPECT_EQ(depth(putter), 0);
}

// A message larger than the waiting getter's buffer is stored, and the
// waiter woken gets it truncated or not as it asked.
TEST_F(KernelGet, AMessageLongerThanTheWaitersBufferIsStored) {
  startQueueManager();
  Actor& waiter = getter();
  Actor& putter = getter();
  const std::string a = waiter.send("zget c in gopts=0x1 wait=-1 buflen=4");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out data=toolong").ok());
  const Reply got = waiter.await(a, 10s);
  EXPECT_EQ(got.reason(), 2080u) << got;
  EXPECT_EQ(depth(putter), 1);
}

// A wait ended from outside: cancelled by another process (which the
// waiter's connection allowed), refused for a connection that did not
// allow it, and ended by damage.
TEST_F(KernelGet, AWaitIsCancelledOrEndedByDamage) {
  Actor& q = startQueueManager();
  Actor& allows = getter("0x80000");
  Actor& refuses = getter();
  const std::string a = allows.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(q.ask("cancel own pid=" + std::to_string(refuses.pid())).reason(), 2035u);
  EXPECT_EQ(q.ask("cancel own pid=0").reason(), 2195u) << "its own connection";
  EXPECT_TRUE(q.ask("cancel own pid=" + std::to_string(allows.pid())).ok());
  EXPECT_EQ(allows.await(a, 10s).reason(), 2107u);
  const std::string b = refuses.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(q.ask("damage KQ.Q1").ok());
  EXPECT_EQ(refuses.await(b, 10s).reason(), 2101u);
}

// A cancel meets a link of the waiter's queue: the linker holds the
// queue's entry and is about to take the set's mutex when the cancel comes.
// The cancel must not hold the set's mutex while it waits for that entry,
// or each waits for the other for ever; in order, both end and the wait is
// cancelled, and the cancelling process records no lock taken against the
// ranks.
TEST_F(KernelGet, ACancelAndALinkOfTheSameQueueBothEnd) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "the fault points are built in test builds only";
  Actor& q = startQueueManager();
  Actor& waiter = getter("0x80000");
  Actor& linker = peer("kqiLinkByMagic.entered=stop");
  run(linker, {"zconn c user=vkm"});
  const int before = records(q, fn23::xcsLockRankCheck.Index, 1);
  const std::string w = waiter.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  const std::string l = linker.send("magic link KQ.Q1");
  EXPECT_TRUE(linker.await(l, 500ms).Line.empty()) << "the linker was not held";
  const std::string c = q.send("cancel own pid=" + std::to_string(waiter.pid()));
  std::this_thread::sleep_for(500ms);
  ::kill(linker.pid(), SIGCONT);
  const Reply linked = linker.await(l, 10s);
  ASSERT_FALSE(linked.Line.empty()) << "the link and the cancel wait on each other";
  EXPECT_TRUE(linked.ok()) << linked;
  EXPECT_EQ(linked.num("state"), 3u) << linked;
  const Reply cancelled = q.await(c, 10s);
  ASSERT_FALSE(cancelled.Line.empty()) << "the cancel never ended";
  EXPECT_TRUE(cancelled.ok()) << cancelled;
  EXPECT_EQ(waiter.await(w, 10s).reason(), 2107u);
  EXPECT_EQ(records(q, fn23::xcsLockRankCheck.Index, 1), before);
}

// A putter killed with a transfer buffer taken, before it posted the
// waiter: the message reached nobody and was not stored (the put never
// completed); the next putter takes the dead putter's buffer over, and
// the waiter gets the next message once.
TEST_F(KernelGet, APutterKilledWithATransferBufferTakenLosesAndDoublesNothing) {
  startQueueManager();
  Actor& waiter = getter();
  Actor& victim = putterWith("kqiTickleEarly.taken=kill");
  Actor& putter = getter();
  const std::string a = waiter.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(victim.ask("zput c out data=lost", 5s).Line, "") << "the putter died";
  victim.kill();
  EXPECT_EQ(putter.ask("kab").num("busy"), 1u);
  EXPECT_EQ(depth(putter), 0);
  ASSERT_TRUE(putter.ask("zput c out data=next").ok());
  const Reply got = waiter.await(a, 10s);
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_EQ(got["data"], "next");
  EXPECT_EQ(depth(putter), 0);
  EXPECT_EQ(putter.ask("kab").num("busy"), 0u) << "the dead putter's buffer taken over and freed";
  EXPECT_EQ(waiter.ask("zget c in").reason(), 2033u) << "nothing doubled";
}

// A waiting getter killed before its connection is reaped stays on the
// queue's list: it does not absorb the wake-up of a live waiter behind it,
// and a small message put while it is the newest waiter is not handed to
// it but stored for a getter that is there.
TEST_F(KernelGet, AKilledWaiterIsWokenForNothingAndHandedNothing) {
  startQueueManager();
  Actor& victim = getter();
  Actor& live = getter();
  Actor& putter = getter();
  victim.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  const std::string a = live.send("zget c in gopts=0x1 wait=-1 buflen=4");
  std::this_thread::sleep_for(300ms);
  victim.kill();
  // Too long for the live waiter's buffer: stored, and the live waiter
  // woken (not the dead one ahead of it), which cannot take it.
  ASSERT_TRUE(putter.ask("zput c out data=first").ok());
  EXPECT_EQ(live.await(a, 10s).reason(), 2080u);
  // Only the dead waiter waits now: the small message is stored.
  ASSERT_TRUE(putter.ask("zput c out data=small").ok());
  EXPECT_EQ(depth(putter), 2) << "nothing handed to the dead waiter";
  EXPECT_EQ(putter.ask("zget c in")["data"], "first");
  EXPECT_EQ(putter.ask("zget c in")["data"], "small");
  EXPECT_EQ(putter.ask("kab").num("busy"), 0u);
}

// A putter killed after it committed the hand-off and before it told the
// waiter: the waiter finds the message in the buffer it was given when
// its interval ends, and the buffer is free again; nothing is doubled.
// A buffer handed to a waiter that is killed before it takes the message
// is free to the next putter.
TEST_F(KernelGet, AHandOffWhosePutterDiedIsTakenAndABufferOfADeadWaiterFreed) {
  startQueueManager();
  Actor& waiter = getter();
  Actor& victim = putterWith("kqiTickleEarly.handed=kill");
  const std::string a = waiter.send("zget c in gopts=0x1 wait=2000");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(victim.ask("zput c out data=handed", 5s).Line, "") << "the putter died";
  victim.kill();
  // The dead putter's entry lock is recovered at the waiter's next try.
  const Reply got = waiter.await(a, 30s);
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_EQ(got["data"], "handed");
  EXPECT_EQ(waiter.ask("kab").num("busy"), 0u);
  EXPECT_EQ(depth(waiter), 0);
  EXPECT_EQ(waiter.ask("zget c in").reason(), 2033u) << "nothing doubled";

  // Handed over and never taken: the waiter killed after the commit.
  Actor& doomed = getter();
  Actor& killer = putterWith("kqiTickleEarly.handed=kill");
  doomed.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(killer.ask("zput c out data=gone", 5s).Line, "");
  killer.kill();
  doomed.kill();
  EXPECT_EQ(waiter.ask("kab").num("busy"), 1u);
  Actor& putter = getter();
  const std::string b = waiter.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out data=next").ok());
  const Reply next = waiter.await(b, 30s);
  ASSERT_TRUE(next.ok()) << next;
  EXPECT_EQ(next["data"], "next");
  EXPECT_EQ(putter.ask("kab").num("busy"), 0u) << "the dead waiter's buffer taken over and freed";
  EXPECT_EQ(depth(putter), 0);
}

// A message in a transmission header: the get writes the remaining expiry
// of the descriptor into the header's own descriptor too.
TEST_F(KernelGet, TheTransmissionHeadersExpiryFollowsTheDescriptorsOnGet) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.XMIT usage=1", "define KQ.REMOTE type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT"});
  Actor& w = getter();
  run(w, {"zopen c far KQ.REMOTE opts=0x10", "zopen c xq KQ.XMIT opts=0x2",
          "zput c far expiry=100000 data=far", "zput c far expiry=100000 data=far"});
  std::this_thread::sleep_for(300ms);
  const Reply got = w.ask("zget c xq");
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_LT(std::stoi(got["expiry"]), 100000) << got;
  EXPECT_EQ(got["xmitexpiry"], got["expiry"]) << got;
  // A buffer too short for the header leaves it as it is.
  const Reply cut = w.ask("zget c xq buflen=427 gopts=0x40");
  EXPECT_EQ(cut.cc(), 1u) << cut;
  EXPECT_EQ(cut["xmitexpiry"], "100000") << cut;
}

// Waiters no message is handed to: with a browse waiter on the queue no
// hand-off is made (the message is stored and browsed); a waiter that gets
// under syncpoint when the message is persistent gets a persistent one only
// through the queue (its backout puts it back), a non-persistent one by
// hand-off.
TEST_F(KernelGet, BrowseAndSyncpointIfPersistentWaitersGetThroughTheQueue) {
  startQueueManager();
  Actor& waiter = getter();
  Actor& putter = getter();
  const std::string b = waiter.send("zget c br gopts=0x11 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out data=browsed").ok());
  const Reply browsed = waiter.await(b, 10s);
  ASSERT_TRUE(browsed.ok()) << browsed;
  EXPECT_EQ(browsed["data"], "browsed");
  EXPECT_EQ(depth(putter), 1) << "stored, not handed";
  ASSERT_TRUE(waiter.ask("zget c in").ok());

  const std::string p = waiter.send("zget c in gopts=0x1001 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out persist=1 data=durable").ok());
  const Reply durable = waiter.await(p, 10s);
  ASSERT_TRUE(durable.ok()) << durable;
  EXPECT_EQ(durable["data"], "durable");
  run(waiter, {"zback c"});
  EXPECT_EQ(depth(putter), 1) << "got under syncpoint from the queue";
  ASSERT_TRUE(waiter.ask("zget c in").ok());
  const std::string n = waiter.send("zget c in gopts=0x1001 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(putter.ask("zput c out persist=0 data=light").ok());
  const Reply light = waiter.await(n, 10s);
  ASSERT_TRUE(light.ok()) << light;
  run(waiter, {"zback c"});
  EXPECT_EQ(depth(putter), 0) << "handed over outside syncpoint";
}

// Waits the queue manager's end reaches: a quiesce ends only the wait that
// asked to fail when quiescing (2161); an immediate stop ends the other
// (2162).
TEST_F(KernelGet, QuiesceEndsOnlyTheWaitsThatAskAndAStopAll) {
  Actor& q = startQueueManager();
  Actor& asks = getter();
  Actor& stays = getter();
  const std::string a = asks.send("zget c in gopts=0x2001 wait=-1");
  const std::string b = stays.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(q.ask("stop 0").ok());
  EXPECT_EQ(asks.await(a, 10s).reason(), 2161u);
  EXPECT_TRUE(stays.await(b, 500ms).Line.empty()) << "still waiting";
  ASSERT_TRUE(q.ask("stop 1").ok());
  EXPECT_EQ(stays.await(b, 10s).reason(), 2162u);
}

// Four processes, two connections each (through the entry layer, each on
// a thread of its own), putting and getting at once with and without
// waits, on one queue and on four: every message put is got once, none is
// lost or doubled, and the queues end empty.
TEST_F(KernelGet, FourProcessesLoseAndDoubleNothing) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.Q2", "define KQ.Q3", "define KQ.Q4"});
  constexpr int kProcesses = 4, kEach = 150;
  std::vector<Actor*> workers;
  for (int p = 0; p < kProcesses; ++p) {
    Actor& w = peer();
    run(w, {"zconn a user=vkm", "thread 2 zconn b user=vkm tid=2"});
    workers.push_back(&w);
  }
  Actor& drainer = getter();
  for (const bool fourQueues : {false, true}) {
    const auto queue = [&](int p) { return "KQ.Q" + std::to_string(fourQueues ? p + 1 : 1); };
    std::multiset<std::string> put, got;
    std::vector<std::vector<std::string>> ids(kProcesses);
    for (int p = 0; p < kProcesses; ++p) {
      Actor& w = *workers[p];
      const std::string n = fourQueues ? "4" : "1";
      run(w, {"zopen a o" + n + " " + queue(p) + " opts=0x10",
              "zopen a i" + n + " " + queue((p + 1) % kProcesses) + " opts=0x2",
              "thread 2 zopen b k" + n + " " + queue(p) + " opts=0x10"});
      for (int i = 0; i < kEach; ++i) {
        const std::string data = "p" + std::to_string(p) + "m" + std::to_string(i) + "q" + n;
        put.insert(data);
        put.insert(data + "k");
        ids[p].push_back(w.send("zput a o" + n + " data=" + data));
        ids[p].push_back(w.send("thread 2 zput b k" + n + " data=" + data + "k"));
        ids[p].push_back(w.send(i % 2 == 0 ? "zget a i" + n : "zget a i" + n + " gopts=0x1 wait=20"));
      }
    }
    for (int p = 0; p < kProcesses; ++p) {
      for (size_t n = 0; n < ids[p].size(); ++n) {
        const Reply r = workers[p]->await(ids[p][n], 60s);
        ASSERT_FALSE(r.Line.empty()) << "process " << p << " step " << n;
        if (n % 3 != 2) {
          ASSERT_TRUE(r.ok()) << r;
        } else if (r.ok()) {
          got.insert(r["data"]);
        } else {
          ASSERT_EQ(r.reason(), 2033u) << r;
        }
      }
    }
    for (int p = 0; p < (fourQueues ? kProcesses : 1); ++p) {
      run(drainer, {"zopen c d" + std::to_string(p) + " " + queue(p) + " opts=0x2"});
      for (;;) {
        const Reply r = drainer.ask("zget c d" + std::to_string(p));
        if (!r.ok()) {
          ASSERT_EQ(r.reason(), 2033u) << r;
          break;
        }
        got.insert(r["data"]);
      }
    }
    EXPECT_EQ(got, put) << (fourQueues ? "four queues" : "one queue");
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ(drainer.ask("counts " + queue(p)).num("depth"), 0u) << queue(p);
    }
  }
}

}  // namespace
