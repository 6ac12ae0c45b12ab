// Log configuration: the readers of the LogDefaults (vks.ini) and Log
// (qm.ini) stanzas, and the Log stanza of a new qm.ini.  Callbacks of the
// ini walks of the kernel utilities (zutini.h).
#pragma once

#include "zutini.h"

XCS_API u32 alnLogDefaultsStanzaReadCB(void* ctx, StanzaLine* first, StanzaLine* header,
                                       StanzaLine* last);
XCS_API u32 alnLogStanzaReadCB(void* ctx, StanzaLine* first, StanzaLine* header,
                               StanzaLine* last);
// The Log stanza of a new qm.ini as a chain of private lines (freed with
// zutwFreeStanzaLines).
XCS_API xcsRC alnLogBuildLineList(IniCallbackContext* ctx, StanzaLine** first);
