// Dispatch of the name service (public queue names) and of the user
// identifier service to their components.  A null or empty component name
// asks every component in chain order; otherwise only the named one.
#pragma once

#include "zfp.h"

XCS_API xcsRC zfd_ns_pubq_lookup(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName, char* owningQMgr);
XCS_API xcsRC zfd_ns_pubq_insert(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName, const char* qmToRecord);
XCS_API xcsRC zfd_ns_pubq_delete(ZFSA* anchor, const char* qmName, const char* component,
                                 const char* queueName);
// The two values go to the component unchanged.
XCS_API xcsRC zfr_userid_find(ZFSA* anchor, const char* qmName, const char* component,
                              void* first, void* second);
