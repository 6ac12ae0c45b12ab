// Record appends and the space account on a control block of the test's
// own: the records' layout in the ring at page edges, LSN order across
// threads and processes, the reservation options with the caller's count
// restored after failures, growth to the limit and log full, disk full,
// the restart point and the head, reclaim with the control file written
// first, and the damage left by a process that died inside an append.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "logwrite_support.h"

namespace {

using logtest::LogBlock;


std::uint64_t value(const LSN& a) { return vklpLsnValue(a); }

// The bytes a record of these parts has in the log stream.
std::vector<u8> recordBytes(const std::vector<std::vector<u8>>& parts) {
  u32 length = vklpRECORD_HEADER;
  for (const auto& p : parts) length += static_cast<u32>(p.size());
  std::vector<u8> out(vklpRECORD_HEADER, 0);
  memcpy(out.data(), &length, 4);
  memcpy(out.data() + 4, "HLRH", 4);
  out[8] = 1;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<u8> pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

class LogWrite : public LogBlock {
 protected:
  u32 write(const std::vector<std::vector<u8>>& parts, u32 options, u32 extra, LSN* lsn,
            LoggerLocalAnchor* la = nullptr) {
    std::vector<const void*> addresses;
    std::vector<u32> lengths;
    for (const auto& p : parts) {
      addresses.push_back(p.data());
      lengths.push_back(static_cast<u32>(p.size()));
    }
    return hlgWriteLogRecord(la != nullptr ? la : &la_, static_cast<u16>(parts.size()),
                             addresses.data(), lengths.data(), options, extra, lsn);
  }
  u32 writeBytes(u32 data, u32 options = 0, u32 extra = 0) {
    LSN lsn;
    return write({pattern(data, 1)}, options, extra, &lsn);
  }
  // Pretends the page writer has written everything appended so far.
  void hardenAll() { cb_->Hardened = cb_->Written = cb_->Lfh.Last; }
  // Records this test wrote: earlier tests of the same process (a whole run
  // of the program) write to the same file.
  void SetUp() override {
    LogBlock::SetUp();
    recordsFrom_ = coretest::recordFileLength(getpid());
  }
  int records(u32 function, u32 probe) const {
    return coretest::recordsWithProbe(getpid(), function, probe, recordsFrom_);
  }
  size_t recordsFrom_ = 0;
};

// ---------------------------------------------------------------------------
// Appends.
// ---------------------------------------------------------------------------

TEST_F(LogWrite, RecordsAtPageEdgesLandAsLaidOut) {
  struct Step {
    std::vector<size_t> parts;  // data bytes of each part
    std::uint64_t lsn, next;
    bool pageFull;  // the page the record ends in is full
  };
  const Step steps[] = {
      {{}, 14, 34, false},                      // first record of a new log; 0 bytes: its HLRH
      {{4000, 38}, 34, 4096 + 14, true},        // ends exactly at the end of page 0
      {{4057}, 4110, 4110 + 4077, false},       // ends with 4077 used: the page stays open
      {{1}, 8187, 8192 + 14 + 20, false},       // 1 byte left in page 1, the rest in page 2
      {{9000, 0, 3000}, 8226, 8226 + 12020 + 2 * 18, false},  // across three pages
  };
  std::vector<std::vector<u8>> written;
  u8 seed = 3;
  for (const Step& s : steps) {
    std::vector<std::vector<u8>> parts;
    for (size_t n : s.parts) parts.push_back(pattern(n, seed++));
    LSN lsn;
    ASSERT_EQ(write(parts, 0, 0, &lsn), 0u);
    EXPECT_EQ(value(lsn), s.lsn);
    EXPECT_EQ(value(cb_->Lfh.Next), s.next);
    const std::uint64_t last = value(cb_->Lfh.Last);
    const LogPage* end = vklpRingPage(cb_, static_cast<u32>(last >> 12));
    EXPECT_EQ(value(end->PageLsn), last);
    EXPECT_EQ((end->Flags & vklpPAGE_FULL) != 0, s.pageFull) << s.lsn;
    if (s.pageFull) {
      EXPECT_EQ(value(cb_->FullPageRecordEnd), last);
    }
    const auto expected = recordBytes(parts);
    EXPECT_EQ(streamAt(value(lsn), static_cast<u32>(expected.size())), expected) << s.lsn;
  }
  // Page 0 and 1 begin with a record; page 2 holds the tail of record 4
  // first, so its first-record offset names record 5.
  EXPECT_EQ(vklpRingPage(cb_, 0)->FirstRecordOffset, 14);
  EXPECT_EQ(vklpRingPage(cb_, 1)->FirstRecordOffset, 14);
  EXPECT_EQ(vklpRingPage(cb_, 2)->FirstRecordOffset, 34);
  EXPECT_EQ(vklpRingPage(cb_, 3)->FirstRecordOffset, 0);
  EXPECT_EQ(cb_->FillCursor, 4);
  EXPECT_EQ(vklpRingPage(cb_, 1)->BytesUsed, vklpPAGE_DATA);
  // Nothing was forced, and no write was asked for.
  EXPECT_EQ(requests_[vklpREQUEST_WRITE], 0u);
}

TEST_F(LogWrite, LsnsIncreaseInCallOrderAcrossThreadsAndProcesses) {
  constexpr int kThreads = 4, kPeers = 2, kEach = 150, kData = 120;
  std::vector<std::vector<std::uint64_t>> lsns(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> status(kPeers, -1);
  for (int p = 0; p < kPeers; ++p) {
    threads.emplace_back([&, p] {
      status[p] = coretest::runProgram(
          "logwrite_peer", {name_, "append", std::to_string(100 + p), std::to_string(kEach),
                            std::to_string(kData)});
    });
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LoggerLocalAnchor la = la_;
      std::vector<u8> data(kData + 8, 0x5A);
      for (u32 seq = 0; seq < kEach; ++seq) {
        const u32 id = static_cast<u32>(t);
        memcpy(data.data(), &id, 4);
        memcpy(data.data() + 4, &seq, 4);
        LSN lsn;
        ASSERT_EQ(write({data}, 0, 0, &lsn, &la), 0u);
        lsns[t].push_back(value(lsn));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int s : status) ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;

  // Walk the stream: records back to back, each writer's in its own order,
  // and every LSN a thread was given is where its record begins.
  std::map<u32, u32> nextSeq;
  std::map<std::uint64_t, u32> owner;
  std::uint64_t at = 14;
  int count = 0;
  while (at < value(cb_->Lfh.Next)) {
    const auto bytes = streamAt(at, vklpRECORD_HEADER + 8);
    ASSERT_EQ(memcmp(bytes.data() + 4, "HLRH", 4), 0) << at;
    u32 length, id, seq;
    memcpy(&length, bytes.data(), 4);
    memcpy(&id, bytes.data() + vklpRECORD_HEADER, 4);
    memcpy(&seq, bytes.data() + vklpRECORD_HEADER + 4, 4);
    ASSERT_EQ(length, vklpRECORD_HEADER + kData + 8u);
    EXPECT_EQ(seq, nextSeq[id]++) << id;
    owner[at] = id;
    ++count;
    // The next record: length bytes on, skipping page trailers and headers.
    std::uint64_t rest = length;
    while (rest > 0) {
      const std::uint64_t room = vklpPAGE_HEADER + vklpPAGE_DATA - (at & 0xfff);
      const std::uint64_t k = std::min(rest, room);
      at += k;
      rest -= k;
      if (k == room) at += 18;
    }
  }
  EXPECT_EQ(at, value(cb_->Lfh.Next));
  EXPECT_EQ(count, (kThreads + kPeers) * kEach);
  for (int t = 0; t < kThreads; ++t) {
    for (std::uint64_t lsn : lsns[t]) EXPECT_EQ(owner.count(lsn) ? owner[lsn] : 99u, u32(t));
  }
}

// ---------------------------------------------------------------------------
// Reservation options.
// ---------------------------------------------------------------------------

struct OptionCase {
  const char* what;
  u32 reserved;  // the caller's count before the write
  u32 options, data, extra;
  u32 reservedAfter;
  u32 usedAfter;  // the account, which held `reserved` before
};

// A full ring page at the fill cursor that the written LSN already covers
// was never given back by a write, and no write will take it: every
// hand-off of an appender that meets it returns at once.  The appender
// records it, asks for a write and, finding the page so after it, fails
// with the log damaged instead of spinning with the append lock held.
TEST_F(LogWrite, AFullRingPageTheWrittenLsnCoversFailsTheAppendInsteadOfSpinning) {
  ASSERT_EQ(writeBytes(100), 0u);
  hardenAll();
  LogPage* fill = vklpRingPage(cb_, cb_->FillCursor);
  fill->Flags |= vklpPAGE_FULL;
  const u32 asked = requests_[vklpREQUEST_WRITE];
  std::atomic<bool> done{false};
  u32 rc = 0;
  std::thread appender([&] {
    rc = writeBytes(100);
    done = true;
  });
  const bool ended = vkmtest::waitFor([&] { return done.load(); }, std::chrono::seconds(20));
  // A spinning appender is let go on, so that the test can end.
  if (!ended) fill->Flags &= static_cast<u8>(~vklpPAGE_FULL);
  appender.join();
  ASSERT_TRUE(ended) << "the appender spun on the full ring";
  EXPECT_EQ(rc, hrcE_LOG_DAMAGED);
  EXPECT_EQ(records(82, 1), 1);  // vklpgwlg: the page named
  EXPECT_EQ(records(82, vklpPROBE_SHARED_FIELD), 1);
  EXPECT_EQ(requests_[vklpREQUEST_WRITE], asked + 1);
  EXPECT_EQ(cb_->RecoveryState, hrcE_VKLP_BADLOG);
}

TEST_F(LogWrite, ReservationOptionsChargeTheRecordAndTheExtra) {
  const OptionCase cases[] = {
      {"plain", 0, 0, 30, 0, 0, 50},
      {"extra is added to the count", 0, 0, 30, 25, 25, 75},
      {"0x02 takes the 10 and reserves 40", 10, hlgWRITE_FROM_RESERVED, 30, 0, 0, 50},
      {"0x02 takes from a larger count", 100, hlgWRITE_FROM_RESERVED, 30, 0, 50, 100},
      {"0x02|0x10 charges only the extra", 100, hlgWRITE_FROM_RESERVED | hlgWRITE_NOT_CHARGED, 30,
       30, 100, 130},
      {"0x04 gives back the rest", 100, hlgWRITE_RELEASE_RESERVED, 30, 0, 0, 50},
      {"0x02|0x04", 100, hlgWRITE_FROM_RESERVED | hlgWRITE_RELEASE_RESERVED, 30, 0, 0, 50},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    cb_->Used = 0;
    la_.ReservedBytes = 0;
    ASSERT_EQ(hlgReserveLogSpace(&la_, c.reserved, 0), 0u);
    ASSERT_EQ(writeBytes(c.data, c.options, c.extra), 0u);
    EXPECT_EQ(la_.ReservedBytes, c.reservedAfter);
    EXPECT_EQ(cb_->Used, c.usedAfter);
  }
}

TEST_F(LogWrite, FailedWritesLeaveTheCallersCountAsItWas) {
  // A log that cannot grow (privileged requests excepted) with the account
  // nearly full: every write below is refused for space.
  cb_->Lfh.Secondary = 0;
  const u32 fullish = cb_->Capacity - cb_->Margin - 40;
  const OptionCase cases[] = {
      {"plain", 0, 0, 30, 0, 0, 0},
      {"0x02 with too little reserved", 10, hlgWRITE_FROM_RESERVED, 30, 0, 10, 0},
      {"0x02 with an extra", 100, hlgWRITE_FROM_RESERVED, 30, 500, 100, 0},
      {"0x02|0x10 with an extra", 100, hlgWRITE_FROM_RESERVED | hlgWRITE_NOT_CHARGED, 30, 500,
       100, 0},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.what);
    la_.ReservedBytes = 0;
    cb_->Used = 0;
    ASSERT_EQ(hlgReserveLogSpace(&la_, c.reserved, 0), 0u);
    cb_->Used += fullish;
    const u32 before = cb_->Used;
    const LSN next = cb_->Lfh.Next;
    EXPECT_EQ(writeBytes(c.data, c.options, c.extra), hrcE_LOG_FULL);
    EXPECT_EQ(la_.ReservedBytes, c.reservedAfter);
    EXPECT_EQ(cb_->Used, before);
    EXPECT_EQ(value(cb_->Lfh.Next), value(next));
  }
  // hlgWriteLogRecord records every log-full refusal.
  EXPECT_EQ(records(fn11::hlgWriteLogRecord, 9), 4);
}

// ---------------------------------------------------------------------------
// Space.
// ---------------------------------------------------------------------------

TEST_F(LogWrite, GrowsToTheLimitThenRefusesWithTheMarginHeldBack) {
  const u32 chunk = 8 * vklpPAGE_DATA;
  u32 rc = 0;
  int warnings = 0;
  u32 granted = 0;
  while ((rc = hlgReserveLogSpace(&la_, chunk, 0)) == 0 || rc == hrcW_LOG_GETTING_FULL) {
    warnings += rc == hrcW_LOG_GETTING_FULL;
    granted += chunk;
    ASSERT_LT(granted, 100u * chunk);
  }
  EXPECT_EQ(rc, hrcE_LOG_FULL);
  // Both secondary extents were added through the log I/O program, then
  // the log was full: the refused request left the count as it was.
  EXPECT_EQ(cb_->Lfh.ExtentCount, 5u);
  EXPECT_EQ(requests_[vklpREQUEST_ADD_EXTENT], 2u);
  EXPECT_EQ(access(extentFile(4).c_str(), F_OK), 0);
  EXPECT_EQ(la_.ReservedBytes, granted);
  EXPECT_EQ(cb_->Used, granted);
  EXPECT_GT(warnings, 0);
  EXPECT_EQ(cb_->LogFull, 1);
  EXPECT_GE(cb_->Capacity - granted, cb_->Margin);  // the margin is untouched
  // The margin is for privileged requests only.
  const u32 small = cb_->Capacity - cb_->Used - cb_->Margin + 1;
  EXPECT_EQ(hlgReserveLogSpace(&la_, small, 0), hrcE_LOG_FULL);
  EXPECT_EQ(hlgReserveLogSpace(&la_, small, hlgRESERVE_PRIVILEGED), hrcW_LOG_GETTING_FULL);
  // The refusal was recorded once for this process, not twice.
  EXPECT_EQ(records(fn11::hlgReserveLogSpace, 4), 1);
  // Option 1 charges the account but not the caller.
  const u32 count = la_.ReservedBytes;
  EXPECT_EQ(hlgReserveLogSpace(&la_, 10, hlgRESERVE_PRIVILEGED | hlgRESERVE_NOT_COUNTED),
            hrcW_LOG_GETTING_FULL);
  EXPECT_EQ(la_.ReservedBytes, count);
  // Any release clears the log-full indicator.
  EXPECT_EQ(hlgReleaseLogSpace(&la_, 0, hlgRELEASE_ALL), 0u);
  EXPECT_EQ(cb_->LogFull, 0);
  EXPECT_EQ(cb_->Used, 10u);
}

TEST_F(LogWrite, ReleaseOptionsTakeFromTheCallersCount) {
  struct Case {
    u32 bytes, options;
    u32 reservedAfter, usedAfter;
    int tooMuch;
  } const cases[] = {
      {30, 0, 70, 70, 0},
      {500, 0, 0, 0, 0},  // no more than the caller holds
      {0, hlgRELEASE_ALL, 0, 0, 0},
      {40, hlgRELEASE_NOT_COUNTED, 100, 60, 0},
      {150, hlgRELEASE_NOT_COUNTED, 100, 0, 1},  // more than is in use
  };
  int tooMuch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    cb_->Used = 0;
    la_.ReservedBytes = 0;
    ASSERT_EQ(hlgReserveLogSpace(&la_, 100, 0), 0u);
    EXPECT_EQ(hlgReleaseLogSpace(&la_, c.bytes, c.options), 0u);
    EXPECT_EQ(la_.ReservedBytes, c.reservedAfter);
    EXPECT_EQ(cb_->Used, c.usedAfter);
    tooMuch += c.tooMuch;
  }
  EXPECT_EQ(records(fn11::vklpgrsp, 0), tooMuch);
}

TEST_F(LogWrite, DiskFullIsShownOnceUntilAnExtentIsFormatted) {
  cb_->Used = cb_->Capacity - cb_->Margin - 10;
  arm("vklpgifl.pages=fail");
  EXPECT_EQ(hlgReserveLogSpace(&la_, 100, 0), hrcE_DISK_FULL);
  arm("vklpgifl.pages=fail");
  EXPECT_EQ(writeBytes(100), hrcE_DISK_FULL);
  arm(nullptr);
  EXPECT_EQ(la_.ReservedBytes, 0u);
  EXPECT_EQ(cb_->Lfh.ExtentCount, 3u);
  EXPECT_NE(cb_->ReportFlags & vklpREPORT_DISK_FULL_SHOWN, 0u);
  // The first refusal showed the message and left its record; the write's
  // refusal found it shown.
  EXPECT_EQ(records(fn11::hlgReserveLogSpace, 3), 1);
  EXPECT_EQ(records(fn11::hlgWriteLogRecord, 8), 0);
  // Space again: the extent is made, and the next full disk is shown.
  EXPECT_EQ(hlgReserveLogSpace(&la_, 100, 0), 0u);
  EXPECT_EQ(cb_->Lfh.ExtentCount, 4u);
  EXPECT_EQ(cb_->ReportFlags & vklpREPORT_DISK_FULL_SHOWN, 0u);
}

// ---------------------------------------------------------------------------
// Restart point and head.
// ---------------------------------------------------------------------------

TEST_F(LogWrite, RestartPointsBelowTheHeadOrOfUnknownKindAreRefused) {
  LSN lsn = vklpMakeLsn(14);
  EXPECT_EQ(hlgSetLogRestartLSN(&la_, 2, lsn), hrcE_BAD_PARAMETER);
  EXPECT_EQ(hlgQueryLogRestartLSN(&la_, 3, &lsn), hrcE_BAD_PARAMETER);
  ASSERT_EQ(writeBytes(5000), 0u);
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, vklpMakeLsn(4110)), 0u);
  EXPECT_EQ(value(cb_->Lfh.Head), 4110u);
  EXPECT_EQ(hlgSetLogRestartLSN(&la_, 0, vklpMakeLsn(34)), hrcE_BAD_PARAMETER);
  EXPECT_EQ(hlgSetLogRestartLSN(&la_, 1, vklpMakeLsn(34)), hrcE_BAD_PARAMETER);
  EXPECT_EQ(value(cb_->Lfh.Restart), 4110u);
  EXPECT_EQ(records(8, 1), 2);
  g_->State = 0;
  EXPECT_EQ(hlgSetLogRestartLSN(&la_, 0, vklpMakeLsn(4200)), hrcE_NOT_STARTED);
  EXPECT_EQ(hlgQueryLogRestartLSN(&la_, 0, &lsn), hrcE_NOT_STARTED);
  EXPECT_EQ(writeBytes(10), hrcE_NOT_STARTED);
}

