// A queue manager's data through the facade alone: created, started,
// attached from threads of this process and of another, shut down and
// deleted, with what ipcs shows afterwards; its queues' messages put, got,
// browsed and purged; damage the queue layer reports; units of work and
// the refusals while one is active.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_support.h"
#include "datalayer_support.h"
#include "facade_queue_support.h"
#include "facade_support.h"
#include "queueops_support.h"
#include "xcsint.h"

namespace {

using facadetest::QueueManager;
using facadetest::Running;
using facadetest::kNoMessage;
using facadetest::kWounded;

constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR, kIncorrectName = arcE_INCORRECT_Q_MGR_NAME,
                kPartialDeletion = arcW_PARTIAL_DELETION, kLogNotAvailable = arcE_LOG_NOT_AVAILABLE,
                kLocationInvalid = arcE_LOCATION_INVALID, kLogLocationInvalid = lrcE_S_LOG_LOCATION_INVALID, kStillActive = arcE_STILL_ACTIVE,
                kDamaged = arcE_OBJECT_DAMAGED,
                kNotFound = arcE_OBJECT_NOT_FOUND;

// The state word's bits a started queue manager shows.
constexpr u32 kStarted = asabSTATE_LOG_STARTED | asabSTATE_REDO_COMPLETE |
                         asabSTATE_TRAN_STARTED | asabSTATE_CATALOGUE_LOADED;

std::set<int> segments() { return coretest::ipcIds("shm"); }
long segmentSize(const HSHMEMS& set) {
  shmid_ds ds{};
  if (shmctl(static_cast<int>(set.Shmid), IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.shm_segsz);
}
std::set<int> semaphores() { return coretest::ipcIds("sem"); }
// The ids of now that before did not hold: what a test left behind.  Ids
// that went meanwhile are another process's business (a helper program of
// an earlier test may end and remove its objects while this one runs).
std::set<int> added(const std::set<int>& before, const std::set<int>& now) {
  std::set<int> out;
  for (int id : now) {
    if (!before.count(id)) out.insert(id);
  }
  return out;
}

class Lifecycle : public QueueManager {
 protected:
  // A process definition made on a started queue manager, which is then
  // shut down again.
  void defineProcessAndStop(const std::string& name) {
    ASSERT_EQ(startup(), 0u);
    ASSERT_EQ(apiInitialise(td()), 0u);
    u8 attrs[aocATTR_MAX] = {};
    memcpy(attrs, "LPRA", 4);
    aocSetAttrWord(attrs, aocATTR_VERSION, 2);
    memcpy(attrs + aocATTR_NAME, cattest::objName(name).data(), aocNAME_LEN);
    u8 creator[52] = {};
    memcpy(creator, "vkm         ", 12);
    QHandle h = NULL_HSHMEMB;
    ASSERT_EQ(apiCreateObject(td(), attrs, aocTYPE_PROCESS, creator, &h), 0u);
    ASSERT_EQ(apiTerminate(td()), 0u);
    ASSERT_EQ(shutdown(0), 0u);
    ASSERT_EQ(apiTerminate(td()), 0u);
  }
  // The files left in the directories of the queue manager's data.
  std::string filesLeft() const {
    std::string left;
    for (const char* d : {"qmanager", "auth", "procdef", "namelist", "queues", "scratch"}) {
      if (!exists(d)) continue;
      for (const auto& f : std::filesystem::recursive_directory_iterator(path(d))) {
        if (!f.is_directory()) left += f.path().string().substr(location().size()) + " ";
      }
    }
    return left;
  }
};

TEST_F(Lifecycle, ConfigureMakesTheDataAndLeavesNothingRunning) {
  const std::set<int> shm = segments(), sem = semaphores();
  ASSERT_EQ(configure(), 0u);
  for (const char* f : {"qmanager/QVKMOBJCAT", "qmanager/QMANAGER", "auth/QAADMIN"}) {
    EXPECT_TRUE(exists(f)) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(logPath()));
  EXPECT_EQ(asab().StateFlags, 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet));
  EXPECT_EQ(added(shm, segments()), std::set<int>{});
  EXPECT_EQ(added(sem, semaphores()), std::set<int>{});
}

TEST_F(Lifecycle, AConfigureThatFailsInsideStillStopsTheLayer) {
  // An authority data file left from before: the creation clashes with it.
  std::filesystem::create_directories(path("auth"));
  std::ofstream(path("auth/QAADMIN")) << "old";
  const std::set<int> shm = segments();
  EXPECT_EQ(configure(), kUnexpected);
  EXPECT_EQ(asab().StateFlags, 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet));
  EXPECT_EQ(added(shm, segments()), std::set<int>{});
}

