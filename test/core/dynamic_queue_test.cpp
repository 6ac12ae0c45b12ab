// Dynamic queues made from model queues through the facade's open sequence
// on a started queue manager with a real log: names from templates, the
// ghost pool that keeps a deleted queue's file for the next queue of its
// model (also across a clean restart, with the spare counts in
// qmstatus.ini), the rules that destroy instead (model gone, pool full,
// names too long), the checkpoint's resize of the pools, zombies that units
// of work still hold, and temporary queues at restart.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "atm.h"
#include "coretest.h"
#include "datalayer_support.h"
#include "facade_support.h"
#include "queueops_support.h"
#include "tmx.h"

namespace {

using cattest::objName;

constexpr xcsRC kNotFound = lrcE_UNKNOWN_OBJECT_NAME, kNameError = lrcE_DYNAMIC_Q_NAME_ERROR,
                kAlreadyExists = lrcE_OBJECT_ALREADY_EXISTS;
constexpr u32 kQuiescing = 4;

class DynamicQueues : public facadetest::Running {
 protected:
  void SetUp() override {
    Running::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(almStopCheckPoint(td()), 0u);
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    model_ = defineModel("DYN.MODEL", 2);
  }
  void TearDown() override {
    if (labpSessionAnchor != nullptr) labpSessionAnchor->StatusBlock.Status = zslSTATUS_RUNNING;
    Running::TearDown();
  }

