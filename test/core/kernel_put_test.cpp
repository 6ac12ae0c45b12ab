// Puts, put-one and syncpoints through the entry layer between real
// processes against one queue manager: the put's refusals in the order
// they arise, each leaving the queue as it was; warnings, defaults and the
// reply-to queue; identifiers and context; group and segment rules;
// put-one with its repository command messages; units of work committed,
// backed out and rolled back; global units of work begun and the
// transaction verbs' authority; and messages that survive, or do not, a
// queue manager killed and started again.
#include <grp.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include <filesystem>
#include <fstream>

#include "kernel_support.h"
#include "kpiint.h"
#include "tmx_support.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

class KernelPut : public kerneltest::KernelTest {
 protected:
  static u32 depth(Actor& a, const std::string& queue) {
    const Reply d = a.ask("depth " + queue);
    return d.num("depth") + d.num("uncommitted") * 1000;
  }
  static std::string hex(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  }
  // Today's date in universal time, as a descriptor's PutDate.
  static std::string today() {
    const time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char b[16];
    strftime(b, sizeof b, "%Y%m%d", &t);
    return b;
  }
};

// Every refusal of the put in the order the put meets it, one row each,
// and the rows next to them that the put accepts; a refused put leaves its
// queue as it was, an accepted one adds its message.
TEST_F(KernelPut, ThePutRefusesInItsOrderAndStoresNothingWhenItRefuses) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.SMALL maxmsgl=100", "define KQ.FULL maxdepth=1",
          "define KQ.TMODEL type=model deftype=3", "define KQ.TPMODEL type=model deftype=3 defpsist=1",
          "define KQ.BIG maxmsgl=104857600", "define KQ.XMIT usage=1",
          "define KQ.DAMAGED type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT",
          "damage KQ.DAMAGED remote"});
  const u32 qmMax = q.ask("qmattrs").num("maxmsgl");
  ASSERT_GT(qmMax, 0u);
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c out KQ.Q1 opts=0x10", "zopen c in KQ.Q1 opts=0x2",
          "zopen c small KQ.SMALL", "zopen c full KQ.FULL", "zopen c temp KQ.TMODEL dyn=KQ.TEMP",
          "zopen c tempp KQ.TPMODEL dyn=KQ.TEMPP", "zopen c big KQ.BIG", "zput c full"});
  const struct {
    const char* Before;  // a step before the put ("" none)
    const char* Handle;
    std::string Keys;
    u32 Cc, Reason;
    const char* Queue;  // the queue the put goes to
  } rows[] = {
      {"", "out", "recs=1", 2, 2154, "KQ.Q1"},
      {"", "in", "", 2, 2039, "KQ.Q1"},
      {"", "out", "opts=0x200 ctx=in", 2, 2093, "KQ.Q1"},
      {"", "out", "opts=0x100 ctx=in", 2, 2094, "KQ.Q1"},
      {"", "out", "opts=0x800", 2, 2095, "KQ.Q1"},
      {"", "out", "opts=0x400", 2, 2096, "KQ.Q1"},
      {"flags 0", "out", "opts=0x2", 2, 2072, "KQ.Q1"},
      {"", "out", "report=0x4000", 2, 2061, "KQ.Q1"},
      {"", "out", "replyq=KQ.DAMAGED", 2, 2101, "KQ.Q1"},
      {"", "out", "msgflags=0x8 seq=999999999", 2, 2250, "KQ.Q1"},
      {"", "out", "msgflags=0x8 seq=999999998", 0, 0, "KQ.Q1"},
      {"", "out", "msgtype=4 msgflags=0x2 origlen=0", 2, 2252, "KQ.Q1"},
      {"", "out", "format=VKDEAD len=100", 2, 2141, "KQ.Q1"},
      {"", "out", "format=VKDEAD len=100 version=1", 0, 0, "KQ.Q1"},
      {"", "out", "format=VKDEAD len=100 msgtype=4", 0, 0, "KQ.Q1"},
      {"", "out", "msgflags=0x2 len=0", 2, 2253, "KQ.Q1"},
      {"", "out", "msgflags=0x2 offset=999999990 len=10", 2, 2251, "KQ.Q1"},
      {"", "out", "msgflags=0x1000", 2, 2249, "KQ.Q1"},
      {"", "temp", "persist=1", 2, 2048, "KQ.TEMP"},
      {"", "temp", "persist=0", 0, 0, "KQ.TEMP"},
      {"", "tempp", "", 2, 2048, "KQ.TEMPP"},
      {"", "small", "len=101", 2, 2030, "KQ.SMALL"},
      {"", "small", "len=100", 0, 0, "KQ.SMALL"},
      {"", "big", "len=" + std::to_string(qmMax + 1), 2, 2031, "KQ.BIG"},
      {"", "full", "", 2, 2053, "KQ.FULL"},
  };
  for (const auto& r : rows) {
    const std::string why = std::string(r.Handle) + " " + r.Keys;
    if (*r.Before != '\0') {
      ASSERT_TRUE(w.ask(r.Before).ok()) << why;
    }
    const u32 before = depth(w, r.Queue);
    const Reply p = w.ask("zput c " + why);
    if (*r.Before != '\0') {
      ASSERT_TRUE(w.ask("flags 5").ok()) << why;
    }
    EXPECT_EQ(p.cc(), r.Cc) << why << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << why << ": " << p;
    EXPECT_EQ(depth(w, r.Queue), before + (r.Cc == 2 ? 0 : 1)) << why;
  }
}

