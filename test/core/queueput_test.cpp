// Message records on file and the put and load of a queue without a
// recovery log: records, runs and chain links byte for byte, messages read
// back, the buffer for non-persistent messages, space that runs out,
// expiry, the load of every record form with its damage checks, and puts
// killed in another process at each step.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "queueput_support.h"
#include "queueworld.h"

namespace {

using namespace qftest;
using namespace puttest;

// Byte offsets into the queue's attributes, handed to aqSetWord together with aqEntryAttrs. Only
// the first-in-first-out test sets them.
constexpr u32 kDefPriority = 132, kDeliverySequence = 340;

// A word that does not fit in the file reads as 0xDEAD, so a file that is too short shows up as a
// failed comparison and not as a read past the string. fileHalf reads 0 in the same case.
u32 fileWord(const std::string& f, u32 at) { return at + 4 <= f.size() ? aqWord(reinterpret_cast<const u8*>(f.data()), at) : 0xDEADu; }
u16 fileHalf(const std::string& f, u32 at) {
  u16 v = 0;
  if (at + 2 <= f.size()) memcpy(&v, f.data() + at, 2);
  return v;
}

// Fixture with one small queue, entry 0, opened for each test. Tests compare two views of it: the
// image in shared memory (chain, runs, map, counter, details) and the bytes on disk (file,
// fileWord, headLink). Operations run in this process through runOp and the put helpers, or in a
// second process through peer, which works on the same shared memory.
class QueuePut : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    // A failed ASSERT in the base class returns only from that function, so without this check the
    // setup would go on with a world that is not there.
    if (HasFatalFailure()) return;
    startHeap();
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    // The control words go to the file before open(), so that the image is built with the small
    // limits the tests count on: 56 granules in the file range and 8 in the buffer.
    patchFile(aqqCONTROL_OFFSET, &kSmall, sizeof kSmall);
    // With the counters at zero, tests can compare plain numbers, such as a depth of 3 after three
    // puts.
    for (u32 w : {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold, aqa::Enqueued,
                  aqa::Dequeued, aqa::HighDepth})
      aqSetWord(aqEntryAttrs(entry(0)), w, 0);
    ASSERT_EQ(open(), 0u);
  }

  xcsRC open() { return openIn(ctx(), entry(0)); }
  // Builds the image anew from the file. What only memory held is gone afterwards, such as
  // non-persistent messages and granules taken by claim(), so a comparison after it tells what is
  // really on file.
  xcsRC reopen() { return reload(ctx(), entry(0)); }
  // The peer program on queue 0.
  cattest::PeerRun peer(const std::vector<std::string>& args, const std::string& faults = "",
                        const std::vector<std::string>& env = {}) {
    // The peer gets the directory, the shared memory handle, the command, the queue number and
    // then the remaining arguments. {"put", "5", "600", "1", "0"} thus arrives as: directory,
    // handle, put, 0, 5, 600, 1, 0.
    std::vector<std::string> all{qm_.dir(), handleText(shared_), args[0], "0"};
    all.insert(all.end(), args.begin() + 1, args.end());
    std::vector<std::string> e(env);
    // Fault points travel in the environment, as in "aqqWriteMsg.linked=kill", so they act in the
    // peer and not in the test's own process.
    if (!faults.empty()) e.push_back("VKM_FAULTS=" + faults);
    return cattest::runProgram("aqput_peer", all, e);
  }
  // Overwrites bytes in place: "r+b" keeps the rest of the file and fails if there is none, and a
  // write behind the end makes the file longer. The image does not change with it, so patched
  // records and links count only once the queue is loaded again. A failed ASSERT ends this helper,
  // not the calling test.
  void patchFile(u32 at, const void* bytes, size_t length) {
    FILE* f = fopen(path(0).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
    ASSERT_EQ(fwrite(bytes, 1, length, f), length);
    fclose(f);
  }
  std::string file() { return fileBytes(path(0)); }

  // Puts m; the head index of the new message in *index.
  xcsRC put(const Message& m, u32* index = nullptr) {
    Put p(m);
    return putP(p, index);
  }
  // Takes a Put the caller keeps, for tests that change the request or its data first, or compare
  // the stored record with what was sent afterwards.
  xcsRC putP(Put& p, u32* index = nullptr) {
    const xcsRC rc = putIn(ctx(), entry(0), p);
    // The index comes from the control block the put has just used, so it must be read before
    // another operation on the queue. A failed put gives 0, which names no message: indexes start
    // at 1, and 0 ends chains and runs.
    if (index != nullptr) *index = rc == 0 ? control(0)->OpIndex : 0;
    return rc;
  }
  // Uses EXPECT since ASSERT cannot stand in a function that returns a value. After a failed put
  // the test goes on with index 0.
  u32 putOk(const Message& m) {
    u32 i = 0;
    EXPECT_EQ(put(m, &i), 0u);
    return i;
  }
  // Fills the view again at each call, because a reload or unload in between releases the heap
  // that an older view pointed into. Every call returns the same object, so pointers taken through
  // it should not be kept across a reload.
  aqipThread* img() {
    aqsInitContext(&view_, ctx(), entry(0));
    return &view_;
  }
  AQHSPC* spc(u32 index) { return spaceAt(img(), index); }
  AQHMTE* details(u32 index) { return aqhTableEntry(img()->MsgTable, spc(index)->TableEntry); }
  // Gives 0xFF when the index has no map byte to point at.
  u8 mapByte(u32 index) {
    u8* p = nullptr;
    aqhIdxToPtrFn(xihThreadBlock(), img(), index, &p);
    return p == nullptr ? 0xFF : *p;
  }
  // A snapshot of the file range and the buffer range together; element 0 belongs to index 1.
  // Equal snapshots before and after a failed put show that each granule it took went back.
  std::vector<u8> map() {
    std::vector<u8> v;
    for (u32 i = 1; i < kBufferLimit; ++i) v.push_back(mapByte(i));
    return v;
  }
  i32 counter(u32 w) { return static_cast<i32>(aqWord(aqEntryAttrs(entry(0)), w)); }
  // The messages of priority p from oldest to newest, as the image links them. The limit of 100
  // ends the walk if the links run in a circle, so the test fails on the comparison and does not
  // hang. runs() has the same limit.
  std::vector<u32> chain(u32 p) {
    std::vector<u32> v;
    for (u32 i = control(0)->Chains[p].Oldest; i != 0 && v.size() < 100; i = spc(i)->Newer)
      v.push_back(i);
    return v;
  }
  // Runs of a message: (index, length) from its head.
  std::vector<std::pair<u32, u32>> runs(u32 head) {
    std::vector<std::pair<u32, u32>> v;
    for (u32 i = head; i != 0 && v.size() < 100; i = spc(i)->NextRun) v.emplace_back(i, spc(i)->RunLength);
    return v;
  }
  // Takes granules without making a message of them, so that a later put must break its run there.
  // With index 3 claimed, a message of five granules starts at 1, stops after 2 and goes on at 4.
  // A reload drops the claim, since no record on file stands for it.
  void claim(u32 start, u16 length) {
    u16 got = 0;
    ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
                return aqhAllocateSpace(x, entry(0), 0, start, kFileLimit, length,
                                        aqhMAP_PERSISTENT, &got);
              }),
              0u);
  }
  // The chain link on file at priority p of the header.
  u32 headLink(const std::string& f, u32 p) { return fileWord(f, aqqCHAIN_OFFSET + 8 * p); }

  aqipThread view_{};
};

// ---------------------------------------------------------------------------
// Records and links.
// ---------------------------------------------------------------------------

