// Kernel verbs: cluster queue resolution, workload choice and the cluster
// requests.
//
// Name resolution hands a name that may resolve through a cluster to the
// functions here; they decide whether the cluster path is taken, choose the
// destination through the cluster cache (once at open for a bound handle,
// at every put for a deferred one) and redirect the open to the cluster
// transmission queue.  A name the cache does not know is asked for with a
// subscription request to the repository manager, waited for a bounded
// time.  Channel starts, subscriptions and refreshes are request messages
// the kernel puts itself, outside any unit of work.
//
// The workload exit the queue manager names is loaded into each connection
// at connect, after its module passed the installable-services module
// check: the name lives in shared memory and in a file other processes can
// write, so nothing but a protected module is ever loaded.
//
// Every call into the cache takes a cluster work area built here on the
// stack for that one call.  Records the cache returns are used only while
// they are registered; a shared record's flag word is changed by an atomic
// fetch-or and its channel state by one atomic store, since the cache and
// the channel layer write the same words.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "rrx.h"
#include "xcsnames.h"
#include "xcsos.h"
#include "xcsxiht.h"
#include "zfpint.h"
#include "zlwl.h"
#include "zutrc.h"

namespace {

// These are byte offsets into an attribute record, read with attr, qmWord or qmText. They must
// match the layout the catalogue writes, since nothing here checks them.
constexpr u32 kQaDefBind = 196;  // DEFBIND
constexpr u32 kQmaClwlExit = 468, kQmaClwlData = 596, kQmaQmid = 764, kQmaClwlLen = 812;

// An open whose options have one of these bits stays off the cluster path. Output, 0x10, is
// outside the mask: options of 0x10 pass, while 0x11 does not.
constexpr u32 kNoClusterPath = 0x4F;  // input, browse or set
constexpr u32 kOutput = 0x10;

constexpr xcsRC kNoUsable = lrcW_CLUSTER_NO_USABLE_INSTANCE;  // 2296
constexpr xcsRC kExitSaidNo = rrcW_SUPPRESS_FUNCTION;         // the exit answered -1
constexpr u32 kUseStarted = 0x1;
constexpr u32 kUseGrowth = 50;
constexpr u32 kSubscriptionRoom = 100;
constexpr u32 kWaitSeconds = 10;

// A blank-padded name with no terminating NUL, ready for a 48-byte memcpy or comparison. Longer
// text is cut at 48, and Value must not be handed to a function that expects a C string.
struct Name48 {
  char Value[kqiNAME_LEN];
  explicit Name48(const char* text) {
    memset(Value, ' ', sizeof Value);
    memcpy(Value, text, std::min(strlen(text), sizeof Value));
  }
};
const Name48 kClusterXmitQ("SYSTEM.CLUSTER.TRANSMIT.QUEUE");
const Name48 kInitQ("SYSTEM.CHANNEL.INITQ");
const Name48 kCommandQ("SYSTEM.CLUSTER.COMMAND.QUEUE");
constexpr char kTempQMgrPrefix[] = "SYSTEM.TEMPQMGR.";

const char* localQMgr() { return labpSessionAnchor->QMgrName; }
const LQH* qmgrEntry() { return kqiProcess.QMgrEntry.load(); }
// Without a queue manager entry the answer is 0, which callers cannot tell from a stored 0. In
// buildExitCall that means no message data is announced to the exit.
u32 qmWord(u32 offset) {
  const LQH* qm = qmgrEntry();
  return qm != nullptr ? aocAttrWord(qm->Attributes, offset) : 0;
}
// Without a queue manager entry the text comes from a shared block of 128 zero bytes, so every
// offset reads as empty. A caller must not read more than 128 bytes through the pointer. A text
// from the entry itself need not end in a NUL.
const char* qmText(u32 offset) {
  static const char none[128] = {};
  const LQH* qm = qmgrEntry();
  return qm != nullptr ? reinterpret_cast<const char*>(qm->Attributes) + offset : none;
}
u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }
u32 attr(const u8* record, u32 offset) { return aocAttrWord(record, offset); }

// A name as text for a message: up to its first blank or NUL.
struct Cut {
  // The buffer starts as zeros and is one byte longer than a name, so the text is terminated even
  // when all 48 characters are used. The length passed must not exceed kqiNAME_LEN. "QM1" followed
  // by 45 blanks becomes "QM1".
  char Text[kqiNAME_LEN + 1] = {};
  Cut(const char* name, size_t length) {
    size_t n = 0;
    while (n < length && name[n] != ' ' && name[n] != '\0') ++n;
    memcpy(Text, name, n);
  }
};

// The codes a choice or check passes on unchanged.
bool acceptedCode(xcsRC rc) {
  switch (rc) {
    case 0:
    case lrcE_UNKNOWN_OBJECT_NAME:
    case lrcW_CLUSTER_EXIT_LOAD_ERROR:
    case kNoUsable:
    case lrcE_STOPPED_BY_CLUSTER_EXIT:
    case lrcE_CLUSTER_RESOLUTION_ERROR:
    case lrcE_CLUSTER_EXIT_ERROR:
    case lrcE_CLUSTER_PUT_INHIBITED:
    case krcE_STORAGE_NOT_AVAILABLE:
    case krcE_RESOURCE_PROBLEM:
    case krcE_UNEXPECTED_ERROR:
      return true;
    default:
      return zutIsStop(rc);
  }
}
// The probe number tells the call sites of one function apart when a code is reported, so it
// should stay distinct within that function.
xcsRC accepted(fn13::Row function, u32 probe, xcsRC rc) {
  if (acceptedCode(rc)) return rc;
  return kqiUnexpectedCode(function, probe, rc);
}

// The cluster work area of one cache call.
enum class Pool { Load, System };
// With Pool::System the context is not read, which lets kqiBralenAddQmgr pass an empty one. With
// Pool::Load the context's LoadSubpool must be set. The workload flag decides whether the
// session's WorkloadSet is handed over; otherwise that field keeps the zero from the memset.
void buildWork(const KernelCallerContext* context, RWRK* w, Pool pool, bool workload) {
  memset(w, 0, sizeof *w);
  memcpy(w->StrucId, "RWRK", 4);
  w->Thread = xihThreadBlock();
  memset(w->QMgrName, ' ', sizeof w->QMgrName);
  w->Subpool = pool == Pool::System ? xcsIC_SYSTEM_SUBPOOL : context->LoadSubpool;
  if (workload && labpSessionAnchor != nullptr) w->WorkloadSet = labpSessionAnchor->WorkloadSet;
}

// The connection's cache connection, made on first use: 0, or the cache's
// failure.
xcsRC connectCache(const KernelCallerContext* context, KCON* c, KCONLocal** out) {
  KCONLocal* local = kqiConnectionLocal(c);
  *out = local;
  if (local == nullptr) return krcE_UNEXPECTED_ERROR;
  if (local->ClusterCache != nullptr) return 0;
  RWRK w;
  buildWork(context, &w, Pool::Load, true);
  return rfxConnectCache(&w, &local->ClusterCache, 0);
}

// The connection's cache connected and a workload request block built for
// it; false when the cache cannot be had (the verbs answer "unknown name").
bool cacheWork(const KernelCallerContext* context, KCON* c, KCONLocal** local, RWRK* w) {
  if (connectCache(context, c, local) != 0) return false;
  buildWork(context, w, Pool::Load, true);
  return true;
}

// A check of the cluster cache: query(work, cache, &count) counts what the
// cache knows of a name.  The answer is the query's failure, else whether
// it counted any; a cache that cannot be reached knows none.
template <class Query>
xcsRC cacheKnows(const KernelCallerContext* context, KCON* c, Query query) {
  KCONLocal* local = nullptr;
  RWRK w;
  if (!cacheWork(context, c, &local, &w)) return lrcE_UNKNOWN_OBJECT_NAME;
  // The count goes in as 0 and the queries used here pass neither a record array nor a
  // registration set, so there is nothing to release afterwards.
  u32 count = 0;
  const xcsRC rc = query(&w, local->ClusterCache, &count);
  if (rc != 0) return rc;
  return count == 0 ? lrcE_UNKNOWN_OBJECT_NAME : 0;
}

// A registration set released (nothing kept); 0, or the accepted code.
xcsRC release(const KernelCallerContext* context, KCONLocal* local, u32* set, fn13::Row function,
              u32 probe) {
  // An empty set or a missing cache counts as success, so a caller can release each set it holds
  // without first testing whether the choice filled it.
  if (*set == 0 || local == nullptr || local->ClusterCache == nullptr) {
    *set = 0;
    return 0;
  }
  RWRK w;
  buildWork(context, &w, Pool::Load, false);
  return accepted(function, probe, rfxDeregister(&w, local->ClusterCache, -1, set));
}

// A plain read, or and write could drop a bit that another process sets between the read and the
// write. The word must be suitably aligned for std::atomic_ref, and other readers should come
// through readWord.
void setFlag(u32* word, u32 bit) {
  std::atomic_ref<u32>(*word).fetch_or(bit, std::memory_order_acq_rel);
}
u32 readWord(const u32* word) {
  // std::atomic_ref is built here on a non-const word, hence the cast. Only a load is made, so the
  // record is not changed.
  return std::atomic_ref<u32>(*const_cast<u32*>(word)).load(std::memory_order_acquire);
}
// A stopped channel counts as active: no start request is put for it, so the kernel does not
// restart a channel that stands as stopped. A state not listed here lets a start request go out.
bool channelActive(const rfxCLUSTER_Q_MGR* qm) {
  switch (readWord(&qm->ChannelState)) {
    case rfxCHANNEL_STARTING:
    case rfxCHANNEL_RUNNING:
    case rfxCHANNEL_RETRYING:
    case rfxCHANNEL_STOPPED:
      return true;
    default:
      return false;
  }
}
// Call this only after the start request was put. From then on channelActive answers true and
// further requests for the same channel are skipped, so setting it before a put that fails would
// suppress the next attempt.
void setStarting(rfxCLUSTER_Q_MGR* qm) {
  std::atomic_ref<u32>(qm->ChannelState).store(rfxCHANNEL_STARTING, std::memory_order_release);
}

