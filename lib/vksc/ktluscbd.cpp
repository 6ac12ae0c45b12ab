// Command message building: uscParse, the builders the grammar's actions
// call, and the parse storage they take their blocks from.
//
// uscParse writes the header into the caller's buffer, runs the grammar,
// and then lays out the message: the header, the required parameters in
// slot order 0 to 4, then the optional parameters in the order the text
// gave them.  The builders make every check on a value that the command
// language makes (a parameter twice, a number's range, a string's length,
// a list's size, the room left) before they write a byte; a failed check
// ends the parse with its reason.  Sizes are computed in 64 bits, so no
// count or length in a text can wrap a check.  Everything a parse needs
// lives in its UscParse and its parse storage, freed before uscParse
// returns; nothing is shared between parses.
#include <cstdlib>
#include <cstring>

#include "usc.h"
#include "xcsfault.h"

namespace usc {

namespace {

// ---------------------------------------------------------------------
// Parse storage: one heap block per request, chained from the newest.
//
//   0 "upyStor\0"   8 previous block   16 size   20 (unused)
//  24 the size user bytes (zeroed)     24 + size "upyStor\0"
//
// Both eyecatchers are compared when the chain is released; a block whose
// eyecatchers are damaged was written past, and it and the older blocks
// are never handed back to the heap, whose own words beside them may be
// damaged too.
// ---------------------------------------------------------------------
constexpr char kEye[8] = {'u', 'p', 'y', 'S', 't', 'o', 'r', '\0'};

}  // namespace

struct UpyBlock {
  char eye[8];
  UpyBlock* previous;
  u32 size;
  u32 unused;
};
static_assert(sizeof(UpyBlock) == 24, "the block head keeps the user bytes 8-aligned");

namespace {

// A heap request of the parse failed: storage exhausted.  A test build can
// fail the n-th request of a process ("usc.alloc=fail@n").
bool heapRefused() { return XCS_FAULT("usc.alloc") == XCS_FAULT_FAIL; }

void put32(u8* at, i32 value) { memcpy(at, &value, 4); }

i32 get32(const u8* at) {
  i32 value;
  memcpy(&value, at, 4);
  return value;
}

int fail(UscParse& p, xcsRC reason) {
  p.syntaxReason = reason;
  return 1;
}

bool contains(const i32* ids, u32 count, i32 id) {
  for (u32 i = 0; i < count; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

constexpr u64 roundUp4(u64 n) { return (n + 3) & ~u64{3}; }
constexpr u64 stringStrucLength(u64 length) { return roundUp4(20 + length); }
// 4 bytes more than the items need: an empty list is 28 bytes long.
constexpr u64 stringListStrucLength(u64 count, u64 width) { return roundUp4(28 + count * width); }

// The next `need` bytes of the optional area, or nothing when they would
// take it past its end.
u8* optionalRoom(UscParse& p, u64 need) {
  if (u64{p.optUsed} + need > kOptionalArea) return nullptr;
  u8* at = p.optArea + p.optUsed;
  p.optUsed += static_cast<u32>(need);
  return at;
}

void writeInteger(u8* at, i32 id, i32 value) {
  put32(at, VKCFT_INTEGER);
  put32(at + 4, static_cast<i32>(sizeof(PcfIntegerParm)));
  put32(at + 8, id);
  put32(at + 12, value);
}

// The string, then zero fill up to the structure's length (the area the
// string goes into may hold anything).
void writeString(u8* at, i32 id, Str text, u32 strucLength) {
  put32(at, VKCFT_STRING);
  put32(at + 4, static_cast<i32>(strucLength));
  put32(at + 8, id);
  put32(at + 12, 0);
  put32(at + 16, static_cast<i32>(text.length));
  memcpy(at + sizeof(PcfStringParm), text.data, text.length);
  memset(at + sizeof(PcfStringParm) + text.length, 0,
         strucLength - sizeof(PcfStringParm) - text.length);
}

// An internal rule was broken (a slot given twice, a list written that
// was never collected): a record, and the parse fails as unexpected.
int unexpected(UscParse& p, fn19::Row function, u32 probe, u32 value) {
  xcsPDCR(function, probe, ocmRC_UNEXPECTED_ERROR, xcsMakeInserts(value), nullptr, 0);
  return fail(p, ocmRC_UNEXPECTED_ERROR);
}

// A free slot for a required parameter of `length` bytes, from parse
// storage; nothing when the slot is taken or storage is exhausted.
u8* slotRoom(UscParse& p, fn19::Row function, u32 slot, u32 length) {
  if (slot >= kSlots || p.reqParms[slot] != nullptr) {
    unexpected(p, function, 1, slot);
    return nullptr;
  }
  auto* at = static_cast<u8*>(upyMalloc(p, length));
  if (at == nullptr) return nullptr;
  p.reqParms[slot] = at;
  p.reqLength[slot] = length;
  ++p.reqParmsCount;
  return at;
}

void releasePending(UscParse& p) {
  free(p.pending.items);
  p.pending = StrList{};
}

// The value of the channel type held in a slot, 0 when the slot is empty.
i32 slotValue(const UscParse& p, u32 slot) {
  return p.reqParms[slot] != nullptr ? get32(p.reqParms[slot] + 12) : 0;
}

// The header fields that uscParse writes before the parse (all but
// Command and ParameterCount, which follow the parse).
void writeHeader(u8* out) {
  put32(out + offsetof(PcfHeader, Type), VKCFT_COMMAND);
  put32(out + offsetof(PcfHeader, StrucLength), VKCFH_LENGTH);
  put32(out + offsetof(PcfHeader, Version), VKCFH_VERSION_1);
  put32(out + offsetof(PcfHeader, MsgSeqNumber), 1);
  put32(out + offsetof(PcfHeader, Control), VKCFC_LAST);
  put32(out + offsetof(PcfHeader, CompCode), 0);
  put32(out + offsetof(PcfHeader, Reason), 0);
  put32(out + offsetof(PcfHeader, ParameterCount), 0);
}

// The accepted command behind the header: the filled slots in order, then
// the used part of the optional area.  The whole is checked against the
// caller's buffer first, so nothing is written beyond it.
int assemble(UscParse& p, u8* out, u32* total) {
  u64 length = VKCFH_LENGTH + u64{p.optUsed};
  for (u32 slot = 0; slot < kSlots; ++slot) length += p.reqLength[slot];
  if (length > USC_PARSE_BUFFER_LENGTH) return fail(p, uscRC_TOO_MANY_PARMS);
  u8* at = out + VKCFH_LENGTH;
  for (u32 slot = 0; slot < kSlots; ++slot) {
    if (p.reqParms[slot] == nullptr) continue;
    memcpy(at, p.reqParms[slot], p.reqLength[slot]);
    at += p.reqLength[slot];
  }
  memcpy(at, p.optArea, p.optUsed);
  put32(out + offsetof(PcfHeader, Command), p.command);
  put32(out + offsetof(PcfHeader, ParameterCount),
        static_cast<i32>(p.charParmsCount + p.intParmsCount + p.listStrucCount));
  *total = static_cast<u32>(length);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------
// Parse storage.
// ---------------------------------------------------------------------
void* upyMalloc(UscParse& p, u32 size) {
  XTR_FUNCTION(fn19::upyMalloc);
  void* raw = heapRefused() ? nullptr : malloc(sizeof(UpyBlock) + size_t{size} + sizeof kEye);
  if (raw == nullptr) {
    p.syntaxReason = ocmRC_STORAGE_NOT_AVAILABLE;
    return nullptr;
  }
  auto* block = static_cast<UpyBlock*>(raw);
  memcpy(block->eye, kEye, sizeof kEye);
  block->previous = p.allocHead;
  block->size = size;
  block->unused = 0;
  auto* user = reinterpret_cast<u8*>(block + 1);
  memset(user, 0, size);
  memcpy(user + size, kEye, sizeof kEye);
  p.allocHead = block;
  return user;
}

int upyFree(UscParse& p) {
  XTR_FUNCTION(fn19::upyFree);
  while (UpyBlock* block = p.allocHead) {
    auto* user = reinterpret_cast<u8*>(block + 1);
    // A test build can damage the newest block, as a write past it would.
    if (XCS_FAULT("usc.storage.damage") == XCS_FAULT_FAIL) user[block->size] = '#';
    if (memcmp(block->eye, kEye, sizeof kEye) != 0 ||
        memcmp(user + block->size, kEye, sizeof kEye) != 0) {
      xcsPDCR(fn19::upyFree, 1, ocmRC_UNEXPECTED_ERROR,
              xcsMakeInserts(block->size, 0, "parse storage damaged"), nullptr, 0);
      p.allocHead = nullptr;
      p.syntaxReason = ocmRC_UNEXPECTED_ERROR;
      XTR_RETURN(1);
    }
    p.allocHead = block->previous;
    block->eye[7] = '?';
    free(block);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------
// Single values.  The checks, in order: the id given before, the value,
// the count of parameters, the room; then the parameter is written and its
// id recorded.
// ---------------------------------------------------------------------
int AddIntParm(UscParse& p, i32 id, i32 value, i32 min, i32 max) {
  XTR_FUNCTION(fn19::AddIntParm);
  if (contains(p.intParms, p.intParmsCount, id)) XTR_RETURN(fail(p, uscRC_DUPLICATE_PARM));
  if (value < min || value > max) XTR_RETURN(fail(p, uscRC_VALUE_OUT_OF_RANGE));
  if (p.intParmsCount >= kMaxIntParms) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  u8* at = optionalRoom(p, sizeof(PcfIntegerParm));
  if (at == nullptr) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  writeInteger(at, id, value);
  p.intParms[p.intParmsCount++] = id;
  XTR_RETURN(0);
}

int AddReqIntParm(UscParse& p, i32 id, i32 value, u32 slot, i32 min, i32 max) {
  XTR_FUNCTION(fn19::AddReqIntParm);
  if (contains(p.intParms, p.intParmsCount, id)) {
    XTR_RETURN(fail(p, id == VKP_QTYPE ? uscRC_Q_TYPE_TWICE : uscRC_DUPLICATE_PARM));
  }
  if (value < min || value > max) XTR_RETURN(fail(p, uscRC_VALUE_OUT_OF_RANGE));
  if (p.intParmsCount >= kMaxIntParms) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  u8* at = slotRoom(p, fn19::AddReqIntParm, slot, sizeof(PcfIntegerParm));
  if (at == nullptr) XTR_RETURN(1);
  writeInteger(at, id, value);
  p.intParms[p.intParmsCount++] = id;
  XTR_RETURN(0);
}

int AddStrParm(UscParse& p, i32 id, Str text, u32 maxLength) {
  XTR_FUNCTION(fn19::AddStrParm);
  if (contains(p.charParms, p.charParmsCount, id)) XTR_RETURN(fail(p, uscRC_DUPLICATE_PARM));
  if (text.length == 0 || text.length > maxLength) XTR_RETURN(fail(p, uscRC_BAD_STRING_LENGTH));
  if (p.charParmsCount >= kMaxCharParms) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  const u64 strucLength = stringStrucLength(text.length);
  u8* at = optionalRoom(p, strucLength);
  if (at == nullptr) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  writeString(at, id, text, static_cast<u32>(strucLength));
  p.charParms[p.charParmsCount++] = id;
  XTR_RETURN(0);
}

int AddReqStrParm(UscParse& p, i32 id, Str text, u32 maxLength, u32 slot) {
  XTR_FUNCTION(fn19::AddReqStrParm);
  if (contains(p.charParms, p.charParmsCount, id)) XTR_RETURN(fail(p, uscRC_DUPLICATE_PARM));
  if (text.length == 0 || text.length > maxLength) XTR_RETURN(fail(p, uscRC_BAD_STRING_LENGTH));
  if (p.charParmsCount >= kMaxCharParms) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  // maxLength is at most a few hundred bytes, so the length fits 32 bits.
  const auto strucLength = static_cast<u32>(stringStrucLength(text.length));
  u8* at = slotRoom(p, fn19::AddReqStrParm, slot, strucLength);
  if (at == nullptr) XTR_RETURN(1);
  writeString(at, id, text, strucLength);
  p.charParms[p.charParmsCount++] = id;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------
// The selector list of a DISPLAY.
// ---------------------------------------------------------------------
int AddListIntParm(UscParse& p, i32 id) {
  XTR_FUNCTION(fn19::AddListIntParm);
  if (contains(p.listParms, p.listParmsCount, id)) XTR_RETURN(fail(p, uscRC_DUPLICATE_PARM));
  if (p.listParmsCount >= kMaxSelectors) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  p.listParms[p.listParmsCount++] = id;
  XTR_RETURN(0);
}

int AddDspAttrs(UscParse& p, i32 command, i32 listId) {
  XTR_FUNCTION(fn19::AddDspAttrs);
  p.command = command;
  if (p.listParmsCount == 0) XTR_RETURN(0);
  if (p.allDisp) {
    p.listParms[0] = VKP_ALL;
    p.listParmsCount = 1;
  }
  const u64 strucLength = sizeof(PcfIntegerListParm) + u64{4} * p.listParmsCount;
  u8* at = optionalRoom(p, strucLength);
  if (at == nullptr) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  put32(at, VKCFT_INTEGER_LIST);
  put32(at + 4, static_cast<i32>(strucLength));
  put32(at + 8, listId);
  put32(at + 12, static_cast<i32>(p.listParmsCount));
  for (u32 i = 0; i < p.listParmsCount; ++i) put32(at + 16 + 4 * i, p.listParms[i]);
  ++p.listStrucCount;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------
// String lists.  The pending list keeps its items where the lexer's copies
// are, and is laid out only when it is written, after its count and width
// are known to be allowed: a text cannot make the builder pad thousands of
// items to the width of a long one.
// ---------------------------------------------------------------------
int AddStrList(UscParse& p, Str item) {
  XTR_FUNCTION(fn19::AddStrList);
  StrList& list = p.pending;
  if (!list.present) list = StrList{nullptr, 0, 0, 0, true};
  if (list.count == list.capacity) {
    const u32 capacity = list.capacity == 0 ? 16 : list.capacity * 2;
    void* grown = heapRefused() ? nullptr : realloc(list.items, sizeof(Str) * size_t{capacity});
    if (grown == nullptr) XTR_RETURN(fail(p, ocmRC_STORAGE_NOT_AVAILABLE));
    list.items = static_cast<Str*>(grown);
    list.capacity = capacity;
  }
  list.items[list.count++] = item;
  if (item.length > list.width) list.width = item.length;
  if (item.length == 0) XTR_RETURN(fail(p, uscRC_BAD_STRING_LENGTH));
  XTR_RETURN(0);
}

int AddStrZList(UscParse& p) {
  XTR_FUNCTION(fn19::AddStrZList);
  releasePending(p);
  p.pending.present = true;
  XTR_RETURN(0);
}

int AddStrListParm(UscParse& p, i32 id, u32 maxWidth) {
  XTR_FUNCTION(fn19::AddStrListParm);
  StrList& list = p.pending;
  if (!list.present) XTR_RETURN(unexpected(p, fn19::AddStrListParm, 1, static_cast<u32>(id)));
  if (contains(p.charParms, p.charParmsCount, id)) XTR_RETURN(fail(p, uscRC_DUPLICATE_PARM));
  if (list.width > maxWidth) XTR_RETURN(fail(p, uscRC_LIST_ITEM_TOO_LONG));
  if (p.charParmsCount >= kMaxCharParms) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  const u64 strucLength = stringListStrucLength(list.count, list.width);
  u8* at = optionalRoom(p, strucLength);
  if (at == nullptr) XTR_RETURN(fail(p, uscRC_TOO_MANY_PARMS));
  put32(at, VKCFT_STRING_LIST);
  put32(at + 4, static_cast<i32>(strucLength));
  put32(at + 8, id);
  put32(at + 12, 0);
  put32(at + 16, static_cast<i32>(list.count));
  put32(at + 20, static_cast<i32>(list.width));
  u8* item = at + sizeof(PcfStringListParm);
  for (u32 i = 0; i < list.count; ++i, item += list.width) {
    memcpy(item, list.items[i].data, list.items[i].length);
    memset(item + list.items[i].length, ' ', list.width - list.items[i].length);
  }
  memset(item, 0, static_cast<size_t>(at + strucLength - item));
  p.charParms[p.charParmsCount++] = id;
  releasePending(p);
  XTR_RETURN(0);
}

int AddStrListMaxParm(UscParse& p, i32 id, u32 maxWidth, u32 maxCount) {
  XTR_FUNCTION(fn19::AddStrListMaxParm);
  if (p.pending.count > maxCount) XTR_RETURN(fail(p, uscRC_TOO_MANY_LIST_ITEMS));
  XTR_RETURN(AddStrListParm(p, id, maxWidth));
}

// ---------------------------------------------------------------------
// Finishers: run when the whole command has been read, so the mode tells
// whether a LIKE or FROM form was given.  The command code is set only
// when the name was accepted.
// ---------------------------------------------------------------------

// The name of the object a define makes: for a copy the to-name, in the
// slot behind the from-name; otherwise the object's name in the first slot.
namespace {
int definedName(UscParse& p, i32 id, i32 toId, Str name, u32 width) {
  const bool copy = p.defType == kDefCopy;
  return AddReqStrParm(p, copy ? toId : id, name, width, copy ? 1 : 0);
}
}  // namespace

int AddDefQAttrs(UscParse& p, i32 queueType, Str name) {
  XTR_FUNCTION(fn19::AddDefQAttrs);
  const bool copy = p.defType == kDefCopy;
  if (definedName(p, VKP_QUEUE, VKP_TO_Q, name, 48) != 0) XTR_RETURN(1);
  p.command = copy ? VKCMD_COPY_Q : VKCMD_CREATE_Q;
  XTR_RETURN(AddReqIntParm(p, VKP_QTYPE, queueType, copy ? 2 : 1, 0, kMaxInteger));
}

int AddAltQAttrs(UscParse& p, i32 queueType, Str name) {
  XTR_FUNCTION(fn19::AddAltQAttrs);
  if (AddReqStrParm(p, VKP_QUEUE, name, 48, 0) != 0) XTR_RETURN(1);
  p.command = VKCMD_CHANGE_Q;
  XTR_RETURN(AddReqIntParm(p, VKP_QTYPE, queueType, 1, 0, kMaxInteger));
}

int AddDefProAttrs(UscParse& p, Str name) {
  XTR_FUNCTION(fn19::AddDefProAttrs);
  if (definedName(p, VKP_PROCESS, VKP_TO_PROCESS, name, 48) != 0) XTR_RETURN(1);
  p.command = p.defType == kDefCopy ? VKCMD_COPY_PROCESS : VKCMD_CREATE_PROCESS;
  XTR_RETURN(0);
}

int AddAltProAttrs(UscParse& p, Str name) {
  XTR_FUNCTION(fn19::AddAltProAttrs);
  if (AddReqStrParm(p, VKP_PROCESS, name, 48, 0) != 0) XTR_RETURN(1);
  p.command = VKCMD_CHANGE_PROCESS;
  XTR_RETURN(0);
}

int AddNlAttrs(UscParse& p, Str name) {
  XTR_FUNCTION(fn19::AddNlAttrs);
  if (definedName(p, VKP_NAMELIST, VKP_TO_NAMELIST, name, 48) != 0) XTR_RETURN(1);
  p.command = p.defType == kDefCopy     ? VKCMD_COPY_NAMELIST
              : p.defType == kDefChange ? VKCMD_CHANGE_NAMELIST
                                        : VKCMD_CREATE_NAMELIST;
  XTR_RETURN(0);
}

int AddDefChlAttrs(UscParse& p, Str name) {
  XTR_FUNCTION(fn19::AddDefChlAttrs);
  const i32 type = slotValue(p, kSlotTypeDefine);
  const bool noXmitQ = (type == VKCHT_SENDER || type == VKCHT_SERVER) && !p.xmtSet;
  if (definedName(p, VKP_CHANNEL, VKP_TO_CHANNEL, name, 20) != 0) XTR_RETURN(1);
  if (p.defType == kDefCopy) {
    p.command = VKCMD_COPY_CHANNEL;
  } else {
    p.command = VKCMD_CREATE_CHANNEL;
    // The type moves up to the slot behind the name.
    if (p.reqParms[kSlotTypeAlter] != nullptr) XTR_RETURN(unexpected(p, fn19::AddDefChlAttrs, 1, kSlotTypeAlter));
    p.reqParms[kSlotTypeAlter] = p.reqParms[kSlotTypeDefine];
    p.reqLength[kSlotTypeAlter] = p.reqLength[kSlotTypeDefine];
    p.reqParms[kSlotTypeDefine] = nullptr;
    p.reqLength[kSlotTypeDefine] = 0;
  }
  if (noXmitQ) XTR_RETURN(fail(p, uscRC_NO_XMIT_Q));
  XTR_RETURN(0);
}

int AddAltChlAttrs(UscParse& p, Str name) {
  XTR_FUNCTION(fn19::AddAltChlAttrs);
  if (AddReqStrParm(p, VKP_CHANNEL, name, 20, 0) != 0) XTR_RETURN(1);
  p.command = VKCMD_CHANGE_CHANNEL;
  XTR_RETURN(0);
}

}  // namespace usc

// ---------------------------------------------------------------------
// The entry.
// ---------------------------------------------------------------------
uint32_t uscParse(const char* text, void* buffer, int32_t* length, int32_t* error) {
  using namespace usc;
  XTR_FUNCTION(fn19::uscParse);
  if (text == nullptr || buffer == nullptr || length == nullptr || error == nullptr) {
    XTR_RETURN(ocmRC_UNEXPECTED_ERROR);
  }
  // Longer texts are refused before anything is read beyond the limit.
  const size_t textLength = strnlen(text, USC_MAX_COMMAND_LENGTH + 1);
  XTR_PARMS("text length:%lu", static_cast<unsigned long>(textLength));
  if (textLength > USC_MAX_COMMAND_LENGTH) {
    for (int i = 0; i < USC_ERR_VALUES; ++i) error[i] = 0;
    XTR_RETURN(uscRC_TOO_MANY_PARMS);
  }
  UscParse p;
  auto* out = static_cast<u8*>(buffer);
  writeHeader(out);
  p.optArea = static_cast<u8*>(upyMalloc(p, kOptionalArea));
  yylex_initialise(p, text, textLength);
  int rc = p.optArea != nullptr ? yyparse(p) : 1;
  u32 total = 0;
  if (rc == 0) rc = assemble(p, out, &total);
  const int released = upyFree(p);
  releasePending(p);
  if (rc == 0 && released == 0) {
    *length = static_cast<i32>(total);
    XTR_RETURN(0);
  }
  error[USC_ERR_LENGTH] = p.errLength;
  error[USC_ERR_CMD_NAME] = p.errCmdName;
  error[USC_ERR_TYPE_NAME] = p.errTypeName;
  error[USC_ERR_TYPE_CHANNEL] = p.errTypeChannel;
  XTR_RETURN(p.syntaxReason);
}
