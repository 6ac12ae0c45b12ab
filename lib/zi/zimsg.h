// The pipe messages between the interface library, the execution
// controller and the agent: every request and reply of the interface
// family, the controller's and the agent pipe's exchanges, the transport's
// segments and buffers, the agent's error replies, the agent's parameter
// file, and the arithmetic of segments and lengths.  The library, the
// controller and the agent build and read them from this one header.
//
// A message is the data part of one pipe message (the "ZCP3" header in
// front of it records its size).  Numbers are 32-bit in the machine's
// order, names fixed-length and blank-padded.  Every message begins with
// an eyecatcher, a code and a reserved word; a request to an agent then
// carries the agent-side connection token, a reply CompCode and Reason.
// Connection and object handles are tokens, never addresses; no address
// travels in a message (a pointer field of an embedded structure is
// meaningless on the far side, which rebuilds it from the record offsets).
//
// Two kinds of layout:
//   - messages without public structures keep fixed offsets: they are
//     structs, asserted field by field;
//   - messages that embed VKMD, VKGMO, VKPMO or VKOD ("ZMOP", "ZROP", "ZMGE",
//     "ZRGE", "ZMPU", "ZRPU", "ZMP1", "ZRP1", "ZMBU") take their offsets from
//     the structures' native sizes, in the offset tables below; they are
//     read and written through zimGet/zimPut, which copy bytes and so need
//     no alignment of the message.
//
// Lengths that follow from a caller's counts or buffer length are computed
// in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vkapi.h"
#include "xcshandles.h"
#include "zcp.h"

using u64 = std::uint64_t;

// ---------------------------------------------------------------------------
// Eyecatchers and codes.
// ---------------------------------------------------------------------------
struct zimKind {
  char EyeCatcher[4];
  u32 Code;
};

// Requests of the interface family and of the transport, with their codes.
inline constexpr u32 zimBACK = 1001;                 // "ZMBA" back out
inline constexpr u32 zimBROWSE_UNLOCK = 1002;        // "ZMBU"
inline constexpr u32 zimCLOSE = 1003;                // "ZMCL"
inline constexpr u32 zimCOMMIT = 1004;               // "ZMCM"
inline constexpr u32 zimCONNECT = 1005;              // "ZMCO"
inline constexpr u32 zimDISCONNECT = 1008;           // "ZMDI"
inline constexpr u32 zimEND_CONNECTION = 1012;       // "ZMET", never answered
inline constexpr u32 zimGET = 1013;                  // "ZMGE"
inline constexpr u32 zimINQUIRE = 1014;              // "ZMIN"
inline constexpr u32 zimOPEN = 1015;                 // "ZMOP"
inline constexpr u32 zimPUT = 1016;                  // "ZMPU"
inline constexpr u32 zimPUT1 = 1017;                 // "ZMP1"
inline constexpr u32 zimSTART_AGENT = 1018;          // "ZMSA", controller pipe
inline constexpr u32 zimSET = 1019;                  // "ZMSE"
inline constexpr u32 zimSHUTDOWN = 1020;             // "ZMSH", controller pipe
inline constexpr u32 zimSTART_CONNECTION = 1021;     // "ZMST", agent pipe
inline constexpr u32 zimCREATE_BUFFER = 1022;        // "ZMCP"
inline constexpr u32 zimBEGIN = 1023;                // "ZMBG"
inline constexpr u32 zimPARTICIPANT_FAILURE = 1024;  // "ZMXF"
inline constexpr u32 zimSEGMENT = 1025;              // "ZMSX"

// Replies that answer no request of their own.
inline constexpr u32 zimNO_REPLY_OF_ITS_OWN = 2011;  // "ZREN", controller
inline constexpr u32 zimNO_ROOM = 9001;              // "ZZ01", agent
inline constexpr u32 zimNOT_RECOGNISED = 9999;       // "ZZZZ", agent

// The reply to a request: eyecatcher "ZR" and the request's last two
// letters; code the request's plus 1000, but close, commit and connect
// (1003, 1004, 1005) are answered by 2004, 2005 and 2006.
constexpr u32 zimReplyCode(u32 requestCode) {
  switch (requestCode) {
    case zimCLOSE:
      return 2004;
    case zimCOMMIT:
      return 2005;
    case zimCONNECT:
      return 2006;
    default:
      return requestCode + 1000;
  }
}
constexpr zimKind zimReplyKind(const zimKind& request) {
  return zimKind{{'Z', 'R', request.EyeCatcher[2], request.EyeCatcher[3]},
                 zimReplyCode(request.Code)};
}

// Every request of the interface family, in code order.
inline constexpr zimKind zimRequests[] = {
    {{'Z', 'M', 'B', 'A'}, zimBACK},
    {{'Z', 'M', 'B', 'U'}, zimBROWSE_UNLOCK},
    {{'Z', 'M', 'C', 'L'}, zimCLOSE},
    {{'Z', 'M', 'C', 'M'}, zimCOMMIT},
    {{'Z', 'M', 'C', 'O'}, zimCONNECT},
    {{'Z', 'M', 'D', 'I'}, zimDISCONNECT},
    {{'Z', 'M', 'E', 'T'}, zimEND_CONNECTION},
    {{'Z', 'M', 'G', 'E'}, zimGET},
    {{'Z', 'M', 'I', 'N'}, zimINQUIRE},
    {{'Z', 'M', 'O', 'P'}, zimOPEN},
    {{'Z', 'M', 'P', 'U'}, zimPUT},
    {{'Z', 'M', 'P', '1'}, zimPUT1},
    {{'Z', 'M', 'S', 'A'}, zimSTART_AGENT},
    {{'Z', 'M', 'S', 'E'}, zimSET},
    {{'Z', 'M', 'S', 'H'}, zimSHUTDOWN},
    {{'Z', 'M', 'S', 'T'}, zimSTART_CONNECTION},
    {{'Z', 'M', 'C', 'P'}, zimCREATE_BUFFER},
    {{'Z', 'M', 'B', 'G'}, zimBEGIN},
    {{'Z', 'M', 'X', 'F'}, zimPARTICIPANT_FAILURE},
    {{'Z', 'M', 'S', 'X'}, zimSEGMENT},
};

// ---------------------------------------------------------------------------
// The common body.
// ---------------------------------------------------------------------------
//   0 EyeCatcher  4 Code  8 Reserved (0)
struct IPCCMessage {
  char EyeCatcher[4];
  u32 Code;
  u32 Reserved;
};
static_assert(sizeof(IPCCMessage) == 12);

