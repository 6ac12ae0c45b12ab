// The command server's control block: the 224-byte block of the set
// "PCSVRMEM" in the queue manager's "@ipcc" subpool, shared by the starters
// (pcmSPIStrCmdSvr, pcmStartCommandServer) and the server ktlpcsea.  The
// server's own set "PCSVRSEM" has no block of its own to speak of: its
// set mutex is the one the running server holds for its whole life.
//
// The block is open to every process of the installation's group, so
// neither side takes a handle from it on trust: the starter gives the
// server the event it waits on as the server's third argument
// (eventToken), and the server posts that event only, and only while the
// block still names it.
//
// The post and the starter's giving up are decided by one word, the first
// of the two words at 216 (the post word), which the starter zeroes before
// it starts the server: the server claims it before it posts, a starter
// whose wait ended without the post claims it before it closes the event.
// Whoever claims it first decides; a starter that finds it claimed by the
// server waits for the post, which is the server's next step, so that the
// event is never closed under a server about to post it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xcs.h"

namespace pcs {

inline constexpr char kControlSet[] = "PCSVRMEM";
inline constexpr char kServerSet[] = "PCSVRSEM";
inline constexpr u32 kSetClass = 3;
inline constexpr char kProgram[] = "ktlpcsea";

// State (offset 0).
inline constexpr i32 kRunning = 1;
inline constexpr i32 kNotRunning = 2;
inline constexpr i32 kEnding = 3;
inline constexpr i32 kStarting = 4;

// The word at 112: 13 written by a starter, 14 by a server that ends.
inline constexpr i32 kStarterMark = 13;
inline constexpr i32 kEndingMark = 14;

struct ControlBlock {
  i32 State;            // 0
  i32 ServerPid;        // 4
  HEV Event;            // 8: posted by the server once it has come up or failed
  HMTX ServerMutex;     // 52: the mutex the running server holds
  i32 Result;           // 96: 0 started, else failed
  i32 Reason;           // 100
  u8 Zero[8];           // 104
  i32 Mark;             // 112
  char Unused[49];      // 116
  char QMgrName[49];    // 165, NUL-terminated
  u8 Reserved[2];       // 214
  u32 Words[2];         // 216: the post word (below), then a word kept zero
};
static_assert(sizeof(ControlBlock) == 224, "the command server's control block is 224 bytes");
static_assert(offsetof(ControlBlock, Event) == 8);
static_assert(offsetof(ControlBlock, ServerMutex) == 52);
static_assert(offsetof(ControlBlock, Result) == 96);
static_assert(offsetof(ControlBlock, Mark) == 112);
static_assert(offsetof(ControlBlock, QMgrName) == 165);
static_assert(offsetof(ControlBlock, Words) == 216);
static_assert(offsetof(ControlBlock, Words) % alignof(u32) == 0);

// The post word's values: open while the start waits, then claimed by one
// side for good (until the next start zeroes it again).
inline constexpr u32 kPostOpen = 0;
inline constexpr u32 kPostClaimedByServer = 1;
inline constexpr u32 kPostClaimedByStarter = 2;
// Claims the post word for one side: true when it was open.
inline bool claimPost(ControlBlock* b, u32 side) {
  u32 open = kPostOpen;
  return std::atomic_ref<u32>(b->Words[0]).compare_exchange_strong(open, side,
                                                                  std::memory_order_acq_rel);
}

// The start's event as an argument: the handle's bytes in hexadecimal.
inline constexpr size_t kEventTokenLength = 2 * sizeof(HEV);
inline std::string eventToken(const HEV& event) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const u8*>(&event);
  std::string text;
  for (size_t i = 0; i < sizeof event; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}
// False for anything but exactly such a text.
inline bool parseEventToken(const char* text, HEV* event) {
  if (text == nullptr || strlen(text) != kEventTokenLength) return false;
  u8 bytes[sizeof(HEV)];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + static_cast<size_t>(k)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes[i] = static_cast<u8>(v);
  }
  memcpy(event, bytes, sizeof bytes);
  return true;
}

}  // namespace pcs
