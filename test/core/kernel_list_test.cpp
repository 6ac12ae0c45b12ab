// Puts to distribution lists between real processes against one queue
// manager, through the entry layer: members through one transmission
// queue that takes lists travel as one message with a distribution header
// (several when one would not fit), the others one by one; each record
// gets its own result and identifiers, and the put one overall result.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

std::vector<u8> fromHex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<u8>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// The test's own reader of a distribution header: native integers by
// offset, names as blank-trimmed text.
struct DistHeaderView {
  const std::vector<u8>& Bytes;
  size_t At;
  i32 word(size_t offset) const {
    i32 v = 0;
    memcpy(&v, Bytes.data() + At + offset, 4);
    return v;
  }
  std::string chars(size_t offset, size_t n) const {
    std::string s(reinterpret_cast<const char*>(Bytes.data() + At + offset), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string one; std::getline(in, one, ',');) out.push_back(one);
  return out;
}

class KernelList : public kerneltest::KernelTest {
 protected:
  static u32 depth(Actor& a, const std::string& queue) {
    return a.ask("counts " + queue).num("depth");
  }
  // The queue manager with the queues of the tests: local queues, a
  // put-inhibited one, transmission queues that take lists (KQ.XD, KQ.XS
  // with MAXMSGL 4096) and one that does not (KQ.XN), and remote
  // definitions KQ.D<n>, KQ.N<n>, KQ.S<n> through them.
  Actor& queues() {
    Actor& q = startQueueManager();
    run(q, {"define KQ.A", "define KQ.B", "define KQ.L1", "define KQ.L2", "define KQ.PI put=1",
            "define KQ.XD usage=1 distl=1", "define KQ.XN usage=1",
            "define KQ.XS usage=1 distl=1 maxmsgl=4096", "events"});
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      run(q, {"define KQ.D" + n + " type=remote rname=FAR." + n + " rqmname=QM2 xmitq=KQ.XD",
              "define KQ.N" + n + " type=remote rname=FAR." + n + " rqmname=QM2 xmitq=KQ.XN",
              "define KQ.S" + n + " type=remote rname=FAR." + n + " rqmname=QM2 xmitq=KQ.XS"});
    }
    return q;
  }
};

