// Writing a bag as a command message (zaiBagToPCFMsg) and its writers: the
// header, single parameters, the list forms, the reordering that puts a
// command's required parameters first, and the inquiry items written as
// the command's attribute list.
//
// Every writer writes a structure only when all of it fits between the
// offset and the buffer's end, counts a parameter in the header only when
// it and the header were written, and always moves the offset on by the
// structure's whole length, so that a buffer too small still yields the
// exact length the message needs.  The offset is 64-bit: a message longer
// than a 32-bit DataLength can say is reported as too long (2005, with
// DataLength at its largest), never measured wrongly.  Padding is zero.
#include <cstring>
#include <initializer_list>

#include "zai.h"
#include "zutrc.h"

namespace {

// The attribute-list parameters: an item under one of these is always
// written as an integer list.
constexpr VKLONG kAttributeLists[] = {1001, 1002, 1003, 1004, 1015, 1093, 1524};

// The seven values are also the List column of zaiMapInquiryFromCommand, so an item filed directly
// under one of them and an inquiry mapped to it can share one list; the two tables have to change
// together.
bool isAttributeList(VKLONG selector) {
  for (VKLONG s : kAttributeLists) {
    if (s == selector) return true;
  }
  return false;
}

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: 25 becomes 28, and 24 stays
// 24.
std::uint64_t padded(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Length and count fields are 32-bit, so a larger 64-bit value is stored as the limit rather than
// wrapping to a small or negative number.
i32 clamped(std::uint64_t n) {
  return n > zaiMAX_MESSAGE_LENGTH ? static_cast<i32>(zaiMAX_MESSAGE_LENGTH) : static_cast<i32>(n);
}

// The offset runs past the end once something did not fit, so it is compared first: with a length
// of 100 and an offset of 120 the unsigned subtraction would wrap to a huge number and let the
// write through.
bool fits(const PcfBufferControl* c, std::uint64_t n) {
  return c->Offset <= c->BufferLength && n <= c->BufferLength - c->Offset;
}

// Checks nothing itself: the caller has either passed fits for this place or is going back to a
// header it knows is in the buffer.
unsigned char* at(PcfBufferControl* c, std::uint64_t offset) { return c->Buffer + offset; }

// Copies word by word with memcpy, so p needs no alignment; the words go out in the machine's own
// byte order.
void putWords(unsigned char* p, std::initializer_list<i32> words) {
  for (i32 w : words) {
    memcpy(p, &w, sizeof w);
    p += sizeof w;
  }
}

void putWordAt(PcfBufferControl* c, std::uint64_t offset, i32 value) {
  memcpy(at(c, offset), &value, sizeof value);
}

// One more parameter in the header, when the header is in the buffer.
void countParameter(PcfBufferControl* c) {
  if (!c->HeaderWritten) return;
  // The count is read back from the message, raised and stored again. The header writer starts it
  // at 0, so it stays equal to the number of structures in the buffer.
  const std::uint64_t field = c->HeaderOffset + offsetof(PcfHeader, ParameterCount);
  i32 count = 0;
  memcpy(&count, at(c, field), sizeof count);
  putWordAt(c, field, count + 1);
}

// Without flags (neither list forms nor reordering) nothing counts as written, and the main loop
// takes the items one by one.
bool written(const PcfBufferControl* c, u32 position) {
  return c->Written != nullptr && position < c->WrittenCount && c->Written[position] != 0;
}
void markWritten(PcfBufferControl* c, u32 position) {
  if (c->Written != nullptr && position < c->WrittenCount) c->Written[position] = 1;
}

// A record for an item that no writer can take, and the write fails.
void invalidItem(fn25::Row function, const zaiPROPERTY* item, VKLONG* compCode, VKLONG* reason) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Invalid zaiPROPERTY", item, sizeof *item);
  xcsPDCR(function, 1, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(static_cast<u32>(item->ItemType)), chain, 0);
  zai::fail(compCode, reason, VKRC_SELECTOR_WRONG_TYPE);
}

// The message type and format that go with a message's type.
void describe(i32 pcfType, VKLONG* messageType, char* format) {
  // A type that is neither command, response nor event keeps these two defaults; an event changes
  // the format but stays a datagram.
  const char* name = VKFMT_PCF;
  VKLONG type = VKMT_DATAGRAM;
  if (pcfType == VKCFT_COMMAND || pcfType == VKCFT_RESPONSE) {
    name = VKFMT_ADMIN;
    type = pcfType == VKCFT_COMMAND ? VKMT_REQUEST : VKMT_REPLY;
  } else if (pcfType == VKCFT_EVENT) {
    name = VKFMT_EVENT;
  }
  if (messageType != nullptr) *messageType = type;
  // Exactly 8 bytes are copied and no terminating null is added, so the caller's field must have
  // room for 8.
  if (format != nullptr) memcpy(format, name, 8);
}

// The required parameters of a command, written first in a reordered
// command bag.  Mandatory ones must be there (2321), optional ones may be
// missing; Either marks a pair where the second stands in for a missing
// first.
enum class Need { Mandatory, Optional, Either };
struct Required {
  VKLONG Selector;
  VKLONG Type;
  Need How;
};
// A full array has no ending 0: the row that starts with command 20 uses all seven places. A
// reader must therefore also stop at the array's end, and an eighth command needs a larger array.
struct CommandRule {
  VKLONG Commands[7];      // 0 ends the list
  Required Parameters[3];  // selector 0 ends the list
};

constexpr VKLONG S = ITEM_STRING;
constexpr VKLONG I = ITEM_INTEGER;
constexpr Need M = Need::Mandatory;
constexpr Need O = Need::Optional;

// The order within a row is the order in the message: command 10 gets 3001, then 3002, then 20.
// Places not filled in are zero and so end their list. No command stands in two rows, and ruleOf
// would take only the first.
constexpr CommandRule kRules[] = {
    {{3, 5, 6, 7, 19}, {{2012, S, M}}},
    {{4}, {{3003, S, M}, {3004, S, M}}},
    {{8, 11}, {{2016, S, M}, {20, I, M}}},
    {{9, 12, 17, 18}, {{2016, S, M}}},
    {{10}, {{3001, S, M}, {3002, S, M}, {20, I, M}}},
    {{13}, {{2016, S, M}, {20, I, O}}},
    {{20, 24, 26, 27, 28, 29, 42}, {{3501, S, M}}},
    {{21, 23}, {{3501, S, M}, {1511, I, M}}},
    {{22}, {{3007, S, M}, {3008, S, M}, {1511, I, M}}},
    {{25}, {{3501, S, M}, {1511, I, O}}},
    {{30}, {{2008, S, M}}},
    {{32, 34, 35, 36}, {{2010, S, M}}},
    {{33}, {{3005, S, M}, {3006, S, M}}},
    {{38}, {{1017, I, M}, {3014, S, M}}},
    {{39}, {{3501, S, M}, {1516, I, M}}},
    {{70}, {{2031, S, M}}},
    {{71, 72}, {{2029, S, Need::Either}, {2030, S, M}}},
    {{73}, {{2029, S, M}}},
    {{74}, {{2029, S, M}, {2015, S, M}, {1086, I, M}}},
};

const CommandRule* ruleOf(VKLONG command) {
  for (const CommandRule& rule : kRules) {
    for (VKLONG c : rule.Commands) {
      // Leaves this row's commands only; the search goes on with the next row.
      if (c == 0) break;
      if (c == command) return &rule;
    }
  }
  return nullptr;
}

// The required item: once at most (2305) and of its type (2312), written
// as a single parameter.
void writeRequired(zaiBAG* bag, PcfBufferControl* c, VKLONG selector, VKLONG type, bool mandatory,
                   VKLONG* compCode, VKLONG* reason) {
  const VKLONG count = zaiCountItems(bag, 0, selector);
  if (count == 0) {
    // A missing optional parameter leaves the reason at none, so the caller goes on with the next
    // one.
    if (mandatory) zai::fail(compCode, reason, VKRC_PARAMETER_MISSING);
    return;
  }
  if (count > 1) {
    zai::fail(compCode, reason, VKRC_SELECTOR_NOT_UNIQUE);
    return;
  }
  u32 position = 0;
  const zaiPROPERTY* item = zai::findOfType(bag, selector, 0, type, compCode, reason, &position);
  if (item == nullptr) return;
  zaiWriteSinglePCFParm(item, c, compCode, reason);
  // The flag makes the main loop in writeMessage pass over this item; without it the parameter
  // would appear twice, once here and once in bag order.
  if (*reason == VKRC_NONE) markWritten(c, position);
}

// The whole write; the length the message needs comes back in 64 bits.
std::uint64_t writeMessage(zaiBAG* bag, VKLONG command, VKLONG bufferLength, void* buffer,
                           VKLONG* messageType, char* format, VKLONG* compCode, VKLONG* reason) {
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (zai::detailTraceOn()) zaiTraceBagContents(fn25::component, fn25::zaiBagToPCFMsg, bag);
  PcfBufferControl c;
  // Zeroing matters to the writers: the offset starts at 0, no header or list counts as written,
  // and the flag array is null until it is set below.
  memset(&c, 0, sizeof c);
  memcpy(c.EyeCatcher, "ZPBC", 4);
  c.Length = sizeof c;
  c.Command = command;
  c.Buffer = static_cast<unsigned char*>(buffer);
  // A null buffer or a length of 0 or less becomes a buffer of no bytes. Nothing fits in it, so
  // the write only measures, and the caller gets 2005 with the length needed.
  c.BufferLength =
      buffer != nullptr && bufferLength > 0 ? static_cast<std::uint64_t>(bufferLength) : 0;
  // One written flag per item for the list forms and reordering: on the
  // stack for up to 40 items, else for this write only.
  u8 onStack[zaiBAG_INITIAL_CAPACITY];
  void* allocated = nullptr;
  if (bag->ListFormFlag || bag->ReorderFlag) {
    const u32 items = zaiItemCount(bag);
    if (items > sizeof onStack) {
      // One byte per item. When it cannot be had, nothing has been measured yet, so the needed
      // length comes back as 0.
      if (xcsGetMem(fn25::zaiBagToPCFMsg, items, 0, &allocated) != 0) {
        zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
        return 0;
      }
      c.Written = static_cast<u8*>(allocated);
    } else {
      c.Written = onStack;
    }
    // The stack array is not initialised, and a stray nonzero byte would make the loop leave an
    // item out of the message.
    memset(c.Written, 0, items);
    c.WrittenCount = items;
    c.Length += items;
  }
  // Comes before everything else: it reads the bag's type into PcfType, which the next test and
  // describe depend on, and the parameter count it writes is raised by each later structure.
  zaiWritePCFHeader(bag, &c, compCode, reason);
  // Only a message of command type is reordered in this way; for other types the reorder flag
  // still lets the list forms gather items from all over the bag.
  if (*reason == VKRC_NONE && bag->ReorderFlag && c.PcfType == VKCFT_COMMAND) {
    zaiWriteRequiredParmsForCmd(bag, &c, compCode, reason);
  }
  // An item already written as a required parameter or inside an earlier list is passed over, so
  // each list is written where its first item stands.
  for (u32 p = 0; p < zaiItemCount(bag) && *reason == VKRC_NONE; ++p) {
    const zaiPROPERTY* item = zaiItemAt(bag, p);
    // Tested before the selector, so a nested bag fails the write whatever its selector is. Items
    // with negative selectors are left out here; system values reach the message through the
    // header.
    if (item->ItemType == ITEM_BAG) {
      zai::fail(compCode, reason, VKRC_NESTED_BAG_NOT_SUPPORTED);
    } else if (item->Selector >= 0 && !written(&c, p)) {
      if (bag->ListFormFlag) {
        zaiWriteSingleOrListPCFParm(item, &c, bag, p, compCode, reason);
      } else {
        zaiWriteSinglePCFParm(item, &c, compCode, reason);
      }
    }
  }
  // The loop ends on a failure rather than returning, so the flags are freed on that path too.
  if (allocated != nullptr) xcsFreeMem(fn25::component, allocated);
  const std::uint64_t needed = c.Offset;
  // Shortage is reported only when nothing else failed: an earlier reason is kept, and the offset
  // then shows just how far the write got.
  if (*reason == VKRC_NONE && needed > c.BufferLength) {
    zai::fail(compCode, reason, VKRC_BUFFER_LENGTH_ERROR);
  }
  // On a failure the caller's message type and format are left as they were.
  if (*reason == VKRC_NONE) describe(c.PcfType, messageType, format);
  return needed;
}

}  // namespace

