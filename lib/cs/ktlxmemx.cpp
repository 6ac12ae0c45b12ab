// Tagged private memory: xcsGetMem, xcsFreeMem, xcsReallocMem, and the
// address-range check xcsCheckPointer (which touches the range under the
// fault handler's pointer-probe state, ktlxsigx.cpp).
//
// A block is one heap allocation of length + 32 bytes: a 16-byte head, the
// caller's area and a tail that repeats the head.  Freeing or re-sizing
// checks both; a damaged block is reported and never handed back to the
// heap, because the heap's own bookkeeping next to it may be damaged too.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "xcsint.h"

namespace {

constexpr char kTag[4] = {'X', 'S', 'P', 'G'};
constexpr size_t kHead = sizeof(xcsMemTag);

// The head is aligned (it starts the heap allocation); the tail follows a
// caller's area of any length and may not be, so it is only ever touched
// as bytes.
char* tailOf(xcsMemTag* head) { return reinterpret_cast<char*>(head + 1) + head->Length; }

xcsMemTag tagOf(u16 component, u32 function, u32 length) {
  return {{'X', 'S', 'P', 'G'}, xcsMEM_IN_USE, component, function, length};
}
void writeTags(xcsMemTag* head, const xcsMemTag& tag) {
  *head = tag;
  memcpy(reinterpret_cast<char*>(head + 1) + tag.Length, &tag, kHead);
}
void writeTags(xcsMemTag* head, u16 component, u32 function, u32 length) {
  writeTags(head, tagOf(component, function, length));
}

// Sets tag character 0 and the state of a head or tail, as bytes.
void markTag(void* tag, char first, u16 state) {
  auto* bytes = static_cast<char*>(tag);
  bytes[0] = first;
  memcpy(bytes + offsetof(xcsMemTag, State), &state, sizeof state);
}

struct BlockCheck {
  xcsMemTag* head;
  char* tail;  // null when the head was not valid, so the tail was not located
  bool valid;
};

// The head is valid when it reads "XSPG"; only then is the tail located
// (through the head's length) and compared with the head.
BlockCheck checkBlock(void* p) {
  BlockCheck c{static_cast<xcsMemTag*>(p) - 1, nullptr, false};
  if (memcmp(c.head->Tag, kTag, 4) != 0) return c;
  c.tail = tailOf(c.head);
  c.valid = memcmp(c.tail, c.head, kHead) == 0;
  return c;
}

// Kept out of line: the damage path is cold and would otherwise cost the
// normal path register spills.  It checks the block again itself, so that
// the normal path keeps its check in registers.
[[gnu::noinline, gnu::cold]] void recordDamage(u16 function, u32 arith1, u32 arith2, void* p) {
  const BlockCheck c = checkBlock(p);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Head", c.head, kHead);
  if (c.tail != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Tail", c.tail, kHead);
  xcsPDCR(fn23::component, function, 1, xecS_I_PRIVATE_MEMORY_ERROR,
          xcsMakeInserts(arith1, arith2, "invalid head or tail tag"), chain, 0);
  // A valid head with a bad tail: the caller overran its area.  The head is
  // marked so that a second free of the same block is refused at once.
  if (c.tail != nullptr) markTag(c.head, '?', xcsMEM_DAMAGED);
}

}  // namespace

namespace {

[[gnu::noinline]] xcsRC getMemScoped(u16 component, u32 function, u32 length, u16 options,
                                     void** pointer) {
  xtr::FunctionScope xtr_scope_{fn23::xcsGetMem.id()};
  auto parms = [&] {
    XTR_PARMS("component:%u function:%lu length:%lu options:%u *pointer:%p", component,
              static_cast<unsigned long>(function), static_cast<unsigned long>(length), options,
              *pointer);
  };
  auto* head = static_cast<xcsMemTag*>(malloc(size_t{length} + 2 * kHead));
  if (head == nullptr) [[unlikely]] {
    *pointer = nullptr;  // no record: the caller decides what no memory means
    parms();
    XTR_RETURN(xecS_E_NONE);
  }
  writeTags(head, component, function, length);
  *pointer = head + 1;
  parms();
  XTR_RETURN(0);
}

// The free under a scope: its own, or one that adopts the entry the front
// made (entered).
[[gnu::noinline]] xcsRC freeMemScoped(u16 component, void* pointer, bool entered) {
  xtr::FunctionScope xtr_scope_ = entered
                                      ? xtr::FunctionScope{fn23::xcsFreeMem.id(), xtr::kEntryMade}
                                      : xtr::FunctionScope{fn23::xcsFreeMem.id()};
  XTR_PARMS("component:%u pointer:%p", component, pointer);
  BlockCheck c = checkBlock(pointer);
  if (!c.valid) [[unlikely]] {
    // The numeric inserts are 32 bits: the low half of the address goes in
    // the first, the high half in the second.
    auto address = reinterpret_cast<uintptr_t>(pointer);
    recordDamage(fn23::xcsFreeMem, static_cast<u32>(address), static_cast<u32>(address >> 32),
                 pointer);
    XTR_RETURN(xecSTOP);
  }
  markTag(c.head, '?', xcsMEM_FREED);
  markTag(c.tail, '?', xcsMEM_FREED);
  free(c.head);
  XTR_RETURN(0);
}

// The leaf get's way out when the heap has no room.
[[gnu::noinline, gnu::cold]] xcsRC noMemory(XIHT* t, void** pointer) {
  *pointer = nullptr;  // no record: the caller decides what no memory means
  return xtr::FunctionScope::leafLeave(t, fn23::xcsGetMem.id(), xecS_E_NONE);
}

}  // namespace

// With trace off (so no parameter records) a get, and the free of a sound
// block, keep the function-stack contract through FunctionScope's leaf
// form, which needs no scope object; anything else goes through a scope.
XCS_API xcsRC xcsGetMem(u16 component, u32 function, u32 length, u16 options, void** pointer) {
  constexpr TraceFunctionId id = fn23::xcsGetMem.id();
  XIHT* t = xtr::FunctionScope::leafEnter(id);
  if (t == nullptr) [[unlikely]]
    return getMemScoped(component, function, length, options, pointer);
  // The tag is made before the heap is asked, so that fewer values live
  // across the call.
  const xcsMemTag tag = tagOf(component, function, length);
  auto* head = static_cast<xcsMemTag*>(malloc(size_t{length} + 2 * kHead));
  if (head == nullptr) [[unlikely]]
    return noMemory(t, pointer);
  writeTags(head, tag);
  *pointer = head + 1;
  return xtr::FunctionScope::leafLeave(t, id, 0);
}

XCS_API xcsRC xcsFreeMem(u16 component, void* pointer) {
  constexpr TraceFunctionId id = fn23::xcsFreeMem.id();
  XIHT* t = xtr::FunctionScope::leafEnter(id);
  if (t == nullptr) [[unlikely]]
    return freeMemScoped(component, pointer, false);
  const BlockCheck c = checkBlock(pointer);
  if (!c.valid) [[unlikely]]
    return freeMemScoped(component, pointer, true);
  markTag(c.head, '?', xcsMEM_FREED);
  markTag(c.tail, '?', xcsMEM_FREED);
  free(c.head);
  return xtr::FunctionScope::leafLeave(t, id, 0);
}

XCS_API xcsRC xcsReallocMem(u16 component, u32 function, u32 length, u32 /*options*/,
                            void** pointer) {
  XTR_FUNCTION(fn23::xcsReallocMem);
  xcsMemTag* old = nullptr;
  u16 oldState = 0;
  char* oldTail = nullptr;
  if (*pointer != nullptr) {
    BlockCheck c = checkBlock(*pointer);
    if (!c.valid) {
      auto first = static_cast<u32>(static_cast<i32>(*static_cast<signed char*>(*pointer)));
      recordDamage(fn23::xcsReallocMem, first, 0, *pointer);
      XTR_RETURN(xecSTOP);
    }
    old = c.head;
    oldTail = c.tail;
    oldState = old->State;
    markTag(old, '?', xcsMEM_FREED);
    markTag(oldTail, '?', xcsMEM_FREED);
  }
  auto* head = static_cast<xcsMemTag*>(realloc(old, size_t{length} + 2 * kHead));
  if (head == nullptr) {
    if (old != nullptr) {  // the old block stays where it was, as it was
      markTag(old, kTag[0], oldState);
      markTag(oldTail, kTag[0], oldState);
    }
    XTR_RETURN(xecS_E_NONE);
  }
  writeTags(head, component, function, length);
  *pointer = head + 1;
  XTR_RETURN(0);
}

// Kernel-side probe of one byte, for threads that cannot take the fault
// path: without the library's fault actions in place (an application that
// switched synchronous handling off) a touch of a bad address would end the
// process instead of answering the caller.
// Write access is read from the mapping's permissions: writing the byte
// back would undo a store that another thread made in between.
static bool mappedWritable(uintptr_t a) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  bool writable = false;
  unsigned long low = 0;
  unsigned long high = 0;
  char perms[8] = {};
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    if (sscanf(line, "%lx-%lx %7s", &low, &high, perms) != 3) continue;
    if (a >= low && a < high) {
      writable = perms[1] == 'w';
      break;
    }
  }
  fclose(maps);
  return writable;
}

