// The bag calls' argument checks: one table of argument cases, each a call
// on a bag made with given options and the CompCode and Reason it must
// give; every call with handles that name no bag; what the calls leave in
// their outputs; and the two string functions.
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

#include "bag_support.h"

namespace {

using apitest::EdgeOfPage;
using bagtest::Bag;
using bagtest::failed;
using bagtest::kOk;
using bagtest::Result;
using bagtest::warned;

// Memory a call may not write: the first byte past a usable page.
void* const kUnwritable = [] {
  // The page is a function-local static so that it stays mapped until the process ends. An
  // automatic object would unmap both pages when the lambda returns, and a later mapping could
  // then make the address usable. The second page has no access rights at all, so the same address
  // serves as unreadable input as well as unwritable output.
  static EdgeOfPage page;
  return page.inaccessible();
}();
// The address is the start of a page and therefore aligned for a VKLONG. A refusal comes from the
// memory being out of reach, not from a misaligned pointer.
VKLONG* unwritableWord() { return static_cast<VKLONG*>(kUnwritable); }

// One row of the argument table. The call receives the bag's handle by value and reports through
// the two pointers, and Expected is compared as a pair, so a right Reason under a wrong CompCode
// still fails.
struct ArgCase {
  const char* Name;
  VKLONG Options;  // of the bag the call gets
  std::function<void(VKHBAG, VKLONG*, VKLONG*)> Call;
  Result Expected;
};

// Carries no state of its own. Each row runs as a separate test on a newly made bag, so a row that
// deletes or sets an item cannot disturb the next one.
class BagArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(BagArguments, GiveTheirReason) {
  const ArgCase& c = GetParam();
  Bag bag(c.Options);
  ASSERT_TRUE(bag.ok());
  // Both items are there for the rows to act on: integer 7 holds 70 and string 3001 holds five
  // bytes. The selectors also suit the rows that use BAG_CHECK_SELECTORS, since these adds must
  // succeed before the tested call runs. Changing either item changes the meaning of rows that
  // name 7 or 3001, for example SetStringOnInteger, which needs 7 to exist as an integer.
  ASSERT_EQ(bag.addInteger(7, 70), kOk);
  ASSERT_EQ(bag.addString(3001, "ABCDE"), kOk);
  Result r;
  c.Call(bag.handle(), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, c.Expected);
}

// Output areas for calls whose results are not looked at. They have static storage, so the lambdas
// can name them without capturing anything. Rows and handle calls overwrite them freely, so no
// test may rely on what an earlier one left here.
VKLONG value;
VKLONG length;
VKLONG type;
char buffer[16];

// The last argument turns each Name into the test's name, so names must be unique in the table and
// made of letters, digits and underscores only. Most refused rows have one wrong argument; where a
// row has two, such as AddStringBadSelectorBeforeBadBuffer, it also fixes which check comes first,
// and reordering the checks in the call would break it.
INSTANTIATE_TEST_SUITE_P(
    Table, BagArguments,
    ::testing::Values(
        // Adding and setting integers: system selectors are set, never added.
        ArgCase{"AddIntegerSystemSelector", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInteger(b, SYS_CCSID, 1, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"SetBagOptions", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // Setting a system item that is fixed has a reason of its own. Adding a system
                  // selector, as in the row before, is refused as out of range instead.
                  vkSetInteger(b, SYS_BAG_OPTIONS, INDEX_NONE, 1, cc, rc);
                },
                failed(VKRC_SYSTEM_ITEM_NOT_ALTERABLE)},
        ArgCase{"SetCommand", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The counterpart of SetBagOptions: this system item may be set, so the refusal
                  // there depends on the selector and not on its being a system one.
                  vkSetInteger(b, SYS_COMMAND, INDEX_NONE, 13, cc, rc);
                },
                kOk},
        ArgCase{
            "SetBelowTheSystemSelectors", 0,
            [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetInteger(b, -9, INDEX_NONE, 1, cc, rc); },
            failed(VKRC_SELECTOR_NOT_SUPPORTED)},
        ArgCase{"SetIndexBelowAll", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetInteger(b, 7, -3, 1, cc, rc); },
                failed(VKRC_INDEX_ERROR)},
        // Selector ranges of a bag that checks them, and of one that does not.
        ArgCase{"CheckedIntegerInStringRange", BAG_CHECK_SELECTORS,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInteger(b, 2001, 1, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"CheckedStringInIntegerRange", BAG_CHECK_SELECTORS,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 20, 1, "A", cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"CheckedSelectorZero", BAG_CHECK_SELECTORS,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInteger(b, 0, 1, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"UncheckedIntegerInStringRange", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInteger(b, 2001, 1, cc, rc); }, kOk},
        ArgCase{"UncheckedStringInIntegerRange", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 20, 1, "A", cc, rc); }, kOk},
        // Inquiries belong to administration bags.
        ArgCase{"InquiryOnCommandBag", BAG_COMMAND,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInquiry(b, 2016, cc, rc); },
                failed(VKRC_BAG_WRONG_TYPE)},
        ArgCase{"InquiryOnUserBag", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInquiry(b, 2016, cc, rc); },
                failed(VKRC_BAG_WRONG_TYPE)},
        ArgCase{"InquiryBeyondStrings", BAG_ADMIN,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInquiry(b, 4001, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"InquiryOnAdministrationBag", BAG_ADMIN,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInquiry(b, 2016, cc, rc); }, kOk},
        // Strings in.
        ArgCase{"AddStringLengthBelowTerminated", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 3002, -2, "A", cc, rc); },
                failed(VKRC_BUFFER_LENGTH_ERROR)},
        ArgCase{"AddStringNullBuffer", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 3002, 3, nullptr, cc, rc); },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"AddStringUnreadableTerminated", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // Length -1 asks the call to look for the terminator itself, and here the very
                  // first byte cannot be read. The call has to answer with a reason; touching the
                  // byte unguarded would end the whole test process with a signal.
                  vkAddString(b, 3002, -1, static_cast<const char*>(kUnwritable), cc, rc);
                },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"AddStringEmptyIgnoresTheBuffer", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 3002, 0, nullptr, cc, rc); },
                kOk},
        ArgCase{"AddStringBadSelectorBeforeBadBuffer", BAG_CHECK_SELECTORS,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 20, 3, nullptr, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{
            "SetStringNullBuffer", 0,
            [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetString(b, 3001, 0, 2, nullptr, cc, rc); },
            failed(VKRC_BUFFER_ERROR)},
        ArgCase{"SetStringOnInteger", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetString(b, 7, 0, 1, "A", cc, rc); },
                failed(VKRC_SELECTOR_WRONG_TYPE)},
        // Strings out.
        ArgCase{"InquireStringLengthOnly", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // Zero length together with a null buffer is the accepted way to ask for the
                  // length alone. It ends in a warning, not a failure, because none of the five
                  // bytes were delivered.
                  vkInquireString(b, 3001, 0, 0, nullptr, &length, nullptr, cc, rc);
                },
                warned(VKRC_STRING_TRUNCATED)},
        ArgCase{"InquireStringZeroLengthWithBuffer", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // Zero length is accepted only with a null buffer. The same call with a real
                  // buffer is an error, so a caller cannot pass a buffer and forget its size
                  // unnoticed.
                  vkInquireString(b, 3001, 0, 0, buffer, &length, nullptr, cc, rc);
                },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"InquireStringNegativeLength", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // For strings going in, -1 means up to the terminator. For an output buffer it
                  // has no such meaning and is refused like a bad length.
                  vkInquireString(b, 3001, 0, -1, buffer, &length, nullptr, cc, rc);
                },
                failed(VKRC_BUFFER_LENGTH_ERROR)},
        ArgCase{"InquireStringNoBufferWithLength", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  vkInquireString(b, 3001, 0, 4, nullptr, &length, nullptr, cc, rc);
                },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"InquireStringNoLength", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The stored string has five bytes and the buffer takes four, yet the expected
                  // result is the failure for the missing length pointer and not the truncation
                  // warning.
                  vkInquireString(b, 3001, 0, 4, buffer, nullptr, nullptr, cc, rc);
                },
                failed(VKRC_STRING_LENGTH_ERROR)},
        ArgCase{"InquireStringUnwritableCCSID", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // A null pointer for the character set is accepted, as the read-back in the
                  // BagBuffers test shows by passing one and expecting success. Only an address
                  // that is given but cannot be written is refused.
                  vkInquireString(b, 3001, 0, 4, buffer, &length, unwritableWord(), cc, rc);
                },
                failed(VKRC_CODED_CHAR_SET_ID_ERROR)},
        // Outputs that cannot be written.
        ArgCase{"InquireIntegerNoValue", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // Selector 7 exists, is an integer and is asked for at index 0, so the output
                  // address is the only thing left to refuse.
                  vkInquireInteger(b, 7, 0, unwritableWord(), cc, rc);
                },
                failed(VKRC_ITEM_VALUE_ERROR)},
        ArgCase{"InquireBagNoValue", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkInquireBag(b, 4001, 0, nullptr, cc, rc); },
                failed(VKRC_ITEM_VALUE_ERROR)},
        ArgCase{"InquireItemInfoNoSelector", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkInquireItemInfo(b, 7, 0, nullptr, &type, cc, rc); },
                failed(VKRC_OUT_SELECTOR_ERROR)},
        ArgCase{"InquireItemInfoNoType", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkInquireItemInfo(b, 7, 0, &value, unwritableWord(), cc, rc); },
                failed(VKRC_ITEM_TYPE_ERROR)},
        ArgCase{"CountNoCount", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkCountItems(b, 7, nullptr, cc, rc); },
                failed(VKRC_ITEM_COUNT_ERROR)},
        // Selectors of counting, item information and deletion.
        ArgCase{"ItemInfoBelowTheSystemSelectors", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkInquireItemInfo(b, -9, 0, &value, &type, cc, rc); },
                failed(VKRC_SELECTOR_NOT_SUPPORTED)},
        ArgCase{"CheckedItemInfoBeyondBags", BAG_CHECK_SELECTORS,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The bag holds no item 6001, but because it checks selectors the answer is
                  // about the range and not about a missing item.
                  vkInquireItemInfo(b, 6001, 0, &value, &type, cc, rc);
                },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{
            "CountUserItems", 0,
            [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkCountItems(b, SEL_ANY_USER, &value, cc, rc); },
            kOk},
        ArgCase{
            "DeleteAnySystem", 0,
            [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkDeleteItem(b, SEL_ANY_SYSTEM, 0, cc, rc); },
            failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{
            "DeleteAnyAll", 0,
            [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkDeleteItem(b, SEL_ANY, INDEX_ALL, cc, rc); },
            failed(VKRC_INDEX_ERROR)},
        ArgCase{"DeleteAnyUserOnly", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkDeleteItem(b, SEL_ANY_USER, INDEX_NONE, cc, rc); },
                failed(VKRC_INDEX_ERROR)},
        ArgCase{"DeleteASystemSelector", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkDeleteItem(b, SYS_CCSID, 0, cc, rc); },
                failed(VKRC_SELECTOR_OUT_OF_RANGE)},
        ArgCase{"DeleteFirstUserItem", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkDeleteItem(b, SEL_ANY_USER, 0, cc, rc); },
                kOk},
        ArgCase{"TruncateNegative", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkTruncateBag(b, -1, cc, rc); },
                failed(VKRC_ITEM_COUNT_ERROR)},
        // Bags and buffers: no options bag is taken yet.
        ArgCase{"BufferToBagOptionsBagZero", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkBufferToBag(0, 0, nullptr, b, cc, rc); },
                failed(VKRC_OPTIONS_ERROR)},
        ArgCase{"BufferToBagNegativeLength", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkBufferToBag(BAG_HANDLE_NONE, -1, buffer, b, cc, rc); },
                failed(VKRC_BUFFER_LENGTH_ERROR)},
        ArgCase{"BufferToBagUnreadable", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkBufferToBag(BAG_HANDLE_NONE, 8, kUnwritable, b, cc, rc); },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"BagToBufferOptionsBagZero", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkBagToBuffer(0, b, sizeof buffer, buffer, &length, cc, rc); },
                failed(VKRC_OPTIONS_ERROR)},
        ArgCase{"BagToBufferUnwritable", 0,
                [](VKHBAG b, VKLONG* cc,
                   VKLONG* rc) { vkBagToBuffer(BAG_HANDLE_NONE, b, 8, kUnwritable, &length, cc, rc); },
                failed(VKRC_BUFFER_ERROR)},
        ArgCase{"BagToBufferDataLengthUnwritable", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The bag's two items need 80 bytes, as the BagBuffers test works out, and this
                  // buffer has 16. The expected reason is nevertheless the one for the data
                  // length, so an address that cannot take the needed length is reported ahead of
                  // the buffer being too small.
                  vkBagToBuffer(BAG_HANDLE_NONE, b, sizeof buffer, buffer, unwritableWord(), cc, rc);
                },
                failed(VKRC_DATA_LENGTH_ERROR)},
        // Executing: the request's type is looked at before any queue is
        // opened (no connection is needed to see it).
        ArgCase{"ExecuteAUserBag", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  vkExecute(VKHC_UNUSABLE_HCONN, 2, BAG_HANDLE_NONE, b, BAG_HANDLE_NONE, 0, 0, cc,
                            rc);
                },
                failed(VKRC_COMMAND_TYPE_ERROR)},
        ArgCase{"ExecuteOptionsBagZero", BAG_ADMIN,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The bag is an administration bag, so it gets past the type check that stops
                  // the row before. An options handle of 0 gives VKRC_HBAG_ERROR here, whereas
                  // vkBufferToBag and vkBagToBuffer answer the same 0 with VKRC_OPTIONS_ERROR.
                  vkExecute(VKHC_UNUSABLE_HCONN, 2, 0, b, BAG_HANDLE_NONE, 0, 0, cc, rc);
                },
                failed(VKRC_HBAG_ERROR)},
        ArgCase{"ExecuteOptionsWithAnotherItem", BAG_ADMIN,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  // The bag is passed as its own options bag. The handle is therefore valid, and
                  // what is refused is the content: items 7 and 3001 are not execute options.
                  vkExecute(VKHC_UNUSABLE_HCONN, 2, b, b, BAG_HANDLE_NONE, 0, 0, cc, rc);
                },
                failed(VKRC_OPTIONS_ERROR)},
        // Getting into a bag: truncated messages are never accepted, and a
        // conversion is only into the native encoding.
        ArgCase{"GetBagAcceptTruncated", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  VKMD md{};
                  // The native encoding keeps the descriptor acceptable, which leaves the
                  // truncation option as the only objection. The connection handle is unusable and
                  // the queue handle is 0, so this reason also shows that the options are judged
                  // before either of them is.
                  md.Encoding = VKENC_NATIVE;
                  VKGMO gmo = VKGMO_DEFAULT;
                  gmo.Options = VKGMO_ACCEPT_TRUNCATED_MSG;
                  vkGetBag(VKHC_UNUSABLE_HCONN, 0, &md, &gmo, b, cc, rc);
                },
                failed(VKRC_OPTIONS_ERROR)},
        ArgCase{"GetBagConvertToAnotherEncoding", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  VKMD md{};
                  md.Encoding = 0x111;
                  VKGMO gmo = VKGMO_DEFAULT;
                  // The encoding matters because of this option: it asks for a conversion, and the
                  // descriptor names an encoding other than the native one.
                  gmo.Options = VKGMO_CONVERT;
                  vkGetBag(VKHC_UNUSABLE_HCONN, 0, &md, &gmo, b, cc, rc);
                },
                failed(VKRC_ENCODING_NOT_SUPPORTED)},
        ArgCase{"GetBagUnreadableOptions", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  VKMD md{};
                  vkGetBag(VKHC_UNUSABLE_HCONN, 0, &md, static_cast<VKGMO*>(kUnwritable), b, cc,
                           rc);
                },
                failed(VKRC_GMO_ERROR)},
        ArgCase{"PutBagUnreadableDescriptor", 0,
                [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
                  VKPMO pmo{};
                  // As in the rows for getting, the connection handle is unusable, and still the
                  // descriptor is what must be reported.
                  vkPutBag(VKHC_UNUSABLE_HCONN, 0, static_cast<VKMD*>(kUnwritable), &pmo, b, cc,
                           rc);
                },
                failed(VKRC_MD_ERROR)}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every call that takes a bag refuses a handle that names none.
