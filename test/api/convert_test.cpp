// Data conversion without a queue manager: the character conversion with
// UCS-2 byte order, VKXCNVC, VKXDX, conversion of a message on get
// (vpiConvertData) with its header walk, short cuts, saved copy and the
// exit named by the format, and the converters of the product's headers.
// The exit ORDERS_r (test/modules) is installed into the test's own exits
// directory; the fault of an exit is a real divide by zero, in a child.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api_support.h"
#include "subpool_support.h"
#include "vkdc.h"
#include "xcsint.h"

namespace {

using Bytes = std::vector<u8>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text in a CCSID, made by the common services from its 850 form.
Bytes in(i32 ccsid, const std::string& text) {
  // Four bytes for each character plus four to spare. The capacity goes in through length and the
  // count written comes back in it, so the resize below cuts the buffer to the text that was
  // really made.
  Bytes out(text.size() * 4 + 4);
  u32 length = static_cast<u32>(out.size());
  EXPECT_EQ(xcsConvertString(850, ccsid, text.data(), static_cast<u32>(text.size()), out.data(),
                             &length, 0),
            0u);
  out.resize(length);
  return out;
}

// Writes v with its highest byte first. The swap counts on a little-endian machine, as does le32,
// which copies the bytes as they lie. Both use memcpy because a field inside a message buffer need
// not be aligned.
void be32(u8* p, i32 v) {
  const u32 x = __builtin_bswap32(static_cast<u32>(v));
  memcpy(p, &x, 4);
}
void le32(u8* p, i32 v) { memcpy(p, &v, 4); }
i32 rdle(const u8* p) {
  i32 v;
  memcpy(&v, p, 4);
  return v;
}
// Overwrites in place and never grows b, so at plus the size of v must lie within it. The header
// builders below size their buffer first and then fill the fields at fixed offsets.
void put(Bytes& b, size_t at, const Bytes& v) { memcpy(b.data() + at, v.data(), v.size()); }
void append(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }

// The source side of a conversion: encoding and ccsid tell what the data is in now. format must
// hold at least 8 characters, blanks included, because 8 bytes are copied whatever the string's
// length.
VKMD descriptor(const char* format, i32 encoding, i32 ccsid) {
  VKMD md{};
  memcpy(md.StrucId, VKMD_STRUC_ID, 4);
  md.Version = VKMD_VERSION_2;
  md.Encoding = encoding;
  md.CodedCharSetId = ccsid;
  memcpy(md.Format, format, 8);
  md.MsgSeqNumber = 1;
  md.OriginalLength = VKOL_UNDEFINED;
  return md;
}

// The target side of a conversion, for calls straight to a converter. It starts out as failed and
// not converted, so a test that expects success sees it only if the converter wrote these fields
// itself.
VKDXP block(i32 encoding, i32 ccsid, VKLONG dataLength, VKLONG options = 0) {
  VKDXP p{};
  memcpy(p.StrucId, VKDXP_STRUC_ID, 4);
  p.Version = VKDXP_VERSION_1;
  p.AppOptions = options;
  p.Encoding = encoding;
  p.CodedCharSetId = ccsid;
  p.DataLength = dataLength;
  p.CompCode = VKCC_WARNING;
  p.Reason = VKRC_NOT_CONVERTED;
  p.ExitResponse = VKXR_FAILED;
  p.Hconn = VKHC_UNUSABLE_HCONN;
  return p;
}

// One call of vpiConvertData with an invalid connection handle.
struct Get {
  VKLONG cc = 0;
  VKLONG reason = 0;
  VKLONG dataLength = 0;
  // Start value that no conversion gives back, so a test that still finds -7 knows that no
  // converter reported a length.
  VKLONG returned = -7;
};
// Runs the conversion on md and buffer in place. cc and reason go in as the get left them and come
// back as the conversion leaves them. dataLength is the message's length and may be larger than
// the buffer, as for a truncated message. The call itself must return 0 even when nothing was
// converted, because the outcome is told in cc and reason alone.
Get convert(VKMD& md, Bytes& buffer, VKLONG dataLength, VKLONG options = 0, VKLONG cc = 0,
            VKLONG reason = 0, i32 encoding = VKENC_NATIVE, i32 ccsid = 850) {
  Get g;
  g.cc = cc;
  g.reason = reason;
  g.dataLength = dataLength;
  EXPECT_EQ(vpiConvertData(VKHC_UNUSABLE_HCONN, encoding, ccsid, options, &md, buffer.data(),
                           &g.dataLength, static_cast<VKLONG>(buffer.size()), &g.cc, &g.reason,
                           &g.returned),
            0u);
  return g;
}

class Conversion : public sptest::PrivateSubpool {};

// ---------------------------------------------------------------------------
// Character conversion.
// ---------------------------------------------------------------------------

struct CharCase {
  const char* name;
  i32 sourceCCSID;
  i32 sourceEncoding;
  Bytes source;
  i32 targetCCSID;
  i32 targetEncoding;
  // Capacity of the target in bytes, all filled with 0x55 before the call, so a 0x55 in the
  // expected bytes means the place was not written.
  u32 targetLength;
  VKLONG cc;
  VKLONG reason;
  VKLONG dataLength;  // -1: not written
  Bytes target;       // the first bytes of the target afterwards
};

TEST_F(Conversion, CharacterConversionTable) {
  const Bytes ab{'A', 0, 'B', 0};
  // Encoding 1 is big-endian and 2 little-endian here. A byte order mark wins over the encoding
  // and gives no output: FF FE 41 00 42 00 becomes the 2 bytes "AB". When the target is too short,
  // 3 bytes for 4, the part that fits is copied as it was with warning 2120. Of an odd source of 5
  // bytes the last one is dropped: the length is 4, offset 4 is set to zero and offset 5 keeps its
  // 0x55.
  const std::vector<CharCase> cases = {
      {"little-endian mark under a big-endian encoding", 1200, 1, {0xFF, 0xFE, 'A', 0, 'B', 0},
       850, VKENC_NATIVE, 8, 0, 0, 2, bytes("AB")},
      {"big-endian mark under a little-endian encoding", 1200, 2, {0xFE, 0xFF, 0, 'A', 0, 'B'},
       850, VKENC_NATIVE, 8, 0, 0, 2, bytes("AB")},
      {"same UCS-2 CCSID, other byte order: swapped", 1200, 2, ab, 1200, 1, 4, 0, 0, 4,
       {0, 'A', 0, 'B'}},
      {"same UCS-2 CCSID, target too short: copied part unswapped", 1200, 2, ab, 1200, 1, 3, 1,
       2120, 3, {'A', 0, 'B'}},
      {"odd UCS-2 source: 4 bytes and a zero at offset 4", 1200, 2, {'A', 0, 'B', 0, 'C'}, 1200,
       2, 6, 0, 0, 4, {'A', 0, 'B', 0, 0, 0x55}},
      {"single-byte to single-byte", 500, VKENC_NATIVE, {0xC1, 0xC2}, 850, VKENC_NATIVE, 4, 0, 0,
       2, bytes("AB")},
      {"UCS-2 target of an unknown byte order", 850, VKENC_NATIVE, bytes("AB"), 1200, 3, 8, 2,
       2116, -1, {0x55}},
      {"UCS-2 source of an unknown byte order", 1200, 0, ab, 850, VKENC_NATIVE, 8, 2, 2112, -1,
       {0x55}},
      {"a UCS-2 target other than little-endian is swapped", 850, VKENC_NATIVE, bytes("AB"),
       1200, 1, 8, 0, 0, 4, {0, 'A', 0, 'B'}},
      {"an unknown source CCSID", 4711, VKENC_NATIVE, bytes("AB"), 850, VKENC_NATIVE, 8, 2, 2111,
       -1, {}},
  };
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes target(c.targetLength, 0x55);
    // The three results start at -1 so that one the service leaves alone can be told from one it
    // sets; the failing rows expect the length to stay -1.
    VKLONG length = -1;
    VKLONG cc = -1;
    VKLONG reason = -1;
    vxtConvertCharsFn(0, 0, c.sourceCCSID, c.sourceEncoding, static_cast<VKLONG>(c.source.size()),
                      c.source.data(), c.targetCCSID, c.targetEncoding,
                      static_cast<VKLONG>(c.targetLength), target.data(), &length, &cc, &reason);
    EXPECT_EQ(cc, c.cc);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(length, c.dataLength);
    // Must stop the case here, because the range built below would run past the end of a shorter
    // target.
    ASSERT_LE(c.target.size(), target.size());
    EXPECT_EQ(Bytes(target.begin(), target.begin() + static_cast<long>(c.target.size())),
              c.target);
  }
}

