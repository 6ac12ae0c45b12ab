// The object authority interface: the kernel's only door to the installed
// authorisation service.  Every operation takes the caller's ThreadData and
// a component name: null or empty asks every component of the service in
// configured order, otherwise only the component of exactly that
// 48-character name.
//
// Access is never granted by default: when the queue manager's
// configuration names an authorisation service and this process has not
// started it (or it has no component), checks and gets answer
// lrcE_NOT_AUTHORIZED (get with authority 0) and every other operation
// lrcE_SECURITY_ERROR.  Only a queue manager configured without the service
// lets every operation succeed (get then reports every authority).
#pragma once

#include "aoc.h"

// An entity as the service receives it ("ZED ", version 1).  A component of
// interface version 1 receives the 12-character name instead.  Private to
// the caller; native sizes.
struct ZED {
  char EyeCatcher[4];      // "ZED "
  u32 Version;             // 1
  const char* EntityName;  // 12 characters, blank-padded or ending in a NUL
  const char* Domain;      // none
  u8 SecurityId[40];
};

inline constexpr u32 gpiENTITY_USER = 1;
inline constexpr u32 gpiENTITY_GROUP = 2;

// The block every component call receives first (built per call).
struct GPIQ {
  char QMgrName[48];  // blank-padded, from the session anchor
  ThreadData* Caller;
  xcsRC ResultCode;  // a component may leave a kernel code here
  u32 Option;        // set authority only
  u32 CopyFlag;      // copy all authority only
};

// Slots of the authorisation service's entry-point vectors.
inline constexpr u32 gpiSLOT_CHECK = 2;
inline constexpr u32 gpiSLOT_COPY = 3;
inline constexpr u32 gpiSLOT_DELETE = 4;
inline constexpr u32 gpiSLOT_SET = 5;
inline constexpr u32 gpiSLOT_GET = 6;
inline constexpr u32 gpiSLOT_GET_EXPLICIT = 7;
inline constexpr u32 gpiSLOT_REFRESH = 8;
inline constexpr u32 gpiENTRY_POINTS = 9;

// Component functions; each ends with continuation, completion code and
// reason.  entity is a ZED* (version 2 and higher) or a char[12].
using gpiCheckFn = void (*)(GPIQ*, const void* entity, u32 entityType, const char* object,
                            u32 type, u32 authority, void* data, i32*, i32*, i32*);
using gpiSetFn = gpiCheckFn;
using gpiGetFn = void (*)(GPIQ*, const void* entity, u32 entityType, const char* object,
                          u32 type, u32* authority, void* data, i32*, i32*, i32*);
using gpiDeleteFn = void (*)(GPIQ*, const char* object, u32 type, void* data, i32*, i32*, i32*);
using gpiCopyFn = void (*)(GPIQ*, const char* from, const char* to, u32 type, void* data, i32*,
                           i32*, i32*);
using gpiRefreshFn = void (*)(GPIQ*, void* data, i32*, i32*, i32*);

// Service object types.
inline constexpr u32 gpiTYPE_QUEUE = 1;
inline constexpr u32 gpiTYPE_NAMELIST = 2;
inline constexpr u32 gpiTYPE_PROCESS = 3;
inline constexpr u32 gpiTYPE_QMGR = 5;
inline constexpr u32 gpiTYPE_ALIAS_QUEUE = 1002;
inline constexpr u32 gpiTYPE_MODEL_QUEUE = 1003;
inline constexpr u32 gpiTYPE_LOCAL_QUEUE = 1004;
inline constexpr u32 gpiTYPE_REMOTE_QUEUE = 1005;

// Authorities and the initial masks.
inline constexpr u32 gpiAUTH_CREATE = 0x10000;  // create objects of the type
inline constexpr u32 gpiINIT_CREATOR = 0x9E07FF;
inline constexpr u32 gpiINIT_GROUP = 0x9F07FF;

XCS_API xcsRC gpiCheckObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                      const char* objectName, u32 objectType, u32 authority);
XCS_API xcsRC gpiSetObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                    u32 entityType, const char* objectName, u32 objectType,
                                    u32 authority, u32 option);
XCS_API xcsRC gpiGetObjectAuthority(ThreadData* td, const char* component, const ZED* entity,
                                    u32 entityType, const char* objectName, u32 objectType,
                                    u32 explicitOnly, u32* authority);
XCS_API xcsRC gpiDeleteObjectAuthority(ThreadData* td, const char* component,
                                       const char* objectName, u32 objectType);
XCS_API xcsRC gpiCopyAllObjectAuthority(ThreadData* td, const char* component,
                                        const char* fromName, const char* toName,
                                        u32 objectType, u32 copyFlag);
XCS_API xcsRC gpiRefreshCache(ThreadData* td, const char* component);
XCS_API xcsRC gpiSetInitAuthority(ThreadData* td, const char* component, const ZED* entity,
                                  u32 entityType, const char* objectName, u32 objectType);
XCS_API xcsRC gpiMapObjectType(u32 kernelType, u32* serviceType);
XCS_API xcsRC gpiChangeSystemObjectOwner(void);
XCS_API xcsRC gpiGrantSystemObjectAuth(const char* fileName, const char* dataPath, const char* kind,
                                       const char* authority, const char* userId);
