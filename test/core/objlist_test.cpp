// Object name lists through the facade: builds by generic and exact name
// merged in byte order without duplicates, the names refused, the build by
// initiation queue with its triggerer-count correction, reading a list
// back, and the lock words left as they were.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "aol.h"
#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "zutrc.h"

namespace {

using cattest::makeEntry;
using cattest::objName;

constexpr xcsRC kBadParameter = arcE_BAD_PARAMETER, kNotFound = lrcE_UNKNOWN_OBJECT_NAME,
                kWrongListType = arcE_LIST_WRONG_TYPE, kQWrongType = lrcE_S_Q_WRONG_TYPE;

class ObjectLists : public cattest::Catalogue {
 protected:
  void TearDown() override {
    for (AOLH* l : lists_) EXPECT_EQ(apiDeleteObjectList(td(), l), 0u);
    cattest::Catalogue::TearDown();
  }
  LQH* define(const std::string& name, u32 type, const std::string& initQ = "") {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    LQH* e = nullptr;
    EXPECT_EQ(makeEntry(td(), name, type, &e), 0u) << name;
    if (!initQ.empty()) memcpy(e->Attributes + aocATTR_Q_INITQ_NAME, objName(initQ).data(), 48);
    return e;
  }
  AOLH* list(u32 type) {
    AOLH* l = nullptr;
    EXPECT_EQ(apiCreateObjectList(td(), type, &l), 0u);
    lists_.push_back(l);
    return l;
  }
  xcsRC build(AOLH* l, const std::string& name, i32* count) {
    return apiBuildObjectList(td(), l, objName(name).data(), count);
  }
  // The list's names, trailing blanks cut.
  std::vector<std::string> names(AOLH* l) {
    u32 type = 0;
    i32 count = -1;
    char* array = nullptr;
    EXPECT_EQ(apiEnquireObjectList(td(), l, nullptr, 0, &type, &count, &array), 0u);
    std::vector<std::string> out;
    for (i32 i = 0; i < count; ++i) {
      std::string n(array + i * 48, 48);
      out.push_back(n.substr(0, n.find_last_not_of(' ') + 1));
    }
    return out;
  }
  void expectNoLocksHeld() {
    EXPECT_EQ(qm_.atab()->LockFlags, 0u);
    EXPECT_EQ(qm_.atab()->QLockCount, 0);
  }

