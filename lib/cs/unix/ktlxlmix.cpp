// The semaphore layer of a shared subpool: its anchor block XLAB, the
// creation-lock set, the chain of esem sets with their free maps, the purge
// of the subpool's semaphore directories, and the tidy that releases the
// mutexes and deletes the events of owners that have ended.
//
// The anchor and the XLSS blocks live in the subpool's control set; every
// process reaches them through handles.  Numbers are allocated under the
// event-creation lock (semaphore 1 of the isem set) and freed under
// EventListLock; the list walks of the tidy run with signals blocked inside
// a recovery point, so that a fault never leaves a list lock held.
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ktlxshm.h"
#include "xihsubpool.h"
#include "xcssem.h"

namespace {

// Only records: the code received goes in as the first insert, and nothing is returned or thrown.
// Callers still pick their own return value, usually a broader stop code than the one recorded
// here.
void recordRC(fn23::Row fn, u32 probe, xcsRC received, const char* comment = nullptr) {
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(received, 0, comment), nullptr,
          0);
}

// The reference to an array of four binds only to a constant of exactly four characters, so a
// string literal of four letters, which has a fifth byte for its terminator, does not compile. The
// eyecatcher in the block needs no terminator either.
bool eyeIs(const char* eye, const char (&expected)[4]) { return memcmp(eye, expected, 4) == 0; }


// The anchor of a subpool, or nullptr when it cannot be addressed or is not
// an anchor.
XLAB* anchorOf(xihSubpoolCtl* subpool) {
  // The checks run from cheap to dependent: the handle must convert before the eyecatcher can be
  // read. xllSemsTerm overwrites the first byte of the eyecatcher, so an anchor that has been
  // ended is refused here even if its memory can still be addressed.
  if (subpool == nullptr) return nullptr;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&subpool->SemAnchor, &p) != 0 || p == nullptr) return nullptr;
  auto* anchor = static_cast<XLAB*>(p);
  return eyeIs(anchor->Eyecatcher, xllXLAB_EYE) ? anchor : nullptr;
}

// Turns a handle into a typed pointer, or nullptr for a null or unusable handle. T is taken on
// trust: no eyecatcher is compared here, so a caller that needs to know the block type must check
// it, as xllAllocSemNum does.
template <typename T>
T* blockOf(const HSHMEMB& handle) {
  void* p = nullptr;
  if (xcsIsNullHSHMEMB(handle) || xcsHSHMEMBtoPTRFn(&handle, &p) != 0) return nullptr;
  return static_cast<T*>(p);
}

xllSemCell* cellOf(const HQC& handle) {
  void* p = nullptr;
  if (xcsHQCtoPTRFn(&handle, &p) != 0) return nullptr;
  return static_cast<xllSemCell*>(p);
}

// A list lock of the anchor (rank 8 of the lock order), watched in test
// builds.
xcsRC takeList(xllSpinLock* lock) {
  // The rank is checked before the wait, because a request made in the wrong order might never
  // come back to report it. The lock is noted as taken only when the request succeeds, so a failed
  // request must not be followed by giveList.
  xcsLockRankCheck(csrank::SemList, 0);
  const xcsRC rc = xllSpinLockRequest(lock, xllSPIN_WAIT);
  if (rc == 0) xcsLockRankTaken(csrank::SemList, lock);
  return rc;
}
xcsRC giveList(xllSpinLock* lock) {
  xcsLockRankGiven(lock);
  return xllSpinLockRelease(lock);
}

// The walk over a list of mutex or event cells, whose links are in shared
// memory: every cell is a quick cell of the list's cell block, so a walk
// longer than the cells that block's set can hold has gone round a forged
// cycle.
xstBoundedWalk cellWalk(const HQCB& cells) {
  // The stride is the cell plus the prefix that goes with its slot, so the limit is worked out
  // from whole slots and not from bare cells.
  return xstBoundedWalk(cells.Shmid, sizeof(xllSemCell) + xstQC_SLOT_PREFIX);
}

