// Change queue manager (command 1): the attributes of the connected queue
// manager set through the object-command skeleton (pcm.h), and the
// repository manager told when the change makes the queue manager a full
// repository, changes what it is one for, or ends that role.
//
// The queue manager counts as a full repository while its repository name
// or its repository namelist is not blank; both are read before and after
// the change by the queue manager inquiry.  The repository command decided
// (1011 or 1012) is left in the reply buffer's header and in LastReason.
#include <algorithm>
#include <cstring>

#include "pcminq.h"

namespace pcm {

namespace {

constexpr i32 kBecomeRepository = 1011;  // become or stay a full repository
constexpr i32 kLeaveRepository = 1012;   // stop being one

constexpr i32 kQmgrIds[] = {VKP_DESCR_QMGR, VKP_DEADQ, VKP_DEFXMITQ, VKP_CHADEXIT, VKP_CLWLEXIT,
                            VKP_CLWLDATA,   VKP_REPOS, VKP_REPOSNL,  VKP_TRIGINT,  VKP_MAXHANDS,
                            VKP_MAXUMSGS,   VKP_AUTHOREV, VKP_INHIBTEV, VKP_LOCALEV, VKP_REMOTEEV,
                            VKP_PERFMEV,    VKP_STRSTPEV, VKP_CHAD,  VKP_CHADEV,   VKP_CLWLLEN,
                            VKP_MAXMSGL,    VKP_CCSID};
constexpr i32 kQmgrLengths[] = {64, 48, 48, 128, 128, 32, 48, 48, 0, 0, 0,
                                0,  0,  0,  0,   0,   0,  0,  0,  0, 0, 0};
constexpr i32 kQmgrCount = 22;
static_assert(sizeof kQmgrIds / sizeof kQmgrIds[0] == kQmgrCount);
static_assert(64 + 48 + 48 + 128 + 128 + 32 + 48 + 48 <= kObjectStringArea);

// The kernel's code-set refusal, as the interface and as the kernel give it.
constexpr i32 kCodeSetRefused = 0x7090, kKernelCodeSetRefused = 0x20007090;

struct RepositoryState {
  bool Full = false;
  char Name[kNameLength];
  char Namelist[kNameLength];
};

struct QmgrState {
  RepositoryState Before;
};

bool blank(const char* text) {
  for (i32 i = 0; i < kNameLength; ++i) {
    if (text[i] != ' ' && text[i] != '\0') return false;
  }
  return true;
}

// The repository name and namelist as the queue manager inquiry leaves
// them in the reply buffer.
RepositoryState repositoryState(PcmContext* ctx) {
  RepositoryState s;
  memset(s.Name, ' ', sizeof s.Name);
  memset(s.Namelist, ' ', sizeof s.Namelist);
  alignas(4) u8 message[VKCFH_LENGTH + 24];
  const PcfHeader h = {VKCFT_COMMAND, VKCFH_LENGTH, VKCFH_VERSION_1, VKCMD_INQUIRE_Q_MGR, 1,
                       VKCFC_LAST,    0,            0,               1};
  memcpy(message, &h, sizeof h);
  const i32 list[] = {VKCFT_INTEGER_LIST, 24, VKP_QMGR_ATTRS, 2, VKP_REPOS, VKP_REPOSNL};
  memcpy(message + VKCFH_LENGTH, list, sizeof list);
  i32 cc = 0, rc = 0;
  pcmInquireQueueManager(ctx, sizeof message, reinterpret_cast<PcfHeader*>(message), &cc, &rc);
  if (cc == VKCC_FAILED) return s;
  eachReplyParm(ctx, [&](u8*, const Parm& parm) {
    if (parm.Type == VKCFT_STRING && (parm.Id == VKP_REPOS || parm.Id == VKP_REPOSNL)) {
      char* to = parm.Id == VKP_REPOS ? s.Name : s.Namelist;
      const i64 n = std::min<i64>({parm.StringLength, kNameLength, parm.StrucLength - 20});
      if (n > 0) memcpy(to, parm.Data, static_cast<size_t>(n));
    }
    return true;
  });
  s.Full = !blank(s.Name) || !blank(s.Namelist);
  return s;
}

bool chooseQmgr(PcmContext*, ObjectRun& run) {
  run.AllowedIds = kQmgrIds;
  run.MaxLengths = kQmgrLengths;
  run.AllowedCount = kQmgrCount;
  run.Option = VKP_FORCE;
  run.ObjectType = lpiOT_Q_MGR;
  return true;
}

void beforeChange(PcmContext* ctx, ObjectRun& run) {
  static_cast<QmgrState*>(run.User)->Before = repositoryState(ctx);
}

// K8: the repository command the change calls for.
void afterChange(PcmContext* ctx, ObjectRun& run) {
  const RepositoryState& before = static_cast<QmgrState*>(run.User)->Before;
  const RepositoryState after = repositoryState(ctx);
  PcfHeader* h = static_cast<PcfHeader*>(ctx->pReplyBuffer);
  const bool renamed = memcmp(before.Name, after.Name, kNameLength) != 0 ||
                       memcmp(before.Namelist, after.Namelist, kNameLength) != 0;
  if (after.Full && (!before.Full || renamed)) {
    h->Command = kBecomeRepository;
    h->ParameterCount = 0;
    pcmNotifyRepository(ctx, run.ObjectName);
    ctx->LastReason = kBecomeRepository;
  } else if (before.Full && !after.Full) {
    h->Command = kLeaveRepository;
    h->ParameterCount = 0;
    pcmSendDataToRepository(ctx, nullptr);
    ctx->LastReason = kLeaveRepository;
  }
}

i32 reasonOf(i32 kernelReason) {
  return kernelReason == kCodeSetRefused || kernelReason == kKernelCodeSetRefused
             ? VKRCCF_Q_MGR_CCSID_ERROR
             : kernelReason;
}

// No header: every parameter is an attribute or FORCE.  Probes: 1
// completeness, 2 no selector flagged.
constexpr ObjectCommand kChangeQmgr = {
    fn19::pcmChangeQueueManager.Index, 0, kQmgrCount + 1, 0, {}, KernelCall::Set,
    ErrorInsert::None, {0, 0, 0, 0, 1, 2}, chooseQmgr, nullptr, beforeChange, afterChange,
    reasonOf};

i32 runQmgrCommand(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg,
                   i32* compCode, i32* reason) {
  QmgrState state;
  return runObjectCommand(ctx, c, length, msg, compCode, reason, lpiOT_Q_MGR, &state);
}

}  // namespace

}  // namespace pcm

using namespace pcm;

PCM_OBJECT_COMMAND(pcmChangeQueueManager, runQmgrCommand, kChangeQmgr)
