// The command grammar and its actions: which token sequences are commands,
// and which builder each part of a command calls.
//
// A recursive-descent parser with one token of look-ahead.  It accepts
// exactly the prefixes that can still become a command and stops at the
// first token that cannot, so err_length (which counts up to and including
// the token just read) is the position the runner shows.  An action runs
// when its construct is complete and before the next token is read: an
// attribute's builder at its closing parenthesis (or at its keyword, for a
// keyword without value), an object's finisher when the end of the text
// has been read.  Optional parameters therefore appear in the message in
// the order of the text, and the finisher sees every attribute.  There is
// no error recovery: the first refused token or failed builder ends the
// parse.  The lists are loops, so the depth of the parse never grows with
// the text.
//
// The attribute keywords of DEFINE and ALTER are one table, by group; a
// command accepts the groups it names.  DISPLAY's forms are another table.
// Channel definitions take their type now and no attribute yet: the
// channel attribute groups are empty, so the first attribute after
// CHLTYPE(...) is refused at its keyword.
#include <climits>
#include <iterator>

#include "usc.h"

namespace usc {

namespace {

// INT_MIN can serve as the marker because no literal value in these tables or in the flag() rows
// equals it. A table value that had to be INT_MIN itself would be replaced by the token's value.
constexpr i32 kTokenValue = INT_MIN;  // the value is the token's own (a value word, a number)

// One word a parameter value may be written as. value is the integer put into the message, or
// kTokenValue when one token kind covers several words and the lexer has already worked out the
// number.
struct WordValue {
  Tok tok;
  i32 value;
};

// ENABLED is 0 here and 1 in kEvent. PUT(ENABLED) therefore writes 0 while QDPMAXEV(ENABLED)
// writes 1, so the two tables must not be merged or swapped.
constexpr WordValue kPutGet[] = {{Tok::ENABLED, 0}, {Tok::DISABLED, 1}};
constexpr WordValue kEvent[] = {{Tok::ENABLED, 1}, {Tok::DISABLED, 0}};
// Serves both the word form, such as DEFPSIST(YES), and the keywords whose parenthesis belongs to
// the token, REPLACE( and SHARE(.
constexpr WordValue kYesNo[] = {{Tok::YES, 1}, {Tok::NO, 0}};
constexpr WordValue kDefSOpt[] = {{Tok::DefSOptWord, kTokenValue}};
constexpr WordValue kMsgDlvSq[] = {{Tok::MsgDlvSqWord, kTokenValue}};
// NONE is a token shared with kQSvcIEv, so its 0 is written here; the other trigger types arrive
// as one token kind that carries its own number.
constexpr WordValue kTrigType[] = {{Tok::NONE, 0}, {Tok::TrigTypeWord, kTokenValue}};
constexpr WordValue kUsage[] = {{Tok::NORMAL, 0}, {Tok::XMITQ, 1}};
constexpr WordValue kQSvcIEv[] = {{Tok::NONE, 0}, {Tok::HIGH, 1}, {Tok::OK, 2}};
constexpr WordValue kDefType[] = {{Tok::DefTypeWord, kTokenValue}};
constexpr WordValue kScope[] = {{Tok::QMGR, 1}, {Tok::CELL, 2}};
constexpr WordValue kDefBind[] = {{Tok::OPEN, 0}, {Tok::NOTFIXED, 1}};
// DEF is the token command() also takes as the short form of DEFINE; inside the parentheses it
// means the value 6. A plain number is passed on as written and is limited only by the
// 0..kMaxInteger range that word() gives the row.
constexpr WordValue kApplType[] = {
    {Tok::ApplTypeWord, kTokenValue}, {Tok::DEF, 6}, {Tok::Number, kTokenValue}};
// The short words of QTYPE(...). DISPLAY uses other words for the same types, in
// kDisplayQueueType, and there also has the cluster type.
constexpr WordValue kQueueTypeWord[] = {
    {Tok::LCL, VKQT_LOCAL}, {Tok::MDL, VKQT_MODEL}, {Tok::ALS, VKQT_ALIAS}, {Tok::RMT, VKQT_REMOTE}};
constexpr WordValue kPurge[] = {{Tok::PURGE, kTokenValue}, {Tok::NOPURGE, kTokenValue}};
constexpr WordValue kChlTable[] = {{Tok::QMGRTBL, 1}, {Tok::CLNTTBL, 2}};
constexpr WordValue kTrpType[] = {{Tok::TrpTypeWord, kTokenValue}};
// Shared by STOP CHANNEL and SUSPEND QMGR. FORCE here is a value word; the same token is a bare
// attribute keyword in kAttrs.
constexpr WordValue kMode[] = {{Tok::QUIESCE, 1}, {Tok::FORCE, 0}};
constexpr WordValue kResolve[] = {{Tok::COMMIT, 1}, {Tok::BACKOUT, 2}};
// One row only, so ACTION(...) of RESET CLUSTER accepts this word and refuses anything else;
// RESOLVE CHANNEL has its own ACTION words in kResolve.
constexpr WordValue kForceRemove[] = {{Tok::FORCEREMOVE, 1}};
constexpr WordValue kDisplayQueueType[] = {{Tok::QLOCAL, VKQT_LOCAL},   {Tok::QMODEL, VKQT_MODEL},
                                           {Tok::QALIAS, VKQT_ALIAS},   {Tok::QREMOTE, VKQT_REMOTE},
                                           {Tok::QCLUSTER, VKQT_CLUSTER}};
constexpr WordValue kDisplayChannelType[] = {
    {Tok::ALL, VKCHT_ALL},           {Tok::SDR, VKCHT_SENDER},      {Tok::SVR, VKCHT_SERVER},
    {Tok::RCVR, VKCHT_RECEIVER},     {Tok::RQSTR, VKCHT_REQUESTER}, {Tok::CLNTCONN, VKCHT_CLNTCONN},
    {Tok::SVRCONN, VKCHT_SVRCONN},   {Tok::CLUSSDR, VKCHT_CLUSSDR}, {Tok::CLUSRCVR, VKCHT_CLUSRCVR}};

template <size_t N>
bool matchWord(const WordValue (&words)[N], Tok tok, i32 tokenValue, i32* value) {
  for (const WordValue& w : words) {
    if (w.tok == tok) {
      *value = w.value == kTokenValue ? tokenValue : w.value;
      return true;
    }
  }
  return false;
}

// The channel types of CHLTYPE(...): the value of the parameter and the
// code of the error record, two numberings kept apart.
struct ChannelType {
  Tok tok;
  VkChannelType value;
  UscErrChannelType code;
};
constexpr ChannelType kChannelTypes[] = {
    {Tok::SDR, VKCHT_SENDER, USC_ERRCHL_SDR},
    {Tok::SVR, VKCHT_SERVER, USC_ERRCHL_SVR},
    {Tok::RCVR, VKCHT_RECEIVER, USC_ERRCHL_RCVR},
    {Tok::RQSTR, VKCHT_REQUESTER, USC_ERRCHL_RQSTR},
    {Tok::CLNTCONN, VKCHT_CLNTCONN, USC_ERRCHL_CLNTCONN},
    {Tok::SVRCONN, VKCHT_SVRCONN, USC_ERRCHL_SVRCONN},
    {Tok::CLUSSDR, VKCHT_CLUSSDR, USC_ERRCHL_CLUSSDR},
    {Tok::CLUSRCVR, VKCHT_CLUSRCVR, USC_ERRCHL_CLUSRCVR},
};

// ---------------------------------------------------------------------
// DEFINE and ALTER attributes of queues, the queue manager, processes and
// namelists.
// ---------------------------------------------------------------------
enum Group : u32 {
  gCreateQ = 1u << 0,  // LIKE and REPLACE of queues
  // The FORCE keyword. ALTER of local, alias and remote queues and of the queue manager takes it;
  // ALTER QMODEL does not.
  gForce = 1u << 1,
  gCommonQ = 1u << 2,
  gLocalModel = 1u << 3,
  gModelOnly = 1u << 4,
  gAliasOnly = 1u << 5,
  gRemoteOnly = 1u << 6,
  gCluster = 1u << 7,
  gScope = 1u << 8,
  gBinding = 1u << 9,
  gQMgr = 1u << 10,
  gCreateProcess = 1u << 11,
  gProcess = 1u << 12,
  gCreateNamelist = 1u << 13,
  gNamelist = 1u << 14,
};
// REPLACE has the same parameter id for queues, processes and namelists, so one row covers all
// three. LIKE needs a row per object because its id differs.
constexpr u32 gCreate = gCreateQ | gCreateProcess | gCreateNamelist;

enum class Kind : u8 {
  Flag,       // a bare keyword: its value, or the token's
  Name,       // KEY [SEP] ( name ), a string of at most `max`
  Like,       // as Name, into slot 0, and the command becomes a copy
  Dropped,    // as Name, and nothing is written
  Number,     // KEY ( n ), n in min..max
  Word,       // KEY ( word )
  ParenWord,  // KEY( word ), the keyword and its parenthesis one token
  Names,      // KEY [SEP] ( name ... ) or ( ): items of at most `min`, at most `max` of them
};

// One row of the attribute table. The meaning of min and max depends on kind, so a row should be
// built by the helpers below where one fits; attribute() is the code that interprets them.
struct Attr {
  Tok tok;
  u32 groups;
  Kind kind;
  // The parameter id handed to the builder. 0 marks a keyword that is accepted but has no
  // parameter, and queueAttrId() rejects such a row at compile time.
  i32 id;
  // For Number and the word kinds the lower bound; for Flag the value itself or kTokenValue; for
  // Names the longest item. The name kinds do not read it.
  i32 min;
  // For Number and the word kinds the upper bound; for the name kinds the greatest length; for
  // Names the greatest count of items. Dropped does not read it.
  i32 max;
  // The accepted words, for Word and ParenWord; null with a count of 0 for the other kinds. The
  // pointer refers to a constexpr table at namespace scope, so it stays valid for the whole run.
  const WordValue* words;
  u32 wordCount;
};

// The value goes into min, where attribute() looks for it. TRIGGER and NOTRIGGER are two such rows
// with one id and the values 1 and 0.
constexpr Attr flag(Tok tok, u32 groups, i32 id, i32 value) {
  return {tok, groups, Kind::Flag, id, value, value, nullptr, 0};
}
constexpr Attr name(Tok tok, u32 groups, i32 id, i32 maxLength) {
  return {tok, groups, Kind::Name, id, 1, maxLength, nullptr, 0};
}
// The token is fixed because the three rows differ only in group and id. 48 is the greatest length
// of the source name.
constexpr Attr like(u32 groups, i32 id) { return {Tok::LIKE, groups, Kind::Like, id, 1, 48, nullptr, 0}; }
constexpr Attr number(Tok tok, u32 groups, i32 id, i32 min, i32 max) {
  return {tok, groups, Kind::Number, id, min, max, nullptr, 0};
}
// The array is taken by reference so that N is known; the row keeps only a pointer and therefore
// needs the count beside it. The range 0..kMaxInteger leaves the real choice to the word table.
template <size_t N>
constexpr Attr word(Tok tok, u32 groups, i32 id, const WordValue (&words)[N],
                    Kind kind = Kind::Word) {
  return {tok, groups, kind, id, 0, kMaxInteger, words, static_cast<u32>(N)};
}

// A keyword may appear in several rows as long as no command accepts two of them. DESCR has four
// rows, in gCommonQ, gQMgr, gProcess and gNamelist, and MAXMSGL has one for queues (from 0) and
// one for the queue manager (from 32768). findAttr() returns the first match, so overlapping
// groups would silently hide the later row.
constexpr Attr kAttrs[] = {
    // Create options.
    like(gCreateQ, VKP_FROM_Q),
    like(gCreateProcess, VKP_FROM_PROCESS),
    like(gCreateNamelist, VKP_FROM_NAMELIST),
    flag(Tok::ReplaceWord, gCreate, VKP_REPLACE, kTokenValue),
    word(Tok::ReplaceParen, gCreate, VKP_REPLACE, kYesNo, Kind::ParenWord),
    flag(Tok::FORCE, gForce, VKP_FORCE, 1),
    // Common queue attributes.
    name(Tok::DESCR, gCommonQ, VKP_DESCR_Q, 64),
    word(Tok::PUT, gCommonQ, VKP_PUT, kPutGet),
    number(Tok::DEFPRTY, gCommonQ, VKP_DEFPRTY, 0, 9),
    word(Tok::DEFPSIST, gCommonQ, VKP_DEFPSIST, kYesNo),
    // Local and model queues.
    name(Tok::PROCESS, gLocalModel, VKP_PROCESS, 48),
    flag(Tok::TRIGGER, gLocalModel, VKP_TRIGGER, 1),
    flag(Tok::NOTRIGGER, gLocalModel, VKP_TRIGGER, 0),
    word(Tok::GET, gLocalModel | gAliasOnly, VKP_GET, kPutGet),
    flag(Tok::SHARE, gLocalModel, VKP_SHARE, 1),
    flag(Tok::NOSHARE, gLocalModel, VKP_SHARE, 0),
    word(Tok::ShareParen, gLocalModel, VKP_SHARE, kYesNo, Kind::ParenWord),
    word(Tok::DEFSOPT, gLocalModel, VKP_DEFSOPT, kDefSOpt),
    word(Tok::MSGDLVSQ, gLocalModel, VKP_MSGDLVSQ, kMsgDlvSq),
    flag(Tok::HARDENBO, gLocalModel, VKP_HARDENBO, 1),
    flag(Tok::NOHARDENBO, gLocalModel, VKP_HARDENBO, 0),
    word(Tok::TRIGTYPE, gLocalModel, VKP_TRIGTYPE, kTrigType),
    number(Tok::TRIGDPTH, gLocalModel, VKP_TRIGDPTH, 1, kMaxInteger),
    number(Tok::TRIGMPRI, gLocalModel, VKP_TRIGMPRI, 0, 9),
    name(Tok::TRIGDATA, gLocalModel, VKP_TRIGDATA, 64),
    name(Tok::INITQ, gLocalModel, VKP_INITQ, 48),
    number(Tok::RETINTVL, gLocalModel, VKP_RETINTVL, 0, kMaxInteger),
    number(Tok::MAXDEPTH, gLocalModel, VKP_MAXDEPTH, 0, 640000),
    number(Tok::MAXMSGL, gLocalModel, VKP_MAXMSGL, 0, kMaxInteger),
    number(Tok::BOTHRESH, gLocalModel, VKP_BOTHRESH, 0, kMaxInteger),
    name(Tok::BOQNAME, gLocalModel, VKP_BOQNAME, 48),
    word(Tok::USAGE, gLocalModel, VKP_USAGE, kUsage),
    {Tok::STGCLASS, gLocalModel, Kind::Dropped, 0, 0, 0, nullptr, 0},
    number(Tok::QDEPTHHI, gLocalModel, VKP_QDEPTHHI, 0, 100),
    number(Tok::QDEPTHLO, gLocalModel, VKP_QDEPTHLO, 0, 100),
    word(Tok::QDPMAXEV, gLocalModel, VKP_QDPMAXEV, kEvent),
    word(Tok::QDPHIEV, gLocalModel, VKP_QDPHIEV, kEvent),
    word(Tok::QDPLOEV, gLocalModel, VKP_QDPLOEV, kEvent),
    number(Tok::QSVCINT, gLocalModel, VKP_QSVCINT, 0, kMaxInteger),
    word(Tok::QSVCIEV, gLocalModel, VKP_QSVCIEV, kQSvcIEv),
    word(Tok::DISTL, gLocalModel, VKP_DISTL, kYesNo),
    // Model, alias and remote queues only.
    word(Tok::DEFTYPE, gModelOnly, VKP_DEFTYPE, kDefType),
    name(Tok::TARGQ, gAliasOnly, VKP_TARGQ, 48),
    name(Tok::RNAME, gRemoteOnly, VKP_RNAME, 48),
    name(Tok::RQMNAME, gRemoteOnly, VKP_RQMNAME, 48),
    name(Tok::XMITQ, gRemoteOnly, VKP_XMITQ, 48),
    // Cluster, scope and binding (local, alias and remote queues).
    name(Tok::CLUSTER, gCluster, VKP_CLUSTER, 48),
    name(Tok::CLUSNL, gCluster, VKP_CLUSNL, 48),
    word(Tok::SCOPE, gScope, VKP_SCOPE, kScope),
    word(Tok::DEFBIND, gBinding, VKP_DEFBIND, kDefBind),
    // The queue manager.
    name(Tok::DESCR, gQMgr, VKP_DESCR_QMGR, 64),
    number(Tok::TRIGINT, gQMgr, VKP_TRIGINT, 0, kMaxInteger),
    name(Tok::DEADQ, gQMgr, VKP_DEADQ, 48),
    name(Tok::DEFXMITQ, gQMgr, VKP_DEFXMITQ, 48),
    number(Tok::MAXHANDS, gQMgr, VKP_MAXHANDS, 0, kMaxInteger),
    number(Tok::MAXUMSGS, gQMgr, VKP_MAXUMSGS, 1, kMaxInteger),
    number(Tok::MAXMSGL, gQMgr, VKP_MAXMSGL, 32768, kMaxInteger),
    word(Tok::AUTHOREV, gQMgr, VKP_AUTHOREV, kEvent),
    word(Tok::INHIBTEV, gQMgr, VKP_INHIBTEV, kEvent),
    word(Tok::LOCALEV, gQMgr, VKP_LOCALEV, kEvent),
    word(Tok::REMOTEEV, gQMgr, VKP_REMOTEEV, kEvent),
    word(Tok::STRSTPEV, gQMgr, VKP_STRSTPEV, kEvent),
    word(Tok::PERFMEV, gQMgr, VKP_PERFMEV, kEvent),
    word(Tok::CHAD, gQMgr, VKP_CHAD, kEvent),
    word(Tok::CHADEV, gQMgr, VKP_CHADEV, kEvent),
    name(Tok::CHADEXIT, gQMgr, VKP_CHADEXIT, 128),
    name(Tok::CLWLEXIT, gQMgr, VKP_CLWLEXIT, 128),
    name(Tok::CLWLDATA, gQMgr, VKP_CLWLDATA, 32),
    number(Tok::CLWLLEN, gQMgr, VKP_CLWLLEN, 0, kMaxInteger),
    name(Tok::REPOS, gQMgr, VKP_REPOS, 48),
    name(Tok::REPOSNL, gQMgr, VKP_REPOSNL, 48),
    number(Tok::CCSID, gQMgr, VKP_CCSID, 0, 65535),
    // Processes.
    name(Tok::DESCR, gProcess, VKP_DESCR_PROCESS, 64),
    word(Tok::APPLTYPE, gProcess, VKP_APPLTYPE, kApplType),
    name(Tok::APPLICID, gProcess, VKP_APPLICID, 256),
    name(Tok::USERDATA, gProcess, VKP_USERDATA, 128),
    name(Tok::ENVRDATA, gProcess, VKP_ENVRDATA, 128),
    // Namelists.
    name(Tok::DESCR, gNamelist, VKP_DESCR_NAMELIST, 64),
    {Tok::NAMES, gNamelist, Kind::Names, VKP_NAMES, 48, 256, nullptr, 0},
};

// What each command accepts.
constexpr u32 kDefineLocal = gCreateQ | gCommonQ | gLocalModel | gCluster | gScope | gBinding;
// The ALTER sets put gForce where the DEFINE sets have gCreateQ. LIKE and REPLACE are thus refused
// at their keyword in ALTER, and FORCE in DEFINE.
constexpr u32 kAlterLocal = gForce | gCommonQ | gLocalModel | gCluster | gScope | gBinding;
// Model queues take no cluster, scope or binding attribute, so CLUSTER(...) after DEFINE QMODEL is
// refused at the keyword.
constexpr u32 kDefineModel = gCreateQ | gCommonQ | gLocalModel | gModelOnly;
constexpr u32 kAlterModel = gCommonQ | gLocalModel | gModelOnly;
constexpr u32 kDefineAlias = gCreateQ | gCommonQ | gAliasOnly | gCluster | gScope | gBinding;
constexpr u32 kAlterAlias = gForce | gCommonQ | gAliasOnly | gCluster | gScope | gBinding;
constexpr u32 kDefineRemote = gCreateQ | gCommonQ | gRemoteOnly | gCluster | gScope | gBinding;
constexpr u32 kAlterRemote = gForce | gCommonQ | gRemoteOnly | gCluster | gScope | gBinding;
constexpr u32 kAlterQMgr = gForce | gQMgr;
constexpr u32 kDefineProcess = gCreateProcess | gProcess;
constexpr u32 kAlterProcess = gProcess;
constexpr u32 kDefineNamelist = gCreateNamelist | gNamelist;
constexpr u32 kAlterNamelist = gNamelist;
// Channel definitions: no attribute group yet, whatever the type.
constexpr u32 kChannelGroups = 0;
// The attributes proper of all queue types, without LIKE, REPLACE and FORCE. Leaving out gQMgr,
// gProcess and gNamelist as well makes DESCR and MAXMSGL resolve to their queue rows in
// queueAttrId().
constexpr u32 kAnyQueue = gCommonQ | gLocalModel | gModelOnly | gAliasOnly | gRemoteOnly |
                          gCluster | gScope | gBinding;

// Chooses the attribute set once the queue type is known. The default branch serves VKQT_REMOTE:
// the callers pass only the four types named in defineOrAlter() and kQueueTypeWord. A fifth type
// would get the remote set unless it had its own case.
constexpr u32 queueGroups(i32 queueType, bool alter) {
  switch (queueType) {
    case VKQT_LOCAL:
      return alter ? kAlterLocal : kDefineLocal;
    case VKQT_MODEL:
      return alter ? kAlterModel : kDefineModel;
    case VKQT_ALIAS:
      return alter ? kAlterAlias : kDefineAlias;
    default:
      return alter ? kAlterRemote : kDefineRemote;
  }
}

// The one attribute of a keyword within the groups (no command accepts two
// attributes of one keyword).
constexpr const Attr* findAttr(Tok tok, u32 groups) {
  for (const Attr& a : kAttrs) {
    if (a.tok == tok && (a.groups & groups) != 0) return &a;
  }
  return nullptr;
}

// The parameter id a queue attribute keyword sets: DISPLAY selects by the
// same ids.  A keyword without one does not compile.
constexpr i32 queueAttrId(Tok tok) {
  const Attr* a = findAttr(tok, kAnyQueue);
  if (a == nullptr || a->id == 0) throw "not a queue attribute";
  return a->id;
}

// ---------------------------------------------------------------------
// The parameter ids of the channel attribute keywords, which DISPLAY
// CHANNEL and DISPLAY CLUSQMGR select by (the attributes themselves are
// not taken yet).
// ---------------------------------------------------------------------
struct KeywordId {
  Tok tok;
  i32 id;
};
// DESCR, MAXMSGL and XMITQ have channel ids of their own, different from the ids the same keywords
// have in kAttrs. CLUSTER and CLUSNL use the same ids in both places.
constexpr KeywordId kChannelKeywordIds[] = {
    {Tok::DESCR, VKP_DESCR_CHANNEL}, {Tok::TRPTYPE, VKP_TRPTYPE},
    {Tok::SCYEXIT, VKP_SCYEXIT},     {Tok::SENDEXIT, VKP_SENDEXIT},
    {Tok::RCVEXIT, VKP_RCVEXIT},     {Tok::MAXMSGL, VKP_MAXMSGL_CHANNEL},
    {Tok::HBINT, VKP_HBINT},         {Tok::SCYDATA, VKP_SCYDATA},
    {Tok::SENDDATA, VKP_SENDDATA},   {Tok::RCVDATA, VKP_RCVDATA},
    {Tok::XMITQ, VKP_XMITQ_CHANNEL}, {Tok::MCANAME, VKP_MCANAME},
    {Tok::DISCINT, VKP_DISCINT},     {Tok::SEQWRAP, VKP_SEQWRAP},
    {Tok::SHORTRTY, VKP_SHORTRTY},   {Tok::SHORTTMR, VKP_SHORTTMR},
    {Tok::LONGRTY, VKP_LONGRTY},     {Tok::LONGTMR, VKP_LONGTMR},
    {Tok::BATCHSZ, VKP_BATCHSZ},     {Tok::CONVERT, VKP_CONVERT},
    {Tok::CONNAME, VKP_CONNAME},     {Tok::MODENAME, VKP_MODENAME},
    {Tok::TPNAME, VKP_TPNAME},       {Tok::MCATYPE, VKP_MCATYPE},
    {Tok::USERID, VKP_USERID},       {Tok::PASSWORD, VKP_PASSWORD},
    {Tok::MCAUSER, VKP_MCAUSER},     {Tok::NPMSPEED, VKP_NPMSPEED},
    {Tok::BATCHINT, VKP_BATCHINT},   {Tok::MSGDATA, VKP_MSGDATA},
    {Tok::MSGEXIT, VKP_MSGEXIT},     {Tok::PUTAUT, VKP_PUTAUT},
    {Tok::MREXIT, VKP_MREXIT},       {Tok::MRTMR, VKP_MRTMR},
    {Tok::MRRTY, VKP_MRRTY},         {Tok::MRDATA, VKP_MRDATA},
    {Tok::QMNAME, VKP_QMNAME},       {Tok::CLUSTER, VKP_CLUSTER},
    {Tok::CLUSNL, VKP_CLUSNL},       {Tok::NETPRTY, VKP_NETPRTY},
};

// Used like queueAttrId(): a keyword missing from the table above breaks the build of the selector
// table that names it, so no wrong id can reach a message.
constexpr i32 channelAttrId(Tok tok) {
  for (const KeywordId& k : kChannelKeywordIds) {
    if (k.tok == tok) return k.id;
  }
  throw "not a channel attribute";
}

// ---------------------------------------------------------------------
// DISPLAY: selector words per form.  An id of 0 (STGCLASS) is accepted
// and selects nothing.
// ---------------------------------------------------------------------
constexpr KeywordId kProcessSelectors[] = {
    {Tok::DESCR, VKP_DESCR_PROCESS}, {Tok::APPLTYPE, VKP_APPLTYPE}, {Tok::APPLICID, VKP_APPLICID},
    {Tok::USERDATA, VKP_USERDATA},   {Tok::ENVRDATA, VKP_ENVRDATA}, {Tok::ALTDATE, VKP_ALTDATE},
    {Tok::ALTTIME, VKP_ALTTIME},
};

// NAMCOUNT, ALTDATE and ALTTIME can only be displayed; no row of kAttrs lets DEFINE or ALTER set
// them.
constexpr KeywordId kNamelistSelectors[] = {
    {Tok::DESCR, VKP_DESCR_NAMELIST}, {Tok::NAMCOUNT, VKP_NAMCOUNT}, {Tok::NAMES, VKP_NAMES},
    {Tok::ALTDATE, VKP_ALTDATE},      {Tok::ALTTIME, VKP_ALTTIME},
};

// The ids are written out because queueAttrId() would give the wrong ones here: DESCR would become
// VKP_DESCR_Q instead of VKP_DESCR_QMGR.
constexpr KeywordId kQMgrSelectors[] = {
    {Tok::QMNAME, VKP_QMNAME},     {Tok::DESCR, VKP_DESCR_QMGR},  {Tok::TRIGINT, VKP_TRIGINT},
    {Tok::DEADQ, VKP_DEADQ},       {Tok::DEFXMITQ, VKP_DEFXMITQ}, {Tok::MAXHANDS, VKP_MAXHANDS},
    {Tok::MAXUMSGS, VKP_MAXUMSGS}, {Tok::PLATFORM, VKP_PLATFORM}, {Tok::CMDLEVEL, VKP_CMDLEVEL},
    {Tok::CCSID, VKP_CCSID},       {Tok::MAXPRTY, VKP_MAXPRTY},   {Tok::COMMANDQ, VKP_COMMANDQ},
    {Tok::SYNCPT, VKP_SYNCPT},     {Tok::MAXMSGL, VKP_MAXMSGL},   {Tok::AUTHOREV, VKP_AUTHOREV},
    {Tok::INHIBTEV, VKP_INHIBTEV}, {Tok::LOCALEV, VKP_LOCALEV},   {Tok::REMOTEEV, VKP_REMOTEEV},
    {Tok::STRSTPEV, VKP_STRSTPEV}, {Tok::PERFMEV, VKP_PERFMEV},   {Tok::DISTL, VKP_DISTL},
    {Tok::CHAD, VKP_CHAD},         {Tok::CHADEV, VKP_CHADEV},     {Tok::CHADEXIT, VKP_CHADEXIT},
    {Tok::CLWLEXIT, VKP_CLWLEXIT}, {Tok::CLWLDATA, VKP_CLWLDATA}, {Tok::CLWLLEN, VKP_CLWLLEN},
    {Tok::REPOS, VKP_REPOS},       {Tok::REPOSNL, VKP_REPOSNL},   {Tok::CRDATE, VKP_CRDATE},
    {Tok::CRTIME, VKP_CRTIME},     {Tok::ALTDATE, VKP_ALTDATE},   {Tok::ALTTIME, VKP_ALTTIME},
    {Tok::QMID, VKP_QMID},
};

// Writes the keyword once and takes its id from kAttrs, so a selector cannot drift from the
// attribute it displays. Only the rows without a settable attribute carry an id of their own.
#define USC_QUEUE_ATTR(word) {Tok::word, queueAttrId(Tok::word)}
// Shared by DISPLAY QUEUE and the five typed forms. CLUSTER and CLUSNL here are the bare keywords,
// which only select; with the parenthesis they are other tokens and are handled by filter().
constexpr KeywordId kQueueSelectors[] = {
    USC_QUEUE_ATTR(DESCR),    USC_QUEUE_ATTR(PUT),      USC_QUEUE_ATTR(DEFPRTY),
    USC_QUEUE_ATTR(DEFPSIST), USC_QUEUE_ATTR(MAXDEPTH), USC_QUEUE_ATTR(PROCESS),
    USC_QUEUE_ATTR(TRIGGER),  USC_QUEUE_ATTR(MAXMSGL),  USC_QUEUE_ATTR(BOTHRESH),
    USC_QUEUE_ATTR(BOQNAME),  USC_QUEUE_ATTR(INITQ),    USC_QUEUE_ATTR(USAGE),
    USC_QUEUE_ATTR(SHARE),    USC_QUEUE_ATTR(DEFSOPT),  USC_QUEUE_ATTR(MSGDLVSQ),
    USC_QUEUE_ATTR(RETINTVL), USC_QUEUE_ATTR(TRIGTYPE), USC_QUEUE_ATTR(TRIGDPTH),
    USC_QUEUE_ATTR(TRIGMPRI), USC_QUEUE_ATTR(TRIGDATA), USC_QUEUE_ATTR(DEFTYPE),
    USC_QUEUE_ATTR(HARDENBO), USC_QUEUE_ATTR(DISTL),    USC_QUEUE_ATTR(GET),
    USC_QUEUE_ATTR(TARGQ),    USC_QUEUE_ATTR(RNAME),    USC_QUEUE_ATTR(RQMNAME),
    USC_QUEUE_ATTR(XMITQ),    USC_QUEUE_ATTR(QDEPTHHI), USC_QUEUE_ATTR(QDEPTHLO),
    USC_QUEUE_ATTR(QDPMAXEV), USC_QUEUE_ATTR(QDPHIEV),  USC_QUEUE_ATTR(QDPLOEV),
    USC_QUEUE_ATTR(QSVCINT),  USC_QUEUE_ATTR(QSVCIEV),  USC_QUEUE_ATTR(SCOPE),
    USC_QUEUE_ATTR(CLUSTER),  USC_QUEUE_ATTR(CLUSNL),   USC_QUEUE_ATTR(DEFBIND),
    {Tok::TYPE, VKP_QTYPE},         {Tok::OPPROCS, VKP_OPPROCS},   {Tok::IPPROCS, VKP_IPPROCS},
    {Tok::CURDEPTH, VKP_CURDEPTH},  {Tok::CRDATE, VKP_CRDATE},     {Tok::CRTIME, VKP_CRTIME},
    {Tok::ALTDATE, VKP_ALTDATE},    {Tok::ALTTIME, VKP_ALTTIME},   {Tok::CLUSDATE, VKP_CLUSDATE},
    {Tok::CLUSTIME, VKP_CLUSTIME},  {Tok::QMID, VKP_QMID},         {Tok::CLUSQMGR, VKP_CLUSQMGR},
    {Tok::CLUSQT, VKP_CLUSQT},      {Tok::STGCLASS, 0},
};
#undef USC_QUEUE_ATTR

// The same for channel keywords. It stays defined for two tables, kChannelSelectors and
// kClusQMgrSelectors.
#define USC_CHANNEL_ATTR(word) {Tok::word, channelAttrId(Tok::word)}
// TYPE as a bare word selects the channel type; TYPE( with its parenthesis is the token TypeParen
// and restricts the answer instead.
constexpr KeywordId kChannelSelectors[] = {
    USC_CHANNEL_ATTR(DESCR),    USC_CHANNEL_ATTR(TRPTYPE),  USC_CHANNEL_ATTR(CONNAME),
    USC_CHANNEL_ATTR(BATCHSZ),  USC_CHANNEL_ATTR(SCYEXIT),  USC_CHANNEL_ATTR(MSGEXIT),
    USC_CHANNEL_ATTR(SENDEXIT), USC_CHANNEL_ATTR(RCVEXIT),  USC_CHANNEL_ATTR(SEQWRAP),
    USC_CHANNEL_ATTR(MAXMSGL),  USC_CHANNEL_ATTR(SCYDATA),  USC_CHANNEL_ATTR(MSGDATA),
    USC_CHANNEL_ATTR(SENDDATA), USC_CHANNEL_ATTR(RCVDATA),  USC_CHANNEL_ATTR(MODENAME),
    USC_CHANNEL_ATTR(TPNAME),   USC_CHANNEL_ATTR(XMITQ),    USC_CHANNEL_ATTR(MCANAME),
    USC_CHANNEL_ATTR(DISCINT),  USC_CHANNEL_ATTR(SHORTRTY), USC_CHANNEL_ATTR(SHORTTMR),
    USC_CHANNEL_ATTR(LONGRTY),  USC_CHANNEL_ATTR(LONGTMR),  USC_CHANNEL_ATTR(CONVERT),
    USC_CHANNEL_ATTR(PUTAUT),   USC_CHANNEL_ATTR(QMNAME),   USC_CHANNEL_ATTR(MCATYPE),
    USC_CHANNEL_ATTR(USERID),   USC_CHANNEL_ATTR(PASSWORD), USC_CHANNEL_ATTR(MCAUSER),
    USC_CHANNEL_ATTR(MREXIT),   USC_CHANNEL_ATTR(MRTMR),    USC_CHANNEL_ATTR(MRRTY),
    USC_CHANNEL_ATTR(MRDATA),   USC_CHANNEL_ATTR(HBINT),    USC_CHANNEL_ATTR(NPMSPEED),
    USC_CHANNEL_ATTR(BATCHINT), USC_CHANNEL_ATTR(CLUSTER),  USC_CHANNEL_ATTR(CLUSNL),
    USC_CHANNEL_ATTR(NETPRTY),  {Tok::TYPE, VKP_CHLTYPE},   {Tok::ALTDATE, VKP_ALTDATE},
    {Tok::ALTTIME, VKP_ALTTIME},
};

// DEFTYPE has its own id here, VKP_DEFTYPE_CLUSQMGR, not the VKP_DEFTYPE of model queues. Bare
// CLUSTER and CHANNEL select, while ClusterParen and ChannelParen are filters.
constexpr KeywordId kClusQMgrSelectors[] = {
    USC_CHANNEL_ATTR(BATCHSZ),  USC_CHANNEL_ATTR(BATCHINT), USC_CHANNEL_ATTR(CONNAME),
    USC_CHANNEL_ATTR(CONVERT),  USC_CHANNEL_ATTR(CLUSTER),  USC_CHANNEL_ATTR(DESCR),
    USC_CHANNEL_ATTR(DISCINT),  USC_CHANNEL_ATTR(HBINT),    USC_CHANNEL_ATTR(LONGRTY),
    USC_CHANNEL_ATTR(LONGTMR),  USC_CHANNEL_ATTR(MAXMSGL),  USC_CHANNEL_ATTR(MCANAME),
    USC_CHANNEL_ATTR(MCATYPE),  USC_CHANNEL_ATTR(MCAUSER),  USC_CHANNEL_ATTR(MODENAME),
    USC_CHANNEL_ATTR(MREXIT),   USC_CHANNEL_ATTR(MRTMR),    USC_CHANNEL_ATTR(MRRTY),
    USC_CHANNEL_ATTR(MRDATA),   USC_CHANNEL_ATTR(NETPRTY),  USC_CHANNEL_ATTR(NPMSPEED),
    USC_CHANNEL_ATTR(PUTAUT),   USC_CHANNEL_ATTR(SEQWRAP),  USC_CHANNEL_ATTR(SHORTRTY),
    USC_CHANNEL_ATTR(SHORTTMR), USC_CHANNEL_ATTR(TPNAME),   USC_CHANNEL_ATTR(TRPTYPE),
    USC_CHANNEL_ATTR(XMITQ),    USC_CHANNEL_ATTR(USERID),   USC_CHANNEL_ATTR(PASSWORD),
    USC_CHANNEL_ATTR(SCYEXIT),  USC_CHANNEL_ATTR(MSGEXIT),  USC_CHANNEL_ATTR(SENDEXIT),
    USC_CHANNEL_ATTR(RCVEXIT),  USC_CHANNEL_ATTR(SCYDATA),  USC_CHANNEL_ATTR(MSGDATA),
    USC_CHANNEL_ATTR(SENDDATA), USC_CHANNEL_ATTR(RCVDATA),  {Tok::CHANNEL, VKP_CHANNEL},
    {Tok::ALTDATE, VKP_ALTDATE},   {Tok::ALTTIME, VKP_ALTTIME}, {Tok::CLUSDATE, VKP_CLUSDATE},
    {Tok::CLUSTIME, VKP_CLUSTIME}, {Tok::DEFTYPE, VKP_DEFTYPE_CLUSQMGR},
    {Tok::QMTYPE, VKP_QMTYPE},     {Tok::QMID, VKP_QMID},       {Tok::STATUS, VKP_STATUS},
    {Tok::SUSPEND, VKP_SUSPEND},
};
#undef USC_CHANNEL_ATTR

// XMITQ, CONNAME, CURRENT and SAVED must stay out of this table. displayItem() searches the
// selectors first, so a row for one of them would keep filter() from ever seeing that word.
constexpr KeywordId kChStatusSelectors[] = {
    {Tok::STATUS, VKP_STATUS},     {Tok::INDOUBT, VKP_INDOUBT},   {Tok::LSTSEQNO, VKP_LSTSEQNO},
    {Tok::LSTLUWID, VKP_LSTLUWID}, {Tok::CURMSGS, VKP_CURMSGS},   {Tok::CURSEQNO, VKP_CURSEQNO},
    {Tok::CURLUWID, VKP_CURLUWID}, {Tok::LSTMSGTI, VKP_LSTMSGTI}, {Tok::LSTMSGDA, VKP_LSTMSGDA},
    {Tok::MSGS, VKP_MSGS},         {Tok::BYTSSENT, VKP_BYTSSENT}, {Tok::BYTSRCVD, VKP_BYTSRCVD},
    {Tok::BATCHES, VKP_BATCHES},   {Tok::BATCHSZ, VKP_BATCHSZ},   {Tok::HBINT, VKP_HBINT},
    {Tok::NPMSPEED, VKP_NPMSPEED}, {Tok::CHSTATI, VKP_CHSTATI},   {Tok::CHSTADA, VKP_CHSTADA},
    {Tok::BUFSSENT, VKP_BUFSSENT}, {Tok::BUFSRCVD, VKP_BUFSRCVD}, {Tok::LONGRTS, VKP_LONGRTS},
    {Tok::SHORTRTS, VKP_SHORTRTS}, {Tok::JOBNAME, VKP_JOBNAME},   {Tok::MCASTAT, VKP_MCASTAT},
    {Tok::STOPREQ, VKP_STOPREQ},
};

// Says which restricting words a DISPLAY form takes beside its selectors; filter() has one case
// for each value.
enum class Filters : u8 { None, Queue, Channel, ClusQMgr, ChStatus };

// Everything that differs between the DISPLAY forms. displayCommand() reads the name by it,
// displayItem() the selectors and filters, and finishDisplay() completes the list from it, so a
// form much like the present ones needs only a row.
struct DisplayForm {
  // The token that picks the row. For CHANNEL it is ChannelParen, which has already swallowed the
  // opening parenthesis.
  Tok object;
  i32 errType;
  i32 command;
  // The parameter id the collected selectors are sent under; finishDisplay() hands it to
  // AddDspAttrs().
  i32 listId;
  i32 nameId;       // 0: the form names no object (QMGR)
  // The greatest length passed to the builder for the name: 48, or 20 for channel names.
  u32 nameMax;
  // Makes the answer carry the object's name even if the user did not ask for it. The two channel
  // forms have 0.
  i32 nameSelector; // appended to the user's selectors, 0 for none
  bool nameSelectorAlone;  // only when no selector is given (QMGR)
  // 0 leaves slot 1 to the filters. Otherwise finishDisplay() writes this type there, so that
  // QLOCAL(A) asks for queues of type VKQT_LOCAL.
  i32 queueType;    // the typed queue forms: the type their slot 1 holds
  const KeywordId* selectors;
  u32 selectorCount;
  Filters filters;
  // Up to two ids, 0 for an unused place. QUEUE also asks for the type, since a generic name can
  // match queues of several types; the typed forms know it already.
  i32 generic[2];   // what names the objects of a generic name without selectors
};

// Takes the table only for its length, which the compiler deduces as N; the array itself is not
// read.
template <size_t N>
constexpr u32 countOf(const KeywordId (&)[N]) {
  return static_cast<u32>(N);
}

// Fills the two neighbouring fields selectors and selectorCount from one name, so the count always
// belongs to the table beside it.
#define USC_FORM_SELECTORS(table) table, countOf(table)
constexpr DisplayForm kDisplayForms[] = {
    {Tok::QMGR, USC_ERROBJ_QMGR, VKCMD_INQUIRE_Q_MGR, VKP_QMGR_ATTRS, 0, 0, VKP_QMNAME, true, 0,
     USC_FORM_SELECTORS(kQMgrSelectors), Filters::None, {0, 0}},
    {Tok::PROCESS, USC_ERROBJ_PROCESS, VKCMD_INQUIRE_PROCESS, VKP_PROCESS_ATTRS, VKP_PROCESS, 48,
     VKP_PROCESS, false, 0, USC_FORM_SELECTORS(kProcessSelectors), Filters::None, {VKP_PROCESS, 0}},
    {Tok::NAMELIST, USC_ERROBJ_NAMELIST, VKCMD_INQUIRE_NAMELIST, VKP_NAMELIST_ATTRS, VKP_NAMELIST,
     48, VKP_NAMELIST, false, 0, USC_FORM_SELECTORS(kNamelistSelectors), Filters::None,
     {VKP_NAMELIST, 0}},
    {Tok::CLUSQMGR, USC_ERROBJ_CLUSQMGR_CLUSTER, VKCMD_INQUIRE_CLUSTER_Q_MGR, VKP_CLUSQMGR_ATTRS,
     VKP_CLUSQMGR, 48, VKP_CLUSQMGR, false, 0, USC_FORM_SELECTORS(kClusQMgrSelectors),
     Filters::ClusQMgr, {VKP_CLUSQMGR, 0}},
    {Tok::QUEUE, USC_ERROBJ_QUEUE, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48, VKP_QUEUE, false, 0,
     USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue, {VKP_QUEUE, VKP_QTYPE}},
    {Tok::QLOCAL, USC_ERROBJ_QLOCAL, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48, VKP_QUEUE, false,
     VKQT_LOCAL, USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue, {VKP_QUEUE, 0}},
    {Tok::QMODEL, USC_ERROBJ_QMODEL, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48, VKP_QUEUE, false,
     VKQT_MODEL, USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue, {VKP_QUEUE, 0}},
    {Tok::QALIAS, USC_ERROBJ_QALIAS, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48, VKP_QUEUE, false,
     VKQT_ALIAS, USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue, {VKP_QUEUE, 0}},
    {Tok::QREMOTE, USC_ERROBJ_QREMOTE, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48, VKP_QUEUE,
     false, VKQT_REMOTE, USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue, {VKP_QUEUE, 0}},
    {Tok::QCLUSTER, USC_ERROBJ_QCLUSTER_CHINIT, VKCMD_INQUIRE_Q, VKP_Q_ATTRS, VKP_QUEUE, 48,
     VKP_QUEUE, false, VKQT_CLUSTER, USC_FORM_SELECTORS(kQueueSelectors), Filters::Queue,
     {VKP_QUEUE, 0}},
    {Tok::ChannelParen, USC_ERROBJ_CHANNEL, VKCMD_INQUIRE_CHANNEL, VKP_CHANNEL_ATTRS, VKP_CHANNEL,
     20, 0, false, 0, USC_FORM_SELECTORS(kChannelSelectors), Filters::Channel, {VKP_CHLTYPE, 0}},
    {Tok::CHSTATUS, USC_ERROBJ_CHSTATUS, VKCMD_INQUIRE_CHANNEL_STATUS, VKP_CHSTATUS_ATTRS,
     VKP_CHANNEL, 20, 0, false, 0, USC_FORM_SELECTORS(kChStatusSelectors), Filters::ChStatus,
     {0, 0}},
};
#undef USC_FORM_SELECTORS

// ---------------------------------------------------------------------
// The parser.  t_ is the look-ahead: the token just read, whose
// characters err_length already counts.  A method that fails leaves the
// parse's reason as it stands: 0x8405 for a token not allowed, or what the
// builder that failed set.
// ---------------------------------------------------------------------
class Grammar {
 public:
  // Holds the caller's parse by reference and keeps nothing of its own but the look-ahead, so the
  // parse must outlive the object.
  explicit Grammar(UscParse& p) : p_(p) {}

