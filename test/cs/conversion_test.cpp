// xcsConvertString: Unicode conversions, malformed input, single-byte pairs
// and the EBCDIC newline rule, padding and truncation, mixed EBCDIC and PC
// data with their shift characters, EUC, default conversions, damaged
// tables, concurrency, and glibc's iconv as an oracle over every
// single-byte table.
#include <iconv.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

[[maybe_unused]] const bool installed = convtest::install();

using Bytes = std::string;

// glibc's iconv, the oracle.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // False when iconv refuses the input.
  bool run(const Bytes& in, Bytes* out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buf(in.size() * 4 + 16);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out->assign(buf.data(), op);
    return true;
  }

 private:
  iconv_t cd_;
};

Bytes oracle(const char* to, const char* from, const Bytes& in) {
  Iconv c(to, from);
  Bytes out;
  EXPECT_TRUE(c.ok() && c.run(in, &out)) << from << " -> " << to;
  return out;
}

struct Result {
  xcsRC Rc;
  Bytes Out;
};

// Converts with a guard zone behind the capacity that must stay untouched.
Result convert(i32 from, i32 to, const Bytes& in, u32 capacity, u32 options = 0) {
  std::vector<u8> buf(capacity + 16, 0xAA);
  u32 len = capacity;
  xcsRC rc = xcsConvertString(from, to, in.data(), static_cast<u32>(in.size()), buf.data(), &len,
                              options);
  for (u32 i = capacity; i < capacity + 16; i++) {
    EXPECT_EQ(buf[i], 0xAA) << "written beyond the capacity at " << i;
  }
  EXPECT_LE(len, capacity);
  return {rc, Bytes(reinterpret_cast<char*>(buf.data()), len)};
}

Bytes convertOk(i32 from, i32 to, const Bytes& in) {
  Result r = convert(from, to, in, static_cast<u32>(in.size() * 4 + 8));
  EXPECT_EQ(r.Rc, 0u) << from << " -> " << to;
  return r.Out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}

const char kJapanese[] = "ABC \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e xyz \xef\xbd\xb1\xef\xbd\xb2 "
                         "\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88!";
const char kMixedUtf8[] = "caf\xc3\xa9 \xe2\x82\xac 100 \xce\xa9 \xe6\x97\xa5";

class Conversion : public sptest::PrivateSubpool {
 protected:
  void setNewline(const char* setting) {
    CSCtrl->Conversion.NewlineRead = 1;
    snprintf(CSCtrl->Conversion.Newline, sizeof CSCtrl->Conversion.Newline, "%s", setting);
  }
};

// ----- Unicode ------------------------------------------------------------
TEST_F(Conversion, Utf8ToUcs2AndBack) {
  Bytes ucs = convertOk(1208, 1200, kMixedUtf8);
  EXPECT_EQ(hex(ucs), hex(oracle("UCS-2LE", "UTF-8", kMixedUtf8)));
  EXPECT_EQ(convertOk(1200, 1208, ucs), kMixedUtf8);
}

TEST_F(Conversion, MalformedUnicodeInput) {
  struct Case {
    i32 From;
    Bytes In;
  } cases[] = {
      {1208, "ab\xf0\x9f\x98\x80"},  // four-byte sequence
      {1208, "ab\x80"},              // stray continuation byte
      {1208, "ab\xe6\x97"},          // cut off
      {1208, "\xc3"},
      {1200, Bytes("a\0b", 3)},      // odd UCS-2 length
  };
  for (const Case& c : cases) {
    Result r = convert(c.From, c.From == 1208 ? 1200 : 1208, c.In, 32);
    EXPECT_EQ(r.Rc, xecX_E_DBCS_ERR) << hex(c.In);
  }
}

