// The facade's object operations on a catalogue: look-ups and locks in
// every combination with the lock words they leave, the repair of an
// unfinished open change, the lock-order report, damage, in-use checks,
// the refusals while a catalogue operation is pending, the dynamic-queue
// argument checks and the unit-of-work questions before transactions run.
#include <unistd.h>

#include <cstring>
#include <string>

#include "aqm.h"
#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "zutrc.h"

namespace {

using cattest::makeEntry;
using cattest::objName;

// Drives the facade's entry points on entries planted in a test catalogue and checks both the
// answer and the locks left behind. Each test plants its entries through the fixture, calls on the
// fixture's one thread context, and then compares the mutexes with the lock flags and entry count
// kept for that thread. The option word is shared by look-up, lock and unlock: bit 1 is the entry
// mutex, bit 2 the catalogue, 3 both, and a lock must be given back with the bits it was taken
// with. Some failures still leave the lock held and others release it, so whether an unlock
// follows a refused call is itself part of what is tested.
constexpr xcsRC kNotFound = arcE_OBJECT_NOT_FOUND, kWounded = arcW_OBJECT_WOUNDED,
                kStopAll = xecSTOP_ALL, kUnexpected = lrcE_UNEXPECTED_ERROR,
                kBadParameter = arcE_BAD_PARAMETER, kDamaged = arcE_OBJECT_DAMAGED,
                kSyncpointNotAvailable = lrcE_SYNCPOINT_NOT_AVAILABLE;

// Lock state is read from two sides, the mutexes themselves and the thread's own bookkeeping, so a
// call that updates one and forgets the other shows up.
class Facade : public cattest::Catalogue {
 protected:
  // The catalogue lock lasts only for this call, so a test starts with nothing held. The flags are
  // added to what makeEntry set and replace the default, so a caller passing only aocFLAG_DAMAGED
  // does not ask for aocFLAG_DEF_CURRENT as well.
  LQH* define(const std::string& name, u32 type, u32 flags = aocFLAG_DEF_CURRENT) {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    LQH* e = nullptr;
    EXPECT_EQ(makeEntry(td(), name, type, &e), 0u) << name;
    e->Detail.Flags |= flags;
    // Queues here are treated as accessed, so look-ups leave their files be.
    e->QueueBlock.Flags |= aqsFLAG_ACCESSED;
    return e;
  }
  // Any non-zero value from the query counts as held. The query's return code is not looked at;
  // because o starts at 0, a query that writes nothing reads as not held.
  bool owned(HMTX m) {
    u32 o = 0;
    xcsQueryMutexSem(m, &o);
    return o != 0;
  }
  bool entryHeld(const LQH* e) { return owned(e->EntryMutex); }
  bool catalogueHeld() { return owned(qm_.apab()->CatalogueMutex); }
  bool secondHeld() { return owned(qm_.apab()->SecondMutex); }
  u32 flags() { return qm_.atab()->LockFlags; }
  i32 count() { return qm_.atab()->QLockCount; }
  // Only e's own entry mutex is examined, but a lock left on some other entry would still show in
  // the thread's flags and count. The checks do not stop at the first failure, so one run reports
  // everything that was left behind.
  void expectNothingHeld(const LQH* e, const std::string& why) {
    EXPECT_EQ(flags(), 0u) << why;
    EXPECT_EQ(count(), 0) << why;
    EXPECT_FALSE(entryHeld(e)) << why;
    EXPECT_FALSE(catalogueHeld()) << why;
    EXPECT_FALSE(secondHeld()) << why;
  }
};

TEST_F(Facade, EnquiryInEveryLockModeLeavesExactlyTheLocksAsked) {
  LQH* ok = define("LOOK.OK", aocTYPE_LOCAL_QUEUE);
  LQH* hurt = define("LOOK.HURT", aocTYPE_LOCAL_QUEUE, aocFLAG_DAMAGED);
  struct Case {
    LQH* Entry;
    const char* Name;
    // none
    xcsRC Code;
  };
  // A null Entry marks the name that is not in the catalogue; the loop uses it to choose the
  // checks for a failed look-up.
  const Case objects[] = {{ok, "LOOK.OK", 0}, {hurt, "LOOK.HURT", kWounded},
                          {nullptr, "LOOK.NONE", kNotFound}};
  for (const Case& c : objects) {
    for (u32 mode = 0; mode < 4; ++mode) {
      const std::string why = std::string(c.Name) + " mode " + std::to_string(mode);
      QHandle h = NULL_HSHMEMB;
      u8 attrs[aocATTR_MAX] = {};
      // A damaged object answers with a warning, not a refusal: the handle, the attributes and the
      // locks asked for are all delivered, so the caller still has to unlock.
      EXPECT_EQ(apiEnquireObject(td(), objName(c.Name).data(), aocTYPE_ANY_QUEUE, attrs, &h,
                                 mode),
                c.Code)
          << why;
      // A name not found leaves nothing locked even in mode 3, so there is no handle to unlock
      // with and the rest of the pass is skipped.
      if (c.Entry == nullptr) {
        EXPECT_TRUE(xcsIsNullHSHMEMB(h)) << why;
        EXPECT_EQ(flags(), 0u) << why;
        EXPECT_FALSE(catalogueHeld()) << why;
        continue;
      }
      EXPECT_TRUE(xcsSameHSHMEMB(h, c.Entry->OwnHandle)) << why;
      EXPECT_EQ(memcmp(attrs, "LLQA", 4), 0) << why;
      // Mode 1 gives entry only, mode 2 catalogue only, mode 3 both and mode 0 neither. The second
      // mutex goes with the catalogue mutex, never with the entry.
      const bool entry = (mode & 0x1) != 0, catalogue = (mode & 0x2) != 0;
      EXPECT_EQ(entryHeld(c.Entry), entry) << why;
      EXPECT_EQ(count(), entry ? 1 : 0) << why;
      EXPECT_EQ(catalogueHeld(), catalogue) << why;
      EXPECT_EQ(secondHeld(), catalogue) << why;
      // Unlocking with mode 0 is accepted too and answers 0, so the same call serves all four
      // modes.
      ASSERT_EQ(apiUnlockQHandle(td(), h, mode), 0u) << why;
      expectNothingHeld(c.Entry, why);
    }
  }
  // Only the classes of objects are accepted; a scratchpad is one.
  EXPECT_EQ(apiEnquireObject(td(), objName("LOOK.OK").data(), 0x8, nullptr, nullptr, 2),
            kBadParameter);
  // The scratchpad type passes the type check, which is why the answer is not found and not a bad
  // parameter.
  EXPECT_EQ(apiEnquireObject(td(), objName("NO.PAD").data(), aocTYPE_SCRATCHPAD, nullptr,
                             nullptr, 0),
            kNotFound);
  // The refused type was passed with mode 2, so this also shows that the refusal left no catalogue
  // lock.
  expectNothingHeld(ok, "bad type");
}

TEST_F(Facade, LockAndUnlockInEveryOptionReturnTheCountsAsTheyWere) {
  LQH* q = define("LOCK.Q", aocTYPE_LOCAL_QUEUE);
  LQH* p = define("LOCK.P", aocTYPE_PROCESS);
  LQH* n = define("LOCK.N", aocTYPE_NAMELIST);
  LQH* hurt = define("LOCK.HURT", aocTYPE_PROCESS, aocFLAG_DEF_CURRENT | aocFLAG_DAMAGED);
  struct Case {
    LQH* Entry;
    xcsRC Code;
  };
  for (const Case& c : {Case{q, 0}, Case{p, 0}, Case{n, 0}, Case{hurt, kWounded}}) {
    for (u32 options : {1u, 2u, 3u}) {
      // Nine characters cover the longest name here, LOCK.HURT; giving the length means the name
      // field needs no terminator.
      const std::string why =
          std::string(c.Entry->ObjName, 9) + " options " + std::to_string(options);
      // Damage is reported only when the entry itself is locked: LOCK.HURT answers kWounded for
      // options 1 and 3, but 0 for option 2.
      const xcsRC expected = (options & 1) != 0 ? c.Code : 0;
      ASSERT_EQ(apiLockQHandle(td(), c.Entry->OwnHandle, options), expected) << why;
      EXPECT_EQ(entryHeld(c.Entry), (options & 1) != 0) << why;
      EXPECT_EQ(count(), (options & 1) != 0 ? 1 : 0) << why;
      EXPECT_EQ(catalogueHeld(), (options & 2) != 0) << why;
      EXPECT_EQ(flags(), ((options & 1) != 0 ? atabLOCK_ENTRY : 0u) |
                             ((options & 2) != 0 ? atabLOCK_CATALOGUE : 0u))
          << why;
      ASSERT_EQ(apiUnlockQHandle(td(), c.Entry->OwnHandle, options), 0u) << why;
      expectNothingHeld(c.Entry, why);
    }
  }
}

TEST_F(Facade, AnOpenChangeLeftUnfinishedFailsTheLockWithNothingHeld) {
  // Here the transaction layer is not started, so its repair fails; the
  // lock answers that failure, or xecSTOP_ALL when the repair leaves the
  // bits set, and holds nothing either way.
  LQH* q = define("OPEN.Q", aocTYPE_LOCAL_QUEUE);
  // Each bit is tried alone. The bits are set once for both options, so the second lock meets
  // whatever the first failed repair left in the entry.
  for (u32 bits : {0x1u, 0x2u, 0x4u}) {
    q->OpenChange = bits;
    for (u32 options : {1u, 3u}) {
      const std::string why = "bits " + std::to_string(bits) + " options " +
                              std::to_string(options);
      const xcsRC rc = apiLockQHandle(td(), q->OwnHandle, options);
      EXPECT_TRUE(rc == kStopAll || rc == kUnexpected) << why << std::hex << " 0x" << rc;
      // Since the failed lock holds nothing, no unlock follows. With options 3 that includes the
      // catalogue lock, which has to be given up along with the entry.
      expectNothingHeld(q, why);
    }
  }
  // Bits outside the three are not an open change.
  q->OpenChange = 0x8;
  ASSERT_EQ(apiLockQHandle(td(), q->OwnHandle, 1), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), q->OwnHandle, 1), 0u);
  q->OpenChange = 0;
}

