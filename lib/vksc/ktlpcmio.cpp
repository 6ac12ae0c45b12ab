// The inquiries of the queue manager (command 2), of process definitions
// (7) and of namelists (36).  The queue manager answers with one data
// response; processes and namelists with one per object whose name
// matches a name or a generic name (expanded by the connection's object
// list), each sent as soon as it is built, the one of the list's last
// name marked as last.  When that name gives no data response the command
// fails, so that its caller closes it.
//
// A namelist's names come back packed: only the NAMCOUNT names in use,
// the later values right behind them.  The count is the queue manager's
// and is checked against the 256 names the area holds before it is used.
#include <cstring>

#include "pcminq.h"

namespace pcm {

namespace {

PcfHeader* replyHeader(PcmContext* ctx) { return static_cast<PcfHeader*>(ctx->pReplyBuffer); }

// The bytes of a response that holds every attribute of a table.
i64 responseBytes(const i32* ids, const i32* lengths, i32 count) {
  i64 n = VKCFH_LENGTH;
  for (i32 i = 0; i < count; ++i) {
    n += ids[i] == VKP_NAMES ? 24 + roundUp4(lengths[i]) : ids[i] > 2000 ? 20 + roundUp4(lengths[i]) : 16;
  }
  return n;
}

// Header of a data response in the reply buffer.
void dataHeader(PcmContext* ctx, i32 command, i32 control, const Warning& warning) {
  PcfHeader* h = replyHeader(ctx);
  *h = responseHeader(ctx, control, warning.CompCode, warning.Reason);
  h->Command = command;
}

// Appends the attributes asked for and sends the response when the
// context's command is the inquiry's own; false when the put failed (its
// reason answered).
bool buildAndSend(PcmContext* ctx, i32 command, i32 count, const i32* ids, const i32* lengths,
                  i32 selectorCount, const i32* selectors, const void* data) {
  i32 length = VKCFH_LENGTH, added = 0;
  pcmBuildMsgParms(count, ids, lengths, selectorCount, selectors, command, data, &added, &length,
                   static_cast<u8*>(ctx->pReplyBuffer) + VKCFH_LENGTH);
  replyHeader(ctx)->ParameterCount = added;
  if (ctx->Command != command) return true;
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, length, ctx->pReplyBuffer, &cc, &rc);
  if (cc == VKCC_OK) return true;
  errorResponse(ctx, rc);
  return false;
}

// ---------------------------------------------------------------------------
// The queue manager.
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Processes and namelists.
// ---------------------------------------------------------------------------

constexpr i32 kMaxNames = 256;
constexpr i32 kNamelistArea = 12432;    // the attribute area ahead of the names
constexpr i32 kNamelistChars = 12420;   // character values at full length
constexpr i32 kNamelistPacked = 132;    // the character values but the names

struct Kind {
  u16 Function;
  i32 Command;
  i32 NameId;
  i32 ListId;
  const char* ListName;
  i32 LosType;
  const i32* Ids;
  const i32* Lengths;
  i32 Count;
  i32 CharBytes;
};

constexpr i32 kProcessIds[] = {2011, 2001, 2021, 2007, 2012, 2027, 2028, 1};
constexpr i32 kProcessLengths[] = {64, 256, 128, 128, 48, 12, 8, 4};
constexpr i32 kNamelistIds[] = {2009, 2020, 2027, 2028, 2010, 19};
constexpr i32 kNamelistLengths[] = {64, kMaxNames * kNameLength, 12, 8, 48, 4};

constexpr Kind kProcess = {fn19::pcmInquireProcess, VKCMD_INQUIRE_PROCESS, VKP_PROCESS,
                           VKP_PROCESS_ATTRS, "pcmInquireProcessNames", lpiOT_PROCESS,
                           kProcessIds, kProcessLengths, 8, 644};
constexpr Kind kNamelist = {fn19::pcmInquireNamelist, VKCMD_INQUIRE_NAMELIST, VKP_NAMELIST,
                            VKP_NAMELIST_ATTRS, "pcmInquireNamelistNames", lpiOT_NAMELIST,
                            kNamelistIds, kNamelistLengths, 6, kNamelistChars};

constexpr u32 kProbeCount = 6, kProbeBuffer = 7, kProbeListCount = 11;

i32 inquireObjects(PcmContext* ctx, i32 length, PcfHeader* msg, i32* compCode, i32* reason,
                   const Kind& kind) {
  commandFailed(compCode, reason);
  const bool namelist = kind.LosType == lpiOT_NAMELIST;
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  char name[kNameLength];
  u32 probe = 0;
  bool failed = false;
  if (!parameterCountWithin(ctx, msg, 1, 2)) return 1;
  if (ctx->BufferLength < responseBytes(kind.Ids, kind.Lengths, kind.Count)) {
    unexpected(ctx, kind.Function, kProbeBuffer, static_cast<u32>(ctx->BufferLength));
    return 1;
  }
  if (!unpackObjectName(ctx, kind.Function, kind.NameId, &remaining, &parm, name, &probe)) {
    if (probe != 0) {
      errorIdentifierResponse(ctx, kind.Function, probe);
    }
    return 1;
  }
  i32 selectorCount = kind.Count;
  const i32* selectors = kind.Ids;
  i32 own[kMaxNames + 2] = {};
  bool generic = false;
  if (msg->ParameterCount == 2) {
    i32 n = 0, cc = 0, rc = 0;
    const i32* values = nullptr;
    pcmUnpackIntList(ctx, &remaining, &parm, VKP_ALL, kind.ListId, kind.Count, kind.Ids, &n,
                     &values, &cc, &rc);
    if (cc != VKCC_OK) return 1;
    if (values != kind.Ids) {
      // At most the table's ids, each once: the list fits.
      memcpy(own, values, sizeof(i32) * static_cast<size_t>(n));
      own[n] = kind.NameId;
      selectors = own;
      selectorCount = n + 1;
    }
    generic = genericName(name);
  }
  if (!readToTheEnd(ctx, remaining)) return 1;

  Warning warning;
  ObjectList list;
  if (!list.build(ctx, kind.Function, kind.ListName, kind.LosType, name, true, &warning,
                  namelist ? kNamelistArea : 0)) {
    list.remove(ctx, false);
    return 1;
  }
  if (list.count() == 0) {
    list.remove(ctx, false);
    notFoundResponse(ctx, name);
    return 1;
  }
  replyHeader(ctx)->Control = VKCFC_NOT_LAST;
  bool gone = false;
  i64 handled = 0;
  alignas(4) u8 processArea[644 + 4];
  u8* area = namelist ? list.area() : processArea;
  for (i64 i = 0; i < list.count() && !gone && !failed; ++i) {
    const bool last = i + 1 == list.count();
    LOS los = objectSelector(kind.LosType, list.name(i));
    if (!setRequester(ctx, &los)) {
      failed = true;
      break;
    }
    VKLONG cc = 0, rc = 0;
    pcmVerbs.Inq1(ctx->Hconn, &los, kind.Count, kind.Ids, 1,
                  reinterpret_cast<VKLONG*>(area + kind.CharBytes), kind.CharBytes,
                  reinterpret_cast<VKCHAR*>(area), &cc, &rc);
    if (cc == VKCC_FAILED) {
      if (generic && rc == VKRC_UNKNOWN_OBJECT_NAME) continue;  // it went away
      ++handled;
      if (rc == VKRC_OBJECT_DAMAGED) {
        i32 putReason = 0, second = 0;
        pcmSendNonDataReplyMsgString(ctx, VKCC_FAILED, rc, kind.NameId, kNameLength,
                                     list.name(i), VKCFC_NOT_LAST, &putReason, &second);
      } else {
        errorResponse(ctx, rc);
        gone = queueManagerGone(rc);
      }
      replyHeader(ctx)->Control = VKCFC_NOT_LAST;
      continue;
    }
    warning.note(cc, rc);
    ++handled;
    i32 lengths[8];
    memcpy(lengths, kind.Lengths, sizeof(i32) * static_cast<size_t>(kind.Count));
    if (namelist) {
      // Names in use only, the later values packed behind them; the count
      // goes where the response reads it, behind the packed values.
      i32 names = 0;
      memcpy(&names, area + kNamelistChars, 4);
      if (names < 0 || names > kMaxNames) {
        xcsPDCR(fn19::component, kind.Function, kProbeCount, 0,
                xcsMakeInserts(static_cast<u32>(names)), nullptr, 0);
        probe = kProbeCount;
        break;
      }
      lengths[1] = names * kNameLength;
      memcpy(area + kNamelistPacked + names * kNameLength, &names, 4);
    }
    dataHeader(ctx, ctx->Command, last ? VKCFC_LAST : VKCFC_NOT_LAST, warning);
    if (!buildAndSend(ctx, kind.Command, kind.Count, kind.Ids, lengths, selectorCount, selectors,
                      area)) {
      failed = true;
      replyHeader(ctx)->Control = VKCFC_NOT_LAST;
      break;
    }
    ++ctx->ReplySeqNumber;
  }
  if (!gone && !failed && probe == 0 && generic && handled == 0) notFoundResponse(ctx, name);
  list.remove(ctx, gone);
  if (probe != 0) {
    errorIdentifierResponse(ctx, kind.Function, probe);
    return 1;
  }
  if (replyHeader(ctx)->Control == VKCFC_NOT_LAST) return 1;
  *compCode = warning.CompCode;
  *reason = warning.Reason;
  return 1;
}

}  // namespace