TEST_F(QueuePut, PersistentRecordsAreWrittenAndChainedByPriority) {
  Message a;
  a.Key = 1, a.Length = 20, a.Priority = 3;
  // The Put is kept so that its descriptor and header can be compared with the record below.
  Put kept(a);
  u32 ia = 0;
  ASSERT_EQ(putP(kept, &ia), 0u);
  Message b = a;
  b.Key = 2;
  const u32 ib = putOk(b);
  Message c = a;
  c.Key = 3, c.Priority = 5;
  const u32 ic = putOk(c);
  const std::string f = file();

  // The header's priority table names each priority's oldest record; the
  // older record of priority 3 links the newer one.
  EXPECT_EQ(headLink(f, 3), position(ia));
  // A link to a record has the high word 0, while a link to nothing has aqqLINK_NONE in both
  // words. The load checks this pairing, so a writer must set both.
  EXPECT_EQ(fileWord(f, aqqCHAIN_OFFSET + 8 * 3 + 4), 0u);
  EXPECT_EQ(headLink(f, 5), position(ic));
  EXPECT_EQ(headLink(f, 0), aqqLINK_NONE);
  EXPECT_EQ(fileWord(f, position(ia) + 8), position(ib));
  EXPECT_EQ(fileWord(f, position(ia) + 12), 0u);
  EXPECT_EQ(fileWord(f, position(ib) + 8), aqqLINK_NONE);
  EXPECT_EQ(fileWord(f, position(ib) + 12), aqqLINK_NONE);

  // Record a, field by field.
  const u32 r = position(ia);
  // Offsets below count from the record's start: next link at 8, next run at 20, own index at 24,
  // run length at 28, header length at 30, backout count at 32, details from 36 to 143, data
  // length at 144, put time at 148, expiry at 156, descriptor from 160.
  const u8* md = kept.md();
  EXPECT_EQ(f.substr(r, 4), "AQRH");
  EXPECT_EQ(fileWord(f, r + 4), 4u);
  EXPECT_EQ(fileWord(f, r + 16), 0u);
  EXPECT_EQ(fileWord(f, r + 20), 0u);
  EXPECT_EQ(fileWord(f, r + 24), ia);
  EXPECT_EQ(fileHalf(f, r + 28), 1u);
  // The data starts this many bytes behind the record's start, as the last check on the record
  // shows. A granule of 512 bytes thus has room for 64 bytes of data in a message's first run.
  EXPECT_EQ(fileHalf(f, r + 30), 448u);
  EXPECT_EQ(fileWord(f, r + 32), 0u);  // the backout count starts again
  EXPECT_EQ(memcmp(f.data() + r + 36, &details(ia)->Details, 108), 0);
  EXPECT_EQ(fileHalf(f, r + 36), 3u);
  EXPECT_EQ(fileHalf(f, r + 38), 1u);
  EXPECT_EQ(fileWord(f, r + 52), 0x1D000001u);
  EXPECT_EQ(fileWord(f, r + 144), 20u);
  EXPECT_EQ(fileWord(f, r + 148), aqWord(kept.Header, aqqPUT_TIME));
  EXPECT_EQ(fileWord(f, r + 152), aqWord(kept.Header, aqqPUT_TIME + 4));
  EXPECT_EQ(fileWord(f, r + 156), 0xFFFFFFFFu);
  // The descriptor is stored in three pieces that leave out what the record holds elsewhere: the
  // expiry at byte 16 of the descriptor and bytes 48 to 99, the two ids and the backout count. 16
  // + 28 + 224 bytes from offset 160 end at 428, and 20 zero bytes fill the header up to 448.
  EXPECT_EQ(memcmp(f.data() + r + 160, md, 16), 0);
  EXPECT_EQ(memcmp(f.data() + r + 176, md + 20, 28), 0);
  EXPECT_EQ(memcmp(f.data() + r + 204, md + 100, 224), 0);
  EXPECT_EQ(f.substr(r + 428, 20), std::string(20, '\0'));
  EXPECT_EQ(f.substr(r + 448, 20), dataOf(1, 20));

  // The image: linked persistent messages, counted, numbered from 1.
  for (u32 i : {ia, ib, ic}) {
    // PutUncommitted is in the mask but not in the expected value, so the check also demands that
    // it is clear after the put.
    EXPECT_EQ(spc(i)->Flags & (aqs::Persistent | aqs::Linked | aqs::PutUncommitted),
              aqs::Persistent | aqs::Linked);
    EXPECT_EQ(mapByte(i), aqhMAP_PERSISTENT);
  }
  EXPECT_EQ(chain(3), (std::vector<u32>{ia, ib}));
  EXPECT_EQ(chain(5), std::vector<u32>{ic});
  EXPECT_EQ(counter(aqa::CurrentDepth), 3);
  EXPECT_EQ(counter(aqa::Enqueued), 3);
  EXPECT_EQ(details(ia)->Details.PutSeq[1], 1u);
  EXPECT_EQ(details(ib)->Details.PutSeq[1], 2u);
  // With no operation state and no recovery flag left, the next operation has nothing to repair.
  EXPECT_EQ(block(0)->OperationState, 0u);
  EXPECT_EQ(block(0)->RecoveryFlags, 0u);
}

TEST_F(QueuePut, ALongMessageFromFiveEntriesIsWrittenInRunsWithParts) {
  claim(3, 1);  // the message's first run must stop at index 2
  Message m;
  m.Key = 9, m.Length = 2000, m.HeaderTail = 700, m.Parts = 4;
  Put kept(m);
  ASSERT_EQ(kept.Request.Count, 5u);
  u32 head = 0;
  ASSERT_EQ(putP(kept, &head), 0u);
  ASSERT_EQ(head, 1u);
  // 1024 - 448 bytes in the first run, the rest behind a 16-byte part.
  EXPECT_EQ(runs(head), (std::vector<std::pair<u32, u32>>{{1, 2}, {4, 3}}));
  const std::string f = file();
  // The record names the index of its second run, and the half word at 28 counts only the granules
  // of its own run. The first run holds 576 of the 2000 bytes; the other 1424 and a 16-byte part
  // header make 1440 bytes, which take three granules.
  EXPECT_EQ(fileWord(f, position(1) + 20), 4u);
  EXPECT_EQ(fileHalf(f, position(1) + 28), 2u);
  // A part's header has its run length at 6, the index of the next run at 8 with 0 for the last
  // one, and at 12 the index of the message's head, by which the load tells that the part belongs
  // to this record.
  const u32 p = position(4);
  EXPECT_EQ(f.substr(p, 4), "AQPX");
  EXPECT_EQ(fileHalf(f, p + 4), 1u);
  EXPECT_EQ(fileHalf(f, p + 6), 3u);
  EXPECT_EQ(fileWord(f, p + 8), 0u);
  EXPECT_EQ(fileWord(f, p + 12), 1u);
  const std::string data = dataOf(9, 2000);
  EXPECT_EQ(f.substr(position(1) + 448, 576), data.substr(0, 576));
  EXPECT_EQ(f.substr(p + 16, 2000 - 576), data.substr(576));
  Got g = readIn(ctx(), entry(0), head);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, data);
}

// A read whose run chain ends before the record's data does is damage,
// with a record, and never a read past the last run.
TEST_F(QueuePut, AReadWhoseRunsEndBeforeItsDataIsDamage) {
  claim(3, 1);
  Message m;
  m.Key = 11, m.Length = 2000;
  const u32 head = putOk(m);
  ASSERT_EQ(runs(head).size(), 2u);
  const u32 second = spc(head)->NextRun;
  // Cut in the image only; the record on file still names the second run. The read follows the
  // image's runs, so it finds 576 bytes where the record promises 2000.
  spc(head)->NextRun = 0;
  const int before = records(fn04::aqqReadMsg, 4);
  EXPECT_EQ(readIn(ctx(), entry(0), head).Code, lrcE_OBJECT_DAMAGED);
  // Damage must also leave exactly one more record from this function's probe 4, so the count is
  // compared with the one taken before the read.
  EXPECT_EQ(records(fn04::aqqReadMsg, 4), before + 1);
  // Read only as far as the first run holds, the same message is whole.
  EXPECT_EQ(readIn(ctx(), entry(0), head, 100).Data, dataOf(11, 100));
  spc(head)->NextRun = second;
  EXPECT_EQ(readIn(ctx(), entry(0), head).Data, dataOf(11, 2000));
}

TEST_F(QueuePut, MessagesReadBackWithTheirDescriptor) {
  struct Case {
    const char* what;
    u32 length;
    bool persistent;
    u32 parts, tail;
    // The header's 448 bytes and the data, rounded up to granules: 1500 bytes make 1948 and take
    // 4, 100 make 548 and take 2, 1800 make 2248 and take 5. The two non-persistent cases together
    // need 7 of the buffer's 8 granules.
    u32 runLength;  // of the first run
  } cases[] = {
      {"empty", 0, true, 1, 0, 1},
      {"fills its run", kFirstRoom, true, 1, 0, 1},
      {"one byte more", kFirstRoom + 1, true, 2, 0, 2},
      {"header tail and four parts", 1500, true, 4, 33, 4},
      {"non-persistent", 100, false, 1, 0, 2},
      {"non-persistent, long", 1800, false, 3, 0, 5},
  };
  u32 key = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.Key = ++key, m.Length = c.length, m.Persistent = c.persistent, m.Parts = c.parts;
    m.HeaderTail = c.tail, m.GroupWord = 0x6000 + key, m.SeqNumber = 4, m.Offset = 100;
    m.MsgFlags = 0, m.OriginalLength = 5000, m.Priority = 2;
    Put kept(m);
    u32 i = 0;
    ASSERT_EQ(putP(kept, &i), 0u);
    EXPECT_EQ(spc(i)->RunLength, c.runLength);
    // Where the first run has room for all the data, no second run may hang on it. A run of 4
    // granules, for example, holds 4 * 512 - 448 = 1600 bytes, enough for the 1500.
    if (c.runLength * 512 - 448 >= c.length) {
      EXPECT_EQ(spc(i)->NextRun, 0u);
    }
    Got g = readIn(ctx(), entry(0), i);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, dataOf(key, c.length));
    const u8* md = g.md();
    const u8* sent = kept.md();
    EXPECT_EQ(aqWord(md, 4), 2u);
    EXPECT_EQ(memcmp(md, sent, 16), 0);
    EXPECT_EQ(memcmp(md + 20, sent + 20, 28), 0);  // feedback .. persistence
    EXPECT_EQ(memcmp(md + 48, sent + 48, 48), 0);  // MsgId, CorrelId
    // The backout count, zero for a message no get was backed out of.
    EXPECT_EQ(aqWord(md, 96), 0u);
    EXPECT_EQ(memcmp(md + 100, sent + 100, 224), 0);
    EXPECT_EQ(aqWord(md, vkmd::Expiry), 0xFFFFFFFFu);
    EXPECT_EQ(aqWord(md, vkmd::GroupId), 0x6000 + key);
    EXPECT_EQ(aqWord(md, vkmd::MsgSeqNumber), 4u);
    EXPECT_EQ(aqWord(md, vkmd::Offset), 100u);
    EXPECT_EQ(aqWord(md, vkmd::OriginalLength), 5000u);
    EXPECT_EQ(memcmp(g.Header + aqqKQMH, "KQMH", 4), 0);
    EXPECT_EQ(aqWord(g.Header, aqqPUT_TIME + 4), aqWord(kept.Header, aqqPUT_TIME + 4));
    // A part of the data only: the first bytes.
    Got part = readIn(ctx(), entry(0), i, 7);
    ASSERT_EQ(part.Code, 0u);
    EXPECT_EQ(part.Data, dataOf(key, c.length).substr(0, 7));
  }
}

