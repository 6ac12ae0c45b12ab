// Function-stack contract and trace writers: the stack and history a call
// chain leaves, ring wrap and stack rebase, nesting levels, admission, and
// the records the writers hand to the trace-file writers (captured here in
// place of the file).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"
#include "xtrwriters.h"

namespace {

// One captured trace record. When Fixed is true, D holds the four data words and Data is empty;
// when it is false, D[0] holds the byte count, the other three words are zero, and Data holds the
// bytes.
struct Record {
  bool Fixed;
  u32 Hook, Word, D[4];
  std::string Data;
};
std::vector<Record> gRecords;

void captureFixed(u32 hook, u32 word, u32 d1, u32 d2, u32 d3, u32 d4) {
  gRecords.push_back(Record{true, hook, word, {d1, d2, d3, d4}, {}});
}
// Copies exactly length bytes, so embedded and trailing NULs survive and the record stays valid
// after the writer reuses its buffer. A test can therefore check that a length includes the
// terminating NUL.
void captureVariable(u32 hook, u32 typeWord, u32 length, const void* data) {
  gRecords.push_back(
      Record{false, hook, typeWord, {length, 0, 0, 0},
             std::string(static_cast<const char*>(data), length)});
}

// Picks variable records by the top byte of their word: 0x1A000000 | (24 << 16) | 310 is of type
// 0x1A. Fixed records are left out even when their word carries a type byte, as the one from
// xtr_message does.
std::vector<Record> recordsOfType(u32 type) {
  std::vector<Record> out;
  for (const Record& r : gRecords) {
    if (!r.Fixed && (r.Word >> 24) == type) out.push_back(r);
  }
  return out;
}

constexpr u32 kC = 23;
u32 id(u32 index) { return xtrFunctionId(kC, index); }

// A known call chain: outer(601) -> middle(602) -> inner(603).
u32 gInnerDepth = 0;
// Reads the depth while its own entry is still on the stack, so a call from a fresh stack at depth
// 20 gives 21, and the same call below outer and middle gives 23. The nonzero return code lets a
// test tell this exit word from the others.
__attribute__((noinline)) xcsRC inner() {
  VKMTEST_FUNCTION(kC, 603 & 0x3FF);
  gInnerDepth = xihThreadBlock()->StackDepth;
  XTR_RETURN(xecT_E_INVALID_FUNCTION);
}
__attribute__((noinline)) xcsRC middle() {
  VKMTEST_FUNCTION(kC, 602 & 0x3FF);
  inner();
  XTR_RETURN(0);
}
__attribute__((noinline)) void outer() {
  VKMTEST_FUNCTION(kC, 601 & 0x3FF);
  middle();
}

// Recursion through the contract to any depth.
u32 gDeepest = 0;
u32 gTopSlot = 0;
// Calls itself until n is 1, then samples the depth and the last stack slot at the deepest point.
// The samples go to globals because the depth has dropped again by the time the caller could look.
__attribute__((noinline)) void nest(int n) {
  VKMTEST_FUNCTION(24, 300);
  if (n > 1) {
    nest(n - 1);
  } else {
    gDeepest = xihThreadBlock()->StackDepth;
    gTopSlot = xihThreadBlock()->FunctionStack[xihSTACK_SLOTS - 1];
  }
}

__attribute__((noinline)) void parmsNormal() {
  VKMTEST_FUNCTION(24, 310);
  XTR_PARMS("normal:%d", 1);
}
__attribute__((noinline)) void parmsDetail() {
  VKMTEST_FUNCTION(24, 311);
  XTR_PARMS_DETAIL("detail:%d", 2);
}

// Process and thread trace state saved around every test.
class Trace : public sptest::PrivateSubpool {
 protected:
  // The process and thread blocks are copied before anything is changed, since TearDown restores
  // from these copies. The thread then starts with an empty history and stack at depth
  // xihSTACK_UNDERFLOW, which is 20, so tests can expect exact slot numbers.
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    t_ = xihThreadBlock();
    ASSERT_NE(t_, nullptr);
    saved_ = xihProcess;
    savedThread_ = *t_;
    gRecords.clear();
    // Static because the writers are installed by address and must still exist after SetUp has
    // returned.
    static const xtrRecordWriters capture{captureFixed, captureVariable};
    xtrSetRecordWriters(&capture);
    t_->HistoryIndex = 0;
    memset(t_->History, 0, sizeof t_->History);
    memset(t_->FunctionStack, 0, sizeof t_->FunctionStack);
    t_->StackDepth = xihSTACK_UNDERFLOW;
    // Must follow the copy into saved_: traceOff compares the current descriptor with the saved
    // one, and so leaves open a trace file that the process had before the test.
    traceOff();
  }
  // Takes the capture writers out first, then closes a descriptor the test opened but not the one
  // saved from before. Fields are put back one by one; the history words themselves are not
  // restored, just their index. The base class is torn down last, with the original trace state in
  // force.
  void TearDown() override {
    xtrSetRecordWriters(nullptr);
    if (xihProcess.TraceFd >= 0 && xihProcess.TraceFd != saved_.TraceFd) close(xihProcess.TraceFd);
    xihProcess.TraceActive = saved_.TraceActive;
    xihProcess.TraceFd = saved_.TraceFd;
    xihProcess.TraceOptions = saved_.TraceOptions;
    xihProcess.ServiceTracePresent = saved_.ServiceTracePresent;
    xihProcess.ServiceTrace = saved_.ServiceTrace;
    xihProcess.ServiceInitTermPresent = saved_.ServiceInitTermPresent;
    xihProcess.ServiceInitTerm = saved_.ServiceInitTerm;
    // Put the thread's diagnostic state back as it was, so that the
    // start-up functions that are still active unwind to the right depth.
    memcpy(t_->FunctionStack, savedThread_.FunctionStack, sizeof t_->FunctionStack);
    t_->StackDepth = savedThread_.StackDepth;
    t_->HistoryIndex = savedThread_.HistoryIndex;
    t_->TraceFlag = savedThread_.TraceFlag;
    t_->TraceFlagCopy = savedThread_.TraceFlagCopy;
    t_->RecoveryIndex = savedThread_.RecoveryIndex;
    // The rebase test moves these depths, so they have to return together with StackDepth and
    // RecoveryIndex; otherwise recovery points would refer to the wrong stack level.
    memcpy(t_->RecoveryDepth, savedThread_.RecoveryDepth, sizeof t_->RecoveryDepth);
    t_->ServiceNotified = savedThread_.ServiceNotified;
    sptest::PrivateSubpool::TearDown();
  }
  // Trace on for the process (a file descriptor that swallows writes) and
  // the thread.
  void traceOn(u32 options = xtrOPT_ALL) {
    // Opens a descriptor just when the test has none of its own, so a second traceOn with other
    // options reuses the first one instead of leaking it.
    if (xihProcess.TraceFd < 0 || xihProcess.TraceFd == saved_.TraceFd) {
      xihProcess.TraceFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    xihProcess.TraceActive = 1;
    xihProcess.TraceOptions = options;
    t_->TraceFlag = t_->TraceFlagCopy = 1;
  }
  void traceOff() {
    if (xihProcess.TraceFd >= 0 && xihProcess.TraceFd != saved_.TraceFd) close(xihProcess.TraceFd);
    xihProcess.TraceFd = -1;
    xihProcess.TraceActive = 0;
    xihProcess.TraceOptions = 0;
    // Also disconnects the service module hook. A fixture that wants the hook has to set this flag
    // after Trace::SetUp, which calls traceOff.
    xihProcess.ServiceTracePresent = 0;
    t_->TraceFlag = t_->TraceFlagCopy = 0;
  }
  // Entry records carry hook 0x30D30200 and exit records 0x30D50500. Filtering on these two keeps
  // other fixed records out of the counts that the tests check.
  std::vector<Record> functionRecords() {
    std::vector<Record> out;
    for (const Record& r : gRecords) {
      if (r.Fixed && (r.Hook == 0x30D30200 || r.Hook == 0x30D50500)) out.push_back(r);
    }
    return out;
  }
  // The calling thread's own block, changed in place by the tests; saved_ and savedThread_ are
  // full copies by value, so those changes do not reach them.
  XIHT* t_ = nullptr;
  xihProcessBlock saved_{};
  XIHT savedThread_{};
};

TEST_F(Trace, CallChainLeavesEntryAndExitWordsInHistory) {
  outer();
  const u32 idO = id(601 & 0x3FF), idM = id(602 & 0x3FF), idI = id(603 & 0x3FF);
  // An entry leaves the whole function id, while an exit leaves the return code in the high half
  // and the low 16 bits of the id in the low half. For inner the low half is (23 << 10) | 603 =
  // 0x5E5B. The outer function returns nothing, so its exit has a zero high half.
  const u32 expected[] = {idO,
                          idM,
                          idI,
                          (xecT_E_INVALID_FUNCTION << 16) | (idI & 0xFFFF),
                          (0u << 16) | (idM & 0xFFFF),
                          idO & 0xFFFF};
  ASSERT_EQ(t_->HistoryIndex, 6u);
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(t_->History[i], expected[i]) << "slot " << i;
  // While inner ran, the stack held the chain from slot 20 on.
  EXPECT_EQ(gInnerDepth, 23u);
  // The slots can still be read after the calls have returned because an exit lowers StackDepth
  // without clearing the slot it leaves.
  EXPECT_EQ(t_->FunctionStack[20], idO);
  EXPECT_EQ(t_->FunctionStack[21], idM);
  EXPECT_EQ(t_->FunctionStack[22], idI);
  EXPECT_EQ(t_->StackDepth, 20u);
  // An exit word still names its function: component bits 10-15, index 0-9.
  EXPECT_EQ(xtrIdComponent(expected[3]), kC);
  EXPECT_EQ(xtrIdIndex(expected[3]), 603u & 0x3FF);
  EXPECT_TRUE(gRecords.empty());  // trace off: no hooks
}

// Entering inner takes the depth from 20 to 21 and fills history slot 249. The wrap then shifts
// the stack up by three: slots 17 to 19 move to 20 to 22, inner moves from 20 to 23, and the depth
// inside it becomes 24. Its return leaves 23.
TEST_F(Trace, HistoryWrapsAfter250EventsAndRebasesWhenTraceIsOff) {
  // Three underflow entries left by a block made mid-chain, trace off.
  t_->FunctionStack[17] = id(1);
  t_->FunctionStack[18] = id(2);
  t_->FunctionStack[19] = id(3);
  t_->HistoryIndex = xihHISTORY_SLOTS - 1;
  inner();  // its entry is the 250th event and wraps the ring
  const u32 idI = id(603 & 0x3FF);
  EXPECT_EQ(t_->History[xihHISTORY_SLOTS - 1], idI);
  // The index is checked as a range because the status check run at the wrap may add events of its
  // own before inner exits. The exit word is therefore looked up as the newest event, not at a
  // fixed slot.
  ASSERT_GE(t_->HistoryIndex, 1u);
  ASSERT_LT(t_->HistoryIndex, 20u);
  EXPECT_EQ(t_->History[t_->HistoryIndex - 1], (xecT_E_INVALID_FUNCTION << 16) | (idI & 0xFFFF));
  // The wrap found trace off with slot 19 in use and rebased the stack.
  EXPECT_EQ(gInnerDepth, 24u);
  EXPECT_EQ(t_->FunctionStack[20], id(1));
  EXPECT_EQ(t_->FunctionStack[22], id(3));
  EXPECT_EQ(t_->FunctionStack[23], idI);
  for (u32 s = 0; s < xihSTACK_UNDERFLOW; ++s) EXPECT_EQ(t_->FunctionStack[s], 0u) << s;
  EXPECT_EQ(t_->StackDepth, 23u);
  t_->StackDepth = xihSTACK_UNDERFLOW;
}

TEST_F(Trace, The251stEventGoesToSlotZero) {
  t_->HistoryIndex = xihHISTORY_SLOTS - 1;
  u32 next = 0;
  {
    // The enclosing braces matter: the exit is recorded when this scope ends, so the checks below
    // them see both the entry and the exit.
    VKMTEST_FUNCTION(kC, 50);  // event 250: slot 249, then the ring wraps
    EXPECT_EQ(t_->History[xihHISTORY_SLOTS - 1], id(50));
    next = t_->HistoryIndex;
  }
  // The ring starts again at slot 0: with an untraced status check the
  // exit is event 251 and lands there; a status check that records itself
  // takes slot 0 first, and the exit follows its events.
  EXPECT_LT(next, 20u);
  EXPECT_NE(t_->History[0], 0u);
  EXPECT_EQ(t_->History[next], id(50) & 0xFFFF);
  EXPECT_EQ(t_->HistoryIndex, next + 1);
}

// Depth 17 stands for three surplus returns. The entries of 71, 72 and 73 fill slots 17, 18 and
// 19, and the third one triggers a shift by three to slots 20 to 22 with depth 23. Three exits
// then bring the depth back to 20.
TEST_F(Trace, UnderflowEntriesAreRebasedOnTheThirdEntryHook) {
  // Three returns of functions that were never entered.
  t_->StackDepth = 17;
  // An index of 1 makes recovery points 0 and 1 active. They must move with the stack, from 5 to 8
  // and from 7 to 10, while entry 2 lies beyond the index and keeps its 100.
  t_->RecoveryIndex = 1;
  t_->RecoveryDepth[0] = 5;
  t_->RecoveryDepth[1] = 7;
  t_->RecoveryDepth[2] = 100;
  traceOn();
  u32 depthInside = 0;
  u32 slots[3] = {};
  bool underflowClear = false;
  {
    VKMTEST_FUNCTION(kC, 71);
    {
      VKMTEST_FUNCTION(kC, 72);
      {
        VKMTEST_FUNCTION(kC, 73);
        // Sampled inside the innermost scope, while the three functions are still active, and
        // checked after they have unwound.
        depthInside = t_->StackDepth;
        memcpy(slots, &t_->FunctionStack[20], sizeof slots);
        underflowClear = true;
        for (u32 s = 0; s < xihSTACK_UNDERFLOW; ++s) underflowClear &= t_->FunctionStack[s] == 0;
      }
    }
  }
  EXPECT_EQ(depthInside, 23u);
  EXPECT_EQ(slots[0], id(71));
  EXPECT_EQ(slots[1], id(72));
  EXPECT_EQ(slots[2], id(73));
  EXPECT_TRUE(underflowClear);
  EXPECT_EQ(t_->RecoveryDepth[0], 8u);
  EXPECT_EQ(t_->RecoveryDepth[1], 10u);
  EXPECT_EQ(t_->RecoveryDepth[2], 100u);  // not an active recovery point
  EXPECT_EQ(t_->StackDepth, 20u);
  // Entry levels 0, 0 (negative clamped) and 2 after the rebase.
  auto recs = functionRecords();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].D[3], 0u);
  EXPECT_EQ(recs[1].D[3], 0u);
  EXPECT_EQ(recs[2].D[3], 2u);
  EXPECT_EQ(recs[3].D[3], 2u);  // exit of the innermost
}

