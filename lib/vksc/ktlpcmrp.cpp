// Command replies: building and sending responses, the choice between a
// put to the reply queue and the command language's formatter, the
// dead-lettering of a response that cannot be put (at most once per
// command: RepliesSuppressed), the operator message written then, the
// mapping of channel-layer codes to response reasons and the date and
// time texts of responses.
//
// The dead-letter put uses the response descriptor with the format
// "VKDEAD  " and then gives the descriptor its format back, so that a data
// response a processor puts later in the same command carries its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pcm.h"

namespace pcm {

// Control field of the last response this thread passed to the put verb. It stays -1 until a
// message long enough to hold a header is sent, and text replies do not change it.
thread_local i32 lastSentControl = -1;

// The verbs are called through this table, so replacing an entry redirects every call made through
// it. The entries are positional and must follow the member order of Verbs.
Verbs pcmVerbs = {VKPUT,        VKPUT1,     lpiSPIInq1,   lpiQueryHpool, xcsDisplayMessageForSubpool,
                   lpiSPIDefine, lpiSPISet1, lpiSPIDelete, lpiSPIPurge,   lpiSPIPerf1};

namespace {

constexpr i32 kDlhLength = 172;
// Holds the 172 header bytes and 64 bytes of response, enough for short responses without taking
// memory.
constexpr i32 kDeadLetterBuffer = 236;
constexpr i32 kSelectorDeadLetterQ = 2006;
constexpr i32 kSelectorMaxMsgLength = 13;
constexpr i32 kPutApplTypeQMgr = 6;

}  // namespace

void setReplyMsgId(PcmContext* ctx) {
  if (ctx->pReplyMsgDesc == nullptr) return;
  // Bit 128 of the request's Report field decides whether the response takes over the request's
  // message identifier. Otherwise the field is cleared, so that an identifier left from an earlier
  // put is not used again.
  if (ctx->pRequestMsgDesc != nullptr && (ctx->pRequestMsgDesc->Report & 128) != 0) {
    memcpy(ctx->pReplyMsgDesc->MsgId, ctx->pRequestMsgDesc->MsgId, 24);
  } else {
    memset(ctx->pReplyMsgDesc->MsgId, 0, 24);
  }
}

void formatCtimeText(const char* ctimeText, char time[8], char date[12]) {
  // December is left out on purpose of the search: the month number starts at 12 and changes only
  // on a match. Unknown or empty text therefore also gives 12.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov"};
  char weekday[8] = "", month[8] = "", clock[16] = "";
  int day = 0, year = 0;
  // The field widths leave room for each terminator. Text that ends early leaves the remaining
  // fields at their empty or zero presets.
  sscanf(ctimeText, "%7s %7s %d %15s %d", weekday, month, &day, clock, &year);
  int m = 12;
  for (int i = 0; i < 11; ++i) {
    if (strcmp(month, kMonths[i]) == 0) m = i + 1;
  }
  char t[9] = "        ";
  memcpy(t, clock, std::min<size_t>(strlen(clock), 8));
  for (char& c : t) {
    if (c == ':') c = '.';
  }
  memcpy(time, t, 8);
  char d[32];
  // The remainders keep ordinary values within their columns, so the text is 4 + 1 + 2 + 1 + 2
  // characters and two blanks, exactly 12. "Mar" and day 5 end as "-03-05  ". Neither output gets
  // a terminating null.
  snprintf(d, sizeof d, "%04d-%02d-%02d  ", year % 10000, m, day % 100);
  memcpy(date, d, 12);
}

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY void pcmSendReplyMsg(PcmContext* ctx, int32_t length, void* msg,
                                           int32_t* pCompCode, int32_t* pReason) {
  // The formatter takes the message from the context instead of an argument, so the buffer pointer
  // is switched for the call and put back. Nothing is put to a queue on this path.
  if (ctx->Flags & PCMF_TEXT_REPLIES) {
    void* saved = ctx->pReplyBuffer;
    ctx->pReplyBuffer = msg;
    uscReply(ctx, pCompCode, pReason);
    ctx->pReplyBuffer = saved;
    return;
  }
  setReplyMsgId(ctx);
  // A shorter message has no complete header to read the control field from. The copy also avoids
  // relying on the alignment of msg.
  if (length >= VKCFH_LENGTH && msg != nullptr) {
    memcpy(&lastSentControl, static_cast<const u8*>(msg) + offsetof(PcfHeader, Control), 4);
  }
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  pcmVerbs.Put(ctx->Hconn, ctx->ReplyQHobj, ctx->pReplyMsgDesc, ctx->pPutMsgOpts, length, msg, &cc,
               &rc);
  *pCompCode = cc;
  *pReason = rc;
}

extern "C" VKSC_ENTRY void pcmSendNonDataReplyMsg(PcmContext* ctx, int32_t compCode,
                                                  int32_t reason, int32_t parmId,
                                                  int32_t parmValue, int32_t control,
                                                  int32_t* pPutReason, int32_t* pSecond) {
  alignas(4) u8 buffer[VKCFH_LENGTH + sizeof(PcfIntegerParm)];
  const PcfHeader h = responseHeader(ctx, control, compCode, reason, parmId != 0 ? 1 : 0);
  // The number advances once the header is built, even if the response is then suppressed, so the
  // sequence counts responses built and not those put.
  ++ctx->ReplySeqNumber;
  memcpy(buffer, &h, sizeof h);
  i32 length = VKCFH_LENGTH;
  // Parameter identifier 0 means that the response is a header alone. The header's parameter count
  // above follows the same test and must stay in step with it.
  if (parmId != 0) {
    const PcfIntegerParm parm = {VKCFT_INTEGER, 16, parmId, parmValue};
    memcpy(buffer + length, &parm, sizeof parm);
    length += 16;
  }
  *pPutReason = 0;
  *pSecond = 0;
  if (ctx->RepliesSuppressed) return;
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, length, buffer, &cc, &rc);
  // A warning is treated like a failure here: any code other than VKCC_OK hands the message to the
  // dead-letter path.
  if (cc != VKCC_OK) {
    *pPutReason = rc;
    pcmHandlePutError(ctx->Hconn, ctx, length, buffer, rc);
  }
}

