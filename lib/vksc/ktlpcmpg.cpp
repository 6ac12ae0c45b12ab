// Ping queue manager (command 40) and reset queue statistics (17), both
// through the service-provider interface on behalf of the requester.  The
// ping inquires the queue manager's attributes and throws the answer away:
// that the queue manager answers is the result.  The reset reads and
// resets the statistics of every local queue that matches a name or a
// generic name, one data response per queue, the last marked as last; it
// stops at the first failure, so the queues before it have had their
// statistics reset and reported and the others have not.
#include <cstring>

#include "pcminq.h"

namespace pcm {

namespace {

constexpr u16 kResetFunction = fn19::pcmResetQStats;

// The statistics block the queue manager fills: three counters of the
// queue and the seconds since the last reset, in this order.
struct Statistics {
  char EyeCatcher[4];
  i32 Version;
  i32 Values[4];
};
static_assert(sizeof(Statistics) == 24);

// The data response of one queue: its name and the four values in the
// block's order.
constexpr i32 kStatsCount = 5;
constexpr i32 kStatsIds[kStatsCount] = {VKP_QUEUE, VKP_MSG_ENQ_COUNT, VKP_MSG_DEQ_COUNT,
                                        VKP_HIGH_Q_DEPTH, VKP_TIME_SINCE_RESET};
constexpr i32 kStatsLengths[kStatsCount] = {kNameLength, 4, 4, 4, 4};
constexpr i32 kStatsBytes = kNameLength + 4 * 4;
constexpr i64 kStatsResponse = VKCFH_LENGTH + 20 + kNameLength + 4 * 16;

// Builds and sends the response of one queue; false when the put failed
// (its reason answered).
bool sendStatistics(PcmContext* ctx, const char* name, const Statistics& stats, bool last,
                    const Warning& warning) {
  alignas(4) u8 data[kStatsBytes];
  memcpy(data, name, kNameLength);
  memcpy(data + kNameLength, stats.Values, sizeof stats.Values);
  u8* const reply = static_cast<u8*>(ctx->pReplyBuffer);
  PcfHeader h =
      responseHeader(ctx, last ? VKCFC_LAST : VKCFC_NOT_LAST, warning.CompCode, warning.Reason);
  i32 length = VKCFH_LENGTH;
  pcmBuildMsgParms(kStatsCount, kStatsIds, kStatsLengths, kStatsCount, kStatsIds,
                   VKCMD_RESET_Q_STATS, data, &h.ParameterCount, &length, reply + VKCFH_LENGTH);
  memcpy(reply, &h, sizeof h);
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, length, reply, &cc, &rc);
  if (cc != VKCC_OK) {
    errorResponse(ctx, rc);
    return false;
  }
  ++ctx->ReplySeqNumber;
  return true;
}

i32 resetQStats(PcmContext* ctx, i32 length, PcfHeader* msg, i32* compCode, i32* reason) {
  commandFailed(compCode, reason);
  if (!parameterCountWithin(ctx, msg, 1, 1)) return 1;
  if (ctx->BufferLength < kStatsResponse) {
    unexpected(ctx, kResetFunction, 1, static_cast<u32>(ctx->BufferLength));
    return 1;
  }
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  char name[kNameLength];
  u32 probe = 0;
  if (!unpackObjectName(ctx, kResetFunction, VKP_QUEUE, &remaining, &parm, name, &probe, 2)) {
    if (probe != 0) errorIdentifierResponse(ctx, kResetFunction, probe);
    return 1;
  }
  if (!readToTheEnd(ctx, remaining)) return 1;

  Warning warning;
  ObjectList list;
  bool failed = !list.build(ctx, kResetFunction, "pcmResetQStats", lpiOT_LOCAL_Q, name, true,
                            &warning);
  if (!failed && list.count() == 0) {
    errorResponse(ctx, VKRC_UNKNOWN_OBJECT_NAME);
    failed = true;
  }
  for (i64 i = 0; !failed && i < list.count(); ++i) {
    LOS los = objectSelector(lpiOT_LOCAL_Q, list.name(i));
    if (!setRequester(ctx, &los)) {
      failed = true;
      break;
    }
    Statistics stats;
    memset(&stats, 0, sizeof stats);
    memcpy(stats.EyeCatcher, "LPIP", 4);
    stats.Version = 1;
    VKLONG cc = 0, rc = 0;
    pcmVerbs.Perf1(ctx->Hconn, &los, &stats, &cc, &rc);
    if (cc == VKCC_FAILED) {
      errorResponse(ctx, rc);
      failed = true;
      break;
    }
    warning.note(cc, rc);
    failed = !sendStatistics(ctx, list.name(i), stats, i + 1 == list.count(), warning);
  }
  list.remove(ctx, false);
  if (failed) return 1;
  *compCode = warning.CompCode;
  *reason = warning.Reason;
  return 1;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY int32_t pcmPingQueueManager(PcmContext* ctx, int32_t length,
                                                  PcfHeader* msg, int32_t* compCode,
                                                  int32_t* reason) {
  XTR_FUNCTION(fn19::pcmPingQueueManager);
  commandFailed(compCode, reason);
  if (!parameterCountWithin(ctx, msg, 0, 0)) XTR_RETURN(0);
  if (length != VKCFH_LENGTH) {
    errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
    XTR_RETURN(0);
  }
  alignas(4) u8 data[kQmgrChars + 4 * kQmgrInts];
  VKLONG cc = 0, rc = 0;
  if (!inquireQueueManagerAttributes(ctx, data, &cc, &rc)) XTR_RETURN(0);
  // A warning included, the queue manager answered.
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  XTR_RETURN(0);
}

PCM_PROCESSOR(pcmResetQStats, resetQStats(ctx, length, msg, compCode, reason))
