// Pipes between processes: where messages lie (in-line at the edges, or in
// the message set), receive time-outs, cancelling a wait on an active and
// on a shut pipe, a message that carries a result code, shutting a pipe
// whose initiator is attached, an initiator killed between send and
// receive, and a responder that died.  The owner side: the request pipe's
// own sets, a second create of its name, the cache of given-back pipes by
// class, a recycled pipe, and no room for a pipe.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core_support.h"
#include "ktlxshm.h"
#include "xcsint.h"
#include "zutrc.h"

namespace {

using coretest::uniqueName;
using sptest::SubpoolGuard;
using vkmtest::Channel;
using coretest::Worker;

constexpr u32 kInline = 1024;
constexpr u32 kCacheSizeSlot = 8;
constexpr u32 kApplHeartBeatSlot = 15;

// Request words: eyecatcher, code, reply size, reply code, value, pattern...
enum : u32 { kReply = 1, kReplyAndEnd = 9 };

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

u8 patternByte(u32 i, u32 seed) { return static_cast<u8>((i * 131 + seed) & 0xFF); }

void fill(void* data, u32 size, u32 seed) {
  u8* b = static_cast<u8*>(data);
  for (u32 i = 20; i < size; ++i) b[i] = patternByte(i, seed);
}

bool intact(const void* data, u32 size, u32 seed) {
  const u8* b = static_cast<const u8*>(data);
  for (u32 i = 20; i < size; ++i) {
    if (b[i] != patternByte(i, seed)) return false;
  }
  return true;
}

void words(void* data, u32 code, u32 replySize, u32 replyCode, u32 value) {
  u32* w = static_cast<u32*>(data);
  memcpy(w, "TREQ", 4);
  w[1] = code;
  w[2] = replySize;
  w[3] = replyCode;
  w[4] = value;
}

class Pipes : public ::testing::Test {
 protected:
  // The owner side takes its sizes from the session anchor's tuning: an
  // in-line area of kInline bytes, the application end's heartbeat as the
  // controller settles it by default.
  void SetUp() override {
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    started_ = true;
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, coretest::root(), dir_.c_str(), dir_.c_str(),
                                     zslSTATUS_STARTING, &anchor_),
              0u);
    anchor_->Tuning.Value[kCacheSizeSlot] = kInline;
    anchor_->Tuning.Value[kApplHeartBeatSlot] = 10;
    ASSERT_EQ(zcpInitTuningParms(), 0u);
  }
  void TearDown() override {
    pipe_.drop();
    if (anchor_ != nullptr) {
      labpSessionAnchor = anchor_;
      zslDestroySessionAnchor(&anchor_);
      labpSessionAnchor = nullptr;
    }
    if (started_) xcsTerminate(subpool_, xcsTERM_DETACH);
  }
  // A named exclusive pipe with a message set; initiatorTimeout, when
  // given, is the application end's default receive time-out, set as its
  // owner may.
  void make(i32 initiatorTimeout = zcpWAIT_DEFAULT) {
    ASSERT_EQ(pipe_.make(subpool_, uniqueName("P").substr(0, 10)), 0u);
    ASSERT_EQ(pipe_.Control->InlineSize, kInline);
    if (initiatorTimeout != zcpWAIT_DEFAULT) {
      pipe_.Control->Terminus[zcpINITIATOR].DefaultTimeout = initiatorTimeout;
    }
  }
  // A child process that connects to the subpool and runs body.
  int connected(const std::function<int(HSUBPOOL)>& body) {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CONNECT, coretest::kQMgrAttributes, dir_.c_str(),
                              coretest::root(), &h) == 0);
    const int rc = body(h);
    xcsTerminate(h, xcsTERM_DETACH);
    return rc;
  }
  // The responder: answers requests until told to end or until it has
  // waited `idle` receives in a row for nothing.  The reply is built
  // before the request is released, as the agent does.
  int respond(i32 timeout, int idle = 60) {
    return connected([&](HSUBPOOL h) {
      ZCP2* p = nullptr;
      CHILD_CHECK(zcpAttachPipe(h, nullptr, pipe_.Handle, zcpRESPONDER, &p, timeout, 1) == 0);
      for (int quiet = 0; quiet < idle;) {
        void* data = nullptr;
        const xcsRC rc = zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_DEFAULT);
        if (rc == zrcC_E_TIMEOUT) {
          ++quiet;
          continue;
        }
        CHILD_CHECK(rc == 0);
        quiet = 0;
        const u32* req = static_cast<const u32*>(data);
        const u32 size = static_cast<const ZCP3*>(data)[-1].Length;
        const bool good = memcmp(req, "TREQ", 4) == 0 && intact(req, size, req[4]);
        void* reply = nullptr;
        CHILD_CHECK(zcpCreateMessage(p, zcpRESPONDER, req[2], &reply) == 0);
        words(reply, good ? req[3] : 99, 0, 0, req[4]);
        memcpy(reply, "TREP", 4);
        fill(reply, req[2], req[4] + 1);
        const bool end = req[1] == kReplyAndEnd;
        CHILD_CHECK(zcpDeleteMessage(p, zcpRESPONDER) == 0);
        CHILD_CHECK(zcpSendOnPipe(p, zcpRESPONDER) == 0);
        if (end) break;
      }
      CHILD_CHECK(zcpDetachPipe(p, zcpRESPONDER, 1) == 0);
      return 0;
    });
  }
  // One request and its reply from the initiator's side; *state gets where
  // the request lay for the responder and *replyState where the reply lay.
  xcsRC exchange(ZCP2* p, u32 size, u32 replySize, u32 code, u32 value, i32* state = nullptr,
                 i32* replyState = nullptr, u32 replyCode = 0, void** replyOut = nullptr) {
    void* data = nullptr;
    xcsRC rc = zcpCreateMessage(p, zcpINITIATOR, size, &data);
    if (rc != 0) return rc;
    words(data, code, replySize, replyCode, value);
    fill(data, size, value);
    if (state != nullptr) *state = p->Terminus[zcpRESPONDER].MessageState;
    if ((rc = zcpSendOnPipe(p, zcpINITIATOR)) != 0) return rc;
    void* reply = nullptr;
    rc = zcpReceiveOnPipe(p, zcpINITIATOR, &reply, 20);
    if (replyState != nullptr) *replyState = p->Terminus[zcpINITIATOR].MessageState;
    if (replyOut != nullptr) *replyOut = reply;
    if (rc == 0 || reply != nullptr) {
      const u32* w = static_cast<const u32*>(reply);
      if (memcmp(w, "TREP", 4) != 0 || w[4] != value || !intact(w, replySize, value + 1)) {
        rc = 0xBAD;
      }
      zcpDeleteMessage(p, zcpINITIATOR);
    }
    return rc;
  }

  std::string dir_ = uniqueName("PIP");
  SubpoolGuard guard_{dir_, true};
  HSUBPOOL subpool_{};
  bool started_ = false;
  LSAB* anchor_ = nullptr;
  coretest::OwnedPipe pipe_;
};

}  // namespace

