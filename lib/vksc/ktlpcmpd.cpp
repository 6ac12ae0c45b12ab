// The processors of the dispatch table whose commands are not carried out
// yet.  Each is the processor's entry under its own name and function
// number: it answers one error response 2195 whose error identifier is its
// function number times 65536 (probe 0) and ends with 2/3008, so that a
// command reaches its processor and is refused in the words every
// processor uses for an internal failure.  The table below is the one the
// dispatcher reads: every command code the command language knows, and
// the codes only the command server sends (reset queue statistics, the
// name lists, command support).
#include <iterator>

#include "pcm.h"

namespace pcm {

namespace {

i32 pending(PcmContext* ctx, u16 function, i32* compCode, i32* reason) {
  errorIdentifierResponse(ctx, function, 0);
  commandFailed(compCode, reason);
  return 0;
}

struct Dispatch {
  i32 Command;
  PcmProcessor* Processor;
};

const Dispatch kTable[] = {
    {1, pcmChangeQueueManager},
    {2, pcmInquireQueueManager},
    {3, pcmChangeProcess},
    {4, pcmCopyProcess},
    {5, pcmCreateProcess},
    {6, pcmDeleteProcess},
    {7, pcmInquireProcess},
    {8, pcmChangeQ},
    {9, pcmClearQ},
    {10, pcmCopyQ},
    {11, pcmCreateQ},
    {12, pcmDeleteQ},
    {13, pcmInquireQ},
    // The command server's own commands, which the command language does
    // not write.
    {17, pcmResetQStats},
    {18, pcmInquireQNames},
    {19, pcmInquireProcessNames},
    {20, pcmInquireChannelNames},
    {21, pcmChangeChannel},
    {22, pcmCopyChannel},
    {23, pcmCreateChannel},
    {24, pcmDeleteChannel},
    {25, pcmInquireChannel},
    {26, pcmPingChannel},
    {27, pcmResetChannel},
    {28, pcmStartChannel},
    {29, pcmStopChannel},
    {30, pcmStartChannelInit},
    {31, pcmStartListener},
    {32, pcmChangeNamelist},
    {33, pcmCopyNamelist},
    {34, pcmCreateNamelist},
    {35, pcmDeleteNamelist},
    {36, pcmInquireNamelist},
    {38, pcmEscape},
    {39, pcmResolveChannel},
    {40, pcmPingQueueManager},
    {42, pcmInquireChannelStatus},
    {47, pcmInquireCommandSupport},
    {51, pcmInquireNamelistNames},
    {70, pcmInquireClusterQueueManager},
    {71, pcmResumeQmgrCluster},
    {72, pcmSuspendQmgrCluster},
    {73, pcmRefreshCluster},
    {74, pcmResetCluster},
    {78, pcmRefreshSecurity},
};

}  // namespace

PcmProcessor* processorFor(i32 command) {
  for (const Dispatch& d : kTable) {
    if (d.Command == command) return d.Processor;
  }
  return nullptr;
}

i32 dispatchCount() { return static_cast<i32>(std::size(kTable)); }
i32 dispatchCode(i32 i) { return kTable[i].Command; }

}  // namespace pcm

using namespace pcm;

#define PCM_PENDING(name) PCM_PROCESSOR(name, pending(ctx, fn19::name, compCode, reason))

PCM_PENDING(pcmChangeChannel)
PCM_PENDING(pcmCopyChannel)
PCM_PENDING(pcmCreateChannel)
PCM_PENDING(pcmDeleteChannel)
PCM_PENDING(pcmInquireChannel)
PCM_PENDING(pcmPingChannel)
PCM_PENDING(pcmResetChannel)
PCM_PENDING(pcmStartChannel)
PCM_PENDING(pcmStopChannel)
PCM_PENDING(pcmStartChannelInit)
PCM_PENDING(pcmStartListener)
PCM_PENDING(pcmResolveChannel)
PCM_PENDING(pcmInquireChannelStatus)
PCM_PENDING(pcmInquireClusterQueueManager)
PCM_PENDING(pcmResumeQmgrCluster)
PCM_PENDING(pcmSuspendQmgrCluster)
PCM_PENDING(pcmRefreshCluster)
PCM_PENDING(pcmResetCluster)
PCM_PENDING(pcmRefreshSecurity)

#undef PCM_PENDING
