// The administrative entries between real processes: objects defined like
// another, replaced, deleted and cleared through the entry layer; a define
// killed half-way; the refused commands' events; the checks of every other
// service-provider entry in their order; the entries without a connection
// from a process outside the installation; a queue manager's data made and
// removed, with the directory the removal works on confined to the data
// root; and a branch of an outside transaction manager through the XA
// entries.
#include <sys/stat.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>

#include "arc.h"
#include "kernel_support.h"
#include "tms.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KernelAdmin : public kerneltest::KernelTest {
 protected:
  struct Row {
    std::string Line;
    u32 Cc, Reason;
  };
  void table(Actor& a, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const Reply got = a.ask(local(r.Line));
      EXPECT_EQ(got.cc(), r.Cc) << r.Line << ": " << got;
      EXPECT_EQ(got.reason(), r.Reason) << r.Line << ": " << got;
    }
  }
  // The controller with KQ.Q1, an alias KQ.A1 of it and a worker connected
  // through the entry layer as "vkm".
  Actor& worker() {
    Actor& q = startQueueManager();
    run(q, {"define KQ.A1 type=alias targq=KQ.Q1"});
    Actor& w = peer();
    run(w, {"zconn c user=vkm"});
    return w;
  }
  std::string root() const { return vkmtest::dataRoot(); }
  std::string qmDir() const { return root() + "/qmgrs/" + dir_; }
};

// Every attribute a local queue must have, and the same for a remote
// definition, as selectors and values (characters: "_" a blank).
std::string localQueue(const std::string& scope = "1") {
  return "sels=4,5,6,8,9,10,12,13,15,16,21,22,23,24,26,28,29,34,40,41,42,43,44,45,46,54,61,"
         "2008,2012,2013,2019,2023,2029,2030 "
         "ivals=2,0,0,0,0,0,0,4194304,5000,0,999999999,0,1,0,0,1,1,0,80,20,1,0,0," + scope +
         ",0,999999999,0 cvals=" + std::string(96, '_') + "FULL.LOCAL" + std::string(54, '_') +
         std::string(48 + 64 + 96, '_');
}
std::string remoteQueue(bool complete) {
  const std::string sels = complete ? "5,6,10,45,61" : "5,6,10,45";
  const std::string vals = complete ? "0,0,0,1,0" : "0,0,0,1";
  return "sels=" + sels + ",2013,2017,2018,2024,2029,2030 ivals=" + vals + " cvals=" +
         std::string(64, '_') + "FAR.QM" + std::string(42, '_') + "FAR.Q" + std::string(43, '_') +
         "KQ.XQ" + std::string(43 + 96, '_');
}

// Definitions from the attributes given: complete ones need no like
// object, a remote definition like a local queue only when it lacks
// nothing, a definition that gives CLUSNL does not take the like object's
// cluster name, and a value the rules refuse is named in the per-selector
// array.
TEST_F(KernelAdmin, DefinitionsFromTheAttributesGiven) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.CL", "sattr KQ.CL cluster=CLUSX"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  table(w, {
               {"sdefine c 0x10001 KQ.F1 " + localQueue(), 0, 0},
               {"sdefine c 1 KQ.F2 " + localQueue(), 2, 28930},
               {"sdefine c 0x20001 KQ.R1 like=KQ.Q1 " + remoteQueue(false), 2, 4003},
               {"sdefine c 0x20001 KQ.R1 like=KQ.Q1 " + remoteQueue(true), 0, 0},
               {"sdefine c 0x20001 KQ.R2 " + remoteQueue(true), 0, 0},
               {"sdefine c 0x10001 KQ.S2 " + localQueue("2"), 2, 4068},
               {"sdefine c 0x10001 KQ.C3 like=KQ.CL sels=2030 cvals=MY.NL" + std::string(43, '_'), 0, 0},
           });
  const Reply full = w.ask("sinq c 1 KQ.F1 sels=20,15,7,2013 ints=3 chars=64");
  EXPECT_EQ(full["vals"], "1,5000,1") << full;
  EXPECT_EQ(full["text"], "FULL.LOCAL") << full;
  const Reply remote = w.ask("sinq c 1 KQ.R1 sels=20,2017,2018 ints=1 chars=96");
  EXPECT_EQ(remote["vals"], "6") << remote;
  EXPECT_EQ(remote["text"], "FAR.QM" + std::string(42, '_') + "FAR.Q") << remote;
  EXPECT_EQ(w.ask("sinq c 1 KQ.S2 sels=20 ints=1").reason(), 2085u);
  const Reply cluster = w.ask("sinq c 1 KQ.C3 sels=2029,2030 chars=96");
  EXPECT_EQ(cluster["text"], std::string(48, '_') + "MY.NL") << cluster;
  const Reply bad = w.ask("sdefine c 0x10001 KQ.B1 like=KQ.Q1 sels=15,6,5 ivals=10,99,0");
  EXPECT_EQ(bad.cc(), 2u) << bad;
  EXPECT_NE(bad.reason(), 0u) << bad;
  EXPECT_EQ(bad["errs"].substr(0, 2), "0,") << bad;
  EXPECT_NE(bad["errs"].substr(2, 1), "0") << bad;
  EXPECT_EQ(w.ask("sinq c 1 KQ.B1 sels=20 ints=1").reason(), 2085u);
}

