// Shared subpools across real processes: creating one with xcsInitialize,
// a second process connecting to it, destroying it with xcsTerminate, the
// scope and type rules, the size of the subpool's own set, refused names
// and the removal of stale subpools.  Every process that touches a subpool
// is a child of the test, so that the test process itself holds no library
// state; a guard removes whatever segments, semaphore sets and files a
// failed case leaves behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup_support.h"
#include "subpool_support.h"
#include "vkmtest.h"
#include "xcs.h"
#include "xcsint.h"
#include "xihsubpool.h"

namespace {

using vkmtest::uniqueName;

constexpr u16 kPersistent = xcsATTR_PERSISTENT;
constexpr u16 kNonPersistent = xcsATTR_NONPERSISTENT;
const char* const kLeaves[] = {"shmem", "isem", "esem", "msem", "ssem"};

bool segmentExists(int shmid) {
  shmid_ds ds{};
  return shmctl(shmid, IPC_STAT, &ds) == 0;
}

using sptest::SubpoolGuard;
using sptest::filesIn;
using sptest::subpoolDir;

using vkmtest::Channel;
using vkmtest::Child;

union semun_t {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

struct Report {
  xcsRC rc;
  HSUBPOOL handle;
  u32 connectors;
  i32 others[2];  // xcsGetProcessListForSubpool: up to two ids, 0 after the end
};

// The other live processes registered with the subpool, as reported.
void listOthers(HSUBPOOL h, Report* r) {
  xcsProcessListNode* list = nullptr;
  if (xcsGetProcessListForSubpool(h, &list) != 0) r->others[0] = -1;
  int n = 0;
  for (xcsProcessListNode* p = list; p != nullptr;) {
    if (n < 2) r->others[n++] = p->ProcessId;
    xcsProcessListNode* next = p->Next;
    xcsFreeMem(fn24::component, p);
    p = next;
  }
}

u32 countConnectors(HSUBPOOL h) {
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(h, &sp);
  if (sp == nullptr) return 0;
  u32 n = 0;
  for (HQC c = sp->Connectors; !xcsIsNullHQC(c);) {
    void* p = nullptr;
    if (xcsHQCtoPTRFn(&c, &p) != 0 || p == nullptr) break;
    n++;
    c = static_cast<xihConnectorCell*>(p)->Next;
  }
  return n;
}

// The semaphore sets keyed on the files of the subpool's isem directory.
std::vector<int> isemSets(const std::string& name) {
  std::vector<int> ids;
  for (const std::string& f : filesIn(subpoolDir(name) + "/isem")) {
    const key_t k = xcsFtok(f.c_str(), xcsFTOK_SEMAPHORE);
    const int id = k == static_cast<key_t>(-1) ? -1 : semget(k, 0, 0);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// One process creates a persistent subpool, a second connects to it, the
// first destroys it once the second has gone: while both are connected the
// segments and semaphore sets exist with the subpool's modes, afterwards
// nothing of the subpool is left.
TEST(SharedSubpool, CreateConnectDestroyAcrossProcesses) {
  const std::string name = uniqueName("SPL");
  SubpoolGuard guard(name);
  Channel fromA, toA, fromB, toB;
  Child a([&] {
    HSUBPOOL h{};
    Report r{xcsInitialize(xcsSCOPE_CREATE, kPersistent, name.c_str(), nullptr, &h), h, 0, {}};
    r.connectors = countConnectors(h);
    listOthers(h, &r);
    fromA.put(r);
    char go = 0;
    if (!toA.get(&go)) return 90;
    Report end{xcsTerminate(h, xcsTERM_DESTROY), h, 0, {}};
    fromA.put(end);
    return 0;
  });
  Report ra{};
  ASSERT_TRUE(fromA.get(&ra));
  ASSERT_EQ(ra.rc, 0u);
  EXPECT_EQ(ra.handle.Kind, xcsSUBPOOL_KIND_SHARED);
  EXPECT_EQ(ra.handle.Attributes, kPersistent);
  EXPECT_EQ(ra.connectors, 1u);
  // Alone in the subpool: nobody else is listed.
  EXPECT_EQ(ra.others[0], 0);

  Child b([&] {
    HSUBPOOL h{};
    Report r{xcsInitialize(xcsSCOPE_CONNECT, kPersistent, name.c_str(), nullptr, &h), h, 0, {}};
    r.connectors = countConnectors(h);
    listOthers(h, &r);
    fromB.put(r);
    char go = 0;
    if (!toB.get(&go)) return 90;
    Report end{xcsTerminate(h, xcsTERM_DETACH), h, 0, {}};
    fromB.put(end);
    return 0;
  });
  Report rb{};
  ASSERT_TRUE(fromB.get(&rb));
  ASSERT_EQ(rb.rc, 0u);
  // The handle is the same in every process.
  EXPECT_EQ(memcmp(&rb.handle, &ra.handle, sizeof ra.handle), 0);
  EXPECT_EQ(rb.connectors, 2u);
  // The other process is listed, never the caller itself.
  EXPECT_EQ(rb.others[0], a.pid);
  EXPECT_EQ(rb.others[1], 0);

  // Both processes have the subpool's own segment attached, open to the
  // owner and group only.
  shmid_ds ds{};
  ASSERT_EQ(shmctl(ra.handle.Shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 2u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  const std::vector<int> sems = isemSets(name);
  ASSERT_FALSE(sems.empty());
  for (int id : sems) {
    semid_ds sd{};
    semun_t arg{};
    arg.buf = &sd;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sd.sem_perm.mode & 0007, 0u) << "semaphore set " << id;
  }
  // The subpool's directories are real directories with the group mode.
  for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem", "errors"}) {
    struct stat st{};
    ASSERT_EQ(lstat((subpoolDir(name) + "/" + leaf).c_str(), &st), 0) << leaf;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0770u) << leaf;
  }

  toB.put('g');
  Report eb{};
  ASSERT_TRUE(fromB.get(&eb));
  EXPECT_EQ(eb.rc, 0u);
  EXPECT_TRUE(vkmtest::exitedWith(b.wait(), 0));
  ASSERT_EQ(shmctl(ra.handle.Shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 1u);

  toA.put('g');
  Report ea{};
  ASSERT_TRUE(fromA.get(&ea));
  EXPECT_EQ(ea.rc, 0u);
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));

  EXPECT_FALSE(segmentExists(ra.handle.Shmid));
  for (int id : sems) {
    EXPECT_EQ(semctl(id, 0, IPC_STAT, semun_t{}), -1) << "semaphore set " << id << " left";
  }
  for (const char* leaf : {"shmem", "isem", "esem", "ssem"}) {
    EXPECT_TRUE(filesIn(subpoolDir(name) + "/" + leaf).empty()) << leaf;
  }
  // Only the machine-wide subpools lock remains (the guard removes it); a
  // process outside the installation makes none.
  const key_t lockKey = xcsFtok(vkmtest::dataRoot().c_str(), xcsFTOK_SEMAPHORE);
  if (vkmtest::inInstallation()) {
    EXPECT_GE(semget(lockKey, 0, 0), 0);
  } else {
    EXPECT_LT(semget(lockKey, 0, 0), 0);
  }
}

// The scope and type rules of xcsInitialize for shared subpools, and the
// terminate options that neither detach nor destroy.
TEST(SharedSubpool, ScopeAndTypeTable) {
  const std::string name = uniqueName("SPT");
  const std::string missing = uniqueName("SPM");
  SubpoolGuard guard(name);
  Channel fromA, toA;
  Child a([&] {
    HSUBPOOL h{};
    xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, kPersistent, name.c_str(), nullptr, &h);
    fromA.put(rc);
    char go = 0;
    if (!toA.get(&go)) return 90;
    fromA.put(xcsTerminate(h, xcsTERM_DESTROY));
    return 0;
  });
  xcsRC rc = 1;
  ASSERT_TRUE(fromA.get(&rc));
  ASSERT_EQ(rc, 0u);

