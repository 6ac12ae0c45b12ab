// The service-provider entries of the interface library (the lpi family):
// the object selector LOS and the entries the system's own components call
// beside the public verbs, and the queue manager control functions.  C
// linkage, exported by libqmapi_r and libqmapi.
//
// The connection-based entries share one scheme: CompCode and Reason 0; a
// handle that is not a connection of the calling thread 2/2018; a broken
// connection 2/2009; the entry's own checks; then the entry's slot of the
// connection's binding table.  A stop code from the slot is reported as
// 2195, and 2195, 2009 and 2162 break the connection (lib/zst/README.md).
#pragma once

#include <cstddef>

#include "vkapi.h"
#include "xcs.h"
#include "xcslrc.h"  // the lpiRC_ reasons

struct LCNO;
struct ZED;

// Object selector "LOS " (112 bytes):
//   0 StrucId "LOS "   4 Version 1   8 ObjectType   12 ObjectName (48, blank-padded)
//  60 UserIdentifier (12, blank for none)   72 SecurityId (40)
struct LOS {
  char StrucId[4];
  i32 Version;
  i32 ObjectType;
  char ObjectName[48];
  char UserIdentifier[12];
  u8 SecurityId[40];
};
static_assert(sizeof(LOS) == 112, "LOS is 112 bytes");
static_assert(offsetof(LOS, UserIdentifier) == 60, "LOS.UserIdentifier");
static_assert(offsetof(LOS, SecurityId) == 72, "LOS.SecurityId");

inline constexpr i32 lpiLOS_VERSION_1 = 1;
// Object types of the selector.
inline constexpr i32 lpiOT_Q = 1;
inline constexpr i32 lpiOT_LOCAL_Q = 0x10001;
inline constexpr i32 lpiOT_REMOTE_Q = 0x20001;
inline constexpr i32 lpiOT_ALIAS_Q = 0x40001;
inline constexpr i32 lpiOT_MODEL_Q = 0x80001;
inline constexpr i32 lpiOT_PROCESS = 2;
inline constexpr i32 lpiOT_Q_MGR = 4;
inline constexpr i32 lpiOT_OBJECT_LIST = 64;
inline constexpr i32 lpiOT_NAMELIST = 1024;

// The connection's 16-byte subpool handle: the mini subpool's first, then
// 2/2018 for a handle that is not the thread's connection, 2/2009 for a
// broken connection (the handle keeps the mini subpool's), else the
// connection's subpool.  No trace entry.
XCS_API void lpiQueryHpool(VKHCONN Hconn, HSUBPOOL* Hpool, VKLONG* CompCode, VKLONG* Reason);

// Connects as VKCONNX does, with the caller's own 128-byte local connect
// options in place of the library's template; Cno may be null.
XCS_API void lpiSPIVKConnect(const char* QMgrName, LCNO* Lcno, VKCNO* Cno, VKHCONN* Hconn,
                             VKLONG* CompCode, VKLONG* Reason);

// ---------------------------------------------------------------------------
// Objects by selector.  Attribute selectors of 2000 or less are integers,
// the others character attributes, in selector order; an attribute-error
// array has one word per selector.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIDefine(VKHCONN Hconn, VKLONG Options, LOS* ObjectSelector, const char* LikeName,
                          VKLONG SelectorCount, const VKLONG* Selectors, VKLONG IntAttrCount,
                          const VKLONG* IntAttrs, VKLONG CharAttrLength, const VKCHAR* CharAttrs,
                          VKLONG* AttrErrors, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIDelete(VKHCONN Hconn, LOS* ObjectSelector, VKLONG Options, VKLONG* CompCode,
                          VKLONG* Reason);
// Statistics: 24 bytes, "LPIP" version 1, filled on success.
XCS_API void lpiSPIPerf1(VKHCONN Hconn, LOS* ObjectSelector, void* Statistics, VKLONG* CompCode,
                         VKLONG* Reason);
