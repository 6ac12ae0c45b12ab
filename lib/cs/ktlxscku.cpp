// Free-chunk tree of a shared-memory extent: taking chunks by a better-fit
// descent, giving them back with merging, and the three tree operations
// (insert, delete, demote) both are built from.
//
// The tree lives entirely in the free space it describes (layout in
// xcschunk.h), so the work is proportional to its depth and needs no other
// memory.  The caller holds the extent lock for the whole operation.
//
// Every process attached to the extent can write the nodes, so no link is
// followed before it is checked: each walk carries the span of offsets the
// subtree it is in may cover (a lower subtree lies below its parent's
// offset, a higher one past its parent's chunk), and a node is used only
// when it is word-aligned and its whole chunk lies inside that span.  The
// span shrinks with every step, so a walk ends even over forged links that
// form a cycle, and nothing is read or written outside the span the caller
// gave: for an extent, the segment by the kernel's size past the extent
// header (xstAllocateChunkWithin, xstFreeChunkWithin); the exported forms,
// which are given no size, keep to the word-aligned offsets below 4 GiB.
// A link that breaks these rules is damage: the call answers
// xecF_E_UNEXPECTED_RC, and the extent layer writes its record and stops.
//
// These functions carry no function-stack entry: they run under the extent
// lock on every block allocation and have no trace number of their own.
#include <cstdio>

#include "ktlxshm.h"

namespace {

constexpr xcsRC kDamaged = xecF_E_UNEXPECTED_RC;
constexpr u32 kNoSizeFirst = 4;
constexpr u32 kNoSizeEnd = 0xFFFFFFFCu;
// What sizeIn answers for a node that may not be used: no chunk has this
// size (sizes are multiples of 4).
constexpr u32 kBad = 1;

// The walks keep a subtree's root as its offset and size and the span
// [lo, hi) its chunks may cover in plain locals, so that they stay in
// registers whatever is written through the links.
class Tree {
 public:
  Tree(void* base, u32 first, u32 end)
      : base_(static_cast<char*>(base)), first_(first), end_(end & ~3u) {}

  xstFreeNode* at(u32 off) const { return reinterpret_cast<xstFreeNode*>(base_ + off); }
  u32 first() const { return first_; }
  u32 end() const { return end_; }

  // The size of the node at off as the root of a subtree lying in
  // [lo, hi): 0 for no node (off 0), kBad when the node is not
  // word-aligned with its whole chunk inside the span.  The size is read
  // once: another process may rewrite it.
  [[gnu::always_inline]] u32 sizeIn(u32 off, u32 lo, u32 hi) const {
    if (off == 0) return 0;
    // A word inside the span lies whole inside it (the span's ends are
    // words); a size of at least a node that fits the room then puts the
    // whole node inside as well.
    if (off - lo >= hi - lo || (off & 3) != 0) return kBad;
    const u32 size = at(off)->Size;
    return (size & 3) == 0 && size >= xstMIN_CHUNK && size <= hi - off ? size : kBad;
  }