// Each list opened and put to, one row: the open's records, the put's
// records and overall result, the counts, and the messages the queues got.
TEST_F(KernelList, APutReachesEveryMemberOfTheList) {
  queues();
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  const struct {
    const char* List;
    const char* Put;
    const char* OpenResp;
    const char* PutResp;
    u32 Cc, Reason, Known, Unknown, Invalid;
    std::map<std::string, u32> Stored;  // queue: messages it got
    u32 Event;                          // the error event the put raised
  } rows[] = {
      {"KQ.A,KQ.A,KQ.NONE", "", "0/0,0/0,2/2085", "0/0,0/0,2/2137", 1, 2136, 2, 0, 1,
       {{"KQ.A", 2}}, 0},
      {"KQ.D1,KQ.D2,KQ.D3", "", "0/0,0/0,0/0", "0/0,0/0,0/0", 0, 0, 0, 3, 0, {{"KQ.XD", 1}}, 0},
      {"KQ.N1,KQ.N2,KQ.N3", "", "0/0,0/0,0/0", "0/0,0/0,0/0", 0, 0, 0, 3, 0, {{"KQ.XN", 3}}, 0},
      {"KQ.L1,KQ.PI", "", "0/0,0/0", "0/0,2/2051", 1, 2136, 1, 0, 1, {{"KQ.L1", 1}}, 2051},
      {"KQ.B,KQ.D4", "fields=0x1 opts=0x40", "0/0,0/0", "0/0,0/0", 0, 0, 1, 1, 0,
       {{"KQ.B", 1}, {"KQ.XD", 1}}, 0},
      {"KQ.L2,KQ.D5", "msgflags=0x8 groupid=MYGROUP", "0/0,0/0", "9/9,9/9", 2, 2258, 0, 0, 0,
       {}, 0},
  };
  int n = 0;
  for (const auto& r : rows) {
    const std::string why = std::string(r.List) + " " + r.Put;
    const std::string h = "l" + std::to_string(n++);
    std::map<std::string, u32> before;
    for (const char* queue : {"KQ.A", "KQ.B", "KQ.L1", "KQ.L2", "KQ.PI", "KQ.XD", "KQ.XN", "KQ.XS"}) {
      before[queue] = depth(w, queue);
    }
    const Reply o = w.ask("lopen c " + h + " " + r.List);
    EXPECT_EQ(o["resp"], r.OpenResp) << why << ": " << o;
    const u32 recs = static_cast<u32>(split(r.List).size());
    const Reply p = w.ask("lput c " + h + " recs=" + std::to_string(recs) + " " + r.Put);
    EXPECT_EQ(p.cc(), r.Cc) << why << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << why << ": " << p;
    EXPECT_EQ(p["resp"], r.PutResp) << why << ": " << p;
    if (r.Cc < 2) {
      EXPECT_EQ(p.num("known"), r.Known) << why << ": " << p;
      EXPECT_EQ(p.num("unknown"), r.Unknown) << why << ": " << p;
      EXPECT_EQ(p.num("invalid"), r.Invalid) << why << ": " << p;
    }
    if (r.Event != 0) {
      const Reply e = w.ask("event");
      EXPECT_EQ(e.num("ereason"), r.Event) << why << ": " << e;
      EXPECT_EQ(e["eobj"], "KQ.PI") << why << ": " << e;
    }
    for (const auto& [queue, was] : before) {
      const auto it = r.Stored.find(queue);
      EXPECT_EQ(depth(w, queue), was + (it == r.Stored.end() ? 0 : it->second))
          << why << " " << queue;
    }
    if (std::string(r.Put).find("fields=0x1") != std::string::npos) {
      // Each record holds the new identifier of its destination's message:
      // the local queue's, and the one inside the transmission header.
      const std::vector<std::string> ids = split(p["rmsgids"]);
      ASSERT_EQ(ids.size(), 2u) << p;
      EXPECT_EQ(w.ask("browse KQ.B hex=1 n=" + std::to_string(before["KQ.B"]))["msgid"], ids[0]);
      const std::string x = w.ask("browse KQ.XD hex=1 n=" + std::to_string(before["KQ.XD"]))["hex"];
      EXPECT_EQ(x.substr(2 * (104 + 48), 48), ids[1]);
      EXPECT_NE(ids[0], ids[1]);
    }
    EXPECT_TRUE(w.ask("zclose c " + h).ok()) << why;
  }
}

// A member whose store the queue manager's end stops (xecSTOP, a severe
// code) is a destination that failed: it is counted invalid, and beside a
// put-inhibited member nothing was put, so the put fails as a whole.
TEST_F(KernelList, AMemberStoppedUnderItsStoreCountsAsFailed) {
  queues();
  const struct {
    const char* List;
    const char* PutResp;
    u32 Cc, Known, Invalid;  // the counts of a put that did not fail
  } rows[] = {
      {"KQ.A,KQ.B", "2/2195,0/0", 1, 1, 1},
      {"KQ.A,KQ.PI", "2/2195,2/2051", 2, 0, 0},
  };
  for (const auto& r : rows) {
    Actor& w = peer("kqiHandOrStore.ending=fail");
    run(w, {"zconn c user=vkm"});
    const u32 before = depth(w, "KQ.A");
    const Reply o = w.ask(std::string("lopen c l ") + r.List);
    ASSERT_EQ(o["resp"], "0/0,0/0") << r.List << ": " << o;
    const Reply p = w.ask("lput c l recs=2");
    EXPECT_EQ(p.cc(), r.Cc) << r.List << ": " << p;
    EXPECT_EQ(p.reason(), 2136u) << r.List << ": " << p;
    EXPECT_EQ(p["resp"], r.PutResp) << r.List << ": " << p;
    if (r.Cc < 2) {
      EXPECT_EQ(p.num("known"), r.Known) << r.List << ": " << p;
      EXPECT_EQ(p.num("invalid"), r.Invalid) << r.List << ": " << p;
    }
    EXPECT_EQ(depth(w, "KQ.A"), before) << r.List;
    EXPECT_TRUE(w.ask("zclose c l").ok()) << r.List;
  }
}

