// Log reading: records read back by LSN (hlgReadLogRecord) and scanned in
// order (hlgScanLogBegin, hlgScanLogRecord, hlgScanLogEnd), reassembled
// from the log pages without their 20-byte header; the page reader that
// the log I/O program runs for request 3 (vklpgarl); and the recovery
// scan, which after a crash follows the records from the restart point to
// the real end of the log, repairs the tail page from its two slots, cuts
// off a record that was only partly written and moves the control file's
// end with it.
//
// The reader runs in the caller's process and takes a record's bytes from
// the write pages (not yet on disk), from the four random-read pages, or
// from pages the log I/O program reads into the log buffer for it.  Every
// page read is tested against its checksum (vklpCB_PAGE_CHECK): a torn
// page never passes as data.  Formats: doc/log_format.md, doc/log_files.md;
// the reader and its states: doc/log_reading.md.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hlg.h"
#include "vklpcb.h"

namespace {

using u64 = std::uint64_t;

bool isStop(u32 rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
bool isCircular(const VKLPDBCB* cb) {
  return (cb->Lfh.Flags & (vklpLFH_LINEAR | vklpLFH_ARCHIVED)) == 0;
}
// An extent's bytes; 0 for a page count no log has.
u64 extentBytes(const VKLPDBCB* cb) { return u64{vklpExtentPages(cb->Lfh)} * vklpPAGE_SIZE; }

// A page of the log buffer that the reader must have: none (a buffer
// that does not hold it) damages the log.
LogPage* needPage(VKLPDBCB* cb, u32 index) {
  LogPage* page = vklpBufferPage(cb, index);
  if (page == nullptr) vklpDamaged(cb, fn11::vklpgrlg, "Log buffer page", index);
  return page;
}
u64 pageStartOf(u64 lsn) { return lsn & ~u64{vklpPAGE_SIZE - 1}; }

// Pages of a batch that the log I/O program reads ahead into pages of its
// own at most, to be copied into the ring when the batch is asked for:
// what a core's cache holds for the copy.
constexpr u32 kAheadPages = 64;

// The recovery scan's batches.  A ring of at least twice kAheadPages is
// read in batches of half of it, into its two halves in turn: the log I/O
// program reads the next batch straight into one half while the reader
// takes the records of the other, with neither a copy nor a wait for the
// read (at 1 MiB a batch the copy took close to half the read's time,
// with the reader waiting).  A smaller ring is one batch, so that the
// hand-offs stay few (halves of the default ring of 17, batches of 8
// pages, made the scan a quarter slower), and the program reads the
// front of the next one ahead into pages of its own.
u32 scanBatchPages(u32 ring) { return ring >= 2 * kAheadPages ? ring / 2 : ring; }
// The buffer page where the batch after one of count pages at target
// goes: the other half of the ring; 0 when the two would overlap.
u32 otherHalf(u32 target, u32 count, u32 ring) {
  if (count == 0) return 0;
  if (target == vklpREAD_PAGES) return 2 * count <= ring ? vklpREAD_PAGES + count : 0;
  const bool second = target >= vklpREAD_PAGES + count && target - vklpREAD_PAGES <= ring &&
                      count <= ring - (target - vklpREAD_PAGES);
  return second ? vklpREAD_PAGES : 0;
}

// Page classes of CheckPage.
enum PageClass : u32 { kFull = 0, kPartial = 1, kOutside = 2, kDamaged = 3 };

// Data-area end: a cursor that reaches it steps over the checksum and the
// next page's header.
constexpr u32 kDataEnd = vklpPAGE_HEADER + vklpPAGE_DATA;  // 4092
constexpr u32 kPageStep = vklpPAGE_TRAILER + vklpPAGE_HEADER;  // 18

// One record being read (on the reader's stack).  The header is staged in
// the caller's 20-byte area; the data go to the caller's buffer as far as
// it holds them, the rest is consumed from the pages all the same.
struct LogReadRequest {
  u8* Buffer;
  u8* WritePos;
  u8* DataStart;
  u8* Staging;
  u8* StagingStart;
  u32 HeaderMissing;  // starts at 20
  u32 DataToCome;
  u32 Incomplete;     // starts at 1
  u32 SpaceLeft;      // starts at the buffer length
  u32 VerifyStart;    // the first page taken must have a record start at the cursor
  u32 Truncated;
};

// XOR of all 1024 words: 0 for a sealed page.  Folded sixteen bytes at a
// time into four independent lanes (the halves of each 64-bit lane are
// then the two word lanes), so the test of every page read costs little
// against the read itself: the page is tested once more after the read
// has just brought it into the cache.  Each lane is loaded on its own:
// one copy of all four goes through the stack first (twice the time).
u32 pageFold(const LogPage* page) {
  typedef std::uint64_t Lanes __attribute__((vector_size(16)));
  Lanes a{}, b{}, c{}, d{};
  const u8* p = reinterpret_cast<const u8*>(page);
  for (u32 i = 0; i < vklpPAGE_SIZE; i += 4 * sizeof(Lanes)) {
    Lanes w0, w1, w2, w3;
    memcpy(&w0, p + i, sizeof w0);
    memcpy(&w1, p + i + sizeof(Lanes), sizeof w1);
    memcpy(&w2, p + i + 2 * sizeof(Lanes), sizeof w2);
    memcpy(&w3, p + i + 3 * sizeof(Lanes), sizeof w3);
    a ^= w0;
    b ^= w1;
    c ^= w2;
    d ^= w3;
  }
  a ^= b ^ c ^ d;
  const std::uint64_t fold = a[0] ^ a[1];
  return static_cast<u32>(fold) ^ static_cast<u32>(fold >> 32);
}

// The LSN of the data byte before lsn: the one before it in its page, or
// the last of the page before when lsn is a page's first data byte.  The
// log's very first byte has none and stands for itself, as in a new log.
u64 lastByteBefore(u64 lsn) {
  if (lsn % vklpPAGE_SIZE != vklpPAGE_HEADER) return lsn - 1;
  return lsn < vklpPAGE_SIZE ? lsn : lsn - (vklpPAGE_HEADER + vklpPAGE_TRAILER + 1);
}

bool IsLSNInBuffer(const LogPage* page, u64 lsn) {
  if (page->BytesUsed == 0) return false;
  const u64 last = vklpLsnValue(page->PageLsn);
  return last - (page->BytesUsed - 1u) <= lsn && lsn <= last;
}

// A page as the page reader leaves it in the buffer: not being written,
// stale (the reader's copy, not the writer's).
void markRead(LogPage* page) {
  page->Flags = static_cast<u8>((page->Flags & ~vklpPAGE_FULL) | vklpPAGE_STALE);
}

void markStaleEmpty(LogPage* page) {
  memset(page, 0, sizeof *page);
  page->Flags = vklpPAGE_STALE;
}

// First-failure record of the reader (function 0x53) with one dump.
void recordReader(u32 probe, u32 rc, const char* name, const void* area, u16 length) {
  DumpChain* chain = nullptr;
  if (name != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, name, area, length);
  vklperrDump(fn11::vklpgrlg, probe, rc, chain);
}

// ---------------------------------------------------------------------------
// Reports of the page reader (function 0x30).
// ---------------------------------------------------------------------------

void ReportReadError(u32 probe, u32 rc, const vklpExtentHandle* extent) {
  XTR_FUNCTION(fn11::ReportReadError);
  DumpChain* chain = nullptr;
  if (extent != nullptr)
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "vklt_alert_errlog_data", extent, sizeof *extent);
  vklperrDump(fn11::vklpgarl, probe, rc, chain);
}

void ReportBadPage(u32 probe, u32 probe2, u32 rc, const vklpExtentHandle* extent,
                   const LogPage* page) {
  XTR_FUNCTION(fn11::ReportBadPage);
  ReportReadError(probe, rc, extent);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad page", page, sizeof *page);
  xcsPDCR(fn11::vklpgarl, probe2, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(xecF_E_UNEXPECTED_RC), chain, 0);
}

// ---------------------------------------------------------------------------
// Taking a record's bytes from a page.
// ---------------------------------------------------------------------------

// fold, when given, is the page's fold taken as it was read.
u32 CheckPage(const VKLPDBCB* cb, const LogPage* page, u64 high, u64 low,
              const u32* fold = nullptr) {
  XTR_FUNCTION(fn11::CheckPage);
  if ((cb->Flags & vklpCB_PAGE_CHECK) && (fold != nullptr ? *fold : pageFold(page)) != 0)
    XTR_RETURN(kDamaged);
  const u64 lsn = vklpLsnValue(page->PageLsn);
  if (page->BytesUsed == 0 || page->BytesUsed > vklpPAGE_DATA || lsn < low || lsn >= high)
    XTR_RETURN(kOutside);
  XTR_RETURN(page->BytesUsed == vklpPAGE_DATA ? kFull : kPartial);
}

// Whether the records of a page, followed from its first record header,
// break off before the bytes it claims: no record header where one must
// begin.  That is a torn write whose page still passed the checksum, an XOR
// of words: the new header and the bytes before the tear over what the
// slot held before, which in TripleWrite and DoubleWrite is the version
// before the one in the other slot, two writes back, and zeros past its
// end.  (A record that runs past the page's bytes is not judged here: the
// scan cuts it as a partly written record.)
bool recordsBreakOff(const LogPage* page) {
  const u32 used = page->BytesUsed;
  u32 at = page->FirstRecordOffset;
  if (at == 0 || used > vklpPAGE_DATA) return false;  // no record begins here
  const u32 end = vklpPAGE_HEADER + used;
  if (at < vklpPAGE_HEADER || at >= end) return true;
  const u8* base = reinterpret_cast<const u8*>(page);
  while (end - at >= vklpRECORD_HEADER) {
    u32 length;
    memcpy(&length, base + at, sizeof length);
    if (length < vklpRECORD_HEADER || memcmp(base + at + 4, "HLRH", 4) != 0) return true;
    if (length >= end - at) return false;
    at += length;
  }
  return false;
}

// Takes the bytes of the record from page, from *cursor on; *cursor moves
// past them and *lastTaken is the LSN of the last byte taken.
u32 BuildRecord(LogPage* page, u64* cursor, u64* lastTaken, LogReadRequest* r) {
  XTR_FUNCTION(fn11::BuildRecord);
  const u32 used = page->BytesUsed;
  const u64 pageLsn = vklpLsnValue(page->PageLsn);
  const u64 first = pageLsn - (used - 1u);
  u8* const base = reinterpret_cast<u8*>(page);
  u32 source = vklpPAGE_HEADER + static_cast<u32>(*cursor - first);

  if (r->VerifyStart) {
    // A random read must start at a record: walk the headers of the
    // records that begin in this page.
    bool found = false;
    u32 at = page->FirstRecordOffset;
    if (at != 0) {
      u32 left = used + vklpPAGE_HEADER - at;
      for (;;) {
        if (at == source) {
          found = true;
          break;
        }
        if (left < 4) break;
        u32 length;
        memcpy(&length, base + at, 4);
        if (length == 0 || length > left) break;
        at += length;
        left -= length;
      }
    }
    if (!found) {
      const LSN at8 = vklpMakeLsn(*cursor);
      recordReader(0x78, hrcE_VKLP_BADLSN, "LSN", &at8, sizeof at8);
      XTR_RETURN(hrcE_VKLP_BADLSN);
    }
    r->VerifyStart = 0;
  }

  u32 available = static_cast<u32>(pageLsn - *cursor + 1);
  u32 taken = 0;
  while (r->HeaderMissing > 0 && available > 0) {
    const u32 n = std::min(available, r->HeaderMissing);
    memcpy(r->Staging, base + source, n);
    r->Staging += n;
    source += n;
    available -= n;
    taken += n;
    r->HeaderMissing -= n;
    if (r->HeaderMissing == 0) {
      u32 length;
      memcpy(&length, r->StagingStart, 4);
      if (length < 20 || memcmp(r->StagingStart + 4, "HLRH", 4) != 0) {
        // Not a record header: what follows is no record of this log.
        recordReader(0x79, hrcE_VKLP_BADLSN, "Record header", r->StagingStart, 20);
        XTR_RETURN(hrcE_VKLP_BADLSN);
      }
      r->DataToCome = length - 20;
      memcpy(r->StagingStart, &r->DataToCome, 4);
      if (r->SpaceLeft < r->DataToCome) r->Truncated = 1;
      r->WritePos = r->DataStart = r->Buffer;
    }
  }
  if (r->HeaderMissing == 0) {
    const u32 take = std::min(available, r->DataToCome);
    const u32 copy = std::min(take, r->SpaceLeft);
    if (copy > 0) memcpy(r->WritePos, base + source, copy);
    r->SpaceLeft -= copy;
    r->WritePos += copy;
    source += take;
    taken += take;
    r->DataToCome -= take;
  }
  if (r->HeaderMissing == 0 && r->DataToCome == 0) r->Incomplete = 0;

  u32 consumed = taken;
  u32 step = 1;
  if (source == kDataEnd) {
    consumed += kPageStep;
    step = 19;
  }
  *cursor += consumed;
  *lastTaken = *cursor - step;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Requests to the log I/O program.
// ---------------------------------------------------------------------------

u32 StartRead(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::StartRead);
  xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock);
  if (io.rc() != 0) XTR_RETURN(io.rc());
  XTR_RETURN(vklpgpst(cb, vklpREQUEST_READ));
}

