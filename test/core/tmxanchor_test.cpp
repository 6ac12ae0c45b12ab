// XA transaction manager anchors: the set's size from the tuning value, the
// anchor's states through start-up and the replay of participants records,
// the thread anchor's slots and the process's serialisation block, the
// queue manager's own XIDs, and the transaction and in-doubt lists.
#include <cstring>
#include <string>
#include <vector>

#include "kpi.h"
#include "tmx_support.h"

namespace {

using tmxtest::TranMgr;

// One row: the size put in tuning slot 30 before start-up, and the value start-up must leave in
// the same slot.
struct SizeCase {
  i32 tuned;
  i32 adjusted;
};

// Combines the transaction manager fixture with a value parameter, so each row runs on its own
// freshly set up fixture.
class SetSizes : public TranMgr, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SetSizes, RoundedDownAndClamped) {
  // The tuned value has to be in place before startup1, because start-up reads slot 30, corrects
  // it and stores the corrected size back there.
  slots()[30] = GetParam().tuned;
  ASSERT_EQ(startup1(), 0u);
  EXPECT_EQ(slots()[30], GetParam().adjusted);
  // The set's handle is published in the session anchor. ShutdownRemovesTheSet expects the same
  // handle to be null again.
  EXPECT_FALSE(xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet));
  EXPECT_EQ(memcmp(anchor()->EyeCatcher, "TMAB", 4), 0);
  EXPECT_EQ(anchor()->State, tmabMADE);
}

// The rows pin both limits and the rounding. 0, -1 and -7 come up to 65536, 5000000 comes down to
// 1048576, 70000 and 100000 drop to 65536 rather than going up to 131072, and 131072 itself is
// kept.
INSTANTIATE_TEST_SUITE_P(Tuning, SetSizes,
                         ::testing::Values(SizeCase{-1, 65536}, SizeCase{100000, 65536},
                                           SizeCase{70000, 65536}, SizeCase{5000000, 1048576},
                                           SizeCase{131072, 131072}, SizeCase{0, 65536},
                                           SizeCase{-7, 65536}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           // Rows are named by index because GoogleTest accepts only letters,
                           // digits and underscores in a parameter name, so a tuned value such as
                           // -7 could not be used.
                           return "n" + std::to_string(info.index);
                         });

// Shutdown can be repeated: the first call clears both the session anchor's handle and the
// process's anchor pointer, and a second call, with nothing left to remove, still returns 0.
TEST_F(TranMgr, ShutdownRemovesTheSet) {
  ASSERT_EQ(startup1(), 0u);
  EXPECT_EQ(tmxShutdown(), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet));
  EXPECT_EQ(tmxpProcess.Anchor, nullptr);
  EXPECT_EQ(tmxShutdown(), 0u);
}

// A participants body of n images (the images' content does not matter to
// the state).
std::vector<u8> participants(u32 flags, u32 n = 0) {
  // The body's length matches its count exactly, header plus n images. Replay refuses a body whose
  // length and count disagree, so a caller that wants a bad body has to resize it afterwards.
  std::vector<u8> body(sizeof(TLPH) + n * trmeIMAGE_LENGTH, 0);
  const TLPH head{{'T', 'L', 'P', 'H'}, 1, flags, n};
  memcpy(body.data(), &head, sizeof head);
  return body;
}

// One path through start-up: the participants records replayed after startup1, then tmxStartup2,
// with the result and the anchor state expected at both points.
struct StateCase {
  const char* label;
  std::vector<u32> sets;  // flags of the participants records replayed
  xcsRC lastReplay;       // the last record's result
  u32 replayed;           // the state after them
  xcsRC startup2;
  u32 started;            // the state after tmxStartup2
};

class States : public TranMgr, public ::testing::WithParamInterface<StateCase> {};

