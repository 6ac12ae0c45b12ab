// XA calls through the wrappers, against the test tree's resource
// managers: serialisation of PROCESS resource managers, a crash inside the
// resource manager, the return-code corrections by kind, the participant's
// history, and XIDs exact in both directions.
#include <cstring>
#include <string>
#include <vector>

#include "tmx_support.h"

namespace {

// The verbs as the test resource manager's script and log name them.
std::string verbName(u32 call) {
  // Anything that is not prepare, commit or rollback is named "forget", so pass only the four
  // verbs that call() handles.
  switch (call) {
    case tmxCALL_PREPARE:
      return "prepare";
    case tmxCALL_COMMIT:
      return "commit";
    case tmxCALL_ROLLBACK:
      return "rollback";
    default:
      return "forget";
  }
}

using tmxtest::switchFile;
using tmxtest::TranMgr;

// Puts one resource manager into the state in which the wrappers may call it, then drives it by
// verb through call(). The tests script its answers and read back both its log of calls and the
// participant's history.
class Calls : public TranMgr {
 protected:
  // Resource manager 1 of the variant, open on this connection as the
  // open operations will leave it: switch loaded into the slot, with its
  // kind; a global unit of work current on the connection.
  void start(const std::string& variant, const char* thread = "THREAD", bool mutex = false) {
    // Scripts and call logs are kept by variant name, so the tests need it again after start().
    variant_ = variant;
    ASSERT_EQ(resourceManager("RM1", variant, thread, "password=MARKER9"), 8u);
    if (mutex) {
      // Has to precede start-up, when the thread anchor's slots and the serialisation block are
      // set up; afterwards a PROCESS resource manager would stay unserialised.
      ASSERT_EQ(xcsCreateThreadMutexSem(&tmxpProcess.ThreadMutex, 0), 0u);
    }
    ASSERT_EQ(startup1(), 0u);
    ASSERT_EQ(tmxStartup2(td()), 0u);
    forgetCalls(variant);  // start-up's recovery opened, scanned and closed it
    tmsXASwitch* sw = tmsLoadXASwitch(subpool_, entry(1)->SwitchFile, &tmxpProcess.Switches,
                                      tmxpProcess.ThreadMutex);
    ASSERT_NE(sw, nullptr);
    TMTASlot& slot = threadAnchor()->Slots[1];
    slot.Switch = sw;
    // The kind decides which return codes are corrected later. It is read from the head of the
    // process's switch list, which works here because RM1 is the only resource manager registered.
    slot.Flags |= tmtaSWITCH_LOADED | tmtaOPEN | tmtaKindFlags(tmxpProcess.Switches->Kind);
    ASSERT_EQ(tmiCreateTransaction(td(), &tran_), 0u);
    // Makes the new transaction the connection's current one. The calls then record their history
    // in its participant for rmid 1.
    threadAnchor()->Current = tran_;
  }
  void TearDown() override {
    // Detaches the transaction before the base class tears the manager down. The anchor can be
    // null if start() failed early.
    if (threadAnchor() != nullptr) threadAnchor()->Current = nullptr;
    TranMgr::TearDown();
  }
  // Each verb goes out with the current transaction's XID, rmid 1 and flags 0. The 99 marks a verb
  // this helper does not know.
  int call(u32 verb) {
    XID* xid = &tran_->Xid;
    switch (verb) {
      case tmxCALL_PREPARE:
        return tmiXAPrepare(td(), xid, 1, 0);
      case tmxCALL_COMMIT:
        return tmiXACommit(td(), xid, 1, 0);
      case tmxCALL_ROLLBACK:
        return tmiXARollback(td(), xid, 1, 0);
      case tmxCALL_FORGET:
        return tmiXAForget(td(), xid, 1, 0);
      default:
        return 99;
    }
  }
  TXPR& participant() { return tran_->Participants[1]; }

