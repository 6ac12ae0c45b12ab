// The queue manager's kernel started, stopped and ended by its controller,
// threads of other processes attached and detached, and a queue manager's
// data made and removed, each through the kernel's own verbs in real
// processes (kernel_support.h).
#include <filesystem>
#include <set>

#include "kernel_support.h"
#include "kpiint.h"
#include "tms.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelStart : public kerneltest::KernelTest {
 protected:
  std::string logPath() const { return vkmtest::dataRoot() + "/log/" + dir_; }
  std::string dataPath() const { return vkmtest::dataRoot() + "/qmgrs/" + dir_; }
  // Rows of a code table as "rule <kind> <code>" applies them.
  struct CodeRow {
    xcsRC Code;
    u32 Reason, Probe;
  };
  void checkCodeTable(Actor& w, const char* kind, u16 function,
                      std::initializer_list<CodeRow> rows) {
    for (const CodeRow& r : rows) {
      int before[4];
      for (u32 p = 1; p < 4; ++p) before[p] = records(w, function, p);
      char cmd[64];
      snprintf(cmd, sizeof cmd, "rule %s %x", kind, r.Code);
      const Reply got = w.ask(cmd);
      EXPECT_EQ(got.num("cc"), 2u) << kind << " " << got;
      EXPECT_EQ(got.hex("reason"), r.Reason) << kind << " " << std::hex << r.Code << " " << got;
      for (u32 p = 1; p < 4; ++p) {
        EXPECT_EQ(records(w, function, p) - before[p], r.Probe == p ? 1 : 0) << kind << " " << got;
      }
    }
    EXPECT_EQ(w.ask(std::string("rule ") + kind + " 0").num("cc"), 0u) << kind;
  }
  // Bytes of a System V segment (0 when there is none).
  static uint64_t segmentSize(int shmid) {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      long key = 0, id = 0, perms = 0;
      uint64_t size = 0;
      if (words >> key >> id >> perms >> size && id == shmid) return size;
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Tuning.

struct TuningRow {
  i32 SetSize, HeartBeat, Transfer;   // as given; -1 not given
  i32 SetSizeIs, HeartBeatIs, TransferIs;
};
constexpr TuningRow kTuning[] = {
    {100000, 7, -5, 131072, 10000, 0},
    {300000, 33, 600000, 262144, 30000, 524288},
    {5000000, 1000, -1, 1048576, 600000, 65536},
    {0, -1, -1, 131072, 30000, 65536},
    {-1, -1, -1, 262144, 30000, 65536},
    {65536 * 3 + 1, 10, 524288, 196608, 10000, 524288},
};

TEST(KernelTuning, TheThreeValuesAreNormalisedInTheirSlots) {
  for (const TuningRow& r : kTuning) {
    TuningValues t{};
    for (i32& v : t.Value) v = 77;
    t.Value[kqiTUNE_KERNEL_SET_SIZE] = r.SetSize;
    t.Value[kqiTUNE_GET_HEARTBEAT] = r.HeartBeat;
    t.Value[kqiTUNE_TRANSFER_BUFFER] = r.Transfer;
    kqiNormaliseTuning(&t);
    EXPECT_EQ(t.Value[kqiTUNE_KERNEL_SET_SIZE], r.SetSizeIs) << r.SetSize;
    EXPECT_EQ(t.Value[kqiTUNE_GET_HEARTBEAT], r.HeartBeatIs) << r.HeartBeat;
    EXPECT_EQ(t.Value[kqiTUNE_TRANSFER_BUFFER], r.TransferIs) << r.Transfer;
    // No other slot is touched.
    for (u32 i = 0; i < zslTUNING_VALUES; ++i) {
      if (i != kqiTUNE_KERNEL_SET_SIZE && i != kqiTUNE_GET_HEARTBEAT &&
          i != kqiTUNE_TRANSFER_BUFFER) {
        EXPECT_EQ(t.Value[i], 77) << i;
      }
    }
  }
}

// The values of qm.ini's TuningParameters reach the session anchor
// normalised, the set gets the normalised size and every transfer buffer
// the header and the normalised data length.
TEST_F(KernelStart, StartupNormalisesTheTuningOfTheSessionAnchor) {
  for (const TuningRow& r : kTuning) {
    std::ostringstream ini;
    ini << "TuningParameters:\n";
    if (r.SetSize != -1) ini << "   KernelMemSetSize=" << r.SetSize << "\n";
    if (r.HeartBeat != -1) ini << "   VKGETHeartBeatLen=" << r.HeartBeat << "\n";
    if (r.Transfer != -1) ini << "   FastTransferBuffer=" << r.Transfer << "\n";
    Actor& q = startQueueManager(ini.str());
    const Reply t = q.ask("tuning");
    EXPECT_EQ(static_cast<i32>(t.num("setsize")), r.SetSizeIs) << t;
    EXPECT_EQ(static_cast<i32>(t.num("heartbeat")), r.HeartBeatIs) << t;
    EXPECT_EQ(static_cast<i32>(t.num("transfer")), r.TransferIs) << t;
    const Reply k = q.ask("kab");
    EXPECT_EQ(k.num("transfer"), 540u + static_cast<u32>(r.TransferIs)) << k;
    EXPECT_GE(segmentSize(static_cast<int>(k.num("setid"))), static_cast<uint64_t>(r.SetSizeIs)) << k;
    EXPECT_LT(segmentSize(static_cast<int>(k.num("setid"))), static_cast<uint64_t>(r.SetSizeIs) + 65536)
        << k;
    again();
  }
}

// ---------------------------------------------------------------------------
// Start-up.

// A start that fails undoes everything it made: no set, no anchor, no
// handle in the session anchor; once the cause is gone, the next start in
// the same process starts clean.
TEST_F(KernelStart, AFailedStartUndoesEverythingAndTheNextOneStartsClean) {
  Actor& q = createQueueManager();
  const std::string aside = logPath() + ".aside";
  std::filesystem::rename(logPath(), aside);
  const Reply failed = q.ask("startup");
  EXPECT_EQ(failed.cc(), 2u) << failed;
  EXPECT_EQ(failed.reason(), 28772u) << failed;
  const Reply k = q.ask("kab");
  EXPECT_EQ(k["set"], "null") << k;
  EXPECT_EQ(k["anchor"], "null") << k;
  EXPECT_EQ(q.ask("kernelset").num("exists"), 0u);
  std::filesystem::rename(aside, logPath());
  EXPECT_TRUE(q.ask("startup").ok()) << q.output();
  EXPECT_TRUE(q.ask("initialise").ok());
  const Reply again = q.ask("kab");
  EXPECT_EQ(again["set"], "valid") << again;
  EXPECT_EQ(again["eye"], "KAB") << again;
  EXPECT_EQ(q.ask("kernelset").num("exists"), 1u);
  EXPECT_TRUE(q.ask("connect own user=nul pid=0").ok());
}

// The reasons a start reports for the failures of the data layer and the
// transaction manager it can meet.
TEST_F(KernelStart, AStartReportsTheReasonOfWhatStoppedIt) {
  struct Row {
    const char* Name;
    const char* Ini;
    int Log;  // 1: the log's files removed, 2: its directory
    u32 Reason;
  };
  const Row rows[] = {
      {"LogFilesGone", "", 1, 28695},
      {"LogDirectoryGone", "", 2, 28772},
      {"ResourceManagerNotLoadable",
       "XAResourceManager:\n   Name=KQRM\n   SwitchFile=/nonexistent/kqrm.so\n", 0,
       trcE_XA_RM_INIT_FAILURE},
  };
  for (const Row& r : rows) {
    Actor& q = createQueueManager(r.Ini);
    if (r.Log == 1) {
      for (const auto& f : std::filesystem::directory_iterator(logPath())) {
        std::filesystem::remove_all(f.path());
      }
    }
    if (r.Log == 2) std::filesystem::remove_all(logPath());
    const Reply s = q.ask("startup");
    EXPECT_EQ(s.cc(), 2u) << r.Name << ": " << s;
    EXPECT_EQ(s.reason(), r.Reason) << r.Name << ": " << s;
    EXPECT_EQ(q.ask("kab")["set"], "null") << r.Name;
    EXPECT_EQ(records(q, fn13::kpiStartup, 3), 0) << r.Name;
    again();
  }
}

// The table by which a start maps what the transaction manager's and the
// data layer's starts answered.
TEST_F(KernelStart, TheStartMapsTheCodesOfItsTable) {
  startQueueManager();
  Actor& w = peer();
  checkCodeTable(w, "startup", fn13::kpiStartup,
                 {{arcE_LOG_NOT_AVAILABLE, 28695, 0},
                  {lrcE_S_IMAGE_NOT_AVAILABLE, 28695, 0},
                  {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
                  {lrcE_NOT_AUTHORIZED, 2035, 0},
                  {trcE_XA_RM_INIT_FAILURE, trcE_XA_RM_INIT_FAILURE, 0},
                  {arcE_STORAGE_NOT_AVAILABLE, 2071, 0},
                  {lrcE_UNEXPECTED_ERROR, 2195, 3},
                  {xecSTOP_ALL, 2195, 3}});
}

// ---------------------------------------------------------------------------
// Shutdown.

// A data layer that refuses to end (its caller still has changes of a unit
// of work) leaves everything in place: the kernel answers
// kpiRC_DAP_STILL_ACTIVE and the set stays for the next attempt, which ends
// it all.
TEST_F(KernelStart, ShutdownWhileTheDataLayerIsInUseKeepsTheSet) {
  Actor& q = startQueueManager();
  ASSERT_TRUE(q.ask("putsync KQ.Q1 held").ok()) << q.output();
  const Reply refused = q.ask("shutdown 0");
  EXPECT_EQ(refused.rc(), kpiRC_DAP_STILL_ACTIVE) << refused;
  EXPECT_EQ(q.ask("kab")["set"], "valid");
  EXPECT_EQ(q.ask("kernelset").num("exists"), 1u);
  Actor& w = peer();
  EXPECT_TRUE(w.ask("connect c user=vkm").ok());
  EXPECT_TRUE(w.ask("disconnect c").ok());
  EXPECT_TRUE(q.ask("syncpoint backout").ok());
  EXPECT_TRUE(q.ask("terminate own").ok());
  EXPECT_TRUE(w.ask("terminate").ok());
  EXPECT_EQ(q.ask("shutdown 0").rc(), 0u);
  EXPECT_EQ(q.ask("kab")["set"], "null");
  EXPECT_EQ(q.ask("kernelset").num("exists"), 0u);
}

// Start, stop and end as the controller runs them, twice in one process.
TEST_F(KernelStart, TheControllerStartsStopsAndEndsTheKernelTwice) {
  Actor& q = startQueueManager();
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      EXPECT_TRUE(q.ask("startup").ok()) << q.output();
      EXPECT_TRUE(q.ask("initialise").ok());
      EXPECT_TRUE(q.ask("connect own user=nul pid=0").ok());
    }
    EXPECT_TRUE(q.ask("stop 0").ok());
    EXPECT_TRUE(q.ask("stop 1").ok());
    EXPECT_TRUE(q.ask("terminate own").ok());
    EXPECT_EQ(q.ask("shutdown 0").rc(), 0u) << round;
    EXPECT_EQ(q.ask("kab")["set"], "null") << round;
    EXPECT_EQ(q.ask("kernelset").num("exists"), 0u) << round;
  }
}

