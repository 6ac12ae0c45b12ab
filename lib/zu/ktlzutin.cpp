// Machine and queue manager ini files: the pre-read of vks.ini before a
// queue manager is started, created or deleted; the walks of vks.ini and
// qm.ini that hand each stanza to its reader; the new qm.ini of a created
// queue manager; the default queue manager; the QueueManager stanzas; the
// cluster workload exit mode; the QueueManagerStatus stanza of qmstatus.ini;
// the execution controller's options.
//
// Everything goes through the common services' ini layer (xcsini.h), which
// rewrites files crash-safely.  The unit is built into the interface and
// client libraries too, unchanged, so it calls nothing of the queue
// manager's shared memory.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "zut.h"
#include "zutfn.h"
#include "zutlines.h"

#ifndef VKM_DATA_ROOT
// A build may set another root, but it has to be a string literal: kExitsDefaultPath joins it to
// "/exits/" by literal concatenation, which gives /var/vkm/exits/ with the default.
#define VKM_DATA_ROOT "/var/vkm"
#endif

using namespace zfn;

namespace {

// Stanza names are matched with strcmp, so case and spacing count. kDefaultQM and kQueueManager
// also head the stanzas written below, which keeps what is written and what is later looked up the
// same.
constexpr char kAllQM[] = "AllQueueManagers";
constexpr char kDefaultQM[] = "DefaultQueueManager";
constexpr char kQueueManager[] = "QueueManager";
constexpr char kQMStatus[] = "QueueManagerStatus";
constexpr char kBlankComment[] =
    "#*                                                                 *#";
// The exits directory of a new qm.ini comes from the build's data root, not
// from the environment: a test root or an override must not end up in a
// queue manager's configuration.
constexpr char kExitsDefaultPath[] = VKM_DATA_ROOT "/exits/";
// Must stay an array: zutCreateQMIniFile sizes its module buffer with sizeof kAuthModule, which
// for a pointer would give the size of the pointer instead of the name's 7 bytes.
constexpr char kAuthModule[] = "ktlzfu";

// A null text equals nothing, so header names and attribute keys can be passed unchecked. The
// expected string gets no such test and must not be null.
bool is(const char* text, const char* expected) {
  return text != nullptr && strcmp(text, expected) == 0;
}


// A code nobody reported yet gets its record here; the result of every
// function but the two that answer 2195.
xcsRC unexpected(xcsRC rc, fn33::Row function, u32 probe) {
  // A reported code passes through unchanged, which keeps one failure to one record; a new code is
  // recorded and replaced. Zero is not treated specially, so callers test for success before they
  // come here.
  if (alreadyReported(rc)) return rc;
  zutDoPDCROnCSError(rc, function, probe, nullptr);
  return lrcE_UNEXPECTED_ERROR;
}

// The mapping of the default queue manager functions.
xcsRC mapDefaultQMCode(xcsRC rc, fn33::Row function, u32 probe, bool afterBrowse) {
  // Expected conditions become warnings without a record, and an unusable and a missing file share
  // one answer. Other codes end as lrcE_UNEXPECTED_ERROR, even those already reported, which
  // unexpected() would have passed on.
  switch (rc) {
    case xecU_W_COULDNT_LOCK_INI_FILE:
      return lrcW_COULDNT_LOCK_INI_FILE;
    case xecU_W_KEY_NOT_FOUND:
      return lrcW_KEY_NOT_FOUND;
    case xecU_W_INI_ACCESS_DENIED:
      return lrcW_INI_ACCESS_DENIED;
    case xecU_E_INI_FILE_ERROR:
    case xecU_E_INI_FILE_NOT_FOUND:
      return lrcW_INI_FILE_NOT_FOUND;
    default:
      // Callers pass afterBrowse as false for a failed file-name step, which therefore leaves no
      // record here; only failures of the browse or of the later append are recorded.
      if (afterBrowse && !alreadyReported(rc)) {
        zutDoPDCROnCSError(rc, function, probe, nullptr);
      }
      return lrcE_UNEXPECTED_ERROR;
  }
}

// A named stanza with attribute lines, as one chain.
xcsRC buildStanza(zutLineChain& chain, const char* name,
                  std::initializer_list<std::pair<const char*, const char*>> attributes) {
  xcsRC rc = chain.add(xcsLINE_STANZA, name);
  for (const auto& [key, value] : attributes) {
    // After a failed add the remaining attributes are skipped and the first error is kept. The
    // lines added so far stay in the chain, so a chain must not be written unless this returned 0.
    if (rc == 0) rc = chain.add(xcsLINE_ATTRIBUTE, key, value);
  }
  return rc;
}

// Writes a new qm.ini whole or not at all: the chain goes into a file of
// its own beside it, which is synced and renamed.  An existing file is
// appended to in place (the ini layer keeps that safe).
xcsRC writeNewIniFile(const char* fileName, StanzaLine* chain) {
  if (access(fileName, F_OK) == 0) return xcsAddStanza(fileName, chain, 0);
  // The working file lies in the same directory as the target, because rename replaces a name
  // atomically only within one file system. For qm.ini it is qm.ini.new.
  std::string fresh = std::string(fileName) + ".new";
  unlink(fresh.c_str());  // left by a process that died before the rename
  xcsRC rc = xcsAddStanza(fresh.c_str(), chain, 0);
  if (rc != 0) {
    unlink(fresh.c_str());
    return rc;
  }
  // The file is opened again only to be synced, since xcsAddStanza works by name. The sync has to
  // come before the rename: otherwise a crash could leave the final name on a file whose contents
  // never reached the disk. O_NOFOLLOW makes the open fail if a link stands under the name.
  int fd = open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (XCS_FAULT("zut.qmini.beforeRename") == XCS_FAULT_FAIL) synced = false;
  // Up to here the target name does not exist, so a failed sync or rename only needs the working
  // file removed, and a later attempt starts afresh.
  if (!synced || rename(fresh.c_str(), fileName) != 0) {
    unlink(fresh.c_str());
    return xecU_E_INI_FILE_ERROR;
  }
  std::string dir(fileName);
  size_t slash = dir.rfind('/');
  // Finds the directory that holds the file: "/a/qm.ini" gives "/a", "/qm.ini" has its slash at 0
  // and keeps that one character as "/", and a bare "qm.ini" gives ".".
  dir = slash == std::string::npos ? "." : dir.substr(0, slash > 0 ? slash : 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Syncing the directory makes the new name itself last through a crash. Its result is not
    // checked, because the complete file already stands under its final name.
    fsync(dfd);
    close(dfd);
  }
  (void)XCS_FAULT("zut.qmini.afterRename");  // a kill here leaves the file complete
  return 0;
}

}  // namespace

