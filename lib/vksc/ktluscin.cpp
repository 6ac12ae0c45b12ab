// Indirect mode: a script's commands sent through the queue manager the
// runner is connected to, to the command server of a target queue
// manager, and the replies collected from a dynamic reply queue; and the
// escape response, which this system's own escape processing sends back
// for every text line of a command it ran.
//
// A target of this system takes each command as an escape command in the
// format "VKADMIN " on "SYSTEM.ADMIN.COMMAND.QUEUE" and answers with
// escape responses; a mainframe target takes the text itself ("VKSTR   ")
// on "SYSTEM.COMMAND.INPUT" and answers with text messages, the first of
// which ("VKCMD1  ") gives their count.
//
// Replies come from a peer: nothing in them is trusted.  A reply is read
// within the bytes that arrived (and the 16384-byte text buffer): a
// response header, then parameters whose StrucLength covers their fixed
// part and lies within the data, and a text whose StringLength lies within
// its parameter.  A reply that fails any of this is reported as one
// KTL8101 line, and the collection goes on.  Only replies whose CorrelId
// is the command's MsgId answer it; replies of an earlier command are left
// on the queue for the end of the script, where they are reported under a
// KTL8422 heading.  The reply wait applies to each get.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "pcm.h"

namespace pcm {

IndirectVerbs pcmIndirectVerbs = {VKOPEN, VKCLOSE, VKPUT, VKGET};

namespace {

constexpr i32 kTextLength = 16384;  // the text buffer and every scratch area
constexpr i32 kOpenCommandQ = VKOO_OUTPUT | VKOO_FAIL_IF_QUIESCING;  // 8208
constexpr i32 kOpenReplyQ = VKOO_INPUT_EXCLUSIVE | VKOO_BROWSE | VKOO_FAIL_IF_QUIESCING;  // 8204
constexpr i32 kGetWait = VKGMO_WAIT | VKGMO_CONVERT;              // 0x4001
constexpr i32 kBrowseFirst = VKGMO_BROWSE_FIRST | VKGMO_CONVERT;  // 0x4010
constexpr i32 kReportException = 0x1000000;
constexpr i32 kEscapeType = 1017;
constexpr i32 kEscapeText = 3014;
constexpr i32 kEscapeCommand = 38;
constexpr u32 kLateHeading = 0x8422;
constexpr u32 kWaitExpired = 0x8416;
constexpr u32 kGetFailed = rrcE_VKGET_FAILED;

void blankCopy(char* to, const char* from, size_t width) {
  memset(to, ' ', width);
  memcpy(to, from, strnlen(from, width));
}

// An escape command or response: the header, the escape type 1 and the
// text in a string parameter filled to a multiple of 4 bytes.
i64 escapeLength(i64 textLength) { return VKCFH_LENGTH + 16 + 20 + roundUp4(textLength); }

void writeEscape(u8* m, const PcfHeader& h, const char* text, i64 length) {
  memcpy(m, &h, sizeof h);
  const PcfIntegerParm type = {VKCFT_INTEGER, 16, kEscapeType, 1};
  memcpy(m + VKCFH_LENGTH, &type, sizeof type);
  u8* s = m + VKCFH_LENGTH + 16;
  const i64 strucLength = 20 + roundUp4(length);
  putStringHead(s, strucLength, kEscapeText, length);
  memset(s + 20, 0, static_cast<size_t>(strucLength - 20));
  memcpy(s + 20, text, static_cast<size_t>(length));
}

VKOD queueDescriptor(const char* name, const char* qmgr) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, VKOD_STRUC_ID, 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  blankCopy(od.ObjectName, name, 48);
  blankCopy(od.ObjectQMgrName, qmgr, 48);
  blankCopy(od.DynamicQName, "KTL.*", 48);
  memset(od.AlternateUserId, ' ', 12);
  return od;
}

VKPMO defaultPutOptions() {
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, VKPMO_STRUC_ID, 4);
  pmo.Version = VKPMO_VERSION_2;
  pmo.Timeout = -1;
  memset(pmo.ResolvedQName, ' ', 48);
  memset(pmo.ResolvedQMgrName, ' ', 48);
  return pmo;
}

