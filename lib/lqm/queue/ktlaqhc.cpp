// The image's steps for the long-running machinery: the media image at
// shutdown, the depth recount, truncation after the last used granule, the
// image-size scan, and the soft-log image run that stands for a unit of
// work's earlier queue log records when the log's head moves past it.
#include <cstring>

#include "aql.h"
#include "aqmint.h"
#include "aqh.h"

namespace {

constexpr u32 kScratchPadImage = 2716;
// Entries buffered for one record; at 16 bytes each the buffer takes 987 * 16 = 15792 bytes.
constexpr u32 kImageEntries = 987;           // entries of one soft-log image record
constexpr u32 kImageEntry = 16;
// An entry without this bit is still copied to the second slot, but takes no place in an image
// record.
constexpr u32 kLoggedChange = 0x8;           // soft-log entry state bit

bool linearLog() {
  const LSAB* sa = aqAnchor();
  return sa != nullptr && (sa->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) != 0;
}



}  // namespace

// Does nothing unless the log is linear. A local queue must also have its image marked in the
// block and hold no messages, committed or not; other object types are recorded without those
// tests.
XCS_API xcsRC aqhShutdownQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhShutdownQueue);
  if (!linearLog()) XTR_RETURN(0);
  const u32 type = aqEntryObjType(entry);
  if (type == aocTYPE_LOCAL_QUEUE) {
    if ((ctx->Block->Flags & aqf::Image) == 0) XTR_RETURN(0);
    const u8* a = aqEntryAttrs(entry);
    if (aqWord(a, aqa::CurrentDepth) != 0 || aqWord(a, aqa::Uncommitted) != 0) XTR_RETURN(0);
    XTR_RETURN(aomRecordImageInQOp(ctx->Caller, entry, aocTYPE_LOCAL_QUEUE, aqqHEADER_LEN));
  }
  XTR_RETURN(aomRecordImageInQOp(ctx->Caller, entry, type,
                                 type == aocTYPE_SCRATCHPAD ? kScratchPadImage : aqqHEADER_LEN));
}

// Recounts by walking the message chains of each priority. Mode 0 counts every message reached,
// other modes just the persistent ones. Mode 1 hands the count to aqqResetQDepth and leaves the
// attributes here alone.
XCS_API xcsRC aqhReCalculateDepth(aqipThread* ctx, LQH* entry, u32 mode) {
  XTR_FUNCTION(fn04::aqhReCalculateDepth);
  if ((ctx->Block->Flags & aqf::Image) == 0) XTR_RETURN(0);
  u8* a = aqEntryAttrs(entry);
  if (mode == 0) {
    // Both words hold this value during the walk, and keep it if aqhDetails fails, since the
    // counts are stored only at the end.
    aqSetWord(a, aqa::CurrentDepth, 0xFFFFFFFF);
    aqSetWord(a, aqa::AboveThreshold, 0xFFFFFFFF);
  }
  const u32 threshold = aqWord(a, aqa::PriorityThreshold);
  u32 count = 0, high = 0;
  for (u32 p = 0; p <= aqipGData->HighPriority && p < aqqPRIORITIES; ++p) {
    for (u32 i = ctx->Ctl->Chains[p].Oldest; i != 0;) {
      AQHSPC* s = aqhSpace(ctx, i);
      if (s == nullptr) break;
      AQHMTE* m = nullptr;
      const xcsRC rc = aqhDetails(ctx, s, &m);
      if (rc != 0) XTR_RETURN(rc);
      // With priorities 5, 5, 2, persistence 1, 0, 1 and a threshold of 5, mode 0 gives count 3
      // and high 2; another mode gives 2 and 1.
      if (mode == 0 || m->Details.Persistence == 1) {
        ++count;
        if (m->Details.Priority >= threshold) ++high;
      }
      i = s->Newer;
    }
  }
  if (mode == 1) XTR_RETURN(aqqResetQDepth(ctx, entry, static_cast<i32>(count)));
  aqSetWord(a, aqa::CurrentDepth, count);
  aqSetWord(a, aqa::AboveThreshold, high);
  // The high-water mark is only raised here, never lowered to the new count.
  if (aqWord(a, aqa::HighDepth) < count) aqSetWord(a, aqa::HighDepth, count);
  XTR_RETURN(0);
}

// The size stays 0 unless the block is marked both local and with an image; only then is the scan
// made.
XCS_API xcsRC aqhTruncateQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhTruncateQueue);
  u32 size = 0;
  const u32 marks = aqf::Local | aqf::Image;
  if ((ctx->Block->Flags & marks) == marks) aqhImageSize(ctx, entry, aqhSIZE_FILE_RANGE, &size);
  XTR_RETURN(aqpCheckPointQ(ctx, entry, size));
}