TEST_F(Conversion, ShortOutputStopsAtACharacterAndZeroesTheRest) {
  // The euro sign needs three bytes of UTF-8: it must not be split.
  Bytes ucs = convertOk(1208, 1200, "ab\xe2\x82\xac");
  Result r = convert(1200, 1208, ucs, 4);
  EXPECT_EQ(r.Rc, xecX_W_INVALID_LEN);
  EXPECT_EQ(r.Out, "ab");
}

TEST_F(Conversion, EmptyInputSameCodePagesAndUnknownCcsids) {
  Result r = convert(4242, 4343, "", 8);
  EXPECT_EQ(r.Rc, 0u);
  EXPECT_EQ(r.Out.size(), 0u);
  EXPECT_EQ(convert(4242, 819, "a", 8).Rc, xecX_E_FROM_CCSID);
  EXPECT_EQ(convert(819, 4242, "a", 8).Rc, xecX_E_TO_CCSID);
  // 13488 and 1200 have the same pages and kind: the bytes are copied.
  r = convert(13488, 1200, Bytes("a\0b\0c\0", 6), 4);
  EXPECT_EQ(r.Rc, xecX_W_INVALID_LEN);
  EXPECT_EQ(r.Out, Bytes("a\0b\0", 4));
  r = convert(819, 0, "abc", 8);  // to-CCSID 0 means the same
  EXPECT_EQ(r.Rc, 0u);
  EXPECT_EQ(r.Out, "abc");
}

// ----- single-byte pairs and the newline rule --------------------------------
TEST_F(Conversion, EbcdicNewlineRuleAndItsSetting) {
  const Bytes in = "\xC1\x15\x25";  // 'A', EBCDIC new line, line feed
  struct Case {
    const char* Setting;  // nullptr: not set, read from vks.ini (absent)
    i32 To;
    Bytes Expected;
  } cases[] = {
      {nullptr, 819, "A\n\n"},    {"NL_TO_LF", 819, "A\n\n"},  {"TABLE", 819, "A\x85\n"},
      {"ISO", 819, "A\x85\n"},    {"ISO", 850, "A\n\n"},        {"TABLE", 850, "A\x1A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Setting != nullptr ? c.Setting : "(default)");
    CSCtrl->Conversion.NewlineRead = 0;
    if (c.Setting != nullptr) setNewline(c.Setting);
    EXPECT_EQ(hex(convertOk(500, c.To, in)), hex(c.Expected));
  }
  EXPECT_STREQ(CSCtrl->Conversion.Newline, "TABLE");
  // The subpool's copy of the setting takes precedence.
  setNewline("NL_TO_LF");
  CSCtrl->NewlineConversionPresent = 1;
  memcpy(CSCtrl->NewlineConversion, "TABLE", 6);
  EXPECT_EQ(hex(convertOk(500, 819, in)), hex(Bytes("A\x85\n")));
  // No rule towards EBCDIC or from ASCII.
  EXPECT_EQ(hex(convertOk(819, 500, "\n\x85")), hex(Bytes("\x25\x15")));
  EXPECT_EQ(hex(convertOk(500, 37, in)), hex(in));
}

TEST_F(Conversion, PaddingFillsWithTheTargetsBlank) {
  Result r = convert(500, 819, "\xC8\xC5\xD3\xD3\xD6\xE6\xD6\xD9\xD3\xC4", 16, xcsCONV_PAD);
  EXPECT_EQ(r.Rc, 0u);
  EXPECT_EQ(r.Out, "HELLOWORLD      ");
  r = convert(819, 500, "ab", 4, xcsCONV_PAD);
  EXPECT_EQ(hex(r.Out), hex(Bytes("\x81\x82\x40\x40")));
  r = convert(819, 1200, "ab", 8, xcsCONV_PAD);
  EXPECT_EQ(r.Rc, 0u);
  EXPECT_EQ(r.Out, Bytes("a\0b\0 \0 \0", 8));
  EXPECT_EQ(convert(819, 1200, "ab", 7, xcsCONV_PAD).Rc, xecX_E_TARGET_LEN_ERR);
  r = convert(819, 1208, "ab", 5, xcsCONV_PAD);
  EXPECT_EQ(r.Out, "ab   ");
}

TEST_F(Conversion, TruncationIsAcceptedOnlyWhenBlanksOrWhatFollowsANulWereLost) {
  struct Case {
    i32 From, To;
    Bytes In;
    u32 Capacity;
    u32 Options;
    xcsRC Rc;
  } cases[] = {
      {819, 500, "abc   ", 3, xcsCONV_PAD, 0},
      {819, 500, "abcdef", 3, xcsCONV_PAD, xecX_W_TRUNCATION_FAILED},
      {819, 500, "abcdef", 3, 0, xecX_W_INVALID_LEN},
      {819, 500, Bytes("a\0cdef", 6), 4, xcsCONV_PAD, 0},
      {500, 819, "\x81\x40\x40", 1, xcsCONV_PAD, 0},
      {500, 819, "\x81\x40\x81", 1, xcsCONV_PAD, xecX_W_TRUNCATION_FAILED},
      {1200, 819, Bytes("a\0b\0 \0 \0", 8), 2, xcsCONV_PAD, 0},
      {1200, 819, Bytes("a\0b\0 \0c\0", 8), 2, xcsCONV_PAD, xecX_W_TRUNCATION_FAILED},
      {1208, 1200, "ab\xf0\x9f\x98\x80", 16, xcsCONV_PAD, xecX_W_TRUNCATION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.In));
    Result r = convert(c.From, c.To, c.In, c.Capacity, c.Options);
    EXPECT_EQ(r.Rc, c.Rc);
    if (c.Options & xcsCONV_PAD) {
      EXPECT_EQ(r.Out.size(), c.Capacity);
    }
  }
}

