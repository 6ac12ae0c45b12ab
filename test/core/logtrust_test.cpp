// What the logger trusts, tried as the less trusted users would: a member
// of the installation's group, who may use the queue manager's shared
// memory and directories, and a user outside the group, who must reach
// nothing.  A member plants links in the log's directory, rewrites the
// paths, counts and handles of the shared control block, and changes the
// control file; the queue manager (root here) must never write a file
// outside its own tree, never fall over, and report what it refused.  The
// outsider's attempts are refused by the kernel.  The hostile-field table
// sets each checked field of the control block to a hostile value and
// checks that the queue manager's processes survive with the log damaged
// and the field named in a first-failure record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "logqm_support.h"
#include "trust_support.h"

namespace {

using trust::Who;

constexpr u32 kRecord = 1024;

// A queue manager with a started log, the test's process attached as a
// logger user, and what it shares handed to the group.
class LogTrust : public logqm::QueueManagerLog {
 protected:
  void TearDown() override {
    if (local_ != nullptr) hlgTerminate(local_);
    local_ = nullptr;
    logqm::QueueManagerLog::TearDown();
  }
  // Starts the log and attaches: the active directory and the control
  // file go to the group, and the data root may be passed through.
  void startShared() {
    startLog();
    if (HasFatalFailure()) return;
    chmod(vkmtest::dataRoot().c_str(), 0711);
    ASSERT_TRUE(trust::shareWithGroup(activeDir(), 0770));
    ASSERT_TRUE(trust::shareWithGroup(logPath_ + vklpCONTROL_FILE, 0660));
    ASSERT_EQ(hlgInitialise(dir_.c_str(), root(), &local_), 0u);
    ASSERT_TRUE(trust::shareWithGroup(trust::spotOf(cb()).Shmid));
  }
  VKLPDBCB* cb() const { return local_->ControlBlock; }
  LoggerGlobalAnchor* anchor() const { return local_->Global; }

  u32 write(u32 options = hlgWRITE_FORCE) {
    std::vector<u8> body(kRecord, 0x5a);
    const void* parts[] = {body.data()};
    const u32 lengths[] = {kRecord};
    LSN lsn{};
    const u32 rc = hlgWriteLogRecord(local_, 1, parts, lengths, options, 0, &lsn);
    if (rc == 0 && vklpLsnValue(first_) == 0) first_ = lsn;
    return rc;
  }
  // Forced records until the log has needed secondary extents (a circular
  // log of 3 x 16 pages holds some 190 of them); the first failure.
  u32 writeUntilGrown() {
    for (int i = 0; i < 260; ++i) {
      const u32 rc = write();
      if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) return rc;
    }
    return 0;
  }
  // A request to the log I/O program, posted as the logger posts it.
  u32 post(u32 code) {
    if (vklpLock(cb(), &cb()->IoRequestLock, false) != 0) return xecSTOP_ALL;
    const u32 rc = vklpgpst(cb(), code);
    vklpUnlock(&cb()->IoRequestLock);
    return rc;
  }
  bool logIoAlive() const { return logqm::liveChild(ioPid_); }
  // Every first-failure record this data root holds.
  static std::string records() {
    std::string all;
    const std::string dir = vkmtest::dataRoot() + "/errors";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".FDC") {
          all += vkmtest::readFile(dir + "/" + name);
        }
      }
      closedir(d);
    }
    return all;
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  LoggerLocalAnchor* local_ = nullptr;
  LSN first_{};
};

class LogTrustAttack : public LogTrust, public ::testing::WithParamInterface<Who> {
 protected:
  void SetUp() override {
    if (!trust::available()) GTEST_SKIP() << "needs root, the user nobody and the group vkm";
    set_ = true;
    LogTrust::SetUp();
  }
  void TearDown() override {
    if (set_) LogTrust::TearDown();
  }
  Who who() const { return GetParam(); }
  bool set_ = false;
  bool member() const { return who() == Who::Member; }
  // What the kernel lets the attacker do: a member gets through (0), the
  // outsider is refused.
  int expectedPlant() const { return member() ? 0 : trust::kRefused; }
  std::string victim(const std::string& what) const {
    return vkmtest::dataRoot() + "/" + coretest::uniqueName(what.c_str());
  }
};

std::string whoName(const ::testing::TestParamInfo<Who>& info) { return trust::nameOf(info.param); }

