// Log reading and scanning on log directories written by the tests' own
// image writer (logimage.h), with a peer process in the log I/O program's
// place that opens the extents and serves the read requests through the
// page reader: random reads and scans byte-exact across pages and extents,
// from disk, from the read pages and from the write pages; the edge cases
// of reading; the recovery scan's repair of the tail page from its two
// slots, torn and damaged tails; reading below the active extents through
// the spare read extent.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coretest.h"
#include "logimage.h"
#include "reader_support.h"
#include "hlg.h"
#include "vklpcb.h"

namespace {

using logimage::Bytes;
using logimage::LogStream;
using logimage::Page;
using logimage::Tail;
using u64 = std::uint64_t;

constexpr u32 kRing = 8;         // log buffer pages
constexpr u32 kExtentPages = 8;  // pages per extent
constexpr u64 kExtentBytes = u64{kExtentPages} * 4096;

struct Read {
  u32 rc;
  u64 lsn;
  Bytes data;
};

class LogRead : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(logger_.create(name_, ring()), "");
    g_ = logger_.g;
    cb_ = logger_.cb;
    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("rd");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    log_ = std::make_unique<logimage::LogDir>(root_ + "/log/");
  }
  void TearDown() override {
    if (HasFailure() && getenv("VKM_SHOW_RECORDS") != nullptr) {
      printf("%s\n%s\n", vkmtest::readFile(coretest::recordFile(getpid())).c_str(),
             vkmtest::readFile(coretest::recordFile(peerPid_)).c_str());
    }
    stopPeer();
    if (!root_.empty()) vklodeletedir(root_.c_str());
    EXPECT_EQ(logger_.destroy(), 0u);
    sptest::SharedSubpool::TearDown();
  }

  // The logger started on the log directory: the control file read into
  // the control block, the peer holding the extents open.  A crashed start
  // is in recovery-scan mode, as the start after a crash leaves it.
  void start(bool crashed = false) {
    ASSERT_EQ(logger_.start(root_ + "/log/", crashed,
                            [](const std::string& subpool) {
                              return coretest::runProgram("vklr_io_peer", {subpool});
                            }),
              "");
    peerPid_ = logger_.peerPid;
  }
  void stopPeer() {
    const int status = logger_.stop();
    if (status != -1) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  LoggerLocalAnchor* user() { return logger_.user(); }
  // Log buffer pages.
  virtual u32 ring() const { return kRing; }

  // A log of three extents holding the stream's pages, its end in the
  // control file (a clean stop) or left at the start (a crash).
  void writeLog(const LogStream& s, Tail tail = Tail::Own, bool clean = true) {
    ASSERT_TRUE(log_->write(s, tail));
    if (clean) ASSERT_TRUE(log_->setEnd(s.next(), s.last(), true));
    else ASSERT_TRUE(log_->setEnd(14, 14, false));
  }
  void createLog(u32 extents = 3) { ASSERT_TRUE(log_->create(extents, kExtentPages, 1)); }

  Read read(LoggerLocalAnchor* u, u64 lsn, u16 length = 60000) {
    Read r{0, lsn, Bytes(length)};
    r.rc = hlgReadLogRecord(u, r.data.data(), length, 0, vklpMakeLsn(lsn));
    return r;
  }
  // Scans from start to the end: every record, and the code that ended.
  std::vector<Read> scan(LoggerLocalAnchor* u, u64 start, u32* ended) {
    std::vector<Read> out;
    *ended = hlgScanLogBegin(u, vklpMakeLsn(start), 0);
    if (*ended != 0) return out;
    for (;;) {
      Read r{0, 0, Bytes(60000)};
      LSN at{};
      r.rc = hlgScanLogRecord(u, r.data.data(), 60000, 0, &at);
      r.lsn = vklpLsnValue(at);
      if (r.rc != 0) {
        *ended = r.rc;
        break;
      }
      out.push_back(std::move(r));
    }
    EXPECT_EQ(hlgScanLogEnd(u), 0u);
    return out;
  }
  // The records of the stream come back whole: data and LSN.
  static void expectRecords(const std::vector<Read>& got, const std::vector<logimage::Record>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].lsn, want[i].lsn) << i;
      EXPECT_TRUE(std::equal(want[i].data.begin(), want[i].data.end(), got[i].data.begin())) << i;
    }
  }
  // Whether a read went to the log I/O program since the marker was set.
  void markRequests() { cb_->ReadRequest.PageCount = 0xDEAD; }
  bool requested() const { return cb_->ReadRequest.PageCount != 0xDEAD; }

  readtest::Logger logger_;
  LoggerGlobalAnchor* g_ = nullptr;
  VKLPDBCB* cb_ = nullptr;
  std::string root_;
  std::unique_ptr<logimage::LogDir> log_;
  int peerPid_ = 0;
};

// Sizes that end pages exactly, span pages and cross into the second and
// third extents.
LogStream mixedStream() {
  LogStream s;
  const size_t sizes[] = {4058, 0, 100, 9000, 1, 4077, 20000, 3, 30000, 7};
  for (size_t i = 0; i < std::size(sizes); ++i) s.append(logimage::recordData(i, sizes[i]));
  return s;
}

// ---------------------------------------------------------------------------
// Reads and scans.
// ---------------------------------------------------------------------------

TEST_F(LogRead, EveryRecordReadsBackByteExactFromDisk) {
  createLog();
  const LogStream s = mixedStream();
  ASSERT_GT(s.next(), 2 * kExtentBytes);
  writeLog(s);
  start();
  LoggerLocalAnchor* u = user();
  for (const logimage::Record& want : s.records()) {
    const Read r = read(u, want.lsn);
    ASSERT_EQ(r.rc, 0u) << want.lsn;
    EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), r.data.begin())) << want.lsn;
  }
}

TEST_F(LogRead, LsnsThatHoldNoRecordStart) {
  createLog();
  const LogStream s = mixedStream();
  writeLog(s);
  start();
  LoggerLocalAnchor* u = user();
  const int endRecords = coretest::recordsWithProbe(getpid(), 7, 1);
  struct Case {
    const char* what;
    u64 lsn;
  } cases[] = {
      {"inside a record", s.records()[3].lsn + 5},
      {"inside a record's header", s.records()[2].lsn + 4},
      {"a page header", 2 * 4096 + 3},
      {"the end of the log", s.next()},
      {"beyond the end", s.next() + 100},
      {"far beyond", 1ull << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(u, c.lsn).rc, hrcE_LOG_RECD_NOT_FOUND);
  }
  // Only the end of the log itself is recorded as "past end".
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), 7, 1), endRecords + 1);
  // A bad parameter is refused before anything is read.
  Bytes b(8);
  EXPECT_EQ(hlgReadLogRecord(u, b.data(), 8, 1, vklpMakeLsn(14)), hrcE_BAD_PARAMETER);
  EXPECT_EQ(hlgReadLogRecord(nullptr, b.data(), 8, 0, vklpMakeLsn(14)), hrcE_BAD_PARAMETER);
}

TEST_F(LogRead, ARecordLongerThanTheBufferIsTruncated) {
  createLog();
  const LogStream s = mixedStream();
  writeLog(s);
  start();
  LoggerLocalAnchor* u = user();
  const logimage::Record& big = s.records()[3];  // 9000 bytes, over three pages
  Read r = read(u, big.lsn, 10);
  EXPECT_EQ(r.rc, hrcW_LOG_RECD_TRUNCATED);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), big.data.begin()));

  // A scan returns it again without flag 1, and steps past it with it.
  ASSERT_EQ(hlgScanLogBegin(u, vklpMakeLsn(big.lsn), 0), 0u);
  Bytes small(10);
  LSN at{};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hlgScanLogRecord(u, small.data(), 10, 0, &at), hrcW_LOG_RECD_TRUNCATED);
    EXPECT_EQ(vklpLsnValue(at), big.lsn);
  }
  EXPECT_EQ(hlgScanLogRecord(u, small.data(), 10, 1, &at), hrcW_LOG_RECD_TRUNCATED);
  EXPECT_EQ(hlgScanLogRecord(u, small.data(), 10, 0, &at), 0u);
  EXPECT_EQ(vklpLsnValue(at), s.records()[4].lsn);
  EXPECT_EQ(hlgScanLogEnd(u), 0u);
}