TEST_F(LogWrite, HeadFollowsTheLowerOfRestartAndOldestTransaction) {
  ASSERT_EQ(writeBytes(12000), 0u);
  LSN first;
  ASSERT_EQ(write({pattern(10, 0)}, hlgWRITE_TRANSACTION_START, 0, &first), 0u);
  EXPECT_EQ(value(cb_->Lfh.OldestTransaction), value(first));
  // A second transaction start does not replace the oldest.
  ASSERT_EQ(writeBytes(10, hlgWRITE_TRANSACTION_START), 0u);
  EXPECT_EQ(value(cb_->Lfh.OldestTransaction), value(first));
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, cb_->Lfh.Next), 0u);
  EXPECT_EQ(value(cb_->Lfh.Head), value(first));
  LSN got;
  ASSERT_EQ(hlgQueryLogRestartLSN(&la_, 1, &got), 0u);
  EXPECT_EQ(value(got), value(first));
  // Clearing the oldest transaction lets the head follow the restart point.
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 1, LSN{}), 0u);
  EXPECT_EQ(value(cb_->Lfh.Head), value(cb_->Lfh.Restart));
  ASSERT_EQ(hlgQueryLogRestartLSN(&la_, 0, &got), 0u);
  EXPECT_EQ(value(got), value(cb_->Lfh.Restart));
  ASSERT_EQ(hlgQueryLogRestartLSN(&la_, 2, &got), 0u);
  EXPECT_EQ(value(got), 0u);  // the base as last written
  ASSERT_EQ(hlgQueryNextLSN(&la_, &got), 0u);
  EXPECT_EQ(value(got), value(cb_->Lfh.Next));
  cb_->Flags |= vklpCB_RECOVERY_SCAN;
  EXPECT_EQ(hlgQueryNextLSN(&la_, &got), hrcE_LOG_RECD_NOT_FOUND);
}