// Where request and reply lie, at the in-line area's edges: a request that
// fills it exactly stays in-line; a reply goes behind the request it
// answers, and to the message set when it does not fit there, even when
// the area would hold it at offset 0.
TEST_F(Pipes, MessagesLieInLineOrInTheMessageSet) {
  make();
  Worker responder([&] { return respond(1); });
  ZCP2* p = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &p, 10, 1), 0u);
  const struct {
    u32 Size, ReplySize;
    i32 State, ReplyState;
  } cases[] = {
      {kInline - 8, 20, 0, zcpMSG_BLOCK},        // exactly fills the area; no room behind
      {kInline - 7, 20, zcpMSG_BLOCK, 0},        // one byte too many; the reply takes offset 0
      {100, kInline - 108 - 8, 0, 108},          // the reply exactly fills the room behind
      {100, kInline - 108 - 7, 0, zcpMSG_BLOCK}, // one more: message set, not offset 0
      {101, 20, 0, 112},                         // behind the request, rounded up to 4
      {20, 5000, 0, zcpMSG_BLOCK},
      {6000, 6000, zcpMSG_BLOCK, zcpMSG_BLOCK},
  };
  u32 value = 1;
  for (const auto& c : cases) {
    i32 state = 7, replyState = 7;
    EXPECT_EQ(exchange(p, c.Size, c.ReplySize, kReply, value++, &state, &replyState), 0u)
        << c.Size << "/" << c.ReplySize;
    EXPECT_EQ(state, c.State) << c.Size << "/" << c.ReplySize;
    EXPECT_EQ(replyState, c.ReplyState) << c.Size << "/" << c.ReplySize;
    // Both slots are empty again.
    EXPECT_EQ(p->Terminus[zcpINITIATOR].MessageState, zcpMSG_NONE);
  }
  EXPECT_EQ(exchange(p, 20, 20, kReplyAndEnd, value), 0u);
  EXPECT_TRUE(responder.result() == 0);
  EXPECT_EQ(zcpDetachPipe(p, zcpINITIATOR, 0), 0u);
}

