// Recoverable lists: walks and their ends, the three places of an add,
// membership, and recovery after a process was killed at each step of an
// add and of a remove in both modes.  The list lives in a set of a shared
// subpool; the crash program (progs/lcscrash.cpp) changes it under the
// list's mutex and is killed at a named point, after which this process
// obtains the mutex from the dead owner, recovers and checks every
// invariant.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "coretest.h"
#include "list_support.h"

namespace {

using namespace listtest;

bool sameLink(const FNCLink& a, const FNCLink& b) {
  return a.Offset == b.Offset && a.Extent.Offset == b.Extent.Offset &&
         a.Extent.Shmid == b.Extent.Shmid;
}

class List : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    HSHMEMB first{};
    HMTX setMutex{};
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, kSetName, nullptr, 0, 64 * 1024, sizeof(Control), 0,
                                     &set_, &first, &setMutex),
              0u);
    void* p = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&first, &p), 0u);
    c_ = static_cast<Control*>(p);
    memset(c_, 0, sizeof *c_);
    ASSERT_EQ(xcsAllocateMemBlock(set_, 8, xcsSHM_MUTEX, &c_->MutexBlock, &c_->Mutex), 0u);
    ASSERT_EQ(xcsAllocateQuickCellBlock(set_, sizeof(Element), 16, &c_->Cells), 0u);
    ASSERT_EQ(xcsAllocateQuickCell(c_->Cells, &c_->Master), 0u);
    elementAt(c_->Master)->Id = 100;
    for (u32 i = 0; i < kElements; ++i) {
      ASSERT_EQ(xcsAllocateQuickCell(c_->Cells, &c_->Cell[i]), 0u);
      Element* e = elementAt(c_->Cell[i]);
      e->Id = i;
      e->Field.Type = lcsFIELD_OFF_LIST;
    }
    lcsFNCLinkAnchorInit(&c_->Anchor);
    lcsFNCLinkHeaderInit(&c_->Header, c_->Master, kFieldOffset);
  }
  void TearDown() override {
    if (!xcsIsNullHSHMEMS(set_)) {
      xcsDisconnectSharedMem(set_);
      xcsDestroySharedMemSet(set_, 0);
    }
    sptest::SharedSubpool::TearDown();
  }

  void add(u32 i, u32 where = lcsADD_LAST, u32 position = 0) {
    lcsFNCLinkAdd(&c_->Anchor, &c_->Header, &c_->Cell[i], where,
                  where == lcsADD_AFTER ? &c_->Cell[position] : &NULL_HQC);
    EXPECT_EQ(c_->Anchor.State, lcsANCHOR_TAKE_OUT);
    lcsFNCLinkComplete(&c_->Anchor);
  }
  void remove(u32 i, u32 mode = lcsANCHOR_TAKE_OUT) {
    lcsFNCLinkRemove(&c_->Anchor, &c_->Header, &c_->Cell[i], mode);
    EXPECT_EQ(c_->Anchor.State, mode);
    lcsFNCLinkComplete(&c_->Anchor);
  }

  // The ids along the list by walks in both directions (checked to agree).
  std::vector<u32> order() {
    std::vector<u32> fwd;
    std::vector<u32> back;
    FNCLink link = NULL_HQC;
    u32 atEnd = 0;
    lcsFNCLinkFind(&c_->Header, lcsFIND_FIRST, &atEnd, &link);
    while (atEnd == 0 && fwd.size() <= kElements) {
      fwd.push_back(elementAt(link)->Id);
      lcsFNCLinkFind(&c_->Header, lcsFIND_NEXT, &atEnd, &link);
    }
    lcsFNCLinkFind(&c_->Header, lcsFIND_LAST, &atEnd, &link);
    while (atEnd == 0 && back.size() <= kElements) {
      back.insert(back.begin(), elementAt(link)->Id);
      lcsFNCLinkFind(&c_->Header, lcsFIND_PREV, &atEnd, &link);
    }
    EXPECT_EQ(fwd, back);
    return fwd;
  }

  // Every invariant of an idle anchor: the circle through the header is
  // closed both ways, the header has type 1 and every member type 2.
  void expectConsistent() {
    EXPECT_EQ(c_->Anchor.State, lcsANCHOR_IDLE);
    FNCLink at = c_->Master;
    for (u32 steps = 0; steps <= kElements + 1; ++steps) {
      const FNCLinkField& f = elementAt(at)->Field;
      EXPECT_EQ(f.Type, steps == 0 ? lcsFIELD_HEADER : lcsFIELD_MEMBER);
      EXPECT_TRUE(sameLink(elementAt(f.Next)->Field.Prev, at));
      EXPECT_TRUE(sameLink(elementAt(f.Prev)->Field.Next, at));
      at = f.Next;
      if (sameLink(at, c_->Master)) return;
    }
    ADD_FAILURE() << "the list does not close";
  }

  u32 type(u32 i) { return elementAt(c_->Cell[i])->Field.Type; }

  HSHMEMS set_ = NULL_HSHMEMS;
  Control* c_ = nullptr;
};

