// The agent's dispatch of XA requests (the letters ZX): one entry-layer
// call per XA request, answered with its XA reply.
//
// Pending: no call is made yet.  Every request is answered with the
// 20-byte error reply (the block's reply eyecatcher and code, CompCode 2,
// Reason 2195); the reply-owed bit is cleared and the connection goes on.
#include "zla.h"

XCS_API xcsRC zlaProcessXARequest(ZXAB*, ZXAC* block, void*, u32, u32) {
  const xcsRC rc = zlaSendErrorReply(block, 2, VKRC_UNEXPECTED_ERROR);
  return rc == 0 ? 0 : zlaReport(rc, fn29::zlaProcessMessage, 12);
}
