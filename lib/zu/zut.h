// Kernel utilities: names, return-code maps and first-failure records; the
// process anchor and process services; the directory trees of a queue
// manager; and (zutini.h) its ini files.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "xcs.h"
#include "zutini.h"

// ---------------------------------------------------------------------------
// Names, return-code maps and first-failure records.

// Class of each character in a name: 1 valid, 2 blank, 3 generic ("*"),
// 0 invalid.
inline constexpr u32 zutNAME_LEN = 48;
// Flags of zapCheckValidName.
inline constexpr u32 zapNAME_BLANK_OK = 1;
inline constexpr u32 zapNAME_GENERIC_OK = 2;
inline constexpr u32 zapNAME_TEMP_QMGR = 4;

XCS_API xcsRC zapCheckValidName(const char* name, u32 flags, i32* genericPos);
XCS_API xcsRC zutCheckValidName(const char* name, u32 allBlankAllowed, u32 genericAllowed,
                                i32* genericPos);
XCS_API u32 zutCheckQMName(const char* name, u32* compCode, u32* reason);
XCS_API u32 zutIsItBlank(const char* name);
XCS_API void zutCvtVKName2Str(const char* name, char* string, u32 length);
XCS_API void zutCvtVKNameFromStr(const char* string, char* name, u32 length);
XCS_API void zutCvtVKUser2Str(const char* user, char* string, u32 length);
XCS_API void zutBlankPad(char* buffer, u32 length);
XCS_API void zutMapRCTo8bit(xcsRC* code);
XCS_API void zutMapRCFrom8bit(xcsRC* code);
XCS_API xcsRC zutDisplayCSPError(HSUBPOOL subpool, u32 exitCode, xcsRC code, XMSA inserts);
XCS_API u32 zutAlors(xcsRC code, u32* compCode, u32* reason);
XCS_API xcsRC zutPDCROnZError(u16 component, u16 function, u32 probe, DumpChain* chain);
XCS_API xcsRC zutPDCROnOSError(int error, u16 component, u16 function, u32 probe,
                               const char* call, const char* object);
XCS_API xcsRC zutDoPDCROnCSError(xcsRC code, u16 component, u16 function, u32 probe,
                                 DumpChain* chain);
// The same, named by the function's row alone.
template <u16 C>
inline xcsRC zutPDCROnZError(xtrFnRow<C> function, u32 probe, DumpChain* chain) {
  return zutPDCROnZError(C, function.Index, probe, chain);
}
template <u16 C>
inline xcsRC zutPDCROnOSError(int error, xtrFnRow<C> function, u32 probe, const char* call,
                              const char* object) {
  return zutPDCROnOSError(error, C, function.Index, probe, call, object);
}
template <u16 C>
inline xcsRC zutDoPDCROnCSError(xcsRC code, xtrFnRow<C> function, u32 probe, DumpChain* chain) {
  return zutDoPDCROnCSError(code, C, function.Index, probe, chain);
}

// ---------------------------------------------------------------------------
// Process anchor.
// ---------------------------------------------------------------------------

// The status mirrors of the process anchor's "ZLAM" sub-block, kept by
// zapInquireAndUpdateStatus together with the session anchor's counters.
struct ZLAMStatusMirrors {
  i32 Counter1;
  i32 Counter2;
  i32 SavedCounter1;
  i32 SavedCounter2;
  u32 UpdateFlag;
};
static_assert(sizeof(ZLAMStatusMirrors) == 20);

// The "ZLAM" sub-block (116 bytes).  Only the status mirrors are read by
// anyone; the other words keep their initial values.
//
//    0 EyeCatcher "ZLAM"   4 Zero1        8 Cell (HQC, null)   52 Zero2
//   56 Zero3              60 Unset       64 Zero16[16]         80 One
//   84 Max (32767)        88 Mirrors (20)                     108 Zero4
//  112 Zero5
struct ZLAM {
  char EyeCatcher[4];
  u32 Zero1;
  HQC Cell;
  u32 Zero2;
  u32 Zero3;
  u32 Unset;
  u8 Zero16[16];
  u32 One;
  u32 Max;
  ZLAMStatusMirrors Mirrors;
  u32 Zero4;
  u32 Zero5;
};
static_assert(sizeof(ZLAM) == 116);
static_assert(offsetof(ZLAM, Mirrors) == 88);

// The process anchor (564 bytes, one per process working on a queue
// manager, in the session set).  Only its own process writes the fields of
// this unit; the owners of the other areas initialise theirs.  ZlamOffset
// is the sub-block's offset inside the block, never an address: the block
// is shared memory and other processes read it through its handle.  The
// transaction manager's three words are zeroed; its layers decide them.
//
//    0 EyeCatcher "LPAB"   4 Version (1)     8 ZlamOffset (448)
//   12 Others[376]       388 TranMgr[3]     400 Others2[2]
//  408 BlockHandle       444 ExpiryCheck        448 Zlam (116)
struct LPAB {
  char EyeCatcher[4];
  u32 Version;
  u32 ZlamOffset;
  u8 Others[376];  // begins with the data layer's "APAB"
  u32 TranMgr[3];  // switch-loader mutex, switch-load list, serialisation block
  u32 Others2[2];
  HSHMEMB BlockHandle;  // this block, for its free
  u32 ExpiryCheck;  // 1 when VKEXPIRYCHECK was set as the process attached
  ZLAM Zlam;
};
static_assert(sizeof(LPAB) == 564);
static_assert(offsetof(LPAB, TranMgr) == 388);
static_assert(offsetof(LPAB, BlockHandle) == 408);
static_assert(offsetof(LPAB, Zlam) == 448);

