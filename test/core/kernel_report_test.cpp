// The messages the kernel writes itself, between real processes against
// one queue manager: reports of arrival and delivery on the reply queue,
// reports that cannot be put dead-lettered behind a dead-letter header,
// trigger messages on initiation queues, and event messages.
#include <pwd.h>

#include <set>
#include <sstream>
#include <string>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelReports : public kerneltest::KernelTest {
 protected:
  static u32 depth(Actor& a, const std::string& queue) { return a.ask("browse " + queue).num("count"); }
  // The queue manager's name as a descriptor's PutApplName shows it.
  std::string applName() const { return dir_.substr(0, 28); }
};

// A confirm-on-arrival report per row: the data it carries, and the
// descriptor, identifiers and context it has.
TEST_F(KernelReports, ConfirmOnArrivalReportsCarryWhatTheSubjectAsked) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c q KQ.Q1", "zopen c rq RQ"});
  const struct {
    const char* Keys;
    u32 Carried;
  } rows[] = {
      {"report=0x100 len=250", 0},
      {"report=0x300 len=250", 100},
      {"report=0x700 len=250", 250},
      {"report=0x300 len=60", 60},
      // A leading header of the header style travels without the data bit.
      {"report=0x100 format=VKHABC hdr=XYZ:1:40 data=payload", 40},
  };
  u32 n = 0;
  for (const auto& r : rows) {
    const Reply p = w.ask(std::string("zput c q replyq=RQ ") + r.Keys);
    ASSERT_TRUE(p.ok()) << r.Keys << ": " << p;
    const Reply b = w.ask("browse RQ n=" + std::to_string(n++));
    EXPECT_EQ(b.num("count"), n) << r.Keys << ": " << b;
    EXPECT_EQ(b.num("datalen"), r.Carried) << r.Keys << ": " << b;
    EXPECT_EQ(b["msgtype"], "4") << b;
    EXPECT_EQ(b["feedback"], "259") << b;
    EXPECT_EQ(b["correlid"], p["msgid"]) << b;
    EXPECT_NE(b["msgid"], p["msgid"]) << b;
    EXPECT_EQ(b["appltype"], "7") << b;
    EXPECT_EQ(b["appl"], applName()) << b;
    EXPECT_EQ(b["user"], "vkm") << b;
    EXPECT_EQ(b["report"], "0") << b;
  }
  // A message for a remote queue is confirmed where it arrives, not here.
  run(q, {"define KQ.XMIT usage=1", "define KQ.R type=remote rname=FAR.Q rqmname=QM2 xmitq=KQ.XMIT"});
  run(w, {"zopen c r KQ.R", "zput c r replyq=RQ report=0x100"});
  EXPECT_EQ(depth(w, "RQ"), n);
}

// A destructive get of a message that asks for delivery reports one; a
// browse does not, nor a dead letter's get.
TEST_F(KernelReports, ConfirmOnDeliveryReportsTheDestructiveGetOnly) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c q KQ.Q1 opts=0x1a", "zopen c rq RQ"});
  const Reply p = w.ask("zput c q replyq=RQ report=0x1800 len=250");
  ASSERT_TRUE(p.ok()) << p;
  run(w, {"zput c q replyq=RQ report=0x800 format=VKDEAD len=200"});
  ASSERT_TRUE(w.ask("zget c q gopts=0x10").ok());
  EXPECT_EQ(depth(w, "RQ"), 0u);
  ASSERT_TRUE(w.ask("zget c q match=0").ok());
  const Reply b = w.ask("browse RQ");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b["feedback"], "260") << b;
  EXPECT_EQ(b.num("datalen"), 100u) << b;
  EXPECT_EQ(b["correlid"], p["msgid"]) << b;
  EXPECT_EQ(b["mdexpiry"], "-1") << b;
  ASSERT_TRUE(w.ask("zget c q match=0").ok());
  EXPECT_EQ(depth(w, "RQ"), 1u) << "a dead letter's get reports nothing";
}

