// The queue layer's answers to the local-transaction layer.
//
// Pending: a unit of work is active while its soft log has entries in use.
#include "aocint.h"
#include "aqm.h"
#include "atm.h"

XCS_API xcsRC aqmQueryActive(ThreadData*, HSHMEMB transaction) {
  const ATXN* r = zslBlock<ATXN>(transaction);
  return r != nullptr && r->EntriesUsed != 0 ? lrcE_S_STILL_ACTIVE : 0;
}