// Finds the attribute list that takes a command's inquiry items: command 13 gives 1002. For a
// command not in the table it fails and leaves the parameter untouched.
XCS_API void zaiMapInquiryFromCommand(VKLONG command, VKLONG* parameter, VKLONG* compCode,
                                      VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiMapInquiryFromCommand);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  static constexpr struct {
    VKLONG Command;
    VKLONG List;
  } kMap[] = {{2, 1001}, {7, 1003}, {13, 1002}, {25, 1015}, {36, 1004}, {42, 1524}, {70, 1093}};
  for (const auto& m : kMap) {
    if (m.Command == command) {
      *parameter = m.List;
      return;
    }
  }
  zai::fail(compCode, reason, VKRC_INQUIRY_COMMAND_ERROR);
}

XCS_API void zaiWritePCFHeader(zaiBAG* bag, PcfBufferControl* c, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWritePCFHeader);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // Kept even when the header does not fit, since reordering is decided by it and a measuring
  // write must take the same path as a real one.
  c->PcfType = zai::systemValue(bag, SYS_TYPE);
  if (fits(c, sizeof(PcfHeader))) {
    // Nine words, 36 bytes. The last is the parameter count, which starts at 0 and is raised by
    // countParameter; zaiPCFMsgToBag reads it back at offset 32.
    putWords(at(c, c->Offset),
             {c->PcfType, static_cast<i32>(sizeof(PcfHeader)), 1, c->Command,
              zai::systemValue(bag, SYS_MSG_SEQ_NUMBER), zai::systemValue(bag, SYS_CONTROL),
              zai::systemValue(bag, SYS_COMP_CODE), zai::systemValue(bag, SYS_REASON), 0});
    c->HeaderWritten = true;
    c->HeaderOffset = c->Offset;
  }
  c->Offset += sizeof(PcfHeader);
}

