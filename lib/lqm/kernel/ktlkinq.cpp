// Kernel verbs: attributes inquired by selector.
//
// kpiVKINQ answers through an object handle opened for inquire, from the
// definition in place under the entry lock (or, for a queue reached
// through a cluster, from the cluster cache); kpiSPIInq1 names the object
// by its selector, checks the caller's authority to display it and reads a
// copy.  Both end in the selector walk kqiAttrsToSelectors, which takes
// every answer from the one table below: a selector unknown, or not
// answered by the object type, ends the walk (2067); one not served by the
// queue's class gives -1 or "*" and the warning 2068; full integer slots
// give 2022 and a full character area 2008, in that precedence.
#include <cstdint>
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "xcsfault.h"
#include "zsq.h"

namespace {

// How an object type or a queue class answers a selector: from the
// record (F), not applicable (N: -1 or "*", warning 2068), the walk stops
// with 2068 (S), or the selector is an error (E, 2067).
enum class Cell : u8 { F, N, S, E };

// Where a value comes from beyond the field of its record.
enum class From : u8 { Field, Constant, Cluster, ClusterNamelist, Names, Depth };

// The columns of a row: the four queue classes, then the other object types.
enum Column : u8 { kLocal, kAlias, kRemote, kCluster, kQMgr, kProcess, kNamelist, kColumns };

constexpr u16 kNone = 0xFFFF;
constexpr i32 kCommandLevel = 520;

// Offsets inside the records (queue, queue manager, process, namelist).
constexpr u32 kQueueClusterField = 144, kQueueClusterFlags = 192;
constexpr u32 kNamelistCount = 140, kNamelistWidth = 144;

struct InqRow {
  i32 Selector;
  const char* Keyword;
  u32 Width;           // 0 an integer; the length in bytes of a character value
  char Cells[kColumns + 1];  // L A R C, queue manager, process, namelist
  u16 QueueAt, QMgrAt, ProcessAt, NamelistAt;
  From How;

