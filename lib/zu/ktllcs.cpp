// Recoverable shared-memory lists: the operations of lcs.h.
//
// Every change writes the anchor first (which neighbours, which element,
// then the state word), so that whatever store a dying process reached,
// the next owner's lcsFNCLinkRecover sees either state 0 with the list
// untouched, or a complete record of the change.  Each recovery step writes
// whole links and can be repeated, so an interrupted recovery is simply run
// again.  Named fault points after each step let tests kill a process
// there; they compile to nothing outside test builds.
//
// These run inside every verb: no trace, no code, and handles resolve
// through the thread's extent cache inline.
#include <atomic>
#include <cstdint>

#include "lcs.h"

// The end of a step.  The compiler may not move a store of shared memory
// across it: a process killed anywhere must have made its stores in the
// order the recovery relies on (on this machine stores reach memory in
// program order).  A test build can kill the process here by name.
#define LCS_STEP(name)                       \
  do {                                       \
    static_cast<void>(XCS_FAULT(name));      \
    std::atomic_signal_fence(std::memory_order_seq_cst); \
  } while (0)

namespace {

// Where a block's caller area begins after the address the extent is
// attached at: the extent cache holds attach addresses, and a block handle's
// offset names the block's 88-byte header (see xcsshm.h).
constexpr u32 kBlockHeader = 88;
constexpr u32 kCacheWays = 4;

// Resolves links to element addresses for one operation.  The extent of
// the last link is remembered, so the links of one operation that lie in
// the same extent (the usual case: the cells of one list come from one
// quick-cell block) cost one compare; others take the cache probe of the
// handle conversion, inline, and the full conversion only on a miss.
// Links are read from shared memory: a field that does not lie whole inside
// its extent by the kernel's size at attach, that is not aligned as the
// field's type must be, or whose block does not convert, resolves to a
// scratch field of the operation's own, so that a forged link writes
// nothing outside the extents, never makes a misaligned access, and reads
// only zeros and the operation's own stores.
class Resolver {
 public:
  Resolver() : t_(xihThreadBlock()) {}

  FNCLinkField* field(const FNCLink& link, u32 fieldOffset) {
    char* p = element(link, fieldOffset);
    return p != nullptr ? reinterpret_cast<FNCLinkField*>(p) : &scratch_;
  }

 private:
  // The field's address, or nullptr.
  char* element(const FNCLink& link, u32 fieldOffset) {
    const HSHMEMB& b = link.Extent;
    const uint64_t at = uint64_t{b.Offset} + kBlockHeader + link.Offset + fieldOffset;
    if (b.Shmid != lastShmid_ || lastBase_ == nullptr) {
      lastShmid_ = b.Shmid;
      lastBase_ = extentBase(b);
      if (lastBase_ == nullptr) return converted(link, fieldOffset, at);
    }
    return inside(at) ? lastBase_ + at : nullptr;
  }

  // A field at offset at of the remembered extent lies whole inside it and
  // is aligned (the extent itself is attached at a page boundary).
  bool inside(uint64_t at) const {
    return at % alignof(FNCLinkField) == 0 && at + sizeof(FNCLinkField) <= lastSize_;
  }

  // Not cached: the full conversion gives the block's address itself, and
  // enters the extent in the cache of a thread that has one.
  char* converted(const FNCLink& link, u32 fieldOffset, uint64_t at) {
    void* p = nullptr;
    xcsHSHMEMBtoPTRFnFull(t_, &link.Extent, &p);
    if (p == nullptr) return nullptr;
    lastBase_ = t_ != nullptr ? extentBase(link.Extent) : nullptr;
    if (lastBase_ != nullptr) return inside(at) ? lastBase_ + at : nullptr;
    // No cache to give the size: the field's last byte must lie in the
    // segment that holds the block.
    const uintptr_t f = reinterpret_cast<uintptr_t>(p) + link.Offset + fieldOffset;
    HSHMEMB last{};
    if (f < reinterpret_cast<uintptr_t>(p) || f % alignof(FNCLinkField) != 0 ||
        xcsPTRtoHSHMEMB(reinterpret_cast<const void*>(f + sizeof(FNCLinkField) - 1), &last) != 0 ||
        last.Shmid != link.Extent.Shmid) {
      return nullptr;
    }
    return reinterpret_cast<char*>(f);
  }

  // Where this process attached the extent, from the thread's cache, and
  // the kernel's size of its segment.
  char* extentBase(const HSHMEMB& b) {
    if (t_ == nullptr) return nullptr;
    const u32 home = static_cast<u32>(b.Shmid) & (xihCACHE_SLOTS - 1);
    for (u32 i = 0; i < kCacheWays; ++i) {
      const xihAddressCacheEntry& e = t_->AddressCache[(home + i) & (xihCACHE_SLOTS - 1)];
      if (e.Shmid == b.Shmid) {
        lastSize_ = e.Size;
        return static_cast<char*>(e.Address);
      }
    }
    return nullptr;
  }

  XIHT* t_;
  i32 lastShmid_ = -2;
  char* lastBase_ = nullptr;
  u32 lastSize_ = 0;
  FNCLinkField scratch_{};
};

}  // namespace

XCS_API void lcsFNCLinkAnchorInit(FNCLinkAnchor* anchor) { anchor->State = lcsANCHOR_IDLE; }

