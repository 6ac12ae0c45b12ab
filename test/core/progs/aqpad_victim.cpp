// One change of a queue's or scratchpad's file or image in a process of its
// own, which dies where the test says (a fault point armed through
// VKM_FAULTS, or its own SIGKILL at the op's end), so that the next
// operation in the test's process repairs what it left.
//   aqpad_victim <queue manager> <shared block> <op> <entry> [arg]
// ops:
//   padcreate   a new scratchpad file for the entry
//   padwrite    a scratchpad write as its caller makes it: state 2, the slot
//               switch announced, then the slot's new contents ("new" at 0)
//   padswitched the same, then state 1 with the switch recorded; dies
//   link        the chain link of priority 0 set to the file offset arg,
//               announced as a pending link change; dies in state 2 or, with
//               a second word "committed", in state 1
//   attrs       an attribute update (the word at 444 set to arg)
//   put         a message of arg data bytes placed in the image as a put
//               places it, the depth copied first; dies before state 1
//   get         the oldest message of priority 0 removed as a get removes
//               it; dies in state 2 or, with "committed", in state 1
// Exit 0 when the op ran to its end, 2 on bad arguments or a world that
// cannot be reached; a victim that dies is killed by SIGKILL.
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "aqh.h"
#include "queuefile_support.h"
#include "queueimage_support.h"

using namespace qftest;

namespace {

void die() { raise(SIGKILL); }

void copyDepth(aqipThread* ctx, LQH* e) {
  constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                                aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};
  for (u32 i = 0; i < 6; ++i)
    ctx->Ctl->DepthCopy[i] = static_cast<i32>(aqWord(aqEntryAttrs(e), kCounters[i]));
}

}  // namespace

int main(int argc, char** argv) {
  cattest::QMgr qm;
  PeerStart start;
  if (!startPeer(qm, argc, argv, &start) || aqipGData == nullptr) return 2;
  const auto& [w, td, op, i, e] = start;
  const u32 arg = argc > 5 ? static_cast<u32>(strtoul(argv[5], nullptr, 0)) : 0;
  const bool committed = argc > 6 && std::string(argv[6]) == "committed";
  xcsRC rc = 0;
  if (op == "padcreate") {
    const ADHA a = fileAddress(e);
    rc = adhCreate(td, &a, adhCREATE_REPLACE, 0);
    aqipThread ctx;
    aqsInitContext(&ctx, td, e);
    if (rc == 0) rc = aqqCreateScratchPad(&ctx, e, aqEntryAttrs(e), 1);
  } else if (op == "padwrite" || op == "padswitched") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      AQLayerBlock* b = ctx->Block;
      b->OperationState = aqsSTATE_CHANGING;
      b->RecoveryFlags = 0x80000;
      ctx->Ctl->OpFlags = 0;
      u32 selector = 0;
      xcsRC r = aqqUpdateScratchPad(ctx, e, 0, arg, 0, 3, "new", &selector);
      if (r != 0 || op == "padwrite") return r;
      ctx->Ctl->OpIndex = arg * 16 + selector;
      b->OperationState = aqsSTATE_COMMITTED;
      die();
      return r;
    });
  } else if (op == "link") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      AQLayerBlock* b = ctx->Block;
      b->OperationState = aqsSTATE_CHANGING;
      b->RecoveryFlags = 0x80;  // the put's space, none claimed yet
      ctx->Ctl->OpIndex = 0;
      AQQPENDING* pl = aqqPending(ctx->Ctl);
      pl->Position = aqqCHAIN_OFFSET;
      pl->OldValue = aqqLINK_NONE;
      b->RecoveryFlags |= aqr::LinkPending;
      const u32 link[2] = {arg, 0};
      xcsRC r = aqpWriteData(ctx, e, aqpFILE | aqpFORCE, link, aqqCHAIN_OFFSET, sizeof link);
      if (committed) b->OperationState = aqsSTATE_COMMITTED;
      die();
      return r;
    });
  } else if (op == "attrs") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      u8 attrs[aocATTR_MAX];
      memcpy(attrs, aqEntryAttrs(e), sizeof attrs);
      aqSetWord(attrs, aqa::PriorityThreshold, arg);
      return aqqUpdateQAttrs(ctx, e, attrs);
    });
  } else if (op == "put") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      AQLayerBlock* b = ctx->Block;
      b->OperationState = aqsSTATE_CHANGING;
      copyDepth(ctx, e);
      b->RecoveryFlags = aqr::RestoreDepth;
      imgtest::Msg m;
      m.Length = arg;
      AQHSPC* head = nullptr;
      xcsRC r = aqhLocateSpace(ctx, e, 0, m.Length, &head);
      AQHMTE* t = nullptr;
      if (r == 0) aqhAllocMsg(ctx, head, &t);
      if (r == 0) {
        t->Details.DataLength = m.Length;
        head->Flags |= aqs::Persistent;
        r = aqhAddMsg(ctx, e, head, aqhact::Put);
      }
      if (r == 0) die();
      return r;
    });
  } else if (op == "get") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      AQLayerBlock* b = ctx->Block;
      AQHSPC* head = imgtest::spaceOf(ctx, ctx->Ctl->Chains[0].Oldest);
      if (head == nullptr) return xcsRC{arcE_BAD_PARAMETER};
      b->OperationState = aqsSTATE_CHANGING;
      copyDepth(ctx, e);
      b->RecoveryFlags = aqr::RestoreDepth | 0x100;
      ctx->Ctl->OpMsgIndex = head->Index;
      ctx->Ctl->OpCode = 0;
      xcsRC r = aqhRemoveMsg(ctx, e, head, aqhact::Get);
      if (committed) b->OperationState = aqsSTATE_COMMITTED;
      if (r == 0) die();
      return r;
    });
  } else {
    return 2;
  }
  printf("%08X\n", rc);
  w->Result[i] = rc;
  adhTerminate(td);
  return 0;
}
