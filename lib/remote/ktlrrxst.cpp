// The channel status table and the stop of every channel (rrx.h), as far
// as the control commands reach them while the channel code is not there:
// no work structure is ever attached to the table, and no channel has a
// status entry, so there is nothing to release and nothing to stop.
#include "rrx.h"

// There is no table to connect to: no work structure is attached.
XCS_API xcsRC rrxAccessStatusTable(u32, RWRK* work) {
  XTR_FUNCTION(fn20::rrxAccessStatusTable);
  work->StatusTable = nullptr;
  XTR_RETURN(rrcE_NOT_FOUND);
}

XCS_API xcsRC rrxReleaseStatusTable(RWRK* work) {
  XTR_FUNCTION(fn20::rrxReleaseStatusTable);
  work->StatusTable = nullptr;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC rrxStopAllChannels(const char* qmName, HSUBPOOL, VKHCONN hconn, u32 endType) {
  XTR_FUNCTION(fn20::rrxStopAllChannels);
  XTR_PARMS("QMgr(%s) Hconn(%d) EndType(%u)", qmName != nullptr ? qmName : "",
            static_cast<int>(hconn), endType);
  XTR_RETURN(xcsOK);
}
