// Installable services at the controller: the set "PLUGSET" (header
// "ZFPS") that publishes the Service and ServiceComponent stanzas of qm.ini
// to every process of the queue manager, and the start and end of the name,
// authorisation and user identifier services for the whole queue manager.
// Other processes start their own instances from the set (lib/plug).
// The create and delete commands call the same two routines.
#include <cstdio>
#include <cstring>

#include "zfp.h"
#include "zxc.h"

namespace {

constexpr char kSetName[] = "PLUGSET";
constexpr u32 kSetClass = 3;
constexpr u32 kHeaderSize = sizeof(ZFPS);   // 4280
constexpr u32 kHeaderOptions = 9;           // cleared, and the set may grow
constexpr u32 kComponentOverhead = 108;     // added to each component's data size

struct ServiceRow {
  const char* Name;
  i32 Version;
  ZFSA* ZFPP::*Slot;
  u32 Data;  // index of its data handle in the header
};
constexpr ServiceRow kServices[] = {
    {zfpNAME_SERVICE, zfpNAME_SERVICE_VERSION, &ZFPP::NameService, zfpDATA_NAME},
    {zfpAUTHORIZATION_SERVICE, zfpAUTHORIZATION_SERVICE_VERSION, &ZFPP::AuthorizationService,
     zfpDATA_AUTHORIZATION},
    {zfpUSERID_SERVICE, zfpUSERID_SERVICE_VERSION, &ZFPP::UserIdService, zfpDATA_USERID},
};

// Copies a list of the session set into PLUGSET, in its order; the first
// failure ends it (the entries made so far stay).
template <class Entry>
xcsRC copyList(HSHMEMS set, HSHMEMB first, HSHMEMB* head) {
  HSHMEMB* tail = head;
  for (const Entry* e = zslBlock<Entry>(first); e != nullptr; e = zslBlock<Entry>(e->Next)) {
    HSHMEMB block{};
    const xcsRC rc = xcsAllocateMemBlock(set, sizeof(Entry), xcsSHM_CLEAR, &block, nullptr);
    if (rc != 0) return rc;
    Entry* copy = zslBlock<Entry>(block);
    if (copy == nullptr) return xecSTOP;
    *copy = *e;
    copy->Next = NULL_HSHMEMB;
    *tail = block;
    tail = &copy->Next;
  }
  return 0;
}

}  // namespace

XCS_API xcsRC zxcStartAllPlugServices(HSUBPOOL subpool, const char* dataPath, const char* qmName) {
  XTR_FUNCTION(fn34::zxcStartAllPlugServices);
  LSAB* s = labpSessionAnchor;
  zslSettleTuning(s->Tuning, {zxcTUNE_PLUG_SET_SIZE, 4280, 4280, 4280, 65536});
  u64 size = static_cast<u32>(s->Tuning.Value[zxcTUNE_PLUG_SET_SIZE]);
  for (const auto* c = zslBlock<ServiceComponentEntry>(s->ServiceComponentList); c != nullptr;
       c = zslBlock<ServiceComponentEntry>(c->Next)) {
    size += u64{c->DataSize} + kComponentOverhead;
  }
  XTR_PARMS("PLUGSET size(%llu)", static_cast<unsigned long long>(size));
  if (size > 0xFFFFFFFFu) XTR_RETURN(zxcReport(xecS_E_TOO_BIG, fn34::zxcStartAllPlugServices, 1));
  HMTX mutex{};
  xcsRC rc = xcsCreateSharedMemSet2(subpool, kSetName, nullptr, kSetClass, static_cast<u32>(size),
                                    kHeaderSize, kHeaderOptions, &s->PlugSet, &s->PlugSetHeader,
                                    &mutex);
  if (rc != 0) {
    s->PlugSet = NULL_HSHMEMS;
    s->PlugSetHeader = NULL_HSHMEMB;
    XTR_RETURN(rc);
  }
  ZFPS* h = zslBlock<ZFPS>(s->PlugSetHeader);
  if (h == nullptr) XTR_RETURN(xecSTOP);
  memcpy(h->EyeCatcher, "ZFPS", 4);
  snprintf(reinterpret_cast<char*>(h->Controller), sizeof h->Controller, "%s", dataPath);
  h->FirstService = NULL_HSHMEMB;
  h->FirstComponent = NULL_HSHMEMB;
  rc = copyList<ServiceEntry>(s->PlugSet, s->ServiceList, &h->FirstService);
  if (rc == 0) rc = copyList<ServiceComponentEntry>(s->PlugSet, s->ServiceComponentList, &h->FirstComponent);
  if (rc != 0) XTR_RETURN(rc);

  // A queue manager made without the authorisation service lets everybody
  // use everything: the operator is told at every start.
  if (!zfpServiceConfigured(zfpAUTHORIZATION_SERVICE)) {
    char iniFile[zutPATH_LEN] = "qm.ini";
    xcsGetIniFilename(qmName, iniFile);
    xcsDisplayMessageForSubpool(subpool, zrcF_NO_AUTHORIZATION_SERVICE,
                                xcsMakeInserts(0, 0, qmName, iniFile), xcsDEST_LOG_2);
  }
  for (const ServiceRow& r : kServices) {
    rc = zfp_ss_start_service_global(subpool, s->QMgrName, s->PlugSet, s->PlugSetHeader, r.Name,
                                     r.Version, &(zfpPlugProcess.*r.Slot), &h->Data[r.Data]);
    if (rc != 0) break;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcStopAllPlugServices(void) {
  XTR_FUNCTION(fn34::zxcStopAllPlugServices);
  LSAB* s = labpSessionAnchor;
  xcsRC result = 0;
  if (s == nullptr) XTR_RETURN(xcsOK);
  ZFPS* h = zslBlock<ZFPS>(s->PlugSetHeader);
  if (labpProcessAnchor != nullptr) {
    for (const ServiceRow& r : kServices) {
      ZFSA*& slot = zfpPlugProcess.*r.Slot;
      if (slot == nullptr) continue;
      HSHMEMB none = NULL_HSHMEMB;
      const xcsRC rc = zfp_ss_delete_service_global(s->QMgrName, s->PlugSet, &slot,
                                                    h != nullptr ? &h->Data[r.Data] : &none);
      slot = nullptr;
      if (rc != 0) {
        result = zutWorse(result, rc);
        break;
      }
    }
  }
  if (!xcsIsNullHSHMEMS(s->PlugSet)) {
    const HSHMEMS set = s->PlugSet;
    s->PlugSet = NULL_HSHMEMS;
    s->PlugSetHeader = NULL_HSHMEMB;
    xcsRC rc = xcsDisconnectSharedMem(set);
    if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) rc = xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
    if (xcsRCSeverity(rc) != 0) result = zutWorse(result, rc);
  }
  XTR_RETURN(result);
}

// The controller's report of a failed step (zxc.h); here, with the two
// routines the create and delete commands carry.
xcsRC zxcReport(xcsRC rc, fn34::Row function, u32 probe, DumpChain* chain) {
  // The record takes the chain and frees it; without a record it goes here.
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
  } else {
    xcsBuildDumpPtr(&chain, xcsDUMP_FREE, nullptr, nullptr, 0);
  }
  return rc;
}
