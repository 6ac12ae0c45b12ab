// The command parser: one golden table of command texts and what each must
// give, byte for byte, or the reason and error record it must fail with;
// the lexer's tokens at the places where the states matter; the parse's
// storage failing at every request, and damaged; what the library exports.
// Every message the table accepts is also read back by the interface
// library's reader of command messages, which must find the row's command
// and parameters in it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "bagread.h"
#include "pcfcheck.h"
#include "usc.h"
#include "vkmtest.h"
#include "vksc_test.h"
#include "xcsfault.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using vksctest::Outcome;

// ---------------------------------------------------------------------
// Expected bytes, written out field by field from the layouts: every
// StrucLength is stated in the row, never computed from the text.  Beside
// them, the items a reader makes of the parameter.
// ---------------------------------------------------------------------
using vkscpcf::Item;
using vkscpcf::kItemInteger;
using vkscpcf::kItemString;

// One expected parameter in two forms: the bytes it must have in the message, and the items a
// reader must return for it. The builders below fill both from the same arguments, so a row states
// each parameter once.
struct Parm {
  std::vector<unsigned char> bytes;
  std::vector<Item> items;
};

// Bytes appended by growing the vector first, then copying into it.
void addBytes(std::vector<unsigned char>& b, const void* bytes, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  // A copy of no bytes is left out because memcpy needs valid pointers even for length zero, and
  // the data pointer of an empty vector may be null.
  if (n != 0) memcpy(b.data() + at, bytes, n);
}

// Copies the integer as it lies in memory, so the expected words are in the byte order of the
// machine the test runs on.
void add32(std::vector<unsigned char>& b, int32_t v) { addBytes(b, &v, 4); }

// Resizing also cuts: a StrucLength stated too small in a row drops bytes here, and the row then
// differs from the message instead of being corrected silently.
void fillTo(std::vector<unsigned char>& b, size_t length) { b.resize(length, 0); }

// Integer: Type 3, StrucLength 16, id, value.
Parm I(int32_t id, int32_t value) {
  Parm p;
  for (int32_t v : {3, 16, id, value}) add32(p.bytes, v);
  p.items.push_back({id, kItemInteger, value, {}, 0});
  return p;
}

// String: Type 4, StrucLength, id, CCSID 0, StringLength, text, zero fill.
Parm S(int32_t struc, int32_t id, const std::string& text) {
  // StringLength is the length of the text alone, while StrucLength covers the fill. For S(24,
  // 2016, "A") the five words and one character make 21 bytes, and three zeros fill them to 24; 64
  // characters need no fill, since 20 + 64 is 84.
  Parm p;
  for (int32_t v : {4, struc, id, 0, static_cast<int32_t>(text.size())}) add32(p.bytes, v);
  addBytes(p.bytes, text.data(), text.size());
  fillTo(p.bytes, struc);
  p.items.push_back({id, kItemString, 0, text, 0});
  return p;
}

// Integer list: Type 5, StrucLength, id, Count, values.
Parm L(int32_t struc, int32_t id, std::initializer_list<int32_t> values) {
  // Nothing is filled up here, so the stated length has to be 16 + 4 * count: 20 for one value, 24
  // for two. The readers return a list flat, so each value becomes an item of its own under the
  // list's id, in order, and an empty list would give no item.
  Parm p;
  for (int32_t v : {5, struc, id, static_cast<int32_t>(values.size())}) add32(p.bytes, v);
  for (int32_t v : values) {
    add32(p.bytes, v);
    p.items.push_back({id, kItemInteger, v, {}, 0});
  }
  return p;
}

// String list: Type 6, StrucLength, id, CCSID 0, Count, StringLength,
// items padded with blanks to the width, zero fill.  Each item is read
// with its padding.
Parm SL(int32_t struc, int32_t id, int32_t width, const std::vector<std::string>& items) {
  // The stated lengths are one word more than the text rounded up to four bytes. Three items of
  // width 2 give 24 + 6 = 30 bytes, rounded up to 32, and the row states 36; an empty list has 24
  // and states 28. The width must be that of the longest item, since resize would cut a longer
  // one.
  Parm p;
  for (int32_t v : {6, struc, id, 0, static_cast<int32_t>(items.size()), width}) add32(p.bytes, v);
  for (const std::string& item : items) {
    std::string padded = item;
    padded.resize(width, ' ');
    addBytes(p.bytes, padded.data(), padded.size());
    p.items.push_back({id, kItemString, 0, padded, 0});
  }
  fillTo(p.bytes, struc);
  return p;
}

// Which members count depends on reason. With 0, length, command and parms describe the message
// and error is not compared; with anything else, only error is compared, in the order length read,
// verb, object and channel type.
struct Row {
  std::string text;
  uint32_t reason;  // 0: the message below
  int32_t length;
  int32_t command;
  std::vector<Parm> parms;
  int32_t error[USC_ERR_VALUES];
};

Row ok(std::string text, int32_t length, int32_t command, std::vector<Parm> parms) {
  return {std::move(text), 0, length, command, std::move(parms), {}};
}

// errLength is how many bytes of the text had been taken in when the failure was found, counting
// the token that caused it. In "DEFINE QLOCAL(A) MAXDEPTH(-1)" the minus sign is byte 27, so 27 is
// expected. A verb or object not yet recognised is 0, as for "FOO(1)", which fails at byte 1.
Row bad(std::string text, uint32_t reason, int32_t errLength, int32_t verb, int32_t object,
        int32_t channel = 0) {
  return {std::move(text), reason, 0, 0, {}, {errLength, verb, object, channel}};
}

// A failure found when the whole text has been read.
Row badAtEnd(std::string text, uint32_t reason, int32_t verb, int32_t object) {
  // The length is taken before the text is moved. Inside the call below, the order in which the
  // arguments are evaluated is not fixed, and a text already moved from could report another size.
  const auto length = static_cast<int32_t>(text.size());
  return bad(std::move(text), reason, length, verb, object);
}

// The reasons are written as numbers, so a row does not follow along when the parser's own value
// changes. In the table, kTooMany is the answer to a text longer than USC_MAX_COMMAND_LENGTH, and
// kRange also covers numbers too large for 32 bits.
constexpr uint32_t kSyntax = 0x8405;
constexpr uint32_t kTooMany = 0x8410;
constexpr uint32_t kTwice = 0x8411;
constexpr uint32_t kRange = 0x8412;
constexpr uint32_t kLength = 0x8413;
constexpr uint32_t kNoXmitQ = 0x8421;
constexpr uint32_t kQType = 0x8428;
constexpr uint32_t kItems = 0x8554;
constexpr uint32_t kItemLength = 0x8555;

// Makes items of exactly width characters: an N and the index with zeros in front, so names(3, 4)
// is N000,N001,N002. A width of 4 holds up to 1000 different names, and the buffer limits width to
// 63.
std::string names(int count, int width) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    char item[64];
    snprintf(item, sizeof item, "N%0*d", width - 1, i);
    if (i != 0) s += ',';
    s += item;
  }
  return s;
}

// Must format its items exactly as names does: one writes the command text, the other says what
// the message must hold for it.
std::vector<std::string> nameItems(int count, int width) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    char item[64];
    snprintf(item, sizeof item, "N%0*d", width - 1, i);
    items.emplace_back(item);
  }
  return items;
}

