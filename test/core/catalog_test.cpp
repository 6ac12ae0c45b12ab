// The object catalogue's hash tables and entries: hashes and QIDs, chains
// in UID order, look-ups by name, QID and prefix (also from another
// process), zombies and damage, and processes killed inside a link or
// unlink, whose half-done change the next lock taker undoes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "arc.h"
#include "cattest.h"
#include "coretest.h"

namespace {

using cattest::makeEntry;
using cattest::objName;

constexpr xcsRC kNotFound = arcE_OBJECT_NOT_FOUND, kWounded = arcW_OBJECT_WOUNDED,
                kOutOfQids = arcE_OUT_OF_QIDS, kBadParameter = arcE_BAD_PARAMETER,
                kStopAll = xecSTOP_ALL, kStop = xecSTOP;

using cattest::peer;
using cattest::PeerRun;

// The peer program takes object types as hexadecimal text, without a 0x prefix.
std::string hexType(u32 type) {
  char b[16];
  snprintf(b, sizeof b, "%x", type);
  return b;
}

class Tables : public cattest::Catalogue {
 protected:
  // Links a new entry under the catalogue lock.
  LQH* add(const std::string& name, u32 type = aocTYPE_LOCAL_QUEUE, u32 flags = 0) {
    // The lock is taken and dropped within this call, so the tests add their entries before they
    // take a lock of their own.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    EXPECT_EQ(lock.Code, 0u);
    LQH* e = nullptr;
    // The true asks makeEntry to link the entry as well. Tests that pass false get an entry with
    // its QID assigned, which they link later with aotAddEntries.
    EXPECT_EQ(makeEntry(td(), name, type, &e, true, flags), 0u) << name;
    return e;
  }
  // The name is padded to its full 48 characters first, because the look-up compares and hashes
  // all of them. Callers hold the catalogue lock.
  xcsRC find(const std::string& name, u32 type, LQH** e) {
    const std::string n = objName(name);
    return aotLocateEntryByName(td(), n.data(), aocNAME_LEN, type, e);
  }
  // The UIDs of one bucket's chain of a table, in chain order.
  std::vector<u32> chain(u32 table, u32 bucket) {
    APAB* p = qm_.apab();
    AOCBucket* b = (table == 0 ? p->CurrentTable : p->OriginalTable) + bucket;
    std::vector<u32> uids;
    // The link is the cursor of the walk: FIND_FIRST sets it and FIND_NEXT moves on from it. On an
    // empty chain atEnd is set at once and the loop is not entered.
    FNCLink link{};
    u32 atEnd = 0;
    lcsFNCLinkFind(&b->Chain, lcsFIND_FIRST, &atEnd, &link);
    while (atEnd == 0) {
      void* c = nullptr;
      xcsHQCtoPTRFn(&link, &c);
      uids.push_back(static_cast<AOCS*>(c)->Uid);
      lcsFNCLinkFind(&b->Chain, lcsFIND_NEXT, &atEnd, &link);
    }
    return uids;
  }
  // The bucket comes from the hash in the entry's own cell, not from its UID, so the answer stays
  // right for tests that overwrite the UID.
  bool inTable(u32 table, const LQH* e) {
    u32 member = 0;
    const FNCLink link = table == 0 ? e->Detail.CurrentCell : e->Detail.OriginalCell;
    void* c = nullptr;
    xcsHQCtoPTRFn(&link, &c);
    APAB* p = qm_.apab();
    AOCBucket* b = (table == 0 ? p->CurrentTable : p->OriginalTable) +
                   aocBucketOf(static_cast<AOCS*>(c)->Hash);
    lcsFNCLinkIsMember(&b->Chain, &link, &member);
    return member != 0;
  }
  int records(u32 fn) const { return coretest::recordsWithProbe(getpid(), fn, 0) +
                                     coretest::recordsWithProbe(getpid(), fn, 1) +
                                     coretest::recordsWithProbe(getpid(), fn, 2); }
};

TEST_F(Tables, FixtureLaysOutTheSessionAndProcessAreas) {
  ASAB& sa = qm_.asab();
  EXPECT_EQ(memcmp(sa.EyeCatcher, "ASAB", 4), 0);
  EXPECT_EQ(sa.NoObjectQid[0], 0xFFFFFFFFu);
  EXPECT_FALSE(xcsIsNullHSHMEMS(sa.CatalogueSet));
  EXPECT_FALSE(xcsIsNullHSHMEMS(sa.QueueSet));
  APAB* p = qm_.apab();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p->EyeCatcher, "APAB", 4), 0);
  ASSERT_NE(p->BaseBlock, nullptr);
  EXPECT_NE(memcmp(&p->SecondMutex, &NULL_HMTX, sizeof(HMTX)), 0);
  EXPECT_NE(p->CurrentTable, nullptr);
  EXPECT_NE(p->OriginalTable, nullptr);
  EXPECT_EQ(memcmp(qm_.atab()->EyeCatcher, "ATAB", 4), 0);
  // The tests that count chained entries rely on starting with an empty catalogue.
  for (u32 b = 0; b < aocBUCKETS; ++b) EXPECT_TRUE(chain(0, b).empty());
}