// Sets the read request: count pages from lsn into the log buffer at target.
void setReadRequest(VKLPDBCB* cb, u64 lsn, u32 count, u32 target) {
  cb->ReadRequest.ReadLsn = vklpMakeLsn(lsn);
  cb->ReadRequest.PageCount = count;
  cb->ReadRequest.TargetPage = target;
  cb->ReadRequest.ValidPages = 0;
}

// Records that a record could not be built: the request, the read pages
// and the write pages.
void documentBadLsn(VKLPDBCB* cb, const LogReadRequest* r) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Read request", &cb->ReadRequest, sizeof cb->ReadRequest);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "LogReadRequest", r, sizeof *r);
  vklperrDump(fn11::vklpgrlg, 0x8c, hrcE_VKLP_BADLSN, chain);
  chain = nullptr;
  const u32 ring = vklpBufferPageCount(cb);
  LogPage* const buffer = vklpLogBuffer(cb, ring + vklpREAD_PAGES);
  if (buffer == nullptr) return;
  for (u32 i = 0; i < vklpREAD_PAGES; ++i)
    xcsBuildDumpPtr(&chain, i == 0 ? xcsDUMP_START : xcsDUMP_APPEND, "Read page", buffer + i,
                    vklpPAGE_SIZE);
  vklperrDump(fn11::vklpgrlg, 0x8f, hrcE_VKLP_BADLSN, chain);
  // The write pages, up to ten a record.
  for (u32 probe = 0x90, i = 0; probe <= 0x93 && i < ring; ++probe) {
    chain = nullptr;
    for (u32 k = 0; k < 10 && i < ring; ++k, ++i)
      xcsBuildDumpPtr(&chain, k == 0 ? xcsDUMP_START : xcsDUMP_APPEND, "Write page",
                      buffer + vklpREAD_PAGES + i, vklpPAGE_SIZE);
    vklperrDump(fn11::vklpgrlg, probe, hrcE_VKLP_BADLSN, chain);
  }
}

// ---------------------------------------------------------------------------
// Normal reading.
// ---------------------------------------------------------------------------

// Takes the record's bytes from whichever of the given pages hold the
// cursor, in order; true when any did.
u32 buildFrom(VKLPDBCB* cb, u32 first, u32 count, u64* cursor, u64* lastTaken,
              LogReadRequest* r, bool* found) {
  for (u32 i = first; i < first + count && r->Incomplete; ++i) {
    LogPage* page = needPage(cb, i);
    if (page == nullptr) return hrcE_VKLP_BADLOG;
    if (!IsLSNInBuffer(page, *cursor)) continue;
    const u32 rc = BuildRecord(page, cursor, lastTaken, r);
    if (rc != 0) return rc;
    *found = true;
  }
  return 0;
}