// The level is the distance from slot 20, so outer, middle and inner get 0, 1 and 2, and each exit
// repeats the level of its entry. In these records the component sits at bit 16, not at bit 10 as
// in a history word: outer gives (23 << 16) | 601.
TEST_F(Trace, EntryAndExitCarryTheSameNestingLevel) {
  traceOn();
  outer();
  auto recs = functionRecords();
  ASSERT_EQ(recs.size(), 6u);
  const u32 pid = static_cast<u32>(xihProcess.xihPID);
  const u32 fn[] = {601 & 0x3FF, 602 & 0x3FF, 603 & 0x3FF, 603 & 0x3FF, 602 & 0x3FF, 601 & 0x3FF};
  const u32 level[] = {0, 1, 2, 2, 1, 0};
  const u32 rc[] = {0, 0, 0, xecT_E_INVALID_FUNCTION, 0, 0};
  for (u32 i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].Hook, i < 3 ? 0x30D30200u : 0x30D50500u);
    EXPECT_EQ(recs[i].Word, (kC << 16) | fn[i]);
    // The first data word depends on the kind of record: an entry carries the thread's
    // ReservedHook, an exit the return code.
    EXPECT_EQ(recs[i].D[0], i < 3 ? t_->ReservedHook : rc[i]);
    EXPECT_EQ(recs[i].D[1], pid);
    EXPECT_EQ(recs[i].D[2], t_->xihTid);
    EXPECT_EQ(recs[i].D[3], level[i]);
  }
}

