// The agent's connection threads.  "ZMST" on the agent pipe names a
// connection block the controller made; the agent answers "ZRST" and
// starts a thread (or, single-threaded, serves the block on its main
// thread) that joins the subpools and the kernel for the connection,
// receives the application's requests on the block's connection pipe,
// routes each by its family (ZM, ZV, ZX), watches the application and the
// controller at every heartbeat and every 100th request, and at its end
// answers a reply still owed with the 20-byte error reply and accounts for
// itself in the agent anchor.
//
//   block state: 0x10 in use -> (0x20000 reusable -> 0x40000 waiting ->
//                0x80000 taken -> 0x10) ... -> 0x20 ending -> 0x80 ended;
//                0x800 without the normal end
//
// A "ZMST" handle is a token from a pipe: it is used only when it names a
// block on this agent's connection chain that no thread has taken up.
#include <csetjmp>
#include <cstring>

#include "xcsfault.h"
#include "zla.h"
#include "zsq.h"

namespace {

// zlaReuseConnection compares this with >=, so a block whose ReuseCount is 99 may wait for another
// application and one at 100 may not.
constexpr u32 kMaxConnectionReuseCount = 100;
constexpr u32 kHealthEvery = 100;
constexpr u32 kContextOptions = 7;
// The options zlaMainThread puts in the block's context are 7, and 7 & 0x8 is 0, so a connection
// can be reused unless this bit gets set later.
constexpr u32 kNoReuseOption = 0x8;
constexpr u32 kHeartbeatSlot = 14;
constexpr u16 kThreadAttributes = 1;
constexpr u16 kJoinAttributes = 0x8000;
constexpr u16 kDestructorRm = 29;

// What one connection thread holds, in its own memory.
struct ThreadRun {
  // The functions that take a block compare it with this field to tell whether it is the one the
  // calling thread serves.
  ZXAC* Block = nullptr;
  ZCP2* Pipe = nullptr;  // the block's end of its connection pipe
  // Set when this thread attached the pipe itself and so must detach it. It stays false in a
  // single-threaded agent, where Pipe is the shared agent pipe and has to outlive the connection.
  bool Attached = false;
  // True once both subpools are joined. Without it the end of the thread takes no anchor lock and
  // detaches no subpool.
  bool Joined = false;
  bool RequestHeld = false;  // a received request not yet released
  KernelCallerContext Context{};
  // The wait given to the next receive. A failed health check sets it to 0, which leaves the loop
  // one last poll.
  i32 Timeout = 10;
  // The normal heartbeat, put back into Timeout when the block goes on to a new application.
  i32 SavedTimeout = 10;
  u64 Requests = 0;
  i32 MaxMsgLength = 0;  // the queue manager's, once the connection is made
};
// Points at the ThreadRun on the stack of the zlaMainThread call now running on this thread, and
// is null outside such a call. The functions below reach the thread's private state through it, so
// it must be put back before that frame goes.
thread_local ThreadRun* current = nullptr;


// Pid 0 counts as a missing process and is never passed to the check.
bool processExists(u32 pid) { return pid != 0 && xcsCheckProcess(static_cast<i32>(pid)) == 0; }

// Adapts zlaThreadDestructor to the registration by dropping its result. The same function pointer
// is used to register and to unregister.
void destructor(u32 rmId, void* block) { zlaThreadDestructor(rmId, block); }

// Marks the agent after a thread that ended with a stop code or without
// its end: abandoned when multi-threaded, ending when not.
void markAgent() {
  zlaSetAgentState(pAgentAnchor->MultiThreaded != 0 ? zslAGENT_ABANDONED : zslAGENT_ENDING);
}


}  // namespace

// Gives the thread's own pipe when it serves this block and has a pipe, and the agent pipe
// otherwise, including before the attach and after the detach.
ZCP2* zlaPipeOf(ZXAC* block) {
  if (current != nullptr && current->Block == block && current->Pipe != nullptr) return current->Pipe;
  return zlaAgentPipe;
}

// A tuning value of zero or less falls back to 10, so the normal wait is never the 0 that the
// request loop uses to mark its last poll.
i32 zlaHeartbeat() {
  const i32 h = labpSessionAnchor->Tuning.Value[kHeartbeatSlot];
  return h > 0 ? h : 10;
}

