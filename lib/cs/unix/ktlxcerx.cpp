// Access check of the system-call wrappers: access() on the real user and
// group, so that a program with raised ids cannot be used to reach files
// its caller could not.
// PLACEHOLDER: only the access check of the wrappers unit is here yet.
#include <unistd.h>

#include "xcsint.h"

XCS_API int xufCheckEffectiveRights(const char* path, int mode) { return access(path, mode); }
