// The data layer's facade: the calls that pass on to the local-transaction
// layer.  Only the transaction numbers that the XA transaction manager asks
// for are here yet, and until the transaction table numbers its units of
// work they come from this process: a counter, and no local transaction is
// ever known by an XA identity.
#include <atomic>

#include "api.h"
#include "xcs.h"

namespace {
#define XRC(name, value) constexpr xcsRC name = value;
#include "../cs/names/rc_arc.def"
#undef XRC

std::atomic<std::uint64_t> nextNumber{1};
}  // namespace

XCS_API xcsRC apiAllocateTranNum(KernelCallerContext*, u32* number) {
  XTR_FUNCTION(fn03::apiAllocateTranNum);
  const std::uint64_t n = nextNumber.fetch_add(1);
  number[0] = static_cast<u32>(n >> 32);
  number[1] = static_cast<u32>(n);
  XTR_RETURN(0u);
}

XCS_API xcsRC apiTranNumFromXTranid(KernelCallerContext*, const XTranid*, u32*) {
  XTR_FUNCTION(fn03::apiTranNumFromXTranid);
  XTR_RETURN(arcE_XAER_NOTA);
}
