// The usage texts: one function for each text that may follow a syntax
// error.  Every text begins with a newline; the words that stand for
// values (an integer, a queue name ...) are catalogue messages, fetched
// when the text is written (usage.h).  The texts are kept as the command
// language has always shown them, their oddities included ("CLWLWEN", the
// MCATYPE choice without its "]" in the cluster-receiver definition, and
// "[TPNAME(" in the requester text).
#include "usage.h"

using namespace usage;

namespace {

// The catalogue words.
constexpr u32 kInteger = 0x5618;
// The grids name these words by number inside their unit strings, so "DESCR(5619)" fetches this
// word without using the constant. Changing a value here therefore means changing the same digits
// in the unit strings as well. The digits are read as hexadecimal, "5619" giving 0x5619, but only
// 0 to 9 are accepted: a number with a letter in it would be printed as plain text.
constexpr u32 kString = 0x5619;
constexpr u32 kChannel = 0x5620;
constexpr u32 kProcess = 0x5621;
constexpr u32 kQueue = 0x5622;
constexpr u32 kConnName = 0x5623;
// The filter words appear in the DISPLAY texts only, as the name after the object and as the
// values of CLUSTER, CLUSNL and CHANNEL.
constexpr u32 kChannelFilter = 0x5624;
constexpr u32 kProcessFilter = 0x5625;
constexpr u32 kQueueFilter = 0x5626;
constexpr u32 kNamelist = 0x5631;
constexpr u32 kNamelistFilter = 0x5632;
constexpr u32 kClusQmgrFilter = 0x5633;
constexpr u32 kClusterFilter = 0x5634;
// The short forms fetch this word with a suffix that closes the parenthesis, so their formats
// leave "CLUSTER(" open.
constexpr u32 kCluster = 0x5636;

// The header of a queue grid: the command and the object's name word.
std::string queueHeader(Words& w, const char* command) {
  // The fixed word is always 23 characters, its own ")" included, so the header length depends on
  // the command alone: "DEFINE QALIAS" gives 3 + 13 + 1 + 23 = 40 and "DEFINE QREMOTE" 41. Both
  // stay below the 85 to which the callers pad, so the first unit starts at the same offset
  // whatever the language of the catalogue.
  return std::string("\n  ") + command + "(" + w.fixed(kQueue, ")  ");
}

// The header of an ALTER CHANNEL grid with its channel type.
void alterChannel(Out& out, Words& w, const char* type, const char* units) {
  // The name part is 17 + 23 = 40 characters, the newline counted, so the resize below only adds
  // blanks and cuts nothing.
  std::string h = "\n  ALTER CHANNEL(" + w.fixed(kChannel, ")");
  // Offset 45 puts CHLTYPE above the second column of the grid. The newline is at offset 0 here,
  // and the second unit starts at 85 + 40 = 125, which is 45 after the break at 80.
  h.resize(45, ' ');
  h += std::string("CHLTYPE( ") + type + " )";
  // The width of 85 carries the header past the break that FormatString writes at offset 80 and
  // leaves four blanks of indent at 81 to 84. Units then start at 85, 125, 165 and so on, two to a
  // line. A unit in the second column has 35 characters before the next break overwrites one of
  // its own, as 125 + 35 = 160.
  grid(out, w, h, 85, units);
}

// The DEFINE texts start their units at 86, one column further right than the ALTER texts, which
// leaves 34 characters in the second column (126 to 159). An optional value with an eight-letter
// keyword, such as BATCHINT, takes exactly that: 11 for "[ BATCHINT(" and 23 for the word. A
// longer keyword would lose a character to the line break. The channel type is not part of the
// header; each caller gives it as the first required unit.
void defineChannel(Out& out, Words& w, const char* units, std::size_t headerWidth = 86) {
  grid(out, w, "\n  DEFINE CHANNEL(" + w.fixed(kChannel, ")"), headerWidth, units);
}

// Continues the head of a DISPLAY text. The words are filled in by position, so a caller gives the
// object's name first, then the cluster filter, then the namelist filter. With a word too few, the
// last "%s" would be printed as it stands.
constexpr const char* kDisplayClusterLine = "\n     [ CLUSTER(%s) ]      [ CLUSNL(%s) ]";

// Shared by the ALTER texts of SDR and SVR, which differ in the channel type alone. The comma and
// blank between two units are the separator grid splits at, also across the joined literals; where
// the blank is lost, two units become one. The DEFINE texts cannot share this list, since they
// mark some units as required and add LIKE and REPLACE.
constexpr const char* kSenderUnits =
    "BATCHINT(5618), BATCHSZ(5618), CONNAME(5619), CONVERT( NO | YES ), DESCR(5619), "
    "DISCINT(5618), HBINT(5618), LONGRTY(5618), LONGTMR(5618), MAXMSGL(5618), MCANAME(5619), "
    "MCATYPE( PROCESS | THREAD ), MCAUSER(5619), MODENAME(5619), MSGDATA(5619), MSGEXIT(5619), "
    "NPMSPEED( NORMAL | FAST ), PASSWORD(5619), RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), "
    "SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), SHORTRTY(5618), "
    "SHORTTMR(5618), TPNAME(5619), TRPTYPE( LU62 | TCP ), USERID(5619), XMITQ(5619)";

// The units of a sender or server definition after their required ones.
constexpr const char* kDefineSenderTail =
    "CONVERT( NO | YES ), DESCR(5619), DISCINT(5618), HBINT(5618), LIKE(5620), LONGRTY(5618), "
    "LONGTMR(5618), MAXMSGL(5618), MCANAME(5619), MCATYPE( PROCESS | THREAD ), MCAUSER(5619), "
    "MODENAME(5619), MSGDATA(5619), MSGEXIT(5619), NOREPLACE | REPLACE, "
    "NPMSPEED( NORMAL | FAST ), PASSWORD(5619), RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), "
    "SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), SHORTRTY(5618), "
    "SHORTTMR(5618), TPNAME(5619), TRPTYPE( LU62 | TCP ), USERID(5619)";

}  // namespace

// Opens an exported function and, inside it, a lambda that captures nothing: a body sees only out,
// w and the constants of the file. The macro comes in two halves so that the body stands between
// them as ordinary code; given as a macro argument, it would be split at the commas of its brace
// lists. uscReturnSyntaxText drops the returned number.
#define USAGE_TEXT(name) \
  extern "C" VKSC_ENTRY int32_t name(char* text) { return write(text, [](Out& out, Words& w) {
// Closes the lambda, the call of write and the function, so each USAGE_TEXT needs exactly one of
// these after it. The casts keep compilers quiet about a parameter that a body does not use, such
// as w in the plain lists.
#define END_USAGE_TEXT \
  (void)out;           \
  (void)w;             \
  });                  \
  }

