// Messages split into segments by the put, between real processes
// against one queue manager, through the entry layer: a message that may
// be segmented and is longer than its queue takes is stored as segments
// of one group with consecutive offsets, never cutting a header, and is
// stored whole or not at all, also when its putter dies half-way.
#include <sstream>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

// A header of the header style (StrucLength bytes) as hex: its StrucId,
// Version 1, native encoding, character set 819 and the next Format.
std::string headerHex(const std::string& strucId, u32 length, const std::string& next) {
  std::string h(length, '\0');
  const auto w = [&](size_t at, u32 v) { memcpy(&h[at], &v, 4); };
  memcpy(&h[0], (strucId + "    ").data(), 4);
  w(4, 1);
  w(8, length);
  w(12, 546);
  w(16, 819);
  memcpy(&h[20], (next + "        ").data(), 8);
  std::string hex;
  for (const unsigned char c : h) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// The stored messages of a queue: each one's length and descriptor.
struct Stored {
  u32 Length;
  Reply Desc;
};

class KernelSegment : public kerneltest::KernelTest {
 protected:
  static std::vector<Stored> stored(Actor& a, const std::string& queue) {
    std::vector<Stored> out;
    const u32 n = a.ask("browse " + queue).num("count");
    for (u32 i = 0; i < n; ++i) {
      const Reply b = a.ask("browse " + queue + " n=" + std::to_string(i));
      std::istringstream msgs(b["msgs"]);
      std::string one;
      for (u32 k = 0; k <= i; ++k) std::getline(msgs, one, ',');
      out.push_back({static_cast<u32>(std::stoul(one.substr(one.rfind(':') + 1))), b});
    }
    return out;
  }
  static u32 curdepth(Actor& a, const std::string& queue) {
    return a.ask("counts " + queue).num("depth");
  }
};

// Each put, one row: what it answers and the segments the queue holds,
// with their lengths, offsets, flags and report options; all of one
// message share its group identifier and have identifiers of their own.
TEST_F(KernelSegment, AMessageLongerThanItsQueueTakesIsStoredAsSegments) {
  Actor& q = startQueueManager();
  const std::string txpk = headerHex("XYZ", 4000, "VKTXPK") + headerHex("TXPK", 164, "MYDATA");
  const struct {
    const char* Queue;
    std::string Put;
    u32 Cc, Reason;
    std::vector<u32> Lengths;
    std::vector<u32> Flags;
    std::vector<std::string> Reports;
  } rows[] = {
      {"KQ.M1", "len=10000 msgflags=0x1", 0, 0, {4096, 4096, 1808}, {3, 3, 7}, {}},
      {"KQ.M2", "len=4096 msgflags=0x1", 0, 0, {4096}, {1}, {}},
      {"KQ.M3", "len=4097 msgflags=0x1", 0, 0, {4096, 1}, {3, 7}, {}},
      {"KQ.M4", "len=4097", 2, 2030, {}, {}, {}},
      {"KQ.M5", "len=10000 msgflags=0x1 report=0x1800 replyq=KQ.M1", 0, 0, {4096, 4096, 1808}, {3, 3, 7},
       {"1800", "800", "800"}},
      // The "VKTXPK  " header would straddle the first boundary: the first
      // segment ends before it, the second starts with it.
      {"KQ.M6", "datahex=" + txpk + " len=5836 msgflags=0x1 format=VKHXYZ", 0, 0,
       {4000, 4096, 1904}, {3, 3, 7}, {}},
      {"KQ.M7", "len=10000 msgflags=0x1", 2, 2053, {}, {}, {}},
      // A caller's middle segment split further: no part of it is last.
      {"KQ.M8", "len=10000 msgflags=0x3 offset=100", 0, 0, {4096, 4096, 1808}, {3, 3, 3}, {}},
  };
  for (const auto& r : rows) {
    run(q, {std::string("define ") + r.Queue + " maxmsgl=4096" +
            (std::string(r.Queue) == "KQ.M7" ? " maxdepth=2" : "")});
  }
  Actor& w = peer();
  run(w, {"zconn c user=vkm"});
  for (const auto& r : rows) {
    const std::string why = std::string(r.Queue) + " " + r.Put.substr(0, 60);
    ASSERT_TRUE(w.ask(std::string("zopen c h ") + r.Queue).ok());
    const Reply p = w.ask("lput c h " + r.Put);
    EXPECT_EQ(p.cc(), r.Cc) << why << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << why << ": " << p;
    const std::vector<Stored> s = stored(w, r.Queue);
    ASSERT_EQ(s.size(), r.Lengths.size()) << why;
    const u32 first = std::string(r.Put).find("offset=100") != std::string::npos ? 100 : 0;
    u32 offset = first;
    for (size_t i = 0; i < s.size(); ++i) {
      const Reply& d = s[i].Desc;
      EXPECT_EQ(s[i].Length, r.Lengths[i]) << why << " " << i;
      EXPECT_EQ(d.hex("msgflags"), r.Flags[i]) << why << " " << i << ": " << d;
      EXPECT_EQ(d.num("offset"), offset) << why << " " << i;
      if (!r.Reports.empty()) {
        EXPECT_EQ(d["report"], r.Reports[i]) << why << " " << i;
      }
      EXPECT_EQ(d["groupid"], s[0].Desc["groupid"]) << why << " " << i;
      if (r.Lengths.size() > 1) {
        EXPECT_NE(d["groupid"], std::string(48, '0')) << why;
      }
      for (size_t k = 0; k < i; ++k) EXPECT_NE(d["msgid"], s[k].Desc["msgid"]) << why << " " << i;
      offset += r.Lengths[i];
    }
    if (r.Cc == 0) {
      // The caller's descriptor is given back with the first segment's
      // identifier and its own flags.
      EXPECT_EQ(p["msgid"], s[0].Desc["msgid"]) << why << ": " << p;
      EXPECT_EQ(p.hex("msgflags"), r.Put.find("0x3") != std::string::npos ? 3u : 1u) << why;
    }
    EXPECT_EQ(curdepth(w, r.Queue), r.Lengths.size()) << why;
    ASSERT_TRUE(w.ask("zclose c h").ok());
  }
}

// With the queue manager's MAXMSGL equal to the queue's, a segment leaves
// room for a dead-letter header: 4096 - 172 rounded down to 3920.  A first
// header longer than that room fails the put with nothing stored.  Below
// the queue's, the queue manager's MAXMSGL less 172 is the limit, but 16
// bytes of data are never split.
TEST_F(KernelSegment, TheQueueManagersMaximumShapesTheSegments) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.M1 maxmsgl=4096", "define KQ.XQ usage=1 maxmsgl=4096",
          "define KQ.RD type=remote rname=FAR rqmname=QM2 xmitq=KQ.XQ"});
  Actor& w = peer();
  run(w, {"setqm maxmsgl=4096", "zconn c user=vkm", "zopen c h KQ.M1"});
  const Reply p = w.ask("lput c h len=10000 msgflags=0x1");
  ASSERT_TRUE(p.ok()) << p;
  std::vector<u32> lengths;
  for (const Stored& s : stored(w, "KQ.M1")) lengths.push_back(s.Length);
  EXPECT_EQ(lengths, (std::vector<u32>{3920, 3920, 2160}));
  const int before = records(w, fn13::kqiPutMsgSegments.Index, 5);
  const Reply big =
      w.ask("lput c h msgflags=0x1 format=VKHXYZ len=6000 datahex=" + headerHex("XYZ", 4000, "MYDATA"));
  EXPECT_EQ(big.cc(), 2u) << big;
  EXPECT_EQ(big.reason(), 2195u) << big;
  EXPECT_EQ(records(w, fn13::kqiPutMsgSegments.Index, 5), before + 1);
  EXPECT_EQ(curdepth(w, "KQ.M1"), 3u);
  // 500 bytes of transmission header and extension: 16 bytes of data fit
  // the queue manager's 600 but not its limit of 428, and stay whole; 17
  // are split, into one segment.
  run(w, {"setqm maxmsgl=600", "zconn c2 user=vkm", "zopen c2 r KQ.RD"});
  for (const auto& [length, flags] : {std::pair{16, 0x1}, std::pair{17, 0x7}}) {
    const Reply p = w.ask("lput c2 r msgflags=0x1 len=" + std::to_string(length));
    ASSERT_TRUE(p.ok()) << p;
    const u32 n = w.ask("browse KQ.XQ").num("count");
    const std::string hex = w.ask("browse KQ.XQ hex=1 n=" + std::to_string(n - 1))["hex"];
    ASSERT_EQ(hex.size(), 2u * (kqiXMIT_HEADER + 72 + length)) << length;
    u32 stored = 0;
    for (int k = 3; k >= 0; --k) {
      stored = stored << 8 | static_cast<u32>(std::stoul(hex.substr(2 * (kqiXMIT_HEADER + 64 + k), 2), nullptr, 16));
    }
    EXPECT_EQ(stored, static_cast<u32>(flags)) << length;
  }
  run(w, {"setqm maxmsgl=4194304"});
}

