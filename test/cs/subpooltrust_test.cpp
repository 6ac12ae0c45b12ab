// A subpool open to everybody (attribute 0x0100) can be written by every
// local user: its control block and its directories.  These tests replay
// what such a user did to make root's processes load a library of theirs or
// empty a directory they may not touch, and show that root acts only on
// what it knows itself: the name and prefix it asked for, the exit path it
// read, and directories reached without following a link.
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "attack_support.h"
#include "loader_support.h"
#include "startup_support.h"
#include "subpool_support.h"
#include "vkmtest.h"
#include "xcs.h"
#include "xihsubpool.h"

namespace {

using vkmtest::uniqueName;

constexpr u16 kOpen = xcsATTR_PERSISTENT | xcsATTR_EVERYBODY;

// The control block of the subpool named name in the segment shmid, found
// by its eyecatcher, length and name as another process sees it.
xihSubpoolCtl* findBlock(void* base, size_t size, const std::string& name) {
  for (size_t off = 0; off + sizeof(xihSubpoolCtl) <= size; off += 4) {
    auto* sp = reinterpret_cast<xihSubpoolCtl*>(static_cast<char*>(base) + off);
    if (memcmp(sp->EyeCatcher, "XIHQ", 4) == 0 && sp->Length == xihSUBPOOL_CTL_SIZE &&
        strncmp(sp->Name, name.c_str(), sizeof sp->Name) == 0) {
      return sp;
    }
  }
  return nullptr;
}

// A tree the attacker wants emptied: <root>/qmgrs/<name>/<leaf>/{1,precious}
// for every leaf the subpool purges, root-only.
struct Victim {
  std::string root;
  std::string name = "VICTIM";
  explicit Victim(const std::string& r) : root(r) {
    mkdir(root.c_str(), 0700);
    mkdir((root + "/qmgrs").c_str(), 0700);
    mkdir((root + "/qmgrs/" + name).c_str(), 0700);
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem", "errors"}) {
      const std::string d = dir(leaf);
      mkdir(d.c_str(), 0700);
      for (const char* f : {"1", "precious"}) {
        FILE* fp = fopen((d + "/" + f).c_str(), "w");
        if (fp != nullptr) {
          fputs("keep", fp);
          fclose(fp);
        }
      }
    }
  }
  std::string dir(const char* leaf) const { return root + "/qmgrs/" + name + "/" + leaf; }
  bool intact() const {
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem", "errors"}) {
      for (const char* f : {"1", "precious"}) {
        if (vkmtest::readFile(dir(leaf) + "/" + f) != "keep") return false;
      }
    }
    return true;
  }
  ~Victim() {
    const std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
  }
};

// Lets "nobody" walk into the data root and its qmgrs for the test's
// length; the modes are put back after.
struct WalkableRoot {
  mode_t rootMode = 0700, qmgrsMode = 0770;
  WalkableRoot() {
    struct stat st;
    const std::string qmgrs = vkmtest::dataRoot() + "/qmgrs";
    mkdir(qmgrs.c_str(), 0770);
    if (stat(vkmtest::dataRoot().c_str(), &st) == 0) rootMode = st.st_mode & 07777;
    if (stat(qmgrs.c_str(), &st) == 0) qmgrsMode = st.st_mode & 07777;
    chmod(vkmtest::dataRoot().c_str(), rootMode | 0711);
    chmod(qmgrs.c_str(), qmgrsMode | 0711);
  }
  ~WalkableRoot() {
    chmod((vkmtest::dataRoot() + "/qmgrs").c_str(), qmgrsMode);
    chmod(vkmtest::dataRoot().c_str(), rootMode);
  }
};

}  // namespace