TEST_F(QueuePut, NonPersistentMessagesFillTheBufferThenTheFileUnlinked) {
  std::vector<u32> heads;
  block(0)->Flags &= ~aqf::Dirty;  // as after a checkpoint
  // One message more than the buffer has granules: 10 bytes and the header fit in one granule, so
  // eight fill the buffer and the ninth must go elsewhere.
  for (u32 k = 0; k < 9; ++k) {
    Message m;
    m.Key = k, m.Length = 10, m.Persistent = false;
    heads.push_back(putOk(m));
  }
  for (u32 k = 0; k < 8; ++k) EXPECT_EQ(heads[k], kBufferFirst + k);
  EXPECT_EQ(heads[8], 1u);  // the buffer is full: the file range
  aqipThread* x = img();
  // The buffer's first granule lies 1024 bytes into MsgBuffer, and records there have the same
  // form as on file.
  EXPECT_EQ(memcmp(x->MsgBuffer + 1024, "AQRH", 4), 0);
  EXPECT_EQ(memcmp(x->MsgBuffer + 1024 + 448, dataOf(0, 10).data(), 10), 0);
  const std::string f = file();
  EXPECT_EQ(f.substr(position(1), 4), "AQRH");
  // The ninth message's record is on file, but no header entry leads to it, so a load from the
  // file does not find it. Only the image links it, behind the eight in the buffer.
  for (u32 p = 0; p < 10; ++p) EXPECT_EQ(headLink(f, p), aqqLINK_NONE) << p;
  EXPECT_EQ(block(0)->Flags & aqf::Dirty, 0u);  // a non-persistent write leaves the file clean
  for (u32 k = 0; k < 9; ++k) {
    EXPECT_EQ(mapByte(heads[k]), aqhMAP_NON_PERSISTENT);
    EXPECT_EQ(spc(heads[k])->Flags & (aqs::Persistent | aqs::Linked), 0u);
    Got g = readIn(ctx(), entry(0), heads[k]);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, dataOf(k, 10));
  }
  EXPECT_EQ(chain(0), heads);
  EXPECT_EQ(counter(aqa::CurrentDepth), 9);
}

TEST_F(QueuePut, AFirstInFirstOutQueueStoresEveryMessageAtItsDefaultPriority) {
  aqSetWord(aqEntryAttrs(entry(0)), kDeliverySequence, 1);
  aqSetWord(aqEntryAttrs(entry(0)), kDefPriority, 4);
  Message m;
  m.Priority = 7;
  // The messages ask for priorities 7 and 0, and both must land in chain 4 in the order they were
  // put. The stored priority is checked in the details, in the space entry's flag bits and in the
  // record on file, since each has its own copy.
  const u32 a = putOk(m);
  m.Priority = 0, m.Key = 1;
  const u32 b = putOk(m);
  EXPECT_EQ(chain(4), (std::vector<u32>{a, b}));
  EXPECT_EQ(details(a)->Details.Priority, 4u);
  EXPECT_EQ(spc(b)->Flags & aqs::Priority, 4u);
  const std::string f = file();
  EXPECT_EQ(headLink(f, 4), position(a));
  EXPECT_EQ(fileHalf(f, position(b) + 36), 4u);
}

TEST_F(QueuePut, ReportClassAndExpiryCodeAreStored) {
  struct Case {
    u32 type, feedback, expiry;
    // The class follows the feedback only for message type 4: 259 gives 3, 1 gives 1, 258 gives 2
    // and 260 gives 4. The type 8 message has feedback 259 too and still gets class 0.
    u8 reportClass;
  } cases[] = {
      {4, 259, 0xFFFFFFFF, 3}, {4, 1, 0xFFFFFFFF, 1}, {4, 258, 1, 2},
      {4, 260, 50, 4},         {8, 259, 1, 0},
  };
  u32 key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(key);
    Message m;
    m.Key = ++key, m.MsgType = c.type, m.Feedback = c.feedback, m.Expiry = c.expiry;
    m.PutTime = 1000000000000ull + key;
    const u32 i = putOk(m);
    EXPECT_EQ(details(i)->Details.ReportClass, c.reportClass);
    // Expiry counts tenths of a second, hence the factor 100 to milliseconds: 50 means 5000 ms
    // after the put time. An unlimited expiry is stored as code 0. The u64 keeps the product from
    // overflowing 32 bits.
    const u32 code = c.expiry == 0xFFFFFFFF ? 0 : aqhExpiryCode(m.PutTime + u64{c.expiry} * 100);
    EXPECT_EQ(aqhEntryExpiry(spc(i)), code);
  }
}

TEST_F(QueuePut, AReadGivesTheRemainingExpiry) {
  xcsTIMEVALUE now{};
  ASSERT_EQ(xcsQueryTime(&now), 0u);
  const u64 t = xcsTimeValueMillis(now);
  struct Case {
    const char* what;
    u64 ago;  // milliseconds before now
    u32 expiry;
    bool expired;
    // Bounds and not one value, since time goes on between the clock reading and the read. A
    // message put 12345 ms ago has used 123 tenths, and the low bound of 130 leaves about 0.7
    // seconds. In the last case 2^32 ms count as 42949673 tenths, rounded up from 42949672.96, and
    // the other 500 ms as 5 more.
    u32 low, high;  // the remaining expiry read
  } cases[] = {
      {"under 2^32 ms: low word / 100", 12345, 100000, false, 100000 - 130, 100000 - 123},
      {"past its expiry", 1000, 5, true, 5, 5},
      {"unlimited", 1u << 30, 0xFFFFFFFF, false, 0xFFFFFFFF, 0xFFFFFFFF},
      {"over 2^32 ms", (1ull << 32) + 500, 0x7FFFFFFF, false, 0x7FFFFFFF - 42949673 - 20,
       0x7FFFFFFF - 42949673 - 5},
  };
  u32 key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.Key = ++key, m.Expiry = c.expiry, m.PutTime = t - c.ago;
    const u32 i = putOk(m);
    Got g = readIn(ctx(), entry(0), i);
    ASSERT_EQ(g.Code, 0u);
    // Only the message 1000 ms old with an expiry of 500 ms counts as expired. It is still read,
    // and comes back with the expiry it was put with, 5, and not with a negative rest.
    EXPECT_EQ((spc(i)->Flags & aqs::Expired) != 0, c.expired);
    const u32 left = aqWord(g.md(), vkmd::Expiry);
    EXPECT_GE(left, c.low);
    EXPECT_LE(left, c.high);
  }
}

TEST_F(QueuePut, ATransmissionMessageWithTwoExpiriesIsRefused) {
  const std::vector<u8> before = map();
  for (u32 inner : {77u, 60u}) {
    SCOPED_TRACE(inner);
    Message m;
    m.Key = inner, m.Length = 428, m.Expiry = 60, m.Format = "VKXMIT  ";
    Put p(m);
    // The data starts with a transmission header that carries a descriptor of its own, whose
    // expiry lies at byte 120. An inner expiry of 77 contradicts the outer 60 and is refused; an
    // inner 60 agrees with it and passes. The refused put comes first, so the depth of 1 after the
    // second shows that only that one counted.
    aqSetWord(reinterpret_cast<u8*>(p.Data.data()), 120, inner);
    const xcsRC rc = putIn(ctx(), entry(0), p);
    if (inner == 77) {
      EXPECT_EQ(rc, lrcE_UNEXPECTED_ERROR);
      EXPECT_EQ(records(fn04::aqqWriteMsg, 0), 1);
      EXPECT_EQ(map(), before);  // the space went back
      EXPECT_EQ(counter(aqa::CurrentDepth), 0);
      EXPECT_EQ(chain(0), std::vector<u32>{});
    } else {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(counter(aqa::CurrentDepth), 1);
    }
  }
}

TEST_F(QueuePut, NoRoomLeavesTheIndexMapAsItWas) {
  // Each of these messages fills exactly one granule, 448 + 64 bytes, so 55 of them leave one of
  // the file range's 56.
  for (u32 k = 0; k < 55; ++k) {
    Message m;
    m.Key = k, m.Length = kFirstRoom;
    ASSERT_EQ(put(m), 0u) << k;
  }
  // One index is left; a message of two takes it and must give it back.
  const std::vector<u8> before = map();
  const i32 depth = counter(aqa::CurrentDepth);
  Message big;
  big.Length = kFirstRoom + 1;
  EXPECT_EQ(put(big), lrcE_Q_SPACE_NOT_AVAILABLE);
  EXPECT_EQ(map(), before);
  EXPECT_EQ(counter(aqa::CurrentDepth), depth);
  EXPECT_EQ(block(0)->RecoveryFlags, 0u);
  // Non-persistent messages still have the buffer, then nothing.
  Message np;
  // 3648 bytes and the header are 4096, exactly the eight granules of the buffer, so this put
  // succeeds only if the buffer is still empty.
  np.Persistent = false, np.Length = 8 * 512 - 448;
  EXPECT_EQ(put(np), 0u);
  // 65 bytes and the header are 513, one too many for a single granule. The buffer is full and the
  // file range has one left, so the put fails and the map must again come out unchanged.
  np.Length = 512 - 448 + 1;
  const std::vector<u8> full = map();
  EXPECT_EQ(put(np), lrcE_Q_SPACE_NOT_AVAILABLE);
  EXPECT_EQ(map(), full);
  Message last;
  last.Length = 1;
  EXPECT_EQ(put(last), 0u);  // the one index left
}

