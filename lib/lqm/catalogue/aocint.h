// What the catalogue's units share and nobody else uses: their return codes,
// the code rules of the data-abstraction layer (pass set, storage mapping,
// worse code), first-failure records about an entry, and the ways from a
// handle or the process area to this process's addresses.
#pragma once

#include <cstring>

#include "aoc.h"
#include "gpi.h"
#include "hlgrank.h"
#include "xcslockguard.h"
#include "zutrc.h"

#include "arc.h"

namespace aoc {

// Codes that pass every layer unchanged and without a record.
constexpr bool passes(xcsRC rc) { return zutAlreadyReported(rc); }

// A first-failure record of component 3 with the code as insert (major
// code xecF_E_UNEXPECTED_RC), and the entry dumped as "QHandle" when given.
void record(fn03::Row fn, u32 probe, xcsRC rc, const LQH* entry = nullptr,
            const char* dumpName = nullptr, const void* dump = nullptr, u32 dumpLength = 0);

// An unexpected code: the pass set returns unchanged, anything else is
// recorded and becomes lrcE_UNEXPECTED_ERROR.
xcsRC unexpected(fn03::Row fn, u32 probe, xcsRC rc, const LQH* entry = nullptr);

// A failed shared-memory allocation: the storage codes map to the storage
// and resource codes, the stop codes pass, the rest becomes the unexpected
// error; every code but the stop codes is recorded first.
xcsRC storage(fn03::Row fn, u32 probe, xcsRC rc);


// The address of an object's file: its RealName under the data location,
// keyed by its QID (ktlaod).
ADHA objectFileAddress(const LQH* e);
// The address of the authority data file, QID {1, 0xFFFFFFFF} (ktlaocn);
// rc: the name's code.
ADHA authFileAddress(ThreadData* td, xcsRC* rc);
// The catalogue index file's address as this thread uses it (never the
// session area's copy).
const ADHA* indexFileAddress();

// Whether the entry's words that size its arrays and every caller's
// record are what its type gives: "LQH ", a known type whose attribute
// length it does not exceed, and a name of 48.  Entries are shared memory: these words
// are checked before attributes are copied in or out or a file is read
// into them.
bool entrySound(const LQH* e);
// For an entry that is not sound: the damage marked, a record (function
// fn) with the entry dumped, and lrcE_OBJECT_DAMAGED; nothing of the entry
// is read or written.
xcsRC refuseUnsound(ThreadData* td, fn03::Row fn, LQH* e);

// The class word an object's messages name it by ("queue", "process",
// "qmgr", "catalogue", "scratchpad", "namelist"); null for another type.
const char* classWord(u32 type);

inline ASAB* session() {
  return labpSessionAnchor != nullptr ? &labpSessionAnchor->DataLayerArea : nullptr;
}

// Message KTL7472 (an object or the catalogue damaged) to the queue
// manager's error log, with the object's name and its class word.
void damageMessage(ThreadData* td, const char* name, const char* word);

// The ATAB's lock counting of one entry mutex taken or released.
void countLock(ThreadData* td, const LQH* entry);
void countUnlock(ThreadData* td, const LQH* entry);

// The names block of a namelist entry's attribute record (handle at 152).
HSHMEMB namesHandle(const u8* attributes);
void setNamesHandle(u8* attributes, const HSHMEMB& h);
inline u32 namesLength(const u8* attributes) {
  return aocAttrWord(attributes, aocATTR_NAMES_LENGTH);
}

// A queue's count of messages that units of work hold and have not
// resolved; 0 for other objects.
inline u32 uncommittedOf(const LQH* e) {
  if (aocClass(e->ObjType) != aocTYPE_ANY_QUEUE || e->AttrLength < aocATTR_Q_UNCOMMITTED + 4)
    return 0;
  return aocAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED);
}
// A zombie that nobody holds (0x10) or references (0x40) and whose queue
// has no uncommitted message: whoever meets it may remove it.
inline bool unusedZombie(const LQH* e) {
  constexpr u32 kMask = aocFLAG_ZOMBIE | aocFLAG_HELD | aocFLAG_BUSY;  // 0x58
  return (e->Detail.Flags & kMask) == aocFLAG_ZOMBIE && uncommittedOf(e) == 0;
}