// A report that cannot reach its reply queue, one row per way the
// dead-letter queue is (not) set up.
TEST_F(KernelReports, AReportThatCannotBePutIsDeadLettered) {
  Actor& q = startQueueManager();
  run(q, {"define DLQ", "define FULL.DLQ maxdepth=1", "define ALIAS.DLQ type=alias targq=DLQ"});
  Actor& w = peer();
  run(w, {"connect k user=vkm", "zconn c user=vkm", "zopen c q KQ.Q1", "zopen c d DLQ",
          "zopen c f FULL.DLQ", "zput c f"});
  const struct {
    const char* DeadQ;
    const char* Queue;  // where the dead letter lands, "-" nowhere
    std::set<std::string> Messages;
  } rows[] = {
      {"DLQ", "DLQ", {"KTL7310"}},
      {"_", "-", {}},
      {"ALIAS.DLQ", "-", {"KTL7310", "KTL7306"}},
      {"FULL.DLQ", "-", {"KTL7310", "KTL7307"}},
  };
  for (const auto& r : rows) {
    const std::string why = r.DeadQ;
    run(w, {local(std::string("spiset k 4 @ force=0 sels=2006 chars=") + r.DeadQ + ":48")});
    const std::string log = errorLog();
    const u32 before = r.Queue[0] == '-' ? 0 : depth(w, r.Queue);
    const Reply p = w.ask("zput c q replyq=NOSUCHQ report=0x100 len=30");
    EXPECT_TRUE(p.ok()) << why << ": " << p;
    const std::string added = errorLog().substr(log.size());
    for (const char* id : {"KTL7306", "KTL7307", "KTL7310"}) {
      size_t n = 0;
      for (size_t at = added.find(std::string(id) + ":"); at != std::string::npos;
           at = added.find(std::string(id) + ":", at + 1)) {
        ++n;
      }
      EXPECT_EQ(n, r.Messages.count(id)) << why << " " << id << ": " << added;
    }
    if (r.Queue[0] == '-') continue;
    const Reply b = w.ask(std::string("browse ") + r.Queue + " n=" + std::to_string(before));
    EXPECT_EQ(b.num("count"), before + 1) << why << ": " << b;
    EXPECT_EQ(b["format"], "VKDEAD") << b;
    EXPECT_EQ(b.num("datalen"), 172u) << b;
    EXPECT_EQ(b["dlhversion"], "1") << b;
    EXPECT_EQ(b["dlhreason"], "2085") << b;
    EXPECT_EQ(b["dlhq"], "NOSUCHQ") << b;
    EXPECT_EQ(b["dlhqm"], dir_) << b;
    EXPECT_EQ(b["dlhappltype"], "7") << b;
    EXPECT_EQ(b["msgtype"], "4") << b;
  }
}

