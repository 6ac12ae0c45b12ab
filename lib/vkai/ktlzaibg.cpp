// The bag core: creating and deleting bags, their eight system items, and
// adding, setting, finding, inquiring, counting, deleting, clearing and
// truncating items.  The checking layer (ktlzaick) has looked at every
// argument before an operation here runs; nothing here takes a lock, and a
// bag is not for two threads at once.
//
// Items keep the order in which they were added; a selector names one or
// more items of one type; an index picks an occurrence among the items
// that match (INDEX_NONE: the only one).  Storage: records and vectors are
// tagged private memory, string copies come from the plain heap.
#include <cstdlib>
#include <cstring>

#include "zai.h"
#include "zutrc.h"

namespace {

// These selectors stand for groups of items, so they cannot be paired with INDEX_NONE, which asks
// for a single named occurrence.
bool isWildcard(VKLONG s) { return s == SEL_ANY || s == SEL_ANY_USER || s == SEL_ANY_SYSTEM; }

// The whole record is zeroed first, so a string item starts with a null pointer and length 0 until
// its caller fills them in.
zaiPROPERTY newItem(VKLONG selector, VKLONG type) {
  zaiPROPERTY item;
  memset(&item, 0, sizeof item);
  memcpy(item.EyeCatcher, "ZAPR", 4);
  item.Selector = selector;
  item.ItemType = type;
  return item;
}

// A vector that would not grow is out of storage; anything else it says
// (a damaged header, with its record) is unexpected.
VKLONG vectorReason(xcsRC rc) {
  return rc == zrcAI_E_INSUFFICENT_STORAGE ? VKRC_STORAGE_NOT_AVAILABLE : VKRC_UNEXPECTED_ERROR;
}

// On failure the item is not in the bag, so whatever it points to still belongs to the caller, who
// must free it.
void append(zaiBAG* bag, const zaiPROPERTY& item, VKLONG* compCode, VKLONG* reason) {
  const xcsRC rc = zaiVectorAdd(bag->Items, &item);
  if (rc != 0) zai::fail(compCode, reason, vectorReason(rc));
}

// A private copy of length bytes (none for 0); false when no storage.
bool copyOf(const char* bytes, VKLONG length, char** copy) {
  *copy = nullptr;
  // An empty string is a null pointer and counts as success. zaiFreeItem relies on this and frees
  // only when the length is above 0.
  if (length <= 0) return true;
  *copy = static_cast<char*>(malloc(static_cast<size_t>(length)));
  if (*copy == nullptr) return false;
  memcpy(*copy, bytes, static_cast<size_t>(length));
  return true;
}

// Rebuilds the option bits from the flags and not from what the caller passed, so implied options
// show up as well: a bag created with BAG_ADMIN alone reports the reorder, list form and check
// selectors bits too.
u32 optionsOf(const zaiBAG* bag) {
  return (bag->SystemFlag ? BAG_SYSTEM : 0) | (bag->AdminFlag ? BAG_ADMIN : 0) |
         (bag->ReorderFlag ? BAG_REORDER : 0) | (bag->ListFormFlag ? BAG_LIST_FORM : 0) |
         (bag->CheckSelectorsFlag ? BAG_CHECK_SELECTORS : 0) | (bag->CommandFlag ? BAG_COMMAND : 0);
}

// Whether an item matches a selector (wildcards included).
bool matches(const zaiPROPERTY* item, VKLONG selector) {
  // The sign divides the selectors: 0 and above are user items, below 0 are system items.
  switch (selector) {
    case SEL_ANY:
      return true;
    case SEL_ANY_USER:
      return item->Selector >= 0;
    case SEL_ANY_SYSTEM:
      return item->Selector < 0;
    default:
      return item->Selector == selector;
  }
}

// The nested bag an item holds, or null (with a record: a bag item whose
// bag is gone means the bag's own bookkeeping is wrong).
zaiBAG* nestedOf(const zaiPROPERTY* item, fn25::Row function) {
  zaiBAG* nested = nullptr;
  if (zaiBagFromHandle(item->Value.Bag, &nested) != 0) {
    xcsPDCR(function, 5, xecF_E_UNEXPECTED_RC, xcsMakeInserts(static_cast<u32>(item->Value.Bag)),
            nullptr, 0);
    return nullptr;
  }
  return nested;
}

// The item's type must not clash with the selector's first occurrence.
bool typeAgrees(zaiBAG* bag, VKLONG selector, VKLONG type, VKLONG* compCode, VKLONG* reason) {
  u32 position = 0;
  // Looking at occurrence 0 alone is enough because the add operations all pass through here, so
  // the items of one selector share one type.
  const zaiPROPERTY* first = zaiFindSelector(bag, 0, selector, 0, &position, compCode, reason);
  if (first == nullptr) {
    // A selector not yet in the bag is the normal case for a first add, so that reason is wiped.
    // Any other reason is left for the caller to return.
    if (*reason != VKRC_SELECTOR_NOT_PRESENT) return false;
    *compCode = VKCC_OK;
    *reason = VKRC_NONE;
    return true;
  }
  if (first->ItemType != type) {
    zai::fail(compCode, reason, VKRC_INCONSISTENT_ITEM_TYPE);
    return false;
  }
  return true;
}

// Replaces the item at a position by a changed copy.
void replaceAt(zaiBAG* bag, const zaiPROPERTY& item, u32 position, VKLONG* compCode,
               VKLONG* reason) {
  const xcsRC rc = zaiVectorSetAt(bag->Items, &item, position);
  if (rc != 0) zai::fail(compCode, reason, vectorReason(rc));
}

}  // namespace