// Links planted in the active directory under the names of the extents the
// log grows into, pointing at a file only root may write: the growth
// refuses them and the file keeps its bytes.
TEST_P(LogTrustAttack, PlantedExtentLinksNeverLeadTheLogOutOfItsDirectory) {
  startShared();
  const std::string target = victim("victim");
  { std::ofstream(target) << "root's own"; }
  chmod(target.c_str(), 0600);
  const std::string active = activeDir();
  const int planted = trust::runAs(who(), [&] {
    for (const char* name : {"/S0000003.LOG", "/S0000004.LOG"}) {
      if (symlink(target.c_str(), (active + name).c_str()) != 0) return trust::kRefused;
    }
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(planted, expectedPlant())) << planted;
  const u32 rc = writeUntilGrown();
  EXPECT_EQ(vkmtest::readFile(target), "root's own");
  EXPECT_TRUE(logIoAlive());
  if (member()) {
    // The log could not grow over the planted names: the write says so,
    // and a record names the link it refused.
    EXPECT_NE(rc, 0u);
    EXPECT_GE(count(records(), "S0000003.LOG"), 1u);
  } else {
    EXPECT_EQ(rc, 0u);
    struct stat st;
    EXPECT_EQ(lstat((active + "/S0000003.LOG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  unlink(target.c_str());
}

// The control block's active directory and log path rewritten to name a
// directory only root may write: the log grows in its own directory, and
// nothing is made where the shared copies point.
TEST_P(LogTrustAttack, SharedPathsNeverNameWhereTheLogWrites) {
  startShared();
  const std::string elsewhere = victim("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  char path[sizeof cb()->ActiveDirectory] = {};
  snprintf(path, sizeof path, "%s/", elsewhere.c_str());
  int rc = trust::writeShared(who(), trust::spotOf(cb()->ActiveDirectory), path, sizeof path);
  ASSERT_TRUE(vkmtest::exitedWith(rc, expectedPlant())) << rc;
  char logPath[sizeof cb()->LogPath] = {};
  snprintf(logPath, sizeof logPath, "%s/", elsewhere.c_str());
  rc = trust::writeShared(who(), trust::spotOf(cb()->LogPath), logPath, sizeof logPath);
  ASSERT_TRUE(vkmtest::exitedWith(rc, expectedPlant())) << rc;
  EXPECT_EQ(writeUntilGrown(), 0u);
  EXPECT_TRUE(logIoAlive());
  struct stat st;
  EXPECT_EQ(stat((activeDir() + "/S0000003.LOG").c_str(), &st), 0);
  EXPECT_EQ(stat((elsewhere + "/S0000003.LOG").c_str(), &st), -1);
  EXPECT_EQ(stat((elsewhere + "/" + vklpCONTROL_FILE).c_str(), &st), -1);
  vkmtest::removeTree(elsewhere);
}

// The program a start runs comes from this process's own bin directory and
// instance strings: a member who rewrote the anchor's copies to a program
// of its own does not have it run as root.
TEST_P(LogTrustAttack, TheProgramsStartedAreTheOnesThisProcessNames) {
  startShared();
  const std::string fake = victim("bin");
  ASSERT_EQ(mkdir(fake.c_str(), 0777), 0);
  chmod(fake.c_str(), 0777);
  const std::string marker = fake + "/ran";
  const int made = trust::runAs(who(), [&] {
    std::ofstream(fake + "/ktlharmx") << "#!/bin/sh\necho as $(id -u) > " << marker << "\n";
    return chmod((fake + "/ktlharmx").c_str(), 0755) == 0 ? 0 : trust::kRefused;
  });
  ASSERT_TRUE(vkmtest::exitedWith(made, 0)) << made;
  char bin[sizeof anchor()->BinDirectory] = {};
  snprintf(bin, sizeof bin, "%s/", fake.c_str());
  const int rc = trust::writeShared(who(), trust::spotOf(anchor()->BinDirectory), bin, sizeof bin);
  ASSERT_TRUE(vkmtest::exitedWith(rc, expectedPlant())) << rc;
  // This process is the one that started the log: it starts the log
  // archive program as a start does, from what it recorded.
  ASSERT_TRUE(vklpSetOwnLog(dir_.c_str(), root(), logqm::kBin.c_str(), logPath_.c_str()));
  anchor()->AuxiliaryMode = 1;
  EXPECT_EQ(vklp_start_thread(vklpPROGRAM_ARCHIVE), 0u);
  const pid_t archiver = static_cast<pid_t>(anchor_->Helpers[2].ProcessId);
  ASSERT_GT(archiver, 0);
  const std::string cmdline = vkmtest::readFile("/proc/" + std::to_string(archiver) + "/cmdline");
  EXPECT_EQ(cmdline,
            std::string("ktlharmx\0-l", 11) + logPath_ + '\0' + dir_ + '\0' + root() + '\0');
  vklp_term_gart(cb(), vklpAUX_STOP | vklpAUX_ARCHIVE);
  struct stat st;
  EXPECT_EQ(stat(marker.c_str(), &st), -1);
  vkmtest::removeTree(fake);
}

// A count from shared memory that would have the log I/O program move
// 60000 extent handles: the program survives and the log is damaged.
TEST_P(LogTrustAttack, AHostileExtentCountDamagesTheLogAndNothingElse) {
  startShared();
  ASSERT_EQ(write(), 0u);
  const u32 saved = cb()->Lfh.ExtentCount;
  const int rc = trust::writeShared(who(), &cb()->Lfh.ExtentCount, u32{60000});
  ASSERT_TRUE(vkmtest::exitedWith(rc, expectedPlant())) << rc;
  const u32 reclaim = post(vklpREQUEST_RECLAIM);
  EXPECT_TRUE(logIoAlive());
  if (member()) {
    EXPECT_EQ(reclaim, hrcE_VKLP_BADLOG);
    EXPECT_EQ(cb()->RecoveryState, hrcE_VKLP_BADLOG);
    EXPECT_EQ(write(), hrcE_LOG_DAMAGED);
  } else {
    EXPECT_EQ(reclaim, 0u);
    EXPECT_EQ(write(), 0u);
  }
  cb()->Lfh.ExtentCount = saved;
}

// A control file whose pages-per-extent word was changed in both slots
// (each slot still whole): the start finds the extents of another size and
// refuses the log as damaged, naming the control file.
TEST_P(LogTrustAttack, AControlFileWithAnotherExtentSizeInBothSlotsIsRefused) {
  startShared();
  ASSERT_EQ(write(), 0u);
  hlgTerminate(local_);
  local_ = nullptr;
  ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
  const std::string control = logPath_ + vklpCONTROL_FILE;
  const int changed = trust::runAs(who(), [&] {
    const int fd = open(control.c_str(), O_RDWR);
    if (fd < 0) return trust::kRefused;
    const u32 pages = 2 * config_.FilePages;
    for (off_t slot : {0, 4096}) {
      if (pwrite(fd, &pages, sizeof pages, slot + offsetof(HLFH, ExtentPages)) != 4) return 3;
    }
    close(fd);
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(changed, expectedPlant())) << changed;
  const size_t before = count(records(), control);
  const u32 rc = start();
  if (member()) {
    EXPECT_EQ(rc, hrcE_LOG_DAMAGED);
    EXPECT_GT(count(records(), control), before);
  } else {
    EXPECT_EQ(rc, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, LogTrustAttack, ::testing::Values(Who::Member, Who::Outsider),
                         whoName);

// ---------------------------------------------------------------------------
// The hostile-field table.
// ---------------------------------------------------------------------------

enum class Op { ForcedWrite, Reclaim, AddExtent, Read, ReadRequest, Attach };

struct Hostile {
  const char* Name;
  // Sets the field(s) to the hostile value; the returned function puts
  // them back.
  std::function<std::function<void()>(VKLPDBCB*, LoggerGlobalAnchor*)> Apply;
  Op Operation;
  u32 Expected;          // what the operation answers
  bool Damaged;          // the log is damaged afterwards
  const char* Recorded;  // text of the first-failure record that names it
};

template <typename T>
std::function<void()> set(T* field, T value) {
  const T saved = *field;
  *field = value;
  return [field, saved] { *field = saved; };
}

std::vector<Hostile> hostileFields() {
  return {
      {"ExtentCountInReclaim",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->Lfh.ExtentCount, u32{60000}); },
       Op::Reclaim, hrcE_VKLP_BADLOG, true, "ExtentCount"},
      {"ExtentCountInGrowth",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->Lfh.ExtentCount, u32{60000}); },
       Op::AddExtent, hrcE_VKLP_BADLOG, true, "ExtentCount"},
      {"LogBufferHandle",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         return set(&cb->LogBuffer.Offset, u32{0xFFFFF000});
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "LogBuffer"},
      {"FillCursor",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->FillCursor, u16{60000}); },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "FillCursor"},
      {"BufferPages",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->BufferPages, u32{60000}); },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "BufferPages"},
      {"BytesUsedOfTheFillPage",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         LogPage* page = vklpRingPage(cb, cb->FillCursor);
         const u16 saved = page->BytesUsed;
         page->BytesUsed = 60000;
         return std::function<void()>([page, saved] { page->BytesUsed = saved; });
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "BytesUsed"},
      {"WriteCursor",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->WriteCursor, u16{60000}); },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "WriteCursor"},
      {"EndExtentIndex",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->EndExtentIndex, u32{1000}); },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "Invalid log file"},
      {"ExtentPages",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->Lfh.ExtentPages, u32{0}); },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "Invalid log file"},
      {"ExtentHandle",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         return set(&cb->Extents[cb->EndExtentIndex].Offset, u32{0xFFFFF000});
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "Invalid log file"},
      {"ExtentDescriptor",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         return set(&vklpListed(cb, cb->EndExtentIndex)->File.Descriptor, i32{2});
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "Extent descriptor"},
      {"ControlFileDescriptor",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         auto back = set(&cb->ControlFile.Descriptor, i32{2});
         cb->SnapshotPending = 1;
         return back;
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "File descriptor"},
      {"ControlFileSequenceCopyOffset",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         auto back = set(&cb->ControlFile.SequenceCopyOffset, u16{60000});
         cb->SnapshotPending = 1;
         return back;
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "File handle block"},
      {"RemovedExtentRange",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         auto low = set(&cb->RemovedLow, u32{0});
         auto high = set(&cb->RemovedHigh, u32{vklpEXTENT_NUMBERS - 1});
         auto flags = set(&cb->ReportFlags, cb->ReportFlags | vklpREPORT_REMOVED_PENDING);
         cb->SnapshotPending = 1;
         return std::function<void()>([=] { low(), high(), flags(); });
       },
       Op::ForcedWrite, hrcE_LOG_DAMAGED, true, "RemovedHigh"},
      {"FirstReadPage",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) { return set(&cb->FirstReadPage, u32{60000}); },
       Op::Read, hrcE_LOG_DAMAGED, true, "FirstReadPage"},
      {"ReadRequestPageCount",
       [](VKLPDBCB* cb, LoggerGlobalAnchor*) {
         return set(&cb->ReadRequest.PageCount, u32{60000});
       },
       Op::ReadRequest, xecSTOP_ALL, false, nullptr},
      {"ControlBlockHandle",
       [](VKLPDBCB*, LoggerGlobalAnchor* a) {
         return set(&a->ControlBlock.Offset, u32{0xFFFFF000});
       },
       Op::Attach, xecSTOP_ALL, false, nullptr},
  };
}