TEST_F(Conversion, VkxcnvcSplitsTheByteOrdersFromTheConversionOptions) {
  // VKXCNVC checks the handle against the thread's connection, so this test needs a real one,
  // unlike the tests that pass VKHC_UNUSABLE_HCONN to vpiConvertData.
  apitest::Connected conn;
  ASSERT_TRUE(conn.ok());
  // 0x121: default conversion, a little-endian source, a big-endian
  // target; bits 4 to 11 are taken off before the conversion service.
  const Bytes source{'A', 0, 'B', 0};
  char target[8];
  memset(target, 0x55, sizeof target);
  VKLONG length = -1, cc = -1, reason = -1;
  // In 0x121 the digit 2 in bits 4 to 7 is the source's byte order and the digit 1 in bits 8 to 11
  // the target's. This call uses the first, since 850 has no byte order; the call after it uses
  // the second and gets 00 41 00 42.
  VKXCNVC(conn.hconn(), 0x121, 1200, 4, reinterpret_cast<const char*>(source.data()), 850, 8,
          target, &length, &cc, &reason);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(reason, 0);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(memcmp(target, "AB", 2), 0);
  VKXCNVC(conn.hconn(), 0x121, 850, 2, "AB", 1200, 8, target, &length, &cc, &reason);
  EXPECT_EQ(reason, 0);
  ASSERT_EQ(length, 4);
  // Compared as memory because the converted text holds zero bytes, at which a string comparison
  // would end.
  EXPECT_EQ(memcmp(target, "\0A\0B", 4), 0);

  // Not the thread's connection: nothing converted.
  memset(target, 0x55, sizeof target);
  // Set back because the call before left 4 here. Only then does a -1 afterwards show that the
  // refused call did not write it.
  length = -1;
  VKXCNVC(VKHC_UNUSABLE_HCONN, 0x1, 850, 2, "AB", 500, 8, target, &length, &cc, &reason);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 2018);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(static_cast<u8>(target[0]), 0x55);
}