// Definitions like another object: the kind of a type-1 definition comes
// from the like object, a like object of another queue type or none at all
// cannot complete a definition, an existing name is refused without
// replace, and namelists and process definitions take their like object's
// names and values.
TEST_F(KernelAdmin, DefinitionsTakeWhatTheyLackFromTheLikeObject) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.A1 type=alias targq=KQ.Q1", "definenl KQ.NL names=ONE,TWO,THREE",
          "defineproc KQ.P1 applicid=MYAPP"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  table(w, {
               {"sdefine c 1 KQ.N1", 2, 28930},
               {"sdefine c 0x10001 KQ.N1", 2, 28930},
               {"sdefine c 0x10001 KQ.N1 like=KQ.NONE", 2, 2085},
               {"sdefine c 1 KQ.N1 like=KQ.NONE", 2, 2085},
               {"sdefine c 0x20001 KQ.R1 like=KQ.Q1", 2, 4003},
               {"sdefine c 0x10001 KQ.N2 like=KQ.A1", 2, 4003},
               {"sdefine c 0x10001 KQ.Q1 like=KQ.Q1", 2, 4001},
               {"sdefine c 0x10001 KQ.N1 like=KQ.Q1", 0, 0},
               {"sdefine c 1 KQ.N3 like=KQ.A1", 0, 0},
               {"sdefine c 0x400 KQ.NL2 like=KQ.NL", 0, 0},
               {"sdefine c 2 KQ.P2 like=KQ.P1", 0, 0},
               {"sdefine c 2 KQ.P3 like=KQ.NL", 2, 2085},
           });
  const Reply local = w.ask("sinq c 1 KQ.N1 sels=20,15,2016 ints=2 chars=48");
  EXPECT_EQ(local["vals"], "1,10000") << local;
  EXPECT_EQ(local["text"], "KQ.N1") << local;
  const Reply alias = w.ask("sinq c 1 KQ.N3 sels=20,2002 ints=1 chars=48");
  EXPECT_EQ(alias["vals"], "3") << alias;
  EXPECT_EQ(alias["text"], "KQ.Q1") << alias;
  const Reply names = w.ask("sinq c 0x400 KQ.NL2 sels=19,2020 ints=1 chars=144");
  EXPECT_EQ(names["vals"], "3") << names;
  EXPECT_EQ(names["text"].substr(0, 3), "ONE") << names;
  EXPECT_NE(names["text"].find("THREE"), std::string::npos) << names;
  const Reply process = w.ask("sinq c 2 KQ.P2 sels=2001 chars=256");
  EXPECT_EQ(process["text"], "MYAPP") << process;
}

