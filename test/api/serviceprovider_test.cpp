// The service-provider entries against a binding table of the test's own:
// the scheme every connection-based entry shares (the thread's connection,
// a broken one, the slot with the caller's arguments, stop codes and the
// break), each entry's argument checks, the entries that do their work in
// the library, and the names the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api_support.h"
#include "gpi.h"  // the entity descriptor of the authority calls
#include "lpi.h"
#include "subpool_support.h"

namespace apitest {
namespace {

// Gives a test its private subpool but no connection, so a test can check how the library answers
// a thread that has none. A test that needs a connection makes its own Connected. The Entries
// fixture below is the one that comes with a connection.
class ServiceProvider : public sptest::PrivateSubpool {};

// Compares raw bytes, any padding included, so a handle built field by field must be zeroed first
// to compare equal.
bool same(const HSUBPOOL& a, const HSUBPOOL& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(ServiceProvider, TheSubpoolOfTheThreadsConnectionOnly) {
  // No connection has been made on this thread yet, so even a plausible-looking handle must be
  // refused. The pool starts as the null subpool, and the check for the mini subpool then shows
  // that the call sets its output on failure too.
  for (VKHCONN h : {0, -1, 0x4001, INT_MAX}) {
    HSUBPOOL pool = xcsIC_NULL_SUBPOOL;
    VKLONG cc = -1, rc = -1;
    lpiQueryHpool(h, &pool, &cc, &rc);
    EXPECT_EQ(cc, VKCC_FAILED);
    EXPECT_EQ(rc, VKRC_HCONN_ERROR);
    EXPECT_TRUE(same(pool, xcsIC_MINI_SUBPOOL)) << h;
  }
  Connected c;
  ASSERT_TRUE(c.ok());
  HSUBPOOL own;
  // Cleared as a whole because same() compares all the bytes, not just the two fields set below.
  memset(&own, 0, sizeof own);
  own.Kind = xcsSUBPOOL_KIND_SHARED;
  own.Offset = 4096;
  // Plants a recognisable subpool in the descriptor. Getting Kind and Offset 4096 back shows that
  // the answer is read from the thread's own connection and is not a default.
  c.pcd()->Subpool = own;
  HSUBPOOL pool = xcsIC_NULL_SUBPOOL;
  VKLONG cc = -1, rc = -1;
  lpiQueryHpool(c.hconn(), &pool, &cc, &rc);
  EXPECT_EQ(cc, VKCC_OK);
  EXPECT_EQ(rc, VKRC_NONE);
  EXPECT_TRUE(same(pool, own));
  // The pool still holds the value from the successful call, so this checks that a broken
  // connection replaces it with the mini subpool and does not leave the old handle behind.
  c.pcd()->State |= zstPCD_BROKEN;
  lpiQueryHpool(c.hconn(), &pool, &cc, &rc);
  EXPECT_EQ(rc, VKRC_CONNECTION_BROKEN);
  EXPECT_TRUE(same(pool, xcsIC_MINI_SUBPOOL));
}

// ---------------------------------------------------------------------------
// A table whose service-provider slots record their number and the
// connection, and answer with the CompCode and Reason the test chose.
// ---------------------------------------------------------------------------
struct Seen {
  // Slot numbers in call order. The fakes only append, so Entries::run empties the list before
  // each call.
  std::vector<u32> Slots;
  PCD* Pcd = nullptr;
  // The answer that every fake slot gives until it is changed. With the defaults a call that
  // reaches its slot ends as 0/0, which is what the passing rows of ArgumentChecks expect.
  VKLONG CompCode = VKCC_OK;
  VKLONG Reason = VKRC_NONE;
  // Called after the slot is recorded and before its answer is written, so a test can change the
  // connection while the entry is still waiting for the slot. An empty function is skipped.
  std::function<void()> During;  // runs inside the slot
};
// The slots are plain function pointers with no room for a context, so the fakes find their record
// through this global. They use it unchecked: it must point to a live Seen whenever a slot can be
// reached, which Entries sees to from SetUp to TearDown.
Seen* gSeen = nullptr;

// Declared without a body, so only the specialization below can be used. A slot that does not
// return xcsRC or does not take a PCD* first fails to compile.
template <typename T>
struct Fake;
template <typename... A>
struct Fake<xcsRC (*)(PCD*, A...)> {
  // The slot number is a template argument, so each slot gets a function of its own. That is how a
  // fake knows which slot was called, although the table passes it no such number.
  template <u32 Slot>
  static xcsRC call(PCD* pcd, A... a) {
    // Ties the parameters into a tuple of references so that the last two can be picked by
    // position, whatever comes before them. With five parameters after the PCD, indexes 3 and 4
    // are the CompCode and Reason pointers. Each faked slot must therefore end in those two.
    auto args = std::tie(a...);
    gSeen->Slots.push_back(Slot);
    gSeen->Pcd = pcd;
    if (gSeen->During) gSeen->During();
    *std::get<sizeof...(A) - 2>(args) = gSeen->CompCode;
    *std::get<sizeof...(A) - 1>(args) = gSeen->Reason;
    // The return value is the same for every answer; the outcome chosen by the test travels
    // through the two pointers alone.
    return 0;
  }
};
// Turns a member's byte offset into its index in the table, which holds as long as everything
// before it is pointer-sized. With 8-byte pointers, offset 432 gives slot 54.
#define SLOT_OF(member) (offsetof(BindingFunctionTable, member) / sizeof(void*))
// Takes the signature from the member itself, so the fake follows the table's declaration and only
// the member's name has to be given.
#define FAKE(t, member) \
  (t).member = Fake<decltype((t).member)>::call<SLOT_OF(member)>

// Starts from the counting table and replaces just the slots listed here; the others, the break
// among them, stay as countingTable() set them. A new connection-based entry needs a line here as
// well as a row in entries(), or its slot will not be recorded.
BindingFunctionTable spiTable() {
  BindingFunctionTable t = countingTable();
  FAKE(t, SPIDefine);
  FAKE(t, SPIDelete);
  FAKE(t, SPIPerf1);
  FAKE(t, SPIPurge);
  FAKE(t, SPIInq1);
  FAKE(t, SPISet1);
  FAKE(t, SPIInqRealName);
  FAKE(t, SPIInqVKName);
  FAKE(t, SPIRebuildObject);
  FAKE(t, SPIRecordImage);
  FAKE(t, SPIEnquireTransactions);
  FAKE(t, SPIResolveTransaction);
  FAKE(t, SPIInquireResourceMgrs);
  FAKE(t, SPIInquireXATransactions);
  FAKE(t, SPIDeliverOutcome);
  FAKE(t, SPIResolveXATransactions);
  FAKE(t, SPIAdoptUser);
  FAKE(t, SPISetObjectAuthority);
  FAKE(t, SPIGetObjectAuthority);
  FAKE(t, SPICreateScratchPad);
  FAKE(t, SPIDeleteScratchPad);
  FAKE(t, SPIOpenScratchPad);
  FAKE(t, SPICloseScratchPad);
  FAKE(t, SPIQueryScratchPad);
  FAKE(t, SPIUpdateScratchPad);
  FAKE(t, SPIPrepare);
  FAKE(t, SPIRefreshCache);
  FAKE(t, SPIReportLogInfo);
  FAKE(t, SPICancelWaiter);
  return t;
}

// Builds a version 1 selector for a local queue. The name is blank-padded and has no terminating
// NUL, and its length is not checked, so it must fit in ObjectName. Fields not set here stay zero.
LOS selectorOf(const char* name) {
  LOS l{};
  memcpy(l.StrucId, "LOS ", 4);
  l.Version = lpiLOS_VERSION_1;
  l.ObjectType = lpiOT_LOCAL_Q;
  memset(l.ObjectName, ' ', sizeof l.ObjectName);
  memcpy(l.ObjectName, name, strlen(name));
  return l;
}

// Areas every call below may use: all readable and writable.
struct Areas {
  // A valid selector that the rows pass by address; rows that test a bad selector pass another
  // pointer instead.
  LOS Selector = selectorOf("SPI.Q");
  char Name[48];
  // One element more than the 256 selectors the entries accept. The rows that pass 257 thus hand
  // over memory that really exists, and the refusal can only come from the count.
  VKLONG Selectors[257];
  VKLONG Ints[257];
  VKLONG Errors[257];
  char Chars[64];
  u8 Buffer[64];
  VKLONG Word1 = 0, Word2 = 0, Word3 = 0;
  // Input lengths for the calls that take a length by address. In the real-name call they describe
  // two 8-byte pieces of Chars, one at its start and one at offset 8.
  VKLONG Length1 = 8, Length2 = 8;
  VKHOBJ Hobj = 5;
  ZED Entity{};
  // Gives valid content to what the library may look at before it reaches a slot: blank names,
  // selectors of 1, and an entity descriptor with its eye-catcher, version and a readable name. A
  // row can then spoil one thing and leave the rest acceptable.
  Areas() {
    memset(Name, ' ', sizeof Name);
    for (VKLONG& s : Selectors) s = 1;
    memcpy(Entity.EyeCatcher, "ZED ", 4);
    Entity.Version = 1;
    Entity.EntityName = "someone";
  }
};

using Call = std::function<void(VKHCONN, Areas&, VKLONG*, VKLONG*)>;
// Ties an exported entry to the one slot it must reach and to a call that gets there. Name serves
// the failure messages only.
struct EntryRow {
  const char* Name;
  u32 Slot;
  Call Run;
};

// Every connection-based entry with arguments its checks pass.
std::vector<EntryRow> entries() {
  // The order counts, because some tests pick rows by position: 0 is define, 3 is purge and 24 is
  // the scratch pad update. Add new rows at the end, or adjust those indexes.
  return {
      {"lpiSPIDefine", SLOT_OF(SPIDefine),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 2, a.Selectors, 1, a.Ints, 8, a.Chars, a.Errors,
                      cc, rc);
       }},
      {"lpiSPIDelete", SLOT_OF(SPIDelete),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIDelete(h, &a.Selector, 0, cc, rc); }},
      {"lpiSPIPerf1", SLOT_OF(SPIPerf1),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIPerf1(h, &a.Selector, a.Buffer, cc, rc); }},
      {"lpiSPIPurge", SLOT_OF(SPIPurge),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIPurge(h, &a.Selector, cc, rc); }},
      {"lpiSPIInq1", SLOT_OF(SPIInq1),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 2, a.Selectors, 2, a.Ints, 8, a.Chars, cc, rc);
       }},
      {"lpiSPISet1", SLOT_OF(SPISet1),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 2, a.Selectors, 2, a.Ints, 8, a.Chars, a.Errors, cc, rc);
       }},
      {"lpiSPIInqRealName", SLOT_OF(SPIInqRealName),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The two name buffers share Chars without overlapping, 8 bytes each as Length1 and
         // Length2 say. The last pair of pointers may be null, since this call has to pass the
         // checks.
         lpiSPIInqRealName(h, &a.Selector, a.Chars, &a.Length1, a.Chars + 8, &a.Length2, nullptr,
                           nullptr, cc, rc);
       }},
      {"lpiSPIInqVKName", SLOT_OF(SPIInqVKName),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInqVKName(h, "A", 1, "B", 1, a.Name, &a.Word1, cc, rc);
       }},
      {"lpiSPIRebuildObject", SLOT_OF(SPIRebuildObject),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIRebuildObject(h, &a.Selector, cc, rc); }},
      {"lpiSPIRecordImage", SLOT_OF(SPIRecordImage),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIRecordImage(h, &a.Selector, cc, rc); }},
      {"lpiSPIEnquireTransactions", SLOT_OF(SPIEnquireTransactions),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIEnquireTransactions(h, 64, 0, a.Buffer, &a.Word1, cc, rc);
       }},
      {"lpiSPIResolveTransaction", SLOT_OF(SPIResolveTransaction),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIResolveTransaction(h, a.Buffer, 4, cc, rc);
       }},
      {"lpiSPIInquireResourceMgrs", SLOT_OF(SPIInquireResourceMgrs),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInquireResourceMgrs(h, 64, a.Buffer, &a.Word1, &a.Word2, cc, rc);
       }},
      {"lpiSPIInquireXATransactions", SLOT_OF(SPIInquireXATransactions),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInquireXATransactions(h, 64, a.Buffer, 0, &a.Word1, &a.Word2, cc, rc);
       }},
      {"lpiSPIDeliverOutcome", SLOT_OF(SPIDeliverOutcome),
       [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) { lpiSPIDeliverOutcome(h, 1, 2, 3, cc, rc); }},
      {"lpiSPIResolveXATransactions", SLOT_OF(SPIResolveXATransactions),
       [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) { lpiSPIResolveXATransactions(h, cc, rc); }},
      {"lpiSPIAdoptUser", SLOT_OF(SPIAdoptUser),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // Option bit 1 makes the library check the identity area, as the adopt rows of
         // ArgumentChecks show, so the areas passed here are all real ones.
         lpiSPIAdoptUser(h, 1 | 2 | 4 | 8, a.Buffer, a.Name, 6, a.Buffer, -1, cc, rc);
       }},
      {"lpiSPISetObjectAuthority", SLOT_OF(SPISetObjectAuthority),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISetObjectAuthority(h, a.Name, &a.Entity, 1, a.Name, 1, 8, cc, rc);
       }},
      {"lpiSPIGetObjectAuthority", SLOT_OF(SPIGetObjectAuthority),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIGetObjectAuthority(h, a.Name, &a.Entity, 1, a.Name, 1, 0, &a.Word1, cc, rc);
       }},
      {"lpiSPICreateScratchPad", SLOT_OF(SPICreateScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPICreateScratchPad(h, a.Name, 16, 4, cc, rc);
       }},
      {"lpiSPIDeleteScratchPad", SLOT_OF(SPIDeleteScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPIDeleteScratchPad(h, a.Name, cc, rc); }},
      {"lpiSPIOpenScratchPad", SLOT_OF(SPIOpenScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIOpenScratchPad(h, a.Name, &a.Hobj, cc, rc);
       }},
      {"lpiSPICloseScratchPad", SLOT_OF(SPICloseScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) { lpiSPICloseScratchPad(h, &a.Hobj, cc, rc); }},
      {"lpiSPIQueryScratchPad", SLOT_OF(SPIQueryScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIQueryScratchPad(h, a.Hobj, 1, &a.Length1, a.Buffer, cc, rc);
       }},
      {"lpiSPIUpdateScratchPad", SLOT_OF(SPIUpdateScratchPad),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // AnUpdateUnderSyncpointReachesItsSlot runs this row by its index and depends on the
         // option value 4. The 16 bytes lie well inside the 64-byte buffer.
         lpiSPIUpdateScratchPad(h, a.Hobj, 4, 16, a.Buffer, cc, rc);
       }},
      {"lpiSPIPrepare", SLOT_OF(SPIPrepare),
       [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) { lpiSPIPrepare(h, cc, rc); }},
      {"lpiSPIRefreshCache", SLOT_OF(SPIRefreshCache),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIRefreshCache(h, &a.Selector, a.Name, cc, rc);
       }},
      {"lpiSPIReportLogInfo", SLOT_OF(SPIReportLogInfo),
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIReportLogInfo(h, a.Chars, 64, &a.Word1, &a.Word2, &a.Word3, cc, rc);
       }},
      {"lpiSPICancelWaiter", SLOT_OF(SPICancelWaiter),
       [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) { lpiSPICancelWaiter(h, 77, 1, 1, cc, rc); }},
  };
}

