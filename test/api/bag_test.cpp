// The bag core through the bag calls (and the core operations where the
// calls do not reach): the system items of a new bag, selectors and their
// clashes, setting in place and at the end, finding by wildcard, truncating,
// clearing, growth, empty strings, nested bags and their owner, and the
// handles: a bag call starts the common services of a plain process, and a
// handle names a bag of its own process only.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bag_support.h"

namespace {

using bagtest::Bag;
using bagtest::failed;
using bagtest::kOk;
using bagtest::kSystemOrder;
using bagtest::Result;
using bagtest::warned;

// What a new bag's system items say, by its options.
struct NewBagCase {
  const char* Name;
  VKLONG Options;
  VKLONG BagOptions;  // SYS_BAG_OPTIONS
  VKLONG Type;        // SYS_TYPE
};

class NewBag : public ::testing::TestWithParam<NewBagCase> {};

TEST_P(NewBag, HoldsTheEightSystemItemsInOrder) {
  const NewBagCase& c = GetParam();
  Bag bag(c.Options);
  ASSERT_TRUE(bag.ok());
  EXPECT_EQ(bag.selectors(), kSystemOrder);
  EXPECT_EQ(bag.count(SEL_ANY), 8);
  EXPECT_EQ(bag.count(SEL_ANY_USER), 0);
  EXPECT_EQ(bag.count(SEL_ANY_SYSTEM), 8);
  EXPECT_EQ(bag.integer(SYS_BAG_OPTIONS), c.BagOptions);
  EXPECT_EQ(bag.integer(SYS_TYPE), c.Type);
  EXPECT_EQ(bag.integer(SYS_CCSID), 0);
  EXPECT_EQ(bag.integer(SYS_COMMAND), 0);
  EXPECT_EQ(bag.integer(SYS_MSG_SEQ_NUMBER), 1);
  EXPECT_EQ(bag.integer(SYS_CONTROL), 1);
  EXPECT_EQ(bag.integer(SYS_COMP_CODE), 0);
  EXPECT_EQ(bag.integer(SYS_REASON), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Options, NewBag,
    ::testing::Values(NewBagCase{"User", 0, 0, 8},
                      // An administration bag is all four, whatever else is asked.
                      NewBagCase{"Administration", BAG_ADMIN, 15, 1},
                      NewBagCase{"AdministrationListForm", BAG_ADMIN | BAG_LIST_FORM, 15, 1},
                      NewBagCase{"Command", BAG_COMMAND, 16, 1},
                      NewBagCase{"ListReorderCheck",
                                 BAG_LIST_FORM | BAG_REORDER | BAG_CHECK_SELECTORS, 14, 8}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(BagCore, AnotherTypeUnderASelectorClashesASecondOfTheSameTypeIsNotUnique) {
  Bag bag;
  ASSERT_EQ(bag.addInteger(3, 10), kOk);
  EXPECT_EQ(bag.addString(3, "X"), failed(VKRC_INCONSISTENT_ITEM_TYPE));
  EXPECT_EQ(bag.addInteger(3, 11), kOk);
  Result r;
  VKLONG v = 0;
  vkInquireInteger(bag.handle(), 3, INDEX_NONE, &v, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SELECTOR_NOT_UNIQUE));
  EXPECT_EQ(bag.integer(3, 0), 10);
  EXPECT_EQ(bag.integer(3, 1), 11);
  vkInquireInteger(bag.handle(), 3, 2, &v, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_INDEX_NOT_PRESENT));
  vkInquireInteger(bag.handle(), 4, 0, &v, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SELECTOR_NOT_PRESENT));
  // The item found has another type than the call asks for.
  char buffer[4];
  VKLONG length = 0;
  vkInquireString(bag.handle(), 3, 0, sizeof buffer, buffer, &length, nullptr, &r.CompCode,
                  &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SELECTOR_WRONG_TYPE));
}

