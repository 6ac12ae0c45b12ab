// What the catalogue's units share and nobody else uses: their return codes,
// the code rules of the data-abstraction layer (pass set, storage mapping,
// worse code), first-failure records about an entry, and the ways from a
// handle or the process area to this process's addresses.
#pragma once

#include <cstring>

#include "aoc.h"
#include "zutrc.h"

#include "arc.h"

namespace aoc {

// Codes that pass every layer unchanged and without a record.
constexpr bool passes(xcsRC rc) { return zutAlreadyReported(rc); }

// A first-failure record of component 3 with the code as insert (major
// code xecF_E_UNEXPECTED_RC), and the entry dumped as "QHandle" when given.
void record(u16 fn, u32 probe, xcsRC rc, const LQH* entry = nullptr,
            const char* dumpName = nullptr, const void* dump = nullptr, u32 dumpLength = 0);

// An unexpected code: the pass set returns unchanged, anything else is
// recorded and becomes lrcE_UNEXPECTED_ERROR.
xcsRC unexpected(u16 fn, u32 probe, xcsRC rc, const LQH* entry = nullptr);

// A failed shared-memory allocation: the storage codes map to the storage
// and resource codes, the stop codes pass, the rest becomes the unexpected
// error; every code but the stop codes is recorded first.
xcsRC storage(u16 fn, u32 probe, xcsRC rc);


inline ASAB* session() {
  return labpSessionAnchor != nullptr ? &labpSessionAnchor->DataLayerArea : nullptr;
}

// Message KTL7472 (an object or the catalogue damaged) to the queue
// manager's error log, with the object's name and its class word.
void damageMessage(ThreadData* td, const char* name, const char* word);

// The ATAB's lock counting of one entry mutex taken or released.
void countLock(ThreadData* td);
void countUnlock(ThreadData* td);

// The names block of a namelist entry's attribute record (handle at 152).
HSHMEMB namesHandle(const u8* attributes);
void setNamesHandle(u8* attributes, const HSHMEMB& h);
inline u32 namesLength(const u8* attributes) {
  return aocAttrWord(attributes, aocATTR_NAMES_LENGTH);
}

}  // namespace aoc
