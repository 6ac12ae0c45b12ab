// A linear log that grows while a writer process writes and moves its
// restart point, as checkpoints do: the archive program (ktlharmx) formats
// the new extents ahead of need, the extents the head has passed leave the
// list and are closed but kept, and records in them are still read back
// through the spare read extent, with KTL6774 for an LSN below the base of
// the extent that should hold it.
#include <dirent.h>

#include <set>
#include <string>

#include "logqm_support.h"

namespace {

using logqm::Note;
using u64 = std::uint64_t;

constexpr u16 kExtentPages = 16;
constexpr u64 kExtentBytes = u64{kExtentPages} * 4096;
constexpr u32 kBytes = 1000;

// A /proc/<pid>/io counter ("wchar": bytes the process has written).
u64 ioCounter(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  u64 value = 0;
  while (in >> key >> value)
    if (key == name + ":") return value;
  return 0;
}

// The extent files a process holds open.
std::set<std::string> openExtents(pid_t pid) {
  std::set<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(f.path(), ec).filename().string();
    if (!ec && target.size() == 12 && target[0] == 'S') names.insert(target);
  }
  return names;
}

class LinearLog : public logqm::QueueManagerLog {
 protected:
  void SetUp() override {
    QueueManagerLog::SetUp();
    config_.LogType = alnLOGTYPE_LINEAR;
    config_.PrimaryFiles = 2;
    config_.SecondaryFiles = 1;
    config_.FilePages = kExtentPages;
  }

  // Eight times the log's size through it, a restart point every 20
  // records; the log stays started.
  void grow() {
    startLog();
    ASSERT_GT(archivePid_, 0);
    formatterWrote_ = ioCounter(archivePid_, "wchar");
    const int s = waitFor(writer(1, 1500, kBytes, 0, 20));
    ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;
    noted_ = logqm::readNotes(notes_);
    // The newest records are on disk before the test reads: a forced
    // record of the test's own.
    ASSERT_EQ(hlgInitialise(dir_.c_str(), root(), &user_), 0u);
    const logimage::Bytes data = logimage::recordData(u64{2} << 32, kBytes);
    const void* parts[] = {data.data()};
    const u32 lengths[] = {kBytes};
    LSN at{};
    ASSERT_EQ(hlgWriteLogRecord(user_, 1, parts, lengths, hlgWRITE_FORCE, 0, &at), 0u);
    cb_ = user_->ControlBlock;
  }
  void TearDown() override {
    if (user_ != nullptr) hlgTerminate(user_);
    QueueManagerLog::TearDown();
  }
  std::string extentFile(u32 n) const { return activeDir() + "/" + logimage::extentName(n); }
  // The first noted record that begins in [from, to).
  Note within(u64 from, u64 to) const {
    for (const Note& n : noted_.done)
      if (n.lsn >= from && n.lsn < to) return n;
    ADD_FAILURE() << "no record in " << from << ".." << to;
    return {};
  }
  u32 read(const Note& n, logimage::Bytes* out) {
    out->assign(kBytes, 0);
    return hlgReadLogRecord(user_, out->data(), kBytes, 0, vklpMakeLsn(n.lsn));
  }

  logqm::Notes noted_;
  u64 formatterWrote_ = 0;
  LoggerLocalAnchor* user_ = nullptr;
  VKLPDBCB* cb_ = nullptr;
};

