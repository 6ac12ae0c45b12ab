// The qm.ini stanzas the kernel utilities read themselves: TuningParameters
// (numbers into the session anchor's tuning table, which each consumer
// defaults, rounds and bounds at start-up), QueueManagerStartup (whether
// the controller starts the channel initiator) and RestrictedMode (the
// application group, kept in the session's restricted-mode block); the
// RestrictedMode stanza of a new qm.ini; private stanza lines.
//
// The readers run inside the ini walks of ktlzutin.cpp and get its
// IniCallbackContext.  The unit is built into the interface library too.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "zsl.h"
#include "zut.h"
#include "zutfn.h"
#include "zutlines.h"

using namespace zfn;

namespace {

constexpr char kTuning[] = "TuningParameters";
constexpr char kStartup[] = "QueueManagerStartup";
constexpr char kRestricted[] = "RestrictedMode";

bool is(const char* text, const char* expected) {
  return text != nullptr && strcmp(text, expected) == 0;
}

// A reader handed the wrong file, mode or stanza: recorded (true).
bool wrongCall(IniCallbackContext* ctx, const StanzaLine* header, u32 mode, const char* stanza,
               fn33::Row function, u32 probe) {
  if (ctx->Kind == zutINI_QM && ctx->Mode == mode &&
      (stanza == nullptr || is(header->Key, stanza))) {
    return false;
  }
  zutRecordWrongCall(ctx, header, function, probe);
  return true;
}

// Slots that take a plain number, by key.
struct NumericKey {
  const char* Key;
  u32 Slot;
};
constexpr NumericKey kNumericKeys[] = {
    {"KernelMemSetSize", 0},        {"ObjCatMemSetSize", 1},
    {"QueueMemSetSize", 2},         {"TransMemSetSize", 3},
    {"SetMsgCacheSize", 4},         {"DefaultMsgCacheSize", 5},
    {"DefaultQBufferSize", 6},      {"DefaultQGranularity", 7},
    {"IPCCCacheSize", 8},           {"IPCCECSetSize", 9},
    {"IPCCECPrimSetSize", 10},      {"IPCCInitSetSize", 11},
    {"IPCCMsgSetSize", 12},         {"IPCCExtensionSize", 13},
    {"AgentHeartBeatLen", 14},      {"ApplHeartBeatLen", 15},
    {"VKGETHeartBeatLen", 16},      {"ECHeartBeatLen", 17},
    {"ECEndPauseLen", 18},          {"ECEndAgentWaitLen", 19},
    {"ECEndIPCCWaitLen", 20},       {"ECPlugMemSetSize", 21},
    {"CheckPointLogRecdMax", 22},   {"CheckPointLogRecdMin", 23},
    {"CheckPointWaitLen", 24},      {"TranPrimaryElements", 25},
    {"TranSecondaryElements", 26},  {"DefaultQFileSize", 27},
    {"DefaultQMemSetSize", 28},     {"MaxQDepthLimit", 29},
    {"TranMgrMemSetSize", 30},      {"LogRecsPerUnloadPhase1", 31},
    {"LogRecsPerUnloadPhase2", 32}, {"DefaultQGroupCellCount", 33},
    {"FastTransferBuffer", 34},     {"RefreshTime", 47},
    {"SubLifetime", 48},            {"PubLifetime", 49},
    {"GraceTime", 50},              {"MaintainTime", 51},
    {"CLWLMaxCalls", 52},           {"OAMHeartBeatLen", 53},
    {"LogThresholdPercentage", 54}, {"GroupCommitThreshold", 55},
    {"GroupCommitRetries", 56},     {"GroupCommitIOTimeout", 57},
    {"GroupCommitUnderTimeout", 58}, {"GroupCommitAdjust", 59},
    {"OAMShmemSetSize", 61},
};
constexpr u32 kClassMapSlot = 35;
constexpr u32 kClusterCacheSlot = 60;

const NumericKey* numericKey(const char* key) {
  for (const auto& k : kNumericKeys) {
    if (strcmp(k.Key, key) == 0) return &k;
  }
  return nullptr;
}

// AgentClassMap=(a,b,c): up to three classes in order.  While a comma is
// still ahead a step reads "%d," and moves past it; the last step reads
// "%d)" in place, so a short list repeats its last number.
void readClassMap(const char* value, i32* slots) {
  const char* p = strchr(value, '(');
  if (p == nullptr) return;
  ++p;
  for (u32 cls = 0; cls < 3; ++cls) {
    int v = 0;
    const char* comma = strchr(p, ',');
    if (comma != nullptr) {
      if (sscanf(p, "%d,", &v) != 1) return;
      p = comma + 1;
    } else if (sscanf(p, "%d)", &v) != 1) {
      return;
    }
    if (v >= 1 && v <= 3) slots[kClassMapSlot + cls] = v - 1;
  }
}

// AgentClassLimit<n>=(first,second,third), n from 1 to 3.
void readClassLimit(const char* key, const char* value, i32* slots) {
  int n = 0;
  char extra = 0;
  if (sscanf(key, "AgentClassLimit%d%c", &n, &extra) != 1 || n < 1 || n > 3) return;
  int v[3] = {0, 0, 0};
  int got = sscanf(value, "(%d,%d,%d)%c", &v[0], &v[1], &v[2], &extra);
  for (int i = 0; i < 3 && i < got; ++i) slots[37 + n + 3 * i] = v[i];
}

RestrictedModeBlock* restrictedBlock() {
  return zslSessionBlock<RestrictedModeBlock>(&LSAB::RestrictedMode);
}

xcsRC mapStorageCode(xcsRC rc, fn33::Row function, u32 probe) {
  xcsRC mapped;
  switch (rc) {
    case xecS_E_NO_SEG:
    case xecS_E_NO_MEM:
    case xecS_E_NONE:
      mapped = lrcE_STORAGE_NOT_AVAILABLE;
      break;
    case xecS_E_UNABLE_TO_EXTEND:
      mapped = lrcE_RESOURCE_PROBLEM;
      break;
    default:
      if (zutIsStop(rc)) return rc;
      mapped = lrcE_UNEXPECTED_ERROR;
      break;
  }
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return mapped;
}

}  // namespace

