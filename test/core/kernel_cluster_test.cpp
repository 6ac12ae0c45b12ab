// Cluster routing between real processes against one queue manager whose
// cluster cache knows nothing: names the queue manager does not define end
// as 2085 (without a cache call where the cluster path is not open to
// them), a clustered local queue is used locally, and the request
// messages the kernel puts itself (channel starts, subscriptions,
// refreshes) are built from queue-manager records the test lays out in its
// own memory.  The workload exit is loaded into each connection from a
// protected module only.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelCluster : public kerneltest::KernelTest {
 protected:
  // The connection's cache calls made by one ask.
  static u32 callsOf(Actor& w, const std::string& command, Reply* reply) {
    const u32 before = w.ask("rfxcalls").num("calls");
    *reply = w.ask(command);
    return w.ask("rfxcalls").num("calls") - before;
  }
};

std::vector<u8> bytesOf(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<u8>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}
u32 wordAt(const std::vector<u8>& b, size_t at) {
  u32 v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}
std::string textAt(const std::vector<u8>& b, size_t at, size_t n) {
  return at + n <= b.size() ? std::string(reinterpret_cast<const char*>(b.data()) + at, n) : "";
}

// Every way an open meets the empty cache, one row each: the cluster path
// is never tried for input, browse or set, nor when the local queue
// manager is named; for output it is tried and finds nothing; a clustered
// local queue is used here, deferred when its binding is not fixed.
TEST_F(KernelCluster, OpensResolveWithTheEmptyCache) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CLUSTER.TRANSMIT.QUEUE usage=1 defbind=1", "define KQ.CL defbind=1",
          "define KQ.CLO defbind=0", "define KQ.CLP defbind=0 put=1",
          "define KQ.PLAIN defbind=1", "define KQ.A2 type=alias targq=KQ.Q1",
          "define KQ.A1 type=alias targq=KQ.A2", "sattr KQ.CL cluster=CLUSX",
          "sattr KQ.CLO cluster=CLUSX", "sattr KQ.CLP cluster=CLUS.NL nl"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  // The workload set the controller made at start, named in the anchor.
  const Reply wl = w.ask("workload");
  EXPECT_EQ(wl["set"], "valid") << wl;
  EXPECT_EQ(wl["eye"], "ZLWL") << wl;
  EXPECT_EQ(wl.num("same"), 1u) << wl;
  EXPECT_EQ(wl.hex("flags"), 0x4u) << wl;
  const struct {
    const char* Why;
    std::string Name;
    const char* Keys;
    u32 Cc, Reason;
    bool CacheAsked;
    u32 Deferred, LocalAllowed;
  } rows[] = {
      {"input", "KQ.NONE", "opts=0x2", 2, 2085, false, 0, 0},
      {"browse", "KQ.NONE", "opts=0x8", 2, 2085, false, 0, 0},
      {"set", "KQ.NONE", "opts=0x40", 2, 2085, false, 0, 0},
      {"output naming the local queue manager", "KQ.NONE", "opts=0x10 qm=@", 2, 2085, false, 0, 0},
      {"output", "KQ.NONE", "opts=0x10", 2, 2085, true, 0, 0},
      {"output, binding not fixed", "KQ.NONE", "opts=0x8010", 2, 2085, true, 0, 0},
      {"output, bound on open", "KQ.NONE", "opts=0x4010", 2, 2085, true, 0, 0},
      {"clustered, NOTFIXED", "KQ.CL", "opts=0x10", 0, 0, false, 1, 1},
      {"clustered, NOTFIXED, bound on open", "KQ.CL", "opts=0x4010", 0, 0, true, 0, 0},
      {"clustered, OPEN", "KQ.CLO", "opts=0x10", 0, 0, true, 0, 0},
      {"clustered, OPEN, not fixed", "KQ.CLO", "opts=0x8010", 0, 0, false, 1, 1},
      {"clustered, OPEN, for input", "KQ.CLO", "opts=0x2", 0, 0, false, 0, 0},
      {"clustered through a namelist, put inhibited", "KQ.CLP", "opts=0x10", 2, 2051, true, 0, 0},
      {"clustered, put inhibited, inquire", "KQ.CLP", "opts=0x20", 0, 0, true, 0, 0},
      {"not clustered, NOTFIXED", "KQ.PLAIN", "opts=0x10", 0, 0, false, 0, 0},
      {"an alias's base that is an alias", "KQ.A1", "opts=0x10", 2, 2001, true, 0, 0},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Why);
    const u32 handles = w.ask("handles c").num("count");
    const std::string h = "h" + std::to_string(n++);
    Reply o;
    const u32 calls = callsOf(w, local("open c " + h + " " + r.Name + " " + r.Keys), &o);
    EXPECT_EQ(o.cc(), r.Cc) << o;
    EXPECT_EQ(o.reason(), r.Reason) << o;
    EXPECT_EQ(calls > 0, r.CacheAsked) << calls << " " << o;
    if (r.Cc == 2) {
      EXPECT_EQ(w.ask("handles c").num("count"), handles) << o;
      continue;
    }
    EXPECT_EQ(o.num("deferred"), r.Deferred) << o;
    EXPECT_EQ(o.num("localok"), r.LocalAllowed) << o;
    EXPECT_EQ(o.num("bound"), 0u) << o;
    EXPECT_EQ(o.num("remote"), 0u) << o;
    EXPECT_EQ(o["rq"], r.Name) << o;
    EXPECT_TRUE(w.ask("close c " + h).ok());
  }
  // A put through the deferred handle asks the cache again, which still
  // offers nothing: no destination.
  run(w, {"open c x SYSTEM.CLUSTER.TRANSMIT.QUEUE opts=0x8", "zconn z user=vkm", "zopen z d KQ.CL"});
  const Reply p = w.ask("zput z d");
  EXPECT_EQ(p.reason(), 2270u) << p;
  EXPECT_EQ(w.ask("browse SYSTEM.CLUSTER.TRANSMIT.QUEUE").num("count"), 0u);
  EXPECT_EQ(w.ask("browse KQ.CL").num("count"), 0u);
}

