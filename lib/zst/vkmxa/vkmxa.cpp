// The queue manager's XA switch for outside transaction managers: a module
// (vkmxa_r, installed in the installation's lib) whose published switch
// "Halvoren_XA_RMI" calls the interface library's XA entries.  A
// transaction manager loads it by name and reaches the switch through the
// exported data word vkmxa_switch or through VKStart.
//
// The switch asks for no dynamic registration: the transaction manager
// calls xa_start before work under syncpoint, so the connection carries no
// registration callback.  The connection flags word asks the agent not to
// reuse the connection's block, since a prepared branch may outlive the
// application's use of it.
#include <climits>

#include "zstxa.h"

namespace {

constexpr i32 kConnectionFlags = 8;

// The published flags word is a C long; the entries take its 32 bits.  A
// word with bits above them is no flag of the standard's: it becomes a
// word the entries refuse as they refuse any flag they do not allow.
i32 flags32(long flags) {
  if (flags < 0 || flags > static_cast<long>(UINT_MAX)) return 0x1;
  return static_cast<i32>(static_cast<u32>(flags));
}

int xaOpen(char* info, int rmid, long flags) {
  return zstXAOpen(info, rmid, flags32(flags), kConnectionFlags, nullptr, 0);
}
int xaClose(char* info, int rmid, long flags) { return zstXAClose(info, rmid, flags32(flags)); }
int xaStart(tmsXAXid* xid, int rmid, long flags) {
  return zstXAStart(xid, rmid, flags32(flags), 0);
}
int xaEnd(tmsXAXid* xid, int rmid, long flags) { return zstXAEnd(xid, rmid, flags32(flags)); }
int xaRollback(tmsXAXid* xid, int rmid, long flags) {
  return zstXARollback(xid, rmid, flags32(flags));
}
int xaPrepare(tmsXAXid* xid, int rmid, long flags) {
  return zstXAPrepare(xid, rmid, flags32(flags));
}
int xaCommit(tmsXAXid* xid, int rmid, long flags) {
  return zstXACommit(xid, rmid, flags32(flags));
}
int xaRecover(tmsXAXid* xids, long count, int rmid, long flags) {
  // A count beyond 32 bits is refused as a negative one is.
  const i32 n = count < 0 || count > INT_MAX ? -1 : static_cast<i32>(count);
  return zstXARecover(xids, n, rmid, flags32(flags));
}
int xaForget(tmsXAXid* xid, int rmid, long flags) {
  return zstXAForget(xid, rmid, flags32(flags));
}
int xaComplete(int* handle, int* retval, int rmid, long flags) {
  return zstXAComplete(handle, retval, rmid, flags32(flags));
}

}  // namespace

XCS_DATA tmsXASwitch vkmxa_switch;
XCS_DATA_DEF tmsXASwitch vkmxa_switch = {
    "Halvoren_XA_RMI", tmsTMNOFLAGS, 0,       xaOpen,   xaClose,    xaStart,   xaEnd,
    xaRollback,        xaPrepare,    xaCommit, xaRecover, xaForget, xaComplete};

XCS_API tmsXASwitch* VKStart(void) { return &vkmxa_switch; }
