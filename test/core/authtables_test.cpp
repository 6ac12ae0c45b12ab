// The authority toolkit on a real "OAMshmem" set of a queue manager's
// subpool: the hash, the two tables (rows by kind, order, find, remove,
// clear, a dead lock holder), the per-thread attachment by authority mode,
// and the exchange with an authority server process over a real pipe: the
// request layouts, a refused code, a server killed while a request waits,
// and the requests after it that fail at once.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core_support.h"
#include "coretest.h"
#include "zfu.h"
#include "zsl.h"
#include "zutrc.h"

namespace {

using coretest::uniqueName;

// An object or principal entry as a component builds it.
struct ObjectEntry {
  ZFUE Head;
  u8 Before[36];
  char Name[48];
  u32 Kind;
};
static_assert(offsetof(ObjectEntry, Name) == zfuOBJECT_NAME_AT);
static_assert(offsetof(ObjectEntry, Kind) == zfuOBJECT_KIND_AT);
struct PrincipalEntry {
  ZFUE Head;
  char Name[12];
};
static_assert(offsetof(PrincipalEntry, Name) == zfuPRINCIPAL_NAME_AT);

class AuthTables : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = uniqueName("AT").substr(0, 12);
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, coretest::root(), dir_.c_str(), dir_.c_str(), 1,
                                     &session_),
              0u);
    HSHMEMB first{};
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, zfuSET_NAME, nullptr, 2, 256 * 1024, sizeof(ZFUA),
                                     xcsSHM_CLEAR | xcsSHM_GROWABLE, &set_, &first, &mutex),
              0u);
    anchor_ = zslBlock<ZFUA>(first);
    anchor_->Set = set_;
    anchor_->ObjectTable = NULL_HSHMEMB;
    anchor_->PrincipalTable = NULL_HSHMEMB;
  }
  void TearDown() override {
    pipe_.drop();
    if (!xcsIsNullHSHMEMS(set_)) xcsDestroySharedMemSet(set_, 0);
    labpSessionAnchor = session_;
    zslDestroySessionAnchor(&session_);
    labpSessionAnchor = nullptr;
    xcsTerminate(subpool_, xcsTERM_DESTROY);
  }
  template <class Entry>
  Entry* entry() {
    HSHMEMB b{};
    EXPECT_EQ(xcsAllocateMemBlock(set_, sizeof(Entry), xcsSHM_CLEAR, &b, nullptr), 0u);
    auto* e = zslBlock<Entry>(b);
    memcpy(e->Head.EyeCatcher, "ENTR", 4);
    e->Head.Self = b;
    return e;
  }
  ObjectEntry* object(const char* name, u32 kind) {
    auto* e = entry<ObjectEntry>();
    memset(e->Name, ' ', 48);
    memcpy(e->Name, name, strlen(name));
    e->Kind = kind;
    EXPECT_EQ(zfuHashAdd(anchor_, zfuTABLE_OBJECTS, &e->Head, e->Name, 48, kind), 0u);
    return e;
  }
  ZFUT* table(u32 kind) {
    return zslBlock<ZFUT>(kind == zfuTABLE_OBJECTS ? anchor_->ObjectTable
                                                   : anchor_->PrincipalTable);
  }
  static u32 row(const ZFUE* e, u32 addend) { return ((e->Hash >> 16) + addend) % 113; }

  std::string dir_;
  HSUBPOOL subpool_{};
  LSAB* session_ = nullptr;
  HSHMEMS set_ = NULL_HSHMEMS;
  ZFUA* anchor_ = nullptr;
  coretest::OwnedPipe pipe_;
};

TEST(AuthHash, KnownValues) {
  struct {
    const char* key;
    u32 length;
    u32 hash;
  } cases[] = {{"AB", 2, 0x7ff03683}, {"ABCD", 4, 0x3bf93683}, {"ABCDEFG", 7, 0xcb0b0b0c},
               {"alice       ", 12, 0x4fe13b6c},
               {"Q1                                              ", 48, 0x7ffbd813}};
  for (const auto& c : cases) {
    u32 h = 0;
    EXPECT_EQ(zfuHash(c.key, c.length, &h), 0u);
    EXPECT_EQ(h, c.hash) << c.key;
  }
}