  // Reads the first token and branches on it; on success the end of the text has been read and the
  // finisher has run. The verbs share verb(), while the one-word copy commands go straight to
  // their own methods, because FROM... follows instead of an object keyword.
  bool command() {
    next();
    switch (t_) {
      case Tok::DELETE:
        return verb(USC_ERRCMD_DELETE, &Grammar::deleteCommand);
      case Tok::DEFINE:
      case Tok::DEF:
        return verb(USC_ERRCMD_DEFINE, &Grammar::defineCommand);
      case Tok::ALTER:
        // Set before anything else is read, so the builders of an ALTER can see that this is a
        // change. DEFINE leaves defType alone; LIKE and the copy commands set kDefCopy later.
        p_.defType = kDefChange;
        return verb(USC_ERRCMD_ALTER, &Grammar::alterCommand);
      case Tok::CLEAR:
        return verb(USC_ERRCMD_CLEAR, &Grammar::clearCommand);
      case Tok::PING:
        return verb(USC_ERRCMD_PING, &Grammar::pingCommand);
      case Tok::START:
        return verb(USC_ERRCMD_START, &Grammar::startCommand);
      case Tok::RESET:
        return verb(USC_ERRCMD_RESET, &Grammar::resetCommand);
      case Tok::STOP:
        return verb(USC_ERRCMD_STOP, &Grammar::stopCommand);
      case Tok::DISPLAY:
        return verb(USC_ERRCMD_DISPLAY, &Grammar::displayCommand);
      case Tok::RESOLVE:
        return verb(USC_ERRCMD_RESOLVE, &Grammar::resolveCommand);
      case Tok::RESUME:
        return verb(USC_ERRCMD_RESUME, &Grammar::resumeCommand);
      case Tok::SUSPEND:
        return verb(USC_ERRCMD_SUSPEND, &Grammar::suspendCommand);
      case Tok::REFRESH:
        return verb(USC_ERRCMD_REFRESH, &Grammar::refreshCommand);
      case Tok::END:
        // No processor serves END: the runner stops before it reaches the
        // parser, and a caller that parses it gets command 0.
        p_.errCmdName = USC_ERRCMD_END;
        // END takes no operand, so the next token must already be the end of the text. The command
        // is set before that test, unlike in finish().
        next();
        p_.command = VKCMD_NONE;
        return atEnd();
      case Tok::DEFPRCLIKE:
        return copyProcess();
      case Tok::DEFQLIKE:
        return copyQueue();
      case Tok::DEFNLLIKE:
        return copyNamelist();
      case Tok::DEFCHLLIKE:
        return copyChannel();
      default:
        return false;
    }
  }

