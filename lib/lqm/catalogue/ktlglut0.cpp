// The object authority interface: checks, grants, reads, copies and
// deletions of authority on objects, each a walk over the components of
// the process's authorisation service (zfpPlugProcess) that combines their
// answers into one return code.
//
// The walk never turns a failure into access: a component's failed answer
// with no reason, or with a reason nobody defined, refuses; a configured
// service that this process has not started, or that has no component,
// refuses (gpi.h).  Only a queue manager configured without the service
// skips the checks, and says so when its services start (KTL5530).
//
// Every component call runs inside a recovery point: a trap in a component
// comes back here as lrcE_UNEXPECTED_ERROR and ends the walk.  Nothing with
// a destructor lives between the recovery point and the calls.
#include <csetjmp>
#include <cstring>

#include "gpi.h"
#include "zfp.h"
#include "zsl.h"
#include "zutrc.h"

namespace {

enum class Op : u8 { Check, Set, Get, Delete, Copy, Refresh };

// What one walk is asked to do.
struct Walk {
  Op Operation;
  fn10::Row Function;
  ThreadData* Td;
  const char* Component;
  const ZED* Entity;
  u32 EntityType;
  const char* Object;
  const char* ToObject;  // copy
  u32 ServiceType;
  u32 Authority;       // check, set
  u32* AuthorityOut;   // get
  bool Explicit;       // get
  u32 Option;          // set
  u32 CopyFlag;        // copy
};

void pdcr(fn10::Row function, u32 probe, xcsRC major, xcsRC code) {
  xcsPDCR(function, probe, major, xcsMakeInserts(code), nullptr, 0);
}

// The entry point a component offers for the walk's operation, or null.
zfpFunction entryOf(const Walk& w, const ZFEP* v, u32 slots) {
  u32 slot = 0;
  bool wanted = v->Version >= 1;
  switch (w.Operation) {
    case Op::Check:
      slot = gpiSLOT_CHECK;
      break;
    case Op::Set:
      slot = gpiSLOT_SET;
      break;
    case Op::Get:
      slot = w.Explicit ? gpiSLOT_GET_EXPLICIT : gpiSLOT_GET;
      break;
    case Op::Delete:
      slot = gpiSLOT_DELETE;
      wanted = true;
      break;
    case Op::Copy:
      slot = gpiSLOT_COPY;
      wanted = true;
      break;
    case Op::Refresh:
      slot = gpiSLOT_REFRESH;
      wanted = v->Version >= 3;
      break;
  }
  return wanted && slot < slots ? v->Slot[slot] : nullptr;
}

// The 12-character name a version-1 component receives: the entity's name
// up to its first zero byte, blank-padded.
void shortName(const ZED* e, char* out) {
  memset(out, ' ', 12);
  if (e == nullptr || e->EntityName == nullptr) return;
  memcpy(out, e->EntityName, strnlen(e->EntityName, 12));
}

void call(const Walk& w, const ZFEP* v, zfpFunction fn, GPIQ* q, i32* cont, i32* cc, i32* rs) {
  char name12[12];
  const void* entity = w.Entity;
  if (v->Version < 2) {
    shortName(w.Entity, name12);
    entity = name12;
  }
  switch (w.Operation) {
    case Op::Check:
      reinterpret_cast<gpiCheckFn>(fn)(q, entity, gpiENTITY_USER, w.Object, w.ServiceType,
                                       w.Authority, v->Data, cont, cc, rs);
      break;
    case Op::Set:
      reinterpret_cast<gpiSetFn>(fn)(q, entity, w.EntityType, w.Object, w.ServiceType,
                                     w.Authority, v->Data, cont, cc, rs);
      break;
    case Op::Get:
      reinterpret_cast<gpiGetFn>(fn)(q, entity, w.EntityType, w.Object, w.ServiceType,
                                     w.AuthorityOut, v->Data, cont, cc, rs);
      break;
    case Op::Delete:
      reinterpret_cast<gpiDeleteFn>(fn)(q, w.Object, w.ServiceType, v->Data, cont, cc, rs);
      break;
    case Op::Copy:
      reinterpret_cast<gpiCopyFn>(fn)(q, w.Object, w.ToObject, w.ServiceType, v->Data, cont, cc,
                                      rs);
      break;
    case Op::Refresh:
      reinterpret_cast<gpiRefreshFn>(fn)(q, v->Data, cont, cc, rs);
      break;
  }
}

// The refusal for a failed answer that says nothing usable.
xcsRC refusal(Op op) { return op == Op::Check ? lrcE_NOT_AUTHORIZED : lrcE_SECURITY_ERROR; }

struct Verdict {
  bool End;
  xcsRC Code;
};

// A failed answer whose reason is not one of the service's: a kernel code
// the walk passes on, or a refusal.
Verdict otherReason(const Walk& w, i32 reason) {
  if (reason != 0 && zutAlreadyReported(static_cast<xcsRC>(reason))) {
    return {true, static_cast<xcsRC>(reason)};
  }
  pdcr(w.Function, 20, xecF_E_UNEXPECTED_RC, static_cast<xcsRC>(reason));
  return {true, refusal(w.Operation)};
}

// Judges one failed answer.  stop: the answer is final (continuation 1,
// or named mode).  remembered is updated for answers that let the walk go
// on.
Verdict judgeFailure(const Walk& w, bool stop, i32 reason, const GPIQ& q, xcsRC* remembered) {
  const Op op = w.Operation;
  const bool entityOps = op == Op::Set || op == Op::Get;
  auto remember = [&](xcsRC code) {
    if (*remembered != lrcE_NOT_AUTHORIZED) *remembered = code;
    return Verdict{false, 0};
  };
  switch (reason) {
    case VKRC_NOT_AUTHORIZED:
      if (op == Op::Refresh) break;
      if (stop) return {true, lrcE_NOT_AUTHORIZED};
      *remembered = lrcE_NOT_AUTHORIZED;
      return {false, 0};
    case VKRC_UNKNOWN_OBJECT_NAME:
      if (op == Op::Refresh) break;
      if (stop) return {true, lrcE_UNKNOWN_OBJECT_NAME};
      return remember(lrcE_UNKNOWN_OBJECT_NAME);
    case VKRC_UNKNOWN_ENTITY:
      if (op == Op::Check) {
        if (stop) return {true, lrcE_NOT_AUTHORIZED};
        *remembered = lrcE_NOT_AUTHORIZED;
        return {false, 0};
      }
      if (!entityOps) break;
      if (stop) return {true, lrcE_UNKNOWN_ENTITY};
      return remember(lrcE_UNKNOWN_ENTITY);
    case VKRC_SERVICE_NOT_AVAILABLE:
    case VKRC_SERVICE_ERROR:
      if (stop || op == Op::Refresh) {
        return {true, q.ResultCode != 0 ? q.ResultCode : lrcE_SECURITY_ERROR};
      }
      return {true, lrcE_SECURITY_ERROR};
    default:
      break;
  }
  return otherReason(w, reason);
}

// The walk over the chain, inside the caller's recovery point.  called is
// set when any component was asked.
xcsRC walkChain(const Walk& w, ZFSA* anchor, volatile bool* called) {
  ZFEP* v = nullptr;
  xcsRC rc = zfp_ss_getfirst_component(anchor, &v);
  if (rc == zrcF_NOT_FOUND) return 0;
  if (rc != 0) {
    pdcr(w.Function, 2, xecF_E_UNEXPECTED_RC, rc);
    return lrcE_UNEXPECTED_ERROR;
  }
  const bool all = w.Component == nullptr || w.Component[0] == '\0';
  char wanted[48] = {};
  if (!all) memcpy(wanted, w.Component, strnlen(w.Component, sizeof wanted));
  xcsRC remembered = 0;
  for (; v != nullptr; rc = zfp_ss_getnext_component(anchor, &v)) {
    if (!all && memcmp(v->Name, wanted, sizeof wanted) != 0) continue;
    const zfpFunction fn = entryOf(w, v, anchor->EntryPoints);
    if (fn == nullptr) {
      if (all) continue;
      return w.Operation == Op::Check ? lrcE_NOT_AUTHORIZED : 0;
    }
    GPIQ q{};
    memcpy(q.QMgrName, labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrName
                                                    : "                                                ",
           sizeof q.QMgrName);
    q.Caller = w.Td;
    q.Option = w.Operation == Op::Set ? w.Option : 0;
    q.CopyFlag = w.Operation == Op::Copy && w.CopyFlag != 0 ? 1 : 0;
    u32 authority = w.AuthorityOut != nullptr ? *w.AuthorityOut : 0;
    Walk asked = w;
    asked.AuthorityOut = &authority;
    i32 continuation = 0;
    i32 cc = 0;
    i32 reason = 0;
    *called = true;
    call(asked, v, fn, &q, &continuation, &cc, &reason);
    const bool stop = !all || continuation == 1;
    if (cc == 0) {
      if (w.Operation == Op::Get) *w.AuthorityOut = authority;
      if (w.Operation != Op::Refresh || stop) return 0;
    } else {
      const Verdict verdict = reason == 0 ? Verdict{true, refusal(w.Operation)}
                                          : judgeFailure(w, stop, reason, q, &remembered);
      if (verdict.End) return verdict.Code;
      if (w.Operation == Op::Refresh && stop) return remembered;
    }
    if (!all) return 0;
  }
  if (rc != zrcF_NOT_FOUND && rc != 0) {
    pdcr(w.Function, 3, xecF_E_UNEXPECTED_RC, rc);
    return lrcE_UNEXPECTED_ERROR;
  }
  return remembered;
}

// The answer when the configured service cannot be asked.
xcsRC failClosed(const Walk& w) {
  if (w.Operation == Op::Get) *w.AuthorityOut = 0;
  return w.Operation == Op::Get ? lrcE_NOT_AUTHORIZED : refusal(w.Operation);
}

// A configured authorisation service that this process cannot ask.  A
// process without its session anchor cannot tell whether the queue manager
// was configured without the service, so it refuses too.
bool unusable(const ZFSA* anchor) {
  if (labpSessionAnchor == nullptr) return true;
  return zfpServiceConfigured(zfpAUTHORIZATION_SERVICE) &&
         (anchor == nullptr || anchor->First == nullptr);
}

xcsRC run(Walk& w, u32 kernelType, bool typed) {
  ZFSA* const anchor = zfpPlugProcess.AuthorizationService;
  if (unusable(anchor)) return failClosed(w);
  if (anchor == nullptr) {
    if (w.Operation == Op::Get) *w.AuthorityOut = 0xFFFFFFFFu;
    return 0;  // configured without the service
  }
  if (memcmp(anchor->EyeCatcher, "ZFSA", 4) != 0) return zrcF_BAD_SERVICE_HANDLE;
  if (typed) {
    const xcsRC rc = gpiMapObjectType(kernelType, &w.ServiceType);
    if (rc != 0) return rc;
  }
  volatile bool called = false;
  sigjmp_buf jb;
  if (sigsetjmp(jb, 1) != 0) {
    // A component trapped; the handler took the recovery point off.
    zfp_ss_unlock_service(anchor);
    return lrcE_UNEXPECTED_ERROR;
  }
  if (xcsErrorRecovery(jb) != 0) {
    pdcr(w.Function, 1, xecF_E_UNEXPECTED_RC, 0);
    return w.Operation == Op::Delete ? zrcF_UNEXPECTED : lrcE_UNEXPECTED_ERROR;
  }
  xcsRC rc = zfp_ss_lock_service(anchor);
  if (rc == 0) rc = walkChain(w, anchor, &called);
  if (rc == 0 && w.Operation == Op::Check && !called) rc = lrcE_NOT_AUTHORIZED;
  rc = zutWorse(rc, zfp_ss_unlock_service(anchor));
  const xcsRC unset = xcsUnsetErrorRecovery();
  if (unset != 0) {
    xcsPDCR(fn10::local_pdcr0, static_cast<u32>(w.Function), xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(unset), nullptr, 0);
    rc = zutWorse(rc, unset);
  }
  return rc;
}

Walk walkOf(Op op, fn10::Row function, ThreadData* td, const char* component) {
  Walk w{};
  w.Operation = op;
  w.Function = function;
  w.Td = td;
  w.Component = component;
  return w;
}

ZED vkmGroup() {
  static const char kName[13] = "vkm         ";
  ZED z{};
  memcpy(z.EyeCatcher, "ZED ", 4);
  z.Version = 1;
  z.EntityName = kName;
  return z;
}

}  // namespace

