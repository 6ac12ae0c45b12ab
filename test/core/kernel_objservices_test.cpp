// The service-provider object services between real processes through
// the entry layer: a local queue's statistics read and reset, media
// recovery (an image recorded, a damaged queue rebuilt from it) on a
// linear log and refused on a circular one, the log's report of the
// extents still needed, an object's file-system name within the buffers
// given, the authority cache refreshed, and the connection's object list
// made, read and freed.
#include <pwd.h>

#include <filesystem>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
namespace fs = std::filesystem;

// The answer to a reset of the statistics: counts, highest depth, seconds.
std::string stats(const Reply& r) {
  return r["enq"] + "," + r["deq"] + "," + r["high"] + "," + r["secs"];
}

class KernelObjectServices : public kerneltest::KernelTest {
 protected:
  Actor& worker(const std::string& user = "vkm", const std::string& faults = "") {
    Actor& w = peer(faults);
    run(w, {"zconn c user=" + user});
    return w;
  }
};

class KernelMedia : public KernelObjectServices {
 protected:
  std::string logDefaults() const override { return "   LogType=LINEAR\n"; }
};

// A reset of a queue never reset gives counts 0 and its depth as the
// highest; one at once after it 0 and 0 again; after puts and gets the
// counts of those since the reset.
TEST_F(KernelObjectServices, AStatisticsResetReportsWhatHappenedSinceTheLastOne) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.S", "define KQ.D", "damage KQ.D"});
  Actor& w = worker();
  run(w, {"zopen c h KQ.S opts=0x12", "zput c h", "zput c h", "sstats KQ.S never"});
  EXPECT_EQ(stats(w.ask("sobj perf c 0x10001 KQ.S")), "0,0,2,0");
  EXPECT_EQ(stats(w.ask("sobj perf c 0x10001 KQ.S")), "0,0,2,0");
  run(w, {"zput c h", "zput c h", "zput c h", "zget c h"});
  EXPECT_EQ(stats(w.ask("sobj perf c 0x10001 KQ.S")), "3,1,5,0");
  EXPECT_EQ(stats(w.ask("sobj perf c 0x10001 KQ.S")), "0,0,4,0");
  const Reply damaged = w.ask("sobj perf c 0x10001 KQ.D");
  EXPECT_EQ(damaged.cc(), 2u) << damaged;
  EXPECT_EQ(damaged.reason(), 2101u) << damaged;
  // The seconds since the reset, also across 2^32 ms and more: whole
  // thousands of 2^32 ms are dropped.
  const struct {
    const char* Moved;
    u32 Seconds;
  } rows[] = {
      {"ago=5000", 5},
      {"ago=4294972296", 4294967 + 5},         // 2^32 + 5000 ms
      {"ago=8589939592", 2 * 4294967 + 5},     // 2 * 2^32 + 5000 ms
      {"ahead=60000", 0},                      // a reset time after now
  };
  for (const auto& r : rows) {
    run(w, {std::string("sstats KQ.S ") + r.Moved});
    const Reply got = w.ask("sobj perf c 0x10001 KQ.S");
    EXPECT_EQ(got.num("secs"), r.Seconds) << r.Moved << ": " << got;
  }
}

// The seconds a reset reports, also where the clock cannot take a test:
// whole thousands of 2^32 ms are dropped, a reset time after now gives 0.
TEST(KernelStatistics, TheSecondsSinceAResetDropWholeThousandsOf2To32Milliseconds) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32, now = 5000 * k32;
  const struct {
    std::uint64_t Elapsed;
    u32 Seconds;
  } rows[] = {
      {0, 0},
      {999, 0},
      {5000, 5},
      {k32 - 1, 4294967},
      {k32 + 5000, 4294967 + 5},
      {999 * k32 + 5000, 999 * 4294967u + 5},
      {1000 * k32, 0},
      {1000 * k32 + 7000, 7},
      {1001 * k32 + 7000, 4294967 + 7},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kqiStatisticsSeconds(now, now - r.Elapsed), r.Seconds) << r.Elapsed;
  }
  EXPECT_EQ(kqiStatisticsSeconds(now, now + 1), 0u);
}

// The reset needs display and change authority on the queue: refused, it
// raises an authority event naming the command.
TEST_F(KernelObjectServices, ARefusedResetRecordsItsEvent) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"grant nobody 1", "events"});
  Actor& w = worker("nobody");
  EXPECT_EQ(w.ask("sobj perf c 0x10001 KQ.Q1").reason(), 2035u);
  const Reply e = w.ask("sevent");
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e.num("ecmd"), 17u) << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
}