// The third segment's store fails: whatever the unit of work, nothing of
// the message is left on the queue.
TEST_F(KernelSegment, AFailedLaterSegmentLeavesNothingBehind) {
  Actor& q = startQueueManager();
  const struct {
    const char* Queue;
    const char* Put;
    bool BackOut;  // the caller backs its unit of work out after the put
  } rows[] = {
      {"KQ.P1", "persist=1", false},
      {"KQ.P2", "persist=0", false},
      {"KQ.P3", "persist=0 opts=0x2", true},
      {"KQ.P4", "persist=1 opts=0x2", true},
  };
  for (const auto& r : rows) run(q, {std::string("define ") + r.Queue + " maxmsgl=4096"});
  for (const auto& r : rows) {
    Actor& w = peer("kqiPutMsgSegments.store=fail@3");
    run(w, {"zconn c user=vkm", std::string("zopen c h ") + r.Queue});
    const Reply p = w.ask(std::string("lput c h len=10000 msgflags=0x1 ") + r.Put);
    EXPECT_EQ(p.cc(), 2u) << r.Put << ": " << p;
    EXPECT_EQ(p.reason(), 2102u) << r.Put << ": " << p;
    if (r.BackOut) run(w, {"zback c"});
    EXPECT_EQ(stored(w, r.Queue).size(), 0u) << r.Put;
    EXPECT_EQ(curdepth(w, r.Queue), 0u) << r.Put;
    // The connection is usable for a whole message after it.
    ASSERT_TRUE(w.ask(std::string("lput c h len=100 ") + r.Put).ok()) << r.Put;
    if (r.BackOut) run(w, {"zcmit c"});
    EXPECT_EQ(stored(w, r.Queue).size(), 1u) << r.Put;
  }
}

