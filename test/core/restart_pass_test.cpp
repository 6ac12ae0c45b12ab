// Restart's passes on a real log: the redo pass from the restart point to
// the end of the log (a complete checkpoint required, the restart point
// moved to the last one, bad records stopping the queue manager), record
// retrieval and the media-recovery scan with its object filter; then the
// in-doubt pass's backward walk over units of work rebuilt from the log,
// the undo pass's decisions and the finishing of a dead owner's unit of
// work.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "almint.h"
#include "coretest.h"
#include "datalayer_support.h"
#include "facade_support.h"
#include "tmx.h"
#include "txn_support.h"

namespace {

using txntest::local;
using txntest::lsn;
using txntest::tranOf;
using txntest::value;

constexpr QID kNoObject{0xFFFFFFFF, 0xFFFFFFFF};
constexpr QID kGone{0x4242, 77};  // no object has it: its queue was deleted

// One record, forced, with the header fields given.
LSN writeRecord(ThreadData* td, u32 owner, u32 type, const XTranid* id = nullptr,
                QID object = kNoObject, const LSN& previous = LSN{},
                const std::vector<u8>& body = {}) {
  ALRH h;
  almSessionHeader(&h, owner, type);
  if (id != nullptr) h.Tranid = *id;
  h.Object = object;
  h.PreviousLsn = previous;
  const void* parts[] = {body.data()};
  const u32 lengths[] = {static_cast<u32>(body.size())};
  LSN at{};
  EXPECT_EQ(almLogIt(td, &h, almLOG_FORCE, body.empty() ? 0 : 1, parts, lengths, 0, NULL_HQC,
                     &at),
            0u);
  return at;
}

class Restart : public daptest::DataLayer {
 protected:
  void SetUp() override {
    DataLayer::SetUp();
    if (HasFatalFailure()) return;
    asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
  }
  LoggerLocalAnchor* logger() { return almThread(td())->Logger; }