  static LQH* entry(const QHandle& h) { return zslBlock<LQH>(h); }
  QHandle defineModel(const std::string& name, u32 definitionType) {
    std::vector<u8> a = daptest::attributes(aocTYPE_MODEL_QUEUE, name);
    memcpy(a.data(), aqqEYE_MODEL, 4);  // the queue file's model record
    aocSetAttrWord(a.data(), aocATTR_Q_DEFINITION_TYPE, definitionType);
    aocSetAttrWord(a.data(), qotest::kMaxDepth, 1000);
    const AOCCreator c = daptest::creator();
    QHandle h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(td(), a.data(), aocTYPE_MODEL_QUEUE, &c, &h), 0u) << name;
    EXPECT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    return h;
  }
  QHandle defineLocal(const std::string& name) {
    std::vector<u8> a = daptest::attributes(aocTYPE_LOCAL_QUEUE, name);
    const AOCCreator c = daptest::creator();
    QHandle h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(td(), a.data(), aocTYPE_LOCAL_QUEUE, &c, &h), 0u) << name;
    EXPECT_EQ(apiUnlockQHandle(td(), h, apiLOCK_ENTRY), 0u);
    return h;
  }
  // The kernel's open of a model queue: the model locked, the zombie raised,
  // the queue made; the new entry released.
  xcsRC open(const QHandle& model, const std::string& nameTemplate, QHandle* q,
             std::string* name = nullptr) {
    xcsRC rc = apiLockQHandle(td(), model, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    char made[aocNAME_LEN];
    rc = apiRaiseZombieQueue(td(), model, objName(nameTemplate).data(), q, made);
    if (rc != 0) return rc;
    if (name != nullptr) name->assign(made, aocNAME_LEN);
    const AOCCreator c = daptest::creator();
    rc = apiCreateDynamicQueue(td(), model, *q, &c);
    if (rc != 0) return rc;
    rc = apiLoadQueue(td(), *q);
    return zutWorse(rc, apiUnlockQHandle(td(), *q, apiLOCK_ENTRY));
  }
  QHandle open(const std::string& nameTemplate = "DYN.*") {
    QHandle q = NULL_HSHMEMB;
    EXPECT_EQ(open(model_, nameTemplate, &q), 0u) << nameTemplate;
    return q;
  }
  // The kernel's close with deletion: the queue unloaded by its last
  // opener, then deleted under the catalogue lock and the hold ended.
  xcsRC remove(const QHandle& q) {
    xcsRC rc = apiLockQHandle(td(), q, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    rc = zutWorse(apiUnloadQueue(td(), q), apiUnlockQHandle(td(), q, apiLOCK_ENTRY));
    if (rc != 0) return rc;
    rc = apiLockQHandle(td(), q, apiLOCK_CATALOGUE);
    if (rc != 0) return rc;
    rc = apiDeleteDynamicQueue(td(), q);
    if (rc != 0) {
      apiUnlockQHandle(td(), q, apiLOCK_CATALOGUE);
      return rc;
    }
    return apiDeleteZombieQueue(td(), q);
  }
  xcsRC find(const std::string& name, LQH** e = nullptr) {
    QHandle h = NULL_HSHMEMB;
    const xcsRC rc = apiEnquireObject(td(), objName(name).data(), aocTYPE_ANY_QUEUE, nullptr, &h, 0);
    if (e != nullptr) *e = rc == 0 ? entry(h) : nullptr;
    return rc;
  }
  LQH* byQid(const QID& qid) {
    cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
    LQH* e = nullptr;
    return aotLocateEntryByQid(td(), qid.Hash, qid.Uid, &e, 0) == 0 ? e : nullptr;
  }
  AOCG* pool(const QHandle& model) {
    const LQH* m = entry(model);
    return xcsIsNullHSHMEMB(m->Detail.GhostLink) ? nullptr : zslBlock<AOCG>(m->Detail.GhostLink);
  }
  // The index entry in the slot.
  AOIE indexEntry(u32 slot) {
    const std::string f = vkmtest::readFile(path("qmanager/QVKMOBJCAT"));
    AOIE ie{};
    const size_t at = aoiEntryOffset(slot);
    if (at + sizeof ie <= f.size()) memcpy(&ie, f.data() + at, sizeof ie);
    return ie;
  }
  bool slotUsed(u32 slot) {
    const std::string f = vkmtest::readFile(path("qmanager/QVKMOBJCAT"));
    const size_t at = aoiSegmentOffset(slot / aoiSLOTS) + 4 + slot % aoiSLOTS;
    return at < f.size() && f[at] == 'I';
  }
  static std::string ghostName(const QID& model, const QID& own) {
    char n[80];
    snprintf(n, sizeof n, "!!GHOST!%X!%d!%X!%d", model.Hash, static_cast<int>(model.Uid), own.Hash,
             static_cast<int>(own.Uid));
    return n;
  }
  bool fileOf(const LQH* e) { return std::filesystem::exists(path(e->Detail.RealName)); }
  void putOne(const QHandle& q, const std::string& text, u32 options = 0) {
    qotest::Header h(1);
    ASSERT_EQ(qotest::put(td(), entry(q), h, text, options), 0u) << text;
  }
  // One message inside the thread's unit of work; false when
  // the queue layer cannot do that yet (it reports an unexpected error).
  bool putInUnitOfWork(const QHandle& q) {
    EXPECT_EQ(apiSyncPointCheck(td()), 0u);  // the unit of work begun
    qotest::Header h(0);
    const xcsRC rc = qotest::put(td(), entry(q), h, "uncommitted", aqhPUT_SYNCPOINT);
    EXPECT_TRUE(rc == 0 || rc == lrcE_UNEXPECTED_ERROR) << std::hex << rc;
    return rc == 0;
  }
  u32 uncommitted(const LQH* e) { return aocAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED); }
  void setStatus(u32 status) { labpSessionAnchor->StatusBlock.Status = status; }
  // The tests take their checkpoints themselves, so every start of the
  // queue manager here stops its checkpoint program at once: only one
  // checkpoint runs at a time, and none comes between a test's steps.
  xcsRC checkpoint() { return aocPerformCheckpoint(td()); }
  // A clean restart: shut down, started again, the thread attached.
  xcsRC restart() {
    apiTerminate(td());
    xcsRC rc = apiShutdown(td(), 0);
    apiTerminate(td());
    if (rc == 0) rc = startup();
    // The checkpoint program is stopped by an attached thread: the start
    // leaves the thread detached, and a detached stop finds no log manager
    // and leaves the program running.
    if (rc == 0) rc = apiInitialise(td());
    if (rc == 0) rc = almStopCheckPoint(td());
    return rc;
  }
  // A restart after every process of the queue manager was killed: its
  // shared memory gone with them, files and log as they were left, and a
  // new process starting it again.
  xcsRC crashRestart() {
    almStopCheckPoint(td());  // the crash ends every process of the queue manager
    tmxShutdown();
    tmxpProcess = TMProcessArea{};
    xcsTerminate(subpool_, xcsTERM_DESTROY);
    labpSessionAnchor = nullptr;
    labpProcessAnchor = nullptr;
    aqipGData = nullptr;  // the queue layer's view of the heap that went
    xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, facadetest::kQMgrAttributes, dir_.c_str(),
                             cattest::dataRoot(), &subpool_);
    LSAB* a = nullptr;
    if (rc == 0) {
      rc = zslCreateSessionAnchor(subpool_, cattest::dataRoot(), dir_.c_str(), dir_.c_str(),
                                  zslSTATUS_RUNNING, &a);
    }
    HSHMEMS set{};
    if (rc == 0) rc = zutCreateProcessAnchor(subpool_, &set);
    context_ = fresh();
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    if (rc == 0) rc = startup();
    // The checkpoint program is stopped by an attached thread: the start
    // leaves the thread detached, and a detached stop finds no log manager
    // and leaves the program running.
    if (rc == 0) rc = apiInitialise(td());
    if (rc == 0) rc = almStopCheckPoint(td());
    return rc;
  }
  // The model's handle after a restart.
  QHandle modelNamed(const std::string& name) {
    QHandle h = NULL_HSHMEMB;
    EXPECT_EQ(apiEnquireObject(td(), objName(name).data(), aocTYPE_MODEL_QUEUE, nullptr, &h, 0), 0u);
    return h;
  }
  std::string statusIni() { return vkmtest::readFile(path("qmstatus.ini")); }

  QHandle model_{};
};