// The entry's own checks of a definition, in their order, before any
// object is looked at.
TEST_F(KernelAdmin, TheDefineEntryChecksTheSelectorAndCountsInOrder) {
  Actor& w = worker();
  table(w, {
               {"sdefine c 4 @ like=KQ.Q1", 2, 2043},
               {"sdefine c 0x12345 KQ.N like=KQ.Q1", 2, 2043},
               {"sdefine c 4 @ like=KQ.Q1 los=XX", 2, 2043},
               {"sdefine c 1 KQ.N like=KQ.Q1 los=XX", 2, 28931},
               {"sdefine c 1 KQ.N like=KQ.Q1 losver=2", 2, 28931},
               {"sdefine c 1 - like=KQ.Q1", 2, 4008},
               {"sdefine c 1 BAD*NAME like=KQ.Q1", 2, 4008},
               {"sdefine c 1 KQ.N like=KQ.Q1 replace=2", 2, 28713},
               {"sdefine c 1 KQ.N like=BAD*", 2, 2085},
               {"sdefine c 1 KQ.N like=KQ.Q1 count=-1", 2, 2065},
               {"sdefine c 1 KQ.N like=KQ.Q1 count=257", 2, 2066},
               {"sdefine c 1 KQ.N like=KQ.Q1 intcount=-1", 2, 2021},
               {"sdefine c 1 KQ.N like=KQ.Q1 charlen=-1", 2, 2006},
               {"sdefine madeup 1 KQ.N like=KQ.Q1", 2, 2018},
           });
  EXPECT_EQ(w.ask("sinq c 1 KQ.N sels=20 ints=1").reason(), 2085u);
}

// A replace keeps what a local queue lives on (messages, open counts,
// creation time) and takes the rest from the new definition; a queue of
// another type cannot replace it.
TEST_F(KernelAdmin, AReplacedLocalQueueKeepsItsMessagesAndOpenCounts) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.Q2 maxdepth=77", "define KQ.A1 type=alias targq=KQ.Q1"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1", "zput c h", "zput c h"});
  const Reply before = w.ask("sinq c 1 KQ.Q1 sels=3,15,18,2004,2005 ints=3 chars=20");
  ASSERT_TRUE(before.ok()) << before;
  EXPECT_EQ(before["vals"], "2,10000,1") << before;
  const Reply replaced = w.ask("sdefine c 0x10001 KQ.Q1 like=KQ.Q2 replace=1");
  ASSERT_TRUE(replaced.ok()) << replaced;
  const Reply after = w.ask("sinq c 1 KQ.Q1 sels=3,15,18,2004,2005 ints=3 chars=20");
  EXPECT_EQ(after["vals"], "2,77,1") << after;
  EXPECT_EQ(after["text"], before["text"]) << "the creation date and time stay";
  const Reply wrong = w.ask("sdefine c 0x40001 KQ.Q1 like=KQ.A1 replace=1");
  EXPECT_EQ(wrong.reason(), 4002u) << wrong;
  EXPECT_EQ(w.ask("sinq c 1 KQ.Q1 sels=20 ints=1")["vals"], "1");
  run(w, {"zopen c g KQ.Q1 opts=0x2"});
  const Reply got = w.ask("zget c g");
  EXPECT_TRUE(got.ok()) << got;
}

// A queue of the name-service scope cannot be published without a name
// service: the define fails with 4068 and leaves no queue.
TEST_F(KernelAdmin, AQueueThatCannotBePublishedIsNotLeftBehind) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.SC", "sattr KQ.SC scope=2"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  EXPECT_EQ(w.ask("sdefine c 0x10001 KQ.S2 like=KQ.SC").reason(), 4068u);
  EXPECT_EQ(w.ask("sinq c 1 KQ.S2 sels=20 ints=1").reason(), 2085u);
  EXPECT_TRUE(w.ask("sdefine c 0x10001 KQ.S2 like=KQ.Q1").ok());
}

// A like object in a cluster gives its cluster field (and the flag that
// says which kind of name it holds) to a definition that names neither.
TEST_F(KernelAdmin, TheLikeObjectsClusterFieldTravelsWhole) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.CL", "sattr KQ.CL cluster=CLUS.NL nl"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "sdefine c 0x10001 KQ.C2 like=KQ.CL"});
  const Reply r = w.ask("sinq c 1 KQ.C2 sels=2029,2030 chars=96");
  EXPECT_EQ(r["text"], std::string(48, '_') + "CLUS.NL") << r;
}