TEST_F(LogRead, AScanReturnsEveryRecordInOrderAndEndsAtTheEnd) {
  createLog();
  const LogStream s = mixedStream();
  writeLog(s);
  start();
  LoggerLocalAnchor* u = user();
  u32 ended = 0;
  const std::vector<Read> got = scan(u, 14, &ended);
  EXPECT_EQ(ended, hrcI_END_OF_LOG);
  expectRecords(got, s.records());
  // The record after one that ends a page's data area is at its last
  // byte's LSN + 19.
  EXPECT_EQ(got[1].lsn, 4091u + 19);
  // A scan from the middle, and one at the end of the log.
  const std::vector<Read> tail = scan(u, s.records()[6].lsn, &ended);
  EXPECT_EQ(ended, hrcI_END_OF_LOG);
  EXPECT_EQ(tail.size(), s.records().size() - 6);
  EXPECT_EQ(hlgScanLogBegin(u, vklpMakeLsn(s.next()), 0), hrcE_LOG_RECD_NOT_FOUND);
}

TEST_F(LogRead, OneScanAtATimeInTheQueueManager) {
  createLog();
  const LogStream s = mixedStream();
  writeLog(s);
  start();
  LoggerLocalAnchor* first = user();
  LoggerLocalAnchor* second = user();
  Bytes b(5000);
  LSN at{};
  EXPECT_EQ(hlgScanLogRecord(first, b.data(), 5000, 0, &at), hrcE_SCAN_NOT_ACTIVE);
  EXPECT_EQ(hlgScanLogEnd(first), hrcE_SCAN_NOT_ACTIVE);
  EXPECT_EQ(hlgScanLogBegin(first, vklpMakeLsn(14), 1), hrcE_BAD_PARAMETER);
  // A start inside a record fails and leaves no scan open.
  EXPECT_EQ(hlgScanLogBegin(first, vklpMakeLsn(20), 0), hrcE_LOG_RECD_NOT_FOUND);
  EXPECT_EQ(g_->State & vklpSTATE_SCAN_ACTIVE, 0u);

  ASSERT_EQ(hlgScanLogBegin(first, vklpMakeLsn(14), 0), 0u);
  EXPECT_EQ(hlgScanLogBegin(first, vklpMakeLsn(14), 0), hrcE_SCAN_ALREADY_ACTIVE);
  EXPECT_EQ(hlgScanLogBegin(second, vklpMakeLsn(14), 0), hrcE_SCAN_ALREADY_ACTIVE);
  EXPECT_EQ(hlgScanLogRecord(second, b.data(), 5000, 0, &at), hrcE_SCAN_NOT_ACTIVE);
  EXPECT_EQ(hlgScanLogRecord(first, b.data(), 5000, 0, &at), 0u);
  EXPECT_EQ(hlgScanLogEnd(first), 0u);
  EXPECT_EQ(hlgScanLogEnd(first), hrcE_SCAN_NOT_ACTIVE);
  // Once it is closed the other user may scan.
  EXPECT_EQ(hlgScanLogBegin(second, vklpMakeLsn(14), 0), 0u);
  EXPECT_EQ(hlgScanLogEnd(second), 0u);
}

TEST_F(LogRead, RecentRecordsComeFromTheWritePagesAndRepeatsFromTheReadPages) {
  createLog();
  const LogStream s = mixedStream();
  // The last two pages are still only in the write pages: the ring holds
  // them in pages 0 and 1, the fill cursor on the partial one.
  const u64 last = logimage::pageStart(s.last());
  ASSERT_TRUE(log_->write(s, Tail::None));
  for (u64 p : {last - 4096, last}) ASSERT_TRUE(log_->writePage(*log_->slotOf(p), Page{}));
  ASSERT_TRUE(log_->setEnd(s.next(), s.last(), true));
  start();
  cb_->Hardened = cb_->Written = vklpMakeLsn(s.sealedPage(last - 8192).lsn());
  memcpy(vklpBufferPage(cb_, 4), s.sealedPage(last - 4096).b.data(), 4096);
  memcpy(vklpBufferPage(cb_, 5), s.pages().at(last).b.data(), 4096);
  cb_->FillCursor = 1;
  LoggerLocalAnchor* u = user();

  // Records that end in the ring: the one wholly there needs no disk read,
  // one that begins on disk reads only its first pages.
  for (auto it = s.records().rbegin(); it != s.records().rend(); ++it) {
    SCOPED_TRACE(it->lsn);
    markRequests();
    const Read r = read(u, it->lsn);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_TRUE(std::equal(it->data.begin(), it->data.end(), r.data.begin()));
    if (it->lsn > vklpLsnValue(cb_->Hardened)) {
      EXPECT_FALSE(requested());
    }
    if (it->lsn < last - 8192) break;
  }
  // An old record read twice: the second time from the read pages.
  const logimage::Record& old = s.records()[2];
  ASSERT_EQ(read(u, old.lsn).rc, 0u);
  markRequests();
  const Read again = read(u, old.lsn);
  ASSERT_EQ(again.rc, 0u);
  EXPECT_TRUE(std::equal(old.data.begin(), old.data.end(), again.data.begin()));
  EXPECT_FALSE(requested());
}

// ---------------------------------------------------------------------------
// The recovery scan.
// ---------------------------------------------------------------------------

// A stream whose tail page gets several versions: the records of the
// first version, then more in the same page.
struct TailVersions {
  LogStream early, late;
  u64 tail = 0;  // start of the tail page
};
TailVersions tailVersions() {
  TailVersions t;
  for (uint64_t id = 0; id < 6; ++id) t.early.append(logimage::recordData(id, 3000));
  t.late = t.early;
  t.late.append(logimage::recordData(100, 400));
  t.late.append(logimage::recordData(101, 300));
  t.tail = logimage::pageStart(t.late.last());
  EXPECT_EQ(t.tail, logimage::pageStart(t.early.last()));
  return t;
}