void zutLineMessage(HSUBPOOL subpool, const char* fileName, xcsRC message, const StanzaLine* line,
                    bool withValue) {
  // Without withValue the second string insert is null, as for an unknown attribute, where only
  // the key matters. With it, a line that has no value shows an empty string.
  const char* value = withValue ? (line->Value != nullptr ? line->Value : "") : nullptr;
  xcsDisplayMessageForSubpool(
      subpool, message, xcsMakeInserts(line->LineNumber, 0, fileName, line->Key, value),
      xcsDEST_LOG_2);
}

void zutLineMessage(const IniCallbackContext* ctx, xcsRC message, const StanzaLine* line,
                    bool withValue) {
  zutLineMessage(ctx->Subpool, ctx->FileName, message, line, withValue);
}

void zutMissingAttribute(const IniCallbackContext* ctx, const StanzaLine* header,
                         const char* missing) {
  // An absent attribute has no line of its own, so the message points at the line number of the
  // stanza's header.
  xcsDisplayMessageForSubpool(
      ctx->Subpool, lrcE_INI_MISSING_ATTRIBUTE,
      xcsMakeInserts(header->LineNumber, 0, ctx->FileName, header->Key, missing), xcsDEST_LOG_2);
}

XCS_API void zutInitIniContext(IniCallbackContext* ctx, HSUBPOOL subpool, char* fileName,
                               u32 mode, u32 callerWord, u32 kind, const char* qmName) {
  XTR_FUNCTION(fn33::zutInitIniContext);
  // File name and queue manager name are kept as pointers, not copied, so the caller's buffers
  // must outlive the context. That is why Walk holds its file name next to its context.
  ctx->Subpool = subpool;
  ctx->FileName = fileName;
  ctx->Mode = mode;
  ctx->CallerWord = callerWord;
  ctx->Kind = kind;
  ctx->Result = 0;
  ctx->QMName = const_cast<char*>(qmName);
  // AreaA takes the prefix and directory of the queue manager asked for, AreaB the default prefix
  // and default queue manager name. An empty string means "not found" to the code that reads them
  // after the walk.
  ctx->AreaA.AreaPath[0] = ctx->AreaA.AreaName[0] = '\0';
  ctx->AreaB.AreaPath[0] = ctx->AreaB.AreaName[0] = '\0';
  // Starts at 1, so zutReadQMIniFile hands back 1 through chinit when no stanza reader changes it.
  ctx->ChinitFlag = 1;
}

// ---------------------------------------------------------------------------
// Pre-read of vks.ini
// ---------------------------------------------------------------------------

XCS_API u32 zutPreMachIniCallback(void* ctx, StanzaLine* first, StanzaLine* header,
                                  StanzaLine* last) {
  XTR_FUNCTION(fn33::zutPreMachIniCallback);
  const char* name = header->Key;
  // The three readers are fixed here and the table of registered stanzas is not consulted, so the
  // pre-read does not depend on which layers have registered. All three write to the same context,
  // each to its own area, and the last one to run leaves its Result.
  if (is(name, kAllQM)) XTR_RETURN(zutAllQMStanzaReadCB(ctx, first, header, last));
  if (is(name, kDefaultQM)) XTR_RETURN(zutDefaultQMStanzaReadCB(ctx, first, header, last));
  if (is(name, kQueueManager)) XTR_RETURN(zutQMStanzaReadCB(ctx, first, header, last));
  XTR_RETURN(0u);
}

namespace {
// The pre-read readers are handed their own stanza only; another one is an
// internal error.
bool wrongStanza(IniCallbackContext* ctx, const StanzaLine* header, const char* expected) {
  // On a mismatch the error goes into the context while the reader returns zutCB_KEEP, so an
  // internal error does not cost the file a stanza.
  if (is(header->Key, expected)) return false;
  zutPDCROnZError(fn33::zutPreMachIniCallback, 0, nullptr);
  ctx->Result = lrcE_UNEXPECTED_ERROR;
  return true;
}

// The next attribute line of a stanza after l, comments passed over; null
// at the stanza's end, and null with the result `invalid` at a line that is
// no attribute.
StanzaLine* nextAttribute(IniCallbackContext* ctx, StanzaLine* l, u32 invalid) {
  // Steps on before it tests, so the first call takes the header itself and begins on the line
  // below it. It also means that a plain "continue" in a caller's loop moves on to the next line.
  for (l = l->Next; l != nullptr; l = l->Next) {
    if (l->Kind == xcsLINE_ATTRIBUTE) return l;
    if (l->Kind != xcsLINE_COMMENT) {
      // Both the normal end and a bad line give null. The difference is in ctx->Result alone, so a
      // reader must set its own starting result before the loop and not overwrite it afterwards.
      ctx->Result = invalid;
      return nullptr;
    }
  }
  return nullptr;
}

// A line refused: its message, then the stanza's result.
void refuseLine(IniCallbackContext* ctx, const StanzaLine* l, xcsRC message, u32 result,
                bool withValue = true) {
  // This does not end the caller's loop. Each caller breaks right after it, so one stanza gets a
  // message for its first refused line only.
  zutLineMessage(ctx, message, l, withValue);
  ctx->Result = result;
}
}  // namespace

XCS_API u32 zutAllQMStanzaReadCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                                 StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutAllQMStanzaReadCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (wrongStanza(ctx, header, kAllQM)) XTR_RETURN(zutCB_KEEP);
  ctx->Result = 0;
  u32 prefixes = 0;
  StanzaLine* l = header;
  while ((l = nextAttribute(ctx, l, lpiRC_INVALID_ALLQM_STANZA)) != nullptr) {
    if (is(l->Key, "DefaultPrefix")) {
      // A missing value is tested first because strlen must not see null. A prefix of exactly
      // zutPREFIX_MAX characters is still accepted.
      if (l->Value == nullptr || strlen(l->Value) > zutPREFIX_MAX) {
        refuseLine(ctx, l, lrcW_INI_INVALID_VALUE, lpiRC_INVALID_ALLQM_STANZA);
        break;
      }
      snprintf(ctx->AreaB.AreaPath, sizeof ctx->AreaB.AreaPath, "%s", l->Value);
      ++prefixes;
    } else if (is(l->Key, "DefaultFilePrefix") || is(l->Key, "ConvEBCDICNewline")) {
      // Known attributes that the pre-read has no use for. Without this branch they would be
      // refused as unknown and the stanza would count as invalid.
      continue;
    } else {
      refuseLine(ctx, l, lrcW_INI_UNKNOWN_ATTRIBUTE, lpiRC_INVALID_ALLQM_STANZA, false);
      break;
    }
  }
  // Exactly one DefaultPrefix is required. With two lines the second has overwritten the first and
  // prefixes is 2, so the path is emptied rather than one of them being chosen; with none,
  // prefixes is 0 and the stanza is invalid too.
  if (ctx->Result == 0 && prefixes != 1) {
    ctx->AreaB.AreaPath[0] = '\0';
    ctx->Result = lpiRC_INVALID_ALLQM_STANZA;
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API u32 zutDefaultQMStanzaReadCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                                     StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutDefaultQMStanzaReadCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (wrongStanza(ctx, header, kDefaultQM)) XTR_RETURN(zutCB_KEEP);
  ctx->Result = 0;
  StanzaLine* l = header;
  while ((l = nextAttribute(ctx, l, lpiRC_INVALID_DEFQM_STANZA)) != nullptr) {
    if (!is(l->Key, "Name")) {
      refuseLine(ctx, l, lrcW_INI_UNKNOWN_ATTRIBUTE, lpiRC_INVALID_DEFQM_STANZA, false);
      break;
    }
    if (l->Value == nullptr || strlen(l->Value) > zutDIRNAME_MAX) {
      refuseLine(ctx, l, lrcW_INI_INVALID_VALUE, lpiRC_INVALID_DEFQM_STANZA);
      break;
    }
    // A later Name line overwrites an earlier one, and a stanza without any leaves the name empty
    // with result 0. zutDefQMCallback, which reads the same stanza for zutObtainDefaultQMName,
    // insists on exactly one Name.
    snprintf(ctx->AreaB.AreaName, sizeof ctx->AreaB.AreaName, "%s", l->Value);
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API u32 zutQMStanzaReadCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                              StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutQMStanzaReadCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (wrongStanza(ctx, header, kQueueManager)) XTR_RETURN(zutCB_KEEP);
  // Stands until a matching Name line sets it to 0; a line refused after that replaces it again
  // with the invalid-stanza code.
  ctx->Result = lpiRC_KEY_NOT_FOUND;
  // Prefix and Directory before the Name line are taken tentatively and
  // dropped when the Name turns out to be another queue manager's.
  bool matched = true;
  bool named = false;
  StanzaLine* l = header;
  while ((l = nextAttribute(ctx, l, lpiRC_INVALID_QM_STANZA)) != nullptr) {
    if (is(l->Key, "Name")) {
      // A second Name line is refused even when it repeats the first. Clearing matched sends the
      // stanza to the end of the function, where its values are dropped.
      if (l->Value == nullptr || named) {
        zutLineMessage(ctx, lrcW_INI_INVALID_VALUE, l);
        matched = false;
        break;
      }
      // With no queue manager asked for, no Name can match, so the walk then yields only the
      // defaults. The rest of another queue manager's stanza is not looked at, so its errors are
      // not reported.
      if (ctx->QMName == nullptr || strcmp(l->Value, ctx->QMName) != 0) {
        matched = false;
        break;
      }
      ctx->Result = 0;
      named = true;
    } else if (is(l->Key, "Prefix") || is(l->Key, "Directory")) {
      // Only "Prefix" and "Directory" reach this point, so the first letter is enough to choose
      // the length limit and the target field.
      const bool prefix = l->Key[0] == 'P';
      const size_t max = prefix ? zutPREFIX_MAX : zutDIRNAME_MAX;
      size_t n = l->Value != nullptr ? strlen(l->Value) : 0;
      if (n == 0 || n > max) {
        refuseLine(ctx, l, lrcW_INI_INVALID_VALUE, lpiRC_INVALID_QM_STANZA);
        break;
      }
      char* target = prefix ? ctx->AreaA.AreaPath : ctx->AreaA.AreaName;
      // n + 1 copies the terminating zero too; n was checked against the limit of this field just
      // above. If an attribute is repeated, the last value stands.
      memcpy(target, l->Value, n + 1);
    } else if (is(l->Key, "IPCCBaseAddress")) {
      continue;
    } else {
      refuseLine(ctx, l, lrcW_INI_UNKNOWN_ATTRIBUTE, lpiRC_INVALID_QM_STANZA, false);
      break;
    }
  }
  // A stanza without any Name line names no queue manager.
  if (matched && named) {
    // Prefix is tested first, so a stanza lacking both attributes reports only Prefix. For
    // example, Name and Prefix without Directory reports "Directory", and then both fields are
    // emptied so that the caller never gets half a location.
    const char* missing = ctx->AreaA.AreaPath[0] == '\0'   ? "Prefix"
                          : ctx->AreaA.AreaName[0] == '\0' ? "Directory"
                                                           : nullptr;
    if (missing != nullptr) {
      zutMissingAttribute(ctx, header, missing);
      ctx->AreaA.AreaPath[0] = ctx->AreaA.AreaName[0] = '\0';
      ctx->Result = lpiRC_INVALID_QM_STANZA;
    }
    XTR_RETURN(zutCB_STOP);  // found (or found broken): the walk ends here
  }
  // Needed because the reader does not clear these fields when it starts. If a stanza gave
  // Prefix=/a and then the name of QM2, a following stanza for QM1 without a Prefix line would
  // otherwise take over /a and look complete.
  ctx->AreaA.AreaPath[0] = ctx->AreaA.AreaName[0] = '\0';
  // Result is 0 here only when a Name line matched and a second Name line then spoiled the stanza;
  // it must not pass for a queue manager that was found.
  if (ctx->Result == 0) ctx->Result = lpiRC_KEY_NOT_FOUND;
  XTR_RETURN(zutCB_KEEP);
}

XCS_API xcsRC zutPreReadMachineIniFile(u32 callerWord, const char* qmName, char* qmPrefix,
                                       char* qmDirectory, char* defaultPrefix,
                                       char* defaultQMName) {
  XTR_FUNCTION(fn33::zutPreReadMachineIniFile);
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) {
    // A missing environment variable is returned as it is and without a record, here and after the
    // browse, so callers can tell it from a real failure.
    if (rc != xecE_E_ENV_VAR_NOT_FOUND && !alreadyReported(rc)) {
      zutDoPDCROnCSError(rc, fn33::zutPreReadMachineIniFile, 0, nullptr);
    }
    XTR_RETURN(rc);
  }
  std::unique_ptr<IniCallbackContext> ctx(new IniCallbackContext);
  zutInitIniContext(ctx.get(), xcsIC_MINI_SUBPOOL, fileName, zutINI_READ, callerWord,
                    zutINI_VKS, qmName);
  rc = xcsBrowseIniCallback(fileName, 0, ctx.get(), nullptr, zutPreMachIniCallback, 0);
  // Outputs are written on success only, and each may be null. The copies carry no length, so a
  // buffer must have room for zutPREFIX_MAX or zutDIRNAME_MAX characters, the limits the readers
  // enforce, and the terminating zero.
  if (rc == 0) {
    // The result field is not returned: a queue manager that is not there
    // shows as empty outputs.
    if (qmPrefix != nullptr) strcpy(qmPrefix, ctx->AreaA.AreaPath);
    if (qmDirectory != nullptr) strcpy(qmDirectory, ctx->AreaA.AreaName);
    if (defaultPrefix != nullptr) strcpy(defaultPrefix, ctx->AreaB.AreaPath);
    if (defaultQMName != nullptr) strcpy(defaultQMName, ctx->AreaB.AreaName);
  } else if (rc != xecE_E_ENV_VAR_NOT_FOUND) {
    if (!alreadyReported(rc)) zutDoPDCROnCSError(rc, fn33::zutPreReadMachineIniFile, 1, nullptr);
    rc = VKRC_UNEXPECTED_ERROR;
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The stanza readers the layers above register, and the walks of vks.ini
// and qm.ini
// ---------------------------------------------------------------------------

namespace {
// Filled at load (static initialisation, under the loader's lock), read by
// the walks: the count is published after the rows it covers.
zutStanzaRow gStanzas[zutSTANZA_ROWS];
// Rows below this count are not changed or removed again, so a pointer returned by zutFindStanza
// stays valid.
u32 gStanzaCount = 0;
}  // namespace

XCS_API xcsRC zutRegisterStanzas(const zutStanzaRow* rows, u32 count) {
  u32 n = __atomic_load_n(&gStanzaCount, __ATOMIC_ACQUIRE);
  u32 fresh = 0;
  // Counting first makes a batch all or nothing: if the new rows do not fit, none is stored. A
  // pair repeated within one batch counts twice here but is stored once, since the second loop
  // looks it up again after each store.
  for (u32 i = 0; i < count; ++i) fresh += zutFindStanza(rows[i].Kind, rows[i].Stanza) == nullptr;
  if (n + fresh > zutSTANZA_ROWS) return lrcE_UNEXPECTED_ERROR;
  for (u32 i = 0; i < count; ++i) {
    // The first registration of a kind and stanza wins. A repeated one is passed over without an
    // error, so registering the same rows twice does no harm.
    if (zutFindStanza(rows[i].Kind, rows[i].Stanza) != nullptr) continue;
    gStanzas[n] = rows[i];
    // The row is complete before the release store makes it visible. The acquire load in
    // zutFindStanza pairs with this, so a walk on another thread cannot see the count without the
    // row.
    __atomic_store_n(&gStanzaCount, ++n, __ATOMIC_RELEASE);
  }
  return 0;
}

XCS_API const zutStanzaRow* zutFindStanza(u32 kind, const char* stanza) {
  const u32 n = __atomic_load_n(&gStanzaCount, __ATOMIC_ACQUIRE);
  for (u32 i = 0; i < n; ++i) {
    if (gStanzas[i].Kind == kind && is(stanza, gStanzas[i].Stanza)) return &gStanzas[i];
  }
  return nullptr;
}

namespace {
// The stanzas of a new qm.ini that the registered layers build, in
// registration order, as one chain for the caller to free.
xcsRC buildRegistered(IniCallbackContext* ctx, StanzaLine** first) {
  zutLineChain lines;
  xcsRC rc = 0;
  const u32 n = __atomic_load_n(&gStanzaCount, __ATOMIC_ACQUIRE);
  for (u32 i = 0; i < n && rc == 0; ++i) {
    // Rows for vks.ini and rows without a Build function only serve reading and add nothing to a
    // new file.
    if (gStanzas[i].Kind != zutINI_QM || gStanzas[i].Build == nullptr) continue;
    StanzaLine* part = nullptr;
    rc = gStanzas[i].Build(ctx, &part);
    // Appended before rc is tested by the loop, so that lines a failing Build has already made are
    // in the chain as well. The caller receives the chain on failure too and has to free it either
    // way.
    lines.append(part);
  }
  *first = lines.release();
  return rc;
}
}  // namespace

XCS_API u32 zutMachIniCallback(void* ctx, StanzaLine* first, StanzaLine* header,
                               StanzaLine* last) {
  XTR_FUNCTION(fn33::zutMachIniCallback);
  const zutStanzaRow* row = zutFindStanza(zutINI_VKS, header->Key);
  if (row != nullptr) XTR_RETURN(row->Read(ctx, first, header, last));
  XTR_RETURN(0u);
}

XCS_API u32 zutQMIniCallback(void* context, StanzaLine* first, StanzaLine* header,
                             StanzaLine* last) {
  XTR_FUNCTION(fn33::zutQMIniCallback);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (ctx->Kind != zutINI_QM) XTR_RETURN(0u);
  using Reader = u32 (*)(void*, StanzaLine*, StanzaLine*, StanzaLine*);
  static constexpr struct {
    const char* Stanza;
    Reader Read;
  } kReaders[] = {
      {"TuningParameters", zutTuningCB},
      {"QueueManagerStartup", zutQmgrStartupCB},
      {"RestrictedMode", zutRestrictedModeStanzaReadCB},
  };
  // The fixed readers come before the table, so a row registered for qm.ini under one of these
  // three names would never have its Read called from here.
  for (const auto& r : kReaders) {
    if (is(header->Key, r.Stanza)) XTR_RETURN(r.Read(ctx, first, header, last));
  }
  const zutStanzaRow* row = zutFindStanza(zutINI_QM, header->Key);
  if (row != nullptr) XTR_RETURN(row->Read(ctx, first, header, last));
  XTR_RETURN(0u);  // the stanzas of other subsystems
}

namespace {
// A record for a code nobody has reported yet.
void record(xcsRC rc, fn33::Row function, u32 probe) {
  // Unlike unexpected(), this leaves the code to the caller, which returns it unchanged or maps it
  // itself.
  if (!alreadyReported(rc)) zutDoPDCROnCSError(rc, function, probe, nullptr);
}

// The walk of a whole vks.ini (fileQM null) or qm.ini with a fresh context,
// handed back for its results.  Failures of the file-name step get a record
// (probe 0) and are returned as they are.
struct Walk {
  // The context points into this buffer, so the two must stay together: a Walk moved elsewhere
  // would leave Ctx pointing at the old object's FileName.
  char FileName[zutPATH_LEN];
  std::unique_ptr<IniCallbackContext> Ctx{new IniCallbackContext};
  xcsRC run(const char* fileQM, HSUBPOOL subpool, u32 callerWord, u32 kind, const char* qmName,
            IniBrowseCallback callback, fn33::Row function, bool* named) {
    xcsRC rc = xcsGetIniFilename(fileQM, FileName);
    *named = rc == 0;
    // Because named is false here, callers know that this failure already has its record and add
    // none of their own.
    if (rc != 0) {
      record(rc, function, 0);
      return rc;
    }
    zutInitIniContext(Ctx.get(), subpool, FileName, zutINI_READ, callerWord, kind, qmName);
    return xcsBrowseIniCallback(FileName, 0, Ctx.get(), nullptr, callback, 0);
  }
};
}  // namespace

XCS_API xcsRC zutReadMachineIniFile(u32 callerWord, HSUBPOOL subpool, const char* qmName) {
  XTR_FUNCTION(fn33::zutReadMachineIniFile);
  Walk w;
  bool named = false;
  xcsRC rc = w.run(nullptr, subpool, callerWord, zutINI_VKS, qmName, zutMachIniCallback,
                   fn33::zutReadMachineIniFile, &named);
  // A missing vks.ini is returned to the caller without a record. What the stanza readers left in
  // the context's Result is not returned by this function; zutReadQMIniFile does return it.
  if (named && rc != 0 && rc != xecU_E_INI_FILE_NOT_FOUND) record(rc, fn33::zutReadMachineIniFile, 1);
  XTR_RETURN(rc);
}

XCS_API xcsRC zutReadQMIniFile(u32 callerWord, HSUBPOOL subpool, const char* qmName,
                               u32* chinit) {
  XTR_FUNCTION(fn33::zutReadQMIniFile);
  Walk w;
  bool named = false;
  xcsRC rc = w.run(qmName, subpool, callerWord, zutINI_QM, qmName, zutQMIniCallback,
                   fn33::zutReadQMIniFile, &named);
  if (!named) XTR_RETURN(rc);
  if (rc != 0) {
    record(rc, fn33::zutReadQMIniFile, 1);
    XTR_RETURN(rc);
  }
  // Set once the walk itself has succeeded, even if a reader left an error in Result, and left
  // untouched on the earlier returns.
  if (chinit != nullptr) *chinit = w.Ctx->ChinitFlag;
  XTR_RETURN(w.Ctx->Result);
}

// ---------------------------------------------------------------------------
// A new qm.ini
// ---------------------------------------------------------------------------

XCS_API xcsRC zutCreateQMIniFile(HSUBPOOL subpool, const char* qmName) {
  XTR_FUNCTION(fn33::zutCreateQMIniFile);
  // Room for a value of up to 4096 bytes, the "/" and the module name; sizeof kAuthModule already
  // counts the terminating zero.
  char module[4096 + sizeof kAuthModule + 1];
  u16 length = 4096;
  if (xcsQueryValueForSubpool(subpool, 13, module, &length) == 0) {
    // The value is not assumed to be terminated. A length of 4096 puts the zero at index 4095,
    // over the last byte, which keeps it inside the part meant for the value and leaves the space
    // behind it for the strcat calls.
    module[length < 4096 ? length : 4095] = '\0';
    strcat(module, "/");
    strcat(module, kAuthModule);
  } else {
    // Without the configured value the module is written by its bare name, with no directory. This
    // is not treated as an error.
    strcpy(module, kAuthModule);
  }

  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(qmName, fileName);
  if (rc != 0) {
    record(rc, fn33::zutCreateQMIniFile, 0);
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  std::unique_ptr<IniCallbackContext> holder(new IniCallbackContext);
  IniCallbackContext* ctx = holder.get();
  zutInitIniContext(ctx, subpool, fileName, zutINI_BUILD, 0, zutINI_QM, qmName);
  StanzaLine* logLines = nullptr;  // the registered layers' stanzas (the log's), written last
  // Built first although written last. If it fails, rc makes every step below skip, so no file is
  // touched and the partial lines are freed at the end.
  rc = buildRegistered(ctx, &logLines);

  zutLineChain chain;
  static constexpr const char* kHeading[] = {
      "#*******************************************************************#",
      "#* Module Name: qm.ini                                             *#",
      "#* Type       : Halvoren queue manager configuration file          *#",
      "#  Function   : Define the configuration of a single queue manager *#",
      "#*                                                                 *#",
      "#*******************************************************************#",
      "#* Notes      :                                                    *#",
      "#* 1) This file defines the configuration of the queue manager     *#",
      "#*                                                                 *#",
      "#*******************************************************************#",
  };
  for (const char* text : kHeading) {
    if (rc == 0) rc = chain.add(xcsLINE_COMMENT, text);
  }
  if (rc == 0) rc = buildStanza(chain, "ExitPath", {{"ExitsDefaultPath", kExitsDefaultPath}});
  // Creating a queue manager without its authorisation service is allowed,
  // but never unnoticed.
  const bool noAuth = secure_getenv("VKSNOAUT") != nullptr;
  // Only the presence of VKSNOAUT counts, so an empty value also leaves out both stanzas. In a
  // program running set-user-ID, secure_getenv returns null, so the variable has no effect there.
  if (rc == 0 && !noAuth) {
    rc = buildStanza(chain, "Service",
                     {{"Name", "AuthorizationService"}, {"EntryPoints", "9"}});
    if (rc == 0) {
      rc = buildStanza(chain, "ServiceComponent",
                       {{"Service", "AuthorizationService"},
                        {"Name", "Halvoren.UNIX.auth.service"},
                        {"Module", module},
                        {"ComponentDataSize", "0"}});
    }
  }
  if (rc == 0) rc = chain.add(xcsLINE_COMMENT, kBlankComment);
  if (rc == 0) {
    StanzaLine* restricted = nullptr;
    rc = zutRestrictedModeBuildLineList(ctx, &restricted, nullptr);
    if (rc == 0) {
      chain.append(restricted);
    } else if (rc == lpiRC_CSPRC_AUTHORIZATION_MISSING) {
      rc = 0;
    }
  }
  if (rc == 0) rc = chain.add(xcsLINE_COMMENT, kBlankComment);
  if (rc == 0) {
    chain.append(logLines);  // freed with the chain from here on
    logLines = nullptr;
    rc = writeNewIniFile(fileName, chain.first());
    if (rc != 0) {
      record(rc, fn33::zutCreateQMIniFile, 1);
      rc = VKRC_UNEXPECTED_ERROR;
    } else if (noAuth) {
      // Shown only after the file has been written, so the message never speaks of a queue manager
      // whose configuration was not created.
      xcsDisplayMessageForSubpool(subpool, zrcF_NO_AUTHORIZATION_SERVICE,
                                  xcsMakeInserts(0, 0, qmName, fileName), xcsDEST_LOG_2);
    }
  }
  // Still set only if a step failed before the hand-over; afterwards it is null, because the chain
  // owns the lines and freeing them here as well would free them twice.
  zutwFreeStanzaLines(logLines);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The default queue manager
// ---------------------------------------------------------------------------

XCS_API u32 zutDefQMCallback(void* record, StanzaLine* first, StanzaLine* header,
                             StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutDefQMCallback);
  auto* rec = static_cast<DefQMRecord*>(record);
  rec->Result = 0;
  if (!is(header->Key, kDefaultQM)) {
    zutPDCROnZError(fn33::zutDefQMCallback, 0, nullptr);
    rec->Result = lrcE_UNEXPECTED_ERROR;
    XTR_RETURN(zutCB_KEEP);
  }
  // The answer is fixed by the action before the lines are read: a read stops at this stanza, a
  // define keeps it with its changes, and an undefine drops it, whether or not its Name line is
  // valid.
  u32 result = rec->Action == zutDEFQM_READ     ? zutCB_STOP
               : rec->Action == zutDEFQM_DEFINE ? zutCB_KEEP
                                                : zutCB_DROP;
  u32 names = 0;
  bool defined = false;
  for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind == xcsLINE_COMMENT) continue;
    // The length check protects the strcpy below, so Name needs zutDIRNAME_MAX + 1 bytes when the
    // action is a read. For a define, Name is input and this function does not write to it.
    if (l->Kind != xcsLINE_ATTRIBUTE || !is(l->Key, "Name") || l->Value == nullptr ||
        strlen(l->Value) > zutDIRNAME_MAX) {
      rec->Result = lpiRC_INVALID_DEFQM_STANZA;
      break;
    }
    if (rec->Action == zutDEFQM_READ) {
      strcpy(rec->Name, l->Value);
      ++names;
    } else if (rec->Action == zutDEFQM_DEFINE) {
      // The line goes and a new one follows the header; the walk ends
      // because the chain has changed under it.
      xcsDeleteIniAttribute("Name", first);
      if (xcsAddNewIniAttribute(first, "Name", rec->Name) == nullptr) {
        rec->Result = lrcE_STORAGE_NOT_AVAILABLE;
        XTR_RETURN(zutCB_STOP);
      }
      // Keeps the step after the loop from adding a second Name line.
      defined = true;
      break;
    } else {
      XTR_RETURN(zutCB_DROP);
    }
  }
  // A stanza that has no Name line yet gets one.
  if (rec->Action == zutDEFQM_DEFINE && !defined && rec->Result == 0 &&
      xcsAddNewIniAttribute(first, "Name", rec->Name) == nullptr) {
    rec->Result = lrcE_STORAGE_NOT_AVAILABLE;
    XTR_RETURN(zutCB_STOP);
  }
  // Both no Name and more than one are invalid. The name copied last is still in the buffer then,
  // so callers must test Result before they use it.
  if (rec->Action == zutDEFQM_READ && rec->Result == 0 && names != 1) {
    rec->Result = lpiRC_INVALID_DEFQM_STANZA;
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zutObtainDefaultQMName(char* name48, char* buffer) {
  XTR_FUNCTION(fn33::zutObtainDefaultQMName);
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn33::zutObtainDefaultQMName, 0));
  char name[zutDIRNAME_MAX + 1] = "";
  DefQMRecord rec{name, zutDEFQM_READ, 0};
  rc = xcsBrowseIniCallback(fileName, 0, &rec, kDefaultQM, zutDefQMCallback, 0);
  if (rc == xecU_W_KEY_NOT_FOUND) XTR_RETURN(lrcW_KEY_NOT_FOUND);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn33::zutObtainDefaultQMName, 1));
  if (rec.Result != 0) XTR_RETURN(rec.Result);
  char padded[zutDIRNAME_MAX];
  // The padded form fills all zutDIRNAME_MAX bytes with trailing blanks and has no terminating
  // zero; name48 gets this form, buffer the terminated one. A name of full length fits exactly.
  memset(padded, ' ', sizeof padded);
  memcpy(padded, name, strlen(name));
  i32 genericPos = -1;
  // Checked before either output is written, so an invalid name leaves both untouched. The code
  // differs from that of a malformed stanza, which comes back as lpiRC_INVALID_DEFQM_STANZA from
  // the callback.
  if (zutCheckValidName(padded, 0, 0, &genericPos) != 0) XTR_RETURN(lrcE_INVALID_DEFQM_STANZA);
  if (name48 != nullptr) memcpy(name48, padded, sizeof padded);
  if (buffer != nullptr) strcpy(buffer, name);
  XTR_RETURN(0u);
}

