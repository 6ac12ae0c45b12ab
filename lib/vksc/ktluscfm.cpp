// The reply formatter: uscReply turns one programmable-command response
// into command-language text and posts it as one unit.  A failed response
// is worded by uscConvertBadReturn; a successful one becomes the heading
// message of its command followed by its parameters as KEYWORD(value)
// items in two 40-column columns.
//
// The walk over the response's parameters trusts nothing it reads: every
// parameter must lie within the buffer the response came in, with a
// StrucLength that covers its fixed part, or the walk ends.  The column
// state and the space left live in the call; nothing is kept between
// calls.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string_view>

#include "pcm.h"
#include "xcsfault.h"

namespace pcm {

namespace {

// The item being built is bounded by this length, since Layout::add cuts at kWorkLength - 1 bytes.
// Twice this amount is requested in one allocation by uscReply.
constexpr u32 kWorkLength = 13312;  // each of the two work areas
constexpr i32 kColumn = 40;

// One value of a parameter and the word shown for it. A null Text marks the end of a row's words,
// so 0 stays usable as a Value.
struct Word {
  i32 Value;
  const char* Text;
};

// Maps a parameter id to its keyword and the words for its values. Keyword is null in kBareRows,
// where the word alone is the whole item. The longest row, STATUS, has ten words, so eleven slots
// still leave it a zero-filled terminator; a longer row needs a larger array.
struct WordRow {
  i32 Id;
  const char* Keyword;
  Word Words[11];  // ended by a null text
};

// Null sends integerItem on to the word tables. Because this lookup comes first, an id added here
// would hide a row with the same id in kWordRows or kBareRows.
const char* numberKeyword(i32 id) {
  switch (id) {
    case 2: return "CCSID";
    case 3: return "CURDEPTH";
    case 6: return "DEFPRTY";
    case 11: return "MAXHANDS";
    case 13: return "MAXMSGL";
    case 14: return "MAXPRTY";
    case 15: return "MAXDEPTH";
    case 17: return "IPPROCS";
    case 18: return "OPPROCS";
    case 19: return "NAMCOUNT";
    case 21: return "RETINTVL";
    case 22: return "BOTHRESH";
    case 25: return "TRIGINT";
    case 26: return "TRIGMPRI";
    case 29: return "TRIGDPTH";
    case 31: return "CMDLEVEL";
    case 33: return "MAXUMSGS";
    case 40: return "QDEPTHHI";
    case 41: return "QDEPTHLO";
    case 54: return "QSVCINT";
    case 58: return "CLWLLEN";
    case 1502: return "BATCHSZ";
    case 1503: return "DISCINT";
    case 1504: return "SHORTTMR";
    case 1505: return "SHORTRTY";
    case 1506: return "LONGTMR";
    case 1507: return "LONGRTY";
    case 1509: return "SEQWRAP";
    case 1510: return "MAXMSGL";
    case 1529: return "LSTSEQNO";
    case 1531: return "CURMSGS";
    case 1532: return "CURSEQNO";
    case 1534: return "MSGS";
    case 1535: return "BYTSSENT";
    case 1536: return "BYTSRCVD";
    case 1537: return "BATCHES";
    case 1538: return "BUFSSENT";
    case 1539: return "BUFSRCVD";
    case 1540: return "LONGRTS";
    case 1541: return "SHORTRTS";
    case 1544: return "MRRTY";
    case 1545: return "MRTMR";
    case 1563: return "HBINT";
    case 1564: return "BATCHINT";
    case 1565: return "NETPRTY";
    default: return nullptr;
  }
}

// Both macros expand to a brace initialiser for Words. GET and PUT in the table below spell their
// pairs out because 0 means ENABLED there, the reverse of this one.
#define VKSC_DISABLED_ENABLED {{0, "DISABLED"}, {1, "ENABLED"}}
#define VKSC_NO_YES {{0, "NO"}, {1, "YES"}}

// A value without a word is not an error: integerItem then shows the number. DEFSOPT with value 4
// gives DEFSOPT(EXCL), while value 3 gives DEFSOPT(3).
const WordRow kWordRows[] = {
    {1, "APPLTYPE", {{1, "TXPK"}, {4, "DWX"}, {5, "DOS"}, {6, "UNIX"}, {8, "ZRLOS"}, {9, "WINDOWS"},
                     {11, "WINDOWSNT"}, {22, "TALLOWAGENT"}}},
    {4, "DEFSOPT", {{2, "SHARED"}, {4, "EXCL"}}},
    {5, "DEFPSIST", VKSC_NO_YES},
    {7, "DEFTYPE", {{1, "PREDEFINED"}, {2, "PERMDYN"}, {3, "TEMPDYN"}}},
    {9, "GET", {{0, "ENABLED"}, {1, "DISABLED"}}},
    {10, "PUT", {{0, "ENABLED"}, {1, "DISABLED"}}},
    {12, "USAGE", {{0, "NORMAL"}, {1, "XMITQ"}}},
    {16, "MSGDLVSQ", {{0, "PRIORITY"}, {1, "FIFO"}}},
    {20, "TYPE", {{1, "QLOCAL"}, {2, "QMODEL"}, {3, "QALIAS"}, {6, "QREMOTE"}, {7, "QCLUSTER"}}},
    {28, "TRIGTYPE", {{0, "NONE"}, {1, "FIRST"}, {2, "EVERY"}, {3, "DEPTH"}}},
    {32, "PLATFORM", {{3, "UNIX"}}},
    {34, "DISTL", VKSC_NO_YES},
    {42, "QDPMAXEV", VKSC_DISABLED_ENABLED},
    {43, "QDPHIEV", VKSC_DISABLED_ENABLED},
    {44, "QDPLOEV", VKSC_DISABLED_ENABLED},
    {45, "SCOPE", {{1, "QMGR"}, {2, "CELL"}}},
    {46, "QSVCIEV", {{0, "NONE"}, {1, "HIGH"}, {2, "OK"}}},
    {47, "AUTHOREV", VKSC_DISABLED_ENABLED},
    {48, "INHIBTEV", VKSC_DISABLED_ENABLED},
    {49, "LOCALEV", VKSC_DISABLED_ENABLED},
    {50, "REMOTEEV", VKSC_DISABLED_ENABLED},
    {52, "STRSTPEV", VKSC_DISABLED_ENABLED},
    {53, "PERFMEV", VKSC_DISABLED_ENABLED},
    {55, "CHAD", VKSC_DISABLED_ENABLED},
    {56, "CHADEV", VKSC_DISABLED_ENABLED},
    {59, "CLUSQT", {{1, "QLOCAL"}, {2, "QALIAS"}, {3, "QREMOTE"}, {4, "QMGR"}}},
    {61, "DEFBIND", {{0, "OPEN"}, {1, "NOTFIXED"}}},
    {1084, "DEFTYPE", {{1, "CLUSSDR"}, {2, "CLUSSDRA"}, {3, "CLUSRCVR"}, {4, "CLUSSDRB"}}},
    {1085, "QMTYPE", {{0, "NORMAL"}, {1, "REPOS"}}},
    {1087, "SUSPEND", VKSC_NO_YES},
    {1501, "TRPTYPE", {{1, "LU62"}, {2, "TCP"}}},
    {1508, "PUTAUT", {{1, "DEF"}, {2, "CTX"}}},
    {1511, "CHLTYPE", {{1, "SDR"}, {2, "SVR"}, {3, "RCVR"}, {4, "RQSTR"}, {6, "CLNTCONN"},
                       {7, "SVRCONN"}, {8, "CLUSRCVR"}, {9, "CLUSSDR"}}},
    {1515, "CONVERT", VKSC_NO_YES},
    {1517, "MCATYPE", {{1, "PROCESS"}, {2, "THREAD"}}},
    {1526, "CHLTABLE", {{1, "QMGRTBL"}, {2, "CLNTTBL"}}},
    {1527, "STATUS", {{0, "INACTIVE"}, {1, "BINDING"}, {2, "STARTING"}, {3, "RUNNING"},
                      {4, "STOPPING"}, {5, "RETRYING"}, {6, "STOPPED"}, {7, "REQUESTING"},
                      {8, "PAUSED"}, {13, "INITIALIZING"}}},
    {1528, "INDOUBT", VKSC_NO_YES},
    {1542, "MCASTAT", {{0, "NOT RUNNING"}, {3, "RUNNING"}}},
    {1543, "STOPREQ", VKSC_NO_YES},
    {1562, "NPMSPEED", {{1, "NORMAL"}, {2, "FAST"}}},
};

// Attributes shown as a single word without parentheses: id 23 gives SHARE for 1 and NOSHARE for
// 0. A value not listed here produces no item, unlike one missing from kWordRows.
const WordRow kBareRows[] = {
    {8, nullptr, {{0, "NOHARDENBO"}, {1, "HARDENBO"}}},
    {23, nullptr, {{0, "NOSHARE"}, {1, "SHARE"}}},
    {24, nullptr, {{0, "NOTRIGGER"}, {1, "TRIGGER"}}},
    {30, nullptr, {{0, "NOSYNCPT"}, {1, "SYNCPT"}}},
    {1523, nullptr, {{1011, "CURRENT"}, {1012, "SAVED"}}},
};

#undef VKSC_DISABLED_ENABLED
#undef VKSC_NO_YES

// Linear search in which the first matching row wins. The caller passes the count because the
// array reaches here as a plain pointer.
const WordRow* rowOf(const WordRow* rows, size_t count, i32 id) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].Id == id) return &rows[i];
  }
  return nullptr;
}