extern "C" VKSC_ENTRY void pcmSendNonDataReplyMsgString(PcmContext* ctx, int32_t compCode,
                                                        int32_t reason, int32_t parmId,
                                                        int32_t stringLength,
                                                        const char* string, int32_t control,
                                                        int32_t* pPutReason, int32_t* pSecond) {
  const bool withString = parmId != 0 && stringLength > 0;
  // The structure is 20 bytes of head and the string rounded up to a multiple of 4. A string of 5
  // bytes takes 8, which makes 28.
  const i64 strucLength = withString ? 20 + roundUp4(stringLength) : 0;
  std::vector<u8> buffer(static_cast<size_t>(VKCFH_LENGTH + strucLength), 0);
  const PcfHeader h = responseHeader(ctx, control, compCode, reason, withString ? 1 : 0);
  ++ctx->ReplySeqNumber;
  memcpy(buffer.data(), &h, sizeof h);
  if (withString) {
    u8* parm = buffer.data() + VKCFH_LENGTH;
    putStringHead(parm, strucLength, parmId, stringLength);
    // At most 48 bytes are copied, whatever length is stated. The buffer starts out zeroed, so
    // padding, a longer rest or a null string shows as zeros.
    if (string != nullptr) memcpy(parm + 20, string, static_cast<size_t>(std::min(stringLength, 48)));
  }
  *pPutReason = 0;
  *pSecond = 0;
  const i32 length = static_cast<i32>(buffer.size());
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, length, buffer.data(), &cc, &rc);
  if (cc != VKCC_OK) {
    *pPutReason = rc;
    pcmHandlePutError(ctx->Hconn, ctx, length, buffer.data(), rc);
  }
}