// The longest text accepted: blanks inside the parentheses are skipped.
std::string longText(size_t length) {
  // The head has 14 characters and the tail 2, so length - 16 blanks bring the text to exactly the
  // length asked for. A length below 16 would wrap around in the unsigned subtraction.
  const std::string head = "DEFINE QLOCAL(";
  return head + std::string(length - head.size() - 2, ' ') + "A)";
}

// Built at the first call and shared by the tests here and by goldenTexts, which passes the texts
// on to the mutation driver. A row's length is the 36-byte header and its parameters added up: the
// first has 36 + 24 + 16 + 24 + 16 = 116. To add a row, state every length by hand from the
// layouts, since a length copied from the parser's output would prove nothing.
const std::vector<Row>& golden() {
  static const std::vector<Row> rows = {
      // ---- the worked examples --------------------------------------------
      ok("DEFINE QLOCAL(A) DESCR('x') MAXDEPTH(10)", 116, 11,
         {S(24, 2016, "A"), I(20, 1), S(24, 2013, "x"), I(15, 10)}),
      ok("DEFINE NAMELIST(N) NAMES(A,B,CC)", 96, 34,
         {S(24, 2010, "N"), SL(36, 2020, 2, {"A", "B", "CC"})}),
      ok("DIS Q(*)", 84, 13, {S(24, 2016, "*"), L(24, 1002, {2016, 20})}),

      // ---- copies, REPLACE, PURGE ---------------------------------------------
      ok("DEFINE QLOCAL(B) LIKE(A) REPLACE", 116, 10,
         {S(24, 3001, "A"), S(24, 3002, "B"), I(20, 1), I(1006, 1)}),
      ok("DEFINE QLOCAL(B) LIKE(A)", 100, 10, {S(24, 3001, "A"), S(24, 3002, "B"), I(20, 1)}),
      ok("DEFINE QLOCAL(A) NOREPLACE", 92, 11, {S(24, 2016, "A"), I(20, 1), I(1006, 0)}),
      ok("DEFINE QLOCAL(A) REPLACE(NO)", 92, 11, {S(24, 2016, "A"), I(20, 1), I(1006, 0)}),
      ok("DELETE QLOCAL(A) PURGE", 92, 12, {S(24, 2016, "A"), I(20, 1), I(1007, 1)}),
      ok("DELETE QLOCAL(A) NOPURGE", 92, 12, {S(24, 2016, "A"), I(20, 1), I(1007, 0)}),
      ok("DELETE QALIAS(A)", 76, 12, {S(24, 2016, "A"), I(20, 3)}),
      ok("DELETE QMODEL(A)", 76, 12, {S(24, 2016, "A"), I(20, 2)}),
      ok("DELETE QREMOTE(A)", 76, 12, {S(24, 2016, "A"), I(20, 6)}),
      ok("DELETE QNAME(A)", 76, 12, {S(24, 2016, "A"), I(20, 1001)}),
      bad("DELETE QALIAS(A) PURGE", kSyntax, 17, 1, 3),
      ok("DELETE PROCESS(P)", 60, 6, {S(24, 2012, "P")}),
      ok("DELETE NAMELIST(N)", 60, 35, {S(24, 2010, "N")}),
      ok("DELETE CHANNEL(X) CHLTABLE(CLNTTBL)", 76, 24, {S(24, 3501, "X"), I(1526, 2)}),
      ok("CLEAR QLOCAL(A)", 60, 9, {S(24, 2016, "A")}),
      bad("CLEAR QALIAS(A)", kSyntax, 12, 4, 0),

      // ---- DISPLAY ------------------------------------------------------------
      ok("DISPLAY QUEUE(A)", 80, 13, {S(24, 2016, "A"), L(20, 1002, {1009})}),
      ok("DISPLAY QUEUE(A) CURDEPTH MAXDEPTH", 88, 13,
         {S(24, 2016, "A"), L(28, 1002, {3, 15, 2016})}),
      ok("DISPLAY QUEUE(A) CURDEPTH ALL", 80, 13, {S(24, 2016, "A"), L(20, 1002, {1009})}),
      ok("DISPLAY QUEUE(A) STGCLASS", 80, 13, {S(24, 2016, "A"), L(20, 1002, {1009})}),
      bad("DISPLAY QLOCAL(A) TYPE(QALIAS)", kQType, 30, 9, 6),
      bad("DISPLAY QUEUE(A) TYPE(QLOCAL) QTYPE(QALIAS)", kQType, 43, 9, 7),
      ok("DISPLAY QUEUE(A) TYPE(QLOCAL)", 96, 13, {S(24, 2016, "A"), I(20, 1), L(20, 1002, {2016})}),
      ok("DISPLAY QLOCAL(A*)", 96, 13, {S(24, 2016, "A*"), I(20, 1), L(20, 1002, {2016})}),
      ok("DISPLAY QLOCAL(*)", 96, 13, {S(24, 2016, "*"), I(20, 1), L(20, 1002, {2016})}),
      ok("DISPLAY QLOCAL('a*')", 96, 13, {S(24, 2016, "a*"), I(20, 1), L(20, 1002, {2016})}),
      ok("DISPLAY QLOCAL('a')", 96, 13, {S(24, 2016, "a"), I(20, 1), L(20, 1002, {1009})}),
      ok("DISPLAY QALIAS(A)", 96, 13, {S(24, 2016, "A"), I(20, 3), L(20, 1002, {1009})}),
      ok("DISPLAY QUEUE(A) CLUSTER(C1)", 108, 13,
         {S(24, 2016, "A"), S(24, 2029, "C1"), L(24, 1002, {2029, 2016})}),
      ok("DISPLAY QUEUE(A) CLUSINFO", 96, 13,
         {S(24, 2016, "A"), I(1083, 1083), L(20, 1002, {2016})}),
      ok("DISPLAY CHANNEL(A*)", 80, 25, {S(24, 3501, "A*"), L(20, 1015, {1511})}),
      ok("DISPLAY CHANNEL(X) TYPE(SDR)", 96, 25,
         {S(24, 3501, "X"), I(1511, 1), L(20, 1015, {3501})}),
      ok("DISPLAY CHANNEL(X) CHLTYPE(CLUSSDR)", 96, 25,
         {S(24, 3501, "X"), I(1511, 9), L(20, 1015, {3501})}),
      ok("DISPLAY CHANNEL (X)", 80, 25, {S(24, 3501, "X"), L(20, 1015, {1009})}),
      ok("DISPLAY QMGR", 56, 2, {L(20, 1001, {1009})}),
      ok("DISPLAY QMGR CCSID", 56, 2, {L(20, 1001, {2})}),
      ok("DISPLAY CHSTATUS(X)", 60, 42, {S(24, 3501, "X")}),
      ok("DISPLAY CHSTATUS(X) CURRENT", 76, 42, {S(24, 3501, "X"), I(1523, 1011)}),
      ok("DISPLAY CHSTATUS(X) SAVED STATUS", 96, 42,
         {S(24, 3501, "X"), I(1523, 1012), L(20, 1524, {1527})}),
      bad("DISPLAY CHSTATUS(X) CURRENT SAVED", kTwice, 33, 9, 11),
      bad("DISPLAY QUEUE(A) DESCR DESCR", kTwice, 28, 9, 7),
      bad("DISPLAY PROCESS(P) CURDEPTH", kSyntax, 27, 9, 2),
      ok("DISPLAY PROCESS(P*)", 80, 7, {S(24, 2012, "P*"), L(20, 1003, {2012})}),
      ok("DISPLAY NAMELIST(N)", 80, 36, {S(24, 2010, "N"), L(20, 1004, {1009})}),
      ok("DISPLAY CLUSQMGR(Q*)", 80, 70, {S(24, 2031, "Q*"), L(20, 1093, {2031})}),
      // One form's selectors, against the ids as the command language lists them.
      ok("DISPLAY QMGR QMNAME DESCR TRIGINT DEADQ DEFXMITQ MAXHANDS MAXUMSGS PLATFORM CMDLEVEL "
         "CCSID MAXPRTY COMMANDQ SYNCPT MAXMSGL AUTHOREV INHIBTEV LOCALEV REMOTEEV STRSTPEV "
         "PERFMEV DISTL CHAD CHADEV CHADEXIT CLWLEXIT CLWLDATA CLWLLEN REPOS REPOSNL CRDATE "
         "CRTIME ALTDATE ALTTIME QMID",
         36 + 16 + 4 * 34, 2,
         {L(16 + 4 * 34, 1001, {2015, 2014, 25, 2006, 2025, 11, 33, 32, 31, 2, 14, 2003,
                                30, 13, 47, 48, 49, 50, 52, 53, 34, 55, 56, 2026,
                                2033, 2034, 58, 2035, 2036, 2004, 2005, 2027, 2028, 2032})}),
      ok("DIS QL(A) DESCR PUT DEFPRTY DEFPSIST PROCESS TRIGGER GET SHARE DEFSOPT MSGDLVSQ "
         "HARDENBO TRIGTYPE TRIGDPTH TRIGMPRI TRIGDATA INITQ RETINTVL MAXMSGL BOTHRESH BOQNAME "
         "USAGE QDEPTHHI QDEPTHLO QDPMAXEV QDPHIEV QDPLOEV QSVCINT QSVCIEV DISTL DEFTYPE TARGQ "
         "RNAME RQMNAME XMITQ SCOPE CLUSTER CLUSNL DEFBIND TYPE OPPROCS IPPROCS CURDEPTH CRDATE "
         "CRTIME ALTDATE ALTTIME CLUSDATE CLUSTIME QMID CLUSQMGR CLUSQT",
         36 + 24 + 16 + 16 + 4 * 52, 13,
         {S(24, 2016, "A"), I(20, 1),
          L(16 + 4 * 52, 1002, {2013, 10,   6,    5,    2012, 24,   9,    23,   4,    16,   8,
                                28,   29,   26,   2023, 2008, 21,   13,   22,   2019, 12,   40,
                                41,   42,   43,   44,   54,   46,   34,   7,    2002, 2018, 2017,
                                2024, 45,   2029, 2030, 61,   20,   18,   17,   3,    2004, 2005,
                                2027, 2028, 2037, 2038, 2032, 2031, 59,   2016})}),
      ok("DISPLAY CHANNEL(C) DESCR TRPTYPE CONNAME BATCHSZ XMITQ MCANAME DISCINT SHORTTMR "
         "HBINT NPMSPEED NETPRTY PASSWORD TYPE",
         36 + 24 + 16 + 4 * 13, 25,
         {S(24, 3501, "C"),
          L(16 + 4 * 13, 1015, {3502, 1501, 3506, 1502, 3505, 3507, 1503, 1504, 1563, 1562, 1565,
                                3518, 1511})}),

      // ---- separators -----------------------------------------------------------
      ok("DEFINE QLOCAL(A),MAXDEPTH(10)\nMAXMSGL(20)", 108, 11,
         {S(24, 2016, "A"), I(20, 1), I(15, 10), I(13, 20)}),
      ok("DEFINE  QLOCAL (A),MAXDEPTH ( 10 )", 92, 11, {S(24, 2016, "A"), I(20, 1), I(15, 10)}),
      ok("DEFINE QLOCAL( A ) DESCR ( 'x' )\t\r\nPUT ( DISABLED )", 116, 11,
         {S(24, 2016, "A"), I(20, 1), S(24, 2013, "x"), I(10, 1)}),
      bad(" DEFINE QLOCAL(A)", kSyntax, 1, 0, 0),
      bad("DEFINE QLOCAL(A) ", kSyntax, 17, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(10)MAXMSGL(20)", kSyntax, 36, 2, 6),
      bad("DEFINEQLOCAL(A)", kSyntax, 12, 2, 0),
      bad("", kSyntax, 0, 0, 0),

      // ---- case, quotes, generic names ----------------------------------------
      ok("define qlocal(abc)", 76, 11, {S(24, 2016, "ABC"), I(20, 1)}),
      ok("define qlocal(a) descr('Mixed Case')", 108, 11,
         {S(24, 2016, "A"), I(20, 1), S(32, 2013, "Mixed Case")}),
      ok("DEFINE QLOCAL('abc')", 76, 11, {S(24, 2016, "abc"), I(20, 1)}),
      ok("DEFINE QLOCAL(A) DESCR('it''s')", 100, 11,
         {S(24, 2016, "A"), I(20, 1), S(24, 2013, "it's")}),
      ok("DEFINE QLOCAL(A) DESCR('''')", 100, 11, {S(24, 2016, "A"), I(20, 1), S(24, 2013, "'")}),
      ok("DEFINE QLOCAL(A) DESCR('a,b (c)')", 104, 11,
         {S(24, 2016, "A"), I(20, 1), S(28, 2013, "a,b (c)")}),
      ok("DEFINE QLOCAL(a.b/c%d_e+f)", 84, 11, {S(32, 2016, "A.B/C%D_E+F"), I(20, 1)}),
      ok("DEFINE QLOCAL(A*)", 76, 11, {S(24, 2016, "A*"), I(20, 1)}),
      bad("DEFINE QLOCAL(A) DESCR('x)", kSyntax, 24, 2, 6),
      bad("DEFINE QLOCAL(A) DESCRX('x')", kSyntax, 23, 2, 6),
      bad("DEFINE QLOCAL(A-B)", kSyntax, 16, 2, 6),
      bad("FOO(1)", kSyntax, 1, 0, 0),
      bad("DEFINE QLOCAL(A) CPYVKMNL", kSyntax, 25, 2, 6),

      // ---- numbers --------------------------------------------------------------
      ok("DEFINE QLOCAL(A) MAXDEPTH(640000)", 92, 11, {S(24, 2016, "A"), I(20, 1), I(15, 640000)}),
      bad("DEFINE QLOCAL(A) MAXDEPTH(640001)", kRange, 33, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(99999999999)", kRange, 38, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(2147483648)", kRange, 37, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(4294967297)", kRange, 37, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(18446744073709551617)", kRange, 47, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(-1)", kSyntax, 27, 2, 6),
      bad("DEFINE QLOCAL(A) MAXDEPTH(X)", kSyntax, 27, 2, 6),
      ok("DEFINE QLOCAL(A) MAXMSGL(0)", 92, 11, {S(24, 2016, "A"), I(20, 1), I(13, 0)}),
      bad("ALTER QMGR MAXMSGL(32767)", kRange, 25, 3, 1),
      ok("ALTER QMGR MAXMSGL(32768)", 52, 1, {I(13, 32768)}),
      bad("DEFINE QLOCAL(A) DEFPRTY(10)", kRange, 28, 2, 6),
      bad("DEFINE QLOCAL(A) TRIGDPTH(0)", kRange, 28, 2, 6),

      // ---- a parameter twice ----------------------------------------------------
      bad("DEFINE QLOCAL(A) MAXDEPTH(10) MAXDEPTH(20)", kTwice, 42, 2, 6),
      bad("DEFINE QLOCAL(A) TRIGGER NOTRIGGER", kTwice, 34, 2, 6),
      bad("DEFINE QLOCAL(A) SHARE SHARE(NO)", kTwice, 32, 2, 6),
      bad("DEFINE QLOCAL(B) LIKE(A) LIKE(C)", kTwice, 32, 2, 6),

      // ---- strings --------------------------------------------------------------
      bad("DEFINE QLOCAL(A) DESCR('')", kLength, 26, 2, 6),
      ok("DEFINE QLOCAL(A) DESCR('" + std::string(64, 'd') + "')", 160, 11,
         {S(24, 2016, "A"), I(20, 1), S(84, 2013, std::string(64, 'd'))}),
      bad("DEFINE QLOCAL(A) DESCR('" + std::string(65, 'd') + "')", kLength, 91, 2, 6),
      ok("DEFINE QLOCAL(" + std::string(48, 'Q') + ")", 120, 11,
         {S(68, 2016, std::string(48, 'Q')), I(20, 1)}),
      bad("DEFINE QLOCAL(" + std::string(49, 'Q') + ")", kLength, 64, 2, 6),
      bad("DEFINE QLOCAL('')", kLength, 17, 2, 6),

      // ---- lists ----------------------------------------------------------------
      ok("DEFINE NAMELIST(N) NAMES()", 88, 34, {S(24, 2010, "N"), SL(28, 2020, 0, {})}),
      ok("DEFINE NAMELIST(N) NAMES( )", 88, 34, {S(24, 2010, "N"), SL(28, 2020, 0, {})}),
      ok("DEFINE NAMELIST(N) NAMES('a b',C)", 96, 34,
         {S(24, 2010, "N"), SL(36, 2020, 3, {"a b", "C"})}),
      ok("DEFINE NAMELIST(N) NAMES(" + names(256, 4) + ")", 36 + 24 + 1052, 34,
         {S(24, 2010, "N"), SL(1052, 2020, 4, nameItems(256, 4))}),
      badAtEnd("DEFINE NAMELIST(N) NAMES(" + names(257, 4) + ")", kItems, 2, 14),
      ok("DEFINE NAMELIST(N) NAMES(A," + std::string(48, 'B') + ")", 184, 34,
         {S(24, 2010, "N"), SL(124, 2020, 48, {"A", std::string(48, 'B')})}),
      bad("DEFINE NAMELIST(N) NAMES(A," + std::string(49, 'B') + ")", kItemLength, 77, 2, 14),
      bad("DEFINE NAMELIST(N) NAMES(A,'',B)", kLength, 29, 2, 14),
      bad("DEFINE NAMELIST(N) NAMES(A) NAMES(B)", kTwice, 36, 2, 14),

      // ---- attributes by object -------------------------------------------------
      bad("ALTER QMODEL(M) FORCE", kSyntax, 21, 3, 4),
      bad("DEFINE QMODEL(M) FORCE", kSyntax, 22, 2, 4),
      ok("ALTER QLOCAL(A) FORCE", 92, 8, {S(24, 2016, "A"), I(20, 1), I(1005, 1)}),
      bad("ALTER QLOCAL(A) FORCE(YES)", kSyntax, 22, 3, 6),
      ok("ALTER QMGR FORCE", 52, 1, {I(1005, 1)}),
      ok("ALTER QMGR", 36, 1, {}),
      ok("DEFINE QLOCAL(A) STGCLASS(X)", 76, 11, {S(24, 2016, "A"), I(20, 1)}),
      bad("DEFINE QREMOTE(R) TARGQ(T)", kSyntax, 23, 2, 5),
      ok("DEFINE QLOCAL(A) GET(DISABLED) PUT(ENABLED)", 108, 11,
         {S(24, 2016, "A"), I(20, 1), I(9, 1), I(10, 0)}),
      ok("DEFINE QALIAS(A) TARGQ(T) GET(DISABLED) SCOPE(CELL) DEFBIND(NOTFIXED)", 148, 11,
         {S(24, 2016, "A"), I(20, 3), S(24, 2002, "T"), I(9, 1), I(45, 2), I(61, 1)}),
      ok("DEFINE QLOCAL(A) TRIGTYPE(NONE) DEFSOPT(SHARED) MSGDLVSQ(FIFO) QSVCIEV(OK)", 140, 11,
         {S(24, 2016, "A"), I(20, 1), I(28, 0), I(4, 2), I(16, 1), I(46, 2)}),
      ok("ALTER QMGR AUTHOREV(ENABLED) CHAD(DISABLED) CCSID(819) CLWLDATA('d')", 108, 1,
         {I(47, 1), I(55, 0), I(2, 819), S(24, 2034, "d")}),
      ok("DEFINE PROCESS(P) APPLTYPE(DEF)", 76, 5, {S(24, 2012, "P"), I(1, 6)}),
      ok("DEFINE PROCESS(P) APPLTYPE(KWO)", 76, 5, {S(24, 2012, "P"), I(1, 6)}),
      ok("DEFINE PROCESS(P) APPLTYPE(4)", 76, 5, {S(24, 2012, "P"), I(1, 4)}),
      ok("DEFINE PROCESS(P) LIKE(Q) DESCR('d')", 108, 4,
         {S(24, 3003, "Q"), S(24, 3004, "P"), S(24, 2011, "d")}),
      bad("ALTER PROCESS(P) LIKE(Q)", kSyntax, 21, 3, 2),
      ok("ALTER NAMELIST(N) DESCR('d')", 84, 32, {S(24, 2010, "N"), S(24, 2009, "d")}),
      ok("DEFINE NAMELIST(N) LIKE(M)", 84, 33, {S(24, 3005, "M"), S(24, 3006, "N")}),
      ok("DEFINE QNAME(A) QTYPE(RMT) RNAME(X)", 100, 11,
         {S(24, 2016, "A"), I(20, 6), S(24, 2018, "X")}),
      ok("ALTER QNAME(A) QTYPE(MDL) DEFTYPE(PERMDYN)", 92, 8,
         {S(24, 2016, "A"), I(20, 2), I(7, 2)}),
      bad("DEFINE QNAME(A) QTYPE(LCL) TARGQ(T)", kSyntax, 32, 2, 0),
      bad("DEFINE QMGR", kSyntax, 11, 2, 0),

      // ---- copy commands of one keyword -----------------------------------------
      ok("DEFQLIKE FROMQ(A) TOQ(B) QTYPE(ALS) TARGQ(T)", 124, 10,
         {S(24, 3001, "A"), S(24, 3002, "B"), I(20, 3), S(24, 2002, "T")}),
      bad("DEFQLIKE FROMQ(A) TOQ(B) QTYPE(LCL) LIKE(C)", kTwice, 43, 0, 0),
      ok("DEFPRCLIKE FROMPRC(A) TOPRC(B)", 84, 4, {S(24, 3003, "A"), S(24, 3004, "B")}),
      ok("DEFNLLIKE FROMNL(A) TONL(B) NAMES(X)", 116, 33,
         {S(24, 3005, "A"), S(24, 3006, "B"), SL(32, 2020, 1, {"X"})}),
      ok("DEFCHLLIKE FROMCHL(A) TOCHL(B) CHLTYPE(CLUSSDR)", 100, 22,
         {S(24, 3007, "A"), S(24, 3008, "B"), I(1511, 9)}),
      bad("DEFCHLLIKE FROMCHL(A) TOCHL(B) CHLTYPE(SDR)", kNoXmitQ, 43, 0, 0, 1),

      // ---- channel definitions: the type, and no attribute yet ------------------
      bad("DEFINE CHANNEL(CH1) CHLTYPE(SDR)", kNoXmitQ, 32, 2, 8, 1),
      ok("DEFINE CHANNEL(CH1) CHLTYPE(RCVR)", 76, 23, {S(24, 3501, "CH1"), I(1511, 3)}),
      ok("DEFINE CHANNEL(CH1)CHLTYPE(CLUSSDR)", 76, 23, {S(24, 3501, "CH1"), I(1511, 9)}),
      ok("ALTER CHANNEL(CH1) CHLTYPE(SVR)", 76, 21, {S(24, 3501, "CH1"), I(1511, 2)}),
      bad("DEFINE CHANNEL(CH1) CHLTYPE(SDR) CONNAME('h')", kSyntax, 40, 2, 8, 1),
      bad("DEFINE CHANNEL(X) CHLTYPE(RQSTR) FOO", kSyntax, 34, 2, 8, 4),
      bad("DEFINE CHANNEL(X) CHLTYPE(CLNTCONN) ", kSyntax, 36, 2, 8, 5),
      bad("DEFINE CHANNEL(CH1) CONNAME('h') CHLTYPE(SDR)", kSyntax, 27, 2, 8),
      bad("DEFINE CHANNEL(" + std::string(21, 'C') + ") CHLTYPE(RCVR)", kLength, 51, 2, 8, 3),

      // ---- control commands -----------------------------------------------------
      ok("RESET CLUSTER(C1) ACTION(FORCEREMOVE) QMNAME(QM2)", 100, 74,
         {S(24, 2029, "C1"), I(1086, 1), S(24, 2015, "QM2")}),
      ok("RESET CLUSTER(C1) QMNAME(QM2) ACTION(FORCEREMOVE)", 100, 74,
         {S(24, 2029, "C1"), S(24, 2015, "QM2"), I(1086, 1)}),
      bad("RESET CLUSTER(C1) QMNAME(QM2)", kSyntax, 29, 7, 12),
      ok("RESET CHANNEL(X) SEQNUM(999999999)", 76, 27, {S(24, 3501, "X"), I(1514, 999999999)}),
      bad("RESET CHANNEL(X) SEQNUM(0)", kRange, 26, 7, 8),
      ok("REFRESH CLUSTER(C1)", 60, 73, {S(24, 2029, "C1")}),
      ok("REFRESH SECURITY", 36, 78, {}),
      ok("REFRESH SECURITY (*)", 36, 78, {}),
      bad("REFRESH SECURITY(A)", kSyntax, 18, 13, 15),
      ok("START CHINIT", 36, 30, {}),
      ok("STA CHI", 36, 30, {}),
      ok("START CHINIT QNAME(Q1)", 60, 30, {S(24, 2008, "Q1")}),
      ok("START CHINIT INITQ(Q1)", 60, 30, {S(24, 2008, "Q1")}),
      ok("START CHANNEL(X)", 60, 28, {S(24, 3501, "X")}),
      ok("START LISTENER TRPTYPE(TCP)", 52, 31, {I(1501, 2)}),
      bad("START LISTENER TRPTYPE(UDP)", kSyntax, 26, 6, 10),
      bad("STOP CHANNEL(X) MODE(CNTRLD)", kSyntax, 27, 8, 8),
      ok("STOP CHANNEL(X) MODE(FORCE)", 76, 29, {S(24, 3501, "X"), I(1008, 0)}),
      ok("PING QMGR", 36, 40, {}),
      ok("PING CHANNEL(X) DATALEN(32768)", 76, 26, {S(24, 3501, "X"), I(1512, 32768)}),
      bad("PING CHANNEL(X) DATALEN(15)", kRange, 27, 5, 8),
      bad("PING CHANNEL(X) DATALEN(16) DATALEN(20)", kTwice, 39, 5, 8),
      ok("RESOLVE CHANNEL(X) ACTION(BACKOUT)", 76, 39, {S(24, 3501, "X"), I(1516, 2)}),
      bad("RESOLVE CHANNEL(X)", kSyntax, 18, 10, 8),
      ok("RESUME QMGR CLUSNL(N)", 60, 71, {S(24, 2030, "N")}),
      ok("SUSPEND QMGR CLUSTER(C) MODE(FORCE)", 76, 72, {S(24, 2029, "C"), I(1008, 0)}),
      ok("END", 36, 0, {}),
      bad("END X", kSyntax, 4, 14, 0),

      // ---- the length of the text -----------------------------------------------
      ok(longText(USC_MAX_COMMAND_LENGTH), 76, 11, {S(24, 2016, "A"), I(20, 1)}),
      bad(longText(USC_MAX_COMMAND_LENGTH + 1), kTooMany, 0, 0, 0),
  };
  return rows;
}

// Makes a text fit for one line of a failure trace: over 80 characters it keeps 77 and three dots,
// and line ends and tabs become blanks. It works on a copy; the parser gets the text unchanged.
std::string shown(const std::string& text) {
  std::string s = text.size() > 80 ? text.substr(0, 77) + "..." : text;
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return "\"" + s + "\"";
}

// Writes a message out for a failure report by walking from one parameter to the next by
// StrucLength. What it calls value is the word behind the id, whatever the type: the value of an
// integer, the CCSID of a string, the count of an integer list.
std::string describe(const unsigned char* m, int32_t length) {
  std::string out;
  char line[160];
  snprintf(line, sizeof line, "command %d, %d parameters:", vkscpcf::at32(m + 12),
           vkscpcf::at32(m + 32));
  out += line;
  for (int32_t offset = 36; offset + 8 <= length;) {
    const unsigned char* p = m + offset;
    const int32_t struc = vkscpcf::at32(p + 4);
    snprintf(line, sizeof line, " [type %d len %d id %d value %d]", vkscpcf::at32(p), struc,
             vkscpcf::at32(p + 8), vkscpcf::at32(p + 12));
    out += line;
    // A length below 16 cannot belong to a parameter, and a zero would keep the loop on the same
    // spot for ever, so the walk ends there. Messages that failed a check come through here too.
    if (struc < 16) break;
    offset += struc;
  }
  return out;
}

// Rows are checked from the raw bytes outwards: first the message as a whole, then the bytes
// behind it, then what the two readers make of it. An EXPECT that fails lets the row go on, but an
// ASSERT leaves the test, so the rows behind it are not run.
TEST(Golden, EveryRow) {
  for (const Row& row : golden()) {
    SCOPED_TRACE(shown(row.text));
    const Outcome o = vksctest::parse(row.text);
    if (row.reason != 0) {
      // A refused text must leave the caller's length as it was and fill all four values of the
      // error record. There is no message to look at, so the row ends here.
      EXPECT_EQ(o.reason, row.reason);
      EXPECT_EQ(o.length, vksctest::kLengthUnset) << "length written on failure";
      EXPECT_EQ(std::vector<int32_t>(o.error, o.error + 4),
                std::vector<int32_t>(row.error, row.error + 4))
          << "error record (length, verb, object, channel type)";
      continue;
    }
    ASSERT_EQ(o.reason, 0u) << "error " << o.error[0] << "," << o.error[1] << "," << o.error[2]
                            << "," << o.error[3];
    std::vector<unsigned char> expected;
    // The nine header words: type 1, its own length 36, version 1, the command, sequence number 1,
    // control 1, completion code and reason 0, and the number of parameters.
    for (int32_t v : {1, 36, 1, row.command, 1, 1, 0, 0, static_cast<int32_t>(row.parms.size())}) {
      add32(expected, v);
    }
    for (const Parm& p : row.parms) addBytes(expected, p.bytes.data(), p.bytes.size());
    // Tests the row and not the parser: a StrucLength or total written down wrong in the table is
    // reported as the row's own error before the message is compared with it.
    ASSERT_EQ(static_cast<int32_t>(expected.size()), row.length) << "the row adds up";
    // Has to hold before anything below, which takes o.length as the end of the message; the two
    // compared byte ranges are then equally long.
    ASSERT_EQ(o.length, row.length) << describe(o.buffer.data(), o.length);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), o.buffer.begin()))
        << "got      " << describe(o.buffer.data(), o.length) << "\nexpected "
        << describe(expected.data(), row.length);
    EXPECT_EQ(vkscpcf::malformed(o.buffer.data(), o.length), "");
    // Bytes behind the stated length must still hold the sentinel. Reporting a length that is
    // right is not enough if the parser wrote further than it says.
    for (size_t i = o.length; i < o.buffer.size(); ++i) {
      ASSERT_EQ(o.buffer[i], vksctest::kSentinel) << "written past the message at " << i;
    }
    // Read back by the interface library: a command, last of its
    // sequence, and the row's parameters as items in their order.
    std::vector<Item> items;
    // The parameters' items are joined into one flat sequence, as the readers return them; a list
    // of three names adds three items with the same id.
    for (const Parm& p : row.parms) items.insert(items.end(), p.items.begin(), p.items.end());
    const std::vector<int32_t> header = {VKCFT_COMMAND, row.command, 1, VKCFC_LAST, 0, 0};
    const vkscpcf::Read bag = vkscbag::readIntoBag(o.buffer.data(), o.length);
    // The two codes are compared as one pair, so that a failure prints both together.
    EXPECT_EQ(std::vector<int32_t>({bag.compCode, bag.reason}), std::vector<int32_t>({0, 0}))
        << "the interface library's reader refused the message";
    EXPECT_EQ(std::vector<int32_t>(bag.header, bag.header + 6), header)
        << "the bag's type, command, sequence number, control, completion code and reason";
    EXPECT_EQ(bag.items, items) << "the bag's items";
    // The parser's tests' own reader, which the mutation driver holds the
    // interface library's against, reads the same.
    const vkscpcf::Read own = vkscpcf::items(o.buffer.data());
    // The mutation driver can only tell that the two readers differ, not which of them is right.
    // Holding this one to the table here is what gives that comparison its worth.
    EXPECT_EQ(std::vector<int32_t>(own.header, own.header + 6), header);
    EXPECT_EQ(own.items, items);
  }
}