// Null means the value has no word; integerItem handles that differently for keyword rows and bare
// rows.
const char* wordOf(const WordRow& row, i32 value) {
  for (const Word& w : row.Words) {
    if (w.Text == nullptr) break;
    if (w.Value == value) return w.Text;
  }
  return nullptr;
}

// Several ids share a keyword, such as DESCR and XMITQ, so the mapping cannot be reversed. For an
// id that yields null, the callers print the id itself in decimal.
const char* stringKeyword(i32 id) {
  switch (id) {
    case 2001: return "APPLICID";
    case 2002: return "TARGQ";
    case 2003: return "COMMANDQ";
    case 2004: return "CRDATE";
    case 2005: return "CRTIME";
    case 2006: return "DEADQ";
    case 2007: return "ENVRDATA";
    case 2008: return "INITQ";
    case 2009: return "DESCR";
    case 2010: return "NAMELIST";
    case 2011: return "DESCR";
    case 2012: return "PROCESS";
    case 2013: return "DESCR";
    case 2014: return "DESCR";
    case 2015: return "QMNAME";
    case 2016: return "QUEUE";
    case 2017: return "RQMNAME";
    case 2018: return "RNAME";
    case 2019: return "BOQNAME";
    case 2021: return "USERDATA";
    case 2023: return "TRIGDATA";
    case 2024: return "XMITQ";
    case 2025: return "DEFXMITQ";
    case 2026: return "CHADEXIT";
    case 2027: return "ALTDATE";
    case 2028: return "ALTTIME";
    case 2029: return "CLUSTER";
    case 2030: return "CLUSNL";
    case 2031: return "CLUSQMGR";
    case 2032: return "QMID";
    case 2033: return "CLWLEXIT";
    case 2034: return "CLWLDATA";
    case 2035: return "REPOS";
    case 2036: return "REPOSNL";
    case 2037: return "CLUSDATE";
    case 2038: return "CLUSTIME";
    case 3501: return "CHANNEL";
    case 3502: return "DESCR";
    case 3503: return "MODENAME";
    case 3504: return "TPNAME";
    case 3505: return "XMITQ";
    case 3506: return "CONNAME";
    case 3507: return "MCANAME";
    case 3508: return "SCYEXIT";
    case 3509: return "MSGEXIT";
    case 3510: return "SENDEXIT";
    case 3511: return "RCVEXIT";
    case 3513: return "SCYDATA";
    case 3514: return "MSGDATA";
    case 3515: return "SENDDATA";
    case 3516: return "RCVDATA";
    case 3517: return "USERID";
    case 3518: return "PASSWORD";
    case 3524: return "LSTMSGTI";
    case 3525: return "LSTMSGDA";
    case 3527: return "MCAUSER";
    case 3528: return "CHSTATI";
    case 3529: return "CHSTADA";
    case 3530: return "JOBNAME";
    case 3531: return "LSTLUWID";
    case 3532: return "CURLUWID";
    case 3534: return "MREXIT";
    case 3535: return "MRDATA";
    default: return nullptr;
  }
}

