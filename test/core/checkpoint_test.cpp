// Checkpoints of a queue manager: the records a checkpoint writes and what
// follows from its end (the checkpoint file, the logger's restart point),
// read back through the logger's scan; the checkpoint file's two slots,
// its damaged forms and a writer killed between the slot and the switch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arc.h"
#include "checkpoint_support.h"
#include "trust_support.h"
#include "xcsfault.h"
#include "zutrc.h"

namespace {

using logmgrtest::lsnValue;
using trust::Who;

constexpr xcsRC kObjectMissing = arcE_OBJECT_MISSING;
constexpr xcsRC kNoCheckpointData = arcW_NO_CHECKPT_DATA;
constexpr xcsRC kFileError = lrcE_S_FILE_ERROR;

LSN lsnOf(std::uint64_t v) {
  LSN l{};
  for (int i = 7; i >= 0; --i, v >>= 8) l.Byte[i] = static_cast<u8>(v);
  return l;
}

ALMCheckpointBody bodyOf(std::uint64_t begin, std::uint64_t oldest, std::uint64_t media) {
  return ALMCheckpointBody{lsnOf(begin), lsnOf(oldest), lsnOf(media)};
}

bool same(const ALMCheckpointBody& a, const ALMCheckpointBody& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// The checkpoint file of a queue manager whose data does not exist yet:
// only its directory and this process's subpool are needed.
class CheckpointFile : public facadetest::QueueManager {
 protected:
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    facadetest::QueueManager::TearDown();
  }
  std::string file() const { return path(almCHECKPOINT_FILE); }
  ALMCheckpointFile contents() const {
    ALMCheckpointFile f{};
    std::ifstream in(file(), std::ios::binary);
    in.read(reinterpret_cast<char*>(&f), sizeof f);
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof f));
    return f;
  }
  void writeRaw(const void* data, size_t length) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  }
  xcsRC read(ALMCheckpointBody* out) { return alsReadCheckPoint(td(), out); }
};

TEST_F(CheckpointFile, ANewFileFillsSlotOneThenTheSlotsAlternate) {
  ALMCheckpointBody got{};
  EXPECT_EQ(read(&got), kObjectMissing);
  const ALMCheckpointBody first = bodyOf(100, 90, 0), second = bodyOf(200, 150, 7),
                          third = bodyOf(300, 290, 8);
  ASSERT_EQ(alsRecordCheckPoint(td(), &first), 0u);
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ALMCheckpointFile f = contents();
  EXPECT_EQ(f.Current, 1u);
  EXPECT_EQ(f.Version, 1u);
  EXPECT_TRUE(same(f.Slot[0], first));
  EXPECT_TRUE(same(f.Slot[1], ALMCheckpointBody{}));
  ASSERT_EQ(read(&got), 0u);
  EXPECT_TRUE(same(got, first));

  ASSERT_EQ(alsRecordCheckPoint(td(), &second), 0u);
  f = contents();
  EXPECT_EQ(f.Current, 2u);
  EXPECT_TRUE(same(f.Slot[0], first));  // the previous record stays whole
  EXPECT_TRUE(same(f.Slot[1], second));
  ASSERT_EQ(read(&got), 0u);
  EXPECT_TRUE(same(got, second));

  ASSERT_EQ(alsRecordCheckPoint(td(), &third), 0u);
  f = contents();
  EXPECT_EQ(f.Current, 1u);
  EXPECT_TRUE(same(f.Slot[0], third));
  EXPECT_TRUE(same(f.Slot[1], second));
}

