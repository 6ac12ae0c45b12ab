// The data-file address ADHA: how the queue layer and the catalogue name a
// data file to the data-file layer (adh.h).  A header of its own because
// the session area keeps one (the catalogue index file's, zsl.h, as an
// opaque block of the same size).
#pragma once

#include <cstddef>

#include "xcshandles.h"
#include "zsl.h"

// The data-file address, built by the caller.
//
//    0 EyeCatcher "ADHA"   4 Version (1)        8 Reserved
//   12 FileName[129]     141 BaseDirectory[129] 272 FileId[2]
//  280 QCell (NULL_HQC)  (324 bytes)
struct ADHA {
  char EyeCatcher[4];
  u32 Version;
  u32 Reserved;
  char FileName[129];       // relative to the base directory, NUL-terminated
  char BaseDirectory[129];  // empty: the data location of ADIG
  u32 FileId[2];            // the owning object's identifier: the key of the open file
  HQC QCell;
};
static_assert(sizeof(ADHA) == 324);
static_assert(offsetof(ADHA, BaseDirectory) == 141);
static_assert(offsetof(ADHA, FileId) == 272);

// The address kept in a shared block that lays it out as an opaque
// ZSLFileAddress (the session area's catalogue file).
static_assert(sizeof(ZSLFileAddress) == sizeof(ADHA) && alignof(ZSLFileAddress) >= alignof(ADHA));
inline ADHA* adhaOf(ZSLFileAddress* block) { return reinterpret_cast<ADHA*>(block->Bytes); }
