// Kernel verbs: the get verb.
//
// kpiVKGET checks the handle's open options, settles syncpoint
// participation, checks the group and segment position, checks and locks
// the queue through the handle's path and has the waiting-getter logic
// (ktlkpiwg.cpp) find, wait for and copy the message; then it finishes the
// message: inherited character sets replaced, the context saved, the
// remaining expiry written into a transmission header, a confirm-on-
// delivery report, the handle's group position and the caller's group and
// segment status.
#include <cstring>

#include "atm.h"
#include "kpiint.h"
#include "vkapi.h"

namespace {

// Sets the error severity in the top byte and the reason in the low bits: reason 2036 (0x7F4)
// becomes 0x208007F4. The warn form differs in that byte, 0x10, which is what isWarning tests.
constexpr xcsRC err(u32 reason) { return 0x20800000u | reason; }
constexpr xcsRC warn(u32 reason) { return 0x10800000u | reason; }

constexpr u32 kBrowseAny =
    kqiGMO_BROWSE_FIRST | kqiGMO_BROWSE_NEXT | kqiGMO_BROWSE_MSG_UNDER_CURSOR;
constexpr u32 kMatchMsgId = VKMO_MATCH_MSG_ID, kMatchCorrelId = VKMO_MATCH_CORREL_ID,
              kMatchGroupId = VKMO_MATCH_GROUP_ID, kMatchSeq = VKMO_MATCH_MSG_SEQ_NUMBER,
              kMatchOffset = VKMO_MATCH_OFFSET;
constexpr u32 kQaGet = 124, kQaCluster = 144;
constexpr u32 kSaveAllContext = VKOO_SAVE_ALL_CONTEXT;
constexpr u32 kExpiryReport = kqiRO_EXPIRATION;

// Formats are eight-byte fields padded with blanks and without a terminator, so literals compared
// here must carry their blanks.
bool sameFormat(const char* a, const char* b) { return memcmp(a, b, 8) == 0; }
bool isWarning(xcsRC rc) { return (rc >> 24) == 0x10; }

// The group identifier takes the first 24 bytes of GetState, that is six of its words; the
// sequence, offset, flags and kind live in other words of the same array, so saving the array
// saves the whole position.
u8* groupId(KHOB* h) { return reinterpret_cast<u8*>(h->GetState); }
u32& nextSeq(KHOB* h) { return h->GetState[kqiGROUP_STATE_SEQUENCE]; }
u32& nextOffset(KHOB* h) { return h->GetState[kqiGROUP_STATE_OFFSET]; }
u32& groupFlags(KHOB* h) { return h->GetState[kqiGROUP_STATE_FLAGS]; }
u32& groupKind(KHOB* h) { return h->GetState[kqiGROUP_STATE_WORDS - 1]; }

}  // namespace

