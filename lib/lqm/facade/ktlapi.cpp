// The data layer's facade: the calls that pass on to the local-transaction
// layer.  Only the transaction numbers that the XA transaction manager asks
// for are here yet.  Codes outside the pass-through set are recorded and
// become lrcE_UNEXPECTED_ERROR; a transaction the layer does not know by
// its identity stays arcE_XAER_NOTA.
#include "api.h"
#include "arc.h"
#include "atm.h"
#include "xcs.h"
#include "zutrc.h"

namespace {

xcsRC passed(xcsRC rc, decltype(fn03::apiAllocateTranNum) function) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

static_assert(sizeof(TranNum) == 2 * sizeof(u32));

// The number in the caller's two words, high word first, when rc is 0.
xcsRC handedOut(xcsRC rc, const TranNum& n, u32* number) {
  if (rc == 0) {
    number[0] = n.High;
    number[1] = n.Low;
  }
  return rc;
}
}  // namespace

XCS_API xcsRC apiAllocateTranNum(KernelCallerContext* context, u32* number) {
  XTR_FUNCTION(fn03::apiAllocateTranNum);
  TranNum n{};
  const xcsRC rc = passed(atmAllocTranNum(context, &n), fn03::apiAllocateTranNum);
  XTR_RETURN(handedOut(rc, n, number));
}

XCS_API xcsRC apiTranNumFromXTranid(KernelCallerContext* context, const XTranid* tranid,
                                    u32* number) {
  XTR_FUNCTION(fn03::apiTranNumFromXTranid);
  TranNum n{};
  const xcsRC rc = atmTranNumFromXTranid(context, tranid, &n);
  XTR_RETURN(rc == arcE_XAER_NOTA ? rc
                                  : handedOut(passed(rc, fn03::apiTranNumFromXTranid), n, number));
}