UscScriptRequest* requestOf(PcmContext* ctx) { return ctx->pScriptRequest; }

void raise(UscScriptRequest* r, i32 code) {
  if (r->ReturnCode < code) r->ReturnCode = code;
}

void report(PcmContext* ctx, const char* text) { uscWriteReport(requestOf(ctx)->ReportStream, text); }

// A message of the catalogue as report lines.
void reportMessage(PcmContext* ctx, u32 code, u32 first, i32 kind) {
  XMSA inserts = xcsMakeInserts(first);
  char text[256];
  uscGetMessage(code, &inserts, kind, text);
  report(ctx, text);
}

// The catalogue's form of an unreadable reply: KTL8101 with the function
// and what was wrong with it.
void reportMalformed(PcmContext* ctx, u16 function, u32 probe) {
  reportMessage(ctx, ocmRC_UNEXPECTED_ERROR, u32{function} * 65536u + probe,
                (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 1);
}

// Bytes of a reply as a NUL-ended text, cut at the first NUL.
void reportBytes(PcmContext* ctx, const u8* data, i64 length) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (text == nullptr) return;
  memcpy(text.get(), data, static_cast<size_t>(length));
  text[static_cast<size_t>(length)] = '\0';
  report(ctx, text.get());
}

struct Got {
  bool Ok = false;
  i32 Reason = 0;
  i64 Length = 0;  // the bytes that arrived, within the buffer
};

// One get of the command's replies (or, browsing, of any message) into
// the text buffer.
Got getReply(PcmContext* ctx, i32 options, bool anyMessage) {
  UscScriptRequest* r = requestOf(ctx);
  VKMD* md = ctx->pReplyMsgDesc;
  memset(md->MsgId, 0, sizeof md->MsgId);
  if (anyMessage) {
    memset(md->CorrelId, 0, sizeof md->CorrelId);
  } else {
    memcpy(md->CorrelId, ctx->pRequestMsgDesc->MsgId, sizeof md->CorrelId);
  }
  // Converted to this process's encoding and the queue manager's CCSID.
  md->Encoding = VKENC_NATIVE;
  md->CodedCharSetId = VKCCSI_Q_MGR;
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Version = VKGMO_VERSION_2;
  gmo.Options = options;
  gmo.WaitInterval = r->ReplyWait;
  memset(gmo.ResolvedQName, ' ', sizeof gmo.ResolvedQName);
  const i32 size = std::clamp(ctx->BufferLength, 0, kTextLength);
  VKLONG length = 0, cc = VKCC_OK, rc = VKRC_NONE;
  pcmIndirectVerbs.Get(ctx->Hconn, r->ReplyQueueHobj, md, &gmo, size, ctx->pTextBuffer, &length,
                       &cc, &rc);
  Got got;
  got.Ok = cc != VKCC_FAILED;
  got.Reason = rc;
  got.Length = std::clamp<i64>(length, 0, size);
  return got;
}

// The result of a failed get, and the run's return code.
u32 getFailure(UscScriptRequest* r, i32 reason) {
  if (reason == VKRC_NO_MSG_AVAILABLE) {
    raise(r, 10);
    return kWaitExpired;
  }
  r->ReturnCode = 20;
  return kGetFailed;
}

// The late heading, once per collection.
void lateHeading(PcmContext* ctx, bool late, bool* written, i32 kind) {
  if (!late || *written) return;
  reportMessage(ctx, kLateHeading, 0, kind);
  *written = true;
}

// Probes of the KTL8101 line of an unreadable escape response.
constexpr u32 kShortHeader = 1;     // fewer bytes than a response header
constexpr u32 kBadHeader = 2;       // not a response, or a negative ParameterCount
constexpr u32 kBadText = 3;         // the escape text missing or running past the data
constexpr u32 kFirstOfWalk = 4;     // the first parameter runs past the data