// The message of a bound handle names its channel in CorrelId (20
// characters and 4 blanks); the accounting token says whether the handle
// is deferred.
TEST(ClusterCorrelId, TheChannelNameAndTheDeferredMark) {
  for (u32 deferred : {0u, 1u}) {
    KHOB h{};
    memcpy(h.BralenChannelName, "TO.QM2              ", 20);
    h.ClusterDeferred = deferred;
    VKMD md{};
    memset(md.CorrelId, 'x', sizeof md.CorrelId);
    memset(md.AccountingToken, 'x', sizeof md.AccountingToken);
    EXPECT_EQ(kqiBralenSetCorrelId(&h, &md), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md.CorrelId), 24), "TO.QM2" + std::string(18, ' '));
    u8 token[32] = {};
    token[0] = static_cast<u8>(deferred);
    EXPECT_EQ(memcmp(md.AccountingToken, token, 32), 0) << deferred;
  }
}

// A channel-start request for an inactive channel: one 80-byte Command 200
// message with the channel's name on the initiation queue, the record then
// starting; a channel starting, running, retrying or stopped gets nothing.
TEST_F(KernelCluster, AnInactiveChannelIsAskedForOnce) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CHANNEL.INITQ defprty=4"});
  Actor& w = peer();
  run(w, {"connect c user=vkm", "wdr r state=0 chl=TO.QM2 qm=QM2"});
  const Reply s = w.ask("startchan c r");
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(s.num("state"), 2u);
  const Reply b = w.ask("browse SYSTEM.CHANNEL.INITQ hex=1");
  ASSERT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(b.num("len"), 80u) << b;
  EXPECT_EQ(b["format"], "VKADMIN") << b;
  EXPECT_EQ(b.num("persist"), 0u) << b;
  EXPECT_EQ(b.num("prio"), 4u) << b;
  EXPECT_EQ(b.num("appltype"), 7u) << b;
  EXPECT_EQ(b["correlid"], std::string(48, '0')) << b;
  const std::vector<u8> d = bytesOf(b["hex"]);
  const u32 expected[] = {1, 36, 1, 200, 1, 1, 0, 0, 1, 6, 44, 3501, 0, 1, 20};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(wordAt(d, 4 * i), expected[i]) << "word " << i;
  }
  EXPECT_EQ(textAt(d, 60, 20), "TO.QM2" + std::string(14, ' '));
  // Starting now: nothing more; nor for the other active states.
  EXPECT_TRUE(w.ask("startchan c r").ok());
  for (u32 state : {3u, 5u, 6u}) {
    run(w, {"wdr r state=" + std::to_string(state)});
    EXPECT_TRUE(w.ask("startchan c r").ok());
    EXPECT_EQ(w.ask("wdr r").num("state"), state);
  }
  EXPECT_EQ(w.ask("browse SYSTEM.CHANNEL.INITQ").num("count"), 1u);
  EXPECT_EQ(messages("KTL7208") + messages("KTL7209"), 0) << errorLog();
}