// ---------------------------------------------------------------------------
// VKXDX.
// ---------------------------------------------------------------------------

TEST_F(Conversion, VkxdxCopiesDataAlreadyInTheTargetCCSID) {
  const std::string text = "twenty bytes of text";
  ASSERT_EQ(text.size(), 20u);
  struct Case {
    const char* name;
    VKLONG options;
    VKLONG dataLength;
    VKLONG response, cc, reason;
    size_t copied;
  };
  // Twenty bytes meet a buffer of ten. Both cut cases copy "twenty byt" and keep the data length
  // at 20, the full length. The option decides between a failed response with 2120 and a good one
  // with 2079. With no data length the response turns to 0, while the completion code and reason
  // stay as block() set them.
  const Case cases[] = {
      {"cut without the truncation option", 0, 20, 1, 1, 2120, 10},
      {"cut with the truncation option", VKGMO_ACCEPT_TRUNCATED_MSG, 20, 0, 1, 2079, 10},
      {"no data length: nothing changes", 0, 0, 0, 1, 2119, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VKMD md = descriptor(VKFMT_STRING, VKENC_NATIVE, 850);
    VKDXP p = block(VKENC_NATIVE, 850, c.dataLength, c.options);
    char out[10];
    memset(out, '#', sizeof out);
    VKXDX(&p, &md, 20, const_cast<char*>(text.data()), 10, out);
    EXPECT_EQ(p.ExitResponse, c.response);
    EXPECT_EQ(p.CompCode, c.cc);
    EXPECT_EQ(p.Reason, c.reason);
    EXPECT_EQ(p.DataLength, c.dataLength);
    EXPECT_EQ(std::string(out, c.copied), text.substr(0, c.copied));
    // Comparing zero copied bytes proves nothing, so the fill character has to show that the
    // buffer was left alone.
    if (c.copied == 0) {
      EXPECT_EQ(out[0], '#');
    }
  }
}

// ---------------------------------------------------------------------------
// Conversion on get.
// ---------------------------------------------------------------------------

TEST_F(Conversion, BlankFormatInAnotherCCSIDIsAFormatError) {
  // A blank format names no converter, so data in CCSID 500 can't be brought to 850. The get still
  // delivers it with a warning, and the descriptor must go on saying 500, because that is what the
  // bytes are still in.
  VKMD md = descriptor(VKFMT_NONE, VKENC_NATIVE, 500);
  Bytes data = in(500, "plain data");
  const Bytes before = data;
  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 1);
  EXPECT_EQ(g.reason, 2110);
  EXPECT_EQ(data, before);
  EXPECT_EQ(md.CodedCharSetId, 500);
  EXPECT_EQ(g.dataLength, static_cast<VKLONG>(before.size()));
}

TEST_F(Conversion, TransmissionAndExtensionHeadersAreSkippedAndOnlyTheTextConverted) {
  // The buffer is a chain: the transmission header fills 428 bytes, the extension 72, and the text
  // starts at 500. Each format names what follows: md names the transmission header, the
  // descriptor carried at offset 104 names the extension, and the extension names a string in
  // CCSID 500.
  const std::string text = "converted text";
  Bytes data(428 + 72, 0);
  memcpy(data.data(), "XQH ", 4);
  le32(data.data() + 4, 1);
  VKMD carried = descriptor(VKFMT_MD_EXTENSION, VKENC_NATIVE, 850);
  // Only VKMD_LENGTH_1 bytes are copied into the header, so the carried descriptor has to call
  // itself version 1.
  carried.Version = VKMD_VERSION_1;
  memcpy(data.data() + 104, &carried, VKMD_LENGTH_1);
  VKMDE mde = VKMDE_DEFAULT;
  mde.Encoding = 0x111;  // big-endian integers, unused by the text
  mde.CodedCharSetId = 500;
  memcpy(mde.Format, VKFMT_STRING, 8);
  memcpy(data.data() + 428, &mde, sizeof mde);
  append(data, in(500, text));
  // Taken before the call, since the conversion works in the same buffer. Only the first 428 bytes
  // are compared later, because the extension is meant to change.
  const Bytes headers(data.begin(), data.begin() + 500);
  VKMD md = descriptor(VKFMT_XMIT_Q_HEADER, VKENC_NATIVE, 850);

  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 0);
  EXPECT_EQ(g.reason, 0);
  EXPECT_EQ(g.dataLength, static_cast<VKLONG>(428 + 72 + text.size()));
  // The returned length counts the headers in the buffer as well.
  EXPECT_EQ(g.returned, static_cast<VKLONG>(428 + 72 + text.size()));
  EXPECT_EQ(std::string(data.begin() + 500, data.end()), text);
  // The transmission header is untouched; the extension describes the
  // converted text.
  EXPECT_TRUE(std::equal(headers.begin(), headers.begin() + 428, data.begin()));
  // Offsets 12 and 16 of the extension are its encoding and CCSID. They go from 0x111 and 500 to
  // the target's values, so that whoever reads the text next does not convert it again.
  EXPECT_EQ(rdle(data.data() + 428 + 12), VKENC_NATIVE);
  EXPECT_EQ(rdle(data.data() + 428 + 16), 850);
  EXPECT_EQ(md.CodedCharSetId, 850);
}

