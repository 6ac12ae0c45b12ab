// Kernel verbs: the put verb.
//
// kpiVKPUT puts one message through an open handle: a distribution list's
// handle goes to the list put, every other to kqiPutIt, the road of one
// message to one destination (also taken by put-one and the report
// writer): the options against the handle, the descriptor's context,
// character set, reply-to queue and group fields, the chain of headers in
// the data, the identifiers, the queue path, persistence, group rules and
// sizes, the defaults, and the engine, which stores the message (or hands
// it to a waiting getter) under the queue's entry lock, inside an atomic
// operation of the connection's unit of work when the put is under
// syncpoint.  A message is stored whole or not at all.
//
// The header walk reads only the headers inside the caller's data, never
// past the buffer: every header is checked to lie inside what remains
// before its fields are read.
//
// Locks: the unit of work's data mutex (the atomic operation) before the
// queue's entry lock; the entry lock from the depth check until the
// message is stored and the trigger decision made.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "atm.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcsconv.h"

namespace {

u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }

// Null when the handle has no resolved entry. Both kqiPutIt and kqiPutMsgSegments test for that
// and end with krcE_UNEXPECTED_ERROR before they read an attribute through the pointer.
LQH* resolvedQueue(const KHOB* h) {
  return xcsIsNullHSHMEMB(h->ResolvedQueueEntry) ? nullptr : zslBlock<LQH>(h->ResolvedQueueEntry);
}

const LQH* qmgrEntry() { return kqiProcess.QMgrEntry.load(); }

// Compares exactly eight bytes, blanks included, so neither side needs a terminator but both must
// have eight readable bytes. The names used with it are blank-padded to that length for this
// reason.
bool sameFormat(const char* format, const char* name) { return memcmp(format, name, 8) == 0; }

// Report bits: those a destination must be reached through a transmission
// queue for, and those the put does not know.
constexpr u32 kRemoteOnlyReports = kqiRO_XMIT_ONLY, kUnknownReports = kqiRO_UNKNOWN;
constexpr u32 kConfirmOnArrival = kqiRO_CONFIRM_ON_ARRIVAL,
              kConfirmOnDelivery = kqiRO_CONFIRM_ON_DELIVERY, kExpiration = kqiRO_EXPIRATION;
constexpr u32 kXmitOnlyFlags = kqiMF_XMIT_ONLY;
constexpr i32 kReport = 4;
// Serves two limits: the highest sequence number in a group (kqiInitForPutPutList) and the highest
// end offset of a segment's data (kqiVerMsgForPutPutList).
constexpr u32 kMaxSequence = 999999999;

// The codes the engine passes as they are; anything else is unexpected.
constexpr xcsRC kEnginePasses[] = {
    lrcE_BACKED_OUT,        lrcE_SYNCPOINT_LIMIT_REACHED, lrcE_MSG_TOO_BIG_FOR_Q,
    lrcE_MSG_TOO_BIG_FOR_Q_MGR, lrcE_Q_FULL,              arcE_Q_SPACE_NOT_AVAILABLE,
    lrcE_STORAGE_NOT_AVAILABLE, lrcE_SYNCPOINT_NOT_AVAILABLE, arcE_OBJECT_DAMAGED,
    lrcE_RESOURCE_PROBLEM,  lrcE_UNEXPECTED_ERROR,        lrcE_UOW_NOT_AVAILABLE,
    xecSTOP,                xecSTOP_ALL};

// ---------------------------------------------------------------------------
// The header walk.
// ---------------------------------------------------------------------------

struct Walk {
  // The next byte not yet passed. Data and Left move together in passed(), so Data + Left stays at
  // the end of the caller's buffer.
  const u8* Data;
  u32 Left;       // bytes from Data to the end of the buffer
  char Format[8];
  i32 Encoding;
  i32 Ccsid;
  // The largest single header passed so far, not their sum. It starts at 16, so 1000 bytes with no
  // header report 16, a 72-byte header raises that to 72, and a 10-byte message is cut to 10 by
  // the final min with the buffer length.
  u32 Longest = 16;
  // Headers remembered for the checks after the walk (offsets in the
  // buffer, or null).
  const u8* Dist = nullptr;
  u32 DistLeft = 0;
  const u8* Extension = nullptr;
  const u8* Xmit = nullptr;
  const u8* Reference = nullptr;

  // The low four bits of Encoding tell the byte order of integers; 0 and 2 are read as they stand
  // and other values are swapped. The default descriptor's 546 is 0x222, whose low digit is 2, so
  // nothing is swapped; 273 is 0x111 and is swapped.
  bool swapped() const { return (Encoding & 0xF) != 0 && (Encoding & 0xF) != 2; }
  // Copies the word out because a header may start at any address in the caller's buffer. It makes
  // no bounds check: the caller must already know that offset + 4 bytes are there.
  i32 at(const u8* p, u32 offset) const {
    u32 v;
    memcpy(&v, p + offset, sizeof v);
    if (swapped()) v = __builtin_bswap32(v);
    return static_cast<i32>(v);
  }
  // The caller must have checked length against Left. Left is unsigned, so passing more than
  // remains would wrap it to a huge count and let the walk run beyond the buffer.
  void passed(u32 length) {
    Longest = std::max(Longest, length);
    Data += length;
    Left -= length;
  }
};

// A header of the style Version, StrucLength, Encoding, CodedCharSetId and
// the next Format at 20: its checks by format, 0 when it passes.
struct HeaderRule {
  const char* Format;
  xcsRC Short;          // fewer than 32 bytes remain
  xcsRC Fails;          // any other check
  i32 V1Length, V2Length;  // exact lengths by version (0: none), or
  i32 MinV1, MinV2;        // least lengths by version (0: none)
  bool VersionBelow2Fails;
  bool NeedsCcsid;      // its CodedCharSetId field must not be 0
};
// Read a row by version: VKTXPK must be exactly 164 bytes long in version 1 and 180 in version 2,
// while VKHRF needs at least 32 and 36. A 0 lifts that limit, leaving the general one of 32 bytes
// up to what remains.
constexpr HeaderRule kHeaderRules[] = {
    {"VKHDIST ", lrcE_DIST_HEADER_ERROR, lrcE_DIST_HEADER_ERROR, 0, 0, 48, 48, false, false},
    {"VKHMDE  ", lrcE_MDE_ERROR, lrcE_MDE_ERROR, 0, 72, 0, 0, true, false},
    {"VKHREF  ", lrcE_RMH_ERROR, lrcE_RMH_ERROR, 0, 0, 108, 0, false, false},
    {"VKRZT   ", lrcE_IIH_ERROR, lrcE_IIH_ERROR, 84, 0, 0, 0, false, false},
    {"VKTXPK  ", lrcE_HEADER_ERROR, lrcE_HEADER_ERROR, 164, 180, 0, 0, false, false},
    {"VKHRF   ", lrcE_HEADER_ERROR, lrcE_RFH_ERROR, 0, 0, 32, 36, false, true},
    {"VKHRF2  ", lrcE_HEADER_ERROR, lrcE_RFH_ERROR, 0, 0, 32, 36, false, true},
    {"VKHWIH  ", lrcE_HEADER_ERROR, lrcE_WIH_ERROR, 120, 0, 0, 0, false, true},
    {"VKHSAP  ", lrcE_HEADER_ERROR, lrcE_HEADER_ERROR, 108, 0, 0, 0, false, true},
};
// The rule for a format that begins with VKH but has no row of its own. It relies on such headers
// sharing the common layout, so that the walk can still find the next Format at 20.
constexpr HeaderRule kOtherHeader = {"VKH", lrcE_HEADER_ERROR, lrcE_HEADER_ERROR, 0, 0, 32, 32,
                                     false, false};
constexpr u32 kHeaderFixed = 32;

// Exact names are tried before the three-letter prefix; otherwise the special rows would be hidden
// by kOtherHeader. Null means that the format is not a chained header of this style, and the walk
// goes on to its other cases.
const HeaderRule* headerRule(const char* format) {
  for (const HeaderRule& r : kHeaderRules) {
    if (sameFormat(format, r.Format)) return &r;
  }
  return memcmp(format, "VKH", 3) == 0 ? &kOtherHeader : nullptr;
}

