// Bad-return conversion: uscConvertBadReturn words a failed
// programmable-command response as one numbered message.  It maps the
// response's reason to a message, takes the inserts from the error block
// the processor left in the context (or the reason itself), adds the
// response's parameters as plain lines when the reason has no message of
// its own, copies the message of a channel command to the queue manager's
// error log, and ends a script whose queue manager has gone away.
//
// The parameters are read within the output's 16384 bytes as the
// formatter reads them: a parameter whose StrucLength does not cover its
// fixed part, or runs past the response, ends the walk.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pcm.h"

namespace pcm {

namespace {

constexpr i64 kOutputLength = 16384;
constexpr i64 kShownString = 380;

struct Row {
  i32 Reason;
  u32 Message;
};

constexpr Row kRows[] = {
    {static_cast<i32>(0x20006026), 0x20006026},
    {3086, 0x20007090},
    {2071, 0x20008103},
    {2035, 0x20008135},
    {4003, 0x20008138},
    {4007, 0x20008138},
    {2055, 0x20008143},
    {2009, 0x20008145},
    {2059, 0x20008146},
    {2085, 0x20008147},
    {4004, 0x20008148},
    {2101, 0x20008149},
    {4001, 0x20008150},
    {3034, 0x20008151},
    {4002, 0x20008151},
    {2056, 0x20008153},
    {2161, 0x20008156},
    {2162, 0x20008156},
    {4052, 0x20008202},
    {4053, 0x20008204},
    {4054, 0x20008205},
    {4055, 0x20008206},
    {4056, 0x20008207},
    {4057, 0x20008208},
    {4058, 0x20008209},
    {4059, 0x20008210},
    {4087, 0x20008211},
    {4061, 0x20008214},
    {4042, 0x20008226},
    {4032, 0x20008227},
    {3021, 0x8419},
    {3065, 0x8420},
    {4068, 0x8423},
    {4008, 0x8424},
    {4044, 0x8424},
    {4045, 0x8424},
    {4047, 0x8424},
    {4062, 0x8424},
    {4005, 0x8425},
    {4048, 0x8429},
    {4049, 0x8429},
    {4050, 0x8429},
    {4051, 0x8429},
    {3089, 0x8432},
    {3088, 0x8433},
    {33844, 0x8434},
    {3090, 0x8442},
    {3067, 0x8549},
    {3068, 0x8554},
    {3069, 0x8555},
    {4010, rrcE_HOST_NOT_AVAILABLE},
    {4011, rrcE_INVALID_CONFIGURATION},
    {4014, rrcE_SEND_FAILED},
    {4016, rrcE_RECEIVE_FAILED},
    {4017, rrcE_CONNECTION_CLOSED},
    {4019, rrcE_NO_COMMS_MANAGER},
    {4020, rrcE_LISTENER_NOT_STARTED},
    {3092, rrcE_NO_COMMS_LIBRARY},
    {3093, rrcE_NO_LISTENER_NAME},
    {4030, rrcE_BAD_CHANNEL_TYPE},
    {4009, rrcE_BIND_FAILED},
    {4012, rrcE_BIND_FAILED},
    {4013, rrcE_BIND_FAILED},
    {4024, rrcE_BIND_FAILED},
    {4025, rrcE_CHANNEL_INDOUBT},
    {4026, rrcE_VKCONN_FAILED},
    {4027, rrcE_VKOPEN_FAILED},
    {4031, rrcE_CHANNEL_IN_USE},
    {4033, rrcE_REMOTE_CHANNEL_NOT_FOUND},
    {4015, 0x20009523},
    {4034, rrcE_REMOTE_QM_UNAVAILABLE},
    {4035, rrcE_REMOTE_QM_TERMINATING},
    {4090, rrcI_CHANNEL_CLOSED},
    {4036, rrcE_VKINC_FAILED},
    {4037, rrcE_NOT_TRANSMISSION_Q},
    {4063, rrcE_VKSET_FAILED},
    {4064, rrcW_CHANNEL_NOT_ACTIVE},
    {4038, rrcE_CHANNEL_DISABLED},
    {4039, rrcE_USER_EXIT_INVALID},
    {4065, rrcE_TERMINATED_BY_EXIT},
    {3049, rrcE_INVALID_CCSID},
    {3032, rrcE_UNEXPECTED_RETURN_CODE},
};

u32 messageOf(i32 reason) {
  for (const Row& r : kRows) {
    if (r.Reason == reason) return r.Message;
  }
  return ocmRC_UNEXPECTED_ERROR;
}

// An error block's text insert, or null when empty.
const char* textOf(const RERRText& t, char (&copy)[256]) {
  const size_t n = std::min<size_t>(t.Length, 255);
  memcpy(copy, t.Text, n);
  copy[n] = '\0';
  const char* nul = static_cast<const char*>(memchr(copy, '\0', n + 1));
  return nul == copy ? nullptr : copy;
}

bool lostQueueManager(i32 reason) {
  return reason == VKRC_CONNECTION_BROKEN || reason == VKRC_Q_MGR_NOT_AVAILABLE ||
         reason == VKRC_Q_MGR_QUIESCING || reason == VKRC_Q_MGR_STOPPING;
}

bool channelCommand(i32 command) {
  return (command >= VKCMD_CHANGE_CHANNEL && command <= VKCMD_START_CHANNEL_LISTENER) ||
         command == VKCMD_RESOLVE_CHANNEL;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY void uscConvertBadReturn(PcmContext* ctx, char* buffer) {
  const PcfHeader* h = static_cast<const PcfHeader*>(ctx->pReplyBuffer);
  u32 code = messageOf(h->Reason);

  XMSA inserts = xcsMakeInserts(static_cast<u32>(h->Reason));
  char text1[256], text2[256], text3[256];
  if (ctx->pErrorInsert != nullptr && h->Reason != 3065) {
    const RERR* e = ctx->pErrorInsert;
    inserts = xcsMakeInserts(e->Number1, e->Number2, textOf(e->Text1, text1),
                             textOf(e->Text2, text2), textOf(e->Text3, text3));
  }
  if ((ctx->Flags & PCMF_SCRIPT) && lostQueueManager(h->Reason) && ctx->pScriptRequest != nullptr) {
    ctx->pScriptRequest->ContinueFlag = 0;
  }
  const i32 kind = (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 1;
  char line[256];
  uscGetMessage(code, &inserts, kind, line);
  size_t used = std::min(strlen(line), static_cast<size_t>(kOutputLength - 1));
  memcpy(buffer, line, used);
  buffer[used] = '\0';

  if (code == ocmRC_UNEXPECTED_ERROR || code == 0x20008149) {
    auto append = [&](const char* s) {
      const size_t n = strlen(s);
      if (used + n >= static_cast<size_t>(kOutputLength)) return;  // dropped
      memcpy(buffer + used, s, n + 1);
      used += n;
    };
    const u8* p = reinterpret_cast<const u8*>(h) + VKCFH_LENGTH;
    i64 left = kOutputLength - VKCFH_LENGTH;
    Parm parm;
    for (i32 i = 0; i < h->ParameterCount && readParm(p, left, &parm); ++i) {
      if (parm.Type == VKCFT_INTEGER && parm.Id == kErrorIdentifier) {
        // The error identifier is a message code of its own: its text
        // replaces all that was written.
        code = static_cast<u32>(parm.Value);
        uscGetMessage(code, &inserts, kind, line);
        used = strlen(line);
        memcpy(buffer, line, used + 1);
      } else if (parm.Type == VKCFT_INTEGER) {
        char item[64];
        snprintf(item, sizeof item, "\n   [%ld, %ld]", static_cast<long>(parm.Id),
                 static_cast<long>(parm.Value));
        append(item);
      } else if (parm.Type == VKCFT_STRING) {
        i64 n = std::max<i64>(0, std::min<i64>(parm.StringLength, parm.StrucLength - 20));
        const char* s = reinterpret_cast<const char*>(parm.Data);
        while (n > 1 && s[n - 1] == ' ') --n;
        n = std::min(n, kShownString);
        char item[kShownString + 40];
        snprintf(item, sizeof item, "\n   [%ld, %.*s]", static_cast<long>(parm.Id),
                 static_cast<int>(n), s);
        append(item);
      }
      p += parm.StrucLength;
      left -= parm.StrucLength;
    }
  }

  if (channelCommand(h->Command) && code != 0x8420 && code != 0x20008227 && code != 0x20008151 &&
      !(h->Command == VKCMD_INQUIRE_CHANNEL && (code == 0x20008147 || code == 0x8424))) {
    HSUBPOOL pool;
    VKLONG cc = 0, rc = 0;
    pcmVerbs.QueryHpool(ctx->Hconn, &pool, &cc, &rc);
    if (cc == VKCC_OK) {
      pcmVerbs.Display(pool, code, inserts, xcsDEST_LOG_16);
      ctx->LastReason = 0xffff;
    }
  }
}