 private:
  using Object = bool (Grammar::*)();

  UscParse& p_;
  Tok t_ = Tok::Eof;

  // Moves the look-ahead on by one token. p_.lex describes the token just read, so its text and
  // value must be used before the next call.
  void next() { t_ = yylex(p_); }
  i32 tokenValue() const { return p_.lex.value; }
  bool atEnd() const { return t_ == Tok::Eof; }
  // The builders return 0 for success while the grammar works with true; wrapping their calls in
  // this keeps the && and || chains readable.
  static bool ok(int builderResult) { return builderResult == 0; }

  // A verb, one separator, and its object clause.
  bool verb(i32 code, Object object) {
    // Recorded before the separator is checked, so the error record names the verb even when the
    // text breaks off right behind it.
    p_.errCmdName = code;
    next();
    if (t_ != Tok::Sep) return false;
    next();
    return (this->*object)();
  }

  // A separator that must come, then the token after it.
  bool separator() {
    if (t_ != Tok::Sep) return false;
    next();
    return true;
  }

  // ---- values ---------------------------------------------------------
  // Each reads up to its closing parenthesis, which stays the look-ahead:
  // the caller runs its builder, then reads on.

  // The current token as a name: unquoted names in capitals, quoted ones as
  // written.  Also records whether it was generic.
  bool nameToken(Str* out, bool* generic = nullptr) {
    bool made = false;
    switch (t_) {
      case Tok::Name:
      case Tok::Generic:
      case Tok::Star:
        made = handleString(p_, p_.lex.text, p_.lex.length, out);
        break;
      case Tok::Quoted:
      case Tok::QGeneric:
        made = handleQString(p_, p_.lex.text, p_.lex.length, out);
        break;
      default:
        return false;
    }
    // A lone asterisk counts as generic. Whether a generic name is allowed is not decided here;
    // the method accepts it like any other name.
    p_.genericString = t_ == Tok::Generic || t_ == Tok::QGeneric || t_ == Tok::Star;
    if (generic != nullptr) *generic = p_.genericString;
    return made;
  }