// The continuation prefix of a string list's later entries.
const char* continuation(i32 id) {
  // The blanks match the length of the keyword on the first line, so each comma falls under the
  // opening parenthesis: five for NAMES, seven for MSGEXIT, eight for SENDEXIT. Changing a keyword
  // means changing its prefix too.
  switch (id) {
    case VKP_NAMES: return "     ,";
    case VKP_MSGEXIT:
    case VKP_RCVEXIT:
    case VKP_MSGDATA:
    case VKP_RCVDATA: return "       ,";
    case VKP_SENDEXIT:
    case VKP_SENDDATA: return "        ,";
    default: return nullptr;
  }
}

// Zero means the command has no heading; uscReply then leaves the text empty and the first item
// starts it.
u32 headingOf(i32 command) {
  switch (command) {
    case 1: return 0x8005;
    case 2: return 0x8408;
    case 3: return 0x8012;
    case 4:
    case 5: return 0x8010;
    case 6: return 0x8011;
    case 7: return 0x8407;
    case 8: return 0x8008;
    case 9: return 0x8022;
    case 10:
    case 11: return 0x8006;
    case 12: return 0x8007;
    case 13: return 0x8409;
    case 21: return 0x8016;
    case 22:
    case 23: return 0x8014;
    case 24: return 0x8015;
    case 25: return 0x8414;
    case 26: return 0x8020;
    case 27: return 0x8023;
    case 28: return 0x8018;
    case 29: return 0x8019;
    case 30: return 0x8024;
    case 31: return 0x8021;
    case 32: return 0x8551;
    case 33:
    case 34: return 0x8552;
    case 35: return 0x8553;
    case 36: return 0x8550;
    case 39: return 0x8025;
    case 40: return 0x8415;
    case 42: return 0x8417;
    case 70: return 0x8441;
    case 71: return 0x8556;
    case 72: return 0x8557;
    case 73: return 0x8558;
    case 74: return 0x8559;
    case 78: return 0x8560;
    default: return 0;
  }
}

