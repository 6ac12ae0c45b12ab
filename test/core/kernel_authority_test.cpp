// Authority checks along the open's path and the objects that are not
// queues, between real processes against one queue manager: the questions
// the kernel puts to the authorisation service, as a scripted component
// notes them, for the user and the alternate user; identities of twelve
// NUL bytes; process definitions, namelists and the queue manager object
// opened, inquired, closed and deleted; authorities set and read.
#include <pwd.h>

#include <string>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelAuthority : public kerneltest::KernelTest {
 protected:
  static std::string scripted() {
    return std::string("scriptauth path=") + VKM_TEST_COMPONENTS + "/scriptcomp.so";
  }
};

// The questions of each open, in their order: the context and
// alternate-user bits on the queue manager for the user, the context bits
// on the queue for the user, the rest for the alternate user.
TEST_F(KernelAuthority, AnOpenAsksForEachStepOfItsPath) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.XMIT usage=1"});
  Actor& w = peer();
  run(w, {"connect c user=vkm", scripted()});
  const struct {
    const char* Open;
    const char* Calls;
  } rows[] = {
      {"open c a KQ.Q1 opts=0x1010 alt=bob", "vkm/5/400,bob/1/8"},
      {"open c b KQ.Q1 opts=0x410", "vkm/5/100,vkm/1/108"},
      {"open c d KQ.Q1 opts=0x1210 alt=bob", "vkm/5/400,vkm/1/80,bob/1/8"},
      {"open c e KQ.Q1 opts=0x20", "vkm/1/10"},
      // A transmission queue opened for output needs set-all-context
      // authority on the queue manager and on the queue; not for input.
      {"open c x KQ.XMIT opts=0x10", "vkm/1/8,vkm/5/200,vkm/1004/200"},
      {"open c y KQ.XMIT opts=0x2", "vkm/1/4"},
  };
  for (const auto& r : rows) {
    const Reply o = w.ask(r.Open);
    EXPECT_TRUE(o.ok()) << r.Open << ": " << o;
    EXPECT_EQ(w.ask("authcalls")["calls"], r.Calls) << r.Open;
  }
}

// Twelve NUL bytes are the kernel's own identity only on the kernel's own
// connection: an application's connection with them is asked about.
TEST_F(KernelAuthority, NulIdentitiesAreAskedAboutUnlessTheConnectionIsTheKernels) {
  startQueueManager();
  Actor& w = peer();
  run(w, {scripted(), "connect own internal"});
  EXPECT_EQ(w.ask("authcalls")["calls"], "-");
  run(w, {"open own h KQ.Q1 opts=0x10"});
  EXPECT_EQ(w.ask("authcalls")["calls"], "-");
  run(w, {"connect app user=nul"});
  EXPECT_EQ(w.ask("authcalls")["calls"], "-/5/1");
  run(w, {"open app h2 KQ.Q1 opts=0x10"});
  EXPECT_EQ(w.ask("authcalls")["calls"], "-/1/8");
}

// A refused connect and a refused open: 2035, nothing left open, the
// refusal in the connection's event fields.
TEST_F(KernelAuthority, ARefusalLeavesNothingOpen) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"events"});
  Actor& w = peer();
  const Reply connect = w.ask("connect c user=nobody");
  EXPECT_EQ(connect.reason(), 2035u) << connect;
  run(q, {"grant nobody 1"});
  run(w, {"connect c user=nobody"});
  const u32 handles = w.ask("handles c").num("count");
  const Reply open = w.ask("open c h KQ.Q1 opts=0x10");
  EXPECT_EQ(open.reason(), 2035u) << open;
  EXPECT_EQ(w.ask("handles c").num("count"), handles);
  EXPECT_EQ(w.ask("counts KQ.Q1").num("open"), 0u);
  const Reply e = w.ask("event c");
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e["eobj"], "KQ.Q1") << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
}

