// The XA requests of the standard binding as they leave the library: a
// descriptor whose connection pipe is answered by a child process that
// records every request's bytes and gives scripted replies, so that each
// slot's layout is seen on the wire, and replies no agent would send can
// be given.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "arc.h"
#include "core_support.h"
#include "zii.h"
#include "ztm.h"
#include "zutrc.h"

namespace {

using coretest::Worker;
using coretest::uniqueName;
using sptest::SubpoolGuard;

constexpr u32 kCode = 0x1234;  // the return code of the plain replies
constexpr VKHCONN kAgentHconn = 0x5151;

// A recover's reply by the count asked for: 1 says it holds 2, 3 says 3
// and holds 2, 4 holds an XID whose gtrid length is 65; any other count
// gets min(count, 2) identifiers of format 9, lengths 3 and 2, "PQRST".
int recoverReply(ZCP2* p, i32 asked) {
  const u32 held = asked == 1 ? 1 : 2;
  const u32 said = asked == 1 ? 2 : asked == 3 ? 3 : (asked < 2 ? static_cast<u32>(asked) : 2u);
  const u32 n = asked == 0 ? 0 : held;
  void* m = nullptr;
  CHILD_CHECK(zcpCreateMessage(p, zcpRESPONDER, static_cast<u32>(zimZYRELength(n)), &m) == 0);
  memset(m, 0, zimZYRELength(n));
  zimSetHeader(m, {{'Z', 'Y', 'R', 'E'}, zimXA_RECOVER_REPLY});
  zimPut<u32>(m, offsetof(ZYRE, Count), said);
  for (u32 i = 0; i < n; ++i) {
    u8* t = static_cast<u8*>(m) + sizeof(ZYRE) + i * zimXTRANID_LENGTH;
    zimPut<u32>(t, 0, 2);
    zimPut<u32>(t, 4, 2);
    const i32 head[3] = {9, asked == 4 ? 65 : 3, 2};
    memcpy(t + 8, head, sizeof head);
    memcpy(t + 20, "PQRST", 5);
  }
  return 0;
}

class XARequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    started_ = true;
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, coretest::root(), dir_.c_str(), dir_.c_str(),
                                     zslSTATUS_STARTING, &anchor_),
              0u);
    ASSERT_EQ(zcpInitTuningParms(), 0u);
    ASSERT_EQ(pipe_.make(subpool_, uniqueName("X").substr(0, 10)), 0u);
    log_ = vkmtest::dataRoot() + "/" + dir_ + ".requests";
    responder_ = std::make_unique<Worker>([&] { return respond(); });
    ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &pcd_.ConnectionPipe,
                            20, 1),
              0u);
    memcpy(pcd_.EyeCatcher, "ZSTP", 4);
    pcd_.Subpool = subpool_;
    pcd_.State = zstPCD_CONNECTION_PIPE | zstPCD_CONNECTED;
    pcd_.AgentHconn = kAgentHconn;
    pcd_.ControllerPid = getpid();
    pcd_.AgentPid = responder_->pid();
  }
  void TearDown() override {
    if (pcd_.ConnectionPipe != nullptr) {
      void* m = nullptr;
      if (zcpCreateMessage(pcd_.ConnectionPipe, zcpINITIATOR, 12, &m) == 0) {
        zimSetHeader(m, {{'Z', 'E', 'N', 'D'}, 1});
        zcpSendOnPipe(pcd_.ConnectionPipe, zcpINITIATOR);
      }
      if (responder_ != nullptr) {
        EXPECT_EQ(responder_->result(), 0);
      }
      zcpDetachPipe(pcd_.ConnectionPipe, zcpINITIATOR, 0);
    }
    if (pcd_.ThreadAssociations != nullptr) xcsFreeMem(fn30::component, pcd_.ThreadAssociations);
    pipe_.drop();
    if (anchor_ != nullptr) {
      labpSessionAnchor = anchor_;
      zslDestroySessionAnchor(&anchor_);
      labpSessionAnchor = nullptr;
    }
    if (started_) xcsTerminate(subpool_, xcsTERM_DETACH);
    unlink(log_.c_str());
  }

  // The child: every request's bytes appended to the log as one line of
  // hexadecimal, then its reply.
  int respond() {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, coretest::kQMgrAttributes, dir_.c_str(),
                              coretest::root(), &h) == 0);
    ZCP2* p = nullptr;
    CHILD_CHECK(zcpAttachPipe(h, nullptr, pipe_.Handle, zcpRESPONDER, &p, 30, 1) == 0);
    for (;;) {
      void* data = nullptr;
      const xcsRC rc = zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_DEFAULT);
      if (rc == zrcC_E_TIMEOUT) continue;
      CHILD_CHECK(rc == 0);
      const u32 size = static_cast<const ZCP3*>(data)[-1].Length;
      const auto* b = static_cast<const u8*>(data);
      {
        std::ofstream out(log_, std::ios::app);
        for (u32 i = 0; i < size; ++i) {
          char x[3];
          snprintf(x, sizeof x, "%02x", b[i]);
          out << x;
        }
        out << "\n";
      }
      const std::string eye(reinterpret_cast<const char*>(b), 4);
      const u32 code = zimGet<u32>(b, 4);
      if (eye == "ZEND") {
        CHILD_CHECK(zcpDeleteMessage(p, zcpRESPONDER) == 0);
        break;
      }
      void* m = nullptr;
      if (eye == "ZXRE") {
        CHILD_CHECK(recoverReply(p, zimGet<i32>(b, offsetof(ZXRE, Count))) == 0);
      } else if (code == zimAX_REG) {
        CHILD_CHECK(zcpCreateMessage(p, zcpRESPONDER, sizeof(ZYAR), &m) == 0);
        memset(m, 0, sizeof(ZYAR));
        zimSetHeader(m, {{'Z', 'Y', 'R', 'C'}, zimAX_REG_REPLY});
        const i32 head[3] = {5, 2, 1};
        memcpy(static_cast<u8*>(m) + offsetof(ZYAR, Xid), head, sizeof head);
        memcpy(static_cast<u8*>(m) + offsetof(ZYAR, Xid) + 12, "xyz", 3);
      } else if (eye[1] == 'M') {  // "ZMXF", "ZMBA": the bare 20-byte reply
        CHILD_CHECK(zcpCreateMessage(p, zcpRESPONDER, sizeof(VKIReply), &m) == 0);
        memset(m, 0, sizeof(VKIReply));
        zimSetHeader(m, {{'Z', 'R', eye[2], eye[3]}, code + 1000});
      } else {
        CHILD_CHECK(zcpCreateMessage(p, zcpRESPONDER, sizeof(ZYRC), &m) == 0);
        memset(m, 0, sizeof(ZYRC));
        zimSetHeader(m, {{'Z', 'Y', 'R', 'C'}, zimXA_REPLY});
        zimPut<u32>(m, offsetof(ZYRC, ReturnCode), eye == "ZXOP" ? 0 : kCode);
      }
      CHILD_CHECK(zcpDeleteMessage(p, zcpRESPONDER) == 0);
      CHILD_CHECK(zcpSendOnPipe(p, zcpRESPONDER) == 0);
    }
    CHILD_CHECK(zcpDetachPipe(p, zcpRESPONDER, 1) == 0);
    xcsTerminate(h, xcsTERM_DETACH);
    return 0;
  }

  // The requests the child saw, as bytes.
  std::vector<std::vector<u8>> requests() const {
    std::vector<std::vector<u8>> all;
    std::istringstream in(vkmtest::readFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<u8> r(line.size() / 2);
      for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<u8>(std::stoul(line.substr(2 * i, 2), nullptr, 16));
      all.push_back(r);
    }
    return all;
  }
  static u32 word(const std::vector<u8>& r, size_t at) { return zimGet<u32>(r.data(), at); }
  static bool zeros(const std::vector<u8>& r, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (r[i] != 0) return false;
    return true;
  }

  std::string dir_ = uniqueName("XAR");
  SubpoolGuard guard_{dir_, true};
  HSUBPOOL subpool_{};
  bool started_ = false;
  LSAB* anchor_ = nullptr;
  coretest::OwnedPipe pipe_;
  std::string log_;
  std::unique_ptr<Worker> responder_;
  PCD pcd_{};
};

