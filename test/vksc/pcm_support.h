// What the tests of the command processor frame, the runner and the
// formatter share: a command message builder that writes well-formed and
// malformed parameters alike, the fake verbs that stand in for the
// interface library's put, put-one, inquiry and subpool query and for the
// operator message (they record what they were given and answer what the
// test set), and a fixture with one context and its buffers.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pcm.h"

namespace pcmtest {

using Bytes = std::vector<unsigned char>;

// Copies through memcpy, so the offset needs no alignment and the value lands in the host's byte
// order. The offset is not checked: at + 4 must not pass b.size(), which is why the builders below
// grow the vector first.
inline void put32(Bytes& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }
inline int32_t get32(const unsigned char* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A command message; ParameterCount counts the parameters added unless set.
class Msg {
 public:
  // A count or length taken from the values given.
  static constexpr int32_t kDefault = INT32_MIN;

  // Nine 32-bit fields fill the 36 bytes. The command lies at offset 12, where the queue tests
  // read it back, and the parameter count at offset 32, which counted() and parameterCount() patch
  // later.
  explicit Msg(int32_t command = 13, int32_t type = VKCFT_COMMAND) {
    PcfHeader h = {type, 36, 1, command, 1, 1, 0, 0, 0};
    b_.resize(36);
    memcpy(b_.data(), &h, 36);
  }
  // Fields lie at +0 type, +4 length, +8 id and +12 value. strucLength changes the claim alone; 16
  // bytes are appended whatever it says.
  Msg& integer(int32_t id, int32_t value, int32_t strucLength = 16) {
    const size_t at = grow(16);
    put32(b_, at, VKCFT_INTEGER);
    put32(b_, at + 4, strucLength);
    put32(b_, at + 8, id);
    put32(b_, at + 12, value);
    return counted();
  }
  // A string: StrucLength 20 + length rounded up unless given.  Every
  // parameter takes its natural size in the message, whatever StrucLength
  // it claims.
  Msg& string(int32_t id, const std::string& s, int32_t strucLength = -1,
              int32_t length = kDefault) {
    // kDefault is INT32_MIN rather than -1, so a test can still write a negative length. The bytes
    // copied below are those of s, whatever length claims.
    const int32_t len = length != kDefault ? length : static_cast<int32_t>(s.size());
    // The claim is rounded up to a multiple of four: 48 characters give 20 + 48 = 68, 5 characters
    // give 20 + 8 = 28. A negative argument means "work it out".
    const int32_t sl = strucLength >= 0 ? strucLength : 20 + ((static_cast<int32_t>(s.size()) + 3) & ~3);
    const size_t at = grow(20 + ((s.size() + 3) & ~size_t{3}));
    put32(b_, at, VKCFT_STRING);
    put32(b_, at + 4, sl);
    put32(b_, at + 8, id);
    put32(b_, at + 12, 0);
    put32(b_, at + 16, len);
    memcpy(b_.data() + at + 20, s.data(), s.size());
    return counted();
  }
  // Entries lie back to back, width bytes apiece, and the total is rounded up once at the end. Two
  // names of width 48 take 96 bytes and claim 24 + 96 = 120.
  Msg& list(int32_t id, const std::vector<std::string>& items, int32_t width,
            int32_t count = kDefault, int32_t strucLength = -1) {
    const int32_t n = count != kDefault ? count : static_cast<int32_t>(items.size());
    const int32_t bytes = static_cast<int32_t>(items.size()) * width;
    const int32_t sl = strucLength >= 0 ? strucLength : 24 + ((bytes + 3) & ~3);
    const size_t at = grow(24 + ((static_cast<size_t>(bytes) + 3) & ~size_t{3}));
    put32(b_, at, VKCFT_STRING_LIST);
    put32(b_, at + 4, sl);
    put32(b_, at + 8, id);
    put32(b_, at + 12, 0);
    put32(b_, at + 16, n);
    put32(b_, at + 20, width);
    for (size_t i = 0; i < items.size(); ++i) {
      std::string item = items[i];
      // Brings the entry to exactly width bytes, padding a short one with blanks and cutting a
      // long one, so the copy below cannot run into the next slot.
      item.resize(static_cast<size_t>(width), ' ');
      memcpy(b_.data() + at + 24 + i * static_cast<size_t>(width), item.data(), item.size());
    }
    return counted();
  }
  // Four-byte values need no rounding: three of them make 16 + 12 = 28 bytes. count changes the
  // number claimed at +12, not how many values are written.
  Msg& intList(int32_t id, const std::vector<int32_t>& values, int32_t count = kDefault,
               int32_t strucLength = -1) {
    const int32_t n = count != kDefault ? count : static_cast<int32_t>(values.size());
    const int32_t sl = strucLength >= 0 ? strucLength : 16 + 4 * static_cast<int32_t>(values.size());
    const size_t at = grow(16 + 4 * values.size());
    put32(b_, at, VKCFT_INTEGER_LIST);
    put32(b_, at + 4, sl);
    put32(b_, at + 8, id);
    put32(b_, at + 12, n);
    for (size_t i = 0; i < values.size(); ++i) put32(b_, at + 16 + 4 * i, values[i]);
    return counted();
  }
  // A parameter of any type and StrucLength, its bytes after the id zero.
  Msg& raw(int32_t type, int32_t strucLength, int32_t id, size_t bytes) {
    // Type, length and id are written in any case, so at least 12 bytes are taken even when fewer
    // are asked for.
    const size_t at = grow(std::max<size_t>(bytes, 12));
    put32(b_, at, type);
    put32(b_, at + 4, strucLength);
    put32(b_, at + 8, id);
    return counted();
  }
  // Freezes the count: parameters added before or after this call no longer change it. Three
  // parameters followed by parameterCount(2) leave the third as bytes the header does not account
  // for.
  Msg& parameterCount(int32_t n) {
    count_ = n;
    fixed_ = true;
    put32(b_, 32, n);
    return *this;
  }
  // Overwrites any 32-bit field by its byte offset. A count written at offset 32 this way is lost
  // with the next parameter added, unless parameterCount() has fixed it.
  Msg& header(size_t offset, int32_t value) {
    put32(b_, offset, value);
    return *this;
  }
  const Bytes& bytes() const { return b_; }
  int32_t length() const { return static_cast<int32_t>(b_.size()); }

 private:
  // Returns an offset and not a pointer, because a later resize may move the vector's storage. The
  // new bytes are zero, which supplies the padding after strings and lists.
  size_t grow(size_t n) {
    const size_t at = b_.size();
    b_.resize(at + n, 0);
    return at;
  }
  Msg& counted() {
    if (!fixed_) put32(b_, 32, ++count_);
    return *this;
  }
  Bytes b_;
  int32_t count_ = 0;
  bool fixed_ = false;
};

// One response as a fake put saw it.
struct Sent {
  Bytes bytes;
  std::string format;
  Bytes msgId;
  // Needs at least a whole header in bytes; unlike parmId() it does not look at the size.
  PcfHeader header() const {
    PcfHeader h;
    memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // The first parameter's id and value, or 0 and 0.
  int32_t parmId() const { return bytes.size() >= 52 ? get32(bytes.data() + 44) : 0; }
  // A 36-byte header and one 16-byte integer parameter make 52 bytes, with the id at 36 + 8 = 44
  // and the value at 36 + 12 = 48. A bare header therefore reads as 0 and 0.
  int32_t parmValue() const { return bytes.size() >= 52 ? get32(bytes.data() + 48) : 0; }
};

struct Shown {
  HSUBPOOL pool;
  uint32_t code;
  uint32_t first, second;
  std::string text1;
  uint32_t destination;
};

// One kernel call of an object command as a fake saw it.
struct KernelSeen {
  std::string Verb;  // "define", "set", "delete", "purge"
  LOS Los;
  int32_t Options = 0;
  // Filled by fakeDefine; the other verbs leave it empty.
  std::string Like;
  std::vector<int32_t> Selectors, Ints;
  // The string values run together without separators, so a test compares the whole block, padding
  // included.
  std::string Chars;
};

// What the fakes were given and what they answer.
struct Fakes {
  // The vectors only grow while a test runs. A test that makes several calls assigns a fresh
  // Fakes{} between them, or finds the earlier calls at the front.
  std::vector<KernelSeen> kernel;
  int32_t kernelCompCode = 0, kernelReason = 0;
  std::vector<int32_t> kernelErrors;  // the error array the kernel fills
  std::vector<Sent> puts, deadLetters;
  std::vector<Shown> shown;
  int32_t putCompCode = 0, putReason = 0;
  int32_t put1CompCode = 0, put1Reason = 0;
  int32_t inqCompCode = 0, inqReason = 0;
  int32_t maxMsgLength = 4 * 1024 * 1024;
  int32_t hpoolCompCode = 0;
  std::string deadQ = "SYSTEM.DEAD.LETTER.QUEUE";
};
// The verbs have no argument that leads to the test, so they find their data here. SetUp points it
// at the fixture's f_ and TearDown clears it; the fakes follow it unchecked, so they may run only
// in between.
inline Fakes* fakes = nullptr;

inline void fakePut(VKHCONN, VKHOBJ, VKMD* md, VKPMO*, VKLONG length, const void* buffer,
                    VKLONG* cc, VKLONG* rc) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  // Takes copies, so the entry stays as it was when the caller reuses its buffer or descriptor.
  fakes->puts.push_back({Bytes(p, p + length), std::string(md->Format, 8), Bytes(md->MsgId, md->MsgId + 24)});
  *cc = fakes->putCompCode;
  *rc = fakes->putReason;
}

inline void fakePut1(VKHCONN, VKOD* od, VKMD* md, VKPMO*, VKLONG length, const void* buffer,
                     VKLONG* cc, VKLONG* rc) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  // Compares as many characters as deadQ has; what follows the name in the field is not looked at.
  EXPECT_EQ(std::string(od->ObjectName, fakes->deadQ.size()), fakes->deadQ);
  EXPECT_EQ(std::string(od->DynamicQName, 5), "KTL.*");
  fakes->deadLetters.push_back({Bytes(p, p + length), std::string(md->Format, 8), Bytes(md->MsgId, md->MsgId + 24)});
  *cc = fakes->put1CompCode;
  *rc = fakes->put1Reason;
}

inline void fakeInq1(VKHCONN, LOS* los, VKLONG count, const VKLONG* selectors, VKLONG intCount,
                     VKLONG* ints, VKLONG charLength, VKCHAR* chars, VKLONG* cc, VKLONG* rc) {
  EXPECT_EQ(std::string(los->StrucId, 4), "LOS ");
  EXPECT_EQ(los->ObjectType, 4);
  EXPECT_EQ(count, 1);
  *cc = fakes->inqCompCode;
  *rc = fakes->inqReason;
  // A failure leaves the output areas as they were, whereas a warning (1) still fills them.
  if (*cc == 2) return;
  // Selector 2006 answers with a name, blank-padded to 48 without a terminator, and 13 with an
  // integer. Too small an area, or another selector, leaves the outputs untouched under the same
  // codes.
  if (selectors[0] == 2006 && charLength >= 48) {
    std::string name = fakes->deadQ;
    name.resize(48, ' ');
    memcpy(chars, name.data(), 48);
  } else if (selectors[0] == 13 && intCount >= 1) {
    ints[0] = fakes->maxMsgLength;
  }
}

// Common end of define, set, delete and purge: it records the call, fills the error array and
// hands back the codes the test chose. Delete and purge have no error array and pass null.
inline void fakeKernel(KernelSeen seen, int32_t count, VKLONG* errors, VKLONG* cc, VKLONG* rc) {
  fakes->kernel.push_back(std::move(seen));
  for (int32_t i = 0; errors != nullptr && i < count; ++i) {
    // Selectors beyond the test's list get 0: with kernelErrors {4005} and three selectors the
    // array becomes 4005, 0, 0.
    errors[i] = static_cast<size_t>(i) < fakes->kernelErrors.size() ? fakes->kernelErrors[i] : 0;
  }
  *cc = fakes->kernelCompCode;
  *rc = fakes->kernelReason;
}
inline void fakeDefine(VKHCONN, VKLONG options, LOS* los, const char* like, VKLONG count,
                       const VKLONG* selectors, VKLONG intCount, const VKLONG* ints,
                       VKLONG charLength, const VKCHAR* chars, VKLONG* errors, VKLONG* cc,
                       VKLONG* rc) {
  // The like name comes either as a terminated default name or as a full 48-character field, so
  // the scan stops at 48 instead of relying on a terminator.
  fakeKernel({"define", *los, options, std::string(like, strnlen(like, 48)),
              std::vector<int32_t>(selectors, selectors + count), std::vector<int32_t>(ints, ints + intCount),
              std::string(chars, static_cast<size_t>(charLength))},
             count, errors, cc, rc);
}
inline void fakeSet1(VKHCONN, LOS* los, VKLONG options, VKLONG count, const VKLONG* selectors,
                     VKLONG intCount, const VKLONG* ints, VKLONG charLength, const VKCHAR* chars,
                     VKLONG* errors, VKLONG* cc, VKLONG* rc) {
  fakeKernel({"set", *los, options, "", std::vector<int32_t>(selectors, selectors + count),
              std::vector<int32_t>(ints, ints + intCount),
              std::string(chars, static_cast<size_t>(charLength))},
             count, errors, cc, rc);
}
inline void fakeDelete(VKHCONN, LOS* los, VKLONG options, VKLONG* cc, VKLONG* rc) {
  fakeKernel({"delete", *los, options, "", {}, {}, ""}, 0, nullptr, cc, rc);
}
// Purge takes no options, so the 0 recorded is fixed here and says nothing about the caller.
inline void fakePurge(VKHCONN, LOS* los, VKLONG* cc, VKLONG* rc) {
  fakeKernel({"purge", *los, 0, "", {}, {}, ""}, 0, nullptr, cc, rc);
}

// The statistics of a queue: the queues asked for in turn, each answered
// with its turn's number in every counter (1, 2 ...), or failed at the
// turn given.
struct PerfSeen {
  std::vector<std::string> queues;
  // Turns count from 1, so the default 0 matches none of them.
  int32_t failAt = 0, failReason = 0, warnAt = 0, warnReason = 0;
};
// The fixture does not set this. While it is null, fakePerf1 succeeds and leaves the counters
// alone.
inline PerfSeen* perfSeen = nullptr;
inline void fakePerf1(VKHCONN, LOS* los, void* stats, VKLONG* cc, VKLONG* rc) {
  EXPECT_EQ(los->ObjectType, 0x10001);
  EXPECT_EQ(std::string(static_cast<const char*>(stats), 4), "LPIP");
  *cc = 0;
  *rc = 0;
  if (perfSeen == nullptr) return;
  perfSeen->queues.push_back(std::string(los->ObjectName, 48));
  // Taken after the push, so the first queue is turn 1, and a failing turn is counted too. With
  // failAt 2 the second queue gets no counters and the third gets 3.
  const int32_t turn = static_cast<int32_t>(perfSeen->queues.size());
  if (turn == perfSeen->failAt) {
    *cc = 2;
    *rc = perfSeen->failReason;
    return;
  }
  if (turn == perfSeen->warnAt) {
    *cc = 1;
    *rc = perfSeen->warnReason;
  }
  // Fills four 32-bit counters at offsets 8, 12, 16 and 20, on a warning as well as on success.
  for (int i = 0; i < 4; ++i) memcpy(static_cast<char*>(stats) + 8 + 4 * i, &turn, 4);
}

inline void fakeQueryHpool(VKHCONN, HSUBPOOL* pool, VKLONG* cc, VKLONG* rc) {
  *pool = xcsIC_MINI_SUBPOOL;
  *cc = fakes->hpoolCompCode;
  *rc = fakes->hpoolCompCode != 0 ? 2018 : 0;
}

inline xcsRC fakeDisplay(HSUBPOOL pool, u32 code, XMSA inserts, u32 destination) {
  // The insert text is copied, and a null pointer is recorded as an empty string.
  fakes->shown.push_back({pool, code, inserts.Arith1, inserts.Arith2,
                          inserts.Comment1 != nullptr ? inserts.Comment1 : "", destination});
  return 0;
}

// A context with its buffers and descriptors, the fakes in place.
class PcmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
    // The real table must be saved before the next lines replace it, since TearDown puts it back
    // for whatever test follows.
    saved_ = pcm::pcmVerbs;
    fakes = &f_;
    // The entries are positional and must stay in the member order of pcm::Verbs.
    pcm::pcmVerbs = {fakePut,    fakePut1, fakeInq1,   fakeQueryHpool, fakeDisplay,
                     fakeDefine, fakeSet1, fakeDelete, fakePurge,      fakePerf1};
    memset(&ctx_, 0, sizeof ctx_);
    memset(&replyMd_, 0, sizeof replyMd_);
    memset(&requestMd_, 0, sizeof requestMd_);
    memset(&pmo_, 0, sizeof pmo_);
    memcpy(replyMd_.Format, "VKADMIN ", 8);
    // Blanks go in first and the name over them, giving a fixed field of 12 without a terminator.
    memset(requestMd_.UserIdentifier, ' ', 12);
    memcpy(requestMd_.UserIdentifier, "alice", 5);
    memcpy(requestMd_.ReplyToQ, "REPLY.Q", 7);
    // Handle values are arbitrary; the fakes ignore them.
    ctx_.Hconn = 7;
    ctx_.ReplyQHobj = 3;
    ctx_.pReplyMsgDesc = &replyMd_;
    ctx_.pPutMsgOpts = &pmo_;
    ctx_.pRequestMsgDesc = &requestMd_;
    ctx_.ReplySeqNumber = 1;
    ctx_.pReplyBuffer = reply_.data();
    ctx_.pTextBuffer = text_.data();
    ctx_.pCommandBuffer = command_.data();
    // Must match the size of the three vectors below, into which the context's buffer pointers
    // lead.
    ctx_.BufferLength = 16384;
  }
  void TearDown() override {
    pcm::pcmVerbs = saved_;
    fakes = nullptr;
    // The stream has to be closed before its text is freed, as closing may still write to the
    // buffer. Without scriptMode() both pointers are null and nothing happens.
    if (report_ != nullptr) fclose(report_);
    free(reportText_);
  }

  // Script mode with a report stream the test reads back.
  void scriptMode() {
    // Call it at most once in a test, after SetUp: a second call would replace the first stream
    // and its buffer.
    ctx_.Flags = PCMF_SCRIPT | PCMF_TEXT_REPLIES;
    memset(&request_, 0, sizeof request_);
    memcpy(request_.StrucId, "uENV", 4);
    request_.Version = 1;
    request_.ContinueFlag = 1;
    report_ = open_memstream(&reportText_, &reportSize_);
    request_.ReportStream = report_;
    ctx_.pScriptRequest = &request_;
  }
  std::string report() {
    // open_memstream brings the pointer and size up to date only on a flush or close. The text
    // accumulates, so a later call returns the earlier lines too. Needs scriptMode() first.
    fflush(report_);
    return std::string(reportText_, reportSize_);
  }
  std::vector<std::string> reportLines() {
    std::vector<std::string> lines;
    std::string all = report(), line;
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // Keeps a last line that lacks its newline. Empty lines inside the text are kept too: "a\n\nb"
    // gives three entries.
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // The message in the command buffer, run by the dispatcher.
  int32_t run(const Msg& m) {
    // The message must fit the 16384 bytes of the command buffer.
    memcpy(command_.data(), m.bytes().data(), m.bytes().size());
    return uscRunIt(&ctx_, m.length());
  }

  Fakes f_;
  pcm::Verbs saved_{};
  PcmContext ctx_;
  VKMD replyMd_, requestMd_;
  VKPMO pmo_;
  UscScriptRequest request_;
  std::vector<unsigned char> reply_ = std::vector<unsigned char>(16384, 0);
  std::vector<char> text_ = std::vector<char>(16384, 0);
  std::vector<unsigned char> command_ = std::vector<unsigned char>(16384, 0);
  FILE* report_ = nullptr;
  char* reportText_ = nullptr;
  size_t reportSize_ = 0;
};

}  // namespace pcmtest