// The depth goes on counting to 100 although the stack has 70 slots; entries beyond the last slot
// are counted but not stored. The counting lets the 80 exits bring the depth back to exactly 20.
TEST_F(Trace, DeepNestingStaysInsideTheStackAndUnwinds) {
  // History slots 0..39 hold a pattern; the events go to 40 onwards.  A
  // stack written past its 70 slots would run into them.
  for (u32 i = 0; i < 40; ++i) t_->History[i] = 0xA5A5A5A5u;
  // Starting at 40 keeps the pattern untouched and avoids a wrap: 80 entries and 80 exits end at
  // index 200, below the 250 slots, so no status check adds events.
  t_->HistoryIndex = 40;
  nest(80);
  EXPECT_EQ(gDeepest, xihSTACK_UNDERFLOW + 80);
  // The last slot belongs to the 50th of the 80 calls, and the deeper ones have not overwritten
  // anything past it.
  EXPECT_EQ(gTopSlot, xtrFunctionId(24, 300));
  EXPECT_EQ(t_->StackDepth, xihSTACK_UNDERFLOW);
  EXPECT_EQ(t_->HistoryIndex, 200u);
  for (u32 i = 0; i < 40; ++i) ASSERT_EQ(t_->History[i], 0xA5A5A5A5u) << i;
}