// ---------------------------------------------------------------------------
// Stop.

// A quiesce ends only the waits that asked to fail when the queue manager
// quiesces; an immediate stop ends them all; a queue that nobody has open
// for input or browse is not walked.
TEST_F(KernelStart, StopWakesTheWaitersItsTypeAsksFor) {
  Actor& q = startQueueManager();
  ASSERT_TRUE(q.ask("define KQ.CLOSED").ok());
  Actor& w = peer();
  ASSERT_TRUE(w.ask("waiter KQ.Q1 2000").ok());
  ASSERT_TRUE(w.ask("waiter KQ.Q1 1").ok());
  ASSERT_TRUE(w.ask("waiter KQ.CLOSED 2000 closed").ok());
  EXPECT_TRUE(q.ask("stop 0").ok());
  EXPECT_EQ(w.ask("waiters KQ.Q1")["waiters"], "2000:20800871:1,1:208007f1:0");
  EXPECT_EQ(w.ask("waiters KQ.CLOSED")["waiters"], "2000:208007f1:0");
  EXPECT_TRUE(q.ask("stop 1").ok());
  EXPECT_EQ(w.ask("waiters KQ.Q1")["waiters"], "2000:20800872:1,1:20800872:1");
  EXPECT_EQ(w.ask("waiters KQ.CLOSED")["waiters"], "2000:208007f1:0");
}

