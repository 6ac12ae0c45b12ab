// XA resource-manager configuration: the reader of the XAResourceManager
// stanzas of qm.ini, the TRME table that start-up builds from them (each
// switch checked by loading it once), the list of resource managers for the
// administration, the table handed to applications, and the mapping of a
// logged rmid onto the current table.
//
// While qm.ini is read the entries are parked in this process's memory
// (entry 0 first); the session anchor's XA list field holds only their
// count, never an address.  The reader and the table builder run in the one
// thread that starts the queue manager, so the parked list takes no lock.
// Each process keeps its own list of the resource managers' switch files
// (the start-up's from its parked entries, any other's from its own read
// of qm.ini), which is what gets loaded: the TRME table is shared memory.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "krc.h"
#include "tmx.h"
#include "xcs.h"
#include "xcsini.h"
#include "zutlines.h"
#include "zutrc.h"

namespace {

TRME* parked = nullptr;
u32 parkedCount = 0;

// This process's own names and switch files; read once, under its mutex.
struct OwnRM {
  std::string Name;
  std::string SwitchFile;
};
struct OwnList {
  std::mutex Mutex;  // a leaf: held around the list and the one read of qm.ini
  bool Known = false;
  std::vector<OwnRM> Entries;
};
OwnList& ownList() {
  static OwnList* l = new OwnList;  // never destroyed: threads may outlive statics
  return *l;
}

bool is(const char* text, const char* expected) {
  return text != nullptr && strcmp(text, expected) == 0;
}

void fillEntry0(TRME* e) {
  memset(e, 0, sizeof *e);
  memcpy(e->EyeCatcher, "TRME", 4);
  strcpy(e->Name, tmxQM_RM_NAME);
  e->Rmid = 0;
  e->LoggedRmid = 0;
  e->Flags = trmeCONFIGURED | trmeAVAILABLE | trmeTHREAD;
}

// The parked entries copied to the front of a larger table and their old
// table freed (true); with none parked yet, the table's entry 0 filled in.
bool moveParked(TRME* table) {
  if (parkedCount == 0) {
    fillEntry0(&table[0]);
    return false;
  }
  memcpy(table, parked, parkedCount * sizeof(TRME));
  xcsFreeMem(fn21::component, parked);
  return true;
}

// One more parked entry: the new last one, or null (the code in *rc).
TRME* addParkedEntry(xcsRC* rc) {
  const u32 count = parkedCount == 0 ? 2 : parkedCount + 1;
  void* p = nullptr;
  *rc = xcsGetMem(fn21::tmxXAResourceManagerCB, count * sizeof(TRME), 0, &p);
  if (*rc != 0) {
    if (*rc != xecS_E_NO_SEG && *rc != xecS_E_NO_MEM && *rc != xecS_E_NONE &&
        !zutIsStop(*rc)) {
      xcsPDCR(fn21::tmxXAResourceManagerCB, 2, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(*rc), nullptr, 0);
    }
    return nullptr;
  }
  auto* table = static_cast<TRME*>(p);
  memset(table, 0, count * sizeof(TRME));
  moveParked(table);
  parked = table;
  parkedCount = count;
  if (labpSessionAnchor != nullptr) labpSessionAnchor->XARMCount = count;
  TRME* e = &table[count - 1];
  memcpy(e->EyeCatcher, "TRME", 4);
  e->Rmid = count - 1;
  e->LoggedRmid = trmeNOT_LOGGED;
  e->Flags = trmeCONFIGURED | trmeAVAILABLE;
  return e;
}

// A text value of 1 (or 0 when empty is allowed) to max characters into
// field; false when it is missing or too long.
bool takeText(const char* value, size_t min, size_t max, char* field) {
  if (value == nullptr) return false;
  const size_t n = strnlen(value, max + 1);
  if (n < min || n > max) return false;
  memcpy(field, value, n);
  field[n] = '\0';
  return true;
}

// One attribute line into the entry: the message it deserves, or 0.
xcsRC readLine(TRME* e, const StanzaLine* line) {
  const char* key = line->Key;
  const char* value = line->Value;
  if (is(key, "Name")) {
    if (!takeText(value, 1, sizeof e->Name - 1, e->Name)) return lrcW_INI_INVALID_VALUE;
    for (const TRME* other = parked; other != e; ++other) {
      if (strcmp(other->Name, e->Name) == 0) return trcE_INI_DUPLICATE_RM;
    }
    return 0;
  }
  if (is(key, "SwitchFile")) {
    return takeText(value, 1, sizeof e->SwitchFile - 1, e->SwitchFile) ? 0
                                                                        : lrcW_INI_INVALID_VALUE;
  }
  if (is(key, "XAOpenString")) {
    return takeText(value, 0, sizeof e->XAOpenString - 1, e->XAOpenString)
               ? 0
               : lrcW_INI_INVALID_VALUE;
  }
  if (is(key, "XACloseString")) {
    return takeText(value, 0, sizeof e->XACloseString - 1, e->XACloseString)
               ? 0
               : lrcW_INI_INVALID_VALUE;
  }
  if (is(key, "ThreadOfControl")) {
    if (is(value, "THREAD")) {
      e->Flags |= trmeTHREAD;
    } else if (is(value, "PROCESS")) {
      e->Flags &= ~trmeTHREAD;
    } else {
      return lrcW_INI_INVALID_VALUE;
    }
    return 0;
  }
  return lrcW_INI_UNKNOWN_ATTRIBUTE;
}

}  // namespace

