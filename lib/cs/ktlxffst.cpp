// First-failure records.
// PLACEHOLDER: records are not written until this unit is built; the dump
// chain is built and consumed as the real writer will.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"

XCS_API xcsRC xcsBuildDumpPtr(DumpChain** chain, u16 option, const char* name,
                              const void* address, u16 length) {
  if (option == xcsDUMP_FREE) {
    free(*chain);
    *chain = nullptr;
    return 0;
  }
  if (option == xcsDUMP_START || *chain == nullptr) {
    free(*chain);
    *chain = static_cast<DumpChain*>(calloc(1, sizeof(DumpChain)));
    if (*chain == nullptr) return xecS_E_NONE;
  }
  DumpChain* c = *chain;
  if (c->Count >= xcsDUMP_MAX_AREAS) return xecF_E_FAIL;
  c->Areas[c->Count++] = DumpTriplet{name, address, length};
  return 0;
}

XCS_API xcsRC xcsPDCR(u16, u16, u32, u32, XMSA, DumpChain* chain, u16) {
  free(chain);
  return 0;
}

XCS_API xcsRC xcsPDCRS(u32, u32, const XMSA*, ...) { return 0; }

XCS_API int xihQueryProgramName(char*, u16) { return -1; }

void xcsRecordSystemError(u16 component, u16 function, u32 probe, int err, const char* call) {
  char text[64];
  char comment[128];
  xcsStrerror(err, text, sizeof text);
  snprintf(comment, sizeof comment, "'%.50s' from %.20s.", text, call);
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(err), 0, comment), nullptr, 0);
}

void xcsRecordUnexpectedRC(u16 component, u16 function, u32 probe, xcsRC received) {
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(received), nullptr,
          0);
}