static bool kernelProbeByte(uintptr_t a, bool write) {
  char byte;
  struct iovec local = {&byte, 1};
  struct iovec remote = {reinterpret_cast<void*>(a), 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
  return !write || mappedWritable(a);
}

constexpr uintptr_t kProbeStride = 0x20000;

// Touches the first and last byte of the range and one byte every 128 KB in
// between; for write access the touch is an atomic OR with 0, a store that
// changes nothing and cannot lose another thread's store to the byte.  A bad address
// faults here and the fault handler jumps back to the probe's jump point;
// the sanitizer's own checks must not get there first.
// A touch is a function of its own with the sanitizer's checks off: as a
// lambda it was checked all the same, and an unoptimised build reported a
// probed byte past the end of an object as an overflow.
__attribute__((no_sanitize("address"), noinline)) static void touchByte(uintptr_t a, bool write) {
  volatile char* p = reinterpret_cast<volatile char*>(a);
  if (write) {
    __atomic_fetch_or(p, 0, __ATOMIC_RELAXED);
  } else {
    (void)*p;
  }
}

__attribute__((no_sanitize("address"), noinline)) static void touchRange(uintptr_t first,
                                                                         uintptr_t last,
                                                                         bool write) {
  touchByte(first, write);
  touchByte(last, write);
  // Stride points are walked as offsets from the start, so the walk cannot
  // wrap even for a range that ends at the top of the address space.
  for (uintptr_t off = kProbeStride; off < last - first; off += kProbeStride)
    touchByte(first + off, write);
}

// The jump point lives in this frame, which stays alive while touchRange
// runs; nothing of it is used after a jump back.
__attribute__((noinline)) static bool probeRange(XIHT* t, uintptr_t first, uintptr_t last,
                                                 bool write) {
  if (sigsetjmp(t->ProbeJump, 0) != 0) return false;
  touchRange(first, last, write);
  return true;
}

XCS_API xcsRC xcsCheckPointer(const void* address, i32 length, u16 access) {
  XTR_FUNCTION(fn23::xcsCheckPointer);
  if (length <= 0) XTR_RETURN(xecS_I_ACCESS_DENIED);
  const auto first = reinterpret_cast<uintptr_t>(address);
  const uintptr_t last = first + static_cast<uintptr_t>(length) - 1;
  if (last < first) XTR_RETURN(xecS_I_ACCESS_DENIED);
  const bool write = (access & (xcsACCESS_WRITE | xcsACCESS_WRITE_ALT)) != 0;
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr || !xihProcess.Signals.SyncActionsSaved) {
    bool ok = kernelProbeByte(first, write) && kernelProbeByte(last, write);
    for (uintptr_t off = kProbeStride; ok && off < last - first; off += kProbeStride) {
      ok = kernelProbeByte(first + off, write);
    }
    XTR_RETURN(ok ? 0 : xecS_I_ACCESS_DENIED);
  }

  // A fault comes back through siglongjmp past the handler's guard: keep
  // the depth to put back.
  const u32 depth = t->StackDepth;
  t->ProbeQuiet = 1;
  t->State = xihTS_PROBING;
  xcsRC rc = 0;
  if (!probeRange(t, first, last, write)) {
    rc = xecS_I_ACCESS_DENIED;
    t->StackDepth = depth;
    // The jump left the handler with the fault signal still blocked (the
    // jump point saves no mask, to keep the good path free of system
    // calls); open it again so that a later fault reaches the handler
    // instead of killing the process.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, t->LastSignal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
  }
  t->ProbeQuiet = 0;
  t->State = t->RecoveryIndex >= 0 ? xihTS_RECOVERY : xihTS_NORMAL;
  XTR_RETURN(rc);
}
