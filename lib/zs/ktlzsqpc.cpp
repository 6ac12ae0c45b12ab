// Verb entry layer: the per-connection records of a thread.
//
// A connection record belongs to the thread that made it: the thread's
// block (XIHT) holds its current one, and a connection handle is valid
// exactly when it names that record.  The caller holds records as 32-bit
// tokens: a slot of this process's token table and the slot's generation,
// so that a freed, reused or made-up token names nothing.  The table is
// the only thing shared by the threads of a process; each record is
// touched only by its own thread.
#include <cstring>
#include <mutex>

#include "xcs.h"
#include "xcsxiht.h"
#include "zsq.h"
#include "zut.h"

namespace {

constexpr xcsRC kNotFound = 1;
constexpr xcsRC kNoMemory = 2;
constexpr u32 kSlots = 0xfffe;

// The token table: a token is (generation << 16) | (slot + 1); generations
// stay below 0x8000, so no token is 0 or -1.
struct Slot {
  void* Record = nullptr;
  u16 Generation = 0;
  bool Connection = false;
};
struct Tokens {
  std::mutex Lock;
  Slot Slots[kSlots];
  u32 Next = 0;
};
Tokens& tokens() {
  static Tokens* t = new Tokens;
  return *t;
}

u32 issue(void* record, bool connection) {
  Tokens& t = tokens();
  std::lock_guard<std::mutex> g(t.Lock);
  for (u32 n = 0; n < kSlots; ++n) {
    const u32 i = (t.Next + n) % kSlots;
    Slot& s = t.Slots[i];
    if (s.Record != nullptr) continue;
    s.Record = record;
    s.Connection = connection;
    s.Generation = static_cast<u16>((s.Generation + 1) & 0x7fff);
    if (s.Generation == 0) s.Generation = 1;
    t.Next = i + 1;
    return (static_cast<u32>(s.Generation) << 16) | (i + 1);
  }
  return zsqNO_HANDLE;
}

void withdraw(u32 token) {
  const u32 i = (token & 0xffff) - 1;
  if (i >= kSlots) return;
  Tokens& t = tokens();
  std::lock_guard<std::mutex> g(t.Lock);
  if (t.Slots[i].Generation == (token >> 16)) t.Slots[i].Record = nullptr;
}

void* lookup(u32 token, bool connection) {
  const u32 i = (token & 0xffff) - 1;
  if (token == zsqNO_HANDLE || i >= kSlots) return nullptr;
  Tokens& t = tokens();
  std::lock_guard<std::mutex> g(t.Lock);
  const Slot& s = t.Slots[i];
  if (s.Record == nullptr || s.Generation != (token >> 16) || s.Connection != connection)
    return nullptr;
  return s.Record;
}

void** currentSlot() {
  XIHT* t = xihThreadBlock();
  return t != nullptr ? &t->EntryLayerConnection : nullptr;
}

// Private memory for a record, cleared; a failure other than the codes
// that pass writes a first-failure record.
template <u16 C>
void* take(xtrFnRow<C> function, u32 bytes) {
  void* p = nullptr;
  const xcsRC rc = xcsGetMem(function, bytes, 0, &p);
  if (rc != 0 || p == nullptr) {
    zutDoPDCROnCSError(rc, function, 1, nullptr);
    return nullptr;
  }
  memset(p, 0, bytes);
  return p;
}

}  // namespace

ZSQC* zsqConnectionRecord(u32 token) { return static_cast<ZSQC*>(lookup(token, true)); }
ZSQO* zsqObjectRecord(u32 token) { return static_cast<ZSQO*>(lookup(token, false)); }

