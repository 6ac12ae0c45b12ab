// The cluster cache as the kernel calls it: connecting a connection to the
// cache, finding and choosing cluster queue managers and queues, keeping
// the returned records registered, and turning cache links into addresses.
//
// Every call takes the caller's cluster work area first (laid out by the
// channel layer as its per-thread work structure; the kernel builds one on
// its stack for each call that reaches the cache).  Records are the
// cache's: a record the kernel uses stays valid while it is registered in a
// registration set of the connection's handle, until rfxDeregister releases
// the set.
//
// This library holds, for now, an empty cache (ktlrfxst.cpp): every
// connection gets a handle of its own whose header has no flags, no query
// finds a record and no choice finds an instance; a workload exit call
// answers 0 without calling the exit.
#pragma once

#include "xcs.h"
#include "xcsfault.h"
#include "rrx.h"

struct RWRK;              // the cluster work area (the channel layer's layout)
struct ZLWH;              // the workload-exit hand block
struct WXP;               // the workload-exit parameter block

// The public parts of the cache's records, as the kernel reads and writes
// them in place (the rest of each record is the cache's).  Memory of the
// cache's set mapped into this process.
struct rfxCLUSTER_Q_MGR {
  char StrucId[4];  // "WDR "
  i32 Version;
  u32 Length;
  u32 Flags;                // rfxQMGR_* bits
  char QMId[48];            // the queue manager's QMID
  char QMName[48];
  u32 ChannelState;         // rfxCHANNEL_* values
  ChannelDefinition Channel;  // its cluster-sender channel; the name comes first
};
inline constexpr u32 rfxQMGR_LOCAL = 0x1, rfxQMGR_REPOS = 0x2, rfxQMGR_CLUSRCVR_DEF = 0x4,
                     rfxQMGR_IN_USE = 0x40, rfxQMGR_REFRESH = 0x200;
inline constexpr u32 rfxCHANNEL_INACTIVE = 0, rfxCHANNEL_STARTING = 2, rfxCHANNEL_RUNNING = 3,
                     rfxCHANNEL_RETRYING = 5, rfxCHANNEL_STOPPED = 6;
// Bytes of a queue-manager record a first-failure record shows.
inline constexpr u32 rfxQMGR_DUMP_LEN = 1952;

struct rfxCLUSTER_Q {
  char StrucId[4];  // "WQR "
  i32 Version;
  u32 Length;
  u32 Flags;  // rfxQUEUE_* bits
  char QName[48];
  char Description[64];
  i32 DefBind;
  i32 DefPersistence;
  i32 DefPriority;
  i32 InhibitPut;
};
inline constexpr u32 rfxQUEUE_LOCAL = 0x1, rfxQUEUE_REFRESH = 0x2;

// A subscription record: what it asks for and whether a repository
// answered, and when it was last updated (seconds since 1970).
struct RFSB {
  char StrucId[4];  // "RFSB"
  u32 Flags;        // rfxSUB_* bits
  u32 UpdateTime;
};
inline constexpr u32 rfxSUB_CLUSQ = 0x4, rfxSUB_CLUSQMGRNAME = 0x10, rfxSUB_NO_ACK = 0x20,
                     rfxSUB_ACKNOWLEDGED = 0x11c0;

// Header flags the kernel reads.
inline constexpr u32 rfxHDR_SUBS_ALLOW = 0x10;
inline constexpr u32 rfxHDR_REPOS_ALL = 0x40;

// The cache header as this process sees it: its flags word.
struct rfxCacheHeader {
  char EyeCatcher[4];  // "RCAH"
  u32 Flags;           // rfxHDR_* bits
};

// A connection's handle to the cache: private memory of the connecting
// process, one per connection.  Its second word is the header's address in
// this process.
struct rfxCacheHandle {
  char EyeCatcher[4];  // "RFCH"
  rfxCacheHeader* Header;
};

// The component the cache's functions trace and record as.
inline constexpr u16 rfxCOMPONENT = 20;

// Connection.  rfxConnectCache stores a new handle in *handle: 0, or
// 0x20800817 (2071) when no storage is to be had, or another failure.
XCS_API xcsRC rfxConnectCache(RWRK* work, rfxCacheHandle** handle, u32 owner);
XCS_API xcsRC rfxDisconnectCache(RWRK* work, rfxCacheHandle* handle);

// Queries.  *count holds the room in the array on entry (0: only count)
// and the number of records found on return; the records returned are
// registered in a new set whose number is stored where the last argument
// points (when it is not null).
XCS_API xcsRC rfxQueryCLQ(RWRK* work, rfxCacheHandle* handle, u32 stateMask, u32 flagMask,
                          const char* queueName, const char* qmgrId, u32* count,
                          rfxCLUSTER_Q** records, u32* set);