// ---------------------------------------------------------------------------
// Names from templates.

// The tag digits the next name of this thread gets: the common services
// hand a thread's tags out 16 apart within a batch.
std::string nextDigits(HSUBPOOL subpool) {
  xcsUNIQUETAG t{};
  for (;;) {
    EXPECT_EQ(xcsGetUniqueTag(&t, subpool), 0u);
    if ((t.Counter & 0xFFF) >= 16 && ((t.Counter + 16) & 0xFFF) >= 16) break;
  }
  char d[17];
  snprintf(d, sizeof d, "%08X%08X", t.Seconds, t.Counter + 16);
  return d;
}

struct TemplateCase {
  const char* Name;
  std::string Template;  // '*' where the digits go; ~ for none
  int Star;              // where the '*' is; -1 none
  std::vector<int> Taken;  // names that exist: -1 the digits alone, 0..7 with that suffix
  xcsRC Code;
  int Suffix;  // the suffix the made name carries: -1 none
};

TEST_F(DynamicQueues, NamesFromTemplatesFollowTheDigitsAndSuffixRules) {
  const auto at = [](int star) {
    std::string t(static_cast<size_t>(star), 'T');
    t[0] = 'P';
    return t + "*";
  };
  const std::vector<TemplateCase> cases = {
      {"digits after the prefix, first attempt", "APP.*", 4, {}, 0, -1},
      {"the digits taken: a suffix 0 after them", "APP.*", 4, {-1}, 0, 0},
      {"every attempt taken", "APP.*", 4, {-1, 0, 1, 2, 3, 4, 5, 6, 7}, kAlreadyExists, -1},
      {"star at 31: the suffix is the last character", at(31), 31, {-1}, 0, 0},
      {"star at 32: the digits fill the name", at(32), 32, {}, 0, -1},
      {"star at 32 taken: one attempt only", at(32), 32, {-1}, kAlreadyExists, -1},
      {"star at 33: refused", at(33), 33, {}, kNameError, -1},
      {"no star: the name as it is", "FIXED.NAME", -1, {}, 0, -1},
      {"no star, existing: one attempt", "FIXED.TAKEN", -1, {-1}, kAlreadyExists, -1},
      {"characters after the star", "APP.*X", 4, {}, kNameError, -1},
      {"an invalid character", "APP;*", 4, {}, kNameError, -1},
  };
  for (const TemplateCase& c : cases) {
    const std::string digits = c.Star >= 0 ? nextDigits(subpool_) : "";
    const auto nameWith = [&](int suffix) {
      std::string n = c.Template;
      if (c.Star >= 0) {
        n = n.substr(0, static_cast<size_t>(c.Star)) + digits;
        if (suffix >= 0) n += static_cast<char>('0' + suffix);
      }
      return objName(n);
    };
    for (int s : c.Taken) defineLocal(nameWith(s));
    QHandle q = NULL_HSHMEMB;
    std::string made;
    EXPECT_EQ(open(model_, c.Template, &q, &made), c.Code) << c.Name;
    EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u) << c.Name;
    EXPECT_EQ(apiThreadAnchor(td())->QLockCount, 0) << c.Name;
    if (c.Code != 0) continue;
    EXPECT_EQ(made, nameWith(c.Suffix)) << c.Name;
    LQH* e = nullptr;
    EXPECT_EQ(find(made, &e), 0u) << c.Name;
    EXPECT_EQ(e, entry(q)) << c.Name;
    EXPECT_EQ(aocAttrWord(e->Attributes, aocATTR_Q_TYPE), 1u) << c.Name;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_ZOMBIE | aocFLAG_HELD | aocFLAG_CREATING | aocFLAG_FINAL),
              0u)
        << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Ghost pools.

