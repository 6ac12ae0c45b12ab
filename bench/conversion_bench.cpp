// Conversion throughput against glibc's iconv on the same 1 MB of text:
// ISO 8859-1 (819) to and from EBCDIC 500, UTF-8 (1208) to and from UCS-2
// (1200).  And the conversion of a got message: a 1 KiB "VKSTR   " body
// from 500 to 850 through vpiConvertData (header walk, saved copy, built-in
// converter), with xcsConvertString on the same bytes as its baseline;
// and a command message of 100 parameters (50 integers, 50 strings of 16
// bytes) from big-endian integers and CCSID 500 to the native encoding and
// 850, with xcsConvertString over the same strings plus a byte swap of the
// same integers as its baseline.
// Uses the build tree's ccsid.tbl and conversion tables (benchroot.h).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchroot.h"
#include "xcs.h"
#include "zst.h"

namespace {

// Each benchmark builds its input once, outside the timed loop, and then converts it again on
// every pass. The inputs form a chain in which iconv derives the EBCDIC and UCS-2 forms from
// generated text, so both converters of a pair read identical bytes. A failed conversion is
// reported through SkipWithError, which the root's main turns into a non-zero exit. This size
// bounds the generated texts: the Latin-1 one is 1,048,576 bytes, and the UTF-8 one may be a byte
// or two shorter.
constexpr size_t kSize = 1 << 20;

std::string latin1Text() {
  std::string s;
  const char line[] = "The quick brown fox jumps over the lazy dog. Caf\xe9 na\xefve \xc5ngstr\xf6m 12345\n";
  while (s.size() < kSize) s += line;
  // The cut may fall anywhere, since every character here is one byte.
  s.resize(kSize);
  return s;
}

std::string utf8Text() {
  std::string s;
  const char line[] = "Plain ASCII words, caf\xc3\xa9, \xe2\x82\xac 42, \xce\xa9\xce\xbc\xce\xb5\xce\xb3\xce\xb1, "
                      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n";
  while (s.size() < kSize) s += line;
  // Cut at a character boundary.
  size_t n = kSize;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

std::string viaIconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Three times the input covers the widest growth used here: ASCII doubles on its way to UCS-2,
  // and the single-byte pairs keep their length.
  std::string out(in.size() * 3, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  // iconv lowers ol by what it writes, so the difference is the length produced.
  out.resize(out.size() - ol);
  iconv_close(cd);
  return out;
}

void runXcs(benchmark::State& state, i32 from, i32 to, const std::string& in) {
  std::vector<char> out(in.size() * 3);
  for (auto _ : state) {
    // Set afresh on each pass because the call gets its address: it goes in as the room in the
    // output.
    u32 len = static_cast<u32>(out.size());
    if (xcsConvertString(from, to, in.data(), static_cast<u32>(in.size()), out.data(), &len, 0) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, not output. The two directions of the UTF-8 and UCS-2 pair
  // therefore divide by different sizes and should be compared with their own iconv partner, not
  // with each other.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// Takes the target before the source, as iconv_open does and the reverse of runXcs. The descriptor
// is opened once, so its cost stays out of the timing.
void runIconv(benchmark::State& state, const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(in.size() * 3);
  for (auto _ : state) {
    // Null buffers put the descriptor back in its initial state, so that each pass starts alike.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv advances both pointers and counts both lengths down, so all four are set again for
    // each pass.
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
      state.SkipWithError("iconv failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// Built on first call and kept for the program's life. That call is made while the benchmark's
// arguments are evaluated, before its loop starts.
const std::string& latin1() {
  static const std::string s = latin1Text();
  return s;
}
const std::string& ebcdic() {
  static const std::string s = viaIconv("IBM500", "ISO-8859-1", latin1());
  return s;
}
const std::string& utf8() {
  static const std::string s = utf8Text();
  return s;
}
const std::string& ucs2() {
  static const std::string s = viaIconv("UCS-2LE", "UTF-8", utf8());
  return s;
}

void BM_Xcs_819_to_500(benchmark::State& s) { runXcs(s, 819, 500, latin1()); }
void BM_Iconv_819_to_500(benchmark::State& s) { runIconv(s, "IBM500", "ISO-8859-1", latin1()); }
void BM_Xcs_500_to_819(benchmark::State& s) { runXcs(s, 500, 819, ebcdic()); }
void BM_Iconv_500_to_819(benchmark::State& s) { runIconv(s, "ISO-8859-1", "IBM500", ebcdic()); }
void BM_Xcs_1208_to_1200(benchmark::State& s) { runXcs(s, 1208, 1200, utf8()); }
void BM_Iconv_1208_to_1200(benchmark::State& s) { runIconv(s, "UCS-2LE", "UTF-8", utf8()); }
void BM_Xcs_1200_to_1208(benchmark::State& s) { runXcs(s, 1200, 1208, ucs2()); }
void BM_Iconv_1200_to_1208(benchmark::State& s) { runIconv(s, "UTF-8", "UCS-2LE", ucs2()); }

BENCHMARK(BM_Xcs_819_to_500);
BENCHMARK(BM_Iconv_819_to_500);
BENCHMARK(BM_Xcs_500_to_819);
BENCHMARK(BM_Iconv_500_to_819);
BENCHMARK(BM_Xcs_1208_to_1200);
BENCHMARK(BM_Iconv_1208_to_1200);
BENCHMARK(BM_Xcs_1200_to_1208);
BENCHMARK(BM_Iconv_1200_to_1208);

// A got message of 1 KiB: the body is put back into the buffer and the
// descriptor reset before each conversion, as a get would leave them.
const std::string& body1k() {
  // All 1024 characters are one byte in both code pages, so the body stays exactly 1 KiB.
  static const std::string s = viaIconv("IBM500", "ISO-8859-1", latin1().substr(0, 1024));
  return s;
}

void BM_Xcs_500_to_850_1KiB(benchmark::State& state) {
  const std::string& in = body1k();
  std::vector<char> buffer(in.size());
  for (auto _ : state) {
    // The conversion is done in place and leaves 850 text behind, so the source must be restored
    // each time. The copy is timed here and in the message benchmark alike.
    memcpy(buffer.data(), in.data(), in.size());
    u32 len = static_cast<u32>(buffer.size());
    if (xcsConvertString(500, 850, buffer.data(), static_cast<u32>(in.size()), buffer.data(), &len,
                         0) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_GetConvert_500_to_850_1KiB(benchmark::State& state) {
  const std::string& in = body1k();
  std::vector<char> buffer(in.size());
  VKMD md{};
  for (auto _ : state) {
    memcpy(buffer.data(), in.data(), in.size());
    // A conversion updates the descriptor. Without this reset the second pass would start from
    // text marked 850 instead of 500.
    md.Version = VKMD_VERSION_2;
    md.Encoding = VKENC_NATIVE;
    md.CodedCharSetId = 500;
    memcpy(md.Format, VKFMT_STRING, 8);
    VKLONG dataLength = static_cast<VKLONG>(in.size());
    VKLONG cc = 0, reason = 0, returned = 0;
    vpiConvertData(VKHC_UNUSABLE_HCONN, VKENC_NATIVE, 850, VKGMO_CONVERT, &md, buffer.data(),
                   &dataLength, static_cast<VKLONG>(buffer.size()), &cc, &reason, &returned);
    // Checking the CCSID as well as the completion code catches a call that succeeds but leaves
    // the message unconverted, still marked 500.
    if (cc != 0 || md.CodedCharSetId != 850) {
      state.SkipWithError("conversion on get failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

BENCHMARK(BM_Xcs_500_to_850_1KiB);
BENCHMARK(BM_GetConvert_500_to_850_1KiB);

// The command message and what its baseline works on: the strings' bytes
// and the message's integer words.
struct CommandMessage {
  std::string Message;
  std::vector<std::string> Strings;
  std::vector<u32> Words;
};
const CommandMessage& command100() {
  static const CommandMessage m = [] {
    CommandMessage c;
    // Appends each integer to the message and to Words in the same swapped form, so the baseline
    // swaps exactly the integers the message holds.
    auto word = [&c](i32 v) {
      const u32 x = __builtin_bswap32(static_cast<u32>(v));
      c.Message.append(reinterpret_cast<const char*>(&x), 4);
      c.Words.push_back(x);
    };
    for (i32 v : {1, 36, 1, 13, 1, 1, 0, 0, 100}) word(v);
    // Each turn adds an integer parameter of 4 words (16 bytes) and a string parameter of 5 words
    // and 16 characters (36 bytes). With the 9 leading words the message is 36 + 50 * 52 = 2636
    // bytes, holding 459 words.
    for (int i = 0; i < 50; ++i) {
      for (i32 v : {3, 16, 1 + i, 1000 + i}) word(v);
      // Starting at 10000 keeps the number at five digits, so every name is 11 + 5 = 16 bytes,
      // matching the lengths written in the words around it.
      const std::string text = viaIconv("IBM500", "ISO-8859-1", "QUEUE.NAME." + std::to_string(10000 + i));
      for (i32 v : {4, 36, 2001 + i, 0, 16}) word(v);
      c.Message += text;
      c.Strings.push_back(text);
    }
    return c;
  }();
  return m;
}

void BM_CommandMessage_Baseline(benchmark::State& state) {
  const CommandMessage& m = command100();
  std::vector<u32> words(m.Words.size());
  std::vector<char> out(64);
  for (auto _ : state) {
    for (size_t i = 0; i < m.Words.size(); ++i) words[i] = __builtin_bswap32(m.Words[i]);
    for (const std::string& text : m.Strings) {
      u32 len = static_cast<u32>(out.size());
      if (xcsConvertString(500, 850, text.data(), static_cast<u32>(text.size()), out.data(), &len,
                           0) != 0) {
        state.SkipWithError("conversion failed");
        break;
      }
      benchmark::DoNotOptimize(out.data());
    }
    // Keeps the compiler from dropping the byte swaps, whose results nothing else reads.
    benchmark::DoNotOptimize(words.data());
  }
  // Counts the whole message, though the baseline works on its pieces, so that its rate compares
  // directly with the full conversion's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.Message.size()));
}

void BM_GetConvert_CommandMessage_100(benchmark::State& state) {
  const std::string& in = command100().Message;
  std::vector<char> buffer(in.size());
  VKMD md{};
  for (auto _ : state) {
    memcpy(buffer.data(), in.data(), in.size());
    md.Version = VKMD_VERSION_2;
    // Unlike the string case, the source encoding differs from the requested one, so the integers
    // have to be converted along with the strings.
    md.Encoding = 0x111;
    md.CodedCharSetId = 500;
    memcpy(md.Format, VKFMT_ADMIN, 8);
    VKLONG dataLength = static_cast<VKLONG>(in.size());
    VKLONG cc = 0, reason = 0, returned = 0;
    vpiConvertData(VKHC_UNUSABLE_HCONN, VKENC_NATIVE, 850, VKGMO_CONVERT, &md, buffer.data(),
                   &dataLength, static_cast<VKLONG>(buffer.size()), &cc, &reason, &returned);
    // The encoding must have become native too, or the integers were left as they came.
    if (cc != 0 || md.CodedCharSetId != 850 || md.Encoding != VKENC_NATIVE) {
      state.SkipWithError("conversion on get failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

BENCHMARK(BM_CommandMessage_Baseline);
BENCHMARK(BM_GetConvert_CommandMessage_100);

}  // namespace
