// The command runner: uscRunCommand runs one command text (parse, dispatch
// and the text of everything it produces), uscRunIt dispatches one command
// message to its processor and sends the closing response, and the output
// routines every part of the runner uses: message texts, report lines and
// the posting of a text line.
//
// The dispatcher reads the command message's header before it trusts it:
// a message shorter than its header, or a header that is not a command's,
// is answered with error responses and reaches no processor.  The runner
// keeps nothing between calls: buffers it takes for a call are released
// before it returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

#include "pcm.h"

namespace pcm {

namespace {

constexpr i32 kMessageLength = 250;
constexpr i32 kWorkBuffer = 16384;

u32 optionOf(i32 kind) {
  switch (kind) {
    case 0:
      return xcsMSG_NO_PREFIX;
    case 4:
      return xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE;
    case 16:
      return xcsMSG_IGNORED_BIT | xcsMSG_PREFIX;
    default:
      return xcsMSG_PREFIX;
  }
}

i32 lineKind(const PcmContext* ctx) { return (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 1; }

// The header of the response a posted line travels in.
PcfHeader* replyHeader(PcmContext* ctx) { return static_cast<PcfHeader*>(ctx->pReplyBuffer); }

void markLine(PcmContext* ctx) {
  if (ctx->Flags & PCMF_SCRIPT) return;
  PcfHeader* h = replyHeader(ctx);
  h->Control = VKCFC_NOT_LAST;
  h->MsgSeqNumber = ctx->ReplySeqNumber++;
}

// Copies a line into the text buffer (cut to it) and posts it.
void postLine(PcmContext* ctx, const char* line, size_t length) {
  const size_t room = static_cast<size_t>(ctx->BufferLength > 0 ? ctx->BufferLength - 1 : 0);
  length = std::min(length, room);
  memcpy(ctx->pTextBuffer, line, length);
  ctx->pTextBuffer[length] = '\0';
  markLine(ctx);
  uscPostReply(ctx);
}

void postMessage(PcmContext* ctx, u32 code, char* scratch) {
  XMSA inserts = xcsMakeInserts();
  uscGetMessage(code, &inserts, lineKind(ctx), scratch);
  postLine(ctx, scratch, strlen(scratch));
}

// Indirect mode: the text sent to the target, and its replies collected
// (a mainframe's in as many batches as it announces).  0 when every reply
// was reported or the send failed (KTL9511 is then the failure code),
// else the collection's failure.
u32 sendIndirect(PcmContext* ctx, const char* text, u32* failure) {
  const bool mainframe = (ctx->pScriptRequest->Flags & USCF_MAINFRAME) != 0;
  const i32 put = mainframe ? uscSendLurexCmd(ctx, text) : uscSendEscape(ctx, text);
  if (put != 0) {
    *failure = rrcE_VKPUT_FAILED;
    return 0;
  }
  i32 result;
  if (mainframe) {
    while ((result = uscReportLurexReply(ctx, 0)) == 2) {
    }
  } else {
    result = uscReportEscapeReply(ctx, 0);
  }
  *failure = static_cast<u32>(result);
  return static_cast<u32>(result);
}

bool drawsUsage(u32 code) {
  return code == uscRC_SYNTAX_ERROR || code == uscRC_DUPLICATE_PARM || code == uscRC_NO_XMIT_Q ||
         code == uscRC_Q_TYPE_TWICE;
}

// The failure output of a command: its message, and for the parse reasons
// that draw one, the text up to the error and the usage.
i32 failureOutput(PcmContext* ctx, u32 code, const char* text, const i32* error, char* scratch,
                  i32 result) {
  if (!drawsUsage(code)) {
    postMessage(ctx, code, scratch);
    return result;
  }
  const i64 textLength = static_cast<i64>(strlen(text));
  const i64 at = std::max<i64>(0, std::min<i64>(error[USC_ERR_LENGTH], textLength));
  if (at > 0 && text[at - 1] == '?') {
    if (ctx->Flags & PCMF_SCRIPT) result = 0;
  } else {
    postMessage(ctx, code, scratch);
    postLine(ctx, text, static_cast<size_t>(at));
  }
  char* line = ctx->pTextBuffer;
  line[0] = '\n';
  line[1] = '\0';
  markLine(ctx);
  XMSA inserts = xcsMakeInserts();
  uscGetMessage(error[USC_ERR_TYPE_NAME] == 0 ? 0x8426 : 0x8427, &inserts, lineKind(ctx), scratch);
  const size_t room = static_cast<size_t>(std::max(ctx->BufferLength - 2, 0));
  strncat(line, scratch, room);
  // The usage text begins on the line after the usage message.
  const size_t end = strlen(line);
  if (end > 1 && line[end - 1] == '\n') line[end - 1] = '\0';
  uscReturnSyntaxText(ctx, error);
  uscPostReply(ctx);
  return result;
}

}  // namespace

void writeReport(void* stream, const char* text, i64 limit) {
  FILE* out = static_cast<FILE*>(stream);
  if (out == nullptr) return;
  const char* p = text;
  const char* end = text + strlen(text);
  do {
    const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const i64 segment = (newline != nullptr ? newline : end) - p;
    if (segment <= limit - 2) {
      fwrite(p, 1, static_cast<size_t>(segment), out);
      fputc('\n', out);
      p += segment;
      if (p < end) ++p;  // past its newline
    } else {
      const i64 take = std::min<i64>(limit, end - p);
      fwrite(p, 1, static_cast<size_t>(take), out);
      if (p[take - 1] != '\n') fputc('\n', out);
      p += take;
    }
  } while (p < end);
  fflush(out);
}

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY xcsRC uscGetMessage(u32 code, XMSA* inserts, i32 kind, char* buffer) {
  const u32 option = optionOf(kind);
  xcsRC rc = xcsGetMessage(code, option, *inserts, buffer, kMessageLength, nullptr, nullptr);
  if (rc != 0 && rc != 0x10806133) {
    inserts->Arith1 = code;
    rc = xcsGetMessage(ocmRC_UNEXPECTED_ERROR, option, *inserts, buffer, kMessageLength, nullptr,
                       nullptr);
  }
  return rc;
}

extern "C" VKSC_ENTRY void uscWriteMessage(void* stream, u32 code, XMSA* inserts, i32 kind) {
  char text[252];
  uscGetMessage(code, inserts, kind, text);
  if (stream == nullptr) return;
  fputs(text, static_cast<FILE*>(stream));
  fputc('\n', static_cast<FILE*>(stream));
}

extern "C" VKSC_ENTRY void uscWriteReport(void* stream, const char* text) {
  const long max = sysconf(_SC_LINE_MAX);
  writeReport(stream, text, max > 0 ? max : 256);
}

extern "C" VKSC_ENTRY int32_t uscPostReply(PcmContext* ctx) {
  if (ctx->Flags & PCMF_SCRIPT) {
    const UscScriptRequest* r = ctx->pScriptRequest;
    uscWriteReport(r != nullptr ? r->ReportStream : nullptr, ctx->pTextBuffer);
    return 0;
  }
  // With text replies asked for (an escape), the line goes back to the
  // requester as one escape response; a requester of programmable-command
  // responses gets no text.
  if ((ctx->Flags & PCMF_TEXT_REPLIES) == 0) return 0;
  i32 compCode = 0, reason = 0;
  uscSendEscapeReply(ctx, &compCode, &reason);
  return compCode == VKCC_FAILED ? reason : 0;
}

extern "C" VKSC_ENTRY int32_t uscParseInit(void) { return 0; }
extern "C" VKSC_ENTRY int32_t uscParseTerm(void) { return 0; }

extern "C" VKSC_ENTRY int32_t uscRunIt(PcmContext* ctx, int32_t length) {
  XTR_FUNCTION(fn19::uscRunIt);
  i32 compCode = VKCC_FAILED;
  i32 reason = 0x8404;
  i32 result = 0;
  const u8* msg = static_cast<const u8*>(ctx->pCommandBuffer);
  ctx->RepliesSuppressed = 0;
  if (msg == nullptr || length < VKCFH_LENGTH) {
    ctx->Command = 0;
    errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
    reason = VKRCCF_COMMAND_FAILED;
  } else {
    PcfHeader h;
    memcpy(&h, msg, sizeof h);
    ctx->Command = h.Command;
    bool bad = false;
    auto check = [&](bool ok, i32 refusal) {
      if (ok) return;
      errorResponse(ctx, refusal);
      bad = true;
    };
    check(h.Type == VKCFT_COMMAND, VKRCCF_CFH_TYPE_ERROR);
    check(h.StrucLength == VKCFH_LENGTH, VKRCCF_CFH_LENGTH_ERROR);
    check(h.Version == VKCFH_VERSION_1, VKRCCF_CFH_VERSION_ERROR);
    check(h.ParameterCount >= 0, VKRCCF_CFH_PARM_COUNT_ERROR);
    PcmProcessor* processor = bad ? nullptr : processorFor(h.Command);
    if (bad) {
      reason = VKRCCF_COMMAND_FAILED;
    } else if (processor == nullptr) {
      reason = 8;
    } else {
      result = processor(ctx, length, static_cast<PcfHeader*>(ctx->pCommandBuffer), &compCode,
                         &reason);
      if (h.Command == VKCMD_INQUIRE_CHANNEL && reason == 4044) reason = VKRCCF_COMMAND_FAILED;
    }
  }
  if (reason == 0 && result != 0) {
    ctx->RepliesSuppressed = 0;
    XTR_RETURN(0);
  }
  const bool script = (ctx->Flags & PCMF_SCRIPT) != 0;
  if (reason == 0 || (script && reason != VKRCCF_COMMAND_FAILED)) {
    PcfHeader* h = static_cast<PcfHeader*>(ctx->pReplyBuffer);
    h->CompCode = compCode;
    h->Reason = reason;
    h->Command = ctx->Command;
    h->ParameterCount = 0;
    if (!script) {
      h->Type = VKCFT_RESPONSE;
      h->StrucLength = VKCFH_LENGTH;
      h->Control = VKCFC_LAST;
      h->MsgSeqNumber = 1;
    }
    uscReply(ctx, &compCode, &reason);
  }
  ctx->RepliesSuppressed = 0;
  XTR_RETURN(reason);
}

extern "C" VKSC_ENTRY int32_t uscRunCommand(PcmContext* ctx, char* text) {
  XTR_FUNCTION(fn19::uscRunCommand);
  static constexpr PcfHeader kTemplate = {VKCFT_COMMAND, VKCFH_LENGTH, VKCFH_VERSION_1, 0, 1,
                                          VKCFC_LAST, 0, 0, 0};
  PcfHeader h = kTemplate;
  h.Type = VKCFT_RESPONSE;
  memcpy(ctx->pReplyBuffer, &h, sizeof h);

  std::unique_ptr<u8[]> ownBuffer;
  UscScriptRequest ownRequest;
  void* const savedBuffer = ctx->pCommandBuffer;
  UscScriptRequest* const savedRequest = ctx->pScriptRequest;
  if (ctx->pCommandBuffer == nullptr) {
    ownBuffer.reset(new (std::nothrow) u8[kWorkBuffer]);
    if (ownBuffer == nullptr) XTR_RETURN(VKRC_STORAGE_NOT_AVAILABLE);
    ctx->pCommandBuffer = ownBuffer.get();
  }
  if (ctx->pScriptRequest == nullptr) {
    memset(&ownRequest, 0, sizeof ownRequest);
    ctx->pScriptRequest = &ownRequest;
  }
  const bool script = (ctx->Flags & PCMF_SCRIPT) != 0;
  // The message texts are composed behind the command in its buffer.
  i32 offset = script ? ctx->TextOffset : 0;
  if (offset < 0 || offset > kWorkBuffer - 256) offset = 0;
  char* scratch = static_cast<char*>(ctx->pCommandBuffer) + offset;
  UscScriptRequest* request = ctx->pScriptRequest;

  i32 result = 0;
  i32 error[USC_ERR_VALUES] = {0, 0, 0, 0};
  if (request->ReplyWait != 0) {
    u32 failure = 0;
    result = static_cast<i32>(sendIndirect(ctx, text, &failure));
    if (failure != 0) result = failureOutput(ctx, failure, text, error, scratch, result);
  } else {
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    i32 length = 0;
    const u32 rc = uscParse(text, ctx->pCommandBuffer, &length, error);
    if (rc != 0) {
      result = script ? 8 : VKRCCF_COMMAND_FAILED;
      result = failureOutput(ctx, rc, text, error, scratch, result);
      // A text that asks for the usage ("?") is no error.
      if (result != 0 && request->ReturnCode == 0) request->ReturnCode = 10;
    } else if ((request->Flags & USCF_VERIFY) == 0) {
      result = uscRunIt(ctx, length);
      if (script && result != 0) result = 4;
    }
  }
  ctx->pCommandBuffer = savedBuffer;
  ctx->pScriptRequest = savedRequest;
  XTR_RETURN(result);
}

extern "C" VKSC_ENTRY uint32_t pcmSortOutSyntaxErrorMessage(void* insertBlock, int32_t /*unused*/,
                                                            const char* text, int32_t position,
                                                            char* buffer) {
  XMSA* inserts = static_cast<XMSA*>(insertBlock);
  const i64 len = static_cast<i64>(strlen(text));
  const i64 p = std::max<i64>(0, std::min<i64>(position, len));
  auto delimiter = [](char c) { return c == '(' || c == ')' || c == ' '; };
  // The word from `from` up to the next delimiter or the end, at most 255.
  static thread_local char first[256], second[256];
  auto word = [&](i64 from, char* out) {
    i64 to = from;
    while (to < len && !delimiter(text[to]) && to - from < 255) ++to;
    memcpy(out, text + from, static_cast<size_t>(to - from));
    out[to - from] = '\0';
  };
  i64 s = p - 1;
  while (s >= 0 && !delimiter(text[s])) --s;
  const i64 wordStart = s + 1;
  while (s >= 0 && text[s] == ' ') --s;
  u32 code;
  first[0] = second[0] = '\0';
  if (s >= 0 && text[s] == '(') {
    if (p == len) {
      code = 0x20009992;
    } else {
      i64 k = s - 1;
      while (k >= 0 && text[k] == ' ') --k;
      i64 ks = k;
      while (ks >= 0 && !delimiter(text[ks])) --ks;
      word(ks + 1, second);
      word(wordStart, first);
      code = 0x20009991;
    }
  } else if (s >= 0 && text[s] == ')') {
    word(wordStart, first);
    code = 0x20009990;
  } else {
    i64 k = s;
    while (k >= 0 && text[k] != '(' && text[k] != ')') --k;
    if (k >= 0 && text[k] == '(') {
      code = 0x20009992;
    } else {
      word(wordStart, first);
      code = 0x20009990;
    }
  }
  inserts->Comment1 = first[0] != '\0' ? first : nullptr;
  inserts->Comment2 = second[0] != '\0' ? second : nullptr;
  return uscGetMessage(code, inserts, 1, buffer);
}
