// The transaction models of a connection: the process-wide switches and
// callbacks that outside transaction monitors set (one-phase, monitor and
// ZERLN models), the monitors' functions (zstTXPKInit, zst1PHASE...,
// zst2PHASETaskDetach), the syncpoint check the verbs make before the first
// work under syncpoint of a unit of work, and the model set at begin.
//
// The switches are plain process-wide words without a lock, set once and
// kept for the life of the process.
#include <cstring>

#include "zstxa.h"
#include "zutrc.h"

XCS_DATA_DEF i32 b1PHASEModel = 0;
XCS_DATA_DEF i32 bTXPKModel = 0;
XCS_DATA_DEF i32 bZERLNModel = 0;
XCS_DATA_DEF zstRegistrationFn zstCallBackFn = nullptr;
XCS_DATA_DEF zstModelCallback zstTXPKCallBackFn = nullptr;

namespace {

PCD* threadPcd() {
  PCD* pcd = nullptr;
  zstGetPcdByTid(0, &pcd, &CLIASAnchor);
  return pcd;
}

// The rmid and flags of a one-phase commit or rollback.
constexpr i32 kOnePhaseRmid = 0x7FFFFFFF;

// One-phase commit or rollback through slot XACommit or XARollback with
// the null identifier.
int onePhase(zstSlot BindingFunctionTable::*slot) {
  PCD* pcd = threadPcd();
  if (pcd == nullptr) return tmsXAER_PROTO;
  if (pcd->State & zstPCD_BROKEN) return tmsXAER_RMFAIL;
  if ((pcd->State & zstPCD_ONE_PHASE) == 0 || (pcd->State & zstPCD_UOW_ACTIVE) == 0) {
    return tmsXAER_PROTO;
  }
  XTranid none;
  zstTranidOfXid(nullptr, &none);
  const auto call = pcd->FunctionTable == nullptr
                        ? nullptr
                        : zstSlotAs<zstXATranidSlot>(pcd->FunctionTable->*slot);
  const xcsRC rc = call == nullptr ? static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR)
                                   : call(pcd, &none, kOnePhaseRmid, 0);
  pcd->State &= ~zstPCD_UOW_ACTIVE;
  return zstXAUpdateStatus(pcd, rc);
}

// Disconnects the thread's connection as the application would.
void disconnect(PCD* pcd) {
  VKHCONN hconn = pcd->Hconn;
  VKLONG compCode = 0, reason = 0;
  zstVKDISC(&hconn, &compCode, &reason);
}

}  // namespace

XCS_API VKLONG zstSyncPointCheck(PCD* pcd) {
  XTR_FUNCTION(fn32::zstSyncPointCheck);
  bool registers = false;
  if (pcd->State & zstPCD_XA_DRIVEN) {
    if ((pcd->State & zstPCD_XA_OPEN) == 0 || pcd->OnePhaseCallback == nullptr) {
      XTR_RETURN(VKRC_SYNCPOINT_NOT_AVAILABLE);
    }
    registers = true;
  } else if (b1PHASEModel == 1) {
    if ((pcd->State & zstPCD_ONE_PHASE) == 0 || pcd->OnePhaseCallback == nullptr) {
      XTR_RETURN(VKRC_SYNCPOINT_NOT_AVAILABLE);
    }
    registers = true;
  }
  if (registers) {
    // The transaction manager's registration, as ax_reg: it may write a
    // whole native XID.
    tmsXAXid xid;
    memset(&xid, 0, sizeof xid);
    const auto callback = reinterpret_cast<zstRegistrationFn>(pcd->OnePhaseCallback);
    if (callback(static_cast<int>(pcd->RmId), &xid, 0) != 0) {
      XTR_RETURN(VKRC_SYNCPOINT_NOT_AVAILABLE);
    }
    pcd->State |= zstPCD_UOW_ACTIVE;
    XTR_RETURN(0);
  }
  pcd->State |= zstPCD_OWN_UOW_MODEL | zstPCD_UOW_ACTIVE;
  XTR_RETURN(0);
}

XCS_API VKLONG zstSetVKModel(PCD* pcd) {
  XTR_FUNCTION(fn32::zstSetVKModel);
  if (bZERLNModel == 1 || b1PHASEModel == 1 || (pcd->State & zstPCD_XA_DRIVEN)) {
    XTR_RETURN(VKRC_ENVIRONMENT_ERROR);
  }
  pcd->State |= zstPCD_OWN_UOW_MODEL;
  XTR_RETURN(0);
}

XCS_API xcsRC zstTXPKInit(zstModelCallback callback) {
  XTR_FUNCTION(fn32::zstTXPKInit);
  zstSignalBracket bracket;
  zstTXPKCallBackFn = callback;
  bTXPKModel = 1;
  XTR_RETURN(0u);
}

XCS_API xcsRC zst1PHASETaskAttach(u32 /*unused*/, zstRegistrationFn callback) {
  XTR_FUNCTION(fn32::zst1PHASETaskAttach);
  zstSignalBracket bracket;
  if (threadPcd() == nullptr) {
    zstCallBackFn = callback;
    b1PHASEModel = 1;
  }
  XTR_RETURN(0u);
}

XCS_API int zst1PHASECommit(void) {
  XTR_FUNCTION(fn32::zst1PHASECommit);
  zstSignalBracket bracket;
  XTR_RETURN(onePhase(&BindingFunctionTable::XACommit));
}

XCS_API int zst1PHASERollback(void) {
  XTR_FUNCTION(fn32::zst1PHASERollback);
  zstSignalBracket bracket;
  const int result = onePhase(&BindingFunctionTable::XARollback);
  PCD* pcd = threadPcd();
  if (pcd != nullptr && (pcd->State & zstPCD_ONE_PHASE) && (pcd->State & zstPCD_CONNECTED) == 0) {
    // Left by a disconnect while its unit of work was open: it ends here.
    zstClearUpAndDelete(pcd);
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zst1PHASETaskDetach(i32 type) {
  XTR_FUNCTION(fn32::zst1PHASETaskDetach);
  zstSignalBracket bracket;
  constexpr i32 kCommit = 4, kRollback = 5;
  if (type == kCommit) zst1PHASECommit();
  if (type == kRollback) zst1PHASERollback();
  if (PCD* pcd = threadPcd()) {
    if (type != kCommit) {
      zstClearUpAndDelete(pcd);
    } else if (pcd->State & zstPCD_CONNECTED) {
      disconnect(pcd);
    }
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC zst2PHASETaskDetach(void) {
  XTR_FUNCTION(fn32::zst2PHASETaskDetach);
  zstSignalBracket bracket;
  PCD* pcd = threadPcd();
  if (pcd != nullptr && (pcd->State & zstPCD_CONNECTED)) disconnect(pcd);
  XTR_RETURN(0u);
}
