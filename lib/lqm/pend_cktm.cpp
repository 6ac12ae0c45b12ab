// Pending: the finishing of a dead process's unit of work, which the
// restart passes' unit brings; until then a checkpoint records the unit
// of work as it finds it.
#include "atm.h"

XCS_API xcsRC atmRecoverTransaction(KernelCallerContext*, ATXN*) { return 0; }