  starttest::expectChildPasses([&] {
    HSUBPOOL h = xcsIC_NULL_SUBPOOL;
    struct Case {
      u16 scope;
      u16 attributes;
      const char* name;
      xcsRC rc;
    } cases[] = {
        {xcsSCOPE_CREATE, kPersistent, name.c_str(), xecI_S_FAIL},        // exists
        {xcsSCOPE_CONNECT, kPersistent, missing.c_str(), xecI_S_FAIL},    // missing
        {xcsSCOPE_CREATE_OR_CONNECT, kNonPersistent, name.c_str(), xecI_S_INVALID_SOURCE},
        {xcsSCOPE_CREATE_OR_CONNECT, kNonPersistent, missing.c_str(), xecI_S_INVALID_SOURCE},
        {0x70, kPersistent, name.c_str(), xecI_S_INVALID_SOURCE},         // no such scope
    };
    for (const Case& c : cases) {
      CHILD_CHECK(xcsInitialize(c.scope, c.attributes, c.name, nullptr, &h) == c.rc);
      // A refused call leaves no connection behind.
      CHILD_CHECK(CSCtrl == nullptr || CSCtrl->SubpoolConnections.Count == 0);
    }
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, kPersistent, name.c_str(), nullptr, &h) == 0);
    // Scope 16 on a subpool this process holds is refused too.
    HSUBPOOL again{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, name.c_str(), nullptr, &again) ==
                xecI_S_FAIL);
    CHILD_CHECK(countConnectors(h) == 2);
    // A second connection of the same thread keeps one connector cell.
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, kPersistent, name.c_str(), nullptr,
                              &again) == 0);
    CHILD_CHECK(countConnectors(h) == 2);
    // Quiesce changes nothing; an unknown option is refused.
    CHILD_CHECK(xcsTerminate(h, xcsTERM_QUIESCE) == 0);
    CHILD_CHECK(xcsTerminate(h, 9) == xecI_S_INVALID_SCOPE);
    CHILD_CHECK(CSCtrl->SubpoolConnections.Count == 1);
    CHILD_CHECK(xcsTerminate(again, xcsTERM_DETACH) == 0);
    CHILD_CHECK(CSCtrl->SubpoolConnections.Count == 1);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
    CHILD_CHECK(CSCtrl == nullptr);
    return 0;
  });
  EXPECT_TRUE(filesIn(subpoolDir(missing) + "/shmem").empty());

  toA.put('g');
  ASSERT_TRUE(fromA.get(&rc));
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));
}

