// The catalogue's log records replayed onto a catalogue loaded from an
// older index, records the log could hold but the writers never write
// (refused), and processes killed inside a creation or deletion: what the
// reaper will find, what the restart's replay rebuilds from the log, and
// what the reaper makes of it when the next process takes the catalogue.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "coretest.h"
#include "datalayer_support.h"
#include "xcsfault.h"

namespace {

using daptest::attributes;
using daptest::DataLayer;
using daptest::objName;
using daptest::Record;

constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR, kDamaged = arcE_OBJECT_DAMAGED;

class Replay : public DataLayer {
 protected:
  // The index as it is now, to be put back as the older index of a restart.
  void keepIndex() { oldIndex_ = vkmtest::readFile(indexPath()); }
  void restoreIndex() {
    std::FILE* f = std::fopen(indexPath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(oldIndex_.data(), 1, oldIndex_.size(), f);
    std::fclose(f);
  }
  std::string indexPath() { return qm_.path("qmanager/QVKMOBJCAT"); }
  // Every catalogue record replayed in log order, as the redo pass would.
  // With damage allowed, records of an object whose file a dead process
  // deleted answer that the object is damaged, and the replay goes on.
  void replayAll(const std::vector<Record>& all, bool damageAllowed = false) {
    for (const Record& r : all) {
      const std::vector<u8> bytes = r.forReplay();
      const xcsRC rc = aocReplayLogRecord(td(), bytes.data());
      if (damageAllowed && rc == kDamaged) continue;
      EXPECT_EQ(rc, 0u) << r.type();
    }
  }
  // What a catalogue holds: each entry's type, name, flags and QID.
  std::string picture() {
    std::string out;
    forEachEntry([&out](const LQH* e) {
      char line[160];
      snprintf(line, sizeof line, "%x %.48s %x %x.%u\n", e->ObjType, e->ObjName, e->Detail.Flags,
               e->Detail.Qid.Hash, e->Detail.Qid.Uid);
      out += line;
    });
    return out;
  }
  // A look-up by name without the catalogue lock (a marker may be set,
  // and the lock would run the reaper).
  LQH* peek(const std::string& name, u32 type) {
    LQH* e = nullptr;
    const xcsRC rc = aouLocateEntry(td(), objName(name).data(), aocNAME_LEN, type, &e);
    return rc == 0 || rc == arcW_OBJECT_WOUNDED ? e : nullptr;
  }
  // A zombie (creation not complete) is skipped by look-ups: find it by QID.
  LQH* byQid(const QID& q) {
    LQH* e = nullptr;
    const xcsRC rc = aotLocateEntryByQid(td(), q.Hash, q.Uid, &e, 0);
    return rc == 0 || rc == arcW_OBJECT_WOUNDED ? e : nullptr;
  }
  Record handMade(u32 type, const QID& qid, const void* body, u32 length) {
    Record r{};
    r.Bytes.resize(sizeof(ALRH) + length);
    ALRH* h = reinterpret_cast<ALRH*>(r.Bytes.data());
    almSessionHeader(h, almOWNER_CATALOGUE, type);
    h->Object = qid;
    h->Length = static_cast<u32>(r.Bytes.size());
    memcpy(r.Bytes.data() + sizeof(ALRH), body, length);
    return r;
  }

  std::string oldIndex_;
};

TEST_F(Replay, ObjectsMissingFromAnOlderIndexAreRebuiltOnceFromTheLog) {
  keepIndex();
  std::string names;
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.PROC"), aocTYPE_PROCESS), 0u);
  ASSERT_EQ(create(daptest::namelist("DAP.LIST", {"A", "B", "C"}, &names), aocTYPE_NAMELIST), 0u);
  LQH* gone = nullptr;
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.GONE"), aocTYPE_PROCESS, &gone), 0u);
  ASSERT_EQ(remove(gone), 0u);
  const std::string before = picture();
  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), 3u + 3 + 3 + 3 + 1);