TEST_F(List, WalksOfAnEmptyListEndAtOnceAndLeaveTheLink) {
  for (u32 dir : {lcsFIND_FIRST, lcsFIND_LAST}) {
    FNCLink link = c_->Cell[3];
    u32 atEnd = 7;
    lcsFNCLinkFind(&c_->Header, dir, &atEnd, &link);
    EXPECT_EQ(atEnd, 1u);
    EXPECT_TRUE(sameLink(link, c_->Cell[3]));
  }
  FNCLink master = NULL_HQC;
  lcsFNCLinkMaster(&c_->Header, &master);
  EXPECT_TRUE(sameLink(master, c_->Master));
  expectConsistent();
}

TEST_F(List, TheThreePlacesOfAnAdd) {
  add(0, lcsADD_FIRST);  // into the empty list: first and last
  const FNCLinkField& h = elementAt(c_->Master)->Field;
  EXPECT_TRUE(sameLink(h.Next, c_->Cell[0]));
  EXPECT_TRUE(sameLink(h.Prev, c_->Cell[0]));
  add(1, lcsADD_LAST);
  add(2, lcsADD_FIRST);
  add(3, lcsADD_AFTER, 0);
  add(4, lcsADD_AFTER, 1);  // after the last member: the new last
  EXPECT_EQ(order(), (std::vector<u32>{2, 0, 3, 1, 4}));
  expectConsistent();
}

TEST_F(List, StepsOffTheEndsAndMembership) {
  for (u32 i = 0; i < 3; ++i) add(i);
  FNCLink link = c_->Cell[2];
  u32 atEnd = 0;
  lcsFNCLinkFind(&c_->Header, lcsFIND_NEXT, &atEnd, &link);
  EXPECT_EQ(atEnd, 1u);
  EXPECT_TRUE(sameLink(link, c_->Cell[2]));
  link = c_->Cell[0];
  lcsFNCLinkFind(&c_->Header, lcsFIND_PREV, &atEnd, &link);
  EXPECT_EQ(atEnd, 1u);
  EXPECT_TRUE(sameLink(link, c_->Cell[0]));

  remove(1);
  u32 member = 7;
  lcsFNCLinkIsMember(&c_->Header, &c_->Cell[1], &member);
  EXPECT_EQ(member, 0u);
  lcsFNCLinkIsMember(&c_->Header, &c_->Master, &member);
  EXPECT_EQ(member, 0u);
  lcsFNCLinkIsMember(&c_->Header, &c_->Cell[2], &member);
  EXPECT_EQ(member, 1u);
  // A removed element keeps its old links.
  EXPECT_TRUE(sameLink(elementAt(c_->Cell[1])->Field.Next, c_->Cell[2]));
  EXPECT_TRUE(sameLink(elementAt(c_->Cell[1])->Field.Prev, c_->Cell[0]));
  EXPECT_EQ(order(), (std::vector<u32>{0, 2}));
  remove(0);
  remove(2);
  EXPECT_TRUE(order().empty());
  expectConsistent();
}

TEST_F(List, RecoverOnAClearedAnchorChangesNothing) {
  for (u32 i = 0; i < 4; ++i) add(i);
  const Control before = *c_;
  std::vector<Element> elements;
  for (u32 i = 0; i < 4; ++i) elements.push_back(*elementAt(c_->Cell[i]));
  lcsFNCLinkRecover(&c_->Anchor);
  EXPECT_EQ(memcmp(&before, c_, sizeof before), 0);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(memcmp(&elements[i], elementAt(c_->Cell[i]), sizeof(Element)), 0);
}