TEST_F(QueuePut, APutUnderSyncpointNeedsTheLocalTransactionLayer) {
  // The refusal depends on the transaction layer not being started, so this is made sure of first.
  ASSERT_EQ(qm_.asab().StateFlags & asabSTATE_TRAN_STARTED, 0u);
  Message m;
  Put p(m);
  p.Request.Options = aqhPUT_SYNCPOINT;
  EXPECT_EQ(putIn(ctx(), entry(0), p), lrcE_SYNCPOINT_NOT_AVAILABLE);
  EXPECT_EQ(counter(aqa::CurrentDepth), 0);
  EXPECT_EQ(map(), std::vector<u8>(kBufferLimit - 1, 0));
}

// ---------------------------------------------------------------------------
// Unlinking, linking back, moving and rechaining on file.
// ---------------------------------------------------------------------------

TEST_F(QueuePut, AnUnlinkWritesTheNextLinkIntoTheOneThatPointedAtTheMessage) {
  std::vector<u32> h;
  for (u32 k = 0; k < 3; ++k) {
    Message m;
    m.Key = k, m.Priority = 2;
    h.push_back(putOk(m));
  }
  Message alone;
  alone.Priority = 6;
  const u32 only = putOk(alone);
  Message np;
  np.Persistent = false, np.Priority = 2;
  const u32 volatileOne = putOk(np);
  // Takes a message off the file's chain and then out of the image's, in one operation.
  // aqqDeQueueMsg writes only to the file; aqhRemoveMsg changes the image.
  auto dequeue = [&](u32 index, u32 mode) {
    return runOp(ctx(), entry(0), [&](aqipThread* x) {
      xcsRC rc = aqqDeQueueMsg(x, entry(0), mode, spaceAt(x, index));
      // For the middle message the pending entry must name the place written, the next link in
      // h[0]'s record, and the value that stood there, the position of h[1]. With these two a
      // half-done operation can put the old link back. The check has to run inside the operation,
      // where the flag is still set.
      if (rc == 0 && index == h[1]) {
        const AQQPENDING* p = aqqPending(x->Ctl);
        EXPECT_NE(x->Block->RecoveryFlags & aqr::LinkPending, 0u);
        EXPECT_EQ(p->Position, position(h[0]) + 8);
        EXPECT_EQ(p->OldValue, position(h[1]));
      }
      // The caller takes the message out of its chain.
      if (rc == 0) rc = aqhRemoveMsg(x, entry(0), spaceAt(x, index), aqhact::Get);
      return rc;
    });
  };
  const std::string before = file();
  ASSERT_EQ(dequeue(volatileOne, 5), 0u);  // not on file: nothing written
  EXPECT_EQ(file(), before);
  ASSERT_EQ(dequeue(h[1], 5), 0u);
  std::string f = file();
  EXPECT_EQ(fileWord(f, position(h[0]) + 8), position(h[2]));
  // The only message of a priority: the header's entry becomes none.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
              return aqqDeQueueMsg(x, entry(0), 3, spaceAt(x, only));
            }),
            0u);
  f = file();
  EXPECT_EQ(headLink(f, 6), aqqLINK_NONE);
  EXPECT_EQ(fileWord(f, aqqCHAIN_OFFSET + 8 * 6 + 4), aqqLINK_NONE);
  // The file now holds what the image holds.
  ASSERT_EQ(reopen(), 0u);
  // The non-persistent message was in this chain too, but the file does not link it, so the reload
  // drops it along with h[1].
  EXPECT_EQ(chain(2), (std::vector<u32>{h[0], h[2]}));
  // The message of priority 6 was never taken out of the image, so its absence now comes from the
  // header entry alone.
  EXPECT_EQ(chain(6), std::vector<u32>{});
}

TEST_F(QueuePut, ABackedOutGetLinksTheMessageBackAndCountsTheBackout) {
  std::vector<u32> h;
  for (u32 k = 0; k < 3; ++k) {
    Message m;
    m.Key = k;
    h.push_back(putOk(m));
  }
  // The middle message got under syncpoint: off the file's chain, still in
  // the image's.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
              AQHSPC* s = spaceAt(x, h[1]);
              const xcsRC rc = aqqDeQueueMsg(x, entry(0), 5, s);
              // Cleared by hand, as is the case for a message whose get is not committed yet: the
              // image keeps it in its chain while the file has closed the gap.
              s->Flags &= ~aqs::Linked;
              return rc;
            }),
            0u);
  ASSERT_EQ(fileWord(file(), position(h[0]) + 8), position(h[2]));
  // The largest signed 32-bit number, written as h[2]'s backout count on file. One more would make
  // it negative.
  const u32 top = 2147483647;
  patchFile(position(h[2]) + 32, &top, 4);
  for (u32 i : {h[1], h[2]}) {
    ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqqReQueueMsg(x, entry(0), spaceAt(x, i)); }),
              0u);
    // aqqReQueueMsg leaves this flag to its caller. It is set before the next round, in which h[1]
    // is the message in front of h[2].
    spc(i)->Flags |= aqs::Linked;
  }
  const std::string f = file();
  EXPECT_EQ(fileWord(f, position(h[0]) + 8), position(h[1]));
  EXPECT_EQ(fileWord(f, position(h[1]) + 8), position(h[2]));
  EXPECT_EQ(fileWord(f, position(h[1]) + 32), 1u);
  EXPECT_EQ(fileWord(f, position(h[2]) + 32), top);  // it stays at the top
  Got g = readIn(ctx(), entry(0), h[1]);
  EXPECT_EQ(aqWord(g.md(), 96), 1u);
}

TEST_F(QueuePut, AMovedMessageIsWrittenAgainAndLinkedInItsPlace) {
  Message a;
  a.Key = 1;
  const u32 ia = putOk(a);
  Message b;
  b.Key = 2, b.Length = 700, b.Expiry = 900000;
  const u32 ib = putOk(b);
  Message c;
  c.Key = 3;
  const u32 ic = putOk(c);
  u32 moved = 0;
  std::string data(700, '\0');
  // The move in the order it needs: find space, make a table entry, copy the details, write the
  // record and link it on file with aqqCopyMsg, and only then put the new entry in the old one's
  // place in the image. The string is the work area for the message's data and must hold all 700
  // bytes.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
              AQHSPC* s = nullptr;
              xcsRC rc = aqhLocateSpace(x, entry(0), 0, 700, &s);
              if (rc != 0) return rc;
              AQHMTE* t = nullptr;
              aqhAllocMsg(x, s, &t);
              AQHMTE* old = aqhTableEntry(x->MsgTable, spaceAt(x, ib)->TableEntry);
              t->Details = old->Details;
              s->Flags |= aqs::Persistent | aqs::Linked;
              moved = s->Index;
              rc = aqqCopyMsg(x, entry(0), old, t, reinterpret_cast<u8*>(data.data()));
              if (rc == 0) rc = aqhReplaceMsg(x, entry(0), old, t);
              return rc;
            }),
            0u);
  const std::string f = file();
  EXPECT_EQ(fileWord(f, position(ia) + 8), position(moved));
  EXPECT_EQ(fileWord(f, position(moved) + 8), position(ic));
  EXPECT_EQ(fileWord(f, position(moved) + 24), moved);
  EXPECT_EQ(f.substr(position(moved) + 448, 100), dataOf(2, 700).substr(0, 100));
  EXPECT_EQ(fileWord(f, position(moved) + 156), 900000u);  // the expiry it was put with
  // The 108 bytes of details are the same in both records, so the message keeps its put number and
  // with it its place in the order.
  EXPECT_EQ(memcmp(f.data() + position(moved) + 36, f.data() + position(ib) + 36, 108), 0);
  ASSERT_EQ(reopen(), 0u);
  EXPECT_EQ(chain(0), (std::vector<u32>{ia, moved, ic}));
  Got g = readIn(ctx(), entry(0), moved);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, dataOf(2, 700));
}