XCS_API void zaiWriteSinglePCFParm(const zaiPROPERTY* item, PcfBufferControl* c, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWriteSinglePCFParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (item->ItemType == ITEM_INTEGER) {
    if (fits(c, sizeof(PcfIntegerParm))) {
      putWords(at(c, c->Offset), {VKCFT_INTEGER, 16, item->Selector, item->Value.Integer});
      countParameter(c);
    }
    c->Offset += sizeof(PcfIntegerParm);
    return;
  }
  if (item->ItemType != ITEM_STRING) {
    invalidItem(fn25::zaiWriteSinglePCFParm, item, compCode, reason);
    return;
  }
  const auto length = static_cast<std::uint64_t>(item->Value.String.Length);
  // A string of 5 bytes needs 20 + 5 = 25, padded to 28. The structure length holds 28, so a
  // reader can step to the next parameter, while the string length stays 5, so the 3 padding bytes
  // are not taken for data.
  const std::uint64_t strucLength = padded(sizeof(PcfStringParm) + length);
  if (fits(c, strucLength)) {
    unsigned char* p = at(c, c->Offset);
    putWords(p, {VKCFT_STRING, clamped(strucLength), item->Selector, item->Value.String.CCSID,
                 item->Value.String.Length});
    // An empty string may have no bytes to point to, and memcpy must not be given a null pointer
    // even for a length of 0.
    if (length > 0) memcpy(p + sizeof(PcfStringParm), item->Value.String.Bytes, length);
    memset(p + sizeof(PcfStringParm) + length, 0, strucLength - sizeof(PcfStringParm) - length);
    countParameter(c);
  }
  c->Offset += strucLength;
}

