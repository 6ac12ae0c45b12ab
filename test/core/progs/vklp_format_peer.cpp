// The log archive program's side of the format exchange, for the tests:
// serves format requests from a queue through format_extent and answers
// each on the reply queue the request names, until a stop message.
//   vklp_format_peer <subpool> <format queue name> <log path>
// The test's "HMEMSET" holds the logger anchor and its control block.
#include <cstring>

#include "vklpcb.h"

int main(int argc, char** argv) {
  if (argc != 4 || !vklpSetOwnLog("", "", nullptr, argv[3])) return 2;
  void* anchor = nullptr;
  if (hosInitialise(argv[1], nullptr, hosMODE_CONNECT, 0, &anchor) != 0) return 3;
  vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
  auto* cb = static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock));
  vkloQueueHandle own;
  int status = cb == nullptr || vklooque(&own, argv[2], 0) != 0 ? 4 : 0;
  while (status == 0) {
    vklpArchiveMessage m;
    m.Size = vklpARCHIVE_TEXT;
    if (vklorque2(&own, reinterpret_cast<vkloMessage*>(&m), vkloRQ_BY_PRIORITY, -1) != 0) {
      status = 5;
      break;
    }
    if (m.Type == vklpMSG_STOP) break;
    if (m.Type == vklpMSG_FORMAT) format_extent(cb, reinterpret_cast<vklpFormatMessage*>(&m));
    vkloQueueHandle reply;
    if (vklooque(&reply, m.ReplyQueue, 1) == 0) {
      vklowque(&reply, reinterpret_cast<vkloMessage*>(&m), 0);
      vklocque(&reply);
    }
  }
  hosTerminate(anchor, hosMODE_CONNECT);
  return status;
}
