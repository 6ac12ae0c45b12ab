// Queue log records and their redo.  Not built yet: each writer does the
// least a logged change allows, which is to fail with a first-failure
// record, since 0 would pass for a change that is in the log.  The writers
// are reached only for a logged queue, while the recovery log runs.
#include <cstring>

#include "aq.h"

xcsRC aqlLogQCreate(aqipThread* ctx, LQH*, const AQQF*) {
  XTR_FUNCTION(fn04::aqlLogQCreate);
  XTR_RETURN(aqNotBuilt(fn04::aqlLogQCreate, ctx));
}
xcsRC aqlLogMigration(aqipThread* ctx, LQH*, const AQQF*, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogMigration);
  XTR_RETURN(aqNotBuilt(fn04::aqlLogMigration, ctx));
}
xcsRC aqlLogQAttrs(aqipThread* ctx, LQH*, u32, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogQAttrs);
  XTR_RETURN(aqNotBuilt(fn04::aqlLogQAttrs, ctx));
}
xcsRC aqlLogQDepth(aqipThread* ctx, LQH*, u32, i32) {
  XTR_FUNCTION(fn04::aqlLogQDepth);
  XTR_RETURN(aqNotBuilt(fn04::aqlLogQDepth, ctx));
}
xcsRC aqlLogPurge(aqipThread* ctx, LQH*, u32, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogPurge);
  XTR_RETURN(aqNotBuilt(fn04::aqlLogPurge, ctx));
}
