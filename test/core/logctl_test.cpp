// The log control file and the log's extent files with real files: a new
// log directory, reading the control file back (slot choice, torn and
// short copies, version 2), torn writes by a killed process, opening
// extents with their checks, adding extents to circular and linear logs,
// the format exchange with a peer process, and removing a log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coretest.h"
#include "vklpcb.h"

namespace {


// lstat does not follow links, so a dangling symbolic link still counts as an existing name.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
// A missing file gives -1, which keeps it apart from an empty file, whose size is 0.
off_t sizeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}
// Keeps the permission bits together with the set-id and sticky bits, so an exact comparison such
// as 0660 also fails if one of those is set. A missing file gives 0.
u32 modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// The buffer holds twelve characters and the terminator, as in "S0000000.LOG" for extent 0.
std::string extentName(u32 n) {
  char name[13];
  vklpExtentName(n, name);
  return name;
}

template <typename T>
T readAt(const std::string& path, off_t offset) {
  T value;
  // Zeroed first so that a failed or short read returns defined bytes. The check below is an
  // EXPECT because an ASSERT can only be used in a function that returns void.
  memset(&value, 0, sizeof value);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value)) << path;
  close(fd);
  return value;
}
template <typename T>
void writeAt(const std::string& path, off_t offset, const T& value) {
  // Creates the file if needed but never truncates it, so the bytes outside the written range
  // stay. Writing only at 4096 in a new file leaves a hole that reads as zeros in front of it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0660);
  ASSERT_EQ(pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
  close(fd);
}
// Changes both header copies of an extent file.
void patchHeaders(const std::string& path, const std::function<void(LogExtentHeader&)>& change) {
  // Each slot is read, changed and written back on its own, so the two copies keep their different
  // sequence numbers. The callback runs twice and must therefore make a change that fits either
  // copy.
  for (off_t slot = 0; slot < 2; ++slot) {
    auto x = readAt<LogExtentHeader>(path, slot * 4096);
    change(x);
    writeAt(path, slot * 4096, x);
  }
}

// A good version-3 record with the given sequence, marked by its slot.
HLFH goodRecord(u16 sequence, u32 marker) {
  HLFH r;
  memset(&r, 0, sizeof r);
  r.Sequence = r.SequenceCopy = sequence;
  r.Version = 3;
  memcpy(r.Eyecatcher, "HLFH", 4);
  // The marker comes back through OldestExtent, which lets a test see which of two otherwise valid
  // records the reader returned.
  r.OldestExtent = marker;
  return r;
}

// A logger anchor and control block in a fresh "HMEMSET", with the
// control-state lock, and a log path of the test's own.
class LogControl : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the code
    // below would go on with a subpool that is not there.
    if (HasFatalFailure()) return;
    void* anchor = nullptr;
    ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, sizeof(LoggerGlobalAnchor),
                            &anchor),
              0u);
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    memset(vklz_krcbp, 0, sizeof *vklz_krcbp);
    strcpy(vklz_krcbp->InstanceName, name_.c_str());
    void* block = nullptr;
    ASSERT_EQ(hosAllocateSharedMem(vklz_krcbp, sizeof(VKLPDBCB), 0, &block), 0u);
    cb_ = static_cast<VKLPDBCB*>(block);
    memset(cb_, 0, sizeof *cb_);
    // The anchor holds a handle and not the pointer itself. Code that wants the block or an extent
    // back has to go through vklpResolve, as listed() does.
    vklz_krcbp->ControlBlock = vklpHandleOf(cb_);
    ASSERT_EQ(hosCreateMutexSem(vklz_krcbp, hosMUTEX_PLAIN, &cb_->ControlStateLock), 0u);
    vklpgihb(&cb_->ControlFile);
    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("log");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // The trailing slash is part of the log path, because the file and directory names below are
    // made by plain concatenation. root_ stays without it.
    logPath_ = root_ + "/";
  }
  // Also runs after a SetUp that stopped halfway, hence the null and empty checks. The order
  // matters: the extent handles and the control file are reached through cb_, so they are closed
  // before the block is freed, and the block is freed before hosTerminate ends the set it was
  // allocated from.
  void TearDown() override {
    if (cb_ != nullptr) {
      // Goes over the whole handle table and not over Lfh.ExtentCount, since several tests change
      // that count by hand. Each slot is nulled after its close so that no handle is left behind
      // in the block.
      for (u32 i = 0; i < vklpMAX_EXTENTS; ++i) {
        vklpgcle(cb_, static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[i])));
        cb_->Extents[i] = NULL_HSHMEMB;
      }
      vklpgclf(&cb_->ControlFile);
      hosDeleteMutexSem(vklz_krcbp, &cb_->ControlStateLock);
      hosFreeSharedMem(vklz_krcbp, cb_);
    }
    if (!root_.empty()) vklodeletedir(root_.c_str());
    if (vklz_krcbp != nullptr) {
      EXPECT_EQ(hosTerminate(vklz_krcbp, hosMODE_CREATE), 0u);
    }
    vklz_krcbp = nullptr;
    sptest::SharedSubpool::TearDown();
  }

  // Creates a log and returns the result of vklpgcdl. The parameters stay in lcfs_ after the call
  // because the creation test compares its CreationTime with the identity on disk. An empty
  // "where" means the fixture's own log path; active_ receives the name of the active directory.
  u32 create(u16 primary, u16 secondary, u16 pages, u16 usage = 100, u16 kind = 0,
             const std::string& where = "") {
    memset(&lcfs_, 0, sizeof lcfs_);
    lcfs_.Primary = primary;
    lcfs_.Secondary = secondary;
    lcfs_.ExtentPages = pages;
    lcfs_.ExtentUsagePercent = usage;
    lcfs_.Kind = kind;
    // Set after the memset, which would leave both handles at 0, a number that can be a real
    // descriptor.
    lcfs_.Handles[0] = lcfs_.Handles[1] = -1;
    char path[512];
    snprintf(path, sizeof path, "%s", (where.empty() ? logPath_ : where).c_str());
    return vklpgcdl(path, active_, &lcfs_);
  }
  std::string controlFile() const { return logPath_ + vklpCONTROL_FILE; }
  std::string activeDir() const { return logPath_ + "active/"; }
  std::string extent(u32 n) const { return activeDir() + extentName(n); }

  // The control block of a started log: the control file read into the
  // live image, every listed extent open and counted.
  void load() {
    // Needs a log that create() has already made. The directory names go in first, since vklpgole
    // gets only the control block and an extent number and has to find the file from them.
    strcpy(cb_->LogPath, logPath_.c_str());
    strcpy(cb_->ActiveDirectory, activeDir().c_str());
    ASSERT_EQ(vklpgolf(controlFile().c_str(), &cb_->Lfh, &cb_->ControlFile), 0u);
    for (u32 i = 0; i < cb_->Lfh.ExtentCount; ++i) {
      vklpExtentHandle* e = nullptr;
      ASSERT_EQ(vklpgole(cb_, &e, cb_->Lfh.Extents[i], 0), 0u) << i;
      cb_->Extents[i] = vklpHandleOf(e);
      // Called once per extent in list order. The first call counts one page less than the others,
      // so calling it again for the same extents would falsify Capacity.
      vklpgafs(cb_, e->Header.Pages);
    }
  }
  // The argument is a position in the list, not an extent number. The two differ once extents have
  // left the log or the numbers have wrapped: slot 2 can hold extent 0.
  vklpExtentHandle* listed(u32 slot) {
    return static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[slot]));
  }

  VKLPDBCB* cb_ = nullptr;
  std::string root_, logPath_;
  LCFS lcfs_{};
  char active_[512] = {};
};

