// Calls into units being written now, with the least behaviour their
// owners allow until they land: each fails with a first-failure record,
// so nothing passes for done.  (The queue log records of scratchpads, compensations and deferred links,
// reached only for a logged object; the image size scan.)  The browse
// cursors' move off a removed message has no cursor to move while browse
// does not exist.
#include "aq.h"
#include "aqh.h"

xcsRC aqlLogScratchPad(aqipThread* ctx, LQH*, u32, u32, u32) { return aqNotBuilt(0, ctx); }
xcsRC aqlLogCLR(aqipThread* ctx, LQH*, const u32*, u32, const void*) { return aqNotBuilt(0, ctx); }
xcsRC aqlLogQDeferred(aqipThread* ctx, LQH*, u32, const void*) { return aqNotBuilt(0, ctx); }
XCS_API xcsRC aqhImageSize(aqipThread* ctx, LQH*, u32, u32*) { return aqNotBuilt(0, ctx); }
// No cursor can be positioned on a message while browse does not exist.
XCS_API xcsRC aqhMoveBcid(aqipThread*, LQH*, u32) { return 0; }
