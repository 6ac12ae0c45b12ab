// Log configuration: the readers of the LogDefaults (vks.ini) and Log
// (qm.ini) stanzas, the creation command's log options, the log stanza
// values they leave in the session set, the override of a configuration
// by those values, and the Log and LogDefaults stanzas of a new ini file.
//
// Three sources make a log's shape, later ones winning: the built-in
// defaults (alnDEFAULT_HCFG), LogDefaults, then Log or the creation
// options stored in its place.  The readers run inside the ini walks of the
// kernel utilities (ktlzutin.cpp).  Bad values never stop a walk: each is
// reported by message and left out.  Layouts and flag indexes: aln.h.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "aln.h"
#include "krc.h"
#include "xcs.h"
#include "zsl.h"
#include "zutlines.h"
#include "zutrc.h"

#ifndef VKM_DATA_ROOT
#define VKM_DATA_ROOT "/var/vkm"
#endif

namespace {

bool isStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

bool is(const char* text, const char* expected) {
  return text != nullptr && strcmp(text, expected) == 0;
}

xcsRC mapStorageCode(xcsRC rc, fn02::Row function, u32 probe) {
  return zutMapStorageCode(rc, function, probe);
}

// A directory name becomes one component of a path: never empty, never
// "." or "..", never holding a "/".
bool isOneComponent(const char* name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

// The queue manager's directory name from the session anchor, which is
// shared memory: taken to its field's size and only as one component.
bool sessionDirectory(char (&out)[sizeof(LSAB::DirectoryName)]) {
  out[0] = '\0';
  if (labpSessionAnchor == nullptr) return false;
  const char* field = labpSessionAnchor->DirectoryName;
  const size_t n = strnlen(field, sizeof out - 1);
  memcpy(out, field, n);
  out[n] = '\0';
  return isOneComponent(out);
}

// path + "/" when it has none + directory + "/" (directory null: nothing
// more) into a buffer of alnPATH_LEN, only when the whole of it fits in
// limit characters; otherwise the buffer is left as it was.
bool composePath(char* into, const char* path, const char* directory, size_t limit) {
  const size_t n = strlen(path);
  const bool slash = n == 0 || path[n - 1] != '/';
  char out[alnPATH_LEN];
  int length = directory != nullptr
                   ? snprintf(out, sizeof out, "%s%s%s/", path, slash ? "/" : "", directory)
                   : snprintf(out, sizeof out, "%s%s", path, slash ? "/" : "");
  if (length < 0 || static_cast<size_t>(length) > limit ||
      static_cast<size_t>(length) >= sizeof out) {
    return false;
  }
  memcpy(into, out, static_cast<size_t>(length) + 1);
  return true;
}

// The values block of the session, or null while there is none.
LogStanzaValuesBlock* valuesBlock() {
  return zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues);
}

// The values block, made in the session set on first use.  Codes are the
// common services' own; xecSTOP when there is no session to keep it in.
xcsRC obtainValuesBlock(LogStanzaValuesBlock** out) {
  *out = nullptr;
  if (labpSessionAnchor == nullptr) return xecSTOP;
  if (!xcsIsNullHSHMEMB(labpSessionAnchor->LogStanzaValues)) {
    *out = valuesBlock();
    return *out != nullptr ? 0 : xecSTOP;
  }
  HSHMEMB handle = NULL_HSHMEMB;
  xcsRC rc = xcsAllocateMemBlock(labpSessionAnchor->SessionSet, sizeof(LogStanzaValuesBlock), 0,
                                 &handle, nullptr);
  void* p = nullptr;
  if (rc == 0 && xcsHSHMEMBtoPTRFn(&handle, &p) != 0) rc = xecSTOP;
  if (rc != 0) {
    if (!xcsIsNullHSHMEMB(handle)) xcsFreeMemBlock(labpSessionAnchor->SessionSet, handle);
    return rc;
  }
  auto* block = static_cast<LogStanzaValuesBlock*>(p);
  memset(block, 0, sizeof *block);
  block->Defaults = alnDEFAULT_HCFG;
  block->Log = alnDEFAULT_HCFG;
  labpSessionAnchor->LogStanzaValues = handle;
  *out = block;
  return 0;
}

// ---------------------------------------------------------------------------
// The keys of both stanzas
// ---------------------------------------------------------------------------

enum class ValueKind { Number, LogType, WriteIntegrity, Path };

struct KeyRule {
  const char* Key;
  ValueKind Kind;
  u16 Low, High;  // numbers
  u32 Flag;
  u16 HCFG::*Field;  // null for the path
};

constexpr KeyRule kNumberAndWordKeys[] = {
    {"LogPrimaryFiles", ValueKind::Number, 2, 62, alnFLAG_PRIMARY, &HCFG::PrimaryFiles},
    {"LogSecondaryFiles", ValueKind::Number, 1, 61, alnFLAG_SECONDARY, &HCFG::SecondaryFiles},
    {"LogFilePages", ValueKind::Number, 64, 16384, alnFLAG_FILE_PAGES, &HCFG::FilePages},
    {"LogType", ValueKind::LogType, 0, 0, alnFLAG_LOG_TYPE, &HCFG::LogType},
    {"LogBufferPages", ValueKind::Number, 4, 512, alnFLAG_BUFFER_PAGES, &HCFG::BufferPages},
    {"LogWriteIntegrity", ValueKind::WriteIntegrity, 0, 0, alnFLAG_WRITE_INTEGRITY,
     &HCFG::WriteIntegrity},
};

// The reader's bounds, also applied to what is taken back from the values
// block: it is shared memory, and these numbers size files and buffers.
bool inBounds(u32 flag, u16 value) {
  for (const KeyRule& r : kNumberAndWordKeys) {
    if (r.Flag == flag && r.Kind == ValueKind::Number) return value >= r.Low && value <= r.High;
  }
  return true;
}

// A whole decimal number as "%hu%c" reads one (leading blanks, an optional
// "+", digits and nothing after them), except that a value %hu would wrap
// (a "-" sign, more than 65535) is refused rather than taken modulo 65536.
bool readNumber(const char* text, u16 low, u16 high, u16* out) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  u32 value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<u32>(*p - '0');
    if (value > 0xFFFF) return false;
  }
  if (*p != '\0' || value < low || value > high) return false;
  *out = static_cast<u16>(value);
  return true;
}

