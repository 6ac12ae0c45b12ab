// Semaphore sets of a subpool: file keys, making sets behind files, the
// layer's start and end, semaphore numbers and the purge of the semaphore
// directories.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <set>

#include "semtest.h"

namespace {

using semtest::fileExists;
using semtest::setExists;

// Opening for output also empties a file that already exists. The result holds no set id, which
// the purge tests below rely on.
void touch(const std::string& path) { std::ofstream out(path); }

// Each test gets its own subpool with empty semaphore directories. TearDown runs xllCleanUpSems
// and then expects every tracked set to be gone and the directories to be empty.
class SemSet : public semtest::Subpool {};

// ---- file keys --------------------------------------------------------

TEST_F(SemSet, FtokOfAMissingFileIsMinusOne) {
  EXPECT_EQ(xcsFtok((dir("isem") + "/none").c_str(), 'S'), -1);
  EXPECT_EQ(xcsFtok(nullptr, 'S'), -1);
}

TEST_F(SemSet, FtokKeepsDeviceAndInodeBitsAndMarksNonSemaphoreKeys) {
  const std::string path = dir("isem") + "/k";
  touch(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const u32 dev = static_cast<u32>(st.st_dev);
  // Seven device bits go to bits 24-30, device bit 8 to bit 23 and 23 inode bits below. Device
  // 0x103 and inode 0x1234567 give 0x03000000 | 0x00800000 | 0x00234567 = 0x03A34567. Bit 31 stays
  // clear for 'S', so a key marked with it can't equal a semaphore key.
  const u32 expected = ((dev & 0x7F) << 24) | ((dev & 0x100) << 15) |
                       (static_cast<u32>(st.st_ino) & 0x7FFFFF);
  const u32 s = static_cast<u32>(xcsFtok(path.c_str(), 'S'));
  const u32 m = static_cast<u32>(xcsFtok(path.c_str(), 'M'));
  EXPECT_EQ(s, expected);
  EXPECT_EQ(m, expected | 0x80000000u);

  // A file made again (with another inode) has another key.
  const std::string other = dir("isem") + "/k2";
  // The second file is made while the first still exists, so the two can't share an inode.
  // Deleting and making the file again could get the same inode back.
  touch(other);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_NE(static_cast<u32>(xcsFtok(path.c_str(), 'S')), s);
  unlink(path.c_str());
}

// ---- making a set -----------------------------------------------------

struct ModeCase {
  // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores.
  const char* Name;
  u32 Attributes;
  mode_t Mode;
};

class SemSetMode : public semtest::Subpool, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SemSetMode, FileAndSetGetTheModeOfTheSubpool) {
  ctl_->CreationAttributes = GetParam().Attributes;
  const std::string path = dir("esem") + "/1";
  // With this mask a mode passed to open alone would lose its group and other bits: 0660 would end
  // as 0600.
  umask(0077);  // the mode is set on the descriptor, whatever the mask
  // count goes in as the size asked for and comes back as the size made.
  i32 key = 0, id = -1, count = 128;
  ASSERT_EQ(xllGetSemSet(path.c_str(), &key, &id, &count, ctl_.get()), 0u);
  umask(0022);
  track(id);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, GetParam().Mode);
  struct semid_ds ds {};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, GetParam().Mode);
  EXPECT_EQ(ds.sem_nsems, 128u);
  EXPECT_EQ(count, 128);
  EXPECT_EQ(key, xcsFtok(path.c_str(), 'S'));
  EXPECT_EQ(static_cast<i32>(ds.sem_perm.__key), key);
}