// <prefix>/qmgrs/<name>/<leaf>, from the process's own record of the
// subpool (empty when it has none).
void semDirectory(const xihSubpoolCtl* subpool, const char* leaf, char* out, size_t size) {
  xihSubpoolDirectory(subpool, leaf, out, size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Purge.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllCleanUpSems(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xllCleanUpSems);
  xcsRC result = 0;
  // A directory that fails does not stop the loop: the remaining ones are still purged, and the
  // failure shows up only as xecSTOP_ALL at the end.
  for (const char* leaf : {"isem", "msem", "esem", "ssem"}) {
    char dir[xcsPATH_LEN + 128];
    semDirectory(subpool, leaf, dir, sizeof dir);
    // Opened component by component from the process's own prefix: no
    // link in the subpool's tree takes the purge elsewhere.
    if (xllPurgeNamesAt(xihOpenSubpoolDir(subpool, leaf), dir) != 0) result = xecSTOP_ALL;
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Start and end of the layer.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllSemsInit(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xllSemsInit);
  // The purge comes before anything is created, so the new isem set is not made among names left
  // by an earlier use of the subpool. It would delete live names if it ran after xllGetSemSet.
  if (xllCleanUpSems(subpool) != 0) XTR_RETURN(xecSTOP_ALL);

  HSHMEMB handle = NULL_HSHMEMB;
  // The block is asked for without xcsALLOC_ZERO, so the null handles, empty lists and initial
  // lock states have to be set one by one below. A field added to XLAB needs its own line here.
  xcsRC rc = xcsAllocateMemBlock(subpool->OwnHandle.Set, sizeof(XLAB), 0, &handle, nullptr);
  if (rc != 0) {
    recordRC(fn23::xllSemsInit, 1, rc);
    XTR_RETURN(xecSTOP_ALL);
  }
  auto* anchor = blockOf<XLAB>(handle);
  if (anchor == nullptr) {
    recordRC(fn23::xllSemsInit, 2, xecS_E_INVALID_HSMB);
    XTR_RETURN(xecSTOP_ALL);
  }
  memcpy(anchor->Eyecatcher, xllXLAB_EYE, 4);
  anchor->SetHandle = subpool->OwnHandle.Set;
  anchor->SelfHandle = handle;
  anchor->CreateLockKey = -1;
  anchor->CreateLockSemId = -1;
  xllSpinLockInit(&anchor->MutexListLock);
  xllSpinLockInit(&anchor->EventListLock);
  anchor->MutexListHead = NULL_HQC;
  anchor->MutexListTail = NULL_HQC;
  anchor->MutexSetChain = NULL_HSHMEMB;
  anchor->MutexCellBlock = NULL_HQCB;
  anchor->EventListHead = NULL_HQC;
  anchor->EventListTail = NULL_HQC;
  anchor->EventSetChain = NULL_HSHMEMB;
  anchor->EventCellBlock = NULL_HQCB;
  anchor->WaiterCellBlock = NULL_HQCB;
  // The anchor is published before the semaphore set is made, because the failure paths below call
  // xllSemsTerm, which finds the anchor through this handle. Everything xllSemsTerm reads must
  // therefore be set by now.
  subpool->SemAnchor = handle;

  char dir[xcsPATH_LEN + 128];
  semDirectory(subpool, "isem", dir, sizeof dir);
  char path[xcsPATH_LEN + 160];
  snprintf(path, sizeof path, "%s/%hu", dir, static_cast<unsigned short>(1));
  i32 count = xllISEM_SET_SIZE;
  i32 key = -1;
  i32 semId = -1;
  rc = xllGetSemSet(path, &key, &semId, &count, subpool);
  anchor->CreateLockKey = key;
  anchor->CreateLockSemId = semId;
  if (rc != 0) {
    xllSemsTerm(subpool);
    // xecS_E_NONE is passed through so that the caller can tell a shortage from other failures,
    // which are all folded into xecSTOP_ALL.
    XTR_RETURN(rc == xecS_E_NONE ? xecS_E_NONE : xecSTOP_ALL);
  }
  // Both creation locks start at 1, meaning free: the first request takes the value to 0 and goes
  // on. Left at 0, a semaphore would make the very first creator wait.
  if (xllSemSetVal(semId, xllMUTEX_CREATE_LOCK, 1) != 0 ||
      xllSemSetVal(semId, xllEVENT_CREATE_LOCK, 1) != 0) {
    xllSemsTerm(subpool);
    XTR_RETURN(xecSTOP_ALL);
  }
  XTR_RETURN(0);
}

// Frees as much as it can: a failed step is recorded and turns the result into xecSTOP_ALL, but
// the later steps still run. The anchor goes last of the blocks, since it holds the cell block
// handles and the heads of both chains.
XCS_API xcsRC xllSemsTerm(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xllSemsTerm);
  XLAB* anchor = anchorOf(subpool);
  if (anchor == nullptr) XTR_RETURN(xecSTOP_ALL);
  xcsRC result = 0;
  const HSHMEMS set = anchor->SetHandle;

  if (!xcsIsNullHSHMEMB(anchor->MutexCellBlock)) {
    xcsRC rc = xcsFreeQuickCellBlock(set, anchor->MutexCellBlock);
    if (rc != 0) {
      recordRC(fn23::xllSemsTerm, 3, rc);
      result = xecSTOP_ALL;
    }
    anchor->MutexCellBlock = NULL_HQCB;
  }
  if (!xcsIsNullHSHMEMB(anchor->EventCellBlock)) {
    xcsRC rc = xcsFreeQuickCellBlock(set, anchor->EventCellBlock);
    if (rc != 0) {
      recordRC(fn23::xllSemsTerm, 4, rc);
      result = xecSTOP_ALL;
    }
    anchor->EventCellBlock = NULL_HQCB;
  }

  // Each chain is read ahead of the free, since a freed block's contents
  // may be reused at once.
  struct Chain {
    // Points at the field in the anchor, not at a copy, so that the loop can also null the head
    // once the chain has been freed.
    HSHMEMB* Head;
    u32 Probe;
  };
  for (Chain chain : {Chain{&anchor->MutexSetChain, 5}, Chain{&anchor->EventSetChain, 6}}) {
    HSHMEMB h = *chain.Head;
    while (!xcsIsNullHSHMEMB(h)) {
      // The link to the rest of the chain is inside the block, so a block that cannot be addressed
      // ends the walk of this chain. The other chain is still handled.
      auto* block = blockOf<XLSS>(h);
      if (block == nullptr) {
        recordRC(fn23::xllSemsTerm, chain.Probe, xecS_E_INVALID_HSMB);
        result = xecSTOP_ALL;
        break;
      }
      const HSHMEMB next = block->NextHandle;
      block->Eyecatcher[0] = '?';
      xcsRC rc = xcsFreeMemBlock(set, h);
      if (rc != 0) {
        recordRC(fn23::xllSemsTerm, chain.Probe, rc);
        result = xecSTOP_ALL;
      }
      h = next;
    }
    *chain.Head = NULL_HSHMEMB;
  }

  // The handle is copied out because the anchor's own storage is what is being freed; the set
  // handle was copied at the top for the same reason. The anchor must not be read after this free.
  const HSHMEMB self = anchor->SelfHandle;
  anchor->Eyecatcher[0] = '?';
  xcsRC rc = xcsFreeMemBlock(set, self);
  if (rc != 0) {
    recordRC(fn23::xllSemsTerm, 7, rc);
    result = xecSTOP_ALL;
  }
  if (xllCleanUpSems(subpool) != 0) result = xecSTOP_ALL;
  subpool->SemAnchor = NULL_HSHMEMB;
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Semaphore numbers.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllFindSem(u32* freeMap, i32* semNum) {
  XTR_FUNCTION(fn23::xllFindSem);
  *semNum = -1;
  for (int w = 0; w < 4; w++) {
    if (freeMap[w] == 0) continue;
    for (int pos = 0; pos < 32; pos++) {
      const u32 bit = 0x80000000u >> pos;
      if (freeMap[w] & bit) {
        freeMap[w] &= ~bit;
        *semNum = w * 32 + pos;
        XTR_RETURN(0);
      }
    }
  }
  XTR_RETURN(0);
}

// Looks for a free number in the existing sets, oldest first, and makes a new set only when all of
// them are full. It takes no lock itself, so the caller must hold the one that guards allocation
// for the whole call; otherwise two callers could take the same bit or append over each other's
// block.
XCS_API xcsRC xllAllocSemNum(xihSubpoolCtl* subpool, const char* directory, HSHMEMB* chainHead,
                             i32* key, i32* semId, i32* semNum) {
  XTR_FUNCTION(fn23::xllAllocSemNum);
  *semNum = -1;
  XLSS* last = nullptr;
  u16 index = 1;
  for (HSHMEMB h = *chainHead; !xcsIsNullHSHMEMB(h); index++) {
    auto* block = blockOf<XLSS>(h);
    // A damaged link ends the request instead of being treated as the end of the chain, since
    // appending after it would lose whatever follows.
    if (block == nullptr || !eyeIs(block->Eyecatcher, xllXLSS_EYE)) {
      recordRC(fn23::xllAllocSemNum, 15, xecS_E_INVALID_HSMB, "XLSS block cannot be addressed");
      XTR_RETURN(xecSTOP);
    }
    i32 n = -1;
    xllFindSem(block->FreeMap, &n);
    if (n >= 0) {
      *key = block->Key;
      *semId = block->SemId;
      *semNum = n;
      XTR_RETURN(0);
    }
    last = block;
    h = block->NextHandle;
  }

  XLAB* anchor = anchorOf(subpool);
  if (anchor == nullptr) {
    recordRC(fn23::xllAllocSemNum, 14, xecS_E_INVALID_HSMB, "XLAB block cannot be addressed");
    XTR_RETURN(xecSTOP);
  }
  HSHMEMB handle = NULL_HSHMEMB;
  // The zeroed block matters for FreeMap: words beyond the size of the set are never written below
  // and must read as having no free numbers.
  xcsRC rc =
      xcsAllocateMemBlock(anchor->SetHandle, sizeof(XLSS), xcsALLOC_ZERO, &handle, nullptr);
  // A lack of shared memory is reported with the same code as a lack of semaphores, so the caller
  // has one shortage case to handle. It is not recorded as an error.
  if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) XTR_RETURN(xecS_E_NONE);
  if (xcsIsStopCode(rc)) XTR_RETURN(rc);
  if (rc != 0) {
    // xecS_E_NEED_TO_BE_OWNER among them: no block was made, none is used.
    recordRC(fn23::xllAllocSemNum, 17, rc);
    XTR_RETURN(xecSTOP);
  }
  auto* block = blockOf<XLSS>(handle);
  if (block == nullptr) {
    recordRC(fn23::xllAllocSemNum, 16, xecS_E_INVALID_HSMB);
    XTR_RETURN(xecSTOP);
  }
  memcpy(block->Eyecatcher, xllXLSS_EYE, 4);
  block->SelfHandle = handle;
  block->NextHandle = NULL_HSHMEMB;

  char path[xcsPATH_LEN + 160];
  // The file name is the position of the set in the chain: after two full sets, index is 3 and the
  // path ends in "/3". This stays unique because new blocks are only appended here and xllFreeSem
  // never unlinks one.
  snprintf(path, sizeof path, "%s/%u", directory, static_cast<unsigned>(index));
  i32 count = xllESEM_SET_SIZE;
  rc = xllGetSemSet(path, &block->Key, &block->SemId, &count, subpool);
  if (rc != 0) {
    // The block is not linked: give it back rather than strand it.
    block->Eyecatcher[0] = '?';
    xcsFreeMemBlock(anchor->SetHandle, handle);
    XTR_RETURN(rc == xecS_E_NONE ? xecS_E_NONE : xecSTOP);
  }
  // count is read again after xllGetSemSet, which received its address, so the map follows the
  // size reported back. A count of 64 fills words 0 and 1 and leaves words 2 and 3 at zero, so
  // numbers 64 to 127 are never handed out.
  for (i32 w = 0; w < count / 32 && w < 4; w++) block->FreeMap[w] = 0xFFFFFFFFu;
  block->FreeMap[0] = 0x7FFFFFFFu;  // number 0 goes to this request
  // The block is linked only now, with key, id and map complete, so a walk of the chain does not
  // meet a half-built set.
  if (last == nullptr) {
    *chainHead = handle;
  } else {
    last->NextHandle = handle;
  }
  *key = block->Key;
  *semId = block->SemId;
  *semNum = 0;
  XTR_RETURN(0);
}

// Reverses xllFindSem: the set is found by key and id together, then the bit is set again. Number
// 34 gives word 1 and mask 0x20000000. Setting a bit that is already set changes nothing and still
// returns 0. The block stays in the chain even when its numbers are all free, ready for reuse.
XCS_API xcsRC xllFreeSem(HSHMEMB chainHead, i32 key, i32 semId, i32 semNum) {
  XTR_FUNCTION(fn23::xllFreeSem);
  XTR_PARMS("Key: %x, SemId: %d, SemNum: %d", static_cast<unsigned>(key), semId, semNum);
  // The range check keeps semNum / 32 within the four words of the map; a number outside it is
  // reported like a set that was not found.
  if (semNum >= 0 && semNum < 128) {
    for (HSHMEMB h = chainHead; !xcsIsNullHSHMEMB(h);) {
      auto* block = blockOf<XLSS>(h);
      if (block == nullptr) break;
      if (block->Key == key && block->SemId == semId) {
        block->FreeMap[semNum / 32] |= 0x80000000u >> (semNum % 32);
        XTR_RETURN(0);
      }
      h = block->NextHandle;
    }
  }
  xcsPDCR(fn23::xllFreeSem, 18, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(static_cast<u32>(key), static_cast<u32>(semNum),
                         "No semaphore set matches the key and id"),
          nullptr, 0);
  XTR_RETURN(xecSTOP);
}

// ---------------------------------------------------------------------------
// Releasing the mutexes of an owner.
// ---------------------------------------------------------------------------
namespace {

// Probes of the two entry points, in the order of the steps.
struct ReleaseProbes {
  // Also used when the anchor itself cannot be reached, before there is a lock to take.
  u32 Lock;
  u32 Fault;
  u32 SemRel;
  u32 Kind;
  u32 Unlock;
};

// Shared body of the two entry points below. With exact set, pid and tid must both match as given,
// and 0 is an ordinary value. Otherwise 0 matches any owner, but cells with no owner are passed
// over, so (0, 0) releases the mutexes that are held and leaves the free ones alone. Cells stay in
// the list; only their ownership ends.
xcsRC releaseMutexes(xihSubpoolCtl* subpool, i32 pid, u32 tid, bool exact,
                     const ReleaseProbes& probes) {
  XLAB* anchor = anchorOf(subpool);
  if (anchor == nullptr) {
    recordRC(fn23::xllCloseAllMutex, probes.Lock, xecS_E_INVALID_HSMB);
    return xecSTOP_ALL;
  }
  xcsRC rc = takeList(&anchor->MutexListLock);
  if (rc != 0) {
    recordRC(fn23::xllCloseAllMutex, probes.Lock, rc);
    return xecSTOP_ALL;
  }

  // Volatile because it changes after sigsetjmp: an ordinary local changed in between has no
  // defined value once a jump comes back. anchor is not changed after that point and can be used
  // in the fault branch.
  volatile xcsRC result = 0;
  sigset_t saved;
  sigjmp_buf jump;
  // The second argument 0 means the signal mask is not saved with the jump, so this branch has to
  // call xehUnblockSignalsF itself. It also gives back the list lock, which was taken before the
  // recovery point was set.
  if (sigsetjmp(jump, 0) != 0) {
    // A fault while the list was walked; the point is gone with the jump.
    recordRC(fn23::xllCloseAllMutex, probes.Fault, xecSTOP_ALL, "Fault while walking the mutex list");
    giveList(&anchor->MutexListLock);
    xehUnblockSignalsF(fn23::xllCloseAllMutex, &saved);
    return xecSTOP_ALL;
  }
  rc = xcsErrorRecovery(jump);
  // Signals are not blocked yet at this point, so only the lock has to be undone.
  if (rc != 0) {
    recordRC(fn23::xllCloseAllMutex, 6, rc);
    giveList(&anchor->MutexListLock);
    return xecSTOP;
  }
  xehBlockSignalsF(fn23::xllCloseAllMutex, &saved);

  HQC h = anchor->MutexListHead;
  xstBoundedWalk walk = cellWalk(anchor->MutexCellBlock);
  while (!xcsIsNullHQC(h)) {
    // The step is counted before the cell is touched, so a list whose links form a cycle ends with
    // xecSTOP instead of holding the lock for ever.
    if (!walk.step()) {
      recordRC(fn23::xllCloseAllMutex, probes.Kind, xecSTOP, "Mutex list goes round");
      result = xecSTOP;
      break;
    }
    xllSemCell* cell = cellOf(h);
    if (cell == nullptr) {
      recordRC(fn23::xllCloseAllMutex, probes.Kind, xecS_E_INVALID_HSMB, "Mutex cell cannot be addressed");
      result = xecSTOP;
      break;
    }
    const HQC next = cell->Next;
    const bool selected =
        exact ? cell->xllSCBOwningPID == static_cast<u32>(pid) && cell->xllSCBOwningTID == tid
              : (pid == 0 || cell->xllSCBOwningPID == static_cast<u32>(pid)) &&
                    (tid == 0 || cell->xllSCBOwningTID == tid) && cell->xllSCBOwningPID != 0 &&
                    cell->xllSCBOwningTID != 0;
    if (selected) {
      xtrTextf("Releasing mutex of pid %u tid %u kind %x", cell->xllSCBOwningPID,
                cell->xllSCBOwningTID, cell->Kind);
      switch (cell->Kind) {
        case xllKIND_MUTEX_SEMSET:
          // The owner is cleared before the semaphore is released. The moment it is released
          // another thread may take the mutex and enter its own ids, which a later clearing would
          // wipe out.
          cell->xllSCBOwningPID = 0;
          cell->xllSCBOwningTID = 0;
          if (xllSemRel(static_cast<i32>(cell->SemId), static_cast<i32>(cell->SemNum)) != 0) {
            recordRC(fn23::xllCloseAllMutex, probes.SemRel, xecSTOP);
            result = xecSTOP;
          }
          break;
        case xllKIND_MUTEX_SOCKET:
          result = xllReleaseSocketMutex(cell);
          break;
        case xllKIND_MUTEX_SPIN:
          result = xllSpinLockRelease(&cell->Lock);
          break;
        default:
          xcsPDCR(fn23::xllCloseAllMutex, probes.Kind, xecF_E_UNEXPECTED_SWITCH,
                  xcsMakeInserts(cell->Kind), nullptr, 0);
          result = xecL_E_INVALID_HANDLE;
          break;
      }
    }
    h = next;
  }

  // The recovery point is removed before the lock is given back. A fault after the release would
  // otherwise jump to the branch above and release the lock a second time. It must also be gone
  // before return, because jump lives in this stack frame.
  rc = xcsUnsetErrorRecovery();
  if (rc != 0) {
    if (!xcsIsStopCode(rc)) recordRC(fn23::xllCloseAllMutex, 5, rc);
    result = xecSTOP;
  }
  rc = giveList(&anchor->MutexListLock);
  if (rc != 0) {
    recordRC(fn23::xllCloseAllMutex, probes.Unlock, rc);
    result = xecSTOP;
  }
  // Last, so that a signal held back during the walk is not handled by this thread while it still
  // has the list lock.
  xehUnblockSignalsF(fn23::xllCloseAllMutex, &saved);
  return result;
}

}  // namespace

XCS_API xcsRC xllCloseAllMutex(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber) {
  XTR_FUNCTION(fn23::xllCloseAllMutex);
  XTR_PARMS("Pid: %d, Tid: %u", processId, threadNumber);
  // The probes follow the field order of ReleaseProbes. Both entry points record under
  // xllCloseAllMutex, so the probe is what tells them apart: a failed xllSemRel shows as 3 from
  // here and as 18 from xllReleaseAllMutex.
  XTR_RETURN(releaseMutexes(subpool, processId, threadNumber, false, {2, 4, 3, 7, 5}));
}

XCS_API xcsRC xllReleaseAllMutex(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber) {
  XTR_FUNCTION(fn23::xllReleaseAllMutex);
  XTR_PARMS("Pid: %d, Tid: %u", processId, threadNumber);
  XTR_RETURN(releaseMutexes(subpool, processId, threadNumber, true, {9, 8, 18, 10, 7}));
}

// ---------------------------------------------------------------------------
// Tidying after an owner.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllTidyUpSems(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber) {
  XTR_FUNCTION(fn23::xllTidyUpSems);
  XTR_PARMS("Pid: %d, Tid: %u", processId, threadNumber);
  XLAB* anchor = anchorOf(subpool);
  if (anchor == nullptr) {
    recordRC(fn23::xllTidyUpSems, 3, xecS_E_INVALID_HSMB);
    XTR_RETURN(xecSTOP);
  }
  volatile xcsRC result = 0;
  // The mutexes are done first and in full, so their list lock has been given back before the
  // event list lock of the same rank is requested. A failure here is kept in the result but does
  // not stop the events from being tidied.
  xcsRC rc = xllCloseAllMutex(subpool, processId, threadNumber);
  if (rc != 0) {
    recordRC(fn23::xllTidyUpSems, 4, rc);
    result = xecSTOP;
  }

  rc = takeList(&anchor->EventListLock);
  if (rc != 0) {
    recordRC(fn23::xllTidyUpSems, 5, rc);
    XTR_RETURN(xecSTOP_ALL);
  }
  sigset_t saved;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    recordRC(fn23::xllTidyUpSems, 7, xecSTOP_ALL, "Fault while walking the event list");
    giveList(&anchor->EventListLock);
    xehUnblockSignalsF(fn23::xllTidyUpSems, &saved);
    XTR_RETURN(xecSTOP_ALL);
  }
  rc = xcsErrorRecovery(jump);
  if (rc != 0) {
    recordRC(fn23::xllTidyUpSems, 12, rc);
    giveList(&anchor->EventListLock);
    XTR_RETURN(xecSTOP);
  }
  xehBlockSignalsF(fn23::xllTidyUpSems, &saved);

  // previous and previousCell name the last cell that was kept, as handle and as pointer; they do
  // not move when a cell is deleted. While previousCell is null, the current cell is the first one
  // left in the list.
  HQC previous = NULL_HQC;
  xllSemCell* previousCell = nullptr;
  HQC h = anchor->EventListHead;
  xstBoundedWalk walk = cellWalk(anchor->EventCellBlock);
  while (!xcsIsNullHQC(h)) {
    if (!walk.step()) {
      recordRC(fn23::xllTidyUpSems, 8, xecSTOP, "Event list goes round");
      result = xecSTOP;
      break;
    }
    xllSemCell* cell = cellOf(h);
    if (cell == nullptr) {
      recordRC(fn23::xllTidyUpSems, 8, xecS_E_INVALID_HSMB, "Event cell cannot be addressed");
      result = xecSTOP;
      break;
    }
    // Must be read before the cell is freed further down, after which its contents no longer
    // belong to this list.
    const HQC next = cell->Next;
    // Unlike the mutex selection, this has no test for a zero owner, so a call with (0, 0) matches
    // each event in the list, even one whose owner fields are 0.
    const bool owned = (processId == 0 || cell->xllSCBOwningPID == static_cast<u32>(processId)) &&
                       (threadNumber == 0 || cell->xllSCBOwningTID == threadNumber);
    if (!owned) {
      previous = h;
      previousCell = cell;
      h = next;
      continue;
    }
    xtrTextf("Deleting event of pid %u tid %u", cell->xllSCBOwningPID, cell->xllSCBOwningTID);
    if (previousCell == nullptr) {
      anchor->EventListHead = next;
    } else {
      previousCell->Next = next;
    }
    // When the last cell goes, the tail falls back to the last kept cell, or to the null handle if
    // none was kept. For a list A, B, C with B and C deleted, A is linked to C and then to
    // nothing, and the tail becomes A.
    if (xcsSameHQC(anchor->EventListTail, h)) anchor->EventListTail = previous;

    // Only events that live in a semaphore set have a number to give back; for other kinds the
    // test stops before xllFreeSem is called. The map is changed here with EventListLock held.
    if (cell->Kind == xllKIND_EVENT_SEMSET &&
        xllFreeSem(anchor->EventSetChain, static_cast<i32>(cell->SemKey),
                   static_cast<i32>(cell->SemId), static_cast<i32>(cell->SemNum)) != 0) {
      recordRC(fn23::xllTidyUpSems, 6, xecSTOP);
      result = xecSTOP;
    }
    // The waiter block has to go before the cell, since the cell holds the handle to it.
    if (!xcsIsNullHQC(cell->WaiterBlock)) {
      void* w = nullptr;
      if (xcsHQCtoPTRFn(&cell->WaiterBlock, &w) == 0 && w != nullptr) {
        auto* waiter = static_cast<xllWaiterBlock*>(w);
        waiter->WaiterFlags &= ~xllWF_RESERVED;
        xllDestroyWaiter(cell->WaiterBlock, waiter);
      }
      cell->WaiterBlock = NULL_HQC;
    }
    // Blanked before the free, so that a check of the eyecatcher through an old handle does not
    // take the cell for a live event.
    cell->Eyecatcher[0] = ' ';
    rc = xcsFreeQuickCell(anchor->EventCellBlock, h);
    if (rc != 0) {
      recordRC(fn23::xllTidyUpSems, 10, rc);
      result = xecSTOP;
    }
    h = next;
  }

  rc = xcsUnsetErrorRecovery();
  if (rc != 0) {
    if (!xcsIsStopCode(rc)) recordRC(fn23::xllTidyUpSems, 11, rc);
    result = xecSTOP;
  }
  // Sockets are tidied only for one exact owner. A call with 0 for either id, such as the one from
  // xllHousekeepSubpool, skips this step. It runs with the event list lock still held.
  if (processId != 0 && threadNumber != 0) {
    rc = xllTidyUpSockets(subpool, processId, threadNumber);
    if (rc != 0) {
      recordRC(fn23::xllTidyUpSems, 13, rc);
      result = xecSTOP_ALL;
    }
  }
  rc = giveList(&anchor->EventListLock);
  if (rc != 0) {
    recordRC(fn23::xllTidyUpSems, 14, rc);
    result = xecSTOP_ALL;
  }
  xehUnblockSignalsF(fn23::xllTidyUpSems, &saved);
  XTR_RETURN(result);
}