  // [SEP] ( name ), the keyword read.
  bool nameValue(Str* out, bool* generic = nullptr) {
    if (t_ == Tok::Sep) next();
    if (t_ != Tok::LParen) return false;
    next();
    return nameInParens(out, generic);
  }

  // name ), the opening parenthesis read.
  bool nameInParens(Str* out, bool* generic = nullptr) {
    if (!nameToken(out, generic)) return false;
    next();
    return t_ == Tok::RParen;
  }

  // ( n ), the keyword read (the number state skips separators).
  bool numberValue(i32* value) {
    if (t_ != Tok::LParen) return false;
    next();
    // A missing or non-numeric value is refused here, but the range is not looked at: the callers
    // pass their limits to AddIntParm().
    if (t_ != Tok::Number) return false;
    *value = tokenValue();
    next();
    return t_ == Tok::RParen;
  }

  // ( word ), the keyword read (the value state skips separators).
  template <size_t N>
  bool wordValue(const WordValue (&words)[N], i32* value) {
    if (t_ != Tok::LParen) return false;
    next();
    return wordInParens(words, N, value);
  }

  // word ), the opening parenthesis read.
  bool wordInParens(const WordValue* words, u32 count, i32* value) {
    bool found = false;
    // The table is searched while the word is still the look-ahead, because tokenValue() belongs
    // to the current token. Only after a hit does next() move on to the closing parenthesis.
    for (u32 i = 0; i < count && !found; ++i) {
      if (words[i].tok == t_) {
        *value = words[i].value == kTokenValue ? tokenValue() : words[i].value;
        found = true;
      }
    }
    if (!found) return false;
    next();
    return t_ == Tok::RParen;
  }
  // For callers with a table at hand. The overload above exists because the rows of kAttrs hold
  // only a pointer and a count.
  template <size_t N>
  bool wordInParens(const WordValue (&words)[N], i32* value) {
    return wordInParens(words, N, value);
  }

