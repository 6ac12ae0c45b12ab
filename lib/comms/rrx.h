// The channel layer's error block RERR: what a failing channel or cluster
// operation records for the message the system shows for it.  One lives in
// every channel work structure; the command processors point their
// context's error insert at one (their own, zeroed, or the work
// structure's), and the command language takes its inserts as the inserts
// of the message it shows for a failed command.
#pragma once

#include <cstddef>

#include "xcs.h"
#include "xcshandles.h"

// A text insert: its length, up to 255 characters and a terminating zero.
struct RERRText {
  u8 Length;
  char Text[256];
};
static_assert(sizeof(RERRText) == 257);

// Error block "RERR" (792 bytes):
//   0 StrucId "RERR"   4 ReturnCode (the message number)   8 Number1   12 Number2
//  16 Text1 (257)     273 Text2 (257)   530 Text3 (257)   787 (fill)   788 Flags
struct RERR {
  char StrucId[4];
  u32 ReturnCode;
  u32 Number1;
  u32 Number2;
  RERRText Text1;
  RERRText Text2;
  RERRText Text3;
  u8 Fill;
  u32 Flags;
};
static_assert(sizeof(RERR) == 792, "RERR is 792 bytes");
static_assert(offsetof(RERR, Text1) == 16, "RERR.Text1");
static_assert(offsetof(RERR, Flags) == 788, "RERR.Flags");

inline constexpr u32 rrxERR_HELD = 0x1;         // an error is held
inline constexpr u32 rrxERR_INTERRUPTED = 0x2;  // the last receive was interrupted by a signal

// ---------------------------------------------------------------------------
// The channel work structure, the channel definition record and the channel
// operations the control commands call (lib/remote).  The channel programs'
// own operations come with the channel code; until then the definition
// files cannot be opened (0x20009518 recorded), the status table has no
// entry to release and no channel runs to be stopped.
// ---------------------------------------------------------------------------
#include "vkapi.h"

// The channel code's return codes (rows of names/rc_rrc.def).
#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_rrc.def"
#undef XRC

// Channel work structure "RWRK": one per thread that does channel work,
// zeroed at creation; memory of its process only (native pointers).
struct RWRK {
  char StrucId[4];        // "RWRK"
  RWRK* Next;             // the process chain, newest first
  void* OwnedList;        // the newest owned block; the structure's own is the first
  u32 OwnedBytes;
  u32 OwnedBytesPeak;
  u32 Flags;
  void* Thread;           // the owning thread's control block (XIHT)
  char QMgrName[48];      // blank-padded
  RERR Error;
  void* StatusTable;      // the attachment to the channel status table
  HSHMEMS StatusSet;
  u32 StatusLockCount;
  void* Session;          // the channel session running on the thread, or null
  VKHCONN Hconn;          // -1 while not connected
  HSUBPOOL Subpool;
  void* CommsTrace;
  // The queue manager's workload set "WLMset", for the cluster cache's
  // calls of the workload exit; null where the caller gives none.
  HSHMEMS WorkloadSet;
};

// The channel definition record "ChannelDefinition" (1788 bytes with an
// empty exit-list area): the public part (1648 bytes), the stored-only part
// (132) and the exit lists.  The address fields hold the reading process's
// addresses and mean nothing in a file; they are 32-bit words here.
struct ChannelDefinition {
  char ChannelName[20];
  i32 Version;
  i32 ChannelType;
  i32 TransportType;
  char Desc[64];
  char QMgrName[48];
  char XmitQName[48];
  char ShortConnectionName[20];
  char MCAName[20];
  char ModeName[8];
  char TpName[64];
  i32 BatchSize;
  i32 DiscInterval;
  i32 ShortRetryCount;
  i32 ShortRetryInterval;
  i32 LongRetryCount;
  i32 LongRetryInterval;
  char SecurityExit[128];
  char MsgExit[128];
  char SendExit[128];
  char ReceiveExit[128];
  i32 SeqNumberWrap;
  i32 MaxMsgLength;
  i32 PutAuthority;
  i32 DataConversion;
  char SecurityUserData[32];
  char MsgUserData[32];
  char SendUserData[32];
  char ReceiveUserData[32];
  char UserIdentifier[12];
  char Password[12];
  char MCAUserIdentifier[12];
  i32 MCAType;
  char ConnectionName[264];
  char RemoteUserIdentifier[12];
  char RemotePassword[12];
  char MsgRetryExit[128];
  char MsgRetryUserData[32];
  i32 MsgRetryCount;
  i32 MsgRetryInterval;
  i32 HeartbeatInterval;
  i32 BatchInterval;
  i32 NonPersistentMsgSpeed;
  i32 StrucLength;
  i32 ExitNameLength;
  i32 ExitDataLength;
  i32 MsgExitsDefined;
  i32 SendExitsDefined;
  i32 ReceiveExitsDefined;
  u32 MsgExitPtr;
  u32 MsgUserDataPtr;
  u32 SendExitPtr;
  u32 SendUserDataPtr;
  u32 ReceiveExitPtr;
  u32 ReceiveUserDataPtr;
  u32 ClusterPtr;
  i32 ClustersDefined;
  i32 NetworkPriority;
  i32 LongMCAUserIdLength;
  i32 Reserved1;
  u32 LongMCAUserIdPtr;
  u32 Reserved2;
  u8 MCASecurityId[40];
  u8 Reserved3[40];
  // Stored only.
  i32 ResetSeqNumber;
  i32 CredentialsEnciphered;
  i32 ExitListsLen;
  u32 ClusterFlags;
  char ClusterName[48];
  i32 AlterationTime;
  char LongMCAUserId[64];
  // The exit-list area: six lists, each ended by 0x01.
  u8 ExitLists[8];
};
static_assert(offsetof(ChannelDefinition, BatchSize) == 304);
static_assert(offsetof(ChannelDefinition, SeqNumberWrap) == 840);
static_assert(offsetof(ChannelDefinition, UserIdentifier) == 984);
static_assert(offsetof(ChannelDefinition, MCAType) == 1020);
static_assert(offsetof(ChannelDefinition, MsgRetryCount) == 1472);
static_assert(offsetof(ChannelDefinition, StrucLength) == 1492);
static_assert(offsetof(ChannelDefinition, NetworkPriority) == 1548);
static_assert(offsetof(ChannelDefinition, MCASecurityId) == 1568);
static_assert(offsetof(ChannelDefinition, ResetSeqNumber) == 1648);
static_assert(offsetof(ChannelDefinition, ExitListsLen) == 1656);
static_assert(offsetof(ChannelDefinition, LongMCAUserId) == 1716);
static_assert(offsetof(ChannelDefinition, ExitLists) == 1780);
static_assert(sizeof(ChannelDefinition) == 1788, "ChannelDefinition is 1788 bytes");

