// The agent binding: the standard binding's function table and its
// transport to the agent (its operations come with the transport).
#pragma once

#include "zst.h"

// Fills the standard binding's table (IPCCFunctionArray) once per process:
// 0 once filled, else a code that connect answers with 2195.
XCS_API xcsRC ziiInitialise(BindingFunctionTable* table);
