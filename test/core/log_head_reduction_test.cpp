// A running queue manager on a small circular log: when others' records
// fill the log while a unit of work stays open, the checkpoint program
// moves the log head by rolling that unit of work back (KTL7469), or, for
// a prepared one, by copying its soft log forward so that it stays
// prepared; either way the log takes records again.  When not even the
// copy fits, the program says so (KTL7465) and nothing is lost.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "aql.h"
#include "checkpoint_support.h"
#include "facade_queue_support.h"
#include "txn_support.h"

namespace {

using logmgrtest::lsnValue;
using txntest::tranOf;

class LogHeadReduction : public checkpointtest::Running {
 protected:
  void SetUp() override {
    small_ = true;
    checkpointtest::Running::SetUp();
  }
  static constexpr std::uint64_t kLogBytes = kSmallLogBytes;
  static constexpr u32 kBody = 1000;

  // The thread's unit of work with its start record and one change.
  HSHMEMB openUnit() {
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    EXPECT_EQ(atmSyncPointCheck(td()), 0u);
    const HSHMEMB h = atmThreadData(td())->CurrentTran;
    LSN first{};
    EXPECT_EQ(atmStartOp(td()), 0u);
    EXPECT_EQ(atmHardenTransaction(td(), h, &first), 0u);
    EXPECT_EQ(atmCompleteOp(td()), 0u);
    EXPECT_EQ(txntest::addWork(h, td()), 0u);
    return h;
  }
  // A write that the full log refuses, tried again while the checkpoint
  // program frees the head.
  template <class Write>
  static xcsRC retried(Write write) {
    xcsRC rc = write();
    for (int tries = 0; rc == kLogFull && tries < 200; ++tries) {
      usleep(50000);
      rc = write();
    }
    return rc;
  }
  // Writes records of another owner worth the given bytes of log, each
  // retried; the result is the number of records written.
  u32 fill(std::uint64_t bytes) {
    u32 written = 0;
    for (std::uint64_t done = 0; done < bytes; done += kBody) {
      LSN l{};
      const xcsRC rc = retried([&] {
        return logmgrtest::writeTagged(td(), {2, 0, written}, kBody, 0, &l);
      });
      if (rc != 0) {
        ADD_FAILURE() << "record " << written << " refused: " << std::hex << rc;
        return written;
      }
      ++written;
    }
    return written;
  }
  std::string errorLog() {
    std::string all;
    for (int n = 1; n <= 3; ++n)
      all += vkmtest::readFile(path("errors/KTLERR0" + std::to_string(n) + ".LOG"));
    return all;
  }
  // A branch of a foreign coordinator, started on the fixture's thread.
  XTranid startBranch(const char* gtrid) {
    XID x{};
    x.formatID = 0x46524E47;
    x.gtrid_length = static_cast<i32>(strlen(gtrid));
    x.bqual_length = 3;
    memcpy(x.data, gtrid, strlen(gtrid));
    memcpy(x.data + strlen(gtrid), "BR1", 3);
    XTranid id{};
    id.Leading = atmTRANID_LEADING;
    id.Kind = atmKIND_XA;
    memcpy(id.Key, &x, sizeof x);
    td()->ContextFlags = 0;
    EXPECT_EQ(apiOpenRMI(td(), "", kRmid, 0), 0u);
    EXPECT_EQ(apiSyncPoint(td(), &id, kRmid, 0, atmSP_START), 0u);
    return id;
  }
  // A persistent put under syncpoint as the kernel makes it.
  xcsRC putInUnit(const QHandle& q, const std::string& data) {
    xcsRC rc = apiSyncPointCheck(td());
    if (rc != 0) return rc;
    return facadetest::locked(td(), q, [&] {
      xcsRC r = atmStartOp(td());
      if (r != 0) return r;
      qotest::Header header(1);
      const void* part = data.data();
      const u32 length = static_cast<u32>(data.size());
      r = apiPutMessage(td(), q, aqhPUT_SYNCPOINT, header.Bytes.data(),
                        static_cast<u32>(header.Bytes.size()), 1, &part, &length, 0);
      return zutWorse(r, atmCompleteOp(td()));
    });
  }
  // The branch with persistent messages of q, ended and prepared.
  XTranid preparedBranch(const char* gtrid, const QHandle& q,
                         const std::vector<std::string>& data) {
    const XTranid id = startBranch(gtrid);
    for (const std::string& d : data) EXPECT_EQ(putInUnit(q, d), 0u) << d;
    EXPECT_EQ(apiSyncPoint(td(), &id, kRmid, atmTMSUCCESS, atmSP_END), 0u);
    EXPECT_EQ(apiSyncPoint(td(), &id, kRmid, 0, atmSP_PREPARE), 0u);
    return id;
  }
  // The unit of work of that identity in the table (null when none).
  ATXN* unitOf(const XTranid& id) {
    HSHMEMB h{};
    return atmLocateTransaction(td(), &id, &h) == 0 ? tranOf(h) : nullptr;
  }
  // The begin LSN of the checkpoint file's current record (0 without one).
  std::uint64_t lastBegin() {
    ALMCheckpointBody b{};
    return alsReadCheckPoint(td(), &b) == 0 ? lsnValue(b.Begin) : 0;
  }
  // A controlled shutdown and a start, the helper programs it starts armed
  // with faults.
  void restart(const char* faults = nullptr) {
    apiTerminate(td());
    ASSERT_EQ(shutdown(0), 0u);
    if (faults != nullptr) setenv("VKM_FAULTS", faults, 1);
    const xcsRC started = startup();
    unsetenv("VKM_FAULTS");
    ASSERT_EQ(started, 0u);
    ASSERT_EQ(apiInitialise(td()), 0u);
  }
  // Asks the checkpoint program for checkpoints, as a log writer does,
  // until one begins at or after an LSN (a request while one is in hand
  // is that one); whether one did within the wait.
  bool checkpointFrom(std::uint64_t lsn) {
    return vkmtest::waitFor(
        [&] {
          if (!(global()->Flags & almgCHECKPOINT_REQUESTED)) {
            EXPECT_EQ(xcsRequestMutexSemFn(&global()->Mutex, -1), 0u);
            EXPECT_EQ(alsInvokeCheckPoint(td()), 0u);
            EXPECT_EQ(xcsReleaseMutexSemFn(&global()->Mutex), 0u);
          }
          return lastBegin() >= lsn;
        },
        kWait);
  }
  static constexpr u32 kRmid = 1;
  static constexpr xcsRC kLogFull = lrcE_RESOURCE_PROBLEM;
  static constexpr std::chrono::milliseconds kWait{20000};

