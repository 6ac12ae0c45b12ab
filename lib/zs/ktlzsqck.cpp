// Verb entry layer: the checks of the caller's structures and option words.
//
// Each check sets its CompCode and Reason to 0 first, makes its tests in a
// fixed order and stops at the first that fails (where a later test's
// result replaces an earlier one, that is said at the test), and returns
// the Reason.  The structures are read at their full size, whatever their
// Version says; nothing is changed in them.  A pointer slot is only looked
// at for being zero: nothing is read through it.
#include <cstring>
#include <initializer_list>

#include "vkapi.h"
#include "xcs.h"
#include "zsq.h"

namespace {

constexpr u32 kFailed = 2;

// A name field is blank when the characters before its first NUL (all of
// it when it has none) are blanks.
bool blankField(const char* p, size_t n) {
  for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

u32 fail(u32* compCode, u32* reason, u32 code) {
  *compCode = kFailed;
  *reason = code;
  return code;
}

u32 bits(u32 word) { return static_cast<u32>(__builtin_popcount(word)); }

}  // namespace

XCS_API u32 zsqVerObjDescForOpen(const VKOD* od, u32* compCode, u32* reason, u32 queueOnly) {
  XTR_FUNCTION(fn32::zsqVerObjDescForOpen);
  *compCode = 0;
  *reason = 0;
  const u32 type = static_cast<u32>(od->ObjectType);
  const u32 records = static_cast<u32>(od->RecsPresent);
  if (memcmp(od->StrucId, "OD  ", 4) != 0 || od->Version < 1 || od->Version > 3)
    XTR_RETURN(fail(compCode, reason, zsqRC_OD_ERROR));
  const bool typeOk = queueOnly != 0 ? type == 1 : (type == 1 || type == 2 || type == 3 || type == 5);
  if (!typeOk) XTR_RETURN(fail(compCode, reason, zsqRC_OBJECT_TYPE_ERROR));
  if (records != 0 && type != 1) XTR_RETURN(fail(compCode, reason, zsqRC_RECS_PRESENT_ERROR));
  if (records != 0) {
    const bool pointer = od->ObjectRecPtr != nullptr;
    if (pointer ? od->ObjectRecOffset != 0 : od->ObjectRecOffset == 0)
      XTR_RETURN(fail(compCode, reason, zsqRC_OBJECT_RECORDS_ERROR));
    if (!blankField(od->ObjectName, 48)) XTR_RETURN(fail(compCode, reason, zsqRC_OBJECT_NAME_ERROR));
    if (!blankField(od->ObjectQMgrName, 48))
      XTR_RETURN(fail(compCode, reason, zsqRC_OBJECT_Q_MGR_NAME_ERROR));
    if (od->ResponseRecPtr != nullptr && od->ResponseRecOffset != 0)
      XTR_RETURN(fail(compCode, reason, zsqRC_RESPONSE_RECORDS_ERROR));
  }
  XTR_RETURN(0);
}

XCS_API u32 zsqVerOptForOpen(u32 options, const VKOD* od, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForOpen);
  *compCode = 0;
  *reason = 0;
  if ((options & 0xffff0000u) != 0) fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  // A list's open options outside output, inquire and context: 2045, even
  // over the 2046 just found.
  if (od->RecsPresent != 0 && (options & 0xffff006fu) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_OPTION_NOT_VALID_FOR_TYPE));
  if (*compCode != 0) XTR_RETURN(*reason);
  constexpr u32 kInput = VKOO_INPUT_AS_Q_DEF | VKOO_INPUT_SHARED | VKOO_INPUT_EXCLUSIVE;
  constexpr u32 kAccess = kInput | VKOO_BROWSE | VKOO_OUTPUT | VKOO_INQUIRE | VKOO_SET;
  const u32 input = options & kInput;
  if ((options & kAccess) == 0 || bits(input) > 1 ||
      ((options & VKOO_SAVE_ALL_CONTEXT) != 0 && input == 0))
    XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  for (const u32 context : {VKOO_PASS_IDENTITY_CONTEXT, VKOO_PASS_ALL_CONTEXT,
                            VKOO_SET_IDENTITY_CONTEXT, VKOO_SET_ALL_CONTEXT}) {
    if ((options & context) != 0 && (options & VKOO_OUTPUT) == 0)
      XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  }
  XTR_RETURN(0);
}