// The chain of headers in the data, one row per rule of a format; a
// failing header is no failure in a report.
TEST_F(KernelPut, TheHeaderWalkChecksEveryHeaderItMeets) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1"});
  const struct {
    const char* Keys;
    u32 Reason;
  } rows[] = {
      {"format=VKHMDE hdr=MDE:2:72", 0},
      {"format=VKHMDE hdr=MDE:1:72", 2248},
      {"format=VKHMDE hdr=MDE:2:70", 2248},
      {"format=VKHMDE hdr=MDE:2:72:0", 2248},
      {"format=VKHREF hdr=RMH:1:108", 0},
      {"format=VKHREF hdr=RMH:1:100", 2220},
      {"format=VKHREF hdr=RMH:1:108:0", 2220},
      {"format=VKRZT hdr=IIH:1:80", 2148},
      {"format=VKTXPK hdr=TXP:1:164", 0},
      {"format=VKTXPK hdr=TXP:2:164", 2142},
      {"format=VKHRF hdr=RFH:1:32", 0},
      {"format=VKHRF hdr=RFH:2:32", 2334},
      {"format=VKHRF hdr=RFH:1:32:0", 2334},
      {"format=VKHRF len=20", 2142},
      {"format=VKHWIH hdr=WIH:1:120:0", 2333},
      {"format=VKHSAP hdr=SAP:1:108:0", 2142},
      {"format=VKHOTHER hdr=X:1:16", 2142},
      {"format=VKHOTHER hdr=X:1:40", 0},
      {"format=VKHDIST hdr=DH:1:48", 2135},
      {"format=VKHMDE hdr=MDE:2:72:819:VKDEAD", 2141},
      {"format=VKHMDE hdr=MDE:2:72:819:VKXMIT", 2260},
      {"format=VKXMIT len=427", 2260},
      {"format=VKTRIG len=4", 2265},
      {"format=VKTRIG len=600 hdr=TM:1:32", 2265},
      {"format=VKTRIG len=650 hdr=TM:2:32", 2191},
      {"format=VKTRIG len=700 hdr=TM:1:32", 0},
      {"format=VKPCF msgflags=0x2 len=20", 2235},
      {"format=VKPCF msgflags=0x2 offset=4 len=20", 2237},
      {"format=VKPCF len=20", 0},
      {"format=VKHRF hdr=RFH:2:32 msgtype=4", 0},
  };
  for (const auto& r : rows) {
    const Reply p = w.ask(std::string("zput c h ") + r.Keys);
    EXPECT_EQ(p.reason(), r.Reason) << r.Keys << ": " << p;
  }
}