u32 RandomRead(VKLPDBCB* cb, LogReadRequest* r, u64* cursor, u64* lastTaken) {
  XTR_FUNCTION(fn11::RandomRead);
  r->VerifyStart = 1;
  const u32 ring = vklpBufferPageCount(cb);
  if (ring == 0) XTR_RETURN(vklpDamaged(cb, fn11::RandomRead, "BufferPages", cb->BufferPages));
  // The random-read pages are the buffer's first four: the control
  // block's word for their place is never another.
  if (cb->FirstReadPage != 0) {
    XTR_RETURN(vklpDamaged(cb, fn11::RandomRead, "FirstReadPage", cb->FirstReadPage));
  }
  while (r->Incomplete) {
    u64 hardened;
    {
      xcsGuard<vklpPlainLock> lsnState(cb, cb->LsnStateLock);
      if (lsnState.rc() != 0) XTR_RETURN(lsnState.rc());
      hardened = vklpLsnValue(cb->Written);
    }
    bool found = false;
    // A new log's hardened LSN is its first LSN (14) before anything is
    // written, so the first record starts at it, not above it: it is looked
    // for in the write pages too (a miss there falls back to the disk).
    if (*cursor >= hardened) {
      // Not on disk yet: the write pages, oldest first.
      const u32 fill = cb->FillCursor;
      for (u32 k = 0; k < ring && r->Incomplete; ++k) {
        const u32 i = (fill + 1 + k) % ring;
        xcsGuard<vklpPlainLock> page(cb, cb->PageLocks[i]);
        if (page.rc() != 0) XTR_RETURN(page.rc());
        LogPage* p = needPage(cb, vklpREAD_PAGES + i);
        if (p == nullptr) XTR_RETURN(hrcE_VKLP_BADLOG);
        if (!IsLSNInBuffer(p, *cursor)) continue;
        const u32 rc = BuildRecord(p, cursor, lastTaken, r);
        if (rc == hrcE_VKLP_BADLSN) documentBadLsn(cb, r);
        if (rc != 0) XTR_RETURN(rc);
        found = true;
      }
    }
    if (!r->Incomplete || found) continue;

    xcsGuard<vklpPlainLock> readPages(cb, cb->ReadPageLock);
    if (readPages.rc() != 0) XTR_RETURN(readPages.rc());
    // The read pages are a cache: after a dead holder they are emptied.
    if (readPages.kind().ownerDied()) {
      for (u32 i = 0; i < vklpREAD_PAGES; ++i) {
        LogPage* page = needPage(cb, i);
        if (page == nullptr) XTR_RETURN(hrcE_VKLP_BADLOG);
        memset(page, 0, vklpPAGE_SIZE);
      }
    }
    u32 rc = buildFrom(cb, 0, vklpREAD_PAGES, cursor, lastTaken, r, &found);
    if (rc == 0 && !found) {
      const u32 pages =
          r->HeaderMissing > 0
              ? 1
              : std::min<u32>(vklpREAD_PAGES, (r->DataToCome + vklpPAGE_DATA - 1) / vklpPAGE_DATA);
      setReadRequest(cb, *cursor, std::max<u32>(pages, 1), 0);
      rc = StartRead(cb);
      // The pages the program says it read lie in the four read pages.
      const u32 valid = std::min<u32>(cb->ReadRequest.ValidPages, vklpREAD_PAGES);
      if (rc == 0) rc = buildFrom(cb, 0, valid, cursor, lastTaken, r, &found);
      if (rc == 0 && !found) rc = hrcE_VKLP_BADLSN;
    }
    if (rc == hrcE_VKLP_BADLSN) documentBadLsn(cb, r);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The recovery scan.
// ---------------------------------------------------------------------------

u32 SetNextAndTail(VKLPDBCB* cb, u64 next, u64 last) {
  XTR_FUNCTION(fn11::SetNextAndTail);
  // Only the recovery scan moves the end this way, record by record, and
  // while it runs nobody else reads or moves the control file's end, the
  // end-of-log position or the hardened LSN: one user is attached,
  // nothing is written, and the log I/O program works only on this
  // reader's own requests (whose post and wait order the stores).  So the
  // update takes no lock; the bounds check of every read still does.
  HLFH& l = cb->Lfh;
  l.Next = vklpMakeLsn(next);
  l.Last = vklpMakeLsn(last);
  u64 base = vklpLsnValue(l.Base);
  u32 slot = 0;
  u32 pages = l.ExtentPages;
  u32 count = 0;
  if (vklpExtentCount(cb, l, fn11::SetNextAndTail, &count) != 0) XTR_RETURN(hrcE_VKLP_BADLOG);
  if (!isCircular(cb)) {
    while (slot < count && l.Extents[slot] != l.OldestExtent) ++slot;
    const auto* x = slot < count ? vklpListed(cb, slot) : nullptr;
    if (x != nullptr) {
      base = vklpLsnValue(x->Header.FirstLsn);
      pages = x->Header.Pages;
    }
  }
  if (pages == 0 || pages > vklpMAX_EXTENT_PAGES) {
    XTR_RETURN(vklpDamaged(cb, fn11::SetNextAndTail, "Extent pages", pages));
  }
  const u64 span = slot < count ? u64{pages} * (count - slot) : 0;
  if (span == 0 || next < base) XTR_RETURN(hrcE_VKLP_BADLOG);
  // Counted in pages (the extents hold whole pages), in 32 bits while the
  // log is shorter than 16 TiB: this runs for every record of the scan.
  const u64 page = (next - base) >> 12;
  u32 at;
  if (page <= 0xFFFFFFFFu && span <= 0xFFFFFFFFu) {
    at = static_cast<u32>(page) % static_cast<u32>(span);
  } else {
    at = static_cast<u32>(page % span);
  }
  cb->EndExtentIndex = slot + at / pages;
  cb->EndPage = at % pages;
  cb->Hardened = cb->Written = vklpMakeLsn(last);
  // A cut hands LSNs out again: no committer waits for one above the end.
  cb->DurableTarget = cb->Hardened;
  XTR_RETURN(0);
}

// Rewrites buffer page 4 (ring page 0) through the page writer, as a
// rewrite of the tail page: once with tailState and partial tail pending,
// which puts it in the slot after its own, once more for its own slot.
u32 rewriteCutPage(VKLPDBCB* cb) {
  xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock);
  if (io.rc() != 0) return io.rc();
  LogPage* const tail = needPage(cb, vklpREAD_PAGES);
  if (tail == nullptr) return hrcE_VKLP_BADLOG;
  const LSN target = tail->PageLsn;
  for (int pass = 0; pass < 2; ++pass) {
    {
      xcsGuard<vklpPlainLock> state(cb, cb->ControlStateLock);
      if (state.rc() != 0) return state.rc();
      // DoubleWrite writes the page after its own slot while partial tail
      // pending is set and at its own slot once it is clear; the other two
      // modes go by the tail-page state.
      if (pass == 0)
        cb->Flags |= vklpCB_PARTIAL_TAIL;
      else
        cb->Flags &= ~vklpCB_PARTIAL_TAIL;
      cb->TailPageState = pass == 0 ? 2 : 1;
    }
    {
      xcsGuard<vklpPlainLock> lsnState(cb, cb->LsnStateLock);
      if (lsnState.rc() != 0) return lsnState.rc();
      cb->WriteTarget = target;
      cb->Hardened = cb->Written = LSN{};
      vklpPublishHardened(cb, cb->Hardened);
    }
    cb->WriteCursor = 0;
    cb->FillCursor = 1;
    tail->Flags &= static_cast<u8>(~vklpPAGE_STALE);
    const u32 rc = vklpgpst(cb, vklpREQUEST_WRITE);
    if (rc != 0) return rc;
  }
  return 0;
}

// A cut that left the log's first page empty: there is nothing to write
// (a page of no bytes goes nowhere), so the record's front stays in the
// page's slot until the first write after recovery, which goes there
// (the writer is told no version of the page is on disk): never to the
// slot after it, which would leave the front in place of a newer version.
u32 forgetTailPage(VKLPDBCB* cb) {
  xcsGuard<vklpPlainLock> state(cb, cb->ControlStateLock);
  if (state.rc() != 0) return state.rc();
  cb->Flags &= ~vklpCB_PARTIAL_TAIL;
  cb->TailPageState = 0;
  return 0;
}

// The end of the log was reached: the write pages become the writer's
// ring again, with the tail page read back into its first page.
u32 takeTailPage(VKLPDBCB* cb, u64 readLsn) {
  const u32 ring = vklpBufferPageCount(cb);
  LogPage* const buffer = vklpLogBuffer(cb, ring + vklpREAD_PAGES);
  if (ring == 0 || buffer == nullptr) {
    return vklpDamaged(cb, fn11::ReadOnly, "BufferPages", cb->BufferPages);
  }
  for (u32 i = 0; i < ring; ++i) markStaleEmpty(buffer + vklpREAD_PAGES + i);
  // What recovery read into the random-read pages may hold bytes that are
  // about to be cut and written again under the same LSNs.
  memset(buffer, 0, vklpREAD_PAGES * vklpPAGE_SIZE);
  setReadRequest(cb, readLsn, 1, vklpREAD_PAGES);
  cb->Flags &= ~vklpCB_RECOVERY_SCAN;
  u32 rc = StartRead(cb);
  cb->Flags |= vklpCB_RECOVERY_SCAN;
  LogPage* tail = buffer + vklpREAD_PAGES;
  cb->FillCursor = cb->WriteCursor = 0;
  if (rc == hrcE_VKLP_BADLSN) {
    markStaleEmpty(tail);
    cb->TailPageState = 0;
    return 0;
  }
  if (rc != 0) return rc;
  if (tail->BytesUsed == vklpPAGE_DATA) {
    cb->TailPageState = 0;
    return 0;
  }
  tail->Flags = 0;
  if (cb->Flags & vklpCB_OWN_POSITION) {
    cb->Flags |= vklpCB_PARTIAL_TAIL;
    cb->TailPageState = 1;
  } else {
    cb->TailPageState = 2;
  }
  return 0;
}

// Whether a page of the recovery scan holds the end of the log: a partial
// page (only the tail page is written partial), or the last page the
// reader found before the end.
bool endsTheLog(const VKLPDBCB* cb, const LogPage* page) {
  return page->BytesUsed < vklpPAGE_DATA ||
         (cb->ReadRequest.PagesLeft == 1 && (cb->Flags & vklpCB_READER_AT_END));
}

u32 ReadOnly(VKLPDBCB* cb, LogReadRequest* r, u64* cursor, u64* lastTaken) {
  XTR_FUNCTION(fn11::ReadOnly);
  vklpReadRequest& q = cb->ReadRequest;
  const u64 recordStart = *cursor;
  if (!(cb->Flags & vklpCB_RECOVERY_READING)) {
    q.ScanPosition = vklpMakeLsn(*cursor);
    xcsGuard<vklpPlainLock> state(cb, cb->ControlStateLock);
    if (state.rc() != 0) XTR_RETURN(state.rc());
    // The end starts where the scan starts: next LSN the scan's start,
    // last LSN the byte before it; every complete record moves it on.
    // (Not at the head: when nothing follows a restart point above the
    // head, the records between the two would be cut off the log.  Nor
    // with the start as the last LSN: that is one byte past the end, where
    // the tail page is not found, the write pages stay empty and the next
    // record goes into a new page claiming LSNs inside the old one.)
    cb->Lfh.Next = vklpMakeLsn(*cursor);
    cb->Lfh.Last = vklpMakeLsn(lastByteBefore(*cursor));
  }
  // A batch is half the write-page ring, read into its halves in turn,
  // or the whole of a smaller ring (scanBatchPages); the log I/O program
  // reads the next one ahead meanwhile (ReadAhead).
  const auto nextBatch = [&]() -> u32 {
    const u64 at = vklpLsnValue(q.ScanPosition);
    const u32 ring = vklpBufferPageCount(cb);
    const u32 count = scanBatchPages(ring);
    const u32 other = otherHalf(q.TargetPage, count, ring);
    const u32 target = other != 0 ? other : vklpREAD_PAGES;
    setReadRequest(cb, at, count, target);
    const u32 rc = StartRead(cb);
    if (rc != 0) return rc;
    q.PagesLeft = q.ValidPages;
    q.CurrentPage = target;
    q.ScanPosition = vklpMakeLsn(at + u64{q.ValidPages} * vklpPAGE_SIZE);
    // A batch of nothing that did not find the end cannot move on.
    if (q.ValidPages == 0) cb->Flags |= vklpCB_READER_AT_END;
    return 0;
  };
  bool tookAny = false;
  while (r->Incomplete && !(cb->Flags & vklpCB_SCAN_AT_END)) {
    if (q.PagesLeft == 0) {
      if (cb->Flags & vklpCB_READER_AT_END) {
        cb->Flags |= vklpCB_SCAN_AT_END;
        break;
      }
      const u32 rc = nextBatch();
      if (rc != 0) XTR_RETURN(rc);
      continue;
    }
    // The batch's page, where the control block says it is: only a page
    // of the buffer is taken.
    LogPage* page = needPage(cb, q.CurrentPage);
    if (page == nullptr) XTR_RETURN(hrcE_VKLP_BADLOG);
    if (IsLSNInBuffer(page, *cursor)) {
      const u32 rc = BuildRecord(page, cursor, lastTaken, r);
      bool atEnd = rc == hrcE_VKLP_BADLSN && endsTheLog(cb, page);
      if (rc == hrcE_VKLP_BADLSN && !atEnd && q.PagesLeft == 1 &&
          !(cb->Flags & vklpCB_READER_AT_END)) {
        // The last page of its batch, and the page reader has not looked
        // past it yet: the next batch tells whether the log ends here.
        const u32 read = nextBatch();
        if (read != 0) XTR_RETURN(read);
        atEnd = q.ValidPages == 0;
      }
      if (atEnd) {
        // No record header where one must begin, in the page that holds
        // the end: a torn write whose page still passed the checksum (an
        // XOR of words cannot see every tear) and had no whole copy in the
        // other slot (judgeRecovery).  The bytes from here on were never
        // acknowledged: they are cut like a partly written record.
        tookAny = true;
        cb->Flags |= vklpCB_SCAN_AT_END;
        break;
      }
      if (rc != 0) XTR_RETURN(rc);
      tookAny = true;
    } else if (*cursor <= vklpLsnValue(page->PageLsn)) {
      // The cursor lies before the page's bytes: the stream has a hole.
      recordReader(0x7a, hrcE_VKLP_BADLSN, "Page", page, vklpPAGE_SIZE);
      XTR_RETURN(hrcE_VKLP_BADLSN);
    }
    if (*cursor > vklpLsnValue(page->PageLsn)) {
      ++q.CurrentPage;
      --q.PagesLeft;
    }
  }

  if (!r->Incomplete) {
    XTR_RETURN(SetNextAndTail(cb, *cursor, *lastTaken));
  }
  // The end: the tail page is the one of the last complete record, or the
  // one where the incomplete record begins.
  u64 last, next;
  {
    xcsGuard<vklpPlainLock> state(cb, cb->ControlStateLock);
    if (state.rc() != 0) XTR_RETURN(state.rc());
    last = vklpLsnValue(cb->Lfh.Last);
    next = vklpLsnValue(cb->Lfh.Next);
  }
  // A record to cut that begins its page leaves nothing of the log in
  // that page: the tail is the full page before it, as when nothing was
  // taken, and the tail's read erases the record's pages after it.  (Cut
  // to no bytes, the page would not be written at all: its slot kept the
  // record's front, a full one taken for data by a later recovery, while
  // the writer, told that slot held the newest version, put the next one
  // in the slot after it.)  The log's first page has none before it
  // (forgetTailPage).
  const bool beginsPage =
      tookAny && recordStart % vklpPAGE_SIZE == vklpPAGE_HEADER && recordStart >= vklpPAGE_SIZE;
  if (beginsPage) tookAny = false;
  u32 rc = takeTailPage(cb, tookAny ? recordStart : last);
  if (rc != 0) XTR_RETURN(rc);
  *cursor = 0;
  if (!tookAny) {
    // The end-of-log position follows the end also when no record came
    // after the scan's start: else the first page written after recovery
    // would go wherever the position was left at the start.
    rc = SetNextAndTail(cb, next, last);
    XTR_RETURN(rc != 0 ? rc : hrcE_VKLP_LASTLOG);
  }

  // Only part of the record was written: cut it off the tail page and
  // write the page to both of its slots, so that it is gone on disk.
  LogPage* tail = needPage(cb, vklpREAD_PAGES);
  LogPage* const after = needPage(cb, vklpREAD_PAGES + 1);
  if (tail == nullptr || after == nullptr) XTR_RETURN(hrcE_VKLP_BADLOG);
  const u64 pageLsn = vklpLsnValue(tail->PageLsn);
  if (tail->BytesUsed == 0 || recordStart > pageLsn ||
      recordStart < pageLsn - (tail->BytesUsed - 1u)) {
    recordReader(0x7b, hrcE_VKLP_BADLOG, "Tail page", tail, vklpPAGE_SIZE);
    XTR_RETURN(hrcE_VKLP_BADLOG);
  }
  const u32 n = static_cast<u32>(pageLsn - recordStart + 1);
  tail->PageLsn = vklpMakeLsn(pageLsn - n);
  tail->BytesUsed = static_cast<u16>(tail->BytesUsed - n);
  if (tail->BytesUsed + vklpPAGE_HEADER == tail->FirstRecordOffset) tail->FirstRecordOffset = 0;
  tail->Flags = 0;
  const u64 newLast = pageLsn - n;
  rc = SetNextAndTail(cb, newLast + 1, newLast);
  if (rc == 0) rc = tail->BytesUsed > 0 ? rewriteCutPage(cb) : forgetTailPage(cb);
  cb->WriteCursor = cb->FillCursor = 0;
  if (tail->BytesUsed > 0) tail->Flags &= static_cast<u8>(~vklpPAGE_STALE);
  markStaleEmpty(after);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(hrcE_VKLP_LASTLOG);
}

// ---------------------------------------------------------------------------
// The page reader.
// ---------------------------------------------------------------------------

// Where the page reader reads: the extents of the active set, or the one
// spare extent below it.
struct Place {
  vklpExtentHandle* extent = nullptr;
  u32 slot = 0;  // in the active set
  u32 page = 0;
  bool beyond = false;  // past the last extent
};

class PageSource {
 public:
  PageSource(VKLPDBCB* cb, vklpExtentHandle* spare) : cb_(cb), spare_(spare) {}

  Place at(u64 offset) const {
    Place p;
    if (spare_ != nullptr) {
      p.extent = spare_;
      p.page = static_cast<u32>(offset / vklpPAGE_SIZE);
      p.beyond = p.page >= spare_->Header.Pages;
      return p;
    }
    const u64 bytes = extentBytes(cb_);
    const u32 count = std::min<u32>(cb_->Lfh.ExtentCount, vklpMAX_EXTENTS);
    const u64 span = bytes * count;
    if (span == 0) {
      p.beyond = true;
      return p;
    }
    if (offset >= span) {
      if (!isCircular(cb_)) {
        p.beyond = true;
        return p;
      }
      offset %= span;
    }
    p.slot = static_cast<u32>(offset / bytes);
    p.page = static_cast<u32>((offset % bytes) / vklpPAGE_SIZE);
    p.extent = vklpListed(cb_, p.slot);
    p.beyond = p.extent == nullptr;
    return p;
  }
  // The slot after p, where the page writer puts the other copy of a tail
  // page; the last page of the last extent has none but itself.
  Place following(Place p) const {
    const u32 pages = spare_ != nullptr ? spare_->Header.Pages : cb_->Lfh.ExtentPages;
    if (p.page + 1 < pages) {
      ++p.page;
      return p;
    }
    if (spare_ == nullptr && p.slot + 1 < cb_->Lfh.ExtentCount) {
      Place q;
      q.slot = p.slot + 1;
      q.extent = vklpListed(cb_, q.slot);
      q.beyond = q.extent == nullptr;
      return q;
    }
    return p;
  }
  bool spare() const { return spare_ != nullptr; }
  u32 pagesLeftInExtent(const Place& p) const {
    const u32 pages = spare_ != nullptr ? spare_->Header.Pages : cb_->Lfh.ExtentPages;
    return pages - p.page;
  }

 private:
  VKLPDBCB* cb_;
  vklpExtentHandle* spare_;
};

// An extent descriptor that is not one of this program's own files.
u32 badDescriptor(const Place& p) {
  return vklpDamaged(vklpControlBlockOf(vklz_krcbp, 0), fn11::vklpgarl, "Extent descriptor",
                     static_cast<u32>(p.extent->File.Descriptor));
}

// Reads count pages at p into dest; *got is the number of whole pages.
// End of file is not a failure: *eof tells.  A quiet read (the read-ahead)
// leaves a failure to the request that reads the pages again.
u32 readPages(const Place& p, u32 count, LogPage* dest, u32* got, bool* eof, bool quiet = false) {
  *got = 0;
  *eof = false;
  // The extent's handle lies in shared memory: only one of this program's
  // own files is read.
  const int fd = vklpDescriptor(&p.extent->File);
  if (fd < 0) return badDescriptor(p);
  u32 position = 0;
  u32 rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + p.page * vklpPAGE_SIZE), 0, &position);
  if (rc != 0) {
    if (!quiet) ReportReadError(0x0c, rc, p.extent);
    return xecSTOP_ALL;
  }
  u32 bytes = 0;
  rc = vkloread(fd, dest, count * vklpPAGE_SIZE, &bytes);
  if (rc == hrcE_VKLO_EOF) {
    *eof = true;
    rc = 0;
  }
  if (rc != 0) {
    if (!quiet) ReportReadError(0x0d, rc, p.extent);
    return xecSTOP_ALL;
  }
  *got = bytes / vklpPAGE_SIZE;
  if (*got < count) *eof = true;
  return 0;
}