// The subpool's own set is one segment of the set size plus the first
// extent's overhead and the backing file's path.
TEST(SharedSubpool, SubpoolSetHasItsExactSegmentSize) {
  const std::string name = uniqueName("SPZ");
  SubpoolGuard guard(name);
  const std::string path = vkmtest::dataRoot() + "/qmgrs/" + name + "/shmem/SUBPOOL.000";
  const u32 nameSpace = static_cast<u32>((path.size() + 1 + 3) / 4 * 4);
  const u32 expected = 48u + nameSpace + 997672u + 1376u;
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, name.c_str(), nullptr, &h) == 0);
    shmid_ds ds{};
    CHILD_CHECK(shmctl(h.Shmid, IPC_STAT, &ds) == 0);
    CHILD_CHECK(ds.shm_segsz == expected);
    xihSubpoolCtl* sp = nullptr;
    xihHANDLEtoSUBPOOLFn(h, &sp);
    CHILD_CHECK(sp != nullptr && memcmp(sp->EyeCatcher, "XIHQ", 4) == 0);
    CHILD_CHECK(sp->Length == 10676u && sp->State == xihSUBPOOL_READY);
    CHILD_CHECK(strcmp(sp->NewlineConversion, "NL_TO_LF") == 0);
    // The subpool's own set is on its set list (beside the sets of the
    // layers built in it, such as the thread-level locks).
    i32 subpoolSet = -1;
    for (i32 i = 0; i < sp->SetList.Count; ++i) {
      if (strcmp(sp->SetList.Entries[i].Name, "SUBPOOL") == 0) subpoolSet = i;
    }
    CHILD_CHECK(subpoolSet >= 0);
    CHILD_CHECK(sp->SetList.Entries[subpoolSet].SetID == h.Shmid);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    CHILD_CHECK(!segmentExists(h.Shmid));
    return 0;
  });
}

