// Connections to the kernel from several processes: connect and
// disconnect with identities, options and numbers, the unit of work a
// disconnect ends or keeps, adopted identities, the runaway check, object
// handles on a connection, and a connect killed inside its list change.
#include <pwd.h>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelConnect : public kerneltest::KernelTest {
 protected:
  // A user of this machine that is neither root nor in the group vkm.
  static bool haveNobody() { return getpwnam("nobody") != nullptr; }
};

// Two connections from each of three processes: each connection carries
// its identity and process, the connection numbers of one process differ by
// its process id, and once every connection is gone every cell is back.
TEST_F(KernelConnect, ConnectionsFromThreeProcessesGiveBackEveryCell) {
  Actor& q = startQueueManager();
  const Reply before = q.ask("cells");
  Actor* workers[] = {&peer(), &peer(), &peer()};
  for (Actor* w : workers) {
    const Reply first = w->ask("connect c1 user=vkm appl=first acct=TOKEN1");
    const Reply second = w->ask("connect c2 user=vkm appl=second");
    ASSERT_TRUE(first.ok()) << first;
    ASSERT_TRUE(second.ok()) << second;
    EXPECT_EQ(second.num("number") - first.num("number"), static_cast<u32>(w->pid()));
    const Reply k = w->ask("kcon c1");
    EXPECT_EQ(k["eye"], "KCON") << k;
    EXPECT_EQ(k["user"], "vkm") << k;
    EXPECT_EQ(k["saved"], "vkm") << k;
    EXPECT_EQ(k["appl"], "first") << k;
    EXPECT_EQ(k["acct"], "TOKEN1..") << k;
    EXPECT_EQ(k.num("type"), 6u) << k;
    EXPECT_EQ(k.num("pid"), static_cast<u32>(w->pid())) << k;
    EXPECT_EQ(k.num("kernel"), 0u) << k;
    EXPECT_EQ(k.num("number"), first.num("number")) << k;
  }
  EXPECT_EQ(q.ask("connections").num("count"), 7u);
  for (Actor* w : workers) {
    for (const char* c : {"c1", "c2"}) {
      const Reply d = w->ask(std::string("disconnect ") + c);
      EXPECT_TRUE(d.ok()) << d;
      EXPECT_EQ(d["handle"], "null") << d;
    }
  }
  const Reply list = q.ask("connections");
  EXPECT_EQ(list.num("count"), 1u) << list;
  EXPECT_EQ(list.num("whole"), 1u) << list;
  const Reply after = q.ask("cells");
  for (const char* kind : {"connections", "handles", "queues", "waiters"}) {
    EXPECT_EQ(after[kind], before[kind]) << kind << "\n" << before << "\n" << after;
  }
}

// The unit of work at a disconnect: backed out or committed, or with the
// keep flag left active (the flag 1 says so).
TEST_F(KernelConnect, DisconnectEndsOrKeepsTheUnitOfWork) {
  startQueueManager();
  const struct {
    const char* Options;
    u32 Left;
    xcsRC Active;  // apiQueryActive afterwards
    u32 Committed, Uncommitted;
  } rows[] = {{"", 0, 0, 0, 0}, {"commit", 0, 0, 1, 0}, {"keep", 1, arcE_STILL_ACTIVE, 1, 1}};
  for (const auto& r : rows) {
    Actor& w = peer();
    ASSERT_TRUE(w.ask("connect c user=vkm").ok());
    ASSERT_TRUE(w.ask("putsync KQ.Q1 one").ok()) << w.output();
    const Reply d = w.ask(std::string("disconnect c ") + r.Options);
    EXPECT_TRUE(d.ok()) << r.Options << ": " << d;
    EXPECT_EQ(d.num("left"), r.Left) << r.Options << ": " << d;
    EXPECT_EQ(w.ask("active").hex("active"), r.Active) << r.Options;
    const Reply depth = w.ask("depth KQ.Q1");
    EXPECT_EQ(depth.num("depth") - depth.num("uncommitted"), r.Committed) << r.Options << depth;
    EXPECT_EQ(depth.num("uncommitted"), r.Uncommitted) << r.Options << depth;
  }
}

// A handle whose block was freed ("?CON") only ends the unit of work: no
// cell is given back twice and the connection list is not touched.
TEST_F(KernelConnect, AFreedConnectionsHandleOnlyEndsTheUnitOfWork) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  ASSERT_TRUE(w.ask("disconnect c").ok());
  const Reply before = q.ask("cells");
  ASSERT_TRUE(w.ask("putsync KQ.Q1 stale").ok());
  const Reply d = w.ask("disconnect c stale");
  EXPECT_TRUE(d.ok()) << d;
  EXPECT_EQ(w.ask("active").hex("active"), 0u);
  EXPECT_EQ(w.ask("depth KQ.Q1").num("uncommitted"), 0u);
  const Reply after = q.ask("cells");
  EXPECT_EQ(after["connections"], before["connections"]) << after;
  EXPECT_EQ(after["handles"], before["handles"]) << after;
  EXPECT_EQ(q.ask("connections").num("count"), 1u);
}