TEST_F(LinearLog, TheArchiveProgramFormatsExtentsAheadAndPassedOnesAreClosedAndKept) {
  grow();
  if (HasFatalFailure()) return;
  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  // The head went on: the list starts well above extent 0, in order, and
  // never held more than primary + secondary extents.
  ASSERT_FALSE(c->extents.empty());
  const u32 oldest = c->extents.front(), newest = c->extents.back();
  EXPECT_GE(oldest, 5u);
  EXPECT_LE(c->extents.size(), 3u);
  for (size_t i = 1; i < c->extents.size(); ++i) EXPECT_EQ(c->extents[i], c->extents[i - 1] + 1);
  // Every extent of the run is still there, formatted whole for this log,
  // and the archive program wrote the pages of every one made after the
  // two of the creation, and of the next one.
  const auto first = logimage::readExtentHeader(extentFile(0));
  ASSERT_TRUE(first);
  for (u32 n = 0; n <= newest; ++n) {
    SCOPED_TRACE(n);
    const auto h = logimage::readExtentHeader(extentFile(n));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags & 1, 1);
    EXPECT_EQ(h->formatted, kExtentPages);
    EXPECT_EQ(h->logIdentity, first->logIdentity);
    EXPECT_EQ(h->firstLsn, n * kExtentBytes);
    EXPECT_EQ(std::filesystem::file_size(extentFile(n)), 8192 + kExtentBytes);
  }
  // Ahead of need: the extent after the newest is formatted already.
  std::optional<logimage::ExtentHeader> ahead;
  for (int i = 0; i < 100 && !(ahead && ahead->formatted == kExtentPages); ++i) {
    if (i > 0) usleep(100000);
    ahead = logimage::readExtentHeader(extentFile(newest + 1));
  }
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->formatted, kExtentPages);
  EXPECT_EQ(ahead->logIdentity, first->logIdentity);
  EXPECT_GE(ioCounter(archivePid_, "wchar") - formatterWrote_, newest * kExtentBytes);
  // The log I/O program holds only the listed extents open.
  const std::set<std::string> open = openExtents(ioPid_);
  for (u32 n = 0; n < oldest; ++n) EXPECT_EQ(open.count(logimage::extentName(n)), 0u) << n;
  for (u32 n : c->extents) EXPECT_EQ(open.count(logimage::extentName(n)), 1u) << n;
}

TEST_F(LinearLog, RecordsBelowTheBaseAreReadThroughTheSpareExtent) {
  grow();
  if (HasFatalFailure()) return;
  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  ASSERT_GE(c->extents.front(), 3u);
  // Old extents in any order, then one of the list: each record whole.
  for (u32 n : {1u, 0u, 2u, c->extents.front()}) {
    SCOPED_TRACE(n);
    const Note want = within(n * kExtentBytes, (n + 1) * kExtentBytes);
    logimage::Bytes got;
    ASSERT_EQ(read(want, &got), 0u);
    EXPECT_EQ(got, logimage::recordData(want.writer << 32 | want.k, kBytes));
  }
  // A scan from below the base reads on into the list; its end closes the
  // spare extent.
  const Note from = within(2 * kExtentBytes + 3 * 4096, 3 * kExtentBytes);
  ASSERT_EQ(hlgScanLogBegin(user_, vklpMakeLsn(from.lsn), 0), 0u);
  logimage::Bytes b(kBytes);
  LSN at{};
  size_t scanned = 0;
  while (hlgScanLogRecord(user_, b.data(), kBytes, 0, &at) == 0 &&
         vklpLsnValue(at) < c->extents.front() * kExtentBytes + 4096)
    ++scanned;
  EXPECT_GT(scanned, 10u);
  EXPECT_NE(memcmp(&cb_->SpareReadExtent, &NULL_HSHMEMB, sizeof(HSHMEMB)), 0);
  EXPECT_EQ(hlgScanLogEnd(user_), 0u);
  EXPECT_EQ(memcmp(&cb_->SpareReadExtent, &NULL_HSHMEMB, sizeof(HSHMEMB)), 0);

  // An extent whose file is gone holds no record any more.
  ASSERT_EQ(unlink(extentFile(0).c_str()), 0);
  logimage::Bytes got;
  EXPECT_EQ(read(within(4 * 4096, 5 * 4096), &got), hrcE_LOG_RECD_NOT_FOUND);
  // One whose header puts its base above the LSN asked for is reported to
  // the operator by name, with the LSN.
  logimage::ExtentHeader h = *logimage::readExtentHeader(extentFile(1));
  h.firstLsn += 8 * 4096;
  for (int slot = 0; slot < 2; ++slot) {
    h.sequence = static_cast<uint16_t>(h.sequence + 1);
    const logimage::Bytes r = h.encode();
    ASSERT_TRUE(logimage::writeAt(extentFile(1), slot * 4096, r.data(), r.size()));
  }
  EXPECT_EQ(read(within(kExtentBytes + 5 * 4096, kExtentBytes + 6 * 4096), &got),
            hrcE_LOG_RECD_NOT_FOUND);
  std::string errors;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vkmtest::dataRoot()))
    if (f.path().filename() == "KTLERR01.LOG") errors += vkmtest::readFile(f.path().string());
  const size_t message = errors.find("KTL6774");
  ASSERT_NE(message, std::string::npos) << errors;
  EXPECT_NE(errors.find("S0000001.LOG", message), std::string::npos) << errors;
}

}  // namespace
