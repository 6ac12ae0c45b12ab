// Records written by the processes of a running queue manager, checked
// where they land: on disk, read back by the test tree's own decoder of
// extent files.  Writers are real processes (logwrite_qm) beside the log
// I/O program ktlhasmx; the durability cases stop every one of them with
// SIGSTOP, then SIGKILL, and every record whose forced write had returned
// must be in the extent files byte for byte.  Also: a writer killed inside
// its append, log full after growth, and restart points that move the
// head round a circular log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "logqm_support.h"

namespace {

using coretest::root;
using logqm::Note;
using logqm::Notes;
using logqm::readNotes;
using namespace std::chrono_literals;

constexpr u16 kExtentPages = 16;
constexpr std::uint64_t kExtentBytes = kExtentPages * 4096;

class LogAppend : public logqm::QueueManagerLog {
 protected:
  // The log started with the fault points of its I/O program and one
  // writer of forced records until the program ends at its fault point;
  // then every process.  The writer's notes.
  Notes crashOneWriter(u16 integrity, const char* faults, u32 bytes) {
    startLog(integrity, faults);
    writer(1, -1, bytes, hlgWRITE_FORCE);
    // The writer then waits for the program's answer and dies with the
    // rest.
    EXPECT_TRUE(gone(ioPid_, 60s));
    crash();
    Notes notes = readNotes(notes_);
    EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
    return notes;
  }
};

// ---------------------------------------------------------------------------
// Durability.
// ---------------------------------------------------------------------------

class ForcedWrites : public LogAppend, public ::testing::WithParamInterface<u16> {};

TEST_P(ForcedWrites, EveryReturnedForcedRecordIsOnDiskAfterTheWholeQueueManagerDies) {
  expectWrittenRecordsSurviveACrash(hlgWRITE_FORCE, GetParam());
}

std::string integrityName(const ::testing::TestParamInfo<u16>& info) {
  static const char* const names[] = {"DoubleWrite", "SingleWrite", "TripleWrite"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Integrity, ForcedWrites, ::testing::Values(0, 1, 2), integrityName);

// The same, with the log I/O program killed at a fault point of the page
// writer (after a write, before the hardened LSN is posted; after a write
// torn 512 bytes into its partial page; after a write of several pages
// without its last; after one whose first page alone is torn), then every
// other process as above.  Only SingleWrite
// may lose records to a torn write, and only those of the torn page.
struct WriterFault {
  const char* name;
  u16 integrity;  // 0 DoubleWrite, 1 SingleWrite, 2 TripleWrite
  const char* faults;
  bool tornPageMayLose;
};

class ForcedWritesAtAFault : public LogAppend, public ::testing::WithParamInterface<WriterFault> {};

TEST_P(ForcedWritesAtAFault, EveryReturnedForcedRecordIsOnDiskAfterTheCrash) {
  const WriterFault& f = GetParam();
  config_.FilePages = 256;
  startLog(f.integrity, f.faults);
  constexpr u32 kBytes = 1000;
  for (u32 w = 1; w <= 4; ++w) writer(w, -1, kBytes, hlgWRITE_FORCE);
  ASSERT_TRUE(gone(ioPid_, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
  ASSERT_GT(notes.done.size(), 20u);
  const bool torn = strstr(f.faults, ".torn") != nullptr || strstr(f.faults, ".scattered") != nullptr;
  if (torn) {
    // The torn write is there: a copy of a page that fails its checksum,
    // unless the tear changed the header only in bits that cancel in the
    // checksum's XOR (the recovery scan's tests cover that page).
    int unsealed = 0;
    for (const auto& [start, copies] : logimage::collectPages(activeDir())) {
      for (const logimage::Page& p : copies) unsealed += p.sealed() ? 0 : 1;
    }
    EXPECT_LE(unsealed, 1);
  }
  if (!f.tornPageMayLose) {
    expectNotedOnDisk(notes, kBytes, 14, torn);
    return;
  }
  // The torn page fails its checksum and ends the stream; every record
  // that ends before it is whole.
  logimage::DecodeOptions o;
  o.from = 14;
  const logimage::Decoded d = logimage::decode(activeDir(), o);
  if (d.badPages.empty()) {
    // A tear the checksum cannot see: past it lie the bytes of the
    // page's version before, so nothing noted is lost.
    expectNotedOnDisk(notes, kBytes, 14, true);
    return;
  }
  ASSERT_EQ(d.badPages.size(), 1u);
  const std::uint64_t tornPage = d.badPages[0];
  Notes before;
  for (const Note& n : notes.done) {
    if (n.lsn + logimage::kPageSize < tornPage) before.done.push_back(n);
  }
  ASSERT_GT(before.done.size(), 10u);
  expectNotedOnDisk(before, kBytes);
}

// The kill comes on the 40th write, with the torn or shortened write.
const WriterFault kWriterFaults[] = {
    {"DoubleWriteWritten", 0, "WriteBuffers.written=kill@40", false},
    {"DoubleWriteTorn", 0, "WriteBuffers.torn=short@40,WriteBuffers.written=kill@40", false},
    {"DoubleWriteOneSlot", 0, "WriteBuffers.oneslot=short@40,WriteBuffers.written=kill@40", false},
    {"SingleWriteWritten", 1, "WriteBuffers2.written=kill@40", false},
    {"SingleWriteTorn", 1, "WriteBuffers2.torn=short@40,WriteBuffers2.written=kill@40", true},
    {"SingleWriteOneSlot", 1, "WriteBuffers2.oneslot=short@40,WriteBuffers2.written=kill@40", false},
    {"TripleWriteWritten", 2, "WriteBuffers2.written=kill@40", false},
    {"TripleWriteTorn", 2, "WriteBuffers2.torn=short@40,WriteBuffers2.written=kill@40", false},
    {"TripleWriteOneSlot", 2, "WriteBuffers2.oneslot=short@40,WriteBuffers2.written=kill@40", false},
    // A write whose pages landed out of order: all but its first whole,
    // the first torn.  A tail page whose durable version sits at P + 1
    // may go out at P only alone: in one write with the page after it,
    // this tear leaves neither copy (records whose writes had returned
    // lost), which a cut of a prefix never shows.
    {"DoubleWriteScattered", 0, "WriteBuffers.scattered=short@40,WriteBuffers.written=kill@40", false},
    {"SingleWriteScattered", 1, "WriteBuffers2.scattered=short@40,WriteBuffers2.written=kill@40", true},
    {"TripleWriteScattered", 2, "WriteBuffers2.scattered=short@40,WriteBuffers2.written=kill@40", false},
    // Killed with a synchronous write's full pages given back to the
    // appenders and its sync not yet made.
    {"DoubleWriteGivenBack", 0, "WriteBuffers.givenback=kill@40", false},
    {"SingleWriteGivenBack", 1, "WriteBuffers2.givenback=kill@40", false},
    {"TripleWriteGivenBack", 2, "WriteBuffers2.givenback=kill@40", false},
};
INSTANTIATE_TEST_SUITE_P(Points, ForcedWritesAtAFault, ::testing::ValuesIn(kWriterFaults),
                         [](const ::testing::TestParamInfo<WriterFault>& i) { return std::string(i.param.name); });

// The tail page's versions alternate between its two slots, so a write
// goes over the version before the one in the other slot.  One writer of
// 1000-byte forced records makes one version of the first page a record:
// 1020, 2040 and 3060 bytes used, the first in both slots (TripleWrite) or
// its own (DoubleWrite), the second in the slot after it, the third torn
// 512 bytes into the own slot over the first.  Bytes used and page LSN
// change in bits that cancel in the checksum, so the torn copy passes it,
// claims more than the second version and holds the first version's bytes
// past the tear: every record the second version holds was returned, and
// is in the other slot, on disk and after the restart's recovery.
struct TailTear {
  const char* name;
  u16 integrity;
  const char* faults;
};
class ForcedWritesOverAnUnseenTear : public LogAppend,
                                     public ::testing::WithParamInterface<TailTear> {};

TEST_P(ForcedWritesOverAnUnseenTear, LoseNoReturnedRecordOfTheVersionInTheOtherSlot) {
  const TailTear& t = GetParam();
  config_.FilePages = 256;
  startLog(t.integrity, t.faults);
  constexpr u32 kBytes = 1000;
  writer(1, -1, kBytes, hlgWRITE_FORCE);
  ASSERT_TRUE(gone(ioPid_, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
  ASSERT_EQ(notes.done.size(), 2u);
  // The case is there: a sealed copy of the first page whose records
  // break off, beside a whole one.
  const auto pages = logimage::collectPages(activeDir());
  ASSERT_EQ(pages.count(0), 1u);
  std::vector<const logimage::Page*> torn, whole;
  for (const logimage::Page& p : pages.at(0)) {
    ASSERT_TRUE(p.sealed());
    (p.recordsBreakOff() ? torn : whole).push_back(&p);
  }
  ASSERT_EQ(torn.size(), 1u);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_GT(torn[0]->used(), whole[0]->used());
  expectNotedOnDisk(notes, kBytes, 14, true);
  expectScannedBackAfterARestart(notes, kBytes);
}

const TailTear kTailTears[] = {
    {"DoubleWrite", 0, "WriteBuffers.torn=short@3,WriteBuffers.written=kill@3"},
    {"TripleWrite", 2, "WriteBuffers2.torn=short@3,WriteBuffers2.written=kill@3"},
};
INSTANTIATE_TEST_SUITE_P(Modes, ForcedWritesOverAnUnseenTear, ::testing::ValuesIn(kTailTears),
                         [](const ::testing::TestParamInfo<TailTear>& i) { return std::string(i.param.name); });

// Forced writers beside one that appends long unforced records, which
// wrap the ring again and again: the writes that only give the ring back
// go to the extent files without a sync.  The log I/O program is killed
// right after such a write whose even pages never reached the disk
// (a cache writes back in any order), at the next sync of such pages,
// before it; then every other process.  Every forced record whose write returned is on disk; the
// recovery scan brings each one back, ends the log at the first hole and
// leaves no sealed page past the end, where a later recovery, once the
// log has grown back over the holes, would take it for log data.
class UnsyncedPages : public LogAppend, public ::testing::WithParamInterface<u16> {
 protected:
  static constexpr u32 kBytes = 1000;
  static constexpr u32 kLong = 30000;
  // Starts the log with the fault points (after the mode's write
  // point's name), forced writers until `noted` records are told of, then
  // the writer of long records, whose notes are kept apart; the log I/O
  // program ends at its fault point, then every other process.  The
  // forced writers' notes.
  Notes crashAmongUnsyncedWrites(const std::string& faults, u32 writers, size_t noted) {
    const std::string point = GetParam() == 0 ? "WriteBuffers" : "WriteBuffers2";
    config_.FilePages = 256;  // nothing is reused
    startLog(GetParam(), (point + faults).c_str());
    for (u32 w = 1; w <= writers; ++w) writer(w, -1, kBytes, hlgWRITE_FORCE);
    EXPECT_TRUE(vkmtest::waitFor([&] { return readNotes(notes_).done.size() >= noted; }, 60s));
    // The writes without a sync come with the long records.
    const std::string forced = notes_;
    notes_ = forced + ".long";
    writer(9, -1, kLong, 0);
    notes_ = forced;
    EXPECT_TRUE(gone(ioPid_, 60s));
    crash();
    unlink((forced + ".long").c_str());
    Notes notes = readNotes(notes_);
    EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
    EXPECT_GE(notes.done.size(), noted);
    return notes;
  }
};

class UnsyncedPagesAtACrash : public UnsyncedPages {};

TEST_P(UnsyncedPagesAtACrash, LoseNoReturnedRecordAndLeaveNoPagePastTheEnd) {
  const Notes notes = crashAmongUnsyncedWrites(".holes=short@6,vklpSyncUnsynced=kill", 3, 20);
  if (HasFailure()) return;
  // The holes end the stream: the bytes past them are no records.
  expectNotedOnDisk(notes, kBytes, 14, true);

  // Nothing sealed lies past the tail page of the recovered log.
  expectScannedBackAfterARestart(notes, kBytes, kLong, [&] {
    const logimage::Decoded d = logimage::decode(activeDir());
    EXPECT_EQ(d.error, "");
    const std::uint64_t tail = logimage::pageStart(d.end);
    for (const auto& [start, copies] : logimage::collectPages(activeDir())) {
      if (start <= tail) continue;
      for (const logimage::Page& p : copies) EXPECT_FALSE(p.sealed()) << "page at " << start;
    }
  });
}
INSTANTIATE_TEST_SUITE_P(Integrity, UnsyncedPagesAtACrash, ::testing::Values(0, 1, 2),
                         integrityName);

// The pages of the extent files still waiting in the system's cache for
// their write-back; -1 where the system cannot tell.
long dirtyPagesIn(const std::string& dir) {
#ifndef SYS_cachestat
  // The system call's number, the same on every architecture; older
  // headers do not name it.
  constexpr long SYS_cachestat = 451;
#endif
  struct Range {
    std::uint64_t offset, length;
  };
  struct Stat {
    std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  };
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long dirty = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".LOG") != 0) continue;
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    Range range{0, 0};
    Stat st{};
    const long rc = syscall(SYS_cachestat, fd, &range, &st, 0);
    close(fd);
    if (rc != 0) {
      dirty = -1;
      break;
    }
    dirty += static_cast<long>(st.dirty);
  }
  closedir(d);
  return dirty;
}

// The log I/O program killed right after a write that only gave the ring
// back, before its sync, then every process: its pages are whole in the
// system's cache, so the recovery scan takes them for log data.  Before
// the restarted log writes anything after them they are on disk: records
// written from then on never follow pages that a crash of the system
// could still take away.
class UnsyncedPagesAfterARestart : public UnsyncedPages {};

TEST_P(UnsyncedPagesAfterARestart, AreOnDiskBeforeTheLogGoesOn) {
  if (dirtyPagesIn(".") < 0) GTEST_SKIP() << "the system cannot tell a file's dirty pages";
  const Notes notes = crashAmongUnsyncedWrites(".unsynced=kill@3", 1, 5);
  if (HasFailure()) return;
  // What the killed program wrote is still in the cache, not on disk.
  EXPECT_GT(dirtyPagesIn(activeDir()), 0);
  expectScannedBackAfterARestart(notes, kBytes, kLong,
                                 [&] { EXPECT_EQ(dirtyPagesIn(activeDir()), 0); });
}
INSTANTIATE_TEST_SUITE_P(Integrity, UnsyncedPagesAfterARestart, ::testing::Values(0, 1, 2),
                         integrityName);

// A synchronous write gives its full ring pages back to the appenders
// once the file has them, before its sync.  The log I/O program is held
// at that point (after its stops on smaller writes) in a write of nine
// full pages and the partial page of a forced record: an appender in
// this process fills ten more pages of the 17-page ring meanwhile, more
// than the pages the write does not hold; the forced record's committer
// is not answered before the sync.  Then every process is killed there:
// the records acknowledged before, and every record of the pages handed
// to the file, are on disk byte for byte.
class GivenBackPages : public LogAppend, public ::testing::WithParamInterface<u16> {
 protected:
  LoggerLocalAnchor* attach() {
    LoggerLocalAnchor* l = nullptr;
    EXPECT_EQ(hlgInitialise(dir_.c_str(), root(), &l), 0u);
    return l;
  }
  static VKLPDBCB* cb() {
    return static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock));
  }
  static std::uint64_t written() {
    EXPECT_EQ(xcsRequestMutexSemFn(&cb()->LsnStateLock.Mutex, -1), 0u);
    const std::uint64_t w = vklpLsnValue(cb()->Written);
    xcsReleaseMutexSemFn(&cb()->LsnStateLock.Mutex);
    return w;
  }
  static u32 put(LoggerLocalAnchor* user, std::uint64_t id, u32 options, std::uint64_t* at) {
    const logimage::Bytes data = logimage::recordData(id, kBytes);
    const void* part = data.data();
    const u32 length = kBytes;
    LSN lsn{};
    const u32 rc = hlgWriteLogRecord(user, 1, &part, &length, options, 0, &lsn);
    *at = vklpLsnValue(lsn);
    return rc;
  }
  // The program's state letter from /proc (0 once it has gone).
  char state() const {
    const std::string stat = vkmtest::readFile("/proc/" + std::to_string(ioPid_) + "/stat");
    const size_t at = stat.rfind(") ");
    return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
  }
  static constexpr u32 kBytes = 1000;  // four records a page
};

TEST_P(GivenBackPages, AreFilledAgainBeforeTheSyncEndsAndAKillThereLosesNoRecord) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  const std::string point = GetParam() == 0 ? "WriteBuffers" : "WriteBuffers2";
  startLog(GetParam(), (point + ".givenback=stop@1+").c_str());
  LoggerLocalAnchor* committer = attach();
  LoggerLocalAnchor* appender = attach();
  ASSERT_NE(committer, nullptr);
  ASSERT_NE(appender, nullptr);
  Notes notes;
  std::uint64_t k = 0;
  for (; k < 40; ++k) {
    Note n{1, k, 0};
    ASSERT_EQ(put(committer, 1ull << 32 | k, k < 3 ? hlgWRITE_FORCE : 0, &n.lsn), 0u);
    notes.done.push_back(n);
  }
  std::atomic<bool> answered{false};
  u32 forcedRc = 0;
  std::thread forced([&] {
    std::uint64_t at = 0;
    forcedRc = put(committer, 1ull << 32 | k, hlgWRITE_FORCE, &at);
    answered = true;
  });
  // Held after giving back the pages of the records above (first, in
  // DoubleWrite and TripleWrite, after the filled first page's own write).
  const bool held = vkmtest::waitFor([&] {
    if (state() != 'T') return false;
    if (written() > notes.done[20].lsn) return true;
    kill(ioPid_, SIGCONT);
    return false;
  }, 30s);
  EXPECT_TRUE(held) << "the program never gave the write's pages back before its sync";
  std::atomic<u32> appended{0};
  std::thread filler([&] {
    for (u32 i = 0; i < 40; ++i) {
      std::uint64_t at = 0;
      if (put(appender, 2ull << 32 | i, 0, &at) != 0) return;
      ++appended;
    }
  });
  if (held) {
    EXPECT_TRUE(vkmtest::waitFor([&] { return appended == 40u; }, 20s))
        << "appended " << appended << " records of ten pages while the sync was held";
    EXPECT_EQ(state(), 'T');
    EXPECT_FALSE(answered) << "the forced record was answered before its sync";
  }
  crash();
  filler.join();
  forced.join();
  EXPECT_NE(forcedRc, 0u);
  hlgTerminate(appender);
  hlgTerminate(committer);
  expectNotedOnDisk(notes, kBytes);
}
INSTANTIATE_TEST_SUITE_P(Integrity, GivenBackPages, ::testing::Values(0, 1, 2), integrityName);