XCS_API xcsRC zsqInsertPCD(const char*, u32 bindingWord, ZSQC** pcd, u32) {
  XTR_FUNCTION(fn32::zsqInsertPCD);
  void** current = currentSlot();
  ZSQC* r = current != nullptr ? static_cast<ZSQC*>(take(fn32::zsqInsertPCD, sizeof(ZSQC))) : nullptr;
  if (r == nullptr) XTR_RETURN(kNoMemory);
  memcpy(r->EyeCatcher, "ZSQC", 4);
  r->KernelConnection = NULL_HQC;
  r->BindingWord = bindingWord;
  r->Token = issue(r, true);
  if (r->Token == zsqNO_HANDLE) {
    xcsFreeMem(fn32::component, r);
    XTR_RETURN(kNoMemory);
  }
  *current = r;
  *pcd = r;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zsqVerifyPCD(ZSQC* pcd) {
  XTR_FUNCTION(fn32::zsqVerifyPCD);
  void** current = currentSlot();
  XTR_RETURN(pcd != nullptr && current != nullptr && *current == pcd ? xcsOK : kNotFound);
}

XCS_API xcsRC zsqDeletePCD(ZSQC* pcd) {
  XTR_FUNCTION(fn32::zsqDeletePCD);
  if (zsqVerifyPCD(pcd) != 0) XTR_RETURN(kNotFound);
  *currentSlot() = nullptr;
  withdraw(pcd->Token);
  memcpy(pcd->EyeCatcher, "?SQC", 4);
  XTR_RETURN(xcsFreeMem(fn32::component, pcd));
}

XCS_API xcsRC zsqInsertObj(ZSQC* pcd, ZSQO** obj, u32) {
  XTR_FUNCTION(fn32::zsqInsertObj);
  ZSQO* r = static_cast<ZSQO*>(take(fn32::zsqInsertObj, sizeof(ZSQO)));
  if (r == nullptr) XTR_RETURN(kNoMemory);
  memcpy(r->EyeCatcher, "ZSQO", 4);
  r->KernelObject = NULL_HQC;
  r->Token = issue(r, false);
  if (r->Token == zsqNO_HANDLE) {
    xcsFreeMem(fn32::component, r);
    XTR_RETURN(kNoMemory);
  }
  r->Next = pcd->ObjectList;
  pcd->ObjectList = r;
  *obj = r;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zsqDeleteObj(ZSQC* pcd, ZSQO* obj) {
  XTR_FUNCTION(fn32::zsqDeleteObj);
  if (pcd == nullptr || obj == nullptr) XTR_RETURN(kNotFound);
  for (ZSQO** at = &pcd->ObjectList; *at != nullptr; at = &(*at)->Next) {
    if (*at != obj) continue;
    *at = obj->Next;
    withdraw(obj->Token);
    memcpy(obj->EyeCatcher, "?SQO", 4);
    XTR_RETURN(xcsFreeMem(fn32::component, obj));
  }
  XTR_RETURN(kNotFound);
}

XCS_API xcsRC zsqVerifyObj(ZSQC* pcd, ZSQO* obj) {
  XTR_FUNCTION(fn32::zsqVerifyObj);
  if (pcd == nullptr || obj == nullptr) XTR_RETURN(kNotFound);
  for (const ZSQO* o = pcd->ObjectList; o != nullptr; o = o->Next) {
    if (o == obj) XTR_RETURN(xcsOK);
  }
  XTR_RETURN(kNotFound);
}

XCS_API xcsRC zsqVerifyQueueObj(ZSQC* pcd, ZSQO* obj, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVerifyQueueObj);
  const xcsRC rc = zsqVerifyObj(pcd, obj);
  if (rc != 0 || obj->OpenResultFlags == 1) {
    *compCode = 2;
    *reason = zsqRC_HOBJ_ERROR;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zsqTerminate() {
  XTR_FUNCTION(fn32::zsqTerminate);
  void** current = currentSlot();
  ZSQC* pcd = current != nullptr ? static_cast<ZSQC*>(*current) : nullptr;
  if (pcd == nullptr) XTR_RETURN(xcsOK);
  xcsRC rc = 0;
  while (pcd->ObjectList != nullptr) {
    rc = zsqDeleteObj(pcd, pcd->ObjectList);
    if (rc != 0) break;
  }
  XTR_RETURN(zsqDeletePCD(pcd));
}