  // [SEP] ( name ... ) or [SEP] ( ): each item goes to the pending list as
  // it is read.
  bool namesValue() {
    if (t_ == Tok::Sep) next();
    if (t_ != Tok::LParen) return false;
    next();
    // An empty list is a value of its own with its own builder; without this test the loop below
    // would refuse the closing parenthesis as a name.
    if (t_ == Tok::RParen) return ok(AddStrZList(p_));
    // Items must arrive as tokens one right after another, since nameToken() refuses a Sep between
    // them. For ( A B ) the loop adds A, then B, and stops with the closing parenthesis as
    // look-ahead, as the other value methods do.
    do {
      Str item;
      if (!nameToken(&item) || !ok(AddStrList(p_, item))) return false;
      next();
    } while (t_ != Tok::RParen);
    return true;
  }

  // ---- DEFINE and ALTER attributes ------------------------------------
  // [SEP attribute] ...: every attribute after one separator, in any order.
  bool attributes(u32 groups) {
    while (t_ == Tok::Sep) {
      next();
      const Attr* a = findAttr(t_, groups);
      if (a == nullptr || !attribute(*a)) return false;
    }
    return true;
  }

  // Reads one attribute whose keyword is the look-ahead, runs its builder, and leaves the token
  // after it as look-ahead. PUT(DISABLED), for example, finds value 1 in kPutGet and calls
  // AddIntParm() with VKP_PUT, 1 and the range 0..kMaxInteger.
  bool attribute(const Attr& a) {
    switch (a.kind) {
      case Kind::Flag: {
        // The token's value is fetched while the keyword is still current. The range cannot come
        // from the row, whose min and max both hold the value, so the widest one is passed.
        const i32 value = a.min == kTokenValue ? tokenValue() : a.min;
        if (!ok(AddIntParm(p_, a.id, value, 0, kMaxInteger))) return false;
        break;
      }
      case Kind::Name:
      case Kind::Like:
      case Kind::Dropped: {
        // The three name kinds share the reading and differ only in what is done with the text.
        // Dropped must still have a well-formed name in parentheses; it then passes both tests
        // below without calling a builder.
        next();
        Str text;
        if (!nameValue(&text)) return false;
        if (a.kind == Kind::Name && !ok(AddStrParm(p_, a.id, text, static_cast<u32>(a.max)))) {
          return false;
        }
        if (a.kind == Kind::Like) {
          // LIKE turns the definition into a copy before its builder runs, and the source goes to
          // slot 0, which fromTo() also uses for the source of the one-word copy commands.
          p_.defType = kDefCopy;
          if (!ok(AddReqStrParm(p_, a.id, text, static_cast<u32>(a.max), 0))) return false;
        }
        break;
      }
      case Kind::Number: {
        next();
        i32 value = 0;
        // The limits come from the row: DEFPRTY(7) reaches the builder as 7 with 0 and 9. A value
        // out of range is therefore the builder's failure, not a refused token.
        if (!numberValue(&value) || !ok(AddIntParm(p_, a.id, value, a.min, a.max))) return false;
        break;
      }
      case Kind::Word:
      case Kind::ParenWord: {
        next();
        i32 value = 0;
        // For ParenWord the parenthesis was part of the keyword token, so the look-ahead is
        // already the word; testing for another parenthesis would refuse every such attribute.
        if (a.kind == Kind::Word) {
          if (t_ != Tok::LParen) return false;
          next();
        }
        if (!wordInParens(a.words, a.wordCount, &value) ||
            !ok(AddIntParm(p_, a.id, value, a.min, a.max))) {
          return false;
        }
        break;
      }
      case Kind::Names: {
        next();
        if (!namesValue() ||
            !ok(AddStrListMaxParm(p_, a.id, static_cast<u32>(a.min), static_cast<u32>(a.max)))) {
          return false;
        }
        break;
      }
    }
    // Passes the closing parenthesis, or the keyword itself for a flag. It stands after the
    // builders so that a failing builder is reported at its own attribute and not one token later.
    next();
    return true;
  }

