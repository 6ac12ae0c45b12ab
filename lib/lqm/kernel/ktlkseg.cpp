// Kernel verbs: a message split into segments by the put.
//
// A message that may be segmented (MsgFlags 0x1) and is longer than its
// queue or the queue manager takes is stored by the engine as a series of
// segments: messages of one GroupId with consecutive Offsets, each at most
// the segment room long, the last flagged as last.  A segment never cuts a
// header of the message's chain (a "VKTXPK  " header included, measured by
// its StrucLength) or a structure of a command message; data that is no
// header is cut at the room.  All segments are stored or none: inside the
// caller's unit of work, inside an internal one for a persistent message
// put outside syncpoint, or by removing those stored when a later one
// fails.  All of them are stored under the one entry lock the engine
// holds, so no other put's segments come in between.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aoc.h"
#include "api.h"
#include "atm.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcsconv.h"

using i64 = std::int64_t;

namespace {

constexpr u32 kIdLength = 24;
constexpr u32 kDeadLetterLength = sizeof(VKDLH);

bool sameFormat(const char* format, const char* name) { return memcmp(format, name, 8) == 0; }
bool passes(xcsRC rc) {
  return rc == lrcE_SYNCPOINT_NOT_AVAILABLE || zutAlreadyReported(rc);
}
u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }

// Where the split stands in the chain of structures at the front of the
// data: the Format of what comes next, and for a command message its
// parameters still to come.
struct SegmentWalk {
  char Format[8];
  i32 Encoding;
  i32 Ccsid;
  enum { Chain, CommandHeader, Parameters, Data } Mode = Chain;
  i64 ParametersLeft = -1;  // -1: as many as the data holds

  i32 at(const u8* p, u32 offset) const {
    u32 v;
    memcpy(&v, p + offset, sizeof v);
    if ((Encoding & 0xF) != 0 && (Encoding & 0xF) != 2) v = __builtin_bswap32(v);
    return static_cast<i32>(v);
  }
  // The next Format, Encoding and character set from the fields of a
  // structure; false when the Format cannot be converted.
  bool follow(const u8* format, const u8* encoding, const u8* ccsid) {
    char next[8];
    memcpy(next, format, 8);
    const i32 own = kqiOwnCcsid();
    if (Ccsid != 0 && Ccsid != own) {
      u32 length = sizeof next;
      if (xcsConvertString(Ccsid, own, format, 8, next, &length, 0) != 0 || length != 8) {
        return false;
      }
    }
    memcpy(Format, next, 8);
    const i32 e = at(encoding, 0), c = at(ccsid, 0);
    Encoding = e;
    if (c != -2) Ccsid = c;
    return true;
  }
  void enterCommandMessage(bool atStart) {
    Mode = atStart ? CommandHeader : Parameters;
    ParametersLeft = -1;
  }
};

bool commandFormat(const char* f) {
  return sameFormat(f, "VKADMIN ") || sameFormat(f, "VKEVENT ") || sameFormat(f, "VKPCF   ");
}

// The length of the structure at p (left bytes there) and the walk after
// it; 0 when what follows is data, to be cut at the room.  last: the walk
// ends after this structure (a trigger message).
u32 nextStructure(SegmentWalk& w, const u8* p, u32 left, bool* last) {
  *last = false;
  switch (w.Mode) {
    case SegmentWalk::Data:
      return 0;
    case SegmentWalk::CommandHeader: {
      if (left < 36) return 0;
      const i32 length = w.at(p, 4);
      if (length < 36) return 0;
      w.ParametersLeft = w.at(p, 32);
      w.Mode = SegmentWalk::Parameters;
      return static_cast<u32>(length);
    }
    case SegmentWalk::Parameters: {
      if (w.ParametersLeft == 0 || left < 16) return 0;
      const i32 length = w.at(p, 4);
      if (length < 16) return 0;
      if (w.ParametersLeft > 0) --w.ParametersLeft;
      return static_cast<u32>(length);
    }
    case SegmentWalk::Chain:
      break;
  }
  if (commandFormat(w.Format)) {
    w.enterCommandMessage(true);
    return nextStructure(w, p, left, last);
  }
  const bool styled = memcmp(w.Format, "VKH", 3) == 0 || sameFormat(w.Format, "VKRZT   ") ||
                      sameFormat(w.Format, "VKTXPK  ");
  if (styled) {
    if (left < 32) return 0;
    const i32 length = w.at(p, 8);
    if (length < 32) return 0;
    if (!w.follow(p + 20, p + 12, p + 16)) w.Mode = SegmentWalk::Data;
    return static_cast<u32>(length);
  }
  if (sameFormat(w.Format, "VKDEAD  ")) {
    if (left < kDeadLetterLength) return 0;
    if (!w.follow(p + 116, p + 108, p + 112)) w.Mode = SegmentWalk::Data;
    return kDeadLetterLength;
  }
  if (sameFormat(w.Format, "VKXMIT  ")) {
    if (left < kqiXMIT_HEADER) return 0;
    const u8* inner = p + 104;
    memcpy(w.Format, inner + 32, 8);
    w.Encoding = w.at(inner, 24);
    w.Ccsid = w.at(inner, 28);
    return kqiXMIT_HEADER;
  }
  if (sameFormat(w.Format, "VKTRIG  ")) {
    if (left < 8) return 0;
    *last = true;
    w.Mode = SegmentWalk::Data;
    return w.at(p, 4) == 1 ? 684 : 732;
  }
  return 0;
}