// Deletes: a queue holding messages only with the option, an open queue
// or namelist never, a damaged queue with a warning; the queue's file and
// catalogue entry go, and the name can be defined again.
TEST_F(KernelAdmin, DeletesRefuseWhatIsInUseAndRemoveTheRest) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.Q2", "define KQ.D", "definenl KQ.NL names=ONE", "defineproc KQ.P1"});
  const Reply file = q.ask("realname KQ.Q2");
  ASSERT_TRUE(file.ok()) << file;
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h2 KQ.Q2", "zput c h2", "zclose c h2", "zopen c h KQ.Q1",
          "zopen c nl KQ.NL type=2 opts=0x20"});
  run(q, {"damage KQ.D"});
  table(w, {
               {"sdelete c 0x10001 KQ.Q2", 2, 2055},
               {"sdelete c 0x10001 KQ.Q1", 2, 4004},
               {"sdelete c 0x400 KQ.NL", 2, 4004},
               {"sdelete c 0x40001 KQ.Q2", 2, 4007},
               {"sdelete c 0x10001 KQ.NONE", 2, 2085},
               {"sdelete c 4 @", 2, 2043},
               {"sdelete c 1 KQ.Q2 opt=2", 2, 28713},
               {"sdelete c 1 KQ.Q2 opt=1", 0, 0},
               {"sdelete c 1 KQ.D", 1, 28736},
               {"sdelete c 2 KQ.P1", 0, 0},
           });
  run(w, {"zclose c nl"});
  table(w, {{"sdelete c 0x400 KQ.NL", 0, 0}});
  EXPECT_EQ(w.ask("sinq c 1 KQ.Q2 sels=20 ints=1").reason(), 2085u);
  EXPECT_EQ(w.ask("sinq c 2 KQ.P1 sels=1 ints=1").reason(), 2085u);
  EXPECT_EQ(q.ask("realname KQ.Q2").reason(), 0u);
  EXPECT_FALSE(fs::exists(qmDir() + "/" + file["file"])) << file["file"];
  run(w, {"sdefine c 1 KQ.Q2 like=KQ.Q1", "zopen c h3 KQ.Q2"});
  EXPECT_EQ(w.ask("sinq c 1 KQ.Q2 sels=3 ints=1")["vals"], "0");
}

// Purges: only a local queue no handle has open; the entry refuses any
// type but a queue's (2043), the kernel a queue of another kind (4007).
TEST_F(KernelAdmin, APurgeClearsOnlyALocalQueueNobodyHasOpen) {
  Actor& w = worker();
  run(w, {"zopen c h KQ.Q1", "zput c h", "zput c h"});
  table(w, {
               {"spurge c 0x10001 KQ.Q1", 2, 4004},
               {"spurge c 0x40001 KQ.A1", 2, 2043},
               {"spurge c 0x400 KQ.A1", 2, 2043},
               {"spurge c 1 KQ.A1", 2, 4007},
               {"spurge c 1 KQ.NONE", 2, 2085},
           });
  run(w, {"zclose c h", "spurge c 1 KQ.Q1"});
  EXPECT_EQ(w.ask("sinq c 1 KQ.Q1 sels=3 ints=1")["vals"], "0");
}

// Refused commands: 2035 and one not-authorised event, with the command
// code of a define without a like object (11), with one (10) also when the
// like object's display check refused it, of a delete (12) and of a purge
// (9).
TEST_F(KernelAdmin, RefusedCommandsRecordTheirEvent) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"grant nobody 1", "events"});
  Actor& w = peer();
  run(w, {"zconn c user=nobody"});
  const auto refused = [&](const std::string& line, u32 command) {
    const Reply r = w.ask(line);
    EXPECT_EQ(r.reason(), 2035u) << line << ": " << r;
    const Reply e = w.ask("sevent");
    EXPECT_EQ(e.num("ereason"), 2035u) << line << ": " << e;
    EXPECT_EQ(e.num("kind"), 4u) << line << ": " << e;
    EXPECT_EQ(e.num("ecmd"), command) << line << ": " << e;
    EXPECT_EQ(e["euser"], "nobody") << line << ": " << e;
  };
  refused("sdefine c 0x10001 KQ.N " + localQueue(), 11);
  refused("sdefine c 0x10001 KQ.N like=KQ.Q1", 10);
  run(q, {"grant nobody 40000 object=KQ.Q1 type=0x10001"});
  refused("sdefine c 0x10001 KQ.N like=KQ.Q1", 10);
  refused("sdelete c 1 KQ.Q1", 12);
  refused("spurge c 1 KQ.Q1", 9);
  EXPECT_EQ(w.ask("sinq c 1 KQ.N sels=20 ints=1").reason(), 2035u);
}

