// One catalogued object: enquiry with and without its entry lock, the
// object doctor's reads, upgrades and writes, updates, trigger counts,
// damage and its message, file locations, and the entry-lock counts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "aqm.h"
#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "zutrc.h"

namespace {

using cattest::makeEntry;
using cattest::objName;

constexpr xcsRC kNotFound = arcE_OBJECT_NOT_FOUND, kWounded = arcW_OBJECT_WOUNDED,
                kStopAll = xecSTOP_ALL, kUnexpected = lrcE_UNEXPECTED_ERROR,
                kOutOfSpace = arcW_OUT_OF_SPACE, kBadParameter = arcE_BAD_PARAMETER;

// Entries are put straight into the catalogue, so they have no file until a test gives them one
// with aodCreate, withFile or writeFile. The state flags passed to entry() steer whether an
// enquiry has to go to that file.
class Objects : public cattest::Catalogue {
 protected:
  void TearDown() override {
    // The queue layer goes down while the catalogue it was started on still stands, so this comes
    // before the base class. queues_ is set after a good start, so a failed start is not followed
    // by a shutdown.
    if (queues_) aqmShutdown(td(), 0);
    Catalogue::TearDown();
  }
  // The queue layer started, for the tests whose queues are accessed.
  void startQueues() {
    ASSERT_EQ(aqmStartup(td()), 0u);
    queues_ = true;
  }
  // The change lock is held just while the entry is made; the caller gets it back with no
  // catalogue lock held. The state is OR-ed in, so 0 adds nothing to the flags makeEntry set,
  // while the default marks the definition as current.
  LQH* entry(const std::string& name, u32 type, u32 state = aocFLAG_DEF_CURRENT) {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    LQH* e = nullptr;
    EXPECT_EQ(makeEntry(td(), name, type, &e), 0u);
    e->Detail.Flags |= state;
    return e;
  }
  // Writes a local queue's file from its entry's record.
  void withFile(LQH* e) {
    aocSetAttrWord(e->Attributes, aocATTR_Q_TYPE, 1);
    ADHA a{};
    memcpy(a.EyeCatcher, "ADHA", 4);
    a.Version = 8;
    // The file gets the entry's own real name, and its identity below is the entry's QID, hash
    // first and then UID, so file and entry agree.
    snprintf(a.FileName, sizeof a.FileName, "%s", e->Detail.RealName);
    a.FileId[0] = e->Detail.Qid.Hash;
    a.FileId[1] = e->Detail.Qid.Uid;
    EXPECT_EQ(adhCreate(td(), &a, adhCREATE_REPLACE, 0), 0u);
    EXPECT_EQ(aqmCreateQueue(td(), e, e->Attributes, &a, 1), 0u);
    adhClose(td(), &a, 0);
  }
  bool queues_ = false;
  void writeFile(const std::string& rel, const std::string& bytes) {
    const std::string p = qm_.path(rel);
    // Makes just the last directory level: for "qmanager/QMANAGER" that is qmanager, whose parent
    // must exist. The result is ignored because the directory may be there already.
    mkdir(p.substr(0, p.rfind('/')).c_str(), 0770);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a caller has it read.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string file(const LQH* e) { return vkmtest::readFile(qm_.path(e->Detail.RealName)); }
  xcsRC enquire(const std::string& name, u32 type, void* attrs, LQH** e, u32 mode) {
    return aocEnquireObject(td(), objName(name).data(), 48, type, attrs, e, mode);
  }
  // Any nonzero answer counts as held. The value is not compared with the calling thread, so this
  // tells that the entry is locked, not by whom.
  bool owned(LQH* e) {
    u32 o = 0;
    xcsQueryMutexSem(e->EntryMutex, &o);
    return o != 0;
  }
  // Writes the name into the entry directly and moves no trigger count. A test that needs the
  // counts right calls aocSetTriggerers afterwards or goes through aocUpdateObject instead.
  void setInitQ(LQH* e, const std::string& name) {
    memcpy(e->Attributes + aocATTR_Q_INITQ_NAME, objName(name).data(), 48);
  }
};

TEST_F(Objects, EnquiryReturnsTheDefinitionWithOrWithoutTheEntryLock) {
  LQH* p = entry("ENQ.P", aocTYPE_PROCESS);
  // Fills bytes 56 to 155, just after the 48-byte name at offset 8, so that the comparison over
  // AttrLength would notice a copy that stopped at the name.
  memset(p->Attributes + 56, 'x', 100);
  u8 attrs[aocATTR_MAX] = {};
  LQH* e = nullptr;
  ASSERT_EQ(enquire("ENQ.P", aocTYPE_PROCESS, attrs, &e, 0), 0u);
  EXPECT_EQ(e, p);
  EXPECT_EQ(memcmp(attrs, p->Attributes, p->AttrLength), 0);
  EXPECT_EQ(qm_.atab()->QLockCount, 0);
  EXPECT_FALSE(owned(p));
  // Null attributes ask for the entry alone. With aocLOCK_KEEP_ENTRY the lock outlives the call,
  // and the caller owes the unlock below.
  ASSERT_EQ(enquire("ENQ.P", aocTYPE_PROCESS, nullptr, &e, aocLOCK_KEEP_ENTRY), 0u);
  EXPECT_TRUE(owned(p));
  EXPECT_EQ(qm_.atab()->QLockCount, 1);
  EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_ENTRY);
  ASSERT_EQ(aocUnlockQHandle(td(), p), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
  EXPECT_EQ(enquire("NO.SUCH", aocTYPE_PROCESS, nullptr, &e, 0), kNotFound);
  // A queue whose storage is not accessed yet is accessed on the way.
  startQueues();
  withFile(entry("ENQ.Q", aocTYPE_LOCAL_QUEUE, 0));
  EXPECT_EQ(enquire("ENQ.Q", aocTYPE_ANY_QUEUE, attrs, &e, 0), 0u);
  EXPECT_EQ(memcmp(attrs, "LLQA", 4), 0);
}

TEST_F(Objects, ADamagedObjectIsReturnedWoundedAndStaysLockedWhenAsked) {
  LQH* q = entry("HURT.Q", aocTYPE_LOCAL_QUEUE, 0);
  ASSERT_EQ(aocMarkDamagedObject(td(), q), 0u);
  u8 attrs[aocATTR_MAX] = {};
  LQH* e = nullptr;
  // The wounded code is not an empty answer: the entry and its attributes are both filled in, and
  // without the keep flag the entry lock is released as on success.
  EXPECT_EQ(enquire("HURT.Q", aocTYPE_LOCAL_QUEUE, attrs, &e, 0), kWounded);
  EXPECT_EQ(e, q);
  EXPECT_EQ(memcmp(attrs, "LLQA", 4), 0);
  EXPECT_FALSE(owned(q));
  // The lock is kept although the return code is not zero, so a caller has to unlock after a
  // wounded answer too, or the count stays at 1.
  EXPECT_EQ(enquire("HURT.Q", aocTYPE_LOCAL_QUEUE, attrs, &e, aocLOCK_KEEP_ENTRY), kWounded);
  EXPECT_TRUE(owned(q));
  EXPECT_EQ(qm_.atab()->QLockCount, 1);
  ASSERT_EQ(aocUnlockQHandle(td(), q), 0u);
}

// A definition held only in a file that is gone: the object is damaged;
// the queue manager's own object, once the redo pass is done, stops it.
TEST_F(Objects, AMissingObjectFileMarksTheObjectDamaged) {
  LQH* p = entry("MISSING.P", aocTYPE_PROCESS, aocFLAG_DEF_TO_READ);
  // Messages are compared as a difference from this count, so any written earlier do not disturb
  // the check.
  const int before = cattest::damageMessages("MISSING.P", "process");
  LQH* e = nullptr;
  EXPECT_EQ(enquire("MISSING.P", aocTYPE_PROCESS, nullptr, &e, 0), kWounded);
  EXPECT_NE(p->Detail.Flags & aocFLAG_DAMAGED, 0u);
  EXPECT_EQ(cattest::damageMessages("MISSING.P", "process"), before + 1);
  LQH* qm = entry("", aocTYPE_QMGR, aocFLAG_DEF_TO_READ);
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  EXPECT_EQ(aocEnquireObject(td(), nullptr, 0, aocTYPE_QMGR, nullptr, &e, 0), kStopAll);
  // The stop leaves the entry unmarked. With the state flags cleared, the same enquiry merely
  // answers wounded.
  EXPECT_EQ(qm->Detail.Flags & aocFLAG_DAMAGED, 0u);
  qm_.asab().StateFlags = 0;
  EXPECT_EQ(aocEnquireObject(td(), nullptr, 0, aocTYPE_QMGR, nullptr, &e, 0), kWounded);
  EXPECT_EQ(qm_.atab()->QLockCount, 0);
}

// Records of older levels are upgraded and their files rewritten at once.
TEST_F(Objects, TheDoctorUpgradesOlderRecordsAndRewritesTheirFiles) {
  // FileLength is the size of the old file written for the row, Version the level stored in it and
  // NewVersion the level expected in both the entry and the rewritten file.
  struct Case {
    u32 Type;
    u32 FileLength;
    u32 Version;
    u32 NewVersion;
  };
  const Case cases[] = {
      {aocTYPE_PROCESS, 636, 1, 2},
      {aocTYPE_QMGR, 300, 2, 4},
      {aocTYPE_QMGR, 816, 3, 4},
  };
  for (const Case& c : cases) {
    const std::string name = c.Type == aocTYPE_QMGR ? "" : "OLD.PROC";
    LQH* e = entry(name, c.Type, aocFLAG_DEF_TO_READ);
    std::string bytes(c.FileLength, ' ');
    memcpy(bytes.data(), c.Type == aocTYPE_QMGR ? "LQMA" : "LPRA", 4);
    memcpy(bytes.data() + 4, &c.Version, 4);
    memcpy(bytes.data() + 8, objName(c.Type == aocTYPE_QMGR ? "QM.NAME" : name).data(), 48);
    writeFile(e->Detail.RealName, bytes);
    // The entry's length is set apart from the file's: the second row has a 300-byte file under an
    // entry of 816 bytes, so the doctor must cope with a file shorter than the record.
    e->AttrLength = c.Type == aocTYPE_QMGR ? 816 : 636;
    ASSERT_EQ(aocObjectDoctor(td(), e, 1), 0u) << c.Type;
    EXPECT_EQ(e->Detail.Flags & aocFLAG_DEF_STATE, aocFLAG_DEF_CURRENT);
    EXPECT_EQ(aocAttrWord(e->Attributes, 4), c.NewVersion);
    // The file is read back because an upgrade made in the entry alone would pass the checks
    // above.
    const std::string f = file(e);
    u32 v = 0;
    memcpy(&v, f.data() + 4, 4);
    EXPECT_EQ(v, c.NewVersion);
    if (c.Type == aocTYPE_PROCESS) {
      EXPECT_EQ(e->AttrLength, 656u);
      EXPECT_EQ(f.size(), 656u);
      // The upgrade appends 20 bytes to the 636. The date takes 10 characters and two blanks, 636
      // to 647, with its first dash after the four-digit year at 640; the time takes 648 to 655,
      // with its first dot at 650.
      EXPECT_EQ(f.substr(636 + 4, 1), "-");  // "%Y-%m-%d  "
      EXPECT_EQ(f.substr(648 + 2, 1), ".");  // "%H.%M.%S"
    } else {
      EXPECT_EQ(e->AttrLength, 816u);
      EXPECT_EQ(f.size(), 816u);
      EXPECT_EQ(aocAttrWord(e->Attributes, 812), 100u);
      // The seven characters of the name lose their padding and gain an underscore, filling 764 to
      // 771. A date follows at 772, which puts its first dash at 776.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(e->Attributes) + 764, 8), "QM.NAME_");
      EXPECT_EQ(e->Attributes[764 + 8 + 4], '-');
      // A 300-byte file ends before these words, so their values must come from the upgrade. The
      // 816-byte file already covers both offsets, so they are not checked for it.
      if (c.Version == 2) {
        EXPECT_EQ(aocAttrWord(e->Attributes, 328), 1u);
        EXPECT_EQ(aocAttrWord(e->Attributes, 332), 0u);
      }
    }
    // The queue manager rows share the empty name, so each round takes its entry out again before
    // the next adds one. The entry is unlinked before its storage is freed.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    aotRemoveEntries(td(), e, 0);
    aotDeallocateEntry(td(), e);
  }
}

TEST_F(Objects, AProcessUpdateReachesItsFileUnlessItCannotBeLogged) {
  LQH* p = entry("UPD.P", aocTYPE_PROCESS);
  // The file must exist before the updates: the refused one below falls back on what it holds.
  ASSERT_EQ(aodCreate(td(), p, 0), 0u);
  ASSERT_EQ(aodWrite(td(), p), 0u);
  u8 update[aocATTR_MAX];
  memcpy(update, p->Attributes, sizeof update);
  memset(update + 56, 'U', 64);
  ASSERT_EQ(aocUpdateObject(td(), p, update), 0u);
  EXPECT_EQ(file(p), std::string(reinterpret_cast<char*>(update), 656));
  EXPECT_EQ(p->Detail.Flags & aocFLAG_DEF_STATE, aocFLAG_DEF_CURRENT);
  // With a log running the change must be logged first; when it cannot
  // be, the entry goes back to the file's definition.
  qm_.asab().StateFlags |= asabSTATE_LOG_STARTED;
  u8 second[aocATTR_MAX];
  memcpy(second, update, sizeof second);
  memset(second + 56, 'V', 64);
  // Only the state flag says that a log is running, so the record cannot be written. The 'U' bytes
  // of the first update must then survive in the entry and the file, with no 'V' in either.
  EXPECT_EQ(aocUpdateObject(td(), p, second), kUnexpected);
  qm_.asab().StateFlags = 0;
  EXPECT_EQ(memcmp(p->Attributes, update, 656), 0);
  EXPECT_EQ(file(p), std::string(reinterpret_cast<char*>(update), 656));
  EXPECT_EQ(p->Detail.Flags & aocFLAG_DEF_STATE, aocFLAG_DEF_CURRENT);
}

TEST_F(Objects, ANamelistUpdateCarriesItsNamesBothWays) {
  LQH* n = entry("UPD.NL", aocTYPE_NAMELIST);
  ASSERT_EQ(aodCreate(td(), n, 0), 0u);
  const std::string names = objName("ONE") + objName("TWO");
  u8 record[200] = {};
  memcpy(record, "LNRA", 4);
  // Two names of 48 bytes each make 96.
  aocSetAttrWord(record, aocATTR_NAMES_LENGTH, 96);
  const char* from = names.data();
  // The record carries the address of the names, not the names themselves, so the string has to
  // stay alive until the update returns. memcpy stores the pointer without relying on the field's
  // alignment.
  memcpy(record + aocATTR_NAMES_ADDRESS, &from, sizeof from);
  ASSERT_EQ(aocUpdateObject(td(), n, record), 0u);
  // The names follow the 152 bytes of fixed attributes in the file.
  EXPECT_EQ(file(n).substr(152), names);
  char out[96] = {};
  u8 attrs[200] = {};
  char* to = out;
  // For an enquiry the same field works the other way: the caller puts in the address of its own
  // buffer before the call, and the names are copied there.
  memcpy(attrs + aocATTR_NAMES_ADDRESS, &to, sizeof to);
  LQH* e = nullptr;
  ASSERT_EQ(enquire("UPD.NL", aocTYPE_NAMELIST, attrs, &e, 0), 0u);
  EXPECT_EQ(std::string(out, 96), names);
  EXPECT_EQ(aocAttrWord(attrs, aocATTR_NAMES_LENGTH), 96u);
}

// Changing a local queue's initiation queue moves one trigger count.
TEST_F(Objects, AChangedInitiationQueueMovesOneTriggerCount) {
  startQueues();
  LQH* a = entry("INIT.A", aocTYPE_LOCAL_QUEUE, 0);
  LQH* b = entry("INIT.B", aocTYPE_LOCAL_QUEUE, 0);
  LQH* x = entry("TRIGGERED", aocTYPE_LOCAL_QUEUE, 0);
  // Set before withFile, so that the queue is created from a record that already names its
  // initiation queue.
  setInitQ(x, "INIT.A");
  for (LQH* q : {a, b, x}) withFile(q);
  // Held to the end of the test, because an update that moves a trigger count is refused without
  // it.
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(aocSetTriggerers(td()), 0u);
  EXPECT_EQ(a->Detail.TriggererCount, 1u);
  EXPECT_EQ(b->Detail.TriggererCount, 0u);
  u8 record[aocATTR_MAX];
  memcpy(record, x->Attributes, sizeof record);
  memcpy(record + aocATTR_Q_INITQ_NAME, objName("INIT.B").data(), 48);
  ASSERT_EQ(aocUpdateObject(td(), x, record), 0u);
  EXPECT_EQ(a->Detail.TriggererCount, 0u);
  EXPECT_EQ(b->Detail.TriggererCount, 1u);
  // A blank name means no initiation queue: the old one loses its count and no other gains.
  memset(record + aocATTR_Q_INITQ_NAME, ' ', 48);
  ASSERT_EQ(aocUpdateObject(td(), x, record), 0u);
  EXPECT_EQ(b->Detail.TriggererCount, 0u);
  // The initiation queues found name it.
  setInitQ(a, "INIT.B");
  char names[2 * 48];
  // On entry the number of 48-byte slots in names, on return the number of queues found. INIT.A is
  // found although setInitQ moved no count, so the scan goes by the attributes and not by
  // TriggererCount.
  u32 count = 2;
  ASSERT_EQ(aotScanForTriggerers(td(), objName("INIT.B").data(), names, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(names, 48), objName("INIT.A"));
}

TEST_F(Objects, ATriggerCountChangeNeedsTheCatalogueMutex) {
  entry("INIT.C", aocTYPE_LOCAL_QUEUE, 0);
  LQH* x = entry("TRIGGERED.2", aocTYPE_LOCAL_QUEUE, 0);
  u8 record[aocATTR_MAX];
  memcpy(record, x->Attributes, sizeof record);
  memcpy(record + aocATTR_Q_INITQ_NAME, objName("INIT.C").data(), 48);
  // entry() has released its lock by now, so this update, of the same sort as the ones that
  // succeed under the lock, is refused.
  EXPECT_EQ(aocUpdateObject(td(), x, record), kUnexpected);
}

// Damage is marked once, with one message naming the object and its class.
TEST_F(Objects, DamageIsMarkedOnceWithOneMessage) {
  struct Case {
    const char* Name;
    u32 Type;
    const char* Word;
  };
  const Case cases[] = {
      {"DMG.Q", aocTYPE_LOCAL_QUEUE, "queue"},     {"DMG.A", aocTYPE_ALIAS_QUEUE, "queue"},
      {"DMG.P", aocTYPE_PROCESS, "process"},       {"DMG.NL", aocTYPE_NAMELIST, "namelist"},
      {"DMG.S", aocTYPE_SCRATCHPAD, "scratchpad"}, {"", aocTYPE_QMGR, "qmgr"},
  };
  for (const Case& c : cases) {
    LQH* e = entry(c.Name, c.Type, 0);
    // The queue manager's entry has an empty name, so its message shows the directory instead.
    const std::string shown = c.Type == aocTYPE_QMGR ? qm_.dir() : c.Name;
    const int before = cattest::damageMessages(shown, c.Word);
    ASSERT_EQ(aocMarkDamagedObject(td(), e), 0u);
    // Marking again succeeds but adds no message; the difference below must be 1, not 2.
    ASSERT_EQ(aocMarkDamagedObject(td(), e), 0u);
    EXPECT_EQ(cattest::damageMessages(shown, c.Word), before + 1) << c.Name;
    EXPECT_NE(e->Detail.Flags & aocFLAG_DAMAGED, 0u);
  }
}

TEST_F(Objects, RealNameBuffersAndKinds) {
  LQH* q = entry("WHERE.Q", aocTYPE_LOCAL_QUEUE, 0);
  struct Case {
    const char* Name;
    u32 Type;
    u32 FileSize;
    u32 KindSize;
    xcsRC Expected;
    const char* File;
    const char* Kind;
  };
  // The file name needs 15 bytes with its terminator, so 10 is too small; the kind needs 7 without
  // one, so 7 fits and 5 does not. A null File or Kind marks the buffer that must stay empty,
  // while the other is still filled.
  const Case cases[] = {
      {"WHERE.Q", aocTYPE_ANY_QUEUE, 129, 7, 0, "queues/WHERE!Q", "*USRSPC"},
      {"", aocTYPE_CATALOGUE, 129, 7, 0, "qmanager/QVKMOBJCAT", "*USRIDX"},
      {"", aocTYPE_QMGR, 129, 7, 0, "qmanager/QMANAGER", "*USRSPC"},
      {"WHERE.Q", aocTYPE_LOCAL_QUEUE, 129, 5, kOutOfSpace, "queues/WHERE!Q", nullptr},
      {"WHERE.Q", aocTYPE_LOCAL_QUEUE, 10, 7, kOutOfSpace, nullptr, "*USRSPC"},
      {"NOT.THERE", aocTYPE_LOCAL_QUEUE, 129, 7, kNotFound, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char loc[200] = {};
    char fileName[200] = {};
    // One byte more than the kind and zeroed, because the kind is returned in 7 bytes with no room
    // for a terminator.
    char kind[8] = {};
    u32 locLen = sizeof loc;
    u32 fileLen = c.FileSize;
    u32 kindLen = c.KindSize;
    const std::string n = objName(c.Name);
    EXPECT_EQ(aocEnquireRealName(td(), n.data(), 48, c.Type, loc, &locLen, fileName, &fileLen,
                                 kind, &kindLen),
              c.Expected)
        << c.Name << " " << c.Type;
    if (c.Expected == kNotFound) continue;
    EXPECT_EQ(locLen, qm_.location().size() + 1);
    // The length comes back as the one needed, 7 even where 5 was passed, so a caller can retry
    // with a larger buffer.
    EXPECT_EQ(kindLen, 7u);
    if (c.File != nullptr) {
      EXPECT_STREQ(fileName, c.File);
      EXPECT_STREQ(loc, qm_.location().c_str());
    } else {
      EXPECT_EQ(fileName[0], '\0');
      EXPECT_EQ(fileLen, strlen("queues/WHERE!Q") + 1);
    }
    EXPECT_EQ(std::string(kind), c.Kind != nullptr ? c.Kind : "");
  }
  // A damaged queue's names come back all the same.
  ASSERT_EQ(aocMarkDamagedObject(td(), q), 0u);
  char loc[200], fileName[200], kind[8];
  u32 l = sizeof loc, f = sizeof fileName, k = sizeof kind;
  EXPECT_EQ(aocEnquireRealName(td(), objName("WHERE.Q").data(), 48, 1, loc, &l, fileName, &f,
                               kind, &k),
            kWounded);
  EXPECT_STREQ(fileName, "queues/WHERE!Q");
  EXPECT_EQ(aocEnquireRealName(td(), objName("WHERE.Q").data(), 48, 0x200000, loc, &l, fileName,
                               &f, kind, &k),
            kBadParameter);
  EXPECT_EQ(aocEnquireVKName(td(), nullptr, nullptr, nullptr, nullptr), kStopAll);
}

// The entry locks count in the thread's anchor; the entry-lock step
// reports a thread that holds an entry but neither the catalogue lock nor
// the transaction data mutex.
TEST_F(Objects, EntryLocksAreCountedAndTheirOrderWatched) {
  LQH* a = entry("LOCK.A", aocTYPE_LOCAL_QUEUE, 0);
  LQH* b = entry("LOCK.B", aocTYPE_LOCAL_QUEUE, 0);
  ATAB* t = qm_.atab();
  // The watch shows itself as a trace record and not as a return code, so the test counts records:
  // the first lock must add none, the second one.
  const int before = coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle, 1);
  ASSERT_EQ(aouLockQHandle(td(), a), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle, 1), before);
  ASSERT_EQ(aouLockQHandle(td(), b), 0u);  // holds an entry, no catalogue lock
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle, 1), before + 1);
  EXPECT_EQ(t->QLockCount, 2);
  EXPECT_EQ(t->LockFlags, atabLOCK_ENTRY);
  // Released in the order they were taken: the flag belongs to all held entries together and
  // clears when the count reaches 0.
  ASSERT_EQ(aouUnlockQHandle(td(), a), 0u);
  EXPECT_EQ(t->QLockCount, 1);
  EXPECT_EQ(t->LockFlags, atabLOCK_ENTRY);
  ASSERT_EQ(aouUnlockQHandle(td(), b), 0u);
  EXPECT_EQ(t->QLockCount, 0);
  EXPECT_EQ(t->LockFlags, 0u);
  // Under the catalogue lock the second entry is in order.
  cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
  ASSERT_EQ(aouLockQHandle(td(), a), 0u);
  ASSERT_EQ(aouLockQHandle(td(), b), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockQHandle, 1), before + 1);
  // Freeing a locked entry releases its mutex and the count.
  ASSERT_EQ(aotRemoveEntries(td(), b, 0), 0u);
  ASSERT_EQ(aotDeallocateEntry(td(), b), 0u);
  EXPECT_EQ(t->QLockCount, 1);
  ASSERT_EQ(aocUnlockQHandle(td(), a), 0u);
  EXPECT_EQ(t->QLockCount, 0);
}

}  // namespace
