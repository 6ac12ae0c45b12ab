// A queue manager's subpool made on the program's data root with its
// session anchor, for the benchmarks that drive the log without a whole
// queue manager.
#pragma once

#include <string>

#include "benchroot.h"
#include "zsl.h"

namespace vkmbench {

// Creates the subpool name with the attributes and its running session
// anchor; an error text (what was tried, the return code), empty on
// success.
inline std::string makeQueueManagerSubpool(const std::string& name, u32 attributes,
                                           HSUBPOOL* subpool, LSAB** anchor) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, attributes, name.c_str(), dataRoot().c_str(), subpool);
  if (rc != 0) {
    return failed("xcsInitialize create queue manager subpool " + name + " on " + dataRoot(), rc);
  }
  rc = zslCreateSessionAnchor(*subpool, dataRoot().c_str(), name.c_str(), name.c_str(),
                              zslSTATUS_RUNNING, anchor);
  return rc == 0 ? std::string() : failed("zslCreateSessionAnchor " + name, rc);
}

}  // namespace vkmbench
