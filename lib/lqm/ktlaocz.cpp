// Dynamic, temporary and zombie queues and the ghost pools.
//
// Pending: an unused zombie that a look-up meets is left in place (the
// look-up skips it all the same); no model keeps a ghost pool yet, so a
// model's deletion has no pool to destroy, a deleted dynamic queue is
// never pooled (it is destroyed with its file), and every pool has its ten
// free places.
#include "aocint.h"

XCS_API xcsRC aocDeleteZombie(ThreadData*, LQH*, FNCLinkHeader*, FNCLink*) {
  XTR_FUNCTION(fn03::aocDeleteZombie);
  XTR_RETURN(0);
}

// Pending: no ghost pool or temporary queue exists yet, and dynamic queues
// cannot be made; a call that would make or remove one is reported.
XCS_API xcsRC aocRestoreGhostPools(ThreadData*) { return 0; }
XCS_API xcsRC aocDeleteTemporaryQueues(ThreadData*) { return 0; }
// Pending: with no pool there is nothing to resize at a checkpoint or to
// save at shutdown.
XCS_API xcsRC aocResizeGhostPools(ThreadData*) { return 0; }
XCS_API xcsRC aocSaveGhostPools(ThreadData*) { return 0; }

namespace {
xcsRC notYet(u32 probe) {
  xcsPDCR(aocCOMPONENT, fn03::aocDeleteZombie, probe, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(lrcE_UNEXPECTED_ERROR), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}
}  // namespace

XCS_API xcsRC aocCreateZombieQueue(ThreadData*, LQH*, const char*, LQH**) { return notYet(11); }
XCS_API xcsRC aocCreateDynamicQueue(ThreadData*, LQH*, LQH*, const void*) { return notYet(12); }
XCS_API xcsRC aocDeleteDynamicQueue(ThreadData*, LQH*) { return notYet(13); }
XCS_API xcsRC aocDeleteZombieQueue(ThreadData*, LQH*) { return notYet(14); }

XCS_API xcsRC aocDestroyGhostPool(ThreadData*, LQH*) {
  XTR_FUNCTION(fn03::aocDestroyGhostPool);
  XTR_RETURN(0);
}

XCS_API xcsRC aocMarkDynamicQForReuse(ThreadData*, LQH*, u32* pooled) {
  XTR_FUNCTION(fn03::aocMarkDynamicQForReuse);
  *pooled = 0;
  XTR_RETURN(0);
}
XCS_API i32 aocCheckGhostPool(LQH*) { return 10; }