// Records longer than the whole log buffer ring (8 pages, 32 KiB) are
// placed page by page while the page writer frees the ring under them;
// none is refused for the ring's size.  Forced ones from three writers,
// the whole queue manager killed while they write: every record whose
// write returned is on disk byte for byte, and the start after the crash
// scans each one back whole at its LSN.
TEST_F(LogAppend, RecordsLongerThanTheRingAreWrittenWholeAndReadBackAfterACrash) {
  config_.BufferPages = 8;
  config_.FilePages = 256;  // room for every record of the run: nothing is reused
  startLog();
  constexpr u32 kBytes = 40000;
  for (u32 w = 1; w <= 3; ++w) writer(w, 25, kBytes, hlgWRITE_FORCE);
  ASSERT_TRUE(vkmtest::waitFor([&] { return readNotes(notes_).done.size() >= 12; }, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
  expectNotedOnDisk(notes, kBytes);

  expectScannedBackAfterARestart(notes, kBytes);
}

TEST_F(LogAppend, UnforcedAppendsOfSeveralProcessesReachTheDiskInCallOrderAtAStop) {
  startLog();
  constexpr u32 kBytes = 3000;
  std::vector<pid_t> pids;
  for (u32 w = 1; w <= 3; ++w) pids.push_back(writer(w, 20, kBytes, 0));
  for (pid_t p : pids) {
    const int s = waitFor(p);
    ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0)
        << s << " " << std::hex << (readNotes(notes_).failures.empty() ? 0 : readNotes(notes_).failures[0]);
  }
  ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
  const Notes notes = readNotes(notes_);
  ASSERT_EQ(notes.done.size(), 60u);
  expectNotedOnDisk(notes, kBytes);
}

TEST_F(LogAppend, AWriterKilledInsideItsAppendDamagesTheLogForEveryOther) {
  startLog();
  // The victim dies first: the others write without end and would fill
  // the log (and stop a slow victim with "log full") before it reached its
  // fault point.  They then meet the lock it died holding.
  const pid_t victim = writer(9, -1, 9000, 0, 0, "vklpgwlg.placed=kill@5");
  const int s = waitFor(victim);
  ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL) << s;
  for (u32 w = 1; w <= 2; ++w) writer(w, -1, 500, 0);
  // The others meet the dead append lock and stop.
  for (pid_t p : std::vector<pid_t>(writers_)) {
    const int t = waitFor(p);
    EXPECT_TRUE(WIFEXITED(t) && WEXITSTATUS(t) == 10) << t;
  }
  // A writer that comes later is refused at once.
  const auto start = std::chrono::steady_clock::now();
  const int t = waitFor(writer(3, 1, 10, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WIFEXITED(t) && WEXITSTATUS(t) == 10) << t;
  const Notes notes = readNotes(notes_);
  ASSERT_FALSE(notes.failures.empty());
  EXPECT_EQ(notes.failures.back(), hrcE_LOG_DAMAGED);
  for (u32 rc : notes.failures) EXPECT_TRUE(rc == hrcE_LOG_DAMAGED || rc == xecSTOP_ALL) << rc;
  crashed_ = true;
}

// ---------------------------------------------------------------------------
// Space.
// ---------------------------------------------------------------------------

TEST_F(LogAppend, RestartPointsMoveTheHeadRoundTheLogUntilAWriterWithoutThemFillsIt) {
  config_.PrimaryFiles = 2;
  config_.SecondaryFiles = 1;
  startLog();
  // Ten times the log's size, with a checkpoint every 20 records.
  int s = waitFor(writer(1, 2000, 1000, 0, 20));
  ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0)
      << s << " " << std::hex << (readNotes(notes_).failures.empty() ? 0 : readNotes(notes_).failures[0]);
  // Without checkpoints the log fills: it grows to its three extents, then
  // the writer is told the log is full.
  s = waitFor(writer(2, -1, 1000, 0));
  EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 10) << s;
  const Notes notes = readNotes(notes_);
  ASSERT_EQ(notes.failures.size(), 1u);
  EXPECT_EQ(notes.failures[0], hrcE_LOG_FULL);
  ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->extents.size(), 3u);
  EXPECT_GT(c->base, 5 * kExtentBytes);  // the head went round more than once
  // The newest records are on disk after the clean stop.
  Notes last;
  for (const Note& n : notes.done) {
    if (n.lsn >= c->head) last.done.push_back(n);
  }
  logimage::DecodeOptions o;
  o.from = last.done.empty() ? c->head : last.done.front().lsn;
  const auto d = logimage::decode(activeDir(), o);
  for (const Note& n : last.done) {
    const logimage::Record* r = d.find(n.lsn);
    ASSERT_NE(r, nullptr) << n.lsn;
    EXPECT_EQ(r->data, logimage::recordData(n.writer << 32 | n.k, 1000));
  }
}

