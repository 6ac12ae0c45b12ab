// Process anchor and process services: two anchors in one process, the
// anchor's layout, the local thread lock taken recursively and from a
// second thread, the execution controller's options, the identity fields of
// a connection, the put reply copied into the caller's structures, and the
// termination flag set by SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "zut_support.h"
#include "zutrc.h"

namespace {

[[maybe_unused]] const bool kConversionTables = convtest::install();

class ProcessAnchor : public zuttest::Session {};

TEST_F(ProcessAnchor, TwoAnchorsInOneProcess) {
  HSHMEMS set1 = NULL_HSHMEMS, set2 = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set1), 0u);
  LPAB* first = labpProcessAnchor;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memcmp(first->EyeCatcher, "LPAB", 4), 0);
  EXPECT_EQ(first->Version, 1u);
  EXPECT_EQ(first->ZlamOffset, 448u);  // an offset inside the block, not an address
  EXPECT_EQ(memcmp(first->Zlam.EyeCatcher, "ZLAM", 4), 0);
  EXPECT_EQ(first->Zlam.One, 1u);
  EXPECT_EQ(first->Zlam.Max, 32767u);
  EXPECT_EQ(first->Zlam.Mirrors.Counter1, 0);
  EXPECT_EQ(first->Zlam.Mirrors.UpdateFlag, 0u);
  EXPECT_TRUE(xcsIsNullHQC(first->Zlam.Cell));
  for (u32 w : first->TranMgr) EXPECT_EQ(w, 0u);
  EXPECT_TRUE(xcsSameSubpool(set1.Subpool, set_.Subpool));

  // Fields of the other owners are not touched by a second initialisation.
  first->Others[0] = 'A';
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set2), 0u);
  LPAB* second = labpProcessAnchor;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);  // a second block; the first stays allocated
  EXPECT_EQ(first->Others[0], 'A');
  EXPECT_EQ(memcmp(first->EyeCatcher, "LPAB", 4), 0);

  EXPECT_EQ(zutDestroyProcessAnchor(set2), 0u);
  EXPECT_EQ(labpProcessAnchor, nullptr);
  // The first is freed through its own handle.
  labpProcessAnchor = first;
  EXPECT_EQ(zutDestroyProcessAnchor(set1), 0u);
  EXPECT_EQ(labpProcessAnchor, nullptr);
}

// The status table's updates, now with a process anchor: its mirrors move
// with the session counters on every update that passes, stay on every one
// that is refused, and a second process anchor counts from its own start.
TEST_F(ProcessAnchor, MirrorsMoveWithTheSessionCounters) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
  LPAB* first = labpProcessAnchor;
  const struct {
    u32 Mask, New;
    i32 D1, D2;
    xcsRC Rc;
    i32 M1, M2;
  } cases[] = {
      {0x7fff, 2, 3, 5, 0, 3, 5},
      {4, 8, 1, 1, zapW_FAIL, 3, 5},
      {2, zslSTATUS_KEEP, -1, 0, 0, 2, 5},
      {0x7fff, 64, 1, 1, 0, 3, 6},
      {0x7fff, zslSTATUS_KEEP, -2, -1, 0, 1, 5},
      {0x7fff, zslSTATUS_KEEP, 1, 0, zapW_FAIL, 1, 5},
      {0x7fff, 2, 0, 0, zapW_FAIL, 1, 5},
  };
  for (const auto& k : cases) {
    u32 status = 0;
    i32 c1 = 0, c2 = 0;
    EXPECT_EQ(zapInquireAndUpdateStatus(k.Mask, k.New, k.D1, k.D2, &status, &c1, &c2), k.Rc);
    EXPECT_EQ(first->Zlam.Mirrors.Counter1, k.M1);
    EXPECT_EQ(first->Zlam.Mirrors.Counter2, k.M2);
    EXPECT_EQ(first->Zlam.Mirrors.UpdateFlag, 0u);
    if (k.Rc == 0) {
      EXPECT_EQ(c1, k.M1);  // this anchor has seen every update
      EXPECT_EQ(c2, k.M2);
    }
  }
  HSHMEMS set2 = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set2), 0u);
  LPAB* second = labpProcessAnchor;
  u32 status = 0;
  i32 c1 = 0, c2 = 0;
  ASSERT_EQ(zapInquireAndUpdateStatus(0x7fff, zslSTATUS_KEEP, -1, 0, &status, &c1, &c2), 0u);
  EXPECT_EQ(c1, 0);
  EXPECT_EQ(second->Zlam.Mirrors.Counter1, -1);
  EXPECT_EQ(first->Zlam.Mirrors.Counter1, 1);  // only the current anchor moves
  zutDestroyProcessAnchor(set2);
  labpProcessAnchor = first;
  zutDestroyProcessAnchor(set);
}

