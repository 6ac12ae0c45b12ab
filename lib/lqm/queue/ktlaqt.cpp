// Space index to space entry: the space directory names space pages of 256
// space blocks, each of 512 space entries of 32 bytes.  Bits 17..31 of an
// index choose the page, bits 9..16 the block, bits 0..8 the entry.  The
// context keeps the last index converted and its entry's address, and the
// space blocks and the space page it reached last.
#include "aq.h"

namespace {

constexpr u32 kEntrySize = 32;

// The handle of index's space block in its space page; the page last
// reached is converted once per call.
HSHMEMB* pageEntry(XIHT* thread, aqipThread* ctx, u32 index) {
  HSHMEMB* page = nullptr;
  if (ctx->CachedPageNumber == (index >> 17) + 1) {
    page = ctx->CachedPage;
  } else {
    HSHMEMB* dir = &ctx->SpaceDir[index >> 17];
    if (xcsIsNullHSHMEMB(*dir)) return nullptr;
    page = static_cast<HSHMEMB*>(xcsHSHMEMBtoPTRFn_t(thread, dir));
    if (page == nullptr) return nullptr;
    ctx->CachedPageNumber = (index >> 17) + 1;
    ctx->CachedPage = page;
  }
  return &page[(index >> 9) & 0xFF];
}

}  // namespace

XCS_API void aqtIdxToSpcFn(XIHT* thread, aqipThread* ctx, u32 index, void** entry) {
  // The space blocks the call reached last are converted once.
  if (u8* cached = aqCachedBlock(ctx->CachedSpaceBlock, ctx->CachedSpace, (index >> 9) + 1)) {
    *entry = cached + kEntrySize * (index & 0x1FF);
    ctx->CachedIndex = index;
    ctx->CachedEntry = *entry;
    return;
  }
  XTR_FUNCTION(fn04::aqtIdxToSpcFn);
  HSHMEMB* blockHandle = pageEntry(thread, ctx, index);
  u8* block = blockHandle == nullptr
                  ? nullptr
                  : static_cast<u8*>(xcsHSHMEMBtoPTRFn_t(thread, blockHandle));
  if (block != nullptr)
    aqCacheBlock(ctx->CachedSpaceBlock, ctx->CachedSpace, &ctx->CachedSpaceNext, (index >> 9) + 1,
                 block);
  *entry = block == nullptr ? nullptr : block + kEntrySize * (index & 0x1FF);
  ctx->CachedIndex = index;
  ctx->CachedEntry = *entry;
}

XCS_API xcsRC aqtIdxToNewSpcFn(aqipThread* ctx, u32 index, void** entry) {
  if (aqCachedBlock(ctx->CachedSpaceBlock, ctx->CachedSpace, (index >> 9) + 1) != nullptr) {
    aqtIdxToSpcFn(nullptr, ctx, index, entry);
    return 0;
  }
  XTR_FUNCTION(fn04::aqtIdxToNewSpcFn);
  XIHT* thread = xihThreadBlock();
  HSHMEMB* blockHandle = pageEntry(thread, ctx, index);
  if (blockHandle == nullptr || xcsIsNullHSHMEMB(*blockHandle)) {
    const xcsRC rc = aqhAllocSpcBlk(ctx, index, entry);
    if (rc == 0) {
      ctx->CachedIndex = index;
      ctx->CachedEntry = *entry;
    }
    XTR_RETURN(rc);
  }
  aqtIdxToSpcFn(thread, ctx, index, entry);
  XTR_RETURN(0);
}
