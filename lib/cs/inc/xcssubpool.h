// Subpools seen from outside the library: the list of the other live
// processes registered with a shared subpool.
#pragma once

#include "xcshandles.h"

// Node of xcsGetProcessListForSubpool's list (private memory of the caller,
// freed with the library's private-memory calls).
struct xcsProcessListNode {
  xcsProcessListNode* Next;
  i32 ProcessId;
};

XCS_API xcsRC xcsGetProcessListForSubpool(HSUBPOOL subpool, xcsProcessListNode** list);