// The resolved queue-manager name of a chosen record: the name asked for
// when the choice went through a queue-manager alias, blanks for a
// temporary name, else the record's, blank from its first NUL.
void resolvedQMgr(char* out, const rfxCLUSTER_Q_MGR* qm, u32 viaAlias, const char* asked) {
  // The alias test comes first: a choice made through an alias reports the name asked for, even if
  // the chosen record has a temporary name. With viaAlias 0 the asked name is not read and may be
  // null.
  if (viaAlias != 0) {
    memcpy(out, asked, kqiNAME_LEN);
  } else if (memcmp(qm->QMName, kTempQMgrPrefix, sizeof kTempQMgrPrefix - 1) == 0) {
    memset(out, ' ', kqiNAME_LEN);
  } else {
    memcpy(out, qm->QMName, kqiNAME_LEN);
  }
  const char* nul = static_cast<const char*>(memchr(out, '\0', kqiNAME_LEN));
  // Everything from the first NUL is overwritten, not just the NUL. With a NUL at index 5, bytes 5
  // to 47 become blanks, so the result compares equal to a blank-padded name.
  if (nul != nullptr) memset(out + (nul - out), ' ', kqiNAME_LEN - static_cast<size_t>(nul - out));
}

// A queue looked up with its entry locked.
xcsRC lockQueue(KernelCallerContext* context, const char* name, HSHMEMB* entry) {
  u8 attributes[aocATTR_MAX];
  HSHMEMB h = NULL_HSHMEMB;
  const xcsRC rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, attributes, &h, apiLOCK_ENTRY);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) *entry = h;
  return rc;
}

// The workload exit's context and parameter block of one choice, built on
// the stack together (the context directly in front of the block).
struct ExitCall {
  ZLWH Hand;
  WXP Block;
};
// The block points at the caller's descriptor and data instead of copying them, so both must
// outlive the choice. Fields not set below stay zero.
void buildExitCall(ExitCall* x, KCON* c, const KCONLocal* local, u32 reason, const VKMD* md,
                   u32 length, const void* data, const char* queueName) {
  memset(x, 0, sizeof *x);
  memcpy(x->Hand.EyeCatcher, "ZLWH", 4);
  // A connection opened with kqiCNO_NO_EXIT gets a null function here even when an exit was loaded
  // for it. The same null results when no exit is configured.
  x->Hand.ExitFunction = (c->ConnectOptions & kqiCNO_NO_EXIT) != 0 ? nullptr : local->ExitFunction;
  x->Hand.Control = nullptr;  // the process's workload block: not mapped yet
  x->Hand.Cache = local->ClusterCache;
  x->Hand.UserArea = c->ExitUserArea;
  x->Hand.MsgDesc = md;
  x->Hand.MsgData = data;
  memcpy(x->Block.StrucId, "WXP ", 4);
  x->Block.Version = rfxWXP_VERSION;
  x->Block.ExitReason = static_cast<i32>(reason);
  memcpy(x->Block.ExitData, qmText(kQmaClwlData), sizeof x->Block.ExitData);
  u8* b = reinterpret_cast<u8*>(&x->Block);
  const i32 limit = static_cast<i32>(qmWord(kQmaClwlLen));
  // The exit is told two lengths: how much data it may look at, and the full message length. With
  // a limit of 100 and a message of 4096 bytes, offset 88 holds 100 and offset 92 holds 4096.
  const i32 given = std::min(limit, static_cast<i32>(length));
  memcpy(b + 88, &given, 4);
  memcpy(b + 92, &length, 4);
  // The name fills bytes 96 to 143 and the local queue manager name starts at 144. For a choice of
  // a queue manager no queue name is passed and the field stays NUL bytes.
  if (queueName != nullptr) memcpy(b + 96, queueName, kqiNAME_LEN);
  memcpy(b + 144, localQMgr(), kqiNAME_LEN);
}

// What a choice works with: the connection's local block and its cache,
// the workload request block and what the exit is handed.
struct Choice {
  KCONLocal* Local = nullptr;
  RWRK Work;
  ExitCall Exit;
};
// false when the cache cannot be had.
bool startChoice(const KernelCallerContext* context, KCON* c, u32 reason, const VKMD* md,
                 u32 length, const void* data, const char* queueName, Choice* choice) {
  if (!cacheWork(context, c, &choice->Local, &choice->Work)) return false;
  buildExitCall(&choice->Exit, c, choice->Local, reason, md, length, data, queueName);
  return true;
}

xcsRC mapChoice(xcsRC rc) {
  // Only the low 16 bits are compared: 0x8F8 is 2296, so a code with another upper half still
  // becomes the one kNoUsable value that acceptedCode knows.
  if ((rc & 0xFFFF) == 0x8F8 && rc != 0) return kNoUsable;
  if (rc == kExitSaidNo) return lrcE_STOPPED_BY_CLUSTER_EXIT;
  return rc;
}

xcsRC storage(fn13::Row function, u32 probe, xcsRC rc) { return kqiStorageCode(function, probe, rc); }

}  // namespace

