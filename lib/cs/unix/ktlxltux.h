// Calls between the socket-wait units (ktlxltux, ktlxltex).
#pragma once

#include <unistd.h>

#include "xcsint.h"


xllWaiterBlock* xllWaiterAddress(const HQC& h);

// Unlinks the block from the list and destroys it only when it was found
// there: a waiter that cleans up after itself must not give back a block
// that a waker already removed (and that may be in use again).
bool xllUnlinkOwnWaiter(HQC waiter, HQC* list);
