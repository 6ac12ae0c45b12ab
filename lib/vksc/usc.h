// The command parser's own interface: its tokens, the state of one parse,
// and the calls that the lexer (ktlusclx), the grammar (ktluscgr) and the
// builders (ktluscbd) make of each other.  Nothing here leaves libqmlink_r:
// other components call uscParse (vksc.h).  The design is in README.md.
//
// Every call takes the parse it works for: the lexer, the builders and the
// parse storage of one uscParse live in one UscParse on its caller's
// stack, so parses on several threads never meet and no lock is needed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vksc.h"
#include "vkscrc.h"
#include "xcs.h"

namespace usc {

// Sizes are checked in 64 bits.
using u64 = std::uint64_t;
using i64 = std::int64_t;

// ---------------------------------------------------------------------
// Tokens.  A word that several spellings share is one token (ALTER for
// ALTER and ALT); a word that several lexical states know is the same
// token in each.  Tokens named in capitals are the words themselves.
// ---------------------------------------------------------------------
#define USC_TOKENS(X)                                                                         \
  /* end of text, separators, parentheses, what no rule accepts */                           \
  X(Eof) X(Sep) X(LParen) X(RParen) X(Invalid)                                                \
  /* values */                                                                                \
  X(Number) X(Name) X(Generic) X(Star) X(Quoted) X(QGeneric)                                  \
  /* a keyword and its opening parenthesis as one token */                                    \
  X(ReplaceParen) X(ForceParen) X(ShareParen) X(ChannelParen) X(ClusterParen) X(ClusnlParen)  \
  X(TypeParen)                                                                                \
  /* words whose token carries a value */                                                     \
  X(ReplaceWord) X(ApplTypeWord) X(MsgDlvSqWord) X(DefSOptWord) X(TrigTypeWord)               \
  X(DefTypeWord) X(TrpTypeWord)                                                               \
  /* verbs and objects */                                                                     \
  X(DELETE) X(ALTER) X(END) X(DEFINE) X(DEF) X(CLEAR) X(PING) X(START) X(RESET) X(STOP)       \
  X(RESOLVE) X(RESUME) X(SUSPEND) X(REFRESH) X(DISPLAY) X(CHANNEL) X(PROCESS) X(NAMELIST)     \
  X(QALIAS) X(QLOCAL) X(QMODEL) X(QREMOTE) X(QCLUSTER) X(QMGR) X(QUEUE) X(CHINIT)             \
  X(LISTENER) X(SECURITY) X(CHSTATUS) X(CLUSQMGR) X(QNAME) X(DEFPRCLIKE) X(DEFCHLLIKE)        \
  X(DEFQLIKE) X(DEFNLLIKE) X(FROMPRC) X(TOPRC) X(FROMQ) X(TOQ) X(FROMNL) X(TONL) X(FROMCHL)   \
  X(TOCHL) X(CPYVKMNL) X(CHLNAME)                                                             \
  /* attribute keywords and selector words */                                                 \
  X(PURGE) X(NOPURGE) X(XMITQ) X(LIKE) X(DESCR) X(APPLICID) X(USERDATA) X(ENVRDATA)           \
  X(TRIGGER) X(NOTRIGGER) X(SHARE) X(NOSHARE) X(HARDENBO) X(NOHARDENBO) X(TRIGDATA) X(INITQ)  \
  X(BOQNAME) X(TARGQ) X(FORCE) X(DEADQ) X(DEFXMITQ) X(RNAME) X(RQMNAME) X(CONNAME)            \
  X(SCYEXIT) X(MSGEXIT) X(SENDEXIT) X(RCVEXIT) X(SCYDATA) X(MSGDATA) X(SENDDATA) X(RCVDATA)   \
  X(MCANAME) X(MODENAME) X(TPNAME) X(ALL) X(PLATFORM) X(CMDLEVEL) X(MAXPRTY) X(COMMANDQ)      \
  X(SYNCPT) X(QMNAME) X(OPPROCS) X(IPPROCS) X(CURDEPTH) X(CRDATE) X(CRTIME) X(STGCLASS)       \
  X(CLUSTER) X(CLUSNL) X(USERID) X(PASSWORD) X(MCAUSER) X(MREXIT) X(MRDATA) X(CHADEXIT)       \
  X(CLWLEXIT) X(CLWLDATA) X(REPOS) X(REPOSNL) X(NAMES) X(NAMCOUNT) X(APPLTYPE) X(DEFTYPE)     \
  X(DEFPSIST) X(GET) X(PUT) X(DEFSOPT) X(MSGDLVSQ) X(TRIGTYPE) X(USAGE) X(CHLTYPE) X(TRPTYPE) \
  X(PUTAUT) X(CONVERT) X(MODE) X(TYPE) X(ACTION) X(QDPMAXEV) X(QDPHIEV) X(QDPLOEV)            \
  X(QSVCIEV) X(SCOPE) X(AUTHOREV) X(INHIBTEV) X(LOCALEV) X(REMOTEEV) X(STRSTPEV) X(PERFMEV)   \
  X(DEFBIND) X(CHLTABLE) X(MCATYPE) X(DISTL) X(NPMSPEED) X(CHAD) X(CHADEV) X(QTYPE)           \
  X(DEFPRTY) X(TRIGDPTH) X(TRIGMPRI) X(RETINTVL) X(MAXDEPTH) X(MAXMSGL) X(BOTHRESH)           \
  X(TRIGINT) X(MAXHANDS) X(MAXUMSGS) X(BATCHSZ) X(SEQWRAP) X(DISCINT) X(SHORTRTY)             \
  X(SHORTTMR) X(LONGRTY) X(LONGTMR) X(DATALEN) X(SEQNUM) X(CCSID) X(QDEPTHHI) X(QDEPTHLO)     \
  X(QSVCINT) X(NETPRTY) X(MRTMR) X(MRRTY) X(HBINT) X(BATCHINT) X(CLWLLEN) X(ALTDATE)          \
  X(ALTTIME) X(CLUSDATE) X(CLUSTIME) X(CURRENT) X(SAVED) X(STATUS) X(INDOUBT) X(LSTSEQNO)     \
  X(LSTLUWID) X(CURMSGS) X(CURSEQNO) X(CURLUWID) X(LSTMSGTI) X(LSTMSGDA) X(MSGS) X(BYTSSENT)  \
  X(BYTSRCVD) X(BATCHES) X(CHSTATI) X(CHSTADA) X(BUFSSENT) X(BUFSRCVD) X(LONGRTS)             \
  X(SHORTRTS) X(JOBNAME) X(MCASTAT) X(STOPREQ) X(CLUSINFO) X(CLUSQT) X(QMTYPE) X(QMID)        \
  X(CLUSSTAT) X(QMGRSTAT)                                                                     \
  /* value words */                                                                           \
  X(ALS) X(LCL) X(MDL) X(RMT) X(COMMIT) X(BACKOUT) X(CNTRLD) X(IMMED) X(ENABLED) X(DISABLED)  \
  X(NO) X(YES) X(NONE) X(SDR) X(SVR) X(RCVR) X(RQSTR) X(CLNTCONN) X(SVRCONN) X(CLUSRCVR)      \
  X(CLUSSDR) X(NORMAL) X(CTX) X(QUIESCE) X(FORCEREMOVE) X(OK) X(HIGH) X(CELL) X(QMGRTBL)      \
  X(CLNTTBL) X(FAST) X(OPEN) X(NOTFIXED) X(THREAD)

enum class Tok : u16 {
#define USC_TOKEN_ENUM(name) name,
  USC_TOKENS(USC_TOKEN_ENUM)
#undef USC_TOKEN_ENUM
};

// The token's name as written above, for messages of the tests.
const char* tokenName(Tok t);

// The lexer's five states (and the return state vkucaller names).
enum class LexState : u8 { Keyword, Value, Name, Number, Display };

// ---------------------------------------------------------------------
// Limits of the message and of the builders.
// ---------------------------------------------------------------------
inline constexpr u32 kOptionalArea = 13312;   // the optional parameters of one command
inline constexpr u32 kMaxIntParms = 100;      // integer parameters, required ones included
inline constexpr u32 kMaxCharParms = 100;     // string and string-list parameters
inline constexpr u32 kMaxSelectors = 200;     // ids in a DISPLAY's selector list
inline constexpr u32 kSlots = 5;              // required parameters
inline constexpr i32 kMaxInteger = 999999999; // the top of every open range
static_assert(VKCFH_LENGTH + kSlots * (20 + 264) + kOptionalArea <= USC_PARSE_BUFFER_LENGTH,
              "the largest message fits the caller's buffer");

// ---------------------------------------------------------------------
// The state of one parse.
// ---------------------------------------------------------------------
struct UpyBlock;  // a block of parse storage (ktluscbd)

struct Lexer {
  const char* input = nullptr;  // myinput: the text
  const char* ptr = nullptr;    // myinputptr: the next byte not yet matched
  const char* lim = nullptr;    // myinputlim: the end of the text
  LexState state = LexState::Keyword;
  LexState caller = LexState::Keyword;  // vkucaller: where a closing parenthesis returns
  const char* text = nullptr;  // the token just matched (yytext, yyleng), in the text
  u32 length = 0;
  i32 value = 0;  // the value of a NUMBER or value-word token (yylval)
};

// A string as the grammar hands it to the builders: bytes in parse storage.
struct Str {
  const char* data = nullptr;
  u32 length = 0;
};

// The pending string list of a list keyword, in ordinary heap storage; its
// items point into parse storage.
struct StrList {
  Str* items = nullptr;
  u32 count = 0;
  u32 capacity = 0;
  u32 width = 0;  // the longest item so far
  bool present = false;
};

struct UscParse {
  Lexer lex;

