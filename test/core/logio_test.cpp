// The log I/O program ktlhasmx with a started circular log: the answers to
// request codes it does not know and to every request after a failure,
// the clean stop with the clean-stop flag, the end and the head, the tail
// page taken back at the next start and appended to in every
// write-integrity mode, the group-commit waits and time-outs, a killed
// ktlhasmx that must not leave committers waiting, and the page writer's
// figures on request.  Files are checked with the test tree's own log
// decoder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "coretest.h"
#include "aln.h"
#include "hlg.h"
#include "ktlxlfs.h"
#include "logimage.h"
#include "vklpcb.h"
#include "zll.h"
#include "zsl.h"

namespace {

using logimage::LogDir;
using logimage::LogStream;
using logimage::Tail;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class LogIo : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    session_ = std::make_unique<LSAB>();
    memset(session_.get(), 0, sizeof(LSAB));
    labpSessionAnchor = session_.get();
    logPath_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("log") + "/";
    ASSERT_EQ(mkdir(logPath_.c_str(), 0770), 0);
    config_ = alnDEFAULT_HCFG;
    config_.PrimaryFiles = 2;
    config_.SecondaryFiles = 1;
    config_.FilePages = 16;
    config_.BufferPages = 8;
    HCFG create = config_;
    ASSERT_EQ(hlgCreateLog(name_.c_str(), "", logPath_.c_str(), &create), 0u);
  }
  void TearDown() override {
    if (started_ && !users_.empty()) setActiveUsers(static_cast<u32>(users_.size()));
    for (LoggerLocalAnchor* l : users_) hlgTerminate(l);
    users_.clear();
    if (started_) {
      EXPECT_EQ(hlgStopLog(name_.c_str(), ""), 0u);
    }
    hlgDeleteLog(name_.c_str(), "", logPath_.c_str());
    labpSessionAnchor = nullptr;
    vklz_krcbp = nullptr;
    sptest::SharedSubpool::TearDown();
  }

  // Starts the log with the test tree's ktlhasmx; the start's result.
  u32 start() {
    HCFG c = config_;
    const u32 rc = hlgStartLog(name_.c_str(), "", logPath_.c_str(), VKM_TEST_BINARY_DIR "/bin/", &c);
    started_ = rc == 0 || rc == hrcI_CRASH_REC_REQUIRED;
    return rc;
  }
  u32 stop() {
    if (!users_.empty()) setActiveUsers(static_cast<u32>(users_.size()));
    for (LoggerLocalAnchor* l : users_) hlgTerminate(l);
    users_.clear();
    started_ = false;
    return hlgStopLog(name_.c_str(), "");
  }
  // Group commit on: W waiters, D discounted users, both request
  // time-outs of the program.
  void groupCommit(u16 waiters, u16 discounted, u16 timeoutMs) {
    config_.GroupCommitWaiters = waiters;
    config_.DiscountedUsers = discounted;
    config_.ShortTimeout = config_.LongTimeout = timeoutMs;
  }
  // Attaches this process as a logger user.
  void attach() {
    LoggerLocalAnchor* l = nullptr;
    ASSERT_EQ(hlgInitialise(name_.c_str(), "", &l), 0u);
    users_.push_back(l);
  }
  // The active users that group commit counts, as if users - 1 more were
  // attached beside this one.
  void setActiveUsers(u32 users) {
    xcsRequestMutexSemFn(&vklz_krcbp->AnchorMutex.Mutex, -1);
    vklz_krcbp->ActiveUsers = users;
    xcsReleaseMutexSemFn(&vklz_krcbp->AnchorMutex.Mutex);
  }
  VKLPDBCB* cb() { return static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock)); }
  // A request as every requester makes it: under the I/O request lock.
  u32 request(u32 code) {
    EXPECT_EQ(xcsRequestMutexSemFn(&cb()->IoRequestLock.Mutex, -1), 0u);
    const u32 rc = vklpgpst(cb(), code);
    xcsReleaseMutexSemFn(&cb()->IoRequestLock.Mutex);
    return rc;
  }
  i32 logIoPid() { return static_cast<i32>(session_->Helpers[zllSLOT_LOG_IO].ProcessId); }
  logimage::Control control() {
    auto c = logimage::readControl(logPath_ + "ktlhlctl.lfh");
    EXPECT_TRUE(c.has_value());
    return c.value_or(logimage::Control{});
  }
  // What the page writer does before its first page write after a start:
  // the control file on disk loses the clean-stop flag, so that a crash
  // from then on makes the next start a crash restart.  Written through a
  // handle of this process into the slot the program writes next.
  void clearCleanStopOnDisk() {
    vklpFileHandle h;
    vklpgihb(&h);
    HLFH copy;
    ASSERT_EQ(vklpgolf((logPath_ + vklpCONTROL_FILE).c_str(), &copy, &h), 0u);
    copy.Flags &= ~vklpLFH_WRITE_FIRST;
    ASSERT_EQ(vklpgulf(&copy, &h), 0u);
    vklpgclf(&h);
    xcsGuard<vklpDamagingLock> guard(cb(), cb()->ControlStateLock);
    cb()->Lfh.Flags &= ~vklpLFH_WRITE_FIRST;
  }

  // Forces a record of n data bytes with the decoder's contents for id.
  LSN force(uint64_t id, size_t n, logimage::Bytes* data = nullptr) {
    const logimage::Bytes d = logimage::recordData(id, n);
    const void* part = d.data();
    const u32 length = static_cast<u32>(d.size());
    LSN lsn{};
    EXPECT_EQ(hlgWriteLogRecord(users_.at(0), 1, &part, &length, hlgWRITE_FORCE, 0, &lsn), 0u);
    if (data != nullptr) *data = d;
    return lsn;
  }

  // The records forced so far, in order, and their data.
  std::vector<LSN> lsns_;
  std::vector<logimage::Bytes> data_;
  void forceMany(size_t count, size_t bytes) {
    for (size_t i = 0; i < count; ++i) {
      logimage::Bytes d;
      lsns_.push_back(force(data_.size() + 1, bytes, &d));
      data_.push_back(d);
    }
  }
  // Unforced records of n bytes until one has taken the fill cursor round
  // to the ring's start: that record's LSN (0 when none did, or one failed).
  LSN appendUntilWrap(size_t n) {
    VKLPDBCB* c = cb();
    for (u32 i = 0; i < 2 * config_.BufferPages; ++i) {
      const u32 before = __atomic_load_n(&c->FillCursor, __ATOMIC_ACQUIRE);
      const logimage::Bytes d = logimage::recordData(data_.size() + 1, n);
      const void* part = d.data();
      const u32 length = static_cast<u32>(d.size());
      LSN lsn{};
      if (hlgWriteLogRecord(users_.at(0), 1, &part, &length, 0, 0, &lsn) != 0) break;
      lsns_.push_back(lsn);
      data_.push_back(d);
      if (__atomic_load_n(&c->FillCursor, __ATOMIC_ACQUIRE) < before) return lsn;
    }
    return LSN{};
  }
  // A started log with one user, the ring's pages below the fill cursor
  // written (two forced records of n bytes), and the I/O request lock held
  // by this thread, as a committer's request holds it for a whole write.
  void readyToWrap(size_t n) {
    ASSERT_EQ(start(), 0u);
    attach();
    forceMany(2, n);
    ASSERT_TRUE(programWaitsForARequest()) << "the log I/O program did not come back to its wait";
    ASSERT_EQ(xcsRequestMutexSemFn(&cb()->IoRequestLock.Mutex, -1), 0u);
  }
  // The log I/O program is back at its wait for a request, past its look
  // at promises after the last one, so that a promise this test leaves
  // open stays open: the program sleeps on the request area's event.
  bool programWaitsForARequest() {
    const long long end = nowMs() + 10000;
    for (;;) {
      void* p = nullptr;
      if (xcsHQCtoPTRFn(&cb()->RequestArea.Event, &p) == 0 && p != nullptr &&
          xlsAtomic(static_cast<xlsEventCell*>(p)->Sleepers).load() > 0) {
        return true;
      }
      if (nowMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // appendUntilWrap in a thread of its own while this one holds the I/O
  // request lock: true when it returned within 3 seconds (it waited for no
  // write), *target then the write target it left.  Otherwise *left is
  // waited for once the lock has been given back.
  bool wrapsWithoutWaiting(size_t n, std::uint64_t* target, std::future<LSN>* left) {
    VKLPDBCB* c = cb();
    *target = 0;
    *left = std::async(std::launch::async, [this, n] { return appendUntilWrap(n); });
    if (left->wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
    const LSN wrapping = left->get();
    EXPECT_NE(vklpLsnValue(wrapping), 0u) << "no record wrapped the ring";
    EXPECT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    *target = vklpLsnValue(c->WriteTarget);
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
    EXPECT_GT(*target, vklpLsnValue(wrapping)) << "the write target takes the full pages";
    return true;
  }
  // Every record forced is on disk, byte-exact, in order, and nothing else.
  void expectAllOnDisk(const logimage::Decoded& got) {
    ASSERT_EQ(got.records.size(), lsns_.size());
    for (size_t i = 0; i < lsns_.size(); ++i) {
      EXPECT_EQ(got.records[i].lsn, vklpLsnValue(lsns_[i])) << "record " << i;
      EXPECT_EQ(got.records[i].data, data_[i]) << "record " << i;
    }
    EXPECT_TRUE(got.badPages.empty());
  }

  std::unique_ptr<LSAB> session_;
  std::string logPath_;
  HCFG config_{};
  bool started_ = false;
  std::vector<LoggerLocalAnchor*> users_;
};

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------

TEST_F(LogIo, RequestCodesItDoesNotKnowAreAnsweredWithZero) {
  ASSERT_EQ(start(), 0u);
  attach();
  for (u32 code : {2u, 7u, 8u, 11u, 255u, 0x10000u}) {
    EXPECT_EQ(request(code), 0u) << "code " << code;
    EXPECT_EQ(cb()->PostedError, 0u) << "code " << code;
  }
  // The program still serves: nothing to close, and a clean stop.
  EXPECT_EQ(request(vklpREQUEST_CLOSE_SPARE), 0u);
  EXPECT_EQ(cb()->RecoveryState, 0u);
  EXPECT_EQ(stop(), 0u);
  EXPECT_TRUE(control().flags & 1u);
}

TEST_F(LogIo, AfterAFailureEveryRequestButStopIsAnsweredBadLogAndTheStopIsNotClean) {
  ASSERT_EQ(start(), 0u);
  attach();
  clearCleanStopOnDisk();
  // What a failed page write leaves behind.
  cb()->RecoveryState = hrcE_VKLP_BADLOG;
  for (u32 code : {1u, 3u, 5u, 6u, 9u, 10u, 2u, 7u}) {
    EXPECT_EQ(request(code), hrcE_VKLP_BADLOG) << "code " << code;
    EXPECT_EQ(cb()->PostedError, 0u) << "taken by the requester, code " << code;
    // The area the next write request waits on holds no answer yet: its
    // requester waits for its own.
    EXPECT_EQ(xcsWaitEventSem(cb()->WriteDone[cb()->FlipIndex & 1].Event, 0), xecL_W_TIMEOUT)
        << "code " << code;
  }
  // Request 4 is still served: the program ends and the stop completes,
  // but the log is not marked clean, so the next start recovers.
  EXPECT_EQ(stop(), 0u);
  EXPECT_FALSE(control().flags & 1u);
  EXPECT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
}

// A read request whose target and count, as any process of the queue
// manager could write them, add up past the buffer only when they wrap:
// refused, and nothing is read into memory beyond the buffer.
TEST_F(LogIo, AReadRequestBeyondTheBufferIsRefusedEvenWhenItsSumWraps) {
  ASSERT_EQ(start(), 0u);
  attach();
  const i32 pid = logIoPid();
  ASSERT_GT(pid, 0);
  struct Case {
    u32 target, count;
  } cases[] = {{0xFFFFFFF0u, 0x20u}, {vklpREAD_PAGES, 0xFFFFFFFFu}, {vklpREAD_PAGES, 0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    cb()->ReadRequest.TargetPage = c.target;
    cb()->ReadRequest.PageCount = c.count;
    EXPECT_NE(request(vklpREQUEST_READ), 0u);
    cb()->PostedError = 0;
    EXPECT_EQ(kill(pid, 0), 0) << "the log I/O program died";
  }
}

TEST_F(LogIo, CleanStopSetsTheCleanStopFlagAndTheNextStartIsClean) {
  ASSERT_EQ(start(), 0u);
  attach();
  clearCleanStopOnDisk();
  ASSERT_FALSE(control().flags & 1u);
  const i32 pid = logIoPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stop(), 0u);
  const logimage::Control c = control();
  EXPECT_TRUE(c.flags & 1u);
  EXPECT_EQ(c.head, c.restart);
  EXPECT_NE(kill(pid, 0), 0) << "the program has ended";
  EXPECT_EQ(start(), 0u);
}

// The clean stop writes the control file with the flag, the end of the
// log and the head: the restart point, or the oldest transaction when it is
// older.  Every forced record is on disk as it was written.
class CleanStopHead : public LogIo, public ::testing::WithParamInterface<bool> {};

TEST_P(CleanStopHead, RecordsTheEndAndTheHeadAfterForcedWrites) {
  const bool withTransaction = GetParam();
  LogDir dir(logPath_);
  ASSERT_EQ(start(), 0u);
  attach();
  forceMany(3, 700);
  const std::vector<LSN>& lsn = lsns_;
  // A head never moves back: the transaction first, then the checkpoint.
  if (withTransaction) {
    ASSERT_EQ(hlgSetLogRestartLSN(users_[0], hlgRESTART_OLDEST_TRANSACTION, lsn[1]), 0u);
  }
  ASSERT_EQ(hlgSetLogRestartLSN(users_[0], hlgRESTART_CHECKPOINT, lsn[2]), 0u);
  LSN next{};
  ASSERT_EQ(hlgQueryNextLSN(users_[0], &next), 0u);
  EXPECT_EQ(stop(), 0u);
  const logimage::Control c = control();
  EXPECT_TRUE(c.flags & 1u);
  EXPECT_EQ(c.next, vklpLsnValue(next));
  EXPECT_EQ(c.head, vklpLsnValue(withTransaction ? lsn[1] : lsn[2]));
  const logimage::Decoded got = dir.decode();
  expectAllOnDisk(got);
  EXPECT_EQ(got.end, c.next);
}

INSTANTIATE_TEST_SUITE_P(Oldest, CleanStopHead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "OlderTransaction" : "NoTransaction";
                         });

// A stop after a crash restart, before the recovery scan has reached the
// end, closes the extents only: the log stays to be recovered.
TEST_F(LogIo, StopBeforeRecoveryLeavesTheLogToBeRecovered) {
  LogDir dir(logPath_);
  ASSERT_TRUE(dir.load());
  ASSERT_TRUE(dir.setEnd(dir.control().next, dir.control().last, false));
  ASSERT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
  EXPECT_EQ(stop(), 0u);
  EXPECT_FALSE(control().flags & 1u);
  EXPECT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
}

// After a clean stop the restart takes the partly filled tail page back:
// the next record follows the old end in the same page, and the page's old
// bytes are still on disk after the new write, in every write-integrity
// mode.
class CleanRestart : public LogIo, public ::testing::WithParamInterface<u16> {};

TEST_P(CleanRestart, AppendsContinueInTheTailPage) {
  config_.WriteIntegrity = GetParam();
  LogDir dir(logPath_);
  ASSERT_EQ(start(), 0u);
  attach();
  forceMany(3, 1500);
  LSN end{};
  ASSERT_EQ(hlgQueryNextLSN(users_[0], &end), 0u);
  ASSERT_NE(vklpLsnValue(end) % 4096, 14u) << "the tail page holds data";
  ASSERT_EQ(stop(), 0u);

  ASSERT_EQ(start(), 0u);
  attach();
  forceMany(1, 300);
  EXPECT_EQ(vklpLsnValue(lsns_[3]), vklpLsnValue(end)) << "the log goes on at its old end";
  ASSERT_EQ(stop(), 0u);
  expectAllOnDisk(dir.decode());
}

INSTANTIATE_TEST_SUITE_P(Modes, CleanRestart,
                         ::testing::Values(alnWRITE_DOUBLE, alnWRITE_SINGLE, alnWRITE_TRIPLE),
                         [](const ::testing::TestParamInfo<u16>& i) {
                           return std::string(i.param == alnWRITE_DOUBLE   ? "DoubleWrite"
                                              : i.param == alnWRITE_SINGLE ? "SingleWrite"
                                                                           : "TripleWrite");
                         });

// ---------------------------------------------------------------------------
// The tail page after a clean stop.
// ---------------------------------------------------------------------------

struct TailCase {
  const char* name;
  std::vector<size_t> records;  // data bytes of each record
  Tail where;                   // where the partial tail page lies on disk
  u32 tailState;                // expected tail-page state
  bool partialPending;          // expected bit 0x10
  bool kept;                    // the tail page is the current write page
};

class TailPage : public LogIo, public ::testing::WithParamInterface<TailCase> {};

TEST_P(TailPage, IsTakenBackIntoTheWriteRingWithItsBytes) {
  const TailCase& t = GetParam();
  LogDir dir(logPath_);
  ASSERT_TRUE(dir.load());
  LogStream stream(dir.control().next);
  for (size_t i = 0; i < t.records.size(); ++i) {
    stream.append(logimage::recordData(i + 1, t.records[i]));
  }
  if (t.where == Tail::Next) {
    // The page writer's first version of a tail page goes to its own
    // slot P; a later one, the newest, to P + 1.
    LogStream older(dir.control().next);
    for (size_t i = 0; i + 1 < t.records.size(); ++i) {
      older.append(logimage::recordData(i + 1, t.records[i]));
    }
    ASSERT_TRUE(dir.write(older, Tail::Own));
  }
  ASSERT_TRUE(dir.write(stream, t.where));
  ASSERT_TRUE(dir.setEnd(stream.next(), stream.last(), true));

  ASSERT_EQ(start(), 0u);
  attach();
  VKLPDBCB* c = cb();
  const uint64_t extentBytes = uint64_t{dir.control().extentPages} * 4096;
  const uint64_t tailStart = logimage::pageStart(stream.next() - 1);
  EXPECT_EQ(c->EndExtentIndex, tailStart / extentBytes);
  EXPECT_EQ(c->EndPage, tailStart % extentBytes / 4096);
  EXPECT_EQ(c->FillCursor, 0u);
  EXPECT_EQ(c->TailPageState, t.tailState);
  EXPECT_EQ((c->Flags & vklpCB_PARTIAL_TAIL) != 0, t.partialPending);
  // Used: the data bytes from the base to the next record.
  const uint64_t d = stream.next() - dir.control().base;
  EXPECT_EQ(c->Used, d % 4096 - 14 + d / 4096 * 4078);
  const auto* ring = static_cast<const LogPage*>(vklpResolve(&c->LogBuffer)) + 4;
  if (t.kept) {
    const logimage::Page want = stream.pages().at(tailStart);
    EXPECT_EQ(ring->Flags & vklpPAGE_STALE, 0);
    ASSERT_EQ(ring->BytesUsed, want.used());
    EXPECT_EQ(memcmp(ring->Data, want.data(), want.used()), 0);
    EXPECT_EQ(vklpLsnValue(ring->PageLsn), want.lsn());
  } else {
    EXPECT_NE(ring->Flags & vklpPAGE_STALE, 0) << "nothing to continue in";
  }
  // A stop that writes nothing new leaves every record as it was.
  EXPECT_EQ(stop(), 0u);
  const logimage::Decoded got = dir.decode();
  ASSERT_EQ(got.records.size(), t.records.size());
  for (size_t i = 0; i < t.records.size(); ++i) {
    EXPECT_EQ(got.records[i].data, stream.records()[i].data) << "record " << i;
  }
  EXPECT_TRUE(control().flags & 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailPage,
    ::testing::Values(
        TailCase{"PartialAtItsOwnSlot", {100, 300}, Tail::Own, 1, true, true},
        TailCase{"PartialOnlyAtTheFollowingSlot", {100, 300}, Tail::Next, 2, false, true},
        TailCase{"PartialAfterFullPages", {5000, 3000}, Tail::Own, 1, true, true},
        // 4058 data bytes and a 20-byte header fill the page exactly: the
        // next record starts the following page, which holds nothing yet.
        TailCase{"FullPageNextStartsAPage", {4058}, Tail::Own, 0, false, false}),
    [](const ::testing::TestParamInfo<TailCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Group commit.
// ---------------------------------------------------------------------------

TEST(LogIoTimeout, FollowsTheGroupCommitSettings) {
  struct Case {
    u32 waiters, discounted, active;
    i32 expected;
  } cases[] = {
      {0, 3, 10, -1},   // off: wait for ever
      {2, 3, 4, 900},   // 4 - 3 < 2: batching does not pay, long
      {2, 3, 5, 300},   // 5 - 3 >= 2: short
      {2, 3, 2, 900},   // fewer users than discounted: long
      {4, 0, 4, 300},
  };
  for (const Case& c : cases) {
    LoggerGlobalAnchor a{};
    a.GroupCommitWaiters = c.waiters;
    a.DiscountedUsers = c.discounted;
    a.ActiveUsers = c.active;
    a.ShortRequestTimeout = 300;
    a.LongRequestTimeout = 900;
    EXPECT_EQ(vklpRequestTimeout(&a), c.expected)
        << c.waiters << " " << c.discounted << " " << c.active;
  }
}

// Whether a group committer waits a moment for another committer before
// it asks for a write: only with W > 1 among enough users (U - D >= W),
// while fewer than W wait and no write is under way.
TEST(LogIoBatch, AGroupCommitterWaitsForAnotherOnlyWhereBatchingPays) {
  struct Case {
    u32 waiters, discounted, active, waiting;
    bool underWay, waits;
  } cases[] = {
      {0, 3, 10, 0, false, false},  // off
      {1, 0, 10, 0, false, false},  // one waiter is no batch
      {2, 3, 4, 1, false, false},   // 4 - 3 < 2
      {2, 3, 5, 1, false, true},    // 5 - 3 >= 2
      {2, 3, 2, 1, false, false},   // fewer users than discounted
      {2, 3, 6, 2, false, false},   // the batch is complete
      {2, 3, 6, 1, true, false},    // a write is under way: it follows that one
      {4, 0, 4, 3, false, true},
  };
  for (const Case& c : cases) {
    LoggerGlobalAnchor a{};
    a.GroupCommitWaiters = c.waiters;
    a.DiscountedUsers = c.discounted;
    a.ActiveUsers = c.active;
    EXPECT_EQ(vklpBatchWaits(&a, c.waiting, c.underWay), c.waits)
        << c.waiters << " " << c.discounted << " " << c.active << " " << c.waiting << " "
        << c.underWay;
  }
}

// With W = 2 and D = 3, a committer among four active users writes at once
// (4 - 3 < 2); among six it waits for another committer first, but only
// for about one write's time, never the request time-out: when no other
// commit comes (the others are attached but idle) it writes itself.  (It
// once waited the whole time-out, which the program's own write ended.)
TEST_F(LogIo, GroupCommitWaitsForAnotherOnlyWithEnoughUsersAndNeverTheTimeOut) {
  groupCommit(2, 3, 2000);
  ASSERT_EQ(start(), 0u);
  attach();
  for (u32 users : {4u, 6u}) {
    setActiveUsers(users);
    VKLPDBCB* c = cb();
    const logimage::Bytes d = logimage::recordData(users, 100);
    const void* part = d.data();
    const u32 length = static_cast<u32>(d.size());
    LSN first{};
    ASSERT_EQ(hlgWriteLogRecord(users_.at(0), 1, &part, &length, 0, 0, &first), 0u);
    LSN last{};
    vklpRecordEnd(&first, length + vklpRECORD_HEADER, &last);
    // Registered as a group commit's append registers it.
    ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    c->CommitWaiters = 1;
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
    const u32 writes = c->Notice.WritesStarted;
    const long long t0 = nowMs();
    EXPECT_EQ(vklpgrpd(c, &last), 0u) << users << " users";
    EXPECT_LT(nowMs() - t0, 1000) << users << " users: writes itself, long before the time-out";
    EXPECT_TRUE(vklpHardenedCovers(c, last)) << users << " users";
    EXPECT_EQ(c->Notice.WritesStarted, writes + 1) << users << " users: one write, its own";
  }
}

// ---------------------------------------------------------------------------
// Committers that wait for another's write.
// ---------------------------------------------------------------------------

// Committers that find a write promised by another raise the write target
// and wait for that write; its end releases them all, none of them taking
// the I/O request lock.  Here the test is the committer that promised: it
// holds the lock throughout, as that one does until its answer, and asks
// for the one write once every follower's record is appended.  The same
// holds for commits with group commit on (among enough users, with fewer
// than W waiting, a committer would wait for another's write anyway):
// each used to take the I/O request lock in turn and ask for a write of
// the full pages only, which left their records in the partial page to
// later writes.
class PromisedWrite : public LogIo, public ::testing::WithParamInterface<bool> {};

TEST_P(PromisedWrite, CommittersOfAPromisedWriteLeaveOnItsEndWithoutTheIoRequestLock) {
  LogDir dir(logPath_);
  const bool group = GetParam();
  if (group) groupCommit(2, 0, 10000);
  ASSERT_EQ(start(), 0u);
  constexpr u32 kFollowers = 4;
  constexpr size_t kBytes = 100;  // all in the first page
  for (u32 i = 0; i < kFollowers; ++i) attach();
  VKLPDBCB* c = cb();
  LSN first{};
  ASSERT_EQ(hlgQueryNextLSN(users_[0], &first), 0u);
  ASSERT_EQ(xcsRequestMutexSemFn(&c->IoRequestLock.Mutex, -1), 0u);
  ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
  c->Notice.Promised = 1;
  xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);

  std::vector<std::future<u32>> followers;
  for (u32 i = 0; i < kFollowers; ++i) {
    followers.push_back(std::async(std::launch::async, [this, i, group] {
      const logimage::Bytes d = logimage::recordData(i + 1, kBytes);
      const void* part = d.data();
      const u32 length = static_cast<u32>(d.size());
      LSN lsn{};
      return hlgWriteLogRecord(users_[i], 1, &part, &length,
                               group ? hlgWRITE_COMMIT : hlgWRITE_FORCE, 0, &lsn);
    }));
  }
  // Every record appended and the target raised to the last one's end;
  // then a moment for each follower to reach its wait.
  const std::uint64_t end = vklpLsnValue(first) + kFollowers * (kBytes + 20);
  const long long t0 = nowMs();
  for (;;) {
    LSN next{};
    ASSERT_EQ(hlgQueryNextLSN(users_[0], &next), 0u);
    ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    const bool raised = vklpLsnValue(c->WriteTarget) + 1 >= end;
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
    if (vklpLsnValue(next) == end && raised) break;
    ASSERT_LT(nowMs() - t0, 10000) << "records not appended";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& f : followers) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout)
        << "a follower left before its write";
  }
  EXPECT_EQ(vklpgpst(c, vklpREQUEST_WRITE), 0u);
  for (auto& f : followers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "a follower needed the I/O request lock";
    EXPECT_EQ(f.get(), 0u);
  }
  xcsReleaseMutexSemFn(&c->IoRequestLock.Mutex);
  const logimage::Decoded got = dir.decode();
  ASSERT_EQ(got.records.size(), kFollowers);
  std::vector<bool> seen(kFollowers, false);
  for (const logimage::Record& r : got.records) {
    for (u32 i = 0; i < kFollowers; ++i) {
      if (r.data == logimage::recordData(i + 1, kBytes)) seen[i] = true;
    }
  }
  for (u32 i = 0; i < kFollowers; ++i) EXPECT_TRUE(seen[i]) << "record " << i + 1;
}
INSTANTIATE_TEST_SUITE_P(Records, PromisedWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "GroupCommits" : "ForcedRecords";
                         });

// An unforced record that wraps the ring while another's write is
// promised raises the target that write takes and returns without waiting
// for it (its caller may hold a queue's entry mutex meanwhile); the
// promised write then carries its pages.  Here the test is the promiser:
// it holds the I/O request lock, so a record that waited for the write
// would not return.
TEST_F(LogIo, AnUnforcedRecordThatWrapsTheRingLeavesItsWriteToThePromisedOne) {
  LogDir dir(logPath_);
  constexpr size_t kBytes = 3000;
  ASSERT_NO_FATAL_FAILURE(readyToWrap(kBytes));
  VKLPDBCB* c = cb();
  ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
  c->Notice.Promised = 1;
  xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);

  // Unforced records until one has taken the fill cursor round to the
  // ring's start.
  std::uint64_t target = 0;
  std::future<LSN> appending;
  const bool returned = wrapsWithoutWaiting(kBytes, &target, &appending);
  EXPECT_TRUE(returned) << "an unforced record waited for the promised write";
  // The promised write, then one forced record: everything is on disk.
  EXPECT_EQ(vklpgpst(c, vklpREQUEST_WRITE), 0u);
  xcsReleaseMutexSemFn(&c->IoRequestLock.Mutex);
  if (!returned) appending.wait();
  forceMany(1, kBytes);
  expectAllOnDisk(dir.decode());
}