// What the put sets and leaves: the warning of a priority above the
// maximum, the defaults, a zero-length message whatever its format, the
// reply-to queue resolved and the handle's reply-to cache cleared by a
// failed put.
TEST_F(KernelPut, ThePutFillsDefaultsWarnsAndResolvesTheReplyToQueue) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.DEFS defprty=3 defpsist=1", "define KQ.XMIT usage=1",
          "define KQ.FULL maxdepth=0",
          "define KQ.RREPLY type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT"});
  const u32 maxPriority = q.ask("qmattrs").num("maxprty");
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.DEFS", "zopen c full KQ.FULL"});
  const Reply high = w.ask("zput c h prio=" + std::to_string(maxPriority + 1));
  EXPECT_EQ(high.cc(), 1u) << high;
  EXPECT_EQ(high.reason(), 2049u) << high;
  // What the put stored, as the queue holds it (its highest priority
  // first, then in the order put).
  u32 stored = 1;
  const auto storedAs = [&] { return w.ask("browse KQ.DEFS n=" + std::to_string(stored++)); };
  const Reply defaults = w.ask("zput c h");
  ASSERT_TRUE(defaults.ok()) << defaults;
  EXPECT_EQ(defaults["rq"], "KQ.DEFS");
  EXPECT_EQ(defaults.num("known"), 1u);
  const Reply kept = storedAs();
  EXPECT_EQ(kept.num("prio"), 3u) << kept;
  EXPECT_EQ(kept.num("persist"), 1u) << kept;
  EXPECT_NE(kept.num("ccsid"), 0u) << "the queue manager's character set";
  for (const char* format : {"VKDEAD", "VKXMIT", "VKTRIG", "VKHRF", "VKPCF"}) {
    const Reply empty = w.ask(std::string("zput c h len=0 format=") + format);
    EXPECT_TRUE(empty.ok()) << format << ": " << empty;
    ++stored;
  }

  const struct {
    const char* Keys;
    const char* ReplyQ, *ReplyQMgr;
  } replies[] = {
      {"replyq=KQ.RREPLY", "RQ", "QM2"},
      {"replyq=KQ.RREPLY", "RQ", "QM2"},  // from the handle's cache
      {"replyq=KQ.DEFS", "KQ.DEFS", "@"},
      {"replyq=KQ.DEFS replyqm=QM7", "KQ.DEFS", "QM7"},
      {"", "-", "@"},
  };
  for (const auto& r : replies) {
    const Reply p = w.ask(std::string("zput c h ") + r.Keys);
    ASSERT_TRUE(p.ok()) << r.Keys << ": " << p;
    const Reply m = storedAs();
    EXPECT_EQ(m["replyq"], r.ReplyQ) << r.Keys << ": " << m;
    EXPECT_EQ(m["replyqm"], local(r.ReplyQMgr)) << r.Keys << ": " << m;
  }
  EXPECT_EQ(w.ask("zput c full replyq=KQ.DEFS").reason(), 2053u);
  EXPECT_EQ(w.ask("putstate full")["replyqgiven"], std::string(48, '.'))
      << "the replies are looked up again";
  ASSERT_TRUE(w.ask("zput c h replyq=KQ.RREPLY").ok());
  EXPECT_EQ(w.ask("putstate h")["replyqgiven"], "KQ.RREPLY");
  EXPECT_EQ(storedAs()["replyqm"], "QM2");
}

// Message and group identifiers: "KTL ", the first 12 characters of the
// queue manager's name and a tag unique across processes; option 0x40
// replaces a given MsgId, a given one stays otherwise.
TEST_F(KernelPut, NewIdentifiersAreTheQueueManagersAndUniqueAcrossProcesses) {
  startQueueManager();
  Actor& a = peer();
  Actor& b = peer();
  std::string name = dir_.substr(0, 12);
  name.resize(12, ' ');
  const std::string prefix = hex("KTL " + name);
  std::set<std::string> ids;
  for (Actor* w : {&a, &b}) {
    run(*w, {"zconn c user=vkm", "zopen c h KQ.Q1"});
    for (int i = 0; i < 2; ++i) {
      const Reply p = w->ask("zput c h");
      ASSERT_TRUE(p.ok()) << p;
      EXPECT_EQ(p["msgid"].substr(0, 32), prefix) << p;
      EXPECT_EQ(p["correlid"], std::string(48, '0')) << "no new correlation id unless asked";
      ids.insert(p["msgid"]);
    }
  }
  EXPECT_EQ(ids.size(), 4u) << "every message its own identifier";
  const std::string given = hex("GIVEN") + std::string(38, '0');
  const struct {
    const char* Keys;
    const char* Field;
    bool Kept;
  } rows[] = {
      {"msgid=GIVEN", "msgid", true},
      {"msgid=GIVEN opts=0x40", "msgid", false},
      {"correlid=GIVEN opts=0x80", "correlid", false},
      {"groupid=GIVEN msgflags=0x8", "groupid", true},
  };
  for (const auto& r : rows) {
    const Reply p = a.ask(std::string("zput c h ") + r.Keys);
    ASSERT_TRUE(p.ok()) << r.Keys << ": " << p;
    if (r.Kept) {
      EXPECT_EQ(p[r.Field], given) << r.Keys;
    } else {
      EXPECT_EQ(p[r.Field].substr(0, 32), prefix) << r.Keys;
    }
  }
  const Reply group = a.ask("zput c h msgflags=0x10");
  EXPECT_EQ(group["groupid"].substr(0, 32), prefix) << group;
  const Reply none = a.ask("zput c h");
  EXPECT_EQ(none["groupid"], std::string(48, '0')) << "no group, no group identifier";
}

