// A running queue manager on a small circular log: when others' records
// fill the log while a unit of work stays open, the checkpoint program
// moves the log head by rolling that unit of work back (KTL7469), or, for
// a prepared one, by copying its soft log forward so that it stays
// prepared; either way the log takes records again.
#include <unistd.h>

#include <string>

#include "checkpoint_support.h"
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
  // Writes records of another owner worth the given bytes of log.  A write
  // the full log refuses is tried again while the checkpoint program
  // frees the head; the result is the number of records written.
  u32 fill(std::uint64_t bytes) {
    u32 written = 0;
    for (std::uint64_t done = 0; done < bytes; done += kBody) {
      LSN l{};
      xcsRC rc = logmgrtest::writeTagged(td(), {2, 0, written}, kBody, 0, &l);
      for (int tries = 0; rc != 0 && tries < 200; ++tries) {
        usleep(50000);
        rc = logmgrtest::writeTagged(td(), {2, 0, written}, kBody, 0, &l);
      }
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
  ASSERT_TRUE(vkmtest::waitFor([&] { return count(errorLog(), "KTL7469") > 0; }))
      << errorLog();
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

}  // namespace
