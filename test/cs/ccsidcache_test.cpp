// The CCSID cache of a shared subpool: the first process that starts in the
// subpool leaves its tables there, a later one copies them without reading
// ccsid.tbl; and start-up fails when the table cannot be read.  Every
// process that touches a subpool is a child, so the test process holds no
// library state; a guard removes what a failed case leaves behind.
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "convtest.h"
#include "vkmtest.h"
#include "xcs.h"
#include "xcsint.h"
#include "xihsubpool.h"

namespace {

[[maybe_unused]] const bool installed = convtest::install();

const char* const kLeaves[] = {"shmem", "isem", "esem", "msem", "ssem"};

std::string tablePath() { return vkmtest::dataRoot() + "/conv/table/ccsid.tbl"; }

// Removes the subpool's segments, semaphore sets and files, and puts the
// installed table back, whatever the test did.
struct Guard {
  std::string name;
  explicit Guard(std::string n) : name(std::move(n)) {}
  ~Guard() {
    const std::string dir = vkmtest::dataRoot() + "/qmgrs/" + name;
    for (const char* leaf : kLeaves) {
      std::string sub = dir + "/" + leaf;
      if (DIR* d = opendir(sub.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          std::string f = sub + "/" + e->d_name;
          for (int id : {xcsFTOK_SEMAPHORE, xcsFTOK_MEMORY}) {
            const key_t k = xcsFtok(f.c_str(), id);
            if (k == static_cast<key_t>(-1)) continue;
            const int shm = shmget(k, 0, 0);
            if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
            const int sem = semget(k, 0, 0);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
          }
          unlink(f.c_str());
        }
        closedir(d);
      }
    }
    vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
    convtest::writeCcsidTable(vkmtest::dataRoot(), convtest::installedCcsidTable());
  }
};

using vkmtest::Channel;
using vkmtest::Child;

void plainLocale() {
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANGUAGE");
  unsetenv("LANG");
  setlocale(LC_ALL, "C");
}

// What a process found after start-up.
struct State {
  xcsRC rc;
  u32 cached;
  i32 ccsid, ascii, ebcdic;
  u32 pairs;
  xcsRC convert;
  unsigned char converted[4];
};

State startIn(u32 scope, const std::string& name, HSUBPOOL* h) {
  plainLocale();
  State s{};
  s.rc = xcsInitialize(scope, xcsATTR_PERSISTENT, name.c_str(), nullptr, h);
  if (s.rc != 0) return s;
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(*h, &sp);
  if (sp != nullptr) {
    s.cached = sp->TablesCached;
    s.pairs = sp->ConversionPairs;
  }
  s.ccsid = CSCtrl->Conversion.DefaultCCSID;
  s.ascii = CSCtrl->Conversion.DefaultAsciiCCSID;
  s.ebcdic = CSCtrl->Conversion.DefaultEbcdicCCSID;
  // "AB1" in ISO8859-1 to EBCDIC 500.
  char in[] = "AB1";
  u32 len = 3;
  s.convert = xcsConvertString(819, 500, in, 3, reinterpret_cast<char*>(s.converted), &len, 0);
  return s;
}

}  // namespace

// The first process fills the cache (with the mapping pair and the defaults
// of its table); once the table is gone, a second process still starts,
// with the same CCSID and defaults, and converts.
TEST(CcsidCache, FirstProcessFillsLaterProcessCopies) {
  const std::string name = "CCC" + std::to_string(getpid() % 100000);
  Guard guard(name);
  convtest::writeCcsidTable(vkmtest::dataRoot(), convtest::installedCcsidTable() +
                                                     "default 0 1140 0 1 0\n"
                                                     "default 0 1252 0 2 0\n"
                                                     "819 923\n");
  Channel fromA, toA, fromB;
  Child a([&] {
    HSUBPOOL h{};
    State s = startIn(xcsSCOPE_CREATE, name, &h);
    fromA.put(s);
    char go = 0;
    if (!toA.get(&go)) return 90;
    return xcsTerminate(h, xcsTERM_DESTROY) == 0 ? 0 : 91;
  });
  State sa{};
  ASSERT_TRUE(fromA.get(&sa));
  ASSERT_EQ(sa.rc, 0u);
  EXPECT_EQ(sa.cached, 1u);
  EXPECT_EQ(sa.pairs, 1u);
  EXPECT_EQ(sa.ccsid, 923);
  EXPECT_EQ(sa.ebcdic, 1140);
  EXPECT_EQ(sa.ascii, 1252);

  ASSERT_EQ(unlink(tablePath().c_str()), 0);
  Child b([&] {
    HSUBPOOL h{};
    State s = startIn(xcsSCOPE_CONNECT, name, &h);
    fromB.put(s);
    return s.rc == 0 && xcsTerminate(h, xcsTERM_DETACH) != 0 ? 92 : 0;
  });
  State sb{};
  ASSERT_TRUE(fromB.get(&sb));
  EXPECT_TRUE(vkmtest::exitedWith(b.wait(), 0));
  ASSERT_EQ(sb.rc, 0u);
  EXPECT_EQ(sb.ccsid, 923);
  EXPECT_EQ(sb.ebcdic, 1140);
  EXPECT_EQ(sb.ascii, 1252);
  EXPECT_EQ(sb.convert, 0u);
  EXPECT_EQ(memcmp(sb.converted, "\xC1\xC2\xF1", 3), 0);
  toA.put('g');
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));
}

