// Trace control area, trace lock and trace file: keys, the shared area,
// switching the file on and off, record layouts, wrapping, and links
// planted in the trace directory.
#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "freshipc_support.h"
#include "vkmtest.h"
#include "xcsint.h"

namespace {

// Each case of the fixture below has a data root of its own, which its
// children move to.  The trace lock and area are keyed on a root's errors
// directory, and this program's own threads (a signal monitor that an
// earlier case left running, woken by every child that ends) open, and as
// root make, those of the program's root whenever their trace status check
// comes round; a child forked then would inherit them.
std::string caseRoot;
std::string root() { return caseRoot.empty() ? vkmtest::dataRoot() : caseRoot; }
std::string errorsDir() { return root() + "/errors"; }
std::string traceDir() { return root() + "/trace"; }
std::string traceFile(int pid, char last = 'C') {
  return traceDir() + "/KTL" + std::to_string(pid) + ".TR" + last;
}

bool ipcsShows(key_t key) {
  char k[16];
  snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(key));
  FILE* f = popen("ipcs -s -m", "r");
  if (f == nullptr) return false;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  return out.find(k) != std::string::npos;
}

void removeFilesIn(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  [[maybe_unused]] int rc = system(cmd.c_str());
}

// One record read back from a trace file.
struct Record {
  u32 hook;
  u32 typeWord;
  std::vector<u32> words;  // from offset 8
  std::string data;        // variable records: the data after the 24-byte head
  size_t size;             // bytes in the file, padding included
};

std::vector<Record> parse(const std::string& bytes) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    Record r;
    memcpy(&r.hook, bytes.data() + at, 4);
    memcpy(&r.typeWord, bytes.data() + at + 4, 4);
    size_t body = r.hook & 0xFFFF;
    size_t total = (8 + body + 3) & ~size_t{3};
    if (at + total > bytes.size()) break;
    const bool fixed = (r.hook & 0x000F0000) == 0x000E0000;
    for (size_t o = 8; o + 4 <= 8 + body && (fixed || o < 24); o += 4) {
      u32 w;
      memcpy(&w, bytes.data() + at + o, 4);
      r.words.push_back(w);
    }
    if (body > 16 && (r.hook & 0x000F0000) != 0x000E0000) r.data = bytes.substr(at + 24, body - 16);
    r.size = total;
    out.push_back(r);
    at += total;
  }
  return out;
}

xtrTraceControl* controlArea() { return static_cast<xtrTraceControl*>(xihProcess.TraceControlArea); }

// What the trace commands do: change the area under the lock, moving the
// counter before and after.
bool command(void (*change)(xtrTraceControl*)) {
  if (xtrGetTraceLock() != 0) return false;
  xtrTraceControl* a = controlArea();
  a->ChangeCounter++;
  change(a);
  a->ChangeCounter++;
  return xtrReleaseTraceLock() == 0;
}

// The tests of the fixture switch trace on through the area, which only
// root and the installation's user make: elsewhere there is none.
class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    VKMTEST_SKIP_UNLESS_INSTALLATION_USER("only they make the trace lock and area");
    // Each case starts, as in a program of its own, before any process
    // made the lock or the area of its root.
    static int cases = 0;
    caseRoot = vkmtest::dataRoot() + "/trace-case" + std::to_string(++cases);
    mkdir(caseRoot.c_str(), 0777);
    mkdir(errorsDir().c_str(), 0777);
    mkdir(traceDir().c_str(), 0777);
    mkdir((caseRoot + "/qmgrs").c_str(), 0775);
    std::ofstream(caseRoot + "/vks.ini").flush();
    convtest::writeCcsidTable(caseRoot, convtest::installedCcsidTable());
    semKey_ = xcsFtok(errorsDir().c_str(), 'S');
    memKey_ = xcsFtok(errorsDir().c_str(), 'M');
  }
  void TearDown() override {
    if (IsSkipped()) return;
    vkmtest::removeTraceIpc(root());
    EXPECT_FALSE(ipcsShows(semKey_));
    EXPECT_FALSE(ipcsShows(memKey_));
    removeFilesIn(caseRoot);
    caseRoot.clear();
  }
  key_t semKey_ = -1;
  key_t memKey_ = -1;
};