tmsXAXid xid(long gtrid, long bqual) {
  tmsXAXid x{};
  x.formatID = 7;
  x.gtrid_length = gtrid;
  x.bqual_length = bqual;
  for (int i = 0; i < 128; ++i) x.data[i] = static_cast<char>('A' + i % 26);
  return x;
}

// xa_start with no XID sends kind 0 and zeros; with gtrid 4 and bqual 2
// exactly those 6 data bytes, the rest zero; a length past 64 sends
// nothing and is XAER_INVAL.
TEST_F(XARequests, ABranchRequestCarriesOnlyTheXidsBytes) {
  tmsXAXid x = xid(4, 2);
  EXPECT_EQ(ziiXAStart(&pcd_, nullptr, 3, 0x40, 0), kCode);
  EXPECT_EQ(ziiXAStart(&pcd_, &x, 3, 0x40, 0), kCode);
  for (auto [g, b] : {std::pair{65L, 0L}, std::pair{0L, 65L}, std::pair{-1L, 2L}}) {
    tmsXAXid bad = xid(g, b);
    EXPECT_EQ(ziiXAStart(&pcd_, &bad, 3, 0, 0), arcE_XAER_INVAL) << g << "/" << b;
    EXPECT_EQ(ziiXAEnd(&pcd_, &bad, 3, 0), arcE_XAER_INVAL);
  }
  const auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& q : r) {
    ASSERT_EQ(q.size(), 168u);
    EXPECT_EQ(std::string(q.begin(), q.begin() + 4), "ZXST");
    EXPECT_EQ(word(q, 4), zimXA_START);
    EXPECT_EQ(word(q, 12), 2u);    // version
    EXPECT_EQ(word(q, 160), 3u);   // rmid
    EXPECT_EQ(word(q, 164), 0x40u);
  }
  EXPECT_EQ(word(r[0], 16), 0u);
  EXPECT_TRUE(zeros(r[0], 20, 160));
  EXPECT_EQ(word(r[1], 16), 2u);
  EXPECT_EQ(word(r[1], 20), 7u);
  EXPECT_EQ(word(r[1], 24), 4u);
  EXPECT_EQ(word(r[1], 28), 2u);
  EXPECT_EQ(std::string(r[1].begin() + 32, r[1].begin() + 38), "ABCDEF");
  EXPECT_TRUE(zeros(r[1], 38, 160));
}

