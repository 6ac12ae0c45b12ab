// The facade's replay of log records on a started queue manager: the
// dispatch by owner with its skips and refusals, a damaged queue's record
// that marks the queue and lets the redo go on, the tracking of each unit
// of work's LSNs while the redo pass runs; the records the transaction
// manager writes through the facade, read back from the log; and the
// media-recovery calls on a circular log.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "aql.h"
#include "coretest.h"
#include "datalayer_support.h"
#include "facade_support.h"
#include "tmx.h"
#include "txn_support.h"

namespace {

using txntest::lsn;
using txntest::value;

constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR, kBadParameter = arcE_BAD_PARAMETER,
                kWounded = arcW_OBJECT_WOUNDED, kDisallowed = lrcE_S_MEDIA_REC_DISALLOWED;

class FacadeReplay : public facadetest::Running {
 protected:
  void SetUp() override {
    Running::SetUp();
    if (HasFatalFailure()) return;
    std::vector<u8> attrs = daptest::attributes(aocTYPE_LOCAL_QUEUE, "RP.Q");
    const AOCCreator c = daptest::creator();
    ASSERT_EQ(apiCreateObject(td(), attrs.data(), aocTYPE_LOCAL_QUEUE, &c, &queue_), 0u);
    ASSERT_EQ(apiUnlockQHandle(td(), queue_, apiLOCK_ENTRY), 0u);
  }
  void TearDown() override {
    if (labpSessionAnchor != nullptr) asab().StateFlags |= redoWas_;
    Running::TearDown();
  }
  LQH* entry() { return zslBlock<LQH>(queue_); }
  // The redo pass still running, as the restart's replay sees it.
  void redoRunning() {
    redoWas_ = asab().StateFlags & asabSTATE_REDO_COMPLETE;
    asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
  }
  void rebuilding(bool on) {
    ATAB* t = apiThreadAnchor(td());
    t->MediaRebuildFlags = on ? atabREBUILDING : 0;
  }

  // A record of the owner and type with the session's identity, the QID
  // given and a body, its LSN as the redo pass stores it.
  std::vector<u8> record(u32 owner, u32 type, const QID& qid, const std::vector<u8>& body = {},
                         uint64_t at = 0x1234) {
    std::vector<u8> r(sizeof(ALRH) + body.size());
    ALRH* h = reinterpret_cast<ALRH*>(r.data());
    almSessionHeader(h, owner, type);
    h->Object = qid;
    h->Length = static_cast<u32>(r.size());
    h->RecordLsn = lsn(at);
    if (!body.empty()) memcpy(r.data() + sizeof(ALRH), body.data(), body.size());
    return r;
  }
  // A data record (258) of the queue: one redo write of the bytes at pos,
  // or a claimed length beyond what the record holds.
  std::vector<u8> dataRecord(const QID& qid, u32 pos, const std::string& bytes,
                             u32 claimed = 0) {
    std::vector<u8> body(12 + bytes.size());
    const u32 words[3] = {1, pos, claimed != 0 ? claimed : static_cast<u32>(bytes.size())};
    memcpy(body.data(), words, sizeof words);
    memcpy(body.data() + 12, bytes.data(), bytes.size());
    return record(almOWNER_QUEUE, aqlt::Data, qid, body);
  }
  size_t ffrFrom() { return coretest::recordFileLength(getpid()); }
  int refusals(size_t from) {
    return coretest::recordsWithProbe(getpid(), fn03::apiReplayLogRecord.Index, 2, from);
  }
  QID qid() { return entry()->Detail.Qid; }