// ---------------------------------------------------------------------------
// The workload exit of a connection.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiBralenLoadExit(KernelCallerContext* context, KCON* c) {
  XTR_FUNCTION(fn13::kqiBralenLoadExit);
  char value[zlwEXIT_NAME_LEN + 1] = {};
  memcpy(value, qmText(kQmaClwlExit), zlwEXIT_NAME_LEN);
  const char* p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  // "/a/exit(Fn)" gives the module "/a/exit" and the function "Fn". Without a closing parenthesis
  // the function is all the text after the opening one; without an opening one it stays empty.
  std::string module(p), function;
  const size_t open = module.find('(');
  if (open != std::string::npos) {
    const size_t close = module.find(')', open + 1);
    function = module.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    module.resize(open);
  }
  // The value is empty after the leading white space when no exit is configured. This is the
  // normal case, so it is tested before the connection's local block is needed.
  if (module.empty()) XTR_RETURN(0);
  KCONLocal* local = kqiConnectionLocal(c);
  if (local == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  char rcName[64] = {};
  // A bare name is looked for only in the installation's library or the
  // data root's exits directory; a path only where the trusted users alone
  // can change it.  A module that fails the check does not load.
  char path[zutPATH_LEN];
  xcsRC rc = zfpCheckModule(context->LoadSubpool, module.c_str(), path);
  void* library = nullptr;
  // The path loaded is the one zfpCheckModule wrote, not the text from the attribute. Loading the
  // module text instead would make the check cover a different string from the one that is opened.
  if (rc == 0) rc = xcsLoadFunction(path, context->LoadSubpool, nullptr, &library, 4);
  if (rc != 0 || library == nullptr) {
    // A call that reports success but gives no library is treated as a failure, and gets a code so
    // that the message has one to show.
    if (rc == 0) rc = xecU_S_LOAD_FAILED;
    xcsDisplayMessageForSubpool(context->Subpool, lrcW_ERROR_LOADING_WLM_EXIT_MSG,
                                xcsMakeInserts(rc, 0, module.c_str(), xtrFormatRC(rcName, rc)),
                                xcsDEST_LOG_16);
    XTR_RETURN(lrcW_CLUSTER_EXIT_LOAD_ERROR);
  }
  // The library is stored before the function is looked up, so the connection's local block still
  // refers to it when the look-up fails. ExitFunction is set only once an address was found.
  local->ExitLibrary = library;
  void* address = nullptr;
  rc = xcsQueryProcAddr(library, function.c_str(), &address);
  if (rc != 0 || address == nullptr) {
    if (rc == 0) rc = xecU_I_FUNCTION_NOT_FOUND;
    xcsDisplayMessageForSubpool(
        context->Subpool, lrcW_BAD_WLM_FUNCTION,
        xcsMakeInserts(rc, 0, module.c_str(), function.c_str(), xtrFormatRC(rcName, rc)),
        xcsDEST_LOG_16);
    XTR_RETURN(lrcW_CLUSTER_EXIT_LOAD_ERROR);
  }
  local->ExitFunction = address;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Choices and checks: one attempt each.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiBralenChooseQueue2(KernelCallerContext* context, KCON* c, const char* name,
                                    rfxCLUSTER_Q_MGR** qmgr, rfxCLUSTER_Q** queue, u32 reason,
                                    VKMD* md, u32 length, const void* data, u32 localAllowed,
                                    u32* qmgrSet, u32* queueSet) {
  XTR_FUNCTION(fn13::kqiBralenChooseQueue2);
  Choice choice;
  if (!startChoice(context, c, reason, md, length, data, name, &choice))
    XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  auto& [local, w, x] = choice;
  // The cache takes the opposite of the caller's flag: localAllowed 1 becomes excludeLocal 0.
  u32 excludeLocal = localAllowed != 0 ? 0 : 1;
  *qmgr = nullptr;
  *queue = nullptr;
  xcsRC rc = mapChoice(rfxChooseQ(&w, local->ClusterCache, name, &x.Hand, &x.Block, qmgr, queue,
                                  &excludeLocal, qmgrSet, queueSet));
  // Callers dereference both records without a test when the code is 0, so success with a missing
  // record is turned into an error here.
  if (rc == 0 && (*qmgr == nullptr || *queue == nullptr)) rc = krcE_UNEXPECTED_ERROR;
  if (rc == 0) {
    memcpy(c->ClusterLastChannel, (*qmgr)->Channel.ChannelName, sizeof c->ClusterLastChannel);
    // The flag is set before the request is put, so later choices of the same queue record find it
    // set and put no further request. The request's result is ignored: the destination is already
    // chosen, and a failed refresh must not fail the open or put.
    if ((readWord(&(*queue)->Flags) & rfxQUEUE_REFRESH) == 0) {
      setFlag(&(*queue)->Flags, rfxQUEUE_REFRESH);
      static_cast<void>(kqiSetRefreshBit(context, c, name, 4));
    }
  }
  XTR_RETURN(rc);
}

// The connect options select one of four ways to find the record, and the first test that matches
// wins. The name argument is used only by the last way; the others work from the Put1 fields of
// the connection. On success the record is registered under *set, which the caller must release or
// hand to a handle.
XCS_API xcsRC kqiBralenChooseQmgr2(KernelCallerContext* context, KCON* c, const char* name,
                                   rfxCLUSTER_Q_MGR** qmgr, u32 reason, VKMD* md, u32 length,
                                   const void* data, u32* viaAlias, u32* set) {
  XTR_FUNCTION(fn13::kqiBralenChooseQmgr2);
  Choice choice;
  if (!startChoice(context, c, reason, md, length, data, nullptr, &choice))
    XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  auto& [local, w, x] = choice;
  rfxCacheHandle* cache = local->ClusterCache;
  *qmgr = nullptr;
  *viaAlias = 0;
  u32 flags = 0;
  xcsRC rc = 0;
  u32 refreshKind = 0;
  if ((c->ConnectOptions & kqiCNO_BY_ID) != 0) {
    rc = rfxChooseQMGR(&w, cache, 2, c->Put1Area1, &x.Hand, &x.Block, qmgr, &flags, viaAlias,
                       nullptr, set);
    refreshKind = 8;
  } else if ((c->ConnectOptions & kqiCNO_AGAIN) != 0) {
    // This way uses an exact record again: the link kept in Put1Word is turned into an address and
    // registered. No choice is made and the exit is not called. *qmgr is set only after the
    // registration succeeded, so an unregistered record is never returned.
    void* address = nullptr;
    rc = rfxLINK(cache, cache->Header, c->Put1Word, &address);
    if (rc == 0) rc = rfxRegister(&w, cache, 1, &address, set);
    if (rc == 0) *qmgr = static_cast<rfxCLUSTER_Q_MGR*>(address);
  } else if ((c->ConnectOptions & kqiCNO_REPOS_SUB) != 0) {
    rc = rfxChooseReposQMGR(&w, cache, c->Put1Area2, c->Put1Area1, &x.Hand, &x.Block, qmgr, set);
    // The identifier of the repository queue manager just chosen is written back to Put1Area1, the
    // field this same call passed in as input, so the next call starts from it.
    if (rc == 0 && *qmgr != nullptr) memcpy(c->Put1Area1, (*qmgr)->QMId, sizeof c->Put1Area1);
  } else {
    rc = rfxChooseQMGR(&w, cache, 1, name, &x.Hand, &x.Block, qmgr, &flags, viaAlias, nullptr,
                       set);
    refreshKind = 16;
  }
  rc = mapChoice(rc);
  if (rc == lrcE_STOPPED_BY_CLUSTER_EXIT) XTR_RETURN(rc);
  if (rc == 0 && *qmgr == nullptr) rc = krcE_UNEXPECTED_ERROR;
  if (rc == 0) {
    // refreshKind stays 0 for a record taken by link and for a repository choice, so those two put
    // no refresh request.
    if (refreshKind != 0 && (readWord(&(*qmgr)->Flags) & rfxQMGR_REFRESH) == 0) {
      setFlag(&(*qmgr)->Flags, rfxQMGR_REFRESH);
      // The name has to match the kind: 8 goes with the queue manager identifier and 16 with its
      // name.
      static_cast<void>(kqiSetRefreshBit(context, c, refreshKind == 8 ? (*qmgr)->QMId
                                                                      : (*qmgr)->QMName,
                                         refreshKind));
    }
    memcpy(c->ClusterLastChannel, (*qmgr)->Channel.ChannelName, sizeof c->ClusterLastChannel);
    // The record's cache link is the cache's to give (piece of the record
    // this kernel does not read); Put1Word keeps the link it was given.
  }
  XTR_RETURN(rc);
}

// Only existence is asked: no workload choice is made, the exit is not called and nothing stays
// registered.
XCS_API xcsRC kqiBralenCheckQueue2(KernelCallerContext* context, KCON* c, const char* name) {
  XTR_FUNCTION(fn13::kqiBralenCheckQueue2);
  XTR_RETURN(cacheKnows(context, c, [name](RWRK* w, rfxCacheHandle* cache, u32* count) {
    return rfxQueryCLQ(w, cache, 0, 0, name, nullptr, count, nullptr, nullptr);
  }));
}

XCS_API xcsRC kqiBralenCheckQmgr2(KernelCallerContext* context, KCON* c, const char* name) {
  XTR_FUNCTION(fn13::kqiBralenCheckQmgr2);
  XTR_RETURN(cacheKnows(context, c, [name](RWRK* w, rfxCacheHandle* cache, u32* count) {
    xcsRC rc = rfxQueryCLQMGR(w, cache, 0, 64, 1, name, count, nullptr, 0, nullptr);
    // The second query runs only if the first worked and counted none. A failure of the first is
    // returned at once, and a first count of 1 or more already settles the answer.
    if (rc == 0 && *count == 0) {
      rc = rfxQueryQCLQMGR(w, cache, 0, name, count, nullptr, nullptr, 2, nullptr, nullptr,
                           nullptr);
    }
    return rc;
  }));
}

// ---------------------------------------------------------------------------
// The outer choices: a name the cache does not know is subscribed to and
// waited for.
// ---------------------------------------------------------------------------

namespace {

// The subscription records of a name and kind, all of them: the array
// grows to the number the cache reports.
struct Subscriptions {
  RFSB** Records = nullptr;
  u32 Room = 0;
  u32 Count = 0;
  u32 Set = 0;
};
void freeRecords(Subscriptions* s) {
  if (s->Records != nullptr) xcsFreeMem(fn13::component, s->Records);
  s->Records = nullptr;
  s->Room = 0;
}
// On 0 the caller must release the set and free the array. On failure the array may still be
// allocated, so freeRecords is needed then too. One Subscriptions can be used for repeated calls,
// because each round starts by freeing the previous array.
xcsRC lookUp(KernelCallerContext* context, KCONLocal* local, u32 kind, const char* name,
             Subscriptions* s, fn13::Row function) {
  u32 room = kSubscriptionRoom;
  for (;;) {
    freeRecords(s);
    void* p = nullptr;
    xcsRC rc = xcsGetMem(fn13::component, function, sizeof(RFSB*) * room, 0, &p);
    if (rc != 0 || p == nullptr) return storage(function, 20, rc != 0 ? rc : xecS_E_NO_MEM);
    s->Records = static_cast<RFSB**>(p);
    s->Room = room;
    RWRK w;
    buildWork(context, &w, Pool::Load, false);
    u32 count = room;
    rc = rfxQueryCLSUB(&w, local->ClusterCache, 0, kind, name, &count, s->Records, &s->Set);
    if (rc != 0) return rc;
    // The cache reports how many records exist, even when that exceeds the room. With 250 records
    // the first round has room for 100, sees 250, releases the partial set and asks again with
    // room for 250. If more have arrived by then, it goes round once more.
    if (count <= room) {
      s->Count = count;
      return 0;
    }
    rc = release(context, local, &s->Set, function, 21);
    if (rc != 0) return rc;
    room = count;
  }
}

// Whether a record of the lookup says a repository answered.
bool anyAcknowledged(const Subscriptions& s) {
  for (u32 i = 0; i < s.Count; ++i) {
    if (s.Records[i] != nullptr && (readWord(&s.Records[i]->Flags) & rfxSUB_ACKNOWLEDGED) != 0) {
      return true;
    }
  }
  return false;
}

// Makes the attempt once, and a second time after finding out about the subscription if the name
// was unknown. Each other code from the first attempt is returned as it is. The caller may be
// blocked for about ten seconds, and the out-parameters captured by attempt hold what the last
// attempt wrote.
xcsRC outerChoice(KernelCallerContext* context, KCON* c, const char* name, bool qmgr,
                  fn13::Row function, const std::function<xcsRC()>& attempt) {
  const u32 kind = qmgr ? rfxSUB_CLUSQMGRNAME : rfxSUB_CLUSQ;
  xcsRC rc = attempt();
  if (rc != lrcE_UNKNOWN_OBJECT_NAME) return rc;
  KCONLocal* local = kqiConnectionLocal(c);
  if (local == nullptr || local->ClusterCache == nullptr) {
    if (qmgr) xcsPDCR(function, 1, rc, xcsMakeInserts(rc), nullptr, 0);
    return lrcE_UNKNOWN_OBJECT_NAME;
  }
  const u32 flags = local->ClusterCache->Header != nullptr ? local->ClusterCache->Header->Flags : 0;
  // Masking both bits and comparing with one requires rfxHDR_SUBS_ALLOW to be set and
  // rfxHDR_REPOS_ALL to be clear. If either condition fails, or the connection's options exclude
  // subscribing, the name is simply unknown and no request is put.
  if ((flags & (rfxHDR_SUBS_ALLOW | rfxHDR_REPOS_ALL)) != rfxHDR_SUBS_ALLOW ||
      (c->ConnectOptions & (kqiCNO_NO_SUB | kqiCNO_REPOS_SUB)) != 0) {
    return lrcE_UNKNOWN_OBJECT_NAME;
  }
  // toGive is the code returned if the name is still unknown at the end. It becomes the resolution
  // error when a subscription was made but no answer came in time.
  xcsRC toGive = lrcE_UNKNOWN_OBJECT_NAME;
  u32 wait = 0;
  Subscriptions s;
  rc = lookUp(context, local, kind, name, &s, function);
  if (rc == 0 && s.Count == 0) {
    // Nobody has subscribed to this name yet, so the request is put now and gets the full waiting
    // time. If putting it fails, the code in rc skips both the wait and the second attempt.
    rc = kqiSubscriptionCommand(context, c, qmgr ? 1 : 0, name);
    wait = kWaitSeconds;
  } else if (rc == 0) {
    u32 newest = 0;
    bool unanswered = false;
    for (u32 i = 0; i < s.Count; ++i) {
      const RFSB* r = s.Records[i];
      if (r == nullptr || (readWord(&r->Flags) & rfxSUB_NO_ACK) == 0) continue;
      unanswered = true;
      newest = std::max(newest, r->UpdateTime);
    }
    if (unanswered) {
      // The wait counts from the newest unanswered subscription, whichever connection made it. If
      // that was updated 4 seconds ago, 6 seconds are left. After 25 seconds there is no wait, and
      // a name still unknown gives the resolution error.
      const u32 age = static_cast<u32>(time(nullptr)) - newest;
      if (age <= kWaitSeconds) {
        wait = kWaitSeconds - age;
      } else {
        toGive = lrcE_CLUSTER_RESOLUTION_ERROR;
      }
    }
  }
  // The registrations are given back before the sleep, so no records are held while waiting. Each
  // round of the loop looks them up afresh, which is also how a new acknowledgement is seen.
  rc = kqiCombineCodes(rc, release(context, local, &s.Set, function, 2));
  freeRecords(&s);
  for (u32 slept = 0; rc == 0 && slept < wait; ++slept) {
    xcsSleep(1);
    rc = lookUp(context, local, kind, name, &s, function);
    const bool answered = rc == 0 && anyAcknowledged(s);
    rc = kqiCombineCodes(rc, release(context, local, &s.Set, function, 3));
    // An acknowledged subscription means a repository replied, so if the name is still not found
    // it really is unknown. Without an acknowledgement the outcome is open and the resolution
    // error is reported.
    toGive = answered ? lrcE_UNKNOWN_OBJECT_NAME : lrcE_CLUSTER_RESOLUTION_ERROR;
    if (answered) break;
  }
  freeRecords(&s);
  if (rc != 0) return rc;
  // This runs after a timeout as well: the cache may have learned the name even though no
  // acknowledgement was seen.
  rc = attempt();
  return rc == lrcE_UNKNOWN_OBJECT_NAME ? toGive : rc;
}

}  // namespace

XCS_API xcsRC kqiBralenChooseQueue(KernelCallerContext* context, KCON* c, const char* name,
                                   rfxCLUSTER_Q_MGR** qmgr, rfxCLUSTER_Q** queue, u32 reason,
                                   VKMD* md, u32 length, const void* data, u32 localAllowed,
                                   u32* qmgrSet, u32* queueSet) {
  XTR_FUNCTION(fn13::kqiBralenChooseQueue);
  // The lambda captures by reference and is used only within this call. Both attempts get the same
  // arguments, so the records and sets of a successful second attempt land in the caller's
  // variables.
  XTR_RETURN(outerChoice(context, c, name, false, fn13::kqiBralenChooseQueue, [&] {
    return kqiBralenChooseQueue2(context, c, name, qmgr, queue, reason, md, length, data,
                                 localAllowed, qmgrSet, queueSet);
  }));
}

XCS_API xcsRC kqiBralenChooseQmgr(KernelCallerContext* context, KCON* c, const char* name,
                                  rfxCLUSTER_Q_MGR** qmgr, u32 reason, VKMD* md, u32 length,
                                  const void* data, u32* viaAlias, u32* set) {
  XTR_FUNCTION(fn13::kqiBralenChooseQmgr);
  XTR_RETURN(outerChoice(context, c, name, true, fn13::kqiBralenChooseQmgr, [&] {
    return kqiBralenChooseQmgr2(context, c, name, qmgr, reason, md, length, data, viaAlias, set);
  }));
}

// Although it only asks whether the name exists, this can put a subscription request and block
// like a choice, so it should not be called with a queue entry locked for longer than needed.
XCS_API xcsRC kqiBralenCheckQueue(KernelCallerContext* context, KCON* c, const char* name) {
  XTR_FUNCTION(fn13::kqiBralenCheckQueue);
  XTR_RETURN(outerChoice(context, c, name, false, fn13::kqiBralenCheckQueue,
                         [&] { return kqiBralenCheckQueue2(context, c, name); }));
}

XCS_API xcsRC kqiBralenCheckQmgr(KernelCallerContext* context, KCON* c, const char* name) {
  XTR_FUNCTION(fn13::kqiBralenCheckQmgr);
  XTR_RETURN(outerChoice(context, c, name, true, fn13::kqiBralenCheckQmgr,
                         [&] { return kqiBralenCheckQmgr2(context, c, name); }));
}

// ---------------------------------------------------------------------------
// Resolution.
// ---------------------------------------------------------------------------

namespace {

// The open paths pass 20 as the plain reason and the put path passes 21. A connection with the
// dead-letter option gets 22 in place of either.
u32 exitReason(const KCON* c, u32 plain) {
  return (c->ConnectOptions & kqiCNO_DEAD_LETTER_REASON) != 0 ? 22 : plain;
}

// A bound handle to one cluster queue manager: its records kept until the
// close, the destination the cluster transmission queue.
void bindTo(KHOB* h, KHOBLocal* hl, rfxCLUSTER_Q_MGR* qm, rfxCLUSTER_Q* q, u32 qmSet, u32 qSet) {
  h->RemoteDestination = 1;
  h->ClusterBound = 1;
  if (hl != nullptr) {
    hl->ClusterQMgrRecord = qm;
    hl->ClusterQueueRecord = q;
  }
  h->ClusterQMgrSet = qmSet;
  h->ClusterQueueSet = qSet;
  memcpy(h->BralenChannelName, qm->Channel.ChannelName, sizeof h->BralenChannelName);
  memcpy(h->ObjectQMgrName, qm->QMName, sizeof h->ObjectQMgrName);
}

// The queue manager chosen now for a name that is not defined here (step 1
// of the far and transmission-queue look-ups, and the internal modes).
xcsRC chooseQmgrNow(KernelCallerContext* context, KCON* c, KHOB* h, const char* qmgrName,
                    u32 reason, u32* viaAlias, rfxCLUSTER_Q_MGR** qm, u32* set,
                    fn13::Row function) {
  *set = 0;
  const xcsRC rc = accepted(function, 10, kqiBralenChooseQmgr(context, c, qmgrName, qm, reason,
                                                              nullptr, 0, nullptr, viaAlias, set));
  if (rc != 0) return rc;
  bindTo(h, kqiHandleLocal(h), *qm, nullptr, *set, 0);
  return 0;
}

}  // namespace

// Finds the default binding of a cluster queue that is not defined here. The check comes first
// because it can subscribe to the name and wait for it; the query after it then fetches one
// instance. *binding is 0 from the start, so a caller that ignores the code still reads a defined
// value.
XCS_API xcsRC kqiGetRemoteQueueBindAttr(KernelCallerContext* context, KCON* c, const char* name,
                                        u32* binding) {
  XTR_FUNCTION(fn13::kqiGetRemoteQueueBindAttr);
  *binding = 0;
  KCONLocal* local = nullptr;
  if (connectCache(context, c, &local) != 0) XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  xcsRC rc = kqiBralenCheckQueue(context, c, name);
  if (rc != 0) XTR_RETURN(rc);
  RWRK w;
  buildWork(context, &w, Pool::Load, true);
  // The count goes in as the room of both arrays, one record each, and comes back as the number
  // known. One instance is enough to read the binding from.
  u32 count = 1, qmSet = 0, qSet = 0;
  rfxCLUSTER_Q_MGR* qms[1] = {};
  rfxCLUSTER_Q* qs[1] = {};
  rc = rfxQueryQCLQMGR(&w, local->ClusterCache, 0, name, &count, qms, qs, 0, nullptr, &qmSet,
                       &qSet);
  if ((rc & 0xFFFF) == 0x8F8 && rc != 0) XTR_RETURN(kNoUsable);
  if (rc != 0) XTR_RETURN(rc);
  if (count > 0 && qs[0] != nullptr) {
    *binding = static_cast<u32>(qs[0]->DefBind);
    rc = release(context, local, &qmSet, fn13::kqiGetRemoteQueueBindAttr, 1);
    XTR_RETURN(kqiCombineCodes(rc, release(context, local, &qSet, fn13::kqiGetRemoteQueueBindAttr, 2)));
  }
  u8 attributes[aocATTR_MAX];
  // The cache gave no queue record, so the default binding of the cluster transmission queue is
  // used instead.
  rc = apiEnquireObject(context, kClusterXmitQ.Value, kqiTYPE_QUEUE, attributes, nullptr, 0);
  if (rc == 0) *binding = attr(attributes, kQaDefBind);
  XTR_RETURN(rc);
}

// Chooses an instance now and locks the queue the messages will go to. For a remote instance name
// is overwritten with the cluster transmission queue and the handle keeps the registrations. For
// the local instance name stays, the handle is unbound and the registrations are released before
// returning. recursion is 0 on the first call and 1 on the single retry.
XCS_API xcsRC kqiBralenOpenProcessing(KernelCallerContext* context, KCON* c, char* name,
                                      VKOD* od, HSHMEMB* entry, KHOB* h, u32 recursion,
                                      u32 localAllowed) {
  XTR_FUNCTION(fn13::kqiBralenOpenProcessing);
  rfxCLUSTER_Q_MGR* qm = nullptr;
  rfxCLUSTER_Q* q = nullptr;
  u32 qmSet = 0, qSet = 0;
  xcsRC rc = accepted(fn13::kqiBralenOpenProcessing, 1,
                      kqiBralenChooseQueue(context, c, name, &qm, &q, exitReason(c, 20), nullptr,
                                           0, nullptr, localAllowed, &qmSet, &qSet));
  if (rc != 0) XTR_RETURN(rc);
  // These defaults are copied out at once, since the queue record can be read only while it is
  // registered and the local path gives it back below.
  h->ClusterDefPriority = q->DefPriority;
  h->ClusterDefPersistence = q->DefPersistence;
  KCONLocal* local = kqiConnectionLocal(c);
  KHOBLocal* hl = kqiHandleLocal(h);
  if (!kqiSameName(qm->QMName, h->ObjectQMgrName)) {
    bindTo(h, hl, qm, q, qmSet, qSet);
    // The order matters: the application's queue name is saved in the handle before the next line
    // replaces it with the transmission queue.
    memcpy(h->ResolvedQName, name, sizeof h->ResolvedQName);
    memcpy(name, kClusterXmitQ.Value, kqiNAME_LEN);
    resolvedQMgr(h->ResolvedQMgrName, qm, 0, nullptr);
    XTR_RETURN(lockQueue(context, name, entry));
  }
  // The local instance.
  h->RemoteDestination = 0;
  h->ClusterBound = 0;
  if (hl != nullptr) {
    hl->ClusterQMgrRecord = nullptr;
    hl->ClusterQueueRecord = nullptr;
  }
  rc = lockQueue(context, name, entry);
  // The registrations are released before the ten-second sleep, and the retry chooses again from
  // the start, so it may land on another instance. With recursion 1 this branch is not taken
  // again, which limits the delay to one sleep.
  if (rc == lrcE_UNKNOWN_OBJECT_NAME && recursion == 0) {
    rc = release(context, local, &qmSet, fn13::kqiBralenOpenProcessing, 2);
    rc = kqiCombineCodes(rc, release(context, local, &qSet, fn13::kqiBralenOpenProcessing, 3));
    if (rc != 0) XTR_RETURN(rc);
    // The cache places the queue here before the catalogue has it.
    xcsSleep(kWaitSeconds);
    XTR_RETURN(kqiBralenOpenProcessing(context, c, name, od, entry, h, 1, localAllowed));
  }
  // The queue is still missing after the retry. The cache and the catalogue disagree, so the
  // chosen record is dumped together with both names, while it is still registered.
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "pQmgr", qm, sizeof *qm);
    const Cut qmName(qm->QMName, kqiNAME_LEN), qName(name, kqiNAME_LEN);
    xcsPDCR(fn13::kqiBralenOpenProcessing, 4, rc, xcsMakeInserts(rc, recursion, qmName.Text, qName.Text),
            chain, 0);
  } else if (rc == 0) {
    const LQH* e = zslBlock<LQH>(*entry);
    // An inhibited local queue is unlocked and *entry cleared, so the caller does not hold a lock
    // along with an error code.
    if (e != nullptr && attr(e, kqiQA_PUT) == 1) {
      apiUnlockQHandle(context, *entry, apiLOCK_ENTRY);
      *entry = NULL_HSHMEMB;
      rc = lrcE_PUT_INHIBITED;
      kqiNoteEvent(c, 2051, name);
    }
  }
  rc = kqiCombineCodes(rc, release(context, local, &qmSet, fn13::kqiBralenOpenProcessing, 5));
  XTR_RETURN(kqiCombineCodes(rc, release(context, local, &qSet, fn13::kqiBralenOpenProcessing, 6)));
}