// Runs the real order of start-up: startup1 makes the anchor, the log records are replayed, and
// tmxStartup2 finishes.
TEST_P(States, ThroughReplayAndStartup) {
  const StateCase& c = GetParam();
  ASSERT_EQ(startup1(), 0u);
  // Stays 0 when the row replays no records, which is what the "none" row expects as its last
  // result.
  xcsRC rc = 0;
  for (u32 flags : c.sets) {
    const std::vector<u8> body = participants(flags);
    // Each pass overwrites rc, so only the last record's result is checked. A refusal of an
    // earlier record would have to show in the state.
    rc = tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PARTICIPANTS, nullptr,
                            body.data(), static_cast<u32>(body.size()));
  }
  EXPECT_EQ(rc, c.lastReplay);
  EXPECT_EQ(anchor()->State, c.replayed);
  // Start-up succeeds from MADE and from PARTICIPANTS_DONE. A set still being replayed makes it
  // return xecSTOP_ALL and leaves the state where it was.
  EXPECT_EQ(tmxStartup2(td()), c.startup2);
  EXPECT_EQ(anchor()->State, c.started);
}

// A refused record leaves the state alone. LAST without FIRST stays at MADE, so start-up still
// reaches READY; a second FIRST stays at REPLAYING_PARTICIPANTS, so start-up stops. Once a set is
// complete, a further FIRST is accepted and does not take the state back from PARTICIPANTS_DONE.
INSTANTIATE_TEST_SUITE_P(
    Sets, States,
    ::testing::Values(
        StateCase{"none", {}, 0, tmabMADE, 0, tmabREADY},
        StateCase{"one record", {tlphFIRST | tlphLAST}, 0, tmabPARTICIPANTS_DONE, 0, tmabREADY},
        StateCase{"split", {tlphFIRST, 0, tlphLAST}, 0, tmabPARTICIPANTS_DONE, 0, tmabREADY},
        StateCase{"last missing", {tlphFIRST, 0}, 0, tmabREPLAYING_PARTICIPANTS, xecSTOP_ALL,
                  tmabREPLAYING_PARTICIPANTS},
        StateCase{"last without first", {tlphLAST}, lrcE_UNEXPECTED_ERROR, tmabMADE, 0,
                  tmabREADY},
        StateCase{"first twice", {tlphFIRST, tlphFIRST}, lrcE_UNEXPECTED_ERROR,
                  tmabREPLAYING_PARTICIPANTS, xecSTOP_ALL, tmabREPLAYING_PARTICIPANTS},
        StateCase{"a later set merges", {tlphFIRST | tlphLAST, tlphFIRST}, 0,
                  tmabPARTICIPANTS_DONE, 0, tmabREADY}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
      std::string n;
      // Turns "last without first" into last_without_first, since GoogleTest does not allow spaces
      // in a parameter name.
      for (const char* p = info.param.label; *p != '\0'; ++p) n += *p == ' ' ? '_' : *p;
      return n;
    });

// Wrong owner, wrong record type and wrong length are each tried with the other arguments valid,
// so that each refusal has one cause. Each also leaves its own text in the trace records.
TEST_F(TranMgr, ForeignRecordsAndBadBodiesStopTheReplay) {
  ASSERT_EQ(startup1(), 0u);
  std::vector<u8> body = participants(tlphFIRST | tlphLAST);
  const u32 n = static_cast<u32>(body.size());
  EXPECT_EQ(
      tmxReplayLogRecord(td(), almOWNER_TRANSACTION, tmxLOG_PARTICIPANTS, nullptr, body.data(), n),
      lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, 1540, nullptr, body.data(), n),
            lrcE_UNEXPECTED_ERROR);
  // The count in the header stays 0 while the body grows by 4 bytes. Resizing may move the buffer,
  // so data() is fetched again for the call.
  body.resize(n + 4);  // a body longer than its count says
  EXPECT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PARTICIPANTS, nullptr,
                               body.data(), n + 4),
            lrcE_UNEXPECTED_ERROR);
  EXPECT_NE(records().find("Log record owner"), std::string::npos);
  EXPECT_NE(records().find("Log record type"), std::string::npos);
  EXPECT_NE(records().find("Participants log"), std::string::npos);
  // After three refusals the anchor is still as startup1 made it, so none of them began a set.
  EXPECT_EQ(anchor()->State, tmabMADE);
}

