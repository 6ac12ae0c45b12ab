// Supervising the controller's children and agents: the pass that the
// request loop and the health thread run, and the stop of all agents at
// the end of the run.
//
// Pending: the pass reaps ended children, and an agent whose own clean-up
// marked it gone for good (0x8) stops counting as a live agent of its
// class (it is marked cleaned up, 0x4000, and otherwise left in its chain
// as it is); it answers 0.  An agent that ended without its clean-up is
// not noticed yet.  Stopping the agents answers 0, and the check of one
// connection (zxcCheckVKDISC) changes nothing.  The helper slots, the fast-path list,
// the repository manager and the authority process are not looked at yet.
#include "zxc.h"

XCS_API xcsRC zxcProcessChildren(ZXEA* ea, u32 mode) {
  XTR_FUNCTION(fn34::zxcProcessChildren);
  XTR_PARMS("Mode(%u)", mode);
  xcsTidyZombieChildren();
  zxcMutex table(&ea->AgentTableMutex);
  if (table.rc() != 0) XTR_RETURN(zxcReport(table.rc(), fn34::zxcProcessChildren, 1));
  for (u32 c = 0; c < 3; ++c) {
    for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[c]); a != nullptr;
         a = zslBlock<ZXAB>(a->NextInClass)) {
      // Not waited for: the connect holds a new agent's mutex while it
      // asks for the agent-table mutex; a busy agent is looked at in the
      // next pass.
      xcsRC rc = xcsRequestMutexSemFn(&a->Mutex, 0);
      if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
      if (rc != 0) continue;
      if ((a->State & zslAGENT_GONE) != 0 && (a->State & zslAGENT_CLEANED_UP) == 0) {
        a->State |= zslAGENT_CLEANED_UP;
        // An agent that never started was never counted.
        if (a->AgentPid != 0 && ea->LiveAgents[c] > 0) ea->LiveAgents[c] -= 1;
      }
      xcsReleaseMutexSemFn(&a->Mutex);
    }
  }
  XTR_RETURN(xcsOK);
}

// Pending: whether an application has finished with a block is not
// looked at yet, so a block whose controller flag 0x1 is clear stays
// unfinished and is not handed to a new application.
XCS_API xcsRC zxcCheckVKDISC(ZXEA*, ZXAB*, ZXAC*) {
  XTR_FUNCTION(fn34::zxcCheckVKDISC);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopAgents(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStopAgents);
  XTR_RETURN(xcsOK);
}
