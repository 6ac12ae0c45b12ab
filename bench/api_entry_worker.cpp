// A worker of bench/api_bench: a process attached to the queue manager that
// bench/api_bench started with the kernel's own verbs (as the kernel tests'
// workers attach, test/core/kernel_verbs.h), putting and getting 1 KiB
// messages on its queue through the verb entry layer (zsqVKCONN, zsqVKPUT,
// zsqVKGET) in its own process, when told.
//
//   api_entry_worker <queue manager directory> <queue> <persistent 0|1>
//
// The lines it reads and prints are those of api_app_worker.
#include <cstdio>
#include <iostream>

#include "kernel_verbs.h"
#include "benchentry.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const i32 persistence = atoi(argv[3]) != 0 ? 1 : 0;
  kverbs::role() = kverbs::Role::Worker;
  kverbs::state().Dir = argv[1];
  for (const char* line : {"session", "initialise"}) {
    const std::string error = vkmbench::step(line);
    if (!error.empty()) {
      printf("fail %s\n", error.c_str());
      return 1;
    }
  }
  {
    vkmbench::MessageConnection c(argv[2], true);
    if (!c.Error.empty()) {
      printf("fail %s\n", c.Error.c_str());
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
      const long n = atol(line.c_str());
      const char* failed = nullptr;
      for (long k = 0; k < n && failed == nullptr; ++k) {
        if (!c.put(persistence)) failed = "put";
        else if (!c.get(0)) failed = "get";
      }
      if (failed != nullptr) {
        printf("fail %s\n", failed);
      } else {
        printf("done\n");
      }
      fflush(stdout);
    }
  }
  vkmbench::step("terminate");
  return 0;
}