// ---------------------------------------------------------------------
// Lists.
// ---------------------------------------------------------------------
USAGE_TEXT(CommandWrong)
list(out, {"ALTER", "CLEAR", "DEFINE", "DELETE", "DISPLAY", "END", "PING", "REFRESH", "RESET",
           "RESOLVE", "RESUME", "START", "STOP", "SUSPEND"});
// Chosen for verb code 0 and for a code outside the table, whatever the object code is, because
// the whole first row holds this text.
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteWrong)
list(out, {"DELETE CHANNEL", "DELETE PROCESS", "DELETE NAMELIST", "DELETE QALIAS",
           "DELETE QLOCAL", "DELETE QMODEL", "DELETE QREMOTE"});
// Also the answer for DELETE QMODEL, which is listed here but has no entry of its own in the
// DELETE row.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineWrong)
list(out, {"DEFINE CHANNEL", "DEFINE PROCESS", "DEFINE NAMELIST", "DEFINE QALIAS",
           "DEFINE QLOCAL", "DEFINE QMODEL", "DEFINE QREMOTE"});
// DEFINE CHANNEL never reaches this list: choose handles the channel object of DEFINE and ALTER
// before it looks at the verb table.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterWrong)
list(out, {"ALTER CHANNEL", "ALTER PROCESS", "ALTER NAMELIST", "ALTER QALIAS", "ALTER QLOCAL",
           "ALTER QMGR", "ALTER QMODEL", "ALTER QREMOTE"});
END_USAGE_TEXT

USAGE_TEXT(TypeClearWrong)
list(out, {"CLEAR QLOCAL"});
END_USAGE_TEXT

USAGE_TEXT(TypePingWrong)
list(out, {"PING CHANNEL", "PING QMGR"});
END_USAGE_TEXT

USAGE_TEXT(TypeStartWrong)
list(out, {"START CHANNEL", "START CHINIT", "START LISTENER"});
// Object codes are read per verb: 9 selects the CHINIT text in the START row, but the QCLUSTER
// text in the DISPLAY row.
END_USAGE_TEXT

USAGE_TEXT(TypeResetWrong)
list(out, {"RESET CHANNEL", "RESET CLUSTER"});
// Codes 12 and 13 both lead to the RESET CLUSTER text, so this list is left for the objects other
// than channel and cluster.
END_USAGE_TEXT

USAGE_TEXT(TypeStopWrong)
list(out, {"STOP CHANNEL"});
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayWrong)
list(out, {"DISPLAY CHANNEL", "DISPLAY CHSTATUS", "DISPLAY CLUSQMGR", "DISPLAY PROCESS",
           "DISPLAY NAMELIST", "DISPLAY QALIAS", "DISPLAY QCLUSTER", "DISPLAY QLOCAL",
           "DISPLAY QMGR", "DISPLAY QMODEL", "DISPLAY QREMOTE", "DISPLAY QUEUE"});
END_USAGE_TEXT

USAGE_TEXT(TypeResolveWrong)
list(out, {"RESOLVE CHANNEL"});
END_USAGE_TEXT

USAGE_TEXT(TypeRefreshWrong)
list(out, {"REFRESH CLUSTER", "REFRESH SECURITY"});
// Unlike RESET and DISPLAY, the REFRESH row has no entry for object code 13, so that code ends up
// at this list.
END_USAGE_TEXT

USAGE_TEXT(TypeEndWrong)
list(out, {"END"});
// The END row has no entries by object, so this single line is the whole help for the verb.
END_USAGE_TEXT

// ---------------------------------------------------------------------
// Short forms.
// ---------------------------------------------------------------------
USAGE_TEXT(TypeStartChannelWrong)
form(out, "\n  START CHANNEL(%s)", {w.fetched(kChannel)});
// fetched returns the word without padding or suffix, so the format has to supply the closing
// parenthesis. The texts that use fixed work the other way round.
END_USAGE_TEXT

USAGE_TEXT(TypeStopChannelWrong)
form(out, "\n  STOP CHANNEL(%s)  [ MODE( QUIESCE | FORCE ) ]", {w.fetched(kChannel)});
END_USAGE_TEXT

USAGE_TEXT(TypeResolveChannelWrong)
form(out, "\n  RESOLVE CHANNEL(%s)  ACTION( COMMIT | BACKOUT )", {w.fetched(kChannel)});
END_USAGE_TEXT

USAGE_TEXT(TypeResetChannelWrong)
form(out, "\n  RESET CHANNEL(%s)  [ SEQNUM( 1 | %s",
     {w.fetched(kChannel), w.fixed(kInteger, ") ]")});
// The two words differ in kind. The channel name is fetched bare and closed by the format, while
// the integer comes from fixed with ") ]" attached, so the format must end at "%s". A seven-letter
// word becomes 10 characters with its suffix and is filled with 13 blanks to 23; those blanks end
// the text here.
END_USAGE_TEXT

USAGE_TEXT(TypePingChannelWrong)
form(out, "\n  PING CHANNEL(%s)  [ DATALEN( 16 | %s",
     {w.fetched(kChannel), w.fixed(kInteger, ") ]")});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteChannelWrong)
form(out, "\n  DELETE CHANNEL(%s)  [ CHLTABLE( QMGRTBL | CLNTTBL ) ]", {w.fetched(kChannel)});
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelWrong)
form(out,
     "\n  ALTER CHANNEL(%s)\n  CHLTYPE( SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | "
     "CLUSRCVR )",
     {w.fetched(kChannel)});
// Chosen when the channel type code is 0 or outside 0 to 8, hence the full list of types. The line
// breaks stand in the format because form, unlike grid, does not call FormatString.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelWrong)
form(out,
     "\n  DEFINE CHANNEL(%s)\n  CHLTYPE( SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | "
     "CLUSRCVR )",
     {w.fetched(kChannel)});
END_USAGE_TEXT

USAGE_TEXT(TypeStartChinitWrong)
form(out, "\n  START CHINIT  [ INITQ(%s) ]", {w.fetched(kString)});
END_USAGE_TEXT