// ---------------------------------------------------------------------------
// Attach and detach.

// A second process attaches to the same set and anchor, and sees what the
// first changes in it.
TEST_F(KernelStart, ASecondProcessAttachesToTheSameAnchor) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  const Reply mine = q.ask("kab"), theirs = w.ask("kab");
  for (const char* key : {"setid", "setoffset", "mutex", "eye", "counter", "transfer"}) {
    EXPECT_EQ(mine[key], theirs[key]) << key << "\n" << mine << "\n" << theirs;
  }
  const Reply c = q.ask("connect other user=vkm pid=12345");
  ASSERT_TRUE(c.ok()) << c;
  EXPECT_EQ(w.ask("kab").num("counter"), c.num("number"));
  EXPECT_EQ(c.num("number"), mine.num("counter") + 12345);
}

// kpiTerminate with the thread's connection disconnects it: off the list,
// its cells given back, the caller's handle null.
TEST_F(KernelStart, TerminateWithTheThreadsConnectionDisconnectsIt) {
  Actor& q = startQueueManager();
  Actor& w = peer();
  const Reply before = q.ask("cells");
  ASSERT_TRUE(w.ask("connect c user=vkm").ok());
  EXPECT_EQ(q.ask("connections").num("count"), 2u);
  const Reply t = w.ask("terminate c");
  EXPECT_TRUE(t.ok()) << t;
  EXPECT_EQ(t["handle"], "null");
  EXPECT_EQ(q.ask("connections").num("count"), 1u);
  const Reply after = q.ask("cells");
  EXPECT_EQ(after["connections"], before["connections"]) << after;
  EXPECT_EQ(after["handles"], before["handles"]) << after;
  EXPECT_EQ(w.ask("kab")["anchor"], "null");
}