// Without the initiation queue the request is not made, the put that asked
// goes on (0), and KTL7209 says why.
TEST_F(KernelCluster, AMissingInitiationQueueIsLoggedAndTheCallerGoesOn) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "wdr r state=0 chl=TO.QM2 qm=QM2"});
  const Reply s = w.ask("startchan c r");
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_EQ(s.num("state"), 0u);
  EXPECT_EQ(messages("KTL7209"), 1) << errorLog();
}

// Queue managers listed by puts under syncpoint: the commit asks for each
// inactive channel once and empties the list; a backout only empties it;
// the list grows by 50 entries at a time.
TEST_F(KernelCluster, TheCommitStartsTheListedChannels) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CHANNEL.INITQ"});
  Actor& w = peer();
  run(w, {"connect c user=vkm", "wdr r state=0 chl=TO.QM2 qm=QM2", "wdr r3 state=0 chl=TO.QM3 qm=QM3"});
  const Reply three = w.ask("addqmgr c r n=3");
  ASSERT_TRUE(three.ok()) << three;
  EXPECT_EQ(three.num("count"), 3u);
  EXPECT_EQ(three.num("room"), 50u);
  EXPECT_TRUE(w.ask("commit c").ok());
  EXPECT_EQ(w.ask("clusterof c").num("count"), 0u);
  EXPECT_EQ(w.ask("wdr r").num("state"), 2u);
  const Reply b = w.ask("browse SYSTEM.CHANNEL.INITQ hex=1");
  EXPECT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(textAt(bytesOf(b["hex"]), 60, 20), "TO.QM2" + std::string(14, ' '));
  // A backout makes no request.
  ASSERT_TRUE(w.ask("addqmgr c r3 n=2").ok());
  EXPECT_TRUE(w.ask("backout c").ok());
  EXPECT_EQ(w.ask("clusterof c").num("count"), 0u);
  EXPECT_EQ(w.ask("wdr r3").num("state"), 0u);
  EXPECT_EQ(w.ask("browse SYSTEM.CHANNEL.INITQ").num("count"), 1u);
  // The 51st entry of one unit of work.
  const Reply fifty = w.ask("addqmgr c r3 n=50");
  EXPECT_EQ(fifty.num("room"), 50u) << fifty;
  const Reply more = w.ask("addqmgr c r3 n=1");
  EXPECT_EQ(more.num("count"), 51u) << more;
  EXPECT_EQ(more.num("room"), 100u) << more;
  EXPECT_TRUE(w.ask("commit c").ok());
  EXPECT_EQ(w.ask("browse SYSTEM.CHANNEL.INITQ").num("count"), 2u);
  EXPECT_EQ(w.ask("clusterof c").num("room"), 100u);
  EXPECT_TRUE(w.ask("disconnect c").ok());
}

// Requests to the repository manager: a subscription to a queue name and
// a refresh of a queue manager known by its identifier, each 272 bytes of
// five parameters.
TEST_F(KernelCluster, RepositoryRequestsCarryTheirParameters) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CLUSTER.COMMAND.QUEUE"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  ASSERT_TRUE(w.ask("subcmd c type=0 name=AB").ok());
  ASSERT_TRUE(w.ask("subcmd c type=1 name=QM9").ok());
  ASSERT_TRUE(w.ask("refresh c kind=8 name=QM9_ID").ok());
  const struct {
    u32 Index, Command, KindParm, Kind, NameParm;
    std::string Name;
  } rows[] = {
      {0, 1002, 5000, 1, 5513, "AB"},
      {1, 1003, 5000, 3, 5513, "QM9"},
      {2, 1025, 5023, 8, 5516, "QM9_ID"},
  };
  const u32 now = static_cast<u32>(time(nullptr));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    const Reply b = w.ask("browse SYSTEM.CLUSTER.COMMAND.QUEUE hex=1 n=" + std::to_string(r.Index));
    ASSERT_EQ(b.num("len"), 272u) << b;
    EXPECT_EQ(b["format"], "VKADMIN") << b;
    const std::vector<u8> d = bytesOf(b["hex"]);
    const u32 header[] = {1, 36, 1, r.Command, 1, 1, 0, 0, 5};
    for (size_t i = 0; i < std::size(header); ++i) EXPECT_EQ(wordAt(d, 4 * i), header[i]) << i;
    for (const auto& [at, parm] : {std::pair{36u, 5514u}, {104u, 5502u}, {188u, r.NameParm}}) {
      EXPECT_EQ(wordAt(d, at), 4u);
      EXPECT_EQ(wordAt(d, at + 4), 68u);
      EXPECT_EQ(wordAt(d, at + 8), parm);
      EXPECT_EQ(wordAt(d, at + 16), 48u);
    }
    EXPECT_EQ(textAt(d, 208, 48), r.Name + std::string(48 - r.Name.size(), ' '));
    EXPECT_EQ(wordAt(d, 172), 3u);
    EXPECT_EQ(wordAt(d, 180), r.KindParm);
    EXPECT_EQ(wordAt(d, 184), r.Kind);
    EXPECT_EQ(wordAt(d, 256), 3u);
    EXPECT_EQ(wordAt(d, 264), 5007u);
    EXPECT_LE(now - 5, wordAt(d, 268));
  }
}