// One escape response in the text buffer, of the given length, reported.
// The header has been read; it is a response with parameters.
void reportEscapeResponse(PcmContext* ctx, const PcfHeader& h, i64 length) {
  const u8* data = reinterpret_cast<const u8*>(ctx->pTextBuffer);
  Parm first;
  const bool hasFirst = h.ParameterCount > 0 && readParm(data + VKCFH_LENGTH, length - VKCFH_LENGTH, &first);
  if (h.ParameterCount > 0 && !hasFirst) {
    reportMalformed(ctx, fn19::uscReportEscapeReply, kFirstOfWalk);
    return;
  }
  if (hasFirst && first.Type == VKCFT_INTEGER && first.Id == kEscapeType && first.Value == 1) {
    const i64 at = VKCFH_LENGTH + first.StrucLength;
    Parm text;
    if (h.ParameterCount < 2 || !readParm(data + at, length - at, &text) ||
        text.Type != VKCFT_STRING || text.Id != kEscapeText || text.StringLength < 0 ||
        text.StringLength > text.StrucLength - 20) {
      reportMalformed(ctx, fn19::uscReportEscapeReply, kBadText);
      return;
    }
    reportBytes(ctx, text.Data, text.StringLength);
    return;
  }
  // A programmable-command response: worded as a local one, except for the
  // summary of a command whose error responses came before it.
  if (h.Reason == VKRCCF_COMMAND_FAILED) return;
  u8* reply = static_cast<u8*>(ctx->pReplyBuffer);
  memcpy(reply, data, static_cast<size_t>(length));
  memset(reply + length, 0, static_cast<size_t>(kTextLength - length));
  std::unique_ptr<char[]> words(new (std::nothrow) char[kTextLength]);
  if (words == nullptr) return;
  words[0] = '\0';
  uscConvertBadReturn(ctx, words.get());
  report(ctx, words.get());
}

// The numbers of a mainframe count reply: a decimal at character 18, a
// hexadecimal at 35 and at 52, each read only within the data.
struct CountReply {
  i64 Count = 0;
  i64 ReturnCode = 0;
  i64 Reason = 0;
};

i64 numberAt(const char* text, i64 length, i64 at, int base) {
  i64 value = 0;
  while (at < length && text[at] == ' ') ++at;
  for (; at < length; ++at) {
    const char c = text[at];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * base + digit;
    if (value > 0x7fffffff) return 0x7fffffff;
  }
  return value;
}

