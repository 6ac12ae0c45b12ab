// Kernel verbs: attributes set by selector.
//
// kqiSelectorsToAttrs is the one place that decides which attribute of
// which object may be changed, by whom and to what value: every settable
// selector is one row of kSetRules (objects, callers, valid values, field,
// width, name check), and a selector without a row fails the request
// (2067).  The walk writes into the caller's private copy of the record;
// the callers store the copy only when the walk returns 0.
//
// The set verbs change an object as a whole or not at all: kpiVKSET
// through a handle opened for set (the application's few attributes),
// kpiSPISet1 by the object's name for the command processors (every
// settable attribute, with force for changes that disturb open handles).
// A queue's catalogue and entry locks are held from the copy of its record
// through the check to the store (kqiUpdateQAttrs), so no other set, put
// or get of the queue runs in between; a forced change raises the entry's
// change number, and every handle whose path passed it then fails its path
// check (kqiQPathCheck) with 2041.
#include <cstdint>
#include <cstring>
#include <vector>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "xcsos.h"
#include "xcsfault.h"
#include "zsq.h"
#include "xcsconv.h"
#include "zsl.h"
#include "zut.h"

namespace {

// The objects a rule serves: the four queue classes, then the other types.
enum Objects : u16 {
  kL = 0x1, kM = 0x2, kA = 0x4, kR = 0x8, kQM = 0x10, kPR = 0x20, kNL = 0x40,
  kLM = kL | kM, kLAR = kL | kA | kR, kLMAR = kL | kM | kA | kR,
};

// How a value is judged.
enum class Valid : u8 {
  Any,       // every value
  Range,     // Lo..Hi, compared unsigned (negative values fail)
  AtLeast,   // Lo or more, compared signed
  DefType,   // a local queue 1; a model 2 or 3
  MaxDepth,  // 0..MaxQDepthLimit
  QMgrMsgL,  // the queue manager's MAXMSGL (below)
  CCSID,     // 0..65535, after the character-set table
  Text,      // characters taken as they are
  Name,      // characters that must make an object name or blanks
  Names,     // a namelist's names: count, length, names
};

// Where a character value goes beyond a field of the record.
enum class Into : u8 { Field, ClusterName, ClusterNamelist, Names };

struct SetRule {
  i32 Selector;
  const char* Keyword;
  u16 Objects;
  bool Application;  // open to the application's set (mode 1)
  Valid How;
  i32 Lo, Hi;
  u16 At;     // field offset in the record
  u16 Width;  // 0 an integer; the length of a character value
  Into Where;
};

constexpr Valid Any = Valid::Any, Rng = Valid::Range, Least = Valid::AtLeast,
                Txt = Valid::Text, Nam = Valid::Name;
constexpr Into F = Into::Field;

// Every settable selector.  Selector 13 has two rows: the queue manager's
// and a queue's MAXMSGL follow different rules.
// clang-format off
constexpr SetRule kSetRules[] = {
    {1,    "APPLTYPE", kPR,  false, Any,   0, 0,         120, 0,   F},
    {2,    "CCSID",    kQM,  false, Valid::CCSID, 0, 65535, 232, 0, F},
    {4,    "DEFSOPT",  kLM,  false, Any,   0, 0,         332, 0,   F},
    {5,    "DEFPSIST", kLMAR, false, Rng,  0, 1,         136, 0,   F},
    {6,    "DEFPRTY",  kLMAR, false, Rng,  0, 9,         132, 0,   F},
    {7,    "DEFTYPE",  kLM,  false, Valid::DefType, 0, 0, 348, 0,  F},
    {8,    "HARDENBO", kLM,  false, Rng,   0, 1,         336, 0,   F},
    {9,    "GET",      kLM | kA, true, Rng, 0, 1,        124, 0,   F},
    {10,   "PUT",      kLMAR, true, Rng,   0, 1,         128, 0,   F},
    {11,   "MAXHANDS", kQM,  false, Least, 0, 0,         236, 0,   F},
    {12,   "USAGE",    kLM,  false, Rng,   0, 1,         352, 0,   F},
    {13,   "MAXMSGL",  kQM,  false, Valid::QMgrMsgL, 0, 0, 244, 0, F},
    {13,   "MAXMSGL",  kLM,  false, Rng,   0, 104857600, 272, 0,   F},
    {15,   "MAXDEPTH", kLM,  false, Valid::MaxDepth, 0, 0, 268, 0, F},
    {16,   "MSGDLVSQ", kLM,  false, Rng,   0, 1,         340, 0,   F},
    {21,   "RETINTVL", kLM,  false, Least, 0, 0,         344, 0,   F},
    {22,   "BOTHRESH", kLM,  false, Least, 0, 0,         276, 0,   F},
    {23,   "SHARE",    kLM,  false, Rng,   0, 1,         328, 0,   F},
    {24,   "TRIGGER",  kLM,  true,  Rng,   0, 1,         436, 0,   F},
    {25,   "TRIGINT",  kQM,  false, Least, 0, 0,         128, 0,   F},
    {26,   "TRIGMPRI", kLM,  true,  Rng,   0, 9,         444, 0,   F},
    {28,   "TRIGTYPE", kLM,  true,  Rng,   0, 3,         440, 0,   F},
    {29,   "TRIGDPTH", kLM,  true,  Least, 1, 0,         448, 0,   F},
    {33,   "MAXUMSGS", kQM,  false, Rng,   1, 999999999, 240, 0,   F},
    {34,   "DISTL",    kLM,  true,  Rng,   0, 1,         544, 0,   F},
    {40,   "QDEPTHHI", kLM,  false, Rng,   0, 100,       516, 0,   F},
    {41,   "QDEPTHLO", kLM,  false, Rng,   0, 100,       520, 0,   F},
    {42,   "QDPMAXEV", kLM,  false, Rng,   0, 1,         524, 0,   F},
    {43,   "QDPHIEV",  kLM,  false, Rng,   0, 1,         528, 0,   F},
    {44,   "QDPLOEV",  kLM,  false, Rng,   0, 1,         532, 0,   F},
    {45,   "SCOPE",    kLAR, false, Rng,   1, 2,         140, 0,   F},
    {46,   "QSVCIEV",  kLM,  false, Rng,   0, 2,         540, 0,   F},
    {47,   "AUTHOREV", kQM,  false, Rng,   0, 1,         300, 0,   F},
    {48,   "INHIBTEV", kQM,  false, Rng,   0, 1,         304, 0,   F},
    {49,   "LOCALEV",  kQM,  false, Rng,   0, 1,         308, 0,   F},
    {50,   "REMOTEEV", kQM,  false, Rng,   0, 1,         312, 0,   F},
    {52,   "STRSTPEV", kQM,  false, Rng,   0, 1,         320, 0,   F},
    {53,   "PERFMEV",  kQM,  false, Rng,   0, 1,         324, 0,   F},
    {54,   "QSVCINT",  kLM,  false, Least, 0, 0,         536, 0,   F},
    {55,   "CHAD",     kQM,  false, Rng,   0, 1,         332, 0,   F},
    {56,   "CHADEV",   kQM,  false, Rng,   0, 1,         336, 0,   F},
    {58,   "CLWLLEN",  kQM,  false, Least, 0, 0,         812, 0,   F},
    {61,   "DEFBIND",  kLAR, true,  Rng,   0, 1,         196, 0,   F},
    {2001, "APPLICID", kPR,  false, Txt,   0, 0,         124, 256, F},
    {2002, "TARGQ",    kA,   false, Nam,   0, 0,         220, 48,  F},
    {2006, "DEADQ",    kQM,  false, Nam,   0, 0,         132, 48,  F},
    {2007, "ENVRDATA", kPR,  false, Txt,   0, 0,         380, 128, F},
    {2008, "INITQ",    kLM,  false, Nam,   0, 0,         388, 48,  F},
    {2009, "DESCR",    kNL,  false, Txt,   0, 0,         56,  64,  F},
    {2011, "DESCR",    kPR,  false, Txt,   0, 0,         56,  64,  F},
    {2012, "PROCESS",  kLM,  false, Nam,   0, 0,         220, 48,  F},
    {2013, "DESCR",    kLMAR, false, Txt,  0, 0,         60,  64,  F},
    {2014, "DESCR",    kQM,  false, Txt,   0, 0,         56,  64,  F},
    {2017, "RQMNAME",  kR,   false, Txt,   0, 0,         268, 48,  F},
    {2018, "RNAME",    kR,   false, Txt,   0, 0,         220, 48,  F},
    {2019, "BOQNAME",  kLM,  false, Nam,   0, 0,         280, 48,  F},
    {2020, "NAMES",    kNL,  false, Valid::Names, 0, 0,  0,   8,   Into::Names},
    {2021, "USERDATA", kPR,  false, Txt,   0, 0,         508, 128, F},
    {2023, "TRIGDATA", kLM,  true,  Txt,   0, 0,         452, 64,  F},
    {2024, "XMITQ",    kR,   false, Nam,   0, 0,         316, 48,  F},
    {2025, "DEFXMITQ", kQM,  false, Nam,   0, 0,         252, 48,  F},
    {2026, "CHADEXIT", kQM,  false, Txt,   0, 0,         340, 128, F},
    {2029, "CLUSTER",  kLAR, false, Nam,   0, 0,         0,   48,  Into::ClusterName},
    {2030, "CLUSNL",   kLAR, false, Nam,   0, 0,         0,   48,  Into::ClusterNamelist},
    {2033, "CLWLEXIT", kQM,  false, Txt,   0, 0,         468, 128, F},
    {2034, "CLWLDATA", kQM,  false, Txt,   0, 0,         596, 32,  F},
    {2035, "REPOS",    kQM,  false, Nam,   0, 0,         628, 48,  F},
    {2036, "REPOSNL",  kQM,  false, Nam,   0, 0,         676, 48,  F},
};
// clang-format on

// Offsets of the records that the walk reads beyond the rules' fields.
constexpr u32 kQueueClusterField = 144, kQueueClusterFlag = 192;
constexpr u32 kNamelistCount = 140, kNamelistWidth = 144, kNamelistTotal = 148;
constexpr u32 kQaUsage = 352, kQaInitQ = 388;
constexpr u32 kMaxNames = aocNAMES_MAX;
// The tuning values read (TuningParameters slots) and their settings when
// unset.
constexpr u32 kTuneDefaultQFileSize = 27, kTuneMaxQDepthLimit = 29;
constexpr i32 kMaxQDepthUnset = 640000;

constexpr u32 recordLength(u16 objects) {
  return (objects & kQM) != 0 ? aocATTR_QMGR : (objects & kPR) != 0 ? aocATTR_PROCESS
         : (objects & kNL) != 0 ? aocATTR_NAMELIST : aocATTR_QUEUE;
}

// The table's own rules: ordered by selector (a selector's rows side by
// side, for disjoint objects), integers below 2001 and characters from
// 2001, every field inside the record of each object it serves.
constexpr bool rulesSound() {
  for (size_t i = 0; i < sizeof kSetRules / sizeof kSetRules[0]; ++i) {
    const SetRule& r = kSetRules[i];
    if (i > 0) {
      const SetRule& p = kSetRules[i - 1];
      if (r.Selector < p.Selector) return false;
      if (r.Selector == p.Selector && (r.Objects & p.Objects) != 0) return false;
    }
    if ((r.Selector < 2001) != (r.Width == 0)) return false;
    if (r.Where != Into::Field) continue;
    const u32 width = r.Width == 0 ? 4 : r.Width;
    for (u16 bit = 1; bit <= kNL; bit = static_cast<u16>(bit << 1)) {
      if ((r.Objects & bit) != 0 && r.At + width > recordLength(bit)) return false;
    }
  }
  return true;
}
static_assert(rulesSound());

// The column of the caller's object: one of Objects, 0 for a queue of no
// known class (every queue rule refuses it).
u16 objectOf(u32 objectType, const u8* record) {
  switch (objectType & 0x407) {
    case kqiTYPE_QMGR: return kQM;
    case kqiTYPE_PROCESS: return kPR;
    case kqiTYPE_NAMELIST: return kNL;
    case kqiTYPE_QUEUE:
      switch (aocAttrWord(record, kqiQA_TYPE)) {
        case kqiQTYPE_LOCAL: return kL;
        case kqiQTYPE_MODEL: return kM;
        case kqiQTYPE_ALIAS: return kA;
        case kqiQTYPE_REMOTE: return kR;
        default: return 0;
      }
    default: return 0;
  }
}

// The rule of a selector for the object: its own row, else any row of the
// selector (one that refuses the object), else null.
const SetRule* ruleOf(i32 selector, u16 object) {
  const SetRule* any = nullptr;
  for (const SetRule& r : kSetRules) {
    if (r.Selector != selector) continue;
    if ((r.Objects & object) != 0) return &r;
    if (any == nullptr) any = &r;
  }
  return any;
}

i32 tuning(u32 slot) {
  const LSAB* sa = labpSessionAnchor;
  return sa != nullptr && slot < zslTUNING_VALUES ? sa->Tuning.Value[slot] : -1;
}

bool validInteger(const SetRule& r, u16 object, i32 v) {
  const u32 u = static_cast<u32>(v);
  switch (r.How) {
    case Valid::Any: return true;
    case Valid::Range:
    case Valid::CCSID: return u >= static_cast<u32>(r.Lo) && u <= static_cast<u32>(r.Hi);
    case Valid::AtLeast: return v >= r.Lo;
    case Valid::DefType: return object == kM ? (v == 2 || v == 3) : v == 1;
    case Valid::MaxDepth: {
      // An unset limit (no controller has normalised it) is the default.
      const i32 limit = tuning(kTuneMaxQDepthLimit);
      return u <= static_cast<u32>(limit < 0 ? kMaxQDepthUnset : limit);
    }
    case Valid::QMgrMsgL:
      return v >= 32768 && v <= 104857600 &&
             static_cast<std::int64_t>(v) + 262144 <= static_cast<std::int64_t>(tuning(kTuneDefaultQFileSize));
    default: return false;
  }
}

// A character set the queue manager can work in: known to the table, not
// double-byte, and of the single-byte kinds 2, 3, 5 or 6.
bool usableCCSID(i32 v) {
  u32 pair[2] = {};
  if (xcsQueryCCSIDType(v, pair) != 0) return false;
  if (pair[1] == 2) return false;
  return pair[0] == 2 || pair[0] == 3 || pair[0] == 5 || pair[0] == 6;
}

// A NUL inside a value and everything after it become blanks.
void blankFromNul(char* p, u32 n) {
  const void* nul = memchr(p, '\0', n);
  if (nul != nullptr) {
    const u32 at = static_cast<u32>(static_cast<const char*>(nul) - p);
    memset(p + at, ' ', n - at);
  }
}

bool validName(const char* name48, bool blankAllowed) {
  return zapCheckValidName(name48, blankAllowed ? zapNAME_BLANK_OK : 0, nullptr) == 0;
}

// A work name counts as blank when its first character is a blank (or,
// as for every name the kernel reads from a record, the NUL that ends it).
bool blankWork(const char* name) { return name[0] == ' ' || name[0] == '\0'; }

// The walk's two kinds of outcome: the result of an unknown selector,
// exhausted integers, an unusable character set or an after-walk check
// (strong), and the first error of the values.
struct Outcome {
  xcsRC Result = 0;
  xcsRC First = 0;
  void firstIfNone(xcsRC rc) {
    if (First == 0) First = rc;
  }
};

// A namelist's names: count, length, then count x length characters.
// Consumes what it took; nothing when the selector ended early.
void walkNames(Outcome& o, i32* status, u8* record, char*& chars, u32& left) {
  if (left < 8) {
    if (o.First == 0) {
      *status = 2006;
      o.First = krcE_CHAR_ATTR_LENGTH_ERROR;
    }
    return;
  }
  i32 count, length;
  memcpy(&count, chars, 4);
  memcpy(&length, chars + 4, 4);
  if (static_cast<u32>(count) > kMaxNames) {
    *status = 3068;
    o.First = krcE_ATTRIBUTE_VALUE_INVALID;
    return;
  }
  if (static_cast<u32>(length) > kqiNAME_LEN) {
    *status = 3069;
    o.First = krcE_ATTRIBUTE_VALUE_INVALID;
    return;
  }
  const u32 bytes = 8 + static_cast<u32>(count) * static_cast<u32>(length);
  if (left < bytes) {
    *status = 2006;
    o.firstIfNone(krcE_CHAR_ATTR_LENGTH_ERROR);
    return;
  }
  char* names = chars + 8;
  char field[kqiNAME_LEN];
  for (i32 n = 0; n < count; ++n) {
    char* name = names + static_cast<size_t>(n) * static_cast<u32>(length);
    blankFromNul(name, static_cast<u32>(length));
    memset(field, ' ', sizeof field);
    memcpy(field, name, static_cast<u32>(length));
    if (!validName(field, true)) {
      *status = 4008;
      o.firstIfNone(krcE_ATTRIBUTE_VALUE_INVALID);
    }
  }
  if (o.First == 0) {
    u8* area = nullptr;
    memcpy(&area, record + aocATTR_NAMES_ADDRESS, sizeof area);
    if (area == nullptr) {
      // A record copy with no names area is the caller's fault.
      o.First = krcE_UNEXPECTED_ERROR;
    } else {
      u32 kept = 0;
      aocSetAttrWord(record, kNamelistCount, 0);
      aocSetAttrWord(record, kNamelistWidth, static_cast<u32>(length));
      for (i32 n = 0; n < count; ++n) {
        const char* name = names + static_cast<size_t>(n) * static_cast<u32>(length);
        memset(field, ' ', sizeof field);
        memcpy(field, name, static_cast<u32>(length));
        if (!validName(field, false)) continue;
        memcpy(area + static_cast<size_t>(kept) * static_cast<u32>(length), name,
               static_cast<u32>(length));
        ++kept;
      }
      aocSetAttrWord(record, kNamelistCount, kept);
      aocSetAttrWord(record, kNamelistTotal, kept * static_cast<u32>(length));
    }
  }
  chars += bytes;
  left -= bytes;
}

}  // namespace