  std::string variant_;
  TXTB* tran_ = nullptr;
};

// For a PROCESS resource manager the wrapper looks at the process's open count first. At 0 it
// answers XAER_RMFAIL itself, without entering the resource manager.
TEST_F(Calls, ProcessResourceManagerNotOpenInTheProcessIsNotCalled) {
  // start() uses fatal assertions, which only return from start() itself; this wrapper makes a
  // failure there end the test too.
  ASSERT_NO_FATAL_FAILURE(start("fakerm", "PROCESS", true));
  ASSERT_NE(tmxpProcess.Serialise, nullptr);
  EXPECT_EQ(call(tmxCALL_COMMIT), tmsXAER_RMFAIL);
  EXPECT_TRUE(calls(variant_).empty());
  EXPECT_EQ(participant().HistoryIndex, 3u);  // no history either
  EXPECT_EQ(participant().History[0].Call, 0u);

  // Set by hand, because start() marks only the thread's slot as open and does not touch the
  // process's count.
  tmxpProcess.Serialise->Slots[1].OpenCount = 1;
  EXPECT_EQ(call(tmxCALL_COMMIT), tmsXA_OK);
  EXPECT_EQ(calls(variant_).size(), 1u);
  // The resource manager lost the process's open: the count goes to 0.
  script(variant_, "rollback -7\n");
  EXPECT_EQ(call(tmxCALL_ROLLBACK), tmsXAER_RMFAIL);
  EXPECT_EQ(tmxpProcess.Serialise->Slots[1].OpenCount, 0);
  EXPECT_EQ(call(tmxCALL_COMMIT), tmsXAER_RMFAIL);
  // Four calls were made through the wrapper, but only the commit and the rollback made at count 1
  // reached the resource manager.
  EXPECT_EQ(calls(variant_).size(), 2u);
}

// A crash becomes the result XAER_RMERR plus one message naming the resource manager, its rmid and
// the XA function. The history records it like an ordinary answer.
TEST_F(Calls, CrashInsideTheResourceManagerIsAnErrorOfIt) {
  ASSERT_NO_FATAL_FAILURE(start("fakerm"));
  script(variant_, "commit crash\n");
  EXPECT_EQ(call(tmxCALL_COMMIT), tmsXAER_RMERR);
  EXPECT_EQ(messages("KTL7624"), 1) << errorLogs();
  EXPECT_NE(errorLogs().find("Resource manager RM1 (rmid 1) failed inside xa_commit"),
            std::string::npos)
      << errorLogs();
  // The process goes on: the next call reaches the resource manager.
  script(variant_, "");
  EXPECT_EQ(call(tmxCALL_ROLLBACK), tmsXA_OK);
  EXPECT_EQ(participant().History[0].Result, tmsXAER_RMERR);
  EXPECT_EQ(participant().History[0].Call, tmxCALL_COMMIT);
  EXPECT_EQ(participant().History[1].Call, tmxCALL_ROLLBACK);
}

// One row: what the resource manager is scripted to answer to a verb, and what the wrapper must
// return to its caller.
struct RemapCase {
  const char* variant;
  u32 verb;
  int answer;
  int result;
};

class Remaps : public Calls, public ::testing::WithParamInterface<RemapCase> {};

TEST_P(Remaps, ByKind) {
  const RemapCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.variant));
  // A script line is the verb and its answer. The Sybase commit row, for instance, writes "commit
  // -3" and expects XAER_RMFAIL back.
  script(variant_, verbName(c.verb) + " " + std::to_string(c.answer) + "\n");
  EXPECT_EQ(call(c.verb), c.result);
  // The history keeps what the caller was given.
  EXPECT_EQ(participant().History[0].Result, c.result);
}