// Pages read in one batch, with where each came from and, when pages are
// checked, the XOR fold of each as it was read.
struct Batch {
  u32 read = 0;
  u32 judged = 0;  // leading full pages already judged (read ahead)
  bool eof = false;
  bool folded = false;
  Place places[vklpMAX_BUFFER_PAGES + vklpREAD_PAGES];
  u32 folds[vklpMAX_BUFFER_PAGES + vklpREAD_PAGES];
};

// Pages read and folded at a time: the fold of a chunk runs while the
// read has just left it in this core's cache, not after a whole batch has
// pushed it out to the shared cache or memory.
constexpr u32 kFoldChunk = 32;

// Reads count more pages of the batch b, from offset on, into dest (the
// batch's first page) after those it holds, one read per extent (per
// chunk when pages are checked), until the count, the end of the log's
// extents or the end of an extent file.
u32 readMore(const PageSource& source, u64 offset, u32 count, LogPage* dest, Batch* b, bool quiet) {
  Place p = source.at(offset);
  while (count > 0 && !p.beyond && !b->eof) {
    u32 n = std::min(count, source.pagesLeftInExtent(p));
    if (b->folded) n = std::min(n, kFoldChunk);
    u32 got = 0;
    const u32 rc = readPages(p, n, dest + b->read, &got, &b->eof, quiet);
    if (rc != 0) return rc;
    for (u32 i = 0; i < got; ++i) {
      b->places[b->read + i] = p;
      b->places[b->read + i].page += i;
      if (b->folded) b->folds[b->read + i] = pageFold(dest + b->read + i);
    }
    b->read += got;
    count -= got;
    offset += u64{got} * vklpPAGE_SIZE;
    if (!b->eof && count > 0) p = source.at(offset);
  }
  return 0;
}