namespace {
xcsRC rewriteDefaultQM(u32 action, const char* qmName, fn33::Row function) {
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) return mapDefaultQMCode(rc, fn33::zutDefineDefaultQM, 0, false);
  // The const_cast is sound because the callback writes to Name only for zutDEFQM_READ, and this
  // function is not called with that action.
  DefQMRecord rec{const_cast<char*>(qmName), action, 0};
  rc = xcsBrowseIniCallback(fileName, 1, &rec, kDefaultQM, zutDefQMCallback, 0);
  if (rc == 0) return rec.Result;
  // For a define, a missing stanza is the normal first-time case and one is appended below. For an
  // undefine it becomes lrcW_KEY_NOT_FOUND, so the caller learns that there was no default.
  if (rc != xecU_W_KEY_NOT_FOUND || action != zutDEFQM_DEFINE) {
    return mapDefaultQMCode(rc, fn33::zutDefineDefaultQM, 1, true);
  }
  zutLineChain chain;
  rc = buildStanza(chain, kDefaultQM, {{"Name", qmName}});
  if (rc != 0) return rc;
  rc = xcsAddStanza(fileName, chain.first(), 0);
  return rc == 0 ? 0 : mapDefaultQMCode(rc, function, 2, true);
}
}  // namespace

XCS_API xcsRC zutDefineDefaultQM(const char* qmName) {
  XTR_FUNCTION(fn33::zutDefineDefaultQM);
  XTR_RETURN(rewriteDefaultQM(zutDEFQM_DEFINE, qmName, fn33::zutDefineDefaultQM));
}

