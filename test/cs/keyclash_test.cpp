// An extent or a semaphore set made behind a file whose key already names
// an object: a left-over of this very file is taken over (segment) or
// refused (set), and an object that is not the file's is never attached,
// changed or removed: the file is made afresh, which gives the new object
// another key that the file yields from then on.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "attack_support.h"
#include "semtest.h"

namespace {

enum class Kind { Segment, SemSet };
enum class Object {
  Plain,      // another program's object of this user under the key
  OtherFile,  // an extent or set of this user made for another file
  OtherUser,  // another user's object
  OursStale,  // a left-over made for this very file
};

struct ClashCase {
  const char* Name;
  Kind What;
  Object Met;
  bool Kept;     // the object met is still there, untouched
  xcsRC Result;  // of the create
};

// The object under key for the row: its id, or -1.
int makeObject(Kind kind, Object met, key_t key, const std::string& path) {
  if (kind == Kind::Segment) {
    const int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | (met == Object::OtherUser ? 0666 : 0600));
    if (id < 0) return -1;
    char* f = static_cast<char*>(shmat(id, nullptr, 0));
    if (f == reinterpret_cast<char*>(-1)) return -1;
    if (met == Object::Plain) {
      strcpy(f, "someone else's");
    } else {
      auto* h = reinterpret_cast<xstExtentHeader*>(f);
      memcpy(h->EyeCatcher, "XSSC", 4);
      h->TotalSize = 8192;
      h->NameOffset = 48;
      strcpy(f + 48, met == Object::OursStale ? path.c_str() : "/elsewhere/OTHER.000");
    }
    shmdt(f);
    return id;
  }
  const int id = semget(key, 4, IPC_CREAT | IPC_EXCL | (met == Object::OtherUser ? 0666 : 0600));
  if (id < 0) return -1;
  if (semctl(id, 2, SETVAL, 7) != 0) return -1;
  if (met == Object::OtherFile || met == Object::OursStale) {
    // The file names the set it was made for: this one, or another.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const i32 marker = met == Object::OursStale ? id : id + 1;
    out.write(reinterpret_cast<const char*>(&marker), sizeof marker);
  }
  return id;
}

bool untouched(Kind kind, Object met, int id, const std::string& path) {
  if (kind == Kind::SemSet) return semctl(id, 2, GETVAL) == 7;
  char* f = static_cast<char*>(shmat(id, nullptr, SHM_RDONLY));
  if (f == reinterpret_cast<char*>(-1)) return false;
  const bool same = met == Object::Plain ? strcmp(f, "someone else's") == 0
                                         : strcmp(f + 48, met == Object::OursStale
                                                              ? path.c_str()
                                                              : "/elsewhere/OTHER.000") == 0;
  shmdt(f);
  return same;
}

bool exists(Kind kind, int id) {
  return kind == Kind::Segment ? shmtest::segmentExists(id) : semtest::setExists(id);
}

class KeyClash : public semtest::Subpool, public ::testing::WithParamInterface<ClashCase> {
 protected:
  void SetUp() override {
    semtest::Subpool::SetUp();
    ASSERT_EQ(xstCreateConnExtentList(&list_), 0u);
  }
  void TearDown() override {
    xstDestroyConnExtentList(list_);
    semtest::Subpool::TearDown();
  }
  ConnExtentList* list_ = nullptr;
};

