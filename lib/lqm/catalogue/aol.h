// Object name lists: a caller's private list of 48-character object names
// of one type, built from the catalogue by generic name or by initiation
// queue, then read back.  The facade (api.h) is the only caller.
#pragma once

#include "aoc.h"

// The list "AOLH", in the caller's private memory until aolDeleteObjectList.
// Names is private too: Count names of 48 bytes, blank-padded as the
// catalogue stores them; null while the list holds none.  After a build by
// name it is sorted by aolCompareNames and holds no name twice; a build by
// initiation queue leaves the catalogue's scan order.
struct AOLH {
  char EyeCatcher[4];  // "AOLH"; '?' first once freed
  u32 ObjType;         // every name's type, and the look-ups' type filter
  i32 Count;
  i32 Capacity;
  char* Names;
};

// The names' order: their 48 bytes compared unsigned from the first; -1, 0
// or 1.  The sort's comparison.
XCS_API int aolCompareNames(const void* a, const void* b);

XCS_API xcsRC aolCreateObjectList(ThreadData* td, u32 objType, AOLH** list);
XCS_API xcsRC aolDeleteObjectList(ThreadData* td, AOLH* list);
// Adds the objects of the list's type named by name: an exact name, all
// blanks included, or a prefix and '*'.  The out count is the list's count
// whatever the outcome.  Takes and releases the catalogue lock itself.
XCS_API xcsRC aolBuildObjectList(ThreadData* td, AOLH* list, const char* name, i32* count);
// Replaces the list's names with the local queues whose initiation queue is
// initQName, and corrects that queue's triggerer count.  The caller holds
// the catalogue lock in mode 65.
XCS_API xcsRC aolBuildInitQObjectList(ThreadData* td, AOLH* list, const char* initQName,
                                      i32* count);
// Copies up to maximum names into buffer (neither may be null or 0 for a
// copy) and returns the list's type, count and array.  Always 0.
XCS_API xcsRC aolEnquireObjectList(ThreadData* td, AOLH* list, char* buffer, u32 maximum,
                                   u32* objType, i32* count, char** names);