// One row of the admission table: the option mask in force, the record type, the component it
// comes from, and the expected answer of 1 or 0.
struct Admission {
  u32 Options;
  u16 Type;
  u16 Sub;
  u32 Admitted;
};

TEST_F(Trace, AdmissionFollowsTheOptionMask) {
  const Admission cases[] = {
      {xtrOPT_ALL, 0x1A, 23, 1},   // "all" admits parameters of level 0
      {xtrOPT_ALL, 0x1B, 23, 0},   // ... but not detail
      {xtrOPT_ALL, 0x1C, 23, 1},
      {xtrOPT_DETAIL | 0x10, 0x1B, 23, 1},
      {xtrOPT_DETAIL, 0x1B, 23, 0},  // detail needs a flow bit too
      {xtrOPT_PARMS | 0x4, 0x1A, 5, 1},
      {0x4, 0x1A, 23, 0},          // flows without parms
      {xtrOPT_ALL, 2, 23, 1},
      {0x20, 2, 23, 0},            // queue-manager flows only
      {0x20, 2, 13, 1},
      {0x8, 5, 40, 1},
      {0x4, 5, 40, 0},
      {0x200, 7, 24, 1},
      {0x200, 7, 36, 0},
      {0x200000, 7, 36, 1},
      {0x2000, 7, 12, 1},
      {xtrOPT_ALL, 0x19, 0, 0},    // resource records are not in "all"
      {0x20000, 0x19, 0, 1},
      {xtrOPT_ALL, 0x18, 0, 0},
      {0x10000, 0x18, 0, 1},
      {0x1, 0x11, 0, 1},           // comment texts: any bit of "all"
      {0x80000, 0x11, 0, 0},
      {xtrOPT_ALL, 8, 0, 0},
      {0xFFFFFFFF, 13, 0, 0},
      {0xFFFFFFFF, 30, 0, 0},
      {xtrOPT_COMMS, 0x1D, 0, 1},
      {xtrOPT_COMMENTARY, 6, 0, 1},
      {xtrOPT_VERSIONDATA, 0x15, 0, 1},
      {xtrOPT_API, 3, 0, 1},
  };
  for (const Admission& c : cases) {
    // The mask is the one thing set here. The fixture has left trace off with no file open, so the
    // answer does not depend on an active trace.
    xihProcess.TraceOptions = c.Options;
    EXPECT_EQ(xtrTestKTLTrace(c.Type, c.Sub), c.Admitted)
        << std::hex << "options 0x" << c.Options << " type 0x" << c.Type << " sub " << std::dec
        << c.Sub;
  }
  // These return the set of option bits that admit a component's records, and one matching bit is
  // enough. Component 23 has entry bits 0x14: a mask with 0x10 admits it, while 0x20 shares no bit
  // with 0x14 and is refused, as in the table above.
  EXPECT_EQ(xtrTestEntry(23), 0x14u);
  EXPECT_EQ(xtrTestRet(24), 0x18u);
  EXPECT_EQ(xtrTestEntry(17), 0x44u);
  EXPECT_EQ(xtrTestRet(19), 0x88u);
  EXPECT_EQ(xtrTestEntry(36), 0x100004u);
  EXPECT_EQ(xtrTestDATA(35), 0x400u);
  EXPECT_EQ(xtrTestDATA(33), 0x2000u);
}