// Modes 1 and 2 test for a get, the others for a put. Modes 0 and 1 return zero with the resolved
// queue's entry lock held, and the caller must see it released; modes 2 and 3 take no lock and
// test the damage flag instead. On a nonzero return no lock taken here is left held, apart from
// what a failed lock call itself may leave.
XCS_API xcsRC kqiQPathCheckAndSet(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                  VKMD* md, u32 mode) {
  XTR_FUNCTION(fn13::kqiQPathCheckAndSet);
  XTR_PARMS("Mode:%u", mode);
  KHOB* h = handle;
  // Inhibits are collected and judged after the loop, so a changed or deleted object further along
  // the path outranks an inhibited one found earlier.
  bool getInhibited = false, putInhibited = false;
  for (u32 i = 0; i < kqiPATH_ELEMENTS; ++i) {
    const KQPE& p = h->QueuePath[i];
    if (p.InUse != 1) continue;
    const LQH* e = zslBlock<LQH>(p.QueueEntry);
    if (e == nullptr) continue;
    // A differing change number means the definition was altered after the handle recorded it, so
    // what the handle resolved may no longer hold.
    if (p.ChangeNumberSeen != e->LiveQ.ChangeNumber) XTR_RETURN(krcE_OBJECT_CHANGED);
    if (e->LiveQ.QueueDeleted != 0) XTR_RETURN(krcE_Q_DELETED);
    if ((e->ObjType & kqiTYPE_QUEUE) == 0) continue;
    const u32 type = aocAttrWord(e->Attributes, kqiQA_TYPE);
    if (type != kqiQTYPE_REMOTE && aocAttrWord(e->Attributes, kQaGet) == 1) getInhibited = true;
    // A put inhibit on an element with a cluster name does not count when FOtherQmgr is set; a
    // blank cluster name or a zero FOtherQmgr makes it count.
    if (aocAttrWord(e->Attributes, kqiQA_PUT) == 1 &&
        (kqiBlankName(reinterpret_cast<const char*>(e->Attributes) + kQaCluster) ||
         h->FOtherQmgr == 0)) {
      putInhibited = true;
    }
  }
  const bool get = mode == 1 || mode == 2;
  if (get && getInhibited) {
    kqiNoteEvent(connection, 2016, h->ObjectName);
    XTR_RETURN(krcE_GET_INHIBITED);
  }
  if (!get && putInhibited) {
    kqiNoteEvent(connection, 2051, h->ObjectName);
    XTR_RETURN(lrcE_PUT_INHIBITED);
  }
  // For puts outside a cluster, priority -1 and persistence 2 are placeholders for the queue's
  // defaults and are replaced in the caller's descriptor.
  if (!get && h->ClusterBound == 0 && h->ClusterDeferred == 0) {
    const LQH* d = kqiDefaultsQueue(h);
    if (d != nullptr && md->Priority == -1)
      md->Priority = static_cast<VKLONG>(aocAttrWord(d->Attributes, kqiQA_DEFPRTY));
    if (d != nullptr && md->Persistence == 2)
      md->Persistence = static_cast<VKLONG>(aocAttrWord(d->Attributes, kqiQA_DEFPSIST));
  }
  const LQH* q = zslBlock<LQH>(h->ResolvedQueueEntry);
  if ((mode == 2 || mode == 3) && q != nullptr && (q->LiveQ.DamageFlags & kpiLIVEQ_DAMAGED) != 0)
    XTR_RETURN(krcE_OBJECT_DAMAGED);
  if (mode == 0 || mode == 1) {
    const xcsRC rc = apiLockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
    // A wounded object is reported with the lock already granted, so it has to be given back
    // before the error return.
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
      XTR_RETURN(krcE_OBJECT_DAMAGED);
    }
    if (rc != 0) XTR_RETURN(rc);
    // The loop looked at the deleted flag without the lock; the queue may have been deleted in
    // between, so the flag is read again now that it is held.
    if (q != nullptr && q->LiveQ.QueueDeleted != 0) {
      apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
      XTR_RETURN(krcE_Q_DELETED);
    }
  }
  XTR_RETURN(0);
}

