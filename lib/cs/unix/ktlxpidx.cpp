// Process ids.
// PLACEHOLDER: the base process id is getpid(); the rest of the process
// services come later.
#include <unistd.h>

#include "xcsint.h"

XCS_API i32 xcsGetPid(void) { return static_cast<i32>(getpid()); }