XCS_API u32 tmxXAResourceManagerCB(void* context, StanzaLine*, StanzaLine* header,
                                   StanzaLine*) {
  XTR_FUNCTION(fn21::tmxXAResourceManagerCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (ctx == nullptr || ctx->Kind != zutINI_QM || ctx->Mode != zutINI_READ || header == nullptr ||
      !is(header->Key, "XAResourceManager")) {
    // The context of the walk holds no open or close string of the parked
    // entries.
    zutRecordWrongCall(ctx, header, fn21::tmxXAResourceManagerCB, 1);
    if (ctx != nullptr) ctx->Result = lrcE_UNEXPECTED_ERROR;
    XTR_RETURN(zutCB_STOP);
  }
  xcsRC rc = 0;
  TRME* e = addParkedEntry(&rc);
  if (e == nullptr) {
    ctx->Result = krcE_STORAGE_NOT_AVAILABLE;
    XTR_RETURN(zutCB_STOP);
  }
  for (const StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE) continue;
    const xcsRC message = readLine(e, l);
    if (message == 0) continue;
    const char* value = message == lrcW_INI_UNKNOWN_ATTRIBUTE
                            ? nullptr
                            : (l->Value != nullptr ? l->Value : "");
    // A bad open or close string is not repeated in the error log: it may
    // carry a password.
    if (is(l->Key, "XAOpenString") || is(l->Key, "XACloseString")) value = "";
    xcsDisplayMessageForSubpool(ctx->Subpool, message,
                                xcsMakeInserts(l->LineNumber, 0, ctx->FileName, l->Key, value),
                                xcsDEST_LOG_2);
    ctx->Result = lrcE_INVALID_QM_STANZA;
    XTR_RETURN(zutCB_STOP);
  }
  const char* missing = e->Name[0] == '\0' ? "Name" : e->SwitchFile[0] == '\0' ? "SwitchFile"
                                                                               : nullptr;
  if (missing != nullptr) {
    zutMissingAttribute(ctx, header, missing);
    ctx->Result = lrcE_INVALID_QM_STANZA;
    XTR_RETURN(zutCB_STOP);
  }
  ctx->Result = 0;
  XTR_RETURN(zutCB_KEEP);
}

namespace {

// An XAResourceManager stanza of this process's own read of qm.ini: its
// name and switch file, when it has both within their fields.
u32 ownStanzaCB(void* user, StanzaLine*, StanzaLine* header, StanzaLine*) {
  auto* out = static_cast<std::vector<OwnRM>*>(user);
  TRME e{};
  for (const StanzaLine* l = header != nullptr ? header->Next : nullptr; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE) continue;
    if (is(l->Key, "Name")) takeText(l->Value, 1, sizeof e.Name - 1, e.Name);
    if (is(l->Key, "SwitchFile")) takeText(l->Value, 1, sizeof e.SwitchFile - 1, e.SwitchFile);
  }
  if (e.Name[0] != '\0' && e.SwitchFile[0] != '\0') out->push_back({e.Name, e.SwitchFile});
  return 0;
}

