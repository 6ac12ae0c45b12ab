// Timer thread.
// PLACEHOLDER: no timer thread is started yet, so stopping it does nothing.
#include "xcsint.h"

XCS_API xcsRC xtmStopTimerThread(void) { return 0; }
