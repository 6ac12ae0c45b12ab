// Message records on file: the writing of a message's record header, data
// and continuation parts into the runs the image gave it, the chain link
// that makes a persistent record reachable from the header, the reading of
// a message back (with its remaining expiry), the checks of records and
// parts at load, the rewriting of old record versions, and the walks that
// find which link points at a message.
//
// Only persistent messages are linked and logged.  The link is written
// last, after the pending-link record in the control block (recovery flag
// 0x200) says where it goes and what it held, so a put that stops half way
// leaves a record nothing reaches, or a link the next operation writes
// back.  queuefile.md has the layouts.
#include <cstring>
#include <initializer_list>

#include "alm.h"
#include "aqh.h"
#include "aql.h"
#include "xcsfault.h"

namespace {

// Stands for "no link" in both halves of a chain link. Zero could not serve, because index 0
// already ends a chain in the image and a link is a file position, not an index.
constexpr u32 kNone = aqqLINK_NONE;
constexpr u32 kRecord = aqhRECORD_HEADER, kPart = aqhPART_HEADER;
// The bytes a details read takes of its record at most: a page holds the
// header and a small message's data, and costs the read no more.
constexpr u32 kDetailsAhead = 4096;
constexpr u32 kDescLength = vkmd::Length;

bool logged(const aqipThread* ctx) { return (ctx->Block->Flags & aqf::Logging) != 0; }
// The queue's put log records went out unforced: links wait for commit.
bool deferredPuts(const aqipThread* ctx) {
  return (ctx->Block->Flags & aqf::DeferredRecords) != 0;
}
// Copied byte by byte because the record layouts put 16-bit fields in plain byte buffers, where a
// cast pointer might not be aligned.
u16 half(const u8* p, u32 offset) {
  u16 v;
  memcpy(&v, p + offset, 2);
  return v;
}
void setHalf(u8* p, u32 offset, u16 v) { memcpy(p + offset, &v, 2); }

struct Area {
  const char* Name;
  const void* Address;
  u32 Length;
};

// A first-failure record of component 4: the object entry as "QHandle"
// and the areas given.
void record(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC code, XMSA inserts,
            std::initializer_list<Area> areas) {
  // The first area added starts the dump chain and the later ones append to it. That is the object
  // entry when the thread has one, otherwise the first area of the list. A length is cut to 16
  // bits, so an area must be shorter than 65536 bytes.
  DumpChain* chain = nullptr;
  u16 option = xcsDUMP_START;
  auto add = [&](const char* name, const void* area, u32 length) {
    xcsBuildDumpPtr(&chain, option, name, area, static_cast<u16>(length));
    option = xcsDUMP_APPEND;
  };
  if (ctx->Entry != nullptr) add("QHandle", ctx->Entry, sizeof(LQH));
  for (const Area& a : areas) add(a.Name, a.Address, a.Length);
  ctx->Inserts = inserts;
  xcsPDCR(fn, probe, code, inserts, chain, 0);
}

// Codes that go back to the caller as they are, with no first-failure record of their own. Zero is
// among them, so a caller that wants failures has to test for it separately, as the migration's
// fail does.
bool passes(xcsRC rc) {
  return rc == 0 || rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

// A run of a message that the image names: it must be a valid entry.
AQHSPC* runAt(aqipThread* ctx, fn04::Row fn, u32 index, const AQHMTE* msg) {
  AQHSPC* s = aqhSpace(ctx, index);
  if (s != nullptr && (s->Flags & aqs::Initialised) != 0) return s;
  // With no entry to show, the dump holds the index itself, so the bad value is still in the
  // record. Callers turn the null result into xecSTOP_ALL.
  record(ctx, fn, 1, xecSTOP_ALL, xcsMakeInserts(index),
         {{"Spc", s != nullptr ? static_cast<const void*>(s) : &index,
           s != nullptr ? static_cast<u32>(sizeof *s) : 4u},
          {"Msg", msg, sizeof *msg}});
  return nullptr;
}

// The message data of a put description, taken a piece at a time.
struct Gather {
  // Keeps one rule between calls: At.Left is zero only when every part has been used up. settle
  // restores it by stepping over empty parts, so take can use a zero as the end of the data.
  const aqqPUTDESC* Put;
  aqqPARTCURSOR At{0, nullptr, 0};

  explicit Gather(const aqqPUTDESC* put) : Put(put) { settle(); }
  void settle() {
    while (At.Left == 0 && At.Part < Put->Count) {
      At.Address = Put->Address[At.Part];
      At.Left = Put->Length[At.Part];
      if (At.Left == 0) ++At.Part;
    }
  }
  // Up to n bytes as buffers appended to the list; the bytes taken.
  u32 take(u32 n, const void** buffers, u32* lengths, u32* count, u32 room) {
    // With parts of 100, 0 and 50 bytes, take(120) appends buffers of 100 and 20 bytes and returns
    // 120; the cursor then stands in part 2 with 30 bytes left for the next run. No data is
    // copied, so the parts must stay in place until the buffers are written.
    u32 taken = 0;
    while (taken < n && At.Left != 0 && *count < room) {
      const u32 k = n - taken < At.Left ? n - taken : At.Left;
      buffers[*count] = At.Address;
      lengths[*count] = k;
      ++*count;
      taken += k;
      At.Address += k;
      At.Left -= k;
      if (At.Left == 0) {
        ++At.Part;
        settle();
      }
    }
    return taken;
  }
};

// Writes one run: its header and the data that fits.
xcsRC writeRun(aqipThread* ctx, LQH* entry, u32 index, u32 flags, const u8* header, u32 headerLen,
               Gather& data, u32 capacity) {
  // One buffer for the header and one for each part. A run takes at most one piece of a part, so
  // this is enough as long as the put description has no more than aqqDATA_PARTS parts.
  const void* buffers[1 + aqqDATA_PARTS];
  u32 lengths[1 + aqqDATA_PARTS];
  u32 count = 1;
  buffers[0] = header;
  lengths[0] = headerLen;
  data.take(capacity, buffers, lengths, &count, 1 + aqqDATA_PARTS);
  const u32 at = aqqRunPosition(ctx, index);
  // The run's range decides the route: a buffer-range run is copied into memory and needs no
  // object entry, while a file-range run goes through the file writer with its flags.
  if (flags & aqpBUFFER) return aqpCopyDataBuffers(ctx, at, count, buffers, lengths);
  return aqpWriteDataBuffers(ctx, entry, flags, at, count, buffers, lengths);
}

// The high word is zero for a real position and kNone for no link. aqqLoadMsgHdr checks this
// pairing at load and calls the record damaged when it does not hold, so links should be built
// through here.
void putLink(u8* p, u32 offset, u32 low) {
  aqSetWord(p, offset, low);
  aqSetWord(p, offset + 4, low == kNone ? kNone : 0);
}

// The pending-link record of a chain-link change: its position and the
// value the link holds now.
void recordPending(aqipThread* ctx, u32 position, u32 oldValue) {
  // Must run before the change is logged: LastLSN is the connection's last record ahead of the
  // change, and aqqRecoverQueue hands it to the compensation record. LogLSN starts at zero until
  // loggedPending fills it. The flag goes up last, after the fields it vouches for.
  AQQPENDING* p = aqqPending(ctx->Ctl);
  p->LogLSN[0] = p->LogLSN[1] = 0;
  memcpy(p->LastLSN, ctx->Conn->LastLSN, sizeof p->LastLSN);
  p->Transaction = ctx->Conn->Transaction;
  p->Position = position;
  p->OldValue = oldValue;
  ctx->Block->RecoveryFlags |= aqr::LinkPending;
}

// The change's log record written: its LSN kept in the pending record.
void loggedPending(aqipThread* ctx) {
  // Call it straight after the log call, while the connection's LastLSN is still that of the
  // change's own record. The flag tells aqqRecoverQueue to chain its compensation behind this LSN
  // and not behind the anchor's.
  memcpy(aqqPending(ctx->Ctl)->LogLSN, ctx->Conn->LastLSN, 8);
  ctx->Block->RecoveryFlags |= aqr::LinkLogged;
}

}  // namespace

// Turns a run index into a position. File indexes count from 1, so with a granularity of 512 index
// 1 lies at aqhFILE_BASE and index 3 at aqhFILE_BASE + 1024. Buffer indexes count from the range's
// First, which lies at aqhBUFFER_BASE. Index 0 means "no run" and must not be passed.
u32 aqqRunPosition(aqipThread* ctx, u32 index) {
  const aqhRANGE* b = aqhBufferRange(ctx->Ctl);
  const u32 g = ctx->Ctl->Control.Granularity;
  if (index >= b->First) return aqhBUFFER_BASE + (index - b->First) * g;
  return aqhFILE_BASE + (index - 1) * g;
}

// Uses the same boundary as aqqRunPosition, so the flag and the position of an index agree on
// which range it is in.
u32 aqqRunFlags(aqipThread* ctx, u32 index) {
  return index >= aqhBufferRange(ctx->Ctl)->First ? aqpBUFFER : aqpFILE;
}

// ---------------------------------------------------------------------------
// Links.
// ---------------------------------------------------------------------------

namespace {

// Tells whether the file's chain still reaches the entry. A deferred get has lost its Linked flag
// while the link on file still names it, so it counts when includeDeferred is set. If the entry is
// also an uncommitted put it does not count, whatever includeDeferred says, unless Linked is set.
bool linkedOnFile(const AQHSPC* s, u32 includeDeferred) {
  if (s->Flags & aqs::Linked) return true;
  constexpr u32 kDeferredGet = aqs::Deferred | aqs::GotUncommitted;
  return includeDeferred != 0 && (s->Flags & (kDeferredGet | aqs::PutUncommitted)) == kDeferredGet;
}

// The chain's entries are valid head entries; index 0 ends a chain, and a
// walk never takes more steps than there are indexes.
AQHSPC* chainEntry(aqipThread* ctx, u32 index) {
  if (index == 0) return nullptr;
  AQHSPC* s = aqhSpace(ctx, index);
  // An entry that is not initialised ends a walk just as index 0 does, so the link walks below
  // simply stop there and report no error.
  return s != nullptr && (s->Flags & aqs::Initialised) != 0 ? s : nullptr;
}

}  // namespace

// Finds where the link to a message is stored: the walk goes from start towards older entries to
// the first one linked on file and gives the position of its Next field. When there is none, the
// link is the priority's own 8-byte slot in the file header, so priority 3 gives aqqCHAIN_OFFSET +
// 24. Callers pass the message's Older, or the chain's newest entry for a put.
XCS_API xcsRC aqqGetPreviousLink(aqipThread* ctx, u32 start, u32 priority, u32 includeDeferred,
                                 u32* position) {
  XTR_FUNCTION(fn04::aqqGetPreviousLink);
  // The step limit keeps the walk finite even if the chain loops back on itself.
  const u32 end = aqhIndexEnd(ctx);
  u32 steps = 0;
  for (AQHSPC* s = chainEntry(ctx, start); s != nullptr && steps < end;
       s = chainEntry(ctx, s->Older), ++steps) {
    if (linkedOnFile(s, includeDeferred)) {
      *position = aqqRunPosition(ctx, s->Index) + aqrh::Next;
      XTR_RETURN(0);
    }
  }
  *position = aqqCHAIN_OFFSET + 8 * priority;
  XTR_RETURN(0);
}

// The counterpart towards newer entries: gives the value a link should hold, which is the position
// of the first entry linked on file, or none. Together with aqqGetPreviousLink it yields the
// position and value of an unlinking write.
XCS_API xcsRC aqqGetForwardLink(aqipThread* ctx, u32 start, u32 includeDeferred, u32* offset) {
  XTR_FUNCTION(fn04::aqqGetForwardLink);
  *offset = kNone;
  const u32 end = aqhIndexEnd(ctx);
  u32 steps = 0;
  for (AQHSPC* s = chainEntry(ctx, start); s != nullptr && steps < end;
       s = chainEntry(ctx, s->Newer), ++steps) {
    // Tested before linkedOnFile, which would accept the entry by its Linked flag. The link to a
    // deferred put is still to be written, so the search ends here with none and does not point
    // past or at it.
    constexpr u32 kDeferredPut = aqs::Deferred | aqs::PutUncommitted;
    if (includeDeferred != 0 && (s->Flags & aqs::Linked) &&
        (s->Flags & kDeferredPut) == kDeferredPut)
      XTR_RETURN(0);
    if (linkedOnFile(s, includeDeferred)) {
      *offset = aqqRunPosition(ctx, s->Index);
      XTR_RETURN(0);
    }
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqqWriteMsgData(aqipThread* ctx, LQH* entry, AQHMTE* msg, aqqPUTDESC* put,
                              AQQLINK next) {
  XTR_FUNCTION(fn04::aqqWriteMsgData);
  constexpr fn04::Row fn = fn04::aqqWriteMsgData;
  // Writes the head record and then as many continuation parts as the data needs, but does not
  // touch the link that leads to the message. The caller does that afterwards, so a failure in
  // here leaves nothing reachable.
  AQHSPC* head = runAt(ctx, fn, msg->Owner, msg);
  if (head == nullptr) XTR_RETURN(xecSTOP_ALL);
  u8* h = put->Header;
  const u8* md = h + aqhKERNEL_PREFIX;
  const bool persistent = msg->Details.Persistence == 1;

  // The record prefix is built in the put's own header, ahead of the descriptor. The run fields
  // come from the image's head entry and the details are copied whole from the message entry.
  memcpy(h, "AQRH", 4);
  aqSetWord(h, 4, 4);
  aqSetWord(h, aqrh::Next, next.Low);
  aqSetWord(h, aqrh::Next + 4, next.Low == kNone ? kNone : 0);
  aqSetWord(h, 16, 0);
  aqSetWord(h, aqrh::NextRun, head->NextRun);
  aqSetWord(h, aqrh::Own, head->Index);
  setHalf(h, aqrh::RunLength, head->RunLength);
  setHalf(h, aqrh::HeaderLength, static_cast<u16>(kRecord));
  aqSetWord(h, aqrh::Backout, aqWord(md, 96));
  // The details carry the message and correlation ids and the group fields, which is why the
  // descriptor pieces copied below can leave them out.
  memcpy(h + aqrh::Details, &msg->Details, sizeof msg->Details);
  aqSetWord(h, aqrh::PutLength, put->DataLength);
  aqSetWord(h, aqrh::PutTime, aqWord(h, aqqPUT_TIME));
  aqSetWord(h, aqrh::PutTime + 4, aqWord(h, aqqPUT_TIME + 4));
  aqSetWord(h, aqrh::ExpiryAtPut, aqWord(md, vkmd::Expiry));

  u8* r = put->Record;
  memset(r, 0, sizeof put->Record);
  memcpy(r, h, aqqKQMH);
  // Packs the descriptor without what the prefix already holds. Bytes 16-19 (expiry) and 96-99
  // (backout count) have prefix fields, 48-95 (the two ids) and those from 324 on (group fields)
  // are in the details. headerOf4 puts them back, so the two must change together.
  memcpy(r + aqrh::Desc0, md, 16);
  memcpy(r + aqrh::Desc20, md + 20, 28);
  memcpy(r + aqrh::Desc100, md + 100, 224);

  const bool log = persistent && logged(ctx);
  xcsRC rc = 0;
  // Space in the log is reserved before the first write, so a full log refuses the message while
  // the file is still unchanged. aqqWriteMsg gives the space back if a later step fails.
  if (log) rc = aqlReservePutSpace(ctx, entry, msg, put->DataLength + kRecord);
  if (rc != 0) XTR_RETURN(rc);

  const u32 g = ctx->Ctl->Control.Granularity;
  // A run outside the file range lives in the buffer. A non-persistent message that has spilled
  // into the file is written without marking the file dirty.
  auto flagsOf = [&](const AQHSPC* s) {
    if ((s->Flags & aqs::FileRange) == 0) return aqpBUFFER;
    return persistent ? aqpFILE : aqpFILE | aqpNOT_DIRTY;
  };
  Gather data(put);
  u32 left = put->DataLength;
  // The head run must be longer than the record header, or this unsigned subtraction wraps. The
  // same holds for a continuation run and its part header.
  const u32 first = u32{head->RunLength} * g - kRecord;
  rc = writeRun(ctx, entry, head->Index, flagsOf(head), r, kRecord, data,
                first < left ? first : left);
  left -= first < left ? first : left;
  // Stops once the data is used up, so a run further along the chain that gets no data gets no
  // part header either.
  for (u32 at = head->NextRun; rc == 0 && at != 0 && left != 0;) {
    AQHSPC* run = runAt(ctx, fn, at, msg);
    if (run == nullptr) XTR_RETURN(xecSTOP_ALL);
    u8 part[kPart];
    memcpy(part, "AQPX", 4);
    setHalf(part, aqpx::Version, 1);
    setHalf(part, aqpx::RunLength, run->RunLength);
    aqSetWord(part, aqpx::NextRun, run->NextRun);
    aqSetWord(part, aqpx::Owner, head->Index);
    const u32 room = u32{run->RunLength} * g - kPart;
    const u32 bytes = room < left ? room : left;
    if (log) {
      // The log writer walks a copy of the cursor. The original stays where it was, so writeRun
      // below takes the same bytes that were just logged; passing data.At itself would make the
      // file skip them.
      aqqPARTCURSOR cursor = data.At;
      rc = aqlLogPutPart(ctx, entry, run, part, put, bytes, &cursor);
      if (rc != 0) XTR_RETURN(rc);
    }
    rc = writeRun(ctx, entry, at, flagsOf(run), part, kPart, data, bytes);
    left -= bytes;
    at = run->NextRun;
  }
  if (rc == 0 && left != 0) {
    // The image gave fewer runs than the data needs.
    record(ctx, fn, 2, xecSTOP_ALL, xcsMakeInserts(head->Index, left), {{"Msg", msg, sizeof *msg}});
    XTR_RETURN(xecSTOP_ALL);
  }
  // Without a log there is nothing to redo the record from, so a checkpoint comes before the
  // caller writes the forced link that makes the record reachable.
  if (rc == 0 && persistent && !logged(ctx)) rc = aqpCheckPointQ(ctx, entry, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqqWriteMsg(aqipThread* ctx, LQH* entry, AQSCCHAIN* chain, AQHMTE* msg,
                          aqqPUTDESC* put) {
  XTR_FUNCTION(fn04::aqqWriteMsg);
  // Puts a message at the new end of its priority chain. The steps run in a fixed order: data,
  // pending-link record, log record, link. A non-persistent message is finished after the first of
  // them.
  const u8* md = put->Header + aqhKERNEL_PREFIX;
  // A transmission-queue message carries its descriptor's expiry twice.
  if (memcmp(md + 32, "VKXMIT  ", 8) == 0 && put->Count != 0 && put->Length[0] >= 428) {
    // The data begins with a 104-byte header followed by the descriptor, whose expiry at 120 is
    // thus 16 bytes in. The 428 bytes required above are 104 + 324, so at least 324 bytes of
    // descriptor are there to dump.
    const u8* xmit = put->Address[0] + 104;
    const u32 xmitLength = put->Length[0] - 104 < kDescLength ? put->Length[0] - 104 : kDescLength;
    const u32 mine = aqWord(md, vkmd::Expiry), inner = aqWord(put->Address[0], 120);
    if (mine != inner) {
      record(ctx, fn04::aqqWriteMsg, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(2013),
             {{"Message Descriptor", md, kDescLength},
              {"xmitQ Message Descriptor", xmit, xmitLength},
              {"MD expiry ", &mine, 4},
              {"xmitQ MD expiry ", &inner, 4}});
      // The put is refused before anything has been written or reserved, so there is nothing to
      // undo.
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
  }
  // The message becomes the newest of its chain, so its own link starts as none.
  xcsRC rc = aqqWriteMsgData(ctx, entry, msg, put, AQQLINK{kNone, kNone});
  const bool persistent = msg->Details.Persistence == 1;
  const bool log = persistent && logged(ctx);
  if (rc == 0) XCS_FAULT("aqqWriteMsg.written");
  if (rc == 0 && persistent) {
    u32 previous = 0;
    // Deferred gets are left out: the new message goes behind the last entry whose Linked flag is
    // set.
    rc = aqqGetPreviousLink(ctx, chain->Newest, msg->Details.Priority, 0, &previous);
    if (rc == 0) {
      // The old value is none because the link being changed is the last one of the file's chain.
      // Undoing the put therefore cuts the chain off there again.
      recordPending(ctx, previous, kNone);
      XCS_FAULT("aqqWriteMsg.pending");
      if (log) {
        rc = aqlLogPut(ctx, entry, msg, previous, put);
        if (rc == 0) loggedPending(ctx);
      }
    }
    if (rc == 0) {
      if (deferredPuts(ctx)) {
        // The link is left for commit, so just the mark is set here. The pending-link record has
        // been filled all the same.
        ctx->Ctl->OpFlags |= static_cast<u16>(aqs::Deferred);
      } else {
        u8 link[8];
        putLink(link, 0, aqqRunPosition(ctx, msg->Owner));
        // A logged link can be redone and need not be forced. Without a log this write is the
        // moment the put takes effect, so it has to reach the disk now.
        rc = aqpWriteData(ctx, entry, aqpFILE | (log ? 0 : aqpFORCE), link, previous, 8);
        if (rc == 0) XCS_FAULT("aqqWriteMsg.linked");
      }
    }
  }
  // Only a logged put reserved space, so only that case gives it back.
  if (rc != 0 && log) almReleaseSpace(ctx->Caller, ctx->Conn->LogSpace, 0xFFFFFFFF);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Reading.
// ---------------------------------------------------------------------------

namespace {

// The message header of a version 4 record.
void headerOf4(const u8* r, u8* h) {
  // Rebuilds the full descriptor from the packed record: the stored pieces go back to their
  // offsets, and the ids, expiry, backout count and group fields are taken from the prefix and the
  // details in it.
  memcpy(h, r, aqqKQMH);
  u8* md = h + aqhKERNEL_PREFIX;
  memset(md, 0, vkmd::Length);
  memcpy(md, r + aqrh::Desc0, 16);
  aqSetWord(md, vkmd::Expiry, aqWord(r, aqrh::ExpiryAtPut));
  memcpy(md + 20, r + aqrh::Desc20, 28);
  memcpy(md + vkmd::MsgId, r + 52, 24);
  memcpy(md + vkmd::CorrelId, r + 76, 24);
  aqSetWord(md, 96, aqWord(r, aqrh::Backout));
  memcpy(md + 100, r + aqrh::Desc100, 224);
  memcpy(md + vkmd::GroupId, r + 100, 24);
  aqSetWord(md, vkmd::MsgSeqNumber, aqWord(r, 124));
  aqSetWord(md, vkmd::Offset, aqWord(r, 128));
  aqSetWord(md, vkmd::MsgFlags, aqWord(r, 136));
  aqSetWord(md, vkmd::OriginalLength, aqWord(r, 132));
}

// The message header of a version 3 record: no group fields.
void headerOf3(const u8* r, u8* h) {
  // Recasts the old prefix in the version 4 layout, so that aqqReadMsg can use one set of offsets
  // afterwards, whichever version was on file.
  memset(h, 0, aqqKQMH);
  memcpy(h, r, 32);
  aqSetWord(h, 4, 4);
  setHalf(h, 36, half(r, aqrh::V3Priority));
  setHalf(h, 38, half(r, aqrh::V3Persistence));
  aqSetWord(h, 40, aqWord(r, aqrh::V3DataLength));
  aqSetWord(h, 44, aqWord(r, aqrh::V3PutSeq));
  aqSetWord(h, 48, aqWord(r, aqrh::V3PutSeq + 4));
  memcpy(h + 52, r + aqrh::V3MsgId, 24);
  memcpy(h + 76, r + aqrh::V3CorrelId, 24);
  // Stand for a message that is in no group: sequence number 1 and an original length of all ones.
  // aqqLoadMsgDtl fills the same values for old records, so the header and the details agree.
  aqSetWord(h, 124, 1);
  aqSetWord(h, 132, 0xFFFFFFFF);
  setHalf(h, 140, 3);
  aqSetWord(h, aqrh::Backout, aqWord(r, aqrh::V3Backout));
  aqSetWord(h, aqrh::PutLength, aqWord(r, aqrh::V3PutLength));
  aqSetWord(h, aqrh::PutTime, aqWord(r, aqrh::V3PutTime));
  aqSetWord(h, aqrh::PutTime + 4, aqWord(r, aqrh::V3PutTime + 4));
  aqSetWord(h, aqrh::ExpiryAtPut, aqWord(r, aqrh::V3Desc0 + vkmd::Expiry));
  u8* md = h + aqhKERNEL_PREFIX;
  memset(md, 0, vkmd::Length);
  memcpy(md, r + aqrh::V3Desc0, 48);
  memcpy(md + vkmd::MsgId, r + aqrh::V3MsgId, 24);
  memcpy(md + vkmd::CorrelId, r + aqrh::V3CorrelId, 24);
  aqSetWord(md, 96, aqWord(r, aqrh::V3Backout));
  memcpy(md + 100, r + aqrh::V3Desc100, 224);
  aqSetWord(md, vkmd::MsgSeqNumber, 1);
  aqSetWord(md, vkmd::OriginalLength, 0xFFFFFFFF);
}

// Reads n data bytes of the message into to, run by run.
xcsRC readData(aqipThread* ctx, LQH* entry, AQHSPC* head, const AQHMTE* msg, u32 headerLength,
               u8* to, u32 n) {
  constexpr fn04::Row fn = fn04::aqqReadMsg;
  const u32 g = ctx->Ctl->Control.Granularity;
  u32 done = 0;
  AQHSPC* run = head;
  // The head run's data begins after the length its record states, later runs' data after the part
  // header.
  u32 skip = headerLength;
  while (done < n) {
    const u32 size = u32{run->RunLength} * g;
    // A run no longer than its header holds no data and is passed over. For example, a 512-byte
    // head run with a 468-byte header gives 44 bytes; of a 100-byte read the other 56 then come
    // from the next run.
    if (size > skip) {
      const u32 room = size - skip;
      const u32 k = room < n - done ? room : n - done;
      const xcsRC rc = aqpReadData(ctx, entry, aqqRunFlags(ctx, run->Index), to + done,
                                   aqqRunPosition(ctx, run->Index) + skip, k);
      if (rc != 0) return rc;
      done += k;
    }
    // Tested before the next run is looked at, so data that ends exactly with the last run is not
    // taken for damage.
    if (done == n) break;
    if (run->NextRun == 0) {
      // The runs end before the record's data does.
      record(ctx, fn, 4, lrcE_OBJECT_DAMAGED, xcsMakeInserts(head->Index, n),
             {{"Msg", msg, sizeof *msg}});
      return lrcE_OBJECT_DAMAGED;
    }
    run = runAt(ctx, fn, run->NextRun, msg);
    if (run == nullptr) return xecSTOP_ALL;
    skip = kPart;
  }
  return 0;
}

xcsRC mapMemory(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC rc) {
  return aqMapStorage(ctx, fn, probe, rc);
}

}  // namespace

XCS_API xcsRC aqqReadMsg(aqipThread* ctx, LQH* entry, AQHMTE* msg, aqqGETDESC* get,
                         u32 confirm) {
  XTR_FUNCTION(fn04::aqqReadMsg);
  constexpr fn04::Row fn = fn04::aqqReadMsg;
  // Rebuilds the message header in get->Header and reads the data behind the caller's prefix. The
  // expiry left is worked out on the way, and the whole data is kept as well when a report will
  // need it.
  AQHSPC* head = runAt(ctx, fn, msg->Owner, msg);
  if (head == nullptr) XTR_RETURN(xecSTOP_ALL);
  u8 r[kRecord];
  // The header and the first run's data in one read.
  aqpReadAhead(ctx, entry, aqqRunFlags(ctx, head->Index), aqqRunPosition(ctx, head->Index),
               u32{head->RunLength} * ctx->Ctl->Control.Granularity);
  xcsRC rc = aqpReadData(ctx, entry, aqqRunFlags(ctx, head->Index), r,
                         aqqRunPosition(ctx, head->Index), kRecord);
  if (rc != 0) XTR_RETURN(rc);
  const u32 version = aqWord(r, 4);
  u8* h = get->Header;
  // Versions 1 and 2 do not get this far, since aqqLoadMsgHdr rewrites them as version 3 at load.
  if (version == 3) headerOf3(r, h);
  else headerOf4(r, h);
  memcpy(h + aqqKQMH, "KQMH", 4);
  aqSetWord(h, aqqKQMH + 4, 1);
  aqSetWord(h, aqqPUT_TIME, aqWord(h, aqrh::PutTime));
  aqSetWord(h, aqqPUT_TIME + 4, aqWord(h, aqrh::PutTime + 4));
  u8* md = h + aqhKERNEL_PREFIX;
  aqSetWord(md, 4, 2);
  // Taken from the record as stored, not from the rebuilt header: a migrated record states 448 or
  // 468 here, which is where its data still begins.
  const u32 headerLength = half(r, aqrh::HeaderLength);
  const u32 stored = aqWord(h, aqrh::PutLength);
  // The smaller of the record's length and the image's, so a disagreement between them cannot make
  // the read ask for more than either allows.
  const u32 n = stored < msg->Details.DataLength ? stored : msg->Details.DataLength;

  // The remaining expiry, in tenths of a second.
  const u32 expiry = aqWord(h, aqrh::ExpiryAtPut);
  // All ones means the message does not expire. Once the Expired flag is set it stays and the time
  // is not worked out again.
  if ((head->Flags & aqs::Expired) == 0 && expiry != 0xFFFFFFFF) {
    xcsTIMEVALUE now{0, 0};
    const xcsRC trc = xcsQueryTime(&now);
    // A failed clock query is recorded but does not fail the read. If it leaves now at zero, the
    // lapse comes out as 0 and the full expiry remains.
    if (trc != 0) aqRecord(ctx, fn, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(trc));
    const u64 put = u64{aqWord(h, aqrh::PutTime)} << 32 | aqWord(h, aqrh::PutTime + 4);
    const u64 at = xcsTimeValueMillis(now);
    // A clock that has been set back would make the difference negative; it counts as no time
    // passed.
    const u64 lapse = at > put ? at - put : 0;
    const u32 lapseHigh = static_cast<u32>(lapse >> 32), lapseLow = static_cast<u32>(lapse);
    // Milliseconds to tenths of a second in two halves: 2^32 ms is 42949672.96 tenths, rounded up.
    // A lapse of 2^32 + 500 ms gives 42949673 + 5 = 42949678.
    const u32 tenths = (lapseHigh % 100) * 42949673u + lapseLow / 100;
    // Worked out in 64 signed bits so that an overrun shows as a negative value. An expiry of 600
    // tenths read after 12345 ms leaves 600 - 123 = 477, while one of 100 leaves -23 and marks the
    // message expired.
    const int64_t left = static_cast<int64_t>(static_cast<i32>(expiry)) - static_cast<int64_t>(tenths);
    if (left <= 0) head->Flags |= aqs::Expired;
    else aqSetWord(md, vkmd::Expiry, static_cast<u32>(left));
    XTR_PARMS("Now(%08x,%08x),PutTime(%08x,%08x),\nTimeLapse(%08x,%08x),ExpiredTime(%d),TimeLeft(%d)",
              now.High, now.Low, aqWord(h, aqrh::PutTime), aqWord(h, aqrh::PutTime + 4), lapseHigh,
              lapseLow, static_cast<int>(expiry), static_cast<int>(left));
  }

  // The report buffer is used when the caller asks for less than the whole data. Otherwise the
  // caller's own buffer already holds everything a report could want.
  const u32 report = aqWord(md, 8);
  const bool expired = (head->Flags & aqs::Expired) != 0;
  const bool wantsReport = get->ReportBuffer != nullptr && get->Wanted < n &&
                           ((expired && (report & aqhRO_EXPIRY_REPORTS) != 0) ||
                            (confirm == 1 && (report & aqhRO_DELIVERY_REPORTS) != 0));
  const u32 wanted = get->Wanted < n ? get->Wanted : n;
  if (!wantsReport) XTR_RETURN(readData(ctx, entry, head, msg, headerLength,
                                        get->Buffer + get->Prefix, wanted));

  // The whole data goes to the report buffer, and the wanted part on to the
  // caller's buffer.
  u8* block = *get->ReportBuffer;
  u32 start = 0;
  if (block != nullptr) {
    // A buffer from before is kept and the data added behind its contents. The old block is freed
    // after its bytes have been copied, so a failed allocation leaves the caller's block and
    // length as they were.
    start = *get->ReportLength;
    void* grown = nullptr;
    rc = xcsGetMem(fn, start + n, 0, &grown);
    if (rc != 0) XTR_RETURN(mapMemory(ctx, fn, 5, rc));
    memcpy(grown, block, start);
    xcsFreeMem(fn04::component, block);
    block = static_cast<u8*>(grown);
  } else {
    // A first block starts with the caller's prefix. With a prefix of 100 bytes, 50 wanted and 400
    // of data, it is 500 bytes long, the data begins at 100, and 50 bytes of it go on to the
    // caller's buffer.
    start = get->Prefix;
    void* fresh = nullptr;
    rc = xcsGetMem(fn, start + n, 0, &fresh);
    if (rc != 0) XTR_RETURN(mapMemory(ctx, fn, 6, rc));
    block = static_cast<u8*>(fresh);
    memcpy(block, get->Buffer, start);
  }
  *get->ReportBuffer = block;
  *get->ReportLength = start + n;
  // The block and its length are already stored in the get description, so the caller holds the
  // block even when this read fails.
  rc = readData(ctx, entry, head, msg, headerLength, block + start, n);
  if (rc == 0) memcpy(get->Buffer + get->Prefix, block + start, wanted);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Load.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqqLoadMsgHdr(aqipThread* ctx, LQH* entry, u32 position, u32 previous,
                            u32 priority, u32* next, u32* nextRun, u16* runLength, u32* form) {
  XTR_FUNCTION(fn04::aqqLoadMsgHdr);
  constexpr fn04::Row fn = fn04::aqqLoadMsgHdr;
  // Checks one record before the image is built on it. Every value that later serves as an index
  // or a position is tested here first, and the outputs are set after all checks have passed.
  u8 r[aqqKQMH];
  xcsRC rc = aqpReadData(ctx, entry, aqpFILE, r, position, sizeof r);
  if (rc != 0) XTR_RETURN(rc);
  const u32 version = aqWord(r, 4);
  auto damaged = [&](u32 probe) {
    record(ctx, fn, probe, lrcE_OBJECT_DAMAGED, xcsMakeInserts(position, version),
           {{"RecHdr", r, version == 4 ? 160u : 112u},
            {"FilePosn", &position, 4},
            {"PrevPosn", &previous, 4},
            {"Priority", &priority, 4}});
    return lrcE_OBJECT_DAMAGED;
  };
  if (memcmp(r, "AQRH", 4) != 0) XTR_RETURN(damaged(2));
  if (version < 1 || version > 4) XTR_RETURN(damaged(3));
  // Where each record version keeps its priority. Entry 0 is a filler: the version test above must
  // come first, since the version is the subscript.
  static constexpr u32 kPriority[5] = {0, 20, 24, 32, 36};
  // A record reached through one priority's chain must carry that priority, otherwise a link has
  // led into the wrong chain.
  if (half(r, kPriority[version]) != priority) XTR_RETURN(damaged(1));
  const u32 run = version >= 3 ? aqWord(r, aqrh::NextRun)
                  : version == 2 ? aqWord(r, 12) : half(r, 12);
  // Zero passes and means that the message has a single run. Anything else has to be an index in
  // the file range.
  if (run >= aqhFileRange(ctx->Ctl)->Limit) XTR_RETURN(damaged(7));
  const u32 link = aqWord(r, aqrh::Next);
  const u32 g = ctx->Ctl->Control.Granularity;
  // A link must fall on a run boundary below the size limit: aqhFILE_BASE + 3 * g passes, while
  // one byte more fails the remainder test. The lower bound comes first, because the unsigned
  // subtraction would wrap for a smaller link.
  if (link != kNone && (link < aqhFILE_BASE || (link - aqhFILE_BASE) % g != 0 ||
                        link >= ctx->Ctl->Control.MaxFileSize))
    XTR_RETURN(damaged(4));
  if (version >= 3 && aqWord(r, aqrh::Next + 4) != (link == kNone ? kNone : 0))
    XTR_RETURN(damaged(5));
  if (version <= 2) {
    // Rewrites the record on file as version 3, but r keeps the old bytes. That is why the run
    // length further down is still taken from the old offsets, and why the form given back is that
    // of an old record.
    rc = aqqMigrateMessage(ctx, entry, position, r);
    if (rc != 0) XTR_RETURN(rc == lrcE_OBJECT_DAMAGED || passes(rc) ? rc : damaged(6));
  }
  *next = link;
  *nextRun = run;
  *runLength = version >= 3 ? half(r, aqrh::RunLength) : half(r, version == 2 ? 20 : 16);
  *form = version == 4 ? 0 : aqs::OldRecord;
  XTR_RETURN(0);
}

XCS_API xcsRC aqqLoadPartMsg(aqipThread* ctx, LQH* entry, u32 position, u32 owner,
                             u32* nextRun, u16* runLength) {
  XTR_FUNCTION(fn04::aqqLoadPartMsg);
  constexpr fn04::Row fn = fn04::aqqLoadPartMsg;
  // Reads a continuation part in either of its two forms: "AQPX" with 32-bit indexes, or "AQPH"
  // with 16-bit ones. Parts of the second form are accepted as they stand and not rewritten.
  u8 p[kPart];
  xcsRC rc = aqpReadData(ctx, entry, aqpFILE, p, position, sizeof p);
  if (rc != 0) XTR_RETURN(rc);
  auto damaged = [&](u32 probe) {
    record(ctx, fn, probe, lrcE_OBJECT_DAMAGED, xcsMakeInserts(position, owner),
           {{"PartHdr", p, kPart}, {"PartPosn", &position, 4}, {"MajorIndex", &owner, 4}});
    return lrcE_OBJECT_DAMAGED;
  };
  u32 run = 0;
  if (memcmp(p, "AQPX", 4) == 0) {
    // The part must name the message it was reached from. A run that belongs to another message
    // would otherwise be taken into this one's chain.
    if (aqWord(p, aqpx::Owner) != owner) XTR_RETURN(damaged(2));
    run = aqWord(p, aqpx::NextRun);
    *runLength = half(p, aqpx::RunLength);
  } else if (memcmp(p, "AQPH", 4) == 0) {
    if (half(p, 6) != owner) XTR_RETURN(damaged(3));
    run = half(p, 4);
    *runLength = half(p, 8);
  } else {
    XTR_RETURN(damaged(1));
  }
  if (run >= aqhFileRange(ctx->Ctl)->Limit) XTR_RETURN(damaged(4));
  *nextRun = run;
  XTR_RETURN(0);
}

XCS_API xcsRC aqqMigrateMessage(aqipThread* ctx, LQH* entry, u32 position, const u8* prefix) {
  XTR_FUNCTION(fn04::aqqMigrateMessage);
  constexpr fn04::Row fn = fn04::aqqMigrateMessage;
  const u32 version = aqWord(prefix, 4);
  // The version 2 header is 20 bytes longer than that of version 1, which shows in the
  // descriptor's offset too: 104 against 84.
  const u32 oldLength = version == 1 ? 448 : 468;
  // All three buffers start as zeros because fail dumps them whole, also when it is called before
  // the later ones have been filled.
  u8 old[468] = {};
  u8 mid[492] = {};
  u8 packed[aqrh::V3Length] = {};
  auto fail = [&](u32 probe, xcsRC rc) {
    // Codes the caller can act on go back unrecorded; the rest are recorded with all three
    // headers.
    if (passes(rc) && rc != 0) return rc;
    record(ctx, fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc, position),
           {{"OldHdr", old, oldLength}, {"NewHdr", mid, sizeof mid},
            {"PackedHdr", packed, sizeof packed}});
    return rc == lrcE_OBJECT_DAMAGED ? rc : lrcE_UNEXPECTED_ERROR;
  };
  xcsRC rc = aqpReadData(ctx, entry, aqpFILE, old, position, oldLength);
  if (rc != 0) XTR_RETURN(fail(0, rc));

  // The version 3 prefix (112 bytes), "KQMH", 1, the put time and the
  // descriptor.
  memcpy(mid, "AQRH", 4);
  aqSetWord(mid, 4, 3);
  const u32 link = aqWord(old, 8);
  aqSetWord(mid, aqrh::Next, link);
  aqSetWord(mid, aqrh::Next + 4, link == kNone ? kNone : 0);
  u32 timeHigh = 0, timeLow = 0;
  const u8* from = nullptr;  // the message-table bytes
  const u8* desc = nullptr;
  // Version 1 stored no put time, so the time of migration takes its place, and any expiry counts
  // from then on.
  if (version == 1) {
    aqSetWord(mid, aqrh::NextRun, half(old, 12));
    aqSetWord(mid, aqrh::Own, half(old, 14));
    setHalf(mid, aqrh::RunLength, half(old, 16));
    from = old + 20;
    aqSetWord(mid, aqrh::V3Backout, aqWord(old, 180));
    // The record's own data length: a read takes the smaller of the two.
    aqSetWord(mid, aqrh::V3PutLength, aqWord(old, 24));
    xcsTIMEVALUE now{0, 0};
    xcsQueryTime(&now);
    timeHigh = now.High;
    timeLow = now.Low;
    desc = old + 84;
  } else {
    aqSetWord(mid, aqrh::NextRun, aqWord(old, 12));
    aqSetWord(mid, aqrh::Own, aqWord(old, 16));
    setHalf(mid, aqrh::RunLength, half(old, 20));
    from = old + 24;
    aqSetWord(mid, aqrh::V3Backout, aqWord(old, 200));
    timeHigh = aqWord(old, 96);
    timeLow = aqWord(old, 100);
    aqSetWord(mid, aqrh::V3PutLength, aqWord(old, 28));
    desc = old + 104;
  }
  // The data stays where it was, behind the old header, so the record goes on stating the old
  // length. With the length of the packed header a read would start too early.
  setHalf(mid, aqrh::HeaderLength, static_cast<u16>(oldLength));
  // Message-table bytes 0-63 go to 32-95, with the sequence words (stored
  // low, high) exchanged.
  memcpy(mid + 32, from, 64);
  // Has to follow the copy of the 64 bytes, which would put the unexchanged words back.
  aqSetWord(mid, aqrh::V3PutSeq, aqWord(from, 12));
  aqSetWord(mid, aqrh::V3PutSeq + 4, aqWord(from, 8));
  aqSetWord(mid, aqrh::V3PutTime, timeHigh);
  aqSetWord(mid, aqrh::V3PutTime + 4, timeLow);
  memcpy(mid + 112, "KQMH", 4);
  aqSetWord(mid, 116, 1);
  aqSetWord(mid, 120, timeHigh);
  aqSetWord(mid, 124, timeLow);
  memcpy(mid + 128, desc, kDescLength);

  // Leaves out descriptor bytes 48-99, the two ids and the backout count, since the prefix has
  // them; headerOf3 takes them from there. What is copied comes to 112 + 48 + 224 = 384 bytes.
  memcpy(packed, mid, 112);
  memcpy(packed + aqrh::V3Desc0, mid + 128, 48);
  memcpy(packed + aqrh::V3Desc100, mid + 128 + 100, 224);
  if (logged(ctx)) {
    // The log record gets both the new and the old bytes, and is written before the file is
    // touched, since the rewrite replaces the old header in place.
    rc = aqlLogMigration(ctx, entry, position, sizeof packed, packed, oldLength, old);
    if (rc != 0) XTR_RETURN(fail(1, rc));
  }
  rc = aqpWriteData(ctx, entry, aqpFILE, packed, position, sizeof packed);
  if (rc != 0) XTR_RETURN(fail(2, rc));
  XTR_RETURN(0);
}

XCS_API xcsRC aqqLoadMsgDtl(aqipThread* ctx, LQH* entry, AQHSPC* head, AQHMTE* msg, u32* after) {
  XTR_FUNCTION(fn04::aqqLoadMsgDtl);
  // Fills the message entry's details from the record and, when the caller gives after, also four
  // words on the put. The OldRecord flag that aqqLoadMsgHdr reported decides which layout is read.
  const u32 at = aqqRunPosition(ctx, head->Index);
  const u32 flags = aqqRunFlags(ctx, head->Index);
  u8* d = reinterpret_cast<u8*>(&msg->Details);
  xcsRC rc = 0;
  if ((head->Flags & aqs::OldRecord) == 0) {
    // The details with the rest of the record's first page or so: a get
    // that goes on to read the message finds its header and data read.
    const u32 run = u32{head->RunLength} * ctx->Ctl->Control.Granularity;
    aqpReadAhead(ctx, entry, flags, at, run < kDetailsAhead ? run : kDetailsAhead);
    rc = aqpReadData(ctx, entry, flags, d, at + aqrh::Details, sizeof msg->Details);
    if (rc == 0 && after != nullptr) rc = aqpReadData(ctx, entry, flags, after, at + aqrh::PutLength, 16);
    XTR_RETURN(rc);
  }
  // An old record holds just the first 64 bytes of the details. The rest is cleared and then given
  // the values of a message outside any group.
  rc = aqpReadData(ctx, entry, flags, d, at + aqrh::V3Priority, 64);
  if (rc != 0) XTR_RETURN(rc);
  memset(d + 64, 0, sizeof msg->Details - 64);
  msg->Details.MsgSeqNumber = 1;
  msg->Details.OriginalLength = 0xFFFFFFFF;
  msg->Details.Reserved = 3;
  if (after != nullptr) {
    u32 tail[4];
    rc = aqpReadData(ctx, entry, flags, tail, at + aqrh::V3PutLength, 16);
    if (rc == 0) {
      after[0] = tail[0];
      after[1] = tail[2];
      after[2] = tail[3];
      after[3] = 0xFFFFFFFF;
    }
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Unlinking, linking back, moving and rechaining.
// ---------------------------------------------------------------------------

namespace {

// A redo write: position, length, bytes.
struct Redo {
  u32 Position;
  u32 Length;
  u8 Bytes[8];
};
// The log takes these entries as raw bytes, so the struct has to match the 4 + 4 + 8 layout with
// no padding.
static_assert(sizeof(Redo) == 16);

Redo linkWrite(u32 position, u32 value) {
  Redo r{position, 8, {}};
  putLink(r.Bytes, 0, value);
  return r;
}

}  // namespace

// Takes a message out of the file's chain by pointing the link before it at the message after it.
// With A, B and C linked, removing B writes C's position into A's Next, and the pending-link
// record keeps B's position. B's own record is left as it is. Mode 3 is logged as a compensation
// and leaves no pending record.
XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH* entry, u32 mode, AQHSPC* spc) {
  XTR_FUNCTION(fn04::aqqDeQueueMsg);
  // A non-persistent message has no link on file, so there is nothing to take out.
  if ((spc->Flags & aqs::Persistent) == 0) XTR_RETURN(0);
  const bool get = mode != 3;
  u32 previous = 0, value = kNone;
  // Both neighbours are looked up with deferred gets left out, so the write joins entries whose
  // Linked flag is set.
  xcsRC rc = aqqGetPreviousLink(ctx, spc->Older, spc->Flags & aqs::Priority, 0, &previous);
  if (rc == 0) rc = aqqGetForwardLink(ctx, spc->Newer, 0, &value);
  if (rc != 0) XTR_RETURN(rc);
  if (get) recordPending(ctx, previous, aqqRunPosition(ctx, spc->Index));
  const Redo write = linkWrite(previous, value);
  const bool log = logged(ctx);
  if (log) {
    aqlLINKREDO redo;
    static_assert(sizeof redo == sizeof write);
    // The bytes are copied into the log's own type for the same layout; the assertion above
    // catches a change of size on either side.
    memcpy(&redo, &write, sizeof redo);
    // A get is logged as a new change, and the other mode as the compensation of the entry's
    // record at EntryLSN.
    rc = get ? aqlLogGet(ctx, entry, spc, &redo)
             : aqlLogCLR(ctx, entry, ctx->Conn->EntryLSN, 1, &write);
    if (rc != 0) {
      // The link has not been written when the log call fails, so the pending change is withdrawn;
      // there is nothing on file to put back.
      ctx->Block->RecoveryFlags &= ~aqr::LinkPending;
      XTR_RETURN(rc);
    }
    if (get) loggedPending(ctx);
  }
  if (get && deferredPuts(ctx)) {
    ctx->Ctl->OpCode |= static_cast<u16>(aqs::Deferred);
    XTR_RETURN(0);
  }
  XTR_RETURN(aqpWriteData(ctx, entry, aqpFILE | (log ? 0 : aqpFORCE), write.Bytes, previous, 8));
}

// Puts a message back into the chain after its get is undone, and counts the backout. A
// non-persistent message just gets its count raised, in the file or the buffer, wherever its run
// lies.
XCS_API xcsRC aqqReQueueMsg(aqipThread* ctx, LQH* entry, AQHSPC* spc) {
  XTR_FUNCTION(fn04::aqqReQueueMsg);
  const u32 at = aqqRunPosition(ctx, spc->Index);
  const u32 flags = aqqRunFlags(ctx, spc->Index);
  const u32 countAt = at + ((spc->Flags & aqs::OldRecord) ? aqrh::V3Backout : aqrh::Backout);
  u32 count = 0;
  xcsRC rc = aqpReadData(ctx, entry, flags, &count, countAt, 4);
  if (rc != 0) XTR_RETURN(rc);
  // The count stops at the largest signed 32-bit value and does not wrap to a negative one.
  if (count != 2147483647) ++count;
  Redo writes[3];
  u32 n = 0;
  const bool persistent = (spc->Flags & aqs::Persistent) != 0;
  if (persistent) {
    u32 forward = kNone, previous = 0;
    rc = aqqGetForwardLink(ctx, spc->Newer, 0, &forward);
    if (rc == 0) rc = aqqGetPreviousLink(ctx, spc->Older, spc->Flags & aqs::Priority, 0, &previous);
    if (rc != 0) XTR_RETURN(rc);
    // The message's own link is renewed, as its newer neighbours may have changed while it was out
    // of the chain. It comes before the link that leads to the message, so the record points
    // onward before it can be reached.
    writes[n++] = linkWrite(at + aqrh::Next, forward);
    writes[n++] = linkWrite(previous, at);
  }
  writes[n] = Redo{countAt, 4, {}};
  aqSetWord(writes[n].Bytes, 0, count);
  ++n;
  const bool log = persistent && logged(ctx);
  if (log) {
    // One compensation record carries all three writes, so a redo repeats the two links and the
    // count together.
    rc = aqlLogCLR(ctx, entry, ctx->Conn->EntryLSN, n, writes);
    if (rc != 0) XTR_RETURN(rc);
  }
  for (u32 i = 0; i < n && rc == 0; ++i) {
    // For a persistent message the first two writes are links, which lie in the file; the count
    // uses the flags of the run's own range.
    const bool link = persistent && i < 2;
    u32 f = link ? aqpFILE : flags;
    // Without a log the force goes with the last write, after both links have been handed to the
    // file.
    if (persistent && !log && i + 1 == n) f |= aqpFORCE;
    rc = aqpWriteData(ctx, entry, f, writes[i].Bytes, writes[i].Position, writes[i].Length);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqqCopyMsg(aqipThread* ctx, LQH* entry, const AQHMTE* oldMsg, const AQHMTE* newMsg,
                         void* buffer) {
  u8* data = static_cast<u8*>(buffer);
  // The readers and writers below leave both entries as they are.
  AQHMTE* source = const_cast<AQHMTE*>(oldMsg);
  AQHMTE* copy = const_cast<AQHMTE*>(newMsg);
  XTR_FUNCTION(fn04::aqqCopyMsg);
  constexpr fn04::Row fn = fn04::aqqCopyMsg;
  // Copies a message into the runs of another entry and turns the chain over to the copy. The old
  // record stays intact and linked until the last write, so a failure before that leaves the chain
  // as it was. The buffer must hold the whole data length of the old message.
  AQHSPC* from = runAt(ctx, fn, oldMsg->Owner, oldMsg);
  if (from == nullptr) XTR_RETURN(xecSTOP_ALL);
  u8 header[aqqMSG_HEADER];
  const u32 length = oldMsg->Details.DataLength;
  // Asks for all the data with no prefix and no report buffer, so the read goes straight into the
  // caller's buffer.
  aqqGETDESC get{length, 0, header, data, nullptr, nullptr};
  xcsRC rc = aqqReadMsg(ctx, entry, source, &get, 0);
  if (rc != 0) XTR_RETURN(rc);
  // The copy keeps the expiry it was put with, not what is left of it.
  aqSetWord(header + aqhKERNEL_PREFIX, vkmd::Expiry, aqWord(header, aqrh::ExpiryAtPut));
  const bool persistent = (from->Flags & aqs::Persistent) != 0;
  u32 forward = kNone;
  // The copy is written with the link to its successor already in it, so changing the one link
  // before it is enough to swap it in.
  if (persistent) rc = aqqGetForwardLink(ctx, from->Newer, 0, &forward);
  if (rc != 0) XTR_RETURN(rc);
  aqqPUTDESC put;
  put.Header = header;
  put.DataLength = aqWord(header, aqrh::PutLength);
  put.Count = 1;
  put.Address[0] = data;
  // Cut to the shorter of the two lengths, so the copy does not claim bytes that were not read.
  put.Length[0] = length < put.DataLength ? length : put.DataLength;
  put.DataLength = put.Length[0];
  rc = aqqWriteMsgData(ctx, entry, copy, &put, AQQLINK{forward, forward == kNone ? kNone : 0});
  if (rc != 0 || !persistent) XTR_RETURN(rc);
  u32 previous = 0;
  rc = aqqGetPreviousLink(ctx, from->Older, from->Flags & aqs::Priority, 0, &previous);
  if (rc != 0) XTR_RETURN(rc);
  // The old value is the original's position: an undo makes the link name the old record again.
  recordPending(ctx, previous, aqqRunPosition(ctx, from->Index));
  const bool log = logged(ctx);
  if (log) {
    rc = aqlLogPut(ctx, entry, copy, previous, &put);
    if (rc != 0) XTR_RETURN(rc);
    loggedPending(ctx);
  }
  u8 link[8];
  putLink(link, 0, aqqRunPosition(ctx, newMsg->Owner));
  XTR_RETURN(aqpWriteData(ctx, entry, aqpFILE | (log ? 0 : aqpFORCE), link, previous, 8));
}

// Builds a second chain on file for the messages that are not linked, including those whose buffer
// runs now lie in the file from UnloadEnd on. Linked messages keep their links. For unlinked A,
// linked B and unlinked C, FileHead is B, FileHead2 is A, A's link names C, and C's is none.
XCS_API xcsRC aqqRechainMsgs(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqRechainMsgs);
  AQSC* c = ctx->Ctl;
  const u32 g = c->Control.Granularity;
  const u32 bufferFirst = aqhBufferRange(c)->First;
  const u32 unload = c->UnloadEnd;
  // Where a buffer-range run now lies in the file.
  auto index = [&](u32 i) {
    // Gives the file index of the place a buffer run was moved to. With UnloadEnd ten runs past
    // aqhFILE_BASE, the buffer's third run (First + 2) becomes index 13. positionOf gives the same
    // run UnloadEnd + 2 * g, which is where index 13 lies.
    return i >= bufferFirst ? i + (unload - aqhFILE_BASE) / g + 1 - bufferFirst : i;
  };
  auto positionOf = [&](u32 i) {
    return i >= bufferFirst ? aqqRunPosition(ctx, i) + (unload - aqhBUFFER_BASE)
                            : aqqRunPosition(ctx, i);
  };
  const u32 end = aqhIndexEnd(ctx);
  xcsRC rc = 0;
  for (u32 p = 0; rc == 0 && p <= aqipGData->HighPriority && p < aqqPRIORITIES; ++p) {
    AQSCCHAIN& chain = c->Chains[p];
    chain.FileHead = chain.FileHead2 = kNone;
    u32 steps = 0;
    AQHSPC* last = nullptr;  // the newest unlinked message rewritten so far
    u8 prefix[36];
    u32 lastAt = 0;
    // A record's prefix is written one step late, because its link needs the position of the next
    // unlinked message, known when the walk gets there.
    auto flush = [&](u32 next) {
      if (last == nullptr) return xecSTOP_ALL;
      aqSetWord(prefix, aqrh::Next, next);
      aqSetWord(prefix, aqrh::Next + 4, next == kNone ? kNone : 0);
      return aqpWriteData(ctx, entry, aqpFILE, prefix, lastAt, sizeof prefix);
    };
    for (AQHSPC* s = chainEntry(ctx, chain.Oldest); rc == 0 && s != nullptr && steps < end;
         s = chainEntry(ctx, s->Newer), ++steps) {
      if (s->Flags & aqs::Linked) {
        if (chain.FileHead == kNone) chain.FileHead = aqqRunPosition(ctx, s->Index);
        continue;
      }
      const u32 at = positionOf(s->Index);
      if (chain.FileHead2 == kNone) chain.FileHead2 = at;
      // Must come before the read below, which fills the same prefix buffer with the next record.
      if (last != nullptr) rc = flush(at);
      if (rc != 0) break;
      // The record's own fields, its version and header length kept.
      rc = aqpReadData(ctx, entry, aqpFILE, prefix, at, sizeof prefix);
      if (rc != 0) break;
      memcpy(prefix, "AQRH", 4);
      aqSetWord(prefix, 16, 0);
      aqSetWord(prefix, aqrh::NextRun, s->NextRun != 0 ? index(s->NextRun) : 0);
      aqSetWord(prefix, aqrh::Own, index(s->Index));
      setHalf(prefix, aqrh::RunLength, s->RunLength);
      last = s;
      lastAt = at;
      // Continuation runs of a message in the file range kept their indexes, so their part headers
      // still hold. Those of a buffer message have to name the new indexes.
      if (s->Index < bufferFirst) continue;
      for (u32 r = s->NextRun, k = 0; rc == 0 && r != 0 && k < end; ++k) {
        AQHSPC* run = aqhSpace(ctx, r);
        if (run == nullptr) break;
        u8 part[kPart];
        memcpy(part, "AQPX", 4);
        setHalf(part, aqpx::Version, 1);
        setHalf(part, aqpx::RunLength, run->RunLength);
        aqSetWord(part, aqpx::NextRun, run->NextRun != 0 ? index(run->NextRun) : 0);
        aqSetWord(part, aqpx::Owner, index(s->Index));
        rc = aqpWriteData(ctx, entry, aqpFILE, part, positionOf(r), kPart);
        r = run->NextRun;
      }
    }
    // The newest unlinked message is still waiting for its write and ends the chain.
    if (rc == 0 && last != nullptr) rc = flush(kNone);
  }
  // The flag is cleared when every priority has gone through, so after a failure it still says
  // that the chains have to be rebuilt.
  if (rc == 0) ctx->Block->Flags &= ~aqf::Rechain;
  XTR_RETURN(rc);
}