// Reads a batch of count pages from offset on into dest.
u32 readBatch(const VKLPDBCB* cb, const PageSource& source, u64 offset, u32 count, LogPage* dest,
              Batch* b, bool quiet) {
  b->read = 0;
  b->judged = 0;
  b->eof = false;
  b->folded = (cb->Flags & vklpCB_PAGE_CHECK) != 0;
  return readMore(source, offset, count, dest, b, quiet);
}

// After answering a batch of the recovery scan whose pages were all full
// and did not meet the end, the log I/O program reads the next batch at
// once: into the other half of the ring, where the reader will ask for it
// (a ring in halves), else its first kAheadPages pages into pages of its
// own.  Meanwhile the reader works through this batch: it asks for a
// batch only once it has used up the one before, and until it asks again
// it reads nothing but this batch and writes no page (it ends the scan
// only at a page that told the program the log ends there).  The next
// request is served from what was read ahead (in place, or copied into
// the ring) when it asks for exactly that batch; any other request reads
// its pages again, so nothing written in between is missed.  This state
// is the program's own (only the program runs the page reader), and its
// loop's thread's; its pages are let go once the scan has met the end.
struct ReadAhead {
  bool armed = false;  // the last answer qualifies: the next batch is known
  bool held = false;   // the front of the next batch is read
  bool inPlace = false;  // into the ring at target, not into pages
  u64 lsn = 0;         // the request it answers
  u32 count = 0;       // the request's pages; batch.read of them held
  u32 target = 0;
  u64 offset = 0;      // where it was read, from the base
  u64 low = 0;         // the LSN range of its first page starts here
  Batch batch;
  std::unique_ptr<LogPage[]> pages;  // batch.read pages when held, not in place
  u32 room = 0;                      // pages allocated
};
thread_local ReadAhead ahead;

// Writes a repaired page back to its own slot, on disk when it returns
// unless the caller syncs its writes itself (sync false).
u32 rewritePage(const Place& p, const LogPage* page, bool sync = true) {
  const int fd = vklpDescriptor(&p.extent->File);
  if (fd < 0) return badDescriptor(p);
  u32 position = 0, written = 0;
  u32 rc = vkloseek(fd, static_cast<i32>(vklpEXTENT_HEADER + p.page * vklpPAGE_SIZE), 0, &position);
  if (rc != 0) {
    ReportReadError(0x0e, rc, p.extent);
    return xecSTOP_ALL;
  }
  rc = vklowrite(fd, page, vklpPAGE_SIZE, &written);
  if (rc == 0 && written == vklpPAGE_SIZE && sync && fdatasync(fd) != 0) {
    rc = vkloderr(fn11::vklpgarl, errno);
  }
  if (rc != 0 || written != vklpPAGE_SIZE) {
    ReportReadError(0x0f, rc != 0 ? rc : hrcE_VKLO_DERR, p.extent);
    return xecSTOP_ALL;
  }
  return 0;
}

// Opens the spare read extent for an LSN below the active set.
u32 openSpare(VKLPDBCB* cb, u64 lsn, vklpExtentHandle** spare) {
  const u64 bytes = extentBytes(cb);
  if (bytes == 0) return vklpDamaged(cb, fn11::vklpgarl, "ExtentPages", cb->Lfh.ExtentPages);
  const u32 number = static_cast<u32>((lsn / bytes) % vklpEXTENT_NUMBERS);
  auto* open = vklpSpare(cb);
  if (open != nullptr && open->Header.Number != number) {
    hpiCloseExtent(cb, open);
    cb->SpareReadExtent = NULL_HSHMEMB;
    open = nullptr;
  }
  if (open == nullptr) {
    // A linear log's extent that is gone is a record no longer kept, not a
    // damaged log (the archive brings an archived log's extent back).
    if (!(cb->Lfh.Flags & vklpLFH_ARCHIVED)) {
      struct stat st;
      if (lstat(vklpOwnExtentPath(number).c_str(), &st) != 0) return hrcE_LOG_RECD_NOT_FOUND;
    }
    u32 rc = hpiOpenExtent(cb, number, 1, &open);
    if (rc == hrcE_VKLP_EXT_BAD_FORMAT || rc == hrcE_VKLP_BADLOG) {
      vklperr(fn11::vklpgarl, 0x1e, rc);
      return hrcE_VKLP_BADLOG;
    }
    if (rc == hrcE_VKLO_FNEX) return hrcE_LOG_RECD_NOT_FOUND;
    if (rc != 0) {
      vklperr(fn11::vklpgarl, 0x1f, rc);
      return rc;
    }
    cb->SpareReadExtent = vklpHandleOf(open);
  }
  const u64 first = vklpLsnValue(open->Header.FirstLsn);
  if (lsn < first || lsn - first >= u64{open->Header.Pages} * vklpPAGE_SIZE) {
    char name[13], text[32];
    vklpExtentName(number, name);
    const LSN at = vklpMakeLsn(lsn);
    vklpFormatLsn(&at, text);
    if (vklz_krcbp != nullptr) hosDisplayMessage(vklz_krcbp, hrcE_VKLP_LSN_BELOW_EXTENT, name, text);
    return hrcE_LOG_RECD_NOT_FOUND;
  }
  *spare = open;
  return 0;
}

// The page reader's two ways of judging the pages: a normal read takes
// what holds the read LSN, the recovery reading finds the end.
class PageReader {
 public:
  // buffer: the log buffer resolved for ring write pages; target and count
  // the request's, checked against them.
  PageReader(VKLPDBCB* cb, const PageSource& source, u64 offset, u64 low, bool recovery,
             bool aheadHeld, LogPage* buffer, u32 ring, u32 target, u32 count)
      : cb_(cb), source_(source), offset_(offset), start_(offset), low_(low),
        recovery_(recovery), aheadHeld_(aheadHeld), buffer_(buffer), ring_(ring),
        target_(target), count_(count) {}

  u32 run() {
    vklpReadRequest& q = cb_->ReadRequest;
    const u64 readLsn = vklpLsnValue(q.ReadLsn);
    const u32 target = target_;
    Place p = source_.at(offset_);
    if (p.beyond) {
      if (recovery_) {
        cb_->Flags |= vklpCB_READER_AT_END;
        return 0;
      }
      vklperr(fn11::vklpgarl, 0x12, xecSTOP_ALL);
      return xecSTOP_ALL;
    }
    LogPage* const buffer = buffer_;
    if (takeReadAhead(readLsn, target)) {
      Batch& b = ahead.batch;
      if (!ahead.inPlace) memcpy(buffer + target, ahead.pages.get(), u64{b.read} * vklpPAGE_SIZE);
      if (b.read < count_ && !b.eof) {
        const u32 rc = readMore(source_, offset_ + u64{b.read} * vklpPAGE_SIZE, count_ - b.read,
                                buffer + target, &b, false);
        if (rc != 0) return rc;
      }
      batch_ = &b;
    } else {
      const u32 rc = readBatch(cb_, source_, offset_, count_, buffer + target, &own_, false);
      if (rc != 0) return rc;
      batch_ = &own_;
    }
    const u32 read = batch_->read;
    const bool eof = batch_->eof;
    offset_ += u64{read} * vklpPAGE_SIZE;
    if (read == 0 && !recovery_) return hrcE_VKLP_BADLSN;

    // Full pages judged as they were read ahead count as they stand.
    u32 valid = batch_->judged;
    u64 low = low_ + u64{valid} * vklpPAGE_SIZE;
    for (u32 i = valid; i < read; ++i) {
      LogPage* page = buffer + target + i;
      // The flags are part of what the checksum covers: judge the page
      // as it was read, then mark it.
      const u32 c =
          CheckPage(cb_, page, low + vklpPAGE_DATA, low, batch_->folded ? &batch_->folds[i] : nullptr);
      markRead(page);
      bool end = false;
      const u32 rc = recovery_ ? judgeRecovery(i, target, read, low, c, &valid, &end)
                               : judgeNormal(i, target, readLsn, low, c, &valid, &end);
      if (rc != 0) return rc;
      if (end) break;
      low += vklpPAGE_SIZE;
    }
    // The end of the extent file: what was read counts, and the log ends
    // there.
    if (recovery_ && eof) cb_->Flags |= vklpCB_READER_AT_END;
    q.ValidPages = valid;
    // The recovery's last read is that of the tail page, in normal mode:
    // what lies beyond it on disk is no longer log.
    if (!recovery_ && (cb_->Flags & vklpCB_RECOVERY_READING) && !source_.spare()) {
      const u32 rc = eraseBeyondEnd(valid);
      if (rc != 0) return rc;
    }
    if (!recovery_ && valid == 0) return hrcE_VKLP_BADLSN;
    armReadAhead(readLsn, target, valid);
    return 0;
  }

