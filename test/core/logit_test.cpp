// The log manager's write path against a real log and log I/O program:
// what almLogIt refuses, what reaches the disk, how its flags reach the
// logger, the space-handle accounts (the handle and the logger's) on every
// path including the failing ones, the checkpoint requests at the byte and
// record limits, a full log, the oldest unit of work, the scaled counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "arc.h"
#include "hlgint.h"
#include "krc.h"
#include "logimage.h"
#include "logmgr_support.h"
#include "xcsfault.h"

namespace {

using logmgrtest::lsnValue;

constexpr xcsRC kBadParameter = arcE_BAD_PARAMETER;
constexpr xcsRC kNotStarted = arcE_NOT_STARTED;
constexpr xcsRC kResourceProblem = krcE_RESOURCE_PROBLEM;
constexpr xcsRC kUnexpected = krcE_UNEXPECTED_ERROR;

class LogIt : public logmgrtest::LogWriter {
 protected:
  void SetUp() override {
    LogWriter::SetUp();
    if (HasFatalFailure()) return;
    createLog();
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    LogWriter::TearDown();
  }

  // A session record whose body is the given parts.
  xcsRC write(u32 flags, const std::vector<std::vector<u8>>& parts, u32 reserve = 0,
              HQC space = NULL_HQC, LSN* lsn = nullptr, ALRH* header = nullptr) {
    ALRH h;
    if (header == nullptr) {
      almSessionHeader(&h, almOWNER_QUEUE, almOWNER_QUEUE + 1);
      header = &h;
    }
    std::vector<const void*> at;
    std::vector<u32> length;
    for (const auto& p : parts) {
      at.push_back(p.data());
      length.push_back(static_cast<u32>(p.size()));
    }
    LSN local{};
    return almLogIt(td(), header, flags, static_cast<u32>(parts.size()), at.data(), length.data(),
                    reserve, space, lsn != nullptr ? lsn : &local);
  }
  xcsRC write(u32 flags, u32 bytes, u32 reserve = 0, HQC space = NULL_HQC, LSN* lsn = nullptr) {
    return write(flags, {std::vector<u8>(bytes, 0x61)}, reserve, space, lsn);
  }
  // The record at an LSN as the logger reads it back.
  std::vector<u8> read(const LSN& lsn) {
    std::vector<u8> b(almMAX_RECORD);
    const u32 rc = hlgReadLogRecord(logger(), b.data(), static_cast<u16>(b.size()), 0, lsn);
    EXPECT_EQ(rc, 0u);
    b.resize(reinterpret_cast<ALRH*>(b.data())->Length);
    return b;
  }
  ALSH* cell(HQC h) { return zslCell<ALSH>(h); }
  u32 used() { return controlBlock()->Used; }
  void failWrites(const char* spec) {
    setenv("VKM_FAULTS", spec, 1);
    xcsFaultReset();
  }
};

TEST_F(LogIt, RecordsAreRefusedBeyondTheSizeAndPartLimits) {
  struct Case {
    const char* What;
    std::vector<u32> Parts;
    xcsRC Expected;
  };
  const Case cases[] = {
      {"no body", {}, 0},
      {"exactly 16000 bytes", {16000 - 192}, 0},
      {"16001 bytes", {16000 - 191}, kBadParameter},
      {"16001 bytes in two parts", {8000, 16000 - 191 - 8000}, kBadParameter},
      {"eight parts", {1, 2, 3, 4, 5, 6, 7, 8}, 0},
      {"nine short parts", {1, 1, 1, 1, 1, 1, 1, 1, 1}, kBadParameter},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<u8>> parts;
    for (u32 n : c.Parts) parts.emplace_back(n, 0x42);
    LSN lsn{};
    EXPECT_EQ(write(0, parts, 0, NULL_HQC, &lsn), c.Expected) << c.What;
    if (c.Expected != 0) continue;
    u32 total = 192;
    for (u32 n : c.Parts) total += n;
    EXPECT_EQ(read(lsn).size(), total) << c.What;
  }
}

// Without a handle nothing can be reserved, charged or released; that is
// refused even when the thread is not attached (the worse of the two).
TEST_F(LogIt, TheFirstRecordOfANewLogReadsBackBeforeItIsOnDisk) {
  // A new log's hardened LSN is its first LSN: the first record begins
  // there and is only in the write pages until the page is written.
  LSN first{}, second{};
  ASSERT_EQ(write(0, 100, 0, NULL_HQC, &first), 0u);
  ASSERT_EQ(lsnValue(first), 14u);
  EXPECT_EQ(read(first).size(), sizeof(ALRH) + 100);
  ASSERT_EQ(write(0, 200, 0, NULL_HQC, &second), 0u);
  EXPECT_EQ(read(second).size(), sizeof(ALRH) + 200);
  EXPECT_EQ(read(first).size(), sizeof(ALRH) + 100);
  // A scan from the start finds both.
  ASSERT_EQ(hlgScanLogBegin(logger(), first, 0), 0u);
  std::vector<u8> b(almMAX_RECORD);
  LSN at{};
  EXPECT_EQ(hlgScanLogRecord(logger(), b.data(), static_cast<u16>(b.size()), 0, &at), 0u);
  EXPECT_EQ(lsnValue(at), 14u);
  EXPECT_EQ(hlgScanLogRecord(logger(), b.data(), static_cast<u16>(b.size()), 0, &at), 0u);
  EXPECT_EQ(lsnValue(at), lsnValue(second));
  EXPECT_EQ(hlgScanLogEnd(logger()), 0u);
}

TEST_F(LogIt, AHandleIsNeededToReserveChargeOrRelease) {
  for (u32 flags : {almLOG_CHARGE, almLOG_RELEASE}) {
    EXPECT_EQ(write(flags, 10), kBadParameter) << flags;
  }
  EXPECT_EQ(write(0, 10, 100), kBadParameter);
  ASSERT_EQ(logmgrtest::detach(td()), 0u);
  EXPECT_EQ(write(0, 10), kNotStarted);
  EXPECT_EQ(write(almLOG_CHARGE, 10), kBadParameter);
  ASSERT_EQ(logmgrtest::attach(td()), 0u);
}

TEST_F(LogIt, ASinglePartAtAddressZeroIsTheBufferBehindTheHeader) {
  std::vector<u8> buffer(sizeof(ALRH) + 300);
  auto* h = reinterpret_cast<ALRH*>(buffer.data());
  almSessionHeader(h, almOWNER_CATALOGUE, almOWNER_CATALOGUE + 3);
  for (size_t i = sizeof(ALRH); i < buffer.size(); ++i) buffer[i] = static_cast<u8>(i);
  const void* none[] = {nullptr};
  const u32 lengths[] = {300};
  LSN lsn{};
  ASSERT_EQ(almLogIt(td(), h, 0, 1, none, lengths, 0, NULL_HQC, &lsn), 0u);
  EXPECT_EQ(read(lsn), buffer);
  ASSERT_EQ(almLogIt(td(), h, 0, 1, nullptr, lengths, 0, NULL_HQC, &lsn), 0u);
  EXPECT_EQ(read(lsn), buffer);
}

// A forced record in the extent files, read by the tests' own decoder:
// the writer's header with the length at offset 8 and a zero record LSN,
// then the parts in their order.
TEST_F(LogIt, TheHeaderOnDiskHasItsLengthAndAZeroRecordLsn) {
  ALRH h;
  almSessionHeader(&h, almOWNER_TRANSACTION, almOWNER_TRANSACTION + 5);
  h.Tranid.Kind = atmKIND_LOCAL;
  h.Tranid.Key[7] = 9;
  h.Object = QID{0x1234, 0x5678};
  memset(&h.PreviousLsn, 0x11, sizeof h.PreviousLsn);
  h.Length = 0xDEADBEEF;
  memset(&h.RecordLsn, 0xEE, sizeof h.RecordLsn);
  const std::vector<u8> a(100, 0xA1), b(50, 0xB2);
  LSN lsn{};
  ASSERT_EQ(write(almLOG_FORCE, {a, b}, 0, NULL_HQC, &lsn, &h), 0u);

  logimage::DecodeOptions o;
  o.from = 14;
  const logimage::Decoded d = logimage::decode(logPath() + "active", o);
  ASSERT_EQ(d.error, "");
  const logimage::Record* found = nullptr;
  for (const auto& r : d.records) {
    if (r.lsn == lsnValue(lsn)) found = &r;
  }
  ASSERT_NE(found, nullptr);
  const std::vector<u8>& disk = found->data;
  ASSERT_EQ(disk.size(), 192u + 150);
  EXPECT_EQ(memcmp(disk.data(), "ALRH", 4), 0);
  EXPECT_EQ(logimage::getU32(&disk[4]), 1u);
  EXPECT_EQ(logimage::getU32(&disk[8]), 342u);
  EXPECT_EQ(logimage::getU32(&disk[12]), 768u);
  EXPECT_EQ(logimage::getU32(&disk[16]), 773u);
  EXPECT_EQ(logimage::getU32(&disk[20]), 2u);
  EXPECT_EQ(logimage::getU32(&disk[24]), 1u);
  EXPECT_EQ(disk[28 + 7], 9);
  EXPECT_EQ(logimage::getU32(&disk[168]), 0x1234u);
  EXPECT_EQ(logimage::getU32(&disk[172]), 0x5678u);
  EXPECT_EQ(std::vector<u8>(disk.begin() + 176, disk.begin() + 184), std::vector<u8>(8, 0));
  EXPECT_EQ(std::vector<u8>(disk.begin() + 184, disk.begin() + 192), std::vector<u8>(8, 0x11));
  EXPECT_EQ(std::vector<u8>(disk.begin() + 192, disk.begin() + 292), a);
  EXPECT_EQ(std::vector<u8>(disk.begin() + 292, disk.end()), b);
  // The caller's header carries the same.
  EXPECT_EQ(h.Length, 342u);
  EXPECT_EQ(lsnValue(h.RecordLsn), 0u);
}

// How the flags reach the logger, seen in what the logger does: a forced
// record is on disk when the call returns, a charged one costs the logger
// nothing new, the first record of a unit of work becomes the oldest
// transaction's LSN when none is set.
TEST_F(LogIt, FlagsReachTheLoggerAsItsOwn) {
  struct Case {
    const char* What;
    u32 Flags;
    bool Hardened;
    bool Charged;   // the logger's account grows by the record
    bool Oldest;    // the record is the oldest transaction's
  };
  const Case cases[] = {
      {"plain", 0, false, true, false},
      {"counted", almLOG_COUNT, false, true, false},
      {"forced", almLOG_FORCE, true, true, false},
      {"commit", almLOG_FORCE | almLOG_COMMIT, true, true, false},
      {"from the handle", almLOG_CHARGE, false, false, false},
      {"privileged from the handle", almLOG_CHARGE | almLOG_PRIVILEGED, false, false, false},
      {"start of a unit of work", almLOG_START_UOW, false, true, true},
  };
  HQC space = NULL_HQC;
  ASSERT_EQ(almAllocateSpaceHdl(td(), &space), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    constexpr u32 kBody = 500;
    constexpr u32 kNeed = 192 + kBody + 20;
    if (c.Flags & almLOG_CHARGE) {
      ASSERT_EQ(almReserveSpace(td(), space, kNeed, 0), 0u);
    }
    ASSERT_EQ(hlgSetLogRestartLSN(logger(), hlgRESTART_OLDEST_TRANSACTION, LSN{}), 0u);
    const u32 before = used();
    LSN lsn{};
    ASSERT_EQ(write(c.Flags, kBody, 0, (c.Flags & almLOG_CHARGE) ? space : NULL_HQC, &lsn), 0u);
    EXPECT_EQ(used() - before, c.Charged ? kNeed : 0u);
    if (c.Hardened) {
      EXPECT_GE(lsnValue(controlBlock()->Hardened), lsnValue(lsn) + kNeed - 1);
    }
    LSN oldest{};
    ASSERT_EQ(hlgQueryLogRestartLSN(logger(), hlgRESTART_OLDEST_TRANSACTION, &oldest), 0u);
    EXPECT_EQ(lsnValue(oldest), c.Oldest ? lsnValue(lsn) : 0u);
    EXPECT_EQ(cell(space)->Bytes, 0u);
  }
  EXPECT_EQ(almReleaseSpaceHdl(td(), space), 0u);
}

// The handle and the logger's account after each way a record draws on a
// handle, the failing ones included: a failed call leaves both as they
// were.
TEST_F(LogIt, SpaceHandleAccountsOnEveryPath) {
  constexpr u32 kBody = 1000;
  constexpr u32 kNeed = 192 + kBody + 20;
  struct Case {
    const char* What;
    u32 Held;      // in the handle before
    u32 Flags;
    u32 Reserve;
    const char* Fault;
    xcsRC Expected;
    u32 HeldAfter;
    std::int64_t UsedChange;  // of the logger's account
  };
  const Case cases[] = {
      {"charged, enough held", 5000, almLOG_CHARGE, 0, nullptr, 0, 5000 - kNeed, 0},
      {"charged, enough held, more reserved", 5000, almLOG_CHARGE, 700, nullptr, 0,
       5000 - kNeed + 700, 700},
      {"charged, too little held", 300, almLOG_CHARGE, 0, nullptr, 0, 0, kNeed - 300},
      {"charged, too little held, more reserved", 300, almLOG_CHARGE, 700, nullptr, 0, 700,
       kNeed - 300 + 700},
      {"not charged, reserved", 300, 0, 700, nullptr, 0, 1000, kNeed + 700},
      {"charged and released", 5000, almLOG_CHARGE | almLOG_RELEASE, 0, nullptr, 0, 0,
       std::int64_t{kNeed} - 5000},
      {"released after a record of its own", 5000, almLOG_RELEASE, 0, nullptr, 0, 0,
       std::int64_t{kNeed} - 5000},
      {"reserved beyond the log", 300, almLOG_CHARGE, 0x7FFFFFFF, nullptr, kResourceProblem, 300,
       0},
      {"write fails, nothing reserved", 5000, almLOG_CHARGE, 0, "almLogIt.write=fail",
       kUnexpected, 5000, 0},
      {"write fails after a reservation", 300, almLOG_CHARGE, 700, "almLogIt.write=fail",
       kUnexpected, 300, 0},
      {"privileged charged write fails", 300, almLOG_CHARGE | almLOG_PRIVILEGED, 700,
       "almLogIt.write=fail", xecSTOP_ALL, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Fault != nullptr && !VKM_FAULT_INJECTION) continue;
    HQC space = NULL_HQC;
    ASSERT_EQ(almAllocateSpaceHdl(td(), &space), 0u);
    ASSERT_EQ(almReserveSpace(td(), space, c.Held, 0), 0u);
    ASSERT_EQ(cell(space)->Bytes, c.Held);
    const u32 before = used();
    if (c.Fault != nullptr) failWrites(c.Fault);
    EXPECT_EQ(write(c.Flags, kBody, c.Reserve, space), c.Expected);
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    EXPECT_EQ(cell(space)->Bytes, c.HeldAfter);
    EXPECT_EQ(std::int64_t{used()} - before, c.UsedChange);
    // Whatever is left goes back, and the logger's account with it.
    const u32 left = used() - cell(space)->Bytes;
    EXPECT_EQ(almReleaseSpaceHdl(td(), space), 0u);
    EXPECT_EQ(used(), left);
    global()->Flags &= ~(almgLOG_FULL | almgCHECKPOINT_REQUESTED);
  }
}

TEST_F(LogIt, ReleasingGivesBackAtMostWhatTheHandleHolds) {
  HQC space = NULL_HQC;
  ASSERT_EQ(almAllocateSpaceHdl(td(), &space), 0u);
  EXPECT_EQ(memcmp(cell(space)->EyeCatcher, "ALSH", 4), 0);
  const u32 base = used();
  EXPECT_EQ(almReleaseSpace(td(), space, 100), 0u);  // empty: nothing to do
  ASSERT_EQ(almReserveSpace(td(), space, 1000, 0), 0u);
  EXPECT_EQ(used(), base + 1000);
  EXPECT_EQ(almReleaseSpace(td(), space, 400), 0u);
  EXPECT_EQ(cell(space)->Bytes, 600u);
  EXPECT_EQ(almReleaseSpace(td(), space, 5000), 0u);
  EXPECT_EQ(cell(space)->Bytes, 0u);
  EXPECT_EQ(used(), base);
  ASSERT_EQ(almReserveSpace(td(), space, 1000, almLOG_PRIVILEGED), 0u);
  EXPECT_EQ(almReleaseSpaceHdl(td(), space), 0u);
  EXPECT_EQ(used(), base);
}

// The byte count is checked on every record, the record count only for
// counted records and only when the bytes asked for nothing; while a
// checkpoint is pending no further request is made.
TEST_F(LogIt, ACheckpointIsRequestedOnceAtTheByteAndTheRecordLimit) {
  ALMG* g = global();
  auto posted = [&] { return xcsWaitEventSem(g->CheckpointEvent, 0) == 0; };
  constexpr u32 kRecord = 192 + 100 + 20;
  // Bytes: the 33rd record passes 10000.
  g->ByteLimit = 10000;
  g->RecordLimit = 1000000;
  for (u32 i = 1; i <= 32; ++i) ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
  EXPECT_EQ(g->ByteCount, 32 * kRecord);
  EXPECT_EQ(g->RecordCount, 32u);
  EXPECT_FALSE(g->Flags & almgCHECKPOINT_REQUESTED);
  EXPECT_FALSE(posted());
  ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  EXPECT_EQ(g->ByteCount, 0u);      // started again by the request
  EXPECT_EQ(g->RecordCount, 32u);   // not counted in the requesting call
  EXPECT_TRUE(posted());
  ASSERT_EQ(xcsResetEventSem(g->CheckpointEvent), 0u);
  // Pending: the bytes go on growing past the limit, nothing is counted
  // or posted.
  for (u32 i = 0; i < 40; ++i) ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
  EXPECT_EQ(g->ByteCount, 40 * kRecord);
  EXPECT_EQ(g->RecordCount, 32u);
  EXPECT_FALSE(posted());

  // Records: the checkpoint has ended; the 6th counted record passes 5.
  g->Flags &= ~almgCHECKPOINT_REQUESTED;
  g->ByteCount = 0;
  g->RecordCount = 0;
  g->ByteLimit = 1000000;
  g->RecordLimit = 5;
  for (u32 i = 0; i < 5; ++i) {
    ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
    ASSERT_EQ(write(0, 100), 0u);  // not counted
  }
  EXPECT_EQ(g->RecordCount, 5u);
  EXPECT_FALSE(posted());
  ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
  EXPECT_EQ(g->RecordCount, 6u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  EXPECT_TRUE(posted());
  ASSERT_EQ(xcsResetEventSem(g->CheckpointEvent), 0u);
  for (u32 i = 0; i < 5; ++i) ASSERT_EQ(write(almLOG_COUNT, 100), 0u);
  EXPECT_EQ(g->RecordCount, 6u);
  EXPECT_FALSE(posted());
}

// A full log: the writer hears krcE_RESOURCE_PROBLEM, KTL7463 is written
// once however often it happens, and a checkpoint is asked for; a
// privileged writer may still use the logger's margin.
TEST_F(LogIt, AFullLogIsAResourceProblemReportedOnce) {
  ALMG* g = global();
  const int before = cattest::errorLogCount("KTL7463");
  xcsRC rc = 0;
  int written = 0;
  while ((rc = write(0, 15000)) == 0) ++written;
  ASSERT_EQ(rc, kResourceProblem);
  EXPECT_GT(written, 10);
  EXPECT_TRUE(g->Flags & almgLOG_FULL);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  EXPECT_EQ(cattest::errorLogCount("KTL7463"), before + 1);
  const std::string text = "The recovery log of queue manager " + qm_.dir() + " is full";
  EXPECT_EQ(cattest::errorLogCount(text), 1);

  // Again, and through a reservation: the same code, no second message.
  EXPECT_EQ(write(0, 15000), kResourceProblem);
  HQC space = NULL_HQC;
  ASSERT_EQ(almAllocateSpaceHdl(td(), &space), 0u);
  EXPECT_EQ(almReserveSpace(td(), space, 15000, 0), kResourceProblem);
  EXPECT_EQ(cell(space)->Bytes, 0u);
  EXPECT_EQ(cattest::errorLogCount("KTL7463"), before + 1);
  // The margin is kept for privileged work.
  EXPECT_EQ(write(almLOG_PRIVILEGED, 100), 0u);
  EXPECT_EQ(almReserveSpace(td(), space, 1000, almLOG_PRIVILEGED), 0u);

  // While the log is full, giving space back or moving the oldest unit of
  // work asks for a checkpoint (once the last one has ended).
  g->Flags &= ~almgCHECKPOINT_REQUESTED;
  EXPECT_EQ(almReleaseSpace(td(), space, 500), 0u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  g->Flags &= ~almgCHECKPOINT_REQUESTED;
  EXPECT_EQ(almReleaseSpaceHdl(td(), space), 0u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
}

TEST_F(LogIt, TheOldestUnitOfWorkIsHandedToTheLogger) {
  ALMG* g = global();
  LSN first{}, second{};
  ASSERT_EQ(write(0, 100, 0, NULL_HQC, &first), 0u);
  ASSERT_EQ(write(0, 100, 0, NULL_HQC, &second), 0u);
  for (const LSN& at : {first, second}) {
    ASSERT_EQ(almSetOldestTranLSN(td(), at), 0u);
    LSN oldest{};
    ASSERT_EQ(hlgQueryLogRestartLSN(logger(), hlgRESTART_OLDEST_TRANSACTION, &oldest), 0u);
    EXPECT_EQ(lsnValue(oldest), lsnValue(at));
  }
  // Not full: no checkpoint.  Full: one, to free what it held.
  EXPECT_FALSE(g->Flags & almgCHECKPOINT_REQUESTED);
  g->Flags |= almgLOG_FULL;
  ASSERT_EQ(almSetOldestTranLSN(td(), second), 0u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  EXPECT_EQ(xcsWaitEventSem(g->CheckpointEvent, 0), 0u);
  g->Flags &= ~almgLOG_FULL;
}

// Bulk work counts count x (limit / 1000) operations when the limit is
// above 1000, else count; nothing while a checkpoint is pending.
TEST_F(LogIt, ScaledOperationsCountTowardTheRecordLimit) {
  ALMG* g = global();
  struct Case {
    u32 Limit;
    u32 Count;
    u32 Added;
  };
  const Case cases[] = {{10000, 3, 30}, {1000, 3, 3}, {1999, 3, 3}, {2000, 3, 6},
                        {500, 7, 7},    {100000, 1, 100}};
  for (const Case& c : cases) {
    g->RecordLimit = c.Limit;
    g->RecordCount = 0;
    ASSERT_EQ(almAdjustCheckPoint(td(), c.Count), 0u);
    EXPECT_EQ(g->RecordCount, c.Added) << c.Limit;
    EXPECT_FALSE(g->Flags & almgCHECKPOINT_REQUESTED);
  }
  // Passing the limit asks; while pending nothing more is added.
  g->RecordLimit = 10000;
  g->RecordCount = 9995;
  ASSERT_EQ(almAdjustCheckPoint(td(), 1), 0u);
  EXPECT_EQ(g->RecordCount, 10005u);
  EXPECT_TRUE(g->Flags & almgCHECKPOINT_REQUESTED);
  ASSERT_EQ(almAdjustCheckPoint(td(), 50), 0u);
  EXPECT_EQ(g->RecordCount, 10005u);
}

TEST_F(LogIt, TheCheckpointFileIsDeletedAndAMissingOneIsNoFailure) {
  const std::string path = qm_.path(almCHECKPOINT_FILE);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(alsDeleteCheckPoint(td()), 0u);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(alsDeleteCheckPoint(td()), 0u);
}

// Processes of the queue manager beside the test's own.
class LogItProcesses : public logmgrtest::LogWriter {
 protected:
  // The tagged records of the scan by writer and thread, in log order.
  using Seen = std::map<std::pair<u32, u32>, std::vector<u32>>;
  Seen scanTagged(u32 bytes, std::vector<logmgrtest::Scanned>* all) {
    // The scan starts at the log's first record, which the reader finds
    // once its page is on disk.
    LSN forced{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {0, 0, 0}, 12, almLOG_FORCE, &forced), 0u);
    EXPECT_EQ(logmgrtest::scanAll(logger(), all), 0u);
    Seen seen;
    std::uint64_t last = 0;
    for (const auto& r : *all) {
      EXPECT_GT(lsnValue(r.At), last);
      last = lsnValue(r.At);
      if (r.Bytes.size() != 192 + bytes) continue;
      logmgrtest::Tagged t;
      memcpy(&t, r.Bytes.data() + 192, sizeof t);
      seen[{t.Writer, t.Thread}].push_back(t.Sequence);
    }
    return seen;
  }
};

// Threads of two processes at once: every record reads back once, each
// thread's in the order it wrote them, and the counters of ALMG are exact.
TEST_F(LogItProcesses, ThreadsOfTwoProcessesWriteAtOnce) {
  createLog(3, 2, 256);
  start();
  ALMG* g = global();
  g->ByteLimit = 0xFFFFFFFF;
  g->RecordLimit = 0xFFFFFFFF;
  const u32 bytes0 = g->ByteCount, records0 = g->RecordCount;
  constexpr u32 kThreads = 4, kRecords = 150, kBytes = 300;
  {
    const auto a = logmgrtest::peer({qm_.dir(), "write", "1", std::to_string(kThreads),
                                     std::to_string(kRecords), std::to_string(kBytes)});
    const auto b = logmgrtest::peer({qm_.dir(), "write", "2", std::to_string(kThreads),
                                     std::to_string(kRecords), std::to_string(kBytes)});
    const std::string failA = a->rest(), failB = b->rest();
    const int sa = a->wait(), sb = b->wait();
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa << " " << failA;
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb << " " << failB;
  }
  constexpr u32 kAll = 2 * kThreads * kRecords;
  EXPECT_EQ(g->ByteCount - bytes0, kAll * (192 + kBytes + 20));
  EXPECT_EQ(g->RecordCount - records0, kAll);
  std::vector<logmgrtest::Scanned> all;
  const Seen seen = scanTagged(kBytes, &all);
  ASSERT_EQ(seen.size(), 2 * kThreads);
  std::vector<u32> expected(kRecords);
  for (u32 i = 0; i < kRecords; ++i) expected[i] = i;
  for (const auto& [who, sequence] : seen) {
    EXPECT_EQ(sequence, expected) << who.first << "/" << who.second;
  }
}

// A process writes a forced record and dies with the log I/O program as
// soon as the call returns; the queue manager comes back (a new subpool,
// the same log) and finds the record: on a restart the start leaves the
// log in crash recovery and the redo pass's scan reads it to its end; when
// the queue manager is being deleted the start itself reads it to the end,
// and the deletion then removes the log, its directory and the checkpoint
// file.
TEST_F(LogItProcesses, AForcedRecordSurvivesTheDeathOfItsWriterAndTheLogIoProgram) {
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "deleting" : "restarting");
    createLog();
    constexpr u32 kBytes = 500;
    std::uint64_t lsn = 0;
    {
      const auto writer = logmgrtest::peer({qm_.dir(), "crash", std::to_string(kBytes)});
      const std::string line = writer->line();
      int pid = 0;
      unsigned long long at = 0;
      ASSERT_EQ(sscanf(line.c_str(), "written %d %llx", &pid, &at), 2) << line;
      lsn = at;
      const pid_t io = static_cast<pid_t>(qm_.anchor()->Helpers[1].ProcessId);
      ASSERT_GT(io, 0);
      ASSERT_NE(vkmtest::readFile("/proc/" + std::to_string(io) + "/cmdline").find("ktlhasmx"),
                std::string::npos);
      kill(pid, SIGKILL);
      kill(io, SIGKILL);
      const int s = writer->wait();
      ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL) << s;
    }
    // Everything in shared memory is gone with the queue manager.
    const std::string dir = qm_.dir();
    qm_.end();
    const cattest::Step made = qm_.create(dir, false);
    ASSERT_TRUE(made.ok()) << made.What << ": 0x" << std::hex << made.Code;
    logmgrtest::setSessionIdentity();
    if (deleting) qm_.asab().StateFlags |= asabSTATE_DELETING;
    ASSERT_EQ(almStartup(td()), 0u);
    ASSERT_EQ(logmgrtest::attach(td()), 0u);
    EXPECT_EQ((logger()->Global->State & vklpSTATE_CRASH_RECOVERY) != 0, !deleting);

    std::vector<logmgrtest::Scanned> all;
    const xcsRC rc = logmgrtest::scanAll(logger(), &all);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(logger()->Global->State & vklpSTATE_CRASH_RECOVERY, 0u);
    ALRH header;
    almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
    header.Length = sizeof header + kBytes;
    std::vector<u8> expected(reinterpret_cast<u8*>(&header),
                             reinterpret_cast<u8*>(&header) + sizeof header);
    const std::vector<u8> body = logmgrtest::taggedBody({9, 0, 0}, kBytes);
    expected.insert(expected.end(), body.begin(), body.end());
    bool found = false;
    for (const auto& r : all) {
      if (lsnValue(r.At) != lsn) continue;
      found = true;
      EXPECT_EQ(r.Bytes, expected);
    }
    EXPECT_TRUE(found) << std::hex << lsn;
    // The log is writable again.
    LSN next{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {1, 0, 0}, 10, almLOG_FORCE, &next), 0u);
    EXPECT_GT(lsnValue(next), lsn);
    if (deleting) {
      const std::string checkpointFile = qm_.path(almCHECKPOINT_FILE);
      std::ofstream(checkpointFile) << std::string(56, '\0');
      EXPECT_EQ(almDeleteLog(td()), 0u);
      EXPECT_FALSE(std::filesystem::exists(logPath()));
      EXPECT_FALSE(std::filesystem::exists(checkpointFile));
    }
    ASSERT_EQ(almShutdown(td(), 0), 0u);
    std::error_code ec;
    std::filesystem::remove_all(logPath(), ec);
  }
}

}  // namespace