// Sets *length only when it returns 0. Example: a VKHMDE of version 2 with StrucLength 80 fails
// because 80 is not 72; a VKRZT of version 3 has neither an exact nor a least length, so any
// StrucLength from 32 to the bytes left passes.
xcsRC checkHeader(const Walk& w, const HeaderRule& r, u32* length) {
  if (w.Left < kHeaderFixed) return r.Short;
  const i32 version = w.at(w.Data, 4);
  const i32 strucLength = w.at(w.Data, 8);
  if (r.VersionBelow2Fails && version < 2) return r.Fails;
  const i32 exact = version == 1 ? r.V1Length : version == 2 ? r.V2Length : 0;
  const i32 least = version == 1 ? r.MinV1 : version >= 2 ? r.MinV2 : r.MinV1;
  if (exact != 0 && strucLength != exact) return r.Fails;
  if (least != 0 && strucLength < least) return r.Fails;
  // The signed comparison comes first, so a negative length is refused before the cast to
  // unsigned. The lower bound also makes each accepted header move the walk on by at least 32
  // bytes, which is why a chain must come to an end.
  if (strucLength < static_cast<i32>(kHeaderFixed) || static_cast<u32>(strucLength) > w.Left) {
    return r.Fails;
  }
  if (r.NeedsCcsid && w.at(w.Data, 16) == 0) return r.Fails;
  *length = static_cast<u32>(strucLength);
  return 0;
}

// Programmable command data in a segment: parameters only (Offset not 0),
// or a command header whose count the parameters must match; a first
// segment that is not the last may end before its count.
xcsRC checkPcf(const Walk& w, const VKMD* md) {
  const u8* p = w.Data;
  u32 left = w.Left;
  // Stays -1 when the segment does not start the message: there is no command header to give a
  // count, so the loop below runs until the data is used up and the checks on the count are
  // skipped.
  i32 count = -1;
  i32 version = 0;
  if (md->Offset == 0) {
    const i32 strucLength = left >= 36 ? w.at(p, 4) : 0;
    if (left < 36 || strucLength < 36 || static_cast<u32>(strucLength) > left) {
      return lrcE_CFH_ERROR;
    }
    version = w.at(p, 8);
    count = w.at(p, 32);
    p += strucLength;
    left -= static_cast<u32>(strucLength);
  }
  i32 n = 0;
  // Example with a 36-byte header and a count of 3: three 16-byte parameters end exactly and pass;
  // a fourth leaves 16 bytes over and gives lrcE_PCF_ERROR; only two pass unless this is the last
  // segment, since later segments may bring the rest. The least length of 16 keeps the loop
  // moving.
  for (; left > 0 && (count < 0 || n < count); ++n) {
    const i32 strucLength = left >= 16 ? w.at(p, 4) : 0;
    if (left < 16 || strucLength < 16 || static_cast<u32>(strucLength) > left) {
      return lrcE_CFIN_ERROR;
    }
    const i32 type = w.at(p, 0);
    // Version 1 commands may hold parameter types 3 to 6 only. In a later segment version is still
    // 0, so the types are not checked there.
    if (version == 1 && (type < 3 || type > 6)) return lrcE_CFH_ERROR;
    p += strucLength;
    left -= static_cast<u32>(strucLength);
  }
  if (count >= 0 && left > 0) return lrcE_PCF_ERROR;
  if (count >= 0 && n < count && (static_cast<u32>(md->MsgFlags) & kqiMF_LAST_SEGMENT) != 0) {
    return lrcE_CFIN_ERROR;
  }
  return 0;
}

xcsRC checkDistHeader(const Walk& w) {
  const u8* d = w.Dist;
  if (memcmp(d, "DH  ", 4) != 0 || w.at(d, 4) != 1) return lrcE_DIST_HEADER_ERROR;
  const i32 strucLength = w.at(d, 8);
  const i32 flags = w.at(d, 28), fields = w.at(d, 32), recs = w.at(d, 36);
  const i32 objectAt = w.at(d, 40), putAt = w.at(d, 44);
  if (recs < 1 || fields < 0 || fields > 31 || flags < 0 || flags > 1 || w.at(d, 16) == 0) {
    return lrcE_DIST_HEADER_ERROR;
  }
  // The sums are done in 64 bits because recs comes from the message and can be close to 2^31,
  // where a 32-bit product would wrap. Example: 2 records with one 24-byte field need (24 + 96) *
  // 2 + 48 = 288 bytes, the 48 being the fixed part of the header.
  const std::uint64_t record = kqiPutMsgRecordSize(static_cast<u32>(fields));
  const std::uint64_t objects = 96ull * static_cast<std::uint64_t>(recs);
  const std::uint64_t puts = record * static_cast<std::uint64_t>(recs);
  if (static_cast<std::uint64_t>(strucLength) < (record + 96) * static_cast<std::uint64_t>(recs) + 48) {
    return lrcE_DIST_HEADER_ERROR;
  }
  // The test against 48 is signed and comes first, so a negative offset never reaches the cast,
  // and neither array can lie over the fixed part of the header.
  const auto inside = [&](i32 at, std::uint64_t length) {
    return at >= 48 && static_cast<std::uint64_t>(at) + length <= static_cast<std::uint64_t>(strucLength);
  };
  if (!inside(objectAt, objects) || (puts != 0 && !inside(putAt, puts))) {
    return lrcE_DIST_HEADER_ERROR;
  }
  if (puts != 0) {
    // The two arrays may stand in either order but must not overlap. With 2 object records at 48
    // the first array ends at 48 + 192 = 240: put records at 240 just touch it and pass, at 232
    // they fail. With no put fields there is no second array, and its offset is ignored.
    const bool objectsFirst = objectAt <= putAt;
    const std::uint64_t firstEnd = objectsFirst ? static_cast<std::uint64_t>(objectAt) + objects
                                      : static_cast<std::uint64_t>(putAt) + puts;
    const std::uint64_t secondStart = static_cast<std::uint64_t>(objectsFirst ? putAt : objectAt);
    if (firstEnd > secondStart) return lrcE_DIST_HEADER_ERROR;
  }
  return 0;
}

// The next Format of a header, in the process's own character set.
bool nextFormat(Walk& w, const u8* header) {
  char format[8];
  memcpy(format, header + 20, 8);
  const i32 ccsid = w.at(header, 16);
  const i32 own = kqiOwnCcsid();
  // The header's own characters are in the set the walk holds now, not in the one the header names
  // for the data behind it. The conversion must therefore come before w.Ccsid is replaced.
  if (w.Ccsid != 0 && w.Ccsid != own) {
    u32 length = sizeof format;
    if (xcsConvertString(w.Ccsid, own, header + 20, 8, format, &length, 0) != 0 ||
        length != 8) {
      return false;
    }
  }
  memcpy(w.Format, format, 8);
  // The right side is still read in the old byte order; from here on at() uses the new one, so the
  // header's other fields had to be fetched before this.
  w.Encoding = w.at(header, 12);
  // -2 means that the following data has the same character set as the header, so the current
  // value is kept.
  if (ccsid != -2) w.Ccsid = ccsid;
  return true;
}

}  // namespace

// Adds up the fields present in one put message record. A message identifier with feedback gives
// 24 + 4 = 28, all five fields give 108, and 0 means that the distribution header has no put
// records at all.
u32 kqiPutMsgRecordSize(u32 fields) {
  u32 size = 0;
  for (const auto& [bit, length] : {std::pair{kqiPMR_MSG_ID, 24u}, std::pair{kqiPMR_CORREL_ID, 24u},
                                    std::pair{kqiPMR_GROUP_ID, 24u}, std::pair{kqiPMR_FEEDBACK, 4u},
                                    std::pair{kqiPMR_ACCOUNTING_TOKEN, 32u}}) {
    if ((fields & bit) != 0) size += length;
  }
  return size;
}