bool readWord(const KeyRule& rule, const char* text, u16* out) {
  if (rule.Kind == ValueKind::LogType) {  // case matters
    if (!is(text, "CIRCULAR") && !is(text, "LINEAR")) return false;
    *out = is(text, "LINEAR") ? alnLOGTYPE_LINEAR : alnLOGTYPE_CIRCULAR;
    return true;
  }
  static constexpr struct {
    const char* Word;
    u16 Value;
  } kIntegrity[] = {{"DoubleWrite", alnWRITE_DOUBLE},
                    {"SingleWrite", alnWRITE_SINGLE},
                    {"TripleWrite", alnWRITE_TRIPLE}};
  for (const auto& w : kIntegrity) {
    if (xcsCompareKeyStrings(text, w.Word) == 0) {
      *out = w.Value;
      return true;
    }
  }
  return false;
}

// One half of the values block as a reader or the override sees it.
struct Half {
  const char* Stanza;
  u32 Kind;          // zutINI_VKS or zutINI_QM
  const char* PathKey;
  size_t PathMax;
  fn02::Row Function;
  u32* Present;
  HCFG* Values;
  char* Path;
};

Half halfOf(LogStanzaValuesBlock* v, u32 which) {
  if (which == alnLOG_DEFAULTS) {
    return {"LogDefaults", zutINI_VKS, "LogDefaultPath", alnLOG_DEFAULT_PATH_MAX,
            fn02::alnLogDefaultsStanzaReadCB, v->DefaultsPresent, &v->Defaults, v->LogDefaultPath};
  }
  return {"Log", zutINI_QM, "LogPath", alnLOG_PATH_MAX, fn02::alnLogStanzaReadCB, v->LogPresent,
          &v->Log, v->LogPath};
}


// One attribute line into the half: a good value sets its field and flag;
// the answer is the message the line deserves, 0 for none.
xcsRC readLine(const Half& h, const StanzaLine* line) {
  const char* value = line->Value;
  if (is(line->Key, h.PathKey)) {
    const size_t n = value != nullptr ? strnlen(value, h.PathMax + 1) : 0;
    if (n == 0 || n > h.PathMax) return lrcW_INI_INVALID_VALUE;
    memcpy(h.Path, value, n);
    h.Path[n] = '\0';
    h.Present[alnFLAG_PATH] = 1;
    return 0;
  }
  for (const KeyRule& r : kNumberAndWordKeys) {
    const bool named = r.Kind == ValueKind::WriteIntegrity
                           ? line->Key != nullptr && xcsCompareKeyStrings(line->Key, r.Key) == 0
                           : is(line->Key, r.Key);
    if (!named) continue;
    u16 v = 0;
    const bool good = value != nullptr && (r.Kind == ValueKind::Number
                                               ? readNumber(value, r.Low, r.High, &v)
                                               : readWord(r, value, &v));
    if (!good) return lrcW_INI_INVALID_VALUE;
    h.Values->*r.Field = v;
    h.Present[r.Flag] = 1;
    return 0;
  }
  return lrcW_INI_UNKNOWN_ATTRIBUTE;
}