TEST_F(CheckpointFile, AFileWithoutValidDataReadsAsNoneAndIsRewrittenAsNew) {
  ALMCheckpointFile badSlot{};
  badSlot.Current = 3;
  badSlot.Version = 1;
  badSlot.Slot[0] = bodyOf(1, 1, 1);
  badSlot.Slot[1] = bodyOf(2, 2, 2);
  ALMCheckpointFile zeroSlot = badSlot;
  zeroSlot.Current = 0;
  ALMCheckpointFile valid = badSlot;
  valid.Current = 2;
  struct Case {
    const char* What;
    const void* Data;
    size_t Length;
  } cases[] = {
      {"an empty file", "", 0},
      {"ten bytes", &valid, 10},
      {"55 bytes", &valid, 55},
      {"slot word 3", &badSlot, sizeof badSlot},
      {"slot word 0", &zeroSlot, sizeof zeroSlot},
  };
  const ALMCheckpointBody next = bodyOf(500, 400, 0);
  for (const Case& c : cases) {
    writeRaw(c.Data, c.Length);
    ALMCheckpointBody got = bodyOf(9, 9, 9);
    EXPECT_EQ(read(&got), kNoCheckpointData) << c.What;
    EXPECT_TRUE(same(got, bodyOf(9, 9, 9))) << c.What;
    ASSERT_EQ(alsRecordCheckPoint(td(), &next), 0u) << c.What;
    const ALMCheckpointFile f = contents();
    EXPECT_EQ(f.Current, 1u) << c.What;
    EXPECT_EQ(f.Version, 1u) << c.What;
    EXPECT_TRUE(same(f.Slot[0], next)) << c.What;
    EXPECT_TRUE(same(f.Slot[1], ALMCheckpointBody{})) << c.What;
    ASSERT_EQ(read(&got), 0u) << c.What;
    EXPECT_TRUE(same(got, next)) << c.What;
  }
}

TEST_F(CheckpointFile, AWriterKilledBeforeTheSwitchLeavesThePreviousRecordCurrent) {
  const ALMCheckpointBody first = bodyOf(100, 90, 0), second = bodyOf(200, 150, 0);
  ASSERT_EQ(alsRecordCheckPoint(td(), &first), 0u);
  // The services of this process may reap the child themselves, so its
  // death is seen by its pid going and by the line it never wrote.
  vkmtest::Channel returned;
  vkmtest::Child child([&] {
    setenv("VKM_FAULTS", "alsRecordCheckPoint.written=kill", 1);
    xcsFaultReset();
    alsRecordCheckPoint(td(), &second);
    returned.put(1);
    return 0;
  });
  ASSERT_TRUE(vkmtest::waitFor([&] {
    waitpid(child.pid, nullptr, WNOHANG);
    return kill(child.pid, 0) != 0;
  }));
  child.pid = -1;
  int line = 0;
  ASSERT_FALSE(returned.get(&line, 100)) << "the writer was not killed at its fault point";
  const ALMCheckpointFile f = contents();
  EXPECT_EQ(f.Current, 1u);
  EXPECT_TRUE(same(f.Slot[1], second));  // written, but not switched to
  ALMCheckpointBody got{};
  ASSERT_EQ(read(&got), 0u);
  EXPECT_TRUE(same(got, first));
  // The next writer uses the free slot again and switches.
  const ALMCheckpointBody third = bodyOf(300, 250, 0);
  ASSERT_EQ(alsRecordCheckPoint(td(), &third), 0u);
  ASSERT_EQ(read(&got), 0u);
  EXPECT_TRUE(same(got, third));
  EXPECT_TRUE(same(contents().Slot[0], first));
}

// A name in the place of the file that is not the queue manager's own: a
// link, a second hard link of another file, a FIFO, a file of another
// user.  Writing and reading refuse it (nothing blocks on the FIFO), what
// it names keeps its bytes, and a delete removes only the name.
TEST_F(CheckpointFile, ANameThatIsNotTheQueueManagersOwnFileIsRefused) {
  enum Plant { kLink, kHardLink, kFifo, kOtherUsers };
  const std::string target = path("elsewhere");
  for (Plant plant : {kLink, kHardLink, kFifo, kOtherUsers}) {
    if (plant == kOtherUsers && geteuid() != 0) continue;  // chown needs root
    SCOPED_TRACE(plant);
    { std::ofstream(target) << "keep"; }
    switch (plant) {
      case kLink: ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0); break;
      case kHardLink: ASSERT_EQ(link(target.c_str(), file().c_str()), 0); break;
      case kFifo: ASSERT_EQ(mkfifo(file().c_str(), 0666), 0); break;
      case kOtherUsers:
        writeRaw("theirs", 6);
        ASSERT_EQ(chown(file().c_str(), vkmtest::nobodyUid(), static_cast<gid_t>(-1)), 0);
        break;
    }
    const ALMCheckpointBody body = bodyOf(1, 1, 0);
    EXPECT_EQ(alsRecordCheckPoint(td(), &body), kFileError);
    ALMCheckpointBody got{};
    EXPECT_EQ(read(&got), kFileError);
    EXPECT_EQ(vkmtest::readFile(target), "keep");
    EXPECT_EQ(alsDeleteCheckPoint(td()), 0u);
    struct stat st;
    EXPECT_NE(lstat(file().c_str(), &st), 0);
    EXPECT_EQ(vkmtest::readFile(target), "keep");
    unlink(target.c_str());
  }
}

