// Repository notification: whether an object takes part in a cluster and
// the repository commands the processors send after a change to one.
//
// The cluster repository's side is not carried out yet: no definition is
// read, so no object counts as clustered, and nothing is sent.  A queue
// defined with CLUSTER or CLUSNL is stored by the kernel as given, and not
// announced.
#include <cstring>

#include "pcm.h"

namespace pcm {

i32 pcmGetObjectData(PcmContext* /*ctx*/, const char* /*name*/) { return 0; }

i32 pcmFindClusterNames(PcmContext* /*ctx*/, i32* /*clustered*/, char clusterName[48],
                        char clusterNamelist[48], void* /*listArea*/) {
  if (clusterName != nullptr) memset(clusterName, ' ', 48);
  if (clusterNamelist != nullptr) memset(clusterNamelist, ' ', 48);
  return 0;
}

i32 pcmNotifyRepository(PcmContext* /*ctx*/, const char* /*name*/) { return 0; }

i32 pcmSendDataToRepository(PcmContext* /*ctx*/, void* /*listArea*/) { return 0; }

}  // namespace pcm