  // After this answer the program reads the next batch ahead (ReadAhead)
  // when the reader is sure to ask for it: a recovery batch of the active
  // set into the write pages, every page full, no end met.
  void armReadAhead(u64 readLsn, u32 target, u32 valid) {
    const u32 count = count_;
    const u32 other = otherHalf(target, count, ring_);
    ahead.armed = recovery_ && !source_.spare() && valid == count && batch_->read == count &&
                  !(cb_->Flags & (vklpCB_READER_AT_END | vklpCB_SCAN_AT_END)) &&
                  target >= vklpREAD_PAGES && count <= vklpMAX_BUFFER_PAGES;
    if (!ahead.armed) return;
    ahead.inPlace = other != 0;
    ahead.lsn = readLsn + u64{count} * vklpPAGE_SIZE;
    ahead.count = count;
    ahead.target = other != 0 ? other : target;
    ahead.offset = offset_;
    ahead.low = low_ + u64{count} * vklpPAGE_SIZE;
  }

  // Whether this request is the one read ahead; what was read ahead is
  // used by this request or by none.
  bool takeReadAhead(u64 readLsn, u32 target) {
    const bool take = aheadHeld_ && recovery_ && !source_.spare() && ahead.lsn == readLsn &&
                      ahead.count == count_ && ahead.target == target &&
                      ahead.offset == offset_ && ahead.low == low_;
    return take;
  }

 private:
  // The end of the log lies in the last page counted (none: before the
  // page read).  Slots after it may still hold pages from beyond the end:
  // the rest of a write that tore part-way, or the other copy of a page
  // whose record is being cut.  They carry
  // sound checksums and LSNs in the range of pages still to come, so once
  // the log grows back over them a later recovery would take one of them
  // (or a copy in the slot after a new tail page) for log data.  They are
  // overwritten with zeros: as far as the pages the writer may leave
  // without a sync (vklpUNSYNCED_PAGES) and one write of the whole ring
  // and the copy after it reach, every slot with a page above the end or
  // a damaged one.  Older pages (a circular log's previous lap) stay.
  // The zeros, and the pages below the end that the writer may have left
  // without a sync (noteBelowEnd), are on disk before the scan goes on.
  // SingleWrite never writes the slot after the tail page, so a copy of
  // the tail page found there is stale too (a cut would leave the uncut
  // version in it, with more bytes than the page itself).
  u32 eraseBeyondEnd(u32 valid) {
    const u64 limit = low_ - vklpPAGE_HEADER + u64{valid} * vklpPAGE_SIZE;
    const u32 single = vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B;
    const bool staleCopy = valid > 0 && (cb_->Flags & single) == single &&
                           (cb_->Flags & vklpCB_OWN_POSITION);
    LogPage page;
    static const LogPage zeros{};
    std::vector<int> touched;
    u32 rc = 0;
    for (u32 k = 0; k < ring_ + 2 + vklpUNSYNCED_PAGES; ++k) {
      const Place p = source_.at(start_ + u64{valid + k} * vklpPAGE_SIZE);
      if (p.beyond) break;
      u32 got = 0;
      bool eof = false;
      rc = readPages(p, 1, &page, &got, &eof);
      if (rc != 0) break;
      if (got == 0) break;
      if (memcmp(&page, &zeros, sizeof page) == 0) continue;
      const u64 below = k == 0 && staleCopy ? limit - vklpPAGE_SIZE : limit;
      if (pageFold(&page) == 0 && vklpLsnValue(page.PageLsn) < below) continue;
      rc = rewritePage(p, &zeros, false);
      if (rc != 0) break;
      noteDescriptor(p, touched);
    }
    noteBelowEnd(valid, touched);
    for (const int fd : touched) {
      if (fdatasync(fd) != 0 && rc == 0) {
        ReportReadError(0x0f, vkloderr(fn11::vklpgarl, errno), nullptr);
        rc = xecSTOP_ALL;
      }
    }
    return rc;
  }

  static void noteDescriptor(const Place& p, std::vector<int>& fds) {
    const int fd = vklpDescriptor(&p.extent->File);
    if (fd >= 0 && std::find(fds.begin(), fds.end(), fd) == fds.end()) fds.push_back(fd);
  }

  // The files of the pages below the end that the writer may have left
  // without a sync.  A log I/O program that ended between such a write and
  // its sync left them in the files' cache only, and the scan has just
  // taken them for log data: they go to disk with the zeros, before
  // anything is written after them, so that records written from now on
  // never follow pages a crash of the system could still take away.
  void noteBelowEnd(u32 valid, std::vector<int>& fds) const {
    const u64 end = start_ + u64{valid} * vklpPAGE_SIZE;
    const u64 span = extentBytes(cb_) * std::min<u32>(cb_->Lfh.ExtentCount, vklpMAX_EXTENTS);
    const u64 back = u64{ring_ + 2 + vklpUNSYNCED_PAGES} * vklpPAGE_SIZE;
    for (u64 d = 0; d <= back; d += vklpPAGE_SIZE) {
      u64 offset = 0;
      if (d <= end) {
        offset = end - d;
      } else if (isCircular(cb_) && d - end <= span) {
        offset = span - (d - end);
      } else {
        break;
      }
      const Place p = source_.at(offset);
      if (!p.beyond && p.extent != nullptr) noteDescriptor(p, fds);
    }
  }

  // Reads the copy of the page in the slot after p into dest and judges it
  // against the same range.
  u32 readFollowing(const Place& p, LogPage* dest, u64 low, u32* c) {
    const Place f = source_.following(p);
    *c = kOutside;
    if (f.beyond) return 0;
    u32 got = 0;
    bool eof = false;
    const u32 rc = readPages(f, 1, dest, &got, &eof);
    if (rc != 0) return rc;
    if (got == 1) *c = CheckPage(cb_, dest, low + vklpPAGE_DATA, low);
    return 0;
  }

  u32 judgeNormal(u32 i, u32 target, u64 readLsn, u64 low, u32 c, u32* valid, bool* end) {
    LogPage* page = buffer_ + target + i;
    if (c == kFull) {
      ++*valid;
      return 0;
    }
    *end = true;
    if (c != kPartial) return 0;
    if (vklpLsnValue(page->PageLsn) >= readLsn) {
      ++*valid;
      return 0;
    }
    // An older copy of the tail page: the newer may be in the next slot.
    cb_->Flags &= ~vklpCB_OWN_POSITION;
    u32 c2 = kOutside;
    const u32 rc = readFollowing(batch_->places[i], page, low, &c2);
    if (rc != 0) return rc;
    markRead(page);
    if (c2 == kFull || (c2 == kPartial && vklpLsnValue(page->PageLsn) >= readLsn)) {
      ++*valid;
    } else if (c2 == kPartial) {
      ReportBadPage(0x13, 0x2d, hrcE_VKLP_BADLSN, batch_->places[i].extent, page);
      return hrcE_VKLP_BADLSN;
    }
    return 0;
  }

  // Seals a page taken from the other slot and writes it to its own.
  u32 repair(u32 i, LogPage* page, const LogPage* copy) {
    memcpy(page, copy, sizeof *page);
    page->Flags = 0;
    page->Checksum = vklpgsum(page);
    const u32 rc = rewritePage(batch_->places[i], page);
    page->Flags = vklpPAGE_STALE;
    return rc;
  }

  u32 judgeRecovery(u32 i, u32 target, u32 read, u64 low, u32 c, u32* valid, bool* end) {
    LogPage* page = buffer_ + target + i;
    // A copy whose records break off was torn unseen (recordsBreakOff):
    // a copy of the page in the slot after it whose records are whole is
    // the newest version on disk, and wins.
    const bool broken = (c == kFull || c == kPartial) && recordsBreakOff(page);
    if (c == kFull && (!broken || source_.spare())) {
      page->Checksum = c;
      ++*valid;
      return 0;
    }
    if (c == kOutside) {
      *end = true;
      cb_->Flags |= vklpCB_READER_AT_END;
      return 0;
    }
    if (source_.spare()) {
      // An old extent is not repaired.
      ReportBadPage(0x15, 0x29, hrcE_VKLP_BADLOG, batch_->places[i].extent, page);
      return hrcE_VKLP_BADLOG;
    }
    // A partial or damaged page: compare with the slot after it.
    LogPage* partner = i + 1 < read ? buffer_ + target + i + 1 : buffer_;
    u32 c2 = kOutside;
    if (i + 1 < read && batch_->places[i + 1].extent == source_.following(batch_->places[i]).extent &&
        batch_->places[i + 1].page == source_.following(batch_->places[i]).page) {
      c2 = CheckPage(cb_, partner, low + vklpPAGE_DATA, low);
    } else {
      const u32 rc = readFollowing(batch_->places[i], partner, low, &c2);
      if (rc != 0) return rc;
    }
    const bool partnerBroken = (c2 == kFull || c2 == kPartial) && recordsBreakOff(partner);
    if (broken && (c2 == kFull || c2 == kPartial) && !partnerBroken) {
      c = kDamaged;
    } else if (c == kFull) {
      // No whole copy beside it: taken as found, and the scan ends the log
      // where its records break off.
      page->Checksum = c;
      ++*valid;
      return 0;
    } else if (partnerBroken && !broken) {
      c2 = kDamaged;
    }
    *end = true;
    cb_->Flags |= vklpCB_READER_AT_END;
    u32 rc = 0;
    if (c == kPartial) {
      if (c2 == kFull) {
        rc = repair(i, page, partner);
        page->Checksum = kFull;
        // The slot after it held this page's copy, not the next page.
      } else if (c2 == kPartial) {
        if (page->BytesUsed <= partner->BytesUsed) {
          memcpy(page, partner, sizeof *page);
          page->Flags = vklpPAGE_STALE;
        } else {
          cb_->Flags |= vklpCB_PARTIAL_TAIL;
          cb_->TailPageState = 1;
        }
        page->Checksum = kPartial;
      } else {
        page->Checksum = kPartial;
      }
      ++*valid;
      return rc;
    }
    // Damaged.
    if (c2 == kFull || c2 == kPartial) {
      rc = repair(i, page, partner);
      page->Checksum = c2;
      if (c2 == kPartial) {
        cb_->Flags |= vklpCB_PARTIAL_TAIL;
        cb_->TailPageState = 1;
      }
      ++*valid;
      return rc;
    }
    ReportBadPage(0x16, 0x2a, hrcE_VKLP_BADLOG, batch_->places[i].extent, page);
    ReportBadPage(0x2b, 0x2c, hrcE_VKLP_BADLOG, batch_->places[i].extent, partner);
    return 0;
  }