// The attack itself: a member of the group, who may write the queue
// manager's directory, makes the file's name a second hard link of a file
// of another queue manager (which the group may write as well, so the
// system lets the member link it) before the checkpoint program's next
// record; the user outside the group cannot even make the name.
TEST_F(CheckpointFile, AHardLinkPlantedByAMemberOfTheGroupIsNotWritten) {
  if (!trust::available()) GTEST_SKIP() << "needs root, the user nobody and the group vkm";
  chmod(vkmtest::dataRoot().c_str(), 0711);
  ASSERT_TRUE(trust::shareWithGroup(location(), 0770));
  const std::string other = vkmtest::dataRoot() + "/" + vkmtest::uniqueName("otherqm");
  ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
  ASSERT_TRUE(trust::shareWithGroup(other, 0770));
  const std::string target = other + "/q.file";
  for (Who who : {Who::Member, Who::Outsider}) {
    SCOPED_TRACE(trust::nameOf(who));
    { std::ofstream(target) << "another queue manager's"; }
    ASSERT_TRUE(trust::shareWithGroup(target, 0660));
    const int planted = trust::runAs(who, [&] {
      return link(target.c_str(), file().c_str()) == 0 ? 0 : trust::kRefused;
    });
    EXPECT_TRUE(vkmtest::exitedWith(planted, who == Who::Member ? 0 : trust::kRefused));
    const ALMCheckpointBody body = bodyOf(7, 7, 0);
    EXPECT_EQ(alsRecordCheckPoint(td(), &body), who == Who::Member ? kFileError : 0u);
    EXPECT_EQ(vkmtest::readFile(target), "another queue manager's");
    EXPECT_EQ(alsDeleteCheckPoint(td()), 0u);
  }
  vkmtest::removeTree(other);
}

// A running queue manager's checkpoints on a circular or a linear log,
// written through the log manager by the test's thread.
class CheckpointRecords : public checkpointtest::Running,
                          public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    linear_ = GetParam();
    checkpointtest::Running::SetUp();
  }
  // This queue manager's messages of a number naming a log file (any
  // file when file is empty).
  int fileMessages(const char* number, const std::string& file = "") {
    const std::string text = std::string("KTL") + number + ": Queue manager " +
                             labpSessionAnchor->QMgrNameString + " needs log file " + file;
    return cattest::errorLogCount(text);
  }
};

