// The agent's dispatch of interface requests (the letters ZM): each verb
// through the kernel's verb entry layer, with "ZMSX" segments joined and a
// long get reply split.
//
// Pending: no verb is run yet.  Every request is answered with the 20-byte
// error reply (the block's reply eyecatcher and code, CompCode 2, Reason
// 2195); the reply-owed bit is cleared and the connection goes on.
#include "zla.h"

XCS_API xcsRC zlaProcessVKIRequest(ZXAB*, ZXAC* block, void*, u32* compCode, u32* reason) {
  *compCode = 2;
  *reason = VKRC_UNEXPECTED_ERROR;
  const xcsRC rc = zlaSendErrorReply(block, *compCode, *reason);
  return rc == 0 ? 0 : zlaReport(rc, fn29::zlaProcessMessage, 10);
}