// The level picks the record type, 0x1A for normal and 0x1B for detail, and detail text needs
// xtrOPT_DETAIL on top of xtrOPT_ALL. Taking xtrOPT_PARMS out of the mask makes xtrParmsWanted
// answer 0.
TEST_F(Trace, AllWritesLevelZeroParametersButNotDetail) {
  traceOn(xtrOPT_ALL);
  EXPECT_EQ(xtrParmsWanted(), 1u);
  parmsNormal();
  parmsDetail();
  auto parms = recordsOfType(0x1A);
  ASSERT_EQ(parms.size(), 1u);
  EXPECT_EQ(parms[0].Word, (0x1Au << 24) | (24u << 16) | 310u);
  EXPECT_EQ(parms[0].Data, std::string("normal:1", 9));  // the length counts the NUL
  EXPECT_TRUE(recordsOfType(0x1B).empty());

  gRecords.clear();
  traceOn(xtrOPT_ALL | xtrOPT_DETAIL);
  parmsDetail();
  ASSERT_EQ(recordsOfType(0x1B).size(), 1u);

  traceOn(xtrOPT_ALL & ~xtrOPT_PARMS);
  EXPECT_EQ(xtrParmsWanted(), 0u);
}

TEST_F(Trace, OverlongParameterTextIsCutToTheBuffer) {
  traceOn();
  std::string big(5000, 'p');
  // The parameter macros are bypassed here, so the test itself fills in the thread fields that say
  // which function and level the text belongs to. Level 0 makes it a type 0x1A record.
  t_->ParmComponent = 23;
  t_->ParmFunction = 9;
  t_->ParmLevel = 0;
  xtr_parms("%s", big.c_str());
  auto parms = recordsOfType(0x1A);
  ASSERT_EQ(parms.size(), 1u);
  // The 4000 bytes are 3999 characters of text and the closing NUL, so cut text is still
  // terminated.
  ASSERT_EQ(parms[0].Data.size(), 4000u);
  EXPECT_EQ(parms[0].Data[3999], '\0');
  EXPECT_EQ(parms[0].Data.substr(0, 3999), big.substr(0, 3999));
}

