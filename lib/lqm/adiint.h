// What the data-file layer's units share and nobody else uses: their return
// codes, their function indexes and the way a lower code is passed on.
#pragma once

#include "adh.h"
#include "zutrc.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_arc.def"
#include "../cs/names/rc_krc.def"
#undef XRC

namespace adi {

// Function indexes of component 1 (names/fn01.def).
enum : u16 {
  kFnStartup = 0x00, kFnShutdown = 0x01, kFnInitialise = 0x02, kFnTerminate = 0x03,
  kFnOpen = 0x04, kFnClose = 0x05, kFnCreate = 0x06, kFnDelete = 0x07, kFnRead = 0x08,
  kFnWrite = 0x09, kFnReSize = 0x0a, kFnForce = 0x0b, kFnSetLocation = 0x0c,
  kFnCheckFile = 0x0d, kFnTranslateName = 0x0f, kFnWriteBuffers = 0x10, kFnQueryOpen = 0x11,
  kFnSetFSize = 0x14, kFnCreateFile = 0x16, kFnDeleteFile = 0x17, kFnCheckLocation = 0x18,
  kFnForceFile = 0x19, kFnOpenFile = 0x1c, kFnCloseFile = 0x1d, kFnReadFile = 0x1e,
  kFnWriteFile = 0x1f, kFnCheckOSFile = 0x20, kFnCreateDir = 0x21, kFnDeleteDir = 0x22,
  kFnCheckPath = 0x23, kFnLocateFileCtl = 0x2a, kFnAllocFileCtl = 0x2b,
  kFnEnsurePath = 0x2c, kFnDeletePath = 0x2d, kFnResetUpdates = 0x2f,
  kFnBuildOSName = 0x30, kFnReleaseFileCtl = 0x31, kFnCountPathDirectories = 0x3b,
  kFnSlicePath = 0x3c,
};

// The memory function under which the slot array is allocated.
inline constexpr u32 kFnSlotMemory = 0x2b;

// The table of the calling thread.
inline ADUTablePair tablePair(KernelCallerContext* context) {
  return ADUTablePair{context, &apiThreadAnchor(context)->FileTable};
}

// Stamps slot as the table's most recently used one.
void stamp(ADUTablePair pair, ADIF* slot);

}  // namespace adi