USAGE_TEXT(TypeStartListenerWrong)
out.put("\n  START LISTENER       [ TRPTYPE( LU62 | TCP ) ]");
// With no word to insert, the text goes straight to the writer and no catalogue message is
// fetched.
END_USAGE_TEXT

USAGE_TEXT(TypePingQmgrWrong)
out.put("\n  PING QMGR");
END_USAGE_TEXT

USAGE_TEXT(TypeClearQlocalWrong)
form(out, "\n  CLEAR QLOCAL(%s)", {w.fetched(kQueue)});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteProcessWrong)
form(out, "\n  DELETE PROCESS(%s)", {w.fetched(kProcess)});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteNamelistWrong)
form(out, "\n  DELETE NAMELIST(%s)", {w.fetched(kNamelist)});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteQlocalWrong)
form(out, "\n  DELETE QLOCAL(%s) [ NOPURGE | PURGE ]", {w.fetched(kQueue)});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteQaliasWrong)
form(out, "\n  DELETE QALIAS(%s)", {w.fetched(kQueue)});
END_USAGE_TEXT

USAGE_TEXT(TypeDeleteQremoteWrong)
form(out, "\n  DELETE QREMOTE(%s)", {w.fetched(kQueue)});
END_USAGE_TEXT

USAGE_TEXT(TypeJoinWrong)
form(out, "\n    RESUME QMGR CLUSTER (%s\n    RESUME QMGR CLUSNL (%s",
     {w.fixed(kCluster, ")  "), w.fixed(kNamelist, ")  ")});
// The row called Join shows the RESUME command and the one called Leave shows SUSPEND; the mapping
// is by position in SyntaxArray. The suffix is a parenthesis and two blanks, not ") ]", because
// these values are not optional.
END_USAGE_TEXT

USAGE_TEXT(TypeLeaveWrong)
form(out,
     "\n    SUSPEND QMGR CLUSTER (%s [ MODE( QUIESCE | FORCE ) ]\n    SUSPEND QMGR CLUSNL (%s  "
     "[ MODE( QUIESCE | FORCE ) ]",
     {w.fixed(kCluster, ")  "), w.fixed(kNamelist, ")  ")});
// The padding of the first word keeps the MODE choice in a steady place: the fixed word fills 23
// characters whatever its own length.
END_USAGE_TEXT

USAGE_TEXT(TypeRefreshClusterWrong)
form(out, "\n    REFRESH CLUSTER(%s", {w.fixed(kCluster, ")  ")});
END_USAGE_TEXT

USAGE_TEXT(TypeRefreshSecurityWrong)
out.put("\n  REFRESH SECURITY [ (*) ]");
END_USAGE_TEXT

USAGE_TEXT(TypeResetClusterWrong)
form(out, "\n    RESET CLUSTER(%s      QMNAME(%s \n    ACTION( FORCEREMOVE )",
     {w.fixed(kCluster, ")  "), w.fixed(kString, ")  ")});
// QMNAME takes the general string word, as there is no separate word for a queue manager name
// among the constants. Both suffixes close their parentheses, so the format has none after either
// "%s".
END_USAGE_TEXT

// ---------------------------------------------------------------------
// Option lists.
// ---------------------------------------------------------------------
USAGE_TEXT(TypeDefineProcessWrong)
const std::string s = w.fixed(kString, ") ]");
// Seven "%s" take seven words strictly in order, so a line added to the format needs its word at
// the same position in the list. The process word is used twice with different suffixes, closing
// the required name and the optional LIKE; Words keeps the raw word after the first fetch, so the
// catalogue is asked only once for it.
form(out,
     "\n  DEFINE PROCESS(%s\n     [ APPLICID(%s\n     [ APPLTYPE( TXPK | DEF | DOS | DWX | UNIX | "
     "WINDOWS | WINDOWSNT |\n     TALLOWAGENT | ZRLOS | %s\n     [ DESCR(%s   \n     [ "
     "ENVRDATA(%s\n     [ LIKE(%s    \n     [ NOREPLACE | REPLACE ]\n     [ USERDATA(%s",
     {w.fixed(kProcess, ")  "), s, w.fixed(kInteger, ") ]"), s, s, w.fixed(kProcess, ") ]"), s});
END_USAGE_TEXT

USAGE_TEXT(TypeAlterProcessWrong)
const std::string s = w.fixed(kString, ") ]");
// Six words here against seven in the definition, because ALTER has no LIKE. The integer is the
// last alternative of APPLTYPE, and its suffix closes both the parenthesis and the bracket opened
// a line earlier.
form(out,
     "\n  ALTER PROCESS(%s\n     [ APPLICID(%s\n     [ APPLTYPE( TXPK | DEF | DOS | DWX | UNIX | "
     "WINDOWS | WINDOWSNT |\n     ZRLOS | %s\n     [ DESCR(%s \n     [ ENVRDATA(%s\n     [ "
     "USERDATA(%s",
     {w.fixed(kProcess, ")  "), s, w.fixed(kInteger, ") ]"), s, s, s});
END_USAGE_TEXT

USAGE_TEXT(TypeDefineNamelistWrong)
const std::string s = w.fixed(kString, ") ]");
// The string s serves both DESCR and NAMES. LIKE takes the namelist word again, this time with the
// bracket in its suffix.
form(out,
     "\n  DEFINE NAMELIST(%s\n     [ DESCR(%s   \n     [ LIKE(%s    \n     [ NAMES(%s\n     [ "
     "NOREPLACE | REPLACE ]",
     {w.fixed(kNamelist, ")  "), s, w.fixed(kNamelist, ") ]"), s});
END_USAGE_TEXT

USAGE_TEXT(TypeAlterNamelistWrong)
const std::string s = w.fixed(kString, ") ]");
// LIKE and REPLACE are left out, as in the other ALTER texts.
form(out, "\n  ALTER NAMELIST(%s\n     [ DESCR(%s \n     [ NAMES(%s",
     {w.fixed(kNamelist, ")  "), s, s});
END_USAGE_TEXT

// ---------------------------------------------------------------------
// Two-column grids.
// ---------------------------------------------------------------------
USAGE_TEXT(TypeDefineQAliasWrong)
grid(out, w, queueHeader(w, "DEFINE QALIAS"), 85,
     "CLUSNL(5631), CLUSTER(5636), DEFBIND( NOTFIXED | OPEN ), DEFPRTY(5618), "
     "DEFPSIST( NO | YES ), DESCR(5619), GET( ENABLED | DISABLED ), LIKE(5627), "
     "NOREPLACE | REPLACE, PUT( ENABLED | DISABLED ), SCOPE( QMGR | CELL ), TARGQ(5619)");
