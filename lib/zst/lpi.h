// The service-provider entries of the interface library (the lpi family):
// the object selector LOS and the entries the system's own components call
// beside the public verbs.  C linkage, exported by libqmapi_r and libqmapi.
//
// Only the entries other components need today are here: lpiQueryHpool
// (the connection's subpool), lpiSPIVKConnect (connect with the caller's
// own local connect options) and lpiSPIInq1 (the attributes of one object
// named by its selector).  Until the bindings serve the service-provider
// requests, lpiSPIInq1 answers as a verb whose handle no binding serves.
#pragma once

#include <cstddef>

#include "vkapi.h"
#include "xcs.h"

struct LCNO;

// Object selector "LOS " (112 bytes):
//   0 StrucId "LOS "   4 Version 1   8 ObjectType   12 ObjectName (48, blank-padded)
//  60 UserIdentifier (12, blank for none)   72 SecurityId (40)
struct LOS {
  char StrucId[4];
  i32 Version;
  i32 ObjectType;
  char ObjectName[48];
  char UserIdentifier[12];
  u8 SecurityId[40];
};
static_assert(sizeof(LOS) == 112, "LOS is 112 bytes");
static_assert(offsetof(LOS, UserIdentifier) == 60, "LOS.UserIdentifier");
static_assert(offsetof(LOS, SecurityId) == 72, "LOS.SecurityId");

inline constexpr i32 lpiLOS_VERSION_1 = 1;
// Object types of the selector.
inline constexpr i32 lpiOT_Q = 1;
inline constexpr i32 lpiOT_LOCAL_Q = 0x10001;
inline constexpr i32 lpiOT_REMOTE_Q = 0x20001;
inline constexpr i32 lpiOT_ALIAS_Q = 0x40001;
inline constexpr i32 lpiOT_MODEL_Q = 0x80001;
inline constexpr i32 lpiOT_PROCESS = 2;
inline constexpr i32 lpiOT_Q_MGR = 4;
inline constexpr i32 lpiOT_OBJECT_LIST = 64;
inline constexpr i32 lpiOT_NAMELIST = 1024;

// The connection's 16-byte subpool handle: the mini subpool's first, then
// 2/2018 for a handle that is not the thread's connection, 2/2009 for a
// broken connection (the handle keeps the mini subpool's), else the
// connection's subpool.  No trace entry.
XCS_API void lpiQueryHpool(VKHCONN Hconn, HSUBPOOL* Hpool, VKLONG* CompCode, VKLONG* Reason);

// Connects as VKCONNX does, with the caller's own 128-byte local connect
// options in place of the library's template; Cno may be null.
XCS_API void lpiSPIVKConnect(const char* QMgrName, LCNO* Lcno, VKCNO* Cno, VKHCONN* Hconn,
                             VKLONG* CompCode, VKLONG* Reason);

// The attributes of one object: integers in selector order, character
// values one after the other.
XCS_API void lpiSPIInq1(VKHCONN Hconn, LOS* ObjectSelector, VKLONG SelectorCount,
                        const VKLONG* Selectors, VKLONG IntAttrCount, VKLONG* IntAttrs,
                        VKLONG CharAttrLength, VKCHAR* CharAttrs, VKLONG* CompCode,
                        VKLONG* Reason);