// The length of the next segment at p: the structures that fit in the
// room, or the whole room once the data beyond the chain is reached; 0
// when the first structure alone is longer than the room.
u32 segmentLength(SegmentWalk& w, const u8* p, u32 left, u32 room) {
  u32 length = 0;
  for (;;) {
    SegmentWalk trial = w;
    bool last = false;
    const u32 s = length < left ? nextStructure(trial, p + length, left - length, &last) : 0;
    if (s == 0) {
      if (length < left) w.Mode = SegmentWalk::Data;
      length = room;
      break;
    }
    if (static_cast<std::uint64_t>(length) + s > room) break;
    length += s;
    w = trial;
    if (last) {
      length = room;
      break;
    }
  }
  return std::min(length, left);
}

// The header as far as it goes (540 bytes, 968 with a transmission
// header), then each header part.
void dumpAreas(DumpChain** chain, const u8* header, u32 headerLength, u32 headerParts,
               const void* const* headerAddresses, const u32* headerLengths) {
  xcsBuildDumpPtr(chain, xcsDUMP_START, "Put Header", header,
                  std::min<u32>(headerLength, kqiMESSAGE_HEADER + kqiXMIT_HEADER));
  for (u32 i = 0; i < headerParts; ++i) {
    xcsBuildDumpPtr(chain, xcsDUMP_APPEND, "Header Data", headerAddresses[i],
                    static_cast<u16>(std::min<u32>(headerLengths[i], 0xFFFF)));
  }
}

// Report options that ask for the message's data, and the plain ones.
constexpr std::pair<u32, u32> kWithData[] = {
    {0x600000, 0x200000}, {0x1800, 0x800}, {0x300, 0x100}, {0x3000000, 0x1000000}};

}  // namespace

u32 kqiSplitLimit(const KCON* connection, const LQH* queue) {
  const u32 queueMax = attr(queue, kqiQA_MAXMSGL), qmgrMax = connection->QMgrMaxMsgLength;
  return qmgrMax >= kDeadLetterLength && qmgrMax - kDeadLetterLength < queueMax
             ? qmgrMax - kDeadLetterLength
             : queueMax;
}