TEST_F(Lifecycle, StartupLeavesTheLayerRunningWithTheCallerDetachedAndShutdownEndsIt) {
  ASSERT_EQ(configure(), 0u);
  const std::set<int> shm = segments(), sem = semaphores();
  ASSERT_EQ(startup(), 0u);
  EXPECT_EQ(asab().StateFlags & ~asabSTATE_LINEAR_LOG, kStarted);
  EXPECT_EQ(asab().PendingOperation, 0u);
  for (const HSHMEMS& s : {asab().CatalogueSet, asab().QueueSet, asab().TranSet}) {
    EXPECT_GT(segmentSize(s), 0);
  }
  EXPECT_EQ(td()->DataThreadBlock, nullptr);
  EXPECT_TRUE(xcsIsNullHSHMEMB(td()->DataThreadBlockHandle));
  EXPECT_EQ(apab()->BaseBlock, nullptr);
  EXPECT_EQ(apab()->AttachCount, 0u);
  EXPECT_NE(segments(), shm);

  ASSERT_EQ(shutdown(0), 0u);
  ASSERT_EQ(apiTerminate(td()), 0u);
  EXPECT_EQ(asab().StateFlags, 0u);
  EXPECT_EQ(added(shm, segments()), std::set<int>{});
  EXPECT_EQ(added(sem, semaphores()), std::set<int>{});
  // And it starts again.
  ASSERT_EQ(startup(), 0u);
  EXPECT_EQ(asab().StateFlags & ~asabSTATE_LINEAR_LOG, kStarted);
}

TEST_F(Lifecycle, AStartThatCannotReachItsLogOrLocationFailsAndLeavesNothing) {
  ASSERT_EQ(configure(), 0u);
  const std::set<int> shm = segments();
  struct Case {
    const char* Name;
    std::string Location;
    int LogGone;  // 1: the log's files, 2: its directory as well
    xcsRC Code;
  };
  const Case cases[] = {
      {"BadLocation", location() + "/nothing/here", 0, kLocationInvalid},
      {"NoLogFiles", location(), 1, kLogNotAvailable},
      {"NoLogDirectory", location(), 2, kLogLocationInvalid},
  };
  for (const Case& c : cases) {
    if (c.LogGone == 1) {
      for (const auto& f : std::filesystem::directory_iterator(logPath())) {
        std::filesystem::remove_all(f.path());
      }
    }
    if (c.LogGone == 2) std::filesystem::remove_all(logPath());
    EXPECT_EQ(apiStartup(td(), qmName().data(), c.Location.c_str()), c.Code) << c.Name;
    EXPECT_EQ(asab().StateFlags & asabSTATE_RESTARTING, 0u) << c.Name;
    EXPECT_EQ(asab().StateFlags & asabSTATE_CATALOGUE_LOADED, 0u) << c.Name;
    EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet)) << c.Name;
    EXPECT_EQ(added(shm, segments()), std::set<int>{}) << c.Name;
  }
}

struct DeleteCase {
  const char* Name;
  bool OtherName;
  const char* Gone;  // a file removed first, relative to the data directory
  xcsRC Code;
  bool Removed;  // every file of the data directory and the log gone
};

