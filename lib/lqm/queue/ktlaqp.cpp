// The queue's bytes: reads and writes of a queue file through the data-file
// layer, or of the queue's in-memory message buffer, with the file's dirty
// mark, its growth in 16384-byte steps and the mapping of data-file codes
// into the queue layer's.
//
// The file is opened on first use in the calling thread (adh keeps the
// descriptor); the file address ADHA in the queue-layer block is built on
// that first use from the entry's file name and QID.  Growth is tracked
// only once the header has been read (the accessed mark): the control
// block's high-water position says how far the file is known to reach.
#include <cstring>
#include <memory>
#include <new>

#include "aq.h"

namespace {

// The codes of the data-file layer as every byte function returns them.
// A missing or unreadable file is damage; what callers handle passes;
// anything else is unexpected.  quiet: the file-error record is left out
// (a destroy or release runs, or, for reads and writes, the session is
// recovering).
xcsRC mapFile(aqipThread* ctx, fn04::Row fn, xcsRC rc, u32 flags, bool read, bool recoveryQuiet) {
  switch (rc) {
    case 0: case lrcE_Q_SPACE_NOT_AVAILABLE: case lrcE_RESOURCE_PROBLEM:
    case lrcE_STORAGE_NOT_AVAILABLE: case lrcE_UNEXPECTED_ERROR: case xecSTOP: case xecSTOP_ALL:
      return rc;
    case arcE_LOCATION_INVALID: case arcE_FILE_ERROR: case arcE_OBJECT_MISSING:
      break;
    case arcE_PAST_EOF:
      if (read) break;
      [[fallthrough]];
    default:
      aqRecord(ctx, fn, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
      return lrcE_UNEXPECTED_ERROR;
  }
  const LSAB* sa = aqAnchor();
  const bool recovering = recoveryQuiet && sa != nullptr && sa->DataLayerMode != 0;
  if (ctx->Conn->DestroyInProgress == 0 && !recovering) {
    aqRecord(ctx, fn, 1, rc, xcsMakeInserts(rc), read ? "Read flags" : "Write flags", &flags,
             sizeof flags);
  }
  return lrcE_OBJECT_DAMAGED;
}

// The thread's window of bytes read ahead: the file position it starts at,
// its bytes, and the number of the read that filled it, which names it in
// the context of the call that asked (a new call, or a write of any call
// in the thread, leaves no context naming the window's contents).
struct AheadWindow {
  u64 Number = 0;
  u32 At = 0;
  u32 Length = 0;
  const LQH* Entry = nullptr;
  u8 Bytes[aqpAHEAD_MAX];
};
// The thread's window is owned by tAheadOwner (freed when the thread
// ends) and reached through tAhead, which every read and write of the
// queue file looks at: a plain pointer, with no constructor to check for.
// Not initial-exec: this library is also loaded by dlopen (the application
// binding loads it into programs that do not link it), where a static TLS
// block may have no room left.
__thread AheadWindow* tAhead = nullptr;
__thread u64 tAheadReads = 0;
struct AheadOwner {
  std::unique_ptr<AheadWindow> Window;
  ~AheadOwner() { tAhead = nullptr; }
};
thread_local AheadOwner tAheadOwner;

// The window of the call, or null.
const AheadWindow* windowOf(const aqipThread* ctx, const LQH* entry) {
  if (ctx->Ahead == 0) return nullptr;
  const AheadWindow* w = tAhead;
  return w != nullptr && w->Number == ctx->Ahead && w->Entry == entry ? w : nullptr;
}

// A write of the queue file: no call of the thread reads its window again.
void forgetAhead(aqipThread* ctx) {
  ctx->Ahead = 0;
  if (AheadWindow* w = tAhead; w != nullptr) w->Number = 0;
}

bool accessed(const aqipThread* ctx) {
  return (ctx->Block->Flags & aqf::Accessed) != 0 && ctx->Ctl != nullptr;
}

void clearDirty(aqipThread* ctx) {
  if ((ctx->Block->Flags & aqf::DeferredRecords) == 0) ctx->Block->Flags &= ~aqf::Dirty;
}

// Grows the file so that it reaches end, in whole 16384-byte steps, once
// the header has been read.  A file already longer than the position is
// never cut: the high-water position only says how far this run has seen
// the file, and records past it (runs of messages the load did not read
// whole) must survive, so the step end is probed before the file is sized.
xcsRC grow(aqipThread* ctx, fn04::Row fn, u64 end, u32 flags) {
  if (!accessed(ctx) || end <= ctx->Ctl->HighWater) return 0;
  u64 step = (end + aqqGROWTH_STEP - 1) / aqqGROWTH_STEP * aqqGROWTH_STEP;
  if (step > 0xFFFFFFFFull) step = 0xFFFFFFFFull;
  const u32 size = static_cast<u32>(step);
  const ADHA* file = &ctx->Block->FileAddress;
  u8 probe = 0;
  u32 got = 0;
  xcsRC rc = adhRead(ctx->Caller, file, adhSHORT_READ_OK, &probe, size - 1, 1, &got);
  if (rc != 0 || got != 1) {
    rc = adhReSize(ctx->Caller, file, size);
    if (rc != 0) return mapFile(ctx, fn, rc, flags, false, true);
  }
  ctx->Ctl->HighWater = size;
  return 0;
}

// Step 6 of a write: force when asked, and a forced file is clean unless
// its chain links are deferred.
xcsRC forceIfAsked(aqipThread* ctx, fn04::Row fn, u32 flags) {
  if ((flags & aqpFORCE) == 0) return 0;
  const xcsRC rc = adhForce(ctx->Caller, &ctx->Block->FileAddress);
  if (rc != 0) return mapFile(ctx, fn, rc, flags, false, false);
  clearDirty(ctx);
  return 0;
}

// aqpDoOpen: the file address in the queue-layer block, built on first
// use from the entry's file name and QID, and the file opened in the
// calling thread.  *slot is the file's slot, for this call's transfer only
// (the data-file layer checks it again before it uses it).
xcsRC openFile(aqipThread* ctx, LQH* entry, ADIF** slot) {
  ADHA& a = aqEntryBlock(entry)->FileAddress;
  if (a.Version != aqsADHA_COMPLETE) {
    memset(&a, 0, sizeof a);
    memcpy(a.EyeCatcher, "ADHA", 4);
    a.Version = aqsADHA_BUILDING;
    const char* name = aqEntryRealName(entry);
    memcpy(a.FileName, name, strnlen(name, sizeof a.FileName - 1));
    a.FileId[0] = aqEntryQid(entry).Hash;
    a.FileId[1] = aqEntryQid(entry).Uid;
    a.QCell = NULL_HQC;
    a.Version = aqsADHA_COMPLETE;
  }
  return adhOpenSlot(ctx->Caller, &a, slot);
}

}  // namespace

XCS_API xcsRC aqpDoOpen(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqpDoOpen);
  ADIF* slot = nullptr;
  XTR_RETURN(openFile(ctx, entry, &slot));
}

