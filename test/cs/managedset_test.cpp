// The managed-set list across restarts of a real shared subpool: the size a
// tagged set reached is entered when it is destroyed, saved in the
// "ManagedSets" stanza of qmstatus.ini and read back at the next start; the
// stanza of other subpools survives a save; bad stanzas are dropped without
// losing what was read before the bad line.  Every subpool lives in a child
// process; a guard removes segments, semaphores and files whatever happens.
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subpool_support.h"
#include "vkmtest.h"
#include "xcs.h"
#include "xcsint.h"
#include "xcslrc.h"
#include "xihsubpool.h"

namespace {


std::string uniqueName() {
  static std::atomic<int> n{0};
  return "MSET" + std::to_string(getpid() % 100000) + "_" + std::to_string(n++);
}

using sptest::subpoolDir;
std::string statusFile(const std::string& name) { return subpoolDir(name) + "/qmstatus.ini"; }

// Removes the subpool's IPC objects and files, its status file and its
// directories, whatever the test did.
struct SubpoolGuard : sptest::SubpoolGuard {
  explicit SubpoolGuard(std::string n) : sptest::SubpoolGuard(std::move(n), true) {}
};

using vkmtest::readFile;
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

xihManagedSetTable* tableOf(HSUBPOOL h) {
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(h, &sp);
  return sp != nullptr ? &sp->ManagedSets : nullptr;
}

// Runs fn in a child connected to a new shared subpool of that name, which
// the child destroys again; the child's exit code is fn's.
int withSubpool(const std::string& name, const std::function<int(HSUBPOOL)>& fn) {
  return vkmtest::runInChild([&] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), nullptr, &h) != 0) {
      return 100;
    }
    int result = fn(h);
    if (xcsTerminate(h, xcsTERM_DESTROY) != 0 && result == 0) result = 101;
    return result;
  });
}

// Child-side checks: the line number is the exit code of the first failure.
#define CHECK(cond) \
  do {              \
    if (!(cond)) return __LINE__; \
  } while (0)

}  // namespace

// A tagged set destroyed in one run of the subpool leaves its size in the
// status file; the next run reads it back and makes the next set with that
// tag at that size.
TEST(ManagedSetList, SizeOfTaggedSetIsCarriedToTheNextStart) {
  const std::string name = uniqueName();
  SubpoolGuard guard(name);
  const u32 size = 200 * 1024;
  ASSERT_EQ(withSubpool(name,
                        [&](HSUBPOOL h) {
                          CHECK(xcsRestoreSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                                name.c_str()) == 0);
                          CHECK(tableOf(h)->Count == 0);
                          HSHMEMS set{};
                          HSHMEMB cb{};
                          CHECK(xcsCreateSharedMemSet2(h, "GROWER", "QUEUEBUFFERS", 0, size, 0,
                                                       0, &set, &cb, nullptr) == 0);
                          CHECK(xcsDestroySharedMemSet(set, 0) == 0);
                          xihManagedSetTable* t = tableOf(h);
                          CHECK(t->Count == 1 && t->Entries[0].Size == size &&
                                strcmp(t->Entries[0].Tag, "QUEUEBUFFERS") == 0);
                          CHECK(xcsSaveSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                             name.c_str()) == 0);
                          return 0;
                        }),
            0);
  const std::string text = readFile(statusFile(name));
  EXPECT_NE(text.find("ManagedSets:"), std::string::npos) << text;
  EXPECT_NE(text.find(name + ".QUEUEBUFFERS=" + std::to_string(size)), std::string::npos)
      << text;

  ASSERT_EQ(withSubpool(name,
                        [&](HSUBPOOL h) {
                          CHECK(xcsRestoreSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                                name.c_str()) == 0);
                          xihManagedSetTable* t = tableOf(h);
                          CHECK(t->Count == 1 && t->Entries[0].Size == size &&
                                strcmp(t->Entries[0].Tag, "QUEUEBUFFERS") == 0);
                          // The new set starts at the remembered size: destroyed at
                          // once, it leaves 95 % of that rather than its own size.
                          HSHMEMS set{};
                          HSHMEMB cb{};
                          CHECK(xcsCreateSharedMemSet2(h, "GROWER", "QUEUEBUFFERS", 0, 64 * 1024,
                                                       0, 0, &set, &cb, nullptr) == 0);
                          CHECK(xcsDestroySharedMemSet(set, 0) == 0);
                          CHECK(t->Count == 1 && t->Entries[0].Size == size / 100 * 95);
                          // A second save replaces the line rather than adding one.
                          CHECK(xcsSaveSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                             name.c_str()) == 0);
                          return 0;
                        }),
            0);
  const std::string again = readFile(statusFile(name));
  const std::string key = name + ".QUEUEBUFFERS=";
  ASSERT_NE(again.find(key + std::to_string(size / 100 * 95)), std::string::npos) << again;
  EXPECT_EQ(again.find(key, again.find(key) + 1), std::string::npos) << again;
}