// Turns the caller's match options and descriptor fields into the criteria for the search, adding
// what logical order implies. It edits both in place and returns an error, a warning that lets the
// get go on, or zero. It reads the position kqiUpdateGetGroupSegState left in the handle and does
// not move it.
XCS_API xcsRC kqiValidateGetGroupSegInfo(KHOB* h, u32 options, u32* match, VKMD* md) {
  XTR_FUNCTION(fn13::kqiValidateGetGroupSegInfo);
  u32 m = *match;
  xcsRC error = 0, warning = 0;
  // An identifier of all zeros is no criterion: its bit is dropped, so any identifier matches.
  if ((m & kMatchMsgId) != 0 && kqiAllZero(md->MsgId, 24)) m &= ~kMatchMsgId;
  if ((m & kMatchCorrelId) != 0 && kqiAllZero(md->CorrelId, 24)) m &= ~kMatchCorrelId;
  if ((m & kMatchGroupId) != 0 && kqiAllZero(md->GroupId, 24)) m &= ~kMatchGroupId;
  if ((m & kMatchSeq) != 0 && (md->MsgSeqNumber < 1 || md->MsgSeqNumber > 999999999))
    error = err(2250);
  // The unsigned cast lets one comparison catch both ends: an offset of -1 becomes 4294967295 and
  // fails like one that is too large.
  if (error == 0 && (m & kMatchOffset) != 0 && static_cast<u32>(md->Offset) > 999999999u)
    error = err(2251);
  const bool inside = (groupFlags(h) & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) != 0;
  const u32 syncBits = options & (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT);
  // With logical order, browse first and browse next skip both branches, so they are not held to
  // the handle's group position.
  if ((options & kqiLOGICAL_ORDER) != 0 &&
      (options & (kqiGMO_BROWSE_FIRST | kqiGMO_BROWSE_NEXT)) == 0) {
    // A criterion the caller left out is filled in with the expected value; one that was given
    // must already equal it.
    const auto expect = [&](u32 bit, VKLONG* field, VKLONG value) {
      if ((m & bit) == 0) {
        m |= bit;
        *field = value;
        return true;
      }
      return *field == value;
    };
    // Outside a group or segmented message, logical order can start only at the beginning:
    // sequence number 1, offset 0.
    if (!inside) {
      if (!expect(kMatchSeq, &md->MsgSeqNumber, 1)) {
        *match = m;
        XTR_RETURN(err(2247));
      }
      if (!expect(kMatchOffset, &md->Offset, 0)) {
        *match = m;
        XTR_RETURN(err(2247));
      }
    } else {
      bool bad = false;
      if ((m & kMatchGroupId) == 0) {
        m |= kMatchGroupId;
        memcpy(md->GroupId, groupId(h), 24);
        // Indexed by the kind stored with the group: kind 3 asks for MsgType 4 with Feedback 259,
        // so reports about a group are followed as their own sequence. Kind 0, or a kind beyond
        // the table, leaves the caller's two fields alone.
        static const VKLONG types[5][2] = {{0, 0}, {4, 0}, {4, 258}, {4, 259}, {4, 260}};
        const u32 k = groupKind(h) <= 4 ? groupKind(h) : 0;
        md->MsgType = k == 0 ? md->MsgType : types[k][0];
        md->Feedback = k == 0 ? md->Feedback : types[k][1];
      } else if (memcmp(md->GroupId, groupId(h), 24) != 0) {
        bad = true;
      }
      if (!bad) bad = !expect(kMatchSeq, &md->MsgSeqNumber, static_cast<VKLONG>(nextSeq(h)));
      if (!bad && !expect(kMatchOffset, &md->Offset, static_cast<VKLONG>(nextOffset(h)))) {
        *match = m;
        XTR_RETURN(err(2247));
      }
      if (bad) {
        error = err(2247);
      } else if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) == 0) {
        if (syncBits != (h->LastGetOptions & (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT)))
          error = err(2245);
      } else {
        // The if-persistent option cannot be compared with a settled choice, so the descriptor's
        // persistence is set to the value that leads to the same choice as the previous get.
        md->Persistence = (h->LastGetOptions & kqiGMO_SYNCPOINT) != 0 ? 1 : 0;
      }
    }
  } else if ((options & kqiLOGICAL_ORDER) == 0) {
    // A complete message is found by its first segment, so the offset criterion is set here to 0
    // and one from the caller conflicts with it.
    if ((m & kMatchOffset) != 0 && (options & kqiGMO_COMPLETE_MSG) != 0) {
      error = err(2247);
    } else if ((options & kqiGMO_COMPLETE_MSG) != 0) {
      m |= kMatchOffset;
      md->Offset = 0;
    }
    // A get without logical order while a logical group is unfinished is allowed, but the caller
    // is warned: 2245 if the syncpoint choice also differs, otherwise 2242 inside a segmented
    // message or 2241 inside a group.
    if (error == 0 && inside && (h->LastGetOptions & kqiLOGICAL_ORDER) != 0 &&
        (options & (kqiGMO_BROWSE_FIRST | kqiGMO_BROWSE_NEXT)) == 0) {
      if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) == 0 &&
          syncBits != (h->LastGetOptions & (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT))) {
        warning = warn(2245);
      } else {
        warning = (groupFlags(h) & kqiGROUP_IN_SEGMENT) != 0 ? warn(2242) : warn(2241);
      }
    }
  }
  *match = m;
  XTR_RETURN(error != 0 ? error : warning);
}