// Opens a list without values. The caller must have set ListType, and for strings
// ListStringLength, beforehand; the values follow through zaiWritePCFListValue, which comes back
// to this header through ListOffset.
XCS_API void zaiWritePCFListHeader(const zaiPROPERTY* item, PcfBufferControl* c, zaiBAG* /*bag*/,
                                   u32 /*position*/, VKLONG parameter, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWritePCFListHeader);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const bool strings = c->ListType == VKCFT_STRING_LIST;
  const std::uint64_t length = strings ? sizeof(PcfStringListParm) : sizeof(PcfIntegerListParm);
  c->ListParameter = parameter;
  // The list has one character set for all its strings, that of the item that opens it.
  c->ListCCSID = strings ? item->Value.String.CCSID : 0;
  c->ListCount = 0;
  c->ListStrucLength = length;
  c->ListOffset = c->Offset;
  // Set anew for each list; it tells the value writer whether there is a header in the buffer to
  // update.
  c->ListWritten = fits(c, length);
  if (c->ListWritten) {
    if (strings) {
      putWords(at(c, c->Offset), {VKCFT_STRING_LIST, static_cast<i32>(length), parameter,
                                  c->ListCCSID, 0, c->ListStringLength});
    } else {
      putWords(at(c, c->Offset), {VKCFT_INTEGER_LIST, static_cast<i32>(length), parameter, 0});
    }
    // The whole list counts as one parameter, however many values follow.
    countParameter(c);
  }
  c->Offset += length;
}