// ---------------------------------------------------------------------------
// Creation.
// ---------------------------------------------------------------------------

struct CreationCase {
  // The last two members are the expected results for the parameters in front of them. The
  // threshold works out as the usage percentage of one extent's page bytes, rounded down: 1024 *
  // 4096 = 4194304, of which 90 percent is 3774873; 8 * 4096 = 32768, of which 50 percent is
  // 16384.
  u16 primary, secondary, pages, usage, kind;
  u32 flags, threshold;
};

TEST_F(LogControl, CreationWritesBothCopiesAndFormatsEveryPrimaryExtent) {
  const CreationCase cases[] = {
      {3, 2, 1024, 90, 0, vklpLFH_WRITE_FIRST, 3774873},
      {2, 1, 16, 100, vklpKIND_LINEAR, vklpLFH_WRITE_FIRST | vklpLFH_LINEAR, 65536},
      {2, 0, 8, 50, vklpKIND_ARCHIVED, vklpLFH_WRITE_FIRST | vklpLFH_ARCHIVED, 16384},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(create(c.primary, c.secondary, c.pages, c.usage, c.kind), 0u);
    EXPECT_EQ(std::string(active_), activeDir());
    EXPECT_EQ(modeOf(activeDir()), 0770u);
    EXPECT_EQ(modeOf(controlFile()), 0660u);
    EXPECT_FALSE(exists(activeDir() + vklpCREATION_MARKER));

    const auto s0 = readAt<HLFH>(controlFile(), 0);
    const auto s1 = readAt<HLFH>(controlFile(), 4096);
    // Slot 0 is written with sequence 2 and slot 1 with 3, so slot 1 is the current copy of a new
    // log. The next update therefore goes to slot 0 with sequence 4, which the torn-write test
    // relies on.
    EXPECT_EQ(s0.Sequence, 2);
    EXPECT_EQ(s1.Sequence, 3);
    for (const HLFH* r : {&s0, &s1}) {
      u16 seq = 0;
      EXPECT_EQ(GoodLFHV3(r, &seq), 1u);
      EXPECT_EQ(r->Version, 3);
      EXPECT_EQ(r->Primary, c.primary);
      EXPECT_EQ(r->Secondary, c.secondary);
      EXPECT_EQ(r->ExtentPages, c.pages);
      EXPECT_EQ(r->ExtentCount, c.primary);
      for (u32 i = 0; i < c.primary; ++i) EXPECT_EQ(r->Extents[i], i);
      // The entry behind the list is 0, which is also a valid extent number. Only ExtentCount
      // tells where the list ends.
      EXPECT_EQ(r->Extents[c.primary], 0u);
      EXPECT_EQ(r->OldestExtent, 0u);
      EXPECT_EQ(r->Flags, c.flags);
      EXPECT_EQ(r->HeadMoveThreshold, c.threshold);
      EXPECT_EQ(vklpLsnValue(r->Base), 0u);
      EXPECT_EQ(vklpLsnValue(r->Next), 14u);
      EXPECT_EQ(vklpLsnValue(r->OldestTransaction), 0u);
      for (const LSN* l : {&r->Restart, &r->Head, &r->Last}) EXPECT_EQ(vklpLsnValue(*l), 14u);
      EXPECT_EQ(r->ArchiveFirst, vklpNONE);
      EXPECT_EQ(r->ArchiveLast, vklpNONE);
      EXPECT_EQ(r->ContinueNumber, vklpNONE);
      EXPECT_EQ(r->LogIdentity, lcfs_.CreationTime);
      EXPECT_NE(r->LogIdentity, 0u);
    }

    u32 previous = 0;
    for (u32 k = 0; k < c.primary; ++k) {
      SCOPED_TRACE(k);
      // Two header slots of 4096 bytes come before the pages, so an extent of 8 pages is 8192 +
      // 32768 = 40960 bytes long.
      EXPECT_EQ(sizeOf(extent(k)), 8192 + c.pages * 4096);
      EXPECT_EQ(modeOf(extent(k)), 0660u);
      const auto x0 = readAt<LogExtentHeader>(extent(k), 0);
      const auto x1 = readAt<LogExtentHeader>(extent(k), 4096);
      // The order is the reverse of the control file's: in a new extent slot 0 holds the newer
      // header, and the next header update goes to slot 1.
      EXPECT_EQ(x0.Sequence, 3);
      EXPECT_EQ(x1.Sequence, 2);
      for (const LogExtentHeader* x : {&x0, &x1}) {
        EXPECT_EQ(x->SequenceCopy, x->Sequence);
        EXPECT_EQ(x->Flags, vklpXHDR_FORMATTED);
        EXPECT_EQ(x->Version, 2);
        EXPECT_EQ(memcmp(x->Eyecatcher, "KTLLOG", 6), 0);
        EXPECT_EQ(x->Number, k);
        EXPECT_EQ(x->Pages, c.pages);
        EXPECT_EQ(x->PagesFormatted, c.pages);
        // Each extent names the identity of the one before it, and the first names 0. The control
        // file closes the chain by naming the identity of the last one, checked after the loop.
        EXPECT_EQ(x->PreviousIdentity, previous);
        EXPECT_EQ(x->LogIdentity, s1.LogIdentity);
        // LSNs count page bytes only, without the headers: extent 2 with 16 pages starts at 2 * 16
        // * 4096 = 131072. Starting the product with a 64-bit value keeps it from being computed
        // in 32 bits.
        EXPECT_EQ(vklpLsnValue(x->FirstLsn), std::uint64_t{k} * c.pages * 4096);
      }
      previous = x0.Identity;
    }
    EXPECT_EQ(s1.NewestIdentity, previous);
    EXPECT_FALSE(exists(extent(c.primary)));
    // The next case creates its log in the same place, which would fail with hrcE_VKLO_FEXS if
    // these files were still there.
    ASSERT_EQ(vklodeletedir(root_.c_str()), 0u);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
}

TEST_F(LogControl, SecondCreationInTheSamePlaceFailsAndRemovesNothing) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  const auto before = readAt<HLFH>(controlFile(), 4096);
  // A creation that fails cleans up after itself. Here it must not clean up the files it found, so
  // the control record and both extents are compared with their state before the call.
  EXPECT_EQ(create(2, 1, 8), hrcE_VKLO_FEXS);
  const auto after = readAt<HLFH>(controlFile(), 4096);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(sizeOf(extent(0)), 8192 + 8 * 4096);
  EXPECT_EQ(sizeOf(extent(1)), 8192 + 8 * 4096);
}

