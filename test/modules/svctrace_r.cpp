// Service module for the trace tests: records every trace event and
// initialisation call it receives and answers with a value the test sets.
#include <cstdint>

namespace {
struct Event {
  std::uint16_t Component, Function, Value;
  std::uint32_t Code, W1, W2, W3;
  void* Thread;
};
constexpr int kMax = 256;
Event gEvents[kMax];
int gCount = 0;
int gInits = 0;
void* gInitThread = nullptr;
std::uint32_t gInitFlags = 0;
std::uint32_t gAnswer = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t ServiceTrace(
    std::uint16_t component, std::uint16_t function, std::uint16_t value, std::uint32_t code,
    std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, void* thread) {
  if (gCount < kMax) gEvents[gCount++] = Event{component, function, value, code, w1, w2, w3, thread};
  return gAnswer;
}

extern "C" __attribute__((visibility("default"))) void ServiceInitTerm(void*, void* thread,
                                                                        std::uint32_t flags) {
  ++gInits;
  gInitThread = thread;
  gInitFlags = flags;
}

// Test side.
extern "C" __attribute__((visibility("default"))) void svctraceReset(std::uint32_t answer) {
  gCount = 0;
  gInits = 0;
  gInitThread = nullptr;
  gInitFlags = 0;
  gAnswer = answer;
}
extern "C" __attribute__((visibility("default"))) int svctraceCount() { return gCount; }
extern "C" __attribute__((visibility("default"))) int svctraceInits(void** thread,
                                                                     std::uint32_t* flags) {
  *thread = gInitThread;
  *flags = gInitFlags;
  return gInits;
}
// Event i as {component, function, value, code, w1, w2, w3}.
extern "C" __attribute__((visibility("default"))) void svctraceEvent(int i, std::uint32_t* out) {
  const Event& e = gEvents[i];
  out[0] = e.Component;
  out[1] = e.Function;
  out[2] = e.Value;
  out[3] = e.Code;
  out[4] = e.W1;
  out[5] = e.W2;
  out[6] = e.W3;
}