bool inquireQueueManagerAttributes(PcmContext* ctx, u8* data, VKLONG* cc, VKLONG* rc) {
  LOS los = objectSelector(lpiOT_Q_MGR, " ");  // the connected queue manager
  if (!setRequester(ctx, &los)) return false;
  pcmVerbs.Inq1(ctx->Hconn, &los, kQmgrCount, kQmgrIds, kQmgrInts,
                reinterpret_cast<VKLONG*>(data + kQmgrChars), kQmgrChars,
                reinterpret_cast<VKCHAR*>(data), cc, rc);
  if (*cc == VKCC_FAILED) {
    errorResponse(ctx, *rc);
    return false;
  }
  return true;
}

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY int32_t pcmInquireQueueManager(PcmContext* ctx, int32_t length,
                                                     PcfHeader* msg, int32_t* compCode,
                                                     int32_t* reason) {
  XTR_FUNCTION(fn19::pcmInquireQueueManager);
  commandFailed(compCode, reason);
  if (!parameterCountWithin(ctx, msg, 0, 1)) XTR_RETURN(1);
  if (ctx->BufferLength < responseBytes(kQmgrIds, kQmgrLengths, kQmgrCount)) {
    unexpected(ctx, fn19::pcmInquireQueueManager, kProbeBuffer,
               static_cast<u32>(ctx->BufferLength));
    XTR_RETURN(1);
  }
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  i32 selectorCount = kQmgrCount;
  const i32* selectors = kQmgrIds;
  i32 own[kQmgrCount + 1] = {};
  if (msg->ParameterCount == 1) {
    i32 n = 0, cc = 0, rc = 0;
    const i32* values = nullptr;
    pcmUnpackIntList(ctx, &remaining, &parm, VKP_ALL, VKP_QMGR_ATTRS, kQmgrCount, kQmgrIds, &n,
                     &values, &cc, &rc);
    if (cc != VKCC_OK) XTR_RETURN(1);
    if (values != kQmgrIds) {
      memcpy(own, values, sizeof(i32) * static_cast<size_t>(n));
      own[n] = VKP_QMNAME;
      selectors = own;
      selectorCount = n + 1;
    }
  }
  if (!readToTheEnd(ctx, remaining)) XTR_RETURN(1);

  alignas(4) u8 data[kQmgrChars + 4 * kQmgrInts];
  VKLONG cc = 0, rc = 0;
  if (!inquireQueueManagerAttributes(ctx, data, &cc, &rc)) XTR_RETURN(1);
  Warning warning;
  warning.note(cc, rc);
  // A repository command being prepared in the reply buffer keeps its code.
  const i32 held = replyHeader(ctx)->Command;
  const bool repository = held == 1011 || held == 1012;
  dataHeader(ctx, repository ? held : ctx->Command, VKCFC_LAST, warning);
  if (!buildAndSend(ctx, VKCMD_INQUIRE_Q_MGR, kQmgrCount, kQmgrIds, kQmgrLengths, selectorCount,
                    selectors, data)) {
    XTR_RETURN(1);
  }
  *compCode = warning.CompCode;
  *reason = warning.Reason;
  XTR_RETURN(1);
}

PCM_PROCESSOR(pcmInquireProcess, inquireObjects(ctx, length, msg, compCode, reason, kProcess))
PCM_PROCESSOR(pcmInquireNamelist, inquireObjects(ctx, length, msg, compCode, reason, kNamelist))