// The seed corpus of the libFuzzer target (fuzz/): every text of the table
// as a file of the directory VKSC_SEED_DIR names; nothing without it.
TEST(Golden, WritesSeedCorpus) {
  // Without the variable the test is skipped and writes nothing, so an ordinary run leaves no
  // files behind.
  const char* dir = getenv("VKSC_SEED_DIR");
  if (dir == nullptr) GTEST_SKIP() << "VKSC_SEED_DIR names no corpus directory";
  int n = 0;
  for (const Row& row : golden()) {
    // Files are numbered from 1 in table order. A row put in the middle shifts the numbers behind
    // it, and files of the same name are overwritten; others already in the directory stay.
    const std::string path = std::string(dir) + "/golden-" + std::to_string(++n);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    // Also right for the empty text of the table: no bytes are asked for, none are written, and an
    // empty file is the seed.
    ASSERT_EQ(fwrite(row.text.data(), 1, row.text.size(), f), row.text.size());
    fclose(f);
  }
}

// An unaligned buffer is written as an aligned one (the header and the
// parameters are stored as bytes).
TEST(Golden, UnalignedBuffer) {
  // One byte more than the parser needs, so that the whole buffer length is still there when it
  // starts at the second byte.
  std::vector<unsigned char> buffer(USC_PARSE_BUFFER_LENGTH + 1);
  int32_t length = 0;
  int32_t error[4];
  ASSERT_EQ(uscParse("DIS Q(*)", buffer.data() + 1, &length, error), 0u);
  const Outcome aligned = vksctest::parse("DIS Q(*)");
  // Only the message is compared, up to the length the first parse reported; the bytes behind it
  // were prepared differently in the two buffers.
  EXPECT_TRUE(std::equal(aligned.buffer.begin(), aligned.buffer.begin() + length, buffer.begin() + 1));
}