XCS_API void lpiSPIPurge(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIInq1(VKHCONN Hconn, LOS* ObjectSelector, VKLONG SelectorCount,
                        const VKLONG* Selectors, VKLONG IntAttrCount, VKLONG* IntAttrs,
                        VKLONG CharAttrLength, VKCHAR* CharAttrs, VKLONG* CompCode,
                        VKLONG* Reason);
XCS_API void lpiSPISet1(VKHCONN Hconn, LOS* ObjectSelector, VKLONG Options, VKLONG SelectorCount,
                        const VKLONG* Selectors, VKLONG IntAttrCount, const VKLONG* IntAttrs,
                        VKLONG CharAttrLength, const VKCHAR* CharAttrs, VKLONG* AttrErrors,
                        VKLONG* CompCode, VKLONG* Reason);
// The object's names in the file system; the third buffer is not filled.
XCS_API void lpiSPIInqRealName(VKHCONN Hconn, LOS* ObjectSelector, char* Buffer1, VKLONG* Length1,
                               char* Buffer2, VKLONG* Length2, char* Buffer3, VKLONG* Length3,
                               VKLONG* CompCode, VKLONG* Reason);
// The reverse look-up: the queue manager never provides it (2/2195).
XCS_API void lpiSPIInqVKName(VKHCONN Hconn, const char* Name1, VKLONG Length1, const char* Name2,
                             VKLONG Length2, char* ObjectName, VKLONG* Word, VKLONG* CompCode,
                             VKLONG* Reason);
XCS_API void lpiSPIRebuildObject(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode,
                                 VKLONG* Reason);
XCS_API void lpiSPIRecordImage(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode,
                               VKLONG* Reason);
XCS_API void lpiSPIRefreshCache(VKHCONN Hconn, LOS* ObjectSelector, const char* Name,
                                VKLONG* CompCode, VKLONG* Reason);

// ---------------------------------------------------------------------------
// Units of work, resource managers, the log.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIEnquireTransactions(VKHCONN Hconn, VKLONG BufferLength, VKLONG Selection,
                                       void* Buffer, VKLONG* Count, VKLONG* CompCode,
                                       VKLONG* Reason);