// Twelve units fill six lines of two. A choice such as "NOREPLACE | REPLACE" must not contain a
// comma followed by a blank, since grid would cut it there; that is why the alternatives are
// separated by bars.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineQLocalWrong)
grid(out, w, queueHeader(w, "DEFINE QLOCAL"), 85,
     "BOQNAME(5619), BOTHRESH(5618), CLUSNL(5631), CLUSTER(5636), DEFBIND( NOTFIXED | OPEN ), "
     "DEFPRTY(5618), DEFPSIST( NO | YES ), DESCR(5619), DEFSOPT( EXCL | SHARED ), "
     "DISTL( NO | YES ), GET( ENABLED | DISABLED ), INITQ(5619), LIKE(5629), MAXDEPTH(5618), "
     "MAXMSGL(5618), MSGDLVSQ( PRIORITY | FIFO ), NOHARDENBO | HARDENBO, NOREPLACE | REPLACE, "
     "NOSHARE | SHARE, NOTRIGGER | TRIGGER, PROCESS(5619), PUT( ENABLED | DISABLED ), "
     "QDEPTHHI(5618), QDEPTHLO(5618), QDPHIEV( ENABLED | DISABLED ), "
     "QDPLOEV( ENABLED | DISABLED ), QDPMAXEV( ENABLED | DISABLED ), "
     "QSVCIEV( NONE | HIGH | OK ), QSVCINT(5618), RETINTVL(5618), SCOPE( QMGR | CELL ), "
     "TRIGDATA(5619), TRIGDPTH(5618), TRIGMPRI(5618) @80, "
     "TRIGTYPE( FIRST | EVERY | DEPTH | NONE ) @80, USAGE( NORMAL | XMITQ )");
// TRIGMPRI is the 34th unit and starts at 85 + 33 * 40 = 1405, in the second column. Its width of
// 80 places TRIGTYPE at 1485, again in the second column, where 35 characters fit. The TRIGTYPE
// choice has 44, so the break at 1520 falls inside it, on the blank before NONE, and no letter is
// lost. Adding or removing a unit earlier in the list moves that break, so the widths have to be
// worked out again.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineQModelWrong)
grid(out, w, queueHeader(w, "DEFINE QMODEL"), 85,
     "BOQNAME(5619), BOTHRESH(5618), DEFPRTY(5618), DEFPSIST( NO | YES ), "
     "DEFTYPE( TEMPDYN | PERMDYN ), DESCR(5619), DEFSOPT( EXCL | SHARED ), DISTL( NO | YES ), "
     "GET( ENABLED | DISABLED ), INITQ(5619), LIKE(5628), MAXDEPTH(5618), MAXMSGL(5618), "
     "MSGDLVSQ( PRIORITY | FIFO ), NOHARDENBO | HARDENBO, NOREPLACE | REPLACE, "
     "NOSHARE | SHARE, NOTRIGGER | TRIGGER, PROCESS(5619), PUT( ENABLED | DISABLED ), "
     "QDEPTHHI(5618), QDEPTHLO(5618), QDPHIEV( ENABLED | DISABLED ), "
     "QDPLOEV( ENABLED | DISABLED ), QDPMAXEV( ENABLED | DISABLED ), "
     "QSVCIEV( NONE | HIGH | OK ), QSVCINT(5618), RETINTVL(5618), TRIGDATA(5619), "
     "TRIGDPTH(5618), TRIGMPRI(5618) @80, TRIGTYPE( FIRST | EVERY | DEPTH | NONE ) @48, "
     "USAGE( NORMAL | XMITQ )");
// Here TRIGMPRI is the 31st unit, in the first column, and its width of 80 gives it a line of its
// own. TRIGTYPE then starts the next line at offset 1365. Its 44 characters do not fit the usual
// 40, hence the width of 48, which leaves four blanks before USAGE at 1413. USAGE has 27
// characters and ends at 1439, just short of the next break.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineQRemoteWrong)
grid(out, w, queueHeader(w, "DEFINE QREMOTE"), 85,
     "CLUSNL(5631), CLUSTER(5636), DEFBIND( NOTFIXED | OPEN ), DEFPRTY(5618), "
     "DEFPSIST( NO | YES ), DESCR(5619), LIKE(5630), PUT( ENABLED | DISABLED ), "
     "NOREPLACE | REPLACE, RNAME(5619), RQMNAME(5619), SCOPE( QMGR | CELL ), XMITQ(5619)");
// The last unit is not padded, so the text ends with the blanks of its own fixed word and no more.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterQmgrWrong)
grid(out, w, "\n  ALTER QMGR  ", 15,
     "FORCE @70, AUTHOREV( ENABLED | DISABLED ), ~[ CCSID(%s)~5618, "
     "CHAD( DISABLED | ENABLED ), CHADEV( DISABLED | ENABLED ), CHADEXIT(5619), "
     "CLWLDATA(5619), CLWLEXIT(5619), CLWLLEN(5618), DEADQ(5619), DEFXMITQ(5619), "
     "~[ DESCR (%s~5619, INHIBTEV( ENABLED | DISABLED ), LOCALEV( ENABLED | DISABLED ), "
     "MAXHANDS(5618), MAXMSGL(5618), MAXUMSGS(5618), PERFMEV( ENABLED | DISABLED ), "
     "REPOS(5619), REPOSNL(5619), STRSTPEV( ENABLED | DISABLED ), TRIGINT(5618)");
// The header is exactly 15 characters, so FORCE stands on the command's own line. Its width of 70
// brings the next unit to 15 + 70 = 85, the offset at which the other grids start. The two numbers
// belong together: a longer header needs an equally smaller width for FORCE.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterQAliasWrong)
grid(out, w, queueHeader(w, "ALTER QALIAS"), 85,
     "CLUSNL(5631), CLUSTER(5636), FORCE, DEFBIND( NOTFIXED | OPEN ), DEFPRTY(5618), "
     "DEFPSIST( NO | YES ), DESCR(5619), GET( ENABLED | DISABLED ), PUT( ENABLED | DISABLED ), "
     "SCOPE( QMGR | CELL ), TARGQ(5619)");
// FORCE is a lone keyword without a value, so it falls into the last form of unitText and is
// printed as "[ FORCE ]".
END_USAGE_TEXT