// Moves the handle's position past the message just got. It needs the descriptor of that message,
// not the one the caller passed in, and must run before the next kqiValidateGetGroupSegInfo, which
// compares against what is recorded here.
XCS_API xcsRC kqiUpdateGetGroupSegState(KHOB* h, u32 options, VKMD* md, u32 dataLength) {
  XTR_FUNCTION(fn13::kqiUpdateGetGroupSegState);
  const u32 flags = static_cast<u32>(md->MsgFlags);
  const bool underUow = (options & kqiGMO_SYNCPOINT) != 0 ||
                        ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0 && md->Persistence == 1);
  // The copy must be taken before any word changes, and the flag keeps later gets in the same unit
  // of work from overwriting it with a newer position.
  if ((h->UowFlags & kqiUOW_GET_SAVED) == 0 && underUow) {
    memcpy(h->SavedGetState, h->GetState, sizeof h->GetState);
    h->UowFlags |= kqiUOW_GET_SAVED;
  }
  const bool inside = (groupFlags(h) & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) != 0;
  if (!inside && (flags & (kqiMF_SEGMENT | kqiMF_IN_GROUP)) == 0) XTR_RETURN(0);
  // A last segment may carry both flags, so a segment counts as unfinished only when the
  // last-segment flag is absent.
  const bool middleSegment = (flags & (kqiMF_SEGMENT | kqiMF_LAST_SEGMENT)) == kqiMF_SEGMENT;
  if (middleSegment) {
    // A segment at offset 1000 with 500 bytes makes the next expected offset 1500. For MsgType 4
    // the original length counts, since the data returned need not be as long as the segment it
    // stands for.
    nextOffset(h) = static_cast<u32>(md->Offset) +
                    (md->MsgType == 4 ? static_cast<u32>(md->OriginalLength) : dataLength);
    groupFlags(h) |= kqiGROUP_IN_SEGMENT;
  } else {
    nextOffset(h) = 0;
    groupFlags(h) &= ~kqiGROUP_IN_SEGMENT;
  }
  // The last message of a group may itself be segmented; the group stays open until its last
  // segment has been read.
  if ((flags & kqiMF_IN_GROUP) == 0 || ((flags & kqiMF_LAST_IN_GROUP) != 0 && !middleSegment)) {
    nextSeq(h) = 1;
    groupFlags(h) &= ~kqiGROUP_IN_GROUP;
  } else {
    groupFlags(h) |= kqiGROUP_IN_GROUP;
    // Segments of one message share its sequence number: after a middle segment of message 3 the
    // next is still 3, after its last segment it is 4.
    nextSeq(h) = static_cast<u32>(md->MsgSeqNumber) + (middleSegment ? 0 : 1);
  }
  // The if-persistent option is replaced by the choice the message's persistence led to, so the
  // next get in the group can be compared bit by bit.
  u32 recorded = options;
  if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0) {
    recorded =
        (options & ~(kqiGMO_SYNCPOINT_IF_PERSISTENT | kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT)) |
        (md->Persistence == 1 ? kqiGMO_SYNCPOINT : kqiGMO_NO_SYNCPOINT);
  }
  h->LastGetOptions = recorded;
  // With neither flag left the sequence is finished; clearing the identifier, kind and options
  // lets the next get start afresh and stops warnings about an unfinished group.
  if ((groupFlags(h) & (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) == 0) {
    memset(groupId(h), 0, 24);
    groupKind(h) = 0;
    h->LastGetOptions = 0;
  } else {
    memcpy(groupId(h), md->GroupId, 24);
    groupKind(h) = kqiReportKind(md);
  }
  XTR_RETURN(0);
}

