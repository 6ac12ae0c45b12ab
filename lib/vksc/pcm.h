// The command processors' and the command runner's own interface: the
// verbs they call (one replaceable table, so that tests can fail a put or
// capture what is dead-lettered), the error identifier, the requester
// identity, the output routines that take the common services' insert
// block, and the processors of the dispatch table.  Nothing here leaves
// libqmlink_r but the C entries, which vksc.h and this header declare.
#pragma once

#include <cstdint>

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
};
extern Verbs pcmVerbs;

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

}  // namespace pcm

// Appends the usage text that the parse error record calls for to the
// context's text buffer.
extern "C" VKSC_ENTRY void uscReturnSyntaxText(PcmContext* ctx, const int32_t* error);

// Message texts and report output (the insert block is the common
// services' XMSA).  Kinds: 0 the text, 1 with "KTLnnnn: ", 4 the text
// without its closing newline, 16 the alternative form of kind 1.
extern "C" VKSC_ENTRY xcsRC uscGetMessage(u32 code, XMSA* inserts, i32 kind, char* buffer);
extern "C" VKSC_ENTRY void uscWriteMessage(void* stream, u32 code, XMSA* inserts, i32 kind);