//  12 Hconn: the agent-side connection token (-1 after a disconnect)
struct VKIRequest {
  IPCCMessage Header;
  VKHCONN Hconn;
};
static_assert(sizeof(VKIRequest) == 16);

//  12 CompCode  16 Reason
struct VKIReply {
  IPCCMessage Header;
  VKLONG CompCode;
  VKLONG Reason;
};
static_assert(sizeof(VKIReply) == 20);

// The common body written and recognised byte-wise, wherever the message
// lies.
inline void zimSetHeader(void* message, const zimKind& kind) {
  const IPCCMessage h{
      {kind.EyeCatcher[0], kind.EyeCatcher[1], kind.EyeCatcher[2], kind.EyeCatcher[3]},
      kind.Code,
      0};
  memcpy(message, &h, sizeof h);
}
inline bool zimIs(const void* message, const zimKind& kind) {
  IPCCMessage h;
  memcpy(&h, message, sizeof h);
  return memcmp(h.EyeCatcher, kind.EyeCatcher, 4) == 0 && h.Code == kind.Code;
}

// Byte-wise access at an offset: for the layouts that embed the public
// structures, whose alignment the message need not have.
template <typename T>
inline T zimGet(const void* message, u64 offset) {
  T v;
  memcpy(&v, static_cast<const unsigned char*>(message) + offset, sizeof v);
  return v;
}
template <typename T>
inline void zimPut(void* message, u64 offset, const T& v) {
  memcpy(static_cast<unsigned char*>(message) + offset, &v, sizeof v);
}

// ---------------------------------------------------------------------------
// Controller pipe.
// ---------------------------------------------------------------------------

// "ZMSA" (1018), 80 bytes: the library asks for an agent.
//  12 ProcessId  16 ThreadId  20 Threaded  24 Zero  28 ConnectOptions
//  32 AgentClass (0-2)  36 RecoveryToken (44)
struct ZMSA {
  IPCCMessage Header;
  u32 ProcessId;
  u32 ThreadId;
  u32 Threaded;  // 1 when the process runs the common services' threads
  u32 Zero;
  u32 ConnectOptions;
  u32 AgentClass;
  u8 RecoveryToken[44];
};
static_assert(sizeof(ZMSA) == 80);
static_assert(offsetof(ZMSA, ConnectOptions) == 28);
static_assert(offsetof(ZMSA, RecoveryToken) == 36);

// "ZRSA" (2018), 312 + n bytes: the controller's answer; the XA
// configuration's n bytes begin at 308.
//   20 AgentPipe (68)  88 ConnectionPipe (68)  156 ControllerPid  160 AgentPid
//  164 QMgrName (48)  212 ConnectionBlock (36)  248 StartConnection
//  252 UseCount  256 IdHandle  260 SuspendEvent (44)  304 XAConfigLength
//  308 XAConfig
struct ZRSA {
  VKIReply Reply;
  ZCP1 AgentPipe;
  ZCP1 ConnectionPipe;
  u32 ControllerPid;
  u32 AgentPid;
  char QMgrName[48];
  HSHMEMB ConnectionBlock;
  u32 StartConnection;  // 1: send "ZMST" on the agent pipe first
  u32 UseCount;         // echoed at offset 104 of "ZMCO"
  IDHDL IdHandle;
  HEV SuspendEvent;
  u32 XAConfigLength;
  u8 XAConfig[4];  // the first bytes of the configuration
};
static_assert(sizeof(ZRSA) == 312);
static_assert(offsetof(ZRSA, AgentPipe) == 20);
static_assert(offsetof(ZRSA, ConnectionPipe) == 88);
static_assert(offsetof(ZRSA, ControllerPid) == 156);
static_assert(offsetof(ZRSA, QMgrName) == 164);
static_assert(offsetof(ZRSA, ConnectionBlock) == 212);
static_assert(offsetof(ZRSA, StartConnection) == 248);
static_assert(offsetof(ZRSA, UseCount) == 252);
static_assert(offsetof(ZRSA, SuspendEvent) == 260);
static_assert(offsetof(ZRSA, XAConfigLength) == 304);
static_assert(offsetof(ZRSA, XAConfig) == 308);
constexpr u64 zimZRSALength(u32 configLength) { return sizeof(ZRSA) + u64{configLength}; }

// "ZMSH" (1020), 16 bytes: end the queue manager (0 controlled, 1
// immediate, 2 preemptive).  "ZRSH" (2020), 24 bytes.
struct ZMSH {
  IPCCMessage Header;
  u32 EndType;
};
static_assert(sizeof(ZMSH) == 16);
struct ZRSH {
  VKIReply Reply;
  u32 ControllerPid;
};
static_assert(sizeof(ZRSH) == 24);

// "ZREN" (2011), "ZZ01" (9001), "ZZZZ" (9999), "ZRSX" (2025) and the
// replies without fields: the bare 20-byte reply.
using ZREN = VKIReply;

// ---------------------------------------------------------------------------
// Agent pipe.
// ---------------------------------------------------------------------------

// "ZMST" (1021), 48 bytes: 12 the connection block's handle from "ZRSA".
struct ZMST {
  IPCCMessage Header;
  HSHMEMB ConnectionBlock;
};
static_assert(sizeof(ZMST) == 48);
// "ZRST" (2021), 24 bytes: 20 a null identifier handle.
struct ZRST {
  VKIReply Reply;
  IDHDL IdHandle;
};
static_assert(sizeof(ZRST) == 24);

// ---------------------------------------------------------------------------
// Connection pipe: interface requests and replies of fixed layout.
// ---------------------------------------------------------------------------