// The reclaim writes the control file before it answers; the log I/O
// program dies right after that write on the third reclaim, by when the
// extent the first reclaim put at the end of the circular log has been
// written over with newer pages.  The control file must place the base
// and the head in extents that hold them, and the log read from the head
// must hold every record whose forced write returned.
TEST_F(LogAppend, ACrashRightAfterAReclaimLeavesTheLogReadableFromItsHead) {
  config_.PrimaryFiles = 3;
  config_.SecondaryFiles = 0;
  startLog(2, "vklpgspr.written=kill@3");
  // Forced records of 1000 bytes; every 10th moves the restart point to
  // the record written 30 before.
  constexpr u32 kBytes = 1000;
  writer(1, -1, kBytes, hlgWRITE_FORCE, 10, nullptr, 30);
  // The writer then waits for the reclaim's answer (a process without the
  // session anchor cannot tell that the program has gone) and dies with
  // the rest.
  ASSERT_TRUE(gone(ioPid_, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];

  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->extents.size(), 3u);
  // Three reclaims moved the base three extents on: every extent has been
  // reused once, the first one twice over.
  EXPECT_EQ(c->base, 3 * kExtentBytes);
  EXPECT_GE(c->head, c->base);
  EXPECT_LT(c->head, c->base + kExtentBytes);
  // Slot i holds the LSNs from base + i extents, or, not yet reached by
  // the writer, older ones it is free to overwrite.
  for (size_t i = 0; i < c->extents.size(); ++i) {
    const auto h = logimage::readExtentHeader(activeDir() + "/" + logimage::extentName(c->extents[i]));
    ASSERT_TRUE(h) << i;
    if (i == 0) {
      EXPECT_EQ(h->firstLsn, c->base);
    } else if (h->firstLsn >= c->base) {
      EXPECT_EQ(h->firstLsn, c->base + i * kExtentBytes) << i;
    }
  }
  // Read from the head, the log holds every record that returned since.
  Notes kept;
  for (const Note& n : notes.done) {
    if (n.lsn >= c->head) kept.done.push_back(n);
  }
  ASSERT_GE(kept.done.size(), 20u);
  EXPECT_EQ(kept.done.front().lsn, c->head);
  expectNotedOnDisk(kept, kBytes, c->head);
}