  constexpr Cell cell(Column c) const {
    return Cells[c] == 'F' ? Cell::F : Cells[c] == 'N' ? Cell::N : Cells[c] == 'S' ? Cell::S : Cell::E;
  }
};

constexpr u16 N = kNone;
constexpr From F = From::Field;

// clang-format off
constexpr InqRow kInqTable[] = {
    {1, "APPLTYPE", 0,   "EEEEEFE", N,   N,   120, N,   F},
    {2, "CCSID", 0,      "EEEEFEE", N,   232, N,   N,   F},
    {3, "CURDEPTH", 0,   "FNNNEEE", 364, N,   N,   N,   From::Depth},
    {4, "DEFSOPT", 0,    "FNNNEEE", 332, N,   N,   N,   F},
    {5, "DEFPSIST", 0,   "FFFFEEE", 136, N,   N,   N,   F},
    {6, "DEFPRTY", 0,    "FFFFEEE", 132, N,   N,   N,   F},
    {7, "DEFTYPE", 0,    "FNNNEEE", 348, N,   N,   N,   F},
    {8, "HARDENBO", 0,   "FNNNEEE", 336, N,   N,   N,   F},
    {9, "GET", 0,        "FFNSEEE", 124, N,   N,   N,   F},
    {10, "PUT", 0,       "FFFFEEE", 128, N,   N,   N,   F},
    {11, "MAXHANDS", 0,  "EEEEFEE", N,   236, N,   N,   F},
    {12, "USAGE", 0,     "FNNNEEE", 352, N,   N,   N,   F},
    {13, "MAXMSGL", 0,   "FNNNFEE", 272, 244, N,   N,   F},
    {14, "MAXPRTY", 0,   "EEEEFEE", N,   180, N,   N,   F},
    {15, "MAXDEPTH", 0,  "FNNNEEE", 268, N,   N,   N,   F},
    {16, "MSGDLVSQ", 0,  "FNNNEEE", 340, N,   N,   N,   F},
    {17, "IPPROCS", 0,   "FNNNEEE", 356, N,   N,   N,   F},
    {18, "OPPROCS", 0,   "FNNNEEE", 360, N,   N,   N,   F},
    {19, "NAMCOUNT", 0,  "EEEEEEF", N,   N,   N,   140, F},
    {20, "TYPE", 0,      "FFFFEEE", 56,  N,   N,   N,   F},
    {21, "RETINTVL", 0,  "FNNNEEE", 344, N,   N,   N,   F},
    {22, "BOTHRESH", 0,  "FNNNEEE", 276, N,   N,   N,   F},
    {23, "SHARE", 0,     "FNNNEEE", 328, N,   N,   N,   F},
    {24, "TRIGGER", 0,   "FNNNEEE", 436, N,   N,   N,   F},
    {25, "TRIGINT", 0,   "EEEEFEE", N,   128, N,   N,   F},
    {26, "TRIGMPRI", 0,  "FNNNEEE", 444, N,   N,   N,   F},
    {28, "TRIGTYPE", 0,  "FNNNEEE", 440, N,   N,   N,   F},
    {29, "TRIGDPTH", 0,  "FNNNEEE", 448, N,   N,   N,   F},
    {30, "SYNCPT", 0,    "EEEEFEE", N,   248, N,   N,   F},
    {31, "CMDLEVEL", 0,  "EEEEFEE", N,   N,   N,   N,   From::Constant},
    {32, "PLATFORM", 0,  "EEEEFEE", N,   120, N,   N,   F},
    {33, "MAXUMSGS", 0,  "EEEEFEE", N,   240, N,   N,   F},
    {34, "DISTL", 0,     "FNNNFEE", 544, 328, N,   N,   F},
    {40, "QDEPTHHI", 0,  "FNNNEEE", 516, N,   N,   N,   F},
    {41, "QDEPTHLO", 0,  "FNNNEEE", 520, N,   N,   N,   F},
    {42, "QDPMAXEV", 0,  "FNNNEEE", 524, N,   N,   N,   F},
    {43, "QDPHIEV", 0,   "FNNNEEE", 528, N,   N,   N,   F},
    {44, "QDPLOEV", 0,   "FNNNEEE", 532, N,   N,   N,   F},
    {45, "SCOPE", 0,     "FFFSEEE", 140, N,   N,   N,   F},
    {46, "QSVCIEV", 0,   "FNNNEEE", 540, N,   N,   N,   F},
    {47, "AUTHOREV", 0,  "EEEEFEE", N,   300, N,   N,   F},
    {48, "INHIBTEV", 0,  "EEEEFEE", N,   304, N,   N,   F},
    {49, "LOCALEV", 0,   "EEEEFEE", N,   308, N,   N,   F},
    {50, "REMOTEEV", 0,  "EEEEFEE", N,   312, N,   N,   F},
    {52, "STRSTPEV", 0,  "EEEEFEE", N,   320, N,   N,   F},
    {53, "PERFMEV", 0,   "EEEEFEE", N,   324, N,   N,   F},
    {54, "QSVCINT", 0,   "FNNNEEE", 536, N,   N,   N,   F},
    {55, "CHAD", 0,      "EEEEFEE", N,   332, N,   N,   F},
    {56, "CHADEV", 0,    "EEEEFEE", N,   336, N,   N,   F},
    {58, "CLWLLEN", 0,   "EEEEFEE", N,   812, N,   N,   F},
    {61, "DEFBIND", 0,   "FFFFEEE", 196, N,   N,   N,   F},
    {2001, "APPLICID", 256, "EEEEEFE", N,   N,   124, N,   F},
    {2002, "TARGQ", 48,     "NFNNEEE", 220, N,   N,   N,   F},
    {2003, "COMMANDQ", 48,  "EEEEFEE", N,   184, N,   N,   F},
    {2004, "CRDATE", 12,    "FNNNFEE", 368, 724, N,   N,   F},
    {2005, "CRTIME", 8,     "FNNNFEE", 380, 736, N,   N,   F},
    {2006, "DEADQ", 48,     "EEEEFEE", N,   132, N,   N,   F},
    {2007, "ENVRDATA", 128, "EEEEEFE", N,   N,   380, N,   F},
    {2008, "INITQ", 48,     "FNNNEEE", 388, N,   N,   N,   F},
    {2009, "DESCR", 64,     "EEEEEEF", N,   N,   N,   56,  F},
    {2010, "NAMELIST", 48,  "EEEEEEF", N,   N,   N,   8,   F},
    {2011, "DESCR", 64,     "EEEEEFE", N,   N,   56,  N,   F},
    {2012, "PROCESS", 48,   "FNNNEFE", 220, N,   8,   N,   F},
    {2013, "DESCR", 64,     "FFFFEEE", 60,  N,   N,   N,   F},
    {2014, "DESCR", 64,     "EEEEFEE", N,   56,  N,   N,   F},
    {2015, "QMNAME", 48,    "EEEEFEE", N,   8,   N,   N,   F},
    {2016, "QUEUE", 48,     "FFFFEEE", 8,   N,   N,   N,   F},
    {2017, "RQMNAME", 48,   "NNFNEEE", 268, N,   N,   N,   F},
    {2018, "RNAME", 48,     "NNFNEEE", 220, N,   N,   N,   F},
    {2019, "BOQNAME", 48,   "FNNNEEE", 280, N,   N,   N,   F},
    {2020, "NAMES", 48,     "EEEEEEF", N,   N,   N,   N,   From::Names},
    {2021, "USERDATA", 128, "EEEEEFE", N,   N,   508, N,   F},
    {2023, "TRIGDATA", 64,  "FNNNEEE", 452, N,   N,   N,   F},
    {2024, "XMITQ", 48,     "NNFNEEE", 316, N,   N,   N,   F},
    {2025, "DEFXMITQ", 48,  "EEEEFEE", N,   252, N,   N,   F},
    {2026, "CHADEXIT", 128, "EEEEFEE", N,   340, N,   N,   F},
    {2027, "ALTDATE", 12,   "FFFSFFF", 200, 744, 636, 120, F},
    {2028, "ALTTIME", 8,    "FFFSFFF", 212, 756, 648, 132, F},
    {2029, "CLUSTER", 48,   "FFFSEEE", 144, N,   N,   N,   From::Cluster},
    {2030, "CLUSNL", 48,    "FFFSEEE", 144, N,   N,   N,   From::ClusterNamelist},
    {2032, "QMID", 48,      "EEEEFEE", N,   764, N,   N,   F},
    {2033, "CLWLEXIT", 128, "EEEEFEE", N,   468, N,   N,   F},
    {2034, "CLWLDATA", 32,  "EEEEFEE", N,   596, N,   N,   F},
    {2035, "REPOS", 48,     "EEEEFEE", N,   628, N,   N,   F},
    {2036, "REPOSNL", 48,   "EEEEFEE", N,   676, N,   N,   F},
};
// clang-format on

constexpr u32 recordLength(Column c) {
  return c == kQMgr ? aocATTR_QMGR : c == kProcess ? aocATTR_PROCESS
         : c == kNamelist ? aocATTR_NAMELIST : aocATTR_QUEUE;
}

// The table's own rules: ordered by selector, every cell a known letter,
// every field it reads inside its record, a source wherever a cell says F.
constexpr bool tableSound() {
  i32 last = 0;
  for (const InqRow& r : kInqTable) {
    if (r.Selector <= last) return false;
    last = r.Selector;
    if ((r.Selector < 2000) != (r.Width == 0)) return false;
    const u16 at[kColumns] = {r.QueueAt, r.QueueAt, r.QueueAt, r.QueueAt,
                              r.QMgrAt,  r.ProcessAt, r.NamelistAt};
    const u32 width = r.Width == 0 ? 4 : r.Width;
    for (u8 c = 0; c < kColumns; ++c) {
      const char x = r.Cells[c];
      if (x != 'F' && x != 'N' && x != 'S' && x != 'E') return false;
      const bool needed = x == 'F' && r.How != From::Constant && r.How != From::Names;
      if (needed && (at[c] == kNone || at[c] + width > recordLength(static_cast<Column>(c))))
        return false;
    }
  }
  return true;
}
static_assert(tableSound());

const InqRow* findRow(i32 selector) {
  size_t lo = 0, hi = sizeof kInqTable / sizeof kInqTable[0];
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kInqTable[mid].Selector == selector) return &kInqTable[mid];
    if (kInqTable[mid].Selector < selector) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

// The column of an object type (kernel type under 0x407) and, for a queue,
// of its record's TYPE; kColumns when it has none.
Column columnOf(u32 objectType, const u8* record) {
  switch (objectType & 0x407) {
    case kqiTYPE_QMGR: return kQMgr;
    case kqiTYPE_PROCESS: return kProcess;
    case kqiTYPE_NAMELIST: return kNamelist;
    case kqiTYPE_QUEUE:
      switch (aocAttrWord(record, kqiQA_TYPE)) {
        case kqiQTYPE_LOCAL: case kqiQTYPE_MODEL: return kLocal;
        case kqiQTYPE_ALIAS: return kAlias;
        case kqiQTYPE_REMOTE: return kRemote;
        case 7: return kCluster;
        default: return kColumns;  // a queue of no class: no class test
      }
    default: return kColumns;
  }
}

bool answersType(const InqRow& r, u32 objectType) {
  switch (objectType & 0x407) {
    case kqiTYPE_QMGR: return r.cell(kQMgr) != Cell::E;
    case kqiTYPE_PROCESS: return r.cell(kProcess) != Cell::E;
    case kqiTYPE_NAMELIST: return r.cell(kNamelist) != Cell::E;
    case kqiTYPE_QUEUE:
      return r.cell(kLocal) != Cell::E || r.cell(kAlias) != Cell::E ||
             r.cell(kRemote) != Cell::E || r.cell(kCluster) != Cell::E;
    default: return false;
  }
}

u16 fieldOf(const InqRow& r, u32 objectType) {
  switch (objectType & 0x407) {
    case kqiTYPE_QMGR: return r.QMgrAt;
    case kqiTYPE_PROCESS: return r.ProcessAt;
    case kqiTYPE_NAMELIST: return r.NamelistAt;
    default: return r.QueueAt;
  }
}

// The warning slot takes a warning unless one that ranks above it is there.
void warn(xcsRC* slot, xcsRC warning) {
  if (*slot == lrcW_SELECTOR_NOT_FOR_TYPE) return;
  if (warning == lrcW_CHAR_ATTRS_TOO_SHORT && *slot == lrcW_INT_ATTR_COUNT_TOO_SMALL) return;
  *slot = warning;
}

// The largest character value a selector can give (NAMES: a full names
// block), 0 for an integer or unknown selector.
u32 widestValue(i32 selector) {
  const InqRow* r = findRow(selector);
  if (r == nullptr || r->Width == 0) return 0;
  return r->How == From::Names ? aocNAMES_BLOCK : r->Width;
}

// The names block of a namelist entry, read in place: null when the entry
// holds none.
const u8* entryNames(const LQH* entry) {
  HSHMEMB h;
  memcpy(&h, entry->Attributes + aocATTR_NAMES_HANDLE, sizeof h);
  return xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<u8>(h);
}

}  // namespace

