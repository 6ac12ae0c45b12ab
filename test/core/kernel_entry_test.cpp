// The verb entry layer between real processes: connections bound to the
// thread that made them, object handles as tokens of the connection, the
// handle limit, and every structure and option check in its order, one
// table per structure, each row the first failing field; the same rows on
// a connection whose option word skips the checks show which checks are
// always made.
#include "kernel_support.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelEntry : public kerneltest::KernelTest {
 protected:
  // A table of one verb: each row's keys, and the reason with the checks
  // made and with them skipped (option word 0x4 handed in); kKernel: the
  // kernel's own answer, which is not the entry layer's.
  static constexpr u32 kKernel = 0xffffffffu;
  struct Row {
    std::string Keys;
    u32 Reason, Skipped;
  };
  static void table(Actor& w, const std::string& verb, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      const Reply checked = w.ask(verb + " " + r.Keys);
      EXPECT_EQ(checked.reason(), r.Reason) << verb << " " << r.Keys << ": " << checked;
      const Reply skipped = w.ask(verb + " " + r.Keys + " spi=0x4");
      if (r.Skipped == kKernel) {
        EXPECT_NE(skipped.reason(), r.Reason) << verb << " " << r.Keys << " spi=0x4: " << skipped;
        EXPECT_NE(skipped.Line, "") << verb << " " << r.Keys;
      } else {
        EXPECT_EQ(skipped.reason(), r.Skipped) << verb << " " << r.Keys << " spi=0x4: " << skipped;
      }
    }
  }
};

// The connection check comes first and touches nothing: another thread's
// use of the handle, a made-up one, and the handle a disconnect leaves
// (-1) and its old value all give 2018.
TEST_F(KernelEntry, AConnectionHandleIsValidOnlyOnItsOwnThreadUntilItsDisconnect) {
  startQueueManager();
  Actor& w = peer();
  const Reply c = w.ask("zconn c user=vkm");
  ASSERT_TRUE(c.ok()) << c;
  EXPECT_TRUE(w.ask("zcmit c").ok());
  EXPECT_EQ(w.ask("zthread c").reason(), 2018u);
  EXPECT_EQ(w.ask("zcmit madeup").reason(), 2018u);
  EXPECT_EQ(w.ask("zconn bad qm=BAD*QM").reason(), 2058u);
  // The failed connect left the first connection current.
  EXPECT_TRUE(w.ask("zcmit c").ok());
  const Reply d = w.ask("zdisc c");
  ASSERT_TRUE(d.ok()) << d;
  EXPECT_EQ(d["hconn"], "ffffffff");
  EXPECT_EQ(w.ask("zcmit c").reason(), 2018u);
  // The old value names nothing either, though a new connection exists.
  run(w, {"zconn c2 user=vkm"});
  const std::string old = c["hconn"];
  EXPECT_NE(w.ask("zconn c3 user=vkm")["hconn"], old);
  EXPECT_EQ(w.ask("zcmit c").reason(), 2018u);
}

// Object handles: a handle of another connection or after its close is
// refused (2019); the close options are checked before the handle; the
// handle limit counts the handles open and a list's records.
TEST_F(KernelEntry, ObjectHandlesAndTheHandleLimit) {
  Actor& q = createQueueManager();
  ASSERT_TRUE(q.ask("removeqm").ok());
  ASSERT_TRUE(q.ask("createqm maxhands=3").ok());
  for (const char* step : {"startup", "initialise", "define KQ.Q1"}) ASSERT_TRUE(q.ask(step).ok()) << step;
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h1 KQ.Q1", "zopen c h2 KQ.Q1", "zopen c h3 KQ.Q1"});
  EXPECT_EQ(w.ask("zopen c h4 KQ.Q1").reason(), 2017u);
  run(w, {"zclose c h3"});
  EXPECT_EQ(w.ask("zopen c list - recs=2 objrecoff=8").reason(), 2017u);
  EXPECT_EQ(w.ask("zclose c h2 opts=3").reason(), 2046u);
  EXPECT_EQ(w.ask("zclose c nosuch opts=3").reason(), 2046u) << "options before the handle";
  EXPECT_EQ(w.ask("zclose c nosuch").reason(), 2019u);
  const Reply closed = w.ask("zclose c h2");
  ASSERT_TRUE(closed.ok()) << closed;
  EXPECT_EQ(closed["hobj"], "ffffffff");
  EXPECT_EQ(w.ask("zput c h2").reason(), 2019u);
  EXPECT_TRUE(w.ask("zput c h1").ok());
  // The queue manager's name stays blank in the caller's descriptor; the
  // resolved name is the local one.
  const Reply o = w.ask("zopen c h5 KQ.Q1");
  ASSERT_TRUE(o.ok()) << o;
  EXPECT_EQ(o["objqm"], "-");
  EXPECT_EQ(o["rqm"], local("@"));
}

