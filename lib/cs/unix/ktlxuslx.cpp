// Sleep in seconds; the trace settings are re-read afterwards, since a long
// sleep is where a trace-on command would otherwise go unnoticed.
#include <unistd.h>

#include "xcsint.h"

XCS_API xcsRC xcsSleep(u32 seconds) {
  XTR_FUNCTION(fn23::xcsSleep);
  sleep(seconds);
  xtrEstablishTraceStatus();
  XTR_RETURN(0);
}