// With no write promised but one under way, an unforced record that wraps
// the ring promises the next write and returns at once: it neither waits
// for the I/O request lock (held here, as a committer's request holds it
// for a whole write) nor for a write.  The program keeps the promise on its
// own after the request that ends next, whatever that request was.
TEST_F(LogIo, AnUnforcedRecordThatWrapsTheRingDuringAWriteLeavesTheNextWriteToTheProgram) {
  LogDir dir(logPath_);
  constexpr size_t kBytes = 3000;
  ASSERT_NO_FATAL_FAILURE(readyToWrap(kBytes));
  VKLPDBCB* c = cb();
  // A write begun and not ended, as the writer counts it.
  auto underWay = [c](bool begin) {
    ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    u32* count = begin ? &c->Notice.WritesStarted : &c->Notice.WritesDone;
    __atomic_store_n(count, *count + 1, __ATOMIC_RELEASE);
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
  };
  underWay(true);
  std::uint64_t target = 0;
  std::future<LSN> appending;
  const bool returned = wrapsWithoutWaiting(kBytes, &target, &appending);
  EXPECT_TRUE(returned) << "an unforced record waited while a write was under way";
  EXPECT_EQ(__atomic_load_n(&c->Notice.Promised, __ATOMIC_ACQUIRE), 1u)
      << "the next write is not promised";
  // The write ends; the next request is not a write, and nobody asks for
  // the promised one: the program begins it itself.
  underWay(false);
  EXPECT_EQ(vklpgpst(c, 2), 0u);
  const long long t0 = nowMs();
  bool written = false;
  while (!written && nowMs() - t0 < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    written = target != 0 && vklpLsnValue(c->Written) >= target && c->Notice.Promised == 0;
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
  }
  EXPECT_TRUE(written) << "the promised write never began";
  xcsReleaseMutexSemFn(&c->IoRequestLock.Mutex);
  if (!returned) appending.wait();
  forceMany(1, kBytes);
  expectAllOnDisk(dir.decode());
}

