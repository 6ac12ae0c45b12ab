// The queue commands (create, change, copy, delete and clear a queue) and
// the object-command skeleton that every object definition processor runs
// (pcm.h): the header parameters, the attribute set of the object's type,
// the kernel call through the service-provider interface and the
// repository notification of a queue that takes part in a cluster.
//
// No attribute value is checked here: values go to the kernel as they came,
// and the kernel refuses a bad one per selector.  Every refusal is one error
// response, sent when it is found; the processors send no final response.
#include <algorithm>
#include <array>
#include <cstring>

#include "pcm.h"

namespace pcm {

namespace {

// The kernel call of K7, by the command's kind.
void callKernel(PcmContext* ctx, const ObjectCommand& c, ObjectRun& run, LOS* los) {
  // The preset codes stand when no case matches, so an unlisted kind would read as a success.
  // finish reads cc and rc through run, and kernelRefused reads the reason there.
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  const VKCHAR* chars = reinterpret_cast<const VKCHAR*>(run.StringArea);
  switch (c.Kernel) {
    case KernelCall::Define:
      pcmVerbs.Define(ctx->Hconn, run.Options, los, run.LikeName, run.SelectorCount, run.Selectors,
                      run.IntCount, run.Ints, run.StringLength, chars, run.Errors, &cc, &rc);
      break;
    case KernelCall::Set:
      pcmVerbs.Set1(ctx->Hconn, los, run.Options, run.SelectorCount, run.Selectors, run.IntCount,
                    run.Ints, run.StringLength, chars, run.Errors, &cc, &rc);
      break;
    case KernelCall::Delete:
      pcmVerbs.Delete(ctx->Hconn, los, run.Options, &cc, &rc);
      break;
    case KernelCall::Purge:
      pcmVerbs.Purge(ctx->Hconn, los, &cc, &rc);
      break;
  }
  run.KernelCompCode = cc;
  run.KernelReason = rc;
  ctx->LastReason = rc;
}

// K7's answer to a failed call.
void kernelRefused(PcmContext* ctx, const ObjectCommand& c, ObjectRun& run) {
  // Failed makes finish answer with commandFailed, so the kernel's own codes do not reach the
  // caller once the responses below have gone out.
  run.Failed = true;
  const i32 kernelReason = run.KernelReason;
  const bool attributes = c.Kernel == KernelCall::Define || c.Kernel == KernelCall::Set;
  if (attributes &&
      (kernelReason == VKRCCF_ATTR_VALUE_ERROR || kernelReason == VKRC_SELECTOR_NOT_FOR_TYPE)) {
    bool flagged = false;
    // Errors runs parallel to Selectors. Each nonzero entry gives one response naming its
    // selector, so two bad attributes in one message give two responses.
    for (i32 i = 0; i < run.SelectorCount; ++i) {
      if (run.Errors[i] == 0) continue;
      errorResponse(ctx, run.Errors[i], kParmInError, run.Selectors[i]);
      flagged = true;
    }
    // The kernel blamed an attribute but marked none, so there is no selector to name. The check
    // fails instead, with the kernel's reason as the recorded value.
    if (!flagged) failCheck(c, run, c.Probes.NoSelector, static_cast<u32>(kernelReason));
    return;
  }
  // ReasonOf lets a command turn a kernel reason into one of its own, as change queue manager does
  // for the code-set refusal. Without it the kernel's reason goes out unchanged.
  const i32 reason = c.ReasonOf != nullptr ? c.ReasonOf(kernelReason) : kernelReason;
  const bool insert = c.Insert == ErrorInsert::KernelFailure ||
                      (c.Insert == ErrorInsert::UnknownObjectOnly &&
                       kernelReason == VKRC_UNKNOWN_OBJECT_NAME);
  if (insert) {
    errorResponseWithInsert(ctx, reason, run.Names[0]);
  } else {
    errorResponse(ctx, reason);
  }
}

}  // namespace

// Sends nothing itself: it records the probe, which finish later turns into the error identifier
// response. When several checks fail in one run, the last probe is the one reported. Probe 0 means
// none, so callers must pass a nonzero number.
void failCheck(const ObjectCommand& command, ObjectRun& run, u32 probe, u32 value) {
  xcsPDCR(fn19::component, command.Function, probe, 0, xcsMakeInserts(value), nullptr, 0);
  run.FailedProbe = probe;
  run.Failed = true;
}

void errorResponseWithInsert(PcmContext* ctx, i32 reason, const char name[48]) {
  RERR block;
  memset(&block, 0, sizeof block);
  memcpy(block.StrucId, "RERR", 4);
  // The length stops at the first blank or null and at 48 at most, so a name that fills the field
  // needs no terminator. "ORDERS" padded with blanks gives 6.
  size_t n = 0;
  while (n < 48 && name[n] != ' ' && name[n] != '\0') ++n;
  block.Text1.Length = static_cast<u8>(n);
  memcpy(block.Text1.Text, name, n);
  // The block lives on this stack frame, so the context may point to it only during errorResponse.
  // The earlier pointer must be put back before the return.
  RERR* const saved = ctx->pErrorInsert;
  ctx->pErrorInsert = &block;
  errorResponse(ctx, reason);
  ctx->pErrorInsert = saved;
}

namespace {

// The steps K1 to K9 of one command message over the run.
void runSteps(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg, ObjectRun& run,
              i32* compCode, i32* reason) {
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  u8* const base = reinterpret_cast<u8*>(msg);
  const i32 count = get32(base + offsetof(PcfHeader, ParameterCount));
  run.ParameterCount = count;

  // Shared exit of the steps. A failed run ends with commandFailed, otherwise the kernel's
  // completion code is passed on. A warning keeps its reason, while VKCC_OK forces VKRC_NONE.
  auto finish = [&] {
    // K9.
    if (run.FailedProbe != 0) {
      errorIdentifierResponse(ctx, c.Function, run.FailedProbe);
    }
    if (run.Failed) {
      commandFailed(compCode, reason);
    } else {
      *compCode = run.KernelCompCode;
      *reason = run.KernelCompCode == VKCC_OK ? VKRC_NONE : run.KernelReason;
    }
  };

  // K1.
  if (count < c.MinCount) {
    errorResponse(ctx, VKRCCF_PARM_COUNT_TOO_SMALL);
    run.Failed = true;
    return finish();
  }
  // A negative MaxCount means no limit at this point. Create, change and copy use it because their
  // limit depends on the queue type, which is known only after Choose in K4.
  if (c.MaxCount >= 0 && count > c.MaxCount) {
    errorResponse(ctx, VKRCCF_PARM_COUNT_TOO_BIG);
    run.Failed = true;
    return finish();
  }
  void* p = base + VKCFH_LENGTH;
  // Bytes still unread after the message header. Both unpack calls share this counter and the
  // pointer p, so the second goes on where the first stopped, and K5 expects the counter to reach
  // zero.
  i32 remaining = length - VKCFH_LENGTH;

  // K2.
  i32 headerIds[3], headerLengths[3], found[3] = {}, ints[3] = {};
  i32 names = 0, headerInts = 0;
  // The local arrays hold three entries, so a command may define at most three header parameters.
  // A length above zero marks a name, and zero marks an integer.
  for (i32 i = 0; i < c.HeaderCount; ++i) {
    headerIds[i] = c.Header[i].Id;
    headerLengths[i] = c.Header[i].Length;
    if (c.Header[i].Length > 0) {
      ++names;
    } else {
      ++headerInts;
    }
  }
  char nameArea[96];
  // areaUsed goes in as the capacity and comes back as the bytes used. Copy has two names, so it
  // starts at 96, which is all of nameArea.
  i32 foundCount = 0, intCount = 0, areaUsed = names * 48;
  if (c.HeaderCount > 0) {
    i32 cc = 0, rc = 0;
    pcmUnpackMsgParms(ctx, c.HeaderCount, &remaining, &p, c.HeaderCount, headerIds, nullptr,
                      headerLengths, nullptr, nullptr, &foundCount, found, &intCount, ints,
                      &areaUsed, nameArea, &cc, &rc);
    if (cc != VKCC_OK) {
      run.Failed = true;
      return finish();
    }
    // K3.
    for (i32 i = 0; i < c.HeaderCount && i < foundCount; ++i) {
      // Identifiers are compared position by position, with one response for each mismatch. If
      // copy's first two come back swapped, both positions fail and two responses go out.
      if (found[i] != c.Header[i].Id) {
        errorResponse(ctx, VKRCCF_PARM_SEQUENCE_ERROR, kParmInError, c.Header[i].Id);
        run.Failed = true;
      }
    }
    // A probe number of 0 switches its check off. The checks do not stop at the first failure, and
    // the common exit follows the last of them.
    if (c.Probes.AreaLength != 0 && areaUsed != names * 48) {
      failCheck(c, run, c.Probes.AreaLength, static_cast<u32>(areaUsed));
    }
    if (c.Probes.IdCount != 0 && foundCount != c.HeaderCount) {
      failCheck(c, run, c.Probes.IdCount, static_cast<u32>(foundCount));
    }
    if (c.Probes.IntCount != 0 && intCount != headerInts) {
      failCheck(c, run, c.Probes.IntCount, static_cast<u32>(intCount));
    }
    if (c.Probes.HeaderId != 0 && (foundCount < 1 || found[0] != c.Header[0].Id)) {
      failCheck(c, run, c.Probes.HeaderId, static_cast<u32>(found[0]));
    }
    if (run.Failed) return finish();
  }
  run.NameCount = names;
  for (i32 i = 0; i < names && i < 2; ++i) memcpy(run.Names[i], nameArea + 48 * i, 48);
  for (i32 i = 0; i < intCount && i < 2; ++i) run.HeaderInts[i] = ints[i];
  if (names > 0) {
    // The last name is the object acted on: the only name for create, change, delete and clear,
    // and VKP_TO_Q for copy. A command without names gets a blank object name.
    memcpy(run.ObjectName, run.Names[names - 1], 48);
  } else {
    memset(run.ObjectName, ' ', 48);
  }
  // With two names the first is the model for the new object. This must come before Choose, which
  // fills in the type's default object only while LikeName is still empty.
  if (names == 2 && run.LikeName[0] == '\0') memcpy(run.LikeName, run.Names[0], 48);

  // K4.
  const i32 rest = count - c.HeaderCount;
  // A command without this hook unpacks nothing more. Clear is such a command, and its MaxCount of
  // 1 already rules out a second parameter.
  if (c.Choose != nullptr) {
    if (!c.Choose(ctx, run)) {
      run.Failed = true;
      return finish();
    }
    if (run.LargestCount > 0 && count > run.LargestCount) {
      errorResponse(ctx, VKRCCF_PARM_COUNT_TOO_BIG);
      run.Failed = true;
      return finish();
    }
    // A hook may supply its own string area together with its size. A null pointer selects the
    // run's built-in area at full size.
    if (run.StringArea == nullptr) {
      run.StringArea = run.OwnArea;
      run.StringAreaSize = sizeof run.OwnArea;
    }
    // The clamp keeps the number of allowed selectors between 0 and kMaxObjectSelectors, whatever
    // count the hook set.
    const i32 allowed = std::clamp(run.AllowedCount, 0, kMaxObjectSelectors);
    // Only the option the hook chose starts at 1 and has its address passed to the unpack call.
    // The value that comes back becomes run.Options, which the kernel call receives.
    i32 force = run.Option == VKP_FORCE ? 1 : 0;
    i32 replace = run.Option == VKP_REPLACE ? 1 : 0;
    i32 cc = 0, rc = 0;
    // Goes in as the capacity of the string area and comes back as the length in use, which
    // callKernel then passes on.
    run.StringLength = run.StringAreaSize;
    pcmUnpackMsgParms(ctx, rest, &remaining, &p, allowed, run.AllowedIds, run.IdReasons,
                      run.MaxLengths, run.Option == VKP_FORCE ? &force : nullptr,
                      run.Option == VKP_REPLACE ? &replace : nullptr, &run.SelectorCount,
                      run.Selectors, &run.IntCount, run.Ints, &run.StringLength, run.StringArea,
                      &cc, &rc);
    if (cc != VKCC_OK) {
      run.Failed = true;
      return finish();
    }
    if (run.Option == VKP_FORCE) run.Options = force;
    if (run.Option == VKP_REPLACE) run.Options = replace;
  }

  // K5.
  if (c.Probes.Completeness != 0) {
    const i32 ids = run.SelectorCount + c.HeaderCount;
    // The option is not returned as a selector, so one missing identifier is accepted when the
    // command takes one. Create with 2 header parameters, 2 attributes and VKP_REPLACE has count 5
    // and ids 4, which passes.
    const bool complete = ids == count || (run.Option != 0 && ids == count - 1);
    if (!complete) failCheck(c, run, c.Probes.Completeness, static_cast<u32>(ids));
  }
  // This hook runs even after a failed completeness check, and the length test follows it
  // regardless. One message can therefore draw several responses before the run stops.
  if (c.Check != nullptr) c.Check(ctx, run);
  // Bytes left after the last counted parameter mean that the message length and the parameter
  // count disagree. This is caught before the kernel is called, so nothing has changed yet.
  if (remaining != 0) {
    errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
    run.Failed = true;
  }
  if (run.Failed) return finish();

  // K6.
  if (c.Before != nullptr) c.Before(ctx, run);

  // K7.
  LOS los;
  // Zeroing first gives every field not set below a defined value before setRequester and the
  // kernel call receive the block.
  memset(&los, 0, sizeof los);
  memcpy(los.StrucId, "LOS ", 4);
  los.Version = lpiLOS_VERSION_1;
  los.ObjectType = run.ObjectType;
  memcpy(los.ObjectName, run.ObjectName, 48);
  if (!setRequester(ctx, &los)) {
    run.Failed = true;
    return finish();
  }
  callKernel(ctx, c, run, &los);
  // Only VKCC_FAILED stops here. After a warning the After hook still runs, and finish passes the
  // warning on.
  if (run.KernelCompCode == VKCC_FAILED) {
    kernelRefused(ctx, c, run);
    return finish();
  }

  // K8.
  if (c.After != nullptr) c.After(ctx, run);
  finish();
}

}  // namespace

// The return value is 0 even when the command fails, so callers must look at compCode and reason.
// user must point to the state type the command's hooks cast it to, and must outlive the call.
i32 runObjectCommand(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg,
                     i32* compCode, i32* reason, i32 objectType, void* user) {
  ObjectRun run;
  run.ObjectType = objectType;
  run.User = user;
  runSteps(ctx, c, length, msg, run, compCode, reason);
  return 0;
}

namespace {

// ---------------------------------------------------------------------------
// The queue attribute table and the sets of the four queue types.
// ---------------------------------------------------------------------------
enum : u8 { kLocal = 1, kModel = 2, kAlias = 4, kRemote = 8 };

struct QueueAttr {
  i32 Id;
  i32 Length;  // 0: an integer
  u8 Types;
};

// Each row lists the queue types that accept the attribute. makeSet keeps the row order, so
// identifiers and lengths reach the unpack call in the order written here.
constexpr QueueAttr kQueueAttrs[] = {
    {VKP_DESCR_Q, 64, kLocal | kModel | kAlias | kRemote},
    {VKP_PROCESS, 48, kLocal | kModel},
    {VKP_BOQNAME, 48, kLocal | kModel},
    {VKP_INITQ, 48, kLocal | kModel},
    {VKP_TRIGDATA, 64, kLocal | kModel},
    {VKP_CLUSTER, 48, kLocal | kAlias | kRemote},
    {VKP_CLUSNL, 48, kLocal | kAlias | kRemote},
    {VKP_TARGQ, 48, kAlias},
    {VKP_RNAME, 48, kRemote},
    {VKP_RQMNAME, 48, kRemote},
    {VKP_XMITQ, 48, kRemote},
    {VKP_GET, 0, kLocal | kModel | kAlias},
    {VKP_PUT, 0, kLocal | kModel | kAlias | kRemote},
    {VKP_DEFPRTY, 0, kLocal | kModel | kAlias | kRemote},
    {VKP_DEFPSIST, 0, kLocal | kModel | kAlias | kRemote},
    {VKP_MAXDEPTH, 0, kLocal | kModel},
    {VKP_MAXMSGL, 0, kLocal | kModel},
    {VKP_BOTHRESH, 0, kLocal | kModel},
    {VKP_SHARE, 0, kLocal | kModel},
    {VKP_DEFSOPT, 0, kLocal | kModel},
    {VKP_HARDENBO, 0, kLocal | kModel},
    {VKP_MSGDLVSQ, 0, kLocal | kModel},
    {VKP_RETINTVL, 0, kLocal | kModel},
    {VKP_USAGE, 0, kLocal | kModel},
    {VKP_TRIGGER, 0, kLocal | kModel},
    {VKP_TRIGTYPE, 0, kLocal | kModel},
    {VKP_TRIGDPTH, 0, kLocal | kModel},
    {VKP_TRIGMPRI, 0, kLocal | kModel},
    {VKP_QDEPTHHI, 0, kLocal | kModel},
    {VKP_QDEPTHLO, 0, kLocal | kModel},
    {VKP_QDPMAXEV, 0, kLocal | kModel},
    {VKP_QDPHIEV, 0, kLocal | kModel},
    {VKP_QDPLOEV, 0, kLocal | kModel},
    {VKP_QSVCINT, 0, kLocal | kModel},
    {VKP_QSVCIEV, 0, kLocal | kModel},
    {VKP_DISTL, 0, kLocal | kModel},
    {VKP_SCOPE, 0, kLocal | kAlias | kRemote},
    {VKP_DEFBIND, 0, kLocal | kAlias | kRemote},
    {VKP_DEFTYPE, 0, kModel},
};

constexpr i32 setSize(u8 type) {
  i32 n = 0;
  for (const QueueAttr& a : kQueueAttrs) n += (a.Types & type) ? 1 : 0;
  return n;
}
// Adding a row or changing its types must come with new numbers here. A local set above 34 also
// needs larger arrays in QueueSet.
static_assert(setSize(kLocal) == 34 && setSize(kModel) == 31 && setSize(kAlias) == 10 &&
              setSize(kRemote) == 11);
static_assert(setSize(kLocal) <= kMaxObjectSelectors);

// One queue type's allowed-parameter and length tables.
struct QueueSet {
  std::array<i32, 34> Ids{};
  std::array<i32, 34> Lengths{};
  i32 Count = 0;
  i32 Strings = 0;  // bytes of string area at full length
};

// Copies the rows of one type to the front of both arrays, so Ids[i] and Lengths[i] describe the
// same attribute. It is evaluated at compile time, where writing past the 34 entries would not
// compile.
constexpr QueueSet makeSet(u8 type) {
  QueueSet s;
  for (const QueueAttr& a : kQueueAttrs) {
    if ((a.Types & type) == 0) continue;
    s.Ids[static_cast<size_t>(s.Count)] = a.Id;
    s.Lengths[static_cast<size_t>(s.Count)] = a.Length;
    s.Strings += a.Length;
    ++s.Count;
  }
  return s;
}

struct QueueType {
  i32 Type;  // parameter 20's value (its selector's object type: queueObjectType)
  const char* DefaultObject;
  QueueSet Set;
};

constexpr QueueType kQueueTypes[] = {
    {VKQT_LOCAL, "SYSTEM.DEFAULT.LOCAL.QUEUE", makeSet(kLocal)},
    {VKQT_MODEL, "SYSTEM.DEFAULT.MODEL.QUEUE", makeSet(kModel)},
    {VKQT_ALIAS, "SYSTEM.DEFAULT.ALIAS.QUEUE", makeSet(kAlias)},
    {VKQT_REMOTE, "SYSTEM.DEFAULT.REMOTE.QUEUE", makeSet(kRemote)},
};
// Local queues need the most room: two texts of 64 and five names of 48 give 368. The other three
// types need less, so this one test covers them all.
static_assert(makeSet(kLocal).Strings == 368 && makeSet(kLocal).Strings <= kObjectStringArea);

// Stands for a delete that names no particular type. It is not in kQueueTypes, so checkDelete
// handles it separately after the lookup.
constexpr i32 kAnyQueue = 1001;

const QueueType* queueType(i32 type) {
  for (const QueueType& t : kQueueTypes) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The queue processors' hooks.
// ---------------------------------------------------------------------------

// The state the notification compares.
struct QueueState {
  const QueueType* Type = nullptr;
  bool Notify = false;     // K6 and K8 run (not for model queues)
  bool Clustered = false;  // before the change
};

// The cast is unchecked: it holds because runQueueCommand passes a QueueState as the user pointer.
// These hooks must not be used by a command started in another way.
QueueState& stateOf(ObjectRun& run) { return *static_cast<QueueState*>(run.User); }

bool clusteredNow(PcmContext* ctx, const char name[48]) {
  // The initial 0 matters, because pcmFindClusterNames in ktlpcmrn.cpp fills the two names and
  // does not write this flag.
  i32 clustered = 0;
  char cluster[48], namelist[48];
  if (pcmGetObjectData(ctx, name) != 0) return false;
  pcmFindClusterNames(ctx, &clustered, cluster, namelist, nullptr);
  return clustered != 0;
}

// K4 of create, change and copy: the set of the queue type, the default
// object, the option the command takes for the type.
template <i32 Option, i32 HeaderCount, bool ForceForModel>
bool chooseQueueSet(PcmContext* ctx, ObjectRun& run) {
  QueueState& state = stateOf(run);
  // The queue type is the only integer header parameter of create, change and copy, so it is the
  // first entry here even when two names precede it.
  const i32 type = run.HeaderInts[0];
  state.Type = queueType(type);
  if (state.Type == nullptr) {
    errorResponse(ctx, VKRCCF_Q_TYPE_ERROR, kParmInError, VKP_QTYPE);
    return false;
  }
  const QueueSet& set = state.Type->Set;
  run.AllowedIds = set.Ids.data();
  run.MaxLengths = set.Lengths.data();
  run.AllowedCount = set.Count;
  // The limit is every attribute of the type, the header parameters and one option. For a local
  // queue, create allows 34 + 2 + 1 = 37 parameters and copy 38.
  run.LargestCount = set.Count + HeaderCount + 1;
  // Changing a model queue takes no force option, so VKP_FORCE is not offered to the unpack call
  // for it.
  run.Option = (type == VKQT_MODEL && !ForceForModel) ? 0 : Option;
  run.ObjectType = queueObjectType(state.Type->Type);
  if (run.LikeName[0] == '\0') {
    strncpy(run.LikeName, state.Type->DefaultObject, sizeof run.LikeName - 1);
  }
  state.Notify = type != VKQT_MODEL;
  return true;
}

// K6 of create and copy: only a replace can meet a clustered queue.
void beforeDefine(PcmContext* ctx, ObjectRun& run) {
  QueueState& state = stateOf(run);
  if (state.Notify && run.Options == 1) state.Clustered = clusteredNow(ctx, run.ObjectName);
}

// K6 of change.
void beforeChange(PcmContext* ctx, ObjectRun& run) {
  QueueState& state = stateOf(run);
  if (state.Notify) state.Clustered = clusteredNow(ctx, run.ObjectName);
}

// K8 of create, change and copy.
void afterQueue(PcmContext* ctx, ObjectRun& run) {
  // The state now is weighed against the state saved in K6. A queue in a cluster is announced, and
  // one that has just left its cluster is withdrawn. A queue outside a cluster both times causes
  // no message.
  QueueState& state = stateOf(run);
  if (!state.Notify) return;
  const bool now = clusteredNow(ctx, run.ObjectName);
  PcfHeader* h = static_cast<PcfHeader*>(ctx->pReplyBuffer);
  if (now) {
    h->Command = 1000;
    pcmNotifyRepository(ctx, run.ObjectName);
  } else if (state.Clustered) {
    h->Command = 1004;
    // The parameters must be built before the send, which is given no list of its own here.
    pcmBuildDeleteReposQueue(ctx, run.ObjectName);
    pcmSendDataToRepository(ctx, nullptr);
  }
}

constexpr i32 kNoHeaderInt = 0;
constexpr HeaderParm kName = {VKP_QUEUE, 48};
constexpr HeaderParm kType = {VKP_QTYPE, kNoHeaderInt};

constexpr ObjectCommand kCreateQ = {
    fn19::pcmCreateQ.Index, 2, -1, 2, {kName, kType}, KernelCall::Define, ErrorInsert::None,
    {1, 2, 3, 0, 4, 5}, chooseQueueSet<VKP_REPLACE, 2, true>, nullptr, beforeDefine, afterQueue,
    nullptr};
// The last template argument is what separates change from the other two: it withholds the option
// for model queues. A refusal by the kernel carries the queue name as an insert.
constexpr ObjectCommand kChangeQ = {
    fn19::pcmChangeQ.Index, 2, -1, 2, {kName, kType}, KernelCall::Set,
    ErrorInsert::KernelFailure, {1, 2, 3, 0, 4, 5}, chooseQueueSet<VKP_FORCE, 2, false>, nullptr,
    beforeChange, afterQueue, nullptr};
// The source name must come first, since K2 to K4 take the first name as the model and the second
// as the queue to define.
constexpr ObjectCommand kCopyQ = {
    fn19::pcmCopyQ.Index, 3, -1, 3, {{VKP_FROM_Q, 48}, {VKP_TO_Q, 48}, kType},
    KernelCall::Define, ErrorInsert::KernelFailure, {1, 2, 3, 0, 4, 5},
    chooseQueueSet<VKP_REPLACE, 3, true>, nullptr, beforeDefine, afterQueue, nullptr};

// Delete: queue type and purge, integers only, in that order when both
// come.
constexpr i32 kDeleteIds[] = {VKP_QTYPE, VKP_PURGE};
constexpr i32 kDeleteLengths[] = {0, 0};

bool chooseDelete(PcmContext*, ObjectRun& run) {
  run.AllowedIds = kDeleteIds;
  run.MaxLengths = kDeleteLengths;
  run.AllowedCount = 2;
  // The pointer is set although no string may arrive. Left null, it would make K4 install the
  // built-in area with its full size, and strings would have room.
  run.StringAreaSize = 0;
  run.StringArea = run.OwnArea;  // no strings are allowed
  return true;
}

// Declared early because kDeleteQ holds a pointer to this function, while its body needs kDeleteQ
// for failCheck.
void checkDelete(PcmContext* ctx, ObjectRun& run);

void beforeDelete(PcmContext* ctx, ObjectRun& run) {
  // Must be read before the kernel call, since afterwards the definition is gone and afterDelete
  // has only this flag to go by.
  stateOf(run).Clustered = clusteredNow(ctx, run.ObjectName);
}

void afterDelete(PcmContext* ctx, ObjectRun& run) {
  if (!stateOf(run).Clustered) return;
  pcmBuildDeleteReposQueue(ctx, run.ObjectName);
  pcmSendDataToRepository(ctx, nullptr);
}

constexpr ObjectCommand kDeleteQ = {
    fn19::pcmDeleteQ.Index, 1, 3, 1, {kName}, KernelCall::Delete, ErrorInsert::UnknownObjectOnly,
    {1, 2, 3, 4, 5, 0}, chooseDelete, checkDelete, beforeDelete, afterDelete, nullptr};

void checkDelete(PcmContext* ctx, ObjectRun& run) {
  // Both parameters are integers, so each selector must have its value at the same index. The loop
  // below relies on that pairing.
  if (run.IntCount != run.SelectorCount) {
    failCheck(kDeleteQ, run, 6, static_cast<u32>(run.IntCount));
    return;
  }
  i32 type = kAnyQueue, purge = 0;
  for (i32 i = 0; i < run.SelectorCount; ++i) {
    // Order matters only when both are present. With purge first, both positions differ from
    // kDeleteIds and two responses are sent.
    if (run.SelectorCount == 2 && run.Selectors[i] != kDeleteIds[i]) {
      errorResponse(ctx, VKRCCF_PARM_SEQUENCE_ERROR, kParmInError, kDeleteIds[i]);
      run.Failed = true;
    }
    (run.Selectors[i] == VKP_QTYPE ? type : purge) = run.Ints[i];
  }
  const QueueType* t = queueType(type);
  if (t != nullptr) {
    run.ObjectType = queueObjectType(t->Type);
  } else if (type == kAnyQueue) {
    run.ObjectType = lpiOT_Q;
  } else {
    errorResponse(ctx, VKRCCF_Q_TYPE_ERROR, kParmInError, VKP_QTYPE);
    run.Failed = true;
  }
  // This test runs even when the queue type was refused, so a bad type and a bad purge value are
  // both reported. An absent purge keeps its preset 0.
  if (purge == 0 || purge == 1) {
    run.Options = purge;
  } else {
    errorResponse(ctx, VKRCCF_PURGE_VALUE_ERROR, kParmInError, VKP_PURGE);
    run.Failed = true;
  }
}

constexpr ObjectCommand kClearQ = {
    fn19::pcmClearQ.Index, 1, 1, 1, {kName}, KernelCall::Purge, ErrorInsert::UnknownObjectOnly,
    {1, 2, 3, 4, 0, 0}, nullptr, nullptr, nullptr, nullptr, nullptr};

i32 runQueueCommand(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg,
                    i32* compCode, i32* reason) {
  // Fresh for each command and shared by its hooks through run.User. It lives on this frame, which
  // outlasts the whole run.
  QueueState state;
  // A clear names a queue of any type; the other commands' types come from
  // the header (chooseQueueSet, checkDelete).
  const i32 type = c.Kernel == KernelCall::Purge ? lpiOT_Q : 0;
  return runObjectCommand(ctx, c, length, msg, compCode, reason, type, &state);
}

}  // namespace

}  // namespace pcm

using namespace pcm;

PCM_OBJECT_COMMAND(pcmCreateQ, runQueueCommand, kCreateQ)
PCM_OBJECT_COMMAND(pcmChangeQ, runQueueCommand, kChangeQ)
PCM_OBJECT_COMMAND(pcmCopyQ, runQueueCommand, kCopyQ)
PCM_OBJECT_COMMAND(pcmDeleteQ, runQueueCommand, kDeleteQ)
PCM_OBJECT_COMMAND(pcmClearQ, runQueueCommand, kClearQ)

extern "C" VKSC_ENTRY void pcmBuildDeleteReposQueue(PcmContext* ctx, const char* name) {
  // When replyParmsRoom returns null, nothing is written and the caller is not told.
  if (u8* const p = replyParmsRoom(ctx, kNameParmLength, 1)) putNameParm(p, VKP_QUEUE, name);
}