// The object descriptor and the open options, in their order.
TEST_F(KernelEntry, TheOpenChecksTheDescriptorAndOptionsInTheirOrder) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"grant vkm 0x20", "zconn c user=vkm"});
  // Skipped checks reach the kernel, whose own answer is given.
  // The script hands no records: a list descriptor is refused also with
  // the checks skipped (the kernel would read records that are not there).
  table(w, "zopen c h KQ.Q1",
        {{"odstrucid=XX", 2044, 0},
         {"odversion=4", 2044, 0},
         {"type=4", 2043, kKernel},
         {"type=2 recs=1 objrecoff=8", 2154, 2155},
         {"recs=1", 2155, 2155},
         {"recs=1 objrecptr=1 objrecoff=8", 2155, 2155},
         {"recs=1 objrecoff=8 rroff=8 rrptr=1", 2152, 2155},
         {"opts=0x10000", 2046, 0},
         {"opts=0x10002 recs=1 objrecoff=8 qm=- dyn=-", 2152, 2155},
         {"opts=0", 2046, 0},
         {"opts=0x3", 2046, 0},
         {"opts=0x80", 2046, 0},
         {"opts=0x90", 2046, 0},
         {"opts=0x82", 0, 0},
         {"opts=0x100", 2046, 0},
         {"opts=0x110", 0, 0},
         {"type=3 opts=0x10", 2045, kKernel}});
}

// The message descriptor of a put, in its order: these checks are made
// whatever the option word says.
TEST_F(KernelEntry, ThePutChecksTheDescriptorInItsOrderAlways) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"grant vkm 0x20", "zconn c user=vkm", "zopen c h KQ.Q1"});
  table(w, "zput c h",
        {{"strucid=XX", 2026, 2026},
         {"version=3", 2026, 2026},
         {"msgtype=1", 2027, 2027},
         {"msgtype=1 replyq=KQ.Q1", 0, 0},
         {"report=0x100", 2027, 2027},
         {"report=0x40000 replyq=KQ.Q1", 2061, 2061},
         {"report=0x200 replyq=KQ.Q1", 2061, 2061},
         {"report=0x300 replyq=KQ.Q1", 0, 0},
         {"msgtype=0", 2029, 2029},
         {"expiry=0", 2013, 2013},
         {"expiry=1", 0, 0},
         {"prio=-2", 2050, 2050},
         {"persist=3", 2047, 2047},
         {"feedback=1000000000", 2014, 2014},
         {"msgflags=0x20", 2249, 2249},
         {"msgtype=4 msgflags=0x2 origlen=0", 2252, 2252},
         {"msgtype=4 origlen=1 len=5", 2252, 2252},
         {"offset=1000000000", 2251, 2251},
         {"seq=0", 2250, 2250},
         {"buflen=-1", 2005, 2005}});
}

// The put options, in their order: skipped with the option word 0x4.
TEST_F(KernelEntry, ThePutChecksItsOptionsInTheirOrder) {
  startQueueManager();
  Actor& w = peer();
  // A connection made before the current one replaced it: its handle is
  // no handle of the current connection.
  run(w, {"grant vkm 0x20", "zconn other user=vkm", "zopen other oh KQ.Q1", "zconn c user=vkm",
          "zopen c h KQ.Q1", "zopen c ctxh KQ.Q1 opts=0x82", "zopen c hp KQ.Q1 opts=0x110"});
  table(w, "zput c h",
        {{"pstrucid=XX", 2173, 0},
         {"pversion=3", 2173, 0},
         {"opts=0x6", 2046, 0},
         {"opts=0x1", 2046, 0},
         {"opts=0x500 ctx=ctxh", 2046, kKernel},
         {"opts=0x500", 2097, kKernel},
         {"opts=0x1000", 2046, 0},
         {"fields=0x20", 2158, 0},
         {"fields=0x10", 2158, 0},
         {"recs=1 rroff=8 rrptr=1", 2156, kKernel},
         {"recs=1 fields=1 pmroff=8 pmrptr=1", 2159, kKernel},
         {"recs=1 pmroff=8", 2158, kKernel},
         {"opts=0x100 ctx=nosuch", 2097, 2094},
         {"opts=0x8000 version=1", 2257, 0}});
  EXPECT_EQ(w.ask("zput c hp opts=0x100 ctx=oh").reason(), 2097u);
  // A handle of the connection passes the entry layer; the kernel finds
  // no context saved in it yet.
  EXPECT_EQ(w.ask("zput c hp opts=0x100 ctx=ctxh").reason(), 2098u);
}

