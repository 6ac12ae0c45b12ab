// The handles that name blocks of "HMEMSET" and the logger's first-failure
// records, on which the anchors' start-up and lifecycle are built.
#include <cerrno>
#include <cstring>

#include "vklpcb.h"

VKL_INTERNAL void* vklpResolve(const HSHMEMB* handle) {
  if (handle == nullptr || memcmp(handle, &NULL_HSHMEMB, sizeof *handle) == 0) return nullptr;
  void* p = nullptr;
  HSHMEMB h = *handle;
  if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) return nullptr;
  return static_cast<char*>(p) + sizeof(HSHMEMB);
}

VKL_INTERNAL HSHMEMB vklpHandleOf(const void* block) {
  HSHMEMB h;
  memcpy(&h, static_cast<const char*>(block) - sizeof(HSHMEMB), sizeof h);
  return h;
}

VKL_INTERNAL u32 vklperrDump(fn11::Row function, u32 probe, u32 rc, DumpChain* chain) {
  XTR_FUNCTION(fn11::vklperrDump);
  const int lastErrno = errno;
  xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND,
                  "Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno);
  xcsPDCR(function, probe, rc, xcsMakeInserts(rc), chain, 0);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklperr(fn11::Row function, u32 probe, u32 rc) {
  return vklperrDump(function, probe, rc, nullptr);
}