// Replaces priority -1 and persistence 2, the "as the queue defines" values, and leaves explicit
// values alone, so a second call changes nothing. Each comes from the cluster defaults in the
// handle or from the queue's attributes, and is 0 when there is no queue to ask.
void kqiSetPutDefaults(const KHOB* h, VKMD* md) {
  if (md->Priority != -1 && md->Persistence != 2) return;
  const LQH* d = kqiDefaultsQueue(h);
  // The 30 compared bytes include the blank after the name, so a queue whose name merely begins
  // with it does not match. Both cluster defaults must be set (not negative); if either is
  // missing, both fields fall back on the transmission queue's own attributes.
  const bool cluster = d != nullptr && memcmp(reinterpret_cast<const char*>(d->Attributes) + kqiQA_NAME,
                                              "SYSTEM.CLUSTER.TRANSMIT.QUEUE ", 30) == 0 &&
                       h->ClusterDefPriority >= 0 && h->ClusterDefPersistence >= 0;
  if (md->Priority == -1) {
    md->Priority = cluster ? h->ClusterDefPriority
                           : d != nullptr ? static_cast<VKLONG>(attr(d, kqiQA_DEFPRTY)) : 0;
  }
  if (md->Persistence == 2) {
    md->Persistence = cluster ? h->ClusterDefPersistence
                              : d != nullptr ? static_cast<VKLONG>(attr(d, kqiQA_DEFPSIST)) : 0;
  }
}

// ---------------------------------------------------------------------------
// The kernel's default descriptor and command header.
// ---------------------------------------------------------------------------

namespace {
// Several values ask for a later decision: priority -1 and persistence 2 are settled by
// kqiSetPutDefaults, and character set 0 becomes the queue manager's in kqiInitForPutPutList. The
// identifiers stay zero, which makes kqiPutIt ask for a new message identifier.
constexpr VKMD defaultDescriptor() {
  VKMD d{};
  for (u32 i = 0; i < 4; ++i) d.StrucId[i] = "MD  "[i];
  d.Version = 1;
  d.Report = 0;
  d.MsgType = 8;
  d.Expiry = -1;
  d.Feedback = 0;
  d.Encoding = 546;
  d.CodedCharSetId = 0;
  for (char& c : d.Format) c = ' ';
  d.Priority = -1;
  d.Persistence = 2;
  d.BackoutCount = 0;
  d.MsgSeqNumber = 1;
  d.Offset = 0;
  d.MsgFlags = 0;
  d.OriginalLength = -1;
  return d;
}
}  // namespace

XCS_DATA_DEF const VKMD DefMsgDesc = defaultDescriptor();
// The length of 36 is the least command header checkPcf accepts.
XCS_DATA_DEF const PcfHeader DefPCFHdr = {1, 36, 1, 0, 1, 1, 0, 0, 0};

