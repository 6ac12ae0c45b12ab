// Kernel verbs: the queue manager's kernel started, stopped and ended, and
// a queue manager's data made and removed.
//
// kpiStartup makes KernelSet with its anchor, cells and transfer buffers,
// then starts the transaction manager and the data layer (restart); any
// failure undoes all of it, so that the next start begins clean.  kpiStop
// wakes the getters waiting on queues that have waiter lists; kpiShutdown
// ends the data layer and the transaction manager and destroys the set,
// unless the data layer refuses to end.  kpiCreateQM and kpiRemoveQM run
// without a started kernel.  README.md has the state drawing.
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "tmx.h"
#include "zfu.h"

namespace {


void refused(u32* compCode, u32* reason, u32 r) {
  *compCode = 2;
  *reason = r;
}

// A mapping table's row: a code, the reason it gives (CompCode 2), and the
// probe of the record it writes (0: none).
struct CodeRow {
  xcsRC Code;
  u32 Reason;
  u32 Probe;
};

// CompCode and Reason by a table; 0 is 0/0, a code outside it is recorded
// with otherProbe and gives 2/2195.
void byTable(std::initializer_list<CodeRow> rows, u16 function, u32 otherProbe, xcsRC rc,
             u32* compCode, u32* reason) {
  *compCode = 0;
  *reason = 0;
  if (rc == 0) return;
  u32 probe = otherProbe;
  u32 r = xcsVKRC_UNEXPECTED_ERROR;
  for (const CodeRow& row : rows) {
    if (row.Code == rc) {
      probe = row.Probe;
      r = row.Reason;
      break;
    }
  }
  if (probe != 0) {
    xcsPDCR(fn13::component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  }
  refused(compCode, reason, r);
}

// A value between two bounds, rounded towards zero to a multiple of unit.
i32 clamp(i32 value, i32 unit, i32 low, i32 high) {
  value -= value % unit;
  return value < low ? low : value > high ? high : value;
}

// What kpiStartup made, taken back: the set disconnected and destroyed,
// its handle and this process's anchor address gone.
void undoSet(HSHMEMS set) {
  labpSessionAnchor->KernelSet = NULL_HSHMEMS;
  kqiSetCreated(nullptr);
  xcsDisconnectSharedMem(set);
  xcsDestroySharedMemSet(set, 0);
}

// Step 4 of the start: the transfer buffers, the four cell blocks and the
// waiter mutex's block, in this order.
xcsRC allocateBlocks(HSHMEMS set, KAB* a, u32 bufferSize) {
  for (u32 i = 0; i < kqiTRANSFER_BUFFERS; ++i) {
    const xcsRC rc = xcsAllocateMemBlock(set, bufferSize, kqiTRANSFER_OPTIONS,
                                         &a->TransferBuffers[i], &a->TransferBufferMutexes[i]);
    if (rc != 0) return rc;
  }
  a->TransferBufferSize = bufferSize;
  const struct {
    HQCB* Block;
    u32 CellSize, Cells;
  } cells[] = {{&a->ConnectionCells, sizeof(KCON), kqiCONNECTION_CELLS},
               {&a->QueueEntryCells, sizeof(KBQE), kqiQUEUE_ENTRY_CELLS},
               {&a->HandleCells, sizeof(KHOB), kqiHANDLE_CELLS},
               {&a->WaiterCells, sizeof(KWTR), kqiWAITER_CELLS}};
  for (const auto& c : cells) {
    const xcsRC rc = xcsAllocateQuickCellBlock(set, c.CellSize, c.Cells, c.Block);
    if (rc != 0) return rc;
  }
  return xcsAllocateMemBlock(set, 2, kqiWAITER_BLOCK_OPTIONS, &a->WaiterMutexBlock,
                             &a->WaiterMutex);
}

// Step 5: the masters of the connection list and of the queue-entry list.
xcsRC makeLists(KAB* a) {
  lcsFNCLinkAnchorInit(&a->ConnectionListAnchor);
  HQC master{};
  xcsRC rc = xcsAllocateQuickCell(a->ConnectionCells, &master);
  if (rc != 0) return rc;
  lcsFNCLinkHeaderInit(&a->ConnectionList, master, offsetof(KCON, ConnectionLink));
  lcsFNCLinkAnchorInit(&a->QueueEntryListAnchor);
  rc = xcsAllocateQuickCell(a->QueueEntryCells, &master);
  if (rc != 0) return rc;
  lcsFNCLinkHeaderInit(&a->QueueEntryList, master, offsetof(KBQE, QueueLink));
  return 0;
}

// Around the creation and removal of a queue manager: the installable
// services' thread state, a failure reported with a short record.
bool servicesForThread(KernelCallerContext* context, u32* compCode, u32* reason) {
  const xcsRC rc = zfuInitialiseThread(context->Subpool, nullptr);
  if (rc == 0) return true;
  const XMSA inserts = xcsMakeInserts(rc);
  xcsPDCRS(1, rc, &inserts, context, static_cast<u32>(sizeof *context), nullptr);
  refused(compCode, reason, xcsVKRC_UNEXPECTED_ERROR);
  return false;
}

void setWord(u8* record, u32 offset, u32 value) { aocSetAttrWord(record, offset, value); }
void setName(u8* record, u32 offset, const char* name, u32 length) {
  memcpy(record + offset, name, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables.
// ---------------------------------------------------------------------------

XCS_API void kqiNormaliseTuning(TuningValues* tuning) {
  i32& set = tuning->Value[kqiTUNE_KERNEL_SET_SIZE];
  set = set == -1 ? 262144 : clamp(set, 65536, 131072, 1048576);
  i32& beat = tuning->Value[kqiTUNE_GET_HEARTBEAT];
  beat = (beat == -1 ? 30 : clamp(beat, 5, 10, 600)) * 1000;
  i32& transfer = tuning->Value[kqiTUNE_TRANSFER_BUFFER];
  transfer = transfer == -1 ? 65536 : transfer < 0 ? 0 : transfer > 524288 ? 524288 : transfer;
}

XCS_API void kqiStartupCode(xcsRC rc, u32* compCode, u32* reason) {
  byTable({{arcE_LOG_NOT_AVAILABLE, 28695, 0},
           {lrcE_S_IMAGE_NOT_AVAILABLE, 28695, 0},
           {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
           {lrcE_NOT_AUTHORIZED, 2035, 0},
           {trcE_XA_RM_INIT_FAILURE, trcE_XA_RM_INIT_FAILURE, 0},
           {lrcE_STORAGE_NOT_AVAILABLE, 2071, 0}},
          fn13::kpiStartup, 3, rc, compCode, reason);
}

XCS_API void kqiCreateCode(xcsRC rc, u32* compCode, u32* reason) {
  byTable({{arcE_LOCATION_INVALID, 28673, 0},
           {arcE_FILE_ERROR, 28674, 0},
           {arcE_LOG_NOT_AVAILABLE, 28695, 0},
           {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
           {lrcE_S_DISK_FULL, 28773, 0},
           {lrcE_Q_SPACE_NOT_AVAILABLE, 2056, 0},
           {lrcE_STORAGE_NOT_AVAILABLE, 2071, 0},
           {lrcE_SECURITY_ERROR, 2195, 0},
           {lrcE_UNEXPECTED_ERROR, 2195, 0},
           {arcE_ALREADY_STARTED, 2195, 0},
           {arcE_OBJECT_EXISTS, 2195, 0},
           {xecSTOP, 2195, 0},
           {xecSTOP_ALL, 2195, 0},
           {arcT_FATAL_ERROR, 2195, 0},
           {arcE_BAD_PARAMETER, 2195, 2}},
          fn13::kpiCreateQM, 3, rc, compCode, reason);
}

XCS_API void kqiRemoveCode(xcsRC rc, u32* compCode, u32* reason) {
  byTable({{arcW_PARTIAL_DELETION, 28689, 0},
           {arcE_LOCATION_INVALID, 28673, 0},
           {arcE_FILE_ERROR, 28674, 0},
           {arcE_INCORRECT_Q_MGR_NAME, 2058, 0},
           {arcE_LOG_NOT_AVAILABLE, 28695, 0},
           {lrcE_S_LOG_LOCATION_INVALID, 28772, 0},
           {lrcE_STORAGE_NOT_AVAILABLE, 2071, 0},
           {lrcE_UNEXPECTED_ERROR, 2195, 0},
           {arcE_ALREADY_STARTED, 2195, 0},
           {xecSTOP, 2195, 0},
           {xecSTOP_ALL, 2195, 0},
           {arcE_BAD_PARAMETER, 2195, 1}},
          fn13::kpiRemoveQM, 2, rc, compCode, reason);
}

// ---------------------------------------------------------------------------
// Start-up.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiStartup(KernelCallerContext* context, const char* qmgrName,
                         const char* directory, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiStartup);
  XTR_PARMS("QMgrName:%-.48s Path:%-.64s", qmgrName, directory);
  *compCode = 0;
  *reason = 0;
  LSAB* s = labpSessionAnchor;
  if (s == nullptr) {
    xcsPDCR(fn13::kpiStartup, 1, xecS_E_NOT_CONNECTED, xcsMakeInserts(), nullptr, 0);
    refused(compCode, reason, xcsVKRC_UNEXPECTED_ERROR);
    XTR_RETURN(0);
  }
  kqiNormaliseTuning(&s->Tuning);

  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  xcsRC rc = xcsCreateSharedMemSet2(context->Subpool, kqiSET_NAME, nullptr, kqiSET_CLASS,
                                    static_cast<u32>(s->Tuning.Value[kqiTUNE_KERNEL_SET_SIZE]),
                                    sizeof(KAB), kqiSET_OPTIONS, &set, &control, &mutex);
  KAB* a = rc == 0 ? zslBlock<KAB>(control) : nullptr;
  if (rc == 0 && a == nullptr) {
    xcsDisconnectSharedMem(set);
    xcsDestroySharedMemSet(set, 0);
    rc = xecS_E_INVALID_HSMB;
  }
  if (rc != 0) {
    if (rc == xecS_E_NO_SEG) {
      refused(compCode, reason, 2071);
    } else {
      xcsPDCR(fn13::kpiStartup, 1, rc, xcsMakeInserts(rc), nullptr, 0);
      refused(compCode, reason, xcsVKRC_UNEXPECTED_ERROR);
    }
    XTR_RETURN(0);
  }

  memset(a, 0, sizeof *a);
  memcpy(a->EyeCatcher, "KAB ", 4);
  a->SetMutex = mutex;
  xcsUNIQUETAG tag{};
  xcsGetUniqueTag(&tag, context->Subpool);
  a->ConnectionCounter = tag.Seconds;
  s->KernelSet = set;
  kqiSetCreated(a);

  // A failure of the blocks or the lists' masters leaves nothing made.
  const u32 bufferSize =
      kqiMESSAGE_HEADER + static_cast<u32>(s->Tuning.Value[kqiTUNE_TRANSFER_BUFFER]);
  rc = allocateBlocks(set, a, bufferSize);
  u32 step = 4;
  if (rc == 0) {
    step = 5;
    rc = makeLists(a);
  }
  if (rc != 0) {
    undoSet(set);
    if (rc == xecS_E_NO_MEM) {
      refused(compCode, reason, 2071);
    } else if (step == 5 && rc == xecS_E_UNABLE_TO_EXTEND) {
      refused(compCode, reason, 2102);
    } else {
      xcsPDCR(fn13::kpiStartup, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      refused(compCode, reason, xcsVKRC_UNEXPECTED_ERROR);
    }
    XTR_RETURN(0);
  }

  a->SpareBlock = NULL_HSHMEMB;
  rc = tmxStartup1(&context->Subpool);
  const bool transactions = rc == 0;
  if (rc == 0) rc = apiStartup(context, qmgrName, directory);
  if (rc == 0) {
    // The controller attaches again through kpiInitialise.
    xcsDisconnectSharedMem(set);
    kqiSetCreated(nullptr);
    kqiProcess.Starter = getpid();
    XTR_RETURN(0);
  }
  if (transactions) tmxShutdown();
  undoSet(set);
  kqiStartupCode(rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API u32 kqiMutexRank(const HMTX* mutex) {
  const KAB* a = labpKernelAnchor;
  if (a == nullptr) return 0;
  if (mutex == &a->SetMutex) return krank::KernelSet;
  if (mutex == &a->WaiterMutex) return krank::KernelWaiter;
  for (const HMTX& m : a->TransferBufferMutexes) {
    if (mutex == &m) return krank::KernelTransfer;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stop.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiSetupStop(KAB* anchor, HSHMEMB** entries, u32* count) {
  XTR_FUNCTION(fn13::kqiSetupStop);
  *entries = nullptr;
  *count = 0;
  xcsGuard<kqiMutexLock> lock(&anchor->SetMutex, fn13::kqiSetupStop, 1, 2);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  lcsFNCLinkRecover(&anchor->QueueEntryListAnchor);
  constexpr u32 kStep = 50;
  HSHMEMB* array = nullptr;
  u32 room = 0;
  u32 n = 0;
  xcsRC rc = 0;
  FNCLink link{};
  u32 atEnd = 0;
  for (lcsFNCLinkFind(&anchor->QueueEntryList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
       lcsFNCLinkFind(&anchor->QueueEntryList, lcsFIND_NEXT, &atEnd, &link)) {
    const KBQE* e = zslCell<KBQE>(link);
    if (e == nullptr) continue;
    if (n == room) {
      void* p = array;
      const u32 bytes = (room + kStep) * static_cast<u32>(sizeof(HSHMEMB));
      rc = p == nullptr ? xcsGetMem(fn13::kqiSetupStop, bytes, 0, &p)
                        : xcsReallocMem(fn13::component, fn13::kqiSetupStop, bytes, 0, &p);
      if (rc != 0) {
        rc = kqiStorageCode(fn13::kqiSetupStop, 3, rc);
        break;
      }
      array = static_cast<HSHMEMB*>(p);
      room += kStep;
    }
    array[n++] = e->QueueEntry;
  }
  rc = kqiCombineCodes(rc, lock.release());
  if (rc != 0) {
    if (array != nullptr) xcsFreeMem(fn13::component, array);
    XTR_RETURN(rc);
  }
  *entries = array;
  *count = n;
  XTR_RETURN(0);
}

XCS_API xcsRC kpiStop(KernelCallerContext* context, u32 stopType, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiStop);
  const xcsRC wake = stopType == 1 || stopType == 2 ? lrcE_Q_MGR_STOPPING : lrcE_Q_MGR_QUIESCING;
  bool made = false;
  xcsRC rc = kqiAttachSet(fn13::kpiStop, 1, &made);
  HSHMEMB* entries = nullptr;
  u32 count = 0;
  if (rc == 0) rc = kqiSetupStop(labpKernelAnchor, &entries, &count);
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    // One queue that cannot be locked does not stop the others.
    const xcsRC locked = apiLockQHandle(context, entries[i], apiLOCK_ENTRY);
    if (locked != 0 && locked != arcW_OBJECT_WOUNDED) {
      if (!zutAlreadyReported(locked)) {
        xcsPDCR(fn13::kpiStop, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(locked), nullptr,
                0);
      }
      continue;
    }
    LQH* e = zslBlock<LQH>(entries[i]);
    KLQ* q = e != nullptr ? &e->LiveQ : nullptr;
    const bool readers =
        e != nullptr && (aocAttrWord(e->Attributes, kqiQA_IPPROCS) != 0 || q->BrowseCount != 0);
    if (q != nullptr && q->WaiterListState != 0 && readers) {
      for (const auto& [list, anchor] : {std::pair{&q->WaiterListA, &q->WaiterAnchorA},
                                         std::pair{&q->WaiterListB, &q->WaiterAnchorB}}) {
        lcsFNCLinkRecover(anchor);
        FNCLink link{};
        u32 atEnd = 0;
        for (lcsFNCLinkFind(list, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
             lcsFNCLinkFind(list, lcsFIND_NEXT, &atEnd, &link)) {
          KWTR* w = zslCell<KWTR>(link);
          if (w == nullptr) continue;
          if (stopType == 1 || stopType == 2 || (w->GetOptions & kqiGMO_FAIL_IF_QUIESCING) != 0) {
            w->ResultCode = wake;
            xcsPostEventSem(w->Event);
          }
        }
      }
    }
    const xcsRC unlocked = apiUnlockQHandle(context, entries[i], apiLOCK_ENTRY);
    if (unlocked != 0 && !zutAlreadyReported(unlocked)) {
      xcsPDCR(fn13::kpiStop, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(unlocked), nullptr,
              0);
    }
  }
  if (entries != nullptr) xcsFreeMem(fn13::component, entries);
  kqiDetachSet(made);
  kqiSetCompletion(fn13::kpiStop, 2, rc, compCode, reason);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Shutdown.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiShutdown(KernelCallerContext* context, u32 flag) {
  XTR_FUNCTION(fn13::kpiShutdown);
  LSAB* s = labpSessionAnchor;
  if (s == nullptr || xcsIsNullHSHMEMS(s->KernelSet)) XTR_RETURN(0);
  bool made = false;
  const bool connected = kqiAttachSet(fn13::kpiShutdown, 1, &made) == 0;
  tmxInitialise(context);
  const xcsRC dap = connected ? apiShutdown(context, flag) : 0;
  tmxTerminate(context);
  // The data layer refused to end (objects, or a unit of work, still in
  // use): nothing has ended, and the set stays for the next attempt.
  if (dap == arcE_OBJECT_IN_USE || dap == arcE_STILL_ACTIVE) {
    kqiDetachSet(made);
    XTR_RETURN(kpiRC_DAP_STILL_ACTIVE);
  }
  tmxShutdown();
  const HSHMEMS set = s->KernelSet;
  if (KAB* a = connected ? labpKernelAnchor : nullptr; a != nullptr) {
    for (HQCB* b : {&a->ConnectionCells, &a->QueueEntryCells, &a->HandleCells, &a->WaiterCells}) {
      if (xcsIsNullHSHMEMB(*b)) continue;
      const HQCB block = *b;
      *b = NULL_HSHMEMB;
      xcsFreeQuickCellBlock(set, block);
    }
  }
  s->KernelSet = NULL_HSHMEMS;
  kqiSetCreated(nullptr);
  kqiProcess.Starter = 0;
  kqiProcess.QMgrEntry = nullptr;
  if (connected) xcsDisconnectSharedMem(set);
  xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// A queue manager's data.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiCreateQM(KernelCallerContext* context, const void* creator,
                          const char* qmgrName, const char* directory,
                          const char* description, u32 triggerInterval,
                          const char* deadLetterQueue, const char* defaultXmitQueue,
                          u32 maxHandles, u32 maxUncommitted, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiCreateQM);
  XTR_PARMS("QMgrName:%-.48s Path:%-.64s", qmgrName, directory);
  *compCode = 0;
  *reason = 0;
  // The queue manager object's record, as the data layer creates it.
  u8 record[aocATTR_QMGR] = {};
  memcpy(record, "LQMA", 4);
  setWord(record, 4, 1);
  setName(record, 8, qmgrName, 48);
  setName(record, 56, description, 64);
  setWord(record, 120, 3);  // platform; the word at 124 is the data layer's
  setWord(record, 128, triggerInterval);
  setName(record, 132, deadLetterQueue, 48);
  setWord(record, 180, 9);  // the highest priority
  char commandQueue[48];
  memset(commandQueue, ' ', sizeof commandQueue);
  memcpy(commandQueue, "SYSTEM.ADMIN.COMMAND.QUEUE", 26);
  setName(record, 184, commandQueue, 48);
  i32 ccsid = 0;
  const xcsRC cc = xcsGetQMCCSID(&ccsid);
  if (cc != 0) {
    if (cc == xecX_E_INVALID_CCSID) {
      refused(compCode, reason, 28816);
    } else {
      xcsPDCR(fn13::kpiCreateQM, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(cc), nullptr, 0);
      refused(compCode, reason, xcsVKRC_UNEXPECTED_ERROR);
    }
    XTR_RETURN(0);
  }
  setWord(record, 232, static_cast<u32>(ccsid));
  setWord(record, 236, maxHandles);
  setWord(record, 240, maxUncommitted);
  setWord(record, kqiQMA_MAXMSGL, 4194304);
  setWord(record, 248, 1);  // syncpoint available
  setName(record, 252, defaultXmitQueue, 48);
  // The event switches: only start and stop events on.
  for (u32 at = 300; at <= 324; at += 4) setWord(record, at, at == 320 ? 1 : 0);

  if (!servicesForThread(context, compCode, reason)) XTR_RETURN(0);
  const xcsRC rc = apiConfigure(context, record, directory, creator);
  kqiCreateCode(rc, compCode, reason);
  zfuTerminateThread();
  // What a failed creation made is taken away again; a log location that
  // is not valid is the create command's to clean up.
  if (rc != 0 && rc != lrcE_S_LOG_LOCATION_INVALID) apiDeconfigure(context, qmgrName, directory);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiRemoveQM(KernelCallerContext* context, const char* qmgrName,
                          const char* directory, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiRemoveQM);
  XTR_PARMS("QMgrName:%-.48s Path:%-.64s", qmgrName, directory);
  *compCode = 0;
  *reason = 0;
  if (!servicesForThread(context, compCode, reason)) XTR_RETURN(0);
  kqiRemoveCode(apiDeconfigure(context, qmgrName, directory), compCode, reason);
  zfuTerminateThread();
  XTR_RETURN(0);
}
