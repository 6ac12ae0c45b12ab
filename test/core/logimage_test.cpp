// The tests' own log image reader and writer (logimage.h): records laid
// out as the appender lays them, the stream decoded back byte-exact across
// pages and extents, the two copies of the tail page, torn and half-written
// tails, and agreement with the logger's control-file and extent readers.
#include "logimage.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "coretest.h"
#include "vklo.h"
#include "vklpcb.h"

namespace {

using logimage::Bytes;
using logimage::LogDir;
using logimage::LogStream;
using logimage::Page;
using logimage::Tail;

class LogImage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("img");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  void TearDown() override { vklodeletedir(root_.c_str()); }
  std::string logPath() const { return root_ + "/log/"; }

  std::string root_;
};

TEST(LogImageStream, RecordsAreLaidOutAsTheAppenderLaysThem) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // data bytes of each record
    std::vector<uint64_t> lsns;  // expected record LSNs
    uint64_t next;
  } cases[] = {
      // A new log's first record is at 14; a record of 0 bytes is 20 long.
      {"first and empty", {0, 0}, {14, 34}, 54},
      // 4078 - 20: the record fills page 0 exactly, the next is at +19.
      {"fills a page", {4058, 1}, {14, 4110}, 4131},
      // Ends with 4077 bytes used: the page is not full, the next follows.
      {"one byte short", {4057, 0}, {14, 4091}, 4129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogStream s;
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      got.push_back(s.append(logimage::recordData(i, c.sizes[i])));
    EXPECT_EQ(got, c.lsns);
    EXPECT_EQ(s.next(), c.next);
    const Page& p0 = s.pages().at(0);
    EXPECT_EQ(p0.firstRecord(), 14);
    EXPECT_EQ(logimage::getU32(p0.data()), 20 + c.sizes[0]);
    EXPECT_EQ(memcmp(p0.data() + 4, "HLRH", 4), 0);
  }
  // The page that a record filled carries flag 1; the one it continues in
  // has no record start of its own when none begins there.
  LogStream s;
  s.append(Bytes(5000, 7));
  EXPECT_TRUE(s.pages().at(0).full());
  EXPECT_EQ(s.pages().at(0).flags(), logimage::kPageFull);
  EXPECT_EQ(s.pages().at(4096).firstRecord(), 0);
  EXPECT_EQ(s.pages().at(4096).lsn(), 4096 + 14 + (5020 - 4078) - 1);
}

TEST(LogImageStream, SealedPagesFoldToZero) {
  for (size_t n : {0ul, 80ul, 4040ul, 4058ul}) {
    LogStream s;
    s.append(Bytes(n, 0xA5));
    Page p = s.sealedPage(0);
    EXPECT_TRUE(p.sealed()) << n;
    p.b[100] ^= 1;
    EXPECT_FALSE(p.sealed()) << n;
  }
}

TEST_F(LogImage, RecordsComeBackByteExactAcrossPagesAndExtents) {
  LogDir log(logPath());
  ASSERT_TRUE(log.create(3, 4, 2));
  LogStream s;
  // Sizes that end pages exactly, span pages and cross from extent 0 to 1.
  const size_t sizes[] = {0, 4058, 100, 9000, 1, 4077, 20000, 3};
  for (size_t i = 0; i < std::size(sizes); ++i) s.append(logimage::recordData(i, sizes[i]));
  ASSERT_GT(s.next(), 4u * 4096);  // into the second extent
  ASSERT_TRUE(log.write(s));
  const logimage::Decoded d = log.decode();
  ASSERT_EQ(d.records.size(), s.records().size());
  for (size_t i = 0; i < d.records.size(); ++i) {
    EXPECT_EQ(d.records[i].lsn, s.records()[i].lsn) << i;
    EXPECT_EQ(d.records[i].data, s.records()[i].data) << i;
  }
  EXPECT_EQ(d.end, s.next());
  EXPECT_FALSE(d.partial);
  EXPECT_TRUE(d.badPages.empty());
  EXPECT_TRUE(d.error.empty());
  // Starting at a given record.
  logimage::DecodeOptions from;
  from.from = s.records()[3].lsn;
  EXPECT_EQ(log.decode(from).records.size(), s.records().size() - 3);
}

TEST_F(LogImage, TheNewerSoundCopyOfTheTailPageWins) {
  LogDir log(logPath());
  ASSERT_TRUE(log.create(2, 8));
  LogStream s;
  s.append(logimage::recordData(1, 3000));
  ASSERT_TRUE(log.write(s, Tail::Own));  // the older version at P
  const uint64_t second = s.append(logimage::recordData(2, 500));
  ASSERT_TRUE(log.write(s, Tail::Next));  // the newer at P + 1
  EXPECT_EQ(log.pageAt(0, true)->lsn(), s.last());
  EXPECT_EQ(log.decode().records.size(), 2u);

  // A torn newer copy (its first sector only) fails its checksum: the
  // older copy is taken, and the record the torn copy held is not read.
  // Without the checksum test the torn copy's header is believed.
  s.append(logimage::recordData(3, 2000));
  const Page newest = s.sealedPage(0);
  ASSERT_TRUE(log.writePage(newest, false, 512));
  logimage::Decoded d = log.decode();
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.end, second + 20 + 500);
  logimage::DecodeOptions unchecked;
  unchecked.checkSums = false;
  d = log.decode(unchecked);
  EXPECT_EQ(d.pages.at(0).used(), newest.used());
  EXPECT_NE(d.records.size(), 2u);

  // Both copies damaged: the page is reported and nothing of it is read.
  Page bad = newest;
  bad.b[2000] ^= 0xFF;
  ASSERT_TRUE(log.writePage(bad));
  ASSERT_TRUE(log.writePage(bad, true));
  d = log.decode();
  EXPECT_EQ(d.badPages, std::vector<uint64_t>{0});
  EXPECT_TRUE(d.records.empty());
}

