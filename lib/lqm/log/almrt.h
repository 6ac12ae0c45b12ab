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

// The constants, each in its owner's scope: the queue layer's in aqlt::,
// media recovery's in aom::, the others in almrt::file, which the
// using-directive below makes file scope.
#define XLR_SCOPE_QUEUE aqlt
#define XLR_SCOPE_CATALOGUE almrt::file
#define XLR_SCOPE_TRANSACTION almrt::file
#define XLR_SCOPE_LOG_MANAGER almrt::file
#define XLR_SCOPE_MEDIA aom
#define XLR_SCOPE_XA almrt::file
#define XLR_IN_(scope, type, name) \
  namespace scope {                \
  inline constexpr u32 name = type; \
  }
#define XLR_IN(scope, type, name) XLR_IN_(scope, type, name)
#define XLR(owner, type, name) XLR_IN(XLR_SCOPE_##owner, type, name)
#include "names/records.def"
#undef XLR
#undef XLR_IN
#undef XLR_IN_
using namespace almrt::file;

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
