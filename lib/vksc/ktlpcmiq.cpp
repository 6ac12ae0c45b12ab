// The queue inquiry (command 13): the queues whose names match a name or
// a generic name, optionally of one type and of a cluster or cluster
// namelist, each answered with one data response that holds the
// attributes asked for, in the fixed order of the queue's type; on request
// the cluster queues the cluster cache knows follow, one response per
// queue and cluster.  Each response is held until the next one is built,
// so that the last carries Control 1.  Also here: the object list and the
// other helpers every inquiry shares (pcminq.h).
//
// The command's state is shared with the cache's callback, which learns
// only of the context: it lives outside the context, and a process runs
// one queue inquiry at a time (a second one meanwhile is refused).
#include <atomic>
#include <cstring>

#include "pcminq.h"
#include "rfx.h"
#include "rrx.h"

namespace pcm {

// ---------------------------------------------------------------------------
// What every inquiry shares.
// ---------------------------------------------------------------------------

i32 cutAtBlank(const char* name, i32 length) {
  i32 n = 0;
  while (n < length && name[n] != ' ' && name[n] != '\0') ++n;
  return n;
}

NamePattern patternOf(const char* name) {
  NamePattern p;
  memset(p.Text, ' ', sizeof p.Text);
  const i32 n = cutAtBlank(name, kNameLength);
  const void* star = memchr(name, '*', static_cast<size_t>(n));
  p.Length = star != nullptr ? static_cast<i32>(static_cast<const char*>(star) - name) : n;
  p.Compared = star != nullptr ? p.Length : kNameLength;
  memcpy(p.Text, name, static_cast<size_t>(p.Length));
  return p;
}

bool matches(const NamePattern& pattern, const char* value, i32 valueLength) {
  const i32 n = cutAtBlank(value, std::min(valueLength, pattern.Compared));
  return n == pattern.Length && memcmp(value, pattern.Text, static_cast<size_t>(n)) == 0;
}

bool genericName(const char name[kNameLength]) {
  const i32 n = cutAtBlank(name, kNameLength);
  return n > 0 && name[n - 1] == '*';
}

bool queueManagerGone(i32 reason) {
  return reason == VKRC_Q_MGR_NOT_ACTIVE || reason == VKRC_CONNECTION_BROKEN ||
         reason == VKRC_Q_MGR_NOT_AVAILABLE || reason == VKRC_Q_MGR_QUIESCING ||
         reason == VKRC_Q_MGR_STOPPING;
}

bool unpackObjectName(PcmContext* ctx, u16 function, i32 nameId, i32* remaining, void** parm,
                      char name[kNameLength], u32* failedProbe, u32 firstProbe) {
  const i32 ids[] = {nameId};
  const i32 maxLengths[] = {kNameLength};
  i32 found = 0, foundIds[1] = {}, ints = 0, intValues[1] = {}, areaLength = kNameLength;
  i32 cc = 0, rc = 0;
  memset(name, ' ', kNameLength);
  pcmUnpackMsgParms(ctx, 1, remaining, parm, 1, ids, nullptr, maxLengths, nullptr, nullptr,
                    &found, foundIds, &ints, intValues, &areaLength, name, &cc, &rc);
  if (cc != VKCC_OK) return false;
  auto check = [&](bool ok, u32 probe, i32 value) {
    return internalCheck(ok, function, probe, value, failedProbe);
  };
  return check(areaLength == kNameLength, firstProbe, areaLength) &&
         check(found == 1, firstProbe + 1, found) && check(ints == 0, firstProbe + 2, ints) &&
         check(foundIds[0] == nameId, firstProbe + 3, foundIds[0]);
}

bool internalCheck(bool ok, u16 function, u32 probe, i32 value, u32* failedProbe) {
  if (ok) return true;
  xcsPDCR(fn19::component, function, probe, 0, xcsMakeInserts(static_cast<u32>(value)), nullptr, 0);
  *failedProbe = probe;
  return false;
}

LOS objectSelector(i32 type, const char* name) {
  LOS los;
  memset(&los, 0, sizeof los);
  memcpy(los.StrucId, "LOS ", 4);
  los.Version = lpiLOS_VERSION_1;
  los.ObjectType = type;
  memcpy(los.ObjectName, name, strnlen(name, kNameLength));
  return los;
}

void notFoundResponse(PcmContext* ctx, const char name[kNameLength]) {
  errorResponseWithInsert(ctx, VKRC_UNKNOWN_OBJECT_NAME, name);
}

bool ObjectList::build(PcmContext* ctx, u16 function, const char* listName, i32 losType,
                       const char name[kNameLength], bool respond, Warning* warning,
                       i64 areaBytes, u8* fitIn, i64 fitBytes) {
  auto refuse = [&](i32 reason) {
    if (respond) errorResponse(ctx, reason);
    return false;
  };
  selector_ = objectSelector(lpiOT_OBJECT_LIST, listName);
  if (!setRequester(ctx, &selector_)) return false;

  const VKLONG defineSelectors[] = {1, 2001};
  const VKLONG type[] = {losType};
  VKLONG errors[2] = {}, cc = 0, rc = 0;
  char like[kNameLength + 1];  // a blank name: the interface reads 48 bytes
  memset(like, ' ', kNameLength);
  like[kNameLength] = '\0';
  pcmVerbs.Define(ctx->Hconn, 0, &selector_, like, 2, defineSelectors, 1, type, kNameLength, name,
                  errors, &cc, &rc);
  if (cc == VKCC_FAILED) return refuse(rc);
  defined_ = true;
  warning->note(cc, rc);

  const VKLONG countSelector[] = {2};
  VKLONG count = 0;
  pcmVerbs.Inq1(ctx->Hconn, &selector_, 1, countSelector, 1, &count, 0, nullptr, &cc, &rc);
  if (cc == VKCC_FAILED) return refuse(rc);
  warning->note(cc, rc);
  if (count < 0) {
    unexpected(ctx, function, 11, static_cast<u32>(count));
    return false;
  }
  count_ = count;
  if (count_ == 0) return true;

  // The count is the queue manager's: the area is sized from it in 64
  // bits and must be one a length of the interface can describe.
  const i64 bytes = count_ * kNameLength;
  if (count_ <= kLocalNames && areaBytes == 0) {
    names_ = local_;
  } else if (fitIn != nullptr && areaBytes + bytes <= fitBytes) {
    area_ = fitIn;
    names_ = reinterpret_cast<char*>(fitIn) + areaBytes;
  } else {
    const u32 want = static_cast<u32>(areaBytes + bytes);
    if (areaBytes + bytes > INT32_MAX || XCS_FAULT("pcm.inquiry.names") == XCS_FAULT_FAIL ||
        xcsGetMem(fn19::component, function, want, 0, &block_) != 0 || block_ == nullptr) {
      block_ = nullptr;
      count_ = 0;
      return refuse(VKRC_STORAGE_NOT_AVAILABLE);
    }
    area_ = static_cast<u8*>(block_);
    names_ = static_cast<char*>(block_) + areaBytes;
  }
  const VKLONG namesSelector[] = {2001};
  pcmVerbs.Inq1(ctx->Hconn, &selector_, 1, namesSelector, 0, nullptr, static_cast<VKLONG>(bytes),
                names_, &cc, &rc);
  if (cc == VKCC_FAILED) {
    count_ = 0;
    return refuse(rc);
  }
  warning->note(cc, rc);
  // Between the listing and the reading of the objects: a test stops the
  // process here to change the objects meanwhile.
  XCS_FAULT("pcm.inquiry.listed");
  return true;
}

void ObjectList::remove(PcmContext* ctx, bool quiet) {
  if (!defined_) return;
  defined_ = false;
  VKLONG cc = 0, rc = 0;
  pcmVerbs.Delete(ctx->Hconn, &selector_, 0, &cc, &rc);
  if (cc == VKCC_FAILED && !quiet) {
    PcmSubpoolHandle pool = ctx->Hsubpool;
    if (pool.Words[0] == xcsSUBPOOL_KIND_NONE) {
      HSUBPOOL own;
      VKLONG qcc = 0, qrc = 0;
      pcmVerbs.QueryHpool(ctx->Hconn, &own, &qcc, &qrc);
      memcpy(&pool, &own, sizeof pool);
    }
    pcmHandleReasonCodeError(pool, kMsgDeleteObjectListFailure, 2, rc);
  }
}

void ObjectList::freeNames() {
  if (block_ != nullptr) xcsFreeMem(fn19::component, block_);
  block_ = nullptr;
  area_ = nullptr;
  names_ = nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// The queue attribute tables.
// ---------------------------------------------------------------------------

constexpr i32 kLocalIds[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027,
                             2028, 9,    10,   6,    5,    15,   13,   22,   23,   4,    8,
                             16,   21,   12,   24,   28,   29,   26,   40,   41,   42,   43,
                             44,   54,   46,   34,   7,    20,   45,   61,   17,   18,   3};
constexpr i32 kModelIds[] = {2013, 2012, 2019, 2008, 2023, 2016, 2004, 2005, 2027, 2028,
                             9,    10,   6,    5,    15,   13,   22,   23,   4,    8,
                             16,   21,   12,   24,   28,   29,   26,   40,   41,   42,
                             43,   44,   54,   46,   34,   7,    20};
constexpr i32 kRemoteIds[] = {2013, 2018, 2017, 2024, 2029, 2030, 2016, 2027,
                              2028, 10,   6,    5,    45,   61,   20};
constexpr i32 kAliasIds[] = {2013, 2002, 2029, 2030, 2016, 2027, 2028,
                             9,    10,   6,    5,    45,   61,   20};
constexpr i32 kClusterIds[] = {2013, 2029, 2016, 2031, 2032, 2037, 2038, 2027,
                               2028, 59,   20,   10,   6,    5,    61};
constexpr i32 kClusterOnly[] = {2031, 2032, 59, 2037, 2038};

constexpr i32 widthOf(i32 id) {
  switch (id) {
    case 2013: case 2023:
      return 64;
    case 2004: case 2027: case 2037:
      return 12;
    case 2005: case 2028: case 2038:
      return 8;
    default:
      return id > 2000 ? kNameLength : 4;
  }
}

constexpr i32 kMaxTable = 44;

struct Table {
  const i32* Ids;
  i32 Count;
  i32 Lengths[kMaxTable];
  i32 CharBytes;
  i32 IntCount;
  i64 ResponseBytes;  // a response holding every attribute
};

template <size_t N>
constexpr Table tableOf(const i32 (&ids)[N]) {
  Table t{ids, static_cast<i32>(N), {}, 0, 0, VKCFH_LENGTH};
  for (size_t i = 0; i < N; ++i) {
    t.Lengths[i] = widthOf(ids[i]);
    if (ids[i] > 2000) {
      t.CharBytes += t.Lengths[i];
      t.ResponseBytes += 20 + t.Lengths[i];
    } else {
      ++t.IntCount;
      t.ResponseBytes += 16;
    }
  }
  return t;
}

constexpr Table kLocal = tableOf(kLocalIds);
constexpr Table kModel = tableOf(kModelIds);
constexpr Table kRemote = tableOf(kRemoteIds);
constexpr Table kAlias = tableOf(kAliasIds);
constexpr Table kCluster = tableOf(kClusterIds);

// The character values of every table come first.
constexpr bool charsFirst(const Table& t) {
  for (i32 i = 1; i < t.Count; ++i) {
    if (t.Ids[i] > 2000 && t.Ids[i - 1] <= 2000) return false;
  }
  return t.CharBytes % 4 == 0;
}
static_assert(charsFirst(kLocal) && charsFirst(kModel) && charsFirst(kRemote) &&
              charsFirst(kAlias) && charsFirst(kCluster));

// The valid selectors: the four tables one after the other, then the
// cluster-only attributes.
constexpr i32 kAllCount = 115;
struct AllQueues {
  i32 Ids[kAllCount];
};
constexpr AllQueues allQueues() {
  AllQueues a{};
  i32 n = 0;
  for (const Table* t : {&kLocal, &kModel, &kRemote, &kAlias}) {
    for (i32 i = 0; i < t->Count; ++i) a.Ids[n++] = t->Ids[i];
  }
  for (i32 id : kClusterOnly) a.Ids[n++] = id;
  return a;
}
constexpr AllQueues kAll = allQueues();
static_assert(kLocal.Count + kModel.Count + kRemote.Count + kAlias.Count + 5 == kAllCount);

constexpr i64 kLargestResponse = [] {
  i64 m = 0;
  for (const Table* t : {&kLocal, &kModel, &kRemote, &kAlias, &kCluster})
    m = std::max(m, t->ResponseBytes);
  return m;
}();

i32 offsetOf(const Table& t, i32 id) {
  i32 at = 0;
  for (i32 i = 0; i < t.Count; ++i) {
    if (t.Ids[i] == id) return at;
    at += t.Lengths[i];
  }
  return -1;
}

// The queue-type code against cluster records; "any" for cluster and all.
constexpr i32 kCodeAny = -1;

constexpr auto kFunction = fn19::pcmInquireQ;
constexpr u32 kProbeBuffer = 9, kProbeBusy = 10;

// ---------------------------------------------------------------------------
// The command's state, shared with the cache's callback.
// ---------------------------------------------------------------------------

struct QueueInquiry {
  PcmContext* Ctx = nullptr;
  NamePattern Name, Cluster, ClusterList;
  i32 TypeCode = kCodeAny;
  i32 SelectorCount = 0;
  const i32* Selectors = nullptr;
  i32 OwnSelectors[kAllCount + 1] = {};
  bool Held = false;
  i32 HeldLength = 0;
  i64 Built = 0;
  bool LastFailed = false;  // the last object handled could not be read
  Warning Warn;
  rfxCacheHandle* Cache = nullptr;
};

QueueInquiry state;
std::atomic<bool> busy{false};

PcfHeader* replyHeader(PcmContext* ctx) { return static_cast<PcfHeader*>(ctx->pReplyBuffer); }

// Sends the held response with the Control given; false when the put
// failed (its reason answered as an error response).  The sequence number
// is the one of its sending, so that numbers rise even when an error
// response went out while it was held.
bool sendHeld(QueueInquiry& q, i32 control) {
  PcmContext* ctx = q.Ctx;
  q.Held = false;
  PcfHeader* h = replyHeader(ctx);
  h->Control = control;
  h->MsgSeqNumber = ctx->ReplySeqNumber;
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, q.HeldLength, ctx->pReplyBuffer, &cc, &rc);
  if (cc != VKCC_OK) {
    errorResponse(ctx, rc);
    return false;
  }
  if (control == VKCFC_NOT_LAST) ++ctx->ReplySeqNumber;
  return true;
}

// Builds the new held response from a table and its values.
void buildHeld(QueueInquiry& q, const Table& t, const void* data) {
  PcmContext* ctx = q.Ctx;
  PcfHeader* h = replyHeader(ctx);
  *h = responseHeader(ctx, VKCFC_NOT_LAST, q.Warn.CompCode, q.Warn.Reason);
  i32 length = VKCFH_LENGTH, added = 0;
  pcmBuildMsgParms(t.Count, t.Ids, t.Lengths, q.SelectorCount, q.Selectors, VKCMD_INQUIRE_Q,
                   data, &added, &length, static_cast<u8*>(ctx->pReplyBuffer) + VKCFH_LENGTH);
  h->ParameterCount = added;
  q.HeldLength = length;
  q.Held = true;
  q.LastFailed = false;
  ++q.Built;
}

const Table* tableOfType(i32 type) {
  switch (type) {
    case VKQT_LOCAL:
      return &kLocal;
    case VKQT_MODEL:
      return &kModel;
    case VKQT_ALIAS:
      return &kAlias;
    case VKQT_REMOTE:
      return &kRemote;
    default:
      return nullptr;
  }
}

i32 losTypeOf(i32 type) {
  const i32 one = queueObjectType(type);
  return one != 0 ? one : lpiOT_Q;
}

// Offsets of a cluster queue record's body and of a cluster entry.
namespace clq {
constexpr i32 QueueName = 16, QMgrId = 64, ClusterChain = 112, QueueType = 116, Desc = 120,
              DefBind = 184, DefPersistence = 188, DefPriority = 192, InhibitPut = 196,
              QMgrName = 200, AlterDate = 256, AlterTime = 272;
}
namespace entry {
constexpr i32 ClusterName = 0, Next = 48, UpdateTime = 60, State = 124;
}
constexpr i32 kStateLive = 1;
// A chain in shared memory that runs longer than this is taken as broken.
constexpr i32 kMaxEntries = 65536;

xcsRC displayClusQ(RWRK* work, rfxCLUSTER_Q* record, void* context) {
  return pcmDisplayClusQ(work, record, static_cast<PcmContext*>(context));
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY int32_t pcmDisplayClusQ(RWRK*, rfxCLUSTER_Q* record, PcmContext* ctx) {
  QueueInquiry& q = state;
  if (record == nullptr || ctx != q.Ctx) return 0;
  const u8* body = reinterpret_cast<const u8*>(record);
  if (!matches(q.Name, reinterpret_cast<const char*>(body + clq::QueueName), kNameLength)) return 0;
  if (q.TypeCode != kCodeAny && get32(body + clq::QueueType) != q.TypeCode) return 0;

  u32 link = static_cast<u32>(get32(body + clq::ClusterChain));
  for (i32 walked = 0; link != 0 && walked < kMaxEntries; ++walked) {
    void* address = nullptr;
    if (q.Cache == nullptr || rfxLINK(q.Cache, q.Cache->Header, link, &address) != 0 ||
        address == nullptr) {
      break;
    }
    const u8* e = static_cast<const u8*>(address);
    link = static_cast<u32>(get32(e + entry::Next));
    if ((get32(e + entry::State) & kStateLive) == 0 ||
        !matches(q.Cluster, reinterpret_cast<const char*>(e + entry::ClusterName), kNameLength)) {
      continue;
    }
    // A failed put is answered, and the walk goes on.
    if (q.Held && ctx->Command == VKCMD_INQUIRE_Q) sendHeld(q, VKCFC_NOT_LAST);

    alignas(4) u8 data[kCluster.CharBytes + 4 * kCluster.IntCount];
    u8* at = data;
    auto text = [&](const u8* from, i32 n) {
      memcpy(at, from, static_cast<size_t>(n));
      at += n;
    };
    text(body + clq::Desc, 64);
    text(e + entry::ClusterName, kNameLength);
    text(body + clq::QueueName, kNameLength);
    text(body + clq::QMgrName, kNameLength);
    text(body + clq::QMgrId, kNameLength);
    const i64 updated = static_cast<u32>(get32(e + entry::UpdateTime));
    char time[8], date[12];
    memset(time, ' ', sizeof time);
    memset(date, ' ', sizeof date);
    if (updated != 0) FormatTimeAndDate(&updated, time, date);
    text(reinterpret_cast<const u8*>(date), 12);
    text(reinterpret_cast<const u8*>(time), 8);
    text(body + clq::AlterDate, 12);
    text(body + clq::AlterTime, 8);
    const i32 ints[] = {get32(body + clq::QueueType), VKQT_CLUSTER, get32(body + clq::InhibitPut),
                        get32(body + clq::DefPriority), get32(body + clq::DefPersistence),
                        get32(body + clq::DefBind)};
    memcpy(at, ints, sizeof ints);
    buildHeld(q, kCluster, data);
  }
  return 0;
}

extern "C" VKSC_ENTRY int32_t pcmInquireQ(PcmContext* ctx, int32_t length, PcfHeader* msg,
                                          int32_t* compCode, int32_t* reason) {
  XTR_FUNCTION(fn19::pcmInquireQ);
  commandFailed(compCode, reason);
  bool idle = false;
  if (!busy.compare_exchange_strong(idle, true)) {
    // Another context of this process runs a queue inquiry: the state is
    // not shared.
    errorIdentifierResponse(ctx, kFunction, kProbeBusy);
    XTR_RETURN(1);
  }
  QueueInquiry& q = state;
  q = QueueInquiry{};
  q.Ctx = ctx;
  const bool inquiry = ctx->Command == VKCMD_INQUIRE_Q;
  bool failed = false;     // an error response was sent: the command fails
  bool ended = false;      // a failure ended the command: nothing held is sent
  bool gone = false;       // the queue manager or the connection is gone
  u32 probe = 0;

  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  char name[kNameLength];
  i32 type = VKQT_ALL;
  bool clusterInfo = false, haveList = false, generic = false;
  char clusterName[kNameLength], clusterList[kNameLength];
  memset(clusterName, ' ', sizeof clusterName);
  memset(clusterList, ' ', sizeof clusterList);
  clusterName[0] = '*';
  clusterList[0] = '*';
  i32 listCount = 0;
  const i32* listValues = nullptr;

  // Checking and unpacking the command.
  if (!parameterCountWithin(ctx, msg, 1, 5)) {
    failed = true;
  } else if (ctx->BufferLength < kLargestResponse) {
    unexpected(ctx, kFunction, kProbeBuffer, static_cast<u32>(ctx->BufferLength));
    failed = true;
  } else if (!unpackObjectName(ctx, kFunction, VKP_QUEUE, &remaining, &parm, name, &probe)) {
    failed = true;
  }
  bool seen[4] = {};  // 20, 1083, 2029, 2030
  for (i32 left = failed ? 0 : msg->ParameterCount - 1; left > 0 && !failed; --left) {
    if (remaining < 16) {
      errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
      failed = true;
      break;
    }
    const i32 parmType = get32(static_cast<const u8*>(parm));
    i32 cc = 0, rc = 0;
    if (parmType == VKCFT_INTEGER_LIST) {
      if (haveList) {
        errorResponse(ctx, VKRCCF_CFIL_DUPLICATE_VALUE, kParmInError, VKP_Q_ATTRS);
        failed = true;
        break;
      }
      pcmUnpackIntList(ctx, &remaining, &parm, VKP_ALL, VKP_Q_ATTRS, kAllCount, kAll.Ids,
                       &listCount, &listValues, &cc, &rc);
      if (cc != VKCC_OK) {
        failed = true;
        break;
      }
      haveList = true;
      generic = genericName(name);
      continue;
    }
    if (parmType != VKCFT_INTEGER && parmType != VKCFT_STRING) break;  // bytes left: 3016
    static constexpr i32 kIds[] = {VKP_QTYPE, VKP_CLUSINFO, VKP_CLUSTER, VKP_CLUSNL};
    static constexpr i32 kMax[] = {4, 4, kNameLength, kNameLength};
    // An id given twice is refused as the frame refuses one within a walk.
    const i32 id = remaining >= 12 ? get32(static_cast<const u8*>(parm) + 8) : 0;
    for (i32 k = 0; k < 4; ++k) {
      if (kIds[k] == id && seen[k]) {
        errorResponse(ctx, parmType == VKCFT_INTEGER ? VKRCCF_CFIN_DUPLICATE_PARM
                                                     : VKRCCF_CFST_DUPLICATE_PARM,
                      kParmInError, id);
        failed = true;
      }
    }
    if (failed) break;
    i32 found = 0, foundIds[4] = {}, ints = 0, intValues[4] = {}, areaLength = kNameLength;
    char area[kNameLength];
    pcmUnpackMsgParms(ctx, 1, &remaining, &parm, 4, kIds, nullptr, kMax, nullptr, nullptr, &found,
                      foundIds, &ints, intValues, &areaLength, area, &cc, &rc);
    if (cc != VKCC_OK) {
      failed = true;
      break;
    }
    if (found != 1) {
      xcsPDCR(kFunction, 6, 0, xcsMakeInserts(static_cast<u32>(found)), nullptr, 0);
      probe = 6;
      break;
    }
    for (i32 k = 0; k < 4; ++k) seen[k] = seen[k] || kIds[k] == foundIds[0];
    switch (foundIds[0]) {
      case VKP_QTYPE:
        if (ints != 1) {
          xcsPDCR(kFunction, 8, 0, xcsMakeInserts(static_cast<u32>(ints)), nullptr, 0);
          probe = 8;
        } else {
          type = intValues[0];
        }
        break;
      case VKP_CLUSINFO:
        clusterInfo = true;
        break;
      case VKP_CLUSTER:
        memcpy(clusterName, area, kNameLength);
        break;
      default:
        memcpy(clusterList, area, kNameLength);
        break;
    }
    if (probe != 0) break;
  }

  const Table* table = nullptr;  // null: all queues, or cluster queues only
  if (!failed && probe == 0) {
    if ((type < 1 || type > 7) && type != VKQT_ALL) {
      xcsPDCR(kFunction, 7, 0, xcsMakeInserts(static_cast<u32>(type)), nullptr, 0);
      probe = 7;
    } else if (type == 4 || type == 5) {
      errorResponse(ctx, VKRCCF_Q_TYPE_ERROR, kParmInError, VKP_QTYPE);
      failed = true;
    } else {
      table = tableOfType(type);
      if (type == VKQT_CLUSTER) clusterInfo = true;
      q.TypeCode = type == VKQT_LOCAL ? 1 : type == VKQT_ALIAS ? 2 : type == VKQT_REMOTE ? 3
                 : type == VKQT_MODEL ? 0 : kCodeAny;
    }
  }
  if (!failed && probe == 0 && remaining > 0) {
    errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
    failed = true;
  }

  const bool checked = !failed && probe == 0;
  if (checked) {
    q.Name = patternOf(name);
    q.Cluster = patternOf(clusterName);
    q.ClusterList = patternOf(clusterList);
    if (haveList && !(listCount == kAllCount && listValues == kAll.Ids)) {
      memcpy(q.OwnSelectors, listValues, sizeof(i32) * static_cast<size_t>(listCount));
      q.OwnSelectors[listCount] = VKP_QUEUE;
      q.Selectors = q.OwnSelectors;
      q.SelectorCount = listCount + 1;
    } else if (haveList || type == VKQT_ALL) {
      q.Selectors = kAll.Ids;
      q.SelectorCount = kAllCount;
    } else {
      const Table& own = type == VKQT_CLUSTER ? kCluster : *table;
      q.Selectors = own.Ids;
      q.SelectorCount = own.Count;
    }
    PcfHeader* h = replyHeader(ctx);
    h->Type = VKCFT_RESPONSE;
    h->StrucLength = VKCFH_LENGTH;
    h->Version = VKCFH_VERSION_1;
    h->Command = ctx->Command;
    h->Control = VKCFC_NOT_LAST;
  }

  // Reading the queues.
  if (checked && type != VKQT_CLUSTER) {
    ObjectList list;
    if (!list.build(ctx, kFunction, "pcmInquireQNames", losTypeOf(type), name, inquiry, &q.Warn)) {
      failed = ended = true;
    }
    for (i64 i = 0; i < list.count() && !ended; ++i) {
      const bool last = i + 1 == list.count();
      LOS los = objectSelector(lpiOT_Q, list.name(i));
      if (!setRequester(ctx, &los)) {
        failed = ended = true;
        break;
      }
      // A queue that cannot be read: false when the command ends.
      auto refused = [&](i32 rc) {
        if (generic && rc == VKRC_UNKNOWN_OBJECT_NAME) return true;  // it went away
        q.LastFailed = last;
        if (rc == VKRC_OBJECT_DAMAGED) {
          if (inquiry) {
            i32 putReason = 0, second = 0;
            pcmSendNonDataReplyMsgString(ctx, VKCC_FAILED, rc, VKP_QUEUE, kNameLength,
                                         list.name(i), VKCFC_NOT_LAST, &putReason, &second);
          }
          failed = true;
        } else if (queueManagerGone(rc)) {
          errorResponse(ctx, rc);
          failed = ended = gone = true;
          return false;
        } else {
          errorResponse(ctx, rc);
          failed = true;
        }
        return true;
      };

      const Table* own = table;
      VKLONG cc = 0, rc = 0;
      if (own == nullptr) {
        const VKLONG typeSelector[] = {VKP_QTYPE};
        VKLONG queueType = 0;
        pcmVerbs.Inq1(ctx->Hconn, &los, 1, typeSelector, 1, &queueType, 0, nullptr, &cc, &rc);
        if (cc == VKCC_FAILED) {
          if (!refused(rc)) break;
          continue;
        }
        q.Warn.note(cc, rc);
        own = tableOfType(queueType);
        if (own == nullptr) {
          errorResponse(ctx, VKRC_UNEXPECTED_ERROR, kParmInError, VKP_QTYPE);
          failed = ended = true;
          break;
        }
      }
      alignas(4) u8 data[kLocal.CharBytes + 4 * kMaxTable];
      pcmVerbs.Inq1(ctx->Hconn, &los, own->Count, own->Ids, own->IntCount,
                    reinterpret_cast<VKLONG*>(data + own->CharBytes), own->CharBytes,
                    reinterpret_cast<VKCHAR*>(data), &cc, &rc);
      if (cc == VKCC_FAILED) {
        if (!refused(rc)) break;
        continue;
      }
      q.Warn.note(cc, rc);
      if (own != &kModel) {
        const char* values = reinterpret_cast<const char*>(data);
        if (!matches(q.Cluster, values + offsetOf(*own, VKP_CLUSTER), kNameLength) ||
            !matches(q.ClusterList, values + offsetOf(*own, VKP_CLUSNL), kNameLength)) {
          continue;
        }
      } else {
        char blank[kNameLength];
        memset(blank, ' ', sizeof blank);
        if (!matches(q.Cluster, blank, kNameLength) || !matches(q.ClusterList, blank, kNameLength))
          continue;
      }
      if (q.Held && inquiry && !sendHeld(q, VKCFC_NOT_LAST)) {
        failed = ended = true;
        break;
      }
      buildHeld(q, *own, data);
    }
    list.remove(ctx, gone);
  }

  // Reading the cluster queues.
  if (checked && !ended && clusterInfo) {
    RWRK work;
    memset(&work, 0, sizeof work);
    memcpy(work.StrucId, "RWRK", 4);
    memset(work.QMgrName, ' ', sizeof work.QMgrName);
    memcpy(work.QMgrName, ctx->QMgrName, strnlen(ctx->QMgrName, sizeof work.QMgrName));
    work.Hconn = ctx->Hconn;
    memcpy(&work.Subpool, &ctx->Hsubpool, sizeof work.Subpool);
    if (rfxConnectCache(&work, &q.Cache, 0) != 0 || q.Cache == nullptr) {
      errorResponse(ctx, 0x8434);  // the repository is not available
      failed = ended = true;
    } else {
      rfxEnumCLQ(&work, q.Cache, 0, displayClusQ, ctx, 0);
      rfxDisconnectCache(&work, q.Cache);
      q.Cache = nullptr;
    }
  }

  // Ending.
  if (probe != 0) {
    errorIdentifierResponse(ctx, kFunction, probe);
    failed = true;
  } else if (checked && !ended && q.Built == 0 && inquiry) {
    notFoundResponse(ctx, name);
    failed = true;
  } else if (q.Held && inquiry && !ended) {
    // The last response; after a last queue that could not be read, the
    // one held before it goes as not the last, and the caller closes.
    if (!sendHeld(q, q.LastFailed ? VKCFC_NOT_LAST : VKCFC_LAST)) failed = true;
  }
  if (!failed) {
    *compCode = q.Warn.CompCode;
    *reason = q.Warn.Reason;
  }
  q.Ctx = nullptr;
  busy.store(false);
  XTR_RETURN(1);
}