// ---------------------------------------------------------------------------
// Thread anchors
// ---------------------------------------------------------------------------

TEST_F(TranMgr, ThreadAnchorSerialisesProcessResourceManagers) {
  // The order of registration gives the rmids: THR becomes 1 and PRC becomes 2. Slot 0 belongs to
  // the queue manager itself, hence three slots below.
  ASSERT_EQ(resourceManager("THR", "fakerm", "THREAD"), 8u);
  ASSERT_EQ(resourceManager("PRC", "fakerm_b", "PROCESS"), 8u);
  // The mutex is created before start-up because slots take their Serialise pointer from it.
  // WithoutAThreadMutexNothingIsSerialised shows the outcome when it is absent.
  ASSERT_EQ(xcsCreateThreadMutexSem(&tmxpProcess.ThreadMutex, 0), 0u);
  ASSERT_EQ(startup1(), 0u);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  TMTA* t = threadAnchor();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(memcmp(t->EyeCatcher, "TMTA", 4), 0);
  EXPECT_EQ(t->SlotCount, 3u);
  EXPECT_EQ(t->Current, nullptr);
  // A slot's index is its rmid; code that indexes Slots by rmid depends on this.
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(t->Slots[i].Rmid, i);
  // The queue manager's own switch counts as loaded from the beginning and needs no serialisation.
  EXPECT_EQ(t->Slots[0].Flags, tmtaSWITCH_LOADED);
  EXPECT_EQ(t->Slots[0].Serialise, nullptr);
  EXPECT_EQ(t->Slots[1].Serialise, nullptr);
  // Only the PROCESS resource manager points at the process's mutex; the THREAD one in slot 1 has
  // none.
  EXPECT_EQ(t->Slots[2].Serialise, tmxpProcess.ThreadMutex);
  TXSB* b = tmxpProcess.Serialise;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->SlotCount, 3u);
  EXPECT_EQ(b->Slots[2].Rmid, 2u);
  // Nothing has the resource manager open yet. The count belongs to the process, not to one
  // connection.
  EXPECT_EQ(b->Slots[2].OpenCount, 0);

  // A second connection of the process: its own anchor, the same block.
  KernelCallerContext other{};
  other.Subpool = subpool_;
  ASSERT_EQ(tmxInitialise(&other), 0u);
  ASSERT_NE(tmiThreadAnchor(&other), nullptr);
  EXPECT_NE(tmiThreadAnchor(&other), t);
  EXPECT_EQ(tmxpProcess.Serialise, b);
  EXPECT_EQ(tmxTerminate(&other), 0u);
  EXPECT_EQ(tmiThreadAnchor(&other), nullptr);
}

// A PROCESS resource manager alone is not enough: with no thread mutex its slot has no Serialise
// pointer and the process block is not created.
TEST_F(TranMgr, WithoutAThreadMutexNothingIsSerialised) {
  ASSERT_EQ(resourceManager("PRC", "fakerm", "PROCESS"), 8u);
  ASSERT_EQ(startup1(), 0u);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_EQ(threadAnchor()->Slots[1].Serialise, nullptr);
  EXPECT_EQ(tmxpProcess.Serialise, nullptr);
}

