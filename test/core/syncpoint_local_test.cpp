// A connection's local unit of work on a real log: started on first use,
// hardened by its start record (769, carrying the reservation for its two
// closing records), committed with a forced 774 that is on disk once the
// commit returns, rolled back with 771 and 772 that give the reservation
// back, records chained through their previous LSN, and nothing written
// for a unit of work that never hardened.
#include <atomic>
#include <thread>

#include "sync_support.h"

using namespace synctest;

namespace {

class LocalUow : public SyncLog {};

TEST_F(LocalUow, CommitChainsStartAndCommitRecords) {
  const HSHMEMB h = begin();
  ATXN* r = tranOf(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Tranid.Kind, atmKIND_LOCAL);
  EXPECT_TRUE(r->State & atxnBOUND);
  EXPECT_EQ(atmQuerySyncFree(td()), lrcE_UOW_NOT_AVAILABLE);
  const LSN first = harden();
  EXPECT_TRUE(r->State & atxnHARDENED);
  EXPECT_EQ(value(r->FirstLSN), value(first));
  // The start record holds room for the two closing records.
  ASSERT_NE(zslCell<ALSH>(r->LogSpace), nullptr);
  EXPECT_EQ(zslCell<ALSH>(r->LogSpace)->Bytes, atxSTART_RESERVE);
  const XTranid id = r->Tranid;
  EXPECT_EQ(syncpoint(atmSP_COMMIT), 0u);
  EXPECT_EQ(thread()->Flags & atmHAS_TRAN, 0u);
  xcsRC rc = 0;
  locate(id, &rc);
  EXPECT_EQ(rc, txntest::kNotThere);
  EXPECT_EQ(atmQuerySyncFree(td()), 0u);

  const std::vector<Record> recs = records();
  ASSERT_EQ(types(recs), (std::vector<u32>{atxLOG_START, atxLOG_COMMIT}));
  EXPECT_EQ(recs[0].At, value(first));
  EXPECT_EQ(recs[0].Previous, 0u);
  EXPECT_EQ(recs[0].Body.size(), 8u);
  EXPECT_EQ(recs[0].word(0), 1u);
  EXPECT_EQ(recs[0].word(1), 10000u);  // the entry limit without a queue manager object
  EXPECT_EQ(recs[1].Previous, recs[0].At);
  EXPECT_EQ(recs[1].Body.size(), 4u);
  for (const Record& x : recs) EXPECT_EQ(memcmp(&x.Tranid, &id, sizeof id), 0);
}

TEST_F(LocalUow, RollbackWritesBothRecordsAndGivesTheReservationBack) {
  const HSHMEMB h = begin();
  harden();
  ATXN* r = tranOf(h);
  const ALSH* space = zslCell<ALSH>(r->LogSpace);
  ASSERT_NE(space, nullptr);
  // Driven below the syncpoint, so the ended record is still there to see.
  ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
  EXPECT_EQ(atxEnd(pair(), h, thread()->Rmid, atmTMSUCCESS), 0u);
  EXPECT_EQ(atxRollback(pair(), h, thread()->Rmid, 0, 1), 0u);
  EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);
  EXPECT_EQ(space->Bytes, 0u);
  EXPECT_TRUE(r->State & atxnENDED);
  EXPECT_EQ(r->Progress.Action, 0u);
  const XTranid id = r->Tranid;
  EXPECT_EQ(attReleaseTransaction(pair(), &id), 0u);

  const std::vector<Record> recs = records();
  ASSERT_EQ(types(recs),
            (std::vector<u32>{atxLOG_START, atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}));
  EXPECT_EQ(recs[1].Previous, recs[0].At);
  EXPECT_EQ(recs[2].Previous, recs[1].At);
}

// A unit of work that changed nothing persistent writes nothing, however
// it ends; its soft log is still undone or applied.
TEST_F(LocalUow, NeverHardenedWritesNoRecords) {
  for (const u32 action : {atmSP_COMMIT, atmSP_ROLLBACK, atmSP_PREPARE}) {
    const HSHMEMB h = begin();
    addWork(h, td());
    const xcsRC rc = syncpoint(action);
    if (action == atmSP_PREPARE) {
      // The application's own unit of work stays prepared until it commits.
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(tranOf(h)->State & atxnSTATE_MASK, atxnPREPARED);
      const XTranid id = tranOf(h)->Tranid;
      EXPECT_EQ(syncpoint(atmSP_COMMIT, &id), 0u);
    } else {
      EXPECT_EQ(rc, 0u) << action;
    }
    EXPECT_EQ(thread()->Flags & atmHAS_TRAN, 0u);
  }
  EXPECT_TRUE(records().empty());
}

