// The logger's scan over a small circular log that has wrapped several
// times, while writers of other threads fill it and the checkpoint program
// moves its head so that old extent files are used again: every record
// from the restart point on reads back whole and in order, up to the end
// of the log.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "checkpoint_support.h"

namespace {

using logmgrtest::lsnValue;

constexpr u32 kEndOfLog = 0x806703, kDamaged = hrcE_LOG_DAMAGED;

class WrappedScan : public checkpointtest::Running {
 protected:
  void SetUp() override {
    small_ = true;
    checkpointtest::Running::SetUp();
  }
  // The lowest LSN the log keeps now.
  std::uint64_t head() { return lsnValue(logger()->ControlBlock->Lfh.Head); }

  struct Pass {
    u32 Code = 0;                 // what ended it: end of log, or a failure
    u32 Records = 0;              // records read before that
    std::uint64_t At = 0;         // where the failure was
    std::uint64_t HeadAfter = 0;  // the head right after the failure
    bool Began = false;           // the scan opened
    std::string Wrong;            // the first record that did not read back right
  };
  // One scan from the logger's restart point: each record must follow the
  // one before it, and a written record must read back as written.
  Pass scan(u32 most) {
    Pass p;
    LSN start{};
    const u32 q = hlgQueryLogRestartLSN(logger(), hlgRESTART_CHECKPOINT, &start);
    if (q != 0 && q != hrcW_LOG_GETTING_FULL) {
      p.Code = q;
      return p;
    }
    p.At = lsnValue(start);
    p.Code = hlgScanLogBegin(logger(), start, 0);
    if (p.Code != 0) {
      p.HeadAfter = head();
      return p;
    }
    p.Began = true;
    std::vector<u8> buffer(almMAX_RECORD);
    std::uint64_t last = 0;
    while (p.Records < most) {
      LSN at{};
      p.Code = hlgScanLogRecord(logger(), buffer.data(), static_cast<u16>(buffer.size()), 0, &at);
      if (p.Code != 0) {
        p.HeadAfter = head();
        break;
      }
      const ALRH& h = *reinterpret_cast<const ALRH*>(buffer.data());
      if (p.Wrong.empty()) {
        std::ostringstream why;
        if (lsnValue(at) <= last) why << "LSN " << lsnValue(at) << " after " << last;
        if (h.Length < sizeof(ALRH) || h.Length > almMAX_RECORD) why << "length " << h.Length;
        if (why.str().empty() && h.Owner == almOWNER_QUEUE && h.Type == almOWNER_QUEUE + 1 &&
            h.Length == sizeof(ALRH) + kBody) {
          logmgrtest::Tagged tag{};
          memcpy(&tag, buffer.data() + sizeof(ALRH), sizeof tag);
          const std::vector<u8> body = logmgrtest::taggedBody(tag, kBody);
          if (memcmp(body.data(), buffer.data() + sizeof(ALRH), kBody) != 0)
            why << "record of writer " << tag.Thread << " sequence " << tag.Sequence << " at "
                << lsnValue(at) << " has other bytes";
        }
        p.Wrong = why.str();
      }
      last = lsnValue(at);
      p.At = last + h.Length;
      ++p.Records;
    }
    const u32 end = hlgScanLogEnd(logger());
    if (p.Code == kEndOfLog || p.Records == most) p.Code = end;
    return p;
  }
  static constexpr u32 kBody = 900;
};

// Writers at two paces.  Paced, a scan keeps ahead of the head and reads
// every record to the end of the log, across extent files written again.
// Flat out, a checkpoint that ends while a scan runs moves the head past
// the scan's place (its extent file may then be written again): the scan
// then ends as the logger ends a read below its head (log damaged), and
// every record it returned before that is whole; a restart point the head
// has passed before the scan opens is refused as a record no longer kept
// (not found).  Nothing else may end a scan, and once the writers and
// their checkpoints have stopped, a scan reads to the end.
TEST_F(WrappedScan, EveryRecordFromTheRestartPointReadsBackWhileTheLogWraps) {
  constexpr u32 kWriters = 2;
  struct Case {
    const char* What;
    u32 PauseMicros;  // after each record
    bool KeepsAhead;  // most scans reach the end
  } cases[] = {{"paced writers", 1000, true}, {"writers flat out", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        KernelCallerContext ctx = fresh();
        if (apiInitialise(&ctx) != 0) {
          ADD_FAILURE() << "writer " << w << " not attached";
          return;
        }
        for (u32 i = 0; !stop;) {
          LSN l{};
          // A log whose head has not moved yet refuses for a moment.
          if (logmgrtest::writeTagged(&ctx, {3, w, i}, kBody, almLOG_COUNT, &l) != 0) {
            usleep(10000);
            continue;
          }
          ++i;
          bytes += kBody + sizeof(ALRH);
          if (c.PauseMicros != 0) usleep(c.PauseMicros);
        }
        apiTerminate(&ctx);
      });
    }
    // Scans while the log goes round four times more.
    const std::uint64_t wrapsAt = head() + 4 * kSmallLogBytes;
    u32 scans = 0, complete = 0, overtaken = 0;
    std::vector<Pass> failed;
    while ((bytes < 4 * kSmallLogBytes || head() < wrapsAt) && failed.size() < 3) {
      const Pass p = scan(100000);
      ++scans;
      if (p.Code == 0 && p.Wrong.empty()) {
        ++complete;
        continue;
      }
      // The head passed the scan's place: the record is no longer kept.
      // A scan that had not opened yet is refused its start.
      if (p.Wrong.empty() && p.HeadAfter > p.At &&
          (p.Code == kDamaged || (!p.Began && p.Code == hrcE_LOG_RECD_NOT_FOUND))) {
        ++overtaken;
        continue;
      }
      failed.push_back(p);
    }
    stop = true;
    for (auto& t : writers) t.join();
    for (const Pass& p : failed) {
      ADD_FAILURE() << "scan ended with " << std::hex << p.Code << std::dec << " after "
                    << p.Records << " records at " << p.At << ", head then " << p.HeadAfter
                    << (p.Wrong.empty() ? "" : ": ") << p.Wrong;
    }
    EXPECT_GE(head(), wrapsAt);
    // Once the writers have stopped and the checkpoint they asked for has
    // ended, nothing moves the head: a scan reads to the end.
    ASSERT_TRUE(
        vkmtest::waitFor([&] { return (global()->Flags & almgCHECKPOINT_REQUESTED) == 0; }));
    const Pass quiet = scan(100000);
    EXPECT_EQ(quiet.Code, 0u) << std::hex << quiet.Code << std::dec << " after " << quiet.Records
                              << " records at " << quiet.At;
    EXPECT_EQ(quiet.Wrong, "");
    if (c.KeepsAhead) {
      EXPECT_GT(complete, 10u);
    }
    RecordProperty(std::string(c.What) + " scans", static_cast<int>(scans));
    RecordProperty(std::string(c.What) + " overtaken", static_cast<int>(overtaken));
  }
}

}  // namespace
