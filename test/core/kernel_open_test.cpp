// Opens and closes by the kernel's verbs between real processes against
// one queue manager: name resolution through alias, remote and
// queue-manager-alias definitions with every definition on the path
// counted once, the open's refusals, dynamic queues from models,
// distribution lists, the open counts and input sharing, the close's
// deletions, and a connection's handles closed after its process died.
#include <pwd.h>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

class KernelOpen : public kerneltest::KernelTest {
 protected:
  // Whether a dynamic queue's name is the pattern's text before its '*'
  // followed by 16 upper-case hexadecimal digits.
  static bool madeFrom(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of("0123456789ABCDEF", prefix.size()) == std::string::npos;
  }
  // Asks every line of a script and expects each to succeed.
  static void define(Actor& a, std::initializer_list<std::string> lines) {
    for (const std::string& l : lines) {
      const Reply r = a.ask(l);
      ASSERT_TRUE(r.ok()) << l << ": " << r;
    }
  }
  // The open counts of every element of a path ("-" none), each queue's
  // count by its own name.
  static void expectCounts(Actor& a, const std::string& path, u32 count, const std::string& why) {
    if (path == "-") return;
    std::istringstream in(path);
    for (std::string q; std::getline(in, q, ',');) {
      const Reply c = a.ask("counts " + (q.rfind("RS", 0) == 0 ? std::string("qmgr") : q));
      EXPECT_EQ(c.num("open"), count) << why << ": " << q << " " << c;
    }
  }
};

