// Test support for the log manager: a thread's attachment as the data layer
// makes it (almInitialise, and the attachment the log manager keeps for the
// thread), records of a known body read back through the logger's scan,
// and (in test programs) a fixture with a queue manager whose log is
// created and started under the test's data root with the build tree's log
// I/O program, and one whose log is not started yet, with the stanza
// values a start or a creation reads.
//
// Header only: the programs the tests start (test/core/progs) attach with
// the same calls.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alm.h"
#include "cattest.h"
#include "vklpcb.h"

namespace logmgrtest {

// Attaches the context's thread as the data layer does; the attachment
// the log manager keeps for it; detaches it.
inline xcsRC attach(KernelCallerContext* context) { return almInitialise(context); }
inline ALML* thread(const KernelCallerContext* context) { return almThread(context); }
inline xcsRC detach(KernelCallerContext* context) {
  return almThread(context) == nullptr ? 0 : almTerminate(context);
}

// The session's identity for records outside a unit of work (leading word
// 2, everything else zero), as the transaction layer's start sets it.
inline void setSessionIdentity() {
  XTranid id{};
  id.Leading = 2;
  memcpy(labpSessionAnchor->DataLayerArea.NoTranIdentity, &id, sizeof id);
}

// A record of one writer's sequence: a session header of owner 256 and
// type 257, and a body whose first 12 bytes say who wrote it, then a
// pattern of that sequence.
struct Tagged {
  u32 Writer;
  u32 Thread;
  u32 Sequence;
};
inline std::vector<u8> taggedBody(const Tagged& tag, u32 bytes) {
  std::vector<u8> body(bytes < sizeof tag ? sizeof tag : bytes);
  memcpy(body.data(), &tag, sizeof tag);
  for (size_t i = sizeof tag; i < body.size(); ++i) {
    body[i] = static_cast<u8>(tag.Writer * 31 + tag.Thread * 7 + tag.Sequence + i);
  }
  return body;
}
inline xcsRC writeTagged(KernelCallerContext* context, const Tagged& tag, u32 bytes, u32 flags,
                         LSN* lsn) {
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  const std::vector<u8> body = taggedBody(tag, bytes);
  const void* parts[] = {body.data()};
  const u32 lengths[] = {static_cast<u32>(body.size())};
  return almLogIt(context, &header, flags, 1, parts, lengths, 0, NULL_HQC, lsn);
}

inline std::uint64_t lsnValue(const LSN& l) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | l.Byte[i];
  return v;
}

// One record as the scan returns it (the logger's own header stripped).
struct Scanned {
  LSN At;
  std::vector<u8> Bytes;
};
// Every record from start (a record's LSN the log still holds) to the end
// of the log; the code that ended the scan when it was not the end.
inline xcsRC scanFrom(LoggerLocalAnchor* logger, const LSN& start, std::vector<Scanned>* out) {
  xcsRC rc = hlgScanLogBegin(logger, start, 0);
  if (rc != 0) return rc;
  std::vector<u8> buffer(almMAX_RECORD);
  for (;;) {
    Scanned s{};
    rc = hlgScanLogRecord(logger, buffer.data(), static_cast<u16>(buffer.size()), 0, &s.At);
    if (rc != 0) break;
    const u32 length = reinterpret_cast<const ALRH*>(buffer.data())->Length;
    s.Bytes.assign(buffer.begin(), buffer.begin() + (length <= buffer.size() ? length : 0));
    out->push_back(std::move(s));
  }
  const xcsRC end = hlgScanLogEnd(logger);
  if (rc == 0x806703) rc = end;
  return rc;
}
// The same from the log's restart point.
inline xcsRC scanAll(LoggerLocalAnchor* logger, std::vector<Scanned>* out) {
  LSN start{};
  const xcsRC rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &start);
  if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) return rc;
  return scanFrom(logger, start, out);
}

#ifdef CATTEST_OWNER

// The stanza values a start of the session's log manager reads:
// LogDefaults (which 0) or Log; made empty in the session set when the
// session has none yet.
inline LogStanzaValuesBlock* stanzaValues(LSAB* a) {
  if (xcsIsNullHSHMEMB(a->LogStanzaValues)) {
    HSHMEMB b{};
    HMTX none{};
    EXPECT_EQ(xcsAllocateMemBlock(a->SessionSet, sizeof(LogStanzaValuesBlock), xcsSHM_CLEAR, &b,
                                  &none),
              0u);
    a->LogStanzaValues = b;
  }
  return zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues);
}