 private:
  char* base_;
  u32 first_;
  u32 end_;
};

// A subtree root during a walk.
struct Side {
  u32 off;
  u32 size;
  u32 lo;
  u32 hi;
};

// Hangs the larger of two subtree roots into *link (the lower one when they
// are equal), then moves on to that node's inner link, until both sides are
// used up or `stop` says the rest may stay where it is.  What is left of
// the two subtrees is returned through lower and higher.  Each step moves
// one side's span past the node it took.
template <typename Stop>
[[gnu::always_inline]] inline xcsRC zip(const Tree& t, u32*& link, Side& lower, Side& higher,
                                        Stop stop) {
  Side l = lower, h = higher;
  while ((l.off != 0 || h.off != 0) && !stop(l.size, h.size)) {
    if (l.off != 0 && (h.off == 0 || l.size >= h.size)) {
      *link = l.off;
      link = &t.at(l.off)->Higher;
      l.lo = l.off + l.size;
      l.off = *link;
      l.size = t.sizeIn(l.off, l.lo, l.hi);
      if (l.size == kBad) return kDamaged;
    } else {
      *link = h.off;
      link = &t.at(h.off)->Lower;
      h.hi = h.off;
      h.off = *link;
      h.size = t.sizeIn(h.off, h.lo, h.hi);
      if (h.size == kBad) return kDamaged;
    }
  }
  lower = l;
  higher = h;
  return 0;
}

// The node *link points at (lying in [lo, hi)) and its two subtrees.
[[gnu::always_inline]] inline bool split(const Tree& t, const u32* link, u32 lo, u32 hi, Side& n,
                                         Side& lower, Side& higher) {
  n = Side{*link, 0, lo, hi};
  n.size = t.sizeIn(n.off, lo, hi);
  if (n.off == 0 || n.size == kBad) return false;
  const xstFreeNode* p = t.at(n.off);
  lower = Side{p->Lower, 0, lo, n.off};
  higher = Side{p->Higher, 0, n.off + n.size, hi};
  lower.size = t.sizeIn(lower.off, lower.lo, lower.hi);
  higher.size = t.sizeIn(higher.off, higher.lo, higher.hi);
  return lower.size != kBad && higher.size != kBad;
}

xcsRC deleteAt(const Tree& t, u32* link, u32 lo, u32 hi) {
  Side n, lower, higher;
  if (!split(t, link, lo, hi, n, lower, higher)) return kDamaged;
  const xcsRC rc = zip(t, link, lower, higher, [](u32, u32) { return false; });
  if (rc != 0) return rc;
  *link = 0;
  return 0;
}

xcsRC demoteAt(const Tree& t, u32* link, u32 lo, u32 hi) {
  Side n, lower, higher;
  if (!split(t, link, lo, hi, n, lower, higher)) return kDamaged;
  // Children no larger than the node may stay below it.
  const u32 size = n.size;
  const xcsRC rc =
      zip(t, link, lower, higher, [size](u32 l, u32 h) { return l <= size && h <= size; });
  if (rc != 0) return rc;
  *link = n.off;
  xstFreeNode* p = t.at(n.off);
  p->Lower = lower.off;
  p->Higher = higher.off;
  return 0;
}

// A chunk given to the tree: word-aligned, whole inside the tree's span.
bool chunkFits(const Tree& t, u32 offset, u32 size) {
  return (offset & 3) == 0 && (size & 3) == 0 && size >= xstMIN_CHUNK && offset >= t.first() &&
         offset < t.end() && size <= t.end() - offset;
}

xcsRC insertAt(const Tree& t, u32 offset, u32 size, u32* anchor) {
  if (!chunkFits(t, offset, size)) return kDamaged;
  u32* link = anchor;
  u32 lo = t.first(), hi = t.end();
  u32 at = 0, atSize = 0;
  for (;;) {
    at = *link;
    atSize = t.sizeIn(at, lo, hi);
    if (atSize == kBad) return kDamaged;
    if (at == 0 || atSize < size) break;
    xstFreeNode* p = t.at(at);
    if (offset < at) {
      hi = at;
      link = &p->Lower;
    } else {
      lo = at + atSize;
      link = &p->Higher;
    }
  }
  // The new chunk must lie where the walk put it, clear of the chunks
  // above: one that overlaps a free chunk was given back twice.
  if (offset < lo || offset >= hi || size > hi - offset) return kDamaged;
  // Everything below *link is smaller than the new chunk: split it by
  // address into the new node's two subtrees.
  xstFreeNode* fresh = t.at(offset);
  fresh->Size = size;
  *link = offset;
  u32* lowEnd = &fresh->Lower;
  u32* highEnd = &fresh->Higher;
  u32 rest = at, restSize = atSize;
  while (rest != 0) {
    xstFreeNode* r = t.at(rest);
    if (rest >= offset) {
      *highEnd = rest;
      highEnd = &r->Lower;
      hi = rest;
      rest = *highEnd;
    } else {
      *lowEnd = rest;
      lowEnd = &r->Higher;
      lo = rest + restSize;
      rest = *lowEnd;
    }
    restSize = t.sizeIn(rest, lo, hi);
    if (restSize == kBad) break;
  }
  *lowEnd = 0;
  *highEnd = 0;
  return restSize == kBad ? kDamaged : 0;
}

void traceNoRoom(u32 treeSize, u32 requested) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || !t->TraceFlag) return;
  char text[64];
  snprintf(text, sizeof text, "tree size:%lu ulReqSize:%lu", static_cast<unsigned long>(treeSize),
           static_cast<unsigned long>(requested));
  xtr_text(text);
}