TEST_F(QueuePut, AtUnloadTheBuffersMessagesAreChainedWhereTheyNowLie) {
  Message p;
  p.Key = 1;
  const u32 persistent = putOk(p);
  std::vector<u32> np;
  for (u32 k = 0; k < 3; ++k) {
    Message m;
    m.Key = 10 + k, m.Persistent = false, m.Length = k == 1 ? 800 : 20;
    np.push_back(putOk(m));
  }
  // The buffer's used part written at the file's end, as the unload does.
  const u32 unload = 2048 + 10 * 512;
  aqipThread* x = img();
  const u32 used = 8 * 512;
  std::string bytes(reinterpret_cast<const char*>(x->MsgBuffer) + 1024, used);
  patchFile(unload, bytes.data(), bytes.size());
  // aqqRechainMsgs needs the place where the buffer was written and the Rechain flag; the unload's
  // first step leaves both behind, and here they are set by hand.
  control(0)->UnloadEnd = unload;
  block(0)->Flags |= aqf::Rechain;
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqqRechainMsgs(y, entry(0)); }), 0u);
  EXPECT_EQ(block(0)->Flags & aqf::Rechain, 0u);
  const AQSCCHAIN& ch = control(0)->Chains[0];
  EXPECT_EQ(ch.FileHead, position(persistent));
  // Turns an index of the buffer into the index of the same granule at its new place on file: the
  // buffer's first becomes 11, the next 12 and so on.
  auto moved = [&](u32 i) { return i - kBufferFirst + (unload - 2048) / 512 + 1; };
  // Messages that came from the buffer get a chain with a head of its own. The persistent chain
  // stays as it was, and the load follows both.
  EXPECT_EQ(ch.FileHead2, position(moved(np[0])));
  const std::string f = file();
  EXPECT_EQ(fileWord(f, position(moved(np[0])) + 8), position(moved(np[1])));
  EXPECT_EQ(fileWord(f, position(moved(np[1])) + 8), position(moved(np[2])));
  EXPECT_EQ(fileWord(f, position(moved(np[2])) + 8), aqqLINK_NONE);
  // A record carries its own index, so the rechaining must rewrite that word as well as the links.
  EXPECT_EQ(fileWord(f, position(moved(np[1])) + 24), moved(np[1]));
  // The image rebuilt from the file finds both chains.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqsReleaseQHeap(y, entry(0)); }), 0u);
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqsInitQHeap(y, entry(0)); }), 0u);
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqhLoadQueue(y, entry(0)); }), 0u);
  const std::vector<u32> all = chain(0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 4);
  for (u32 k = 0; k < 3; ++k) {
    EXPECT_EQ(mapByte(all[k + 1]), aqhMAP_NON_PERSISTENT);
    Got g = readIn(ctx(), entry(0), all[k + 1]);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, dataOf(10 + k, k == 1 ? 800 : 20));
  }
}

// ---------------------------------------------------------------------------
// Puts in processes that die.
// ---------------------------------------------------------------------------

u32 hashOf(const std::string& s) {
  // The 32-bit FNV-1a hash. The peer prints one for each message's data, so the peer program must
  // compute it in the same way.
  u32 h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
// True only for an end by SIGKILL. A peer that exits, or dies of another signal, did not reach its
// kill point, and the test must fail.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The image's unload step that writes the buffer: its used part goes to
// the end of the file's used range and the file is forced at the new size;
// the chains are rewritten at the next step, the heap released with it.
TEST_F(QueuePut, TheBufferIsWrittenAtTheFilesEndAndTheNextStepChainsAndReleases) {
  Message p;
  p.Key = 1;
  ASSERT_EQ(putOk(p), 1u);
  for (u32 k = 0; k < 2; ++k) {
    Message m;
    m.Key = 10 + k, m.Persistent = false, m.Length = k == 1 ? 800 : 20;
    EXPECT_GE(putOk(m), kBufferFirst);
  }
  // Copied before the first step, while the heap is still there. The two messages take 1 and 3
  // granules, hence four.
  const std::string buffer(reinterpret_cast<const char*>(img()->MsgBuffer) + 1024, 4 * 512);
  auto step = [&] {
    return runOp(ctx(), entry(0), [&](aqipThread* x) { return aqhUnloadQueue(x, entry(0)); });
  };
  // The flag that makes the next aqhUnloadQueue write the buffer. Each call does one step and
  // leaves the flags for the next: UnwrittenBuffer gives way to Rechain, and then Rechain and Heap
  // go together.
  block(0)->Flags |= aqf::UnwrittenBuffer;
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(block(0)->Flags & (aqf::UnwrittenBuffer | aqf::Rechain | aqf::Heap),
            aqf::Rechain | aqf::Heap);
  // The only message on file takes granule 1, so the used range ends at granule 2 and the buffer
  // goes there, with no gap.
  EXPECT_EQ(control(0)->UnloadEnd, position(2));
  const std::string f = file();
  EXPECT_EQ(f.size(), position(2) + buffer.size());
  EXPECT_EQ(f.substr(position(2)), buffer);
  ASSERT_EQ(step(), 0u);
  EXPECT_EQ(block(0)->Flags & (aqf::Rechain | aqf::Heap | aqf::Image), 0u);
  EXPECT_EQ(block(0)->OperationState, 0u);
  // Built and loaded again from the chains: all three, with their data.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqsInitQHeap(y, entry(0)); }), 0u);
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* y) { return aqhLoadQueue(y, entry(0)); }), 0u);
  const std::vector<Listed> all = listIn(ctx(), entry(0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Data, dataOf(1, 10));
  EXPECT_EQ(all[1].Data, dataOf(10, 20));
  EXPECT_EQ(all[2].Data, dataOf(11, 800));
}

TEST_F(QueuePut, AnEmptyQueuesBufferNeedsNoChainsAndABufferThatCannotFitStops) {
  Message m;
  m.Persistent = false;
  putOk(m);
  // A file too small for the buffer behind its used range: the step stops
  // the queue manager's work with a record, and the image and its flags stay.
  // (The bracket refuses control words that disagree with the ranges before
  // any step runs, see queuehostile_test; the step's own check is taken
  // here in a context of its own.)
  const u32 max = control(0)->Control.MaxFileSize;
  // Half a granule above the base of the file, so not even one granule of the buffer fits. The old
  // limit is kept and put back before the next runOp, whose checks would refuse the changed one.
  control(0)->Control.MaxFileSize = aqhFILE_BASE + 256;
  block(0)->Flags |= aqf::UnwrittenBuffer;
  const int before = records(fn04::aqhUnloadBuffer, 0);
  {
    aqipThread x;
    aqsInitContext(&x, ctx(), entry(0));
    EXPECT_EQ(aqhUnloadBuffer(&x, entry(0)), xecSTOP_ALL);
  }
  EXPECT_EQ(records(fn04::aqhUnloadBuffer, 0), before + 1);
  EXPECT_EQ(block(0)->Flags & (aqf::UnwrittenBuffer | aqf::Heap), aqf::UnwrittenBuffer | aqf::Heap);
  EXPECT_EQ(file().size(), 956u);
  control(0)->Control.MaxFileSize = max;
  // Emptied, the queue's buffer write leaves no message for the file's
  // chains: every head is none and no rechain follows.
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
              AQHSPC* s = spaceAt(x, kBufferFirst);
              xcsRC rc = aqhRemoveMsg(x, entry(0), s, aqhact::Get);
              return rc != 0 ? rc : aqhReleaseSpace(x, entry(0), kBufferFirst);
            }),
            0u);
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 0);
  // A value that is not "none", so that the checks below show that aqhUnloadBuffer wrote every
  // head itself and did not just find them so.
  for (AQSCCHAIN& c : control(0)->Chains) c.FileHead = c.FileHead2 = 4096;
  ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqhUnloadBuffer(x, entry(0)); }), 0u);
  EXPECT_EQ(block(0)->Flags & (aqf::UnwrittenBuffer | aqf::Rechain), 0u);
  for (const AQSCCHAIN& c : control(0)->Chains) {
    EXPECT_EQ(c.FileHead, aqqLINK_NONE);
    EXPECT_EQ(c.FileHead2, aqqLINK_NONE);
  }
}

// Compaction moves the file's last message into the free space before it,
// record and link on file as well as in the image, one step at a time; a
// step killed after its copy is chained but before its commit point is
// undone by the next operation, in the image and on file.
TEST_F(QueuePut, CompactionMovesTheLastMessageForwardAndAKilledStepIsUndone) {
  for (const bool killedStep : {false, true}) {
    SCOPED_TRACE(killedStep ? "killed" : "whole");
    if (killedStep) {
      // The second round needs the same layout as the first, with messages at 1, 2 and 5, so the
      // queue is emptied and loaded again.
      ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqsPurgeQueue(x, entry(0)); }), 0u);
      ASSERT_EQ(reopen(), 0u);
    }
    Message gone, mid, last;
    gone.Key = 1;
    mid.Key = 2, mid.Length = 700;  // granules 2..4
    last.Key = 3;
    // 700 bytes and the header are 1148 and take three granules, so the messages start at 1, 2 and
    // 5. Freeing the first opens a gap of one granule, enough for the last message but not for the
    // middle one.
    const u32 first = putOk(gone), ib = putOk(mid), ic = putOk(last);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(ic, 5u);
    // The first message got: its granule is free and the file no longer
    // links it.
    ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
                AQHSPC* s = spaceAt(x, first);
                xcsRC rc = aqqDeQueueMsg(x, entry(0), 5, s);
                if (rc == 0) rc = aqhRemoveMsg(x, entry(0), s, aqhact::Get);
                return rc != 0 ? rc : aqhReleaseSpace(x, entry(0), first);
              }),
              0u);
    const std::vector<u8> mapBefore = map();
    cattest::PeerRun r = peer({"compact"}, killedStep ? "aqhCompactQueue.moved=kill" : "");
    if (killedStep) {
      ASSERT_TRUE(killed(r.Status)) << r.Out;
      // An operation that does nothing by itself. Entering it is enough for the repair of what the
      // killed process left half done, and the checks below look at the result.
      ASSERT_EQ(runOp(ctx(), entry(0), [](aqipThread*) { return xcsRC{0}; }), 0u);
      EXPECT_EQ(block(0)->OperationState, 0u);
      EXPECT_EQ(map(), mapBefore);
      EXPECT_EQ(chain(0), (std::vector<u32>{ib, ic}));
      EXPECT_EQ(fileWord(file(), position(ib) + 8), position(ic));
      EXPECT_EQ(headLink(file(), 0), position(ib));
    } else {
      ASSERT_EQ(r.Status, 0) << r.Out;
      EXPECT_EQ(w_->Result[0], 0u);
      // The last message went to granule 1; the long one stayed, since no
      // space before it can take it.
      EXPECT_EQ(chain(0), (std::vector<u32>{ib, first}));
      EXPECT_EQ(mapByte(first), aqhMAP_PERSISTENT);
      EXPECT_EQ(mapByte(ic), aqhMAP_FREE);
      const std::string f = file();
      EXPECT_EQ(headLink(f, 0), position(ib));
      EXPECT_EQ(fileWord(f, position(ib) + 8), position(first));
      EXPECT_EQ(fileWord(f, position(first) + 8), aqqLINK_NONE);
      EXPECT_EQ(fileWord(f, position(first) + 24), first);
      EXPECT_EQ(f.substr(position(first) + 448, 10), dataOf(3, 10));
      EXPECT_EQ(counter(aqa::CurrentDepth), 2);
    }
    // What the file holds is what the image holds.
    ASSERT_EQ(reopen(), 0u);
    const std::vector<u32> order = killedStep ? std::vector<u32>{ib, ic} : std::vector<u32>{ib, first};
    EXPECT_EQ(chain(0), order);
    EXPECT_EQ(readIn(ctx(), entry(0), order[0]).Data, dataOf(2, 700));
    EXPECT_EQ(readIn(ctx(), entry(0), order[1]).Data, dataOf(3, 10));
  }
}