// qm.ini of the queue manager this process attached its subpool for.
void readOwnList(HSUBPOOL subpool, std::vector<OwnRM>* out) {
  char dir[4096];
  u16 length = sizeof dir;
  if (xcsQueryValueForSubpool(subpool, 6, dir, &length) != 0) return;
  dir[sizeof dir - 1] = '\0';
  const std::string path = std::string(dir) + "/qm.ini";
  xcsBrowseIniCallback(path.c_str(), 0, out, "XAResourceManager", ownStanzaCB, 0);
}

}  // namespace

bool tmiOwnSwitchFile(HSUBPOOL subpool, const char* name, char* out) {
  out[0] = '\0';
  OwnList& own = ownList();
  std::lock_guard<std::mutex> lock(own.Mutex);
  if (!own.Known) {
    readOwnList(subpool, &own.Entries);
    own.Known = true;
  }
  const size_t n = strnlen(name, sizeof TRME::Name);
  for (const OwnRM& rm : own.Entries) {
    if (rm.Name.size() == n && memcmp(rm.Name.data(), name, n) == 0 &&
        rm.SwitchFile.size() < sizeof TRME::SwitchFile) {
      memcpy(out, rm.SwitchFile.c_str(), rm.SwitchFile.size() + 1);
      return true;
    }
  }
  xcsPDCR(fn21::tmsLoadXASwitch, 5, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(0, 0, std::string(name, n).c_str(),
                         "no resource manager of that name in this process's qm.ini"),
          nullptr, 0);
  return false;
}

