// Kernel utilities: the machine ini file vks.ini, a queue manager's qm.ini
// and qmstatus.ini, and the qm.ini stanzas the utilities read themselves
// (TuningParameters, QueueManagerStartup, RestrictedMode).
//
// Every stanza reader is an IniBrowseCallback of the common services' ini
// layer (xcsini.h); the readers of vks.ini and qm.ini all receive an
// IniCallbackContext.  Its results: 0 or 8 keep the stanza, 9 stop (a
// rewrite is abandoned), 10 keep and stop, 11 drop the stanza.
#pragma once

#include <cstddef>

#include "xcshandles.h"
#include "xcsini.h"

// Browse results of the callbacks.
inline constexpr u32 zutCB_KEEP = 8;
inline constexpr u32 zutCB_STOP = 9;
inline constexpr u32 zutCB_DROP = 11;

// IniCallbackContext modes and file kinds.
inline constexpr u32 zutINI_READ = 0;
inline constexpr u32 zutINI_DELETE_QM = 1;
inline constexpr u32 zutINI_BUILD = 2;
inline constexpr u32 zutINI_VKS = 0;
inline constexpr u32 zutINI_QM = 1;

// Lengths of the values read from vks.ini.
inline constexpr u32 zutPREFIX_MAX = 4045;   // Prefix, DefaultPrefix
inline constexpr u32 zutDIRNAME_MAX = 48;    // Directory, DefaultQueueManager Name
inline constexpr u32 zutPATH_LEN = 4096;     // ini file names (xcsGetIniFilename)

// A path and a name as vks.ini gives them.
struct IniArea {
  char AreaPath[4095];
  char AreaName[49];
};
static_assert(sizeof(IniArea) == 4144);

// The user data of every stanza reader of vks.ini and qm.ini.  A private
// block of the walking thread; every builder makes the four path and name
// fields empty strings (zutInitIniContext).
struct IniCallbackContext {
  HSUBPOOL Subpool;  // the readers display their messages through it
  char* FileName;    // the file being walked; message insert
  u32 Mode;          // zutINI_READ, zutINI_DELETE_QM, zutINI_BUILD
  u32 CallerWord;    // carried unchanged, read by no reader
  u32 Kind;          // zutINI_VKS or zutINI_QM
  u32 Result;        // 0 or a message number left by the callbacks
  char* QMName;      // the queue manager in question
  IniArea AreaA;     // the named queue manager's Prefix and Directory
  IniArea AreaB;     // DefaultPrefix and the default queue manager's Name
  u32 ChinitFlag;    // 0 when QueueManagerStartup says Chinit=No
};

// The messages of a reader about its stanza, for every reader of every
// layer: a bad line (its number, the file, the key and, unless withValue is
// false, the value, "" when the line has none); and
// lrcE_INI_MISSING_ATTRIBUTE for a stanza that lacks the attribute named.
// Exported: the kernel's readers reach them in the interface library, which
// carries the ini walker.
[[gnu::visibility("default")]] void zutLineMessage(HSUBPOOL subpool, const char* fileName,
                                                   xcsRC message, const StanzaLine* line,
                                                   bool withValue = true);
[[gnu::visibility("default")]] void zutLineMessage(const IniCallbackContext* ctx, xcsRC message,
                                                   const StanzaLine* line, bool withValue = true);
[[gnu::visibility("default")]] void zutMissingAttribute(const IniCallbackContext* ctx,
                                                        const StanzaLine* header,
                                                        const char* missing);

// The stanza readers of the layers above the kernel utilities.  The walks
// of vks.ini (zutINI_VKS) and qm.ini (zutINI_QM) know no reader of another
// layer by name: each layer registers its readers once when its library is
// loaded (zutStanzaRegistration below), and a walk hands a stanza to the
// reader registered for its file kind and name, or to nobody.  A stanza
// with a builder also goes into a new qm.ini (zutCreateQMIniFile), in
// registration order after the utilities' own.  Registering a kind and name
// again keeps the first registration, so a unit that two loaded libraries
// both carry registers once.
// A reader's type (every stanza callback below is one); its user data is
// the walk's IniCallbackContext, or the record its caller names.
using zutStanzaReadFn = u32(void* ctx, StanzaLine* first, StanzaLine* header, StanzaLine* last);
using zutStanzaReader = zutStanzaReadFn*;
using zutStanzaBuilder = xcsRC (*)(IniCallbackContext* ctx, StanzaLine** first);
struct zutStanzaRow {
  u32 Kind;  // zutINI_VKS or zutINI_QM
  const char* Stanza;
  zutStanzaReader Read;
  zutStanzaBuilder Build;  // nullptr: the stanza is not written into a new file
};
inline constexpr u32 zutSTANZA_ROWS = 16;  // room for every layer's rows
// 0, or lrcE_UNEXPECTED_ERROR when the rows do not fit (nothing is taken).
XCS_API xcsRC zutRegisterStanzas(const zutStanzaRow* rows, u32 count);
// The registered row of a kind and stanza name; nullptr for none.
XCS_API const zutStanzaRow* zutFindStanza(u32 kind, const char* stanza);