TEST_F(LogControl, CreationInAMissingDirectoryFails) {
  EXPECT_NE(create(2, 1, 8, 100, 0, root_ + "/missing/"), 0u);
  EXPECT_FALSE(exists(root_ + "/missing"));
}

TEST_F(LogControl, FailedLastPrimaryExtentLeavesNoFileBehind) {
  // The third extent's page writes fail as on a full disk.
  const int status = coretest::runProgram(
      "vklp_victim", {"create", name_, logPath_, "3", "8"},
      {"VKM_FAULTS=vklpgifl.pages=fail@3"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // An exit status carries only eight bits, so the program reports the low six bits of the return
  // code plus 10. That gives a value from 10 to 73.
  EXPECT_EQ(WEXITSTATUS(status), 10 + static_cast<int>(hrcE_VKLO_DISK & 0x3f));
  // The first two extents were formatted without error, yet they have to go as well, and so do the
  // control file and the directory.
  for (u32 k = 0; k < 3; ++k) EXPECT_FALSE(exists(extent(k))) << k;
  EXPECT_FALSE(exists(controlFile()));
  EXPECT_FALSE(exists(activeDir()));
}

// ---------------------------------------------------------------------------
// Reading the control file.
// ---------------------------------------------------------------------------

struct SlotCase {
  const char* what;
  // A copy is good only if its sequence and its sequence copy agree. Giving the two different
  // values imitates a write that stopped between the front and the end of the record.
  u16 seq0, copy0, seq1, copy1;
  u16 chosenSlot;
};

// With two good copies, slot 1 wins only if its sequence is exactly one above that of slot 0;
// otherwise slot 0 is taken, as for 6 and 9. The comparison has to be made in 16 bits, because
// 0xFFFF is followed by 0. If one copy is torn, the other wins whatever its number.
TEST_F(LogControl, ReadingChoosesTheGoodNewerCopy) {
  const SlotCase cases[] = {
      {"slot 1 is one newer", 6, 6, 7, 7, 1},
      {"slot 0 is newer", 8, 8, 7, 7, 0},
      {"slot 1 torn", 4, 4, 9, 8, 0},
      {"slot 0 torn", 6, 5, 5, 5, 1},
      {"both good, not one apart", 6, 6, 9, 9, 0},
      {"sequence wrapped", 0xFFFF, 0xFFFF, 0, 0, 1},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.what);
    HLFH s0 = goodRecord(c.seq0, 100), s1 = goodRecord(c.seq1, 101);
    s0.SequenceCopy = c.copy0;
    s1.SequenceCopy = c.copy1;
    writeAt(controlFile(), 0, s0);
    writeAt(controlFile(), 4096, s1);
    vklpFileHandle h;
    vklpgihb(&h);
    HLFH r;
    ASSERT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
    // goodRecord marked the slots with 100 and 101, so this proves which record was returned,
    // independently of what the handle says.
    EXPECT_EQ(r.OldestExtent, 100u + c.chosenSlot);
    EXPECT_EQ(h.CurrentSlot, c.chosenSlot);
    EXPECT_EQ(h.BaseSlot, 0);
    EXPECT_GE(h.Descriptor, 0);
    EXPECT_EQ(vklpgclf(&h), 0u);
    EXPECT_EQ(h.Descriptor, -1);
  }
}

TEST_F(LogControl, BothCopiesBadIsADamagedLogWithBothInRecords) {
  HLFH s0 = goodRecord(2, 0), s1 = goodRecord(3, 0);
  // The copies are bad for different reasons: slot 0 has sequence 2 with copy 1, slot 1 has
  // matching sequences but the wrong eyecatcher.
  s0.SequenceCopy = 1;
  memcpy(s1.Eyecatcher, "XXXX", 4);
  writeAt(controlFile(), 0, s0);
  writeAt(controlFile(), 4096, s1);
  // Earlier tests in this process may have written the same probe, so only the increase is
  // checked. It is two, one record for each bad copy.
  const int before = coretest::recordsWithProbe(getpid(), fn11::vklpgolf, 17);
  vklpFileHandle h;
  vklpgihb(&h);
  HLFH r;
  EXPECT_EQ(vklpgolf(controlFile().c_str(), &r, &h), hrcE_VKLP_BADLOG);
  EXPECT_EQ(h.Descriptor, -1);
  // The handle is closed again on failure, and both bad copies have been recorded.
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn11::vklpgolf, 17), before + 2);
}