// Walks the chain of headers at the front of the data and replaces each inherited character set in
// place. Format, encoding and character set start from the descriptor and are then taken from each
// header for the one after it. The length must be that of the bytes really present in the buffer.
XCS_API xcsRC kqiReplaceInheritCCSID(VKMD* md, u8* data, u32 length) {
  XTR_FUNCTION(fn13::kqiReplaceInheritCCSID);
  char format[8];
  memcpy(format, md->Format, 8);
  u32 encoding = static_cast<u32>(md->Encoding);
  i32 ccsid = md->CodedCharSetId;
  u32 at = 0;
  const auto word = [&](u32 off, bool reversed) {
    u32 v;
    memcpy(&v, data + off, 4);
    return reversed ? __builtin_bswap32(v) : v;
  };
  while (at < length) {
    const u32 remain = length - at;
    // The low four bits give the integer byte order: 0 and 2 are read as they stand, other values
    // are swapped. An encoding of 546 (0x222) is read directly, 273 (0x111) is swapped.
    const bool reversed = (encoding & 0xf) != 0 && (encoding & 0xf) != 2;
    u32 headerLength = 0, encAt = 0, ccsidAt = 0, fmtAt = 0;
    bool all = true;
    if (sameFormat(format, "VKXMIT  ")) {
      headerLength = kqiXMIT_HEADER, encAt = 128, ccsidAt = 132, fmtAt = 136;
      // With 136 to 143 bytes the character set is present but the format after it is cut off, so
      // this header is still corrected and the walk then ends.
      if (remain < 144) {
        all = false;
        if (remain < 136) break;
      }
    } else if (sameFormat(format, "VKDEAD  ")) {
      headerLength = 172, encAt = 108, ccsidAt = 112, fmtAt = 116;
      if (remain < 124) {
        all = false;
        if (remain < 116) break;
      }
    } else if (memcmp(format, "VKH", 3) == 0) {
      // These headers carry their own length at offset 8, which must be present before it can be
      // read.
      if (remain < 12) break;
      headerLength = word(at + 8, reversed);
      encAt = 12, ccsidAt = 16, fmtAt = 20;
      // 28 bytes reach the end of the format field; from 20 bytes the character set alone is
      // usable.
      if (headerLength >= 28 && remain >= 28) {
      } else if (headerLength >= 20 && remain >= 20) {
        all = false;
      } else {
        break;
      }
    } else {
      break;
    }
    // The character set this header inherits: the current one, written in
    // the header's own byte order.
    i32 own = static_cast<i32>(word(at + ccsidAt, reversed));
    // A value of -2 means the same character set as the enclosing level; a value of 0 ends the
    // walk with the data unchanged.
    if (own == -2) {
      const u32 v = reversed ? __builtin_bswap32(static_cast<u32>(ccsid)) : static_cast<u32>(ccsid);
      memcpy(data + at + ccsidAt, &v, 4);
      own = ccsid;
    } else if (own == 0) {
      break;
    }
    ccsid = own;
    if (!all) break;
    // The encoding is stored in this header's own byte order, so it is read with the old setting;
    // the new value applies from the next header on.
    encoding = word(at + encAt, reversed);
    memcpy(format, data + at + fmtAt, 8);
    // A zero length would repeat the same header for ever, and a length reaching the end of the
    // data leaves nothing to read. The test also keeps the sum below from passing the end.
    if (headerLength == 0 || headerLength >= remain) break;
    at += headerLength;
  }
  XTR_RETURN(0);
}

