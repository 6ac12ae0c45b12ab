// Indirect mode: a script's commands sent to another queue manager's
// command server, and the replies collected from a reply queue.
//
// Not carried out yet: the command queue cannot be opened, so a run in
// indirect mode ends at its start as an open failure of a queue manager
// that is not available; there is nothing to close and no late reply.
#include "pcm.h"

extern "C" int32_t uscOpenEsc(PcmContext* /*ctx*/) { return VKRC_Q_MGR_NOT_AVAILABLE; }

extern "C" int32_t uscCloseEsc(PcmContext* /*ctx*/) { return 0; }

extern "C" int32_t uscTidyUpReplyQ(PcmContext* /*ctx*/) { return 0; }