// Names that would leave the subpool's directory, or not fit its control
// block, are refused before anything is made.
TEST(SharedSubpool, NamesThatAreNoDirectoryNameAreRefused) {
  const std::string tooLong(64, 'N');
  const std::string longest(63, 'L');
  SubpoolGuard guard(longest);
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    for (const char* bad : {"a/b", "../x", "..", ".", "", tooLong.c_str()}) {
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, bad, nullptr, &h) ==
                  xecS_E_INVALID_NAME);
    }
    CHILD_CHECK(CSCtrl == nullptr);
    struct stat st{};
    CHILD_CHECK(lstat((vkmtest::dataRoot() + "/qmgrs/a").c_str(), &st) != 0);
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, longest.c_str(), nullptr, &h) == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    return 0;
  });
}

// The one name with a "/": a queue manager's IPC subpool, kept in
// qmgrs/<qm>/@ipcc.  Every other "/" and every "." or ".." component stays
// refused, and nothing is made for a refused name.
TEST(SharedSubpool, OnlyTheIpcSubpoolOfAQueueManagerNameHasASlash) {
  const std::string qm = uniqueName("IPQ");
  const std::string name = qm + "/@ipcc";
  SubpoolGuard guard(name, true);
  const std::string dir48(48, 'D'), dir49(49, 'D');
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    for (const std::string& bad :
         {std::string("/@ipcc"), std::string("./@ipcc"), std::string("../@ipcc"),
          std::string("a/b/@ipcc"), std::string("a//@ipcc"), std::string("a/@ipcc/"),
          std::string("a/@ipcc/x"), std::string("a/@IPCC"), std::string("a/@ipc"),
          std::string("a/ipcc"), std::string("a/.."), std::string("a b/@ipcc"),
          std::string("@SYSTEM/@ipcc"), dir49 + "/@ipcc"}) {
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, bad.c_str(), nullptr, &h) ==
                  xecS_E_INVALID_NAME);
    }
    CHILD_CHECK(CSCtrl == nullptr);
    struct stat st{};
    CHILD_CHECK(lstat((vkmtest::dataRoot() + "/qmgrs/a").c_str(), &st) != 0);
    CHILD_CHECK(lstat((vkmtest::dataRoot() + "/qmgrs/@ipcc").c_str(), &st) != 0);
    // Accepted forms: mangled characters and the longest directory name.
    for (const std::string& good : {dir48 + "/@ipcc", std::string("A!B&C.000_%/@ipcc")}) {
      SubpoolGuard g(good, true);
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, good.c_str(), nullptr, &h) == 0);
      CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
      rmdir(subpoolDir(good.substr(0, good.find('/'))).c_str());
    }
    return 0;
  });
  // Created by one process under the queue manager's directory, found by
  // name from another.
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kNonPersistent, name.c_str(), nullptr, &h) == 0);
    struct stat st{};
    for (const char* leaf : kLeaves) {
      CHILD_CHECK(lstat((subpoolDir(qm) + "/@ipcc/" + leaf).c_str(), &st) == 0);
      CHILD_CHECK(S_ISDIR(st.st_mode));
    }
    CHILD_CHECK(!filesIn(subpoolDir(qm) + "/@ipcc/shmem").empty());
    int status = vkmtest::runInChild([&] {
      HSUBPOOL h2{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, kNonPersistent, name.c_str(), nullptr, &h2) ==
                  0);
      CHILD_CHECK(h2.Shmid == h.Shmid);
      CHILD_CHECK(xcsTerminate(h2, xcsTERM_DETACH) == 0);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(status, 0));
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    CHILD_CHECK(filesIn(subpoolDir(qm) + "/@ipcc/shmem").empty());
    return 0;
  });
  rmdir(subpoolDir(qm).c_str());
}

