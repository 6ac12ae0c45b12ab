// Installable services: the readers of the Service and ServiceComponent
// stanzas of qm.ini, callbacks of the kernel utilities' qm.ini walk
// (zutini.h).
#pragma once

#include "zutini.h"

XCS_API u32 zfpServiceCB(void* ctx, StanzaLine* first, StanzaLine* header, StanzaLine* last);
XCS_API u32 zfpComponentCB(void* ctx, StanzaLine* first, StanzaLine* header, StanzaLine* last);