// ---------------------------------------------------------------------------
// The verb and one destination.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiVKPUT(KernelCallerContext* context, HQC connection, u32 connectOptions,
                       HQC object, u8* header, KPMO* putParms, u32 bufferLength,
                       const void* buffer, u32* compCode, u32* reason, void* putMsgRecords,
                       void* responseRecords) {
  XTR_FUNCTION(fn13::kpiVKPUT);
  XTR_PARMS("Options:%x Length:%u", putParms->Options, bufferLength);
  KCON* c = kqiConnection(connection);
  KHOB* h = kqiHandle(object);
  // Failures of the put are told through compCode and reason, while the return value stays 0. Only
  // the refused connect options below return a nonzero code as well.
  if (c == nullptr || h == nullptr || labpSessionAnchor == nullptr) {
    kqiSetCompletion(fn13::kpiVKPUT, 1, kqiUnexpectedCode(fn13::kpiVKPUT, 2, xecS_E_INVALID_HQCB),
                     compCode, reason);
    XTR_RETURN(0);
  }
  if (connectOptions != c->ConnectOptions &&
      kqiSPIConnectOptions(context, c, connectOptions) != 0) {
    *compCode = 2;
    *reason = 2195;
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  // kqiPutList is given compCode and reason to fill in itself, so neither the completion call nor
  // the destination counts below apply to a list.
  if (h->ListCount > 0) {
    kqiPutList(context, 0, c, h, header, putParms, bufferLength, buffer, putMsgRecords,
               responseRecords, 0, compCode, reason);
    XTR_RETURN(0);
  }
  // Put message records make sense only for a list, so their presence on a single destination's
  // handle is refused before anything is touched.
  const xcsRC rc = putParms->RecsPresent != 0
                       ? lrcE_RECS_PRESENT_ERROR
                       : kqiPutIt(context, 0, c, h, header, putParms, bufferLength, buffer, 0);
  kqiSetCompletion(fn13::kpiVKPUT, 1, rc, compCode, reason);
  // A completion with a warning also counts as a destination reached; only compCode 2 leaves both
  // counts alone.
  if (*compCode != 2) {
    if (h->RemoteDestination != 0) {
      ++putParms->UnknownDestCount;
    } else {
      ++putParms->KnownDestCount;
    }
  }
  XTR_RETURN(0);
}

// Each step runs only while rc is 0, and their order matters because later ones use what earlier
// ones wrote into the descriptor and the handle. Nothing is given to the engine before
// kqiPutToTarget, so a failure up to there leaves no message behind.
XCS_API xcsRC kqiPutIt(KernelCallerContext* context, u32 putOne, KCON* connection, KHOB* handle,
                       u8* header, KPMO* putParms, u32 bufferLength, const void* buffer,
                       u32 internal) {
  XTR_FUNCTION(fn13::kqiPutIt);
  KCON* c = connection;
  KHOB* h = handle;
  VKMD* md = kqiHeaderDesc(header);
  xcsRC groupWarning = 0;
  u32 longest = 0, reportLength = 0, putFlags = 0;
  const LQH* q = resolvedQueue(h);

  xcsRC rc = kqiVerOptForPut(context, h, putParms, md, putOne);
  if (rc == 0) {
    // An all-zero identifier is turned into the option, in the caller's own putParms, and
    // kqiSetMsgID acts on the option further down.
    if (kqiAllZero(md->MsgId, sizeof md->MsgId)) putParms->Options |= kqiPMO_NEW_MSG_ID;
    rc = kqiInitForPutPutList(context, header, putOne, c, h, putParms);
  }
  // Must follow kqiInitForPutPutList, which fills in the character set and completes the group and
  // segment flags that this check reads from the descriptor.
  if (rc == 0) rc = kqiVerMsgForPutPutList(h, bufferLength, buffer, md, &longest);
  if (rc == 0 && (static_cast<u32>(md->Report) & (kConfirmOnDelivery | kExpiration)) != 0) {
    rc = kqiQueryReportLen(context, c, md, bufferLength, kqiRO_EXPIRATION_ANY | kqiRO_DELIVERY_ANY,
                           buffer, &reportLength);
  }
  if (rc == 0) {
    kqiSetMsgID(md->MsgId, context, putParms->Options);
    kqiSetCorrelID(md->CorrelId, context, putParms->Options);
    putFlags = putParms->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT);
    // With neither option given the put is outside syncpoint. kqiPutMsgSegments decides by the
    // no-syncpoint bit alone whether to open an atomic operation, so the flag must be set
    // explicitly here.
    if (putFlags == 0) putFlags = kqiPUT_NO_SYNCPOINT;
    rc = kqiQPathCheckAndSet(context, c, h, md, 3);
  }
  if (rc == 0 && q == nullptr) {
    xcsPDCR(fn13::kqiPutIt, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecS_E_INVALID_HSMB),
            nullptr, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  // The descriptor may still say persistence 2 here, as kqiSetPutDefaults runs only in
  // kqiPutToTarget. That is why the question goes to kqiPutPersistence with the handle instead of
  // to the field.
  if (rc == 0 && kqiPutPersistence(h, md) == 1 &&
      attr(q, kqiQA_DEFTYPE) == kqiDEFTYPE_TEMPORARY) {
    rc = lrcE_PERSISTENT_NOT_ALLOWED;
  }
  if (rc == 0) {
    const xcsRC g = kqiValidatePutGroupSegInfo(h, putParms->Options, md);
    // These four are warnings: the put goes on, and the code is kept aside so that the rc == 0
    // tests below still hold. The caller sees it only when everything afterwards returns 0.
    if (g == lrcW_INCONSISTENT_PERSISTENCE || g == lrcW_INCOMPLETE_GROUP ||
        g == lrcW_INCOMPLETE_MSG || g == lrcW_INCONSISTENT_UOW) {
      groupWarning = g;
    } else {
      rc = g;
    }
    if (rc == 0) kqiSetMDForGroupSegPut(h, putParms->Options, md);
  }
  if (rc == 0) {
    // Of a message that may be segmented only its longest header must fit.
    h->QueueMaxMsgLength = attr(q, kqiQA_MAXMSGL);
    // Held in 64 bits so that the additions cannot wrap. Example: a 5,000,000-byte message that
    // may be segmented, with one 32-byte header, counts as 32; without that flag it counts in
    // full. A remote destination adds the transmission header, and 72 more for a descriptor
    // extension when any message flag is set.
    std::int64_t length =
        (static_cast<u32>(md->MsgFlags) & kqiMF_SEGMENTATION_ALLOWED) != 0 ? longest : bufferLength;
    if (h->RemoteDestination != 0) length += kqiXMIT_HEADER + (md->MsgFlags != 0 ? 72 : 0);
    if (length > static_cast<i32>(h->QueueMaxMsgLength)) {
      rc = lrcE_MSG_TOO_BIG_FOR_Q;
    } else if (length > static_cast<i32>(c->QMgrMaxMsgLength)) {
      rc = lrcE_MSG_TOO_BIG_FOR_Q_MGR;
    }
  }
  if (rc == 0) kqiSetGroupID(md->GroupId, context, md);
  if (rc == 0 && (h->OpenOptions & kqiOO_BIND_ON_OPEN) != 0) {
    const KHOBLocal* local = kqiHandleLocal(h);
    if (local != nullptr && local->ClusterQMgrRecord != nullptr) {
      rc = kqiSetRefreshBit(context, c, h->ObjectQMgrName, 16);
    }
    if (rc == 0 && local != nullptr && local->ClusterQueueRecord != nullptr) {
      rc = kqiSetRefreshBit(context, c, h->ResolvedQName, 4);
    }
  }
  bool stored = false;
  if (rc == 0) {
    rc = kqiPutToTarget(context, c, h, header, putParms, bufferLength, buffer, internal, putFlags,
                        reportLength, nullptr, 0, &stored);
  }
  // True once the engine has been called, even if it failed; rc tells the outcomes apart. The two
  // warnings accepted below come with a message that was put, so the resolved names are returned
  // and the group state moves on.
  if (stored) {
    if (rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM || rc == lrcW_UNKNOWN_REPORT_OPTION) {
      memcpy(putParms->ResolvedQName, h->ResolvedQName, sizeof putParms->ResolvedQName);
      memcpy(putParms->ResolvedQMgrName, h->ResolvedQMgrName,
             sizeof putParms->ResolvedQMgrName);
      kqiUpdatePutGroupSegState(h, putParms->Options, md, 0, bufferLength);
    } else if (putOne == 0) {
      // Forgets the reply names remembered in the handle, so that the next put resolves them anew
      // instead of taking the shortcut in kqiResolveReplyQ. A put-one never stored any there.
      memset(h->ReplyQMgrGiven, 0, sizeof h->ReplyQMgrGiven);
      memset(h->ReplyQGiven, 0, sizeof h->ReplyQGiven);
      memset(h->LocalQMgrName, 0, sizeof h->LocalQMgrName);
      memset(h->ReplyQResolved, 0, sizeof h->ReplyQResolved);
    }
  }
  // Warnings come through here too, since the test is only for a nonzero rc. The put's own code is
  // kept unless the event call reports that the queue manager is stopping.
  if (rc != 0 && !zutIsStop(rc)) {
    const xcsRC event = kqiErrorEvent(context, c, h);
    if (zutIsStop(event)) rc = event;
  }
  if (rc == 0) rc = groupWarning;
  XTR_RETURN(rc);
}

// The part shared by every destination: it chooses a cluster target if one is still open, fills
// the defaults, builds the transmission form for a remote queue, lines up the header parts and
// calls the engine. A single put passes no distHeader. *engineReached tells the caller whether the
// engine was called at all.
xcsRC kqiPutToTarget(KernelCallerContext* context, KCON* connection, KHOB* target, u8* header,
                     KPMO* putParms, u32 bufferLength, const void* buffer, u32 internal,
                     u32 putFlags, u32 reportLength, u8* distHeader, u32 distLength,
                     bool* engineReached) {
  KCON* c = connection;
  KHOB* h = target;
  VKMD* md = kqiHeaderDesc(header);
  *engineReached = false;
  xcsRC rc = 0;
  // A dead-letter segment travels as a plain message: its dead-letter
  // header copied with an extension after it, the data behind the header.
  void* deadLetter = nullptr;
  VKMD groupFields{};
  if ((static_cast<u32>(md->MsgFlags) & kqiMF_SEGMENT) != 0 && sameFormat(md->Format, "VKDEAD  ")) {
    groupFields = *md;
    rc = kqiCreateDLHWithMDE(context, md, buffer, bufferLength, &deadLetter);
  }
  if (rc == 0 && h->ClusterDeferred != 0) {
    rc = kqiBralenSetResolvedQ(context, c, h, putParms->Options & kqiPMO_SYNCPOINT, md,
                               bufferLength, buffer);
    // To the application a missing cluster object means that no destination could be chosen, so
    // the code is translated; for a bound handle below the same code means that the object changed
    // since the open.
    if (rc == arcE_OBJECT_NOT_FOUND) rc = lrcE_NO_DESTINATIONS_AVAILABLE;
  } else if (rc == 0 && h->ClusterBound != 0) {
    // The cache must still know the queue manager, and its channel run.
    const KHOBLocal* hl = kqiHandleLocal(h);
    rfxCLUSTER_Q_MGR* qm = hl != nullptr ? hl->ClusterQMgrRecord : nullptr;
    char name[kqiNAME_LEN];
    memcpy(name, qm != nullptr ? qm->QMName : h->ClusterQMgrName, sizeof name);
    rc = kqiBralenCheckQmgr(context, c, name);
    if (rc == arcE_OBJECT_NOT_FOUND) rc = krcE_OBJECT_CHANGED;
    if (rc == 0 && qm != nullptr) {
      rc = (putParms->Options & kqiPMO_SYNCPOINT) != 0 ? kqiBralenAddQmgr(c, qm)
                                                       : kqiBralenStartChannel(context, c, qm);
    }
  }
  // Must come before the header is copied to the transmission area, so that the copy carries the
  // settled priority and persistence instead of -1 and 2.
  if (rc == 0) kqiSetPutDefaults(h, md);
  // A message for a transmission queue is put from a transmission area of
  // its own: the caller's header is given back by the tidy-up.
  alignas(8) u8 xmit[kqiXMIT_AREA];
  u8* sent = header;
  u32 headerLength = kqiMESSAGE_HEADER;
  VKMDE* extension = nullptr;
  if (rc == 0 && h->RemoteDestination != 0) {
    memcpy(xmit, header, kqiMESSAGE_HEADER);
    rc = kqiPrepareXmitMsg(context, c, h, xmit, putParms, &extension);
    sent = xmit;
    headerLength = kqiXMIT_AREA;
    if (rc == 0 && extension != nullptr && distHeader != nullptr) {
      // The distribution header comes first; the extension behind it
      // describes the data.
      VKDH* d = reinterpret_cast<VKDH*>(distHeader);
      VKMD* inner = reinterpret_cast<VKMD*>(kqiXmitHeader(xmit)->MsgDesc);
      // Each descriptor names what follows it, so inserting the distribution header shifts the
      // chain by one: the inner descriptor says VKHDIST, that header says VKHMDE, and the
      // extension takes over what the distribution header said of the data. The extension must be
      // filled first, because the lines after it overwrite the values it copies.
      extension->Encoding = d->Encoding;
      extension->CodedCharSetId = d->CodedCharSetId;
      memcpy(extension->Format, d->Format, sizeof extension->Format);
      d->Encoding = inner->Encoding;
      d->CodedCharSetId = inner->CodedCharSetId;
      memcpy(d->Format, "VKHMDE  ", 8);
      memcpy(inner->Format, "VKHDIST ", 8);
    }
  }
  if (rc == 0 && h->ClusterBound != 0) {
    // The message goes to the channel chosen; a single destination's
    // through the cluster's transmission queue.
    if (h->ListCount == 0 && xcsIsNullHQC(c->ClusterXmitQHandle)) rc = kqiOpenSysClusXQ(context, c);
    if (rc == 0) rc = kqiBralenSetCorrelId(h, md);
  }
  if (rc == 0) {
    const void* part = buffer;
    u32 partLength = bufferLength;
    const void* headerParts[2];
    u32 headerLengths[2];
    u32 parts = 0;
    // The parts must be in the order of the format chain, distribution header before extension,
    // because kqiPutMsgSegments follows that chain to find the extension. Two header parts and one
    // data part at most stay within the engine's limit of four.
    if (distHeader != nullptr) {
      headerParts[parts] = distHeader;
      headerLengths[parts++] = distLength;
    }
    if (extension != nullptr) {
      headerParts[parts] = extension;
      headerLengths[parts++] = sizeof(VKMDE);
    } else if (deadLetter != nullptr) {
      headerParts[parts] = deadLetter;
      headerLengths[parts++] = kqiDLH_WITH_MDE;
      // The copied dead-letter header replaces the one at the start of the caller's data, so the
      // data part begins behind it; otherwise it would be stored twice.
      part = static_cast<const u8*>(buffer) + sizeof(VKDLH);
      partLength = bufferLength - static_cast<u32>(sizeof(VKDLH));
    }
    *engineReached = true;
    rc = kqiPutMsgSegments(context, c, h, putFlags | (internal != 0 ? kqiPUT_INTERNAL : 0), sent,
                           headerLength, parts, headerParts, headerLengths, 1, &part, &partLength,
                           reportLength);
    // Called after a failed put as well, with the engine's code to judge by. A nonzero answer
    // replaces that code.
    const xcsRC after =
        kqiPostPutMsg(context, sent, c, h, md, putFlags, bufferLength, buffer, rc);
    if (after != 0) rc = after;
    if (h->RemoteDestination != 0) {
      const xcsRC tidied = kqiTidyUpXmitMsg(context, xmit, header, &extension);
      if (tidied != 0) rc = tidied;
    }
  }
  // The group fields the dead-letter segment gave up come back to the
  // caller's descriptor (the tidy-up frees an extension a failure left).
  if (deadLetter != nullptr) {
    memcpy(md->GroupId, groupFields.GroupId, sizeof md->GroupId);
    md->MsgSeqNumber = groupFields.MsgSeqNumber;
    md->Offset = groupFields.Offset;
    md->MsgFlags = groupFields.MsgFlags;
    md->OriginalLength = groupFields.OriginalLength;
    // Freed only now because headerParts pointed into this copy while the engine was storing the
    // message.
    xcsFreeMem(fn13::component, deadLetter);
  }
  if (extension != nullptr) kqiTidyUpXmitMsg(context, xmit, header, &extension);
  return rc;
}

XCS_API xcsRC kqiVerOptForPut(KernelCallerContext* context, KHOB* handle, KPMO* putParms,
                              VKMD* md, u32 putOne) {
  XTR_FUNCTION(fn13::kqiVerOptForPut);
  const u32 options = putParms->Options, open = handle->OpenOptions;
  // A put-one is not checked against open options. For an open handle the rights include one
  // another: set-all allows all four context options, pass-all allows pass-identity but not
  // set-identity, and set-identity allows pass-identity. The same bits are used in the open
  // options and the put options.
  if (putOne == 0) {
    if ((open & kqiOO_OUTPUT) == 0) XTR_RETURN(lrcE_NOT_OPEN_FOR_OUTPUT);
    if ((options & kqiPMO_PASS_IDENTITY) != 0 &&
        (open & (kqiPMO_PASS_IDENTITY | kqiPMO_PASS_ALL | kqiPMO_SET_IDENTITY | kqiPMO_SET_ALL)) == 0) {
      XTR_RETURN(lrcE_NOT_OPEN_FOR_PASS_IDENT);
    }
    if ((options & kqiPMO_SET_IDENTITY) != 0 &&
        (open & (kqiPMO_SET_IDENTITY | kqiPMO_SET_ALL)) == 0) {
      XTR_RETURN(lrcE_NOT_OPEN_FOR_SET_IDENT);
    }
    if ((options & kqiPMO_PASS_ALL) != 0 && (open & (kqiPMO_PASS_ALL | kqiPMO_SET_ALL)) == 0) {
      XTR_RETURN(lrcE_NOT_OPEN_FOR_PASS_ALL);
    }
    if ((options & kqiPMO_SET_ALL) != 0 && (open & kqiPMO_SET_ALL) == 0) {
      XTR_RETURN(lrcE_NOT_OPEN_FOR_SET_ALL);
    }
  }
  if ((options & kqiPMO_SYNCPOINT) != 0) {
    const xcsRC rc = apiSyncPointCheck(context);
    if (rc != 0) {
      // These codes go back as they are; any other failure is recorded here and becomes
      // krcE_UNEXPECTED_ERROR.
      if (rc == lrcE_SYNCPOINT_NOT_AVAILABLE || zutAlreadyReported(rc)) XTR_RETURN(rc);
      xcsPDCR(fn13::kqiVerOptForPut, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
  }
  if ((static_cast<u32>(md->Report) & kRemoteOnlyReports) != 0 && handle->RemoteDestination == 0) {
    XTR_RETURN(lrcE_REPORT_OPTIONS_ERROR);
  }
  XTR_RETURN(0);
}

// Prepares the caller's message header for the put: eye-catcher, put time, context, character set,
// reply-to names and a consistent set of group fields. It works in place, so the walk, the group
// rules and the engine all read the completed descriptor.
XCS_API xcsRC kqiInitForPutPutList(KernelCallerContext* context, u8* header, u32 putOne,
                                   KCON* connection, KHOB* handle, KPMO* putParms) {
  XTR_FUNCTION(fn13::kqiInitForPutPutList);
  VKMD* md = kqiHeaderDesc(header);
  memcpy(header + kqiHEADER_KQMH, "KQMH", 4);
  const u32 version = 1;
  memcpy(header + kqiHEADER_KQMH + 4, &version, sizeof version);
  xcsTIMEVALUE now{};
  xcsRC rc = xcsEstablishTime();
  if (rc == 0) rc = xcsInqEstablishedTime(&now);
  if (rc != 0) {
    if (zutAlreadyReported(rc)) XTR_RETURN(rc);
    xcsPDCR(fn13::kqiInitForPutPutList, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  // kqiPutMsgSegments copies these eight bytes into the queue's service timer when the message
  // arrives on an empty queue, so both halves must be filled before the engine is called.
  memcpy(header + kqiHEADER_PUT_TIME, &now.High, 4);
  memcpy(header + kqiHEADER_PUT_TIME + 4, &now.Low, 4);
  rc = kqiSetContext(connection, md, putParms->Options, putParms->Context);
  if (rc != 0) XTR_RETURN(rc);
  md->BackoutCount = 0;
  // Both values are replaced by the queue manager's character set. The header walk starts from
  // this field, so it has a real set to convert format names from.
  if (md->CodedCharSetId == 0 || md->CodedCharSetId == -2) {
    const LQH* qm = qmgrEntry();
    md->CodedCharSetId = qm != nullptr ? static_cast<VKLONG>(attr(qm, kqiQMA_CCSID)) : 0;
  }
  rc = kqiResolveReplyQ(context, md, handle, header, putOne);
  if (rc != 0) XTR_RETURN(rc);
  u32 flags = static_cast<u32>(md->MsgFlags);
  // A message that is not the last of its group must leave room for a successor: 999999999 is
  // refused here but accepted with the last-in-group flag. The unsigned cast makes a negative
  // number fail too.
  if ((flags & (kqiMF_IN_GROUP | kqiMF_LAST_IN_GROUP)) == kqiMF_IN_GROUP &&
      static_cast<u32>(md->MsgSeqNumber) >= kMaxSequence) {
    XTR_RETURN(lrcE_MSG_SEQ_NUMBER_ERROR);
  }
  // A report on a segment must say how long the original was: at least 1, or at least 0 for a last
  // segment. The default of -1 is refused in either case.
  if (md->MsgType == kReport && (flags & kqiMF_SEGMENT) != 0 &&
      md->OriginalLength < ((flags & kqiMF_LAST_SEGMENT) != 0 ? 0 : 1)) {
    XTR_RETURN(lrcE_ORIGINAL_LENGTH_ERROR);
  }
  if ((flags & kqiMF_GROUP_AND_SEGMENT) != 0) {
    // "Last" implies membership, so later code may test the plain bit alone. Example: with only
    // the last-segment flag given, the segment flag is added, the sequence number is reset to 1
    // and the caller's offset is kept.
    if ((flags & kqiMF_LAST_IN_GROUP) != 0) flags |= kqiMF_IN_GROUP;
    if ((flags & kqiMF_LAST_SEGMENT) != 0) flags |= kqiMF_SEGMENT;
    md->MsgFlags = static_cast<VKLONG>(flags);
    if ((flags & kqiMF_IN_GROUP) == 0) md->MsgSeqNumber = 1;
    if ((flags & kqiMF_SEGMENT) == 0) md->Offset = 0;
  } else {
    memset(md->GroupId, 0, sizeof md->GroupId);
    md->MsgSeqNumber = 1;
    md->Offset = 0;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiResolveReplyQ(KernelCallerContext* context, VKMD* md, KHOB* handle, u8*,
                               u32 putOne) {
  XTR_FUNCTION(fn13::kqiResolveReplyQ);
  KHOB* h = handle;
  // A handle remembers the names last given and what they resolved to, so a run of puts with the
  // same reply-to names avoids looking up the object each time.
  if (kqiSameName(md->ReplyToQMgr, h->ReplyQMgrGiven) && kqiSameName(md->ReplyToQ, h->ReplyQGiven)) {
    memcpy(md->ReplyToQMgr, h->LocalQMgrName, kqiNAME_LEN);
    memcpy(md->ReplyToQ, h->ReplyQResolved, kqiNAME_LEN);
    XTR_RETURN(0);
  }
  // The given names are saved before the resolution below writes over them in the descriptor;
  // saved afterwards, they would not match what the application passes next time.
  if (putOne == 0) {
    memcpy(h->ReplyQMgrGiven, md->ReplyToQMgr, kqiNAME_LEN);
    memcpy(h->ReplyQGiven, md->ReplyToQ, kqiNAME_LEN);
  }
  xcsRC rc = 0;
  // A reply-to queue manager that is given is taken as it stands. Only with a blank one is the
  // queue looked up as a remote definition: a definition that points to queue X on QM2 makes the
  // descriptor say X and QM2.
  if (md->ReplyToQMgr[0] == ' ') {
    if (md->ReplyToQ[0] == ' ') {
      memcpy(md->ReplyToQMgr, labpSessionAnchor->QMgrName, kqiNAME_LEN);
    } else {
      u8 attributes[aocATTR_MAX];
      QHandle entry{};
      rc = apiEnquireObject(context, md->ReplyToQ, aocTYPE_REMOTE_QUEUE, attributes, &entry,
                            apiLOCK_ENTRY);
      if (rc == 0) {
        // The attributes were copied out, so the lock is given back at once.
        apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
        memcpy(md->ReplyToQMgr, attributes + kqiQA_RQMNAME, kqiNAME_LEN);
        memcpy(md->ReplyToQ, attributes + kqiQA_RNAME, kqiNAME_LEN);
      } else if (rc == arcE_OBJECT_NOT_FOUND) {
        // Not a failure: without a remote definition the name is taken as a queue of this queue
        // manager, whose name is filled in.
        memcpy(md->ReplyToQMgr, labpSessionAnchor->QMgrName, kqiNAME_LEN);
        rc = 0;
      } else if (rc == arcW_OBJECT_WOUNDED) {
        // A wounded object comes back with its entry locked, so it must be unlocked on this path
        // too.
        apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
        rc = arcE_OBJECT_DAMAGED;
      }
    }
  }
  if (putOne == 0 && rc != arcE_OBJECT_DAMAGED) {
    memcpy(h->LocalQMgrName, md->ReplyToQMgr, kqiNAME_LEN);
    memcpy(h->ReplyQResolved, md->ReplyToQ, kqiNAME_LEN);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiVerMsgForPutPutList(KHOB* handle, u32 bufferLength, const void* buffer,
                                     VKMD* md, u32* longest) {
  XTR_FUNCTION(fn13::kqiVerMsgForPutPutList);
  const u8* start = static_cast<const u8*>(buffer);
  Walk w{};
  w.Data = start;
  // With no buffer nothing remains to read, whatever length the caller gave, so the walk is
  // skipped.
  w.Left = start == nullptr ? 0 : bufferLength;
  memcpy(w.Format, md->Format, 8);
  w.Encoding = md->Encoding;
  w.Ccsid = md->CodedCharSetId;
  const bool report = md->MsgType == kReport;
  const u32 flags = static_cast<u32>(md->MsgFlags);
  xcsRC rc = 0;
  // An empty message holds no header, whatever its Format says.
  if (md->Version == 2 && w.Left > 0) {
    // Goes round once for each header. It ends at a format that is no header, at a header that
    // nothing can follow, or at the first failed check.
    for (bool more = true; more && rc == 0;) {
      xcsRC step = 0;
      const u8* at = w.Data;
      if (sameFormat(w.Format, "VKADMIN ") || sameFormat(w.Format, "VKEVENT ") ||
          sameFormat(w.Format, "VKPCF   ")) {
        // Only segments are checked. Either way the walk ends here, as command data names no next
        // format.
        if ((flags & kqiMF_SEGMENT) != 0) step = checkPcf(w, md);
        more = false;
      } else if (const HeaderRule* r = headerRule(w.Format); r != nullptr) {
        u32 length = 0;
        step = checkHeader(w, *r, &length);
        // The eye-catcher can be compared only when the header is in this process's own
        // characters; in another set the same letters may have other byte values. 0 and -2 are
        // treated as the process's own.
        if (step == 0 && sameFormat(w.Format, "VKHMDE  ") && memcmp(at, "MDE ", 4) != 0 &&
            (w.Ccsid == 0 || w.Ccsid == -2 || w.Ccsid == kqiOwnCcsid())) {
          step = lrcE_MDE_ERROR;
        }
        if (step == 0) {
          if (sameFormat(w.Format, "VKHDIST ")) {
            w.Dist = at;
            w.DistLeft = w.Left;
          }
          if (sameFormat(w.Format, "VKHMDE  ")) w.Extension = at;
          if (sameFormat(w.Format, "VKHREF  ")) w.Reference = at;
          w.passed(length);
          more = nextFormat(w, at);
        }
      } else if (sameFormat(w.Format, "VKDEAD  ")) {
        // The length test comes first so that the version at 4 and the field at 112 are known to
        // lie inside the buffer. A version 1 header needs all 172 bytes; another version may be
        // shorter, hence the min when it is passed.
        if (w.Left < 124 || (w.at(at, 4) == 1 && w.Left < 172) || w.at(at, 112) == 0) {
          step = lrcE_DLH_ERROR;
        } else {
          w.passed(std::min<u32>(172, w.Left));
        }
        more = false;
      } else if (sameFormat(w.Format, "VKTRIG  ")) {
        const i32 version = w.Left >= 8 ? w.at(at, 4) : 0;
        // Version 1 needs 684 bytes, any other version 732. Example: 700 bytes pass as version 1
        // but give lrcE_TMC_ERROR as version 2; with fewer than 8 bytes the version cannot be read
        // and the answer is lrcE_TM_ERROR.
        const u32 need = version == 1 ? 684 : 732;
        if (w.Left < 8 || w.Left < need) {
          step = w.Left >= 8 && version != 1 ? lrcE_TMC_ERROR : lrcE_TM_ERROR;
        } else {
          w.passed(need);
        }
        more = false;
      } else if (sameFormat(w.Format, "VKXMIT  ")) {
        if (w.Left < kqiXMIT_HEADER) {
          step = lrcE_XQH_ERROR;
        } else {
          w.Xmit = at;
          // The descriptor inside the transmission header says what follows.
          const u8* inner = at + 104;
          // Both are read before w.Encoding is replaced, since the inner descriptor is in the byte
          // order of the transmission header. more stays true, so headers inside the transmitted
          // message are walked as well.
          const i32 encoding = w.at(inner, 24), ccsid = w.at(inner, 28);
          memcpy(w.Format, inner + 32, 8);
          w.Encoding = encoding;
          w.Ccsid = ccsid;
          w.passed(kqiXMIT_HEADER);
        }
      } else {
        more = false;
      }
      if (step != 0) {
        // A report may quote the original message's data cut short, so a header that fails its
        // check just ends the walk and the put goes on.
        if (report) {
          more = false;
        } else {
          rc = step;
        }
      }
    }
    if (rc == 0 && w.Dist != nullptr) rc = checkDistHeader(w);
    if (rc == 0 && w.Extension != nullptr && w.at(w.Extension, 16) == 0) rc = lrcE_MDE_ERROR;
    if (rc == 0 && w.Xmit != nullptr && (memcmp(w.Xmit, "XQH ", 4) != 0 || w.at(w.Xmit, 4) != 1)) {
      rc = lrcE_XQH_ERROR;
    }
    if (rc == 0 && w.Reference != nullptr && w.at(w.Reference, 16) == 0) rc = lrcE_RMH_ERROR;
    if (report) rc = 0;
  }
  if (rc == 0 && (flags & (kqiMF_SEGMENT | kqiMF_LAST_SEGMENT)) == kqiMF_SEGMENT && !report) {
    // A distribution header that fills the whole buffer leaves no data for the segment, which
    // counts the same as a length of zero.
    const bool onlyDist = w.Dist == start && start != nullptr &&
                          static_cast<std::int64_t>(bufferLength) <= w.at(w.Dist, 8);
    if (bufferLength == 0 || static_cast<i32>(bufferLength) <= 0 || onlyDist) {
      rc = lrcE_SEGMENT_LENGTH_ZERO;
    } else if (static_cast<std::int64_t>(w.Left) + md->Offset > kMaxSequence) {
      rc = lrcE_OFFSET_ERROR;
    }
  }
  if (rc == 0 && (flags & kXmitOnlyFlags) != 0) {
    const LQH* q = kqiDefaultsQueue(handle);
    if (q == nullptr || attr(q, kqiQA_USAGE) != 1) rc = lrcE_MSG_FLAGS_ERROR;
  }
  // Set on failure too, and never larger than the message itself. kqiPutIt measures a message that
  // may be segmented by this value.
  if (longest != nullptr) *longest = std::min(bufferLength, w.Longest);
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiVerDestForPutList(KCON* connection, KHOB* handle, VKMD* md, u32 length,
                                   u32 options) {
  XTR_FUNCTION(fn13::kqiVerDestForPutList);
  KHOB* h = handle;
  // The path is filled from the front, so the first unused element ends it. Each entry must be as
  // it was when the handle recorded it: a different change number means that the names have to be
  // resolved again.
  for (const KQPE& element : h->QueuePath) {
    if (element.InUse == 0) break;
    const LQH* e = zslBlock<LQH>(element.QueueEntry);
    if (e == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
    if (element.ChangeNumberSeen != e->LiveQ.ChangeNumber) XTR_RETURN(krcE_OBJECT_CHANGED);
    if (e->LiveQ.QueueDeleted != 0) XTR_RETURN(krcE_Q_DELETED);
    // Not every entry on the path is a queue, and the put attribute is read only from those that
    // are. The list flag remembers that an inhibit event is still owed for this destination.
    if ((e->ObjType & kqiTYPE_CLASS_MASK) == kqiTYPE_QUEUE && attr(e, kqiQA_PUT) == 1) {
      h->ListFlags |= kqiLIST_INHIBIT_DUE;
      XTR_RETURN(lrcE_PUT_INHIBITED);
    }
  }
  const LQH* q = resolvedQueue(h);
  xcsRC rc = 0;
  if (q != nullptr && kqiPutPersistence(h, md) == 1 &&
      attr(q, kqiQA_DEFTYPE) == kqiDEFTYPE_TEMPORARY) {
    rc = lrcE_PERSISTENT_NOT_ALLOWED;
  }
  if (q != nullptr) h->QueueMaxMsgLength = attr(q, kqiQA_MAXMSGL);
  std::int64_t size = length;
  if (h->RemoteDestination != 0) size += md->MsgFlags != 0 ? 500 : kqiXMIT_HEADER;
  // A size error replaces a persistence error found above, so a message that breaks both rules is
  // reported as too big.
  if (size > static_cast<i32>(h->QueueMaxMsgLength)) {
    rc = lrcE_MSG_TOO_BIG_FOR_Q;
  } else if (size > static_cast<i32>(connection->QMgrMaxMsgLength)) {
    rc = lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  }
  if (rc == 0) rc = kqiValidatePutGroupSegInfo(h, options, md);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The engine and what follows it.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiPutMsgSegments(KernelCallerContext* context, KCON* connection, KHOB* target,
                                u32 putFlags, u8* header, u32 headerLength, u32 headerParts,
                                const void* const* headerAddresses, const u32* headerLengths,
                                u32 dataParts, const void* const* dataAddresses,
                                const u32* dataLengths, u32 reportLength) {
  XTR_FUNCTION(fn13::kqiPutMsgSegments);
  KHOB* h = target;
  const bool remote = h->RemoteDestination != 0 && headerLength > kqiMESSAGE_HEADER;
  // In a transmission message the caller's descriptor lies inside the transmission header, 104
  // bytes into it and behind the kernel's own message header.
  VKMD* md = remote ? reinterpret_cast<VKMD*>(header + kqiMESSAGE_HEADER + 104)
                    : kqiHeaderDesc(header);
  // The descriptor extension among the header parts, found by the chain of
  // formats; its MsgFlags govern a transmission message.
  VKMDE* extension = nullptr;
  const char* format = md->Format;
  // Example with a distribution header first: the descriptor says VKHDIST, so part 0 does not
  // match; its next format at 20 says VKHMDE, so part 1 is the extension. A part too short to hold
  // a next format yields blanks, which match nothing.
  for (u32 i = 0; remote && i < headerParts; ++i) {
    if (sameFormat(format, "VKHMDE  ") && headerLengths[i] >= sizeof(VKMDE)) {
      extension = static_cast<VKMDE*>(const_cast<void*>(headerAddresses[i]));
      break;
    }
    format = headerLengths[i] >= 28 ? static_cast<const char*>(headerAddresses[i]) + 20 : "        ";
  }
  u32 dataBytes = 0;
  for (u32 i = 0; i < dataParts; ++i) dataBytes += dataLengths[i];
  LQH* e = resolvedQueue(h);
  const u32 parts = headerParts + dataParts;
  if (e == nullptr || parts > 4) {
    xcsPDCR(fn13::kqiPutMsgSegments, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(parts), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const bool inUow = (putFlags & kqiPUT_NO_SYNCPOINT) == 0;
  xcsRC rc = 0;
  if (inUow) {
    // From here on no path may return early: the operation is closed only by atmCompleteOp at the
    // end, so every later failure is carried there in rc.
    rc = atmStartOp(context);
    if (rc != 0) XTR_RETURN(rc);
  }
  // A message that may be segmented and is longer than the queue or the
  // queue manager takes is split (ktlkseg).
  const u32 flags = static_cast<u32>(remote ? (extension != nullptr ? extension->MsgFlags : 0)
                                            : md->MsgFlags);
  std::uint64_t headerBytes = headerLength - kqiMESSAGE_HEADER;
  for (u32 i = 0; i < headerParts; ++i) headerBytes += headerLengths[i];
  KqiSplit split{};
  // Splitting needs the data in one piece, as kqiSplitStore is given one address. Example with a
  // limit of 4000 and 40 bytes of headers: 3970 bytes of data make 4010 and are split, while 3960
  // fit exactly and are stored whole.
  if ((flags & kqiMF_SEGMENTATION_ALLOWED) != 0 && dataBytes >= 17 && dataParts == 1 &&
      headerBytes + dataBytes > kqiSplitLimit(connection, e)) {
    rc = kqiSplitBegin(context, connection, e, md, &putFlags, header, headerLength,
                       static_cast<u32>(headerBytes), headerParts, headerAddresses, headerLengths,
                       dataBytes, &split);
  } else if (md->MsgType != kReport) {
    // A segment records its own data length and any other message -1. Reports are left out because
    // theirs tells of the message reported on. In a transmission message the field is in the
    // extension, if there is one.
    if (!remote) {
      md->OriginalLength = (static_cast<u32>(md->MsgFlags) & kqiMF_SEGMENT) != 0
                               ? static_cast<VKLONG>(dataBytes)
                               : -1;
    } else if (extension != nullptr) {
      extension->OriginalLength = (static_cast<u32>(extension->MsgFlags) & kqiMF_SEGMENT) != 0
                                      ? static_cast<VKLONG>(dataBytes)
                                      : -1;
    }
  }
  const HSHMEMB q = h->ResolvedQueueEntry;
  bool locked = false;
  if (rc == 0) {
    rc = apiLockQHandle(context, q, apiLOCK_ENTRY);
    locked = rc == 0;
    // The wounded answer still holds the lock, so it is released here; locked is already false,
    // which keeps the code below from unlocking a second time.
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, q, apiLOCK_ENTRY);
      rc = arcE_OBJECT_DAMAGED;
    }
  }
  const bool events = attr(e, kqiQA_QDPMAXEV) != 0 || attr(e, kqiQA_QDPHIEV) != 0 ||
                      attr(e, kqiQA_QSVCIEV) != 0;
  if (rc == 0 && e->LiveQ.QueueDeleted != 0) rc = krcE_Q_DELETED;
  // Checked under the entry lock, so that no other put can take the last place between this test
  // and the store.
  if (rc == 0 && static_cast<i32>(attr(e, kqiQA_CURDEPTH)) >=
                     static_cast<i32>(attr(e, kqiQA_MAXDEPTH))) {
    if (events) kqiSetPerformanceEvent(context, connection, h, e, 2, lrcE_Q_FULL);
    rc = lrcE_Q_FULL;
  }
  u32 messages = 1;
  if (rc == 0) {
    // Read before the store, which changes the depth; afterwards it could not be told whether the
    // queue had been empty.
    const u32 depthBefore = attr(e, kqiQA_CURDEPTH);
    if (split.Active) {
      rc = kqiSplitStore(context, connection, h, putFlags, header, headerLength, headerParts,
                         headerAddresses, headerLengths, dataAddresses[0], dataBytes,
                         reportLength, md, extension, &split);
      if (rc == 0) rc = split.Warning;
      messages = split.Stored;
    } else {
      const void* addresses[4];
      u32 lengths[4];
      for (u32 i = 0; i < headerParts; ++i) {
        addresses[i] = headerAddresses[i];
        lengths[i] = headerLengths[i];
      }
      for (u32 i = 0; i < dataParts; ++i) {
        addresses[headerParts + i] = dataAddresses[i];
        lengths[headerParts + i] = dataLengths[i];
      }
      rc = kqiHandOrStore(context, q, putFlags, header, headerLength, parts, addresses, lengths,
                          reportLength);
    }
    if ((rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) && depthBefore == 0) {
      // The service interval is measured from the moment the queue stops being empty, so the timer
      // starts at this message's put time.
      memcpy(e->LiveQ.ServiceTimerStart, header + kqiHEADER_PUT_TIME, 8);
    }
    const LQH* qm = qmgrEntry();
    if (qm != nullptr && attr(qm, kqiQMA_PERFMEV) != 0 && events) {
      kqiSetPerformanceEvent(context, connection, h, e, 2, rc);
    }
  }
  if (locked && (rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) && attr(e, kqiQA_TRIGGER) != 0) {
    // kqiTriggerOnPut takes over the entry lock: no unlock follows on this path, so it must
    // release it. The other branch unlocks here.
    kqiTriggerOnPut(context, connection, e, static_cast<u32>(md->Priority), putFlags, messages);
  } else if (locked) {
    apiUnlockQHandle(context, q, apiLOCK_ENTRY);
  }
  if (split.Active) rc = kqiSplitEnd(context, connection, rc, &split);
  if (rc != 0 && rc != lrcW_PRIORITY_EXCEEDS_MAXIMUM) {
    bool passes = false;
    for (const xcsRC p : kEnginePasses) passes = passes || rc == p;
    if (!passes) {
      xcsPDCR(fn13::kqiPutMsgSegments, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (inUow) {
    const xcsRC done = atmCompleteOp(context);
    // If the operation cannot be completed, a put that seemed good did not last and is reported as
    // backed out. An earlier error is kept, as it says more about the cause.
    if (done != 0 && !xcsRCErrorOrSevere(rc)) rc = lrcE_BACKED_OUT;
  }
  XTR_RETURN(rc);
}

xcsRC kqiHandOrStore(KernelCallerContext* context, HSHMEMB queue, u32 putFlags, u8* header,
                     u32 headerLength, u32 parts, const void* const* addresses,
                     const u32* lengths, u32 reportLength) {
  // The queue manager ending under the store: its locks answer xecSTOP.
  if (XCS_FAULT("kqiHandOrStore.ending") == XCS_FAULT_FAIL) return xecSTOP;
  u32 delivered = 0;
  // A waiting getter is tried first, and the message is stored only if none took it. An error here
  // also prevents the store, so the message cannot be both handed over and put on the queue.
  xcsRC rc = kqiTickleEarly(context, queue, putFlags, headerLength, header, parts, addresses,
                            lengths, reportLength, &delivered);
  if (rc == 0 && delivered == 0) {
    rc = apiPutMessage(context, queue, putFlags, header, headerLength, parts, addresses, lengths,
                       reportLength);
  }
  return rc;
}

XCS_API xcsRC kqiPostPutMsg(KernelCallerContext* context, u8* header, KCON* connection,
                            KHOB* target, VKMD* md, u32 putFlags, u32 bufferLength,
                            const void* buffer, xcsRC result) {
  XTR_FUNCTION(fn13::kqiPostPutMsg);
  // The descriptor as sent, which for a remote destination is the one in the transmission area; md
  // remains the caller's. Arrival reports follow the first, so they are sent where the message was
  // stored under its own report options.
  const VKMD* own = kqiHeaderDesc(header);
  xcsRC rc = 0;
  const bool put = result == 0 || result == lrcW_PRIORITY_EXCEEDS_MAXIMUM;
  // Sent only for a message that was put. Dead-letter messages get none here, nor do destinations
  // of a list under syncpoint.
  if (put && (static_cast<u32>(own->Report) & kConfirmOnArrival) != 0 &&
      !sameFormat(md->Format, "VKDEAD  ") &&
      !(target->ListCount > 0 && (putFlags & kqiPUT_SYNCPOINT) != 0)) {
    const u8* data = static_cast<const u8*>(buffer);
    u32 length = bufferLength;
    if (bufferLength > 427 && sameFormat(md->Format, "VKXMIT  ")) {
      // The report quotes the message being transmitted, so the transmission header in front of it
      // is skipped.
      data += kqiXMIT_HEADER;
      length -= kqiXMIT_HEADER;
    }
    u32 reportLength = 0;
    alignas(8) u8 report[kqiMESSAGE_HEADER] = {};
    // Failing to build the report does not fail the put: the message is already stored, and the
    // code is dropped.
    if (kqiQueryReportLen(context, connection, md, length, kqiRO_ARRIVAL_ANY, data,
                          &reportLength) == 0 &&
        kqiSetReportMD(connection, context, kqiHeaderDesc(header), kqiHeaderDesc(report), 1) == 0) {
      kqiPut1Report(context, connection, target, md->ReplyToQ, md->ReplyToQMgr, report, putFlags,
                    1, reportLength, data, 1);
    }
  }
  // Raised only over a result of 0, because kqiPutToTarget lets a nonzero return replace the put's
  // own code; otherwise this warning would hide the one about priority.
  if (result == 0 && (static_cast<u32>(md->Report) & kUnknownReports) != 0) {
    rc = lrcW_UNKNOWN_REPORT_OPTION;
  }
  kqiPerformanceEvent(context, connection, target, 2);
  XTR_RETURN(rc);
}
