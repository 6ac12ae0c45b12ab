// The command lexer: one command text, read in place, becomes tokens for
// the grammar.
//
// Five lexical states decide what the same characters mean: the keyword
// state (verbs, objects and attribute keywords), the value state (inside
// the parentheses of a keyword that takes a value word), the name state
// (inside the parentheses of an object or of a keyword that takes a name),
// the number state, and the display state (everything after DISPLAY).  In
// every state the longest run that a pattern accepts is taken, a keyword
// winning over the one-character catch-all; a character that starts no
// pattern is one Invalid token, which no rule accepts.  Keywords are
// matched without regard to case and without regard to word ends: DESCRX
// is DESCR followed by an Invalid X.  The state moves only as the tables
// below say (a keyword's switch, a parenthesis), so the grammar never
// steers the lexer.  err_length counts every matched character, skipped
// separators included: the runner shows the text up to it.
#include <cstring>
#include <iterator>

#include "usc.h"

namespace usc {

namespace {

// Where a matched keyword sends the lexer. None leaves the state as it is. There is no entry for
// the name state because an opening parenthesis read in the keyword or display state leads there
// by itself.
enum class Switch : u8 { None, Value, Number, Display };

// One row of a keyword table: the spelling, and what yylex hands back or changes when it matches.
// Several spellings may share a token, as DEFINE's neighbours ALTER and ALT do.
struct Word {
  // Must be in capitals and not empty: only the input is folded before the comparison, and
  // longestWord looks at the first character on its own.
  const char* text;
  Tok tok;
  // Copied to Lexer::value with the token, to tell apart words that share one. REPLACE and
  // NOREPLACE are both ReplaceWord, with 1 and 0; for most rows the token says enough and this is
  // 0.
  i32 value;
  // Acted on only for matches in the keyword and display states. The value state ignores it, since
  // only a closing parenthesis leaves that state.
  Switch to;
};

// Length without the terminator, which must be present.
constexpr u32 lengthOf(const char* s) {
  u32 n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// ---------------------------------------------------------------------
// The object words, the same in the keyword, value and display states.
// ---------------------------------------------------------------------
constexpr Word kObjectWords[] = {
    {"QALIAS", Tok::QALIAS, 0, Switch::None},
    {"QA", Tok::QALIAS, 0, Switch::None},
    {"QLOCAL", Tok::QLOCAL, 0, Switch::None},
    {"QL", Tok::QLOCAL, 0, Switch::None},
    {"QMODEL", Tok::QMODEL, 0, Switch::None},
    {"QM", Tok::QMODEL, 0, Switch::None},
    {"QREMOTE", Tok::QREMOTE, 0, Switch::None},
    {"QR", Tok::QREMOTE, 0, Switch::None},
    {"QCLUSTER", Tok::QCLUSTER, 0, Switch::None},
    {"QC", Tok::QCLUSTER, 0, Switch::None},
};
// Catches a row lost or added by accident. The three counts further down add this size in, so a
// new object word changes all four numbers.
static_assert(std::size(kObjectWords) == 10);

// ---------------------------------------------------------------------
// The keyword state's words: 187 (the object words among them), and the
// three compound tokens below.
// ---------------------------------------------------------------------
constexpr Word kKeywordWords[] = {
    // No switch: their parenthesised values are lexed in the name state.
    {"DELETE", Tok::DELETE, 0, Switch::None},
    {"ALTER", Tok::ALTER, 0, Switch::None},
    {"ALT", Tok::ALTER, 0, Switch::None},
    {"END", Tok::END, 0, Switch::None},
    {"DEFINE", Tok::DEFINE, 0, Switch::None},
    {"DEF", Tok::DEF, 0, Switch::None},
    {"CLEAR", Tok::CLEAR, 0, Switch::None},
    {"PING", Tok::PING, 0, Switch::None},
    {"START", Tok::START, 0, Switch::None},
    {"STA", Tok::START, 0, Switch::None},
    {"RESET", Tok::RESET, 0, Switch::None},
    {"STOP", Tok::STOP, 0, Switch::None},
    {"RESOLVE", Tok::RESOLVE, 0, Switch::None},
    {"PURGE", Tok::PURGE, 1, Switch::None},
    {"NOPURGE", Tok::NOPURGE, 0, Switch::None},
    {"CHANNEL", Tok::CHANNEL, 0, Switch::None},
    {"CHL", Tok::CHANNEL, 0, Switch::None},
    {"XMITQ", Tok::XMITQ, 0, Switch::None},
    {"PROCESS", Tok::PROCESS, 0, Switch::None},
    {"PRO", Tok::PROCESS, 0, Switch::None},
    {"NAMELIST", Tok::NAMELIST, 0, Switch::None},
    {"NL", Tok::NAMELIST, 0, Switch::None},
    {"LIKE", Tok::LIKE, 0, Switch::None},
    {"REPLACE", Tok::ReplaceWord, 1, Switch::None},
    {"NOREPLACE", Tok::ReplaceWord, 0, Switch::None},
    {"DESCR", Tok::DESCR, 0, Switch::None},
    {"APPLICID", Tok::APPLICID, 0, Switch::None},
    {"USERDATA", Tok::USERDATA, 0, Switch::None},
    {"ENVRDATA", Tok::ENVRDATA, 0, Switch::None},
    {"TRIGGER", Tok::TRIGGER, 0, Switch::None},
    {"NOTRIGGER", Tok::NOTRIGGER, 0, Switch::None},
    {"SHARE", Tok::SHARE, 0, Switch::None},
    {"NOSHARE", Tok::NOSHARE, 0, Switch::None},
    {"HARDENBO", Tok::HARDENBO, 0, Switch::None},
    {"NOHARDENBO", Tok::NOHARDENBO, 0, Switch::None},
    {"TRIGDATA", Tok::TRIGDATA, 0, Switch::None},
    {"INITQ", Tok::INITQ, 0, Switch::None},
    {"BOQNAME", Tok::BOQNAME, 0, Switch::None},
    {"TARGQ", Tok::TARGQ, 0, Switch::None},
    {"FORCE", Tok::FORCE, 0, Switch::None},
    {"QMGR", Tok::QMGR, 0, Switch::None},
    {"DEADQ", Tok::DEADQ, 0, Switch::None},
    {"DEFXMITQ", Tok::DEFXMITQ, 0, Switch::None},
    {"RNAME", Tok::RNAME, 0, Switch::None},
    {"RQMNAME", Tok::RQMNAME, 0, Switch::None},
    {"CONNAME", Tok::CONNAME, 0, Switch::None},
    {"SCYEXIT", Tok::SCYEXIT, 0, Switch::None},
    {"MSGEXIT", Tok::MSGEXIT, 0, Switch::None},
    {"SENDEXIT", Tok::SENDEXIT, 0, Switch::None},
    {"RCVEXIT", Tok::RCVEXIT, 0, Switch::None},
    {"SCYDATA", Tok::SCYDATA, 0, Switch::None},
    {"MSGDATA", Tok::MSGDATA, 0, Switch::None},
    {"SENDDATA", Tok::SENDDATA, 0, Switch::None},
    {"RCVDATA", Tok::RCVDATA, 0, Switch::None},
    {"MCANAME", Tok::MCANAME, 0, Switch::None},
    {"MODENAME", Tok::MODENAME, 0, Switch::None},
    {"TPNAME", Tok::TPNAME, 0, Switch::None},
    {"CHINIT", Tok::CHINIT, 0, Switch::None},
    {"CHI", Tok::CHINIT, 0, Switch::None},
    {"LISTENER", Tok::LISTENER, 0, Switch::None},
    {"LSTR", Tok::LISTENER, 0, Switch::None},
    {"ALL", Tok::ALL, 0, Switch::None},
    {"PLATFORM", Tok::PLATFORM, 0, Switch::None},
    {"CMDLEVEL", Tok::CMDLEVEL, 0, Switch::None},
    {"MAXPRTY", Tok::MAXPRTY, 0, Switch::None},
    {"COMMANDQ", Tok::COMMANDQ, 0, Switch::None},
    {"SYNCPT", Tok::SYNCPT, 0, Switch::None},
    {"QMNAME", Tok::QMNAME, 0, Switch::None},
    {"QUEUE", Tok::QUEUE, 0, Switch::None},
    {"Q", Tok::QUEUE, 0, Switch::None},
    {"OPPROCS", Tok::OPPROCS, 0, Switch::None},
    {"IPPROCS", Tok::IPPROCS, 0, Switch::None},
    {"CURDEPTH", Tok::CURDEPTH, 0, Switch::None},
    {"CRDATE", Tok::CRDATE, 0, Switch::None},
    {"CRTIME", Tok::CRTIME, 0, Switch::None},
    {"STGCLASS", Tok::STGCLASS, 0, Switch::None},
    {"CLUSTER", Tok::CLUSTER, 0, Switch::None},
    {"CLUSNL", Tok::CLUSNL, 0, Switch::None},
    {"USERID", Tok::USERID, 0, Switch::None},
    {"PASSWORD", Tok::PASSWORD, 0, Switch::None},
    {"MCAUSER", Tok::MCAUSER, 0, Switch::None},
    {"MREXIT", Tok::MREXIT, 0, Switch::None},
    {"MRDATA", Tok::MRDATA, 0, Switch::None},
    {"CHADEXIT", Tok::CHADEXIT, 0, Switch::None},
    {"CLWLEXIT", Tok::CLWLEXIT, 0, Switch::None},
    {"CLWLDATA", Tok::CLWLDATA, 0, Switch::None},
    {"REPOS", Tok::REPOS, 0, Switch::None},
    {"REPOSNL", Tok::REPOSNL, 0, Switch::None},
    {"SUSPEND", Tok::SUSPEND, 0, Switch::None},
    {"SUSPND", Tok::SUSPEND, 0, Switch::None},
    {"RESUME", Tok::RESUME, 0, Switch::None},
    {"NAMES", Tok::NAMES, 0, Switch::None},
    {"NAMCOUNT", Tok::NAMCOUNT, 0, Switch::None},
    {"REFRESH", Tok::REFRESH, 0, Switch::None},
    {"REF", Tok::REFRESH, 0, Switch::None},
    {"SECURITY", Tok::SECURITY, 0, Switch::None},
    {"CPYVKMNL", Tok::CPYVKMNL, 0, Switch::None},
    {"FROMNL", Tok::FROMNL, 0, Switch::None},
    {"TONL", Tok::TONL, 0, Switch::None},
    {"DEFPRCLIKE", Tok::DEFPRCLIKE, 0, Switch::None},
    {"DEFCHLLIKE", Tok::DEFCHLLIKE, 0, Switch::None},
    {"DEFQLIKE", Tok::DEFQLIKE, 0, Switch::None},
    {"DEFNLLIKE", Tok::DEFNLLIKE, 0, Switch::None},
    {"FROMPRC", Tok::FROMPRC, 0, Switch::None},
    {"TOPRC", Tok::TOPRC, 0, Switch::None},
    {"FROMQ", Tok::FROMQ, 0, Switch::None},
    {"TOQ", Tok::TOQ, 0, Switch::None},
    {"FROMCHL", Tok::FROMCHL, 0, Switch::None},
    {"TOCHL", Tok::TOCHL, 0, Switch::None},
    {"CHLNAME", Tok::CHLNAME, 0, Switch::None},
    {"QNAME", Tok::QNAME, 0, Switch::None},
    // Into the display state.
    {"DISPLAY", Tok::DISPLAY, 0, Switch::Display},
    {"DIS", Tok::DISPLAY, 0, Switch::Display},
    // Into the value state.
    {"APPLTYPE", Tok::APPLTYPE, 0, Switch::Value},
    {"DEFTYPE", Tok::DEFTYPE, 0, Switch::Value},
    {"DEFPSIST", Tok::DEFPSIST, 0, Switch::Value},
    {"GET", Tok::GET, 0, Switch::Value},
    {"PUT", Tok::PUT, 0, Switch::Value},
    {"DEFSOPT", Tok::DEFSOPT, 0, Switch::Value},
    {"MSGDLVSQ", Tok::MSGDLVSQ, 0, Switch::Value},
    {"TRIGTYPE", Tok::TRIGTYPE, 0, Switch::Value},
    {"USAGE", Tok::USAGE, 0, Switch::Value},
    {"CHLTYPE", Tok::CHLTYPE, 0, Switch::Value},
    {"TRPTYPE", Tok::TRPTYPE, 0, Switch::Value},
    {"PUTAUT", Tok::PUTAUT, 0, Switch::Value},
    {"CONVERT", Tok::CONVERT, 0, Switch::Value},
    {"MODE", Tok::MODE, 0, Switch::Value},
    {"TYPE", Tok::TYPE, 0, Switch::Value},
    {"ACTION", Tok::ACTION, 0, Switch::Value},
    {"QDPMAXEV", Tok::QDPMAXEV, 0, Switch::Value},
    {"QDPHIEV", Tok::QDPHIEV, 0, Switch::Value},
    {"QDPLOEV", Tok::QDPLOEV, 0, Switch::Value},
    {"QSVCIEV", Tok::QSVCIEV, 0, Switch::Value},
    {"SCOPE", Tok::SCOPE, 0, Switch::Value},
    {"AUTHOREV", Tok::AUTHOREV, 0, Switch::Value},
    {"INHIBTEV", Tok::INHIBTEV, 0, Switch::Value},
    {"LOCALEV", Tok::LOCALEV, 0, Switch::Value},
    {"REMOTEEV", Tok::REMOTEEV, 0, Switch::Value},
    {"STRSTPEV", Tok::STRSTPEV, 0, Switch::Value},
    {"PERFMEV", Tok::PERFMEV, 0, Switch::Value},
    {"DEFBIND", Tok::DEFBIND, 0, Switch::Value},
    {"CHLTABLE", Tok::CHLTABLE, 0, Switch::Value},
    {"MCATYPE", Tok::MCATYPE, 0, Switch::Value},
    {"DISTL", Tok::DISTL, 0, Switch::Value},
    {"NPMSPEED", Tok::NPMSPEED, 0, Switch::Value},
    {"CHAD", Tok::CHAD, 0, Switch::Value},
    {"CHADEV", Tok::CHADEV, 0, Switch::Value},
    {"QTYPE", Tok::QTYPE, 0, Switch::Value},
    // Into the number state.
    {"DEFPRTY", Tok::DEFPRTY, 0, Switch::Number},
    {"TRIGDPTH", Tok::TRIGDPTH, 0, Switch::Number},
    {"TRIGMPRI", Tok::TRIGMPRI, 0, Switch::Number},
    {"RETINTVL", Tok::RETINTVL, 0, Switch::Number},
    {"MAXDEPTH", Tok::MAXDEPTH, 0, Switch::Number},
    {"MAXMSGL", Tok::MAXMSGL, 0, Switch::Number},
    {"BOTHRESH", Tok::BOTHRESH, 0, Switch::Number},
    {"TRIGINT", Tok::TRIGINT, 0, Switch::Number},
    {"MAXHANDS", Tok::MAXHANDS, 0, Switch::Number},
    {"MAXUMSGS", Tok::MAXUMSGS, 0, Switch::Number},
    {"BATCHSZ", Tok::BATCHSZ, 0, Switch::Number},
    {"SEQWRAP", Tok::SEQWRAP, 0, Switch::Number},
    {"DISCINT", Tok::DISCINT, 0, Switch::Number},
    {"SHORTRTY", Tok::SHORTRTY, 0, Switch::Number},
    {"SHORTTMR", Tok::SHORTTMR, 0, Switch::Number},
    {"LONGRTY", Tok::LONGRTY, 0, Switch::Number},
    {"LONGTMR", Tok::LONGTMR, 0, Switch::Number},
    {"DATALEN", Tok::DATALEN, 0, Switch::Number},
    {"SEQNUM", Tok::SEQNUM, 0, Switch::Number},
    {"CCSID", Tok::CCSID, 0, Switch::Number},
    {"QDEPTHHI", Tok::QDEPTHHI, 0, Switch::Number},
    {"QDEPTHLO", Tok::QDEPTHLO, 0, Switch::Number},
    {"QSVCINT", Tok::QSVCINT, 0, Switch::Number},
    {"NETPRTY", Tok::NETPRTY, 0, Switch::Number},
    {"MRTMR", Tok::MRTMR, 0, Switch::Number},
    {"MRRTY", Tok::MRRTY, 0, Switch::Number},
    {"HBINT", Tok::HBINT, 0, Switch::Number},
    {"BATCHINT", Tok::BATCHINT, 0, Switch::Number},
    {"CLWLLEN", Tok::CLWLLEN, 0, Switch::Number},
};
// 177 rows of its own and the 10 object words. The compounds are held in a separate table and are
// not counted here.
static_assert(std::size(kKeywordWords) + std::size(kObjectWords) == 187);

// ---------------------------------------------------------------------
// The value state's words: 73 (the object words among them), and three
// that are whole Invalid tokens.
// ---------------------------------------------------------------------
constexpr Word kValueWords[] = {
    {"ALS", Tok::ALS, 0, Switch::None},
    {"LCL", Tok::LCL, 0, Switch::None},
    {"MDL", Tok::MDL, 0, Switch::None},
    {"RMT", Tok::RMT, 0, Switch::None},
    {"CMT", Tok::COMMIT, 0, Switch::None},
    {"BCK", Tok::BACKOUT, 0, Switch::None},
    {"CNTRLD", Tok::CNTRLD, 0, Switch::None},
    {"IMMED", Tok::IMMED, 0, Switch::None},
    {"TXPK", Tok::ApplTypeWord, 1, Switch::None},
    {"DWX", Tok::ApplTypeWord, 4, Switch::None},
    {"DOS", Tok::ApplTypeWord, 5, Switch::None},
    {"WINDOWS", Tok::ApplTypeWord, 9, Switch::None},
    {"KWO", Tok::ApplTypeWord, 6, Switch::None},
    {"UNIX", Tok::ApplTypeWord, 6, Switch::None},
    {"ZRLOS", Tok::ApplTypeWord, 8, Switch::None},
    {"WINDOWSNT", Tok::ApplTypeWord, 11, Switch::None},
    {"TALLOWAGENT", Tok::ApplTypeWord, 22, Switch::None},
    {"DEF", Tok::DEF, 0, Switch::None},
    {"ENABLED", Tok::ENABLED, 0, Switch::None},
    {"DISABLED", Tok::DISABLED, 0, Switch::None},
    {"NO", Tok::NO, 0, Switch::None},
    {"YES", Tok::YES, 0, Switch::None},
    {"PRIORITY", Tok::MsgDlvSqWord, 0, Switch::None},
    {"FIFO", Tok::MsgDlvSqWord, 1, Switch::None},
    {"TEMPDYN", Tok::DefTypeWord, 3, Switch::None},
    {"PERMDYN", Tok::DefTypeWord, 2, Switch::None},
    {"NONE", Tok::NONE, 0, Switch::None},
    {"DEPTH", Tok::TrigTypeWord, 3, Switch::None},
    {"EVERY", Tok::TrigTypeWord, 2, Switch::None},
    {"FIRST", Tok::TrigTypeWord, 1, Switch::None},
    {"SDR", Tok::SDR, 0, Switch::None},
    {"SVR", Tok::SVR, 0, Switch::None},
    {"RCVR", Tok::RCVR, 0, Switch::None},
    {"RQSTR", Tok::RQSTR, 0, Switch::None},
    {"CLNTCONN", Tok::CLNTCONN, 0, Switch::None},
    {"SVRCONN", Tok::SVRCONN, 0, Switch::None},
    {"CLUSRCVR", Tok::CLUSRCVR, 0, Switch::None},
    {"CLUSSDR", Tok::CLUSSDR, 0, Switch::None},
    {"ALL", Tok::ALL, 0, Switch::None},
    {"EXCL", Tok::DefSOptWord, 4, Switch::None},
    {"SHARED", Tok::DefSOptWord, 2, Switch::None},
    {"NORMAL", Tok::NORMAL, 0, Switch::None},
    {"CTX", Tok::CTX, 0, Switch::None},
    {"LU62", Tok::TrpTypeWord, 1, Switch::None},
    {"TCP", Tok::TrpTypeWord, 2, Switch::None},
    {"XMITQ", Tok::XMITQ, 0, Switch::None},
    {"FORCE", Tok::FORCE, 0, Switch::None},
    {"QUIESCE", Tok::QUIESCE, 0, Switch::None},
    {"COMMIT", Tok::COMMIT, 0, Switch::None},
    {"BACKOUT", Tok::BACKOUT, 0, Switch::None},
    {"FORCEREMOVE", Tok::FORCEREMOVE, 0, Switch::None},
    {"OK", Tok::OK, 0, Switch::None},
    {"HIGH", Tok::HIGH, 0, Switch::None},
    {"QMGR", Tok::QMGR, 0, Switch::None},
    {"CELL", Tok::CELL, 0, Switch::None},
    {"QMGRTBL", Tok::QMGRTBL, 0, Switch::None},
    {"CLNTTBL", Tok::CLNTTBL, 0, Switch::None},
    {"PROCESS", Tok::PROCESS, 0, Switch::None},
    {"FAST", Tok::FAST, 0, Switch::None},
    {"PUT", Tok::PUT, 0, Switch::None},
    {"OPEN", Tok::OPEN, 0, Switch::None},
    {"NOTFIXED", Tok::NOTFIXED, 0, Switch::None},
    {"THREAD", Tok::THREAD, 0, Switch::None},
    // Transports this system does not have: whole words, but Invalid.
    {"NETBIOS", Tok::Invalid, 0, Switch::None},
    {"SPX", Tok::Invalid, 0, Switch::None},
    {"UDP", Tok::Invalid, 0, Switch::None},
};
// 66 rows of its own and the 10 object words make 76: the 73 real words and the three Invalid
// ones.
static_assert(std::size(kValueWords) + std::size(kObjectWords) == 73 + 3);

// ---------------------------------------------------------------------
// The display state's words: 171 (the object words among them), CHLTABLE
// and the compound tokens below.
// ---------------------------------------------------------------------
constexpr Word kDisplayWords[] = {
    {"CHANNEL", Tok::CHANNEL, 0, Switch::None},
    {"CHL", Tok::CHANNEL, 0, Switch::None},
    {"QMGR", Tok::QMGR, 0, Switch::None},
    {"PROCESS", Tok::PROCESS, 0, Switch::None},
    {"PRO", Tok::PROCESS, 0, Switch::None},
    {"NAMELIST", Tok::NAMELIST, 0, Switch::None},
    {"NL", Tok::NAMELIST, 0, Switch::None},
    {"QUEUE", Tok::QUEUE, 0, Switch::None},
    {"Q", Tok::QUEUE, 0, Switch::None},
    {"QTYPE", Tok::TYPE, 0, Switch::None},
    {"TYPE", Tok::TYPE, 0, Switch::None},
    {"CHLTYPE", Tok::TYPE, 0, Switch::None},
    {"CHSTATUS", Tok::CHSTATUS, 0, Switch::None},
    {"CHS", Tok::CHSTATUS, 0, Switch::None},
    {"ALL", Tok::ALL, 0, Switch::None},
    {"DESCR", Tok::DESCR, 0, Switch::None},
    {"APPLTYPE", Tok::APPLTYPE, 0, Switch::None},
    {"APPLICID", Tok::APPLICID, 0, Switch::None},
    {"USERDATA", Tok::USERDATA, 0, Switch::None},
    {"ENVRDATA", Tok::ENVRDATA, 0, Switch::None},
    {"DEFPRTY", Tok::DEFPRTY, 0, Switch::None},
    {"DEFPSIST", Tok::DEFPSIST, 0, Switch::None},
    {"TRIGGER", Tok::TRIGGER, 0, Switch::None},
    {"SHARE", Tok::SHARE, 0, Switch::None},
    {"GET", Tok::GET, 0, Switch::None},
    {"PUT", Tok::PUT, 0, Switch::None},
    {"DEFSOPT", Tok::DEFSOPT, 0, Switch::None},
    {"MSGDLVSQ", Tok::MSGDLVSQ, 0, Switch::None},
    {"HARDENBO", Tok::HARDENBO, 0, Switch::None},
    {"TRIGTYPE", Tok::TRIGTYPE, 0, Switch::None},
    {"TRIGDPTH", Tok::TRIGDPTH, 0, Switch::None},
    {"TRIGMPRI", Tok::TRIGMPRI, 0, Switch::None},
    {"TRIGDATA", Tok::TRIGDATA, 0, Switch::None},
    {"INITQ", Tok::INITQ, 0, Switch::None},
    {"RETINTVL", Tok::RETINTVL, 0, Switch::None},
    {"MAXDEPTH", Tok::MAXDEPTH, 0, Switch::None},
    {"MAXMSGL", Tok::MAXMSGL, 0, Switch::None},
    {"BOTHRESH", Tok::BOTHRESH, 0, Switch::None},
    {"BOQNAME", Tok::BOQNAME, 0, Switch::None},
    {"USAGE", Tok::USAGE, 0, Switch::None},
    {"TARGQ", Tok::TARGQ, 0, Switch::None},
    {"TRIGINT", Tok::TRIGINT, 0, Switch::None},
    {"DEADQ", Tok::DEADQ, 0, Switch::None},
    {"DEFXMITQ", Tok::DEFXMITQ, 0, Switch::None},
    {"MAXHANDS", Tok::MAXHANDS, 0, Switch::None},
    {"MAXUMSGS", Tok::MAXUMSGS, 0, Switch::None},
    {"RNAME", Tok::RNAME, 0, Switch::None},
    {"RQMNAME", Tok::RQMNAME, 0, Switch::None},
    {"TRPTYPE", Tok::TRPTYPE, 0, Switch::None},
    {"CONNAME", Tok::CONNAME, 0, Switch::None},
    {"BATCHSZ", Tok::BATCHSZ, 0, Switch::None},
    {"SCYEXIT", Tok::SCYEXIT, 0, Switch::None},
    {"MSGEXIT", Tok::MSGEXIT, 0, Switch::None},
    {"SENDEXIT", Tok::SENDEXIT, 0, Switch::None},
    {"RCVEXIT", Tok::RCVEXIT, 0, Switch::None},
    {"SEQWRAP", Tok::SEQWRAP, 0, Switch::None},
    {"SCYDATA", Tok::SCYDATA, 0, Switch::None},
    {"MSGDATA", Tok::MSGDATA, 0, Switch::None},
    {"SENDDATA", Tok::SENDDATA, 0, Switch::None},
    {"RCVDATA", Tok::RCVDATA, 0, Switch::None},
    {"MCANAME", Tok::MCANAME, 0, Switch::None},
    {"DISCINT", Tok::DISCINT, 0, Switch::None},
    {"SHORTRTY", Tok::SHORTRTY, 0, Switch::None},
    {"SHORTTMR", Tok::SHORTTMR, 0, Switch::None},
    {"LONGRTY", Tok::LONGRTY, 0, Switch::None},
    {"LONGTMR", Tok::LONGTMR, 0, Switch::None},
    {"PUTAUT", Tok::PUTAUT, 0, Switch::None},
    {"TPNAME", Tok::TPNAME, 0, Switch::None},
    {"CONVERT", Tok::CONVERT, 0, Switch::None},
    {"PLATFORM", Tok::PLATFORM, 0, Switch::None},
    {"CMDLEVEL", Tok::CMDLEVEL, 0, Switch::None},
    {"CCSID", Tok::CCSID, 0, Switch::None},
    {"MAXPRTY", Tok::MAXPRTY, 0, Switch::None},
    {"COMMANDQ", Tok::COMMANDQ, 0, Switch::None},
    {"SYNCPT", Tok::SYNCPT, 0, Switch::None},
    {"QMNAME", Tok::QMNAME, 0, Switch::None},
    {"OPPROCS", Tok::OPPROCS, 0, Switch::None},
    {"IPPROCS", Tok::IPPROCS, 0, Switch::None},
    {"CURDEPTH", Tok::CURDEPTH, 0, Switch::None},
    {"CRDATE", Tok::CRDATE, 0, Switch::None},
    {"CRTIME", Tok::CRTIME, 0, Switch::None},
    {"ALTDATE", Tok::ALTDATE, 0, Switch::None},
    {"ALTTIME", Tok::ALTTIME, 0, Switch::None},
    {"CLUSDATE", Tok::CLUSDATE, 0, Switch::None},
    {"CLUSTIME", Tok::CLUSTIME, 0, Switch::None},
    {"DEFTYPE", Tok::DEFTYPE, 0, Switch::None},
    {"XMITQ", Tok::XMITQ, 0, Switch::None},
    {"STGCLASS", Tok::STGCLASS, 0, Switch::None},
    {"SCOPE", Tok::SCOPE, 0, Switch::None},
    {"CLUSTER", Tok::CLUSTER, 0, Switch::None},
    {"CLUSNL", Tok::CLUSNL, 0, Switch::None},
    {"NETPRTY", Tok::NETPRTY, 0, Switch::None},
    {"QDEPTHHI", Tok::QDEPTHHI, 0, Switch::None},
    {"QDEPTHLO", Tok::QDEPTHLO, 0, Switch::None},
    {"QDPMAXEV", Tok::QDPMAXEV, 0, Switch::None},
    {"QDPHIEV", Tok::QDPHIEV, 0, Switch::None},
    {"QDPLOEV", Tok::QDPLOEV, 0, Switch::None},
    {"QSVCINT", Tok::QSVCINT, 0, Switch::None},
    {"QSVCIEV", Tok::QSVCIEV, 0, Switch::None},
    {"AUTHOREV", Tok::AUTHOREV, 0, Switch::None},
    {"INHIBTEV", Tok::INHIBTEV, 0, Switch::None},
    {"LOCALEV", Tok::LOCALEV, 0, Switch::None},
    {"REMOTEEV", Tok::REMOTEEV, 0, Switch::None},
    {"STRSTPEV", Tok::STRSTPEV, 0, Switch::None},
    {"PERFMEV", Tok::PERFMEV, 0, Switch::None},
    {"CURRENT", Tok::CURRENT, 0, Switch::None},
    {"SAVED", Tok::SAVED, 0, Switch::None},
    {"STATUS", Tok::STATUS, 0, Switch::None},
    {"SUSPEND", Tok::SUSPEND, 0, Switch::None},
    {"SUSPND", Tok::SUSPEND, 0, Switch::None},
    {"INDOUBT", Tok::INDOUBT, 0, Switch::None},
    {"LSTSEQNO", Tok::LSTSEQNO, 0, Switch::None},
    {"LSTLUWID", Tok::LSTLUWID, 0, Switch::None},
    {"CURMSGS", Tok::CURMSGS, 0, Switch::None},
    {"CURSEQNO", Tok::CURSEQNO, 0, Switch::None},
    {"CURLUWID", Tok::CURLUWID, 0, Switch::None},
    {"LSTMSGTI", Tok::LSTMSGTI, 0, Switch::None},
    {"LSTMSGDA", Tok::LSTMSGDA, 0, Switch::None},
    {"MSGS", Tok::MSGS, 0, Switch::None},
    {"BYTSSENT", Tok::BYTSSENT, 0, Switch::None},
    {"BYTSRCVD", Tok::BYTSRCVD, 0, Switch::None},
    {"BATCHES", Tok::BATCHES, 0, Switch::None},
    {"CHSTATI", Tok::CHSTATI, 0, Switch::None},
    {"CHSTADA", Tok::CHSTADA, 0, Switch::None},
    {"BUFSSENT", Tok::BUFSSENT, 0, Switch::None},
    {"BUFSRCVD", Tok::BUFSRCVD, 0, Switch::None},
    {"LONGRTS", Tok::LONGRTS, 0, Switch::None},
    {"SHORTRTS", Tok::SHORTRTS, 0, Switch::None},
    {"JOBNAME", Tok::JOBNAME, 0, Switch::None},
    {"MCASTAT", Tok::MCASTAT, 0, Switch::None},
    {"STOPREQ", Tok::STOPREQ, 0, Switch::None},
    {"MCATYPE", Tok::MCATYPE, 0, Switch::None},
    {"USERID", Tok::USERID, 0, Switch::None},
    {"PASSWORD", Tok::PASSWORD, 0, Switch::None},
    {"MCAUSER", Tok::MCAUSER, 0, Switch::None},
    {"MREXIT", Tok::MREXIT, 0, Switch::None},
    {"MRTMR", Tok::MRTMR, 0, Switch::None},
    {"MRRTY", Tok::MRRTY, 0, Switch::None},
    {"MRDATA", Tok::MRDATA, 0, Switch::None},
    {"HBINT", Tok::HBINT, 0, Switch::None},
    {"NPMSPEED", Tok::NPMSPEED, 0, Switch::None},
    {"BATCHINT", Tok::BATCHINT, 0, Switch::None},
    {"CHADEXIT", Tok::CHADEXIT, 0, Switch::None},
    {"CHADEV", Tok::CHADEV, 0, Switch::None},
    {"CHAD", Tok::CHAD, 0, Switch::None},
    {"CLWLEXIT", Tok::CLWLEXIT, 0, Switch::None},
    {"CLWLDATA", Tok::CLWLDATA, 0, Switch::None},
    {"CLWLLEN", Tok::CLWLLEN, 0, Switch::None},
    {"REPOS", Tok::REPOS, 0, Switch::None},
    {"REPOSNL", Tok::REPOSNL, 0, Switch::None},
    {"DISTL", Tok::DISTL, 0, Switch::None},
    {"CLUSQMGR", Tok::CLUSQMGR, 0, Switch::None},
    {"CLUSINFO", Tok::CLUSINFO, 0, Switch::None},
    {"CLUSQT", Tok::CLUSQT, 0, Switch::None},
    {"QMTYPE", Tok::QMTYPE, 0, Switch::None},
    {"QMID", Tok::QMID, 0, Switch::None},
    {"CLUSSTAT", Tok::CLUSSTAT, 0, Switch::None},
    {"QMGRSTAT", Tok::QMGRSTAT, 0, Switch::None},
    {"NAMCOUNT", Tok::NAMCOUNT, 0, Switch::None},
    {"NAMES", Tok::NAMES, 0, Switch::None},
    {"DEFBIND", Tok::DEFBIND, 0, Switch::None},
    // Into the value state, returning to the display state.
    {"CHLTABLE", Tok::CHLTABLE, 0, Switch::Value},
};
// 162 rows of its own and the 10 object words make 172, the extra one being CHLTABLE, the only
// display word that switches state.
static_assert(std::size(kDisplayWords) + std::size(kObjectWords) == 171 + 1);

// Whether a table holds none of the object words.
template <size_t N>
constexpr bool holdsNoObjectWord(const Word (&words)[N]) {
  // Compares every pair of spellings. It is constexpr so that the static_assert below can stop the
  // build when a clash is added.
  for (const Word& w : words) {
    for (const Word& o : kObjectWords) {
      // The walk stops at the first difference or at the end of w. It cannot pass the end of o,
      // because a step needs both characters to be equal and not the terminator.
      u32 i = 0;
      while (w.text[i] != '\0' && w.text[i] == o.text[i]) ++i;
      // Equal characters at the stop mean both words ended together, so they are the same word. A
      // mere prefix does not count: QMGR against QM stops at index 2 with G against the
      // terminator.
      if (w.text[i] == o.text[i]) return false;
    }
  }
  return true;
}
// longestStateWord depends on this. With a word in both places, the state's own row would win a
// tie and the object row would never be returned.
static_assert(holdsNoObjectWord(kKeywordWords) && holdsNoObjectWord(kValueWords) &&
              holdsNoObjectWord(kDisplayWords));

// A word, any separators and an opening parenthesis, as one token.
struct Compound {
  // In capitals, like Word::text. Each of these words also has a plain row in its state's table,
  // which is what matches when no parenthesis follows.
  const char* word;
  Tok tok;
  LexState to;  // the state after it
};

// These words are complete without a value, so their plain rows do not switch state. With a
// parenthesis they need the value state: were REPLACE (YES) read as a word and then a parenthesis,
// the parenthesis would open the name state and YES would come out as a Name.
constexpr Compound kKeywordCompounds[] = {
    {"REPLACE", Tok::ReplaceParen, LexState::Value},
    {"FORCE", Tok::ForceParen, LexState::Value},
    {"SHARE", Tok::ShareParen, LexState::Value},
};

// In the display state a plain opening parenthesis leads to the name state, so the type words need
// a compound to have their values read as value words. The channel and cluster words go to the
// name state either way, but as a token of their own the grammar can tell the form with a value
// from the bare attribute.
constexpr Compound kDisplayCompounds[] = {
    {"CHANNEL", Tok::ChannelParen, LexState::Name}, {"CHL", Tok::ChannelParen, LexState::Name},
    {"CLUSTER", Tok::ClusterParen, LexState::Name}, {"CLUSNL", Tok::ClusnlParen, LexState::Name},
    {"QTYPE", Tok::TypeParen, LexState::Value},     {"TYPE", Tok::TypeParen, LexState::Value},
    {"CHLTYPE", Tok::TypeParen, LexState::Value},
};

// One string per entry of USC_TOKENS, in list order. tokenName indexes it by the enumerator's
// number, so this order and that of Tok must agree.
constexpr const char* kTokenNames[] = {
#define USC_TOKEN_NAME(name) #name,
    USC_TOKENS(USC_TOKEN_NAME)
#undef USC_TOKEN_NAME
};

// ---------------------------------------------------------------------
// Character classes.
// ---------------------------------------------------------------------
constexpr bool isSeparator(char c) {
  // The comma counts as blank space, so A,B and A B are split alike. Other control characters, a
  // form feed for instance, are not separators and come out as Invalid.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}
// Plain range tests are used in these helpers, so the result does not depend on the locale and a
// char with a negative value is simply not matched.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only; an accented letter belongs to no class and can stand only inside a quoted
// token.
constexpr bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Letters, digits and % + . / _; the hyphen is not one.
constexpr bool isNameChar(char c) {
  // Since the hyphen is left out, a name with one has to be quoted: in the name state an unquoted
  // A-B gives Name, Invalid, Name.
  return isLetter(c) || isDigit(c) || c == '%' || c == '+' || c == '.' || c == '/' || c == '_';
}
// Lower and upper case letters lie 32 apart in ASCII. Everything but a to z is returned unchanged,
// so digits and punctuation can be passed through it freely.
constexpr char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Does the word (in capitals) stand at s, in any case?
bool wordAt(const char* s, size_t left, const char* word, u32 length) {
  // Tested before any character is read, so a word cut off by the end of the text does not match
  // and the text needs no terminator.
  if (length > left) return false;
  for (u32 i = 0; i < length; ++i) {
    // Only the input side is folded; a table word with a small letter in it could never match.
    if (folded(s[i]) != word[i]) return false;
  }
  // What follows the word is not looked at, which is why no word end is needed.
  return true;
}

// The length of the run of separators at s, 0 when there is none. It never looks past left
// characters, so s may already be at the end of the text.
size_t separatorsAt(const char* s, size_t left) {
  size_t n = 0;
  while (n < left && isSeparator(s[n])) ++n;
  return n;
}

// The longest word of a table at s; 0 when none stands there.
template <size_t N>
u32 longestWord(const Word (&words)[N], const char* s, size_t left, const Word** found) {
  // On a result of 0 the caller's pointer is left untouched, so it may be used only when the
  // length is not 0.
  u32 best = 0;
  // Reads a character without a test, so at least one must be left; yylex has dealt with the end
  // of the text before it gets here.
  const char first = folded(*s);
  for (const Word& w : words) {
    // A cheap way out for most rows, before the length is measured and the whole word compared.
    if (w.text[0] != first) continue;
    const u32 length = lengthOf(w.text);
    // The order of the rows does not matter, as only a longer match replaces the last one. At
    // DEFINE both DEF (3) and DEFINE (6) match, and 6 stays. Two different words of one length
    // cannot both stand at the same place.
    if (length > best && wordAt(s, left, w.text, length)) {
      best = length;
      *found = &w;
    }
  }
  // Still 0 when no row matched.
  return best;
}

// The longest word at s of a state's own words and the object words.  No
// object word is also one of a state's own (holdsNoObjectWord), so which
// table is looked at first does not matter.
template <size_t N>
u32 longestStateWord(const Word (&words)[N], const char* s, size_t left, const Word** found) {
  // Fills found when one of the state's own words matches; the object words then have to beat that
  // length.
  u32 best = longestWord(words, s, left, found);
  // A pointer of its own, so that a shorter object match does not overwrite the better one already
  // found.
  const Word* object = nullptr;
  // Either side can win. At QMGR in the display state the own word has 4 characters and the object
  // word QM only 2, so QMGR stays; at QLOCAL the own word is Q with 1 and the object word wins
  // with 6.
  if (const u32 n = longestWord(kObjectWords, s, left, &object); n > best) {
    best = n;
    *found = object;
  }
  return best;
}

// The longest compound token at s (word, separators, opening parenthesis).
template <size_t N>
u32 longestCompound(const Compound (&compounds)[N], const char* s, size_t left,
                    const Compound** found) {
  // Works like longestWord, but the length returned covers the separators and the parenthesis too.
  u32 best = 0;
  for (const Compound& c : compounds) {
    const u32 length = lengthOf(c.word);
    // Past this line length is at most left, so the subtraction below cannot wrap.
    if (!wordAt(s, left, c.word, length)) continue;
    // The gap may be empty, and may hold line ends and commas as well as blanks.
    const size_t seps = separatorsAt(s + length, left - length);
    const size_t end = length + seps;
    // The end is tested first, as the separators may run up to the end of the text. For SHARE (NO)
    // the word takes 5 and the gap 1, so the parenthesis is at index 6 and the match is 7 long.
    // For CHLTYPE( the row CHL fails here, because T follows it.
    if (end < left && s[end] == '(' && end + 1 > best) {
      best = static_cast<u32>(end + 1);
      *found = &c;
    }
  }
  // 0 when a word stands there without its parenthesis; yylex then falls back to the plain word.
  return best;
}

// A quoted token at s (s[0] is the quote): the length up to and including
// the closing quote of the longest match of quote, then characters other
// than a quote or pairs of quotes, then a quote; 0 when it is never closed.
// Each quote met can close the token, or open a pair with the next; the
// last one that can close it ends the longest match.
size_t quotedAt(const char* s, size_t left, bool* asterisk) {
  // The end of the best token so far, 0 until some quote could close it.
  size_t end = 0;
  // Whether an asterisk has been met anywhere up to i, which may already be past the last possible
  // end.
  bool star = false;
  // The value of star when end was last set. For 'A''* the token ends after the first closing
  // quote, so the asterisk behind it must not make the token generic.
  bool starAtEnd = false;
  // Starts behind the opening quote, which the caller has already seen.
  size_t i = 1;
  while (i < left) {
    if (s[i] != '\'') {
      // Noted for yylex, which returns QGeneric instead of Quoted when the token holds an
      // asterisk.
      if (s[i] == '*') star = true;
      ++i;
      continue;
    }
    // Taken as the end for now, even if a second quote follows: should the rest never be closed,
    // the token ends here. For 'A''B with no further quote the result is 3, the token 'A'.
    end = i + 1;
    starAtEnd = star;
    // Two quotes side by side stand for one quote in the text, so the scan goes on behind both.
    // For 'A''B' end is first 3, then 6, and 6 is returned.
    if (i + 1 < left && s[i + 1] == '\'') {
      i += 2;
    } else {
      // A quote with no other behind it can only close the token, so nothing longer is possible.
      break;
    }
  }
  *asterisk = starAtEnd;
  // With 0 the caller returns the opening quote alone as Invalid and goes on with the character
  // behind it.
  return end;
}

}  // namespace

// The token's name as spelled in USC_TOKENS, or a question mark for a number beyond the list. The
// string is static, so the caller must not free it.
const char* tokenName(Tok t) {
  const auto i = static_cast<size_t>(t);
  return i < std::size(kTokenNames) ? kTokenNames[i] : "?";
}

// Sets the lexer at the start of a new command text; to be called before the first yylex for each
// text. The text is not copied and tokens point into it, so it must stay in place and unchanged
// until the last token has been used.
void yylex_initialise(UscParse& p, const char* text, size_t length) {
  XTR_FUNCTION(fn19::yylex_initialise);
  Lexer& l = p.lex;
  l.input = text;
  l.ptr = text;
  // One past the last character. The length alone marks the end: no terminator is needed, and a
  // zero byte inside the text is an ordinary Invalid character.
  l.lim = text + length;
  // Without this a text following a DISPLAY command would still be read in the display state, as
  // nothing in yylex leads back from there.
  l.state = LexState::Keyword;
  // The state to which a closing parenthesis returns from the value and name states. Only the
  // display branch of yylex changes it, so while a command is still in the keyword state it reads
  // Keyword.
  l.caller = LexState::Keyword;
  l.text = text;
  l.length = 0;
  l.value = 0;
  // The error fields are cleared together with the position, so that nothing left over from the
  // previous text is reported for this one.
  p.errLength = 0;
  p.errCmdName = 0;
  p.errTypeName = 0;
  p.errTypeChannel = 0;
}

// Turns a run of decimal digits into a number no larger than 2147483647. The characters are not
// checked, so the caller must pass digits only; an empty run gives 0.
i32 DecConvert(const char* digits, u32 length) {
  XTR_FUNCTION(fn19::DecConvert);
  // Accumulated in 64 bits and held at the top, so that no run of digits,
  // however long, wraps into a small number.
  constexpr i64 kTop = 2147483647;
  i64 value = 0;
  for (u32 i = 0; i < length; ++i) {
    // Before this step value is at most 2147483647, so the result is at most 21474836479, far
    // inside 64 bits.
    value = value * 10 + (digits[i] - '0');
    // Leaves at once, whatever digits remain. 2147483648 therefore gives 2147483647, the same as
    // that number typed out.
    if (value > kTop) return static_cast<i32>(kTop);
  }
  // Nothing is lost in the cast, since the loop has kept value within range.
  return static_cast<i32>(value);
}

namespace {

// What the value and the number states read alike at l.ptr: separators
// (passed over), the two parentheses and a run of digits.  They differ only
// in where a closing parenthesis returns to.  False when none stands there.
bool punctuationOrNumber(Lexer& l, LexState closedTo, size_t left, Tok* tok, size_t* length,
                         bool* skip) {
  // At least one character must be left. The caller also sets tok to Invalid, length to 1 and skip
  // to false beforehand, since each branch writes only what differs: a parenthesis relies on that
  // 1.
  const char* s = l.ptr;
  const char c = *s;
  if (isSeparator(c)) {
    *skip = true;
    *length = separatorsAt(s, left);
  } else if (c == '(') {
    *tok = Tok::LParen;
  } else if (c == ')') {
    *tok = Tok::RParen;
    // Takes effect with the next token. No depth is kept: the first closing parenthesis leaves the
    // state, however many were opened.
    l.state = closedTo;
  } else if (isDigit(c)) {
    // The first digit has been tested already, so the run is counted from the second.
    size_t n = 1;
    while (n < left && isDigit(s[n])) ++n;
    *length = n;
    *tok = Tok::Number;
    // The value is held at the top when the run is too large, but the token still covers all its
    // digits, so the whole run is used up.
    l.value = DecConvert(s, static_cast<u32>(n));
  } else {
    // Nothing has been changed here, so the caller can try its words or let the Invalid default
    // stand.
    return false;
  }
  return true;
}

}  // namespace

// Returns the next token and leaves its place, length and value in p.lex. Position and state live
// there between calls. DEFINE QLOCAL(A.B) REPLACE gives DEFINE, Sep, QLOCAL, LParen, Name, RParen,
// Sep, ReplaceWord and then Eof; the parentheses move the state to Name and back.
Tok yylex(UscParse& p) {
  XTR_FUNCTION(fn19::yylex);
  Lexer& l = p.lex;
  // Goes round again only after separators that were skipped; anything else returns at the end of
  // the first round.
  for (;;) {
    const char* s = l.ptr;
    // Never negative, as no branch below matches more than left characters.
    const size_t left = static_cast<size_t>(l.lim - s);
    // Set anew in each round, so skipped separators are not part of the token's text.
    l.text = s;
    // Cleared so that a token without a value does not carry that of the one before.
    l.value = 0;
    // Nothing moves here, so every further call returns Eof again and errLength stops growing.
    if (left == 0) {
      l.length = 0;
      return Tok::Eof;
    }
    // The catch-all: any branch that recognises nothing leaves this token and the length of 1 in
    // place.
    Tok tok = Tok::Invalid;
    // Every round must use up at least one character, or the loop and the parser would stand
    // still; this default and the branches below keep to that.
    size_t length = 1;
    bool skip = false;
    const char c = *s;
    switch (l.state) {
      case LexState::Keyword:
      case LexState::Display: {
        // Remembered now, because l.state may already have been changed by the time the caller
        // state is set further down.
        const bool display = l.state == LexState::Display;
        if (isSeparator(c)) {
          // Here a whole run of separators is one token for the grammar to place, while the three
          // inner states drop it.
          tok = Tok::Sep;
          length = separatorsAt(s, left);
          break;
        }
        if (c == '(') {
          tok = Tok::LParen;
          // Reached only for words without a switch, such as DESCR or QLOCAL. A keyword that takes
          // a value word or a number has already moved the state, and its parenthesis is read
          // there.
          l.state = LexState::Name;
          if (display) l.caller = LexState::Display;
          break;
        }
        // The state stays as it is. In the keyword state this character has no such case and ends
        // up as Invalid.
        if (display && c == ')') {
          tok = Tok::RParen;
          break;
        }
        const Word* w = nullptr;
        const Compound* k = nullptr;
        // Both kinds of match are measured before either is used, so that the longer one can be
        // taken.
        const u32 wordLength =
            display ? longestStateWord(kDisplayWords, s, left, &w)
                    : longestStateWord(kKeywordWords, s, left, &w);
        const u32 compoundLength = display ? longestCompound(kDisplayCompounds, s, left, &k)
                                           : longestCompound(kKeywordCompounds, s, left, &k);
        // A compound includes the parenthesis, which no plain word can, so one that is found is
        // always the longer: SHARE( is 6 against 5 for SHARE.
        if (compoundLength > wordLength) {
          tok = k->tok;
          length = compoundLength;
          // The opening parenthesis is already used up, so the next token is read inside it and
          // the grammar gets no LParen.
          l.state = k->to;
          if (display) l.caller = LexState::Display;
        } else if (wordLength > 0) {
          tok = w->tok;
          length = wordLength;
          l.value = w->value;
          // With no match at all neither branch is entered, and the character stays an Invalid
          // token.
          switch (w->to) {
            case Switch::None:
              break;
            case Switch::Value:
              // The state changes before the parenthesis is read: for GET(ENABLED) the value state
              // itself returns the LParen, then ENABLED, then the RParen that leads back to the
              // caller.
              l.state = LexState::Value;
              if (display) l.caller = LexState::Display;
              break;
            case Switch::Number:
              // The caller state is not needed, as no display word leads to the number state and
              // its closing parenthesis always returns to Keyword.
              l.state = LexState::Number;
              break;
            case Switch::Display:
              // Lasts to the end of the text: from here on every parenthesis returns to Display,
              // and only yylex_initialise sets Keyword again.
              l.state = LexState::Display;
              break;
          }
        }
        break;
      }
      case LexState::Value: {
        // Returns to the caller state because this state is entered from both the keyword and the
        // display state.
        if (!punctuationOrNumber(l, l.caller, left, &tok, &length, &skip)) {
          const Word* w = nullptr;
          // The longest match matters here as well: WINDOWSNT gives the value 11 although WINDOWS,
          // with 9, also stands at its start.
          if (const u32 n = longestStateWord(kValueWords, s, left, &w)) {
            // May itself be Invalid, for the transport words. NETBIOS is then one Invalid token of
            // 7 characters, where an unknown word would begin with one of a single character.
            tok = w->tok;
            length = n;
            l.value = w->value;
          }
        }
        break;
      }
      case LexState::Name: {
        // Names in a list therefore follow one another with no Sep between them.
        if (isSeparator(c)) {
          skip = true;
          length = separatorsAt(s, left);
        } else if (c == ')') {
          tok = Tok::RParen;
          // Back to Keyword or Display, whichever the opening parenthesis was read in.
          l.state = l.caller;
        } else if (isNameChar(c) || c == '*') {
          // Digits belong to the run too, so 123 is a Name here and not a Number. An opening
          // parenthesis has no case in this state and is Invalid.
          bool star = false;
          // Counted from 0 again; as c itself passes the test, the loop makes it at least 1.
          length = 0;
          while (length < left && (isNameChar(s[length]) || s[length] == '*')) {
            if (s[length] == '*') star = true;
            ++length;
          }
          // A lone asterisk is Star, ABC* and ** are Generic, and ABC is a Name.
          tok = !star ? Tok::Name : length == 1 ? Tok::Star : Tok::Generic;
        } else if (c == '\'') {
          bool star = false;
          // When the quote is never closed, length stays 1 and only the quote becomes Invalid; the
          // characters behind it are then read as ordinary names.
          if (const size_t n = quotedAt(s, left, &star)) {
            tok = star ? Tok::QGeneric : Tok::Quoted;
            length = n;
          }
        }
        break;
      }
      case LexState::Number:
        // The result can be ignored: when nothing fits, the Invalid default is the answer, as this
        // state has no words of its own.
        punctuationOrNumber(l, LexState::Keyword, left, &tok, &length, &skip);
        break;
    }
    l.ptr = s + length;
    // Counted before the skip test, so that skipped separators are included and the count stays
    // equal to the distance from the start of the text to l.ptr.
    p.errLength += static_cast<i32>(length);
    // The token is dropped; separators have not changed the state, so the next round goes on in
    // the same one.
    if (skip) continue;
    l.length = static_cast<u32>(length);
    return tok;
  }
}

// Makes a capital-letter copy of a name token in memory from upyMalloc and hands it back in out.
// The text inside the command stays as it was. On false nothing has been written to out.
bool handleString(UscParse& p, const char* text, u32 length, Str* out) {
  XTR_FUNCTION(fn19::handleString);
  // One more than the length, for the terminator; the length stored in out does not count it.
  auto* copy = static_cast<char*>(upyMalloc(p, length + 1));
  if (copy == nullptr) return false;
  // A name token holds only letters, digits, % + . / _ and asterisks, so
  // folding the ASCII letters is what toupper does in every locale.
  for (u32 i = 0; i < length; ++i) copy[i] = folded(text[i]);
  copy[length] = '\0';
  *out = Str{copy, length};
  return true;
}

// Makes a copy of a quoted token without its outer quotes and with each pair inside reduced to one
// quote. Unlike handleString it keeps the case of the letters. On false nothing has been written
// to out.
bool handleQString(UscParse& p, const char* text, u32 length, Str* out) {
  XTR_FUNCTION(fn19::handleQString);
  // The token is at least the two quotes.
  const char* inner = text + 1;
  // Unsigned, so a length below 2 would wrap to a huge number; every token from quotedAt is long
  // enough. For '' it is 0, and the copy is an empty string.
  const u32 innerLength = length - 2;
  // Sized for the text before pairs are reduced, which is never shorter than the result.
  auto* copy = static_cast<char*>(upyMalloc(p, innerLength + 1));
  if (copy == nullptr) return false;
  u32 n = 0;
  // For 'IT''S' the length is 7 and the inner length 5; the loop writes the 4 characters IT'S, so
  // n ends at 4.
  for (u32 i = 0; i < innerLength; ++i) {
    copy[n++] = inner[i];
    // Skips without looking, which relies on quotedAt: inside a token it accepted, quotes come
    // only in pairs.
    if (inner[i] == '\'') ++i;  // the second quote of a pair
  }
  // Placed at n and not at innerLength, as the copy is shorter by one for each pair.
  copy[n] = '\0';
  *out = Str{copy, n};
  return true;
}

}  // namespace usc
