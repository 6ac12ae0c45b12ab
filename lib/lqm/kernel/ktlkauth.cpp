// Kernel verbs: authority checks and non-queue objects.
//
// Pending: the whole check (the queue-manager step for context and
// alternate-user bits, the two passes with an alternate user, the repeat
// for an object the service does not know, the object's file-system name
// handed to the service) comes with the kernel's non-queue objects.  Until
// then one question is put to the authorisation service for the given
// identity, object and bits, and its answer returned; the kernel's own
// connection passes at once.  Process definitions, namelists and the queue
// manager object are not opened yet: their open and close are unexpected
// (a first-failure record, krcE_UNEXPECTED_ERROR).
#include <cstring>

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

}  // namespace

XCS_API xcsRC kqiAuthorityChecks(KernelCallerContext* context, const u8* identity, u32 flags,
                                 const char* objectName, u32 objectType,
                                 const u8* /*alternateIdentity*/, u32 mask,
                                 u32 /*alternateChecked*/) {
  XTR_FUNCTION(fn13::kqiAuthorityChecks);
  const u32 wanted = (flags & kqiAUTH_OPEN_OPTIONS) != 0 ? maskOf(mask) : mask;
  if ((flags & kqiAUTH_KERNEL_CONNECTION) != 0 && kqiNulUser(identity)) XTR_RETURN(0);
  if (wanted == 0) XTR_RETURN(0);
  char name[kqiUSER_ID_LEN + 1] = {};
  memcpy(name, identity, kqiUSER_ID_LEN);
  ZED entity{};
  memcpy(entity.EyeCatcher, "ZED ", 4);
  entity.Version = 1;
  entity.EntityName = name;
  entity.Domain = nullptr;
  memcpy(entity.SecurityId, identity + kqiUSER_ID_LEN, sizeof entity.SecurityId);
  XTR_RETURN(gpiCheckObjectAuthority(context, nullptr, &entity, objectName, objectType, wanted));
}

XCS_API xcsRC kqiOpenNonQueue(KernelCallerContext*, KCON*, VKOD*, u32 options, KHOB* handle,
                              u32*) {
  XTR_FUNCTION(fn13::kqiOpenNonQueue);
  xcsPDCR(fn13::kqiOpenNonQueue, 1, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(handle->ObjectType, options), nullptr, 0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC kqiCloseNonQueue(KHOB* handle, u32 closeOptions) {
  XTR_FUNCTION(fn13::kqiCloseNonQueue);
  xcsPDCR(fn13::kqiCloseNonQueue, 1, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(handle->ObjectType, closeOptions), nullptr, 0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