  VKLPDBCB* cb_;
  const PageSource& source_;
  u64 offset_;
  const u64 start_;  // offset of the first page read
  u64 low_;
  bool recovery_;
  bool aheadHeld_;  // pages were read ahead before this request
  LogPage* buffer_;  // the log buffer, resolved once a request for ring_
  u32 ring_;         // write pages
  u32 target_;       // the request's first page and its count
  u32 count_;
  Batch own_;               // the batch this request reads itself
  const Batch* batch_ = nullptr;  // own_, or the one read ahead for it
};

// Maps a code of the reader for an entry point: the codes that pass, the
// two it renames, and a record for anything else.
u32 mapped(u32 rc, fn11::Row function, u32 probe) {
  if (rc == 0 || rc == hrcW_LOG_RECD_TRUNCATED || rc == hrcE_LOG_RECD_NOT_FOUND || isStop(rc))
    return rc;
  if (rc == hrcE_VKLP_BADLOG) return hrcE_LOG_DAMAGED;
  if (rc == hrcE_VKLP_BADLSN) return hrcE_LOG_RECD_NOT_FOUND;
  vklperr(function, probe, rc);
  return hrcE_UNEXPECTED_ERROR;
}

VKLPDBCB* controlBlockOf(const LoggerLocalAnchor* anchor) {
  return anchor == nullptr || anchor->State != 1 ? nullptr : anchor->ControlBlock;
}

// Sets or clears global state bits under the anchor mutex.
u32 changeState(LoggerGlobalAnchor* global, u32 set, u32 clear) {
  xcsGuard<vklpAnchorLock> anchor(global);
  if (anchor.rc() != 0) return anchor.rc();
  global->State = (global->State | set) & ~clear;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces.
// ---------------------------------------------------------------------------

VKL_INTERNAL u32 vklpgarl(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgarl);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  vklpReadRequest& q = cb->ReadRequest;
  q.ValidPages = 0;
  // What was read ahead serves this request or none.
  const bool aheadHeld = ahead.held;
  ahead.held = ahead.armed = false;
  const bool recovery = (cb->Flags & vklpCB_RECOVERY_SCAN) != 0;
  if (recovery && !(cb->Flags & vklpCB_RECOVERY_READING)) {
    cb->Flags = (cb->Flags | vklpCB_RECOVERY_READING) & ~vklpCB_PARTIAL_TAIL;
    cb->TailPageState = 0;
  }
  u64 base;
  {
    xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
    if (cb->Lfh.ExtentCount == 0) {
      vklperr(fn11::vklpgarl, 0x0b, hrcE_VKLP_BADLOG);
      XTR_RETURN(hrcE_VKLP_BADLOG);
    }
    base = vklpLsnValue(cb->Lfh.Base);
  }
  if (recovery && (cb->Flags & (vklpCB_SCAN_AT_END | vklpCB_READER_AT_END))) XTR_RETURN(0);
  if (!recovery) cb->Flags |= vklpCB_OWN_POSITION;
  // The request lies in shared memory: its pages must fit the buffer as
  // this process can know it, whatever the words say (no sum that wraps).
  // Each word is read once, and the buffer is resolved for the very count
  // the request is checked against.
  const u32 ring = vklpBufferPageCount(cb);
  const u32 pages = ring + vklpREAD_PAGES;
  const u32 target = q.TargetPage;
  const u32 count = q.PageCount;
  LogPage* const buffer = ring == 0 ? nullptr : vklpLogBuffer(cb, pages);
  if (buffer == nullptr) {
    XTR_RETURN(vklpDamaged(cb, fn11::vklpgarl, "BufferPages", cb->BufferPages));
  }
  if (count == 0 || target >= pages || count > pages - target) XTR_RETURN(xecSTOP_ALL);

  const u64 lsn = vklpLsnValue(q.ReadLsn);
  vklpExtentHandle* spare = nullptr;
  u64 offset = 0, low = 0;
  if (lsn < base) {
    // A circular log keeps nothing below its base: the extent that held
    // the LSN was reclaimed and is written again at the end of the log
    // (its number is no function of the LSN).  A read checked against the
    // head before the head moved on and the reclaim ran finds it so.
    if (isCircular(cb)) XTR_RETURN(hrcE_VKLP_BADLSN);
    const u32 rc = openSpare(cb, lsn, &spare);
    if (rc != 0) XTR_RETURN(rc);
    const u64 first = vklpLsnValue(spare->Header.FirstLsn);
    offset = pageStartOf(lsn - first);
    low = first + offset + vklpPAGE_HEADER;
  } else {
    offset = pageStartOf(lsn - base);
    low = base + offset + vklpPAGE_HEADER;
  }
  const PageSource source(cb, spare);
  PageReader reader(cb, source, offset, low, recovery, aheadHeld, buffer, ring, target, count);
  XTR_RETURN(reader.run());
}

VKL_INTERNAL void vklpReadAhead(VKLPDBCB* cb, u32 answered) {
  const bool armed = ahead.armed && answered == vklpREQUEST_READ && cb != nullptr;
  ahead.held = ahead.armed = false;
  if (!armed) {
    // No recovery scan that is still reading: the pages are let go.
    const u32 flags = cb != nullptr ? cb->Flags : 0;
    const bool reading = (flags & vklpCB_RECOVERY_SCAN) != 0 &&
                         (flags & (vklpCB_READER_AT_END | vklpCB_SCAN_AT_END)) == 0;
    if (!reading) {
      ahead.pages.reset();
      ahead.room = 0;
    }
    return;
  }
  const PageSource source(cb, nullptr);
  u32 n = ahead.count;
  LogPage* pages = nullptr;
  if (ahead.inPlace) {
    // The other half, checked against the buffer as this program resolves
    // it now.
    const u32 ring = vklpBufferPageCount(cb);
    LogPage* const buffer = ring == 0 ? nullptr : vklpLogBuffer(cb, ring + vklpREAD_PAGES);
    if (buffer == nullptr || ahead.target < vklpREAD_PAGES ||
        ahead.target > ring + vklpREAD_PAGES || n > ring + vklpREAD_PAGES - ahead.target)
      return;
    pages = buffer + ahead.target;
  } else {
    n = std::min(n, kAheadPages);
    if (ahead.room < n) {
      ahead.pages.reset(new (std::nothrow) LogPage[n]);
      ahead.room = ahead.pages != nullptr ? n : 0;
      if (ahead.pages == nullptr) return;
    }
    pages = ahead.pages.get();
  }
  Batch& b = ahead.batch;
  const u32 rc = readBatch(cb, source, ahead.offset, n, pages, &b, true);
  ahead.held = rc == 0 && b.read == n;
  if (!ahead.held) return;
  // The leading run of full pages in range is judged now, as the request
  // would judge it (marked, class 0 in the checksum field): that changes
  // nothing but these pages.  What is not full is left to the request.
  u64 low = ahead.low;
  while (b.judged < b.read) {
    LogPage* page = pages + b.judged;
    if (CheckPage(cb, page, low + vklpPAGE_DATA, low, b.folded ? &b.folds[b.judged] : nullptr) !=
            kFull ||
        recordsBreakOff(page))
      break;
    markRead(page);
    page->Checksum = kFull;
    ++b.judged;
    low += vklpPAGE_SIZE;
  }
}