XCS_API xcsRC tmiDiscardRMConfigList(void) {
  XTR_FUNCTION(fn21::tmiDiscardRMConfigList);
  {
    OwnList& own = ownList();
    std::lock_guard<std::mutex> lock(own.Mutex);
    own.Entries.clear();
    own.Known = false;
  }
  if (parked != nullptr) xcsFreeMem(fn21::component, parked);
  parked = nullptr;
  parkedCount = 0;
  if (labpSessionAnchor != nullptr) labpSessionAnchor->XARMCount = 0;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiProcessRMConfigList(void* startupContext) {
  XTR_FUNCTION(fn21::tmiProcessRMConfigList);
  const HSUBPOOL subpool = *static_cast<const HSUBPOOL*>(startupContext);
  TMAB* anchor = tmxpProcess.Anchor;
  if (anchor == nullptr || labpSessionAnchor == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  const u32 n = parkedCount == 0 ? 1 : parkedCount;
  HSHMEMB block = NULL_HSHMEMB;
  xcsRC rc = xcsAllocateMemBlock(labpSessionAnchor->TranMgrSet, n * sizeof(TRME), xcsSHM_CLEAR,
                                 &block, nullptr);
  TRME* table = rc == 0 ? zslBlock<TRME>(block) : nullptr;
  if (rc == 0 && table == nullptr) rc = xecSTOP;
  if (rc != 0) XTR_RETURN(zutMapStorageCode(rc, fn21::tmiProcessRMConfigList, 1));
  {
    // This process's own list: the stanzas it read itself.
    OwnList& own = ownList();
    std::lock_guard<std::mutex> lock(own.Mutex);
    own.Entries.clear();
    for (u32 i = 1; i < parkedCount; ++i) own.Entries.push_back({parked[i].Name, parked[i].SwitchFile});
    own.Known = true;
  }
  if (moveParked(table)) {
    parked = nullptr;
    parkedCount = 0;
  }
  tmxpProcess.Table = table;
  anchor->Table = block;
  anchor->EntryCount = n;
  anchor->ConfiguredCount = n - 1;
  anchor->HighestRmid = table[n - 1].Rmid;
  anchor->StaticCount = 0;
  labpSessionAnchor->XARMCount = 0;
  labpSessionAnchor->XARMList = 0;
  rc = 0;
  for (u32 i = 1; i < n && rc == 0; ++i) {
    TRME* e = &table[i];
    char own[sizeof e->SwitchFile];
    tmsXASwitch* sw = tmiOwnSwitchFile(subpool, e->Name, own)
                          ? tmsLoadXASwitch(subpool, own, &tmxpProcess.Switches,
                                            tmxpProcess.ThreadMutex)
                          : nullptr;
    if (sw == nullptr) {
      xcsDisplayMessageForSubpool(subpool, trcE_SWITCH_LOAD_ERROR,
                                  xcsMakeInserts(0, 0, e->Name, e->SwitchFile), xcsDEST_LOG_16);
      rc = trcE_XA_RM_INIT_FAILURE;
      break;
    }
    if (strncmp(sw->name, tmxQM_SWITCH_NAME, sizeof sw->name) == 0) {
      xcsDisplayMessageForSubpool(subpool, trcE_INVALID_RESOURCE_MGR,
                                  xcsMakeInserts(0, 0, e->Name, e->SwitchFile), xcsDEST_LOG_16);
      rc = trcE_XA_RM_INIT_FAILURE;
    } else if ((sw->flags & tmsTMREGISTER) != 0) {
      e->Flags |= trmeDYNAMIC;
    } else {
      anchor->StaticCount++;
    }
    rc = zutWorse(rc, tmsUnloadXASwitch(subpool, own, &tmxpProcess.Switches,
                                        tmxpProcess.ThreadMutex));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxInquireResourceMgrs(KernelCallerContext*, u32 bufferLength, void* buffer,
                                     u32* count, u32* needed) {
  XTR_FUNCTION(fn21::tmxInquireResourceMgrs);
  const TMAB* anchor = tmxpProcess.Anchor;
  const u32 n = anchor != nullptr && tmxpProcess.Table != nullptr ? anchor->EntryCount : 0;
  const u32 bytes = n * sizeof(TMRMListRecord);
  *needed = bytes;
  if (bytes > bufferLength) XTR_RETURN(lpiRC_BUFFER_TOO_SMALL);
  auto* out = static_cast<TMRMListRecord*>(buffer);
  for (u32 i = 0; i < n; ++i) {
    memset(&out[i], 0, sizeof out[i]);
    memcpy(out[i].Name, tmxpProcess.Table[i].Name, sizeof out[i].Name - 1);
    out[i].Rmid = tmxpProcess.Table[i].Rmid;
  }
  *count = n;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmxSetRMConfiguration(void** table, u32* length) {
  XTR_FUNCTION(fn21::tmxSetRMConfiguration);
  *table = nullptr;
  *length = 0;
  const TMAB* anchor = tmxpProcess.Anchor;
  if (anchor == nullptr || anchor->State < tmabPARTICIPANTS_DONE) {
    const u32 state = anchor != nullptr ? anchor->State : 0xFFFFFFFF;
    tmiRecord(fn21::tmxSetRMConfiguration, 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(1, state), "TM Anchor Block", anchor,
              anchor != nullptr ? sizeof *anchor : 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  if (anchor->ConfiguredCount > 0 && tmxpProcess.Table != nullptr) {
    *table = &tmxpProcess.Table[1];
    *length = anchor->ConfiguredCount * sizeof(TRME);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiInquireNewRMId(u32 loggedRmid, u32* rmid) {
  XTR_FUNCTION(fn21::tmiInquireNewRMId);
  const TMAB* anchor = tmxpProcess.Anchor;
  const u32 n = anchor != nullptr && tmxpProcess.Table != nullptr ? anchor->EntryCount : 0;
  for (u32 i = 0; i < n; ++i) {
    const TRME& e = tmxpProcess.Table[i];
    if (e.LoggedRmid == loggedRmid) {
      XTR_PARMS("logged rmid %u is rmid %u (%.31s)", loggedRmid, e.Rmid, e.Name);
      *rmid = e.Rmid;
      XTR_RETURN(0u);
    }
  }
  XTR_RETURN(trcW_OLD_RMID_NOT_FOUND);
}

namespace {
// The qm.ini walk hands every XAResourceManager stanza to the reader above.
constexpr zutStanzaRow kStanzas[] = {
    {zutINI_QM, "XAResourceManager", tmxXAResourceManagerCB, nullptr},
};
const zutStanzaRegistration kRegistered{kStanzas};
}  // namespace