// This process's anchor in the session set; null until it is created.
XCS_DATA LPAB* labpProcessAnchor;

// The mirrors of labpProcessAnchor; null while the process has none.
ZLAMStatusMirrors* zutStatusMirrors();

XCS_API xcsRC zutGetTid(u32* tid);

// ---------------------------------------------------------------------------
// Directory trees of a queue manager under a data root (ktlzutdr.cpp).
// Paths are C strings of at most 1023 characters; directory names at most
// 48 characters.
// ---------------------------------------------------------------------------
inline constexpr u32 zutDIR_PATH_LEN = 1024;

XCS_API xcsRC zutCheckDirectory(const char* path);
XCS_API xcsRC zutCreateDirectory(const char* path);
XCS_API xcsRC zutCheckForEmptyDirectory(const char* path);
XCS_API xcsRC zutEmptyDirectory(const char* path);
XCS_API xcsRC zutDeleteDirectory(const char* path);
XCS_API xcsRC zutCreateRootDirName(const char* prefix, const char* dirName, char* path);
XCS_API xcsRC zutEnsureQMDirTree(const char* dataRoot);
XCS_API xcsRC zutCreateQMDirTree(const char* dirName, const char* dataRoot, u32 createNew);
XCS_API xcsRC zutCreateIPCCDirTree(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutCreateQMDirs(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutAddMangledQMDirs(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutCreateMangledDirs(const char* qmName, const char* dataRoot, char* dirName);
XCS_API xcsRC zutCheckQMDirs(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutCheckIPCCDirs(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutCheckIfInstalled(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutDeleteQMDirTree(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutDeleteIPCCDirTree(const char* dirName, const char* dataRoot);
XCS_API xcsRC zutDeleteQMDirs(const char* dirName, const char* dataRoot, const char* logDir);
XCS_API xcsRC zutSetGroupId(const char* qmPath, const char* group);

XCS_API xcsRC zutCreateProcessAnchor(HSUBPOOL subpool, HSHMEMS* setHandle);
XCS_API xcsRC zutInitProcessAnchor(HSUBPOOL subpool);
XCS_API xcsRC zutDestroyProcessAnchor(HSHMEMS setHandle);

// The process-wide thread lock: a recursive in-process mutex that
// serialises the threads of one process around work that must not run in
// two of them at once (never shared between processes).  Its owner record
// is written by the owning thread only and read by any.  The mutex, its
// one-time creation and the owner record are exported data: a process whose
// libraries both carry this unit (the queue manager's programs link the
// kernel and the interface library) still has one lock, because every
// copy's references bind to the first definition.
XCS_DATA volatile pthread_t zutLocalLockOwnerTid;
#if VKM_THREADED
XCS_DATA pthread_once_t zutLocalMutexOnce;
XCS_DATA xgtThreadMutex* zutLocalThreadMutex;
XCS_DATA xcsRC zutLocalMutexRC;
#endif
XCS_API xcsRC zutLockLocalThreads(u32* locked);
XCS_API xcsRC zutUnlockLocalThreads(void);
XCS_API xcsRC zutDoIHaveLocalLock(u32* result);

// Set to 1 by zutSigHandler on SIGTERM or SIGINT, read by a program's main
// loop; one word, no lock.
XCS_DATA volatile u32 ended;
XCS_API xcsRC zutSetUpTermination(void);
XCS_API void zutSigHandler(int signal);

XCS_API xcsRC zutGetECParms(int argc, char* argv[], u32 length, char* qmName,
                            char* defaultQMName, char* prefix);
XCS_API u32 zutQueryThreadId(void);

// The identity of a connection, as the interface library's connection
// descriptor embeds it (filled by zutGetAppIds from the subpool's values).
//
//    0 UserNumber   4 Group   8 IdentityFlag  12 OwnerProcess  16 OwnerThread
//   20 UserIdentifier[12]  32 UserNumberText[32]  64 AccountingToken[32]
//   96 ProcessValue[40]   136 ProgramName[28]  (164 bytes)
struct ConnIdentity {
  u32 UserNumber;
  u32 Group;         // effective group id
  u32 IdentityFlag;  // 1
  u32 OwnerProcess;
  u32 OwnerThread;
  char UserIdentifier[12];  // blank-padded
  char UserNumberText[32];
  u8 AccountingToken[32];  // length byte, the text, zeros, 6 in the last byte
  u8 ProcessValue[40];
  char ProgramName[28];
};
static_assert(sizeof(ConnIdentity) == 164);
static_assert(offsetof(ConnIdentity, AccountingToken) == 64);
static_assert(offsetof(ConnIdentity, ProgramName) == 136);
XCS_API xcsRC zutGetAppIds(ConnIdentity* identity, HSUBPOOL subpool);

// The reply of a put as the agent request protocol lays it out: the
// message descriptor at byte 176, the put-message options at byte 1008.
inline constexpr u32 zutPUT_REPLY_MD = 176;
inline constexpr u32 zutPUT_REPLY_PMO = 1008;
XCS_API xcsRC zapUpdateApplMsgDesc(void* md, void* pmo, const void* reply);

// Hooks every program calls at fixed points; on this platform they have
// nothing to do.
XCS_API xcsRC zutOSInit(void);
XCS_API xcsRC zutUserInit(void);
XCS_API xcsRC zutMarkAsRunning(void);
XCS_API xcsRC zutCheckThread(void);
XCS_API xcsRC zutStartMonitorThread(void);
XCS_API xcsRC zutMonitorThread(void);
