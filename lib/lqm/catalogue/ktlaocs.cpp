// The data layer's start and stop (aocStartDAP, aocStopDAP): the session
// area "ASAB", this process's area "APAB", the three shared-memory sets of
// the queue manager's data, the calling thread's transaction anchor "ATAB"
// and the components the caller asks for, started in the order files, log,
// transactions, hash tables, queues and stopped in the reverse order.
//
// The sets are sized from the session anchor's tuning values, which are
// settled in place first (unset, cut to 64K, held to the bounds; aoc.h).
// The process that starts the layer is the only one working on it, so no
// lock is taken here.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "adh.h"
#include "alm.h"
#include "aocint.h"
#include "atm.h"

// The queue operations layer's life (its header declares them with it).
XCS_API xcsRC aqmStartup(ThreadData* td);
XCS_API xcsRC aqmShutdown(ThreadData* td, u32 option);
XCS_API xcsRC aqmInitialise(ThreadData* td);
XCS_API xcsRC aqmTerminate(ThreadData* td);

using namespace aoc;

namespace {

constexpr u32 kSetClass = 3;
constexpr u32 kNamedSet = xcsSHM_CLEAR | xcsSHM_MUTEX | xcsSHM_GROWABLE;
constexpr u32 kPlainSet = xcsSHM_GROWABLE;
constexpr u32 kSecondMutex = xcsSHM_CLEAR | xcsSHM_MUTEX | xcsSHM_MUTEX_ATTR2;
constexpr u32 kTranFirstBlock = 4;
constexpr u32 kNoFirstBlock = 0;

bool logAvailable() { return (session()->StateFlags & asabSTATE_LOG_STARTED) != 0; }

// A component's code: the pass set and the expected codes go up as they
// are, anything else is recorded and becomes the unexpected error.
xcsRC component(u32 probe, xcsRC rc, std::initializer_list<xcsRC> expected = {}) {
  for (xcsRC e : expected) {
    if (rc == e) return rc;
  }
  return unexpected(fn03::aocStartDAP, probe, rc);
}

i32 settle(const AOCSetSize& s) {
  i32& v = labpSessionAnchor->Tuning.Value[s.Slot];
  v = aocSettleSetSize(s, v);
  return v;
}

void initialiseSession(ASAB* sa) {
  memcpy(sa->EyeCatcher, "ASAB", 4);
  sa->CatalogueSet = sa->QueueSet = sa->TranSet = NULL_HSHMEMS;
  memset(sa->DataLocation, 0, sizeof sa->DataLocation);
  memset(&sa->CurrentLink, 0, sizeof sa->CurrentLink);
  memset(&sa->OriginalLink, 0, sizeof sa->OriginalLink);
  sa->PendingOperation = 0;
  memset(sa->LocalTranData, 0, 4);
  sa->PendingEntry = sa->QMgrEntry = NULL_HSHMEMB;
  sa->QueueLayerBlock = sa->DataFileBlock = sa->LogManagerBlock = NULL_HSHMEMB;
  sa->NoObjectQid[0] = sa->NoObjectQid[1] = aocNO_UID;
  sa->LogSpaceHandle = NULL_HQC;
}

void initialiseProcess(APAB* p) {
  *p = APAB{};
  memcpy(p->EyeCatcher, "APAB", 4);
  p->CatalogueMutex = p->SecondMutex = p->TranSetMutex = NULL_HMTX;
}

// The sets, the second catalogue mutex and the thread's ATAB.
xcsRC createSets(ThreadData* td, ASAB* sa, APAB* p) {
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB first = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  xcsRC rc = xcsCreateSharedMemSet2(td->Subpool, aocCATALOGUE_SET, nullptr, kSetClass,
                                    static_cast<u32>(settle(aocCATALOGUE_SET_SIZE)),
                                    sizeof(AOCBase), kNamedSet, &set, &first, &mutex);
  if (rc != 0) return storage(fn03::aocStartDAP, 1, rc);
  sa->CatalogueSet = set;
  AOCBase* base = zslBlock<AOCBase>(first);
  if (base == nullptr) return storage(fn03::aocStartDAP, 2, xecSTOP);
  base->Buckets[0] = base->Buckets[1] = NULL_HSHMEMB;
  base->Cells[0] = base->Cells[1] = NULL_HQCB;
  base->SecondMutexBlock = NULL_HSHMEMB;
  base->SecondMutex = NULL_HMTX;
  p->BaseBlock = base;
  p->CatalogueMutex = mutex;
  p->AttachCount = 1;
  rc = xcsAllocateMemBlock(set, sizeof(u32), kSecondMutex, &base->SecondMutexBlock, &base->SecondMutex);
  if (rc != 0) return rc;
  p->SecondMutex = base->SecondMutex;

  rc = xcsCreateSharedMemSet2(td->Subpool, aocQUEUE_SET, nullptr, kSetClass,
                              static_cast<u32>(settle(aocQUEUE_SET_SIZE)), kNoFirstBlock, kPlainSet, &set,
                              &first, nullptr);
  if (rc != 0) return storage(fn03::aocStartDAP, 3, rc);
  sa->QueueSet = set;
  rc = xcsCreateSharedMemSet2(td->Subpool, aocTRAN_SET, nullptr, kSetClass,
                              static_cast<u32>(settle(aocTRAN_SET_SIZE)), kTranFirstBlock,
                              kNamedSet, &set, &first, &mutex);
  if (rc != 0) return storage(fn03::aocStartDAP, 4, rc);
  sa->TranSet = set;
  p->TranSetMutex = mutex;

  // The ATAB holds addresses: it starts at the block's first 8-byte boundary.
  HSHMEMB block = NULL_HSHMEMB;
  rc = xcsAllocateMemBlock(sa->QueueSet, atabBLOCK_SIZE, xcsSHM_CLEAR, &block, nullptr);
  if (rc != 0) return storage(fn03::aocStartDAP, 5, rc);
  void* at = zslBlock<void>(block);
  if (at == nullptr) return storage(fn03::aocStartDAP, 6, xecSTOP);
  ATAB* t = apiAlignThreadAnchor(at);
  memset(t, 0, sizeof *t);
  memcpy(t->EyeCatcher, "ATAB", 4);
  td->DataThreadBlock = t;
  td->DataThreadBlockHandle = block;
  return 0;
}

// One component started and initialised; a failed initialisation shuts the
// started component down again.
template <class Start, class Initialise, class Shutdown>
xcsRC startThenInitialise(ThreadData* td, Start start, Initialise initialise, Shutdown shutdown) {
  xcsRC rc = start(td);
  if (rc == 0) {
    rc = initialise(td);
    if (rc != 0) shutdown(td, 1);
  }
  return rc;
}

// Starts the components asked for, recording each that started.
xcsRC startComponents(ThreadData* td, u32 components, const char* location, ASAB* sa,
                      u32* started) {
  xcsRC rc = 0;
  if ((components & aocCOMP_FILES) != 0) {
    rc = adhStartup(td);
    if (rc == 0) {
      rc = adhInitialise(td);
      if (rc == 0) {
        rc = adhSetLocation(td, location);
        if (rc != 0) adhTerminate(td);
      }
      if (rc != 0) adhShutdown(td);
    }
    if (rc != 0) return component(10, rc, {arcE_LOCATION_INVALID});
    *started |= aocCOMP_FILES;
    snprintf(sa->DataLocation, sizeof sa->DataLocation, "%s", location);
  }
  if ((components & aocCOMP_LOG) != 0) {
    rc = startThenInitialise(td, almStartup, almInitialise, almShutdown);
    if (rc != 0) return component(11, rc, {arcE_LOG_NOT_AVAILABLE, lrcE_S_LOG_LOCATION_INVALID});
    *started |= aocCOMP_LOG;
    memcpy(sa->CatalogMediaLSN, sa->NoTranLSN, sizeof sa->CatalogMediaLSN);
    memcpy(sa->AdminMediaLSN, sa->NoTranLSN, sizeof sa->AdminMediaLSN);
  }
  if ((components & aocCOMP_TRANSACTIONS) != 0) {
    rc = startThenInitialise(td, atmStartup, atmInitialise, atmShutdown);
    if (rc != 0) return component(12, rc);
    *started |= aocCOMP_TRANSACTIONS;
  }
  if ((components & aocCOMP_TABLES) != 0) {
    rc = aotCreateHashTables(td);
    if (rc != 0) return component(13, rc);
    *started |= aocCOMP_TABLES;
    APAB* p = apiProcessArea();
    p->CurrentTable = zslBlock<AOCBucket>(p->BaseBlock->Buckets[aocCURRENT_QID]);
    p->OriginalTable = zslBlock<AOCBucket>(p->BaseBlock->Buckets[aocORIGINAL_QID]);
  }
  if ((components & aocCOMP_QUEUES) != 0) {
    rc = startThenInitialise(td, aqmStartup, aqmInitialise, aqmShutdown);
    if (rc != 0) return component(14, rc);
    *started |= aocCOMP_QUEUES;
  }
  return 0;
}

void destroySet(HSHMEMS* set) {
  if (xcsIsNullHSHMEMS(*set)) return;
  const HSHMEMS s = *set;
  *set = NULL_HSHMEMS;
  xcsDisconnectSharedMem(s);
  xcsDestroySharedMemSet(s, xcsSHM_DESTROY_IF_UNUSED);
}

}  // namespace