TEST_F(Trace, DataIsWrittenInPiecesOf4000Bytes) {
  traceOn();
  std::vector<char> area(10000);
  // The pattern repeats every 256 bytes, which does not divide 4000, so the pieces start with
  // different bytes (0, 96 and 192). A piece that was repeated or out of order would show up in
  // the joined comparison.
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<char>(i * 7);
  xtr_data(23, 44, area.data(), static_cast<u16>(area.size()));
  auto recs = recordsOfType(7);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Data.size(), 4000u);
  EXPECT_EQ(recs[1].Data.size(), 4000u);
  EXPECT_EQ(recs[2].Data.size(), 2000u);
  EXPECT_EQ(recs[0].Word, 0x07000000u + (23u << 16) + 44u);
  EXPECT_EQ(recs[0].Data + recs[1].Data + recs[2].Data, std::string(area.begin(), area.end()));

  gRecords.clear();
  // A length of zero writes no record at all, not an empty one.
  xtr_data(23, 44, area.data(), 0);
  xtr_data_api(23, 44, area.data(), 0);
  EXPECT_TRUE(gRecords.empty());

  // One byte over the piece size gives a second record holding just that byte.
  xtr_data_api(22, 5, area.data(), 4001);
  auto api = recordsOfType(0x17);
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[1].Data.size(), 1u);

  gRecords.clear();
  xtr_data_detail(23, 44, 2, area.data(), 10);  // detail not in "all"
  EXPECT_TRUE(gRecords.empty());
  xtr_data_detail(23, 44, 1, area.data(), 10);
  EXPECT_EQ(recordsOfType(7).size(), 1u);
}

// The buffer is laid out by hand: the total length at offset 36, an "XQH " header at 48, and two
// 48-byte names at 56 and 104. The summary has to pick the length and the first name from these
// places.
TEST_F(Trace, CommunicationBuffers) {
  std::vector<unsigned char> buf(5000, 'd');
  buf[9] = 4;
  u32 total = 123456;
  memcpy(&buf[36], &total, 4);
  memcpy(&buf[48], "XQH ", 4);
  memset(&buf[56], 'Q', 48);
  memset(&buf[104], 'M', 48);

  // Without the communications option the channel-name summary is still written, but no buffer
  // contents are.
  traceOn(xtrOPT_ALL & ~xtrOPT_COMMS);
  xtr_comm(301, buf.data(), static_cast<u32>(buf.size()), "TO.SOMEWHERE");
  auto summary = recordsOfType(0x1D);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Data, "Channel Name:TO.SOMEWHERE\n");
  EXPECT_TRUE(recordsOfType(0x13).empty());

  gRecords.clear();
  traceOn(xtrOPT_ALL);
  xtr_comm(300, buf.data(), static_cast<u32>(buf.size()), "A.CHANNEL.NAME.LONGER.THAN.TWENTY");
  summary = recordsOfType(0x1D);
  ASSERT_EQ(summary.size(), 2u);
  // A result of 0 from rfind with position 0 means that the text starts with this prefix. The
  // prefix alone is 117 bytes long, so the limit of 200 below leaves little room for more.
  EXPECT_EQ(summary[0].Data.rfind("MESSAGE_DATA-\nMessageTotalLength:123456\nXMIT_Q_DATA-\n"
                                  "RemoteQueueName:" + std::string(48, 'Q'),
                                  0),
            0u);
  EXPECT_LT(summary[0].Data.size(), 200u);  // bounded summary area
  // The channel name is cut to its first 20 characters before the newline is added.
  EXPECT_EQ(summary[1].Data, "Channel Name:A.CHANNEL.NAME.LONGE\n");
  auto data = recordsOfType(0x14);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].Data.size(), 4000u);
  EXPECT_EQ(data[1].Data.size(), 1000u);

  gRecords.clear();
  xtr_comm(302, buf.data(), 10, "X");  // not a direction
  EXPECT_TRUE(gRecords.empty());
}

