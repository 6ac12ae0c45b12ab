// Connection descriptors: the process-wide table behind CLIASAnchor, the
// tokens that name its descriptors, the calling thread's current
// descriptor, insert, delete, verify and the two look-ups; the start of
// common services for a queue manager's IPC subpool; the exported anchor,
// binding tables and local connect options template.
//
// A thread's current descriptor is the pointer word InterfaceConnection of
// its XIHT, with the descriptor's token beside it in this library's thread
// storage.  The pointer is used only while the table still holds it at the
// token's index, so a descriptor that was deleted (by any thread) or never
// existed is not read.  lib/zst/README.md has the rules.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "zst.h"
#include "zutrc.h"

namespace {

constexpr u16 kTAComponent = 30;  // the thread association list's owner
constexpr xcsRC kInsertFailed = 1;
constexpr xcsRC kNotInTable = 2;
constexpr xcsRC kRefused = 2;

zstPcdSlot gSlots[zstPCD_SLOTS];

// The token of the calling thread's current descriptor; -1 when it has none.
thread_local VKHCONN tCurrentToken = VKHC_UNUSABLE_HCONN;

// The process that started common services through zstInitCS; 0 when none.
std::atomic<i32> gCSStartedBy{0};

// Each process begins its generations at an offset of its own, so that a
// token of another process rarely equals one of this process's.
u32 generationBase() {
  static const u32 base = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u32 x = static_cast<u32>(getpid()) * 2654435761u ^ static_cast<u32>(ts.tv_nsec);
    x ^= x >> 15;
    return x;
  }();
  return base;
}

VKHCONN makeToken(u32 index, u32 generation) {
  u32 g = (generation + generationBase()) & zstTOKEN_GENERATION_MASK;
  if (g == 0) g = 1;  // never 0: a token is never 0
  return static_cast<VKHCONN>((g << zstTOKEN_INDEX_BITS) | index);
}

bool validAnchor(const CLIAS* a) {
  return a != nullptr && memcmp(a->EyeCatcher, "ZSTA", 4) == 0 && a->Table != nullptr &&
         a->Capacity > 0 && a->Capacity <= zstPCD_SLOTS;
}

// Claims a free slot for pcd and names it; false when the table is full.
bool claimSlot(CLIAS* a, PCD* pcd) {
  for (u32 tries = 0; tries < a->Capacity; ++tries) {
    const u32 i = a->NextSlot.fetch_add(1, std::memory_order_relaxed) % a->Capacity;
    zstPcdSlot& s = a->Table[i];
    PCD* expected = nullptr;
    if (s.Pcd.load(std::memory_order_relaxed) != nullptr ||
        !s.Pcd.compare_exchange_strong(expected, pcd, std::memory_order_acq_rel)) {
      continue;
    }
    const u32 generation = s.Generation.fetch_add(1, std::memory_order_relaxed) + 1;
    pcd->Hconn = makeToken(i, generation);
    u32 high = a->HighWater.load(std::memory_order_relaxed);
    while (high < i + 1 &&
           !a->HighWater.compare_exchange_weak(high, i + 1, std::memory_order_release)) {}
    return true;
  }
  return false;
}

