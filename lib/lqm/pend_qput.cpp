// Calls of the message records and the put into work that is being written
// now in other units, with the least behaviour that lets a put on a queue
// without a recovery log complete; each goes when its owner's code lands.
//
// The queue log writers of a put and a get fail with a record (a queue is
// logged only while the recovery log runs).
#include "aqh.h"

xcsRC aqlLogPut(aqipThread* ctx, LQH*, AQHMTE*, u32, aqqPUTDESC*) {
  return aqNotBuilt(fn04::aqqWriteMsg, ctx);
}
xcsRC aqlLogPutPart(aqipThread* ctx, LQH*, AQHSPC*, const u8*, aqqPUTDESC*, u32, aqqPARTCURSOR*) {
  return aqNotBuilt(fn04::aqqWriteMsgData, ctx);
}
xcsRC aqlReservePutSpace(aqipThread* ctx, LQH*, AQHMTE*, u32) {
  return aqNotBuilt(fn04::aqqWriteMsgData, ctx);
}
xcsRC aqlLogMigration(aqipThread* ctx, LQH*, u32, u32, const void*, u32, const void*) {
  return aqNotBuilt(fn04::aqqMigrateMessage, ctx);
}
xcsRC aqlLogGet(aqipThread* ctx, LQH*, AQHSPC*, const void*) {
  return aqNotBuilt(fn04::aqqDeQueueMsg, ctx);
}
