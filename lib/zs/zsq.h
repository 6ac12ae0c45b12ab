// Verb entry layer: the per-connection records of a thread and the release
// of a dead connection's kernel resources.
#pragma once

#include "xcs.h"
#include "zsl.h"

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
