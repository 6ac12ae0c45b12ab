// The dynamic-registration module xaregmod_r (xaregmod without threads):
// the ax_reg and ax_unreg that outside resource managers which register
// themselves call, handed on to the interface library's entries.  The
// library loads the module once per process, before the first global unit
// of work of such a resource manager, and keeps it; VKStart only marks the
// module as one of the installation's.
#include "tms.h"
#include "xcs.h"

XCS_API int zstAXReg(i32 rmid, tmsXAXid* xid, i32 flags);
XCS_API int zstAXUnreg(i32 rmid, i32 flags);

extern "C" __attribute__((visibility("default"))) int ax_reg(int rmid, tmsXAXid* xid, long flags) {
  return zstAXReg(rmid, xid, static_cast<i32>(flags));
}

extern "C" __attribute__((visibility("default"))) int ax_unreg(int rmid, long flags) {
  return zstAXUnreg(rmid, static_cast<i32>(flags));
}

extern "C" __attribute__((visibility("default"))) void* VKStart(void) {
  return reinterpret_cast<void*>(&ax_reg);
}