// A message whose code is 2026 makes the receive return the code it
// carries, and still hands the message out.
TEST_F(Pipes, AResultMessageReturnsItsCode) {
  make();
  Worker responder([&] { return respond(1); });
  ZCP2* p = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &p, 10, 1), 0u);
  void* reply = nullptr;
  // The responder copies the request's value into the fifth word.
  EXPECT_EQ(exchange(p, 20, 20, kReplyAndEnd, 0x20805399, nullptr, nullptr, 2026, &reply),
            0x20805399u);
  EXPECT_NE(reply, nullptr);
  EXPECT_TRUE(responder.result() == 0);
  EXPECT_EQ(zcpDetachPipe(p, zcpINITIATOR, 0), 0u);
}

// Receive time-outs: 0 polls, a number waits that many seconds, -2 takes
// the end's default, and a default of -1 waits until the wait is
// cancelled from another process.
TEST_F(Pipes, ReceiveTimeOuts) {
  make();
  ZCP2* p = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpRESPONDER, &p, 1, 1), 0u);
  const struct {
    i32 Timeout;
    long long AtLeast, Below;
  } cases[] = {{0, 0, 300}, {1, 900, 2500}, {zcpWAIT_DEFAULT, 900, 2500}};
  for (const auto& c : cases) {
    void* data = nullptr;
    const long long t0 = nowMs();
    EXPECT_EQ(zcpReceiveOnPipe(p, zcpRESPONDER, &data, c.Timeout), zrcC_E_TIMEOUT);
    const long long spent = nowMs() - t0;
    EXPECT_GE(spent, c.AtLeast) << c.Timeout;
    EXPECT_LT(spent, c.Below) << c.Timeout;
  }
  u32 flags = 0;
  i32 timeout = 0;
  EXPECT_EQ(zcpQueryTerminus(p, zcpRESPONDER, &flags, &timeout), 0u);
  EXPECT_EQ(flags, zcpEND_NO_MESSAGE);
  EXPECT_EQ(timeout, 1);

  // Default -1: still waiting after two seconds, until cancelled.
  p->Terminus[zcpRESPONDER].DefaultTimeout = zcpWAIT_FOREVER;
  Channel started;
  Worker canceller([&] {
    return connected([&](HSUBPOOL) {
      char c = 0;
      CHILD_CHECK(started.get(&c));
      usleep(2000000);
      CHILD_CHECK(zcpCancelReceive(p, zcpRESPONDER, 0) == 0);
      return 0;
    });
  });
  started.put('s');
  void* data = nullptr;
  const long long t0 = nowMs();
  EXPECT_EQ(zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_DEFAULT), zrcC_E_TIMEOUT);
  EXPECT_GE(nowMs() - t0, 1900);
  EXPECT_TRUE(canceller.result() == 0);
  EXPECT_EQ(zcpDetachPipe(p, zcpRESPONDER, 0), 0u);
}