// "ZMCO" (1005), 160 bytes: offset 12 is the user number, not a handle.
//  12 UserNumber  16 Group  20 One  24 ProcessId  28 ThreadId
//  32 ApplName (28)  60 AccountingToken (32)  92 ConnectionFlags
//  96 ConnectOptions  100 BindingFlags  104 ReuseCount
// 108 UserIdentifier (12)  120 ProcessValue (40)
struct ZMCO {
  IPCCMessage Header;
  u32 UserNumber;
  u32 Group;
  u32 One;
  u32 ProcessId;
  u32 ThreadId;
  char ApplName[28];
  u8 AccountingToken[32];
  u32 ConnectionFlags;  // 7, plus 8 when units of work stay open at disconnect
  u32 ConnectOptions;
  u32 BindingFlags;
  u32 ReuseCount;
  char UserIdentifier[12];
  u8 ProcessValue[40];
};
static_assert(sizeof(ZMCO) == 160);
static_assert(offsetof(ZMCO, ApplName) == 32);
static_assert(offsetof(ZMCO, AccountingToken) == 60);
static_assert(offsetof(ZMCO, ConnectionFlags) == 92);
static_assert(offsetof(ZMCO, ReuseCount) == 104);
static_assert(offsetof(ZMCO, UserIdentifier) == 108);
static_assert(offsetof(ZMCO, ProcessValue) == 120);

// "ZRCO" (2006), 40 bytes; 20 to 36 only with CompCode below 2.
struct ZRCO {
  VKIReply Reply;
  VKHCONN AgentHconn;
  VKLONG QMgrCCSID;
  VKLONG MaxMsgLength;
  VKLONG MaxSegmentLength;  // the largest data length of one pipe message
  VKLONG ConnectResult;
};
static_assert(sizeof(ZRCO) == 40);
static_assert(offsetof(ZRCO, MaxSegmentLength) == 32);

// "ZMDI" (1008), 24 bytes.  Flags: 1 commit an open unit of work (else
// back it out), 2 the agent may keep the connection for reuse.
inline constexpr u32 zimDISC_COMMIT = 0x1;
inline constexpr u32 zimDISC_REUSABLE = 0x2;
struct ZMDI {
  VKIRequest Request;
  u32 Flags;
  u32 LeaveOpen;  // 1: the unit of work is neither committed nor backed out
};
static_assert(sizeof(ZMDI) == 24);
struct ZRDI {
  VKIReply Reply;
  u32 UowLeftActive;
};
static_assert(sizeof(ZRDI) == 24);

// "ZMCL" (1003) and "ZRCL" (2004), 24 bytes each.
struct ZMCL {
  VKIRequest Request;
  VKHOBJ Hobj;
  VKLONG Options;
};
static_assert(sizeof(ZMCL) == 24);
struct ZRCL {
  VKIReply Reply;
  VKHOBJ Hobj;
};
static_assert(sizeof(ZRCL) == 24);

// "ZMIN" (1014), 36 + 4s bytes: 32 the s selectors.  "ZRIN" (2014),
// 24 + 4i + c bytes: 20 the i integer attributes, then c characters.
struct ZMIN {
  VKIRequest Request;
  VKHOBJ Hobj;
  VKLONG SelectorCount;
  VKLONG IntAttrCount;
  VKLONG CharAttrLength;
};
static_assert(sizeof(ZMIN) == 32);
constexpr u64 zimZMINLength(VKLONG s) { return 36 + 4 * u64(s > 0 ? s : 0); }
constexpr u64 zimZRINLength(VKLONG i, VKLONG c) {
  return 24 + 4 * u64(i > 0 ? i : 0) + u64(c > 0 ? c : 0);
}
inline constexpr u64 zimZRIN_INTEGERS = 20;
// "ZMSE" (1019), 36 + 4s + 4i + c bytes: the same fields as "ZMIN", then
// the selectors, the integer attributes and the characters.  "ZRSE" 20.
using ZMSE = ZMIN;
constexpr u64 zimZMSELength(VKLONG s, VKLONG i, VKLONG c) {
  return 36 + 4 * u64(s > 0 ? s : 0) + 4 * u64(i > 0 ? i : 0) + u64(c > 0 ? c : 0);
}
inline constexpr u64 zimZMIN_SELECTORS = 32;

// "ZMCM" (1004) and "ZMBA" (1001), 16 bytes: the bare request.  Their
// replies "ZRCM" (2005) and "ZRBA" (2001), 20 bytes.

// "ZMBG" (1023), 20 + 4n bytes.  "ZRBG" (2023), 164 + 4n bytes: the XA
// transaction identifier (140), the number k of participants and their k
// resource-manager identifiers.
struct ZMBG {
  VKIRequest Request;
  VKLONG Count;
};
static_assert(sizeof(ZMBG) == 20);
constexpr u64 zimZMBGLength(VKLONG n) { return sizeof(ZMBG) + 4 * u64(n > 0 ? n : 0); }
struct ZRBG {
  VKIReply Reply;
  u8 Xid[140];
  VKLONG Count;
};
static_assert(sizeof(ZRBG) == 164);
static_assert(offsetof(ZRBG, Count) == 160);
constexpr u64 zimZRBGLength(VKLONG k) { return sizeof(ZRBG) + 4 * u64(k > 0 ? k : 0); }

// "ZMXF" (1024), 24 + 4k bytes: room for k identifiers, n of them present.
struct ZMXF {
  VKIRequest Request;
  u32 Flags;
  VKLONG Count;
};
static_assert(sizeof(ZMXF) == 24);
constexpr u64 zimZMXFLength(VKLONG k) { return sizeof(ZMXF) + 4 * u64(k > 0 ? k : 0); }

// "ZMET" (1012), 12 bytes: the header alone; the agent ends the connection
// and answers nothing.
inline constexpr u64 zimZMET_LENGTH = sizeof(IPCCMessage);

// ---------------------------------------------------------------------------
// Connection pipe: the layouts that embed public structures.  Offsets
// follow from the structures' native sizes (vkapi.h); each table's last
// entry is where the variable part begins.
// ---------------------------------------------------------------------------

// "ZMOP" (1015), fixed part then n object records (96 each).
namespace zmop {
inline constexpr u64 kConnectOptions = 16;
inline constexpr u64 kOptions = 20;
inline constexpr u64 kOD = 24;
inline constexpr u64 kObjectRecords = kOD + sizeof(VKOD);
}  // namespace zmop
// "ZROP" (2015): then n response records (8 each).
namespace zrop {
inline constexpr u64 kHobj = 20;
inline constexpr u64 kOD = 24;
inline constexpr u64 kResponseRecords = kOD + sizeof(VKOD);
}  // namespace zrop
constexpr u64 zimZMOPLength(VKLONG n) {
  return zmop::kObjectRecords + u64(n > 0 ? n : 0) * sizeof(VKOR);
}
constexpr u64 zimZROPLength(VKLONG n) {
  return zrop::kResponseRecords + u64(n > 0 ? n : 0) * sizeof(VKRR);
}