TEST_F(QueuePut, APersistentPutSurvivesTheKillOfItsProcess) {
  cattest::PeerRun r = peer({"putkill", "1", "700", "1", "2"});
  ASSERT_TRUE(killed(r.Status)) << r.Out;
  // The peer printed the put's return code before it was killed, so the put had ended well by
  // then.
  EXPECT_NE(r.Out.find("\n00000000\n"), std::string::npos) << r.Out;
  r = peer({"putkill", "2", "10", "0", "2"});
  ASSERT_TRUE(killed(r.Status)) << r.Out;
  r = peer({"putkill", "3", "40", "1", "2"});
  ASSERT_TRUE(killed(r.Status)) << r.Out;
  // All three count here, since the image lives in shared memory and outlasts the processes that
  // filled it. The non-persistent one goes only with the reload.
  EXPECT_EQ(counter(aqa::CurrentDepth), 3);
  // A new process rebuilds the image from the file: the persistent
  // messages, with their data, in the order they were put.
  r = peer({"reload"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  char want[128];
  // Each line gives index, priority, persistence, length and data hash. The first message takes
  // (700 + 448 + 511) / 512 = 3 granules, so the other persistent one starts at index 4; the
  // non-persistent one between them lay in the buffer and took none of the file's.
  snprintf(want, sizeof want, "00000000\n1 2 1 700 %08X\n%u 2 1 40 %08X\n", hashOf(dataOf(1, 700)),
           1 + (700 + 448 + 511) / 512, hashOf(dataOf(3, 40)));
  EXPECT_NE(r.Out.find(want), std::string::npos) << r.Out;
  EXPECT_EQ(counter(aqa::CurrentDepth), 2);
}

TEST_F(QueuePut, APutKilledAtEachStepIsRepairedByTheNextOperation) {
  Message first;
  first.Key = 1, first.Length = 30;
  const u32 older = putOk(first);
  struct Case {
    const char* point;
    // The commit point lies between "linked" and "committed". Killed before it, the put is undone;
    // killed after it, the put is completed by the repair.
    bool happened;  // the put completes (state 1) or never was (state 2)
  } cases[] = {
      {"aqhPutMessage.space", false},
      {"aqqWriteMsg.written", false},
      {"aqqWriteMsg.pending", false},
      {"aqqWriteMsg.linked", false},  // the old link written back
      {"aqhPutMessage.committed", true},
  };
  i32 depth = 1;
  std::vector<u32> expected{older};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::vector<u8> before = map();
    const i32 enqueued = counter(aqa::Enqueued);
    cattest::PeerRun r = peer({"put", "5", "600", "1", "0"}, std::string(c.point) + "=kill");
    ASSERT_TRUE(killed(r.Status)) << r.Out;
    // This process's next operation on the queue repairs it.
    ASSERT_EQ(runOp(ctx(), entry(0), [](aqipThread*) { return xcsRC{0}; }), 0u);
    EXPECT_EQ(block(0)->OperationState, 0u);
    EXPECT_EQ(block(0)->RecoveryFlags, 0u);
    const std::string f = file();
    if (c.happened) {
      ++depth;
      // The peer made this put, so the new index is taken from the chain's newest end.
      const u32 added = control(0)->Chains[0].Newest;
      expected.push_back(added);
      EXPECT_EQ(spc(added)->Flags & (aqs::Persistent | aqs::Linked), aqs::Persistent | aqs::Linked);
      EXPECT_EQ(mapByte(added), aqhMAP_PERSISTENT);
      EXPECT_EQ(fileWord(f, position(expected[expected.size() - 2]) + 8), position(added));
      EXPECT_EQ(counter(aqa::Enqueued), enqueued + 1);
    } else {
      EXPECT_EQ(map(), before);
      // After the kill at "linked" the older record already pointed at the new one, so this holds
      // only if the repair wrote the old link back.
      EXPECT_EQ(fileWord(f, position(expected.back()) + 8), aqqLINK_NONE);
      EXPECT_EQ(counter(aqa::Enqueued), enqueued);
    }
    EXPECT_EQ(counter(aqa::CurrentDepth), depth);
    EXPECT_EQ(chain(0), expected);
    // A later put goes on from there.
    Message next;
    // Shows that the repaired queue takes puts, and gives the next round a different last record
    // whose link is checked.
    next.Key = 50, next.Length = 5;
    u32 i = 0;
    ASSERT_EQ(put(next, &i), 0u);
    expected.push_back(i);
    ++depth;
  }
  // And the file holds exactly the messages the image has.
  ASSERT_EQ(reopen(), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), depth);
  EXPECT_EQ(chain(0), expected);
}

// ---------------------------------------------------------------------------
// Load.
// ---------------------------------------------------------------------------

// A record as an earlier run of the queue manager left it in the file.
struct Raw {
  // Selects the layout bytes() builds. Forms 1 to 4 differ in header length and in where the
  // fields lie; another number gets form 4's layout with that number in it, which the damage test
  // uses.
  u32 Version = 4;
  u32 Index = 1;
  u32 NextRun = 0;
  u16 RunLength = 1;
  u16 Priority = 0;
  u32 Next = aqqLINK_NONE;
  u32 NextHigh = 0xFFFFFFFE;  // 0xFFFFFFFE: as a writer sets it
  u32 DataLength = 10;
  u32 Seq = 1;
  u32 Key = 0;
  char Eye[5] = "AQRH";

  // The record's bytes, with its data.
  std::string bytes() const {
    // The data follows the header directly, so its offset depends on the form: 448, 468, 404 or
    // 448.
    const u32 header = Version == 1 ? 448 : Version == 2 ? 468 : Version == 3 ? 404 : 448;
    std::string r(header, '\0');
    u8* b = reinterpret_cast<u8*>(r.data());
    auto half = [&](u32 at, u32 v) { const u16 h = static_cast<u16>(v); memcpy(b + at, &h, 2); };
    memcpy(b, Eye, 4);
    aqSetWord(b, 4, Version);
    aqSetWord(b, 8, Next);
    // Unless a test sets it, the high word is made to fit the low one: "none" with "none", 0 with
    // a position. Forms 1 and 2 have no high word and do not use it.
    const u32 high = NextHigh != 0xFFFFFFFE ? NextHigh : Next == aqqLINK_NONE ? aqqLINK_NONE : 0;
    const u8 md[8] = {'M', 'D', ' ', ' ', 2, 0, 0, 0};
    if (Version == 1) {
      // The oldest form keeps its run indexes in 16 bits; form 2 widens them to words, which moves
      // the fields behind them.
      half(12, NextRun), half(14, Index), half(16, RunLength), half(20, Priority), half(22, 1);
      aqSetWord(b, 24, DataLength), aqSetWord(b, 28, Seq), aqSetWord(b, 32, 0);
      aqSetWord(b, 36, 0x1D000000 | Key);
      memcpy(b + 84, md, 8);
      aqSetWord(b, 84 + vkmd::Expiry, 0xFFFFFFFF);
      aqSetWord(b, 84 + vkmd::Persistence, 1);
    } else if (Version == 2) {
      aqSetWord(b, 12, NextRun), aqSetWord(b, 16, Index), half(20, RunLength), half(24, Priority);
      half(26, 1);
      aqSetWord(b, 28, DataLength), aqSetWord(b, 32, Seq), aqSetWord(b, 36, 0);
      aqSetWord(b, 40, 0x1D000000 | Key);
      memcpy(b + 88, "KQMH", 4);
      aqSetWord(b, 92, 1), aqSetWord(b, 96, 0), aqSetWord(b, 100, 12345);
      memcpy(b + 104, md, 8);
      aqSetWord(b, 104 + vkmd::Expiry, 0xFFFFFFFF);
      aqSetWord(b, 104 + vkmd::Persistence, 1);
    } else {
      // Forms 3 and 4 share this first part, with the header's length at 30. Their fields part
      // ways from byte 32 on.
      aqSetWord(b, 12, high);
      aqSetWord(b, 20, NextRun), aqSetWord(b, 24, Index), half(28, RunLength), half(30, header);
      if (Version == 3) {
        half(32, Priority), half(34, 1), aqSetWord(b, 36, DataLength), aqSetWord(b, 44, Seq);
        aqSetWord(b, 48, 0x1D000000 | Key), aqSetWord(b, 96, DataLength);
        memcpy(b + 112, md, 8);
        aqSetWord(b, 112 + vkmd::Expiry, 0xFFFFFFFF);
      } else {
        half(36, Priority), half(38, 1), aqSetWord(b, 40, DataLength), aqSetWord(b, 48, Seq);
        aqSetWord(b, 52, 0x1D000000 | Key), aqSetWord(b, 124, 1), aqSetWord(b, 132, 0xFFFFFFFF);
        aqSetWord(b, 144, DataLength), aqSetWord(b, 156, 0xFFFFFFFF);
        memcpy(b + 160, md, 8);
      }
    }
    // The data is put behind the header without regard to runs. A message that continues in a part
    // must be cut by the caller, at 512 bytes for a run of one granule.
    return r + dataOf(Key, DataLength);
  }
};