extern "C" VKSC_ENTRY void pcmBuildMsgParms(int32_t AttrCount, const int32_t* AttrIds,
                                            const int32_t* AttrLengths, int32_t SelCount,
                                            const int32_t* Selectors, int32_t CommandCode,
                                            const void* AttrData, int32_t* pAddedCount,
                                            int32_t* pMsgLength, void* pParms) {
  const u8* data = static_cast<const u8*>(AttrData);
  u8* out = static_cast<u8*>(pParms);
  i32 added = 0;
  // No size comes with pParms, so the caller must have room for every selected attribute. At the
  // end the total is added to the length already in pMsgLength, while pAddedCount is overwritten.
  i64 written = 0;
  auto selected = [&](i32 id) {
    for (i32 i = 0; i < SelCount; ++i) {
      if (Selectors[i] == id) return true;
    }
    return false;
  };
  // The attribute values lie back to back in AttrData. The step runs for skipped attributes too,
  // and data moves by the current length before i advances, so the pointer stays on the right
  // value.
  for (i32 i = 0; i < AttrCount; data += AttrLengths[i], ++i) {
    const i32 id = AttrIds[i];
    const i32 length = AttrLengths[i];
    if (id == 0 || !selected(id)) continue;
    // These six attributes are left out of a channel inquiry's parameters even when they were
    // selected.
    if (CommandCode == VKCMD_INQUIRE_CHANNEL &&
        (id == VKP_NETPRTY || id == VKP_ALTDATE || id == VKP_ALTTIME || id == VKP_CLUSTER ||
         id == VKP_CLUSNL || id == VKP_MCAUSER)) {
      continue;
    }
    if (isExitId(id)) continue;
    u8* parm = out + written;
    i64 strucLength;
    if (id == VKP_NAMES) {
      // The value is an array of 48-byte names. A length of 96 gives 2 strings and a structure of
      // 24 + 96 = 120 bytes.
      strucLength = 24 + roundUp4(length);
      putStringListHead(parm, strucLength, id, length / 48, 48);
      memset(parm + 24, 0, static_cast<size_t>(strucLength - 24));
      memcpy(parm + 24, data, static_cast<size_t>(length));
    } else if (id <= 2000) {
      strucLength = 16;
      i32 value;
      // Copied bytewise, because values packed one after another need not be aligned for an
      // integer.
      memcpy(&value, data, 4);
      const PcfIntegerParm p = {VKCFT_INTEGER, 16, id, value};
      memcpy(parm, &p, sizeof p);
    } else {
      const void* nul = memchr(data, '\0', static_cast<size_t>(length));
      // The string ends at its first null or at the full attribute length. "ABCDE" in a 48-byte
      // field gives cut 5, a stated length of 8 with three zero bytes, and a structure of 28.
      const i64 cut = nul != nullptr ? static_cast<const u8*>(nul) - data : length;
      const i64 stringLength = roundUp4(cut);
      strucLength = 20 + stringLength;
      putStringHead(parm, strucLength, id, stringLength);
      memset(parm + 20, 0, static_cast<size_t>(stringLength));
      memcpy(parm + 20, data, static_cast<size_t>(cut));
    }
    written += strucLength;
    ++added;
  }
  *pAddedCount = added;
  *pMsgLength += static_cast<i32>(written);
}

// The parameters arrive as second, first, but the message inserts go out as first, second. Callers
// must keep to this order.
extern "C" VKSC_ENTRY void pcmHandleReasonCodeError(PcmSubpoolHandle subpool, uint32_t message,
                                                    int32_t second, int32_t first) {
  HSUBPOOL pool;
  memcpy(&pool, &subpool, sizeof pool);
  pcmVerbs.Display(pool, message,
                   xcsMakeInserts(static_cast<u32>(first), static_cast<u32>(second),
                                  "SYSTEM.ADMIN.COMMAND.QUEUE"),
                   xcsDEST_LOG_2);
}

namespace {

// The operator message goes to the context's subpool, which its owner
// sets for operator messages; a context without one uses the connection's.
void operatorMessage(const PcmContext* ctx, const HSUBPOOL& pool, i32 first, i32 second) {
  PcmSubpoolHandle handle = ctx->Hsubpool;
  // Here the bytes are copied from pool to handle, and in pcmHandleReasonCodeError the other way,
  // each time with the target's size. The two types must therefore have the same size.
  if (handle.Words[0] == xcsSUBPOOL_KIND_NONE) memcpy(&handle, &pool, sizeof handle);
  pcmHandleReasonCodeError(handle, kMsgPutDeadLetterFailure, second, first);
}

}  // namespace