// Saving three entries writes them last-made first; restoring reverses them;
// a save replaces this subpool's keys and keeps another subpool's, and a
// comment line between attributes is read past.
TEST(ManagedSetList, SaveReplacesOwnKeysAndRestoreReadsThemBack) {
  const std::string name = uniqueName();
  SubpoolGuard guard(name);
  ASSERT_EQ(withSubpool(name,
                        [&](HSUBPOOL h) {
                          const std::string path = statusFile(name);
                          writeFile(path, "Other:\n   a=b\nManagedSets:\n   " + name +
                                              ".OLD=5\n   OTHERQM.T1=77\n");
                          xihManagedSetTable* t = tableOf(h);
                          xstUpdateSubpoolManagedSetList(100, "A", t);
                          xstUpdateSubpoolManagedSetList(200, "B", t);
                          xstUpdateSubpoolManagedSetList(300, "C", t);
                          CHECK(xcsSaveSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                             name.c_str()) == 0);
                          const std::string text = readFile(path);
                          CHECK(text.find(name + ".OLD") == std::string::npos);
                          CHECK(text.find("OTHERQM.T1=77") != std::string::npos);
                          CHECK(text.find("a=b") != std::string::npos);
                          size_t c = text.find(name + ".C=300");
                          size_t b = text.find(name + ".B=200");
                          size_t a = text.find(name + ".A=100");
                          CHECK(c != std::string::npos && b != std::string::npos &&
                                a != std::string::npos && c < b && b < a);

                          // Put a comment between two of our lines and read back.
                          writeFile(path, "ManagedSets:\n   " + name + ".C=300\n# note\n   " +
                                              name + ".B=200\n   OTHERQM.T1=77\n");
                          t->Count = 0;
                          CHECK(xcsRestoreSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                                name.c_str()) == 0);
                          CHECK(t->Count == 2);
                          CHECK(strcmp(t->Entries[0].Tag, "C") == 0 && t->Entries[0].Size == 300);
                          CHECK(strcmp(t->Entries[1].Tag, "B") == 0 && t->Entries[1].Size == 200);
                          return 0;
                        }),
            0);
}

