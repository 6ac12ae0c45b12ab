// First-failure records.
#pragma once

#include "xcstrace.h"

// A chain of up to 11 named dump areas.
inline constexpr u32 xcsDUMP_MAX_AREAS = 11;
struct DumpTriplet {
  const char* Name;
  const void* Address;
  u32 Length;  // taken as 16 bits
};
struct DumpChain {
  u32 Count;
  DumpTriplet Areas[xcsDUMP_MAX_AREAS];
};

// xcsBuildDumpPtr options.
inline constexpr u16 xcsDUMP_FREE = 0;
inline constexpr u16 xcsDUMP_START = 1;
inline constexpr u16 xcsDUMP_APPEND = 2;

XCS_API xcsRC xcsPDCR(u16 component, u16 function, u32 probe, u32 rc, XMSA inserts,
                      DumpChain* chain, u16 options);
XCS_API xcsRC xcsPDCRS(u32 probe, u32 rc, const XMSA* inserts, ...);
XCS_API xcsRC xcsBuildDumpPtr(DumpChain** chain, u16 option, const char* name,
                              const void* address, u16 length);
XCS_API int xihQueryProgramName(char* buffer, u16 size);