USAGE_TEXT(TypeAlterQLocalWrong)
grid(out, w, queueHeader(w, "ALTER QLOCAL"), 85,
     "FORCE, BOQNAME(5619), BOTHRESH(5618), CLUSNL(5631), CLUSTER(5636), "
     "DEFBIND( NOTFIXED | OPEN ), DEFPRTY(5618), DEFPSIST( NO | YES ), DESCR(5619), "
     "DEFSOPT( EXCL | SHARED ), DISTL( NO | YES ), GET( ENABLED | DISABLED ), INITQ(5619), "
     "MAXDEPTH(5618), MAXMSGL(5618), MSGDLVSQ( PRIORITY | FIFO ), NOHARDENBO | HARDENBO, "
     "NOSHARE | SHARE, NOTRIGGER | TRIGGER, PROCESS(5619), PUT( ENABLED | DISABLED ), "
     "QDEPTHHI(5618), QDEPTHLO(5618), QDPHIEV( ENABLED | DISABLED ), "
     "QDPLOEV( ENABLED | DISABLED ), QDPMAXEV( ENABLED | DISABLED ), "
     "QSVCIEV( NONE | HIGH | OK ), QSVCINT(5618), RETINTVL(5618), SCOPE( QMGR | CELL ), "
     "TRIGDATA(5619), TRIGDPTH(5618), TRIGMPRI(5618), "
     "TRIGTYPE( FIRST | EVERY | DEPTH | NONE ) @80, USAGE( NORMAL | XMITQ )");
// FORCE at the front and the missing LIKE and REPLACE make TRIGTYPE the 34th unit, at offset 1405
// in the second column. The break at 1440 falls on the blank before NONE, and the width of 80
// keeps USAGE in the second column of the following line.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterQModelWrong)
grid(out, w, queueHeader(w, "ALTER QMODEL"), 85,
     "BOQNAME(5619), BOTHRESH(5618), DEFPRTY(5618), DEFPSIST( NO | YES ), "
     "DEFTYPE( TEMPDYN | PERMDYN ), DESCR(5619), DEFSOPT( EXCL | SHARED ), DISTL( NO | YES ), "
     "GET( ENABLED | DISABLED ), INITQ(5619), MAXDEPTH(5618), MAXMSGL(5618), "
     "MSGDLVSQ( PRIORITY | FIFO ), NOHARDENBO | HARDENBO, NOSHARE | SHARE, "
     "NOTRIGGER | TRIGGER, PROCESS(5619), PUT( ENABLED | DISABLED ), QDEPTHHI(5618), "
     "QDEPTHLO(5618), QDPHIEV( ENABLED | DISABLED ), QDPLOEV( ENABLED | DISABLED ), "
     "QDPMAXEV( ENABLED | DISABLED ), QSVCIEV( NONE | HIGH | OK ), QSVCINT(5618), "
     "RETINTVL(5618), TRIGDATA(5619), TRIGDPTH(5618), TRIGMPRI(5618) @80, "
     "TRIGTYPE( FIRST | EVERY | DEPTH | NONE ) @48, USAGE( NORMAL | XMITQ )");
// LIKE and REPLACE are two units, exactly one line, so TRIGMPRI is still in the first column and
// the widths of 80 and 48 work as in the definition.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterQRemoteWrong)
grid(out, w, queueHeader(w, "ALTER QREMOTE"), 85,
     "CLUSNL(5631), CLUSTER(5636), FORCE, DEFBIND( NOTFIXED | OPEN ), DEFPRTY(5618), "
     "DEFPSIST( NO | YES ), DESCR(5619), PUT( ENABLED | DISABLED ), RNAME(5619), "
     "RQMNAME(5619), SCOPE( QMGR | CELL ), XMITQ(5619)");
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelSdrWrong)
alterChannel(out, w, "SDR", kSenderUnits);
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelSvrWrong)
alterChannel(out, w, "SVR", kSenderUnits);
// Prints the same units as the SDR text; a keyword that applies to one of the two types only would
// need separate lists.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelRcvrWrong)
alterChannel(out, w, "RCVR",
             "BATCHSZ(5618), DESCR(5619), HBINT(5618), MAXMSGL(5618), MCAUSER(5619), "
             "MRDATA(5619), MREXIT(5619), MRRTY(5618), MRTMR(5618), MSGDATA(5619), "
             "MSGEXIT(5619), NPMSPEED( NORMAL | FAST ), PUTAUT( DEF | CTX ), RCVDATA(5619), "
             "RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), "
             "SEQWRAP(5618), TRPTYPE( LU62 | TCP )");
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelRqstrWrong)
alterChannel(out, w, "RQSTR",
             "BATCHSZ(5618), CONNAME(5619), DESCR(5619), HBINT(5618), MAXMSGL(5618), "
             "MCANAME(5619), MCATYPE( PROCESS | THREAD ), MCAUSER(5619), MODENAME(5619), "
             "MRDATA(5619), MREXIT(5619), MRRTY(5618), MRTMR(5618), MSGDATA(5619), "
             "MSGEXIT(5619), NPMSPEED( NORMAL | FAST ), PASSWORD(5619), PUTAUT( DEF | CTX ), "
             "RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), "
             "SENDEXIT(5619), SEQWRAP(5618), ~[TPNAME(%s~5619, TRPTYPE( LU62 | TCP ), "
             "USERID(5619)");
// TPNAME uses the "~" form because the usual form would put a blank after the bracket. The number
// behind the second "~" names the word that replaces "%s", and the closing ") ]" comes with that
// word.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelClntconnWrong)
alterChannel(out, w, "CLNTCONN",
             "CONNAME(5619), DESCR(5619), HBINT, MAXMSGL(5618), MODENAME(5619), "
             "PASSWORD(5619), QMNAME(5619), RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), "
             "SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), TPNAME(5619), "
             "TRPTYPE( LU62 | TCP ), USERID(5619)");