// A string's shown text: its first length bytes up to a NUL, without
// trailing blanks but never shorter than one character.
std::string_view shown(const u8* at, i64 length, bool keepBlanks) {
  // The result is a view into the response, not a copy, so it is good only while that buffer is
  // unchanged. "ABC" padded with blanks becomes "ABC", an all-blank field becomes one blank, and a
  // length of zero gives an empty view.
  const char* s = reinterpret_cast<const char*>(at);
  const void* nul = memchr(s, '\0', static_cast<size_t>(length));
  i64 n = nul != nullptr ? static_cast<const char*>(nul) - s : length;
  if (!keepBlanks) {
    while (n > 1 && s[n - 1] == ' ') --n;
  }
  return {s, static_cast<size_t>(n)};
}

// The text being built and the columns it is placed in.
class Layout {
 public:
  // The text must already be NUL-terminated, as strlen finds the place to append. The space passed
  // in excludes the terminator, and item must point to at least kWorkLength bytes.
  Layout(char* text, i64 space, char* item) : text_(text), end_(strlen(text)), space_(space), item_(item) {}

  // Starts an item: a newline, three blanks, then what the caller appends.
  void begin() {
    // Resetting the length discards the previous item, so begin must come before the first add of
    // each item.
    length_ = 0;
    add("\n   ");
  }
  void add(std::string_view s) {
    // An overlong item is cut silently, and whatever is added afterwards, such as a closing
    // parenthesis, is lost. The item is not NUL-terminated; place relies on length_.
    const size_t n = std::min(s.size(), static_cast<size_t>(kWorkLength - 1 - length_));
    memcpy(item_ + length_, s.data(), n);
    length_ += n;
  }
  // Makes the next item open a new line even if the second column is free.
  void lineStart() { second_ = false; }

  // Places the item built, as at line start when asked.
  void place(bool asLineStart = false) {
    // Forgetting the second column here keeps the item's leading newline, so the item starts a
    // line of its own.
    if (asLineStart) second_ = false;
    const i64 visible = static_cast<i64>(length_) - 1;  // after its newline
    const char* from = item_;
    i64 n = static_cast<i64>(length_);
    i64 fill = 0;
    if (!second_) {
      // A short item is padded to the column width so that its neighbour lines up. "CURDEPTH(5)"
      // with its three blanks has 14 visible characters, so 26 blanks follow and 41 bytes are
      // used, newline included. A longer item gets no padding and leaves the next one at line
      // start.
      if (visible <= kColumn) {
        fill = kColumn - visible;
        second_ = true;
      }
    } else {
      // An item of up to 39 visible characters loses its newline and so joins the current line. A
      // longer one keeps it and takes the next line. Either way the line is then finished.
      if (visible <= kColumn - 1) {
        ++from;
        --n;
      }
      second_ = false;
    }
    // The space is charged before anything is written, so an item is placed whole or not at all.
    space_ -= n + fill;
    if (space_ <= 0) {
      // Space left at zero makes each later item fail too, since an item has at least its blanks
      // to charge. The text thus ends at the first item that did not fit, with no gaps in the
      // middle.
      space_ = 0;
      return;
    }
    memcpy(text_ + end_, from, static_cast<size_t>(n));
    end_ += static_cast<size_t>(n);
    memset(text_ + end_, ' ', static_cast<size_t>(fill));
    end_ += static_cast<size_t>(fill);
    // Keeps the text a valid string after each item, because no later step terminates it.
    text_[end_] = '\0';
  }