namespace zai {

// Returns 0 both for an item whose value is 0 and for an item that is not there, so a caller
// cannot tell the two apart.
VKLONG systemValue(zaiBAG* bag, VKLONG selector) {
  for (u32 p = 0; p < zaiItemCount(bag); ++p) {
    const zaiPROPERTY* item = zaiItemAt(bag, p);
    if (item->Selector == selector && item->ItemType == ITEM_INTEGER) return item->Value.Integer;
  }
  return 0;
}

// Finds first and compares the type afterwards: with a wildcard, the occurrence picked by the
// index may be of another type, and then the call fails instead of looking for the next item that
// fits. The position may be null when the caller does not need it.
const zaiPROPERTY* findOfType(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG type,
                              VKLONG* compCode, VKLONG* reason, u32* position) {
  u32 at = 0;
  const zaiPROPERTY* found = zaiFindSelector(bag, 0, selector, index, &at, compCode, reason);
  if (position != nullptr) *position = at;
  if (found != nullptr && found->ItemType != type) {
    fail(compCode, reason, VKRC_SELECTOR_WRONG_TYPE);
    return nullptr;
  }
  return found;
}

}  // namespace zai

// Builds the bag from the inside out: record, item vector, flags, system items, handle. The flags
// must be set before the system items, whose options value is made from them, and the handle comes
// last so that no half-built bag can be found through the table.
XCS_API void zaiCreateBag(VKLONG options, zaiBAG** bag, VKLONG* compCode, VKLONG* reason) {
  zai::startServices();
  XTR_FUNCTION(fn25::zaiCreateBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  *bag = nullptr;
  void* record = nullptr;
  if (xcsGetMem(fn25::zaiCreateBag, sizeof(zaiBAG), 0, &record) != 0) {
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  auto* b = static_cast<zaiBAG*>(record);
  memset(b, 0, sizeof *b);
  if (zaiVectorCreate(zaiBAG_INITIAL_CAPACITY, sizeof(zaiPROPERTY), &b->Items) != 0) {
    xcsFreeMem(fn25::component, b);
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  // From here on the record has its eyecatcher, but still no handle; each failure below must give
  // back both the vector and the record.
  memcpy(b->EyeCatcher, "ZABG", 4);
  if (options & BAG_ADMIN) {
    // An administration bag is all of these, whatever else was asked.
    b->AdminFlag = b->ReorderFlag = b->ListFormFlag = b->CheckSelectorsFlag = 1;
  } else {
    b->ListFormFlag = (options & BAG_LIST_FORM) ? 1 : 0;
    b->ReorderFlag = (options & BAG_REORDER) ? 1 : 0;
    b->CheckSelectorsFlag = (options & BAG_CHECK_SELECTORS) ? 1 : 0;
    b->CommandFlag = (options & BAG_COMMAND) ? 1 : 0;
  }
  // The system flag is taken apart from the others, since it can go with an administration bag as
  // well as with a plain one.
  b->SystemFlag = (options & BAG_SYSTEM) ? 1 : 0;
  b->Handle = BAG_HANDLE_NONE;
  b->Owner = BAG_HANDLE_NONE;
  zaiAddDefaultSystemItems(b, compCode, reason);
  // A handle of 0 stands for failure, whether of the system items or of the handle table, and both
  // are reported as lack of storage.
  const VKHBAG handle = *reason == VKRC_NONE ? zaiHandleInsert(b) : 0;
  if (handle == 0) {
    zaiVectorDestroy(b->Items);
    xcsFreeMem(fn25::component, b);
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  b->Handle = handle;
  *bag = b;
}

// Appends the eight system items in a fixed order. It does not look for existing ones, so it may
// only run on a bag that holds none: a new bag, or one that zaiClearBag has just emptied.
XCS_API void zaiAddDefaultSystemItems(zaiBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiAddDefaultSystemItems);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  const VKLONG type = bag->AdminFlag || bag->CommandFlag ? VKCFT_COMMAND : VKCFT_USER;
  const struct {
    VKLONG Selector;
    VKLONG Value;
  } items[zaiSYSTEM_ITEMS] = {{SYS_BAG_OPTIONS, static_cast<VKLONG>(optionsOf(bag))},
                              {SYS_TYPE, type},
                              {SYS_CCSID, 0},
                              {SYS_COMMAND, 0},
                              {SYS_MSG_SEQ_NUMBER, 1},
                              {SYS_CONTROL, 1},
                              {SYS_COMP_CODE, 0},
                              {SYS_REASON, 0}};
  // Stops at the first item that cannot be added and leaves the earlier ones in place for the
  // caller to deal with.
  for (const auto& s : items) {
    zaiPROPERTY item = newItem(s.Selector, ITEM_INTEGER);
    item.Value.Integer = s.Value;
    append(bag, item, compCode, reason);
    if (*reason != VKRC_NONE) return;
  }
}

// Walks the items from start and returns the one whose count among the matches reaches the wanted
// number; index counts from 0. With selectors 10, 20, 10, asking for 10 with index 1 gives
// position 2, index 2 gives VKRC_INDEX_NOT_PRESENT, and selector 30 gives
// VKRC_SELECTOR_NOT_PRESENT. The position is written only when an item is found.
XCS_API zaiPROPERTY* zaiFindSelector(zaiBAG* bag, u32 start, VKLONG selector, VKLONG index,
                                     u32* position, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiFindSelector);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // The set and delete operations deal with INDEX_ALL themselves and do not pass it on to here.
  if ((isWildcard(selector) && index == INDEX_NONE) || index < INDEX_NONE) {
    zai::fail(compCode, reason, VKRC_INDEX_ERROR);
    return nullptr;
  }
  if (index == INDEX_NONE) {
    // Uniqueness is judged over the whole bag, even when start is above 0. A sole occurrence
    // before start therefore passes this check and is then reported as not present by the scan.
    zaiCheckUniqueSelector(bag, selector, compCode, reason);
    if (*reason != VKRC_NONE) return nullptr;
  }
  // The occurrence wanted, counted among the items that match from start.
  const std::uint64_t wanted = index == INDEX_NONE ? 1 : std::uint64_t{static_cast<u32>(index)} + 1;
  // The counts are 64 bits wide so that adding 1 to the largest index cannot wrap to 0.
  std::uint64_t seen = 0;
  for (u32 p = start; p < zaiItemCount(bag); ++p) {
    zaiPROPERTY* item = zaiItemAt(bag, p);
    if (!matches(item, selector)) continue;
    if (++seen == wanted) {
      *position = p;
      return item;
    }
  }
  zai::fail(compCode, reason, seen == 0 ? VKRC_SELECTOR_NOT_PRESENT : VKRC_INDEX_NOT_PRESENT);
  return nullptr;
}

XCS_API void zaiCheckUniqueSelector(zaiBAG* bag, VKLONG selector, VKLONG* compCode,
                                    VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiCheckUniqueSelector);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  u32 count = 0;
  // Two matches already settle the answer, so the scan ends there. The comparison is exact, and a
  // wildcard would not be expanded here.
  for (u32 p = 0; p < zaiItemCount(bag) && count < 2; ++p) {
    if (zaiItemAt(bag, p)->Selector == selector) ++count;
  }
  if (count == 0) zai::fail(compCode, reason, VKRC_SELECTOR_NOT_PRESENT);
  if (count > 1) zai::fail(compCode, reason, VKRC_SELECTOR_NOT_UNIQUE);
}

// Selectors below SYS_BAG_OPTIONS are refused for every bag. The remaining negative ones pass
// whatever the type, and user selectors are held to a range only when the bag checks selectors. In
// such a bag 2001 is refused for an integer and accepted for a string.
XCS_API void zaiCheckSelector(zaiBAG* bag, VKLONG selector, VKLONG itemType, VKLONG* compCode,
                              VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiCheckSelector);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (selector < SYS_BAG_OPTIONS) {
    zai::fail(compCode, reason, VKRC_SELECTOR_NOT_SUPPORTED);
    return;
  }
  if (selector < 0 || !bag->CheckSelectorsFlag) return;
  // The starting bounds, 1 to 6000, serve item types without a case of their own; a nested bag
  // raises only the lower bound and so gets 4001 to 6000.
  VKLONG low = 1;
  VKLONG high = 6000;
  switch (itemType) {
    case ITEM_INTEGER:
      high = 2000;
      break;
    case ITEM_STRING:
      low = 2001;
      high = 4000;
      break;
    case ITEM_BAG:
      low = 4001;
      break;
    default:
      break;
  }
  if (selector < low || selector > high) zai::fail(compCode, reason, VKRC_SELECTOR_OUT_OF_RANGE);
}