XCS_API xcsRC kqiSelectorsToAttrs(KernelCallerContext*, KCON* connection, u32 mode,
                                  u32 objectType, u8* record, u32 selectorCount,
                                  const i32* selectors, u32 intCount, const i32* intAttrs,
                                  u32 charLength, char* charAttrs, i32* status) {
  XTR_FUNCTION(fn13::kqiSelectorsToAttrs);
  const bool queue = (objectType & 0x407) == kqiTYPE_QUEUE;
  const u16 object = objectOf(objectType, record);
  char clusterName[kqiNAME_LEN], clusterNamelist[kqiNAME_LEN];
  memset(clusterName, ' ', sizeof clusterName);
  memset(clusterNamelist, ' ', sizeof clusterNamelist);
  if (queue && object != kM) {
    const bool isNamelist = (record[kQueueClusterFlag] & kqiQA_CLUSTER_IS_NAMELIST) != 0;
    memcpy(isNamelist ? clusterNamelist : clusterName, record + kQueueClusterField, kqiNAME_LEN);
  }
  for (u32 i = 0; i < selectorCount; ++i) status[i] = 0;

  Outcome o;
  const i32* nextInt = intAttrs;
  u32 intsLeft = intCount;
  char* chars = charAttrs;
  u32 charsLeft = charLength;
  for (u32 i = 0; i < selectorCount; ++i) {
    const SetRule* r = ruleOf(selectors[i], object);
    if (r == nullptr) {
      o.Result = krcE_SELECTOR_ERROR;
      break;
    }
    const bool allowed = (r->Objects & object) != 0 && (mode == 0 || r->Application);

    if (r->Width == 0) {
      if (intsLeft == 0) {
        const bool ccsid = r->How == Valid::CCSID;
        status[i] = ccsid ? 28816 : 2021;
        o.Result = ccsid ? lrcE_S_QM_CCSID_ERROR : krcE_INT_ATTR_COUNT_ERROR;
        continue;
      }
      const i32 v = *nextInt++;
      --intsLeft;
      if (r->How == Valid::CCSID && !usableCCSID(v)) {
        status[i] = 28816;
        o.Result = lrcE_S_QM_CCSID_ERROR;
        continue;
      }
      if (!allowed) {
        status[i] = 2068;
        o.First = krcE_SELECTOR_NOT_FOR_TYPE;
        continue;
      }
      if (!validInteger(*r, object, v)) {
        status[i] = 4005;
        o.firstIfNone(krcE_ATTRIBUTE_VALUE_INVALID);
        continue;
      }
      aocSetAttrWord(record, r->At, static_cast<u32>(v));
      if (r->How == Valid::QMgrMsgL && connection != nullptr) {
        // The caller's own limit follows at once, even if the request
        // fails later; other connections keep theirs until they reconnect.
        connection->QMgrMaxMsgLength = static_cast<u32>(v);
      }
      continue;
    }

    if (!allowed) {
      status[i] = 2068;
      o.First = krcE_SELECTOR_NOT_FOR_TYPE;
      // The refused value is still stepped over, so that the values of the
      // character selectors after it stay in their places.
      u32 take = r->Width;
      if (r->Where == Into::Names && charsLeft >= 8) {
        i32 count, length;
        memcpy(&count, chars, 4);
        memcpy(&length, chars + 4, 4);
        const std::uint64_t all = 8 + static_cast<std::uint64_t>(static_cast<u32>(count)) * static_cast<u32>(length);
        take = all <= charsLeft ? static_cast<u32>(all) : charsLeft + 1;
      }
      if (take <= charsLeft) {
        chars += take;
        charsLeft -= take;
      }
      continue;
    }
    if (r->Where == Into::Names) {
      walkNames(o, &status[i], record, chars, charsLeft);
      continue;
    }
    if (charsLeft < r->Width) {
      if (o.First == 0) {
        status[i] = 2006;
        o.First = krcE_CHAR_ATTR_LENGTH_ERROR;
      }
      continue;
    }
    char* into = r->Where == Into::ClusterName       ? clusterName
                 : r->Where == Into::ClusterNamelist ? clusterNamelist
                                                     : reinterpret_cast<char*>(record + r->At);
    memcpy(into, chars, r->Width);
    blankFromNul(into, r->Width);
    chars += r->Width;
    charsLeft -= r->Width;
    if (r->How == Valid::Name && !validName(into, true)) {
      status[i] = 4008;
      o.firstIfNone(krcE_ATTRIBUTE_VALUE_INVALID);
    }
  }

  if (queue) {
    // These look at the resulting record, old values and new together.
    const bool named = !blankWork(clusterName), listed = !blankWork(clusterNamelist);
    if (named && listed) {
      o.Result = lrcE_CLUSTER_SET_ERROR;
    } else if (named) {
      memcpy(record + kQueueClusterField, clusterName, kqiNAME_LEN);
      record[kQueueClusterFlag] =
          static_cast<u8>(record[kQueueClusterFlag] & ~kqiQA_CLUSTER_IS_NAMELIST);
    } else {
      memcpy(record + kQueueClusterField, clusterNamelist, kqiNAME_LEN);
      record[kQueueClusterFlag] =
          static_cast<u8>(record[kQueueClusterFlag] | kqiQA_CLUSTER_IS_NAMELIST);
    }
    if (object == kL || object == kM) {
      if (aocAttrWord(record, kQaUsage) == 1 && (named || listed)) {
        o.Result = lrcE_USAGE_CLUSTER_SET_ERROR;
      }
      if (memcmp(record + kQaInitQ, record + kqiQA_NAME, kqiNAME_LEN) == 0) {
        o.Result = lrcE_S_OBJECT_NAME_ERROR;
      }
    }
  }
  XTR_RETURN(o.Result != 0 ? o.Result : o.First);
}