// A promise left open with nothing owed (the write that ended took it up:
// it writes every full page it finds) and nobody to ask for it is taken
// up by a write the program begins after the next request, of whatever
// kind: a committer arriving afterwards asks for its own write at once
// instead of following one nobody is to ask for (5 seconds, then asking
// anyway).
TEST_F(LogIo, APromiseLeftOpenIsTakenUpAfterAnyRequestAndNoCommitterWaitsForIt) {
  LogDir dir(logPath_);
  ASSERT_EQ(start(), 0u);
  attach();
  VKLPDBCB* c = cb();
  forceMany(1, 300);
  // Requests of other kinds: after each the program looks at the promise.
  for (u32 code : {2u, u32{vklpREQUEST_CLOSE_SPARE}}) {
    ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
    c->Notice.Promised = 1;  // left open while the write before went on
    xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
    EXPECT_EQ(request(code), 0u);
    const long long t0 = nowMs();
    forceMany(1, 300);
    EXPECT_LT(nowMs() - t0, 2500) << "code " << code;
  }
  expectAllOnDisk(dir.decode());
}

// A promise nobody keeps (its committer died before it asked): the one
// who counted on it asks for the write itself after a while, and its
// record is on disk when it returns.
TEST_F(LogIo, ACommitterWhosePromisedWriteNeverBeginsAsksForItItself) {
  LogDir dir(logPath_);
  ASSERT_EQ(start(), 0u);
  attach();
  VKLPDBCB* c = cb();
  ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
  c->Notice.Promised = 1;
  xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
  const long long t0 = nowMs();
  forceMany(1, 300);
  EXPECT_LT(nowMs() - t0, 12000);
  expectAllOnDisk(dir.decode());
}