// The queue manager's directory of an IPC subpool is not followed when it
// is a link either.
TEST(SharedSubpool, ALinkInPlaceOfTheQueueManagerDirectoryIsRefused) {
  const std::string qm = uniqueName("IPL");
  SubpoolGuard guard(qm + "/@ipcc");
  const std::string elsewhere = vkmtest::dataRoot() + "/elsewhere_" + qm;
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  mkdir((vkmtest::dataRoot() + "/qmgrs").c_str(), 0770);
  ASSERT_EQ(symlink(elsewhere.c_str(), subpoolDir(qm).c_str()), 0);
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, (qm + "/@ipcc").c_str(), nullptr,
                              &h) == xecI_S_FAIL);
    return 0;
  });
  EXPECT_TRUE(filesIn(elsewhere).empty());
  unlink(subpoolDir(qm).c_str());
  rmdir(elsewhere.c_str());
}

// A directory of the subpool that is a link is not followed.
TEST(SharedSubpool, ALinkInPlaceOfASubpoolDirectoryIsRefused) {
  const std::string name = uniqueName("SPK");
  SubpoolGuard guard(name);
  const std::string elsewhere = vkmtest::dataRoot() + "/elsewhere_" + name;
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(subpoolDir(name).c_str(), 0770), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (subpoolDir(name) + "/shmem").c_str()), 0);
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, kPersistent, name.c_str(), nullptr, &h) ==
                xecI_S_FAIL);
    return 0;
  });
  EXPECT_TRUE(filesIn(elsewhere).empty());
  unlink((subpoolDir(name) + "/shmem").c_str());
}