TEST_F(LogControl, ShortOrMissingControlFiles) {
  struct Case {
    const char* what;
    off_t size;  // -1: no file
    u32 rc;
  } cases[] = {
      {"two bytes", 2, hrcE_VKLO_EOF},
      {"slot 1 shorter than a record", 4096 + 100, hrcE_VKLO_EOF},
      {"no slot 1", 364, hrcE_VKLO_EOF},
      {"no file", -1, hrcE_VKLO_FNEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, because writeAt does not truncate and would otherwise work on the file of the
    // row before.
    unlink(controlFile().c_str());
    if (c.size >= 0) {
      writeAt(controlFile(), 0, goodRecord(2, 0));
      writeAt(controlFile(), 4096, goodRecord(3, 0));
      // Both slots are written in full and then cut, so the only thing wrong with the file is its
      // length. With 4196 bytes, slot 0 is complete and slot 1 has just 100 bytes; that still
      // fails instead of falling back to slot 0.
      ASSERT_EQ(truncate(controlFile().c_str(), c.size), 0);
    }
    vklpFileHandle h;
    vklpgihb(&h);
    HLFH r;
    EXPECT_EQ(vklpgolf(controlFile().c_str(), &r, &h), c.rc);
    EXPECT_EQ(h.Descriptor, -1);
  }
  vklpFileHandle h;
  vklpgihb(&h);
  HLFH r;
  // A missing directory is reported differently from a missing file in an existing directory: the
  // first is a damaged log, the second hrcE_VKLO_FNEX.
  EXPECT_EQ(vklpgolf((root_ + "/missing/ktlhlctl.lfh").c_str(), &r, &h), hrcE_VKLP_BADLOG);
}

// A version-2 record, written field by field at its offsets.
std::vector<u8> versionTwo(u16 sequence, u32 count) {
  // Built as raw bytes because the old layout differs from HLFH. memcpy in the two helpers avoids
  // writing through pointers that may not be aligned.
  std::vector<u8> b(vklpLFH_V2_SIZE, 0);
  auto put16 = [&](size_t at, u16 v) { memcpy(&b[at], &v, 2); };
  auto put32 = [&](size_t at, u32 v) { memcpy(&b[at], &v, 4); };
  put16(0, sequence);
  put16(2, 2);
  put16(4, 10);
  put16(6, 4);
  put16(8, 3);
  put16(10, 2048);
  for (int i = 0; i < 6; ++i) {
    // Every LSN gets its own value that also contains the sequence, so swapped fields or a wrong
    // slot show up. With sequence 5 the first is 0x1005 and the second 0x2005.
    const LSN l = vklpMakeLsn(0x1000 * (i + 1) + sequence);
    memcpy(&b[12 + 8 * i], &l, 8);
  }
  put16(320, 0x11);
  put32(324, 7);
  put32(328, 0xAAAA);
  put32(332, 0xBBBB);
  put32(340, 9);
  put32(344, 10);
  put32(348, 0xFFFFFFFF);
  put16(368, static_cast<u16>(count));
  // All 64 entries are filled whatever the count says, so a conversion that ignored the count
  // would bring stale numbers along. The entries are 48 bytes apart, and just their first four
  // bytes are expected to survive.
  for (u32 i = 0; i < 64; ++i) {
    put32(372 + 48 * i, 7 + i);
    put32(372 + 48 * i + 4, 0xDEAD);  // the rest of an entry is not carried
  }
  put32(3460, 0xCCCC);
  put32(3476, 123456);
  // The sequence is repeated here behind the list, as the copy that shows whether the record was
  // written completely.
  put16(3480, sequence);
  return b;
}

TEST_F(LogControl, VersionTwoFileComesBackAsVersionThreeWithItsListCompacted) {
  const auto s0 = versionTwo(4, 3), s1 = versionTwo(5, 4);
  {
    std::ofstream f(controlFile(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(s0.data()), s0.size());
    // Pads slot 0 with zeros up to the next multiple of 4096, where slot 1 has to begin. Slot 1
    // itself needs no padding at the end of the file.
    f.write(std::string(4096 - s0.size() % 4096, '\0').data(), 4096 - s0.size() % 4096);
    f.write(reinterpret_cast<const char*>(s1.data()), s1.size());
  }
  vklpFileHandle h;
  vklpgihb(&h);
  HLFH r;
  ASSERT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
  // Sequence 5 is one above 4, so slot 1 is chosen. Its list has four entries and the one in slot
  // 0 has three, so the count below also confirms the choice.
  EXPECT_EQ(h.CurrentSlot, 1);
  vklpgclf(&h);
  u16 seq = 0;
  EXPECT_EQ(GoodLFHV3(&r, &seq), 1u);
  EXPECT_EQ(r.Version, 3);
  EXPECT_EQ(r.Sequence, 5);
  EXPECT_EQ(r.Primary, 4);
  EXPECT_EQ(r.Secondary, 3);
  EXPECT_EQ(r.ExtentPages, 2048u);
  const LSN* lsns[] = {&r.Base, &r.Next, &r.OldestTransaction, &r.Restart, &r.Head, &r.Last};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(vklpLsnValue(*lsns[i]), 0x1000u * (i + 1) + 5) << i;
  EXPECT_EQ(r.Flags, 0x11u);
  EXPECT_EQ(r.OldestExtent, 7u);
  EXPECT_EQ(r.NewestIdentity, 0xAAAAu);
  EXPECT_EQ(r.LogIdentity, 0xBBBBu);
  EXPECT_EQ(r.ArchiveFirst, 9u);
  EXPECT_EQ(r.ArchiveLast, 10u);
  EXPECT_EQ(r.ContinueNumber, vklpNONE);
  EXPECT_EQ(r.ExtentCount, 4u);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(r.Extents[i], 7 + i);
  // The source holds 11, 12 and so on in these places. They must come back as 0 because they lie
  // beyond the count.
  for (u32 i = 4; i < 64; ++i) EXPECT_EQ(r.Extents[i], 0u);
  EXPECT_EQ(r.HeadPredecessor, 0xCCCCu);
  EXPECT_EQ(r.HeadMoveThreshold, 123456u);
}

// ---------------------------------------------------------------------------
// Torn writes.
// ---------------------------------------------------------------------------

const std::vector<std::string> kTornWrite = {
    "VKM_FAULTS=vklpgulf.torn=short,vklpgulf.written=kill"};

TEST_F(LogControl, TornControlFileWriteKeepsThePreviousCopy) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  // The fault ends the process with SIGKILL, so the update has to run in a child and not in the
  // test itself.
  const int status = coretest::runProgram("vklp_victim", {"update", controlFile()}, kTornWrite);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The torn slot 0 carries the new sequence in front and the old copy.
  const auto torn = readAt<HLFH>(controlFile(), 0);
  EXPECT_EQ(torn.Sequence, 4);
  // The front of the record reached the disk and its end did not, so the two sequence fields
  // disagree and the reader rejects slot 0.
  EXPECT_NE(torn.SequenceCopy, 4);

  vklpFileHandle h;
  vklpgihb(&h);
  HLFH r;
  ASSERT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
  EXPECT_EQ(r.Sequence, 3);
  EXPECT_EQ(r.OldestExtent, 0u);
  r.OldestExtent = 77;
  // The record came from slot 1, so this update goes to slot 0 and replaces the torn copy with
  // sequence 4. The only good copy is not touched while the write is under way.
  ASSERT_EQ(vklpgulf(&r, &h), 0u);
  vklpgclf(&h);
  HLFH again;
  vklpgihb(&h);
  ASSERT_EQ(vklpgolf(controlFile().c_str(), &again, &h), 0u);
  vklpgclf(&h);
  EXPECT_EQ(again.Sequence, 4);
  EXPECT_EQ(again.OldestExtent, 77u);
  // CurrentSlot can still be read here because closing the handle leaves it in place.
  EXPECT_EQ(h.CurrentSlot, 0);
}

TEST_F(LogControl, TornExtentHeaderWriteKeepsThePreviousHeader) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  const int status = coretest::runProgram("vklp_victim", {"header", extent(1)}, kTornWrite);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  vklpFileHandle h;
  // Extent files get their handle set up by vklpgixb and the control file by vklpgihb, while
  // vklpgulf and vklpgclf serve both.
  vklpgixb(&h);
  LogExtentHeader x;
  ASSERT_EQ(hpiOpenExtentFile(extent(1).c_str(), &x, &h), 0u);
  // Slot 0 is the newer one in a new extent, so the torn write hit slot 1 and sequence 3 in slot 0
  // is still good. The update below writes slot 1 again, this time completely, with sequence 4.
  EXPECT_EQ(h.CurrentSlot, 0);
  EXPECT_EQ(x.Sequence, 3);
  EXPECT_EQ(x.Flags, vklpXHDR_FORMATTED);
  x.Flags |= vklpXHDR_ARCHIVED;
  ASSERT_EQ(vklpgulf(&x, &h), 0u);
  vklpgclf(&h);
  vklpgixb(&h);
  ASSERT_EQ(hpiOpenExtentFile(extent(1).c_str(), &x, &h), 0u);
  vklpgclf(&h);
  EXPECT_EQ(h.CurrentSlot, 1);
  EXPECT_EQ(x.Sequence, 4);
  EXPECT_EQ(x.Flags, vklpXHDR_FORMATTED | vklpXHDR_ARCHIVED);
}

TEST_F(LogControl, UpdateOfAReadOnlyFileIsRefused) {
  ASSERT_EQ(create(1, 1, 8), 0u);
  vklpFileHandle h;
  vklpgihb(&h);
  // Set between initialising the handle and opening the file, so that it is in force from the open
  // on.
  h.Flags = vklpFH_READ_ONLY;
  HLFH r;
  ASSERT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
  EXPECT_EQ(vklpgulf(&r, &h), xecSTOP_ALL);
  EXPECT_EQ(vklpgclf(&h), 0u);
  EXPECT_EQ(vklpgclf(&h), 0u);  // already closed: nothing to do
  // Slot 0 is where the next update would have gone. Its sequence is still 2, so the refusal came
  // before anything was written.
  EXPECT_EQ(readAt<HLFH>(controlFile(), 0).Sequence, 2);
}