  qm_.stopLayer(0);
  restoreIndex();
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(peek("DAP.PROC", aocTYPE_PROCESS), nullptr);
  replayAll(all);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(picture(), before);
  LQH* list = peek("DAP.LIST", aocTYPE_NAMELIST);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(aocAttrWord(list->Attributes, aocATTR_NAMES_LENGTH), names.size());
  HSHMEMB block{};
  memcpy(&block, list->Attributes + aocATTR_NAMES_HANDLE, sizeof block);
  ASSERT_NE(zslBlock<char>(block), nullptr);
  EXPECT_EQ(memcmp(zslBlock<char>(block), names.data(), names.size()), 0);
  EXPECT_EQ(vkmtest::readFile(qm_.path(list->Detail.RealName)).substr(aocATTR_NAMELIST), names);
  EXPECT_TRUE(slotUsed(list->Detail.IndexSlot));
  EXPECT_EQ(peek("DAP.GONE", aocTYPE_PROCESS), nullptr);

  // Again: nothing changes, and a restart loads what the replay indexed.
  replayAll(all);
  EXPECT_EQ(picture(), before);
  ASSERT_EQ(restart(), 0u);
  EXPECT_NE(peek("DAP.PROC", aocTYPE_PROCESS), nullptr);
  EXPECT_NE(peek("DAP.LIST", aocTYPE_NAMELIST), nullptr);
}

TEST_F(Replay, ACreateRecordWithoutItsCompletionLeavesTheCreationForTheReaper) {
  keepIndex();
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.HALF"), aocTYPE_PROCESS), 0u);
  std::vector<Record> all = records();
  ASSERT_EQ(all.back().type(), aocREC_COMPLETE);
  const QID qid = all.back().qid();
  all.pop_back();
  qm_.stopLayer(0);
  restoreIndex();
  ASSERT_EQ(restart(), 0u);
  replayAll(all);
  LQH* e = byQid(qid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(asab().PendingOperation, asabPENDING_CREATE);
  EXPECT_TRUE(xcsSameHSHMEMB(asab().PendingEntry, e->OwnHandle));
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE),
            aocFLAG_CREATING | aocFLAG_ZOMBIE);
  EXPECT_EQ(peek("DAP.HALF", aocTYPE_PROCESS), nullptr);  // invisible to look-ups
}

TEST_F(Replay, ACreateRecordOfAnIndexedObjectMarksItUntilItsCompletion) {
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.IDX"), aocTYPE_PROCESS), 0u);
  const std::vector<Record> all = records();
  ASSERT_EQ(restart(), 0u);
  const u32 had = entries();
  const std::vector<u8> create = all[all.size() - 3].forReplay();
  EXPECT_EQ(aocReplayLogRecord(td(), create.data()), 0u);
  EXPECT_EQ(entries(), had);  // no second entry
  LQH* e = byQid(all.back().qid());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(asab().PendingOperation, asabPENDING_CREATE);
  EXPECT_NE(e->Detail.Flags & aocFLAG_CREATING, 0u);
  EXPECT_EQ(memcmp(e->MediaLSN, &all[all.size() - 3].At, 8), 0);
  const std::vector<u8> complete = all.back().forReplay();
  EXPECT_EQ(aocReplayLogRecord(td(), complete.data()), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE), 0u);
}

TEST_F(Replay, ACreateRecordUnderAnotherQidOfTheNameChangesNothing) {
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.SAME"), aocTYPE_PROCESS), 0u);
  Record r = records()[records().size() - 3];
  ASSERT_EQ(r.type(), aocREC_CREATE);
  reinterpret_cast<ALRH*>(r.Bytes.data())->Object.Uid += 100;
  const std::string before = picture();
  EXPECT_EQ(aocReplayLogRecord(td(), r.forReplay().data()), 0u);
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(asab().PendingOperation, 0u);
}