// "ZMGE" (1013), 492 bytes.  "ZRGE" (2013): a 492-byte header, then d
// bytes of data, d = min(data length, L).
namespace zmge {
inline constexpr u64 kConnectOptions = 16;
inline constexpr u64 kHobj = 20;
inline constexpr u64 kMD = 24;
inline constexpr u64 kGMO = kMD + sizeof(VKMD);
inline constexpr u64 kBufferLength = kGMO + sizeof(VKGMO);
inline constexpr u64 kLength = kBufferLength + 4;
}  // namespace zmge
namespace zrge {
inline constexpr u64 kMD = 20;
inline constexpr u64 kGMO = kMD + sizeof(VKMD);
inline constexpr u64 kDataLength = kGMO + sizeof(VKGMO);
inline constexpr u64 kResultWord = kDataLength + 4;
inline constexpr u64 kData = kResultWord + 4;  // the header's length
}  // namespace zrge
static_assert(zmge::kLength == 492 && zrge::kData == 492);

// "ZMPU" (1016): fixed part, the r bytes of put-message records, then the
// L bytes of data.  "ZRPU" (2016): fixed part, the records as updated, then
// n response records.
namespace zmpu {
inline constexpr u64 kConnectOptions = 16;
inline constexpr u64 kHobj = 20;
inline constexpr u64 kBufferLength = 24;
inline constexpr u64 kMD = 28;
inline constexpr u64 kPMO = kMD + sizeof(VKMD);
inline constexpr u64 kRecords = kPMO + sizeof(VKPMO);
}  // namespace zmpu
namespace zrpu {
inline constexpr u64 kMD = 20;
inline constexpr u64 kPMO = kMD + sizeof(VKMD);
inline constexpr u64 kRecords = kPMO + sizeof(VKPMO);
}  // namespace zrpu
constexpr u64 zimZMPULength(u64 recordBytes, VKLONG bufferLength) {
  return zmpu::kRecords + recordBytes + u64(bufferLength > 0 ? bufferLength : 0);
}
constexpr u64 zimZRPULength(u64 recordBytes, VKLONG responses) {
  return zrpu::kRecords + recordBytes + u64(responses > 0 ? responses : 0) * sizeof(VKRR);
}

// The bytes of put-message records a put's options select: each record
// carries the fields the record-field flags name (message, correlation and
// group identifiers 24 each, feedback 4, accounting token 32), and records
// travel only when the options give a count and an offset or a pointer.
constexpr u64 zimPutRecordBytes(const VKPMO& pmo) {
  if (pmo.RecsPresent <= 0 || (pmo.PutMsgRecOffset == 0 && pmo.PutMsgRecPtr == nullptr)) return 0;
  const u32 f = static_cast<u32>(pmo.PutMsgRecFields);
  const u64 each = ((f & VKPMRF_MSG_ID) ? 24 : 0) + ((f & VKPMRF_CORREL_ID) ? 24 : 0) +
                   ((f & VKPMRF_GROUP_ID) ? 24 : 0) + ((f & VKPMRF_FEEDBACK) ? 4 : 0) +
                   ((f & VKPMRF_ACCOUNTING_TOKEN) ? 32 : 0);
  return each * u64(pmo.RecsPresent);
}

// "ZMP1" (1017): fixed part, r bytes of put-message records, m object
// records, then L bytes of data.  "ZRP1" (2017): fixed part, the records,
// then m response records.  The two 48-byte put-one state blocks and the
// state word are the connection's, kept by the library between calls.
inline constexpr u64 zimPUT1_STATE = 48;
namespace zmp1 {
inline constexpr u64 kConnectOptions = 16;
inline constexpr u64 kState1 = 20;
inline constexpr u64 kState2 = kState1 + zimPUT1_STATE;
inline constexpr u64 kStateWord = kState2 + zimPUT1_STATE;
inline constexpr u64 kBufferLength = kStateWord + 4;
inline constexpr u64 kOD = kBufferLength + 4;
inline constexpr u64 kMD = kOD + sizeof(VKOD);
inline constexpr u64 kPMO = kMD + sizeof(VKMD);
inline constexpr u64 kRecords = kPMO + sizeof(VKPMO);
}  // namespace zmp1
namespace zrp1 {
inline constexpr u64 kOD = 20;
inline constexpr u64 kMD = kOD + sizeof(VKOD);
inline constexpr u64 kPMO = kMD + sizeof(VKMD);
inline constexpr u64 kState1 = kPMO + sizeof(VKPMO);
inline constexpr u64 kStateWord = kState1 + zimPUT1_STATE;
inline constexpr u64 kRecords = kStateWord + 4;
}  // namespace zrp1
constexpr u64 zimZMP1Length(u64 recordBytes, VKLONG objectRecords, VKLONG bufferLength) {
  return zmp1::kRecords + recordBytes + u64(objectRecords > 0 ? objectRecords : 0) * sizeof(VKOR) +
         u64(bufferLength > 0 ? bufferLength : 0);
}
constexpr u64 zimZRP1Length(u64 recordBytes, VKLONG responses) {
  return zrp1::kRecords + recordBytes + u64(responses > 0 ? responses : 0) * sizeof(VKRR);
}

// "ZMBU" (1002), 120 bytes: the object handle and the get options (100).
namespace zmbu {
inline constexpr u64 kHobj = 16;
inline constexpr u64 kGMO = 20;
inline constexpr u64 kLength = kGMO + sizeof(VKGMO);
}  // namespace zmbu
static_assert(zmbu::kLength == 120);

// ---------------------------------------------------------------------------
// Connection pipe: the transport.
// ---------------------------------------------------------------------------

// "ZMCP" (1022), 16 bytes: the size of the buffer the library needs.
// "ZRCP" (2022) is exactly that size; the library writes its request over it.
struct ZMCP {
  IPCCMessage Header;
  u32 Size;
};
static_assert(sizeof(ZMCP) == 16);

// "ZMSX" (1025): a 32-byte header, then the segment's data.  Flags: 1 the
// first segment, 0 a middle one, 2 the last.  CompCode and Reason are 0
// in the agent's segments and not used in the library's.
inline constexpr u32 zimSEGMENT_MIDDLE = 0;
inline constexpr u32 zimSEGMENT_FIRST = 1;
inline constexpr u32 zimSEGMENT_LAST = 2;
struct ZMSX {
  VKIReply Reply;
  u32 SegmentFlag;
  u32 DataLength;   // bytes of this segment
  u32 TotalLength;  // of the carried message
};
static_assert(sizeof(ZMSX) == 32);
static_assert(offsetof(ZMSX, SegmentFlag) == 20);
static_assert(offsetof(ZMSX, TotalLength) == 28);
inline constexpr u32 zimSEGMENT_HEADER = sizeof(ZMSX);