// A message gives one fixed record with the return code and the two numeric inserts, then a
// variable record for each string insert that is not null. The record type is 0x10 plus the
// insert's position, so with the second one null, the third is still 0x12 and not 0x11.
TEST_F(Trace, MessageEvents) {
  traceOn();
  xtr_message(24, 77, 3, xecF_E_UNEXPECTED_SYSTEM_RC, xcsMakeInserts(11, 22));
  ASSERT_EQ(gRecords.size(), 1u);
  const Record& f = gRecords[0];
  EXPECT_TRUE(f.Fixed);
  EXPECT_EQ(f.Hook, 0x30E50000u);
  EXPECT_EQ(f.Word, 0x0E000000u + (24u << 16) + 77u);
  EXPECT_EQ(f.D[0], 3u);
  EXPECT_EQ(f.D[1], xecF_E_UNEXPECTED_SYSTEM_RC);
  EXPECT_EQ(f.D[2], 11u);
  EXPECT_EQ(f.D[3], 22u);

  gRecords.clear();
  xtr_message(24, 77, 3, 0, xcsMakeInserts(0, 0, "one", nullptr, "three"));
  ASSERT_EQ(gRecords.size(), 3u);
  EXPECT_EQ(gRecords[1].Word, 0x10000000u + (24u << 16) + 77u);
  EXPECT_EQ(gRecords[1].Data, "one");
  EXPECT_EQ(gRecords[2].Word, 0x12000000u + (24u << 16) + 77u);
  EXPECT_EQ(gRecords[2].Data, "three");
}

// With trace off neither writer produces anything. Later the thread's flag alone is cleared, which
// silences xtr_text but not xtr_text_api.
TEST_F(Trace, TextWritersNeedTheRightState) {
  xtr_text("off");
  xtr_text_api("off");
  EXPECT_TRUE(gRecords.empty());
  traceOn();
  xtr_text("commentary");
  xtr_text_api("api text");
  xtr_resource("resource");
  ASSERT_EQ(gRecords.size(), 3u);
  EXPECT_EQ(gRecords[0].Word, 0x06000000u);
  EXPECT_EQ(gRecords[0].Data, "commentary");
  EXPECT_EQ(gRecords[1].Word >> 24, 0x16u);
  EXPECT_EQ(gRecords[2].Word >> 24, 0x19u);
  // A thread whose flag is off writes no text; the api writers look only
  // at the process.
  gRecords.clear();
  t_->TraceFlag = 0;
  xtr_text("thread off");
  xtr_text_api("still written");
  ASSERT_EQ(gRecords.size(), 1u);
  EXPECT_EQ(gRecords[0].Data, "still written");
}

