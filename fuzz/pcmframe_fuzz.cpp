// libFuzzer target of the command processor frame: any bytes as a command
// message.  Each input goes to the dispatcher uscRunIt as a message of its
// own length, and its parameters (after a 36-byte header) to the checked
// unpacker and the selector-list unpacker with the tables of a definition
// command, a changing command with force and replace, and an inquiry.  The
// responses are counted by a put that keeps nothing: a message can draw no
// more error responses than it has 16-byte parameters, plus the header's
// four and the closing one, and an inquiry two per object listed.
// Anything else, and every sanitizer report, stops the run.
//
// The inquiries and the object commands run against a kernel of the
// target's own whose answers come from the input's bytes: the object
// list's count (negative and huge ones too), the objects' types, values
// and namelist counts, failures of any object, of the list's calls, of
// its delete and of definitions and changes (with selectors flagged).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pcm.h"

namespace {

size_t responses = 0;

// The kernel's answers: the input's bytes, read cyclically.
const uint8_t* fuzzBytes = nullptr;
size_t fuzzSize = 0, fuzzAt = 0;
int64_t listed = 0;

uint8_t nextByte() {
  if (fuzzSize == 0) return 0;
  return fuzzBytes[fuzzAt++ % fuzzSize];
}
int32_t nextWord() {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) v = static_cast<int32_t>(static_cast<uint32_t>(v) << 8 | nextByte());
  return v;
}
// A failure now and then: its completion code and reason.
void answer(VKLONG* cc, VKLONG* rc) {
  static const int32_t kReasons[] = {2085, 2101, 2009, 2162, 2035, 2195, 2071, 2067};
  const uint8_t b = nextByte();
  *cc = b < 200 ? 0 : b < 220 ? 1 : 2;
  *rc = *cc == 0 ? 0 : kReasons[b % 8];
}

void fuzzDefine(VKHCONN, VKLONG, LOS* los, const char*, VKLONG, const VKLONG*, VKLONG, const VKLONG*,
                VKLONG charLength, const VKCHAR* chars, VKLONG*, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || charLength < 0 || (charLength > 0 && chars == nullptr)) abort();
  // The object list is defined with the name to match alone.
  if (los->ObjectType == 64 && charLength != 48) abort();
  answer(cc, rc);
}

void fuzzSet1(VKHCONN, LOS* los, VKLONG, VKLONG count, const VKLONG*, VKLONG intCount,
              const VKLONG*, VKLONG charLength, const VKCHAR*, VKLONG* errors, VKLONG* cc,
              VKLONG* rc) {
  if (los == nullptr || count < 0 || intCount < 0 || charLength < 0) abort();
  for (VKLONG i = 0; errors != nullptr && i < count; ++i) errors[i] = nextByte() < 240 ? 0 : 2068;
  answer(cc, rc);
}

void fuzzDelete(VKHCONN, LOS* los, VKLONG, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr) abort();
  answer(cc, rc);
}

void fuzzInq1(VKHCONN, LOS* los, VKLONG count, const VKLONG* selectors, VKLONG intCount,
              VKLONG* ints, VKLONG charLength, VKCHAR* chars, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || count < 0 || intCount < 0 || charLength < 0) abort();
  answer(cc, rc);
  if (*cc == 2) return;
  // Every area the caller gives is written to its end.
  if (charLength > 0) memset(chars, ' ', static_cast<size_t>(charLength));
  if (los->ObjectType == 64 && count == 1 && selectors[0] == 2) {
    const uint8_t how = nextByte();
    listed = how < 240 ? how % 24 : how < 250 ? (nextWord() % 4096) : 0x7fffffff;
    if (intCount >= 1) ints[0] = static_cast<VKLONG>(listed);
    return;
  }
  if (los->ObjectType == 64) {
    for (VKLONG at = 0; at + 48 <= charLength; at += 48) {
      snprintf(chars + at, 48, "FZ.%ld", static_cast<long>(at / 48));
      chars[at + strlen(chars + at)] = ' ';
    }
    return;
  }
  static const int32_t kTypes[] = {1, 2, 3, 6, 1, 99};
  for (VKLONG i = 0; i < intCount; ++i) {
    const uint8_t b = nextByte();
    ints[i] = b < 128 ? kTypes[b % 6] : b < 250 ? b % 4 : nextWord();
  }
  for (VKLONG i = 0; i < charLength; ++i) chars[i] = static_cast<VKCHAR>(nextByte());
}

// A queue's statistics: the block must be "LPIP"; the counters are the
// input's words.
void fuzzPerf1(VKHCONN, LOS* los, void* stats, VKLONG* cc, VKLONG* rc) {
  if (los == nullptr || stats == nullptr || memcmp(stats, "LPIP", 4) != 0) abort();
  answer(cc, rc);
  for (int i = 0; i < 4; ++i) {
    const int32_t v = nextWord();
    memcpy(static_cast<char*>(stats) + 8 + 4 * i, &v, 4);
  }
}