TEST_F(Conversion, HeaderWalkRefusesLengthsThatRunPastTheData) {
  struct Case {
    const char* name;
    i32 mdeLength;
  };
  // The message is 75 bytes, a 72-byte extension and 3 of text. A length of 4000 would lead past
  // the buffer and 8 back into the header itself, while a walk that steps by 0 would stay where it
  // is. Each is refused with 2119 before a byte of the message is changed.
  for (const Case& c : {Case{"longer than the data", 4000}, Case{"shorter than the header", 8},
                        Case{"zero", 0}}) {
    SCOPED_TRACE(c.name);
    Bytes data(72, 0);
    VKMDE mde = VKMDE_DEFAULT;
    mde.StrucLength = c.mdeLength;
    memcpy(mde.Format, VKFMT_STRING, 8);
    mde.CodedCharSetId = 500;
    memcpy(data.data(), &mde, sizeof mde);
    append(data, in(500, "abc"));
    const Bytes before = data;
    VKMD md = descriptor(VKFMT_MD_EXTENSION, VKENC_NATIVE, 850);
    const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
    EXPECT_EQ(g.cc, 1);
    EXPECT_EQ(g.reason, 2119);
    EXPECT_EQ(data, before);
  }
}

TEST_F(Conversion, AnotherFloatEncodingOnlyChangesTheEncoding) {
  // The text is already in the target's CCSID and a string holds no numbers, so there is nothing
  // to convert. Only the descriptor is brought to the target encoding, and the get ends without a
  // warning.
  VKMD md = descriptor(VKFMT_STRING, 0x122, 850);
  Bytes data = bytes("already right");
  const Bytes before = data;
  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 0);
  EXPECT_EQ(g.reason, 0);
  EXPECT_EQ(data, before);
  EXPECT_EQ(md.Encoding, VKENC_NATIVE);
  EXPECT_EQ(g.returned, -7);  // no converter ran
}

TEST_F(Conversion, ATruncatedMessageKeepsItsWarningAndFullLength) {
  VKMD md = descriptor(VKFMT_STRING, VKENC_NATIVE, 500);
  Bytes data = in(500, "abcdef");  // the first 6 bytes of a 10-byte message
  // The get has already ended with warning 2079 and 10 as the message's length, while the buffer
  // holds 6 bytes. Those 6 are converted, but the success must not wipe out the warning or shorten
  // the 10, or the caller would not learn that data was cut off.
  const Get g = convert(md, data, 10, VKGMO_ACCEPT_TRUNCATED_MSG, 1, 2079);
  EXPECT_EQ(g.cc, 1);
  EXPECT_EQ(g.reason, 2079);
  EXPECT_EQ(g.dataLength, 10);
  EXPECT_EQ(g.returned, 6);
  EXPECT_EQ(std::string(data.begin(), data.end()), "abcdef");
  EXPECT_EQ(md.CodedCharSetId, 850);
}

TEST_F(Conversion, TargetCCSIDMinusOneIsRefused) {
  VKMD md = descriptor(VKFMT_STRING, VKENC_NATIVE, 500);
  Bytes data = in(500, "abc");
  const Bytes before = data;
  // The last argument replaces the usual target of 850. A target of -1 is refused as such with
  // 2115, and the data stays as it was.
  const Get g = convert(md, data, 3, 0, 0, 0, VKENC_NATIVE, -1);
  EXPECT_EQ(g.cc, 1);
  EXPECT_EQ(g.reason, 2115);
  EXPECT_EQ(data, before);
}

// ---------------------------------------------------------------------------
// Exits named by the format.
// ---------------------------------------------------------------------------

#if VKM_THREADED
constexpr const char* kOrdersModule = "ORDERS_r";
#else
// The file name looked for is the format name without its blanks, with the ending _r in the
// threaded library. Tests must install the module under this name, or the exit is not found.
constexpr const char* kOrdersModule = "ORDERS";
#endif

