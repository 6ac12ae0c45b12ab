// Messages for transmission queues between real processes against one
// queue manager: a put through a remote definition stores the
// transmission header (and an extension for group and segment fields) in
// front of the data, the transmission message with a descriptor of its
// own, and gives the caller its descriptor back; dead-letter segments
// travel with an extension after their header; the cluster transmission
// queue that cannot be opened leaves no handle and says so once.
#include <sstream>
#include <string>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelXmit : public kerneltest::KernelTest {};

// Each put through a remote definition or of a dead-letter segment, one
// row: what the put answers, what the caller's descriptor shows after it,
// and what the queue it reached holds.
TEST_F(KernelXmit, APutThroughARemoteDefinitionCarriesItsTransmissionHeader) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.XMIT usage=1", "define KQ.XMIT5 usage=1 maxmsgl=500",
          "define KQ.R type=remote rname=FAR.Q rqmname=QM2 xmitq=KQ.XMIT",
          "define KQ.R5 type=remote rname=FAR.Q rqmname=QM2 xmitq=KQ.XMIT5"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c r KQ.R", "zopen c r5 KQ.R5", "zopen c l KQ.Q1"});
  const struct {
    const char* Handle;
    const char* Keys;
    u32 Cc, Reason;
    const char* Queue;
    u32 Stored;  // the bytes stored after the kernel header; 0: nothing
    std::map<std::string, std::string> Seen;  // in the browse of the stored message
  } rows[] = {
      {"r", "len=20 format=MYFMT report=0x100 replyq=KQ.Q1", 0, 0, "KQ.XMIT", 448,
       {{"format", "VKXMIT"}, {"report", "0"}, {"xrname", "FAR.Q"}, {"xrqm", "QM2"},
        {"xfmt", "MYFMT"}, {"xreport", "100"}, {"xversion", "1"}, {"appltype", "7"},
        {"origin", "-"}}},
      {"r", "len=20 format=MYFMT msgflags=0x8 seq=7", 0, 0, "KQ.XMIT", 520,
       {{"format", "VKXMIT"}, {"xfmt", "VKHMDE"}, {"xenc", "546"}, {"efmt", "MYFMT"},
        {"emsgflags", "8"}, {"eseq", "7"}, {"msgflags", "0"}, {"seq", "1"}}},
      {"r5", "len=100", 2, 2030, "KQ.XMIT5", 0, {}},
      {"r5", "len=72", 0, 0, "KQ.XMIT5", 500, {{"xrname", "FAR.Q"}}},
      {"l", "len=150 format=VKDEAD msgflags=0x2", 2, 2195, "KQ.Q1", 0, {}},
      {"l", "len=200 format=VKDEAD msgflags=0x2 version=2", 0, 0, "KQ.Q1", 272,
       {{"format", "VKDEAD"}, {"dfmt", "VKHMDE"}, {"denc", "546"}, {"efmt", "xxxxxxxx"},
        {"emsgflags", "2"}, {"msgflags", "0"}}},
  };
  std::map<std::string, u32> counts;
  for (const auto& r : rows) {
    const std::string why = std::string(r.Handle) + " " + r.Keys;
    const int before = records(w, fn13::kqiCreateDLHWithMDE.Index, 1);
    const Reply p = w.ask("zput c " + why);
    EXPECT_EQ(p.cc(), r.Cc) << why << ": " << p;
    EXPECT_EQ(p.reason(), r.Reason) << why << ": " << p;
    EXPECT_EQ(records(w, fn13::kqiCreateDLHWithMDE.Index, 1), before + (r.Reason == 2195 ? 1 : 0))
        << why;
    if (r.Cc == 2) continue;
    const bool remote = r.Handle[0] == 'r';
    EXPECT_EQ(p.num("unknown"), remote ? 1u : 0u) << why << ": " << p;
    // The caller's descriptor shows the format and flags it gave.
    const std::string keys = r.Keys;
    const size_t flags = keys.find("msgflags=0x");
    EXPECT_EQ(p["format"], keys.find("VKDEAD") != std::string::npos  ? "VKDEAD"
                           : keys.find("MYFMT") != std::string::npos ? "MYFMT"
                                                                     : "-")
        << why << ": " << p;
    EXPECT_EQ(p["msgflags"], flags == std::string::npos ? "0" : keys.substr(flags + 11, 1))
        << why << ": " << p;
    const u32 n = counts[r.Queue]++;
    const Reply b = w.ask(std::string("browse ") + r.Queue + " n=" + std::to_string(n));
    std::istringstream msgs(b["msgs"]);
    std::string chosen;
    for (u32 i = 0; i <= n; ++i) std::getline(msgs, chosen, ',');
    EXPECT_EQ(chosen.substr(chosen.rfind(':') + 1), std::to_string(r.Stored)) << why << ": " << b;
    for (const auto& [key, value] : r.Seen) EXPECT_EQ(b[key], value) << why << " " << key << ": " << b;
    if (remote) {
      // The transmission message's CorrelId is the application's MsgId,
      // and its own MsgId a new one.
      EXPECT_EQ(b["correlid"], p["msgid"]) << why << ": " << b;
      EXPECT_EQ(b["xmsgid"], p["msgid"]) << why << ": " << b;
      EXPECT_NE(b["msgid"], p["msgid"]) << why << ": " << b;
    }
  }
}

// The cluster transmission queue not defined: 2085, no handle left in the
// connection, KTL5521 written once; a connection with option 0x1 writes
// nothing.
TEST_F(KernelXmit, AClusterTransmissionQueueThatCannotBeOpenedLeavesNothing) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "connect quiet user=vkm opts=0x1"});
  const u32 handles = w.ask("handles c").num("count");
  const Reply r = w.ask("clusxq c");
  EXPECT_EQ(r.rc(), krcE_UNKNOWN_OBJECT_NAME) << r;
  EXPECT_EQ(r.num("kept"), 0u) << r;
  EXPECT_EQ(w.ask("handles c").num("count"), handles);
  EXPECT_EQ(messages("KTL5521"), 1) << errorLog();
  const Reply quiet = w.ask("clusxq quiet");
  EXPECT_EQ(quiet.rc(), krcE_UNKNOWN_OBJECT_NAME) << quiet;
  EXPECT_EQ(messages("KTL5521"), 1) << errorLog();
}

// Defined, it is opened once and kept for the connection.
TEST_F(KernelXmit, AClusterTransmissionQueueIsOpenedAndKept) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CLUSTER.TRANSMIT.QUEUE usage=1"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  const u32 handles = w.ask("handles c").num("count");
  const Reply r = w.ask("clusxq c");
  EXPECT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.num("kept"), 1u) << r;
  EXPECT_EQ(w.ask("handles c").num("count"), handles + 1);
  EXPECT_EQ(w.ask("counts SYSTEM.CLUSTER.TRANSMIT.QUEUE").num("open"), 1u);
  EXPECT_EQ(messages("KTL5521"), 0);
  EXPECT_TRUE(w.ask("disconnect c").ok());
}

}  // namespace