inline constexpr u32 rrxCHANNEL_PUBLIC_LENGTH = 1648;
inline constexpr u32 rrxCHANNEL_RECORD_LENGTH = 1788;
inline constexpr u32 rrxOPEN_UPDATE = 2;

// An open channel definition file or client channel table.
struct RCHN;

// The work structure of the calling thread: 0, or the failure recorded in
// errorBlock (*work null then).
XCS_API xcsRC cccAllocWork(RERR* errorBlock, RWRK** work);
// Frees it and clears *work; a null structure is 0.
XCS_API xcsRC cccFreeWork(RWRK** work);

// Records an error in the block unless a more serious one is held (the
// first error or severe code wins, a warning is replaced).  A text length
// is the characters to take, -1 for a zero-terminated text, -2 for one to
// be shown in parentheses.  0 always.
XCS_API xcsRC rrxError(RERR* block, u32 messageId, u32 number1, u32 number2, i32 length1,
                       const char* text1, i32 length2, const char* text2, i32 length3,
                       const char* text3);
// Writes the held message to the destination (0: the subpool's error log)
// and clears the block's message id; 0 when the block held nothing.
XCS_API xcsRC rrxReportError(HSUBPOOL subpool, RERR* block, u32 destination);

// The channel definition file (no name) or a client channel table ("*"),
// for update with mode 2.
XCS_API xcsRC rrxOpenChannelDef(u32 mode, u32 reserved, const char* fileName, RCHN** handle,
                                RWRK* work);
XCS_API xcsRC rrxReadChannelDef(RCHN* handle, const char* name, u32 reserved, u16* length,
                                void* buffer, RWRK* work);
XCS_API xcsRC rrxWriteChannelDef(RCHN* handle, const void* definition, RWRK* work);
XCS_API xcsRC rrxCloseChannelDef(RCHN* handle, RWRK* work);
// A scan in name order from a name or prefix (null: from the lowest), one
// definition per call; rrcE_NOT_FOUND after the last.
XCS_API xcsRC rrxGetFirstChannelDef(RCHN* handle, const char* name, u16* length, void* buffer,
                                    RWRK* work);
XCS_API xcsRC rrxGetNextChannelDef(RCHN* handle, u16* length, void* buffer, RWRK* work);

// Connects the work structure to the channel status table, creating the
// table when create is 1; rrcE_NOT_FOUND when there is none.
XCS_API xcsRC rrxAccessStatusTable(u32 create, RWRK* work);
// Disconnects the work structure from the channel status table.
XCS_API xcsRC rrxReleaseStatusTable(RWRK* work);
// Stops every channel of the queue manager; end type 0 controlled, 1
// immediate, 2 preemptive.
XCS_API xcsRC rrxStopAllChannels(const char* qmName, HSUBPOOL subpool, VKHCONN hconn,
                                 u32 endType);

// Restoring saved channel status into the channel status table at
// start-up (lib/remote/ktlrrxrs.cpp): the table connected and its mutex
// taken (*locked 1), one saved record restored at a time (the channel
// definition file opened on first use, its handle kept in *definitions),
// and the end of the restore.
XCS_API xcsRC rrxRestore_init(RWRK* work, u32* locked);
XCS_API xcsRC rrxRestoreOneChannelStatus(RWRK* work, const void* record, u32 length,
                                         void** definitions, void* cache);
XCS_API xcsRC rrxRestore_term(RWRK* work, u32 locked, void* definitions);