TEST_P(CheckpointRecords, ACheckpointWritesItsRecordsInOrderAndMovesTheRestartPoint) {
  // Only this test's checkpoints are in the log from here on.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  ASSERT_EQ((asab().StateFlags & asabSTATE_LINEAR_LOG) != 0, linear_);
  struct Case {
    const char* What;
    bool Restarting;
    std::vector<u32> Expected;  // the log manager's record types, in order
  } cases[] = {
      {"during start-up",
       true,
       {almTYPE_STARTUP, almTYPE_BEGIN_CHECKPOINT, almTYPE_END_CHECKPOINT}},
      {"afterwards", false, {almTYPE_BEGIN_CHECKPOINT, almTYPE_END_CHECKPOINT}},
  };
  for (const Case& c : cases) {
    const u32 saved = asab().StateFlags;
    if (c.Restarting) asab().StateFlags |= asabSTATE_RESTARTING;
    const LSN start = mark();
    const int restartMessages = fileMessages("7467"), mediaMessages = fileMessages("7468");
    LSN begin{}, oldest{};
    const xcsRC brc = almBeginCheckPoint(td(), &begin, &oldest);
    // The restart point moves at the end: what lies before the new one is
    // read before.
    std::vector<logmgrtest::Scanned> records = from(start);
    const xcsRC erc = brc == 0 ? almEndCheckPoint(td(), begin, oldest) : brc;
    asab().StateFlags = saved;
    ASSERT_EQ(brc, 0u) << c.What;
    ASSERT_EQ(erc, 0u) << c.What;
    ASSERT_FALSE(records.empty()) << c.What;
    const LSN after = lsnOf(lsnValue(records.back().At) + 1);  // past the last one read
    for (auto& s : from(after)) records.push_back(std::move(s));

    std::vector<u32> types;
    bool inside = false;  // between 1025 and 1026
    for (const auto& s : records) {
      const ALRH& h = header(s);
      if (h.Owner == almOWNER_TRANSACTION && h.Type == atxLOG_TABLE_CHECKPOINT) {
        EXPECT_TRUE(inside) << c.What << ": a table checkpoint outside the checkpoint";
        continue;
      }
      if (h.Owner != almOWNER_LOG_MANAGER) continue;
      types.push_back(h.Type);
      // The session's values in every header.
      EXPECT_EQ(lsnValue(h.PreviousLsn), 0u) << c.What;
      EXPECT_EQ(memcmp(&h.Object, labpSessionAnchor->DataLayerArea.NoObjectQid, sizeof h.Object),
                0)
          << c.What;
      const u8* body = s.Bytes.data() + sizeof(ALRH);
      const size_t length = s.Bytes.size() - sizeof(ALRH);
      if (h.Type == almTYPE_BEGIN_CHECKPOINT) {
        inside = true;
        EXPECT_EQ(length, 0u) << c.What;
        EXPECT_EQ(lsnValue(s.At), lsnValue(begin)) << c.What;
      } else if (h.Type == almTYPE_END_CHECKPOINT) {
        inside = false;
        ASSERT_EQ(length, sizeof(ALMCheckpointBody)) << c.What;
        ALMCheckpointBody b{};
        memcpy(&b, body, sizeof b);
        EXPECT_EQ(lsnValue(b.Begin), lsnValue(begin)) << c.What;
        EXPECT_EQ(lsnValue(b.Oldest), lsnValue(oldest)) << c.What;
        // The oldest media-recovery LSN (the catalogue was imaged when
        // the queue manager was made); none on a circular log.
        LSN media{};
        if (linear_) {
          ASSERT_EQ(aomQueryOldestMediaLSN(td(), &media), 0u);
        }
        EXPECT_EQ(lsnValue(b.Media), lsnValue(media)) << c.What;
        EXPECT_EQ(lsnValue(media) != 0, linear_) << c.What;
        ALMCheckpointBody stored{};
        ASSERT_EQ(alsReadCheckPoint(td(), &stored), 0u) << c.What;
        EXPECT_TRUE(same(stored, b)) << c.What;
      } else if (h.Type == almTYPE_STARTUP) {
        ASSERT_EQ(length, sizeof(ALMStartupBody)) << c.What;
        ALMStartupBody b{};
        memcpy(&b, body, sizeof b);
        EXPECT_EQ(b.Version, 1u) << c.What;
        EXPECT_EQ(b.Zero, 0u) << c.What;
        for (char ch : std::string(b.Date, 8) + std::string(b.Time, 8))
          EXPECT_TRUE(ch >= '0' && ch <= '9') << c.What;
      }
    }
    EXPECT_EQ(types, c.Expected) << c.What;
    LSN restart{};
    const u32 rrc = hlgQueryLogRestartLSN(logger(), hlgRESTART_CHECKPOINT, &restart);
    EXPECT_TRUE(rrc == 0 || rrc == hrcW_LOG_GETTING_FULL) << std::hex << rrc;
    EXPECT_EQ(lsnValue(restart), lsnValue(begin)) << c.What;

    // Only a linear log reports the oldest files that restart, from the
    // restart point it stored, and media recovery need.
    EXPECT_EQ(fileMessages("7468"), mediaMessages + (linear_ ? 1 : 0)) << c.What;
    if (!linear_) {
      EXPECT_EQ(fileMessages("7467"), restartMessages) << c.What;
      continue;
    }
    EXPECT_EQ(fileMessages("7467"), restartMessages + 1) << c.What;
    LSN base{};
    const u32 qrc = hlgQueryLogRestartLSN(logger(), hlgRESTART_BASE, &base);
    ASSERT_TRUE(qrc == 0 || qrc == hrcW_LOG_GETTING_FULL) << std::hex << qrc;
    EXPECT_EQ(lsnValue(global()->RestartReported), lsnValue(base)) << c.What;
    EXPECT_LE(lsnValue(base), lsnValue(begin)) << c.What;
    char name[16] = {};
    ASSERT_EQ(hlgLSNToExtentName(logger(), base, name), 0u);
    EXPECT_GE(fileMessages("7467", name + std::string(" and the files")), 1)
        << c.What << ": " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(LogKinds, CheckpointRecords, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Linear" : "Circular");
                         });

}  // namespace