// TransactionId: 20 bytes; Action 4 commit, 5 back out.
XCS_API void lpiSPIResolveTransaction(VKHCONN Hconn, const void* TransactionId, VKLONG Action,
                                      VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIInquireResourceMgrs(VKHCONN Hconn, VKLONG BufferLength, void* Buffer,
                                       VKLONG* Count, VKLONG* RequiredLength, VKLONG* CompCode,
                                       VKLONG* Reason);
XCS_API void lpiSPIInquireXATransactions(VKHCONN Hconn, VKLONG BufferLength, void* Buffer,
                                         VKLONG Selection, VKLONG* Count, VKLONG* ResultB,
                                         VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIDeliverOutcome(VKHCONN Hconn, VKLONG Word1, VKLONG Word2, VKLONG Word3,
                                  VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIResolveXATransactions(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIPrepare(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIReportLogInfo(VKHCONN Hconn, char* Buffer, VKLONG BufferLength,
                                 VKLONG* ResultA, VKLONG* ResultB, VKLONG* DataLength,
                                 VKLONG* CompCode, VKLONG* Reason);
// Options 0 or 1; any other is 2/2195, and the connection breaks.
XCS_API void lpiSPICancelWaiter(VKHCONN Hconn, VKLONG ProcessId, VKLONG ThreadId, VKLONG Options,
                                VKLONG* CompCode, VKLONG* Reason);

// ---------------------------------------------------------------------------
// Identity and authority.
// ---------------------------------------------------------------------------
// Options: 1 Identity (52 bytes: user 12, security identifier 40), 2
// ApplName (28), 4 Accounting (32), 8 ApplType, 16 the connection's own
// identity first.  Only the areas the options name are read.
inline constexpr VKLONG lpiADOPT_IDENTITY = 0x1, lpiADOPT_APPL_NAME = 0x2,
                        lpiADOPT_ACCOUNTING = 0x4, lpiADOPT_APPL_TYPE = 0x8,
                        lpiADOPT_RESTORE_FIRST = 0x10;
XCS_API void lpiSPIAdoptUser(VKHCONN Hconn, VKLONG Options, const void* Identity,
                             const char* ApplName, VKLONG ApplType, const void* Accounting,
                             VKLONG Extra, VKLONG* CompCode, VKLONG* Reason);
// The authority calls.  ObjectName (48 bytes) is the component of the
// authorisation service that is asked: all zero asks every component, and
// a name no component has asks none and still succeeds (a grant then
// stores nothing, a read leaves the 0x9f07ff preset).  Name2 (48 bytes)
// is the object; EntityType 1 a user, 2 a group.
XCS_API void lpiSPISetObjectAuthority(VKHCONN Hconn, const char* ObjectName, ZED* Entity,
                                      VKLONG EntityType, const char* Name2, VKLONG ObjectType,
                                      VKLONG Authorities, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIGetObjectAuthority(VKHCONN Hconn, const char* ObjectName, ZED* Entity,
                                      VKLONG EntityType, const char* Name2, VKLONG ObjectType,
                                      VKLONG Options, VKLONG* Authorities, VKLONG* CompCode,
                                      VKLONG* Reason);

// ---------------------------------------------------------------------------
// Scratch pads: names are 48-byte fields.
// ---------------------------------------------------------------------------
XCS_API void lpiSPICreateScratchPad(VKHCONN Hconn, const char* ObjectName, VKLONG DataLength,
                                    VKLONG NumRecords, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIDeleteScratchPad(VKHCONN Hconn, const char* ObjectName, VKLONG* CompCode,
                                    VKLONG* Reason);
XCS_API void lpiSPIOpenScratchPad(VKHCONN Hconn, const char* ObjectName, VKHOBJ* Hobj,
                                  VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPICloseScratchPad(VKHCONN Hconn, VKHOBJ* Hobj, VKLONG* CompCode, VKLONG* Reason);
// The caller's bytes travel to the queue manager; the answer comes back
// into the same buffer, its length into BufferLength.
XCS_API void lpiSPIQueryScratchPad(VKHCONN Hconn, VKHOBJ Hobj, VKLONG Flags, VKLONG* BufferLength,
                                   void* Buffer, VKLONG* CompCode, VKLONG* Reason);
// Flags 0x4: under syncpoint.
// lpiSPIUpdateScratchPad's flag: the update is part of the unit of work.
inline constexpr VKLONG lpiPAD_UNDER_SYNCPOINT = 0x4;
XCS_API void lpiSPIUpdateScratchPad(VKHCONN Hconn, VKHOBJ Hobj, VKLONG Flags, VKLONG BufferLength,
                                    const void* Buffer, VKLONG* CompCode, VKLONG* Reason);

// ---------------------------------------------------------------------------
// Entries that do their work here.
// ---------------------------------------------------------------------------
// A get as VKGET, whose ExtraWord receives the get's additional result word.
XCS_API void lpiSPIGet(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKGMO* GetMsgOpts,
                       VKLONG BufferLength, void* Buffer, VKLONG* DataLength, VKLONG* ExtraWord,
                       VKLONG* CompCode, VKLONG* Reason);
// Sets (SetFlag non-zero) or clears the Lcno's option bits in the
// connection's connect options, and takes its two identities and alter
// word.  Bits 0x8 and 0xFFE00000 are never changed: 2/2195, though the
// identities and alter word are still taken.  2219 while a verb of the
// connection is in progress; the connection is never broken here.
XCS_API void lpiSPIAlter(VKHCONN Hconn, VKLONG SetFlag, LCNO* Lcno, VKLONG* CompCode,
                         VKLONG* Reason);
// The connection's identity A (48 bytes) and its alter word.
XCS_API void lpiSPIQueryUuid(VKHCONN Hconn, char* Buffer, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiSPIQueryOffset(VKHCONN Hconn, VKLONG* Value, VKLONG* CompCode, VKLONG* Reason);

// Whether a queue manager runs, without a connection: QMgrName is its
// directory name under "qmgrs", DataPath the data root.  Status 0 running,
// 1 ended normally, 2 immediately, 3 preemptively, 4 unexpectedly,
// 5 starting, 6 quiescing, 7 ending immediately, 8 ending preemptively,
// 9 status word 16.
XCS_API void lpiSPIQueryQMStatus(const char* QMgrName, const char* DataPath, VKLONG* Status,
                                 VKLONG* CompCode, VKLONG* Reason);
// The command server's state as the status file records it: 0 running,
// 1 ended, 4 ended unexpectedly.
XCS_API void lpiSPIQueryCSStatus(const char* QMgrName, const char* DataPath, VKLONG* Status,
                                 VKLONG* CompCode, VKLONG* Reason);

// ---------------------------------------------------------------------------
// Queue manager control functions.
// ---------------------------------------------------------------------------
// The machine ini file's default queue manager into Buffer (48
// characters, NUL-padded; empty when the stanza names none): 0, or an
// internal code with Buffer untouched.
XCS_API xcsRC lpiGetDefaultQmgrName(char* Buffer);
// Its browse callback: the user data is an lpiDefaultNameSearch.
struct lpiDefaultNameSearch {
  HSUBPOOL Subpool;
  const char* FileName;
  char Name[49];
};
XCS_API u32 lpiFindDefaultName(void* UserData, StanzaLine* First, StanzaLine* Header,
                               StanzaLine* Last);
// A queue manager's prefix (4096) and directory (49): by Name, else by
// QMName (48 characters, cut at its first blank); with neither, the
// default prefix.  0, or an internal code.
XCS_API xcsRC lpiObtainQMDetails(const char* QMName, const char* Name, char* Directory,
                                 char* Prefix);
// Runs the start command for the queue manager (blank: the default one)
// and maps its exit status back to a reason.
XCS_API void lpiStartQM(const char* QMName, VKLONG* CompCode, VKLONG* Reason);
// The start command of the install root's bin, "qmlaunch -z [name]", run
// without a shell and waited for.
XCS_API void zstExecqmlaunch(const char* Name, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiQMUserInit(VKLONG* CompCode, VKLONG* Reason);
// Not this library's work: always 2/2195.
XCS_API void lpiCreateQM(void* Arg1, void* Arg2, void* Arg3, void* Arg4, void* Arg5, void* Arg6,
                         void* Arg7, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiRemoveQM(void* Arg1, VKLONG* CompCode, VKLONG* Reason);
XCS_API void lpiStopQM(void* Arg1, void* Arg2, VKLONG* CompCode, VKLONG* Reason);