// Extents that fill leave the control file as it was: one forced writer
// fills the first two extents of a circular log (no restart point moves,
// so nothing else rewrites it) and the log I/O program is killed as it
// enters the third (made naming its first LSN, so no header write comes
// before its pages), then every process.  The control file on disk still
// ends in the first extent; the restart finds the end by reading, and
// every record whose forced write returned is on disk and scanned back.
class FilledExtents : public LogAppend, public ::testing::WithParamInterface<u16> {};

TEST_P(FilledExtents, LeaveTheControlFileAndTheRestartStillFindsTheEnd) {
  config_.PrimaryFiles = 3;
  config_.SecondaryFiles = 0;
  constexpr u32 kBytes = 1000;
  const Notes notes = crashOneWriter(GetParam(), "extent.enteredNamed=kill@2", kBytes);
  if (HasFailure()) return;
  ASSERT_GT(notes.done.size(), 100u);  // two extents' worth
  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  EXPECT_LT(c->next, kExtentBytes);
  EXPECT_GT(notes.done.back().lsn, 2 * kExtentBytes - 2 * kBytes);
  expectNotedOnDisk(notes, kBytes);
  expectScannedBackAfterARestart(notes, kBytes);
}
INSTANTIATE_TEST_SUITE_P(Integrity, FilledExtents, ::testing::Values(0, 1, 2), integrityName);

}  // namespace