// Every definition of the path of one open, resolved names and the short
// path: one table of definitions and names, each open checked, its path's
// counts raised once each and given back by the close.
TEST_F(KernelOpen, NamesResolveThroughAliasRemoteAndQueueManagerAliasDefinitions) {
  Actor& q = startQueueManager();
  define(q, {"events", "define KQ.XMIT usage=1", "define QM3 usage=1", "define KQ.ALIAS type=alias targq=KQ.Q1",
             "define KQ.ALIAS2 type=alias targq=KQ.ALIAS",
             "define KQ.ALMODEL type=alias targq=KQ.MODEL",
             "define KQ.ALRMT type=alias targq=KQ.RMT",
             "define KQ.RMT type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT",
             local("define KQ.RLOCAL type=remote rname=RQ rqmname=@ xmitq=KQ.XMIT"),
             "define KQ.RBLANK type=remote rname=- rqmname=QM2 xmitq=KQ.XMIT",
             "define KQ.RNOX type=remote rname=RQ rqmname=QM2 xmitq=KQ.NOSUCH",
             "define KQ.RNORM type=remote rname=RQ rqmname=QM2 xmitq=KQ.Q1",
             "define KQ.RALIAS type=remote rname=RQ rqmname=QM2 xmitq=KQ.ALIAS",
             "define KQ.RBYQM type=remote rname=RQ rqmname=QM3 xmitq=-",
             "define KQ.RDEF type=remote rname=RQ rqmname=QM4 xmitq=-",
             local("define QMA type=remote rname=- rqmname=@"),
             "define QMB type=remote rname=- rqmname=-", "define KQ.MODEL type=model"});
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const struct {
    const char* Before;  // a change of the queue manager object first
    const char* Open;    // name and keys of the open verb
    u32 Reason;
    const char* Path, *Rq, *Rqm;
    u32 Short, Flags;
    const char* Event;  // key=value of the event the failed open raised
  } rows[] = {
      {"", "KQ.Q1", 0, "KQ.Q1", "KQ.Q1", "@", 1, 2, ""},
      {"", "KQ.ALIAS", 0, "KQ.ALIAS,KQ.Q1", "KQ.Q1", "@", 0, 2, ""},
      {"", "KQ.ALIAS2", 2001, "-", "", "", 0, 0, "base=KQ.ALIAS"},
      {"", "KQ.ALMODEL", 2001, "-", "", "", 0, 0, "qtype=2"},
      {"", "KQ.ALRMT", 0, "KQ.ALRMT,KQ.RMT,KQ.XMIT", "RQ", "QM2", 0, 0xa, ""},
      {"", "KQ.ALRMT opts=0x20", 0, "KQ.ALRMT", "KQ.ALRMT", "@", 1, 2, ""},
      {"", "KQ.RMT opts=0x20", 0, "KQ.RMT", "KQ.RMT", "@", 1, 2, ""},
      {"", "KQ.RMT opts=0x8", 2045, "-", "", "", 0, 0, ""},
      {"", "KQ.RMT opts=0x12", 2045, "-", "", "", 0, 0, ""},
      {"", "KQ.RBLANK", 2184, "-", "", "", 0, 0, "ereason=2184"},
      {"", "KQ.RLOCAL", 2087, "-", "", "", 0, 0, "ereason=2087"},
      {"", "KQ.RNOX", 2196, "-", "", "", 0, 0, "exmitq=KQ.NOSUCH"},
      {"", "KQ.RNORM", 2092, "-", "", "", 0, 0, "exmitq=KQ.Q1"},
      {"", "KQ.RALIAS", 2091, "-", "", "", 0, 0, "qtype=3"},
      {"", "KQ.RBYQM", 0, "KQ.RBYQM,QM3", "RQ", "QM3", 0, 0xa, ""},
      {"setqm defxmitq=KQ.XMIT", "KQ.RDEF", 0, "KQ.RDEF,@,KQ.XMIT", "RQ", "QM4", 0, 0xa, ""},
      {"setqm defxmitq=KQ.NOSUCH", "KQ.RDEF", 2197, "-", "", "", 0, 0, "exmitq=KQ.NOSUCH"},
      {"setqm defxmitq=KQ.Q1", "KQ.RDEF", 2199, "-", "", "", 0, 0, ""},
      {"setqm defxmitq=-", "KQ.RDEF", 2087, "-", "", "", 0, 0, "ereason=2087"},
      {"", "KQ.ANY qm=QM3", 0, "QM3", "KQ.ANY", "QM3", 1, 0xa, ""},
      {"", "KQ.ANY qm=QM9", 2087, "-", "", "", 0, 0, ""},
      {"setqm defxmitq=KQ.XMIT", "KQ.ANY qm=QM9", 0, "@,KQ.XMIT", "KQ.ANY", "QM9", 0, 0xa, ""},
      {"setqm defxmitq=-", "KQ.Q1 qm=QMA", 0, "QMA,KQ.Q1", "KQ.Q1", "@", 0, 2, ""},
      {"", "KQ.Q1 qm=QMB", 0, "QMB,KQ.Q1", "KQ.Q1", "@", 0, 2, ""},
      {"", "KQ.MODEL qm=QMA", 2057, "-", "", "", 0, 0, "ereason=2057"},
      {"", "KQ.NOSUCH", 2085, "-", "", "", 0, 0, "eobj=KQ.NOSUCH"},
  };
  for (const auto& r : rows) {
    const std::string why = local(r.Open);
    if (*r.Before != '\0') {
      ASSERT_TRUE(q.ask(local(r.Before)).ok()) << r.Before;
    }
    const Reply o = w.ask("open c h " + local(r.Open));
    EXPECT_EQ(o.reason(), r.Reason) << why << ": " << o;
    EXPECT_EQ(o["path"].empty() ? "-" : o["path"], local(r.Path)) << why << ": " << o;
    if (r.Reason == 0) {
      EXPECT_EQ(o["rq"], local(r.Rq)) << why << ": " << o;
      EXPECT_EQ(o["rqm"], local(r.Rqm)) << why << ": " << o;
      EXPECT_EQ(o.num("short"), r.Short) << why << ": " << o;
      EXPECT_EQ(o.hex("flags"), r.Flags) << why << ": " << o;
      EXPECT_EQ(o.num("known") + o.num("unknown"), 1u) << why << ": " << o;
      EXPECT_EQ(o.num("unknown"), (r.Flags & 8) != 0 ? 1u : 0u) << why << ": " << o;
      expectCounts(w, local(r.Path), 1, why);
      const Reply c = w.ask("close c h");
      EXPECT_TRUE(c.ok()) << why << ": " << c;
      expectCounts(w, local(r.Path), 0, why);
    } else {
      EXPECT_EQ(o.cc(), 2u) << why;
      EXPECT_EQ(o.num("invalid"), 1u) << why << ": " << o;
      if (*r.Event != '\0') {
        const std::string e = r.Event;
        const size_t eq = e.find('=');
        EXPECT_EQ(w.ask("event c")[e.substr(0, eq)], e.substr(eq + 1)) << why;
      }
    }
  }
  // A queue-manager alias with a blank remote queue-manager name counts as
  // no queue manager named.
  for (const auto& [alias, other] : {std::pair{"QMA", 0u}, std::pair{"QMB", 1u}}) {
    const Reply o = w.ask(std::string("open c h KQ.Q1 qm=") + alias);
    EXPECT_EQ(o.num("other"), other) << o;
    EXPECT_TRUE(w.ask("close c h").ok());
  }
  // The open on the model (through QMA) made nothing; the queue manager
  // object and every queue are back at no opener.
  expectCounts(w, "KQ.MODEL,qmgr,KQ.Q1,KQ.XMIT,QM3,QMA", 0, "after all");
  EXPECT_EQ(allRecords(w), 0) << vkmtest::readFile(coretest::recordFile(w.pid()));
}