// HBINT has no number here, so it is printed as a lone keyword, "[ HBINT ]", without a value. The
// same holds for SVRCONN and for the definitions of both types.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelSvrconnWrong)
alterChannel(out, w, "SVRCONN",
             "DESCR(5619), HBINT, MAXMSGL(5618), MCAUSER(5619), SCYDATA(5619), SCYEXIT(5619), "
             "SENDDATA(5619), SENDEXIT(5619), RCVDATA(5619), RCVEXIT(5619), "
             "TRPTYPE( LU62 | TCP )");
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelClusSdrWrong)
alterChannel(out, w, "CLUSSDR",
             "BATCHINT(5618), BATCHSZ(5618), CLUSNL(5631), CLUSTER(5636), CONNAME(5619), "
             "CONVERT( NO | YES ), DESCR(5619), DISCINT(5618), HBINT(5618), LONGRTY(5618), "
             "LONGTMR(5618), MAXMSGL(5618), MCANAME(5619), MCATYPE( PROCESS | THREAD ), "
             "MCAUSER(5619), MODENAME(5619), MSGDATA(5619), MSGEXIT(5619), "
             "NPMSPEED( NORMAL | FAST ), PASSWORD(5619), RCVDATA(5619), RCVEXIT(5619), "
             "SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), "
             "SHORTRTY(5618), SHORTTMR(5618), TPNAME(5619), TRPTYPE( LU62 | TCP ), "
             "USERID(5619)");
// CLUSNL and CLUSTER appear among the ALTER CHANNEL texts only for the two cluster types, and
// XMITQ only for SDR and SVR.
END_USAGE_TEXT

USAGE_TEXT(TypeAlterChannelClusRcvrWrong)
alterChannel(out, w, "CLUSRCVR",
             "BATCHSZ(5618), CLUSNL(5631), CLUSTER(5636), CONNAME(5619), CONVERT( NO | YES ), "
             "DESCR(5619), DISCINT(5618), HBINT(5618), LONGRTY(5618), LONGTMR(5618), "
             "MAXMSGL(5618), MCATYPE( PROCESS | THREAD ), MCAUSER(5619), MRDATA(5619), "
             "MREXIT(5619), MRRTY(5618), MRTMR(5618), MSGDATA(5619), MSGEXIT(5619), "
             "NETPRTY(5618), NPMSPEED( NORMAL | FAST ), PUTAUT( DEF | CTX ), RCVDATA(5619), "
             "RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), "
             "SEQWRAP(5618), SHORTRTY(5618), SHORTTMR(5618), TPNAME(5619), "
             "TRPTYPE( LU62 | TCP )");
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelSdrWrong)
defineChannel(out, w,
              (std::string("!CHLTYPE( SDR ), !CONNAME(5619), !XMITQ(5619), BATCHINT(5618), "
                           "BATCHSZ(5618), ") +
               kDefineSenderTail)
                  .c_str());
// The first part must end with a comma and a blank, or BATCHSZ and the first unit of the tail
// would be read as one unit. The joined string is a temporary that lives until defineChannel
// returns, and grid copies the units before it splits them, so the pointer from c_str stays valid
// for as long as it is used.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelSvrWrong)
defineChannel(out, w,
              (std::string("!CHLTYPE( SVR ), !XMITQ(5619), BATCHINT(5618), BATCHSZ(5618), "
                           "CONNAME(5619), ") +
               kDefineSenderTail)
                  .c_str());
// For a server CONNAME is optional, so it loses its "!" and moves behind the batch units, while
// XMITQ stays required. This is why the shared tail begins only at CONVERT.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelRcvrWrong)
defineChannel(out, w,
              "!CHLTYPE( RCVR ), BATCHSZ(5618), DESCR(5619), HBINT(5618), LIKE(5620), "
              "MAXMSGL(5618), MCAUSER(5619), MRDATA(5619), MREXIT(5619), MRRTY(5618), "
              "MRTMR(5618), MSGDATA(5619), MSGEXIT(5619), NOREPLACE | REPLACE, "
              "NPMSPEED( NORMAL | FAST ), PUTAUT( DEF | CTX ), RCVDATA(5619), RCVEXIT(5619), "
              "SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), "
              "TRPTYPE( LU62 | TCP )");
// The channel type is the only required unit. The "!" prints it without brackets, and as it is
// padded to 40 like any other unit, the optional ones follow in the usual columns.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelRqstrWrong)
defineChannel(out, w,
              "!CHLTYPE( RQSTR ), !CONNAME(5619), BATCHSZ(5618), DESCR(5619), HBINT(5618), "
              "LIKE(5620), MAXMSGL(5618), MCANAME(5619), MCATYPE( PROCESS | THREAD ), "
              "MCAUSER(5619), MODENAME(5619), MRDATA(5619), MREXIT(5619), MRRTY(5618), "
              "MRTMR(5618), MSGDATA(5619), MSGEXIT(5619), NOREPLACE | REPLACE, "
              "NPMSPEED( NORMAL | FAST ), PASSWORD(5619), PUTAUT( DEF | CTX ), RCVDATA(5619), "
              "RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), "
              "SEQWRAP(5618), TPNAME(5619), TRPTYPE( LU62 | TCP ), USERID(5619)");
// CONNAME is required here but optional in the ALTER text, and TPNAME uses the ordinary form with
// a blank after the bracket.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelClntconnWrong)
defineChannel(out, w,
              "!CHLTYPE( CLNTCONN ), !CONNAME(5619), DESCR(5619), HBINT, LIKE(5620), "
              "MAXMSGL(5618), MODENAME(5619), NOREPLACE | REPLACE, PASSWORD(5619), "
              "QMNAME(5619), RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), "
              "SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), TPNAME(5619), "
              "TRPTYPE( LU62 | TCP ), USERID(5619)");
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelSvrconnWrong)
defineChannel(out, w,
              "!CHLTYPE( SVRCONN ) @39, DESCR(5619), HBINT, LIKE(5620), MAXMSGL(5618), "
              "MCAUSER(5619), NOREPLACE | REPLACE, RCVDATA(5619), RCVEXIT(5619), "
              "SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), SENDEXIT(5619), "
              "TRPTYPE( LU62 | TCP )",
              87);
// The header width of 87 and the unit width of 39 are a pair: 87 + 39 = 126, which is where the
// second unit starts in the other definitions too (86 + 40). Only CHLTYPE itself stands one column
// further right; changing one number without the other would shift the rest of the grid.
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelClusSdrWrong)
defineChannel(out, w,
              "!CHLTYPE( CLUSSDR ), !CONNAME(5619), BATCHINT(5618), BATCHSZ(5618), "
              "CLUSNL(5631), CLUSTER(5636), CONVERT( NO | YES ), DESCR(5619), DISCINT(5618), "
              "HBINT(5618), LIKE(5620), LONGRTY(5618), LONGTMR(5618), MAXMSGL(5618), "
              "MCANAME(5619), MCATYPE( PROCESS | THREAD ), MCAUSER(5619), MODENAME(5619), "
              "MSGDATA(5619), MSGEXIT(5619), NOREPLACE | REPLACE, NPMSPEED( NORMAL | FAST ), "
              "PASSWORD(5619), RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), "
              "SENDDATA(5619), SENDEXIT(5619), SEQWRAP(5618), SHORTRTY(5618), "
              "SHORTTMR(5618), TPNAME(5619), TRPTYPE( LU62 | TCP ), USERID(5619)");
