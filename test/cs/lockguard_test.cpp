// The guard family's forms for a lock taken on some paths only, for a
// kind whose release takes the result of the call that held it, and for a
// hold lent to a callee that gives the lock back and takes it again.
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

// A callee of a C interface lent the caller's hold through a word: it gives
// the lock back while it waits and, as asked, takes it again (the take
// answering as the journal says).
enum class Callee { LeavesIt, GivesBack, GivesBackAndRetakes };
void lentCallee(u32* word, Journal* j, Callee what, xcsRC retakeAnswer) {
  xcsLentHold<RecordedLock> lent(word, j);
  if (what == Callee::LeavesIt) return;
  EXPECT_EQ(lent.release(), 0u);
  EXPECT_EQ(*word, 0u);
  EXPECT_EQ(lent.release(), 0u) << "given back already: nothing more";
  if (what == Callee::GivesBack) return;
  j->takeAnswer = retakeAnswer;
  EXPECT_EQ(lent.retake(), retakeAnswer);
  EXPECT_EQ(lent.held(), retakeAnswer == 0);
}

TEST(LockGuard, AHoldLentThroughAWordIsGivenBackOnceAndOnlyWhenTheCalleeHoldsItAgain) {
  struct Case {
    Callee what;
    xcsRC retakeAnswer;
    Calls expected;
  };
  const Case cases[] = {
      {Callee::LeavesIt, 0, {"take 0", "give 0"}},
      {Callee::GivesBack, 0, {"take 0", "give 0"}},
      {Callee::GivesBackAndRetakes, 0, {"take 0", "give 0", "take 0", "give 0"}},
      {Callee::GivesBackAndRetakes, 0x20000003, {"take 0", "give 0", "take 0"}},
  };
  for (const Case& c : cases) {
    Journal j;
    {
      xcsGuard<RecordedLock> g(&j);
      ASSERT_TRUE(g.held());
      u32 word = g.held() ? 1 : 0;
      lentCallee(&word, &j, c.what, c.retakeAnswer);
      g.taken(word != 0 ? 0 : xcsLENT_NOT_HELD);
      EXPECT_EQ(g.held(), word != 0);
    }
    EXPECT_EQ(j.calls, c.expected) << "callee case " << static_cast<int>(c.what) << ", retake answer "
                                   << c.retakeAnswer;
  }
}

TEST(LockGuard, AGuardToldOfATakeOutsideItGivesBackOnlyWhatThatTakeHeld) {
  Journal j;
  {
    // A hold handed over by the caller, given away by a callee, then taken
    // again by a call that finds and locks in one.
    xcsGuard<RecordedLock> g(xcsTAKE_LATER, &j);
    g.taken(0);
    EXPECT_TRUE(g.held());
    g.forget();
    EXPECT_FALSE(g.held());
    g.taken(0);
    EXPECT_TRUE(g.held());
  }
  EXPECT_EQ(j.calls, (Calls{"give 0"})) << "released once, though never taken through the guard";

  j.calls.clear();
  {
    xcsGuard<RecordedLock> g(&j);
    g.taken(0x20000004);  // the callee gave it back and could not take it again
    EXPECT_FALSE(g.held());
    EXPECT_EQ(g.rc(), 0x20000004u);
    EXPECT_EQ(g.release(), 0u);
    EXPECT_EQ(g.take(5), 0u) << "taken again through the guard after all";
  }
  EXPECT_EQ(j.calls, (Calls{"take 0", "take 5", "give 0"}));

  j.calls.clear();
  {
    // A callee that was lent nothing (no word) does nothing with it.
    xcsLentHold<RecordedLock> none(nullptr, &j);
    EXPECT_EQ(none.release(), 0u);
    EXPECT_EQ(none.retake(), 0u);
    EXPECT_FALSE(none.held());
  }
  EXPECT_TRUE(j.calls.empty());
}

}  // namespace
