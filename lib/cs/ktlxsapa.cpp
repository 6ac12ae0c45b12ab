// Managed-set list of a subpool.  A tagged set that is destroyed leaves the
// size it needed in the subpool's table, so that the next set with that tag
// is made at that size at once; the table is carried across restarts in the
// "ManagedSets" stanza of qmstatus.ini, one "<subpool>.<tag>=<size>" line per
// set, and each subpool only ever reads or replaces the keys of its own name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktlxshm.h"
#include "xcslrc.h"
#include "xcsmset.h"

namespace {

constexpr const char* kStanza = "ManagedSets";
constexpr u32 kModeRestore = 0;
constexpr u32 kModeSave = 2;
constexpr u32 kMaxEntries = 8;
constexpr u32 kBrowseAbandon = 9;  // browse result: put the old file back

struct Context {
  HSUBPOOL Subpool;
  xihSubpoolCtl* Control;
  const char* Path;
  u32 Mode;
  xcsRC Result;
  bool Dropped;  // the callback gave the stanza up (a bad line)
};

// <dataPath>[/]qmgrs/<name>/qmstatus.ini.  The name is one directory of the
// data path: one that could climb out of it or reach elsewhere is refused.
xcsRC buildPath(const char* dataPath, const char* name, char* path) {
  if (dataPath == nullptr || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return xecF_E_INVALID_PARAMETER;
  }
  size_t n = strlen(dataPath);
  const char* slash = n > 0 && dataPath[n - 1] == '/' ? "" : "/";
  int written =
      snprintf(path, xcsPATH_LEN, "%s%sqmgrs/%s/qmstatus.ini", dataPath, slash, name);
  if (written < 0 || static_cast<size_t>(written) >= xcsPATH_LEN) {
    return xecF_E_INVALID_PARAMETER;
  }
  return 0;
}

void badLine(Context* ctx, xcsRC code, const StanzaLine* line, bool emptyThird) {
  xcsDisplayMessageForSubpool(
      ctx->Subpool, code,
      xcsMakeInserts(line->LineNumber, 0, ctx->Path, line->Key, emptyThird ? "" : nullptr),
      xcsDEST_LOG_2);
}

// Frees the stanza made by a save, attributes first.
struct NewStanza {
  StanzaLine* Header = nullptr;
  ~NewStanza() {
    if (Header == nullptr) return;
    while (Header->Next != nullptr) xcsDeleteIniAttribute(Header->Next->Key, Header);
    xcsFreeMem(fn23::component, Header);
  }
};

}  // namespace

XCS_API xcsRC xstUpdateSubpoolManagedSetList(u32 size, const char* tag, xihManagedSetTable* table) {
  XTR_FUNCTION(fn24::xstUpdateSubpoolManagedSetList);
  if (tag == nullptr || table == nullptr) XTR_RETURN(0);
  const u32 count = table->Count < kMaxEntries ? table->Count : kMaxEntries;
  for (u32 i = 0; i < count; i++) {
    if (strcmp(table->Entries[i].Tag, tag) == 0) {
      table->Entries[i].Size = size;
      XTR_RETURN(0);
    }
  }
  if (count >= kMaxEntries) {
    xcsPDCRS(1, lrcE_UNEXPECTED_ERROR, nullptr, table->Entries,
             static_cast<u32>(sizeof table->Entries), nullptr);
    XTR_RETURN(0);
  }
  xihManagedSet& e = table->Entries[count];
  e.Size = size;
  snprintf(e.Tag, sizeof e.Tag, "%s", tag);
  table->Count = count + 1;
  XTR_RETURN(0);
}

