// Tagged private memory: xcsGetMem, xcsFreeMem, xcsReallocMem, and the
// address-range check xcsCheckPointer.
//
// A block is one heap allocation of length + 32 bytes: a 16-byte head, the
// caller's area and a tail that repeats the head.  Freeing or re-sizing
// checks both; a damaged block is reported and never handed back to the
// heap, because the heap's own bookkeeping next to it may be damaged too.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"

namespace {

constexpr char kTag[4] = {'X', 'S', 'P', 'G'};
constexpr size_t kHead = sizeof(xcsMemTag);

void writeTags(xcsMemTag* head, u16 component, u32 function, u32 length) {
  memcpy(head->Tag, kTag, 4);
  head->State = xcsMEM_IN_USE;
  head->Component = component;
  head->Function = function;
  head->Length = length;
  auto* area = reinterpret_cast<char*>(head + 1);
  memcpy(area + length, head, kHead);
}

void markTag(xcsMemTag* tag, u16 state) {
  tag->Tag[0] = '?';
  tag->State = state;
}

// Checks head and tail of the block whose caller's area is p.  Returns the
// tail when it was located (head valid), else null.
struct BlockCheck {
  xcsMemTag* head;
  xcsMemTag* tail;  // null when the head was not valid
  bool valid;
};

BlockCheck checkBlock(void* p) {
  BlockCheck c{static_cast<xcsMemTag*>(p) - 1, nullptr, false};
  if (memcmp(c.head->Tag, kTag, 4) != 0) return c;
  c.tail = reinterpret_cast<xcsMemTag*>(static_cast<char*>(p) + c.head->Length);
  c.valid = memcmp(c.tail, c.head, kHead) == 0;
  return c;
}

void recordDamage(u16 function, u32 arith, const BlockCheck& c) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Head", c.head, kHead);
  if (c.tail != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Tail", c.tail, kHead);
  xcsPDCR(23, function, 1, xecS_I_PRIVATE_MEMORY_ERROR,
          xcsMakeInserts(arith, 0, "invalid head or tail tag"), chain, 0);
  if (c.tail != nullptr) markTag(c.head, xcsMEM_DAMAGED);
}

}  // namespace

XCS_API xcsRC xcsGetMem(u16 component, u32 function, u32 length, u16 options, void** pointer) {
  XTR_FUNCTION(23, 3);
  auto* head = static_cast<xcsMemTag*>(malloc(size_t{length} + 2 * kHead));
  if (head == nullptr) {
    *pointer = nullptr;
    XTR_RETURN(xecS_E_NONE);
  }
  writeTags(head, component, function, length);
  *pointer = head + 1;
  XTR_PARMS("component:%u function:%lu length:%lu options:%u *pointer:%p", component,
            static_cast<unsigned long>(function), static_cast<unsigned long>(length), options,
            *pointer);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsFreeMem(u16 component, void* pointer) {
  XTR_FUNCTION(23, 6);
  XTR_PARMS("component:%u pointer:%p", component, pointer);
  BlockCheck c = checkBlock(pointer);
  if (!c.valid) {
    recordDamage(6, static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)), c);
    XTR_RETURN(xecSTOP);
  }
  markTag(c.head, xcsMEM_FREED);
  markTag(c.tail, xcsMEM_FREED);
  free(c.head);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsReallocMem(u16 component, u32 function, u32 length, u32 /*options*/,
                            void** pointer) {
  XTR_FUNCTION(23, 66);
  xcsMemTag* old = nullptr;
  u16 oldState = 0;
  xcsMemTag* oldTail = nullptr;
  if (*pointer != nullptr) {
    BlockCheck c = checkBlock(*pointer);
    if (!c.valid) {
      auto first = static_cast<u32>(static_cast<i32>(*static_cast<signed char*>(*pointer)));
      recordDamage(66, first, c);
      XTR_RETURN(xecSTOP);
    }
    old = c.head;
    oldTail = c.tail;
    oldState = old->State;
    markTag(old, xcsMEM_FREED);
    markTag(oldTail, xcsMEM_FREED);
  }
  auto* head = static_cast<xcsMemTag*>(realloc(old, size_t{length} + 2 * kHead));
  if (head == nullptr) {
    if (old != nullptr) {  // the old block stays where it was, as it was
      memcpy(old->Tag, kTag, 4);
      old->State = oldState;
      memcpy(oldTail->Tag, kTag, 4);
      oldTail->State = oldState;
    }
    XTR_RETURN(xecS_E_NONE);
  }
  writeTags(head, component, function, length);
  *pointer = head + 1;
  XTR_RETURN(0);
}

// Probes one byte of our own address space without risking a fault: the
// kernel copies through the page tables and reports EFAULT for an address
// that is not mapped (or not writable, for the write-back).
static bool probeByte(const volatile char* p, bool write) {
  char byte;
  struct iovec local = {&byte, 1};
  struct iovec remote = {const_cast<char*>(p), 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
  if (write && process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
  return true;
}

XCS_API xcsRC xcsCheckPointer(const void* address, i32 length, u16 access) {
  XTR_FUNCTION(23, 13);
  if (length <= 0) XTR_RETURN(xecS_I_ACCESS_DENIED);
  auto first = reinterpret_cast<uintptr_t>(address);
  uintptr_t last = first + static_cast<uintptr_t>(length) - 1;
  if (last < first) XTR_RETURN(xecS_I_ACCESS_DENIED);
  const bool write = (access & (xcsACCESS_WRITE | xcsACCESS_WRITE_ALT)) != 0;
  auto at = [](uintptr_t a) { return reinterpret_cast<const volatile char*>(a); };
  bool ok = probeByte(at(first), write) && probeByte(at(last), write);
  constexpr uintptr_t kStride = 0x20000;
  if (ok && static_cast<u32>(length) > kStride && last > first + kStride) {
    for (uintptr_t a = first + kStride; ok && a < last; a += kStride) ok = probeByte(at(a), write);
  }
  XTR_RETURN(ok ? 0 : xecS_I_ACCESS_DENIED);
}