// The creator of an object as the authority interface receives it: its
// 12-character user identifier made a string, and the "ZED " descriptor.
struct Entity {
  char User[13] = {};
  ZED Zed{};
  explicit Entity(const void* creator) {
    const auto* c = static_cast<const AOCCreator*>(creator);
    if (c != nullptr) memcpy(User, c->UserId, sizeof c->UserId);
    memcpy(Zed.EyeCatcher, "ZED ", 4);
    Zed.Version = 1;
    Zed.EntityName = User;
    Zed.Domain = nullptr;
    if (c != nullptr) memcpy(Zed.SecurityId, c->SecurityId, sizeof Zed.SecurityId);
  }
};

// ---------------------------------------------------------------------------
// Walks over a hash table (ktlaocp.cpp): bucket 0 to 46, each chain first to
// last, under the catalogue lock.
//
// Where a walk stands: the bucket's chain and the cell it is at.  A step of
// the visit may move the position (back to the cell before, or to the
// chain's header element) so that the next step reaches the cell that
// followed one it removed.
struct Position {
  FNCLinkHeader* Chain;
  FNCLink At;
};

// This process's address of a table's bucket array; null without tables.
AOCBucket* bucketsOf(u32 table);

// Walks every cell of the table; visit(entry, cell, position) returns false
// to end the walk.  A cell that names no entry stops the queue manager: the
// table is not what its writers left.
template <class Visit>
xcsRC walkTable(fn03::Row fn, u32 table, Visit visit) {
  AOCBucket* buckets = bucketsOf(table);
  if (buckets == nullptr) {
    record(fn, 90, xecSTOP_ALL);
    return xecSTOP_ALL;
  }
  for (u32 b = 0; b < aocBUCKETS; ++b) {
    Position at{&buckets[b].Chain, {}};
    u32 atEnd = 0;
    lcsFNCLinkFind(at.Chain, lcsFIND_FIRST, &atEnd, &at.At);
    while (atEnd == 0) {
      const AOCS* cell = zslCell<AOCS>(at.At);
      LQH* e = cell != nullptr ? zslBlock<LQH>(cell->Entry) : nullptr;
      if (e == nullptr) {
        record(fn, 91, xecSTOP_ALL, nullptr, "Hash cell", cell, cell != nullptr ? sizeof *cell : 0);
        return xecSTOP_ALL;
      }
      if (!visit(e, cell, &at)) return 0;
      lcsFNCLinkFind(at.Chain, lcsFIND_NEXT, &atEnd, &at.At);
    }
  }
  return 0;
}

// Empties a table: takes the first entry of a bucket again and again, and
// take(entry, link) must see that it leaves the chain (or answer a code,
// which ends the drain).  A cell that names no entry stops the queue
// manager, with a record of probe `probe`.
template <class Take>
xcsRC drainTable(fn03::Row fn, u32 probe, AOCBucket* buckets, Take take) {
  for (u32 b = 0; b < aocBUCKETS; ++b) {
    for (;;) {
      u32 atEnd = 0;
      FNCLink link{};
      lcsFNCLinkFind(&buckets[b].Chain, lcsFIND_FIRST, &atEnd, &link);
      if (atEnd != 0) break;
      const AOCS* cell = zslCell<AOCS>(link);
      LQH* e = cell != nullptr ? zslBlock<LQH>(cell->Entry) : nullptr;
      if (e == nullptr) {
        record(fn, probe, xecSTOP_ALL, nullptr, "Hash cell", cell, cell != nullptr ? sizeof *cell : 0);
        return xecSTOP_ALL;
      }
      const xcsRC rc = take(e, link, &buckets[b].Chain);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// The position of the cell before at's: the chain's header element when
// at's cell is the first.
Position stepBack(const Position& at);

// Whether the cell after position is own: the entry a step worked on is
// still on the chain.  Only live cells are read.
bool followedBy(const Position& position, const FNCLink& own);

// aocDeleteObject with options on the entry a walk stands on; the walk goes
// on after the cell before it when the entry left the chain, after the
// entry itself when it stays (kept as a zombie or a ghost).
xcsRC deleteOnWalk(ThreadData* td, LQH* e, u32 options, Position* at);

}  // namespace aoc