// The service module of test/modules, reached through the process block as
// start-up would set it.
class ServiceTrace : public Trace {
 protected:
  // The base set-up has to run first because it clears ServiceTracePresent, and the module's entry
  // points are connected after that. Clearing ServiceNotified makes the module hear of this thread
  // afresh in each test.
  void SetUp() override {
    Trace::SetUp();
    module_ = dlopen(VKM_TEST_BINARY_DIR "/testmodules/svctrace_r.so", RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    reset_ = reinterpret_cast<void (*)(u32)>(dlsym(module_, "svctraceReset"));
    count_ = reinterpret_cast<int (*)()>(dlsym(module_, "svctraceCount"));
    inits_ = reinterpret_cast<int (*)(void**, u32*)>(dlsym(module_, "svctraceInits"));
    event_ = reinterpret_cast<void (*)(int, u32*)>(dlsym(module_, "svctraceEvent"));
    xihProcess.ServiceTrace =
        reinterpret_cast<decltype(xihProcess.ServiceTrace)>(dlsym(module_, "ServiceTrace"));
    xihProcess.ServiceInitTerm =
        reinterpret_cast<decltype(xihProcess.ServiceInitTerm)>(dlsym(module_, "ServiceInitTerm"));
    xihProcess.ServiceTracePresent = 1;
    xihProcess.ServiceInitTermPresent = 1;
    t_->ServiceNotified = 0;
  }
  void TearDown() override {
    Trace::TearDown();  // puts the process block's module entries back first
    // The module may be unloaded just once the process block no longer points into it, since a
    // traced call in between would jump into unmapped code. The handle is null when loading
    // failed.
    if (module_ != nullptr) dlclose(module_);
  }
  // The module fills seven words per event. The first two are the component and function, the
  // fourth is the event type, with the same numbers as the trace records (2 entry, 5 exit, 6
  // text), and the fifth is the return code.
  std::vector<u32> event(int i) {
    std::vector<u32> e(7);
    event_(i, e.data());
    return e;
  }
  void* module_ = nullptr;
  // These pointers lead into the loaded module and are valid until module_ is closed.
  void (*reset_)(u32) = nullptr;
  int (*count_)() = nullptr;
  int (*inits_)(void**, u32*) = nullptr;
  void (*event_)(int, u32*) = nullptr;
};

TEST_F(ServiceTrace, ModuleSeesEntryExitAndTextEvents) {
  reset_(0);
  traceOn();
  inner();
  xtr_text("hello");
  ASSERT_EQ(count_(), 3);
  EXPECT_EQ(event(0), (std::vector<u32>{kC, 603 & 0x3FF, 0, 2, 0, 0, 0}));
  EXPECT_EQ(event(1), (std::vector<u32>{kC, 603 & 0x3FF, 0, 5, xecT_E_INVALID_FUNCTION, 0, 0}));
  EXPECT_EQ(event(2), (std::vector<u32>{0, 0, 0, 6, 0, 0, 0}));
  // Told once that the thread exists, with (0, block, 4).
  void* thread = nullptr;
  u32 flags = 0;
  EXPECT_EQ(inits_(&thread, &flags), 1);
  EXPECT_EQ(thread, t_);
  EXPECT_EQ(flags, 4u);
  EXPECT_EQ(t_->ServiceHookBusy, 0u);
  // The answer was 0: the trace file got its records as well.
  EXPECT_EQ(functionRecords().size(), 2u);
  EXPECT_EQ(recordsOfType(6).size(), 1u);
}

TEST_F(ServiceTrace, AnswerHandledKeepsRecordsOutOfTheFile) {
  reset_(0x1);
  traceOn();
  outer();
  xtr_text("taken over");
  // Three entries, three exits and one text event make seven: the module is told of each, although
  // its answer of 1 keeps them from the record writers.
  EXPECT_EQ(count_(), 7);
  EXPECT_TRUE(gRecords.empty());
}

TEST_F(ServiceTrace, AnswerBitsSwitchTheHookOffAndAskForARecord) {
  reset_(0x2 | 0x8 | 0x1);
  t_->TraceFlag = 1;
  // The module's answer comes back to the caller unchanged: 0x2 | 0x8 | 0x1 is 0xB.
  EXPECT_EQ(xtrCallServiceTrace(2, t_, 23, 275, 0, 0, 0, 0), 0xBu);
  EXPECT_EQ(xihProcess.ServiceTracePresent, 0u);
  EXPECT_EQ(t_->ServiceHookBusy, 0u);
  // With the hook off the module hears nothing more.
  int before = count_();
  xtr_text("after");
  EXPECT_EQ(count_(), before);
}

TEST_F(ServiceTrace, BusyThreadDoesNotCallTheModuleAgain) {
  reset_(0);
  traceOn();
  // Imitates a thread that is already inside the module. The hook is passed over so that the
  // module is not entered again, but the entry and exit records of inner still reach the file
  // writers.
  t_->ServiceHookBusy = 1;
  inner();
  t_->ServiceHookBusy = 0;
  EXPECT_EQ(count_(), 0);
  EXPECT_EQ(functionRecords().size(), 2u);
}

TEST(TraceLifecycle, InitializeWritesTheVersionRecordAndTerminateClosesTheFile) {
  // Runs in a child because starting and ending trace changes state of the whole process, which
  // this test, having no fixture, would not restore. Each step returns a number of its own, so the
  // exit status tells which one failed.
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 1;
    static const xtrRecordWriters capture{captureFixed, captureVariable};
    xtrSetRecordWriters(&capture);
    gRecords.clear();
    // A leftover value, so that the check below proves xtrInitialize resets the options to 0.
    xihProcess.TraceOptions = 0x1234;
    if (xtrInitialize() != 0) return 2;
    if (xihProcess.TraceActive != 1 || xihProcess.TraceOptions != 0) return 3;
    bool version = false;
    for (const Record& r : gRecords) {
      // The process id and thread id stand in D[1] and D[2], the same places as in entry and exit
      // records.
      if (r.Fixed && r.Hook == 0x30D31500 && r.Word == 0x52000 &&
          r.D[1] == static_cast<u32>(xihProcess.xihPID) && r.D[2] == xihThreadBlock()->xihTid)
        version = true;
    }
    if (!version) return 4;
    int fd = open("/dev/null", O_WRONLY);
    xihProcess.TraceFd = fd;
    if (xtrTerminate() != 0) return 5;
    if (xihProcess.TraceFd != -1 || xihProcess.TraceActive != 0) return 6;
    // F_GETFD fails on a closed descriptor. Nothing may be opened between xtrTerminate and this
    // check, because the system could hand out the same number again.
    if (fcntl(fd, F_GETFD) != -1) return 7;  // closed
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

}  // namespace