// Null for a block that the calling thread does not serve, so callers must test the result.
KernelCallerContext* zlaContextOf(ZXAC* block) {
  return current != nullptr && current->Block == block ? &current->Context : nullptr;
}

// Never returns null. For a block of another thread the caller gets a per-thread dummy, set back
// to 0 on each call so that a value written through an earlier pointer does not show up again.
i32* zlaMaxMsgLengthOf(ZXAC* block) {
  static thread_local i32 none = 0;
  if (current != nullptr && current->Block == block) return &current->MaxMsgLength;
  none = 0;
  return &none;
}

// The handle is only compared, byte for byte, with the handles of blocks reached from the agent's
// own anchor; it is never turned into an address. Null is returned for no match, for a failed lock
// and for a block already taken or ended.
ZXAC* zlaFindStartableBlock(const HSHMEMB& handle) {
  zlaAnchorLock lock;
  if (lock.rc() != 0) return nullptr;
  for (ZXAC* b = zslBlock<ZXAC>(pAgentAnchor->ConnectionChain); b != nullptr;
       b = zslBlock<ZXAC>(b->NextInAgent)) {
    // A damaged eye catcher ends the search, because the link to the next block could not be
    // relied on either.
    if (memcmp(b->EyeCatcher, "ZXAC", 4) != 0) return nullptr;
    if (memcmp(&b->OwnHandle, &handle, sizeof handle) != 0) continue;
    if ((zlaBlockState(b) & (zslCONN_IN_USE | zslCONN_ENDING | zslCONN_ENDED)) != 0) return nullptr;
    // Taken now, so that a second "ZMST" for it finds it in use.
    zlaSetBlockState(b, zslCONN_IN_USE);
    return b;
  }
  return nullptr;
}

// Drops the request still held, then builds and sends a reply that carries just the two codes. The
// reply-owed bit is cleared only after a successful send, so after a failure the block still shows
// the debt.
xcsRC zlaSendErrorReply(ZXAC* block, u32 compCode, u32 reason) {
  ZCP2* pipe = zlaPipeOf(block);
  if (current != nullptr && current->RequestHeld) {
    zcpDeleteMessage(pipe, zcpRESPONDER);
    current->RequestHeld = false;
  }
  u8* out = nullptr;
  xcsRC rc = zlaCreateReply(block, sizeof(VKIReply), sizeof(VKIReply), &out);
  if (rc != 0) return rc;
  zimPut<VKLONG>(out, offsetof(VKIReply, CompCode), static_cast<VKLONG>(compCode));
  zimPut<VKLONG>(out, offsetof(VKIReply, Reason), static_cast<VKLONG>(reason));
  rc = zcpSendOnPipe(pipe, zcpRESPONDER);
  if (rc == 0) zlaClearBlockState(block, zslCONN_REPLY_OWED);
  return rc;
}

