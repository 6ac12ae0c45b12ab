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

#include "kpiint.h"
#include "vkapi.h"
#include "xcs.h"
#include "zsq.h"

namespace {

constexpr u32 kFailed = 2;

// The bits each check refuses, as the checks name them.  Where the public
// header names the bits, the mask is made of them (and checked against the
// figure); bits it does not name stay figures.
constexpr u32 kHighHalf = 0xffff0000u;
constexpr u32 kOpenInput = VKOO_INPUT_AS_Q_DEF | VKOO_INPUT_SHARED | VKOO_INPUT_EXCLUSIVE;
// A list is opened for output and the context options only.
constexpr u32 kListOpenRefused = kHighHalf | kOpenInput | VKOO_BROWSE | VKOO_INQUIRE | VKOO_SET;
static_assert(kListOpenRefused == 0xffff006fu);
// Objects other than queues: inquire, alternate-user authority and
// fail-if-quiescing only.
constexpr u32 kNonQueueOpenRefused = (VKOO_ALTERNATE_USER_AUTHORITY - 1) & ~u32{VKOO_INQUIRE};
static_assert(kNonQueueOpenRefused == 0xfdfu);
// A list against its objects: output, inquire, the context options and
// alternate-user authority.
constexpr u32 kListObjectRefused =
    kHighHalf | kOpenInput | VKOO_BROWSE | VKOO_SET | VKOO_SAVE_ALL_CONTEXT;
static_assert(kListObjectRefused == 0xffff00cfu);
// Report options (the public header names none; the kernel's names): those
// that need a reply-to queue (confirm on arrival, confirm on delivery,
// expiration, exception), and those no report has.
constexpr u32 kReportsNeedingReplyQueue =
    kqiRO_CONFIRM_ON_ARRIVAL | kqiRO_CONFIRM_ON_DELIVERY | kqiRO_EXPIRATION | kqiRO_EXCEPTION;
static_assert(kReportsNeedingReplyQueue == 0x1200900u);
constexpr u32 kReportsUnknown = kqiRO_INVALID;
// Message flags no message has.
constexpr u32 kMsgFlagsUnknown = kqiMF_INVALID;
// Get options outside the valid 0x7ff77 (the public header's and the two
// availability options), and match options outside the five the header
// names.
constexpr u32 kGetOptionsValid =
    VKGMO_WAIT | VKGMO_SYNCPOINT | VKGMO_NO_SYNCPOINT | VKGMO_BROWSE_FIRST | VKGMO_BROWSE_NEXT |
    VKGMO_ACCEPT_TRUNCATED_MSG | VKGMO_MSG_UNDER_CURSOR | VKGMO_LOCK | VKGMO_UNLOCK |
    VKGMO_BROWSE_MSG_UNDER_CURSOR | VKGMO_SYNCPOINT_IF_PERSISTENT | VKGMO_FAIL_IF_QUIESCING |
    VKGMO_CONVERT | VKGMO_LOGICAL_ORDER | VKGMO_COMPLETE_MSG | kqiGMO_ALL_MSGS_AVAILABLE |
    kqiGMO_ALL_SEGMENTS_AVAILABLE;
static_assert(kGetOptionsValid == 0x7ff77u);
constexpr u32 kGetOptionsUnknown = ~kGetOptionsValid;
constexpr u32 kGetBrowse = VKGMO_BROWSE_FIRST | VKGMO_BROWSE_NEXT | VKGMO_BROWSE_MSG_UNDER_CURSOR;
constexpr u32 kMatchOptionsUnknown =
    ~u32{VKMO_MATCH_MSG_ID | VKMO_MATCH_CORREL_ID | VKMO_MATCH_GROUP_ID |
         VKMO_MATCH_MSG_SEQ_NUMBER | VKMO_MATCH_OFFSET};
static_assert(kMatchOptionsUnknown == 0xffffffe0u);
// Put options outside the valid 0xffe6 (the public header's and the two
// new-identifier options); the context options, of which one at most; the
// record fields outside the five the header names.
constexpr u32 kPutOptionsValid =
    VKPMO_SYNCPOINT | VKPMO_NO_SYNCPOINT | VKPMO_DEFAULT_CONTEXT | kqiPMO_NEW_MSG_ID |
    kqiPMO_NEW_CORREL_ID | VKPMO_PASS_IDENTITY_CONTEXT | VKPMO_PASS_ALL_CONTEXT |
    VKPMO_SET_IDENTITY_CONTEXT | VKPMO_SET_ALL_CONTEXT | VKPMO_ALTERNATE_USER_AUTHORITY |
    VKPMO_FAIL_IF_QUIESCING | VKPMO_NO_CONTEXT | VKPMO_LOGICAL_ORDER;
static_assert(kPutOptionsValid == 0xffe6u);
constexpr u32 kPutOptionsUnknown = ~kPutOptionsValid;
constexpr u32 kPutContext = VKPMO_NO_CONTEXT | VKPMO_DEFAULT_CONTEXT | VKPMO_PASS_IDENTITY_CONTEXT |
                            VKPMO_PASS_ALL_CONTEXT | VKPMO_SET_IDENTITY_CONTEXT |
                            VKPMO_SET_ALL_CONTEXT;
constexpr u32 kPutRecordFieldsUnknown = ~u32{VKPMRF_MSG_ID | VKPMRF_CORREL_ID | VKPMRF_GROUP_ID |
                                             VKPMRF_FEEDBACK | VKPMRF_ACCOUNTING_TOKEN};
static_assert(kPutRecordFieldsUnknown == 0xffffffe0u);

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
  if ((options & kHighHalf) != 0) fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  // A list's open options outside output and context: 2045, even over the
  // 2046 just found.
  if (od->RecsPresent != 0 && (options & kListOpenRefused) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_OPTION_NOT_VALID_FOR_TYPE));
  if (*compCode != 0) XTR_RETURN(*reason);
  constexpr u32 kAccess = kOpenInput | VKOO_BROWSE | VKOO_OUTPUT | VKOO_INQUIRE | VKOO_SET;
  const u32 input = options & kOpenInput;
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
  if (od->ObjectType != 1 && (options & kNonQueueOpenRefused) != 0)
    fail(compCode, reason, zsqRC_OPTION_NOT_VALID_FOR_TYPE);
  if (od->RecsPresent != 0 && (options & kListObjectRefused) != 0)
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
  if (blankField(md->ReplyToQ, 48) &&
      (md->MsgType == 1 || (report & kReportsNeedingReplyQueue) != 0))
    XTR_RETURN(fail(compCode, reason, zsqRC_MISSING_REPLY_TO_Q));
  if ((report & kReportsUnknown) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_REPORT_OPTIONS_ERROR));
  struct Variant {
    u32 Variants, Base;
  };
  for (const Variant v : {Variant{kqiRO_ARRIVAL_ANY, kqiRO_CONFIRM_ON_ARRIVAL},
                          Variant{kqiRO_DELIVERY_ANY, kqiRO_CONFIRM_ON_DELIVERY},
                          Variant{kqiRO_EXPIRATION_ANY, kqiRO_EXPIRATION},
                          Variant{kqiRO_EXCEPTION_ANY, kqiRO_EXCEPTION}}) {
    if ((report & v.Variants) != 0 && (report & v.Base) == 0)
      XTR_RETURN(fail(compCode, reason, zsqRC_REPORT_OPTIONS_ERROR));
  }
  if (md->MsgType < 1 || md->MsgType > 999999999) XTR_RETURN(fail(compCode, reason, zsqRC_MSG_TYPE_ERROR));
  if (md->Expiry != -1 && md->Expiry <= 0) XTR_RETURN(fail(compCode, reason, zsqRC_EXPIRY_ERROR));
  if (md->Priority < -1) XTR_RETURN(fail(compCode, reason, zsqRC_PRIORITY_ERROR));
  if (static_cast<u32>(md->Persistence) > 2) XTR_RETURN(fail(compCode, reason, zsqRC_PERSISTENCE_ERROR));
  if (static_cast<u32>(md->Feedback) > 999999999u) XTR_RETURN(fail(compCode, reason, zsqRC_FEEDBACK_ERROR));
  if ((flags & kMsgFlagsUnknown) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_MSG_FLAGS_ERROR));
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
  const u32 browse = o & kGetBrowse;
  if (memcmp(gmo->StrucId, "GMO ", 4) != 0 || gmo->Version < 1 || gmo->Version > 3)
    XTR_RETURN(fail(compCode, reason, zsqRC_GMO_ERROR));
  if ((o & kGetOptionsUnknown) != 0) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  if ((static_cast<u32>(gmo->MatchOptions) & kMatchOptionsUnknown) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_MATCH_OPTIONS_ERROR));
  constexpr u32 kIfPersistent = VKGMO_SYNCPOINT_IF_PERSISTENT;
  const bool bad =
      ((o & VKGMO_SYNCPOINT) != 0 && (o & (VKGMO_NO_SYNCPOINT | kIfPersistent)) != 0) ||
      ((o & VKGMO_NO_SYNCPOINT) != 0 && (o & kIfPersistent) != 0) ||
      ((o & kIfPersistent) != 0 && (o & VKGMO_COMPLETE_MSG) != 0) || bits(browse) > 1 ||
      ((o & VKGMO_MSG_UNDER_CURSOR) != 0 && browse != 0) ||
      ((o & (VKGMO_SYNCPOINT | kIfPersistent)) != 0 && browse != 0) ||
      ((o & VKGMO_LOCK) != 0 && browse == 0) ||
      ((o & VKGMO_UNLOCK) != 0 && (o & ~u32{VKGMO_UNLOCK | VKGMO_NO_SYNCPOINT}) != 0);
  if (bad) XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  if (gmo->WaitInterval < -1) XTR_RETURN(fail(compCode, reason, zsqRC_WAIT_INTERVAL_ERROR));
  if ((o & VKGMO_LOGICAL_ORDER) != 0) {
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
  } else if ((o & kPutOptionsUnknown) != 0 || bits(o & kPutContext) > 1 ||
             (o & (VKPMO_SYNCPOINT | VKPMO_NO_SYNCPOINT)) ==
                 (VKPMO_SYNCPOINT | VKPMO_NO_SYNCPOINT)) {
    fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  } else if ((fields & kPutRecordFieldsUnknown) != 0 ||
             ((fields & VKPMRF_ACCOUNTING_TOKEN) != 0 &&
              (o & (VKPMO_SET_IDENTITY_CONTEXT | VKPMO_SET_ALL_CONTEXT)) == 0)) {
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
  if ((o & (VKPMO_PASS_IDENTITY_CONTEXT | VKPMO_PASS_ALL_CONTEXT)) != 0) {
    u32 cc = 0, rs = 0;
    zsqVerifyQueueObj(pcd, zsqObjectRecord(static_cast<u32>(pmo->Context)), &cc, &rs);
    if (cc != 0) fail(compCode, reason, zsqRC_CONTEXT_HANDLE_ERROR);
  }
  if (*compCode == 0 && (o & VKPMO_LOGICAL_ORDER) != 0 && mdVersion < 2)
    fail(compCode, reason, zsqRC_MD_VERSION_FOR_LOGICAL_ORDER);
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForPut(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                            u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForPut);
  zsqVerOptForPutPut1(pcd, pmo, mdVersion, compCode, reason);
  // Alternate-user authority is for put-one only.
  if (*compCode == 0 && (static_cast<u32>(pmo->Options) & VKPMO_ALTERNATE_USER_AUTHORITY) != 0)
    fail(compCode, reason, zsqRC_OPTIONS_ERROR);
  XTR_RETURN(*reason);
}

XCS_API u32 zsqVerOptForPut1(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                             u32* reason) {
  XTR_FUNCTION(fn32::zsqVerOptForPut1);
  *compCode = 0;
  *reason = 0;
  if ((static_cast<u32>(pmo->Options) & VKPMO_LOGICAL_ORDER) != 0)
    XTR_RETURN(fail(compCode, reason, zsqRC_OPTIONS_ERROR));
  XTR_RETURN(zsqVerOptForPutPut1(pcd, pmo, mdVersion, compCode, reason));
}