u32 readStanza(void* context, StanzaLine* header, u32 which) {
  auto* ctx = static_cast<IniCallbackContext*>(context);
  // Without a session (a command that only checks the file) the values are
  // read and checked into a scratch block and kept nowhere.
  LogStanzaValuesBlock scratch{};
  const Half expected = halfOf(&scratch, which);
  u32 action = zutCB_STOP;
  if (ctx->Mode != zutINI_READ || ctx->Kind != expected.Kind ||
      !is(header != nullptr ? header->Key : nullptr, expected.Stanza)) {
    zutRecordWrongCall(ctx, header, expected.Function, 1);
    ctx->Result = lpiRC_CSPRC_UNEXPECTED_ERROR;
    xtr_data(expected.Function, &action, sizeof action);
    return action;
  }
  LogStanzaValuesBlock* block = &scratch;
  if (labpSessionAnchor != nullptr) {
    xcsRC rc = obtainValuesBlock(&block);
    if (rc != 0) {
      if (!isStop(rc)) {
        xcsPDCR(expected.Function, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
                0);
      }
      ctx->Result = lpiRC_CSPRC_STORAGE_NOT_AVAILABLE;
      xtr_data(expected.Function, &action, sizeof action);
      return action;
    }
  }
  const Half h = halfOf(block, which);
  // Every read replaces the half's flags; values without a flag are dead.
  memset(h.Present, 0, sizeof(u32) * alnFLAGS);
  for (const StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE) continue;
    const xcsRC message = readLine(h, l);
    if (message != 0) zutLineMessage(ctx, message, l, message == lrcW_INI_INVALID_VALUE);
  }
  ctx->Result = 0;
  action = zutCB_KEEP;
  xtr_data(expected.Function, &action, sizeof action);
  return action;
}

// ---------------------------------------------------------------------------
// Building stanzas
// ---------------------------------------------------------------------------

// A log stanza's chain of lines, with the forms of the log's values.
class LineList : public zutLineChain {
 public:
  xcsRC addNumber(const char* key, u16 value) {
    char text[8];
    snprintf(text, sizeof text, "%hu", value);
    return add(xcsLINE_ATTRIBUTE, key, text);
  }
  // LogType as the readers take it back; another type has its record, and
  // is written as its number so that the next read reports it instead of
  // taking it for a circular log.
  xcsRC addLogType(u16 type, fn02::Row function, u32 probe) {
    switch (type) {
      case alnLOGTYPE_CIRCULAR:
        return add(xcsLINE_ATTRIBUTE, "LogType", "CIRCULAR");
      case alnLOGTYPE_LINEAR:
        return add(xcsLINE_ATTRIBUTE, "LogType", "LINEAR");
      case alnLOGTYPE_ARCHIVED:
        return add(xcsLINE_ATTRIBUTE, "LogType", "ARCHIVED");
      default:
        xcsPDCR(function, probe, xecF_E_UNEXPECTED_SWITCH, xcsMakeInserts(type), nullptr,
                0);
        return addNumber("LogType", type);
    }
  }
};