// The context of a message by the put options, from the connection, a
// context handle, the caller or nobody.
TEST_F(KernelPut, ContextComesFromTheSourceThePutOptionsName) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm appl=ctxappl acct=ACCT", "zopen c h KQ.Q1 opts=0xf10",
          "zopen c src KQ.Q1 opts=0x82", "zopen c nosave KQ.Q1 opts=0x2"});
  const Reply early = w.ask("zput c h opts=0x200 ctx=src");
  EXPECT_EQ(early.reason(), 2098u) << "the handle has not got a message yet: " << early;
  ASSERT_TRUE(w.ask("savectx src user=saved appl=savedappl").ok());
  ASSERT_TRUE(w.ask("savectx nosave").ok());
  const std::string date = today();
  const struct {
    const char* Keys;
    u32 Reason;
    const char* User, *Appl;
    u32 ApplType;
    const char* Date;  // "now" today's
    const char* Applid;
  } rows[] = {
      {"", 0, "vkm", "ctxappl", 6, "now", "-"},
      {"opts=0x20 user=mine", 0, "vkm", "ctxappl", 6, "now", "-"},
      {"opts=0x100 ctx=src", 0, "saved", "ctxappl", 6, "now", "SAVEDID"},
      {"opts=0x200 ctx=src", 0, "saved", "savedappl", 11, "19990101", "SAVEDID"},
      {"opts=0x200 ctx=nosave", 2097, "", "", 0, "", ""},
      {"opts=0x100 ctx=nosave", 2097, "", "", 0, "", ""},
      {"opts=0x400 user=mine applid=MINE appl=notused date=20000101", 0, "mine", "ctxappl", 6,
       "now", "MINE"},
      {"opts=0x800 user=mine appl=myappl appltype=9 date=20000101", 0, "mine", "myappl", 9,
       "20000101", "-"},
      {"opts=0x4000 user=mine appl=myappl", 0, "-", "-", 0, "-", "-"},
  };
  for (const auto& r : rows) {
    const Reply p = w.ask(std::string("zput c h ") + r.Keys);
    EXPECT_EQ(p.reason(), r.Reason) << r.Keys << ": " << p;
    if (r.Reason != 0) continue;
    EXPECT_EQ(p["user"], r.User) << r.Keys;
    EXPECT_EQ(p["appl"], r.Appl) << r.Keys;
    EXPECT_EQ(p.num("appltype"), r.ApplType) << r.Keys;
    EXPECT_EQ(p["date"], std::string(r.Date) == "now" ? date : r.Date) << r.Keys;
    EXPECT_EQ(p["applid"], r.Applid) << r.Keys;
    if (std::string(r.Date) == "now") {
      EXPECT_EQ(p["time"].size(), 8u) << r.Keys;
    }
  }
  const Reply byDefault = w.ask("zput c h");
  EXPECT_EQ(byDefault["acct"], "ACCT....") << "the connection's accounting token";
  EXPECT_EQ(w.ask("browse KQ.Q1 n=0")["user"], "vkm") << "the context travels with the message";
}