XCS_API u32 xstManagedSetCB_read(void* context, const char* subpoolPart, const char* tagPart,
                                 const char* value) {
  XTR_FUNCTION(fn23::xstManagedSetCB_read);
  auto* ctx = static_cast<Context*>(context);
  // Keys of other subpools, and tags longer than any set's tag (which this
  // list never wrote), are passed over.
  if (strcmp(subpoolPart, ctx->Control->Name) != 0 ||
      strlen(tagPart) >= sizeof(xihManagedSet::Tag)) {
    XTR_RETURN(0);
  }
  xihManagedSetTable& t = ctx->Control->ManagedSets;
  if (t.Count >= kMaxEntries) {
    ctx->Result = lrcE_UNEXPECTED_ERROR;
    xcsPDCRS(10, lrcE_UNEXPECTED_ERROR, nullptr, t.Entries, static_cast<u32>(sizeof t.Entries),
             nullptr);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  unsigned long size = strtoul(value, nullptr, 10);
  xihManagedSet& e = t.Entries[t.Count];
  e.Size = size > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(size);
  snprintf(e.Tag, sizeof e.Tag, "%s", tagPart);
  t.Count++;
  XTR_RETURN(0);
}

XCS_API u32 xstManagedSetCB_delete(void* context, const char* subpoolPart, const char* tagPart,
                                   StanzaLine* first) {
  XTR_FUNCTION(fn23::xstManagedSetCB_delete);
  auto* ctx = static_cast<Context*>(context);
  if (strcmp(subpoolPart, ctx->Control->Name) == 0) {
    std::string key = std::string(subpoolPart) + "." + tagPart;
    xcsDeleteIniAttribute(key.c_str(), first);
  }
  XTR_RETURN(0);
}

XCS_API u32 xstManagedSetCB_update(void* context, StanzaLine* first) {
  XTR_FUNCTION(fn23::xstManagedSetCB_update);
  auto* ctx = static_cast<Context*>(context);
  const xihManagedSetTable& t = ctx->Control->ManagedSets;
  const u32 count = t.Count < kMaxEntries ? t.Count : kMaxEntries;
  for (u32 i = 0; i < count; i++) {
    char key[100];
    char value[24];
    snprintf(key, sizeof key, "%s.%s", ctx->Control->Name, t.Entries[i].Tag);
    snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(t.Entries[i].Size));
    if (xcsAddNewIniAttribute(first, key, value) == nullptr) {
      // Dropping the stanza now would lose the other subpools' sizes too,
      // so the old file is put back.
      ctx->Result = xecS_E_NONE;
      XTR_RETURN(kBrowseAbandon);
    }
  }
  XTR_RETURN(0);
}

