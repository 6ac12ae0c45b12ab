// An allocator for one child process that ends it (exit 97) when the thread
// that closed the gate allocates or frees: preloaded to show that a stretch
// of code, the fault handler's record, touches no heap.  Everything else is
// glibc's own allocator.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {
volatile long gatedThread = 0;

void check() {
  if (gatedThread != 0 && gatedThread == syscall(SYS_gettid)) {
    static const char kText[] = "heap used inside the gated stretch\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(97);
  }
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void mallocGateClose() { gatedThread = syscall(SYS_gettid); }
__attribute__((visibility("default"))) void mallocGateOpen() { gatedThread = 0; }

__attribute__((visibility("default"))) void* malloc(size_t size) {
  check();
  return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  check();
  return __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  check();
  return __libc_realloc(p, size);
}
__attribute__((visibility("default"))) void free(void* p) {
  if (p != nullptr) check();
  __libc_free(p);
}
}