TEST(BagCore, SettingAStringKeepsItsPlaceAndIndexAllMovesItToTheEnd) {
  Bag bag;
  ASSERT_EQ(bag.addString(3001, "AB"), kOk);
  ASSERT_EQ(bag.addInteger(7, 1), kOk);
  Result r;
  vkSetString(bag.handle(), 3001, 0, 5, "LONGR", &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{3001, 7}));
  EXPECT_EQ(bag.string(3001), "LONGR");
  vkSetString(bag.handle(), 3001, 0, 5, "SAME5", &r.CompCode, &r.Reason);
  EXPECT_EQ(bag.string(3001), "SAME5");
  vkSetString(bag.handle(), 3001, INDEX_ALL, 1, "Z", &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{7, 3001}));
  EXPECT_EQ(bag.string(3001), "Z");
  // An integer set in place keeps its place as well.
  vkSetInteger(bag.handle(), 7, 0, 99, &r.CompCode, &r.Reason);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{7, 3001}));
  EXPECT_EQ(bag.integer(7), 99);
  // The strings set take the bag's character set of the moment.
  vkSetInteger(bag.handle(), SYS_CCSID, INDEX_NONE, 850, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  vkSetString(bag.handle(), 3001, 0, 2, "QQ", &r.CompCode, &r.Reason);
  char buffer[8];
  VKLONG length = 0, ccsid = 0;
  vkInquireString(bag.handle(), 3001, 0, 2, buffer, &length, &ccsid, &r.CompCode, &r.Reason);
  EXPECT_EQ(ccsid, 850);
}

TEST(BagCore, InquiringAStringPadsWithBlanksOrTruncatesWithAWarning) {
  Bag bag;
  ASSERT_EQ(bag.addString(3002, "ABCDE"), kOk);
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  VKLONG length = 0;
  Result r;
  vkInquireString(bag.handle(), 3002, 0, 8, buffer, &length, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(std::string(buffer, 8), "ABCDE   ");
  EXPECT_EQ(length, 5);
  memset(buffer, 'x', sizeof buffer);
  vkInquireString(bag.handle(), 3002, 0, 3, buffer, &length, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, warned(VKRC_STRING_TRUNCATED));
  EXPECT_EQ(std::string(buffer, 4), "ABCx");
  EXPECT_EQ(length, 5);
}

TEST(BagCore, FindingUserItemsByWildcard) {
  Bag empty;
  Bag bag;
  ASSERT_EQ(bag.addInteger(5, 50), kOk);
  ASSERT_EQ(bag.addInteger(6, 60), kOk);
  VKLONG cc = 0, rc = 0;
  u32 position = 99;
  const zaiPROPERTY* first = zaiFindSelector(bag.record(), 0, SEL_ANY_USER, 0, &position, &cc, &rc);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Selector, 5);
  EXPECT_EQ(position, 8u) << "the first item after the system items";
  EXPECT_EQ(zaiFindSelector(bag.record(), 0, SEL_ANY_USER, 2, &position, &cc, &rc), nullptr);
  EXPECT_EQ(rc, VKRC_INDEX_NOT_PRESENT);
  EXPECT_EQ(zaiFindSelector(empty.record(), 0, SEL_ANY_USER, 0, &position, &cc, &rc), nullptr);
  EXPECT_EQ(rc, VKRC_SELECTOR_NOT_PRESENT);
  // From a start position the counting starts there.
  const zaiPROPERTY* later = zaiFindSelector(bag.record(), 9, SEL_ANY_USER, 0, &position, &cc, &rc);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->Selector, 6);
  // A wildcard cannot mean the only occurrence.
  EXPECT_EQ(zaiFindSelector(bag.record(), 0, SEL_ANY, INDEX_NONE, &position, &cc, &rc), nullptr);
  EXPECT_EQ(rc, VKRC_INDEX_ERROR);
  // System items by wildcard, in their order.
  const zaiPROPERTY* third =
      zaiFindSelector(bag.record(), 0, SEL_ANY_SYSTEM, 2, &position, &cc, &rc);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->Selector, SYS_CCSID);
}