// Searches the map downward from the range's Limit, so the first qualifying byte is the last
// granule in use, and turns its position into a byte size.
XCS_API xcsRC aqhImageSize(aqipThread* ctx, LQH*, u32 options, u32* size) {
  XTR_FUNCTION(fn04::aqhImageSize);
  AQSC* c = ctx->Ctl;
  const aqhRANGE* file = aqhFileRange(c);
  const aqhRANGE* buffer = aqhBufferRange(c);
  const aqhRANGE* r = (options & aqhSIZE_FILE_RANGE) ? file : buffer;
  const bool persistentOnly = (options & aqhSIZE_PERSISTENT_ONLY) != 0;
  u32 stop = 0;  // the qualifying index + 1, 0 for none
  for (u32 i = r->Limit; i > r->First && stop == 0;) {
    const u32 index = i - 1;
    // One pass covers one map block, cut at First. With 8192 entries a block, Limit 10000 and
    // First 100, the passes cover 8192 to 9999, then 100 to 8191.
    const u32 blockStart = index & ~(aqhINDEX_BLOCK - 1);
    const u32 low = blockStart > r->First ? blockStart : r->First;
    const HSHMEMB& h = ctx->IndexDir[index >> 13];
    const u8* map = xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<u8>(h);
    // A directory entry with no block is passed over whole, as if it held nothing in use.
    if (map != nullptr) {
      for (u32 j = index + 1; j > low; --j) {
        const u8 v = map[(j - 1) & (aqhINDEX_BLOCK - 1)];
        if (persistentOnly ? v == aqhMAP_PERSISTENT : v != aqhMAP_FREE) {
          stop = j;
          break;
        }
      }
    }
    i = low;
  }
  // As stop is one past the granule found, the size includes that granule: index 1002 in a buffer
  // range from 1000 gives 3 * Granularity + Base.
  if (stop == 0 && (options & aqhSIZE_FILE_RANGE)) {
    *size = aqqHEADER_LEN;
  } else if (stop == 0) {
    *size = buffer->Base;
  } else if (stop >= buffer->First) {
    *size = (stop - buffer->First) * c->Control.Granularity + buffer->Base;
  } else {
    *size = (stop - file->First) * c->Control.Granularity + file->Base;
  }
  XTR_RETURN(0);
}

// Call it after the record is written, while LastLSN still names that record. It stamps positions
// first to last, both included, in the slot that is not current.
XCS_API xcsRC aqhUpdateSLImage(aqipThread* ctx, HSHMEMB transaction, u32 first, u32 last,
                               const u32 previous[2]) {
  XTR_FUNCTION(fn04::aqhUpdateSLImage);
  const ATXN* r = zslBlock<ATXN>(transaction);
  if (r == nullptr) XTR_RETURN(0);
  const u32 second = r->CurrentSlot ^ 1;
  for (u32 i = first; i <= last; ++i) {
    aqhSLE* e = aqmSoftLogAt(r, second, i);
    if (e == nullptr) break;
    memcpy(e->RecordLSN, ctx->Conn->LastLSN, 8);
    // Chains the records: for positions 5 to 7, entry 5 points to the record before, entries 6 and
    // 7 to their own record.
    memcpy(e->PreviousLSN, i == first ? previous : ctx->Conn->LastLSN, 8);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqhCreateSLImage(aqipThread* ctx, HSHMEMB transaction, LSN* firstOut,
                               LSN* lastOut) {
  XTR_FUNCTION(fn04::aqhCreateSLImage);
  aqmConnArea* a = ctx->Conn;
  a->Transaction = transaction;
  // The first record's chain starts from the null LSN, which is also what both outputs get when no
  // entry is logged.
  aqmNullLSN(a->LastLSN);
  u32 firstLSN[2], previous[2];
  memcpy(firstLSN, a->LastLSN, 8);
  memcpy(previous, a->LastLSN, 8);
  bool written = false;
  void* mem = nullptr;
  xcsRC rc = xcsGetMem(fn04::aqhCreateSLImage, kImageEntries * kImageEntry, 0, &mem);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqhCreateSLImage, 0, rc));
  u32* buffer = static_cast<u32*>(mem);
  const ATXN* r = zslBlock<ATXN>(transaction);
  const u32 n = r != nullptr ? r->EntriesUsed : 0;
  const u32 second = r != nullptr ? (r->CurrentSlot ^ 1) : 0;
  u32 count = 0, batchFirst = 0;
  // Writes the buffered entries as one record and stamps their copies.
  auto flush = [&](u32 lastPosition) {
    // The log write comes first because the stamping needs the new LSN; previous moves on only
    // after the stamping has used it.
    xcsRC w = aqlLogSLImage(ctx, transaction, buffer, count);
    if (w != 0) return w;
    aqhUpdateSLImage(ctx, transaction, batchFirst, lastPosition, previous);
    memcpy(previous, a->LastLSN, 8);
    if (!written) memcpy(firstLSN, a->LastLSN, 8);
    written = true;
    count = 0;
    return xcsRC{0};
  };
  for (u32 i = 0; i < n && rc == 0; ++i) {
    const aqhSLE* from = aqmSoftLogAt(r, r->CurrentSlot, i);
    aqhSLE* to = aqmSoftLogAt(r, second, i);
    if (from == nullptr || to == nullptr) {
      aqRecord(ctx, fn04::aqhCreateSLImage, 1, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(i));
      rc = lrcE_UNEXPECTED_ERROR;
      break;
    }
    // Copied before the state test, so the second slot gets the unlogged entries too.
    memcpy(to, from, sizeof *to);
    if ((from->State & kLoggedChange) == 0) continue;
    // The full buffer is written when one more logged entry turns up. With 1000 logged entries the
    // records cover positions 0 to 986 and 987 to 999.
    if (count == kImageEntries) {
      rc = flush(i - 1);
      batchFirst = i;
    }
    // A failed flush leaves count at its limit, so going on would write past the buffer.
    if (rc != 0) break;
    const LQH* q = zslBlock<LQH>(from->Queue);
    const QID qid = q != nullptr ? aqEntryQid(q) : QID{};
    u32* slot = buffer + 4 * count++;
    memcpy(slot, &qid, 8);
    slot[2] = from->Index;
    slot[3] = from->Kind;
  }
  // Runs to the last position, so unlogged entries at the end are stamped with the final record.
  if (rc == 0 && count != 0) rc = flush(n - 1);
  xcsFreeMem(fn04::component, mem);
  if (rc == 0) {
    memcpy(firstOut, firstLSN, 8);
    memcpy(lastOut, a->LastLSN, 8);
  }
  XTR_RETURN(rc);
}