XCS_API void zaiAddInteger(zaiBAG* bag, VKLONG selector, VKLONG value, VKLONG* compCode,
                           VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiAddInteger);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // The type test comes before anything is built, so a clash leaves the bag as it was.
  if (!typeAgrees(bag, selector, ITEM_INTEGER, compCode, reason)) return;
  zaiPROPERTY item = newItem(selector, ITEM_INTEGER);
  item.Value.Integer = value;
  append(bag, item, compCode, reason);
}

XCS_API void zaiAddString(zaiBAG* bag, VKLONG selector, VKLONG length, const char* bytes,
                          VKLONG ccsid, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiAddString);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (!typeAgrees(bag, selector, ITEM_STRING, compCode, reason)) return;
  zaiPROPERTY item = newItem(selector, ITEM_STRING);
  // The bag keeps its own copy, so the caller's buffer may change or go away after the call. The
  // length must be a real byte count here: a negative one would be stored as an empty string, not
  // measured.
  if (!copyOf(bytes, length, &item.Value.String.Bytes)) {
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  item.Value.String.Length = length > 0 ? length : 0;
  item.Value.String.CCSID = ccsid;
  append(bag, item, compCode, reason);
  // A failed append leaves the copy without an owner, so it is freed here.
  if (*reason != VKRC_NONE) free(item.Value.String.Bytes);
}

