// The controller of the kernel tests' queue manager (kernel_support.h): it
// makes or starts the queue manager with the kernel's own verbs, as the
// execution controller will, and then runs the script of verbs that the
// test sends on standard input (kernel_verbs.h).
//
//   kernel_qm <dir>
#include "kernel_admin_verbs.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return kverbs::serve(argv[1], kverbs::Role::Controller);
}
