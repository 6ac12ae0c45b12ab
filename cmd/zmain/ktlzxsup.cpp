// Supervising the controller's children and agents: the pass that the
// request loop and the health thread run, and the stop of all agents at
// the end of the run.
//
// Pending: no agent is started yet, so there is nothing to watch but
// ended children.  The pass reaps them and answers 0; stopping the agents
// has nothing to stop and answers 0.  The helper slots, the fast-path list,
// the repository manager and the authority process are not looked at yet.
#include "zxc.h"

XCS_API xcsRC zxcProcessChildren(ZXEA*, u32 mode) {
  XTR_FUNCTION(fn34::zxcProcessChildren);
  XTR_PARMS("Mode(%u)", mode);
  xcsTidyZombieChildren();
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopAgents(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStopAgents);
  XTR_RETURN(xcsOK);
}
