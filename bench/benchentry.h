// For the benchmarks that put and get 1 KiB messages outside syncpoint
// through a connection of the verb entry layer, on a queue manager made in
// their own process with the kernel's own verbs (kernelqm.h).
#pragma once

#include <string>
#include <vector>

#include "kernelqm.h"

namespace vkmbench {

inline constexpr i32 kEntryMessage = 1024;

// Runs one line of the kernel tests' script; an error text, empty on success.
inline std::string step(const std::string& line) { return kernelStep(line); }

// The queue manager named dir made and started in this process as the
// kernel tests' controller does; an error text, empty on success.
inline std::string startQueueManager(const std::string& dir) { return KernelQM(dir).start({}); }

// An entry-layer connection with its message and its buffer.
struct MessageConnection : EntryConnection {
  std::vector<char> Data = std::vector<char>(kEntryMessage, 'm');
  std::vector<char> Buffer = std::vector<char>(kEntryMessage);

  MessageConnection(const std::string& queue, bool mainThread) : EntryConnection(queue, mainThread) {}
  bool put(i32 persistence = 0) {
    u32 reason = 0;
    return EntryConnection::put(Data, persistence, 0x4, &reason) == 0;  // outside syncpoint
  }
  // A get (wait 0: none) of a whole message.
  bool get(i32 wait) {
    VKMD md = DefMsgDesc;
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = wait != 0 ? 0x1 | 0x4 : 0x4;  // outside syncpoint
    gmo.WaitInterval = wait;
    gmo.MatchOptions = 0;
    u32 length = 0, empty = 0, cc = 0, reason = 0;
    zsqVKGET(Ctx, Hconn, 0, In, &md, &gmo, kEntryMessage, Buffer.data(), &length, liveStatus(),
             &empty, &cc, &reason);
    return cc == 0 && length == static_cast<u32>(kEntryMessage);
  }
};

}  // namespace vkmbench