TEST_F(ProcessAnchor, NoSessionNoAnchor) {
  labpSessionAnchor = nullptr;
  HSHMEMS set = NULL_HSHMEMS;
  EXPECT_EQ(zutCreateProcessAnchor(subpool_, &set), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(labpProcessAnchor, nullptr);
}

// ---------------------------------------------------------------------------
// Local thread lock
// ---------------------------------------------------------------------------

TEST(LocalLock, RecursionAndOwner) {
  u32 mine = 9;
  ASSERT_EQ(zutDoIHaveLocalLock(&mine), 0u);
  EXPECT_EQ(mine, 0u);
  u32 locked = 0;
  ASSERT_EQ(zutLockLocalThreads(&locked), 0u);
  EXPECT_EQ(locked, 1u);
  ASSERT_EQ(zutLockLocalThreads(&locked), 0u);  // again in the same thread
  EXPECT_EQ(locked, 1u);
  zutDoIHaveLocalLock(&mine);
  EXPECT_EQ(mine, 1u);

  // Another thread waits while the lock is held and never owns it.
  std::atomic<int> stage{0};
  std::thread other([&] {
    u32 theirs = 9;
    zutDoIHaveLocalLock(&theirs);
    EXPECT_EQ(theirs, 0u);
    stage = 1;
    u32 l = 0;
    EXPECT_EQ(zutLockLocalThreads(&l), 0u);
    stage = 2;
    zutDoIHaveLocalLock(&theirs);
    EXPECT_EQ(theirs, 1u);
    EXPECT_EQ(zutUnlockLocalThreads(), 0u);
  });
  while (stage.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);

  // After the inner release the owner record is 0 though the lock is held.
  ASSERT_EQ(zutUnlockLocalThreads(), 0u);
  zutDoIHaveLocalLock(&mine);
  EXPECT_EQ(mine, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);
  ASSERT_EQ(zutUnlockLocalThreads(), 0u);
  other.join();
  EXPECT_EQ(stage.load(), 2);
  zutDoIHaveLocalLock(&mine);
  EXPECT_EQ(mine, 0u);
}

// ---------------------------------------------------------------------------
// Execution controller options
// ---------------------------------------------------------------------------

class ECParms : public sptest::PrivateSubpool {
 protected:
  void TearDown() override {
    std::ofstream(vkmtest::dataRoot() + "/vks.ini").flush();
    sptest::PrivateSubpool::TearDown();
  }
  void vks(const std::string& text) {
    std::ofstream(vkmtest::dataRoot() + "/vks.ini", std::ios::trunc) << text;
  }
  struct Out {
    xcsRC rc;
    std::string qm, def, prefix;
  };
  Out parse(std::vector<std::string> args, u32 length = 49) {
    std::vector<char*> argv;
    args.insert(args.begin(), "qmexecctl");
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char qm[64] = "x", def[64] = "x", prefix[64] = "x";
    xcsRC rc = zutGetECParms(static_cast<int>(args.size()), argv.data(), length, qm, def, prefix);
    return {rc, qm, def, prefix};
  }
};

TEST_F(ECParms, Cases) {
  vks("DefaultQueueManager:\n Name=QMD\n"
      "QueueManager:\n Name=QMA\n Prefix=/data/a\n Directory=QMA\n"
      "QueueManager:\n Name=QMD\n Prefix=/data/d\n Directory=QMD\n");
  Out o = parse({"-n", "QMA"});
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.qm, "QMA");
  EXPECT_EQ(o.def, "QMD");
  EXPECT_EQ(o.prefix, "/data/a");

  o = parse({});
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.qm, "QMD");  // the default queue manager's name

  o = parse({"-n", "QMA"}, 4);  // three characters fit, not four
  EXPECT_EQ(o.rc, 0u);
  EXPECT_EQ(o.prefix, "/da");
  o = parse({"-n", "QMA"}, 3);
  EXPECT_EQ(o.rc, zrcX_INVALID_PARMS);
  o = parse({"-x"});
  EXPECT_EQ(o.rc, zrcX_INVALID_PARMS);
  o = parse({"-n"});
  EXPECT_EQ(o.rc, zrcX_INVALID_PARMS);

  vks("QueueManager:\n Name=QMA\n Prefix=/data/a\n Directory=QMA\n");
  o = parse({});
  EXPECT_EQ(o.rc, zrcX_QMNAME_INDET);
  EXPECT_EQ(o.qm, "");
}

