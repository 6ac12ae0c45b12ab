// A second process on a queue image that the queue image tests built:
//   aqimage_peer <queue manager> <shared block> <op> <entry>
// ops: search (for the message whose MsgId starts with 0x51: its code, its
// index and the data length of its details in Result[0..2]), putlast (the
// last message, number 2, of group 21: its code in Result[0]).
// Exit 0 when the op ran, 2 on bad arguments or a world that cannot be
// reached.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "queueimage_support.h"

using namespace qftest;

int main(int argc, char** argv) {
  cattest::QMgr qm;
  PeerStart start;
  if (!startPeer(qm, argc, argv, &start) || aqipGData == nullptr) return 2;
  const auto& [w, td, op, i, e] = start;
  if (op == "search") {
    imgtest::Descriptor d;
    d.id(vkmd::MsgId, 0x51);
    u32 index = 0, length = 0;
    w->Result[0] = runOp(td, e, [&](aqipThread* ctx) {
      xcsRC rc = aqhCheckMsgChains(ctx, d.Bytes, nullptr, 0, aqmo::MsgId, aqhREPORT_ANY, &index,
                                   nullptr);
      if (rc == 0) {
        const AQHSPC* s = imgtest::spaceOf(ctx, index);
        length = aqhTableEntry(ctx->MsgTable, s->TableEntry)->Details.DataLength;
      }
      return rc;
    });
    w->Result[1] = index;
    w->Result[2] = length;
  } else if (op == "putlast") {
    imgtest::Msg m;
    imgtest::setId(m.GroupId, 21);
    m.SeqNumber = 2;
    m.Flags = aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP;
    w->Result[0] = runOp(td, e, [&](aqipThread* ctx) { return imgtest::put(ctx, e, m); });
  } else {
    return 2;
  }
  adhTerminate(td);
  return 0;
}