XCS_API xcsRC rfxQueryCLQMGR(RWRK* work, rfxCacheHandle* handle, u32 stateMask, u32 flagMask,
                             u32 mode, const char* name, u32* count, rfxCLUSTER_Q_MGR** records,
                             u32 filter, u32* set);
XCS_API xcsRC rfxQueryQCLQMGR(RWRK* work, rfxCacheHandle* handle, u32 stateMask,
                              const char* queueName, u32* count, rfxCLUSTER_Q_MGR** qmgrs,
                              rfxCLUSTER_Q** queues, u32 filter, u32* aliasFlag, u32* qmgrSet,
                              u32* queueSet);
XCS_API xcsRC rfxQueryCLSUB(RWRK* work, rfxCacheHandle* handle, u32 stateMask, u32 kind,
                            const char* name, u32* count, RFSB** records, u32* set);

// Choices: the chosen records are registered in the sets returned.
XCS_API xcsRC rfxChooseQ(RWRK* work, rfxCacheHandle* handle, const char* queueName, ZLWH* exit,
                         WXP* parameters, rfxCLUSTER_Q_MGR** qmgr, rfxCLUSTER_Q** queue,
                         u32* excludeLocal, u32* qmgrSet, u32* queueSet);
XCS_API xcsRC rfxChooseQMGR(RWRK* work, rfxCacheHandle* handle, u32 mode, const char* name,
                            ZLWH* exit, WXP* parameters, rfxCLUSTER_Q_MGR** qmgr, u32* flags,
                            u32* aliasFlag, void* reserved, u32* set);
XCS_API xcsRC rfxChooseReposQMGR(RWRK* work, rfxCacheHandle* handle, const char* clusterName,
                                 const char* avoidId, ZLWH* exit, WXP* parameters,
                                 rfxCLUSTER_Q_MGR** qmgr, u32* set);

// Enumeration: the callback is called with each cluster queue record's
// body (flagMask 0: every record) and returns 0 to go on.
using rfxCLQCallback = xcsRC (*)(RWRK* work, rfxCLUSTER_Q* body, void* context);
XCS_API xcsRC rfxEnumCLQ(RWRK* work, rfxCacheHandle* handle, u32 flagMask, rfxCLQCallback callback,
                         void* context, u32 enumOptions);

// Registration sets.  rfxDeregister keeps the record at keep (-1: none) and
// sets *set to 0.
XCS_API xcsRC rfxRegister(RWRK* work, rfxCacheHandle* handle, u32 count, void* const* records,
                          u32* set);
XCS_API xcsRC rfxDeregister(RWRK* work, rfxCacheHandle* handle, i32 keep, u32* set);

// A link (block index in the top 8 bits, offset in the low 24) as an
// address in this process.
XCS_API xcsRC rfxLINK(rfxCacheHandle* handle, rfxCacheHeader* header, u32 link, void** address);

// The workload exit's parameter block "WXP " (216 bytes): the fields a
// caller sets; the rest are cleared.
struct WXP {
  char StrucId[4];  // "WXP "
  i32 Version;      // 2
  i32 ExitId;       // 20: the cluster workload exit
  i32 ExitReason;   // 11 initialise, 12 terminate, or the choice's
  i32 ExitResponse;
  i32 ExitResponse2;
  u8 Reserved[8];
  u8 UserArea[16];
  char ExitData[32];
  u8 Call[132];     // what one choice offers the exit (the cache's)
  i32 CacheType;    // 0 static, 1 dynamic
};
static_assert(sizeof(WXP) == 216);
inline constexpr i32 rfxWXP_VERSION = 2;
inline constexpr i32 rfxEXIT_ID_WORKLOAD = 20;
inline constexpr i32 rfxEXIT_TERMINATE = 12;

// The workload context "ZLWH" of one call: memory of the calling process.
struct ZLWL;
struct ZLWH {
  char EyeCatcher[4];       // "ZLWH"
  void* ExitFunction;       // null when there is no exit
  ZLWL* Control;            // the workload block in this process
  rfxCacheHandle* Cache;
  u8* UserArea;             // 16 bytes
  // The message of a choice at put time, for the exit (null at open): the
  // parameter block's address words are 32 bits wide, too narrow for
  // this process's addresses, so they stay 0 and the addresses come here.
  const void* MsgDesc;
  const void* MsgData;
};

// Calls the workload exit of the context with the parameter block: 0, the
// suppress answer rrcW_SUPPRESS_FUNCTION, or a failure.
XCS_API xcsRC rfxCallWLM(ZLWH* context, WXP* parameters, void* reserved1, void* reserved2,
                         void* reserved3);

#if VKM_FAULT_INJECTION
// Test builds: how many calls this process has made into the cache.
XCS_API u32 rfxCallCount(void);
#endif
