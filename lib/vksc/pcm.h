// The command processors' and the command runner's own interface: the
// verbs they call (one replaceable table, so that tests can fail a put or
// capture what is dead-lettered), the error identifier, the requester
// identity, the output routines that take the common services' insert
// block, and the processors of the dispatch table.  Nothing here leaves
// libqmlink_r but the C entries, which vksc.h and this header declare.
#pragma once

#include <cstdint>
#include <cstring>

#include "lpi.h"
#include "rrx.h"
#include "vkapi.h"
#include "vksc.h"
#include "vkscrc.h"
#include "xcs.h"

namespace pcm {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// The calls the frame and the runner make of the interface library and of
// the message service.  pcmVerbs holds the real ones; a test may replace
// an entry and must put it back.
struct Verbs {
  void (*Put)(VKHCONN, VKHOBJ, VKMD*, VKPMO*, VKLONG, const void*, VKLONG*, VKLONG*);
  void (*Put1)(VKHCONN, VKOD*, VKMD*, VKPMO*, VKLONG, const void*, VKLONG*, VKLONG*);
  void (*Inq1)(VKHCONN, LOS*, VKLONG, const VKLONG*, VKLONG, VKLONG*, VKLONG, VKCHAR*, VKLONG*,
               VKLONG*);
  void (*QueryHpool)(VKHCONN, HSUBPOOL*, VKLONG*, VKLONG*);
  xcsRC (*Display)(HSUBPOOL, u32, XMSA, u32);
  // The kernel calls of the object commands.
  void (*Define)(VKHCONN, VKLONG, LOS*, const char*, VKLONG, const VKLONG*, VKLONG, const VKLONG*,
                 VKLONG, const VKCHAR*, VKLONG*, VKLONG*, VKLONG*);
  void (*Set1)(VKHCONN, LOS*, VKLONG, VKLONG, const VKLONG*, VKLONG, const VKLONG*, VKLONG,
               const VKCHAR*, VKLONG*, VKLONG*, VKLONG*);
  void (*Delete)(VKHCONN, LOS*, VKLONG, VKLONG*, VKLONG*);
  void (*Purge)(VKHCONN, LOS*, VKLONG*, VKLONG*);
  // A queue's statistics, read and reset.
  void (*Perf1)(VKHCONN, LOS*, void*, VKLONG*, VKLONG*);
};
extern Verbs pcmVerbs;

// The Control of the last response this thread handed to the put (-1
// before any): how the command server knows whether a command's last
// response was marked last.
extern thread_local i32 lastSentControl;

// The calls of indirect mode: its opens, closes, command puts and reply
// gets.  pcmIndirectVerbs holds the real ones; a test may replace an entry
// and must put it back.
struct IndirectVerbs {
  void (*Open)(VKHCONN, VKOD*, VKLONG, VKHOBJ*, VKLONG*, VKLONG*);
  void (*Close)(VKHCONN, VKHOBJ*, VKLONG, VKLONG*, VKLONG*);
  void (*Put)(VKHCONN, VKHOBJ, VKMD*, VKPMO*, VKLONG, const void*, VKLONG*, VKLONG*);
  void (*Get)(VKHCONN, VKHOBJ, VKMD*, VKGMO*, VKLONG, VKPTR, VKLONG*, VKLONG*, VKLONG*);
};
extern IndirectVerbs pcmIndirectVerbs;

// The words of a message, at any alignment.
inline i32 get32(const u8* at) {
  i32 value;
  std::memcpy(&value, at, 4);
  return value;
}
inline void put32(u8* at, i32 value) { std::memcpy(at, &value, 4); }
inline constexpr i64 roundUp4(i64 n) { return (n + 3) & ~i64{3}; }

// The head of a string parameter and of a string list (CodedCharSetId 0),
// at any alignment; the strings follow it.
inline void putStringHead(u8* at, i64 strucLength, i32 id, i64 stringLength) {
  const PcfStringParm head = {VKCFT_STRING, static_cast<i32>(strucLength), id, 0,
                              static_cast<i32>(stringLength)};
  std::memcpy(at, &head, sizeof head);
}
inline void putStringListHead(u8* at, i64 strucLength, i32 id, i64 count, i32 stringLength) {
  const PcfStringListParm head = {VKCFT_STRING_LIST, static_cast<i32>(strucLength), id, 0,
                                  static_cast<i32>(count), stringLength};
  std::memcpy(at, &head, sizeof head);
}
// A response header for the command of ctx, numbered ctx->ReplySeqNumber:
// the caller moves the number on as it sends.
inline PcfHeader responseHeader(const PcmContext* ctx, i32 control, i32 compCode, i32 reason,
                                i32 parameterCount = 0) {
  return {VKCFT_RESPONSE, VKCFH_LENGTH,  VKCFH_VERSION_1, ctx->Command,  ctx->ReplySeqNumber,
          control,        compCode,      reason,          parameterCount};
}

// An object name parameter: the name blank-padded to 48 characters, 68
// bytes in all.
inline constexpr i64 kNameParmLength = 20 + 48;
void putNameParm(u8* at, i32 id, const char* name);

// The place of count parameters of bytes bytes in all where the reply
// buffer's header says the parameters start, within the buffer, with the
// header's ParameterCount set to count; null, and the buffer unchanged,
// when they do not fit.
u8* replyParmsRoom(PcmContext* ctx, i64 bytes, i32 count);

// The outputs of a processor whose command failed (2, 3008).  Most
// processors give them first and change them once the command has gone
// through.
inline void commandFailed(i32* compCode, i32* reason) {
  *compCode = VKCC_FAILED;
  *reason = VKRCCF_COMMAND_FAILED;
}

// The exit ids: their values are read by the processor from the message,
// and a reply leaves them out.
bool isExitId(i32 id);

// The object type of one kind of queue (VKQT_LOCAL, _MODEL, _ALIAS,
// _REMOTE) in a selector or an object list; 0 for any other queue type.
inline constexpr i32 queueObjectType(i32 queueType) {
  switch (queueType) {
    case VKQT_LOCAL:
      return lpiOT_LOCAL_Q;
    case VKQT_MODEL:
      return lpiOT_MODEL_Q;
    case VKQT_ALIAS:
      return lpiOT_ALIAS_Q;
    case VKQT_REMOTE:
      return lpiOT_REMOTE_Q;
    default:
      return 0;
  }
}

// Parameter ids of error responses.
inline constexpr i32 kParmInError = 1012;    // the id of the parameter in error
inline constexpr i32 kErrorIdentifier = 1013; // function number * 65536 + probe
inline constexpr i32 kSelectorInError = 1014; // the selector in error

// Catalogue messages of the processors and the runner.
inline constexpr u32 kMsgPutDeadLetterFailure = 0x20008507;  // KTL8507
inline constexpr u32 kMsgDeleteObjectListFailure = 0x20008508;  // KTL8508

// An error response: completion code 2, the reason, Control 0, and one
// integer parameter when parmId is not 0.
void errorResponse(PcmContext* ctx, i32 reason, i32 parmId = 0, i32 value = 0);

// The command's ParameterCount within [least, most]; else error response
// 3019 or 3020 and false.
bool parameterCountWithin(PcmContext* ctx, const PcfHeader* msg, i32 least, i32 most);

// Whether the command's parameters were read to its end; else error
// response 3016 for the bytes left over and false.
bool readToTheEnd(PcmContext* ctx, i32 remaining);

// Error response 2195 with the error identifier of a failed internal
// check whose first-failure record is written.
void errorIdentifierResponse(PcmContext* ctx, u16 function, u32 probe);

// A condition that should not occur: a first-failure record (component
// 19, the function's number, the probe, the failing value as insert) and
// error response 2195 carrying the error identifier.
void unexpected(PcmContext* ctx, u16 function, u32 probe, u32 value);

// The requester identity of a service-provider call: the selector's user
// identifier and security identity from the request's descriptor.  Outside
// script mode a blank user identifier is refused with error response 2035
// (false: the caller makes no kernel call).
bool setRequester(PcmContext* ctx, LOS* los);

// The security identity of the selector built from an accounting token.
void securityFromToken(const u8 token[32], u8 out[40]);

// The date and time texts of a ctime text ("Tue Mar  5 14:07:09 2024").
void formatCtimeText(const char* ctimeText, char time[8], char date[12]);

// The message identifier rule of every response put.
void setReplyMsgId(PcmContext* ctx);

// uscWriteReport with a given line limit.
void writeReport(void* stream, const char* text, i64 limit);

// One parameter of a response as the formatter and the wording of failed
// responses read it: the fields of its fixed part.  Null when fewer than 16
// bytes are left, or its StrucLength does not cover its type's fixed part
// (16, 20 or 24 bytes) or runs past the bytes left.
struct Parm {
  i32 Type, StrucLength, Id;
  i32 Value;         // an integer's value, a string's or a list's first word after the CCSID
  i32 StringLength;  // a string's length, a list's item width
  const u8* Data;    // a string's bytes, a list's items
};
bool readParm(const u8* at, i64 left, Parm* out);

// The processor of a command code, or null.
PcmProcessor* processorFor(i32 command);

// The number of processors in the dispatch table, and the i-th code.
i32 dispatchCount();
i32 dispatchCode(i32 i);

// ---------------------------------------------------------------------------
// The object-command skeleton: what every processor that defines, changes,
// copies, deletes or clears one object runs (queues, processes, namelists,
// the queue manager).  A processor describes its command in an
// ObjectCommand and calls runObjectCommand with the object type its
// command fixes beforehand and its own state, which runs the steps:
//   K1 the parameter count against the command's bounds (3019, 3020);
//   K2 the header parameters unpacked with their own table;
//   K3 their order (3035 naming the expected id) and internal checks;
//   K4 the attribute set chosen (Choose) and the rest unpacked with it;
//   K5 completeness (internal check), the command's own checks (Check),
//      bytes left after the last parameter (3016);
//   K6 the before state (Before);
//   K7 the kernel call, its refusals as error responses;
//   K8 the after state and notification (After), after a call that did
//      not fail;
//   K9 one 2195 for a failed internal check, and the outputs.
// A step that finds an error finishes its own checks and the run goes on
// at K9.  Error responses name the parameter in error (1012) as the frame
// does; internal checks write a first-failure record under the command's
// function number and the probe, and K9 answers 2195 with the error
// identifier of the last one.
// ---------------------------------------------------------------------------

inline constexpr i32 kMaxObjectSelectors = 64;  // above every attribute set
inline constexpr i32 kObjectStringArea = 640;   // every fixed set's strings at full length

enum class KernelCall { Define, Set, Delete, Purge };

// Which failures carry the error insert (the object's name; for a copy the
// from-object's).
enum class ErrorInsert { None, KernelFailure, UnknownObjectOnly };

struct ObjectRun;

struct HeaderParm {
  i32 Id;
  i32 Length;  // the string's length (48 for names), 0 for an integer
};

struct ObjectCommand {
  u16 Function;   // component 19's row: error identifier and records
  i32 MinCount;   // K1: a smaller ParameterCount is refused with 3019
  i32 MaxCount;   // K1: a larger one with 3020; -1: the set's LargestCount in K4
  i32 HeaderCount;
  HeaderParm Header[3];
  KernelCall Kernel;
  ErrorInsert Insert;
  // The probe of each internal check (0: the command makes no such check).
  struct {
    u32 AreaLength;    // the header's names took 48 bytes each
    u32 IdCount;       // as many header ids as header parameters
    u32 IntCount;      // as many header integers as integer header parameters
    u32 HeaderId;      // the one header id is the header's
    u32 Completeness;  // K5
    u32 NoSelector;    // the kernel reported 4005 or 2068 and flagged no selector
  } Probes;
  // K4: sets AllowedIds .. ObjectType from the header; false after it sent
  // its own error response.  Null: the command has no attribute parameters.
  bool (*Choose)(PcmContext*, ObjectRun&);
  void (*Check)(PcmContext*, ObjectRun&);   // K5, may be null
  void (*Before)(PcmContext*, ObjectRun&);  // K6, may be null
  void (*After)(PcmContext*, ObjectRun&);   // K8, may be null
  // K7: the reason of the one error response for a kernel failure other
  // than an attribute refusal (null: the kernel's own).
  i32 (*ReasonOf)(i32 kernelReason);
};

struct ObjectRun {
  void* User = nullptr;  // the processor's own state, for its hooks

