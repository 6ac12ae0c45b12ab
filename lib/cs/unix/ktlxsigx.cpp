// Signals, exceptions and error recovery.
// PLACEHOLDER: no signal actions are installed yet; recovery points are kept
// on the thread block so that callers can already bracket their work.
#include "xcsint.h"
#include <cstring>

XCS_API xcsRC xehInitialize(int) { return 0; }
XCS_API xcsRC xehTerminate(void) { return 0; }

XCS_API xcsRC xcsErrorRecovery(sigjmp_buf buffer) {
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) return xecSTOP;
  if (t->RecoveryIndex >= static_cast<i32>(xihRECOVERY_POINTS) - 1)
    return xecE_E_RECOVERY_STACK_FULL;
  t->State = xihTS_RECOVERY;
  ++t->RecoveryIndex;
  memcpy(t->RecoveryJump[t->RecoveryIndex], buffer, sizeof(sigjmp_buf));
  t->RecoveryDepth[t->RecoveryIndex] = t->StackDepth;
  return 0;
}

XCS_API xcsRC xcsUnsetErrorRecovery(void) {
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr || t->RecoveryIndex < 0) return xecE_E_RECOVERY_STACK_EMPTY;
  if (--t->RecoveryIndex < 0) t->State = xihTS_NORMAL;
  return 0;
}