// Tidies the whole subpool, but only when no connected process is left. The connectors are walked
// until the first live process, which ends the call with 0 and nothing changed. An empty connector
// list goes straight to the tidy.
XCS_API xcsRC xllHousekeepSubpool(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xllHousekeepSubpool);
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  u64 steps = 0;
  u64 bound = xihCONNECTOR_CELLS_PER_EXTENT;
  for (HQC h = subpool->Connectors; !xcsIsNullHQC(h);) {
    // The walk starts with the cells of one extent as its limit and asks for the real bound only
    // when that is passed. If an extent held 100 cells and the bound came back as 200, step 101
    // would raise the limit and go on, and step 201 would ask again and stop if the bound were
    // still 200.
    if (++steps > bound && steps > (bound = xihConnectorCellsBound(subpool))) {
      recordRC(fn23::xllHousekeepSubpool, 3, xecSTOP);
      XTR_RETURN(xecSTOP);
    }
    void* p = nullptr;
    if (xcsHQCtoPTRFn(&h, &p) != 0 || p == nullptr) {
      recordRC(fn23::xllHousekeepSubpool, 1, xecS_E_INVALID_HSMB);
      XTR_RETURN(xecSTOP);
    }
    auto* connector = static_cast<xihConnectorCell*>(p);
    if (xcsCheckProcess(connector->ProcessId) == 0) {
      xtrTextf("Process %d is alive: nothing to tidy", connector->ProcessId);
      XTR_RETURN(0);
    }
    h = connector->Next;
  }
  // With both ids 0 this covers all owners, which is why the walk above has to find every
  // connector's process ended first.
  xcsRC rc = xllTidyUpSems(subpool, 0, 0);
  if (rc != 0) {
    recordRC(fn23::xllHousekeepSubpool, 2, rc);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}
