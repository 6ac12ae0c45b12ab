// The queue log records against the real recovery log: each writer's
// record read back field by field (header, body, redo writes), whether it
// is forced, what it marks, the put's log-space reservation against what
// it writes, and redo of every type on the queue file, twice, with the
// refusals of records whose writes leave the record or the file.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aqmint.h"
#include "queuelog_support.h"

namespace {

using namespace qltest;

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The record's one redo write at body offset at: its position, length and
// bytes.
struct Write {
  u32 Position;
  std::string Bytes;
};
Write writeAt(const Record& r, u32 at) {
  return {r.word(at), bytesOf(r.body() + at + 8, r.word(at + 4))};
}

class QueueLogRecords : public QueueLog {};

// The one-write and list records: header, body, the marks they set, the
// force, and redo writing exactly the described bytes, twice over.
TEST_F(QueueLogRecords, EachRecordCarriesItsHeaderItsWritesAndItsForce) {
  u8 attrs[aqqATTR_AREA];
  memcpy(attrs, aqEntryAttrs(entry(0)), sizeof attrs);
  attrs[300] = 0x5A;
  u8 ff[80];
  memset(ff, 0xFF, sizeof ff);
  AQQF header{};
  memcpy(&header, fileAt(0, 0, sizeof header).data(), sizeof header);
  header.CodedCharSetId = 4711;
  std::string migrated(404, 'n'), old(448, 'o');
  aqlLINKREDO links[2] = {{36, 8, {4096, 0}}, {44, 8, {0xFFFFFFFF, 0xFFFFFFFF}}};
  const u32 compensated[2] = {0x01020304, 0x05060708};
  aqlLINKREDO clr = {52, 8, {8192, 0}};

  struct Case {
    const char* What;
    u32 Type;
    bool Forced;
    bool Marks;       // dirty mark and log-record flag
    bool NullPrevious;
    u32 WritesAt;     // body offset of the first redo write
    u32 Writes;
    std::function<xcsRC(aqipThread*)> Write;
    std::string Body;  // the body up to the first redo write
  };
  auto words = [](std::initializer_list<u32> w) {
    std::string s;
    for (u32 v : w) s += bytesOf(&v, 4);
    return s;
  };
  const Case cases[] = {
      {"depth", aqlt::Depth, true, true, false, 4, 1,
       [&](aqipThread* x) { return aqlLogQDepth(x, entry(0), aqqDEPTH_OFFSET, 5); },
       words({1})},
      {"unknown depth", aqlt::Depth, false, true, false, 4, 1,
       [&](aqipThread* x) { return aqlLogQDepth(x, entry(0), aqqDEPTH_OFFSET, -1); },
       words({1})},
      {"purge", aqlt::Purge, true, true, false, 4, 1,
       [&](aqipThread* x) { return aqlLogPurge(x, entry(0), aqqCHAIN_OFFSET, ff, 80); },
       words({1})},
      {"attributes", aqlt::Attributes, true, true, false, 4, 1,
       [&](aqipThread* x) { return aqlLogQAttrs(x, entry(0), aqqATTR_OFFSET, attrs, 576); },
       words({1})},
      {"attributes of an object being created", aqlt::Attributes, false, true, false, 4, 1,
       [&](aqipThread* x) {
         entry(0)->Detail.Flags |= aocFLAG_CREATING;
         const xcsRC rc = aqlLogQAttrs(x, entry(0), aqqATTR_OFFSET, attrs, 576);
         entry(0)->Detail.Flags &= ~aocFLAG_CREATING;
         return rc;
       },
       words({1})},
      {"create", aqlt::Create, false, true, false, 4, 1,
       [&](aqipThread* x) { return aqlLogQCreate(x, entry(0), &header); }, words({1})},
      {"migration", aqlt::Migration, true, true, false, 8, 1,
       [&](aqipThread* x) {
         return aqlLogMigration(x, entry(0), 2048, 404, migrated.data(), 448, old.data());
       },
       words({2, 448})},
      {"deferred links", aqlt::Deferred, false, false, true, 8, 2,
       [&](aqipThread* x) { return aqlLogQDeferred(x, entry(0), 2, links); }, words({1, 2})},
      {"compensation", aqlt::Compensation, true, true, false, 16, 1,
       [&](aqipThread* x) { return aqlLogCLR(x, entry(0), compensated, 1, &clr); },
       words({1, compensated[0], compensated[1], 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const LSN before = lastLsn();
    block(0)->Flags &= ~aqf::Dirty;
    conn().LogRecordFlag = 0;
    ASSERT_EQ(op(c.Write), 0u);
    const Record r = last();
    ASSERT_GE(r.Bytes.size(), sizeof(ALRH));
    const ALRH& h = r.header();
    EXPECT_EQ(bytesOf(h.EyeCatcher, 4), "ALRH");
    EXPECT_EQ(h.Version, 1u);
    EXPECT_EQ(h.Length, r.Bytes.size());
    EXPECT_EQ(h.Owner, almOWNER_QUEUE);
    EXPECT_EQ(h.Type, c.Type);
    EXPECT_EQ(memcmp(&h.Tranid, sessionIdentity(), sizeof h.Tranid), 0);
    EXPECT_EQ(h.Object.Hash, aqEntryQid(entry(0)).Hash);
    EXPECT_EQ(h.Object.Uid, aqEntryQid(entry(0)).Uid);
    const LSN none{};
    EXPECT_EQ(memcmp(&h.PreviousLsn, c.NullPrevious ? &none : &before, 8), 0);
    EXPECT_EQ(bytesOf(r.body(), c.Body.size()), c.Body);
    EXPECT_EQ((block(0)->Flags & aqf::Dirty) != 0, c.Marks);
    EXPECT_EQ(conn().LogRecordFlag, c.Marks ? 1u : 0u);
    if (c.Forced) {
      EXPECT_TRUE(hardened(r));
    }
    // The writes the record describes, then redo puts exactly those bytes
    // in the file, and again.
    std::vector<Write> writes;
    for (u32 i = 0, at = c.WritesAt; i < c.Writes; ++i) {
      writes.push_back(writeAt(r, at));
      at += 8 + static_cast<u32>(writes.back().Bytes.size());
    }
    u32 end = c.WritesAt;
    for (const Write& w : writes) end += 8 + static_cast<u32>(w.Bytes.size());
    if (c.Type == aqlt::Migration) {
      EXPECT_EQ(writes[0].Position, 2048u);
      EXPECT_EQ(writes[0].Bytes, migrated);
      EXPECT_EQ(bytesOf(r.body() + end, 448), old);
      end += 448;
    }
    EXPECT_EQ(end + sizeof(ALRH), r.Bytes.size());
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(replay(r), 0u);
      for (const Write& w : writes) {
        EXPECT_EQ(fileAt(0, w.Position, static_cast<u32>(w.Bytes.size())), w.Bytes);
      }
    }
    if (c.Type == aqlt::Depth) {
      const i32 depth = c.Forced ? 5 : -1;
      EXPECT_EQ(writes[0].Position, aqqDEPTH_OFFSET);
      EXPECT_EQ(writes[0].Bytes, bytesOf(&depth, 4));
    }
    if (c.Type == aqlt::Create) {
      EXPECT_EQ(writes[0].Bytes, bytesOf(&header, aqqHEADER_LEN));
    }
    if (c.Type == aqlt::Deferred) {
      EXPECT_EQ(writes[1].Bytes, bytesOf(&links[1].Value, 8));
    }
  }
}

// A put record holds the record header and up to 15328 data bytes; the
// first run's bytes beyond it go first, in data records; what the put
// reserved is exactly what its records then take; redo rebuilds the
// record on file and the link that makes it reachable.
TEST_F(QueueLogRecords, APutIsLoggedInRecordsThatItsReservationPaysExactly) {
  struct Case {
    u32 Length;
    u32 DataRecords;
  };
  const Case cases[] = {{100, 0}, {15328, 0}, {15329, 1}};
  u32 priority = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    imgtest::Msg m;
    m.Length = c.Length;
    m.Priority = static_cast<u16>(priority);
    u32 index = 0;
    ASSERT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &index); }), 0u);
    std::vector<u8> data(c.Length);
    for (u32 i = 0; i < c.Length; ++i) data[i] = static_cast<u8>(i * 7 + c.Length);
    std::vector<u8> recordHeader(aqhRECORD_HEADER);
    for (u32 i = 0; i < recordHeader.size(); ++i) recordHeader[i] = static_cast<u8>(0xA0 + i);
    u8 message[540] = {};
    aqqPUTDESC put{message, {}, c.Length, 2, {}, {}};
    memcpy(put.Record, recordHeader.data(), sizeof put.Record);
    // Two parts, the first one short: the data is gathered across them.
    put.Address[0] = data.data();
    put.Length[0] = 33;
    put.Address[1] = data.data() + 33;
    put.Length[1] = c.Length - 33;
    const u32 link = aqqCHAIN_OFFSET + 8 * priority;
    const LSN before = lastLsn();
    u32 reserved = 0, position = 0;
    ASSERT_EQ(op([&](aqipThread* x) {
                AQHSPC* head = imgtest::spaceOf(x, index);
                AQHMTE* msg = aqhTableEntry(x->MsgTable, head->TableEntry);
                xcsRC rc = 0;
                position = 2048 + (index - 1) * 512;
                if (rc == 0) rc = aqlReservePutSpace(x, entry(0), msg, c.Length + 448);
                reserved = held(conn().LogSpace);
                if (rc == 0) rc = aqlLogPut(x, entry(0), msg, link, &put);
                return rc;
              }),
              0u);
    const std::vector<Record> rs = since(before);
    ASSERT_EQ(rs.size(), c.DataRecords + 1);
    u32 taken = 0;
    for (const Record& r : rs) taken += static_cast<u32>(r.Bytes.size()) + 20;
    EXPECT_EQ(taken, reserved);
    EXPECT_EQ(held(conn().LogSpace), 0u);
    const u32 n = std::min(c.Length, 15328u);
    for (u32 i = 0; i < c.DataRecords; ++i) {
      EXPECT_EQ(rs[i].header().Type, aqlt::Data);
      EXPECT_EQ(rs[i].word(0), 1u);
      const Write w = writeAt(rs[i], 4);
      EXPECT_EQ(w.Position, position + 448 + n);
      EXPECT_EQ(w.Bytes, bytesOf(data.data() + n, c.Length - n));
    }
    const Record& p = rs.back();
    EXPECT_EQ(p.header().Type, aqlt::Put);
    EXPECT_TRUE(hardened(p));
    EXPECT_EQ(p.word(0), 3u);
    EXPECT_EQ(p.word(4), index);
    const Write l = writeAt(p, 8);
    EXPECT_EQ(l.Position, link);
    const AQQLINK value{position, 0};
    EXPECT_EQ(l.Bytes, bytesOf(&value, 8));
    const Write rec = writeAt(p, 24);
    EXPECT_EQ(rec.Position, position);
    EXPECT_EQ(rec.Bytes, bytesOf(recordHeader.data(), 448) + bytesOf(data.data(), n));
    EXPECT_EQ(p.Bytes.size(), 192 + 32 + 448 + n);
    EXPECT_LE(p.Bytes.size(), almMAX_RECORD);
    // Redo, in log order and twice: the record and its link are on file.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Record& r : rs) ASSERT_EQ(replay(r), 0u);
      EXPECT_EQ(fileAt(0, position, 448 + c.Length),
                bytesOf(recordHeader.data(), 448) + bytesOf(data.data(), c.Length));
      EXPECT_EQ(fileAt(0, link, 8), bytesOf(&value, 8));
    }
    ++priority;
  }
}

