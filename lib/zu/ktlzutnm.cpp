// Names, return-code maps and first-failure records shared by the kernel's
// verb layers, the queue manager's processes and the control commands.
//
// A name is a 48-byte field of valid characters followed by blanks, never
// terminated inside the field.  A control command ends with an 8-bit exit
// code: message numbers 0x7001-0x70FE of the lpiRC family travel as their
// low byte, a short table gives the other codes a command may end with, and
// everything else is 71 (unexpected error).  The reverse map turns an exit
// code back into the message the command shows.
//
// This unit is also carried by the interface libraries.
#include <cstdio>
#include <cstring>

#include "xcs.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

constexpr u16 kApComponent = 32;

constexpr u32 kExitUnexpected = 71;
constexpr u32 kMessageBuffer = 1024;

enum CharClass : u8 { kInvalid = 0, kValid = 1, kBlank = 2, kGeneric = 3 };

struct ClassTable {
  u8 Class[256];
};

constexpr ClassTable makeValidTable() {
  ClassTable t{};
  for (int c = 'A'; c <= 'Z'; ++c) t.Class[c] = kValid;
  for (int c = 'a'; c <= 'z'; ++c) t.Class[c] = kValid;
  for (int c = '0'; c <= '9'; ++c) t.Class[c] = kValid;
  constexpr char kMarks[] = "./_%";
  for (int i = 0; kMarks[i] != '\0'; ++i) t.Class[static_cast<u8>(kMarks[i])] = kValid;
  t.Class[static_cast<u8>(' ')] = kBlank;
  t.Class[static_cast<u8>('*')] = kGeneric;
  return t;
}

// ValidTable: one class per character code.
constexpr ClassTable kValidTable = makeValidTable();

u8 classOf(char c) { return kValidTable.Class[static_cast<u8>(c)]; }

// The rule both checkers share: valid characters, then at most one blank or
// "*" followed by blanks only.  The generic position is stored only when
// generic names are allowed and the name is valid.
bool nameIsValid(const char* name, bool blankAllowed, bool genericAllowed, i32* genericPos) {
  u32 n = 0;
  while (n < zutNAME_LEN && classOf(name[n]) == kValid) ++n;
  i32 pos = -1;
  bool valid = true;
  if (n < zutNAME_LEN) {
    const u8 c = classOf(name[n]);
    for (u32 i = n + 1; valid && i < zutNAME_LEN; ++i) valid = name[i] == ' ';
    if (c == kInvalid) {
      valid = false;
    } else if (c == kGeneric) {
      valid = valid && genericAllowed;
      pos = static_cast<i32>(n);
    } else {
      valid = valid && (n > 0 || blankAllowed);
    }
  }
  if (valid && genericAllowed && genericPos != nullptr) *genericPos = pos;
  return valid;
}

struct CodeRow {
  xcsRC Code;
  u32 Value;
};

