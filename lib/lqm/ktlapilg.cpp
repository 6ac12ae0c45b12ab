// The data layer's facade to the recovery log: writing a record for a
// component that does not build log-record headers itself (the XA
// transaction manager).  Until the log manager's write path is there,
// nothing is written and the log counts as not started.
#include "api.h"
#include "xcs.h"

namespace {
#define XRC(name, value) constexpr xcsRC name = value;
#include "../cs/names/rc_arc.def"
#undef XRC
}  // namespace

XCS_API xcsRC apiWriteLogRecord(KernelCallerContext*, u32, u32, const XID*, u32, u32,
                                const void* const*, const u32*) {
  XTR_FUNCTION(fn03::apiWriteLogRecord);
  XTR_RETURN(arcE_NOT_STARTED);
}