// Restore of damaged stanzas: each is dropped from the file, what was read
// before the bad line stays, and the operation reports what the table says.
TEST(ManagedSetList, BadStanzasAreDroppedOnRestore) {
  const std::string name = uniqueName();
  SubpoolGuard guard(name);
  ASSERT_EQ(
      withSubpool(
          name,
          [&](HSUBPOOL h) {
            const std::string path = statusFile(name);
            const char* root = vkmtest::dataRoot().c_str();
            xihManagedSetTable* t = tableOf(h);
            struct Case {
              std::string text;
              xcsRC rc;
              u32 count;
            };
            std::string nine = "ManagedSets:\n";
            for (int i = 0; i < 9; i++) nine += "   " + name + ".T" + std::to_string(i) + "=1\n";
            const Case cases[] = {
                {"managedsets:\n   " + name + ".A=1\n", 0x7072u, 0},
                {"ManagedSets:\n   " + name + ".A=1\n   " + name + ".B\n   " + name + ".C=3\n", 0,
                 1},
                {"ManagedSets:\n   " + name + ".A=1\n   NODOT=4\n", 0, 1},
                {nine, lrcE_UNEXPECTED_ERROR, 8},
            };
            for (const Case& c : cases) {
              t->Count = 0;
              writeFile(path, "Keep:\n   x=y\n" + c.text);
              CHECK(xcsRestoreSubpoolManagedSetList(h, root, name.c_str()) == c.rc);
              CHECK(t->Count == c.count);
              const std::string after = readFile(path);
              CHECK(after.find("x=y") != std::string::npos);
              CHECK(after.find(name + ".A") == std::string::npos &&
                    after.find(name + ".T0") == std::string::npos);
            }
            // Missing file and missing stanza leave the table as it is.
            t->Count = 0;
            xstUpdateSubpoolManagedSetList(9, "KEEP", t);
            unlink(path.c_str());
            CHECK(xcsRestoreSubpoolManagedSetList(h, root, name.c_str()) == 0);
            writeFile(path, "Keep:\n   x=y\n");
            CHECK(xcsRestoreSubpoolManagedSetList(h, root, name.c_str()) == 0);
            CHECK(t->Count == 1 && t->Entries[0].Size == 9);
            // Names that would leave the data path, and a subpool the
            // process is not connected to, are refused.
            CHECK(xcsRestoreSubpoolManagedSetList(h, root, "../x") == xecF_E_INVALID_PARAMETER);
            CHECK(xcsSaveSubpoolManagedSetList(h, root, "..") == xecF_E_INVALID_PARAMETER);
            CHECK(xcsSaveSubpoolManagedSetList(xcsIC_NULL_SUBPOOL, root, name.c_str()) != 0);
            return 0;
          }),
      0);
}

// A save whose stanza holds a bad line still leaves the table in the file.
TEST(ManagedSetList, SaveOverBadStanzaStillWritesTheTable) {
  const std::string name = uniqueName();
  SubpoolGuard guard(name);
  ASSERT_EQ(withSubpool(name,
                        [&](HSUBPOOL h) {
                          writeFile(statusFile(name), "ManagedSets:\n   NODOT=1\n");
                          xstUpdateSubpoolManagedSetList(4096, "LOG", tableOf(h));
                          CHECK(xcsSaveSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                             name.c_str()) == 0);
                          const std::string text = readFile(statusFile(name));
                          CHECK(text.find(name + ".LOG=4096") != std::string::npos);
                          CHECK(text.find("NODOT") == std::string::npos);
                          return 0;
                        }),
            0);
}

// An empty table with no stanza writes nothing.
TEST(ManagedSetList, EmptyTableWritesNoStanza) {
  const std::string name = uniqueName();
  SubpoolGuard guard(name);
  ASSERT_EQ(withSubpool(name,
                        [&](HSUBPOOL h) {
                          writeFile(statusFile(name), "Keep:\n   x=y\n");
                          CHECK(xcsSaveSubpoolManagedSetList(h, vkmtest::dataRoot().c_str(),
                                                             name.c_str()) == 0);
                          CHECK(readFile(statusFile(name)).find("ManagedSets") ==
                                std::string::npos);
                          return 0;
                        }),
            0);
}

// The table keeps eight tags: a ninth is not remembered, a known tag is
// updated in place.
TEST(ManagedSetList, TableHoldsEightTags) {
  xihManagedSetTable t{};
  for (u32 i = 0; i < 8; i++) {
    EXPECT_EQ(xstUpdateSubpoolManagedSetList(i, ("TAG" + std::to_string(i)).c_str(), &t), 0u);
  }
  EXPECT_EQ(xstUpdateSubpoolManagedSetList(99, "NINTH", &t), 0u);
  EXPECT_EQ(t.Count, 8u);
  for (const xihManagedSet& e : t.Entries) EXPECT_STRNE(e.Tag, "NINTH");
  EXPECT_EQ(xstUpdateSubpoolManagedSetList(1234, "TAG5", &t), 0u);
  EXPECT_EQ(t.Count, 8u);
  EXPECT_EQ(t.Entries[5].Size, 1234u);
}