// Decides where an open leads: to the local queue as it stands, to an instance chosen now, or to a
// choice deferred until each put. On success *entry is locked. name may have been replaced by the
// cluster transmission queue, so the caller must use the returned name, not the one it passed.
XCS_API xcsRC kqiBralenLockQueue(KernelCallerContext* context, KCON* c, char* name, u32 options,
                                 VKOD* od, HSHMEMB* entry, KHOB* h, u32 aliasAllowed) {
  XTR_FUNCTION(fn13::kqiBralenLockQueue);
  const bool possible = (options & kNoClusterPath) == 0;
  bool onOpen = (options & kqiOO_BIND_ON_OPEN) != 0;
  HSHMEMB q = NULL_HSHMEMB;
  xcsRC rc = lockQueue(context, name, &q);
  bool putInhibited = false, aliasRefused = false;
  const LQH* e = rc == 0 || rc == arcW_OBJECT_WOUNDED ? zslBlock<LQH>(q) : nullptr;
  if (e != nullptr) {
    putInhibited = attr(e, kqiQA_PUT) == 1;
    // An alias that is not allowed here is unlocked and treated as if the name were not defined,
    // which gives the cluster a chance to resolve it. aliasRefused remembers this, so that a final
    // unknown name is reported as a wrong alias base type.
    if (aliasAllowed == 0 && attr(e, kqiQA_TYPE) == kqiQTYPE_ALIAS) {
      const xcsRC u = apiUnlockQHandle(context, q, apiLOCK_ENTRY);
      if (u != 0) XTR_RETURN(u);
      q = NULL_HSHMEMB;
      e = nullptr;
      rc = lrcE_UNKNOWN_OBJECT_NAME;
      aliasRefused = true;
    }
  }
  if (!possible || h->FOtherQmgr == 0) {
    if (e != nullptr) *entry = q;
  } else if (e == nullptr) {
    // Not defined here: perhaps a queue of the cluster.
    if (rc != lrcE_UNKNOWN_OBJECT_NAME) XTR_RETURN(rc);
    // With neither bind option given, the queue's default decides: a binding of 1 defers the
    // choice and any other value binds at open. If the look-up fails the binding is 0, so the open
    // takes the binding path and reports its own error.
    if ((options & (kqiOO_BIND_ON_OPEN | kqiOO_BIND_NOT_FIXED)) == 0) {
      u32 binding = 0;
      static_cast<void>(kqiGetRemoteQueueBindAttr(context, c, name, &binding));
      onOpen = binding != 1;
    }
    if (onOpen) {
      rc = kqiBralenOpenProcessing(context, c, name, od, entry, h, 0, aliasAllowed);
    } else {
      rc = kqiBralenCheckQueue(context, c, name);
      if (rc == 0) {
        // A deferred open chooses nothing yet. It saves both names for kqiBralenSetResolvedQ and
        // only checks that the cluster knows the queue. No local queue was found, so a local
        // instance is ruled out for the puts.
        h->ClusterDeferred = 1;
        h->ClusterLocalAllowed = 0;
        memcpy(h->ClusterQName, name, sizeof h->ClusterQName);
        memcpy(h->ClusterQMgrName, od->ObjectQMgrName, sizeof h->ClusterQMgrName);
        memcpy(name, kClusterXmitQ.Value, kqiNAME_LEN);
        rc = lockQueue(context, name, entry);
      }
    }
  } else if (attr(e, kqiQA_TYPE) != kqiQTYPE_LOCAL ||
             kqiBlankName(reinterpret_cast<const char*>(e->Attributes) + kqiQA_CLUSTER)) {
    *entry = q;
  } else {
    // A local queue in a cluster.
    if ((options & (kqiOO_BIND_ON_OPEN | kqiOO_BIND_NOT_FIXED)) == 0)
      onOpen = attr(e, kQaDefBind) != 1;
    // The handle keeps the local queue locked as its entry, and the local instance stays allowed
    // when a put makes its choice.
    if (!onOpen) {
      h->ClusterDeferred = 1;
      h->ClusterLocalAllowed = 1;
      memcpy(h->ClusterQName, name, sizeof h->ClusterQName);
      memcpy(h->ClusterQMgrName, od->ObjectQMgrName, sizeof h->ClusterQMgrName);
      *entry = q;
    } else {
      // The entry is unlocked first because kqiBralenOpenProcessing locks the queue it settles on,
      // which may be this same one. e must not be read after this, which is why putInhibited was
      // saved earlier.
      const xcsRC u = apiUnlockQHandle(context, q, apiLOCK_ENTRY);
      if (u != 0) XTR_RETURN(u);
      rc = kqiBralenOpenProcessing(context, c, name, od, entry, h, 0, aliasAllowed);
      if (rc == lrcE_UNKNOWN_OBJECT_NAME || rc == lrcE_CLUSTER_PUT_INHIBITED) {
        // No instance offered, or only a put-inhibited one: the local queue.
        rc = (options & kOutput) != 0 && putInhibited ? lrcE_PUT_INHIBITED
                                                      : lockQueue(context, name, entry);
      }
    }
  }
  if (rc == lrcE_UNKNOWN_OBJECT_NAME && aliasRefused) rc = lrcE_ALIAS_BASE_Q_TYPE_ERROR;
  XTR_RETURN(rc);
}

