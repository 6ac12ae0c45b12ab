// The object authority interface as the catalogue calls it.  A null or
// empty component name means every component of the authorisation service.
#pragma once

#include "aoc.h"

// The authority context "ZED " of an entity (version 1): the creator's
// 12-character user identifier and ten further words.
struct ZED {
  char EyeCatcher[4];  // "ZED "
  u32 Version;         // 1
  char UserId[12];
  u32 Words[10];
};
static_assert(sizeof(ZED) == 60);

XCS_API xcsRC gpiSetInitAuthority(ThreadData* td, const char* component, const ZED* entity,
                                  u32 entityType, const char* objectName, u32 objectType);
XCS_API xcsRC gpiDeleteObjectAuthority(ThreadData* td, const char* component,
                                       const char* objectName, u32 objectType);