// ---------------------------------------------------------------------------
// TuningParameters
// ---------------------------------------------------------------------------

XCS_API u32 zutTuningCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                        StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutTuningCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  const bool refused = wrongCall(ctx, header, zutINI_READ, kTuning, fn33::zutTuningCB, 0);
  // A second stanza replaces the first whole.
  i32* slots = labpSessionAnchor != nullptr ? labpSessionAnchor->Tuning.Value : nullptr;
  if (slots != nullptr) {
    for (u32 i = 0; i < zslTUNING_VALUES; ++i) slots[i] = -1;
  }
  if (refused) {
    ctx->Result = lpiRC_CSPRC_UNEXPECTED_ERROR;
    XTR_RETURN(zutCB_STOP);
  }
  for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE || l->Key == nullptr) continue;
    if (l->Value == nullptr) {
      zutLineMessage(ctx, lrcW_INI_INVALID_VALUE, l, true);
      continue;
    }
    unsigned number = 0;
    char extra = 0;
    if (sscanf(l->Value, "%u%c", &number, &extra) == 1) {
      const NumericKey* k = numericKey(l->Key);
      if (k == nullptr) {
        zutLineMessage(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l, false);
      } else if (slots != nullptr) {
        slots[k->Slot] = static_cast<i32>(number);
      }
      continue;
    }
    if (slots == nullptr) continue;
    if (is(l->Key, "AgentClassMap")) {
      readClassMap(l->Value, slots);
    } else if (strncmp(l->Key, "AgentClassLimit", 15) == 0) {
      readClassLimit(l->Key, l->Value, slots);
    } else if (is(l->Key, "ClusterCacheType")) {
      if (is(l->Value, "STATIC")) slots[kClusterCacheSlot] = 0;
      if (is(l->Value, "DYNAMIC")) slots[kClusterCacheSlot] = 1;
    }
    // Any other key with a value that is not a number is passed over.
  }
  ctx->Result = 0;
  XTR_RETURN(zutCB_KEEP);
}

