// Name-service dispatch: which queue manager owns a public queue name, and
// registering and removing one.  Each request walks the name service's
// components (zfpRunDispatch) with the reason table of the operation.
#include <cstring>
#include <iterator>

#include "xcs.h"
#include "zutrc.h"
#include "zfd.h"
#include "zfpint.h"

namespace {

using Row = zfpReasonRow;
using K = zfpReasonKind;

// A reason missing from the table ends the walk with zrcF_UNEXPECTED and a failure record. An
// unknown name passes the request to the next component, unless the component set its continuation
// to 1 or was asked by name; then zrcF_NOT_FOUND is the answer.
constexpr Row kLookup[] = {{VKRC_SERVICE_NOT_AVAILABLE, K::Final, zrcF_SERVICE_NOT_AVAILABLE},
                           {VKRC_SERVICE_ERROR, K::Final, zrcF_SERVICE_ERROR},
                           {VKRC_UNKNOWN_Q_NAME, K::NextOrFinal, zrcF_NOT_FOUND}};
// A duplicate does not stop the walk: if the first component reports one with continuation 0 and
// the second succeeds, the result is 0. If no later component gives a final answer, the remembered
// zrcF_ENTRY_EXISTS is returned instead of NoAnswer.
constexpr Row kInsert[] = {{VKRC_SERVICE_NOT_AVAILABLE, K::Final, zrcF_SERVICE_NOT_AVAILABLE},
                           {VKRC_SERVICE_ERROR, K::Final, zrcF_SERVICE_ERROR},
                           {VKRC_Q_ALREADY_EXISTS, K::NextRemember, zrcF_ENTRY_EXISTS}};
constexpr Row kDelete[] = {{VKRC_SERVICE_NOT_AVAILABLE, K::Final, zrcF_SERVICE_NOT_AVAILABLE},
                           {VKRC_SERVICE_ERROR, K::Final, zrcF_SERVICE_ERROR},
                           {VKRC_UNKNOWN_Q_NAME, K::NextOrFinal, zrcF_NOT_FOUND}};

// These index a component's vector, and the walk takes a slot at or beyond the service's
// EntryPoints as absent. With EntryPoints 4, slots 0 to 3 exist, so lookup and insert can be
// called but delete cannot.
constexpr u32 kSlotLookup = 2;
constexpr u32 kSlotInsert = 3;
constexpr u32 kSlotDelete = 4;

// Travels through the dispatcher as a void pointer and is cast back in the call functions below.
// It lives on the entry point's stack, which is enough because the walk finishes before that
// returns; fields an operation does not use stay null.
struct Args {
  const char* Queue;
  char* Owner;              // lookup
  const char* QMToRecord;   // insert
};

using LookupFn = void (*)(char*, const char*, char*, void*, i32*, i32*, i32*);
using InsertFn = void (*)(char*, const char*, const char*, void*, i32*, i32*, i32*);
using DeleteFn = void (*)(char*, const char*, void*, i32*, i32*, i32*);

// The cast switches off the compiler's checking, so LookupFn and the argument order here must
// match what components implement. The same holds for the insert and delete calls.
void callLookup(zfpFunction fn, char* qm, void* args, void* data, i32* cont, i32* cc, i32* rs) {
  auto* a = static_cast<Args*>(args);
  reinterpret_cast<LookupFn>(fn)(qm, a->Queue, a->Owner, data, cont, cc, rs);
}
void callInsert(zfpFunction fn, char* qm, void* args, void* data, i32* cont, i32* cc, i32* rs) {
  auto* a = static_cast<Args*>(args);
  reinterpret_cast<InsertFn>(fn)(qm, a->Queue, a->QMToRecord, data, cont, cc, rs);
}
void callDelete(zfpFunction fn, char* qm, void* args, void* data, i32* cont, i32* cc, i32* rs) {
  auto* a = static_cast<Args*>(args);
  reinterpret_cast<DeleteFn>(fn)(qm, a->Queue, data, cont, cc, rs);
}

// One request of the name service: its row, the components' slot, its
// reason table, the call of its function, and what it answers when no
// component answers it.
struct Request {
  fn28::Row Function;
  u32 Slot;
  const Row* Rows;
  u32 RowCount;
  decltype(zfpDispatch::Call) Call;
  xcsRC NoAnswer;
};

constexpr Request kLookupRequest = {fn28::zfd_ns_pubq_lookup, kSlotLookup, kLookup,
                                    std::size(kLookup), callLookup, zrcF_NOT_FOUND};
constexpr Request kInsertRequest = {fn28::zfd_ns_pubq_insert, kSlotInsert, kInsert,
                                    std::size(kInsert), callInsert, zrcF_SERVICE_ERROR};
// Unknown-name answers that let the walk go on are not remembered, so a delete that runs out of
// components gives zrcF_SERVICE_ERROR, where a lookup gives zrcF_NOT_FOUND.
constexpr Request kDeleteRequest = {fn28::zfd_ns_pubq_delete, kSlotDelete, kDelete,
                                    std::size(kDelete), callDelete, zrcF_SERVICE_ERROR};

// NoAnswer is passed twice because the dispatcher keeps separate results for an empty chain and
// for a walk that reached its end.
xcsRC run(const Request& r, Args& args, ZFSA* anchor, const char* qmName, const char* component) {
  const zfpDispatch d{r.Function, r.Slot, r.Rows, r.RowCount, r.NoAnswer, r.NoAnswer,
                      zrcF_COMPONENT_FUNC_ERROR, args.Queue, r.Call, &args};
  return zfpRunDispatch(d, anchor, qmName, component);
}

}  // namespace

// A null or empty component asks the whole chain. The walk copies zfpNAME_LEN bytes from qmName
// whatever they hold, so a shorter string must be padded by the caller.
XCS_API xcsRC zfd_ns_pubq_lookup(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName, char* owningQMgr) {
  XTR_FUNCTION(fn28::zfd_ns_pubq_lookup);
  Args args{queueName, owningQMgr, nullptr};
  XTR_RETURN(run(kLookupRequest, args, anchor, qmName, component));
}

XCS_API xcsRC zfd_ns_pubq_insert(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName, const char* qmToRecord) {
  XTR_FUNCTION(fn28::zfd_ns_pubq_insert);
  Args args{queueName, nullptr, qmToRecord};
  XTR_RETURN(run(kInsertRequest, args, anchor, qmName, component));
}

XCS_API xcsRC zfd_ns_pubq_delete(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName) {
  XTR_FUNCTION(fn28::zfd_ns_pubq_delete);
  Args args{queueName, nullptr, nullptr};
  XTR_RETURN(run(kDeleteRequest, args, anchor, qmName, component));
}