TEST_F(LogWrite, HeadMovesInsideAnExtentRewriteTheControlFileOnlyPastTheThreshold) {
  cb_->Lfh.HeadMoveThreshold = 1000;
  ASSERT_EQ(writeBytes(6000), 0u);
  // The oldest transaction holds the head; the restart point is beyond.
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 1, vklpMakeLsn(14)), 0u);
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, vklpMakeLsn(5000)), 0u);
  struct Step {
    std::uint64_t restart;
    bool pending;
  } const steps[] = {{500, false}, {1014, false}, {1015, true}};
  for (const Step& s : steps) {
    cb_->SnapshotPending = 0;
    ASSERT_EQ(hlgSetLogRestartLSN(&la_, 1, vklpMakeLsn(s.restart)), 0u);
    EXPECT_EQ(value(cb_->Lfh.Head), s.restart);
    EXPECT_EQ(cb_->SnapshotPending != 0, s.pending) << s.restart;
  }
  // The checkpoint's restart point always asks for a rewrite, also when it
  // does not move; the head stays where the oldest transaction holds it.
  const LSN head = cb_->Lfh.Head;
  cb_->SnapshotPending = 0;
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, cb_->Lfh.Restart), 0u);
  EXPECT_EQ(cb_->SnapshotPending, 1);
  EXPECT_EQ(value(cb_->Lfh.Head), value(head));
  EXPECT_EQ(requests_[vklpREQUEST_RECLAIM], 0u);
}

