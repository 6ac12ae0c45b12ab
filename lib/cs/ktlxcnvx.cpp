// Coded character set table, types and locale.
// PLACEHOLDER: no conversion state is built yet.
#include "xcsint.h"

XCS_API xcsRC xxxInitialize(void*) { return 0; }
XCS_API xcsRC xxxTerminate(void) { return 0; }