// ---------------------------------------------------------------------------
// Segments and lengths.
// ---------------------------------------------------------------------------

// The largest data length of one pipe message on a connection, from the
// queue manager's IPCCExtensionSize: max(size - 65536, 65536).  The agent
// reports it at offset 32 of "ZRCO".
constexpr u64 zimSegmentLimit(i32 extensionSize) {
  const u64 s = extensionSize > 0 ? u64(extensionSize) : 0;
  return s > 65536 + 65536 ? s - 65536 : 65536;
}

// How a message of Length bytes travels when one pipe message carries at
// most Limit bytes of data: whole (Count 1, no segment header), or in Count
// segments of at most DataLength bytes, all sent in one message of
// MessageSize bytes (the data plus the 32-byte segment header).
struct zimSegmentPlan {
  u64 Count;
  u64 DataLength;
  u64 MessageSize;
  bool segmented() const { return Count > 1; }
};
constexpr u64 zimCeilDiv(u64 a, u64 b) { return b == 0 ? 0 : (a + b - 1) / b; }

// A request from the library: n = ceil(L / M) segments of P = ceil(L / n).
constexpr zimSegmentPlan zimRequestSegments(u64 length, u64 limit) {
  if (limit == 0 || length <= limit) return {1, length, length};
  const u64 n = zimCeilDiv(length, limit);
  const u64 p = zimCeilDiv(length, n);
  return {n, p, p + zimSEGMENT_HEADER};
}

// A get reply from the agent: n = ceil(R / C), P = min(ceil(R / n), 65536)
// but never below the 492-byte reply header, which the first segment
// carries whole.
inline constexpr u64 zimREPLY_SEGMENT_MAX = 65536;
constexpr zimSegmentPlan zimReplySegments(u64 length, u64 limit) {
  if (limit == 0 || length <= limit) return {1, length, length};
  const u64 n = zimCeilDiv(length, limit);
  u64 p = zimCeilDiv(length, n);
  if (p > zimREPLY_SEGMENT_MAX) p = zimREPLY_SEGMENT_MAX;
  if (p < zrge::kData) p = zrge::kData;
  return {n, p, p + zimSEGMENT_HEADER};
}

// Segment k of a plan: its flag and the bytes it carries (the last one
// what is left).
constexpr u32 zimSegmentFlag(u64 k, u64 count) {
  return k == 0 ? zimSEGMENT_FIRST : (k + 1 == count ? zimSEGMENT_LAST : zimSEGMENT_MIDDLE);
}
constexpr u64 zimSegmentBytes(const zimSegmentPlan& plan, u64 length, u64 k) {
  const u64 start = k * plan.DataLength;
  if (start >= length) return 0;
  return length - start < plan.DataLength ? length - start : plan.DataLength;
}

// What a get asks of the binding for: the whole buffer with the complete
// message option, else no more than the queue manager's maximum message
// length; never negative.
constexpr u64 zimGetTransferLength(VKLONG bufferLength, VKLONG maxMsgLength, VKLONG getOptions) {
  const u64 l = bufferLength > 0 ? u64(bufferLength) : 0;
  if (getOptions & VKGMO_COMPLETE_MSG) return l;
  const u64 m = maxMsgLength > 0 ? u64(maxMsgLength) : 0;
  return l < m ? l : m;
}

// The longest reply a get can have: no message is longer than the
// queue manager's maximum, so min(buffer length, maximum) + 492, whatever
// the options.
constexpr u64 zimGetReplyLength(VKLONG bufferLength, VKLONG maxMsgLength) {
  return zimGetTransferLength(bufferLength, maxMsgLength, 0) + zrge::kData;
}

// ---------------------------------------------------------------------------
// Connection pipe: the service-provider family.  Requests "ZV..", codes
// 5001-5030 (5029 unused); replies "ZW" and the request's last two letters,
// code + 1000, but the two name look-ups cross: "ZVIM" 5004 is answered by
// "ZWIM" 6005 and "ZVIR" 5005 by "ZWIR" 6004.  Every request carries the
// agent-side connection token at 12; every reply CompCode and Reason.
// Offsets are fixed (no public structure travels but the 112-byte object
// selector); fields are read and written through zimGet/zimPut.
// ---------------------------------------------------------------------------
inline constexpr u32 zimSPI_DELETE = 5001;                  // "ZVDE"
inline constexpr u32 zimSPI_DEFINE = 5002;                  // "ZVDI"
inline constexpr u32 zimSPI_INQ1 = 5003;                    // "ZVI1"
inline constexpr u32 zimSPI_INQ_VK_NAME = 5004;             // "ZVIM"
inline constexpr u32 zimSPI_INQ_REAL_NAME = 5005;           // "ZVIR"
inline constexpr u32 zimSPI_PERF1 = 5006;                   // "ZVPE"
inline constexpr u32 zimSPI_PURGE = 5007;                   // "ZVPU"
inline constexpr u32 zimSPI_RECORD_IMAGE = 5008;            // "ZVRI"
inline constexpr u32 zimSPI_REBUILD_OBJECT = 5009;          // "ZVRO"
inline constexpr u32 zimSPI_SET1 = 5010;                    // "ZVS1"
inline constexpr u32 zimSPI_ENQUIRE_TRANSACTIONS = 5011;    // "ZVET"
inline constexpr u32 zimSPI_RESOLVE_TRANSACTION = 5012;     // "ZVRT"
inline constexpr u32 zimSPI_ADOPT_USER = 5013;              // "ZVAU"
inline constexpr u32 zimSPI_GET_AUTHORITY = 5014;           // "ZVGA"
inline constexpr u32 zimSPI_SET_AUTHORITY = 5015;           // "ZVSA"
inline constexpr u32 zimSPI_CREATE_SCRATCH_PAD = 5016;      // "ZVTD"
inline constexpr u32 zimSPI_DELETE_SCRATCH_PAD = 5017;      // "ZVTC"
inline constexpr u32 zimSPI_OPEN_SCRATCH_PAD = 5018;        // "ZVTO"
inline constexpr u32 zimSPI_CLOSE_SCRATCH_PAD = 5019;       // "ZVTL"
inline constexpr u32 zimSPI_QUERY_SCRATCH_PAD = 5020;       // "ZVTQ"
inline constexpr u32 zimSPI_UPDATE_SCRATCH_PAD = 5021;      // "ZVTU"
inline constexpr u32 zimSPI_PREPARE = 5022;                 // "ZVPR"
inline constexpr u32 zimSPI_INQUIRE_RESOURCE_MGRS = 5023;   // "ZVRM"
inline constexpr u32 zimSPI_INQUIRE_XA_TRANSACTIONS = 5024; // "ZVIX"
inline constexpr u32 zimSPI_DELIVER_OUTCOME = 5025;         // "ZVDO"
inline constexpr u32 zimSPI_RESOLVE_XA_TRANSACTIONS = 5026; // "ZVRX"
inline constexpr u32 zimSPI_REPORT_LOG_INFO = 5027;         // "ZVLI"
inline constexpr u32 zimSPI_REFRESH_CACHE = 5028;           // "ZVRC"
inline constexpr u32 zimSPI_CANCEL_WAITER = 5030;           // "ZVCW"