// ---------------------------------------------------------------------------
// Opening extents.
// ---------------------------------------------------------------------------

struct OpenCase {
  const char* what;
  // Receives the path of extent 1, which is opened afterwards, and that of extent 0 as a spare
  // file to misuse.
  std::function<void(const std::string& path, const std::string& other)> damage;
  u32 rc;
};

// Apart from the torn rows, the damaged headers keep matching sequences, so they pass as complete
// and must be caught by the later checks. Renaming extent 0 over extent 1 leaves the log's
// identity right and only the number wrong. Cutting the file to 8192 + 7 * 4096 leaves 7 pages
// where the header claims 8.
TEST_F(LogControl, OpeningAnExtentChecksItsHeader) {
  const OpenCase cases[] = {
      {"intact", [](const std::string&, const std::string&) {}, 0},
      {"slot 1 newer but torn",
       [](const std::string& p, const std::string&) {
         auto x = readAt<LogExtentHeader>(p, 0);
         x.Sequence = 4;
         x.SequenceCopy = 5;
         writeAt(p, 4096, x);
       },
       0},
      {"both slots torn",
       [](const std::string& p, const std::string&) {
         patchHeaders(p, [](LogExtentHeader& x) { ++x.SequenceCopy; });
       },
       hrcE_VKLP_BADLOG},
      {"truncated below its formatted pages",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(truncate(p.c_str(), 8192 + 7 * 4096), 0);
       },
       hrcE_VKLP_BADLOG},
      {"only its headers", [](const std::string& p,
                              const std::string&) { ASSERT_EQ(truncate(p.c_str(), 8192), 0); },
       hrcE_VKLP_BADLOG},
      {"another log's identity",
       [](const std::string& p, const std::string&) {
         patchHeaders(p, [](LogExtentHeader& x) { ++x.LogIdentity; });
       },
       hrcE_VKLP_EXT_DBID_INCORR},
      {"another extent's number",
       [](const std::string& p, const std::string& other) {
         ASSERT_EQ(rename(other.c_str(), p.c_str()), 0);
       },
       hrcE_VKLP_EXT_BAD_FORMAT},
      {"no KTLLOG",
       [](const std::string& p, const std::string&) {
         patchHeaders(p, [](LogExtentHeader& x) { memcpy(x.Eyecatcher, "KTLLOX", 6); });
       },
       hrcE_VKLP_EXT_BAD_FORMAT},
      {"version 3",
       [](const std::string& p, const std::string&) {
         patchHeaders(p, [](LogExtentHeader& x) { x.Version = 3; });
       },
       hrcE_VKLP_EXT_BAD_FORMAT},
      {"missing", [](const std::string& p, const std::string&) { unlink(p.c_str()); },
       hrcE_VKLO_FNEX},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(create(2, 1, 8), 0u);
    strcpy(cb_->ActiveDirectory, activeDir().c_str());
    // These two fields stand in for load(), which would open the extents before the damage is
    // done. Slot 1 is read because it is the current copy of a new log.
    cb_->Lfh = readAt<HLFH>(controlFile(), 4096);
    c.damage(extent(1), extent(0));
    vklpExtentHandle* e = nullptr;
    EXPECT_EQ(vklpgole(cb_, &e, 1, 0), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(e, nullptr);
      // Holds for both good rows: in the intact file slot 0 has the higher sequence, and in the
      // other slot 1 is torn.
      EXPECT_EQ(e->File.CurrentSlot, 0);
      EXPECT_EQ(e->Header.Sequence, 3);
      EXPECT_EQ(e->Header.Number, 1u);
      EXPECT_EQ(vklpgcle(cb_, e), 0u);
    }
    ASSERT_EQ(vklodeletedir(root_.c_str()), 0u);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
}

TEST_F(LogControl, AnExtentThatCannotBeOpenedIsADamagedLog) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  load();
  // Changes only the file. The handle that load() opened for this extent keeps the header it read
  // earlier.
  patchHeaders(extent(1), [](LogExtentHeader& x) { ++x.LogIdentity; });
  vklpExtentHandle* e = nullptr;
  // vklpgole reports a wrong identity as hrcE_VKLP_EXT_DBID_INCORR; hpiOpenExtent turns this into
  // a damaged log and gives back no handle.
  EXPECT_EQ(hpiOpenExtent(cb_, 1, 1, &e), hrcE_VKLP_BADLOG);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(exists(extent(1)));  // a circular log's file is never deleted
  ASSERT_EQ(hpiOpenExtent(cb_, 0, 1, &e), 0u);
  EXPECT_EQ(e->File.Flags, vklpFH_READ_ONLY);
  EXPECT_EQ(vklpgulf(&e->Header, &e->File), xecSTOP_ALL);
  EXPECT_EQ(hpiCloseExtent(cb_, e), 0u);
  EXPECT_TRUE(exists(extent(0)));
}

// ---------------------------------------------------------------------------
// Adding extents.
// ---------------------------------------------------------------------------

TEST_F(LogControl, CapacityCountsTheFirstExtentOnePageShort) {
  ASSERT_EQ(create(3, 2, 16), 0u);
  load();
  // Each page adds 4078 bytes and the first extent counts one page less: 3 * 16 * 4078 - 4078 =
  // 191666.
  EXPECT_EQ(cb_->Capacity, 3 * 16 * 4078u - 4078);
  EXPECT_EQ(cb_->Peak, cb_->Capacity);
  cb_->LogFull = 1;
  // An extent that joins later counts with all its pages, 16 * 4078 = 65248, and the new room also
  // takes back the log-full state.
  EXPECT_EQ(vklpgafs(cb_, 16), 16 * 4078u);
  EXPECT_EQ(cb_->LogFull, 0);
}

TEST_F(LogControl, CircularLogGrowsByTheNextNumber) {
  ASSERT_EQ(create(3, 2, 16), 0u);
  load();
  const u32 capacity = cb_->Capacity;
  // Taken by value before the log grows, so the comparisons below use the old state.
  const LogExtentHeader last = listed(2)->Header;
  ASSERT_EQ(vklpgadf(cb_), 0u);
  EXPECT_EQ(cb_->Lfh.ExtentCount, 4u);
  EXPECT_EQ(cb_->Lfh.Extents[3], 3u);
  EXPECT_EQ(cb_->SnapshotPending, 1);
  EXPECT_EQ(cb_->Capacity, capacity + 16 * 4078);
  EXPECT_EQ(cb_->Peak, cb_->Capacity);
  const vklpExtentHandle* added = listed(3);
  ASSERT_NE(added, nullptr);
  EXPECT_GE(added->File.Descriptor, 0);  // stays open for the page writer
  EXPECT_EQ(added->Header.Number, 3u);
  EXPECT_EQ(added->Header.PreviousIdentity, last.Identity);
  // The new extent continues where the last one ends: extent 2 starts at 131072 and has 65536
  // bytes of pages, so extent 3 starts at 196608.
  EXPECT_EQ(vklpLsnValue(added->Header.FirstLsn), vklpLsnValue(last.FirstLsn) + 16 * 4096);
  EXPECT_EQ(cb_->Lfh.NewestIdentity, added->Header.Identity);
  EXPECT_EQ(sizeOf(extent(3)), 8192 + 16 * 4096);
  EXPECT_EQ(readAt<LogExtentHeader>(extent(3), 0).Flags, vklpXHDR_FORMATTED);
}