// The log's default place for a queue manager of the test's data root.
inline std::string logPathOf(const cattest::QMgr& qm) {
  return std::string(vkmtest::dataRoot()) + "/log/" + qm.dir() + "/";
}
// A circular log of small extents where the start looks for it.
inline xcsRC createLog(const cattest::QMgr& qm, u16 primary = 3, u16 secondary = 2,
                       u16 pages = 16) {
  std::filesystem::create_directories(logPathOf(qm));
  HCFG c = alnDEFAULT_HCFG;
  c.PrimaryFiles = primary;
  c.SecondaryFiles = secondary;
  c.FilePages = pages;
  return hlgCreateLog(qm.anchor()->DirectoryName, qm.anchor()->Prefix, logPathOf(qm).c_str(), &c);
}

// A log created and started for a test of another layer, with the test's
// thread attached, from the build tree's log I/O program; ended, and the
// log removed, with the scope.
class ScopedLog {
 public:
  explicit ScopedLog(cattest::QMgr& qm) : qm_(qm) {
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    Code = createLog(qm_);
    if (Code == 0) Code = almStartup(qm_.td());
    started_ = Code == 0;
    if (Code == 0) Code = attach(qm_.td());
  }
  ~ScopedLog() {
    detach(qm_.td());
    if (started_) almShutdown(qm_.td(), 0);
    std::error_code ec;
    std::filesystem::remove_all(logPathOf(qm_), ec);
    unsetenv("VKM_INSTALL_ROOT");
  }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;
  xcsRC Code = 0;

 private:
  cattest::QMgr& qm_;
  bool started_ = false;
};

#ifdef VKM_TEST_PROGDIR
// A logit_peer run.
inline std::unique_ptr<cattest::Program> peer(const std::vector<std::string>& args) {
  return std::make_unique<cattest::Program>("logit_peer", args);
}
#endif

// A queue manager whose log is started and whose thread is attached.
class LogWriter : public cattest::Catalogue {
 public:
  static constexpr u16 kFilePages = 16;

  void SetUp() override {
    // The log I/O program is started from <install root>/bin.
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    cattest::Catalogue::SetUp();
    if (HasFatalFailure()) return;
    setSessionIdentity();
  }
  void TearDown() override {
    if (!xcsIsNullHSHMEMB(qm_.asab().LogManagerBlock)) {
      EXPECT_EQ(detach(td()), 0u);
      EXPECT_EQ(almShutdown(td(), 0), 0u);
    }
    std::error_code ec;
    std::filesystem::remove_all(logPath(), ec);
    cattest::Catalogue::TearDown();
    unsetenv("VKM_INSTALL_ROOT");
  }
  bool withTables() const override { return false; }

  std::string logPath() const { return logPathOf(qm_); }
  // A circular log of small extents where the start looks for it.
  void createLog(u16 primary = 3, u16 secondary = 2, u16 pages = kFilePages) {
    ASSERT_EQ(logmgrtest::createLog(qm_, primary, secondary, pages), 0u);
  }
  // Starts the log manager on the log and attaches this thread.
  void start() {
    ASSERT_EQ(almStartup(td()), 0u);
    ASSERT_EQ(attach(td()), 0u);
  }
  // A new log, started.
  void startNewLog() {
    createLog();
    if (!::testing::Test::HasFatalFailure()) start();
  }
  ALMG* global() { return alipGData; }
  ALML* self() { return thread(td()); }
  LoggerLocalAnchor* logger() { return self()->Logger; }
  VKLPDBCB* controlBlock() { return logger()->ControlBlock; }
};

// A queue manager with its log under the test's data root, not started.
class LogManager : public LogWriter {
 public:
  ALMG* global() { return zslBlock<ALMG>(qm_.asab().LogManagerBlock); }
  i32* tuning() { return qm_.anchor()->Tuning.Value; }
  // The stanza values a start reads: LogDefaults (which 0) or Log.
  LogStanzaValuesBlock* stanzaValues() { return logmgrtest::stanzaValues(qm_.anchor()); }
};

#endif

}  // namespace logmgrtest
