// Managed-set list of a subpool: the sizes that tagged sets reached, kept
// in the subpool's table while it lives and carried across restarts in the
// "ManagedSets" stanza of the queue manager's qmstatus.ini.
#pragma once

#include "xcsbase.h"
#include "xcshandles.h"
#include "xcsini.h"

struct xihManagedSetTable;

// Fill the subpool's table from qmstatus.ini under <dataPath>/qmgrs/<name>/,
// or write it there.  The process must be connected to the subpool.
XCS_API xcsRC xcsRestoreSubpoolManagedSetList(HSUBPOOL subpool, const char* dataPath,
                                              const char* subpoolName);
XCS_API xcsRC xcsSaveSubpoolManagedSetList(HSUBPOOL subpool, const char* dataPath,
                                           const char* subpoolName);
// Enter or replace the size remembered for a tag; always 0.
XCS_API xcsRC xstUpdateSubpoolManagedSetList(u32 size, const char* tag, xihManagedSetTable* table);

// The browse callback of the restore and the save, and its three steps.
XCS_API u32 xstManagedSetCB(void* context, StanzaLine* first, StanzaLine* header,
                            StanzaLine* last);
XCS_API u32 xstManagedSetCB_read(void* context, const char* subpoolPart, const char* tagPart,
                                 const char* value);
XCS_API u32 xstManagedSetCB_delete(void* context, const char* subpoolPart, const char* tagPart,
                                   StanzaLine* first);
XCS_API u32 xstManagedSetCB_update(void* context, StanzaLine* first);
