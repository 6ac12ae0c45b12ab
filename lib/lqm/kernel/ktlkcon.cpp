// Kernel verbs: connect and disconnect.
//
// A connection is a KCON cell linked into the kernel anchor's connection
// list under its set mutex and numbered from the anchor's counter; its
// handle list has a spare KHOB cell as master.  A disconnect ends or keeps
// the unit of work, closes every handle, gives back the cluster, exit and
// waiter resources and the cells, and never stops half-way but for the
// set mutex.  The connection that the kernel makes for itself (in the
// process that started the kernel, under the identity of twelve NUL bytes)
// is marked in its KCON; only such a connection passes authority checks
// without the service.  README.md has the lifecycle.
#include <cctype>
#include <cstring>
#include <unistd.h>

#include "aoc.h"
#include "api.h"
#include "aol.h"
#include "kpiint.h"
#include "tmx.h"
#include "zsq.h"

namespace {


// This stands for "no user": it is the target identity in the authority checks that name none, and
// the identity under which kqiKernelConnect connects.
const u8 kNoIdentity[kqiIDENTITY_LEN] = {};

// A cell for a connection, mapped as the connect maps it: every failure
// but the stop codes is recorded.
xcsRC connectCellCode(xcsRC rc) {
  // Success and the stop codes pass through unchanged and unrecorded. Any other code is recorded
  // first with its original value, because the mapping below merges several codes into one and the
  // caller can no longer tell them apart.
  if (rc == 0 || zutIsStop(rc)) return rc;
  xcsPDCR(fn13::kpiVKCONN, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  switch (rc) {
    case xecS_E_NO_SEG:
    case xecS_E_NO_MEM:
    case xecS_E_NONE:
      return krcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND:
      return krcE_RESOURCE_PROBLEM;
    default:
      return krcE_UNEXPECTED_ERROR;
  }
}

// A code that a disconnect's sub-step passes on, else recorded as 0x20800893.
xcsRC passed(u32 probe, xcsRC rc) {
  // A code that was already reported lower down passes as it is, so that one failure does not
  // leave two records.
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  xcsPDCR(fn13::kpiVKDISC, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

// The session anchor is read without a test, so callers need it set. connectAs tests it before its
// first call.
const char* localQMgrName() { return labpSessionAnchor->QMgrName; }

// The connection's cached cluster transmission queue handle given up.
xcsRC dropClusterXmitQueue(KernelCallerContext* context, KCON* c) {
  // Each step after the open state runs only when the code before it is 0. The first failure ends
  // the sequence and its code goes back to kpiVKDISC, which carries on with the rest of the
  // disconnect.
  KHOB* h = kqiHandle(c->ClusterXmitQHandle);
  // A handle that no longer leads to a block has nothing to give back, so the field is just
  // cleared and this counts as success.
  if (h == nullptr) {
    c->ClusterXmitQHandle = NULL_HQC;
    return 0;
  }
  LQH* e = zslBlock<LQH>(h->ResolvedQueueEntry);
  xcsRC rc = passed(5, kqiUnsetOpenStateByMagic(c, h, e));
  if (rc == 0 && e != nullptr && e->LiveQ.OpenCount == 0) {
    rc = passed(5, apiUnloadQueue(context, h->ResolvedQueueEntry));
  }
  if (rc == 0) rc = passed(5, apiCloseQueue(context, h->ResolvedQueueEntry));
  if (rc == 0) rc = passed(5, kqiDeleteQPath(context, c, h));
  if (rc == 0) rc = passed(5, kqiFreeObjectHandle(c, h));
  // The field is cleared only when every step succeeded; after a failure it still names the
  // handle.
  if (rc == 0) c->ClusterXmitQHandle = NULL_HQC;
  return rc;
}

// Every handle still on the connection's list closed; xecSTOP_ALL when a
// close does not take its handle off the list.
xcsRC closeHandles(KernelCallerContext* context, KCON* c) {
  // A list change that was begun but not completed is repaired before the list is read.
  lcsFNCLinkRecover(&c->HandleListAnchor);
  xcsRC rc = 0;
  FNCLink previous = NULL_HQC;
  bool first = true;
  // Each turn asks for the first link again instead of the next one, because a close frees the
  // cell that holds the link, and the close of a distribution list can take several handles off at
  // once. With handles A and B, A is closed, B is then first and is closed, and the third turn
  // finds the end.
  for (;;) {
    FNCLink link{};
    u32 atEnd = 0;
    lcsFNCLinkFind(&c->HandleList, lcsFIND_FIRST, &atEnd, &link);
    if (atEnd != 0) break;
    // The same link found first twice running means that its close left it on the list, and
    // without this test the loop would never end. That happens when a close fails, and also when
    // kqiCloseIt finds no valid KHOB, since it then returns 0 and leaves the list alone. The codes
    // gathered so far are dropped in favour of xecSTOP_ALL.
    if (!first && xcsSameHQC(link, previous)) {
      xcsPDCR(fn13::kpiVKDISC, 1, xecF_W_PDCR, xcsMakeInserts(), nullptr, 0);
      return xecSTOP_ALL;
    }
    first = false;
    previous = link;
    // kqiCloseIt overwrites the handle it is given, so it gets a variable of its own.
    HQC handle = link;
    u32 closed = 0;
    rc = kqiCombineCodes(rc, kqiCloseIt(context, c, &handle, 0, &closed));
  }
  return rc;
}

// The cluster registrations of the connection released and its cache
// connection ended (the cluster work area comes with the cluster verbs).
xcsRC releaseClusterUse(KCON* c, KCONLocal* local) {
  if (local == nullptr) return 0;
  auto* entries = static_cast<ClusterUse*>(local->ClusterUseArray);
  // The null test stands in the loop condition, so a count without an array does no harm.
  for (u32 i = 0; entries != nullptr && i < c->ClusterUseCount; ++i) {
    u32 set = entries[i].RegistrationSet;
    const xcsRC rc = rfxDeregister(nullptr, local->ClusterCache, -1, &set);
    // A failed release is recorded but does not stop the loop or reach the caller: this function
    // returns 0 on every path.
    if (rc != 0 && !zutAlreadyReported(rc)) {
      xcsPDCR(fn13::kpiVKDISC, 9, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
  }
  // The whole capacity is cleared, not just the used entries. The array itself stays allocated
  // until kpiVKDISC frees it.
  if (entries != nullptr) memset(entries, 0, sizeof(ClusterUse) * c->ClusterUseCapacity);
  c->ClusterUseCount = 0;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connect options.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiSPIConnectOptions(KernelCallerContext* context, KCON* connection, u32 options) {
  XTR_FUNCTION(fn13::kqiSPIConnectOptions);
  // One bit outside the valid mask refuses the whole word; the known bits beside it are not
  // applied.
  if ((options & ~kqiCONNECT_OPTIONS_VALID) != 0) {
    xcsPDCR(fn13::kqiSPIConnectOptions, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(options),
            nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  // No runaway check, entry checks skipped and the internal routing modes
  // all switch checks off: each needs set authority on the queue manager.
  if ((options & kqiCNO_NEEDS_SET_AUTHORITY) != 0) {
    // The check uses the identity saved at connect, not one adopted later. connectAs must
    // therefore fill SavedIdentity before it calls this function.
    const xcsRC rc = kqiAuthorityChecks(context, connection->SavedIdentity,
                                        kqiAuthorityFlags(connection), localQMgrName(),
                                        kqiTYPE_QMGR, kNoIdentity, kqiAUTH_SET, 0);
    if (rc != 0) {
      xcsPDCR(fn13::kqiSPIConnectOptions, 1, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(rc, options), nullptr, 0);
      XTR_RETURN(rc);
    }
  }
  // The options are stored only after every check has passed, so a refusal leaves the field as it
  // was. kpiRunawayActive reads them from here.
  connection->ConnectOptions = options;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Connect.
// ---------------------------------------------------------------------------

namespace {

// The connect itself; own marks the connection as the kernel's own.
void connectAs(KernelCallerContext* context, const u8* identity, const char* applName,
               const u8* accountingToken, u32 applProcessId, u32 applThreadId,
               const char* qmgrName, u32 connectType, u32 connectOptions, bool own,
               HQC* connection, u32* connectionNumber, u32* compCode, u32* reason) {
  // The order matters: authority comes first, so that a refused caller costs no cells. The block
  // is then filled and its options are checked, and only then is it linked, because once it is on
  // the anchor's list others can reach it. Up to the link a failure can simply give everything
  // back.
  KAB* a = labpKernelAnchor;
  if (a == nullptr || labpSessionAnchor == nullptr) {
    xcsPDCR(fn13::kpiVKCONN, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecS_E_NOT_CONNECTED),
            nullptr, 0);
    kqiSetCompletion(fn13::kpiVKCONN, 8, krcE_UNEXPECTED_ERROR, compCode, reason);
    return;
  }
  xcsRC rc = kqiAuthorityChecks(context, identity, own ? kqiAUTH_KERNEL_CONNECTION : 0,
                                localQMgrName(), kqiTYPE_QMGR, kNoIdentity, kqiAUTH_CONNECT, 0);
  // Only a plain refusal raises the event. Other failures of the check go to the caller without
  // one.
  if (rc == lrcE_NOT_AUTHORIZED) {
    kqiConAuthorityEvent(context, identity, applName, accountingToken, applProcessId, qmgrName);
  }
  if (rc != 0) {
    kqiSetCompletion(fn13::kpiVKCONN, 8, rc, compCode, reason);
    return;
  }

  HQC cell{}, master{};
  rc = connectCellCode(xcsAllocateQuickCell(a->ConnectionCells, &cell));
  if (rc == 0) {
    // The second cell becomes the master of the handle list. If it cannot be had, the connection
    // cell goes back at once, as giveBack is not yet defined.
    rc = connectCellCode(xcsAllocateQuickCell(a->HandleCells, &master));
    if (rc != 0) xcsFreeQuickCell(a->ConnectionCells, cell);
  }
  KCON* c = rc == 0 ? zslCell<KCON>(cell) : nullptr;
  // For failures once the block is mapped. The local part goes first because it is found through
  // c, whose cell is freed last.
  const auto giveBack = [&] {
    kqiDropConnectionLocal(c);
    xcsFreeQuickCell(a->HandleCells, master);
    xcsFreeQuickCell(a->ConnectionCells, cell);
  };
  // One of the two cells could not be mapped. giveBack is not used here, since c may be null.
  if (rc == 0 && (c == nullptr || zslCell<KHOB>(master) == nullptr)) {
    rc = connectCellCode(xecS_E_INVALID_HQCB);
    xcsFreeQuickCell(a->HandleCells, master);
    xcsFreeQuickCell(a->ConnectionCells, cell);
    c = nullptr;
  }
  if (rc != 0) {
    kqiSetCompletion(fn13::kpiVKCONN, 8, rc, compCode, reason);
    return;
  }

  // A cell may have served an earlier connection, so nothing of its content is kept.
  memset(c, 0, sizeof *c);
  memcpy(c->EyeCatcher, "KCON", 4);
  c->OwnHandle = cell;
  // kpiVKDISC frees or closes what these fields name whenever they are not null, so they must
  // start as null handles.
  c->WaiterHandle = NULL_HQC;
  c->WaitEvent = NULL_HQC;
  c->WaitQueueEntry = NULL_HSHMEMB;
  c->ClusterXmitQHandle = NULL_HQC;
  lcsFNCLinkAnchorInit(&c->HandleListAnchor);
  // The links lie inside the KHOB cells, and the offset tells the list where to find them.
  lcsFNCLinkHeaderInit(&c->HandleList, master, offsetof(KHOB, HandleLink));
  memcpy(c->UserIdentity, identity, kqiIDENTITY_LEN);
  // The name and the token are copied at their full field size and not up to a NUL, so the
  // caller's buffers must be at least that long.
  memcpy(c->ApplName, applName, sizeof c->ApplName);
  memcpy(c->AccountingToken, accountingToken, sizeof c->AccountingToken);
  memset(c->SpiObjectListName, ' ', sizeof c->SpiObjectListName);
  c->ApplProcessId = applProcessId;
  c->ApplThreadId = applThreadId;
  c->ApplType = 6;
  c->ConnectType = connectType;
  c->KernelConnection = own ? 1 : 0;
  // Without a queue manager entry in this process the maximum length stays 0 from the clearing
  // above.
  if (const LQH* qm = kqiProcess.QMgrEntry.load(); qm != nullptr) {
    c->QMgrMaxMsgLength = aocAttrWord(qm->Attributes, kqiQMA_MAXMSGL);
  }
  // These copies are what kpiSPIAdoptUser restores after an adoption.
  memcpy(c->SavedIdentity, c->UserIdentity, sizeof c->SavedIdentity);
  memcpy(c->SavedApplName, c->ApplName, sizeof c->SavedApplName);
  memcpy(c->SavedAccountingToken, c->AccountingToken, sizeof c->SavedAccountingToken);
  c->SavedApplType = c->ApplType;
  if (!kqiMakeConnectionLocal(c)) rc = krcE_STORAGE_NOT_AVAILABLE;

  if (rc == 0) rc = kqiSPIConnectOptions(context, c, connectOptions);
  if (rc != 0) {
    giveBack();
    kqiSetCompletion(fn13::kpiVKCONN, 8, rc, compCode, reason);
    return;
  }

  {
    xcsGuard<kqiMutexLock> lock(&a->SetMutex, fn13::kpiVKCONN, 6, 7);
    rc = lock.rc();
    if (rc != 0) {
      giveBack();
      kqiSetCompletion(fn13::kpiVKCONN, 8, rc, compCode, reason);
      return;
    }
    // The number is the running sum of the process ids. With the counter at 100, a connect from
    // process 40 gets 140 and the next one, from process 25, gets 165. Adding and reading back
    // must both happen under the mutex, or two connects could read the same sum.
    a->ConnectionCounter += applProcessId;
    c->ConnectionNumber = a->ConnectionCounter;
    // An earlier holder of the mutex may have ended between its change and the completion, so the
    // list is repaired before it is changed again.
    lcsFNCLinkRecover(&a->ConnectionListAnchor);
    lcsFNCLinkAdd(&a->ConnectionListAnchor, &a->ConnectionList, &cell, lcsADD_LAST, nullptr);
    // Test builds: a connect killed here leaves the anchor set for the next
    // taker of the mutex to repair.
    static_cast<void>(XCS_FAULT("kpiVKCONN.linked"));
    lcsFNCLinkComplete(&a->ConnectionListAnchor);
    // A release failure leaves the connection linked.
    rc = lock.release();
  }
  // The exit is loaded only after the mutex is released. A cluster exit load error is treated as a
  // warning: the caller still gets its handle and number along with that code.
  if (rc == 0) rc = kqiBralenLoadExit(context, c);
  if (rc == 0 || rc == lrcW_CLUSTER_EXIT_LOAD_ERROR) {
    *connection = cell;
    *connectionNumber = c->ConnectionNumber;
  }
  kqiSetCompletion(fn13::kpiVKCONN, 8, rc, compCode, reason);
}

}  // namespace

// The function value is 0 on every path; the outcome is in compCode and reason alone.
XCS_API xcsRC kpiVKCONN(KernelCallerContext* context, const u8* identity, const char* applName,
                        const u8* accountingToken, u32 applProcessId, u32 applThreadId,
                        u32 /*unused*/, const char* qmgrName, u32 connectType, u32 connectOptions,
                        HQC* connection, u32* connectionNumber, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKCONN);
  XTR_PARMS("Pid:%u Tid:%u Type:%u Options:%x", applProcessId, applThreadId, connectType,
            connectOptions);
  // The kernel's own connection: the controller's, made in the process that
  // started the kernel under the kernel's identity.  No other caller's is,
  // whatever bytes its identity holds.
  const pid_t starter = kqiProcess.Starter.load();
  const bool own = starter != 0 && starter == getpid() && kqiNulUser(identity);
  connectAs(context, identity, applName, accountingToken, applProcessId, applThreadId, qmgrName,
            connectType, connectOptions, own, connection, connectionNumber, compCode, reason);
  XTR_RETURN(0);
}

// This marks the connection as the kernel's own without the process and identity tests of
// kpiVKCONN, so only kernel code may call it. Process id, thread id, connect type and options are
// all passed as 0.
XCS_API xcsRC kqiKernelConnect(KernelCallerContext* context, const char* applName,
                               HQC* connection, u32* connectionNumber, u32* compCode,
                               u32* reason) {
  XTR_FUNCTION(fn13::kqiKernelConnect);
  const u8 token[32] = {};
  // The name may be null here, because connectAs returns before using it when there is no session
  // anchor.
  const char* qmgr = labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrName : nullptr;
  connectAs(context, kNoIdentity, applName, token, 0, 0, qmgr, 0, 0, true, connection,
            connectionNumber, compCode, reason);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Disconnect.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiVKDISC(KernelCallerContext* context, HQC* connection, u32 commit, u32* uowLeft,
                        u32* compCode, u32* reason) {
  // Two codes are kept apart until the end: first for the unit of work and second for the
  // resources. Neither part is skipped because the other failed.
  XTR_FUNCTION(fn13::kpiVKDISC);
  const bool global = (context->ContextFlags & kqiCTX_GLOBAL_UOW) != 0;
  xcsRC first = 0;
  *uowLeft = 0;
  // When the unit of work is to be kept, nothing is ended and uowLeft only reports it: 1 for a
  // global one without asking, otherwise 1 only if the query finds it still active.
  if ((context->ContextFlags & kqiCTX_KEEP_UOW) == 0) {
    const u32 action = commit != 0 ? 4 : 5;
    if (global) {
      first = tmxSyncPoint(context, static_cast<i32>(action));
    } else {
      first = apiQueryActive(context);
      // Still active is no failure here but the sign that there is work to end, and the sync
      // point's code replaces it. Any other code of the query stands, and no sync point is made.
      if (first == arcE_STILL_ACTIVE) {
        first = apiSyncPoint(context, nullptr, 0x7fffffff, 0, action);
      }
    }
  } else {
    *uowLeft = global || apiQueryActive(context) == arcE_STILL_ACTIVE ? 1 : 0;
  }

  // The unit of work has been dealt with by now, even if the handle proves null or invalid. In
  // that case the cleanup is skipped and only the first code is reported.
  KCON* c = connection != nullptr ? kqiConnection(*connection) : nullptr;
  KAB* a = labpKernelAnchor;
  xcsRC second = 0;
  if (c != nullptr && a != nullptr) {
    KCONLocal* local = kqiConnectionLocal(c);
    if (!xcsIsNullHQC(c->ClusterXmitQHandle)) {
      second = kqiCombineCodes(second, dropClusterXmitQueue(context, c));
    }
    // This and the closes below still use the cluster cache, so the cache is disconnected only
    // after both.
    second = kqiCombineCodes(second, releaseClusterUse(c, local));
    if (local != nullptr && local->ExitLibrary != nullptr) {
      // The function pointer leads into the library, so both fields are cleared together with the
      // unload.
      xcsUnloadFunction(local->ExitLibrary);
      local->ExitFunction = nullptr;
      local->ExitLibrary = nullptr;
    }
    const xcsRC closed = closeHandles(context, c);
    // The stall is remembered separately, because the codes combined later might hide it. It does
    // not stop the cleanup; it is put back as the result at the end.
    const bool stalled = closed == xecSTOP_ALL;
    second = kqiCombineCodes(second, closed);
    if (local != nullptr) {
      for (AOLH** list : {&local->SpiObjectList, &local->TriggerObjectList}) {
        // The field is emptied before the delete, so a failed delete leaves no pointer to a list
        // in an unknown state.
        AOLH* l = *list;
        *list = nullptr;
        if (l != nullptr) second = kqiCombineCodes(second, passed(6, apiDeleteObjectList(context, l)));
      }
    }
    if (!xcsIsNullHQC(c->WaitEvent)) {
      const HEV e = c->WaitEvent;
      c->WaitEvent = NULL_HQC;
      xcsCloseEventSem(e);
    }
    if (!xcsIsNullHQC(c->WaiterHandle)) {
      const HQC w = c->WaiterHandle;
      c->WaiterHandle = NULL_HQC;
      second = kqiCombineCodes(second, passed(7, xcsFreeQuickCell(a->WaiterCells, w)));
    }
    if (local != nullptr) {
      if (local->ClusterUseArray != nullptr) {
        xcsFreeMem(fn13::component, local->ClusterUseArray);
        local->ClusterUseArray = nullptr;
      }
      // The last users of the cache were the registrations and the handles closed above.
      if (local->ClusterCache != nullptr) {
        rfxDisconnectCache(nullptr, local->ClusterCache);
        local->ClusterCache = nullptr;
      }
    }
    const HQC cell = c->OwnHandle;
    *connection = NULL_HQC;
    // From here the block no longer passes for a connection: kpiRunawayActive, for one, compares
    // these bytes with KCON.
    memcpy(c->EyeCatcher, "?CON", 4);
    second = kqiCombineCodes(second, passed(8, xcsFreeQuickCell(a->HandleCells, c->HandleList.Master)));
    bool unlinked = false;
    {
      // The mutex covers only the list change; the cells are freed outside it. If it cannot be
      // had, the connection stays on the list.
      xcsGuard<kqiMutexLock> lock(&a->SetMutex, fn13::kpiVKDISC, 3, 3);
      if (lock.rc() == 0) {
        lcsFNCLinkRecover(&a->ConnectionListAnchor);
        lcsFNCLinkRemove(&a->ConnectionListAnchor, &a->ConnectionList, &cell, lcsANCHOR_TAKE_OUT);
        lcsFNCLinkComplete(&a->ConnectionListAnchor);
        unlinked = true;
      }
      second = kqiCombineCodes(second, lock.rc());
      second = kqiCombineCodes(second, lock.release());
    }
    // A connection that could not be unlinked keeps its cell.
    if (unlinked) {
      // The local part is found through c, so it goes before the cell.
      kqiDropConnectionLocal(c);
      second = kqiCombineCodes(second, passed(10, xcsFreeQuickCell(a->ConnectionCells, cell)));
    }
    if (stalled) second = xecSTOP_ALL;
  }
  kqiSetCompletion(fn13::kpiVKDISC, 4, kqiCombineCodes(first, second), compCode, reason);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Identity.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiSPIAdoptUser(KernelCallerContext* context, HQC connection, u32 options,
                              const u8* identity, const char* applName, u32 applType,
                              const u8* accountingToken, u32 connectionNumber, u32* compCode,
                              u32* reason) {
  // An adoption changes only the current fields and leaves the saved ones alone. A user A that
  // adopts B and then C is therefore back at A after a single restore.
  XTR_FUNCTION(fn13::kpiSPIAdoptUser);
  XTR_PARMS("Options:%x Number:%u", options, connectionNumber);
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (c == nullptr) {
    rc = kqiUnexpectedCode(fn13::kpiSPIAdoptUser, 2, xecS_E_INVALID_HQCB);
  } else if ((options & kpiADOPT_RESTORE) != 0) {
    // The restore bit takes precedence: other option bits are then ignored and no authority is
    // checked. The caller must give the number that the connect returned; a mismatch changes
    // nothing, dumps the block and the number given, and returns xecSTOP.
    if (connectionNumber == c->ConnectionNumber) {
      memcpy(c->UserIdentity, c->SavedIdentity, sizeof c->UserIdentity);
      memcpy(c->ApplName, c->SavedApplName, sizeof c->ApplName);
      memcpy(c->AccountingToken, c->SavedAccountingToken, sizeof c->AccountingToken);
      c->ApplType = c->SavedApplType;
      c->IdentityAdopted = 0;
    } else {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "HConn", c, sizeof *c);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "ConnectionNumber", &connectionNumber,
                      sizeof connectionNumber);
      xcsPDCR(fn13::kpiSPIAdoptUser, 3, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(connectionNumber, c->ConnectionNumber), chain, 0);
      rc = xecSTOP;
    }
  } else {
    // The check runs under the current identity, which may itself be an adopted one. Adopting an
    // identity asks for connect authority as well, while the other adoptions ask for alternate
    // user authority alone. The identity argument is passed to the check in every case.
    rc = kqiAuthorityChecks(
        context, c->UserIdentity, kqiAuthorityFlags(c), localQMgrName(), kqiTYPE_QMGR, identity,
        (options & kpiADOPT_IDENTITY) != 0 ? kqiAUTH_ALTERNATE_USER | kqiAUTH_CONNECT
                                           : kqiAUTH_ALTERNATE_USER,
        0);
    // The two security refusals are ordinary answers and go back unrecorded, as do codes already
    // reported. Anything else is recorded and replaced.
    if (rc != 0 && rc != lrcE_NOT_AUTHORIZED && rc != lrcE_SECURITY_ERROR &&
        !zutAlreadyReported(rc)) {
      xcsPDCR(fn13::kpiSPIAdoptUser, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
              0);
      rc = krcE_UNEXPECTED_ERROR;
    }
    // Each option bit applies on its own, and nothing is changed unless the check passed.
    // IdentityAdopted is set only when the identity itself is taken over.
    if (rc == 0) {
      if ((options & kpiADOPT_IDENTITY) != 0) {
        memcpy(c->UserIdentity, identity, sizeof c->UserIdentity);
        c->IdentityAdopted = 1;
      }
      if ((options & kpiADOPT_APPL_NAME) != 0) memcpy(c->ApplName, applName, sizeof c->ApplName);
      if ((options & kpiADOPT_ACCOUNTING_TOKEN) != 0)
        memcpy(c->AccountingToken, accountingToken, sizeof c->AccountingToken);
      if ((options & kpiADOPT_APPL_TYPE) != 0) c->ApplType = applType;
    }
  }
  kqiSetCompletion(fn13::kpiSPIAdoptUser, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The runaway check, and a string utility.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiRunawayActive(KernelCallerContext* context, u32* subject) {
  // The answer is 0 unless a valid connection block is found whose options do not switch the check
  // off. Problems are recorded, but the function value stays 0.
  XTR_FUNCTION(fn13::kpiRunawayActive);
  *subject = 0;
  const ZSQC* pcd = context->EntryConnection;
  // A thread without an entry connection, or one not yet tied to a kernel connection, is a normal
  // case and leaves no record.
  if (pcd == nullptr || xcsIsNullHQC(pcd->KernelConnection)) XTR_RETURN(0);
  KCON* block = zslCell<KCON>(pcd->KernelConnection);
  if (block == nullptr || memcmp(block->EyeCatcher, "KCON", 4) != 0) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread", context, 4);
    // The block joins the dump only if it could be mapped.
    if (block != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "HConn", block, sizeof *block);
    xcsPDCR(fn13::kpiRunawayActive, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
    XTR_RETURN(0);
  }
  *subject = (block->ConnectOptions & kqiCNO_NO_RUNAWAY) != 0 ? 0 : 1;
  XTR_RETURN(0);
}

// Strips white space from both ends in place and returns the same pointer, so the text must be
// writable and end in NUL. Two blanks, "ab" and one blank have length 5: the tail cut makes it 4,
// start becomes 2, and 3 bytes are moved, the NUL among them.
XCS_API char* kpiStrip(char* text) {
  XTR_FUNCTION(fn13::kpiStrip);
  size_t length = strlen(text);
  while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) --length;
  // The tail is cut first. Text of nothing but white space is then already empty, and the search
  // for the start ends at once.
  text[length] = '\0';
  size_t start = 0;
  while (start < length && isspace(static_cast<unsigned char>(text[start]))) ++start;
  // Source and target overlap, which memmove allows and memcpy does not.
  if (start > 0) memmove(text, text + start, length - start + 1);
  return text;
}