XCS_API void zaiAddBag(zaiBAG* bag, VKLONG selector, zaiBAG* nested, VKLONG* compCode,
                       VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiAddBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // A bag has one owner, and no bag may end up inside itself: deleting
  // would then free it twice or never end.
  bool refused = nested == nullptr || nested == bag || nested->Owner != BAG_HANDLE_NONE;
  // Climbs from the bag through its owners. If A holds B and B holds C, adding A to C goes from C
  // to B to A, meets the handle of the nested bag and is refused. An owner handle that names no
  // live bag is refused as well.
  for (VKHBAG h = bag->Owner; !refused && h != BAG_HANDLE_NONE;) {
    zaiBAG* outer = nullptr;
    if (h == nested->Handle || zaiBagFromHandle(h, &outer) != 0) {
      refused = true;
    } else {
      h = outer->Owner;
    }
  }
  if (refused) {
    zai::fail(compCode, reason, VKRC_HBAG_ERROR);
    return;
  }
  if (!typeAgrees(bag, selector, ITEM_BAG, compCode, reason)) return;
  zaiPROPERTY item = newItem(selector, ITEM_BAG);
  item.Value.Bag = nested->Handle;
  append(bag, item, compCode, reason);
  // Ownership is recorded only after the item is in the bag; after a failed add the nested bag
  // stays free and its caller can still delete it.
  if (*reason == VKRC_NONE) nested->Owner = bag->Handle;
}

