// The agent's dispatch of service-provider requests (the letters ZV): one
// entry-layer call per request, its results written straight into the
// reply.
//
// Pending: no call is made yet.  Every request is answered with the
// 20-byte error reply (the block's reply eyecatcher and code, CompCode 2,
// Reason 2195); the reply-owed bit is cleared and the connection goes on.
#include "zla.h"

XCS_API xcsRC zlaProcessSPIRequest(ZXAB*, ZXAC* block, void*, u32, u32) {
  const xcsRC rc = zlaSendErrorReply(block, 2, VKRC_UNEXPECTED_ERROR);
  return rc == 0 ? 0 : zlaReport(rc, fn29::zlaProcessMessage, 11);
}
