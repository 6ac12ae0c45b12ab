// Dynamic, temporary and zombie queues and the ghost pools.
//
// Pending: an unused zombie that a look-up meets is left in place (the
// look-up skips it all the same); nothing yet creates zombies outside
// tests.
#include "aocint.h"

XCS_API xcsRC aocDeleteZombie(ThreadData*, LQH*, FNCLinkHeader*, FNCLink*) {
  XTR_FUNCTION(fn03::aocDeleteZombie);
  XTR_RETURN(0);
}