END_USAGE_TEXT

USAGE_TEXT(TypeDefineChannelClusRcvrWrong)
defineChannel(out, w,
              "!CHLTYPE( CLUSRCVR ), !CONNAME(5619), BATCHSZ(5618), CLUSNL(5631), "
              "CLUSTER(5636), CONVERT( NO | YES ), DESCR(5619), DISCINT(5618), HBINT(5618), "
              "LIKE(5620), LONGRTY(5618), LONGTMR(5618), MAXMSGL(5618), "
              "~[ MCATYPE( PROCESS | THREAD )~, MCAUSER(5619), MRDATA(5619), MREXIT(5619), "
              "MRRTY(5618), MRTMR(5618), MSGDATA(5619), MSGEXIT(5619), NETPRTY(5618), "
              "NOREPLACE | REPLACE, NPMSPEED( NORMAL | FAST ), PUTAUT( DEF | CTX ), "
              "RCVDATA(5619), RCVEXIT(5619), SCYDATA(5619), SCYEXIT(5619), SENDDATA(5619), "
              "SENDEXIT(5619), SEQWRAP(5618), SHORTRTY(5618), SHORTTMR(5618), TPNAME(5619), "
              "TRPTYPE( LU62 | TCP )");
// The MCATYPE unit has nothing after its second "~", so no word is fetched and the text between
// the marks is printed as it stands. It is still padded to 40, which keeps the units after it in
// their columns.
END_USAGE_TEXT

// ---------------------------------------------------------------------
// DISPLAY keyword grids.
// ---------------------------------------------------------------------
USAGE_TEXT(TypeDisplayChannelWrong)
keywords(out,
         "\n  DISPLAY CHANNEL(%s)\n     [ TYPE( ALL | SDR | SVR | RCVR | RQSTR | CLNTCONN | "
         "SVRCONN ) ]",
         {w.fetched(kChannelFilter, 50)},
         "ALL BATCHINT BATCHSZ CHLTYPE CONNAME / CONVERT DESCR DISCINT HBINT LONGRTY / "
         "LONGTMR MAXMSGL MCANAME MCATYPE MCAUSER / MODENAME MRDATA MREXIT MRRTY MRTMR / "
         "MSGDATA MSGEXIT NPMSPEED PASSWORD PUTAUT / QMNAME RCVDATA RCVEXIT SCYDATA SCYEXIT / "
         "SENDDATA SENDEXIT SEQWRAP SHORTRTY SHORTTMR / TPNAME TRPTYPE TYPE USERID XMITQ");
// In the keyword list "/" starts a new line and a blank separates cells. Each keyword is filled to
// eight characters and bracketed, 12 in all, so a line of five cells is 5 + 5 * 12 + 4 = 69
// characters. A longer keyword would not be cut but would push the cells after it to the right. No
// line breaks are added later, so the slashes alone keep the lines short.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayProcessWrong)
keywords(out, "\n  DISPLAY PROCESS(%s)", {w.fetched(kProcessFilter, 50)},
         "ALL ALTDATE ALTTIME +APPLICID APPLTYPE / DESCR ENVRDATA USERDATA");
// The "+" leaves out the blank between two cells, so APPLICID follows directly after the bracket
// of ALTTIME: "[ ALTTIME  ][ APPLICID ]".
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayNamelistWrong)
keywords(out, "\n  DISPLAY NAMELIST(%s)", {w.fetched(kNamelistFilter, 50)},
         "ALL ALTDATE ALTTIME DESCR NAMCOUNT / NAMES");
// The 50 is only the size of the fetch buffer. GetTranslatedText cuts every word at kWordMax, so a
// larger size does not let a longer word through.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQAliasWrong)
keywords(out, (std::string("\n  DISPLAY QALIAS(%s)") + kDisplayClusterLine).c_str(),
         {w.fetched(kQueueFilter, 50), w.fetched(kClusterFilter, 50),
          w.fetched(kNamelistFilter, 50)},
         "ALL ALTDATE ALTTIME CLUSDATE CLUSINFO / CLUSNL CLUSQMGR CLUSQT CLUSTER CLUSTIME / "
         "DEFBIND DEFPRTY DEFPSIST DESCR GET / PUT QMID QTYPE SCOPE TARGQ / TYPE");
// The three words follow the "%s" of the joined format: the queue filter for QALIAS, then the two
// for CLUSTER and CLUSNL. form reads the joined string only during the call, so the temporary
// lives long enough.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQlocalWrong)
keywords(out, (std::string("\n  DISPLAY QLOCAL(%s)") + kDisplayClusterLine).c_str(),
         {w.fetched(kQueueFilter, 50), w.fetched(kClusterFilter, 50),
          w.fetched(kNamelistFilter, 50)},
         "ALL ALTDATE ALTTIME BOTHRESH / BOQNAME CLUSDATE CLUSINFO CLUSNL CLUSQMGR / "
         "CLUSQT CLUSTER CLUSTIME CRDATE CRTIME / CURDEPTH DEFBIND DEFPRTY DEFPSIST DEFSOPT / "
         "DEFTYPE DESCR DISTL GET HARDENBO / INITQ IPPROCS MAXDEPTH MAXMSGL MSGDLVSQ / "
         "OPPROCS PROCESS PUT QDEPTHHI QDEPTHLO / QDPHIEV QDPLOEV QDPMAXEV QMID QSVCIEV / "
         "QSVCINT QTYPE RETINTVL SCOPE SHARE / TRIGDATA TRIGDPTH TRIGGER TRIGMPRI TRIGTYPE / "
         "TYPE USAGE");
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQClusterWrong)
keywords(out, "\n  DISPLAY QCLUSTER(%s)    [ CLUSTER(%s) ]",
         {w.fetched(kQueueFilter, 50), w.fetched(kClusterFilter, 50)},
         "ALL ALTDATE ALTTIME CLUSDATE CLUSQMGR / CLUSQT CLUSTIME DEFBIND DEFPRTY DEFPSIST / "
         "DESCR PUT QTYPE TYPE");