// The distribution header of three destinations through one transmission
// queue, read byte by byte; with MsgId records each destination gets a new
// identifier, which its caller's record receives, and with group fields
// an extension follows the distribution header.
TEST_F(KernelList, TheDistributionHeaderNamesEachDestination) {
  queues();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "lopen c l KQ.D1,KQ.D2,KQ.D3"});
  const struct {
    const char* Put;
    u32 Fields, Flags;
    bool Extension;
  } rows[] = {
      {"format=MYFMT data=payload", 0, 1, false},
      {"format=MYFMT data=payload fields=0x1 opts=0x40", 0x1, 0, false},
      {"format=MYFMT data=payload msgflags=0x8", 0x4, 1, true},
  };
  u32 stored = 0;
  for (const auto& r : rows) {
    const Reply p = w.ask(std::string("lput c l recs=3 ") + r.Put);
    ASSERT_TRUE(p.ok()) << r.Put << ": " << p;
    const Reply b = w.ask("browse KQ.XD hex=1 n=" + std::to_string(stored++));
    ASSERT_TRUE(b.ok()) << b;
    const std::vector<u8> m = fromHex(b["hex"]);
    ASSERT_GE(m.size(), kqiXMIT_HEADER + 48u) << r.Put;
    // The descriptor inside the transmission header names the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 104 + 32, 8), "VKHDIST ")
        << r.Put;
    const DistHeaderView d{m, kqiXMIT_HEADER};
    const u32 record = (r.Fields & 0x1 ? 24 : 0) + (r.Fields & 0x4 ? 24 : 0);
    EXPECT_EQ(d.chars(0, 4), "DH") << r.Put;
    EXPECT_EQ(d.word(4), 1) << r.Put;
    EXPECT_EQ(d.word(8), static_cast<i32>(48 + 3 * 96 + 3 * record)) << r.Put;
    EXPECT_EQ(d.word(12), 546) << r.Put;
    EXPECT_EQ(d.chars(20, 8), r.Extension ? "VKHMDE" : "MYFMT") << r.Put;
    EXPECT_EQ(d.word(28), static_cast<i32>(r.Flags)) << r.Put;
    EXPECT_EQ(d.word(32), static_cast<i32>(r.Fields)) << r.Put;
    EXPECT_EQ(d.word(36), 3) << r.Put;
    EXPECT_EQ(d.word(40), 48) << r.Put;
    EXPECT_EQ(d.word(44), 48 + 3 * 96) << r.Put;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d.chars(48 + i * 96, 48), "FAR." + std::to_string(i + 1)) << r.Put;
      EXPECT_EQ(d.chars(48 + i * 96 + 48, 48), "QM2") << r.Put;
    }
    size_t after = kqiXMIT_HEADER + static_cast<size_t>(d.word(8));
    if (r.Fields & 0x1) {
      // Three different identifiers, the ones the caller's records got.
      const std::vector<std::string> got = split(p["rmsgids"]);
      ASSERT_EQ(got.size(), 3u) << p;
      for (int i = 0; i < 3; ++i) {
        const u8* id = m.data() + kqiXMIT_HEADER + 48 + 3 * 96 + i * record;
        std::string hex;
        for (int k = 0; k < 24; ++k) {
          char two[3];
          snprintf(two, sizeof two, "%02x", id[k]);
          hex += two;
        }
        EXPECT_EQ(hex, got[i]) << i;
      }
      EXPECT_NE(got[0], got[1]);
      EXPECT_NE(got[1], got[2]);
    }
    if (r.Fields & 0x4) {
      // Every destination's group identifier is set.
      for (int i = 0; i < 3; ++i) {
        const u8* id = m.data() + kqiXMIT_HEADER + 48 + 3 * 96 + i * record + (r.Fields & 0x1 ? 24 : 0);
        EXPECT_FALSE(kqiAllZero(id, 24)) << i;
      }
    }
    if (r.Extension) {
      ASSERT_GE(m.size(), after + 72);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + after, 4), "MDE ");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + after + 20, 8), "MYFMT   ");
      after += 72;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + after, m.size() - after),
              "payload")
        << r.Put;
  }
}

