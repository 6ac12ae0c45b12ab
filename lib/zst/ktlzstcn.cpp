// Connect and disconnect: the local connect options of applications and of
// the system's own components (zstVKCONN, zstVKCONNX), connect itself
// (zstVKConnect), disconnect (zstVKDISC) and the clean-up of a thread that
// ends connected (zstVKThreadDestructor).
//
// Connect resolves the name (the default queue manager when blank), finds
// the queue manager's prefix and directory (the name caches, a shortcut
// for plain names, else the machine ini file), starts the common services
// on the queue manager's subpool, makes the thread's descriptor, chooses
// the binding and connects through the binding's VKCONN slot.  Whatever it
// made is taken back when it fails.  The local thread lock covers the
// caches, the descriptor table and the filling of the binding tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zii.h"
#include "zst.h"
#include "ztm.h"
#include "zutenv.h"
#include "zutlock.h"
#include "zutrc.h"

#ifndef VKM_DATA_ROOT
#define VKM_DATA_ROOT "/var/vkm"
#endif

XCS_DATA_DEF char DefaultQMName[48] = {};
XCS_DATA_DEF char DefaultQMNameStr[49] = {};
XCS_DATA_DEF char LastQMNameStr[49] = {};
XCS_DATA_DEF char szLastPrefix[4096] = {};
XCS_DATA_DEF char szLastQMDirectory[49] = {};
XCS_DATA_DEF i32 OverrideFastpath = -1;

namespace {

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

void traceOptions(const VKCNO* cno, bool shown) {
  if (shown) {
    apiTrace("ConnectOpts:");
    xtr_data_api(fn32::component, fn32::zstVKConnect.Index, cno, shownLength(cno));
  } else {
    apiTrace("ConnectOpts: NULL");
  }
}

void clearCaches() {
  DefaultQMNameStr[0] = '\0';
  LastQMNameStr[0] = '\0';
}

bool wantsStandard() {
  if (OverrideFastpath == -1) {
    const char* type = getenv("VK_CONNECT_TYPE");
    OverrideFastpath = type != nullptr && strcmp(type, "STANDARD") == 0 ? 1 : 0;
  }
  return OverrideFastpath == 1;
}

#if VKM_THREADED
constexpr const char* kFastPathModule = "apibind_r";
#else
constexpr const char* kFastPathModule = "apibind";
#endif

using zstBindingInit = xcsRC (*)(BindingFunctionTable* table);

// Fills the chosen binding's table once per process (under the local
// thread lock): 0, or the reason connect fails with.
VKLONG fillTable(bool fastPath, HSUBPOOL subpool) {
  if (fastPath) {
    if (zstTableFilled(FastFunctionArray)) return 0;
    void* entry = nullptr;
    void* module = nullptr;
    const xcsRC rc = xcsLoadFunction(kFastPathModule, subpool, &entry, &module, 4);
    if (rc != 0 || entry == nullptr) {
      xcsPDCR(fn32::zstVKConnect, 2, zrcF_BAD_MODULE,
              xcsMakeInserts(rc, 0, "Halvoren VKI bindings", "Trusted FastPath TightBound app",
                             kFastPathModule),
              nullptr, 0);
      return VKRC_UNEXPECTED_ERROR;
    }
    return reinterpret_cast<zstBindingInit>(entry)(&FastFunctionArray) == 0
               ? 0
               : VKRC_UNEXPECTED_ERROR;
  }
  if (zstTableFilled(IPCCFunctionArray)) return 0;
  return ziiInitialise(&IPCCFunctionArray) == 0 ? 0 : VKRC_UNEXPECTED_ERROR;
}

// What one pass of the name resolution found.
struct Resolution {
  char Name[zutNAME_LEN];  // blank-padded
  char NameStr[zutNAME_LEN + 1];
  char Prefix[sizeof szLastPrefix];
  char Directory[sizeof szLastQMDirectory];
  bool FromDefaultCache = false;
  bool CachedInUse = false;
  bool Shortcut = false;
  bool ShortcutBefore = false;
  bool Reusing = false;
  bool OwnsSubpool = false;
  HSUBPOOL Subpool = xcsIC_NULL_SUBPOOL;
};

// The descriptor of the thread for this connect, when one is there: a
// broken one is deleted; one for another queue manager is cleared up
// unless it is in use (2103).  Sets the reason to fail with, or marks the
// resolution as reusing an XA-made descriptor; 2002 returns the handle.
void lookAtCurrent(Resolution* r, PCD** existing, VKHCONN* hconn, VKLONG* compCode,
                   VKLONG* reason) {
  PCD* pcd = nullptr;
  zstGetPcdByTid(0, &pcd, &CLIASAnchor);
  if (pcd != nullptr && (pcd->State & zstPCD_BROKEN)) {
    // Its transport went with the break.
    zstDropDescriptor(pcd);
    pcd = nullptr;
  }
  if (pcd == nullptr) return;
  if (memcmp(pcd->QMgrName, r->Name, sizeof r->Name) == 0) {
    if (pcd->ConversionInProgress == 1) {
      failWith(compCode, reason, VKRC_CALL_IN_PROGRESS);
    } else if (pcd->State & zstPCD_CONNECTED) {
      *compCode = VKCC_WARNING;
      *reason = VKRC_ALREADY_CONNECTED;
      *hconn = pcd->Hconn;
    } else if (pcd->State & (zstPCD_XA_OPEN | zstPCD_ONE_PHASE)) {
      r->Reusing = true;
      *existing = pcd;
    } else {
      failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
      *hconn = pcd->Hconn;
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "PCD", pcd, sizeof *pcd);
      zutPDCROnZError(fn32::zstVKConnect, 1, chain);
    }
    return;
  }
  if (pcd->State & (zstPCD_XA_OPEN | zstPCD_UOW_ACTIVE | zstPCD_CONNECTED)) {
    failWith(compCode, reason, VKRC_ANOTHER_Q_MGR_CONNECTED);
    return;
  }
  if (pcd->FunctionTable != nullptr && pcd->FunctionTable->ClearUpAgent != nullptr) {
    pcd->FunctionTable->ClearUpAgent(&pcd, &CLIASAnchor);
  }
  zstDropDescriptor(pcd);
}