  QHandle queue_{};
  u32 redoWas_ = 0;
};

const QID kNoSuchQid{0x0BADF00D, 77};
const QID kNoObject{0xFFFFFFFF, 0xFFFFFFFF};  // the QID of records of no object

// Records that must not reach their owner, and owners nothing replays:
// bodies that the owner would refuse show that the skips call nothing.
TEST_F(FacadeReplay, SkipsAndRefusalsByOwner) {
  const struct {
    const char* Name;
    u32 Owner, Type;
    bool Rebuild;
    xcsRC Code;
    QID Qid = kNoSuchQid;
  } cases[] = {
      {"a queue record of a queue that is gone", almOWNER_QUEUE, aqlt::Data, false, 0},
      {"a soft-log image, which names no queue", almOWNER_QUEUE, aqlt::SoftLogImage, false, 0,
       kNoObject},
      {"the same, in a rebuild", almOWNER_QUEUE, aqlt::SoftLogImage, true, 0, kNoObject},
      {"the same, in a rebuild", almOWNER_QUEUE, aqlt::Data, true, 0},
      {"a media-status catalogue record in a rebuild", almOWNER_CATALOGUE, aocREC_MEDIA_STATUS,
       true, 0},
      {"a media record in the redo pass", almOWNER_MEDIA, aom::kTypePiece, false, 0},
      {"a media record in a rebuild", almOWNER_MEDIA, aom::kTypePiece, true, 0},
      {"a log manager record", almOWNER_LOG_MANAGER, almTYPE_BEGIN_CHECKPOINT, false, 0},
      {"a transaction manager record", almOWNER_XA, tmxLOG_PARTICIPANTS, false, kUnexpected},
      {"an owner nobody knows", 0x700, 0x701, false, kUnexpected},
      {"an owner nobody knows, in a rebuild", 0, 0, true, kUnexpected},
  };
  const std::vector<u8> garbage(40, 0xEE);
  for (const auto& c : cases) {
    rebuilding(c.Rebuild);
    const size_t from = ffrFrom();
    const std::vector<u8> r = record(c.Owner, c.Type, c.Qid, garbage);
    EXPECT_EQ(apiReplayLogRecord(td(), r.data()), c.Code) << c.Name;
    EXPECT_EQ(refusals(from), c.Code == 0 ? 0 : 1) << c.Name;
    const std::string text = vkmtest::readFile(coretest::recordFile(getpid())).substr(from);
    EXPECT_EQ(text.find("Log Record") != std::string::npos, c.Code != 0) << c.Name;
  }
  rebuilding(false);
}

// A queue's record is replayed into its file; a record the queue refuses
// marks the queue damaged and the replay goes on, and so does the next
// record of the damaged queue (outside a rebuild it is not replayed).
TEST_F(FacadeReplay, QueueRecordsReplayAndDamageMarksTheQueueAndGoesOn) {
  const std::string path = this->path(entry()->Detail.RealName);
  const std::vector<u8> good = dataRecord(qid(), 3000, "REPLAYED");
  ASSERT_EQ(apiReplayLogRecord(td(), good.data()), 0u);
  EXPECT_EQ(vkmtest::readFile(path).substr(3000, 8), "REPLAYED");
  EXPECT_EQ(entry()->Detail.Flags & aocFLAG_DAMAGED, 0u);

  const size_t from = ffrFrom();
  const std::vector<u8> bad = dataRecord(qid(), 3000, "XY", 5000);
  EXPECT_EQ(apiReplayLogRecord(td(), bad.data()), 0u);
  EXPECT_NE(entry()->Detail.Flags & aocFLAG_DAMAGED, 0u);
  EXPECT_EQ(refusals(from), 0);
  EXPECT_EQ(apiLockQHandle(td(), queue_, apiLOCK_ENTRY), kWounded);
  ASSERT_EQ(apiUnlockQHandle(td(), queue_, apiLOCK_ENTRY), 0u);

  const std::vector<u8> later = dataRecord(qid(), 3000, "AGAIN!!!");
  EXPECT_EQ(apiReplayLogRecord(td(), later.data()), 0u);
  EXPECT_EQ(vkmtest::readFile(path).substr(3000, 8), "REPLAYED");
  EXPECT_NE(entry()->Detail.Flags & aocFLAG_DAMAGED, 0u);
}

// While the redo pass runs, a replayed record of a unit of work the table
// holds becomes its replay and last LSN; records outside any unit of work,
// of one the table does not hold, of the two types that end or picture
// units of work, or after the redo pass, leave the table as it was.
TEST_F(FacadeReplay, RecordsInsideAUnitOfWorkMoveItsLSNsOnlyDuringRedo) {
  const XTranid held = txntest::local(0, 41), xa = txntest::xa("RP.GTRID");
  HSHMEMB heldRecord{}, xaRecord{};
  ASSERT_EQ(txntest::makeRecord(td(), held, 0, &heldRecord), 0u);
  ASSERT_EQ(txntest::makeRecord(td(), xa, 0, &xaRecord), 0u);
  XTranid none;
  memcpy(&none, asab().NoTranIdentity, sizeof none);
  XTranid oddKind = none;
  oddKind.Kind = 7;
  const struct {
    const char* Name;
    XTranid Id;
    u32 Owner, Type;
    bool RedoDone;
    uint64_t Local, Xa;  // last LSNs afterwards
  } cases[] = {
      {"a local unit of work's record", held, almOWNER_LOG_MANAGER, almTYPE_STARTUP, false, 0x500,
       0x110},
      {"an XA branch's record", xa, almOWNER_LOG_MANAGER, almTYPE_STARTUP, false, 0x100, 0x500},
      {"a record outside any unit of work", none, almOWNER_LOG_MANAGER, almTYPE_STARTUP, false,
       0x100, 0x110},
      {"a unit of work not in the table", txntest::local(0, 42), almOWNER_LOG_MANAGER,
       almTYPE_STARTUP, false, 0x100, 0x110},
      {"an identity of a kind without key", oddKind, almOWNER_LOG_MANAGER, almTYPE_STARTUP, false,
       0x100, 0x110},
      {"the unit of work's end", held, almOWNER_LOG_MANAGER, atxLOG_ROLLBACK_END, false, 0x100,
       0x110},
      {"the table's image", held, almOWNER_LOG_MANAGER, atxLOG_TABLE_IMAGE, false, 0x100, 0x110},
      {"after the redo pass", held, almOWNER_LOG_MANAGER, almTYPE_STARTUP, true, 0x100, 0x110},
      {"a skipped queue record still counts", held, almOWNER_QUEUE, aqlt::Data, false, 0x500,
       0x110},
  };
  for (const auto& c : cases) {
    redoRunning();
    if (c.RedoDone) asab().StateFlags |= asabSTATE_REDO_COMPLETE;
    ATXN* l = txntest::tranOf(heldRecord);
    ATXN* x = txntest::tranOf(xaRecord);
    l->LastLSN = l->PendingLSN = lsn(0x100);
    x->LastLSN = x->PendingLSN = lsn(0x110);
    std::vector<u8> r = record(c.Owner, c.Type, kNoSuchQid, {}, 0x500);
    reinterpret_cast<ALRH*>(r.data())->Tranid = c.Id;
    EXPECT_EQ(apiReplayLogRecord(td(), r.data()), 0u) << c.Name;
    LSN last{};
    ASSERT_EQ(atmEnquireTranLastLSN(td(), heldRecord, 0x4, &last), 0u);
    EXPECT_EQ(value(last), c.Local) << c.Name;
    EXPECT_EQ(value(l->PendingLSN), c.Local) << c.Name;
    ASSERT_EQ(atmEnquireTranLastLSN(td(), xaRecord, 0x4, &last), 0u);
    EXPECT_EQ(value(last), c.Xa) << c.Name;
    asab().StateFlags |= redoWas_;
  }
}

// The records the transaction manager writes through the facade: the
// session's identity without an XID; with one, exactly its data bytes
// behind its three words and zeros after them; lengths out of bounds are
// refused with a record and write nothing.
TEST_F(FacadeReplay, WrittenRecordsCarryTheNullIdentityOrExactlyTheXid) {
  const struct {
    const char* Name;
    bool WithXid;
    i32 Gtrid, Bqual;
    xcsRC Code;
  } cases[] = {
      {"no XID", false, 0, 0, 0},
      {"a 10-byte global id and a 4-byte qualifier", true, 10, 4, 0},
      {"both at their limit", true, 64, 64, 0},
      {"empty", true, 0, 0, 0},
      {"a global id too long", true, 65, 0, kBadParameter},
      {"a negative qualifier", true, 1, -1, kBadParameter},
  };
  // The log is read from its restart point: no checkpoint may move it
  // between the two reads.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  ALML* t = almThread(td());
  ASSERT_NE(t, nullptr);
  const u32 body = 0xB0D1B0D1;
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  for (const auto& c : cases) {
    XID xid{};
    xid.formatID = 0x4A4B4C;
    xid.gtrid_length = c.Gtrid;
    xid.bqual_length = c.Bqual;
    memset(xid.data, 0xA5, sizeof xid.data);
    std::vector<logmgrtest::Scanned> before;
    logmgrtest::scanAll(t->Logger, &before);
    const size_t from = ffrFrom();
    EXPECT_EQ(apiWriteLogRecord(td(), almOWNER_XA, tmxLOG_FORGET, c.WithXid ? &xid : nullptr, 0x1,
                                1, parts, lengths),
              c.Code)
        << c.Name;
    std::vector<logmgrtest::Scanned> after;
    logmgrtest::scanAll(t->Logger, &after);
    if (c.Code != 0) {
      EXPECT_EQ(after.size(), before.size()) << c.Name;
      EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::apiWriteLogRecord.Index, 1, from), 1)
          << c.Name;
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1) << c.Name;
    const std::vector<u8>& r = after.back().Bytes;
    ASSERT_EQ(r.size(), sizeof(ALRH) + sizeof body) << c.Name;
    const ALRH* h = reinterpret_cast<const ALRH*>(r.data());
    EXPECT_EQ(memcmp(h->EyeCatcher, "ALRH", 4), 0);
    EXPECT_EQ(h->Version, 1u);
    EXPECT_EQ(h->Owner, almOWNER_XA);
    EXPECT_EQ(h->Type, tmxLOG_FORGET);
    EXPECT_EQ(h->Object.Hash, 0xFFFFFFFFu);
    EXPECT_EQ(h->Object.Uid, 0xFFFFFFFFu);
    EXPECT_EQ(value(h->PreviousLsn), 0u);
    EXPECT_EQ(memcmp(r.data() + sizeof(ALRH), &body, sizeof body), 0);
    XTranid want{};
    if (!c.WithXid) {
      memcpy(&want, asab().NoTranIdentity, sizeof want);
    } else {
      want.Leading = 2;
      want.Kind = 2;
      const i32 words[3] = {xid.formatID, c.Gtrid, c.Bqual};
      memcpy(want.Key, words, sizeof words);
      memset(want.Key + 12, 0xA5, static_cast<size_t>(c.Gtrid + c.Bqual));
    }
    EXPECT_EQ(memcmp(&h->Tranid, &want, sizeof want), 0) << c.Name;
  }
}

