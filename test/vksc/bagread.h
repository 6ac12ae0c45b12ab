// The interface library's reader of command messages (zaiPCFMsgToBag) as
// the parser's tests call it: the message is copied into a block of exactly
// its length, read into a new administration bag (selectors checked), and
// the bag's header items and user items are handed back; and its writer,
// which the frame's tests build command messages with.  Its unit includes
// the interface library's headers and not vksc.h.
#pragma once

#include <cstdint>
#include <vector>

#include "pcfitem.h"

namespace vkscbag {

vkscpcf::Read readIntoBag(const unsigned char* message, int32_t length);

// A command message written by the interface library's bag writer
// (zaiBagToPCFMsg) from an administration bag holding the items in their
// order: integers and strings.  Empty when the writer refuses the bag.
std::vector<unsigned char> writeFromBag(int32_t command, const std::vector<vkscpcf::Item>& items);

}  // namespace vkscbag