INSTANTIATE_TEST_SUITE_P(Attributes, SemSetMode,
                         ::testing::Values(ModeCase{"Group", 0, 0660},
                                           ModeCase{"Everybody", xllATTR_WORLD_ACCESS, 0666}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SemSet, ASetThatExistsUnderTheKeyIsNotTakenOver) {
  const std::string path = dir("esem") + "/1";
  i32 key = 0, id = -1, count = 32;
  ASSERT_EQ(xllGetSemSet(path.c_str(), &key, &id, &count, ctl_.get()), 0u);
  track(id);
  // The 7 is a marker: a set removed, made afresh or initialised again by the second call would no
  // longer hold it.
  ASSERT_EQ(xllSemSetVal(id, 3, 7), 0u);
  i32 key2 = 0, id2 = -1, count2 = 32;
  EXPECT_EQ(xllGetSemSet(path.c_str(), &key2, &id2, &count2, ctl_.get()), xecSTOP);
  i32 value = 0;
  ASSERT_EQ(xllSemGetVal(id, 3, &value), 0u);
  EXPECT_EQ(value, 7);
}

TEST_F(SemSet, ALinkPlantedAsTheSetFileIsNotFollowed) {
  const std::string target = dir("msem") + "/target";
  const std::string path = dir("esem") + "/1";
  // The link dangles on purpose. A creating open that followed it would make the target, so the
  // target's absence shows that the link was refused.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  i32 key = 0, id = -1, count = 32;
  EXPECT_EQ(xllGetSemSet(path.c_str(), &key, &id, &count, ctl_.get()), xecSTOP);
  EXPECT_FALSE(fileExists(target));
}

TEST_F(SemSet, ASizeTheSystemRefusesIsHalved) {
  int limits[4] = {};
  // The first of the four numbers is SEMMSL, the most semaphores one set may have. If the file
  // can't be read it stays 0 and the test is skipped.
  std::ifstream("/proc/sys/kernel/sem") >> limits[0] >> limits[1] >> limits[2] >> limits[3];
  const int semmsl = limits[0];
  // The upper bound keeps the doubling below inside an int: 0x3FFFFFFF * 2 = 0x7FFFFFFE.
  if (semmsl < 64 || semmsl > 0x3FFFFFFF) GTEST_SKIP() << "SEMMSL " << semmsl;
  // Twice the limit needs exactly one halving: with SEMMSL 32000, 64000 is refused and 32000 is
  // made.
  i32 key = 0, id = -1, count = semmsl * 2;
  ASSERT_EQ(xllGetSemSet((dir("esem") + "/1").c_str(), &key, &id, &count, ctl_.get()), 0u);
  track(id);
  EXPECT_EQ(count, semmsl);
}

// ---- start and end of the layer ----------------------------------------

TEST_F(SemSet, StartMakesTheAnchorAndTheCreationLocksAndEndRemovesThem) {
  touch(dir("esem") + "/7");  // a leftover of an earlier life
  ASSERT_EQ(xllSemsInit(ctl_.get()), 0u);
  EXPECT_FALSE(fileExists(dir("esem") + "/7"));
  XLAB* a = anchor();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(memcmp(a->Eyecatcher, "XLAB", 4), 0);
  // The anchor carries its own handle, which must match the copy in the control block bit for bit.
  EXPECT_EQ(memcmp(&a->SelfHandle, &ctl_->SemAnchor, sizeof(HSHMEMB)), 0);
  EXPECT_EQ(a->SetHandle.Shmid, shmid_);
  EXPECT_EQ(a->MutexListLock.LockWord, 1u);
  EXPECT_EQ(a->EventListLock.OwnerPID, -1);
  EXPECT_TRUE(xcsIsNullHQC(a->EventListHead));
  // Starting the layer makes no event set; the first xllAllocSemNum does.
  EXPECT_TRUE(xcsIsNullHSHMEMB(a->EventSetChain));
  // Copied out now, because the checks after xllSemsTerm need the id when the anchor can no longer
  // be reached.
  const int id = a->CreateLockSemId;
  track(id);
  EXPECT_EQ(a->CreateLockKey, xcsFtok((dir("isem") + "/1").c_str(), 'S'));
  i32 v0 = 0, v1 = 0;
  ASSERT_EQ(xllSemGetVal(id, 0, &v0), 0u);
  ASSERT_EQ(xllSemGetVal(id, 1, &v1), 0u);
  // Linux makes new semaphores with value 0, on which a first taker would sleep. Each creation
  // lock must therefore have been raised to 1, which lets one holder through.
  EXPECT_EQ(v0, 1);
  EXPECT_EQ(v1, 1);

  // An event set made in the layer goes too.
  i32 key = 0, semId = -1, num = -1;
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), dir("esem").c_str(), &a->EventSetChain, &key, &semId, &num),
            0u);
  track(semId);

  ASSERT_EQ(xllSemsTerm(ctl_.get()), 0u);
  EXPECT_FALSE(setExists(id));
  EXPECT_FALSE(setExists(semId));
  EXPECT_FALSE(fileExists(dir("isem") + "/1"));
  EXPECT_FALSE(fileExists(dir("esem") + "/1"));
  // TearDown still calls xllCleanUpSems on this control block, so the cleanup has to work with a
  // null anchor handle too.
  EXPECT_TRUE(xcsIsNullHSHMEMB(ctl_->SemAnchor));
}