// Deleted while its model exists, a permanent dynamic queue keeps its entry
// and file as a ghost under its ghost name, which the index records with
// letter 'G'; the next queue of the model takes them under its own name.
TEST_F(DynamicQueues, ADeletedQueueIsPooledAsAGhostAndReusedByTheNextOpen) {
  std::string name;
  QHandle q = NULL_HSHMEMB;
  ASSERT_EQ(open(model_, "DYN.*", &q, &name), 0u);
  LQH* e = entry(q);
  const QID own = e->Detail.Qid;
  const QID model = entry(model_)->Detail.Qid;
  const std::string file = e->Detail.RealName;
  EXPECT_EQ(file, "queues/" + ghostName(model, own) + "/q");
  putOne(q, "one");
  EXPECT_EQ(qotest::get(td(), e).Data, "one");

  ASSERT_EQ(remove(q), 0u);
  EXPECT_EQ(find(name), kNotFound);
  EXPECT_EQ(byQid(own), e);
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_POOLED | aocFLAG_REUSABLE | aocFLAG_ZOMBIE),
            aocFLAG_POOLED | aocFLAG_REUSABLE);
  EXPECT_EQ(std::string(e->ObjName, strnlen(e->ObjName, aocNAME_LEN)), ghostName(model, own));
  const AOIE ie = indexEntry(e->Detail.IndexSlot);
  EXPECT_EQ(ie.QueueLetter, 'G');
  EXPECT_EQ(std::string(ie.Name, strnlen(ie.Name, aocNAME_LEN)), ghostName(model, own));
  EXPECT_TRUE(std::filesystem::exists(path(file)));
  ASSERT_NE(pool(model_), nullptr);
  EXPECT_EQ(pool(model_)->GhostCount, 1);
  EXPECT_EQ(pool(model_)->SpareCount, aocSPARE_NEW);

  std::string again;
  QHandle r = NULL_HSHMEMB;
  ASSERT_EQ(open(model_, "DYN.*", &r, &again), 0u);
  EXPECT_NE(again, name);
  EXPECT_EQ(entry(r), e);  // the ghost's entry block
  EXPECT_EQ(e->Detail.Qid.Uid, own.Uid);
  EXPECT_EQ(std::string(e->Detail.RealName), file);
  EXPECT_EQ(e->Detail.ReuseCount, 1u);
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_POOLED | aocFLAG_REUSABLE | aocFLAG_ZOMBIE), 0u);
  EXPECT_EQ(pool(model_)->GhostCount, 0);
  EXPECT_EQ(pool(model_)->GetsSatisfied, 1);
  const AOIE reused = indexEntry(e->Detail.IndexSlot);
  EXPECT_EQ(reused.QueueLetter, 'U');
  EXPECT_EQ(std::string(reused.Name, aocNAME_LEN), again);
  LQH* f = nullptr;
  EXPECT_EQ(find(again, &f), 0u);
  EXPECT_EQ(f, e);
  putOne(r, "two");
  EXPECT_EQ(qotest::get(td(), e).Data, "two");
}

// A model deleted meanwhile leaves nothing to pool the queue in: the queue
// is destroyed with its file and index entry.  The model's deletion
// destroys the ghosts in its pool the same way.
TEST_F(DynamicQueues, AQueueWhoseModelWasDeletedIsDestroyedAndSoAreTheModelsGhosts) {
  const QHandle q = open();
  const QHandle other = open();
  LQH* e = entry(q);
  const QID own = e->Detail.Qid;
  const std::string file = path(e->Detail.RealName);
  const u32 slot = e->Detail.IndexSlot;
  ASSERT_EQ(remove(other), 0u);
  LQH* ghost = entry(other);
  ASSERT_NE(ghost->Detail.Flags & aocFLAG_REUSABLE, 0u);
  const QID ghostQid = ghost->Detail.Qid;
  const std::string ghostFile = path(ghost->Detail.RealName);
  const u32 ghostSlot = ghost->Detail.IndexSlot;

  ASSERT_EQ(apiLockQHandle(td(), model_, apiLOCK_CATALOGUE), 0u);
  ASSERT_EQ(apiDeleteObject(td(), model_), 0u);
  EXPECT_EQ(byQid(ghostQid), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ghostFile));
  EXPECT_FALSE(slotUsed(ghostSlot));

  ASSERT_EQ(remove(q), 0u);
  EXPECT_EQ(byQid(own), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.substr(0, file.size() - 2)));
  EXPECT_FALSE(slotUsed(slot));
  EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u);
  EXPECT_EQ(apiThreadAnchor(td())->QLockCount, 0);
}