// Connect authority: asked of the authorisation service for every
// application, whatever its identity; an identity of twelve NUL bytes
// passes only on a connection the kernel makes for itself (the
// controller's, in the process that started the kernel, and the kernel's
// internal connections in any process).
TEST_F(KernelConnect, ConnectAuthorityIsAskedOfTheServiceForEveryApplication) {
  if (!haveNobody()) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  Actor& w = peer();
  const struct {
    Actor* Who;
    const char* Connect;
    u32 Cc, Reason, Kernel;
  } rows[] = {
      {&w, "connect a user=vkm", 0, 0, 0},
      {&w, "connect a user=nobody", 2, 2035, 0},
      {&w, "connect a user=nul", 2, 2035, 0},
      {&w, "connect a user=nul pid=0", 2, 2035, 0},
      {&q, "connect a user=nul pid=0", 0, 0, 1},
      {&q, "connect a user=nobody pid=0", 2, 2035, 0},
      {&w, "connect a internal", 0, 0, 1},
  };
  for (const auto& r : rows) {
    const Reply c = r.Who->ask(r.Connect);
    EXPECT_EQ(c.cc(), r.Cc) << r.Connect << ": " << c;
    EXPECT_EQ(c.reason(), r.Reason) << r.Connect << ": " << c;
    if (c.cc() == 0) {
      EXPECT_EQ(r.Who->ask("kcon a").num("kernel"), r.Kernel) << r.Connect;
      EXPECT_TRUE(r.Who->ask("disconnect a").ok());
    }
  }
  EXPECT_EQ(q.ask("connections").num("count"), 1u);
}

// Connect options: bits outside 0x1ffff7 are refused; no runaway check
// (0x10), entry checks skipped (0x4) and the internal routing modes
// (0x100-0x2000) need set authority on the queue manager.
TEST_F(KernelConnect, ConnectOptionsThatSwitchChecksOffNeedSetAuthority) {
  if (!haveNobody()) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  ASSERT_TRUE(q.ask("grant nobody 1").ok());
  Actor& w = peer();
  const struct {
    const char* User;
    u32 Options, Cc, Reason;
  } rows[] = {
      {"nobody", 0x0, 0, 0},      {"nobody", 0x80000, 0, 0},   {"nobody", 0x1, 0, 0},
      {"nobody", 0x8, 2, 2195},   {"nobody", 0x200000, 2, 2195}, {"nobody", 0x4, 2, 2035},
      {"nobody", 0x10, 2, 2035},  {"nobody", 0x100, 2, 2035},  {"nobody", 0x2000, 2, 2035},
      {"vkm", 0x4, 0, 0},         {"vkm", 0x10, 0, 0},         {"vkm", 0x3f14, 0, 0},
      {"vkm", 0x8, 2, 2195},
  };
  const Reply before = q.ask("cells");
  for (const auto& r : rows) {
    char cmd[96];
    snprintf(cmd, sizeof cmd, "connect a user=%s opts=0x%x", r.User, r.Options);
    const Reply c = w.ask(cmd);
    EXPECT_EQ(c.cc(), r.Cc) << cmd << ": " << c;
    EXPECT_EQ(c.reason(), r.Reason) << cmd << ": " << c;
    if (c.cc() == 0) {
      EXPECT_EQ(w.ask("kcon a").hex("opts"), r.Options) << cmd;
      EXPECT_TRUE(w.ask("disconnect a").ok());
    }
  }
  // A refused connect gives its cells back.
  EXPECT_EQ(q.ask("cells")["connections"], before["connections"]);
  EXPECT_EQ(q.ask("cells")["handles"], before["handles"]);
  EXPECT_EQ(records(w, fn13::kqiSPIConnectOptions, 0), 3);
}