TEST_F(Replay, AVersionOneCreateBodyIsReplayedWithAnEmptySecurityIdentifier) {
  keepIndex();
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.V1"), aocTYPE_PROCESS), 0u);
  std::vector<Record> all = records();
  Record& c = all[all.size() - 3];
  ASSERT_EQ(c.type(), aocREC_CREATE);
  c.Bytes.resize(sizeof(ALRH) + aocCREATE_BODY_V1);
  reinterpret_cast<ALRH*>(c.Bytes.data())->Length = static_cast<u32>(c.Bytes.size());
  u32 one = 1;
  memcpy(c.Bytes.data() + sizeof(ALRH), &one, 4);
  qm_.stopLayer(0);
  restoreIndex();
  ASSERT_EQ(restart(), 0u);
  replayAll(all);
  LQH* e = peek("DAP.V1", aocTYPE_PROCESS);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
}

TEST_F(Replay, RecordsOfMissingObjectsAreIgnored) {
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.X"), aocTYPE_PROCESS), 0u);
  std::vector<Record> all = records();
  const std::string before = picture();
  // Completion, delete and update records of an object that is not there.
  for (size_t i = all.size() - 2; i < all.size(); ++i) {
    Record r = all[i];
    reinterpret_cast<ALRH*>(r.Bytes.data())->Object.Uid += 1000;
    EXPECT_EQ(aocReplayLogRecord(td(), r.forReplay().data()), 0u) << r.type();
  }
  AOCObjectBody body{};
  body.Version = 1;
  Record del = handMade(aocREC_DELETE, QID{0x1234, 77}, &body, sizeof body);
  EXPECT_EQ(aocReplayLogRecord(td(), del.forReplay().data()), 0u);
  EXPECT_EQ(picture(), before);
}

TEST_F(Replay, RecordsThatCannotBeReplayedAreRefused) {
  std::string names;
  LQH* list = nullptr;
  ASSERT_EQ(create(daptest::namelist("DAP.NL", {"A"}, &names), aocTYPE_NAMELIST, &list), 0u);
  const std::vector<Record> all = records();
  const Record update = all[all.size() - 2];
  ASSERT_EQ(update.type(), aocREC_UPDATE);
  const QID qid = update.qid();
  const std::string file = vkmtest::readFile(qm_.path(list->Detail.RealName));
  struct Case {
    const char* What;
    Record R;
  };
  std::vector<Case> cases;
  {
    Record r = update;  // an attribute length above the entry's
    AOCUpdateBody b = r.body<AOCUpdateBody>();
    b.AttrLength = aocATTR_NAMELIST + 4;
    memcpy(r.Bytes.data() + sizeof(ALRH), &b, sizeof b);
    cases.push_back({"oversize attributes", r});
  }
  {
    Record r = update;  // names longer than the names block
    aocSetAttrWord(r.Bytes.data() + sizeof(ALRH) + sizeof(AOCUpdateBody), aocATTR_NAMES_LENGTH,
                   aocNAMES_BLOCK + 48);
    cases.push_back({"oversize names", r});
  }
  {
    Record r = update;  // names beyond the record's own end
    aocSetAttrWord(r.Bytes.data() + sizeof(ALRH) + sizeof(AOCUpdateBody), aocATTR_NAMES_LENGTH,
                   480);
    cases.push_back({"names past the record", r});
  }
  {
    Record r = all[all.size() - 3];  // a create body cut short
    r.Bytes.resize(sizeof(ALRH) + 100);
    cases.push_back({"short create body", r});
  }
  cases.push_back({"type 517", handMade(517, qid, "", 0)});
  cases.push_back({"type 520", handMade(520, qid, "", 0)});
  for (Case& c : cases) {
    reinterpret_cast<ALRH*>(c.R.Bytes.data())->Length = static_cast<u32>(c.R.Bytes.size());
    EXPECT_EQ(aocReplayLogRecord(td(), c.R.forReplay().data()), kUnexpected) << c.What;
  }
  EXPECT_EQ(aocAttrWord(list->Attributes, aocATTR_NAMES_LENGTH), names.size());
  EXPECT_EQ(vkmtest::readFile(qm_.path(list->Detail.RealName)), file);
  // The update itself replays.
  EXPECT_EQ(aocReplayLogRecord(td(), update.forReplay().data()), 0u);
}