// Gives each test a live connection whose function table is the recording one. A test sets the
// slots' answer with answer(), makes one call through run() and compares the Outcome. The
// connection, the table and the record are shared by all calls of a test, so a state bit set on
// the descriptor stays until the test clears it.
class Entries : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    gBreaks = 0;
    gSeen = &seen_;
    table_ = spiTable();
    conn_ = std::make_unique<Connected>();
    ASSERT_TRUE(conn_->ok());
    // Done after the connection is made, so connecting does not go through the fakes. The
    // descriptor points at the fixture's own table, so a later change to table_ takes effect at
    // once.
    pcd()->FunctionTable = &table_;
  }
  void TearDown() override {
    // The connection goes first, while its function table, the record and the private subpool
    // still exist.
    conn_.reset();
    gSeen = nullptr;
    sptest::PrivateSubpool::TearDown();
  }
  PCD* pcd() const { return conn_->pcd(); }
  VKHCONN h() const { return conn_->hconn(); }
  // One entry's outcome "cc/reason", its slots reached and the breaks.
  struct Outcome {
    std::string Answer;
    std::vector<u32> Slots;
    int Breaks;
  };
  // Clears the slots and the break count first, so the Outcome describes this call alone. Both
  // codes start at -7, so an entry that failed to set them would show up as "-7/-7".
  Outcome run(const Call& call, VKHCONN hconn, Areas& a) {
    seen_.Slots.clear();
    gBreaks = 0;
    VKLONG cc = -7, rc = -7;
    call(hconn, a, &cc, &rc);
    return {std::to_string(cc) + "/" + std::to_string(rc), seen_.Slots, gBreaks};
  }
  // Uses the fixture's connection and fresh Areas for each call, so a row that alters them, such
  // as the one that replaces the entity name, does not affect the next.
  Outcome run(const Call& call) {
    Areas a;
    return run(call, h(), a);
  }
  // Stays in force for all later calls until it is set again.
  void answer(VKLONG cc, VKLONG reason) {
    seen_.CompCode = cc;
    seen_.Reason = reason;
  }

  Seen seen_;
  BindingFunctionTable table_{};
  std::unique_ptr<Connected> conn_;
};