TEST_F(LogControl, LinearLogNumbersWrapAfterTheLastSevenDigitNumber) {
  ASSERT_EQ(create(1, 2, 8, 100, vklpKIND_LINEAR), 0u);
  load();
  // A log whose list has emptied and goes on at extent 9,999,998.
  vklpgcle(cb_, listed(0));
  // The handle was just closed. Left in the table, it would be closed a second time in TearDown.
  cb_->Extents[0] = NULL_HSHMEMB;
  cb_->Lfh.ExtentCount = 0;
  // With an empty list there is no last extent to continue from, so the first new extent takes its
  // number from OldestExtent and its first LSN from Base.
  cb_->Lfh.OldestExtent = 9999998;
  cb_->Lfh.Base = vklpMakeLsn(0x40000000);
  cb_->Capacity = cb_->Peak = 0;
  cb_->NextFormat = vklpNONE;
  ASSERT_EQ(vklpgadf(cb_), 0u);
  ASSERT_EQ(vklpgadf(cb_), 0u);
  ASSERT_EQ(vklpgadf(cb_), 0u);
  ASSERT_EQ(cb_->Lfh.ExtentCount, 3u);
  EXPECT_EQ(cb_->Lfh.Extents[0], 9999998u);
  EXPECT_EQ(cb_->Lfh.Extents[1], 9999999u);
  EXPECT_EQ(cb_->Lfh.Extents[2], 0u);
  // Extent 0 has just been made, so formatting ahead would go on with number 1.
  EXPECT_EQ(cb_->NextFormat, 1u);
  EXPECT_TRUE(exists(extent(9999999)));
  EXPECT_EQ(vklpLsnValue(listed(0)->Header.FirstLsn), 0x40000000u);
  EXPECT_EQ(vklpLsnValue(listed(2)->Header.FirstLsn), 0x40000000u + 2 * 8 * 4096);
  EXPECT_EQ(listed(2)->Header.PreviousIdentity, listed(1)->Header.Identity);
  // A linear log's peak is not raised by its extents.
  EXPECT_EQ(cb_->Capacity, 3 * 8 * 4078u - 4078);
  EXPECT_EQ(cb_->Peak, 0u);
  // The wrap is shown to the operator with the extent's first LSN.
  std::string errors;
  // The searched text may be in any error log below the data root, so the files of that name are
  // all read and joined.
  for (const auto& f : std::filesystem::recursive_directory_iterator(vkmtest::dataRoot())) {
    if (f.path().filename() == "KTLERR01.LOG") errors += vkmtest::readFile(f.path().string());
  }
  EXPECT_NE(errors.find("KTL6782"), std::string::npos);
  // Extent 0 starts at 0x40000000 + 2 * 32768 = 0x40010000. Its upper 16 bits are 0x4001, or
  // 16385, and its lower 16 bits are 0.
  EXPECT_NE(errors.find("<0:0:16385:0>"), std::string::npos);
}

TEST_F(LogControl, NoMoreThanSixtyFourExtents) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  load();
  // Only the count is raised; the log still has two extents. The limit has to be noticed before a
  // file is made, as the check for extent 64 shows.
  cb_->Lfh.ExtentCount = 64;
  EXPECT_EQ(vklpgadf(cb_), hrcE_VKLP_NOSPACE);
  EXPECT_EQ(cb_->LogFull, 1);
  EXPECT_FALSE(exists(extent(64)));
  cb_->Lfh.ExtentCount = 2;
}

TEST_F(LogControl, GrowingReusesAFileOfTheSameNumberOnlyAfterFormattingIt) {
  ASSERT_EQ(create(2, 1, 8), 0u);
  load();
  // A stale file of the next number, from a log removed earlier.
  writeAt(extent(2), 0, goodRecord(1, 0));
  ASSERT_EQ(vklpgadf(cb_), 0u);
  EXPECT_EQ(sizeOf(extent(2)), 8192 + 8 * 4096);
  vklpExtentHandle* e = nullptr;
  // vklpgadf already holds this extent open. A second handle makes the header come from the file,
  // and it is not in the table, so it must be closed here.
  ASSERT_EQ(vklpgole(cb_, &e, 2, 1), 0u);
  EXPECT_EQ(e->Header.LogIdentity, cb_->Lfh.LogIdentity);
  vklpgcle(cb_, e);
}

// ---------------------------------------------------------------------------
// The format exchange with the log archive program.
// ---------------------------------------------------------------------------

class FormatPeer : public LogControl {
 protected:
  void SetUp() override {
    LogControl::SetUp();
    if (HasFatalFailure()) return;
    // Both queues have to exist before the peer starts, because it is given the name of the format
    // queue on its command line.
    ASSERT_EQ(vkloique(&cb_->FormatQueue, formatName_), 0u);
    ASSERT_EQ(vkloique(&cb_->ReplyQueue, cb_->ReplyQueueName), 0u);
    // runProgram returns only when the program has ended, so it needs a thread of its own.
    peer_ = std::thread([this] {
      status_ = coretest::runProgram("vklp_format_peer", {name_, formatName_});
    });
  }
  void TearDown() override {
    // Not joinable if SetUp stopped before starting the thread. Otherwise the stop message has to
    // go out before the join, which would wait for a peer that never ends.
    if (peer_.joinable()) {
      vklpFormatMessage stop;
      memset(&stop, 0, sizeof stop);
      stop.Size = 28;
      stop.Type = vklpMSG_STOP;
      EXPECT_EQ(vklowque(&cb_->FormatQueue, reinterpret_cast<vkloMessage*>(&stop), 0), 0u);
      peer_.join();
      // The thread writes status_, so it is read only after the join.
      EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
    }
    if (cb_ != nullptr) {
      // The queue handles lie in the control block, which the base TearDown frees, so they are
      // deleted first.
      vklodque(&cb_->FormatQueue);
      vklodque(&cb_->ReplyQueue);
    }
    LogControl::TearDown();
  }

  char formatName_[20] = {};
  std::thread peer_;
  int status_ = -1;
};