  // QTYPE ( LCL | MDL | ALS | RMT ), then the token after it.
  bool queueTypeWord(i32* type) {
    if (t_ != Tok::QTYPE) return false;
    next();
    if (!wordValue(kQueueTypeWord, type)) return false;
    next();
    return true;
  }

  // CHLTYPE ( type ) into its slot, then the token after it.
  bool channelType(u32 slot) {
    if (t_ != Tok::CHLTYPE) return false;
    next();
    if (t_ != Tok::LParen) return false;
    next();
    // The loop runs through all rows without stopping; since each token stands in the table once,
    // the result is the one matching row, or null for a word that is no channel type.
    const ChannelType* type = nullptr;
    for (const ChannelType& c : kChannelTypes) {
      if (c.tok == t_) type = &c;
    }
    if (type == nullptr) return false;
    // Set before the closing parenthesis is checked, so a failure from here on can already be
    // reported with the channel type.
    p_.errTypeChannel = type->code;
    next();
    if (t_ != Tok::RParen || !ok(AddReqIntParm(p_, VKP_CHLTYPE, type->value, slot, 0, kMaxInteger))) {
      return false;
    }
    next();
    return true;
  }

  // OBJECT [SEP] ( name ), the look-ahead left at the closing parenthesis.
  bool objectName(i32 errType, Str* name, bool* generic = nullptr) {
    // Recorded before the name is read, so a bad or missing name is reported against the right
    // kind of object.
    p_.errTypeName = errType;
    next();
    return nameValue(name, generic);
  }

  // The same with the name into slot 0, then the token after it.
  bool objectInSlot(i32 errType, i32 id, u32 maxLength) {
    // Stores the name at once, for commands whose only object is the message's first parameter. On
    // return the look-ahead is the separator of an optional clause or the end of the text.
    Str name;
    if (!objectName(errType, &name) || !ok(AddReqStrParm(p_, id, name, maxLength, 0))) {
      return false;
    }
    next();
    return true;
  }

  // The same for an object whose finisher names it at the end.
  bool objectThenNext(i32 errType, Str* name) {
    // The name is kept by the caller instead of being written, since the DEFINE and ALTER
    // finishers take it as an argument after all attributes are in.
    if (!objectName(errType, name)) return false;
    next();
    return true;
  }

  // Last step of the commands without a finisher of their own. The command code is set only when
  // nothing is left in the text, so a refused command does not leave a code from here behind.
  bool finish(i32 command) {
    if (!atEnd()) return false;
    p_.command = command;
    return true;
  }

  // ---- DEFINE and ALTER -----------------------------------------------
  bool defineCommand() { return defineOrAlter(false); }
  // command() can store only parameterless members, hence this pair of wrappers around the common
  // routine.
  bool alterCommand() { return defineOrAlter(true); }

  // The two verbs share the syntax and differ in the groups they accept, in the slot of the
  // channel type and in the finisher. The finisher runs only after atEnd(), so it never sees a
  // command with text left over.
  bool defineOrAlter(bool alter) {
    Str name;
    switch (t_) {
      case Tok::PROCESS:
        if (!objectThenNext(USC_ERROBJ_PROCESS, &name)) return false;
        if (!attributes(alter ? kAlterProcess : kDefineProcess) || !atEnd()) return false;
        return ok(alter ? AddAltProAttrs(p_, name) : AddDefProAttrs(p_, name));
      case Tok::NAMELIST:
        if (!objectThenNext(USC_ERROBJ_NAMELIST, &name)) return false;
        if (!attributes(alter ? kAlterNamelist : kDefineNamelist) || !atEnd()) return false;
        // No alter flag is passed for namelists. What distinguishes the verbs here is the state of
        // the parse, where command() set defType for ALTER.
        return ok(AddNlAttrs(p_, name));
      case Tok::QLOCAL:
        return queue(USC_ERROBJ_QLOCAL, VKQT_LOCAL, alter);
      case Tok::QMODEL:
        return queue(USC_ERROBJ_QMODEL, VKQT_MODEL, alter);
      case Tok::QALIAS:
        return queue(USC_ERROBJ_QALIAS, VKQT_ALIAS, alter);
      case Tok::QREMOTE:
        return queue(USC_ERROBJ_QREMOTE, VKQT_REMOTE, alter);
      case Tok::QNAME: {
        // QNAME(name) QTYPE(type): the type decides the attributes.  QNAME
        // names no object code.
        if (!objectThenNext(USC_ERROBJ_NONE, &name) || !separator()) return false;
        i32 type = 0;
        if (!queueTypeWord(&type)) return false;
        // From here QNAME(A) QTYPE(LCL) is treated just like QLOCAL(A), with the same attributes
        // and the same finisher; only the object code of the error record differs.
        return queueAttributes(type, name, alter);
      }
      case Tok::QMGR:
        // A queue manager can be altered but not defined, so DEFINE QMGR is refused at this
        // keyword, before its object code is recorded.
        if (!alter) return false;
        p_.errTypeName = USC_ERROBJ_QMGR;
        next();
        if (!attributes(kAlterQMgr)) return false;
        return finish(VKCMD_CHANGE_Q_MGR);
      case Tok::CHANNEL: {
        if (!objectThenNext(USC_ERROBJ_CHANNEL, &name)) return false;
        // The separator before CHLTYPE may be left out, unlike the one before QTYPE, which
        // separator() insists on. CHLTYPE itself is required either way.
        if (t_ == Tok::Sep) next();
        if (!channelType(alter ? kSlotTypeAlter : kSlotTypeDefine)) return false;
        if (!attributes(kChannelGroups) || !atEnd()) return false;
        return ok(alter ? AddAltChlAttrs(p_, name) : AddDefChlAttrs(p_, name));
      }
      default:
        return false;
    }
  }

  bool queue(i32 errType, i32 type, bool alter) {
    Str name;
    if (!objectThenNext(errType, &name)) return false;
    return queueAttributes(type, name, alter);
  }