extern "C" VKSC_ENTRY void pcmHandlePutError(int32_t Hconn, PcmContext* ctx, int32_t length,
                                             void* msg, int32_t putReason) {
  // Limits a command to one dead-letter attempt. Every path below sets the flag before it returns,
  // whether the attempt worked or not.
  if (ctx->RepliesSuppressed) return;
  HSUBPOOL pool;
  VKLONG cc = 0, rc = 0;
  pcmVerbs.QueryHpool(Hconn, &pool, &cc, &rc);

  LOS los;
  memcpy(los.StrucId, "LOS ", 4);
  los.Version = lpiLOS_VERSION_1;
  los.ObjectType = lpiOT_Q_MGR;
  memset(los.ObjectName, 0, sizeof los.ObjectName);
  los.ObjectName[0] = ' ';
  memset(los.UserIdentifier, ' ', sizeof los.UserIdentifier);
  memset(los.SecurityId, 0, sizeof los.SecurityId);
  char deadQ[48];
  memset(deadQ, ' ', sizeof deadQ);
  VKLONG selector = kSelectorDeadLetterQ;
  pcmVerbs.Inq1(Hconn, &los, 1, &selector, 0, nullptr, 48, deadQ, &cc, &rc);
  // Without the queue's name there is nowhere to put the response, so the operator message takes
  // its place and the attempt counts as made.
  if (cc == VKCC_FAILED) {
    operatorMessage(ctx, pool, rc, 2);
    ctx->RepliesSuppressed = 1;
    return;
  }
  selector = kSelectorMaxMsgLength;
  VKLONG maxLength = 0;
  pcmVerbs.Inq1(Hconn, &los, 1, &selector, 1, &maxLength, 0, nullptr, &cc, &rc);
  // If the limit cannot be read, a very large one is assumed, so that the buffer and the message
  // decide the length put.
  if (cc == VKCC_FAILED) maxLength = 999999999;

  const i64 whole = i64{std::max(length, 0)} + kDlhLength;
  alignas(8) u8 local[kDeadLetterBuffer];
  u8* buffer = local;
  i64 bufferSize = kDeadLetterBuffer;
  void* block = nullptr;
  // Memory is taken only for a response of more than 64 bytes. If that fails, the local buffer is
  // used and the response is cut to fit. block stays null unless memory was obtained, which the
  // release at the end depends on.
  if (whole > kDeadLetterBuffer &&
      xcsGetMem(fn19::pcmHandlePutError, static_cast<u32>(whole), 0, &block) == 0 &&
      block != nullptr) {
    buffer = static_cast<u8*>(block);
    bufferSize = whole;
  }

  // Further replies are suppressed after this, so the response is marked as the last one. The mark
  // goes into the caller's message and must precede the copy into the buffer.
  if (length >= VKCFH_LENGTH) {
    const i32 last = VKCFC_LAST;
    memcpy(static_cast<u8*>(msg) + offsetof(PcfHeader, Control), &last, 4);
  }
  VKMD* md = ctx->pReplyMsgDesc;
  VKDLH dlh;
  memset(&dlh, 0, sizeof dlh);
  memcpy(dlh.StrucId, "DLH ", 4);
  dlh.Version = 1;
  dlh.Reason = putReason;
  memset(dlh.DestQName, ' ', 48);
  memset(dlh.DestQMgrName, ' ', 48);
  if (ctx->pRequestMsgDesc != nullptr) {
    memcpy(dlh.DestQName, ctx->pRequestMsgDesc->ReplyToQ, 48);
    memcpy(dlh.DestQMgrName, ctx->pRequestMsgDesc->ReplyToQMgr, 48);
  }
  // These three fields describe the response behind the header, so they must be taken from the
  // descriptor before its format is replaced below.
  dlh.Encoding = md->Encoding;
  dlh.CodedCharSetId = md->CodedCharSetId;
  memcpy(dlh.Format, md->Format, 8);
  dlh.PutApplType = kPutApplTypeQMgr;
  char program[64];
  memset(program, 0, sizeof program);
  // One byte less than the array is offered, so the zeroed last byte still ends the text for
  // strlen.
  u16 programLength = sizeof program - 1;
  xcsQueryValueForSubpool(pool, 12, program, &programLength);
  memset(dlh.PutApplName, ' ', sizeof dlh.PutApplName);
  memcpy(dlh.PutApplName, program, std::min(strlen(program), sizeof dlh.PutApplName));
  xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime);

  char savedFormat[8];
  memcpy(savedFormat, md->Format, 8);
  memcpy(md->Format, "VKDEAD  ", 8);
  memcpy(buffer, &dlh, sizeof dlh);
  // The smaller of the response and the room behind the header. A 100-byte response in the local
  // buffer is cut to 236 - 172 = 64 bytes.
  const i64 copied = std::min<i64>(std::max(length, 0), bufferSize - kDlhLength);
  memcpy(buffer + kDlhLength, msg, static_cast<size_t>(copied));

  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, VKOD_STRUC_ID, 4);
  od.Version = VKOD_VERSION_3;
  od.ObjectType = VKOT_Q;
  memcpy(od.ObjectName, deadQ, 48);
  memset(od.ObjectQMgrName, ' ', 48);
  memset(od.DynamicQName, ' ', 48);
  memcpy(od.DynamicQName, "KTL.*", 5);
  memset(od.AlternateUserId, ' ', 12);
  memset(od.ResolvedQName, ' ', 48);
  memset(od.ResolvedQMgrName, ' ', 48);
  setReplyMsgId(ctx);
  // The put must not exceed the queue manager's limit, the buffer or the message. With whole and
  // bufferSize at 272 and a limit of 200, 200 bytes go out and the tail is lost.
  const i64 putLength = std::min<i64>({i64{maxLength}, bufferSize, whole});
  pcmVerbs.Put1(Hconn, &od, md, ctx->pPutMsgOpts, static_cast<VKLONG>(std::max<i64>(putLength, 0)),
                buffer, &cc, &rc);
  // The operator message carries both reasons, that of the failed dead-letter put first and that
  // of the original put second.
  if (cc == VKCC_FAILED) operatorMessage(ctx, pool, rc, putReason);
  memcpy(md->Format, savedFormat, 8);

  if (block != nullptr) xcsFreeMem(fn19::component, block);
  ctx->RepliesSuppressed = 1;
}