XCS_API void zaiSetInteger(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG value,
                           VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiSetInteger);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  zaiPROPERTY item = newItem(selector, ITEM_INTEGER);
  item.Value.Integer = value;
  if (index == INDEX_ALL) {
    // Every occurrence goes and one new item ends the bag.
    zaiDeleteItem(bag, selector, INDEX_ALL, 0, compCode, reason);
    // Deleting all succeeds even when nothing matched, so a selector new to the bag gets its first
    // item here. No type check is needed, because no item with the old type is left.
    if (*reason == VKRC_NONE) append(bag, item, compCode, reason);
    return;
  }
  u32 position = 0;
  const zaiPROPERTY* found =
      zai::findOfType(bag, selector, index, ITEM_INTEGER, compCode, reason, &position);
  if (found == nullptr) return;
  // Starting from a copy of the stored item keeps its other fields as they are.
  item = *found;
  item.Value.Integer = value;
  replaceAt(bag, item, position, compCode, reason);
}

XCS_API void zaiSetString(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG length,
                          const char* bytes, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiSetString);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // The new string takes the character set of the bag's own system item, not that of the string it
  // replaces. The value is tested before anything is deleted or changed.
  const VKLONG ccsid = zai::systemValue(bag, SYS_CCSID);
  if (ccsid == -1) {
    zai::fail(compCode, reason, VKRC_CODED_CHAR_SET_ID_ERROR);
    return;
  }
  if (length < 0) length = 0;
  if (index == INDEX_ALL) {
    zaiDeleteItem(bag, selector, INDEX_ALL, 0, compCode, reason);
    if (*reason != VKRC_NONE) return;
    zaiPROPERTY item = newItem(selector, ITEM_STRING);
    if (!copyOf(bytes, length, &item.Value.String.Bytes)) {
      zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    item.Value.String.Length = length;
    item.Value.String.CCSID = ccsid;
    append(bag, item, compCode, reason);
    if (*reason != VKRC_NONE) free(item.Value.String.Bytes);
    return;
  }
  u32 position = 0;
  const zaiPROPERTY* found =
      zai::findOfType(bag, selector, index, ITEM_STRING, compCode, reason, &position);
  if (found == nullptr) return;
  zaiPROPERTY item = *found;
  char* old = nullptr;
  // A string of equal length is written over the old bytes, which the stored item shares, so
  // nothing is allocated: "XYZ" replaces "ABC" in place, while "WXYZ" needs a new copy.
  if (length == item.Value.String.Length) {
    if (length > 0) memcpy(item.Value.String.Bytes, bytes, static_cast<size_t>(length));
  } else {
    char* copy = nullptr;
    if (!copyOf(bytes, length, &copy)) {
      zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    // The old bytes must outlive the replacement, since the stored item points to them until the
    // vector has taken the changed one.
    old = item.Value.String.Bytes;
    item.Value.String.Bytes = copy;
    item.Value.String.Length = length;
  }
  item.Value.String.CCSID = ccsid;
  replaceAt(bag, item, position, compCode, reason);
  if (*reason == VKRC_NONE) {
    free(old);
  } else if (old != nullptr) {
    free(item.Value.String.Bytes);  // the item keeps its old copy
  }
}

XCS_API void zaiInquireInteger(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG* value,
                               VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiInquireInteger);
  // On any failure the caller's value is left as it was.
  const zaiPROPERTY* found = zai::findOfType(bag, selector, index, ITEM_INTEGER, compCode, reason);
  if (found == nullptr) return;
  *value = found->Value.Integer;
}