// Groups in logical order: sequence numbers and one group identifier; the
// unit-of-work and order rules as errors and as warnings.
TEST_F(KernelPut, GroupsInLogicalOrderFollowTheHandlesState) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c g KQ.Q1", "zopen c u KQ.Q1", "zopen c o KQ.Q1"});
  std::string group;
  u32 seq = 1;
  for (const char* flags : {"0x8", "0x8", "0x10"}) {
    const Reply p = w.ask(std::string("zput c g opts=0x8000 msgflags=") + flags);
    ASSERT_TRUE(p.ok()) << p;
    EXPECT_EQ(p.num("seq"), seq++) << p;
    if (group.empty()) group = p["groupid"];
    EXPECT_EQ(p["groupid"], group) << p;
  }
  EXPECT_NE(group, std::string(48, '0'));
  const Reply after = w.ask("putstate g");
  EXPECT_EQ(after.hex("state"), 0u) << after;
  EXPECT_EQ(after["groupid"], std::string(48, '0')) << after;

  const struct {
    const char* Handle;
    const char* Keys;
    u32 Cc, Reason;
  } rows[] = {
      {"u", "opts=0x8004 msgflags=0x8", 0, 0},
      {"u", "opts=0x8002 msgflags=0x8", 2, 2245},  // in logical order, another unit of work
      {"u", "opts=0x2 msgflags=0x8", 1, 2245},     // the same not in logical order
      {"o", "opts=0x8000 msgflags=0x8", 0, 0},
      {"o", "msgflags=0x8", 1, 2241},  // not in logical order inside the group
      {"o", "opts=0x8000", 2, 2241},   // the group goes on in logical order
  };
  for (const auto& r : rows) {
    const Reply p = w.ask(std::string("zput c ") + r.Handle + " " + r.Keys);
    EXPECT_EQ(p.cc(), r.Cc) << r.Keys << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << r.Keys << ": " << p;
  }
}

// Put-one opens, puts and closes: locally, through an alias, refused for
// a model and for a bad queue-manager name before any open; repository
// command messages completed with no more bytes than their fields hold.
TEST_F(KernelPut, PutOneOpensPutsAndClosesInOneVerb) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.ALIAS type=alias targq=KQ.Q1", "define KQ.MODEL type=model",
          "define KQ.XMIT usage=1", "setqm defxmitq=KQ.XMIT"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  const struct {
    const char* Line;
    u32 Cc, Reason;
    u32 Stored;  // messages KQ.Q1 gains
  } rows[] = {
      {"zput1 c KQ.Q1", 0, 0, 1},
      {"zput1 c KQ.Q1 qm=@", 0, 0, 1},
      {"zput1 c KQ.ALIAS", 0, 0, 1},
      {"zput1 c KQ.MODEL", 2, 2057, 0},
      {"zput1 c KQ.Q1 qm=!", 2, 2086, 0},
      {"zput1 c KQ.NOSUCH", 2, 2085, 0},
      {"zput1 c KQ.Q1 len=4194305", 2, 2030, 0},
      // The internal modes resolve every name through the cluster, which
      // knows none here: a far queue manager's name goes on to the default
      // transmission queue.
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfcmd=1010", 2, 2195, 0},
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfstr=89", 2, 2195, 0},  // past the data
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfstruc=8", 2, 2195, 0},    // below its fixed part
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfstruc=500", 2, 2195, 0},  // past the data
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfcut=40", 2, 2195, 0},  // shorter than it counts
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfstr=88", 0, 0, 1},     // up to the end of the data
      {"zput1 c FAR.Q qm=QM2 spi=0x200 pcfroom=80 pcfstr=60 area1=QMID", 0, 0, 1},
      {"zput1 c KQ.Q1 spi=0x200 pcfstr=88", 2, 2085, 0},  // a local name: the cluster's
  };
  for (const auto& r : rows) {
    const std::string line = local(r.Line);
    const bool far = line.find("qm=QM2") != std::string::npos;
    const char* queue = far ? "KQ.XMIT" : "KQ.Q1";
    const u32 before = depth(w, queue);
    const Reply p = w.ask(line);
    EXPECT_EQ(p.cc(), r.Cc) << line << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << line << ": " << p;
    EXPECT_EQ(p.num("handles"), 0u) << line << ": the handle is closed";
    EXPECT_EQ(depth(w, queue), before + r.Stored) << line;
    if (r.Cc == 0) {
      EXPECT_EQ(p.num(far ? "unknown" : "known"), 1u) << line;
    }
  }
  // The 60-byte string of 5502 took the 48 bytes of the first area and
  // kept its last 12.
  const Reply filled = w.ask("zput1 c FAR.Q qm=QM2 spi=0x200 pcfroom=80 pcfstr=60 area1=QMID");
  ASSERT_TRUE(filled.ok()) << filled;
  EXPECT_EQ(filled["str"], "QMID" + std::string(44, '_') + std::string(12, '#'));
  EXPECT_EQ(w.ask("handles c").num("count"), 0u);
}