TEST_F(Conversion, InPlaceSmallAndLarge) {
  for (size_t n : {5u, 300u}) {
    std::vector<char> buf(n, 'a');
    u32 len = static_cast<u32>(n);
    EXPECT_EQ(xcsConvertString(819, 500, buf.data(), len, buf.data(), &len, 0), 0u);
    EXPECT_EQ(len, n);
    EXPECT_EQ(Bytes(buf.data(), n), Bytes(n, '\x81'));
    // Overlapping but not the same start.
    len = static_cast<u32>(n - 1);
    EXPECT_EQ(xcsConvertString(500, 819, buf.data() + 1, len, buf.data(), &len, 0), 0u);
    EXPECT_EQ(Bytes(buf.data(), n - 1), Bytes(n - 1, 'a'));
  }
}

// ----- mixed EBCDIC and PC data ----------------------------------------------
TEST_F(Conversion, MixedEbcdicAndPcAgreeWithIconv) {
  const Bytes host = oracle("IBM930", "UTF-8", kJapanese);
  const Bytes pc = oracle("IBM943", "UTF-8", kJapanese);
  ASSERT_NE(host.find('\x0E'), Bytes::npos);
  EXPECT_EQ(hex(convertOk(930, 943, host)), hex(pc));
  EXPECT_EQ(hex(convertOk(943, 930, pc)), hex(host));
  EXPECT_EQ(hex(convertOk(930, 1200, host)), hex(oracle("UCS-2LE", "IBM930", host)));
  EXPECT_EQ(hex(convertOk(1208, 930, kJapanese)), hex(host));
  EXPECT_EQ(hex(convertOk(1208, 943, kJapanese)), hex(pc));
  EXPECT_EQ(hex(convertOk(943, 1208, pc)), hex(Bytes(kJapanese)));
  // Mixed EBCDIC to mixed EBCDIC keeps the shifts.
  const Bytes latin = oracle("IBM939", "UTF-8", "abc \xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(hex(convertOk(939, 930, latin)), hex(oracle("IBM930", "IBM939", latin)));
}

TEST_F(Conversion, MixedEbcdicShiftRules) {
  const Bytes kanji = oracle("IBM930", "UTF-8", "\xe6\x97\xa5");  // SO hi lo SI
  ASSERT_EQ(kanji.size(), 4u);
  const Bytes dbcs = kanji.substr(1, 2);
  struct Case {
    i32 To;
    Bytes In;
    xcsRC Rc;
    Bytes Out;
  } cases[] = {
      {943, "\xC1\x0E", xecX_E_DBCS_ERR, "A"},                    // shift-out at the end
      {943, "\xC1\x0E\x0F\xC2", 0, "A\x0E\x0F" "B"},              // SO SI: two single bytes
      {943, Bytes("\x0E", 1) + dbcs[0] + "\x0F", xecX_E_DBCS_ERR, ""},  // half character
      {943, Bytes("\x0E", 1) + dbcs, xecX_E_DBCS_ERR, "\x93\xFA"},  // no shift-in
      {819, "\xC1" + kanji + kanji + "\xC2", 0, "A\x1A\x1A" "B"}, // ISO target
      {437, "\xC1" + kanji + "\xC2", 0, "A\x7F" "B"},             // PC target
      {37, "\xC1" + kanji + "\xC2", 0, "\xC1\x3F\xC2"},           // EBCDIC target
      {1200, "\xC1" "\x0E" + dbcs, xecX_E_DBCS_ERR, "A\0"},       // pipeline: no shift-in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.In) + " to " + std::to_string(c.To));
    Result r = convert(930, c.To, c.In, 32);
    EXPECT_EQ(r.Rc, c.Rc);
    if (c.To != 1200) {
      EXPECT_EQ(hex(r.Out), hex(c.Out));
    }
  }
  // PC lead bytes: cut off, and replaced for a single-byte target.
  const Bytes pcKanji = oracle("IBM943", "UTF-8", "\xe6\x97\xa5");
  EXPECT_EQ(convert(943, 930, "a" + pcKanji.substr(0, 1), 32).Rc, xecX_E_DBCS_ERR);
  EXPECT_EQ(hex(convertOk(943, 819, "a" + pcKanji + "b")), hex(Bytes("a\x1A" "b")));
  EXPECT_EQ(hex(convertOk(943, 37, "a" + pcKanji + "b")), hex(Bytes("\x81\x3F\x82")));
}

// Every capacity from 0 to the full length: nothing beyond it is written,
// shifts stay paired in EBCDIC output, and a short output is zero-filled.
TEST_F(Conversion, EveryCapacityStaysInBoundsAndKeepsShiftsPaired) {
  const Bytes host = oracle("IBM930", "UTF-8", kJapanese);
  const Bytes pc = oracle("IBM943", "UTF-8", kJapanese);
  const Bytes ucs = oracle("UCS-2LE", "UTF-8", kJapanese);
  const Bytes euc = oracle("EUC-JP", "UTF-8", kJapanese);
  struct Case {
    i32 From, To;
    Bytes In;
    bool EbcdicOut;
  } cases[] = {{930, 943, host, false}, {943, 930, pc, true},     {1200, 930, ucs, true},
               {1208, 930, kJapanese, true}, {930, 1200, host, false}, {1208, 1200, kJapanese, false},
               {954, 1200, euc, false}, {1200, 954, ucs, false},  {930, 819, host, false},
               {930, 939, host, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " to " + std::to_string(c.To));
    const Bytes full = convertOk(c.From, c.To, c.In);
    for (u32 cap = 0; cap <= full.size() + 1; cap++) {
      std::vector<u8> buf(cap + 16, 0xAA);
      u32 len = cap;
      xcsRC rc = xcsConvertString(c.From, c.To, c.In.data(), static_cast<u32>(c.In.size()),
                                  buf.data(), &len, 0);
      ASSERT_TRUE(rc == 0 || rc == xecX_W_INVALID_LEN) << cap << " rc " << std::hex << rc;
      ASSERT_EQ(rc == 0, cap >= full.size()) << cap;
      ASSERT_LE(len, cap);
      for (u32 i = cap; i < cap + 16; i++) ASSERT_EQ(buf[i], 0xAA) << "beyond capacity " << cap;
      if (rc != 0) {
        for (u32 i = len; i < cap; i++) ASSERT_EQ(buf[i], 0) << cap;
      }
      if (c.EbcdicOut) {
        int depth = 0;
        for (u32 i = 0; i < len; i++) {
          if (buf[i] == 0x0E) depth++;
          if (buf[i] == 0x0F) depth--;
          ASSERT_TRUE(depth == 0 || depth == 1) << cap;
        }
        ASSERT_EQ(depth, 0) << "open run at capacity " << cap;
      }
    }
  }
}

// ----- EUC --------------------------------------------------------------------
TEST_F(Conversion, EucAgreesWithIconv) {
  // Two-byte, half-width kana (0x8E) and a supplementary kanji (0x8F).
  const char text[] = "abc \xe6\x97\xa5\xe6\x9c\xac \xef\xbd\xb1 \xe4\xb8\x82 z";
  const Bytes euc = oracle("EUC-JP", "UTF-8", text);
  ASSERT_NE(euc.find('\x8F'), Bytes::npos);
  EXPECT_EQ(hex(convertOk(954, 1200, euc)), hex(oracle("UCS-2LE", "UTF-8", text)));
  EXPECT_EQ(hex(convertOk(954, 1208, euc)), hex(Bytes(text)));
  EXPECT_EQ(hex(convertOk(1208, 954, text)), hex(euc));
  const Bytes kr = oracle("EUC-KR", "UTF-8", "\xed\x95\x9c\xea\xb8\x80 ok");
  EXPECT_EQ(hex(convertOk(970, 1208, kr)), hex(Bytes("\xed\x95\x9c\xea\xb8\x80 ok")));
  EXPECT_EQ(convert(954, 1200, "a\xb0", 16).Rc, xecX_E_DBCS_ERR);      // cut off
  EXPECT_EQ(convert(970, 1200, "a\x8e\xa1", 16).Rc, xecX_E_DBCS_ERR);  // no code set 2
}

// ----- defaults -----------------------------------------------------------------
TEST_F(Conversion, DefaultConversionsWhenAPairHasNoTables) {
  // No tables between EUC and EBCDIC here.
  EXPECT_EQ(convert(954, 930, "abc", 8).Rc, xecX_E_CONV_NOT_SUP);
  for (u32 options : {xcsCONV_USE_DEFAULTS, xcsCONV_BUILTIN_DEFAULTS}) {
    Result r = convert(954, 930, "abc", 8, options);
    EXPECT_EQ(r.Rc, 0u);
    EXPECT_EQ(hex(r.Out), hex(Bytes("\x81\x82\x83")));
  }
  // A UCS-2 side has no default.
  EXPECT_EQ(convert(1200, 1390, Bytes("a\0", 2), 8, xcsCONV_BUILTIN_DEFAULTS).Rc,
            xecX_E_DEFAULT_CONV_NOT_SUP);
  // Option 1 needs both defaults of the table.
  CSCtrl->Conversion.DefaultAsciiCCSID = 0;
  EXPECT_EQ(convert(954, 930, "abc", 8, xcsCONV_USE_DEFAULTS).Rc, xecX_E_CONV_NOT_SUP);
}

// ----- tables -------------------------------------------------------------------
void writeFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

TEST(ConversionTables, DamagedTablesAreRefusedAnd17584StandsIn13488) {
  // Code pages of their own, so that no table of the parent's cache is used.
  int status = vkmtest::runInChild([] {
    std::string root = vkmtest::dataRoot() + "/tables" + std::to_string(getpid());
    std::string dir = root + "/iconv";
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    convtest::writeCcsidTable(root,
                              "819 819 0 819 1 3 0 ISO8859-1\n"
                              "4001 4001 0 4001 1 1 0 a\n"
                              "4002 4002 0 4002 1 3 0 b\n"
                              "4003 4003 4005 4001 3 1 0 c\n"
                              "4004 4004 4006 4002 3 2 1 d\n"
                              "4008 4008 0 4008 1 3 0 e\n"
                              "4009 4009 4009 0 3 6 1 f\n"
                              "1200 13488 13488 0 2 4 0 UCS-2\n"
                              "##P\n1 1 81 9F\n##EUC\n1 2 1 2\n");
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    setenv("VKM_CONV_DIR", dir.c_str(), 1);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
      return 1;
    }
    if (xxxInitialize(nullptr) != 0) return 2;
    auto conv = [](i32 from, i32 to, const Bytes& in, Bytes* out) {
      char buf[64];
      u32 len = sizeof buf;
      xcsRC rc = xcsConvertString(from, to, in.data(), static_cast<u32>(in.size()), buf, &len, 0);
      if (out != nullptr) out->assign(buf, len);
      return rc;
    };
    Bytes identity(256, '\0');
    for (int i = 0; i < 256; i++) identity[i] = static_cast<char>(255 - i);
    // Single-byte: too short, then a good one.
    writeFile(dir + "/0FA10FA2.tbl", identity.substr(0, 100));
    if (conv(4001, 4002, "a", nullptr) != xecX_E_CONV_NOT_SUP) return 3;
    if (conv(4001, 4002, "a", nullptr) != xecX_E_CONV_NOT_SUP) return 4;  // still missing
    writeFile(dir + "/0FA20FA1.tbl", identity);
    Bytes out;
    if (conv(4002, 4001, "\x01", &out) != 0 || out != "\xFE") return 5;
    // Double-byte: a block number beyond the table.
    Bytes dbl(1024, '\0');
    for (int i = 0; i < 256; i++) dbl[i] = 1;
    dbl[0x81] = 7;
    writeFile(dir + "/0FA60FA5.tbl", dbl);
    writeFile(dir + "/0FA20FA1.tbl", identity);
    if (conv(4004, 4003, "a", nullptr) != xecX_E_CONV_NOT_SUP) return 6;
    // Two-to-one from UCS-2, only under 17584: found, then a damaged one.
    Bytes twoToOne(512, 'z');
    for (int i = 0; i < 256; i++) twoToOne[i] = 1;
    writeFile(dir + "/44B00FA8.tbl", twoToOne);
    if (conv(1200, 4008, Bytes("a\0", 2), &out) != 0 || out != "z") return 7;
    twoToOne[0x41] = 2;
    writeFile(dir + "/34B00FA2.tbl", twoToOne);
    if (conv(1200, 4002, Bytes("a\0", 2), nullptr) != xecX_E_CONV_NOT_SUP) return 8;
    // Four-to-two: digits that name a block far beyond the table.
    Bytes four(2048, '\0');
    four[512 + 0] = 0xF;  // first level block 1: H = 0xF000
    writeFile(dir + "/0FA934B0.tbl", four);
    if (conv(4009, 1200, "a", nullptr) != xecX_E_CONV_NOT_SUP) return 9;
    // Compact four-to-two whose expansion does not come out right.
    Bytes compact(700, '\0');
    compact[256 + 3] = 5;  // names five 260-byte blocks; there is room for one
    writeFile(dir + "/0FA934B0.tbl", compact);
    if (conv(4009, 1200, "a", nullptr) != xecX_E_CONV_NOT_SUP) return 10;
    xcsTerminate(h, xcsTERM_PRIVATE);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// Threads that load and use the same tables at once get the same results.
TEST(ConversionTables, ConcurrentFirstUse) {
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
      return 1;
    }
    const Bytes host = oracle("IBM930", "UTF-8", kJapanese);
    struct Job {
      i32 From, To;
      Bytes In;
    };
    const std::vector<Job> jobs = {{500, 819, "\xC1\xC2\x15"}, {819, 37, "hello"},
                                   {1208, 1200, kJapanese},     {1208, 930, kJapanese},
                                   {930, 943, host},            {930, 1208, host},
                                   {273, 850, "\xC1\x4A"},      {1200, 1047, Bytes("a\0", 2)}};
    constexpr int kThreads = 8;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 50; round++) {
          for (size_t j = 0; j < jobs.size(); j++) {
            const Job& job = jobs[(j + t) % jobs.size()];
            char buf[256];
            u32 len = sizeof buf;
            xcsRC rc = xcsConvertString(job.From, job.To, job.In.data(),
                                        static_cast<u32>(job.In.size()), buf, &len, 0);
            if (round == 0) results[t].push_back(rc == 0 ? Bytes(buf, len) : Bytes("failed"));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; t++) {
      for (size_t j = 0; j < jobs.size(); j++) {
        // Thread t did job (j + t) % n in position j.
        size_t job = (j + t) % jobs.size();
        size_t inFirst = job;  // thread 0 did job j in position j
        if (results[t][j] != results[0][inFirst] || results[t][j] == "failed") return 2;
      }
    }
    xcsTerminate(h, xcsTERM_PRIVATE);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// ----- the oracle over every single-byte table ---------------------------------
struct SbPage {
  i32 Ccsid;
  const char* Iconv;
  bool Ebcdic;
  bool MixedHost;  // the single-byte part of a mixed EBCDIC page
};
const SbPage kSbPages[] = {
    {37, "IBM037", true, false},     {273, "IBM273", true, false},   {277, "IBM277", true, false},
    {278, "IBM278", true, false},    {280, "IBM280", true, false},   {284, "IBM284", true, false},
    {285, "IBM285", true, false},    {290, "IBM930", true, true},   {297, "IBM297", true, false},
    {420, "IBM420", true, false},    {424, "IBM424", true, false},   {500, "IBM500", true, false},
    {870, "IBM870", true, false},    {871, "IBM871", true, false},   {875, "IBM875", true, false},
    {1025, "IBM1025", true, false},  {1026, "IBM1026", true, false}, {1027, "IBM939", true, true},
    {1047, "IBM1047", true, false},  {1112, "IBM1112", true, false}, {1122, "IBM1122", true, false},
    {1140, "IBM1140", true, false},  {1141, "IBM1141", true, false}, {1148, "IBM1148", true, false},
    {437, "IBM437", false, false},   {813, "ISO-8859-7", false, false},
    {819, "ISO-8859-1", false, false}, {850, "IBM850", false, false},
    {897, "IBM943", false, false},   {912, "ISO-8859-2", false, false},
    {915, "ISO-8859-5", false, false}, {916, "ISO-8859-8", false, false},
    {920, "ISO-8859-9", false, false}, {923, "ISO-8859-15", false, false},
    {1089, "ISO-8859-6", false, false}, {1114, "CP950", false, false},
    {1252, "CP1252", false, false},
};

// What iconv makes of one byte of a single-byte page: the one byte of the
// result, or the target's substitute when iconv refuses it or needs more
// than one byte for it.
u8 expectedByte(Iconv& c, const SbPage& to, u8 b) {
  Bytes out;
  if (!c.run(Bytes(1, static_cast<char>(b)), &out) || out.size() != 1) {
    return to.Ebcdic ? 0x3F : 0x1A;
  }
  return static_cast<u8>(out[0]);
}

// Exceptions to the oracle, where this system's rules differ from iconv:
//  - EBCDIC source, ASCII target: 0x15 (new line) converts as 0x25 (line
//    feed), the NL rule of the default ConvEBCDICNewline setting;
//  - 0x0E and 0x0F of a mixed EBCDIC page are shift characters to iconv,
//    single bytes here (they reach the table only as a pair SO SI).
TEST_F(Conversion, EverySingleBytePairAgreesWithIconv) {
  Bytes all(256, '\0');
  for (int i = 0; i < 256; i++) all[i] = static_cast<char>(i);
  int pairs = 0;
  for (const SbPage& from : kSbPages) {
    for (const SbPage& to : kSbPages) {
      if (from.Ccsid == to.Ccsid) continue;
      SCOPED_TRACE(std::to_string(from.Ccsid) + " to " + std::to_string(to.Ccsid));
      Iconv c(to.Iconv, from.Iconv);
      ASSERT_TRUE(c.ok());
      Result r = convert(from.Ccsid, to.Ccsid, all, 256);
      ASSERT_EQ(r.Rc, 0u);
      ASSERT_EQ(r.Out.size(), 256u);
      for (int b = 0; b < 256; b++) {
        if (from.MixedHost && (b == 0x0E || b == 0x0F)) continue;
        u8 probe = static_cast<u8>(b);
        if (from.Ebcdic && !to.Ebcdic && b == 0x15) probe = 0x25;
        EXPECT_EQ(static_cast<u8>(r.Out[b]), expectedByte(c, to, probe))
            << "byte " << std::hex << b;
      }
      pairs++;
    }
  }
  EXPECT_EQ(pairs, 37 * 36);
}

// The single-byte pages to and from UCS-2 (the pipeline tables), with U+001A
// where iconv has no mapping.
TEST_F(Conversion, EverySingleBytePageAndUcs2AgreeWithIconv) {
  Bytes all(256, '\0');
  for (int i = 0; i < 256; i++) all[i] = static_cast<char>(i);
  Bytes units;
  for (u32 u = 0; u < 0x10000; u++) {
    units += static_cast<char>(u & 0xFF);
    units += static_cast<char>(u >> 8);
  }
  for (const SbPage& p : kSbPages) {
    SCOPED_TRACE(p.Ccsid);
    Iconv toUcs("UCS-2LE", p.Iconv);
    Result r = convert(p.Ccsid, 1200, all, 512);
    ASSERT_EQ(r.Rc, 0u);
    for (int b = 0; b < 256; b++) {
      if (p.MixedHost && (b == 0x0E || b == 0x0F)) continue;
      Bytes want;
      if (!toUcs.run(Bytes(1, static_cast<char>(b)), &want) || want.size() != 2) {
        want = Bytes("\x1A\0", 2);
      }
      EXPECT_EQ(hex(r.Out.substr(2 * b, 2)), hex(want)) << "byte " << std::hex << b;
    }
    Iconv fromUcs(p.Iconv, "UCS-2LE");
    std::vector<char> out(0x10000);
    u32 len = 0x10000;
    ASSERT_EQ(xcsConvertString(1200, p.Ccsid, units.data(), static_cast<u32>(units.size()),
                               out.data(), &len, 0),
              0u);
    ASSERT_EQ(len, 0x10000u);
    int mismatches = 0;
    for (u32 u = 0; u < 0x10000 && mismatches < 5; u++) {
      if (u >= 0xD800 && u < 0xE000) continue;
      if (p.MixedHost && (u == 0x0E || u == 0x0F)) continue;
      u8 want;
      Bytes got;
      if (fromUcs.run(units.substr(2 * u, 2), &got) && got.size() == 1) {
        want = static_cast<u8>(got[0]);
      } else {
        want = p.Ebcdic ? 0x3F : 0x1A;
      }
      if (static_cast<u8>(out[u]) != want) {
        ADD_FAILURE() << "U+" << std::hex << u << " gives " << +static_cast<u8>(out[u])
                      << ", iconv " << +want;
        mismatches++;
      }
    }
  }
}

}  // namespace