// ---- semaphore numbers --------------------------------------------------

TEST_F(SemSet, NumbersFillASetBeforeTheNextIsMadeAndFreedNumbersComeBackFirst) {
  ASSERT_EQ(xllSemsInit(ctl_.get()), 0u);
  XLAB* a = anchor();
  track(a->CreateLockSemId);
  const std::string esem = dir("esem");
  i32 key = 0, id = -1, num = -1;
  i32 firstKey = 0, firstId = -1;
  for (int i = 0; i < 128; i++) {
    ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &num), 0u);
    if (i == 0) {
      firstKey = key;
      firstId = id;
      track(id);
      EXPECT_TRUE(fileExists(esem + "/1"));
      EXPECT_EQ(key, xcsFtok((esem + "/1").c_str(), 'S'));
    }
    EXPECT_EQ(num, i);
    EXPECT_EQ(id, firstId);
  }
  // Handing out the last number doesn't make the next set in advance; only the 129th request does.
  EXPECT_FALSE(fileExists(esem + "/2"));
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &num), 0u);
  track(id);
  EXPECT_TRUE(fileExists(esem + "/2"));
  EXPECT_NE(id, firstId);
  EXPECT_EQ(num, 0);

  ASSERT_EQ(xllFreeSem(a->EventSetChain, firstKey, firstId, 5), 0u);
  // Freeing must mark the number rather than count it: otherwise 5 would be handed out twice, and
  // the second allocation below would not go to set 2.
  ASSERT_EQ(xllFreeSem(a->EventSetChain, firstKey, firstId, 5), 0u);  // twice: still free
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &num), 0u);
  EXPECT_EQ(id, firstId);
  EXPECT_EQ(num, 5);
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &num), 0u);
  // Set 2 had given out only its number 0, so 1 is its next.
  EXPECT_EQ(num, 1);  // set 2 again: 5 was handed out only once

  // The key and the id must both match a set on the chain, and numbers run from 0 to 127, so 128
  // is the first one refused.
  EXPECT_EQ(xllFreeSem(a->EventSetChain, firstKey + 1, firstId, 5), xecSTOP);
  EXPECT_EQ(xllFreeSem(a->EventSetChain, firstKey, firstId, 128), xecSTOP);
  ASSERT_EQ(xllSemsTerm(ctl_.get()), 0u);
}

// Needs no subpool: xllFindSem works on the caller's bitmap alone. A set bit is a free number, and
// finding it clears the bit.
TEST(SemFind, AReducedSetHandsOutOnlyItsOwnNumbers) {
  u32 map[4] = {0xFFFFFFFFu, 0, 0, 0};  // a set of 32
  std::set<i32> seen;
  for (int i = 0; i < 32; i++) {
    i32 n = -1;
    ASSERT_EQ(xllFindSem(map, &n), 0u);
    EXPECT_EQ(n, i);
    seen.insert(n);
  }
  i32 n = 0;
  ASSERT_EQ(xllFindSem(map, &n), 0u);
  // A map with nothing free is no error: the return code stays 0 and only the number -1 tells the
  // caller.
  EXPECT_EQ(n, -1);
  // Numbers count from the most significant bit of each word, so the lowest bit of word 3 is 3 *
  // 32 + 31 = 127, not 96.
  u32 high[4] = {0, 0, 0, 0x00000001u};
  ASSERT_EQ(xllFindSem(high, &n), 0u);
  EXPECT_EQ(n, 127);
  EXPECT_EQ(high[3], 0u);
}

// ---- purge ---------------------------------------------------------------

TEST_F(SemSet, PurgeRemovesNumberedAndOtherFilesWithTheirSets) {
  const std::string esem = dir("esem");
  i32 key = 0, id1 = -1, id3 = -1, count = 32;
  ASSERT_EQ(xllGetSemSet((esem + "/1").c_str(), &key, &id1, &count, ctl_.get()), 0u);
  track(id1);
  // Set again because the call before may have lowered it.
  count = 32;
  // Number 2 is left out, so the purge has to get past a gap in the numbering.
  ASSERT_EQ(xllGetSemSet((esem + "/3").c_str(), &key, &id3, &count, ctl_.get()), 0u);
  track(id3);
  const std::string sock = esem + "/w.sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
  // Closing a bound Unix socket leaves its file in the directory, so the purge meets a name that
  // is no number.
  close(s);

  EXPECT_EQ(xllPurgeNames(esem.c_str()), 0u);
  EXPECT_FALSE(setExists(id1));
  EXPECT_FALSE(setExists(id3));
  EXPECT_FALSE(fileExists(esem + "/1"));
  EXPECT_FALSE(fileExists(esem + "/3"));
  EXPECT_FALSE(fileExists(sock));
}

