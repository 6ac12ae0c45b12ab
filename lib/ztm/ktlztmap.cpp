// The end of a global unit of work's branches as commit, backout and
// disconnect drive it: ending them (xa_end), rolling them back, the
// backout in place of a commit, and the tidy-up that rolls back, closes
// and unloads a connection's resource managers when it ends or breaks.
// Also the process's anchor and its set-up.
#include <cstdlib>
#include <cstring>

#include "ztmint.h"

using namespace ztmint;

XCS_DATA_DEF ZTMA ztmAnchor = {{'Z', 'T', 'M', 'A'}, nullptr, nullptr, 0};

namespace {

// KTL_MOD_ZQTXA makes every xa_end a failing one: read once per process.
long endFlags() {
  static const long flags = getenv("KTL_MOD_ZQTXA") != nullptr ? tmsTMFAIL : tmsTMSUCCESS;
  return flags;
}

}  // namespace

XCS_API xcsRC ztmInitialise(void) {
  XTR_FUNCTION(fn30::ztmInitialise);
#if VKM_THREADED
  // Connect calls this under the process's local thread lock, so the
  // mutex is made once.
  if (ztmAnchor.Mutex == nullptr) {
    xgtThreadMutex* m = nullptr;
    const xcsRC rc = xcsCreateThreadMutexSem(&m, 0);
    if (rc != 0) {
      xcsPDCR(fn30::ztmInitialise, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      XTR_RETURN(rc);
    }
    ztmAnchor.Mutex = m;
  }
#endif
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ztmDissociateParticipants(PCD* pcd) {
  XTR_FUNCTION(fn30::ztmDissociateParticipants);
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
  const long flags = endFlags();
  xcsRC result = 0;
  for (u32 i = 0; i < list->Count; ++i) {
    ThreadAssocEntry& e = list->Entries[i];
    if ((e.State & ztmRM_ASSOCIATED) == 0) continue;
    const int xa = (e.State & ztmRM_OPEN) != 0
                       ? ztmXAEnd(pcd->Subpool, &e, &list->Xid, e.RmId, flags)
                       : tmsXAER_RMFAIL;
    if (xa == tmsXA_OK) {
      e.State = (e.State & ~ztmRM_ASSOCIATED) | ztmRM_ENDED;
    } else if (xa == tmsXAER_RMFAIL || rollbackCode(xa)) {
      // A resource manager that failed stays associated, so that the
      // rollback pass still finds it; one that rolled back has ended.
      e.State &= xa == tmsXAER_RMFAIL ? ~ztmRM_OPEN : ~ztmRM_ASSOCIATED;
      list->Flags |= ztmTAL_ROLLBACK_ONLY;
      if (result == 0) result = zrcM_W_ROLLBACK_ONLY;
    } else {
      reportRMError(pcd, fn30::ztmDissociateParticipants, 1, e, xa, kEnd);
      list->Flags |= ztmTAL_ROLLBACK_ONLY;
      result = zrcM_E_UNEXPECTED_RM_ERROR;
    }
  }
  XTR_RETURN(result);
}

XCS_API xcsRC ztmRollbackAssociations(PCD* pcd) {
  XTR_FUNCTION(fn30::ztmRollbackAssociations);
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
  for (u32 i = 0; i < list->Count; ++i) {
    if ((list->Entries[i].State & ztmRM_ASSOCIATED) != 0) list->Entries[i].State |= ztmRM_ROLLBACK;
  }
  list->Flags |= ztmTAL_ROLLBACK_ONLY;
  const xcsRC ended = ztmDissociateParticipants(pcd);
  if (ended != 0 && ended != zrcM_W_ROLLBACK_ONLY) XTR_RETURN(ended);
  xcsRC result = 0;
  for (u32 i = 0; i < list->Count; ++i) {
    ThreadAssocEntry& e = list->Entries[i];
    if ((e.State & ztmRM_ROLLBACK) == 0) continue;
    e.State &= ~ztmRM_ROLLBACK;
    const int xa = (e.State & ztmRM_OPEN) != 0
                       ? ztmXARollback(pcd->Subpool, &e, &list->Xid, e.RmId, tmsTMNOFLAGS)
                       : tmsXAER_RMFAIL;
    if (xa == tmsXAER_RMFAIL) {
      e.State &= ~ztmRM_OPEN;
    } else if (xa != tmsXA_OK && !rollbackCode(xa)) {
      reportRMError(pcd, fn30::ztmRollbackAssociations, 1, e, xa, kRollback);
      result = zrcM_E_UNEXPECTED_RM_ERROR;
    }
  }
  XTR_RETURN(result);
}

XCS_API xcsRC ztmRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn30::ztmRollbackInstead);
  auto slot = ziiSlotOf<&ziiRollbackInstead>(pcd, &BindingFunctionTable::RollbackInstead);
  if (slot == nullptr) {
    *compCode = 2;
    *reason = VKRC_UNEXPECTED_ERROR;
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  XTR_RETURN(slot(pcd, compCode, reason));
}

XCS_API xcsRC ztmMarkTranForLocalRollback(PCD* pcd) {
  XTR_FUNCTION(fn30::ztmMarkTranForLocalRollback);
  if (ThreadAssocList* list = listOf(pcd)) {
    for (u32 i = 0; i < list->Count; ++i) {
      if ((list->Entries[i].State & ztmRM_ENDED) != 0) list->Entries[i].State |= ztmRM_ROLLBACK;
    }
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ztmTidyUpXASessions(PCD* pcd) {
  XTR_FUNCTION(fn30::ztmTidyUpXASessions);
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) XTR_RETURN(xcsOK);
  xcsRC result = ztmRollbackAssociations(pcd);
  if (result != 0) XTR_RETURN(result);
  for (u32 i = 0; i < list->Count; ++i) {
    ThreadAssocEntry& e = list->Entries[i];
    if ((e.State & ztmRM_OPEN) != 0) {
      const int xa = ztmXAClose(pcd->Subpool, &e, e.CloseString, e.RmId, tmsTMNOFLAGS);
      e.State &= ~ztmRM_OPEN;
      if (xa != tmsXA_OK) {
        reportRMError(pcd, fn30::ztmTidyUpXASessions, 1, e, xa, kClose);
        result = zrcM_E_UNEXPECTED_RM_ERROR;
      }
    }
    if ((e.State & ztmRM_LOADED) != 0) {
      if (tmsUnloadXASwitch(pcd->Subpool, e.SwitchFile, &ztmAnchor.Switches, ztmAnchor.Mutex) == 0) {
        e.State &= ~ztmRM_LOADED;
        e.Switch = nullptr;
      } else {
        result = zrcM_E_UNEXPECTED_ERROR;
      }
    }
  }
  XTR_RETURN(result);
}