class RecoveryScan : public LogRead {
 protected:
  // A new log of three extents for the next case of a table.
  void freshLog() {
    TearDown();
    SetUp();
    createLog();
  }
  // Scans from the start as the restart does and checks that the log has
  // left recovery: writable, its end where the records end.
  std::vector<Read> recover(u32* ended) {
    LoggerLocalAnchor* u = user();
    std::vector<Read> got = scan(u, 14, ended);
    EXPECT_EQ(*ended, hrcI_END_OF_LOG);
    EXPECT_EQ(g_->State & vklpSTATE_CRASH_RECOVERY, 0u);
    EXPECT_EQ(cb_->RecoveryState, 0u);
    EXPECT_EQ(cb_->Flags & vklpCB_RECOVERY_BITS, 0u);
    return got;
  }
  // The end of the log as the control block has it: next LSN, last LSN
  // and the end-of-log position.
  void expectEnd(const LogStream& s) {
    EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), s.next());
    EXPECT_EQ(vklpLsnValue(cb_->Lfh.Last), s.last());
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), s.last());
    const u64 page = logimage::pageStart(s.next()) / 4096;
    EXPECT_EQ(cb_->EndExtentIndex, page / kExtentPages);
    EXPECT_EQ(cb_->EndPage, page % kExtentPages);
  }
  // The older version of the page that starts at page written to both its
  // slots, the newer one torn 512 bytes into it over its own slot, in a
  // crashed log: a tear the checksum cannot see.  The recovery scan then
  // ends the log at the older version's end.  The page the tear left.
  Page recoverFromAnUnseenTear(const LogStream& early, const LogStream& late, u64 page) {
    Page seen = early.sealedPage(page);
    const Page newer = late.sealedPage(page);
    std::copy(newer.b.begin(), newer.b.begin() + 512, seen.b.begin());
    EXPECT_TRUE(seen.sealed());
    EXPECT_TRUE(log_->write(early, Tail::Both));
    EXPECT_TRUE(log_->writePage(newer, false, 512));
    EXPECT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    expectRecords(recover(&ended), early.records());
    expectEnd(early);
    return seen;
  }
  // The tail page taken back as the current write page.
  void expectTailPage(const LogStream& s) {
    const LogPage* p = vklpBufferPage(cb_, 4);
    const Page want = s.pages().at(logimage::pageStart(s.last()));
    EXPECT_EQ(p->BytesUsed, want.used());
    EXPECT_EQ(vklpLsnValue(p->PageLsn), want.lsn());
    EXPECT_EQ(memcmp(p->Data, want.data(), want.used()), 0);
    EXPECT_EQ(p->Flags & vklpPAGE_STALE, 0);
    EXPECT_EQ(cb_->FillCursor, 0);
  }
};

TEST_F(RecoveryScan, ATailPageAtItsOwnSlotEndsTheLog) {
  createLog();
  const TailVersions t = tailVersions();
  writeLog(t.late, Tail::Own, false);
  start(true);
  // Reading before the recovery scan is a misuse of the log.
  cb_->Flags &= ~vklpCB_RECOVERY_SCAN;
  EXPECT_EQ(read(user(), 14).rc, xecSTOP_ALL);
  cb_->Flags |= vklpCB_RECOVERY_SCAN;

  u32 ended = 0;
  expectRecords(recover(&ended), t.late.records());
  expectEnd(t.late);
  expectTailPage(t.late);
  EXPECT_EQ(cb_->TailPageState, 1u);
  EXPECT_NE(cb_->Flags & vklpCB_PARTIAL_TAIL, 0u);
  // Afterwards the log reads normally.
  const Read r = read(user(), t.late.records()[2].lsn);
  EXPECT_EQ(r.rc, 0u);
}

TEST_F(RecoveryScan, NothingWrittenSinceTheRestartPointEndsTheScanAtOnce) {
  // The scan opens at the end itself, and its first record call ends the
  // recovery: otherwise such a log could never become writable.
  createLog();
  ASSERT_TRUE(log_->setEnd(14, 14, false));
  start(true);
  u32 ended = 0;
  EXPECT_TRUE(recover(&ended).empty());
  EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), 14u);
  EXPECT_EQ(cb_->EndPage, 0u);
  // A scan of a running log at its end is refused as before.
  EXPECT_EQ(hlgScanLogBegin(user(), vklpMakeLsn(14), 0), hrcE_LOG_RECD_NOT_FOUND);
}

TEST_F(RecoveryScan, ARestartPointAtTheEndLeavesTheTailPageToBeContinued) {
  // A checkpoint moved the restart point (and the head, unless an older
  // transaction holds it) to the end of the log, then the queue manager
  // died: no record follows the scan's start.  The records below it stay,
  // the tail page is taken back, and the next record goes on in it at the
  // old end (not into a new page that claims LSNs of the old one).
  struct Case {
    const char* what;
    size_t lastBytes;  // data of the last record, after one of 3000
    bool olderHead;    // the head stays at the log's start (an older transaction)
  } cases[] = {{"inside a page", 500, false},
               {"the last record fills its page", 4078 - 3020 - 20, false},
               {"inside a page, head below", 500, true},
               {"the last record fills its page, head below", 4078 - 3020 - 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    LogStream s;
    s.append(logimage::recordData(1, 3000));
    s.append(logimage::recordData(2, c.lastBytes));
    writeLog(s, Tail::Own, false);
    ASSERT_TRUE(log_->update([&](logimage::Control& l) {
      l.restart = s.next();
      if (!c.olderHead) l.head = s.next();
    }));
    start(true);
    cb_->Capacity = cb_->Peak = 3 * kExtentPages * 4078 - 4078;
    g_->UsableBytesOfLog = cb_->Capacity;
    LoggerLocalAnchor* u = user();
    u32 ended = 0;
    EXPECT_TRUE(scan(u, s.next(), &ended).empty());
    EXPECT_EQ(ended, hrcI_END_OF_LOG);
    EXPECT_EQ(g_->State & vklpSTATE_CRASH_RECOVERY, 0u);
    EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), s.next());
    EXPECT_EQ(vklpLsnValue(cb_->Lfh.Last), s.last());
    if (s.pages().at(logimage::pageStart(s.last())).used() < 4078) expectTailPage(s);

    const Bytes next = logimage::recordData(3, 2000);
    const void* parts[] = {next.data()};
    const u32 lengths[] = {static_cast<u32>(next.size())};
    LSN at{};
    ASSERT_EQ(hlgWriteLogRecord(u, 1, parts, lengths, hlgWRITE_FORCE, 0, &at), 0u);
    EXPECT_EQ(vklpLsnValue(at), s.next());
    LogStream all = s;
    all.append(next);
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.badPages.empty());
    ASSERT_EQ(d.records.size(), all.records().size());
    EXPECT_EQ(d.records.back().lsn, s.next());
    EXPECT_EQ(d.records.back().data, next);
    EXPECT_EQ(d.end, all.next());
  }
}

// The tail page's slots after a crash, and what the scan makes of them.
struct TailCase {
  const char* what;
  std::function<void(logimage::LogDir&, const TailVersions&)> damage;
  bool lateSurvives;  // the late records come back (else only the early)
  u32 tailState;
  bool ownSlotHoldsIt;  // the own slot holds the chosen copy afterwards
};

TEST_F(RecoveryScan, TheTailPageIsTakenFromTheBetterOfItsTwoSlots) {
  // A torn write: only the first sector of the page reached the slot.
  auto torn = [](logimage::LogDir& log, const Page& p, bool following) {
    ASSERT_TRUE(log.writePage(p, following, 512));
  };
  const TailCase cases[] = {
      {"newer copy only in the next slot",
       [](logimage::LogDir& log, const TailVersions& t) {
         ASSERT_TRUE(log.write(t.early, Tail::Own));
         ASSERT_TRUE(log.write(t.late, Tail::Next));
       },
       true, 2, false},
      {"torn newer copy in the next slot",
       [&](logimage::LogDir& log, const TailVersions& t) {
         ASSERT_TRUE(log.write(t.early, Tail::Own));
         torn(log, t.late.sealedPage(t.tail), true);
       },
       false, 1, true},
      {"torn own slot, sound older copy in the next",
       [&](logimage::LogDir& log, const TailVersions& t) {
         ASSERT_TRUE(log.write(t.early, Tail::Both));
         torn(log, t.late.sealedPage(t.tail), false);
       },
       false, 1, true},
      {"torn own slot, sound newer copy in the next",
       [&](logimage::LogDir& log, const TailVersions& t) {
         ASSERT_TRUE(log.write(t.early, Tail::Own));
         ASSERT_TRUE(log.write(t.late, Tail::Next));
         LogStream later = t.late;
         later.append(logimage::recordData(200, 100));
         torn(log, later.sealedPage(t.tail), false);
       },
       true, 1, true},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    const TailVersions t = tailVersions();
    c.damage(*log_, t);
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    const LogStream& want = c.lateSurvives ? t.late : t.early;
    expectRecords(recover(&ended), want.records());
    expectEnd(want);
    expectTailPage(want);
    EXPECT_EQ(cb_->TailPageState, c.tailState);
    if (c.ownSlotHoldsIt) {
      const Page own = *log_->pageAt(t.tail);
      EXPECT_TRUE(own.sealed());
      EXPECT_EQ(own.used(), want.pages().at(t.tail).used());
    }
    // The image's decoder agrees with what the scan found.
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(d.end, want.next());
  }
}