// Trigger messages: a table of what each put or close of a triggered
// queue leaves on its initiation queue.
TEST_F(KernelReports, TriggeredQueuesPutTriggerMessagesToTheirInitiationQueue) {
  Actor& q = startQueueManager();
  run(q, {"define INITQ defprty=3", "define TQF", "define TQE", "define TQD", "define TQM",
          "define TQX usage=1", "define IDLE.INITQ", "define TQI", "defineproc PROC applicid=APP",
          "define TQP defprty=6", "define XINIT usage=1", "define AINIT type=alias targq=INITQ",
          "define TQ2X", "define TQ2A"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 TQF force=0 sels=28,24,2008,2012 ints=1,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQE force=0 sels=28,24,2008,2012 ints=2,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQD force=0 sels=28,29,24,2008,2012 ints=3,3,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQM force=0 sels=28,26,24,2008,2012 ints=2,5,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQX force=0 sels=28,24,2008 ints=2,1 chars=INITQ:48",
          "spiset k 0x10001 TQI force=0 sels=28,24,2008,2012 ints=2,1 chars=IDLE.INITQ:48,PROC:48",
          // FIFO delivery: the queue's default priority 6 decides, not the message's.
          "spiset k 0x10001 TQP force=0 sels=16,26,28,24,2008,2012 ints=1,5,2,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQ2X force=0 sels=28,24,2008,2012 ints=2,1 chars=XINIT:48,PROC:48",
          "spiset k 0x10001 TQ2A force=0 sels=28,24,2008,2012 ints=2,1 chars=AINIT:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x2", "zopen c xi XINIT opts=0x2"});
  for (const char* t : {"TQF", "TQE", "TQD", "TQM", "TQX", "TQI", "TQP", "TQ2X", "TQ2A"}) {
    run(w, {std::string("zopen c ") + t + " " + t});
  }
  const struct {
    const char* Step;
    u32 Added;  // trigger messages added to INITQ
  } steps[] = {
      {"zput c TQF", 1},           // FIRST: the first message
      {"zput c TQF", 0},           // within the trigger interval
      {"zput c TQE", 1},           // EVERY: each message
      {"zput c TQE", 1},
      {"zput c TQD", 0},           // DEPTH 3: the third message only
      {"zput c TQD", 0},
      {"zput c TQD", 1},
      {"zput c TQD", 0},           // triggering is off after it fired
      {"spiset k 0x10001 TQD force=0 sels=24 ints=1", 1},  // switched on: judged at once
      {"zput c TQM prio=4", 0},    // below TRIGMPRI
      {"zput c TQM prio=6", 1},
      {"zput c TQX", 1},           // a transmission queue without a process
      {"zput c TQI", 0},           // an initiation queue nobody reads
      {"zput c TQP prio=1", 1},
      {"zput c TQ2X", 0},          // a transmission queue as initiation queue
      {"zput c TQ2A", 0},          // an alias as initiation queue
  };
  u32 expected = 0;
  for (const auto& s : steps) {
    ASSERT_TRUE(w.ask(s.Step).ok()) << s.Step;
    expected += s.Added;
    EXPECT_EQ(depth(w, "INITQ"), expected) << s.Step;
  }
  const Reply first = w.ask("browse INITQ n=0");
  EXPECT_EQ(first["format"], "VKTRIG") << first;
  EXPECT_EQ(first.num("datalen"), 684u) << first;
  EXPECT_EQ(first["tmversion"], "1") << first;
  EXPECT_EQ(first["tmq"], "TQF") << first;
  EXPECT_EQ(first["tmprocess"], "PROC") << first;
  EXPECT_EQ(first["tmapplid"], "APP") << first;
  EXPECT_EQ(first["prio"], "3") << first;
  EXPECT_EQ(first["appltype"], "7") << first;
  EXPECT_EQ(depth(w, "XINIT"), 0u);
  const Reply xmit = w.ask("browse INITQ n=" + std::to_string(expected - 2));
  EXPECT_EQ(xmit["tmq"], "TQX") << xmit;
  EXPECT_EQ(xmit["tmprocess"], "-") << xmit;
  EXPECT_EQ(xmit["tmappltype"], "-1") << xmit;
  const Reply off = w.ask("spiinq k 0x10001 TQD sels=24 ints=1");
  EXPECT_EQ(off["vals"], "0") << off;
}

// FIRST while the queue is open for input: nothing at the put, one message
// when its last reader closes with messages left; the initiation queue's
// first reader fires what waited.
TEST_F(KernelReports, FirstTriggersAtTheLastReadersCloseAndTheInitiationQueuesFirstReader) {
  Actor& q = startQueueManager();
  run(q, {"define INITQ", "define TQ", "define TQ2", "defineproc PROC"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 TQ force=0 sels=28,24,2008,2012 ints=1,1 chars=INITQ:48,PROC:48",
          "spiset k 0x10001 TQ2 force=0 sels=28,24,2008,2012 ints=1,1 chars=INITQ:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x2", "zopen c r TQ opts=0x2",
          "zopen c t TQ", "zput c t"});
  EXPECT_EQ(depth(w, "INITQ"), 0u);
  run(w, {"zclose c r"});
  EXPECT_EQ(depth(w, "INITQ"), 1u);
  // TQ2 gets a message while nobody reads the initiation queue.
  run(w, {"zclose c i", "zopen c t2 TQ2", "zput c t2"});
  EXPECT_EQ(depth(w, "INITQ"), 1u);
  // Its first reader again: both queues hold a message and nobody reads
  // them.
  run(w, {"zopen c i INITQ opts=0x2"});
  EXPECT_EQ(depth(w, "INITQ"), 3u);
  const std::string named = w.ask("browse INITQ n=1")["tmq"] + "," + w.ask("browse INITQ n=2")["tmq"];
  EXPECT_TRUE(named == "TQ,TQ2" || named == "TQ2,TQ") << named;
}

}  // namespace

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

