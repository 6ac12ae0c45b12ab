// The XID the test transaction manager gives a branch: format "TMXA", the
// gtrid's bytes (at most 64) and the bqual "b1".  Programs that act on its
// branches (the fast-path application) make the same XID from the gtrid.
#pragma once

#include <cstring>
#include <string>

#include "tms.h"

inline tmsXAXid tmXidOf(const std::string& gtrid) {
  tmsXAXid x{};
  x.formatID = 0x544D5841;
  x.gtrid_length = static_cast<long>(gtrid.size() > 64 ? 64 : gtrid.size());
  x.bqual_length = 2;
  memcpy(x.data, gtrid.data(), static_cast<size_t>(x.gtrid_length));
  memcpy(x.data + x.gtrid_length, "b1", 2);
  return x;
}
