// Conversion in the build without threads, which has no conversion lock:
// the CCSID table, table loading and the converters work the same.
#include <iconv.h>

#include <string>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

[[maybe_unused]] const bool installed = convtest::install();

class ConversionNoThreads : public sptest::PrivateSubpool {};

std::string convert(i32 from, i32 to, const std::string& in, xcsRC* rc) {
  char buf[256];
  u32 len = sizeof buf;
  *rc = xcsConvertString(from, to, in.data(), static_cast<u32>(in.size()), buf, &len, 0);
  return std::string(buf, len);
}

TEST_F(ConversionNoThreads, TablesLoadWithoutALock) {
  EXPECT_EQ(CSCtrl->Conversion.Lock, nullptr);
  EXPECT_EQ(CSCtrl->Conversion.DefaultCCSID, 819);
  xcsRC rc = 1;
  EXPECT_EQ(convert(819, 500, "Hello\n", &rc), "\xC8\x85\x93\x93\x96\x25");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(convert(1208, 1200, "a\xc3\xa9", &rc), std::string("a\0\xe9\0", 4));
  EXPECT_EQ(rc, 0u);
  // Mixed EBCDIC through the double-byte tables, checked against iconv.
  const char text[] = "AB \xe6\x97\xa5\xe6\x9c\xac C";
  iconv_t cd = iconv_open("IBM930", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char host[64];
  char* ip = const_cast<char*>(text);
  size_t il = sizeof text - 1;
  char* op = host;
  size_t ol = sizeof host;
  ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  std::string back = convert(930, 1208, std::string(host, op), &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(back, text);
  u32 pair[2];
  EXPECT_EQ(xcsQueryCCSIDType(930, pair), 0u);
  EXPECT_EQ(pair[0], 1u);
  EXPECT_EQ(pair[1], 3u);
}

}  // namespace