// Takes the block, starts its thread if the agent is multi-threaded, and answers ZRST whether or
// not that worked. A bad handle or a failed thread goes back as completion code 2 in the reply,
// while a failure on the agent pipe itself is the function's own error.
XCS_API xcsRC zlaConnectAppl(ZXAB* anchor, HSHMEMB handle) {
  XTR_FUNCTION(fn29::zlaConnectAppl);
  ZXAC* b = zlaFindStartableBlock(handle);
  // Allows 110 file handles for each connection, for example 550 for five connections.
  if (anchor->MultiThreaded != 0) zluSetMaxFileHandles(110 * anchor->ConnectionCount);
  void* out = nullptr;
  xcsRC rc = zcpCreateMessage(zlaAgentPipe, zcpRESPONDER, sizeof(ZRST), &out);
  if (rc != 0) {
    zlaReport(rc, fn29::zlaConnectAppl, 16);
    XTR_RETURN(zapE_UNEXPECTED_ERROR);
  }
  // Value initialisation leaves CompCode and Reason at 0, which is the answer for success; the
  // failure branches overwrite them.
  ZRST r{};
  memcpy(r.Reply.Header.EyeCatcher, "ZRST", 4);
  r.Reply.Header.Code = zimReplyCode(zimSTART_CONNECTION);
  r.IdHandle = NULL_IDHDL;
  bool started = false;
  if (b == nullptr) {
    // A handle that names no block of this agent waiting for its thread:
    // this connection goes no further, the agent and its others go on.
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Handle", &handle, sizeof handle);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "AgentAnchor", anchor, sizeof *anchor);
    xcsPDCR(fn29::zlaConnectAppl, 17, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(), chain, 0);
    r.Reply.CompCode = 2;
    r.Reply.Reason = VKRC_UNEXPECTED_ERROR;
  } else if (anchor->MultiThreaded != 0) {
    b->IdHandles[1] = NULL_IDHDL;
    u32 thread = 0;
    rc = xcsCreateThread(&thread, kThreadAttributes, zlaCallMainThread, b);
    if (rc != 0) {
      // Running out of processes or resources is not reported as an error. It is still counted,
      // and the controller learns of it from the reply.
      if (rc != xecP_E_PROC_LIMIT && rc != xecP_E_NO_RESOURCE) zlaReport(rc, fn29::zlaConnectAppl, 15);
      ++ulThreadsNotCreated;
      // No thread will serve this block, and the ended bit makes zlaFindStartableBlock refuse it
      // from now on.
      zlaSetBlockState(b, zslCONN_ENDED);
      r.Reply.CompCode = 2;
      r.Reply.Reason = VKRC_RESOURCE_PROBLEM;
    } else {
      zlaAnchorLock lock;
      anchor->ThreadsCreated += 1;
      started = true;
    }
  } else {
    // Only noted here. The block is served after the reply has gone out, because zlaCallMainThread
    // does not return until the connection is over and the controller would get no ZRST until
    // then.
    started = true;
  }
  memcpy(out, &r, sizeof r);
  rc = zcpSendOnPipe(zlaAgentPipe, zcpRESPONDER);
  if (rc != 0) {
    zlaReport(rc, fn29::zlaConnectAppl, 18);
    XTR_RETURN(zapE_UNEXPECTED_ERROR);
  }
  if (started && anchor->MultiThreaded == 0) {
    {
      zlaAnchorLock lock;
      anchor->ThreadsCreated += 1;
    }
    zlaCallMainThread(b);
    // zlaCallMainThread always returns null, so the outcome is read from the block, where
    // zlaMainThread left it.
    XTR_RETURN(b->ThreadResult);
  }
  XTR_RETURN(xcsOK);
}

// Serves both as the start routine of a new thread and as a plain call. In a multi-threaded agent
// the thread exits here; in a single-threaded one control goes back to zlaConnectAppl.
XCS_API void* zlaCallMainThread(void* block) {
  zlaMainThread(static_cast<ZXAC*>(block), nullptr);
  if (pAgentAnchor != nullptr && pAgentAnchor->MultiThreaded != 0) xcsExitThread(nullptr);
  return nullptr;
}

// Checks the controller, then the application, then the memory if extend is set, and returns the
// first failure. The request loop asks for the memory check only when a receive timed out.
XCS_API xcsRC zlaPerformHealthCheck(ZXAB* anchor, ZXAC* block, u32 extend) {
  XTR_FUNCTION(fn29::zlaPerformHealthCheck);
  xcsRC rc = xcsCheckProcess(static_cast<i32>(anchor->ControllerPid));
  if (rc == 0) rc = xcsCheckProcess(static_cast<i32>(block->ApplPid));
  if (rc == 0 && extend != 0) rc = xcsCheckExtendMemory(hPoolIpcc);
  XTR_RETURN(rc);
}

