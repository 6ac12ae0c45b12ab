// First-failure records.
//
// A record is a text file <data root>/errors/KTL<last five digits of the
// pid>.<n>.FDC, normally n = 0, to which every record of the process is
// appended: a header box naming the place, process and return codes, the
// thread's function stack and trace history, and hex dumps of the areas
// the caller chose.  The same event also goes to the error log, the trace
// and the system log.
#pragma once

#include "xcstrace.h"

// A chain of up to 11 named dump areas, in private memory.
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

// Interface reason code of an assertion (not a common-services code).
inline constexpr xcsRC xcsVKRC_UNEXPECTED_ERROR = 2195;

// Records.  The chain given to xcsPDCR is always consumed.
XCS_API xcsRC xcsPDCR(u16 component, u16 function, u32 probe, u32 rc, XMSA inserts,
                      DumpChain* chain, u16 options);
// The same, named by the function's row alone (it knows its component).
template <u16 Component>
inline xcsRC xcsPDCR(xtrFnRow<Component> function, u32 probe, u32 rc, XMSA inserts,
                     DumpChain* chain, u16 options) {
  return xcsPDCR(Component, function.Index, probe, rc, inserts, chain, options);
}
// Pairs (const void* address, u32 length) follow, ending with a null address.
XCS_API xcsRC xcsPDCRS(u32 probe, u32 rc, const XMSA* inserts, ...);
XCS_API xcsRC xcsBuildDumpPtr(DumpChain** chain, u16 option, const char* name,
                              const void* address, u16 length);
XCS_API xcsRC xcsImpersonateThreadAndPDCR(u16 component, u16 function, u32 probe, u32 options);
XCS_API xcsRC xcsAssertCFailed(const char* text1, u32 number, const char* text2);
XCS_API void xcsAssertFailed(const char* text1, u32 number, const char* text2)
    __attribute__((noreturn));
XCS_API xcsRC xcsReportError(u16 component, u16 function, u32 probe, const char* fileName,
                             u16 options);

// Hex dump of an area to each descriptor that is not negative.
XCS_API void scfxfdu0(u32 length, const void* address, int fd1, int fd2);

// Process list: one section of at most 2048 bytes per process of /proc.
inline constexpr u32 xcsPROCESS_SECTION = 2048;
XCS_API void QuickDump(char** text);
XCS_API void FreeQuickDump(char** text);
// The process ids found in /proc (free() the array); 0, or 1 without /proc.
XCS_API int GenProcessList(int** pids, int* count);
// One process's section into buffer (xcsPROCESS_SECTION bytes); its length.
XCS_API int GetStatInfo(int pid, char* buffer);

XCS_API int xihQueryProgramName(char* buffer, u16 size);
XCS_API xcsRC getUname(u32 size, char* buffer);

// Debug log switched on from outside through the segment with key
// 0x94381200.
inline constexpr int xllDEBUG_LOG_KEY = static_cast<int>(0x94381200u);
XCS_API void xllFlogit(const char* format, ...) __attribute__((format(printf, 1, 2)));
XCS_API u32 xllFlogitSeqNumber(void);