TEST_F(List, AThreadWithAnEmptyAddressCacheWalksTheSameList) {
  for (u32 i = 0; i < 5; ++i) add(i, lcsADD_FIRST);
  const std::vector<u32> here = order();
  std::vector<u32> there;
  // A thread started outside the common services has no thread block:
  // every conversion takes the full path.
  std::thread([&] {
    FNCLink link = NULL_HQC;
    u32 atEnd = 0;
    for (lcsFNCLinkFind(&c_->Header, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
         lcsFNCLinkFind(&c_->Header, lcsFIND_NEXT, &atEnd, &link)) {
      void* p = nullptr;
      xcsHQCtoPTRFn(&link, &p);
      there.push_back(static_cast<Element*>(p)->Id);
    }
  }).join();
  EXPECT_EQ(here, (std::vector<u32>{4, 3, 2, 1, 0}));
  EXPECT_EQ(there, here);
}

// Runs fn in a forked child with ten seconds: true when it came back (its
// answer goes over a pipe, as a signal handler of the library may reap the
// child before its status is read).
bool returnsInChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(10);
    fn();
    const char done = 1;
    _exit(write(fds[1], &done, 1) == 1 ? 0 : 2);
  }
  close(fds[1]);
  char done = 0;
  ssize_t n;
  do {
    n = read(fds[0], &done, 1);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return n == 1;
}

