// A second process on a test's transaction table: attaches to the queue
// manager the test made (cattest.h), attaches its thread to the
// local-transaction layer and runs one operation, printing its result, so
// that tests see another process's view and can kill a process inside a
// change (VKM_FAULTS) or while it holds a lock.  Identities are
// "l:<high>:<low>" or "x:<gtrid>".
//   txn_peer <dir> make <id> <first LSN>     made, hardened when the LSN is not 0
//   txn_peer <dir> find <id>                 rc and current number
//   txn_peer <dir> findnum <high> <low>      rc of the look-up by original number
//   txn_peer <dir> release <id>              ended and released
//   txn_peer <dir> lock                      takes the table mutex and dies
//   txn_peer <dir> holddata <id>             takes the record's data mutex and dies
//   txn_peer <dir> browse                    starts a browse and dies inside it
//   txn_peer <dir> swap <high> <low>         swaps the record's soft logs
//   txn_peer <dir> update <id> <LSN>         atmUpdateTranLastLSN (redo complete)
// Exit 0 when the operation ran (its code is printed), 3 when the attach
// failed, 2 on bad arguments.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "txn_support.h"

using namespace txntest;

namespace {

void die() {
  fflush(stdout);
  raise(SIGKILL);
}

HSHMEMB find(ThreadData* td, const std::string& id, xcsRC* rc) {
  HSHMEMB h = NULL_HSHMEMB;
  const XTranid t = parse(id);
  *rc = atmLocateTransaction(td, &t, &h);
  return h;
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
  xcsRC rc = atmInitialise(td);
  if (rc != 0) {
    printf("initialise 0x%08x\n", rc);
    return 3;
  }
  const std::string op = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";
  HSHMEMB h = NULL_HSHMEMB;
  if (op == "make" && argc > 4) {
    rc = makeRecord(td, parse(arg), strtoull(argv[4], nullptr, 10), &h);
    const ATXN* r = rc == 0 ? tranOf(h) : nullptr;
    printf("rc=%08x number=%u:%u\n", rc, r ? r->Number.High : 0, r ? r->Number.Low : 0);
  } else if (op == "find") {
    h = find(td, arg, &rc);
    const ATXN* r = rc == 0 ? tranOf(h) : nullptr;
    printf("rc=%08x number=%u:%u\n", rc, r ? r->Number.High : 0, r ? r->Number.Low : 0);
  } else if (op == "findnum" && argc > 4) {
    const TranNum n{static_cast<u32>(atoi(argv[3])), static_cast<u32>(atoi(argv[4]))};
    rc = atmLockTTMutex(td, 1);
    if (rc == 0) rc = atmUnlockTTMutex(td, attLookupTranNum(atmPair(td), &n, &h));
    printf("rc=%08x\n", rc);
  } else if (op == "release") {
    h = find(td, arg, &rc);
    if (rc == 0) {
      tranOf(h)->State |= atxnENDED;
      const XTranid t = parse(arg);
      rc = attReleaseTransaction(atmPair(td), &t);
    }
    printf("rc=%08x\n", rc);
  } else if (op == "lock") {
    printf("rc=%08x\n", atmLockTTMutex(td, 1));
    die();
  } else if (op == "holddata") {
    h = find(td, arg, &rc);
    if (rc == 0) rc = atmLockDataMutex(td, h);
    printf("rc=%08x\n", rc);
    die();
  } else if (op == "browse") {
    ATXN* r = nullptr;
    rc = attBrowse(td, attBROWSE_START, nullptr, nullptr, &r);
    printf("rc=%08x first=%llu\n", rc,
           r ? static_cast<unsigned long long>(value(r->FirstLSN)) : 0ULL);
    die();
  } else if (op == "swap" && argc > 4) {
    const TranNum n{static_cast<u32>(atoi(argv[3])), static_cast<u32>(atoi(argv[4]))};
    printf("rc=%08x\n", attSwapSoftLog(td, &n));
  } else if (op == "update" && argc > 4) {
    h = find(td, arg, &rc);
    const LSN l = lsn(strtoull(argv[4], nullptr, 10));
    if (rc == 0) rc = atmUpdateTranLastLSN(td, h, &l);
    printf("rc=%08x\n", rc);
  } else {
    return 2;
  }
  atmTerminate(td);
  return 0;
}
