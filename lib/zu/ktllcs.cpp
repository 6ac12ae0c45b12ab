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
#include "lcs.h"

namespace {

// Where a block's caller area begins after the address the extent is
// attached at: the extent cache holds attach addresses, and a block handle's
// offset names the block's 88-byte header (see xcsshm.h).
constexpr u32 kBlockHeader = 88;
constexpr u32 kCacheWays = 4;

// The address of the element a link names: the cache probe of the handle
// conversion, inline, and the full conversion only on a miss.
inline char* elementOf(XIHT* t, const FNCLink& link) {
  const HSHMEMB& b = link.Extent;
  if (t != nullptr) {
    const u32 home = static_cast<u32>(b.Shmid) & (xihCACHE_SLOTS - 1);
    for (u32 i = 0; i < kCacheWays; ++i) {
      const xihAddressCacheEntry& e = t->AddressCache[(home + i) & (xihCACHE_SLOTS - 1)];
      if (e.Shmid == b.Shmid) {
        return static_cast<char*>(e.Address) + b.Offset + kBlockHeader + link.Offset;
      }
    }
  }
  void* p = nullptr;
  xcsHSHMEMBtoPTRFnFull(t, &b, &p);
  return static_cast<char*>(p) + link.Offset;
}

inline FNCLinkField* fieldOf(XIHT* t, const FNCLink& link, u32 fieldOffset) {
  return reinterpret_cast<FNCLinkField*>(elementOf(t, link) + fieldOffset);
}

}  // namespace

XCS_API void lcsFNCLinkAnchorInit(FNCLinkAnchor* anchor) { anchor->State = lcsANCHOR_IDLE; }

XCS_API void lcsFNCLinkComplete(FNCLinkAnchor* anchor) { anchor->State = lcsANCHOR_IDLE; }

XCS_API void lcsFNCLinkHeaderInit(FNCLinkHeader* header, FNCLink master, u32 fieldOffset) {
  FNCLinkField* f = fieldOf(xihThreadBlock(), master, fieldOffset);
  f->Type = lcsFIELD_HEADER;
  f->Next = master;
  f->Prev = master;
  header->FieldOffset = fieldOffset;
  header->Master = master;
}

XCS_API void lcsFNCLinkAdd(FNCLinkAnchor* anchor, FNCLinkHeader* header, const FNCLink* element,
                           u32 where, const FNCLink* position) {
  XIHT* t = xihThreadBlock();
  const u32 fo = header->FieldOffset;
  anchor->State = lcsANCHOR_IDLE;
  XCS_FAULT("lcsAdd1");
  FNCLink before;
  FNCLink after;
  if (where == lcsADD_FIRST) {
    before = header->Master;
    after = fieldOf(t, header->Master, fo)->Next;
  } else if (where == lcsADD_AFTER) {
    before = *position;
    after = fieldOf(t, *position, fo)->Next;
  } else {
    before = fieldOf(t, header->Master, fo)->Prev;
    after = header->Master;
  }
  XCS_FAULT("lcsAdd2");
  anchor->Before = before;
  anchor->After = after;
  anchor->Element = *element;
  XCS_FAULT("lcsAdd3");
  FNCLinkField* e = fieldOf(t, *element, fo);
  e->Type = lcsFIELD_MEMBER;
  e->Next = after;
  e->Prev = before;
  XCS_FAULT("lcsAdd4");
  anchor->FieldOffset = fo;
  anchor->State = lcsANCHOR_TAKE_OUT;
  XCS_FAULT("lcsAdd5");
  fieldOf(t, before, fo)->Next = *element;
  XCS_FAULT("lcsAdd6");
  fieldOf(t, after, fo)->Prev = *element;
  XCS_FAULT("lcsAdd7");
}

XCS_API void lcsFNCLinkRemove(FNCLinkAnchor* anchor, FNCLinkHeader* header,
                              const FNCLink* element, u32 mode) {
  XIHT* t = xihThreadBlock();
  const u32 fo = header->FieldOffset;
  anchor->State = lcsANCHOR_IDLE;
  XCS_FAULT("lcsRemove1");
  FNCLinkField* e = fieldOf(t, *element, fo);
  anchor->Before = e->Prev;
  anchor->After = e->Next;
  anchor->Element = *element;
  XCS_FAULT("lcsRemove2");
  anchor->FieldOffset = fo;
  anchor->State = mode;
  XCS_FAULT("lcsRemove3");
  e->Type = lcsFIELD_OFF_LIST;
  XCS_FAULT("lcsRemove4");
  const FNCLink before = anchor->Before;
  const FNCLink after = anchor->After;
  fieldOf(t, before, fo)->Next = after;
  XCS_FAULT("lcsRemove5");
  fieldOf(t, after, fo)->Prev = before;
  XCS_FAULT("lcsRemove6");
}

XCS_API void lcsFNCLinkRecover(FNCLinkAnchor* anchor) {
  const u32 state = anchor->State;
  if (state != lcsANCHOR_TAKE_OUT && state != lcsANCHOR_PUT_BACK) {
    anchor->State = lcsANCHOR_IDLE;
    return;
  }
  XIHT* t = xihThreadBlock();
  const u32 fo = anchor->FieldOffset;
  FNCLinkField* before = fieldOf(t, anchor->Before, fo);
  FNCLinkField* after = fieldOf(t, anchor->After, fo);
  FNCLinkField* e = fieldOf(t, anchor->Element, fo);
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
  XIHT* t = xihThreadBlock();
  const u32 fo = header->FieldOffset;
  const bool fromHeader = direction == lcsFIND_FIRST || direction == lcsFIND_LAST;
  const FNCLinkField* start = fieldOf(t, fromHeader ? header->Master : *link, fo);
  const bool forward = direction == lcsFIND_FIRST || direction == lcsFIND_NEXT;
  const FNCLink& next = forward ? start->Next : start->Prev;
  if (fieldOf(t, next, fo)->Type == lcsFIELD_HEADER) {
    *atEnd = 1;
    return;
  }
  *atEnd = 0;
  *link = next;
}

XCS_API void lcsFNCLinkMaster(FNCLinkHeader* header, FNCLink* master) { *master = header->Master; }

XCS_API void lcsFNCLinkIsMember(FNCLinkHeader* header, const FNCLink* element, u32* member) {
  *member = fieldOf(xihThreadBlock(), *element, header->FieldOffset)->Type == lcsFIELD_MEMBER;
}
