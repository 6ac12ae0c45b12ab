// The XA switch entries against a standard binding of the test's own: a
// queue manager's IPC subpool made by the test and named in vks.ini (with
// a default queue manager), and a binding table whose XA slots record what
// they are given and answer as the test says.  Each entry's flags are
// checked first, then its rules; what no rule refuses reaches its slot; the
// slot's code comes back as an XA code.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "arc.h"
#include "ipcc_support.h"
#include "zstxa.h"
#include "zutrc.h"

namespace {

// The zst entries take their flags as i32, so the tms values are narrowed once here. The entries
// in the module's switch take a wider word, which is why the module test at the end passes its
// flags unnarrowed.
constexpr i32 kAsync = static_cast<i32>(tmsTMASYNC);
constexpr i32 kJoin = static_cast<i32>(tmsTMJOIN);
constexpr i32 kResume = static_cast<i32>(tmsTMRESUME);
constexpr i32 kSuspend = static_cast<i32>(tmsTMSUSPEND);
constexpr i32 kSuccess = static_cast<i32>(tmsTMSUCCESS);
constexpr i32 kFail = static_cast<i32>(tmsTMFAIL);
constexpr i32 kNoWait = static_cast<i32>(tmsTMNOWAIT);
constexpr i32 kOnePhase = static_cast<i32>(tmsTMONEPHASE);
constexpr i32 kStartScan = static_cast<i32>(tmsTMSTARTRSCAN);
constexpr i32 kEndScan = static_cast<i32>(tmsTMENDRSCAN);
constexpr i32 kMultiple = static_cast<i32>(tmsTMMULTIPLE);

// This marks "no override", so it has to differ from any number a test wants the slot to claim. -1
// would not do: RecoverStoresAtMostTheCount uses it as a false claim.
constexpr i32 kOwnCount = -100;  // the recover slot claims what it stored

// What the test's binding was given, and what it answers.
struct Binding {
  // The eight counters on this line and Recovers count XA requests. Breaks, ClearUps and Connects
  // count connection handling and are left out of slotCalls().
  int Opens = 0, Closes = 0, Starts = 0, Ends = 0, Prepares = 0, Commits = 0, Rollbacks = 0;
  int Recovers = 0, Breaks = 0, ClearUps = 0, Connects = 0;
  std::string OpenName, OpenInfo;
  i32 OpenRmid = 0, OpenFlags = 0, OpenConnectionFlags = 0;
  zstRegistrationFn OpenCallback = nullptr;
  // Holds a copy of what the last commit or rollback slot was given, so a test can look at it
  // after the entry has returned.
  XTranid Tranid{};
  i32 TranidRmid = 0, TranidFlags = 0;
  xcsRC Answer = 0;  // of every XA slot
  i32 Available = 0;  // XIDs the recover slot has
  i32 Claimed = kOwnCount;  // the number it claims
  i32 RecoverCount = -1;
};
// The slots are captureless lambdas turned into plain function pointers, so they cannot hold a
// fixture and reach their record through this pointer. SetUp sets it and TearDown clears it; a
// slot called outside that span would dereference null.
Binding* gBinding = nullptr;

// Shared by the commit and rollback slots, which get the identifier as an XTranid. The structure
// is copied and not kept by pointer, since the caller's storage may end with the call.
xcsRC tranidSlot(PCD*, XTranid* t, i32 rmid, i32 flags) {
  gBinding->Tranid = *t;
  gBinding->TranidRmid = rmid;
  gBinding->TranidFlags = flags;
  return gBinding->Answer;
}

// Builds the table that SetUp installs as IPCCFunctionArray. Slots not assigned here keep their
// value-initialised state, so a test that makes the library use a further slot must add it here
// first.
BindingFunctionTable xaTable() {
  BindingFunctionTable t{};
  t.ConnectToAgent = [](const char*, const char*, const char*, CLIAS*, PCD*, VKLONG, VKLONG*,
                        VKLONG*) { return 0u; };
  // Besides counting, the slot sets the broken bit in the descriptor.
  // ABrokenConnectionIsDeletedByTheNextOpen depends on that: the bit is what makes the next start
  // fail although the binding then answers 0.
  t.BreakConnection = [](PCD* pcd) {
    ++gBinding->Breaks;
    pcd->State |= zstPCD_BROKEN;
    return 0u;
  };
  t.ClearUpAgent = [](PCD**, CLIAS*) {
    ++gBinding->ClearUps;
    return 0u;
  };
  // The library reads its results from the output parameters, so the slot has to fill them as well
  // as return 0. The fixed values describe a successful connect.
  t.VKCONN = [](const char*, u32*, int*, CLIAS*, PCD*, const char*, const char*, VKLONG* ccsid,
                VKHCONN* agentHconn, VKLONG* maxMsgLength, VKLONG, VKLONG, VKLONG* result,
                VKLONG* cc, VKLONG* rc) {
    ++gBinding->Connects;
    *ccsid = 819;
    *agentHconn = 42;
    *maxMsgLength = 1000;
    *result = 0;
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  t.VKDISC = [](PCD*, VKLONG, VKLONG, VKLONG*, VKLONG* cc, VKLONG* rc) {
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  t.VKBEGIN = [](PCD*, VKBO*, VKLONG* cc, VKLONG* rc) {
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  t.VKCMIT = [](PCD*, VKLONG* cc, VKLONG* rc) {
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  // The unary plus turns the lambda into a plain function pointer, which zstAsSlot then converts
  // to the slot's type. The parameter list must match the real slot, because no compiler check is
  // left after that conversion.
  t.XAOpen = zstAsSlot(+[](const char* info, i32 rmid, i32 flags, i32 connFlags,
                                           zstRegistrationFn callback, i32, const char* name,
                                           const char*, const char*, CLIAS*, PCD*, int*) {
    ++gBinding->Opens;
    gBinding->OpenInfo = info;
    // Reads exactly 48 characters whether or not a NUL is among them. OpenName is therefore 48
    // long, and tests compare a prefix of it.
    gBinding->OpenName.assign(name, 48);
    gBinding->OpenRmid = rmid;
    gBinding->OpenFlags = flags;
    gBinding->OpenConnectionFlags = connFlags;
    gBinding->OpenCallback = callback;
    return gBinding->Answer;
  });
  t.XAClose = zstAsSlot(+[](PCD*, const char*, i32, i32, CLIAS*) {
    ++gBinding->Closes;
    return gBinding->Answer;
  });
  // Start, like end, prepare and close, records none of its arguments: it counts the call and
  // gives the answer. Commit and rollback go through tranidSlot because their identifier is
  // checked.
  t.XAStart = zstAsSlot(+[](PCD*, tmsXAXid*, i32, i32, i32) {
    ++gBinding->Starts;
    return gBinding->Answer;
  });
  t.XAEnd = zstAsSlot(+[](PCD*, tmsXAXid*, i32, i32) {
    ++gBinding->Ends;
    return gBinding->Answer;
  });
  t.XAPrepare = zstAsSlot(+[](PCD*, tmsXAXid*, i32, i32) {
    ++gBinding->Prepares;
    return gBinding->Answer;
  });
  t.XACommit = zstAsSlot(+[](PCD* p, XTranid* x, i32 r, i32 f) {
    ++gBinding->Commits;
    return tranidSlot(p, x, r, f);
  });
  t.XARollback = zstAsSlot(+[](PCD* p, XTranid* x, i32 r, i32 f) {
    ++gBinding->Rollbacks;
    return tranidSlot(p, x, r, f);
  });
  // Stores as many XIDs as are both available and asked for, and reports that number unless
  // Claimed overrides it. With Available 1, count 2 and Claimed 3 it writes one XID but reports
  // three, which the library has to reject.
  t.XARecover =
      zstAsSlot(+[](PCD*, tmsXAXid* xids, i32 count, i32, i32, i32* returned) {
        ++gBinding->Recovers;
        gBinding->RecoverCount = count;
        const i32 n = std::min(count, gBinding->Available);
        for (i32 i = 0; i < n; ++i) {
          xids[i] = tmsXAXid{};
          xids[i].formatID = 7;
          xids[i].gtrid_length = 1;
          // Each stored XID gets its own letter, so a test can tell from the last one that the
          // right number arrived in the right order.
          xids[i].data[0] = static_cast<char>('a' + i);
        }
        *returned = gBinding->Claimed != kOwnCount ? gBinding->Claimed : n;
        return gBinding->Answer;
      });
  return t;
}

// A test takes this sum before and after a call to see whether a request reached the binding.
// After one successful open and nothing else it is 1.
int slotCalls(const Binding& b) {
  return b.Opens + b.Closes + b.Starts + b.Ends + b.Prepares + b.Commits + b.Rollbacks +
         b.Recovers;
}

// The lengths are not checked, so tests can build XIDs that are out of bounds. The whole data area
// is filled with the bytes 0x30 to 0x6F, repeating every 64, not just the part the lengths cover;
// a copy that takes too much then shows up as nonzero bytes.
tmsXAXid xid(long gtrid, long bqual, long format = 0x4D) {
  tmsXAXid x{};
  x.formatID = format;
  x.gtrid_length = gtrid;
  x.bqual_length = bqual;
  for (size_t i = 0; i < sizeof x.data; ++i) x.data[i] = static_cast<char>(0x30 + i % 64);
  return x;
}

// Gives each test a fresh queue manager, binding table and record. Tests set binding_.Answer, call
// an entry, and then compare the returned XA code, the counters and the thread's descriptor from
// current().
class XASwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apitest::kConversionInstalled);
    gBinding = &binding_;
    IPCCFunctionArray = xaTable();
    name_ = vkmtest::uniqueName("XS");
    // A second name that really exists, so that refusing it in OpenRulesAsATable is about the
    // mismatch and not about an unknown queue manager. It also starts with name_, which makes
    // prefix comparisons need care.
    other_ = name_ + "B";
    ASSERT_TRUE(qm_->make(name_, {other_}, true));
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    // Whatever the test left open goes first.
    PCD* pcd = nullptr;
    // The descriptor is dropped while the queue manager, the table and gBinding are all still in
    // place, so a slot called on the way finds what it uses. Clearing any of them earlier would
    // break that.
    zstGetPcdByTid(0, &pcd, &CLIASAnchor);
    if (pcd != nullptr) zstDropDescriptor(pcd);
    qm_.reset();
    IPCCFunctionArray = BindingFunctionTable{};
    // Both names are process-wide and would otherwise carry this test's queue manager into the
    // next test, where it no longer exists.
    DefaultQMNameStr[0] = '\0';
    LastQMNameStr[0] = '\0';
    gBinding = nullptr;
  }
  // Opens with no flags and no callback, the plain case that most tests start from. Tests that
  // care about callback, flags or a raw info pointer call zstXAOpen themselves.
  int open(const std::string& info, i32 rmid = 1) {
    return zstXAOpen(info.c_str(), rmid, 0, 8, nullptr, 0);
  }
  // Returns the calling thread's descriptor, or null when it has none. Tests use the null result
  // to show that a refused or closed open left no connection behind.
  PCD* current() {
    PCD* pcd = nullptr;
    zstGetPcdByTid(0, &pcd, &CLIASAnchor);
    return pcd;
  }

  Binding binding_;
  std::string name_, other_;
  // Held by pointer so that TearDown can destroy the queue manager at a chosen moment, before the
  // global names and table are cleared, and not when the fixture itself is destroyed.
  std::unique_ptr<apitest::OwnQueueManager> qm_ = std::make_unique<apitest::OwnQueueManager>();
};

// One call of an entry with the flags of a row, on a connection open
// under rmid 1.
struct FlagRow {
  const char* Entry;
  i32 Flags;
  int Expected;
};

// Everything except the flags is valid here: the XID is within bounds and the rmid is the opened
// one, so the flags alone decide the result. For recover the two 1s are the count and then the
// rmid. An unknown name records a failure and returns 99, a value no row expects.
int callWithFlags(const char* entry, i32 flags) {
  tmsXAXid x = xid(4, 2);
  const std::string e = entry;
  if (e == "close") return zstXAClose("", 1, flags);
  if (e == "start") return zstXAStart(&x, 1, flags, 0);
  if (e == "end") return zstXAEnd(&x, 1, flags);
  if (e == "prepare") return zstXAPrepare(&x, 1, flags);
  if (e == "commit") return zstXACommit(&x, 1, flags);
  if (e == "rollback") return zstXARollback(&x, 1, flags);
  if (e == "recover") return zstXARecover(&x, 1, 1, flags);
  if (e == "forget") return zstXAForget(&x, 1, flags);
  if (e == "complete") {
    int handle = 0, retval = 0;
    return zstXAComplete(&handle, &retval, 1, flags);
  }
  if (e == "ax_reg") return zstAXReg(1, &x, flags);
  if (e == "ax_unreg") return zstAXUnreg(1, flags);
  ADD_FAILURE() << entry;
  return 99;
}

TEST_F(XASwitch, EachEntryChecksItsFlagsFirst) {
  const FlagRow rows[] = {
      {"close", kAsync, tmsXAER_ASYNC},       {"close", kFail, tmsXAER_INVAL},
      {"start", kJoin, tmsXA_OK},             {"start", kResume, tmsXA_OK},
      {"start", kNoWait, tmsXA_OK},           {"start", kSuspend, tmsXAER_INVAL},
      {"start", kAsync, tmsXAER_ASYNC},       {"end", kSuspend, tmsXA_OK},
      {"end", kSuccess, tmsXA_OK},            {"end", kFail, tmsXA_OK},
      {"end", kJoin, tmsXAER_INVAL},          {"end", kAsync, tmsXAER_ASYNC},
      {"prepare", kJoin, tmsXAER_INVAL},      {"prepare", kAsync, tmsXAER_ASYNC},
      {"commit", kOnePhase, tmsXA_OK},        {"commit", kNoWait, tmsXA_OK},
      {"commit", kJoin, tmsXAER_INVAL},       {"commit", kAsync, tmsXAER_ASYNC},
      {"rollback", kFail, tmsXAER_INVAL},     {"rollback", kAsync, tmsXAER_ASYNC},
      {"recover", kStartScan | kEndScan, 0},  {"recover", kJoin, tmsXAER_INVAL},
      {"recover", kAsync, tmsXAER_INVAL},     {"forget", kJoin, tmsXAER_INVAL},
      {"forget", kAsync, tmsXAER_ASYNC},      {"complete", kJoin, tmsXAER_INVAL},
      {"complete", kAsync, tmsXAER_INVAL},    {"ax_reg", 1, zstTMER_INVAL},
      {"ax_reg", kAsync, zstTMER_INVAL},      {"ax_unreg", 1, zstTMER_INVAL},
  };
  // The connection must be open first. Without it an entry could answer tmsXAER_PROTO for the
  // missing open, and a row would say nothing about its flags.
  ASSERT_EQ(open(name_), tmsXA_OK);
  for (const FlagRow& r : rows) {
    const int before = slotCalls(binding_);
    EXPECT_EQ(callWithFlags(r.Entry, r.Flags), r.Expected) << r.Entry << " " << std::hex << r.Flags;
    // A refused flag reaches no slot; an accepted one reaches its own.
    const bool refused = r.Expected != tmsXA_OK || std::string(r.Entry) == "recover";
    // Recover rows count as refused here whatever they expect, so neither branch looks at them.
    // Their requests are checked once, after the loop.
    if (refused && std::string(r.Entry) != "recover") {
      EXPECT_EQ(slotCalls(binding_), before) << r.Entry;
    } else if (!refused) {
      EXPECT_EQ(slotCalls(binding_), before + 1) << r.Entry;
    }
  }
  // Of the three recover rows only the one with start and end of scan is accepted, so exactly one
  // request may have arrived.
  EXPECT_EQ(binding_.Recovers, 1);
}

TEST_F(XASwitch, OpenRefusesItsFlagsAndAMissingInfoBeforeAnything) {
  EXPECT_EQ(zstXAOpen(name_.c_str(), 1, kAsync, 8, nullptr, 0), tmsXAER_ASYNC);
  EXPECT_EQ(zstXAOpen(name_.c_str(), 1, kJoin, 8, nullptr, 0), tmsXAER_INVAL);
  EXPECT_EQ(zstXAOpen(nullptr, 1, 0, 8, nullptr, 0), tmsXAER_INVAL);
  EXPECT_EQ(binding_.Opens, 0);
  // The zero count alone would also hold for an entry that connected and refused afterwards; the
  // missing descriptor shows that no connection was made.
  EXPECT_EQ(current(), nullptr);
}

TEST_F(XASwitch, OpenNamesTheQueueManagerAndPassesItsArguments) {
  auto callback = +[](int, tmsXAXid*, long) { return 0; };
  // The name is the info's first 48 characters.
  const std::string info = name_ + std::string(48 - name_.size(), ' ') + "tail";
  // The info is 52 characters long: the name padded with blanks to 48, then "tail". The slot must
  // get the name without the tail, but the info whole.
  ASSERT_EQ(zstXAOpen(info.c_str(), 5, 0, 8, callback, 0), tmsXA_OK);
  EXPECT_EQ(binding_.OpenName.substr(0, name_.size()), name_);
  EXPECT_EQ(binding_.OpenInfo, info);
  EXPECT_EQ(binding_.OpenRmid, 5);
  EXPECT_EQ(binding_.OpenConnectionFlags, 8);
  EXPECT_EQ(binding_.OpenCallback, callback);
  PCD* pcd = current();
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->State & (zstPCD_XA_OPEN | zstPCD_XA_DRIVEN), zstPCD_XA_OPEN | zstPCD_XA_DRIVEN);
  EXPECT_EQ(pcd->RmId, 5u);
  EXPECT_EQ(pcd->FunctionTable, &IPCCFunctionArray);
  EXPECT_EQ(reinterpret_cast<zstRegistrationFn>(pcd->OnePhaseCallback), callback);
}

TEST_F(XASwitch, BlankOrEmptyInfoOpensTheDefaultQueueManager) {
  for (const char* info : {"", "   "}) {
    ASSERT_EQ(open(info), tmsXA_OK) << "[" << info << "]";
    // The added blank matters. other_ is name_ plus "B", so comparing name_ alone would accept the
    // wrong queue manager too.
    EXPECT_EQ(binding_.OpenName.substr(0, name_.size() + 1), name_ + " ");
    ASSERT_EQ(zstXAClose("", 1, 0), tmsXA_OK);
    EXPECT_EQ(current(), nullptr) << "the close ended the connection it made";
  }
}

TEST_F(XASwitch, OpenRulesAsATable) {
  struct Row {
    const char* What;
    std::string Second;
    i32 SecondRmid;
    int Expected;
    int Opens;
  };
  // Opens counts requests over both opens of a row. It is 1 throughout because the first open
  // sends one and the second, whether it succeeds or is refused, sends none.
  const Row rows[] = {
      {"the same rmid again succeeds without a request", name_, 1, tmsXA_OK, 1},
      {"another rmid is refused", name_, 2, tmsXAER_INVAL, 1},
      {"another queue manager is refused", other_, 1, tmsXAER_INVAL, 1},
      {"a name that is no queue manager's is refused", "NO.SUCH.QM", 1, tmsXAER_INVAL, 1},
  };
  for (const Row& r : rows) {
    binding_.Opens = 0;
    ASSERT_EQ(open(name_), tmsXA_OK) << r.What;
    EXPECT_EQ(open(r.Second, r.SecondRmid), r.Expected) << r.What;
    EXPECT_EQ(binding_.Opens, r.Opens) << r.What;
    PCD* pcd = current();
    ASSERT_NE(pcd, nullptr) << r.What;
    // A refused second open must leave the first one as it was, still under rmid 1. The close that
    // follows relies on this and lets the next row start without a connection.
    EXPECT_EQ(pcd->RmId, 1u) << r.What;
    ASSERT_EQ(zstXAClose("", 1, 0), tmsXA_OK);
  }
}

TEST_F(XASwitch, AFailedOpenLeavesNoConnection) {
  binding_.Answer = arcE_XAER_RMERR;
  EXPECT_EQ(open(name_), tmsXAER_RMERR);
  EXPECT_EQ(current(), nullptr);
  // Nothing is cleaned up between the two opens: the retry succeeds only if the failed open
  // removed its own descriptor.
  binding_.Answer = 0;
  EXPECT_EQ(open(name_), tmsXA_OK);
}

TEST_F(XASwitch, OpenAfterTheQueueManagersOwnUnitOfWorkIsRefused) {
  // A connection takes on the queue manager's own model in either of two ways, by work under
  // syncpoint or by VKBEGIN. Each pass connects and disconnects anew, so the second does not
  // inherit the model from the first.
  for (const char* how : {"syncpoint", "begin"}) {
    VKHCONN h = -1;
    VKLONG cc = 0, rc = 0;
    VKCONN(name_.c_str(), &h, &cc, &rc);
    ASSERT_EQ(rc, VKRC_NONE) << how;
    if (std::string(how) == "begin") {
      VKBEGIN(h, nullptr, &cc, &rc);
      ASSERT_EQ(rc, VKRC_NONE);
    } else {
      ASSERT_EQ(zstSyncPointCheck(current()), 0);
      VKCMIT(h, &cc, &rc);  // the unit of work ends, the model stays
      ASSERT_EQ(rc, VKRC_NONE);
    }
    EXPECT_EQ(open(name_), tmsXAER_PROTO) << how;
    EXPECT_EQ(binding_.Opens, 0) << how;
    VKDISC(&h, &cc, &rc);
    ASSERT_EQ(rc, VKRC_NONE);
  }
}

TEST_F(XASwitch, AFastPathConnectionIsNotXAOpened) {
  VKHCONN h = -1;
  VKLONG cc = 0, rc = 0;
  VKCONN(name_.c_str(), &h, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  // The bit is set by hand on a standard connection, since the test's binding offers no fast path.
  // It is taken off again before VKDISC, so that the disconnect handles the connection as what it
  // really is.
  current()->BindingFlags |= zstBINDING_FASTPATH;
  EXPECT_EQ(open(name_), tmsXAER_PROTO);
  EXPECT_EQ(binding_.Opens, 0);
  current()->BindingFlags &= ~zstBINDING_FASTPATH;
  VKDISC(&h, &cc, &rc);
  EXPECT_EQ(rc, VKRC_NONE);
}

TEST_F(XASwitch, AConnectionTheApplicationMadeIsXAOpenedAndKeptByTheClose) {
  VKHCONN h = -1;
  VKLONG cc = 0, rc = 0;
  VKCONN(name_.c_str(), &h, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  ASSERT_EQ(open(name_), tmsXA_OK);
  // Commit and backout belong to the transaction manager now.
  VKCMIT(h, &cc, &rc);
  EXPECT_EQ(cc, VKCC_FAILED);
  EXPECT_EQ(rc, VKRC_ENVIRONMENT_ERROR);
  VKBEGIN(h, nullptr, &cc, &rc);
  EXPECT_EQ(rc, VKRC_ENVIRONMENT_ERROR);
  ASSERT_EQ(zstXAClose("", 1, 0), tmsXA_OK);
  PCD* pcd = current();
  ASSERT_NE(pcd, nullptr) << "the application still has its connection";
  // The close undoes the open but not the model: the XA_OPEN bit goes and XA_DRIVEN stays. Compare
  // BlankOrEmptyInfoOpensTheDefaultQueueManager, where the open had made the connection itself and
  // the close ends it.
  EXPECT_EQ(pcd->State & zstPCD_XA_OPEN, 0u);
  EXPECT_NE(pcd->State & zstPCD_XA_DRIVEN, 0u);
  EXPECT_EQ(binding_.ClearUps, 0);
  // Still XA-driven: work under syncpoint needs a transaction manager.
  EXPECT_EQ(zstSyncPointCheck(pcd), VKRC_SYNCPOINT_NOT_AVAILABLE);
  VKDISC(&h, &cc, &rc);
  EXPECT_EQ(rc, VKRC_NONE);
}

TEST_F(XASwitch, ConnectAdoptsTheXAOpenedConnection) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  PCD* opened = current();
  VKHCONN h = -1;
  VKLONG cc = 0, rc = 0;
  VKCONN(name_.c_str(), &h, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  // The same descriptor address shows that VKCONN made no second connection. The handle it returns
  // is the one the open had already stored there.
  EXPECT_EQ(current(), opened);
  EXPECT_EQ(h, opened->Hconn);
}

TEST_F(XASwitch, EntriesWithoutAnOpenedConnection) {
  tmsXAXid x = xid(1, 1);
  // Close is the exception among these entries: with nothing opened under the rmid it succeeds,
  // while the others answer tmsXAER_PROTO.
  EXPECT_EQ(zstXAClose("", 3, 0), tmsXA_OK) << "nothing to close";
  EXPECT_EQ(zstXAStart(&x, 3, 0, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXAEnd(&x, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXAPrepare(&x, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXACommit(&x, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXARollback(&x, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXARecover(&x, 1, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXAForget(&x, 3, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXAComplete(nullptr, nullptr, 3, 0), tmsXAER_PROTO);
  // Open under rmid 1: rmid 3 is still not opened.
  ASSERT_EQ(open(name_), tmsXA_OK);
  EXPECT_EQ(zstXAStart(&x, 3, 0, 0), tmsXAER_PROTO);
  EXPECT_EQ(zstXAClose("", 3, 0), tmsXA_OK);
  EXPECT_EQ(binding_.Closes + binding_.Starts, 0);
  // Forget and complete never reach the queue manager.
  EXPECT_EQ(zstXAForget(&x, 1, 0), tmsXAER_NOTA);
  // The same call answered tmsXAER_PROTO under rmid 3, so the check for an opened connection comes
  // before the arguments are judged.
  EXPECT_EQ(zstXAComplete(nullptr, nullptr, 1, 0), tmsXAER_INVAL);
  // The one request is the open; no entry called in this test added another.
  EXPECT_EQ(slotCalls(binding_), 1);
}

#if VKM_THREADED
// Threads of the library without threads share one thread block.
TEST_F(XASwitch, AnotherThreadFindsNoOpenedConnection) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  tmsXAXid x = xid(1, 1);
  int start = 0, close = 0;
  // The thread is joined before its two results are read, so the plain ints need no further
  // synchronisation. An opened connection belongs to the thread that opened it, and the other
  // thread is answered as if there had been no open.
  std::thread([&] {
    start = zstXAStart(&x, 1, 0, 0);
    close = zstXAClose("", 1, 0);
  }).join();
  EXPECT_EQ(start, tmsXAER_PROTO);
  EXPECT_EQ(close, tmsXA_OK);
  EXPECT_EQ(binding_.Starts + binding_.Closes, 0);
  ASSERT_NE(current(), nullptr);
  EXPECT_NE(current()->State & zstPCD_XA_OPEN, 0u);
}
#endif

TEST_F(XASwitch, StartAndEndMoveTheUnitOfWork) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  tmsXAXid x = xid(4, 2);
  PCD* pcd = current();
  struct Row {
    xcsRC EndAnswer;
    int Expected;
    bool ActiveAfter;
  };
  // An end that reports a rollback code still ends the thread's work, so the active bit goes. With
  // arcE_XAER_NOTA the end itself failed and the bit stays.
  const Row rows[] = {{0, tmsXA_OK, false},
                      {arcI_XA_RBROLLBACK, tmsXA_RBROLLBACK, false},
                      {arcI_XA_RBTIMEOUT, tmsXA_RBTIMEOUT, false},
                      {arcE_XAER_NOTA, tmsXAER_NOTA, true}};
  for (const Row& r : rows) {
    // Start and end share one Answer, so it has to be 0 again for the start before the row's code
    // is set for the end.
    binding_.Answer = 0;
    ASSERT_EQ(zstXAStart(&x, 1, 0, 0), tmsXA_OK);
    EXPECT_NE(pcd->State & zstPCD_UOW_ACTIVE, 0u);
    binding_.Answer = r.EndAnswer;
    EXPECT_EQ(zstXAEnd(&x, 1, kSuccess), r.Expected);
    EXPECT_EQ((pcd->State & zstPCD_UOW_ACTIVE) != 0, r.ActiveAfter) << std::hex << r.EndAnswer;
    // The last row leaves the bit set. Without clearing it, the check after the loop would see
    // that old bit and not what the refused start did.
    pcd->State &= ~zstPCD_UOW_ACTIVE;
  }
  binding_.Answer = arcE_XAER_DUPID;
  EXPECT_EQ(zstXAStart(&x, 1, 0, 0), tmsXAER_DUPID);
  EXPECT_EQ(pcd->State & zstPCD_UOW_ACTIVE, 0u);
}

TEST_F(XASwitch, AnXidOutOfBoundsIsRefusedBeforeAnyRequest) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  // Each value breaks one bound: a length over 64, a negative length, or a format beyond 32 bits.
  // The low 32 bits of 1L << 40 are all zero, so narrowing the format before checking it would let
  // that XID pass as format 0.
  for (const tmsXAXid& bad : {xid(65, 0), xid(0, 65), xid(-1, 2), xid(3, -1), xid(1, 1, 1L << 40)}) {
    // The entries take a pointer to a modifiable XID, so each constant value is copied first.
    tmsXAXid x = bad;
    EXPECT_EQ(zstXAStart(&x, 1, 0, 0), tmsXAER_INVAL);
    EXPECT_EQ(zstXAEnd(&x, 1, 0), tmsXAER_INVAL);
    EXPECT_EQ(zstXAPrepare(&x, 1, 0), tmsXAER_INVAL);
    EXPECT_EQ(zstXACommit(&x, 1, 0), tmsXAER_INVAL);
    EXPECT_EQ(zstXARollback(&x, 1, 0), tmsXAER_INVAL);
  }
  EXPECT_EQ(slotCalls(binding_), 1);
  // The bounds themselves pass.
  tmsXAXid edge = xid(64, 64);
  EXPECT_EQ(zstXAStart(&edge, 1, 0, 0), tmsXA_OK);
}

TEST_F(XASwitch, CommitAndRollbackCarryTheXidAsTheSystemsIdentifier) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  tmsXAXid x = xid(4, 2, 0x12345);
  ASSERT_EQ(zstXACommit(&x, 1, kOnePhase), tmsXA_OK);
  EXPECT_EQ(binding_.Tranid.Leading, 2u);
  EXPECT_EQ(binding_.Tranid.Kind, 2u);
  XID wire;
  // Key is an array of bytes, so the XID is copied out of it and not read through a cast pointer.
  memcpy(&wire, binding_.Tranid.Key, sizeof wire);
  EXPECT_EQ(wire.formatID, 0x12345);
  EXPECT_EQ(wire.gtrid_length, 4);
  EXPECT_EQ(wire.bqual_length, 2);
  EXPECT_EQ(memcmp(wire.data, x.data, 6), 0);
  // Lengths 4 and 2 make six bytes that count. The source has nonzero bytes after them, so zeros
  // here show that only the covered bytes were copied and the rest was cleared.
  for (size_t i = 6; i < sizeof wire.data; ++i) ASSERT_EQ(wire.data[i], 0) << i;
  EXPECT_EQ(binding_.TranidFlags, kOnePhase);
  // A null XID is kind 0, all zeros.
  ASSERT_EQ(zstXARollback(nullptr, 1, 0), tmsXA_OK);
  EXPECT_EQ(binding_.Tranid.Leading, 2u);
  EXPECT_EQ(binding_.Tranid.Kind, 0u);
  for (u8 b : binding_.Tranid.Key) ASSERT_EQ(b, 0);
}

TEST_F(XASwitch, RecoverStoresAtMostTheCount) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  struct Row {
    i32 Available, Count, Claimed;
    int Expected;
  };
  const i32 own = kOwnCount;
  // With 5 available and count 2, two XIDs come back and the result is 2. A claim of 3 for count
  // 2, or of -1, is the binding's error and gives tmsXAER_RMERR. A count of 0 is allowed even with
  // a null array, but -1 is refused.
  const Row rows[] = {{0, 4, own, 0},  {3, 4, own, 3},          {5, 2, own, 2},
                      {5, 0, own, 0},  {1, 2, 3, tmsXAER_RMERR}, {1, 2, -1, tmsXAER_RMERR},
                      {1, -1, own, tmsXAER_INVAL}};
  for (const Row& r : rows) {
    binding_.Available = r.Available;
    binding_.Claimed = r.Claimed;
    // The array ends at an inaccessible page: nothing is written past
    // count.
    apitest::EdgeOfPage edge;
    const size_t n = r.Count > 0 ? static_cast<size_t>(r.Count) : 0;
    // Places the array so that exactly n XIDs fit before the inaccessible page; writing one more
    // would end the test with a fault.
    auto* xids = static_cast<tmsXAXid*>(edge.at(n * sizeof(tmsXAXid)));
    EXPECT_EQ(zstXARecover(n > 0 ? xids : nullptr, r.Count, 1, kStartScan), r.Expected)
        << r.Available << "/" << r.Count;
    if (r.Expected > 0) {
      // Checks the last XID that should be there: for a result of 3 that is xids[2], which holds
      // 'c'.
      EXPECT_EQ(xids[r.Expected - 1].data[0], 'a' + r.Expected - 1);
    }
  }
  // An array that cannot take count XIDs is refused before the request.
  apitest::EdgeOfPage edge;
  const int before = binding_.Recovers;
  // There is room for one XID but the count says 2. The entry has to find this out itself, without
  // a fault and without sending a request.
  EXPECT_EQ(zstXARecover(static_cast<tmsXAXid*>(edge.at(sizeof(tmsXAXid))), 2, 1, 0),
            tmsXAER_INVAL);
  EXPECT_EQ(binding_.Recovers, before);
}

TEST_F(XASwitch, InfoIsNeverReadPastItsFirst256Bytes) {
  struct Row {
    const char* What;
    size_t Usable;  // bytes before the inaccessible page
    bool Terminated;
    int Expected;
  };
  // The 300-byte row shows that readable bytes after the first 256 do not help when no NUL is
  // among those 256. In the last row far fewer bytes are readable, so reading must stop at the
  // NUL. Its Usable of 0 is not used; the length comes from the name.
  const Row rows[] = {
      {"256 bytes without a NUL", 256, false, tmsXAER_INVAL},
      {"300 bytes without a NUL in the first 256", 300, false, tmsXAER_INVAL},
      {"the name and its NUL at the page's end", 0, true, tmsXA_OK},
  };
  for (const Row& r : rows) {
    apitest::EdgeOfPage edge;
    const size_t usable = r.Terminated ? name_.size() + 1 : r.Usable;
    char* info = static_cast<char*>(edge.at(usable));
    if (r.Terminated) {
      memcpy(info, name_.c_str(), name_.size() + 1);
    } else {
      memcpy(info, name_.c_str(), name_.size());
      memset(info + name_.size(), 'x', usable - name_.size());
    }
    EXPECT_EQ(zstXAOpen(info, 1, 0, 8, nullptr, 0), r.Expected) << r.What;
    if (r.Expected == tmsXA_OK) {
      ASSERT_EQ(zstXAClose(info, 1, 0), tmsXA_OK);
    }
  }
  EXPECT_EQ(binding_.Opens, 1);
  apitest::EdgeOfPage edge;
  // Here not even the first byte can be read, and the entry must answer with a code instead of
  // faulting.
  EXPECT_EQ(zstXAOpen(static_cast<char*>(edge.inaccessible()), 1, 0, 8, nullptr, 0),
            tmsXAER_INVAL);
}

TEST_F(XASwitch, ABrokenConnectionIsDeletedByTheNextOpen) {
  ASSERT_EQ(open(name_), tmsXA_OK);
  tmsXAXid x = xid(1, 1);
  binding_.Answer = VKRC_CONNECTION_BROKEN;
  EXPECT_EQ(zstXAStart(&x, 1, 0, 0), tmsXAER_RMFAIL);
  EXPECT_EQ(binding_.Breaks, 1);
  // With the binding answering 0 again, the next failure can come only from the broken bit in the
  // descriptor.
  binding_.Answer = 0;
  EXPECT_EQ(zstXAStart(&x, 1, 0, 0), tmsXAER_RMFAIL) << "broken";
  EXPECT_EQ(open(name_), tmsXAER_RMFAIL);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(open(name_), tmsXA_OK);
  // The open that answered tmsXAER_RMFAIL sent no request. It only removed the broken descriptor,
  // which is what lets the following open start afresh.
  EXPECT_EQ(binding_.Opens, 2);
}

TEST_F(XASwitch, CodesMapToXACodes) {
  struct Row {
    xcsRC Code;
    int Expected;
    bool Breaks;
  };
  // The codes that become tmsXAER_RMFAIL also break the connection; those that become
  // tmsXAER_RMERR do not. Two similar names fall on different sides: zrcM_E_UNEXPECTED_ERROR keeps
  // the connection and VKRC_UNEXPECTED_ERROR breaks it.
  const Row rows[] = {
      {0, tmsXA_OK, false},
      {arcW_XA_RDONLY, tmsXA_RDONLY, false},
      {arcW_XA_RETRY, tmsXA_RETRY, false},
      {arcI_XA_RBROLLBACK, tmsXA_RBROLLBACK, false},
      {arcI_XA_RBTIMEOUT, tmsXA_RBTIMEOUT, false},
      {arcE_XAER_NOTA, tmsXAER_NOTA, false},
      {0x20807598, tmsXAER_ASYNC, false},
      {0x20807591, tmsXAER_OUTSIDE, false},
      {zrcM_E_UNEXPECTED_ERROR, tmsXAER_RMERR, false},
      {VKRC_STORAGE_NOT_AVAILABLE, tmsXAER_RMERR, false},
      {VKRC_CONNECTION_BROKEN, tmsXAER_RMFAIL, true},
      {VKRC_Q_MGR_STOPPING, tmsXAER_RMFAIL, true},
      {VKRC_UNEXPECTED_ERROR, tmsXAER_RMFAIL, true},
      {xecSTOP, tmsXAER_RMFAIL, true},
      {xecSTOP_ALL, tmsXAER_RMFAIL, true},
  };
  apitest::Connected a;
  ASSERT_TRUE(a.ok());
  // The helper's connection is pointed at the test's table, so that breaking it is counted in
  // binding_.
  a.pcd()->FunctionTable = &IPCCFunctionArray;
  for (const Row& r : rows) {
    binding_.Breaks = 0;
    EXPECT_EQ(zstXAUpdateStatus(a.pcd(), r.Code), r.Expected) << std::hex << r.Code;
    EXPECT_EQ(binding_.Breaks, r.Breaks ? 1 : 0) << std::hex << r.Code;
    // The break slot set this bit. It is cleared so that each row starts with an unbroken
    // connection.
    a.pcd()->State &= ~zstPCD_BROKEN;
  }
  // Without a connection nothing is broken.
  EXPECT_EQ(zstXAUpdateStatus(nullptr, VKRC_CONNECTION_BROKEN), tmsXAER_RMFAIL);
  // The two functions answer in different code sets: zstXACheckStatus gives arc codes, which
  // zstXAUpdateStatus turns into XA codes.
  EXPECT_EQ(zstXACheckStatus(nullptr, 1, 0, 0), arcE_XAER_PROTO);
  a.pcd()->State |= zstPCD_BROKEN;
  EXPECT_EQ(zstXACheckStatus(a.pcd(), 1, 0, 0), arcE_XAER_RMFAIL);
  a.pcd()->State &= ~zstPCD_BROKEN;
  EXPECT_EQ(zstXACheckStatus(a.pcd(), 1, 0, 0), 0u);
}

TEST_F(XASwitch, RegistrationRefusals) {
  tmsXAXid x{};
  EXPECT_EQ(zstAXReg(1, &x, 1), zstTMER_INVAL);
  EXPECT_EQ(zstAXReg(1, &x, 0), zstTMER_PROTO) << "no connection";
  EXPECT_EQ(zstAXUnreg(1, 0), zstTMER_PROTO) << "no connection";
  ASSERT_EQ(open(name_), tmsXA_OK);
  EXPECT_EQ(zstAXReg(9, &x, 0), zstTMER_PROTO) << "no such resource manager";
  EXPECT_EQ(zstAXUnreg(9, 0), zstTMER_PROTO);
  // Set by hand to look like a verb in progress. It is cleared again before the next check, so
  // that the broken bit alone decides there.
  current()->CallInProgress = 1;
  EXPECT_EQ(zstAXReg(1, &x, 0), zstTMER_PROTO) << "inside a verb";
  current()->CallInProgress = 0;
  current()->State |= zstPCD_BROKEN;
  EXPECT_EQ(zstAXReg(1, &x, 0), zstTMER_TMERR) << "broken";
}

TEST_F(XASwitch, SyncpointCheckOfAnXADrivenConnection) {
  // A callback passed as a plain function pointer cannot capture, so what it counts, answers and
  // sees lives in statics.
  static int calls = 0;
  static int answer = 0;
  static int seenRmid = -1;
  auto callback = +[](int rmid, tmsXAXid* area, long flags) {
    ++calls;
    seenRmid = rmid;
    EXPECT_EQ(flags, 0);
    // Writes every byte of a tmsXAXid, so the library must hand the callback an area of that full
    // size; a smaller one would be overrun.
    memset(area, 0xFF, sizeof *area);  // a native XID's whole area
    return answer;
  };
  ASSERT_EQ(zstXAOpen(name_.c_str(), 6, 0, 8, nullptr, 0), tmsXA_OK);
  PCD* pcd = current();
  EXPECT_EQ(zstSyncPointCheck(pcd), VKRC_SYNCPOINT_NOT_AVAILABLE) << "no callback";
  // The open was given no callback, so one is put into the descriptor directly. This lets the same
  // connection be checked first without and then with a callback.
  pcd->OnePhaseCallback = reinterpret_cast<void*>(callback);
  answer = -3;
  EXPECT_EQ(zstSyncPointCheck(pcd), VKRC_SYNCPOINT_NOT_AVAILABLE);
  EXPECT_EQ(pcd->State & zstPCD_UOW_ACTIVE, 0u);
  answer = 0;
  EXPECT_EQ(zstSyncPointCheck(pcd), 0);
  EXPECT_NE(pcd->State & zstPCD_UOW_ACTIVE, 0u);
  EXPECT_EQ(pcd->State & zstPCD_OWN_UOW_MODEL, 0u);
  // The callback ran for the refused and the accepted registration; the first check came before it
  // was installed.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seenRmid, 6);
  EXPECT_EQ(zstSetVKModel(pcd), VKRC_ENVIRONMENT_ERROR);
}

TEST_F(XASwitch, TheQueueManagersOwnModelOnAPlainConnection) {
  apitest::Connected a;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(zstSyncPointCheck(a.pcd()), 0);
  // Work under syncpoint sets both the model and the active unit of work. For zstSetVKModel below,
  // only the model bit is checked.
  EXPECT_EQ(a.pcd()->State & (zstPCD_OWN_UOW_MODEL | zstPCD_UOW_ACTIVE),
            zstPCD_OWN_UOW_MODEL | zstPCD_UOW_ACTIVE);
  apitest::Connected b;
  EXPECT_EQ(zstSetVKModel(b.pcd()), 0);
  EXPECT_EQ(b.pcd()->State & zstPCD_OWN_UOW_MODEL, zstPCD_OWN_UOW_MODEL);
}

// The models are process-wide for the life of the process: each test of
// them runs in a child, and the child's exit status is the number of
// failed checks.
template <typename Body>
int inChild(Body body) {
  // Output still buffered at the fork would exist in both processes and could be written twice.
  // The child leaves through _exit, which runs no exit handlers and none of the parent's test
  // teardown.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 100 plus the signal number, for example 111 for signal 11, so
  // a crash is not taken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(XASwitch, TheOnePhaseModel) {
  const int failed = inChild([&] {
    int bad = 0;
    // Test framework failures recorded in the child would not reach the parent, so failures are
    // counted here and returned as the exit status. The messages go to stderr, which is unbuffered
    // and so survives _exit.
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++bad;
      }
    };
    auto callback = +[](int, tmsXAXid*, long) { return 0; };
    check(zst1PHASETaskAttach(0, callback) == 0, "attach");
    check(b1PHASEModel == 1 && zstCallBackFn == callback, "model set");
    check(open(name_) == tmsXAER_PROTO, "open refused");
    check(zst1PHASECommit() == tmsXAER_PROTO, "commit without a connection");
    // The detach type decides the outcome: 4 commits the unit of work and 5 rolls it back. Each
    // pass makes its own connection, because the detach ends it.
    for (i32 type : {4, 5}) {
      VKHCONN h = -1;
      VKLONG cc = 0, rc = 0;
      VKCONN(name_.c_str(), &h, &cc, &rc);
      check(rc == VKRC_NONE, "connect");
      PCD* pcd = current();
      check(pcd != nullptr && (pcd->State & zstPCD_ONE_PHASE) != 0, "one-phase connection");
      check(reinterpret_cast<zstRegistrationFn>(pcd->OnePhaseCallback) == callback, "callback");
      VKBEGIN(h, nullptr, &cc, &rc);
      check(rc == VKRC_ENVIRONMENT_ERROR, "begin refused");
      VKCMIT(h, &cc, &rc);
      check(rc == VKRC_ENVIRONMENT_ERROR, "commit refused");
      check(zst1PHASECommit() == tmsXAER_PROTO, "no unit of work yet");
      // This registers the unit of work that the detach will finish. Just before it, a commit is
      // still refused because there is none.
      check(zstSyncPointCheck(pcd) == 0, "work under syncpoint registers");
      check((pcd->State & zstPCD_UOW_ACTIVE) != 0, "unit of work active");
      // The counters keep adding up over both passes, so each pass compares with its own starting
      // values.
      const int commits = binding_.Commits, rollbacks = binding_.Rollbacks;
      check(zst1PHASETaskDetach(type) == 0, "detach");
      check(binding_.Commits == commits + (type == 4 ? 1 : 0), "commit sent");
      check(binding_.Rollbacks == rollbacks + (type == 5 ? 1 : 0), "rollback sent");
      check(binding_.Tranid.Leading == 2 && binding_.Tranid.Kind == 0, "null identifier");
      check(binding_.TranidRmid == 0x7FFFFFFF && binding_.TranidFlags == 0, "rmid and flags");
      check(current() == nullptr, "detached");
    }
    // A second attach with a connection changes nothing.
    VKHCONN h = -1;
    VKLONG cc = 0, rc = 0;
    VKCONN(name_.c_str(), &h, &cc, &rc);
    // The attach reports success although it is given a null callback, and the callback from the
    // first attach stays in force.
    check(zst1PHASETaskAttach(0, nullptr) == 0 && zstCallBackFn == callback, "kept");
    return bad;
  });
  EXPECT_EQ(failed, 0);
}

TEST_F(XASwitch, TheMonitorModelSeesEachNewConnection) {
  const int failed = inChild([&] {
    // Static because the monitor's callback is a plain function pointer and cannot capture it. The
    // different exit values tell which step failed: 1 for the setup, 2 for the first connection, 3
    // for the reconnect.
    static std::vector<VKHCONN> seen;
    if (zstTXPKInit(+[](VKHCONN h) {
          seen.push_back(h);
          return 0u;
        }) != 0 ||
        bTXPKModel != 1) {
      return 1;
    }
    VKHCONN h = -1;
    VKLONG cc = 0, rc = 0;
    VKCONN(name_.c_str(), &h, &cc, &rc);
    VKHCONN again = -1;
    VKCONN(name_.c_str(), &again, &cc, &rc);  // 2002: not a new connection
    if (seen.size() != 1 || seen[0] != h) return 2;
    VKDISC(&h, &cc, &rc);
    VKCONN(name_.c_str(), &h, &cc, &rc);
    return seen.size() == 2 && seen[1] == h ? 0 : 3;
  });
  EXPECT_EQ(failed, 0);
}

// What a transaction manager and a monitor's adapter find: every entry and
// data word in the library, and the switch in the module.
TEST(XAExports, TheLibraryAndTheModuleCarryEveryName) {
  // With RTLD_NOLOAD the call succeeds only if the library is already loaded, so the names are
  // looked up in the copy this test runs with.
  void* lib = dlopen(VKM_TEST_APILIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << VKM_TEST_APILIB;
  for (const char* n :
       {"zstXAOpen", "zstXAClose", "zstXAStart", "zstXAEnd", "zstXAPrepare", "zstXACommit",
        "zstXARollback", "zstXAForget", "zstXARecover", "zstXAComplete", "zstAXReg",
        "zstAXUnreg", "zstXAUpdateStatus", "zstXACheckStatus", "zstTXPKInit",
        "zst1PHASETaskAttach", "zst1PHASETaskDetach", "zst1PHASECommit", "zst1PHASERollback",
        "zst2PHASETaskDetach", "zstSyncPointCheck", "zstSetVKModel", "b1PHASEModel",
        "bTXPKModel", "bZERLNModel", "zstCallBackFn", "zstTXPKCallBackFn"}) {
    EXPECT_NE(dlsym(lib, n), nullptr) << n;
  }
  dlclose(lib);
#if VKM_THREADED
  const std::string path = std::string(VKM_TEST_BINARY_DIR) + "/lib/vkmxa_r";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto* sw = static_cast<tmsXASwitch*>(dlsym(module, "vkmxa_switch"));
  ASSERT_NE(sw, nullptr);
  auto start = reinterpret_cast<tmsXASwitch* (*)()>(dlsym(module, "VKStart"));
  ASSERT_NE(start, nullptr);
  // There are two ways to reach the switch, by its symbol and through VKStart, and both must give
  // the same structure.
  EXPECT_EQ(start(), sw);
  EXPECT_STREQ(sw->name, "Halvoren_XA_RMI");
  EXPECT_EQ(sw->flags, tmsTMNOFLAGS);
  EXPECT_EQ(sw->version, 0);
  // The switch's entries are the library's: without an open they answer
  // as the library does.
  EXPECT_EQ(sw->xa_start_entry(nullptr, 77, 0), tmsXAER_PROTO);
  // The info is null as well, so the answer shows that the flags are checked before it.
  EXPECT_EQ(sw->xa_open_entry(nullptr, 77, tmsTMASYNC), tmsXAER_ASYNC);
  // Cut to 32 bits this word would be 0, a valid flags value, and the call would answer
  // tmsXAER_PROTO like the one above. tmsXAER_INVAL shows that it is checked before it is
  // narrowed.
  EXPECT_EQ(sw->xa_start_entry(nullptr, 77, 0x100000000L), tmsXAER_INVAL)
      << "a flags word beyond 32 bits";
  tmsXAXid x{};
  // The same holds for the count, which would also become 0 when narrowed.
  EXPECT_EQ(sw->xa_recover_entry(&x, 0x100000000L, 77, 0), tmsXAER_INVAL);
  dlclose(module);
#endif
}

}  // namespace
