// Verb entry layer: the per-connection records of a thread and the release
// of a dead connection's kernel resources.
#pragma once

#include "xcs.h"
#include "zsl.h"

// The interface's structures (vkapi.h) and the kernel put parameters
// (kpi.h), as the verbs pass them.
struct VKOD;
struct VKOR;
struct VKRR;
struct VKMD;
struct VKGMO;
struct VKPMO;
struct KPMO;
struct XID;

// The service-provider object selector "LOS " (112 bytes): the object that a
// define, delete, inquire, set or purge names.
//
//    0 EyeCatcher "LOS "   4 Version (1)   8 ObjectType   12 ObjectName[48]
//   60 AlternateUserId[12]   72 AlternateSecurityId[40]
inline constexpr u32 losTYPE_QUEUE = 1;
inline constexpr u32 losTYPE_PROCESS = 2;
inline constexpr u32 losTYPE_QMGR = 4;
inline constexpr u32 losTYPE_OBJECT_LIST = 0x40;
inline constexpr u32 losTYPE_NAMELIST = 0x400;
inline constexpr u32 losTYPE_LOCAL_QUEUE = 0x10001;
inline constexpr u32 losTYPE_REMOTE_QUEUE = 0x20001;
inline constexpr u32 losTYPE_ALIAS_QUEUE = 0x40001;
inline constexpr u32 losTYPE_MODEL_QUEUE = 0x80001;
struct LOS {
  char EyeCatcher[4];
  u32 Version;
  u32 ObjectType;
  char ObjectName[48];  // blank-padded
  char AlternateUserId[12];
  u8 AlternateSecurityId[40];
};
static_assert(sizeof(LOS) == 112);
static_assert(offsetof(LOS, ObjectName) == 12);
static_assert(offsetof(LOS, AlternateUserId) == 60);

// The entry layer's record of one open object handle and of one
// connection; private memory of the connecting thread.  The caller holds
// each as a 32-bit token (zsqConnectionToken, zsqObjectToken), never the
// address; -1 (zsqNO_HANDLE) is none.
struct ZSQO {
  char EyeCatcher[4];  // "ZSQO"
  ZSQO* Next;
  HQC KernelObject;
  u32 OpenResultFlags;  // 1 not a queue, else 2 | 8 (transmission) | 4 (dynamic)
  u32 Token;
};

struct ZSQC {
  char EyeCatcher[4];  // "ZSQC"
  ZSQO* ObjectList;    // newest first
  HQC KernelConnection;
  u32 BindingWord;
  u32 OpenHandleCount;
  u32 ConnectType;
  u32 ConnectOptions;  // 0x4: the handle and structure checks skipped
  u32 Token;
};

inline constexpr u32 zsqNO_HANDLE = 0xffffffffu;
// The connect-option bit that skips the entry layer's structure checks.
inline constexpr u32 zsqCNO_NO_CHECKS = 0x4;

// The reasons of the entry layer and its checks.
inline constexpr u32 zsqRC_OK = 0, zsqRC_BUFFER_LENGTH_ERROR = 2005,
                     zsqRC_CHAR_ATTR_LENGTH_ERROR = 2006, zsqRC_EXPIRY_ERROR = 2013,
                     zsqRC_FEEDBACK_ERROR = 2014, zsqRC_HANDLE_NOT_AVAILABLE = 2017,
                     zsqRC_HCONN_ERROR = 2018, zsqRC_HOBJ_ERROR = 2019,
                     zsqRC_INT_ATTR_COUNT_ERROR = 2021, zsqRC_MD_ERROR = 2026,
                     zsqRC_MISSING_REPLY_TO_Q = 2027, zsqRC_MSG_TYPE_ERROR = 2029,
                     zsqRC_OBJECT_TYPE_ERROR = 2043, zsqRC_OD_ERROR = 2044,
                     zsqRC_OPTION_NOT_VALID_FOR_TYPE = 2045, zsqRC_OPTIONS_ERROR = 2046,
                     zsqRC_PERSISTENCE_ERROR = 2047, zsqRC_PRIORITY_ERROR = 2050,
                     zsqRC_Q_MGR_NAME_ERROR = 2058, zsqRC_REPORT_OPTIONS_ERROR = 2061,
                     zsqRC_SELECTOR_COUNT_ERROR = 2065, zsqRC_SELECTOR_LIMIT_EXCEEDED = 2066,
                     zsqRC_UNKNOWN_OBJECT_NAME = 2085, zsqRC_WAIT_INTERVAL_ERROR = 2090,
                     zsqRC_CONTEXT_HANDLE_ERROR = 2097, zsqRC_RECS_PRESENT_ERROR = 2154,
                     zsqRC_OBJECT_RECORDS_ERROR = 2155, zsqRC_OBJECT_NAME_ERROR = 2152,
                     zsqRC_OBJECT_Q_MGR_NAME_ERROR = 2153, zsqRC_RESPONSE_RECORDS_ERROR = 2156,
                     zsqRC_PMO_RECORD_FLAGS_ERROR = 2158, zsqRC_PUT_MSG_RECORDS_ERROR = 2159,
                     zsqRC_Q_MGR_QUIESCING = 2161, zsqRC_PMO_ERROR = 2173,
                     zsqRC_GMO_ERROR = 2186, zsqRC_UNEXPECTED_ERROR = 2195,
                     zsqRC_MATCH_OPTIONS_ERROR = 2247, zsqRC_MSG_FLAGS_ERROR = 2249,
                     zsqRC_MSG_SEQ_NUMBER_ERROR = 2250, zsqRC_OFFSET_ERROR = 2251,
                     zsqRC_ORIGINAL_LENGTH_ERROR = 2252,
                     zsqRC_GMO_VERSION_FOR_LOGICAL_ORDER = 2256,
                     zsqRC_MD_VERSION_FOR_LOGICAL_ORDER = 2257, zsqRC_SELECTOR_ERROR = 28931,
                     zsqRC_LOS_OPTIONS_ERROR = 28713, zsqRC_QMGR_NOT_LOCAL = 4006,
                     zsqRC_DEFINE_NAME_ERROR = 4008;