// Codes a command may end with that are not lpiRC message numbers.
// lrcE_USERID_TRUNCATED stands for 519, which no exit status can carry
// (it would arrive as 7, "being removed"); it ends as an unexpected error
// and its own message is still shown by the rule for 71.
constexpr CodeRow kTo8bit[] = {
    {VKRC_NOT_AUTHORIZED, 119},
    {VKRC_Q_SPACE_NOT_AVAILABLE, 70},
    {VKRC_Q_MGR_NAME_ERROR, 72},
    {VKRC_Q_MGR_NOT_AVAILABLE, 40},
    {VKRC_STORAGE_NOT_AVAILABLE, 69},
    {VKRC_UNKNOWN_OBJECT_NAME, 133},
    {VKRC_Q_MGR_STOPPING, 49},
    {VKRC_UNEXPECTED_ERROR, 71},
    {lrcW_S_INDOUBTS_REMAIN, 32},
    {lrcE_S_Q_MGR_STOPPED, 24},
    {lrcE_S_RM_NOT_KNOWN, 34},
    {lrcE_S_RM_BAD_STATE, 35},
    {lrcE_CSPRC_INVALID_ARGUMENTS, 36},
    {lrcE_S_TRAN_NOT_KNOWN, 85},
    {lrcE_QMCREATE_BUT_NOT_DEF, 105},
    {lrcE_S_TEMPORARY_OBJECT, 135},
    {lrcE_CSPRC_DONT_GIVE_OBJECT_NAME, 145},
    {lrcE_CSPRC_OBJECT_NAME_MISSING, 146},
    {lrcE_CSPRC_OBJECT_TYPE_MISSING, 147},
    {lrcE_CSPRC_INVALID_OBJECT_TYPE, 148},
    {lrcE_CSPRC_ENTITY_NAME_MISSING, 149},
    {lrcE_CSPRC_AUTHORIZATION_MISSING, 150},
    {lrcE_CSPRC_INVALID_AUTHORIZATION, 151},
    {lrcE_USERID_TRUNCATED, kExitUnexpected},
    {lrcE_NOT_AUTHORIZED, 119},
    {lrcE_OBJECT_IN_USE, 136},
    {lrcE_Q_SPACE_NOT_AVAILABLE, 70},
    {lrcE_Q_MGR_NAME_ERROR, 72},
    {lrcE_Q_MGR_NOT_AVAILABLE, 40},
    {lrcE_STORAGE_NOT_AVAILABLE, 69},
    {lrcE_UNKNOWN_OBJECT_NAME, 133},
    {lrcE_Q_MGR_STOPPING, 49},
    {lrcE_UNEXPECTED_ERROR, 71},
    {lrcE_QMDELETE_BUT_NOT_DEF, 112},
    {lrcE_INVALID_QM_STANZA, 114},
};

// 0x7000 + exit code -> the message the command shows.
constexpr CodeRow kFrom8bit[] = {
    {0x7003, zrc_CSPRC_Q_MGR_BEING_CREATED},
    {0x7005, zrc_CSPRC_Q_MGR_RUNNING},
    {0x7007, zrc_CSPRC_Q_MGR_BEING_REMOVED},
    {0x7008, zrc_CSPRC_Q_MGR_ALREADY_EXISTS},
    {0x7010, zrc_CSPRC_Q_MGR_DOES_NOT_EXIST},
    {0x7018, lrcE_S_Q_MGR_STOPPED},
    {0x7020, lrcW_S_INDOUBTS_REMAIN},
    {0x7022, lrcE_S_RM_NOT_KNOWN},
    {0x7023, lrcE_S_RM_BAD_STATE},
    {0x7028, zrc_CSPRC_Q_MGR_NOT_AVAILABLE},
    {0x7030, lpiRC_QUIESCE_STARTED_OK},
    {0x7031, zrc_CSPRC_Q_MGR_STOPPING},
    {0x7045, zrc_CSPRC_STORAGE_NOT_AVAILABLE},
    {0x7046, zrc_CSPRC_Q_SPACE_NOT_AVAILABLE},
    {0x7047, zrc_CSPRC_UNEXPECTED_ERROR},
    {0x7048, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {0x7049, zrc_CSPRC_Q_MGR_CREATED},
    {0x7050, zrc_CSPRC_Q_MGR_DELETED},
    {0x7051, zrc_CSPRC_Q_MGR_STARTED},
    {0x7052, zrc_CSPRC_Q_MGR_ENDED},
    {0x7055, lrcE_S_TRAN_NOT_KNOWN},
    {0x7069, lrcE_QMCREATE_BUT_NOT_DEF},
    {0x7070, lrcE_QMDELETE_BUT_NOT_DEF},
    {0x7072, lrcE_INVALID_QM_STANZA},
    {0x709B, zrc_CSPRC_UNKNOWN_GROUPID_ERROR},
    {0x709C, zrc_CSPRC_GROUPID_UNIXONLY},
    {0x709D, zrc_CSPRC_VKM_GROUPID_ERROR},
    {0x7207, lrcE_USERID_TRUNCATED},
};

template <size_t N>
const CodeRow* find(const CodeRow (&rows)[N], xcsRC code) {
  for (const CodeRow& r : rows) {
    if (r.Code == code) return &r;
  }
  return nullptr;
}

}  // namespace

