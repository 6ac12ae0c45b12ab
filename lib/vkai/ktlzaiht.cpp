// The process's bag handles, and the common services' start on first use.
//
// An application holds a bag by a 32-bit handle, never by its address: the
// handle is (generation << 20) | index into this table, which records the
// bag's record and the process that made it.  A deleted bag's handle, a
// handle made up or from another process (a parent's, inherited over fork,
// included) names nothing, so no bag call ever follows an address it did
// not make itself.  The table is read and changed only under the process's
// local thread lock (lib/zu, zutLockLocalThreads; nothing without threads).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zai.h"
#include "zut.h"
#include "zutlock.h"

namespace {

struct Slot {
  zaiBAG* Bag;  // null when free
  u32 Generation;
  pid_t Owner;  // the process that made the bag
};

constexpr u32 kFirstCapacity = 64;
constexpr u32 kIndexMask = zaiHANDLE_SLOTS - 1;

// The table and its cursor; only under the local thread lock.
Slot* gSlots = nullptr;
u32 gCapacity = 0;
u32 gNext = 0;

// This process, kept by the fork handler: a child's own bags are made
// under its pid, and the parent's copied slots are free for it to reuse.
pid_t gPid = getpid();
void onForkChild() { gPid = getpid(); }
[[maybe_unused]] const int gForkHandler = pthread_atfork(nullptr, nullptr, onForkChild);

// Each process starts its generations at an offset of its own, so that
// another process's handle for the same index does not match by accident.
u32 firstGeneration() {
  const u32 mixed = static_cast<u32>(gPid) * 2654435761u;
  return 1 + (mixed >> 8) % zaiHANDLE_GENERATIONS;
}
u32 nextGeneration(u32 g) { return g >= zaiHANDLE_GENERATIONS ? 1 : g + 1; }

bool freeSlot(const Slot& s) { return s.Bag == nullptr || s.Owner != gPid; }

// Room for one more bag: the table doubles when every slot is taken.
bool grow() {
  if (gCapacity >= zaiHANDLE_SLOTS) return false;
  const u32 capacity = gCapacity == 0 ? kFirstCapacity : gCapacity * 2;
  auto* slots = static_cast<Slot*>(realloc(gSlots, sizeof(Slot) * capacity));
  if (slots == nullptr) return false;
  const u32 first = firstGeneration();
  for (u32 i = gCapacity; i < capacity; ++i) slots[i] = Slot{nullptr, first, 0};
  gNext = gCapacity;
  gSlots = slots;
  gCapacity = capacity;
  return true;
}

}  // namespace

// A handle for a new bag; 0 when the table is full or cannot grow.
VKHBAG zaiHandleInsert(zaiBAG* bag) {
  XTR_FUNCTION(fn25::zaiHandleInsert);
  xcsGuard<zutLocalLock> lock;
  if (!lock.held()) return 0;
  for (int round = 0; round < 2; ++round) {
    for (u32 n = 0; n < gCapacity; ++n) {
      const u32 i = (gNext + n) % gCapacity;
      Slot& s = gSlots[i];
      if (!freeSlot(s)) continue;
      s.Generation = nextGeneration(s.Generation);
      s.Bag = bag;
      s.Owner = gPid;
      gNext = (i + 1) % gCapacity;
      return static_cast<VKHBAG>((s.Generation << zaiHANDLE_INDEX_BITS) | i);
    }
    if (!grow()) return 0;
  }
  return 0;
}

// Forgets a bag's handle; only the slot that holds this very bag.
void zaiHandleRemove(VKHBAG handle, const zaiBAG* bag) {
  XTR_FUNCTION(fn25::zaiHandleRemove);
  xcsGuard<zutLocalLock> lock;
  if (!lock.held() || handle <= 0) return;
  const u32 i = static_cast<u32>(handle) & kIndexMask;
  if (i < gCapacity && gSlots[i].Bag == bag && gSlots[i].Owner == gPid) gSlots[i].Bag = nullptr;
}

XCS_API VKLONG zaiBagFromHandle(VKHBAG handle, zaiBAG** bag) {
  XTR_FUNCTION(fn25::zaiBagFromHandle);
  *bag = nullptr;
  if (handle <= 0) XTR_RETURN(VKRC_HBAG_ERROR);
  zaiBAG* found = nullptr;
  {
    xcsGuard<zutLocalLock> lock;
    if (!lock.held()) XTR_RETURN(VKRC_UNEXPECTED_ERROR);
    const u32 i = static_cast<u32>(handle) & kIndexMask;
    const u32 generation = static_cast<u32>(handle) >> zaiHANDLE_INDEX_BITS;
    if (i < gCapacity && !freeSlot(gSlots[i]) && gSlots[i].Generation == generation) {
      found = gSlots[i].Bag;
    }
  }
  if (found == nullptr || memcmp(found->EyeCatcher, "ZABG", 4) != 0 || found->Handle != handle) {
    XTR_RETURN(VKRC_HBAG_ERROR);
  }
  *bag = found;
  XTR_RETURN(0);
}

namespace zai {

void startServices() {
  static std::atomic<bool> checked{false};
  static std::mutex starting;
  if (checked.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> one(starting);
  if (checked.load(std::memory_order_relaxed)) return;
  XTR_FUNCTION(fn25::startServices);
  if (xcsServicesStarted() == 0) {
    HSUBPOOL subpool = xcsIC_NULL_SUBPOOL;
    // A failure leaves the bags working without records or trace; it is
    // not retried on every call.
    xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool);
  }
  checked.store(true, std::memory_order_release);
}

bool detailTraceOn() {
  XIHT* t = xihThreadBlock();
  return t != nullptr && t->TraceFlag && xtrTestKTLTrace(0x1B, fn25::component) != 0;
}

}  // namespace zai
