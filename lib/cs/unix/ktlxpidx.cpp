// Process ids.
// PLACEHOLDER: the base process id is getpid(); the rest of the process
// services come later.  xcsTidyZombieChildren reaps without tracing each
// child.
#include <sys/wait.h>
#include <unistd.h>

#include "xcsint.h"

XCS_API i32 xcsGetPid(void) { return static_cast<i32>(getpid()); }

XCS_API xcsRC xcsTidyZombieChildren(void) {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  return 0;
}