TEST_F(LogWrite, HeadInALaterExtentReclaimsAndTheControlFileNoLongerNamesTheOldOne) {
  const u32 extentBytes = extentPages_ * vklpPAGE_SIZE;
  while (value(cb_->Lfh.Next) < extentBytes + 2000) ASSERT_EQ(writeBytes(3000), 0u);
  hardenAll();
  cb_->EndExtentIndex = 1;
  const u32 used = cb_->Used;
  const LSN head = cb_->Lfh.Last;
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, head), 0u);
  EXPECT_EQ(requests_[vklpREQUEST_RECLAIM], 1u);
  EXPECT_EQ(requests_[vklpREQUEST_WRITE], 0u);  // everything was on disk already
  // Extent 0 is reused: last in the list, still open.
  EXPECT_EQ(cb_->Lfh.ExtentCount, 3u);
  EXPECT_EQ(cb_->Lfh.Extents[0], 1u);
  EXPECT_EQ(cb_->Lfh.Extents[2], 0u);
  EXPECT_EQ(listed(2)->Header.Number, 0u);
  EXPECT_EQ(cb_->EndExtentIndex, 0u);
  EXPECT_EQ(cb_->Used, used - extentPages_ * vklpPAGE_DATA);
  EXPECT_EQ(value(cb_->Lfh.Base), extentBytes);
  // The control file went out before the answer, so the next page written
  // into extent 0 cannot leave it pointing there.
  const HLFH disk = onDisk();
  EXPECT_EQ(value(disk.Base), extentBytes);
  EXPECT_EQ(value(disk.Head), value(head));
  EXPECT_EQ(disk.OldestExtent, 1u);
  EXPECT_EQ(disk.Extents[0], 1u);
  EXPECT_EQ(disk.Extents[2], 0u);
  EXPECT_EQ(disk.HeadPredecessor, listed(0)->Header.PreviousIdentity);
  EXPECT_EQ(cb_->SnapshotPending, 0);
  LSN base;
  ASSERT_EQ(hlgQueryLogRestartLSN(&la_, 2, &base), 0u);
  EXPECT_EQ(value(base), extentBytes);
}