// Cancelling a blocked receive: on an active pipe the waiter gets the
// time-out code, on a shut pipe the shutdown code; the responder's end of a
// shut pipe is cancelled only with the option that allows it.
TEST_F(Pipes, CancelOnAnActiveAndOnAShutPipe) {
  make();
  for (const bool shut : {false, true}) {
    SCOPED_TRACE(shut);
    Channel waiting, result;
    Worker waiter([&] {
      return connected([&](HSUBPOOL h) {
        ZCP2* p = nullptr;
        CHILD_CHECK(zcpAttachPipe(h, nullptr, pipe_.Handle, zcpRESPONDER, &p, -1, 1) == 0);
        waiting.put('w');
        void* data = nullptr;
        result.put(zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_FOREVER));
        zcpDetachPipe(p, zcpRESPONDER, 1);
        return 0;
      });
    });
    char c = 0;
    ASSERT_TRUE(waiting.get(&c));
    usleep(200000);
    ZCP2* p = pipe_.Control;
    if (shut) {
      ASSERT_EQ(zcpShutdownPipe(pipe_.Handle, nullptr), 0u);
      EXPECT_EQ(zcpCancelReceive(p, zcpRESPONDER, 0), zrcC_E_INVALID_HANDLE);
      EXPECT_EQ(zcpCancelReceive(p, zcpRESPONDER, zcpCANCEL_SHUT_OK), 0u);
    } else {
      EXPECT_EQ(zcpCancelReceive(p, zcpRESPONDER, 0), 0u);
    }
    xcsRC rc = 0;
    ASSERT_TRUE(result.get(&rc));
    EXPECT_EQ(rc, shut ? zrcC_E_SHUTDOWN : zrcC_E_TIMEOUT);
    EXPECT_TRUE(waiter.result() == 0);
    EXPECT_EQ(p->Terminus[zcpRESPONDER].Flags & zcpEND_CANCELLED, 0u);
  }
}

// Shutting an exclusive pipe whose initiator is attached (holding the pipe
// mutex) reports it not idle but marks it shut: the initiator can no longer
// build or send, and nobody can attach.  A pipe nobody holds is idle.
TEST_F(Pipes, ShuttingAPipeWhoseInitiatorIsAttached) {
  make();
  EXPECT_EQ(zcpIsPipeActive(pipe_.Handle, zcpINITIATOR), 0u);
  Channel attached, shut, result;
  Worker initiator([&] {
    return connected([&](HSUBPOOL h) {
      ZCP2* p = nullptr;
      CHILD_CHECK(zcpAttachPipe(h, nullptr, pipe_.Handle, zcpINITIATOR, &p, 10, 1) == 0);
      attached.put('a');
      char c = 0;
      CHILD_CHECK(shut.get(&c));
      void* data = nullptr;
      result.put(zcpCreateMessage(p, zcpINITIATOR, 20, &data));
      result.put(zcpSendOnPipe(p, zcpINITIATOR));
      CHILD_CHECK(zcpDetachPipe(p, zcpINITIATOR, 1) == 0);
      return 0;
    });
  });
  char c = 0;
  ASSERT_TRUE(attached.get(&c));
  EXPECT_EQ(zcpIsPipeActive(pipe_.Handle, zcpINITIATOR), 1u);
  u32 idle = 7;
  EXPECT_EQ(zcpShutdownPipe(pipe_.Handle, &idle), 0u);
  EXPECT_EQ(idle, 0u);
  EXPECT_EQ(pipe_.Control->State, zcpSTATE_SHUT);
  shut.put('s');
  xcsRC created = 0, sent = 0;
  ASSERT_TRUE(result.get(&created));
  ASSERT_TRUE(result.get(&sent));
  EXPECT_EQ(created, zrcC_E_INVALID_HANDLE);
  EXPECT_EQ(sent, zrcC_E_INVALID_HANDLE);
  EXPECT_TRUE(initiator.result() == 0);
  ZCP2* p = nullptr;
  EXPECT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpRESPONDER, &p, 10, 1),
            zrcC_E_INVALID_HANDLE);
  // Nobody holds it now: idle.
  idle = 7;
  EXPECT_EQ(zcpShutdownPipe(pipe_.Handle, &idle), 0u);
  EXPECT_EQ(idle, 1u);
}