// The open's own refusals, one table: another queue manager's objects
// (output to a queue only), the queue manager object's name, blank names,
// models where no dynamic queue can be made; each failure counted invalid.
TEST_F(KernelOpen, TheOpenRefusesWhatItCannotOpen) {
  Actor& q = startQueueManager();
  define(q, {"define QM3 usage=1", "define KQ.MODEL type=model"});
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const struct {
    const char* Open;
    u32 Cc, Reason, Known, Unknown, Invalid;
  } rows[] = {
      {"KQ.ANY qm=QM3 opts=0x10", 0, 0, 0, 1, 0},
      {"KQ.ANY qm=QM3 opts=0x2010", 0, 0, 0, 1, 0},
      {"KQ.ANY qm=QM3 opts=0x11", 2, 2045, 0, 0, 1},
      {"KQ.ANY qm=QM3 opts=0x30", 2, 2045, 0, 0, 1},
      {"KQ.PROC qm=QM3 type=2", 2, 2045, 0, 0, 1},
      {"- qm=QM3 type=4", 2, 2086, 0, 0, 1},
      {"KQ.Q1 type=4 opts=0x20", 2, 2194, 0, 0, 1},
      {"- type=4 qm=BAD*QM", 2, 2086, 0, 0, 0},
      {"-", 2, 2085, 0, 0, 1},
      {"- qm=QM3", 2, 2184, 0, 0, 1},
      {"KQ.B*D", 2, 2085, 0, 0, 1},
      {"KQ.MODEL putone", 2, 2057, 0, 0, 1},
  };
  for (const auto& r : rows) {
    const Reply o = w.ask(std::string("open c h ") + r.Open);
    EXPECT_EQ(o.cc(), r.Cc) << r.Open << ": " << o;
    EXPECT_EQ(o.reason(), r.Reason) << r.Open << ": " << o;
    EXPECT_EQ(o.num("known"), r.Known) << r.Open << ": " << o;
    EXPECT_EQ(o.num("unknown"), r.Unknown) << r.Open << ": " << o;
    EXPECT_EQ(o.num("invalid"), r.Invalid) << r.Open << ": " << o;
    if (o.cc() == 0) {
      EXPECT_TRUE(w.ask("close c h").ok()) << r.Open;
    }
  }
  EXPECT_EQ(w.ask("handles c").num("count"), 0u);
  expectCounts(w, "QM3,KQ.MODEL", 0, "after all");
  EXPECT_EQ(allRecords(w), 0) << vkmtest::readFile(coretest::recordFile(w.pid()));
}

// Input sharing and the open state: exclusive input refused while anybody
// reads (2042), any input while somebody reads exclusively; shared input
// on a queue that is not shareable becomes exclusive, and input as the
// queue's default takes its share option.  Opens from two processes.
TEST_F(KernelOpen, InputIsSharedOrExclusiveAcrossProcesses) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.NOSHARE share=0", "define KQ.EXCL defsopt=4"});
  Actor& a = peer();
  Actor& b = peer();
  ASSERT_TRUE(a.ask("connect c user=vkm").ok());
  ASSERT_TRUE(b.ask("connect c user=vkm").ok());
  const struct {
    const char* Queue;
    u32 First, Second;      // options of a's and then b's open
    u32 Reason;             // of b's open
    u32 Recorded, Share;    // a's recorded options, the queue's input share
  } rows[] = {
      {"KQ.Q1", 0x2, 0x2, 0, 0x2, 1},      {"KQ.Q1", 0x2, 0x4, 2042, 0x2, 1},
      {"KQ.Q1", 0x4, 0x2, 2042, 0x4, 2},   {"KQ.Q1", 0x4, 0x8, 0, 0x4, 2},
      {"KQ.Q1", 0x4, 0x10, 0, 0x4, 2},     {"KQ.Q1", 0x1, 0x2, 0, 0x2, 1},
      {"KQ.NOSHARE", 0x2, 0x2, 2042, 0x4, 2}, {"KQ.NOSHARE", 0x1, 0x1, 2042, 0x4, 2},
      {"KQ.EXCL", 0x1, 0x2, 2042, 0x4, 2},  {"KQ.EXCL", 0x2, 0x1, 2042, 0x2, 1},
  };
  for (const auto& r : rows) {
    char first[96], second[96];
    snprintf(first, sizeof first, "open c h %s opts=0x%x", r.Queue, r.First);
    snprintf(second, sizeof second, "open c h %s opts=0x%x", r.Queue, r.Second);
    const Reply o = a.ask(first);
    ASSERT_TRUE(o.ok()) << first << ": " << o;
    EXPECT_EQ(o.hex("openopts"), r.Recorded) << first;
    const Reply p = b.ask(second);
    EXPECT_EQ(p.reason(), r.Reason) << first << " then " << second << ": " << p;
    const Reply c = a.ask(std::string("counts ") + r.Queue);
    EXPECT_EQ(c.num("share"), r.Share) << first << " then " << second << ": " << c;
    EXPECT_EQ(c.num("open"), p.cc() == 0 ? 2u : 1u) << second << ": " << c;
    if (p.cc() == 0) {
      EXPECT_TRUE(b.ask("close c h").ok());
    }
    EXPECT_TRUE(a.ask("close c h").ok());
    const Reply after = b.ask(std::string("counts ") + r.Queue);
    EXPECT_EQ(after.num("share"), 0u) << after;
    EXPECT_EQ(after.num("ip"), 0u) << after;
    EXPECT_EQ(after.num("open"), 0u) << after;
  }
}

