// Free-chunk tree of a shared-memory extent.
//
// Every free chunk of an extent carries, in its first 12 bytes, a node of a
// Cartesian tree: a binary search tree by offset and a max-heap by size, so
// the root is always a largest free chunk.  Links are offsets from the
// extent's base (0: none; the extent header sits at offset 0, so no chunk
// starts there), which lets every process walk the tree wherever it
// attached the extent.  Callers hold the extent lock; nothing here locks.
//
//   offset 0  u32 size    free bytes, a multiple of 4, at least 12
//          4  u32 lower   root of the subtree at lower offsets, 0 for none
//          8  u32 higher  root of the subtree at higher offsets, 0 for none
#pragma once

#include <cstddef>

#include "xcsbase.h"

struct xstFreeNode {
  u32 Size;
  u32 Lower;
  u32 Higher;
};
static_assert(sizeof(xstFreeNode) == 12);
static_assert(offsetof(xstFreeNode, Lower) == 4 && offsetof(xstFreeNode, Higher) == 8);

// Smallest chunk the tree hands out or keeps: the room of a node.
inline constexpr u32 xstMIN_CHUNK = sizeof(xstFreeNode);

// `anchor` and `link` point at a link word: the extent header's root word
// or a node's Lower or Higher field.  A link that is not word-aligned, not
// in address order or whose chunk overlaps the one above it is damage:
// the call answers xecF_E_UNEXPECTED_RC without following it (these forms
// know no size, so they keep to offsets below 4 GiB; the extent layer
// bounds its trees by the segment's size).
XCS_API xcsRC xstAllocateChunk(void* base, u32* anchor, u32* size, u32* offset);
XCS_API xcsRC xstFreeChunk(void* base, u32* anchor, u32 size, u32 offset);
XCS_API xcsRC xstInsertChunk(void* base, u32 offset, u32 size, u32* anchor);
XCS_API xcsRC xstDeleteChunk(void* base, u32* link);
XCS_API xcsRC xstDemoteChunk(void* base, u32* link);