TEST_F(Facade, TheLockRepairsADefinitionNotCurrentAndAnswersWoundedWhenItCannot) {
  // A process definition whose file is to be read, and is not there.
  LQH* p = define("DOC.P", aocTYPE_PROCESS, aocFLAG_DEF_TO_READ);
  // Here the failed repair is only a warning: the entry mutex is held and counted, so the caller
  // must unlock. The queue below gets the opposite treatment.
  EXPECT_EQ(apiLockQHandle(td(), p->OwnHandle, 1), kWounded);
  EXPECT_TRUE(entryHeld(p));
  EXPECT_EQ(count(), 1);
  ASSERT_EQ(apiUnlockQHandle(td(), p->OwnHandle, 1), 0u);
  expectNothingHeld(p, "doctor");
  // A queue caught inside an operation is repaired before it is handed out;
  // a repair that fails (here the queue layer is not started) hands out
  // nothing.  The repair itself is tested with the queue operations.
  LQH* q = define("DOC.Q", aocTYPE_LOCAL_QUEUE);
  q->QueueBlock.OperationState = 2;
  // Options 3 makes this check that the catalogue lock is dropped as well as the entry mutex when
  // the repair fails.
  EXPECT_EQ(apiLockQHandle(td(), q->OwnHandle, 3), kUnexpected);
  expectNothingHeld(q, "queue");
}