using HandleCall = std::function<void(VKHBAG, VKLONG*, VKLONG*)>;
// The table is built on first use and shared by reference afterwards. Apart from the bag handle,
// the arguments are ones the call accepts, or a connection that must not be looked at first, so
// VKRC_HBAG_ERROR can only be about the bag. The table is kept by hand: a new call that takes a
// bag is not covered until it gets a row here.
const std::vector<std::pair<const char*, HandleCall>>& everyHandleCall() {
  static const std::vector<std::pair<const char*, HandleCall>> calls = {
      {"vkAddInteger", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInteger(b, 1, 1, cc, rc); }},
      {"vkAddString",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddString(b, 3001, 1, "A", cc, rc); }},
      {"vkAddInquiry", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkAddInquiry(b, 1, cc, rc); }},
      {"vkSetInteger", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetInteger(b, 1, 0, 1, cc, rc); }},
      {"vkSetString",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkSetString(b, 3001, 0, 1, "A", cc, rc); }},
      {"vkInquireInteger",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkInquireInteger(b, 1, 0, &value, cc, rc); }},
      {"vkInquireString",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
         vkInquireString(b, 3001, 0, 4, buffer, &length, nullptr, cc, rc);
       }},
      {"vkInquireBag",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkInquireBag(b, 4001, 0, &value, cc, rc); }},
      {"vkInquireItemInfo",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkInquireItemInfo(b, 1, 0, &value, &type, cc, rc); }},
      {"vkCountItems",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkCountItems(b, 1, &value, cc, rc); }},
      {"vkDeleteItem", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkDeleteItem(b, 1, 0, cc, rc); }},
      {"vkClearBag", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkClearBag(b, cc, rc); }},
      {"vkTruncateBag", [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkTruncateBag(b, 0, cc, rc); }},
      {"vkDeleteBag",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
         // vkDeleteBag takes the handle's address because it overwrites the handle when it
         // succeeds, so it is given a local copy.
         VKHBAG copy = b;
         vkDeleteBag(&copy, cc, rc);
       }},
      {"vkExecute",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
         vkExecute(VKHC_UNUSABLE_HCONN, 2, BAG_HANDLE_NONE, b, BAG_HANDLE_NONE, 0, 0, cc, rc);
       }},
      {"vkPutBag",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
         VKMD md{};
         VKPMO pmo{};
         vkPutBag(VKHC_UNUSABLE_HCONN, 0, &md, &pmo, b, cc, rc);
       }},
      {"vkBufferToBag",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) { vkBufferToBag(BAG_HANDLE_NONE, 0, nullptr, b, cc, rc); }},
      {"vkBagToBuffer",
       [](VKHBAG b, VKLONG* cc, VKLONG* rc) {
         vkBagToBuffer(BAG_HANDLE_NONE, b, sizeof buffer, buffer, &length, cc, rc);
       }},
  };
  return calls;
}