// As vkmtest::runInChild, with the child in the case's data root and
// holding nothing of the trace its parent has open: the area attached and
// the lock's id are dropped by hand (a traced call could run the trace
// status check, which would open them again).
int runInChild(const std::function<int()>& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VKM_DATA_ROOT", root().c_str(), 1);
    if (xihProcess.TraceControlArea != nullptr) shmdt(xihProcess.TraceControlArea);
    xihProcess.TraceControlArea = nullptr;
    xihProcess.TraceControlShmid = -1;
    xihProcess.xihTraceLockMutex = -1;
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

int startPrivate(HSUBPOOL* h) {
  return static_cast<int>(
      xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, h));
}

}  // namespace

TEST(Ftok, MissingFileGivesMinusOne) {
  EXPECT_EQ(xcsFtok((root() + "/no-such-file").c_str(), 'S'), static_cast<key_t>(-1));
}

TEST(Ftok, KeyFollowsDeviceAndInode) {
  struct stat st;
  ASSERT_EQ(stat(root().c_str(), &st), 0);
  const u32 dev = static_cast<u32>(st.st_dev);
  const u32 base = ((dev & 0x7F) << 24) | ((dev & 0x100) << 15) | (st.st_ino & 0x7FFFFF);
  EXPECT_EQ(static_cast<u32>(xcsFtok(root().c_str(), 'S')), base);
  EXPECT_EQ(static_cast<u32>(xcsFtok(root().c_str(), 'M')), base | 0x80000000u);
  EXPECT_EQ(static_cast<u32>(xcsFtok(root().c_str(), 'X')), base | 0x80000000u);
}