TEST_F(Facade, ASecondEntryLockWithoutTheCatalogueLockIsReportedAndTaken) {
  LQH* a = define("ORDER.A", aocTYPE_LOCAL_QUEUE);
  LQH* b = define("ORDER.B", aocTYPE_LOCAL_QUEUE);
  // Records are counted from this offset on, so those written earlier by the same process do not
  // disturb the counts below.
  const size_t from = coretest::recordFileLength(getpid());
  ASSERT_EQ(apiLockQHandle(td(), a->OwnHandle, 1), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle.Index, 1, from), 0);
  ASSERT_EQ(apiLockQHandle(td(), b->OwnHandle, 1), 0u);
  // The report does not refuse the lock: the call answers 0, one record is written and the entry
  // count goes to 2.
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle.Index, 1, from), 1);
  EXPECT_TRUE(entryHeld(b));
  EXPECT_EQ(count(), 2);
  ASSERT_EQ(apiUnlockQHandle(td(), b->OwnHandle, 1), 0u);
  EXPECT_EQ(count(), 1);
  // The flag stands for any entry lock at all, so it stays set while the count is still 1 and goes
  // only with the last entry.
  EXPECT_EQ(flags(), atabLOCK_ENTRY);
  ASSERT_EQ(apiUnlockQHandle(td(), a->OwnHandle, 1), 0u);
  // Under the catalogue lock the second entry is in order.
  ASSERT_EQ(apiLockQHandle(td(), a->OwnHandle, 3), 0u);
  ASSERT_EQ(apiLockQHandle(td(), b->OwnHandle, 1), 0u);
  // The count runs from the same offset, so a total still at 1 means that this pair of locks added
  // no record.
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle.Index, 1, from), 1);
  ASSERT_EQ(apiUnlockQHandle(td(), b->OwnHandle, 1), 0u);
  ASSERT_EQ(apiUnlockQHandle(td(), a->OwnHandle, 3), 0u);
  expectNothingHeld(a, "after");
}