 private:
  char* text_;
  size_t end_;
  i64 space_;
  char* item_;
  size_t length_ = 0;
  bool second_ = false;
};

// Tries the plain numbers first, then keyword words, then bare words, and last the raw id. The
// number is formatted up front because two of these branches may need it; it is unsigned, so -1
// appears as 4294967295.
void integerItem(Layout& out, i32 id, i32 value) {
  char number[16];
  snprintf(number, sizeof number, "%u", static_cast<u32>(value));
  if (const char* keyword = numberKeyword(id)) {
    out.begin();
    out.add(keyword);
    out.add("(");
    out.add(number);
    out.add(")");
  } else if (const WordRow* row = rowOf(kWordRows, std::size(kWordRows), id)) {
    const char* word = wordOf(*row, value);
    out.begin();
    out.add(row->Keyword);
    out.add("(");
    out.add(word != nullptr ? word : number);
    out.add(")");
  } else if (const WordRow* bare = rowOf(kBareRows, std::size(kBareRows), id)) {
    const char* word = wordOf(*bare, value);
    if (word == nullptr) return;  // nothing, and the columns stay
    out.begin();
    out.add(word);
  } else {
    char text[40];
    // An id in none of the tables is still shown: id 9999 with value 7 gives "9999(7) ". The
    // trailing blank counts towards the column width.
    snprintf(text, sizeof text, "%d(%u) ", id, static_cast<u32>(value));
    out.begin();
    out.add(text);
  }
  out.place();
}

void stringItem(Layout& out, i32 id, std::string_view value) {
  // An exit parameter starts a new line, but if it is short, the item after it may still share
  // that line.
  if (isExitId(id)) out.lineStart();
  char idText[16];
  const char* keyword = stringKeyword(id);
  if (keyword == nullptr) {
    snprintf(idText, sizeof idText, "%d", id);
    keyword = idText;
  }
  // The mask has a fixed length, so it does not reveal how long the password is. An empty or blank
  // value is shown as it stands, which tells the reader that none is set.
  if (id == VKP_PASSWORD && value.find_first_not_of(' ') != std::string_view::npos) {
    value = "************";
  }
  out.begin();
  out.add(keyword);
  out.add("(");
  out.add(value);
  out.add(")");
  out.place();
}

// Shows a list of count fixed-width entries, one to a line, where entry i starts at i * width. The
// bounds are not checked here: the caller must have made sure that count * width bytes lie within
// the parameter.
void listItems(Layout& out, i32 id, const u8* items, i64 count, i64 width) {
  char idText[16];
  const char* keyword = stringKeyword(id);
  // This keyword takes precedence over whatever stringKeyword returned for the id.
  if (id == VKP_NAMES) keyword = "NAMES";
  if (keyword == nullptr) {
    snprintf(idText, sizeof idText, "%d", id);
    keyword = idText;
  }
  // An empty name list is still shown, as NAMES(). For other ids a count of zero runs no loop and
  // leaves no item.
  if (id == VKP_NAMES && count == 0) {
    out.begin();
    out.add("NAMES()");
    out.place();
    return;
  }
  const char* prefix = continuation(id);
  for (i64 i = 0; i < count; ++i) {
    out.begin();
    if (i == 0 || prefix == nullptr) {
      out.add(keyword);
      out.add("(");
    } else {
      out.add(prefix);
    }
    // Trailing blanks are trimmed from names but kept for the other lists; in both cases a NUL
    // ends the entry early.
    out.add(shown(items + i * width, width, id != VKP_NAMES));
    if (i == count - 1) out.add(")");
    // Each entry is forced to line start so that the list stacks vertically. After a short last
    // entry the second column is open again for the next parameter.
    out.place(true);
  }
}

}  // namespace

}  // namespace pcm

using namespace pcm;

