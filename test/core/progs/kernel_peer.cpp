// A worker of the kernel tests' queue manager (kernel_support.h): it
// attaches to the running queue manager and runs the script of verbs that
// the test sends on standard input (kernel_verbs.h), as an agent thread
// or a fast-path application will.
//
//   kernel_peer <dir>
#include "kernel_admin_verbs.h"
#include "kernel_cluster_verbs.h"
#include "kernel_list_verbs.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return kverbs::serve(argv[1], kverbs::Role::Worker);
}