// The get options and the get's own checks, in their order.
TEST_F(KernelEntry, TheGetChecksItsOptionsInTheirOrder) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"grant vkm 0x20", "zconn c user=vkm", "zopen c h KQ.Q1 opts=0xa"});
  table(w, "zget c h",
        {{"buflen=-1", 2005, 2005},
         {"mdstrucid=XX", 2026, 2033},
         {"mdversion=3", 2026, 2033},
         {"gstrucid=XX", 2186, 2033},
         {"gversion=4", 2186, 2033},
         {"gopts=0x80", 2046, 2033},
         {"match=0x20", 2247, 2033},
         {"gopts=0x6", 2046, 2033},
         {"gopts=0x1004", 2046, 2033},
         {"gopts=0x11000", 2046, 2033},
         {"gopts=0x30", 2046, 2033},
         {"gopts=0x110", 2046, 2033},
         {"gopts=0x12", 2046, 2033},
         {"gopts=0x200", 2046, 2033},
         {"gopts=0x210", 2033, 2033},
         {"gopts=0x401", 2046, 2033},
         {"gopts=0x404", 2033, 2033},
         {"gopts=0x1 wait=-2", 2090, 2033},
         {"gopts=0x8000 gversion=1", 2256, 2033},
         {"gopts=0x8000 mdversion=1", 2257, 2033}});
}

// The put's own checks beyond the structures: the transmission header's
// expiry from 428 bytes on, and the queue manager's status handed in.
TEST_F(KernelEntry, TransmissionExpiryAndQuiescing) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1"});
  EXPECT_EQ(w.ask("zput c h format=VKXMIT len=428 expiry=100 xmitexpiry=50").reason(), 2013u);
  EXPECT_EQ(records(w, fn32::zsqVKPUT.Index, 0), 1);
  EXPECT_EQ(w.ask("zput c h format=VKXMIT len=427 expiry=100 xmitexpiry=50").reason(), 2260u)
      << "too short for the comparison: the header walk refuses it";
  EXPECT_EQ(w.ask("zput c h status=4 opts=0x2000").reason(), 2161u);
  EXPECT_TRUE(w.ask("zput c h status=4").ok());
  EXPECT_EQ(w.ask("zopen c h2 KQ.Q1 status=4 opts=0x2010").reason(), 2161u);
  EXPECT_EQ(w.ask("zget c h status=4 gopts=0x2000").reason(), 2161u);
}