// A non-persistent subpool whose creator has died is stale.  While the
// kernel names another owner for its segment (whatever the block claims) no
// process removes it or signals anybody; the owner removes it, killing only
// the registered processes that still have it attached.
TEST(SharedSubpool, StaleSubpoolIsRemovedOnlyByItsOwner) {
  VKMTEST_SKIP_IF_ONLY_OWN_USER("hands the segment to another user");
  const std::string name = uniqueName("SPS");
  SubpoolGuard guard(name);
  Channel fromA, toA, fromB, toB;
  // A process that is not attached, whose id is put into a connector cell:
  // it must survive the removal.
  Child bystander([] {
    pause();
    return 0;
  });
  Child a([&] {
    HSUBPOOL h{};
    xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, kNonPersistent, name.c_str(), nullptr, &h);
    fromA.put(Report{rc, h, 0, {}});
    char go = 0;
    if (!toA.get(&go)) return 90;
    return 0;  // dies without ending its connection
  });
  Report ra{};
  ASSERT_TRUE(fromA.get(&ra));
  ASSERT_EQ(ra.rc, 0u);
  Child b([&] {
    HSUBPOOL h{};
    xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kNonPersistent, name.c_str(), nullptr, &h);
    xihSubpoolCtl* sp = nullptr;
    xihHANDLEtoSUBPOOLFn(h, &sp);
    if (rc == 0 && sp != nullptr) {
      // Register the bystander and a cell with process id 0.
      for (i32 pid : {static_cast<i32>(bystander.pid), 0}) {
        HQC cell{};
        void* p = nullptr;
        if (xcsAllocateQuickCell(sp->ConnectorCells, &cell) != 0 ||
            xcsHQCtoPTRFn(&cell, &p) != 0) {
          return 91;
        }
        auto* c = static_cast<xihConnectorCell*>(p);
        c->ProcessId = pid;
        c->ConnectionCount = 1;
        c->Next = sp->Connectors;
        sp->Connectors = cell;
      }
      // Hand the subpool's segment to another user, as IPC_SET allows the
      // owner to, while the block's copy still claims the caller: the
      // kernel's owner counts, and an owner who is not the creator too.
      shmid_ds ds{};
      bool handed = shmctl(h.Shmid, IPC_STAT, &ds) == 0;
      ds.shm_perm.uid = 65534;
      handed = handed && shmctl(h.Shmid, IPC_SET, &ds) == 0;
      if (!handed) {
        fromB.put(Report{static_cast<xcsRC>(92), h, 0, {}});  // the parent stops at once
        return 92;
      }
      sp->Owner = static_cast<u32>(geteuid());
    }
    fromB.put(Report{rc, h, 0, {}});
    char go = 0;
    while (toB.get(&go, 60000)) {
      shmid_ds ds{};
      if (shmctl(h.Shmid, IPC_STAT, &ds) == 0) {
        ds.shm_perm.uid = geteuid();
        shmctl(h.Shmid, IPC_SET, &ds);
      }
      fromB.put(Report{0, h, 0, {}});
    }
    return 0;
  });
  Report rb{};
  ASSERT_TRUE(fromB.get(&rb));
  ASSERT_EQ(rb.rc, 0u);
  toA.put('g');
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));

  // Not the owner: refused, nobody signalled, the subpool stays.
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, kNonPersistent, name.c_str(), nullptr, &h) ==
                xecI_S_FAIL);
    return 0;
  });
  EXPECT_EQ(kill(b.pid, 0), 0);
  EXPECT_EQ(kill(bystander.pid, 0), 0);
  EXPECT_TRUE(segmentExists(ra.handle.Shmid));

  // The owner: the attached registered process is killed, the subpool
  // removed; scope 32 then finds nothing.
  toB.put('o');
  ASSERT_TRUE(fromB.get(&rb));
  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, kNonPersistent, name.c_str(), nullptr, &h) ==
                xecI_S_FAIL);
    return 0;
  });
  const int status = b.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(kill(bystander.pid, 0), 0);
  EXPECT_FALSE(segmentExists(ra.handle.Shmid));
  EXPECT_TRUE(filesIn(subpoolDir(name) + "/shmem").empty());
}

// A non-persistent subpool its creator destroyed, and then left, while two
// other processes still had it attached: each detach finds it destroyed
// already, not stale, and is an ordinary one: 0, no second destroy, no
// first-failure record, and the process that detaches first signals
// nobody (the other one, still attached, is not killed).
TEST(SharedSubpool, ADetachFromASubpoolItsCreatorDestroyedIsAnOrdinaryOne) {
  const std::string name = uniqueName("SPD");
  SubpoolGuard guard(name);
  Channel fromA, toA;
  Child a([&] {
    HSUBPOOL h{};
    const xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, kNonPersistent, name.c_str(), nullptr, &h);
    fromA.put(Report{rc, h, 0, {}});
    char go = 0;
    if (!toA.get(&go)) return 90;
    return xcsTerminate(h, xcsTERM_DESTROY) == 0 ? 0 : 5;
  });
  Report ra{};
  ASSERT_TRUE(fromA.get(&ra));
  ASSERT_EQ(ra.rc, 0u);
  // Two attached processes, each detaching when told to.
  Channel from[2], to[2];
  std::vector<std::unique_ptr<Child>> attached;
  for (int i = 0; i < 2; ++i) {
    attached.push_back(std::make_unique<Child>([&, i] {
      HSUBPOOL h{};
      const xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kNonPersistent, name.c_str(), nullptr, &h);
      from[i].put(Report{rc, h, 0, {}});
      char go = 0;
      if (!to[i].get(&go)) return 90;
      const xcsRC detached = xcsTerminate(h, xcsTERM_DETACH);
      from[i].put(Report{detached, h, 0, {}});
      return 0;
    }));
    Report r{};
    ASSERT_TRUE(from[i].get(&r));
    ASSERT_EQ(r.rc, 0u);
  }
  const size_t records = filesIn(vkmtest::errorsDir()).size();
  toA.put('d');
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      EXPECT_EQ(kill(attached[1]->pid, 0), 0) << "killed by the first detach";
    }
    to[i].put('d');
    Report r{};
    ASSERT_TRUE(from[i].get(&r));
    EXPECT_EQ(r.rc, 0u);
    EXPECT_TRUE(vkmtest::exitedWith(attached[i]->wait(), 0));
  }
  std::string written;
  for (const std::string& f : filesIn(vkmtest::errorsDir()))
    written += f + "\n" + vkmtest::readFile(f).substr(0, 3000);
  EXPECT_EQ(filesIn(vkmtest::errorsDir()).size(), records) << written;
  EXPECT_FALSE(segmentExists(ra.handle.Shmid));
  EXPECT_TRUE(filesIn(subpoolDir(name) + "/shmem").empty());
}