XCS_API void zaiInquireString(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG bufferLength,
                              char* buffer, VKLONG* stringLength, VKLONG* ccsid, VKLONG* compCode,
                              VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiInquireString);
  const zaiPROPERTY* found = zai::findOfType(bag, selector, index, ITEM_STRING, compCode, reason);
  if (found == nullptr) return;
  const VKLONG length = found->Value.String.Length;
  // Copies what fits and pads the rest with blanks, without a terminator. "HELLO" into 3 bytes
  // gives "HEL" with a truncation warning, into 8 bytes "HELLO" and three blanks; the length
  // returned is 5 both times.
  const VKLONG copied = bufferLength < length ? bufferLength : length;
  if (copied > 0) memcpy(buffer, found->Value.String.Bytes, static_cast<size_t>(copied));
  if (bufferLength > length)
    memset(buffer + length, ' ', static_cast<size_t>(bufferLength - length));
  *stringLength = length;
  if (ccsid != nullptr) *ccsid = found->Value.String.CCSID;
  if (bufferLength < length) {
    *compCode = VKCC_WARNING;
    *reason = VKRC_STRING_TRUNCATED;
  }
}

XCS_API void zaiInquireBag(zaiBAG* bag, VKLONG selector, VKLONG index, VKHBAG* nested,
                           VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiInquireBag);
  const zaiPROPERTY* found = zai::findOfType(bag, selector, index, ITEM_BAG, compCode, reason);
  if (found == nullptr) return;
  *nested = found->Value.Bag;
}

XCS_API void zaiInquireItemInfo(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG* outSelector,
                                VKLONG* itemType, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiInquireItemInfo);
  u32 position = 0;
  // No type is demanded, so a caller can walk a bag of mixed items with a wildcard and a rising
  // index to learn what it holds.
  const zaiPROPERTY* found = zaiFindSelector(bag, 0, selector, index, &position, compCode, reason);
  if (found == nullptr) return;
  *outSelector = found->Selector;
  *itemType = found->ItemType;
}

// Here start is a position in the bag and not an occurrence; items before it are not counted.
XCS_API VKLONG zaiCountItems(zaiBAG* bag, u32 start, VKLONG selector) {
  XTR_FUNCTION(fn25::zaiCountItems);
  if (selector == SEL_ANY && start == 0) XTR_RETURN(static_cast<VKLONG>(zaiItemCount(bag)));
  VKLONG count = 0;
  for (u32 p = start; p < zaiItemCount(bag); ++p) {
    if (matches(zaiItemAt(bag, p), selector)) ++count;
  }
  XTR_RETURN(count);
}

// Deletes one occurrence, or with INDEX_ALL takes the first remaining match again and again until
// none is left. It searches anew each time because every removal changes the positions behind it.
XCS_API void zaiDeleteItem(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG force,
                           VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiDeleteItem);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // System items and reply bags go only with the whole bag, unless forced.
  auto deletable = [&](const zaiPROPERTY* item) {
    if (force) return true;
    if (item->Selector < 0) return false;
    if (item->ItemType != ITEM_BAG) return true;
    const zaiBAG* nested = nestedOf(item, fn25::zaiDeleteItem);
    return nested == nullptr || !nested->SystemFlag;
  };
  const bool all = index == INDEX_ALL;
  do {
    u32 position = 0;
    const zaiPROPERTY* found =
        zaiFindSelector(bag, 0, selector, all ? 0 : index, &position, compCode, reason);
    if (found == nullptr) {
      // Nothing (more) to delete is no error when all were meant.
      if (all && *reason == VKRC_SELECTOR_NOT_PRESENT) {
        *compCode = VKCC_OK;
        *reason = VKRC_NONE;
      }
      return;
    }
    if (!deletable(found)) {
      zai::fail(compCode, reason, VKRC_SYSTEM_ITEM_NOT_DELETABLE);
      return;
    }
    zaiFreeItem(bag, position, compCode, reason);
  } while (all && *reason == VKRC_NONE);
}

