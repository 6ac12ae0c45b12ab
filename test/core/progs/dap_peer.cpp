// A second process of a configured queue manager (datalayer_support.h):
// attaches to its data layer and its log and creates or deletes one object
// the way the facade does, under the catalogue lock, so that a test can
// kill it at a fault point of the creation or deletion (VKM_FAULTS).
//   dap_peer <dir> create <type hex> <name>   an object of the type
//   dap_peer <dir> delete <type hex> <name>   deleted with options 31
//   dap_peer <dir> lock <type hex> <name>     the catalogue mutex only (its
//                                             taker runs a pending reaper)
// Prints "rc=<hex>" and exits 0 when the operation ran; 3 when the attach
// failed, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datalayer_support.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  cattest::QMgr qm;
  const cattest::Step s = qm.attach(argv[1]);
  if (!s.ok()) {
    printf("attach %s 0x%08x\n", s.What, s.Code);
    return 3;
  }
  ThreadData* td = qm.td();
  if (almInitialise(td) != 0) return 3;
  const std::string op = argv[2];
  const u32 type = static_cast<u32>(strtoul(argv[3], nullptr, 16));
  const std::string name = argv[4];
  const u32 mode = op == "lock" ? aocLOCK_ENQUIRE : aocLOCK_CHANGE;
  xcsRC rc = aouLockObjectCatalogue(td, mode);
  if (rc == 0 && op == "create") {
    const std::vector<u8> a = daptest::attributes(type, name);
    const AOCCreator c = daptest::creator();
    LQH* e = nullptr;
    rc = aocCreateObject(td, a.data(), type, &c, &e, 1);
    if (rc == 0) aouUnlockQHandle(td, e);
  } else if (rc == 0 && op == "delete") {
    LQH* e = nullptr;
    rc = aouLocateEntry(td, daptest::objName(name).data(), aocNAME_LEN, type, &e);
    if (rc == 0) rc = aocDeleteObject(td, e, aocDEL_USER);
  } else if (rc == 0 && op != "lock") {
    return 2;
  }
  if (rc == 0) rc = aouUnlockObjectCatalogue(td, mode);
  almTerminate(td);
  printf("rc=%08x\n", rc);
  return 0;
}