// A define killed after the catalogue made the object, or before it lets
// the entry go: the next process finds the object whole and usable.
TEST_F(KernelAdmin, ADefineKilledHalfWayLeavesTheObjectWhole) {
  startQueueManager();
  for (const char* point : {"kqiDefineNewObject.created", "kqiDefineNewObject.declared"}) {
    SCOPED_TRACE(point);
    const std::string name = std::string("KQ.K") + (point[19] == 'c' ? "1" : "2");
    Actor& victim = peer(std::string(point) + "=kill");
    run(victim, {"zconn c user=vkm"});
    EXPECT_EQ(victim.ask("sdefine c 1 " + name + " like=KQ.Q1", 10s).Line, "");
    victim.kill();
    Actor& w = peer();
    run(w, {"zconn c user=vkm"});
    const Reply r = w.ask("sinq c 1 " + name + " sels=20,15,2016 ints=2 chars=48");
    if (r.ok()) {
      EXPECT_EQ(r["vals"], "1,10000") << r;
      EXPECT_EQ(r["text"], name) << r;
      run(w, {"zopen c h " + name, "zput c h", "zclose c h", "sdelete c 1 " + name + " opt=1"});
    } else {
      EXPECT_EQ(r.reason(), 2085u) << r;
    }
    run(w, {"sdefine c 1 " + name + " like=KQ.Q1", "zopen c h " + name, "zput c h"});
  }
}

// Every other service-provider entry checks in its order before it calls
// its kernel verb.
TEST_F(KernelAdmin, TheOtherEntriesCheckInTheirOrder) {
  Actor& w = worker();
  table(w, {
               // Statistics: selector, local queue, name, block.
               {"sobj perf c 0x10001 KQ.Q1 losver=2", 2, 28931},
               {"sobj perf c 1 KQ.Q1", 2, 2043},
               {"sobj perf c 0x10001 -", 2, 2085},
               {"sobj perf c 0x10001 KQ.Q1 eye=LPIX", 2, 28724},
               {"sobj perf c 0x10001 KQ.Q1 bver=2", 2, 28724},
               {"sobj perf c 0x10001 KQ.Q1", 0, 0},
               {"sobj perf madeup 0x10001 KQ.Q1 losver=2", 2, 2018},
               // Rebuild, image and real name: selector and name only.
               {"sobj rebuild c 1 KQ.Q1 losver=2", 2, 28931},
               {"sobj rebuild c 1 -", 2, 2085},
               {"sobj rebuild c 0x12345 KQ.Q1", 2, 2195},
               {"sobj record c 1 KQ.Q1 los=XX", 2, 28931},
               {"sobj record c 1 -", 2, 2085},
               {"sobj realname c 1 -", 2, 2085},
               {"sobj realname c 1 KQ.Q1 losver=0", 2, 28931},
               {"sobj refresh madeup 1 -", 2, 2018},
               // The service-provider inquire and set share the define's checks.
               {"sinq c 4 BAD*QM sels=2015 chars=48", 2, 2058},
               {"sinq c 4 OTHER.QM sels=2015 chars=48", 2, 4006},
               {"sinq c 1 KQ.Q1 sels=3 ints=1 count=257", 2, 2066},
               {"sset c 0x40 KQ.Q1 sels=3 ints=1", 2, 2043},
               {"sset c 1 KQ.Q1 force=2", 2, 28713},
               // The reverse name inquiry never answers.
               {"sother vkname c", 2, 2195},
               {"sother vkname madeup", 2, 2195},
               {"sother loginfo madeup", 2, 2018},
               {"sother prepare c", 0, 0},
               {"sother cancel c tid=77", 0, 0},
               // Scratch pads: names, handles and option words.
               {"spad create c p -", 2, 2085},
               {"spad delete c p -", 2, 2085},
               {"spad query c nosuch KQ.PAD opts=0", 2, 28713},
               {"spad query c nosuch KQ.PAD opts=2", 2, 2019},
               {"spad update c nosuch KQ.PAD opts=12", 2, 2019},
               {"spad update c nosuch KQ.PAD opts=2", 2, 28713},
               {"spad close c nosuch", 2, 2019},
               {"spad query madeup nosuch KQ.PAD opts=0", 2, 2018},
           });
  EXPECT_EQ(w.ask("sother vkname c")["ret"], "0");
  EXPECT_EQ(w.ask("sinq c 4 - sels=2015 chars=48")["text"], local("@"));
  // A pad open that fails leaves the handle count as it was.
  const u32 count = w.ask("spad open c p -").num("count");
  EXPECT_EQ(w.ask("spad open c p -").reason(), 2085u);
  const Reply refused = w.ask("spad open c p KQ.PAD");
  EXPECT_EQ(refused.reason(), 2085u) << refused;
  EXPECT_EQ(refused.num("count"), count) << refused;
}