// Takes over fullCopy and frees it, and returns the expired code whether or not a report was
// wanted or could be put. The caller's header is left unchanged, because the work is done on a
// local copy.
XCS_API xcsRC kqiExpiration(KernelCallerContext* context, HQC connection, KHOB* handle,
                            u8* header, u32, u32 bufferLength, void* buffer, u32 dataLength,
                            void* fullCopy, u32 fullLength) {
  XTR_FUNCTION(fn13::kqiExpiration);
  // The expired message is gone from the queue; its expiry report goes to
  // its reply queue, about the message inside a transmission header.
  KCON* c = kqiConnection(connection);
  // The full copy is preferred; without it, only the part of the message that fitted the caller's
  // buffer can be quoted in the report.
  const u8* data = static_cast<const u8*>(fullCopy != nullptr ? fullCopy : buffer);
  u32 length = fullCopy != nullptr ? fullLength
                                   : (bufferLength < dataLength ? bufferLength : dataLength);
  alignas(8) u8 subject[kqiMESSAGE_HEADER];
  memcpy(subject, header, sizeof subject);
  VKMD* md = kqiHeaderDesc(subject);
  if (length >= kqiXMIT_HEADER && sameFormat(md->Format, "VKXMIT  ")) {
    // Defaults come first because the descriptor inside the transmission header fills only part of
    // the structure; the group and segment fields are set separately below.
    VKMD inner = DefMsgDesc;
    memcpy(&inner, data + 104, kqiXMIT_HEADER - 104);
    inner.Version = 2;
    u32 skip = kqiXMIT_HEADER;
    // An extension header behind the transmission header supplies the group fields and the format
    // of what follows it. Both headers are then skipped, so the report quotes the application's
    // data.
    if (length >= kqiXMIT_HEADER + sizeof(VKMDE) && sameFormat(inner.Format, "VKHMDE  ")) {
      VKMDE e;
      memcpy(&e, data + kqiXMIT_HEADER, sizeof e);
      memcpy(inner.Format, e.Format, 8);
      memcpy(inner.GroupId, e.GroupId, 24);
      inner.MsgSeqNumber = e.MsgSeqNumber;
      inner.Offset = e.Offset;
      inner.MsgFlags = e.MsgFlags;
      inner.OriginalLength = e.OriginalLength;
      skip += sizeof(VKMDE);
    } else {
      memset(inner.GroupId, 0, 24);
      inner.MsgSeqNumber = 1;
      inner.Offset = 0;
      inner.MsgFlags = 0;
      inner.OriginalLength = -1;
    }
    *md = inner;
    data += skip;
    length -= skip;
  }
  if (c != nullptr && (static_cast<u32>(md->Report) & kExpiryReport) != 0) {
    u32 reportLength = 0;
    kqiQueryReportLen(context, c, md, length, kqiRO_EXPIRATION_ANY, data, &reportLength);
    // A distribution list has several destinations, so its reports go through the list routine and
    // not to a single reply queue.
    if (sameFormat(md->Format, "VKHDIST ")) {
      kqiPut1ExpiryList(context, c, handle, md, reportLength, data);
    } else {
      alignas(8) u8 report[kqiMESSAGE_HEADER] = {};
      kqiSetReportMD(c, context, md, kqiHeaderDesc(report), 3);
      kqiPut1Report(context, c, handle, md->ReplyToQ, md->ReplyToQMgr, report,
                    kqiPUT_NO_SYNCPOINT, 3, reportLength, data, 1);
    }
  }
  // This has to come last: data may point into the copy while the report is being put.
  if (fullCopy != nullptr) xcsFreeMem(fn13::component, fullCopy);
  XTR_RETURN(krcI_MSG_EXPIRED);
}