xcsRC allocateIn(const Tree& t, u32* anchor, u32* size, u32* offset) {
  const u32 rootSize = t.sizeIn(*anchor, t.first(), t.end());
  if (rootSize == kBad) return kDamaged;
  // A request within 3 of 4 GiB would round to 0 and be served with 12
  // bytes; no extent can hold it, so it is refused.
  if (*size > 0xFFFFFFFCu) {
    traceNoRoom(rootSize, *size);
    return xecS_E_NO_MEM;
  }
  u32 wanted = (*size + 3) & ~3u;
  if (wanted < xstMIN_CHUNK) wanted = xstMIN_CHUNK;
  if (rootSize < wanted) {
    traceNoRoom(rootSize, wanted);
    return xecS_E_NO_MEM;
  }

  // Better fit: go to the smaller child that still fits (the lower one of
  // two equal), and stop where no child fits.
  u32* link = anchor;
  Side n, lower, higher;
  if (!split(t, link, t.first(), t.end(), n, lower, higher)) return kDamaged;
  for (;;) {
    const bool lowerFits = lower.size >= wanted;
    const bool higherFits = higher.size >= wanted;
    if (!lowerFits && !higherFits) break;
    xstFreeNode* p = t.at(n.off);
    const bool goLower = lowerFits && (!higherFits || lower.size <= higher.size);
    link = goLower ? &p->Lower : &p->Higher;
    const Side& next = goLower ? lower : higher;
    if (!split(t, link, next.lo, next.hi, n, lower, higher)) return kDamaged;
  }

  const u32 taken = n.off;
  if (n.size - wanted > xstMIN_CHUNK) {
    // The tail stays free in the chosen node's place; it may now be smaller
    // than a child.
    const u32 restOffset = taken + wanted;
    xstFreeNode* rest = t.at(restOffset);
    rest->Size = n.size - wanted;
    rest->Lower = lower.off;
    rest->Higher = higher.off;
    *link = restOffset;
    if (lower.off != 0 || higher.off != 0) {
      const xcsRC rc = demoteAt(t, link, n.lo, n.hi);
      if (rc != 0) return rc;
    }
    *size = wanted;
  } else {
    // A remainder of 12 or less could not hold a node: it goes with the
    // allocation.
    const xcsRC rc = deleteAt(t, link, n.lo, n.hi);
    if (rc != 0) return rc;
    *size = n.size;
  }
  *offset = taken;
  return 0;
}

xcsRC freeIn(const Tree& t, u32* anchor, u32 size, u32 offset) {
  if (!chunkFits(t, offset, size)) return kDamaged;
  u32* link = anchor;
  u32 lo = t.first(), hi = t.end();
  int merges = 0;
  for (;;) {
    const u32 at = *link;
    const u32 atSize = t.sizeIn(at, lo, hi);
    if (atSize == kBad) return kDamaged;
    if (at == 0) break;
    const bool before = at + atSize == offset;
    if (before || offset + size == at) {
      // A chunk has a free neighbour on either side at most.
      if (++merges > 2) return kDamaged;
      if (before) offset = at;
      size += atSize;
      const xcsRC rc = deleteAt(t, link, lo, hi);
      if (rc != 0) return rc;
      // The grown chunk may now touch a neighbour on the other side, which
      // can sit anywhere above this link: search again from the top once.
      if (merges == 1) {
        link = anchor;
        lo = t.first();
        hi = t.end();
      }
      continue;
    }
    xstFreeNode* p = t.at(at);
    if (offset >= at) {
      lo = at + atSize;
      link = &p->Higher;
    } else {
      hi = at;
      link = &p->Lower;
    }
  }
  return insertAt(t, offset, size, anchor);
}

Tree unsized(void* base) { return Tree(base, kNoSizeFirst, kNoSizeEnd); }
Tree extentTree(void* base, u32 segSize) {
  return Tree(base, static_cast<u32>(sizeof(xstExtentHeader)), segSize);
}

}  // namespace

XCS_API xcsRC xstDeleteChunk(void* base, u32* link) {
  const Tree t = unsized(base);
  return deleteAt(t, link, t.first(), t.end());
}

XCS_API xcsRC xstDemoteChunk(void* base, u32* link) {
  const Tree t = unsized(base);
  return demoteAt(t, link, t.first(), t.end());
}

XCS_API xcsRC xstInsertChunk(void* base, u32 offset, u32 size, u32* anchor) {
  return insertAt(unsized(base), offset, size, anchor);
}

XCS_API xcsRC xstAllocateChunk(void* base, u32* anchor, u32* size, u32* offset) {
  return allocateIn(unsized(base), anchor, size, offset);
}

XCS_API xcsRC xstFreeChunk(void* base, u32* anchor, u32 size, u32 offset) {
  return freeIn(unsized(base), anchor, size, offset);
}

xcsRC xstAllocateChunkWithin(void* base, u32 segSize, u32* anchor, u32* size, u32* offset) {
  return allocateIn(extentTree(base, segSize), anchor, size, offset);
}

xcsRC xstFreeChunkWithin(void* base, u32 segSize, u32* anchor, u32 size, u32 offset) {
  return freeIn(extentTree(base, segSize), anchor, size, offset);
}