// A continuation part: its data record holds the "AQPX" header and up to
// 15780 bytes, the rest of the run going first in plain data records; the
// cursor moves past the whole run.
TEST_F(QueueLogRecords, AContinuationPartLogsItsHeaderAndItsRunsBytes) {
  imgtest::Msg m;
  m.Length = 16000;
  u32 index = 0;
  ASSERT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &index); }), 0u);
  std::vector<u8> data(15790 + 5);
  for (u32 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13);
  u8 message[540] = {};
  aqqPUTDESC put{message, {}, 0, 1, {data.data()}, {static_cast<u32>(data.size())}};
  const u8 part[16] = {'A', 'Q', 'P', 'X', 1, 0, 31, 0, 0, 0, 0, 0, 7, 0, 0, 0};
  const LSN before = lastLsn();
  aqqPARTCURSOR cursor = aqlDataStart(&put);
  ASSERT_EQ(op([&](aqipThread* x) {
              return aqlLogPutPart(x, entry(0), imgtest::spaceOf(x, index), part, &put, 15790,
                                   &cursor);
            }),
            0u);
  EXPECT_EQ(cursor.Address, data.data() + 15790);
  const u32 position = 2048 + (index - 1) * 512;
  const std::vector<Record> rs = since(before);
  ASSERT_EQ(rs.size(), 2u);
  const Write rest = writeAt(rs[0], 4);
  EXPECT_EQ(rest.Position, position + 16 + 15780);
  EXPECT_EQ(rest.Bytes, bytesOf(data.data() + 15780, 10));
  const Write first = writeAt(rs[1], 4);
  EXPECT_EQ(first.Position, position);
  EXPECT_EQ(first.Bytes, bytesOf(part, 16) + bytesOf(data.data(), 15780));
  EXPECT_EQ(rs[1].Bytes.size(), almMAX_RECORD);
}