// The entries without a connection work only for the queue manager's own
// processes: from a process of another user, outside the group "vkm",
// each is refused before anything is asked.
TEST_F(KernelAdmin, TheEntriesWithoutAConnectionRefuseOtherUsers) {
  startQueueManager();
  Actor& w = peer();
  if (geteuid() == 0) {
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    const Reply own = w.ask("snoconn enquire");
    ASSERT_NE(own.reason(), 2035u) << "root's own process may: " << own;
    run(w, {"become"});
  } else if (vkmtest::inInstallation()) {
    GTEST_SKIP() << "needs root, or a user outside the group vkm";
  }
  table(w, {
               {"snoconn enquire", 2, 2035},
               {"snoconn rms", 2, 2035},
               {"snoconn xa", 2, 2035},
               {"snoconn deliver", 2, 2035},
               {"snoconn resolvexa", 2, 2035},
           });
}

// A queue manager's values are checked in their order before anything is
// made; the limits themselves pass.
TEST_F(KernelAdmin, TheCreateEntryChecksItsValues) {
  Actor& q = createQueueManager();
  const std::string elsewhere = "dir=" + root() + "/elsewhere/" + dir_;
  table(q, {
               {"screateqm trigint=999999999 " + elsewhere, 2, 2195},
               {"screateqm trigint=1000000000", 2, 28690},
               {"screateqm trigint=-1", 2, 28690},
               {"screateqm dlq=BAD*Q", 2, 28691},
               {"screateqm xmitq=BAD*Q", 2, 28692},
               {"screateqm maxhands=0", 2, 28693},
               {"screateqm maxhands=1000000000", 2, 28693},
               {"screateqm maxumsgs=0", 2, 28694},
               {"screateqm dlq=- xmitq=- maxhands=1 maxumsgs=999999999 " + elsewhere, 2, 2195},
           });
  // Made and removed through the entries: the kernel's data goes, and the
  // queue manager can be made again.
  run(q, {"removeqm", "screateqm", "startup", "initialise", "connect own user=nul pid=0",
          "define KQ.Q1", "disconnect own", "terminate", "shutdown", "sdeleteqm", "createqm"});
}