XCS_API xcsRC gpiMapObjectType(u32 kernelType, u32* serviceType) {
  XTR_FUNCTION(fn10::gpiMapObjectType);
  static constexpr struct {
    u32 Kernel;
    u32 Service;
  } kTypes[] = {{aocTYPE_ANY_QUEUE, gpiTYPE_QUEUE},
                {aocTYPE_NAMELIST, gpiTYPE_NAMELIST},
                {aocTYPE_PROCESS, gpiTYPE_PROCESS},
                {aocTYPE_QMGR, gpiTYPE_QMGR},
                {aocTYPE_ALIAS_QUEUE, gpiTYPE_ALIAS_QUEUE},
                {aocTYPE_MODEL_QUEUE, gpiTYPE_MODEL_QUEUE},
                {aocTYPE_LOCAL_QUEUE, gpiTYPE_LOCAL_QUEUE},
                {aocTYPE_REMOTE_QUEUE, gpiTYPE_REMOTE_QUEUE}};
  for (const auto& t : kTypes) {
    if (t.Kernel == kernelType) {
      *serviceType = t.Service;
      XTR_RETURN(0);
    }
  }
  XTR_RETURN(zrcF_UNEXPECTED);
}

XCS_API xcsRC gpiCheckObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                      const char* objectName, u32 objectType, u32 authority) {
  XTR_FUNCTION(fn10::gpiCheckObjectAuthority);
  if (objectType == aocTYPE_CATALOGUE) XTR_RETURN(0);
  Walk w = walkOf(Op::Check, fn10::gpiCheckObjectAuthority, td, component);
  w.Entity = entity;
  w.Object = objectName;
  w.Authority = authority;
  XTR_RETURN(run(w, objectType, true));
}