TEST(BagHandleCheck, EveryCallRefusesAHandleThatNamesNoBag) {
  // The value has to be saved before the deletion, which replaces the handle in the object with
  // BAG_HANDLE_UNUSABLE. The test makes no further bag after that, so nothing here can give the
  // old value a new owner.
  VKHBAG deleted = 0;
  {
    Bag bag;
    ASSERT_TRUE(bag.ok());
    deleted = bag.handle();
    Result r;
    vkDeleteBag(bag.address(), &r.CompCode, &r.Reason);
    ASSERT_EQ(r, kOk);
    EXPECT_EQ(bag.handle(), BAG_HANDLE_UNUSABLE);
  }
  for (const auto& [name, call] : everyHandleCall()) {
    // With 18 calls in the table this makes 72 checks. BAG_HANDLE_NONE is a proper value for the
    // options bag of vkExecute, vkBufferToBag and vkBagToBuffer, but must be refused as the bag
    // they work on. EXPECT rather than ASSERT lets one run list each call and handle that fails.
    for (VKHBAG h : {VKHBAG{BAG_HANDLE_NONE}, VKHBAG{0}, VKHBAG{BAG_HANDLE_UNUSABLE}, deleted}) {
      Result r;
      call(h, &r.CompCode, &r.Reason);
      EXPECT_EQ(r, failed(VKRC_HBAG_ERROR)) << name << " with " << h;
    }
  }
}