// A trigger message the initiation queue refuses (it is full) goes to the
// dead-letter queue with KTL7305, and its trigger time is not recorded:
// the next put triggers once the initiation queue has room.
TEST_F(KernelReports, ATriggerMessageThatCannotBePutIsDeadLettered) {
  Actor& q = startQueueManager();
  run(q, {"define DLQ", "define INITQ maxdepth=1", "define TQ", "defineproc PROC"});
  Actor& w = peer();
  run(w, {"connect k user=vkm", local("spiset k 4 @ force=0 sels=2006 chars=DLQ:48"),
          "spiset k 0x10001 TQ force=0 sels=28,24,2008,2012 ints=1,1 chars=INITQ:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x12", "zopen c d DLQ", "zput c i data=full",
          "zopen c t TQ", "zput c t"});
  const Reply b = w.ask("browse DLQ");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b["format"], "VKDEAD") << b;
  EXPECT_EQ(b.num("datalen"), 172u + 684u) << b;
  EXPECT_EQ(b["dlhreason"], "2053") << b;
  EXPECT_EQ(b["dlhq"], "INITQ") << b;
  EXPECT_EQ(b["dlhfmt"], "VKTRIG") << b;
  EXPECT_EQ(messages("KTL7305:"), 1) << errorLog();
  run(w, {"zget c i match=0", "zput c t"});
  const Reply t = w.ask("browse INITQ");
  EXPECT_EQ(t.num("count"), 1u) << t;
  EXPECT_EQ(t["format"], "VKTRIG") << t;
}

// Under syncpoint the confirm-on-arrival report and the trigger message
// are part of the putter's unit of work: nothing is seen before its
// commit.
TEST_F(KernelReports, UnderSyncpointTheReportAndTheTriggerJoinTheUnitOfWork) {
  Actor& q = startQueueManager();
  run(q, {"define RQ", "define INITQ", "define TQ", "defineproc PROC"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 TQ force=0 sels=28,24,2008,2012 ints=2,1 chars=INITQ:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x2", "zopen c rq RQ", "zopen c t TQ",
          "zput c t opts=0x2 report=0x100 replyq=RQ"});
  EXPECT_EQ(depth(w, "INITQ"), 0u);
  EXPECT_EQ(depth(w, "RQ"), 0u);
  run(w, {"zcmit c"});
  EXPECT_EQ(depth(w, "INITQ"), 1u);
  EXPECT_EQ(depth(w, "RQ"), 1u);
}