TEST_F(FormatPeer, ExtentsFormattedAheadJoinTheLinearLog) {
  ASSERT_EQ(create(2, 2, 8, 100, vklpKIND_LINEAR), 0u);
  load();
  cb_->NextFormat = 2;
  // Each call orders one extent and moves NextFormat on, here from 2 to 3 and then to 4. The
  // extents are not in the list until vklpgadf takes up the replies.
  ASSERT_EQ(vklpgmfm(cb_), 0u);
  ASSERT_EQ(vklpgmfm(cb_), 0u);
  EXPECT_EQ(cb_->NextFormat, 4u);
  const LogExtentHeader last = listed(1)->Header;
  for (u32 n = 2; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(vklpgadf(cb_), 0u);  // waits for the peer's reply
    ASSERT_EQ(cb_->Lfh.ExtentCount, n + 1);
    EXPECT_EQ(cb_->Lfh.Extents[n], n);
    const LogExtentHeader& x = listed(n)->Header;
    EXPECT_EQ(x.Number, n);
    EXPECT_EQ(x.PreviousIdentity, listed(n - 1)->Header.Identity);
    // The peer formats before the extent's place in the log is settled, so the LSN is checked
    // after joining: extent 1 starts at 32768, extent 2 at 65536 and extent 3 at 98304.
    EXPECT_EQ(vklpLsnValue(x.FirstLsn), vklpLsnValue(last.FirstLsn) + (n - 1) * 8 * 4096);
    // Reads the slot that the handle calls current. This shows that the header completed on
    // joining is on disk and not just in memory.
    const auto onDisk = readAt<LogExtentHeader>(extent(n), listed(n)->File.CurrentSlot * 4096);
    EXPECT_EQ(onDisk.Sequence, x.Sequence);
    EXPECT_EQ(vklpLsnValue(onDisk.FirstLsn), vklpLsnValue(x.FirstLsn));
  }
  EXPECT_EQ(cb_->NextFormat, 4u);
  // The list holds primary + secondary extents: nothing more is ordered.
  EXPECT_EQ(vklpgmfm(cb_), hrcE_VKLP_NOSPACE);
}

TEST_F(FormatPeer, AnExtentFormattedUnderAnotherNumberIsRenumbered) {
  ASSERT_EQ(create(2, 2, 8, 100, vklpKIND_LINEAR), 0u);
  load();
  // The log has extents 0 and 1 and needs number 2 next, but number 7 is ordered ahead. The file
  // must be renamed and its header changed, or name, header and list would disagree.
  cb_->NextFormat = 7;
  ASSERT_EQ(vklpgmfm(cb_), 0u);
  ASSERT_EQ(vklpgadf(cb_), 0u);
  ASSERT_EQ(cb_->Lfh.ExtentCount, 3u);
  EXPECT_EQ(cb_->Lfh.Extents[2], 2u);
  EXPECT_EQ(listed(2)->Header.Number, 2u);
  EXPECT_TRUE(exists(extent(2)));
  EXPECT_FALSE(exists(extent(7)));
}

TEST_F(FormatPeer, RequestsForAnotherDirectoryAreRefused) {
  ASSERT_EQ(create(2, 2, 8, 100, vklpKIND_LINEAR), 0u);
  load();
  cb_->NextFormat = 2;
  // Someone else's request: format an extent in a directory of its choice.
  vklpFormatMessage m;
  memset(&m, 0, sizeof m);
  m.Size = vklpFORMAT_TEXT;
  m.Type = vklpMSG_FORMAT;
  vklpCopyText(m.ReplyQueue, cb_->ReplyQueueName);
  m.Number = 2;
  m.Pages = 8;
  m.LogIdentity = cb_->Lfh.LogIdentity;
  // Everything else in the request fits this log, including its identity; only the directory is
  // not the active one.
  vklpCopyText(m.ActiveDirectory, (root_ + "/").c_str());
  ASSERT_EQ(vklowque(&cb_->FormatQueue, reinterpret_cast<vkloMessage*>(&m), 0), 0u);
  // The same buffer takes the reply, so Size is set again to the room it offers before the
  // receive.
  m.Size = vklpFORMAT_TEXT;
  ASSERT_EQ(vklorque2(&cb_->ReplyQueue, reinterpret_cast<vkloMessage*>(&m), vkloRQ_BY_PRIORITY,
                      -1),
            0u);
  EXPECT_EQ(m.Result, hrcE_VKLO_INVALIDPARM);
  // The refusal must come before any file is made, in the directory asked for as well as in the
  // active one.
  EXPECT_FALSE(exists(root_ + "/" + extentName(2)));
  EXPECT_FALSE(exists(extent(2)));
}

// ---------------------------------------------------------------------------
// An archived log: archive requests, their completions and the reuse of an
// archived extent's file.
// ---------------------------------------------------------------------------

class ArchivedLog : public LogControl {
 protected:
  // No peer runs here. The tests read the archive queue themselves and answer through complete(),
  // so nothing depends on timing.
  void SetUp() override {
    LogControl::SetUp();
    if (HasFatalFailure()) return;
    char name[20] = {};
    ASSERT_EQ(vkloique(&cb_->ArchiveQueue, name), 0u);
    ASSERT_EQ(vkloique(&cb_->ReplyQueue, cb_->ReplyQueueName), 0u);
    ASSERT_EQ(create(2, 2, 8, 100, vklpKIND_ARCHIVED), 0u);
    load();
  }
  void TearDown() override {
    if (cb_ != nullptr) {
      vklodque(&cb_->ArchiveQueue);
      vklodque(&cb_->ReplyQueue);
    }
    LogControl::TearDown();
  }
  u32 queued(vkloQueueHandle* q) {
    // A value no test expects, so a call that leaves n unset does not pass by chance.
    u32 n = 99;
    EXPECT_EQ(vkloqque(q, &n), 0u);
    return n;
  }
  // The log archive program's answer: extent n has been archived.
  void complete(u32 n) {
    vklpArchiveMessage m;
    memset(&m, 0, sizeof m);
    m.Size = vklpARCHIVE_TEXT;
    m.Type = vklpMSG_ARCHIVE;
    m.Number = n;
    // Goes to the reply queue, from which vklpgmrp and vklpgadf pick up completions.
    ASSERT_EQ(vklowque(&cb_->ReplyQueue, reinterpret_cast<vkloMessage*>(&m), 0), 0u);
  }
};

TEST_F(ArchivedLog, ACompletedExtentIsSentForArchiving) {
  ASSERT_EQ(cb_->Lfh.Flags, vklpLFH_WRITE_FIRST | vklpLFH_ARCHIVED);
  ASSERT_EQ(vklpgmar(cb_, 0), 0u);
  // The first request starts the archive range at 0 to 0. The request for extent 1 below only
  // moves its end.
  EXPECT_EQ(cb_->Lfh.ArchiveFirst, 0u);
  EXPECT_EQ(cb_->Lfh.ArchiveLast, 0u);
  vklpArchiveMessage m;
  // On the way in Size is the room in the buffer, on return the length of the message, which is
  // why it is checked again below.
  m.Size = vklpARCHIVE_TEXT;
  ASSERT_EQ(vklorque2(&cb_->ArchiveQueue, reinterpret_cast<vkloMessage*>(&m),
                      vkloRQ_BY_PRIORITY | vkloRQ_NO_WAIT, -1),
            0u);
  EXPECT_EQ(m.Size, vklpARCHIVE_TEXT);
  EXPECT_EQ(m.Type, vklpMSG_ARCHIVE);
  EXPECT_EQ(m.Result, 0u);
  EXPECT_EQ(m.Number, 0u);
  EXPECT_STREQ(m.ReplyQueue, cb_->ReplyQueueName);
  EXPECT_STREQ(m.QueueManager, name_.c_str());
  EXPECT_EQ(std::string(m.ActiveDirectory), activeDir());
  EXPECT_EQ(std::string(m.ActiveDirectory2), activeDir());
  EXPECT_EQ(std::string(m.PathPrefix), logPath_.substr(0, 2));
  EXPECT_STREQ(m.ExtentName, "S0000000.LOG");

  ASSERT_EQ(vklpgmar(cb_, 1), 0u);
  EXPECT_EQ(cb_->Lfh.ArchiveFirst, 0u);
  EXPECT_EQ(cb_->Lfh.ArchiveLast, 1u);
  // Only the request for extent 1 is waiting, as the one for extent 0 was taken off above.
  EXPECT_EQ(queued(&cb_->ArchiveQueue), 1u);
  // After the archive exit failed no more requests go out.
  cb_->Lfh.Flags |= vklpLFH_EXIT_FAILED;
  ASSERT_EQ(vklpgmar(cb_, 1), 0u);
  EXPECT_EQ(queued(&cb_->ArchiveQueue), 1u);
  // An extent already archived and removed moves the range on.
  cb_->Lfh.ArchiveFirst = 5;
  ASSERT_EQ(vklpgmar(cb_, 5), 0u);
  EXPECT_EQ(cb_->Lfh.ArchiveFirst, 6u);
}

