// One queue operation in a process of its own, for the queue tests to kill
// at a fault point or to watch from another process.
//   aqvictim <queue manager> <shared block> <op> <entry>
// ops: create, access, heap (build the heap), purge, alloc (a browse cursor, kept
// in the world), release (that cursor), segv (a fault inside a bracket),
// peek (the heap through this process's own handles), tmpfs (a queue
// file on a full 64 KiB file system of this process's own).
// Prints the operation's code in hex; exit 0 when it ran, 77 when a mount
// is not allowed, 2 on bad arguments or a world that cannot be reached.
#include <sched.h>
#include <sys/mount.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "queuefile_support.h"

using namespace qftest;

namespace {

int peek(LQH* e) {
  AQLayerBlock* b = aqEntryBlock(e);
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&b->MessageBuffer, &p) != 0 || p == nullptr) return 3;
  if (memcmp(p, "AQQB", 4) != 0) return 4;
  void* t = nullptr;
  if (xcsHSHMEMBtoPTRFn(&b->MessageTable, &t) != 0 || t == nullptr) return 5;
  memcpy(t, "SEEN", 4);  // the test finds this through its own address
  return 0;
}

int tmpfs(ThreadData* td, Shared* w, LQH* e, int i) {
  const std::string dir = std::string(w->DataDir) + "/small";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("vkmtest", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 77;
  snprintf(e->Detail.RealName, sizeof e->Detail.RealName, "small/q");
  aqEntryBlock(e)->FileAddress.Version = 0;
  if (create(td, e) != 0 || access(td, e) != 0) return 10;
  // Message bytes until the file system is full.
  static u8 data[8192];
  xcsRC rc = 0;
  for (u32 i = 0; i < 64 && rc == 0; ++i) {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      return aqpWriteData(ctx, e, aqpFILE, data, aqqHEADER_AREA + i * sizeof data, sizeof data);
    });
  }
  w->Result[i] = rc;
  // The header is still whole: a second access reads it.
  aqipThread ctx;
  aqsInitContext(&ctx, td, e);
  AQQF h;
  const xcsRC again = aqqAccessQHeader(&ctx, e, &h);
  return again == 0 && memcmp(h.EyeCatcher, "AQQF", 4) == 0 ? 0 : 11;
}

}  // namespace

int main(int argc, char** argv) {
  cattest::QMgr qm;
  PeerStart start;
  if (!startPeer(qm, argc, argv, &start)) return 2;
  const auto& [w, td, op, i, e] = start;
  xcsRC rc = 0;
  if (op == "create") {
    rc = create(td, e);
  } else if (op == "access") {
    rc = access(td, e);
  } else if (op == "heap") {
    rc = runOp(td, e, [&](aqipThread* ctx) { return aqsInitQHeap(ctx, e); });
  } else if (op == "purge") {
    rc = runOp(td, e, [&](aqipThread* ctx) { return aqsPurgeQueue(ctx, e); });
  } else if (op == "alloc") {
    rc = runOp(td, e, [&](aqipThread* ctx) { return aqsAllocBcid(ctx, e, &w->Cursor[i]); });
  } else if (op == "release") {
    rc = runOp(td, e, [&](aqipThread* ctx) {
      AQHB* c = nullptr;
      xcsRC r = aqsCheckBcid(ctx, e, &w->Cursor[i], &c);
      return r != 0 ? r : aqsReleaseBcid(ctx, e, c);
    });
  } else if (op == "segv") {
    rc = runOp(td, e, [&](aqipThread*) {
      faultNow();
      return 0u;
    });
  } else if (op == "peek") {
    return peek(e);
  } else if (op == "tmpfs") {
    return tmpfs(td, w, e, i);
  } else {
    return 2;
  }
  printf("%08X\n", rc);
  w->Result[i] = rc;
  adhTerminate(td);
  return 0;
}