// Another user rewrites the exit path, prefix and name in the block: root
// loads no library of theirs (load types 0 and 2), answers selectors 6, 10
// and 16 from its own record, and empties no directory of theirs choosing
// when it destroys the subpool.
TEST(SubpoolTrust, BlockRewrittenByAnotherUserIsNeverObeyed) {
  if (!attack::canSwitchToNobody()) GTEST_SKIP() << "needs root and 'nobody'";
  const std::string name = uniqueName("TRB");
  sptest::SubpoolGuard guard(name, true);
  Victim victim(vkmtest::dataRoot() + "/victim_" + name);
  const std::string evilDir = vkmtest::dataRoot() + "/evil_" + name;
  mkdir(evilDir.c_str(), 0755);
  const std::string evil = loadtest::placeModule("ldplugin", evilDir + "/evil");
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
    shmid_ds ds{};
    CHILD_CHECK(shmctl(h.Shmid, IPC_STAT, &ds) == 0);
    CHILD_CHECK((ds.shm_perm.mode & 0777) == 0666);
    // A second root process attaches before the rewrite: its record holds
    // the creator too.
    vkmtest::Channel toC, fromC;
    vkmtest::Child connector([&] {
      HSUBPOOL c{};
      if (xcsInitialize(xcsSCOPE_CONNECT, kOpen, name.c_str(), nullptr, &c) != 0) return 1;
      fromC.put('a');
      char go = 0;
      if (!toC.get(&go)) return 2;
      i32 creator = 0;
      u16 len = sizeof creator;
      if (xcsQueryValueForSubpool(c, 16, &creator, &len) != 0 || len != 4) return 3;
      fromC.put(creator);
      // The result goes over the channel too: the creator's library may
      // reap this child before a waitpid would.
      const int result = xcsTerminate(c, xcsTERM_DETACH) == 0 ? 0 : 4;
      fromC.put(result);
      return result;
    });
    char attached = 0;
    CHILD_CHECK(fromC.get(&attached));

    const int status = attack::runAsNobody([&] {
      void* base = shmat(h.Shmid, nullptr, 0);
      if (base == reinterpret_cast<void*>(-1)) return 1;
      xihSubpoolCtl* sp = findBlock(base, ds.shm_segsz, name);
      if (sp == nullptr) return 2;
      sp->ExitPathRead = 1;
      sp->ExitPathFound = 1;
      snprintf(sp->ExitPath, sizeof sp->ExitPath, "%s", evilDir.c_str());
      snprintf(sp->DataPathPrefix, sizeof sp->DataPathPrefix, "%s", victim.root.c_str());
      snprintf(sp->Name, sizeof sp->Name, "%s", victim.name.c_str());
      sp->Creator = 1;
      shmdt(base);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(status, 0));

    for (u32 type : {0u, 2u}) {
      void* entry = nullptr;
      void* handle = nullptr;
      CHILD_CHECK(xcsLoadFunction("evil", h, &entry, &handle, type) != 0);
      CHILD_CHECK(!loadtest::mapped(evil));
    }
    char value[xcsPATH_LEN];
    u16 len = sizeof value;
    CHILD_CHECK(xcsQueryValueForSubpool(h, 6, value, &len) == 0);
    CHILD_CHECK(std::string(value) == vkmtest::dataRoot() + "/qmgrs/" + name);
    len = sizeof value;
    CHILD_CHECK(xcsQueryValueForSubpool(h, 10, value, &len) == 0);
    CHILD_CHECK(std::string(value) == vkmtest::dataRoot());
    i32 creator = 0;
    len = sizeof creator;
    CHILD_CHECK(xcsQueryValueForSubpool(h, 16, &creator, &len) == 0);
    CHILD_CHECK(creator == getpid() && len == 4);
    toC.put('g');
    CHILD_CHECK(fromC.get(&creator));
    CHILD_CHECK(creator == getpid());
    int detached = -1;
    CHILD_CHECK(fromC.get(&detached) && detached == 0);
    connector.wait();

    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    CHILD_CHECK(shmctl(h.Shmid, IPC_STAT, &ds) != 0);
    return 0;
  });
  EXPECT_TRUE(victim.intact());
  for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"}) {
    EXPECT_TRUE(sptest::filesIn(sptest::subpoolDir(name) + "/" + leaf).empty()) << leaf;
  }
  unlink(evil.c_str());
  rmdir(evilDir.c_str());
}