// A one-phase commit's null XTranid, rmid 0x7FFFFFFF and flags 0 go as
// they are.
TEST_F(XARequests, AOnePhaseCommitSendsTheNullXTranid) {
  XTranid t{};
  t.Leading = 2;
  EXPECT_EQ(ziiXACommit(&pcd_, &t, 0x7FFFFFFF, 0), kCode);
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 168u);
  EXPECT_EQ(std::string(r[0].begin(), r[0].begin() + 4), "ZXCO");
  EXPECT_EQ(word(r[0], 4), zimXA_COMMIT);
  EXPECT_EQ(word(r[0], 12), 2u);
  EXPECT_TRUE(zeros(r[0], 16, 160));
  EXPECT_EQ(word(r[0], 160), 0x7FFFFFFFu);
  EXPECT_EQ(word(r[0], 164), 0u);
}

// The recover's enquiry options follow the scan flags; the identifiers
// come back as published XIDs with only their own bytes.  Replies that
// claim more than asked for, more than they hold, or an XID past the
// bounds are malformed: 2195 and nothing copied.
TEST_F(XARequests, ARecoverAsksByTheScanFlagsAndChecksItsReply) {
  const struct {
    i32 Flags;
    u32 Options;
  } scans[] = {{0, 0x0004008A},
               {static_cast<i32>(tmsTMSTARTRSCAN), 0x0005008A},
               {static_cast<i32>(tmsTMENDRSCAN), 0x0006008A},
               {static_cast<i32>(tmsTMSTARTRSCAN | tmsTMENDRSCAN), 0x0007008A}};
  for (const auto& s : scans) {
    tmsXAXid got[6] = {};
    i32 returned = -1;
    EXPECT_EQ(ziiXARecover(&pcd_, got, 5, 4, s.Flags, &returned), 0u);
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(got[1].formatID, 9);
    EXPECT_EQ(got[1].gtrid_length, 3);
    EXPECT_EQ(got[1].bqual_length, 2);
    EXPECT_EQ(std::string(got[1].data, 6), std::string("PQRST\0", 6));
    EXPECT_EQ(got[2].formatID, 0);  // not written
  }
  const auto r = requests();
  ASSERT_EQ(r.size(), std::size(scans));
  for (size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(r[i].size(), 24u);
    EXPECT_EQ(std::string(r[i].begin(), r[i].begin() + 4), "ZXRE");
    EXPECT_EQ(word(r[i], 12), 5u);
    EXPECT_EQ(word(r[i], 16), 4u);
    EXPECT_EQ(word(r[i], 20), scans[i].Options) << i;
  }
  tmsXAXid none[1] = {};
  i32 returned = -1;
  EXPECT_EQ(ziiXARecover(&pcd_, none, 0, 4, 0, &returned), 0u);
  EXPECT_EQ(returned, 0);
  for (i32 asked : {1, 3, 4}) {
    tmsXAXid got[6] = {};
    returned = -1;
    EXPECT_EQ(ziiXARecover(&pcd_, got, asked, 4, 0, &returned), static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR))
        << asked;
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(got[0].formatID, 0) << asked;
  }
}