XCS_API u32 zsqXChkOptAndDescForOpen(u32 options, const VKOD* od, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqXChkOptAndDescForOpen);
  *compCode = 0;
  *reason = 0;
  if (od->ObjectType != 1 && (options & 0xfdfu) != 0)
    fail(compCode, reason, zsqRC_OPTION_NOT_VALID_FOR_TYPE);
  if (od->RecsPresent != 0 && (options & 0xffff00cfu) != 0)
    fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForClose(u32 options, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForClose);
  *compCode = 0;
  *reason = 0;
  if (options > 2) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  XTR_RETURN(0);
}

XCS_API u32 zsqVerMsgDescForPut(const VKMD* md, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVerMsgDescForPut);
  *compCode = 0;
  *reason = 0;
  const u32 report = static_cast<u32>(md->Report);
  const u32 flags = static_cast<u32>(md->MsgFlags);
  if (memcmp(md->StrucId, "MD  ", 4) != 0 || md->Version < 1 || md->Version > 2)
    XTR_RETURN(fail(compCode, reason, zsqRC_MD_ERROR));
  if (blankField(md->ReplyToQ, 48) && (md->MsgType == 1 || (report & 0x1200900u) != 0))
    XTR_RETURN(fail(compCode, reason, zsqRC_MISSING_REPLY_TO_Q));
  if ((report & 0x101c0000u) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_REPORT_OPTIONS_ERROR));
  struct Variant {
    u32 Variants, Base;
  };
  for (const Variant v : {Variant{0x700, 0x100}, Variant{0x3800, 0x800},
                          Variant{0xe00000, 0x200000}, Variant{0x7000000, 0x1000000}}) {
    if ((report & v.Variants) != 0 && (report & v.Base) == 0)
      XTR_RETURN(fail(compCode, reason, zsqRC_REPORT_OPTIONS_ERROR));
  }
  if (md->MsgType < 1 || md->MsgType > 999999999) XTR_RETURN(fail(compCode, reason, zsqRC_MSG_TYPE_ERROR));
  if (md->Expiry != -1 && md->Expiry <= 0) XTR_RETURN(fail(compCode, reason, zsqRC_EXPIRY_ERROR));
  if (md->Priority < -1) XTR_RETURN(fail(compCode, reason, zsqRC_PRIORITY_ERROR));
  if (static_cast<u32>(md->Persistence) > 2) XTR_RETURN(fail(compCode, reason, zsqRC_PERSISTENCE_ERROR));
  if (static_cast<u32>(md->Feedback) > 999999999u) XTR_RETURN(fail(compCode, reason, zsqRC_FEEDBACK_ERROR));
  if ((flags & 0xfe0u) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_MSG_FLAGS_ERROR));
  if (md->MsgType == 4) {
    const bool bad =
        (flags & VKMF_LAST_SEGMENT) != 0
            ? md->OriginalLength < 0
            : (flags & (VKMF_SEGMENTATION_ALLOWED | VKMF_SEGMENT)) != 0 && md->OriginalLength <= 0;
    if (bad) XTR_RETURN(fail(compCode, reason, zsqRC_ORIGINAL_LENGTH_ERROR));
  }
  if (static_cast<u32>(md->Offset) > 999999999u) XTR_RETURN(fail(compCode, reason, zsqRC_OFFSET_ERROR));
  if (md->MsgSeqNumber < 1 || md->MsgSeqNumber > 999999999)
    XTR_RETURN(fail(compCode, reason, zsqRC_MSG_SEQ_NUMBER_ERROR));
  XTR_RETURN(0);
}