  // K2/K3: the header as found.  Names in header order (for a copy the
  // from-name first), blank-padded; the header integers in order.
  i32 ParameterCount = 0;
  i32 NameCount = 0;
  char Names[2][48] = {};
  i32 HeaderInts[2] = {};

  // K4, set by Choose (or by the processor before the run).
  const i32* AllowedIds = nullptr;
  const i32* MaxLengths = nullptr;
  const i32* IdReasons = nullptr;  // the unpacker's refusal reasons, or null
  i32 AllowedCount = 0;            // at most kMaxObjectSelectors
  i32 LargestCount = 0;            // 0: no bound of the set's own
  i32 Option = 0;                  // 0, VKP_FORCE or VKP_REPLACE
  u8* StringArea = nullptr;        // null: the run's own
  i32 StringAreaSize = 0;

  // The kernel call (K7).  ObjectName defaults to the header's last name
  // (for a copy the to-name), blanks without one; LikeName (define) is
  // NUL-ended within 48 characters and defaults to the from-name of a copy.
  i32 ObjectType = 0;
  char ObjectName[48] = {};
  char LikeName[49] = {};
  i32 Options = 0;  // the option's value after K4; Check may set it

  // The attribute parameters as unpacked, and the kernel's answer.
  i32 SelectorCount = 0;
  i32 Selectors[kMaxObjectSelectors] = {};
  i32 IntCount = 0;
  i32 Ints[kMaxObjectSelectors] = {};
  i32 StringLength = 0;
  i32 Errors[kMaxObjectSelectors] = {};
  i32 KernelCompCode = 0;
  i32 KernelReason = 0;