// A get record carries the space index, the message's priority and the
// link write; redo takes both body forms.
TEST_F(QueueLogRecords, AGetCarriesIndexPriorityAndLinkAndRedoTakesBothForms) {
  imgtest::Msg m;
  m.Priority = 6;
  u32 index = 0;
  ASSERT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &index); }), 0u);
  const aqlLINKREDO redo{aqqCHAIN_OFFSET + 8 * 6, 8, {0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_EQ(op([&](aqipThread* x) {
              return aqlLogGet(x, entry(0), imgtest::spaceOf(x, index), &redo);
            }),
            0u);
  Record r = last();
  EXPECT_EQ(r.header().Type, aqlt::Get);
  EXPECT_TRUE(hardened(r));
  EXPECT_EQ(r.word(0), 2u);
  EXPECT_EQ(r.word(4), index);
  EXPECT_EQ(r.word(8), 6u);  // priority, then two spare bytes
  EXPECT_EQ(writeAt(r, 12).Bytes, bytesOf(&redo.Value, 8));
  EXPECT_EQ(r.Bytes.size(), 192u + 28);
  // The older form: version 1, no space index word, the priority and the
  // write at body offset 8.
  const aqlLINKREDO older{aqqCHAIN_OFFSET + 8 * 2, 8, {12288, 0}};
  Record o = r;
  o.Bytes.resize(192 + 8 + 16);
  aqSetWord(o.Bytes.data(), 8, static_cast<u32>(o.Bytes.size()));
  aqSetWord(o.Bytes.data() + 192, 0, 1);
  aqSetWord(o.Bytes.data() + 192, 4, 2);
  memcpy(o.Bytes.data() + 200, &older, 16);
  for (const Record* x : {&r, &o}) ASSERT_EQ(replay(*x), 0u);
  EXPECT_EQ(fileAt(0, redo.Position, 8), bytesOf(&redo.Value, 8));
  EXPECT_EQ(fileAt(0, older.Position, 8), bytesOf(&older.Value, 8));
}

// Inside a unit of work a record carries the unit's identity, is not
// forced, reserves the space of its compensation in the transaction's
// handle and defers the queue's links; the caller's outside-flag or a
// forced record later changes that.
TEST_F(QueueLogRecords, InsideAUnitOfWorkRecordsAreTheUnitsAndDeferTheLinks) {
  imgtest::Msg m;
  u32 index = 0;
  ASSERT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &index); }), 0u);
  const HSHMEMB t = beginUow();
  const ATXN* tran = txntest::tranOf(t);
  const aqlLINKREDO redo{aqqCHAIN_OFFSET, 8, {0xFFFFFFFF, 0xFFFFFFFF}};
  u32 deferred = 0;
  ASSERT_EQ(op([&](aqipThread* x) {
              const xcsRC rc = aqlLogGet(x, entry(0), imgtest::spaceOf(x, index), &redo);
              deferred = x->Ctl->DeferredFlags;
              return rc;
            }),
            0u);
  Record r = last();
  EXPECT_EQ(memcmp(&r.header().Tranid, &tran->Tranid, sizeof tran->Tranid), 0);
  EXPECT_EQ(deferred, aqd::Get);
  EXPECT_NE(block(0)->Flags & aqf::DeferredRecords, 0u);
  EXPECT_EQ(held(tran->LogSpace), aqlCLR_GET);

  // A forced record of a queue with deferred links asks for their flush.
  block(0)->RecoveryFlags = 0;
  ASSERT_EQ(op([&](aqipThread* x) {
              const xcsRC rc = aqlLogQDepth(x, entry(0), aqqDEPTH_OFFSET, 1);
              EXPECT_NE(block(0)->RecoveryFlags & aqr::FlushDeferred, 0u);
              block(0)->RecoveryFlags &= ~aqr::FlushDeferred;
              return rc;
            }),
            0u);

  // The thread that writes as if outside any unit of work forces.
  control(0)->DeferredFlags = 0;
  td()->ContextFlags |= 0x10;
  ASSERT_EQ(op([&](aqipThread* x) {
              const xcsRC rc = aqlLogGet(x, entry(0), imgtest::spaceOf(x, index), &redo);
              deferred = x->Ctl->DeferredFlags;
              return rc;
            }),
            0u);
  td()->ContextFlags &= ~0x10u;
  EXPECT_EQ(deferred, 0u);
  EXPECT_TRUE(hardened(last()));

  // A soft-log image record names no object and redo leaves the file be.
  const aqlSLIMAGE image[2] = {{{1, 2}, 17, aqhsl::Put}, {{3, 4}, 18, aqhsl::Get | 0x300}};
  aqipThread c;
  aqsInitContext(&c, ctx(), nullptr);
  ASSERT_EQ(aqlLogSLImage(&c, t, image, 2), 0u);
  r = last();
  EXPECT_EQ(r.header().Type, aqlt::SoftLogImage);
  EXPECT_EQ(r.header().Object.Hash, 0xFFFFFFFFu);
  EXPECT_EQ(r.header().Object.Uid, 0xFFFFFFFFu);
  EXPECT_EQ(memcmp(&r.header().Tranid, &tran->Tranid, sizeof tran->Tranid), 0);
  EXPECT_EQ(r.word(4), 2u);
  EXPECT_EQ(bytesOf(r.body() + 8, 32), bytesOf(image, 32));
  const std::string file = fileBytes(path(0));
  ASSERT_EQ(replay(r), 0u);
  EXPECT_EQ(fileBytes(path(0)), file);
}

