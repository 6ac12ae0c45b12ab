// Log-record owners and types as code names them: every row of
// names/records.def becomes a constant in its owner's scope (the queue
// layer's in aqlt::, media recovery's in aom::, the others at file scope)
// and a row of the name table, for traces and dumps:
//
//   almSessionHeader(header(), almOWNER_TRANSACTION, atxLOG_TABLE_CHECKPOINT);
//   almRecordTypeName(h->Type)          // "atxLOG_TABLE_CHECKPOINT"
//
// What the build refuses: a type written twice (a redefinition of
// almrt::type_<type>), a name twice in one scope, an owner that is not
// listed, and a type outside its owner's range (owner + 1 .. owner + 255).
// Nothing here depends on the log manager, so the XA transaction manager,
// which stays out of the data layer, includes it alone.
#pragma once

#include "xcsbase.h"

#define XLR(owner, type, name)
#define XLR_OWNER(owner, number) inline constexpr u32 almOWNER_##owner = number;
#include "names/records.def"
#undef XLR_OWNER
#undef XLR
#define XLR_OWNER(owner, number)

namespace almrt {
#define XLR(owner, type, name)                                       \
  struct type_##type {};                                             \
  static_assert(type > almOWNER_##owner && type < almOWNER_##owner + 256, \
                "record type outside its owner's range");
#include "names/records.def"
#undef XLR
}  // namespace almrt

// The constants, each in its owner's scope.
#define XLR(owner, type, name) XLR_IN_##owner(inline constexpr u32 name = type;)
#define XLR_IN_QUEUE(row)
#define XLR_IN_CATALOGUE(row) row
#define XLR_IN_TRANSACTION(row) row
#define XLR_IN_LOG_MANAGER(row) row
#define XLR_IN_MEDIA(row)
#define XLR_IN_XA(row) row
#include "names/records.def"
#undef XLR_IN_QUEUE
#undef XLR_IN_CATALOGUE
#undef XLR_IN_TRANSACTION
#undef XLR_IN_LOG_MANAGER
#undef XLR_IN_MEDIA
#undef XLR_IN_XA
#define XLR_IN_QUEUE(row) row
#define XLR_IN_CATALOGUE(row)
#define XLR_IN_TRANSACTION(row)
#define XLR_IN_LOG_MANAGER(row)
#define XLR_IN_MEDIA(row)
#define XLR_IN_XA(row)
namespace aqlt {
#include "names/records.def"
}  // namespace aqlt
#undef XLR_IN_QUEUE
#undef XLR_IN_MEDIA
#define XLR_IN_QUEUE(row)
#define XLR_IN_MEDIA(row) row
namespace aom {
#include "names/records.def"
}  // namespace aom
#undef XLR_IN_QUEUE
#undef XLR_IN_CATALOGUE
#undef XLR_IN_TRANSACTION
#undef XLR_IN_LOG_MANAGER
#undef XLR_IN_MEDIA
#undef XLR_IN_XA
#undef XLR

// The name table, in list order.
struct almRecordType {
  u32 Owner;
  u32 Type;
  const char* Name;
};
#define XLR(owner, type, name) {almOWNER_##owner, type, #name},
inline constexpr almRecordType almRECORD_TYPES[] = {
#include "names/records.def"
};
#undef XLR
#undef XLR_OWNER

// The name of a record type; "?" for a type nobody writes.
constexpr const char* almRecordTypeName(u32 type) {
  for (const almRecordType& t : almRECORD_TYPES)
    if (t.Type == type) return t.Name;
  return "?";
}