TEST(BagCreate, RefusedOptionsLeaveTheHandleAlone) {
  for (VKLONG options : {BAG_SYSTEM, BAG_ADMIN | BAG_COMMAND, 64, -1}) {
    // An arbitrary marker: if a refused call wrote anything to the handle, even a value meaning no
    // bag, the comparison below would show it.
    VKHBAG h = 12345;
    Result r;
    vkCreateBag(options, &h, &r.CompCode, &r.Reason);
    EXPECT_EQ(r, failed(VKRC_OPTIONS_ERROR)) << options;
    EXPECT_EQ(h, 12345) << options;
  }
  Result r;
  // The options are valid here, so the place for the handle is the only fault. A null pointer and
  // an address that cannot be written get the same reason.
  vkCreateBag(0, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_HBAG_ERROR));
  vkCreateBag(0, unwritableWord(), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_HBAG_ERROR));
  // Unlike the C++ delete operator, deleting through a null pointer is an error and not a silent
  // success.
  vkDeleteBag(nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_HBAG_ERROR));
}

// Inquiries are stored as ordinary integer items that share one selector, and only the index tells
// them apart: index 0 gives 2016, the first added, and index 1 gives 20. The two values come from
// different sides of the selector ranges, since a checked bag refuses 20 for a string and 2001 for
// an integer.
TEST(BagCalls, AnInquiryIsItemSelInquiryHoldingTheSelector) {
  Bag bag(BAG_ADMIN);
  Result r;
  vkAddInquiry(bag.handle(), 2016, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  vkAddInquiry(bag.handle(), 20, &r.CompCode, &r.Reason);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{SEL_INQUIRY, SEL_INQUIRY}));
  EXPECT_EQ(bag.integer(SEL_INQUIRY, 0), 2016);
  EXPECT_EQ(bag.integer(SEL_INQUIRY, 1), 20);
}