XCS_API void zaiWritePCFListValue(const zaiPROPERTY* item, PcfBufferControl* c, VKLONG* compCode,
                                  VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWritePCFListValue);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const bool strings = c->ListType == VKCFT_STRING_LIST;
  // A string longer than the list's element length would run into the next element, and length - n
  // below would wrap.
  if (item->ItemType != (strings ? ITEM_STRING : ITEM_INTEGER) ||
      (strings && item->Value.String.Length > c->ListStringLength)) {
    invalidItem(fn25::zaiWritePCFListValue, item, compCode, reason);
    return;
  }
  // Each string takes a slot of the same width, whatever its own length: strings of 3 and 8 bytes
  // in a list of width 8 take 16 bytes, the first filled up with 5 zeros, and the structure is 24
  // + 16 = 40 long.
  const std::uint64_t length = strings ? static_cast<std::uint64_t>(c->ListStringLength) : 4;
  if (c->ListWritten && fits(c, length)) {
    unsigned char* p = at(c, c->Offset);
    if (strings) {
      const auto n = static_cast<std::uint64_t>(item->Value.String.Length);
      if (n > 0) memcpy(p, item->Value.String.Bytes, n);
      memset(p + n, 0, length - n);
    } else {
      putWords(p, {item->Value.Integer});
    }
  }
  c->Offset += length;
  c->ListCount += 1;
  c->ListStrucLength += length;
  if (c->ListWritten) {
    // The structure length is the second word in both list forms. The count is the fourth word of
    // an integer list but the fifth of a string list, where the character set comes before it.
    putWordAt(c, c->ListOffset + 4, clamped(c->ListStrucLength));
    putWordAt(c, c->ListOffset + (strings ? 16 : 12), clamped(c->ListCount));
  }
}

// The greatest length among the unwritten strings from start on that could join this item's list,
// or -1 when there is none; an empty string gives 0, so the two differ.
XCS_API VKLONG zaiFindLargestString(zaiBAG* bag, const PcfBufferControl* c, const zaiPROPERTY* item,
                                    u32 start) {
  XTR_FUNCTION(fn25::zaiFindLargestString);
  VKLONG largest = -1;
  for (u32 p = start; p < zaiItemCount(bag); ++p) {
    const zaiPROPERTY* other = zaiItemAt(bag, p);
    const bool same = other->Selector == item->Selector && other->ItemType == ITEM_STRING &&
                      other->Value.String.CCSID == item->Value.String.CCSID;
    if (same) {
      // A written item is not measured, but it does not end the run either.
      if (!written(c, p) && other->Value.String.Length > largest) {
        largest = other->Value.String.Length;
      }
    } else if (!bag->ReorderFlag) {
      // Without reordering only neighbours may share a list. With lengths 3, 8, then another
      // selector, then 12, a search from the second item gives 8 here and 12 with reordering.
      break;
    }
  }
  XTR_RETURN(largest);
}