// ---------------------------------------------------------------------------
// Identities and the put reply
// ---------------------------------------------------------------------------

TEST_F(ECParms, AppIdsFields) {
  ConnIdentity id;
  memset(&id, 0x55, sizeof id);
  ASSERT_EQ(zutGetAppIds(&id, subpool_), 0u);
  char user[13] = {};
  u16 n = 12;
  memset(user, ' ', 12);
  xcsQueryValueForSubpool(subpool_, 1, user, &n);
  EXPECT_EQ(std::string(id.UserIdentifier, 12), std::string(user, 12));
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(std::string(id.UserNumberText), uid);
  EXPECT_EQ(id.UserNumber, static_cast<u32>(geteuid()));
  EXPECT_EQ(id.AccountingToken[0], uid.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.AccountingToken + 1), uid.size()), uid);
  for (size_t i = 1 + uid.size(); i < 31; ++i) EXPECT_EQ(id.AccountingToken[i], 0) << i;
  EXPECT_EQ(id.AccountingToken[31], 6);
  EXPECT_EQ(id.IdentityFlag, 1u);
  EXPECT_EQ(id.Group, static_cast<u32>(getegid()));
  EXPECT_EQ(id.OwnerProcess, static_cast<u32>(getpid()));
  EXPECT_EQ(id.OwnerThread, zutQueryThreadId());
  char program[29] = {};
  n = 28;
  memset(program, ' ', 28);
  xcsQueryValueForSubpool(subpool_, 12, program, &n);
  EXPECT_EQ(std::string(id.ProgramName, 28), std::string(program, 28));
}

TEST(PutReply, CopiesIdentifierContextAndResolvedNames) {
  std::vector<u8> reply(1200);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<u8>(i * 7 + 1);
  std::vector<u8> md(364, 0), pmo(152, 0);
  ASSERT_EQ(zapUpdateApplMsgDesc(md.data(), pmo.data(), reply.data()), 0u);
  for (size_t i = 0; i < md.size(); ++i) {
    const bool copied = (i >= 48 && i < 72) || (i >= 196 && i < 364);
    EXPECT_EQ(md[i], copied ? reply[176 + i] : 0) << i;
  }
  for (size_t i = 0; i < pmo.size(); ++i) {
    const bool copied = i >= 32 && i < 128;
    EXPECT_EQ(pmo[i], copied ? reply[1008 + i] : 0) << i;
  }
}

// ---------------------------------------------------------------------------
// Termination
// ---------------------------------------------------------------------------

TEST(Termination, SigtermSetsEnded) {
  for (int sig : {SIGTERM, SIGINT}) {
    int status = vkmtest::runInChild([sig] {
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
        return 90;
      }
      if (zutSetUpTermination() != 0) return 91;
      if (ended != 0) return 92;
      kill(getpid(), sig);
      for (int i = 0; i < 500 && ended == 0; ++i) usleep(10000);
      return ended == 1 ? 0 : 93;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << sig << " " << status;
  }
}

}  // namespace