TEST_F(RecoveryScan, ATearTheChecksumCannotSeeEndsTheLogAtTheOlderVersion) {
  // The page checksum is an XOR of words, so a tear passes it when the new
  // header differs from the old one in bits that cancel: here the bytes
  // used and the page LSN's low half both change by 0x0808.  The bytes
  // past the tear are the older version's, its records whole and zeros
  // after them: the scan must end the log at the older version's end (the
  // records only in the newer version were never acknowledged), not call
  // the log damaged.
  createLog();
  LogStream early;
  early.append(logimage::recordData(1, 1018));
  LogStream late = early;
  late.append(logimage::recordData(2, 2020));
  ASSERT_EQ(early.pages().at(0).used(), 1038);
  ASSERT_EQ(late.pages().at(0).used(), 3078);
  recoverFromAnUnseenTear(early, late, 0);
  // The next record goes on at the older version's end.
  cb_->Capacity = cb_->Peak = 3 * kExtentPages * 4078 - 4078;
  g_->UsableBytesOfLog = cb_->Capacity;
  const Bytes next = logimage::recordData(3, 500);
  const void* parts[] = {next.data()};
  const u32 lengths[] = {static_cast<u32>(next.size())};
  LSN at{};
  ASSERT_EQ(hlgWriteLogRecord(user(), 1, parts, lengths, hlgWRITE_FORCE, 0, &at), 0u);
  EXPECT_EQ(vklpLsnValue(at), early.next());
  const logimage::Decoded d = log_->decode();
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records.back().data, next);
}

// The same kind of tear in a page that the newer version filled, and
// that is the last page of one of the scan's batches: the log reader has
// not looked past it when the scan meets the bad header, and the next
// batch, which holds nothing of the log, shows that the log ends there.
TEST_F(RecoveryScan, ATearTheChecksumCannotSeeInTheLastPageOfABatchEndsTheLogThere) {
  constexpr u32 kHalf = kRing / 2;
  createLog();
  // Pages 0 .. kHalf - 2 filled by a record each; the last page of the
  // batch holds 2022 bytes in the older version and is full in the newer
  // (bytes used 2022 and 4078, page LSNs ending in 2035 and 4091, both
  // differ by 0x0808).
  LogStream early;
  for (u32 i = 0; i + 1 < kHalf; ++i) early.append(logimage::recordData(i, 4078 - 20));
  early.append(logimage::recordData(10, 2022 - 20));
  const u64 last = u64{kHalf - 1} * 4096;
  ASSERT_EQ(early.pages().at(last).used(), 2022);
  LogStream late = early;
  late.append(logimage::recordData(11, 3000));
  ASSERT_EQ(late.pages().at(last).used(), 4078);
  EXPECT_TRUE(recoverFromAnUnseenTear(early, late, last).full());
  // Cut on disk: the page's own slot holds the older version's bytes.
  const Page p = *log_->pageAt(last);
  EXPECT_TRUE(p.sealed());
  EXPECT_EQ(p.lsn(), early.last());
  const logimage::Decoded d = log_->decode();
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.records.size(), early.records().size());
}

// The tail page's versions alternate between its two slots, so the slot a
// write goes to holds the version before the one in the other slot.  A
// tear the checksum cannot see leaves the new header over that older
// version's bytes: the copy claims more than the other, but its records
// break off where the older version ended.  Every record of the version in
// the other slot was acknowledged, and the scan takes that copy.  The
// versions are the first page's; each case's torn one and the one two
// before it have bytes used whose change cancels in the checksum (1038 and
// 3078, 2022 and 4078: the bytes used and the page LSN's low half both
// change by 0x0808).
TEST_F(RecoveryScan, AnUnseenTearOverTheVersionBeforeLastLeavesTheOtherSlotsCopy) {
  struct Case {
    const char* what;
    std::vector<u32> records;  // data bytes of each version's new record
  };
  const Case cases[] = {
      {"partial, over its own slot", {1018, 1000, 1000}},
      {"partial, over the slot after it", {98, 900, 1000, 1000}},
      {"filled, over its own slot", {2002, 1000, 3000}},
      {"filled, over the slot after it", {500, 1482, 1000, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    // The versions as the page writer places them: the first in both
    // slots, then the slot after it and its own in turn; the last torn 512
    // bytes into its slot.
    std::vector<LogStream> v;
    LogStream s;
    for (size_t k = 0; k < c.records.size(); ++k) {
      s.append(logimage::recordData(k, c.records[k]));
      v.push_back(s);
    }
    const size_t n = v.size();
    const Page torn = v[n - 1].sealedPage(0), older = v[n - 3].sealedPage(0);
    Page seen = older;
    std::copy(torn.b.begin(), torn.b.begin() + 512, seen.b.begin());
    ASSERT_TRUE(seen.sealed());
    ASSERT_GT(seen.used(), v[n - 2].pages().at(0).used());
    for (size_t k = 0; k + 1 < n; ++k) {
      const Page p = v[k].sealedPage(0);
      if (k % 2 == 0) {
        ASSERT_TRUE(log_->writePage(p, false));
      }
      if (k == 0 || k % 2 == 1) {
        ASSERT_TRUE(log_->writePage(p, true));
      }
    }
    ASSERT_TRUE(log_->writePage(torn, (n - 1) % 2 == 1, 512));
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    const LogStream& want = v[n - 2];
    expectRecords(recover(&ended), want.records());
    expectEnd(want);
    // The image's decoder takes the same copy.
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(d.end, want.next());
    EXPECT_EQ(d.records.size(), want.records().size());
  }
}

TEST_F(RecoveryScan, AFinalFullCopyInTheNextSlotIsWrittenToItsOwn) {
  // The tail page filled; its full version reached the next slot only
  // (DoubleWrite writes it there first).  The record that fills it ends
  // the page, so nothing is half written.
  createLog();
  LogStream early;
  early.append(logimage::recordData(1, 3000));
  LogStream late = early;
  late.append(logimage::recordData(2, 4078 - 3020 - 20));
  ASSERT_EQ(late.pages().at(0).used(), 4078);
  ASSERT_TRUE(log_->write(early, Tail::Own));
  ASSERT_TRUE(log_->writePage(late.sealedPage(0), true));
  ASSERT_TRUE(log_->setEnd(14, 14, false));
  start(true);
  u32 ended = 0;
  expectRecords(recover(&ended), late.records());
  EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), late.next());
  EXPECT_EQ(cb_->EndPage, 1u);
  const Page own = *log_->pageAt(0);
  EXPECT_TRUE(own.full());
  EXPECT_TRUE(own.sealed());
  EXPECT_EQ(cb_->TailPageState, 0u);
}