// A putter killed between the trigger decision and the trigger message's
// put has not recorded the trigger time: the next put on that FIRST queue,
// from another process, triggers.
TEST_F(KernelReports, APutterKilledBeforeItsTriggerMessageLeavesTheTriggerToTheNextPut) {
  Actor& q = startQueueManager();
  run(q, {"define INITQ", "define TQ", "defineproc PROC"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 TQ force=0 sels=28,24,2008,2012 ints=1,1 chars=INITQ:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x2", "zopen c t TQ"});
  Actor& victim = peer("kqiCreateTriggerMsg.decided=kill");
  run(victim, {"zconn c user=vkm", "zopen c t TQ"});
  const std::string id = victim.send("zput c t");
  EXPECT_TRUE(victim.await(id, 5s).Line.empty()) << "the putter was not killed";
  EXPECT_EQ(depth(w, "INITQ"), 0u);
  EXPECT_EQ(depth(w, "TQ"), 1u);
  run(w, {"zput c t"});
  EXPECT_EQ(depth(w, "INITQ"), 1u);
  run(w, {"zput c t"});
  EXPECT_EQ(depth(w, "INITQ"), 1u) << "the trigger time is recorded now";
}

// The expiry of a confirm-on-delivery report by VKCODEXPIRY, read by each
// process once: one row per value.
TEST_F(KernelReports, DeliveryReportsExpireAsTheEnvironmentSays) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  const struct {
    const char* Value;  // nullptr: unset
    i32 Least, Most;    // the report's Expiry
  } rows[] = {
      {nullptr, -1, -1}, {"R", 1, 6000}, {"r", 1, 6000}, {"0", -1, -1}, {"x", -1, -1},
      {"50", 50, 50},
  };
  for (const auto& r : rows) {
    const std::string why = r.Value == nullptr ? "unset" : r.Value;
    if (r.Value != nullptr) {
      setenv("VKCODEXPIRY", r.Value, 1);
    } else {
      unsetenv("VKCODEXPIRY");
    }
    Actor& w = peer();
    unsetenv("VKCODEXPIRY");
    run(w, {"zconn c user=vkm", "zopen c q KQ.Q1 opts=0x12", "zopen c rq RQ",
            "zput c q replyq=RQ report=0x800 expiry=6000", "zget c q match=0"});
    const Reply b = w.ask("browse RQ");
    ASSERT_EQ(b.num("count"), 1u) << why << ": " << b;
    const i32 e = atoi(b["mdexpiry"].c_str());
    EXPECT_GE(e, r.Least) << why << ": " << b;
    EXPECT_LE(e, r.Most) << why << ": " << b;
    run(w, {"zopen c rg RQ opts=0x2", "zget c rg match=0"});
  }
}

// An expired message that asked for an expiry report gets one when a get
// meets it; the get goes on to the next message.
TEST_F(KernelReports, AnExpiredMessageIsReportedWhenAGetMeetsIt) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c q KQ.Q1 opts=0x12", "zopen c rq RQ"});
  const Reply p = w.ask("zput c q replyq=RQ report=0x600000 expiry=1 len=150");
  ASSERT_TRUE(p.ok()) << p;
  run(w, {"zput c q data=after"});
  std::this_thread::sleep_for(300ms);
  const Reply g = w.ask("zget c q match=0");
  EXPECT_EQ(g["data"], "after") << g;
  const Reply b = w.ask("browse RQ");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b["feedback"], "258") << b;
  EXPECT_EQ(b["correlid"], p["msgid"]) << b;
  EXPECT_EQ(b.num("datalen"), 100u) << b;
}

// A browse that meets an expired message reports it as a get does, and
// the message is gone for the next reader.
TEST_F(KernelReports, AnExpiredMessageIsReportedWhenABrowseMeetsIt) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c q KQ.Q1 opts=0x1a", "zopen c rq RQ"});
  const Reply p = w.ask("zput c q replyq=RQ report=0xE00000 expiry=1 len=150");
  ASSERT_TRUE(p.ok()) << p;
  std::this_thread::sleep_for(300ms);
  const Reply g = w.ask("zget c q gopts=0x10");
  EXPECT_EQ(g.reason(), 2033u) << g;
  const Reply b = w.ask("browse RQ");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b["feedback"], "258") << b;
  EXPECT_EQ(b["correlid"], p["msgid"]) << b;
  EXPECT_EQ(b.num("datalen"), 150u) << b;
  EXPECT_EQ(w.ask("zget c q").reason(), 2033u);
  EXPECT_EQ(w.ask("browse RQ").num("count"), 1u);
}

// A get that accepts a truncated message removes it whole, and its
// confirm-on-delivery report with full data carries the whole message,
// not the part the getter took.
TEST_F(KernelReports, ATruncatedGetReportsTheWholeMessage) {
  Actor& q = startQueueManager();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c q KQ.Q1 opts=0x12", "zopen c rq RQ"});
  const Reply p = w.ask("zput c q replyq=RQ report=0x3800 len=250");
  ASSERT_TRUE(p.ok()) << p;
  const Reply g = w.ask("zget c q buflen=10 gopts=0x40");
  EXPECT_EQ(g.cc(), 1u) << g;
  EXPECT_EQ(g.reason(), 2079u) << g;
  const Reply b = w.ask("browse RQ");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b["feedback"], "260") << b;
  EXPECT_EQ(b["correlid"], p["msgid"]) << b;
  EXPECT_EQ(b.num("datalen"), 250u) << b;
  EXPECT_EQ(w.ask("zget c q").reason(), 2033u);
}

}  // namespace

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

