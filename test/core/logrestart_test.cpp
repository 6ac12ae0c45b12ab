// The whole queue manager killed while its writers force records, and
// started again.  Writer processes (logwrite_qm) force records with
// contents unique to each (writer, number) and note each one after its
// write returned; at the kill moment every process of the queue manager,
// the log I/O program and the archive program included, is stopped with
// SIGSTOP and killed with SIGKILL.  At the restart the log reports that
// crash recovery is required and refuses writes and a second user until
// the scan from the restart point has reached the end; the scan returns
// every noted record byte-exact at its LSN, in LSN order, with nothing
// after it that no writer wrote, and the extent files agree (the tail has
// no half record left in either slot); then a forced record lands right
// at the old end, and a clean stop and start read it all back again.
//
// Kill moments: after a time, and in the log I/O program at the page
// writer's fault points (right after a write, a tail write torn after its
// first sector, a write that reached only one of a tail page's two
// slots), for DoubleWrite and TripleWrite, on a circular and on a linear
// log.  The table runs once by default (CI); VKM_LOG_SOAK=<rounds> runs
// it that many times with the moments moved on every round (a soak run),
// VKM_LOG_MOMENT and VKM_LOG_KEEP pick moments and keep failed logs.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logqm_support.h"

namespace {

using logqm::Note;
using logqm::Notes;
using u64 = std::uint64_t;
using namespace std::chrono_literals;

// The writers: record sizes within a page, over a page and over several.
// Writer 1 moves the restart point every 40 records, as checkpoints do,
// so the log's head moves on and extents are reused (circular) or left
// behind and formatted anew (linear).
struct WriterSpec {
  u32 id, bytes;
  long restartEvery;
};
constexpr WriterSpec kWriters[] = {{1, 300, 40}, {2, 1500, 0}, {3, 5000, 0}};
// The record the test forces itself once the log is writable again.
constexpr u64 kAfterId = u64{4} << 32;
constexpr u32 kAfterBytes = 700;

// A record's length, known from its writer (the first 8 data bytes are
// its id); 0 for none of the writers.
u32 bytesOf(u64 writer) {
  for (const WriterSpec& w : kWriters)
    if (w.id == writer) return w.bytes;
  return writer == kAfterId >> 32 ? kAfterBytes : 0;
}
u64 idOf(const logimage::Bytes& data) {
  return logimage::getU32(data.data()) | u64{logimage::getU32(data.data() + 4)} << 32;
}

// The LSN after a record of n data bytes that starts at lsn.
u64 endOf(u64 lsn, u32 n) {
  u64 left = 20u + n;
  while (left > 0) {
    const u64 room = 4092 - lsn % 4096;
    const u64 take = std::min(left, room);
    left -= take;
    lsn += take;
    if (lsn % 4096 == 4092) lsn += 18;
  }
  return lsn;
}

struct Moment {
  std::string what;
  std::string faults;  // armed in the log I/O program; empty: a time
  int ms = 0;          // after the writers started
  bool late = false;   // records were acknowledged before it, surely
};

// The kill moments of one round for the page writer of a mode
// ("WriteBuffers" for DoubleWrite, "WriteBuffers2" for the others).
std::vector<Moment> moments(const std::string& writer, int round) {
  std::vector<Moment> m;
  for (int ms : {30, 150, 400, 800}) {
    const int t = ms + 97 * round;
    m.push_back({"after " + std::to_string(t) + " ms", "", t, ms >= 400});
  }
  const auto at = [&](int n) { return std::to_string(n * (round + 1) + round); };
  for (int n : {1, 4, 12, 30, 60}) {
    m.push_back({"after write " + at(n), writer + ".written=kill@" + at(n), 0, n >= 12});
  }
  for (int n : {2, 7, 20, 45}) {
    m.push_back({"torn write " + at(n),
                 writer + ".torn=short@" + at(n) + "," + writer + ".written=kill@" + at(n), 0,
                 n >= 12});
  }
  for (int n : {3, 10, 35}) {
    m.push_back({"one slot of write " + at(n),
                 writer + ".oneslot=short@" + at(n) + "," + writer + ".written=kill@" + at(n),
                 0, n >= 12});
  }
  return m;
}

// VKM_LOG_MOMENT=<text>: only the moments whose description holds it.
bool wanted(const Moment& m) {
  const char* only = getenv("VKM_LOG_MOMENT");
  return only == nullptr || m.what.find(only) != std::string::npos;
}

int soakRounds() {
  const char* s = getenv("VKM_LOG_SOAK");
  const int n = s != nullptr ? atoi(s) : 0;
  return n > 0 ? n : 1;
}

struct Scanned {
  u64 lsn;
  logimage::Bytes data;
};

struct Mode {
  const char* name;
  u16 integrity;
  u16 logType;
  const char* pageWriter;
};

class CrashRestart : public logqm::QueueManagerLog, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    QueueManagerLog::SetUp();
    config_.PrimaryFiles = 3;
    config_.SecondaryFiles = 2;
    config_.FilePages = 64;
    config_.LogType = GetParam().logType;
  }

  LoggerLocalAnchor* attach() {
    LoggerLocalAnchor* u = nullptr;
    EXPECT_EQ(hlgInitialise(dir_.c_str(), root(), &u), 0u);
    return u;
  }
  u32 writeForced(LoggerLocalAnchor* u, const logimage::Bytes& data, u64* lsn) {
    const void* parts[] = {data.data()};
    const u32 lengths[] = {static_cast<u32>(data.size())};
    LSN at{};
    const u32 rc = hlgWriteLogRecord(u, 1, parts, lengths, hlgWRITE_FORCE, 0, &at);
    *lsn = vklpLsnValue(at);
    return rc;
  }
  u64 restartLsn(LoggerLocalAnchor* u) {
    LSN r{};
    const u32 rc = hlgQueryLogRestartLSN(u, hlgRESTART_CHECKPOINT, &r);
    EXPECT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << std::hex << rc;
    return vklpLsnValue(r);
  }
  // The scan from start to the end.  While recovering, every record call
  // before the end finds writes and new users still refused.
  std::vector<Scanned> scan(LoggerLocalAnchor* u, u64 start, bool recovering) {
    std::vector<Scanned> out;
    u32 rc = hlgScanLogBegin(u, vklpMakeLsn(start), 0);
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    if (rc != 0) return out;
    std::vector<u8> buffer(8000);
    for (;;) {
      LSN at{};
      rc = hlgScanLogRecord(u, buffer.data(), static_cast<u16>(buffer.size()), 0, &at);
      if (rc != 0) break;
      // The record's data as long as its writer made them.
      const logimage::Bytes head(buffer.begin(), buffer.begin() + 8);
      const u32 n = std::max<u32>(bytesOf(idOf(head) >> 32), 8);
      out.push_back({vklpLsnValue(at), logimage::Bytes(buffer.begin(), buffer.begin() + n)});
      if (recovering && out.size() == 1) {
        u64 ignored = 0;
        EXPECT_EQ(writeForced(u, logimage::recordData(7, 10), &ignored), hrcE_CRASH_RECOVERY);
        LoggerLocalAnchor* second = reinterpret_cast<LoggerLocalAnchor*>(1);
        EXPECT_EQ(hlgInitialise(dir_.c_str(), root(), &second), hrcE_CRASH_RECOVERY);
      }
    }
    EXPECT_EQ(rc, hrcI_END_OF_LOG) << std::hex << rc;
    EXPECT_EQ(hlgScanLogEnd(u), 0u);
    return out;
  }

  // One crash and the restarts after it.
  void crashAndRestart(const Moment& m) {
    const std::string faults = m.faults;
    startLog(GetParam().integrity, faults.empty() ? nullptr : faults.c_str());
    if (HasFatalFailure()) return;
    for (const WriterSpec& w : kWriters)
      writer(w.id, -1, w.bytes, hlgWRITE_FORCE, w.restartEvery);
    if (faults.empty()) {
      // A late moment counts from the first record acknowledged: on a
      // loaded machine the writers' start alone can take that long.
      if (m.late) {
        EXPECT_TRUE(vkmtest::waitFor([&] { return !logqm::readNotes(notes_).done.empty(); },
                                     30s))
            << "no record was acknowledged";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(m.ms));
    } else {
      // The log I/O program kills itself at its fault point.
      ASSERT_TRUE(gone(ioPid_, 30s)) << "the fault point was not reached";
    }
    crash();
    destroySet();
    // VKM_LOG_KEEP=<directory>: the log as the crash left it is kept
    // there when the restart fails, for a look with the image decoder.
    const char* keep = getenv("VKM_LOG_KEEP");
    // Named by the process and a count of its own, so that runs side by
    // side and repeated runs each keep their own.
    const std::string kept = keep == nullptr ? ""
                                             : std::string(keep) + "/" + GetParam().name + "-" +
                                                   std::to_string(getpid()) + "-" +
                                                   std::to_string(++kept_);
    if (!kept.empty()) {
      std::filesystem::copy(logPath_, kept, std::filesystem::copy_options::recursive);
      std::ofstream(kept + "/moment") << m.what << "\n" << vkmtest::readFile(notes_);
    }
    const Notes notes = logqm::readNotes(notes_);
    ASSERT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];

    // The start after the crash.  A kill before the log I/O program's
    // first write leaves the log as cleanly stopped as it was made (the
    // first write marks the control file in use): nothing can have been
    // acknowledged then.
    const u32 started = start();
    if (started == 0 && !m.late) {
      EXPECT_TRUE(notes.done.empty()) << notes.done.size() << " acknowledged before a clean log";
      ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
      return;
    }
    ASSERT_EQ(started, hrcI_CRASH_REC_REQUIRED);
    LoggerLocalAnchor* u = attach();
    ASSERT_NE(u, nullptr);
    u64 ignored = 0;
    EXPECT_EQ(writeForced(u, logimage::recordData(7, 10), &ignored), hrcE_CRASH_RECOVERY);
    // A second user, in another process, is refused.
    const int refused = waitFor(writer(9, 1, 10, hlgWRITE_FORCE));
    EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 4) << refused;
    const u64 restart = restartLsn(u);
    const std::vector<Scanned> got = scan(u, restart, true);
    EXPECT_EQ(u->Global->State & vklpSTATE_CRASH_RECOVERY, 0u);

    // In LSN order, and nothing that a writer did not write: each
    // writer's records follow one another, at most one beyond its last
    // noted one (the write in flight at the kill).
    std::map<u64, u64> nextK, lastNoted;
    for (const Note& n : notes.done) lastNoted[n.writer] = std::max(lastNoted[n.writer], n.k + 1);
    u64 prev = 0;
    std::map<u64, const Scanned*> at;
    for (const Scanned& s : got) {
      EXPECT_GT(s.lsn, prev);
      prev = s.lsn;
      at[s.lsn] = &s;
      const u64 id = idOf(s.data);
      const u64 w = id >> 32, k = id & 0xffffffff;
      ASSERT_NE(bytesOf(w), 0u) << "a record no writer wrote at " << s.lsn;
      ASSERT_EQ(s.data, logimage::recordData(id, bytesOf(w))) << s.lsn;
      if (nextK.count(w) != 0) {
        EXPECT_EQ(k, nextK[w]) << "writer " << w << " at " << s.lsn;
      }
      nextK[w] = k + 1;
    }
    for (auto [w, k] : nextK) EXPECT_LE(k, lastNoted[w] + 1) << "writer " << w;
    size_t checked = 0;
    for (const Note& n : notes.done) {
      if (n.lsn < restart) continue;
      auto it = at.find(n.lsn);
      ASSERT_NE(it, at.end()) << n.writer << "/" << n.k << " at " << n.lsn << " is lost";
      EXPECT_EQ(it->second->data, logimage::recordData(n.writer << 32 | n.k, bytesOf(n.writer)));
      ++checked;
    }
    // The extent files hold what the scan found and end where it ended:
    // no part of a record cut at the end is left in either tail slot.
    const u64 end = got.empty() ? restart : endOf(got.back().lsn, static_cast<u32>(got.back().data.size()));
    logimage::DecodeOptions o;
    o.from = restart;
    const logimage::Decoded d = logimage::decode(activeDir(), o);
    EXPECT_EQ(d.error, "");
    // A kill after the control file was marked in use but before the first
    // page reached the disk leaves no page to decode, and nothing to find.
    if (!got.empty() || d.end != 0) {
      EXPECT_EQ(d.end, end);
    }
    EXPECT_FALSE(d.partial);
    EXPECT_EQ(d.records.size(), got.size());

    // Writable again: a forced record follows the old end.
    LSN next{};
    EXPECT_EQ(hlgQueryNextLSN(u, &next), 0u);
    EXPECT_EQ(vklpLsnValue(next), end);
    const logimage::Bytes after = logimage::recordData(kAfterId, kAfterBytes);
    u64 afterLsn = 0;
    ASSERT_EQ(writeForced(u, after, &afterLsn), 0u);
    EXPECT_EQ(afterLsn, end);
    EXPECT_EQ(hlgTerminate(u), 0u);

    // A clean stop, and a clean start reads everything again.
    ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
    ASSERT_EQ(start(), 0u);
    u = attach();
    ASSERT_NE(u, nullptr);
    const std::vector<Scanned> again = scan(u, restartLsn(u), false);
    ASSERT_EQ(again.size(), got.size() + 1);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(again[i].lsn, got[i].lsn);
      EXPECT_EQ(again[i].data, got[i].data);
    }
    EXPECT_EQ(again.back().lsn, afterLsn);
    EXPECT_EQ(again.back().data, after);
    EXPECT_EQ(hlgTerminate(u), 0u);
    ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
    if (getenv("VKM_LOG_SOAK") != nullptr) {
      printf("%s %s: %zu noted, %zu checked, %zu scanned from %llu to %llu\n", GetParam().name,
             m.what.c_str(), notes.done.size(), checked, got.size(),
             static_cast<unsigned long long>(restart), static_cast<unsigned long long>(end));
    }
    // The writers had written before the kill (the restart point may
    // have moved past all their records just before it).
    if (m.late) {
      EXPECT_GT(notes.done.size(), 0u);
    }
    if (!kept.empty() && !HasFailure()) std::filesystem::remove_all(kept);
  }
  static inline int kept_ = 0;
};

TEST_P(CrashRestart, EveryAcknowledgedRecordComesBack) {
  const int rounds = soakRounds();
  for (int round = 0; round < rounds; ++round) {
    for (const Moment& m : moments(GetParam().pageWriter, round)) {
      if (!wanted(m)) continue;
      SCOPED_TRACE(m.what);
      crashAndRestart(m);
      if (HasFatalFailure()) return;
      vkmtest::removeTree(logPath_);
      unlink(notes_.c_str());
    }
  }
}

const Mode kModes[] = {
    {"DoubleWrite", alnWRITE_DOUBLE, alnLOGTYPE_CIRCULAR, "WriteBuffers"},
    {"TripleWrite", alnWRITE_TRIPLE, alnLOGTYPE_CIRCULAR, "WriteBuffers2"},
    {"LinearDoubleWrite", alnWRITE_DOUBLE, alnLOGTYPE_LINEAR, "WriteBuffers"},
    {"LinearTripleWrite", alnWRITE_TRIPLE, alnLOGTYPE_LINEAR, "WriteBuffers2"},
};
INSTANTIATE_TEST_SUITE_P(Modes, CrashRestart, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param.name; });

}  // namespace