void countingPut(VKHCONN, VKHOBJ, VKMD*, VKPMO*, VKLONG length, const void* buffer, VKLONG* cc,
                 VKLONG* rc) {
  if (length < 36 || buffer == nullptr) abort();
  ++responses;
  *cc = 0;
  *rc = 0;
}

struct Tables {
  std::vector<int32_t> ids, maxLengths, idReasons;
  int32_t force, replace, area;
};

// Ids of every kind the command language writes, with the widths of
// their slots.
const Tables kTables[] = {
    {{2016, 2013, 2020, 3509, 3510, 3514, 15, 13, 20, 24, 1501},
     {48, 64, 12288, 128, 128, 32, 0, 0, 0, 0, 0}, {2017, 4052, 99, 4053, 0}, 0, 0, 16384},
    {{2016, 2013, 2020, 15, 3}, {48, 64, 96, 0, 0}, {}, 1, 1, 100},
    {{3501, 1511, 2029}, {20, 0, 48}, {}, 1, 0, 0},
};
const int32_t kSelectors[] = {3, 15, 20, 2016, 2013, 1009};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    pcm::pcmVerbs.Put = countingPut;
    pcm::pcmVerbs.Define = fuzzDefine;
    pcm::pcmVerbs.Set1 = fuzzSet1;
    pcm::pcmVerbs.Delete = fuzzDelete;
    pcm::pcmVerbs.Inq1 = fuzzInq1;
    pcm::pcmVerbs.Perf1 = fuzzPerf1;
    return true;
  }();
  (void)ready;
  if (size > 65536) return 0;
  // The command buffer is the message, 4-byte aligned, of exactly its length.
  std::vector<int32_t> words((size + 3) / 4 + 1, 0);
  auto* message = reinterpret_cast<unsigned char*>(words.data());
  memcpy(message, data, size);
  std::vector<unsigned char> reply(16384), command(message, message + size);
  std::vector<char> text(16384);
  VKMD replyMd = {}, requestMd = {};
  memset(requestMd.UserIdentifier, ' ', 12);
  VKPMO pmo = {};
  PcmContext ctx = {};
  ctx.Hconn = 1;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = text.data();
  ctx.BufferLength = 16384;
  ctx.pCommandBuffer = size > 0 ? message : nullptr;
  const size_t bound = size / 16 + 6;

  responses = 0;
  fuzzBytes = data;
  fuzzSize = size;
  fuzzAt = 0;
  listed = 0;
  uscRunIt(&ctx, static_cast<int32_t>(size));
  const int64_t objects = listed > 0 && listed < 1000000 ? listed : 0;
  if (responses > bound + 2 * static_cast<size_t>(objects) + 2) abort();
  if (size < 36) return 0;

  int32_t parmCount;
  memcpy(&parmCount, message + 32, 4);
  for (const Tables& t : kTables) {
    responses = 0;
    void* p = message + 36;
    int32_t remaining = static_cast<int32_t>(size - 36);
    int32_t force = t.force, replace = t.replace, found = 0, ints = 0, area = t.area;
    std::vector<int32_t> foundIds(t.ids.size()), intValues(t.ids.size());
    std::vector<unsigned char> stringArea(static_cast<size_t>(t.area) + 1);
    int32_t cc = -1, rc = -1;
    pcmUnpackMsgParms(&ctx, parmCount, &remaining, &p, static_cast<int32_t>(t.ids.size()),
                      t.ids.data(), t.idReasons.empty() ? nullptr : t.idReasons.data(),
                      t.maxLengths.data(), &force, &replace, &found, foundIds.data(), &ints,
                      intValues.data(), &area, t.area > 0 ? stringArea.data() : nullptr, &cc, &rc);
    const auto* at = static_cast<unsigned char*>(p);
    if (at < message + 36 || at > message + size || remaining < 0 ||
        remaining != static_cast<int32_t>(message + size - at) || area > t.area ||
        found > static_cast<int32_t>(t.ids.size()) || (cc != 0 && rc != 3008) || responses > bound) {
      fprintf(stderr, "pcmUnpackMsgParms: outputs out of bounds\n");
      abort();
    }
    // A selector list where the walk stopped.
    int32_t count = -1;
    const int32_t* values = nullptr;
    pcmUnpackIntList(&ctx, &remaining, &p, 1009, 1002, 6, kSelectors, &count, &values, &cc, &rc);
    if (cc == 0) {
      int64_t sum = 0;
      for (int32_t i = 0; i < count; ++i) sum += values[i];  // each value readable
      (void)sum;
    }
  }
  return 0;
}