// kpiSPIAdoptUser: each option replaces its part of the identity, and 0x10
// with the connection's own number restores them all; a wrong number stops
// the call with a record (the entry layer reports it as 2195).  Adopting
// needs alternate-user authority for the identity the connection acts
// under now.
TEST_F(KernelConnect, AdoptingAUserReplacesAndRestoresTheIdentity) {
  if (!haveNobody()) GTEST_SKIP() << "no user nobody";
  startQueueManager();
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm appl=mine acct=MINE").ok());
  // The user adopted with option 0x1 needs connect authority of its own.
  const Reply unauthorised = w.ask("adopt c opts=0x1 user=bin");
  EXPECT_EQ(unauthorised.reason(), 2035u) << unauthorised;
  EXPECT_EQ(w.ask("kcon c")["user"], "vkm");
  ASSERT_TRUE(w.ask("grant bin 1").ok());
  const struct {
    const char* Adopt;
    std::map<std::string, std::string> Then;
  } rows[] = {
      {"opts=0x1 user=bin", {{"user", "bin"}, {"adopted", "1"}, {"saved", "vkm"}, {"appl", "mine"}}},
      {"opts=0x2 appl=theirs", {{"user", "vkm"}, {"appl", "theirs"}, {"adopted", "0"}}},
      {"opts=0x4 acct=THEIRS", {{"acct", "THEIRS.."}, {"appl", "mine"}}},
      {"opts=0x8 type=11", {{"type", "11"}, {"acct", "MINE...."}}},
      {"opts=0xf user=bin appl=all acct=ALL type=12",
       {{"user", "bin"}, {"appl", "all"}, {"acct", "ALL....."}, {"type", "12"}}},
  };
  for (const auto& r : rows) {
    const Reply a = w.ask(std::string("adopt c ") + r.Adopt);
    EXPECT_TRUE(a.ok()) << r.Adopt << ": " << a;
    const Reply k = w.ask("kcon c");
    for (const auto& [key, value] : r.Then) EXPECT_EQ(k[key], value) << r.Adopt << "\n" << k;
    const Reply restore = w.ask("adopt c opts=0x10");
    EXPECT_TRUE(restore.ok()) << restore;
    const Reply back = w.ask("kcon c");
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"user", "vkm"}, {"appl", "mine"}, {"acct", "MINE...."}, {"type", "6"},
             {"adopted", "0"}}) {
      EXPECT_EQ(back[key], value) << r.Adopt << "\n" << back;
    }
  }
  // Acting as bin, which may not act for another user.
  ASSERT_TRUE(w.ask("adopt c opts=0x1 user=bin").ok());
  const Reply asBin = w.ask("adopt c opts=0x2 appl=nope");
  EXPECT_EQ(asBin.cc(), 2u) << asBin;
  EXPECT_EQ(asBin.reason(), 2035u) << asBin;
  EXPECT_EQ(w.ask("kcon c")["appl"], "mine");
  // A restore that names another connection's number.
  const Reply wrong = w.ask("adopt c opts=0x10 number=1");
  EXPECT_EQ(wrong.cc(), 2u) << wrong;
  EXPECT_EQ(wrong.reason(), xecSTOP) << wrong;
  EXPECT_EQ(w.ask("kcon c")["user"], "bin");
  EXPECT_EQ(records(w, fn13::kpiSPIAdoptUser, 3), 1);
  EXPECT_TRUE(w.ask("adopt c opts=0x10").ok());
  // A user with connect authority alone cannot adopt.
  ASSERT_TRUE(w.ask("grant nobody 1").ok());
  ASSERT_TRUE(w.ask("connect n user=nobody").ok());
  const Reply refused = w.ask("adopt n opts=0x1 user=bin");
  EXPECT_EQ(refused.cc(), 2u) << refused;
  EXPECT_EQ(refused.reason(), 2035u) << refused;
  EXPECT_EQ(w.ask("kcon n")["user"], "nobody");
}

// The runaway check answers for the thread's current connection: subject
// to it unless its options have 0x10; a record whose block is not a
// connection is recorded and answered 0.
TEST_F(KernelConnect, OnlyAConnectionWithoutOption0x10IsSubjectToTheRunawayCheck) {
  startQueueManager();
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect plain user=vkm").ok());
  ASSERT_TRUE(w.ask("connect exempt user=vkm opts=0x10").ok());
  const struct {
    const char* Which;
    u32 Subject;
  } rows[] = {{"plain", 1}, {"exempt", 0}, {"none", 0}, {"null", 0}, {"bad", 0}};
  for (const auto& r : rows) {
    const Reply a = w.ask(std::string("runaway ") + r.Which);
    EXPECT_EQ(a.rc(), 0u) << r.Which;
    EXPECT_EQ(a.num("subject"), r.Subject) << r.Which << ": " << a;
  }
  EXPECT_EQ(records(w, fn13::kpiRunawayActive, 1), 1);
}