XCS_API xcsRC zapCheckValidName(const char* name, u32 flags, i32* genericPos) {
  XTR_FUNCTION(fn32::zapCheckValidName);
  XTR_PARMS("Name(%.48s) AllBlankAllowed(%lu) GenericAllowed(%lu) TempQmgr(%lu)", name,
            static_cast<unsigned long>(flags & zapNAME_BLANK_OK),
            static_cast<unsigned long>((flags & zapNAME_GENERIC_OK) >> 1),
            static_cast<unsigned long>((flags & zapNAME_TEMP_QMGR) >> 2));
  if ((flags & zapNAME_TEMP_QMGR) != 0) XTR_RETURN(xcsOK);
  const bool ok = nameIsValid(name, (flags & zapNAME_BLANK_OK) != 0,
                              (flags & zapNAME_GENERIC_OK) != 0, genericPos);
  XTR_RETURN(ok ? xcsOK : zapW_OBJECT_NAME_ERROR);
}

XCS_API xcsRC zutCheckValidName(const char* name, u32 allBlankAllowed, u32 genericAllowed,
                                i32* genericPos) {
  XTR_FUNCTION(fn33::zutCheckValidName);
  const bool ok = nameIsValid(name, allBlankAllowed != 0, genericAllowed != 0, genericPos);
  XTR_RETURN(ok ? xcsOK : zrcW_OBJECT_NAME_ERROR);
}

XCS_API u32 zutCheckQMName(const char* name, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn33::zutCheckQMName);
  i32 pos = -1;
  if (zutCheckValidName(name, 1, 0, &pos) != 0) {
    *compCode = 2;
    *reason = VKRC_Q_MGR_NAME_ERROR;
  } else {
    *compCode = 0;
    *reason = 0;
  }
  XTR_RETURN(*compCode);
}

XCS_API u32 zutIsItBlank(const char* name) {
  XTR_FUNCTION(fn33::zutIsItBlank);
  for (u32 i = 0; i < zutNAME_LEN && name[i] != '\0'; ++i) {
    if (name[i] != ' ') XTR_RETURN(0u);
  }
  XTR_RETURN(1u);
}

XCS_API void zutCvtVKName2Str(const char* name, char* string, u32 length) {
  XTR_FUNCTION(fn33::zutCvtVKName2Str);
  memcpy(string, name, length);
  string[length] = '\0';
  string[strcspn(string, " ")] = '\0';
}

XCS_API void zutCvtVKNameFromStr(const char* string, char* name, u32 length) {
  XTR_FUNCTION(fn33::zutCvtVKNameFromStr);
  strncpy(name, string, length);
  zutBlankPad(name, length);
}

XCS_API void zutCvtVKUser2Str(const char* user, char* string, u32 length) {
  XTR_FUNCTION(fn33::zutCvtVKUser2Str);
  memcpy(string, user, length);
  string[length] = '\0';
  for (u32 i = length; i > 1 && (string[i - 1] == ' ' || string[i - 1] == '\0'); --i) {
    string[i - 1] = '\0';
  }
}

XCS_API void zutBlankPad(char* buffer, u32 length) {
  XTR_FUNCTION(fn33::zutBlankPad);
  const void* nul = memchr(buffer, '\0', length);
  if (nul == nullptr) return;
  const u32 from = static_cast<u32>(static_cast<const char*>(nul) - buffer);
  memset(buffer + from, ' ', length - from);
}

