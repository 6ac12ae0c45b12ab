// Hash tables of the authority set "OAMshmem": one of objects (rows chosen
// by the name's hash plus the object kind) and one of principals.  Each row
// is a doubly linked chain of entries in ascending order of hash, linked by
// handles so that every process reads it.  The caller holds the table's
// mutex around every change and look-up.
#include <cstring>

#include "xcs.h"
#include "zutrc.h"
#include "zfu.h"
#include "zsl.h"
#include "zut.h"

namespace {

// These options make the allocation hand back a mutex together with the block;
// zfuInitializeHashTable stores its handle in the header.
constexpr u32 kOptionTable = xcsSHM_CLEAR | xcsSHM_MUTEX | xcsSHM_MUTEX_TYPE3;  // 67

// A record about a table, with the anchor as dump.
xcsRC tableFailure(const ZFUA* anchor, const ZFUT* table, fn28::Row function, u32 probe, xcsRC rc) {
  // The code goes into the record only; the result is xecSTOP whatever the code was, so a caller
  // can return this call's value directly. The 52 bytes dumped of the header end where Bucket
  // begins, which leaves the rows out.
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Authority anchor", anchor, sizeof *anchor);
  if (table != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Table header", table, 52);
  xcsPDCR(function, probe, rc, xcsMakeInserts(rc), chain, 0);
  return xecSTOP;
}

// The address of the field is returned, not the handle, because zfuInitializeHashTable stores a
// new handle through it.
HSHMEMB* tableField(ZFUA* anchor, u32 kind) {
  if (kind == zfuTABLE_OBJECTS) return &anchor->ObjectTable;
  if (kind == zfuTABLE_PRINCIPALS) return &anchor->PrincipalTable;
  return nullptr;
}

// The table of a kind; null (and a record) for a bad kind or a header that
// is not one.
ZFUT* tableOf(ZFUA* anchor, u32 kind, fn28::Row function) {
  HSHMEMB* field = tableField(anchor, kind);
  if (field == nullptr) {
    tableFailure(anchor, nullptr, function, 20, xecF_E_INVALID_PARAMETER_VALUE);
    return nullptr;
  }
  auto* t = zslBlock<ZFUT>(*field);
  // rowOf and Bucket are built on zfuTABLE_ROWS, so a header with another row count cannot be
  // walked and is refused.
  if (t == nullptr || memcmp(t->EyeCatcher, ">zft", 4) != 0 || t->Rows != zfuTABLE_ROWS) {
    tableFailure(anchor, t, function, 21, xecF_E_INVALID_PARAMETER_VALUE);
    return nullptr;
  }
  return t;
}

// Only the upper half of the hash chooses the row. Hash 0x7FFFFFC3 with addend 0 gives 32767 % 113
// = row 110; with addend 5 it gives 32772 % 113 = row 2. The entry head does not keep the addend,
// so add, find and remove must all be given the same one.
u32 rowOf(u32 hash, u32 addend) { return ((hash >> 16) + addend) % zfuTABLE_ROWS; }

const char* freedMark(u32 kind) { return kind == zfuTABLE_OBJECTS ? "zfo>" : "zfp>"; }

// The return code can be dropped: zfuHash returns nothing but 0.
u32 hashOf(const void* key, u32 length) {
  u32 h = 0;
  zfuHash(key, length, &h);
  return h;
}

}  // namespace

XCS_API xcsRC zfuHash(const void* key, u32 length, u32* hash) {
  XTR_FUNCTION(fn28::zfuHash);
  const auto* p = static_cast<const u8*>(key);
  u32 h = 0;
  u32 i = 0;
  // Words are put together byte by byte, lowest first, so key alignment and the machine's byte
  // order do not change the hash. Words are joined by exclusive or, so two keys with the same
  // words in another order hash alike, and a find must compare the key too.
  for (; i + 4 <= length; i += 4) {
    h ^= static_cast<u32>(p[i]) | static_cast<u32>(p[i + 1]) << 8 |
         static_cast<u32>(p[i + 2]) << 16 | static_cast<u32>(p[i + 3]) << 24;
  }
  // The one to three bytes left over form a last word padded with zeros. The key 01 00 00 00 02
  // folds to 1 ^ 2 = 3; a length that divides by 4 leaves the tail 0 and changes nothing.
  u32 tail = 0;
  for (u32 k = 0; i + k < length; ++k) tail |= static_cast<u32>(p[i + k]) << (8 * k);
  h ^= tail;
  *hash = h * 0x7FFFFFC3u;
  XTR_RETURN(0);
}

XCS_API xcsRC zfuInitializeHashTable(ZFUA* anchor, u32 kind) {
  XTR_FUNCTION(fn28::zfuInitializeHashTable);
  HSHMEMB* field = tableField(anchor, kind);
  if (field == nullptr) {
    XTR_RETURN(tableFailure(anchor, nullptr, fn28::zfuInitializeHashTable, 1,
                            xecF_E_INVALID_PARAMETER_VALUE));
  }
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsAllocateMemBlock(anchor->Set, sizeof(ZFUT), kOptionTable, &block, &mutex);
  ZFUT* t = rc == 0 ? zslBlock<ZFUT>(block) : nullptr;
  // A block that was allocated but cannot be addressed is handled as a failed allocation.
  if (rc == 0 && t == nullptr) rc = xecS_E_INVALID_HSMB;
  if (rc != 0) {
    // Stop codes pass to the caller without a record here; any other failure is recorded and then
    // mapped to a result of the caller's range.
    if (rc == xecSTOP || rc == xecSTOP_ALL) XTR_RETURN(rc);
    xcsPDCR(fn28::zfuInitializeHashTable, 2, rc, xcsMakeInserts(rc), nullptr, 0);
    if (rc == xecS_E_NO_SEG || rc == xecS_E_NO_MEM || rc == xecS_E_NONE) {
      XTR_RETURN(lrcE_STORAGE_NOT_AVAILABLE);
    }
    if (rc == xecS_E_UNABLE_TO_EXTEND) XTR_RETURN(lrcE_RESOURCE_PROBLEM);
    XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  }
  memcpy(t->EyeCatcher, ">zft", 4);
  t->Rows = zfuTABLE_ROWS;
  t->Mutex = mutex;
  // A null handle is an empty row, at which the walks end. The anchor gets the block's handle only
  // after this, so a failure above leaves its field as it was.
  for (HSHMEMB& b : t->Bucket) b = NULL_HSHMEMB;
  *field = block;
  XTR_RETURN(0);
}

// The set is the component's: taking the table down is its business.
XCS_API xcsRC zfuTerminateHashTable(ZFUA* anchor, u32 kind) {
  XTR_FUNCTION(fn28::zfuTerminateHashTable);
  // Only the kind is checked: the block stays allocated and the anchor goes on naming it.
  if (tableField(anchor, kind) == nullptr) {
    XTR_RETURN(tableFailure(anchor, nullptr, fn28::zfuTerminateHashTable, 1,
                            xecF_E_INVALID_PARAMETER_VALUE));
  }
  XTR_RETURN(0);
}

XCS_API xcsRC zfuLockHashTable(ZFUA* anchor, u32 kind) {
  XTR_FUNCTION(fn28::zfuLockHashTable);
  ZFUT* t = tableOf(anchor, kind, fn28::zfuLockHashTable);
  if (t == nullptr) XTR_RETURN(xecSTOP);
  // An interrupted request is repeated, so the caller gets either the lock or an error.
  xcsRC rc = xcsRequestMutexSemFn(&t->Mutex, -1);
  while (rc == xecL_E_INTERRUPT) rc = xcsRequestMutexSemFn(&t->Mutex, -1);
  // A lock taken over from a dead owner is reported as plain success and has to be released like
  // any other.
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    XTR_RETURN(tableFailure(anchor, t, fn28::zfuLockHashTable, 1, rc));
  }
  XTR_RETURN(0);
}