// A thread that still holds a connection to a subpool when it destroys it
// (a second connection of its own here) is registered with the next
// subpool it connects to in the same slot: a process connecting later finds
// it there, alive, and leaves the events it made alone.  Counted by slot
// alone, the left-over connection hid the first connection to the new
// subpool, and the newcomer's tidy freed the live process's events, whose
// cells and semaphores then went to others.
TEST(SharedSubpool, AConnectionLeftToADestroyedSubpoolDoesNotHideTheNextOne) {
  const std::string gone = uniqueName("SPG");
  const std::string next = uniqueName("SPN");
  SubpoolGuard guardGone(gone);
  SubpoolGuard guardNext(next);
  Channel fromA, toA;
  Child a([&] {
    HSUBPOOL h{}, again{}, n{};
    if (xcsInitialize(xcsSCOPE_CREATE, kPersistent, gone.c_str(), nullptr, &h) != 0) return 10;
    if (xcsInitialize(xcsSCOPE_CONNECT, kPersistent, gone.c_str(), nullptr, &again) != 0) return 11;
    if (xcsTerminate(h, xcsTERM_DESTROY) != 0) return 12;
    if (xcsInitialize(xcsSCOPE_CREATE, kPersistent, next.c_str(), nullptr, &n) != 0) return 13;
    HEV ev = NULL_HEV;
    if (xcsCreateTypedEventSem(n, xcsEVENT_SEMSET, 1, &ev) != 0) return 14;
    fromA.put(countConnectors(n));
    char go = 0;
    if (!toA.get(&go)) return 90;
    const xcsRC results[3] = {xcsPostEventSem(ev), xcsWaitEventSem(ev, 1000), xcsCloseEventSem(ev)};
    for (xcsRC rc : results) fromA.put(rc);
    fromA.put(xcsTerminate(n, xcsTERM_DESTROY));
    return 0;
  });
  u32 connectors = 0;
  ASSERT_TRUE(fromA.get(&connectors));
  EXPECT_EQ(connectors, 1u);

  starttest::expectChildPasses([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, kPersistent, next.c_str(), nullptr, &h) == 0);
    CHILD_CHECK(countConnectors(h) == 2);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
    return 0;
  });

  toA.put('g');
  for (const char* what : {"post", "wait", "close", "destroy"}) {
    xcsRC rc = 1;
    ASSERT_TRUE(fromA.get(&rc)) << what;
    EXPECT_EQ(rc, 0u) << what;
  }
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));
}