TEST_F(AuthTables, RowsOrderFindRemoveAndClear) {
  ASSERT_EQ(zfuInitializeHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  ASSERT_EQ(zfuInitializeHashTable(anchor_, zfuTABLE_PRINCIPALS), 0u);
  EXPECT_EQ(zfuInitializeHashTable(anchor_, 2), xecSTOP);
  ZFUT* t = table(zfuTABLE_OBJECTS);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(memcmp(t->EyeCatcher, ">zft", 4), 0);
  EXPECT_EQ(t->Rows, 113u);
  ASSERT_EQ(zfuLockHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  // One name, two kinds: rows that differ by the kind, told apart by it.
  ObjectEntry* q1 = object("Q1", 1);
  ObjectEntry* q2 = object("Q1", 2);
  EXPECT_EQ(row(&q2->Head, 2), (row(&q1->Head, 1) + 1) % 113);
  char name[48];
  memset(name, ' ', 48);
  memcpy(name, "Q1", 2);
  ZFUE* found = nullptr;
  EXPECT_EQ(zfuLocateObject(anchor_, name, 2, &found), 0u);
  EXPECT_EQ(found, &q2->Head);
  EXPECT_EQ(zfuLocateObject(anchor_, name, 3, &found), zrcF_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // An equal hash goes in front of the entries already there.
  ObjectEntry* again = object("Q1", 1);
  EXPECT_TRUE(xcsSameHSHMEMB(t->Bucket[row(&q1->Head, 1)], again->Head.Self));
  EXPECT_TRUE(xcsSameHSHMEMB(again->Head.Next, q1->Head.Self));
  EXPECT_TRUE(xcsSameHSHMEMB(q1->Head.Previous, again->Head.Self));
  EXPECT_EQ(zfuLocateObject(anchor_, name, 1, &found), 0u);
  EXPECT_EQ(found, &again->Head);
  // Many entries: every row stays in ascending order of hash.
  for (int i = 0; i < 400; ++i) object(("OBJ" + std::to_string(i)).c_str(), i % 5);
  for (const HSHMEMB& head : t->Bucket) {
    u32 last = 0;
    HSHMEMB prev = NULL_HSHMEMB;
    for (auto* e = zslBlock<ZFUE>(head); e != nullptr; e = zslBlock<ZFUE>(e->Next)) {
      EXPECT_GE(e->Hash, last);
      EXPECT_TRUE(xcsSameHSHMEMB(e->Previous, prev));
      last = e->Hash;
      prev = e->Self;
    }
  }
  // Remove the head of a row: the next entry becomes the head.
  EXPECT_EQ(zfuHashRemove(anchor_, zfuTABLE_OBJECTS, &again->Head, 1), 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(t->Bucket[row(&q1->Head, 1)], q1->Head.Self));
  EXPECT_TRUE(xcsIsNullHSHMEMB(q1->Head.Previous));
  EXPECT_EQ(zfuLocateObject(anchor_, name, 1, &found), 0u);
  EXPECT_EQ(found, &q1->Head);
  EXPECT_EQ(zfuClearHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  for (const HSHMEMB& head : t->Bucket) EXPECT_TRUE(xcsIsNullHSHMEMB(head));
  EXPECT_EQ(zfuLocateObject(anchor_, name, 1, &found), zrcF_NOT_FOUND);
  EXPECT_EQ(zfuUnLockHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  // Principals: 12-byte names in row hash >> 16.
  auto* p = entry<PrincipalEntry>();
  memcpy(p->Name, "alice       ", 12);
  EXPECT_EQ(zfuHashAdd(anchor_, zfuTABLE_PRINCIPALS, &p->Head, p->Name, 12, 0), 0u);
  EXPECT_EQ(p->Head.Hash, 0x4fe13b6cu);
  EXPECT_EQ(zfuLocatePrincipal(anchor_, "alice       ", &found), 0u);
  EXPECT_EQ(found, &p->Head);
  EXPECT_EQ(zfuLocatePrincipal(anchor_, "bob         ", &found), zrcF_NOT_FOUND);
  // Terminating leaves the table in place.
  EXPECT_EQ(zfuTerminateHashTable(anchor_, zfuTABLE_PRINCIPALS), 0u);
  EXPECT_EQ(zfuLocatePrincipal(anchor_, "alice       ", &found), 0u);
}

TEST_F(AuthTables, ALockHolderThatDiedIsTakenOver) {
  ASSERT_EQ(zfuInitializeHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  vkmtest::Channel locked;
  vkmtest::Child holder([&] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CONNECT, coretest::kQMgrAttributes, dir_.c_str(), coretest::root(),
                      &h) != 0) {
      return 1;
    }
    locked.put(zfuLockHashTable(anchor_, zfuTABLE_OBJECTS));
    kill(getpid(), SIGKILL);
    return 3;
  });
  xcsRC rc = 1;
  ASSERT_TRUE(locked.get(&rc));
  ASSERT_EQ(rc, 0u);
  // Gone, whoever reaped it.
  ASSERT_TRUE(vkmtest::waitFor([&] { return kill(holder.pid, 0) != 0 || waitpid(holder.pid, nullptr, WNOHANG) == holder.pid; }));
  holder.pid = -1;
  EXPECT_EQ(zfuLockHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
  EXPECT_EQ(zfuUnLockHashTable(anchor_, zfuTABLE_OBJECTS), 0u);
}

TEST_F(AuthTables, ThreadsAttachOnlyWithAnAuthorityServer) {
  ZFUThread* area = reinterpret_cast<ZFUThread*>(1);
  labpSessionAnchor->AuthorityMode = 0;
  EXPECT_EQ(zfuInitialiseThread(subpool_, &area), 0u);
  EXPECT_EQ(area, nullptr);
  labpSessionAnchor->AuthorityMode = 2;
  ASSERT_EQ(zfuInitialiseThread(subpool_, &area), 0u);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->Anchor, anchor_);
  EXPECT_EQ(area->UseCount, 1u);
  ZFUThread* second = nullptr;
  EXPECT_EQ(zfuInitialiseThread(subpool_, &second), 0u);
  EXPECT_EQ(second, area);
  EXPECT_EQ(area->UseCount, 2u);
  EXPECT_EQ(zfuTerminateThread(), 0u);
  EXPECT_EQ(area->UseCount, 1u);
  EXPECT_EQ(xihThreadBlock()->AuthorityAnchor, area);
  EXPECT_EQ(zfuTerminateThread(), 0u);
  EXPECT_EQ(xihThreadBlock()->AuthorityAnchor, nullptr);
  EXPECT_EQ(zfuTerminateThread(), 0u);
  LSAB* s = labpSessionAnchor;
  labpSessionAnchor = nullptr;
  EXPECT_EQ(zfuInitialiseThread(subpool_, &area), xecSTOP);
  labpSessionAnchor = s;
}

// The authority server: answers every request with its code + 100 in the
// reply's fifth word and hands each request's bytes to the test.
class AuthServer : public AuthTables {
 protected:
  void SetUp() override {
    AuthTables::SetUp();
    // The pipe's sizes as the controller settles them by default.
    session_->Tuning.Value[15] = 10;  // ApplHeartBeatLen
    ASSERT_EQ(zcpInitTuningParms(), 0u);
    ASSERT_EQ(pipe_.make(subpool_, uniqueName("AS").substr(0, 10)), 0u);
    anchor_->ServerPipe = pipe_.Handle;
    anchor_->OwnerPid = static_cast<u32>(getpid());
  }
  void startServer() {
    server_ = std::make_unique<vkmtest::Child>([this] {
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CONNECT, coretest::kQMgrAttributes, dir_.c_str(),
                        coretest::root(), &h) != 0) {
        return 1;
      }
      ZCP2* p = nullptr;
      if (zcpAttachPipe(h, nullptr, pipe_.Handle, zcpRESPONDER, &p, 1, 1) != 0) return 2;
      for (;;) {
        void* data = nullptr;
        const xcsRC rc = zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_DEFAULT);
        if (rc == zrcC_E_TIMEOUT) continue;
        if (rc != 0) return 3;
        u8 copy[512] = {};
        const u32 size = static_cast<const ZCP3*>(data)[-1].Length;
        memcpy(copy, data, size < sizeof copy ? size : sizeof copy);
        requests_.put(copy);
        requestSizes_.put(size);
        u32 code = 0;
        memcpy(&code, copy + 4, 4);
        void* reply = nullptr;
        if (zcpCreateMessage(p, zcpRESPONDER, 20, &reply) != 0) return 4;
        const u32 words[5] = {0x52504C59, 2026, 0, 0, code + 100};
        memcpy(reply, words, sizeof words);
        zcpDeleteMessage(p, zcpRESPONDER);
        if (zcpSendOnPipe(p, zcpRESPONDER) != 0) return 5;
      }
    });
    anchor_->ServerPid = static_cast<u32>(server_->pid);
  }
  std::unique_ptr<vkmtest::Child> server_;
  vkmtest::Channel requests_;
  vkmtest::Channel requestSizes_;
};