XCS_API xcsRC aocStartDAP(ThreadData* td, u32 components, const char* location, u32* started) {
  XTR_FUNCTION(fn03::aocStartDAP);
  XTR_PARMS("Components(0x%x)", components);
  ASAB* sa = session();
  APAB* p = apiProcessArea();
  if (sa == nullptr || p == nullptr || location == nullptr) {
    record(fn03::aocStartDAP, 0, arcE_BAD_PARAMETER);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  initialiseSession(sa);
  initialiseProcess(p);
  u32 done = 0;
  xcsRC rc = createSets(td, sa, p);
  if (rc == 0) rc = startComponents(td, components, location, sa, &done);
  if (rc == 0 && logAvailable()) rc = almAllocateSpaceHdl(td, &sa->LogSpaceHandle);
  if (started != nullptr) {
    *started = done;
  } else if (rc != 0) {
    aocStopDAP(td, done, 1);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aocStopDAP(ThreadData* td, u32 components, u32 option) {
  XTR_FUNCTION(fn03::aocStopDAP);
  XTR_PARMS("Components(0x%x) Option(%u)", components, option);
  ASAB* sa = session();
  if (sa == nullptr) XTR_RETURN(0);
  if (logAvailable() && !xcsIsNullHQC(sa->LogSpaceHandle)) {
    const HQC space = sa->LogSpaceHandle;
    sa->LogSpaceHandle = NULL_HQC;
    almReleaseSpaceHdl(td, space);
  }
  if ((components & aocCOMP_QUEUES) != 0) {
    aqmTerminate(td);
    aqmShutdown(td, option);
  }
  if ((components & aocCOMP_TABLES) != 0) aotDeleteHashTables(td);
  if ((components & aocCOMP_TRANSACTIONS) != 0) {
    atmTerminate(td);
    atmShutdown(td, option);
  }
  if ((components & aocCOMP_LOG) != 0) {
    almTerminate(td);
    almShutdown(td, option);
  }
  if ((components & aocCOMP_FILES) != 0) {
    adhTerminate(td);
    adhShutdown(td);
  }
  if (td->DataThreadBlock != nullptr && !xcsIsNullHSHMEMB(td->DataThreadBlockHandle)) {
    const HSHMEMB block = td->DataThreadBlockHandle;
    td->DataThreadBlock = nullptr;
    td->DataThreadBlockHandle = NULL_HSHMEMB;
    if (!xcsIsNullHSHMEMS(sa->QueueSet)) xcsFreeMemBlock(sa->QueueSet, block);
  }
  // This process's addresses go with the catalogue set.
  if (APAB* p = apiProcessArea(); p != nullptr && !xcsIsNullHSHMEMS(sa->CatalogueSet)) {
    initialiseProcess(p);
  }
  destroySet(&sa->CatalogueSet);
  destroySet(&sa->QueueSet);
  destroySet(&sa->TranSet);
  XTR_RETURN(0);
}