TEST_F(RecoveryScan, ADamagedPageWithoutAGoodCopyEndsTheLogBeforeIt) {
  // Records end exactly at the page boundary before the damaged page, as
  // a torn SingleWrite tail or a torn pair of copies leaves it.
  struct Case {
    const char* what;
    bool copyDamaged;  // the next slot holds a damaged copy too
  } cases[] = {{"SingleWrite: torn tail, nothing in the next slot", false},
               {"both copies damaged", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    LogStream s;
    s.append(logimage::recordData(1, 4058));  // fills page 0
    s.append(logimage::recordData(2, 4058));  // fills page 1
    LogStream lost = s;
    lost.append(logimage::recordData(3, 6000));
    ASSERT_TRUE(log_->write(s));
    // The page after the damaged one landed whole: it lies beyond the end
    // and must not come back once the log grows over it again.
    ASSERT_TRUE(log_->writePage(lost.sealedPage(3 * 4096)));
    Page torn = lost.sealedPage(2 * 4096);
    torn.b[600] ^= 0x55;
    ASSERT_TRUE(log_->writePage(torn));
    if (c.copyDamaged) {
      torn.b[701] ^= 0x55;  // another byte lane: the XOR does not cancel
      ASSERT_TRUE(log_->writePage(torn, true));
    }
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    expectRecords(recover(&ended), s.records());
    EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), s.next());
    const Page beyond = *log_->pageAt(3 * 4096);
    EXPECT_TRUE(std::all_of(beyond.b.begin(), beyond.b.end(), [](uint8_t b) { return b == 0; }));
    // Both pages are reported, each with its dump (by every pass of the
    // scan that meets them: the scan's start reads ahead as well).
    EXPECT_GE(coretest::recordsWithProbe(peerPid_, fn11::vklpgarl, 0x16), 1);
    EXPECT_GE(coretest::recordsWithProbe(peerPid_, fn11::vklpgarl, 0x2b), 1);
    EXPECT_GE(coretest::recordsWithProbe(peerPid_, fn11::vklpgarl, 0x2c), 1);
  }
}

// The write-integrity modes as the control block's flag word has them.
struct IntegrityMode {
  const char* name;
  u32 flags;
  bool writesNextSlot;  // versions of the tail page go to the slot after it too
};
const IntegrityMode kModes[] = {
    {"DoubleWrite", 0, true},
    {"TripleWrite", vklpCB_WRITE_INTEGRITY_A, true},
    {"SingleWrite", vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B, false},
};

TEST_F(RecoveryScan, AHalfWrittenRecordIsCutFromBothSlotsAndTheLogGoesOnThere) {
  // The record before the cut one ends with its page's data area when
  // 20 + 100 + 20 + before bytes fill it.
  constexpr size_t kFillsPage = 4078 - 140;
  constexpr size_t kNone = ~size_t{0};  // no complete record before it
  struct Where {
    const char* what;
    size_t before;  // data bytes of the complete record before it
    size_t front;   // data bytes of the cut record that reached the disk
  } wheres[] = {{"within the tail page", 1000, 1500},
                {"from the full page before it", 2500, 1500},
                // The cut record begins its page: nothing of the log is left
                // in that page, and the tail is the full page before it.
                {"at the start of the tail page", kFillsPage, 1500},
                {"at the start of a page it fills", kFillsPage, 4078 - 20},
                // No page before it: the front stays in the page until the
                // first write after recovery, which goes to that slot.
                {"the log's first record", kNone, 4078 - 20}};
  for (const IntegrityMode& mode : kModes) {
    for (const Where& w : wheres) {
      SCOPED_TRACE(std::string(mode.name) + ", " + w.what);
      TearDown();
      SetUp();
      createLog();
      LogStream s;
      if (w.before != kNone) {
        s.append(logimage::recordData(1, 100));
        s.append(logimage::recordData(2, w.before));
      }
      const u64 cut = s.next();
      // The header promises 6000 bytes; the front reached the disk.
      Bytes front = logimage::recordHeader(6000);
      const Bytes data = logimage::recordData(3, w.front);
      front.insert(front.end(), data.begin(), data.end());
      LogStream torn = s;
      torn.appendRaw(front, true);
      ASSERT_TRUE(log_->write(torn, Tail::Both));
      ASSERT_TRUE(log_->setEnd(14, 14, false));
      start(true);
      cb_->Flags |= mode.flags;
      cb_->Capacity = cb_->Peak = 3 * kExtentPages * 4078 - 4078;
      g_->UsableBytesOfLog = cb_->Capacity;

      u32 ended = 0;
      expectRecords(recover(&ended), s.records());
      EXPECT_EQ(vklpLsnValue(cb_->Lfh.Next), cut);
      // Gone from the disk: the page of the cut record's start holds only
      // what comes before it, in its own slot and (where the mode writes
      // there) in the one after; nothing when the record began the page.
      const u64 page = logimage::pageStart(cut);
      const bool beginsPage = cut - page == 14;
      for (bool following : {false, true}) {
        if (w.before == kNone) break;
        if (following && !mode.writesNextSlot && !beginsPage) continue;
        const Page p = *log_->pageAt(page, following);
        if (beginsPage) {
          EXPECT_EQ(p.used(), 0u) << following;
          continue;
        }
        EXPECT_TRUE(p.sealed()) << following;
        EXPECT_EQ(p.lsn(), cut - 1) << following;
      }
      logimage::Decoded d = log_->decode();
      if (w.before != kNone) {
        EXPECT_EQ(d.end, cut) << d.pages.size() << " pages, " << d.badPages.size() << " bad, "
                              << d.records.size() << " records " << d.error;
        EXPECT_FALSE(d.partial);
      }

      // The log is writable again: a forced record follows the old end.
      const Bytes next = logimage::recordData(4, 2000);
      const void* parts[] = {next.data()};
      const u32 lengths[] = {static_cast<u32>(next.size())};
      LSN at{};
      ASSERT_EQ(hlgWriteLogRecord(user(), 1, parts, lengths, hlgWRITE_FORCE, 0, &at),
                0u);
      EXPECT_EQ(vklpLsnValue(at), cut);
      d = log_->decode();
      ASSERT_EQ(d.records.size(), s.records().size() + 1);
      EXPECT_EQ(d.records.back().lsn, cut);
      EXPECT_EQ(d.records.back().data, next);
    }
  }
}