TEST_F(AuthServer, RequestsReachTheServerInTheirLayout) {
  startServer();
  u8 data[104];
  memset(data, 0, sizeof data);
  memcpy(data, "OBJECT.A", 8);
  const u32 kind = 1004;
  memcpy(data + 48, &kind, 4);
  memcpy(data + 56, "PRINCIPAL.B", 11);
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_CHANGE, data, 0, 3, nullptr), 7101u);
  u8 got[512];
  u32 size = 0;
  ASSERT_TRUE(requests_.get(&got, 10000));
  ASSERT_TRUE(requestSizes_.get(&size, 1000));
  EXPECT_EQ(size, 116u);
  EXPECT_EQ(memcmp(got, "ZOCA", 4), 0);
  const u32 head[3] = {7001, 0, 3};
  EXPECT_EQ(memcmp(got + 4, head, 12), 0);
  EXPECT_EQ(memcmp(got + 16, data + 56, 48), 0);
  EXPECT_EQ(memcmp(got + 64, &kind, 4), 0);
  EXPECT_EQ(memcmp(got + 68, data, 48), 0);

  u8 records[2 * 56];
  for (u32 i = 0; i < sizeof records; ++i) records[i] = static_cast<u8>(i);
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_SET, records, 2, 0, "ENTITY.NAME."), 7103u);
  ASSERT_TRUE(requests_.get(&got, 10000));
  ASSERT_TRUE(requestSizes_.get(&size, 1000));
  EXPECT_EQ(size, 32u + 112u);
  EXPECT_EQ(memcmp(got, "ZOSA", 4), 0);
  EXPECT_EQ(memcmp(got + 16, "ENTITY.NAME.", 12), 0);
  u32 n = 0;
  memcpy(&n, got + 28, 4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(memcmp(got + 32, records, sizeof records), 0);

  u8 deletion[52] = {};
  memcpy(deletion, "OBJECT.C", 8);
  memcpy(deletion + 48, &kind, 4);
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_DELETE, deletion, 0, 0, nullptr), 7102u);
  ASSERT_TRUE(requests_.get(&got, 10000));
  EXPECT_EQ(memcmp(got, "ZODA", 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(got + 16), "OBJECT.C");
  EXPECT_EQ(memcmp(got + 64, &kind, 4), 0);

  // A refused code sends nothing; no wake-up while the anchor says so.
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, 7005, nullptr, 0, 0, nullptr), xecSTOP);
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, 7000, nullptr, 0, 0, nullptr), xecSTOP);
  anchor_->Flags |= zfuFLAG_NO_WAKEUP;
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_WAKEUP, nullptr, 0, 0, nullptr), 0u);
  anchor_->Flags &= ~zfuFLAG_NO_WAKEUP;
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_WAKEUP, nullptr, 0, 0, nullptr), 7104u);
  ASSERT_TRUE(requests_.get(&got, 10000));
  EXPECT_EQ(memcmp(got, "ZOWU", 4), 0);  // the first request after the refused ones
}

