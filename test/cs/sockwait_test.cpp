// Socket waits: hand-off of a socket-wait mutex between processes, stray
// connections, time-outs and the socket file's mode and safety.
//
// The cell and its reserved waiter block are quick cells of a real subpool
// built in the test's data root, which the take-down removes with its
// segments.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "shm_support.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xihsubpool.h"

namespace {

using namespace std::chrono_literals;

class SocketWaitTest : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    // A real subpool in slot 1; the cell and its reserved waiter block are
    // quick cells of its own set.
    name_ = shmtest::uniqueName("SW");
    sweeper_.dir = shmtest::shmemDir(name_);
    ASSERT_EQ(xstSharedMemInitPhase1(name_.c_str(), 0x1001, vkmtest::dataRoot().c_str(), &sp_),
              0u);
    ASSERT_EQ(sp_->Slot, 1u);
    subpoolShmid_ = sp_->OwnHandle.Set.Shmid;
    ssem_ = vkmtest::dataRoot() + "/qmgrs/" + name_ + "/ssem";
    // Phase 1 lays out the subpool's directories, ssem among them.
    struct stat st;
    ASSERT_EQ(stat(ssem_.c_str(), &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));

    ASSERT_EQ(xcsAllocateQuickCellBlock(sp_->OwnHandle.Set, sizeof(xllSemCell), 4, &cells_), 0u);
    ASSERT_EQ(xcsAllocateQuickCellBlock(sp_->OwnHandle.Set, sizeof(xllWaiterBlock), 4, &waiters_),
              0u);
    ASSERT_EQ(xcsAllocateQuickCell(cells_, &cellHandle_), 0u);
    ASSERT_EQ(xcsAllocateQuickCell(waiters_, &waiterHandle_), 0u);
    void* p = nullptr;
    ASSERT_EQ(xcsHQCtoPTRFn(&cellHandle_, &p), 0u);
    cell_ = static_cast<xllSemCell*>(p);
    ASSERT_EQ(xcsHQCtoPTRFn(&waiterHandle_, &p), 0u);
    waiter_ = static_cast<xllWaiterBlock*>(p);
    memset(cell_, 0, sizeof *cell_);
    memset(waiter_, 0, sizeof *waiter_);

    auto* w = waiter();
    memcpy(w->Eyecatcher, xllXLTW_EYE, 4);
    w->WaiterFlags = xllWF_RESERVED;
    auto* c = cell();
    memcpy(c->Eyecatcher, xllXLSB_EYE, 4);
    c->Kind = 0x20101;
    c->Subpool = sp_->Handle;
    c->WaiterBlock = waiterHandle_;
    c->WaiterList = NULL_HQC;
    c->Next = NULL_HQC;
    xllSpinLockInit(&c->Lock);
  }
  void TearDown() override {
    XIHT* t = xihThreadBlock();
    for (u32 i = 0; i < xihWAIT_SOCKET_SLOTS; i++) {
      if (t->WaitSocket[i] >= 0) close(t->WaitSocket[i]);
      t->WaitSocket[i] = -1;
      if (t->WaitSocketPath[i] != nullptr) unlink(t->WaitSocketPath[i]);
      xllFreeSocketPathname(&t->WaitSocketPath[i]);
    }
    if (far_ != nullptr) {
      EXPECT_EQ(xstSharedMemTermPhase2(far_), 0u);
      const std::string dir = farPrefix_ + "/qmgrs/" + name_ + "F";
      for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem", "errors"}) {
        rmdir((dir + "/" + leaf).c_str());
      }
      rmdir(dir.c_str());
      rmdir((farPrefix_ + "/qmgrs").c_str());
      rmdir(farPrefix_.c_str());
    }
    if (sp_ != nullptr) {
      EXPECT_EQ(xstSharedMemTermPhase2(sp_), 0u);
      EXPECT_FALSE(shmtest::segmentExists(subpoolShmid_));
      EXPECT_TRUE(shmtest::filesIn(sweeper_.dir).empty());
    }
    EXPECT_EQ(rmdir(ssem_.c_str()), 0) << "ssem not empty";
    sweeper_.sweep();
    rmdir(sweeper_.dir.c_str());
    rmdir((vkmtest::dataRoot() + "/qmgrs/" + name_).c_str());
    sptest::PrivateSubpool::TearDown();
  }

  // A second subpool in slot 1 under a prefix so long that no socket name
  // of it fits a socket address.
  xihSubpoolCtl* farSubpool() {
    farPrefix_ = vkmtest::dataRoot() + "/" + std::string(100, 'd');
    mkdir(farPrefix_.c_str(), 0700);
    EXPECT_EQ(xstSharedMemInitPhase1((name_ + "F").c_str(), 0x1001, farPrefix_.c_str(), &far_),
              0u);
    return far_;
  }
  xllSemCell* cell() { return cell_; }
  xllWaiterBlock* waiter() { return waiter_; }
  u32 myTid() { return xihThreadBlock()->xihTid; }
  std::string socketPath(pid_t pid) {
    return ssem_ + "/socket." + std::to_string(pid) + "." + std::to_string(myTid());
  }
  bool waiterListed() { return cell()->WaiterList.Extent.Set.Valid != 0; }
  // Waits up to two seconds for a child to put itself on the waiter list
  // and listen on its socket, then until it sleeps in its poll.
  bool waitForWaiter(pid_t pid) {
    for (int i = 0; i < 200; i++) {
      struct stat st;
      if (waiterListed() && lstat(socketPath(pid).c_str(), &st) == 0) {
        return vkmtest::waitUntilBlockedIn(pid, {SYS_poll, SYS_ppoll});
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Forks a child that requests the mutex and exits 0 when it returns rc
  // and (for rc 0) the owner fields name it.
  pid_t startRequester(i32 timeout, xcsRC expected) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const xcsRC rc = xllRequestSocketMutex(cell(), timeout);
      int code = rc == expected ? 0 : 1;
      if (rc == 0 && cell()->xllSCBOwningPID != static_cast<u32>(getpid())) code = 2;
      unlink(socketPath(getpid()).c_str());
      _exit(code);
    }
    return pid;
  }
  static int reap(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  }

  std::string name_;
  shmtest::Sweeper sweeper_;
  xihSubpoolCtl* sp_ = nullptr;
  xihSubpoolCtl* far_ = nullptr;
  std::string farPrefix_;
  int subpoolShmid_ = -1;
  HQCB cells_ = NULL_HQCB;
  HQCB waiters_ = NULL_HQCB;
  HQC cellHandle_ = NULL_HQC;
  HQC waiterHandle_ = NULL_HQC;
  xllSemCell* cell_ = nullptr;
  xllWaiterBlock* waiter_ = nullptr;
  std::string ssem_;
};