XCS_API u32 xstManagedSetCB(void* context, StanzaLine* first, StanzaLine* header,
                            StanzaLine* /*last*/) {
  XTR_FUNCTION(fn23::xstManagedSetCB);
  auto* ctx = static_cast<Context*>(context);
  ctx->Result = 0;
  // The browse matches stanza names regardless of case; ours is exact.
  if (header == nullptr || header->Key == nullptr || strcmp(header->Key, kStanza) != 0) {
    ctx->Result = lpiRC_INVALID_QM_STANZA;
    xcsPDCRS(8, lrcE_UNEXPECTED_ERROR, nullptr, nullptr);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  u32 result = 0;
  for (StanzaLine* line = header->Next; line != nullptr && result == 0;) {
    StanzaLine* next = line->Next;
    if (line->Kind != xcsLINE_ATTRIBUTE || line->Key == nullptr) {
      line = next;
      continue;
    }
    if (line->Value == nullptr) {
      result = lrcW_INI_INVALID_VALUE;
      badLine(ctx, result, line, true);
      break;
    }
    std::string key(line->Key);
    size_t dot = key.find('.');
    if (dot == std::string::npos) {
      result = lrcW_INI_UNKNOWN_ATTRIBUTE;
      badLine(ctx, result, line, false);
      break;
    }
    std::string subpoolPart = key.substr(0, dot);
    std::string tagPart = key.substr(dot + 1);
    if (ctx->Mode == kModeRestore) {
      result = xstManagedSetCB_read(ctx, subpoolPart.c_str(), tagPart.c_str(), line->Value);
    } else if (ctx->Mode == kModeSave) {
      // The delete takes every line with this key, the current one and any
      // later duplicates: step past those before they are freed.
      while (next != nullptr && next->Kind != xcsLINE_COMMENT && next->Key != nullptr &&
             strcmp(next->Key, line->Key) == 0 && subpoolPart == ctx->Control->Name) {
        next = next->Next;
      }
      result = xstManagedSetCB_delete(ctx, subpoolPart.c_str(), tagPart.c_str(), first);
    } else {
      result = lrcE_UNEXPECTED_ERROR;
      ctx->Result = lrcE_UNEXPECTED_ERROR;
      xcsPDCRS(9, lrcE_UNEXPECTED_ERROR, nullptr, nullptr);
    }
    line = next;
  }
  if (ctx->Mode == kModeSave && result == 0) result = xstManagedSetCB_update(ctx, first);
  ctx->Dropped = result != 0 && result != kBrowseAbandon;
  XTR_RETURN(result);
}

namespace {

// Browses the subpool's stanza of its status file in the context's mode,
// the file's path kept in path.  False when the subpool is not known or
// the path is refused (*rc says why); true with the browse's code in *rc.
bool browseStanza(const char* dataPath, const char* subpoolName, Context& ctx,
                  char (&path)[xcsPATH_LEN], xcsRC* rc) {
  *rc = xihHANDLEtoSUBPOOLFn(ctx.Subpool, &ctx.Control);
  if (*rc != 0 || ctx.Control == nullptr) {
    if (*rc == 0) *rc = xecS_E_NOT_CONNECTED;
    return false;
  }
  *rc = buildPath(dataPath, subpoolName, path);
  if (*rc != 0) return false;
  ctx.Path = path;
  *rc = xcsBrowseIniCallback(path, 1, &ctx, kStanza, xstManagedSetCB, 0);
  return true;
}

}  // namespace

XCS_API xcsRC xcsRestoreSubpoolManagedSetList(HSUBPOOL subpool, const char* dataPath,
                                              const char* subpoolName) {
  XTR_FUNCTION(fn23::xcsRestoreSubpoolManagedSetList);
  Context ctx{subpool, nullptr, nullptr, kModeRestore, 0, false};
  char path[xcsPATH_LEN];
  xcsRC rc = 0;
  if (!browseStanza(dataPath, subpoolName, ctx, path, &rc)) XTR_RETURN(rc);
  if (rc == 0 || rc == xecU_W_KEY_NOT_FOUND || rc == xecU_E_INI_FILE_NOT_FOUND) {
    XTR_RETURN(ctx.Result);
  }
  xcsPDCRS(7, rc, nullptr, nullptr);
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsSaveSubpoolManagedSetList(HSUBPOOL subpool, const char* dataPath,
                                           const char* subpoolName) {
  XTR_FUNCTION(fn23::xcsSaveSubpoolManagedSetList);
  Context ctx{subpool, nullptr, nullptr, kModeSave, 0, false};
  char path[xcsPATH_LEN];
  xcsRC rc = 0;
  if (!browseStanza(dataPath, subpoolName, ctx, path, &rc)) XTR_RETURN(rc);
  bool noStanza = rc == xecU_W_KEY_NOT_FOUND || rc == xecU_E_INI_FILE_NOT_FOUND;
  if (rc != 0 && !noStanza) {
    xcsPDCRS(3, rc, nullptr, nullptr);
    XTR_RETURN(rc);
  }
  xcsRC result = ctx.Result;
  const xihManagedSetTable& t = ctx.Control->ManagedSets;
  // A stanza dropped for a bad line is gone from the file: the table is
  // written as a new stanza rather than lost while reporting success.
  if (result != 0 || !(noStanza || ctx.Dropped) || t.Count == 0) XTR_RETURN(result);

  NewStanza stanza;
  void* block = nullptr;
  rc = xcsGetMem(fn23::xcsSaveSubpoolManagedSetList, static_cast<u32>(sizeof(StanzaLine) + strlen(kStanza) + 1), 0,
                 &block);
  if (rc != 0 || block == nullptr) {
    if (rc == 0) rc = xecS_E_NONE;
    if (block != nullptr) xcsFreeMem(fn23::component, block);
    xcsPDCRS(4, rc, nullptr, nullptr);
    XTR_RETURN(rc);
  }
  auto* header = static_cast<StanzaLine*>(block);
  memset(header, 0, sizeof *header);
  header->Key = reinterpret_cast<char*>(header + 1);
  strcpy(header->Key, kStanza);
  header->Kind = xcsLINE_STANZA;
  stanza.Header = header;
  const u32 count = t.Count < kMaxEntries ? t.Count : kMaxEntries;
  for (u32 i = 0; i < count; i++) {
    char key[100];
    char value[24];
    snprintf(key, sizeof key, "%s.%s", ctx.Control->Name, t.Entries[i].Tag);
    snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(t.Entries[i].Size));
    if (xcsAddNewIniAttribute(header, key, value) == nullptr) {
      xcsPDCRS(4, xecS_E_NONE, nullptr, nullptr);
      XTR_RETURN(xecS_E_NONE);
    }
  }
  rc = xcsAddStanza(path, header, 0);
  if (rc != 0) {
    xcsPDCRS(5, rc, nullptr, nullptr);
    XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}
