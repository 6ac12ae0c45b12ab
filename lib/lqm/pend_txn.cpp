// Stand-ins for the log manager's space and oldest-transaction calls until
// its write path is in: nothing is reserved, so nothing is given back, and
// the restart point is not moved.
#include "atmint.h"

XCS_API xcsRC almReleaseSpace(KernelCallerContext*, HQC, u32) { return 0; }
XCS_API xcsRC almReleaseSpaceHdl(KernelCallerContext*, HQC) { return 0; }
XCS_API xcsRC almSetOldestTranLSN(KernelCallerContext*, LSN) { return 0; }