TEST_F(TranMgr, EntryOutOfPlaceStopsWithoutShowingItsStrings) {
  ASSERT_EQ(resourceManager("DB1", "fakerm", nullptr, "password=MARKER7", "MARKER8"), 8u);
  ASSERT_EQ(startup1(), 0u);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  // Breaks the rule that the entry at position 1 carries rmid 1. A second connection is then used,
  // because the fixture's own already has its anchor.
  entry(1)->Rmid = 5;
  KernelCallerContext other{};
  other.Subpool = subpool_;
  // The mismatch stops the allocation and leaves the connection without an anchor, not with a
  // partly filled one.
  EXPECT_EQ(tmiAllocateThreadAnchor(&other), xecSTOP_ALL);
  EXPECT_EQ(tmiThreadAnchor(&other), nullptr);
  const std::string text = records();
  EXPECT_NE(text.find("RMCL Entry"), std::string::npos);
  // Searching for the common prefix covers both strings, MARKER7 and MARKER8, with one check.
  EXPECT_EQ(text.find("MARKER"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Transactions and the lists
// ---------------------------------------------------------------------------

class Transactions : public TranMgr {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first. One outside resource manager is configured, so a
    // transaction here has two participants: rmid 0 for the queue manager and rmid 1 for DB1.
    TranMgr::SetUp();
    ASSERT_EQ(resourceManager("DB1", "fakerm"), 8u);
    ASSERT_EQ(startup1(), 0u);
    ASSERT_EQ(tmxStartup2(td()), 0u);
  }
  // Builds an XID in the queue manager's own layout. Bytes 0 to 7 are the tag with its value in
  // the last byte, 8 to 10 are the name QMR (8 + 3 = 11), and 11 to 14 are the branch, ending in
  // last. Other bytes are zero.
  static XID tagged(u8 tag, u8 last = 1) {
    XID x{};
    x.formatID = tmxFORMAT_ID;
    x.gtrid_length = 11;
    x.bqual_length = 4;
    x.data[7] = static_cast<char>(tag);
    memcpy(x.data + 8, "QMR", 3);
    x.data[14] = static_cast<char>(last);
    return x;
  }
};

TEST_F(Transactions, OwnXidHasTheTagTheNameAndBranchOne) {
  TXTB* t = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &t), 0u);
  EXPECT_EQ(t->State, 0u);
  EXPECT_EQ(t->Xid.formatID, 0x564B4D);
  const std::string name = qm_.dir();
  const int n = static_cast<int>(name.size());
  EXPECT_EQ(t->Xid.gtrid_length, 8 + n);  // 8 tag bytes and the name, no terminator
  EXPECT_EQ(t->Xid.bqual_length, 4);
  EXPECT_EQ(std::string(t->Xid.data + 8, name.size()), name);
  const char bqual[4] = {0, 0, 0, 1};
  EXPECT_EQ(memcmp(t->Xid.data + 8 + n, bqual, 4), 0);
  // The bytes after tag, name and 4-byte branch (8 + 4 = 12, plus the name) must be zero, as whole
  // XIDs are compared bytewise, unused tail included.
  for (size_t i = 12 + name.size(); i < sizeof t->Xid.data; ++i) ASSERT_EQ(t->Xid.data[i], 0) << i;
  EXPECT_EQ(t->Tranid.Leading, 2u);
  EXPECT_EQ(t->Tranid.Kind, 2u);
  EXPECT_EQ(memcmp(t->Tranid.Key, &t->Xid, sizeof t->Xid), 0);
  EXPECT_EQ(t->ParticipantCount, 2u);
  EXPECT_EQ(t->Participants[1].Rmid, 1u);
  // The history index starts on the last of four slots, so that the first call advances it to slot
  // 0.
  EXPECT_EQ(t->Participants[1].HistoryIndex, 3u);

  TXTB* u = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &u), 0u);
  EXPECT_NE(memcmp(t->Xid.data, u->Xid.data, 8), 0);  // two tags
  // New transactions join the list in the order of their creation.
  EXPECT_EQ(list(false), (std::vector<TXTB*>{t, u}));
  TXTB* found = nullptr;
  EXPECT_EQ(tmiSearchTranList(&u->Xid, &found), 0u);
  EXPECT_EQ(found, u);
}

