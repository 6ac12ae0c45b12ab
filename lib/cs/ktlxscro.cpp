// Connected-process lists: in each set control block, the ids of the
// processes connected to the set, in a sorted table that is itself a block
// of the set and grows by 32 ids at a time.
//
// The list's spin lock is taken before the set lock (a growth takes a block
// from the set), never after it.  An id stands once per process-level
// connection, so one process may be listed more than once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktlxshm.h"
#include "xcsguard.h"

namespace {

// The list's table, when its block lies whole in an extent of the
// connection (its size inside the segment by the kernel's size) and has
// room for `capacity` ids; nullptr otherwise.  The handle, the count, the
// capacity and the block's size are in shared memory: each is read once
// and bounded here before an id is read or written.
i32* tableOf(const ConnProcessList* list, ConnExtentList* extents, i32 capacity) {
  if (capacity <= 0 || extents == nullptr) return nullptr;
  const HSHMEMB block = list->list;
  xstBlockHeader* h = nullptr;
  u32 room = 0;
  if (xstBlockHeaderWithin(&block, extents, &h, &room) != 0 || h == nullptr) return nullptr;
  const u32 size = h->Size;
  if (size > room ||
      static_cast<u64>(xstBLOCK_OVERHEAD) + static_cast<u64>(capacity) * sizeof(i32) > size) {
    return nullptr;
  }
  return reinterpret_cast<i32*>(reinterpret_cast<char*>(h) + xstBLOCK_HEADER);
}

// The extents of this process's connection to the set whose list this is,
// found by the set part of the table's handle before the list lock is taken
// (the set-connection lock comes first in the lock order); nullptr when the
// process has no such connection.
ConnExtentList* connectionExtents(const ConnProcessList* list) {
  if (CSCtrl == nullptr || CSCtrl->SetConnections == nullptr) return nullptr;
  const HSHMEMB block = list->list;
  if (xstLockSetConnections() != 0) return nullptr;
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  if (xihGetSetConnDetailsFromListByBH(CSCtrl->SetConnections, &block, &scb, nullptr, nullptr,
                                       nullptr, &extents) != 0) {
    extents = nullptr;
  }
  xstUnlockSetConnections();
  return extents;
}

}  // namespace

int xstProcessHasSegment(i32 pid, i32 shmid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  // System V segments appear as "/SYSV<key>" with the segment id in the
  // inode column.
  char line[512];
  int found = 0;
  bool whole = true;
  while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
    const bool lineStart = whole;
    whole = strchr(line, '\n') != nullptr;
    if (!lineStart) continue;  // the rest of a long line
    unsigned long inode = 0;
    char name[256] = {};
    if (sscanf(line, "%*s %*s %*s %*s %lu %255s", &inode, name) == 2 &&
        strncmp(name, "/SYSV", 5) == 0 && inode == static_cast<unsigned long>(shmid)) {
      found = 1;
    }
  }
  // A map that reads as empty is one the process may not see (another
  // user's process without the right to read it).
  const bool readable = ftell(f) > 0;
  fclose(f);
  return found != 0 ? 1 : (readable ? 0 : -1);
}

bool xstProcessUsesSet(i32 pid, i32 firstShmid) {
  if (pid <= 0 || xcsCheckProcess(pid) != 0) return false;
  return firstShmid == -1 || xstProcessHasSegment(pid, firstShmid) != 0;
}

namespace {
// A count the capacity holds.
bool countFits(i32 count, i32 capacity) { return count >= 0 && count <= capacity; }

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
    const i32 count = list->Count;
    const i32 capacity = list->Capacity;
    i32* table = tableOf(list, extents, capacity);
    if (!countFits(count, capacity) || (capacity != 0 && table == nullptr)) {
      // Written by another process: never copied from or appended to.
      xcsPDCRS(15, xecSTOP, nullptr, list, static_cast<u32>(sizeof *list), nullptr);
      XTR_RETURN(xecSTOP);
    }
    if (count >= capacity) {
      const i32 cap = capacity + xstPROCESS_TABLE_STEP;
      HSHMEMB nb = NULL_HSHMEMB;
      rc = xstAllocBlockInSharedMemSet(set, scb, static_cast<u32>(cap) * 4, xcsSHM_CLEAR, extents,
                                       dataPath, subpoolName, &nb);
      void* addr = nullptr;
      if (rc == 0) rc = xstCvtBHToAddrInExtent(&nb, extents, &addr);
      if (rc == 0) {
        if (table != nullptr && count > 0) {
          memcpy(addr, table, sizeof(i32) * static_cast<size_t>(count));
        }
        if (capacity > 0) {
          xcsRC frc = xstFreeBlockFromSharedMemSet(set, scb, extents, list->list);
          if (frc != 0) xcsRecordUnexpectedRC(fn24::xstAddConnProcessToList, 15, frc);
        }
        list->Capacity = cap;
        list->list = nb;
        table = static_cast<i32*>(addr);
      }
    }
    if (rc == 0) {
      xstCreateConnProcess(pid, &table[count]);
      list->Count = count + 1;
      qsort(table, static_cast<size_t>(count + 1), sizeof(i32), xihCompareConnProcess);
    } else rc = xcsStopUnlessStopped(fn24::xstAddConnProcessToList, 15, rc);
  }
  XTR_RETURN(rc);
}