// The inquire and set entries: the connection, then the object handle of
// the connection (any object, not only a queue), then the counts; only a
// request that passed them reaches the kernel, whose answer it gets.
TEST_F(KernelEntry, TheInquireAndSetEntriesCheckHandleAndCountsInTheirOrder) {
  Actor& q = startQueueManager();
  ASSERT_TRUE(q.ask("definenl KQ.NL names=ONE").ok());
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1 opts=0x20", "zopen c out KQ.Q1",
          "zopen c nl KQ.NL type=2 opts=0x20", "zopen c gone KQ.Q1 opts=0x20", "zclose c gone",
          "zput c out len=3", "zput c out len=3"});
  // Vals: the integers as the entry left them ("" not looked at: the
  // script's array for a negative count is its largest).
  struct Row {
    std::string Line;
    u32 Cc, Reason;
    std::string Vals;
  };
  const std::vector<Row> rows = {
      {"zinq nosuch h sels=3 ints=1", 2, 2018, "~"},
      {"zinq c nosuch sels=3 ints=1", 2, 2019, "~"},
      {"zinq c gone sels=3 ints=1", 2, 2019, "~"},
      {"zinq c h sels=3 ints=1 count=-1", 2, 2065, "~"},
      {"zinq c h sels=3 ints=1 count=257", 2, 2066, "~"},
      {"zinq c h sels=3 ints=-1", 2, 2021, ""},
      {"zinq c h sels=3 ints=1 chars=-1", 2, 2006, "~"},
      {"zinq c h sels=3 ints=-1 chars=-1 count=-1", 2, 2065, ""},
      {"zinq c nosuch sels=3 ints=1 count=-1", 2, 2019, "~"},
      {"zinq c h sels=3 ints=1", 0, 0, "2"},
      {"zinq c h sels=3 ints=1 count=256", 1, 2022, "2"},
      {"zinq c h sels= ints=0", 0, 0, "-"},
      {"zinq c out sels=3 ints=1", 2, 2038, "~"},
      {"zinq c nl sels=19 ints=1", 0, 0, "1"},
      {"zset nosuch h sels=9 ints=1", 2, 2018, "~"},
      {"zset c nosuch sels=9 ints=1", 2, 2019, "~"},
      {"zset c h sels=9 ints=1 count=-1", 2, 2065, "~"},
      {"zset c h sels=9 ints=1 count=257", 2, 2066, "~"},
      {"zset c h sels=9 ints=-1", 2, 2021, ""},
      {"zset c h sels=9 ints=1 chars=-1", 2, 2006, "~"},
  };
  for (const Row& r : rows) {
    const Reply a = w.ask(r.Line);
    EXPECT_EQ(a.cc(), r.Cc) << r.Line << ": " << a;
    EXPECT_EQ(a.reason(), r.Reason) << r.Line << ": " << a;
    if (!r.Vals.empty()) {
      EXPECT_EQ(a["vals"], r.Vals) << r.Line << ": " << a;
    }
  }
  // The connection is the thread's own: the inquire from another thread
  // is refused like every verb (the commit stands for them all).
  EXPECT_EQ(w.ask("zthread c").reason(), 2018u);
  // A set that passes the entry layer gets the kernel's answer: the
  // handle is not open for set.
  const Reply set = w.ask("zset c h sels=9 ints=1");
  EXPECT_EQ(set.cc(), 2u) << set;
  EXPECT_EQ(set.reason(), 2040u) << set;
}

// The shared body of the service-provider object calls, one row per first
// failing check: the selector's object type for the operation, then its
// eyecatcher and version, its name, the option word, the like name of a
// define and the counts (not looked at by delete and purge).  Rows that pass
// reach the kernel: the inquire answers, the delete and purge look the
// object up; a define of an object list with no selectors reaches the
// list, which needs two (2065).
TEST_F(KernelEntry, TheServiceProviderBodyChecksItsSelectorInItsOrder) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  constexpr u32 kInq = 2, kSet = 3, kDefine = 4, kDelete = 5, kPurge = 6;
  struct Row {
    u32 Op;
    std::string Keys;
    u32 Reason;
  };
  const std::vector<Row> rows = {
      {kInq, "7 KQ.Q1", 2043},
      {kInq, "0x80002 KQ.Q1", 2043},
      {kPurge, "0x400 KQ.NL", 2043},
      {kPurge, "0x20001 KQ.Q1", 2043},
      {kPurge, "4 @", 2043},
      {kDefine, "4 @", 2043},
      {kDelete, "4 @", 2043},
      {kSet, "0x40 KQ.LIST", 2043},
      {kSet, "0x40 KQ.LIST version=2", 2043},
      {kSet, "0x10001 KQ.Q1 version=2", 28931},
      {kInq, "1 KQ.Q1 eye=LOSX", 28931},
      {kInq, "4 BAD*QM", 2058},
      {kInq, "4 OTHER.QM", 4006},
      {kInq, "1 -", 2085},
      {kInq, "0x400 BAD*NL", 2085},
      {kDelete, "0x10001 -", 2085},
      {kDefine, "0x10001 -", 4008},
      {kDefine, "2 BAD*PROC", 4008},
      {kSet, "1 KQ.Q1 opts=2", 28713},
      {kDelete, "1 KQ.Q1 opts=-1", 28713},
      {kDefine, "1 KQ.NEW opts=2", 28713},
      {kDefine, "1 KQ.NEW like=BAD*LIKE", 2085},
      {kDefine, "1 - like=BAD*LIKE opts=2", 4008},
      {kInq, "1 KQ.Q1 sels=3 ints=1 count=-1", 2065},
      {kSet, "1 KQ.Q1 sels=3 ints=1 count=257", 2066},
      {kDefine, "1 KQ.NEW ints=-1", 2021},
      {kInq, "1 KQ.Q1 chars=-1", 2006},
      {kDelete, "1 KQ.NONE count=-1 ints=-1 chars=-1", 2085},
      {kPurge, "0x10001 KQ.NONE count=-1 opts=7", 2085},
      {kSet, "0x20001 KQ.Q1 opts=1", 2085},
      {kDefine, "0x40 KQ.LIST like=-", 2065},  // reaches the object list, which needs two
  };
  for (const Row& r : rows) {
    const std::string line = local("zisd " + std::to_string(r.Op) + " c " + r.Keys);
    const Reply a = w.ask(line);
    EXPECT_EQ(a.reason(), r.Reason) << line << ": " << a;
    EXPECT_EQ(a["unchanged"], "1") << line << ": the caller's selector is not written";
  }
  // The inquire reaches the kernel: a name padded with NUL bytes is padded
  // with blanks on the copy; a blank queue manager name is the local one.
  struct Answer {
    std::string Keys, Vals, Text;
  };
  for (const Answer& x : std::vector<Answer>{{"1 KQ.Q1 nul sels=3 ints=1", "0", "-"},
                                             {"0x10001 KQ.Q1 sels=3 ints=1", "0", "-"},
                                             {"4 - sels=2015 chars=48", "-", local("@")},
                                             {"4 @ nul sels=2015 chars=48", "-", local("@")}}) {
    const Reply a = w.ask("zisd 2 c " + local(x.Keys));
    EXPECT_TRUE(a.ok()) << x.Keys << ": " << a;
    EXPECT_EQ(a["vals"], x.Vals) << x.Keys << ": " << a;
    EXPECT_EQ(a["text"], x.Text) << x.Keys << ": " << a;
    EXPECT_EQ(a["unchanged"], "1") << x.Keys;
  }
}