// Media recovery needs a linear log: on this queue manager's circular log
// every call, for every kind of object, says so before it looks at the
// object (a damaged temporary queue here) and writes nothing.
TEST_F(FacadeReplay, MediaCallsOnACircularLogAreDisallowed) {
  ASSERT_EQ(asab().StateFlags & asabSTATE_LINEAR_LOG, 0u);
  ASSERT_EQ(almStopCheckPoint(td()), 0u);  // no checkpoint writes meanwhile
  entry()->Detail.Flags |= aocFLAG_TEMPORARY | aocFLAG_DAMAGED;
  const size_t records = daptest::logRecords(td(), 0).size();
  for (const u32 type : {aocTYPE_LOCAL_QUEUE, aocTYPE_MODEL_QUEUE, aocTYPE_PROCESS, aocTYPE_QMGR,
                         aocTYPE_SCRATCHPAD, aocTYPE_NAMELIST, aocTYPE_AUTH_FILE,
                         aocTYPE_CATALOGUE}) {
    SCOPED_TRACE(type);
    const QHandle h = type == aocTYPE_AUTH_FILE || type == aocTYPE_CATALOGUE ? NULL_HSHMEMB : queue_;
    EXPECT_EQ(apiRebuildObject(td(), h, type), kDisallowed);
    EXPECT_EQ(apiRecordMediaImage(td(), h, type), kDisallowed);
  }
  char text[256] = {};
  u32 a = 0, b = 0, n = sizeof text;
  EXPECT_EQ(apiReportLogInfo(td(), text, 0, &a, &b, &n), kDisallowed);
  EXPECT_EQ(daptest::logRecords(td(), 0).size(), records) << "nothing was written";
  entry()->Detail.Flags &= ~(aocFLAG_TEMPORARY | aocFLAG_DAMAGED);
}

