// Release of a dead connection's kernel resources: the execution
// controller calls it with the caller context of a connection whose thread
// has gone.  Only a record that the entry layer still accepts as the
// thread's current connection is touched.
#include "kpi.h"
#include "xcs.h"
#include "zsq.h"

namespace {
}  // namespace

XCS_API xcsRC zsqReleaseVKMResource(KernelCallerContext* context) {
  XTR_FUNCTION(fn32::zsqReleaseVKMResource);
  ZSQC* pcd = context->EntryConnection;
  if (zsqVerifyPCD(pcd) != 0) XTR_RETURN(xcsOK);
  u32 compCode = 0;
  u32 reason = 0;
  kpiTerminate(context, &pcd->KernelConnection, &compCode, &reason);
  while (pcd->ObjectList != nullptr && zsqDeleteObj(pcd, pcd->ObjectList) == 0) {
  }
  context->EntryConnection = nullptr;
  zsqDeletePCD(pcd);
  XTR_RETURN(xcsOK);
}
