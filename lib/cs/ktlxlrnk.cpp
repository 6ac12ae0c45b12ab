// The lock-order watch of test builds (see inc/xcslockrank.h): each thread
// notes the ranked locks it holds in storage of its own, so the watch takes
// no lock and allocates nothing.  Locks beyond the room of the note are not
// watched.
#include "xcslockrank.h"

#if VKM_FAULT_INJECTION

#include "xcsffst.h"
#include "xcsint.h"

namespace {

constexpr u32 kRanks = 64;
constexpr u32 kRoom = 64;

struct HeldLock {
  const void* Lock;
  u32 Rank;
};
struct Held {
  u32 Count = 0;
  // Set while a record of the watch is written: the record's own locks are
  // not looked at again.
  bool Recording = false;
  HeldLock Locks[kRoom] = {};
};
thread_local Held held;

std::uint64_t mask() {
  std::uint64_t m = 0;
  for (u32 i = 0; i < held.Count; ++i) m |= std::uint64_t{1} << held.Locks[i].Rank;
  return m;
}

}  // namespace

XCS_API void xcsLockRankCheck(u32 rank, u32 options) {
  if (rank == 0 || rank >= kRanks || (options & xcsRANK_TIMED) != 0) return;
  std::uint64_t ranks = mask();
  const std::uint64_t above = ranks & ~((std::uint64_t{2} << rank) - 1);
  if (above == 0 || held.Recording) return;
  held.Recording = true;
  XTR_FUNCTION(fn23::xcsLockRankCheck);
  u32 highest = static_cast<u32>(63 - __builtin_clzll(above));
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Rank asked for", &rank, sizeof rank);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Highest rank held", &highest, sizeof highest);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Ranks held", &ranks, sizeof ranks);
  xcsPDCR(fn23::xcsLockRankCheck, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rank, highest), chain,
          0);
  held.Recording = false;
}

XCS_API void xcsLockRankTaken(u32 rank, const void* lock) {
  if (rank == 0 || rank >= kRanks || held.Count == kRoom) return;
  held.Locks[held.Count++] = HeldLock{lock, rank};
}

XCS_API void xcsLockRankGiven(const void* lock) {
  for (u32 i = held.Count; i-- > 0;) {
    if (held.Locks[i].Lock != lock) continue;
    held.Locks[i] = held.Locks[--held.Count];
    return;
  }
}

XCS_API std::uint64_t xcsLockRanksHeld(void) { return mask(); }

#endif