XCS_API u32 zsqVerOptForGet(const VKGMO* gmo, u32 mdVersion, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForGet);
  *compCode = 0;
  *reason = 0;
  const u32 o = static_cast<u32>(gmo->Options);
  const u32 browse = o & (0x10 | 0x20 | 0x800);
  if (memcmp(gmo->StrucId, "GMO ", 4) != 0 || gmo->Version < 1 || gmo->Version > 3)
    XTR_RETURN(fail(compCode, reason, zsqRC_GMO_ERROR));
  if ((o & 0xfff80088u) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  if ((static_cast<u32>(gmo->MatchOptions) & 0xffffffe0u) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_MATCH_OPTIONS_ERROR));
  const bool bad = ((o & 0x2) != 0 && (o & (0x4 | 0x1000)) != 0) ||
                   ((o & 0x4) != 0 && (o & 0x1000) != 0) ||
                   ((o & 0x1000) != 0 && (o & 0x10000) != 0) || bits(browse) > 1 ||
                   ((o & 0x100) != 0 && browse != 0) || ((o & 0x1002) != 0 && browse != 0) ||
                   ((o & 0x200) != 0 && browse == 0) ||
                   ((o & 0x400) != 0 && (o & ~0x404u) != 0);
  if (bad) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  if (gmo->WaitInterval < -1) XTR_RETURN(fail(compCode, reason, zsqRC_WAIT_INTERVAL_ERROR));
  if ((o & 0x8000) != 0) {
    if (gmo->Version < 2) fail(compCode, reason, zsqRC_GMO_VERSION_FOR_LOGICAL_ORDER);
    if (mdVersion < 2) fail(compCode, reason, zsqRC_MD_VERSION_FOR_LOGICAL_ORDER);
  }
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForPutPut1(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                                u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForPutPut1);
  *compCode = 0;
  *reason = 0;
  const u32 o = static_cast<u32>(pmo->Options);
  const u32 fields = static_cast<u32>(pmo->PutMsgRecFields);
  if (memcmp(pmo->StrucId, "PMO ", 4) != 0 || pmo->Version < 1 || pmo->Version > 2) {
    fail(compCode, reason, zsqRC_PMO_ERROR);
  } else if ((o & 0xffff0019u) != 0 || bits(o & (0x4000 | 0x20 | 0x100 | 0x200 | 0x400 | 0x800)) > 1 ||
             (o & 0x6) == 0x6) {
    fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  } else if ((fields & 0xffffffe0u) != 0 || ((fields & 0x10) != 0 && (o & (0x400 | 0x800)) == 0)) {
    fail(compCode, reason, zsqRC_PMO_RECORD_FLAGS_ERROR);
  } else if (pmo->RecsPresent > 0) {
    if (pmo->ResponseRecPtr != nullptr && pmo->ResponseRecOffset != 0)
      fail(compCode, reason, zsqRC_RESPONSE_RECORDS_ERROR);
    const bool pointer = pmo->PutMsgRecPtr != nullptr, offset = pmo->PutMsgRecOffset != 0;
    if (pointer && offset) {
      fail(compCode, reason, zsqRC_PUT_MSG_RECORDS_ERROR);
    } else if (((pointer || offset) && fields == 0) || (fields != 0 && !pointer && !offset)) {
      fail(compCode, reason, zsqRC_PMO_RECORD_FLAGS_ERROR);
    }
  }
  // The context handle of the pass options is checked whatever was found.
  if ((o & (0x100 | 0x200)) != 0) {
    u32 cc = 0, rs = 0;
    zsqVerifyQueueObj(pcd, zsqObjectRecord(static_cast<u32>(pmo->Context)), &cc, &rs);
    if (cc != 0) fail(compCode, reason, zsqRC_CONTEXT_HANDLE_ERROR);
  }
  if (*compCode == 0 && (o & 0x8000) != 0 && mdVersion < 2)
    fail(compCode, reason, zsqRC_MD_VERSION_FOR_LOGICAL_ORDER);
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForPut(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                            u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForPut);
  zsqVerOptForPutPut1(pcd, pmo, mdVersion, compCode, reason);
  // Alternate-user authority is for put-one only.
  if (*compCode == 0 && (static_cast<u32>(pmo->Options) & 0x1000) != 0)
    fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForPut1(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                             u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForPut1);
  *compCode = 0;
  *reason = 0;
  if ((static_cast<u32>(pmo->Options) & 0x8000) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  XTR_RETURN(zsqVerOptForPutPut1(pcd, pmo, mdVersion, compCode, reason));
}