XCS_API xcsRC kqiAttrsToSelectors(KernelCallerContext* context, KCON* /*connection*/,
                                  u32 objectType, u8* record, const u8* names,
                                  u32 selectorCount, const i32* selectors, u32 intCount,
                                  i32* intAttrs, u32 charLength, char* charAttrs, LQH* entry) {
  XTR_FUNCTION(fn13::kqiAttrsToSelectors);
  xcsRC error = 0, warning = 0;
  const bool queue = (objectType & 0x407) == kqiTYPE_QUEUE;
  const Column klass = columnOf(objectType, record);
  i32* nextInt = intAttrs;
  u32 intsLeft = intCount;
  char* nextChar = charAttrs;
  u32 charsLeft = charLength;

  for (u32 i = 0; i < selectorCount && error == 0; ++i) {
    const InqRow* r = findRow(selectors[i]);
    if (r == nullptr || !answersType(*r, objectType)) {
      error = krcE_SELECTOR_ERROR;
      break;
    }
    bool applicable = true;
    if (queue && klass != kColumns) {
      if (r->cell(klass) == Cell::S) {
        error = lrcW_SELECTOR_NOT_FOR_TYPE;
        break;
      }
      if (r->cell(klass) != Cell::F) {
        applicable = false;
        warning = lrcW_SELECTOR_NOT_FOR_TYPE;
      }
    }

    if (r->Width == 0) {
      i32 value = -1;
      if (applicable && r->How == From::Constant) {
        value = kCommandLevel;
      } else if (applicable) {
        const u16 at = fieldOf(*r, objectType);
        if (r->How == From::Depth && klass == kLocal && entry != nullptr &&
            static_cast<i32>(aocAttrWord(record, at)) == -1) {
          // The queue's messages are not in memory: load them, the image
          // marked as loaded without an open handle, and read again.
          entry->LiveQ.QueueLoaded = 1;
          const xcsRC rc = apiLoadQueue(context, entry->OwnHandle);
          if (rc != 0) {
            error = rc;
            break;
          }
          memcpy(record, entry->Attributes, aocATTR_QUEUE);
        }
        value = static_cast<i32>(aocAttrWord(record, at));
      }
      if (intsLeft > 0) {
        *nextInt++ = value;
        --intsLeft;
      } else {
        warn(&warning, lrcW_INT_ATTR_COUNT_TOO_SMALL);
      }
      continue;
    }

    if (r->How == From::Names) {
      const u32 count = aocAttrWord(record, kNamelistCount);
      const u32 width = aocAttrWord(record, kNamelistWidth);
      if (count > aocNAMES_MAX || width > kqiNAME_LEN || (count > 0 && names == nullptr)) {
        // A count or width beyond what a names block holds is no namelist's.
        error = krcE_OBJECT_DAMAGED;
        break;
      }
      const u32 length = kqiNAME_LEN * count;
      if (charsLeft < length) {
        warn(&warning, lrcW_CHAR_ATTRS_TOO_SHORT);
        continue;
      }
      const u32 copied = width < kqiNAME_LEN ? width : kqiNAME_LEN;
      for (u32 n = 0; n < count; ++n) {
        memset(nextChar, ' ', kqiNAME_LEN);
        memcpy(nextChar, names + static_cast<size_t>(n) * width, copied);
        nextChar += kqiNAME_LEN;
      }
      charsLeft -= length;
      continue;
    }

    if (charsLeft < r->Width) {
      warn(&warning, lrcW_CHAR_ATTRS_TOO_SHORT);
      continue;
    }
    if (!applicable) {
      memset(nextChar, '*', r->Width);
    } else if (r->How == From::Cluster || r->How == From::ClusterNamelist) {
      const bool isNamelist =
          (aocAttrWord(record, kQueueClusterFlags) & kqiQA_CLUSTER_IS_NAMELIST) != 0;
      if (isNamelist == (r->How == From::ClusterNamelist)) {
        memcpy(nextChar, record + kQueueClusterField, r->Width);
      } else {
        memset(nextChar, ' ', r->Width);
      }
    } else {
      memcpy(nextChar, record + fieldOf(*r, objectType), r->Width);
    }
    nextChar += r->Width;
    charsLeft -= r->Width;
  }
  XTR_RETURN(error != 0 ? error : warning);
}