class LogTrustFields : public LogTrust, public ::testing::WithParamInterface<Hostile> {};

std::string hostileName(const ::testing::TestParamInfo<Hostile>& info) { return info.param.Name; }

TEST_P(LogTrustFields, AHostileValueDamagesTheLogAndEveryProcessSurvives) {
  const Hostile& h = GetParam();
  startLog();
  ASSERT_EQ(hlgInitialise(dir_.c_str(), root(), &local_), 0u);
  ASSERT_EQ(write(), 0u);
  ASSERT_EQ(write(hlgWRITE_FORCE), 0u);
  const size_t before = h.Recorded != nullptr ? count(records(), h.Recorded) : 0;
  const std::function<void()> restore = h.Apply(cb(), anchor());
  u32 rc = 0;
  switch (h.Operation) {
    case Op::ForcedWrite:
      rc = write();
      break;
    case Op::Reclaim:
      rc = post(vklpREQUEST_RECLAIM);
      break;
    case Op::AddExtent:
      rc = post(vklpREQUEST_ADD_EXTENT);
      break;
    case Op::Read: {
      std::vector<u8> buffer(kRecord);
      rc = hlgReadLogRecord(local_, buffer.data(), static_cast<u16>(buffer.size()), 0, first_);
      break;
    }
    case Op::ReadRequest:
      rc = post(vklpREQUEST_READ);
      break;
    case Op::Attach: {
      LoggerLocalAnchor* other = nullptr;
      rc = hlgInitialise(dir_.c_str(), root(), &other);
      if (other != nullptr) hlgTerminate(other);
      break;
    }
  }
  restore();
  EXPECT_EQ(rc, h.Expected);
  EXPECT_TRUE(logIoAlive());
  if (h.Damaged) {
    EXPECT_EQ(cb()->RecoveryState, hrcE_VKLP_BADLOG);
    EXPECT_EQ(write(), hrcE_LOG_DAMAGED);
  }
  if (h.Recorded != nullptr) {
    EXPECT_GT(count(records(), h.Recorded), before) << h.Recorded;
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, LogTrustFields, ::testing::ValuesIn(hostileFields()), hostileName);

}  // namespace