  static int count(const std::string& text, const char* id) {
    int n = 0;
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) ++n;
    return n;
  }
};

TEST_F(LogHeadReduction, AnOpenUnitOfWorkIsRolledBackAndTheLogTakesRecordsAgain) {
  const HSHMEMB h = openUnit();
  const std::uint64_t first = lsnValue(tranOf(h)->FirstLSN);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(count(errorLog(), "KTL7469"), 0);
  // Up to three logs' worth: a circular log this small cannot hold it
  // unless its head moves past the unit of work's start.
  for (std::uint64_t done = 0; done < 3 * kLogBytes && count(errorLog(), "KTL7469") == 0;
       done += kLogBytes / 8) {
    fill(kLogBytes / 8);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(vkmtest::waitFor([&] { return count(errorLog(), "KTL7469") > 0; })) << errorLog();
  // The unit of work was backed out.
  const ATXN* r = tranOf(h);
  EXPECT_TRUE(r->State & atxnENDED);
  EXPECT_TRUE(r->State & atxnROLLBACK_ONLY);
  EXPECT_EQ(count(errorLog(), "KTL7465"), 0);
  LSN restart{};
  const u32 hrc = hlgQueryLogRestartLSN(logger(), hlgRESTART_CHECKPOINT, &restart);
  EXPECT_TRUE(hrc == 0 || hrc == hrcW_LOG_GETTING_FULL) << std::hex << hrc;
  EXPECT_GT(lsnValue(restart), first);
  // The log keeps taking records: another two logs' worth go in.
  EXPECT_EQ(fill(2 * kLogBytes), 2 * kLogBytes / kBody + (2 * kLogBytes % kBody != 0));
  // The owner learns at its commit that its work was backed out.
  EXPECT_NE(atmSyncPoint(td(), nullptr, atmRMID_OWN, 0, atmSP_COMMIT), 0u);
  EXPECT_EQ(atmThreadData(td())->Flags & atmHAS_TRAN, 0u);
}

// A prepared unit of work cannot be backed out: its soft log is copied
// forward (776) so that its chain begins past the head, and it stays
// prepared; nothing is rolled back.
TEST_F(LogHeadReduction, APreparedUnitOfWorkIsCopiedForwardAndStaysPrepared) {
  const HSHMEMB h = openUnit();
  ASSERT_EQ(atmSyncPoint(td(), nullptr, atmRMID_OWN, 0, atmSP_PREPARE), 0u);
  const XTranid id = tranOf(h)->Tranid;
  const std::uint64_t first = lsnValue(tranOf(h)->FirstLSN);
  ASSERT_GT(first, 0u);
  std::uint64_t moved = 0;
  for (std::uint64_t done = 0; done < 3 * kLogBytes && moved == 0; done += kLogBytes / 8) {
    fill(kLogBytes / 8);
    if (HasFailure()) break;
    moved = lsnValue(tranOf(h)->FirstLSN) > first ? lsnValue(tranOf(h)->FirstLSN) : 0;
  }
  ASSERT_GT(moved, first) << "the unit of work's chain never moved";
  // Its chain begins past where the log's head was moved to: what
  // restart needs of it is still in the log.
  LSN head{};
  const u32 hrc = hlgQueryLogRestartLSN(logger(), hlgRESTART_OLDEST_TRANSACTION, &head);
  EXPECT_TRUE(hrc == 0 || hrc == hrcW_LOG_GETTING_FULL) << std::hex << hrc;
  EXPECT_GT(lsnValue(head), first);
  EXPECT_LE(lsnValue(head), moved);
  EXPECT_EQ(tranOf(h)->State & atxnSTATE_MASK, atxnPREPARED);
  EXPECT_EQ(tranOf(h)->State & (atxnENDED | atxnROLLBACK_ONLY), 0u);
  EXPECT_EQ(count(errorLog(), "KTL7469"), 0);
  // The log keeps taking records, and the unit of work still commits.
  fill(kLogBytes);
  EXPECT_EQ(atmSyncPoint(td(), &id, atmRMID_OWN, 0, atmSP_COMMIT), 0u);
}

// Nothing can free the log: the oldest unit of work is a prepared branch,
// and the file system is full when the log would grow for the records that
// copy it forward.  The checkpoint program says so (KTL7465, naming the
// queue manager) and goes on; puts are refused as log full (KTL7463);
// nothing is lost: the branch stays prepared where it began, also across a
// restart of the queue manager while the log is full, and once its
// coordinator commits it the log takes records again and every message is
// there after another restart.
TEST_F(LogHeadReduction, WhenNothingCanFreeTheLogTheProgramSaysSoAndNothingIsLost) {
  // The log I/O program finds the file system full from the second extent
  // file it makes on: the first is the secondary file that the filling
  // below adds.
  restart("vklpgifl.pages=fail@2+");
  if (HasFatalFailure()) return;
  const QHandle q = facadetest::defineQueue(td(), "FULL.Q");
  ASSERT_EQ(facadetest::put(td(), q, "before", 1), 0u);
  // So many messages that their soft-log images need more room than the
  // logger keeps back for the checkpoint program.
  std::vector<std::string> held;
  for (int i = 0; i < 700; ++i) held.push_back("held " + std::to_string(i));
  // The branch's puts take the same room whatever the checkpoint program's
  // pace: a checkpoint just before them, then none beside them (a slow one
  // would hold the head back while they fill the log, and the branch,
  // still active, would be backed out).
  LSN next{};
  ASSERT_EQ(hlgQueryNextLSN(logger(), &next), 0u);
  ASSERT_TRUE(checkpointFrom(lsnValue(next)));
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  const XTranid id = preparedBranch("FULL.LOG.1", q, held);
  ASSERT_NE(unitOf(id), nullptr);
  const std::uint64_t first = lsnValue(unitOf(id)->FirstLSN);
  ASSERT_EQ(alsInstallCheckPoint(td()), 0u);
  // A checkpoint after it: the restart point lies past its start.
  ASSERT_TRUE(checkpointFrom(first + 1));

  // With the program stopped, others' persistent messages fill the log
  // until even the smallest is refused.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  QHandle others = facadetest::defineQueue(td(), "OTHERS.Q");
  u32 put = 0;
  xcsRC refused = 0;
  for (size_t size : {size_t{kBody}, size_t{100}, size_t{1}}) {
    const std::string data(size, 'o');
    for (refused = 0; refused == 0 && put < kLogBytes;) {
      refused = facadetest::put(td(), others, data, 1);
      if (refused == 0) ++put;
    }
  }
  ASSERT_EQ(refused, kLogFull);
  EXPECT_EQ(count(errorLog(), "KTL7463"), 1);

  // The program tries to copy the branch forward and cannot.
  ASSERT_EQ(alsInstallCheckPoint(td()), 0u);
  ASSERT_TRUE(vkmtest::waitFor([&] { return count(errorLog(), "KTL7465") > 0; }, kWait))
      << errorLog();
  const std::string log = errorLog();
  const size_t at = log.find("KTL7465");
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(dir_), std::string::npos) << log;
  EXPECT_EQ(count(log, "KTL7469"), 0);
  const pid_t program = static_cast<pid_t>(labpSessionAnchor->Helpers[0].ProcessId);
  EXPECT_EQ(labpSessionAnchor->Helpers[0].State, 1u);
  EXPECT_EQ(kill(program, 0), 0);
  const auto unchanged = [&] {
    const ATXN* r = unitOf(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->State & (atxnSTATE_MASK | atxnENDED | atxnROLLBACK_ONLY), atxnPREPARED);
    EXPECT_EQ(lsnValue(r->FirstLSN), first);
    EXPECT_EQ(r->Progress.Action, 0u);
  };
  unchanged();
  EXPECT_EQ(facadetest::put(td(), q, "refused", 1), kLogFull);

  // A restart while the log is full, the file system still full: the
  // branch is in doubt as it was, and the log still full.
  restart("vklpgifl.pages=fail@1+");
  if (HasFatalFailure()) return;
  unchanged();
  const QHandle full = facadetest::findQueue(td(), "FULL.Q");
  EXPECT_EQ(facadetest::put(td(), full, "refused", 1), kLogFull);

  // The coordinator's commit needs no new room, and then the head can move
  // past the branch: the log takes another log's worth of messages.
  td()->ContextFlags = 0;
  ASSERT_EQ(apiOpenRMI(td(), "", kRmid, 0), 0u);
  ASSERT_EQ(apiSyncPoint(td(), &id, kRmid, 0, atmSP_COMMIT), 0u);
  EXPECT_EQ(unitOf(id), nullptr);
  EXPECT_TRUE(
      vkmtest::waitFor([&] { return facadetest::put(td(), full, "after", 1) == 0; }, kWait));
  others = facadetest::findQueue(td(), "OTHERS.Q");
  const std::string data(kBody, 'p');
  for (u32 i = 0; i < kLogBytes / kBody; ++i, ++put) {
    ASSERT_EQ(retried([&] { return facadetest::put(td(), others, data, 1); }), 0u) << i;
  }

  restart();
  if (HasFatalFailure()) return;
  std::vector<std::string> all = {"before"};
  all.insert(all.end(), held.begin(), held.end());
  all.push_back("after");
  EXPECT_EQ(facadetest::drain(td(), facadetest::findQueue(td(), "FULL.Q")), all);
  EXPECT_EQ(facadetest::drain(td(), facadetest::findQueue(td(), "OTHERS.Q")).size(), put);
}

