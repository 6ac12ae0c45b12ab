// What the media-recovery units share (ktlaom: the media lock, the
// media-LSN lists and the status records; ktlaomi: the images; ktlaomr:
// the rebuilds and the replay): the layouts of their log records and the
// media lock's bracket.
//
// The records (all words in the machine's byte order, after the 192-byte
// ALRH header; owner 1280 unless said otherwise):
//
//   1281 image piece       u32 1, u32 position, u32 length L (1..15796),
//                          then L bytes of the object's file
//   1284 catalogue image   u32 1, u32 n (1..123), n index entries of 128
//   1285 definition image  u32 1, then a whole catalogue create record
//                          (header of owner 512, type 513; its 384-byte body)
//   518  media-LSN list    owner 512, QID {-1, -1}: u32 2, u32 n (1..790),
//                          n entries {QID, LSN, u32 flags (0x1 rebuild
//                          pending)}; version 1 has 16-byte entries
//   519  media status      owner 512, the object's QID, forced:
//                          u32 1, u32 status (0x1 a rebuild has begun)
//
// Header offset 184 of 1281, 1284 and 1285 holds the LSN of the image's
// record before (null for its first), of 518 and 519 the null LSN.
#pragma once

#include <csetjmp>
#include <cstring>

#include "alm.h"
#include "aocint.h"

namespace aom {

// Record types: aom::kTypePiece 1281, kTypeCatalogue 1284, kTypeDefinition
// 1285 (almrt.h).

inline constexpr u32 kHeader = sizeof(ALRH);
inline constexpr u32 kPieceWords = 12;  // version, position, length
inline constexpr u32 kMaxPiece = almMAX_RECORD - kHeader - kPieceWords;  // 15796
// The log space of one piece: header, body words, the bytes and the
// logger's own 20.
inline constexpr u32 kPieceOverhead = kHeader + kPieceWords + almLOGGER_OVERHEAD;  // 224
inline constexpr u32 kCatalogueEntries = 123;
inline constexpr u32 kListEntries = 790;

struct PieceBody {
  u32 Version;   // 1
  u32 Position;  // of the piece in the file
  u32 Length;    // 1..kMaxPiece
};
static_assert(sizeof(PieceBody) == kPieceWords);

// The definition image's body (580 bytes): a complete create record.
struct DefinitionBody {
  u32 Version;  // 1
  ALRH Create;  // owner 512, type 513
  AOCCreateBody Body;
};
static_assert(sizeof(DefinitionBody) == 580);
static_assert(offsetof(DefinitionBody, Create) == 4 && offsetof(DefinitionBody, Body) == 196);

// One entry of a media-LSN list (version 2: 20 bytes; version 1 ends at 16).
struct ListEntry {
  QID Object;
  LSN Media;
  u32 Flags;
};
static_assert(sizeof(ListEntry) == 20);
inline constexpr u32 kListEntryV1 = 16;
inline constexpr u32 kListRebuildPending = 0x1;

struct StatusBody {
  u32 Version;  // 1
  u32 Status;   // kStatusRebuilding while a rebuild runs
};
static_assert(sizeof(StatusBody) == 8);
inline constexpr u32 kStatusRebuilding = 0x1;

// The fixed identifiers of the catalogue and the authority data file.
inline constexpr QID kCatalogQid{0, 0xFFFFFFFF};
inline constexpr QID kAdminQid{1, 0xFFFFFFFF};
inline bool sameQid(const QID& a, const QID& b) { return a.Hash == b.Hash && a.Uid == b.Uid; }

// aomAddMediaLSN option bits.
inline constexpr u32 kAddEntry = 0x1;
inline constexpr u32 kAddCatalogue = 0x2;
inline constexpr u32 kAddAdmin = 0x4;
inline constexpr u32 kStartList = 0x8;
inline constexpr u32 kEndList = 0x10;

inline bool nullLsn(const LSN& l) {
  static constexpr LSN kNull{};
  return memcmp(&l, &kNull, sizeof l) == 0;
}
inline LSN lsnOf(const u8 bytes[8]) {
  LSN l;
  memcpy(l.Byte, bytes, sizeof l.Byte);
  return l;
}

// The entries whose media LSN counts: neither temporary nor deleted.
inline bool counted(const LQH* e) {
  return (e->Detail.Flags & (aocFLAG_TEMPORARY | aocFLAG_ZOMBIE)) == 0;
}
inline bool isQueue(u32 type) { return aocClass(type) == aocTYPE_ANY_QUEUE; }

// Runs work with the media lock held, inside the lock's recovery point: a
// synchronous signal in the work comes back here, the lock is released
// when this thread still owns it, and the answer is xecSTOP_ALL.  The
// work must have no non-trivial destructors.
xcsRC mediaLockFailed(ThreadData* td);
template <class Work>
xcsRC underMediaLock(ThreadData* td, Work&& work);

}  // namespace aom

// Folds one LSN into the oldest the list has seen: a null LSN is ignored;
// force replaces the oldest, else the lower one wins.  Media lock held.
XCS_API xcsRC localUpdateOldestMediaLSN(ThreadData* td, LSN lsn, u32 force);
// The media lock (the process's transaction-set mutex) and its release.
XCS_API xcsRC aomDoLockMedia(ThreadData* td, sigjmp_buf recovery);
XCS_API xcsRC aomUnlockMedia(ThreadData* td);

namespace aom {
template <class Work>
xcsRC underMediaLock(ThreadData* td, Work&& work) {
  const xihJumpPoint point;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    point.restore();
    return mediaLockFailed(td);
  }
  xcsRC rc = aomDoLockMedia(td, jump);
  if (rc != 0) return rc;
  rc = work();
  return zutWorse(rc, aomUnlockMedia(td));
}
}  // namespace aom