TEST_F(Facade, MarkingDamageWorksInsideAndOutsideACatalogueLockAndRefusesScratchpads) {
  LQH* q = define("MARK.Q", aocTYPE_LOCAL_QUEUE);
  LQH* p = define("MARK.P", aocTYPE_PROCESS);
  ASSERT_EQ(apiMarkDamagedObject(td(), objName("MARK.Q").data(), aocTYPE_ANY_QUEUE), 0u);
  EXPECT_NE(q->Detail.Flags & aocFLAG_DAMAGED, 0u);
  expectNothingHeld(q, "outside");
  // Already damaged: nothing more, no second message.
  ASSERT_EQ(apiMarkDamagedObject(td(), objName("MARK.Q").data(), aocTYPE_LOCAL_QUEUE), 0u);
  // Two marks have been made by now, the first by the general queue type and the second by the
  // exact type, and only the first wrote a message.
  EXPECT_EQ(cattest::damageMessages("MARK.Q", "queue"), 1);
  // Inside the caller's catalogue lock it does not lock against the caller.
  ASSERT_EQ(apiLockQHandle(td(), p->OwnHandle, 2), 0u);
  // The caller holds the catalogue through option 2 only. The mark must work under that lock and
  // leave it for the caller to release, which the next check confirms.
  ASSERT_EQ(apiMarkDamagedObject(td(), objName("MARK.P").data(), aocTYPE_PROCESS), 0u);
  EXPECT_TRUE(catalogueHeld());
  ASSERT_EQ(apiUnlockQHandle(td(), p->OwnHandle, 2), 0u);
  EXPECT_NE(p->Detail.Flags & aocFLAG_DAMAGED, 0u);
  // The new damage shows at the next entry lock as a warning with the mutex held, hence the unlock
  // after it.
  EXPECT_EQ(apiLockQHandle(td(), p->OwnHandle, 1), kWounded);
  ASSERT_EQ(apiUnlockQHandle(td(), p->OwnHandle, 1), 0u);
  // MARK.Q exists, so it is the type that is refused here and not the name.
  EXPECT_EQ(apiMarkDamagedObject(td(), objName("MARK.Q").data(), aocTYPE_SCRATCHPAD),
            kBadParameter);
  EXPECT_EQ(apiMarkDamagedObject(td(), objName("MARK.NONE").data(), aocTYPE_PROCESS), kNotFound);
  expectNothingHeld(p, "after");
}