// ---------------------------------------------------------------------------
// The set verbs.
// ---------------------------------------------------------------------------

namespace {

constexpr u32 kAuthChange = 0x80000;
constexpr u32 kLockBoth = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
constexpr u32 kMaxSelectors = 256;

// Fields of the queue record the store looks at.
constexpr u32 kQaGet = 124, kQaScope = 140, kQaTrigType = 440, kQaAltDate = 200,
              kQaAltTime = 212;
// The other records' fields.
constexpr u32 kQmDefXmitQ = 252, kQmRepos = 628, kQmReposNl = 676, kQmAltDate = 744,
              kQmAltTime = 756, kPrAltDate = 636, kPrAltTime = 648, kNlAltDate = 120,
              kNlAltTime = 132;
constexpr u32 kNamesBlock = 2 * aocNAMES_BLOCK;  // the new image's names, then the old's

u32 word(const u8* record, u32 at) { return aocAttrWord(record, at); }
bool differs(const u8* a, const u8* b, u32 at, u32 n) { return memcmp(a + at, b + at, n) != 0; }

void stamp(u8* record, u32 dateAt, u32 timeAt) {
  char date[12], time[8];
  xcsQueryDateTime(xcsDATETIME_LOCAL, date, time);
  memcpy(record + dateAt, date, sizeof date);
  memcpy(record + timeAt, time, sizeof time);
}

// The caller's characters in a private copy: the walk may blank the NULs
// of a namelist's names in place.
struct CharCopy {
  std::vector<char> Bytes;
  CharCopy(const char* chars, u32 length) {
    if (chars != nullptr && length > 0) Bytes.assign(chars, chars + length);
  }
  char* data() { return Bytes.empty() ? nullptr : Bytes.data(); }
};

// The application's reasons for a refused value.
xcsRC applicationCode(xcsRC rc, u32 count, const i32* selectors, const i32* status) {
  switch (rc) {
    case krcE_INT_ATTR_COUNT_ERROR:
    case krcE_CHAR_ATTR_LENGTH_ERROR:
    case krcE_SELECTOR_ERROR: return rc;
    case krcE_SELECTOR_NOT_FOR_TYPE: return krcE_SELECTOR_ERROR;
    case krcE_ATTRIBUTE_VALUE_INVALID:
      for (u32 i = 0; i < count; ++i) {
        if (status[i] != 4005) continue;
        switch (selectors[i]) {
          case 9: case 10: rc = krcE_INHIBIT_VALUE_ERROR; break;
          case 24: rc = krcE_TRIGGER_CONTROL_ERROR; break;
          case 26: rc = krcE_TRIGGER_MSG_PRIORITY_ERR; break;
          case 28: rc = krcE_TRIGGER_TYPE_ERROR; break;
          case 29: rc = krcE_TRIGGER_DEPTH_ERROR; break;
          default: break;
        }
      }
      return rc;
    default: return kqiUnexpectedCode(fn13::kpiVKSET, 2, rc);
  }
}

// A lock of a queue's handle (apiLockQHandle with one option) as a kind of
// xcsGuard: the damaged warning counts as obtained and is kept (wounded()).
struct QueueHandleLock {
  QueueHandleLock(KernelCallerContext* context, HSHMEMB entry, u32 option)
      : context_(context), entry_(entry), option_(option) {}
  xcsRC take() {
    const xcsRC rc = apiLockQHandle(context_, entry_, option_);
    wounded_ = rc == arcW_OBJECT_WOUNDED;
    return wounded_ ? 0 : rc;
  }
  xcsRC give() { return apiUnlockQHandle(context_, entry_, option_); }
  bool wounded() const { return wounded_; }

