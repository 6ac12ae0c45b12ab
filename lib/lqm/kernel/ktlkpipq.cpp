// Kernel verbs: queue names published in the installed name service.
//
// A local, alias or remote queue whose SCOPE is 2 is published under its
// name, paired with the queue manager that owns it, so that other queue
// managers sharing the service find its owner.  The service is reached
// only through the name-service dispatchers (zfd.h) and this process's
// anchor of it (zfpPlugProcess.NameService); without one nothing is
// published and nothing is found.  The callers hold the queue's entry
// lock; the components do their own locking.
#include <cstring>

#include "aoc.h"
#include "kpiint.h"
#include "zfd.h"
#include "zsl.h"

namespace {

constexpr u32 kQaScope = 140;
constexpr u32 kScopeNameService = 2;

ZFSA* nameService() {
  ZFSA* s = zfpPlugProcess.NameService;
  return s != nullptr && memcmp(s->EyeCatcher, "ZFSA", 4) == 0 ? s : nullptr;
}

const char* localQMgr() { return labpSessionAnchor->QMgrName; }

// A queue entry that can be published: a queue, not a model.
LQH* publishable(HSHMEMB entry) {
  LQH* e = xcsIsNullHSHMEMB(entry) ? nullptr : zslBlock<LQH>(entry);
  if (e == nullptr || (e->ObjType & kqiTYPE_QUEUE) == 0) return nullptr;
  if (aocAttrWord(e->Attributes, kqiQA_TYPE) == kqiQTYPE_MODEL) return nullptr;
  return e;
}

// The service's failures as the kernel reports them.
xcsRC serviceCode(fn13::Row function, xcsRC rc) {
  if (rc == zrcF_SERVICE_NOT_AVAILABLE || rc == zrcF_SERVICE_ERROR) {
    return lrcE_CELL_DIR_NOT_AVAILABLE;
  }
  if (zutAlreadyReported(rc)) return rc;
  xcsPDCR(function, 1, rc, xcsMakeInserts(rc), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC kqiDeclarePublicQueue(KernelCallerContext* context, HSHMEMB entry) {
  XTR_FUNCTION(fn13::kqiDeclarePublicQueue);
  const LQH* e = publishable(entry);
  if (e == nullptr || aocAttrWord(e->Attributes, kQaScope) != kScopeNameService) XTR_RETURN(0);
  ZFSA* service = nameService();
  if (service == nullptr) XTR_RETURN(lrcE_CELL_DIR_NOT_AVAILABLE);
  char name[kqiNAME_LEN];
  memcpy(name, e->Attributes + kqiQA_NAME, sizeof name);
  const xcsRC rc = zfd_ns_pubq_insert(service, localQMgr(), nullptr, name, localQMgr());
  if (rc == 0) XTR_RETURN(0);
  if (rc == zrcF_ENTRY_EXISTS) {
    // Published already: by this queue manager (a re-publish) or another.
    char owner[kqiNAME_LEN];
    if (kqiLookupPublicQueue(context, name, owner) == 0 && kqiSameName(owner, localQMgr())) {
      XTR_RETURN(0);
    }
    XTR_RETURN(lrcE_Q_ALREADY_IN_CELL);
  }
  XTR_RETURN(serviceCode(fn13::kqiDeclarePublicQueue, rc));
}

XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext* context, HSHMEMB entry, u32 option) {
  XTR_FUNCTION(fn13::kpiDeletePublicQueue);
  const LQH* e = publishable(entry);
  if (e == nullptr) XTR_RETURN(0);
  if (option != 1 && aocAttrWord(e->Attributes, kQaScope) != kScopeNameService) XTR_RETURN(0);
  ZFSA* service = nameService();
  if (service == nullptr) XTR_RETURN(0);
  char name[kqiNAME_LEN], owner[kqiNAME_LEN];
  memcpy(name, e->Attributes + kqiQA_NAME, sizeof name);
  xcsRC rc = kqiLookupPublicQueue(context, name, owner);
  // A name another queue manager publishes is theirs to withdraw.
  if (rc == 0 && kqiSameName(owner, localQMgr())) {
    rc = zfd_ns_pubq_delete(service, localQMgr(), nullptr, name);
  }
  if (rc == 0 || rc == krcE_UNKNOWN_OBJECT_NAME || rc == zrcF_NOT_FOUND) XTR_RETURN(0);
  XTR_RETURN(serviceCode(fn13::kpiDeletePublicQueue, rc));
}

XCS_API xcsRC kqiLookupPublicQueue(KernelCallerContext*, const char* queueName, char* owner) {
  XTR_FUNCTION(fn13::kqiLookupPublicQueue);
  ZFSA* service = nameService();
  if (service == nullptr) XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
  char found[kqiNAME_LEN];
  memset(found, ' ', sizeof found);
  if (zfd_ns_pubq_lookup(service, localQMgr(), nullptr, queueName, found) != 0) {
    XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
  }
  memcpy(owner, found, sizeof found);
  XTR_RETURN(0);
}
