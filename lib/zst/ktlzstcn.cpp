// Connect and disconnect: the local connect options of applications and of
// the system's own components (zstVKCONN, zstVKCONNX), connect itself
// (zstVKConnect) and disconnect (zstVKDISC).
//
// Connect makes its argument checks (the environment, the connect options,
// the handle and name pointers) and then answers 2059: resolving the name,
// attaching the queue manager's subpool and reaching an agent come with
// the agent binding and connect's own code.  So no descriptor is ever
// connected, and disconnect refuses every handle after its own checks.
#include <cstdio>
#include <cstring>

#include "zst.h"
#include "zutenv.h"
#include "zutrc.h"

namespace {

bool isStop(VKLONG reason) {
  return static_cast<xcsRC>(reason) == xecSTOP || static_cast<xcsRC>(reason) == xecSTOP_ALL;
}

void failWith(VKLONG* compCode, VKLONG* reason, VKLONG why) {
  *compCode = VKCC_FAILED;
  *reason = why;
}


void apiTrace(const char* text) { xtr_text_api(text); }

// The connect options the trace shows: at most their first 20 bytes, never
// more than their version holds (read byte-wise, as zstCheckCNO does).
u16 shownLength(const VKCNO* cno) {
  VKLONG version = 0;
  memcpy(&version, reinterpret_cast<const char*>(cno) + offsetof(VKCNO, Version), sizeof version);
  return version == VKCNO_VERSION_1 ? VKCNO_LENGTH_1 : 20;
}

void apiTraceNumber(const char* label, VKLONG value) {
  char line[48];
  snprintf(line, sizeof line, "%s%d", label, static_cast<int>(value));
  xtr_text_api(line);
}

}  // namespace

XCS_API void zstVKCONN(const char* qmName, VKHCONN* hconn, VKLONG* compCode, VKLONG* reason,
                       VKLONG flag) {
  XTR_FUNCTION(fn32::zstVKCONN);
  LCNO lcno = zstLCNOTemplate;
  if (flag != 1) lcno.Options &= ~zstLCNO_SYSTEM;
  zstVKConnect(qmName, &lcno, nullptr, hconn, compCode, reason);
}

XCS_API void zstVKCONNX(const char* qmName, VKCNO* cno, VKHCONN* hconn, VKLONG* compCode,
                        VKLONG* reason, VKLONG flag) {
  XTR_FUNCTION(fn32::zstVKCONNX);
  if (cno == nullptr) {
    failWith(compCode, reason, VKRC_CNO_ERROR);
    return;
  }
  LCNO lcno = zstLCNOTemplate;
  if (flag != 1) lcno.Options &= ~zstLCNO_SYSTEM;
  zstVKConnect(qmName, &lcno, cno, hconn, compCode, reason);
}

XCS_API void zstVKConnect(const char* qmName, LCNO* /*lcno*/, VKCNO* cno, VKHCONN* hconn,
                          VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKConnect);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  int signalsSaved = 0;
  xehSaveSigActionsF(&signalsSaved);
  const bool environmentRefused = zutCheckEnvironment(1) != 0;
  if (environmentRefused) {
    failWith(compCode, reason, VKRC_ENVIRONMENT_ERROR);
  } else if (cno != nullptr) {
    const VKLONG why = zstCheckCNO(cno);
    if (why != 0) failWith(compCode, reason, why);
  }
  // These run after a refused environment too, and their reasons stand.
  if (hconn == nullptr) {
    failWith(compCode, reason, VKRC_HCONN_ERROR);
  } else if (qmName == nullptr) {
    failWith(compCode, reason, VKRC_Q_MGR_NAME_ERROR);
  }
  char name[zutNAME_LEN];
  memset(name, ' ', sizeof name);
  if (qmName != nullptr) memcpy(name, qmName, strnlen(qmName, sizeof name));
  apiTrace("__________");
  apiTrace("VKCONN >>");
  char line[64];
  snprintf(line, sizeof line, "Name:%.48s", name);
  apiTrace(line);
  // The options are shown only once they are known to be readable: at most
  // their first 20 bytes, never more than their version holds.
  const bool optionsShown = cno != nullptr && zstCheckCNO(cno) != VKRC_CNO_ERROR;
  if (optionsShown) {
    apiTrace("ConnectOpts:");
    xtr_data_api(fn32::component, fn32::zstVKConnect, cno, shownLength(cno));
  } else {
    apiTrace("ConnectOpts: NULL");
  }
  apiTrace("Hconn         : Output Parm");
  apiTrace("Compcode      : Output Parm");
  apiTrace("Reason        : Output Parm");
  // Resolving the name and reaching the queue manager come with the agent
  // binding: no queue manager can be reached yet.
  if (*reason == VKRC_NONE) failWith(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
  if (isStop(*reason)) failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
  apiTrace("__________");
  apiTrace("VKCONN <<");
  apiTrace("Name          : Input  Parm");
  apiTrace("Hconn: NULL");
  if (optionsShown) {
    apiTrace("ConnectOpts:");
    xtr_data_api(fn32::component, fn32::zstVKConnect, cno, shownLength(cno));
  } else {
    apiTrace("ConnectOpts: NULL");
  }
  apiTraceNumber("Compcode:", *compCode);
  apiTraceNumber("Reason:", *reason);
  if (signalsSaved) xehRestoreSigActionsF();
}

XCS_API void zstVKDISC(VKHCONN* hconn, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKDISC);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  int signalsSaved = 0;
  xehSaveSigActionsF(&signalsSaved);
  PCD* pcd = nullptr;
  bool markedInProgress = false;
  if (zutCheckEnvironment(1) != 0) {
    failWith(compCode, reason, VKRC_ENVIRONMENT_ERROR);
  } else if (xihThreadBlock() == nullptr ||
             xcsCheckPointer(hconn, sizeof *hconn, xcsACCESS_WRITE_ALT) != 0) {
    failWith(compCode, reason, VKRC_HCONN_ERROR);
  }
  if (*reason == VKRC_NONE) {
    apiTrace("__________");
    apiTrace("VKDISC >>");
    apiTraceNumber("Hconn:", *hconn);
    apiTrace("Compcode      : Output Parm");
    apiTrace("Reason        : Output Parm");
    if (zstVerifyPCD2(*hconn, &CLIASAnchor) != 0) {
      failWith(compCode, reason, VKRC_HCONN_ERROR);
    } else {
      pcd = zstCurrentPCD(&CLIASAnchor);
      if (pcd->ConversionInProgress == 1 || pcd->CallInProgress == 1) {
        failWith(compCode, reason, VKRC_CALL_IN_PROGRESS);
      } else {
        pcd->CallInProgress = 1;
        markedInProgress = true;
        // Ending a connection comes with connect: none can verify here
        // but a descriptor made by hand, and it is refused as well.
        failWith(compCode, reason, VKRC_HCONN_ERROR);
      }
    }
  }
  if (isStop(*reason)) failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
  if (markedInProgress && zstCurrentPCD(&CLIASAnchor) == pcd) pcd->CallInProgress = 0;
  apiTrace("__________");
  apiTrace("VKDISC <<");
  if (hconn != nullptr && *reason != VKRC_HCONN_ERROR) {
    apiTraceNumber("Hconn:", *hconn);
  } else {
    apiTrace("Hconn: NULL");
  }
  apiTraceNumber("Compcode:", *compCode);
  apiTraceNumber("Reason:", *reason);
  if (signalsSaved) xehRestoreSigActionsF();
}