  bool Failed = false;  // an error response was sent
  u32 FailedProbe = 0;  // the last internal check that failed
  u8 OwnArea[kObjectStringArea] = {};
};

// Runs the steps of one command message under the processor contract and
// gives its outputs: 0/0, 1 and the kernel's reason after a warning, or
// 2/3008 after error responses.  The run starts with the object type the
// command fixes beforehand (0: Choose or Check sets it) and the
// processor's own state for its hooks (ObjectRun::User).  Returns the
// processor's return value, 0.
i32 runObjectCommand(PcmContext* ctx, const ObjectCommand& command, i32 length, PcfHeader* msg,
                     i32* compCode, i32* reason, i32 objectType, void* user = nullptr);

// A failed internal check of the run: its first-failure record now, the
// 2195 in K9.
void failCheck(const ObjectCommand& command, ObjectRun& run, u32 probe, u32 value);

// One error response with the object's error insert (name cut at its
// first blank), detached again right after it.
void errorResponseWithInsert(PcmContext* ctx, i32 reason, const char name[48]);

// Repository notification: whether an object takes part in a cluster, and
// the repository commands sent after a change.
i32 pcmGetObjectData(PcmContext* ctx, const char* name);
i32 pcmFindClusterNames(PcmContext* ctx, i32* clustered, char clusterName[48],
                        char clusterNamelist[48], void* listArea);
i32 pcmNotifyRepository(PcmContext* ctx, const char* name);
i32 pcmSendDataToRepository(PcmContext* ctx, void* listArea);

}  // namespace pcm