// On a linear log a damaged queue is rebuilt from its recorded image with
// its messages; an open queue, or one holding uncommitted messages, is
// refused; the rebuild is checked for the caller.
TEST_F(KernelMedia, ADamagedQueueIsRebuiltFromItsImage) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.M", "define KQ.U", "grant nobody 1"});
  Actor& w = worker();
  run(w, {"zopen c h KQ.M", "zput c h persist=1 data=one", "zput c h persist=1 data=two",
          "zclose c h", "sobj record c 0x10001 KQ.M", "damage KQ.M"});
  const Reply rebuilt = w.ask("sobj rebuild c 1 KQ.M");
  EXPECT_EQ(rebuilt.cc(), 0u) << rebuilt;
  run(w, {"zopen c g KQ.M opts=0x2"});
  for (const char* data : {"one", "two"}) {
    const Reply got = w.ask("zget c g");
    EXPECT_TRUE(got.ok()) << got;
    EXPECT_EQ(got["data"], data) << got;
  }
  EXPECT_EQ(w.ask("sobj rebuild c 1 KQ.M").reason(), 4004u) << "open";
  run(w, {"zclose c g", "zopen c u KQ.U", "zput c u persist=1 opts=0x2", "zclose c u"});
  EXPECT_EQ(w.ask("sobj rebuild c 1 KQ.U").reason(), 4004u) << "uncommitted";
  run(w, {"zcmit c"});
  if (getpwnam("nobody") != nullptr) {
    Actor& other = worker("nobody");
    EXPECT_EQ(other.ask("sobj rebuild c 1 KQ.M").reason(), 2035u);
  }
}

// A circular log keeps no images: record, rebuild and the extent report
// are refused with the data layer's code.
TEST_F(KernelObjectServices, ACircularLogRefusesMediaRecovery) {
  startQueueManager();
  Actor& w = worker();
  for (const char* line : {"sobj record c 1 KQ.Q1", "sobj rebuild c 1 KQ.Q1", "sother loginfo c"}) {
    const Reply r = w.ask(line);
    EXPECT_EQ(r.cc(), 2u) << line << ": " << r;
    EXPECT_EQ(r.reason(), 28740u) << line << ": " << r;
  }
}

// The extent report names files of the log itself, and writes no more
// than the buffer given.
TEST_F(KernelMedia, TheLogReportNamesItsExtentsWithinTheBuffer) {
  startQueueManager();
  Actor& w = worker();
  const Reply r = w.ask("sother loginfo c");
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(r.num("v1"), 0x7467u) << r;  // the messages KTL7467 and KTL7468
  EXPECT_EQ(r.num("v2"), 0x7468u) << r;
  // "<qm> NUL <restart file> NUL NUL <qm> NUL <media file> NUL NUL".
  const std::string text = r["ext"];
  std::vector<std::string> parts;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find("..", at), text.size());
    parts.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(parts.size(), 2u) << text;
  for (const std::string& p : parts) {
    const size_t dot = p.find('.');
    ASSERT_NE(dot, std::string::npos) << p;
    EXPECT_EQ(p.substr(0, dot), dir_) << p;
    EXPECT_TRUE(fs::exists(vkmtest::dataRoot() + "/log/" + dir_ + "/active/" + p.substr(dot + 1)))
        << p;
  }
  EXPECT_EQ(r.num("v3"), text.size()) << r;
  const Reply shorter = w.ask("sother loginfo c len=" + std::to_string(text.size() - 1));
  EXPECT_EQ(shorter.cc(), 1u) << shorter;
  EXPECT_EQ(shorter.reason(), 28723u) << shorter;
  EXPECT_EQ(shorter["past"], "~") << "nothing written past the buffer";
}

// A queue's directory under the queue manager's; a name buffer one short
// gives its length and leaves it blank, nothing past it written.
TEST_F(KernelObjectServices, TheRealNameIsGivenOnlyWhereItFits) {
  startQueueManager();
  Actor& w = worker();
  const Reply r = w.ask("sobj realname c 1 KQ.Q1");
  ASSERT_TRUE(r.ok()) << r;
  const std::string location = r["loc"].substr(0, r.num("ll"));
  EXPECT_EQ(location, vkmtest::dataRoot() + "/qmgrs/" + dir_) << r;
  EXPECT_TRUE(fs::is_directory(location + "/" + r["name"])) << r;
  EXPECT_EQ(r.num("nl"), r["name"].size()) << r;
  EXPECT_EQ(r["kind"], "*USRSPC") << r;
  EXPECT_EQ(r.num("kl"), 7u) << r;
  const Reply shorter = w.ask("sobj realname c 1 KQ.Q1 nl=" + std::to_string(r.num("nl") - 1));
  EXPECT_EQ(shorter.cc(), 1u) << shorter;
  EXPECT_EQ(shorter.reason(), 28723u) << shorter;
  EXPECT_EQ(shorter["name"], "-") << "all blanks";
  EXPECT_EQ(shorter.num("nl"), r.num("nl")) << shorter;
  EXPECT_EQ(shorter["past"], "~~~") << shorter;
  EXPECT_EQ(w.ask("sobj realname c 1 KQ.NONE").reason(), 2085u);
  // The reverse look-up is not provided, whatever it is given.
  for (const char* line : {"vkname", "vkname loclen=0 namelen=0", "vkname file=queues/KQ!Q1"}) {
    const Reply v = w.ask(line);
    EXPECT_EQ(v.cc(), 2u) << line << ": " << v;
    EXPECT_EQ(v.reason(), 2195u) << line << ": " << v;
  }
}