xcsRC kqiSplitBegin(KernelCallerContext* context, KCON* connection, LQH* queue, const VKMD* md,
                    u32* putFlags, const u8* header, u32 headerLength, u32 headerBytes,
                    u32 headerParts, const void* const* headerAddresses,
                    const u32* headerLengths, u32 dataBytes, KqiSplit* split) {
  *split = KqiSplit{};
  split->Active = true;
  xcsRC rc = 0;
  // A persistent message outside syncpoint is split inside a unit of work
  // of its own.
  if ((*putFlags & kqiPUT_NO_SYNCPOINT) != 0 && md->Persistence == 1) {
    rc = apiQuerySyncFree(context);
    if (rc == lrcE_UOW_NOT_AVAILABLE) return rc;
    rc = apiSyncPointCheck(context);
    if (rc == 0) rc = atmStartOp(context);
    if (rc != 0) {
      if (passes(rc)) return rc;
      xcsPDCR(fn13::kqiPutMsgSegments, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      return krcE_UNEXPECTED_ERROR;
    }
    split->InternalUow = true;
    split->SavedConnectOptions = connection->ConnectOptions;
    connection->ConnectOptions |= kqiCNO_NO_RUNAWAY;
    *putFlags = (*putFlags & ~kqiPUT_NO_SYNCPOINT) | kqiPUT_SYNCPOINT;
  }
  // The room of one segment, a multiple of 16.
  const i64 queueMax = attr(queue, kqiQA_MAXMSGL), qmgrMax = connection->QMgrMaxMsgLength;
  if (queueMax < 16) return lrcE_MSG_TOO_BIG_FOR_Q;
  if (qmgrMax < 16) return lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  i64 room = std::min(queueMax, qmgrMax) - headerBytes;
  const i64 above = qmgrMax - queueMax;
  if (above >= 0 && above < kDeadLetterLength && (room - kDeadLetterLength) / 16 * 16 > 15) {
    room -= kDeadLetterLength;
  }
  room = room / 16 * 16;
  if (room < 1) {
    DumpChain* chain = nullptr;
    dumpAreas(&chain, header, headerLength, headerParts, headerAddresses, headerLengths);
    xcsPDCR(fn13::kqiPutMsgSegments, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(static_cast<u32>(room)),
            chain, 0);
    return krcE_UNEXPECTED_ERROR;
  }
  split->Room = static_cast<u32>(room);
  // The segments must fit in the queue's free depth.
  const u32 estimate = static_cast<u32>((static_cast<i64>(dataBytes) + room - 1) / room);
  const i64 free = static_cast<i64>(static_cast<i32>(attr(queue, kqiQA_MAXDEPTH))) -
                   static_cast<i32>(attr(queue, kqiQA_CURDEPTH));
  if (estimate > free) return lrcE_Q_FULL;
  void* list = nullptr;
  split->Capacity = std::max<u32>(2, 2 * estimate);
  rc = xcsGetMem(fn13::kqiPutMsgSegments, split->Capacity * kIdLength, 0, &list);
  if (rc == 0 && list == nullptr) rc = xecS_E_NO_MEM;
  if (rc != 0) return kqiStorageCode(fn13::kqiPutMsgSegments, 6, rc);
  split->MsgIds = static_cast<u8*>(list);
  return 0;
}

xcsRC kqiSplitStore(KernelCallerContext* context, KCON*, KHOB* target, u32 putFlags, u8* header,
                    u32 headerLength, u32 headerParts, const void* const* headerAddresses,
                    const u32* headerLengths, const void* data, u32 dataBytes, u32 reportLength,
                    VKMD* md, VKMDE* extension, KqiSplit* split) {
  const HSHMEMB q = target->ResolvedQueueEntry;
  const bool remote = headerLength > kqiMESSAGE_HEADER;
  VKMD* own = kqiHeaderDesc(header);
  // The fields each segment sets: the extension's for a transmission
  // message, else the descriptor's.
  VKLONG* offset = extension != nullptr ? &extension->Offset : &md->Offset;
  VKLONG* flags = extension != nullptr ? &extension->MsgFlags : &md->MsgFlags;
  VKLONG* originalLength = extension != nullptr ? &extension->OriginalLength : &md->OriginalLength;
  const VKLONG savedOffset = *offset, savedFlags = *flags, savedOriginal = *originalLength;
  const VKLONG savedReport = md->Report;
  u8 savedMsgId[kIdLength];
  memcpy(savedMsgId, md->MsgId, kIdLength);

  // A distribution header among the header parts whose records carry
  // MsgIds: they are renewed per segment and given back at the end.
  u8* distRecords = nullptr;
  u32 distCount = 0, distRecordSize = 0;
  std::vector<u8> savedDist;
  const char* format = md->Format;
  for (u32 i = 0; i < headerParts; ++i) {
    if (sameFormat(format, "VKHDIST ") && headerLengths[i] >= sizeof(VKDH)) {
      VKDH* d = static_cast<VKDH*>(const_cast<void*>(headerAddresses[i]));
      if ((d->PutMsgRecFields & kqiPMR_MSG_ID) != 0 && d->RecsPresent > 0) {
        distRecordSize = kqiPutMsgRecordSize(static_cast<u32>(d->PutMsgRecFields));
        distCount = static_cast<u32>(d->RecsPresent);
        distRecords = static_cast<u8*>(const_cast<void*>(headerAddresses[i])) + d->PutMsgRecOffset;
        for (u32 r = 0; r < distCount; ++r) {
          savedDist.insert(savedDist.end(), distRecords + r * distRecordSize,
                           distRecords + r * distRecordSize + kIdLength);
        }
      }
      break;
    }
    if (!sameFormat(format, "VKHMDE  ") || headerLengths[i] < 28) break;
    format = static_cast<const char*>(headerAddresses[i]) + 20;
  }

  // The walk starts with what the last header part says follows it.
  SegmentWalk w{};
  if (headerParts > 0 && headerLengths[headerParts - 1] >= 28) {
    const u8* last = static_cast<const u8*>(headerAddresses[headerParts - 1]);
    // A dead-letter header copied with its extension: the extension says
    // what follows.
    if (headerLengths[headerParts - 1] == kqiDLH_WITH_MDE && memcmp(last, "DLH ", 4) == 0) {
      last += kDeadLetterLength;
    }
    memcpy(w.Format, last + 20, 8);
    memcpy(&w.Encoding, last + 12, 4);
    memcpy(&w.Ccsid, last + 16, 4);
  } else {
    memcpy(w.Format, md->Format, 8);
    w.Encoding = md->Encoding;
    w.Ccsid = md->CodedCharSetId;
  }
  if (commandFormat(w.Format)) w.enterCommandMessage(savedOffset == 0);

  const u8* at = static_cast<const u8*>(data);
  u32 left = dataBytes;
  xcsRC rc = 0;
  const void* addresses[4];
  u32 lengths[4];
  for (u32 i = 0; i < headerParts; ++i) {
    addresses[i] = headerAddresses[i];
    lengths[i] = headerLengths[i];
  }
  for (bool first = true; left > 0 && rc == 0; first = false) {
    const u32 length = segmentLength(w, at, left, split->Room);
    if (length < 1) {
      DumpChain* chain = nullptr;
      dumpAreas(&chain, header, headerLength, headerParts, headerAddresses, headerLengths);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "MaxDataLength", &split->Room, 4);
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Format", w.Format, 8);
      xcsPDCR(fn13::kqiPutMsgSegments, 5, xecF_E_UNEXPECTED_RC, xcsMakeInserts(split->Room), chain, 0);
      rc = krcE_UNEXPECTED_ERROR;
      break;
    }
    *originalLength = static_cast<VKLONG>(length);
    if (first) {
      *flags =
          static_cast<VKLONG>((static_cast<u32>(*flags) | kqiMF_SEGMENT) & ~kqiMF_LAST_SEGMENT);
    } else {
      for (u32 r = 0; r < distCount; ++r) kqiSetMsgID(distRecords + r * distRecordSize, context, kqiPMO_NEW_MSG_ID);
      kqiSetMsgID(md->MsgId, context, kqiPMO_NEW_MSG_ID);
      if (remote) {
        kqiSetMsgID(own->MsgId, context, kqiPMO_NEW_MSG_ID);
        memcpy(own->CorrelId, md->MsgId, kIdLength);
      }
      if (reportLength == 0) {
        u32 report = static_cast<u32>(md->Report);
        for (const auto& [withData, plain] : kWithData) {
          if ((report & withData) != 0) report = (report & ~withData) | plain;
        }
        md->Report = static_cast<VKLONG>(report);
      }
    }
    if (length == left) {
      if (md->MsgType == 4) *originalLength += savedOriginal - static_cast<VKLONG>(dataBytes);
      if ((static_cast<u32>(savedFlags) & (kqiMF_SEGMENT | kqiMF_LAST_SEGMENT)) != kqiMF_SEGMENT) {
        *flags = static_cast<VKLONG>(static_cast<u32>(*flags) | kqiMF_LAST_SEGMENT);
      }
    }
    addresses[headerParts] = at;
    lengths[headerParts] = length;
    const u32 parts = headerParts + 1;
    if (XCS_FAULT("kqiPutMsgSegments.store") == XCS_FAULT_FAIL) {
      rc = lrcE_RESOURCE_PROBLEM;
      break;
    }
    rc = kqiHandOrStore(context, q, putFlags, header, headerLength, parts, addresses, lengths,
                        reportLength);
    if (rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) {
      if (split->Warning == 0) split->Warning = rc;
      rc = 0;
    }
    if (rc != 0) break;
    if (split->Stored == split->Capacity) {
      void* bigger = nullptr;
      xcsRC grown = xcsGetMem(fn13::kqiPutMsgSegments, 2 * split->Capacity * kIdLength, 0, &bigger);
      if (grown == 0 && bigger == nullptr) grown = xecS_E_NO_MEM;
      if (grown != 0) {
        rc = kqiStorageCode(fn13::kqiPutMsgSegments, 9, grown);
        // The segment is stored but cannot be listed: it is removed with
        // the others by its identifier all the same.
        memcpy(split->LastMsgId, own->MsgId, kIdLength);
        split->LastUnlisted = true;
        break;
      }
      memcpy(bigger, split->MsgIds, split->Stored * kIdLength);
      xcsFreeMem(fn13::component, split->MsgIds);
      split->MsgIds = static_cast<u8*>(bigger);
      split->Capacity *= 2;
    }
    memcpy(split->MsgIds + split->Stored++ * kIdLength, own->MsgId, kIdLength);
    static_cast<void>(XCS_FAULT("kqiPutMsgSegments.stored"));
    at += length;
    left -= length;
    *offset += static_cast<VKLONG>(length);
    reportLength = reportLength > length ? reportLength - length : 0;
  }

  // The caller's fields come back as they were.
  *offset = savedOffset;
  *flags = savedFlags;
  *originalLength = savedOriginal;
  md->Report = savedReport;
  memcpy(md->MsgId, savedMsgId, kIdLength);
  for (u32 r = 0; r < distCount; ++r) {
    memcpy(distRecords + r * distRecordSize, savedDist.data() + r * kIdLength, kIdLength);
  }

  // A failure leaves nothing behind: the segments stored are removed again
  // (inside a unit of work of its own the back out does it).
  const bool syncpoint = (putFlags & kqiPUT_SYNCPOINT) != 0;
  if (rc != 0 && !split->InternalUow && (split->Stored > 0 || split->LastUnlisted)) {
    for (u32 i = 0; i < split->Stored + (split->LastUnlisted ? 1 : 0); ++i) {
      alignas(8) u8 removal[kqiMESSAGE_HEADER] = {};
      VKMD* d = kqiHeaderDesc(removal);
      *d = DefMsgDesc;
      d->Version = VKMD_VERSION_2;
      memcpy(d->MsgId, i < split->Stored ? split->MsgIds + i * kIdLength : split->LastMsgId, kIdLength);
      u32 total = 0, fullLength = 0;
      void* full = nullptr;
      u8 none = 0;
      const xcsRC removed = apiGetMessage(
          context, q, NULL_HQC, 0, 0x40 | (syncpoint ? 0x2 : 0x4), 0x1, 0,
          reinterpret_cast<uintptr_t>(removal), reinterpret_cast<uintptr_t>(&none),
          reinterpret_cast<uintptr_t>(&total), reinterpret_cast<uintptr_t>(&full),
          reinterpret_cast<uintptr_t>(&fullLength), 0);
      if (full != nullptr) xcsFreeMem(fn04::component, full);
      if (syncpoint && (removed == lrcE_SYNCPOINT_LIMIT_REACHED || removed == lrcE_RESOURCE_PROBLEM ||
                        removed == arcE_OBJECT_DAMAGED || removed == lrcE_BACKED_OUT)) {
        if (apiMarkForRollback(context) != 0) {
          xcsPDCR(fn13::kqiPutMsgSegments, 7, xecF_E_UNEXPECTED_RC, xcsMakeInserts(removed),
                  nullptr, 0);
        }
        rc = lrcE_BACKED_OUT;
      }
    }
  }
  return rc;
}

xcsRC kqiSplitEnd(KernelCallerContext* context, KCON* connection, xcsRC rc, KqiSplit* split) {
  if (split->InternalUow) {
    const bool put = rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM;
    if (put || !zutIsStop(rc)) {
      atmCompleteOp(context);
      const xcsRC done = apiSyncPoint(context, nullptr, 0x7fffffff, 0, put ? 4 : 5);
      if (done != 0 && !passes(done)) {
        xcsPDCR(fn13::kqiPutMsgSegments, 8, xecF_E_UNEXPECTED_RC, xcsMakeInserts(done), nullptr, 0);
      }
      if (put && done != 0) rc = passes(done) ? done : krcE_UNEXPECTED_ERROR;
      if (put && done == 0) static_cast<void>(XCS_FAULT("kqiPutMsgSegments.committed"));
    }
    connection->ConnectOptions = split->SavedConnectOptions;
  }
  if (split->MsgIds != nullptr) xcsFreeMem(fn13::component, split->MsgIds);
  split->MsgIds = nullptr;
  split->InternalUow = false;
  return rc;
}