// Queues and scratchpads replayed with the queue layer running, as the
// redo pass of a restart replays them.
class QueueReplay : public Replay {
 protected:
  void SetUp() override {
    Replay::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(restart(true, daptest::kAllComponents), 0u);
  }
  xcsRC restartAll() {
    qm_.stopLayer(0);
    restoreIndex();
    return restart(true, daptest::kAllComponents);
  }
};

// Queues of each kind created after the index was taken: their create and
// completion records alone bring each back live, indexed and with its
// file, and a second replay changes nothing.
TEST_F(QueueReplay, QueuesOfEveryKindComeBackFromTheirRecords) {
  keepIndex();
  const u32 types[] = {aocTYPE_LOCAL_QUEUE, aocTYPE_MODEL_QUEUE, aocTYPE_ALIAS_QUEUE,
                       aocTYPE_REMOTE_QUEUE};
  const auto nameOf = [](u32 type) { return "DAP.Q" + std::to_string(type >> 16); };
  for (u32 type : types) ASSERT_EQ(create(attributes(type, nameOf(type)), type), 0u) << type;
  const std::string before = picture();
  const std::vector<Record> all = records();
  ASSERT_EQ(restartAll(), 0u);
  for (u32 type : types) EXPECT_EQ(peek(nameOf(type), type), nullptr) << type;
  replayAll(all);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(picture(), before);
  for (u32 type : types) {
    LQH* e = peek(nameOf(type), type);
    ASSERT_NE(e, nullptr) << type;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE | aocFLAG_FINAL), 0u) << type;
    EXPECT_TRUE(fileExists(e)) << type;
    EXPECT_TRUE(slotUsed(e->Detail.IndexSlot)) << type;
  }
  replayAll(all);
  EXPECT_EQ(picture(), before);
  EXPECT_EQ(asab().PendingOperation, 0u);
}

TEST_F(QueueReplay, AScratchpadFromItsCreateRecordGetsTheRecordsAttributes) {
  keepIndex();
  // Created with a shape of its own: the replay does not know it.
  std::vector<u8> a = attributes(aocTYPE_SCRATCHPAD, "DAP.PAD");
  aocSetAttrWord(a.data(), aqqPAD_SLOT_SIZE, 100);
  aocSetAttrWord(a.data(), aqqPAD_SLOT_COUNT, 3);
  ASSERT_EQ(create(a, aocTYPE_SCRATCHPAD), 0u);
  const std::vector<Record> all = records();
  ASSERT_EQ(restartAll(), 0u);
  ASSERT_EQ(peek("DAP.PAD", aocTYPE_SCRATCHPAD), nullptr);
  replayAll(all);
  LQH* e = peek("DAP.PAD", aocTYPE_SCRATCHPAD);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->AttrLength, aocATTR_SCRATCHPAD);
  u8 want[aocATTR_SCRATCHPAD] = {};
  memcpy(want, "LSPA", 4);
  aocSetAttrWord(want, aocATTR_VERSION, 1);
  memcpy(want + aocATTR_NAME, objName("DAP.PAD").data(), aocNAME_LEN);
  aocSetAttrWord(want, aqqPAD_SLOT_SIZE, 436);
  aocSetAttrWord(want, aqqPAD_SLOT_COUNT, 2);
  EXPECT_EQ(memcmp(e->Attributes, want, sizeof want), 0);
  EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_TRUE(fileExists(e));
}