// Reads the shared status word first and makes the full inquiry only when that word is not
// "running", which keeps the check cheap enough for every request. On xcsOK the caller's two codes
// are left as they were.
XCS_API xcsRC zlaCheckStatus(ZXAB* anchor, ZXAC*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn29::zlaCheckStatus);
  u32 status = std::atomic_ref<u32>(labpSessionAnchor->StatusBlock.Status).load(std::memory_order_acquire);
  if (status != zslSTATUS_RUNNING) {
    const xcsRC rc = zapInquireStatus(&status);
    if (rc != 0) {
      zlaReport(rc, fn29::zlaCheckStatus, 1);
      *compCode = 2;
      *reason = VKRC_UNEXPECTED_ERROR;
      XTR_RETURN(xecSTOP_ALL);
    }
  }
  anchor->LastStatus = status;
  if (status == zslSTATUS_ENDING_IMMEDIATE) {
    *compCode = 2;
    *reason = VKRC_Q_MGR_STOPPING;
    XTR_RETURN(VKRC_Q_MGR_STOPPING);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zlaProcessMessage(ZXAB* anchor, ZXAC* block, void* request, u32* compCode,
                                u32* reason) {
  XTR_FUNCTION(fn29::zlaProcessMessage);
  const u32 length = zcpMessageLength(request);
  const char* text = static_cast<const char*>(request);
  // The length is tested first, so that a message shorter than the common header is refused before
  // its text is looked at.
  if (length < sizeof(IPCCMessage) || text[0] != 'Z') {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "BadPacket", request, static_cast<u16>(length < 4 ? length : 4));
    xcsPDCR(fn29::zlaProcessMessage, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length), chain, 0);
    XTR_RETURN(xecSTOP);
  }
  // A segment says how long it is: it must not say more than came.
  if (memcmp(text, "ZMSX", 4) == 0) {
    // The header is copied only when all of it has arrived. The sum is made in 64 bits, so a
    // DataLength near the 32-bit maximum cannot wrap round to a small total and pass. A segment of
    // 100 bytes with a total of 60 is refused too.
    ZMSX s{};
    if (length >= sizeof s) memcpy(&s, request, sizeof s);
    if (length < sizeof s || u64{s.DataLength} + sizeof s > length || s.TotalLength < s.DataLength) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "BadMessage", request,
                      static_cast<u16>(length < 64 ? length : 64));
      xcsPDCR(fn29::zlaProcessMessage, 3, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length),
              chain, 0);
      XTR_RETURN(xecSTOP);
    }
  }
  // The second letter picks the family. Only the ZM handler is given the two codes; for ZV and ZX
  // they keep the values the request loop set beforehand.
  switch (text[1]) {
    case 'M':
      XTR_RETURN(zlaProcessVKIRequest(anchor, block, request, compCode, reason));
    case 'V':
      XTR_RETURN(zlaProcessSPIRequest(anchor, block, request, 0, 0));
    case 'X':
      XTR_RETURN(zlaProcessXARequest(anchor, block, request, 0, 0));
    default: {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "BadMessage", request,
                      static_cast<u16>(length < 16 ? length : 16));
      xcsPDCR(fn29::zlaProcessMessage, 2, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length),
              chain, 0);
      XTR_RETURN(xecSTOP);
    }
  }
}

// Stores the whole state word instead of changing single bits, so everything left from the
// previous application goes at once: 0xE0010 (in use, reusable, waiting, taken) becomes 0x10.
XCS_API xcsRC zlaReInitConnection(ZXAC* block) {
  XTR_FUNCTION(fn29::zlaReInitConnection);
  std::atomic_ref<u32>(block->State).store(zslCONN_IN_USE, std::memory_order_release);
  XTR_RETURN(xcsOK);
}