// ax_reg carries the agent-side handle, and hands back the XID the reply
// holds; ax_unreg is told apart by its code.
TEST_F(XARequests, RegistrationRequestsAreToldApartByTheirCode) {
  tmsXAXid got{};
  EXPECT_EQ(ziiAXReg(&pcd_, 6, 0, &got), 0u);
  EXPECT_EQ(got.formatID, 5);
  EXPECT_EQ(got.gtrid_length, 2);
  EXPECT_EQ(got.bqual_length, 1);
  EXPECT_EQ(std::string(got.data, 4), std::string("xyz\0", 4));
  EXPECT_EQ(ziiAXUnreg(&pcd_, 6, 0), kCode);
  const auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::string(r[0].begin(), r[0].begin() + 4), "ZXST");
  EXPECT_EQ(r[0].size(), 24u);
  EXPECT_EQ(word(r[0], 4), zimAX_REG);
  EXPECT_EQ(word(r[0], 12), static_cast<u32>(kAgentHconn));
  EXPECT_EQ(word(r[0], 16), 6u);
  EXPECT_EQ(std::string(r[1].begin(), r[1].begin() + 4), "ZXST");
  EXPECT_EQ(r[1].size(), 20u);
  EXPECT_EQ(word(r[1], 4), zimAX_UNREG);
  EXPECT_EQ(word(r[1], 12), 6u);
}

// The begin's tidy-up has room for every entry of the list; after a
// complete failure it lists none, otherwise the entries that failed at
// xa_start, whose marks go.  A backout in place of a commit reports
// 1/2003 and clears the unit of work's bits.
TEST_F(XARequests, ParticipantFailuresAndTheBackoutInstead) {
  std::vector<u8> config(3 * ztmCONFIG_ENTRY, 0);
  for (i32 i = 0; i < 3; ++i) {
    const i32 rmid = 11 + i;
    memcpy(config.data() + i * ztmCONFIG_ENTRY + ztmCFG_RMID, &rmid, 4);
  }
  ASSERT_EQ(ztmProcessRMConfig(config.data(), static_cast<u32>(config.size()), &pcd_.ThreadAssociations), 0u);
  auto* list = static_cast<ThreadAssocList*>(pcd_.ThreadAssociations);
  list->Entries[1].State |= ztmRM_FAILED;
  EXPECT_EQ(ziiBeginTidyUp(&pcd_, 1), 0u);
  EXPECT_EQ(ziiBeginTidyUp(&pcd_, 0), 0u);
  EXPECT_EQ(list->Entries[1].State & ztmRM_FAILED, 0u);
  EXPECT_EQ(ziiRemoveParticipant(&pcd_, 13), 0u);
  pcd_.State |= zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW;
  VKLONG cc = -1, reason = -1;
  EXPECT_EQ(ziiRollbackInstead(&pcd_, &cc, &reason), 0u);
  EXPECT_EQ(cc, 1);
  EXPECT_EQ(reason, VKRC_BACKED_OUT);
  EXPECT_EQ(pcd_.State & (zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW), 0u);
  const auto r = requests();
  ASSERT_EQ(r.size(), 4u);
  const struct {
    u32 Size, Flag, Count, First;
  } failures[] = {{36, 1, 0, 0}, {36, 0, 1, 12}, {28, 0, 1, 13}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(r[i].begin(), r[i].begin() + 4), "ZMXF") << i;
    ASSERT_EQ(r[i].size(), failures[i].Size) << i;
    EXPECT_EQ(word(r[i], 12), static_cast<u32>(kAgentHconn));
    EXPECT_EQ(word(r[i], 16), failures[i].Flag) << i;
    EXPECT_EQ(word(r[i], 20), failures[i].Count) << i;
    if (failures[i].Count != 0) {
      EXPECT_EQ(word(r[i], 24), failures[i].First) << i;
    }
  }
  EXPECT_EQ(std::string(r[3].begin(), r[3].begin() + 4), "ZMBA");
  EXPECT_EQ(r[3].size(), 16u);
}

// An open over a connection that has its agent: the connection flags word
// travels, and the open's rmid and callback are kept with the XA-open bit.
TEST_F(XARequests, AnOpenKeepsItsRmidAndCallback) {
  int connected = 0;
  const ziiRegistrationFn callback = [](int, tmsXAXid*, long) { return 0; };
  EXPECT_EQ(ziiXAOpen("QM.A information", 8, 0, 0x8, callback, 0, "QM.A", "", "", &CLIASAnchor,
                      &pcd_, &connected),
            0u);
  EXPECT_EQ(connected, 0);
  EXPECT_NE(pcd_.State & zstPCD_XA_OPEN, 0u);
  EXPECT_EQ(pcd_.RmId, 8u);
  EXPECT_EQ(pcd_.OnePhaseCallback, reinterpret_cast<void*>(callback));
  const auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 280u);
  EXPECT_EQ(std::string(r[0].begin() + 12, r[0].begin() + 28), "QM.A information");
  EXPECT_TRUE(zeros(r[0], 28, 268));
  EXPECT_EQ(word(r[0], 268), 8u);
  EXPECT_EQ(word(r[0], 276), 8u);
}

}  // namespace