// A dynamic queue is filed under its ghost name; its create record alone
// gives its model back, the UIDs read as the signed numbers they were
// written as.
TEST_F(QueueReplay, ADynamicQueuesModelComesBackFromItsGhostFileName) {
  struct Case {
    const char* Pairs;  // model hash, model UID, own hash, own UID
    QID Model, Own;
  };
  const Case cases[] = {
      {"1A2B!3!4C5D0000!6", {0x1A2B, 3}, {0x4C5D0000, 6}},
      {"FFFF0000!-2!4C5E0000!-7", {0xFFFF0000, 0xFFFFFFFE}, {0x4C5E0000, 0xFFFFFFF9}},
  };
  u32 n = 0;
  for (const Case& c : cases) {
    const std::string name = "DAP.DYN" + std::to_string(++n);
    AOCCreateBody body{};
    body.Version = 2;
    memcpy(body.ObjName, objName(name).data(), aocNAME_LEN);
    body.NameLength = aocNAME_LEN;
    body.ObjType = aocTYPE_LOCAL_QUEUE;
    body.AttrLength = aocATTR_QUEUE;
    body.Flags = aocFLAG_GHOST_NAMED;
    memcpy(body.UserId, "dapuser     ", 12);
    snprintf(body.RealName, sizeof body.RealName, "queues/!!GHOST!%s/q", c.Pairs);
    const Record created = handMade(aocREC_CREATE, c.Own, &body, sizeof body);
    ASSERT_EQ(aocReplayLogRecord(td(), created.forReplay().data()), 0u) << c.Pairs;
    LQH* e = byQid(c.Own);
    ASSERT_NE(e, nullptr) << c.Pairs;
    EXPECT_EQ(e->Detail.ModelQid.Hash, c.Model.Hash) << c.Pairs;
    EXPECT_EQ(e->Detail.ModelQid.Uid, c.Model.Uid) << c.Pairs;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_GHOST_NAMED | aocFLAG_CREATING | aocFLAG_ZOMBIE),
              aocFLAG_GHOST_NAMED | aocFLAG_CREATING | aocFLAG_ZOMBIE)
        << c.Pairs;
    EXPECT_EQ(std::string(e->Detail.RealName), std::string(body.RealName));
    EXPECT_EQ(asab().PendingOperation, asabPENDING_CREATE) << c.Pairs;
    AOCObjectBody done{};
    done.Version = 1;
    memcpy(done.ObjName, body.ObjName, aocNAME_LEN);
    done.NameLength = aocNAME_LEN;
    done.ObjType = aocTYPE_LOCAL_QUEUE;
    const Record completed = handMade(aocREC_COMPLETE, c.Own, &done, sizeof done);
    ASSERT_EQ(aocReplayLogRecord(td(), completed.forReplay().data()), 0u) << c.Pairs;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE), 0u) << c.Pairs;
    EXPECT_EQ(asab().PendingOperation, 0u) << c.Pairs;
    // Found by its own name, under the name's hash and its own UID.
    EXPECT_EQ(peek(name, aocTYPE_LOCAL_QUEUE), e) << c.Pairs;
  }
}

// A process killed at a fault point of a creation or deletion.
struct CrashCase {
  const char* Name;
  const char* Op;
  const char* Fault;
  u32 Marker;        // what the dead process left in the marker
  bool Logged;       // whether its record reached the log
  bool FileExists;   // the object's file afterwards
  bool LiveAfter;    // after restart and replay: a look-up finds the object
  u32 MarkerAfter;   // and the marker the reaper will find
  bool LiveAfterReaper;  // without a restart, once the reaper has run
  u32 ReaperRecord;      // the catalogue record the reaper writes; 0 none
};