class Deletion : public Lifecycle, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Deletion, DeletesWhatIsThereUnderTheRightNameOnly) {
  const DeleteCase& c = GetParam();
  ASSERT_EQ(configure(), 0u);
  defineProcessAndStop("DEL.PROC");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(exists("procdef/DEL!PROC"));
  if (*c.Gone != '\0') {
    ASSERT_TRUE(std::filesystem::remove(path(c.Gone))) << c.Gone;
  }
  const std::string before = filesLeft();
  const std::set<int> shm = segments();
  std::string name = dir_;
  if (c.OtherName) name += "X";
  EXPECT_EQ(deconfigure(name), c.Code);
  EXPECT_EQ(asab().StateFlags, 0u);
  EXPECT_EQ(added(shm, segments()), std::set<int>{});
  if (c.Removed) {
    EXPECT_EQ(filesLeft(), "");
    EXPECT_FALSE(std::filesystem::exists(logPath()));
  } else {
    EXPECT_EQ(filesLeft(), before);
    EXPECT_TRUE(std::filesystem::exists(logPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Deletion,
    ::testing::Values(DeleteCase{"RightName", false, "", 0, true},
                      DeleteCase{"OtherName", true, "", kIncorrectName, false},
                      DeleteCase{"ObjectFileGone", false, "procdef/DEL!PROC", kPartialDeletion,
                                 true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A deletion whose log cannot be started deletes the log directly and
// stops what it started; the catalogue is left, since it could not be read
// without the log.
TEST_F(Lifecycle, ADeletionThatFindsNoLogDeletesTheLogAndStopsWhatStarted) {
  ASSERT_EQ(configure(), 0u);
  for (const auto& f : std::filesystem::directory_iterator(logPath())) {
    std::filesystem::remove_all(f.path());
  }
  const std::string before = filesLeft();
  const std::set<int> shm = segments();
  EXPECT_EQ(deconfigure(dir_), 0u);
  EXPECT_EQ(asab().StateFlags, 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet));
  EXPECT_EQ(added(shm, segments()), std::set<int>{});
  EXPECT_FALSE(std::filesystem::exists(logPath()));
  EXPECT_EQ(filesLeft(), before);
}

// ---------------------------------------------------------------------------
// Attach and detach.

// A context for another thread of this process.
KernelCallerContext contextLike(const KernelCallerContext& c) {
  KernelCallerContext n{};
  n.Subpool = c.Subpool;
  n.DataThreadBlockHandle = NULL_HSHMEMB;
  n.LoadSubpool = xcsIC_NULL_SUBPOOL;
  return n;
}

// Another thread of this process, which makes the calls it is given one at
// a time.  A thread's connections are its own: the thread that attaches is
// the one that detaches, and it ends only once it has.
class OtherThread {
 public:
  explicit OtherThread(const KernelCallerContext& like)
      : context_(contextLike(like)), thread_([this] { serve(); }) {}
  ~OtherThread() {
    call(nullptr);
    thread_.join();
  }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  xcsRC attach() { return call(apiInitialise); }
  xcsRC detach() { return call(apiTerminate); }
  const KernelCallerContext& context() const { return context_; }

 private:
  using Call = xcsRC (*)(ThreadData*);
  xcsRC call(Call c) {
    std::unique_lock<std::mutex> lock(mutex_);
    next_ = c;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
    return rc_;
  }
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (bool more = true; more;) {
      changed_.wait(lock, [this] { return pending_; });
      more = next_ != nullptr;
      if (more) rc_ = next_(&context_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  KernelCallerContext context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Call next_ = nullptr;
  bool pending_ = false;
  xcsRC rc_ = 0;
  std::thread thread_;  // last: it starts once the rest is built
};

TEST_F(Running, AttachesAreCountedPerProcessAndTheLastDetachClearsTheArea) {
  ASSERT_EQ(apab()->AttachCount, 1u);
  void* base = apab()->BaseBlock;
  ASSERT_NE(base, nullptr);
  const i32 connections = CSCtrl->xihAllInitsCount;
  // Two more threads of this process.
  OtherThread others[2] = {OtherThread(context_), OtherThread(context_)};
  for (OtherThread& o : others) {
    EXPECT_EQ(o.attach(), 0u);
    EXPECT_NE(o.context().DataThreadBlock, nullptr);
  }
  EXPECT_EQ(apab()->AttachCount, 3u);
  for (OtherThread& o : others) {
    EXPECT_EQ(o.detach(), 0u);
    EXPECT_EQ(o.context().DataThreadBlock, nullptr);
  }
  // A detached thread keeps no common-services connection, the logger's
  // included: with one left over the services of this process never end.
  EXPECT_EQ(CSCtrl->xihAllInitsCount, connections);
  EXPECT_EQ(apab()->AttachCount, 1u);
  EXPECT_EQ(apab()->BaseBlock, base);

  EXPECT_EQ(apab()->AttachCount, 1u);

  ASSERT_EQ(apiTerminate(td()), 0u);
  EXPECT_EQ(apab()->AttachCount, 0u);
  EXPECT_EQ(apab()->BaseBlock, nullptr);
  ASSERT_EQ(apiInitialise(td()), 0u);
  EXPECT_EQ(apab()->AttachCount, 1u);
  EXPECT_EQ(apab()->BaseBlock, base);
}

// Another process counts its own threads in its own area, and its last
// detach clears it.
TEST_F(Running, AnotherProcessCountsItsOwnThreads) {
  for (int threads = 1; threads <= 3; ++threads) {
    const cattest::PeerRun run =
        cattest::runProgram("facade_peer", {dir_, std::to_string(threads)});
    ASSERT_TRUE(WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0)
        << threads << " " << run.Status << " " << run.Out;
    std::string want = "attached count=" + std::to_string(threads) + " base=1 rc=00000000\n";
    for (int left = threads - 1; left >= 0; --left) {
      want += "detached count=" + std::to_string(left) + " base=" + (left > 0 ? "1" : "0") +
              " rc=00000000\n";
    }
    EXPECT_EQ(run.Out, want) << threads;
  }
  EXPECT_EQ(apab()->AttachCount, 1u);
}

TEST_F(Running, AnAreaBuiltForAnEarlierCatalogueSetIsRebuiltAtTheNextAttach) {
  APAB* p = apab();
  void* base = p->BaseBlock;
  const HMTX catalogue = p->CatalogueMutex;
  // As if the set the area was built for had gone and come back elsewhere.
  static char earlier[64];
  p->BaseBlock = reinterpret_cast<AOCBase*>(earlier);
  p->AttachCount = 7;
  p->CurrentTable = nullptr;
  p->OriginalTable = nullptr;
  OtherThread other(context_);
  EXPECT_EQ(other.attach(), 0u);
  EXPECT_EQ(p->BaseBlock, base);
  EXPECT_EQ(p->AttachCount, 1u);
  EXPECT_EQ(memcmp(p->EyeCatcher, "APAB", 4), 0);
  EXPECT_TRUE(xcsSameHQC(p->CatalogueMutex, catalogue));
  EXPECT_NE(p->CurrentTable, nullptr);
  EXPECT_NE(p->OriginalTable, nullptr);
  EXPECT_EQ(other.detach(), 0u);
  p->AttachCount = 1;  // the fixture's own thread is attached as well
}

// ---------------------------------------------------------------------------
// Queues and messages.

class Queues : public Running {
 protected:
  QHandle defineQueue(const std::string& name) { return facadetest::defineQueue(td(), name); }
  LQH* entry(const QHandle& h) { return zslBlock<LQH>(h); }
  ATAB* atab() { return static_cast<ATAB*>(td()->DataThreadBlock); }

  template <class Fn>
  xcsRC locked(const QHandle& h, Fn call, KernelCallerContext* c = nullptr) {
    return facadetest::locked(c != nullptr ? c : td(), h, call);
  }
  xcsRC put(const QHandle& h, const std::string& data, u32 persistence, u32 options = 0) {
    return facadetest::put(td(), h, data, persistence, options);
  }
  using Got = facadetest::Got;
  Got get(const QHandle& h, u32 options = 0, HQC cursor = NULL_HQC,
          KernelCallerContext* c = nullptr) {
    return facadetest::get(c != nullptr ? c : td(), h, options, cursor);
  }
  std::vector<std::string> drain(const QHandle& h) { return facadetest::drain(td(), h); }
};

TEST_F(Queues, MessagesArePutGotBrowsedAndPurged) {
  const QHandle q = defineQueue("MSG.Q");
  ASSERT_EQ(put(q, "persistent one", 1), 0u);
  ASSERT_EQ(put(q, "plain two", 0), 0u);
  ASSERT_EQ(put(q, "persistent three", 1), 0u);
  EXPECT_EQ(aqWord(entry(q)->Attributes, aqa::CurrentDepth), 3u);

  // A browse walks them in order and removes nothing.
  HQC cursor = NULL_HQC;
  ASSERT_EQ(locked(q, [&] { return apiBrowseCreate(td(), q, &cursor); }), 0u);
  std::vector<std::string> seen;
  for (u32 options = aqgo::BrowseFirst;; options = aqgo::BrowseNext) {
    const Got g = get(q, options, cursor);
    if (g.Code != 0) {
      EXPECT_EQ(g.Code, kNoMessage);
      break;
    }
    seen.push_back(g.Data);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"persistent one", "plain two", "persistent three"}));
  // A browse lock hides the message under the cursor from a get until it
  // is unlocked.
  Got locked1 = get(q, aqgo::BrowseFirst | aqgo::Lock, cursor);
  ASSERT_EQ(locked1.Code, 0u);
  EXPECT_EQ(locked1.Data, "persistent one");
  EXPECT_EQ(get(q).Data, "plain two");
  ASSERT_EQ(locked(q, [&] { return apiBrowseUnlock(td(), q, cursor); }), 0u);
  ASSERT_EQ(locked(q, [&] { return apiBrowseDelete(td(), q, cursor); }), 0u);

  EXPECT_EQ(drain(q), (std::vector<std::string>{"persistent one", "persistent three"}));
  EXPECT_EQ(aqWord(entry(q)->Attributes, aqa::CurrentDepth), 0u);

  // A purge of the queue, unloaded, empties it of both kinds.
  ASSERT_EQ(put(q, "four", 1), 0u);
  ASSERT_EQ(put(q, "five", 0), 0u);
  ASSERT_EQ(locked(q, [&] { return apiUnloadQueue(td(), q); }), 0u);
  ASSERT_EQ(locked(q, [&] { return apiPurgeQueue(td(), q); }), 0u);
  ASSERT_EQ(locked(q, [&] { return apiLoadQueue(td(), q); }), 0u);
  EXPECT_EQ(aqWord(entry(q)->Attributes, aqa::CurrentDepth), 0u);
  EXPECT_TRUE(drain(q).empty());
  EXPECT_EQ(entry(q)->Detail.Flags & aocFLAG_DAMAGED, 0u);
}

TEST_F(Queues, DamageTheQueueLayerFindsMarksTheObjectAndTheNextLockIsWounded) {
  QHandle q = defineQueue("HURT.Q");
  ASSERT_EQ(put(q, "kept", 1), 0u);
  const std::string file = path(entry(q)->Detail.RealName);
  // The queue manager ends, and the message record's eyecatcher on file is
  // broken before it starts again.
  ASSERT_EQ(apiTerminate(td()), 0u);
  ASSERT_EQ(shutdown(1), 0u);
  apiTerminate(td());
  std::string bytes = qftest::fileBytes(file);
  const size_t at = bytes.find("AQRH");
  ASSERT_NE(at, std::string::npos);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("XXXX", 4);
  }
  ASSERT_EQ(startup(), 0u);
  ASSERT_EQ(apiInitialise(td()), 0u);
  u8 attrs[aocATTR_MAX] = {};
  ASSERT_EQ(apiEnquireObject(td(), cattest::objName("HURT.Q").data(), aocTYPE_LOCAL_QUEUE, attrs,
                             &q, 0),
            0u);
  const int messages = cattest::damageMessages("HURT.Q", "queue");
  EXPECT_EQ(locked(q, [&] { return apiLoadQueue(td(), q); }), kDamaged);
  EXPECT_NE(entry(q)->Detail.Flags & aocFLAG_DAMAGED, 0u);
  EXPECT_EQ(cattest::damageMessages("HURT.Q", "queue"), messages + 1);
  // The next lock hands it out wounded, with the lock held.
  EXPECT_EQ(apiLockQHandle(td(), q, 1), kWounded);
  EXPECT_EQ(atab()->QLockCount, 1);
  EXPECT_EQ(apiUnlockQHandle(td(), q, 1), 0u);
  EXPECT_EQ(atab()->QLockCount, 0);
  EXPECT_EQ(atab()->LockFlags, 0u);
}

// ---------------------------------------------------------------------------
// Objects of the kinds the kernel defines, through the facade's object
// calls alone, with the thread's lock words checked after every step.

struct ObjectCase {
  const char* Name;
  u32 Type;
  u32 At, Width;  // the attribute bytes the update changes
};

class Objects : public Queues, public ::testing::WithParamInterface<ObjectCase> {
 protected:
  void expectNoLocks(const char* step) {
    EXPECT_EQ(atab()->LockFlags, 0u) << step;
    EXPECT_EQ(atab()->QLockCount, 0) << step;
  }
  // The object's attribute record found by name (for a namelist its names
  // are copied to names).
  xcsRC enquire(u32 type, std::vector<u8>* attrs, std::string* names, QHandle* h, u32 mode = 0) {
    attrs->assign(aocATTR_MAX, 0);
    names->assign(4 * aocNAME_LEN, '\0');
    char* to = names->data();
    memcpy(attrs->data() + aocATTR_NAMES_ADDRESS, &to, sizeof to);
    return apiEnquireObject(td(), cattest::objName("OBJ.X").data(), type, attrs->data(), h, mode);
  }
};

TEST_P(Objects, AreCreatedEnquiredUpdatedAndDeletedLeavingNoLockBehind) {
  const ObjectCase& c = GetParam();
  std::string names;
  const std::vector<u8> a = c.Type == aocTYPE_NAMELIST
                                ? daptest::namelist("OBJ.X", {"ONE", "TWO"}, &names)
                                : daptest::attributes(c.Type, "OBJ.X");
  u8 creator[52] = {};
  memcpy(creator, "vkm         ", 12);
  QHandle h = NULL_HSHMEMB;
  ASSERT_EQ(apiCreateObject(td(), a.data(), c.Type, creator, &h), 0u);
  // The new entry's mutex, and only it, is left to the caller.
  EXPECT_EQ(atab()->LockFlags, atabLOCK_ENTRY);
  EXPECT_EQ(atab()->QLockCount, 1);
  ASSERT_EQ(apiUnlockQHandle(td(), h, 1), 0u);
  expectNoLocks("create");
  const LQH* e = entry(h);
  ASSERT_NE(e, nullptr);
  const std::string file = path(e->Detail.RealName);
  ASSERT_TRUE(std::filesystem::exists(file));

  std::vector<u8> got;
  std::string gotNames;
  QHandle found = NULL_HSHMEMB;
  ASSERT_EQ(enquire(c.Type, &got, &gotNames, &found), 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(found, h));
  EXPECT_EQ(memcmp(got.data() + aocATTR_NAME, a.data() + aocATTR_NAME, aocNAME_LEN), 0);
  EXPECT_EQ(memcmp(got.data() + c.At, a.data() + c.At, c.Width), 0);
  if (c.Type == aocTYPE_NAMELIST) {
    EXPECT_EQ(gotNames.substr(0, names.size()), names);
  }
  expectNoLocks("enquire");

  // An update as the kernel's alter makes it: under the catalogue lock and
  // the entry mutex.
  std::vector<u8> changed = got;
  for (u32 i = 0; i < c.Width; ++i) changed[c.At + i] = static_cast<u8>('a' + i % 26);
  ASSERT_EQ(apiLockQHandle(td(), h, 3), 0u);
  EXPECT_EQ(apiUpdateObject(td(), h, changed.data()), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), h, 3), 0u);
  expectNoLocks("update");
  ASSERT_EQ(enquire(c.Type, &got, &gotNames, &found), 0u);
  EXPECT_EQ(memcmp(got.data() + c.At, changed.data() + c.At, c.Width), 0);
  if (c.Type == aocTYPE_NAMELIST) {
    EXPECT_EQ(gotNames.substr(0, names.size()), names);
  }
  // And it is on file, where the record starts at its name less 8 bytes.
  const std::string bytes = qftest::fileBytes(file);
  const size_t name = bytes.find(cattest::objName("OBJ.X"));
  ASSERT_NE(name, std::string::npos);
  ASSERT_GE(name, aocATTR_NAME);
  EXPECT_EQ(bytes.substr(name - aocATTR_NAME + c.At, c.Width),
            std::string(reinterpret_cast<const char*>(changed.data()) + c.At, c.Width));

  // The deletion: the enquiry that keeps the catalogue lock, then the
  // deletion, which releases it.
  ASSERT_EQ(enquire(c.Type, &got, &gotNames, &found, 2), 0u);
  EXPECT_EQ(atab()->LockFlags, atabLOCK_CATALOGUE);
  ASSERT_EQ(apiDeleteObject(td(), found), 0u);
  expectNoLocks("delete");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(enquire(c.Type, &got, &gotNames, &found), kNotFound);
  expectNoLocks("enquire after the deletion");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Objects,
    ::testing::Values(ObjectCase{"LocalQueue", aocTYPE_LOCAL_QUEUE, qotest::kMaxDepth, 4},
                      ObjectCase{"Process", aocTYPE_PROCESS, 56, 64},
                      ObjectCase{"Namelist", aocTYPE_NAMELIST, 56, 64}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Units of work: messages got under syncpoint by the fixture's thread and
// by more connections of this process.

constexpr u32 kLocal = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
constexpr u32 kGetSyncpoint = 0x2;

class Work : public Queues {
 protected:
  void SetUp() override {
    Queues::SetUp();
    if (HasFatalFailure()) return;
    td()->ContextFlags = kLocal;
  }
  xcsRC syncpoint(u32 action, const XTranid* id = nullptr) {
    return apiSyncPoint(td(), id, atmRMID_OWN, 0, action);
  }
  // What a connection of another thread gets from q, until it is empty.
  std::vector<std::string> othersGet(const QHandle& q) {
    std::vector<std::string> out;
    std::thread([&] {
      KernelCallerContext c = contextLike(context_);
      ASSERT_EQ(apiInitialise(&c), 0u);
      for (Got g = get(q, 0, NULL_HQC, &c); g.Code == 0; g = get(q, 0, NULL_HQC, &c)) {
        out.push_back(g.Data);
      }
      EXPECT_EQ(apiTerminate(&c), 0u);
    }).join();
    return out;
  }
  // A unit of work that holds one got message of a new queue.
  QHandle active(const std::string& name) {
    const QHandle q = defineQueue(name);
    EXPECT_EQ(put(q, "held", 1), 0u);
    EXPECT_EQ(apiSyncPointCheck(td()), 0u);
    EXPECT_EQ(get(q, kGetSyncpoint).Code, 0u);
    EXPECT_EQ(apiQueryActive(td()), kStillActive);
    return q;
  }
};

TEST_F(Work, SyncpointOfTheThreadsOwnUnitOfWorkMapsTheOutcome) {
  // None there: both outcomes are done.
  EXPECT_EQ(syncpoint(atmSP_COMMIT), 0u);
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
  // One with work: either outcome ends it.
  int n = 0;
  for (u32 action : {atmSP_COMMIT, atmSP_ROLLBACK}) {
    active("MAP.Q" + std::to_string(++n));
    EXPECT_EQ(syncpoint(action), 0u) << action;
    EXPECT_EQ(apiQueryActive(td()), 0u) << action;
  }
  // A named unit of work: the transaction layer's code as it stands.
  XTranid unknown{};
  memset(&unknown, 0x5A, sizeof unknown);
  const xcsRC direct = atmSyncPoint(td(), &unknown, atmRMID_OWN, 0, atmSP_COMMIT);
  EXPECT_NE(direct, 0u);
  EXPECT_EQ(syncpoint(atmSP_COMMIT, &unknown), direct);
}

// A unit of work that the transaction layer holds to rollback only: the
// commit rolls it back and the facade answers backed out; a back-out in
// the same state answers 0.  Either way it has ended.
TEST_F(Work, ACommitThatTheTransactionLayerRollsBackAnswersBackedOut) {
  int n = 0;
  for (u32 action : {atmSP_COMMIT, atmSP_ROLLBACK}) {
    active("RBONLY.Q" + std::to_string(++n));
    ATXN* r = zslBlock<ATXN>(atmThreadData(td())->CurrentTran);
    ASSERT_NE(r, nullptr) << action;
    r->State |= atxnROLLBACK_ONLY;
    EXPECT_EQ(syncpoint(action), action == atmSP_COMMIT ? lrcW_BACKED_OUT : 0u) << action;
    EXPECT_EQ(apiQueryActive(td()), 0u) << action;
  }
}

TEST_F(Work, ADetachWithAUnitOfWorkActiveIsRefusedUntilItEnds) {
  active("UOW.DETACH");
  void* anchor = td()->DataThreadBlock;
  EXPECT_EQ(apiTerminate(td()), kStillActive);
  EXPECT_EQ(td()->DataThreadBlock, anchor);
  EXPECT_EQ(apab()->AttachCount, 1u);
  // The kernel backs the unit of work out; then the detach goes through.
  ASSERT_EQ(apiInitialise(td()), 0u);
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
  EXPECT_EQ(apiQueryActive(td()), 0u);
  EXPECT_EQ(apiTerminate(td()), 0u);
  EXPECT_EQ(td()->DataThreadBlock, nullptr);
}

TEST_F(Work, AControlledShutdownWaitsForTheUnitOfWorkAndAnImmediateOneDoesNot) {
  const QHandle q = active("UOW.SHUT");
  const std::set<int> running = segments();
  EXPECT_EQ(apiShutdown(td(), 0), kStillActive);
  EXPECT_EQ(asab().StateFlags & kStarted, kStarted);
  EXPECT_NE(asab().StateFlags & asabSTATE_SHUTTING_DOWN, 0u);
  EXPECT_EQ(segments(), running);
  // The layer still works.
  EXPECT_EQ(put(q, "after", 0), 0u);
  EXPECT_EQ(get(q).Data, "after");

  EXPECT_EQ(shutdown(1), 0u);
  EXPECT_EQ(asab().StateFlags, 0u);
  for (const HSHMEMS& s : {asab().CatalogueSet, asab().QueueSet, asab().TranSet}) {
    EXPECT_TRUE(xcsIsNullHSHMEMS(s));
  }
  EXPECT_EQ(added(segmentsBefore_, segments()), std::set<int>{});
  EXPECT_EQ(added(semaphoresBefore_, semaphores()), std::set<int>{});
  apiTerminate(td());
}

// Messages put in a unit of work, or got in one, persistent or not, are
// the unit's until it ends: another connection finds neither meanwhile.
// Put ones reach it after a commit and got ones come back after a back-out;
// the other outcome leaves it nothing.
TEST_F(Work, MessagesOfAUnitOfWorkReachOthersByItsOutcome) {
  struct Case {
    const char* Name;
    bool Put;     // put in the unit of work; else got in it
    u32 Returns;  // the outcome that hands both to the other connection
  };
  const Case cases[] = {{"UOW.PUT", true, atmSP_COMMIT}, {"UOW.GET", false, atmSP_ROLLBACK}};
  for (const Case& c : cases) {
    const QHandle q = defineQueue(c.Name);
    for (u32 action : {atmSP_ROLLBACK, atmSP_COMMIT}) {
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(action));
      if (!c.Put) {
        ASSERT_EQ(put(q, "persistent", 1), 0u);
        ASSERT_EQ(put(q, "plain", 0), 0u);
      }
      ASSERT_EQ(apiSyncPointCheck(td()), 0u);
      if (c.Put) {
        ASSERT_EQ(put(q, "persistent", 1, aqhPUT_SYNCPOINT), 0u);
        ASSERT_EQ(put(q, "plain", 0, aqhPUT_SYNCPOINT), 0u);
      } else {
        const Got first = get(q, kGetSyncpoint), second = get(q, kGetSyncpoint);
        EXPECT_EQ(first.Data, "persistent");
        EXPECT_EQ(first.Persistence, 1u);
        EXPECT_EQ(second.Data, "plain");
        EXPECT_EQ(second.Persistence, 0u);
      }
      EXPECT_EQ(apiQueryActive(td()), kStillActive);
      EXPECT_TRUE(othersGet(q).empty());
      ASSERT_EQ(syncpoint(action), 0u);
      EXPECT_EQ(apiQueryActive(td()), 0u);
      const std::vector<std::string> after = othersGet(q);
      if (action == c.Returns) {
        EXPECT_EQ(after, (std::vector<std::string>{"persistent", "plain"}));
      } else {
        EXPECT_TRUE(after.empty());
      }
    }
    EXPECT_EQ(aqWord(entry(q)->Attributes, aqa::CurrentDepth), 0u) << c.Name;
    EXPECT_EQ(aqWord(entry(q)->Attributes, aqa::Uncommitted), 0u) << c.Name;
  }
}

// Two connections, each with a unit of work over the same two queues taken
// in opposite orders, again and again: every commit goes through.
TEST_F(Work, TwoConnectionsTouchingTwoQueuesInOppositeOrdersBothCommit) {
  constexpr int kRounds = 20;
  const QHandle q[2] = {defineQueue("ORDER.ONE"), defineQueue("ORDER.TWO")};
  for (int i = 0; i < 2 * kRounds; ++i) {
    for (const QHandle& h : q) ASSERT_EQ(put(h, "m" + std::to_string(i), 1), 0u);
  }
  std::atomic<int> committed{0};
  auto connection = [&](int first) {
    KernelCallerContext c = contextLike(context_);
    c.ContextFlags = kLocal;
    ASSERT_EQ(apiInitialise(&c), 0u);
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(apiSyncPointCheck(&c), 0u);
      for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(get(q[(first + k) % 2], kGetSyncpoint, NULL_HQC, &c).Code, 0u) << round;
      }
      ASSERT_EQ(apiSyncPoint(&c, nullptr, atmRMID_OWN, 0, atmSP_COMMIT), 0u) << round;
      ++committed;
    }
    EXPECT_EQ(apiTerminate(&c), 0u);
  };
  std::thread a(connection, 0), b(connection, 1);
  a.join();
  b.join();
  EXPECT_EQ(committed.load(), 2 * kRounds);
  for (const QHandle& h : q) EXPECT_TRUE(drain(h).empty());
}

}  // namespace
