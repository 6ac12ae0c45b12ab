// What the queue log records give back: persistent puts outside a unit of
// work survive the loss of every unforced queue-file write through redo
// from the log alone, twice over; and an in-doubt unit of work's soft log
// and message marks are rebuilt from its queue log records (newest first)
// and from soft-log image entries.
#include <fstream>
#include <string>
#include <vector>

#include "queuelog_support.h"
#include "queueput_support.h"

namespace {

using namespace qltest;

class QueueRecover : public QueueLog {
 protected:
  void SetUp() override {
    QueueLog::SetUp();
    if (HasFatalFailure()) return;
    // The file's control words are the image's, so that a load of the file
    // builds the same ranges.
    ASSERT_EQ(op([&](aqipThread* x) {
                return aqpWriteData(x, entry(0), aqpFILE | aqpFORCE, &kControl,
                                    aqqCONTROL_OFFSET, sizeof kControl);
              }),
              0u);
    ASSERT_EQ(puttest::reload(ctx(), entry(0)), 0u);
  }
  void restore(const std::string& bytes) {
    aqipThread c;
    aqsInitContext(&c, ctx(), entry(0));
    aqpClose(&c, entry(0));
    std::ofstream(path(0), std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                     static_cast<long>(bytes.size()));
  }
  // A record of this queue, of the unit of work t, with the given LSNs.
  std::vector<u8> record(u32 type, const std::vector<u32>& body, const ATXN* t, u64 lsn,
                         u64 previous) {
    std::vector<u8> r(sizeof(ALRH) + 4 * body.size());
    ALRH* h = reinterpret_cast<ALRH*>(r.data());
    almSessionHeader(h, almOWNER_QUEUE, type);
    h->Length = static_cast<u32>(r.size());
    h->Tranid = t->Tranid;
    h->Object = aqEntryQid(entry(0));
    h->RecordLsn = txntest::lsn(lsn);
    h->PreviousLsn = txntest::lsn(previous);
    memcpy(r.data() + sizeof(ALRH), body.data(), 4 * body.size());
    return r;
  }
  const aqhSLE* sle(const ATXN* t, u32 i) {
    const ATXP* p = zslBlock<ATXP>(t->SoftLog[t->CurrentSlot]);
    return reinterpret_cast<const aqhSLE*>(atmSoftLogEntry(p, i));
  }
  u32 uncommitted() { return aqWord(aqEntryAttrs(entry(0)), aqa::Uncommitted); }
};

// Persistent puts outside a unit of work force their log records and not
// the queue file: with the file put back as it was before them (what a
// machine crash may leave), redo of the queue's records from the log
// brings every message back, and redo a second time changes no byte.
TEST_F(QueueRecover, PersistentPutsComeBackFromTheLogAloneAndRedoTwiceChangesNothing) {
  const std::string before = fileBytes(path(0));
  const LSN from = lastLsn();
  // One run; more data than a put record holds; two data parts.
  std::vector<puttest::Message> messages = {{1, 100}, {2, 20000, true, 3}, {3, 600}};
  messages[2].Parts = 2;
  for (const auto& m : messages) {
    puttest::Put p(m);
    ASSERT_EQ(puttest::putIn(ctx(), entry(0), p), 0u) << m.Key;
  }
  const std::vector<Record> rs = since(from);
  ASSERT_GE(rs.size(), messages.size());
  for (const Record& r : rs) {
    if (r.header().Type == aqlt::Put) {
      EXPECT_TRUE(hardened(r));
    }
  }
  restore(before);
  for (const Record& r : rs) ASSERT_EQ(replay(r), 0u);
  const std::string once = fileBytes(path(0));
  for (const Record& r : rs) ASSERT_EQ(replay(r), 0u);
  EXPECT_EQ(fileBytes(path(0)), once);
  ASSERT_EQ(puttest::reload(ctx(), entry(0)), 0u);
  const std::vector<puttest::Listed> listed = puttest::listIn(ctx(), entry(0));
  ASSERT_EQ(listed.size(), messages.size());
  for (const auto& m : messages) {
    bool found = false;
    for (const auto& l : listed) found |= l.Data == puttest::dataOf(m.Key, m.Length);
    EXPECT_TRUE(found) << m.Key;
  }
}

// A message put and then got by one in-doubt unit of work: the get's
// record (newest) loads the message back, unlinked on file, as
// got-uncommitted; the put's record then finds it got by this unit and
// marks it put-uncommitted too.  Both entries are rebuilt completed, with
// the records' LSNs, and the outcome's log space is reserved.
TEST_F(QueueRecover, AnInDoubtPutAndGetAreRebuiltFromTheirRecordsNewestFirst) {
  puttest::Message m{7, 300};
  m.Priority = 4;
  puttest::Put p(m);
  ASSERT_EQ(puttest::putIn(ctx(), entry(0), p), 0u);
  u32 index = 0;
  {
    aqipThread x;
    aqsInitContext(&x, ctx(), entry(0));
    index = x.Ctl->Chains[4].Oldest;
  }
  ASSERT_NE(index, 0u);
  // The get unlinked the record on file before the restart.
  const AQQLINK none{0xFFFFFFFF, 0xFFFFFFFF};
  ASSERT_EQ(op([&](aqipThread* x) {
              return aqpWriteData(x, entry(0), aqpFILE, &none, aqqCHAIN_OFFSET + 8 * 4, 8);
            }),
            0u);
  ASSERT_EQ(puttest::reload(ctx(), entry(0)), 0u);
  EXPECT_TRUE(puttest::listIn(ctx(), entry(0)).empty());

  const HSHMEMB th = beginUow();
  conn().UowState = 0;
  const ATXN* t = txntest::tranOf(th);
  const u32 heldBefore = held(t->LogSpace);
  const std::vector<u8> get = record(aqlt::Get, {2, index, 4}, t, 0x3000, 0x2000);
  const std::vector<u8> put = record(aqlt::Put, {3, index}, t, 0x2000, 0x1000);
  for (const auto* r : {&get, &put}) {
    ASSERT_EQ(op([&](aqipThread* x) {
                return aqhRebuildSoftLog(x, entry(0), th, reinterpret_cast<const ALRH*>(r->data()));
              }),
              0u);
  }
  ASSERT_EQ(t->EntriesUsed, 2u);
  struct Want {
    u32 Kind;
    u64 Lsn, Previous;
  };
  const Want want[] = {{aqhsl::Get | 4 << 8, 0x3000, 0x2000}, {aqhsl::Put, 0x2000, 0x1000}};
  for (u32 i = 0; i < 2; ++i) {
    const aqhSLE* e = sle(t, i);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(aqhSameHandle(e->Queue, aqEntryHandle(entry(0))));
    EXPECT_EQ(e->Index, index);
    EXPECT_EQ(e->Kind, want[i].Kind);
    EXPECT_EQ(e->State, 0x0Fu);
    EXPECT_EQ(e->Number, i);
    LSN l, pl;
    memcpy(&l, e->RecordLSN, 8);
    memcpy(&pl, e->PreviousLSN, 8);
    EXPECT_EQ(txntest::value(l), want[i].Lsn);
    EXPECT_EQ(txntest::value(pl), want[i].Previous);
  }
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  const AQHSPC* s = puttest::spaceAt(&x, index);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Flags & (aqs::Persistent | aqs::GotUncommitted | aqs::PutUncommitted | aqs::Linked),
            aqs::Persistent | aqs::GotUncommitted | aqs::PutUncommitted);
  EXPECT_EQ(uncommitted(), 2u);
  EXPECT_EQ(held(t->LogSpace) - heldBefore, aqlCLR_GET + aqlCLR_PUT);