CountReply readCountReply(const char* text, i64 length) {
  CountReply c;
  c.Count = numberAt(text, length, 18, 10);
  c.ReturnCode = numberAt(text, length, 35, 16);
  c.Reason = numberAt(text, length, 52, 16);
  return c;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY int32_t uscOpenEsc(PcmContext* ctx) {
  XTR_FUNCTION(fn19::uscOpenEsc);
  UscScriptRequest* r = requestOf(ctx);
  const bool mainframe = (r->Flags & USCF_MAINFRAME) != 0;
  char target[49] = {};
  memcpy(target, r->QMgrName, strnlen(r->QMgrName, 48));
  VKOD od = queueDescriptor(mainframe ? "SYSTEM.COMMAND.INPUT" : "SYSTEM.ADMIN.COMMAND.QUEUE", target);
  if (!mainframe) memcpy(ctx->pRequestMsgDesc->Format, "VKADMIN ", 8);
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  pcmIndirectVerbs.Open(ctx->Hconn, &od, kOpenCommandQ, &hobj, &cc, &rc);
  r->CommandQHobj = cc == VKCC_FAILED ? VKHO_UNUSABLE_HOBJ : hobj;
  if (cc == VKCC_FAILED) XTR_RETURN(rc);
  VKOD reply = queueDescriptor("SYSTEM.VKSC.REPLY.QUEUE", "");
  hobj = VKHO_UNUSABLE_HOBJ;
  pcmIndirectVerbs.Open(ctx->Hconn, &reply, kOpenReplyQ, &hobj, &cc, &rc);
  r->ReplyQueueHobj = cc == VKCC_FAILED ? VKHO_UNUSABLE_HOBJ : hobj;
  if (cc != VKCC_FAILED) memcpy(ctx->pRequestMsgDesc->ReplyToQ, reply.ObjectName, 48);
  XTR_RETURN(rc);
}

extern "C" VKSC_ENTRY int32_t uscCloseEsc(PcmContext* ctx) {
  XTR_FUNCTION(fn19::uscCloseEsc);
  UscScriptRequest* r = requestOf(ctx);
  i32 first = 0;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  if (r->CommandQHobj != VKHO_UNUSABLE_HOBJ) {
    pcmIndirectVerbs.Close(ctx->Hconn, &r->CommandQHobj, VKCO_NONE, &cc, &rc);
    if (cc == VKCC_FAILED) first = rc;
    r->CommandQHobj = VKHO_UNUSABLE_HOBJ;
  }
  if (r->ReplyQueueHobj != VKHO_UNUSABLE_HOBJ) {
    pcmIndirectVerbs.Close(ctx->Hconn, &r->ReplyQueueHobj, VKCO_DELETE, &cc, &rc);
    if (cc == VKCC_FAILED && first == 0) first = rc;
    r->ReplyQueueHobj = VKHO_UNUSABLE_HOBJ;
  }
  XTR_RETURN(first);
}

namespace {

// The command descriptor before each send: a request for exception
// reports, not persistent, and a new message id from the queue manager.
void prepareSend(PcmContext* ctx) {
  VKMD* md = ctx->pRequestMsgDesc;
  md->Report = kReportException;
  md->MsgType = VKMT_REQUEST;
  md->Persistence = VKPER_NOT_PERSISTENT;
  memset(md->MsgId, 0, sizeof md->MsgId);
}

i32 putCommand(PcmContext* ctx, i64 length, const void* message) {
  VKPMO pmo = defaultPutOptions();
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  pcmIndirectVerbs.Put(ctx->Hconn, requestOf(ctx)->CommandQHobj, ctx->pRequestMsgDesc, &pmo,
                       static_cast<VKLONG>(length), message, &cc, &rc);
  return cc == VKCC_FAILED ? rc : 0;
}

}  // namespace

extern "C" VKSC_ENTRY int32_t uscSendEscape(PcmContext* ctx, const char* text) {
  XTR_FUNCTION(fn19::uscSendEscape);
  const i64 length = static_cast<i64>(strlen(text));
  const i64 total = escapeLength(length);
  // The command is written into the command buffer, which must hold it.
  if (ctx->pCommandBuffer == nullptr || total > kTextLength) XTR_RETURN(VKRC_DATA_LENGTH_ERROR);
  prepareSend(ctx);
  u8* m = static_cast<u8*>(ctx->pCommandBuffer);
  const PcfHeader h = {VKCFT_COMMAND, VKCFH_LENGTH, VKCFH_VERSION_1, kEscapeCommand, 1, VKCFC_LAST,
                       0, 0, 2};
  writeEscape(m, h, text, length);
  XTR_RETURN(putCommand(ctx, total, m));
}

extern "C" VKSC_ENTRY int32_t uscSendLurexCmd(PcmContext* ctx, const char* text) {
  XTR_FUNCTION(fn19::uscSendLurexCmd);
  prepareSend(ctx);
  memcpy(ctx->pRequestMsgDesc->Format, "VKSTR   ", 8);
  XTR_RETURN(putCommand(ctx, static_cast<i64>(strlen(text)), text));
}

extern "C" VKSC_ENTRY int32_t uscReportEscapeReply(PcmContext* ctx, int32_t late) {
  XTR_FUNCTION(fn19::uscReportEscapeReply);
  UscScriptRequest* r = requestOf(ctx);
  const i32 kind = (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 0;
  i64 received = 0, expected = 0;
  bool heading = false;
  for (;;) {
    const Got got = getReply(ctx, kGetWait, false);
    if (!got.Ok) XTR_RETURN(getFailure(r, got.Reason));
    ++received;
    lateHeading(ctx, late != 0, &heading, kind);
    if (got.Length < VKCFH_LENGTH) {
      reportMalformed(ctx, fn19::uscReportEscapeReply, kShortHeader);
      continue;
    }
    PcfHeader h;
    memcpy(&h, ctx->pTextBuffer, sizeof h);
    // What is not a response tells nothing of the last one.
    if (h.Type != VKCFT_RESPONSE || h.ParameterCount < 0) {
      reportMalformed(ctx, fn19::uscReportEscapeReply, kBadHeader);
      continue;
    }
    if (h.Control == VKCFC_LAST) expected = h.MsgSeqNumber;
    reportEscapeResponse(ctx, h, got.Length);
    if (received == expected) break;
  }
  XTR_RETURN(0);
}

extern "C" VKSC_ENTRY int32_t uscReportLurexReply(PcmContext* ctx, int32_t late) {
  XTR_FUNCTION(fn19::uscReportLurexReply);
  UscScriptRequest* r = requestOf(ctx);
  i64 received = 0, expected = 0;
  CountReply counted;
  bool heading = false;
  Got got;
  for (;;) {
    got = getReply(ctx, kGetWait, false);
    if (!got.Ok) break;
    ++received;
    if (memcmp(ctx->pReplyMsgDesc->Format, "VKCMD1  ", 8) == 0) {
      counted = readCountReply(ctx->pTextBuffer, got.Length);
      expected = counted.Count;
    }
    lateHeading(ctx, late != 0, &heading, 0);
    reportBytes(ctx, reinterpret_cast<const u8*>(ctx->pTextBuffer), got.Length);
    if (received == expected) break;
  }
  raise(r, 10);
  if (!got.Ok) XTR_RETURN(getFailure(r, got.Reason));
  if (counted.ReturnCode == 0 && counted.Reason == 4 && late == 0) XTR_RETURN(2);
  XTR_RETURN(0);
}

extern "C" VKSC_ENTRY int32_t uscTidyUpReplyQ(PcmContext* ctx) {
  XTR_FUNCTION(fn19::uscTidyUpReplyQ);
  UscScriptRequest* r = requestOf(ctx);
  if (r->ReplyQueueHobj == VKHO_UNUSABLE_HOBJ) XTR_RETURN(0);
  const i32 savedWait = r->ReplyWait;
  r->ReplyWait = 0;
  const bool mainframe = (r->Flags & USCF_MAINFRAME) != 0;
  i32 reported = 0;
  for (;;) {
    const Got browsed = getReply(ctx, kBrowseFirst, true);
    if (!browsed.Ok) break;
    memcpy(ctx->pRequestMsgDesc->MsgId, ctx->pReplyMsgDesc->CorrelId, 24);
    const i32 result = mainframe ? uscReportLurexReply(ctx, 1) : uscReportEscapeReply(ctx, 1);
    if (result == 0) ++reported;
    // A reply that cannot be got stays where the next browse finds it.
    if (static_cast<u32>(result) == kGetFailed) break;
  }
  r->ReplyWait = savedWait;
  XTR_RETURN(reported);
}

extern "C" VKSC_ENTRY void uscSendEscapeReply(PcmContext* ctx, int32_t* pCompCode, int32_t* pReason) {
  XTR_FUNCTION(fn19::uscSendEscapeReply);
  const i32 room = std::max(ctx->BufferLength, 0);
  const i64 length = static_cast<i64>(strnlen(ctx->pTextBuffer, static_cast<size_t>(room)));
  const i64 total = escapeLength(length);
  void* block = nullptr;
  if (xcsGetMem(fn19::uscSendEscapeReply, static_cast<u32>(std::max<i64>(total, kTextLength)), 0,
                &block) != 0 ||
      block == nullptr) {
    *pCompCode = VKCC_FAILED;
    *pReason = static_cast<i32>(0x20008103);
    return;
  }
  u8* m = static_cast<u8*>(block);
  PcfHeader h;
  memcpy(&h, ctx->pReplyBuffer, sizeof h);
  h.ParameterCount = 2;
  writeEscape(m, h, ctx->pTextBuffer, length);
  setReplyMsgId(ctx);
  // The command server sends a closing response only when the last
  // response of the command was not marked last: this one counts.
  pcm::lastSentControl = h.Control;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  pcmVerbs.Put(ctx->Hconn, ctx->ReplyQHobj, ctx->pReplyMsgDesc, ctx->pPutMsgOpts,
               static_cast<VKLONG>(total), m, &cc, &rc);
  xcsFreeMem(fn19::component, block);
  *pCompCode = cc;
  *pReason = rc;
}