// Once the commit has returned the 774 is in the log files, whatever
// happens to the process next.
TEST_F(LocalUow, CommitIsOnDiskWhenItReturns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int status = inWorker("", [&] {
    begin();
    harden();
    const XTranid id = tranOf(thread()->CurrentTran)->Tranid;
    if (syncpoint(atmSP_COMMIT) != 0) _exit(4);
    (void)!write(fds[1], &id, sizeof id);
    raise(SIGKILL);
  });
  close(fds[1]);
  XTranid committed{};
  const bool told = ::read(fds[0], &committed, sizeof committed) ==
                    static_cast<ssize_t>(sizeof committed);
  close(fds[0]);
  ASSERT_TRUE(killedBySignal(status)) << status;
  ASSERT_TRUE(told);
  // Owner, type and identity lie together in the record's header.
  std::string pattern(sizeof(u32) * 2 + sizeof(XTranid), '\0');
  const u32 head[2] = {almOWNER_TRANSACTION, atxLOG_COMMIT};
  memcpy(pattern.data(), head, sizeof head);
  memcpy(pattern.data() + sizeof head, &committed, sizeof committed);
  EXPECT_NE(onDisk().find(pattern), std::string::npos);
}

// Lookups and the checks before work: none outside syncpoint, none
// without an XA open, and a unit of work's details.
TEST_F(LocalUow, ChecksBeforeWork) {
  td()->ContextFlags = atmCTX_RMI_OPENED;  // not transactional
  EXPECT_EQ(atmSyncPointCheck(td()), lrcE_SYNCPOINT_NOT_AVAILABLE);
  EXPECT_TRUE(thread()->XAWord & atmXA_OPEN);
  EXPECT_TRUE(thread()->XAWord & atmXA_EARLIER_OPEN);
  EXPECT_EQ(atmQuerySyncFree(td()), lrcE_SYNCPOINT_NOT_AVAILABLE);
  ASSERT_EQ(atxClose(pair(), "", thread()->Rmid), 0u);
  td()->ContextFlags = atmCTX_TRANSACTIONAL;  // no implicit open
  EXPECT_EQ(atmSyncPointCheck(td()), lrcE_SYNCPOINT_NOT_AVAILABLE);
  HSHMEMB out = NULL_HSHMEMB;
  EXPECT_EQ(atmGetTranDetails(td(), &out), lrcE_SYNCPOINT_NOT_AVAILABLE);
  td()->ContextFlags = kLocal;
  const HSHMEMB h = begin();
  EXPECT_EQ(atmGetTranDetails(td(), &out), arcW_SOFT_TRANSACTION);
  EXPECT_TRUE(xcsSameHSHMEMB(out, h));
  harden();
  EXPECT_EQ(atmGetTranDetails(td(), &out), 0u);
  LSN again = lsn(77);
  // Hardening twice changes nothing; another record is not the current one.
  EXPECT_EQ(atmHardenTransaction(td(), h, &again), 0u);
  EXPECT_EQ(value(again), 77u);
  EXPECT_EQ(atmHardenTransaction(td(), NULL_HSHMEMB, &again), lrcE_SYNCPOINT_NOT_AVAILABLE);
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
  // Without a unit of work, a commit finds nothing.
  EXPECT_EQ(syncpoint(atmSP_COMMIT), arcE_XAER_NOTA);
}

// ---------------------------------------------------------------------------
// Operations: the bracket a verb puts around its changes under syncpoint.

class Operations : public SyncLog {};