// On a log that counts as linear: an undamaged object has never been
// better, a temporary queue cannot be rebuilt or imaged, the catalogue
// always needs rebuilding (no checkpoint has imaged it yet, so no image is
// available), a damaged queue goes to media recovery (the log holds its
// records from its creation on), and a type no object has is refused.
TEST_F(FacadeReplay, MediaCallsOnALinearLogAnswerByTheObjectsState) {
  // No checkpoint may image anything while the log counts as linear.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  const u32 was = asab().StateFlags;
  asab().StateFlags |= asabSTATE_LINEAR_LOG;
  constexpr xcsRC kNeverBetter = lrcW_S_NEVER_BEEN_BETTER, kTemporary = lrcE_S_TEMPORARY_OBJECT,
                  kNoImage = lrcE_S_IMAGE_NOT_AVAILABLE;
  EXPECT_EQ(apiRebuildObject(td(), queue_, aocTYPE_LOCAL_QUEUE), kNeverBetter);
  EXPECT_EQ(apiRebuildObject(td(), NULL_HSHMEMB, aocTYPE_CATALOGUE), kNoImage);
  ASSERT_EQ(apiLockQHandle(td(), queue_, apiLOCK_ENTRY), 0u);
  EXPECT_EQ(apiRecordMediaImage(td(), queue_, aocTYPE_LOCAL_QUEUE), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), queue_, apiLOCK_ENTRY), 0u);
  EXPECT_EQ(apiRecordMediaImage(td(), NULL_HSHMEMB, aocTYPE_AUTH_FILE), 0u);
  const size_t from = ffrFrom();
  EXPECT_EQ(apiRebuildObject(td(), queue_, 0x8), kBadParameter);
  EXPECT_EQ(apiRecordMediaImage(td(), queue_, 0x8), kBadParameter);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::apiRebuildObject.Index, 1, from), 1);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::apiRecordMediaImage.Index, 1, from), 1);
  entry()->Detail.Flags |= aocFLAG_TEMPORARY;
  EXPECT_EQ(apiRebuildObject(td(), queue_, aocTYPE_LOCAL_QUEUE), kTemporary);
  EXPECT_EQ(apiRecordMediaImage(td(), queue_, aocTYPE_LOCAL_QUEUE), kTemporary);
  entry()->Detail.Flags = (entry()->Detail.Flags & ~aocFLAG_TEMPORARY) | aocFLAG_DAMAGED;
  ASSERT_EQ(apiLockQHandle(td(), queue_, apiLOCK_ENTRY), arcW_OBJECT_WOUNDED);
  EXPECT_EQ(apiRebuildObject(td(), queue_, aocTYPE_LOCAL_QUEUE), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), queue_, apiLOCK_ENTRY), 0u);
  EXPECT_EQ(entry()->Detail.Flags & aocFLAG_DAMAGED, 0u);
  asab().StateFlags = was;
}

}  // namespace