// The counts an open raises and its close gives back: IPPROCS, OPPROCS and
// the browse count on the queue the handle works on, the open count on
// every definition of its path; the queue loaded while anybody uses it.
TEST_F(KernelOpen, CountsFollowTheOpensAndTheirCloses) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.XMIT usage=1", "define KQ.ALIAS type=alias targq=KQ.Q1",
             "define KQ.ALRMT type=alias targq=KQ.RMT",
             "define KQ.RMT type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT"});
  Actor& a = peer();
  Actor& b = peer();
  ASSERT_TRUE(a.ask("connect c user=vkm").ok());
  ASSERT_TRUE(b.ask("connect c user=vkm").ok());
  const struct {
    Actor* Who;
    const char* Step;
    const char* Queue;
    u32 Open, Ip, Op, Browse, Share, Loaded;
  } rows[] = {
      {&a, "open c s KQ.Q1 opts=0xa", "KQ.Q1", 1, 1, 0, 1, 1, 1},
      {&b, "open c o KQ.ALIAS opts=0x10", "KQ.Q1", 2, 1, 1, 1, 1, 1},
      {&b, "open c r KQ.ALRMT opts=0x10", "KQ.XMIT", 1, 0, 1, 0, 0, 1},
      {&a, "counts KQ.ALIAS", "KQ.ALIAS", 1, 0, 0, 0, 0, 0},
      {&a, "counts KQ.ALRMT", "KQ.ALRMT", 1, 0, 0, 0, 0, 0},
      {&a, "counts KQ.RMT", "KQ.RMT", 1, 0, 0, 0, 0, 0},
      {&b, "open c i KQ.Q1 opts=0x20", "KQ.Q1", 3, 1, 1, 1, 1, 1},
      {&a, "close c s", "KQ.Q1", 2, 0, 1, 0, 0, 1},
      {&b, "close c o", "KQ.Q1", 1, 0, 0, 0, 0, 0},
      {&b, "close c i", "KQ.Q1", 0, 0, 0, 0, 0, 0},
      {&b, "close c r", "KQ.XMIT", 0, 0, 0, 0, 0, 0},
      {&a, "counts KQ.ALIAS", "KQ.ALIAS", 0, 0, 0, 0, 0, 0},
      {&a, "counts KQ.ALRMT", "KQ.ALRMT", 0, 0, 0, 0, 0, 0},
      {&a, "counts KQ.RMT", "KQ.RMT", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(r.Who->ask(r.Step).ok()) << r.Step;
    const Reply c = (r.Who == &a ? b : a).ask(std::string("counts ") + r.Queue);
    EXPECT_EQ(c.num("open"), r.Open) << r.Step << ": " << c;
    EXPECT_EQ(c.num("ip"), r.Ip) << r.Step << ": " << c;
    EXPECT_EQ(c.num("op"), r.Op) << r.Step << ": " << c;
    EXPECT_EQ(c.num("browse"), r.Browse) << r.Step << ": " << c;
    EXPECT_EQ(c.num("share"), r.Share) << r.Step << ": " << c;
    EXPECT_EQ(c.num("loaded"), r.Loaded) << r.Step << ": " << c;
  }
  EXPECT_EQ(allRecords(a) + allRecords(b), 0);
}

// A model queue opens a new dynamic queue: the descriptor names the new
// queue (its name made from the pattern, one queue name whatever the
// pattern holds), the result flags include 4, the new queue is counted and
// the model is not; a model where no queue can be made is refused.
TEST_F(KernelOpen, AModelOpensANewDynamicQueue) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.TMODEL type=model deftype=3", "define KQ.PMODEL type=model deftype=2"});
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const Reply o = w.ask("open c h KQ.TMODEL dyn=TST.* opts=0x12");
  ASSERT_TRUE(o.ok()) << o;
  EXPECT_EQ(o.hex("flags"), 6u) << o;
  EXPECT_TRUE(madeFrom(o["obj"], "TST.")) << o;
  EXPECT_EQ(o["objqm"], dir_) << o;
  EXPECT_EQ(o["rq"], o["obj"]) << o;
  EXPECT_EQ(o["path"], o["obj"]) << o;
  EXPECT_EQ(o.num("owner"), 1u) << o;
  EXPECT_EQ(o.num("short"), 1u) << o;
  const Reply made = w.ask("counts " + o["obj"]);
  EXPECT_EQ(made.num("open"), 1u) << made;
  EXPECT_EQ(made.num("ip"), 1u) << made;
  EXPECT_EQ(made.num("op"), 1u) << made;
  EXPECT_EQ(made.num("pending"), 0u) << made;
  const Reply model = w.ask("counts KQ.TMODEL");
  EXPECT_EQ(model.num("open"), 0u) << model;
  EXPECT_TRUE(w.ask("close c h").ok());

  // A pattern that climbs: the name is still one queue name, and its file
  // one name under the queue manager's queues directory.
  const Reply climb = w.ask("open c h KQ.PMODEL dyn=../X*");
  ASSERT_TRUE(climb.ok()) << climb;
  EXPECT_TRUE(madeFrom(climb["obj"], "../X")) << climb;
  const Reply file = w.ask("realname " + climb["obj"]);
  ASSERT_TRUE(file.ok()) << file;
  EXPECT_EQ(file["file"].rfind("queues/", 0), 0u) << file;
  EXPECT_EQ(file["file"].find('/', 7), std::string::npos) << file;
  EXPECT_EQ(file["file"].find(".."), std::string::npos) << file;
  EXPECT_TRUE(w.ask("close c h opts=2").ok());

  const struct {
    const char* Open;
    u32 Reason;
  } refused[] = {{"KQ.TMODEL dyn=TST.* putone", 2057}, {"KQ.TMODEL dyn=BAD*NAME", 2011},
                 {"KQ.TMODEL dyn=-", 2011}};
  for (const auto& r : refused) {
    const Reply f = w.ask(std::string("open c h ") + r.Open);
    EXPECT_EQ(f.reason(), r.Reason) << r.Open << ": " << f;
  }
  const Reply list = w.ask("openlist c h KQ.Q1,KQ.TMODEL");
  EXPECT_EQ(list["resp"], "0/0,2/2057") << list;
  EXPECT_TRUE(w.ask("close c h").ok());
  EXPECT_EQ(w.ask("counts KQ.TMODEL").num("open"), 0u);
  EXPECT_EQ(w.ask("handles c").num("count"), 0u);
  EXPECT_EQ(allRecords(w), 0) << vkmtest::readFile(coretest::recordFile(w.pid()));
}

