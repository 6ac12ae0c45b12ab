// The name lists: the names of the queues (optionally of one type), the
// process definitions, the namelists and the channel definitions (optionally
// of one type) that match a name or a generic name, all in one data
// response holding one string-list parameter.  The object names come from
// the connection's object list, ascending by byte value; the channel names
// from the channel definition file or the client channel table, read twice
// (once to count, once to copy) rather than growing a buffer.
//
// The response is built in the context's reply buffer when it fits in
// 16384 bytes (up to 340 object names, 816 channel names), else in a
// private block.  Every count that sizes a buffer is checked in 64 bits.
// A name that matches nothing gives a response with Count 0: the lists do
// not answer 2085.
#include <algorithm>
#include <cstring>

#include "pcminq.h"
#include "rrx.h"

namespace pcm {

namespace {

constexpr i32 kListHeader = 24;                            // the string-list parameter's fixed part
constexpr i64 kNamesOffset = VKCFH_LENGTH + kListHeader;  // 60: the first name
constexpr i64 kReplyLimit = 16384;                         // above: a private block
constexpr i32 kChannelNameLength = 20;

// The header and the string-list header in front of count names at offset
// 60 of buffer; the response's length.
i32 fillResponse(PcmContext* ctx, u8* buffer, i32 parmId, i64 count, i32 nameLength,
                 const Warning& warning) {
  const PcfHeader h = responseHeader(ctx, VKCFC_LAST, warning.CompCode, warning.Reason, 1);
  ++ctx->ReplySeqNumber;
  memcpy(buffer, &h, sizeof h);
  u8* list = buffer + VKCFH_LENGTH;
  const i64 bytes = count * nameLength;
  putStringListHead(list, kListHeader + bytes, parmId, count, nameLength);
  return static_cast<i32>(kNamesOffset + bytes);
}

// Sends the response; a failed put is answered with its reason.  The
// command's outputs: the put's on success, else 2/3008.
void sendResponse(PcmContext* ctx, u8* buffer, i32 length, i32* compCode, i32* reason) {
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, length, buffer, &cc, &rc);
  if (cc != VKCC_OK) {
    errorResponse(ctx, rc);
    return;
  }
  *compCode = cc;
  *reason = rc;
}

// The second parameter of a list: one integer of the given id.  The
// frame's error responses apply; a result it cannot give is an internal
// check (probes: parameter count, id, integer count, string).  False when
// the command fails.
bool unpackType(PcmContext* ctx, u16 function, i32 typeId, i32* remaining, void** parm,
                i32* value, const u32 (&probes)[4], u32* failedProbe) {
  const i32 ids[] = {typeId};
  const i32 maxLengths[] = {0};
  i32 found = 0, foundIds[1] = {}, ints = 0, intValues[1] = {}, areaLength = 0;
  i32 cc = 0, rc = 0;
  pcmUnpackMsgParms(ctx, 1, remaining, parm, 1, ids, nullptr, maxLengths, nullptr, nullptr,
                    &found, foundIds, &ints, intValues, &areaLength, nullptr, &cc, &rc);
  if (cc != VKCC_OK) return false;
  auto check = [&](bool ok, u32 probe, i32 v) {
    return internalCheck(ok, function, probe, v, failedProbe);
  };
  if (!check(found == 1, probes[0], found) || !check(foundIds[0] == typeId, probes[1], foundIds[0]) ||
      !check(ints == 1, probes[2], ints) || !check(areaLength == 0, probes[3], areaLength)) {
    return false;
  }
  *value = intValues[0];
  return true;
}

// ---------------------------------------------------------------------------
// Queue, process and namelist names.
// ---------------------------------------------------------------------------

struct NameKind {
  u16 Function;
  i32 MaxCount;  // 2: a queue type may follow the name
  i32 NameId;
  const char* ListName;
  i32 LosType;
  i32 ResponseId;
};

constexpr NameKind kQueues = {fn19::pcmInquireQNames,       2, VKP_QUEUE,   "pcmInquireQNames",
                              lpiOT_Q,                      VKP_Q_NAMES};
constexpr NameKind kProcesses = {fn19::pcmInquireProcessNames, 1, VKP_PROCESS,
                                 "pcmInquireProcessNames",    lpiOT_PROCESS, VKP_PROCESS_NAMES};
constexpr NameKind kNamelists = {fn19::pcmInquireNamelistNames, 1, VKP_NAMELIST,
                                 "pcmInquireNamelistNames",    lpiOT_NAMELIST, VKP_NAMELIST_NAMES};

// The object-list type of a queue type, or 0 for one the list does not take.
i32 listedType(i32 queueType) {
  return queueType == VKQT_ALL ? lpiOT_Q : queueObjectType(queueType);
}

i32 inquireNames(PcmContext* ctx, i32 length, PcfHeader* msg, i32* compCode, i32* reason,
                 const NameKind& kind) {
  commandFailed(compCode, reason);
  if (!parameterCountWithin(ctx, msg, 1, kind.MaxCount)) return 1;
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  char name[kNameLength];
  u32 probe = 0;
  if (!unpackObjectName(ctx, kind.Function, kind.NameId, &remaining, &parm, name, &probe, 1)) {
    if (probe != 0) errorIdentifierResponse(ctx, kind.Function, probe);
    return 1;
  }
  i32 losType = kind.LosType;
  if (msg->ParameterCount == 2) {
    static constexpr u32 kTypeProbes[4] = {5, 6, 8, 9};
    i32 type = 0;
    if (!unpackType(ctx, kind.Function, VKP_QTYPE, &remaining, &parm, &type, kTypeProbes,
                    &probe)) {
      if (probe != 0) errorIdentifierResponse(ctx, kind.Function, probe);
      return 1;
    }
    losType = listedType(type);
    if (losType == 0) {
      errorResponse(ctx, VKRCCF_Q_TYPE_ERROR, kParmInError, VKP_QTYPE);
      return 1;
    }
  }
  if (!readToTheEnd(ctx, remaining)) return 1;

  Warning warning;
  ObjectList list;
  u8* const reply = static_cast<u8*>(ctx->pReplyBuffer);
  const i64 fit = std::min<i64>(kReplyLimit, ctx->BufferLength);
  if (!list.build(ctx, kind.Function, kind.ListName, losType, name, true, &warning, kNamesOffset,
                  reply, fit)) {
    list.remove(ctx, false);
    return 1;
  }
  // No names: the response is the two headers, in the reply buffer.
  u8* const buffer = list.area() != nullptr ? list.area() : reply;
  if (list.area() == nullptr && ctx->BufferLength < kNamesOffset) {
    unexpected(ctx, kind.Function, 10, static_cast<u32>(ctx->BufferLength));
  } else {
    const i32 responseLength =
        fillResponse(ctx, buffer, kind.ResponseId, list.count(), kNameLength, warning);
    sendResponse(ctx, buffer, responseLength, compCode, reason);
  }
  list.remove(ctx, false);
  return 1;
}

// ---------------------------------------------------------------------------
// Channel names.
// ---------------------------------------------------------------------------

constexpr u16 kChannelFunction = fn19::pcmInquireChannelNames;

// The channel work block of one call: the context's queue manager,
// connection and subpool.
void initWork(PcmContext* ctx, RWRK* work) {
  memset(work, 0, sizeof *work);
  memcpy(work->StrucId, "RWRK", 4);
  memcpy(work->Error.StrucId, "RERR", 4);
  memset(work->QMgrName, ' ', sizeof work->QMgrName);
  memcpy(work->QMgrName, ctx->QMgrName, strnlen(ctx->QMgrName, sizeof work->QMgrName));
  work->Hconn = ctx->Hconn;
  static_assert(sizeof work->Subpool == sizeof ctx->Hsubpool);
  memcpy(&work->Subpool, &ctx->Hsubpool, sizeof work->Subpool);
}

// A failure of the channel layer as an error response: its mapped reason
// and parameter, the work block's error block as the text's inserts.
void channelFailure(PcmContext* ctx, RWRK* work, u32 code) {
  i32 parmId = 0, parmValue = 0;
  const i32 r = pcmMapChannelReason(code, &parmId, &parmValue);
  RERR* const saved = ctx->pErrorInsert;
  ctx->pErrorInsert = &work->Error;
  errorResponse(ctx, r, parmId, parmValue);
  ctx->pErrorInsert = saved;
}

// One scan of the definitions: every match in turn to take(name), which
// returns false to stop.  0 at the end of the definitions, else the
// failing code.
template <class Take>
u32 scanChannels(RCHN* handle, RWRK* work, const char (&name)[kChannelNameLength],
                 i32 prefixLength, i32 type, Take take) {
  alignas(8) u8 record[rrxCHANNEL_RECORD_LENGTH];
  auto matches = [&]() {
    const auto* d = reinterpret_cast<const ChannelDefinition*>(record);
    i32 n = 0;
    while (n < prefixLength && d->ChannelName[n] != ' ' && d->ChannelName[n] != '\0') ++n;
    i32 want = 0;
    while (want < prefixLength && name[want] != ' ') ++want;
    if (n != want || memcmp(d->ChannelName, name, static_cast<size_t>(n)) != 0) return false;
    return type == VKCHT_ALL || d->ChannelType == type;
  };
  auto takeIt = [&]() {
    return take(reinterpret_cast<const ChannelDefinition*>(record)->ChannelName);
  };
  u16 size = sizeof record;
  if (prefixLength == kChannelNameLength) {
    const xcsRC rc = rrxReadChannelDef(handle, name, 0, &size, record, work);
    if (rc != xcsOK && rc != rrcW_TRUNCATED) return rc;
    if (matches()) takeIt();
    return 0;
  }
  char prefix[kChannelNameLength + 1] = {};
  memcpy(prefix, name, static_cast<size_t>(prefixLength));
  xcsRC rc = rrxGetFirstChannelDef(handle, prefix, &size, record, work);
  while (rc == xcsOK || rc == rrcW_TRUNCATED) {
    if (matches() && !takeIt()) return 0;
    size = sizeof record;
    rc = rrxGetNextChannelDef(handle, &size, record, work);
  }
  return rc == rrcE_NOT_FOUND ? 0 : rc;
}

i32 inquireChannelNames(PcmContext* ctx, i32 length, PcfHeader* msg, i32* compCode,
                        i32* reason, RWRK* work) {
  if (!parameterCountWithin(ctx, msg, 1, 2)) return 1;
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  char name[kChannelNameLength];
  {
    const i32 ids[] = {VKP_CHANNEL};
    const i32 maxLengths[] = {kChannelNameLength};
    i32 found = 0, foundIds[1] = {}, ints = 0, intValues[1] = {}, areaLength = kChannelNameLength;
    i32 cc = 0, rc = 0;
    memset(name, ' ', sizeof name);
    pcmUnpackMsgParms(ctx, 1, &remaining, &parm, 1, ids, nullptr, maxLengths, nullptr, nullptr,
                      &found, foundIds, &ints, intValues, &areaLength, name, &cc, &rc);
    if (cc != VKCC_OK) return 1;
    u32 probe = 0;
    i32 value = 0;
    if (areaLength != kChannelNameLength) {
      probe = 1, value = areaLength;
    } else if (found != 1) {
      probe = 2, value = found;
    } else if (ints != 0) {
      probe = 3, value = ints;
    } else if (foundIds[0] != VKP_CHANNEL) {
      probe = 4, value = foundIds[0];
    }
    if (probe != 0) {
      unexpected(ctx, kChannelFunction, probe, static_cast<u32>(value));
      return 1;
    }
  }
  if (pcmCheckValidNameVKM(name, kChannelNameLength, 0, 1, nullptr) == 0) {
    errorResponse(ctx, VKRCCF_CHANNEL_NAME_ERROR, kParmInError, VKP_CHANNEL);
    return 1;
  }
  i32 type = VKCHT_ALL;
  if (msg->ParameterCount == 2) {
    static constexpr u32 kTypeProbes[4] = {5, 6, 7, 8};
    u32 probe = 0;
    if (!unpackType(ctx, kChannelFunction, VKP_CHLTYPE, &remaining, &parm, &type, kTypeProbes,
                    &probe)) {
      if (probe != 0) errorIdentifierResponse(ctx, kChannelFunction, probe);
      return 1;
    }
  }
  if (!readToTheEnd(ctx, remaining)) return 1;
  if (type < 1 || type > 9) {
    errorResponse(ctx, VKRCCF_CHANNEL_TYPE_ERROR, kParmInError, VKP_CHLTYPE);
    return 1;
  }

  // The name cut at its first blank, then at its first "*".
  i32 used = 0;
  while (used < kChannelNameLength && name[used] != ' ') ++used;
  const void* star = memchr(name, '*', static_cast<size_t>(used));
  const i32 prefixLength =
      star != nullptr ? static_cast<i32>(static_cast<const char*>(star) - name) : kChannelNameLength;
  if (star != nullptr) memset(name + prefixLength, ' ', kChannelNameLength - prefixLength);

  RCHN* handle = nullptr;
  const xcsRC opened =
      rrxOpenChannelDef(1, 0, type == VKCHT_CLNTCONN ? "*" : nullptr, &handle, work);
  if (opened != xcsOK) {
    channelFailure(ctx, work, opened);
    return 1;
  }
  i64 count = 0;
  u32 failed = scanChannels(handle, work, name,
                            prefixLength, type, [&](const char*) {
                              ++count;
                              return true;
                            });
  void* block = nullptr;
  u8* buffer = static_cast<u8*>(ctx->pReplyBuffer);
  i64 copied = 0;
  bool ok = failed == 0;
  if (failed != 0) {
    channelFailure(ctx, work, failed);
  } else {
    const i64 bytes = kNamesOffset + count * kChannelNameLength;
    if (bytes > std::min<i64>(kReplyLimit, ctx->BufferLength)) {
      if (bytes > INT32_MAX || XCS_FAULT("pcm.inquiry.names") == XCS_FAULT_FAIL ||
          xcsGetMem(fn19::component, kChannelFunction, static_cast<u32>(bytes), 0, &block) != 0 ||
          block == nullptr) {
        block = nullptr;
        errorResponse(ctx, VKRC_STORAGE_NOT_AVAILABLE);
        ok = false;
      } else {
        buffer = static_cast<u8*>(block);
      }
    }
    if (ok) {
      failed = scanChannels(handle, work,
                            name,
                            prefixLength, type, [&](const char* found) {
                              if (copied >= count) return false;
                              memcpy(buffer + kNamesOffset + copied * kChannelNameLength, found,
                                     kChannelNameLength);
                              return ++copied < count;
                            });
      if (failed != 0) {
        channelFailure(ctx, work, failed);
        ok = false;
      }
    }
  }
  const xcsRC closed = rrxCloseChannelDef(handle, work);
  if (closed != xcsOK) {
    errorResponse(ctx, VKRC_UNEXPECTED_ERROR, kErrorIdentifier, static_cast<i32>(closed));
    ok = false;
  }
  if (ok) {
    const i32 responseLength =
        fillResponse(ctx, buffer, VKP_CHANNEL_NAMES, copied, kChannelNameLength, Warning{});
    sendResponse(ctx, buffer, responseLength, compCode, reason);
  }
  if (block != nullptr) xcsFreeMem(fn19::component, block);
  return 1;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

PCM_PROCESSOR(pcmInquireQNames, inquireNames(ctx, length, msg, compCode, reason, kQueues))
PCM_PROCESSOR(pcmInquireProcessNames, inquireNames(ctx, length, msg, compCode, reason, kProcesses))
PCM_PROCESSOR(pcmInquireNamelistNames, inquireNames(ctx, length, msg, compCode, reason, kNamelists))

extern "C" VKSC_ENTRY int32_t pcmInquireChannelNames(PcmContext* ctx, int32_t length,
                                                     PcfHeader* msg, int32_t* compCode,
                                                     int32_t* reason) {
  XTR_FUNCTION(fn19::pcmInquireChannelNames);
  commandFailed(compCode, reason);
  // The call's work block, connected to the channel status table (created
  // when missing; the result does not matter) for the reads of the
  // definitions, and released again at the end.
  RWRK work;
  initWork(ctx, &work);
  rrxAccessStatusTable(1, &work);
  const i32 result = inquireChannelNames(ctx, length, msg, compCode, reason, &work);
  rrxReleaseStatusTable(&work);
  XTR_RETURN(result);
}
