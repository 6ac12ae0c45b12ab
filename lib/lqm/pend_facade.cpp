// Stand-ins that let the facade link until the units that own these calls
// land: each answers lrcE_UNEXPECTED_ERROR, except the start, stop and
// repair calls, which have nothing to do.  Deleted once the owners' code
// is in.
#include "aoc.h"
#include "aqm.h"
#include "atm.h"
#include "zutrc.h"

XCS_API xcsRC aocStartDAP(ThreadData*, u32, const char*, u32* started) {
  if (started != nullptr) *started = 0;
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aocStopDAP(ThreadData*, u32, u32) { return 0; }
XCS_API xcsRC aocLoadCatalogue(ThreadData*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aocConfigure(ThreadData*, const void*, const char*, const void*) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aocDeconfigure(ThreadData*, const char*, const char*) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aocCreateObject(ThreadData*, const void*, u32, const void*, LQH**, u32) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aocDeleteObject(ThreadData*, LQH*, u32) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aocCreateSpecialObject(ThreadData*, u32, const void*) {
  return lrcE_UNEXPECTED_ERROR;
}