// A putter killed after the second segment of a persistent message put
// outside syncpoint leaves nothing of it once the queue manager has
// started again; one killed after its internal unit of work committed
// leaves all three segments.
TEST_F(KernelSegment, APutterKilledHalfWayLeavesNoSegmentAfterARestart) {
  const struct {
    const char* Fault;
    const char* Queue;
    u32 Segments;
  } rows[] = {{"kqiPutMsgSegments.stored=kill@2", "KQ.K1", 0},
              {"kqiPutMsgSegments.committed=kill", "KQ.K2", 3}};
  bool created = false;
  for (const auto& r : rows) {
    const std::string queue = r.Queue;
    if (!created) {
      Actor& q = startQueueManager();
      run(q, {"define KQ.K1 maxmsgl=4096", "define KQ.K2 maxmsgl=4096"});
      created = true;
    } else {
      Actor& q = start("kernel_qm");
      run(q, {"session start", "startup", "initialise", "connect own user=nul pid=0"});
    }
    Actor& w = peer(r.Fault);
    run(w, {"zconn c user=vkm", "zopen c h " + queue});
    const Reply p = w.ask("lput c h len=10000 msgflags=0x1 persist=1", std::chrono::seconds(20));
    EXPECT_TRUE(p.Line.empty()) << r.Fault << ": the putter answered " << p;
    w.kill();
    killAll();
    Actor& again = start("kernel_qm");
    run(again, {"session start", "startup", "initialise", "connect c user=vkm",
                "open c b " + queue + " opts=0x2"});
    const Reply b = again.ask("browse " + queue);
    EXPECT_EQ(b.num("count"), r.Segments) << r.Fault << ": " << b;
    killAll();
  }
}