// A dynamic queue that names an initiation queue counts among its
// triggerers while it lives; pooled it counts no more, and its ghost's
// destruction later leaves the count of the queues that still name it.
TEST_F(DynamicQueues, AGhostNoLongerCountsAsATriggerer) {
  defineLocal("INIT.Q");
  std::vector<u8> a = daptest::attributes(aocTYPE_LOCAL_QUEUE, "NAMES.INIT");
  memcpy(a.data() + aocATTR_Q_INITQ_NAME, objName("INIT.Q").data(), aocNAME_LEN);
  const AOCCreator c = daptest::creator();
  QHandle other = NULL_HSHMEMB;
  ASSERT_EQ(apiCreateObject(td(), a.data(), aocTYPE_LOCAL_QUEUE, &c, &other), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), other, apiLOCK_ENTRY), 0u);
  std::vector<u8> m = daptest::attributes(aocTYPE_MODEL_QUEUE, "INIT.MODEL");
  memcpy(m.data(), aqqEYE_MODEL, 4);
  aocSetAttrWord(m.data(), aocATTR_Q_DEFINITION_TYPE, 2);
  memcpy(m.data() + aocATTR_Q_INITQ_NAME, objName("INIT.Q").data(), aocNAME_LEN);
  QHandle model = NULL_HSHMEMB;
  ASSERT_EQ(apiCreateObject(td(), m.data(), aocTYPE_MODEL_QUEUE, &c, &model), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), model, apiLOCK_ENTRY), 0u);
  LQH* init = nullptr;
  ASSERT_EQ(find("INIT.Q", &init), 0u);
  ASSERT_EQ(init->Detail.TriggererCount, 1u);

  QHandle q = NULL_HSHMEMB;
  ASSERT_EQ(open(model, "TRIG.*", &q), 0u);
  EXPECT_EQ(init->Detail.TriggererCount, 2u);
  ASSERT_EQ(remove(q), 0u);
  EXPECT_EQ(init->Detail.TriggererCount, 1u);
  ASSERT_EQ(open(model, "TRIG.*", &q), 0u);  // the ghost again
  EXPECT_EQ(init->Detail.TriggererCount, 2u);
  ASSERT_EQ(remove(q), 0u);
  ASSERT_EQ(apiLockQHandle(td(), model, apiLOCK_CATALOGUE), 0u);
  ASSERT_EQ(apiDeleteObject(td(), model), 0u);  // the ghost destroyed
  EXPECT_EQ(init->Detail.TriggererCount, 1u);
}

// While the queue manager runs, a pool holds at most its spare count and a
// further deletion destroys its queue; while it ends, every queue is pooled.
TEST_F(DynamicQueues, AFullPoolDestroysWhileRunningAndPoolsWhileEnding) {
  std::vector<QHandle> q;
  for (int i = 0; i < 4; ++i) q.push_back(open());
  ASSERT_EQ(remove(q[0]), 0u);
  pool(model_)->SpareCount = 2;
  ASSERT_EQ(remove(q[1]), 0u);
  EXPECT_EQ(pool(model_)->GhostCount, 2);
  LQH* third = entry(q[2]);
  const std::string file = third->Detail.RealName;
  const QID own = third->Detail.Qid;
  ASSERT_EQ(remove(q[2]), 0u);
  EXPECT_EQ(pool(model_)->GhostCount, 2);
  EXPECT_EQ(byQid(own), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path(file)));
  EXPECT_EQ(pool(model_)->PutRequests, 3);
  EXPECT_EQ(pool(model_)->PutsAccepted, 2);

  setStatus(kQuiescing);
  LQH* fourth = entry(q[3]);
  ASSERT_EQ(remove(q[3]), 0u);
  EXPECT_EQ(pool(model_)->GhostCount, 3);
  EXPECT_NE(fourth->Detail.Flags & aocFLAG_REUSABLE, 0u);
  EXPECT_TRUE(fileOf(fourth));
  EXPECT_EQ(pool(model_)->PutRequests, 3);  // offers while ending are not counted
}

// A ghost's name is its file's name: where the two QIDs' UIDs are 2^31 and
// more their signed form makes a name that does not fit an object name, and
// such a queue is destroyed rather than pooled, nothing of it left on disk.
TEST_F(DynamicQueues, AQueueWhoseGhostNameWouldNotFitIsDestroyedLeavingNothing) {
  {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    for (u32 b = 0; b < aocBUCKETS; ++b) {
      apab()->CurrentTable[b].NextUid = 0x80000000u;
      apab()->OriginalTable[b].NextUid = 0x80000000u;
    }
  }
  const QHandle model = defineModel("GHOSTLY.MODEL.WITH.A.LONG.HASH", 2);
  QHandle q = NULL_HSHMEMB;
  ASSERT_EQ(open(model, "GHOSTLY.QUEUE", &q), 0u);
  LQH* e = entry(q);
  const QID own = e->Detail.Qid;
  ASSERT_GE(own.Uid, 0x80000000u);
  ASSERT_GE(ghostName(entry(model)->Detail.Qid, own).size(), size_t{aocNAME_LEN});
  const std::string file = path(e->Detail.RealName);
  const std::string dir = file.substr(0, file.size() - 2);
  const u32 slot = e->Detail.IndexSlot;
  ASSERT_TRUE(std::filesystem::exists(file));
  putOne(q, "held");

  ASSERT_EQ(remove(q), 0u);
  EXPECT_EQ(byQid(own), nullptr);
  EXPECT_EQ(find("GHOSTLY.QUEUE"), kNotFound);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(slotUsed(slot));
  EXPECT_TRUE(pool(model) == nullptr || pool(model)->GhostCount == 0);
}