TEST(BagCalls, StringsInByLengthOrUpToTheTerminator) {
  Bag bag;
  Result r;
  vkAddString(bag.handle(), 3001, -1, "TERMINATED", &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(bag.string(3001), "TERMINATED");
  // Trailing blanks are kept; the length is the caller's.
  vkAddString(bag.handle(), 3002, 6, "AB    tail", &r.CompCode, &r.Reason);
  // Six bytes of the source are "AB" and four blanks. The text after them shows that the call
  // stops at the given length and does not run on to the terminator.
  EXPECT_EQ(bag.string(3002), "AB    ");
  // A terminated string that ends just before memory the process cannot
  // read is taken; one that runs into it is refused.
  EdgeOfPage edge;
  // Only these four bytes can be read; the fifth lies on the inaccessible page.
  char* tail = static_cast<char*>(edge.at(4));
  // Four bytes include the terminator, so the scan ends on the last readable byte.
  memcpy(tail, "XYZ", 4);
  vkAddString(bag.handle(), 3003, -1, tail, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.string(3003), "XYZ");
  // The terminator is now overwritten by W, so a scan for it has to step onto the inaccessible
  // page.
  memcpy(tail, "XYZW", 4);
  vkAddString(bag.handle(), 3004, -1, tail, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_ERROR));
  // A string of exactly its bytes, ending at that memory, is read whole.
  vkAddString(bag.handle(), 3005, 4, tail, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.string(3005), "XYZW");
  // Strings take the bag's character set; -1 refuses new ones.
  vkSetInteger(bag.handle(), SYS_CCSID, INDEX_NONE, -1, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  vkAddString(bag.handle(), 3006, 1, "A", &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_CODED_CHAR_SET_ID_ERROR));
  vkSetString(bag.handle(), 3001, 0, 1, "A", &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_CODED_CHAR_SET_ID_ERROR));
  // The refused set must leave the old value whole, and items added before the change stay
  // readable.
  EXPECT_EQ(bag.string(3001), "TERMINATED");
}