// The outcome goes to the caller through compCode and reason; the return value is zero on every
// path. Each stage runs only while rc is zero, with warnings held aside so that they do not stop
// the later stages.
XCS_API xcsRC kpiVKGET(KernelCallerContext* context, HQC connection, u32 connectOptions,
                       HQC object, u8* header, VKGMO* gmo, u32 bufferLength, void* buffer,
                       u32* dataLength, u32* queueEmpty, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKGET);
  KCON* c = kqiConnection(connection);
  KHOB* h = kqiHandle(object);
  if (c == nullptr || h == nullptr) {
    kqiSetCompletion(fn13::kpiVKGET, 1, kqiUnexpectedCode(fn13::kpiVKGET, 2, xecS_E_INVALID_HQCB),
                     compCode, reason);
    XTR_RETURN(0);
  }
  VKMD* md = kqiHeaderDesc(header);
  u32 options = static_cast<u32>(gmo->Options);
  u32 match = static_cast<u32>(gmo->MatchOptions);
  const bool browse = (options & kBrowseAny) != 0;
  xcsRC rc = 0, warning = 0;
  bool started = false;
  void* full = nullptr;
  u32 fullLength = 0;
  *dataLength = 0;
  // A browse needs a handle opened for browse, a removing get one opened for input, and removing
  // the message under the cursor needs both, since the cursor belongs to browsing.
  if (browse) {
    if ((h->OpenOptions & kqiOO_BROWSE) == 0) rc = err(2036);
  } else if ((h->OpenOptions & kqiOO_INPUT) == 0) {
    rc = (options & kqiGMO_MSG_UNDER_CURSOR) != 0 && (h->OpenOptions & kqiOO_BROWSE) == 0
             ? err(2036)
             : err(2037);
  } else if ((options & kqiGMO_MSG_UNDER_CURSOR) != 0 && (h->OpenOptions & kqiOO_BROWSE) == 0) {
    rc = err(2036);
  }
  if (rc == 0 && connectOptions != c->ConnectOptions)
    rc = kqiSPIConnectOptions(context, c, connectOptions);
  if (rc == 0) {
    // The syncpoint choice is settled before validation, which compares it with the previous
    // get's. A browse removes nothing and is therefore forced out of syncpoint; a get that names
    // no choice runs outside syncpoint too.
    if (browse) {
      options =
          (options & ~(kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) | kqiGMO_NO_SYNCPOINT;
    } else if ((options &
                (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) == 0) {
      options |= kqiGMO_NO_SYNCPOINT;
    }
    const xcsRC g = kqiValidateGetGroupSegInfo(h, options, &match, md);
    if (isWarning(g)) {
      warning = g;
    } else {
      rc = g;
    }
  }
  if (rc == 0 && (options & (kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) != 0) {
    rc = apiSyncPointCheck(context);
    // Expected codes pass to the caller unchanged; any other is recorded and becomes an unexpected
    // error.
    if (rc != 0 && rc != err(2072) && rc != err(2071) && rc != err(2102) &&
        rc != krcE_UNEXPECTED_ERROR && !zutIsStop(rc)) {
      xcsPDCR(fn13::kpiVKGET, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      rc = krcE_UNEXPECTED_ERROR;
    }
    if (rc == 0) {
      rc = atmStartOp(context);
      // Remembers that an operation was begun, so that atmCompleteOp at the end is paired with a
      // successful atmStartOp.
      started = rc == 0;
    }
  }
  // Mode 1 returns with the queue entry locked, and kqiWaitForMessage is entered in that state.
  // This method has no unlock of its own, so an exit added between the two calls would have to
  // release the lock.
  if (rc == 0) rc = kqiQPathCheckAndSet(context, c, h, md, 1);
  if (rc == 0) {
    rc = kqiWaitForMessage(context, connection, h, header, options, match, gmo->WaitInterval,
                           bufferLength, buffer, dataLength, &full, &fullLength, queueEmpty);
    // These codes still delivered a message. Clearing rc lets the finishing steps run, and a group
    // warning found earlier keeps precedence.
    if (rc == lrcW_TRUNCATED_MSG_ACCEPTED || rc == warn(2243) || rc == warn(2244)) {
      if (warning == 0) warning = rc;
      rc = 0;
    }
  }
  if (rc == 0) {
    kqiReplaceInheritCCSID(md, static_cast<u8*>(buffer),
                           bufferLength < *dataLength ? bufferLength : *dataLength);
  }
  // A message refused because the buffer was too small still passes its context and resolved queue
  // name back.
  if (rc == 0 || rc == lrcW_TRUNCATED_MSG_FAILED) {
    if ((h->OpenOptions & kSaveAllContext) != 0) {
      if (browse) {
        // Context can be passed on from a removing get alone, so a browse invalidates what an
        // earlier get saved.
        h->SavedContextFlag = 0;
      } else {
        KCTX& s = h->SavedContext;
        memcpy(s.UserId, md->UserIdentifier, 12);
        memcpy(s.AccountingToken, md->AccountingToken, 32);
        memcpy(s.ApplIdentityData, md->ApplIdentityData, 32);
        s.PutApplType = static_cast<u32>(md->PutApplType);
        memcpy(s.PutApplName, md->PutApplName, 28);
        memcpy(s.PutDate, md->PutDate, 8);
        memcpy(s.PutTime, md->PutTime, 8);
        memcpy(s.ApplOriginData, md->ApplOriginData, 4);
        h->SavedContextFlag = 1;
      }
    }
    memcpy(gmo->ResolvedQName, h->ResolvedQName, 48);
    // The remaining lifetime travels on in the transmission header.
    if (bufferLength > 427 && sameFormat(md->Format, "VKXMIT  "))
      memcpy(static_cast<u8*>(buffer) + 120, &md->Expiry, 4);
  }
  if (rc == 0 && !browse && (static_cast<u32>(md->Report) & kqiRO_CONFIRM_ON_DELIVERY) != 0 &&
      !sameFormat(md->Format, "VKDEAD  ")) {
    const void* data = full != nullptr ? full : buffer;
    const u32 length = full != nullptr ? fullLength
                                       : (bufferLength < *dataLength ? bufferLength : *dataLength);
    u32 reportLength = 0;
    alignas(8) u8 report[kqiMESSAGE_HEADER] = {};
    // The get's syncpoint bits are the put's.
    static_assert(kqiGMO_SYNCPOINT == kqiPMO_SYNCPOINT &&
                  kqiGMO_NO_SYNCPOINT == kqiPMO_NO_SYNCPOINT);
    // The report shares the get's unit of work, so it is committed or backed out together with the
    // removal. For the if-persistent option the message's persistence decides, as it does in
    // kqiUpdateGetGroupSegState.
    u32 putFlags = options & (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT);
    if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0)
      putFlags = md->Persistence == 1 ? kqiGMO_SYNCPOINT : kqiGMO_NO_SYNCPOINT;
    // A failure to build or put the report does not alter rc: the message has already been
    // delivered.
    if (kqiQueryReportLen(context, c, md, length, kqiRO_DELIVERY_ANY, data, &reportLength) == 0 &&
        kqiSetReportMD(c, context, md, kqiHeaderDesc(report), 2) == 0) {
      kqiPut1Report(context, c, h, md->ReplyToQ, md->ReplyToQMgr, report, putFlags, 2,
                    reportLength, data, 1);
    }
  }
  if (rc == 0 && !browse) kqiUpdateGetGroupSegState(h, options, md, *dataLength);
  if (rc == 0) {
    const u32 f = static_cast<u32>(md->MsgFlags);
    // The last-in-group flag is tested first because such a message can carry the in-group flag as
    // well; the segment status follows the same order.
    gmo->GroupStatus = (f & kqiMF_LAST_IN_GROUP) != 0 ? 'L' : (f & kqiMF_IN_GROUP) != 0 ? 'G' : ' ';
    gmo->SegmentStatus = (f & kqiMF_LAST_SEGMENT) != 0 ? 'L' : (f & kqiMF_SEGMENT) != 0 ? 'S' : ' ';
    gmo->Segmentation = (f & kqiMF_SEGMENTATION_ALLOWED) != 0 ? 'A' : ' ';
    rc = warning;
  }
  if (!browse) kqiPerformanceEvent(context, c, h, 3);
  // Warnings are nonzero and come this way too. The event's own result is ignored unless it is a
  // stop code, which then replaces rc.
  if (rc != 0 && !zutIsStop(rc)) {
    const xcsRC e = kqiErrorEvent(context, c, h);
    if (zutIsStop(e)) rc = e;
  }
  if (full != nullptr) xcsFreeMem(fn13::component, full);
  // After a stop code the operation is not completed here.
  if (!zutIsStop(rc) && started) atmCompleteOp(context);
  kqiSetCompletion(fn13::kpiVKGET, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API void kpiBrowseUnlock(KernelCallerContext* context, HQC connection, HQC object,
                             u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiBrowseUnlock);
  KCON* c = nullptr;
  KHOB* h = nullptr;
  xcsRC rc = kqiOpenedFor(connection, object, kqiOO_BROWSE, err(2036), &c, &h);
  if (rc == 0) {
    // A blank descriptor is enough, as the get modes of kqiQPathCheckAndSet do not touch it.
    VKMD md{};
    rc = kqiQPathCheckAndSet(context, c, h, &md, 1);
    if (rc == 0) {
      rc = apiBrowseUnlock(context, h->ResolvedQueueEntry, h->BrowseCursor);
      // Mode 1 left the entry locked, so it is released whether or not the browse unlock worked,
      // and both results are combined for the caller.
      xcsRC u = apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
      if (u != 0) {
        xcsPDCR(fn13::kpiBrowseUnlock, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(u), nullptr, 0);
        u = krcE_UNEXPECTED_ERROR;
      }
      rc = kqiCombineCodes(rc, u);
    }
  }
  kqiSetCompletion(fn13::kpiBrowseUnlock, 1, rc, compCode, reason);
}
