// The public structures as the checking layer sees them: the length each
// version owns, the check of the caller's memory for that length, the work
// copy widened to the newest version with the later versions' defaults,
// the copy back of exactly the caller's version, the connect and begin
// option checks, put-message record sizes, and the descriptor extension's
// merge on put and its making on get.
//
// The rules (vkapi.h has the layouts):
//   MD   version 1 324 bytes, else 364                       2026
//   GMO  1 72, 2 80, 3 100, any other 72                     2186
//   PMO  2 160, any other 128 (records present 0)            2173, 2154
//   OD   1 168, 2 208, else 344                              2044, 2154
//   CNO  "CNO ", version 1 or 2, options 0 or 1              2139, 2046
//   BO   "BO  ", version 1, options 0                        2134, 2046
//   MDE  "MDE ", version 2, length 72 (a later version is left in the data)
// A work copy is zero-filled before the caller's bytes go in, so no field
// of it is left undefined.
#include <cstring>

#include "zst.h"

namespace {

constexpr u16 kReadWrite = xcsACCESS_WRITE_ALT;  // read and write

bool usable(const void* p, u32 length, u16 access) {
  return p != nullptr && xcsCheckPointer(p, static_cast<i32>(length), access) == 0;
}

bool allZero(const VKBYTE* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The options a version-1 or version-2 caller's GMO is widened into.
const VKGMO kCurrentVersionGMO = VKGMO_DEFAULT;
const VKMDE kTemplateMDE = VKMDE_DEFAULT;

// The work copy: base (zeros when none) overlaid with the caller's bytes.
template <typename T>
void widenFrom(zstWork<T>* w, T* caller, u32 length, const T* base = nullptr) {
  if (base != nullptr) {
    w->Copy = *base;
  } else {
    memset(&w->Copy, 0, sizeof w->Copy);
  }
  memcpy(&w->Copy, caller, length);
  w->InUse = &w->Copy;
  w->Caller = caller;
  w->CallerLength = length;
  w->CallerVersion = caller->Version;
}

template <typename T>
void useCallers(zstWork<T>* w, T* caller, u32 length) {
  w->InUse = caller;
  w->Caller = caller;
  w->CallerLength = length;
  w->CallerVersion = caller->Version;
}

}  // namespace

u32 zstMDLength(i32 version) { return version == VKMD_VERSION_1 ? VKMD_LENGTH_1 : VKMD_LENGTH_2; }

u32 zstGMOLength(i32 version) {
  switch (version) {
    case VKGMO_VERSION_2:
      return VKGMO_LENGTH_2;
    case VKGMO_VERSION_3:
      return VKGMO_LENGTH_3;
    default:
      return VKGMO_LENGTH_1;
  }
}

u32 zstPMOLength(i32 version) {
  return version == VKPMO_VERSION_2 ? VKPMO_LENGTH_2 : VKPMO_LENGTH_1;
}

u32 zstODLength(i32 version) {
  switch (version) {
    case VKOD_VERSION_1:
      return VKOD_LENGTH_1;
    case VKOD_VERSION_2:
      return VKOD_LENGTH_2;
    default:
      return VKOD_LENGTH_3;
  }
}

VKLONG zstWidenMD(VKMD* caller, bool trusted, zstWork<VKMD>* w) {
  XTR_FUNCTION(fn32::zstWidenMD);
  if (caller == nullptr || (!trusted && !usable(caller, VKMD_LENGTH_1, kReadWrite))) {
    XTR_RETURN(VKRC_MD_ERROR);
  }
  if (caller->Version == VKMD_VERSION_1) {
    widenFrom(w, caller, VKMD_LENGTH_1);
    w->Copy.MsgSeqNumber = 1;
    w->Copy.Offset = 0;
    w->Copy.MsgFlags = VKMF_NONE;
    w->Copy.OriginalLength = VKOL_UNDEFINED;
    XTR_RETURN(0);
  }
  if (!trusted && !usable(caller, VKMD_LENGTH_2, kReadWrite)) XTR_RETURN(VKRC_MD_ERROR);
  useCallers(w, caller, VKMD_LENGTH_2);
  XTR_RETURN(0);
}

VKLONG zstWidenGMO(VKGMO* caller, bool trusted, zstWork<VKGMO>* w) {
  XTR_FUNCTION(fn32::zstWidenGMO);
  if (caller == nullptr || (!trusted && !usable(caller, VKGMO_LENGTH_1, kReadWrite))) {
    XTR_RETURN(VKRC_GMO_ERROR);
  }
  const i32 version = caller->Version;
  const u32 length = zstGMOLength(version);
  if (version > VKGMO_VERSION_1 && !trusted && !usable(caller, length, kReadWrite)) {
    XTR_RETURN(VKRC_GMO_ERROR);
  }
  if (length == VKGMO_LENGTH_3) {
    useCallers(w, caller, length);
    XTR_RETURN(0);
  }
  widenFrom(w, caller, length, &kCurrentVersionGMO);
  XTR_RETURN(0);
}

VKLONG zstWidenPMO(VKPMO* caller, bool trusted, zstWork<VKPMO>* w) {
  XTR_FUNCTION(fn32::zstWidenPMO);
  if (caller == nullptr || (!trusted && !usable(caller, VKPMO_LENGTH_1, kReadWrite))) {
    XTR_RETURN(VKRC_PMO_ERROR);
  }
  if (caller->Version == VKPMO_VERSION_2) {
    if (!trusted) {
      if (!usable(caller, VKPMO_LENGTH_2, kReadWrite)) XTR_RETURN(VKRC_PMO_ERROR);
      if (caller->RecsPresent < 0) XTR_RETURN(VKRC_RECS_PRESENT_ERROR);
    }
    useCallers(w, caller, VKPMO_LENGTH_2);
  } else {
    widenFrom(w, caller, VKPMO_LENGTH_1);  // records present and fields 0
  }
  if (w->InUse->RecsPresent < 0) XTR_RETURN(VKRC_PMO_ERROR);
  XTR_RETURN(0);
}

VKLONG zstWidenOD(VKOD* caller, bool trusted, zstWork<VKOD>* w) {
  XTR_FUNCTION(fn32::zstWidenOD);
  if (caller == nullptr || (!trusted && !usable(caller, VKOD_LENGTH_1, kReadWrite))) {
    XTR_RETURN(VKRC_OD_ERROR);
  }
  const i32 version = caller->Version;
  if (version != VKOD_VERSION_1 && !trusted) {
    if (!usable(caller, VKOD_LENGTH_2, kReadWrite)) XTR_RETURN(VKRC_OD_ERROR);
    if (caller->RecsPresent < 0) XTR_RETURN(VKRC_RECS_PRESENT_ERROR);
    // The whole of a later version: the binding writes the resolved names
    // at its end.
    if (version > VKOD_VERSION_2 && !usable(caller, VKOD_LENGTH_3, kReadWrite)) {
      XTR_RETURN(VKRC_OD_ERROR);
    }
  }
  if (version == VKOD_VERSION_1 || version == VKOD_VERSION_2) {
    widenFrom(w, caller, zstODLength(version));  // records present 0 for version 1
    memset(w->Copy.AlternateSecurityId, 0, sizeof w->Copy.AlternateSecurityId);
  } else {
    useCallers(w, caller, VKOD_LENGTH_3);
  }
  if (w->InUse->RecsPresent < 0) XTR_RETURN(VKRC_OD_ERROR);
  XTR_RETURN(0);
}

VKLONG zstCheckCNO(const VKCNO* cno) {
  XTR_FUNCTION(fn32::zstCheckCNO);
  // A version-1 caller owns 12 bytes, which need not lie where a version-2
  // structure could: its words are read byte-wise.
  struct {
    char StrucId[4];
    VKLONG Version;
    VKLONG Options;
  } head;
  static_assert(sizeof head == VKCNO_LENGTH_1);
  if (!usable(cno, VKCNO_LENGTH_1, xcsACCESS_READ)) XTR_RETURN(VKRC_CNO_ERROR);
  memcpy(&head, cno, sizeof head);
  if (memcmp(head.StrucId, VKCNO_STRUC_ID, 4) != 0 ||
      (head.Version != VKCNO_VERSION_1 && head.Version != VKCNO_VERSION_2)) {
    XTR_RETURN(VKRC_CNO_ERROR);
  }
  if (static_cast<u32>(head.Options) > VKCNO_FASTPATH_BINDING) XTR_RETURN(VKRC_OPTIONS_ERROR);
  XTR_RETURN(0);
}

VKLONG zstCheckBO(VKBO* bo) {
  XTR_FUNCTION(fn32::zstCheckBO);
  if (bo == nullptr) XTR_RETURN(0);
  if (!usable(bo, VKBO_LENGTH_1, kReadWrite) || memcmp(bo->StrucId, VKBO_STRUC_ID, 4) != 0 ||
      bo->Version != VKBO_VERSION_1) {
    XTR_RETURN(VKRC_BO_ERROR);
  }
  if (bo->Options != VKBO_NONE) XTR_RETURN(VKRC_OPTIONS_ERROR);
  XTR_RETURN(0);
}

u32 zstPutMsgRecLength(VKLONG fields) {
  u32 n = 0;
  if (fields & VKPMRF_MSG_ID) n += VKPMR_MSG_ID_LENGTH;
  if (fields & VKPMRF_CORREL_ID) n += VKPMR_CORREL_ID_LENGTH;
  if (fields & VKPMRF_GROUP_ID) n += VKPMR_GROUP_ID_LENGTH;
  if (fields & VKPMRF_FEEDBACK) n += VKPMR_FEEDBACK_LENGTH;
  if (fields & VKPMRF_ACCOUNTING_TOKEN) n += VKPMR_ACCOUNTING_TOKEN_LENGTH;
  return n;
}

std::uint64_t zstRecordsLength(VKLONG count, u32 recordLength) {
  return count > 0 ? static_cast<std::uint64_t>(count) * recordLength : 0;
}

zstMDE zstMDEDecision(const VKMD* md, const void* buffer, VKLONG bufferLength, VKLONG qmgrCCSID,
                      bool putOne, bool trusted, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstMDEDecision);
  *reason = 0;
  // Put writes why it does not merge; put-one writes nothing.
#define ZST_NOT_MERGING(...)                    \
  do {                                          \
    if (!putOne) XTR_PARMS_DETAIL(__VA_ARGS__); \
  } while (0)
  // A negative length is no extension: the buffer check refuses it (2005)
  // before anything of the data is read.
  if (bufferLength < 0) XTR_RETURN(zstMDE::Leave);
  if (bufferLength < static_cast<VKLONG>(sizeof(VKMDE))) {
    ZST_NOT_MERGING(
        "Not merging MDE because BufferLength too small. BufferLength:%d sizeof(VKMDE):%d",
        static_cast<int>(bufferLength), static_cast<int>(sizeof(VKMDE)));
    *reason = VKRC_BUFFER_ERROR;
    XTR_RETURN(zstMDE::Refuse);
  }
  const bool ccsidMatches = md->CodedCharSetId == VKCCSI_Q_MGR || md->CodedCharSetId == qmgrCCSID ||
                            (!putOne && md->CodedCharSetId == VKCCSI_INHERIT);
  if (md->Encoding != VKENC_NATIVE || !ccsidMatches) {
    ZST_NOT_MERGING(
        "Not merging MDE because CCSID & Encoding do not match MD. Encoding:%d VKENC_NATIVE:%d "
        "CodedCharSetId:%d VKCCSI_Q_MGR:%d pPCD->QueueMgrCCSID:%d VKCCSI_INHERIT:%d",
        static_cast<int>(md->Encoding), VKENC_NATIVE, static_cast<int>(md->CodedCharSetId),
        VKCCSI_Q_MGR, static_cast<int>(qmgrCCSID), VKCCSI_INHERIT);
    XTR_RETURN(zstMDE::Leave);
  }
  // The extension is read only once the data is known to hold one.
  if (!trusted && !usable(buffer, sizeof(VKMDE), xcsACCESS_READ)) {
    *reason = VKRC_BUFFER_ERROR;
    XTR_RETURN(zstMDE::Refuse);
  }
  VKMDE mde;
  memcpy(&mde, buffer, sizeof mde);
  if (mde.Version > VKMDE_VERSION_2) {
    ZST_NOT_MERGING("Not merging MDE because version not recognised (too big). pMDE->Version:%d",
                    static_cast<int>(mde.Version));
    XTR_RETURN(zstMDE::Leave);
  }
  *reason = VKRC_MDE_ERROR;
  if (mde.Version < VKMDE_VERSION_2) {
    ZST_NOT_MERGING("Not merging MDE because version not recognised (too small). pMDE->Version:%d",
                    static_cast<int>(mde.Version));
    XTR_RETURN(zstMDE::Refuse);
  }
  if (memcmp(mde.StrucId, VKMDE_STRUC_ID, 4) != 0) {
    ZST_NOT_MERGING("Not merging MDE because of bad StrucId pMDE->StrucId:\"%.4s\"", mde.StrucId);
    XTR_RETURN(zstMDE::Refuse);
  }
  if (mde.StrucLength != VKMDE_LENGTH_2) {
    ZST_NOT_MERGING(
        "Not merging MDE because of unexpected StrucLength pMDE->StrucLength:%d VKMDE_LENGTH_2:%d",
        static_cast<int>(mde.StrucLength), VKMDE_LENGTH_2);
    XTR_RETURN(zstMDE::Refuse);
  }
  *reason = 0;
  if (!putOne && mde.CodedCharSetId == VKCCSI_UNDEFINED) {
    ZST_NOT_MERGING(
        "Not merging MDE because the MDE CodedCharSetId is VKCCSI_UNDEFINED. "
        "pMDE->CodedCharSetId:%d",
        static_cast<int>(mde.CodedCharSetId));
    XTR_RETURN(zstMDE::Leave);
  }
  if (!allZero(md->GroupId, sizeof md->GroupId)) {
    ZST_NOT_MERGING("Not merging MDE because MD GroupId not VKGI_NONE. pMDInUse->GroupId:\"%.24s\"",
                    reinterpret_cast<const char*>(md->GroupId));
    XTR_RETURN(zstMDE::Leave);
  }
  if (md->MsgFlags != VKMF_NONE) {
    ZST_NOT_MERGING("Not merging MDE because MD MsgFlags not VKMF_NONE. pMDInUse->MsgFlags:%d",
                    static_cast<int>(md->MsgFlags));
    XTR_RETURN(zstMDE::Leave);
  }
  if (md->MsgSeqNumber != 1) {
    ZST_NOT_MERGING("Not merging MDE because MD MsgSeqNumber not ONE. pMDInUse->MsgSeqNumber:%d",
                    static_cast<int>(md->MsgSeqNumber));
    XTR_RETURN(zstMDE::Leave);
  }
  if (md->Offset != 0) {
    ZST_NOT_MERGING("Not merging MDE because MD Offset not ZERO. pMDInUse->Offset:%d",
                    static_cast<int>(md->Offset));
    XTR_RETURN(zstMDE::Leave);
  }
#undef ZST_NOT_MERGING
  XTR_RETURN(zstMDE::Merge);
}

