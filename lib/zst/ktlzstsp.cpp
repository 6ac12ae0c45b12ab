// Service-provider entries that do their work in the library: the
// connection's subpool (lpiQueryHpool).  Conversion asks for it with any
// handle, 0 and made-up ones included, and gets the mini subpool then, so
// that conversion works without a queue manager.
#include "zst.h"

XCS_API void lpiQueryHpool(VKHCONN hconn, HSUBPOOL* hpool, VKLONG* compCode, VKLONG* reason) {
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  *hpool = xcsIC_MINI_SUBPOOL;
  if (zstVerifyPCD(hconn) != 0) {
    *compCode = VKCC_FAILED;
    *reason = VKRC_HCONN_ERROR;
    return;
  }
  PCD* pcd = zstCurrentPCD(&CLIASAnchor);
  if (pcd == nullptr) {
    *compCode = VKCC_FAILED;
    *reason = VKRC_HCONN_ERROR;
    return;
  }
  if ((pcd->State & zstPCD_BROKEN) != 0) {
    *compCode = VKCC_FAILED;
    *reason = VKRC_CONNECTION_BROKEN;
    return;
  }
  // A descriptor whose connect has not given it a subpool yet has none.
  if (!xcsSameSubpool(pcd->Subpool, xcsIC_NULL_SUBPOOL)) *hpool = pcd->Subpool;
}