TEST_F(Transactions, RebuiltTransactionsAreInTagOrder) {
  // t1 and t1b share tag 1 and differ only in the branch byte, which the ordering must ignore.
  const XID t2 = tagged(2), t1 = tagged(1), t1b = tagged(1, 2);
  TXTB* a = nullptr;
  TXTB* b = nullptr;
  TXTB* c = nullptr;
  ASSERT_EQ(tmiRecreateTransaction(td(), &t2, &a), 0u);
  ASSERT_EQ(tmiRecreateTransaction(td(), &t1, &b), 0u);
  ASSERT_EQ(tmiRecreateTransaction(td(), &t1b, &c), 0u);
  // An equal tag goes after the one already there.
  EXPECT_EQ(list(false), (std::vector<TXTB*>{b, c, a}));
  EXPECT_EQ(memcmp(&b->Xid, &t1, sizeof t1), 0);
  EXPECT_EQ(b->Tranid.Kind, 2u);
}

TEST_F(Transactions, InDoubtSearchesFindOnlyInDoubtMembers) {
  TXTB* t = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &t), 0u);
  TXTB* found = nullptr;
  // The first argument says how the second is read, as a transaction number or as an XID. The
  // transaction exists, but is not yet in doubt, so neither key finds it.
  EXPECT_EQ(tmiSearchIndoubtList(tmxKEY_TRAN_NUMBER, t->TranNumber, &found), trcW_TRAN_NOT_FOUND);
  EXPECT_EQ(tmiSearchIndoubtList(tmxKEY_XID, &t->Xid, &found), trcW_TRAN_NOT_FOUND);
  EXPECT_EQ(tmiAddToIndoubtList(t), 0u);
  EXPECT_EQ(tmiSearchIndoubtList(tmxKEY_TRAN_NUMBER, t->TranNumber, &found), 0u);
  EXPECT_EQ(found, t);
  EXPECT_EQ(tmiSearchIndoubtList(tmxKEY_XID, &t->Xid, &found), 0u);
  // An unknown key kind is an error and not a plain "not found", even though the XID given is that
  // of a member.
  EXPECT_EQ(tmiSearchIndoubtList(3, &t->Xid, &found), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(tmiRemoveFromIndoubtList(t), 0u);
  EXPECT_TRUE(list(true).empty());
  // Leaving the in-doubt list does not take the transaction off the transaction list; the two
  // memberships are separate.
  EXPECT_EQ(list(false), std::vector<TXTB*>{t});
}

TEST_F(Transactions, PendingTransactionIsNotDestroyed) {
  TXTB* t = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &t), 0u);
  t->Flags = txtbOUTCOME_PENDING;
  // The call takes the pointer's address: a refusal leaves it alone and success sets it to null.
  // The separate copy in t is what lets the flag be cleared in between, and t must not be used
  // after the second call.
  TXTB* held = t;
  EXPECT_EQ(tmiDestroyTransaction(td(), &held, 0), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(held, t);
  EXPECT_EQ(list(false), std::vector<TXTB*>{t});
  t->Flags = 0;
  EXPECT_EQ(tmiDestroyTransaction(td(), &held, 0), 0u);
  EXPECT_EQ(held, nullptr);
  EXPECT_TRUE(list(false).empty());
}

}  // namespace

namespace {

TEST_F(TranMgr, KernelAttachGivesTheThreadItsAnchorOnlyWhileTheManagerRuns) {
  // Both start at 9 so that a 0 afterwards shows the call really wrote its completion code.
  u32 cc = 9, reason = 9;
  kpiInitialise(td(), &cc, &reason);
  EXPECT_EQ(cc, 0u);
  // Attaching before the manager has started succeeds, but gives the thread no anchor.
  EXPECT_EQ(threadAnchor(), nullptr);
  ASSERT_EQ(startup1(), 0u);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  KernelCallerContext other{};
  other.Subpool = subpool_;
  kpiInitialise(&other, &cc, &reason);
  EXPECT_EQ(cc, 0u);
  ASSERT_NE(tmiThreadAnchor(&other), nullptr);
  HQC none = NULL_HQC;
  kpiTerminate(&other, &none, &cc, &reason);
  EXPECT_EQ(cc, 0u);
  // Kernel termination takes the anchor away again, just as tmxTerminate does when called
  // directly.
  EXPECT_EQ(tmiThreadAnchor(&other), nullptr);
}

}  // namespace
