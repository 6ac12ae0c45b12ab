// Service module: an optional shared object outside the system, named by
// the environment variable "KTL_SERVICE_MODULE" ("_r" appended in the
// threaded build).  It is told of start-up and shutdown and may take over
// trace and first-failure output.  The library binds only the three exports
// below, each optional, and ignores their results except ServiceTrace's
// answer bits.  No entry point ("VKStart") is asked of the module.
#pragma once

#include "xcstrace.h"

// ServiceInitTerm flags; several are added in one call.
inline constexpr u32 xcsSVC_PROCESS_START = 1;   // the process starts
inline constexpr u32 xcsSVC_CONNECT = 2;         // a subpool connection starts
inline constexpr u32 xcsSVC_THREAD_START = 4;    // the calling thread starts
inline constexpr u32 xcsSVC_PRIVATE_END = 8;     // the private services end
inline constexpr u32 xcsSVC_DISCONNECT = 16;     // a subpool connection ends
inline constexpr u32 xcsSVC_THREAD_END = 32;     // the calling thread ends

// ServiceTrace answer bits.
inline constexpr u32 xcsSVC_TRACE_HANDLED = 0x1;   // no trace-file record
inline constexpr u32 xcsSVC_TRACE_HOOK_OFF = 0x2;  // stop calling the hook
inline constexpr u32 xcsSVC_TRACE_RECHECK = 0x4;   // re-read the trace status
inline constexpr u32 xcsSVC_TRACE_PDCR = 0x8;      // write a first-failure record

// The subpool argument is the subpool control block, or NULL for the
// private and client subpools and for the end of the private services.
extern "C" {
typedef void xcsServiceInitTermFn(void* subpool, XIHT* thread, u32 flags);
typedef u32 xcsServiceTraceFn(u16 component, u16 function, u16 value, u32 event, u32 word1,
                              u32 word2, u32 word3, XIHT* thread);
typedef void xcsServicePDCRFn(u16 component, u16 function, u32 probe, u32 rc, XMSA inserts,
                              void* chain, u16 options, XIHT* thread);
}
