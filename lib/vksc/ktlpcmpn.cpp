// The process and namelist commands: create, change, copy and delete a
// process definition or a namelist over the object-command skeleton
// (pcm.h), and the repository command of a deleted namelist.  Every
// namelist created, changed, copied or deleted is told to the repository
// manager (command 1019); process definitions never are.
//
// A namelist's names are unpacked into a 12432-byte private area taken for
// the command and given back when it ends, whatever the outcome.
#include <cstring>

#include "pcminq.h"

namespace pcm {

namespace {

constexpr i32 kRepositoryNamelist = 1019;  // a namelist changed
constexpr i32 kClusterNames = 5500;        // the names as the repository manager reads them

// ---------------------------------------------------------------------------
// The attribute tables.
// ---------------------------------------------------------------------------

constexpr i32 kProcessIds[] = {VKP_DESCR_PROCESS, VKP_APPLICID, VKP_USERDATA, VKP_ENVRDATA,
                               VKP_APPLTYPE};
constexpr i32 kProcessLengths[] = {64, 256, 128, 128, 0};
static_assert(64 + 256 + 128 + 128 <= kObjectStringArea);
constexpr i32 kNamelistIds[] = {VKP_DESCR_NAMELIST, VKP_NAMES};
constexpr i32 kNamelistLengths[] = {64, 12288};
constexpr i32 kNamelistArea = 12432;

// What a namelist command keeps beside the run: its private string area.
struct NamelistState {
  u16 Function = 0;  // the command's row, for the area's tag
  u8* Area = nullptr;
};

// K4 of create, change and copy of a process.
template <i32 Option>
bool chooseProcess(PcmContext*, ObjectRun& run) {
  run.AllowedIds = kProcessIds;
  run.MaxLengths = kProcessLengths;
  run.AllowedCount = 5;
  run.Option = Option;
  run.ObjectType = lpiOT_PROCESS;
  if (run.LikeName[0] == '\0') strncpy(run.LikeName, "SYSTEM.DEFAULT.PROCESS", kNameLength);
  return true;
}

// K4 of create, change and copy of a namelist: the area first.
template <i32 Option>
bool chooseNamelist(PcmContext* ctx, ObjectRun& run) {
  NamelistState& state = *static_cast<NamelistState*>(run.User);
  void* block = nullptr;
  if (XCS_FAULT("pcm.namelist.area") == XCS_FAULT_FAIL ||
      xcsGetMem(fn19::component, state.Function, kNamelistArea, 0, &block) != 0 ||
      block == nullptr) {
    errorResponse(ctx, VKRC_STORAGE_NOT_AVAILABLE);
    return false;
  }
  state.Area = static_cast<u8*>(block);
  run.StringArea = state.Area;
  run.StringAreaSize = kNamelistArea;
  run.AllowedIds = kNamelistIds;
  run.MaxLengths = kNamelistLengths;
  run.AllowedCount = 2;
  run.Option = Option;
  run.ObjectType = lpiOT_NAMELIST;
  if (run.LikeName[0] == '\0') {
    // The default namelist's name goes blank-padded.
    memset(run.LikeName, ' ', kNameLength);
    memcpy(run.LikeName, "SYSTEM.DEFAULT.NAMELIST", 23);
    run.LikeName[kNameLength] = '\0';
  }
  return true;
}

// The namelist's definition in the reply buffer gets its names under the
// id the repository manager reads: the first string list of 2020.
void namesAsClusterNames(PcmContext* ctx) {
  eachReplyParm(ctx, [](u8* at, const Parm& parm) {
    if (parm.Type != VKCFT_STRING_LIST || parm.Id != VKP_NAMES) return true;
    put32(at + 8, kClusterNames);
    return false;
  });
}

// K8 of create, change and copy of a namelist (a warning counts as
// success): the namelist now defined is told to the repository manager.
void afterNamelist(PcmContext* ctx, ObjectRun& run) {
  pcmGetObjectData(ctx, run.ObjectName);
  namesAsClusterNames(ctx);
  pcmSendDataToRepository(ctx, nullptr);
  ctx->LastReason = kRepositoryNamelist;
}

// After a namelist's delete: its name and an empty name list.
void afterDeleteNamelist(PcmContext* ctx, ObjectRun& run) {
  static_cast<PcfHeader*>(ctx->pReplyBuffer)->Command = VKCMD_DELETE_NAMELIST;
  pcmBuildDeleteReposNL(ctx, run.ObjectName);
  pcmSendDataToRepository(ctx, nullptr);
  ctx->LastReason = kRepositoryNamelist;
}

constexpr HeaderParm kProcessName = {VKP_PROCESS, kNameLength};
constexpr HeaderParm kNamelistName = {VKP_NAMELIST, kNameLength};

// Probes: create and change 1 name length, 2 id count, 3 integer count, 4
// the id, 5 completeness, 6 no selector flagged; copy 1 to 3, 4
// completeness, 5 no selector flagged; delete 1 to 4.
constexpr ObjectCommand kCreateProcess = {
    fn19::pcmCreateProcess.Index, 1, 7, 1, {kProcessName}, KernelCall::Define, ErrorInsert::None,
    {1, 2, 3, 4, 5, 6}, chooseProcess<VKP_REPLACE>, nullptr, nullptr, nullptr, nullptr};
constexpr ObjectCommand kChangeProcess = {
    fn19::pcmChangeProcess.Index, 1, 6, 1, {kProcessName}, KernelCall::Set,
    ErrorInsert::KernelFailure, {1, 2, 3, 4, 5, 6}, chooseProcess<0>, nullptr, nullptr, nullptr,
    nullptr};
constexpr ObjectCommand kCopyProcess = {
    fn19::pcmCopyProcess.Index, 2, 8, 2,
    {{VKP_FROM_PROCESS, kNameLength}, {VKP_TO_PROCESS, kNameLength}}, KernelCall::Define,
    ErrorInsert::KernelFailure, {1, 2, 3, 0, 4, 5}, chooseProcess<VKP_REPLACE>, nullptr, nullptr,
    nullptr, nullptr};
constexpr ObjectCommand kDeleteProcess = {
    fn19::pcmDeleteProcess.Index, 1, 1, 1, {kProcessName}, KernelCall::Delete,
    ErrorInsert::UnknownObjectOnly, {1, 2, 3, 4, 0, 0}, nullptr, nullptr, nullptr, nullptr,
    nullptr};

constexpr ObjectCommand kCreateNamelist = {
    fn19::pcmCreateNamelist.Index, 1, 4, 1, {kNamelistName}, KernelCall::Define,
    ErrorInsert::None, {1, 2, 3, 4, 5, 6}, chooseNamelist<VKP_REPLACE>, nullptr, nullptr,
    afterNamelist, nullptr};
constexpr ObjectCommand kChangeNamelist = {
    fn19::pcmChangeNamelist.Index, 1, 3, 1, {kNamelistName}, KernelCall::Set,
    ErrorInsert::KernelFailure, {1, 2, 3, 4, 5, 6}, chooseNamelist<0>, nullptr, nullptr,
    afterNamelist, nullptr};
constexpr ObjectCommand kCopyNamelist = {
    fn19::pcmCopyNamelist.Index, 2, 5, 2,
    {{VKP_FROM_NAMELIST, kNameLength}, {VKP_TO_NAMELIST, kNameLength}}, KernelCall::Define,
    ErrorInsert::KernelFailure, {1, 2, 3, 0, 4, 5}, chooseNamelist<VKP_REPLACE>, nullptr, nullptr,
    afterNamelist, nullptr};
constexpr ObjectCommand kDeleteNamelist = {
    fn19::pcmDeleteNamelist.Index, 1, 1, 1, {kNamelistName}, KernelCall::Delete,
    ErrorInsert::UnknownObjectOnly, {1, 2, 3, 4, 0, 0}, nullptr, nullptr, nullptr,
    afterDeleteNamelist, nullptr};

i32 runProcessCommand(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg,
                      i32* compCode, i32* reason) {
  return runObjectCommand(ctx, c, length, msg, compCode, reason, lpiOT_PROCESS);
}

i32 runNamelistCommand(PcmContext* ctx, const ObjectCommand& c, i32 length, PcfHeader* msg,
                       i32* compCode, i32* reason) {
  NamelistState state;
  state.Function = c.Function;
  runObjectCommand(ctx, c, length, msg, compCode, reason, lpiOT_NAMELIST, &state);
  if (state.Area != nullptr) xcsFreeMem(fn19::component, state.Area);
  return 0;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

PCM_OBJECT_COMMAND(pcmCreateProcess, runProcessCommand, kCreateProcess)
PCM_OBJECT_COMMAND(pcmChangeProcess, runProcessCommand, kChangeProcess)
PCM_OBJECT_COMMAND(pcmCopyProcess, runProcessCommand, kCopyProcess)
PCM_OBJECT_COMMAND(pcmDeleteProcess, runProcessCommand, kDeleteProcess)
PCM_OBJECT_COMMAND(pcmCreateNamelist, runNamelistCommand, kCreateNamelist)
PCM_OBJECT_COMMAND(pcmChangeNamelist, runNamelistCommand, kChangeNamelist)
PCM_OBJECT_COMMAND(pcmCopyNamelist, runNamelistCommand, kCopyNamelist)
PCM_OBJECT_COMMAND(pcmDeleteNamelist, runNamelistCommand, kDeleteNamelist)

extern "C" VKSC_ENTRY void pcmBuildDeleteReposNL(PcmContext* ctx, const char* name) {
  // The name, then an empty list of names (24 bytes).
  u8* const p = replyParmsRoom(ctx, kNameParmLength + 24, 2);
  if (p == nullptr) return;
  putNameParm(p, VKP_NAMELIST, name);
  putStringListHead(p + kNameParmLength, 24, kClusterNames, 0, kNameLength);
}
