// The data layer's facade to the recovery log: writing a record for a
// component that does not build log-record headers itself (the XA
// transaction manager).
#include <cstring>

#include "alm.h"
#include "api.h"
#include "arc.h"
#include "tmx.h"
#include "xcs.h"

XCS_API xcsRC apiWriteLogRecord(KernelCallerContext* context, u32 rmid, u32 type, const XID* xid,
                                u32 options, u32 partCount, const void* const* parts,
                                const u32* lengths) {
  XTR_FUNCTION(fn03::apiWriteLogRecord);
  if (labpSessionAnchor == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  if (xid != nullptr && (xid->gtrid_length < 0 || xid->gtrid_length > tmsMAXGTRIDSIZE ||
                         xid->bqual_length < 0 || xid->bqual_length > tmsMAXBQUALSIZE)) {
    xcsPDCR(fn03::apiWriteLogRecord, 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(static_cast<u32>(xid->gtrid_length),
                           static_cast<u32>(xid->bqual_length)),
            nullptr, 0);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  ALRH header;
  almSessionHeader(&header, rmid, type);
  if (xid != nullptr) tmiTranidOfXid(*xid, &header.Tranid);
  LSN lsn{};
  XTR_RETURN(almLogIt(context, &header, options & (almLOG_FORCE | almLOG_COUNT), partCount, parts,
                      lengths, 0, NULL_HQC, &lsn));
}
