// What the data-file layer's units share and nobody else uses: their return
// codes, their function indexes and the way a lower code is passed on.
#pragma once

#include "adh.h"
#include "arc.h"
#include "krc.h"
#include "zutrc.h"

namespace adi {


// The memory function under which the slot array is allocated.

// The table of the calling thread.
inline ADUTablePair tablePair(KernelCallerContext* context) {
  return ADUTablePair{context, &apiThreadAnchor(context)->FileTable};
}

// Stamps slot as the table's most recently used one.
void stamp(ADUTablePair pair, ADIF* slot);

}  // namespace adi
