// ktlzlwa0, the cluster workload server, in the small form the controller
// relies on: the execution controller starts it with the queue manager's name; it records its
// process id in the workload block "ZLWL" of "WLMset" (in "@ipcc") and
// waits on the block's event until the controller sets the stop flag (4)
// or the queue manager has gone.  It runs no exit.
//
//   ktlzlwa0 -m <queue manager>
//
// Exit status: 0 when told to stop or when the queue manager has gone; 36
// for an option it does not take, 72 without a queue manager name; 1 when
// the queue manager or its workload block cannot be joined.
#include <atomic>

#include "qmjoin.h"
#include "zlwl.h"

namespace {

constexpr char kProgram[] = "ktlzlwa0";
constexpr u32 kWorkloadSetClass = 0;
constexpr i32 kLookMs = 1000;

int serve(ZLWL* b, const qmjoin::Joined& qm) {
  xcsRC rc = xcsRequestMutexSemFn(&b->SetMutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) return 1;
  std::atomic_ref<u32>(b->ServerPid).store(static_cast<u32>(getpid()), std::memory_order_release);
  xcsReleaseMutexSemFn(&b->SetMutex);
  for (;;) {
    if ((std::atomic_ref<u32>(b->Flags).load(std::memory_order_acquire) & zlwSTOP) != 0) return 0;
    rc = xcsWaitEventSem(b->Event, kLookMs);
    if (rc == 0) xcsResetEventSem(b->Event);
    if (qm.gone()) return 0;
    if (rc != 0 && rc != xecL_W_TIMEOUT && rc != xecL_E_INTERRUPT) {
      fprintf(stderr, "%s: the workload event cannot be waited on (%08x)\n", kProgram, rc);
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const std::string name = qmjoin::queueManagerArgument(kProgram, argc, argv, &status);
  if (name.empty()) return status;
  qmjoin::Joined qm;
  if (qm.join(kProgram, name) != 0) return 1;
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(qm.Ipcc, zlwSET_NAME, kWorkloadSetClass, &set, &block, &mutex);
  ZLWL* b = rc == 0 ? zslBlock<ZLWL>(block) : nullptr;
  if (b == nullptr || memcmp(b->EyeCatcher, "ZLWL", 4) != 0) {
    fprintf(stderr, "%s: the workload block cannot be joined (%08x)\n", kProgram, rc);
    if (rc == 0) xcsDisconnectSharedMem(set);
    return 1;
  }
  const int code = serve(b, qm);
  xcsDisconnectSharedMem(set);
  return code;
}