// A scratchpad write logs its kind (24 for a write that stays on backout),
// the slot, the selector write and the new half's contents.
TEST_F(QueueLogRecords, AScratchPadWriteLogsItsSelectorAndItsNewHalf) {
  LQH* pad = entry(1);
  pad->ObjType = aocTYPE_SCRATCHPAD;
  aqSetWord(pad->Attributes, 56, 100);  // data length of a slot
  aqSetWord(pad->Attributes, 60, 3);    // slots
  aqEntryBlock(pad)->Flags |= aqf::Logging;
  std::vector<AQPADSLOT> table(3);
  memset(table.data(), 0, table.size() * sizeof table[0]);
  for (u32 i = 0; i < 100; ++i) table[2].Half[1][i] = static_cast<u8>(i + 1);
  const ADHA a = fileAddress(pad);
  ASSERT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), 0u);
  ASSERT_EQ(adhReSize(ctx(), &a, aqqScratchPadSize(3)), 0u);
  ASSERT_EQ(adhClose(ctx(), &a, 0), 0u);
  for (u32 options : {0u, aqhSP_STAY}) {
    SCOPED_TRACE(options);
    aqipThread c;
    aqsInitContext(&c, ctx(), pad);
    c.MsgBuffer = reinterpret_cast<u8*>(table.data());
    ASSERT_EQ(aqlLogScratchPad(&c, pad, options, 2, 1), 0u);
    const Record r = last();
    EXPECT_EQ(r.header().Type, aqlt::ScratchPad);
    EXPECT_TRUE(hardened(r));
    EXPECT_EQ(r.word(0), 1u);
    EXPECT_EQ(r.word(4), options != 0 ? 24u : 8u);
    EXPECT_EQ(r.word(8), 2u);
    const Write sel = writeAt(r, 12);
    EXPECT_EQ(sel.Position, 664u + 2052 * 2);
    const u32 one = 1;
    EXPECT_EQ(sel.Bytes, bytesOf(&one, 4));
    const Write half = writeAt(r, 24);
    EXPECT_EQ(half.Position, 664u + 2052 * 2 + 4 + 1024);
    EXPECT_EQ(half.Bytes, bytesOf(table[2].Half[1], 100));
    ASSERT_EQ(replay(r, 1), 0u);
    EXPECT_EQ(fileAt(1, half.Position, 100), half.Bytes);
    EXPECT_EQ(fileAt(1, sel.Position, 4), sel.Bytes);
  }
}