// The name hash: the XOR of the whole little-endian words times 0x7FFFFFC3;
// bytes after the last whole word do not count.
TEST_F(Tables, NameHashFollowsItsFormula) {
  struct Case {
    std::string Name;
    u32 Length;
    u32 Expected;
  };
  // The product is kept to 32 bits by unsigned wrap-around. "abcd" is read as 0x64636261, with 'a'
  // in the lowest byte; "abc" has no whole word and so hashes to 0, and the "ef" of "abcdef" is
  // ignored.
  const u32 m = 0x7FFFFFC3u;
  const Case cases[] = {
      {"abc", 3, 0},
      {"abcd", 4, 0x64636261u * m},
      {"abcdef", 6, 0x64636261u * m},
      {"abcdefgh", 8, (0x64636261u ^ 0x68676665u) * m},
      {objName("Q1"), 48, 0},  // filled in below
  };
  for (const Case& c : cases) {
    // The result starts at 1, so that an expected 0 must really have been written by the call.
    u32 h = 1;
    ASSERT_EQ(aouHash(td(), c.Name.data(), c.Length, &h), 0u);
    if (c.Length == 48) {
      // The full name is 12 words, and the expectation is built from them here. Equal padding
      // words cancel in pairs under XOR: of the 11 after the word with "Q1", one remains.
      u32 expect = 0;
      for (u32 i = 0; i < 48; i += 4) {
        u32 w;
        // The word is copied because the characters of a string need not be aligned for a u32.
        memcpy(&w, c.Name.data() + i, 4);
        expect ^= w;
      }
      EXPECT_EQ(h, expect * m);
    } else {
      EXPECT_EQ(h, c.Expected) << c.Name;
    }
  }
}

// The transaction table's hash also takes the trailing bytes.
TEST_F(Tables, KeyHashTakesTheTrailingBytes) {
  struct Case {
    const char* Key;
    u32 Length;
    u32 Expected;
  };
  // The multiplier is that of the name hash, but trailing bytes form a last word filled up with
  // zeros. "abc" counts as 0x00636261, which times 0x7FFFFFC3 gives 0x68518EE3 in 32 bits, where
  // the name hash gives 0.
  const Case cases[] = {{"abc", 3, 0x68518EE3u}, {"abcd", 4, 0x94518EE3u}, {"", 0, 0}};
  for (const Case& c : cases) {
    u32 h = 1;
    ASSERT_EQ(aocHash(td(), c.Key, c.Length, &h), 0u);
    EXPECT_EQ(h, c.Expected) << c.Key;
  }
}

