// What the inquiry processors share: the first unpack of the object's
// name with its internal checks, the name rules of generic names, the
// object list that expands a name into the names of the objects matching
// it, the "not found" response with the name as its insert, and the
// reasons after which the queue manager is gone; and, for them and the
// commands that read back an inquiry's response, the walk over the
// parameters in the reply buffer.
//
// The object list is a temporary object of the connection (object type
// 64): defined with the type to list and the name to match, asked for the
// number of names, then for the names (48 characters each, ascending), and
// deleted at the end of the inquiry.  The count comes from the queue
// manager: it is checked before an area is sized from it, in 64 bits.
#pragma once

#include <cstring>

#include "pcm.h"

namespace pcm {

inline constexpr i32 kNameLength = 48;
// Names that fit the inquiry's own buffer; more take a private block.
inline constexpr i32 kLocalNames = 10;

// The queue manager's attributes as its inquiry and the ping read them:
// the character values (728 bytes) first, then the 19 integers.
inline constexpr i32 kQmgrCount = 34;
inline constexpr i32 kQmgrIds[kQmgrCount] = {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003,
                                             2015, 2004, 2005, 2027, 2028, 2032, 25,   11,   33,
                                             47,   48,   49,   50,   53,   52,   55,   56,   58,
                                             13,   2,    14,   31,   32,   30,   34};
inline constexpr i32 kQmgrLengths[kQmgrCount] = {64, 48, 48, 128, 128, 32, 48, 48, 48, 48, 12, 8,
                                                 12, 8,  48, 4,   4,   4,  4,  4,  4,  4,  4,  4,
                                                 4,  4,  4,  4,   4,   4,  4,  4,  4,  4};
inline constexpr i32 kQmgrChars = 728;
inline constexpr i32 kQmgrInts = 19;

// Every attribute of the connected queue manager for the requester, into
// data (kQmgrChars + 4 * kQmgrInts bytes); a failure is answered with its
// reason and false.
bool inquireQueueManagerAttributes(PcmContext* ctx, u8* data, VKLONG* cc, VKLONG* rc);

// Length of a blank-padded name up to its first blank (or NUL).
i32 cutAtBlank(const char* name, i32 length);
// The name to match of a received name (cut at its first blank, then at
// its first "*") and the length compared: the prefix's with a "*", else
// the whole field's.
struct NamePattern {
  char Text[kNameLength];
  i32 Length = 0;         // characters of Text in use
  i32 Compared = kNameLength;  // prefix length, or 48 without a "*"
};
NamePattern patternOf(const char* name);
// A value matches a pattern when the value, cut at the pattern's compared
// length and at its first blank, equals the pattern's text.
bool matches(const NamePattern& pattern, const char* value, i32 valueLength);
// The name counts as generic when its last character before the first
// blank (or its 48th) is "*".
bool genericName(const char name[kNameLength]);

// The reasons that tell the connection or the queue manager is gone: the
// inquiry ends and writes no message about its object list.
bool queueManagerGone(i32 reason);

// An internal check of a processor: true when ok; else a first-failure
// record of component 19 with the function's row, the probe and the value
// found, the probe in *failedProbe, and false.
bool internalCheck(bool ok, u16 function, u32 probe, i32 value, u32* failedProbe);

// The first parameter: the object's name with the given id, at most 48
// characters, blank-padded into name.  The frame's error responses apply;
// a result it cannot give is an internal check of the processor (probes
// firstProbe for the length, then count, integer and id).  False when the
// command fails.
bool unpackObjectName(PcmContext* ctx, u16 function, i32 nameId, i32* remaining, void** parm,
                      char name[kNameLength], u32* failedProbe, u32 firstProbe = 2);

// The selector of an object: its type and 48-byte name (copied up to a
// NUL), the rest zero; the requester identity is the caller's to set.
LOS objectSelector(i32 type, const char* name);

// Error response 2085 with the name, cut at its first blank, as the
// response's text insert.
void notFoundResponse(PcmContext* ctx, const char name[kNameLength]);

// Each parameter of the response in the reply buffer in turn, within the
// buffer: visit(address, parameter) returns false to stop.
template <class Visit>
void eachReplyParm(PcmContext* ctx, Visit visit) {
  u8* const base = static_cast<u8*>(ctx->pReplyBuffer);
  PcfHeader h;
  memcpy(&h, base, sizeof h);
  i64 at = VKCFH_LENGTH;
  for (i32 i = 0; i < h.ParameterCount; ++i) {
    Parm parm;
    if (!readParm(base + at, ctx->BufferLength - at, &parm) || !visit(base + at, parm)) return;
    at += parm.StrucLength;
  }
}

// A warning pair: the last completion code 1 and its reason.
struct Warning {
  i32 CompCode = VKCC_OK;
  i32 Reason = VKRC_NONE;
  void note(i32 cc, i32 rc) {
    if (cc == VKCC_WARNING) {
      CompCode = cc;
      Reason = rc;
    }
  }
};

// The connection's object list for one inquiry.
class ObjectList {
 public:
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { freeNames(); }

  // Defines the list of objects of losType matching name (as received)
  // and reads its names.  Every refusal is answered with an error
  // response (the kernel's reason; 2071 when the names' area cannot be
  // had) when respond is set.  False when the inquiry fails.  With
  // areaBytes the names always go behind an area of that size for the
  // caller's own use (area()): in the caller's buffer fitIn when area and
  // names fit in its fitBytes, else in one private block.
  bool build(PcmContext* ctx, u16 function, const char* listName, i32 losType,
             const char name[kNameLength], bool respond, Warning* warning, i64 areaBytes = 0,
             u8* fitIn = nullptr, i64 fitBytes = 0);
  // Deletes the list when it was defined; a failed delete writes KTL8508
  // unless quiet.  The names stay readable until the object goes.
  void remove(PcmContext* ctx, bool quiet);

  i64 count() const { return count_; }
  const char* name(i64 i) const { return names_ + i * kNameLength; }
  u8* area() const { return area_; }
  bool privateBlock() const { return block_ != nullptr; }

 private:
  void freeNames();

  LOS selector_{};
  bool defined_ = false;
  i64 count_ = 0;
  char* names_ = nullptr;
  u8* area_ = nullptr;
  void* block_ = nullptr;  // the private block, or null
  char local_[kLocalNames * kNameLength] = {};
};

}  // namespace pcm

struct RWRK;
struct rfxCLUSTER_Q;
// The cluster cache's callback of the queue inquiry: one response per Live
// cluster entry of a cluster queue record that matches the inquiry's name,
// queue type and cluster filter.  Always 0, so the enumeration runs on.
extern "C" VKSC_ENTRY int32_t pcmDisplayClusQ(RWRK* work, rfxCLUSTER_Q* record, PcmContext* ctx);
