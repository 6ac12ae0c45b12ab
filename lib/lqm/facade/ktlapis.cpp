// The facade's attach and detach of a thread, and the start, shutdown,
// creation and deletion of a queue manager's data.
//
// The process area APAB holds this process's addresses of the catalogue;
// its base-block address doubles as the mark that it is valid.  It is
// rebuilt, and its attach count changed, only under the catalogue set's
// mutex.  The DAP state word in the session area says what runs:
//
//   apiConfigure    0x20 ........................................ 0
//   apiStartup      0x80 -> layers' bits | 0x8 (catalogue loaded) -> (0x80 off)
//                   a failure after the start: layer stopped, 0
//   apiShutdown     | 0x100 ..................................... 0
//                   a refusal keeps every bit, 0x100 included
//   apiDeconfigure  0x40 ........................................ 0
#include <cstring>

#include "adh.h"
#include "alm.h"
#include "apiint.h"
#include "aqm.h"
#include "atm.h"
#include "tmx.h"

using namespace aoc;
using api::mapped;

namespace {

// 31 has the five low bits set and 15 the lower four, so the two component sets differ in bit 16
// alone.
constexpr u32 kAllComponents = 31;
constexpr u32 kNoQueueLayer = 15;

// Only the attach and the detach test this pointer for null. The start, shutdown, creation and
// deletion use it at once, so the session area must exist before they are called.
ASAB* sa() { return session(); }

// A step of the attach: 0 goes on, the pass set ends the attach as it is,
// anything else is recorded with the step's probe.
xcsRC step(u32 probe, xcsRC rc) { return mapped(fn03::apiInitialise, probe, rc); }

// Connects a set of the session; already connected counts as connected.
xcsRC connect(HSHMEMS set, HSHMEMB* base, HMTX* mutex, bool* connected) {
  HSHMEMB b{};
  HMTX m{};
  xcsRC rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &set, &b, &m);
  // The second thread of a process to attach may find the set connected already, which must not
  // fail its attach.
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  *connected = rc == 0;
  if (base != nullptr) *base = b;
  if (mutex != nullptr) *mutex = m;
  return rc;
}

void disconnectSets(bool catalogue, bool queue, bool tran) {
  if (catalogue) xcsDisconnectSharedMem(sa()->CatalogueSet);
  if (queue) xcsDisconnectSharedMem(sa()->QueueSet);
  if (tran) xcsDisconnectSharedMem(sa()->TranSet);
}

xcsRC takeMutex(HMTX* m) {
  const xcsRC rc = xcsRequestMutexSemFn(m, -1);
  // A mutex whose last owner died counts as obtained, so the callers go on and later release it
  // like any other.
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

// The thread's transaction anchor from the queue set.
xcsRC allocateAnchor(ThreadData* td) {
  HSHMEMB h{};
  xcsRC rc = xcsAllocateMemBlock(sa()->QueueSet, atabBLOCK_SIZE, 0, &h, nullptr);
  if (rc != 0) return zutMapStorageCode(rc, fn03::apiInitialise, 5);
  void* b = nullptr;
  rc = xcsHSHMEMBtoPTRFn(&h, &b);
  if (rc != 0) {
    // The thread data does not hold the handle yet, so the block has to be given back here or
    // nothing could free it later.
    xcsFreeMemBlock(sa()->QueueSet, h);
    return step(6, rc);
  }
  // The anchor may start further into the block than b. The block is therefore freed by its
  // handle, which is kept beside the aligned pointer.
  ATAB* t = apiAlignThreadAnchor(b);
  memset(t, 0, sizeof(ATAB));
  memcpy(t->EyeCatcher, "ATAB", 4);
  // The thread data is filled in last, so a failed allocation leaves DataThreadBlock null and a
  // later attach tries again.
  td->DataThreadBlock = t;
  td->DataThreadBlockHandle = h;
  return 0;
}

void freeAnchor(ThreadData* td) {
  // The handle is copied first because the thread data is cleared before the block is freed; that
  // way it does not point at freed storage.
  const HSHMEMB h = td->DataThreadBlockHandle;
  td->DataThreadBlock = nullptr;
  td->DataThreadBlockHandle = NULL_HSHMEMB;
  xcsFreeMemBlock(sa()->QueueSet, h);
}

bool transactionsActive(ThreadData* td, xcsRC* rc) {
  *rc = (api::stateFlags() & asabSTATE_TRAN_STARTED) != 0 ? atmQueryActive(td) : 0;
  // Any nonzero code counts as active, a failure of the query included, and the caller finds it in
  // rc. If the transaction layer was not started, the answer is no.
  return *rc != 0;
}

// The bit of the state word, and the start's own expected failures.
xcsRC startCode(fn03::Row fn, u32 probe, xcsRC rc) {
  return mapped(fn, probe, rc, {arcE_LOG_NOT_AVAILABLE, arcE_LOCATION_INVALID,
                                lrcE_S_LOG_LOCATION_INVALID});
}

}  // namespace