// Two names of one bucket take UIDs from one counter; the chain stays in
// UID order whatever the order of linking.
TEST_F(Tables, UidsComePerBucketAndChainsStayInUidOrder) {
  // Find three names whose hashes share a bucket but differ.
  std::vector<std::string> names;
  u32 bucket = 0;
  // The first name fixes the bucket and later ones are kept only if they fall into it. The limit
  // ends the search if too few turn up, and the size check below then reports it.
  for (int i = 0; names.size() < 3 && i < 100000; ++i) {
    const std::string n = objName("SAME.BUCKET." + std::to_string(i));
    u32 h = 0;
    aouHash(td(), n.data(), 48, &h);
    if (names.empty()) bucket = aocBucketOf(h);
    if (aocBucketOf(h) == bucket) names.push_back(n);
  }
  ASSERT_EQ(names.size(), 3u);
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  std::vector<LQH*> entries;
  for (const std::string& n : names) {
    LQH* e = nullptr;
    ASSERT_EQ(makeEntry(td(), n, aocTYPE_LOCAL_QUEUE, &e, false), 0u);
    entries.push_back(e);
  }
  // UIDs are handed out when an entry is made, not when it is linked, so they follow the order of
  // making even though no chain holds the entries yet.
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(entries[i]->Detail.Qid.Uid, i);
  // Link in the order 2, 0, 1.
  for (u32 i : {2u, 0u, 1u}) ASSERT_EQ(aotAddEntries(td(), entries[i], 0), 0u);
  EXPECT_EQ(chain(0, bucket), (std::vector<u32>{0, 1, 2}));
  // Both tables choose the bucket from the same hash here, so the second chain must show the same
  // three UIDs.
  EXPECT_EQ(chain(1, bucket), (std::vector<u32>{0, 1, 2}));
  // The counter moved on once for each entry made; linking used up no further UIDs.
  EXPECT_EQ(qm_.apab()->CurrentTable[bucket].NextUid, 3u);
  // An unlink keeps the rest in order.
  ASSERT_EQ(aotRemoveEntries(td(), entries[1], 0), 0u);
  EXPECT_EQ(chain(0, bucket), (std::vector<u32>{0, 2}));
  // A pending operation still set here would tell the next lock taker that a change was left half
  // done.
  EXPECT_EQ(qm_.asab().PendingOperation, 0u);
}

TEST_F(Tables, AFullBucketCounterRefusesTheNextQid) {
  const std::string n = objName("FULL");
  u32 h = 0;
  aouHash(td(), n.data(), 48, &h);
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  // The counter is set by hand to the last UID that can be given out. The next value, 0xFFFFFFFF,
  // is reserved to mean no UID, so the second request is refused.
  qm_.apab()->CurrentTable[aocBucketOf(h)].NextUid = 0xFFFFFFFE;
  QID q{};
  ASSERT_EQ(aouAssignQid(td(), 0, h, &q), 0u);
  EXPECT_EQ(q.Uid, 0xFFFFFFFEu);
  EXPECT_EQ(aouAssignQid(td(), 0, h, &q), kOutOfQids);
  LQH* e = nullptr;
  // Making an entry of the same name goes to the same full bucket, and the refusal comes through
  // unchanged.
  EXPECT_EQ(makeEntry(td(), "FULL", aocTYPE_LOCAL_QUEUE, &e), kOutOfQids);
}

// Which search type finds which entry.
TEST_F(Tables, TypeMatchTable) {
  add("T.LOCAL", aocTYPE_LOCAL_QUEUE);
  add("T.ALIAS", aocTYPE_ALIAS_QUEUE);
  add("T.PROC", aocTYPE_PROCESS);
  add("T.NL", aocTYPE_NAMELIST);
  struct Case {
    const char* Name;
    u32 Search;
    xcsRC Expected;
  };
  // The any-queue type finds local and alias queues but no process. Searching with 0x3 or 0x10002
  // is a bad parameter even though T.LOCAL exists, so a malformed type is told apart from a
  // missing object.
  const Case cases[] = {
      {"T.LOCAL", aocTYPE_ANY_QUEUE, 0},          {"T.LOCAL", aocTYPE_LOCAL_QUEUE, 0},
      {"T.LOCAL", aocTYPE_MODEL_QUEUE, kNotFound}, {"T.ALIAS", aocTYPE_ANY_QUEUE, 0},
      {"T.ALIAS", aocTYPE_LOCAL_QUEUE, kNotFound}, {"T.ALIAS", aocTYPE_ALIAS_QUEUE, 0},
      {"T.PROC", aocTYPE_PROCESS, 0},              {"T.PROC", aocTYPE_ANY_QUEUE, kNotFound},
      {"T.NL", aocTYPE_NAMELIST, 0},               {"T.LOCAL", 0x3, kBadParameter},
      {"T.LOCAL", 0x10002, kBadParameter},         {"NO.SUCH", aocTYPE_ANY_QUEUE, kNotFound},
  };
  cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
  for (const Case& c : cases) {
    LQH* e = nullptr;
    EXPECT_EQ(find(c.Name, c.Search, &e), c.Expected) << c.Name << " " << std::hex << c.Search;
    if (c.Expected == 0) {
      EXPECT_EQ(std::string(e->ObjName, 48), objName(c.Name));
    }
  }
}

