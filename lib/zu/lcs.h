// Recoverable lists in shared memory.
//
// Circular doubly linked lists whose elements live in shared-memory blocks:
// every link is a handle (FNCLink, the layout of a quick cell's HQC), and
// every change is first recorded in a recovery anchor kept beside the mutex
// that guards the list.  The next process that obtains that mutex from a
// dead owner calls lcsFNCLinkRecover, which finishes or backs out the one
// change the anchor records.
//
// The operations take no lock, write no trace and return no code: the
// caller holds the list's mutex and passes live handles.  Handles become
// addresses through the calling thread's extent cache, inline; only a miss
// calls the full conversion of the common services.
#pragma once

#include <cstddef>

#include "xcs.h"

// A reference to one element: {cell number (carried, never read); offset of
// the element in its block; the block}.  A quick cell's HQC is its FNCLink
// unchanged; any other element has cell number 0 and its offset.
using FNCLink = HQC;
static_assert(sizeof(FNCLink) == 44);

// Types of a list field.
inline constexpr u32 lcsFIELD_OFF_LIST = 0;
inline constexpr u32 lcsFIELD_HEADER = 1;
inline constexpr u32 lcsFIELD_MEMBER = 2;

// The list field every element of one list carries at the same offset.
//   offset  0 u32     Type     lcsFIELD_*
//           4 FNCLink Next
//          48 FNCLink Prev
struct FNCLinkField {
  u32 Type;
  FNCLink Next;
  FNCLink Prev;
};
static_assert(sizeof(FNCLinkField) == 92);
static_assert(offsetof(FNCLinkField, Next) == 4 && offsetof(FNCLinkField, Prev) == 48);

// A list as its owner keeps it: where the field lies in each element, and
// the header element (an ordinary element whose field has type 1).
//   offset  0 u32     FieldOffset
//           4 FNCLink Master
struct FNCLinkHeader {
  u32 FieldOffset;
  FNCLink Master;
};
static_assert(sizeof(FNCLinkHeader) == 48);

// Recovery anchor states.
inline constexpr u32 lcsANCHOR_IDLE = 0;
inline constexpr u32 lcsANCHOR_PUT_BACK = 1;  // recovery returns the element
inline constexpr u32 lcsANCHOR_TAKE_OUT = 2;  // recovery takes the element out

// The recovery anchor: one change in progress at a time.
//   offset  0 u32     State        lcsANCHOR_*
//           4 u32     FieldOffset  of the list being changed
//           8 FNCLink Before       the element before the changed position
//          52 FNCLink After        the element after it
//          96 FNCLink Element      the element added or removed
struct FNCLinkAnchor {
  u32 State;
  u32 FieldOffset;
  FNCLink Before;
  FNCLink After;
  FNCLink Element;
};
static_assert(sizeof(FNCLinkAnchor) == 140);
static_assert(offsetof(FNCLinkAnchor, Before) == 8 && offsetof(FNCLinkAnchor, Element) == 96);

// lcsFNCLinkAdd placement.
inline constexpr u32 lcsADD_AFTER = 0;  // after the position element
inline constexpr u32 lcsADD_LAST = 1;
inline constexpr u32 lcsADD_FIRST = 2;

// lcsFNCLinkFind directions.
inline constexpr u32 lcsFIND_FIRST = 1;
inline constexpr u32 lcsFIND_LAST = 2;
inline constexpr u32 lcsFIND_NEXT = 3;
inline constexpr u32 lcsFIND_PREV = 4;

XCS_API void lcsFNCLinkAnchorInit(FNCLinkAnchor* anchor);
XCS_API void lcsFNCLinkComplete(FNCLinkAnchor* anchor);
XCS_API void lcsFNCLinkHeaderInit(FNCLinkHeader* header, FNCLink master, u32 fieldOffset);
XCS_API void lcsFNCLinkAdd(FNCLinkAnchor* anchor, FNCLinkHeader* header, const FNCLink* element,
                           u32 where, const FNCLink* position);
XCS_API void lcsFNCLinkRemove(FNCLinkAnchor* anchor, FNCLinkHeader* header,
                              const FNCLink* element, u32 mode);
XCS_API void lcsFNCLinkRecover(FNCLinkAnchor* anchor);
XCS_API void lcsFNCLinkFind(FNCLinkHeader* header, u32 direction, u32* atEnd, FNCLink* link);
XCS_API void lcsFNCLinkMaster(FNCLinkHeader* header, FNCLink* master);
XCS_API void lcsFNCLinkIsMember(FNCLinkHeader* header, const FNCLink* element, u32* member);
