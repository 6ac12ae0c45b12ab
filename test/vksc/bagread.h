// The interface library's reader of command messages (zaiPCFMsgToBag) as
// the parser's tests call it: the message is copied into a block of exactly
// its length, read into a new administration bag (selectors checked), and
// the bag's header items and user items are handed back.  Its unit includes
// the interface library's headers and not vksc.h.
#pragma once

#include <cstdint>

#include "pcfitem.h"

namespace vkscbag {

vkscpcf::Read readIntoBag(const unsigned char* message, int32_t length);

}  // namespace vkscbag
