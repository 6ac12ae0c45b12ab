// What the data-file layer's units share and nobody else uses: their return
// codes, their function indexes and the way a lower code is passed on.
#pragma once

#include <string>

#include "adh.h"
#include "arc.h"
#include "krc.h"
#include "zutrc.h"

namespace adi {

// The table of the calling thread.
inline ADUTablePair tablePair(KernelCallerContext* context) {
  return ADUTablePair{context, &apiThreadAnchor(context)->FileTable};
}

// Stamps slot as the table's most recently used one.
void stamp(ADUTablePair pair, ADIF* slot);

// This process's own data location and the subpool its messages go to:
// set by adhSetLocation in the process that starts the layer (its caller's
// own value) and by adhInitialise in every other process from its own
// subpool record.  ADIG's copy, which other processes can rewrite, is only
// compared with it.  Path is empty while this process has none.
struct Location {
  std::string Path;
  HSUBPOOL Subpool{};
};
Location ownLocation();

// The operating-system name of address (adiOS_NAME_LEN bytes): the base
// directory or this process's data location, "/" and the relative name.
// The base must be the data location or a directory under it and the name
// a relative name (adhIsRelativeName): an address built from a shared copy
// can name nothing outside the queue manager's tree.  arcE_FILE_ERROR with
// a first-failure record (function fn) when the address is refused,
// arcE_NOT_STARTED when this process has no data location; name is then
// empty.
xcsRC osName(const ADHA* address, char* name, fn01::Row fn);

}  // namespace adi