XCS_API void zaiWriteSingleOrListPCFParm(const zaiPROPERTY* item, PcfBufferControl* c, zaiBAG* bag,
                                         u32 position, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWriteSingleOrListPCFParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const VKLONG selector = item->Selector;
  // Where inquiry items go for this command; 0 when it has no list.
  VKLONG inquiryList = 0;
  {
    // Codes of its own, because most items do not care whether the command has a list; only an
    // inquiry item makes a missing one an error, below.
    VKLONG cc = VKCC_OK;
    VKLONG rc = VKRC_NONE;
    zaiMapInquiryFromCommand(c->Command, &inquiryList, &cc, &rc);
    if (rc != VKRC_NONE) inquiryList = 0;
  }
  VKLONG parameter = selector;
  bool list = false;
  i32 listType = VKCFT_INTEGER_LIST;
  VKLONG stringLength = 0;
  // Comes before the count is looked at, so even a single value under such a selector is written
  // as a list.
  if (isAttributeList(selector)) {
    list = true;
  } else if (selector == SEL_INQUIRY) {
    if (inquiryList == 0) {
      zai::fail(compCode, reason, VKRC_INQUIRY_COMMAND_ERROR);
      return;
    }
    parameter = inquiryList;
    list = true;
  } else if (zaiCountItems(bag, 0, selector) > 1) {
    if (item->ItemType == ITEM_INTEGER) {
      // With reordering, a second item anywhere will do, since the loop below searches the rest of
      // the bag. Without it the very next item must have the same selector, or the list would hold
      // one value.
      list = bag->ReorderFlag || (position + 1 < zaiItemCount(bag) &&
                                  zaiItemAt(bag, position + 1)->Selector == selector);
    } else if (item->ItemType == ITEM_STRING) {
      const VKLONG largest = zaiFindLargestString(bag, c, item, position + 1);
      // A list needs at least one more string of this selector and character set; several items
      // under the selector are not enough if their character sets differ.
      list = largest >= 0;
      listType = VKCFT_STRING_LIST;
      // The search began after this item, so its own length is compared too: 10 here and 4
      // elsewhere gives elements of 10.
      stringLength = largest > item->Value.String.Length ? largest : item->Value.String.Length;
    }
  }
  if (!list) {
    zaiWriteSinglePCFParm(item, c, compCode, reason);
    if (*reason == VKRC_NONE) markWritten(c, position);
    return;
  }
  // Both must be set before the header is written, since its form and its element length come from
  // them.
  c->ListType = listType;
  c->ListStringLength = static_cast<i32>(stringLength);
  zaiWritePCFListHeader(item, c, bag, position, parameter, compCode, reason);
  const bool strings = listType == VKCFT_STRING_LIST;
  // Starts at the item itself, which becomes the first value.
  for (u32 p = position; p < zaiItemCount(bag) && *reason == VKRC_NONE; ++p) {
    const zaiPROPERTY* other = zaiItemAt(bag, p);
    // Inquiry items and items filed directly under the command's list selector meet here: for
    // command 13 both become 1002 and go into one list.
    const VKLONG mapped =
        other->Selector == SEL_INQUIRY && inquiryList != 0 ? inquiryList : other->Selector;
    bool matches = mapped == parameter;
    if (matches && strings) {
      // A string of another character set stays unwritten, and the main loop later gives it a
      // structure of its own.
      matches = other->ItemType == ITEM_STRING && other->Value.String.CCSID == c->ListCCSID;
    }
    if (!matches) {
      if (!bag->ReorderFlag) break;
      continue;
    }
    if (written(c, p)) continue;
    if (!strings && other->ItemType != ITEM_INTEGER) {
      // An inquiry, or a value of an attribute list, holds a selector.
      zai::fail(compCode, reason, VKRC_SELECTOR_WRONG_TYPE);
      return;
    }
    zaiWritePCFListValue(other, c, compCode, reason);
    // Marked only once written, so that the main loop does not write the value again as a
    // parameter of its own.
    if (*reason == VKRC_NONE) markWritten(c, p);
  }
  if (*reason == VKRC_NONE && strings) {
    // The list ends on a multiple of 4, with zero bytes.
    const std::uint64_t pad = padded(c->ListStrucLength) - c->ListStrucLength;
    // Three strings of 5 bytes make 24 + 15 = 39, so one zero byte follows and the structure
    // length becomes 40. The count stays 3. Integer lists are made of whole words and need no
    // padding.
    if (pad > 0) {
      if (c->ListWritten && fits(c, pad)) memset(at(c, c->Offset), 0, pad);
      c->Offset += pad;
      c->ListStrucLength += pad;
      if (c->ListWritten) putWordAt(c, c->ListOffset + 4, clamped(c->ListStrucLength));
    }
  }
}

XCS_API void zaiWriteMandatoryParm(zaiBAG* bag, PcfBufferControl* c, VKLONG selector,
                                   VKLONG itemType, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWriteMandatoryParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  writeRequired(bag, c, selector, itemType, true, compCode, reason);
}

XCS_API void zaiWriteOptionalParm(zaiBAG* bag, PcfBufferControl* c, VKLONG selector,
                                  VKLONG itemType, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWriteOptionalParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  writeRequired(bag, c, selector, itemType, false, compCode, reason);
}

