// libFuzzer target of the command server's work on one request
// (pcmServeRequest): a command message as the command queue may hold one,
// built from a text of the command language's golden table by uscParse,
// or an escape (command 38) whose text is such a command, and then mutated
// by the input (bytes overwritten, the length cut or
// grown, the descriptor's format, the requester and a truncating get),
// served as ktlpcsea serves it.  Every request must be answered: at least
// one response, the last with Control 1, and no response after it; a
// response is at least a header long.  Anything else, and every sanitizer
// report, stops the run.
//
// The kernel is the target's own: its calls succeed or fail by the
// input's bytes, and inquiries answer with blanks and small numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzzroot.h"
#include "pcm.h"

namespace {

// Texts of the golden table of the command language, one per kind of
// command message.
const char* const kSeeds[] = {
    "DEFINE QLOCAL(A) MAXDEPTH(10) DESCR('x')",
    "DEFINE QREMOTE(R) RNAME(X) RQMNAME(QM2) XMITQ(T)",
    "DEFINE QALIAS(AL) TARGQ(A) REPLACE",
    "DEFINE QMODEL(M) DEFTYPE(PERMDYN)",
    "ALTER QLOCAL(A) PUT(DISABLED) GET(ENABLED)",
    "DELETE QLOCAL(A) PURGE",
    "CLEAR QLOCAL(A)",
    "DISPLAY QUEUE(*) ALL",
    "DISPLAY QMGR ALL",
    "ALTER QMGR DESCR('q') DEADQ(DLQ)",
    "DEFINE PROCESS(P) APPLICID('/bin/true')",
    "DISPLAY PROCESS(*)",
    "DEFINE NAMELIST(N) NAMES(A, B, C)",
    "DISPLAY NAMELIST(N*) NAMES",
    "DEFINE CHANNEL(CH1) CHLTYPE(RCVR)",
    "DISPLAY CHANNEL(*)",
    "PING QMGR",
    "DISPLAY CLUSQMGR(*)",
    "REFRESH SECURITY",
};
constexpr size_t kSeedCount = sizeof kSeeds / sizeof kSeeds[0];

std::vector<std::vector<uint8_t>>& seeds() {
  static std::vector<std::vector<uint8_t>> built = [] {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(USC_PARSE_BUFFER_LENGTH);
    for (const char* text : kSeeds) {
      int32_t length = 0, error[USC_ERR_VALUES];
      if (uscParse(text, buffer.data(), &length, error) != 0 || length < VKCFH_LENGTH) {
        fprintf(stderr, "seed not parsed: %s\n", text);
        abort();
      }
      out.emplace_back(buffer.begin(), buffer.begin() + length);
    }
    // The same texts as escapes: type 1 (1017), then the text (3014).
    for (const char* text : kSeeds) {
      const int32_t n = static_cast<int32_t>(strlen(text));
      const int32_t strucLength = 20 + (n + 3) / 4 * 4;
      const PcfHeader h = {VKCFT_COMMAND, VKCFH_LENGTH, VKCFH_VERSION_1, 38, 1, VKCFC_LAST, 0, 0, 2};
      const PcfIntegerParm type = {VKCFT_INTEGER, 16, 1017, 1};
      const int32_t string[5] = {VKCFT_STRING, strucLength, 3014, 0, n};
      std::vector<uint8_t> m(sizeof h + sizeof type + static_cast<size_t>(strucLength), 0);
      memcpy(m.data(), &h, sizeof h);
      memcpy(m.data() + sizeof h, &type, sizeof type);
      memcpy(m.data() + sizeof h + sizeof type, string, sizeof string);
      memcpy(m.data() + sizeof h + sizeof type + sizeof string, text, static_cast<size_t>(n));
      out.push_back(std::move(m));
    }
    return out;
  }();
  return built;
}

const uint8_t* fuzzBytes = nullptr;
size_t fuzzSize = 0, fuzzAt = 0;
uint8_t nextByte() { return fuzzSize == 0 ? 0 : fuzzBytes[fuzzAt++ % fuzzSize]; }

void answer(VKLONG* cc, VKLONG* rc) {
  static const int32_t kReasons[] = {2085, 2101, 2009, 2162, 2035, 2195, 2071, 2067};
  const uint8_t b = nextByte();
  *cc = b < 200 ? 0 : b < 220 ? 1 : 2;
  *rc = *cc == 0 ? 0 : kReasons[b % 8];
}

void fuzzDefine(VKHCONN, VKLONG, LOS* los, const char*, VKLONG, const VKLONG*, VKLONG, const VKLONG*,
                VKLONG charLength, const VKCHAR*, VKLONG*, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || charLength < 0) abort();
  answer(cc, rc);
}
void fuzzSet1(VKHCONN, LOS* los, VKLONG, VKLONG count, const VKLONG*, VKLONG intCount, const VKLONG*,
              VKLONG charLength, const VKCHAR*, VKLONG* errors, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || count < 0 || intCount < 0 || charLength < 0) abort();
  for (VKLONG i = 0; errors != nullptr && i < count; ++i) errors[i] = 0;
  answer(cc, rc);
}
void fuzzDelete(VKHCONN, LOS* los, VKLONG, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr) abort();
  answer(cc, rc);
}
void fuzzPurge(VKHCONN, LOS* los, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr) abort();
  answer(cc, rc);
}
void fuzzInq1(VKHCONN, LOS* los, VKLONG count, const VKLONG*, VKLONG intCount, VKLONG* ints,
              VKLONG charLength, VKCHAR* chars, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || count < 0 || intCount < 0 || charLength < 0) abort();
  answer(cc, rc);
  if (*cc == 2) return;
  if (charLength > 0) memset(chars, ' ', static_cast<size_t>(charLength));
  for (VKLONG i = 0; i < intCount; ++i) ints[i] = nextByte() % 4;
}