// The installation's data root, as the common services take it: the
// shortcut's prefix.
const char* dataRoot() {
  const char* env = secure_getenv("VKM_DATA_ROOT");
  return env != nullptr && env[0] != '\0' ? env : VKM_DATA_ROOT;
}

// Where the queue manager's files are: the cache, the shortcut (first pass
// only, a name with neither "." nor "/"), else the machine ini file.
void findQueueManager(Resolution* r, bool firstPass, VKLONG* compCode, VKLONG* reason) {
  if (LastQMNameStr[0] != '\0' && strcmp(r->NameStr, LastQMNameStr) == 0) {
    r->CachedInUse = true;
  } else if (firstPass && strchr(r->NameStr, '.') == nullptr &&
             strchr(r->NameStr, '/') == nullptr) {
    snprintf(szLastPrefix, sizeof szLastPrefix, "%s", dataRoot());
    snprintf(szLastQMDirectory, sizeof szLastQMDirectory, "%s", r->NameStr);
    r->Shortcut = true;
    r->CachedInUse = true;
  } else {
    char shortcutPrefix[sizeof szLastPrefix];
    char shortcutDirectory[sizeof szLastQMDirectory];
    memcpy(shortcutPrefix, szLastPrefix, sizeof shortcutPrefix);
    memcpy(shortcutDirectory, szLastQMDirectory, sizeof shortcutDirectory);
    const xcsRC rc =
        zutPreReadMachineIniFile(2, r->NameStr, szLastPrefix, szLastQMDirectory, nullptr, nullptr);
    if (r->ShortcutBefore) {
      r->ShortcutBefore = false;
      if (rc != 0) {
        clearCaches();
        failWith(compCode, reason, VKRC_Q_MGR_NAME_ERROR);
        return;
      }
      if (strcmp(shortcutPrefix, szLastPrefix) == 0 &&
          strcmp(shortcutDirectory, szLastQMDirectory) == 0) {
        failWith(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
        return;
      }
    }
    if (rc != 0 || szLastPrefix[0] == '\0' || szLastQMDirectory[0] == '\0') {
      clearCaches();
      failWith(compCode, reason, VKRC_Q_MGR_NAME_ERROR);
      return;
    }
  }
  snprintf(LastQMNameStr, sizeof LastQMNameStr, "%s", r->NameStr);
  memcpy(r->Prefix, szLastPrefix, sizeof r->Prefix);
  memcpy(r->Directory, szLastQMDirectory, sizeof r->Directory);
}

// Starts the common services on the queue manager's subpool.
void startSubpool(Resolution* r, VKLONG* compCode, VKLONG* reason) {
  const xcsRC rc = zstInitCS(r->Directory, r->Prefix, &r->Subpool, &CLIASAnchor);
  if (rc == 0) {
    const XIHT* t = xihThreadBlock();
    if (r->Shortcut && (t == nullptr || strcmp(t->StartQMName, r->Directory) != 0)) {
      xcsTerminate(r->Subpool, xcsTERM_DETACH);
      r->Subpool = xcsIC_NULL_SUBPOOL;
      failWith(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
      return;
    }
    r->OwnsSubpool = true;
  } else if (rc == xecI_I_ALREADY_INIT) {
    r->OwnsSubpool = false;
  } else if (rc == xecS_E_NONE || rc == xecS_E_NO_MEM) {
    failWith(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
  } else if (rc == xecX_E_NOT_AUTH) {
    failWith(compCode, reason, VKRC_NOT_AUTHORIZED);
  } else {
    failWith(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
  }
}

// The resolution loop: on 2058 or 2059 found with cached values the caches
// are emptied and the name is resolved once more; a shortcut that met
// another queue manager's connection (2103) is dropped likewise.
void resolve(Resolution* r, PCD** existing, VKHCONN* hconn, VKLONG* compCode, VKLONG* reason) {
  char original[zutNAME_LEN];
  memcpy(original, r->Name, sizeof original);
  for (bool firstPass = true;; firstPass = false) {
    r->CachedInUse = false;
    r->Reusing = false;
    *existing = nullptr;
    if (zutIsItBlank(r->Name)) {
      if (DefaultQMNameStr[0] == '\0' &&
          zutObtainDefaultQMName(DefaultQMName, DefaultQMNameStr) != 0) {
        DefaultQMNameStr[0] = '\0';
        failWith(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
        return;
      }
      r->FromDefaultCache = true;
      memcpy(r->Name, DefaultQMName, sizeof r->Name);
    }
    u32 cc = 0, rc = 0;
    if (zutCheckQMName(r->Name, &cc, &rc) != 0) {
      failWith(compCode, reason, rc != 0 ? static_cast<VKLONG>(rc) : VKRC_Q_MGR_NAME_ERROR);
      return;
    }
    zutCvtVKName2Str(r->Name, r->NameStr, zutNAME_LEN);
    findQueueManager(r, firstPass, compCode, reason);
    if (*reason == 0) lookAtCurrent(r, existing, hconn, compCode, reason);
    if (*reason == 0 && !r->Reusing) startSubpool(r, compCode, reason);
    if (*reason == 0 || *reason == VKRC_ALREADY_CONNECTED) return;
    const bool retryCached = r->CachedInUse && (*reason == VKRC_Q_MGR_NAME_ERROR ||
                                                *reason == VKRC_Q_MGR_NOT_AVAILABLE);
    const bool retryShortcut = r->Shortcut && *reason == VKRC_ANOTHER_Q_MGR_CONNECTED;
    if (!retryCached && !retryShortcut) return;
    // Only one retry from the ini file: a second failure stands.
    if (!firstPass && !r->Shortcut) return;
    r->ShortcutBefore = r->Shortcut;
    r->Shortcut = false;
    clearCaches();
    if (r->FromDefaultCache) memcpy(r->Name, original, sizeof r->Name);
    *compCode = VKCC_OK;
    *reason = VKRC_NONE;
  }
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

XCS_API void zstVKConnect(const char* qmName, LCNO* lcno, VKCNO* cno, VKHCONN* hconn,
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
  Resolution r;
  memset(r.Name, ' ', sizeof r.Name);
  if (qmName != nullptr) memcpy(r.Name, qmName, strnlen(qmName, sizeof r.Name));
  apiTrace("__________");
  apiTrace("VKCONN >>");
  char line[64];
  snprintf(line, sizeof line, "Name:%.48s", r.Name);
  apiTrace(line);
  // The options are shown only once they are known to be readable: at most
  // their first 20 bytes, never more than their version holds.
  const bool optionsShown = cno != nullptr && zstCheckCNO(cno) != VKRC_CNO_ERROR;
  traceOptions(cno, optionsShown);
  apiTrace("Hconn         : Output Parm");
  apiTrace("Compcode      : Output Parm");
  apiTrace("Reason        : Output Parm");

  // Connect's binding slot may give the lock back and take it again while
  // it waits (it is lent the hold through a word).
  xcsGuard<zutLocalLock> lock(xcsTAKE_LATER);
  PCD* pcd = nullptr;
  bool created = false;
  BindingFunctionTable* table = nullptr;
  if (*reason == VKRC_NONE) {
    lock.take();
    resolve(&r, &pcd, hconn, compCode, reason);
  }
  if (*reason == VKRC_NONE) {
    XIHT* t = xihQueryThreadEntry();
    if (t != nullptr) snprintf(t->RecordQMName, sizeof t->RecordQMName, "%s", r.NameStr);
    if (!r.Reusing) {
      if (ztmInitialise() != 0) {
        failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
      } else {
        const xcsRC rc = zstInsertPCD2(r.Name, &pcd, r.Subpool, &CLIASAnchor, nullptr);
        if (rc != 0 || pcd == nullptr) {
          failWith(compCode, reason, rc == 1 ? VKRC_STORAGE_NOT_AVAILABLE : VKRC_UNEXPECTED_ERROR);
          pcd = nullptr;
        } else {
          created = true;
          // From here on the descriptor owns the subpool start.
          pcd->Subpool = r.Subpool;
          pcd->OwnSubpool = r.OwnsSubpool ? 1 : 0;
          r.OwnsSubpool = false;
        }
      }
    }
  }
  VKLONG connectFlags = 7;
  bool fastPath = false;
  if (*reason == VKRC_NONE) {
    if ((pcd->State & zstPCD_DESTRUCTOR) == 0 &&
        xcsRegisterDestructor(zstVKThreadDestructor, 1, pcd, nullptr) == 0) {
      pcd->State |= zstPCD_DESTRUCTOR;
    }
    if (memcmp(lcno->EyeCatcher, "LCNO", 4) != 0 || lcno->Version != 1) {
      failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
    } else {
      pcd->ConnectOptions = lcno->Options;
      if (lcno->Options & zstLCNO_KEEP_UOW) connectFlags += 8;
    }
  }
  if (*reason == VKRC_NONE) {
    const bool wanted = cno != nullptr && cno->Options == VKCNO_FASTPATH_BINDING &&
                        (pcd->BindingFlags & zstBINDING_FASTPATH) == 0;
    if (wanted) {
      fastPath = (lcno->Options & zstLCNO_FASTPATH_FORCED) != 0 || !wantsStandard();
    }
    if (r.Reusing && fastPath != ((pcd->BindingFlags & zstBINDING_FASTPATH) != 0)) {
      failWith(compCode, reason, VKRC_ENVIRONMENT_ERROR);
    }
  }
  if (*reason == VKRC_NONE && fastPath) {
    pcd->BindingFlags |= zstBINDING_FASTPATH;
#if !VKM_THREADED
    // The fast path runs the queue manager's code on the application's
    // threads: the library without threads cannot offer it.
    failWith(compCode, reason, VKRC_ENVIRONMENT_ERROR);
#endif
  }
  if (*reason == VKRC_NONE) {
    table = fastPath ? &FastFunctionArray : &IPCCFunctionArray;
    if (const VKLONG why = fillTable(fastPath, pcd->Subpool); why != 0) {
      failWith(compCode, reason, why);
    }
  }
  if (*reason == VKRC_NONE) {
    if (r.Reusing && (pcd->State & zstPCD_XA_DRIVEN)) connectFlags = (connectFlags | 8) & ~7;
    XTR_PARMS_DETAIL("Func: pPCD->State(%x)", pcd->State);
    VKLONG ccsid = 0, maxMsgLength = 0;
    VKHCONN agentHconn = -1;
    xcsRC rc = 0;
    if (table->VKCONN != nullptr) {
      u32 lent = lock.held() ? 1 : 0;
      rc = table->VKCONN(r.Name, &lent, &signalsSaved, &CLIASAnchor, pcd, r.Directory,
                         r.Prefix, &ccsid, &agentHconn, &maxMsgLength, connectFlags,
                         lcno->AgentClass, &lcno->ConnectResult, compCode, reason);
      lock.taken(lent != 0 ? 0 : xcsLENT_NOT_HELD);
    }
    if (table->VKCONN == nullptr) {
      failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
      *hconn = -1;
    } else if (rc != 0) {
      *hconn = -1;
      if (*compCode != VKCC_FAILED) failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
    } else {
      pcd->FunctionTable = table;
      pcd->QMgrCCSID = ccsid;
      pcd->MaxMsgLength = maxMsgLength;
      pcd->AgentHconn = agentHconn;
      pcd->State |= zstPCD_CONNECTED;
      *hconn = pcd->Hconn;
      if (b1PHASEModel == 1) {
        pcd->State |= zstPCD_ONE_PHASE;
        pcd->OnePhaseCallback = reinterpret_cast<void*>(zstCallBackFn);
      }
      if (bTXPKModel == 1 && zstTXPKCallBackFn != nullptr) zstTXPKCallBackFn(*hconn);
    }
  }
  // Clean-up.
  if (zstIsStop(*reason)) failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
  if (*compCode == VKCC_FAILED) {
    lock.take();
    if (pcd != nullptr) {
      XTR_PARMS_DETAIL("ClearUp: pPCD->State(%x)", pcd->State);
      if (table != nullptr && table->ClearUpAgent != nullptr) {
        table->ClearUpAgent(&pcd, &CLIASAnchor);
      } else if (created && zstTableFilled(IPCCFunctionArray) &&
                 IPCCFunctionArray.ClearUpAgent != nullptr) {
        IPCCFunctionArray.ClearUpAgent(&pcd, &CLIASAnchor);
      }
    }
    if (created && pcd != nullptr && zstTableHolds(&CLIASAnchor, pcd)) {
      if (pcd->OwnSubpool == 1 && !xcsSameSubpool(pcd->Subpool, xcsIC_NULL_SUBPOOL)) {
        xcsTerminate(pcd->Subpool, xcsTERM_DETACH);
      }
      zstDropDescriptor(pcd);
    }
    if (r.OwnsSubpool) xcsTerminate(r.Subpool, xcsTERM_DETACH);
  }
  lock.release();
  apiTrace("__________");
  apiTrace("VKCONN <<");
  apiTrace("Name          : Input  Parm");
  if (hconn != nullptr && *compCode != VKCC_FAILED) {
    apiTraceNumber("Hconn:", *hconn);
  } else {
    apiTrace("Hconn: NULL");
  }
  traceOptions(cno, optionsShown);
  apiTraceNumber("Compcode:", *compCode);
  apiTraceNumber("Reason:", *reason);
  if (signalsSaved) xehRestoreSigActionsF();
}

// Deletes a descriptor the table holds, with the thread destructor that
// names it: a later descriptor at the same address is not cleared up for
// it.
void zstDropDescriptor(PCD* pcd) {
  if (pcd == nullptr || !zstTableHolds(&CLIASAnchor, pcd)) return;
  if (pcd->State & zstPCD_DESTRUCTOR) {
    xcsUnregisterDestructor(zstVKThreadDestructor, 1, pcd, 0);
    pcd->State &= ~zstPCD_DESTRUCTOR;
  }
  zstDeletePCD(pcd, &CLIASAnchor);
}

// The binding's clear-up and the delete of a descriptor, under the lock.
// The thread destructor goes first: ending the subpool may run the
// thread's destructors.
void zstClearUpAndDelete(PCD* pcd) {
  xcsGuard<zutLocalLock> lock;
  zstClearUpAndDeleteLocked(pcd);
}

void zstClearUpAndDeleteLocked(PCD* pcd) {
  if (pcd->State & zstPCD_DESTRUCTOR) {
    xcsUnregisterDestructor(zstVKThreadDestructor, 1, pcd, 0);
    pcd->State &= ~zstPCD_DESTRUCTOR;
  }
  if (pcd->FunctionTable != nullptr && pcd->FunctionTable->ClearUpAgent != nullptr) {
    pcd->FunctionTable->ClearUpAgent(&pcd, &CLIASAnchor);
  }
  zstDropDescriptor(pcd);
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
        pcd = nullptr;
      } else {
        pcd->CallInProgress = 1;
        markedInProgress = true;
      }
    }
  }
  if (pcd != nullptr && (pcd->State & zstPCD_BROKEN)) {
    // A broken connection always ends well: its transport is gone already.
    zstClearUpAndDelete(pcd);
    pcd = nullptr;
    *hconn = -1;
    *compCode = VKCC_OK;
    *reason = VKRC_NONE;
  } else if (pcd != nullptr) {
    VKLONG commit = 1;
    bool dissociated = false;
    bool dissociationFailed = false;
    if (pcd->State & zstPCD_GLOBAL_UOW) {
      if (pcd->ThreadAssociations != nullptr && ztmRollbackOnly(pcd->ThreadAssociations)) {
        commit = 0;
      }
      const xcsRC rc = ztmDissociateParticipants(pcd);
      dissociated = true;
      if (rc != 0 && rc != zrcM_W_NO_RESOURCE_MGRS) {
        dissociationFailed = true;
        commit = 0;
      }
    }
    if (!dissociationFailed && pcd->FunctionTable != nullptr) {
      const bool keepsWork = (pcd->State & zstPCD_XA_OPEN) != 0 ||
                             ((pcd->State & zstPCD_UOW_ACTIVE) && (pcd->State & zstPCD_ONE_PHASE));
      if (!keepsWork) pcd->State |= zstPCD_REUSABLE;
      const VKLONG keepUow =
          ((pcd->ConnectOptions & zstLCNO_KEEP_UOW) || (pcd->State & zstPCD_XA_DRIVEN)) ? 1 : 0;
      VKLONG left = 0;
      if (pcd->FunctionTable->VKDISC == nullptr) {
        failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
      } else {
        pcd->FunctionTable->VKDISC(pcd, commit, keepUow, &left, compCode, reason);
      }
    }
    *hconn = -1;
    if ((*compCode != VKCC_FAILED || *reason == VKRC_Q_MGR_STOPPING) &&
        pcd->ThreadAssociations != nullptr) {
      if (*reason == VKRC_Q_MGR_STOPPING && dissociated) ztmMarkTranForLocalRollback(pcd);
      ztmTidyUpXASessions(pcd);
    }
    const bool survives = (pcd->State & zstPCD_XA_OPEN) != 0 ||
                          ((pcd->State & zstPCD_ONE_PHASE) && (pcd->State & zstPCD_UOW_ACTIVE));
    if (!survives) {
      zstClearUpAndDelete(pcd);
      pcd = nullptr;
    }
  }
  if (zstIsStop(*reason)) failWith(compCode, reason, VKRC_UNEXPECTED_ERROR);
  if (*compCode == VKCC_FAILED && *reason != VKRC_HCONN_ERROR &&
      *reason != VKRC_ENVIRONMENT_ERROR && *reason != VKRC_CALL_IN_PROGRESS && pcd != nullptr &&
      zstTableHolds(&CLIASAnchor, pcd)) {
    zstClearUpAndDelete(pcd);
    pcd = nullptr;
  }
  if (markedInProgress && pcd != nullptr && zstCurrentPCD(&CLIASAnchor) == pcd) {
    pcd->CallInProgress = 0;
  }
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

XCS_API void zstVKThreadDestructor(u32 /*rmId*/, void* argument) {
  XTR_FUNCTION(fn32::zstVKThreadDestructor);
  auto* pcd = static_cast<PCD*>(argument);
  // Only a descriptor the table still holds is read; one without a table
  // is left alone.
  if (!zstTableHolds(&CLIASAnchor, pcd) || pcd->FunctionTable == nullptr) return;
  xcsGuard<zutLocalLock> lock;
  pcd->State &= ~zstPCD_DESTRUCTOR;
  if (pcd->FunctionTable->ClearUpAgent != nullptr) {
    pcd->FunctionTable->ClearUpAgent(&pcd, &CLIASAnchor);
  }
  if (pcd != nullptr && zstTableHolds(&CLIASAnchor, pcd)) zstDeletePCD(pcd, &CLIASAnchor);
}