// Only CLUSTER can be given as a filter here, so the text writes its own head with two words
// instead of using the shared cluster line.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQModelWrong)
keywords(out, "\n  DISPLAY QMODEL(%s)", {w.fetched(kQueueFilter, 50)},
         "ALL ALTDATE ALTTIME BOTHRESH BOQNAME / CRDATE CRTIME DEFPRTY DEFPSIST DEFSOPT / "
         "DEFTYPE DESCR DISTL GET HARDENBO / INITQ MAXDEPTH MAXMSGL MSGDLVSQ PROCESS / "
         "PUT QDEPTHHI QDEPTHLO QDPHIEV QDPLOEV / QDPMAXEV QSVCIEV QSVCINT QTYPE RETINTVL / "
         "SHARE TRIGDATA TRIGDPTH TRIGGER TRIGMPRI / TRIGTYPE TYPE USAGE");
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQRemoteWrong)
keywords(out, (std::string("\n  DISPLAY QREMOTE(%s)") + kDisplayClusterLine).c_str(),
         {w.fetched(kQueueFilter, 50), w.fetched(kClusterFilter, 50),
          w.fetched(kNamelistFilter, 50)},
         "ALL ALTDATE ALTTIME CLUSDATE CLUSINFO / CLUSNL CLUSQMGR CLUSQT CLUSTER CLUSTIME / "
         "DEFBIND DEFPRTY DEFPSIST DESCR PUT / QMID QTYPE RNAME RQMNAME SCOPE / "
         "TARGQ TYPE XMITQ");
// The line breaks in this source do not matter for the output; "SCOPE / " ends one printed line
// and TARGQ starts the next.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQueueWrong)
keywords(out,
         (std::string("\n  DISPLAY QUEUE(%s)") + kDisplayClusterLine +
          "\n     [ TYPE( QALIAS | QCLUSTER | QLOCAL | QMODEL | QREMOTE ) ]")
             .c_str(),
         {w.fetched(kQueueFilter, 50), w.fetched(kClusterFilter, 50),
          w.fetched(kNamelistFilter, 50)},
         "ALL ALTDATE ALTTIME BOTHRESH / BOQNAME CLUSDATE CLUSINFO CLUSNL CLUSQMGR / "
         "CLUSQT CLUSTER CLUSTIME CRDATE CRTIME / CURDEPTH DEFBIND DEFPRTY DEFPSIST DEFSOPT / "
         "DEFTYPE DESCR DISTL GET HARDENBO / INITQ IPPROCS MAXDEPTH MAXMSGL MSGDLVSQ / "
         "OPPROCS PROCESS PUT QDEPTHHI QDEPTHLO / QDPHIEV QDPLOEV QDPMAXEV QMID QSVCIEV / "
         "QSVCINT QTYPE RETINTVL RNAME RQMNAME / SCOPE SHARE TARGQ TRIGDATA TRIGDPTH / "
         "TRIGGER TRIGMPRI TRIGTYPE TYPE USAGE / XMITQ");
// The TYPE line is added after the cluster line and has no "%s", so the number and order of the
// words are the same as for the single queue types.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayQMgrWrong)
keywords(out, "\n  DISPLAY QMGR    [ ALL      ] [ ALTDATE  ] [ ALTTIME  ] [ AUTHOREV ]", {},
         "CCSID CHAD CHADEV CHADEXIT CLWLDATA / CLWLEXIT CLWLWEN CMDLEVEL COMMANDQ CRDATE / "
         "CRTIME DEADQ DEFXMITQ DESCR DISTL / INHIBTEV LOCALEV MAXHANDS MAXMSGL MAXPRTY / "
         "MAXUMSGS PERFMEV PLATFORM QMID QMNAME / REMOTEEV REPOS REPOSNL STRSTPEV SYNCPT / "
         "TRIGINT");
// The first row of cells is part of the format, on the command's own line, because keywords always
// starts its list on a new line. Those four cells are filled to eight characters by hand to match
// the ones keywords builds. The word list is empty, as the command takes no name.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayClusQMgrWrong)
keywords(out, "\n  DISPLAY CLUSQMGR(%s)\n     [ CLUSTER(%s) ]     [ CHANNEL(%s) ]",
         {w.fetched(kClusQmgrFilter, 50), w.fetched(kClusterFilter, 50),
          w.fetched(kChannelFilter, 50)},
         "ALL ALTDATE ALTTIME BATCHINT BATCHSZ / CHANNEL CLUSDATE CLUSTIME CLUSTER CONNAME / "
         "CONVERT DEFTYPE DESCR DISCINT HBINT / LONGRTY LONGTMR MAXMSGL MCANAME MCATYPE / "
         "MCAUSER MODENAME MREXIT MRTMR MRRTY / MRDATA MSGDATA MSGEXIT NETPRTY NPMSPEED / "
         "PASSWORD PUTAUT QMID QMTYPE RCVDATA / RCVEXIT SCYDATA SCYEXIT SENDDATA SENDEXIT / "
         "SEQWRAP SHORTRTY SHORTTMR STATUS SUSPEND / TPNAME TRPTYPE USERID");
// The CHANNEL filter comes last in the format, so its word is third in the list although the
// DISPLAY CHANNEL text uses the same word first.
END_USAGE_TEXT

USAGE_TEXT(TypeDisplayChstatusWrong)
keywords(out,
         "\n  DISPLAY CHSTATUS(%s)\n     [ CURRENT | SAVED ] [ ALL ]\n     [ CONNAME(%s) ] [ "
         "XMITQ(%s) ]",
         {w.fetched(kChannelFilter, 50), w.fetched(kConnName, 50), w.fetched(kQueue, 20)},
         "CURLUWID CURMSGS CURSEQNO INDOUBT LSTLUWID / LSTSEQNO STATUS BATCHES BATCHSZ BUFSRCVD / "
         "BUFSSENT BYTSRCVD BYTSSENT CHSTADA CHSTATI / HBINT JOBNAME LONGRTS LSTMSGDA LSTMSGTI / "
         "MCASTAT MSGS NPMSPEED SHORTRTS STOPREQ");
// A buffer of 20 leaves room for 19 characters and the NUL, so the queue word after XMITQ can be
// cut shorter than the two words before it. CURRENT, SAVED and ALL are written into the head and
// are therefore missing from the keyword list.
END_USAGE_TEXT