TEST_F(LogWrite, HeadInALaterExtentWritesTheLogFirst) {
  const u32 extentBytes = extentPages_ * vklpPAGE_SIZE;
  while (value(cb_->Lfh.Next) < extentBytes + 2000) ASSERT_EQ(writeBytes(3000), 0u);
  cb_->EndExtentIndex = 1;
  // Nothing written yet: the reclaim waits for a write up to the last LSN.
  ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, cb_->Lfh.Last), 0u);
  EXPECT_EQ(requests_[vklpREQUEST_WRITE], 1u);
  EXPECT_EQ(value(cb_->WriteTarget), value(cb_->Lfh.Last));
  EXPECT_EQ(requests_[vklpREQUEST_RECLAIM], 1u);
}

TEST_F(LogWrite, TheHighestSecondaryExtentIsReusedWhileThePeakNeedsItAndDroppedAfter) {
  constexpr std::uint64_t kBytes = 16 * 4096;
  g_->UsableBytesOfLog = 0xFFFFFFFF;  // no warnings in the way
  // Grow to all five extents (three primary, two secondary).
  ASSERT_EQ(hlgReserveLogSpace(&la_, 250000, 0), 0u);
  ASSERT_EQ(hlgReserveLogSpace(&la_, 50000, 0), 0u);
  ASSERT_EQ(cb_->Lfh.ExtentCount, 5u);
  ASSERT_EQ(cb_->Peak, cb_->Capacity);  // added extents raise the peak
  // Moves the head to offset 100 of the extent in list slot `slot`, whose
  // first LSN the page writer set when it reached it; the account holds
  // `used` bytes of records.
  auto headInto = [&](u32 slot, std::uint64_t first, u32 used) {
    listed(slot)->Header.FirstLsn = vklpMakeLsn(first);
    cb_->Used = used;
    cb_->Lfh.Last = vklpMakeLsn(first + 100);
    cb_->Lfh.Next = vklpMakeLsn(first + 101);
    hardenAll();
    ASSERT_EQ(hlgSetLogRestartLSN(&la_, 0, cb_->Lfh.Last), 0u);
  };
  auto list = [&] {
    return std::vector<u32>(cb_->Lfh.Extents, cb_->Lfh.Extents + cb_->Lfh.ExtentCount);
  };
  // Round one: extents 0 to 3 are reused, then extent 4 while the peak of
  // the account still needs all five.
  headInto(4, 4 * kBytes, 300000);
  EXPECT_EQ(list(), (std::vector<u32>{4, 0, 1, 2, 3}));
  headInto(1, 5 * kBytes, 200000);
  EXPECT_EQ(list(), (std::vector<u32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(cb_->Peak, cb_->Used);  // reclaiming the topmost extent resets the peak
  EXPECT_EQ(access(extentFile(4).c_str(), F_OK), 0);
  // Round two: now the capacity exceeds the peak by more than one extent
  // and the margin, and extent 4 leaves the log.
  for (u32 slot = 1; slot < 4; ++slot) {
    listed(slot)->Header.FirstLsn = vklpMakeLsn((5 + slot) * kBytes);
  }
  headInto(4, 9 * kBytes, 280000);
  EXPECT_EQ(list(), (std::vector<u32>{4, 0, 1, 2, 3}));
  const u32 capacity = cb_->Capacity;
  headInto(1, 10 * kBytes, 70000);
  EXPECT_EQ(list(), (std::vector<u32>{0, 1, 2, 3}));
  EXPECT_EQ(cb_->Capacity, capacity - 16 * vklpPAGE_DATA);
  EXPECT_EQ(cb_->Used, 70000 - 16 * vklpPAGE_DATA);
  // Its file went once the control file no longer listed it.
  const HLFH disk = onDisk();
  EXPECT_EQ(disk.ExtentCount, 4u);
  EXPECT_EQ(disk.Extents[3], 3u);
  EXPECT_NE(access(extentFile(4).c_str(), F_OK), 0);
  EXPECT_EQ(cb_->ReportFlags & vklpREPORT_REMOVED_PENDING, 0u);
  // Growing again makes extent 4 anew.
  ASSERT_EQ(hlgReserveLogSpace(&la_, cb_->Capacity - cb_->Used - cb_->Margin, 0), 0u);
  EXPECT_EQ(list(), (std::vector<u32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(records(0x56, 204), 0);  // the account never went below zero
}

// ---------------------------------------------------------------------------
// Damage.
// ---------------------------------------------------------------------------

TEST_F(LogWrite, AProcessDeadHoldingAnAppendLockDamagesTheLog) {
  // The logger's plain locks are owner-death-fatal: the write that finds
  // the dead owner gets xecSTOP_ALL once the common services have looked
  // at the owner; every later write is refused at once.  An appender holds
  // a page lock only under the record-append lock (the spinning page locks
  // are taken over silently), so its death is found on the append lock.
  peerKilled_ = true;
  for (const char* lock : {"append", "page", "control"}) {
    SCOPED_TRACE(lock);
    cb_->RecoveryState = 0;
    const int s = coretest::runProgram("logwrite_peer", {name_, "hold", lock});
    ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL) << s;
    la_.ReservedBytes = 7;  // as if reserved: the account's lock may be the dead one
    cb_->Used += 7;
    const u32 used = cb_->Used;
    const LSN next = cb_->Lfh.Next;
    EXPECT_EQ(writeBytes(100, hlgWRITE_FROM_RESERVED), xecSTOP_ALL);
    EXPECT_EQ(la_.ReservedBytes, 7u);
    if (strcmp(lock, "control") != 0) {
      EXPECT_EQ(cb_->Used, used);
    }
    EXPECT_EQ(value(cb_->Lfh.Next), value(next));
    EXPECT_EQ(cb_->RecoveryState, hrcE_VKLP_BADLOG);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writeBytes(100), hrcE_LOG_DAMAGED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The dead locks stay dead: the next case has fresh ones.
    for (HostMutex* m : {&cb_->AppendLock, &cb_->ControlStateLock}) {
      ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_PLAIN, m), 0u);
    }
    ASSERT_EQ(hosCreateMutexSem(g_, hosMUTEX_SPIN, &cb_->PageLocks[cb_->FillCursor]), 0u);
  }
}

TEST_F(LogWrite, AWriterKilledInsideItsAppendLeavesHalfARecordAndADamagedLog) {
  peerKilled_ = true;
  const LSN next = cb_->Lfh.Next;
  const int s = coretest::runProgram("logwrite_peer", {name_, "append", "1", "1", "10000"},
                                     {"VKM_FAULTS=vklpgwlg.placed=kill@2"});
  ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL) << s;
  // Two pages of the record are in the ring; the log does not know it.
  EXPECT_EQ(vklpRingPage(cb_, 0)->BytesUsed, vklpPAGE_DATA);
  EXPECT_EQ(vklpRingPage(cb_, 1)->BytesUsed, vklpPAGE_DATA);
  EXPECT_EQ(value(cb_->Lfh.Next), value(next));
  EXPECT_EQ(writeBytes(10), xecSTOP_ALL);
  EXPECT_EQ(writeBytes(10), hrcE_LOG_DAMAGED);
  // The dead writer's charge stays; the refused writes left nothing.
  EXPECT_EQ(la_.ReservedBytes, 0u);
  EXPECT_EQ(cb_->Used, 10008u + vklpRECORD_HEADER);
}

}  // namespace