// An initiator killed between send and receive: the next initiator attaches
// without the baton, advances its token and holds the baton only once the
// responder's receive timed out and copied the token; the stale reply is
// gone and the next exchange gets its own reply.
TEST_F(Pipes, AnInitiatorKilledBetweenSendAndReceiveIsFollowedInStep) {
  make();
  Worker responder([&] { return respond(1); });
  // A process of its own, so that the arming starts with it.
  std::string hex;
  for (size_t i = 0; i < sizeof pipe_.Handle; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", reinterpret_cast<const u8*>(&pipe_.Handle)[i]);
    hex += b;
  }
  const int vs = coretest::runProgram("fault_victim", {"send", dir_, coretest::root(), hex},
                                      {"VKM_FAULTS=zcpSendOnPipe=kill"});
  ASSERT_TRUE(WIFSIGNALED(vs) && WTERMSIG(vs) == SIGKILL) << vs;
  ZCP2* p = pipe_.Control;
  EXPECT_EQ(p->Terminus[zcpINITIATOR].Flags & zcpEND_BATON, 0u);

  ZCP2* attached = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &attached, 10, 1), 0u);
  EXPECT_NE(p->InitiatorToken, 0u);
  EXPECT_EQ(p->InitiatorToken, p->ResponderToken);
  EXPECT_EQ(zcpCheckPipeInSync(p), 1u);
  EXPECT_NE(p->Terminus[zcpINITIATOR].Flags & zcpEND_BATON, 0u);
  // The dead initiator's reply was cleared at attach.
  EXPECT_EQ(p->Terminus[zcpINITIATOR].MessageState, zcpMSG_NONE);
  EXPECT_EQ(exchange(attached, 64, 40, kReply, 78), 0u);
  EXPECT_EQ(exchange(attached, 20, 20, kReplyAndEnd, 79), 0u);
  EXPECT_TRUE(responder.result() == 0);
  EXPECT_EQ(zcpDetachPipe(attached, zcpINITIATOR, 0), 0u);
}

// A responder that died: an initiator that has to resynchronise finds its
// process gone after one wait and gives up with the invalid-handle code.
TEST_F(Pipes, ADeadResponderIsDetected) {
  make(1);
  Worker gone([&] {
    return connected([&](HSUBPOOL h) {
      ZCP2* p = nullptr;
      CHILD_CHECK(zcpAttachPipe(h, nullptr, pipe_.Handle, zcpRESPONDER, &p, 1, 1) == 0);
      return 0;  // no detach: its pid stays in the end
    });
  });
  ASSERT_TRUE(gone.result() == 0);
  ZCP2* p = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &p, zcpWAIT_DEFAULT, 1),
            0u);
  void* data = nullptr;
  ASSERT_EQ(zcpCreateMessage(p, zcpINITIATOR, 20, &data), 0u);
  ASSERT_EQ(zcpSendOnPipe(p, zcpINITIATOR), 0u);  // the baton goes with it
  ASSERT_EQ(zcpDetachPipe(p, zcpINITIATOR, 0), 0u);
  const long long t0 = nowMs();
  EXPECT_EQ(zcpAttachPipe(subpool_, nullptr, pipe_.Handle, zcpINITIATOR, &p, zcpWAIT_DEFAULT, 1),
            zrcC_E_INVALID_HANDLE);
  const long long spent = nowMs() - t0;
  EXPECT_GE(spent, 900);
  EXPECT_LT(spent, 5000);
  // The failed attach gave the pipe mutex back.
  EXPECT_EQ(zcpIsPipeActive(pipe_.Handle, zcpRESPONDER), 0u);
}