// Queue manager events, one row per failed verb: the event's reason and
// its parameters; a kind switched off puts nothing.
TEST_F(KernelReports, FailedVerbsRaiseOneQueueManagerEventEach) {
  Actor& q = startQueueManager();
  run(q, {"events", "define KQ.G", "define KQ.P"});
  Actor& w = peer();
  run(w, {"connect k user=vkm", "spiset k 0x10001 KQ.G force=0 sels=9 ints=1",
          "spiset k 0x10001 KQ.P force=0 sels=10 ints=1", "zconn c user=vkm",
          "zopen c g KQ.G opts=0x2", "zopen c p KQ.P"});
  const std::string qm = dir_;
  const struct {
    const char* Step;
    u32 Reason;
    std::string Params;  // after 2015 and the queue manager's name
  } rows[] = {
      {"zget c g", 2016, "2002:KQ.G,1:6,3024:kernel_test"},
      {"zput c p", 2051, "2002:KQ.P,1:6,3024:kernel_test"},
      {"zopen c x NO.SUCH.Q", 2085, "1:6,3024:kernel_test,2002:NO.SUCH.Q"},
      {"zopen c x NO.SUCH.PROC type=3 opts=0x20", 2085, "1:6,3024:kernel_test,2012:NO.SUCH.PROC"},
      {"zopen c x FAR.Q qm=FARQM", 2087, "2002:FAR.Q,1:6,3024:kernel_test,3023:FARQM"},
  };
  u32 count = 0;
  for (const auto& r : rows) {
    const Reply v = w.ask(r.Step);
    EXPECT_EQ(v.cc(), 2u) << r.Step << ": " << v;
    EXPECT_EQ(v.reason(), r.Reason) << r.Step << ": " << v;
    const Reply e = w.ask("event c");
    EXPECT_EQ(e.num("count"), ++count) << r.Step << ": " << e;
    EXPECT_EQ(e.num("ereason"), r.Reason) << r.Step << ": " << e;
    EXPECT_EQ(e["pcfcmd"], "44") << e;
    EXPECT_EQ(e["pcfcc"], "1") << e;
    EXPECT_EQ(e["params"], "2015:" + qm + "," + r.Params) << r.Step << ": " << e;
  }
  run(q, {"events off"});
  EXPECT_EQ(w.ask("zget c g").reason(), 2016u);
  EXPECT_EQ(w.ask("event c").num("count"), count) << "a kind switched off puts nothing";
}

// A refused connect raises one authority event naming the refused user,
// put through a connection of the kernel's own (which is not refused in
// its turn).
TEST_F(KernelReports, ARefusedConnectRaisesOneAuthorityEvent) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"events"});
  Actor& w = peer();
  EXPECT_EQ(w.ask("connect x user=nobody").reason(), 2035u);
  const Reply e = w.ask("event");
  EXPECT_EQ(e.num("count"), 1u) << e;
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e["kind"], "1") << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
  EXPECT_EQ(e["eappltype"], "6") << e;
}

// Start and stop events: 2222 with the queue manager's name alone, 2223
// with qualifier 6 for a quiesce and 5 for a forced stop; none while
// STRSTPEV is off.
TEST_F(KernelReports, StartAndStopEventsNameTheirKind) {
  Actor& q = startQueueManager();
  run(q, {"events", "ssevent 4 conn=own"});
  Reply e = q.ask("event");
  EXPECT_EQ(e.num("ereason"), 2222u) << e;
  EXPECT_EQ(e["params"], "2015:" + dir_) << e;
  for (const auto& [kind, qualifier] : {std::pair<u32, const char*>{5, "6"}, {6, "5"}}) {
    run(q, {"ssevent " + std::to_string(kind)});
    e = q.ask("event");
    EXPECT_EQ(e.num("ereason"), 2223u) << e;
    EXPECT_EQ(e["params"], "2015:" + dir_ + ",1020:" + qualifier) << e;
  }
  const u32 count = e.num("count");
  run(q, {"events off"});
  EXPECT_EQ(q.ask("ssevent 5").rc(), krcI_EVENT_OFF);
  EXPECT_EQ(q.ask("event").num("count"), count);
}

