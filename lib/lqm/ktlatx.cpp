// The XA associations and the transaction actions of a unit of work.
//
// Not built yet, with the least behaviour they allow: a connection has no
// associations (removing them all, and the check for active ones, answer
// 0); ending a branch answers 0; a commit or rollback of a unit of work,
// reached only for one without work left, ends the record and detaches it
// from its connection; an open or close of the queue manager's
// resource-manager interface sets or clears the connection's XA word.
#include "atmint.h"

namespace {

xcsRC endRecord(ATMPair pair, ATXN* record) {
  record->State = (record->State & ~atxnSTATE_MASK) | atxnENDED;
  if (pair.Thread != nullptr && xcsSameHSHMEMB(pair.Thread->CurrentTran, record->Self)) {
    pair.Thread->Flags &= ~atmHAS_TRAN;
    pair.Thread->CurrentTran = NULL_HSHMEMB;
  }
  return 0;
}

}  // namespace

XCS_API xcsRC atxAssociationRemoveAll(ATMPair, u32) { return 0; }

XCS_API xcsRC atxAssociationCheckActive(ATMPair) { return 0; }

XCS_API xcsRC atxOpen(ATMPair pair, const char*, u32 rmid) {
  atmpThreadData* t = pair.Thread;
  if (t->XAWord & atmXA_OPEN) return t->Rmid == rmid ? 0 : arcE_XAER_RMERR;
  t->Rmid = rmid;
  t->XAWord = atmXA_OPEN;
  return 0;
}

XCS_API xcsRC atxClose(ATMPair pair, const char*, u32 rmid) {
  atmpThreadData* t = pair.Thread;
  if ((t->XAWord & atmXA_OPEN) == 0) return 0;
  if (t->Rmid != rmid) return arcE_XAER_INVAL;
  t->XAWord = atmXA_IDLE;
  return 0;
}

XCS_API xcsRC atxEnd(ATMPair, ATXN*, u32, u32) { return 0; }

XCS_API xcsRC atxCommit(ATMPair pair, ATXN* record, u32, u32) { return endRecord(pair, record); }

XCS_API xcsRC atxRollback(ATMPair pair, ATXN* record, u32, u32, u32) {
  return endRecord(pair, record);
}
