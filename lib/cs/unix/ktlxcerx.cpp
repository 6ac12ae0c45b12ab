// Access check of a path for the real user and group (access(2)): the ini
// files and program starts ask what the person behind the process may do,
// not what raised ids would allow.
#include <unistd.h>

#include "xcsint.h"

XCS_API int xufCheckEffectiveRights(const char* path, int mode) { return access(path, mode); }