  // The same put rebuilt again finds its message put-uncommitted already:
  // damage, reported.
  const int reports = ffsts(fn04::aqhFindSyncMsg, 0);
  EXPECT_EQ(op([&](aqipThread* y) {
              return aqhRebuildSoftLog(y, entry(0), th, reinterpret_cast<const ALRH*>(put.data()));
            }),
            lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(ffsts(fn04::aqhFindSyncMsg, 0), reports + 1);
}

// Soft-log image entries become records of the kind they name (the get bit
// first), their previous LSN the record's own except for the record's
// first entry; an entry of no known kind is refused with a report.
TEST_F(QueueRecover, SoftLogImageEntriesAreRebuiltByKindWithTheirChainedLsns) {
  std::vector<u32> indexes;
  for (u32 k = 1; k <= 2; ++k) {
    puttest::Put p(puttest::Message{k, 50});
    ASSERT_EQ(puttest::putIn(ctx(), entry(0), p), 0u);
  }
  {
    aqipThread x;
    aqsInitContext(&x, ctx(), entry(0));
    for (u32 i = x.Ctl->Chains[0].Oldest; i != 0; i = puttest::spaceAt(&x, i)->Newer)
      indexes.push_back(i);
  }
  ASSERT_EQ(indexes.size(), 2u);
  const HSHMEMB th = beginUow();
  conn().UowState = 0;
  const ATXN* t = txntest::tranOf(th);
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, aqlt::SoftLogImage);
  header.Tranid = t->Tranid;
  header.RecordLsn = txntest::lsn(0x9000);
  header.PreviousLsn = txntest::lsn(0x8000);
  const QID q = aqEntryQid(entry(0));
  const aqlSLIMAGE images[] = {{{q.Hash, q.Uid}, indexes[1], aqhsl::Put},
                               {{q.Hash, q.Uid}, indexes[0], aqhsl::Put}};
  for (u32 i = 0; i < 2; ++i) {
    ASSERT_EQ(op([&](aqipThread* x) {
                return aqhRebuildSLImage(x, entry(0), th, &header, &images[i], i == 1 ? 1 : 0);
              }),
              0u);
  }
  ASSERT_EQ(t->EntriesUsed, 2u);
  const u64 previous[] = {0x9000, 0x8000};
  for (u32 i = 0; i < 2; ++i) {
    const aqhSLE* e = sle(t, i);
    LSN pl;
    memcpy(&pl, e->PreviousLSN, 8);
    EXPECT_EQ(e->Index, images[i].Index);
    EXPECT_EQ(e->Kind, aqhsl::Put);
    EXPECT_EQ(txntest::value(pl), previous[i]);
  }
  EXPECT_EQ(uncommitted(), 2u);
  // No kind at all.
  const aqlSLIMAGE bad{{q.Hash, q.Uid}, indexes[0], 0x20};
  const int reports = ffsts(fn04::aqhRebuildSLImage, 0);
  EXPECT_EQ(op([&](aqipThread* x) {
              return aqhRebuildSLImage(x, entry(0), th, &header, &bad, 0);
            }),
            lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(ffsts(fn04::aqhRebuildSLImage, 0), reports + 1);
  EXPECT_EQ(t->EntriesUsed, 2u);
}

}  // namespace