TEST(BagCalls, InquiringTheLengthAloneReturnsIt) {
  Bag bag;
  ASSERT_EQ(bag.addString(3001, "ABCDE"), kOk);
  // Neither start value is a result the test expects, so 5 and 0 below prove that the call wrote
  // both outputs although it ended in a warning.
  VKLONG n = -1, ccsid = -5;
  Result r;
  vkInquireString(bag.handle(), 3001, 0, 0, nullptr, &n, &ccsid, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, warned(VKRC_STRING_TRUNCATED));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ccsid, 0);
}

// vkPad and vkTrim: a table of fields.
struct PadCase {
  const char* Name;
  const char* String;
  VKLONG Length;
  std::string Field;
  Result Expected;
};

class Pad : public ::testing::TestWithParam<PadCase> {};

TEST_P(Pad, FillsTheFieldWithBlanks) {
  const PadCase& c = GetParam();
  // Longer than the longest field in the table, so there is a spare byte behind each of them for
  // the last check.
  char field[16];
  memset(field, '#', sizeof field);
  Result r;
  vkPad(c.String, c.Length, field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, c.Expected);
  EXPECT_EQ(std::string(field, c.Field.size()), c.Field);
  // The padded field gets no terminator. For the row Longer, bytes 0 to 4 are "ABC  " and byte 5
  // must still be '#'.
  EXPECT_EQ(field[c.Field.size()], '#') << "nothing written past the field";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pad,
    ::testing::Values(PadCase{"Longer", "ABC", 5, "ABC  ", kOk},
                      PadCase{"Shorter", "ABC", 2, "AB", warned(VKRC_STRING_TRUNCATED)},
                      PadCase{"Exact", "ABC", 3, "ABC", kOk},
                      PadCase{"NullIsEmpty", nullptr, 3, "   ", kOk},
                      PadCase{"ZeroField", "ABC", 0, "", warned(VKRC_STRING_TRUNCATED)},
                      PadCase{"NegativeField", "ABC", -1, "", failed(VKRC_BUFFER_LENGTH_ERROR)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PadTrim, RefuseWhatTheyCannotReadOrWrite) {
  Result r;
  char field[8];
  vkPad("ABC", 4, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_ERROR));
  // A null string counts as empty (row NullIsEmpty), but an address that cannot be read is an
  // error.
  vkPad(static_cast<const char*>(kUnwritable), 4, field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_STRING_ERROR));
  // The reasons follow the role and not the direction of the copy. VKRC_BUFFER_ERROR belongs to
  // the blank-padded field and VKRC_STRING_ERROR to the terminated string, so for vkTrim the input
  // gives the first and the output the second.
  vkTrim(4, nullptr, field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_ERROR));
  vkTrim(-1, "AB", field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_LENGTH_ERROR));
  // The string must take the field and its terminator.
  EdgeOfPage edge;
  // The result "AB" with its terminator would fit in three bytes, but the room is judged by the
  // field's length: 4 + 1 = 5 bytes are needed and only 4 are there. One byte more, below, is
  // enough.
  vkTrim(4, "AB  ", static_cast<char*>(edge.at(4)), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_STRING_ERROR));
  vkTrim(4, "AB  ", static_cast<char*>(edge.at(5)), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_STREQ(static_cast<char*>(edge.at(5)), "AB");
}