// A prepared branch with messages on a queue, copied forward while others
// fill the log round several times, as the log shows it: from the branch's
// new first LSN on, its records are soft-log images (266) naming the queue
// for each of its messages, then its duplicate-soft-log record (776), whose
// body names the first image and whose previous LSN is the last image;
// the next table checkpoint (773) has the branch prepared with the moved
// chain.  Its old start is no longer in the log, yet a restart finds the
// branch in doubt from those records, and its coordinator's commit by XID
// gives its messages, a back-out by XID takes them away.
TEST_F(LogHeadReduction, ACopiedForwardBranchIsItsImagesThenItsRecordAndARestartResolvesIt) {
  struct Case {
    const char* What;
    u32 Outcome;
  } cases[] = {{"COMMIT", atmSP_COMMIT}, {"ROLLBACK", atmSP_ROLLBACK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string queue = std::string("MOVED.") + c.What, gtrid = queue + ".1";
    const QHandle q = facadetest::defineQueue(td(), queue);
    const QID qid = aqEntryQid(zslBlock<LQH>(q));
    const std::vector<std::string> held = {"moved 1", "moved 2", "moved 3", "moved 4", "moved 5"};
    const XTranid id = preparedBranch(gtrid.c_str(), q, held);
    ASSERT_NE(unitOf(id), nullptr);
    const std::uint64_t first = lsnValue(unitOf(id)->FirstLSN);
    // Round the log three times: the branch is copied forward each time the
    // head reaches it.
    fill(3 * kLogBytes);
    ASSERT_FALSE(HasFailure());
    const ATXN* r = unitOf(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->State & (atxnSTATE_MASK | atxnENDED | atxnROLLBACK_ONLY), atxnPREPARED);
    const LSN moved = r->FirstLSN, last = r->LastLSN;
    ASSERT_GT(lsnValue(moved), first + 2 * kLogBytes);
    // A checkpoint after everything written.
    LSN end{};
    ASSERT_EQ(hlgQueryNextLSN(logger(), &end), 0u);
    ASSERT_TRUE(checkpointFrom(lsnValue(end)));
    // The branch's old start is gone.
    std::vector<u8> buffer(almMAX_RECORD);
    EXPECT_EQ(hlgReadLogRecord(logger(), buffer.data(), static_cast<u16>(buffer.size()), 0,
                               txntest::lsn(first)),
              hrcE_LOG_RECD_NOT_FOUND);

    // Its records from the new start on.
    std::vector<logmgrtest::Scanned> records;
    ASSERT_EQ(logmgrtest::scanFrom(logger(), moved, &records), 0u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(lsnValue(records.front().At), lsnValue(moved));
    std::vector<const logmgrtest::Scanned*> own;
    const ALRH* table = nullptr;
    for (const auto& s : records) {
      const ALRH& h = header(s);
      if (memcmp(&h.Tranid, &id, sizeof id) == 0) own.push_back(&s);
      if (own.size() > 0 && h.Owner == almOWNER_TRANSACTION && h.Type == atxLOG_TABLE_CHECKPOINT &&
          table == nullptr)
        table = &h;
    }
    ASSERT_GE(own.size(), 2u);
    std::vector<u32> indexes;
    for (size_t i = 0; i + 1 < own.size(); ++i) {
      const ALRH& h = header(*own[i]);
      EXPECT_EQ(h.Owner, almOWNER_QUEUE) << i;
      EXPECT_EQ(h.Type, aqlt::SoftLogImage) << i;
      EXPECT_EQ(h.Object.Hash, 0xFFFFFFFFu) << i;
      EXPECT_EQ(h.Object.Uid, 0xFFFFFFFFu) << i;
      const u8* body = own[i]->Bytes.data() + sizeof(ALRH);
      u32 head[2];
      memcpy(head, body, sizeof head);
      EXPECT_EQ(head[0], 1u) << i;
      ASSERT_EQ(h.Length, sizeof(ALRH) + sizeof head + head[1] * sizeof(aqlSLIMAGE)) << i;
      for (u32 k = 0; k < head[1]; ++k) {
        aqlSLIMAGE e;
        memcpy(&e, body + sizeof head + k * sizeof e, sizeof e);
        EXPECT_EQ(e.Qid[0], qid.Hash) << k;
        EXPECT_EQ(e.Qid[1], qid.Uid) << k;
        indexes.push_back(e.Index);
      }
    }
    // One image entry for each message, and then the branch's last record.
    EXPECT_EQ(indexes.size(), held.size());
    const ALRH& dup = header(*own.back());
    EXPECT_EQ(dup.Owner, almOWNER_TRANSACTION);
    EXPECT_EQ(dup.Type, atxLOG_DUPLICATE);
    EXPECT_EQ(lsnValue(own.back()->At), lsnValue(last));
    EXPECT_EQ(lsnValue(dup.PreviousLsn), lsnValue(own[own.size() - 2]->At));
    ASSERT_EQ(dup.Length, sizeof(ALRH) + 12);
    u32 version = 0;
    LSN named{};
    memcpy(&version, own.back()->Bytes.data() + sizeof(ALRH), 4);
    memcpy(&named, own.back()->Bytes.data() + sizeof(ALRH) + 4, sizeof named);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(lsnValue(named), lsnValue(moved));
    // The table checkpoint after it has the branch with its moved chain.
    ASSERT_NE(table, nullptr);
    const u8* body = reinterpret_cast<const u8*>(table) + sizeof(ALRH);
    u32 count = 0;
    memcpy(&count, body + 4, 4);
    bool listed = false;
    for (u32 k = 0; k < count; ++k) {
      ATTCheckpointEntry e;
      memcpy(&e, body + 8 + k * sizeof e, sizeof e);
      if (memcmp(&e.Tranid, &id, sizeof id) != 0) continue;
      listed = true;
      EXPECT_EQ(e.State, atxnPREPARED);
      EXPECT_EQ(lsnValue(e.First), lsnValue(moved));
      EXPECT_EQ(lsnValue(e.Last), lsnValue(last));
    }
    EXPECT_TRUE(listed);

    // A restart finds it in doubt where it was moved to; its outcome by XID
    // is its messages' outcome.
    restart();
    if (HasFatalFailure()) return;
    const ATXN* again = unitOf(id);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->State & (atxnSTATE_MASK | atxnENDED), atxnPREPARED);
    EXPECT_EQ(lsnValue(again->FirstLSN), lsnValue(moved));
    const QHandle after = facadetest::findQueue(td(), queue);
    EXPECT_TRUE(facadetest::drain(td(), after).empty());
    td()->ContextFlags = 0;
    ASSERT_EQ(apiOpenRMI(td(), "", kRmid, 0), 0u);
    ASSERT_EQ(apiSyncPoint(td(), &id, kRmid, 0, c.Outcome), 0u);
    EXPECT_EQ(unitOf(id), nullptr);
    EXPECT_EQ(facadetest::drain(td(), after),
              c.Outcome == atmSP_COMMIT ? held : std::vector<std::string>{});
    const LQH* e = zslBlock<LQH>(after);
    EXPECT_EQ(aqWord(e->Attributes, aqa::CurrentDepth), 0u);
    EXPECT_EQ(aqWord(e->Attributes, aqa::Uncommitted), 0u);
  }
}

}  // namespace