// The recovery scan reads batches of half the ring into its two halves in
// turn, the peer reading the next batch ahead while the reader takes the
// records of the one before.  Logs of many batches, their end in different
// places against the batches: every record back, the end where it is.
TEST_F(RecoveryScan, EveryRecordComesBackWhereverTheEndFallsAmongTheBatches) {
  constexpr u32 kHalf = kRing / 2;
  auto fullPages = [](u32 pages) {
    LogStream s;
    for (u32 i = 0; i < pages; ++i) s.append(logimage::recordData(i, 4078 - 20));
    return s;
  };
  struct Case {
    const char* what;
    LogStream want;              // the records that come back, and the end
    std::function<void(logimage::LogDir&, const LogStream&)> write;
    size_t first;                // the record the scan starts at
  };
  std::vector<Case> cases;
  {
    // Ends in page 10, in the third batch: read ahead during the second.
    LogStream s;
    for (u32 i = 0; i < 14; ++i) s.append(logimage::recordData(i, 3000));
    EXPECT_EQ(logimage::pageStart(s.last()) / 4096, 2 * kHalf + 2);
    cases.push_back({"inside a page of a batch read ahead", s,
                     [](logimage::LogDir& log, const LogStream& s) { ASSERT_TRUE(log.write(s)); },
                     0});
  }
  cases.push_back({"full pages up to a batch's end, nothing after",
                   fullPages(2 * kHalf),
                   [](logimage::LogDir& log, const LogStream& s) { ASSERT_TRUE(log.write(s)); }, 0});
  cases.push_back({"batches across an extent's end, from a start in page 2",
                   fullPages(3 * kHalf + 1),
                   [](logimage::LogDir& log, const LogStream& s) { ASSERT_TRUE(log.write(s)); }, 2});
  {
    // The last page of the second batch, then a record only partly
    // written that runs into the third.
    LogStream s = fullPages(2 * kHalf - 1);
    s.append(logimage::recordData(50, 3000));
    cases.push_back({"a half-written record from one batch into the next", s,
                     [](logimage::LogDir& log, const LogStream& s) {
                       Bytes front = logimage::recordHeader(20000);
                       const Bytes data = logimage::recordData(51, 3000);
                       front.insert(front.end(), data.begin(), data.end());
                       LogStream torn = s;
                       torn.appendRaw(front, true);
                       ASSERT_GT(logimage::pageStart(torn.last()), logimage::pageStart(s.last()));
                       ASSERT_TRUE(log.write(torn, Tail::Both));
                     },
                     0});
  }
  {
    // The tail page in the third batch, its newer version torn in its own
    // slot, the older one sound in both.
    LogStream early = fullPages(2 * kHalf + 1);
    early.append(logimage::recordData(60, 1000));
    cases.push_back({"a torn tail page in a batch read ahead", early,
                     [](logimage::LogDir& log, const LogStream& early) {
                       ASSERT_TRUE(log.write(early, Tail::Both));
                       LogStream late = early;
                       late.append(logimage::recordData(61, 1000));
                       ASSERT_TRUE(log.writePage(late.sealedPage(logimage::pageStart(late.last())),
                                                 false, 512));
                     },
                     0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    c.write(*log_, c.want);
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    const std::vector<Read> got = scan(user(), c.want.records()[c.first].lsn, &ended);
    EXPECT_EQ(ended, hrcI_END_OF_LOG);
    EXPECT_EQ(g_->State & vklpSTATE_CRASH_RECOVERY, 0u);
    const std::vector<logimage::Record> want(c.want.records().begin() + c.first,
                                             c.want.records().end());
    expectRecords(got, want);
    expectEnd(c.want);
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(d.end, c.want.next());
    EXPECT_FALSE(d.partial);
    EXPECT_TRUE(d.badPages.empty()) << d.badPages.size();
  }
}

// A ring wider than what the log I/O program reads ahead of a batch: the
// batch's front comes from the pages read ahead, its rest from the disk
// when it is asked for.  The end in either part, and a record only partly
// written across the two: every record back, the end where it is.
class WideRingRecoveryScan : public RecoveryScan {
 protected:
  static constexpr u32 kWide = 80;
  static constexpr u32 kExtents = 20;  // 160 pages: two batches
  u32 ring() const override { return kWide; }
};

TEST_F(WideRingRecoveryScan, EveryRecordComesBackWhetherTheEndWasReadAheadOrNot) {
  // The second batch: pages 80 to 159, of them 80 to 143 read ahead.
  auto fullPages = [](u32 pages) {
    LogStream s;
    for (u32 i = 0; i < pages; ++i) s.append(logimage::recordData(i, 4078 - 20));
    return s;
  };
  auto withTail = [&](u32 pages) {
    LogStream s = fullPages(pages);
    s.append(logimage::recordData(70, 3000));
    return s;
  };
  struct Case {
    const char* what;
    LogStream want;
    bool torn;  // a record only partly written follows want
  } cases[] = {{"the tail page among the pages read ahead", withTail(100), false},
               {"the tail page among the pages read when asked for", withTail(150), false},
               {"a half-written record from the pages read ahead into the rest",
                withTail(142), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    createLog(kExtents);
    if (c.torn) {
      Bytes front = logimage::recordHeader(20000);
      const Bytes data = logimage::recordData(51, 6000);
      front.insert(front.end(), data.begin(), data.end());
      LogStream torn = c.want;
      torn.appendRaw(front, true);
      ASSERT_EQ(logimage::pageStart(torn.last()) / 4096, 144u);
      ASSERT_TRUE(log_->write(torn, Tail::Both));
    } else {
      ASSERT_TRUE(log_->write(c.want, Tail::Both));
    }
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    expectRecords(recover(&ended), c.want.records());
    expectEnd(c.want);
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(d.end, c.want.next());
    EXPECT_FALSE(d.partial);
    EXPECT_TRUE(d.badPages.empty()) << d.badPages.size();
  }
}

TEST_F(RecoveryScan, WhatWasReadAheadServesOnlyTheNextRequest) {
  // The peer reads the next batch ahead after answering one; a page of
  // that batch then changes on disk.  Any request in between (here the
  // close of the spare extent, as a scan's end sends it), or a read of
  // other pages, must leave the batch to be read again as it is now:
  // damaged, nothing good in the slot after it, the log ends before it.
  constexpr u32 kHalf = kRing / 2;
  struct Case {
    const char* what;
    u32 between;     // a request sent between the two reads (0: none)
    bool readAtEnd;  // a read of the pages after the log's end in between
  } cases[] = {{"another request in between", vklpREQUEST_CLOSE_SPARE, false},
               {"a read of other pages in between", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLog();
    LogStream s;
    for (u32 i = 0; i < 3 * kHalf; ++i) s.append(logimage::recordData(i, 4078 - 20));
    writeLog(s, Tail::Own, false);
    start(true);
    auto readBatch = [&](u64 lsn, u32 target) {
      vklpReadRequest& q = cb_->ReadRequest;
      q.ReadLsn = vklpMakeLsn(lsn);
      q.PageCount = kHalf;
      q.TargetPage = target;
      q.ValidPages = 0;
      return vklpgpst(cb_, vklpREQUEST_READ);
    };
    ASSERT_EQ(readBatch(14, vklpREAD_PAGES), 0u);
    ASSERT_EQ(cb_->ReadRequest.ValidPages, kHalf);
    if (c.between != 0) {
      ASSERT_EQ(vklpgpst(cb_, c.between), 0u);
    }
    Page p = s.sealedPage(u64{kHalf} * 4096);
    p.b[700] ^= 0x55;
    ASSERT_TRUE(log_->writePage(p));
    if (c.readAtEnd) {
      // Nothing there: the end, and no batch after it to read ahead.
      ASSERT_EQ(readBatch(14 + u64{3 * kHalf} * 4096, vklpREAD_PAGES), 0u);
      ASSERT_EQ(cb_->ReadRequest.ValidPages, 0u);
      cb_->Flags &= ~vklpCB_READER_AT_END;
    }
    ASSERT_EQ(readBatch(14 + u64{kHalf} * 4096, vklpREAD_PAGES + kHalf), 0u);
    EXPECT_EQ(cb_->ReadRequest.ValidPages, 0u);
    EXPECT_NE(cb_->Flags & vklpCB_READER_AT_END, 0u);
    EXPECT_GE(coretest::recordsWithProbe(peerPid_, fn11::vklpgarl, 0x16), 1);
  }
}

// A ring of 128 pages or more is read in batches of half of it, into its
// two halves in turn, the peer reading the next batch straight into the
// half the reader is not using.  Logs of several batches, their end in
// different places against them: every record back byte-exact (a batch
// read ahead over the one the reader is taking would show), the end where
// it is.
class HalvedRingRecoveryScan : public RecoveryScan {
 protected:
  static constexpr u32 kHalvedRing = 128;
  static constexpr u32 kHalf = kHalvedRing / 2;
  static constexpr u32 kExtents = 32;  // 256 pages: four batches
  u32 ring() const override { return kHalvedRing; }
  void freshLongLog() {
    TearDown();
    SetUp();
    createLog(kExtents);
  }
  static LogStream fullPages(u32 pages) {
    LogStream s;
    for (u32 i = 0; i < pages; ++i) s.append(logimage::recordData(i, 4078 - 20));
    return s;
  }
};

TEST_F(HalvedRingRecoveryScan, EveryRecordComesBackWhereverTheEndFallsAmongTheHalves) {
  enum class After { kNothing, kHalfWrittenRecord, kTornNewerTail };
  // Records of 3000 bytes up to page 150: the third batch, read ahead into
  // the first half while the reader took the second.
  LogStream across;
  for (u32 i = 0; logimage::pageStart(across.next()) / 4096 < 150; ++i)
    across.append(logimage::recordData(i, 3000));
  ASSERT_EQ(logimage::pageStart(across.last()) / 4096 / kHalf, 2u);
  // The second batch's last page partial, or the third batch's first page.
  LogStream endOfSecond = fullPages(2 * kHalf - 1), inThird = fullPages(2 * kHalf + 1);
  endOfSecond.append(logimage::recordData(50, 3000));
  inThird.append(logimage::recordData(60, 1000));
  const struct Case {
    const char* what;
    const LogStream want;  // the records that come back, and the end
    After after;           // what the log holds beyond them
    size_t first;          // the record the scan starts at
  } cases[] = {
      {"records across pages, the end in a batch read ahead", across, After::kNothing, 0},
      {"full pages up to the second half's end", fullPages(2 * kHalf), After::kNothing, 0},
      {"three and a half batches, from a start in page 2", fullPages(3 * kHalf + kHalf / 2),
       After::kNothing, 2},
      {"a half-written record from the second half into the first", endOfSecond,
       After::kHalfWrittenRecord, 0},
      {"a torn newer version of a tail page read ahead", inThird, After::kTornNewerTail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshLongLog();
    LogStream onDisk = c.want;
    if (c.after == After::kHalfWrittenRecord) {
      Bytes front = logimage::recordHeader(20000);
      const Bytes data = logimage::recordData(51, 3000);
      front.insert(front.end(), data.begin(), data.end());
      onDisk.appendRaw(front, true);
      ASSERT_GT(logimage::pageStart(onDisk.last()) / 4096, 2 * kHalf - 1);
    }
    ASSERT_TRUE(log_->write(onDisk, c.after == After::kNothing ? Tail::Own : Tail::Both));
    if (c.after == After::kTornNewerTail) {
      LogStream late = c.want;
      late.append(logimage::recordData(61, 1000));
      ASSERT_TRUE(log_->writePage(late.sealedPage(logimage::pageStart(late.last())), false, 512));
    }
    ASSERT_TRUE(log_->setEnd(14, 14, false));
    start(true);
    u32 ended = 0;
    expectRecords(scan(user(), c.want.records()[c.first].lsn, &ended),
                  {c.want.records().begin() + c.first, c.want.records().end()});
    EXPECT_EQ(ended, hrcI_END_OF_LOG);
    EXPECT_EQ(g_->State & vklpSTATE_CRASH_RECOVERY, 0u);
    expectEnd(c.want);
    const logimage::Decoded d = log_->decode();
    EXPECT_EQ(std::make_tuple(d.end, d.partial, d.badPages.size()),
              std::make_tuple(c.want.next(), false, size_t{0}));
  }
}

TEST_F(HalvedRingRecoveryScan, WhatWasReadAheadIntoTheOtherHalfServesOnlyTheNextRequest) {
  // The peer reads the second batch into the second half after answering
  // the first; page 3 of it then changes on disk.  A request in between
  // (the close of the spare extent, as a scan's end sends it), or a read of
  // other pages, must have the batch read again as it is now: damaged,
  // nothing good in the slot after it, the log ends before it.
  const LogStream s = fullPages(3 * kHalf);
  for (const bool otherPages : {false, true}) {
    SCOPED_TRACE(otherPages ? "a read of other pages in between" : "another request in between");
    freshLongLog();
    writeLog(s, Tail::Own, false);
    start(true);
    vklpReadRequest& q = cb_->ReadRequest;
    const auto ask = [&](u32 batch, u32 target) {
      q = vklpReadRequest{};
      q.ReadLsn = vklpMakeLsn(14 + u64{batch} * kHalf * 4096);
      q.PageCount = kHalf;
      q.TargetPage = target;
      return vklpgpst(cb_, vklpREQUEST_READ);
    };
    ASSERT_EQ(ask(0, vklpREAD_PAGES), 0u);
    ASSERT_EQ(q.ValidPages, kHalf);
    if (!otherPages) {
      ASSERT_EQ(vklpgpst(cb_, vklpREQUEST_CLOSE_SPARE), 0u);
    }
    Page changed = s.sealedPage(u64{kHalf + 3} * 4096);
    changed.b[700] ^= 0x55;
    ASSERT_TRUE(log_->writePage(changed));
    if (otherPages) {
      // Past the end: nothing there, and no batch after it to read ahead.
      ASSERT_EQ(ask(3, vklpREAD_PAGES), 0u);
      ASSERT_EQ(q.ValidPages, 0u);
      cb_->Flags &= ~vklpCB_READER_AT_END;
    }
    ASSERT_EQ(ask(1, vklpREAD_PAGES + kHalf), 0u);
    EXPECT_EQ(q.ValidPages, 3u);
    EXPECT_NE(cb_->Flags & vklpCB_READER_AT_END, 0u);
    EXPECT_GE(coretest::recordsWithProbe(peerPid_, fn11::vklpgarl, 0x16), 1);
  }
}

// ---------------------------------------------------------------------------
// A circular log's head moving on while a scan reads.
// ---------------------------------------------------------------------------

// The scan's read passes the check against the head, then the head moves
// past it and the extent that held the record is reclaimed (moved to the
// end of the list, to be written again) before the log I/O program serves
// the read.  The record is no longer kept: the scan ends as a read below
// the head does (log damaged), and a random read finds no record, as the
// test of the head would have had it a moment later.  (The page reader
// took the LSN for one of a linear log's extents left behind and looked
// for an extent file numbered by it.)
TEST_F(LogRead, AReadOvertakenByTheReclaimOfACircularLogsExtentFindsNoRecord) {
  // A log on its third lap: its LSNs no longer name its extent files.
  constexpr u64 kBase = 2 * 3 * kExtentBytes;
  createLog();
  for (u32 n = 0; n < 3; ++n) {
    logimage::ExtentHeader h = *logimage::readExtentHeader(log_->extentFile(n));
    h.firstLsn = kBase + n * kExtentBytes;
    for (int slot = 0; slot < 2; ++slot) {
      h.sequence = static_cast<uint16_t>(10 + (slot == 0 ? 1 : 0));
      const Bytes r = h.encode();
      ASSERT_TRUE(logimage::writeAt(log_->extentFile(n), slot * 4096, r.data(), r.size()));
    }
  }
  LogStream s(kBase + 14);
  for (uint64_t id = 0; id < 9; ++id) s.append(logimage::recordData(id, 5000));
  ASSERT_GT(s.next(), kBase + kExtentBytes);
  ASSERT_TRUE(log_->update([&](logimage::Control& c) {
    c.base = kBase;
    c.head = c.restart = kBase + 14;
  }));
  writeLog(s);
  start();
  LoggerLocalAnchor* u = user();
  // Records of the first extent, not yet in the read pages.
  const logimage::Record& scanned = s.records()[1];
  const logimage::Record& read1 = s.records()[3];
  ASSERT_LT(read1.lsn + 5000, kBase + kExtentBytes);
  ASSERT_EQ(hlgScanLogBegin(u, vklpMakeLsn(scanned.lsn), 0), 0u);
  for (u32 i = 0; i < vklpREAD_PAGES; ++i) memset(vklpBufferPage(cb_, i), 0, vklpPAGE_SIZE);

  // The log I/O program held while the reads are asked for.
  ASSERT_EQ(kill(peerPid_, SIGSTOP), 0);
  Bytes scanBuffer(6000), readBuffer(6000);
  u32 scanRc = 0, readRc = 0;
  LSN at{};
  markRequests();
  std::thread scan([&] { scanRc = hlgScanLogRecord(u, scanBuffer.data(), 6000, 0, &at); });
  EXPECT_TRUE(vkmtest::waitFor([&] { return requested(); }));
  // The head moves into the second extent and the first is reclaimed, as
  // the log I/O program's reclaim leaves the control block.
  {
    EXPECT_EQ(xcsRequestMutexSemFn(&cb_->ControlStateLock.Mutex, -1), 0u);
    HLFH& l = cb_->Lfh;
    l.Head = vklpMakeLsn(kBase + kExtentBytes + 14);
    l.Base = vklpMakeLsn(kBase + kExtentBytes);
    const u32 first = l.Extents[0];
    const HSHMEMB handle = cb_->Extents[0];
    for (u32 i = 0; i + 1 < l.ExtentCount; ++i) {
      l.Extents[i] = l.Extents[i + 1];
      cb_->Extents[i] = cb_->Extents[i + 1];
    }
    l.Extents[l.ExtentCount - 1] = first;
    cb_->Extents[l.ExtentCount - 1] = handle;
    l.OldestExtent = l.Extents[0];
    xcsReleaseMutexSemFn(&cb_->ControlStateLock.Mutex);
  }
  EXPECT_EQ(kill(peerPid_, SIGCONT), 0);
  scan.join();
  EXPECT_EQ(scanRc, hrcE_LOG_DAMAGED) << std::hex << scanRc;
  EXPECT_EQ(hlgScanLogEnd(u), 0u);

  // A random read the same way, with the head moved back for its check.
  ASSERT_EQ(xcsRequestMutexSemFn(&cb_->ControlStateLock.Mutex, -1), 0u);
  cb_->Lfh.Head = vklpMakeLsn(kBase + 14);
  xcsReleaseMutexSemFn(&cb_->ControlStateLock.Mutex);
  ASSERT_EQ(kill(peerPid_, SIGSTOP), 0);
  markRequests();
  std::thread reader([&] {
    readRc = hlgReadLogRecord(u, readBuffer.data(), 6000, 0, vklpMakeLsn(read1.lsn));
  });
  EXPECT_TRUE(vkmtest::waitFor([&] { return requested(); }));
  EXPECT_EQ(xcsRequestMutexSemFn(&cb_->ControlStateLock.Mutex, -1), 0u);
  cb_->Lfh.Head = vklpMakeLsn(kBase + kExtentBytes + 14);
  xcsReleaseMutexSemFn(&cb_->ControlStateLock.Mutex);
  EXPECT_EQ(kill(peerPid_, SIGCONT), 0);
  reader.join();
  EXPECT_EQ(readRc, hrcE_LOG_RECD_NOT_FOUND) << std::hex << readRc;
  // Nothing of the log's files was opened as a spare extent.
  EXPECT_EQ(memcmp(&cb_->SpareReadExtent, &NULL_HSHMEMB, sizeof(HSHMEMB)), 0);
}

// ---------------------------------------------------------------------------
// Below the active extents: the spare read extent.
// ---------------------------------------------------------------------------

TEST_F(LogRead, RecordsBelowTheActiveExtentsAreReadFromTheSpareExtent) {
  ASSERT_TRUE(log_->create(4, kExtentPages, 0, 4242, true));
  LogStream s;
  for (uint64_t id = 0; id < 14; ++id) s.append(logimage::recordData(id, 5000));
  ASSERT_GT(s.next(), 2 * kExtentBytes);
  ASSERT_TRUE(log_->write(s));
  // Extents 0 and 1 have left the list; their files are still there.
  ASSERT_TRUE(log_->update([&](logimage::Control& c) {
    c.next = s.next();
    c.last = s.last();
    c.extents = {2, 3};
    c.oldestExtent = 2;
    c.base = 2 * kExtentBytes;
  }));
  start();
  LoggerLocalAnchor* u = user();
  // The first record that begins in [from, to).
  const auto within = [&](u64 from, u64 to) {
    for (const logimage::Record& r : s.records())
      if (r.lsn >= from && r.lsn < to) return r;
    ADD_FAILURE() << "no record in " << from << ".." << to;
    return logimage::Record{};
  };
  const auto inExtent = [&](u64 extent) {
    return within(extent * kExtentBytes, (extent + 1) * kExtentBytes);
  };
  for (u64 extent : {1, 0, 2}) {
    SCOPED_TRACE(extent);
    const logimage::Record want = inExtent(extent);
    const Read r = read(u, want.lsn);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), r.data.begin()));
  }
  // The spare extent is closed when a scan ends.
  ASSERT_EQ(hlgScanLogBegin(u, vklpMakeLsn(inExtent(1).lsn), 0), 0u);
  Bytes b(6000);
  LSN at{};
  EXPECT_EQ(hlgScanLogRecord(u, b.data(), 6000, 0, &at), 0u);
  EXPECT_NE(memcmp(&cb_->SpareReadExtent, &NULL_HSHMEMB, sizeof(HSHMEMB)), 0);
  EXPECT_EQ(hlgScanLogEnd(u), 0u);
  EXPECT_EQ(memcmp(&cb_->SpareReadExtent, &NULL_HSHMEMB, sizeof(HSHMEMB)), 0);

  // An extent whose file is gone holds no record any more; one that starts
  // above the LSN asked for is reported to the operator.
  // (Records not read before: the read pages may still hold those.)
  ASSERT_EQ(unlink(log_->extentFile(0).c_str()), 0);
  EXPECT_EQ(read(u, within(4 * 4096, 5 * 4096).lsn).rc, hrcE_LOG_RECD_NOT_FOUND);
  logimage::ExtentHeader h = *logimage::readExtentHeader(log_->extentFile(1));
  h.firstLsn += 4 * 4096;
  for (int slot = 0; slot < 2; ++slot) {
    h.sequence = static_cast<uint16_t>(10 + (slot == 0 ? 1 : 0));
    const Bytes r = h.encode();
    ASSERT_TRUE(logimage::writeAt(log_->extentFile(1), slot * 4096, r.data(), r.size()));
  }
  EXPECT_EQ(read(u, within(kExtentBytes + 3 * 4096, kExtentBytes + 4 * 4096).lsn).rc,
            hrcE_LOG_RECD_NOT_FOUND);
  std::string errors;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vkmtest::dataRoot()))
    if (f.path().filename() == "KTLERR01.LOG") errors += vkmtest::readFile(f.path().string());
  EXPECT_NE(errors.find("KTL6774"), std::string::npos);
  EXPECT_NE(errors.find("S0000001.LOG"), std::string::npos);
}

}  // namespace

