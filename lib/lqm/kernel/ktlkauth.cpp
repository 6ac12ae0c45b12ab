// Kernel verbs: authority checks and non-queue objects.
//
// kqiAuthorityChecks asks the authorisation service whether a user may do
// something to an object: the context and alternate-user bits first on the
// queue manager object, then the object itself, for the user alone or, with
// an alternate user, the context bits for the user and the rest for the
// alternate user.  An object the service does not know but the catalogue
// does is asked about once more and then refused.  Only the kernel's own
// connection passes with the identity of twelve NUL bytes without asking.
//
// Process definitions, namelists and the queue manager object have no
// messages and no resolution: an open checks authority, finds the object
// and counts the handle in its open count, so that it cannot be deleted
// while open.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "gpi.h"
#include "kpiint.h"

namespace {

// The authority an open option needs.
constexpr struct {
  u32 Option, Authority;
} kOpenAuthority[] = {{0x7, 0x4},     {0x8, 0x2},     {0x10, 0x8},    {0x20, 0x10},
                      {0x40, 0x20},   {0x100, 0x40},  {0x200, 0x80},  {0x400, 0x100},
                      {0x800, 0x200}, {0x1000, 0x400}};

constexpr u32 maskOf(u32 options) {
  u32 mask = 0;
  for (const auto& o : kOpenAuthority) {
    if ((options & o.Option) != 0) mask |= o.Authority;
  }
  return mask;
}
static_assert(maskOf(0x1010) == 0x408 && maskOf(0x2) == 0x4 && maskOf(0x28) == 0x12);

constexpr u32 kQMgrBits = 0x700;      // set identity, set all context, alternate user
constexpr u32 kContextBits = 0x3c0;   // the four context bits
constexpr u32 kAuthorityPreset = 0x9f07ff;

const char* localQMgrName() { return labpSessionAnchor->QMgrName; }

// The entity of an identity: its user id (12, NUL-terminated here) and
// security id.
struct Entity {
  char Name[kqiUSER_ID_LEN + 1] = {};
  ZED Zed{};
  explicit Entity(const u8* identity) {
    memcpy(Name, identity, kqiUSER_ID_LEN);
    memcpy(Zed.EyeCatcher, "ZED ", 4);
    Zed.Version = 1;
    Zed.EntityName = Name;
    Zed.Domain = nullptr;
    memcpy(Zed.SecurityId, identity + kqiUSER_ID_LEN, sizeof Zed.SecurityId);
  }
};

// One pass on the object: the service's answer, with a second question
// for an object the service does not know but the catalogue does.
xcsRC askObject(KernelCallerContext* context, const Entity& who, const char* objectName,
                u32 objectType, u32 mask, bool* askedAgain) {
  for (;;) {
    const xcsRC rc =
        gpiCheckObjectAuthority(context, nullptr, &who.Zed, objectName, objectType, mask);
    if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || rc == lrcE_NOT_AUTHORIZED ||
        rc == lrcE_SECURITY_ERROR || zutAlreadyReported(rc)) {
      return rc;
    }
    if (rc != lrcE_UNKNOWN_OBJECT_NAME) {
      xcsPDCR(fn13::kqiAuthorityChecks, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      return krcE_UNEXPECTED_ERROR;
    }
    u8 attributes[aocATTR_MAX + 64];
    HSHMEMB entry = NULL_HSHMEMB;
    const xcsRC found =
        apiEnquireObject(context, objectName, objectType, attributes, &entry, apiLOCK_ENTRY);
    if (found == 0 || found == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
      if (*askedAgain) return lrcE_NOT_AUTHORIZED;
      *askedAgain = true;
      continue;
    }
    return zutWorse(rc, found);
  }
}

}  // namespace

void kqiSetCheckedObjectFile(KernelCallerContext* context, const LQH* entry) {
  ATAB* t = apiThreadAnchor(context);
  if (t == nullptr || entry == nullptr) return;
  size_t n = strnlen(entry->Detail.RealName, sizeof entry->Detail.RealName);
  if ((entry->ObjType & kqiTYPE_QUEUE) != 0) n = n >= 2 ? n - 2 : 0;
  if (n >= sizeof t->CheckedObjectFile) n = sizeof t->CheckedObjectFile - 1;
  memcpy(t->CheckedObjectFile, entry->Detail.RealName, n);
  t->CheckedObjectFile[n] = '\0';
}