// A processor's C entry (vksc.h's PcmProcessor) whose whole work is one
// call: it traces under its own row and returns what the call returns.
// The call may use the entry's ctx, length, msg, compCode and reason.
#define PCM_PROCESSOR(name, ...)                                                      \
  extern "C" VKSC_ENTRY int32_t name(PcmContext* ctx, int32_t length, PcfHeader* msg, \
                                     int32_t* compCode, int32_t* reason) {            \
    XTR_FUNCTION(fn19::name);                                                         \
    (void)length;                                                                     \
    (void)msg;                                                                        \
    XTR_RETURN(__VA_ARGS__);                                                          \
  }
// The processor of one object command: the runner with the command's row.
#define PCM_OBJECT_COMMAND(name, runner, command) \
  PCM_PROCESSOR(name, runner(ctx, command, length, msg, compCode, reason))

// Appends the usage text that the parse error record calls for to the
// context's text buffer.
extern "C" VKSC_ENTRY void uscReturnSyntaxText(PcmContext* ctx, const int32_t* error);

// Message texts and report output (the insert block is the common
// services' XMSA).  Kinds: 0 the text, 1 with "KTLnnnn: ", 4 the text
// without its closing newline, 16 the alternative form of kind 1.
extern "C" VKSC_ENTRY xcsRC uscGetMessage(u32 code, XMSA* inserts, i32 kind, char* buffer);
extern "C" VKSC_ENTRY void uscWriteMessage(void* stream, u32 code, XMSA* inserts, i32 kind);