namespace {

// A set's control block, as this process is connected to it.
xstSetControlBlock* setControl(const HSHMEMS& set) {
  xstSetControlBlock* scb = nullptr;
  if (xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set, &scb, nullptr, nullptr,
                                       nullptr, nullptr) != 0) {
    return nullptr;
  }
  return scb;
}

}  // namespace

// The request pipe has sets of its own, tagged "<name>_pipe" and
// "<name>_msg", its first end waiting ApplHeartBeatLen; a second create of
// the same name fails with xecSTOP and a record, and leaves the first pipe
// as it was; the final delete takes both sets along.
TEST_F(Pipes, TheRequestPipeHasSetsOfItsOwnAndASecondCreateLeavesThemAlone) {
  anchor_->Tuning.Value[kApplHeartBeatSlot] = 30;
  ZCP1 h{};
  HSHMEMS msg{};
  ASSERT_EQ(zcpCreatePipe(subpool_, zcpREQUEST_PIPE, NULL_HSHMEMS, 0, &h, zcpPIPE_EXCLUSIVE, &msg,
                          12),
            0u);
  ZCP2* p = zslBlock<ZCP2>(h.ControlBlock);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(setControl(h.PipeSet), nullptr);
  ASSERT_NE(setControl(msg), nullptr);
  EXPECT_STREQ(setControl(h.PipeSet)->Tag, "IPCCPSet_pipe");
  EXPECT_STREQ(setControl(h.PipeSet)->Name, "IPCCPSet");
  EXPECT_STREQ(setControl(msg)->Tag, "IPCCPSet_msg");
  EXPECT_TRUE(xcsSameHSHMEMS(p->MessageSet, msg));
  EXPECT_EQ(p->Flags, zcpPIPE_EXCLUSIVE | zcpPIPE_NOT_THREADED | zcpPIPE_OWN_SETS);
  EXPECT_EQ(p->OwnerWord, 12u);
  EXPECT_EQ(p->InlineSize, kInline);
  EXPECT_EQ(p->Terminus[zcpINITIATOR].DefaultTimeout, 30);
  EXPECT_EQ(p->Terminus[zcpRESPONDER].DefaultTimeout, 10);
  EXPECT_FALSE(xcsIsNullHQC(p->PipeMutex));
  for (const PipeTerminus& t : p->Terminus) EXPECT_FALSE(xcsIsNullHQC(t.Event));

  ZCP2 before;
  memcpy(&before, p, sizeof before);
  const size_t records = coretest::recordFileLength(getpid());
  ZCP1 again{};
  HSHMEMS againMsg{};
  EXPECT_EQ(zcpCreatePipe(subpool_, zcpREQUEST_PIPE, NULL_HSHMEMS, 0, &again, zcpPIPE_EXCLUSIVE,
                          &againMsg, 12),
            xecSTOP);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn26::zcpCreatePipe, 1, records), 1);
  EXPECT_EQ(memcmp(&before, p, sizeof before), 0);
  ZCP2* attached = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, zcpREQUEST_PIPE, ZCP1{}, zcpRESPONDER, &attached, 1, 1), 0u);
  EXPECT_EQ(attached, p);
  // Without disconnecting: the set's connection is this process's own.
  EXPECT_EQ(zcpDetachPipe(attached, zcpRESPONDER, 0), 0u);

  EXPECT_EQ(zcpDeletePipe(subpool_, h, 1), 0u);
  HSHMEMS set{};
  HSHMEMB first{};
  HMTX mutex{};
  EXPECT_EQ(xcsConnectSharedMem(subpool_, zcpREQUEST_PIPE, 0, &set, &first, &mutex),
            xecS_E_MEM_SET_NOT_FOUND);
}