void zstMergeMDE(zstWork<VKMD>* w, const VKMDE* mde) {
  XTR_FUNCTION(fn32::zstMergeMDE);
  if (!w->copied()) {
    // The caller's own version-2 descriptor: from now on a 324-byte one.
    memset(&w->Copy, 0, sizeof w->Copy);
    memcpy(&w->Copy, w->InUse, VKMD_LENGTH_1);
    w->InUse = &w->Copy;
    w->CallerLength = VKMD_LENGTH_1;
  }
  VKMD& d = w->Copy;
  memcpy(d.Format, mde->Format, sizeof d.Format);
  d.Encoding = mde->Encoding;
  d.CodedCharSetId = mde->CodedCharSetId;
  memcpy(d.GroupId, mde->GroupId, sizeof d.GroupId);
  d.MsgSeqNumber = mde->MsgSeqNumber;
  d.Offset = mde->Offset;
  d.MsgFlags = mde->MsgFlags;
  d.OriginalLength = mde->OriginalLength;
}

void zstMDEFromMD(VKMD* md, VKLONG qmgrCCSID, VKMDE* mde) {
  XTR_FUNCTION(fn32::zstMDEFromMD);
  *mde = kTemplateMDE;
  memcpy(mde->Format, md->Format, sizeof mde->Format);
  mde->Encoding = md->Encoding;
  mde->CodedCharSetId = md->CodedCharSetId;
  memcpy(md->Format, VKFMT_MD_EXTENSION, sizeof md->Format);
  md->CodedCharSetId = qmgrCCSID;
  md->Encoding = VKENC_NATIVE;
  memcpy(mde->GroupId, md->GroupId, sizeof mde->GroupId);
  mde->MsgSeqNumber = md->MsgSeqNumber;
  mde->Offset = md->Offset;
  mde->MsgFlags = md->MsgFlags;
  mde->OriginalLength = md->OriginalLength;
}