// Parks the block on the agent's free chain and waits for a new application's first request. xcsOK
// with gotNew 1 hands over that request, xcsOK with gotNew 0 means the thread should end normally,
// and any other result ends it with that code.
XCS_API xcsRC zlaReuseConnection(ZXAB* anchor, ZXAC* block, void** request, u32* gotNew) {
  XTR_FUNCTION(fn29::zlaReuseConnection);
  *gotNew = 0;
  *request = nullptr;
  u32 status = 0;
  if (zapInquireStatus(&status) != 0 || status != zslSTATUS_RUNNING ||
      (block->Context.ContextFlags & kNoReuseOption) != 0 ||
      block->ReuseCount >= kMaxConnectionReuseCount) {
    XTR_RETURN(xcsOK);
  }
  block->IdHandles[0] = NULL_IDHDL;
  {
    zlaAnchorLock lock;
    if (lock.rc() != 0) XTR_RETURN(zlaReport(lock.rc(), fn29::zlaReuseConnection, 1));
    // Pushes the block at the head of the chain. The link and the waiting bit are set under one
    // hold of the anchor lock, so that another holder of the lock sees both or neither.
    block->FreeChainLink = anchor->FreeChain;
    anchor->FreeChain = block->OwnHandle;
    zlaSetBlockState(block, zslCONN_WAITING);
    const xcsRC rc = lock.release();
    if (rc != 0) XTR_RETURN(zlaReport(rc, fn29::zlaReuseConnection, 2));
  }
  bool reinitialised = false;
  for (;;) {
    void* message = nullptr;
    xcsRC rc = zcpReceiveOnPipe(current->Pipe != nullptr ? current->Pipe : zlaAgentPipe,
                                zcpRESPONDER, &message, zlaHeartbeat());
    if (rc == 0 && message != nullptr) {
      // Noted before the message is examined, so that a refused one is still deleted when
      // zlaMainThread cleans up.
      current->RequestHeld = true;
      // The header starts zeroed, so a message too short to hold one matches neither eye catcher
      // below and is refused.
      IPCCMessage h{};
      if (zcpMessageLength(message) >= sizeof h) memcpy(&h, message, sizeof h);
      if ((memcmp(h.EyeCatcher, "ZMCO", 4) == 0 && h.Code == zimCONNECT) ||
          (memcmp(h.EyeCatcher, "ZXOP", 4) == 0 && h.Code == 3004)) {
        // Skipped if an earlier heartbeat already did it, since a second store would wipe state
        // bits set in the meantime.
        if (!reinitialised) zlaReInitConnection(block);
        *request = message;
        *gotNew = 1;
        XTR_RETURN(xcsOK);
      }
      DumpChain* chain = nullptr;
      const u32 length = zcpMessageLength(message);
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Request", message, static_cast<u16>(length < 160 ? length : 160));
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "AgentAnchor", anchor, sizeof *anchor);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "ACD", block, sizeof *block);
      xcsPDCR(fn29::zlaReuseConnection, 3, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(h.Code), chain, 0);
      XTR_RETURN(xecSTOP);
    }
    if (rc != zrcC_E_TIMEOUT && rc != zrcC_E_SHUTDOWN) XTR_RETURN(rc);
    zlaAnchorLock lock;
    if (lock.rc() != 0) XTR_RETURN(zlaReport(lock.rc(), fn29::zlaReuseConnection, 4));
    // Walks by the address of each link, so the head and a middle block are unlinked in the same
    // way: in A, B, C, removing B writes C into A's link.
    HSHMEMB* link = &anchor->FreeChain;
    bool onChain = false;
    for (ZXAC* b = zslBlock<ZXAC>(*link); b != nullptr; link = &b->FreeChainLink, b = zslBlock<ZXAC>(*link)) {
      if (b == block) {
        *link = block->FreeChainLink;
        block->FreeChainLink = NULL_HSHMEMB;
        onChain = true;
        break;
      }
    }
    // Still on the chain after a whole heartbeat means nobody took the block. It has just been
    // unlinked, so nobody can take it now, and the thread ends with gotNew still 0.
    if (onChain) {
      zlaClearBlockState(block, zslCONN_WAITING);
      XTR_RETURN(lock.release());
    }
    lock.release();
    // Handed to a new application whose first request is still to come.
    if (!processExists(anchor->ControllerPid)) XTR_RETURN(zrcX_PROCESS_MISSING);
    if (!reinitialised) {
      zlaReInitConnection(block);
      reinitialised = true;
    }
    if (!processExists(block->ApplPid)) XTR_RETURN(zrcX_PROCESS_MISSING);
    // A block already handed out keeps waiting heartbeat after heartbeat, until its request
    // arrives, a process is gone or the queue manager is stopping.
    if (zapInquireStatus(&status) != 0 || status == zslSTATUS_ENDING_IMMEDIATE ||
        status == zslSTATUS_ENDING_PREEMPTIVE) {
      XTR_RETURN(VKRC_Q_MGR_STOPPING);
    }
  }
}

// Does the accounting for a thread that ended without reaching the end of zlaMainThread: the block
// becomes ended and abnormal, the connection count drops and the thread counts as lost.
XCS_API xcsRC zlaThreadDestructor(u32, void* arg) {
  XTR_FUNCTION(fn29::zlaThreadDestructor);
  ZXAC* block = static_cast<ZXAC*>(arg);
  zlaAnchorLock lock;
  if (lock.rc() != 0) XTR_RETURN(zlaReport(lock.rc(), fn29::zlaThreadDestructor, 1));
  zlaSetBlockState(block, zslCONN_ENDED | zslCONN_ABNORMAL);
  markAgent();
  if (pAgentAnchor->ConnectionCount > 0) pAgentAnchor->ConnectionCount -= 1;
  pAgentAnchor->ThreadsLost += 1;
  XTR_RETURN(lock.release());
}