// The corrections are narrow: Oracle's NOTA on prepare becomes RBTIMEOUT, Sybase's RMERR on commit
// or rollback becomes RMFAIL, and NOTA on rollback from fakerm_zqt becomes OK. The remaining rows
// change the kind, the verb or the code and must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Remaps,
    ::testing::Values(
        RemapCase{"fakerm_oracle", tmxCALL_PREPARE, tmsXAER_NOTA, tmsXA_RBTIMEOUT},
        RemapCase{"fakerm", tmxCALL_PREPARE, tmsXAER_NOTA, tmsXAER_NOTA},
        RemapCase{"fakerm_sybase", tmxCALL_PREPARE, tmsXAER_NOTA, tmsXAER_NOTA},
        RemapCase{"fakerm_sybase", tmxCALL_COMMIT, tmsXAER_RMERR, tmsXAER_RMFAIL},
        RemapCase{"fakerm_oracle", tmxCALL_COMMIT, tmsXAER_RMERR, tmsXAER_RMERR},
        RemapCase{"fakerm_sybase", tmxCALL_ROLLBACK, tmsXAER_RMERR, tmsXAER_RMFAIL},
        RemapCase{"fakerm_zqt", tmxCALL_ROLLBACK, tmsXAER_NOTA, tmsXA_OK},
        RemapCase{"fakerm_zqt", tmxCALL_COMMIT, tmsXAER_NOTA, tmsXAER_NOTA},
        RemapCase{"fakerm_zqt", tmxCALL_ROLLBACK, tmsXAER_RMERR, tmsXAER_RMERR},
        RemapCase{"fakerm", tmxCALL_ROLLBACK, tmsXAER_NOTA, tmsXAER_NOTA},
        RemapCase{"fakerm_sybase", tmxCALL_FORGET, tmsXAER_RMERR, tmsXAER_RMERR},
        RemapCase{"fakerm_oracle", tmxCALL_ROLLBACK, tmsXAER_NOTA, tmsXAER_NOTA}),
    [](const ::testing::TestParamInfo<RemapCase>& info) {
      // The index keeps the names unique, since fakerm_zqt with rollback occurs twice with
      // different answers.
      return std::string(info.param.variant) + "_" + verbName(info.param.verb) + "_" +
             std::to_string(info.index);
    });

TEST_F(Calls, FifthCallOverwritesTheFirstHistorySlot) {
  ASSERT_NO_FATAL_FAILURE(start("fakerm"));
  // Each verb gets a different answer, so a result stored in the wrong slot would be noticed.
  script(variant_, "prepare 3\ncommit 4\nrollback 5\nforget 6\n");
  const u32 verbs[] = {tmxCALL_PREPARE, tmxCALL_COMMIT, tmxCALL_ROLLBACK, tmxCALL_FORGET};
  for (u32 v : verbs) call(v);
  script(variant_, "prepare 100\n");
  call(tmxCALL_PREPARE);
  const TXPR& p = participant();
  // The index starts at 3 and moves on before each entry is written: 0, 1, 2, 3, then back to 0
  // for the fifth call. Slots 1 to 3 keep the older calls.
  EXPECT_EQ(p.HistoryIndex, 0u);
  EXPECT_EQ(p.History[0].Call, tmxCALL_PREPARE);
  EXPECT_EQ(p.History[0].Result, 100);
  EXPECT_EQ(p.History[1].Call, tmxCALL_COMMIT);
  EXPECT_EQ(p.History[1].Result, 4);
  EXPECT_EQ(p.History[3].Call, tmxCALL_FORGET);
  EXPECT_EQ(p.History[3].Result, 6);
}

