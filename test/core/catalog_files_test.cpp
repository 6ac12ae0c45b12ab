// Object file names and object files of the catalogue, and the catalogue
// lock's modes across processes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "xcsfault.h"

namespace {

using cattest::makeEntry;
using cattest::objName;

// Checks how catalogue objects get their file names, how definition files are created, written,
// read back and deleted, and how the catalogue lock behaves between processes and threads. The
// file tests build an entry under the change lock, put bytes into its file or its attributes, and
// then compare what the other side holds after a read or write. The lock tests call the lock
// routines directly and watch both the return codes and the lock flags in the thread's block. One
// of them needs a second process as the holder, because it has to die with the lock held.
constexpr xcsRC kBadParameter = arcE_BAD_PARAMETER, kFileError = arcE_FILE_ERROR,
                kMissing = arcE_OBJECT_MISSING, kDamaged = arcE_OBJECT_DAMAGED;

class ObjectFiles : public cattest::Catalogue {
 protected:
  // The name limit lives in the process environment, so it would also mangle the names of later
  // tests in this process if it stayed set.
  void TearDown() override {
    unsetenv("VKM_TEST_NAME_MAX");
    Catalogue::TearDown();
  }
  // A refused name comes back as an empty string; a caller that wants the reason passes rc. The
  // default hash and uid matter only where the name has to be mangled.
  std::string realName(const std::string& name, u16 type, u32 hash = 0x12345678, u32 uid = 7,
                       xcsRC* rc = nullptr) {
    char buf[129];
    const std::string n = objName(name);
    const xcsRC r = aouObtainRealName(td(), n.data(), 48, type, hash, uid, buf, sizeof buf);
    if (rc != nullptr) *rc = r;
    return r == 0 ? std::string(buf) : std::string();
  }
  // The change lock is held only while the entry is made and is released on return, so a test can
  // take the locks itself afterwards without holding one already.
  LQH* entry(const std::string& name, u32 type) {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    LQH* e = nullptr;
    EXPECT_EQ(makeEntry(td(), name, type, &e), 0u);
    return e;
  }
  // Only the last directory of the path is made, and the result of mkdir is ignored because the
  // directory may already exist. Earlier contents of the file are cut off.
  void writeFile(const std::string& rel, const std::string& bytes) {
    const std::string p = qm_.path(rel);
    mkdir(p.substr(0, p.rfind('/')).c_str(), 0770);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string file(const std::string& rel) { return vkmtest::readFile(qm_.path(rel)); }
};

// A dot becomes '!' and a slash becomes '&', while '_' and '%' pass unchanged. A queue gets a
// directory of its own with a file q in it. The queue manager, the authority file and the
// catalogue have fixed names, whatever name is passed in.
TEST_F(ObjectFiles, FileNamesOfEveryType) {
  struct Case {
    const char* Name;
    u16 Type;
    const char* Expected;
  };
  const Case cases[] = {
      {"A.B/C", aocTYPE_ANY_QUEUE, "queues/A!B&C/q"},
      {"MY.PROC", aocTYPE_PROCESS, "procdef/MY!PROC"},
      {"ANY", aocTYPE_QMGR, "qmanager/QMANAGER"},
      {"ANY", aocTYPE_AUTH_FILE, "auth/QAADMIN"},
      {"", aocTYPE_CATALOGUE, "qmanager/QVKMOBJCAT"},
      {"PAD_1", aocTYPE_SCRATCHPAD, "scratch/PAD_1"},
      {"NL%2", aocTYPE_NAMELIST, "namelist/NL%2"},
  };
  for (const Case& c : cases) EXPECT_EQ(realName(c.Name, c.Type), c.Expected) << c.Name;
}

// Names become paths: only the characters of object names pass, and the
// catalogue's own ghost names.
TEST_F(ObjectFiles, NamesThatCannotBeObjectNamesAreRefused) {
  struct Case {
    std::string Name;
    xcsRC Expected;
  };
  const Case cases[] = {
      {"", kBadParameter},
      {"..", 0},  // dots become '!': "queues/!!/q"
      {"A*B", kBadParameter},
      {"A\\B", kBadParameter},
      {std::string("A\x01" "B"), kBadParameter},
      {"A-B", kBadParameter},
      {"!!GHOST!1A2B!3!FF!-1", 0},
      {"!!GHOST!1A2B!zz", kBadParameter},
  };
  for (const Case& c : cases) {
    xcsRC rc = 1;
    const std::string name = realName(c.Name, aocTYPE_ANY_QUEUE, 0x12345678, 7, &rc);
    EXPECT_EQ(rc, c.Expected) << c.Name;
    if (rc == 0) {
      EXPECT_EQ(name.find("/../"), std::string::npos) << name;
    }
  }
  // One byte less than the 129 that realName() passes is refused, even for a name as short as "Q":
  // the check is on the buffer's size, not on the length of the result.
  char small[128];
  EXPECT_EQ(aouObtainRealName(td(), objName("Q").data(), 48, 1, 0, 0, small, sizeof small),
            kBadParameter);
  // The buffer has the accepted size here, which leaves type 3 as the reason for the refusal.
  char buf[129];
  EXPECT_EQ(aouObtainRealName(td(), objName("Q").data(), 48, 3, 0, 0, buf, sizeof buf),
            kBadParameter);
}

// A name the file system cannot hold goes under @MANGLED, by its QID.
TEST_F(ObjectFiles, TooLongNamesAreMangledByQid) {
  setenv("VKM_TEST_NAME_MAX", "12", 1);  // components of up to 8 characters
  mkdir(qm_.path("queues").c_str(), 0770);
  // Both calls pass the same hash and differ in the uid, 3 against 4, which must be enough to keep
  // the mangled names apart.
  const std::string a = realName("A.VERY.LONG.NAME", aocTYPE_ANY_QUEUE, 0x00050000, 3);
  const std::string b = realName("ANOTHER.LONG.NAME", aocTYPE_ANY_QUEUE, 0x00050000, 4);
  EXPECT_EQ(a.rfind("queues/@MANGLED/", 0), 0u) << a;
  // The mangled part is 8 characters, just what the limit allows, followed by "/q": 16 + 8 + 2 =
  // 26 characters in the whole name.
  EXPECT_EQ(a.size(), std::string("queues/@MANGLED/").size() + 8 + 2) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(realName("SHORT", aocTYPE_ANY_QUEUE), "queues/SHORT/q");
}

// A process definition, a namelist and the queue manager object go to
// their files and come back as written; no file gives others any right.
TEST_F(ObjectFiles, DefinitionsReadBackAsWritten) {
  for (u32 type : {aocTYPE_PROCESS, aocTYPE_NAMELIST, aocTYPE_QMGR}) {
    LQH* e = entry(type == aocTYPE_QMGR ? "" : "DEF.OBJ", type);
    ASSERT_EQ(aodCreate(td(), e, 0), 0u);
    ASSERT_EQ(aodCheckFile(td(), e), 0u);
    // The fill starts at 12 because the bytes before it must survive: the eyecatcher is there, and
    // the handle of the names block is still read from the attributes below.
    for (u32 i = 12; i < e->AttrLength; ++i) e->Attributes[i] = static_cast<u8>(i * 7);
    if (type == aocTYPE_NAMELIST) {
      // The fill has also overwritten the names length, so a real one must be set before the
      // write: three names of 48 bytes, 144 in total.
      aocSetAttrWord(e->Attributes, aocATTR_NAMES_LENGTH, 3 * 48);
      void* names = nullptr;
      HSHMEMB h;
      memcpy(&h, e->Attributes + aocATTR_NAMES_HANDLE, sizeof h);
      ASSERT_EQ(xcsHSHMEMBtoPTRFn(&h, &names), 0u);
      memcpy(names, (objName("N1") + objName("N2") + objName("N3")).data(), 3 * 48);
    }
    ASSERT_EQ(aodWrite(td(), e), 0u);
    const std::string written(reinterpret_cast<char*>(e->Attributes), e->AttrLength);
    const std::string onDisk = file(e->Detail.RealName);
    EXPECT_EQ(onDisk.substr(0, e->AttrLength), written);
    if (type == aocTYPE_NAMELIST) {
      // The names follow straight after the 152 bytes of attributes, giving a file of 296 bytes.
      EXPECT_EQ(onDisk.size(), 152u + 144u);
      EXPECT_EQ(onDisk.substr(152), objName("N1") + objName("N2") + objName("N3"));
    } else {
      EXPECT_EQ(onDisk.size(), e->AttrLength);
    }
    std::string before(reinterpret_cast<char*>(e->Attributes), e->AttrLength);
    // Clearing the attributes first makes the comparison prove that the read brought them back,
    // rather than that they were never changed.
    memset(e->Attributes + 12, 0, e->AttrLength - 12);
    ASSERT_EQ(aodRead(td(), e), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->Attributes), e->AttrLength), before);
    struct stat st;
    ASSERT_EQ(stat(qm_.path(e->Detail.RealName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 007, 0u) << e->Detail.RealName;
    ASSERT_EQ(aodDelete(td(), e, 0), 0u);
    EXPECT_EQ(aodCheckFile(td(), e), kMissing);
    EXPECT_EQ(aodDelete(td(), e, 0), 0u);  // a missing file counts as deleted
  }
}

// Shorter files of older levels, and short files that are not.
TEST_F(ObjectFiles, ShortOlderFilesAreCompleted) {
  struct Case {
    u32 Type;
    u32 Length;
    xcsRC Expected;
    bool ZeroedAfter;  // bytes after the file's end zeroed, else kept
  };
  // The accepted lengths are exact. A queue manager file may have 300, 328 or 468 bytes but not
  // 500, and a process file 636 but not 600.
  const Case cases[] = {
      {aocTYPE_QMGR, 300, 0, true},      {aocTYPE_QMGR, 328, 0, false},
      {aocTYPE_QMGR, 468, 0, false},     {aocTYPE_QMGR, 500, kFileError, false},
      {aocTYPE_PROCESS, 636, 0, false},  {aocTYPE_PROCESS, 600, kFileError, false},
      {aocTYPE_NAMELIST, 100, kFileError, false},
  };
  for (const Case& c : cases) {
    LQH* e = entry(c.Type == aocTYPE_QMGR ? "" : "SHORT." + std::to_string(c.Length), c.Type);
    // The entry is filled with 0xAB and the file with 0x11, so a byte checked later shows whether
    // it came from the file, was zeroed, or was left alone.
    memset(e->Attributes, 0xAB, aocATTR_MAX);
    std::string bytes(c.Length, '\x11');
    memcpy(bytes.data(), c.Type == aocTYPE_QMGR ? "LQMA" : c.Type == aocTYPE_PROCESS ? "LPRA"
                                                                                      : "LNRA",
           4);
    writeFile(e->Detail.RealName, bytes);
    EXPECT_EQ(aodRead(td(), e), c.Expected) << c.Type << " " << c.Length;
    // After a refused read the attributes are not looked at; only the return code counts.
    if (c.Expected != 0) continue;
    EXPECT_EQ(e->Attributes[c.Length - 1], 0x11);
    if (c.Type == aocTYPE_QMGR) {
      // The read sets this word itself. In the 468-byte case the file covers offset 328 with 0x11
      // bytes, and the word must still come out as 1.
      EXPECT_EQ(aocAttrWord(e->Attributes, 328), 1u) << c.Length;
      // The byte checked lies behind both the file's end and the word at 328. Lengths 300 and 328
      // both give offset 332, and 468 gives 472.
      EXPECT_EQ(e->Attributes[c.Length == 300 ? 332 : c.Length + 4],
                c.ZeroedAfter ? 0 : 0xAB);
      // Offset 815 is the last byte of the 816 that a queue manager definition has, so the zeroing
      // must reach the very end.
      EXPECT_EQ(e->Attributes[815], c.ZeroedAfter ? 0 : 0xAB);
    } else {
      EXPECT_EQ(e->Attributes[655], 0xAB);
    }
  }
}

TEST_F(ObjectFiles, ANamesLengthAboveTheNamesBlockIsRefused) {
  LQH* e = entry("BIG.NL", aocTYPE_NAMELIST);
  std::string bytes(152, '\0');
  memcpy(bytes.data(), "LNRA", 4);
  // 257 names of 48 bytes make 12336 bytes.
  const u32 huge = 257 * 48;
  memcpy(bytes.data() + 148, &huge, 4);
  // The file really holds as many name bytes as its length word claims, so the read cannot be
  // refusing it for being too short.
  writeFile(e->Detail.RealName, bytes + std::string(huge, 'N'));
  EXPECT_EQ(aodRead(td(), e), kDamaged);
  EXPECT_NE(e->Detail.Flags & aocFLAG_DAMAGED, 0u);
  // From a caller, the update refuses it and changes nothing.
  LQH* f = entry("BIG.NL2", aocTYPE_NAMELIST);
  f->Detail.Flags |= aocFLAG_DEF_CURRENT;
  u8 record[200] = {};
  memcpy(record, "LNRA", 4);
  aocSetAttrWord(record, aocATTR_NAMES_LENGTH, huge);
  EXPECT_EQ(aocUpdateObject(td(), f, record), kBadParameter);
  EXPECT_EQ(memcmp(f->Attributes, "LNRA", 4), 0);
  // The record has the same eyecatcher as the entry, so it is the length, still 0, that shows
  // nothing was copied.
  EXPECT_EQ(aocAttrWord(f->Attributes, aocATTR_NAMES_LENGTH), 0u);
}

TEST_F(ObjectFiles, ALeftOverFileIsUsedUnlessReplaceIsAsked) {
  LQH* e = entry("LEFT.OVER", aocTYPE_PROCESS);
  writeFile(e->Detail.RealName, "old contents");
  // Records add up over the life of the process, so the test compares counts before and after
  // instead of expecting a fixed number.
  const int before = coretest::recordsWithProbe(getpid(), fn03::aodCreate, 2);
  EXPECT_EQ(aodCreate(td(), e, 0), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aodCreate, 2), before + 1);
  EXPECT_EQ(file(e->Detail.RealName), "old contents");
  EXPECT_EQ(aodCreate(td(), e, aodREPLACE), 0u);
  // Replacing empties the file at once; a new definition gets there only with a later write.
  EXPECT_EQ(file(e->Detail.RealName), "");
}

// The lock modes across processes: mode 2 holds back changes (65) but
// not enquiries (1); a holder's death hands the lock on.
TEST_F(ObjectFiles, CheckpointModeHoldsOffChangesNotEnquiries) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(nullptr);
  const pid_t middle = fork();
  if (middle == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const std::string path = std::string(VKM_TEST_PROGDIR) + "/catalog_peer";
    execl(path.c_str(), path.c_str(), qm_.dir().c_str(), "hold", "2", nullptr);
    // If the exec fails, the child must leave without running the test program's exit handlers.
    // The pipe then closes without the expected text and the parent's check fails.
    _exit(127);
  }
  // While the parent kept this write end open, a child that died early would never produce an end
  // of file, and the loop below would wait for ever.
  close(out[1]);
  char buf[64] = {};
  ssize_t got = 0;
  std::string said;
  // The peer's line may arrive in pieces, so the text is collected until it contains "held" or the
  // pipe ends.
  while (said.find("held") == std::string::npos &&
         (got = read(out[0], buf, sizeof buf - 1)) > 0) {
    said.append(buf, static_cast<size_t>(got));
  }
  ASSERT_NE(said.find("rc=00000000"), std::string::npos) << said;
  // An enquiry goes on beside it.
  ASSERT_EQ(aouLockObjectCatalogue(td(), aocLOCK_ENQUIRE), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_CATALOGUE);
  ASSERT_EQ(aouUnlockObjectCatalogue(td(), aocLOCK_ENQUIRE), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
  // A change waits until the holder is gone.
  std::atomic<bool> done{false};
  std::atomic<xcsRC> rc{1};
  std::thread changer([&] {
    cattest::QMgr* q = &qm_;
    ThreadData t = *q->td();
    // The thread works on a copy of the thread data with an ATAB of its own, so its lock flags do
    // not mix with those of the main thread.
    ATAB anchor{};
    memcpy(anchor.EyeCatcher, "ATAB", 4);
    t.DataThreadBlock = &anchor;
    rc = aouLockObjectCatalogue(&t, aocLOCK_CHANGE);
    done = true;
    if (rc == 0) aouUnlockObjectCatalogue(&t, aocLOCK_CHANGE);
  });
  usleep(300 * 1000);
  EXPECT_FALSE(done.load());
  // SIGKILL gives the holder no chance to unlock. The join below returns only if the waiting
  // change is given the lock all the same.
  kill(middle, SIGKILL);
  changer.join();
  EXPECT_EQ(rc.load(), 0u);
  close(out[0]);
  int status = 0;
  waitpid(middle, &status, 0);
}

// A thread that holds an entry mutex asks for the catalogue lock: the
// order is reported once and the lock is given all the same.
TEST_F(ObjectFiles, ALockTakenOutOfOrderIsReportedAndGiven) {
  // entry() has already released the catalogue lock, so the entry mutex really is the first lock
  // this thread holds.
  LQH* e = entry("ORDER.Q", aocTYPE_LOCAL_QUEUE);
  ASSERT_EQ(aocLockQHandle(td(), e), 0u);
  const int before = coretest::recordsWithProbe(getpid(), fn03::aouLockObjectCatalogue, 1);
  ASSERT_EQ(aouLockObjectCatalogue(td(), aocLOCK_CHANGE), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn03::aouLockObjectCatalogue, 1), before + 1);
  EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_CATALOGUE | atabLOCK_ENTRY);
  // Both locks were truly held, so both are released, and only then must the flags be back to 0.
  ASSERT_EQ(aouUnlockObjectCatalogue(td(), aocLOCK_CHANGE), 0u);
  ASSERT_EQ(aocUnlockQHandle(td(), e), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
  EXPECT_EQ(aouLockObjectCatalogue(td(), 3), kBadParameter);
}

}  // namespace