TEST_F(Tables, DamagedEntriesAreReturnedWoundedAndZombiesSkipped) {
  LQH* hurt = add("HURT");
  LQH* zombie = add("ZOMBIE", aocTYPE_LOCAL_QUEUE, aocFLAG_ZOMBIE | aocFLAG_HELD);
  {
    // Marking damage is done under the change lock, which this scope releases before the enquiry
    // lock is taken below.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    ASSERT_EQ(aocMarkDamagedObject(td(), hurt), 0u);
  }
  cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
  LQH* e = nullptr;
  // Wounded is a warning: the entry is still returned, and the caller decides whether to use it.
  EXPECT_EQ(find("HURT", aocTYPE_LOCAL_QUEUE, &e), kWounded);
  EXPECT_EQ(e, hurt);
  EXPECT_EQ(find("ZOMBIE", aocTYPE_LOCAL_QUEUE, &e), kNotFound);
  // Still there, and findable by its QID.
  EXPECT_EQ(aotLocateEntryByQid(td(), zombie->Detail.Qid.Hash, zombie->Detail.Qid.Uid, &e, 0),
            0u);
  EXPECT_EQ(e, zombie);
  e = nullptr;
  EXPECT_EQ(aotLocateEntryByQid(td(), hurt->Detail.Qid.Hash, hurt->Detail.Qid.Uid, &e, 0),
            kWounded);
  // The hash is right, so the proper bucket is searched, but no entry there has this UID.
  EXPECT_EQ(aotLocateEntryByQid(td(), hurt->Detail.Qid.Hash, hurt->Detail.Qid.Uid + 7, &e, 0),
            kNotFound);
  // This hash belongs to the QID that stands for no object. Looking it up is treated as an
  // internal error and not as an object that was not found.
  EXPECT_EQ(aotLocateEntryByQid(td(), 0xFFFFFFFF, 0, &e, 0), kStop);
}

// While loading, a name that no longer hashes to its QID enters table 0
// with UID 0xFFFFFFFF; after the redo pass the same link stops.
TEST_F(Tables, NoUidIsAcceptedWhileLoadingOnly) {
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  LQH* a = nullptr;
  LQH* b = nullptr;
  ASSERT_EQ(makeEntry(td(), "LOADING.A", aocTYPE_LOCAL_QUEUE, &a, false), 0u);
  ASSERT_EQ(makeEntry(td(), "LOADING.B", aocTYPE_LOCAL_QUEUE, &b, false), 0u);
  void* c = nullptr;
  xcsHQCtoPTRFn(&a->Detail.CurrentCell, &c);
  // Only the cell of the current table loses its UID, and it must do so before linking, since the
  // UID decides the place in the chain. The cell of the original table keeps the real one.
  static_cast<AOCS*>(c)->Uid = aocNO_UID;
  ASSERT_EQ(aotAddEntries(td(), a, 0), 0u);
  LQH* e = nullptr;
  // The look-up by name still works, as it does not need the UID.
  EXPECT_EQ(find("LOADING.A", aocTYPE_LOCAL_QUEUE, &e), 0u);
  xcsHQCtoPTRFn(&b->Detail.CurrentCell, &c);
  static_cast<AOCS*>(c)->Uid = aocNO_UID;
  // This flag ends the loading phase, and the link that was accepted for the first entry is now
  // refused for the second.
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  EXPECT_EQ(aotAddEntries(td(), b, 0), kStopAll);
  // The refusal must leave neither table changed; an entry in just one of them would break the
  // agreement between name and QID look-ups.
  EXPECT_FALSE(inTable(0, b));
  EXPECT_FALSE(inTable(1, b));
  qm_.asab().StateFlags = 0;
}