// Whichever branch builds the text in pTextBuffer, it is posted once at the end. The completion
// code tells whether this formatting and posting worked, not whether the command did: a failed
// response that is posted without trouble still yields VKCC_OK.
extern "C" VKSC_ENTRY void uscReply(PcmContext* ctx, int32_t* pCompCode, int32_t* pReason) {
  XTR_FUNCTION(fn19::uscReply);
  PcfHeader* h = static_cast<PcfHeader*>(ctx->pReplyBuffer);
  bool workFailed = false;
  if (h->CompCode != VKCC_OK) {
    UscScriptRequest* r = ctx->pScriptRequest;
    // A return code the script already carries is kept; 10 is set only over zero.
    if (r != nullptr && r->ReturnCode == 0) r->ReturnCode = 10;
    uscConvertBadReturn(ctx, ctx->pTextBuffer);
  } else {
    void* work = nullptr;
    // A test build can refuse the work areas ("usc.reply.work=fail").
    if (XCS_FAULT("usc.reply.work") == XCS_FAULT_FAIL ||
        xcsGetMem(fn19::uscReply, 2 * kWorkLength, 0, &work) != 0 || work == nullptr) {
      // The response is marked failed and its failure is what is posted.
      h->CompCode = VKCC_FAILED;
      // The reason must be stored before uscConvertBadReturn runs, since that function chooses its
      // message from the response header.
      h->Reason = VKRC_STORAGE_NOT_AVAILABLE;
      // Remembered separately because posting the failure text may itself succeed, and the caller
      // must still see VKCC_FAILED.
      workFailed = true;
      uscConvertBadReturn(ctx, ctx->pTextBuffer);
    } else {
      char* text = ctx->pTextBuffer;
      // Needed for commands without a heading, because strlen is taken of this text below.
      text[0] = '\0';
      if (const u32 heading = headingOf(h->Command)) {
        XMSA inserts = xcsMakeInserts();
        char line[256];
        uscGetMessage(heading, &inserts, (ctx->Flags & PCMF_ALT_MESSAGES) ? 16 : 1, line);
        size_t n = strlen(line);
        // Each item brings its own leading newline, so a line end left on the heading would
        // produce an empty line. The newline goes first, then a carriage return before it.
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        // One byte is reserved for the terminator, and a BufferLength of zero or less gives n = 0
        // instead of wrapping to a huge size.
        n = std::min(n, static_cast<size_t>(std::max(ctx->BufferLength - 1, 0)));
        memcpy(text, line, n);
        text[n] = '\0';
      }
      // With a BufferLength of 1000 and a heading of 30 characters, 969 bytes remain for items.
      Layout out(text, i64{ctx->BufferLength} - static_cast<i64>(strlen(text)) - 1,
                 static_cast<char*>(work));
      // The parameters lie within the buffer the response came in.
      const u8* p = static_cast<const u8*>(ctx->pReplyBuffer) + VKCFH_LENGTH;
      i64 left = i64{ctx->BufferLength} - VKCFH_LENGTH;
      Parm parm;
      // The walk stops at the stated count or at the first parameter readParm rejects, whichever
      // comes first. Items placed before that point are kept and posted.
      for (i32 i = 0; i < h->ParameterCount && readParm(p, left, &parm); ++i) {
        if (parm.Type == VKCFT_INTEGER) {
          integerItem(out, parm.Id, parm.Value);
        } else if (parm.Type == VKCFT_STRING) {
          // The string data follows 20 fixed bytes, so the stated length is capped by what the
          // structure holds: StringLength 48 in a StrucLength of 40 gives 20. A negative length
          // becomes 0.
          const i64 n = std::max<i64>(0, std::min<i64>(parm.StringLength, parm.StrucLength - 20));
          stringItem(out, parm.Id, shown(parm.Data, n, false));
        } else if (parm.Type == VKCFT_STRING_LIST) {
          const i64 count = parm.Value, width = parm.StringLength;
          // In a list, Value is the entry count and StringLength the width of each entry. The
          // product is taken in 64 bits, so two 32-bit fields cannot overflow it. Three entries of
          // 48 need 144 bytes, hence a StrucLength of at least 168. A list that does not fit is
          // skipped and the walk goes on.
          if (count >= 0 && width >= 0 && count * width <= parm.StrucLength - 24) {
            listItems(out, parm.Id, parm.Data, count, width);
          }
        }
        // Pointer and remaining length must move together, also past types that are not shown, or
        // the next readParm would check against the wrong bound.
        p += parm.StrucLength;
        left -= parm.StrucLength;
      }
      // The layout builds its items in this memory, so it can be released only after the last item
      // is placed.
      xcsFreeMem(fn19::component, work);
    }
  }
  // Reached from the failed, the refused and the successful path alike, so the requester gets a
  // reply in each case; a nonzero result counts as failure.
  const i32 posted = uscPostReply(ctx);
  *pReason = posted;
  *pCompCode = posted != 0 || workFailed ? VKCC_FAILED : VKCC_OK;
}