// A thread that ends with an active local unit of work backs it out; one
// that asked to keep it (context flag 0x08) ends with 2/28826, and the data
// layer's release of what the thread still holds backs it out after all
// (an active local unit of work does not outlive its thread).
TEST_F(KernelStart, TerminateReportsAnActiveUnitOfWorkThatWasToBeKept) {
  startQueueManager();
  const struct {
    const char* Flags;
    u32 Cc, Reason;
  } rows[] = {{"5", 0, 0}, {"d", 2, 28826}};
  for (const auto& r : rows) {
    Actor& w = peer();
    ASSERT_TRUE(w.ask("putsync KQ.Q1 inflight").ok()) << w.output();
    ASSERT_TRUE(w.ask(std::string("flags ") + r.Flags).ok());
    const Reply t = w.ask("terminate");
    EXPECT_EQ(t.cc(), r.Cc) << r.Flags << ": " << t;
    EXPECT_EQ(t.reason(), r.Reason) << r.Flags << ": " << t;
    Actor& look = peer();
    EXPECT_EQ(look.ask("depth KQ.Q1").num("uncommitted"), 0u) << r.Flags;
    EXPECT_EQ(look.ask("depth KQ.Q1").num("depth"), 0u) << r.Flags;
  }
}

// Every queue entry the catalogue builds takes the next live sequence
// number of the anchor.
TEST_F(KernelStart, LiveQueuesTakeTheirSequenceFromTheAnchor) {
  Actor& q = startQueueManager();
  const u32 counter = q.ask("kab").num("live");
  ASSERT_TRUE(q.ask("define KQ.Q2").ok());
  ASSERT_TRUE(q.ask("define KQ.Q3").ok());
  const Reply q2 = q.ask("liveq KQ.Q2"), q3 = q.ask("liveq KQ.Q3");
  EXPECT_EQ(q2["eye"], "KLQ") << q2;
  EXPECT_EQ(q2.hex("timer"), 0xFFFFFFFFu) << q2;
  EXPECT_EQ(q2.num("sequence"), counter);
  EXPECT_EQ(q3.num("sequence"), counter + 1);
  EXPECT_EQ(q.ask("kab").num("live"), counter + 2);
  EXPECT_LT(q.ask("liveq KQ.Q1").num("sequence"), counter);
}

