// Internal to the kernel utilities' units: their component number, their
// function numbers (rows of lib/cs/names/fn33.def) and the one rule of the
// already-reported codes.  Where several functions write records under one
// number (the pre-read readers, define and undefine), the record's number
// is given beside the function's own trace number.
#pragma once

#include "xcs.h"
#include "zutrc.h"

namespace zfn {
inline constexpr auto alreadyReported = zutAlreadyReported;
}  // namespace zfn

namespace zfn {
// Machine and queue manager ini files.
inline constexpr u16 kObtainDefaultQMName = 12;
inline constexpr u16 kDefineDefaultQM = 14;  // also the records of the undefine
inline constexpr u16 kReadMachineIniFile = 35;
inline constexpr u16 kReadQMIniFile = 36;
inline constexpr u16 kDefQMCallback = 39;
inline constexpr u16 kQMStanzaCallback = 40;
inline constexpr u16 kDeleteQMStanza = 44;
inline constexpr u16 kCreateQMStanza = 45;
inline constexpr u16 kCreateQMIniFile = 48;
inline constexpr u16 kPreReadMachineIniFile = 49;
inline constexpr u16 kPreMachIniCallback = 51;  // also the records of the pre-read readers
inline constexpr u16 kObtainWLMExitMode = 58;
inline constexpr u16 kUnDefineDefaultQM = 1;
inline constexpr u16 kAllQMStanzaReadCB = 2;
inline constexpr u16 kDefaultQMStanzaReadCB = 3;
inline constexpr u16 kQMStanzaReadCB = 4;
inline constexpr u16 kMachIniCallback = 5;
inline constexpr u16 kQMIniCallback = 6;
inline constexpr u16 kQMStanzaDeleteCB = 7;
inline constexpr u16 kExitPropertiesCB = 8;
inline constexpr u16 kQMStatusCallback = 9;
inline constexpr u16 kInitIniContext = 10;
// Tuning, start-up and restricted-mode stanzas.
inline constexpr u16 kTuningCB = 52;
inline constexpr u16 kRestrictedModeStanzaReadCB = 55;
inline constexpr u16 kRestrictedModeBuildLineList = 56;
inline constexpr u16 kAllocateStanzaLine = 57;
inline constexpr u16 kQmgrStartupCB = 78;
inline constexpr u16 kFreeStanzaLines = 77;
// Directory trees.
inline constexpr u16 kCreateQMDirTree = 22;
inline constexpr u16 kCreateIPCCDirTree = 23;
inline constexpr u16 kCheckQMDirs = 27;
inline constexpr u16 kCheckIPCCDirs = 28;
inline constexpr u16 kEnsureQMDirTree = 53;
inline constexpr u16 kSetGroupId = 63;
inline constexpr u16 kCreateDirectory = 71;
inline constexpr u16 kCheckDirectory = 76;
inline constexpr u16 kCheckForEmptyDirectory = 75;
inline constexpr u16 kEmptyDirectory = 74;
inline constexpr u16 kDeleteDirectory = 73;
inline constexpr u16 kCreateRootDirName = 72;
inline constexpr u16 kCreateQMDirs = 70;
inline constexpr u16 kAddMangledQMDirs = 69;
inline constexpr u16 kCreateMangledDirs = 68;
inline constexpr u16 kCheckIfInstalled = 67;
inline constexpr u16 kDeleteQMDirTree = 11;
inline constexpr u16 kDeleteIPCCDirTree = 13;
inline constexpr u16 kDeleteQMDirs = 15;
// Process anchor and process services.
inline constexpr u16 kCreateProcessAnchor = 0;
inline constexpr u16 kLockLocalThreads = 79;
inline constexpr u16 kUnlockLocalThreads = 80;
inline constexpr u16 kInitProcessAnchor = 62;
inline constexpr u16 kDestroyProcessAnchor = 61;
inline constexpr u16 kUpdateApplMsgDesc = 60;
inline constexpr u16 kDoIHaveLocalLock = 59;
inline constexpr u16 kGetECParms = 54;
inline constexpr u16 kSetUpTermination = 50;
inline constexpr u16 kSigHandler = 47;
inline constexpr u16 kQueryThreadId = 43;
inline constexpr u16 kGetAppIds = 42;
inline constexpr u16 kOSInit = 41;
inline constexpr u16 kUserInit = 38;
inline constexpr u16 kMarkAsRunning = 37;
inline constexpr u16 kCheckThread = 34;
inline constexpr u16 kStartMonitorThread = 33;
inline constexpr u16 kMonitorThread = 32;
}  // namespace zfn

