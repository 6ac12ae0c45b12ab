// The order in which a thread takes the locks of a lock table, watched in
// test builds (VKM_FAULT_INJECTION=1).
//
// A library that keeps a lock table numbers its locks by rank (1 to 63) and
// lets a thread take a lock only while every lock it holds has a lower or
// the same rank.  Before a thread asks for a ranked lock, xcsLockRankCheck
// looks at the ranks the thread holds: a higher one writes a first-failure
// record (probe 1; inserts: the rank asked for and the highest rank held;
// dumps: both and the mask of the ranks held), unless the request is one of
// the table's timed exceptions (xcsRANK_TIMED), which give up after a limit
// instead of waiting for a holder that may wait for this thread.  The
// caller goes on either way.  Once the lock is got, xcsLockRankTaken notes
// it by its address; xcsLockRankGiven drops that note when the lock goes
// back (a lock not noted is ignored).
//
// Builds without fault points watch nothing: the calls are empty.
#pragma once

#include <cstdint>

#include "xcsbase.h"
#include "xcsfault.h"

// A request that gives up after a limit (a timed exception of a table).
inline constexpr u32 xcsRANK_TIMED = 1;

#if VKM_FAULT_INJECTION
XCS_API void xcsLockRankCheck(u32 rank, u32 options);
XCS_API void xcsLockRankTaken(u32 rank, const void* lock);
XCS_API void xcsLockRankGiven(const void* lock);
// The ranks the calling thread holds, bit n for rank n.
XCS_API std::uint64_t xcsLockRanksHeld(void);
#else
inline void xcsLockRankCheck(u32, u32) {}
inline void xcsLockRankTaken(u32, const void*) {}
inline void xcsLockRankGiven(const void*) {}
inline std::uint64_t xcsLockRanksHeld(void) { return 0; }
#endif
