// Test support: the configured authorisation service started in a process
// as an agent will start it, until the execution controller's global start
// of the services exists.  Header only, for the tests and the programs
// they start.
#pragma once

#include <cstring>

#include "xcs.h"
#include "zfp.h"
#include "zsl.h"

namespace plugtest {

// The authorisation service started in this process as an agent starts it:
// its anchor, then every configured component with options 1, the anchor
// kept in zfpPlugProcess.  Component data is not given (none of the
// authorisation components here keeps any).
inline xcsRC startAuthorization(HSUBPOOL subpool) {
  ServiceEntry* service = nullptr;
  for (auto* e = zslBlock<ServiceEntry>(labpSessionAnchor->ServiceList); e != nullptr;
       e = zslBlock<ServiceEntry>(e->Next)) {
    if (memcmp(e->Name, zfpAUTHORIZATION_SERVICE, sizeof zfpAUTHORIZATION_SERVICE) == 0) {
      service = e;
    }
  }
  if (service == nullptr) return 0;
  ZFSA* anchor = nullptr;
  xcsRC rc = zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, service->EntryPoints, &anchor);
  for (auto* c = zslBlock<ServiceComponentEntry>(labpSessionAnchor->ServiceComponentList);
       rc == 0 && c != nullptr; c = zslBlock<ServiceComponentEntry>(c->Next)) {
    if (memcmp(c->Service, zfpAUTHORIZATION_SERVICE, sizeof zfpAUTHORIZATION_SERVICE) != 0) {
      continue;
    }
    rc = zfp_ss_add_component(subpool, anchor, labpSessionAnchor->QMgrName,
                              zfpAUTHORIZATION_SERVICE_VERSION, c->Module, c->Name, 0, nullptr,
                              zfpOPT_PROCESS);
  }
  zfpPlugProcess.AuthorizationService = anchor;
  return rc;
}

inline void stopAuthorization() {
  if (zfpPlugProcess.AuthorizationService != nullptr) {
    zfp_ss_delete_service_process(labpSessionAnchor->QMgrName,
                                  &zfpPlugProcess.AuthorizationService);
  }
  zfpPlugProcess.AuthorizationService = nullptr;
}

}  // namespace plugtest