// Releases pcd's slot: false when the table does not hold pcd.  Only
// addresses are compared; pcd is not read.
bool releaseSlot(CLIAS* a, PCD* pcd) {
  const u32 high = a->HighWater.load(std::memory_order_acquire);
  for (u32 i = 0; i < high && i < a->Capacity; ++i) {
    PCD* expected = pcd;
    if (a->Table[i].Pcd.load(std::memory_order_relaxed) == pcd &&
        a->Table[i].Pcd.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void setCurrent(XIHT* t, PCD* pcd) {
  t->InterfaceConnection = pcd;
  tCurrentToken = pcd != nullptr ? pcd->Hconn : VKHC_UNUSABLE_HCONN;
}

bool fromAnotherProcess(const PCD* p) {
  return p->Identity.OwnerProcess != static_cast<u32>(xcsGetPid());
}

// Deletes a descriptor that a child inherited over fork.  Nothing of the
// parent's is touched: no message is sent, no pipe end is detached (they
// are the parent's), and no lock is taken, since a parent thread may have
// held it at the fork.
void dropInherited(CLIAS* a, PCD* p) { (void)zstDeletePCD(p, a); }

}  // namespace

XCS_DATA_DEF CLIAS CLIASAnchor = {{'Z', 'S', 'T', 'A'}, zstPCD_SLOTS, gSlots, {0}, {0}, {}};
XCS_DATA_DEF BindingFunctionTable FastFunctionArray = {};
XCS_DATA_DEF BindingFunctionTable IPCCFunctionArray = {};
XCS_DATA_DEF const LCNO zstLCNOTemplate = {
    {'L', 'C', 'N', 'O'}, 1, zstLCNO_SYSTEM, 0, -1, {}, {}, 0, 0, 0};

PCD* zstCurrentPCD(CLIAS* anchor) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || t->InterfaceConnection == nullptr || !validAnchor(anchor)) return nullptr;
  auto* p = static_cast<PCD*>(t->InterfaceConnection);
  const u32 index = static_cast<u32>(tCurrentToken) & zstTOKEN_INDEX_MASK;
  if (tCurrentToken == VKHC_UNUSABLE_HCONN || index >= anchor->Capacity ||
      anchor->Table[index].Pcd.load(std::memory_order_acquire) != p) {
    setCurrent(t, nullptr);  // gone: deleted by another thread, or never ours
    return nullptr;
  }
  return p;
}

bool zstTableHolds(CLIAS* anchor, const PCD* pcd) {
  if (pcd == nullptr || !validAnchor(anchor)) return false;
  const u32 high = anchor->HighWater.load(std::memory_order_acquire);
  for (u32 i = 0; i < high && i < anchor->Capacity; ++i) {
    if (anchor->Table[i].Pcd.load(std::memory_order_acquire) == pcd) return true;
  }
  return false;
}

XCS_API xcsRC zstInsertPCD2(const char* qmName, PCD** pcd, HSUBPOOL subpool, CLIAS* anchor,
                            void* /*unused*/) {
  XTR_FUNCTION(fn32::zstInsertPCD2);
  *pcd = nullptr;
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr || !validAnchor(anchor)) XTR_RETURN(kInsertFailed);
  void* mem = nullptr;
  const xcsRC rc = xcsGetMem(fn32::zstInsertPCD2, sizeof(PCD), 0, &mem);
  if (rc != 0 || mem == nullptr) {
    if (!zutAlreadyReported(rc) && rc != xecS_E_NONE && rc != xecS_E_NO_MEM) {
      zutDoPDCROnCSError(rc, fn32::zstInsertPCD2, 1, nullptr);
    }
    XTR_RETURN(kInsertFailed);
  }
  auto* p = static_cast<PCD*>(mem);
  memset(p, 0, sizeof *p);
  memcpy(p->EyeCatcher, "ZSTP", 4);
  // At most 48 characters, blank-padded after an early end.
  memset(p->QMgrName, ' ', sizeof p->QMgrName);
  if (qmName != nullptr) memcpy(p->QMgrName, qmName, strnlen(qmName, sizeof p->QMgrName));
  p->Subpool = xcsIC_NULL_SUBPOOL;
  p->SecondSubpool = xcsIC_NULL_SUBPOOL;
  for (ZCP1* h : {&p->ControllerPipeHandle, &p->AgentPipeHandle, &p->ConnectionPipeHandle}) {
    h->PipeSet = NULL_HSHMEMS;
    h->ControlBlock = NULL_HSHMEMB;
  }
  p->ConnectionBlock = NULL_HSHMEMB;
  for (IDHDL& id : p->IdHandles) id = NULL_IDHDL;
  p->AgentHconn = VKHC_UNUSABLE_HCONN;
  p->FastPathData.Subpool = xcsIC_NULL_SUBPOOL;
  p->FastPathData.DataThreadBlockHandle = NULL_HSHMEMB;
  p->FastPathData.LoadSubpool = xcsIC_NULL_SUBPOOL;
  zutGetAppIds(&p->Identity, subpool);
  p->OwnerThread = p->Identity.OwnerThread;
  if (!claimSlot(anchor, p)) {
    xcsFreeMem(fn32::component, p);
    XTR_RETURN(kInsertFailed);
  }
  setCurrent(t, p);
  *pcd = p;
  XTR_RETURN(0u);
}