// A layer's registration at load: a static object in the unit of its readers.
struct zutStanzaRegistration {
  template <size_t N>
  explicit zutStanzaRegistration(const zutStanzaRow (&rows)[N]) {
    zutRegisterStanzas(rows, N);
  }
};

XCS_API void zutInitIniContext(IniCallbackContext* ctx, HSUBPOOL subpool, char* fileName,
                               u32 mode, u32 callerWord, u32 kind, const char* qmName);

// vks.ini and qm.ini.
XCS_API xcsRC zutPreReadMachineIniFile(u32 callerWord, const char* qmName, char* qmPrefix,
                                       char* qmDirectory, char* defaultPrefix,
                                       char* defaultQMName);
XCS_API xcsRC zutReadMachineIniFile(u32 callerWord, HSUBPOOL subpool, const char* qmName);
XCS_API xcsRC zutReadQMIniFile(u32 callerWord, HSUBPOOL subpool, const char* qmName,
                               u32* chinit);
XCS_API xcsRC zutCreateQMIniFile(HSUBPOOL subpool, const char* qmName);
XCS_API xcsRC zutObtainDefaultQMName(char* name48, char* buffer);
XCS_API xcsRC zutDefineDefaultQM(const char* qmName);
XCS_API xcsRC zutUnDefineDefaultQM(void);
XCS_API xcsRC zutCreateQMStanza(HSUBPOOL subpool, const char* qmName, const char* prefix,
                                const char* directory);
XCS_API xcsRC zutDeleteQMStanza(HSUBPOOL subpool, const char* qmName);
XCS_API xcsRC zutObtainWLMExitMode(u32 callerWord, HSUBPOOL subpool, u32* mode);

// Stanza callbacks.
XCS_API zutStanzaReadFn zutPreMachIniCallback;
XCS_API zutStanzaReadFn zutAllQMStanzaReadCB;
XCS_API zutStanzaReadFn zutDefaultQMStanzaReadCB;
XCS_API zutStanzaReadFn zutQMStanzaReadCB;
XCS_API zutStanzaReadFn zutMachIniCallback;
XCS_API zutStanzaReadFn zutQMIniCallback;
XCS_API zutStanzaReadFn zutQMStanzaCallback;
XCS_API zutStanzaReadFn zutQMStanzaDeleteCB;

// User data of zutDefQMCallback.
inline constexpr u32 zutDEFQM_READ = 1;
inline constexpr u32 zutDEFQM_DEFINE = 2;
inline constexpr u32 zutDEFQM_UNDEFINE = 3;
struct DefQMRecord {
  char* Name;  // 49 bytes: read into, or the name to define
  u32 Action;  // zutDEFQM_*
  u32 Result;
};
XCS_API zutStanzaReadFn zutDefQMCallback;

// User data of zutExitPropertiesCB.
struct ExitPropertiesRecord {
  HSUBPOOL Subpool;
  char* FileName;
  u32 Result;
  u32 CallerWord;
  u32 Mode;  // 1 FAST, 0 SAFE or unset
};
XCS_API zutStanzaReadFn zutExitPropertiesCB;

// qmstatus.ini, stanza QueueManagerStatus.  CurrentStatus codes 0 Running,
// 1 Ended, 2 EndedImmediately, 3 EndedPreemptive, 4 EndedUnexpectedly;
// CmdSvrStatus codes 0 Running, 1 Ended, 4 EndedUnexpectedly.
inline constexpr u32 zutQMSTATUS_READ = 0;
inline constexpr u32 zutQMSTATUS_DELETE = 1;
inline constexpr u32 zutQMSTATUS_UPDATE = 2;
struct QMStatusRecord {
  u32 Result;
  u32 Action;         // zutQMSTATUS_*
  u32 CurrentStatus;  // code
  u32 Selector;       // 0 CurrentStatus, else CmdSvrStatus
  u32 CmdSvrStatus;   // code
};
XCS_API zutStanzaReadFn zutQMStatusCallback;

// ---------------------------------------------------------------------------
// TuningParameters, QueueManagerStartup, RestrictedMode.
// ---------------------------------------------------------------------------

// The session's restricted-mode block (16 bytes in the session set; its
// handle is LSAB::RestrictedMode, null when the queue manager is not in
// restricted mode).  Written by qmbuild and by the RestrictedMode reader
// of the one process that reads qm.ini at a time; no lock.
//
//    0 Flag   4 Group[12]
struct RestrictedModeBlock {
  u32 Flag;       // 1: the group is a single blank
  char Group[12];  // at most 11 characters and a NUL
};
static_assert(sizeof(RestrictedModeBlock) == 16);
static_assert(offsetof(RestrictedModeBlock, Group) == 4);
inline constexpr u32 zutAPPL_GROUP_MAX = 11;

XCS_API zutStanzaReadFn zutTuningCB;
XCS_API zutStanzaReadFn zutQmgrStartupCB;
XCS_API zutStanzaReadFn zutRestrictedModeStanzaReadCB;
XCS_API xcsRC zutRestrictedModeBuildLineList(IniCallbackContext* ctx, StanzaLine** lines,
                                             StanzaLine* next);
XCS_API xcsRC zutAllocateStanzaLine(StanzaLine** line, u32 type, const char* key,
                                    const char* value);
XCS_API xcsRC zutwFreeStanzaLines(StanzaLine* chain);