XCS_API xcsRC zfuUnLockHashTable(ZFUA* anchor, u32 kind) {
  XTR_FUNCTION(fn28::zfuUnLockHashTable);
  ZFUT* t = tableOf(anchor, kind, fn28::zfuUnLockHashTable);
  if (t == nullptr) XTR_RETURN(xecSTOP);
  const xcsRC rc = xcsReleaseMutexSemFn(&t->Mutex);
  if (rc != 0) XTR_RETURN(tableFailure(anchor, t, fn28::zfuUnLockHashTable, 1, rc));
  XTR_RETURN(0);
}

XCS_API xcsRC zfuHashAdd(ZFUA* anchor, u32 kind, ZFUE* entry, const void* key, u32 length,
                         u32 addend) {
  XTR_FUNCTION(fn28::zfuHashAdd);
  ZFUT* t = tableOf(anchor, kind, fn28::zfuHashAdd);
  if (t == nullptr) XTR_RETURN(xecSTOP);
  const u32 hash = hashOf(key, length);
  const u32 row = rowOf(hash, addend);
  XTR_PARMS("HashValue:%u Row:%ld ulValue:%ld", hash, static_cast<long>(row),
            static_cast<long>(addend));
  // Walks compare this stored hash, and zfuHashRemove works out the row from it, so it must not
  // change while the entry is linked.
  entry->Hash = hash;
  // The first entry whose hash is not smaller; equal hashes go in front.
  HSHMEMB previous = NULL_HSHMEMB;
  HSHMEMB at = t->Bucket[row];
  // With hashes 10, 20 and 30 in the row, a new 20 goes between 10 and the old 20. Duplicate keys
  // are not refused; the newest is found first.
  while (ZFUE* e = zslBlock<ZFUE>(at)) {
    if (e->Hash >= hash) break;
    previous = at;
    at = e->Next;
  }
  entry->Next = at;
  entry->Previous = previous;
  // The neighbours are linked through entry->Self, which the component must have filled in before
  // the call.
  if (ZFUE* n = zslBlock<ZFUE>(at)) n->Previous = entry->Self;
  if (ZFUE* p = zslBlock<ZFUE>(previous)) {
    p->Next = entry->Self;
  } else {
    t->Bucket[row] = entry->Self;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC zfuHashRemove(ZFUA* anchor, u32 kind, ZFUE* entry, u32 addend) {
  XTR_FUNCTION(fn28::zfuHashRemove);
  ZFUT* t = tableOf(anchor, kind, fn28::zfuHashRemove);
  if (t == nullptr) XTR_RETURN(xecSTOP);
  const u32 row = rowOf(entry->Hash, addend);
  if (ZFUE* n = zslBlock<ZFUE>(entry->Next)) n->Previous = entry->Previous;
  // An entry without a predecessor is the first of its row, so the row's head moves on instead.
  // This is the only use of the addend here.
  if (ZFUE* p = zslBlock<ZFUE>(entry->Previous)) {
    p->Next = entry->Next;
  } else {
    t->Bucket[row] = entry->Next;
  }
  // The mark has to be written before the free, after which the block is no longer ours. If the
  // free fails, the entry is already out of its chain.
  memcpy(entry->EyeCatcher, freedMark(kind), 4);
  const xcsRC rc = xcsFreeMemBlock(anchor->Set, entry->Self);
  if (rc != 0) XTR_RETURN(tableFailure(anchor, t, fn28::zfuHashRemove, 1, rc));
  XTR_RETURN(0);
}

XCS_API xcsRC zfuClearHashTable(ZFUA* anchor, u32 kind) {
  XTR_FUNCTION(fn28::zfuClearHashTable);
  ZFUT* t = tableOf(anchor, kind, fn28::zfuClearHashTable);
  if (t == nullptr) XTR_RETURN(xecSTOP);
  for (HSHMEMB& head : t->Bucket) {
    while (ZFUE* e = zslBlock<ZFUE>(head)) {
      // The head is a reference into the table and moves to the next entry before the free, so the
      // handle is saved first. After a failed free, the entries not yet reached are still linked.
      const HSHMEMB self = head;
      head = e->Next;
      memcpy(e->EyeCatcher, freedMark(kind), 4);
      const xcsRC rc = xcsFreeMemBlock(anchor->Set, self);
      if (rc != 0) XTR_RETURN(tableFailure(anchor, t, fn28::zfuClearHashTable, 1, rc));
    }
  }
  XTR_RETURN(0);
}

namespace {
// The walk of find: the row's entries while their hash is not greater.
template <class Match>
xcsRC locate(ZFUA* anchor, u32 kind, const void* key, u32 length, u32 addend, ZFUE** entry,
             fn28::Row function, Match match) {
  *entry = nullptr;
  ZFUT* t = tableOf(anchor, kind, function);
  if (t == nullptr) return xecSTOP;
  const u32 hash = hashOf(key, length);
  // The ascending order lets the walk stop at the first greater hash.
  for (ZFUE* e = zslBlock<ZFUE>(t->Bucket[rowOf(hash, addend)]); e != nullptr && e->Hash <= hash;
       e = zslBlock<ZFUE>(e->Next)) {
    if (e->Hash == hash && match(reinterpret_cast<const u8*>(e))) {
      *entry = e;
      return 0;
    }
  }
  // A missing entry is an ordinary result and leaves no record.
  return zrcF_NOT_FOUND;
}
}  // namespace

// All 48 bytes of the name are hashed and compared, so it must be padded exactly as in the entry,
// which must have been added with length 48 and its kind as addend.
XCS_API xcsRC zfuLocateObject(ZFUA* anchor, const char* name, u32 kind, ZFUE** entry) {
  XTR_FUNCTION(fn28::zfuLocateObject);
  XTR_RETURN(locate(anchor, zfuTABLE_OBJECTS, name, 48, kind, entry, fn28::zfuLocateObject,
                    [&](const u8* e) {
                      // The kind is not part of the hash, and kinds 1 and 114 share a row, so an
                      // equal name alone does not settle the match.
                      u32 k = 0;
                      memcpy(&k, e + zfuOBJECT_KIND_AT, 4);
                      return memcmp(e + zfuOBJECT_NAME_AT, name, 48) == 0 && k == kind;
                    }));
}

XCS_API xcsRC zfuLocatePrincipal(ZFUA* anchor, const char* name, ZFUE** entry) {
  XTR_FUNCTION(fn28::zfuLocatePrincipal);
  // Finds a principal only if it was added with length 12 and addend 0.
  XTR_RETURN(locate(anchor, zfuTABLE_PRINCIPALS, name, 12, 0, entry, fn28::zfuLocatePrincipal,
                    [&](const u8* e) { return memcmp(e + zfuPRINCIPAL_NAME_AT, name, 12) == 0; }));
}