TEST_F(AuthServer, AKilledServerIsGoneForEveryLaterRequest) {
  startServer();
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_WAKEUP, nullptr, 0, 0, nullptr), 7104u);
  kill(server_->pid, SIGKILL);
  // The owner finds it dead at the first time-out of its wait.
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_WAKEUP, nullptr, 0, 0, nullptr),
            VKRC_CONNECTION_BROKEN);
  server_->pid = -1;
  EXPECT_NE(anchor_->Flags & zfuFLAG_SERVER_GONE, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const u8 deletion[52] = {'X'};
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_DELETE, deletion, 0, 0, nullptr),
            VKRC_CONNECTION_BROKEN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(AuthServer, AnotherProcessStopsWaitingWhenTheQueueManagerEnds) {
  // No server answers; this process does not watch the server.
  anchor_->OwnerPid = 1;
  anchor_->ServerPid = 1;
  u32 status = 0;
  i32 c1 = 0, c2 = 0;
  ASSERT_EQ(zapInquireAndUpdateStatus(zslSTATUS_ANY, zslSTATUS_QUIESCING, 0, 0, &status, &c1, &c2),
            0u);
  EXPECT_EQ(zfu_as_ServerMessage(anchor_, zfuREQ_WAKEUP, nullptr, 0, 0, nullptr),
            VKRC_CONNECTION_BROKEN);
  EXPECT_NE(anchor_->Flags & zfuFLAG_SERVER_GONE, 0);
}

}  // namespace

namespace {

// The controller's end request: sent once both the controller's context
// and the authority mode say a server runs, with mode 2 for a preemptive
// end; a disagreement sends nothing and leaves a record.
TEST_F(AuthServer, TheEndRequest) {
  startServer();
  ZXEA controller{};
  labpSessionAnchor->AuthorityMode = 0;
  EXPECT_EQ(zfuShutdownOAM(&controller, subpool_, 0), 0u);  // no server at all
  controller.AuthorityPid = anchor_->ServerPid;
  EXPECT_EQ(zfuShutdownOAM(&controller, subpool_, 0), 0u);  // they disagree
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn28::zfuShutdownOAM, 1), 1);
  EXPECT_EQ(anchor_->Flags & zfuFLAG_END_SENT, 0);
  labpSessionAnchor->AuthorityMode = 2;
  EXPECT_EQ(zfuShutdownOAM(&controller, subpool_, 1), 7106u);
  u8 got[512];
  ASSERT_TRUE(requests_.get(&got, 10000));
  EXPECT_EQ(memcmp(got, "ZOSD", 4), 0);
  const u32 head[3] = {7006, 0, 2};
  EXPECT_EQ(memcmp(got + 4, head, 12), 0);
  // The thread was attached for the request only.
  EXPECT_EQ(xihThreadBlock()->AuthorityAnchor, nullptr);
}

}  // namespace