// The hardened LSN published for reading without a lock only rises, and a
// copy in the middle of a change (or left so by a writer that died) is
// never taken.
TEST(LogWriteNotice, OnlyAWholePublishedHardenedLsnCounts) {
  auto cb = std::make_unique<VKLPDBCB>();
  memset(cb.get(), 0, sizeof *cb);
  const LSN low = vklpMakeLsn(0x1FFFFF000ull), high = vklpMakeLsn(0x200000FFFull);
  vklpPublishHardened(cb.get(), high);
  EXPECT_TRUE(vklpHardenedCovers(cb.get(), high));
  EXPECT_FALSE(vklpHardenedCovers(cb.get(), vklpMakeLsn(0x200001000ull)));
  // A lower value (a recovery's cut hands LSNs out again) is published as
  // it is: what lies above it no longer counts as written.
  vklpPublishHardened(cb.get(), low);
  EXPECT_TRUE(vklpHardenedCovers(cb.get(), low));
  EXPECT_FALSE(vklpHardenedCovers(cb.get(), high));
  EXPECT_EQ(cb->Notice.Sequence, 4u);
  cb->Notice.Sequence = 5;
  EXPECT_FALSE(vklpHardenedCovers(cb.get(), low));
}

// ---------------------------------------------------------------------------
// A dead log I/O program.
// ---------------------------------------------------------------------------