// Passes null for each of the four arguments in turn, with the other three valid, so each check is
// reached on its own. The length is set beforehand to the value that means unset and must still
// hold it after all four calls.
TEST(Golden, NullArgumentsAreRefused) {
  unsigned char buffer[USC_PARSE_BUFFER_LENGTH];
  int32_t length = vksctest::kLengthUnset;
  int32_t error[4] = {};
  EXPECT_EQ(uscParse(nullptr, buffer, &length, error), ocmRC_UNEXPECTED_ERROR);
  EXPECT_EQ(uscParse("END", nullptr, &length, error), ocmRC_UNEXPECTED_ERROR);
  EXPECT_EQ(uscParse("END", buffer, nullptr, error), ocmRC_UNEXPECTED_ERROR);
  EXPECT_EQ(uscParse("END", buffer, &length, nullptr), ocmRC_UNEXPECTED_ERROR);
  EXPECT_EQ(length, vksctest::kLengthUnset);
}

// ---------------------------------------------------------------------
// The lexer alone: the tokens where its states decide.
// ---------------------------------------------------------------------
struct Token {
  usc::Tok tok;
  // A wanted value of 0 is not compared, so it serves both for tokens without a value and for
  // {ReplaceWord, 0}, where only the kind of token is fixed. Numbers and word values other than 0
  // are compared.
  int32_t value = 0;
};

