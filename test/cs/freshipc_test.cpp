// Start-up in an IPC namespace that holds nothing yet, as a user other than
// root.  The kernel gives the first set of a namespace the id 0; a process
// that took 0 for "no set" kept the subpools lock after a failed start-up,
// and every later process of the machine waited for it in vain.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <string>

#include <gtest/gtest.h>

#include "freshipc_support.h"
#include "startup_support.h"
#include "vkmtest.h"
#include "xcs.h"

namespace {

// The values of both semaphores of the subpools lock of root, or -1 each
// when there is no such set.
struct LockState {
  int id = -1;
  int held = -1;
  int repairing = -1;
};
LockState subpoolsLockOf(const std::string& root) {
  LockState s;
  const key_t key = xcsFtok(root.c_str(), xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) return s;
  s.id = semget(key, 0, 0);
  if (s.id < 0) return s;
  s.held = semctl(s.id, 0, GETVAL);
  s.repairing = semctl(s.id, 1, GETVAL);
  return s;
}

}  // namespace

TEST(FreshIpcNamespace, StartUpAsAnotherUserGivesTheFirstSetBack) {
  // Root replays it as a member of the installation's group who is not
  // root; any other user as itself.
  const bool root = geteuid() == 0;
  const gid_t vkm = freshipc::vkmGroup();
  const uid_t uid = root ? vkmtest::nobodyUid() : geteuid();
  const gid_t gid = root ? (vkm != static_cast<gid_t>(-1) ? vkm : 65534) : getegid();
  if (uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user 'nobody'";
  freshipc::OwnDataRoot data(uid, gid);
  ASSERT_FALSE(data.path.empty());
  const std::string name = vkmtest::uniqueName("FIP");
  const int status = freshipc::runInFreshNamespace(uid, gid, data.path, [&] {
    HSUBPOOL h{};
    const xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), nullptr, &h);
    if (rc != 0) fprintf(stderr, "xcsInitialize: %08X\n", rc);
    CHILD_CHECK(rc == 0);
    // A process that takes the machine-wide lock made it first: id 0.
    const LockState after = subpoolsLockOf(data.path);
    if (after.id >= 0) {
      CHILD_CHECK(after.id == 0);
      CHILD_CHECK(after.held == 0);
      CHILD_CHECK(after.repairing == 0);
    }
    // A second process gets through start-up at once.
    const int second = vkmtest::runInChild([&] {
      HSUBPOOL c{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_PERSISTENT, name.c_str(), nullptr, &c) == 0);
      CHILD_CHECK(xcsTerminate(c, xcsTERM_DETACH) == 0);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(second, 0));
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    const LockState end = subpoolsLockOf(data.path);
    CHILD_CHECK(end.id < 0 || (end.held == 0 && end.repairing == 0));
    return 0;
  });
  if (vkmtest::exitedWith(status, freshipc::kNoNamespace)) {
    GTEST_SKIP() << "no IPC namespace of its own for this user";
  }
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "child status " << status;
}

// A process of a user outside the installation's group takes no
// machine-wide lock (it could not open the group's set): it starts,
// connects to and ends a subpool of its own under the subpool's own lock.
TEST(FreshIpcNamespace, AUserOutsideTheGroupTakesNoMachineWideLock) {
  const bool root = geteuid() == 0;
  const uid_t uid = root ? vkmtest::nobodyUid() : geteuid();
  const gid_t gid = root ? 65534 : getegid();
  if (uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user 'nobody'";
  if (!root && vkmtest::inInstallation()) GTEST_SKIP() << "runs outside the installation";
  freshipc::OwnDataRoot data(uid, gid);
  ASSERT_FALSE(data.path.empty());
  const std::string name = vkmtest::uniqueName("FIO");
  const int status = freshipc::runInFreshNamespace(uid, gid, data.path, [&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), nullptr, &h) == 0);
    const int second = vkmtest::runInChild([&] {
      HSUBPOOL c{};
      CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_PERSISTENT, name.c_str(), nullptr, &c) == 0);
      CHILD_CHECK(xcsTerminate(c, xcsTERM_DETACH) == 0);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(second, 0));
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    CHILD_CHECK(subpoolsLockOf(data.path).id < 0);
    return 0;
  });
  if (vkmtest::exitedWith(status, freshipc::kNoNamespace)) {
    GTEST_SKIP() << "no IPC namespace of its own for this user";
  }
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "child status " << status;
}