// ---------------------------------------------------------------------------
// The checkpoint's resize.

struct ResizeCase {
  const char* Name;
  i32 Gets, Satisfied, Puts, Accepted, Spare, Ghosts;
  i32 Expected;
};

// Each branch of the resize, on a pool whose counters are set as an
// interval would leave them; the counters start again at 0.
TEST_F(DynamicQueues, TheCheckpointResizesEachPoolByWhatItsIntervalSaw) {
  ASSERT_EQ(remove(open()), 0u);
  AOCG* g = pool(model_);
  ASSERT_NE(g, nullptr);
  const ResizeCase cases[] = {
      {"every take served, few ghosts: kept", 5, 5, 0, 0, 10, 1, 10},
      {"every take served, many ghosts: 8/10 of them", 5, 5, 0, 0, 30, 20, 16},
      {"takes unserved, no offer refused: grown by a tenth", 10, 4, 6, 6, 10, 1, 11},
      {"takes unserved, offers refused, demand above", 10, 0, 20, 10, 10, 1, 20},
      {"takes unserved, offers refused, demand not above", 10, 4, 6, 4, 10, 1, 11},
      {"never above a thousand", 10, 4, 6, 6, 1000, 1, 1000},
      {"no take yet nothing served", 0, 0, 3, 1, 7, 1, 7},
  };
  for (const ResizeCase& c : cases) {
    g->GetRequests = c.Gets, g->GetsSatisfied = c.Satisfied, g->PutRequests = c.Puts,
    g->PutsAccepted = c.Accepted, g->SpareCount = c.Spare, g->GhostCount = c.Ghosts;
    ASSERT_EQ(checkpoint(), 0u) << c.Name;
    EXPECT_EQ(g->SpareCount, c.Expected) << c.Name;
    EXPECT_EQ(g->GetRequests | g->GetsSatisfied | g->PutRequests | g->PutsAccepted, 0) << c.Name;
    g->GhostCount = 1;
  }
  // Restarting and ending leave the pools alone.
  for (u32 state : {asabSTATE_RESTARTING, asabSTATE_SHUTTING_DOWN}) {
    g->GetRequests = 10, g->GetsSatisfied = 4, g->PutRequests = 6, g->PutsAccepted = 6;
    g->SpareCount = 10;
    asab().StateFlags |= state;
    ASSERT_EQ(checkpoint(), 0u);
    asab().StateFlags &= ~state;
    EXPECT_EQ(g->SpareCount, 10);
    EXPECT_EQ(g->GetRequests, 10);
  }
  g->GetRequests = g->GetsSatisfied = g->PutRequests = g->PutsAccepted = 0;
}

// A pool left with more ghosts than its new spare count releases reusable
// ghosts from the top, each destroyed with its file.
TEST_F(DynamicQueues, ACheckpointReleasesSurplusGhostsFromTheTop) {
  std::vector<QHandle> q;
  for (int i = 0; i < 5; ++i) q.push_back(open());
  for (const QHandle& h : q) ASSERT_EQ(remove(h), 0u);
  AOCG* g = pool(model_);
  ASSERT_EQ(g->GhostCount, 5);
  LQH* top = entry(q[4]);
  const std::string topFile = top->Detail.RealName;
  const QID topQid = top->Detail.Qid;
  g->GetRequests = g->GetsSatisfied = 5;  // every take served: (8 x 5 + 9) / 10 = 4
  ASSERT_EQ(checkpoint(), 0u);
  EXPECT_EQ(g->SpareCount, 4);
  EXPECT_EQ(g->GhostCount, 4);
  EXPECT_EQ(byQid(topQid), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path(topFile)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fileOf(entry(q[i]))) << i;
}

// ---------------------------------------------------------------------------
// Restarts.