// One committer waits in group commit for another's write, one for the
// answer to its write request; the program is stopped, so that neither
// is served, and then killed.
TEST_F(LogIo, KillingKtlhasmxReleasesWaitingCommittersWithinSeconds) {
  groupCommit(2, 3, 60000);
  ASSERT_EQ(start(), 0u);
  attach();
  setActiveUsers(6);
  const i32 pid = logIoPid();
  ASSERT_GT(pid, 0);
  VKLPDBCB* c = cb();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Beyond anything appended, so never written.
  const LSN lsn = vklpMakeLsn(vklpLsnValue(c->Lfh.Next) + 100);
  auto batching = std::async(std::launch::async, [&] { return vklpgrpd(c, &lsn); });
  auto writing = std::async(std::launch::async, [&] {
    u32 written = 1;
    const u32 rc = vklpgild(c, &lsn, &written, 1);
    return written == 0 ? rc : 0xFFFFFFFF;
  });
  EXPECT_EQ(batching.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  // A third committer finds the write the second promised, and waits for
  // it rather than for the I/O request lock.
  ASSERT_EQ(xcsRequestMutexSemFn(&c->LsnStateLock.Mutex, -1), 0u);
  const u32 promised = c->Notice.Promised;
  xcsReleaseMutexSemFn(&c->LsnStateLock.Mutex);
  EXPECT_EQ(promised, 1u);
  const LSN later = vklpMakeLsn(vklpLsnValue(lsn) + 100);
  auto following = std::async(std::launch::async, [&] {
    u32 written = 1;
    const u32 rc = vklpgild(c, &later, &written, 1);
    return written == 0 ? rc : 0xFFFFFFFF;
  });
  EXPECT_EQ(following.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const long long t0 = nowMs();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(batching.wait_for(std::chrono::seconds(12)), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(12)), std::future_status::ready);
  ASSERT_EQ(following.wait_for(std::chrono::seconds(12)), std::future_status::ready);
  EXPECT_LT(nowMs() - t0, 12000);
  EXPECT_EQ(batching.get(), hrcE_VKLP_BADLOG);
  EXPECT_EQ(writing.get(), hrcE_VKLP_BADLOG);
  EXPECT_EQ(following.get(), hrcE_VKLP_BADLOG);
  EXPECT_EQ(c->RecoveryState, hrcE_VKLP_BADLOG);
  // Later requests do not wait for the program either; the stop's own
  // request fails, which is its result.
  EXPECT_EQ(request(vklpREQUEST_RECLAIM), hrcE_VKLP_BADLOG);
  EXPECT_NE(stop(), 0u);
}

// Sent SIGTERM, the program ends by itself within seconds, as a crash
// would leave the log: the next write is refused at once as damaged, the
// stop says it was not clean, and the next start is a crash restart.
TEST_F(LogIo, ASigtermEndsTheProgramAsACrashWouldAndTheStopSaysSo) {
  ASSERT_EQ(start(), 0u);
  attach();
  forceMany(1, 100);
  const i32 pid = logIoPid();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Reaped here, or by the common services' SIGCHLD handling.
  ASSERT_TRUE(vkmtest::waitFor(
      [&] {
        waitpid(pid, nullptr, WNOHANG);
        return kill(pid, 0) != 0;
      },
      std::chrono::milliseconds(10000)));
  const logimage::Bytes d = logimage::recordData(2, 100);
  const void* part = d.data();
  const u32 length = static_cast<u32>(d.size());
  LSN lsn{};
  const long long t0 = nowMs();
  EXPECT_EQ(hlgWriteLogRecord(users_.at(0), 1, &part, &length, hlgWRITE_FORCE, 0, &lsn),
            hrcE_LOG_DAMAGED);
  EXPECT_LT(nowMs() - t0, 2000);
  EXPECT_EQ(stop(), hrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(control().flags & vklpLFH_WRITE_FIRST, 0u);
  EXPECT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
}

// ---------------------------------------------------------------------------
// The page writer's figures.
// ---------------------------------------------------------------------------

TEST_F(LogIo, PingPongStatisticsAreRecordedAtTheCleanStopOnRequest) {
  setenv("VKSPINGPONGSTATS", "1", 1);
  const u32 rc = start();
  unsetenv("VKSPINGPONGSTATS");
  ASSERT_EQ(rc, 0u);
  attach();
  const i32 pid = logIoPid();
  EXPECT_EQ(stop(), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(pid, fn11::vklpghck, 100), 1);
  const std::string text = vkmtest::readFile(coretest::recordFile(pid));
  EXPECT_NE(text.find("totalIOCount"), std::string::npos);
  EXPECT_NE(text.find("pingPongCount"), std::string::npos);
}

TEST_F(LogIo, NoStatisticsWithoutTheSwitch) {
  unsetenv("VKSPINGPONGSTATS");
  ASSERT_EQ(start(), 0u);
  attach();
  const i32 pid = logIoPid();
  EXPECT_EQ(stop(), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(pid, fn11::vklpghck, 100), 0);
}

}  // namespace