class Exits : public Conversion {
 protected:
  void SetUp() override {
    // The base is set up first here and torn down last in TearDown, so CSCtrl is written only
    // between the two.
    Conversion::SetUp();
    exits_ = vkmtest::dataRoot() + "/" + vkmtest::uniqueName("ex");
    mkdir(exits_.c_str(), 0700);
    // The path is put straight into CSCtrl with both flags set, so that exits are looked for in
    // this test's own directory.
    CSCtrl->ExitPathRead = 1;
    CSCtrl->ExitPathFound = 1;
    snprintf(CSCtrl->ExitPath, sizeof CSCtrl->ExitPath, "%s", exits_.c_str());
  }
  void TearDown() override {
    CSCtrl->ExitPathFound = 0;
    // The mode is part of the process environment and would otherwise carry over into the next
    // test.
    unsetenv("VKM_TEST_ORDERS");
    Conversion::TearDown();
  }
  // Copies the built exit into the exits directory under the given name and returns the full path
  // for use with mapped(). The source is ORDERS_r.so in both kinds of build; only the name it gets
  // differs. A directory within the name must exist already.
  std::string install(const std::string& as) {
    const std::string to = exits_ + "/" + as;
    std::ifstream from(std::string(VKM_TEST_BINARY_DIR "/testmodules/ORDERS_r.so"),
                       std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << from.rdbuf();
    // Closing writes out what is still buffered, so the whole module is on disk before anything
    // tries to load it.
    out.close();
    chmod(to.c_str(), 0700);
    return to;
  }
  static bool mapped(const std::string& path) {
    // RTLD_NOLOAD gives a handle only if the module is in the process already, so asking does not
    // load it. A handle found this way counts as one more use, which the dlclose gives back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  }
  std::string exits_;
};

TEST_F(Exits, OrdersWithoutAModuleIsAFormatError) {
  // A format that no built-in converter takes is looked up as a module. None is installed here, so
  // the result is the same 2110 as for a blank format.
  VKMD md = descriptor("ORDERS  ", VKENC_NATIVE, 500);
  Bytes data = bytes("12345678");
  const Get g = convert(md, data, 8);
  EXPECT_EQ(g.cc, 1);
  EXPECT_EQ(g.reason, 2110);
  EXPECT_EQ(data, bytes("12345678"));
}

TEST_F(Exits, TheExitsResultDecides) {
  install(kOrdersModule);
  struct Case {
    const char* mode;
    VKLONG cc, reason, dataLength, returned;
    std::string data;
  };
  // In the mode "ok" the exit hands back 4 bytes for 8, and the message length follows it down to
  // 4. In the mode "fail" the exit's own reason 2195 reaches the caller, the length stays 8, the
  // saved copy of the data is put back and no returned length is written.
  const Case cases[] = {
      {"ok", 0, 0, 4, 4, "8765\0\0\0\0"},
      {"fail", 1, 2195, 8, -7, "12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("VKM_TEST_ORDERS", c.mode, 1);
    VKMD md = descriptor("ORDERS  ", VKENC_NATIVE, 500);
    Bytes data = bytes("12345678");
    const Get g = convert(md, data, 8);
    EXPECT_EQ(g.cc, c.cc);
    EXPECT_EQ(g.reason, c.reason);
    EXPECT_EQ(g.dataLength, c.dataLength);
    EXPECT_EQ(g.returned, c.returned);
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string(c.data.data(), 8));
    // The descriptor takes the target CCSID only with a conversion that worked; after a failure it
    // must still describe the old bytes.
    EXPECT_EQ(md.CodedCharSetId, c.cc == 0 ? 850 : 500);
  }
}

TEST_F(Exits, AnExitThatDividesByZeroLeavesTheBufferAsItWas) {
  install(kOrdersModule);
  const std::string dir = exits_;
  // The divide by zero happens in a child, so the signal and the record written for it stay out of
  // the test process. The failed checks of the child reach the parent through its exit status.
  const int status = vkmtest::runInChild([&] {
    setenv("VKM_TEST_ORDERS", "trap", 1);
    VKMD md = descriptor("ORDERS  ", VKENC_NATIVE, 500);
    Bytes data = bytes("12345678");
    const Get g = convert(md, data, 8);
    CHILD_CHECK(g.cc == 1);
    CHILD_CHECK(g.reason == 2119);
    CHILD_CHECK(data == bytes("12345678"));
    CHILD_CHECK(md.CodedCharSetId == 500);
    // The record is looked up by the child's own process id, which is why it is read in here. It
    // has to name the exit that failed.
    const std::string record = vkmtest::readFile(vkmtest::recordFile(getpid(), 0));
    CHILD_CHECK(record.find("ORDERS") != std::string::npos);
    // The thread goes on working after the fault.
    setenv("VKM_TEST_ORDERS", "ok", 1);
    // The same md and data serve again without being rebuilt, which works only because the failed
    // call left both as they were.
    const Get again = convert(md, data, 8);
    CHILD_CHECK(again.cc == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST_F(Exits, AFormatNameThatIsAPathLoadsNothing) {
  // A module where each of the names would lead if it were a path.
  mkdir((exits_ + "/a").c_str(), 0700);
  // Cuts the 6 letters of ORDERS off the module name and leaves the ending, _r or nothing, that
  // the loader adds to a format name.
  const std::string suffix = std::string(kOrdersModule).substr(6);
  const std::string inSub = install("a/b" + suffix);
  // The exits directory lies directly below the data root, so the format "../x" taken as a path
  // from there would lead to this file.
  const std::string above = vkmtest::dataRoot() + "/x" + suffix;
  {
    std::ifstream from(inSub, std::ios::binary);
    std::ofstream out(above, std::ios::binary | std::ios::trunc);
    out << from.rdbuf();
  }
  // The first two names would reach the modules placed above if they were joined to the exits
  // directory. The third has a blank inside the name. All three must end like a format without an
  // exit.
  for (const char* format : {"../x    ", "a/b     ", "A B     "}) {
    SCOPED_TRACE(format);
    VKMD md = descriptor(format, VKENC_NATIVE, 500);
    Bytes data = bytes("12345678");
    const Get g = convert(md, data, 8);
    EXPECT_EQ(g.cc, 1);
    EXPECT_EQ(g.reason, 2110);
    EXPECT_EQ(data, bytes("12345678"));
  }
  // The reason 2110 would also come from a module that was loaded and then turned down, so the
  // test asks the loader itself whether either file was mapped.
  EXPECT_FALSE(mapped(inSub));
  EXPECT_FALSE(mapped(above));
  // This copy lies in the data root, outside the exits directory of the test, so it is taken away
  // by hand.
  unlink(above.c_str());
}

// ---------------------------------------------------------------------------
// The product's headers.
// ---------------------------------------------------------------------------

// A dead-letter header in big-endian integers and CCSID 500.
Bytes deadLetter(const char* format, i32 encoding, i32 ccsid) {
  Bytes h(172, 0);
  put(h, 0, in(500, "DLH "));
  be32(h.data() + 4, 1);
  be32(h.data() + 8, 2053);
  // Names are padded with blanks to the full field: 13 and 35 make 48, which ends at offset 60
  // where the next name starts. CCSID 500 gives one byte for each character, so the offsets hold
  // after the conversion.
  put(h, 12, in(500, std::string("DESTINATION.Q") + std::string(35, ' ')));
  put(h, 60, in(500, std::string("QM1") + std::string(45, ' ')));
  // Offsets 108, 112 and 116 describe the data behind the header, not the header. The header's own
  // encoding and CCSID come from the message descriptor.
  be32(h.data() + 108, encoding);
  be32(h.data() + 112, ccsid);
  put(h, 116, in(500, format));
  be32(h.data() + 124, 6);
  put(h, 128, in(500, std::string("putter") + std::string(22, ' ')));
  put(h, 156, in(500, "20261229"));
  put(h, 164, in(500, "01020304"));
  return h;
}

TEST_F(Conversion, DeadLetterHeaderAndTheTextBehindIt) {
  const std::string text = "text behind the header";
  Bytes data = deadLetter(VKFMT_STRING, 0x111, 500);
  append(data, in(500, text));
  VKMD md = descriptor(VKFMT_DEAD_LETTER_HEADER, 0x111, 500);
  // Two conversions in one call: the header by what md says, then the 22 bytes of text by what the
  // header says. Afterwards both descriptions must name the target, the header's fields at 108 and
  // 112 as well as md.
  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 0);
  EXPECT_EQ(g.reason, 0);
  EXPECT_EQ(g.dataLength, static_cast<VKLONG>(172 + text.size()));
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "DLH ");
  EXPECT_EQ(rdle(data.data() + 4), 1);
  EXPECT_EQ(rdle(data.data() + 8), 2053);
  EXPECT_EQ(std::string(data.begin() + 12, data.begin() + 25), "DESTINATION.Q");
  EXPECT_EQ(rdle(data.data() + 108), VKENC_NATIVE);
  EXPECT_EQ(rdle(data.data() + 112), 850);
  EXPECT_EQ(std::string(data.begin() + 116, data.begin() + 124), VKFMT_STRING);
  EXPECT_EQ(rdle(data.data() + 124), 6);
  EXPECT_EQ(std::string(data.begin() + 172, data.end()), text);
  EXPECT_EQ(md.Encoding, VKENC_NATIVE);
  EXPECT_EQ(md.CodedCharSetId, 850);
}

TEST_F(Conversion, DeadLetterHeaderWithABlankFormatKeepsTheDataBehind) {
  Bytes data = deadLetter(VKFMT_NONE, 0x111, 500);
  const Bytes tail{1, 2, 3, 4, 5};
  append(data, tail);
  VKMD md = descriptor(VKFMT_DEAD_LETTER_HEADER, 0x111, 500);
  // Unlike a message whose own format is blank, this one ends without a warning: the header can be
  // converted, and the 5 bytes of unknown form behind it are passed on as they are, 172 and 5
  // making 177.
  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 0);
  EXPECT_EQ(g.reason, 0);
  EXPECT_EQ(g.dataLength, 177);
  EXPECT_EQ(rdle(data.data() + 8), 2053);
  // The header's description of the data behind keeps its values.
  EXPECT_EQ(rdle(data.data() + 108), 0x111);
  EXPECT_EQ(rdle(data.data() + 112), 500);
  EXPECT_EQ(Bytes(data.begin() + 172, data.end()), tail);
}

// vwaConvert on one header, from 500 and big-endian to 850 and native.
struct Direct {
  i32 result;
  VKDXP parms;
  Bytes out;
};
// Calls the converter without the header walk and the saved copy of vpiConvertData around it. The
// descriptor holds the source form and the block the target. The input is copied because the
// converter takes it as writable, and a negative dataLength means the size of the input.
Direct direct(const char* format, const Bytes& input, size_t outLength, i32 ccsid = 500,
              i32 encoding = 0x111, VKLONG dataLength = -1) {
  VKMD md = descriptor(format, encoding, ccsid);
  Direct d;
  d.parms = block(VKENC_NATIVE, 850,
                  dataLength >= 0 ? dataLength : static_cast<VKLONG>(input.size()));
  d.out.assign(outLength, 0x55);
  Bytes copy = input;
  d.result = vwaConvert(&d.parms, &md, static_cast<VKLONG>(copy.size()), copy.data(),
                        static_cast<VKLONG>(outLength), d.out.data());
  return d;
}

TEST_F(Conversion, ProductHeaderTable) {
  Bytes tmc = in(500, "TMC    2" + std::string(724, 'q'));
  Bytes tmc1 = in(500, "TMC    1" + std::string(724, 'q'));
  Bytes tm(684, 0);
  put(tm, 0, in(500, "TM  "));
  be32(tm.data() + 4, 1);
  put(tm, 8, in(500, std::string(48, 'Q')));
  put(tm, 56, in(500, std::string(48, 'P')));
  // The second name runs from 56 to 104, so the cut at 100 falls inside it. A trigger that ends
  // early is still converted as far as it goes.
  const Bytes cut(tm.begin(), tm.begin() + 100);
  Bytes badTm = tm;
  put(badTm, 0, in(500, "XX  "));
  // LL counts the whole record with its own 4 leading bytes, so 2 is too small to be true. In the
  // good record below, 7 stands for those 4 bytes and 3 of text.
  const Bytes rzt{0x00, 0x02, 0x00, 0x00, 0xC1, 0xC1};
  Bytes rztGood{0x00, 0x07, 0xAA, 0xBB, 0xC1, 0xC2, 0xC3};
  struct Case {
    const char* name;
    const char* format;
    Bytes input;
    i32 result;
    VKLONG dataLength;
    std::string start;  // the output's first bytes, in 850
  };
  const std::vector<Case> cases = {
      {"character trigger, version 2, in one piece", VKFMT_TRIGGER, tmc, 0, 732,
       "TMC    2qqqq"},
      {"character trigger, version 1", VKFMT_TRIGGER, tmc1, 2119, 0, ""},
      {"trigger cut after 100 bytes", VKFMT_TRIGGER, cut, 0, 100, "TM  "},
      {"trigger with an unknown eyecatcher", VKFMT_TRIGGER, badTm, 2119, 0, ""},
      {"RZT string record with LL 2", VKFMT_RZT_VAR_STRING, rzt, 2119, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 800 bytes are more than the largest input of 732, so no case fails for want of room.
    const Direct d = direct(c.format, c.input, 800);
    EXPECT_EQ(d.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(d.parms.ExitResponse, 0);
      EXPECT_EQ(d.parms.DataLength, c.dataLength);
      EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + static_cast<long>(c.start.size())),
                c.start);
    } else {
      EXPECT_EQ(d.parms.ExitResponse, 1);
    }
  }
  // A whole trigger: the integers reversed, the names converted.
  const Direct whole = direct(VKFMT_TRIGGER, tm, 684);
  EXPECT_EQ(whole.result, 0);
  EXPECT_EQ(rdle(whole.out.data() + 4), 1);
  EXPECT_EQ(std::string(whole.out.begin() + 8, whole.out.begin() + 56), std::string(48, 'Q'));
  // An RZT record whose LL and text are converted.
  const Direct record = direct(VKFMT_RZT_VAR_STRING, rztGood, 16);
  EXPECT_EQ(record.result, 0);
  EXPECT_EQ(Bytes(record.out.begin(), record.out.begin() + 7),
            (Bytes{0x07, 0x00, 0xAA, 0xBB, 'A', 'B', 'C'}));
}

// A version-2 rules-and-formatting header with name/value CCSID 1208.
Bytes rfh2(i32 strucLength, const std::vector<std::string>& pairs) {
  // The structure length is written as the caller gives it and not worked out from the pairs, so a
  // test can make a header that lies about its size. The fixed part is 36 bytes; each pair adds a
  // 4-byte length and its text, which is in UTF-8 already.
  Bytes h(36, 0);
  put(h, 0, in(500, "RFH "));
  be32(h.data() + 4, 2);
  be32(h.data() + 8, strucLength);
  be32(h.data() + 12, VKENC_NATIVE);
  be32(h.data() + 16, 850);
  put(h, 20, in(500, VKFMT_NONE));
  be32(h.data() + 28, 0);
  be32(h.data() + 32, 1208);
  for (const std::string& p : pairs) {
    Bytes length(4);
    be32(length.data(), static_cast<i32>(p.size()));
    append(h, length);
    append(h, bytes(p));
  }
  return h;
}

TEST_F(Conversion, RulesAndFormattingHeaderVersion2) {
  // A 10-byte area: one pair of 4 bytes, then 2 bytes set aside.
  Bytes h = rfh2(46, {"<a/>"});
  h.push_back('x');
  h.push_back('y');
  const Direct d = direct(VKFMT_RF_HEADER_2, h, 64);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.parms.DataLength, 46);
  EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + 4), "RFH ");
  EXPECT_EQ(rdle(d.out.data() + 8), 46);
  EXPECT_EQ(rdle(d.out.data() + 32), 1208);
  EXPECT_EQ(rdle(d.out.data() + 36), 4);
  EXPECT_EQ(std::string(d.out.begin() + 40, d.out.begin() + 44), "<a/>");
  EXPECT_EQ(d.out[44], 0);
  EXPECT_EQ(d.out[45], 0);

  // A StrucLength past the data: a format error, the data as it was.
  Bytes data = rfh2(400, {"<a/>"});
  const Bytes before = data;
  VKMD md = descriptor(VKFMT_RF_HEADER_2, 0x111, 500);
  const Get g = convert(md, data, static_cast<VKLONG>(data.size()));
  EXPECT_EQ(g.cc, 1);
  EXPECT_EQ(g.reason, 2119);
  EXPECT_EQ(data, before);
  EXPECT_EQ(md.CodedCharSetId, 500);

  // A pair length past the area is cut to it: nothing outside is read.
  Bytes wild = rfh2(44, {"<a/>"});
  // Offset 36 is the length of the first pair. The structure ends at 44, so after that length only
  // 4 bytes remain, and the huge value is cut down to them.
  be32(wild.data() + 36, 0x7FFFFFF0);
  const Direct w = direct(VKFMT_RF_HEADER_2, wild, 64);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.parms.DataLength, 44);
}