namespace {

// The request loop of one thread; its result ends the thread.
xcsRC requestLoop(ThreadRun& t, void* first, u32* compCode, u32* reason) {
  ZXAC* b = t.Block;
  ZXAB* a = pAgentAnchor;
  constexpr u32 kLoopBits = zslAGENT_ATTACHED | zslAGENT_LOOP_RUNS | zslAGENT_ABANDONED;
  void* pending = first;
  // Any agent state bit outside these three stops the loop before the next receive. The abandoned
  // bit is among them, so when one thread of a multi-threaded agent fails, the others go on
  // serving their connections.
  while ((zlaBlockState(b) & zslCONN_ENDING) == 0 && (zlaAgentState() & ~kLoopBits) == 0) {
    *compCode = 2;
    *reason = VKRC_UNEXPECTED_ERROR;
    // Reset on each round, so that an error reply cannot carry the identity of the previous
    // request.
    b->ReplyCode = zimNOT_RECOGNISED;
    memcpy(b->ReplyEyeCatcher, "ZZZZ", 4);
    void* request = pending;
    pending = nullptr;
    xcsRC rc = 0;
    if (request == nullptr) rc = zcpReceiveOnPipe(t.Pipe, zcpRESPONDER, &request, t.Timeout);
    if (rc == 0 && request != nullptr) {
      t.RequestHeld = true;
      // Set before the status check, so that a return from there still leads zlaMainThread to
      // answer the application.
      zlaSetBlockState(b, zslCONN_REPLY_OWED);
      ++t.Requests;
      xcsRC result = zlaCheckStatus(a, b, compCode, reason);
      if (result != 0) return result;
      result = zlaProcessMessage(a, b, request, compCode, reason);
      // Once the reply is no longer owed, the request is no longer this thread's to delete.
      if ((zlaBlockState(b) & zslCONN_REPLY_OWED) == 0) t.RequestHeld = false;
      // Runs at requests 100, 200 and so on, so that a busy connection that never times out is
      // checked too. On failure the loop is not left at once: the next receive polls with no wait,
      // and if it finds nothing and the check fails again, the thread ends.
      if (!zutIsStop(result) && t.Requests % kHealthEvery == 0 &&
          zlaPerformHealthCheck(a, b, 0) != 0) {
        t.Timeout = 0;
        result = 0;
      }
      if (result != 0) return result;
      // Reusable without ending means the block may be offered to another application. The request
      // that comes back is handled as pending on the next round, without a receive.
      if ((zlaBlockState(b) & (zslCONN_REUSABLE | zslCONN_ENDING)) == zslCONN_REUSABLE) {
        u32 gotNew = 0;
        void* next = nullptr;
        result = zlaReuseConnection(a, b, &next, &gotNew);
        if (result != 0) return result;
        if (gotNew == 0) return 0;
        pending = next;
        t.Timeout = t.SavedTimeout;
      }
    } else if (rc == zrcC_E_TIMEOUT || rc == zrcC_E_SHUTDOWN) {
      if (zlaPerformHealthCheck(a, b, rc == zrcC_E_TIMEOUT ? 1 : 0) != 0) {
        // One more immediate poll, then the thread ends.
        if (t.Timeout != 0) {
          t.Timeout = 0;
          continue;
        }
        return 0;
      }
      const xcsRC s = zlaCheckStatus(a, b, compCode, reason);
      // Both processes are there and the queue manager goes on, so this was just an idle
      // heartbeat.
      if (s == 0) continue;
      t.Timeout = 1;
      if (rc == zrcC_E_TIMEOUT) {
        zcpShutdownPipe(b->ConnectionPipe, nullptr);
        return s;
      }
      return s;
    } else if (rc == zrcC_E_INVALID_HANDLE) {
      const xcsRC s = zlaCheckStatus(a, b, compCode, reason);
      return s != 0 ? s : xecSTOP;
    } else {
      zlaReport(rc, fn29::zlaMainThread, 40);
      return zapE_UNEXPECTED_ERROR;
    }
  }
  return 0;
}

}  // namespace