// ---------------------------------------------------------------------------
// A queue manager's data.

// The queue manager object the creation records: the values given, and
// the fixed ones of the kernel's create record.
TEST_F(KernelStart, CreateRecordsTheQueueManagerObject) {
  Actor& q = start("kernel_qm");
  ASSERT_TRUE(q.ask("session create").ok());
  ASSERT_TRUE(q.ask("createqm descr=made.here trigint=4321 dlq=KQ.DEAD xmitq=KQ.XMIT maxhands=77 "
                    "maxumsgs=555")
                  .ok())
      << q.output();
  ASSERT_TRUE(q.ask("startup").ok());
  ASSERT_TRUE(q.ask("initialise").ok());
  const Reply a = q.ask("qmattrs");
  ASSERT_TRUE(a.ok()) << a;
  EXPECT_EQ(a["eye"], "LQMA");
  EXPECT_EQ(a["name"], dir_);
  EXPECT_EQ(a["descr"], "made.here");
  EXPECT_EQ(a["dlq"], "KQ.DEAD");
  EXPECT_EQ(a["xmitq"], "KQ.XMIT");
  EXPECT_EQ(a["cmdq"], "SYSTEM.ADMIN.COMMAND.QUEUE");
  const std::map<std::string, u32> words = {
      {"platform", 3},   {"trigint", 4321}, {"maxprty", 9},    {"maxhands", 77},
      {"maxumsgs", 555}, {"maxmsgl", 4194304}, {"syncpt", 1},  {"authorev", 0},
      {"inhibtev", 0},   {"localev", 0},    {"remoteev", 0},   {"strstpev", 1},
      {"perfmev", 0}};
  for (const auto& [key, value] : words) EXPECT_EQ(a.num(key), value) << key << "\n" << a;
  EXPECT_NE(a.num("ccsid"), 0u);
  // A connection copies the maximum message length.
  ASSERT_TRUE(q.ask("connect own user=nul pid=0").ok());
  EXPECT_EQ(q.ask("kcon own").num("maxmsgl"), 4194304u);
}

// The files under a directory, as relative paths.
std::set<std::string> filesUnder(const std::string& dir) {
  std::set<std::string> found;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) found.insert(f.path().string().substr(dir.size()));
  }
  return found;
}

