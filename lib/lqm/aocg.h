// The catalogue's log records, as the rest of the catalogue writes them.
#pragma once

#include "aoc.h"

// Writes the update record of entry's definition: flags 1 forces it.
xcsRC aocLogUpdateRecord(ThreadData* td, LQH* entry, u32 flags);
