// The data layer's per-thread state: the transaction anchor "ATAB" that a
// kernel caller's context leads to, and the way from the context to it.
//
// Every data-layer operation takes the caller's context (KernelCallerContext,
// zsl.h) first: the queue manager's subpool, then this process's address of
// the thread's ATAB and its handle.  Each layer keeps its per-thread words
// in its own part of the ATAB; only the parts that are built are laid out
// here, the queue layer's connection area and the transaction area are
// filled in by those layers.
//
// The ATAB is a block of the queue layer's set, but each thread's block is
// read only by the thread and its own process: the addresses it holds are
// that process's, so it takes native sizes.
#pragma once

#include <cstddef>

#include "zsl.h"

struct ADIF;

// The file-control table header: one table of open data files per context
// (adh.h).  No lock: one thread uses it at a time.
struct ADIFTable {
  u32 UseCounter;  // advanced on every successful lookup; slots take its value
  u32 Capacity;    // slots allocated: a multiple of 5, at most 100
  u32 InUse;       // the first InUse slots are in use, the rest free
  u32 Reserved;
  ADIF* Slots;     // private memory of this process
};

struct ATAB {
  char EyeCatcher[4];  // "ATAB"
  u32 LockFlags;
  i32 QLockCount;
  u32 MediaRebuildFlags;
  u32 ConnectionArea[29];  // the queue layer's
  u32 LogManagerStarted;
  void* LogManagerThreadBlock;
  ADIFTable FileTable;  // the data-file layer's, zeroed by adhInitialise
  // The transaction layer's area follows.
};
static_assert(offsetof(ATAB, ConnectionArea) == 16);
static_assert(offsetof(ATAB, FileTable) % alignof(void*) == 0);

inline ATAB* apiThreadAnchor(const KernelCallerContext* context) {
  return static_cast<ATAB*>(context->DataThreadBlock);
}