// A creation over a queue manager that exists fails where the log's
// creation finds the log there (28772), and that failure is not undone:
// the existing queue manager's files all stay and it starts.
TEST_F(KernelStart, ASecondCreationLeavesTheQueueManagerWhole) {
  Actor& q = createQueueManager();
  const std::set<std::string> data = filesUnder(dataPath());
  ASSERT_FALSE(data.empty());
  const Reply second = q.ask("createqm");
  EXPECT_EQ(second.cc(), 2u) << second;
  EXPECT_EQ(second.reason(), 28772u) << second;
  for (const std::string& f : data) EXPECT_TRUE(std::filesystem::exists(dataPath() + f)) << f;
  EXPECT_TRUE(q.ask("startup").ok()) << q.output();
  EXPECT_TRUE(q.ask("initialise").ok());
  EXPECT_TRUE(q.ask("qmattrs").ok());
}

// The tables by which a creation and a removal map the data layer's
// answer: the reason, and the record each row writes (its probe, 0 none).
TEST_F(KernelStart, CreationAndRemovalCodesAreMappedByTheirTables) {
  startQueueManager();
  Actor& w = peer();
  checkCodeTable(w, "create", fn13::kpiCreateQM,
                 {{arcE_LOCATION_INVALID, 28673, 0},
                  {arcE_FILE_ERROR, 28674, 0},
                  {arcE_LOG_NOT_AVAILABLE, 28695, 0},
                  {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
                  {lrcE_S_DISK_FULL, 28773, 0},
                  {arcE_Q_SPACE_NOT_AVAILABLE, 2056, 0},
                  {arcE_STORAGE_NOT_AVAILABLE, 2071, 0},
                  {lrcE_SECURITY_ERROR, 2195, 0},
                  {lrcE_UNEXPECTED_ERROR, 2195, 0},
                  {arcE_ALREADY_STARTED, 2195, 0},
                  {arcE_OBJECT_EXISTS, 2195, 0},
                  {xecSTOP, 2195, 0},
                  {xecSTOP_ALL, 2195, 0},
                  {arcT_FATAL_ERROR, 2195, 0},
                  {arcE_BAD_PARAMETER, 2195, 2},
                  {xecS_E_TOO_BIG, 2195, 3}});
  checkCodeTable(w, "remove", fn13::kpiRemoveQM,
                 {{arcW_PARTIAL_DELETION, 28689, 0},
                  {arcE_LOCATION_INVALID, 28673, 0},
                  {arcE_FILE_ERROR, 28674, 0},
                  {arcE_INCORRECT_Q_MGR_NAME, 2058, 0},
                  {arcE_LOG_NOT_AVAILABLE, 28695, 0},
                  {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
                  {arcE_STORAGE_NOT_AVAILABLE, 2071, 0},
                  {lrcE_UNEXPECTED_ERROR, 2195, 0},
                  {arcE_ALREADY_STARTED, 2195, 0},
                  {xecSTOP, 2195, 0},
                  {xecSTOP_ALL, 2195, 0},
                  {arcE_BAD_PARAMETER, 2195, 1},
                  {lrcE_S_DISK_FULL, 2195, 2}});
}

// A queue manager whose data the removal could delete only in part (an
// object file already gone) reports 2/28689; a whole one goes with 0/0.
TEST_F(KernelStart, RemovingAPartlyDeletedQueueManagerReports28689) {
  for (const bool partly : {false, true}) {
    Actor& q = startQueueManager();
    ASSERT_TRUE(q.ask("terminate own").ok());
    ASSERT_EQ(q.ask("shutdown 0").rc(), 0u);
    if (partly) {
      bool removed = false;
      for (const auto& f : std::filesystem::recursive_directory_iterator(dataPath() + "/queues")) {
        if (!removed && f.is_regular_file() && f.path().string().find("KQ!Q1") != std::string::npos) {
          removed = std::filesystem::remove(f.path());
        }
      }
      ASSERT_TRUE(removed);
    }
    const Reply r = q.ask("removeqm");
    EXPECT_EQ(r.cc(), partly ? 2u : 0u) << r << q.output();
    EXPECT_EQ(r.reason(), partly ? 28689u : 0u) << r;
    EXPECT_FALSE(std::filesystem::exists(logPath()));
    again();
  }
}

}  // namespace