XCS_API void lcsFNCLinkComplete(FNCLinkAnchor* anchor) { anchor->State = lcsANCHOR_IDLE; }

XCS_API void lcsFNCLinkHeaderInit(FNCLinkHeader* header, FNCLink master, u32 fieldOffset) {
  Resolver r;
  FNCLinkField* f = r.field(master, fieldOffset);
  f->Type = lcsFIELD_HEADER;
  f->Next = master;
  f->Prev = master;
  header->FieldOffset = fieldOffset;
  header->Master = master;
}

XCS_API void lcsFNCLinkAdd(FNCLinkAnchor* anchor, FNCLinkHeader* header, const FNCLink* element,
                           u32 where, const FNCLink* position) {
  Resolver r;
  const u32 fo = header->FieldOffset;
  anchor->State = lcsANCHOR_IDLE;
  LCS_STEP("lcsAdd1");
  // Aligned so that no piece of a copy straddles a cache line.
  alignas(64) FNCLink before;
  alignas(64) FNCLink after;
  if (where == lcsADD_FIRST) {
    before = header->Master;
    after = r.field(header->Master, fo)->Next;
  } else if (where == lcsADD_AFTER) {
    before = *position;
    after = r.field(*position, fo)->Next;
  } else {
    before = r.field(header->Master, fo)->Prev;
    after = header->Master;
  }
  LCS_STEP("lcsAdd2");
  anchor->Before = before;
  anchor->After = after;
  anchor->Element = *element;
  LCS_STEP("lcsAdd3");
  FNCLinkField* e = r.field(*element, fo);
  e->Type = lcsFIELD_MEMBER;
  e->Next = after;
  e->Prev = before;
  LCS_STEP("lcsAdd4");
  anchor->FieldOffset = fo;
  anchor->State = lcsANCHOR_TAKE_OUT;
  LCS_STEP("lcsAdd5");
  r.field(before, fo)->Next = *element;
  LCS_STEP("lcsAdd6");
  r.field(after, fo)->Prev = *element;
  LCS_STEP("lcsAdd7");
}

XCS_API void lcsFNCLinkRemove(FNCLinkAnchor* anchor, FNCLinkHeader* header,
                              const FNCLink* element, u32 mode) {
  Resolver r;
  const u32 fo = header->FieldOffset;
  anchor->State = lcsANCHOR_IDLE;
  LCS_STEP("lcsRemove1");
  FNCLinkField* e = r.field(*element, fo);
  // Neighbours are read once into locals: reading them back from the
  // anchor just written would stall on the store buffer.
  alignas(64) const FNCLink before = e->Prev;
  alignas(64) const FNCLink after = e->Next;
  anchor->Before = before;
  anchor->After = after;
  anchor->Element = *element;
  LCS_STEP("lcsRemove2");
  anchor->FieldOffset = fo;
  anchor->State = mode;
  LCS_STEP("lcsRemove3");
  e->Type = lcsFIELD_OFF_LIST;
  LCS_STEP("lcsRemove4");
  r.field(before, fo)->Next = after;
  LCS_STEP("lcsRemove5");
  r.field(after, fo)->Prev = before;
  LCS_STEP("lcsRemove6");
}

XCS_API void lcsFNCLinkRecover(FNCLinkAnchor* anchor) {
  const u32 state = anchor->State;
  if (state != lcsANCHOR_TAKE_OUT && state != lcsANCHOR_PUT_BACK) {
    anchor->State = lcsANCHOR_IDLE;
    return;
  }
  Resolver r;
  const u32 fo = anchor->FieldOffset;
  FNCLinkField* before = r.field(anchor->Before, fo);
  FNCLinkField* after = r.field(anchor->After, fo);
  FNCLinkField* e = r.field(anchor->Element, fo);
  if (state == lcsANCHOR_TAKE_OUT) {
    before->Next = anchor->After;
    after->Prev = anchor->Before;
    e->Type = lcsFIELD_OFF_LIST;
  } else {
    // The element's own links still name its old neighbours: a remove
    // never touches them.
    before->Next = anchor->Element;
    after->Prev = anchor->Element;
    e->Type = lcsFIELD_MEMBER;
  }
  anchor->State = lcsANCHOR_IDLE;
}

XCS_API void lcsFNCLinkFind(FNCLinkHeader* header, u32 direction, u32* atEnd, FNCLink* link) {
  Resolver r;
  const u32 fo = header->FieldOffset;
  const bool fromHeader = direction == lcsFIND_FIRST || direction == lcsFIND_LAST;
  const FNCLinkField* start = r.field(fromHeader ? header->Master : *link, fo);
  const bool forward = direction == lcsFIND_FIRST || direction == lcsFIND_NEXT;
  const FNCLink& next = forward ? start->Next : start->Prev;
  if (r.field(next, fo)->Type == lcsFIELD_HEADER) {
    *atEnd = 1;
    return;
  }
  *atEnd = 0;
  *link = next;
}

XCS_API void lcsFNCLinkMaster(FNCLinkHeader* header, FNCLink* master) { *master = header->Master; }

XCS_API void lcsFNCLinkIsMember(FNCLinkHeader* header, const FNCLink* element, u32* member) {
  *member = Resolver().field(*element, header->FieldOffset)->Type == lcsFIELD_MEMBER;
}
