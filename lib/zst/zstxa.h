// The queue manager as an XA resource manager of outside transaction
// managers: the switch entries (ktlzstxa), the mapping of the system's codes
// to XA codes, the registration of outside resource managers through
// ax_reg and ax_unreg, and the one-phase and monitor models (ktlzstmd).
// lib/zst/README.md "XA" has the rules.
//
// The entries take the published XA arguments: a native XID (C longs, 152
// bytes) and a 32-bit flags word.  On the way to the agent an XID becomes
// the 140-byte XID of the system inside an XTranid; its two lengths must
// each lie in 0..64, else the entry answers XAER_INVAL and sends nothing.
#pragma once

#include "tms.h"
#include "xaxid.h"
#include "xtranid.h"
#include "zst.h"

// XA return codes and flags as the entries take them (the published ones).
inline constexpr int zstXA_OK = tmsXA_OK;
inline constexpr int zstTM_OK = 0;
inline constexpr int zstTMER_TMERR = -1;
inline constexpr int zstTMER_INVAL = -2;
inline constexpr int zstTMER_PROTO = -3;

// The XTranid of an XA branch: version 2; kind 2 and the XID, or kind 0 and
// zeros for a null xid.  False when the XID is out of bounds (xaxid.h).
ZST_EXPORT bool zstTranidOfXid(const tmsXAXid* xid, XTranid* tranid);

// The slots 17-29 of the binding table as these entries call them.
using zstXAOpenSlot = xcsRC (*)(const char* xaInfo, i32 rmid, i32 flags, i32 connectionFlags,
                                zstRegistrationFn callback, i32 traceFlags, const char* qmName,
                                const char* prefix, const char* directory, CLIAS* anchor,
                                PCD* pcd, int* signalsSaved);
using zstXACloseSlot = xcsRC (*)(PCD* pcd, const char* xaInfo, i32 rmid, i32 flags,
                                 CLIAS* anchor);
using zstXAStartSlot = xcsRC (*)(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags, i32 traceFlags);
using zstXAXidSlot = xcsRC (*)(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags);
using zstXATranidSlot = xcsRC (*)(PCD* pcd, XTranid* tranid, i32 rmid, i32 flags);
using zstXARecoverSlot = xcsRC (*)(PCD* pcd, tmsXAXid* xids, i32 count, i32 rmid, i32 flags,
                                   i32* returned);
using zstAXRegSlot = xcsRC (*)(PCD* pcd, i32 rmid, i32 flags, tmsXAXid* xid);
using zstAXUnregSlot = xcsRC (*)(PCD* pcd, i32 rmid, i32 flags);
using zstRemoveParticipantSlot = xcsRC (*)(PCD* pcd, i32 rmid);

// A slot as the type it is called with, and a function as a slot (through
// the function type that stands for any).
template <typename T>
T zstSlotAs(zstSlot slot) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(slot));
}
template <typename F>
zstSlot zstAsSlot(F* function) {
  return reinterpret_cast<zstSlot>(reinterpret_cast<void (*)()>(function));
}

// The signal bracket of every XA entry and model function: the verb entry
// call of the signal services, and its exit call when the entry made it.
class zstSignalBracket {
 public:
  zstSignalBracket() { xehSaveSigActionsF(&saved_); }
  ~zstSignalBracket() {
    if (saved_) xehRestoreSigActionsF();
  }
  zstSignalBracket(const zstSignalBracket&) = delete;
  zstSignalBracket& operator=(const zstSignalBracket&) = delete;
  int* flag() { return &saved_; }

 private:
  int saved_ = 0;
};

// The XA entries (all return an XA return code).
XCS_API int zstXAOpen(const char* xaInfo, i32 rmid, i32 flags, i32 connectionFlags,
                      zstRegistrationFn callback, i32 traceFlags);
XCS_API int zstXAClose(const char* xaInfo, i32 rmid, i32 flags);
XCS_API int zstXAStart(tmsXAXid* xid, i32 rmid, i32 flags, i32 traceFlags);
XCS_API int zstXAEnd(tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API int zstXAPrepare(tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API int zstXACommit(tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API int zstXARollback(tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API int zstXAForget(tmsXAXid* xid, i32 rmid, i32 flags);
// The number of XIDs stored (at most count), or an XA error code.
XCS_API int zstXARecover(tmsXAXid* xids, i32 count, i32 rmid, i32 flags);
XCS_API int zstXAComplete(int* handle, int* retval, i32 rmid, i32 flags);
// TM_OK, TMER_TMERR, TMER_INVAL or TMER_PROTO.
XCS_API int zstAXReg(i32 rmid, tmsXAXid* xid, i32 flags);
XCS_API int zstAXUnreg(i32 rmid, i32 flags);

// The XA code of a system code; a code meaning a lost connection breaks it.
XCS_API int zstXAUpdateStatus(PCD* pcd, xcsRC code);
// 0; arcE_XAER_RMFAIL for a broken connection; arcE_XAER_PROTO for none.
XCS_API xcsRC zstXACheckStatus(PCD* pcd, i32 rmid, u32 traceFunction, u32 unused);

// The transaction monitors' model functions.
XCS_API xcsRC zstTXPKInit(zstModelCallback callback);
XCS_API xcsRC zst1PHASETaskAttach(u32 unused, zstRegistrationFn callback);
XCS_API xcsRC zst1PHASETaskDetach(i32 type);
XCS_API int zst1PHASECommit(void);
XCS_API int zst1PHASERollback(void);
XCS_API xcsRC zst2PHASETaskDetach(void);
