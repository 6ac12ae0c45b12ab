// PLACEHOLDER for quick cells and cell handles, until shared-memory sets,
// extents and the per-thread address cache exist.  A cell handle is turned
// into an address by attaching the extent's segment directly (once per
// process) and adding the 88-byte block header and the offsets, which is
// the address the full conversion gives for the same handle.  No quick-cell
// block can be made or grown here: allocation reports no memory, and a
// cell can only come back to the block it was never taken from.
#include <pthread.h>
#include <sys/shm.h>

#include "xcsint.h"

namespace {

constexpr u32 kBlockHeader = 88;
constexpr int kExtents = 32;

struct Attached {
  i32 Shmid;
  char* Base;
};
// Extents attached by this process; guarded by attachLock, which is held
// only around the table (never across another call that locks).
Attached attached[kExtents];
int attachedCount = 0;
pthread_mutex_t attachLock = PTHREAD_MUTEX_INITIALIZER;

char* extentBase(i32 shmid) {
  pthread_mutex_lock(&attachLock);
  char* base = nullptr;
  for (int i = 0; i < attachedCount; i++) {
    if (attached[i].Shmid == shmid) base = attached[i].Base;
  }
  if (base == nullptr && attachedCount < kExtents) {
    void* p = shmat(shmid, nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) {
      base = static_cast<char*>(p);
      attached[attachedCount++] = Attached{shmid, base};
    }
  }
  pthread_mutex_unlock(&attachLock);
  return base;
}

}  // namespace

XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address) {
  *address = nullptr;
  if (cell->Extent.Set.Valid == 0) return xecS_E_INVALID_HSMB;
  char* base = extentBase(cell->Extent.Shmid);
  if (base == nullptr) return xecS_E_INVALID_HSMB;
  *address = base + cell->Extent.Offset + kBlockHeader + cell->Offset;
  return 0;
}

XCS_API xcsRC xcsAllocateQuickCell(HQCB, HQC* cell) {
  *cell = NULL_HQC;
  return xecS_E_NO_MEM;
}

XCS_API xcsRC xcsFreeQuickCell(HQCB, HQC) { return xecS_E_INVALID_HQCB; }