// Handles a queue name qualified with another queue manager's name. Unless the not-fixed option is
// given the destination is chosen now; otherwise the name is only checked and saved. Both ways
// turn name into the cluster transmission queue, whose attributes are then read without locking
// the entry.
XCS_API xcsRC kqiBralenFarNotFound(KernelCallerContext* context, KCON* c, char* name,
                                   u32 options, VKOD* od, HSHMEMB*, KHOB* h, u8* attributes) {
  XTR_FUNCTION(fn13::kqiBralenFarNotFound);
  if ((options & kNoClusterPath) != 0) XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  xcsRC rc = 0;
  if ((options & kqiOO_BIND_NOT_FIXED) == 0) {
    rfxCLUSTER_Q_MGR* qm = nullptr;
    u32 set = 0, viaAlias = 0;
    rc = chooseQmgrNow(context, c, h, od->ObjectQMgrName, exitReason(c, 20), &viaAlias, &qm, &set,
                       fn13::kqiBralenFarNotFound);
    if (rc != 0) XTR_RETURN(rc);
    memcpy(h->ResolvedQName, name, sizeof h->ResolvedQName);
    memcpy(name, kClusterXmitQ.Value, kqiNAME_LEN);
    // The name asked for is taken from od and not from the handle, because binding has already
    // replaced h->ObjectQMgrName with the chosen name.
    resolvedQMgr(h->ResolvedQMgrName, qm, viaAlias, od->ObjectQMgrName);
  } else {
    rc = accepted(fn13::kqiBralenFarNotFound, 2, kqiBralenCheckQmgr(context, c, od->ObjectQMgrName));
    if (rc != 0) XTR_RETURN(rc);
    h->ClusterDeferred = 1;
    h->ClusterLocalAllowed = 0;
    memcpy(h->ClusterQName, name, sizeof h->ClusterQName);
    memcpy(h->ClusterQMgrName, od->ObjectQMgrName, sizeof h->ClusterQMgrName);
    memcpy(name, kClusterXmitQ.Value, kqiNAME_LEN);
  }
  XTR_RETURN(apiEnquireObject(context, name, kqiTYPE_QUEUE, attributes, nullptr, 0));
}