// Depth events of a queue with MAXDEPTH 10, QDEPTHHI 80 and QDEPTHLO 20:
// high on the put that makes the depth 8, low on the get that leaves 2,
// queue full once until depth low re-arms it.
TEST_F(KernelReports, DepthEventsReArmEachOther) {
  Actor& q = startQueueManager();
  run(q, {"events", "define PQ maxdepth=10"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 PQ force=0 sels=40,41,42,43,44 ints=80,20,1,1,1",
          "zconn c user=vkm", "zopen c p PQ opts=0x12"});
  const auto perf = [&] { return w.ask("event queue=SYSTEM.ADMIN.PERFM.EVENT"); };
  for (int i = 1; i <= 7; ++i) run(w, {"zput c p"});
  EXPECT_EQ(perf().num("count"), 0u);
  run(w, {"zput c p"});
  Reply e = perf();
  EXPECT_EQ(e.num("count"), 1u) << e;
  EXPECT_EQ(e.num("ereason"), 2224u) << e;
  EXPECT_EQ(e["pcfcmd"], "45") << e;
  EXPECT_EQ(e["equeue"], "PQ") << e;
  for (int i = 8; i > 3; --i) run(w, {"zget c p match=0"});
  EXPECT_EQ(perf().num("count"), 1u);
  run(w, {"zget c p match=0"});
  e = perf();
  EXPECT_EQ(e.num("count"), 2u) << e;
  EXPECT_EQ(e.num("ereason"), 2225u) << e;
  EXPECT_EQ(e["pcfcc"], "0") << e;
  // Back up to full: high again at 8, then full once.
  for (int i = 2; i < 10; ++i) run(w, {"zput c p"});
  EXPECT_EQ(perf().num("ereason"), 2224u);
  EXPECT_EQ(w.ask("zput c p").reason(), 2053u);
  e = perf();
  EXPECT_EQ(e.num("count"), 4u) << e;
  EXPECT_EQ(e.num("ereason"), 2053u) << e;
  EXPECT_EQ(w.ask("zput c p").reason(), 2053u);
  EXPECT_EQ(perf().num("count"), 4u) << "queue full is not armed again";
}

// Service-interval events with QSVCIEV high and QSVCINT 1000: a get 1.5
// seconds after the timer started raises 2226 and switches to ok; a get
// within the interval afterwards raises 2227.
TEST_F(KernelReports, ServiceIntervalEventsAlternate) {
  Actor& q = startQueueManager();
  run(q, {"events", "define SQ"});
  Actor& w = peer();
  run(w, {"connect k user=vkm", "spiset k 0x10001 SQ force=0 sels=46,54 ints=1,1000",
          "zconn c user=vkm", "zopen c s SQ opts=0x12", "zput c s"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run(w, {"zget c s match=0"});
  Reply e = w.ask("event queue=SYSTEM.ADMIN.PERFM.EVENT");
  EXPECT_EQ(e.num("count"), 1u) << e;
  EXPECT_EQ(e.num("ereason"), 2226u) << e;
  EXPECT_EQ(e["params"].rfind("2015:" + dir_ + ",2016:SQ,35:", 0), 0u) << e;
  run(w, {"zput c s", "zget c s match=0"});
  e = w.ask("event queue=SYSTEM.ADMIN.PERFM.EVENT");
  EXPECT_EQ(e.num("count"), 2u) << e;
  EXPECT_EQ(e.num("ereason"), 2227u) << e;
  EXPECT_EQ(e["pcfcc"], "0") << e;
}

}  // namespace
