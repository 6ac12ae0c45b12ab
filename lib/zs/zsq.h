// Verb entry layer: the per-connection records of a thread and the release
// of a dead connection's kernel resources.
#pragma once

#include "xcs.h"
#include "zsl.h"

// The service-provider object selector "LOS " (112 bytes): the object that a
// define, delete, inquire, set or purge names.
//
//    0 EyeCatcher "LOS "   4 Version (1)   8 ObjectType   12 ObjectName[48]
//   60 AlternateUserId[12]   72 AlternateSecurityId[40]
inline constexpr u32 losTYPE_QUEUE = 1;
inline constexpr u32 losTYPE_PROCESS = 2;
inline constexpr u32 losTYPE_QMGR = 4;
inline constexpr u32 losTYPE_NAMELIST = 0x400;
inline constexpr u32 losTYPE_LOCAL_QUEUE = 0x10001;
inline constexpr u32 losTYPE_REMOTE_QUEUE = 0x20001;
inline constexpr u32 losTYPE_ALIAS_QUEUE = 0x40001;
inline constexpr u32 losTYPE_MODEL_QUEUE = 0x80001;
struct LOS {
  char EyeCatcher[4];
  u32 Version;
  u32 ObjectType;
  char ObjectName[48];  // blank-padded
  char AlternateUserId[12];
  u8 AlternateSecurityId[40];
};
static_assert(sizeof(LOS) == 112);
static_assert(offsetof(LOS, ObjectName) == 12);
static_assert(offsetof(LOS, AlternateUserId) == 60);

// The entry layer's record of one open object handle and of one
// connection; private memory of the connecting thread, whose handles are
// the records' addresses.
struct ZSQO {
  char EyeCatcher[4];  // "ZSQO"
  ZSQO* Next;
  HQC KernelObject;
  u32 OpenResultFlags;
};

struct ZSQC {
  char EyeCatcher[4];  // "ZSQC"
  ZSQO* ObjectList;    // newest first
  HQC KernelConnection;
  u32 BindingWord;
  u32 OpenHandleCount;
  u32 ConnectType;
  u32 ConnectOptions;
};

// 0 when the record is the calling thread's current connection, else 1.
XCS_API xcsRC zsqVerifyPCD(ZSQC* pcd);
// Unlinks an object record from the connection's list and frees it; 0, or
// 1 when it is not in the list.
XCS_API xcsRC zsqDeleteObj(ZSQC* pcd, ZSQO* obj);
// Frees the record when it is the thread's current connection; else 1.
XCS_API xcsRC zsqDeletePCD(ZSQC* pcd);

// Ends the kernel state of a connection whose thread has gone; always 0.
XCS_API xcsRC zsqReleaseVKMResource(KernelCallerContext* context);