size_t responses = 0;
int32_t lastControl = -1;
char seen[512];
bool afterLast = false;

void countingPut(VKHCONN, VKHOBJ, VKMD*, VKPMO*, VKLONG length, const void* buffer, VKLONG* cc,
                 VKLONG* rc) {
  if (length < VKCFH_LENGTH || buffer == nullptr) abort();
  if (lastControl == VKCFC_LAST) afterLast = true;
  PcfHeader h;
  memcpy(&h, buffer, sizeof h);
  if (h.Type != VKCFT_RESPONSE) abort();
  lastControl = h.Control;
  ++responses;
  const size_t used = strlen(seen);
  snprintf(seen + used, sizeof seen - used, " %d/%d/%d", h.CompCode, h.Reason, h.Control);
  *cc = 0;
  *rc = 0;
}
void refusedPut1(VKHCONN, VKOD*, VKMD*, VKPMO*, VKLONG, const void*, VKLONG* cc, VKLONG* rc) {
  *cc = 2;
  *rc = 2085;
}
void noPool(VKHCONN, HSUBPOOL* pool, VKLONG* cc, VKLONG* rc) {
  memset(pool, 0, sizeof *pool);
  *cc = 0;
  *rc = 0;
}
xcsRC quietDisplay(HSUBPOOL, u32, XMSA, u32) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An escape's text lines are worded from the catalogue.
  fuzzCopyCodeSetTable();
  pcm::pcmVerbs.Put = countingPut;
  pcm::pcmVerbs.Put1 = refusedPut1;
  pcm::pcmVerbs.Inq1 = fuzzInq1;
  pcm::pcmVerbs.QueryHpool = noPool;
  pcm::pcmVerbs.Display = quietDisplay;
  pcm::pcmVerbs.Define = fuzzDefine;
  pcm::pcmVerbs.Set1 = fuzzSet1;
  pcm::pcmVerbs.Delete = fuzzDelete;
  pcm::pcmVerbs.Purge = fuzzPurge;
  seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  fuzzBytes = data;
  fuzzSize = size;
  fuzzAt = 4;
  // The message: a seed, its length changed, then bytes overwritten.
  const std::vector<uint8_t>& seed = seeds()[data[0] % seeds().size()];
  std::vector<uint8_t> message(seed);
  const uint8_t cut = data[1];
  if (cut < 40) {
    message.resize(message.size() * cut / 40);
  } else if (cut > 240) {
    message.resize(message.size() + (cut - 240) * 4, 0);
  }
  for (size_t i = 4; i + 2 < size && !message.empty(); i += 3) {
    const size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % message.size();
    message[at] = data[i + 2];
  }
  // The descriptor: the format, the requester, a truncating get.
  const uint8_t how = data[2];
  VKMD request;
  memset(&request, 0, sizeof request);
  memcpy(request.StrucId, "MD  ", 4);
  request.Version = 2;
  request.MsgType = VKMT_REQUEST;
  memcpy(request.Format, (how & 0x3) == 0 ? "VKSTR   " : VKFMT_ADMIN, 8);
  memset(request.UserIdentifier, ' ', sizeof request.UserIdentifier);
  if ((how & 0xC) != 0) memcpy(request.UserIdentifier, "fuzzer", 6);
  memset(request.ReplyToQ, ' ', 48);
  memcpy(request.ReplyToQ, "FUZZ.REPLY", 10);
  memset(request.ReplyToQMgr, ' ', 48);
  const int32_t truncated = (how & 0x30) == 0x30 ? 1 : 0;

  std::vector<uint8_t> reply(16384), text(16384);
  // The command buffer the processors read: the message, no more.
  std::vector<uint8_t> command(message);
  if (command.empty()) command.push_back(0);
  VKMD replyMd;
  memset(&replyMd, 0, sizeof replyMd);
  memcpy(replyMd.Format, VKFMT_ADMIN, 8);
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = 1;
  ctx.ReplyQHobj = 2;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pRequestMsgDesc = &request;
  ctx.ReplySeqNumber = 1;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = reinterpret_cast<char*>(text.data());
  ctx.BufferLength = static_cast<int32_t>(reply.size());
  ctx.pCommandBuffer = command.data();
  memset(ctx.QMgrName, ' ', 48);
  memcpy(ctx.QMgrName, "FUZZQM", 6);
  memset(ctx.QMgrIdentifier, ' ', sizeof ctx.QMgrIdentifier);

  responses = 0;
  lastControl = -1;
  afterLast = false;
  seen[0] = '\0';
  pcmServeRequest(&ctx, static_cast<int32_t>(message.size()), truncated);
  if (responses == 0 || lastControl != VKCFC_LAST || afterLast) {
    fprintf(stderr, "request not answered whole (command %d):%s\n", ctx.Command, seen);
    abort();
  }
  return 0;
}