XCS_API xcsRC zutUnDefineDefaultQM(void) {
  XTR_FUNCTION(fn33::zutUnDefineDefaultQM);
  // The name is empty because an undefine does not look at it: it drops the DefaultQueueManager
  // stanza whatever queue manager that names.
  XTR_RETURN(rewriteDefaultQM(zutDEFQM_UNDEFINE, "", fn33::zutDefineDefaultQM));
}

// ---------------------------------------------------------------------------
// QueueManager stanzas
// ---------------------------------------------------------------------------

XCS_API u32 zutQMStanzaCallback(void* context, StanzaLine* first, StanzaLine* header,
                                StanzaLine* last) {
  XTR_FUNCTION(fn33::zutQMStanzaCallback);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  if (!is(header->Key, kQueueManager)) {
    zutPDCROnZError(fn33::zutQMStanzaCallback, 0, nullptr);
    ctx->Result = lrcE_UNEXPECTED_ERROR;
    XTR_RETURN(zutCB_KEEP);
  }
  // One callback serves reading and deleting, chosen by the mode set in zutInitIniContext. Any
  // other mode leaves the stanza as it is.
  if (ctx->Mode == zutINI_READ) XTR_RETURN(zutQMStanzaReadCB(ctx, first, header, last));
  if (ctx->Mode == zutINI_DELETE_QM) XTR_RETURN(zutQMStanzaDeleteCB(ctx, first, header, last));
  XTR_RETURN(zutCB_KEEP);
}