// A continuation part.
std::string part(const char* eye, u32 runLength, u32 next, u32 owner, const std::string& data) {
  std::string p(16, '\0');
  u8* b = reinterpret_cast<u8*>(p.data());
  memcpy(b, eye, 4);
  auto half = [&](u32 at, u32 v) { const u16 h = static_cast<u16>(v); memcpy(b + at, &h, 2); };
  // The "AQPH" form has 16-bit next and owner fields before the run length. Any other eyecatcher
  // gets the "AQPX" layout, so a part marked "AQPZ" is wrong in its eyecatcher alone.
  if (std::string(eye) == "AQPH") {
    half(4, next), half(6, owner), half(8, runLength);
  } else {
    half(4, 1), half(6, runLength), aqSetWord(b, 8, next), aqSetWord(b, 12, owner);
  }
  return p + data;
}

// Builds files by hand: write() puts records and parts at the granule of their index, head() sets
// a priority's entry in the header, and reopen() from the base fixture loads the result. A record
// that neither a head nor another record links is not found by the load.
class QueueLoad : public QueuePut {
 protected:
  void write(u32 index, const std::string& bytes) { patchFile(position(index), bytes.data(), bytes.size()); }
  void write(const Raw& r) { write(r.Index, r.bytes()); }
  void head(u32 priority, u32 low, u32 high) {
    const u32 link[2] = {low, high};
    patchFile(aqqCHAIN_OFFSET + 8 * priority, link, 8);
  }
  // The usual case, a link to the record at an index, with the high word 0 that belongs to it.
  void head(u32 priority, u32 index) { head(priority, position(index), 0); }
};

TEST_F(QueueLoad, AnEmptyFileLoadsAnEmptyImage) {
  EXPECT_EQ(counter(aqa::CurrentDepth), 0);
  EXPECT_EQ(block(0)->Flags & aqf::Image, aqf::Image);
  EXPECT_EQ(block(0)->OperationState, 0u);
  EXPECT_EQ(block(0)->RecoveryFlags, 0u);
  // Numbers start at 1, never the null number.
  EXPECT_EQ(control(0)->PutSeq[0], 0u);
  EXPECT_EQ(control(0)->PutSeq[1], 1u);
  // Only the space block of index 0.
  aqipThread* x = img();
  ASSERT_FALSE(xcsIsNullHSHMEMB(x->SpaceDir[0]));
  const HSHMEMB* page = static_cast<const HSHMEMB*>(ptr(x->SpaceDir[0]));
  // Space blocks are made as they are needed, so an empty queue has the first one and no second.
  EXPECT_FALSE(xcsIsNullHSHMEMB(page[0]));
  EXPECT_TRUE(xcsIsNullHSHMEMB(page[1]));
  EXPECT_EQ(map(), std::vector<u8>(kBufferLimit - 1, 0));
  // The image counts a depth of 0, yet the depth word on file holds 0xFFFFFFFF after the load.
  EXPECT_EQ(aqWord(reinterpret_cast<const u8*>(file().data()), aqqDEPTH_OFFSET), 0xFFFFFFFFu);
}

TEST_F(QueueLoad, ALoadRebuildsEveryPersistentMessageOfTheFile) {
  // The 900-byte message starts at 2, is stopped by the claim after 576 bytes, and puts the other
  // 324 in a part at 5. The runs {2, 2} and {5, 1} below must come back from the file alone.
  claim(4, 1);  // so that the long message continues in a part
  struct Spec { u32 key, length; bool persistent; u16 priority; } specs[] = {
      {1, 30, true, 0}, {2, 900, true, 0}, {3, 10, false, 0}, {4, 5, true, 9},
      {5, 2000, false, 9}, {6, 77, true, 0}, {7, 3, true, 4},
  };
  std::vector<u32> heads;
  for (const Spec& s : specs) {
    Message m;
    m.Key = s.key, m.Length = s.length, m.Persistent = s.persistent, m.Priority = s.priority;
    m.MsgFlags = s.key == 7 ? aqhMF_IN_GROUP : 0, m.GroupWord = s.key == 7 ? 0x77 : 0;
    heads.push_back(putOk(m));
  }
  EXPECT_GT(runs(heads[1]).size(), 1u);
  // Taken before the reload from the last message put, which has the highest number.
  const u32 highest = details(heads[6])->Details.PutSeq[1];
  ASSERT_EQ(reopen(), 0u);
  // Seven puts less the two non-persistent messages.
  EXPECT_EQ(counter(aqa::CurrentDepth), 5);
  EXPECT_EQ(chain(0), (std::vector<u32>{heads[0], heads[1], heads[5]}));
  EXPECT_EQ(chain(9), std::vector<u32>{heads[3]});
  EXPECT_EQ(chain(4), std::vector<u32>{heads[6]});
  EXPECT_EQ(runs(heads[1]), (std::vector<std::pair<u32, u32>>{{2, 2}, {5, 1}}));
  for (u32 k : {0u, 1u, 3u, 5u, 6u}) {
    SCOPED_TRACE(k);
    const u32 i = heads[k];
    EXPECT_EQ(spc(i)->Flags & (aqs::Persistent | aqs::Linked | aqs::Head | aqs::OldRecord),
              aqs::Persistent | aqs::Linked | aqs::Head);
    Got g = readIn(ctx(), entry(0), i);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, dataOf(specs[k].key, specs[k].length));
    EXPECT_EQ(aqWord(g.md(), vkmd::MsgId), 0x1D000000u | specs[k].key);
  }
  EXPECT_EQ(mapByte(4), 0u);  // the hand claim was no message
  EXPECT_EQ(mapByte(heads[2]), 0u);
  EXPECT_EQ(spc(heads[6])->Flags & aqs::InGroup, aqs::InGroup);
  EXPECT_FALSE(xcsIsNullHQC(block(0)->GroupCellList));
  // The next put orders after every loaded message.
  EXPECT_EQ(control(0)->PutSeq[1], highest + 1);
  Message m;
  m.Key = 8;
  const u32 i = putOk(m);
  EXPECT_EQ(chain(0).back(), i);
  EXPECT_EQ(details(i)->Details.PutSeq[1], highest + 1);
}