namespace {

// A storage failure of the inquire as the kernel maps it.
xcsRC storage(fn13::Row function, xcsRC rc) { return kqiStorageCode(function, 2, rc); }

// The cluster's answer for a queue the handle reaches through a cluster:
// the cache connected when the connection is not yet, one record asked
// for, its registrations released.
xcsRC clusterRecord(KernelCallerContext* context, KCON* c, const char* queueName) {
  KCONLocal* local = kqiConnectionLocal(c);
  if (local == nullptr) return krcE_UNEXPECTED_ERROR;
  if (local->ClusterCache == nullptr) {
    const xcsRC rc = rfxConnectCache(nullptr, &local->ClusterCache, 0);
    if (rc == krcE_STORAGE_NOT_AVAILABLE) return krcE_STORAGE_NOT_AVAILABLE;
    if (rc != 0) return krcE_OBJECT_DAMAGED;
  }
  u32 found = 1, set = 0;
  rfxCLUSTER_Q* record = nullptr;
  xcsRC rc = rfxQueryCLQ(nullptr, local->ClusterCache, 0, 0, queueName, nullptr, &found, &record,
                         &set);
  if (rc != 0) return krcE_OBJECT_DAMAGED;
  if (found == 0) return krcE_Q_DELETED;
  // A record found: the refresh request and the record's fields come with
  // the cluster's channels and refresh requests.
  rc = kqiSetRefreshBit(context, c, queueName, 4);
  return kqiCombineCodes(rc, rfxDeregister(nullptr, local->ClusterCache, -1, &set));
}

// Whether a handle's inquire is answered from the cluster cache, and under
// which name.
const char* clusterName(const KHOB* h, const LQH* e) {
  if ((h->ObjectType & kqiTYPE_CLASS_MASK) != kqiTYPE_QUEUE) return nullptr;
  if ((h->OpenOptions & (kqiOO_INPUT | kqiOO_BROWSE | kqiOO_SET)) != 0) return nullptr;
  const u32 type = aocAttrWord(e->Attributes, kqiQA_TYPE);
  if (h->ClusterDeferred == 1 && type == kqiQTYPE_LOCAL) return h->ClusterQName;
  if (h->ClusterBound == 1 && type == kqiQTYPE_LOCAL) return h->ResolvedQName;
  if (h->FOtherQmgr == 1 && (type & 3) != 0) {
    const char* field = reinterpret_cast<const char*>(e->Attributes + kQueueClusterField);
    for (u32 i = 0; i < kqiNAME_LEN && field[i] != '\0'; ++i) {
      if (field[i] != ' ') return h->ObjectName;
    }
  }
  return nullptr;
}

}  // namespace

