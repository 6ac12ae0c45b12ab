// Dynamic registration of outside resource managers (ax_reg, ax_unreg).
//
// Pending: no connection can be XA-open yet, so every registration is
// out of protocol: TMER_PROTO.
#include "tms.h"
#include "zst.h"

namespace {
constexpr int kTMER_PROTO = -3;
}

XCS_API int zstAXReg(i32, tmsXAXid*, i32) { return kTMER_PROTO; }
XCS_API int zstAXUnreg(i32, i32) { return kTMER_PROTO; }
