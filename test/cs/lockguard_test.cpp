// The guard family's forms for a lock taken on some paths only and for a
// kind whose release takes the result of the call that held it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xcslockguard.h"

namespace {

// A kind that writes down every take and give with their arguments, and
// whose give joins the code it is handed with its own (as a mutex whose
// release must know how the call ended does).
struct Journal {
  std::vector<std::string> calls;
  xcsRC takeAnswer = 0;
  xcsRC giveAnswer = 0;
};

struct RecordedLock {
  explicit RecordedLock(Journal* j) : j_(j) {}
  xcsRC take(int what = 0) {
    j_->calls.push_back("take " + std::to_string(what));
    return j_->takeAnswer;
  }
  xcsRC give(xcsRC rc = 0) {
    j_->calls.push_back("give " + std::to_string(rc));
    return rc != 0 ? rc : j_->giveAnswer;
  }

 private:
  Journal* j_;
};

using Calls = std::vector<std::string>;

TEST(LockGuard, ATakeLaterGuardTakesWhenAskedAndGivesBackOnlyWhatItTook) {
  Journal j;
  {
    xcsGuard<RecordedLock> g(xcsTAKE_LATER, &j);
    EXPECT_FALSE(g.held());
    EXPECT_TRUE(j.calls.empty());
  }
  EXPECT_TRUE(j.calls.empty()) << "a lock never taken is never given back";

  {
    xcsGuard<RecordedLock> g(xcsTAKE_LATER, &j);
    EXPECT_EQ(g.take(7), 0u);
    EXPECT_TRUE(g.held());
    EXPECT_EQ(g.take(8), 0u) << "held already: no second take";
  }
  EXPECT_EQ(j.calls, (Calls{"take 7", "give 0"}));

  j.calls.clear();
  j.takeAnswer = 0x20000001;
  {
    xcsGuard<RecordedLock> g(xcsTAKE_LATER, &j);
    EXPECT_EQ(g.take(3), 0x20000001u);
    EXPECT_FALSE(g.held());
    EXPECT_EQ(g.rc(), 0x20000001u);
  }
  EXPECT_EQ(j.calls, (Calls{"take 3"})) << "a failed take is not given back";
}

TEST(LockGuard, ReleaseHandsItsArgumentsToTheKindOnceAndTheCallerGetsTheCode) {
  struct Case {
    xcsRC callResult;
    xcsRC giveAnswer;
    xcsRC expected;
  };
  for (const Case c : {Case{0, 0, 0}, Case{0, 0x40000002, 0x40000002},
                       Case{0x20000005, 0, 0x20000005}}) {
    Journal j;
    j.giveAnswer = c.giveAnswer;
    {
      xcsGuard<RecordedLock> g(&j);
      ASSERT_TRUE(g.held());
      EXPECT_EQ(g.release(c.callResult), c.expected);
      EXPECT_FALSE(g.held());
      EXPECT_EQ(g.release(c.callResult), 0u) << "not held: nothing given, nothing to join";
    }
    EXPECT_EQ(j.calls, (Calls{"take 0", "give " + std::to_string(c.callResult)}))
        << "released once, and not again at the scope's end";
  }
}

}  // namespace