// Another user replaces a directory of the subpool's tree (all 0777 in a
// subpool open to everybody) with a link to a directory only root may
// write: root's take-down purges nothing through it.
TEST(SubpoolTrust, PlantedLinkInTheTreeIsNeverPurgedThrough) {
  if (!attack::canSwitchToNobody()) GTEST_SKIP() << "needs root and 'nobody'";
  WalkableRoot walkable;
  for (const char* leaf : {"isem", "esem", "shmem"}) {
    SCOPED_TRACE(leaf);
    const std::string name = uniqueName("TRL");
    sptest::SubpoolGuard guard(name, true);
    Victim victim(vkmtest::dataRoot() + "/victim_" + name);
    const std::string real = sptest::subpoolDir(name) + "/" + leaf;
    const std::string moved = real + ".moved";
    starttest::expectChildPasses([&] {
      HSUBPOOL h{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
      const int status = attack::runAsNobody([&] {
        if (rename(real.c_str(), moved.c_str()) != 0) {
          perror(real.c_str());
          return 1;
        }
        if (symlink(victim.dir(leaf).c_str(), real.c_str()) == 0) return 0;
        perror(real.c_str());
        return 2;
      });
      CHILD_CHECK(vkmtest::exitedWith(status, 0));
      xcsTerminate(h, xcsTERM_DESTROY);
      return 0;
    });
    EXPECT_TRUE(victim.intact());
    // Put the real directory back, so the guard finds what is left.
    unlink(real.c_str());
    rename(moved.c_str(), real.c_str());
  }
}

namespace {

key_t subpoolsLockKey() {
  return xcsFtok(vkmtest::dataRoot().c_str(), xcsFTOK_SEMAPHORE);
}

}  // namespace

// The subpools lock is the installation's group's: a user outside it can
// neither open nor hold root's set.  One who made the set first costs
// root's start-up a clear error, never a hang, and the set is not used.
TEST(SubpoolTrust, SubpoolsLockHeldOrMadeByAnotherUserEndsInAClearError) {
  if (!attack::canSwitchToNobody()) GTEST_SKIP() << "needs root and 'nobody'";
  const std::string name = uniqueName("TRK");
  sptest::SubpoolGuard guard(name, true);
  const key_t key = subpoolsLockKey();
  ASSERT_NE(key, static_cast<key_t>(-1));
  struct Case {
    const char* what;
    bool madeByAttacker;
  };
  for (const Case& c : {Case{"held by another user", false}, Case{"made by another user", true}}) {
    SCOPED_TRACE(c.what);
    vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
    if (!c.madeByAttacker) {
      // Root's processes make the set.
      starttest::expectChildPasses([&] {
        HSUBPOOL h{};
        CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
        CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
        return 0;
      });
    }
    const int status = attack::runAsNobody([&] {
      const int id = semget(key, 2, IPC_CREAT | 0666);
      if (id < 0) return errno == EACCES && !c.madeByAttacker ? 3 : 1;
      sembuf raise = {0, 1, 0};  // no undo: it stays held after this process
      if (semop(id, &raise, 1) == 0) return 0;
      return errno == EACCES && !c.madeByAttacker ? 3 : 2;
    });
    if (!c.madeByAttacker) {
      // Root's set is closed to the attacker, and start-up goes on.
      ASSERT_TRUE(vkmtest::exitedWith(status, 3)) << status;
      starttest::expectChildPasses([&] {
        HSUBPOOL h{};
        CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
        CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
        return 0;
      });
      const int id = semget(key, 0, 0);
      ASSERT_GE(id, 0);
      semid_ds ds{};
      ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.sem_perm.mode & 0777, 0660u);
      continue;
    }
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    starttest::expectChildPasses([&] {
      setenv("VKM_FAULTS", "subpools-lock-wait=short", 1);
      xcsFaultReset();  // the program may have passed fault points before
      HSUBPOOL h{};
      const auto start = std::chrono::steady_clock::now();
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) != 0);
      CHILD_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
      return 0;
    });
    const int id = semget(key, 0, 0);
    ASSERT_GE(id, 0) << "nobody removes the other user's set";
    semid_ds ds{};
    ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.cuid, 65534u);
  }
  // Once the administrator removed it, start-up works again.
  vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    return 0;
  });
}

