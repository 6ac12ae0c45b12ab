// The cluster cache's shell as the execution controller builds it at
// start-up in the set "KTLRFNCA": the header "RCAH" with its block table
// and hash tables, the controller's registration area, the controller's
// handle on the cache, and the cache calls the controller makes while it
// builds and restores the cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rfx.h"
#include "rrx.h"
#include "xcshandles.h"

using u64 = std::uint64_t;

inline constexpr char rfiCACHE_SET_NAME[] = "KTLRFNCA";
inline constexpr u32 rfiHASH_TABLES = 5;
inline constexpr u32 rfiHASH_SIZE = 1021;
inline constexpr u32 rfiBLOCKS = 256;

// Header flags the controller sets.
inline constexpr u32 rfiHDR_RESTORING = 0x01;
inline constexpr u32 rfiHDR_DEBUG = 0x02;
inline constexpr u32 rfiHDR_RESTORED = 0x20;

// Cache types (the tuning key ClusterCacheType).
inline constexpr u32 rfiCACHE_STATIC = 0;
inline constexpr u32 rfiCACHE_DYNAMIC = 1;

// The size of a new cache set for the total data length of the repository
// queue's messages: a static cache gets the total in whole MiB plus 2 MiB,
// a dynamic one the total, at least 1 MiB and at most 16 MiB.
constexpr u64 rfiCacheSetSize(u32 cacheType, u64 total) {
  constexpr u64 kMiB = 1048576;
  if (cacheType == rfiCACHE_STATIC) return (total & ~(kMiB - 1)) + 2 * kMiB;
  return total < kMiB ? kMiB : total > 16 * kMiB ? 16 * kMiB : total;
}

// One block of the cache (44 bytes): its size, the bytes handed out from
// its start, its handle (null in entries not in use).
struct rfiBlockEntry {
  u32 Size;
  u32 Used;
  HSHMEMB Block;
};
static_assert(sizeof(rfiBlockEntry) == 44);

// The header "RCAH" at the start of block 0 (11360 bytes, then the hash
// tables, 4 bytes a bucket, back to back).
//    0 EyeCatcher   4 Flags   8 InitialSize   12 BlocksInUse   16 LargestSequence
//   20 ChannelSequence   24 HashSize[5]   44 HashOffset[5]   64 QueueChain
//   68 QMgrChain   72 SubscriptionChain   76 RegistrationChain   80 FreeOffsetChain
//   84 FreeSizeChain   88 Reserved   92 CacheType   96 BlockTable[256]
struct rfiCacheHeader {
  char EyeCatcher[4];  // "RCAH"
  u32 Flags;           // rfiHDR_* and the cache code's own
  u32 InitialSize;
  u32 BlocksInUse;
  u32 LargestSequence;
  u32 ChannelSequence;
  u32 HashSize[rfiHASH_TABLES];
  u32 HashOffset[rfiHASH_TABLES];  // in buckets from the start of the hash area
  u32 QueueChain;
  u32 QMgrChain;
  u32 SubscriptionChain;
  u32 RegistrationChain;  // link to the newest registration area
  u32 FreeOffsetChain;
  u32 FreeSizeChain;
  u32 Reserved;
  u32 CacheType;
  rfiBlockEntry BlockTable[rfiBLOCKS];
};
static_assert(sizeof(rfiCacheHeader) == 11360);
static_assert(offsetof(rfiCacheHeader, RegistrationChain) == 76);
static_assert(offsetof(rfiCacheHeader, CacheType) == 92);
static_assert(offsetof(rfiCacheHeader, BlockTable) == 96);
static_assert(offsetof(rfxCacheHeader, Flags) == offsetof(rfiCacheHeader, Flags));

// A process's registration area (284 bytes, area type 1), pushed on the
// header's registration chain.
//    0 Next   4 ProcessId   8 EntrySize   12 EntryCount   16 Entries[256]   272 Markers[3]
inline constexpr u32 rfiREG_ENTRY_SIZE = 52;
inline constexpr u32 rfiREG_ENTRY_COUNT = 64;
struct rfiRegistration {
  u32 Next;  // link to the next older area, 0 at the end
  u32 ProcessId;
  u32 EntrySize;   // rfiREG_ENTRY_SIZE
  u32 EntryCount;  // rfiREG_ENTRY_COUNT
  u8 Entries[256];
  i32 Markers[3];  // -3, -2, -1
};
static_assert(sizeof(rfiRegistration) == 284);
static_assert(offsetof(rfiRegistration, Markers) == 272);

// The controller's handle on the cache it built: private memory of the
// controller, never put in shared memory.  Its second word is the header's
// address, as in every cache handle.
struct rfiCacheShell {
  u32 Flags;  // 1 while this handle holds the cache mutex
  rfiCacheHeader* Header;
  HMTX Mutex;
  HSHMEMS Set;
  rfiRegistration* Registration;
  u8* Buffer;  // the restore's message buffer
  u32 BufferLength;
  u32 ObjectsRestored;
  u8 MessageId[24];  // of the repository message read last
};
inline constexpr u32 rfiSHELL_MUTEX_HELD = 0x1;

// An area of the cache (type 1 or 0; the type is not kept), of at least
// size bytes, from the shell's own set: 0 with its link, or a failure
// with the link 0.
XCS_API xcsRC rfiAllocCacheArea(RWRK* work, rfiCacheShell* cache, u32 type, u32 size, u32* link);
// The shell's message buffer made at least size bytes (never smaller than
// 5000); rfiFreeMsgBuffer frees it.
XCS_API xcsRC rfiCheckMsgBuffer(RWRK* work, rfiCacheShell* cache, u32 size);
XCS_API void rfiFreeMsgBuffer(RWRK* work, rfiCacheShell* cache);
// Applies one restored record (kind 1 from a checkpoint message, 2 an
// object message).
XCS_API xcsRC rfiRestoreObject(RWRK* work, rfiCacheShell* cache, u32 kind, const void* record);