// ---------------------------------------------------------------------------
// QueueManagerStartup
// ---------------------------------------------------------------------------

XCS_API u32 zutQmgrStartupCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                             StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutQmgrStartupCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (wrongCall(ctx, header, zutINI_READ, kStartup, fn33::zutQmgrStartupCB, 0)) {
    ctx->Result = lpiRC_CSPRC_UNEXPECTED_ERROR;
    XTR_RETURN(zutCB_STOP);
  }
  ctx->Result = 0;
  u32 result = 0;
  u32 chinits = 0;
  for (StanzaLine* l = header->Next; l != nullptr && result == 0; l = l->Next) {
    if (l->Kind == xcsLINE_COMMENT) continue;
    if (l->Kind != xcsLINE_ATTRIBUTE) {
      ctx->Result = lpiRC_INVALID_QM_STANZA;
      result = lrcE_UNEXPECTED_ERROR;
      break;
    }
    xcsRC message = 0;
    bool withValue = true;
    if (!is(l->Key, "Chinit")) {
      message = lrcW_INI_UNKNOWN_ATTRIBUTE;
      withValue = false;
    } else if (++chinits > 1) {
      message = lrcW_INI_INVALID_VALUE;  // a second Chinit, whatever it says
    } else if (l->Value == nullptr) {
      continue;
    } else if (is(l->Value, "Yes")) {
      ctx->ChinitFlag = 1;
    } else if (is(l->Value, "No")) {
      ctx->ChinitFlag = 0;
    } else {
      message = lrcW_INI_INVALID_VALUE;
    }
    if (message != 0) {
      zutLineMessage(ctx, message, l, withValue);
      ctx->Result = lpiRC_INVALID_QM_STANZA;
      result = zutCB_STOP;
    }
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// RestrictedMode
// ---------------------------------------------------------------------------

XCS_API u32 zutRestrictedModeStanzaReadCB(void* context, StanzaLine* /*first*/,
                                          StanzaLine* header, StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutRestrictedModeStanzaReadCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (wrongCall(ctx, header, zutINI_READ, kRestricted, fn33::zutRestrictedModeStanzaReadCB, 55)) {
    XTR_RETURN(zutCB_STOP);
  }
  if (labpSessionAnchor == nullptr) XTR_RETURN(0u);  // no session to keep it in
  RestrictedModeBlock* block = restrictedBlock();
  if (block == nullptr) {
    HSHMEMB handle = NULL_HSHMEMB;
    xcsRC rc = xcsAllocateMemBlock(labpSessionAnchor->SessionSet, sizeof(RestrictedModeBlock),
                                   0, &handle, nullptr);
    void* p = nullptr;
    if (rc == 0 && xcsHSHMEMBtoPTRFn(&handle, &p) != 0) rc = xecSTOP;
    if (rc != 0) {
      if (!zutIsStop(rc)) {
        xcsPDCR(fn33::zutRestrictedModeStanzaReadCB, 56, xecF_E_UNEXPECTED_RC,
                xcsMakeInserts(rc), nullptr, 0);
      }
      XTR_RETURN(zutCB_STOP);
    }
    block = static_cast<RestrictedModeBlock*>(p);
    memset(block, 0, sizeof *block);
    labpSessionAnchor->RestrictedMode = handle;
  }
  for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE || !is(l->Key, "ApplicationGroup") ||
        l->Value == nullptr) {
      continue;
    }
    // The block has room for 11 characters: a longer group is refused
    // rather than cut to another group's name.
    size_t n = strlen(l->Value);
    if (n > zutAPPL_GROUP_MAX) {
      zutLineMessage(ctx, lrcW_INI_INVALID_VALUE, l, true);
      continue;
    }
    memset(block->Group, 0, sizeof block->Group);
    memcpy(block->Group, l->Value, n);
    block->Flag = strcmp(l->Value, " ") == 0 ? 1 : 0;
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC zutRestrictedModeBuildLineList(IniCallbackContext* ctx, StanzaLine** lines,
                                             StanzaLine* next) {
  XTR_FUNCTION(fn33::zutRestrictedModeBuildLineList);
  if (wrongCall(ctx, nullptr, zutINI_BUILD, nullptr, fn33::zutRestrictedModeBuildLineList, 57)) {
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const RestrictedModeBlock* block = restrictedBlock();
  if (block == nullptr) XTR_RETURN(lpiRC_CSPRC_AUTHORIZATION_MISSING);
  // The block is shared memory: its name is taken to its size only.
  char group[sizeof block->Group + 1] = {};
  memcpy(group, block->Group, strnlen(block->Group, zutAPPL_GROUP_MAX));

  StanzaLine* head = nullptr;
  xcsRC rc = zutAllocateStanzaLine(&head, xcsLINE_STANZA, kRestricted, nullptr);
  if (rc != 0) {
    if (zutIsStop(rc)) XTR_RETURN(rc);
    xcsPDCR(fn33::zutRestrictedModeBuildLineList, 58, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
            nullptr, 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  StanzaLine* line = nullptr;
  rc = zutAllocateStanzaLine(&line, xcsLINE_ATTRIBUTE, "ApplicationGroup", group);
  if (rc != 0) {
    zutwFreeStanzaLines(head);
    XTR_RETURN(rc);
  }
  head->Next = line;
  line->Next = next;
  *lines = head;
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Private stanza lines
// ---------------------------------------------------------------------------

// The key, the value and the record are separate blocks.  A comment line
// (xcsLINE_COMMENT) keeps the text given as key as its whole line, which is
// where the ini layer writes a comment from.
XCS_API xcsRC zutAllocateStanzaLine(StanzaLine** line, u32 type, const char* key,
                                    const char* value) {
  XTR_FUNCTION(fn33::zutAllocateStanzaLine);
  *line = nullptr;
  void* p = nullptr;
  xcsRC rc = xcsGetMem(fn33::zutAllocateStanzaLine, sizeof(StanzaLine), 0, &p);
  if (rc != 0) XTR_RETURN(mapStorageCode(rc, fn33::zutAllocateStanzaLine, 59));
  auto* l = static_cast<StanzaLine*>(p);
  *l = StanzaLine{nullptr, nullptr, nullptr, type, 0, nullptr};
  auto copy = [&](const char* text, char** into) -> xcsRC {
    void* q = nullptr;
    size_t n = strlen(text) + 1;
    xcsRC r = xcsGetMem(fn33::zutAllocateStanzaLine, static_cast<u32>(n), 0, &q);
    if (r != 0) return r;
    memcpy(q, text, n);
    *into = static_cast<char*>(q);
    return 0;
  };
  if (key != nullptr) {
    rc = copy(key, type == xcsLINE_COMMENT ? &l->Comment : &l->Key);
    if (rc == 0 && value != nullptr) rc = copy(value, &l->Value);
  }
  if (rc != 0) {
    zutwFreeStanzaLines(l);
    XTR_RETURN(mapStorageCode(rc, fn33::zutAllocateStanzaLine, 59));
  }
  *line = l;
  XTR_RETURN(0u);
}

XCS_API xcsRC zutwFreeStanzaLines(StanzaLine* chain) {
  XTR_FUNCTION(fn33::zutwFreeStanzaLines);
  while (chain != nullptr) {
    StanzaLine* next = chain->Next;
    for (char* text : {chain->Key, chain->Value, chain->Comment}) {
      if (text != nullptr) xcsFreeMem(fn33::component, text);
    }
    xcsFreeMem(fn33::component, chain);
    chain = next;
  }
  XTR_RETURN(0u);
}
