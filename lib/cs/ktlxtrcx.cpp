// Trace writers and the entry and exit hooks of the function-stack contract.
// PLACEHOLDER: the writers are empty until the trace unit is built.
#include "xcsint.h"

XCS_API void xtr_FNC_entry(XIHT*) {}
XCS_API void xtr_FNC_retcode(XIHT*, u32) {}
XCS_API void xtrHistoryWrap(XIHT* t) {
  t->HistoryIndex = 0;
  xtrEstablishTraceStatus();
}
XCS_API void xtr_text(const char*) {}
XCS_API void xtr_text_api(const char*) {}
XCS_API void xtr_resource(const char*) {}
XCS_API void xtr_data(u16, u16, const void*, u16) {}
XCS_API void xtr_data_detail(u16, u16, u16, const void*, u16) {}
XCS_API void xtr_data_api(u16, u16, const void*, u16) {}
XCS_API void xtr_comm(u32, const void*, u32, const char*) {}
XCS_API void xtr_message(u32, u16, u16, u32, XMSA) {}
XCS_API void xtr_parms(const char*, ...) {}
XCS_API void xtr_do_performance(void) {}
XCS_API void xtrAdjustTraceStack(void) {}
XCS_API u32 xtrCallServiceTrace(u32, XIHT*, u16, u16, u16, u32, u32, u32) { return 0; }
XCS_API u32 xtrTestKTLTrace(u16, u16) { return 0; }
XCS_API u32 xtrTestEntry(u16) { return 0; }
XCS_API u32 xtrTestRet(u16) { return 0; }
XCS_API u32 xtrTestDATA(u16) { return 0; }
XCS_API u32 xtrParmsWanted(void) { return 0; }
XCS_API xcsRC xtrInitialize(void) {
  xihProcess.TraceActive = 1;
  xihProcess.TraceFd = -1;
  return 0;
}
XCS_API xcsRC xtrTerminate(void) {
  xihProcess.TraceActive = 0;
  return 0;
}