// Process definitions, namelists and the queue manager object: opened,
// inquired through the handle and closed; a close option is refused with
// the handle kept; an open namelist is not deleted.
TEST_F(KernelAuthority, ObjectsThatAreNotQueuesOpenInquireAndClose) {
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE,TWO", "defineproc KQ.PROC applicid=RUNME"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  const struct {
    std::string Open;
    const char* Inq;
    const char* Vals;
    std::string Text;
  } rows[] = {
      {"open c p KQ.PROC type=2 opts=0x20", "inq c p sels=1,2012 ints=1 chars=48", "0", "KQ.PROC"},
      {"open c n KQ.NL type=0x400 opts=0x20", "inq c n sels=19,2020 ints=1 chars=96", "2",
       "ONE" + std::string(45, '_') + "TWO"},
      {"open c m - type=4 opts=0x20", "inq c m sels=31,2015 ints=1 chars=48", "520", local("@")},
  };
  for (const auto& r : rows) {
    const Reply o = w.ask(r.Open);
    ASSERT_TRUE(o.ok()) << r.Open << ": " << o;
    EXPECT_EQ(o.hex("flags"), 1u) << o;
    const Reply i = w.ask(r.Inq);
    EXPECT_TRUE(i.ok()) << r.Inq << ": " << i;
    EXPECT_EQ(i["vals"], r.Vals) << r.Inq << ": " << i;
    EXPECT_EQ(i["text"], r.Text) << r.Inq << ": " << i;
  }
  const Reply option = w.ask("close c n opts=1");
  EXPECT_EQ(option.reason(), 2045u) << option;
  EXPECT_EQ(w.ask("delobj KQ.NL type=0x400").rc(), krcE_OBJECT_OPEN);
  for (const char* h : {"p", "n", "m"}) {
    const Reply c = w.ask(std::string("close c ") + h);
    EXPECT_TRUE(c.ok()) << h << ": " << c;
  }
  EXPECT_EQ(w.ask("delobj KQ.NL type=0x400").rc(), 0u);
  EXPECT_EQ(w.ask("spiinq c 0x400 KQ.NL sels=19 ints=1").reason(), 2085u);
}

// Authorities set and read back; a service that hands back nothing leaves
// the preset 0x9f07ff; an owner gets the initial authorities of its object.
TEST_F(KernelAuthority, AuthoritiesAreSetAndReadBack) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  run(w, {"setauth c nobody KQ.Q1 type=0x10001 auth=0x18"});
  const Reply got = w.ask("getauth c nobody KQ.Q1 type=0x10001");
  EXPECT_TRUE(got.ok()) << got;
  EXPECT_EQ(got.hex("auth") & 0x18u, 0x18u) << got;
  EXPECT_EQ(got.hex("auth") & 0x20000u, 0u) << got;
  run(w, {"owner KQ.Q1 type=0x10001 user=nobody"});
  EXPECT_NE(w.ask("getauth c nobody KQ.Q1 type=0x10001").hex("auth"), got.hex("auth"));
  run(w, {scripted() + " noget"});
  const Reply untouched = w.ask("getauth c nobody KQ.Q1 type=0x10001");
  EXPECT_EQ(untouched.hex("auth"), 0x9f07ffu) << untouched;
}

// The checks made on an object's files: set-all-context on a transmission
// queue opened for output, the check on a model queue and the delete check
// of a handle that did not create the dynamic queue it closes find the
// object's file-system name (a queue's directory) in the caller's
// per-thread block; no other check does, and none leaves it there.
TEST_F(KernelAuthority, ChecksOnAnObjectsFilesFindItsFileName) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.XMIT usage=1", "define KQ.PMODEL type=model deftype=2"});
  Actor& w = peer();
  run(w, {"connect c user=vkm", scripted(), "authcalls"});
  const std::string xmit = w.ask("realname KQ.XMIT")["file"];
  ASSERT_FALSE(xmit.empty());
  run(w, {"open c x KQ.XMIT opts=0x10"});
  Reply a = w.ask("authcalls");
  // The queue manager's and the queue's part of the set-all-context check.
  EXPECT_EQ(a["files"], "-," + xmit + "," + xmit) << a;
  EXPECT_EQ(a.num("left"), 0u) << a;
  run(w, {"open c made KQ.PMODEL dyn=KQ.PDYN opts=0x10"});
  a = w.ask("authcalls");
  EXPECT_EQ(a["files"], "-,queues/KQ!PMODEL") << a << " (the model's directory)";
  EXPECT_EQ(a.num("left"), 0u) << a;
  const std::string dynamic = w.ask("realname KQ.PDYN")["file"];
  ASSERT_FALSE(dynamic.empty());
  run(w, {"open c other KQ.PDYN opts=0x10", "authcalls"});
  run(w, {"close c other opts=1"});
  a = w.ask("authcalls");
  EXPECT_EQ(a["files"], dynamic + "," + dynamic) << a;
  EXPECT_EQ(a.num("left"), 0u) << a;
}

}  // namespace