// Redo refuses a record whose writes leave the record or the object's
// file, writing nothing of it, and skips an unknown type with a report.
TEST_F(QueueLogRecords, RedoRefusesWritesOutsideTheRecordOrTheFile) {
  const aqlLINKREDO link{aqqCHAIN_OFFSET, 8, {2048, 0}};
  const u32 compensated[2] = {0, 0};
  ASSERT_EQ(op([&](aqipThread* x) { return aqlLogCLR(x, entry(0), compensated, 1, &link); }), 0u);
  const Record good = last();
  struct Case {
    const char* What;
    std::function<void(Record*)> Spoil;
    xcsRC Code;
    u32 Probe;
  };
  const Case cases[] = {
      {"a count past the record", [](Record* r) { aqSetWord(r->Bytes.data() + 192, 12, 2); },
       lrcE_OBJECT_DAMAGED, 1},
      {"a length past the record", [](Record* r) { aqSetWord(r->Bytes.data() + 192, 20, 9); },
       lrcE_OBJECT_DAMAGED, 1},
      {"a write past the largest file",
       [](Record* r) { aqSetWord(r->Bytes.data() + 192, 16, kControl.MaxFileSize - 4); },
       lrcE_OBJECT_DAMAGED, 2},
      {"a header length past the log's largest record",
       [](Record* r) { aqSetWord(r->Bytes.data(), 8, 16001); }, lrcE_OBJECT_DAMAGED, 1},
      {"an unknown type", [](Record* r) { aqSetWord(r->Bytes.data(), 16, 300); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Record bad = good;
    c.Spoil(&bad);
    const std::string file = fileBytes(path(0));
    const int before = ffsts(fn04::aqlDoReplayLog, c.Probe);
    EXPECT_EQ(replay(bad), c.Code);
    EXPECT_EQ(fileBytes(path(0)), file);
    EXPECT_EQ(ffsts(fn04::aqlDoReplayLog, c.Probe), before + 1);
  }
  ASSERT_EQ(replay(good), 0u);
  EXPECT_EQ(fileAt(0, aqqCHAIN_OFFSET, 8), bytesOf(&link.Value, 8));
}

// A checkpoint logs a scratchpad's deferred selectors as redo writes, at
// most 987 to a record, as it does a queue's links.
TEST_F(QueueLogRecords, ACheckpointLogsDeferredSelectorsAtMost987ToARecord) {
  constexpr u32 kSlots = 1000;
  LQH* pad = entry(1);
  pad->ObjType = aocTYPE_SCRATCHPAD;
  aqSetWord(pad->Attributes, 56, 100);     // data length of a slot
  aqSetWord(pad->Attributes, 60, kSlots);  // slots
  aqEntryBlock(pad)->Flags |= aqf::Logging | aqf::DeferredRecords;
  std::vector<AQPADSLOT> table(kSlots);
  memset(table.data(), 0, table.size() * sizeof table[0]);
  for (u32 i = 0; i < kSlots; ++i) {
    table[i].State = i == 500 ? 0 : aqpad::DeferredWrite;  // slot 500 has nothing deferred
    table[i].Selector = i & 1;
  }
  const LSN before = lastLsn();
  aqipThread c;
  aqsInitContext(&c, ctx(), pad);
  c.MsgBuffer = reinterpret_cast<u8*>(table.data());
  ASSERT_EQ(aqqCopyDeferred(&c, pad), 0u);
  const std::vector<Record> records = since(before);
  ASSERT_EQ(records.size(), 2u);
  std::vector<u32> slots;
  for (const Record& r : records) {
    EXPECT_EQ(r.header().Type, aqlt::Deferred);
    EXPECT_EQ(r.word(0), 1u);
    const u32 n = r.word(4);
    for (u32 k = 0; k < n; ++k) {
      const Write w = writeAt(r, 8 + 12 * k);
      ASSERT_EQ(w.Bytes.size(), 4u);
      const u32 slot = (w.Position - aqqPadSelectorAt(0)) / aqqPAD_SLOT;
      EXPECT_EQ(w.Position, aqqPadSelectorAt(slot));
      EXPECT_EQ(aqWord(reinterpret_cast<const u8*>(w.Bytes.data()), 0), slot & 1);
      slots.push_back(slot);
    }
  }
  EXPECT_EQ(records[0].word(4), 987u);
  EXPECT_EQ(records[1].word(4), kSlots - 1 - 987);
  ASSERT_EQ(slots.size(), kSlots - 1u);
  for (u32 k = 0; k < slots.size(); ++k) EXPECT_EQ(slots[k], k < 500 ? k : k + 1) << k;
  // The selectors still wait for their write: the mark stays.
  EXPECT_NE(aqEntryBlock(pad)->Flags & aqf::DeferredRecords, 0u);
  aqpClose(&c, pad);
}

// Entry i of a transaction's soft-log chain in slot (0 or 1).
const aqhSLE* softLogAt(const ATXN* t, u32 slot, u32 i) {
  const ATXP* h = zslBlock<ATXP>(t->SoftLog[slot]);
  return h == nullptr ? nullptr : reinterpret_cast<const aqhSLE*>(atmSoftLogEntry(h, i));
}

// The soft-log image run copies every entry of a unit of work's soft log
// to its second chain and stands for the logged ones with records of at
// most 987 entries, each record's previous LSN the one before it; the
// copies carry the LSNs of the records that stand for them.
TEST_F(QueueLogRecords, TheSoftLogImageRunWritesRecordsOf987AndStampsTheCopies) {
  const QID q = aqEntryQid(entry(0));
  struct Case {
    const char* What;
    u32 Entries;
    bool Logged;
    std::vector<u32> Counts;
  } cases[] = {
      {"2000 logged entries", 2000, true, {987, 987, 26}},
      {"no logged entry", 3, false, {}},
  };
  u32 low = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const HSHMEMB th = beginUow(low++);
    conn().Transaction = NULL_HSHMEMB;
    conn().UowState = 0;
    ATXN* t = txntest::tranOf(th);
    ASSERT_NE(t, nullptr);
    for (u32 i = 0; i < c.Entries; ++i) {
      SoftLogEntry* raw = nullptr;
      ASSERT_EQ(atmAllocNewSLE(td(), th, 0, &raw), 0u) << i;
      aqhSLE* e = reinterpret_cast<aqhSLE*>(raw);
      e->Queue = entry(0)->OwnHandle;
      e->Index = 100 + i;
      e->Kind = aqhsl::Put;
      e->State = c.Logged ? 0x1 | 0x8 : 0x1;
      e->Number = i;
      ++t->EntriesUsed;
    }
    ASSERT_EQ(attDuplicateSoftLog(atmPair(td()), th), 0u);
    const LSN before = lastLsn();
    LSN first{}, lastOut{};
    ASSERT_EQ(aqmSoftLogImage(td(), th, &first, &lastOut), 0u);
    const std::vector<Record> records = since(before);
    ASSERT_EQ(records.size(), c.Counts.size());
    LSN none;  // the no-transaction LSN of this session
    memcpy(&none, qm_.asab().NoTranLSN, 8);
    LSN previous = none;
    u32 position = 0;
    const u32 second = t->CurrentSlot ^ 1;
    for (size_t k = 0; k < records.size(); ++k) {
      const Record& r = records[k];
      EXPECT_EQ(r.header().Type, aqlt::SoftLogImage);
      EXPECT_EQ(memcmp(&r.header().Tranid, &t->Tranid, sizeof t->Tranid), 0);
      EXPECT_EQ(txntest::value(r.header().PreviousLsn), txntest::value(previous)) << k;
      EXPECT_EQ(r.word(0), 1u);
      ASSERT_EQ(r.word(4), c.Counts[k]);
      for (u32 j = 0; j < c.Counts[k]; ++j, ++position) {
        const u8* image = r.body() + 8 + 16 * j;
        EXPECT_EQ(aqWord(image, 0), q.Hash);
        EXPECT_EQ(aqWord(image, 4), q.Uid);
        EXPECT_EQ(aqWord(image, 8), 100 + position);
        EXPECT_EQ(aqWord(image, 12), aqhsl::Put);
        const aqhSLE* copy = softLogAt(t, second, position);
        ASSERT_NE(copy, nullptr);
        LSN stamped, before;
        memcpy(&stamped, copy->RecordLSN, 8);
        memcpy(&before, copy->PreviousLSN, 8);
        EXPECT_EQ(txntest::value(stamped), txntest::value(r.At));
        EXPECT_EQ(txntest::value(before), txntest::value(j == 0 ? previous : r.At));
      }
      previous = r.At;
    }
    // Every entry copied, logged or not.
    for (u32 i = 0; i < c.Entries; ++i) {
      const aqhSLE* copy = softLogAt(t, second, i);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->Index, 100 + i);
    }
    const u64 firstWanted = records.empty() ? txntest::value(none) : txntest::value(records.front().At);
    const u64 lastWanted = records.empty() ? txntest::value(none) : txntest::value(records.back().At);
    EXPECT_EQ(txntest::value(first), firstWanted);
    EXPECT_EQ(txntest::value(lastOut), lastWanted);
  }
}

TEST_F(QueueLogRecords, RedoNeedsTheQueueLayerStarted) {
  const aqlLINKREDO link{aqqCHAIN_OFFSET, 8, {2048, 0}};
  const u32 compensated[2] = {0, 0};
  ASSERT_EQ(op([&](aqipThread* x) { return aqlLogCLR(x, entry(0), compensated, 1, &link); }), 0u);
  const Record r = last();
  conn().State = 0;
  EXPECT_EQ(replay(r), arcE_NOT_STARTED);
  conn().State = 1;
  EXPECT_EQ(ffsts(fn04::aqmReplayLog, 0), 1);
}

}  // namespace