// Works like kqiBralenFarNotFound with three differences: name is not changed, the resolved queue
// name is not set here, and a deferred choice may settle on the local instance.
XCS_API xcsRC kqiBralenXmitQNotFound(KernelCallerContext* context, KCON* c, const char* name,
                                     const char* remoteQMgrName, u32 options, HSHMEMB*, KHOB* h,
                                     u8* attributes) {
  XTR_FUNCTION(fn13::kqiBralenXmitQNotFound);
  if ((options & kNoClusterPath) != 0) XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  xcsRC rc = 0;
  if ((options & kqiOO_BIND_NOT_FIXED) == 0) {
    rfxCLUSTER_Q_MGR* qm = nullptr;
    u32 set = 0, viaAlias = 0;
    rc = chooseQmgrNow(context, c, h, remoteQMgrName, exitReason(c, 20), &viaAlias, &qm, &set,
                       fn13::kqiBralenXmitQNotFound);
    if (rc != 0) XTR_RETURN(rc);
    resolvedQMgr(h->ResolvedQMgrName, qm, viaAlias, remoteQMgrName);
  } else {
    rc = accepted(fn13::kqiBralenXmitQNotFound, 2, kqiBralenCheckQmgr(context, c, remoteQMgrName));
    if (rc != 0) XTR_RETURN(rc);
    h->ClusterDeferred = 1;
    h->ClusterLocalAllowed = 1;
    memcpy(h->ClusterQName, name, sizeof h->ClusterQName);
    memcpy(h->ClusterQMgrName, remoteQMgrName, sizeof h->ClusterQMgrName);
  }
  XTR_RETURN(apiEnquireObject(context, kClusterXmitQ.Value, kqiTYPE_QUEUE, attributes, nullptr, 0));
}

// The queue manager is chosen at once whatever the bind options say, since they are not looked at
// here. On success the transmission queue's entry is locked for the caller.
XCS_API xcsRC kqiBralenOpenRemote(KernelCallerContext* context, KCON* c, char* name, u32 options,
                                  VKOD* od, HSHMEMB* entry, KHOB* h) {
  XTR_FUNCTION(fn13::kqiBralenOpenRemote);
  if ((options & kNoClusterPath) != 0) XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
  const u32 o = c->ConnectOptions;
  // Two options give four reasons: 20 with neither, 22 for dead-letter only, 23 for repository
  // subscription only and 24 for both.
  const u32 reason = (o & kqiCNO_DEAD_LETTER_REASON) != 0 ? ((o & kqiCNO_REPOS_SUB) != 0 ? 24 : 22)
                                                          : ((o & kqiCNO_REPOS_SUB) != 0 ? 23 : 20);
  rfxCLUSTER_Q_MGR* qm = nullptr;
  u32 set = 0, viaAlias = 0;
  const xcsRC rc = chooseQmgrNow(context, c, h, od->ObjectQMgrName, reason, &viaAlias, &qm, &set,
                                 fn13::kqiBralenOpenRemote);
  if (rc != 0) XTR_RETURN(rc);
  memcpy(h->ResolvedQName, name, sizeof h->ResolvedQName);
  memcpy(name, kClusterXmitQ.Value, kqiNAME_LEN);
  resolvedQMgr(h->ResolvedQMgrName, qm, viaAlias, od->ObjectQMgrName);
  XTR_RETURN(lockQueue(context, name, entry));
}

// Runs for a put through a deferred handle, using the names saved at open. The result replaces the
// handle's previous destination, so successive puts may go to different queue managers. Only the
// names are kept; the registrations are released at the end.
XCS_API xcsRC kqiBralenSetResolvedQ(KernelCallerContext* context, KCON* c, KHOB* h,
                                    u32 syncpoint, VKMD* md, u32 length, const void* data) {
  XTR_FUNCTION(fn13::kqiBralenSetResolvedQ);
  const u32 reason = exitReason(c, 21);
  rfxCLUSTER_Q_MGR* qm = nullptr;
  rfxCLUSTER_Q* q = nullptr;
  u32 qmSet = 0, qSet = 0, viaAlias = 0;
  xcsRC rc = 0;
  // A queue opened by its own name is chosen as a queue instance, which also renews the default
  // priority and persistence. Otherwise only the queue manager saved at open is chosen, and
  // viaAlias may become set.
  if (h->FOtherQmgr == 1) {
    rc = accepted(fn13::kqiBralenSetResolvedQ, 1,
                  kqiBralenChooseQueue(context, c, h->ClusterQName, &qm, &q, reason, md, length,
                                       data, h->ClusterLocalAllowed, &qmSet, &qSet));
    if (rc == 0) {
      h->ClusterDefPriority = q->DefPriority;
      h->ClusterDefPersistence = q->DefPersistence;
    }
  } else {
    rc = accepted(fn13::kqiBralenSetResolvedQ, 2,
                  kqiBralenChooseQmgr(context, c, h->ClusterQMgrName, &qm, reason, md, length,
                                      data, &viaAlias, &qmSet));
  }
  if (rc != 0) XTR_RETURN(rc);
  if (kqiSameName(qm->QMName, localQMgr())) {
    h->RemoteDestination = 0;
    h->ClusterBound = 0;
    // The message stays here. The local queue may have been put-inhibited since the open, so the
    // attribute is read again from the entry at every put.
    const LQH* e = zslBlock<LQH>(h->ResolvedQueueEntry);
    if (e != nullptr && attr(e, kqiQA_PUT) == 1) {
      rc = lrcE_PUT_INHIBITED;
      kqiNoteEvent(c, 2051, h->ObjectName);
    }
  } else {
    h->RemoteDestination = 1;
    h->ClusterBound = 1;
    memcpy(h->BralenChannelName, qm->Channel.ChannelName, sizeof h->BralenChannelName);
    resolvedQMgr(h->ResolvedQMgrName, qm, viaAlias, h->ClusterQMgrName);
    memcpy(h->ResolvedQName, h->ClusterQName, sizeof h->ResolvedQName);
    // Under syncpoint the queue manager is only noted, and kqiBralenStartChannels starts its
    // channel later. Without syncpoint the start is requested now. kqiBralenAddQmgr makes its own
    // registration, so releasing the sets of this call below does not invalidate the noted record.
    rc = syncpoint != 0 ? kqiBralenAddQmgr(c, qm) : kqiBralenStartChannel(context, c, qm);
  }
  KCONLocal* local = kqiConnectionLocal(c);
  rc = kqiCombineCodes(rc, release(context, local, &qmSet, fn13::kqiBralenSetResolvedQ, 3));
  XTR_RETURN(kqiCombineCodes(rc, release(context, local, &qSet, fn13::kqiBralenSetResolvedQ, 4)));
}