class Crash : public Replay, public ::testing::WithParamInterface<CrashCase> {
 protected:
  cattest::PeerRun peer(const std::string& op, const std::string& name,
                        const std::string& fault = "") {
    std::vector<std::string> env;
    if (!fault.empty()) env.push_back("VKM_FAULTS=" + fault + "=kill");
    return cattest::runProgram("dap_peer", {qm_.dir(), op, "2", name}, env);
  }
};

TEST_P(Crash, TheDeadProcessLeavesItsStepAndTheRestartRebuildsIt) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  const CrashCase& c = GetParam();
  const bool deleting = std::string(c.Op) == "delete";
  if (deleting) {
    const cattest::PeerRun made = peer("create", "DAP.KILL");
    ASSERT_TRUE(WIFEXITED(made.Status)) << made.Out;
    ASSERT_EQ(made.Out, "rc=00000000\n");
  }
  keepIndex();
  const size_t logged = records().size();
  const cattest::PeerRun run = peer(c.Op, "DAP.KILL", c.Fault);
  ASSERT_TRUE(WIFSIGNALED(run.Status) && WTERMSIG(run.Status) == SIGKILL) << run.Out;
  EXPECT_EQ(asab().PendingOperation, c.Marker);
  LQH* e = zslBlock<LQH>(asab().PendingEntry);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(memcmp(e->ObjName, objName("DAP.KILL").data(), aocNAME_LEN), 0);
  if (!deleting) {
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE),
              aocFLAG_CREATING | aocFLAG_ZOMBIE);
  }
  EXPECT_EQ(fileExists(e), c.FileExists);
  const std::vector<Record> all = records();
  EXPECT_EQ(all.size() > logged, c.Logged);

  // The restart: the layer again, the catalogue from the index, the log's
  // catalogue records replayed (twice: the second changes nothing).
  ASSERT_EQ(restart(), 0u);
  replayAll(all, true);
  const std::string once = picture();
  const u32 markerOnce = asab().PendingOperation;
  EXPECT_EQ(markerOnce, c.MarkerAfter);
  if (c.LiveAfter) {
    EXPECT_NE(peek("DAP.KILL", aocTYPE_PROCESS), nullptr);
  } else {
    EXPECT_EQ(peek("DAP.KILL", aocTYPE_PROCESS), nullptr);
  }
  if (c.MarkerAfter == asabPENDING_CREATE) {
    LQH* p = zslBlock<LQH>(asab().PendingEntry);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->Detail.Flags & aocFLAG_CREATING, 0u);
  }
  replayAll(all, true);
  EXPECT_EQ(picture(), once);
  EXPECT_EQ(asab().PendingOperation, markerOnce);
}

// Without a restart, the next taker of the catalogue lock finds the marker
// and runs the reaper: a started creation is undone, a completion or a
// deletion finished, and the marker cleared.
class Reaped : public Crash {};

TEST_P(Reaped, TheNextTakerOfTheCatalogueLockFinishesOrUndoesTheOperation) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  const CrashCase& c = GetParam();
  if (std::string(c.Op) == "delete") {
    const cattest::PeerRun made = peer("create", "DAP.KILL");
    ASSERT_EQ(made.Out, "rc=00000000\n");
  }
  const cattest::PeerRun run = peer(c.Op, "DAP.KILL", c.Fault);
  ASSERT_TRUE(WIFSIGNALED(run.Status) && WTERMSIG(run.Status) == SIGKILL) << run.Out;
  ASSERT_EQ(asab().PendingOperation, c.Marker);
  const LQH* e = zslBlock<LQH>(asab().PendingEntry);
  ASSERT_NE(e, nullptr);
  const std::string file = qm_.path(e->Detail.RealName);
  const u32 slot = e->Detail.IndexSlot;
  const size_t logged = records().size();
  const int notices = coretest::recordsWithProbe(getpid(), fn03::aocReaper, 1);
  {
    // The catalogue mutex alone: the dead holder's second mutex would cost
    // another slice, and the look-ups below need only the first.
    cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
    ASSERT_EQ(lock.Code, 0u);
  }
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().PendingEntry));
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aocReaper, 1), notices + 1);
  LQH* found = nullptr;
  EXPECT_EQ(find("DAP.KILL", aocTYPE_PROCESS, &found),
            c.LiveAfterReaper ? 0u : arcE_OBJECT_NOT_FOUND);
  EXPECT_EQ(std::filesystem::exists(file), c.LiveAfterReaper);
  EXPECT_EQ(slotUsed(slot), c.LiveAfterReaper);
  if (c.LiveAfterReaper) {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE), 0u);
  }
  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), logged + (c.ReaperRecord != 0 ? 1 : 0));
  if (c.ReaperRecord != 0) {
    EXPECT_EQ(all.back().type(), c.ReaperRecord);
  }
}

