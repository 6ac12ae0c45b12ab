// Application-side coordination of outside XA resource managers: what the
// agent binding calls of it.
#pragma once

#include "zst.h"

// The resource-manager list of a connection, from the configuration the
// controller sent with its answer.
XCS_API xcsRC ztmProcessRMConfig(PCD* pcd, const u8* config, u32 length);
// Prepares the application's resource managers for a global unit of work;
// *count is the number of resource managers the begin names.
XCS_API xcsRC ztmBeginInitialise(PCD* pcd, u32* count, u32* rmids, u32 room);
// Hands the participants of the begun unit of work to the list.
XCS_API xcsRC ztmAssociateParticipants(PCD* pcd, const void* xid, u32 count, const u32* rmids);