// The channel name must already be in the handle. It fills the front of the correlation identifier
// and blanks fill the rest. The first token byte is 1 for a deferred handle and 0 for a bound one.
XCS_API xcsRC kqiBralenSetCorrelId(KHOB* h, VKMD* md) {
  XTR_FUNCTION(fn13::kqiBralenSetCorrelId);
  memcpy(md->CorrelId, h->BralenChannelName, sizeof h->BralenChannelName);
  memset(md->CorrelId + sizeof h->BralenChannelName, ' ',
         sizeof md->CorrelId - sizeof h->BralenChannelName);
  memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  if (h->ClusterDeferred == 1) md->AccountingToken[0] = 1;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Requests: channel starts, subscriptions and refreshes.
// ---------------------------------------------------------------------------

namespace {

// memcpy writes the word in the machine's byte order and needs no alignment of the target.
void put32(u8* b, u32 at, u32 v) { memcpy(b + at, &v, 4); }

// A programmable-command header (36 bytes).
void pcfHeader(u8* b, u32 command, u32 count) {
  // Nine words of four bytes make the 36 bytes that the second word announces. The last word must
  // equal the number of parameters that follow.
  const u32 words[9] = {1, 36, 1, command, 1, 1, 0, 0, count};
  memcpy(b, words, sizeof words);
}
void pcfString(u8* b, u32 at, u32 parameter, const char* value) {
  put32(b, at, 4);
  // 68 is 20 bytes of fixed fields plus the 48-character name. A parameter at 36 therefore ends at
  // 104, where the next one starts.
  put32(b, at + 4, 68);
  put32(b, at + 8, parameter);
  put32(b, at + 12, 0);
  put32(b, at + 16, kqiNAME_LEN);
  // At most 48 characters: from a NUL on, the field is NUL bytes.
  memset(b + at + 20, 0, kqiNAME_LEN);
  // strnlen keeps the copy inside a name that has no terminating NUL; blanks in it are copied as
  // they are.
  memcpy(b + at + 20, value, strnlen(value, kqiNAME_LEN));
}
void pcfInteger(u8* b, u32 at, u32 parameter, u32 value) {
  put32(b, at, 3);
  put32(b, at + 4, 16);
  put32(b, at + 8, parameter);
  put32(b, at + 12, value);
}

// The 540-byte header of a request to a queue: the queue manager's own
// descriptor, format "VKADMIN ", not persistent, the queue's priority.
void requestHeader(KernelCallerContext* context, KCON* c, const LQH* queue, u8* header) {
  kqiOwnMessageHeader(context, c, header, "VKADMIN ", static_cast<i32>(attr(queue, kqiQA_DEFPRTY)));
  VKMD* md = kqiHeaderDesc(header);
  md->Version = 2;
  memset(md->CorrelId, 0, sizeof md->CorrelId);
}

// The target queue of requests, looked up locked and loaded; given back
// unloaded (when loaded here and nobody has it open) and unlocked.
struct Target {
  HSHMEMB Handle = NULL_HSHMEMB;
  LQH* Entry = nullptr;
  bool Loaded = false;
};
// There are two results. A non-zero return means nothing is held. A return of 0 with *loadRc set
// means the queue is locked but could not be loaded, so no message can be put, yet giveTarget is
// still required.
xcsRC takeTarget(KernelCallerContext* context, const char* name, Target* t, xcsRC* loadRc) {
  *loadRc = 0;
  xcsRC rc = lockQueue(context, name, &t->Handle);
  if (rc == arcW_OBJECT_WOUNDED) {
    apiUnlockQHandle(context, t->Handle, apiLOCK_ENTRY);
    t->Handle = NULL_HSHMEMB;
    return lrcE_OBJECT_DAMAGED;
  }
  if (rc != 0) return rc;
  t->Entry = zslBlock<LQH>(t->Handle);
  if (t->Entry == nullptr) {
    apiUnlockQHandle(context, t->Handle, apiLOCK_ENTRY);
    t->Handle = NULL_HSHMEMB;
    return krcE_UNEXPECTED_ERROR;
  }
  if (t->Entry->LiveQ.QueueLoaded == 0) {
    *loadRc = apiLoadQueue(context, t->Handle);
    if (*loadRc == 0) {
      t->Entry->LiveQ.QueueLoaded = 1;
      t->Loaded = true;
    }
  }
  return 0;
}
// Does nothing without an entry, so it can follow a failed takeTarget or be called twice. The
// loaded mark is cleared only if the unload worked, which keeps it in step with the real state.
void giveTarget(KernelCallerContext* context, Target* t) {
  if (t->Entry == nullptr) return;
  if (t->Loaded && t->Entry->LiveQ.OpenCount == 0 && apiUnloadQueue(context, t->Handle) == 0) {
    t->Entry->LiveQ.QueueLoaded = 0;
  }
  apiUnlockQHandle(context, t->Handle, apiLOCK_ENTRY);
  t->Entry = nullptr;
}

xcsRC putRequest(KernelCallerContext* context, const Target& t, const u8* header, const u8* data,
                 u32 length) {
  const void* addresses[1] = {data};
  const u32 lengths[1] = {length};
  return apiPutMessage(context, t.Handle, kqiPUT_NO_SYNCPOINT, header, kqiMESSAGE_HEADER, 1,
                       addresses, lengths, 0);
}

// The 80-byte channel-start request of one channel.
constexpr u32 kStartLength = 80, kStartBuffer = 112;
void startRequest(u8* b, const rfxCLUSTER_Q_MGR* qm) {
  memset(b, 0, kStartBuffer);
  pcfHeader(b, 200, 1);
  const u32 words[6] = {6, 44, 3501, 0, 1, 20};
  memcpy(b + 36, words, sizeof words);
  memcpy(b + 60, qm->Channel.ChannelName, 20);
}

void logStartFailed(KernelCallerContext* context, xcsRC rc, const rfxCLUSTER_Q_MGR* qm) {
  const Cut channel(qm->Channel.ChannelName, 20), qmName(qm->QMName, kqiNAME_LEN);
  xcsDisplayMessageForSubpool(context->Subpool, lrcW_CLUSTER_CHANNEL_START_FAILED,
                              xcsMakeInserts(rc, 0, "SYSTEM.CHANNEL.INITQ", channel.Text,
                                             qmName.Text),
                              xcsDEST_LOG_16);
}
void logNoInitQ(KernelCallerContext* context, xcsRC rc) {
  char rcName[64] = {};
  xcsDisplayMessageForSubpool(context->Subpool, lrcW_CLUSTER_INITQ_NOT_AVAILABLE,
                              xcsMakeInserts(rc, 0, xtrFormatRC(rcName, rc)), xcsDEST_LOG_16);
}

// The codes a repository request passes; any other is recorded and is 2195.
xcsRC repositoryCode(fn13::Row function, u32 probe, xcsRC rc) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  return kqiUnexpectedCode(function, probe, rc);
}

// A 272-byte request to the repository manager: the local QMID twice, an
// integer, a name and the time.
xcsRC repositoryRequest(KernelCallerContext* context, KCON* c, fn13::Row function, u32 command,
                        u32 kindParameter, u32 kind, u32 nameParameter, const char* name) {
  Target t;
  xcsRC loadRc = 0;
  xcsRC rc = takeTarget(context, kCommandQ.Value, &t, &loadRc);
  if (rc != 0) return repositoryCode(function, 1, rc);
  // The queue is locked but not loaded, so it is given back before returning. The load code is
  // returned as it is, without passing through repositoryCode.
  if (loadRc != 0) {
    giveTarget(context, &t);
    return loadRc;
  }
  alignas(8) u8 header[kqiMESSAGE_HEADER];
  requestHeader(context, c, t.Entry, header);
  // The five parameters follow without gaps: names at 36 and 104, an integer at 172, a name at 188
  // and an integer at 256. The last one is 16 bytes long, which gives the total of 272. Adding a
  // parameter changes the count, the offsets and the length together.
  u8 data[296] = {};
  pcfHeader(data, command, 5);
  pcfString(data, 36, 5514, qmText(kQmaQmid));
  pcfString(data, 104, 5502, qmText(kQmaQmid));
  pcfInteger(data, 172, kindParameter, kind);
  pcfString(data, 188, nameParameter, name);
  pcfInteger(data, 256, 5007, static_cast<u32>(time(nullptr)));
  rc = putRequest(context, t, header, data, 272);
  giveTarget(context, &t);
  return repositoryCode(function, 2, rc);
}

ClusterUse* usesOf(const KCONLocal* local) {
  return local != nullptr ? static_cast<ClusterUse*>(local->ClusterUseArray) : nullptr;
}

}  // namespace

