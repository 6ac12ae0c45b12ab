// Per-thread destructors.
// PLACEHOLDER: no destructors can be registered yet.
#include "xcsint.h"

void xihRunThreadDestructors(XIHT*) {}