// ---------------------------------------------------------------------------
// The records (ktlzsqpc.cpp).
// ---------------------------------------------------------------------------

// A new connection record made the thread's current one; 0, or 2 when no
// private memory is to be had.
XCS_API xcsRC zsqInsertPCD(const char* qmgrName, u32 bindingWord, ZSQC** pcd, u32 unused);
// Frees the record when it is the thread's current connection (and clears
// that); else 1.
XCS_API xcsRC zsqDeletePCD(ZSQC* pcd);
// 0 when the record is the calling thread's current connection, else 1.
XCS_API xcsRC zsqVerifyPCD(ZSQC* pcd);
// A new object record at the head of the connection's list; 0 or 2.
XCS_API xcsRC zsqInsertObj(ZSQC* pcd, ZSQO** obj, u32 unused);
// Unlinks an object record from the connection's list and frees it; 0, or
// 1 when it is not in the list.
XCS_API xcsRC zsqDeleteObj(ZSQC* pcd, ZSQO* obj);
// 0 when the record is in the connection's list, else 1.
XCS_API xcsRC zsqVerifyObj(ZSQC* pcd, ZSQO* obj);
// zsqVerifyObj, with 2/2019 also for an object that is not a queue.
XCS_API xcsRC zsqVerifyQueueObj(ZSQC* pcd, ZSQO* obj, u32* compCode, u32* reason);
// The thread's object records and then its connection record freed; the
// last result (0 when the thread had none).  The kernel is not called.
XCS_API xcsRC zsqTerminate();

// The record a token names in this process, or null (a made-up, freed or
// reused token).  A record of another thread is returned: zsqVerifyPCD
// decides whether the caller may use it.
ZSQC* zsqConnectionRecord(u32 token);
ZSQO* zsqObjectRecord(u32 token);

// ---------------------------------------------------------------------------
// The checks of the caller's structures (ktlzsqck.cpp); each returns the
// Reason it set.
// ---------------------------------------------------------------------------
XCS_API u32 zsqVerObjDescForOpen(const VKOD* od, u32* compCode, u32* reason, u32 queueOnly);
XCS_API u32 zsqVerOptForOpen(u32 options, const VKOD* od, u32* compCode, u32* reason);
XCS_API u32 zsqXChkOptAndDescForOpen(u32 options, const VKOD* od, u32* compCode, u32* reason);
XCS_API u32 zsqVerOptForClose(u32 options, u32* compCode, u32* reason);
XCS_API u32 zsqVerMsgDescForPut(const VKMD* md, u32* compCode, u32* reason);
XCS_API u32 zsqVerOptForGet(const VKGMO* gmo, u32 mdVersion, u32* compCode, u32* reason);
XCS_API u32 zsqVerOptForPut(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                            u32* reason);
XCS_API u32 zsqVerOptForPut1(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                             u32* reason);
XCS_API u32 zsqVerOptForPutPut1(ZSQC* pcd, const VKPMO* pmo, u32 mdVersion, u32* compCode,
                                u32* reason);

// ---------------------------------------------------------------------------
// The interface verbs (ktlzsqm0.cpp).  Each sets CompCode and Reason to 0
// first and returns the final Reason (the connect only when CompCode is 2).
// Connection and object handles are tokens.  status is the queue manager's
// status word as the caller knows it now (zapInquireStatus): 4 quiescing.
// Structures are full-size areas of their newest version.
// ---------------------------------------------------------------------------
XCS_API u32 zsqVKCONN(KernelCallerContext* context, u32 bindingWord, u8* identity,
                      const char* applName, const u8* accountingToken, u32 applProcessId,
                      u32 applThreadId, u32 unused, const char* qmgrName, u32 connectOptions,
                      u32 connectType, u32* hconn, u32* connectionNumber, u32* compCode,
                      u32* reason);