TEST_F(Tables, ADuplicateQidIsFatalAndLeavesNothingLinked) {
  LQH* first = add("DUP.ONE");
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  LQH* second = nullptr;
  ASSERT_EQ(makeEntry(td(), "DUP.ONE", aocTYPE_ALIAS_QUEUE, &second, false), 0u);
  void* c = nullptr;
  xcsHQCtoPTRFn(&second->Detail.CurrentCell, &c);
  // The same name gives the same hash, but the counter gave the second entry a new UID. Copying
  // the first one's UID makes the two QIDs equal, which normal assignment would not do.
  static_cast<AOCS*>(c)->Uid = first->Detail.Qid.Uid;
  EXPECT_EQ(aotAddEntries(td(), second, 0), kStopAll);
  EXPECT_FALSE(inTable(0, second));
  EXPECT_TRUE(inTable(0, first));
}

TEST_F(Tables, PrefixWalkVisitsEveryMatchOnceBucketByBucket) {
  std::set<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string n = "WALK." + std::to_string(i);
    add(n);
    expected.insert(objName(n));
  }
  // These two must not turn up in the walk: the first has another prefix, the second has the
  // prefix but another type.
  add("OTHER.Q");
  add("WALK.PROC", aocTYPE_PROCESS);
  cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
  std::set<std::string> seen;
  LQH* e = nullptr;
  u32 lastBucket = 0;
  xcsRC rc;
  // A null entry starts the walk, and each call goes on from the entry returned by the one before.
  // The end is reported as not found.
  while ((rc = aotLocateNextEntry(td(), "WALK.", 5, aocTYPE_LOCAL_QUEUE, &e)) == 0) {
    EXPECT_TRUE(seen.insert(std::string(e->ObjName, 48)).second);
    u32 h = 0;
    aouHash(td(), e->ObjName, 48, &h);
    // The walk goes through the buckets in rising order, so the bucket number may repeat but not
    // fall.
    EXPECT_GE(aocBucketOf(h), lastBucket);
    lastBucket = aocBucketOf(h);
  }
  EXPECT_EQ(rc, kNotFound);
  EXPECT_EQ(seen, expected);
  // An empty prefix gives every entry of the type.
  char* names = nullptr;
  u32 count = 0;
  ASSERT_EQ(aouLocateMultipleEntryNames(td(), "*", 1, aocTYPE_ANY_QUEUE, &names, &count), 0u);
  // The 30 WALK queues and OTHER.Q make 31; WALK.PROC is no queue and is left out.
  EXPECT_EQ(count, 31u);
  // The list of names is allocated for the caller, who must free it.
  xcsFreeMem(fn03::component, names);
  ASSERT_EQ(aouLocateMultipleEntryNames(td(), "NONE*", 5, aocTYPE_ANY_QUEUE, &names, &count),
            0u);
  EXPECT_EQ(count, 0u);
  // With no match the call still succeeds, and there is no list to free.
  EXPECT_EQ(names, nullptr);
}

