// The catalogue index file: its layout, slots and counters, the load that
// rebuilds the entries of every type, damage, a crash between an entry's
// write and its slot mark, and forced writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "xcsfault.h"

namespace {

using cattest::makeEntry;
using cattest::objName;
using cattest::peer;
using cattest::PeerRun;

// Checks the catalogue index file byte by byte and the load that turns it back into entries in the
// hash tables. The fixture creates an empty index; tests then add entries through the index
// routines or write hand-made ones, read the raw file, and in several cases drop the hash tables
// and load them again. An addition picks a free slot, writes the entry there and marks the slot
// last, and the crash and forced-write tests depend on that order. The index routines are mostly
// called with the catalogue's change lock held, which add() takes for itself.
constexpr xcsRC kDamaged = arcE_OBJECT_DAMAGED, kNotFound = arcE_OBJECT_NOT_FOUND,
                kCatalogueNotFound = arcE_CATALOGUE_NOT_FOUND, kEndOfList = arcW_END_OF_LIST;
constexpr char kIndex[] = "qmanager/QVKMOBJCAT";

// Copies the bytes out because an offset in a string need not be aligned for a u32. The caller
// must make sure that four bytes exist at that offset.
u32 word(const std::string& s, size_t at) {
  u32 v = 0;
  memcpy(&v, s.data() + at, 4);
  return v;
}

class Index : public cattest::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this test the index
    // would be created on a half-built queue manager.
    if (HasFatalFailure()) return;
    u8 creator[52];
    memset(creator, ' ', 12);
    memset(creator + 12, 0, 40);
    ASSERT_EQ(aoiCreateIndex(td(), creator), 0u);
  }
  void TearDown() override {
    // The variable is removed before the reset, so that the reset leaves no fault armed for the
    // next test.
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    Catalogue::TearDown();
  }
  std::string indexFile() { return vkmtest::readFile(qm_.path(kIndex)); }
  void patch(size_t at, const std::string& bytes) {
    // Opening for input as well as output keeps the existing contents, so only the patched bytes
    // change.
    std::fstream f(qm_.path(kIndex), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // An object entry linked and written to the index at the first free slot.
  LQH* add(const std::string& name, u32 type = aocTYPE_LOCAL_QUEUE) {
    // One lock covers picking the slot and filling it. aoiAllocEntry does not mark the slot, so
    // another change in between could be given the same one.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    LQH* e = nullptr;
    EXPECT_EQ(makeEntry(td(), name, type, &e), 0u);
    EXPECT_EQ(aoiAllocEntry(td(), &e->Detail.IndexSlot), 0u);
    EXPECT_EQ(aoiAddEntry(td(), e), 0u);
    return e;
  }
  // Empties the hash tables and loads them again from the file.
  xcsRC reload() {
    // Entry pointers obtained before this call must not be used after it. The callers hold the
    // change lock around the whole reload.
    aotDeleteHashTables(td());
    EXPECT_EQ(aotCreateHashTables(td()), 0u);
    return aoiLoadIndex(td());
  }
  AOIE indexEntry(char type, const std::string& name, u32 slot, QID qid, const char* realName,
                  char queueLetter = 0) {
    AOIE ie{};
    ie.Type = type;
    // An empty name leaves 48 zero bytes, not blanks, which is the form the queue manager's entry
    // has in the file.
    if (!name.empty()) memcpy(ie.Name, objName(name).data(), 48);
    ie.Slot = slot;
    ie.Qid = qid;
    snprintf(ie.RealName, sizeof ie.RealName, "%s", realName);
    ie.QueueLetter = queueLetter;
    return ie;
  }
  // The hash must come from the name itself, because the load compares the two; the uid is free
  // for the test to choose.
  QID qidOf(const std::string& name, u32 uid) {
    QID q{0, uid};
    aouHash(td(), objName(name).data(), 48, &q.Hash);
    return q;
  }
};

// A new file: the 200-byte header, 312 bytes never written, segment 0's
// header; the first entry goes to offset 1024.
TEST_F(Index, ANewFileAndItsFirstEntryAsLaidOut) {
  std::string f = indexFile();
  // The parts add up to 1024: 200 for the header, 312 unused, 4 for the segment's number and 508
  // slot marks of one byte.
  ASSERT_EQ(f.size(), 1024u);
  EXPECT_EQ(f.substr(0, 4), "AOIX");
  EXPECT_EQ(word(f, 4), 1u);
  EXPECT_EQ(word(f, 8), 1u);
  // These 188 bytes are 47 counters of four bytes, one for each hash bucket, and start at 0.
  EXPECT_EQ(f.substr(12, 188), std::string(188, '\0'));
  EXPECT_EQ(word(f, 512), 0u);
  EXPECT_EQ(f.substr(516, 508), std::string(508, '\0'));
  struct stat st;
  ASSERT_EQ(stat(qm_.path(kIndex).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 007, 0u);
  LQH* e = add("FIRST.Q");
  EXPECT_EQ(e->Detail.IndexSlot, 0u);
  f = indexFile();
  // An entry takes 128 bytes, so slot n of this segment starts at 1024 + 128 * n.
  ASSERT_EQ(f.size(), 1024u + 128u);
  EXPECT_EQ(f[1024], 'Q');
  EXPECT_EQ(f.substr(1025, 48), objName("FIRST.Q"));
  EXPECT_EQ(word(f, 1024 + 52), 0u);
  EXPECT_EQ(word(f, 1024 + 56), e->Detail.Qid.Hash);
  EXPECT_EQ(word(f, 1024 + 60), e->Detail.Qid.Uid);
  EXPECT_EQ(std::string(f.c_str() + 1024 + 64), "queues/FIRST!Q/q");
  EXPECT_EQ(f[1024 + 124], 'L');
  EXPECT_EQ(f[516], 'I');
  // The bucket's counter holds the next free uid, one above the highest uid written so far.
  EXPECT_EQ(word(f, 12 + 4 * aocBucketOf(e->Detail.Qid.Hash)), e->Detail.Qid.Uid + 1);
  // The queue manager's entry carries no name.
  LQH* qm = add("", aocTYPE_QMGR);
  f = indexFile();
  const size_t at = 1024 + 128 * qm->Detail.IndexSlot;
  EXPECT_EQ(f[at], 'M');
  EXPECT_EQ(f.substr(at + 1, 48), std::string(48, '\0'));
}

TEST_F(Index, Slot508IsTheFirstOfSegmentOne) {
  // Writing a segment with its 508 marks set fills it without having to add 508 entries.
  AOIS full{};
  full.Number = 0;
  memset(full.Used, 'I', sizeof full.Used);
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(aoiWriteSegment(td(), &full), 0u);
  u32 slot = 0;
  ASSERT_EQ(aoiAllocEntry(td(), &slot), 0u);
  EXPECT_EQ(slot, 508u);
  const AOIE ie = indexEntry('P', "P508", 508, qidOf("P508", 0), "procdef/P508");
  ASSERT_EQ(aoiEnsureEntry(td(), &ie), 0u);
  const std::string f = indexFile();
  // The header's third word counts the segments and grows when the first entry of a new one is
  // written.
  EXPECT_EQ(word(f, 8), 2u);
  // Segment 0 ends at 1024 + 508 * 128 = 66048, which is 65536 + 512, so the header of segment 1
  // follows it directly and its first entry is at 65536 + 1024.
  EXPECT_EQ(word(f, 65536 + 512), 1u);
  EXPECT_EQ(f[65536 + 516], 'I');
  EXPECT_EQ(f[65536 + 1024], 'P');
  EXPECT_EQ(f.substr(65536 + 1025, 48), objName("P508"));
}

TEST_F(Index, TheLowestFreeSlotIsReusedAndCountersNeverGoDown) {
  LQH* a = add("SLOT.A");
  LQH* b = add("SLOT.B");
  add("SLOT.C");
  EXPECT_EQ(b->Detail.IndexSlot, 1u);
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  // Slot 1 is freed before slot 0, so getting 0 back shows that the lowest free slot is chosen,
  // not the one freed last.
  ASSERT_EQ(aoiRemoveEntry(td(), b), 0u);
  ASSERT_EQ(aoiRemoveEntry(td(), a), 0u);
  u32 slot = 9;
  ASSERT_EQ(aoiAllocEntry(td(), &slot), 0u);
  EXPECT_EQ(slot, 0u);
  // Counters: raised above a UID, never lowered.
  const QID q = qidOf("COUNTER", 5);
  // The counters start at offset 12 of the header, four bytes for each bucket.
  const u32 at = 12 + 4 * aocBucketOf(q.Hash);
  AOIE ie = indexEntry('P', "COUNTER", 0, q, "procdef/COUNTER");
  ASSERT_EQ(aoiEnsureEntry(td(), &ie), 0u);
  EXPECT_EQ(word(indexFile(), at), 6u);
  // The same slot is written again with a lower uid. The counter must stay at 6, or a uid already
  // given out could be given out again.
  ie.Qid.Uid = 2;
  ASSERT_EQ(aoiEnsureEntry(td(), &ie), 0u);
  EXPECT_EQ(word(indexFile(), at), 6u);
  // The walk sees the used slots only.
  u32 first = 1;
  AOIE next{};
  ASSERT_EQ(aoiGetNextEntry(td(), &first, &next), 0u);
  EXPECT_EQ(next.Slot, 0u);
  ASSERT_EQ(aoiGetNextEntry(td(), &first, &next), 0u);
  EXPECT_EQ(next.Slot, 2u);
  EXPECT_EQ(aoiGetNextEntry(td(), &first, &next), kEndOfList);
}

// A load builds an entry for every type and queue letter.
TEST_F(Index, ALoadBuildsEveryTypeAndQueueLetter) {
  struct Case {
    char Type;
    char Letter;
    const char* Name;
    const char* RealName;
    u32 ObjType;
    u32 Flags;
    u32 AttrLength;
  };
  const Case cases[] = {
      {'M', 0, "", "qmanager/QMANAGER", aocTYPE_QMGR, 0, 816},
      {'N', 0, "LOAD.NL", "namelist/LOAD!NL", aocTYPE_NAMELIST, 0, 152},
      {'P', 0, "LOAD.P", "procdef/LOAD!P", aocTYPE_PROCESS, 0, 656},
      {'S', 0, "LOAD.S", "scratch/LOAD!S", aocTYPE_SCRATCHPAD, 0, 64},
      {'Q', 'L', "LOAD.L", "queues/LOAD!L/q", aocTYPE_LOCAL_QUEUE, 0, 576},
      {'Q', 'U', "LOAD.U", "queues/LOAD!U/q", aocTYPE_LOCAL_QUEUE, aocFLAG_GHOST_NAMED, 576},
      {'Q', 'T', "LOAD.T", "queues/LOAD!T/q", aocTYPE_LOCAL_QUEUE, aocFLAG_TEMPORARY, 576},
      {'Q', 'G', "!!GHOST!1A2B!3!C!4", "queues/!!GHOST!1A2B!3!C!4/q", aocTYPE_LOCAL_QUEUE,
       aocFLAG_GHOST_NAMED | aocFLAG_POOLED, 576},
      {'Q', 'R', "LOAD.R", "queues/LOAD!R/q", aocTYPE_REMOTE_QUEUE, 0, 364},
      {'Q', 'A', "LOAD.A", "queues/LOAD!A/q", aocTYPE_ALIAS_QUEUE, 0, 268},
      {'Q', 'M', "LOAD.M", "queues/LOAD!M/q", aocTYPE_MODEL_QUEUE, 0, 576},
  };
  {
    // This lock ends with the block, before the test takes it again for the reload.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    u32 slot = 0;
    for (const Case& c : cases) {
      // UIDs are unique in a bucket, so every case has its own.
      const QID q = c.Type == 'M' ? QID{0, 0} : qidOf(c.Name, 10 + slot);
      const AOIE ie = indexEntry(c.Type, c.Name, slot++, q, c.RealName, c.Letter);
      ASSERT_EQ(aoiEnsureEntry(td(), &ie), 0u) << c.Name;
    }
    // A name that no longer hashes to its QID.
    const AOIE moved = indexEntry('P', "MOVED", slot, QID{0x00AA0000, 1}, "procdef/MOVED");
    ASSERT_EQ(aoiEnsureEntry(td(), &moved), 0u);
  }
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(reload(), 0u);
  u32 slot = 0;
  for (const Case& c : cases) {
    // This repeats the numbering used when the entries were written, so the case at position n has
    // uid 10 + n.
    const u32 uid = 10 + slot++;
    const QID q = c.Type == 'M' ? QID{0, 0} : qidOf(c.Name, uid);
    LQH* e = nullptr;
    ASSERT_EQ(aotLocateEntryByQid(td(), q.Hash, q.Uid, &e, 0), 0u) << c.Name;
    EXPECT_EQ(e->ObjType, c.ObjType) << c.Name;
    // A load takes only what the index holds. The definition itself is left in its file, and the
    // flag says that it still has to be read.
    EXPECT_EQ(e->Detail.Flags, c.Flags | aocFLAG_DEF_TO_READ) << c.Name;
    EXPECT_EQ(e->AttrLength, c.AttrLength) << c.Name;
    EXPECT_STREQ(e->Detail.RealName, c.RealName);
    EXPECT_EQ(memcmp(e->LiveQ.EyeCatcher, "KLQ ", 4), 0);
    // A ghost name carries its model queue's QID in hexadecimal: "!!GHOST!1A2B!3!..." gives hash
    // 0x1A2B and uid 3.
    if (c.Letter == 'G') {
      EXPECT_EQ(e->Detail.ModelQid.Hash, 0x1A2Bu);
      EXPECT_EQ(e->Detail.ModelQid.Uid, 3u);
    }
    LQH* byName = nullptr;
    EXPECT_EQ(aotLocateEntryByName(td(), e->ObjName, 48, c.ObjType, &byName), 0u) << c.Name;
    EXPECT_EQ(byName, e);
  }
  // Both tables' counters come from the header.
  const QID l = qidOf("LOAD.L", 14);
  const u32 counter = qm_.apab()->CurrentTable[aocBucketOf(l.Hash)].NextUid;
  EXPECT_GE(counter, 15u);
  EXPECT_EQ(qm_.apab()->OriginalTable[aocBucketOf(l.Hash)].NextUid, counter);
  LQH* moved = nullptr;
  ASSERT_EQ(aotLocateEntryByQid(td(), 0x00AA0000, 1, &moved, 0), 0u);
  void* c = nullptr;
  xcsHQCtoPTRFn(&moved->Detail.CurrentCell, &c);
  // An entry whose name does not hash to its QID is still found by that QID, but its current cell
  // has no uid.
  EXPECT_EQ(static_cast<AOCS*>(c)->Uid, aocNO_UID);
}

// A damaged header, segment or entry, or no file: the load's code and one
// message.
TEST_F(Index, DamageStopsTheLoadWithOneMessage) {
  struct Case {
    const char* What;
    size_t At;
    std::string Bytes;
    xcsRC Expected;
  };
  // The length is given because the bytes contain zeros. The entry sits in slot 0, so a slot
  // number of 7 contradicts its position.
  const std::string badSlot("\x07\0\0\0", 4);
  const Case cases[] = {
      {"header", 0, "AOIY", kDamaged},
      {"segment", 512, "\x05", kDamaged},
      {"type", 1024, "X", kDamaged},
      {"queue letter", 1024 + 124, "Z", kDamaged},
      {"slot", 1024 + 52, badSlot, kDamaged},
      {"file name", 1024 + 64, std::string("queues/../../x\0", 15), kDamaged},
      {"no file", 0, "", kCatalogueNotFound},
  };
  add("DAMAGE.Q");
  const std::string good = indexFile();
  for (const Case& c : cases) {
    {
      // Every case starts from the same good file, so the damage of one case does not carry over
      // into the next. The missing file is also put back this way.
      std::ofstream(qm_.path(kIndex), std::ios::binary | std::ios::trunc) << good;
    }
    if (c.Bytes.empty()) {
      unlink(qm_.path(kIndex).c_str());
    } else {
      patch(c.At, c.Bytes);
    }
    const int before = cattest::damageMessages(qm_.dir(), "catalogue");
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    EXPECT_EQ(reload(), c.Expected) << c.What;
    EXPECT_EQ(cattest::damageMessages(qm_.dir(), "catalogue"), before + 1) << c.What;
    LQH* e = nullptr;
    // The entry of DAMAGE.Q must not be in the tables after a failed load, whichever part of the
    // file was damaged.
    EXPECT_EQ(aotLocateEntryByName(td(), objName("DAMAGE.Q").data(), 48, 1, &e), kNotFound);
  }
}

// Killed between the forced write of an entry and the mark of its slot:
// the slot stays free and the entry is not loaded.
TEST_F(Index, ACrashBeforeTheSlotMarkLeavesTheSlotFree) {
  // This entry takes slot 0, so the peer's entry goes to slot 1.
  add("KEPT.Q");
  // The fault kills the process that reaches it, so the addition has to run in a peer and not in
  // the test program.
  PeerRun r = peer({qm_.dir(), "indexadd", "LOST.Q", "10001"},
                   {"VKM_FAULTS=aoiEnsureEntry.written=kill"});
  ASSERT_TRUE(WIFSIGNALED(r.Status) && WTERMSIG(r.Status) == SIGKILL) << r.Status << r.Out;
  EXPECT_NE(r.Out.find("slot=1"), std::string::npos) << r.Out;
  const std::string f = indexFile();
  EXPECT_EQ(f.substr(1024 + 128 + 1, 48), objName("LOST.Q"));  // written, forced
  // The marks start at 516, so 517 belongs to slot 1. The mark decides whether a slot is used,
  // which makes the bytes already written at 1152 harmless.
  EXPECT_EQ(f[517], '\0');                                      // not marked
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(lock.Code, 0u);
  u32 slot = 0;
  ASSERT_EQ(aoiAllocEntry(td(), &slot), 0u);
  EXPECT_EQ(slot, 1u);
  ASSERT_EQ(reload(), 0u);
  LQH* e = nullptr;
  EXPECT_EQ(aotLocateEntryByName(td(), objName("LOST.Q").data(), 48, 1, &e), kNotFound);
  EXPECT_EQ(aotLocateEntryByName(td(), objName("KEPT.Q").data(), 48, 1, &e), 0u);
}

// Every write is forced while no recovery log runs, and only then.
TEST_F(Index, WritesAreForcedWhileNoLogRuns) {
  LQH* e = nullptr;
  {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    ASSERT_EQ(makeEntry(td(), "FORCED.Q", aocTYPE_LOCAL_QUEUE, &e), 0u);
  }
  // With the force made to fail, the result of an addition tells whether a force was attempted at
  // all.
  setenv("VKM_FAULTS", "adiForceFile.EIO=fail", 1);
  xcsFaultReset();
  EXPECT_NE(aoiAddEntry(td(), e), 0u);
  // The mark must not be set when forcing the entry failed, so the slot still counts as free.
  EXPECT_EQ(indexFile()[516], '\0');
  qm_.asab().StateFlags |= asabSTATE_LOG_STARTED;
  // The fault is armed again, so the success that follows means that the force was not called, not
  // that the fault was used up.
  xcsFaultReset();
  EXPECT_EQ(aoiAddEntry(td(), e), 0u);
  // The state is put back before the fixture's teardown, which would otherwise run as if a log had
  // been started.
  qm_.asab().StateFlags = 0;
  EXPECT_EQ(indexFile()[516], 'I');
}

}  // namespace