// The segments got in logical order come back in offset order, the last
// one marked; the complete-message option gets the message whole.
TEST_F(KernelSegment, SegmentsAreGotInOrderOrWhole) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.M1 maxmsgl=4096"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c h KQ.M1", "zopen c g KQ.M1 opts=0x2"});
  ASSERT_TRUE(w.ask("lput c h len=10000 msgflags=0x1").ok());
  const struct {
    u32 Offset, Length, Flags;
    const char* Status;
  } order[] = {{0, 4096, 3, "S"}, {4096, 4096, 3, "S"}, {8192, 1808, 7, "L"}};
  std::string group;
  for (const auto& o : order) {
    const Reply g = w.ask("zget c g gopts=0x8000 buflen=8192");
    ASSERT_TRUE(g.ok()) << g;
    EXPECT_EQ(g.num("offset"), o.Offset) << g;
    EXPECT_EQ(g.num("len"), o.Length) << g;
    EXPECT_EQ(g.hex("msgflags"), o.Flags) << g;
    EXPECT_EQ(g["sstatus"], o.Status) << g;
    if (group.empty()) group = g["groupid"];
    EXPECT_EQ(g["groupid"], group);
  }
  // Whole, non-persistent and persistent (whose get outside syncpoint
  // takes a unit of work of its own).
  for (const char* persistence : {"persist=0", "persist=1"}) {
    ASSERT_TRUE(w.ask(std::string("lput c h len=10000 msgflags=0x1 ") + persistence).ok());
    const Reply whole = w.ask("zget c g gopts=0x10000 buflen=20000");
    ASSERT_TRUE(whole.ok()) << persistence << ": " << whole;
    EXPECT_EQ(whole.num("len"), 10000u) << persistence << ": " << whole;
    EXPECT_EQ(curdepth(w, "KQ.M1"), 0u) << persistence;
    EXPECT_EQ(records(w, fn13::kqiWaitForMessage.Index, 9), 0) << persistence;
  }
}

}  // namespace

// A queue triggered EVERY gets one trigger message for each segment a
// split put stores.
TEST_F(KernelSegment, EveryTriggeringOfASplitMessageGivesOneTriggerMessagePerSegment) {
  Actor& q = startQueueManager();
  run(q, {"define INITQ", "define KQ.T maxmsgl=4096", "defineproc PROC applicid=APP"});
  Actor& w = peer();
  run(w, {"connect k user=vkm",
          "spiset k 0x10001 KQ.T force=0 sels=28,24,2008,2012 ints=2,1 chars=INITQ:48,PROC:48",
          "zconn c user=vkm", "zopen c i INITQ opts=0x2", "zopen c h KQ.T"});
  const Reply p = w.ask("lput c h len=10000 msgflags=0x1");
  ASSERT_TRUE(p.ok()) << p;
  EXPECT_EQ(stored(w, "KQ.T").size(), 3u);
  EXPECT_EQ(w.ask("browse INITQ").num("count"), 3u);
}