void kqiClearCheckedObjectFile(KernelCallerContext* context) {
  if (ATAB* t = apiThreadAnchor(context); t != nullptr) t->CheckedObjectFile[0] = '\0';
}

XCS_API xcsRC kqiAuthorityChecks(KernelCallerContext* context, const u8* identity, u32 flags,
                                 const char* objectName, u32 objectType,
                                 const u8* alternateIdentity, u32 mask, u32 alternateChecked) {
  XTR_FUNCTION(fn13::kqiAuthorityChecks);
  u32 wanted = (flags & kqiAUTH_OPEN_OPTIONS) != 0 ? maskOf(mask) : mask;
  const bool alternate = (wanted & kqiAUTH_ALTERNATE_USER) != 0 && alternateIdentity != nullptr;
  // The identity of twelve NUL bytes is the kernel's own only on the
  // kernel's own connection; anywhere else it is asked like any other.
  if ((flags & kqiAUTH_KERNEL_CONNECTION) != 0) {
    if (kqiNulUser(identity)) XTR_RETURN(0);
    if (alternate && kqiNulUser(alternateIdentity)) XTR_RETURN(0);
  }
  const Entity user(identity);
  if (alternateChecked != 0) wanted &= ~kqiAUTH_ALTERNATE_USER;

  xcsRC rc = 0;
  if ((wanted & kQMgrBits) != 0) {
    rc = gpiCheckObjectAuthority(context, nullptr, &user.Zed, localQMgrName(), kqiTYPE_QMGR,
                                 wanted & kQMgrBits);
    if (rc != 0 && rc != lrcE_NOT_AUTHORIZED && rc != lrcE_SECURITY_ERROR && !zutAlreadyReported(rc)) {
      xcsPDCR(fn13::kqiAuthorityChecks, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      rc = krcE_UNEXPECTED_ERROR;
    }
    wanted &= ~kqiAUTH_ALTERNATE_USER;
  }
  bool askedAgain = false;
  if (rc == 0 && wanted != 0) {
    if (!alternate) {
      rc = askObject(context, user, objectName, objectType, wanted, &askedAgain);
    } else {
      if ((wanted & kContextBits) != 0) {
        rc = askObject(context, user, objectName, objectType, wanted & kContextBits, &askedAgain);
      }
      if (rc == 0 && (wanted & ~kContextBits) != 0) {
        const Entity other(alternateIdentity);
        rc = askObject(context, other, objectName, objectType, wanted & ~kContextBits,
                       &askedAgain);
      }
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiOpenNonQueue(KernelCallerContext* context, KCON* connection, VKOD* od,
                              u32 options, KHOB* handle, u32* openFlags) {
  XTR_FUNCTION(fn13::kqiOpenNonQueue);
  KHOB* h = handle;
  u8 alternate[kqiIDENTITY_LEN];
  kqiAlternateIdentity(od, alternate);
  const u32 type = static_cast<u32>(od->ObjectType);
  xcsRC rc = kqiAuthorityChecks(context, connection->UserIdentity,
                                kqiAUTH_OPEN_OPTIONS | kqiAuthorityFlags(connection),
                                h->ObjectName, type, alternate, options, 0);
  if (rc != 0) XTR_RETURN(rc);
  const char* name = (type & 0x407) == kqiTYPE_QMGR ? h->ObjectQMgrName : h->ObjectName;
  u8 attributes[aocATTR_MAX + 64] = {};
  HSHMEMB entry = NULL_HSHMEMB;
  rc = apiEnquireObject(context, name, type, attributes, &entry, apiLOCK_ENTRY);
  if (rc == arcE_OBJECT_NOT_FOUND) rc = lrcE_UNKNOWN_OBJECT_NAME;
  if (rc == arcW_OBJECT_WOUNDED) {
    apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
    XTR_RETURN(lrcE_OBJECT_DAMAGED);
  }
  if (rc == lrcE_UNKNOWN_OBJECT_NAME || rc == krcE_STORAGE_NOT_AVAILABLE) XTR_RETURN(rc);
  if (rc != 0) {
    xcsPDCR(fn13::kqiOpenNonQueue, rc == arcE_BAD_PARAMETER ? 1 : 2, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr) {
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  rc = kqiOpenOnEntry(connection, h, entry, e, options);
  rc = kqiCombineCodes(rc, apiUnlockQHandle(context, entry, apiLOCK_ENTRY));
  if (rc == 0) *openFlags = kqiOPEN_NON_QUEUE;
  XTR_RETURN(rc);
}

xcsRC kqiOpenOnEntry(KCON* connection, KHOB* handle, HSHMEMB entry, LQH* address, u32 options) {
  KQPE& element = handle->QueuePath[0];
  element.QueueEntry = entry;
  const xcsRC rc = kqiIncOpenCountByMagic(connection, handle, &element, address);
  element.ChangeNumberSeen = address->LiveQ.ChangeNumber;
  handle->ResolvedQueueEntry = entry;
  if (KHOBLocal* local = kqiHandleLocal(handle); local != nullptr) {
    local->ResolvedQueueAddress = address;
  }
  handle->OpenOptions = options;
  handle->OpenPending = 0;
  return rc;
}

XCS_API xcsRC kqiCloseNonQueue(KHOB* handle, u32 closeOptions) {
  XTR_FUNCTION(fn13::kqiCloseNonQueue);
  if (closeOptions != kqiCO_NONE) XTR_RETURN(lrcE_OPTION_NOT_VALID_FOR_TYPE);
  handle->OpenPending = 1;
  handle->OpenOptions = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiDeleteNonQueue(KernelCallerContext* context, KCON*, const char* objectName,
                                u32 objectType) {
  XTR_FUNCTION(fn13::kqiDeleteNonQueue);
  u8 attributes[aocATTR_MAX + 64] = {};
  HSHMEMB entry = NULL_HSHMEMB;
  xcsRC rc = apiEnquireObject(context, objectName, objectType, attributes, &entry,
                              apiLOCK_ENTRY | apiLOCK_CATALOGUE);
  if (rc == arcE_OBJECT_NOT_FOUND) rc = lrcE_UNKNOWN_OBJECT_NAME;
  if (rc == lrcE_UNKNOWN_OBJECT_NAME || rc == krcE_STORAGE_NOT_AVAILABLE) XTR_RETURN(rc);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED && rc != lrcE_OBJECT_DAMAGED) {
    xcsPDCR(fn13::kqiDeleteNonQueue, rc == arcE_BAD_PARAMETER ? 1 : 2, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr || e->LiveQ.OpenCount != 0) {
    apiUnlockQHandle(context, entry, apiLOCK_ENTRY | apiLOCK_CATALOGUE);
    XTR_RETURN(e == nullptr ? krcE_UNEXPECTED_ERROR : krcE_OBJECT_OPEN);
  }
  XTR_RETURN(apiDeleteObject(context, entry));
}

XCS_API xcsRC kpiSetObjectAuthority(KernelCallerContext* context, HQC, const char* component,
                                    const ZED* entity, u32 entityType, const char* objectName,
                                    u32 objectType, u32 authority, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSetObjectAuthority);
  const xcsRC rc = gpiSetObjectAuthority(context, component, entity, entityType, objectName,
                                         objectType, authority, 1);
  kqiSetCompletion(fn13::kpiSetObjectAuthority, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiGetObjectAuthority(KernelCallerContext* context, HQC, const char* component,
                                    const ZED* entity, u32 entityType, const char* objectName,
                                    u32 objectType, u32 options, u32* authority, u32* compCode,
                                    u32* reason) {
  XTR_FUNCTION(fn13::kpiGetObjectAuthority);
  *authority = kAuthorityPreset;
  const xcsRC rc = gpiGetObjectAuthority(context, component, entity, entityType, objectName,
                                         objectType, options, authority);
  kqiSetCompletion(fn13::kpiGetObjectAuthority, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetObjectOwner(KernelCallerContext* context, const char* defaultUser,
                                const char* objectName, u32 objectType, const char* user) {
  XTR_FUNCTION(fn13::kqiSetObjectOwner);
  u8 identity[kqiIDENTITY_LEN] = {};
  memcpy(identity, user[0] == ' ' ? defaultUser : user, kqiUSER_ID_LEN);
  const Entity owner(identity);
  xcsRC rc = gpiSetInitAuthority(context, nullptr, &owner.Zed, 1, objectName, objectType);
  if (rc != 0 && rc != lrcE_SECURITY_ERROR && !zutAlreadyReported(rc)) {
    xcsPDCR(fn13::kqiSetObjectOwner, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  XTR_RETURN(rc);
}
