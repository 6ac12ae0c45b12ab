// libFuzzer target of the reply reader of indirect mode: any bytes as the
// replies of one command.  The input is cut into replies at each 0xFF 0xFE
// pair; a get hands them out in turn, each into the 16384-byte text buffer
// as a peer's message would arrive, and then reports that no message is
// left.  Each input is collected once as an escape target's replies and
// once, as a mainframe's ("VKCMD1  " for the first), with the late flag
// set the second time, to a report stream that keeps nothing.  A result
// other than the collection's own, a get more than the replies and the
// closing one, and every sanitizer report, stop the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzroot.h"
#include "pcm.h"

namespace {

std::vector<std::vector<uint8_t>> replies;
size_t next = 0, gets = 0;
bool mainframe = false;

void fuzzGet(VKHCONN, VKHOBJ, VKMD* md, VKGMO*, VKLONG size, VKPTR buffer, VKLONG* length,
             VKLONG* cc, VKLONG* rc) {
  ++gets;
  if (next >= replies.size()) {
    *cc = 2;
    *rc = 2033;
    return;
  }
  const std::vector<uint8_t>& r = replies[next];
  memcpy(md->Format, mainframe && next == 0 ? "VKCMD1  " : "VKADMIN ", 8);
  ++next;
  const size_t n = r.size() < static_cast<size_t>(size) ? r.size() : static_cast<size_t>(size);
  if (n > 0) memcpy(buffer, r.data(), n);
  *length = static_cast<VKLONG>(r.size());
  *cc = r.size() > static_cast<size_t>(size) ? 2 : 0;
  *rc = *cc == 2 ? 2080 : 0;
}

void noPut(VKHCONN, VKHOBJ, VKMD*, VKPMO*, VKLONG, const void*, VKLONG* cc, VKLONG* rc) {
  *cc = 0;
  *rc = 0;
}
void noQueryHpool(VKHCONN, HSUBPOOL* pool, VKLONG* cc, VKLONG* rc) {
  *pool = xcsIC_MINI_SUBPOOL;
  *cc = 2;
  *rc = 2018;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzCopyCodeSetTable();
  pcm::pcmIndirectVerbs.Get = fuzzGet;
  pcm::pcmVerbs.Put = noPut;
  pcm::pcmVerbs.QueryHpool = noQueryHpool;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  replies.clear();
  replies.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      replies.emplace_back();
      ++i;
      continue;
    }
    replies.back().push_back(data[i]);
  }
  static std::vector<uint8_t> reply(16384), command(16384);
  static std::vector<char> text(16384);
  FILE* sink = fopen("/dev/null", "w");
  if (sink == nullptr) abort();
  UscScriptRequest request;
  memset(&request, 0, sizeof request);
  request.ReportStream = sink;
  request.ReplyWait = 1;
  request.CommandQHobj = 1;
  request.ReplyQueueHobj = 2;
  VKMD replyMd, requestMd;
  memset(&replyMd, 0, sizeof replyMd);
  memset(&requestMd, 0, sizeof requestMd);
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Flags = PCMF_SCRIPT | PCMF_TEXT_REPLIES;
  ctx.pScriptRequest = &request;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = text.data();
  ctx.pCommandBuffer = command.data();
  ctx.BufferLength = 16384;
  for (int pass = 0; pass < 2; ++pass) {
    next = gets = 0;
    mainframe = pass == 1;
    request.Flags = mainframe ? USCF_MAINFRAME : 0;
    const int32_t result = mainframe ? uscReportLurexReply(&ctx, 1) : uscReportEscapeReply(&ctx, 0);
    if (result != 0 && result != 2 && result != 0x8416 && result != static_cast<int32_t>(0x20009510))
      abort();
    if (gets > replies.size() + 1) abort();
  }
  fclose(sink);
  return 0;
}
