// The operations layer's entry for redo: the restart's redo pass hands
// each queue log record of an object to aqmReplayLog, which rewrites the
// bytes the record describes and closes the queue's file again.
#include "aql.h"
#include "aqm.h"

XCS_API xcsRC aqmReplayLog(ThreadData* td, LQH* entry, const void* logRecord) {
  XTR_FUNCTION(fn04::aqmReplayLog);
  aqipThread ctx;
  aqsInitContext(&ctx, td, entry);
  if (aqipGData == nullptr || ctx.Conn->State != 1) {
    aqRecord(&ctx, fn04::aqmReplayLog, 0, arcE_NOT_STARTED, xcsMakeInserts());
    XTR_RETURN(arcE_NOT_STARTED);
  }
  const xcsRC rc = aqlDoReplayLog(&ctx, entry, static_cast<const ALRH*>(logRecord));
  XTR_RETURN(zutWorse(rc, aqmCloseQueue(td, entry)));
}
