// Basic types and build switches shared by every unit of the system.
//
// The common-services library is built twice from one source: threaded
// (libqmcommon_r, VKM_THREADED=1) and without threads (libqmcommon,
// VKM_THREADED=0).  Interface functions are exported with C linkage through
// XCS_API; everything else in the library stays hidden.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef VKM_THREADED
#define VKM_THREADED 1
#endif

#define XCS_API extern "C" __attribute__((visibility("default")))
#define XCS_DATA extern "C" __attribute__((visibility("default")))
// Marks the definition of exported data; linkage and visibility come from
// the XCS_DATA declaration in the header.
#define XCS_DATA_DEF

using xcsRC = std::uint32_t;  // return code: 0 success, top nibble severity

// Fixed-width aliases used in the interface tables.
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