constexpr u32 zimSPIReplyCode(u32 requestCode) {
  if (requestCode == zimSPI_INQ_VK_NAME) return 6005;
  if (requestCode == zimSPI_INQ_REAL_NAME) return 6004;
  return requestCode + 1000;
}
constexpr zimKind zimSPIReplyKind(const zimKind& request) {
  return zimKind{{'Z', 'W', request.EyeCatcher[2], request.EyeCatcher[3]},
                 zimSPIReplyCode(request.Code)};
}

// Every request of the family, in code order.
inline constexpr zimKind zimSPIRequests[] = {
    {{'Z', 'V', 'D', 'E'}, zimSPI_DELETE},
    {{'Z', 'V', 'D', 'I'}, zimSPI_DEFINE},
    {{'Z', 'V', 'I', '1'}, zimSPI_INQ1},
    {{'Z', 'V', 'I', 'M'}, zimSPI_INQ_VK_NAME},
    {{'Z', 'V', 'I', 'R'}, zimSPI_INQ_REAL_NAME},
    {{'Z', 'V', 'P', 'E'}, zimSPI_PERF1},
    {{'Z', 'V', 'P', 'U'}, zimSPI_PURGE},
    {{'Z', 'V', 'R', 'I'}, zimSPI_RECORD_IMAGE},
    {{'Z', 'V', 'R', 'O'}, zimSPI_REBUILD_OBJECT},
    {{'Z', 'V', 'S', '1'}, zimSPI_SET1},
    {{'Z', 'V', 'E', 'T'}, zimSPI_ENQUIRE_TRANSACTIONS},
    {{'Z', 'V', 'R', 'T'}, zimSPI_RESOLVE_TRANSACTION},
    {{'Z', 'V', 'A', 'U'}, zimSPI_ADOPT_USER},
    {{'Z', 'V', 'G', 'A'}, zimSPI_GET_AUTHORITY},
    {{'Z', 'V', 'S', 'A'}, zimSPI_SET_AUTHORITY},
    {{'Z', 'V', 'T', 'D'}, zimSPI_CREATE_SCRATCH_PAD},
    {{'Z', 'V', 'T', 'C'}, zimSPI_DELETE_SCRATCH_PAD},
    {{'Z', 'V', 'T', 'O'}, zimSPI_OPEN_SCRATCH_PAD},
    {{'Z', 'V', 'T', 'L'}, zimSPI_CLOSE_SCRATCH_PAD},
    {{'Z', 'V', 'T', 'Q'}, zimSPI_QUERY_SCRATCH_PAD},
    {{'Z', 'V', 'T', 'U'}, zimSPI_UPDATE_SCRATCH_PAD},
    {{'Z', 'V', 'P', 'R'}, zimSPI_PREPARE},
    {{'Z', 'V', 'R', 'M'}, zimSPI_INQUIRE_RESOURCE_MGRS},
    {{'Z', 'V', 'I', 'X'}, zimSPI_INQUIRE_XA_TRANSACTIONS},
    {{'Z', 'V', 'D', 'O'}, zimSPI_DELIVER_OUTCOME},
    {{'Z', 'V', 'R', 'X'}, zimSPI_RESOLVE_XA_TRANSACTIONS},
    {{'Z', 'V', 'L', 'I'}, zimSPI_REPORT_LOG_INFO},
    {{'Z', 'V', 'R', 'C'}, zimSPI_REFRESH_CACHE},
    {{'Z', 'V', 'C', 'W'}, zimSPI_CANCEL_WAITER},
};

inline constexpr u64 zimLOS_LENGTH = 112;   // the object selector
inline constexpr u64 zimNAME_LENGTH = 48;   // a name field
inline constexpr u64 zimSTATS_LENGTH = 24;  // the statistics block
inline constexpr u64 zimIDENTITY_LENGTH = 52;
inline constexpr u64 zimTHIRD_AREA = 7;     // the real-name look-up's third area

// A count or length as it travels, widened: negative counts are none.
constexpr u64 zimCount(VKLONG n) { return n > 0 ? u64(n) : 0; }