// A reference message header with one string (the source name) of the
// given text, then bulk data.
Bytes reference(const Bytes& name, const Bytes& bulk) {
  Bytes h(108, 0);
  put(h, 0, bytes("RMH "));
  le32(h.data() + 4, 1);
  // Raised to the next multiple of 4, as the bulk data starts there: a name of 4 bytes ends at 112
  // and stays, one of 6 bytes ends at 114 and gives 116. The resize below fills the gap with
  // zeros.
  const i32 length = static_cast<i32>((108 + name.size() + 3) & ~size_t{3});
  le32(h.data() + 8, length);
  le32(h.data() + 12, VKENC_NATIVE);
  le32(h.data() + 16, 850);
  put(h, 20, bytes(VKFMT_STRING));
  // Offsets 64 and 68 hold the length and the place of the name, counted from the start of the
  // header; offset 96 holds the length of the bulk data.
  le32(h.data() + 64, static_cast<i32>(name.size()));
  le32(h.data() + 68, 108);
  le32(h.data() + 96, static_cast<i32>(bulk.size()));
  append(h, name);
  h.resize(static_cast<size_t>(length), 0);
  append(h, bulk);
  return h;
}

TEST_F(Conversion, ReferenceHeaderWhoseNameGrows) {
  // 0x82 is one byte in 850 and two in UTF-8.
  const Bytes name{'n', 0x82, 0x82, 'm'};
  const Bytes bulk = bytes("bulk");
  Bytes h = reference(name, bulk);
  ASSERT_EQ(h.size(), 112u + 4);
  VKMD md = descriptor(VKFMT_REF_MSG_HEADER, VKENC_NATIVE, 850);
  VKDXP p = block(VKENC_NATIVE, 1208, static_cast<VKLONG>(h.size()));
  Bytes out(200, 0x55);
  // The name grows from 4 bytes to 1 + 2 + 2 + 1 = 6, so it ends at 114 instead of 112. The
  // converter has to raise the header's length to 116, clear the two bytes between and move the
  // bulk data up behind them, which makes 120 bytes from 116.
  const i32 r = vwaConvert(&p, &md, static_cast<VKLONG>(h.size()), h.data(), 200, out.data());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(p.ExitResponse, 0);
  EXPECT_EQ(rdle(out.data() + 64), 6);    // the converted name's length
  EXPECT_EQ(rdle(out.data() + 68), 108);  // its offset
  EXPECT_EQ(rdle(out.data() + 8), 116);   // 114 raised to a multiple of 4
  EXPECT_EQ(out[114], 0);
  EXPECT_EQ(out[115], 0);
  EXPECT_EQ(std::string(out.begin() + 116, out.begin() + 120), "bulk");
  EXPECT_EQ(p.DataLength, 120);
  EXPECT_EQ(rdle(out.data() + 96), 4);

  // A string that would lie outside the header is not read.
  Bytes bad = reference(name, bulk);
  le32(bad.data() + 68, 100000);
  // A fresh block is needed, since the call before has written its response and the new data
  // length into p.
  VKDXP q = block(VKENC_NATIVE, 1208, static_cast<VKLONG>(bad.size()));
  EXPECT_EQ(vwaConvert(&q, &md, static_cast<VKLONG>(bad.size()), bad.data(), 200, out.data()),
            2119);
}

