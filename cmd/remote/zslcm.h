// The frame of the control commands qmbuild, qmlaunch, qmend and qmremove,
// and the trace commands qmtraceon and qmtraceoff.
//
// A command keeps one result code from its first step to its last.  The
// frame's start checks who runs the command (root, who gives root up for
// good to the installation's user "vkm", or "vkm" itself; anybody else is
// refused with 2035 before anything is read or made), starts the common
// services without a queue manager and sets a recovery point; its close
// turns the result into the 8-bit exit code, shows the closing message
// (unless quiet) and, after an argument error, the command's usage.
//
//   zslCommand c = zslCommandOf(argv[0], kUsage, 0x7049);
//   return static_cast<int>(zslCommandMain(&c, argc, argv, body));
//
// The trace commands have a short form of their own (ktlzsltr.cpp): the
// result shown through oooDisplayMessage, the usage after 0x20007024.
#pragma once

#include <initializer_list>

#include "ooo.h"
#include "xcs.h"

inline constexpr u32 zslUSAGE_MAX = 3;

struct zslCommand {
  const char* Program;         // the first word of the argument vector
  u32 Usage[zslUSAGE_MAX];     // the usage messages, shown in this order
  u32 UsageCount;
  u32 SuccessResult;           // 0x7049, 0x7050, 0x7051, 0x7030 or 0x7052
  u32 Quiet;                   // -z: no closing message, the same exit code
  u32 UsageOnly;               // "?" alone: the usage only, exit 0
  const char* BadArgument;     // text 1 after an argument error (0x7027)
  const char* QMName;          // text 3 of the closing message, or null
  u32 Number1, Number2;        // numbers 1 and 2 of the closing message
  u32 Started;                 // 1 while the queue-manager-less services run
  HSUBPOOL Subpool;            // the subpool those services gave
};

inline zslCommand zslCommandOf(const char* program, std::initializer_list<u32> usage,
                               u32 successResult) {
  zslCommand c{};
  c.Program = program;
  for (u32 u : usage) {
    if (c.UsageCount < zslUSAGE_MAX) c.Usage[c.UsageCount++] = u;
  }
  c.SuccessResult = successResult;
  c.Subpool = xcsIC_MINI_SUBPOOL;
  return c;
}

// The body of a command: runs after the start, under the recovery point;
// returns the command's result.
using zslCommandBody = xcsRC (*)(zslCommand* command, int argc, char** argv);

// Root gives itself up for good to "vkm" (supplementary groups, real,
// effective and saved ids); "vkm" goes on; anybody else gets 2035.  2195
// when "vkm" is not defined or the switch fails.
XCS_API xcsRC zslCommandIdentity(void);
// The identity, then the common services without a queue manager:
// 0x20006037 becomes 2071, any other failure but 0x20008066 2195.
XCS_API xcsRC zslCommandStart(zslCommand* command);
// The exit code of result, with the closing message and usage.
XCS_API u32 zslCommandClose(zslCommand* command, xcsRC result);
// Ends the queue-manager-less services when they still run.
XCS_API void zslCommandStop(zslCommand* command);
// Start, body under the recovery point (0x40406109 after a synchronous
// signal), close and stop: the process's exit status.
XCS_API u32 zslCommandMain(zslCommand* command, int argc, char** argv, zslCommandBody body);

// The trace commands (ktlzsltr.cpp).
XCS_API xcsRC zslGetTrcArgs(int argc, char** argv, char** name, char* directory, u32* early,
                            u32* mask, u32* size);
XCS_API xcsRC zslUpdateTrcCtl(const char* directory, u32 early, u32 mask, u32 size);
XCS_API xcsRC zslUpdateCtlMem(const char* directory, u32 early, u32 mask, u32 size);
XCS_API xcsRC zslGetTrcOffArgs(int argc, char** argv, char** name, char* directory, u32* early,
                               u32* all);
XCS_API xcsRC zslSwOffTrcCtl(const char* directory, u32 early, u32 all);
XCS_API xcsRC zslSwOffInCtlMem(const char* directory, u32 early, u32 all);
// Root, "vkm" or a member of the group "vkm"; else 2035.
XCS_API xcsRC zslTraceCommandIdentity(void);
XCS_API int zslTraceOnMain(int argc, char** argv);
XCS_API int zslTraceOffMain(int argc, char** argv);