// Request offsets (from the start of the message).
namespace zv {
// "ZVDI" 196 + 4s + 4i + c
inline constexpr u64 kDefOptions = 16, kDefSelector = 20, kDefLikeName = 132, kDefS = 180,
                     kDefI = 184, kDefC = 188, kDefArrays = 192;
// "ZVDE" 132
inline constexpr u64 kDelOptions = 16, kDelSelector = 20, kDelLength = 132;
// "ZVPE" 152; "ZVPU", "ZVRO", "ZVRI" 128 (the selector alone)
inline constexpr u64 kSelector = 16, kSelectorLength = 128, kPerfStats = 128, kPerfLength = 152;
// "ZVI1" 144 + 4s
inline constexpr u64 kInqS = 128, kInqI = 132, kInqC = 136, kInqSelectors = 140;
// "ZVS1" 148 + 4s + 4i + c
inline constexpr u64 kSetOptions = 128, kSetS = 132, kSetI = 136, kSetC = 140, kSetArrays = 144;
// "ZVIR" 140
inline constexpr u64 kRealP = 128, kRealQ = 132, kRealR = 136, kRealLength = 140;
// "ZVIM" 28 + p + q
inline constexpr u64 kVKP = 16, kVKQ = 20, kVKNames = 24;
// "ZVET", "ZVIX" 24; "ZVRM" 20
inline constexpr u64 kBufferLength = 16, kSelection = 20, kSelectionLength = 24, kRMLength = 20;
// "ZVRT" 43
inline constexpr u64 kAction = 16, kXid = 20, kXidLength = 20, kResolveLength = 43;
// "ZVDO" 28
inline constexpr u64 kDeliverThird = 16, kDeliverFirst = 20, kDeliverSecond = 24, kDeliverLength = 28;
// "ZVAU" 140
inline constexpr u64 kAdoptOptions = 16, kAdoptApplName = 20, kAdoptApplType = 48,
                     kAdoptAccounting = 52, kAdoptIdentity = 84, kAdoptExtra = 136,
                     kAdoptLength = 140;
// "ZVSA", "ZVGA" 136 + e + d
inline constexpr u64 kAuthObject = 16, kAuthE = 64, kAuthD = 68, kAuthEntityType = 72,
                     kAuthName2 = 76, kAuthObjectType = 124, kAuthWord = 128, kAuthNames = 132;
// "ZVTD" 72; "ZVTC", "ZVTO" 64; "ZVTL" 20
inline constexpr u64 kPadName = 16, kPadDataLength = 64, kPadRecords = 68, kPadCreateLength = 72,
                     kPadNameLength = 64, kPadHobj = 16, kPadCloseLength = 20;
// "ZVTQ", "ZVTU" 31 + L
inline constexpr u64 kPadFlags = 20, kPadL = 24, kPadData = 28;
// "ZVRC" 176
inline constexpr u64 kRefreshName = 16, kRefreshSelector = 64, kRefreshLength = 176;
// "ZVCW" 28
inline constexpr u64 kCancelPid = 16, kCancelTid = 20, kCancelOptions = 24, kCancelLength = 28;
// "ZVRX", "ZVPR" 16: the bare request.
inline constexpr u64 kBareLength = 16;
}  // namespace zv

// Request sizes that follow from the call's counts, in 64 bits.
constexpr u64 zimZVDILength(VKLONG s, VKLONG i, VKLONG c) {
  return 196 + 4 * zimCount(s) + 4 * zimCount(i) + zimCount(c);
}
constexpr u64 zimZVI1Length(VKLONG s) { return 144 + 4 * zimCount(s); }
constexpr u64 zimZVS1Length(VKLONG s, VKLONG i, VKLONG c) {
  return 148 + 4 * zimCount(s) + 4 * zimCount(i) + zimCount(c);
}
constexpr u64 zimZVIMLength(VKLONG p, VKLONG q) { return 28 + zimCount(p) + zimCount(q); }
constexpr u64 zimZVAuthLength(u64 e, u64 d) { return 136 + e + d; }
constexpr u64 zimZVPadDataLength(VKLONG l) { return 31 + zimCount(l); }

// Reply offsets and sizes.
namespace zw {
inline constexpr u64 kData = 20;  // the first field of every reply
// "ZWIR": three length words, then the areas
inline constexpr u64 kRealL1 = 20, kRealL2 = 24, kRealL3 = 28, kRealAreas = 32;
// "ZWIM" 72
inline constexpr u64 kVKName = 20, kVKWord = 68, kVKLength = 72;
// "ZWET" 27 + L: count, data; "ZWRM"/"ZWIX" 31 + L: count, second word, data
inline constexpr u64 kCount = 20, kETData = 24, kSecond = 24, kRMData = 28;
// "ZWLI" 35 + L
inline constexpr u64 kLogFirst = 20, kLogSecond = 24, kLogLength = 28, kLogText = 32;
// "ZWTQ" 27 + L
inline constexpr u64 kPadLength = 20, kPadBuffer = 24;
// "ZWPE" 44
inline constexpr u64 kPerfLength = 44;
// "ZWGA", "ZWTO", "ZWTL" 24: one word at 20
inline constexpr u64 kWordLength = 24;
}  // namespace zw

constexpr u64 zimZWErrorsLength(VKLONG s) { return 24 + 4 * zimCount(s); }
constexpr u64 zimZWI1Length(VKLONG i, VKLONG c) { return 24 + 4 * zimCount(i) + zimCount(c); }
constexpr u64 zimZWIRLength(u64 p, u64 q, u64 r) { return 36 + p + q + r; }
constexpr u64 zimZWETLength(VKLONG l) { return 27 + zimCount(l); }
constexpr u64 zimZWRMLength(VKLONG l) { return 31 + zimCount(l); }
constexpr u64 zimZWLILength(VKLONG l) { return 35 + zimCount(l); }
constexpr u64 zimZWTQLength(VKLONG l) { return 27 + zimCount(l); }

// ---------------------------------------------------------------------------
// Connection pipe: the XA family.  Requests "ZX.." (3001-3010, in the
// alphabetical order of the XA verbs, then ax_reg and ax_unreg), replies
// "ZYRC" and "ZYRE" (4001-4003).  "ZXST" stands on three requests; the
// code tells them apart.
//
// A transaction identity travels as the 148-byte XTranid (lib/lqm/txn/
// xtranid.h): 0 version (2), 4 kind (0 none, 2 an XA XID), 8 the 140-byte
// XID: 8 formatID, 12 gtrid_length, 16 bqual_length, 20 128 data bytes.
// Each length lies in 0-64; an identity outside that is malformed on
// either side.
// ---------------------------------------------------------------------------
inline constexpr u32 zimXA_CLOSE = 3001;     // "ZXCL"
inline constexpr u32 zimXA_COMMIT = 3002;    // "ZXCO"
inline constexpr u32 zimXA_END = 3003;       // "ZXEN"
inline constexpr u32 zimXA_OPEN = 3004;      // "ZXOP"
inline constexpr u32 zimXA_PREPARE = 3005;   // "ZXPR"
inline constexpr u32 zimXA_RECOVER = 3006;   // "ZXRE"
inline constexpr u32 zimXA_ROLLBACK = 3007;  // "ZXRO"
inline constexpr u32 zimXA_START = 3008;     // "ZXST"
inline constexpr u32 zimAX_REG = 3009;       // "ZXST"
inline constexpr u32 zimAX_UNREG = 3010;     // "ZXST"
inline constexpr u32 zimXA_REPLY = 4001;          // "ZYRC", 24 bytes
inline constexpr u32 zimXA_RECOVER_REPLY = 4002;  // "ZYRE", 28 + 148n bytes
inline constexpr u32 zimAX_REG_REPLY = 4003;      // "ZYRC", 164 bytes

