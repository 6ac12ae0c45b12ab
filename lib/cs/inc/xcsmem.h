// Tagged private memory and pointer checks.
//
// Every private block carries a 16-byte head and an identical 16-byte tail:
//   offset 0  tag "XSPG" ('?' first once freed or found damaged)
//          4  u16 state: 0 in use, 1 freed, 2 damaged
//          6  u16 component of the caller
//          8  u32 function of the caller
//         12  u32 length of the caller's area
// The caller's area starts 16 bytes after the head; the tail follows it.
#pragma once

#include "xcsbase.h"
#include "xcsfn.h"

struct xcsMemTag {
  char Tag[4];
  u16 State;
  u16 Component;
  u32 Function;
  u32 Length;
};
static_assert(sizeof(xcsMemTag) == 16);

inline constexpr u16 xcsMEM_IN_USE = 0;
inline constexpr u16 xcsMEM_FREED = 1;
inline constexpr u16 xcsMEM_DAMAGED = 2;

// Access bits of xcsCheckPointer.
inline constexpr u16 xcsACCESS_READ = 0x1;
inline constexpr u16 xcsACCESS_WRITE = 0x2;
inline constexpr u16 xcsACCESS_WRITE_ALT = 0x4;

XCS_API xcsRC xcsGetMem(u16 component, u32 function, u32 length, u16 options, void** pointer);
template <u16 Component>
inline xcsRC xcsGetMem(xtrFnRow<Component> function, u32 length, u16 options, void** pointer) {
  return xcsGetMem(Component, function.Index, length, options, pointer);
}
XCS_API xcsRC xcsFreeMem(u16 component, void* pointer);
XCS_API xcsRC xcsReallocMem(u16 component, u32 function, u32 length, u32 options,
                            void** pointer);
XCS_API xcsRC xcsCheckPointer(const void* address, i32 length, u16 access);