  // Common tail of all queue definitions, whether the type came from the keyword, from QTYPE or
  // from a copy command. The name is passed through to the finisher with the type.
  bool queueAttributes(i32 type, Str name, bool alter) {
    if (!attributes(queueGroups(type, alter)) || !atEnd()) return false;
    return ok(alter ? AddAltQAttrs(p_, type, name) : AddDefQAttrs(p_, type, name));
  }

  // ---- copy commands of one keyword -----------------------------------
  // KEYWORD SEP FROM(a) SEP TO(b): a into slot 0 as the from-object (the
  // command becomes a copy), b for the finisher.
  bool fromTo(Tok from, i32 fromId, u32 maxLength, Tok to, Str* target) {
    // Entered with the one-word command as look-ahead. On success the look-ahead is the token
    // after TO...(...), so the caller goes on with the attributes or the type clause.
    next();
    if (!separator() || t_ != from) return false;
    Str source;
    next();
    if (!nameValue(&source)) return false;
    // Marks the copy before the source is stored, in the same order as the LIKE attribute, so both
    // spellings reach the finisher with the same state.
    p_.defType = kDefCopy;
    if (!ok(AddReqStrParm(p_, fromId, source, maxLength, 0))) return false;
    next();
    if (!separator() || t_ != to) return false;
    next();
    // The target is only returned. It may not be written yet, because the finisher names the new
    // object once the attributes have been read.
    if (!nameValue(target)) return false;
    next();
    return true;
  }

  bool copyProcess() {
    Str target;
    // After the two names this is an ordinary DEFINE PROCESS, with the same attribute set and the
    // same finisher.
    if (!fromTo(Tok::FROMPRC, VKP_FROM_PROCESS, 48, Tok::TOPRC, &target)) return false;
    if (!attributes(kDefineProcess) || !atEnd()) return false;
    return ok(AddDefProAttrs(p_, target));
  }

  bool copyNamelist() {
    Str target;
    if (!fromTo(Tok::FROMNL, VKP_FROM_NAMELIST, 48, Tok::TONL, &target)) return false;
    if (!attributes(kDefineNamelist) || !atEnd()) return false;
    return ok(AddNlAttrs(p_, target));
  }

  bool copyQueue() {
    Str target;
    if (!fromTo(Tok::FROMQ, VKP_FROM_Q, 48, Tok::TOQ, &target) || !separator()) return false;
    // The queue type has to be given even though a source is named, because it decides which
    // attributes may follow. The false below selects the DEFINE sets.
    i32 type = 0;
    if (!queueTypeWord(&type)) return false;
    return queueAttributes(type, target, false);
  }

  bool copyChannel() {
    Str target;
    if (!fromTo(Tok::FROMCHL, VKP_FROM_CHANNEL, 20, Tok::TOCHL, &target) || !separator()) {
      return false;
    }
    // The type goes into the slot DEFINE uses, as a copy ends in the same finisher as DEFINE
    // CHANNEL. Channel names are limited to 20 characters, not 48.
    if (!channelType(kSlotTypeDefine)) return false;
    if (!attributes(kChannelGroups) || !atEnd()) return false;
    return ok(AddDefChlAttrs(p_, target));
  }

  // ---- control commands -----------------------------------------------
  bool deleteCommand() {
    switch (t_) {
      case Tok::PROCESS:
        return objectInSlot(USC_ERROBJ_PROCESS, VKP_PROCESS, 48) && finish(VKCMD_DELETE_PROCESS);
      case Tok::NAMELIST:
        return objectInSlot(USC_ERROBJ_NAMELIST, VKP_NAMELIST, 48) &&
               finish(VKCMD_DELETE_NAMELIST);
      case Tok::QLOCAL: {
        Str name;
        // Local queues write the type as a required integer in slot 1, directly after the name and
        // before PURGE is read; deleteQueue() adds it as an optional parameter instead.
        if (!objectName(USC_ERROBJ_QLOCAL, &name) || !ok(AddReqStrParm(p_, VKP_QUEUE, name, 48, 0)) ||
            !ok(AddReqIntParm(p_, VKP_QTYPE, VKQT_LOCAL, 1, 0, kMaxInteger))) {
          return false;
        }
        next();
        // PURGE or NOPURGE stands bare and at most once. The value is the token's own and must lie
        // in 0..1. Anything after it makes finish() fail.
        if (t_ == Tok::Sep) {
          next();
          i32 purge = 0;
          if (!matchWord(kPurge, t_, tokenValue(), &purge) ||
              !ok(AddIntParm(p_, VKP_PURGE, purge, 0, 1))) {
            return false;
          }
          next();
        }
        return finish(VKCMD_DELETE_Q);
      }
      case Tok::QALIAS:
        return deleteQueue(USC_ERROBJ_QALIAS, VKQT_ALIAS);
      case Tok::QMODEL:
        return deleteQueue(USC_ERROBJ_QMODEL, VKQT_MODEL);
      case Tok::QREMOTE:
        return deleteQueue(USC_ERROBJ_QREMOTE, VKQT_REMOTE);
      case Tok::QNAME:
        // QNAME states no type, so VKQT_ALL is sent.
        return deleteQueue(USC_ERROBJ_NONE, VKQT_ALL);
      case Tok::CHANNEL:
        if (!objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20)) return false;
        // CHLTABLE(...) may be left out, and then no such parameter is written. It is not
        // repeated: a second separator reaches finish() and is refused.
        if (t_ == Tok::Sep) {
          next();
          if (t_ != Tok::CHLTABLE) return false;
          next();
          i32 table = 0;
          if (!wordValue(kChlTable, &table) || !ok(AddIntParm(p_, VKP_CHLTABLE, table, 0, kMaxInteger))) {
            return false;
          }
          next();
        }
        return finish(VKCMD_DELETE_CHANNEL);
      default:
        return false;
    }
  }

  // The queue types other than local: the type is an optional parameter.
  bool deleteQueue(i32 errType, i32 type) {
    // The end is tested before the type is added, so a trailing token is refused before that
    // builder runs. finish() repeats the test because it also serves the other commands.
    return objectInSlot(errType, VKP_QUEUE, 48) && atEnd() &&
           ok(AddIntParm(p_, VKP_QTYPE, type, 0, kMaxInteger)) && finish(VKCMD_DELETE_Q);
  }

  bool clearCommand() {
    if (t_ != Tok::QLOCAL) return false;
    return objectInSlot(USC_ERROBJ_QLOCAL, VKP_QUEUE, 48) && finish(VKCMD_CLEAR_Q);
  }

  // [SEP KEY ( word )] into an optional integer, then the end.
  template <size_t N>
  bool optionalWord(Tok key, const WordValue (&words)[N], i32 id, i32 command) {
    if (t_ == Tok::Sep) {
      next();
      if (t_ != key) return false;
      next();
      i32 value = 0;
      if (!wordValue(words, &value) || !ok(AddIntParm(p_, id, value, 0, kMaxInteger))) return false;
      next();
    }
    return finish(command);
  }

  bool pingCommand() {
    // PING QMGR takes neither a name nor an option, so the end of the text must follow at once.
    if (t_ == Tok::QMGR) {
      p_.errTypeName = USC_ERROBJ_QMGR;
      next();
      return finish(VKCMD_PING_Q_MGR);
    }
    if (t_ != Tok::CHANNEL || !objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20)) return false;
    // DATALEN may stand more than once, only to be refused as a duplicate.
    while (t_ == Tok::Sep) {
      next();
      if (t_ != Tok::DATALEN) return false;
      next();
      i32 length = 0;
      // 16 and 32768 are the limits passed to the builder: DATALEN(8) is good syntax and is left
      // for the builder to judge.
      if (!numberValue(&length) || !ok(AddIntParm(p_, VKP_DATALEN, length, 16, 32768))) {
        return false;
      }
      next();
    }
    return finish(VKCMD_PING_CHANNEL);
  }

