// Connected-process lists: in each set control block, the ids of the
// processes connected to the set, in a sorted table that is itself a block
// of the set and grows by 32 ids at a time.
//
// The list's spin lock is taken before the set lock (a growth takes a block
// from the set), never after it.  An id stands once per process-level
// connection, so one process may be listed more than once.
#include <cstdlib>
#include <cstring>

#include "ktlxshm.h"
#include "xcsguard.h"

namespace {

i32* tableOf(ConnProcessList* list, ConnExtentList* extents) {
  if (list->Capacity == 0) return nullptr;
  void* p = nullptr;
  if (extents != nullptr) {
    if (xstCvtBHToAddrInExtent(&list->list, extents, &p) != 0) p = nullptr;
  } else if (xcsHSHMEMBtoPTRFn(&list->list, &p) != 0) {
    p = nullptr;
  }
  return static_cast<i32*>(p);
}

using ListLock = xcsGuard<xcsSpinLock>;
}  // namespace

XCS_API xcsRC xstCreateConnProcess(i32 pid, i32* slot) {
  XTR_FUNCTION(fn24::xstCreateConnProcess);
  *slot = pid;
  XTR_RETURN(0);
}

XCS_API xcsRC xstDeleteConnProcess(i32* slot) {
  XTR_FUNCTION(fn24::xstDeleteConnProcess);
  *slot = -1;
  XTR_RETURN(0);
}

XCS_API int xihCompareConnProcess(const void* a, const void* b) {
  XTR_FUNCTION(fn24::xihCompareConnProcess);
  i32 x = *static_cast<const i32*>(a), y = *static_cast<const i32*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

XCS_API xcsRC xstAddConnProcessToList(ConnProcessList* list, xstSetControlBlock* scb,
                                      ConnExtentList* extents, HSHMEMS set, i32 pid,
                                      const char* dataPath, const char* subpoolName) {
  XTR_FUNCTION(fn24::xstAddConnProcessToList);
  xcsRC rc = 0;
  {
    xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
    ListLock guard(&list->Lock);
    if (guard.rc() != 0) {
      xcsRecordUnexpectedRC(fn24::xstAddConnProcessToList, 15, guard.rc());
      XTR_RETURN(xecSTOP);
    }
    i32* table = tableOf(list, extents);
    if (list->Count < 0 || list->Count > list->Capacity) {
      // Written by another process: never copied from or appended to.
      xcsPDCRS(15, xecSTOP, nullptr, list, static_cast<u32>(sizeof *list), nullptr);
      XTR_RETURN(xecSTOP);
    }
    if (list->Count >= list->Capacity) {
      const i32 cap = list->Capacity + xstPROCESS_TABLE_STEP;
      HSHMEMB nb = NULL_HSHMEMB;
      rc = xstAllocBlockInSharedMemSet(set, scb, static_cast<u32>(cap) * 4, xcsSHM_CLEAR, extents,
                                       dataPath, subpoolName, &nb);
      void* addr = nullptr;
      if (rc == 0) rc = xstCvtBHToAddrInExtent(&nb, extents, &addr);
      if (rc == 0) {
        if (table != nullptr && list->Count > 0) {
          memcpy(addr, table, sizeof(i32) * static_cast<size_t>(list->Count));
        }
        if (list->Capacity > 0) {
          xcsRC frc = xstFreeBlockFromSharedMemSet(set, scb, extents, list->list);
          if (frc != 0) xcsRecordUnexpectedRC(fn24::xstAddConnProcessToList, 15, frc);
        }
        list->Capacity = cap;
        list->list = nb;
        table = static_cast<i32*>(addr);
      }
    } else if (table == nullptr) {
      rc = xecS_E_INVALID_HSMB;
    }
    if (rc == 0) {
      xstCreateConnProcess(pid, &table[list->Count++]);
      qsort(table, static_cast<size_t>(list->Count), sizeof(i32), xihCompareConnProcess);
    } else rc = xcsStopUnlessStopped(fn24::xstAddConnProcessToList, 15, rc);
  }
  XTR_RETURN(rc);
}

namespace {
xcsRC deleteConnProcess(ConnProcessList* list, i32 pid, ConnExtentList* extents) {
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return xecSTOP;
  if (list->Count == 0) return 0;
  if (list->Count < 0 || list->Count > list->Capacity) return xecSTOP;
  i32* table = tableOf(list, extents);
  if (table == nullptr) return xecSTOP;
  auto* hit = static_cast<i32*>(
      bsearch(&pid, table, static_cast<size_t>(list->Count), sizeof(i32), xihCompareConnProcess));
  if (hit == nullptr) return 0;
  const i32 i = static_cast<i32>(hit - table);
  xstDeleteConnProcess(hit);
  memmove(&table[i], &table[i + 1], sizeof(i32) * static_cast<size_t>(list->Count - i - 1));
  list->Count--;
  table[list->Count] = -1;
  return list->Count == 0 ? xecS_I_NO_OTHER_CONNS : 0;
}
}  // namespace

// Used by the set layer with the connection's extent list at hand.
xcsRC xstDeleteConnProcessVia(ConnProcessList* list, i32 pid, ConnExtentList* extents) {
  return deleteConnProcess(list, pid, extents);
}

XCS_API xcsRC xstDeleteConnProcessFromList(ConnProcessList* list, i32 pid) {
  XTR_FUNCTION(fn24::xstDeleteConnProcessFromList);
  XTR_RETURN(deleteConnProcess(list, pid, nullptr));
}

XCS_API xcsRC xstDeleteAllConnProcsFromList(ConnProcessList* list) {
  XTR_FUNCTION(fn24::xstDeleteAllConnProcsFromList);
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) XTR_RETURN(xecSTOP);
  i32* table = tableOf(list, nullptr);
  if (table != nullptr) {
    for (i32 i = 0; i < list->Count; i++) table[i] = -1;
  }
  list->Count = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC xstIsConnProcessListInUse(ConnProcessList* list, u32* inUse) {
  XTR_FUNCTION(fn24::xstIsConnProcessListInUse);
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) XTR_RETURN(xecSTOP);
  i32* table = tableOf(list, nullptr);
  const i32 me = xihProcess.xihPID;
  i32 countUs = 0;
  u32 others = 0;
  for (i32 i = 0; table != nullptr && i < list->Count;) {
    if (table[i] == me) {
      countUs++;
      i++;
    } else if (xcsCheckProcess(table[i]) == 0) {
      others = 1;
      i++;
    } else {
      memmove(&table[i], &table[i + 1], sizeof(i32) * static_cast<size_t>(list->Count - i - 1));
      table[--list->Count] = -1;
    }
  }
  if (countUs != 1) {
    xcsPDCRS(15, xecSTOP, nullptr, &countUs, 4u, nullptr);
    XTR_RETURN(xecSTOP);
  }
  *inUse = others;
  XTR_RETURN(0);
}

XCS_API i32 xstListConnProcesses(ConnProcessList* list, ConnExtentList* extents, i32* pids,
                                 i32 max) {
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return -1;
  // The count and capacity live in shared memory: a count the table cannot
  // hold, or a table this process cannot reach, gives no list at all
  // rather than ids that were never read.
  const i32 n = list->Count;
  if (n < 0 || n > list->Capacity) return -1;
  if (n == 0) return 0;
  i32* table = tableOf(list, extents);
  if (table == nullptr) return -1;
  for (i32 i = 0; i < n && i < max; i++) pids[i] = table[i];
  return n;
}
