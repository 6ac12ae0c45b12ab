// Kernel verbs: connections of a caller to the queue manager's kernel.
#pragma once

#include "xcs.h"
#include "zsl.h"

// Ends the kernel state of a connection (unit of work, open handles,
// transaction manager and data layer per-thread state).
XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason);