XCS_API xcsRC aqpReadData(aqipThread* ctx, LQH* entry, u32 flags, void* buffer, u32 offset,
                          u32 length) {
  XTR_FUNCTION(fn04::aqpReadData);
  if ((flags & (aqpFILE | aqpBUFFER)) == 0) XTR_RETURN(arcE_BAD_PARAMETER);
  if (flags & aqpBUFFER) {
    memcpy(buffer, ctx->MsgBuffer + offset, length);
    XTR_RETURN(0);
  }
  if (const AheadWindow* w = windowOf(ctx, entry);
      w != nullptr && offset >= w->At && u64{offset} + length <= u64{w->At} + w->Length) {
    memcpy(buffer, w->Bytes + (offset - w->At), length);
    XTR_RETURN(0);
  }
  ADIF* slot = nullptr;
  xcsRC rc = openFile(ctx, entry, &slot);
  if (rc == 0) {
    rc = adhReadSlot(ctx->Caller, &ctx->Block->FileAddress, slot, 0, buffer, offset, length,
                     nullptr);
  }
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpReadData, rc, flags, true, true));
  const u64 end = u64{offset} + length;
  if (accessed(ctx) && end > ctx->Ctl->HighWater) ctx->Ctl->HighWater = static_cast<u32>(end);
  XTR_RETURN(0);
}

XCS_API void aqpReadAhead(aqipThread* ctx, LQH* entry, u32 flags, u32 offset, u32 length) {
  if ((flags & aqpBUFFER) != 0 || (flags & aqpFILE) == 0) return;
  if (length > aqpAHEAD_MAX) length = aqpAHEAD_MAX;
  if (const AheadWindow* w = windowOf(ctx, entry);
      w != nullptr && offset >= w->At && u64{offset} + length <= u64{w->At} + w->Length)
    return;
  if (tAhead == nullptr) {
    tAheadOwner.Window.reset(new (std::nothrow) AheadWindow);
    tAhead = tAheadOwner.Window.get();
  }
  AheadWindow* w = tAhead;
  ADIF* slot = nullptr;
  if (w == nullptr || openFile(ctx, entry, &slot) != 0) return;
  w->Number = 0;
  u32 got = 0;
  const xcsRC rc = adhReadSlot(ctx->Caller, &ctx->Block->FileAddress, slot, adhSHORT_READ_OK,
                               w->Bytes, offset, length, &got);
  if ((rc != 0 && rc != arcW_EOF_REACHED) || got == 0) return;
  w->Number = ++tAheadReads;
  w->At = offset;
  w->Length = got;
  w->Entry = entry;
  ctx->Ahead = w->Number;
  const u64 end = u64{offset} + got;
  if (accessed(ctx) && end > ctx->Ctl->HighWater) ctx->Ctl->HighWater = static_cast<u32>(end);
}