namespace {
xcsRC deleteConnProcess(ConnProcessList* list, i32 pid, ConnExtentList* extents) {
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return xecSTOP;
  const i32 count = list->Count;
  const i32 capacity = list->Capacity;
  if (count == 0) return 0;
  if (!countFits(count, capacity)) return xecSTOP;
  i32* table = tableOf(list, extents, capacity);
  if (table == nullptr) return xecSTOP;
  auto* hit = static_cast<i32*>(
      bsearch(&pid, table, static_cast<size_t>(count), sizeof(i32), xihCompareConnProcess));
  if (hit == nullptr) return 0;
  const i32 i = static_cast<i32>(hit - table);
  xstDeleteConnProcess(hit);
  memmove(&table[i], &table[i + 1], sizeof(i32) * static_cast<size_t>(count - i - 1));
  list->Count = count - 1;
  table[count - 1] = -1;
  return count == 1 ? xecS_I_NO_OTHER_CONNS : 0;
}

xcsRC deleteAll(ConnProcessList* list, ConnExtentList* extents) {
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return xecSTOP;
  const i32 count = list->Count;
  const i32 capacity = list->Capacity;
  i32* table = tableOf(list, extents, capacity);
  if (table != nullptr && countFits(count, capacity)) {
    for (i32 i = 0; i < count; i++) table[i] = -1;
  }
  list->Count = 0;
  return 0;
}

xcsRC inUse(ConnProcessList* list, ConnExtentList* extents, u32* result) {
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return xecSTOP;
  i32 count = list->Count;
  const i32 capacity = list->Capacity;
  i32* table = tableOf(list, extents, capacity);
  // A table this process cannot reach, or a count it cannot hold, has no
  // entry of this process either: the check below reports it.
  if (table == nullptr || !countFits(count, capacity)) count = 0;
  const i32 me = xihProcess.xihPID;
  const i32 first = xstShmidHolding(extents, list);
  i32 countUs = 0;
  u32 others = 0;
  for (i32 i = 0; i < count;) {
    const i32 id = table[i];  // read once
    if (id == me) {
      countUs++;
      i++;
    } else if (xstProcessUsesSet(id, first)) {
      others = 1;
      i++;
    } else {
      memmove(&table[i], &table[i + 1], sizeof(i32) * static_cast<size_t>(count - i - 1));
      table[--count] = -1;
      list->Count = count;
    }
  }
  if (countUs != 1) {
    xcsPDCRS(15, xecSTOP, nullptr, &countUs, 4u, nullptr);
    return xecSTOP;
  }
  *result = others;
  return 0;
}
}  // namespace

// Used by the set layer with the connection's extent list at hand.
xcsRC xstDeleteConnProcessVia(ConnProcessList* list, i32 pid, ConnExtentList* extents) {
  return deleteConnProcess(list, pid, extents);
}

xcsRC xstDeleteAllConnProcsVia(ConnProcessList* list, ConnExtentList* extents) {
  return deleteAll(list, extents);
}

xcsRC xstIsConnProcessListInUseVia(ConnProcessList* list, ConnExtentList* extents, u32* result) {
  return inUse(list, extents, result);
}

XCS_API xcsRC xstDeleteConnProcessFromList(ConnProcessList* list, i32 pid) {
  XTR_FUNCTION(fn24::xstDeleteConnProcessFromList);
  XTR_RETURN(deleteConnProcess(list, pid, connectionExtents(list)));
}

XCS_API xcsRC xstDeleteAllConnProcsFromList(ConnProcessList* list) {
  XTR_FUNCTION(fn24::xstDeleteAllConnProcsFromList);
  XTR_RETURN(deleteAll(list, connectionExtents(list)));
}

XCS_API xcsRC xstIsConnProcessListInUse(ConnProcessList* list, u32* result) {
  XTR_FUNCTION(fn24::xstIsConnProcessListInUse);
  XTR_RETURN(inUse(list, connectionExtents(list), result));
}

XCS_API i32 xstListConnProcesses(ConnProcessList* list, ConnExtentList* extents, i32* pids,
                                 i32 max) {
  if (extents == nullptr) extents = connectionExtents(list);
  ListLock guard(&list->Lock);
  if (guard.rc() != 0) return -1;
  // The count and capacity live in shared memory: a count the table cannot
  // hold, or a table this process cannot reach, gives no list at all
  // rather than ids that were never read.
  const i32 n = list->Count;
  const i32 capacity = list->Capacity;
  if (!countFits(n, capacity)) return -1;
  if (n == 0) return 0;
  i32* table = tableOf(list, extents, capacity);
  if (table == nullptr) return -1;
  for (i32 i = 0; i < n && i < max; i++) pids[i] = table[i];
  return n;
}