  std::vector<AOLH*> lists_;
};

using Names = std::vector<std::string>;

TEST_F(ObjectLists, GenericAndExactBuildsMergeInByteOrderWithoutDuplicates) {
  for (const char* n : {"ABC2", "XYZ", "ABC1", "ABC_", "ABCa"}) define(n, aocTYPE_LOCAL_QUEUE);
  define("ABC3", aocTYPE_PROCESS);  // another type: never listed
  define("ABCM", aocTYPE_MODEL_QUEUE);
  AOLH* l = list(aocTYPE_LOCAL_QUEUE);
  i32 count = -1;
  ASSERT_EQ(build(l, "ABC*", &count), 0u);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(names(l), (Names{"ABC1", "ABC2", "ABC_", "ABCa"}));
  ASSERT_EQ(build(l, "ABC*", &count), 0u);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(build(l, "ABC1", &count), 0u);
  EXPECT_EQ(count, 4);
  // A name that does not exist adds nothing and still reports the count.
  ASSERT_EQ(build(l, "ABC0", &count), 0u);
  EXPECT_EQ(count, 4);
  // New names go into their place, before and after the old ones.
  define("AB", aocTYPE_LOCAL_QUEUE);
  ASSERT_EQ(build(l, "AB", &count), 0u);
  ASSERT_EQ(build(l, "X*", &count), 0u);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(names(l), (Names{"AB", "ABC1", "ABC2", "ABC_", "ABCa", "XYZ"}));
  // '*' alone matches every object of the type; type 1 takes every queue.
  AOLH* all = list(aocTYPE_ANY_QUEUE);
  ASSERT_EQ(build(all, "*", &count), 0u);
  EXPECT_EQ(names(all), (Names{"AB", "ABC1", "ABC2", "ABCM", "ABC_", "ABCa", "XYZ"}));
  expectNoLocksHeld();
}

TEST_F(ObjectLists, RefusedNamesLeaveTheListAsItWas) {
  define("GOOD.ONE", aocTYPE_LOCAL_QUEUE);
  AOLH* l = list(aocTYPE_LOCAL_QUEUE);
  i32 count = -1;
  ASSERT_EQ(build(l, "GOOD.ONE", &count), 0u);
  struct Case {
    const char* Name;
    xcsRC Code;
  };
  const Case cases[] = {
      {"AB*C", kBadParameter},   // a character after the '*'
      {"A B", kBadParameter},    // a blank inside the name
      {"**", kBadParameter},     // two stars
      {"A-B", kBadParameter},    // not a name character
      {"", 0},                   // all blanks: an exact name that does not exist
  };
  for (const Case& c : cases) {
    count = -1;
    EXPECT_EQ(build(l, c.Name, &count), c.Code) << "'" << c.Name << "'";
    EXPECT_EQ(count, 1) << "'" << c.Name << "'";
    EXPECT_EQ(names(l), (Names{"GOOD.ONE"})) << "'" << c.Name << "'";
  }
  expectNoLocksHeld();
}

TEST_F(ObjectLists, TheInitiationQueueBuildListsTheQueuesThatNameItAndCorrectsItsCount) {
  LQH* initq = define("INITQ", aocTYPE_LOCAL_QUEUE);
  define("TRIG.B", aocTYPE_LOCAL_QUEUE, "INITQ");
  define("TRIG.A", aocTYPE_LOCAL_QUEUE, "INITQ");
  define("OTHER", aocTYPE_LOCAL_QUEUE, "OTHERQ");
  define("QUIET", aocTYPE_LOCAL_QUEUE);
  define("ALIAS", aocTYPE_ALIAS_QUEUE);
  AOLH* l = list(aocTYPE_LOCAL_QUEUE);
  i32 count = -1;
  ASSERT_EQ(build(l, "OTHER", &count), 0u);
  // A count that went stale high is corrected to what the scan finds.
  initq->Detail.TriggererCount = 5;
  ASSERT_EQ(apiBuildInitQObjectList(td(), l, objName("INITQ").data(), &count), 0u);
  EXPECT_EQ(count, 2);
  Names found = names(l);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Names{"TRIG.A", "TRIG.B"}));  // the old names replaced
  EXPECT_EQ(initq->Detail.TriggererCount, 2u);
  expectNoLocksHeld();

  struct Case {
    const char* Name;
    u32 ListType;
    xcsRC Code;
  };
  const Case refused[] = {
      {"INITQ", aocTYPE_PROCESS, kWrongListType},
      {"INITQ", aocTYPE_ANY_QUEUE, kWrongListType},
      {"ALIAS", aocTYPE_LOCAL_QUEUE, kQWrongType},
      {"NO.SUCH.Q", aocTYPE_LOCAL_QUEUE, kNotFound},
  };
  for (const Case& c : refused) {
    AOLH* r = list(c.ListType);
    ASSERT_EQ(build(r, "*", &count), 0u);
    const Names before = names(r);
    EXPECT_EQ(apiBuildInitQObjectList(td(), r, objName(c.Name).data(), &count), c.Code)
        << c.Name;
    EXPECT_EQ(names(r), before) << c.Name;
    expectNoLocksHeld();
  }

  // A queue nobody names empties the list, whatever it held.
  ASSERT_EQ(apiBuildInitQObjectList(td(), l, objName("QUIET").data(), &count), 0u);
  EXPECT_EQ(count, 0);
  u32 type = 0;
  char* array = reinterpret_cast<char*>(1);
  ASSERT_EQ(apiEnquireObjectList(td(), l, nullptr, 0, &type, &count, &array), 0u);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(type, aocTYPE_LOCAL_QUEUE);
}

TEST_F(ObjectLists, EnquiryCopiesAtMostTheMaximumAndAlwaysReturnsTheFields) {
  for (const char* n : {"E1", "E2", "E3"}) define(n, aocTYPE_NAMELIST);
  AOLH* l = list(aocTYPE_NAMELIST);
  i32 count = -1;
  ASSERT_EQ(build(l, "E*", &count), 0u);
  char buffer[4 * 48];
  memset(buffer, '#', sizeof buffer);
  u32 type = 0;
  char* array = nullptr;
  ASSERT_EQ(apiEnquireObjectList(td(), l, buffer, 2, &type, &count, &array), 0u);
  EXPECT_EQ(std::string(buffer, 96), objName("E1") + objName("E2"));
  EXPECT_EQ(buffer[96], '#');
  EXPECT_EQ(type, aocTYPE_NAMELIST);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(array + 96, 48), objName("E3"));
  memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(apiEnquireObjectList(td(), l, buffer, 0, &type, &count, &array), 0u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(count, 3);
  // A list that never held a name is freed with its header alone.
  AOLH* empty = nullptr;
  ASSERT_EQ(apiCreateObjectList(td(), aocTYPE_PROCESS, &empty), 0u);
  EXPECT_EQ(apiDeleteObjectList(td(), empty), 0u);
}

}  // namespace