// A message too large for one list message goes as several, each naming
// at most the number of destinations chosen for it: 3000 bytes to a
// transmission queue of 4096 leave room for three destinations.
TEST_F(KernelList, AMessageTooLargeForOneListMessageIsSentAsSeveral) {
  queues();
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "lopen c l KQ.S1,KQ.S2,KQ.S3,KQ.S4,KQ.S5"});
  const Reply p = w.ask("lput c l recs=5 len=3000");
  ASSERT_TRUE(p.ok()) << p;
  EXPECT_EQ(p["resp"], "0/0,0/0,0/0,0/0,0/0");
  std::vector<i32> named;
  for (int n = 0; n < 2; ++n) {
    const Reply b = w.ask("browse KQ.XS hex=1 n=" + std::to_string(n));
    ASSERT_TRUE(b.ok()) << b;
    const std::vector<u8> m = fromHex(b["hex"]);
    ASSERT_GE(m.size(), kqiXMIT_HEADER + 48u);
    const DistHeaderView d{m, kqiXMIT_HEADER};
    named.push_back(d.word(36));
    EXPECT_EQ(m.size(), kqiXMIT_HEADER + 48 + 96 * static_cast<size_t>(d.word(36)) + 3000);
    EXPECT_EQ(d.chars(48, 48), n == 0 ? "FAR.1" : "FAR.4");
  }
  EXPECT_EQ(named, (std::vector<i32>{3, 2}));

  // One that may be segmented goes to all three in one message, split by
  // the engine: each segment carries the distribution header (with the
  // destinations' group identifiers) and its extension, the room being
  // what the 908 bytes of headers leave of 4096, a multiple of 16.
  ASSERT_TRUE(w.ask("lopen c s KQ.S1,KQ.S2,KQ.S3").ok());
  const Reply big = w.ask("lput c s recs=3 len=10000 msgflags=0x1");
  ASSERT_TRUE(big.ok()) << big;
  EXPECT_EQ(big["resp"], "0/0,0/0,0/0");
  const struct {
    i32 Offset, Flags;
    u32 Data;
  } segments[] = {{0, 3, 3184}, {3184, 3, 3184}, {6368, 3, 3184}, {9552, 7, 448}};
  for (int n = 0; n < 4; ++n) {
    const Reply b = w.ask("browse KQ.XS hex=1 n=" + std::to_string(2 + n));
    ASSERT_TRUE(b.ok()) << b;
    const std::vector<u8> m = fromHex(b["hex"]);
    ASSERT_GE(m.size(), kqiXMIT_HEADER + 408u + 72u) << n;
    const DistHeaderView d{m, kqiXMIT_HEADER};
    EXPECT_EQ(d.word(36), 3) << n;
    EXPECT_EQ(d.word(32), 0x4) << n;
    EXPECT_EQ(d.word(8), 48 + 3 * (96 + 24)) << n;
    EXPECT_EQ(d.chars(20, 8), "VKHMDE") << n;
    const DistHeaderView x{m, kqiXMIT_HEADER + 408};
    EXPECT_EQ(x.chars(0, 4), "MDE") << n;
    EXPECT_EQ(x.word(64), segments[n].Flags) << n;  // MsgFlags
    EXPECT_EQ(x.word(60), segments[n].Offset) << n;  // Offset
    EXPECT_EQ(m.size(), kqiXMIT_HEADER + 408 + 72 + segments[n].Data) << n;
  }
}

}  // namespace

