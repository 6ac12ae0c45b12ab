// Calls into units being written now, with the least behaviour their
// owners allow until they land: each fails with a first-failure record,
// so nothing passes for done.  (The image size scan.)  The browse
// cursors' move off a removed message has no cursor to move while browse
// does not exist.
#include "aq.h"
#include "aqh.h"

XCS_API xcsRC aqhImageSize(aqipThread* ctx, LQH*, u32, u32*) { return aqNotBuilt(0, ctx); }
// No cursor can be positioned on a message while browse does not exist.
XCS_API xcsRC aqhMoveBcid(aqipThread*, LQH*, u32) { return 0; }