XCS_API void zaiFreeItem(zaiBAG* bag, u32 position, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiFreeItem);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  if (position >= zaiItemCount(bag)) {
    zai::fail(compCode, reason, VKRC_INDEX_NOT_PRESENT);
    return;
  }
  // The item is copied out before the removal, since the pointer into the vector is no use
  // afterwards. What it owns is freed only once the bag no longer holds it.
  const zaiPROPERTY item = *zaiItemAt(bag, position);
  const xcsRC rc = zaiVectorRemoveAt(bag->Items, position);
  if (rc != 0) {
    zai::fail(compCode, reason, vectorReason(rc));
    return;
  }
  if (item.ItemType == ITEM_STRING && item.Value.String.Length > 0) free(item.Value.String.Bytes);
  if (item.ItemType == ITEM_BAG) {
    // A nested bag dies with its item, and its own items are freed by the same path, to any depth.
    zaiBAG* nested = nestedOf(&item, fn25::zaiFreeItem);
    if (nested != nullptr) zaiDeleteBag(&nested, compCode, reason);
  }
}

XCS_API void zaiClearBag(zaiBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiClearBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // Going from the last position down keeps the positions still to come valid. The test before the
  // decrement lets the unsigned counter stop after 0: three items are visited as 2, 1, 0.
  for (u32 p = zaiItemCount(bag); p-- > 0;) {
    zaiFreeItem(bag, p, compCode, reason);
    if (*reason != VKRC_NONE) return;
  }
  zaiAddDefaultSystemItems(bag, compCode, reason);
}

XCS_API void zaiTruncateBag(zaiBAG* bag, VKLONG itemCount, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiTruncateBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // Only user items count towards the limit and only they are removed, from the end. With 8 system
  // and 5 user items, an item count of 2 removes the last three user items and leaves 10 in all.
  VKLONG users = zaiCountItems(bag, 0, SEL_ANY_USER);
  // Truncation cannot lengthen a bag: a count above the present number of user items is an error
  // and changes nothing.
  if (users < itemCount) {
    zai::fail(compCode, reason, VKRC_ITEM_COUNT_ERROR);
    return;
  }
  for (u32 p = zaiItemCount(bag); users > itemCount && p-- > 0;) {
    if (zaiItemAt(bag, p)->Selector < 0) continue;
    zaiFreeItem(bag, p, compCode, reason);
    if (*reason != VKRC_NONE) return;
    --users;
  }
}

XCS_API void zaiDeleteBag(zaiBAG** bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiDeleteBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  zaiBAG* b = *bag;
  // The handle goes first: from now on no call finds the bag.
  zaiHandleRemove(b->Handle, b);
  // Every item is tried even after a failure, and the bag itself is freed in any case.
  for (u32 p = zaiItemCount(b); p-- > 0;) {
    // Each item reports into its own pair, because zaiFreeItem resets its outputs at the start and
    // would wipe an earlier failure. The caller gets the first one.
    VKLONG cc = VKCC_OK;
    VKLONG rc = VKRC_NONE;
    zaiFreeItem(b, p, &cc, &rc);
    if (rc != VKRC_NONE && *reason == VKRC_NONE) {
      *compCode = cc;
      *reason = rc;
    }
  }
  zaiVectorDestroy(b->Items);
  b->EyeCatcher[0] = '?';
  xcsFreeMem(fn25::component, b);
  *bag = nullptr;
}