// Each entry: a handle of nobody's or of no connection 2/2018 with nothing
// called; its own slot with the connection and the slot's answer; a stop
// code reported as 2195 with CompCode as the slot set it; 2195, 2009 and
// 2162 break the connection, other failures do not; a broken connection
// 2/2009, no slot, and slot 2 called once more.
TEST_F(Entries, EveryEntryFollowsTheCommonScheme) {
  struct Answer {
    VKLONG CompCode, Reason;
    const char* Expected;
    int Breaks;
  };
  // The two stop codes come with different CompCodes, 2 and 1, to show that only the reason is
  // replaced: the second must end as "1/2195", not "2/2195".
  const Answer answers[] = {
      {0, 0, "0/0", 0},
      {1, 2079, "1/2079", 0},
      {2, 2033, "2/2033", 0},
      {2, static_cast<VKLONG>(xecSTOP), "2/2195", 1},
      {1, static_cast<VKLONG>(xecSTOP_ALL), "1/2195", 1},
      {2, 2195, "2/2195", 1},
      {2, 2009, "2/2009", 1},
      {2, 2162, "2/2162", 1},
  };
  for (const EntryRow& e : entries()) {
    SCOPED_TRACE(e.Name);
    Areas a;
    // The test does have a connection here, so the refusals come from the handle's value and not
    // from a thread without a connection.
    for (VKHCONN bad : {0, 0x4001, -1}) {
      const Outcome o = run(e.Run, bad, a);
      EXPECT_EQ(o.Answer, "2/2018");
      EXPECT_TRUE(o.Slots.empty());
      EXPECT_EQ(o.Breaks, 0);
    }
    for (const Answer& w : answers) {
      SCOPED_TRACE(w.Reason);
      answer(w.CompCode, w.Reason);
      // Cleared so that the pointer checked below must come from this call and not from the
      // previous answer's.
      seen_.Pcd = nullptr;
      const Outcome o = run(e.Run);
      EXPECT_EQ(o.Answer, w.Expected);
      // Compares the whole list, so a wrong slot, a second slot or the same slot called twice all
      // fail.
      EXPECT_EQ(o.Slots, std::vector<u32>{e.Slot});
      EXPECT_EQ(seen_.Pcd, pcd());
      EXPECT_EQ(o.Breaks, w.Breaks);
    }
    // Set by hand because the break of the counting table only counts: after an answer that breaks
    // the connection, the next one in the list still reaches its slot.
    pcd()->State |= zstPCD_BROKEN;
    const Outcome o = run(e.Run);
    EXPECT_EQ(o.Answer, "2/2009");
    EXPECT_TRUE(o.Slots.empty());
    EXPECT_EQ(o.Breaks, 1);
    // Taken back so that the next entry starts on a working connection.
    pcd()->State &= ~zstPCD_BROKEN;
  }
}