TEST(BagCore, TruncatingKeepsTheFirstUserItemsAndEverySystemItem) {
  Bag bag;
  for (VKLONG s : {11, 12, 13}) ASSERT_EQ(bag.addInteger(s, s * 10), kOk);
  Result r;
  vkTruncateBag(bag.handle(), 4, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_ITEM_COUNT_ERROR));
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{11, 12, 13}));
  vkTruncateBag(bag.handle(), 1, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{11}));
  EXPECT_EQ(bag.count(SEL_ANY_SYSTEM), 8);
  vkTruncateBag(bag.handle(), 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(bag.selectors(), kSystemOrder);
}

TEST(BagCore, ClearingRemovesUserItemsAndResetsTheSystemItems) {
  Bag bag;
  Result r;
  vkSetInteger(bag.handle(), SYS_CCSID, INDEX_NONE, 850, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  vkSetInteger(bag.handle(), SYS_COMMAND, INDEX_NONE, 13, &r.CompCode, &r.Reason);
  ASSERT_EQ(bag.addString(3003, "Q"), kOk);
  vkClearBag(bag.handle(), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.selectors(), kSystemOrder);
  EXPECT_EQ(bag.integer(SYS_CCSID), 0);
  EXPECT_EQ(bag.integer(SYS_COMMAND), 0);
}

TEST(BagCore, GrowthKeepsEveryValueAndTheOrder) {
  Bag bag;
  // Past the first vector (40 items, 8 of them the system's) and its
  // double, strings and integers mixed.
  constexpr VKLONG kItems = 100;
  for (VKLONG i = 0; i < kItems; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(bag.addInteger(100 + i, i * 7), kOk);
    } else {
      ASSERT_EQ(bag.addString(3000 + i, "s" + std::to_string(i)), kOk);
    }
  }
  ASSERT_EQ(bag.count(SEL_ANY), kItems + 8);
  std::vector<VKLONG> expected = kSystemOrder;
  for (VKLONG i = 0; i < kItems; ++i) expected.push_back(i % 2 == 0 ? 100 + i : 3000 + i);
  EXPECT_EQ(bag.selectors(), expected);
  for (VKLONG i = 0; i < kItems; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(bag.integer(100 + i), i * 7) << i;
    } else {
      EXPECT_EQ(bag.string(3000 + i), "s" + std::to_string(i)) << i;
    }
  }
}

TEST(BagCore, AnEmptyStringHasNoCopyAndReadsBackEmpty) {
  Bag bag;
  ASSERT_EQ(bag.addString(3004, ""), kOk);
  u32 position = 0;
  VKLONG cc = 0, rc = 0;
  const zaiPROPERTY* item = zaiFindSelector(bag.record(), 0, 3004, INDEX_NONE, &position, &cc, &rc);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Value.String.Bytes, nullptr);
  EXPECT_EQ(item->Value.String.Length, 0);
  char buffer[2] = {'x', 'x'};
  VKLONG length = -1;
  Result r;
  vkInquireString(bag.handle(), 3004, 0, 2, buffer, &length, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(buffer, 2), "  ");
  // Set to a longer value and back to empty.
  vkSetString(bag.handle(), 3004, 0, 3, "abc", &r.CompCode, &r.Reason);
  EXPECT_EQ(bag.string(3004), "abc");
  vkSetString(bag.handle(), 3004, 0, 0, nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.string(3004), "");
}

TEST(BagCore, DeletingItemsOneOrAll) {
  Bag bag;
  for (VKLONG v : {1, 2, 3}) ASSERT_EQ(bag.addInteger(9, v), kOk);
  ASSERT_EQ(bag.addInteger(8, 80), kOk);
  Result r;
  vkDeleteItem(bag.handle(), 9, 1, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.integer(9, 1), 3);
  vkDeleteItem(bag.handle(), 9, INDEX_ALL, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{8}));
  vkDeleteItem(bag.handle(), 9, INDEX_ALL, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk) << "nothing left to delete is no error for all of them";
  vkDeleteItem(bag.handle(), 9, 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SELECTOR_NOT_PRESENT));
  // A system item goes only with the bag.
  vkDeleteItem(bag.handle(), SEL_ANY, 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_ITEM_NOT_DELETABLE));
  EXPECT_EQ(bag.count(SEL_ANY_SYSTEM), 8);
}