// Sets things up step by step, runs the request loop and leaves through the label "end". Each step
// records what it acquired in a flag or a ThreadResources bit, and the clean-up undoes just those,
// so a failure at any point can jump there.
XCS_API xcsRC zlaMainThread(ZXAC* block, void* firstRequest) {
  XTR_FUNCTION(fn29::zlaMainThread);
  ThreadRun t;
  t.Block = block;
  // Kept so that the pointer can be put back before t goes out of scope.
  ThreadRun* outer = current;
  current = &t;
  ZXAB* a = pAgentAnchor;
  const bool multi = a->MultiThreaded != 0;
  xcsRC result = 0;
  u32 compCode = 2, reason = VKRC_UNEXPECTED_ERROR;
  bool recoverySet = false;
  bool destructorSet = false;
  sigjmp_buf recovery;

  HSUBPOOL pool = hPool, ipcc = hPoolIpcc;
  xcsRC rc = xcsInitialize(xcsSCOPE_BY_HANDLE, kJoinAttributes, nullptr, nullptr, &pool);
  // Being joined already is as good as joining now.
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  if (rc == 0) {
    rc = xcsInitialize(xcsSCOPE_BY_HANDLE, kJoinAttributes, nullptr, nullptr, &ipcc);
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
  }
  if (rc != 0) {
    result = zlaReport(rc, fn29::zlaMainThread, 10);
  } else {
    t.Joined = true;
  }
  if (result == 0) {
    // Returns 0 when called directly and non-zero when a signal jumps back here; the 1 makes that
    // jump restore the signal mask as well. The buffer lies in this frame, so recovery has to be
    // unset before the function returns.
    if (sigsetjmp(recovery, 1) != 0) {
      // A synchronous signal of this thread.
      recoverySet = false;
      compCode = 2;
      reason = VKRC_UNEXPECTED_ERROR;
      result = xecSTOP;
      goto end;
    }
    rc = xcsErrorRecovery(recovery);
    if (rc != 0) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "ACD", block, sizeof *block);
      zlaReport(rc, fn29::zlaMainThread, 11, chain);
      result = xecSTOP;
      goto end;
    }
    recoverySet = true;
    // A failed registration is tolerated: the thread runs without a destructor, and the flag keeps
    // the end from unregistering one.
    destructorSet = xcsRegisterDestructor(destructor, kDestructorRm, block, nullptr) == 0;
    std::atomic_ref<u32>(block->State).store(zslCONN_IN_USE, std::memory_order_release);
    block->ThreadResources = 0;
    block->ThreadId = zutQueryThreadId();
    block->ThreadResult = 0;
    // The block's context image gets the same values as the thread's private context.
    // zlaReuseConnection reads the option flags from the image.
    block->Context = KernelContextImage{};
    block->Context.Subpool = hPool;
    block->Context.DataThreadBlockHandle = NULL_HSHMEMB;
    block->Context.ContextFlags = kContextOptions;
    block->Context.LoadSubpool = hPoolIpcc;
    t.Context.Subpool = hPool;
    t.Context.DataThreadBlockHandle = NULL_HSHMEMB;
    t.Context.ContextFlags = kContextOptions;
    t.Context.LoadSubpool = hPoolIpcc;
    kpiInitialise(&t.Context, &compCode, &reason);
    if (compCode != 0) {
      if (reason != 0 && !zutAlreadyReported(reason)) zlaReport(reason, fn29::zlaMainThread, 20);
      result = xecSTOP;
      goto end;
    }
    block->ThreadResources |= zslCONNRES_KERNEL;
    if (multi) {
      rc = zcpAttachPipe(hPoolIpcc, nullptr, block->ConnectionPipe, zcpRESPONDER, &t.Pipe, -1, 1);
      // The connection pipe is already gone, so the thread ends normally and nothing is reported.
      if (rc == zrcC_E_INVALID_HANDLE) {
        result = 0;
        goto end;
      }
      if (rc != 0) {
        zlaReport(rc, fn29::zlaMainThread, 30);
        result = zapE_UNEXPECTED_ERROR;
        goto end;
      }
      t.Attached = true;
      block->ThreadResources |= zslCONNRES_PIPE;
    } else {
      t.Pipe = zlaAgentPipe;
    }
    t.Timeout = t.SavedTimeout = zlaHeartbeat();
    // Test builds: the block goes straight to the free chain, as after a
    // disconnect that allows reuse whose application has finished, so
    // that the hand-out of a waiting block can be tested on its own.
    if (XCS_FAULT("agent-park-block") == XCS_FAULT_FAIL && firstRequest == nullptr) {
      block->ControllerFlags |= zslCONNCTL_FINISHED;
      u32 gotNew = 0;
      result = zlaReuseConnection(a, block, &firstRequest, &gotNew);
      if (result != 0 || gotNew == 0) goto end;
      t.RequestHeld = false;
    }
    result = requestLoop(t, firstRequest, &compCode, &reason);
  }
