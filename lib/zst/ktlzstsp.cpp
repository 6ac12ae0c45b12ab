// The service-provider entries that other components of the system call
// today: lpiQueryHpool, lpiSPIVKConnect and lpiSPIInq1 (lpi.h).
//
// lpiSPIVKConnect is connect with the caller's options.  lpiQueryHpool
// does its work here: it reads the subpool of the calling
// thread's descriptor, and of no other.  lpiSPIInq1 needs the
// service-provider slot of the binding, which the bindings do not serve
// yet: it answers like a verb on a handle no binding serves (2/2018, or
// 2/2009 for the thread's broken connection).
#include "lpi.h"
#include "zst.h"

XCS_API void lpiQueryHpool(VKHCONN Hconn, HSUBPOOL* Hpool, VKLONG* CompCode, VKLONG* Reason) {
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  *Hpool = xcsIC_MINI_SUBPOOL;
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_HCONN_ERROR;
    return;
  }
  const PCD* pcd = zstCurrentPCD(&CLIASAnchor);
  if (pcd->State & zstPCD_BROKEN) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_CONNECTION_BROKEN;
    return;
  }
  *Hpool = pcd->Subpool;
}

XCS_API void lpiSPIVKConnect(const char* QMgrName, LCNO* Lcno, VKCNO* Cno, VKHCONN* Hconn,
                             VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIVKConnect);
  zstVKConnect(QMgrName, Lcno, Cno, Hconn, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void lpiSPIInq1(VKHCONN Hconn, LOS* /*ObjectSelector*/, VKLONG /*SelectorCount*/,
                        const VKLONG* /*Selectors*/, VKLONG /*IntAttrCount*/,
                        VKLONG* /*IntAttrs*/, VKLONG /*CharAttrLength*/, VKCHAR* /*CharAttrs*/,
                        VKLONG* CompCode, VKLONG* Reason) {
  *CompCode = VKCC_FAILED;
  *Reason = VKRC_HCONN_ERROR;
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) == 0 &&
      (zstCurrentPCD(&CLIASAnchor)->State & zstPCD_BROKEN) != 0) {
    *Reason = VKRC_CONNECTION_BROKEN;
  }
}