TEST_F(Facade, InUseIsTheLocalQueuesUncommittedCountAndOtherTypesAreRecorded) {
  LQH* q = define("USE.Q", aocTYPE_LOCAL_QUEUE);
  LQH* a = define("USE.A", aocTYPE_ALIAS_QUEUE);
  // Starting from 7 proves that the call writes its answer even when that answer is 0.
  u32 inUse = 7;
  ASSERT_EQ(apiCheckObjectInUse(td(), q->OwnHandle, &inUse), 0u);
  EXPECT_EQ(inUse, 0u);
  // The answer is a yes or no, not the count itself: 3 uncommitted gives 1.
  aocSetAttrWord(q->Attributes, aocATTR_Q_UNCOMMITTED, 3);
  ASSERT_EQ(apiCheckObjectInUse(td(), q->OwnHandle, &inUse), 0u);
  EXPECT_EQ(inUse, 1u);
  const size_t from = coretest::recordFileLength(getpid());
  EXPECT_EQ(apiCheckObjectInUse(td(), a->OwnHandle, &inUse), kUnexpected);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::apiCheckObjectInUse.Index, 1, from), 1);
}

TEST_F(Facade, APendingCatalogueOperationRefusesCreationAndDeletion) {
  LQH* q = define("PEND.Q", aocTYPE_LOCAL_QUEUE);
  u8 attrs[aocATTR_MAX] = {};
  memcpy(attrs, "LPRA", 4);
  memcpy(attrs + aocATTR_NAME, objName("PEND.P").data(), 48);
  u8 creator[52] = {};
  QHandle h = NULL_HSHMEMB;
  // The pending state is planted by hand in the session's shared area, so no real operation is
  // under way to be finished or repaired.
  qm_.asab().PendingOperation = asabPENDING_CREATE;
  EXPECT_EQ(apiCreateObject(td(), attrs, aocTYPE_PROCESS, creator, &h), kStopAll);
  EXPECT_TRUE(xcsIsNullHSHMEMB(h));
  // All three deletions answer kUnexpected, where creation answers kStopAll; a caller cannot test
  // for one code only.
  EXPECT_EQ(apiDeleteObject(td(), q->OwnHandle), kUnexpected);
  EXPECT_EQ(apiDeleteDynamicQueue(td(), q->OwnHandle), kUnexpected);
  EXPECT_EQ(apiDeleteZombieQueue(td(), q->OwnHandle), kUnexpected);
  // Cleared before the type checks below, so that their refusals can only come from the type.
  qm_.asab().PendingOperation = 0;
  expectNothingHeld(q, "pending");
  // A type the catalogue does not create is refused before any lock.
  EXPECT_EQ(apiCreateObject(td(), attrs, aocTYPE_QMGR, creator, &h), kBadParameter);
  EXPECT_EQ(apiCreateObject(td(), attrs, 0x8, creator, &h), kBadParameter);
  expectNothingHeld(q, "type");
}

TEST_F(Facade, DynamicQueueStepsCheckTheirEntriesAndReleaseWhatTheyMust) {
  LQH* model = define("DYN.MODEL", aocTYPE_MODEL_QUEUE);
  LQH* local = define("DYN.LOCAL", aocTYPE_LOCAL_QUEUE);
  QHandle made = NULL_HSHMEMB;
  char name[48];
  // Not a model: refused, and the caller keeps the entry mutex it holds.
  ASSERT_EQ(apiLockQHandle(td(), local->OwnHandle, 1), 0u);
  // The raise is called with the model's entry mutex held. What becomes of that mutex depends on
  // the failure: a wrong type leaves it with the caller, a damaged model gives it up.
  EXPECT_EQ(apiRaiseZombieQueue(td(), local->OwnHandle, objName("DYN.*").data(), &made, name),
            kBadParameter);
  EXPECT_TRUE(entryHeld(local));
  ASSERT_EQ(apiUnlockQHandle(td(), local->OwnHandle, 1), 0u);
  // A damaged model: its entry mutex is released for the caller.
  model->Detail.Flags |= aocFLAG_DAMAGED;
  // kWounded still means locked, so the raise that follows has a mutex to release.
  ASSERT_EQ(apiLockQHandle(td(), model->OwnHandle, 1), kWounded);
  EXPECT_EQ(apiRaiseZombieQueue(td(), model->OwnHandle, objName("DYN.*").data(), &made, name),
            kDamaged);
  expectNothingHeld(model, "damaged model");
  // The completion always releases the catalogue lock the raise left.
  struct Case {
    LQH* Model;
    LQH* Entry;
    xcsRC Code;
  };
  // The model is made sound again so that the third case below gets past the model checks and
  // fails on its entry.
  model->Detail.Flags &= ~aocFLAG_DAMAGED;
  LQH* damagedModel = define("DYN.HURT", aocTYPE_MODEL_QUEUE, aocFLAG_DAMAGED);
  // In turn: a first entry that is not a model, a damaged model, and a sound model with an
  // ordinary local queue as the entry to complete.
  for (const Case& c : {Case{local, local, kBadParameter}, Case{damagedModel, local, kDamaged},
                        Case{model, local, kBadParameter}}) {
    // Option 2 puts the thread in the state a successful raise leaves, with the catalogue locked.
    // No unlock follows the completion, because it releases the lock on failure too.
    ASSERT_EQ(apiLockQHandle(td(), c.Model->OwnHandle, 2), 0u);
    u8 creator[52] = {};
    EXPECT_EQ(apiCreateDynamicQueue(td(), c.Model->OwnHandle, c.Entry->OwnHandle, creator),
              c.Code);
    expectNothingHeld(c.Model, "completion");
  }
  // With nothing pending, an ordinary local queue is refused as a bad parameter; while an
  // operation was pending the same call answered kUnexpected.
  EXPECT_EQ(apiDeleteZombieQueue(td(), local->OwnHandle), kBadParameter);
  expectNothingHeld(local, "zombie");
}

