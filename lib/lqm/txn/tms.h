// XA switch files: the published X/Open XA layouts as this platform lays
// them out, and the per-process loader of switch files (ktltmsld.cpp), which
// the application interface library links as well.
//
// The published structures use C `long`: on x86-64 an XA XID is 152 bytes
// and the switch's flags and version words are 8 bytes each.  They are
// declared here from the XA definition itself; inside the queue manager the
// 140-byte XID of tmx.h is used everywhere, and the wrappers convert at the
// call (tmx.h, tmiToXAXid / tmiFromXAXid).
#pragma once

#include <cstddef>

#include "xcs.h"
#include "xcslock.h"

// The in-process mutex of the threaded build; the build without threads
// passes null.
struct xgtThreadMutex;

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_trc.def"
#undef XRC

// The published transaction identifier.
inline constexpr int tmsXIDDATASIZE = 128;
inline constexpr int tmsMAXGTRIDSIZE = 64;
inline constexpr int tmsMAXBQUALSIZE = 64;
struct tmsXAXid {
  long formatID;  // -1: the null XID
  long gtrid_length;
  long bqual_length;
  char data[tmsXIDDATASIZE];
};
static_assert(sizeof(tmsXAXid) == 152);
static_assert(offsetof(tmsXAXid, data) == 24);

// The published switch: name, flags, version, then the ten entry points in
// this order.
inline constexpr int tmsRMNAMESZ = 32;
struct tmsXASwitch {
  char name[tmsRMNAMESZ];
  long flags;    // tmsTMREGISTER, ...
  long version;  // 0
  int (*xa_open_entry)(char* info, int rmid, long flags);
  int (*xa_close_entry)(char* info, int rmid, long flags);
  int (*xa_start_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_end_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_rollback_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_prepare_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_commit_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_recover_entry)(tmsXAXid* xids, long count, int rmid, long flags);
  int (*xa_forget_entry)(tmsXAXid* xid, int rmid, long flags);
  int (*xa_complete_entry)(int* handle, int* retval, int rmid, long flags);
};
static_assert(offsetof(tmsXASwitch, flags) == 32 && offsetof(tmsXASwitch, version) == 40);
static_assert(offsetof(tmsXASwitch, xa_open_entry) == 48);
static_assert(sizeof(tmsXASwitch) == 128);

// Switch flags and call flags.
inline constexpr long tmsTMNOFLAGS = 0;
inline constexpr long tmsTMREGISTER = 0x1;  // the resource manager registers dynamically
inline constexpr long tmsTMNOMIGRATE = 0x2;
inline constexpr long tmsTMUSEASYNC = 0x4;
inline constexpr long tmsTMASYNC = 0x80000000L;
inline constexpr long tmsTMONEPHASE = 0x40000000L;
inline constexpr long tmsTMFAIL = 0x20000000L;
inline constexpr long tmsTMNOWAIT = 0x10000000L;
inline constexpr long tmsTMRESUME = 0x08000000L;
inline constexpr long tmsTMSUCCESS = 0x04000000L;
inline constexpr long tmsTMSUSPEND = 0x02000000L;
inline constexpr long tmsTMSTARTRSCAN = 0x01000000L;
inline constexpr long tmsTMENDRSCAN = 0x00800000L;
inline constexpr long tmsTMMULTIPLE = 0x00400000L;
inline constexpr long tmsTMJOIN = 0x00200000L;
inline constexpr long tmsTMMIGRATE = 0x00100000L;

// XA return codes.
inline constexpr int tmsXA_RBBASE = 100;
inline constexpr int tmsXA_RBROLLBACK = 100;
inline constexpr int tmsXA_RBCOMMFAIL = 101;
inline constexpr int tmsXA_RBDEADLOCK = 102;
inline constexpr int tmsXA_RBINTEGRITY = 103;
inline constexpr int tmsXA_RBOTHER = 104;
inline constexpr int tmsXA_RBPROTO = 105;
inline constexpr int tmsXA_RBTIMEOUT = 106;
inline constexpr int tmsXA_RBTRANSIENT = 107;
inline constexpr int tmsXA_RBEND = 107;
inline constexpr int tmsXA_NOMIGRATE = 9;
inline constexpr int tmsXA_HEURHAZ = 8;
inline constexpr int tmsXA_HEURCOM = 7;
inline constexpr int tmsXA_HEURRB = 6;
inline constexpr int tmsXA_HEURMIX = 5;
inline constexpr int tmsXA_RETRY = 4;
inline constexpr int tmsXA_RDONLY = 3;
inline constexpr int tmsXA_OK = 0;
inline constexpr int tmsXAER_ASYNC = -2;
inline constexpr int tmsXAER_RMERR = -3;
inline constexpr int tmsXAER_NOTA = -4;
inline constexpr int tmsXAER_INVAL = -5;
inline constexpr int tmsXAER_PROTO = -6;
inline constexpr int tmsXAER_RMFAIL = -7;
inline constexpr int tmsXAER_DUPID = -8;
inline constexpr int tmsXAER_OUTSIDE = -9;

// Kind flags of a loaded switch, from its upper-cased name (at most one).
inline constexpr u32 tslKIND_SYBASE = 0x1;
inline constexpr u32 tslKIND_ZQT = 0x2;
inline constexpr u32 tslKIND_ORACLE = 0x4;

// The kind of a switch name: tslKIND_* or 0.
XCS_API u32 tmsKindOfName(const char* name);

// A switch-load entry: one per switch file loaded in a process, on the
// process's list (private memory, guarded by the mutex its callers pass).
struct TSLE {
  char EyeCatcher[4];  // "TSLE"
  TSLE* Next;
  char SwitchFile[256];  // as the resource-manager entry names it
  u32 Kind;              // tslKIND_*
  u32 UseCount;
  tmsXASwitch* Switch;
  void* Module;
};

// Loads a switch file (once per process and name, use counted): the
// address of its switch, or null.  The file must be an absolute path, or a
// bare name in the installation's library directory; either way it must be
// a regular file that root or this process's user owns and that neither
// group nor others may write, in a directory that they may not write either.
XCS_API tmsXASwitch* tmsLoadXASwitch(HSUBPOOL subpool, const char* switchFile, TSLE** list,
                                     xgtThreadMutex* mutex);
// Drops a use; at the last one the entry goes and, outside a queue manager
// server process and unless KTL_DONT_UNLOAD_XA_SWITCH is set, the module is
// unloaded.  0, trcE_SWITCH_NOT_LOADED, or the unload's code.
XCS_API xcsRC tmsUnloadXASwitch(HSUBPOOL subpool, const char* switchFile, TSLE** list,
                                xgtThreadMutex* mutex);
// The entry of a loaded switch file, or null (the caller holds the mutex).
XCS_API TSLE* tmsFindXASwitch(TSLE* list, const char* switchFile);

// A queue manager server process (the controller, agents, the kernel's own
// programs) keeps every switch it loaded for its whole life.  Set once at
// start by such a process.
XCS_API void tmsSetServerProcess(u32 server);
