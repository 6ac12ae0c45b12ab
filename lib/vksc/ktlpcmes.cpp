// Escape (command 38): a command of the text command language carried in
// a command message and run by the command runner in the requester's
// context, every response of it coming back as text.  The command carries
// two parameters, in this order: the escape type 1017 (1, command-language
// text) and the text 3014.
//
// The text's StringLength has been checked by the unpacker against the
// message's bytes; a text longer than a script command may be is refused
// before anything is taken for it.  The runner parses into a buffer of its
// own, never into the command message's, whose size is the caller's, and
// runs in the same context: the text command's processors see the
// request's descriptor and its user.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "pcm.h"

namespace pcm {

namespace {

constexpr i32 kEscapeType = 1017;
constexpr i32 kEscapeText = 3014;

// One line holding a message, sent back as the runner sends its own.
void postMessageLine(PcmContext* ctx, u32 code) {
  if (ctx->BufferLength < 256) return;
  const PcfHeader h = responseHeader(ctx, VKCFC_NOT_LAST, 0, 0);
  ++ctx->ReplySeqNumber;
  memcpy(ctx->pReplyBuffer, &h, sizeof h);
  XMSA inserts = xcsMakeInserts();
  uscGetMessage(code, &inserts, (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 1, ctx->pTextBuffer);
  const u32 saved = ctx->Flags;
  ctx->Flags |= PCMF_TEXT_REPLIES;
  uscPostReply(ctx);
  ctx->Flags = saved;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY int32_t pcmEscape(PcmContext* ctx, int32_t length, PcfHeader* msg,
                                        int32_t* compCode, int32_t* reason) {
  XTR_FUNCTION(fn19::pcmEscape);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (msg->ParameterCount < 2 || msg->ParameterCount > 2) {
    errorResponse(ctx, msg->ParameterCount < 2 ? VKRCCF_PARM_COUNT_TOO_SMALL
                                               : VKRCCF_PARM_COUNT_TOO_BIG);
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }

  static constexpr i32 kIds[] = {kEscapeType, kEscapeText};
  static constexpr i32 kMaxLengths[] = {0, INT_MAX};
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  i32 found = 0, foundIds[2] = {}, ints = 0, values[2] = {}, stringBytes = 0;
  i32 cc = 0, rc = 0;
  pcmUnpackMsgParms(ctx, 2, &remaining, &parm, 2, kIds, nullptr, kMaxLengths, nullptr, nullptr,
                    &found, foundIds, &ints, values, &stringBytes, nullptr, &cc, &rc);
  if (cc != VKCC_OK) {
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }
  const u32 probe = stringBytes != 0 ? 1 : found != 2 ? 2 : ints != 1 ? 3 : 0;
  if (probe != 0) {
    unexpected(ctx, fn19::pcmEscape, probe,
               static_cast<u32>(probe == 1 ? stringBytes : probe == 2 ? found : ints));
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }
  bool refused = false;
  for (i32 i = 0; i < 2; ++i) {
    if (foundIds[i] != kIds[i]) {
      errorResponse(ctx, VKRCCF_PARM_SEQUENCE_ERROR, kParmInError, kIds[i]);
      refused = true;
    }
  }
  if (!refused && values[0] != 1) {
    errorResponse(ctx, VKRCCF_ESCAPE_TYPE_ERROR, kParmInError, kEscapeType);
    refused = true;
  }
  if (!refused && remaining != 0) {
    errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
    refused = true;
  }
  if (refused) {
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }

  // The two parameters are the integer (16 bytes) and the string, in that
  // order, and lie within the message.
  const u8* text = reinterpret_cast<const u8*>(msg) + VKCFH_LENGTH + 16;
  i32 textLength;
  memcpy(&textLength, text + 16, 4);
  if (textLength > USC_MAX_COMMAND_LENGTH) {
    postMessageLine(ctx, uscRC_TOO_MANY_PARMS);
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[static_cast<size_t>(textLength) + 1]);
  if (copy == nullptr) {
    errorResponse(ctx, VKRC_STORAGE_NOT_AVAILABLE);
    commandFailed(compCode, reason);
    XTR_RETURN(1);
  }
  memcpy(copy.get(), text + 20, static_cast<size_t>(textLength));
  copy[static_cast<size_t>(textLength)] = '\0';

  const u32 savedFlags = ctx->Flags;
  void* const savedBuffer = ctx->pCommandBuffer;
  ctx->Flags |= PCMF_TEXT_REPLIES;
  ctx->pCommandBuffer = nullptr;
  const i32 result = uscRunCommand(ctx, copy.get());
  ctx->Flags = savedFlags;
  ctx->pCommandBuffer = savedBuffer;
  ctx->Command = msg->Command;
  if (result != 0) commandFailed(compCode, reason);
  XTR_RETURN(1);
}