XCS_API xcsRC zstInsertPCD(const char* qmName, PCD** pcd, HSUBPOOL subpool, void* unused) {
  XTR_FUNCTION(fn32::zstInsertPCD);
  XTR_RETURN(zstInsertPCD2(qmName, pcd, subpool, &CLIASAnchor, unused));
}

XCS_API xcsRC zstDeletePCD(PCD* pcd, CLIAS* anchor) {
  XTR_FUNCTION(fn32::zstDeletePCD);
  if (pcd == nullptr || !validAnchor(anchor) || !releaseSlot(anchor, pcd)) {
    XTR_RETURN(kNotInTable);
  }
  XIHT* t = xihThreadBlock();
  if (t != nullptr && t->InterfaceConnection == pcd) setCurrent(t, nullptr);
  if (pcd->ThreadAssociations != nullptr) xcsFreeMem(kTAComponent, pcd->ThreadAssociations);
  xcsFreeMem(fn32::component, pcd);
  XTR_RETURN(0u);
}

XCS_API xcsRC zstDeletePCD2(PCD* pcd) {
  XTR_FUNCTION(fn32::zstDeletePCD2);
  XTR_RETURN(zstDeletePCD(pcd, &CLIASAnchor));
}

XCS_API xcsRC zstVerifyPCD2(VKHCONN hconn, CLIAS* anchor) {
  XTR_FUNCTION(fn32::zstVerifyPCD2);
  PCD* p = zstCurrentPCD(anchor);
  if (p == nullptr || p->Hconn != hconn || (p->State & zstPCD_CONNECTED) == 0) {
    XTR_RETURN(kRefused);
  }
  if (fromAnotherProcess(p)) {
    dropInherited(anchor, p);
    XTR_RETURN(kRefused);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC zstVerifyPCD(VKHCONN hconn) {
  XTR_FUNCTION(fn32::zstVerifyPCD);
  XTR_RETURN(zstVerifyPCD2(hconn, &CLIASAnchor));
}

XCS_API xcsRC zstGetPcdByTid(u32 /*tid*/, PCD** pcd, CLIAS* anchor) {
  XTR_FUNCTION(fn32::zstGetPcdByTid);
  PCD* p = zstCurrentPCD(anchor);
  if (p != nullptr && fromAnotherProcess(p)) {
    dropInherited(anchor, p);
    p = nullptr;
  }
  *pcd = p;
  XTR_RETURN(0u);
}

XCS_API i32 zstGetPcdByRmid(u32 /*tid*/, u32 rmid, PCD** pcd, CLIAS* anchor) {
  XTR_FUNCTION(fn32::zstGetPcdByRmid);
  if (xihThreadBlock() == nullptr) {
    *pcd = nullptr;
    XTR_RETURN(zstPCD_NOT_FOUND);
  }
  PCD* p = zstCurrentPCD(anchor);
  if (p != nullptr && fromAnotherProcess(p)) {
    dropInherited(anchor, p);
    *pcd = nullptr;
    XTR_RETURN(zstPCD_NOT_FOUND);
  }
  if (p == nullptr || (p->State & zstPCD_XA_OPEN) == 0 || p->RmId != rmid) {
    XTR_RETURN(zstPCD_NOT_FOUND);
  }
  *pcd = p;
  XTR_RETURN(0);
}

XCS_API xcsRC zstInitCS(const char* qmDirectory, const char* prefix, HSUBPOOL* subpool,
                        CLIAS* /*anchor*/) {
  XTR_FUNCTION(fn32::zstInitCS);
  constexpr u16 kAttributes = 0x4181;
  // A queue manager's directory name has at most 48 characters.
  if (qmDirectory == nullptr || strnlen(qmDirectory, zutNAME_LEN + 1) > zutNAME_LEN) {
    XTR_RETURN(xecF_E_INVALID_PARAMETER_VALUE);
  }
  char name[zutNAME_LEN + 8];
  snprintf(name, sizeof name, "%s/@ipcc", qmDirectory);
  const xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kAttributes, name, prefix, subpool);
  if (rc == 0) gCSStartedBy.store(xcsGetPid(), std::memory_order_release);
  XTR_RETURN(rc);
}

void zstDetachInheritedCS() {
  const i32 starter = gCSStartedBy.load(std::memory_order_acquire);
  if (starter != 0 && starter != xcsGetPid()) {
    xcsClearCS();
    gCSStartedBy.store(0, std::memory_order_release);
  }
}