// Notes a queue manager whose channel must be started for the current unit of work. The same one
// may be noted several times; each entry has its own registration, which kqiBralenStartChannels
// releases. Nothing is counted unless the registration succeeded.
XCS_API xcsRC kqiBralenAddQmgr(KCON* c, rfxCLUSTER_Q_MGR* qmgr) {
  XTR_FUNCTION(fn13::kqiBralenAddQmgr);
  KCONLocal* local = kqiConnectionLocal(c);
  if (local == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  if (local->ClusterUseArray == nullptr || c->ClusterUseCount >= c->ClusterUseCapacity) {
    // The array grows by 50 entries: the first call makes room for 50, and the 51st entry moves
    // the first 50 into an array of 100. A pointer into the old array is invalid after this call.
    const u32 room = local->ClusterUseArray == nullptr ? kUseGrowth : c->ClusterUseCapacity + kUseGrowth;
    void* p = nullptr;
    xcsRC rc = xcsGetMem(fn13::component, fn13::kqiBralenAddQmgr, sizeof(ClusterUse) * room, 0, &p);
    if (rc != 0 || p == nullptr) {
      XTR_RETURN(storage(fn13::kqiBralenAddQmgr, 1, rc != 0 ? rc : xecS_E_NO_MEM));
    }
    memset(p, 0, sizeof(ClusterUse) * room);
    if (local->ClusterUseArray != nullptr) {
      memcpy(p, local->ClusterUseArray, sizeof(ClusterUse) * c->ClusterUseCount);
      xcsFreeMem(fn13::component, local->ClusterUseArray);
    } else {
      // With no array there can be no entries, so a leftover count is cleared before it is used as
      // an index.
      c->ClusterUseCount = 0;
    }
    local->ClusterUseArray = p;
    c->ClusterUseCapacity = room;
  }
  // Registered under the machine-wide subpool: the record stays valid for
  // the unit of work.
  RWRK w;
  KernelCallerContext none{};
  buildWork(&none, &w, Pool::System, false);
  xcsRC rc = local->ClusterCache == nullptr ? rfxConnectCache(&w, &local->ClusterCache, 0) : 0;
  u32 set = 0;
  void* records[1] = {qmgr};
  if (rc == 0) rc = rfxRegister(&w, local->ClusterCache, 1, records, &set);
  if (rc != 0 && !zutIsStop(rc)) {
    xcsPDCR(fn13::kqiBralenAddQmgr, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  if (rc != 0) XTR_RETURN(rc);
  // The count is raised only here, after every step that can fail, so each counted entry has a
  // record and a set.
  ClusterUse& u = usesOf(local)[c->ClusterUseCount++];
  u.UseFlags = 0;
  u.RegistrationSet = set;
  u.QMgrRecord = qmgr;
  XTR_RETURN(0);
}

// The header is shared by several channel starts, so each message gets a new identifier. Target
// serves only to carry the handle and entry; the queue stays the caller's to give back. On failure
// the channel state is not touched.
XCS_API xcsRC kqiBralenStartOneChannel(KernelCallerContext* context, KCON*, HSHMEMB initQ,
                                       LQH* initQueue, u8* header, rfxCLUSTER_Q_MGR* qmgr) {
  XTR_FUNCTION(fn13::kqiBralenStartOneChannel);
  VKMD* md = kqiHeaderDesc(header);
  kqiSetMsgID(md->MsgId, context, kqiPMO_NEW_MSG_ID);
  memset(md->CorrelId, 0, sizeof md->CorrelId);
  u8 data[kStartBuffer];
  startRequest(data, qmgr);
  Target t;
  t.Handle = initQ;
  t.Entry = initQueue;
  const xcsRC rc = putRequest(context, t, header, data, kStartLength);
  if (rc != 0) {
    logStartFailed(context, rc, qmgr);
    XTR_RETURN(rc);
  }
  setStarting(qmgr);
  XTR_RETURN(0);
}

// Returns 0 in every case. A start that fails is only logged, so the put that led to it does not
// fail for that reason.
XCS_API xcsRC kqiBralenStartChannel(KernelCallerContext* context, KCON* c, rfxCLUSTER_Q_MGR* qmgr) {
  XTR_FUNCTION(fn13::kqiBralenStartChannel);
  if (channelActive(qmgr)) XTR_RETURN(0);
  Target t;
  xcsRC loadRc = 0;
  xcsRC rc = takeTarget(context, kInitQ.Value, &t, &loadRc);
  if (rc != 0) {
    logNoInitQ(context, rc);
    XTR_RETURN(0);
  }
  rc = loadRc;
  if (rc == 0) {
    alignas(8) u8 header[kqiMESSAGE_HEADER];
    requestHeader(context, c, t.Entry, header);
    u8 data[kStartBuffer];
    startRequest(data, qmgr);
    rc = putRequest(context, t, header, data, kStartLength);
  }
  giveTarget(context, &t);
  if (rc != 0) {
    logStartFailed(context, rc, qmgr);
  } else {
    setStarting(qmgr);
  }
  XTR_RETURN(0);
}

// Puts one start request for each noted queue manager whose channel is not active, then releases
// all registrations and empties the list. The list is emptied on failure too, so a failed start is
// not taken up by a later unit of work.
XCS_API xcsRC kqiBralenStartChannels(KernelCallerContext* context, KCON* c) {
  XTR_FUNCTION(fn13::kqiBralenStartChannels);
  KCONLocal* local = kqiConnectionLocal(c);
  ClusterUse* uses = usesOf(local);
  if (uses == nullptr) {
    c->ClusterUseCount = 0;
    XTR_RETURN(0);
  }
  Target t;
  xcsRC loadRc = 0;
  xcsRC result = takeTarget(context, kInitQ.Value, &t, &loadRc);
  if (result != 0) {
    logNoInitQ(context, result);
  } else if (loadRc != 0) {
    result = loadRc;
  } else {
    alignas(8) u8 header[kqiMESSAGE_HEADER];
    requestHeader(context, c, t.Entry, header);
    bool made = true;
    // Passes repeat until one starts nothing. Each pass that leads to another has marked at least
    // one entry as started, so the loop ends. If two entries name the same queue manager, the
    // first start makes its channel active and the second is skipped.
    while (made && result == 0) {
      made = false;
      for (u32 i = 0; i < c->ClusterUseCount && result == 0; ++i) {
        ClusterUse& u = uses[i];
        if ((u.UseFlags & kUseStarted) != 0 || u.QMgrRecord == nullptr) continue;
        if ((readWord(&u.QMgrRecord->Flags) & (rfxQMGR_REPOS | rfxQMGR_CLUSRCVR_DEF)) != 0) {
          // The record may have been replaced: look it up again by its
          // channel, while the cache holds two records of it.
          rfxCLUSTER_Q_MGR* found[10] = {};
          u32 count = 0, set = 0;
          char channel[20];
          memcpy(channel, u.QMgrRecord->Channel.ChannelName, sizeof channel);
          // While the cache holds two records of the channel, the set is released and the query
          // repeated after a pause, at most 11 queries with 10 pauses between them. The eleventh
          // answer is taken as it is.
          for (int look = 0; look < 11; ++look) {
            RWRK w;
            buildWork(context, &w, Pool::Load, false);
            count = 10;
            result = rfxQueryCLQMGR(&w, local->ClusterCache, 0, 0, 3, channel, &count, found, 0,
                                    &set);
            if (result != 0 || count != 2 || look == 10) break;
            result = release(context, local, &set, fn13::kqiBralenStartChannels, 1);
            if (result != 0) break;
            xcsSleep(1);
          }
          if ((result & 0xFFFF) == 0x8F8 && result != 0) result = kNoUsable;
          if (result != 0) break;
          // Only a single record can replace the noted one. None, or more than one after the last
          // look, is reported with a dump of the old and the found records, and the starting ends.
          if (count != 1) {
            DumpChain* chain = nullptr;
            xcsBuildDumpPtr(&chain, xcsDUMP_START, "Old record", u.QMgrRecord, sizeof *u.QMgrRecord);
            for (u32 k = 0; k < std::min<u32>(count, 10); ++k) {
              if (found[k] != nullptr) {
                xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Found record", found[k], sizeof *found[k]);
              }
            }
            xcsPDCR(fn13::kqiBralenStartChannels, 2, xecF_E_UNEXPECTED_RC,
                    xcsMakeInserts(count), chain, 0);
            release(context, local, &set, fn13::kqiBralenStartChannels, 3);
            result = krcE_UNEXPECTED_ERROR;
            break;
          }
          // The entry gets the new record and set before the old set is released. Should that
          // release fail, the entry is still consistent and the final loop releases the new set.
          u32 old = u.RegistrationSet;
          u.QMgrRecord = found[0];
          u.RegistrationSet = set;
          result = release(context, local, &old, fn13::kqiBralenStartChannels, 4);
          if (result != 0) break;
        }
        if (!channelActive(u.QMgrRecord)) {
          // The entry is marked before the request is put, so it is tried once at most. A failure
          // sets result, which ends both loops.
          u.UseFlags |= kUseStarted;
          made = true;
          result = kqiBralenStartOneChannel(context, c, t.Handle, t.Entry, header, u.QMgrRecord);
        }
      }
    }
  }
  // This runs whatever happened above, including when the initiation queue could not be had, since
  // the registrations would otherwise outlive the list that names them.
  for (u32 i = 0; i < c->ClusterUseCount; ++i) {
    const xcsRC rc = release(context, local, &uses[i].RegistrationSet, fn13::kqiBralenStartChannels, 5);
    result = kqiCombineCodes(result, rc);
  }
  memset(uses, 0, sizeof(ClusterUse) * c->ClusterUseCount);
  c->ClusterUseCount = 0;
  giveTarget(context, &t);
  XTR_RETURN(result);
}

// requestType 1 asks for a queue manager name and any other value for a queue name. outerChoice
// passes 1 or 0 accordingly.
XCS_API xcsRC kqiSubscriptionCommand(KernelCallerContext* context, KCON* c, u32 requestType,
                                     const char* name) {
  XTR_FUNCTION(fn13::kqiSubscriptionCommand);
  const bool qmgr = requestType == 1;
  XTR_RETURN(repositoryRequest(context, c, fn13::kqiSubscriptionCommand, qmgr ? 1003 : 1002, 5000,
                               qmgr ? 3 : 1, 5513, name));
}

// This does not change a flag in the cache; it puts a request to the repository manager. The
// record's own flag is set by the choice functions before they call this. The cache connection is
// made only to see that the cache can be reached, and of its failures only the storage code keeps
// its value.
XCS_API xcsRC kqiSetRefreshBit(KernelCallerContext* context, KCON* c, const char* name, u32 kind) {
  XTR_FUNCTION(fn13::kqiSetRefreshBit);
  KCONLocal* local = nullptr;
  const xcsRC rc = connectCache(context, c, &local);
  if (rc != 0) XTR_RETURN(rc == krcE_STORAGE_NOT_AVAILABLE ? rc : krcE_OBJECT_DAMAGED);
  XTR_RETURN(repositoryRequest(context, c, fn13::kqiSetRefreshBit, 1025, 5023, kind, 5516, name));
}

#if VKM_FAULT_INJECTION
XCS_API void kqiClusterState(const KCON* c, u32* exitLoaded, u32* exitFound,
                             rfxCacheHandle** cache, u32* capacity) {
  const KCONLocal* local = kqiConnectionLocal(c);
  *exitLoaded = local != nullptr && local->ExitLibrary != nullptr ? 1 : 0;
  *exitFound = local != nullptr && local->ExitFunction != nullptr ? 1 : 0;
  *cache = local != nullptr ? local->ClusterCache : nullptr;
  *capacity = c->ClusterUseCapacity;
}
#endif
