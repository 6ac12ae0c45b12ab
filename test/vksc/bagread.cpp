/*
 * Carries command messages into and out of the interface library's bags for the tests. Both
 * functions create an administration bag, turn its handle into the bag structure that the message
 * calls take, and delete the bag once its contents are copied out. Results go back as plain
 * vectors and strings, so callers hold nothing that belongs to a bag.
 */
#include "bagread.h"

#include <iterator>
#include <vector>

#include "convtest.h"
#include "zai.h"

// Item types are copied across and compared without translation, so the two sets of numbers must
// agree.
static_assert(vkscpcf::kItemInteger == ITEM_INTEGER && vkscpcf::kItemString == ITEM_STRING);

namespace vkscbag {
namespace {

// The first bag call starts the common services, which look for the
// conversion tables.
const bool kConversionInstalled = convtest::install();

}  // namespace

vkscpcf::Read readIntoBag(const unsigned char* message, int32_t length) {
  vkscpcf::Read r;
  // A block of the message's own length: a read past its end is one the
  // address sanitizer sees.
  const std::vector<unsigned char> copy(message, message + length);
  VKHBAG handle = BAG_HANDLE_NONE;
  VKLONG cc = -1, rc = -1;
  vkCreateBag(BAG_ADMIN, &handle, &cc, &rc);
  zaiBAG* bag = nullptr;
  if (cc != VKCC_OK || zaiBagFromHandle(handle, &bag) != 0) {
    r.compCode = cc;
    r.reason = rc;
    return r;
  }
  zaiPCFMsgToBag(length, copy.data(), bag, &cc, &rc);
  // Saved at once, because the inquiries below reuse cc and rc.
  r.compCode = cc;
  r.reason = rc;
  // r.header follows this order; a selector the bag cannot answer for gives -1.
  const VKLONG header[] = {SYS_TYPE,    SYS_COMMAND,   SYS_MSG_SEQ_NUMBER,
                           SYS_CONTROL, SYS_COMP_CODE, SYS_REASON};
  for (size_t i = 0; i < std::size(header); ++i) {
    VKLONG value = -1;
    vkInquireInteger(handle, header[i], INDEX_NONE, &value, &cc, &rc);
    r.header[i] = cc == VKCC_OK ? value : -1;
  }
  for (u32 position = 0; position < zaiItemCount(bag); ++position) {
    const zaiPROPERTY* p = zaiItemAt(bag, position);
    if (p->Selector < 0) continue;  // the system items
    vkscpcf::Item item;
    item.selector = p->Selector;
    item.type = p->ItemType;
    if (p->ItemType == ITEM_INTEGER) {
      item.value = p->Value.Integer;
    } else if (p->ItemType == ITEM_STRING) {
      if (p->Value.String.Length > 0) item.text.assign(p->Value.String.Bytes, p->Value.String.Length);
      item.ccsid = p->Value.String.CCSID;
    }
    r.items.push_back(item);
  }
  vkDeleteBag(&handle, &cc, &rc);
  return r;
}

}  // namespace vkscbag

namespace vkscbag {

std::vector<unsigned char> writeFromBag(int32_t command, const std::vector<vkscpcf::Item>& items) {
  VKHBAG handle = BAG_HANDLE_NONE;
  VKLONG cc = -1, rc = -1;
  vkCreateBag(BAG_ADMIN, &handle, &cc, &rc);
  zaiBAG* bag = nullptr;
  if (cc != VKCC_OK || zaiBagFromHandle(handle, &bag) != 0) return {};
  for (const vkscpcf::Item& i : items) {
    if (i.type == vkscpcf::kItemInteger) {
      vkAddInteger(handle, i.selector, i.value, &cc, &rc);
    } else {
      vkAddString(handle, i.selector, static_cast<VKLONG>(i.text.size()), i.text.data(), &cc, &rc);
    }
    // The first refused item ends the loop with cc still set, so the writer is skipped and the
    // result is empty.
    if (cc != VKCC_OK) break;
  }
  std::vector<unsigned char> out(16384);
  VKLONG length = 0, type = 0;
  char format[8];
  if (cc == VKCC_OK) {
    zaiBagToPCFMsg(bag, command, static_cast<VKLONG>(out.size()), out.data(), &length, &type,
                   format, &cc, &rc);
  }
  // Both codes go to rc, so that cc still holds the writer's outcome for the test below.
  vkDeleteBag(&handle, &rc, &rc);
  if (cc != VKCC_OK) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace vkscbag