namespace {

// A control file lists 64 extents at most: one whose count says more
// describes a log larger than it can hold.  The scan refuses it as a
// damaged log with a first-failure record that names the count and the
// limit, at the scan's start and however the log was left.
TEST_F(LogRead, ALogOfMoreExtentsThanTheControlFileCanListIsRefusedNamingTheLimit) {
  createLog(64);
  LogStream s;
  for (uint64_t id = 0; id < 4; ++id) s.append(logimage::recordData(id, 3000));
  writeLog(s, Tail::Own, false);
  // Both copies of the control file count one extent more than they list.
  u8 count[4];
  logimage::putU32(count, 65);
  for (u64 slot = 0; slot < 2; ++slot) {
    ASSERT_TRUE(logimage::writeAt(log_->controlFile(), slot * 4096 + 92, count, sizeof count));
  }
  start(true);
  LoggerLocalAnchor* u = user();
  u32 ended = 0;
  const std::vector<Read> got = scan(u, 14, &ended);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ended, hrcE_LOG_DAMAGED);
  const std::string records = vkmtest::readFile(coretest::recordFile(getpid()));
  EXPECT_NE(records.find("65"), std::string::npos) << records;
  EXPECT_NE(records.find("64"), std::string::npos) << records;
}

}  // namespace