bool wrongBuildCall(IniCallbackContext* ctx, u32 kind, fn02::Row function, u32 probe) {
  if (ctx->Mode == zutINI_BUILD && ctx->Kind == kind) return false;
  zutRecordWrongCall(ctx, nullptr, function, probe);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

XCS_API u32 alnLogDefaultsStanzaReadCB(void* ctx, StanzaLine* /*first*/, StanzaLine* header,
                                       StanzaLine* /*last*/) {
  XTR_FUNCTION(fn02::alnLogDefaultsStanzaReadCB);
  XTR_RETURN(readStanza(ctx, header, alnLOG_DEFAULTS));
}

XCS_API u32 alnLogStanzaReadCB(void* ctx, StanzaLine* /*first*/, StanzaLine* header,
                               StanzaLine* /*last*/) {
  XTR_FUNCTION(fn02::alnLogStanzaReadCB);
  XTR_RETURN(readStanza(ctx, header, alnLOG));
}

// ---------------------------------------------------------------------------
// Creation options
// ---------------------------------------------------------------------------

// The path given at creation names the log's parent: the stored Log path
// adds the queue manager's directory.  A path whose Log path would not
// read back from qm.ini (empty, or longer than a LogPath may be) is refused
// before anything is stored: cutting it would put the log elsewhere.
XCS_API xcsRC alnVoilaCommandLine(const HCFG* values, const char* path, const u32* flags) {
  XTR_FUNCTION(fn02::alnVoilaCommandLine);
  bool any = false;
  for (u32 i = 0; i < alnFLAGS; ++i) any = any || flags[i] == 1;
  if (!any) XTR_RETURN(0u);
  char logPath[alnPATH_LEN] = "";
  if (flags[alnFLAG_PATH] == 1) {
    char directory[sizeof(LSAB::DirectoryName)];
    if (!sessionDirectory(directory)) {
      xcsPDCR(fn02::alnVoilaCommandLine, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(),
              nullptr, 0);
      XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
    if (path == nullptr || path[0] == '\0' ||
        !composePath(logPath, path, directory, alnLOG_PATH_MAX)) {
      XTR_RETURN(lrcE_S_LOG_LOCATION_INVALID);
    }
  }
  if (labpSessionAnchor == nullptr) {  // no session to keep them in
    xcsPDCR(fn02::alnVoilaCommandLine, 2, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(),
            nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  LogStanzaValuesBlock* block = nullptr;
  xcsRC rc = obtainValuesBlock(&block);
  if (rc != 0) XTR_RETURN(mapStorageCode(rc, fn02::alnVoilaCommandLine, 3));
  block->Log = *values;
  memcpy(block->LogPresent, flags, sizeof block->LogPresent);
  if (flags[alnFLAG_PATH] == 1) memcpy(block->LogPath, logPath, sizeof logPath);
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Applying the stored values
// ---------------------------------------------------------------------------

XCS_API xcsRC OverrideWithIniParms(char* path, HCFG* config, u32 which) {
  XTR_FUNCTION(fn02::OverrideWithIniParms);
  LogStanzaValuesBlock* block = valuesBlock();
  if (block == nullptr) XTR_RETURN(0u);
  const Half h = halfOf(block, which == alnLOG_DEFAULTS ? alnLOG_DEFAULTS : alnLOG);
  for (const KeyRule& r : kNumberAndWordKeys) {
    const u16 v = h.Values->*r.Field;
    if (h.Present[r.Flag] == 1 && inBounds(r.Flag, v)) config->*r.Field = v;
  }
  if (h.Present[alnFLAG_PATH] == 1) {
    char stored[alnPATH_LEN];
    const size_t n = strnlen(h.Path, alnPATH_LEN - 1);
    memcpy(stored, h.Path, n);
    stored[n] = '\0';
    char directory[sizeof(LSAB::DirectoryName)];
    if (n > 0) {
      if (which == alnLOG_DEFAULTS) {
        if (sessionDirectory(directory)) composePath(path, stored, directory, alnPATH_LEN - 1);
      } else {
        composePath(path, stored, nullptr, alnPATH_LEN - 1);
      }
    }
  }
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// Defaults, then LogDefaults, then Log (or the creation options): six
// attributes whatever their source.  Write integrity is not written.
XCS_API xcsRC alnLogBuildLineList(IniCallbackContext* ctx, StanzaLine** first) {
  XTR_FUNCTION(fn02::alnLogBuildLineList);
  *first = nullptr;
  if (wrongBuildCall(ctx, zutINI_QM, fn02::alnLogBuildLineList, 1)) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  // Without a session (the utilities' own tests) the queue manager's name
  // stands for its directory, under the same rule.
  char directory[sizeof(LSAB::DirectoryName)];
  if (!sessionDirectory(directory)) {
    const char* name = ctx->QMName != nullptr ? ctx->QMName : "";
    const size_t n = strnlen(name, sizeof directory - 1);
    memcpy(directory, name, n);
    directory[n] = '\0';
    if (!isOneComponent(directory)) {
      zutRecordWrongCall(ctx, nullptr, fn02::alnLogBuildLineList, 2);
      XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
  }
  HCFG config = alnDEFAULT_HCFG;
  char path[alnPATH_LEN];
  snprintf(path, sizeof path, "%s/log/%s/", VKM_DATA_ROOT, directory);
  OverrideWithIniParms(path, &config, alnLOG_DEFAULTS);
  OverrideWithIniParms(path, &config, alnLOG);

  LineList lines;
  xcsRC rc = lines.add(xcsLINE_STANZA, "Log");
  if (rc == 0) rc = lines.addNumber("LogPrimaryFiles", config.PrimaryFiles);
  if (rc == 0) rc = lines.addNumber("LogSecondaryFiles", config.SecondaryFiles);
  if (rc == 0) rc = lines.addNumber("LogFilePages", config.FilePages);
  if (rc == 0) rc = lines.addLogType(config.LogType, fn02::alnLogBuildLineList, 3);
  if (rc == 0) rc = lines.addNumber("LogBufferPages", config.BufferPages);
  if (rc == 0) rc = lines.add(xcsLINE_ATTRIBUTE, "LogPath", path);
  if (rc == 0) *first = lines.release();
  XTR_RETURN(rc);
}

// The stored LogDefaults values, one attribute per present flag in flag
// order; nothing at all while no values block exists.
XCS_API xcsRC alnLogDefaultsBuildLineList(IniCallbackContext* ctx, StanzaLine** first) {
  XTR_FUNCTION(fn02::alnLogDefaultsBuildLineList);
  *first = nullptr;
  if (wrongBuildCall(ctx, zutINI_VKS, fn02::alnLogDefaultsBuildLineList, 1)) {
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const LogStanzaValuesBlock* block = valuesBlock();
  if (block == nullptr) XTR_RETURN(0u);
  const HCFG& v = block->Defaults;
  char path[alnPATH_LEN];
  const size_t n = strnlen(block->LogDefaultPath, alnPATH_LEN - 1);
  memcpy(path, block->LogDefaultPath, n);
  path[n] = '\0';

  LineList lines;
  xcsRC rc = lines.add(xcsLINE_STANZA, "LogDefaults");
  for (u32 flag = 0; flag < alnFLAGS && rc == 0; ++flag) {
    if (block->DefaultsPresent[flag] != 1) continue;
    switch (flag) {
      case alnFLAG_PRIMARY:
        rc = lines.addNumber("LogPrimaryFiles", v.PrimaryFiles);
        break;
      case alnFLAG_SECONDARY:
        rc = lines.addNumber("LogSecondaryFiles", v.SecondaryFiles);
        break;
      case alnFLAG_THIRD:
        break;
      case alnFLAG_FILE_PAGES:
        rc = lines.addNumber("LogFilePages", v.FilePages);
        break;
      case alnFLAG_LOG_TYPE:
        rc = lines.addLogType(v.LogType, fn02::alnLogDefaultsBuildLineList, 2);
        break;
      case alnFLAG_BUFFER_PAGES:
        rc = lines.addNumber("LogBufferPages", v.BufferPages);
        break;
      case alnFLAG_PATH:
        rc = lines.add(xcsLINE_ATTRIBUTE, "LogDefaultPath", path);
        break;
      default:  // write integrity has no line of its own here
        xcsPDCR(fn02::alnLogDefaultsBuildLineList, 3, xecF_E_UNEXPECTED_SWITCH,
                xcsMakeInserts(flag), nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
        break;
    }
  }
  if (rc == 0) *first = lines.release();
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Stanza lines
// ---------------------------------------------------------------------------

// The lines are the kernel utilities' own private lines (zutini.h): one
// record and one block each for key and value, with the same storage codes
// (krcE and lrcE share their values), so that either family's free takes
// them.
XCS_API xcsRC alnwAllocateStanzaLine(StanzaLine** line, u32 type, const char* key,
                                     const char* value) {
  XTR_FUNCTION(fn02::alnwAllocateStanzaLine);
  XTR_RETURN(zutAllocateStanzaLine(line, type, key, value));
}

XCS_API xcsRC alnwFreeStanzaLines(StanzaLine* first) {
  XTR_FUNCTION(fn02::alnwFreeStanzaLines);
  XTR_RETURN(zutwFreeStanzaLines(first));
}

namespace {
// The ini walks hand the two log stanzas here; a new qm.ini gets the Log
// stanza from alnLogBuildLineList.
constexpr zutStanzaRow kStanzas[] = {
    {zutINI_VKS, "LogDefaults", alnLogDefaultsStanzaReadCB, nullptr},
    {zutINI_QM, "Log", alnLogStanzaReadCB, alnLogBuildLineList},
};
const zutStanzaRegistration kRegistered{kStanzas};
}  // namespace
