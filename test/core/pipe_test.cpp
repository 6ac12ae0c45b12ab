// Pipes between processes: where messages lie (in-line at the edges, or in
// the message set), receive time-outs, cancelling a wait on an active and
// on a shut pipe, a message that carries a result code, shutting a pipe
// whose initiator is attached, an initiator killed between send and
// receive, and a responder that died.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core_support.h"
#include "pipe_support.h"
#include "zutrc.h"

namespace {

using coretest::uniqueName;
using sptest::SubpoolGuard;
using vkmtest::Channel;
using coretest::Worker;

constexpr u32 kInline = 1024;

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
  void SetUp() override {
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    started_ = true;
  }
  void TearDown() override {
    pipetest::destroyPipe(&pipe_);
    if (started_) xcsTerminate(subpool_, xcsTERM_DETACH);
  }
  void make(pipetest::PipeSpec spec) {
    spec.Name = uniqueName("P").substr(0, 10);
    ASSERT_EQ(pipetest::createPipe(subpool_, spec, &pipe_), 0u);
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
  pipetest::Pipe pipe_;
};

}  // namespace

// Where request and reply lie, at the in-line area's edges: a request that
// fills it exactly stays in-line; a reply goes behind the request it
// answers, and to the message set when it does not fit there, even when
// the area would hold it at offset 0.
TEST_F(Pipes, MessagesLieInLineOrInTheMessageSet) {
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline});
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
  make({.Name = "", .InlineSize = kInline, .InitiatorTimeout = 1});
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
