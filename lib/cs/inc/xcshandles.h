// Handles shared by every component.  Handles are plain words passed by
// value: they hold segment ids and offsets, never addresses, so the same
// handle means the same object in every process.
//
//   HSUBPOOL  {Kind, Offset, Attributes, Shmid}           16 bytes
//   HSHMEMS   {Valid, Offset, Shmid, HSUBPOOL}            28 bytes
//   HSHMEMB   {Offset, Shmid, HSHMEMS}                    36 bytes
//   HQC       {QCNumber, Offset, HSHMEMB}                 44 bytes
//   HQCB = HSHMEMB; HMTX and HEV have the layout of HQC.
//   IDHDL     one 32-bit word.
#pragma once

#include "xcsbase.h"

// Subpool kinds (first word of HSUBPOOL).
inline constexpr u32 xcsSUBPOOL_KIND_NONE = 0;
inline constexpr u32 xcsSUBPOOL_KIND_SYSTEM = 1;
inline constexpr u32 xcsSUBPOOL_KIND_MINI = 2;
inline constexpr u32 xcsSUBPOOL_KIND_SHARED = 3;

struct HSUBPOOL {
  u32 Kind;
  u32 Offset;  // offset of the subpool control block in its set
  u32 Attributes;
  i32 Shmid;  // first extent of the subpool's "SUBPOOL" set
};
static_assert(sizeof(HSUBPOOL) == 16);

struct HSHMEMS {
  u32 Valid;
  u32 Offset;
  i32 Shmid;
  HSUBPOOL Subpool;
};
static_assert(sizeof(HSHMEMS) == 28);

struct HSHMEMB {
  u32 Offset;
  i32 Shmid;
  HSHMEMS Set;
};
static_assert(sizeof(HSHMEMB) == 36);

struct HQC {
  i32 QCNumber;
  u32 Offset;
  HSHMEMB Extent;
};
static_assert(sizeof(HQC) == 44);

using HQCB = HSHMEMB;
using HMTX = HQC;
using HEV = HQC;
using IDHDL = u32;

XCS_DATA const HSUBPOOL xcsIC_NULL_SUBPOOL;
XCS_DATA const HSUBPOOL xcsIC_SYSTEM_SUBPOOL;
XCS_DATA const HSUBPOOL xcsIC_MINI_SUBPOOL;
XCS_DATA const HSHMEMS NULL_HSHMEMS;
XCS_DATA const HSHMEMB NULL_HSHMEMB;
XCS_DATA const HQC NULL_HQC;
XCS_DATA const HQCB NULL_HQCB;
XCS_DATA const HMTX NULL_HMTX;
XCS_DATA const HEV NULL_HEV;
XCS_DATA const IDHDL NULL_IDHDL;

inline bool xcsSameSubpool(const HSUBPOOL& a, const HSUBPOOL& b) {
  return a.Kind == b.Kind && a.Offset == b.Offset && a.Shmid == b.Shmid;
}