// Links are read from shared memory.  Each row forges the Next link of one
// member and removes that member in a child, which writes the forged
// neighbour's Prev: the write must land nowhere outside the extents (the
// old resolver added the offset to the extent or to null and the child
// died) while the member itself is still taken out.
TEST_F(List, ARemoveNextToAForgedLinkWritesNothingOutsideTheExtents) {
  for (u32 i = 0; i < 6; ++i) add(i);
  struct Case {
    const char* what;
    u32 member;
    bool ownThread;  // on a thread started outside the common services
    void (*forge)(FNCLink&);
  } cases[] = {
      {"element offset past the extent", 0, false, [](FNCLink& l) { l.Offset = 0xFFFF0000u; }},
      {"block that does not convert", 2, false,
       [](FNCLink& l) {
         l.Extent.Shmid = 0x7FFFFFF0;
         l.Offset = 0x1000;
       }},
      {"element offset past the extent, no address cache", 4, true,
       [](FNCLink& l) { l.Offset = 0xFFFF0000u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.forge(elementAt(c_->Cell[c.member])->Field.Next);
    auto run = [&] {
      lcsFNCLinkRemove(&c_->Anchor, &c_->Header, &c_->Cell[c.member], lcsANCHOR_TAKE_OUT);
      lcsFNCLinkComplete(&c_->Anchor);
    };
    EXPECT_TRUE(returnsInChild([&] { c.ownThread ? std::thread(run).join() : run(); }));
    EXPECT_EQ(type(c.member), lcsFIELD_OFF_LIST);
  }
}

// A link whose offset lies inside the extent but off the field's alignment
// is refused like one outside it: the remove writes its forged neighbour's
// Prev nowhere (the old resolver wrote it, misaligned, across the element
// the link almost named).
TEST_F(List, AMisalignedLinkWritesNothing) {
  for (u32 i = 0; i < 6; ++i) add(i);
  for (u32 skew : {1u, 2u, 3u}) {
    SCOPED_TRACE(skew);
    const u32 member = skew;
    const u32 target = 5;
    FNCLink forged = c_->Cell[target];
    forged.Offset += skew;
    elementAt(c_->Cell[member])->Field.Next = forged;
    Element before;
    memcpy(&before, elementAt(c_->Cell[target]), sizeof before);
    lcsFNCLinkRemove(&c_->Anchor, &c_->Header, &c_->Cell[member], lcsANCHOR_TAKE_OUT);
    lcsFNCLinkComplete(&c_->Anchor);
    EXPECT_EQ(memcmp(&before, elementAt(c_->Cell[target]), sizeof before), 0);
    EXPECT_EQ(type(member), lcsFIELD_OFF_LIST);
  }
}

// One change of the crash program, killed at a point: what the list and
// the changed element look like after recovery.
struct Crash {
  const char* point;
  bool isAdd;
  u32 mode;  // remove mode
  bool changeKept;
  u32 elementType;
};

TEST_F(List, KillAtEachStepThenRecoverGivesAConsistentList) {
  const Crash crashes[] = {
      // Before the anchor's state store the list is untouched; step 4 has
      // written only the new element's own field.
      {"lcsAdd1", true, 0, false, 0},
      {"lcsAdd2", true, 0, false, 0},
      {"lcsAdd3", true, 0, false, 0},
      {"lcsAdd4", true, 0, false, lcsFIELD_MEMBER},
      // From the state store on, recovery backs the add out.
      {"lcsAdd5", true, 0, false, 0},
      {"lcsAdd6", true, 0, false, 0},
      {"lcsAdd7", true, 0, false, 0},
      {"lcsCompleted", true, 0, true, lcsFIELD_MEMBER},
      {"lcsRemove1", false, 1, false, lcsFIELD_MEMBER},
      {"lcsRemove2", false, 1, false, lcsFIELD_MEMBER},
      {"lcsRemove3", false, 1, false, lcsFIELD_MEMBER},
      {"lcsRemove4", false, 1, false, lcsFIELD_MEMBER},
      {"lcsRemove5", false, 1, false, lcsFIELD_MEMBER},
      {"lcsRemove6", false, 1, false, lcsFIELD_MEMBER},
      {"lcsCompleted", false, 1, true, 0},
      {"lcsRemove1", false, 2, false, lcsFIELD_MEMBER},
      {"lcsRemove2", false, 2, false, lcsFIELD_MEMBER},
      {"lcsRemove3", false, 2, true, 0},
      {"lcsRemove4", false, 2, true, 0},
      {"lcsRemove5", false, 2, true, 0},
      {"lcsRemove6", false, 2, true, 0},
      {"lcsCompleted", false, 2, true, 0},
  };
  for (u32 i = 0; i < 5; ++i) add(i);
  const std::vector<u32> full{0, 1, 2, 3, 4};
  const std::vector<u32> added{0, 1, 7, 2, 3, 4};  // 7 after 1
  const std::vector<u32> removed{0, 1, 3, 4};     // 2 taken out
  for (const Crash& c : crashes) {
    SCOPED_TRACE(std::string(c.point) + (c.isAdd ? " add" : " remove mode ") +
                 (c.isAdd ? "" : std::to_string(c.mode)));
    const std::vector<std::string> args =
        c.isAdd ? std::vector<std::string>{name_, "add", "7", "0", "1"}
                : std::vector<std::string>{name_, "remove", "2", std::to_string(c.mode)};
    const int status = coretest::runProgram("lcscrash", args,
                                            {std::string("VKM_FAULTS=") + c.point + "=kill"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The next owner obtains the mutex from the dead one and repairs.
    // A try finds the dead holder at once.
    ASSERT_EQ(xcsRequestMutexSemFn(&c_->Mutex, 0), xecL_W_SEM_OWNER_DIED);
    lcsFNCLinkRecover(&c_->Anchor);
    expectConsistent();
    const std::vector<u32>& want = c.changeKept ? (c.isAdd ? added : removed) : full;
    EXPECT_EQ(order(), want);
    EXPECT_EQ(type(c.isAdd ? 7 : 2), c.elementType);
    // A second recovery changes nothing.
    const Control before = *c_;
    std::vector<Element> elements;
    for (u32 i = 0; i < kElements; ++i) elements.push_back(*elementAt(c_->Cell[i]));
    lcsFNCLinkRecover(&c_->Anchor);
    EXPECT_EQ(memcmp(&before, c_, sizeof before), 0);
    for (u32 i = 0; i < kElements; ++i) {
      EXPECT_EQ(memcmp(&elements[i], elementAt(c_->Cell[i]), sizeof(Element)), 0) << i;
    }
    // Back to the five members for the next case.
    if (c.changeKept && c.isAdd) remove(7);
    if (c.changeKept && !c.isAdd) add(2, lcsADD_AFTER, 1);
    elementAt(c_->Cell[7])->Field.Type = lcsFIELD_OFF_LIST;
    EXPECT_EQ(order(), full);
    ASSERT_EQ(xcsReleaseMutexSemFn(&c_->Mutex), 0u);
  }
  // An undisturbed run of the program completes its change.
  EXPECT_TRUE(vkmtest::exitedWith(coretest::runProgram("lcscrash", {name_, "add", "7", "1", "0"}), 0));
  EXPECT_EQ(order(), (std::vector<u32>{0, 1, 2, 3, 4, 7}));
}

}  // namespace