// A distribution list opens record by record: the first queue again is a
// copy of its handle, an unknown queue or a bad queue-manager name fails
// its record alone; the verb's answer is 2136 when the records differ.
TEST_F(KernelOpen, ADistributionListOpensMemberByMember) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.XMIT usage=1 distl=1", "define QM2 usage=1"});
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const struct {
    const char* Records;
    u32 Cc, Reason, Count, Known, Unknown, Invalid;
    const char* Responses, *Members;
  } rows[] = {
      {"KQ.Q1,KQ.Q1,NOQ", 1, 2136, 2, 2, 0, 1, "0/0,0/0,2/2085", "KQ.Q1:2:0,KQ.Q1:42:1"},
      {"KQ.Q1@!", 2, 2086, 0, 0, 0, 0, "2/2086", "-"},
      {"NOQ,NOQ", 2, 2085, 0, 0, 0, 2, "2/2085,2/2085", "-"},
      {"NOQ,KQ.Q1", 1, 2136, 1, 1, 0, 1, "2/2085,0/0", "KQ.Q1:2:1"},
      {"KQ.Q1,A@KQ.XMIT,B@KQ.XMIT,C@QM2", 0, 0, 4, 1, 3, 0, "0/0,0/0,0/0,0/0",
       "KQ.Q1:2:0,A:2:1,B:2:2,C:2:3"},
  };
  for (const auto& r : rows) {
    const Reply o = w.ask(std::string("openlist c h ") + r.Records);
    EXPECT_EQ(o.cc(), r.Cc) << r.Records << ": " << o;
    EXPECT_EQ(o.reason(), r.Reason) << r.Records << ": " << o;
    EXPECT_EQ(o.num("count"), r.Count) << r.Records << ": " << o;
    EXPECT_EQ(o.num("known"), r.Known) << r.Records << ": " << o;
    EXPECT_EQ(o.num("unknown"), r.Unknown) << r.Records << ": " << o;
    EXPECT_EQ(o.num("invalid"), r.Invalid) << r.Records << ": " << o;
    EXPECT_EQ(o["resp"], r.Responses) << r.Records << ": " << o;
    EXPECT_EQ(o["members"], r.Members) << r.Records << ": " << o;
    if (r.Count > 0) {
      const Reply c = w.ask("close c h");
      EXPECT_TRUE(c.ok()) << r.Records << ": " << c;
      EXPECT_EQ(c.num("count"), r.Count) << r.Records << ": " << c;
    }
    EXPECT_EQ(w.ask("handles c").num("count"), 0u) << r.Records;
  }
  expectCounts(w, "KQ.Q1,KQ.XMIT,QM2", 0, "after all");
  EXPECT_EQ(allRecords(w), 0) << vkmtest::readFile(coretest::recordFile(w.pid()));
}

// The close's options and deletions: 2045 where nothing can be deleted
// (the handle stays open), a temporary dynamic queue deleted by its
// creator's close, a permanent one only on request and only when empty, a
// distribution list closed whole or not at all.
TEST_F(KernelOpen, TheCloseDeletesDynamicQueuesAsTheirDefinitionAsks) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.TMODEL type=model deftype=3", "define KQ.PMODEL type=model deftype=2",
             "define KQ.ALIAS type=alias targq=KQ.Q1"});
  Actor& w = peer();
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  // Closes that may not delete: the handle stays and closes without options.
  for (const char* open : {"open c h KQ.Q1", "open c h KQ.ALIAS", "openlist c h KQ.Q1,KQ.Q1"}) {
    ASSERT_TRUE(w.ask(open).cc() == 0) << open;
    for (const char* options : {"opts=1", "opts=2"}) {
      const Reply c = w.ask(std::string("close c h ") + options);
      EXPECT_EQ(c.reason(), 2045u) << open << " " << options << ": " << c;
      EXPECT_EQ(c["handle"], "kept") << open << ": " << c;
      EXPECT_EQ(c.num("count"), 0u) << open << ": " << c;
    }
    EXPECT_EQ(w.ask("counts KQ.Q1").num("open"), 1u) << open;
    const Reply c = w.ask("close c h");
    EXPECT_TRUE(c.ok()) << open << ": " << c;
    EXPECT_EQ(c["handle"], "null") << open;
    EXPECT_EQ(w.ask("counts KQ.Q1").num("open"), 0u) << open;
  }

  // A temporary dynamic queue goes with its creator's close, whatever the
  // options.
  for (const char* options : {"opts=0", "opts=1"}) {
    const Reply o = w.ask("open c t KQ.TMODEL dyn=TMP.*");
    ASSERT_TRUE(o.ok()) << o;
    EXPECT_TRUE(w.ask(std::string("close c t ") + options).ok()) << options;
    EXPECT_EQ(w.ask("counts " + o["obj"]).rc(), lrcE_UNKNOWN_OBJECT_NAME) << options;
  }

  // A permanent one: kept by a close without options, refused while it
  // holds a message, deleted with its messages on request.
  const Reply p = w.ask("open c p KQ.PMODEL dyn=PRM.*");
  ASSERT_TRUE(p.ok()) << p;
  const std::string name = p["obj"];
  EXPECT_TRUE(w.ask("close c p").ok());
  EXPECT_TRUE(w.ask("counts " + name).ok());
  ASSERT_TRUE(w.ask("open c p " + name).ok());
  ASSERT_TRUE(w.ask("putsync " + name + " one").ok());
  ASSERT_TRUE(w.ask("syncpoint commit").ok());
  const Reply full = w.ask("close c p opts=1");
  EXPECT_EQ(full.reason(), 2055u) << full;
  EXPECT_EQ(full["handle"], "kept") << full;
  const Reply purged = w.ask("close c p opts=2");
  EXPECT_TRUE(purged.ok()) << purged;
  EXPECT_EQ(w.ask("counts " + name).rc(), lrcE_UNKNOWN_OBJECT_NAME);
  const Reply empty = w.ask("open c p KQ.PMODEL dyn=PRM.*");
  ASSERT_TRUE(empty.ok()) << empty;
  EXPECT_TRUE(w.ask("close c p opts=1").ok());
  EXPECT_EQ(w.ask("counts " + empty["obj"]).rc(), lrcE_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(w.ask("handles c").num("count"), 0u);
  EXPECT_EQ(allRecords(w), 0) << vkmtest::readFile(coretest::recordFile(w.pid()));
}

