// The fast-path module's entry and table: VKPlugInit, found by name when the
// interface library loads apibind_r, hands it zifInitialise, which fills the
// fast-path table; and the module's five process-wide variables.
#include "zif.h"

XCS_DATA_DEF u32 ThreadCount_global = 0;
XCS_DATA_DEF u32 CreatedProcessAnchor_global = 0;
XCS_DATA_DEF HSHMEMS hsmsProcessAnchor_global = {};
XCS_DATA_DEF u32 CreatedPCDMutex_global = 0;
XCS_DATA_DEF CLIAS* pCLIASAnchor = nullptr;

namespace {

// The XA slots' own argument lists travel in the table's untyped slots.
template <typename F>
zstSlot slot(F* f) {
  return reinterpret_cast<zstSlot>(reinterpret_cast<void*>(f));
}

}  // namespace

XCS_API void* VKPlugInit(void) {
  XTR_FUNCTION(fn32::VKPlugInit);
  return reinterpret_cast<void*>(&zifInitialise);
}

XCS_API xcsRC zifInitialise(BindingFunctionTable* table) {
  XTR_FUNCTION(fn32::zifInitialise);
  BindingFunctionTable& t = *table;
  t.ConnectToAgent = zifConnectToAgent;
  t.ThreadCleanup = zifThreadCleanup;
  t.BreakConnection = zifBreakConnection;
  t.ClearUpAgent = zifClearUpAgent;
  t.VKCONN = zifVKCONN;
  t.VKDISC = zifVKDISC;
  t.VKOPEN = zifVKOPEN;
  t.VKCLOSE = zifVKCLOSE;
  t.VKPUT = zifVKPUT;
  t.VKPUT1 = zifVKPUT1;
  t.VKGET = zifVKGET;
  t.VKSET = zifVKSET;
  t.VKINQ = zifVKINQ;
  t.VKCMIT = zifVKCMIT;
  t.VKBACK = zifVKBACK;
  t.VKBEGIN = zifVKBEGIN;
  t.BrowseUnlock = zifBrowseUnlock;
  t.XAOpen = slot(zifXAOpen);
  t.XAClose = slot(zifXAClose);
  t.XAStart = slot(zifXAStart);
  t.XAEnd = slot(zifXAEnd);
  t.XACommit = slot(zifXACommit);
  t.XAPrepare = slot(zifXAPrepare);
  t.XARollback = slot(zifXARollback);
  t.XARecover = slot(zifXARecover);
  t.AXReg = slot(zifAXReg);
  t.AXUnreg = slot(zifAXUnreg);
  t.RemoveParticipant = slot(zifRemoveParticipant);
  t.BeginTidyUp = slot(zifBeginTidyUp);
  t.RollbackInstead = slot(zifRollbackInstead);
  t.SPIDefine = zifSPIDefine;
  t.SPIDelete = zifSPIDelete;
  t.SPIPerf1 = zifSPIPerf1;
  t.SPIPurge = zifSPIPurge;
  t.SPIInq1 = zifSPIInq1;
  t.SPISet1 = zifSPISet1;
  t.SPIInqRealName = zifSPIInqRealName;
  t.SPIInqVKName = zifSPIInqVKName;
  t.SPIRebuildObject = zifSPIRebuildObject;
  t.SPIRecordImage = zifSPIRecordImage;
  t.SPIEnquireTransactions = zifSPIEnquireTransactions;
  t.SPIResolveTransaction = zifSPIResolveTransaction;
  t.SPIInquireResourceMgrs = zifSPIInquireResourceMgrs;
  t.SPIInquireXATransactions = zifSPIInquireXATransactions;
  t.SPIDeliverOutcome = zifSPIDeliverOutcome;
  t.SPIResolveXATransactions = zifSPIResolveXATransactions;
  t.SPIAdoptUser = zifSPIAdoptUser;
  t.SPISetObjectAuthority = zifSPISetObjectAuthority;
  t.SPIGetObjectAuthority = zifSPIGetObjectAuthority;
  t.SPICreateScratchPad = zifSPICreateScratchPad;
  t.SPIDeleteScratchPad = zifSPIDeleteScratchPad;
  t.SPIOpenScratchPad = zifSPIOpenScratchPad;
  t.SPICloseScratchPad = zifSPICloseScratchPad;
  t.SPIQueryScratchPad = zifSPIQueryScratchPad;
  t.SPIUpdateScratchPad = zifSPIUpdateScratchPad;
  t.SPIPrepare = zifSPIPrepare;
  t.Unused56 = nullptr;
  t.SPIRefreshCache = zifSPIRefreshCache;
  t.SPIReportLogInfo = zifSPIReportLogInfo;
  t.SPICancelWaiter = zifSPICancelWaiter;
  XTR_RETURN(xcsOK);
}
