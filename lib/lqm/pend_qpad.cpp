// Calls into units being written now, with the least behaviour their
// owners allow until they land: the move and rechain of message records
// and the image size scan fail with a first-failure record, so nothing
// passes for done; the browse cursors' move off a removed message has no
// cursor to move while browse does not exist.
#include "aq.h"
#include "aqh.h"

XCS_API xcsRC aqqCopyMsg(aqipThread* ctx, LQH*, AQHMTE*, AQHMTE*, u8*) { return aqNotBuilt(0, ctx); }
XCS_API xcsRC aqqRechainMsgs(aqipThread* ctx, LQH*) { return aqNotBuilt(0, ctx); }
XCS_API xcsRC aqhImageSize(aqipThread* ctx, LQH*, u32, u32*) { return aqNotBuilt(0, ctx); }
XCS_API xcsRC aqhMoveBcid(aqipThread*, LQH*, u32) { return 0; }