TEST_F(SocketWaitTest, ReleaseHandsTheMutexToTheWaitingProcess) {
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  EXPECT_EQ(cell()->xllSCBOwningPID, static_cast<u32>(getpid()));
  EXPECT_EQ(cell()->xllSCBOwningTID, myTid());

  const pid_t child = startRequester(-1, 0);
  ASSERT_TRUE(waitForWaiter(child));
  EXPECT_EQ(waiter()->WaiterPID, static_cast<u32>(child));
  ASSERT_EQ(xllReleaseSocketMutex(cell()), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(child), 0));
  EXPECT_EQ(cell()->xllSCBOwningPID, static_cast<u32>(child));
  EXPECT_FALSE(waiterListed());
  EXPECT_EQ(waiter()->WaiterFlags, xllWF_RESERVED);  // free for the next waiter
  EXPECT_EQ(cell()->Lock.LockWord, 1u);
}

TEST_F(SocketWaitTest, ReleaseWithoutWaitersClearsTheOwner) {
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  ASSERT_EQ(xllReleaseSocketMutex(cell()), 0u);
  EXPECT_EQ(cell()->xllSCBOwningPID, 0u);
  EXPECT_EQ(cell()->xllSCBOwningTID, 0u);
}

TEST_F(SocketWaitTest, StrayConnectionDoesNotMakeTheWaiterOwner) {
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  const pid_t child = startRequester(-1, 0);
  ASSERT_TRUE(waitForWaiter(child));

  const std::string path = socketPath(child);
  const int st = vkmtest::runInChild([&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    return rc == 0 ? 0 : 1;
  });
  ASSERT_TRUE(vkmtest::exitedWith(st, 0));
  std::this_thread::sleep_for(200ms);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the waiter returned on a stray connection";
  EXPECT_EQ(cell()->xllSCBOwningPID, static_cast<u32>(getpid()));
  EXPECT_TRUE(waiterListed());
  EXPECT_EQ(waiter()->WaiterState, xllWS_WAITING);

  ASSERT_EQ(xllReleaseSocketMutex(cell()), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(child), 0));
  EXPECT_EQ(cell()->xllSCBOwningPID, static_cast<u32>(child));
}