// Confirm-on-arrival through a list of two local queues: a report for each
// member, its CorrelId the member's new MsgId; under syncpoint the reports
// come with the commit.
TEST_F(KernelList, ConfirmOnArrivalReportsEachLocalMember) {
  Actor& q = queues();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  u32 reports = 0;
  int n = 0;
  for (const char* opts : {"opts=0x2", "opts=0x4"}) {
    const bool syncpoint = std::string(opts) == "opts=0x2";
    const std::string h = "r" + std::to_string(n++);
    const Reply o = w.ask("lopen c " + h + " KQ.A,KQ.B");
    ASSERT_EQ(o["resp"], "0/0,0/0") << o;
    const Reply p = w.ask("lput c " + h + " recs=2 fields=0x1 report=0x100 replyq=RQ " + opts);
    ASSERT_EQ(p.cc(), 0u) << opts << ": " << p;
    if (syncpoint) {
      EXPECT_EQ(w.ask("browse RQ").num("count"), reports) << opts;
      run(w, {"zcmit c"});
    }
    reports += 2;
    EXPECT_EQ(w.ask("browse RQ").num("count"), reports) << opts;
    const std::vector<std::string> ids = split(p["rmsgids"]);
    ASSERT_EQ(ids.size(), 2u) << p;
    for (u32 i = reports - 2; i < reports; ++i) {
      const Reply b = w.ask("browse RQ n=" + std::to_string(i));
      EXPECT_EQ(b["msgtype"], "4") << b;
      EXPECT_EQ(b["feedback"], "259") << b;
      EXPECT_NE(std::find(ids.begin(), ids.end(), b["correlid"]), ids.end())
          << opts << ": " << b << " " << p["rmsgids"];
    }
  }
}

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

// The reports of a list's members go through one list open of the reply
// queue: when that queue does not exist, each member's report is
// dead-lettered with its own reason and KTL7310, and the list put itself
// succeeds.
TEST_F(KernelList, ListReportsThatCannotBePutAreDeadLetteredEach) {
  Actor& q = queues();
  run(q, {"define DLQ"});
  Actor& w = peer();
  run(w, {"connect k user=vkm", local("spiset k 4 @ force=0 sels=2006 chars=DLQ:48"),
          "zconn c user=vkm", "zopen c d DLQ"});
  const Reply o = w.ask("lopen c r KQ.A,KQ.B");
  ASSERT_EQ(o["resp"], "0/0,0/0") << o;
  const Reply p = w.ask("lput c r recs=2 fields=0x1 report=0x100 replyq=NOSUCHQ opts=0x4");
  ASSERT_EQ(p.cc(), 0u) << p;
  const Reply b = w.ask("browse DLQ");
  ASSERT_EQ(b.num("count"), 2u) << b;
  for (u32 i = 0; i < 2; ++i) {
    const Reply d = w.ask("browse DLQ n=" + std::to_string(i));
    EXPECT_EQ(d["format"], "VKDEAD") << d;
    EXPECT_EQ(d["dlhreason"], "2085") << d;
    EXPECT_EQ(d["dlhq"], "NOSUCHQ") << d;
    EXPECT_EQ(d["msgtype"], "4") << d;
    EXPECT_EQ(d["feedback"], "259") << d;
  }
  EXPECT_EQ(messages("KTL7310"), 2) << errorLog();
}

// A list message that went to one transmission queue with its
// distribution header and expired there: a get that meets it makes one
// expiry report per member, each with that member's MsgId as CorrelId
// and the data after the header.
TEST_F(KernelList, AnExpiredListMessageReportsEachMember) {
  Actor& q = queues();
  run(q, {"define RQ"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c x KQ.XD opts=0x2", "zopen c rq RQ"});
  const Reply o = w.ask("lopen c r KQ.D1,KQ.D2");
  ASSERT_EQ(o["resp"], "0/0,0/0") << o;
  const Reply p = w.ask("lput c r recs=2 fields=0x1 report=0x600000 expiry=1 replyq=RQ "
                        "opts=0x4 len=150");
  ASSERT_EQ(p.cc(), 0u) << p;
  const std::vector<std::string> ids = split(p["rmsgids"]);
  ASSERT_EQ(ids.size(), 2u) << p;
  ASSERT_EQ(w.ask("browse KQ.XD").num("count"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Reply g = w.ask("zget c x");
  EXPECT_EQ(g.reason(), 2033u) << g;
  const Reply b = w.ask("browse RQ");
  ASSERT_EQ(b.num("count"), 2u) << b;
  std::vector<std::string> correls;
  for (u32 i = 0; i < 2; ++i) {
    const Reply r = w.ask("browse RQ n=" + std::to_string(i));
    EXPECT_EQ(r["feedback"], "258") << r;
    EXPECT_EQ(r.num("datalen"), 100u) << r;
    correls.push_back(r["correlid"]);
  }
  std::sort(correls.begin(), correls.end());
  std::vector<std::string> expected = ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(correls, expected);
}

}  // namespace