// Every request of the family, in code order.
inline constexpr zimKind zimXARequests[] = {
    {{'Z', 'X', 'C', 'L'}, zimXA_CLOSE},   {{'Z', 'X', 'C', 'O'}, zimXA_COMMIT},
    {{'Z', 'X', 'E', 'N'}, zimXA_END},     {{'Z', 'X', 'O', 'P'}, zimXA_OPEN},
    {{'Z', 'X', 'P', 'R'}, zimXA_PREPARE}, {{'Z', 'X', 'R', 'E'}, zimXA_RECOVER},
    {{'Z', 'X', 'R', 'O'}, zimXA_ROLLBACK}, {{'Z', 'X', 'S', 'T'}, zimXA_START},
    {{'Z', 'X', 'S', 'T'}, zimAX_REG},     {{'Z', 'X', 'S', 'T'}, zimAX_UNREG},
};
// The reply that answers a request of the family.
constexpr zimKind zimXAReplyKind(u32 requestCode) {
  if (requestCode == zimXA_RECOVER) return zimKind{{'Z', 'Y', 'R', 'E'}, zimXA_RECOVER_REPLY};
  if (requestCode == zimAX_REG) return zimKind{{'Z', 'Y', 'R', 'C'}, zimAX_REG_REPLY};
  return zimKind{{'Z', 'Y', 'R', 'C'}, zimXA_REPLY};
}

inline constexpr u64 zimXA_INFO_LENGTH = 256;  // NUL-padded, unterminated at 256
inline constexpr u64 zimXTRANID_LENGTH = 148;
inline constexpr u64 zimXID_LENGTH = 140;
inline constexpr u32 zimXTRANID_VERSION = 2;
inline constexpr u32 zimXTRANID_NONE = 0;
inline constexpr u32 zimXTRANID_XA = 2;
inline constexpr i32 zimXID_PART_MAX = 64;  // the most of gtrid_length and of bqual_length
// Inside a 140-byte XID.
inline constexpr u64 zimXID_FORMAT = 0, zimXID_GTRID_LENGTH = 4, zimXID_BQUAL_LENGTH = 8,
                     zimXID_DATA = 12;
// Inside a 148-byte XTranid.
inline constexpr u64 zimXTRANID_KIND = 4, zimXTRANID_XID = 8;

// Whether an XID (140 bytes, anywhere) has both lengths in 0-64.
inline bool zimXidLengthsOk(const void* xid) {
  const i32 g = zimGet<i32>(xid, zimXID_GTRID_LENGTH), b = zimGet<i32>(xid, zimXID_BQUAL_LENGTH);
  return g >= 0 && g <= zimXID_PART_MAX && b >= 0 && b <= zimXID_PART_MAX;
}

// "ZXCL" (3001), 276 bytes, and "ZXOP" (3004), 280 bytes.
//  12 Info (256)  268 RmId  272 Flags  [276 ConnectionFlags, "ZXOP" only]
struct ZXCL {
  IPCCMessage Header;
  char Info[256];
  i32 RmId;
  i32 Flags;
};
static_assert(sizeof(ZXCL) == 276);
static_assert(offsetof(ZXCL, RmId) == 268 && offsetof(ZXCL, Flags) == 272);
struct ZXOP {
  IPCCMessage Header;
  char Info[256];
  i32 RmId;
  i32 Flags;
  u32 ConnectionFlags;
};
static_assert(sizeof(ZXOP) == 280);
static_assert(offsetof(ZXOP, ConnectionFlags) == 276);

// "ZXCO" (3002), "ZXEN" (3003), "ZXPR" (3005), "ZXRO" (3007), "ZXST"
// (3008), 168 bytes: the branch request.
//  12 Tranid (148)  160 RmId  164 Flags
struct ZXTR {
  IPCCMessage Header;
  u8 Tranid[148];
  i32 RmId;
  i32 Flags;
};
static_assert(sizeof(ZXTR) == 168);
static_assert(offsetof(ZXTR, Tranid) == 12 && offsetof(ZXTR, RmId) == 160 &&
              offsetof(ZXTR, Flags) == 164);

// "ZXRE" (3006), 24 bytes.  12 Count (XIDs wanted)  16 RmId  20 Options
struct ZXRE {
  IPCCMessage Header;
  i32 Count;
  i32 RmId;
  u32 Options;
};
static_assert(sizeof(ZXRE) == 24);
// The enquiry options of a recover, from the caller's XA flags.
inline constexpr u32 zimXA_ENQUIRE = 0x0004008A;
inline constexpr u32 zimXA_ENQUIRE_START = 0x0005008A;
inline constexpr u32 zimXA_ENQUIRE_END = 0x00020000;  // added

// "ZXST" ax_reg (3009), 24 bytes: 12 Hconn  16 RmId  20 Flags.
// "ZXST" ax_unreg (3010), 20 bytes: 12 RmId  16 Flags.
struct ZXAR {
  IPCCMessage Header;
  VKHCONN Hconn;
  i32 RmId;
  i32 Flags;
};
static_assert(sizeof(ZXAR) == 24);
struct ZXAU {
  IPCCMessage Header;
  i32 RmId;
  i32 Flags;
};
static_assert(sizeof(ZXAU) == 20);

// "ZYRC" (4001), 24 bytes: 12 CompCode (0)  16 Reason (0)  20 the XA
// call's return code at the queue manager (an internal code).
struct ZYRC {
  VKIReply Reply;
  u32 ReturnCode;
};
static_assert(sizeof(ZYRC) == 24);
// "ZYRE" (4002), 28 + 148n bytes: 24 n, then n XTranid blocks.
struct ZYRE {
  VKIReply Reply;
  u32 ReturnCode;
  u32 Count;
};
static_assert(sizeof(ZYRE) == 28);
constexpr u64 zimZYRELength(u64 n) { return sizeof(ZYRE) + zimXTRANID_LENGTH * n; }
// "ZYRC" (4003), 164 bytes: 24 the XID of the global unit of work, or a
// null XID (formatID -1).
struct ZYAR {
  VKIReply Reply;
  u32 ReturnCode;
  u8 Xid[140];
};
static_assert(sizeof(ZYAR) == 164);