 private:
  KernelCallerContext* context_;
  HSHMEMB entry_;
  u32 option_;
  bool wounded_ = false;
};

// A lookup or lock of the queue taken again after the store.
xcsRC relockCode(xcsRC rc) {
  if (rc == arcW_OBJECT_WOUNDED) return krcE_OBJECT_DAMAGED;
  if (zutAlreadyReported(rc)) return rc;
  return kqiUnexpectedCode(fn13::kqiUpdateQAttrs, 4, rc);
}

}  // namespace

XCS_API xcsRC kqiQPathCheck(KernelCallerContext*, KCON*, KHOB* handle) {
  XTR_FUNCTION(fn13::kqiQPathCheck);
  if (handle->QueuePath[0].InUse != 1) XTR_RETURN(kqiUnexpectedCode(fn13::kqiQPathCheck, 1, 0));
  for (const KQPE& p : handle->QueuePath) {
    if (p.InUse != 1) break;
    const LQH* e = xcsIsNullHSHMEMB(p.QueueEntry) ? nullptr : zslBlock<LQH>(p.QueueEntry);
    if (e == nullptr) XTR_RETURN(kqiUnexpectedCode(fn13::kqiQPathCheck, 2, 0));
    if (p.ChangeNumberSeen != e->LiveQ.ChangeNumber) XTR_RETURN(krcE_OBJECT_CHANGED);
    if (e->LiveQ.QueueDeleted != 0) XTR_RETURN(krcE_Q_DELETED);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kpiVKSET(KernelCallerContext* context, HQC connection, HQC object,
                       u32 selectorCount, const i32* selectors, u32 intCount,
                       const i32* intAttrs, u32 charLength, const char* charAttrs,
                       u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKSET);
  KCON* c = nullptr;
  KHOB* h = nullptr;
  xcsRC rc = selectorCount > kMaxSelectors
                 ? krcE_UNEXPECTED_ERROR
                 : kqiOpenedFor(connection, object, kqiOO_SET, krcE_NOT_OPEN_FOR_SET, &c, &h);
  if (rc == 0 && (h->ObjectType & kqiTYPE_QUEUE) == 0) {
    xcsPDCR(fn13::kpiVKSET, 1, xecF_E_UNEXPECTED_SWITCH, xcsMakeInserts(h->ObjectType), nullptr,
            0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (rc == 0) {
    rc = kqiQPathCheck(context, c, h);
  }
  LQH* e = nullptr;
  if (rc == 0) {
    // The queue the application named: an alias is changed itself, not
    // its base.
    const KQPE& named = h->QueuePath[0];
    if (named.InUse != 1) kqiUnexpectedCode(fn13::kpiVKSET, 3, named.InUse);
    e = xcsIsNullHSHMEMB(named.QueueEntry) ? nullptr : zslBlock<LQH>(named.QueueEntry);
    rc = e == nullptr ? krcE_UNEXPECTED_ERROR : apiLockQHandle(context, e->OwnHandle, kLockBoth);
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, e->OwnHandle, kLockBoth);
      rc = krcE_OBJECT_DAMAGED;
    }
  }
  if (rc == 0) {
    u8 newImage[aocATTR_MAX], oldImage[aocATTR_MAX];
    memcpy(newImage, e->Attributes, sizeof newImage);
    memcpy(oldImage, e->Attributes, sizeof oldImage);
    i32 status[kMaxSelectors];
    CharCopy chars(charAttrs, charLength);
    rc = kqiSelectorsToAttrs(context, c, 1, h->ObjectType, newImage, selectorCount, selectors,
                             intCount, intAttrs, charLength, chars.data(), status);
    if (rc == 0 && selectorCount != 0) {
      rc = kqiUpdateQAttrs(context, c, 1, e, newImage, oldImage, 0);
    } else {
      if (rc != 0) rc = applicationCode(rc, selectorCount, selectors, status);
      apiUnlockQHandle(context, e->OwnHandle, kLockBoth);
    }
  }
  kqiSetCompletion(fn13::kpiVKSET, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPISet1(KernelCallerContext* context, HQC connection, const LOS* selector,
                         u32 force, u32 selectorCount, const i32* selectors, u32 intCount,
                         const i32* intAttrs, u32 charLength, const char* charAttrs,
                         i32* status, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPISet1);
  KCON* c = kqiConnection(connection);
  const u32 objectClass = selector->ObjectType & 0x407;
  const bool noAlternate = selector->AlternateUserId[0] == ' ';
  xcsRC rc = 0;
  if (c == nullptr) {
    rc = krcE_UNEXPECTED_ERROR;
  } else {
    u8 alternate[kqiIDENTITY_LEN];
    kqiAlternateIdentity(selector, alternate);
    rc = kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c), selector->ObjectName,
                            selector->ObjectType, noAlternate ? nullptr : alternate,
                            noAlternate ? kAuthChange : kAuthChange | kqiAUTH_ALTERNATE_USER, 0);
  }
  CharCopy chars(charAttrs, charLength);
  if (rc == 0 && objectClass != kqiTYPE_QUEUE) {
    rc = kqiSetNonQueue(context, c, selector->ObjectName, objectClass, selectorCount, selectors,
                        intCount, intAttrs, charLength, chars.data(), status, force);
  } else if (rc == 0) {
    u8 newImage[aocATTR_MAX + 16] = {}, oldImage[aocATTR_MAX];
    HSHMEMB q{};
    rc = apiEnquireObject(context, selector->ObjectName, selector->ObjectType, newImage, &q,
                          kLockBoth);
    bool locked = rc == 0;
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, q, kLockBoth);
      rc = krcE_OBJECT_DAMAGED;
    } else if (rc != 0 && rc != krcE_UNKNOWN_OBJECT_NAME) {
      rc = kqiUnexpectedCode(fn13::kpiSPISet1, 2, rc);
    }
    LQH* e = locked ? zslBlock<LQH>(q) : nullptr;
    if (locked && e == nullptr) rc = krcE_UNEXPECTED_ERROR;
    if (rc == 0) {
      memcpy(oldImage, newImage, sizeof oldImage);
      rc = kqiSelectorsToAttrs(context, c, 0, objectClass, newImage, selectorCount, selectors,
                               intCount, intAttrs, charLength, chars.data(), status);
    }
    if (rc == 0 && selectorCount != 0 && word(newImage, kqiQA_TYPE) == kqiQTYPE_LOCAL &&
        word(newImage, kqiQA_DEFTYPE) != 1) {
      // A dynamic queue is never published: its SCOPE stays 1.
      u32 integer = 0;
      for (u32 i = 0; i < selectorCount; ++i) {
        if (selectors[i] < 1 || selectors[i] > 65) continue;
        if (selectors[i] == 45 && integer < intCount && intAttrs[integer] == 2) {
          status[i] = 2068;
          rc = lrcE_DYNAMIC_Q_SCOPE_ERROR;
        }
        ++integer;
      }
    }
    if (rc == 0) {
      rc = kqiUpdateQAttrs(context, c, 0, e, newImage, oldImage, force);
      locked = false;
    }
    if (locked) apiUnlockQHandle(context, q, kLockBoth);
  }
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) {
    // The not-authorised event of a refused change command.
    kqiCommandRefused(context, c, selector, 8, 3, 32, 1);
  }
  kqiSetCompletion(fn13::kpiSPISet1, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiUpdateQAttrs(KernelCallerContext* context, KCON* connection, u32 mode,
                              LQH* entry, u8* newImage, u8* oldImage, u32 force) {
  XTR_FUNCTION(fn13::kqiUpdateQAttrs);
  const HSHMEMB q = entry->OwnHandle;
  // Both locks come held from the caller; on the way out the entry's is
  // given back first.
  xcsGuard<QueueHandleLock> catalogue(xcsTAKE_LATER, context, q, apiLOCK_CATALOGUE);
  catalogue.taken(0);
  xcsGuard<QueueHandleLock> entryLock(xcsTAKE_LATER, context, q, apiLOCK_ENTRY);
  entryLock.taken(0);
  const u32 type = word(newImage, kqiQA_TYPE);
  KLQ& live = entry->LiveQ;
  // The catalogue lock stays only while a local queue's initiation queue
  // changes.
  if (!(type == kqiQTYPE_LOCAL && differs(newImage, oldImage, aocATTR_Q_INITQ_NAME, kqiNAME_LEN))) {
    catalogue.release();
  }
  xcsRC rc = 0;
  bool needsForce = false;
  if (mode == 0) {
    switch (type) {
      case kqiQTYPE_LOCAL:
        if (word(newImage, kqiQA_SHARE) == 0 && word(oldImage, kqiQA_SHARE) != 0 &&
            word(oldImage, kqiQA_IPPROCS) > 1) {
          needsForce = true;
        }
        if (word(newImage, kqiQA_USAGE) != word(oldImage, kqiQA_USAGE)) {
          if (live.OpenCount > 0) {
            needsForce = true;
          } else {
            if (static_cast<i32>(word(oldImage, kqiQA_CURDEPTH)) == -1) {
              // Not loaded since the start: load it to learn its depth.
              // Only the depth is taken from the load; the rest of the
              // request stays as it set it.
              rc = apiLoadQueue(context, q);
              if (rc == 0) {
                const u32 depth = word(entry->Attributes, kqiQA_CURDEPTH);
                aocSetAttrWord(newImage, kqiQA_CURDEPTH, depth);
                aocSetAttrWord(oldImage, kqiQA_CURDEPTH, depth);
                apiUnloadQueue(context, q);
                live.QueueLoaded = 0;
              } else if (rc != krcE_OBJECT_DAMAGED && rc != lrcE_Q_SPACE_NOT_AVAILABLE &&
                         !zutAlreadyReported(rc)) {
                rc = kqiUnexpectedCode(fn13::kqiUpdateQAttrs, 1, rc);
              }
            }
            if (rc == 0 && static_cast<i32>(word(oldImage, kqiQA_CURDEPTH)) > 0) needsForce = true;
          }
        }
        break;
      case kqiQTYPE_MODEL: break;
      case kqiQTYPE_ALIAS:
        needsForce = live.OpenCount >= 1 && differs(newImage, oldImage, kqiQA_TARGQ, kqiNAME_LEN);
        break;
      case kqiQTYPE_REMOTE:
        needsForce = live.OpenCount >= 1 &&
                     (differs(newImage, oldImage, kqiQA_RNAME, kqiNAME_LEN) ||
                      differs(newImage, oldImage, kqiQA_RQMNAME, kqiNAME_LEN) ||
                      differs(newImage, oldImage, kqiQA_XMITQ, kqiNAME_LEN));
        break;
      default:
        xcsPDCR(fn13::kqiUpdateQAttrs, 2, xecF_E_UNEXPECTED_SWITCH, xcsMakeInserts(type),
                nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
        break;
    }
    if (rc == 0 && needsForce) {
      if (force == 0) {
        rc = krcE_OBJECT_OPEN;
      } else {
        ++live.ChangeNumber;  // every handle through this queue must reopen
      }
    }
  }
  const u32 oldScope = word(oldImage, kQaScope), newScope = word(newImage, kQaScope);
  if (rc == 0 && type != kqiQTYPE_MODEL && oldScope == 2 && newScope == 1) {
    rc = kpiDeletePublicQueue(context, q, 0);
  }
  bool stored = false;
  if (rc == 0 && XCS_FAULT("kqiUpdateQAttrs.checked") == XCS_FAULT_FAIL) rc = krcE_RESOURCE_PROBLEM;
  if (rc == 0) {
    stamp(newImage, kQaAltDate, kQaAltTime);
    rc = apiUpdateObject(context, q, newImage);
    stored = rc == 0;
    static_cast<void>(XCS_FAULT("kqiUpdateQAttrs.stored"));
  }
  if (stored && type != kqiQTYPE_MODEL && oldScope == 1 && newScope == 2) {
    const xcsRC declared = kqiDeclarePublicQueue(context, q);
    if (declared != 0) {
      // Not published: the old record goes back, and the worse code says
      // why.
      rc = kqiCombineCodes(declared, apiUpdateObject(context, q, oldImage));
      stored = false;
    }
  }
  catalogue.release();
  if (rc != 0 && rc != krcE_OBJECT_DAMAGED && rc != lrcE_Q_ALREADY_IN_CELL &&
      rc != lrcE_CELL_DIR_NOT_AVAILABLE && rc != lrcE_Q_SPACE_NOT_AVAILABLE &&
      rc != krcE_OBJECT_OPEN && !zutAlreadyReported(rc)) {
    rc = kqiUnexpectedCode(fn13::kqiUpdateQAttrs, 3, rc);
  }
  if (!stored) XTR_RETURN(rc);

  // The record is stored from here on, whatever follows.
  const xcsRC wake = needsForce ? krcE_OBJECT_CHANGED
                     : word(newImage, kQaGet) == 1 && word(oldImage, kQaGet) != 1
                         ? krcE_GET_INHIBITED
                         : 0;
  if (type == kqiQTYPE_LOCAL) {
    if (wake != 0) kqiTickleOnSet(context, entry, wake, 1);
    if (word(newImage, kqiQA_TRIGGER) == 1 && word(newImage, kQaTrigType) != 0) {
      rc = kqiCheckChangedTrigger(context, connection, mode, entry, newImage, oldImage);
      entryLock.forget();  // it leaves the entry unlocked
    }
    if (rc == 0 && word(newImage, kqiQA_PUT) == 0 && word(oldImage, kqiQA_PUT) != 0) {
      // Puts allowed again: an initiation queue's waiting triggers.
      if (!entryLock.held()) {
        if (mode == 1) {
          rc = entryLock.take();
          if (rc == 0 && entryLock.kind().wounded()) rc = arcW_OBJECT_WOUNDED;
          if (rc != 0) rc = relockCode(rc);
        } else {
          u8 again[aocATTR_MAX + 16];
          HSHMEMB found{};
          rc = apiEnquireObject(context, reinterpret_cast<const char*>(newImage + kqiQA_NAME),
                                kqiTYPE_LOCAL_QUEUE, again, &found, apiLOCK_ENTRY);
          if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
            if (memcmp(&found, &q, sizeof q) != 0) {
              // Replaced meanwhile: not this queue's business any more.
              apiUnlockQHandle(context, found, apiLOCK_ENTRY);
              XTR_RETURN(0);
            }
            entryLock.taken(0);  // locked by the lookup
          }
          if (rc != 0 && rc != lrcE_Q_SPACE_NOT_AVAILABLE && rc != krcE_UNKNOWN_OBJECT_NAME) {
            rc = relockCode(rc);
          }
        }
      }
      if (rc == 0 && word(entry->Attributes, kqiQA_IPPROCS) != 0) {
        rc = kqiTriggersFromInitQ(context, connection, entry);
        entryLock.forget();  // it releases the entry
      }
    }
  } else if (type == kqiQTYPE_ALIAS) {
    entryLock.release();
    if (wake != 0) {
      // Only the base queue's waiters that came through this alias.
      u8 base[aocATTR_MAX + 16];
      HSHMEMB b{};
      const xcsRC found = apiEnquireObject(context,
                                           reinterpret_cast<const char*>(oldImage + kqiQA_TARGQ),
                                           kqiTYPE_QUEUE, base, &b, apiLOCK_ENTRY);
      if (found == 0 || found == arcW_OBJECT_WOUNDED) {
        LQH* be = zslBlock<LQH>(b);
        if (be != nullptr) kqiTickleThroughAlias(be, wake, q);
        apiUnlockQHandle(context, b, apiLOCK_ENTRY);
      }
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiSetNonQueue(KernelCallerContext* context, KCON* connection,
                             const char* objectName, u32 objectClass, u32 selectorCount,
                             const i32* selectors, u32 intCount, const i32* intAttrs,
                             u32 charLength, char* charAttrs, i32* status, u32 force) {
  XTR_FUNCTION(fn13::kqiSetNonQueue);
  void* names = nullptr;
  u8 newImage[aocATTR_MAX + 16] = {}, oldImage[aocATTR_MAX + 16] = {};
  if (objectClass == kqiTYPE_NAMELIST) {
    xcsRC rc = xcsGetMem(fn13::kqiSetNonQueue, kNamesBlock, 0, &names);
    if (rc != 0 || names == nullptr) XTR_RETURN(kqiUnexpectedCode(fn13::kqiSetNonQueue, 1, rc));
    u8* newNames = static_cast<u8*>(names);
    u8* oldNames = newNames + aocNAMES_BLOCK;
    memcpy(newImage + aocATTR_NAMES_ADDRESS, &newNames, sizeof newNames);
    memcpy(oldImage + aocATTR_NAMES_ADDRESS, &oldNames, sizeof oldNames);
  }
  HSHMEMB h{};
  xcsRC rc = apiEnquireObject(context, objectName, objectClass, newImage, &h, apiLOCK_ENTRY);
  const bool locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
  if (rc == arcW_OBJECT_WOUNDED) {
    rc = krcE_OBJECT_DAMAGED;
  } else if (rc != 0 && rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_UNKNOWN_OBJECT_NAME) {
    rc = kqiUnexpectedCode(fn13::kqiSetNonQueue, 2, rc);
  }
  if (rc == 0) {
    // The old image keeps its own names area.
    memcpy(oldImage, newImage, aocATTR_MAX);
    if (names != nullptr) {
      const u32 total = word(newImage, aocATTR_NAMES_LENGTH);
      memcpy(static_cast<u8*>(names) + aocNAMES_BLOCK, names,
             total < aocNAMES_BLOCK ? total : aocNAMES_BLOCK);
    }
    rc = kqiSelectorsToAttrs(context, connection, 0, objectClass, newImage, selectorCount,
                             selectors, intCount, intAttrs, charLength, charAttrs, status);
  }
  if (rc == 0 && selectorCount != 0) {
    if (objectClass == kqiTYPE_QMGR) {
      LQH* e = zslBlock<LQH>(h);
      if (newImage[kQmRepos] != ' ' && newImage[kQmReposNl] != ' ') {
        // A repository is one cluster or one namelist of clusters.
        rc = lrcE_DIR_BROKER_SET_ERROR;
      } else {
        stamp(newImage, kQmAltDate, kQmAltTime);
        if (e != nullptr && e->LiveQ.OpenCount > 1 &&
            differs(newImage, oldImage, kQmDefXmitQ, kqiNAME_LEN)) {
          if (force == 0) {
            rc = krcE_OBJECT_OPEN;
          } else {
            ++e->LiveQ.ChangeNumber;
          }
        }
      }
    } else if (objectClass == kqiTYPE_NAMELIST) {
      stamp(newImage, kNlAltDate, kNlAltTime);
    } else {
      stamp(newImage, kPrAltDate, kPrAltTime);
    }
  }
  if (rc == 0) rc = apiUpdateObject(context, h, newImage);
  if (locked) apiUnlockQHandle(context, h, apiLOCK_ENTRY);
  if (names != nullptr) xcsFreeMem(fn13::component, names);
  XTR_RETURN(rc);
}
