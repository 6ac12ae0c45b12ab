// A second process on a test's catalogue: attaches to the queue manager
// the test made (cattest.h) and runs one catalogue operation, printing its
// result on standard output, so that tests see another process's view and
// can kill a process inside an operation (VKM_FAULTS) or while it holds a
// lock.
//   catalog_peer <dir> find <name> <type hex>        rc, QID, flags
//   catalog_peer <dir> qid <hash hex> <uid>          rc, name
//   catalog_peer <dir> prefix <prefix> <type hex>    every name found
//   catalog_peer <dir> add <name> <type hex>         QID printed, then linked
//   catalog_peer <dir> remove <name> <type hex>      unlinked from both tables
//   catalog_peer <dir> indexadd <name> <type hex>    linked, given a slot, written to the index
//   catalog_peer <dir> hold <mode>                   takes the catalogue lock, waits
//   catalog_peer <dir> holdentry <name> <type hex>   takes the entry mutex, waits
// Exit 0 when the operation ran (its code is printed), 3 when the attach
// failed, 2 on bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "arc.h"
#include "cattest.h"

namespace {

u32 hex(const char* s) { return static_cast<u32>(strtoul(s, nullptr, 16)); }

void waitForever() {
  printf("held\n");
  fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  cattest::QMgr qm;
  const cattest::Step s = qm.attach(argv[1]);
  if (!s.ok()) {
    printf("attach %s 0x%08x\n", s.What, s.Code);
    return 3;
  }
  ThreadData* td = qm.td();
  const std::string op = argv[2];
  if (op == "hold" && argc > 3) {
    const xcsRC rc = aouLockObjectCatalogue(td, hex(argv[3]));
    printf("rc=%08x\n", rc);
    waitForever();
  }
  if (argc < 5) return 2;
  const std::string name = cattest::objName(argv[3]);
  if (op == "find" || op == "remove" || op == "holdentry") {
    const u32 type = hex(argv[4]);
    xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
    LQH* e = nullptr;
    if (rc == 0) rc = aotLocateEntryByName(td, name.data(), aocNAME_LEN, type, &e);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      if (op == "remove") rc = aotRemoveEntries(td, e, 0);
      printf("rc=%08x qid=%08x %u flags=%x\n", rc, e->Detail.Qid.Hash, e->Detail.Qid.Uid,
             e->Detail.Flags);
      if (op == "holdentry") {
        const xcsRC lrc = aocLockQHandle(td, e);
        aouUnlockObjectCatalogue(td, aocLOCK_CHANGE);
        printf("lock=%08x\n", lrc);
        waitForever();
      }
    } else {
      printf("rc=%08x\n", rc);
    }
    aouUnlockObjectCatalogue(td, aocLOCK_CHANGE);
    return 0;
  }
  if (op == "qid") {
    cattest::CatalogueLock lock(td, aocLOCK_CHANGE);
    LQH* e = nullptr;
    const xcsRC rc = aotLocateEntryByQid(td, hex(argv[3]), static_cast<u32>(atoi(argv[4])), &e, 0);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      printf("rc=%08x name=%.48s\n", rc, e->ObjName);
    } else {
      printf("rc=%08x\n", rc);
    }
    return 0;
  }
  if (op == "prefix") {
    cattest::CatalogueLock lock(td, aocLOCK_CHANGE);
    const std::string prefix = argv[3];
    LQH* e = nullptr;
    xcsRC rc = 0;
    while ((rc = aotLocateNextEntry(td, prefix.data(), static_cast<u32>(prefix.size()),
                                    hex(argv[4]), &e)) == 0) {
      printf("%.48s\n", e->ObjName);
    }
    printf("rc=%08x\n", rc);
    return 0;
  }
  if (op == "indexadd") {
    cattest::CatalogueLock lock(td, aocLOCK_CHANGE);
    LQH* e = nullptr;
    xcsRC rc = cattest::makeEntry(td, argv[3], hex(argv[4]), &e);
    if (rc == 0) rc = aoiAllocEntry(td, &e->Detail.IndexSlot);
    if (rc == 0) {
      printf("slot=%u\n", e->Detail.IndexSlot);
      fflush(stdout);
      rc = aoiAddEntry(td, e);
    }
    printf("rc=%08x\n", rc);
    return 0;
  }
  if (op == "add") {
    cattest::CatalogueLock lock(td, aocLOCK_CHANGE);
    LQH* e = nullptr;
    xcsRC rc = cattest::makeEntry(td, argv[3], hex(argv[4]), &e, false);
    if (rc == 0) {
      printf("qid=%08x %u\n", e->Detail.Qid.Hash, e->Detail.Qid.Uid);
      fflush(stdout);
      rc = aotAddEntries(td, e, 0);
    }
    printf("rc=%08x\n", rc);
    return 0;
  }
  return 2;
}
