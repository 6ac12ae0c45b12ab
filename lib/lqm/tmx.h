// XA transaction manager: the reader of the XAResourceManager stanzas of
// qm.ini, a callback of the kernel utilities' qm.ini walk (zutini.h).
#pragma once

#include "zutini.h"

XCS_API u32 tmxXAResourceManagerCB(void* ctx, StanzaLine* first, StanzaLine* header,
                                   StanzaLine* last);