XCS_API xcsRC kpiVKINQ(KernelCallerContext* context, HQC connection, HQC object,
                       u32 selectorCount, const i32* selectors, u32 intCount, i32* intAttrs,
                       u32 charLength, char* charAttrs, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKINQ);
  KCON* c = nullptr;
  KHOB* h = nullptr;
  xcsRC rc = kqiOpenedFor(connection, object, kqiOO_INQUIRE, lrcE_NOT_OPEN_FOR_INQUIRE, &c, &h);
  if (rc == 0 && (h->ObjectType & kqiTYPE_CLASS_MASK) == kqiTYPE_QUEUE)
    rc = kqiQPathCheck(context, c, h);
  const HSHMEMB q = h != nullptr ? h->QueuePath[0].QueueEntry : NULL_HSHMEMB;
  LQH* e = nullptr;
  bool locked = false;
  if (rc == 0) {
    e = xcsIsNullHSHMEMB(q) ? nullptr : zslBlock<LQH>(q);
    if (e == nullptr) {
      rc = krcE_UNEXPECTED_ERROR;
    } else {
      rc = apiLockQHandle(context, q, apiLOCK_ENTRY);
      locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
      if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
    }
  }
  const char* cluster = rc == 0 ? clusterName(h, e) : nullptr;
  u8 clusterQueue[aocATTR_QUEUE] = {};
  aocSetAttrWord(clusterQueue, kqiQA_TYPE, 7);
  const u8* names = nullptr;
  if (rc == 0 && selectorCount > 0) {
    if (cluster != nullptr) {
      apiUnlockQHandle(context, q, apiLOCK_ENTRY);
      locked = false;
      rc = clusterRecord(context, c, cluster);
    } else if ((h->ObjectType & 0x407) == kqiTYPE_NAMELIST) {
      names = entryNames(e);
    }
  }
  if (rc == 0 && selectorCount > 0) {
    // The scratch area holds only what the walk can write: no more integer
    // slots than selectors, no more characters than the selectors' widest
    // values; its size is reckoned in 64 bits.
    std::uint64_t chars = 0;
    for (u32 i = 0; i < selectorCount; ++i) chars += widestValue(selectors[i]);
    const u32 ints = intCount < selectorCount ? intCount : selectorCount;
    const u32 used = charLength < chars ? charLength : static_cast<u32>(chars);
    const std::uint64_t bytes = static_cast<std::uint64_t>(ints) * 4 + used;
    void* scratch = nullptr;
    if (bytes > 0xFFFFFFF0u) {
      rc = krcE_STORAGE_NOT_AVAILABLE;
    } else {
      rc = XCS_FAULT("kpiVKINQ.scratch") == XCS_FAULT_FAIL
               ? xecS_E_NO_MEM
               : xcsGetMem(fn13::kpiVKINQ, static_cast<u32>(bytes) + 4, 0, &scratch);
      if (rc != 0 || scratch == nullptr) rc = storage(fn13::kpiVKINQ, rc != 0 ? rc : xecS_E_NO_MEM);
    }
    if (rc == 0) {
      i32* ints32 = static_cast<i32*>(scratch);
      char* text = static_cast<char*>(scratch) + static_cast<size_t>(ints) * 4;
      if (ints > 0) memcpy(ints32, intAttrs, static_cast<size_t>(ints) * 4);
      if (used > 0) memcpy(text, charAttrs, used);
      u8* record = cluster != nullptr ? clusterQueue : e->Attributes;
      rc = kqiAttrsToSelectors(context, c, h->ObjectType, record, names, selectorCount,
                               selectors, ints, ints32, used, text, e);
      if (rc == 0 || rc == lrcW_SELECTOR_NOT_FOR_TYPE || rc == lrcW_INT_ATTR_COUNT_TOO_SMALL ||
          rc == lrcW_CHAR_ATTRS_TOO_SHORT) {
        if (ints > 0) memcpy(intAttrs, ints32, static_cast<size_t>(ints) * 4);
        if (used > 0) memcpy(charAttrs, text, used);
      }
      xcsFreeMem(fn13::component, scratch);
    }
  }
  if (locked) apiUnlockQHandle(context, q, apiLOCK_ENTRY);
  kqiSetCompletion(fn13::kpiVKINQ, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

void kqiCommandRefused(KernelCallerContext* context, KCON* c, const LOS* selector, u32 queue,
                       u32 process, u32 namelist, u32 qmgr) {
  const u32 objectClass = selector->ObjectType & 0x407;
  const u32 command = objectClass == kqiTYPE_QUEUE      ? queue
                      : objectClass == kqiTYPE_PROCESS  ? process
                      : objectClass == kqiTYPE_NAMELIST ? namelist
                      : objectClass == kqiTYPE_QMGR     ? qmgr
                                                        : 0;
  if (command == 0) return;  // other objects raise no event
  kqiSPIAuthorityEvent(context, c, selector, command);
}

XCS_API xcsRC kpiSPIInq1(KernelCallerContext* context, HQC connection, const LOS* selector,
                         u32 selectorCount, const i32* selectors, u32 intCount, i32* intAttrs,
                         u32 charLength, char* charAttrs, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIInq1);
  xcsRC rc = 0;
  void* namesArea = nullptr;
  const u32 wholeType = selector->ObjectType;
  const u32 objectType = wholeType & 0x407;
  KCON* c = nullptr;
  if (wholeType == kqiTYPE_NAMELIST) {
    rc = xcsGetMem(fn13::kpiSPIInq1, aocNAMES_BLOCK, 0, &namesArea);
    if (rc == 0 && namesArea == nullptr) rc = xecS_E_NO_MEM;
    if (rc != 0) {
      kqiSetCompletion(fn13::kpiSPIInq1, 1, rc, compCode, reason);
      XTR_RETURN(0);
    }
  }
  c = kqiConnection(connection);
  if (c == nullptr) {
    rc = krcE_UNEXPECTED_ERROR;
  } else if (wholeType == 64) {
    rc = kqiInqObjectList(context, connection, selector, selectorCount, selectors, intCount,
                          intAttrs, charLength, charAttrs);
  } else {
    u8 alternate[kqiIDENTITY_LEN];
    kqiAlternateIdentity(selector, alternate);
    const bool none = selector->AlternateUserId[0] == ' ';
    rc = kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c), selector->ObjectName,
                            wholeType, none ? nullptr : alternate,
                            none ? kqiAUTH_DISPLAY : kqiAUTH_DISPLAY | kqiAUTH_ALTERNATE_USER, 0);
    u8 record[aocATTR_MAX + 16] = {};
    if (namesArea != nullptr) memcpy(record + aocATTR_NAMES_ADDRESS, &namesArea, sizeof namesArea);
    HSHMEMB entry{};
    if (rc == 0) {
      rc = apiEnquireObject(context, selector->ObjectName, wholeType, record, &entry,
                            apiLOCK_ENTRY);
      if (rc == arcE_FILE_ERROR) {
        rc = krcE_OBJECT_DAMAGED;
      } else if (rc == arcW_OBJECT_WOUNDED) {
        apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
        rc = krcE_OBJECT_DAMAGED;
      } else if (rc != 0 && rc != krcE_UNKNOWN_OBJECT_NAME && rc != xecSTOP && rc != xecSTOP_ALL &&
                 rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_RESOURCE_PROBLEM &&
                 rc != krcE_UNEXPECTED_ERROR) {
        xcsPDCR(fn13::kpiSPIInq1, 2, 0x20006118, xcsMakeInserts(rc), nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
      } else if (rc == 0) {
        rc = kqiAttrsToSelectors(context, c, objectType, record, static_cast<u8*>(namesArea),
                                 selectorCount, selectors, intCount, intAttrs, charLength,
                                 charAttrs, zslBlock<LQH>(entry));
        apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
      }
    }
  }
  if (namesArea != nullptr) xcsFreeMem(fn13::component, namesArea);
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) {
    // The not-authorised event of a refused inquire command.
    kqiCommandRefused(context, c, selector, 13, 7, 36, 2);
  }
  kqiSetCompletion(fn13::kpiSPIInq1, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API bool kqiSelectorField(i32 selector, u32 objectType, u32* offset, u32* width) {
  const InqRow* r = findRow(selector);
  if (r == nullptr || r->How != From::Field) return false;
  const u16 at = fieldOf(*r, objectType);
  if (at == kNone) return false;
  *offset = at;
  *width = r->Width == 0 ? 4 : r->Width;
  return true;
}