// Destroying a subpool detaches everything the process attached for it: a
// segment left attached after its removal stays in the kernel (key 0,
// "dest") until the process ends.  The subpool holds growable, tagged,
// anonymous and destroyed sets, blocks with and without mutexes, quick
// cells past their first extent, events, and has logged a message.
TEST(SharedSubpool, DestroyLeavesNoSegmentOfTheSubpoolAttached) {
  const std::string name = vkmtest::uniqueName("DSA");
  SubpoolGuard guard(name, true);
  starttest::expectChildPasses([&] {
    // The System V segments attached to this process, by id.
    auto attached = [] {
      std::vector<int> ids;
      std::istringstream in(vkmtest::readFile("/proc/self/maps"));
      for (std::string line; std::getline(in, line);) {
        if (line.find("/SYSV") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, dev;
        long inode = -1;
        fields >> range >> perms >> offset >> dev >> inode;
        if (std::find(ids.begin(), ids.end(), static_cast<int>(inode)) == ids.end())
          ids.push_back(static_cast<int>(inode));
      }
      return ids;
    };
    // What the test program had attached before (a whole run of the
    // program leaves earlier tests' trace areas) is not this subpool's.
    const std::vector<int> before = attached();
    setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), nullptr, &h) == 0);
    HSHMEMS set{};
    HSHMEMB control{};
    HMTX mutex{};
    CHILD_CHECK(xcsCreateSharedMemSet2(h, "DSASET", "DSATAG", 0, 1024, 256,
                                       xcsSHM_GROWABLE | xcsSHM_MUTEX, &set, &control, &mutex) == 0);
    CHILD_CHECK(xcsRequestMutexSemFn(&mutex, -1) == 0);
    CHILD_CHECK(xcsReleaseMutexSemFn(&mutex) == 0);
    // Blocks and cells past the first extent, so that the set grows.
    for (int i = 0; i < 8; i++) {
      HSHMEMB block{};
      HMTX blockMutex{};
      CHILD_CHECK(xcsAllocateMemBlock(set, 1000, i % 2 != 0 ? xcsSHM_MUTEX : 0, &block,
                                      &blockMutex) == 0);
      if (i % 2 != 0) {
        CHILD_CHECK(xcsRequestMutexSemFn(&blockMutex, -1) == 0);
        CHILD_CHECK(xcsReleaseMutexSemFn(&blockMutex) == 0);
      }
    }
    HQCB cells{};
    CHILD_CHECK(xcsAllocateQuickCellBlock(set, 32, 8, &cells) == 0);
    for (int i = 0; i < 20; i++) {
      HQC cell{};
      CHILD_CHECK(xcsAllocateQuickCell(cells, &cell) == 0);
    }
    for (int i = 0; i < 3000; i++) {
      HEV event{};
      CHILD_CHECK(xcsCreateTypedEventSem(h, 3, 0, &event) == 0);
    }
    CHILD_CHECK(xcsDisplayMessageForSubpool(h, 0x20006118, xcsMakeInserts(0x20806074),
                                            xcsDEST_LOG_4) == 0);
    HSHMEMS set2{};
    CHILD_CHECK(xcsCreateSharedMemSet2(h, "DSASET2", nullptr, 0, 1024, 256, xcsSHM_GROWABLE,
                                       &set2, &control, &mutex) == 0);
    for (int i = 0; i < 8; i++) {
      HSHMEMB block{};
      HMTX blockMutex{};
      CHILD_CHECK(xcsAllocateMemBlock(set2, 1000, 0, &block, &blockMutex) == 0);
      CHILD_CHECK(xcsFreeMemBlock(set2, block) == 0);
    }
    CHILD_CHECK(xcsDestroySharedMemSet(set2, 0) == 0);
    HSHMEMS anon{};
    CHILD_CHECK(xcsCreateSharedMemSet2(h, nullptr, nullptr, 1, 1348, 0, 8, &anon, &control,
                                       &mutex) == 0);
    {
      HSHMEMB block{};
      HMTX blockMutex{};
      CHILD_CHECK(xcsAllocateMemBlock(anon, 100, 0, &block, &blockMutex) == 0);
    }
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    for (int id : attached()) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      // The machine-wide trace area stays; a segment that was removed
      // (or is marked to go) but is still attached is a leak.
      shmid_ds ds{};
      const int rc = shmctl(id, IPC_STAT, &ds);
      if (rc == 0 && (ds.shm_perm.mode & SHM_DEST) == 0) continue;
      fprintf(stderr, "removed segment %d still attached: %zu bytes\n", id,
              static_cast<size_t>(ds.shm_segsz));
      CHILD_CHECK(false);
    }
    return 0;
  });
}