XCS_API void zutMapRCTo8bit(xcsRC* code) {
  XTR_FUNCTION(fn33::zutMapRCTo8bit);
  const xcsRC c = *code;
  if (c >= 0x7001 && c <= 0x70FE) {
    *code = c - 0x7000;
  } else if (c != 0) {
    const CodeRow* r = find(kTo8bit, c);
    *code = r != nullptr ? r->Value : kExitUnexpected;
  }
}

XCS_API void zutMapRCFrom8bit(xcsRC* code) {
  XTR_FUNCTION(fn33::zutMapRCFrom8bit);
  if (*code == 0) return;
  const xcsRC number = 0x7000 + *code;
  const CodeRow* r = find(kFrom8bit, number);
  *code = r != nullptr ? r->Value : number + 0x20000000;
}

XCS_API xcsRC zutDisplayCSPError(HSUBPOOL subpool, u32 exitCode, xcsRC code, XMSA inserts) {
  XTR_FUNCTION(fn33::zutDisplayCSPError);
  XTR_PARMS("ExitCode(%u) Code(%#x)", exitCode, code);
  if (exitCode == 0) XTR_RETURN(xcsOK);
  xcsRC message = exitCode;
  // An unexpected error whose code is a message of its own shows that
  // message with the caller's inserts.
  if (exitCode == kExitUnexpected && code >= 0x5001 && (code & 0x00800000) == 0) {
    message = code;
  } else {
    zutMapRCFrom8bit(&message);
    inserts.Arith1 = code;
  }
  xcsRC rc = xcsDisplayMessageForSubpool(subpool, message, inserts, xcsDEST_STDERR);
  if (rc != 0 && rc != xecE_E_NO_DISP_MSG) {
    char text[kMessageBuffer];
    rc = xcsGetMessage(message, xcsMSG_PREFIX, inserts, text, sizeof text, nullptr, nullptr);
    if (rc == 0 && fprintf(stderr, "%s", text) < 0) rc = xecE_E_NO_DISP_MSG;
    if (rc != 0 && !zutAlreadyReported(rc)) {
      zutDoPDCROnCSError(rc, fn33::zutDisplayCSPError, 0, nullptr);
    }
  }
  XTR_RETURN(rc);
}

XCS_API u32 zutAlors(xcsRC code, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn33::zutAlors);
  XTR_PARMS("Code(%#x)", code);
  // A process that has to stop everything takes the queue manager down
  // with it: the status records that it ends after a failure.
  if (code == xecSTOP_ALL && labpSessionAnchor != nullptr) {
    u32 status = 0;
    i32 c1 = 0;
    i32 c2 = 0;
    zapInquireAndUpdateStatus(zslSTATUS_ANY, zslSTATUS_ENDING_PREEMPTIVE, 0, 0, &status, &c1,
                              &c2);
  }
  *compCode = 2;
  *reason = VKRC_UNEXPECTED_ERROR;
  XTR_RETURN(static_cast<u32>(VKRC_UNEXPECTED_ERROR));
}

XCS_API xcsRC zutPDCROnZError(u16 component, u16 function, u32 probe, DumpChain* chain) {
  XTR_FUNCTION(fn33::zutPDCROnZError);
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zutPDCROnOSError(int error, u16 component, u16 function, u32 probe,
                               const char* call, const char* object) {
  XTR_FUNCTION(fn33::zutPDCROnOSError);
  char reason[256];
  xcsStrerror(error, reason, sizeof reason);
  char comment[1024];
  snprintf(comment, sizeof comment, "%s: %s: %s:", reason, call != nullptr ? call : "",
           object != nullptr ? object : "");
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(0, 0, comment), nullptr, 0);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zutDoPDCROnCSError(xcsRC code, u16 component, u16 function, u32 probe,
                                 DumpChain* chain) {
  XTR_FUNCTION(fn33::zutDoPDCROnCSError);
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(code), chain, 0);
  XTR_RETURN(xcsOK);
}