XCS_API u32 zutQMStanzaDeleteCB(void* context, StanzaLine* /*first*/, StanzaLine* header,
                                StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutQMStanzaDeleteCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  ctx->Result = lpiRC_KEY_NOT_FOUND;
  StanzaLine* l = header;
  while ((l = nextAttribute(ctx, l, lpiRC_INVALID_DEFQM_STANZA)) != nullptr) {
    // Other attributes are skipped without being judged, so a stanza that the reader would refuse
    // for an unknown attribute can still be deleted by name.
    if (!is(l->Key, "Name")) continue;
    if (l->Value == nullptr) {
      ctx->Result = lpiRC_INVALID_DEFQM_STANZA;
      break;
    }
    // The first Name line that has a value decides. Without a queue manager name in the context
    // nothing matches, so nothing is dropped.
    XTR_RETURN(ctx->QMName != nullptr && strcmp(l->Value, ctx->QMName) == 0 ? zutCB_DROP
                                                                             : zutCB_KEEP);
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API xcsRC zutDeleteQMStanza(HSUBPOOL subpool, const char* qmName) {
  XTR_FUNCTION(fn33::zutDeleteQMStanza);
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn33::zutDeleteQMStanza, 0));
  std::unique_ptr<IniCallbackContext> ctx(new IniCallbackContext);
  zutInitIniContext(ctx.get(), subpool, fileName, zutINI_DELETE_QM, 3, zutINI_VKS, qmName);
  rc = xcsBrowseIniCallback(fileName, 1, ctx.get(), kQueueManager, zutQMStanzaCallback, 0);
  // After a successful delete the result is 0x7061: no caller tests it.
  XTR_RETURN(rc == 0 || rc == xecU_W_KEY_NOT_FOUND ? ctx->Result
                                                  : unexpected(rc, fn33::zutDeleteQMStanza, 1));
}