XCS_API xcsRC gpiSetObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                    u32 entityType, const char* objectName, u32 objectType,
                                    u32 authority, u32 option) {
  XTR_FUNCTION(fn10::gpiSetObjectAuthority);
  Walk w = walkOf(Op::Set, fn10::gpiSetObjectAuthority, td, component);
  w.Entity = entity;
  w.EntityType = entityType;
  w.Object = objectName;
  w.Authority = authority;
  w.Option = option;
  XTR_RETURN(run(w, objectType, true));
}

XCS_API xcsRC gpiGetObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                    u32 entityType, const char* objectName, u32 objectType,
                                    u32 explicitOnly, u32* authority) {
  XTR_FUNCTION(fn10::gpiGetObjectAuthority);
  Walk w = walkOf(Op::Get, fn10::gpiGetObjectAuthority, td, component);
  w.Entity = entity;
  w.EntityType = entityType;
  w.Object = objectName;
  w.Explicit = explicitOnly != 0;
  w.AuthorityOut = authority;
  XTR_RETURN(run(w, objectType, true));
}

XCS_API xcsRC gpiDeleteObjectAuthority(ThreadData* td, const char* component,
                                       const char* objectName, u32 objectType) {
  XTR_FUNCTION(fn10::gpiDeleteObjectAuthority);
  Walk w = walkOf(Op::Delete, fn10::gpiDeleteObjectAuthority, td, component);
  w.Object = objectName;
  XTR_RETURN(run(w, objectType, true));
}

