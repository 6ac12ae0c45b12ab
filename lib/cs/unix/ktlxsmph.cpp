// PLACEHOLDER for the shared-memory block and quick-cell calls until the
// shared-memory sets are built.  A set handle's Shmid names one System V
// segment; blocks are taken from it front to back (a bump pointer kept in
// the segment's first words) and never reused, and a handle is turned into
// base + Offset + 88, the address the full conversion gives.  No quick
// cell can be allocated yet.
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "unix/ktlxsmph.h"
#include "xcssem.h"

#if VKM_THREADED
#include <pthread.h>
#endif

namespace {

constexpr u32 kMagic = 0x48504C58;  // "XLPH" in memory order
constexpr u32 kFirstBlock = 64;
constexpr int kSegments = 32;

struct Attached {
  i32 Shmid;
  char* Base;
  size_t Size;
};
// Segments attached by this process; attachLock guards the table only.
Attached attached[kSegments];
int attachedCount = 0;
#if VKM_THREADED
pthread_mutex_t attachLock = PTHREAD_MUTEX_INITIALIZER;
#endif

struct TableLock {
  TableLock() {
#if VKM_THREADED
    pthread_mutex_lock(&attachLock);
#endif
  }
  ~TableLock() {
#if VKM_THREADED
    pthread_mutex_unlock(&attachLock);
#endif
  }
};

Attached* segment(i32 shmid) {
  TableLock guard;
  for (int i = 0; i < attachedCount; i++) {
    if (attached[i].Shmid == shmid) return &attached[i];
  }
  if (attachedCount == kSegments) return nullptr;
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return nullptr;
  void* p = shmat(shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  attached[attachedCount] = Attached{shmid, static_cast<char*>(p), ds.shm_segsz};
  return &attached[attachedCount++];
}

// The segment's header words: magic and the offset of the next free byte.
std::atomic<u32>* words(Attached* s) { return reinterpret_cast<std::atomic<u32>*>(s->Base); }

}  // namespace

XCS_API xcsRC xcsAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex) {
  *block = NULL_HSHMEMB;
  if (mutex != nullptr) *mutex = NULL_HMTX;
  if (set.Valid == 0) return xecS_E_NOT_CONNECTED;
  Attached* s = segment(set.Shmid);
  if (s == nullptr) return xecS_E_NOT_CONNECTED;
  std::atomic<u32>* w = words(s);
  u32 expected = 0;
  if (w[0].compare_exchange_strong(expected, kMagic)) w[1].store(kFirstBlock);
  while (w[1].load() == 0) sched_yield();  // another process is setting it up
  const u32 need = (xcsBLOCK_HEADER + size + 7) & ~7u;
  const u32 at = w[1].fetch_add(need);
  if (static_cast<size_t>(at) + need > s->Size) return xecS_E_NO_MEM;
  char* data = s->Base + at + xcsBLOCK_HEADER;
  if (options & xcsALLOC_ZERO) memset(data, 0, size);
  block->Offset = at;
  block->Shmid = set.Shmid;
  block->Set = set;
  return 0;
}

XCS_API xcsRC xcsFreeMemBlock(HSHMEMS, HSHMEMB) { return 0; }

XCS_API xcsRC xcsHSHMEMBtoPTRFn(const HSHMEMB* block, void** address) {
  *address = nullptr;
  if (block->Set.Valid == 0) return 0;
  Attached* s = segment(block->Shmid);
  if (s == nullptr) return xecS_E_INVALID_HSMB;
  *address = s->Base + block->Offset + xcsBLOCK_HEADER;
  return 0;
}

XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address) {
  *address = nullptr;
  if (cell->Extent.Set.Valid == 0) return xecS_E_INVALID_HSMB;
  Attached* s = segment(cell->Extent.Shmid);
  if (s == nullptr) return xecS_E_INVALID_HSMB;
  *address = s->Base + cell->Extent.Offset + xcsBLOCK_HEADER + cell->Offset;
  return 0;
}

XCS_API xcsRC xcsFreeQuickCell(HQCB, HQC) {
  XTR_FUNCTION(23, 15);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsFreeQuickCellBlock(HSHMEMS, HQCB) {
  XTR_FUNCTION(23, 16);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsAllocateQuickCell(HQCB, HQC* cell) {
  *cell = NULL_HQC;
  return xecS_E_NO_MEM;
}