// Object handles on a connection: linked at the end of its handle list
// with their fields preset, unlinked and marked "?HOB" when freed.
TEST_F(KernelConnect, ObjectHandlesAreSetUpOnTheConnectionsList) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const Reply before = q.ask("cells");
  const Reply h = w.ask("alloc c h1 KQ.Q1 type=1");
  ASSERT_TRUE(h.ok()) << h;
  EXPECT_EQ(h["eye"], "KHOB");
  EXPECT_EQ(h.num("pending"), 1u);
  EXPECT_EQ(h.num("type"), 1u);
  EXPECT_EQ(h["object"], "KQ.Q1");
  EXPECT_EQ(h["local"], dir_);
  EXPECT_EQ(h["replyq"], "-");
  EXPECT_EQ(h.num("seq"), 11u);
  EXPECT_EQ(h["prio"], "-1");
  EXPECT_EQ(h["persist"], "-1");
  EXPECT_EQ(h["path"], "KQPE00KQPE01KQPE02KQPE03KQPE04");
  EXPECT_EQ(h["cursor"], "null");
  ASSERT_TRUE(w.ask("alloc c h2 KQ.Q2").ok());
  EXPECT_EQ(w.ask("handles c").num("count"), 2u);
  EXPECT_EQ(q.ask("cells").num("handles"), before.num("handles") + 2);
  const Reply f = w.ask("free c h1");
  EXPECT_TRUE(f.ok()) << f;
  EXPECT_EQ(f["eye"], "?HOB");
  EXPECT_EQ(w.ask("handles c").num("count"), 1u);
  ASSERT_TRUE(w.ask("free c h2").ok());
  EXPECT_EQ(q.ask("cells")["handles"], before["handles"]);
}

// A disconnect closes every handle on the connection's list, also one that
// no open has reached a queue for yet, and gives its cell back.
TEST_F(KernelConnect, ADisconnectClosesAHandleThatReachedNoQueue) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  const Reply before = q.ask("cells");
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  ASSERT_TRUE(w.ask("alloc c h KQ.Q1").ok());
  const Reply d = w.ask("disconnect c");
  EXPECT_TRUE(d.ok()) << d;
  EXPECT_EQ(q.ask("cells")["handles"], before["handles"]);
  EXPECT_EQ(records(w, fn13::kpiVKDISC, 1), 0);
}

// A disconnect whose close leaves a handle on the list (a block that no
// longer reads "KHOB": its close records it and leaves it) stops the loop
// with a record and ends with xecSTOP_ALL; the connection itself still
// goes.
TEST_F(KernelConnect, ADisconnectThatCannotCloseAHandleEndsWithStopAll) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  ASSERT_TRUE(w.ask("alloc c h KQ.Q1").ok());
  ASSERT_TRUE(w.ask("spoil h").ok());
  const Reply d = w.ask("disconnect c");
  EXPECT_EQ(d.cc(), 2u) << d;
  EXPECT_EQ(d.reason(), xecSTOP_ALL) << d;
  EXPECT_EQ(d["handle"], "null") << d;
  EXPECT_EQ(records(w, fn13::kpiVKDISC, 1), 1);
  EXPECT_EQ(records(w, fn13::kqiCloseIt, 1), 1);
  EXPECT_EQ(q.ask("connections").num("count"), 1u);
}

// A connect killed inside its change of the connection list, with the
// list's recovery anchor still set: the next connect, in another process,
// takes the set mutex from the dead owner, completes the change from the
// anchor and finds the list whole.
TEST_F(KernelConnect, AConnectKilledInsideTheListChangeLeavesTheListWhole) {
  Actor& q = startQueueManager();
  Actor& victim = peer("kpiVKCONN.linked=kill");
  EXPECT_EQ(victim.ask("connect c user=vkm").Line, "");
  victim.kill();
  Actor& next = peer();
  const Reply c = next.ask("connect c user=vkm");
  ASSERT_TRUE(c.ok()) << c;
  for (Actor* a : {&next, &q}) {
    const Reply list = a->ask("connections");
    EXPECT_EQ(list.num("whole"), 1u) << list;
    EXPECT_EQ(list.num("count"), 2u) << list;
    EXPECT_NE(list["members"].find(std::to_string(next.pid()) + ":"), std::string::npos) << list;
    EXPECT_EQ(list["members"].find(std::to_string(victim.pid()) + ":"), std::string::npos) << list;
  }
  EXPECT_TRUE(next.ask("disconnect c").ok());
  EXPECT_EQ(q.ask("connections").num("count"), 1u);
}

TEST(KernelStrip, RemovesWhiteSpaceAroundTheText) {
  const struct {
    const char* In;
    const char* Out;
  } rows[] = {{"  two words  ", "two words"}, {"\t\nword\r\v\f", "word"}, {"    ", ""},
              {"", ""}, {"x", "x"}, {"in side", "in side"}, {" a", "a"}, {"a ", "a"}};
  for (const auto& r : rows) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%s", r.In);
    EXPECT_EQ(kpiStrip(buffer), buffer);
    EXPECT_STREQ(buffer, r.Out) << '"' << r.In << '"';
  }
}

}  // namespace