// A clean restart writes each pool's spare count into qmstatus.ini at
// shutdown, reads it back at start and pools the ghosts that the index
// kept; a line for a model that is gone is passed over.
TEST_F(DynamicQueues, GhostsAndSpareCountsSurviveACleanRestart) {
  const QHandle q = open();
  const QID own = entry(q)->Detail.Qid;
  const std::string file = entry(q)->Detail.RealName;
  ASSERT_EQ(remove(q), 0u);
  pool(model_)->SpareCount = 7;
  {
    std::FILE* f = std::fopen(path("qmstatus.ini").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "GhostPools:\n   NO.SUCH.MODEL=12\n");
    std::fclose(f);
  }
  ASSERT_EQ(restart(), 0u);
  const std::string ini = statusIni();
  EXPECT_NE(ini.find("GhostPools:"), std::string::npos) << ini;
  EXPECT_NE(ini.find("DYN.MODEL=7"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("NO.SUCH.MODEL"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("GhostPools:"), ini.rfind("GhostPools:")) << ini;

  model_ = modelNamed("DYN.MODEL");
  ASSERT_NE(pool(model_), nullptr);
  EXPECT_EQ(pool(model_)->SpareCount, 7);
  EXPECT_EQ(pool(model_)->GhostCount, 1);
  LQH* ghost = byQid(own);
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->Detail.Flags & (aocFLAG_POOLED | aocFLAG_REUSABLE),
            aocFLAG_POOLED | aocFLAG_REUSABLE);
  QHandle r = NULL_HSHMEMB;
  std::string name;
  ASSERT_EQ(open(model_, "DYN.*", &r, &name), 0u);
  EXPECT_EQ(entry(r), ghost);
  EXPECT_EQ(std::string(ghost->Detail.RealName), file);
  putOne(r, "after");
  EXPECT_EQ(qotest::get(td(), ghost).Data, "after");
}

// A spare count read back is a decimal number held to what a pool may
// have: at most 1000, and 0 for what is negative or no number.
TEST_F(DynamicQueues, SavedSpareCountsAreReadBackHeldToWhatAPoolMayHave) {
  ASSERT_EQ(remove(open()), 0u);
  const std::pair<const char*, i32> cases[] = {{"7", 7}, {"5000", 1000}, {"-3", 0}, {"abc", 0}};
  for (const auto& [text, expected] : cases) {
    apiTerminate(td());
    ASSERT_EQ(apiShutdown(td(), 0), 0u) << text;
    apiTerminate(td());
    std::string ini = statusIni();
    const size_t at = ini.find("DYN.MODEL=");
    ASSERT_NE(at, std::string::npos) << ini;
    const size_t end = ini.find('\n', at);
    ini.replace(at, end - at, std::string("DYN.MODEL=") + text);
    {
      std::FILE* f = std::fopen(path("qmstatus.ini").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(ini.c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(startup(), 0u) << text;
    ASSERT_EQ(apiInitialise(td()), 0u) << text;
    model_ = modelNamed("DYN.MODEL");
    ASSERT_NE(pool(model_), nullptr) << text;
    EXPECT_EQ(pool(model_)->SpareCount, expected) << text;
  }
}

// Temporary dynamic queues are gone after a clean restart: not found by
// name, their files back in their model's pool; with their model gone
// meanwhile nothing of them is left on disk.
TEST_F(DynamicQueues, TemporaryQueuesAreGoneAfterACleanRestart) {
  const QHandle kept = defineModel("TEMP.MODEL", 3);
  const QHandle lost = defineModel("TEMP.GONE", 3);
  QHandle t = NULL_HSHMEMB, u = NULL_HSHMEMB;
  std::string pooledName, goneName;
  ASSERT_EQ(open(kept, "TMP.*", &t, &pooledName), 0u);
  ASSERT_EQ(open(lost, "TMP.*", &u, &goneName), 0u);
  EXPECT_NE(entry(t)->Detail.Flags & aocFLAG_TEMPORARY, 0u);
  EXPECT_EQ(indexEntry(entry(t)->Detail.IndexSlot).QueueLetter, 'T');
  const QID pooledQid = entry(t)->Detail.Qid;
  const std::string pooledFile = path(entry(t)->Detail.RealName);
  const std::string goneFile = path(entry(u)->Detail.RealName);
  const u32 goneSlot = entry(u)->Detail.IndexSlot;
  ASSERT_EQ(apiLockQHandle(td(), lost, apiLOCK_CATALOGUE), 0u);
  ASSERT_EQ(apiDeleteObject(td(), lost), 0u);
  ASSERT_TRUE(std::filesystem::exists(goneFile));

  ASSERT_EQ(restart(), 0u);
  for (const std::string& n : {pooledName, goneName}) {
    cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
    LQH* e = nullptr;
    EXPECT_EQ(aouLocateEntry(td(), n.data(), aocNAME_LEN, aocTYPE_ANY_QUEUE, &e), kNotFound) << n;
  }
  LQH* ghost = byQid(pooledQid);
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->Detail.Flags & (aocFLAG_POOLED | aocFLAG_REUSABLE | aocFLAG_TEMPORARY),
            aocFLAG_POOLED | aocFLAG_REUSABLE | aocFLAG_TEMPORARY);
  EXPECT_TRUE(std::filesystem::exists(pooledFile));
  EXPECT_FALSE(std::filesystem::exists(goneFile));
  EXPECT_FALSE(slotUsed(goneSlot));
}

// After a crash the temporary queues left in the index are deleted at the
// start like after a clean end.
TEST_F(DynamicQueues, TemporaryQueuesAreGoneAfterARestartFromACrash) {
  const QHandle lost = defineModel("TEMP.GONE", 3);
  QHandle t = NULL_HSHMEMB;
  std::string name;
  ASSERT_EQ(open(lost, "TMP.*", &t, &name), 0u);
  const std::string file = path(entry(t)->Detail.RealName);
  const u32 slot = entry(t)->Detail.IndexSlot;
  ASSERT_EQ(apiLockQHandle(td(), lost, apiLOCK_CATALOGUE), 0u);
  ASSERT_EQ(apiDeleteObject(td(), lost), 0u);
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_EQ(crashRestart(), 0u);
  cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
  LQH* e = nullptr;
  EXPECT_EQ(aouLocateEntry(td(), name.data(), aocNAME_LEN, aocTYPE_ANY_QUEUE, &e), kNotFound);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(slotUsed(slot));
}

// ---------------------------------------------------------------------------
// Zombies.

// A temporary queue deleted while a unit of work holds one of its messages
// (a permanent one with uncommitted messages cannot be destroyed) stays a
// zombie: not found by name, never removed by a checkpoint, and removed
// when the unit of work ends, whether it commits or backs out.
TEST_F(DynamicQueues, AZombieLastsUntilTheUnitOfWorkHoldingItsMessageEnds) {
  const QHandle model = defineModel("TEMP.MODEL", 3);
  for (const u32 action : {atmSP_COMMIT, atmSP_ROLLBACK}) {
    const std::string why = action == atmSP_COMMIT ? "commit" : "backout";
    std::string name;
    QHandle q = NULL_HSHMEMB;
    ASSERT_EQ(open(model, "ZOMBIE.*", &q, &name), 0u);
    LQH* e = entry(q);
    const QID own = e->Detail.Qid;
    ASSERT_TRUE(putInUnitOfWork(q)) << why;
    ASSERT_EQ(uncommitted(e), 1u) << why;
    ASSERT_EQ(remove(q), 0u) << why;
    EXPECT_EQ(find(name), kNotFound) << why;
    EXPECT_EQ(byQid(own), e) << why;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_ZOMBIE | aocFLAG_POOLED), aocFLAG_ZOMBIE) << why;
    ASSERT_EQ(checkpoint(), 0u) << why;
    EXPECT_EQ(byQid(own), e) << why;

    EXPECT_EQ(apiSyncPoint(td(), nullptr, atmRMID_OWN, 0, action), 0u) << why;
    ASSERT_EQ(uncommitted(e), 0u) << why;
    EXPECT_EQ(byQid(own), nullptr) << why;
  }
}

// A zombie holding uncommitted messages (the count a unit of work's put
// leaves, set here as the queue layer keeps it) survives look-ups, the
// end of its hold and the checkpoint's sweep; once the count is back at 0
// the next sweep removes it.
TEST_F(DynamicQueues, AZombieIsNeverRemovedWhileItHoldsUncommittedMessages) {
  const QHandle model = defineModel("TEMP.MODEL", 3);
  std::string name;
  QHandle q = NULL_HSHMEMB;
  ASSERT_EQ(open(model, "HELD.*", &q, &name), 0u);
  LQH* e = entry(q);
  const QID own = e->Detail.Qid;
  aocSetAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED, 1);
  ASSERT_EQ(remove(q), 0u);
  EXPECT_NE(e->Detail.Flags & aocFLAG_ZOMBIE, 0u);
  EXPECT_EQ(find(name), kNotFound);
  ASSERT_EQ(checkpoint(), 0u);
  EXPECT_EQ(byQid(own), e);
  aocSetAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED, 0);
  ASSERT_EQ(checkpoint(), 0u);
  EXPECT_EQ(byQid(own), nullptr);
}

// A zombie that nobody holds any more but that the end of its unit of work
// did not remove (another opener still had it open then) goes at the next
// checkpoint's sweep.
TEST_F(DynamicQueues, AnUnusedZombieGoesAtTheNextCheckpoint) {
  QHandle q = NULL_HSHMEMB;
  ASSERT_EQ(open(defineModel("TEMP.MODEL", 3), "SWEPT.*", &q), 0u);
  LQH* e = entry(q);
  const QID own = e->Detail.Qid;
  ASSERT_TRUE(putInUnitOfWork(q));
  ASSERT_EQ(remove(q), 0u);
  e->LiveQ.OpenCount = 1;
  EXPECT_EQ(apiSyncPoint(td(), nullptr, atmRMID_OWN, 0, atmSP_COMMIT), 0u);
  EXPECT_EQ(uncommitted(e), 0u);
  EXPECT_EQ(byQid(own), e);
  e->LiveQ.OpenCount = 0;
  ASSERT_EQ(checkpoint(), 0u);
  EXPECT_EQ(byQid(own), nullptr);
}

}  // namespace