// Another process finds what this one linked, by name, QID and prefix.
TEST_F(Tables, ASecondProcessFindsEntriesByNameQidAndPrefix) {
  LQH* q = add("SHARED.Q");
  add("SHARED.P", aocTYPE_PROCESS);
  char qid[64];
  // The peer takes the hash as hexadecimal text and the UID as decimal.
  snprintf(qid, sizeof qid, "%x", q->Detail.Qid.Hash);
  PeerRun r = peer({qm_.dir(), "find", "SHARED.Q", hexType(aocTYPE_ANY_QUEUE)});
  ASSERT_TRUE(vkmtest::exitedWith(r.Status, 0)) << r.Out;
  char expect[64];
  snprintf(expect, sizeof expect, "rc=00000000 qid=%08x %u", q->Detail.Qid.Hash,
           q->Detail.Qid.Uid);
  EXPECT_NE(r.Out.find(expect), std::string::npos) << r.Out;
  r = peer({qm_.dir(), "qid", qid, std::to_string(q->Detail.Qid.Uid)});
  EXPECT_NE(r.Out.find("rc=00000000 name=SHARED.Q "), std::string::npos) << r.Out;
  r = peer({qm_.dir(), "prefix", "SHARED.", hexType(aocTYPE_PROCESS)});
  // The output holds one matching name and then the not-found code that ends the walk. SHARED.Q
  // has the prefix too but is no process.
  EXPECT_EQ(r.Out, objName("SHARED.P") + "\nrc=20800825\n");
}

// A process killed inside a link or unlink, after either table's step:
// the next taker of the catalogue lock, in another process, leaves the
// entry in both tables or in neither.
struct KillCase {
  // The fault point names the function and the table step after which the process dies.
  // ExpectLinked is the state that the repair must restore.
  const char* Point;
  bool Adding;
  bool ExpectLinked;
};
class KilledInsideALink : public Tables, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledInsideALink, NextLockTakerLeavesBothTablesOrNeither) {
  const KillCase& k = GetParam();
  // A removal needs an entry to work on. This process links it, so the peer that is killed only
  // unlinks.
  if (!k.Adding) add("VICTIM");
  const std::string fault = std::string("VKM_FAULTS=") + k.Point + "=kill";
  PeerRun r = peer({qm_.dir(), k.Adding ? "add" : "remove", "VICTIM", hexType(aocTYPE_LOCAL_QUEUE)},
                   {fault});
  // The death by SIGKILL proves that the fault point was reached; a normal exit would mean that no
  // change was interrupted.
  ASSERT_TRUE(WIFSIGNALED(r.Status) && WTERMSIG(r.Status) == SIGKILL) << r.Status << " " << r.Out;
  // Another process takes the lock over from the dead holder and repairs.
  r = peer({qm_.dir(), "find", "VICTIM", hexType(aocTYPE_LOCAL_QUEUE)});
  ASSERT_TRUE(vkmtest::exitedWith(r.Status, 0)) << r.Out;
  // Searching backwards from position 0 tests whether the output starts with the code.
  EXPECT_EQ(r.Out.rfind(k.ExpectLinked ? "rc=00000000" : "rc=20800825", 0), 0u) << r.Out;
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(lock.Code, 0u);
  // Both link records must be back in state 0, or the next lock taker would try to repair the same
  // change again.
  EXPECT_EQ(qm_.asab().CurrentLink.State, 0u);
  EXPECT_EQ(qm_.asab().OriginalLink.State, 0u);
  // The QID table agrees with the name table.
  u32 linked = 0;
  // VICTIM is the only entry made in this test, so the sum over all chains is 1 or 0 and a
  // half-done link in any bucket would show.
  for (u32 b = 0; b < aocBUCKETS; ++b) linked += static_cast<u32>(chain(1, b).size());
  EXPECT_EQ(linked, k.ExpectLinked ? 1u : 0u);
}

// A killed change is undone, not completed, even when the second table's step was already reached:
// an interrupted add ends with the entry in neither table, an interrupted removal with it in both.
INSTANTIATE_TEST_SUITE_P(
    Points, KilledInsideALink,
    ::testing::Values(KillCase{"aotAddEntries.table0", true, false},
                      KillCase{"aotAddEntries.table1", true, false},
                      KillCase{"aotRemoveEntries.table0", false, true},
                      KillCase{"aotRemoveEntries.table1", false, true}),
    [](const ::testing::TestParamInfo<KillCase>& i) {
      // GoogleTest allows no dots in test names, so they are taken out: aotAddEntries.table0
      // becomes aotAddEntriestable0.
      std::string n = i.param.Point;
      n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
      return n;
    });

}  // namespace