TEST(Lexer, TokensAtTheStatesEdges) {
  using usc::Tok;
  struct Case {
    const char* text;
    std::vector<Token> tokens;  // Eof follows
  };
  // The lexer takes the longest piece that fits and goes on from there, which explains the odder
  // rows. In DESCR('ab'') the doubled quote would need another quote to close the string, so the
  // match falls back to 'ab' and the quote left over is Invalid. QLOCALQ gives QLOCAL and then
  // QUEUE, because a Q alone is also a spelling of QUEUE, as in DIS Q(*).
  const Case cases[] = {
      // Keywords in any case; a blank before a parenthesis is a separator token.
      {"define qlocal (a)",
       {{Tok::DEFINE}, {Tok::Sep}, {Tok::QLOCAL}, {Tok::Sep}, {Tok::LParen}, {Tok::Name},
        {Tok::RParen}}},
      // Generic, lone asterisk and quoted generic names.
      {"QL(A*) QL(*) QL('A*') QL(**)",
       {{Tok::QLOCAL}, {Tok::LParen}, {Tok::Generic}, {Tok::RParen}, {Tok::Sep},
        {Tok::QLOCAL}, {Tok::LParen}, {Tok::Star}, {Tok::RParen}, {Tok::Sep},
        {Tok::QLOCAL}, {Tok::LParen}, {Tok::QGeneric}, {Tok::RParen}, {Tok::Sep},
        {Tok::QLOCAL}, {Tok::LParen}, {Tok::Generic}, {Tok::RParen}}},
      // A number is held at 2147483647; the number state skips blanks and
      // knows no sign.
      {"MAXDEPTH ( 99999999999 )", {{Tok::MAXDEPTH}, {Tok::LParen}, {Tok::Number, 2147483647}, {Tok::RParen}}},
      {"MAXDEPTH(-1)", {{Tok::MAXDEPTH}, {Tok::LParen}, {Tok::Invalid}, {Tok::Number, 1}, {Tok::RParen}}},
      // Whole words of the value state that are Invalid.
      {"TRPTYPE(UDP)", {{Tok::TRPTYPE}, {Tok::LParen}, {Tok::Invalid}, {Tok::RParen}}},
      {"TRPTYPE(TCP)", {{Tok::TRPTYPE}, {Tok::LParen}, {Tok::TrpTypeWord, 2}, {Tok::RParen}}},
      // Compound tokens take the separators before their parenthesis.
      {"DISPLAY CHANNEL (X)", {{Tok::DISPLAY}, {Tok::Sep}, {Tok::ChannelParen}, {Tok::Name}, {Tok::RParen}}},
      {"DISPLAY QUEUE(A) QTYPE (QLOCAL) CHLTYPE",
       {{Tok::DISPLAY}, {Tok::Sep}, {Tok::QUEUE}, {Tok::LParen}, {Tok::Name}, {Tok::RParen},
        {Tok::Sep}, {Tok::TypeParen}, {Tok::QLOCAL}, {Tok::RParen}, {Tok::Sep}, {Tok::TYPE}}},
      {"REPLACE  (YES) REPLACE NOREPLACE",
       {{Tok::ReplaceParen}, {Tok::YES}, {Tok::RParen}, {Tok::Sep}, {Tok::ReplaceWord, 1},
        {Tok::Sep}, {Tok::ReplaceWord, 0}}},
      // The longest keyword is taken without regard to word ends.
      {"DESCRX", {{Tok::DESCR}, {Tok::Invalid}}},
      {"QLOCALQ", {{Tok::QLOCAL}, {Tok::QUEUE}}},
      // A quote never closed is Invalid at the quote; a pair inside is one.
      {"DESCR('x)", {{Tok::DESCR}, {Tok::LParen}, {Tok::Invalid}, {Tok::Name}, {Tok::RParen}}},
      {"DESCR('a''b''')", {{Tok::DESCR}, {Tok::LParen}, {Tok::Quoted}, {Tok::RParen}}},
      {"DESCR('ab'')", {{Tok::DESCR}, {Tok::LParen}, {Tok::Quoted}, {Tok::Invalid}, {Tok::RParen}}},
      // The value state returns to the display state inside DISPLAY.
      {"DIS Q(A) TYPE(QLOCAL) CURDEPTH",
       {{Tok::DISPLAY}, {Tok::Sep}, {Tok::QUEUE}, {Tok::LParen}, {Tok::Name}, {Tok::RParen},
        {Tok::Sep}, {Tok::TypeParen}, {Tok::QLOCAL}, {Tok::RParen}, {Tok::Sep}, {Tok::CURDEPTH}}},
      // Bytes of no class are one Invalid each.
      {"\xC3\xA9", {{Tok::Invalid}, {Tok::Invalid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new parse for each case: the lexer's state moves with the tokens it has returned, and the
    // state in which one text ends must not decide how the next begins.
    usc::UscParse p;
    usc::yylex_initialise(p, c.text, strlen(c.text));
    for (const Token& want : c.tokens) {
      const Tok got = usc::yylex(p);
      // Compared by name, so a failure can be read, and as strings, so the characters count and
      // not the pointers. It is an ASSERT because after one wrong token the rest of the list no
      // longer lines up.
      ASSERT_EQ(usc::tokenName(got), std::string(usc::tokenName(want.tok)));
      if (want.value != 0) {
        EXPECT_EQ(p.lex.value, want.value) << usc::tokenName(got);
      }
    }
    // One more call after the wanted tokens, so a token too many is found as well as one too few.
    EXPECT_EQ(usc::tokenName(usc::yylex(p)), std::string("Eof"));
    // Skipped blanks count too, though they give no token in the number state. The length in an
    // error record rests on this count: were a byte left out, each failure position behind it
    // would be too small.
    EXPECT_EQ(p.errLength, static_cast<int32_t>(strlen(c.text))) << "every byte counted";
    usc::upyFree(p);
  }
}

TEST(Lexer, UnquotingAndCapitals) {
  usc::UscParse p;
  usc::Str s;
  // The length passed includes the quotes: seven characters in, four out, since the outer pair
  // goes and the doubled quote becomes one.
  ASSERT_TRUE(usc::handleQString(p, "'it''s'", 7, &s));
  EXPECT_EQ(std::string(s.data, s.length), "it's");
  // An empty quoted string is unquoted without complaint. That DESCR('') is nevertheless refused
  // with kLength in the table is decided later, when its length is judged.
  ASSERT_TRUE(usc::handleQString(p, "''", 2, &s));
  EXPECT_EQ(s.length, 0u);
  // A word without quotes is turned to capitals, while dots and the asterisk stay as they are.
  ASSERT_TRUE(usc::handleString(p, "a.b*", 4, &s));
  EXPECT_EQ(std::string(s.data, s.length), "A.B*");
  EXPECT_EQ(usc::DecConvert("2147483647", 10), 2147483647);
  // Too large a number stops at 2147483647 instead of wrapping. That keeps 4294967297 from turning
  // into 1 and passing as a valid MAXDEPTH; held at the top, it is above 640000 and gives the
  // range error.
  EXPECT_EQ(usc::DecConvert("2147483648", 10), 2147483647);
  // Leading zeros do not use up the range: the value decides, not the number of digits.
  EXPECT_EQ(usc::DecConvert("00000000000000000000042", 23), 42);
  EXPECT_EQ(usc::upyFree(p), 0);
}

// ---------------------------------------------------------------------
// Storage.
// ---------------------------------------------------------------------
class StorageFaults : public ::testing::Test {
 protected:
  // The reset has to follow the setting of the variable, and it also starts the count of requests
  // anew. So "fail@3" means the third request of the parse that follows, no matter how many were
  // made before.
  void arm(const std::string& faults) {
    setenv("VKM_FAULTS", faults.c_str(), 1);
    xcsFaultReset();
  }
  // Runs even when an ASSERT has left the test early, so an armed fault cannot reach the tests
  // that come after.
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
  }
};

// Every request for storage of a parse fails in turn: each parse answers
// that storage is exhausted, writes no length and leaves nothing behind it,
// until the requests run out and the message is the usual one.
TEST_F(StorageFaults, EveryRequestCanFail) {
  // Without fault points the very first parse would succeed, and the count of failures expected at
  // the end could not be reached.
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "a build without fault points";
  // Chosen to ask for storage often: 3 + 40 names in the list, the namelist's own name and the
  // description are 45 strings, and the list has to grow on the way.
  const std::string text = "DEFINE NAMELIST(N) DESCR('d') NAMES(A,B,C," + names(40, 3) + ") REPLACE";
  const Outcome normal = vksctest::parse(text);
  ASSERT_EQ(normal.reason, 0u);
  int failed = 0;
  // The loop needs no knowledge of how many requests a parse makes: n rises until it lies behind
  // the last one, the fault no longer strikes, and that parse must equal the one made before any
  // fault was armed.
  for (int n = 1;; ++n) {
    arm("usc.alloc=fail@" + std::to_string(n));
    const Outcome o = vksctest::parse(text);
    if (o.reason == 0) {
      EXPECT_EQ(o, normal);
      break;
    }
    ++failed;
    EXPECT_EQ(o.reason, ocmRC_STORAGE_NOT_AVAILABLE) << "request " << n;
    EXPECT_EQ(o.length, vksctest::kLengthUnset);
    // Ends the test if the parses go on failing, for instance when a fault strikes whatever its
    // number; without it the loop would have no other end.
    ASSERT_LT(n, 1000);
  }
  // The optional area, the names and the slot, and the list's growth.
  EXPECT_GT(failed, 45);
}

// Counts the files that hold the words, not how often they occur. With no errors directory the
// answer is 0, which suits a caller comparing the count before and after, as the directory may not
// exist until a first record is written.
int countRecordsHolding(const char* words) {
  const std::string errors = vkmtest::dataRoot() + "/errors";
  DIR* d = opendir(errors.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strstr(e->d_name, ".FDC") == nullptr) continue;
    FILE* f = fopen((errors + "/" + e->d_name).c_str(), "r");
    if (f == nullptr) continue;
    // The file is gathered whole before it is searched, since the words could lie across the
    // border of two chunks and be found in neither.
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    fclose(f);
    if (text.find(words) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

// The blocks that a damaged release keeps are never handed back to the
// heap, on purpose: the leak checker of the address-sanitizer build is
// told so for the allocations made inside this scope.
struct KeptOnPurpose {
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking is off from construction to destruction, so an object of this type should
  // enclose as little as possible: a real leak inside its scope goes unreported. In other builds
  // the struct is empty and does nothing.
  KeptOnPurpose() { __lsan_disable(); }
  ~KeptOnPurpose() { __lsan_enable(); }
#endif
};

// Parse storage written past is found when it is released: the parse
// fails as unexpected with a record, even after an accepted command, and
// reports no length.
TEST_F(StorageFaults, DamagedStorageIsFoundAtRelease) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "a build without fault points";
  // The record's first comment says what was found.
  const int before = countRecordsHolding("parse storage damaged");
  // Strikes once, at the first use of this fault point. The parse made at the end of the test
  // therefore runs undamaged, although the variable is still set.
  arm("usc.storage.damage=fail@1");
  // The lambda keeps the scope of kept down to this single parse, so that leaks are looked for
  // again in the rest of the test.
  const Outcome o = [] {
    [[maybe_unused]] KeptOnPurpose kept;
    return vksctest::parse("DEFINE QLOCAL(A) DESCR('x')");
  }();
  EXPECT_EQ(o.reason, ocmRC_UNEXPECTED_ERROR);
  EXPECT_EQ(o.length, vksctest::kLengthUnset);
  // 27 is the whole text: 17 bytes up to DESCR and 10 for DESCR('x'). The command itself was read
  // to its end without error, so the record shows a failure found only afterwards, at the release.
  EXPECT_EQ(o.error[USC_ERR_LENGTH], 27);
  EXPECT_EQ(o.error[USC_ERR_CMD_NAME], USC_ERRCMD_DEFINE);
  // The difference is what counts: other runs or tests may have left records of the same kind, and
  // this parse must add exactly one.
  EXPECT_EQ(countRecordsHolding("parse storage damaged"), before + 1);
  // The next parse is whole again.
  EXPECT_EQ(vksctest::parse("DEFINE QLOCAL(A) DESCR('x')").reason, 0u);
}

// ---------------------------------------------------------------------
// The library exports uscParse and nothing of the parser's insides, and
// its uscParse builds the same messages.
// ---------------------------------------------------------------------
TEST(Library, ExportsOnlyTheEntry) {
  // RTLD_LOCAL keeps the library's symbols apart from those of the test program, and RTLD_NOW
  // makes a symbol it cannot resolve fail here and not at the first call.
  void* lib = dlopen(VKM_TEST_QMLINK, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Parse = uint32_t (*)(const char*, void*, int32_t*, int32_t*);
  auto parse = reinterpret_cast<Parse>(dlsym(lib, "uscParse"));
  ASSERT_NE(parse, nullptr);
  // Two texts that are accepted and one that is refused, so both ways out of the library's entry
  // are compared with the parser linked into the test. On the refused one, length and buffer keep
  // what a new Outcome holds, so the comparison also shows that the library left them alone.
  for (const char* text : {"DEFINE QLOCAL(A) DESCR('x') MAXDEPTH(10)", "DIS Q(*)", "FOO(1)"}) {
    Outcome o;
    o.reason = parse(text, o.buffer.data(), &o.length, o.error);
    EXPECT_EQ(o, vksctest::parse(text)) << text;
  }
  dlclose(lib);
  // No symbol of the parser's namespace or its C names is dynamic.
  const std::string symbols = vksctest::exportedSymbols();
  // Skips only the checks on the symbol list; the comparisons above have been made by then.
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  // The blank before and the line end behind make this match the whole name. The names below are
  // searched as mere parts, so that they are also found inside longer, mangled ones; "3usc" is how
  // the namespace usc appears there, its length followed by its name.
  EXPECT_NE(symbols.find(" uscParse\n"), std::string::npos);
  for (const char* inner : {"3usc", "yylex", "yyparse", "AddIntParm", "upyMalloc", "handleString"}) {
    EXPECT_EQ(symbols.find(inner), std::string::npos) << inner;
  }
}

}  // namespace

namespace vksctest {

// The table's texts alone, in table order, copied once and kept for the rest of the run, so a
// caller may hold on to the reference. Refused texts are among them, which lets the mutation
// driver start from commands that fail as well as from those that are accepted.
const std::vector<std::string>& goldenTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const Row& row : golden()) t.push_back(row.text);
    return t;
  }();
  return texts;
}

}  // namespace vksctest