VKL_INTERNAL u32 vklpgrlg(VKLPDBCB* cb, const LSN* lsn, u16 length, void* buffer, u8* header,
                          LSN* recordLsn, LSN* nextLsn) {
  XTR_FUNCTION(fn11::vklpgrlg);
  if (cb == nullptr || lsn == nullptr || header == nullptr || recordLsn == nullptr ||
      nextLsn == nullptr || (buffer == nullptr && length > 0))
    XTR_RETURN(xecSTOP_ALL);
  LogReadRequest r{};
  r.Buffer = r.WritePos = r.DataStart = static_cast<u8*>(buffer);
  r.Staging = r.StagingStart = header;
  r.HeaderMissing = 20;
  r.Incomplete = 1;
  r.SpaceLeft = length;
  u64 cursor = vklpLsnValue(*lsn);
  u64 lastTaken = 0;
  const LSN asked = *lsn;
  auto fail = [&](u32 rc) {
    *recordLsn = *nextLsn = LSN{};
    return rc;
  };

  if (cb->RecoveryState == hrcE_VKLP_BADLOG) XTR_RETURN(fail(hrcE_VKLP_BADLOG));
  const bool recovery = (cb->Flags & vklpCB_RECOVERY_SCAN) != 0;
  if (cb->RecoveryState == hrcE_VKLP_RECOVERY && !recovery) {
    // Reading before the recovery scan has found the end: misuse.
    const int lastErrno = errno;
    recordReader(0x6f, xecSTOP_ALL, "vklt_system_error data", &lastErrno, sizeof lastErrno);
    XTR_RETURN(fail(xecSTOP_ALL));
  }
  {
    xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
    const HLFH& l = cb->Lfh;
    const bool belowHead = isCircular(cb) && vklpclsn(&asked, &l.Head) < 0;
    if (recovery) {
      if (belowHead) {
        recordReader(0x70, hrcE_VKLP_BADLSN, "LSN", &asked, sizeof asked);
        XTR_RETURN(fail(hrcE_VKLP_BADLSN));
      }
    } else if (vklpclsn(&asked, &l.Last) > 0) {
      if (vklpclsn(&asked, &l.Next) == 0) {
        *recordLsn = asked;
        *nextLsn = LSN{};
        XTR_RETURN(hrcE_VKLP_LASTLOG);
      }
      recordReader(0x71, hrcE_VKLP_BADLSN, "LSN", &asked, sizeof asked);
      XTR_RETURN(fail(hrcE_VKLP_BADLSN));
    } else if (belowHead) {
      recordReader(0x72, hrcE_VKLP_BADLSN, "LSN", &asked, sizeof asked);
      XTR_RETURN(fail(hrcE_VKLP_BADLSN));
    }
  }

  u32 rc = recovery ? ReadOnly(cb, &r, &cursor, &lastTaken) : RandomRead(cb, &r, &cursor, &lastTaken);
  if (rc == hrcE_VKLP_LASTLOG) {
    if (recovery) {
      // The space used is what lies between the base and the new end.
      xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
      const u64 x = vklpLsnValue(cb->Lfh.Next) - vklpLsnValue(cb->Lfh.Base);
      cb->Used = static_cast<u32>((x % vklpPAGE_SIZE) - vklpPAGE_HEADER +
                                  (x / vklpPAGE_SIZE) * vklpPAGE_DATA);
    }
    *recordLsn = asked;
    *nextLsn = LSN{};
    XTR_RETURN(rc);
  }
  if (rc != 0) XTR_RETURN(fail(rc));
  *recordLsn = asked;
  *nextLsn = vklpMakeLsn(cursor);
  XTR_RETURN(r.Truncated ? hrcW_LOG_RECD_TRUNCATED : 0);
}

XCS_API u32 hlgReadLogRecord(LoggerLocalAnchor* anchor, void* buffer, u16 length, u32 reserved,
                             LSN lsn) {
  XTR_FUNCTION(fn11::hlgReadLogRecord);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr || reserved != 0 || (buffer == nullptr && length > 0))
    XTR_RETURN(hrcE_BAD_PARAMETER);
  u8 header[20];
  LSN record{}, next{};
  const u32 rc = vklpgrlg(cb, &lsn, length, buffer, header, &record, &next);
  if (rc == hrcE_VKLP_LASTLOG) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "LSN past end of log", &lsn, sizeof lsn);
    xcsPDCR(fn11::hlgReadLogRecord, 1, rc, xcsMakeInserts(rc), chain, 0);
    XTR_RETURN(hrcE_LOG_RECD_NOT_FOUND);
  }
  XTR_RETURN(mapped(rc, fn11::hlgReadLogRecord, 2));
}

XCS_API u32 hlgScanLogBegin(LoggerLocalAnchor* anchor, LSN start, u32 reserved) {
  XTR_FUNCTION(fn11::hlgScanLogBegin);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr || reserved != 0) XTR_RETURN(hrcE_BAD_PARAMETER);
  LoggerGlobalAnchor* global = anchor->Global;
  {
    xcsGuard<vklpAnchorLock> mutex(global);
    if (mutex.rc() != 0) XTR_RETURN(mutex.rc());
    if ((anchor->ScanFlags & vklpSCAN_OPEN) || (global->State & vklpSTATE_SCAN_ACTIVE))
      XTR_RETURN(hrcE_SCAN_ALREADY_ACTIVE);
    global->State |= vklpSTATE_SCAN_ACTIVE;
  }
  u8 header[20];
  LSN record{}, next{};
  const bool recovery = (cb->Flags & vklpCB_RECOVERY_SCAN) != 0;
  // A log of more extents than its control file can list is never
  // scanned part-way: the scan is refused before it reads.
  u32 rc = vklpRefuseOversizedLog(cb->Lfh, fn11::hlgScanLogBegin, 3);
  if (rc == 0) rc = vklpgrlg(cb, &start, 0, nullptr, header, &record, &next);
  // In the recovery scan the start may be the end itself (nothing was
  // written after the restart point): the scan opens and ends there, and
  // the log becomes writable.
  if (rc == hrcW_LOG_RECD_TRUNCATED || (rc == hrcE_VKLP_LASTLOG && recovery)) rc = 0;
  if (rc == hrcE_VKLP_LASTLOG) rc = hrcE_LOG_RECD_NOT_FOUND;
  rc = mapped(rc, fn11::hlgScanLogBegin, 2);
  if (rc != 0) {
    changeState(global, 0, vklpSTATE_SCAN_ACTIVE);
    XTR_RETURN(rc);
  }
  anchor->ScanLsn = start;
  anchor->ScanFlags |= vklpSCAN_OPEN;
  if (recovery) {
    cb->Flags &= ~(vklpCB_SCAN_AT_END | vklpCB_READER_AT_END | vklpCB_RECOVERY_READING);
    cb->ReadRequest.PagesLeft = 0;
  }
  XTR_RETURN(0);
}

XCS_API u32 hlgScanLogRecord(LoggerLocalAnchor* anchor, void* buffer, u16 length, u32 flags,
                             LSN* recordLsn) {
  XTR_FUNCTION(fn11::hlgScanLogRecord);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr || recordLsn == nullptr || (buffer == nullptr && length > 0))
    XTR_RETURN(hrcE_BAD_PARAMETER);
  if (!(anchor->ScanFlags & vklpSCAN_OPEN)) XTR_RETURN(hrcE_SCAN_NOT_ACTIVE);
  u8 header[20];
  LSN next{};
  u32 rc = vklpgrlg(cb, &anchor->ScanLsn, length, buffer, header, recordLsn, &next);
  if (rc == 0 || (rc == hrcW_LOG_RECD_TRUNCATED && (flags & hlgSCAN_STEP_PAST)))
    anchor->ScanLsn = next;
  if (rc == hrcE_VKLP_LASTLOG) {
    anchor->ScanLsn = LSN{};
    rc = hrcI_END_OF_LOG;
  } else if (rc == hrcE_VKLP_BADLOG) {
    rc = hrcE_LOG_DAMAGED;
  } else if (rc == hrcE_VKLP_BADLSN) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad lsn passed to vklpgrlg()", &anchor->ScanLsn,
                    sizeof anchor->ScanLsn);
    xcsPDCR(fn11::hlgScanLogRecord, 1, rc, xcsMakeInserts(rc), chain, 0);
    rc = hrcE_LOG_DAMAGED;
  } else if (rc != 0 && rc != hrcW_LOG_RECD_TRUNCATED && !isStop(rc)) {
    vklperr(fn11::hlgScanLogRecord, 2, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  if (rc == hrcI_END_OF_LOG && (anchor->Global->State & vklpSTATE_CRASH_RECOVERY)) {
    // The recovery scan has reached the end: the log is writable again,
    // and the new end goes into the control file with the next write.
    {
      xcsGuard<vklpDamagingLock> state(cb, cb->ControlStateLock);
      cb->Flags &= ~vklpCB_RECOVERY_BITS;
      cb->RecoveryState = 0;
      cb->SnapshotPending = 1;
    }
    const u32 reconciled = vklpgcfg(cb);
    if (isStop(reconciled)) XTR_RETURN(reconciled);
    const u32 changed = changeState(anchor->Global, 0, vklpSTATE_CRASH_RECOVERY);
    if (changed != 0) XTR_RETURN(changed);
  }
  XTR_RETURN(rc);
}

XCS_API u32 hlgScanLogEnd(LoggerLocalAnchor* anchor) {
  XTR_FUNCTION(fn11::hlgScanLogEnd);
  hliUse use(anchor);
  if (use.stopped()) XTR_RETURN(hrcE_NOT_STARTED);
  VKLPDBCB* cb = controlBlockOf(anchor);
  if (cb == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  if (!(anchor->ScanFlags & vklpSCAN_OPEN)) XTR_RETURN(hrcE_SCAN_NOT_ACTIVE);
  u32 rc = 0;
  {
    xcsGuard<vklpPlainLock> io(cb, cb->IoRequestLock);
    rc = io.rc() != 0 ? io.rc() : vklpgpst(cb, vklpREQUEST_CLOSE_SPARE);
  }
  if (rc != 0) {
    vklperr(fn11::hlgScanLogEnd, 0, rc);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  rc = changeState(anchor->Global, 0, vklpSTATE_SCAN_ACTIVE);
  anchor->ScanFlags &= ~vklpSCAN_OPEN;
  anchor->ScanLsn = LSN{};
  XTR_RETURN(rc);
}