// The interface's object types reach the kernel as its own codes: a
// namelist (2), a process definition (3) and the queue manager (5) open
// and answer for their own names; 4 is no object type.
TEST_F(KernelEntry, ObjectTypesReachTheKernelAsItsCodes) {
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE", "defineproc KQ.PROC applicid=RUNME"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  struct Row {
    std::string Open, Selector, Name;
  };
  for (const Row& r : std::vector<Row>{{"KQ.NL type=2", "2010", "KQ.NL"},
                                       {"KQ.PROC type=3", "2012", "KQ.PROC"},
                                       {"- type=5", "2015", local("@")},
                                       {"KQ.Q1 type=1", "2016", "KQ.Q1"}}) {
    const Reply o = w.ask("zopen c h " + r.Open + " opts=0x20");
    ASSERT_TRUE(o.ok()) << r.Open << ": " << o;
    const Reply a = w.ask("zinq c h sels=" + r.Selector + " chars=48");
    EXPECT_TRUE(a.ok()) << r.Open << ": " << a;
    EXPECT_EQ(a["text"], r.Name) << r.Open;
    run(w, {"zclose c h"});
  }
  EXPECT_EQ(w.ask("zopen c h KQ.Q1 type=4 opts=0x20").reason(), 2043u);
}

// The process's expiry-check mode refuses a put whose descriptor carries
// an expiry, with a first-failure record; a kernel verb that ends with
// xecSTOP_ALL reaches the caller as 2/2195 and marks the queue manager as
// ending preemptively.
TEST_F(KernelEntry, ExpiryCheckModeAndAStopCodeOfTheKernel) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1", "expirycheck 1"});
  EXPECT_EQ(w.ask("zput c h expiry=100").reason(), 2013u);
  EXPECT_EQ(records(w, fn32::zsqVKPUT.Index, 1), 1);
  EXPECT_TRUE(w.ask("zput c h").ok()) << "no expiry: put";
  EXPECT_EQ(w.ask("zput c h expiry=100 spi=0x4").reason(), 2013u) << "made whatever the option word";
  run(w, {"expirycheck 0"});
  EXPECT_TRUE(w.ask("zput c h expiry=100").ok());

  EXPECT_NE(w.ask("qmstatus").num("status"), 64u);
  run(w, {"zspoil"});
  const Reply d = w.ask("zdisc c");
  EXPECT_EQ(d.cc(), 2u) << d;
  EXPECT_EQ(d.reason(), 2195u) << d;
  EXPECT_EQ(w.ask("qmstatus").num("status"), 64u);
}

}  // namespace