XCS_API xcsRC gpiCopyAllObjectAuthority(ThreadData* td, const char* component,
                                        const char* fromName, const char* toName,
                                        u32 objectType, u32 copyFlag) {
  XTR_FUNCTION(fn10::gpiCopyAllObjectAuthority);
  Walk w = walkOf(Op::Copy, fn10::gpiCopyAllObjectAuthority, td, component);
  w.Object = fromName;
  w.ToObject = toName;
  w.CopyFlag = copyFlag;
  XTR_RETURN(run(w, objectType, true));
}

XCS_API xcsRC gpiRefreshCache(ThreadData* td, const char* component) {
  XTR_FUNCTION(fn10::gpiRefreshCache);
  Walk w = walkOf(Op::Refresh, fn10::gpiRefreshCache, td, component);
  XTR_RETURN(run(w, 0, false));
}

XCS_API xcsRC gpiSetInitAuthority(ThreadData* td, const char* component, const ZED* entity,
                                  u32 entityType, const char* objectName, u32 objectType) {
  XTR_FUNCTION(fn10::gpiSetInitAuthority);
  if (objectType == aocTYPE_AUTH_FILE || objectType == aocTYPE_CATALOGUE ||
      objectType == aocTYPE_SCRATCHPAD) {
    XTR_RETURN(0);
  }
  if (unusable(zfpPlugProcess.AuthorizationService)) XTR_RETURN(lrcE_SECURITY_ERROR);
  u32 mask = gpiINIT_CREATOR;
  if (objectType == aocTYPE_QMGR) {
    mask |= gpiAUTH_CREATE;
  } else {
    u32 value = gpiAUTH_CREATE;
    const xcsRC rc = gpiGetObjectAuthority(td, component, entity, entityType, objectName,
                                           objectType, 1, &value);
    if (rc != 0) XTR_RETURN(rc);
    mask |= value;
  }
  xcsRC rc = gpiSetObjectAuthority(td, component, entity, entityType, objectName, objectType,
                                   mask, 0);
  if (rc != 0) XTR_RETURN(rc);
  const ZED group = vkmGroup();
  XTR_RETURN(gpiSetObjectAuthority(td, component, &group, gpiENTITY_GROUP, objectName,
                                   objectType, gpiINIT_GROUP, 0));
}

// Object files get their modes from the data-file layer: nothing to grant.
XCS_API xcsRC gpiGrantSystemObjectAuth(const char*, const char*, const char*, const char*,
                                       const char*) {
  XTR_FUNCTION(fn10::gpiGrantSystemObjectAuth);
  XTR_RETURN(0);
}

XCS_API xcsRC gpiChangeSystemObjectOwner(void) {
  XTR_FUNCTION(fn10::gpiChangeSystemObjectOwner);
  XTR_RETURN(0);
}
