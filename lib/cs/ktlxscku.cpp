// Free-chunk tree of a shared-memory extent: taking chunks by a better-fit
// descent, giving them back with merging, and the three tree operations
// (insert, delete, demote) both are built from.
//
// The tree lives entirely in the free space it describes (layout in
// xcschunk.h), so the work is proportional to its depth and needs no other
// memory.  The caller holds the extent lock for the whole operation.
//
// These functions carry no function-stack entry: they run under the extent
// lock on every block allocation and have no trace number of their own.
#include <cstdio>

#include "xcsint.h"

namespace {

inline xstFreeNode* node(void* base, u32 offset) {
  return reinterpret_cast<xstFreeNode*>(static_cast<char*>(base) + offset);
}

inline u32 sizeAt(void* base, u32 offset) { return offset == 0 ? 0 : node(base, offset)->Size; }

// Hangs the larger of two subtree roots into *link (the lower one when they
// are equal), then moves on to that node's inner link, until both sides are
// used up or `stop` says the rest may stay where it is.  What is left of
// the two subtrees is returned through lower and higher.
template <typename Stop>
u32* zip(void* base, u32* link, u32& lower, u32& higher, Stop stop) {
  while ((lower != 0 || higher != 0) && !stop(lower, higher)) {
    if (lower != 0 && (higher == 0 || sizeAt(base, lower) >= sizeAt(base, higher))) {
      *link = lower;
      link = &node(base, lower)->Higher;
      lower = *link;
    } else {
      *link = higher;
      link = &node(base, higher)->Lower;
      higher = *link;
    }
  }
  return link;
}

void traceNoRoom(u32 treeSize, u32 requested) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || !t->TraceFlag) return;
  char text[64];
  snprintf(text, sizeof text, "tree size:%lu ulReqSize:%lu", static_cast<unsigned long>(treeSize),
           static_cast<unsigned long>(requested));
  xtr_text(text);
}

}  // namespace

XCS_API xcsRC xstDeleteChunk(void* base, u32* link) {
  xstFreeNode* n = node(base, *link);
  u32 lower = n->Lower;
  u32 higher = n->Higher;
  link = zip(base, link, lower, higher, [](u32, u32) { return false; });
  *link = 0;
  return 0;
}

XCS_API xcsRC xstDemoteChunk(void* base, u32* link) {
  const u32 offset = *link;
  xstFreeNode* n = node(base, offset);
  u32 lower = n->Lower;
  u32 higher = n->Higher;
  // Children no larger than the node may stay below it.
  link = zip(base, link, lower, higher, [&](u32 l, u32 h) {
    return sizeAt(base, l) <= n->Size && sizeAt(base, h) <= n->Size;
  });
  *link = offset;
  n->Lower = lower;
  n->Higher = higher;
  return 0;
}

XCS_API xcsRC xstInsertChunk(void* base, u32 offset, u32 size, u32* anchor) {
  u32* link = anchor;
  while (*link != 0 && node(base, *link)->Size >= size) {
    xstFreeNode* n = node(base, *link);
    link = offset < *link ? &n->Lower : &n->Higher;
  }
  // Everything below *link is smaller than the new chunk: split it by
  // address into the new node's two subtrees.
  u32 rest = *link;
  xstFreeNode* fresh = node(base, offset);
  fresh->Size = size;
  *link = offset;
  u32* lowEnd = &fresh->Lower;
  u32* highEnd = &fresh->Higher;
  while (rest != 0) {
    xstFreeNode* r = node(base, rest);
    if (rest >= offset) {
      *highEnd = rest;
      highEnd = &r->Lower;
      rest = r->Lower;
    } else {
      *lowEnd = rest;
      lowEnd = &r->Higher;
      rest = r->Higher;
    }
  }
  *lowEnd = 0;
  *highEnd = 0;
  return 0;
}

XCS_API xcsRC xstAllocateChunk(void* base, u32* anchor, u32* size, u32* offset) {
  // A request within 3 of 4 GiB would round to 0 and be served with 12
  // bytes; no extent can hold it, so it is refused.
  if (*size > 0xFFFFFFFCu) {
    traceNoRoom(sizeAt(base, *anchor), *size);
    return xecS_E_NO_MEM;
  }
  u32 wanted = (*size + 3) & ~3u;
  if (wanted < xstMIN_CHUNK) wanted = xstMIN_CHUNK;
  const u32 rootSize = sizeAt(base, *anchor);
  if (rootSize < wanted) {
    traceNoRoom(rootSize, wanted);
    return xecS_E_NO_MEM;
  }

  // Better fit: go to the smaller child that still fits (the lower one of
  // two equal), and stop where no child fits.
  u32* link = anchor;
  for (;;) {
    xstFreeNode* n = node(base, *link);
    const u32 ls = sizeAt(base, n->Lower);
    const u32 hs = sizeAt(base, n->Higher);
    const bool lowerFits = ls >= wanted;
    const bool higherFits = hs >= wanted;
    if (!lowerFits && !higherFits) break;
    if (lowerFits && higherFits) {
      link = ls <= hs ? &n->Lower : &n->Higher;
    } else {
      link = lowerFits ? &n->Lower : &n->Higher;
    }
  }

  const u32 taken = *link;
  xstFreeNode* n = node(base, taken);
  if (n->Size - wanted > xstMIN_CHUNK) {
    // The tail stays free in the chosen node's place; it may now be smaller
    // than a child.
    const u32 restOffset = taken + wanted;
    xstFreeNode* rest = node(base, restOffset);
    const xstFreeNode old = *n;
    rest->Size = old.Size - wanted;
    rest->Lower = old.Lower;
    rest->Higher = old.Higher;
    *link = restOffset;
    if (rest->Lower != 0 || rest->Higher != 0) xstDemoteChunk(base, link);
    *size = wanted;
  } else {
    // A remainder of 12 or less could not hold a node: it goes with the
    // allocation.
    *size = n->Size;
    xstDeleteChunk(base, link);
  }
  *offset = taken;
  return 0;
}

XCS_API xcsRC xstFreeChunk(void* base, u32* anchor, u32 size, u32 offset) {
  u32* link = anchor;
  int merges = 0;
  while (*link != 0) {
    const u32 at = *link;
    xstFreeNode* n = node(base, at);
    bool merged = false;
    if (at + n->Size == offset) {
      offset = at;
      size += n->Size;
      merged = true;
    } else if (offset + size == at) {
      size += n->Size;
      merged = true;
    }
    if (merged) {
      xstDeleteChunk(base, link);
      // The grown chunk may now touch a neighbour on the other side, which
      // can sit anywhere above this link: search again from the top once.
      if (++merges == 1) link = anchor;
      continue;
    }
    link = offset >= at ? &n->Higher : &n->Lower;
  }
  return xstInsertChunk(base, offset, size, anchor);
}