// A list member whose close fails stays allocated (it becomes the caller's
// handle) while the members after it are still closed; the count is what
// was closed, its copy included, and the next close ends the rest.
TEST_F(KernelOpen, AListMemberThatFailsToCloseStaysWhileTheOthersClose) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.Q2", "define KQ.Q3"});
  Actor& w = peer("kqiCloseQueue.locked=fail@2");
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  const Reply o = w.ask("openlist c h KQ.Q1,KQ.Q2,KQ.Q3,KQ.Q1");
  ASSERT_TRUE(o.ok()) << o;
  const Reply failed = w.ask("close c h");
  EXPECT_EQ(failed.cc(), 2u) << failed;
  EXPECT_EQ(failed.reason(), 2102u) << failed;
  EXPECT_EQ(failed["handle"], "kept") << failed;
  EXPECT_EQ(failed.num("count"), 3u) << failed;
  EXPECT_EQ(w.ask("handles c").num("count"), 1u);
  const struct {
    const char* Queue;
    u32 Open;
  } rows[] = {{"KQ.Q1", 0}, {"KQ.Q2", 1}, {"KQ.Q3", 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(w.ask(std::string("counts ") + r.Queue).num("open"), r.Open) << r.Queue;
  }
  const Reply rest = w.ask("close c h");
  EXPECT_TRUE(rest.ok()) << rest;
  EXPECT_EQ(rest.num("count"), 1u) << rest;
  EXPECT_EQ(rest["handle"], "null") << rest;
  EXPECT_EQ(w.ask("counts KQ.Q2").num("open"), 0u);
  EXPECT_EQ(w.ask("handles c").num("count"), 0u);
}

// A temporary dynamic queue another process also has open: the creator's
// close deletes its definition at once (its name is gone), the entry stays
// as a zombie with the other opener's count, and that opener's close
// removes it.
TEST_F(KernelOpen, ADeletedDynamicQueueGoesWithItsLastOpener) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.TMODEL type=model deftype=3"});
  Actor& a = peer();
  Actor& b = peer();
  ASSERT_TRUE(a.ask("connect c user=vkm").ok());
  ASSERT_TRUE(b.ask("connect c user=vkm").ok());
  const Reply o = a.ask("open c t KQ.TMODEL dyn=TMP.*");
  ASSERT_TRUE(o.ok()) << o;
  ASSERT_TRUE(b.ask("open c t " + o["obj"] + " opts=0x2").ok());
  const Reply first = b.ask("entry t");
  EXPECT_EQ(first.num("open"), 2u) << first;
  ASSERT_TRUE(a.ask("close c t").ok());
  EXPECT_EQ(a.ask("counts " + o["obj"]).rc(), lrcE_UNKNOWN_OBJECT_NAME);
  const Reply zombie = b.ask("entry t");
  EXPECT_EQ(zombie["entry"], "yes") << zombie;
  EXPECT_NE(zombie.hex("flags") & 0x8, 0u) << zombie;
  EXPECT_EQ(zombie.num("pending"), 1u) << zombie;
  EXPECT_EQ(zombie.num("open"), 1u) << zombie;
  const Reply last = b.ask("close c t");
  EXPECT_TRUE(last.ok()) << last;
  const Reply gone = b.ask("entry t");
  // Freed, or kept in its model's pool as a ghost to reuse.
  EXPECT_TRUE(gone["entry"] == "no" || (gone.hex("flags") & 0x1010) == 0x1000) << gone;
  EXPECT_EQ(gone.num("open"), 0u) << gone;
  EXPECT_EQ(allRecords(a) + allRecords(b), 0);
}