// A bag that holds another owns it: deleting the outer bag, or the item,
// frees the inner one, whose handle then names nothing.
TEST(BagCore, ANestedBagBelongsToTheBagThatHoldsIt) {
  Bag outer;
  zaiBAG* inner = nullptr;
  VKLONG cc = 0, rc = 0;
  zaiCreateBag(0, &inner, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  const VKHBAG innerHandle = inner->Handle;
  zaiAddBag(outer.record(), 4001, inner, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  VKHBAG found = 0;
  Result r;
  vkInquireBag(outer.handle(), 4001, INDEX_NONE, &found, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(found, innerHandle);
  // The application may read the inner bag, not delete it from under its
  // owner, and it cannot be put into a second bag or into itself.
  VKHBAG copy = innerHandle;
  vkDeleteBag(&copy, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_BAG_NOT_DELETABLE));
  Bag second;
  zaiAddBag(second.record(), 4002, inner, &cc, &rc);
  EXPECT_EQ(rc, VKRC_HBAG_ERROR);
  zaiAddBag(outer.record(), 4003, outer.record(), &cc, &rc);
  EXPECT_EQ(rc, VKRC_HBAG_ERROR);
  vkDeleteItem(outer.handle(), 4001, 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  zaiBAG* gone = nullptr;
  EXPECT_EQ(zaiBagFromHandle(innerHandle, &gone), VKRC_HBAG_ERROR);
  // And with the outer bag.
  zaiCreateBag(0, &inner, &cc, &rc);
  const VKHBAG again = inner->Handle;
  zaiAddBag(outer.record(), 4001, inner, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  VKHBAG outerHandle = outer.handle();
  vkDeleteBag(outer.address(), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(zaiBagFromHandle(again, &gone), VKRC_HBAG_ERROR);
  EXPECT_EQ(zaiBagFromHandle(outerHandle, &gone), VKRC_HBAG_ERROR);
}

// A reply bag (the library's own, BAG_SYSTEM) cannot be changed, deleted or
// taken out of its response bag through the calls.
TEST(BagCore, ASystemBagIsTheLibrarysAlone) {
  zaiBAG* reply = nullptr;
  VKLONG cc = 0, rc = 0;
  zaiCreateBag(BAG_SYSTEM | BAG_CHECK_SELECTORS, &reply, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  VKHBAG handle = reply->Handle;
  Bag response;
  Result r;
  vkAddInteger(handle, 5, 1, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_BAG_NOT_ALTERABLE));
  vkClearBag(handle, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_BAG_NOT_ALTERABLE));
  VKHBAG copy = handle;
  vkDeleteBag(&copy, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_BAG_NOT_DELETABLE));
  EXPECT_EQ(copy, handle);
  zaiAddBag(response.record(), SEL_REPLY_BAG, reply, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  vkDeleteItem(response.handle(), SEL_REPLY_BAG, 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SYSTEM_ITEM_NOT_DELETABLE));
  // Reading it is allowed.
  VKLONG v = 0;
  vkInquireInteger(handle, SYS_BAG_OPTIONS, INDEX_NONE, &v, &r.CompCode, &r.Reason);
  EXPECT_EQ(v, BAG_SYSTEM | BAG_CHECK_SELECTORS);
  // Truncating the response bag frees it.
  vkTruncateBag(response.handle(), 0, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, kOk);
  zaiBAG* gone = nullptr;
  EXPECT_EQ(zaiBagFromHandle(handle, &gone), VKRC_HBAG_ERROR);
}

TEST(BagHandles, AreTokensThatNameOnlyLiveBagsOfThisProcess) {
  Bag bag;
  ASSERT_TRUE(bag.ok());
  const VKHBAG h = bag.handle();
  EXPECT_GT(h, 0);
  // Made up: another generation of the same slot, a neighbouring slot,
  // the largest token.
  for (VKHBAG madeUp : {h + (1 << zaiHANDLE_INDEX_BITS), h ^ 1, VKHBAG{0x7FFFFFFF}, VKHBAG{1}}) {
    Result r;
    vkAddInteger(madeUp, 5, 1, &r.CompCode, &r.Reason);
    EXPECT_EQ(r, failed(VKRC_HBAG_ERROR)) << madeUp;
  }
  // Two bags never share a handle, and a deleted bag's handle stays dead
  // when its slot is used again.
  VKHBAG old = h;
  Result r;
  vkDeleteBag(bag.address(), &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(bag.handle(), BAG_HANDLE_UNUSABLE);
  std::vector<std::unique_ptr<Bag>> more;
  for (int i = 0; i < 200; ++i) {
    more.push_back(std::make_unique<Bag>());
    ASSERT_NE(more.back()->handle(), old);
  }
  vkAddInteger(old, 5, 1, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_HBAG_ERROR));
}

TEST(BagHandles, AnotherProcesssHandleNamesNothing) {
  Bag mine;
  ASSERT_TRUE(mine.ok());
  vkmtest::Channel channel;
  // A child makes bags of its own and passes their handles up; it also
  // finds that the bag it inherited is not its own.
  const int status = vkmtest::runInChild([&] {
    Result r;
    vkAddInteger(mine.handle(), 5, 1, &r.CompCode, &r.Reason);
    CHILD_CHECK(r == failed(VKRC_HBAG_ERROR));
    for (int i = 0; i < 4; ++i) {
      VKHBAG h = 0;
      vkCreateBag(0, &h, &r.CompCode, &r.Reason);
      CHILD_CHECK(r == kOk);
      channel.put(h);
    }
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  for (int i = 0; i < 4; ++i) {
    VKHBAG theirs = 0;
    ASSERT_TRUE(channel.get(&theirs));
    Result r;
    vkAddInteger(theirs, 5, 1, &r.CompCode, &r.Reason);
    EXPECT_EQ(r, failed(VKRC_HBAG_ERROR)) << theirs;
  }
  EXPECT_EQ(mine.addInteger(5, 1), kOk) << "the parent's own bag is still its own";
}

#if VKM_THREADED
// Threads that make, use and delete bags at once, while the table grows
// under them: every handle names its own bag, and none is named twice.
TEST(BagHandles, ThreadsMakeAndDeleteBagsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kBags = 150;  // the table's first 64 slots grow twice
  std::vector<VKHBAG> seen[kThreads];
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &faults] {
      std::vector<VKHBAG> mine;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kBags; ++i) {
          VKHBAG h = BAG_HANDLE_NONE;
          VKLONG cc = 0, rc = 0;
          vkCreateBag(0, &h, &cc, &rc);
          vkAddInteger(h, 5, t * 100000 + i, &cc, &rc);
          if (rc != VKRC_NONE) ++faults;
          mine.push_back(h);
          seen[t].push_back(h);
        }
        for (int i = 0; i < kBags; ++i) {
          VKLONG cc = 0, rc = 0, value = 0;
          vkInquireInteger(mine[static_cast<size_t>(i)], 5, INDEX_NONE, &value, &cc, &rc);
          if (rc != VKRC_NONE || value != t * 100000 + i) ++faults;
          vkDeleteBag(&mine[static_cast<size_t>(i)], &cc, &rc);
          if (rc != VKRC_NONE) ++faults;
        }
        mine.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  std::vector<VKHBAG> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle named twice";
}
#endif

// A process that never started the common services gets them from its
// first bag call.
constexpr const char* kServicesChildEnv = "VKM_BAGTEST_SERVICES_CHILD";

TEST(BagServices, AFirstBagCallStartsThem) {
  const int status = vkmtest::runAfresh(kServicesChildEnv, "BagServicesInChild.*");
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "child status " << status;
}

TEST(BagServicesInChild, Started) {
  if (getenv(kServicesChildEnv) == nullptr) GTEST_SKIP() << "runs in the child of BagServices";
  ASSERT_EQ(xcsServicesStarted(), 0u);
  VKHBAG h = 0;
  VKLONG cc = -1, rc = -1;
  vkCreateBag(0, &h, &cc, &rc);
  ASSERT_EQ(rc, VKRC_NONE);
  EXPECT_EQ(xcsServicesStarted(), 1u);
  EXPECT_NE(xihThreadBlock(), nullptr);
  vkDeleteBag(&h, &cc, &rc);
  if (!::testing::Test::HasFailure()) exit(42);
}

}  // namespace