  // The error record (err_length and the three codes).
  i32 errLength = 0;
  i32 errCmdName = 0;
  i32 errTypeName = 0;
  i32 errTypeChannel = 0;

  // Builder state.
  i32 intParms[kMaxIntParms] = {};
  u32 intParmsCount = 0;
  i32 charParms[kMaxCharParms] = {};
  u32 charParmsCount = 0;
  i32 listParms[kMaxSelectors] = {};
  u32 listParmsCount = 0;
  u32 listStrucCount = 0;
  u8* reqParms[kSlots] = {};  // a complete parameter each, in parse storage
  u32 reqLength[kSlots] = {};
  u32 reqParmsCount = 0;
  u8* optArea = nullptr;  // pStrtOptPCFparm: kOptionalArea bytes of parse storage
  u32 optUsed = 0;        // pCurrOptPCFparm - pStrtOptPCFparm
  StrList pending;        // pCurrPCFSL
  i32 command = VKCMD_NONE;
  u32 defType = 0;  // PCFDefType: 0 create, 1 copy (LIKE or FROM), 2 change (ALTER)
  bool allDisp = false;
  bool genericString = false;
  bool xmtSet = false;
  xcsRC syntaxReason = uscRC_SYNTAX_ERROR;

  UpyBlock* allocHead = nullptr;  // AllocMemHead: the newest block of parse storage
};

inline constexpr u32 kDefCreate = 0;
inline constexpr u32 kDefCopy = 1;
inline constexpr u32 kDefChange = 2;

// ---------------------------------------------------------------------
// Lexer (ktlusclx).
// ---------------------------------------------------------------------
void yylex_initialise(UscParse& p, const char* text, size_t length);
// The next token; its text and value are left in p.lex.  Eof at the end
// of the text, in every state.
Tok yylex(UscParse& p);
// The digits of the token as a number, 2147483647 at most.
i32 DecConvert(const char* digits, u32 length);
// An unquoted name in capitals, or a quoted one without its quotes and
// with each pair of quotes made one; in parse storage.  False when the
// storage is exhausted (the parse's reason is then set).
bool handleString(UscParse& p, const char* text, u32 length, Str* out);
bool handleQString(UscParse& p, const char* text, u32 length, Str* out);

// ---------------------------------------------------------------------
// Grammar (ktluscgr): 0 when the whole text is one command, 1 otherwise.
// ---------------------------------------------------------------------
int yyparse(UscParse& p);

// ---------------------------------------------------------------------
// Builders and parse storage (ktluscbd).  Each builder returns 0, or 1
// after setting the parse's reason.
// ---------------------------------------------------------------------
void* upyMalloc(UscParse& p, u32 size);
int upyFree(UscParse& p);

int AddIntParm(UscParse& p, i32 id, i32 value, i32 min, i32 max);
int AddReqIntParm(UscParse& p, i32 id, i32 value, u32 slot, i32 min, i32 max);
int AddStrParm(UscParse& p, i32 id, Str text, u32 maxLength);
int AddReqStrParm(UscParse& p, i32 id, Str text, u32 maxLength, u32 slot);
int AddListIntParm(UscParse& p, i32 id);
int AddDspAttrs(UscParse& p, i32 command, i32 listId);
int AddStrList(UscParse& p, Str item);
int AddStrZList(UscParse& p);
int AddStrListParm(UscParse& p, i32 id, u32 maxWidth);
int AddStrListMaxParm(UscParse& p, i32 id, u32 maxWidth, u32 maxCount);
int AddDefQAttrs(UscParse& p, i32 queueType, Str name);
int AddAltQAttrs(UscParse& p, i32 queueType, Str name);
int AddDefProAttrs(UscParse& p, Str name);
int AddAltProAttrs(UscParse& p, Str name);
int AddNlAttrs(UscParse& p, Str name);
int AddDefChlAttrs(UscParse& p, Str name);
int AddAltChlAttrs(UscParse& p, Str name);

// The slot of a channel definition's type in DEFINE (moved to kSlotTypeAlter
// when no LIKE was given) and in ALTER.
inline constexpr u32 kSlotTypeDefine = 2;
inline constexpr u32 kSlotTypeAlter = 1;

}  // namespace usc