// The lock is the installation's group's to take; the area is written by
// its owner and group only.
TEST_F(TraceFile, LockIsTheInstallationGroupsAndAreaReadOnlyForOthers) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(xtrGetTraceLock() == 0);
    CHILD_CHECK(semctl(xihProcess.xihTraceLockMutex, 0, GETVAL) == 1);
    CHILD_CHECK(xtrReleaseTraceLock() == 0);
    CHILD_CHECK(semctl(xihProcess.xihTraceLockMutex, 0, GETVAL) == 0);
    struct semid_ds sd;
    CHILD_CHECK(semctl(xihProcess.xihTraceLockMutex, 0, IPC_STAT, &sd) == 0);
    CHILD_CHECK((sd.sem_perm.mode & 0777) == 0660);
    const group* vkm = getgrnam("vkm");
    CHILD_CHECK(vkm == nullptr || sd.sem_perm.gid == vkm->gr_gid);
    CHILD_CHECK(controlArea() != nullptr);
    CHILD_CHECK(memcmp(controlArea()->EyeCatcher, "XTTS", 4) == 0);
    struct shmid_ds md;
    CHILD_CHECK(shmctl(xihProcess.TraceControlShmid, IPC_STAT, &md) == 0);
    CHILD_CHECK((md.shm_perm.mode & 0777) == 0664);
    CHILD_CHECK(md.shm_segsz == 1000);
    // With the thread's history ring just begun: a call that wraps it runs
    // the trace status check, which would open the area again at once.
    xihThreadBlock()->HistoryIndex = 0;
    CHILD_CHECK(xtrReleaseCtlMem() == 0);
    CHILD_CHECK(xihProcess.TraceControlArea == nullptr && xihProcess.TraceControlShmid == -1);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(TraceFile, ReleaseOfALockNotTakenIsRefused) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(xtrGetTraceLock() == 0);
    const i32 real = xihProcess.xihTraceLockMutex;
    xihProcess.xihTraceLockMutex = real + 1;
    CHILD_CHECK(xtrReleaseTraceLock() == xecSTOP);
    xihProcess.xihTraceLockMutex = real;
    CHILD_CHECK(semctl(real, 0, GETVAL) == 1);  // nothing was released
    CHILD_CHECK(xtrReleaseTraceLock() == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(TraceFile, AreaWithoutEyecatcherIsClearedWhenAttached) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  int id = shmget(memKey_, 0, 0);
  ASSERT_GE(id, 0);
  void* p = shmat(id, nullptr, 0);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  memset(p, 0xAB, 1000);
  shmdt(p);
  status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    const auto* b = static_cast<const unsigned char*>(xihProcess.TraceControlArea);
    CHILD_CHECK(memcmp(b, "XTTS", 4) == 0);
    for (int i = 4; i < 1000; ++i) CHILD_CHECK(b[i] == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// Once the trace facility has ended nothing opens the area again: neither
// the end's own release nor a later traced call whose event wraps the
// thread's history ring (the wrap runs the trace status check).
TEST_F(TraceFile, AnEndedTraceOpensTheAreaNoMore) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(controlArea() != nullptr);
    xihThreadBlock()->HistoryIndex = xihHISTORY_SLOTS - 1;  // the next event wraps the ring
    CHILD_CHECK(xtrTerminate() == 0);
    CHILD_CHECK(controlArea() == nullptr);
    for (u32 i = 0; i < 2 * xihHISTORY_SLOTS; ++i) xcsCheckProcess(getpid());
    CHILD_CHECK(controlArea() == nullptr && xihProcess.TraceControlShmid == -1);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST_F(TraceFile, GlobalOptionsSwitchTheFileOnAndOff) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(controlArea() != nullptr);
    CHILD_CHECK(xihProcess.TraceFd < 0);
    const int pid = getpid();
    struct stat st;
    CHILD_CHECK(stat(traceFile(pid).c_str(), &st) != 0);

    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_ALL; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceFd >= 0);
    CHILD_CHECK(xihProcess.TraceOptions == xtrOPT_ALL);
    CHILD_CHECK(xihThreadBlock()->TraceFlag == 1 && xihThreadBlock()->TraceFlagCopy == 1);
    CHILD_CHECK(stat(traceFile(pid).c_str(), &st) == 0);
    CHILD_CHECK(S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0640);

    const u32 tid = xihThreadBlock()->xihTid;
    const u32 parmType = 0x1A000000u | (23u << 16) | 5u;
    trcgent(0x30E70000, parmType, 5, "abcde");
    std::string big(3000, 'q');
    trcgent(0x30E70000, 0x1D000000u, static_cast<u32>(big.size()), big.data());
    std::string huge(70000, 'h');
    trcgent(0x30E70000, 0x1D000000u, static_cast<u32>(huge.size()), huge.data());
    trchkgt(0x30D31500, 0x52000, 0, static_cast<u32>(pid), tid, 0);
    trchkgt(0x30D30200, (23u << 16) | 5u, 0, static_cast<u32>(pid), tid, 0);

    std::vector<Record> recs = parse(vkmtest::readFile(traceFile(pid)));
    const Record* small = nullptr;
    const Record* summary = nullptr;
    const Record* cut = nullptr;
    const Record* version = nullptr;
    const Record* entry = nullptr;
    for (const Record& r : recs) {
      if (r.typeWord == parmType && r.data == "abcde") small = &r;
      if (r.typeWord == 0x1D000000u && r.data.size() == 3000) summary = &r;
      if (r.typeWord == 0x1D000000u && r.data.size() > 60000) cut = &r;
      if (r.hook == 0x30DE0018 && r.typeWord == 0x15052000u) version = &r;
      if (r.hook == 0x30DE0018 && r.typeWord == 0x02170005u && r.words.size() == 6 &&
          r.words[3] == static_cast<u32>(pid)) {
        entry = &r;
      }
    }
    // A data record of 5 bytes: 24 + 5 + 3, the first word's low half 21.
    CHILD_CHECK(small != nullptr);
    CHILD_CHECK(small->hook == (0x30E70000u | 21u));
    CHILD_CHECK(small->size == 32);
    CHILD_CHECK(small->words[2] == static_cast<u32>(pid) && small->words[3] == tid);
    CHILD_CHECK(summary != nullptr && summary->hook == (0x30E70000u | 3016u));
    CHILD_CHECK(summary->data == big);
    // The 16-bit length word cannot say more: the data is cut to fit.
    CHILD_CHECK(cut != nullptr && cut->hook == 0x30E7FFFFu && cut->data.size() == 65519);
    // Fixed records are written when the admission test lets them in.
    CHILD_CHECK((version != nullptr) == (xtrTestKTLTrace(0x15, 0x05) == 1));
    if (version != nullptr) {
      CHILD_CHECK(version->size == 32 && version->words.size() == 6);
      CHILD_CHECK(version->words[2] == 0 && version->words[3] == static_cast<u32>(pid));
      CHILD_CHECK(version->words[4] == tid && version->words[5] == 0);
    }
    CHILD_CHECK((entry != nullptr) == (xtrTestKTLTrace(0x02, 23) == 1));

    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = 0; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceFd < 0 && xihProcess.TraceOptions == 0);
    CHILD_CHECK(xihThreadBlock()->TraceFlag == 0);
    CHILD_CHECK(stat(traceFile(pid).c_str(), &st) == 0);
    const off_t before = st.st_size;
    trcgent(0x30E70000, parmType, 5, "fghij");
    trchkgt(0x30D31500, 0x52000, 0, static_cast<u32>(pid), tid, 0);
    CHILD_CHECK(stat(traceFile(pid).c_str(), &st) == 0 && st.st_size == before);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(TraceFile, NoOptionsWriteNoFile) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    // A queue manager's entry does not apply to a process not connected to it.
    CHILD_CHECK(command([](xtrTraceControl* a) {
      snprintf(a->Entries[0].Name, sizeof a->Entries[0].Name, "QM1");
      a->Entries[0].Options = xtrOPT_ALL;
      a->Entries[0].SizeLimit = 5;
    }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceOptions == 0);
    CHILD_CHECK(xihProcess.TraceSizeLimit == xtrDEFAULT_SIZE_LIMIT);
    trcgent(0x30E70000, 0x1A000000u, 5, "abcde");
    trchkgt(0x30D31500, 0x52000, 0, 0, 0, 0);
    struct stat st;
    CHILD_CHECK(stat(traceFile(getpid()).c_str(), &st) != 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(TraceFile, EntriesAddOnlyToTheGlobalOptionsOfAProcessConnectedToThem) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(command([](xtrTraceControl* a) {
      a->GlobalOptions = xtrOPT_API;
      snprintf(a->Entries[2].Name, sizeof a->Entries[2].Name, "QM1");
      a->Entries[2].Options = xtrOPT_COMMENTARY;
      a->Entries[2].SizeLimit = 1000000;
    }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceOptions == xtrOPT_API);
    // No limit in the area gives the default one.
    CHILD_CHECK(xihProcess.TraceSizeLimit == xtrDEFAULT_SIZE_LIMIT);
    CHILD_CHECK(xihProcess.TraceControlIndex == 0);
    // A change made without moving the counter is seen only when forced.
    controlArea()->GlobalOptions = xtrOPT_COMMENTARY;
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceOptions == xtrOPT_API);
    CHILD_CHECK(xtrForceEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceOptions == xtrOPT_COMMENTARY);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(TraceFile, FileWrapsToBackupAtTheSizeLimit) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    const int pid = getpid();
    // An older backup is replaced; a link planted at the backup name is
    // replaced, not followed.
    const std::string victim = root() + "/victim";
    {
      FILE* f = fopen(victim.c_str(), "w");
      fputs("victim", f);
      fclose(f);
    }
    CHILD_CHECK(symlink(victim.c_str(), traceFile(pid, 'S').c_str()) == 0);
    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_ALL; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceFd >= 0);
    xihProcess.TraceSizeLimit = 200;
    const u32 type = 0x1D000000u;
    std::string one(100, '1'), two(100, '2'), three(100, '3');
    trcgent(0x30E70000, type, 100, one.data());
    trcgent(0x30E70000, type, 100, two.data());
    struct stat st;
    CHILD_CHECK(lstat(traceFile(pid, 'S').c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    trcgent(0x30E70000, type, 100, three.data());  // finds the file at 200 or more
    CHILD_CHECK(lstat(traceFile(pid, 'S').c_str(), &st) == 0 && S_ISREG(st.st_mode));
    CHILD_CHECK(vkmtest::readFile(victim) == "victim");
    std::string backup = vkmtest::readFile(traceFile(pid, 'S'));
    std::string current = vkmtest::readFile(traceFile(pid));
    CHILD_CHECK(backup.find(one) != std::string::npos && backup.find(two) != std::string::npos);
    CHILD_CHECK(backup.find(three) == std::string::npos);
    CHILD_CHECK(current.find(three) != std::string::npos);
    CHILD_CHECK(current.find(one) == std::string::npos);
    CHILD_CHECK(stat(traceFile(pid).c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// A link planted at the process's trace file name is not written through,
// and the failed open stops the process re-reading the area.
class PlantedTraceFile : public TraceFile, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedTraceFile, IsNotFollowed) {
  const bool hard = GetParam();
  const std::string target = root() + "/target";
  {
    FILE* f = fopen(target.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    chmod(target.c_str(), 0600);
  }
  int status = runInChild([&] {
    const int pid = getpid();
    const std::string name = traceFile(pid);
    CHILD_CHECK((hard ? link(target.c_str(), name.c_str()) : symlink(target.c_str(), name.c_str())) == 0);
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_ALL; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceFd < 0);
    CHILD_CHECK(xihThreadBlock()->TraceFlag == 0);
    trcgent(0x30E70000, 0x1D000000u, 4, "evil");
    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_API; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceOptions == xtrOPT_ALL);  // the area was not read again
    char digits[32];
    snprintf(digits, sizeof digits, "%015d", pid);
    std::string record = vkmtest::readFile(errorsDir() + "/KTL" + (digits + 10) + ".0.FDC");
    CHILD_CHECK(record.find("XY082050") != std::string::npos);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(vkmtest::readFile(target), "keep");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  [[maybe_unused]] int rc = system(("rm -f '" + errorsDir() + "'/*.FDC").c_str());
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedTraceFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HardLink" : "SymbolicLink"; });

// ---- machine-wide objects that another user can reach ----------------------

namespace {

std::string recordOf(int pid) {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", pid);
  return vkmtest::readFile(errorsDir() + "/KTL" + (digits + 10) + ".0.FDC");
}

void removeRecords() {
  [[maybe_unused]] int rc = system(("rm -f '" + errorsDir() + "'/*.FDC").c_str());
}

// Runs fn as "nobody" in a child; its exit status.
int asNobody(const std::function<int()>& fn) {
  return runInChild([&] { return vkmtest::becomeNobody() ? fn() : 90; });
}

#define SKIP_WITHOUT_NOBODY()                                                   \
  do {                                                                          \
    if (geteuid() != 0 || vkmtest::nobodyUid() == static_cast<uid_t>(-1))      \
      GTEST_SKIP() << "needs root and the user 'nobody'";                       \
  } while (0)

}  // namespace

// A user raises the lock every process takes and leaves it raised: start-up
// waits a bounded time, records the long wait and the give-up, and goes on
// without trace.
TEST_F(TraceFile, RaisedLockEndsInAnErrorAndStartUpGoesOnWithoutTrace) {
  SKIP_WITHOUT_NOBODY();
  const int id = semget(semKey_, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  const key_t key = semKey_;
  int status = asNobody([key] {
    int sem = semget(key, 1, 0);
    struct sembuf up = {0, 1, 0};  // no undo: it stays raised
    return sem >= 0 && semop(sem, &up, 1) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  ASSERT_EQ(semctl(id, 0, GETVAL), 1);
  status = runInChild([] {
    alarm(60);  // an unbounded wait would end here, as a failure
    const time_t started = time(nullptr);
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(time(nullptr) - started < 30);
    CHILD_CHECK(controlArea() == nullptr && xihProcess.TraceFd < 0);
    // Given up for the process: no second wait.
    const time_t again = time(nullptr);
    CHILD_CHECK(xtrGetTraceLock() == xecSTOP);
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(time(nullptr) - again <= 1);
    const std::string record = recordOf(getpid());
    CHILD_CHECK(record.find("XY077006") != std::string::npos);  // long wait
    CHILD_CHECK(record.find("XY077007") != std::string::npos);  // given up
    CHILD_CHECK(record.find("goes on without trace") != std::string::npos);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  removeRecords();
}

// A user creates the lock or the area before any trusted process and hands
// it to root with IPC_SET, keeping access as its creator: neither is used.
enum class Planted { Lock, Area, WorldWritableArea };

class UntrustedTraceObject : public TraceFile, public ::testing::WithParamInterface<Planted> {};

TEST_P(UntrustedTraceObject, IsNotUsed) {
  SKIP_WITHOUT_NOBODY();
  const Planted what = GetParam();
  const key_t sem = semKey_;
  const key_t mem = memKey_;
  int status = asNobody([=] {
    if (what == Planted::Lock) {
      int id = semget(sem, 1, IPC_CREAT | IPC_EXCL | 0666);
      struct semid_ds ds {};
      if (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0) return 1;
      ds.sem_perm.uid = 0;
      return semctl(id, 0, IPC_SET, &ds) == 0 ? 0 : 2;
    }
    int id = shmget(mem, xtrCONTROL_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return 3;
    auto* a = static_cast<xtrTraceControl*>(shmat(id, nullptr, 0));
    if (a == reinterpret_cast<void*>(-1)) return 4;
    memcpy(a->EyeCatcher, "XTTS", 4);
    a->GlobalOptions = xtrOPT_ALL;
    a->ChangeCounter = 2;
    shmdt(a);
    if (what == Planted::Area) {
      struct shmid_ds ds {};
      if (shmctl(id, IPC_STAT, &ds) != 0) return 5;
      ds.shm_perm.uid = 0;
      return shmctl(id, IPC_SET, &ds) == 0 ? 0 : 6;
    }
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  if (what == Planted::WorldWritableArea) {
    // Made by root, but left writable by everybody.
    int id = shmget(mem, 0, 0);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = 0;
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  }
  status = runInChild([what] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(xihProcess.TraceOptions == 0 && xihProcess.TraceFd < 0);
    struct stat st;
    CHILD_CHECK(stat(traceFile(getpid()).c_str(), &st) != 0);
    CHILD_CHECK(controlArea() == nullptr);
    const std::string record = recordOf(getpid());
    if (what == Planted::Lock) {
      CHILD_CHECK(xihProcess.xihTraceLockMutex == -1);
      CHILD_CHECK(record.find("XY077005") != std::string::npos);
    } else {
      CHILD_CHECK(record.find("XY079023") != std::string::npos);
    }
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  removeRecords();
}

INSTANTIATE_TEST_SUITE_P(ByAnotherUser, UntrustedTraceObject,
                         ::testing::Values(Planted::Lock, Planted::Area,
                                           Planted::WorldWritableArea),
                         [](const auto& info) {
                           switch (info.param) {
                             case Planted::Lock: return "Lock";
                             case Planted::Area: return "Area";
                             default: return "WorldWritableArea";
                           }
                         });

// What root creates: a user outside the installation's group can neither
// take (nor raise) the lock nor write the area; it still reads the area.
TEST_F(TraceFile, UsersOutsideTheGroupCannotTakeTheLockNorWriteTheArea) {
  SKIP_WITHOUT_NOBODY();
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(controlArea() != nullptr);
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  const key_t sem = semKey_;
  const key_t mem = memKey_;
  status = asNobody([=] {
    // The id is no secret; the set's permissions keep it closed.
    const int lock = semget(sem, 1, 0);
    CHILD_CHECK(lock >= 0);
    struct sembuf take[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    CHILD_CHECK(semop(lock, take, 2) != 0 && errno == EACCES);
    CHILD_CHECK(semctl(lock, 0, SETVAL, 1) != 0 && errno == EACCES);
    CHILD_CHECK(semget(sem, 1, 0666) < 0 && errno == EACCES);
    int area = shmget(mem, 0, 0);
    CHILD_CHECK(area >= 0);
    CHILD_CHECK(shmat(area, nullptr, 0) == reinterpret_cast<void*>(-1) && errno == EACCES);
    void* r = shmat(area, nullptr, SHM_RDONLY);
    CHILD_CHECK(r != reinterpret_cast<void*>(-1) && memcmp(r, "XTTS", 4) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// A process outside the installation neither makes the trace objects nor
// takes the lock; before a trusted process made the area there is nothing
// to read, and nothing to record either: an application of such a user
// started on every run would otherwise leave a record and error-log entries.
TEST(TraceOutsideTheInstallation, NoAreaYetMeansNoTraceAndNoRecord) {
  const bool root = geteuid() == 0;
  if (!root && vkmtest::inInstallation()) GTEST_SKIP() << "runs outside the installation";
  const uid_t uid = root ? vkmtest::nobodyUid() : geteuid();
  const gid_t gid = root ? 65534 : getegid();
  if (uid == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user 'nobody'";
  freshipc::OwnDataRoot data(uid, gid);
  ASSERT_FALSE(data.path.empty());
  const int status = freshipc::runInFreshNamespace(uid, gid, data.path, [&] {
    // What an earlier test of this program left attached is not this
    // namespace's.
    if (xihProcess.TraceControlArea != nullptr) xtrReleaseCtlMem();
    xihProcess.xihTraceLockMutex = -1;
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    xtrEstablishTraceStatus();
    CHILD_CHECK(controlArea() == nullptr && xihProcess.TraceFd < 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    for (const std::string& f : vkmtest::filesIn(data.path + "/errors")) {
      fprintf(stderr, "%s:\n%s\n", f.c_str(), vkmtest::readFile(f).c_str());
      CHILD_CHECK(false);
    }
    return 0;
  });
  if (vkmtest::exitedWith(status, freshipc::kNoNamespace)) {
    GTEST_SKIP() << "no IPC namespace of its own for this user";
  }
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// The lock set removed under a process that had it open: the stale id is
// forgotten and the key looked up again.
TEST_F(TraceFile, RemovedLockIsLookedUpAgain) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(xtrGetTraceLock() == 0 && xtrReleaseTraceLock() == 0);
    const i32 old = xihProcess.xihTraceLockMutex;
    CHILD_CHECK(semctl(old, 0, IPC_RMID) == 0);
    CHILD_CHECK(xtrGetTraceLock() == 0);
    CHILD_CHECK(xihProcess.xihTraceLockMutex != old);
    CHILD_CHECK(semctl(xihProcess.xihTraceLockMutex, 0, GETVAL) == 1);
    CHILD_CHECK(xtrReleaseTraceLock() == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// A trace file planted under the process's name by another user, a
// regular file with one link, is not written to.
TEST_F(TraceFile, FileOfAnotherUserIsNotWritten) {
  SKIP_WITHOUT_NOBODY();
  int status = runInChild([] {
    const std::string name = traceFile(getpid());
    {
      FILE* f = fopen(name.c_str(), "w");
      CHILD_CHECK(f != nullptr);
      fputs("theirs", f);
      fclose(f);
    }
    CHILD_CHECK(chown(name.c_str(), vkmtest::nobodyUid(), static_cast<gid_t>(-1)) == 0);
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_ALL; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0);
    CHILD_CHECK(xihProcess.TraceFd < 0);
    trcgent(0x30E70000, 0x1D000000u, 4, "evil");
    CHILD_CHECK(vkmtest::readFile(name) == "theirs");
    CHILD_CHECK(recordOf(getpid()).find("XY082050") != std::string::npos);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  removeRecords();
}

// At the size limit a backup that cannot be replaced (a directory holds its
// name) does not leave the file over the limit, reopened for every record:
// the file starts again.
TEST_F(TraceFile, WrapWithoutBackupStartsTheFileAgain) {
  int status = runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(startPrivate(&h) == 0);
    const int pid = getpid();
    CHILD_CHECK(mkdir(traceFile(pid, 'S').c_str(), 0700) == 0);
    CHILD_CHECK(command([](xtrTraceControl* a) { a->GlobalOptions = xtrOPT_ALL; }));
    CHILD_CHECK(xtrEstablishTraceStatus() == 0 && xihProcess.TraceFd >= 0);
    xihProcess.TraceSizeLimit = 300;
    std::string data(100, 'd');
    struct stat st;
    for (int i = 0; i < 20; ++i) {
      trcgent(0x30E70000, 0x1D000000u, 100, data.data());
      CHILD_CHECK(fstat(xihProcess.TraceFd, &st) == 0);
      CHILD_CHECK(st.st_size <= 300 + 124);
    }
    // It grows again from the start rather than being emptied each time.
    CHILD_CHECK(st.st_size > 124);
    CHILD_CHECK(rmdir(traceFile(pid, 'S').c_str()) == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_PRIVATE) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}