// A reaper killed half way leaves its bit in the marker; the next one
// stops the queue manager rather than repeat a repair that failed, and
// leaves the marker and the entry as they were.
TEST_F(Replay, AReaperKilledHalfWayMakesTheNextOneStop) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  const auto killedAt = [&](const std::string& op, const std::string& fault) {
    const cattest::PeerRun r = cattest::runProgram("dap_peer", {qm_.dir(), op, "2", "DAP.KILL"},
                                                   {"VKM_FAULTS=" + fault + "=kill"});
    return WIFSIGNALED(r.Status) && WTERMSIG(r.Status) == SIGKILL;
  };
  ASSERT_TRUE(killedAt("create", "aocPerformCreation.file"));
  ASSERT_EQ(asab().PendingOperation, 1u);
  ASSERT_TRUE(killedAt("lock", "aocReaper.marked"));
  EXPECT_EQ(asab().PendingOperation, 0x101u);
  const LQH* e = zslBlock<LQH>(asab().PendingEntry);
  ASSERT_NE(e, nullptr);
  const u32 flags = e->Detail.Flags;
  const int stops = coretest::recordsWithProbe(getpid(), fn03::aocReaper, 2);
  EXPECT_EQ(aouLockObjectCatalogue(td(), aocLOCK_ENQUIRE), xecSTOP_ALL);
  EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aocReaper, 2), stops + 1);
  EXPECT_EQ(asab().PendingOperation, 0x101u);
  EXPECT_EQ(e->Detail.Flags, flags);
  EXPECT_TRUE(fileExists(e));
  asab().PendingOperation = 0;  // what a restart starts from
}

const CrashCase kPoints[] = {
    CrashCase{"AfterTheCreateRecord", "create", "aocPerformCreation.logged", 1, true, false, false,
              1, false, aocREC_DELETE},
    CrashCase{"AfterTheFile", "create", "aocPerformCreation.file", 1, true, true, true, 1, false,
              aocREC_DELETE},
    CrashCase{"AfterTheCompletionRecord", "create", "aocCompleteCreation.logged", 2, true, true,
              true, 0, true, aocREC_COMPLETE},
    CrashCase{"AfterTheDeleteRecord", "delete", "aocDeleteObject.logged", 4, true, true, false, 0,
              false, aocREC_DELETE},
    CrashCase{"AfterTheFileIsDeleted", "delete", "aocDeleteObject.fileDeleted", 4, true, false,
              false, 0, false, aocREC_DELETE},
    CrashCase{"AfterTheUnlink", "delete", "aocDeleteObject.unlinked", 8, true, false, false, 0,
              false, 0},
};
const auto kPointName = [](const auto& info) { return std::string(info.param.Name); };

INSTANTIATE_TEST_SUITE_P(Points, Crash, ::testing::ValuesIn(kPoints), kPointName);
// One point per marker value: each takeover of a dead holder's mutex waits
// out a 10 s slice.
INSTANTIATE_TEST_SUITE_P(Markers, Reaped,
                         ::testing::Values(kPoints[1], kPoints[2], kPoints[3], kPoints[5]),
                         kPointName);

}  // namespace