end:
  zlaSetBlockState(block, zslCONN_ENDING);
  if (zutIsStop(result)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "AgentAnchor", a, sizeof *a);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "ACD", block, sizeof *block);
    xcsPDCR(fn29::zlaMainThread, 50, xecF_E_UNEXPECTED_RC, xcsMakeInserts(result), chain, 0);
  }
  if (recoverySet) {
    rc = xcsUnsetErrorRecovery();
    if (rc != 0) zlaReport(rc, fn29::zlaMainThread, 60);
  }
  // Must come before the detach, since the reply needs the pipe. After a stop code no reply is
  // sent and a held request is just deleted.
  if ((zlaBlockState(block) & zslCONN_REPLY_OWED) != 0 && !zutIsStop(result) && t.Pipe != nullptr) {
    rc = zlaSendErrorReply(block, compCode, reason);
    if (rc != 0) {
      zlaReport(rc, fn29::zlaMainThread, 70);
      result = xecSTOP;
    }
  } else if (t.RequestHeld && t.Pipe != nullptr) {
    zcpDeleteMessage(t.Pipe, zcpRESPONDER);
    t.RequestHeld = false;
  }
  if (t.Attached) {
    zcpDetachPipe(t.Pipe, zcpRESPONDER, 1);
    t.Pipe = nullptr;
    block->ThreadResources &= ~zslCONNRES_PIPE;
  }
  if ((zlaBlockState(block) & zslCONN_RESET_BATON) != 0 && !multi && !zutIsStop(result)) {
    rc = zcpResetBaton(a->AgentPipe, 0);
    if (rc != 0) zlaReport(rc, fn29::zlaMainThread, 95);
  }
  if ((block->ThreadResources & zslCONNRES_KERNEL) != 0) {
    // A connection its application never ended ends here, its unit of
    // work with it; then the entry layer's records of the thread go.
    HQC connection = t.Context.EntryConnection != nullptr ? t.Context.EntryConnection->KernelConnection
                                                          : NULL_HQC;
    u32 cc = 0, rs = 0;
    kpiTerminate(&t.Context, &connection, &cc, &rs);
    t.Context.EntryConnection = nullptr;
    zsqTerminate();
    block->ThreadResources &= ~zslCONNRES_KERNEL;
  }
  // Unregistered before the accounting below. Otherwise the destructor could run after it, lower
  // ConnectionCount a second time and count a normal end as a lost thread.
  if (destructorSet) xcsUnregisterDestructor(destructor, kDestructorRm, block, 0);
  if (t.Joined) {
    zlaAnchorLock lock;
    if (lock.rc() == 0) {
      zlaSetBlockState(block, zslCONN_ENDED);
      if (zutIsStop(result)) markAgent();
      // The test keeps the count from going below zero.
      if (a->ConnectionCount > 0) a->ConnectionCount -= 1;
      a->ThreadsEnded += 1;
    } else {
      zlaReport(lock.rc(), fn29::zlaMainThread, 105);
      zlaSetBlockState(block, zslCONN_ENDED | zslCONN_ABNORMAL);
      a->ThreadsLost += 1;
      markAgent();
    }
    block->IdHandles[0] = NULL_IDHDL;
    block->IdHandles[1] = NULL_IDHDL;
    rc = lock.release();
    if (rc != 0) zlaReport(rc, fn29::zlaMainThread, 110);
  }
  block->ThreadResult = result;
  // Only the threads of a multi-threaded agent detach, in the reverse order of joining. A
  // single-threaded agent ran the connection on its main thread, which stays joined afterwards.
  if (t.Joined && multi) {
    xcsTerminate(hPoolIpcc, xcsTERM_DETACH);
    xcsTerminate(hPool, xcsTERM_DETACH);
  }
  current = outer;
  XTR_RETURN(result);
}
