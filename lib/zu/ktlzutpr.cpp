// Process anchor and process services of the kernel utilities: the
// process's anchor LPAB in the session set and its status mirrors, the
// process-wide thread lock, thread and application identities, the
// termination flag and the hooks every program calls.  The unit is carried
// by the interface libraries too (group zutproc).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "xcs.h"
#include "zsl.h"
#include "zut.h"
#include "zutfn.h"

using namespace zfn;

namespace {
constexpr char kProcessAnchorEye[4] = {'L', 'P', 'A', 'B'};
constexpr char kZlamEye[4] = {'Z', 'L', 'A', 'M'};

#if VKM_THREADED
void createLocalMutex() { zutLocalMutexRC = xcsCreateThreadMutexSem(&zutLocalThreadMutex, 0); }
#endif
}  // namespace

#if VKM_THREADED
XCS_DATA_DEF pthread_once_t zutLocalMutexOnce = PTHREAD_ONCE_INIT;
XCS_DATA_DEF xgtThreadMutex* zutLocalThreadMutex = nullptr;
XCS_DATA_DEF xcsRC zutLocalMutexRC = 0;
#endif

XCS_DATA_DEF LPAB* labpProcessAnchor = nullptr;
XCS_DATA_DEF volatile pthread_t zutLocalLockOwnerTid = 0;
XCS_DATA_DEF volatile u32 ended = 0;

ZLAMStatusMirrors* zutStatusMirrors() {
  return labpProcessAnchor != nullptr ? &labpProcessAnchor->Zlam.Mirrors : nullptr;
}

XCS_API xcsRC zutGetTid(u32* tid) {
  XTR_FUNCTION(fn33::zutGetTid);
#if VKM_THREADED
  XIHT* t = xihThreadBlock();
  *tid = t != nullptr ? t->xihTid : 0;
#else
  *tid = 0;
#endif
  XTR_RETURN(xcsOK);
}

XCS_API u32 zutQueryThreadId(void) {
  XTR_FUNCTION(fn33::zutQueryThreadId);
#if VKM_THREADED
  XIHT* t = xihThreadBlock();
  XTR_RETURN(t != nullptr ? t->xihTid : 1u);
#else
  XTR_RETURN(1u);
#endif
}

// ---------------------------------------------------------------------------
// Process anchor
// ---------------------------------------------------------------------------

XCS_API xcsRC zutCreateProcessAnchor(HSUBPOOL subpool, HSHMEMS* setHandle) {
  XTR_FUNCTION(fn33::zutCreateProcessAnchor);
  labpProcessAnchor = nullptr;
  if (labpSessionAnchor == nullptr) {
    zutPDCROnZError(fn33::zutCreateProcessAnchor, 1, nullptr);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const HSHMEMS set = labpSessionAnchor->SessionSet;
  *setHandle = set;
  HSHMEMB block = NULL_HSHMEMB;
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(LPAB), xcsSHM_CLEAR, &block, nullptr);
  if (rc != 0) {
    if (rc != xecSTOP && rc != xecSTOP_ALL) {
      xcsPDCR(fn33::zutCreateProcessAnchor, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
              0);
    }
    XTR_RETURN(rc);
  }
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &p) != 0 || p == nullptr) XTR_RETURN(xecSTOP);
  labpProcessAnchor = static_cast<LPAB*>(p);
  zutInitProcessAnchor(subpool);
  labpProcessAnchor->BlockHandle = block;
  XTR_RETURN(0u);
}