XCS_API xcsRC zutCreateQMStanza(HSUBPOOL subpool, const char* qmName, const char* prefix,
                                const char* directory) {
  XTR_FUNCTION(fn33::zutCreateQMStanza);
  // Goes first so that an existing stanza of this name is replaced and not doubled; after the add
  // it would remove the new stanza instead. Its result is ignored, since having nothing to delete
  // is the usual case for a new queue manager.
  zutDeleteQMStanza(subpool, qmName);
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn33::zutCreateQMStanza, 0));
  zutLineChain chain;
  rc = buildStanza(chain, kQueueManager,
                   {{"Name", qmName}, {"Prefix", prefix}, {"Directory", directory}});
  if (rc != 0) XTR_RETURN(rc);
  rc = xcsAddStanza(fileName, chain.first(), 0);
  XTR_RETURN(rc == 0 ? 0 : unexpected(rc, fn33::zutCreateQMStanza, 1));
}

// ---------------------------------------------------------------------------
// ExitProperties
// ---------------------------------------------------------------------------

XCS_API u32 zutExitPropertiesCB(void* record, StanzaLine* /*first*/, StanzaLine* header,
                                StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutExitPropertiesCB);
  auto* rec = static_cast<ExitPropertiesRecord*>(record);
  rec->Result = 0;
  bool seen = false;
  for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind == xcsLINE_COMMENT) continue;
    if (l->Kind != xcsLINE_ATTRIBUTE) {
      rec->Result = lpiRC_INVALID_QM_STANZA;
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    if (!is(l->Key, "CLWLMode")) {
      zutLineMessage(rec->Subpool, rec->FileName, lrcW_INI_UNKNOWN_ATTRIBUTE, l, false);
      rec->Result = lpiRC_INVALID_QM_STANZA;
      XTR_RETURN(zutCB_STOP);
    }
    // A CLWLMode line without a value is passed over and does not count as seen, so a proper one
    // may still follow.
    if (l->Value == nullptr) continue;
    // Only one valued line is allowed, so FAST followed by SAFE is refused at SAFE, and the mode
    // stays at the 1 set by FAST.
    if (seen || (!is(l->Value, "FAST") && !is(l->Value, "SAFE"))) {
      zutLineMessage(rec->Subpool, rec->FileName, lrcW_INI_INVALID_VALUE, l, true);
      rec->Result = lpiRC_INVALID_QM_STANZA;
      XTR_RETURN(zutCB_STOP);
    }
    seen = true;
    rec->Mode = is(l->Value, "FAST") ? 1 : 0;
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API xcsRC zutObtainWLMExitMode(u32 callerWord, HSUBPOOL subpool, u32* mode) {
  XTR_FUNCTION(fn33::zutObtainWLMExitMode);
  char fileName[zutPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, fileName);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn33::zutObtainWLMExitMode, 0));
  // Mode starts at 0, the value that SAFE gives. A vks.ini without an ExitProperties stanza
  // therefore yields mode 0 and result 0, as the missing key is let through below.
  ExitPropertiesRecord rec{subpool, fileName, 0, callerWord, 0};
  rc = xcsBrowseIniCallback(fileName, 0, &rec, "ExitProperties", zutExitPropertiesCB, 0);
  if (rc != 0 && rc != xecU_W_KEY_NOT_FOUND) XTR_RETURN(unexpected(rc, fn33::zutObtainWLMExitMode, 1));
  *mode = rec.Mode;
  XTR_RETURN(rec.Result);
}

// ---------------------------------------------------------------------------
// qmstatus.ini
// ---------------------------------------------------------------------------

namespace {
// The position in this table is the status code, so the order is fixed: a text inserted in the
// middle would change the code of every text after it.
constexpr const char* kCurrentStatusText[] = {"Running", "Ended", "EndedImmediately",
                                              "EndedPreemptive", "EndedUnexpectedly"};
// Must equal the number of texts above, because it bounds both the lookup by code and the search
// by text.
constexpr u32 kCurrentStatusCodes = 5;

// CmdSvrStatus knows codes 0, 1 and 4 only.
const char* statusText(bool cmdSvr, u32 code) {
  // Code 2 gives "EndedImmediately" for CurrentStatus but null for CmdSvrStatus, code 4 gives
  // "EndedUnexpectedly" for both, and 5 or more gives null.
  if (code >= kCurrentStatusCodes || (cmdSvr && (code == 2 || code == 3))) return nullptr;
  return kCurrentStatusText[code];
}
bool statusCode(bool cmdSvr, const char* text, u32* code) {
  for (u32 c = 0; c < kCurrentStatusCodes; ++c) {
    // Searching through statusText keeps both directions under one rule: "EndedPreemptive" is not
    // found for CmdSvrStatus although the table has it. If nothing matches, the code is left
    // unset.
    const char* t = statusText(cmdSvr, c);
    if (t != nullptr && strcmp(t, text) == 0) {
      *code = c;
      return true;
    }
  }
  return false;
}
}  // namespace