TEST_F(Facade, UnitOfWorkQuestionsBeforeTransactionsStartAnswerWithoutCalling) {
  // Everything below depends on this state, so the test stops here if transactions have been
  // started.
  ASSERT_EQ(qm_.asab().StateFlags & asabSTATE_TRAN_STARTED, 0u);
  EXPECT_EQ(apiSyncPointCheck(td()), kSyncpointNotAvailable);
  EXPECT_EQ(apiQuerySyncFree(td()), kSyncpointNotAvailable);
  // Unlike the two questions above, these two answer 0 before transactions start: nothing is
  // active and there is nothing to roll back.
  EXPECT_EQ(apiQueryActive(td()), 0u);
  EXPECT_EQ(apiRollbackAssociations(td()), 0u);
  // The kept name enquiry can only stop the queue manager.
  EXPECT_EQ(apiEnquireVKName(td(), nullptr, nullptr, nullptr, nullptr), kStopAll);
}

TEST_F(Facade, RealNamesAreFoundInsideOrOutsideTheCallersCatalogueLock) {
  LQH* q = define("REAL.Q", aocTYPE_LOCAL_QUEUE);
  char location[256], file[256], kind[64];
  // Each length goes in as the buffer's size and comes back as the length of the result, so all
  // three must be set again before the next call.
  u32 ll = sizeof location, fl = sizeof file, kl = sizeof kind;
  ASSERT_EQ(apiEnquireRealName(td(), objName("REAL.Q").data(), aocTYPE_LOCAL_QUEUE, location,
                               &ll, file, &fl, kind, &kl),
            0u);
  const std::string outside(file, fl);
  // The file name carries an exclamation mark where the object name has a dot: REAL.Q is looked
  // for as REAL!Q.
  EXPECT_NE(outside.find("REAL!Q"), std::string::npos) << outside;
  expectNothingHeld(q, "outside");
  ASSERT_EQ(apiLockQHandle(td(), q->OwnHandle, 2), 0u);
  ll = sizeof location, fl = sizeof file, kl = sizeof kind;
  ASSERT_EQ(apiEnquireRealName(td(), objName("REAL.Q").data(), aocTYPE_LOCAL_QUEUE, location,
                               &ll, file, &fl, kind, &kl),
            0u);
  EXPECT_EQ(std::string(file, fl), outside);
  // The enquiry must not release a catalogue lock that it did not take itself.
  EXPECT_TRUE(catalogueHeld());
  ASSERT_EQ(apiUnlockQHandle(td(), q->OwnHandle, 2), 0u);
  expectNothingHeld(q, "inside");
}

}  // namespace