// A connection whose table lacks the slot reaches nothing: unexpected, and
// the connection is broken.
TEST_F(Entries, ASlotTheTableLacksIsUnexpected) {
  // The descriptor already points at table_, so the slot is gone for the next call. Row 3 of
  // entries() is the purge, the one entry that needs it.
  table_.SPIPurge = nullptr;
  const Outcome o = run(entries()[3].Run);
  EXPECT_EQ(o.Answer, "2/2195");
  EXPECT_EQ(o.Breaks, 1);
}

// The descriptor gone while the slot ran (a binding's clear-up): nothing
// of it is touched after, and no break is asked of a descriptor the thread
// no longer has.
TEST_F(Entries, ADescriptorGoneDuringTheSlotIsNotBroken) {
  // Reason 2009 normally asks for one break, as the common scheme test shows. Here the count must
  // stay 0, and the difference comes only from the removal inside the slot.
  answer(2, 2009);
  seen_.During = [this] { ASSERT_EQ(conn_->remove(), 0u); };
  const Outcome o = run(entries()[0].Run);
  EXPECT_EQ(o.Answer, "2/2009");
  EXPECT_EQ(o.Breaks, 0);
}

// The checks of the entries, one row each: the reason, and no slot reached.
TEST_F(Entries, ArgumentChecks) {
  // Supplies an address that can be neither read nor written. The typed pointers below are all
  // that same address, cast to suit the different parameters. The object must outlive the loop, as
  // the rows hold copies of the pointer.
  EdgeOfPage edge;
  void* none = edge.inaccessible();
  auto* noWords = static_cast<VKLONG*>(none);
  auto* noChars = static_cast<char*>(none);
  auto* noSelector = static_cast<LOS*>(none);
  // Readable but not writable.
  void* ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Needed besides the inaccessible page to tell the two checks apart: an area the entry only
  // reads would pass here, and one it writes must be refused.
  ASSERT_NE(ro, MAP_FAILED);
  auto* roWords = static_cast<VKLONG*>(ro);
  struct Row {
    const char* What;
    Call Run;
    VKLONG Reason;  // 0: the slot is reached
  };
  const Row rows[] = {
      // Selector counts, for each entry that takes them.
      {"define 0 selectors, none given",
       [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // With counts and lengths of 0 the array pointers are not looked at, so null is accepted
         // for all of them.
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, cc, rc);
       },
       0},
      {"define 256", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The largest count allowed. Together with the next row it fixes the limit: 256 reaches
         // the slot and 257 is refused.
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 256, a.Selectors, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, 0},
      {"define 257", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 257, a.Selectors, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_SELECTOR_LIMIT_EXCEEDED},
      {"define -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, -1, a.Selectors, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_SELECTOR_COUNT_ERROR},
      {"inquire 0", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 0, nullptr, 0, nullptr, 0, nullptr, cc, rc);
       }, 0},
      {"inquire 256", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 256, a.Selectors, 0, nullptr, 0, nullptr, cc, rc);
       }, 0},
      {"inquire 257", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 257, a.Selectors, 0, nullptr, 0, nullptr, cc, rc);
       }, VKRC_SELECTOR_LIMIT_EXCEEDED},
      {"inquire -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, -1, a.Selectors, 0, nullptr, 0, nullptr, cc, rc);
       }, VKRC_SELECTOR_COUNT_ERROR},
      {"set 0", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, cc, rc);
       }, 0},
      {"set 257", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 257, a.Selectors, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_SELECTOR_LIMIT_EXCEEDED},
      {"set -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, -1, a.Selectors, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_SELECTOR_COUNT_ERROR},
      // The arrays.
      {"define selectors unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 1, noWords, 0, nullptr, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_SELECTOR_ERROR},
      {"define errors unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 1, a.Selectors, 0, nullptr, 0, nullptr, roWords, cc, rc);
       }, lpiRC_ATTR_ERROR_ARRAY_ERROR},
      {"define int count -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The array itself is valid, so the refusal can only come from the negative count.
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 0, nullptr, -1, a.Ints, 0, nullptr, nullptr, cc, rc);
       }, VKRC_INT_ATTR_COUNT_ERROR},
      {"define ints unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 0, nullptr, 1, noWords, 0, nullptr, nullptr, cc, rc);
       }, VKRC_INT_ATTRS_ARRAY_ERROR},
      {"define char length -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 0, nullptr, 0, nullptr, -1, a.Chars, nullptr, cc, rc);
       }, VKRC_CHAR_ATTR_LENGTH_ERROR},
      {"define chars unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIDefine(h, 0, &a.Selector, a.Name, 0, nullptr, 0, nullptr, 4, noChars, nullptr, cc, rc);
       }, VKRC_CHAR_ATTRS_ERROR},
      {"inquire ints unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // An inquiry writes its values, so the read-only page is enough to be refused. Define and
         // set only read theirs, and their rows therefore use the inaccessible page.
         lpiSPIInq1(h, &a.Selector, 1, a.Selectors, 1, roWords, 0, nullptr, cc, rc);
       }, VKRC_INT_ATTRS_ARRAY_ERROR},
      {"inquire chars unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 1, a.Selectors, 0, nullptr, 4, static_cast<char*>(ro), cc, rc);
       }, VKRC_CHAR_ATTRS_ERROR},
      {"inquire int count -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 0, nullptr, -1, a.Ints, 0, nullptr, cc, rc);
       }, VKRC_INT_ATTR_COUNT_ERROR},
      {"inquire char length -1", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInq1(h, &a.Selector, 0, nullptr, 0, nullptr, -1, a.Chars, cc, rc);
       }, VKRC_CHAR_ATTR_LENGTH_ERROR},
      {"set ints unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 1, a.Selectors, 1, noWords, 0, nullptr, a.Errors, cc, rc);
       }, VKRC_INT_ATTRS_ARRAY_ERROR},
      {"set chars unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 1, a.Selectors, 0, nullptr, 4, noChars, a.Errors, cc, rc);
       }, VKRC_CHAR_ATTRS_ERROR},
      {"set errors unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPISet1(h, &a.Selector, 0, 1, a.Selectors, 0, nullptr, 0, nullptr, roWords, cc, rc);
       }, lpiRC_ATTR_ERROR_ARRAY_ERROR},
      // The object selector and the areas of the entries with no checks of
      // their own.
      {"delete selector unreadable", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPIDelete(h, noSelector, 0, cc, rc);
       }, lpiRC_OBJECT_SELECTOR_ERROR},
      {"purge null selector", [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPIPurge(h, nullptr, cc, rc);
       }, lpiRC_OBJECT_SELECTOR_ERROR},
      {"perf statistics read-only", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIPerf1(h, &a.Selector, ro, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"create pad name unreadable", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPICreateScratchPad(h, noChars, 16, 4, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"query pad buffer unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIQueryScratchPad(h, a.Hobj, 1, &a.Length1, ro, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"update pad buffer unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIUpdateScratchPad(h, a.Hobj, 0, 8, noChars, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"close pad handle read-only", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         // The handle passed to close must be writable, not just readable: this page can be read
         // and is refused all the same.
         lpiSPICloseScratchPad(h, roWords, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"authority entity name unreadable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The descriptor is fine and only the name it points to is not, so the check has to
         // follow the pointer inside the structure.
         a.Entity.EntityName = noChars;
         lpiSPISetObjectAuthority(h, a.Name, &a.Entity, 1, a.Name, 1, 8, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"authority without an entity", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The entity descriptor may be left out: null reaches the slot, while a descriptor that
         // is given has its name checked.
         lpiSPIGetObjectAuthority(h, a.Name, nullptr, 1, a.Name, 1, 0, &a.Word1, cc, rc);
       }, 0},
      {"adopt identity unreadable", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPIAdoptUser(h, 1, noChars, nullptr, 0, nullptr, -1, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"adopt reads only what its options name", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         // With options 8 and 16 but not 1, none of the three unreadable pointers is examined. The
         // row before passes option 1 and has the same address refused.
         lpiSPIAdoptUser(h, 8 | 16, noChars, noChars, 6, noChars, -1, cc, rc);
       }, 0},
      {"real name length unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInqRealName(h, &a.Selector, a.Chars, roWords, a.Chars, &a.Length2, nullptr, nullptr, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"real name buffer unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInqRealName(h, &a.Selector, static_cast<char*>(ro), &a.Length1, a.Chars, &a.Length2, nullptr, nullptr, cc, rc);
       }, VKRC_BUFFER_ERROR},
      // Buffers of the transaction calls.
      {"enquire length 0", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         // The buffer is good, but a length of 0 is refused with the same reason as a bad buffer.
         lpiSPIEnquireTransactions(h, 0, 0, a.Buffer, &a.Word1, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"enquire unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIEnquireTransactions(h, 16, 0, ro, &a.Word1, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"resource managers length -4", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInquireResourceMgrs(h, -4, a.Buffer, &a.Word1, &a.Word2, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"xa transactions length 0", [](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIInquireXATransactions(h, 0, a.Buffer, 0, &a.Word1, &a.Word2, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"resolve id unreadable", [=](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPIResolveTransaction(h, noChars, 4, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"log info buffer unwritable", [=](VKHCONN h, Areas& a, VKLONG* cc, VKLONG* rc) {
         lpiSPIReportLogInfo(h, static_cast<char*>(ro), 16, &a.Word1, &a.Word2, &a.Word3, cc, rc);
       }, VKRC_BUFFER_ERROR},
      {"cancel waiter options 0", [](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
         lpiSPICancelWaiter(h, 1, 1, 0, cc, rc);
       }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    const Outcome o = run(r.Run);
    if (r.Reason == 0) {
      EXPECT_EQ(o.Answer, "0/0");
      // Only the number of slots is checked, because a row does not name its slot; that each entry
      // reaches the right one is the business of EveryEntryFollowsTheCommonScheme.
      EXPECT_EQ(o.Slots.size(), 1u);
    } else {
      EXPECT_EQ(o.Answer, "2/" + std::to_string(r.Reason));
      EXPECT_TRUE(o.Slots.empty());
    }
    // Refusals of arguments leave the connection as it is.
    EXPECT_EQ(o.Breaks, 0);
  }
  munmap(ro, 4096);
}

// Options other than 0 and 1 are an unexpected error: the connection is
// broken, and every entry answers 2009 from then on.
TEST_F(Entries, CancelWaiterWithOtherOptionsBreaksTheConnection) {
  // Replaces the counting break with one that also marks the descriptor broken, so the loop below
  // can see the lasting effect. The lambda captures nothing, which lets it be stored as a plain
  // function pointer.
  pcd()->FunctionTable->BreakConnection = [](PCD* p) {
    ++gBreaks;
    p->State |= zstPCD_BROKEN;
    return xcsOK;
  };
  const Outcome o = run([](VKHCONN h, Areas&, VKLONG* cc, VKLONG* rc) {
    // The last argument is the options word. 0 and 1 reach the slot in the tests above, and 2 is
    // the first value beyond them.
    lpiSPICancelWaiter(h, 1, 1, 2, cc, rc);
  });
  EXPECT_EQ(o.Answer, "2/2195");
  EXPECT_TRUE(o.Slots.empty());
  EXPECT_EQ(o.Breaks, 1);
  for (const EntryRow& e : entries()) {
    EXPECT_EQ(run(e.Run).Answer, "2/2009") << e.Name;
  }
}

// An update under syncpoint asks whether syncpoint work can start, unless
// the connection's unit of work is already active; either way it goes on.
TEST_F(Entries, AnUpdateUnderSyncpointReachesItsSlot) {
  for (u32 state : {0u, zstPCD_UOW_ACTIVE}) {
    pcd()->State = zstPCD_CONNECTED | state;
    // Replaces the whole state word, so the second round differs from the first only in the active
    // unit of work.
    const Outcome o = run(entries()[24].Run);
    EXPECT_EQ(o.Answer, "0/0") << state;
    // The slot number is written out instead of taken from SLOT_OF, so this also pins the position
    // of SPIUpdateScratchPad in the table.
    EXPECT_EQ(o.Slots, std::vector<u32>{54}) << state;
  }
}

// ---------------------------------------------------------------------------
// The entries that do their work here.
// ---------------------------------------------------------------------------
LCNO lcno(u32 options) {
  // Starts from the library's template, so the eye-catcher and version are acceptable. The
  // identities and the alter word get values the descriptor does not hold beforehand, which makes
  // it visible whether they were taken.
  LCNO l = zstLCNOTemplate;
  l.Options = options;
  memset(l.IdentityA, 'A', sizeof l.IdentityA);
  memset(l.IdentityB, 'B', sizeof l.IdentityB);
  l.AlterWord = 4242;
  return l;
}

TEST_F(Entries, AlterChangesTheOptionsItMayAndTakesTheIdentities) {
  struct Row {
    const char* What;
    VKLONG SetFlag;
    u32 Options;
    u32 CallInProgress;
    const char* Answer;
    u32 OptionsAfter;  // starting from 0x80
    bool Identities;
  };
  // SetFlag 1 adds the given bits and 0 removes them: 0x80 with 0x00100000 set gives 0x00100080,
  // and 0x80 with 0x80 cleared gives 0. In the last row both objections apply and 2195 wins over
  // 2219, so the fixed bits are judged before the call in progress.
  const Row rows[] = {
      {"set a changeable bit", 1, 0x00100000, 0, "0/0", 0x00100080, true},
      {"clear it", 0, 0x80, 0, "0/0", 0, true},
      {"bit 3", 1, 0x8, 0, "2/2195", 0x80, true},
      {"bit 21", 1, 0x00200000, 0, "2/2195", 0x80, true},
      {"a call in progress", 1, 0x1, 1, "2/2219", 0x80, true},
      {"a call in progress and a fixed bit", 1, 0x80000000, 1, "2/2195", 0x80, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    // Every row starts from the same option word, so OptionsAfter of 0x80 means that nothing was
    // changed.
    pcd()->ConnectOptions = 0x80;
    pcd()->CallInProgress = r.CallInProgress;
    memset(pcd()->IdentityA, 'x', sizeof pcd()->IdentityA);
    pcd()->AlterWord = 0;
    LCNO l = lcno(r.Options);
    VKLONG cc = -7, rc = -7;
    gBreaks = 0;
    lpiSPIAlter(h(), r.SetFlag, &l, &cc, &rc);
    EXPECT_EQ(std::to_string(cc) + "/" + std::to_string(rc), r.Answer);
    EXPECT_EQ(pcd()->ConnectOptions, r.OptionsAfter);
    // Checked for the refused rows too: identities and alter word are taken even when the option
    // change is turned down.
    EXPECT_EQ(std::string(pcd()->IdentityA, 48), std::string(48, 'A'));
    EXPECT_EQ(std::string(pcd()->IdentityB, 48), std::string(48, 'B'));
    EXPECT_EQ(pcd()->AlterWord, 4242);
    // Unlike a 2195 that comes back from a slot, the one given here for a fixed option bit does
    // not break the connection.
    EXPECT_EQ(gBreaks, 0);
  }
  // The last row left a call in progress, which must not play a part in the refusals below.
  pcd()->CallInProgress = 0;
  // Local connect options that are not such, or a handle of nobody's:
  // nothing is taken.
  LCNO bad = lcno(0x1);
  memcpy(bad.EyeCatcher, "LCNX", 4);
  LCNO v2 = lcno(0x1);
  v2.Version = 2;
  EdgeOfPage edge;
  // A wrong eye-catcher, a wrong version, an area at the edge of a page and a null pointer all
  // give the same reason. The alter word is zeroed before each call, so a 4242 would show that the
  // block had been used.
  for (LCNO* l : {&bad, &v2, static_cast<LCNO*>(edge.at(64)), static_cast<LCNO*>(nullptr)}) {
    pcd()->AlterWord = 0;
    VKLONG cc = -7, rc = -7;
    lpiSPIAlter(h(), 1, l, &cc, &rc);
    EXPECT_EQ(rc, VKRC_UNEXPECTED_ERROR);
    EXPECT_EQ(pcd()->AlterWord, 0);
  }
  LCNO good = lcno(0x1);
  VKLONG cc = -7, rc = -7;
  // The block is valid this time, so the refusal comes from the handle.
  lpiSPIAlter(0x4001, 1, &good, &cc, &rc);
  EXPECT_EQ(rc, VKRC_HCONN_ERROR);
}

TEST_F(Entries, TheIdentityAndTheAlterWordOfTheConnection) {
  memset(pcd()->IdentityA, 'Q', sizeof pcd()->IdentityA);
  pcd()->AlterWord = 99;
  char buffer[49];
  // One byte longer than the identity. The dot in the last place must survive, which shows that
  // exactly 48 characters are written and no terminating NUL follows them.
  memset(buffer, '.', sizeof buffer);
  VKLONG value = -7, cc = -7, rc = -7;
  lpiSPIQueryUuid(h(), buffer, &cc, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(buffer, 49), std::string(48, 'Q') + ".");
  lpiSPIQueryOffset(h(), &value, &cc, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(value, 99);
  // Another thread's or nobody's handle: nothing read.
  memset(buffer, '.', sizeof buffer);
  // Reset after the successful call, so an unchanged -7 proves that the refused call wrote
  // nothing.
  value = -7;
  lpiSPIQueryUuid(0x4001, buffer, &cc, &rc);
  EXPECT_EQ(rc, VKRC_HCONN_ERROR);
  EXPECT_EQ(buffer[0], '.');
  lpiSPIQueryOffset(0x4001, &value, &cc, &rc);
  EXPECT_EQ(rc, VKRC_HCONN_ERROR);
  EXPECT_EQ(value, -7);
}

// The stop, create and remove calls answer 2/2195 even with null for every other argument, while
// lpiQMUserInit succeeds with 0/0. The codes go back to -7 before each call, so none can pass on
// the result of the one before.
TEST_F(ServiceProvider, TheControlFunctionsThisLibraryDoesNotProvide) {
  VKLONG cc = -7, rc = -7;
  lpiStopQM(nullptr, nullptr, &cc, &rc);
  EXPECT_EQ(std::to_string(cc) + "/" + std::to_string(rc), "2/2195");
  cc = rc = -7;
  lpiCreateQM(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cc, &rc);
  EXPECT_EQ(std::to_string(cc) + "/" + std::to_string(rc), "2/2195");
  cc = rc = -7;
  lpiRemoveQM(nullptr, &cc, &rc);
  EXPECT_EQ(std::to_string(cc) + "/" + std::to_string(rc), "2/2195");
  cc = rc = -7;
  lpiQMUserInit(&cc, &rc);
  EXPECT_EQ(std::to_string(cc) + "/" + std::to_string(rc), "0/0");
}

// Every entry of the family is exported by its name.
TEST(ServiceProviderNames, AreExported) {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so the copy in use
  // is examined where there is one. Otherwise the next line loads it.
  void* lib = dlopen(VKM_TEST_APILIB, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen(VKM_TEST_APILIB, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  const char* const names[] = {
      "lpiQueryHpool", "lpiSPIVKConnect", "lpiSPIGet", "lpiSPIAlter", "lpiSPIQueryUuid",
      "lpiSPIQueryOffset", "lpiSPIQueryQMStatus", "lpiSPIQueryCSStatus", "lpiSPIDefine",
      "lpiSPIDelete", "lpiSPIPerf1", "lpiSPIPurge", "lpiSPIInq1", "lpiSPISet1",
      "lpiSPIInqRealName", "lpiSPIInqVKName", "lpiSPIRebuildObject", "lpiSPIRecordImage",
      "lpiSPIEnquireTransactions", "lpiSPIResolveTransaction", "lpiSPIInquireResourceMgrs",
      "lpiSPIInquireXATransactions", "lpiSPIDeliverOutcome", "lpiSPIResolveXATransactions",
      "lpiSPIAdoptUser", "lpiSPISetObjectAuthority", "lpiSPIGetObjectAuthority",
      "lpiSPICreateScratchPad", "lpiSPIDeleteScratchPad", "lpiSPIOpenScratchPad",
      "lpiSPICloseScratchPad", "lpiSPIQueryScratchPad", "lpiSPIUpdateScratchPad", "lpiSPIPrepare",
      "lpiSPIRefreshCache", "lpiSPIReportLogInfo", "lpiSPICancelWaiter", "lpiGetDefaultQmgrName",
      "lpiFindDefaultName", "lpiObtainQMDetails", "lpiStartQM", "zstExecqmlaunch", "lpiQMUserInit",
      "lpiCreateQM", "lpiRemoveQM", "lpiStopQM"};
  // dlsym looks for the exact symbol name, so an entry exported under a C++ mangled name would not
  // be found. EXPECT lets the loop go on and report every missing name in one run.
  for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
  dlclose(lib);
}

}  // namespace
}  // namespace apitest