XCS_API u32 zsqVKDISC(KernelCallerContext* context, u32* hconn, u32 commit, u32 keepUow,
                      u32* uowLeft, u32* compCode, u32* reason);
XCS_API u32 zsqVKOPEN(KernelCallerContext* context, u32 hconn, u32 connectOptions, VKOD* od,
                      VKOR* records, VKRR* responses, u32 options, u32* hobj, u32 status,
                      u32* compCode, u32* reason);
XCS_API u32 zsqVKCLOSE(KernelCallerContext* context, u32 hconn, u32* hobj, u32 closeOptions,
                       u32* compCode, u32* reason);
XCS_API u32 zsqVKGET(KernelCallerContext* context, u32 hconn, u32 connectOptions, u32 hobj,
                     VKMD* md, VKGMO* gmo, i32 bufferLength, void* buffer, u32* dataLength,
                     u32 status, u32* queueEmpty, u32* compCode, u32* reason);
XCS_API u32 zsqVKPUT(KernelCallerContext* context, u32 hconn, u32 connectOptions, u32 hobj,
                     VKMD* md, VKPMO* pmo, void* putMsgRecords, void* responseRecords,
                     i32 bufferLength, const void* buffer, u32 status, u32* compCode,
                     u32* reason);
XCS_API u32 zsqVKPUT1(KernelCallerContext* context, u32 hconn, u32 connectOptions, char* area1,
                      const char* area2, u32* word, VKOD* od, VKMD* md, VKPMO* pmo,
                      VKOR* records, void* putMsgRecords, VKRR* responses, i32 bufferLength,
                      const void* buffer, u32 status, u32* compCode, u32* reason);
XCS_API u32 zsqVKCMIT(KernelCallerContext* context, u32 hconn, u32* compCode, u32* reason);
XCS_API u32 zsqVKBACK(KernelCallerContext* context, u32 hconn, u32* compCode, u32* reason);
XCS_API u32 zsqVKBEGIN(KernelCallerContext* context, u32 hconn, u32 count, const u32* rmids,
                       XID* xid, u32* joinedCount, u32* joinedRmids, u32 status,
                       u32* compCode, u32* reason);
XCS_API u32 zsqXAParticipantFailure(KernelCallerContext* context, u32 hconn, u32 abandon,
                                    u32 count, const u32* rmids, u32* compCode, u32* reason);
XCS_API u32 zsqBrowseUnlock(KernelCallerContext* context, u32 hconn, u32 hobj,
                            const VKGMO* gmo, u32* compCode, u32* reason);
// Attributes inquired and set by selector through an object handle.  The
// counts are the caller's: negative ones are refused here, never handed on.
XCS_API u32 zsqVKINQ(KernelCallerContext* context, u32 hconn, u32 hobj, i32 selectorCount,
                     const i32* selectors, i32 intCount, i32* intAttrs, i32 charLength,
                     char* charAttrs, u32* compCode, u32* reason);
XCS_API u32 zsqVKSET(KernelCallerContext* context, u32 hconn, u32 hobj, i32 selectorCount,
                     const i32* selectors, i32 intCount, const i32* intAttrs, i32 charLength,
                     const char* charAttrs, u32* compCode, u32* reason);

// The shared body of the inquire, the set and the service-provider object
// calls: the object record (inquire, set) or a checked copy of the
// selector (the others), the option word, the like name (define) and the
// counts checked, then the operation's kernel verb.  The connection record
// has been verified by the caller; localQMgr is the queue manager's
// 48-character name.  attrErrors (one reason per selector) is given by the
// service-provider set and define, else null.  Returns the Reason.
inline constexpr u32 zsqOP_INQUIRE = 0, zsqOP_SET = 1, zsqOP_SPI_INQUIRE = 2,
                     zsqOP_SPI_SET = 3, zsqOP_DEFINE = 4, zsqOP_DELETE = 5, zsqOP_PURGE = 6;
XCS_API u32 zsqInqSetDef(KernelCallerContext* context, u32 operation, const char* localQMgr,
                         ZSQC* pcd, const LOS* selector, const char* likeName, i32 option,
                         ZSQO* obj, i32 selectorCount, const i32* selectors, i32 intCount,
                         i32* intAttrs, i32 charLength, char* charAttrs, i32* attrErrors,
                         u32* compCode, u32* reason);
// The kernel put parameters and header built from the caller's put
// options and descriptor; and the results copied back.  Both return 0.
XCS_API u32 zsqSetKernelPutParams(const VKPMO* pmo, const VKMD* md, u8* header, KPMO* parms,
                                  ZSQO* contextObject, u32* compCode, u32* reason);
XCS_API u32 zsqUpdateApplMsgDesc(VKMD* md, VKPMO* pmo, const u8* header, const KPMO* parms);

// Ends the kernel state of a connection whose thread has gone; always 0.
XCS_API xcsRC zsqReleaseVKMResource(KernelCallerContext* context);