// The choices with a cache that allows no subscriptions, or a connection
// that makes none: 2085 at once, no request, no wait.  With subscriptions
// allowed, a name nobody answers for is asked for once and waited for ten
// seconds: 2189.
TEST_F(KernelCluster, UnknownNamesAreSubscribedToOnlyWhereAllowed) {
  Actor& q = startQueueManager();
  run(q, {"define SYSTEM.CLUSTER.COMMAND.QUEUE"});
  Actor& w = peer();
  // (A queue the process browses must be open in it.)
  run(w, {"connect c user=vkm", "open c cq SYSTEM.CLUSTER.COMMAND.QUEUE opts=0x8",
          "connect ns user=vkm", "kopts ns or=0x1000",
          "clusterof ns cacheflags=0x10", "connect ra user=vkm", "clusterof ra cacheflags=0x50"});
  for (const char* call : {"choose c queue name=KQ.X", "choose c qmgr name=QMX",
                           "choose c checkq name=KQ.X", "choose c checkqm name=QMX",
                           "choose ns queue name=KQ.X", "choose ra qmgr name=QMX"}) {
    const Reply r = w.ask(call);
    EXPECT_EQ(r.rc(), krcE_UNKNOWN_OBJECT_NAME) << call << ": " << r;
    EXPECT_LT(r.num("ms"), 900u) << call << ": " << r;
  }
  EXPECT_EQ(w.ask("browse SYSTEM.CLUSTER.COMMAND.QUEUE").num("count"), 0u);
  run(w, {"clusterof c cacheflags=0x10"});
  const Reply r = w.ask("choose c queue name=KQ.X", std::chrono::seconds(30));
  EXPECT_EQ(r.rc(), lrcE_CLUSTER_RESOLUTION_ERROR) << r;
  EXPECT_GE(r.num("ms"), 9500u) << r;
  const Reply b = w.ask("browse SYSTEM.CLUSTER.COMMAND.QUEUE hex=1");
  ASSERT_EQ(b.num("count"), 1u) << b;
  EXPECT_EQ(wordAt(bytesOf(b["hex"]), 12), 1002u);
}