// Deleting somebody else's permanent dynamic queue at close needs delete
// authority on it; a refusal leaves the handle open and the refused close
// in the connection's event fields (an authority event of a close).
TEST_F(KernelOpen, DeletingAnotherUsersDynamicQueueNeedsDeleteAuthority) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  define(q, {"define KQ.PMODEL type=model deftype=2", "grant nobody 1", "events"});
  Actor& a = peer();
  Actor& b = peer();
  ASSERT_TRUE(a.ask("connect c user=vkm").ok());
  const Reply o = a.ask("open c p KQ.PMODEL dyn=PRM.*");
  ASSERT_TRUE(o.ok()) << o;
  ASSERT_TRUE(a.ask("close c p").ok());
  const std::string name = o["obj"];
  ASSERT_TRUE(q.ask("grant nobody 8 object=" + name + " type=1").ok());
  ASSERT_TRUE(b.ask("connect c user=nobody").ok());
  ASSERT_TRUE(b.ask("open c p " + name).ok());
  const Reply refused = b.ask("close c p opts=1");
  EXPECT_EQ(refused.reason(), 2035u) << refused;
  EXPECT_EQ(refused["handle"], "kept") << refused;
  const Reply e = b.ask("event c");
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e.num("kind"), 3u) << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
  EXPECT_EQ(e["eobj"], name) << e;
  EXPECT_EQ(b.ask("counts " + name).num("open"), 1u);
  ASSERT_TRUE(q.ask("grant nobody 20008 object=" + name + " type=1").ok());
  EXPECT_TRUE(b.ask("close c p opts=1").ok());
  EXPECT_EQ(b.ask("counts " + name).rc(), lrcE_UNKNOWN_OBJECT_NAME);
}

// A process killed inside each change of a queue's open count or open
// state, before and after it applied the targets: the next lock of the
// entry, in another process, completes the change from the intent record
// (also on the dead process's handle), and the controller's clean-up of
// the dead connection gives every count back.
TEST_F(KernelOpen, AChangeKilledInsideItsIntentRecordIsCompletedByTheNextLocker) {
  Actor& q = startQueueManager();
  Actor& other = peer();
  const Reply cells = q.ask("cells");
  const struct {
    const char* Fault;
    bool Closes;  // killed in the close (else in the open)
    u32 State, Open, Ip, Browse, Share;
    const char* HandlePath;
    u32 HandleOptions;
  } rows[] = {
      {"kqiIncOpenCountByMagic.recorded", false, 1, 1, 0, 0, 0, "KQ.Q1", 0},
      {"kqiIncOpenCountByMagic.applied", false, 1, 1, 0, 0, 0, "KQ.Q1", 0},
      {"kqiSetOpenStateByMagic.recorded", false, 3, 1, 1, 1, 1, "KQ.Q1", 0xa},
      {"kqiSetOpenStateByMagic.applied", false, 3, 1, 1, 1, 1, "KQ.Q1", 0xa},
      {"kqiUnsetOpenStateByMagic.recorded", true, 4, 1, 0, 0, 0, "KQ.Q1", 0},
      {"kqiUnsetOpenStateByMagic.applied", true, 4, 1, 0, 0, 0, "KQ.Q1", 0},
      {"kqiDecOpenCountByMagic.recorded", true, 2, 0, 0, 0, 0, "-", 0},
      {"kqiDecOpenCountByMagic.applied", true, 2, 0, 0, 0, 0, "-", 0},
  };
  for (const auto& r : rows) {
    Actor& victim = peer(std::string(r.Fault) + "=kill");
    ASSERT_TRUE(victim.ask("connect c user=vkm").ok()) << r.Fault;
    if (r.Closes) {
      ASSERT_TRUE(victim.ask("open c h KQ.Q1 opts=0xa").ok()) << r.Fault;
    }
    EXPECT_EQ(victim.ask(r.Closes ? "close c h" : "open c h KQ.Q1 opts=0xa", 20s).Line, "")
        << r.Fault;
    victim.kill();
    const Reply left = other.ask("intent KQ.Q1");
    EXPECT_EQ(left.num("state"), r.State) << r.Fault << ": " << left;
    const Reply c = other.ask("counts KQ.Q1");
    ASSERT_TRUE(c.ok()) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("intent"), 0u) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("open"), r.Open) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("ip"), r.Ip) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("op"), 0u) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("browse"), r.Browse) << r.Fault << ": " << c;
    EXPECT_EQ(c.num("share"), r.Share) << r.Fault << ": " << c;
    const Reply h = other.ask("intent KQ.Q1");
    EXPECT_EQ(h["hpath"], r.HandlePath) << r.Fault << ": " << h;
    EXPECT_EQ(h.hex("hopts"), r.HandleOptions) << r.Fault << ": " << h;
    const Reply reaped = q.ask("reap " + std::to_string(victim.pid()));
    EXPECT_TRUE(reaped.ok()) << r.Fault << ": " << reaped;
    EXPECT_EQ(reaped.num("reaped"), 1u) << r.Fault;
    const Reply after = other.ask("counts KQ.Q1");
    for (const char* k : {"open", "ip", "op", "browse", "share", "intent"}) {
      EXPECT_EQ(after.num(k), 0u) << r.Fault << " " << k << ": " << after;
    }
    EXPECT_EQ(q.ask("cells")["handles"], cells["handles"]) << r.Fault;
  }
  EXPECT_EQ(allRecords(other) + allRecords(q), 0);
}