TEST_F(SocketWaitTest, TimeOutsOnAHeldMutex) {
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  // No wait: refused at once, without a waiter block or a socket.
  pid_t child = startRequester(0, xecL_W_TIMEOUT);
  EXPECT_TRUE(vkmtest::exitedWith(reap(child), 0));
  EXPECT_EQ(waiter()->WaiterFlags, xllWF_RESERVED);
  struct stat st;
  EXPECT_NE(lstat(socketPath(child).c_str(), &st), 0);

  // Timed waits end with the time-out code and leave the cell's reserved
  // block free, so that the next waiter is not refused for lack of one.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    child = startRequester(150, xecL_W_TIMEOUT);
    EXPECT_TRUE(vkmtest::exitedWith(reap(child), 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_FALSE(waiterListed());
    EXPECT_EQ(waiter()->WaiterFlags, xllWF_RESERVED);
    EXPECT_EQ(cell()->xllSCBOwningPID, static_cast<u32>(getpid()));
  }
}

TEST_F(SocketWaitTest, WaiterThatDiedIsSkippedAtRelease) {
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  const pid_t child = startRequester(-1, 0);
  ASSERT_TRUE(waitForWaiter(child));
  kill(child, SIGKILL);
  reap(child);
  unlink(socketPath(child).c_str());
  ASSERT_EQ(xllReleaseSocketMutex(cell()), 0u);
  EXPECT_EQ(cell()->xllSCBOwningPID, 0u);
  EXPECT_FALSE(waiterListed());
}

struct ModeCase {
  u32 attributes;
  mode_t mode;
};

TEST_F(SocketWaitTest, SocketFileTakesTheSubpoolsMode) {
  for (const ModeCase& c : {ModeCase{0, 0660}, ModeCase{xihATTR_EVERYBODY, 0666}}) {
    SCOPED_TRACE(c.attributes);
    sp_->CreationAttributes = c.attributes;
    const int s = xllOurSocket(sp_);
    ASSERT_GE(s, 0);
    EXPECT_EQ(xllOurSocket(sp_), s);  // kept for later waits
    struct stat st;
    ASSERT_EQ(lstat(socketPath(getpid()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    XIHT* t = xihThreadBlock();
    close(t->WaitSocket[1]);
    t->WaitSocket[1] = -1;
    unlink(t->WaitSocketPath[1]);
    xllFreeSocketPathname(&t->WaitSocketPath[1]);
  }
}

TEST_F(SocketWaitTest, PlantedFileOrLinkAtTheSocketNameIsLeftAlone) {
  const std::string path = socketPath(getpid());
  const std::string target = vkmtest::dataRoot() + "/target";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link);
    if (link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    EXPECT_EQ(xllOurSocket(sp_), -1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), link);
    EXPECT_EQ(xihThreadBlock()->WaitSocket[1], -1);
    unlink(path.c_str());
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(SocketWaitTest, SocketNameLongerThanASocketAddressIsRefused) {
  xihSubpoolCtl* far = farSubpool();
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(xllFitSocketPathname(far, xihThreadBlock(), getpid(), myTid()),
            xecF_E_INVALID_PARAMETER);
  EXPECT_EQ(xihThreadBlock()->WaitSocketPath[1], nullptr);
  EXPECT_EQ(xllOurSocket(far), -1);
}

// The socket is named from what the process knows of the subpool: a
// prefix or name rewritten in the shared block (by any process that can
// write the segment) moves no socket, and makes none fail.
TEST_F(SocketWaitTest, SocketNameIgnoresPrefixAndNameRewrittenInTheBlock) {
  const std::string elsewhere = vkmtest::dataRoot() + "/planted";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((elsewhere + "/qmgrs").c_str(), 0700), 0);
  const std::string longPath = vkmtest::dataRoot() + "/" + std::string(100, 'd');
  struct Rewrite {
    const char* prefix;
    const char* name;
  };
  for (const Rewrite& r : {Rewrite{elsewhere.c_str(), nullptr}, Rewrite{longPath.c_str(), nullptr},
                           Rewrite{nullptr, "../../planted"}}) {
    char savedPrefix[sizeof sp_->DataPathPrefix];
    char savedName[sizeof sp_->Name];
    memcpy(savedPrefix, sp_->DataPathPrefix, sizeof savedPrefix);
    memcpy(savedName, sp_->Name, sizeof savedName);
    if (r.prefix != nullptr) snprintf(sp_->DataPathPrefix, sizeof sp_->DataPathPrefix, "%s", r.prefix);
    if (r.name != nullptr) snprintf(sp_->Name, sizeof sp_->Name, "%s", r.name);
    const int s = xllOurSocket(sp_);
    memcpy(sp_->DataPathPrefix, savedPrefix, sizeof savedPrefix);
    memcpy(sp_->Name, savedName, sizeof savedName);
    EXPECT_GE(s, 0);
    struct stat st;
    EXPECT_EQ(lstat(socketPath(getpid()).c_str(), &st), 0);
    EXPECT_TRUE(shmtest::filesIn(elsewhere + "/qmgrs").empty());
    EXPECT_EQ(xllTidyUpSockets(sp_, getpid(), myTid()), 0u);
  }
  rmdir((elsewhere + "/qmgrs").c_str());
  rmdir(elsewhere.c_str());
}

// Two processes wait on one cell together: the first takes the cell's
// reserved waiter block, the second a block of the subpool's waiter cell
// block, made on first need in the semaphore anchor.  Each owner passes the
// mutex on, in the order the waiters came.
TEST_F(SocketWaitTest, TwoWaitersAtOnceAreServedInArrivalOrder) {
  ASSERT_EQ(xllSemsInit(sp_), 0u);
  XLAB* anchor = nullptr;
  {
    void* p = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&sp_->SemAnchor, &p), 0u);
    anchor = static_cast<XLAB*>(p);
  }
  EXPECT_TRUE(xcsIsNullHSHMEMB(anchor->WaiterCellBlock));
  int order[2];
  ASSERT_EQ(pipe(order), 0);
  auto start = [&] {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      if (xllRequestSocketMutex(cell(), -1) != 0) code = 1;
      if (code == 0 && cell()->xllSCBOwningPID != static_cast<u32>(getpid())) code = 2;
      const pid_t me = getpid();
      if (write(order[1], &me, sizeof me) != static_cast<ssize_t>(sizeof me)) code = 3;
      if (code == 0 && xllReleaseSocketMutex(cell()) != 0) code = 4;
      unlink(socketPath(getpid()).c_str());
      _exit(code);
    }
    return pid;
  };
  ASSERT_EQ(xllRequestSocketMutex(cell(), 0), 0u);
  const pid_t first = start();
  ASSERT_TRUE(waitForWaiter(first));
  EXPECT_EQ(waiter()->WaiterPID, static_cast<u32>(first));
  const pid_t second = start();
  ASSERT_TRUE(waitForWaiter(second));
  // The second waiter is listed behind the first, in a block of its own.
  EXPECT_FALSE(xcsIsNullHSHMEMB(anchor->WaiterCellBlock));
  void* bp = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&waiter()->NextWaiter, &bp), 0u);
  auto* behind = static_cast<xllWaiterBlock*>(bp);
  ASSERT_NE(behind, nullptr);
  EXPECT_EQ(memcmp(behind->Eyecatcher, xllXLTW_EYE, 4), 0);
  EXPECT_EQ(behind->WaiterPID, static_cast<u32>(second));
  EXPECT_EQ(behind->WaiterFlags, 0u);

  ASSERT_EQ(xllReleaseSocketMutex(cell()), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(first), 0));
  EXPECT_TRUE(vkmtest::exitedWith(reap(second), 0));
  pid_t got[2] = {0, 0};
  EXPECT_EQ(read(order[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(order[0]);
  close(order[1]);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
  // The last owner released it to nobody; both blocks are back.
  EXPECT_EQ(cell()->xllSCBOwningPID, 0u);
  EXPECT_FALSE(waiterListed());
  EXPECT_EQ(waiter()->WaiterFlags, xllWF_RESERVED);
  EXPECT_EQ(behind->Eyecatcher[0], '?');
  EXPECT_EQ(xllSemsTerm(sp_), 0u);
}

// Tidying a subpool's sockets closes the thread's socket of its slot and
// removes its file, rebuilding a path that was not recorded; a rebuild that
// fails leaves the socket open and is the result.
TEST_F(SocketWaitTest, TidyUpClosesTheSlotsSocketAndRemovesItsFile) {
  XIHT* t = xihThreadBlock();
  const std::string path = socketPath(getpid());
  struct stat st;
  for (bool forgetPath : {false, true}) {
    ASSERT_GE(xllOurSocket(sp_), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (forgetPath) xllFreeSocketPathname(&t->WaitSocketPath[1]);
    EXPECT_EQ(xllTidyUpSockets(sp_, getpid(), myTid()), 0u) << forgetPath;
    EXPECT_EQ(t->WaitSocket[1], -1);
    EXPECT_EQ(t->WaitSocketPath[1], nullptr);
    EXPECT_NE(lstat(path.c_str(), &st), 0) << forgetPath;
  }

  // The socket of slot 1 belongs to sp_; tidying slot 1 for a subpool
  // whose socket name cannot be built leaves it open.
  ASSERT_GE(xllOurSocket(sp_), 0);
  xllFreeSocketPathname(&t->WaitSocketPath[1]);
  xihSubpoolCtl* far = farSubpool();
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(xllTidyUpSockets(far, getpid(), myTid()), xecF_E_INVALID_PARAMETER);
  EXPECT_GE(t->WaitSocket[1], 0);  // left open: its file could not be named
  unlink(path.c_str());
}

}  // namespace