// The workload exit named by the queue manager, loaded at each connect:
// the module and function of "  module(function)" are loaded and the
// module unloaded at the disconnect; a module that cannot be loaded, or
// lies where others may write, or lacks the function is reported and the
// connection works without an exit; blanks mean no exit.
TEST_F(KernelCluster, TheWorkloadExitIsLoadedOnlyFromAProtectedModule) {
  Actor& q = startQueueManager();
  const std::string module = std::string(VKM_TEST_BINARY_DIR) + "/testmodules/ldnoentry.so";
  // A copy in a directory anybody may write to (not sticky).
  const std::string open = vkmtest::dataRoot() + "/open" + std::to_string(getpid());
  std::filesystem::create_directories(open);
  chmod(open.c_str(), 0777);
  std::filesystem::copy_file(module, open + "/ldnoentry.so",
                             std::filesystem::copy_options::overwrite_existing);
  const struct {
    const char* Why;
    std::string Exit;  // "+" a blank
    u32 Reason;
    u32 Loaded, Found;
    const char* Message;
    std::string Named;
  } rows[] = {
      {"module and function", "++" + module + "(ldNothing)", 0, 1, 1, nullptr, ""},
      {"a missing module", "++nosuchmod(fn)", 2267, 0, 0, "KTL7210", "nosuchmod"},
      {"a missing function", "++" + module + "(nofn)", 2267, 1, 0, "KTL7212", "nofn"},
      {"no parentheses: the field's blanks stay", "++" + module, 2267, 0, 0, "KTL7210", module},
      {"a directory others may write", "+" + open + "/ldnoentry.so(ldNothing)", 2267, 0, 0,
       "KTL7210", open},
      {"blanks", "+", 0, 0, 0, nullptr, ""},
  };
  Actor& w = peer();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Why);
    const int before7210 = messages("KTL7210"), before7212 = messages("KTL7212");
    ASSERT_TRUE(q.ask("setqm clwlexit=" + r.Exit).ok());
    const Reply c = w.ask("connect e user=vkm");
    EXPECT_EQ(c.cc(), r.Reason == 0 ? 0u : 1u) << c;
    EXPECT_EQ(c.reason(), r.Reason) << c;
    const Reply s = w.ask("clusterof e");
    EXPECT_EQ(s.num("exit"), r.Loaded) << s;
    EXPECT_EQ(s.num("function"), r.Found) << s;
    EXPECT_EQ(messages("KTL7210") - before7210, (r.Message != nullptr && std::string(r.Message) == "KTL7210") ? 1 : 0)
        << errorLog();
    EXPECT_EQ(messages("KTL7212") - before7212, (r.Message != nullptr && std::string(r.Message) == "KTL7212") ? 1 : 0)
        << errorLog();
    if (r.Message != nullptr) {
      EXPECT_NE(errorLog().find(r.Named), std::string::npos) << errorLog();
    }
    const auto mapped = [&] {
      return vkmtest::readFile("/proc/" + std::to_string(w.pid()) + "/maps").find("ldnoentry.so") !=
             std::string::npos;
    };
    EXPECT_EQ(mapped(), r.Loaded == 1);
    // The connection works without (or with) its exit.
    EXPECT_TRUE(w.ask("open e h KQ.Q1 opts=0x10").ok());
    EXPECT_TRUE(w.ask("close e h").ok());
    EXPECT_TRUE(w.ask("disconnect e").ok());
    EXPECT_FALSE(mapped());
  }
  std::filesystem::remove_all(open);
}

// A connection killed with its exit loaded and queue managers listed for
// its unit of work: the controller's clean-up disconnects it (the list and
// the module are the dead process's and are not touched), the cache
// connection and its sets went with the process, and a new connection of
// another process starts with an empty list.
TEST_F(KernelCluster, AKilledConnectionWithAnExitAndListedQueueManagersIsCleanedUp) {
  Actor& q = startQueueManager();
  const std::string module = std::string(VKM_TEST_BINARY_DIR) + "/testmodules/ldnoentry.so";
  ASSERT_TRUE(q.ask("setqm clwlexit=" + module + "(ldNothing)").ok());
  Actor& victim = peer();
  run(victim, {"connect c user=vkm", "wdr r state=0 chl=TO.QM2 qm=QM2", "addqmgr c r n=3"});
  const Reply held = victim.ask("clusterof c");
  ASSERT_EQ(held.num("exit"), 1u) << held;
  ASSERT_EQ(held.num("count"), 3u) << held;
  ASSERT_EQ(held["cache"], "set") << held;
  const u32 before = q.ask("connections").num("count");
  const pid_t dead = victim.pid();
  victim.kill();
  const Reply reaped = q.ask("reap " + std::to_string(dead));
  EXPECT_TRUE(reaped.ok()) << reaped;
  EXPECT_EQ(reaped.num("reaped"), 1u) << reaped;
  EXPECT_EQ(q.ask("connections").num("count"), before - 1);
  EXPECT_EQ(allRecords(q), 0) << vkmtest::readFile(coretest::recordFile(q.pid()));
  Actor& next = peer();
  run(next, {"connect c user=vkm"});
  const Reply fresh = next.ask("clusterof c");
  EXPECT_EQ(fresh.num("exit"), 1u) << fresh;
  EXPECT_EQ(fresh.num("count"), 0u) << fresh;
  EXPECT_TRUE(next.ask("disconnect c").ok());
}

}  // namespace