// Given-back pipes go on their class's stack while it has room (ten for
// the two classes of connection pipes, two for the others); the next one
// of a full class is freed.  A create takes the cached ones last in, first
// out.
TEST_F(Pipes, TheCacheKeepsTenConnectionPipesOfAClassAndTwoOfTheOthers) {
  make();
  const struct {
    u32 Flags, Threaded, Class, Kept;
  } cases[] = {{zcpPIPE_MSGSET, 1, 0, 10},
               {zcpPIPE_MSGSET, 0, 1, 10},
               {zcpPIPE_EXCLUSIVE, 1, 2, 2},
               {zcpPIPE_EXCLUSIVE, 0, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Class);
    std::vector<ZCP1> made(c.Kept + 1);
    for (ZCP1& h : made) {
      HSHMEMS msg = pipe_.MessageSet;
      ASSERT_EQ(zcpCreatePipe(subpool_, nullptr, pipe_.Handle.PipeSet, c.Threaded, &h, c.Flags,
                              &msg, 10),
                0u);
      EXPECT_EQ(zcpCacheClass(zslBlock<ZCP2>(h.ControlBlock)->Flags), c.Class);
    }
    for (const ZCP1& h : made) ASSERT_EQ(zcpDeletePipe(subpool_, h, 0), 0u);
    // The last one found its class full: freed, not kept.
    EXPECT_EQ(memcmp(zslBlock<ZCP2>(made.back().ControlBlock)->EyeCatcher, "zcp2", 4), 0);
    for (u32 i = c.Kept; i-- > 0;) {
      ZCP1 h{};
      HSHMEMS msg = pipe_.MessageSet;
      ASSERT_EQ(zcpCreatePipe(subpool_, nullptr, pipe_.Handle.PipeSet, c.Threaded, &h, c.Flags,
                              &msg, 10),
                0u);
      EXPECT_TRUE(xcsSameHSHMEMB(h.ControlBlock, made[i].ControlBlock)) << i;
    }
    for (u32 i = 0; i < c.Kept; ++i) zcpFreePipe(made[i], 0);
  }
}

// A pipe given back after use comes out of the cache as a new one: active,
// no messages, no owners, the template's time-outs and tokens, the baton
// with the application end, whose time-out is ApplHeartBeatLen as it is now,
// and the heartbeat of the new create.  A message that was a block of the
// message set is freed; one in the in-line area only forgotten.
TEST_F(Pipes, ARecycledPipeIsAsNew) {
  make();
  ZCP1 h{};
  HSHMEMS msg = pipe_.MessageSet;
  ASSERT_EQ(zcpCreatePipe(subpool_, nullptr, pipe_.Handle.PipeSet, 1, &h, zcpPIPE_MSGSET, &msg, 10),
            0u);
  ZCP2* p = zslBlock<ZCP2>(h.ControlBlock);
  ZCP2* end = nullptr;
  ASSERT_EQ(zcpAttachPipe(subpool_, nullptr, h, zcpINITIATOR, &end, 10, 1), 0u);
  const u32 idle = setControl(msg)->BytesInUse;
  void* data = nullptr;
  ASSERT_EQ(zcpCreateMessage(p, zcpINITIATOR, 20, &data), 0u);  // in-line, for terminus 1
  ASSERT_EQ(zcpCreateMessage(p, zcpRESPONDER, 5000, &data), 0u);  // a block, for terminus 0
  ASSERT_EQ(p->Terminus[zcpRESPONDER].MessageState, 0);
  ASSERT_EQ(p->Terminus[zcpINITIATOR].MessageState, zcpMSG_BLOCK);
  ASSERT_GT(setControl(msg)->BytesInUse, idle);
  const HSHMEMB inlineArea = p->InlineArea;
  p->Terminus[zcpRESPONDER].OwnerPid = 4242;
  p->Terminus[zcpINITIATOR].DefaultTimeout = 99;
  p->Terminus[zcpINITIATOR].Flags = 0;
  p->InitiatorToken = 5;
  ASSERT_EQ(zcpShutdownPipe(h, nullptr), 0u);
  ASSERT_EQ(zcpDeletePipe(subpool_, h, 0), 0u);
  EXPECT_EQ(setControl(msg)->BytesInUse, idle);

  anchor_->Tuning.Value[kApplHeartBeatSlot] = 20;
  ZCP1 again{};
  ASSERT_EQ(zcpCreatePipe(subpool_, nullptr, pipe_.Handle.PipeSet, 1, &again, zcpPIPE_MSGSET,
                          &msg, 15),
            0u);
  ASSERT_TRUE(xcsSameHSHMEMB(again.ControlBlock, h.ControlBlock));
  EXPECT_EQ(p->State, zcpSTATE_ACTIVE);
  EXPECT_EQ(p->OwnerWord, 15u);
  EXPECT_EQ(p->InitiatorToken, 0u);
  EXPECT_EQ(p->ResponderToken, 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(p->InlineArea, inlineArea));
  const struct {
    u32 End;
    i32 Timeout;
    u32 Flags;
  } ends[] = {{zcpINITIATOR, 20, zcpEND_BATON}, {zcpRESPONDER, 10, 0}};
  for (const auto& e : ends) {
    const PipeTerminus& t = p->Terminus[e.End];
    EXPECT_EQ(t.MessageState, zcpMSG_NONE) << e.End;
    EXPECT_TRUE(xcsIsNullHSHMEMB(t.Message)) << e.End;
    EXPECT_EQ(t.OwnerPid, 0u) << e.End;
    EXPECT_EQ(t.OwnerThread, 0u) << e.End;
    EXPECT_EQ(t.DefaultTimeout, e.Timeout) << e.End;
    EXPECT_EQ(t.Flags, e.Flags) << e.End;
  }
  zcpFreePipe(again, 0);
}