  bool startCommand() {
    switch (t_) {
      case Tok::CHANNEL:
        return objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20) && finish(VKCMD_START_CHANNEL);
      case Tok::CHINIT:
        p_.errTypeName = USC_ERROBJ_QCLUSTER_CHINIT;
        next();
        if (t_ == Tok::Sep) {
          next();
          // Both keywords name the initiation queue and write the same parameter in slot 0.
          // Without either, START CHINIT sends no queue name.
          if (t_ != Tok::INITQ && t_ != Tok::QNAME) return false;
          next();
          Str queue;
          if (!nameValue(&queue) || !ok(AddReqStrParm(p_, VKP_INITQ, queue, 48, 0))) return false;
          next();
        }
        return finish(VKCMD_START_CHANNEL_INIT);
      case Tok::LISTENER:
        // A listener has no name, so only the object code is recorded before the optional
        // transport type.
        p_.errTypeName = USC_ERROBJ_LISTENER;
        next();
        return optionalWord(Tok::TRPTYPE, kTrpType, VKP_TRPTYPE, VKCMD_START_CHANNEL_LISTENER);
      default:
        return false;
    }
  }

  bool resetCommand() {
    if (t_ == Tok::CHANNEL) {
      if (!objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20)) return false;
      if (t_ == Tok::Sep) {
        next();
        if (t_ != Tok::SEQNUM) return false;
        next();
        i32 number = 0;
        // The sequence number starts at 1, so the range passed for SEQNUM(0) excludes it. Without
        // the clause nothing is written.
        if (!numberValue(&number) || !ok(AddIntParm(p_, VKP_SEQNUM, number, 1, kMaxInteger))) {
          return false;
        }
        next();
      }
      return finish(VKCMD_RESET_CHANNEL);
    }
    if (t_ != Tok::CLUSTER ||
        !objectInSlot(USC_ERROBJ_CLUSQMGR_CLUSTER, VKP_CLUSTER, 48)) {
      return false;
    }
    // QMNAME(qmgr) and ACTION(FORCEREMOVE), both, in either order.
    bool qmName = false;
    bool action = false;
    // Each pass takes one clause, and the flags keep a clause from being taken twice. With ACTION
    // first, pass one sets action, pass two can only take QMNAME, and the loop ends. The required
    // separator makes a missing second clause fail here, and a third one fails in finish().
    while (!(qmName && action)) {
      if (!separator()) return false;
      if (t_ == Tok::QMNAME && !qmName) {
        next();
        Str qmgr;
        if (!nameValue(&qmgr) || !ok(AddStrParm(p_, VKP_QMNAME, qmgr, 48))) return false;
        qmName = true;
      } else if (t_ == Tok::ACTION && !action) {
        next();
        i32 value = 0;
        if (!wordValue(kForceRemove, &value) ||
            !ok(AddIntParm(p_, VKP_ACTION_RESET, value, 0, kMaxInteger))) {
          return false;
        }
        action = true;
      } else {
        return false;
      }
      next();
    }
    return finish(VKCMD_RESET_CLUSTER);
  }

  bool stopCommand() {
    if (t_ != Tok::CHANNEL || !objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20)) return false;
    return optionalWord(Tok::MODE, kMode, VKP_MODE, VKCMD_STOP_CHANNEL);
  }

  bool resolveCommand() {
    // ACTION is required here, so the separator is demanded instead of being tested for as in
    // optionalWord().
    if (t_ != Tok::CHANNEL || !objectInSlot(USC_ERROBJ_CHANNEL, VKP_CHANNEL, 20) ||
        !separator() || t_ != Tok::ACTION) {
      return false;
    }
    next();
    i32 value = 0;
    if (!wordValue(kResolve, &value) ||
        !ok(AddIntParm(p_, VKP_ACTION_RESOLVE, value, 0, kMaxInteger))) {
      return false;
    }
    next();
    return finish(VKCMD_RESOLVE_CHANNEL);
  }

  // QMGR SEP CLUSTER(cluster) or CLUSNL(namelist), into slot 0.
  bool clusterOfQMgr() {
    if (t_ != Tok::QMGR) return false;
    next();
    if (!separator()) return false;
    if (t_ == Tok::CLUSTER) return objectInSlot(USC_ERROBJ_CLUSQMGR_CLUSTER, VKP_CLUSTER, 48);
    if (t_ == Tok::CLUSNL) return objectInSlot(USC_ERROBJ_CLUSNL, VKP_CLUSNL, 48);
    return false;
  }

  bool resumeCommand() { return clusterOfQMgr() && finish(VKCMD_RESUME_Q_MGR_CLUSTER); }

  bool suspendCommand() {
    return clusterOfQMgr() && optionalWord(Tok::MODE, kMode, VKP_MODE, VKCMD_SUSPEND_Q_MGR_CLUSTER);
  }

  bool refreshCommand() {
    if (t_ == Tok::CLUSTER) {
      Str cluster;
      if (!objectName(USC_ERROBJ_CLUSQMGR_CLUSTER, &cluster) ||
          !ok(AddStrParm(p_, VKP_CLUSTER, cluster, 48))) {
        return false;
      }
      next();
      return finish(VKCMD_REFRESH_CLUSTER);
    }
    if (t_ != Tok::SECURITY) return false;
    p_.errTypeName = USC_ERROBJ_SECURITY;
    next();
    // SECURITY, or SECURITY(*) with the lone asterisk only.
    if (t_ == Tok::Sep) {
      next();
      if (t_ != Tok::LParen) return false;
    }
    // Reached with or without a separator before it. After a separator the parenthesis was already
    // demanded above; without one it may be missing, and SECURITY alone goes straight to finish().
    if (t_ == Tok::LParen) {
      next();
      // Only the lone asterisk has this token; a generic such as A* is another token and is
      // refused.
      if (t_ != Tok::Star) return false;
      next();
      if (t_ != Tok::RParen) return false;
      next();
    }
    return finish(VKCMD_REFRESH_SECURITY);
  }

  // ---- DISPLAY --------------------------------------------------------
  bool displayCommand() {
    const DisplayForm* form = nullptr;
    for (const DisplayForm& f : kDisplayForms) {
      if (f.object == t_) form = &f;
    }
    if (form == nullptr) return false;
    p_.errTypeName = form->errType;
    // Kept apart from p_.genericString because names in filters overwrite that one. In DISPLAY
    // QUEUE(A*) CLUSTER(C) the flag must still say generic when the list is completed.
    bool generic = false;
    if (form->nameId != 0) {
      Str name;
      next();
      // ChannelParen has consumed the parenthesis already, so only the rest is read for it. The
      // generic flag is filled by both branches.
      const bool named = form->object == Tok::ChannelParen ? nameInParens(&name, &generic)
                                                           : nameValue(&name, &generic);
      if (!named || !ok(AddReqStrParm(p_, form->nameId, name, form->nameMax, 0))) return false;
    }
    // Passes the closing parenthesis of the name or, for QMGR, the keyword itself, since that form
    // has no name.
    next();
    // Becomes true with the first filter. It is needed because a filter such as CLUSINFO fills a
    // slot but adds nothing to the selector list, so the list alone would not show that the user
    // asked for something.
    bool filtered = false;
    while (t_ == Tok::Sep) {
      next();
      if (!displayItem(*form, &filtered)) return false;
    }
    if (!atEnd()) return false;
    return finishDisplay(*form, generic, filtered);
  }

  // One selector word, ALL, or a filter of the form.
  bool displayItem(const DisplayForm& form, bool* filtered) {
    // Tested first because ALL is valid in every form and stands in none of the selector tables.
    // allDisp records the request for everything in the parse as well.
    if (t_ == Tok::ALL) {
      if (!ok(AddListIntParm(p_, VKP_ALL))) return false;
      p_.allDisp = true;
      next();
      return true;
    }
    for (u32 i = 0; i < form.selectorCount; ++i) {
      if (form.selectors[i].tok != t_) continue;
      // STGCLASS has id 0 and calls no builder, so DISPLAY QUEUE(A) STGCLASS is completed in
      // finishDisplay() like a command without selectors.
      if (form.selectors[i].id != 0 && !ok(AddListIntParm(p_, form.selectors[i].id))) return false;
      next();
      return true;
    }
    // Only words that are no selectors get here. A word that is no filter either makes the command
    // fail at that token.
    if (!filter(form.filters)) return false;
    *filtered = true;
    next();
    return true;
  }

  // A filter fills a required slot; some also select.  The look-ahead
  // stays at the filter's last token.
  bool filter(Filters filters) {
    i32 value = 0;
    switch (filters) {
      case Filters::None:
        return false;
      case Filters::Queue:
        if (t_ == Tok::TypeParen) {
          next();
          return wordInParens(kDisplayQueueType, &value) &&
                 ok(AddReqIntParm(p_, VKP_QTYPE, value, 1, 0, kMaxInteger));
        }
        // A bare keyword is its own last token, so nothing is read here; displayItem() moves on.
        // The parameter's value is its own id.
        if (t_ == Tok::CLUSINFO) return ok(AddReqIntParm(p_, VKP_CLUSINFO, VKP_CLUSINFO, 2, 0, kMaxInteger));
        if (t_ == Tok::ClusterParen) return selectingName(VKP_CLUSTER, 48, 3);
        if (t_ == Tok::ClusnlParen) return selectingName(VKP_CLUSNL, 48, 4);
        return false;
      case Filters::Channel:
        if (t_ != Tok::TypeParen) return false;
        next();
        // The channel form has no nameSelector, so the filter itself adds the name to the list;
        // otherwise DISPLAY CHANNEL(C*) TYPE(SDR) would ask for no names.
        return wordInParens(kDisplayChannelType, &value) &&
               ok(AddReqIntParm(p_, VKP_CHLTYPE, value, 1, 0, kMaxInteger)) &&
               ok(AddListIntParm(p_, VKP_CHANNEL));
      case Filters::ClusQMgr:
        if (t_ == Tok::ClusterParen) return selectingName(VKP_CLUSTER, 48, 1);
        if (t_ == Tok::ChannelParen) return selectingName(VKP_CHANNEL, 20, 2);
        return false;
      case Filters::ChStatus: {
        Str name;
        if (t_ == Tok::XMITQ || t_ == Tok::CONNAME) {
          // Remembered before next(), because the keyword still decides the id, the length and the
          // slot after the name has replaced it as look-ahead.
          const bool xmitq = t_ == Tok::XMITQ;
          next();
          return nameValue(&name) && ok(AddReqStrParm(p_, xmitq ? VKP_XMITQ_CHANNEL : VKP_CONNAME,
                                                       name, xmitq ? 48 : 264, xmitq ? 1 : 2));
        }
        if (t_ == Tok::CURRENT) return ok(AddReqIntParm(p_, VKP_CHSTATUS_TYPE, 1011, 3, 0, kMaxInteger));
        // CURRENT and SAVED fill the same slot with different values, so they are alternatives and
        // not two independent filters.
        if (t_ == Tok::SAVED) return ok(AddReqIntParm(p_, VKP_CHSTATUS_TYPE, 1012, 3, 0, kMaxInteger));
        return false;
      }
    }
    return false;
  }

  // WORD( name ) into a slot, and the same id as a selector.
  bool selectingName(i32 id, u32 maxLength, u32 slot) {
    Str name;
    next();
    return nameInParens(&name) && ok(AddReqStrParm(p_, id, name, maxLength, slot)) &&
           ok(AddListIntParm(p_, id));
  }

  // The selector list when the whole command has been read.
  bool finishDisplay(const DisplayForm& form, bool generic, bool filtered) {
    if (p_.listParmsCount > 0 || filtered) {
      // The user's selectors and filters, then what names the object.
      if (form.nameSelector != 0 && !form.nameSelectorAlone &&
          !ok(AddListIntParm(p_, form.nameSelector))) {
        return false;
      }
    } else if (form.filters == Filters::ChStatus) {
      // Channel status without selectors asks for no list.
    } else if (!generic) {
      // One object: everything about it.
      if (form.nameSelector != 0 && !ok(AddListIntParm(p_, form.nameSelector))) return false;
      // Added after the name selector, if the form has one. DISPLAY CHANNEL(C) has none and asks
      // for VKP_ALL only.
      if (!ok(AddListIntParm(p_, VKP_ALL))) return false;
      p_.allDisp = true;
    } else {
      // A generic name: what names each object found.
      for (i32 id : form.generic) {
        if (id != 0 && !ok(AddListIntParm(p_, id))) return false;
      }
    }
    // The typed forms put their type into slot 1, so QLOCAL and QUEUE share one command and differ
    // in this parameter.
    if (form.queueType != 0 &&
        !ok(AddReqIntParm(p_, VKP_QTYPE, form.queueType, 1, 0, kMaxInteger))) {
      return false;
    }
    // Must come last, as it is given the command and the list id for the selectors gathered above.
    return ok(AddDspAttrs(p_, form.command, form.listId));
  }
};

}  // namespace

// Entry point of the parse: 0 when the whole text was a command and its builders succeeded, 1
// otherwise, with the reason left in p. The grammar object lives for one call only, so nothing but
// p carries over from one parse to the next.
int yyparse(UscParse& p) {
  XTR_FUNCTION(fn19::yyparse);
  Grammar grammar(p);
  XTR_RETURN(grammar.command() ? 0 : 1);
}

}  // namespace usc
