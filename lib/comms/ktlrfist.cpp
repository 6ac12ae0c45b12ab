// The cluster cache calls the execution controller makes while it builds
// and restores the cache shell, while the cache itself is not built:
// areas come from block 0 of the shell's own set, one after another and
// never given back; the restore's message buffer is the shell's private
// memory; a restored record is accepted and not applied.
#include <cstring>

#include "rfi.h"
#include "xcsmem.h"

namespace {

constexpr u32 kMinimumBuffer = 5000;

}  // namespace

XCS_API xcsRC rfiAllocCacheArea(RWRK*, rfiCacheShell* cache, u32, u32 size, u32* link) {
  XTR_FUNCTION(fn20::rfiAllocCacheArea);
  *link = 0;
  rfiCacheHeader* h = cache != nullptr ? cache->Header : nullptr;
  if (h == nullptr) XTR_RETURN(rrcE_REPOSITORY_ERROR);
  // An area is its size word, then the data; the link names the data.
  const u64 rounded = (static_cast<u64>(size) + 3) & ~u64{3};
  const u64 need = rounded + 4;
  rfiBlockEntry& b = h->BlockTable[0];
  if (b.Used > b.Size || need > b.Size - b.Used) XTR_RETURN(rrcE_NO_STORAGE);
  u8* area = reinterpret_cast<u8*>(h) + b.Used;
  const u32 sizeWord = static_cast<u32>(rounded);
  memcpy(area, &sizeWord, 4);
  *link = b.Used + 4;
  b.Used += static_cast<u32>(need);
  XTR_RETURN(0);
}

XCS_API xcsRC rfiCheckMsgBuffer(RWRK*, rfiCacheShell* cache, u32 size) {
  XTR_FUNCTION(fn20::rfiCheckMsgBuffer);
  const u32 want = size < kMinimumBuffer ? kMinimumBuffer : size;
  if (cache->Buffer != nullptr && cache->BufferLength >= want) XTR_RETURN(0);
  if (cache->Buffer != nullptr) xcsFreeMem(rfxCOMPONENT, cache->Buffer);
  cache->Buffer = nullptr;
  cache->BufferLength = 0;
  void* p = nullptr;
  if (xcsGetMem(rfxCOMPONENT, fn20::rfiCheckMsgBuffer, want, 0, &p) != 0 || p == nullptr)
    XTR_RETURN(rrcE_NO_STORAGE);
  cache->Buffer = static_cast<u8*>(p);
  cache->BufferLength = want;
  XTR_RETURN(0);
}

XCS_API void rfiFreeMsgBuffer(RWRK*, rfiCacheShell* cache) {
  XTR_FUNCTION(fn20::rfiFreeMsgBuffer);
  if (cache->Buffer != nullptr) xcsFreeMem(rfxCOMPONENT, cache->Buffer);
  cache->Buffer = nullptr;
  cache->BufferLength = 0;
}

XCS_API xcsRC rfiRestoreObject(RWRK*, rfiCacheShell*, u32, const void*) {
  XTR_FUNCTION(fn20::rfiRestoreObject);
  XTR_RETURN(0);
}
