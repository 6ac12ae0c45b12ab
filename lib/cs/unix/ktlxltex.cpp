// Waiter blocks "XLTW" and the waiter lists of socket-wait mutex cells.
//
// Every list operation is made by a caller that holds the cell's spin lock;
// nothing here locks.  Blocks are quick cells reached through their
// handles; the cell's own reserved block is used first and never freed.
#include <cstdio>
#include <cstring>

#include "ktlxlfs.h"
#include "unix/ktlxltux.h"
#include "xihsubpool.h"

namespace {

constexpr u32 kWaiterCells = 8000;  // room of the subpool's waiter cell block

// Unlinks the first block equal to waiter; returns its address, or null
// when it is not on the list.
xllWaiterBlock* unlink(const HQC& waiter, HQC* list) {
  HQC* link = list;
  while (!xcsIsNullHQC(*link)) {
    xllWaiterBlock* b = xllWaiterAddress(*link);
    if (b == nullptr) return nullptr;
    if (xcsSameHQC(*link, waiter)) {
      *link = b->NextWaiter;
      b->NextWaiter = NULL_HQC;
      return b;
    }
    link = &b->NextWaiter;
  }
  return nullptr;
}

}  // namespace


xllWaiterBlock* xllWaiterAddress(const HQC& h) {
  void* p = nullptr;
  if (xcsIsNullHQC(h) || xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<xllWaiterBlock*>(p);
}

bool xllUnlinkOwnWaiter(HQC waiter, HQC* list) {
  xllWaiterBlock* b = unlink(waiter, list);
  if (b == nullptr) return false;
  xllDestroyWaiter(waiter, b);
  return true;
}

XCS_API void xllCreateWaiter(HQC* waiter, xihSubpoolCtl* subpool, xllSemCell* cell) {
  *waiter = NULL_HQC;
  if (cell != nullptr && !xcsIsNullHQC(cell->WaiterBlock)) {
    xllWaiterBlock* r = xllWaiterAddress(cell->WaiterBlock);
    if (r != nullptr && (r->WaiterFlags & xllWF_IN_USE) == 0) {
      r->WaiterFlags |= xllWF_IN_USE;
      r->NextWaiter = NULL_HQC;
      r->WaiterState = xllWS_WAITING;
      *waiter = cell->WaiterBlock;
      return;
    }
  }
  // Further blocks come from the subpool's waiter cell block in the
  // semaphore anchor, made on first need.  The caller holds only its own
  // cell's spin lock, so waiters of two cells may get here together: the
  // mutex-creation lock lets one of them make the block.
  XLAB* a = xlfAnchorOf(subpool);
  if (a == nullptr) return;
  if (xcsIsNullHSHMEMB(a->WaiterCellBlock)) {
    if (xllSemReq(a->CreateLockSemId, xllMUTEX_CREATE_LOCK, -1, -1) != 0) return;
    xcsRC rc = 0;
    if (xcsIsNullHSHMEMB(a->WaiterCellBlock)) {
      rc = xcsAllocateQuickCellBlock(a->SetHandle, sizeof(xllWaiterBlock), kWaiterCells,
                                     &a->WaiterCellBlock);
    }
    xllSemRel(a->CreateLockSemId, xllMUTEX_CREATE_LOCK);
    if (rc != 0) return;
  }
  const HQCB block = a->WaiterCellBlock;
  HQC h = NULL_HQC;
  if (xcsAllocateQuickCell(block, &h) != 0) return;
  xllWaiterBlock* b = xllWaiterAddress(h);
  if (b == nullptr) return;
  memcpy(b->Eyecatcher, xllXLTW_EYE, 4);
  b->CellBlock = block;
  b->NextWaiter = NULL_HQC;
  b->WaiterFlags = 0;
  b->WaiterState = xllWS_WAITING;
  *waiter = h;
}

XCS_API void xllDestroyWaiter(HQC waiter, xllWaiterBlock* block) {
  if (block == nullptr) return;
  if (block->WaiterFlags & xllWF_RESERVED) {
    block->WaiterFlags &= ~xllWF_IN_USE;
    return;
  }
  block->Eyecatcher[0] = '?';
  xcsFreeQuickCell(block->CellBlock, waiter);
}

XCS_API void xllAddToTail(HQC waiter, HQC* list) {
  HQC* link = list;
  while (!xcsIsNullHQC(*link)) {
    xllWaiterBlock* b = xllWaiterAddress(*link);
    if (b == nullptr) return;
    if (b->WaiterState == xllWS_GAVE_UP || b->WaiterPID == 0) {
      const HQC gone = *link;
      *link = b->NextWaiter;
      xllDestroyWaiter(gone, b);
      continue;
    }
    link = &b->NextWaiter;
  }
  *link = waiter;
}

XCS_API void xllRemoveWaiterBlock(HQC waiter, HQC* list) {
  xllWaiterBlock* b = unlink(waiter, list);
  if (b != nullptr) {
    xllDestroyWaiter(waiter, b);
    return;
  }
  DumpChain* chain = nullptr;
  xllWaiterBlock* w = xllWaiterAddress(waiter);
  if (w != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "Waiter Block", w, sizeof *w);
  xcsPDCR(fn24::xllRemoveWaiterBlock, 0, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(xecF_E_INVALID_PARAMETER), chain, 0);  // takes the chain
}

XCS_API void xllRemoveFromList(HQC waiter, HQC* list) {
  xllWaiterBlock* b = unlink(waiter, list);
  if (b == nullptr) b = xllWaiterAddress(waiter);
  xllDestroyWaiter(waiter, b);
}

XCS_API void xllRecoverWaiterList(HQC* list, u32 pid, u32 tid) {
  HQC h = *list;
  while (!xcsIsNullHQC(h)) {
    xllWaiterBlock* b = xllWaiterAddress(h);
    if (b == nullptr) return;
    const HQC next = b->NextWaiter;
    if (pid == 0 || (b->WaiterPID == pid && b->WaiterTID == tid)) xllRemoveWaiterBlock(h, list);
    h = next;
  }
}

XCS_API u32 xllSetWaiterState(u32* state, u32 newState) {
  const u32 old = *state;
  if (old == xllWS_WAITING) *state = newState;
  return old;
}

XCS_API void xllPrintWaiterList(HQC list) {
  HQC h = list;
  while (!xcsIsNullHQC(h)) {
    xllWaiterBlock* b = xllWaiterAddress(h);
    if (b == nullptr) break;
    printf("QC# %d %d@%x PID %d State %d\n", h.QCNumber, static_cast<int>(h.Offset),
           static_cast<unsigned>(h.Extent.Shmid), static_cast<int>(b->WaiterPID),
           static_cast<int>(b->WaiterState));
    h = b->NextWaiter;
  }
  printf("End of Waiter List\n");
}