// A process that cached the lock's id goes on after the set was removed:
// it forgets the id and finds (or makes) the set once more.
TEST(SubpoolTrust, RemovedSubpoolsLockIsLookedUpAgain) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the installation takes the subpools lock");
  const std::string first = uniqueName("TRS"), second = uniqueName("TRS");
  sptest::SubpoolGuard g1(first, true), g2(second, true);
  starttest::expectChildPasses([&] {
    CHILD_CHECK(starttest::initPrivate() == 0);  // keeps the control block
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, first.c_str(), nullptr, &h) == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    const int old = CSCtrl->SubpoolsLockId;
    CHILD_CHECK(old >= 0);  // 0 is the first set of a namespace
    CHILD_CHECK(semctl(old, 0, IPC_RMID) == 0);
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, second.c_str(), nullptr, &h) == 0);
    CHILD_CHECK(CSCtrl->SubpoolsLockId != old && CSCtrl->SubpoolsLockId >= 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    CHILD_CHECK(starttest::termPrivate() == 0);
    return 0;
  });
}

// A subpool under a prefix of its own answers selectors 6 and 10 with that
// prefix and writes its error log into its own errors directory; its IPC
// subpool shares the queue manager's.
TEST(SubpoolTrust, SubpoolUnderItsOwnPrefixLogsInItsOwnErrorsDirectory) {
  const std::string prefix = vkmtest::dataRoot() + "/prefix_" + uniqueName("P");
  ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
  const std::string qm = uniqueName("TRP");
  starttest::expectChildPasses([&] {
    setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
    for (const std::string& name : {qm, qm + "/@ipcc"}) {
      HSUBPOOL h{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), prefix.c_str(),
                                &h) == 0);
      char value[xcsPATH_LEN];
      u16 len = sizeof value;
      CHILD_CHECK(xcsQueryValueForSubpool(h, 6, value, &len) == 0);
      CHILD_CHECK(std::string(value) == prefix + "/qmgrs/" + name);
      len = sizeof value;
      CHILD_CHECK(xcsQueryValueForSubpool(h, 10, value, &len) == 0);
      CHILD_CHECK(std::string(value) == prefix);
      const xcsRC shown = xcsDisplayMessageForSubpool(h, xecF_E_UNEXPECTED_RC,
                                                      xcsMakeInserts(0x20806074), xcsDEST_LOG_4);
      CHILD_CHECK(shown == 0);
      CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    }
    return 0;
  });
  const std::string log = vkmtest::readFile(prefix + "/qmgrs/" + qm + "/errors/KTLERR01.LOG");
  EXPECT_EQ(std::count(log.begin(), log.end(), '-') >= 2 * 79, true) << log;
  EXPECT_NE(log.find("KTL6118"), std::string::npos);
  const std::string cmd = "rm -rf '" + prefix + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// An edit of vks.ini replaces the file (a crash-safe rewrite), so a lock
// keyed on the file would change with every edit: processes started before
// and after it must still take the one subpools lock.
TEST(SubpoolsLock, AnEditOfVksIniKeepsTheSameLock) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the installation takes the subpools lock");
  const std::string name = uniqueName("TRE");
  sptest::SubpoolGuard guard(name, true);
  const std::string vksIni = vkmtest::dataRoot() + "/vks.ini";
  struct stat before {};
  ASSERT_EQ(stat(vksIni.c_str(), &before), 0);
  auto lockIdOfANewProcess = [&] {
    vkmtest::Channel ch;
    starttest::expectChildPasses([&] {
      HSUBPOOL h{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kOpen, name.c_str(), nullptr, &h) == 0);
      ch.put(CSCtrl->SubpoolsLockId);
      CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
      return 0;
    });
    int id = -1;
    EXPECT_TRUE(ch.get(&id));
    return id;
  };
  const int first = lockIdOfANewProcess();
  ASSERT_GE(first, 0);

  std::string h = "EditedForTheTest:", a = "Key=Value";
  StanzaLine* header = xusAddStanzaLineList(h.data(), xcsLINE_STANZA);
  header->Next = xusAddStanzaLineList(a.data(), xcsLINE_ATTRIBUTE);
  ASSERT_EQ(xcsAddStanza(vksIni.c_str(), header, 0), 0u);
  xusDelStanzaLineList(header->Next);
  xusDelStanzaLineList(header);
  struct stat after {};
  ASSERT_EQ(stat(vksIni.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the edit was expected to replace the file";

  EXPECT_EQ(lockIdOfANewProcess(), first);
}