std::string hexOf(const char* data, int n) {
  std::string out;
  char b[3];
  for (int i = 0; i < n; ++i) {
    // Without the cast a negative char would be sign-extended: 0xAA would print as ffffffaa and be
    // cut to "ff" by the three-byte buffer.
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

TEST_F(Calls, XidsAreExactBothWays) {
  ASSERT_NO_FATAL_FAILURE(start("fakerm"));
  ASSERT_EQ(call(tmxCALL_COMMIT), tmsXA_OK);
  const XID& x = tran_->Xid;
  // The log line holds verb, rmid, flags, then format ID, both lengths and the data in hex. The 4
  // is the length of the branch qualifier.
  const std::string sent = "commit 1 0 " + std::to_string(tmxFORMAT_ID) + "/" +
                           std::to_string(x.gtrid_length) + "/4/" +
                           hexOf(x.data, x.gtrid_length + 4);
  ASSERT_EQ(calls(variant_).size(), 1u);
  EXPECT_EQ(calls(variant_)[0], sent);

  // xa_recover: a full-size XID, a small one, and one whose lengths no XID
  // may have, which is dropped.
  const std::string full64(256, 'a');
  // The middle entry claims a global part of 65 bytes, above the limit of 64.
  script(variant_, "xid 4660 64 64 " + full64 + "\n" + "xid -1 65 0 00\n" +
                       "xid 77 1 1 0102\n");
  XID got[5];
  // The nonzero fill makes the later check for zeros meaningful: those bytes must have been
  // written by the call.
  memset(got, 0x5A, sizeof got);
  // Three XIDs are offered and two are returned. The dropped one leaves no gap, so the third
  // offered arrives in got[1].
  EXPECT_EQ(tmiXARecover(td(), got, 5, 1, static_cast<i32>(tmsTMSTARTRSCAN)), 2);
  EXPECT_EQ(got[0].formatID, 4660);
  EXPECT_EQ(got[0].gtrid_length, 64);
  EXPECT_EQ(got[0].bqual_length, 64);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(static_cast<u8>(got[0].data[i]), 0xAA) << i;
  EXPECT_EQ(got[1].formatID, 77);
  EXPECT_EQ(got[1].gtrid_length, 1);
  EXPECT_EQ(got[1].bqual_length, 1);
  EXPECT_EQ(got[1].data[0], 1);
  EXPECT_EQ(got[1].data[1], 2);
  // The bytes beyond the two used ones are cleared, not left at 0x5A.
  for (size_t i = 2; i < sizeof got[1].data; ++i) ASSERT_EQ(got[1].data[i], 0) << i;
  EXPECT_NE(records().find("Xid"), std::string::npos);
  // 16777216 is the TMSTARTRSCAN flag in decimal, and 5 is the capacity of the caller's array.
  EXPECT_EQ(calls(variant_).back(), "recover 1 16777216 count=5");
  // A round trip: what came back from recovery goes out again unchanged.
  XID back = got[1];
  EXPECT_EQ(tmiXACommit(td(), &back, 1, 0), tmsXA_OK);
  EXPECT_EQ(calls(variant_).back(), "commit 1 0 77/1/1/0102");
}

// The open string must arrive unchanged at the resource manager and appear in neither the trace
// records nor the error logs.
TEST_F(Calls, OpenStringReachesTheResourceManagerOnly) {
  ASSERT_NO_FATAL_FAILURE(start("fakerm"));
  EXPECT_EQ(tmiXAOpen(td(), entry(1)->XAOpenString, 1, 0), tmsXA_OK);
  EXPECT_EQ(calls(variant_).back(), "open 1 0 password=MARKER9");
  // A crash is provoked because it makes the wrapper write diagnostics, the place where a string
  // could slip out.
  script(variant_, "close crash\n");
  EXPECT_EQ(tmiXAClose(td(), entry(1)->XACloseString, 1, 0), tmsXAER_RMERR);
  EXPECT_EQ(records().find("MARKER9"), std::string::npos);
  EXPECT_EQ(errorLogs().find("MARKER9"), std::string::npos);
}

// Rmid 0 is the queue manager's own branch. Forget answers NOTA for it and recover reports no
// XIDs, and the outside resource manager's log stays empty.
TEST_F(Calls, OwnBranchIsCalledWithoutTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(start("fakerm"));
  EXPECT_EQ(tmiXAForget(td(), &tran_->Xid, 0, 0), tmsXAER_NOTA);
  XID xids[2];
  EXPECT_EQ(tmiXARecover(td(), xids, 2, 0, static_cast<i32>(tmsTMSTARTRSCAN)), 0);
  EXPECT_TRUE(calls(variant_).empty());
}

}  // namespace