XCS_API xcsRC zutInitProcessAnchor(HSUBPOOL /*subpool*/) {
  XTR_FUNCTION(fn33::zutInitProcessAnchor);
  LPAB* a = labpProcessAnchor;
  if (a == nullptr) XTR_RETURN(0u);
  memcpy(a->EyeCatcher, kProcessAnchorEye, 4);
  a->Version = 1;
  a->ZlamOffset = offsetof(LPAB, Zlam);
  memset(a->TranMgr, 0, sizeof a->TranMgr);
  a->ExpiryCheck = secure_getenv("VKEXPIRYCHECK") != nullptr ? 1 : 0;
  ZLAM& z = a->Zlam;
  memcpy(z.EyeCatcher, kZlamEye, 4);
  z.Zero1 = 0;
  z.Cell = NULL_HQC;
  z.Zero2 = z.Zero3 = 0;
  memset(z.Zero16, 0, sizeof z.Zero16);
  z.One = 1;
  z.Max = 32767;
  z.Mirrors.Counter1 = z.Mirrors.Counter2 = 0;
  z.Mirrors.UpdateFlag = 0;
  z.Zero4 = z.Zero5 = 0;
  XTR_RETURN(0u);
}

XCS_API xcsRC zutDestroyProcessAnchor(HSHMEMS setHandle) {
  XTR_FUNCTION(fn33::zutDestroyProcessAnchor);
  LPAB* a = labpProcessAnchor;
  if (a == nullptr) XTR_RETURN(0u);
  const HSHMEMB block = a->BlockHandle;
  labpProcessAnchor = nullptr;
  xcsFreeMemBlock(setHandle, block);
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// The put reply into the caller's descriptor and put options
// ---------------------------------------------------------------------------

XCS_API xcsRC zapUpdateApplMsgDesc(void* md, void* pmo, const void* reply) {
  XTR_FUNCTION(fn33::zapUpdateApplMsgDesc);
  // Offsets in the message descriptor and the put-message options.
  constexpr u32 kMsgId = 48, kMsgIdLen = 24;
  constexpr u32 kUserIdentifier = 196, kContextLen = 168;  // through OriginalLength
  constexpr u32 kResolvedQName = 32, kResolvedQMgrName = 80, kNameLen = 48;
  const auto* r = static_cast<const u8*>(reply);
  auto* d = static_cast<u8*>(md);
  auto* o = static_cast<u8*>(pmo);
  memcpy(d + kMsgId, r + zutPUT_REPLY_MD + kMsgId, kMsgIdLen);
  memcpy(d + kUserIdentifier, r + zutPUT_REPLY_MD + kUserIdentifier, kContextLen);
  memcpy(o + kResolvedQName, r + zutPUT_REPLY_PMO + kResolvedQName, kNameLen);
  memcpy(o + kResolvedQMgrName, r + zutPUT_REPLY_PMO + kResolvedQMgrName, kNameLen);
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Local thread lock
// ---------------------------------------------------------------------------

XCS_API xcsRC zutLockLocalThreads(u32* locked) {
  XTR_FUNCTION(fn33::zutLockLocalThreads);
  *locked = 0;
#if VKM_THREADED
  pthread_once(&zutLocalMutexOnce, createLocalMutex);
  if (zutLocalThreadMutex == nullptr) {
    if (!alreadyReported(zutLocalMutexRC)) {
      xcsPDCR(fn33::zutLockLocalThreads, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(zutLocalMutexRC),
              nullptr, 0);
    }
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  xcsRC rc = xcsRequestThreadMutexSem(zutLocalThreadMutex, -1);
  if (rc != 0) {
    if (!alreadyReported(rc)) {
      xcsPDCR(fn33::zutLockLocalThreads, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  __atomic_store_n(&zutLocalLockOwnerTid, pthread_self(), __ATOMIC_RELEASE);
#endif
  *locked = 1;
  XTR_RETURN(0u);
}

XCS_API xcsRC zutUnlockLocalThreads(void) {
  XTR_FUNCTION(fn33::zutUnlockLocalThreads);
#if VKM_THREADED
  // The owner record goes first: after an inner release of a nested take
  // it reads 0 although the thread still holds the mutex.
  __atomic_store_n(&zutLocalLockOwnerTid, pthread_t{}, __ATOMIC_RELEASE);
  xcsRC rc = zutLocalThreadMutex != nullptr ? xcsReleaseThreadMutexSem(zutLocalThreadMutex)
                                            : lrcE_UNEXPECTED_ERROR;
  if (rc != 0) {
    xcsPDCR(fn33::zutUnlockLocalThreads, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
#endif
  XTR_RETURN(0u);
}

XCS_API xcsRC zutDoIHaveLocalLock(u32* result) {
  XTR_FUNCTION(fn33::zutDoIHaveLocalLock);
  pthread_t owner = __atomic_load_n(&zutLocalLockOwnerTid, __ATOMIC_ACQUIRE);
  *result = owner != pthread_t{} && pthread_equal(owner, pthread_self()) ? 1 : 0;
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Termination, options, identities, hooks
// ---------------------------------------------------------------------------

XCS_API void zutSigHandler(int /*signal*/) {
  XTR_FUNCTION(fn33::zutSigHandler);
  __atomic_store_n(&ended, 1u, __ATOMIC_RELEASE);
}

XCS_API xcsRC zutSetUpTermination(void) {
  XTR_FUNCTION(fn33::zutSetUpTermination);
  xcsRegisterAsySigHandler(SIGTERM, zutSigHandler);
  XTR_RETURN(xcsRegisterAsySigHandler(SIGINT, zutSigHandler));
}

XCS_API xcsRC zutGetAppIds(ConnIdentity* id, HSUBPOOL subpool) {
  XTR_FUNCTION(fn33::zutGetAppIds);
  auto query = [&](u16 selector, void* buffer, u16 size) {
    u16 n = size;
    xcsQueryValueForSubpool(subpool, selector, buffer, &n);
  };
  memset(id->UserIdentifier, ' ', sizeof id->UserIdentifier);
  query(1, id->UserIdentifier, sizeof id->UserIdentifier);
  memset(id->ProcessValue, 0, sizeof id->ProcessValue);
  query(15, id->ProcessValue, sizeof id->ProcessValue);
  char text[sizeof id->UserNumberText + 1] = {};
  query(5, text, sizeof id->UserNumberText);
  text[sizeof id->UserNumberText] = '\0';
  memset(id->UserNumberText, 0, sizeof id->UserNumberText);
  memcpy(id->UserNumberText, text, strnlen(text, sizeof id->UserNumberText));
  const size_t n = strnlen(text, sizeof id->AccountingToken - 1);
  memset(id->AccountingToken, 0, sizeof id->AccountingToken);
  id->AccountingToken[0] = static_cast<u8>(n);
  memcpy(id->AccountingToken + 1, text, n);
  id->AccountingToken[sizeof id->AccountingToken - 1] = 6;
  id->UserNumber = static_cast<u32>(atoi(text));
  memset(id->ProgramName, ' ', sizeof id->ProgramName);
  query(12, id->ProgramName, sizeof id->ProgramName);
  id->IdentityFlag = 1;
  id->Group = static_cast<u32>(getegid());
  id->OwnerProcess = static_cast<u32>(xcsGetPid());
  id->OwnerThread = zutQueryThreadId();
  XTR_RETURN(0u);
}

// Entries with nothing to do on this platform: each traces under its own
// row and answers 0.
#define ZUT_NOTHING_TO_DO(name) \
  XCS_API xcsRC name(void) {    \
    XTR_FUNCTION(fn33::name);   \
    XTR_RETURN(0u);             \
  }
ZUT_NOTHING_TO_DO(zutOSInit)
ZUT_NOTHING_TO_DO(zutUserInit)
ZUT_NOTHING_TO_DO(zutMarkAsRunning)
ZUT_NOTHING_TO_DO(zutCheckThread)
ZUT_NOTHING_TO_DO(zutStartMonitorThread)
ZUT_NOTHING_TO_DO(zutMonitorThread)
#undef ZUT_NOTHING_TO_DO