  LSN write(u32 owner, u32 type, const XTranid* id = nullptr, QID object = kNoObject,
            const LSN& previous = LSN{}, const std::vector<u8>& body = {}) {
    return writeRecord(td(), owner, type, id, object, previous, body);
  }
  // A begin-checkpoint record; an end record names its begin.
  LSN begin() { return write(almOWNER_LOG_MANAGER, almTYPE_BEGIN_CHECKPOINT); }
  void end(const LSN& begun) {
    std::vector<u8> body(sizeof(ALMCheckpointBody), 0);
    memcpy(body.data(), &begun, sizeof begun);
    write(almOWNER_LOG_MANAGER, almTYPE_END_CHECKPOINT, nullptr, kNoObject, LSN{}, body);
  }
  LSN checkpoint() {
    const LSN b = begin();
    end(b);
    return b;
  }
  uint64_t restartPoint() {
    LSN at{};
    const xcsRC rc = hlgQueryLogRestartLSN(logger(), hlgRESTART_CHECKPOINT, &at);
    EXPECT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << std::hex << rc;
    return value(at);
  }
  xcsRC redo() { return almPerformReDoPass(td(), LSN{}); }
  bool redoDone() { return (asab().StateFlags & asabSTATE_REDO_COMPLETE) != 0; }
  static int records(u16 function, u32 probe) {
    return coretest::recordsWithProbe(getpid(), function, probe);
  }
};

// ---------------------------------------------------------------------------
// The redo pass and its checkpoints.

struct CheckpointCase {
  const char* Name;
  const char* Sequence;  // B a begin record, E the end of the last begin, b..: none
  bool Succeeds;
  int RestartAt;  // which begin (0-based) the restart point moves to
};

class RedoCheckpoints : public Restart, public ::testing::WithParamInterface<CheckpointCase> {};

TEST_P(RedoCheckpoints, NeedsACompleteCheckpointAndRestartsAtTheLastOne) {
  const CheckpointCase& c = GetParam();
  std::vector<LSN> begins;
  for (const char* s = c.Sequence; *s != '\0'; ++s) {
    if (*s == 'B') begins.push_back(begin());
    if (*s == 'E') end(begins.empty() ? LSN{} : begins.back());
    // Work between checkpoints is replayed like any other record.
    write(almOWNER_QUEUE, almOWNER_QUEUE + 1, nullptr, kGone);
  }
  const int before = records(fn02::almPerformReDoPass, 8);
  const xcsRC rc = redo();
  if (!c.Succeeds) {
    EXPECT_EQ(rc, krcE_UNEXPECTED_ERROR);
    EXPECT_EQ(records(fn02::almPerformReDoPass, 8), before + 1);
    EXPECT_FALSE(redoDone());
    return;
  }
  ASSERT_EQ(rc, 0u);
  EXPECT_TRUE(redoDone());
  EXPECT_EQ(records(fn02::almPerformReDoPass, 8), before);
  EXPECT_EQ(restartPoint(), value(begins[static_cast<size_t>(c.RestartAt)]));
  // The log takes records again, and a second pass over it finds the same.
  write(almOWNER_QUEUE, almOWNER_QUEUE + 1, nullptr, kGone);
  asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
  EXPECT_EQ(redo(), 0u);
  EXPECT_EQ(restartPoint(), value(begins[static_cast<size_t>(c.RestartAt)]));
}

const CheckpointCase kCheckpointCases[] = {
    {"NoCheckpoint", "", false, 0},
    {"BeginOnly", "B", false, 0},
    {"EndOnly", "E", false, 0},
    {"OneComplete", "BE", true, 0},
    {"TwoComplete", "BEBE", true, 1},
    {"TrailingBeginDoesNotMove", "BEBEB", true, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, RedoCheckpoints, ::testing::ValuesIn(kCheckpointCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Redo starts at the lower of the logger's restart point and the begin LSN
// in the checkpoint file; a record between the two that stops the queue
// manager when it is replayed shows where the scan began.  A file whose
// checkpoint the log no longer holds (the head, kept by the oldest unit of
// work, has moved past it) leaves the restart point.
TEST_F(Restart, RedoStartsAtTheLowerOfTheRestartPointAndTheCheckpointFile) {
  const LSN early = checkpoint();
  write(0x700, 0x701);  // a bad record: replayed, it stops the pass
  const LSN late = checkpoint();
  const LSN none{};
  struct Case {
    const char* Name;
    const LSN* File;  // the checkpoint file's begin; nullptr: no file
    const LSN* RestartPoint;
    const LSN* Oldest;  // the oldest unit of work's restart point
    xcsRC Expected;
  };
  // Restart points only move forward: the cases keep to that order.
  const Case cases[] = {
      {"file above the restart point", &late, &early, &early, xecSTOP_ALL},
      {"file below the restart point", &early, &late, &early, xecSTOP_ALL},
      {"file's checkpoint gone from the log", &early, &late, &late, 0},
      {"both past the bad record", &late, &late, &late, 0},
      {"no checkpoint file", nullptr, &late, &late, 0},
      {"a null begin LSN in the file", &none, &late, &late, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(alsDeleteCheckPoint(td()), 0u) << c.Name;
    if (c.File != nullptr) {
      ALMCheckpointBody body{};
      body.Begin = *c.File;
      ASSERT_EQ(alsRecordCheckPoint(td(), &body), 0u) << c.Name;
    }
    for (const auto& [kind, at] : {std::pair{hlgRESTART_OLDEST_TRANSACTION, c.Oldest},
                                   std::pair{hlgRESTART_CHECKPOINT, c.RestartPoint}}) {
      const xcsRC set = hlgSetLogRestartLSN(logger(), kind, *at);
      ASSERT_TRUE(set == 0 || set == hrcW_LOG_GETTING_FULL) << c.Name << std::hex << set;
    }
    asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
    EXPECT_EQ(redo(), c.Expected) << c.Name;
    EXPECT_EQ(redoDone(), c.Expected == 0) << c.Name;
  }
  EXPECT_EQ(alsDeleteCheckPoint(td()), 0u);
}

// Records the pass cannot hand to anybody stop the queue manager, whatever
// complete checkpoint follows them.
struct BadCase {
  const char* Name;
  u32 Owner;
  i32 Gtrid, Bqual;
  u32 Probe;
};

class RedoBadRecords : public Restart, public ::testing::WithParamInterface<BadCase> {};

TEST_P(RedoBadRecords, StopTheQueueManager) {
  const BadCase& c = GetParam();
  XTranid id{};
  id.Leading = atmTRANID_LEADING;
  id.Kind = atmKIND_XA;
  const i32 words[3] = {0x1234, c.Gtrid, c.Bqual};
  memcpy(id.Key, words, sizeof words);
  checkpoint();
  write(c.Owner, c.Owner + 1, &id);
  checkpoint();
  const int before = records(fn02::almPerformReDoPass, c.Probe);
  EXPECT_EQ(redo(), xecSTOP_ALL);
  EXPECT_EQ(records(fn02::almPerformReDoPass, c.Probe), before + 1);
  EXPECT_FALSE(redoDone());
}

const BadCase kBadCases[] = {
    {"UnknownOwner", 0x700, 0, 0, 5},
    {"OwnerZero", 0, 0, 0, 5},
    {"XidGtridAbove64", almOWNER_XA, 65, 0, 4},
    {"XidBqualAbove64", almOWNER_XA, 1, 65, 4},
    {"XidNegativeLength", almOWNER_XA, -1, 4, 4},
};
INSTANTIATE_TEST_SUITE_P(Cases, RedoBadRecords, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The transaction manager gets a record's XA identity rebuilt from the
// header: the lengths and exactly the data bytes they cover, the rest of
// the XID zero whatever the header holds past them; a record of another
// identity kind goes without one (which a prepared record cannot do
// without).  The redo runs again over the log of a started queue manager,
// whose transaction manager takes prepared records.
class RedoXid : public facadetest::Running {
 protected:
  void TearDown() override {
    if (labpSessionAnchor != nullptr) asab().StateFlags |= asabSTATE_REDO_COMPLETE;
    Running::TearDown();
  }
};

TEST_F(RedoXid, TransactionManagerRecordsGetTheIdentityTheirLengthsCover) {
  struct Case {
    const char* Name;
    u32 Kind;
    i32 Gtrid, Bqual;
    xcsRC Expected;
  };
  // The refused one last: it stays in the log and stops every later redo.
  const Case cases[] = {
      {"short identity", atmKIND_XA, 3, 2, 0},
      {"longest identity", atmKIND_XA, 64, 64, 0},
      {"bqual alone", atmKIND_XA, 0, 7, 0},
      {"local identity", atmKIND_LOCAL, 3, 2, lrcE_UNEXPECTED_ERROR},
  };
  const TLPR body{{'T', 'L', 'P', 'R'}, 1, 0, 0};
  std::vector<u8> bytes(sizeof body);
  memcpy(bytes.data(), &body, sizeof body);
  i32 format = 0x5100;
  for (const Case& c : cases) {
    XTranid id{};
    id.Leading = atmTRANID_LEADING;
    id.Kind = c.Kind;
    memset(id.Key, 0xEE, sizeof id.Key);
    const i32 words[3] = {++format, c.Gtrid, c.Bqual};
    memcpy(id.Key, words, sizeof words);
    XID expected{};
    expected.formatID = format;
    expected.gtrid_length = c.Gtrid;
    expected.bqual_length = c.Bqual;
    for (i32 i = 0; i < c.Gtrid + c.Bqual; ++i) {
      expected.data[i] = static_cast<char>('A' + i % 26);
      id.Key[sizeof words + static_cast<size_t>(i)] = static_cast<u8>(expected.data[i]);
    }
    writeRecord(td(), tmxLOG_OWNER, tmxLOG_PREPARED, &id, kNoObject, LSN{}, bytes);
    asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
    EXPECT_EQ(almPerformReDoPass(td(), LSN{}), c.Expected) << c.Name;
    EXPECT_EQ((asab().StateFlags & asabSTATE_REDO_COMPLETE) != 0, c.Expected == 0) << c.Name;
    TXTB* t = nullptr;
    if (c.Expected != 0) {
      // Nothing was made of its header's bytes.
      EXPECT_NE(tmiSearchTranList(&expected, &t), 0u) << c.Name;
      continue;
    }
    ASSERT_EQ(tmiSearchTranList(&expected, &t), 0u) << c.Name;
    EXPECT_EQ(memcmp(&t->Xid, &expected, sizeof expected), 0) << c.Name;
    EXPECT_EQ(t->State, txtbPREPARED) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// Single records and the media-recovery scan.

TEST_F(Restart, RetrieveReadsOneRecordAndStoresItsLsn) {
  const std::vector<u8> body = {1, 2, 3, 4, 5, 6, 7, 8};
  const XTranid id = local(0, 7);
  const LSN at = write(almOWNER_QUEUE, almOWNER_QUEUE + 1, &id, QID{5, 6}, lsn(99), body);
  std::vector<u8> buffer(almMAX_RECORD, 0xEE);
  ASSERT_EQ(almRetrieveLog(td(), at, buffer.data(), almMAX_RECORD), 0u);
  const ALRH* h = reinterpret_cast<const ALRH*>(buffer.data());
  EXPECT_EQ(h->Length, sizeof(ALRH) + body.size());
  EXPECT_EQ(value(h->RecordLsn), value(at));
  EXPECT_EQ(value(h->PreviousLsn), 99u);
  EXPECT_EQ(h->Object.Hash, 5u);
  EXPECT_EQ(memcmp(buffer.data() + sizeof(ALRH), body.data(), body.size()), 0);

  // A buffer shorter than the record is the caller's fault, never a
  // silently cut record.
  const int before = records(fn02::almRetrieveLog, 1);
  EXPECT_EQ(almRetrieveLog(td(), at, buffer.data(), sizeof(ALRH)), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(records(fn02::almRetrieveLog, 1), before + 1);
  // Past the end of the log there is no record.
  LSN next{};
  ASSERT_EQ(hlgQueryNextLSN(logger(), &next), 0u);
  EXPECT_EQ(almRetrieveLog(td(), lsn(value(next) + 8192), buffer.data(), almMAX_RECORD),
            arcE_LOG_RECD_NOT_FOUND);
}

TEST_F(Restart, MediaScanNeedsALinearLogAndIsOneAtATime) {
  const LSN at = write(almOWNER_QUEUE, almOWNER_QUEUE + 1, nullptr, kGone);
  EXPECT_EQ(almVerifyLog(td(), at), arcE_LOG_RECD_NOT_FOUND);
  asab().StateFlags |= asabSTATE_LINEAR_LOG;
  ASSERT_EQ(almVerifyLog(td(), at), 0u);
  EXPECT_EQ(almVerifyLog(td(), at), lrcE_S_MEDIA_REC_IN_PROGRESS);
  EXPECT_EQ(almReleaseLog(td()), 0u);
  EXPECT_EQ(almReleaseLog(td()), 0u);  // nothing open is no failure
  // The null LSN means the restart point.
  ASSERT_EQ(almVerifyLog(td(), LSN{}), 0u);
  EXPECT_EQ(almRebuildObject(td(), QID{1, 1}, 0, LSN{}, 0), 0u);
  EXPECT_EQ(almReleaseLog(td()), 0u);
  asab().StateFlags &= ~asabSTATE_LINEAR_LOG;
}

// Which records a rebuild hands over: only the object's (all with the
// flag), never the transaction or log manager's, and a record of an owner
// a rebuild cannot replay (the transaction manager's among them) stops.
TEST_F(Restart, RebuildFiltersByObjectAndOwner) {
  const QID tran{10, 1}, logm{11, 1}, xa{12, 1}, odd{13, 1}, quiet{14, 1};
  const LSN first = write(almOWNER_TRANSACTION, atxLOG_START, nullptr, tran);
  write(almOWNER_LOG_MANAGER, almTYPE_STARTUP, nullptr, logm);
  const LSN xaAt = write(almOWNER_XA, almOWNER_XA + 1, nullptr, xa);
  const LSN oddAt = write(0x700, 0x701, nullptr, odd);
  const LSN last = write(almOWNER_QUEUE, almOWNER_QUEUE + 1, nullptr, quiet);
  asab().StateFlags |= asabSTATE_LINEAR_LOG;
  struct Case {
    const char* Name;
    LSN From;
    QID Object;
    u32 Flags;
    xcsRC Expected;
  };
  const Case cases[] = {
      {"transaction record skipped", first, tran, 0, 0},
      {"log manager record skipped", first, logm, 0, 0},
      {"other objects' records unread", first, quiet, 0, 0},
      {"xa record of the object", first, xa, 0, xecSTOP_ALL},
      {"unknown owner of the object", first, odd, 0, xecSTOP_ALL},
      {"every object meets the xa record", first, quiet, almREBUILD_ALL, xecSTOP_ALL},
      {"every object from behind it", oddAt, quiet, almREBUILD_ALL, xecSTOP_ALL},
      {"every object from the last", last, quiet, almREBUILD_ALL, 0},
      {"xa record read from its own LSN", xaAt, xa, 0, xecSTOP_ALL},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(almVerifyLog(td(), c.From), 0u) << c.Name;
    EXPECT_EQ(almRebuildObject(td(), c.Object, 0, LSN{}, c.Flags), c.Expected) << c.Name;
    EXPECT_EQ(qm_.atab()->MediaRebuildFlags, 0u) << c.Name;
    EXPECT_EQ(almReleaseLog(td()), 0u) << c.Name;
  }
  asab().StateFlags &= ~asabSTATE_LINEAR_LOG;
}

// ---------------------------------------------------------------------------
// Units of work as the redo pass leaves them: on the ordered list with
// their chain of records, the replay point at the last one.

class UowRecovery : public Restart {
 protected:
  void SetUp() override {
    Restart::SetUp();
    if (HasFatalFailure()) return;
    // Started again as a restart starts it, with the queue layer.
    qm_.stopLayer(0);
    asab().StateFlags = 0;
    ASSERT_EQ(qm_.startLayer(aocCOMP_ALL), 0u);
    logmgrtest::setSessionIdentity();
    ASSERT_EQ(aocLoadCatalogue(td()), 0u);
    checkpoint();
    ASSERT_EQ(redo(), 0u);
  }

  // A unit of work whose start record and further records (each given as
  // a function of the previous one's LSN) are in the log.
  using Step = std::function<LSN(const XTranid&, const LSN& previous)>;
  HSHMEMB restored(const XTranid& id, u32 state, const std::vector<Step>& steps = {}) {
    const LSN first = write(almOWNER_TRANSACTION, atxLOG_START, &id);
    LSN last = first;
    for (const Step& s : steps) last = s(id, last);
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(txntest::makeRecord(td(), id, value(first), &h), 0u);
    ATXN* r = tranOf(h);
    r->LastLSN = r->PendingLSN = last;
    r->State = (r->State & ~atxnSTATE_MASK & ~atxnBOUND) | state;
    r->Reinstated = 1;
    return h;
  }
  // A queue record of the unit of work on object.
  Step queueRecord(QID object) {
    return [this, object](const XTranid& id, const LSN& previous) {
      return write(almOWNER_QUEUE, almOWNER_QUEUE + 1, &id, object, previous, {0, 0, 0, 0});
    };
  }
  // A local-transaction record of the unit of work.
  Step tranRecord(u32 type) {
    return [this, type](const XTranid& id, const LSN& previous) {
      return write(almOWNER_TRANSACTION, type, &id, kNoObject, previous);
    };
  }
  // A compensation record: the walk goes on at target.
  Step compensation(std::function<LSN(const LSN&)> target) {
    return [this, target](const XTranid& id, const LSN& previous) {
      std::vector<u8> body(12, 0);
      const LSN to = target(previous);
      memcpy(body.data() + 4, &to, sizeof to);
      return write(almOWNER_QUEUE, aqlt::Compensation, &id, kGone, previous, body);
    };
  }
  xcsRC locate(const XTranid& id, HSHMEMB* h = nullptr) {
    HSHMEMB out = NULL_HSHMEMB;
    const xcsRC rc = atmLocateTransaction(td(), &id, &out);
    if (h != nullptr) *h = out;
    return rc;
  }
  // The local-transaction record types written for the identity.
  std::vector<u32> typesOf(const XTranid& id) {
    // A forced record puts everything before it on disk.
    write(almOWNER_QUEUE, almOWNER_QUEUE + 1, nullptr, kGone);
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(logger(), &all), 0u);
    std::vector<u32> out;
    for (const auto& s : all) {
      const ALRH* h = reinterpret_cast<const ALRH*>(s.Bytes.data());
      if (h->Owner == almOWNER_TRANSACTION && memcmp(&h->Tranid, &id, sizeof id) == 0)
        out.push_back(h->Type);
    }
    return out;
  }
  void releaseIfEnded(const XTranid& id) {
    HSHMEMB h{};
    if (locate(id, &h) == 0 && (tranOf(h)->State & atxnENDED)) {
      EXPECT_EQ(attReleaseTransaction(atmPair(td()), &id), 0u);
    }
  }
};

TEST_F(UowRecovery, IndoubtWalkFollowsPreviousLsnsAndCompensationJumps) {
  // A compensation record that points forward would never end a walk: met
  // on the walk it breaks the pass, and the replay point left on it shows
  // how far back the walk went.
  LSN start{}, trip{};
  const Step forward = compensation([](const LSN&) { return lsn(~0ull >> 1); });
  const Step tripwire = [&](const XTranid& id, const LSN& p) { return trip = forward(id, p); };
  const Step markStart = [&](const XTranid&, const LSN& p) { return start = p; };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    bool Tripped;
  };
  const std::vector<Case> cases = {
      {"previous-LSN fields of queue and other records lead back",
       {tripwire, queueRecord(kGone), tranRecord(atxLOG_PREPARE), queueRecord(kGone)}, true},
      {"a compensation record jumps over what it compensates",
       {markStart, tripwire, queueRecord(kGone),
        compensation([&](const LSN&) { return start; })},
       false},
      {"the walk begins at the replay point", {tripwire}, true},
  };
  u32 n = 0;
  for (const Case& c : cases) {
    const XTranid id = local(1, ++n);
    const HSHMEMB h = restored(id, atxnACTIVE, c.Steps);
    const int before = records(fn05::atmRecoveryIndoubtPass, 4);
    const xcsRC rc = atmRecoveryIndoubtPass(td());
    ATXN* r = tranOf(h);
    ASSERT_NE(zslCell<ALSH>(r->LogSpace), nullptr) << c.Name;
    EXPECT_EQ(zslCell<ALSH>(r->LogSpace)->Bytes, atxSTART_RESERVE) << c.Name;
    if (!c.Tripped) {
      EXPECT_EQ(rc, 0u) << c.Name;
      EXPECT_EQ(value(r->PendingLSN), 0u) << c.Name;
      EXPECT_EQ(records(fn05::atmRecoveryIndoubtPass, 4), before) << c.Name;
      continue;
    }
    EXPECT_EQ(rc, lrcE_UNEXPECTED_ERROR) << c.Name;
    EXPECT_EQ(records(fn05::atmRecoveryIndoubtPass, 4), before + 1) << c.Name;
    EXPECT_EQ(value(r->PendingLSN), value(trip)) << c.Name;
    r->PendingLSN = LSN{};  // out of the way of the next case
  }

  // Nothing to read still gets the reservation for the records to come.
  const HSHMEMB h = restored(local(1, ++n), atxnACTIVE);
  tranOf(h)->PendingLSN = LSN{};
  ASSERT_EQ(atmRecoveryIndoubtPass(td()), 0u);
  ASSERT_NE(zslCell<ALSH>(tranOf(h)->LogSpace), nullptr);
  EXPECT_EQ(zslCell<ALSH>(tranOf(h)->LogSpace)->Bytes, atxSTART_RESERVE);
}

TEST_F(UowRecovery, IndoubtWalkStopsAtARecordNotInTheLog) {
  const XTranid id = local(2, 1);
  const HSHMEMB h = restored(id, atxnACTIVE);
  LSN next{};
  ASSERT_EQ(hlgQueryNextLSN(logger(), &next), 0u);
  tranOf(h)->PendingLSN = lsn(value(next) + 8192);
  EXPECT_EQ(atmRecoveryIndoubtPass(td()), arcE_LOG_RECD_NOT_FOUND);
}

// A queue damaged before restart: on a circular log the record is passed
// over; on a linear one the queue must be rebuilt from its image, and the
// pass fails when it cannot be (no image: its media-recovery LSN lies past
// the log's end; or the queue is open).
TEST_F(UowRecovery, IndoubtPassAndADamagedQueue) {
  LQH* q = nullptr;
  ASSERT_EQ(create(daptest::attributes(aocTYPE_LOCAL_QUEUE, "RESTART.DAMAGED"),
                   aocTYPE_LOCAL_QUEUE, &q),
            0u);
  ASSERT_EQ(aocMarkDamagedObject(td(), q), 0u);
  const XTranid id = local(3, 1);
  restored(id, atxnACTIVE, {queueRecord(q->Detail.Qid)});
  struct Case {
    const char* Name;
    bool Linear;
    u32 OpenCount;
    bool ImageInLog;  // else its media-recovery LSN lies past the log's end
    xcsRC Expected;
  };
  const Case cases[] = {
      {"circular log passes over", false, 0, true, 0},
      {"linear log, no image", true, 0, false, lrcE_S_IMAGE_NOT_AVAILABLE},
      {"linear log, queue open", true, 1, true, arcE_OBJECT_DAMAGED},
  };
  u8 media[8];
  memcpy(media, q->MediaLSN, sizeof media);
  for (const Case& c : cases) {
    HSHMEMB h{};
    ASSERT_EQ(locate(id, &h), 0u);
    tranOf(h)->PendingLSN = tranOf(h)->LastLSN;
    q->LiveQ.OpenCount = c.OpenCount;
    memcpy(q->MediaLSN, media, sizeof media);
    if (!c.ImageInLog) q->MediaLSN[0] = 0x7F;
    if (c.Linear) asab().StateFlags |= asabSTATE_LINEAR_LOG;
    EXPECT_EQ(atmRecoveryIndoubtPass(td()), c.Expected) << c.Name;
    EXPECT_NE(q->Detail.Flags & aocFLAG_DAMAGED, 0u) << c.Name;
    asab().StateFlags &= ~asabSTATE_LINEAR_LOG;
  }
  q->LiveQ.OpenCount = 0;
}

// The undo pass: what had decided to commit commits, prepared units of
// work without a decision stay in doubt, the rest rolls back; each ended
// one leaves the table.
TEST_F(UowRecovery, UndoPassDecidesByStateAndFlags) {
  struct Case {
    const char* Name;
    u32 State;
    std::vector<u32> Written;  // after the start record; empty with InDoubt
    bool InDoubt;
    bool TouchedDeletedQueue = false;
  };
  const std::vector<Case> cases = {
      {"active rolls back", atxnACTIVE, {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}, false},
      {"active on a deleted queue rolls back", atxnACTIVE,
       {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}, false, true},
      {"prepared stays in doubt", atxnPREPARED, {}, true},
      {"prepared with rollback flag", atxnPREPARED | atxnRESTART_1,
       {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}, false},
      {"prepared with commit flag", atxnPREPARED | atxnRESTART_2, {atxLOG_COMMIT}, false},
      {"active with commit flag", atxnACTIVE | atxnRESTART_2, {atxLOG_COMMIT}, false},
      {"committing commits", atxnCOMMITTING, {atxLOG_COMMIT}, false},
      {"rolling back finishes", atxnROLLING_BACK, {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END},
       false},
  };
  std::vector<XTranid> ids;
  for (u32 i = 0; i < cases.size(); ++i) {
    ids.push_back(local(4, i + 1));
    std::vector<Step> steps;
    if (cases[i].TouchedDeletedQueue) steps = {queueRecord(kGone), queueRecord(kGone)};
    restored(ids.back(), cases[i].State, steps);
  }
  ASSERT_EQ(atmRecoveryIndoubtPass(td()), 0u);
  ASSERT_EQ(atmRecoveryUndoPass(td()), 0u);
  for (u32 i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    HSHMEMB h{};
    const xcsRC rc = locate(ids[i], &h);
    std::vector<u32> expected{atxLOG_START};
    expected.insert(expected.end(), c.Written.begin(), c.Written.end());
    EXPECT_EQ(typesOf(ids[i]), expected) << c.Name;
    if (c.InDoubt) {
      ASSERT_EQ(rc, 0u) << c.Name;
      EXPECT_EQ(tranOf(h)->State & (atxnSTATE_MASK | atxnENDED), atxnPREPARED) << c.Name;
    } else {
      EXPECT_EQ(rc, txntest::kNotThere) << c.Name;
    }
  }
  // A second pass finds only the unit of work in doubt, and leaves it.
  EXPECT_EQ(atmRecoveryUndoPass(td()), 0u);
  for (u32 i = 0; i < cases.size(); ++i) {
    if (cases[i].InDoubt) {
      EXPECT_EQ(typesOf(ids[i]), std::vector<u32>{atxLOG_START});
    }
  }
}

TEST_F(UowRecovery, UndoPassRefusesImpossibleStates) {
  const u32 states[] = {atxnROLLING_BACK | atxnRESTART_2, 0, 0x10, 0x10 | atxnRESTART_2};
  u32 n = 0;
  for (const u32 state : states) {
    const XTranid id = local(5, ++n);
    const HSHMEMB h = restored(id, state);
    ASSERT_EQ(atmRecoveryIndoubtPass(td()), 0u);
    const int before = records(fn05::atmRecoveryUndoPass, state & atxnRESTART_2 ? 1 : 2);
    EXPECT_EQ(atmRecoveryUndoPass(td()), lrcE_UNEXPECTED_ERROR) << std::hex << state;
    EXPECT_EQ(records(fn05::atmRecoveryUndoPass, state & atxnRESTART_2 ? 1 : 2), before + 1);
    EXPECT_EQ(typesOf(id), std::vector<u32>{atxLOG_START});
    // Out of the way of the next case: in doubt.
    tranOf(h)->State = (tranOf(h)->State & ~(atxnSTATE_MASK | atxnRESTART_2)) | atxnPREPARED;
  }
}

// A dead owner's unit of work is finished by the action it was in.
TEST_F(UowRecovery, RecoverTransactionFinishesTheActionInHand) {
  struct Case {
    const char* Name;
    u32 State;
    u32 Action;
    u32 Bits;              // steps already done
    std::vector<u32> Prior;  // their records, in the log before the death
    xcsRC Expected;
    std::vector<u32> Written;
    u32 After;  // state and ended flag afterwards
  };
  const std::vector<Case> cases = {
      {"no action rolls back", atxnACTIVE, 0, 0, {}, 0,
       {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}, atxnENDED},
      {"operation rolls back", atxnACTIVE, atxrOPERATION, 0, {}, 0,
       {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}, atxnENDED},
      {"rollback finishes", atxnROLLING_BACK, atxrROLLBACK, atxrLOGGED | atxrLAST_LSN,
       {atxLOG_ROLLBACK_BEGIN}, 0, {atxLOG_ROLLBACK_END}, atxnENDED},
      {"commit", atxnPREPARED, atxrCOMMIT, 0, {}, 0, {atxLOG_COMMIT}, atxnENDED},
      {"commit resumes after its record", atxnCOMMITTING, atxrCOMMIT,
       atxrLOGGED | atxrLAST_LSN, {atxLOG_COMMIT}, 0, {}, atxnENDED},
      {"prepare", atxnACTIVE, atxrPREPARE, 0, {}, 0, {atxLOG_PREPARE}, atxnPREPARED},
      {"soft-log duplication refused", atxnPREPARED, atxrDUPLICATION, 0, {}, xecSTOP_ALL, {},
       atxnPREPARED},
      {"unknown action refused", atxnPREPARED, 9, 0, {}, xecSTOP_ALL, {}, atxnPREPARED},
  };
  u32 n = 0;
  for (const Case& c : cases) {
    const XTranid id = local(6, ++n);
    std::vector<Step> prior;
    for (const u32 type : c.Prior) prior.push_back(tranRecord(type));
    const HSHMEMB h = restored(id, c.State, prior);
    ASSERT_EQ(atmRecoveryIndoubtPass(td()), 0u) << c.Name;
    ATXN* r = tranOf(h);
    r->State |= atxnTAKEN_OVER;
    memcpy(r->Progress.EyeCatcher, "ATXR", 4);
    r->Progress.Action = c.Action;
    r->Progress.Step.Bits = c.Bits;
    ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
    EXPECT_EQ(atmRecoverTransaction(td(), r), c.Expected) << c.Name;
    ASSERT_EQ(atmUnlockDataMutex(td(), h), 0u);
    std::vector<u32> expected{atxLOG_START};
    expected.insert(expected.end(), c.Prior.begin(), c.Prior.end());
    expected.insert(expected.end(), c.Written.begin(), c.Written.end());
    EXPECT_EQ(typesOf(id), expected) << c.Name;
    EXPECT_EQ(r->State & (atxnSTATE_MASK | atxnENDED), c.After) << c.Name;
    EXPECT_EQ((r->State & atxnTAKEN_OVER) != 0, c.Expected != 0) << c.Name;
    // The XA interface is left as it was found.
    EXPECT_EQ(atmThreadData(td())->XAWord & atmXA_OPEN, 0u) << c.Name;
    if (c.Expected != 0 || c.After == atxnPREPARED) {
      r->State &= ~atxnTAKEN_OVER;
      r->Progress.Action = 0;
      r->State = (r->State & ~atxnSTATE_MASK) | atxnPREPARED;
    }
    releaseIfEnded(id);
  }
}

// The shutdown's sweep finishes only the flagged units of work.
TEST_F(UowRecovery, PerformRecoveryFinishesFlaggedOnly) {
  const XTranid flagged = local(7, 1), other = local(7, 2);
  const HSHMEMB f = restored(flagged, atxnACTIVE);
  restored(other, atxnACTIVE);
  ASSERT_EQ(atmRecoveryIndoubtPass(td()), 0u);
  tranOf(f)->State |= atxnTAKEN_OVER;
  EXPECT_EQ(atmPerformRecovery(td()), 0u);
  EXPECT_EQ(typesOf(flagged),
            (std::vector<u32>{atxLOG_START, atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}));
  EXPECT_EQ(typesOf(other), std::vector<u32>{atxLOG_START});
  HSHMEMB h{};
  ASSERT_EQ(locate(other, &h), 0u);
  EXPECT_EQ(tranOf(h)->State & (atxnSTATE_MASK | atxnENDED), atxnACTIVE);
  releaseIfEnded(flagged);
}

}  // namespace