TEST_F(QueueLoad, EveryDamagedRecordOrPartIsRefused) {
  const u32 none = aqqLINK_NONE;
  struct Case {
    const char* what;
    Raw record;
    std::string extra;  // bytes at index 3
    u32 headLow, headHigh;
    // Function and probe together name the check that must refuse the record, so a case cannot
    // pass because another check caught it first.
    u16 fn;
    u32 probe;
  } cases[] = {
      {"eyecatcher", [] { Raw r; memcpy(r.Eye, "AQRX", 4); return r; }(), "", position(1), 0,
       fn04::aqqLoadMsgHdr, 2},
      {"version", [] { Raw r; r.Version = 5; return r; }(), "", position(1), 0, fn04::aqqLoadMsgHdr, 3},
      {"priority", [] { Raw r; r.Priority = 4; return r; }(), "", position(1), 0, fn04::aqqLoadMsgHdr, 1},
      {"next run at the limit", [] { Raw r; r.NextRun = kFileLimit; return r; }(), "", position(1), 0,
       fn04::aqqLoadMsgHdr, 7},
      {"link off the granules", [] { Raw r; r.Next = position(2) + 100; return r; }(), "", position(1),
       0, fn04::aqqLoadMsgHdr, 4},
      {"link past the file", [] { Raw r; r.Next = kSmall.MaxFileSize; return r; }(), "", position(1),
       0, fn04::aqqLoadMsgHdr, 4},
      {"high word of none", [] { Raw r; r.NextHigh = 0; return r; }(), "", position(1), 0,
       fn04::aqqLoadMsgHdr, 5},
      {"high word of a link", [] { Raw r; r.Next = position(5); r.NextHigh = none; return r; }(), "",
       position(1), 0, fn04::aqqLoadMsgHdr, 5},
      {"part eyecatcher", [] { Raw r; r.NextRun = 3; r.DataLength = 200; return r; }(),
       part("AQPZ", 1, 0, 1, ""), position(1), 0, fn04::aqqLoadPartMsg, 1},
      {"part owner", [] { Raw r; r.NextRun = 3; r.DataLength = 200; return r; }(),
       part("AQPX", 1, 0, 2, ""), position(1), 0, fn04::aqqLoadPartMsg, 2},
      {"old part owner", [] { Raw r; r.NextRun = 3; r.DataLength = 200; return r; }(),
       part("AQPH", 1, 0, 2, ""), position(1), 0, fn04::aqqLoadPartMsg, 3},
      {"part's next at the limit", [] { Raw r; r.NextRun = 3; r.DataLength = 200; return r; }(),
       part("AQPX", 1, kFileLimit, 1, ""), position(1), 0, fn04::aqqLoadPartMsg, 4},
      {"record off the granules", Raw{}, "", position(1) + 256, 0, fn04::aqhLoadMsg, 20},
      {"run past every range", [] { Raw r; r.Index = 50; r.RunLength = 20; return r; }(), "",
       position(50), 0, fn04::aqhLoadMsg, 20},
      {"runs shorter than the data", [] { Raw r; r.DataLength = 2000; return r; }(), "", position(1),
       0, fn04::aqhLoadMsg, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Most cases overwrite the record at index 1, and bytes an earlier case left at index 3 do no
    // harm unless a record names that index as its next run.
    write(c.record);
    if (!c.extra.empty()) write(3, c.extra);
    head(0, c.headLow, c.headHigh);
    const int before = records(c.fn, c.probe);
    // Examples from the table: a record of priority 4 hangs on the chain of priority 0; a run of
    // 20 granules from index 50 would reach 69, while both ranges have 64 indexes; 2000 bytes of
    // data are claimed by a single granule with room for 64.
    EXPECT_EQ(reopen(), lrcE_OBJECT_DAMAGED);
    EXPECT_EQ(records(c.fn, c.probe), before + 1);
    // The failed load left no image behind and no operation half done.
    EXPECT_EQ(block(0)->Flags & (aqf::Image | aqf::Heap), 0u);
    EXPECT_EQ(block(0)->OperationState, 0u);
  }
  // A good record loads again.
  write(Raw{});
  head(0, 1);
  ASSERT_EQ(reopen(), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 1);
}

TEST_F(QueueLoad, OlderRecordFormsAreReadAndVersionsOneAndTwoRewritten) {
  // Priority 1: version 1 at index 1, 2 at 3, 3 at 5 (with an "AQPH" part
  // at 7), 4 at 9.
  Raw v1;
  // The links decide the order, 1, 3, 5, 9. The put numbers 7, 9, 3, 5 deliberately do not rise
  // with it, which puts the highest in the middle of the chain.
  v1.Version = 1, v1.Index = 1, v1.Priority = 1, v1.Next = position(3), v1.Seq = 7, v1.Key = 1;
  Raw v2;
  v2.Version = 2, v2.Index = 3, v2.Priority = 1, v2.Next = position(5), v2.Seq = 9, v2.Key = 2;
  v2.DataLength = 40;
  Raw v3;
  v3.Version = 3, v3.Index = 5, v3.Priority = 1, v3.Next = position(9), v3.Seq = 3, v3.Key = 3;
  v3.DataLength = 300, v3.NextRun = 7;
  Raw v4;
  v4.Index = 9, v4.Priority = 1, v4.Seq = 5, v4.Key = 4;
  write(v1);
  write(v2);
  const std::string v3bytes = v3.bytes();
  // The version 3 record has 404 + 300 = 704 bytes. The first granule takes 512 of them, 108 being
  // data, and the other 192 go behind the part's header at index 7.
  write(5, v3bytes.substr(0, 512));
  write(7, part("AQPH", 1, 0, 5, v3bytes.substr(512)));
  write(v4);
  head(1, 1);
  // The first load reads the old forms and rewrites versions 1 and 2 as version 3. The second must
  // read the rewritten records and find the same messages.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(reopen(), 0u);
    EXPECT_EQ(chain(1), (std::vector<u32>{1, 3, 5, 9}));
    const std::string f = file();
    EXPECT_EQ(fileWord(f, position(1) + 4), 3u);
    EXPECT_EQ(fileWord(f, position(3) + 4), 3u);
    EXPECT_EQ(fileHalf(f, position(1) + 30), 448u);  // the data stays where it was
    // A version 3 header written by hand here is 404 bytes long, but a rewritten record keeps the
    // offset of its old form. Readers must take the data's place from this field and not from the
    // version.
    EXPECT_EQ(fileHalf(f, position(3) + 30), 468u);
    const Raw* all[] = {&v1, &v2, &v3, &v4};
    for (const Raw* r : all) {
      SCOPED_TRACE(r->Version);
      const u32 i = r->Index;
      EXPECT_EQ(spc(i)->Flags & aqs::OldRecord, r->Version < 4 ? aqs::OldRecord : 0u);
      Got g = readIn(ctx(), entry(0), i);
      ASSERT_EQ(g.Code, 0u);
      EXPECT_EQ(g.Data, dataOf(r->Key, r->DataLength));
      EXPECT_EQ(aqWord(g.md(), vkmd::MsgId), 0x1D000000u | r->Key);
      EXPECT_EQ(aqWord(g.md(), 4), 2u);
      // Older forms lack some of the details, so the load fills in fixed values: sequence number 1
      // and an original length of 0xFFFFFFFF.
      if (r->Version < 4) {
        AQHMTE* d = details(i);
        EXPECT_EQ(d->Details.MsgSeqNumber, 1u);
        EXPECT_EQ(d->Details.OriginalLength, 0xFFFFFFFFu);
        EXPECT_EQ(d->Details.Reserved, 3u);
        EXPECT_EQ(d->Details.PutSeq[1], r->Seq);
        EXPECT_EQ(aqWord(g.md(), vkmd::MsgSeqNumber), 1u);
      }
    }
    EXPECT_EQ(control(0)->PutSeq[1], 10u);  // past the highest, version 2's 9
  }
}

TEST_F(QueueLoad, TheBufferIndexesGoToTheFileRangeOnceOnly) {
  // A record in the granules the buffer's indexes name: the file range
  // grows over them and the buffer range is left empty.
  Raw r;
  r.Index = kBufferFirst + 2;
  write(r);
  head(0, r.Index);
  ASSERT_EQ(reopen(), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 1);
  const aqhRANGE* f = aqhFileRange(control(0));
  const aqhRANGE* b = aqhBufferRange(control(0));
  EXPECT_EQ(f->Limit, kFileLimit + 8);
  // An empty range: its start has moved past the eight indexes given away, and its end is 0.
  EXPECT_EQ(b->First, kBufferFirst + 8);
  EXPECT_EQ(b->End, 0u);
  EXPECT_EQ(spc(r.Index)->Flags & aqs::FileRange, aqs::FileRange);
  Got g = readIn(ctx(), entry(0), r.Index);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, dataOf(0, 10));
  // A second record reaching past the grown limit: damage.
  Raw beyond;
  // The last index of the grown range with a run of two granules, so the second one lies just past
  // the limit. The first record must link to it, or the load would not come to it.
  beyond.Index = kFileLimit + 7, beyond.RunLength = 2, beyond.Key = 1;
  r.Next = position(beyond.Index);
  write(r);
  write(beyond);
  const int before = records(fn04::aqhLoadMsg, 20);
  EXPECT_EQ(reopen(), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqhLoadMsg, 20), before + 1);
}

TEST_F(QueueLoad, TheExpiryCheckReportsLoadedMessagesThatCarryAnExpiry) {
  Message timed;
  timed.Key = 1, timed.Length = 500, timed.Expiry = 600000;
  putOk(timed);
  Message xmit;
  xmit.Key = 2, xmit.Length = 428, xmit.Format = "VKXMIT  ";
  Put p(xmit);
  // The inner expiry is unlimited at the put, so the put accepts the message. The expiry is then
  // written into the file, where only a load can meet it.
  aqSetWord(reinterpret_cast<u8*>(p.Data.data()), 120, 0xFFFFFFFF);
  u32 xi = 0;
  ASSERT_EQ(putP(p, &xi), 0u);
  // The transmission header's descriptor got an expiry on file.
  const u32 inner = 70;
  patchFile(position(xi) + 448 + 120, &inner, 4);
  Message plain;
  plain.Key = 3, plain.Length = 600;
  putOk(plain);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    std::vector<std::string> env;
    if (on) env.push_back("VKEXPIRYCHECK=1");
    cattest::PeerRun r = peer({"reload"}, "", env);
    ASSERT_EQ(r.Status, 0) << r.Out;
    // The process id follows the first four characters of the peer's output. Records are counted
    // for that process alone, so the run without the check and the run with it do not mix.
    const int pid = atoi(r.Out.c_str() + 4);
    // With the variable set, probes 100 and 101 each leave one record; the plain message adds
    // none. The load succeeds in both runs, so the check reports and does not refuse.
    EXPECT_EQ(coretest::recordsWithProbe(pid, fn04::aqhLoadMsg, 100), on ? 1 : 0);
    EXPECT_EQ(coretest::recordsWithProbe(pid, fn04::aqhLoadMsg, 101), on ? 1 : 0);
    EXPECT_NE(r.Out.find("\n00000000\n"), std::string::npos) << r.Out;
  }
}

}  // namespace