TEST_F(SemSet, PurgeOfAMissingDirectoryFails) {
  EXPECT_EQ(xllPurgeNames((base_ + "/none").c_str()), xecSTOP);
}

// A set found under a file's key that is not the set made for that file
// (another file with the same key) is never removed.
TEST_F(SemSet, PurgeLeavesASetThatBelongsToAnotherFile) {
  const std::string path = dir("esem") + "/1";
  i32 key = 0, id = -1, count = 32;
  ASSERT_EQ(xllGetSemSet(path.c_str(), &key, &id, &count, ctl_.get()), 0u);
  track(id);
  {  // the file now names another set
    // A set file holds the id of its set as a raw i32. Truncating keeps the inode, so the key
    // still leads to the real set and only the recorded id disagrees.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const i32 other = id + 1;
    out.write(reinterpret_cast<const char*>(&other), sizeof other);
  }
  i32 more = 1;
  EXPECT_EQ(xllDeleteSemSet(path.c_str(), &more), xecSTOP);
  EXPECT_TRUE(setExists(id));
  // Removed by hand, since the layer has just refused to and TearDown expects the tracked set to
  // be gone.
  EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
}

TEST_F(SemSet, PurgeLeavesAForeignSetUnderTheKeyOfAnEmptyFile) {
  const std::string path = dir("esem") + "/1";
  touch(path);
  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
  const key_t key = xcsFtok(path.c_str(), 'S');
  // IPC_EXCL makes this fail if the key is already in use, so the set is surely the test's own.
  // The empty file records no id that could claim it.
  const int id = semget(key, 4, IPC_CREAT | IPC_EXCL | 0600);  // not made for this file
  ASSERT_GE(id, 0);
  track(id);
  i32 more = 1;
  EXPECT_EQ(xllDeleteSemSet(path.c_str(), &more), xecSTOP);
  EXPECT_TRUE(setExists(id));
  EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
  unlink(path.c_str());
}

// Both calls return 0 when there is nothing to remove, so more carries the outcome.
// xllDeleteSemSet leaves it alone without a file and clears it for a file without a set;
// xllDeleteFile sets it to 1 when it removed a file and to 0 when there was none.
TEST_F(SemSet, DeleteOfAMissingSetOrFileEndsTheNumberedPass) {
  i32 more = 1;
  EXPECT_EQ(xllDeleteSemSet((dir("esem") + "/9").c_str(), &more), 0u);
  EXPECT_EQ(more, 1);  // no file: nothing to say
  touch(dir("esem") + "/9");
  EXPECT_EQ(xllDeleteSemSet((dir("esem") + "/9").c_str(), &more), 0u);
  EXPECT_EQ(more, 0);  // file without set
  // Cleared first, so that the 1 below must come from the call.
  more = 0;
  EXPECT_EQ(xllDeleteFile((dir("esem") + "/9").c_str(), &more), 0u);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(xllDeleteFile((dir("esem") + "/9").c_str(), &more), 0u);
  EXPECT_EQ(more, 0);
}

// ---- ownership -----------------------------------------------------------

TEST_F(SemSet, OwnershipOfSetsIsNeverChangedAndSegmentsOnlyWithBothIds) {
  EXPECT_EQ(xgrChangeSemOwner(12345, 0660), -1);
  // Outside restricted mode no application group is known, so a segment
  // keeps its owner and mode whether or not a user vkm exists.
  struct shmid_ds before {};
  ASSERT_EQ(shmctl(shmid_, IPC_STAT, &before), 0);
  EXPECT_EQ(xgrChangeShmOwner(shmid_, 0666), -1);
  struct shmid_ds after {};
  ASSERT_EQ(shmctl(shmid_, IPC_STAT, &after), 0);
  // Only the permission bits are compared, as the kernel keeps status flags of the segment in the
  // higher bits of mode.
  EXPECT_EQ(after.shm_perm.mode & 0777, before.shm_perm.mode & 0777);
  EXPECT_EQ(after.shm_perm.uid, before.shm_perm.uid);
}

}  // namespace