XCS_API u32 zutQMStatusCallback(void* record, StanzaLine* first, StanzaLine* header,
                                StanzaLine* /*last*/) {
  XTR_FUNCTION(fn33::zutQMStatusCallback);
  auto* rec = static_cast<QMStatusRecord*>(record);
  u32 result = zutCB_STOP;
  rec->Result = 0;
  // A delete drops the stanza before its header or lines are looked at, so a damaged one can be
  // removed too.
  if (rec->Action == zutQMSTATUS_DELETE) XTR_RETURN(zutCB_DROP);
  const bool selCmdSvr = rec->Selector != 0;
  const char* selectedKey = selCmdSvr ? "CmdSvrStatus" : "CurrentStatus";
  const char* newValue = nullptr;
  if (rec->Action == zutQMSTATUS_UPDATE) {
    newValue = statusText(selCmdSvr, selCmdSvr ? rec->CmdSvrStatus : rec->CurrentStatus);
    // A code without a text sets the error before the loop, and the tests of Result there and
    // after it then keep the stanza from being changed.
    if (newValue == nullptr) rec->Result = lpiRC_INI_INVALID_VALUE;
  }
  if (!is(header->Key, kQMStatus)) {
    rec->Result = lrcE_UNEXPECTED_ERROR;
    XTR_RETURN(result);
  }
  // A header with nothing under it is not filled in: it is dropped and reported as a missing key.
  if (rec->Action == zutQMSTATUS_UPDATE && header->Next == nullptr) {
    rec->Result = xecU_W_KEY_NOT_FOUND;
    XTR_RETURN(zutCB_DROP);
  }
  bool done = false;
  for (StanzaLine* l = header->Next; l != nullptr;) {
    StanzaLine* next = l->Next;  // the line may be replaced below
    if (l->Kind == xcsLINE_COMMENT) {
      l = next;
      continue;
    }
    if (l->Kind != xcsLINE_ATTRIBUTE) {
      rec->Result = lpiRC_INI_UNKNOWN_STANZA;
      break;
    }
    const bool cmdSvr = is(l->Key, "CmdSvrStatus");
    // An unknown key or a missing value is noted and the loop goes on, so a read still collects
    // the statuses that follow. A line that is no attribute at all ends the loop.
    if ((!cmdSvr && !is(l->Key, "CurrentStatus")) || l->Value == nullptr) {
      rec->Result = lpiRC_INI_UNKNOWN_STANZA;
      l = next;
      continue;
    }
    if (rec->Action == zutQMSTATUS_READ) {
      // A read takes both statuses in one pass whatever the selector says. An unknown text leaves
      // that field as the caller set it, so Result has to be tested.
      if (!statusCode(cmdSvr, l->Value, cmdSvr ? &rec->CmdSvrStatus : &rec->CurrentStatus)) {
        rec->Result = lpiRC_INI_INVALID_VALUE;
      }
    } else if (rec->Action == zutQMSTATUS_UPDATE) {
      if (rec->Result == 0) {
        // Only the selected key is replaced, and only once; the line of the other status stays.
        // With selector 0 and code 1, CurrentStatus=Running becomes CurrentStatus=Ended while
        // CmdSvrStatus is left alone.
        if (cmdSvr == selCmdSvr && !done) {
          xcsDeleteIniAttribute(selectedKey, first);
          if (xcsAddNewIniAttribute(first, selectedKey, newValue) == nullptr) {
            rec->Result = lrcE_STORAGE_NOT_AVAILABLE;
            XTR_RETURN(zutCB_STOP);
          }
          done = true;
        }
        result = zutCB_KEEP;
      }
    } else {
      rec->Result = lpiRC_QMSTATUS_INVALID_ACTION;
      zutDoPDCROnCSError(rec->Action, fn33::zutQMStatusCallback, 0, nullptr);
    }
    l = next;
  }
  // Covers a stanza that lacks the selected key, for instance one holding only CurrentStatus when
  // CmdSvrStatus is updated, or one with nothing but comments.
  if (rec->Action == zutQMSTATUS_UPDATE && !done && rec->Result == 0) {
    if (xcsAddNewIniAttribute(first, selectedKey, newValue) == nullptr) {
      rec->Result = lrcE_STORAGE_NOT_AVAILABLE;
      XTR_RETURN(zutCB_STOP);
    }
    result = zutCB_KEEP;
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// The execution controller's options: -n names the queue manager, else the
// default queue manager of vks.ini.
// ---------------------------------------------------------------------------

XCS_API xcsRC zutGetECParms(int argc, char* argv[], u32 length, char* qmName,
                            char* defaultQMName, char* prefix) {
  XTR_FUNCTION(fn33::zutGetECParms);
  qmName[0] = defaultQMName[0] = prefix[0] = '\0';
  u32 errors = 0;
  optind = 0;  // a full reset of the parser's state
  // Keeps getopt from printing its own messages; a bad option shows only in the return code.
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "n:")) != -1;) {
    // The comparison leaves room for the terminating zero: a length of 49 accepts names of up to
    // 48 characters. If -n is repeated, the last name stands.
    if (c == 'n' && optarg != nullptr && strlen(optarg) < length) {
      strcpy(qmName, optarg);
    } else {
      ++errors;
    }
  }
  if (errors != 0) XTR_RETURN(zrcX_INVALID_PARMS);
  char path[zutPATH_LEN];
  xcsRC rc = zutPreReadMachineIniFile(1, qmName, path, nullptr, nullptr, defaultQMName);
  // The pre-read copies without a limit, so the prefix goes through path, and only snprintf, which
  // knows the length, writes to the caller's buffer.
  if (rc == 0 && length > 0) snprintf(prefix, length, "%s", path);
  // A name given with -n takes precedence over the default, which is used only if it fits the
  // caller's buffer.
  if (qmName[0] == '\0' && defaultQMName[0] != '\0' && strlen(defaultQMName) < length) {
    strcpy(qmName, defaultQMName);
  }
  // Having no name replaces any earlier code, so a failed pre-read without -n also ends as
  // zrcX_QMNAME_INDET. With -n, the code of the pre-read is returned and qmName is still set.
  if (qmName[0] == '\0') rc = zrcX_QMNAME_INDET;
  XTR_RETURN(rc);
}