TEST_F(ArchivedLog, ACompletionMarksAListedExtentArchived) {
  cb_->Lfh.ArchiveFirst = 0;
  cb_->Lfh.ArchiveLast = 1;
  complete(0);
  u32 n = 99;
  // The extent is still in the list, so its file cannot be reused yet. This code says so, while n
  // still names the extent and ArchiveFirst moves past it.
  EXPECT_EQ(vklpgmrp(cb_, &n), hrcE_VKLP_ABOVE_HEAD);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cb_->Lfh.ArchiveFirst, 1u);
  ASSERT_NE(listed(0), nullptr);
  EXPECT_EQ(listed(0)->Header.Flags, vklpXHDR_FORMATTED | vklpXHDR_ARCHIVED);
  // A second, read-only handle reads the header from the file, so the archived mark is proved on
  // disk as well as in memory.
  vklpFileHandle h;
  vklpgixb(&h);
  h.Flags = vklpFH_READ_ONLY;
  LogExtentHeader x;
  ASSERT_EQ(hpiOpenExtentFile(extent(0).c_str(), &x, &h), 0u);
  vklpgclf(&h);
  EXPECT_EQ(x.Flags, vklpXHDR_FORMATTED | vklpXHDR_ARCHIVED);
  // The single completion has been consumed, so the next call finds the queue empty.
  EXPECT_EQ(vklpgmrp(cb_, &n), hrcE_VKLO_QUE_NO_MSG);
}

TEST_F(ArchivedLog, GrowingReusesTheFileOfAnArchivedExtentThatLeftTheLog) {
  // Extent 0 has left the log (reclaimed) and is archived.
  vklpgcle(cb_, listed(0));
  // The list moves down by one, as after a reclaim. The old slot is then nulled, or the same
  // handle would be in the table twice and be closed twice.
  cb_->Extents[0] = cb_->Extents[1];
  cb_->Extents[1] = NULL_HSHMEMB;
  cb_->Lfh.Extents[0] = 1;
  cb_->Lfh.ExtentCount = 1;
  cb_->Lfh.OldestExtent = 1;
  const u32 newest = cb_->Lfh.NewestIdentity;
  // Slot 0 now holds extent 1, which starts at 32768, so the next extent has to start at 65536.
  const std::uint64_t next = vklpLsnValue(listed(0)->Header.FirstLsn) + 8 * 4096;
  // Without this message the growth below would have no archived file to reuse.
  complete(0);
  ASSERT_EQ(vklpgadf(cb_), 0u);
  ASSERT_EQ(cb_->Lfh.ExtentCount, 2u);
  EXPECT_EQ(cb_->Lfh.Extents[1], 2u);
  // The old file has become extent 2 by a change of name, so number 0 is gone and no additional
  // file was made.
  EXPECT_FALSE(exists(extent(0)));
  ASSERT_TRUE(exists(extent(2)));
  const LogExtentHeader& x = listed(1)->Header;
  EXPECT_EQ(x.Number, 2u);
  // The archived mark of the old extent must not stay, or the new contents would count as archived
  // already.
  EXPECT_EQ(x.Flags, vklpXHDR_FORMATTED);
  EXPECT_EQ(x.PreviousIdentity, newest);
  EXPECT_EQ(vklpLsnValue(x.FirstLsn), next);
  EXPECT_EQ(cb_->SnapshotPending, 1);
  // Without a completion the next extent is made new.
  ASSERT_EQ(vklpgadf(cb_), 0u);
  EXPECT_EQ(cb_->Lfh.Extents[2], 3u);
  EXPECT_EQ(sizeOf(extent(3)), 8192 + 8 * 4096);
}

// ---------------------------------------------------------------------------
// Removal.
// ---------------------------------------------------------------------------

TEST_F(LogControl, RemovalOfThisLogLeavesAnotherLogsExtents) {
  ASSERT_EQ(create(3, 1, 8), 0u);
  // An extent of another log in the same directory.
  const std::string other = root_ + "/other/";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(create(1, 1, 8, 100, 0, other), 0u);
  const std::string foreign = extent(5);
  ASSERT_EQ(rename((other + "active/" + extentName(0)).c_str(), foreign.c_str()), 0);
  // The identity is the creation time, and two logs made in quick succession might share it.
  // Changing it makes sure that the extent belongs to another log.
  patchHeaders(foreign, [](LogExtentHeader& x) { x.LogIdentity += 1; });
  writeAt(activeDir() + "notes.txt", 0, 'x');

  // Works by the identity in the extent headers and not by file name: extent 5 and the text file
  // stay although they are in the same directory.
  ASSERT_EQ(vklpgler(logPath_.c_str(), vklpREMOVE_THIS_LOG), 0u);
  for (u32 k = 0; k < 3; ++k) EXPECT_FALSE(exists(extent(k))) << k;
  EXPECT_TRUE(exists(foreign));
  EXPECT_TRUE(exists(activeDir() + "notes.txt"));
  EXPECT_TRUE(exists(controlFile()));

  // Here identity no longer matters, and the foreign extent, the text file and the directory
  // itself all go.
  ASSERT_EQ(vklpgler(logPath_.c_str(), vklpREMOVE_ALL), 0u);
  EXPECT_FALSE(exists(activeDir()));
  // A missing directory counts as empty.
  EXPECT_EQ(vklpgler(logPath_.c_str(), vklpREMOVE_ALL), 0u);
  EXPECT_EQ(vklpgler(logPath_.c_str(), vklpREMOVE_THIS_LOG), 0u);
  unlink(controlFile().c_str());
  // Removing only this log's extents needs the control file to know the log's identity. Without it
  // the result is a damaged log, even though the missing directory alone was accepted just before.
  EXPECT_EQ(vklpgler(logPath_.c_str(), vklpREMOVE_THIS_LOG), hrcE_VKLP_BADLOG);
}

}  // namespace