// Units of work: nothing to commit; a put under syncpoint seen by another
// process only after the commit; a backout that takes the message and the
// handle's group state back; a unit marked for rollback that commits as
// backed out; a stale connection.
TEST_F(KernelPut, SyncpointCommitsAndBacksOutThePutsOfAUnitOfWork) {
  startQueueManager();
  Actor& w = peer();
  Actor& other = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1"});
  const Reply nothing = w.ask("zcmit c");
  EXPECT_TRUE(nothing.ok()) << nothing;

  ASSERT_TRUE(w.ask("zput c h opts=0x2 data=first").ok());
  EXPECT_EQ(other.ask("browse KQ.Q1").num("count"), 0u) << "not yet committed";
  ASSERT_TRUE(w.ask("zcmit c").ok());
  EXPECT_EQ(other.ask("browse KQ.Q1").num("count"), 1u);

  // A group begun under syncpoint and backed out: the message goes and the
  // handle's group state is as before the unit of work.
  const Reply first = w.ask("zput c h opts=0x8002 msgflags=0x8 data=grouped");
  ASSERT_TRUE(first.ok()) << first;
  EXPECT_EQ(w.ask("putstate h").hex("state"), 0x8u);
  EXPECT_EQ(w.ask("putstate h").hex("uow"), 0x4u);
  ASSERT_TRUE(w.ask("zback c").ok());
  const Reply backed = w.ask("putstate h");
  EXPECT_EQ(backed.hex("state"), 0u) << backed;
  EXPECT_EQ(backed.num("seq"), 1u) << backed;
  EXPECT_EQ(backed.hex("uow"), 0u) << backed;
  EXPECT_EQ(other.ask("browse KQ.Q1").num("count"), 1u);
  EXPECT_EQ(depth(other, "KQ.Q1"), 1u);

  // Marked for rollback: the commit backs out, 1/2003, group state restored.
  ASSERT_TRUE(w.ask("zput c h opts=0x8002 msgflags=0x8 data=doomed").ok());
  ASSERT_TRUE(w.ask("markrollback").ok());
  const Reply doomed = w.ask("zcmit c");
  EXPECT_EQ(doomed.cc(), 1u) << doomed;
  EXPECT_EQ(doomed.reason(), 2003u) << doomed;
  EXPECT_EQ(w.ask("putstate h").hex("state"), 0u);
  EXPECT_EQ(depth(other, "KQ.Q1"), 1u);
  // The next group begins afresh at sequence number 1.
  EXPECT_EQ(w.ask("zput c h opts=0x8004 msgflags=0x8").num("seq"), 1u);

  ASSERT_NE(w.ask("zdisc c").cc(), 2u);
  // A kernel connection used after its disconnect.
  run(w, {"connect k user=vkm"});
  ASSERT_NE(w.ask("disconnect k").cc(), 2u);
  const Reply stale = w.ask("commit stale:k");
  EXPECT_EQ(stale.cc(), 2u) << stale;
  EXPECT_EQ(stale.reason(), xecSTOP) << stale;
  EXPECT_EQ(records(w, fn13::kpiSyncPoint, 2), 1);
  EXPECT_TRUE(w.ask("commit none").ok()) << "a syncpoint without a connection";
}

// A global unit of work with no outside resource manager configured: the
// warning 2121, the thread's syncpoints go to the transaction manager
// until its commit.
TEST_F(KernelPut, BeginWithoutResourceManagersWarnsAndTheCommitEndsIt) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "open c h KQ.Q1"});
  const Reply begun = w.ask("begin c");
  EXPECT_EQ(begun.cc(), 1u) << begun;
  EXPECT_EQ(begun.reason(), 2121u) << begun;
  EXPECT_EQ(begun.hex("flags") & kqiCTX_GLOBAL_UOW, kqiCTX_GLOBAL_UOW);
  const Reply committed = w.ask("commit c");
  EXPECT_TRUE(committed.ok()) << committed;
  EXPECT_EQ(committed.hex("flags") & kqiCTX_GLOBAL_UOW, 0u);
  EXPECT_EQ(w.ask("inqxa restart")["trans"], "-");
}

