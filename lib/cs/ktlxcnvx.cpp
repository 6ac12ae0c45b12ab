// Coded character set table, types and locale.
// PLACEHOLDER: no conversion state is built yet; CCSID queries and
// conversions report that conversion is not initialised.
#include "xcsint.h"

XCS_API xcsRC xxxInitialize(void*) { return 0; }
XCS_API xcsRC xxxTerminate(void) { return 0; }

// Until the CCSID table is built no CCSID is known and nothing converts:
// callers take that as "no conversion state".
XCS_API xcsRC xcsQueryCCSIDType(u32, u32*) { return xecC_E_NOT_INIT; }
XCS_API xcsRC xcsConvertString(u32, u32, const char*, u32, char*, u32*, u32) {
  return xecC_E_NOT_INIT;
}