XCS_API xcsRC aqpWriteData(aqipThread* ctx, LQH* entry, u32 flags, const void* buffer,
                           u32 offset, u32 length) {
  XTR_FUNCTION(fn04::aqpWriteData);
  if (flags & aqpBUFFER) {
    memcpy(ctx->MsgBuffer + offset, buffer, length);
    XTR_RETURN(0);
  }
  forgetAhead(ctx);
  if ((flags & aqpFILE) == 0) XTR_RETURN(arcE_BAD_PARAMETER);
  ADIF* slot = nullptr;
  xcsRC rc = openFile(ctx, entry, &slot);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpWriteData, rc, flags, false, true));
  if (accessed(ctx)) ++ctx->Ctl->WriteCount;
  if ((flags & aqpNOT_DIRTY) == 0) ctx->Block->Flags |= aqf::Dirty;
  rc = grow(ctx, fn04::aqpWriteData, u64{offset} + length, flags);
  if (rc != 0) XTR_RETURN(rc);
  rc = adhWriteSlot(ctx->Caller, &ctx->Block->FileAddress, slot, 0, offset, length != 0 ? 1 : 0,
                    &buffer, &length);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpWriteData, rc, flags, false, true));
  XTR_RETURN(forceIfAsked(ctx, fn04::aqpWriteData, flags));
}

XCS_API xcsRC aqpWriteDataBuffers(aqipThread* ctx, LQH* entry, u32 flags, u32 offset, u32 count,
                                  const void* const* buffers, const u32* lengths) {
  XTR_FUNCTION(fn04::aqpWriteDataBuffers);
  forgetAhead(ctx);
  if ((flags & aqpFILE) == 0) XTR_RETURN(arcE_BAD_PARAMETER);
  ADIF* slot = nullptr;
  xcsRC rc = openFile(ctx, entry, &slot);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpWriteDataBuffers, rc, flags, false, true));
  if ((flags & aqpNOT_DIRTY) == 0) ctx->Block->Flags |= aqf::Dirty;
  u64 end = offset;
  for (u32 i = 0; i < count; ++i) end += lengths[i];
  rc = grow(ctx, fn04::aqpWriteDataBuffers, end, flags);
  if (rc != 0) XTR_RETURN(rc);
  rc = adhWriteSlot(ctx->Caller, &ctx->Block->FileAddress, slot, 0, offset, count, buffers,
                    lengths);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpWriteDataBuffers, rc, flags, false, true));
  XTR_RETURN(forceIfAsked(ctx, fn04::aqpWriteDataBuffers, flags));
}

XCS_API xcsRC aqpCopyDataBuffers(aqipThread* ctx, u32 offset, u32 count,
                                 const void* const* buffers, const u32* lengths) {
  XTR_FUNCTION(fn04::aqpCopyDataBuffers);
  u8* to = ctx->MsgBuffer + offset;
  for (u32 i = 0; i < count; ++i) {
    memcpy(to, buffers[i], lengths[i]);
    to += lengths[i];
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aqpCheckPointQ(aqipThread* ctx, LQH* entry, u32 size) {
  XTR_FUNCTION(fn04::aqpCheckPointQ);
  constexpr u32 kFlags = aqpFILE | aqpFORCE;
  forgetAhead(ctx);
  xcsRC rc = aqpDoOpen(ctx, entry);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpCheckPointQ, rc, kFlags, false, false));
  ctx->Block->Flags |= aqf::Dirty;
  if (size != 0) rc = adhReSize(ctx->Caller, &ctx->Block->FileAddress, size);
  if (rc == 0) rc = adhForce(ctx->Caller, &ctx->Block->FileAddress);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpCheckPointQ, rc, kFlags, false, false));
  if (accessed(ctx) && size != 0) ctx->Ctl->HighWater = size;
  clearDirty(ctx);
  XTR_RETURN(0);
}

XCS_API xcsRC aqpResizeQueue(aqipThread* ctx, LQH* entry, u32 size) {
  XTR_FUNCTION(fn04::aqpResizeQueue);
  forgetAhead(ctx);
  xcsRC rc = aqpDoOpen(ctx, entry);
  if (rc == 0) rc = adhReSize(ctx->Caller, &ctx->Block->FileAddress, size);
  if (rc != 0) XTR_RETURN(mapFile(ctx, fn04::aqpResizeQueue, rc, aqpFILE, false, false));
  if (ctx->Ctl != nullptr) ctx->Ctl->HighWater = size;
  rc = adhClose(ctx->Caller, &ctx->Block->FileAddress, 0);
  XTR_RETURN(mapFile(ctx, fn04::aqpResizeQueue, rc, aqpFILE, false, false));
}

XCS_API xcsRC aqpClose(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqpClose);
  forgetAhead(ctx);
  ADHA& a = aqEntryBlock(entry)->FileAddress;
  if (a.Version != aqsADHA_COMPLETE) XTR_RETURN(0);
  XTR_RETURN(mapFile(ctx, fn04::aqpClose, adhClose(ctx->Caller, &a, 1), aqpFILE, false, false));
}