TEST_P(KeyClash, ObjectUnderTheKey) {
  const ClashCase& c = GetParam();
  if (c.Met == Object::OtherUser && !attack::canSwitchToNobody()) {
    GTEST_SKIP() << "needs root and 'nobody'";
  }
  const std::string path = c.What == Kind::Segment ? shmtest::shmemDir(name_) + "/CLASH.000"
                                                   : dir("esem") + "/1";
  if (c.What == Kind::Segment) {
    ASSERT_EQ(xstCreateExtentFile(path.c_str(), 0660), 0u);
  } else {
    std::ofstream{path};
  }
  const key_t key = xcsFtok(path.c_str(), 'S');
  ASSERT_NE(key, -1);
  int met = -1;
  if (c.Met == Object::OtherUser) {
    vkmtest::Channel made;
    const int status = attack::runAsNobody([&] {
      const int id = makeObject(c.What, c.Met, key, path);
      made.put(id);
      return id >= 0 ? 0 : 1;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    ASSERT_TRUE(made.get(&met));
  } else {
    met = makeObject(c.What, c.Met, key, path);
  }
  ASSERT_GE(met, 0);
  struct Rm {
    Kind kind;
    int id;
    ~Rm() {
      if (kind == Kind::Segment) {
        shmctl(id, IPC_RMID, nullptr);
      } else {
        semctl(id, 0, IPC_RMID);
      }
    }
  } rm{c.What, met};
  const size_t recordsBefore = vkmtest::readFile(vkmtest::recordFile(getpid(), 0)).size();

  i32 made = -1;
  i32 madeKey = -1;
  void* base = nullptr;
  xcsRC rc;
  if (c.What == Kind::Segment) {
    rc = xstCreateExtent2(path.c_str(), 0, 100, &made, &base, list_);
  } else {
    i32 count = 32;
    rc = xllGetSemSet(path.c_str(), &madeKey, &made, &count, ctl_.get());
  }
  EXPECT_EQ(rc, c.Result);
  EXPECT_EQ(exists(c.What, met), c.Kept);
  if (c.Kept) {
    EXPECT_TRUE(untouched(c.What, c.Met, met, path)) << "the object met was changed";
  }
  if (rc == 0) {
    EXPECT_NE(made, met) << "the object met was used";
    // The file yields the new object's key; the object met keeps its own.
    const key_t now = xcsFtok(path.c_str(), 'S');
    if (c.What == Kind::Segment) {
      struct shmid_ds ds {};
      ASSERT_EQ(shmctl(made, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.shm_perm.__key, now);
      EXPECT_EQ(xstDestroyExtentBySHMID(list_, made), 0u);
    } else {
      track(made);
      EXPECT_EQ(madeKey, now);
      EXPECT_EQ(semctl(made, 0, IPC_RMID), 0);
      unlink(path.c_str());
    }
    EXPECT_EQ(now == key, c.Met == Object::OursStale) << "key " << key << " now " << now;
  } else {
    // A refusal names the key, the kind and the owner.
    const std::string text =
        vkmtest::readFile(vkmtest::recordFile(getpid(), 0)).substr(recordsBefore);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
    EXPECT_NE(text.find(hex), std::string::npos) << text;
    EXPECT_NE(text.find("semaphore set under key"), std::string::npos) << text;
    EXPECT_NE(text.find("owner uid"), std::string::npos) << text;
    unlink(path.c_str());
  }
  EXPECT_EQ(access((path + ".renew").c_str(), F_OK), -1) << "a renewal left its file";
}

INSTANTIATE_TEST_SUITE_P(
    Objects, KeyClash,
    ::testing::Values(
        ClashCase{"SegmentOfAnotherProgram", Kind::Segment, Object::Plain, true, 0},
        ClashCase{"ExtentOfAnotherFile", Kind::Segment, Object::OtherFile, true, 0},
        ClashCase{"SegmentOfAnotherUser", Kind::Segment, Object::OtherUser, true, 0},
        ClashCase{"LeftOverExtentOfThisFile", Kind::Segment, Object::OursStale, false, 0},
        ClashCase{"SetOfAnotherProgram", Kind::SemSet, Object::Plain, true, 0},
        ClashCase{"SetOfAnotherFile", Kind::SemSet, Object::OtherFile, true, 0},
        ClashCase{"SetOfAnotherUser", Kind::SemSet, Object::OtherUser, true, 0},
        ClashCase{"SetThisFileNames", Kind::SemSet, Object::OursStale, true, xecSTOP}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
