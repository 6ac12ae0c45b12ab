// Calls into units being written now, with the least behaviour their
// owners allow until they land: each fails with a first-failure record,
// so nothing passes for done.  (The move and rechain of message records.)
#include "aq.h"
#include "aqh.h"

XCS_API xcsRC aqqCopyMsg(aqipThread* ctx, LQH*, const AQHMTE*, const AQHMTE*, void*) {
  return aqNotBuilt(0, ctx);
}
XCS_API xcsRC aqqRechainMsgs(aqipThread* ctx, LQH*) { return aqNotBuilt(0, ctx); }