// The fields are std::string and not char pointers so that a row can hold a zero byte; such a row
// must give the length explicitly, or the literal would end at that byte.
struct TrimCase {
  const char* Name;
  std::string Field;
  std::string Trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesTrailingBlanksOnly) {
  const TrimCase& c = GetParam();
  char out[16];
  memset(out, '#', sizeof out);
  Result r;
  vkTrim(static_cast<VKLONG>(c.Field.size()), c.Field.data(), out, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  // Compares one byte more than the trimmed text, so the terminator must have been written over
  // the '#'. A C string comparison would not do: for ZeroByteStays it would stop after "AB", while
  // this looks at four bytes, A, B, the zero that belongs to the data and the terminator.
  EXPECT_EQ(std::string(out, c.Trimmed.size() + 1), c.Trimmed + std::string(1, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"TwoBlanks", "AB  ", "AB"}, TrimCase{"AllBlanks", "    ", ""},
                      TrimCase{"Empty", "", ""}, TrimCase{"InnerBlanksStay", "A B ", "A B"},
                      TrimCase{"TabStays", "AB\t", "AB\t"},
                      TrimCase{"ZeroByteStays", std::string("AB\0", 3), std::string("AB\0", 3)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PadTrim, WorkInPlace) {
  char field[8] = "ABC";
  Result r;
  // Source and target are the same memory. The terminator at index 3 is replaced by a blank, so
  // the string's length has to be known before the padding is written.
  vkPad(field, 6, field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(std::string(field, 6), "ABC   ");
  // Trimming six bytes needs room for seven, which the eight-byte array has.
  vkTrim(6, field, field, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_STREQ(field, "ABC");
}

}  // namespace

// A bag written into a buffer that is too small gives the length it
// needs; written into one of that length, it reads back item for item.
TEST(BagBuffers, TooSmallGivesTheLengthNeededAndTheRightOneReadsBack) {
  Bag bag;
  ASSERT_TRUE(bag.ok());
  ASSERT_EQ(bag.addInteger(7, 70), kOk);
  ASSERT_EQ(bag.addString(3001, "ABCDE"), kOk);
  // Smaller than the 36-byte header alone, so not even an empty bag would fit. The length needed
  // must come back all the same, and the next call relies on it.
  char small[16];
  VKLONG needed = 0;
  Result r;
  vkBagToBuffer(BAG_HANDLE_NONE, bag.handle(), sizeof small, small, &needed, &r.CompCode,
                &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_LENGTH_ERROR));
  // Header 36, the integer 16, the string 20 + 5 raised to 28.
  EXPECT_EQ(needed, 80);
  // Exactly the reported size, with nothing to spare: if the length were given too small, the
  // second call would fail instead of hiding the difference.
  std::vector<char> message(static_cast<size_t>(needed));
  VKLONG written = 0;
  vkBagToBuffer(BAG_HANDLE_NONE, bag.handle(), needed, message.data(), &written, &r.CompCode,
                &r.Reason);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(written, 80);
  Bag back;
  vkBufferToBag(BAG_HANDLE_NONE, written, message.data(), back.handle(), &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  VKLONG v = 0;
  vkInquireInteger(back.handle(), 7, INDEX_NONE, &v, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(v, 70);
  // Eight bytes hold the five of the string, so the result is plain success and not the truncation
  // warning. The text is then built from the returned length and not from a terminator.
  char text[8] = {};
  VKLONG n = 0;
  vkInquireString(back.handle(), 3001, INDEX_NONE, sizeof text, text, &n, nullptr, &r.CompCode,
                  &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "ABCDE");
}

// The calls that move bags over queues and buffers, the operations of
// executing a command and the converter of command messages are the
// library's exported names.
TEST(BagCalls, TheCommandsCallsAndTheirOperationsAreExported) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test prefers
  // the copy in use and loads one only when there is none. RTLD_NOW resolves the library's symbols
  // at once, so an unresolved one shows up here as a load failure. Either call takes one
  // reference, which the single dlclose at the end gives back.
  void* lib = dlopen(VKM_TEST_APILIB, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen(VKM_TEST_APILIB, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* n :
       {"vkExecute", "vkPutBag", "vkGetBag", "vkBufferToBag", "vkBagToBuffer",
        "zaiOpenSysAdminCmdQueue", "zaiCloseSysAdminCmdQueue", "zaiOpenTempReplyQueue",
        "zaiCloseTempReplyQueue", "zaiInquireReplyQueueName", "zaiSendPCFMsg", "zaiReceivePCFMsg",
        "zaiProcessExecuteOptionsBag", "zaiSendReceivePCFMsg", "zaiProcessPCFReplyMsg",
        "zaiTraceBagContents", "vwb_admin", "vwb_admin_head", "vwb_admin_integer",
        "vwb_admin_string", "vwb_admin_integer_list", "vwb_admin_string_list",
        "vwb_admin_extract_ccsid", "vwb_space_pad"}) {
    // dlsym sees only the dynamic symbol table: a function that is linked in but has hidden
    // visibility gives null here. The loop goes on after a failure, so one run names each symbol
    // that is absent.
    EXPECT_NE(dlsym(lib, n), nullptr) << n;
  }
  dlclose(lib);
}