// No room in shared memory for a pipe is zrcC_E_NO_RESOURCE, without a
// first-failure record, and what the create had taken is given back.
TEST_F(Pipes, NoRoomForAPipeIsNoResourceWithoutARecord) {
  make();
  HSHMEMS small{};
  HSHMEMB first{};
  HMTX mutex{};
  ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, "SMALL", nullptr, 2, 8192, 0, 0, &small, &first, &mutex),
            0u);
  const u32 before = setControl(small)->BytesInUse;
  anchor_->Tuning.Value[kCacheSizeSlot] = 1118208;  // an in-line area the set cannot hold
  const size_t records = coretest::recordFileLength(getpid());
  ZCP1 h{};
  HSHMEMS msg = pipe_.MessageSet;
  EXPECT_EQ(zcpCreatePipe(subpool_, nullptr, small, 1, &h, zcpPIPE_MSGSET, &msg, 10),
            zrcC_E_NO_RESOURCE);
  EXPECT_EQ(coretest::recordFileLength(getpid()), records);
  EXPECT_EQ(setControl(small)->BytesInUse, before);
  anchor_->Tuning.Value[kCacheSizeSlot] = kInline;
  xcsDisconnectSharedMem(small);
  xcsDestroySharedMemSet(small, 0);
}

// The five pipe values as zcpInitTuningParms settles them: -1 (no key)
// takes the default, a value is cut down to its granule and kept within
// its bounds, and the two set sizes follow the in-line area.
TEST_F(Pipes, TheTuningValuesAreSettled) {
  constexpr u32 kSlots[] = {8, 9, 12, 11, 13};  // cache, EC set, msg set, init, extension
  struct Case {
    const char* What;
    i32 Given[5];
    i32 Settled[5];
  };
  const Case cases[] = {
      {"no keys", {-1, -1, -1, -1, -1}, {9216, 960000, 2000000, 57840, 1098960}},
      // The init set's granule is the in-line area and a control block.
      {"cache 1500", {1500, -1, -1, -1, -1}, {1024, 960000, 2000000, 63712, 1083104}},
      {"cache 2000000", {2000000, -1, -1, -1, -1}, {1118208, 960000, 2000000, 1000000, 1000000}},
      {"bounds", {1, 9000000, 1, 2000000, 1}, {1024, 8000000, 100000, 1000000, 1000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (u32 i = 0; i < 5; ++i) anchor_->Tuning.Value[kSlots[i]] = c.Given[i];
    ASSERT_EQ(zcpInitTuningParms(), 0u);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(anchor_->Tuning.Value[kSlots[i]], c.Settled[i]) << i;
  }
}
