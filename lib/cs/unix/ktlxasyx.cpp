// Asynchronous signal monitor.
// PLACEHOLDER: no monitor thread is started; asynchronous signals keep their
// default actions until this unit is built.
#include "xcsint.h"

XCS_DATA_DEF u32 xehInitialiseAsySignalHandlingCount = 0;
XCS_DATA_DEF u32 xehInitialiseAsySignalHandlingOpen = 0;

XCS_API xcsRC xehInitialiseAsySignalHandling(void) { return 0; }
XCS_API xcsRC xehTerminateAsySignalHandling(void) { return 0; }
XCS_API xcsRC xehStartAsySignalMonitor(void) { return 0; }
XCS_API xcsRC xehStopAsySignalMonitor(void) { return 0; }
XCS_API xcsRC xehBlockAsySignalsOnThread(sigset_t*) { return 0; }
XCS_API xcsRC xehUnBlockAsySignalsOnThread(sigset_t*) { return 0; }