// The directory a removal works on must be the queue manager's own under
// the prefix: another tree, a path through "..", a link (as the directory
// or as the prefix) and a relative prefix are refused and nothing is
// removed.  A directory already gone under the right parent is success.
TEST_F(KernelAdmin, TheRemovalTouchesOnlyTheQueueManagersOwnDirectory) {
  Actor& q = createQueueManager();
  const std::string victim = root() + "/victim";
  fs::create_directories(victim + "/" + dir_);
  std::ofstream(victim + "/" + dir_ + "/keep") << "keep";
  fs::create_directories(root() + "/alt/qmgrs");
  fs::create_symlink(victim + "/" + dir_, root() + "/alt/qmgrs/" + dir_);
  fs::create_directories(root() + "/gone/qmgrs");
  fs::create_directory_symlink(root(), root() + "/lnk");
  table(q, {
               {"sdeleteqm dir=" + victim + "/" + dir_, 2, 2195},
               {"sdeleteqm dir=" + qmDir() + "/../" + dir_, 2, 2195},
               {"sdeleteqm dir=" + root() + "/qmgrs/./" + dir_, 2, 2195},
               {"sdeleteqm dir=" + root() + "/qmgrs/OTHER", 2, 2195},
               {"sdeleteqm prefix=" + root() + "/alt dir=" + root() + "/alt/qmgrs/" + dir_, 2, 2195},
               {"sdeleteqm prefix=" + root() + "/lnk dir=" + root() + "/lnk/qmgrs/" + dir_, 2, 2195},
               {"sdeleteqm prefix=relative dir=relative/qmgrs/" + dir_, 2, 2195},
               {"sdeleteqm prefix=" + root() + "/gone dir=" + root() + "/gone/qmgrs/" + dir_, 0, 0},
           });
  EXPECT_TRUE(fs::exists(victim + "/" + dir_ + "/keep"));
  EXPECT_TRUE(fs::exists(qmDir() + "/qm.ini"));
  const Reply removed = q.ask("sdeleteqm dir=" + qmDir() + "/");
  EXPECT_TRUE(removed.ok()) << removed << q.output();
  // The data went: the queue manager can be made again.
  EXPECT_TRUE(q.ask("createqm").ok());
  // The links go first, as links.
  fs::remove(root() + "/lnk");
  fs::remove(root() + "/alt/qmgrs/" + dir_);
  for (const char* d : {"/alt", "/gone", "/victim"}) fs::remove_all(root() + d);
}

// A branch of an outside transaction manager: started, ended, prepared
// and committed through the XA entries, its message seen only after the
// commit; identifiers with lengths beyond 64 are refused; the recovery
// scan's end of list is 0; a commit that meets xecSTOP_ALL returns it and
// leaves the queue manager ending preemptively.
TEST_F(KernelAdmin, ABranchRunsThroughTheXAEntries) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1 opts=0x11", "xa open", "xa start B1",
          "zput c h opts=2", "xa end B1 flags=0x04000000", "xa prepare B1"});
  EXPECT_EQ(w.ask("zget c h").reason(), 2033u);
  // The recovery scan: the kernel ends the list with its warning, the
  // entry with 0.
  const Reply scanned = w.ask("enquire opts=0x30088");
  EXPECT_EQ(scanned.cc(), 1u) << scanned;
  EXPECT_EQ(scanned.reason(), 0x7058u) << scanned;
  const Reply recovered = w.ask("xa recover flags=0x30088");
  EXPECT_EQ(recovered.rc(), 0u) << recovered;
  run(w, {"xa commit B1"});
  EXPECT_TRUE(w.ask("zget c h").ok());
  EXPECT_EQ(w.ask("xa commit B9 glen=65").rc(), arcE_XAER_INVAL);
  EXPECT_EQ(w.ask("xa rollback B9 blen=-1").rc(), arcE_XAER_INVAL);
  // Registration from a thread that does not own the connection.
  EXPECT_EQ(w.ask("axreg c thread").rc(), trcE_TMER_TMERR);
  EXPECT_EQ(w.ask("axreg madeup").rc(), trcE_TMER_TMERR);
  // A rollback-only branch that is committed in two phases.
  run(w, {"xa start B2", "zput c h opts=2", "markrollback"});
  EXPECT_EQ(w.ask("xa end B2 flags=0x04000000").rc(), arcI_XA_RBTIMEOUT);
  const Reply stop = w.ask("xa commit B2");
  EXPECT_EQ(stop.rc(), xecSTOP_ALL) << stop;
  EXPECT_EQ(stop["status"], "64") << stop;
}

}  // namespace