TEST_F(Operations, StartTakesOnlyAnActiveUnitOfWork) {
  struct Case {
    const char* Name;
    u32 State;   // state code
    u32 Flags;   // more state flags
    u32 Action;  // ATXR action in hand
    xcsRC Result;
  };
  const Case cases[] = {
      {"Active", atxnACTIVE, 0, 0, 0},
      {"AnotherActionInHand", atxnACTIVE, 0, atxrCOMMIT, xecSTOP},
      {"Prepared", atxnPREPARED, 0, 0, xecSTOP},
      {"RollingBack", atxnROLLING_BACK, 0, 0, xecSTOP},
      {"PreparedUnderLogHeadReduction", atxnPREPARED, atxnREDUCING, 0, 0},
  };
  const HSHMEMB h = begin();
  ATXN* r = tranOf(h);
  const u32 saved = r->State;
  for (const Case& c : cases) {
    r->State = (saved & ~atxnSTATE_MASK) | c.State | c.Flags;
    r->Progress.Action = c.Action;
    EXPECT_EQ(atmStartOp(td()), c.Result) << c.Name;
    if (c.Result == 0) {
      EXPECT_EQ(r->Progress.Action, atxrOPERATION) << c.Name;
      EXPECT_EQ(thread()->DataMutexFlags, atmDM_HELD | atmDM_OPERATION) << c.Name;
      EXPECT_EQ(atmCompleteOp(td()), 0u) << c.Name;
      EXPECT_EQ(r->Progress.Action, 0u) << c.Name;
    } else {
      EXPECT_EQ(r->Progress.Action, c.Action) << c.Name;
    }
    // Either way the data mutex is free again.
    EXPECT_EQ(thread()->DataMutexFlags, 0u) << c.Name;
    EXPECT_EQ(qm_.atab()->LockFlags, 0u) << c.Name;
  }
  r->State = saved;
  r->Progress.Action = 0;
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
  // No unit of work: nothing to start on, nothing to complete.
  EXPECT_EQ(atmStartOp(td()), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(atmCompleteOp(td()), lrcW_OWNER_NOT_SET);
  EXPECT_EQ(thread()->DataMutexFlags, 0u);
}

TEST_F(Operations, CompleteWithoutStartChangesNothing) {
  const HSHMEMB h = begin();
  ATXN* r = tranOf(h);
  r->State |= atxnINSERT_PENDING;
  const ATXN before = *r;
  EXPECT_EQ(atmCompleteOp(td()), lrcW_OWNER_NOT_SET);
  EXPECT_EQ(memcmp(&before, r, sizeof before), 0);
  EXPECT_EQ(thread()->DataMutexFlags, 0u);
  r->State &= ~atxnINSERT_PENDING;
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
}

// A start record written while another thread held the table mutex is
// put on the ordered list when the operation completes; one that is by
// then behind LowLSN makes the unit of work rollback only.
TEST_F(Operations, InsertionPendingIsCompletedByTheOperation) {
  for (const bool behind : {false, true}) {
    ThreadData* other = connect();
    const HSHMEMB h = begin();
    ATXN* r = tranOf(h);
    std::atomic<int> phase{0};
    std::thread holder([&] {
      if (atmLockTTMutex(other, 1) == 0) phase = 1;
      while (phase.load() != 2) usleep(1000);
      atmUnlockTTMutex(other, 0);
    });
    while (phase.load() == 0) usleep(1000);
    ASSERT_EQ(atmStartOp(td()), 0u);
    LSN first{};
    EXPECT_EQ(atmHardenTransaction(td(), h, &first), 0u);
    EXPECT_TRUE(r->State & atxnHARDENED);
    EXPECT_TRUE(r->State & atxnINSERT_PENDING);
    EXPECT_FALSE(txntest::contains(txntest::ordered(), r));
    if (behind) sd()->LowLSN = lsn(value(first) + 1);
    phase = 2;
    holder.join();
    EXPECT_EQ(atmCompleteOp(td()), behind ? arcI_XA_RBROLLBACK : 0u);
    EXPECT_FALSE(r->State & atxnINSERT_PENDING);
    EXPECT_EQ(txntest::contains(txntest::ordered(), r), !behind);
    EXPECT_EQ((r->State & atxnROLLBACK_ONLY) != 0, behind);
    // A rollback-only unit of work commits as a rollback.
    EXPECT_EQ(syncpoint(atmSP_COMMIT), behind ? arcI_XA_RBROLLBACK : 0u);
    EXPECT_EQ(thread()->Flags & atmHAS_TRAN, 0u);
  }
  const std::vector<u32> t = types(records());
  EXPECT_EQ(t, (std::vector<u32>{atxLOG_START, atxLOG_COMMIT, atxLOG_START,
                                 atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}));
}

TEST_F(Operations, MarkForRollbackTurnsTheEndIntoARollback) {
  EXPECT_EQ(atmMarkForRollback(td()), arcE_XAER_PROTO);  // no unit of work
  const HSHMEMB h = begin();
  EXPECT_EQ(atmMarkForRollback(td()), 0u);
  EXPECT_TRUE(tranOf(h)->State & atxnMARKED_ROLLBACK);
  const XTranid id = tranOf(h)->Tranid;
  tranOf(h)->State |= atxnROLLBACK_ONLY;
  EXPECT_EQ(syncpoint(atmSP_END), arcI_XA_RBTIMEOUT);
  xcsRC rc = 0;
  locate(id, &rc);
  EXPECT_EQ(rc, txntest::kNotThere);
}

TEST_F(Operations, TherapyAndReaper) {
  // Not holding the table mutex: taking it repairs, and all is well.
  EXPECT_EQ(atmTherapy(td()), 0u);
  // Holding it with nothing to repair is itself the fault.
  ASSERT_EQ(atmLockTTMutex(td(), 1), 0u);
  EXPECT_EQ(atmTherapy(td()), xecSTOP_ALL);
  EXPECT_EQ(atmUnlockTTMutex(td(), 0), 0u);
  struct Case {
    u32 Word;
    xcsRC Result;
    u32 After;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0x00000300, xecSTOP_ALL, 0x00000300 | atmREAPER_DAMAGED},  // work nobody can repair
      {atmREAPER_RUNNING, xecSTOP_ALL, atmREAPER_RUNNING},         // already running
  };
  for (const Case& c : cases) {
    sd()->ReaperFlags = c.Word;
    EXPECT_EQ(atmReaper(td()), c.Result) << std::hex << c.Word;
    EXPECT_EQ(sd()->ReaperFlags, c.After) << std::hex << c.Word;
  }
  sd()->ReaperFlags = 0;
}

}  // namespace