TEST_F(LogImage, AHalfWrittenRecordEndsTheStreamBeforeIt) {
  LogDir log(logPath());
  ASSERT_TRUE(log.create(2, 8));
  LogStream s;
  s.append(logimage::recordData(1, 6000));
  const uint64_t cut = s.next();
  // The header promises 3000 bytes; 1000 are there.
  Bytes front = logimage::recordHeader(3000);
  const Bytes data = logimage::recordData(2, 1000);
  front.insert(front.end(), data.begin(), data.end());
  s.appendRaw(front, true);
  ASSERT_TRUE(log.write(s));
  const logimage::Decoded d = log.decode();
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.end, cut);
  EXPECT_TRUE(d.partial);
  EXPECT_EQ(d.partialBytes, 1020u);
}

TEST_F(LogImage, NothingBeyondADamagedPageIsRead) {
  // A torn multi-page write: page 1 damaged, page 2 landed whole.
  LogDir log(logPath());
  ASSERT_TRUE(log.create(2, 8));
  LogStream s;
  for (uint64_t id = 0; id < 6; ++id) s.append(logimage::recordData(id, 2000));
  ASSERT_TRUE(log.write(s));
  Page torn = s.sealedPage(4096);
  torn.b[3000] ^= 0x5A;
  ASSERT_TRUE(log.writePage(torn));
  const logimage::Decoded d = log.decode();
  EXPECT_EQ(d.badPages, std::vector<uint64_t>{4096});
  ASSERT_EQ(d.records.size(), 2u);  // the third runs into page 1
  EXPECT_EQ(d.end, s.records()[2].lsn);
  EXPECT_TRUE(d.partial);
}

TEST_F(LogImage, TheFollowingSlotOfAnExtentsLastPageIsTheNextExtentsFirst) {
  LogDir log(logPath());
  ASSERT_TRUE(log.create(2, 2));
  EXPECT_EQ(log.slotOf(4096, true)->file, log.extentFile(1));
  EXPECT_EQ(log.slotOf(4096, true)->page, 0u);
  // The last page of the last extent has no slot after it: the page
  // itself, as the page writer falls back to.
  EXPECT_EQ(log.slotOf(3 * 4096, true)->file, log.extentFile(1));
  EXPECT_EQ(log.slotOf(3 * 4096, true)->page, 1u);
  // Circular: page 4 is at extent 0's page 0 again.
  EXPECT_EQ(log.slotOf(4 * 4096)->file, log.extentFile(0));
  EXPECT_EQ(log.slotOf(4 * 4096)->page, 0u);
}

TEST_F(LogImage, TheLoggersReadersAcceptWhatTheImageWrites) {
  LogDir log(logPath());
  ASSERT_TRUE(log.create(3, 16, 1, 777));
  ASSERT_TRUE(log.setEnd(5000, 4999, false));
  HLFH r;
  vklpFileHandle h;
  vklpgihb(&h);
  ASSERT_EQ(vklpgolf(log.controlFile().c_str(), &r, &h), 0u);
  vklpgclf(&h);
  EXPECT_EQ(r.Sequence, 4);
  EXPECT_EQ(vklpLsnValue(r.Next), 5000u);
  EXPECT_EQ(vklpLsnValue(r.Last), 4999u);
  EXPECT_EQ(r.Flags & vklpLFH_WRITE_FIRST, 0u);
  EXPECT_EQ(r.ExtentCount, 3u);
  EXPECT_EQ(r.LogIdentity, 777u);
  EXPECT_EQ(r.Secondary, 1);

  for (u32 n = 0; n < 3; ++n) {
    LogExtentHeader x{};
    vklpFileHandle eh;
    vklpgixb(&eh);
    ASSERT_EQ(hpiOpenExtentFile(log.extentFile(n).c_str(), &x, &eh), 0u) << n;
    vklpgclf(&eh);
    EXPECT_EQ(x.Number, n);
    EXPECT_EQ(x.PagesFormatted, 16u);
    EXPECT_EQ(vklpLsnValue(x.FirstLsn), n * 16u * 4096);
    EXPECT_EQ(x.LogIdentity, 777u);
  }
  // And the product's page layout is the image's.
  LogStream s;
  s.append(logimage::recordData(9, 4200));
  const Page p = s.sealedPage(0);
  LogPage q;
  memcpy(&q, p.b.data(), sizeof q);
  EXPECT_EQ(q.BytesUsed, 4078);
  EXPECT_EQ(q.FirstRecordOffset, 14);
  EXPECT_EQ(vklpLsnValue(q.PageLsn), 4091u);
}

}  // namespace