// A refresh needs change authority on the queue manager; after another
// process changed an authority, the next check sees it.
TEST_F(KernelObjectServices, AfterARefreshTheChangedAuthorityHolds) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"grant nobody 1"});
  Actor& w = worker("nobody");
  EXPECT_EQ(w.ask("sobj refresh c 4 @").reason(), 2035u);
  EXPECT_EQ(w.ask("sinq c 1 KQ.Q1 sels=3 ints=1").reason(), 2035u);
  run(q, {"grant nobody 80001", "grant nobody 40000 object=KQ.Q1 type=0x10001"});
  run(w, {"sobj refresh c 4 @"});
  EXPECT_TRUE(w.ask("sinq c 1 KQ.Q1 sels=3 ints=1").ok());
}

// An object list made by a generic name and a plain one holds the objects
// matching either; its type and count and names read back; one list per
// connection; a request with another selector, or one that fails half
// way, leaves none; the delete and the disconnect free it.
TEST_F(KernelObjectServices, AnObjectListIsMadeReadAndFreed) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.L1", "define KQ.L2", "define KQ.M1"});
  const std::string pad = std::string(43, '_');
  const std::string names = "cvals=KQ.L*" + std::string(43, '_') + "KQ.Q1" + pad;
  Actor& w = worker();
  run(w, {"sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 " + names});
  const Reply all = w.ask("sinq c 0x40 KQ.LIST sels=1,2,2001 ints=2 chars=144");
  EXPECT_TRUE(all.ok()) << all;
  EXPECT_EQ(all["vals"], "1,3") << all;
  EXPECT_EQ(all["text"], "KQ.L1" + pad + "KQ.L2" + pad + "KQ.Q1") << all;
  const struct {
    std::string Line;
    u32 Cc, Reason;
  } rows[] = {
      {"sinq c 0x40 KQ.LIST sels=2001 chars=96", 1, 2008},
      {"sinq c 0x40 KQ.LIST sels=1,2 ints=1", 1, 2022},
      {"sinq c 0x40 KQ.LIST sels=1,3 ints=2", 2, 2067},
      {"sinq c 0x40 KQ.OTHER sels=1 ints=1", 2, 2085},
      {"sdefine c 0x40 KQ.LIST2 sels=2001,1 ivals=1 " + names, 2, 4001},
  };
  for (const auto& r : rows) {
    const Reply got = w.ask(r.Line);
    EXPECT_EQ(got.cc(), r.Cc) << r.Line << ": " << got;
    EXPECT_EQ(got.reason(), r.Reason) << r.Line << ": " << got;
  }
  run(w, {"sdelete c 0x40 KQ.LIST"});
  EXPECT_EQ(w.ask("sinq c 0x40 KQ.LIST sels=1 ints=1").reason(), 2085u);

  const struct {
    std::string Line;
    u32 Reason;
    std::string Errors;
  } refused[] = {
      {"sdefine c 0x40 KQ.LIST sels=5,2001 ivals=1 " + names, 2067, "~,0"},
      {"sdefine c 0x40 KQ.LIST sels=1,2001 ivals=3 " + names, 4005, "4005,0"},
      {"sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 cvals=KQ.L*" + pad + "BAD*NAME" +
           std::string(40, '_'), 4008, "4008,0"},
      {"sdefine c 0x40 KQ.LIST sels=1 ivals=1 count=1", 2065, "~"},
  };
  for (const auto& r : refused) {
    const Reply got = w.ask(r.Line);
    EXPECT_EQ(got.reason(), r.Reason) << r.Line << ": " << got;
    EXPECT_EQ(got["errs"], r.Errors) << r.Line << ": " << got;
    EXPECT_EQ(w.ask("sinq c 0x40 KQ.LIST sels=1 ints=1").reason(), 2085u) << r.Line;
  }
  Actor& failing = worker("vkm", "kqiCreateObjectList.built=fail@2");
  EXPECT_EQ(failing.ask("sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 " + names).reason(), 28722u);
  EXPECT_EQ(failing.ask("sinq c 0x40 KQ.LIST sels=1 ints=1").reason(), 2085u) << "none left";
  run(failing, {"sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 " + names});

  run(w, {"sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 " + names, "zdisc c", "zconn c user=vkm"});
  EXPECT_EQ(w.ask("sinq c 0x40 KQ.LIST sels=1 ints=1").reason(), 2085u);
  run(w, {"sdefine c 0x40 KQ.LIST sels=2001,1 ivals=1 " + names});
}

}  // namespace