extern "C" VKSC_ENTRY int32_t pcmMapChannelReason(uint32_t channelCode, int32_t* pParmId,
                                                  int32_t* pParmValue) {
  struct Row {
    u32 Code;
    i32 Reason;
  };
  // Several codes may share a reason, as the not-found codes do with 4032. The last row returns
  // its own code, so it is passed through without the error identifier.
  static constexpr Row kRows[] = {
      {rrcE_ALLOCATE_FAILED, 4009},
      {rrcE_HOST_NOT_AVAILABLE, 4010},
      {rrcE_INVALID_CONFIGURATION, 4011},
      {rrcE_CONNECTION_REFUSED, 4012},
      {rrcE_INVALID_ENTRY, 4013},
      {rrcE_SEND_FAILED, 4014},
      {rrcE_BAD_DATA_RECEIVED, 4015},
      {rrcE_RECEIVE_FAILED, 4016},
      {rrcE_CONNECTION_CLOSED, 4017},
      {rrcE_NO_STORAGE, 4018},
      {rrcE_NO_COMMS_MANAGER, 4019},
      {rrcE_LISTENER_NOT_STARTED, 4020},
      {rrcE_NO_COMMS_LIBRARY, 3092},
      {rrcE_NO_PROTOCOL_SPECIFIED, 3092},
      {rrcE_NO_LISTENER_NAME, 3093},
      {rrcE_BAD_CHANNEL_TYPE, 3034},
      {rrcE_BIND_FAILED, 4024},
      {rrcE_CHANNEL_INDOUBT, 4025},
      {rrcE_VKCONN_FAILED, 4026},
      {rrcE_VKOPEN_FAILED, 4027},
      {rrcE_VKGET_FAILED, 4028},
      {rrcE_VKPUT_FAILED, 4029},
      {rrcE_PING_INVALID, 4030},
      {rrcE_CHANNEL_IN_USE, 4031},
      {rrcE_FILE_NOT_FOUND, 4032},
      {rrcE_CHANNEL_NOT_FOUND, 4032},
      {rrcE_NOT_FOUND, 4032},
      {rrcE_REMOTE_CHANNEL_NOT_FOUND, 4033},
      {rrcE_REMOTE_QM_UNAVAILABLE, 4034},
      {rrcE_REMOTE_QM_TERMINATING, 4035},
      {rrcE_VKINC_FAILED, 4036},
      {rrcE_NOT_TRANSMISSION_Q, 4037},
      {rrcE_VKSET_FAILED, 4063},
      {rrcW_CHANNEL_NOT_ACTIVE, 4064},
      {rrcE_CHANNEL_DISABLED, 4038},
      {rrcE_USER_EXIT_INVALID, 4039},
      {rrcE_TERMINATED_BY_EXIT, 4065},
      {rrcE_COMMIT_FAILED, 4040},
      {rrcE_INVALID_CCSID, 3049},
      {rrcE_ALREADY_EXISTS, 4042},
      {rrcW_DATA_TOO_LARGE, 4043},
      {rrcI_CHANNEL_CLOSED, 4090},
      {0x20006026, static_cast<i32>(0x20006026)},
  };
  *pParmId = 0;
  *pParmValue = 0;
  for (const Row& r : kRows) {
    if (r.Code == channelCode) return r.Reason;
  }
  *pParmId = kErrorIdentifier;
  *pParmValue = static_cast<i32>(channelCode);
  // An unlisted code is not lost: it travels as the value of the error identifier parameter. For a
  // listed code both outputs stay 0, which pcmSendNonDataReplyMsg takes as no parameter.
  return VKRC_UNEXPECTED_ERROR;
}

extern "C" VKSC_ENTRY void FormatTimeAndDate(const int64_t* time, char* timeText, char* dateText) {
  char text[64];
  const time_t t = static_cast<time_t>(*time);
  xcsCtime(&t, text);
  // The caller must provide 8 bytes for the time and 12 for the date, and must not treat either as
  // a terminated string.
  formatCtimeText(text, timeText, dateText);
}