XCS_API void zaiWriteRequiredParmsForCmd(zaiBAG* bag, PcfBufferControl* c, VKLONG* compCode,
                                         VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiWriteRequiredParmsForCmd);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const CommandRule* rule = ruleOf(c->Command);
  // A command without a rule has nothing to put first, and its items go out in bag order.
  if (rule == nullptr) return;
  bool skipNext = false;
  for (const Required& r : rule->Parameters) {
    if (r.Selector == 0) break;
    if (skipNext) {
      skipNext = false;
      continue;
    }
    // For commands 71 and 72: if 2029 is there it is written and 2030 is not asked for, though a
    // 2030 in the bag still follows in bag order. If 2029 is missing, the next row makes 2030
    // mandatory, so a bag with neither fails with 2321.
    if (r.How == Need::Either) {
      // The first of the pair when it is there, else the second.
      if (zaiCountItems(bag, 0, r.Selector) == 0) continue;
      skipNext = true;
      zaiWriteMandatoryParm(bag, c, r.Selector, r.Type, compCode, reason);
    } else if (r.How == Need::Mandatory) {
      zaiWriteMandatoryParm(bag, c, r.Selector, r.Type, compCode, reason);
    } else {
      zaiWriteOptionalParm(bag, c, r.Selector, r.Type, compCode, reason);
    }
    if (*reason != VKRC_NONE) return;
  }
}

XCS_API void zaiBagToPCFMsg(zaiBAG* bag, VKLONG command, VKLONG bufferLength, void* buffer,
                            VKLONG* dataLength, VKLONG* messageType, char* format, VKLONG* compCode,
                            VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiBagToPCFMsg);
  // The length is handed back on failure as well, so a caller told 2005 can get a buffer of that
  // size and call again.
  const std::uint64_t needed =
      writeMessage(bag, command, bufferLength, buffer, messageType, format, compCode, reason);
  *dataLength = clamped(needed);
  XTR_SET_RC(static_cast<u32>(*reason));
}

XCS_API void zaiBagToPCFMsgInVKAIBuffer(zaiBAG* bag, VKLONG command, void** buffer,
                                        VKLONG* dataLength, VKLONG* messageType, char* format,
                                        VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiBagToPCFMsgInVKAIBuffer);
  *buffer = nullptr;
  // A first try at a size that spares shorter messages the second write.
  constexpr u32 kFirst = 4096;
  void* b = nullptr;
  if (xcsGetMem(fn25::zaiBagToPCFMsgInVKAIBuffer, kFirst, 0, &b) != 0) {
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  std::uint64_t needed =
      writeMessage(bag, command, kFirst, b, messageType, format, compCode, reason);
  // Only a shortage within the message limit is worth a second try; a longer message keeps its
  // 2005 and goes out through the failure path below.
  if (*reason == VKRC_BUFFER_LENGTH_ERROR && needed <= zaiMAX_MESSAGE_LENGTH) {
    // Once more, into a buffer of exactly the length the message needs.
    xcsFreeMem(fn25::component, b);
    b = nullptr;
    // The limit was checked above, so narrowing the length to 32 bits loses nothing. The first
    // buffer is already freed, and the message is built again from the bag, not copied.
    if (xcsGetMem(fn25::zaiBagToPCFMsgInVKAIBuffer, static_cast<u32>(needed), 0, &b) != 0) {
      *dataLength = clamped(needed);
      zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    needed = writeMessage(bag, command, static_cast<VKLONG>(needed), b, messageType, format,
                          compCode, reason);
  }
  *dataLength = clamped(needed);
  // The caller owns a buffer only on success, to be given back through zaiFreeVKAIBuffer; on a
  // failure it is freed here and the caller's pointer stays null.
  if (*reason != VKRC_NONE) {
    xcsFreeMem(fn25::component, b);
    return;
  }
  *buffer = b;
}

XCS_API void zaiFreeVKAIBuffer(void** buffer) {
  XTR_FUNCTION(fn25::zaiFreeVKAIBuffer);
  // The pointer is set to null after the free, so a second call with the same variable ends here
  // instead of freeing twice.
  if (buffer == nullptr || *buffer == nullptr) return;
  xcsFreeMem(fn25::component, *buffer);
  *buffer = nullptr;
}