TEST_F(Conversion, ABlockWithoutItsEyecatcherIsRefused) {
  VKMD md = descriptor(VKFMT_STRING, VKENC_NATIVE, 500);
  VKDXP p = block(VKENC_NATIVE, 850, 3);
  memcpy(p.StrucId, "XXXX", 4);
  // Kept to show that a block which isn't recognised is not written to at all, not even to report
  // the failure; the caller learns of it from the return value alone.
  const VKDXP before = p;
  char out[4];
  EXPECT_EQ(vwaConvert(&p, &md, 3, const_cast<char*>("abc"), 4, out), 2119);
  EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
}

TEST_F(Conversion, SingleIntegersRefuseUnknownByteOrders) {
  // The lowest digit of the encoding gives the integer order: 1 reads these bytes as 0x102 and the
  // native order as 0x02010000. Other digits, as in 0x113, 0x110 or 4, are refused, with 2112 when
  // reading a source and 2116 when writing a target.
  const u8 stored[4] = {0, 0, 1, 2};
  VKLONG v = 0;
  EXPECT_EQ(vwb_admin_extract(stored, &v, 0x111), 0);
  EXPECT_EQ(v, 0x102);
  EXPECT_EQ(vwb_admin_extract(stored, &v, VKENC_NATIVE), 0);
  EXPECT_EQ(v, 0x02010000);
  EXPECT_EQ(vwb_admin_extract(stored, &v, 0x113), 2112);
  u8 out[4] = {9, 9, 9, 9};
  EXPECT_EQ(vwb_admin_insert(0x102, out, 0x111), 0);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(vwb_admin_insert(1, out, 0x110), 2116);
  i16 s = 0;
  // The short form reads two bytes, so it starts at offset 2, where 01 02 gives 0x102.
  EXPECT_EQ(vwb_admin_extract_short(stored + 2, &s, 0x111), 0);
  EXPECT_EQ(s, 0x102);
  EXPECT_EQ(vwb_admin_insert_short(s, out, 4), 2116);
  EXPECT_EQ(vwb_admin_extract_short(stored, &s, 0), 2112);
}

}  // namespace