// The verbs that change other connections' units of work need set
// authority on the queue manager; without a connection, a process of the
// installation.
TEST_F(KernelPut, ResolvingUnitsOfWorkNeedsSetAuthority) {
  Actor& q = startQueueManager();
  ASSERT_TRUE(q.ask("grant nobody 1").ok());
  Actor& w = peer();
  run(w, {"connect admin user=vkm", "connect plain user=nobody"});
  const struct {
    const char* Line;
    bool Refused;
  } rows[] = {
      {"resolve plain", true},
      {"deliver cur=plain tran=5", true},
      {"resolvexa cur=plain", true},
      {"resolve admin", false},
      {"deliver cur=admin tran=5", false},
      {"resolvexa cur=admin", false},
  };
  for (const auto& r : rows) {
    const Reply p = w.ask(r.Line);
    EXPECT_EQ(p.reason() == 2035, r.Refused) << r.Line << ": " << p;
  }
  ASSERT_TRUE(q.ask("grant nobody 21").ok());
  EXPECT_NE(w.ask("resolve plain").reason(), 2035u);
  bool installation = geteuid() == 0;
  if (const group* g = getgrnam("vkm"); g != nullptr && !installation) {
    installation = getegid() == g->gr_gid;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    if (!groups.empty()) groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (const gid_t id : groups) installation = installation || id == g->gr_gid;
  }
  const Reply alone = w.ask("resolvexa");
  EXPECT_EQ(alone.reason() == 2035, !installation) << alone;
  EXPECT_EQ(w.ask("enquire").reason() == 2035, false) << "listing is not refused";
}

// A queue manager killed and started again keeps the persistent message
// put outside syncpoint and the one committed, and loses the one whose
// unit of work never committed.
TEST_F(KernelPut, PersistentPutsSurviveACrashOnceTheyAreCommitted) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.Q2", "define KQ.Q3"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h1 KQ.Q1", "zopen c h2 KQ.Q2", "zopen c h3 KQ.Q3",
          "zput c h1 persist=1 data=outside", "zput c h2 persist=1 opts=0x2 data=committed",
          "zcmit c", "zput c h3 persist=1 opts=0x2 data=uncommitted"});
  EXPECT_EQ(depth(w, "KQ.Q3"), 1001u) << "one message, uncommitted";
  w.kill();
  killAll();
  Actor& again = start("kernel_qm");
  run(again, {"session start", "startup", "initialise", "connect c user=vkm",
              "open c b1 KQ.Q1 opts=0x2", "open c b2 KQ.Q2 opts=0x2", "open c b3 KQ.Q3 opts=0x2"});
  const struct {
    const char* Queue;
    const char* Messages;
  } rows[] = {{"KQ.Q1", "outside:7"}, {"KQ.Q2", "committed:9"}, {"KQ.Q3", "-"}};
  for (const auto& r : rows) {
    const Reply b = again.ask(std::string("browse ") + r.Queue);
    EXPECT_TRUE(b.ok()) << b;
    EXPECT_EQ(b["msgs"], r.Messages) << r.Queue;
  }
}

// A global unit of work whose resource manager cannot commit stays in
// doubt with its outcome pending: listed, then resolved once the resource
// manager answers again.
TEST_F(KernelPut, InDoubtGlobalUnitsOfWorkAreListedAndResolved) {
  tmxtest::copySwitchFiles();
  const std::string rmDir = vkmtest::dataRoot() + "/" + dir_ + ".rm";
  std::filesystem::create_directories(rmDir);
  setenv("FAKERM_DIR", rmDir.c_str(), 1);
  std::ofstream(rmDir + "/fakerm.ctl") << "commit -7\n";
  startQueueManager("XAResourceManager:\n   Name=RM1\n   SwitchFile=" +
                    tmxtest::switchFile("fakerm") +
                    "\n   XAOpenString=open\n   ThreadOfControl=THREAD\n");
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.Q1"});
  const Reply begun = w.ask("begin c rmids=1");
  EXPECT_EQ(begun.cc(), 0u) << begun;
  EXPECT_EQ(begun.num("joined"), 1u) << begun;
  ASSERT_TRUE(w.ask("zput c h opts=0x2 persist=1").ok());
  const Reply pending = w.ask("commit c");
  EXPECT_EQ(pending.cc(), 1u) << pending;
  EXPECT_EQ(pending.reason(), 2124u) << pending;
  const Reply listed = w.ask("inqxa restart");
  EXPECT_EQ(listed.num("returned"), 1u) << listed;
  std::ofstream(rmDir + "/fakerm.ctl", std::ios::trunc) << "";
  const Reply resolved = w.ask("resolvexa cur=c");
  EXPECT_EQ(resolved.cc(), 0u) << resolved;
  EXPECT_EQ(w.ask("inqxa restart")["trans"], "-");
  unsetenv("FAKERM_DIR");
}


}  // namespace