// A repair that was itself killed (the intent state 99) is not guessed at:
// the next lock of the entry writes a record, answers xecSTOP_ALL with
// nothing held and clears the state.
TEST_F(KernelOpen, ARepairKilledHalfWayStopsTheQueueManager) {
  startQueueManager();
  Actor& victim = peer("kqiSetOpenStateByMagic.recorded=kill");
  ASSERT_TRUE(victim.ask("connect c user=vkm").ok());
  EXPECT_EQ(victim.ask("open c h KQ.Q1 opts=0x2", 20s).Line, "");
  victim.kill();
  Actor& repairer = peer("kpiRecoverByMagic.recovering=kill");
  EXPECT_EQ(repairer.ask("counts KQ.Q1", 20s).Line, "");
  repairer.kill();
  Actor& next = peer();
  EXPECT_EQ(next.ask("intent KQ.Q1").num("state"), 99u);
  const Reply refused = next.ask("counts KQ.Q1");
  EXPECT_EQ(refused.rc(), xecSTOP_ALL) << refused;
  EXPECT_EQ(records(next, fn13::kpiRecoverByMagic, 1), 1);
  EXPECT_EQ(next.ask("intent KQ.Q1").num("state"), 0u);
  EXPECT_TRUE(next.ask("counts KQ.Q1").ok());
}

// The kernel's list of queues with waiter lists: a queue linked once
// however often it is linked, unlinked with its element given back; an
// element that is not on the list is refused with a record and still
// given back.
TEST_F(KernelOpen, AQueueIsLinkedIntoTheKernelsListOnce) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  const u32 before = w.ask("magic unlink KQ.Q1").num("cells");
  const struct {
    const char* Step;
    xcsRC Rc;
    u32 State, Member, Cells;
  } rows[] = {
      {"magic link KQ.Q1", 0, 3, 1, 1},   {"magic link KQ.Q1", 0, 3, 1, 1},
      {"magic unlink KQ.Q1", 0, 1, 0, 0}, {"magic link KQ.Q1", 0, 3, 1, 1},
      {"magic unlist KQ.Q1", 0, 3, 0, 1}, {"magic unlink KQ.Q1", krcE_UNEXPECTED_ERROR, 1, 0, 0},
  };
  for (const auto& r : rows) {
    const Reply m = w.ask(r.Step);
    EXPECT_EQ(m.rc(), r.Rc) << r.Step << ": " << m;
    EXPECT_EQ(m.num("state"), r.State) << r.Step << ": " << m;
    EXPECT_EQ(m.num("member"), r.Member) << r.Step << ": " << m;
    EXPECT_EQ(m.num("cells"), before + r.Cells) << r.Step << ": " << m;
  }
  EXPECT_EQ(w.ask("magic unlink KQ.Q1")["element"], "null");
  EXPECT_EQ(records(w, fn13::kqiUnlinkByMagic, 3), 1);
  EXPECT_EQ(q.ask("connections").num("whole"), 1u);
}

// A connection whose process was killed with handles open: the
// controller's disconnect of it closes every handle (a list's members and
// its copy, a path through a remote definition, a browse cursor, a
// temporary dynamic queue, which goes), and every count is back at 0.
TEST_F(KernelOpen, TheDisconnectOfADeadProcessClosesEveryHandle) {
  Actor& q = startQueueManager();
  define(q, {"define KQ.XMIT usage=1", "define KQ.ALRMT type=alias targq=KQ.RMT",
             "define KQ.RMT type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT",
             "define KQ.TMODEL type=model deftype=3", "define KQ.Q2"});
  const Reply cells = q.ask("cells");
  Actor& victim = peer();
  ASSERT_TRUE(victim.ask("connect c user=vkm").ok());
  for (const char* open : {"open c s KQ.Q1 opts=0xa", "open c r KQ.ALRMT", "openlist c l KQ.Q2,KQ.Q2,KQ.Q1"}) {
    ASSERT_EQ(victim.ask(open).cc(), 0u) << open;
  }
  const Reply t = victim.ask("open c t KQ.TMODEL dyn=TMP.*");
  ASSERT_TRUE(t.ok()) << t;
  Actor& other = peer();
  EXPECT_EQ(other.ask("counts KQ.Q1").num("open"), 2u);
  EXPECT_EQ(other.ask("counts KQ.Q2").num("open"), 1u);
  victim.kill();
  const Reply reaped = q.ask("reap " + std::to_string(victim.pid()));
  EXPECT_TRUE(reaped.ok()) << reaped;
  for (const char* queue : {"KQ.Q1", "KQ.Q2", "KQ.XMIT", "KQ.RMT", "KQ.ALRMT", "KQ.TMODEL"}) {
    const Reply c = other.ask(std::string("counts ") + queue);
    for (const char* k : {"open", "ip", "op", "browse", "share", "intent", "loaded"}) {
      EXPECT_EQ(c.num(k), 0u) << queue << " " << k << ": " << c;
    }
  }
  EXPECT_EQ(other.ask("counts " + t["obj"]).rc(), lrcE_UNKNOWN_OBJECT_NAME);
  const Reply after = q.ask("cells");
  EXPECT_EQ(after["handles"], cells["handles"]) << after;
  EXPECT_EQ(after["connections"], cells["connections"]) << after;
  EXPECT_EQ(allRecords(q), 0) << vkmtest::readFile(coretest::recordFile(q.pid()));
}

}  // namespace