// The cache lives in the subpool block, which any attached process can
// write: a later process never copies past a table's block, never follows
// a tree offset out of the table or round in a loop, and reads no more
// mapping pairs than their table holds.  A damaged cache fails the start
// cleanly instead.
TEST(CcsidCache, DamagedCacheIsNeverReadPastItsTables) {
  const std::string name = "CCD" + std::to_string(getpid() % 100000);
  Guard guard(name);
  convtest::writeCcsidTable(vkmtest::dataRoot(),
                            convtest::installedCcsidTable() + "819 923\n");
  struct Case {
    const char* what;
    int damage;
    bool starts;
  };
  const Case cases[] = {{"tree size past its block", 0, false},
                        {"child offset past the table", 1, false},
                        {"child offset back to its own node", 2, false},
                        {"pair count past the pair table", 3, true}};
  Channel fromA, toA, fromB;
  Child a([&] {
    HSUBPOOL h{};
    State s = startIn(xcsSCOPE_CREATE, name, &h);
    fromA.put(s);
    xihSubpoolCtl* sp = nullptr;
    xihHANDLEtoSUBPOOLFn(h, &sp);
    if (sp == nullptr) return 89;
    void* p = nullptr;
    if (xcsHSHMEMBtoPTRFn(&sp->Conversion[2].Table, &p) != 0 || p == nullptr) return 88;
    auto* nodes = static_cast<CcsidNode*>(p);
    const u32 treeSize = sp->Conversion[2].Size;
    const u32 count = treeSize / sizeof(CcsidNode);
    int damage = -1;
    while (toA.get(&damage) && damage >= 0) {
      const CcsidNode first = nodes[0], second = nodes[1];
      const u32 pairs = sp->ConversionPairs;
      if (damage == 0) sp->Conversion[2].Size = 0x7FFFFF00u - 0x7FFFFF00u % sizeof(CcsidNode);
      if (damage == 1) nodes[0].Left = count * static_cast<u32>(sizeof(CcsidNode));
      if (damage == 2) nodes[1].Left = nodes[1].Right = sizeof(CcsidNode);
      if (damage == 3) sp->ConversionPairs = 1000000;
      fromA.put(damage);
      if (!toA.get(&damage)) return 87;
      sp->Conversion[2].Size = treeSize;
      nodes[0] = first;
      nodes[1] = second;
      sp->ConversionPairs = pairs;
      fromA.put(damage);
    }
    return xcsTerminate(h, xcsTERM_DESTROY) == 0 ? 0 : 91;
  });
  State sa{};
  ASSERT_TRUE(fromA.get(&sa));
  ASSERT_EQ(sa.rc, 0u);
  ASSERT_EQ(sa.cached, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ack = -1;
    toA.put(c.damage);
    ASSERT_TRUE(fromA.get(&ack));
    Child b([&] {
      HSUBPOOL h{};
      State s = startIn(xcsSCOPE_CONNECT, name, &h);
      fromB.put(s);
      if (s.rc == 0) xcsTerminate(h, xcsTERM_DETACH);
      return 0;
    });
    State sb{};
    ASSERT_TRUE(fromB.get(&sb));
    EXPECT_TRUE(vkmtest::exitedWith(b.wait(), 0));
    EXPECT_EQ(sb.rc == 0, c.starts) << sb.rc;
    if (c.starts) {
      EXPECT_EQ(sb.ccsid, 923);
    }
    toA.put(0);
    ASSERT_TRUE(fromA.get(&ack));
  }
  toA.put(-1);
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));
}

// Without a readable table, start-up fails and leaves the process as it
// was: no control block, nothing to end; with the table back it starts.
TEST(CcsidCache, StartupFailsWithoutTable) {
  Guard guard("unused");
  struct Case {
    const char* what;
    bool remove;
    const char* text;
  } cases[] = {
      {"missing", true, nullptr},
      {"no line for the codeset", false, "923 923 0 923 1 3 0 ISO8859-15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove) {
      ASSERT_EQ(unlink(tablePath().c_str()), 0);
    } else {
      convtest::writeCcsidTable(vkmtest::dataRoot(), c.text);
    }
    int status = vkmtest::runInChild([] {
      plainLocale();
      HSUBPOOL h{};
      if (xcsInitialize(0, xcsATTR_PRIVATE, nullptr, nullptr, &h) != xecX_S_REQUEST_FAILED) return 1;
      if (CSCtrl != nullptr && CSCtrl->Initialised) return 2;
      return 0;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    convtest::writeCcsidTable(vkmtest::dataRoot(), convtest::installedCcsidTable());
    status = vkmtest::runInChild([] {
      plainLocale();
      HSUBPOOL h{};
      return xcsInitialize(0, xcsATTR_PRIVATE, nullptr, nullptr, &h) == 0 ? 0 : 3;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  }
}
