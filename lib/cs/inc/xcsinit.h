// Entering and leaving the common services.
#pragma once

#include "xcshandles.h"

// Scope (first argument of xcsInitialize).
inline constexpr u16 xcsSCOPE_CREATE = 16;
inline constexpr u16 xcsSCOPE_CONNECT = 32;
inline constexpr u16 xcsSCOPE_CREATE_OR_CONNECT = 48;
inline constexpr u16 xcsSCOPE_BY_HANDLE = 64;

// Attributes (second argument of xcsInitialize).
inline constexpr u16 xcsATTR_TYPE_MASK = 0xF800;
inline constexpr u16 xcsATTR_PERSISTENT = 0x1000;
inline constexpr u16 xcsATTR_PERSISTENT_ALT = 0x4000;
inline constexpr u16 xcsATTR_NONPERSISTENT = 0x2000;
inline constexpr u16 xcsATTR_PRIVATE = 0x8000;
inline constexpr u16 xcsATTR_CLIENT = 0x0800;
inline constexpr u16 xcsATTR_EVERYBODY = 0x0100;
inline constexpr u16 xcsATTR_NO_SIGNAL_TAKEOVER = 0x0080;
inline constexpr u16 xcsATTR_SLOT_MASK = 0x000F;

// Terminate options.
inline constexpr u16 xcsTERM_DETACH = 4;
inline constexpr u16 xcsTERM_DETACH_ALT = 5;
inline constexpr u16 xcsTERM_DESTROY = 6;
inline constexpr u16 xcsTERM_PRIVATE = 7;
inline constexpr u16 xcsTERM_QUIESCE = 8;

XCS_API xcsRC xcsInitialize(u16 scope, u16 attributes, const char* subpoolName,
                            const char* dataPathPrefix, HSUBPOOL* subpool);
XCS_API xcsRC xcsTerminate(HSUBPOOL subpool, u16 option);
XCS_API xcsRC xcsSetWorkingDirectory(const char* directory, char* saved);
XCS_API xcsRC SetWorkingDirectory(const char* directory, char* saved);
XCS_API xcsRC DefineDefaultMiniPrefix(const char* path);
XCS_API xcsRC xcsClearCS(void);
// 1 while the process holds common services (some connection), else 0.
// Starts nothing but the process's one-time set-up; libraries that start
// private services on first use (the bag calls) ask it first, so that
// they never add a connection to a process that already has one.
XCS_API u32 xcsServicesStarted(void);