// Each step runs only while rc is 0, and the flags and the started bits note what was gained. On
// failure the end of the function uses them to take down the components, the anchor and the
// connections this call obtained.
XCS_API xcsRC apiInitialise(ThreadData* td) {
  XTR_FUNCTION(fn03::apiInitialise);
  APAB* p = apiProcessArea();
  if (sa() == nullptr || p == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  bool catalogue = false, queue = false, tran = false, allocated = false;
  u32 started = 0;  // aocCOMP_* of the components this thread attached to
  HSHMEMB base{};
  HMTX catalogueMutex{};
  xcsRC rc = step(1, connect(sa()->CatalogueSet, &base, &catalogueMutex, &catalogue));
  if (rc == 0) {
    rc = step(2, takeMutex(&catalogueMutex));
    if (rc == 0) {
      void* b = nullptr;
      rc = step(3, xcsHSHMEMBtoPTRFn(&base, &b));
      // A different address means the area is not valid for this mapping, as after the last detach
      // cleared it. Example: the first thread rebuilds the area and the count goes from 0 to 1;
      // the second finds the same address, skips the rebuild and makes it 2.
      if (rc == 0 && p->BaseBlock != b) {
        AOCBase* blk = static_cast<AOCBase*>(b);
        memcpy(p->EyeCatcher, "APAB", 4);
        p->CatalogueMutex = catalogueMutex;
        p->CurrentTable = p->OriginalTable = nullptr;
        p->AttachCount = 0;
        p->BaseBlock = blk;
        p->SecondMutex = blk->SecondMutex;
      }
      if (rc == 0) ++p->AttachCount;
      // The mutex is released even if the address translation failed, or other threads would wait
      // on it.
      rc = zutWorse(rc, step(2, xcsReleaseMutexSemFn(&catalogueMutex)));
    }
  }
  if (rc == 0) rc = step(4, connect(sa()->QueueSet, nullptr, nullptr, &queue));
  if (rc == 0) {
    HMTX tranMutex{};
    rc = step(4, connect(sa()->TranSet, nullptr, &tranMutex, &tran));
    if (rc == 0) p->TranSetMutex = tranMutex;
  }
  // A thread that already has an anchor keeps it, and allocated stays false so that a failure
  // below does not free it.
  if (rc == 0 && td->DataThreadBlock == nullptr) {
    rc = allocateAnchor(td);
    allocated = rc == 0;
  }
  if (rc == 0 && (rc = step(7, adhInitialise(td))) == 0) started |= aocCOMP_FILES;
  if (rc == 0 && (rc = step(8, almInitialise(td))) == 0) started |= aocCOMP_LOG;
  if (rc == 0 && (rc = step(9, atmInitialise(td))) == 0) started |= aocCOMP_TRANSACTIONS;
  // The base block holds handles, so both bucket tables are turned into this process's addresses,
  // before the queue layer is initialised.
  if (rc == 0) {
    void* t0 = nullptr;
    void* t1 = nullptr;
    rc = step(10, xcsHSHMEMBtoPTRFn(&p->BaseBlock->Buckets[0], &t0));
    if (rc == 0) rc = step(10, xcsHSHMEMBtoPTRFn(&p->BaseBlock->Buckets[1], &t1));
    p->CurrentTable = static_cast<AOCBucket*>(t0);
    p->OriginalTable = static_cast<AOCBucket*>(t1);
  }
  if (rc == 0 && (rc = step(11, aqmInitialise(td))) == 0) started |= aocCOMP_QUEUES;
  if (rc != 0) {
    // The components come down in the reverse of the order they went up, and rc keeps the code
    // that ended the attach.
    if ((started & aocCOMP_QUEUES) != 0) aqmTerminate(td);
    if ((started & aocCOMP_TRANSACTIONS) != 0) atmTerminate(td);
    if ((started & aocCOMP_LOG) != 0) almTerminate(td);
    if ((started & aocCOMP_FILES) != 0) adhTerminate(td);
    if (allocated) freeAnchor(td);
    disconnectSets(catalogue, queue, tran);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiTerminate(ThreadData* td) {
  XTR_FUNCTION(fn03::apiTerminate);
  if (sa() == nullptr) XTR_RETURN(0);
  APAB* p = apiProcessArea();
  xcsRC rc = 0;
  // The query runs only if the thread has an anchor. A nonzero answer stays in rc as the result
  // and skips the teardown, attach count included.
  if (td->DataThreadBlock != nullptr && !transactionsActive(td, &rc) && p != nullptr &&
      p->BaseBlock != nullptr) {
    aqmTerminate(td);
    atmTerminate(td);
    almTerminate(td);
    adhTerminate(td);
    // The anchor goes after the layers that were initialised with it, and before the queue set it
    // was allocated from is disconnected.
    freeAnchor(td);
#if VKM_THREADED
    rc = takeMutex(&p->CatalogueMutex);
    if (rc != 0) {
      rc = mapped(fn03::apiTerminate, 1, rc);
    } else {
      // Example: with two threads attached the first detach leaves 1 and the area stays valid; the
      // second leaves 0 and clears the mark, so the next attach rebuilds the area.
      if (p->AttachCount > 0) --p->AttachCount;
      if (p->AttachCount == 0) p->BaseBlock = nullptr;
      rc = mapped(fn03::apiTerminate, 2, xcsReleaseMutexSemFn(&p->CatalogueMutex));
    }
#else
    p->BaseBlock = nullptr;
#endif
  }
  disconnectSets(true, true, true);
  XTR_RETURN(rc);
}

XCS_API xcsRC apiStartup(ThreadData* td, const char* qmgrName, const char* location) {
  XTR_FUNCTION(fn03::apiStartup);
  XTR_PARMS("QMgrName:%-.48s", qmgrName);
  XTR_PARMS("Locn:%-.64s", location);
  // Assigned rather than added, so bits left from an earlier run are dropped before the layers set
  // theirs.
  sa()->StateFlags = asabSTATE_RESTARTING;
  xcsRC rc = aocStartDAP(td, kAllComponents, location, nullptr);
  if (rc != 0) {
    sa()->StateFlags &= ~asabSTATE_RESTARTING;
    XTR_RETURN(startCode(fn03::apiStartup, 1, rc));
  }
  bool checkpoints = false;
  sa()->StateFlags |= asabSTATE_CATALOGUE_LOADED;
  rc = mapped(fn03::apiStartup, 2, aocLoadCatalogue(td),
              {lrcE_NOT_AUTHORIZED, arcE_FILE_ERROR, arcE_CATALOGUE_NOT_FOUND});
  if (rc == 0) aocRestoreGhostPools(td);
  // Both tests read the state word anew at each call, so the recovery steps depend on the layers
  // that really came up and not on the set asked for.
  const auto logStarted = [] { return (sa()->StateFlags & asabSTATE_LOG_STARTED) != 0; };
  const auto tranStarted = [] { return (sa()->StateFlags & asabSTATE_TRAN_STARTED) != 0; };
  if (rc == 0 && logStarted()) {
    LSN nullLsn{};
    memcpy(&nullLsn, sa()->NoTranLSN, sizeof nullLsn);
    rc = almPerformReDoPass(td, nullLsn);
    if (rc == 0 && sa()->PendingOperation != 0) rc = aocReaper(td);
  }
  // The redo pass has to come first: its replay sets the LSNs by which this pass and the undo pass
  // find each unit of work's newest record.
  if (rc == 0 && tranStarted()) rc = atmRecoveryIndoubtPass(td);
  if (rc == 0 && logStarted()) aocPerformCheckpoint(td);
  if (rc == 0 && tranStarted()) rc = atmRecoveryUndoPass(td);
  if (rc == 0) aocDeleteTemporaryQueues(td);
  // Cleared after success and failure alike, and before the log's startup is completed.
  sa()->StateFlags &= ~asabSTATE_RESTARTING;
  if (rc == 0 && logStarted()) {
    rc = tmxStartup2(td);
    if (rc == 0) {
      rc = almCompleteStartup(td);
      // Remembered so that a later failure, such as one from setting the triggerers, stops
      // checkpointing only if this step succeeded.
      checkpoints = rc == 0;
    }
  }
  if (rc == 0) {
    rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
    if (rc == 0) {
      rc = mapped(fn03::apiStartup, 3, aocSetTriggerers(td));
      rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
    }
  }
  // The starting thread does not stay attached: the detach's code becomes the result of the start.
  if (rc == 0) XTR_RETURN(apiTerminate(td));
  if (checkpoints) almStopCheckPoint(td);
  aocStopDAP(td, kAllComponents, 1);
  sa()->StateFlags = 0;
  XTR_RETURN(rc);
}

XCS_API xcsRC apiShutdown(ThreadData* td, u32 mode) {
  XTR_FUNCTION(fn03::apiShutdown);
  sa()->StateFlags |= asabSTATE_SHUTTING_DOWN;
  // The start leaves its thread detached, so the shutdown attaches before it uses the layers.
  xcsRC rc = mapped(fn03::apiShutdown, 1, apiInitialise(td));
  if (rc == 0 && (sa()->StateFlags & asabSTATE_CATALOGUE_LOADED) != 0) {
    const bool tran = (sa()->StateFlags & asabSTATE_TRAN_STARTED) != 0;
    if (tran) rc = atmPerformRecovery(td);
    // Only mode 0 asks about active transactions. A nonzero answer then skips the steps below, so
    // the layers keep running; with mode 1 the query is not made and the shutdown goes on.
    if (rc == 0 && mode == 0 && tran) rc = atmQueryActive(td);
    if (rc == 0) {
      aocPerformShutdown(td, mode);
      if ((sa()->StateFlags & asabSTATE_LOG_STARTED) != 0) rc = almStopCheckPoint(td);
    }
    if (rc == 0) aocPerformCheckpoint(td);
  }
  if (rc == 0) {
    aocStopDAP(td, kAllComponents, mode);
    sa()->StateFlags = 0;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiConfigure(ThreadData* td, const void* attributes, const char* location,
                           const void* creator) {
  XTR_FUNCTION(fn03::apiConfigure);
  sa()->StateFlags = asabSTATE_CREATING;
  xcsRC rc = startCode(fn03::apiConfigure, 1, aocStartDAP(td, kNoQueueLayer, location, nullptr));
  if (rc == 0) {
    rc = mapped(fn03::apiConfigure, 2, aocConfigure(td, attributes, location, creator),
                {arcE_LOCATION_INVALID, arcE_FILE_ERROR, lrcE_S_LOG_LOCATION_INVALID,
                 lrcE_S_DISK_FULL, lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_SECURITY_ERROR,
                 arcE_OBJECT_EXISTS});
    if (rc == 0) aocPerformCheckpoint(td);
    // Reached whether or not the creation succeeded, but not if the start itself failed.
    aocStopDAP(td, kNoQueueLayer, 1);
  }
  sa()->StateFlags = 0;
  XTR_RETURN(rc);
}

XCS_API xcsRC apiDeconfigure(ThreadData* td, const char* qmgrName, const char* location) {
  XTR_FUNCTION(fn03::apiDeconfigure);
  sa()->StateFlags = asabSTATE_DELETING;
  u32 started = 0;
  xcsRC rc = aocStartDAP(td, kAllComponents, location, &started);
  // These four failures still let the cleanup below run. rc stays nonzero, so aocDeconfigure is
  // skipped.
  const bool stopLater = rc == 0 || api::among(rc, {arcE_LOG_NOT_AVAILABLE, arcE_LOCATION_INVALID,
                                                    lrcE_S_LOG_LOCATION_INVALID,
                                                    lrcE_STORAGE_NOT_AVAILABLE});
  if (!stopLater) rc = mapped(fn03::apiDeconfigure, 1, rc);
  if (rc == 0) {
    rc = mapped(fn03::apiDeconfigure, 2, aocDeconfigure(td, qmgrName, location),
                {arcE_INCORRECT_Q_MGR_NAME, arcW_PARTIAL_DELETION, arcE_FILE_ERROR,
                 arcE_CATALOGUE_NOT_FOUND});
  }
  // Example: a start that ends in arcE_LOG_NOT_AVAILABLE skips aocDeconfigure but still deletes
  // the log here, and the deletion's code replaces the first one. After arcE_LOCATION_INVALID the
  // log is left alone.
  if (stopLater &&
      api::among(rc, {arcE_LOG_NOT_AVAILABLE, arcE_FILE_ERROR, arcE_CATALOGUE_NOT_FOUND})) {
    rc = almDeleteLog(td);
  }
  // Stops the components reported in started rather than the full set, since the start may have
  // ended part way.
  if (stopLater) aocStopDAP(td, started, 1);
  sa()->StateFlags = 0;
  XTR_RETURN(rc);
}
