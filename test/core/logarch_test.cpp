// The log archive program ktlharmx with real processes: its start in
// format and archive mode (queue name, lock, handshake), format requests
// built byte by byte at their offsets, the ARCHIVE and RETRIEVE exchange,
// unknown and short messages, retries held in the program's own queue, and
// the stop through vklp_term_gart, also while a retry waits.  The return-
// code table of the archive step runs in this process through the test
// seam VKM_TEST_ARCHIVE_RC.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_support.h"
#include "subpool_support.h"
#include "aln.h"
#include "hlg.h"
#include "vklpcb.h"
#include "xcsfault.h"
#include "zll.h"
#include "zsl.h"

extern char** environ;

namespace {

constexpr u16 kRecordFunction = 0x31;
constexpr u32 kNoArchive = 12;

using coretest::nowMs;

u32 nowSeconds() {
  u32 t = 0;
  vklogmt(&t);
  return t;
}
vkloMessage* raw(void* m) { return static_cast<vkloMessage*>(m); }

// The printable column of a dump in a first-failure record, joined.
std::string dumpText(const std::string& record, const std::string& name) {
  std::string text;
  size_t at = record.find(name + "\n");
  if (at == std::string::npos) return text;
  at += name.size() + 1;
  for (size_t eol; (eol = record.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = record.substr(at, eol - at);
    if (line.rfind("0x", 0) != 0 || line.size() < 16) break;
    text += line.substr(line.size() - 16);
  }
  return text;
}

template <typename T>
void put(std::vector<u8>& b, size_t offset, const T& v) {
  memcpy(b.data() + offset, &v, sizeof v);
}
template <typename T>
T get(const std::vector<u8>& b, size_t offset) {
  T v;
  memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// A logger anchor with its control block in a fresh "HMEMSET", the locks
// and the start handshake the archive program uses, a linear or archived
// log read into the control block, a reply queue of the test's own, and a
// session anchor of this process for the helper slots.
class ArchiveProgram : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    session_ = std::make_unique<LSAB>();
    memset(session_.get(), 0, sizeof(LSAB));
    labpSessionAnchor = session_.get();
    void* anchor = nullptr;
    ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, sizeof(LoggerGlobalAnchor),
                            &anchor),
              0u);
    a_ = vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    memset(a_, 0, sizeof *a_);
    strcpy(a_->InstanceName, name_.c_str());
    void* block = nullptr;
    ASSERT_EQ(hosAllocateSharedMem(a_, sizeof(VKLPDBCB), 0, &block), 0u);
    cb_ = static_cast<VKLPDBCB*>(block);
    memset(cb_, 0, sizeof *cb_);
    a_->ControlBlock = vklpHandleOf(cb_);
    ASSERT_EQ(hosCreateMutexSem(a_, hosMUTEX_PLAIN, &cb_->ControlStateLock), 0u);
    ASSERT_EQ(hosCreateMutexSem(a_, hosMUTEX_PLAIN, &cb_->ArchiveProgramLock), 0u);
    ASSERT_EQ(hosCreateWaitPostArea(a_, &a_->StartHandshake), 0u);
    vklpgihb(&cb_->ControlFile);
    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("log");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(vkloique(&reply_, cb_->ReplyQueueName), 0u);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (cb_ != nullptr) {
      vklodque(&reply_);
      vklpgclf(&cb_->ControlFile);
      hosDeleteMutexSem(a_, &cb_->ControlStateLock);
      hosDeleteMutexSem(a_, &cb_->ArchiveProgramLock);
      hosDeleteWaitPostArea(a_, &a_->StartHandshake);
      hosFreeSharedMem(a_, cb_);
    }
    if (!root_.empty()) vklodeletedir(root_.c_str());
    if (a_ != nullptr) {
      EXPECT_EQ(hosTerminate(a_, hosMODE_CREATE), 0u);
    }
    vklz_krcbp = nullptr;
    labpSessionAnchor = nullptr;
    unsetenv("VKM_TEST_ARCHIVE_RC");
    sptest::SharedSubpool::TearDown();
  }

  // A new log of the kind (vklpKIND_*), read into the control block.
  void createLog(u16 kind) {
    LCFS c;
    memset(&c, 0, sizeof c);
    c.Primary = 2;
    c.Secondary = 2;
    c.ExtentPages = 8;
    c.ExtentUsagePercent = 100;
    c.Kind = kind;
    c.Handles[0] = c.Handles[1] = -1;
    char path[512], active[512] = {};
    snprintf(path, sizeof path, "%s/", root_.c_str());
    ASSERT_EQ(vklpgcdl(path, active, &c), 0u);
    strcpy(cb_->LogPath, path);
    strcpy(cb_->ActiveDirectory, active);
    ASSERT_EQ(vklpgolf((std::string(path) + vklpCONTROL_FILE).c_str(), &cb_->Lfh,
                       &cb_->ControlFile),
              0u);
  }
  std::string extent(u32 n) const {
    char name[13];
    vklpExtentName(n, name);
    return std::string(cb_->ActiveDirectory) + name;
  }

  static std::string program() { return std::string(VKM_TEST_BINARY_DIR) + "/bin/ktlharmx"; }
  // Starts ktlharmx as vklp_start_thread does (auxiliary mode bit set,
  // handshake reset, pid in slot 2).
  void launch(u8 modeBit, const std::vector<std::string>& env = {}) {
    a_->AuxiliaryMode |= modeBit;
    EXPECT_EQ(hosResetWaitPostArea(a_, &a_->StartHandshake), 0u);
    const std::string path = program();
    std::vector<std::string> vars(env);
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string instance = name_, data;
    char* argv[] = {const_cast<char*>("ktlharmx"), instance.data(), data.data(), nullptr};
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    EXPECT_EQ(zllRegisterAsyncProcess(zllSLOT_LOG_ARCHIVE, pid_), 0u);
  }
  // The program's start-up result from its handshake (-1: none in time).
  u32 handshake(i32 limitMs = 20000) {
    u32 word = 0xFFFFFFFF;
    const u32 rc = hosWaitWaitPostArea(a_, &a_->StartHandshake, limitMs, &word);
    return rc == 0 ? word : 0xFFFFFFFF;
  }
  u32 start(u8 modeBit, const std::vector<std::string>& env = {}) {
    launch(modeBit, env);
    return handshake();
  }
  // The program's own queue, by the name it left in the anchor.
  vkloQueueHandle programQueue(const char* name) {
    vkloQueueHandle q{};
    EXPECT_EQ(vklooque(&q, name, 1), 0u) << name;
    return q;
  }
  // Receives one reply (the text's bytes), waiting up to seconds.
  u32 receive(std::vector<u8>* text, i32 seconds = 10) {
    ArchiveBuffer b;
    b.Size = vklpARCHIVE_TEXT;
    const u32 rc = vklorque2(&reply_, raw(&b), vkloRQ_BY_PRIORITY, seconds);
    if (rc == 0) text->assign(b.Text, b.Text + b.Size);
    return rc;
  }
  vklpArchiveMessage archiveRequest(u16 type, u32 number) {
    vklpArchiveMessage m;
    memset(&m, 0, sizeof m);
    m.Size = vklpARCHIVE_TEXT;
    m.Type = type;
    vklpCopyText(m.ReplyQueue, cb_->ReplyQueueName);
    m.Number = number;
    vklpCopyText(m.QueueManager, name_.c_str());
    vklpCopyText(m.ActiveDirectory, cb_->ActiveDirectory);
    memcpy(m.PathPrefix, cb_->LogPath, 2);
    vklpCopyText(m.ActiveDirectory2, cb_->ActiveDirectory);
    vklpExtentName(number, m.ExtentName);
    return m;
  }
  // Stops the program as the logger does: vklp_term_gart, which also
  // waits for the process (and reaps it).
  void stop(u32 mode) {
    vklp_term_gart(cb_, mode);
    pid_ = -1;
  }
  bool lockIsFree() {
    const xcsRC rc = xcsRequestMutexSemFn(&cb_->ArchiveProgramLock.Mutex, 0);
    if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return false;
    xcsReleaseMutexSemFn(&cb_->ArchiveProgramLock.Mutex);
    return true;
  }

  struct ArchiveBuffer {
    u32 Size;
    u8 Text[vklpARCHIVE_TEXT];
  };

  std::unique_ptr<LSAB> session_;
  LoggerGlobalAnchor* a_ = nullptr;
  VKLPDBCB* cb_ = nullptr;
  std::string root_;
  vkloQueueHandle reply_{};
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// Format mode.
// ---------------------------------------------------------------------------

TEST_F(ArchiveProgram, FormatModeFormatsRequestedExtentsAndStopsOnTheFormatQueue) {
  createLog(vklpKIND_LINEAR);
  a_->AuxiliaryMode = 0;
  ASSERT_EQ(start(2), 0u);
  // It cleared its mode bit, named its queue in the format slot and holds
  // the archive-program lock.
  EXPECT_EQ(a_->AuxiliaryMode, 0);
  EXPECT_NE(a_->FormatQueueName[0], '\0');
  EXPECT_EQ(a_->ArchiveQueueName[0], '\0');
  EXPECT_FALSE(lockIsFree());
  vkloQueueHandle q = programQueue(a_->FormatQueueName);

  // A format request laid out byte by byte: 0 size, 4 type, 8 result,
  // 12 reply queue, 32 number, 36 pages, 40 log identity, 44 directory.
  std::vector<u8> request(4 + vklpFORMAT_TEXT, 0);
  put<u32>(request, 0, vklpFORMAT_TEXT);
  put<u16>(request, 4, vklpMSG_FORMAT);
  put<u32>(request, 8, 0xFEEDu);
  memcpy(request.data() + 12, cb_->ReplyQueueName, strlen(cb_->ReplyQueueName));
  put<u32>(request, 32, 5);
  put<u32>(request, 36, cb_->Lfh.ExtentPages);
  put<u32>(request, 40, cb_->Lfh.LogIdentity);
  memcpy(request.data() + 44, cb_->ActiveDirectory, strlen(cb_->ActiveDirectory));
  ASSERT_EQ(vklowque(&q, raw(request.data()), 0), 0u);
  std::vector<u8> reply;
  ASSERT_EQ(receive(&reply), 0u);
  ASSERT_EQ(reply.size(), vklpFORMAT_TEXT);
  EXPECT_EQ(get<u16>(reply, 0), vklpMSG_FORMAT);  // text offsets: buffer offset - 4
  EXPECT_EQ(get<u32>(reply, 4), 0u);               // the result
  EXPECT_EQ(get<u32>(reply, 28), 5u);
  EXPECT_EQ(memcmp(reply.data() + 8, request.data() + 12, 20), 0);
  struct stat st;
  ASSERT_EQ(stat(extent(5).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192 + 8 * 4096);
  LogExtentHeader x;
  const int fd = open(extent(5).c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, &x, sizeof x, 0), static_cast<ssize_t>(sizeof x));
  close(fd);
  EXPECT_EQ(x.Number, 5u);
  EXPECT_EQ(x.Pages, 8u);
  EXPECT_EQ(x.LogIdentity, cb_->Lfh.LogIdentity);
  EXPECT_EQ(x.Flags & vklpXHDR_FORMATTED, vklpXHDR_FORMATTED);

  // A request for an extent of another log is refused and answered.
  put<u32>(request, 32, 6);
  put<u32>(request, 40, cb_->Lfh.LogIdentity + 1);
  ASSERT_EQ(vklowque(&q, raw(request.data()), 0), 0u);
  ASSERT_EQ(receive(&reply), 0u);
  EXPECT_EQ(get<u32>(reply, 4), hrcE_VKLO_INVALIDPARM);
  EXPECT_NE(access(extent(6).c_str(), F_OK), 0);

  // Stopping a linear log's program: the stop goes to the format queue,
  // then the lock and the slot are waited for.
  const long long t0 = nowMs();
  stop(3);
  EXPECT_LT(nowMs() - t0, 5000);
  EXPECT_EQ(session_->Helpers[zllSLOT_LOG_ARCHIVE].State, 0u);
  EXPECT_TRUE(lockIsFree());
  u32 count = 0;
  EXPECT_EQ(vkloqque(&q, &count), hrcE_VKLO_QUE_BAD_HANDLE);  // its queue is gone
}

TEST_F(ArchiveProgram, UnknownAndShortMessagesInBothModes) {
  createLog(vklpKIND_ARCHIVED);
  for (u8 mode : {u8{2}, u8{1}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ASSERT_EQ(start(mode), 0u);
    vkloQueueHandle q = programQueue(mode == 2 ? a_->FormatQueueName : a_->ArchiveQueueName);
    // Too short to carry a type and a reply queue: dropped.
    std::vector<u8> shortOne(4 + 6, 0);
    put<u32>(shortOne, 0, 6);
    ASSERT_EQ(vklowque(&q, raw(shortOne.data()), 0), 0u);
    // Another type comes back as it was sent, every byte.
    std::vector<u8> unknown(4 + 100, 0);
    put<u32>(unknown, 0, 100);
    put<u16>(unknown, 4, 9);
    put<u32>(unknown, 8, 0xABCD1234u);
    memcpy(unknown.data() + 12, cb_->ReplyQueueName, strlen(cb_->ReplyQueueName));
    for (size_t i = 32; i < unknown.size(); ++i) unknown[i] = static_cast<u8>(i);
    ASSERT_EQ(vklowque(&q, raw(unknown.data()), 0), 0u);
    std::vector<u8> reply;
    ASSERT_EQ(receive(&reply), 0u);
    EXPECT_EQ(reply, std::vector<u8>(unknown.begin() + 4, unknown.end()));
    EXPECT_EQ(receive(&reply, 1), hrcE_VKLO_QUE_TIMEOUT);  // nothing for the short one
    // A reply queue that does not exist: dropped, and the program goes on.
    memcpy(unknown.data() + 12, "999999999", 10);
    ASSERT_EQ(vklowque(&q, raw(unknown.data()), 0), 0u);
    stop(mode == 2 ? 2 : 4);
    EXPECT_EQ(session_->Helpers[zllSLOT_LOG_ARCHIVE].State, 0u);
    EXPECT_TRUE(lockIsFree());
  }
}

// ---------------------------------------------------------------------------
// Archive mode.
// ---------------------------------------------------------------------------

TEST_F(ArchiveProgram, WithoutAnArchiveArchivingEndsForTheRunAndRetrievalFails) {
  createLog(vklpKIND_ARCHIVED);
  a_->AuxiliaryMode = 2 | 1;  // the format program is being started too
  ASSERT_EQ(start(1), 0u);
  // Served in format mode: the format bit is taken first.
  EXPECT_EQ(a_->AuxiliaryMode, 1);
  a_->AuxiliaryMode = 0;
  stop(2);
  ASSERT_EQ(start(1), 0u);
  EXPECT_EQ(a_->AuxiliaryMode, 0);
  ASSERT_NE(a_->ArchiveQueueName[0], '\0');
  vkloQueueHandle q = programQueue(a_->ArchiveQueueName);
  const i32 programPid = pid_;

  vklpArchiveMessage m = archiveRequest(vklpMSG_ARCHIVE, 3);
  ASSERT_EQ(vklowque(&q, raw(&m), 0), 0u);
  std::vector<u8> reply;
  ASSERT_EQ(receive(&reply), 0u);
  ASSERT_EQ(reply.size(), vklpARCHIVE_TEXT);
  EXPECT_EQ(get<u16>(reply, 0), vklpMSG_ARCHIVE);
  EXPECT_EQ(get<u32>(reply, 4), hrcE_VKLP_NO_RETRY);
  EXPECT_EQ(get<u32>(reply, 32), 3u);  // the extent number, at buffer offset 36
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()) + 4711), "S0000003.LOG");
  EXPECT_EQ(cb_->Lfh.Flags & vklpLFH_EXIT_FAILED, vklpLFH_EXIT_FAILED);
  // The failure is recorded with the one-line text.
  EXPECT_EQ(coretest::recordsWithProbe(programPid, kRecordFunction, 0x13), 1);
  const std::string text =
      dumpText(vkmtest::readFile(coretest::recordFile(programPid)), "vklt_alert_errlog_data");
  EXPECT_EQ(text.find(std::string("User Exit returned error on ARCHIVE  ") +
                      std::string(cb_->LogPath, 2) + " " + cb_->ActiveDirectory +
                      " S0000003.LOG " + name_ + "         12."),
            0u)
      << text;

  // A retrieval keeps the step's code.
  m = archiveRequest(vklpMSG_RETRIEVE, 2);
  ASSERT_EQ(vklowque(&q, raw(&m), vkloMAX_PRIORITY), 0u);
  ASSERT_EQ(receive(&reply), 0u);
  EXPECT_EQ(get<u16>(reply, 0), vklpMSG_RETRIEVE);
  EXPECT_EQ(get<u32>(reply, 4), kNoArchive);
  EXPECT_EQ(coretest::recordsWithProbe(programPid, kRecordFunction, 0x13), 2);

  // Stopping an archived log's program: the archive queue only.
  vkloQueueHandle format{};
  a_->FormatQueueName[0] = '\0';
  ASSERT_EQ(vkloique(&format, a_->FormatQueueName), 0u);
  stop(5);
  EXPECT_EQ(session_->Helpers[zllSLOT_LOG_ARCHIVE].State, 0u);
  u32 count = 99;
  EXPECT_EQ(vkloqque(&format, &count), 0u);
  EXPECT_EQ(count, 0u);
  vklodque(&format);
}

struct ExchangeCase {
  const char* codes;  // the archive step's codes, one per call
  u16 type;
  u32 result;
  bool exitFailed;
};

TEST_F(ArchiveProgram, ArchiveAndRetrieveExchangeThroughTheStepsCodes) {
  createLog(vklpKIND_ARCHIVED);
  const ExchangeCase cases[] = {
      {"0", vklpMSG_ARCHIVE, 0, false},
      {"0", vklpMSG_RETRIEVE, 0, false},
      {"16", vklpMSG_RETRIEVE, 16, false},
      {"16", vklpMSG_ARCHIVE, hrcE_VKLP_NO_RETRY, true},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codes << " " << c.type);
    cb_->Lfh.Flags &= ~vklpLFH_EXIT_FAILED;
    ASSERT_EQ(start(1, {std::string("VKM_TEST_ARCHIVE_RC=") + c.codes}), 0u);
    vkloQueueHandle q = programQueue(a_->ArchiveQueueName);
    vklpArchiveMessage m = archiveRequest(c.type, 1);
    ASSERT_EQ(vklowque(&q, raw(&m), c.type == vklpMSG_RETRIEVE ? vkloMAX_PRIORITY : 0), 0u);
    std::vector<u8> reply;
    ASSERT_EQ(receive(&reply), 0u);
    EXPECT_EQ(get<u16>(reply, 0), c.type);
    EXPECT_EQ(get<u32>(reply, 4), c.result);
    EXPECT_EQ((cb_->Lfh.Flags & vklpLFH_EXIT_FAILED) != 0, c.exitFailed);
    stop(4);
  }
}

TEST_F(ArchiveProgram, ARetryIsNotRunBeforeThreeHundredSecondsHavePassed) {
  createLog(vklpKIND_ARCHIVED);
  ASSERT_EQ(start(1, {"VKM_TEST_ARCHIVE_RC=0"}), 0u);
  vkloQueueHandle q = programQueue(a_->ArchiveQueueName);
  // Failed 298 seconds ago: due in two seconds.
  vklpArchiveMessage m = archiveRequest(vklpMSG_ARCHIVE, 4);
  m.LastFailure = nowSeconds() - 298;
  const long long t0 = nowMs();
  ASSERT_EQ(vklowque(&q, raw(&m), 0), 0u);
  std::vector<u8> reply;
  ASSERT_EQ(receive(&reply, 10), 0u);
  const long long spent = nowMs() - t0;
  EXPECT_GE(spent, 1000);
  EXPECT_LT(spent, 5000);
  EXPECT_EQ(get<u32>(reply, 4), 0u);
  EXPECT_EQ(get<u32>(reply, 32), 4u);
  stop(4);
}

TEST_F(ArchiveProgram, AStopWhileARetryWaitsEndsTheProgramAtOnce) {
  createLog(vklpKIND_ARCHIVED);
  // The step asks for a retry: the request is held for 300 seconds.
  ASSERT_EQ(start(1, {"VKM_TEST_ARCHIVE_RC=4"}), 0u);
  vkloQueueHandle q = programQueue(a_->ArchiveQueueName);
  vklpArchiveMessage m = archiveRequest(vklpMSG_ARCHIVE, 7);
  ASSERT_EQ(vklowque(&q, raw(&m), 0), 0u);
  std::vector<u8> reply;
  EXPECT_EQ(receive(&reply, 1), hrcE_VKLO_QUE_TIMEOUT);
  ASSERT_TRUE(vkmtest::waitUntilBlockedIn(pid_, {SYS_nanosleep, SYS_clock_nanosleep}));
  const long long t0 = nowMs();
  stop(5);
  EXPECT_LT(nowMs() - t0, 3000);
  EXPECT_EQ(session_->Helpers[zllSLOT_LOG_ARCHIVE].State, 0u);
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(receive(&reply, 1), hrcE_VKLO_QUE_TIMEOUT);  // the held request is not answered
}

TEST_F(ArchiveProgram, TheHandshakeWaitsForTheLockAndNoControlBlockEndsTheProgram) {
  createLog(vklpKIND_LINEAR);
  // Another owner holds the lock: the program posts its handshake only
  // once the lock is its own.
  ASSERT_EQ(xcsRequestMutexSemFn(&cb_->ArchiveProgramLock.Mutex, -1), 0u);
  launch(2);
  EXPECT_EQ(handshake(500), 0xFFFFFFFFu);
  ASSERT_EQ(xcsReleaseMutexSemFn(&cb_->ArchiveProgramLock.Mutex), 0u);
  EXPECT_EQ(handshake(), 0u);
  EXPECT_FALSE(lockIsFree());
  stop(2);
  // Without a control block the program ends with xecSTOP_ALL at once.
  const HSHMEMB saved = a_->ControlBlock;
  a_->ControlBlock = NULL_HSHMEMB;
  const int status = coretest::runProgram(program(), {name_, ""});
  a_->ControlBlock = saved;
  EXPECT_TRUE(vkmtest::exitedWith(status, 1)) << status;
}

// Reclaim of a linear or archived log closes the extents the head has
// passed and takes them off the list; only an extent that carries the
// archived flag has a copy, and only its file is deleted.
TEST_F(ArchiveProgram, ReclaimDeletesOnlyArchivedExtents) {
  struct Case {
    u16 kind;
    bool archived;
    bool deleted;
  } cases[] = {{vklpKIND_LINEAR, false, false},
               {vklpKIND_ARCHIVED, false, false},
               {vklpKIND_ARCHIVED, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.archived);
    createLog(c.kind);
    for (u32 i = 0; i < cb_->Lfh.ExtentCount; ++i) {
      vklpExtentHandle* e = nullptr;
      ASSERT_EQ(vklpgole(cb_, &e, cb_->Lfh.Extents[i], 0), 0u);
      cb_->Extents[i] = vklpHandleOf(e);
      vklpgafs(cb_, e->Header.Pages);
    }
    ASSERT_EQ(cb_->Lfh.ExtentCount, 2u);
    auto* first = static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[0]));
    auto* second = static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[1]));
    if (c.archived) first->Header.Flags |= vklpXHDR_ARCHIVED;
    cb_->Lfh.Head = second->Header.FirstLsn;
    cb_->Used = cb_->Capacity;
    const std::string path = extent(0);
    const std::string fdLink = "/proc/self/fd/" + std::to_string(first->File.Descriptor);
    ASSERT_EQ(std::filesystem::read_symlink(fdLink).string(), path);
    ASSERT_EQ(vklpgspr(cb_), 0u);
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fdLink, ec).string(), path);  // closed
    EXPECT_EQ(cb_->Lfh.ExtentCount, 1u);
    EXPECT_EQ(cb_->Lfh.Extents[0], 1u);
    EXPECT_EQ(cb_->Lfh.OldestExtent, 1u);
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, c.deleted);
    vklpgcle(cb_, static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[0])));
    cb_->Extents[0] = NULL_HSHMEMB;
    vklpgclf(&cb_->ControlFile);
    vklodeletedir(root_.c_str());
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
}

// ---------------------------------------------------------------------------
// The archive step's return codes, in this process.
// ---------------------------------------------------------------------------

class ArchiveStep : public ArchiveProgram {
 protected:
  void SetUp() override {
    ArchiveProgram::SetUp();
    if (HasFatalFailure()) return;
    createLog(vklpKIND_ARCHIVED);
    ASSERT_EQ(vkloique(&own_, ownName_), 0u);
  }
  void TearDown() override {
    vklodque(&own_);
    ArchiveProgram::TearDown();
  }
  u32 queued() {
    u32 n = 99;
    EXPECT_EQ(vkloqque(&own_, &n), 0u);
    return n;
  }
  vklpArchiveMessage takeOwn() {
    vklpArchiveMessage m;
    m.Size = vklpARCHIVE_TEXT;
    EXPECT_EQ(vklorque2(&own_, raw(&m), vkloRQ_BY_PRIORITY | vkloRQ_NO_WAIT, -1), 0u);
    return m;
  }

  vkloQueueHandle own_{};
  char ownName_[20] = {};
};

struct StepCase {
  u32 code;
  u32 probe;  // 0: no record
  u32 archiveResult, retrieveResult;
  bool held;  // put back for a retry
};

TEST_F(ArchiveStep, ReturnCodeTable) {
  const u32 noRetry = hrcE_VKLP_NO_RETRY;
  const StepCase cases[] = {
      {0, 0, 0, 0, false},           {4, 0, 4, 4, true},
      {8, 0x12, 8, 8, true},         {12, 0x13, noRetry, 12, false},
      {16, 0x14, noRetry, 16, false}, {20, 0x15, noRetry, 20, false},
      {28, 0x17, noRetry, 28, false}, {32, 0x16, noRetry, 32, false},
      {24, 0x18, noRetry, 24, false}, {99, 0x18, noRetry, 99, false},
  };
  const int pid = getpid();
  for (const StepCase& c : cases) {
    for (u16 type : {vklpMSG_ARCHIVE, vklpMSG_RETRIEVE}) {
      SCOPED_TRACE(testing::Message() << c.code << " " << type);
      setenv("VKM_TEST_ARCHIVE_RC", std::to_string(c.code).c_str(), 1);
      cb_->Lfh.Flags &= ~vklpLFH_EXIT_FAILED;
      const int before = c.probe != 0 ? coretest::recordsWithProbe(pid, kRecordFunction, c.probe) : 0;
      vklpArchiveMessage m = archiveRequest(type, 2);
      u32 handled = 99;
      const u32 t0 = nowSeconds();
      call_user_exit(cb_, &m, &own_, &handled);
      EXPECT_EQ(handled, c.held ? vklpEXIT_HELD : vklpEXIT_ANSWER);
      const bool archive = type == vklpMSG_ARCHIVE;
      EXPECT_EQ(m.Result, archive ? c.archiveResult : c.retrieveResult);
      EXPECT_EQ((cb_->Lfh.Flags & vklpLFH_EXIT_FAILED) != 0, archive && c.archiveResult == noRetry);
      if (c.probe != 0) {
        EXPECT_EQ(coretest::recordsWithProbe(pid, kRecordFunction, c.probe), before + 1);
      }
      if (c.held) {
        ASSERT_EQ(queued(), 1u);
        const vklpArchiveMessage back = takeOwn();
        EXPECT_EQ(back.Type, type);
        EXPECT_GE(back.LastFailure, t0);
        EXPECT_LE(back.LastFailure, nowSeconds());
      }
      EXPECT_EQ(queued(), 0u);
    }
  }
}

TEST_F(ArchiveStep, ThisBuildsStepFailsEveryRequest) {
  unsetenv("VKM_TEST_ARCHIVE_RC");
  for (u16 type : {vklpMSG_ARCHIVE, vklpMSG_RETRIEVE}) {
    vklpArchiveMessage m = archiveRequest(type, 0);
    EXPECT_EQ(vklpgiue(&m), kNoArchive);
    EXPECT_EQ(m.Result, kNoArchive);
  }
}

TEST_F(ArchiveStep, AHeldRequestThatCannotGoBackEndsArchiving) {
  setenv("VKM_TEST_ARCHIVE_RC", "4", 1);
  vkloQueueHandle gone = own_;
  ASSERT_EQ(vklodque(&own_), 0u);
  for (u32 lastFailure : {0u, nowSeconds()}) {
    SCOPED_TRACE(lastFailure);
    cb_->Lfh.Flags &= ~vklpLFH_EXIT_FAILED;
    vklpArchiveMessage m = archiveRequest(vklpMSG_ARCHIVE, 2);
    m.LastFailure = lastFailure;
    u32 handled = 99;
    call_user_exit(cb_, &m, &gone, &handled);
    EXPECT_EQ(handled, vklpEXIT_ANSWER);
    EXPECT_EQ(m.Result, hrcE_VKLP_NO_RETRY);
    EXPECT_NE(cb_->Lfh.Flags & vklpLFH_EXIT_FAILED, 0u);
  }
  ownName_[0] = '\0';
  ASSERT_EQ(vkloique(&own_, ownName_), 0u);
}

TEST_F(ArchiveStep, ARequestNotYetDueWaitsOnlyWhileItIsAlone) {
  setenv("VKM_TEST_ARCHIVE_RC", "0", 1);
  // With other work queued it goes straight back behind it.
  vklpArchiveMessage other = archiveRequest(vklpMSG_ARCHIVE, 9);
  ASSERT_EQ(vklowque(&own_, raw(&other), 0), 0u);
  vklpArchiveMessage m = archiveRequest(vklpMSG_ARCHIVE, 2);
  m.LastFailure = nowSeconds();
  u32 handled = 99;
  long long t0 = nowMs();
  call_user_exit(cb_, &m, &own_, &handled);
  EXPECT_LT(nowMs() - t0, 500);
  EXPECT_EQ(handled, vklpEXIT_HELD);
  ASSERT_EQ(queued(), 2u);
  EXPECT_EQ(takeOwn().Number, 9u);
  EXPECT_EQ(takeOwn().Number, 2u);

  // Alone, it waits until something arrives: a retrieval overtakes it.
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vklpArchiveMessage r = archiveRequest(vklpMSG_RETRIEVE, 5);
    vklowque(&own_, raw(&r), vkloMAX_PRIORITY);
  });
  t0 = nowMs();
  call_user_exit(cb_, &m, &own_, &handled);
  sender.join();
  EXPECT_GE(nowMs() - t0, 250);
  EXPECT_LT(nowMs() - t0, 3000);
  EXPECT_EQ(handled, vklpEXIT_HELD);
  ASSERT_EQ(queued(), 2u);
  EXPECT_EQ(takeOwn().Type, vklpMSG_RETRIEVE);
  EXPECT_EQ(takeOwn().Number, 2u);

  // A stop ends the wait and is reported; the request is not run.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vklpFormatMessage s;
    memset(&s, 0, sizeof s);
    s.Size = 28;
    s.Type = vklpMSG_STOP;
    vklowque(&own_, raw(&s), vkloMAX_PRIORITY);
  });
  t0 = nowMs();
  m.Result = 77;
  call_user_exit(cb_, &m, &own_, &handled);
  stopper.join();
  EXPECT_LT(nowMs() - t0, 3000);
  EXPECT_EQ(handled, vklpEXIT_STOP);
  EXPECT_EQ(m.Result, 77u);
  EXPECT_EQ(queued(), 0u);

  // Due once 300 seconds have passed: run and answered.
  m.LastFailure = nowSeconds() - 300;
  call_user_exit(cb_, &m, &own_, &handled);
  EXPECT_EQ(handled, vklpEXIT_ANSWER);
  EXPECT_EQ(m.Result, 0u);
}


// ---------------------------------------------------------------------------
// Started by the logger: a queue manager of this process with its session
// anchor, and a linear log (hlgCreateLog) or an archived one (made through
// the creation routine, which alone makes that kind).
// ---------------------------------------------------------------------------

bool processGone(i32 pid) {
  waitpid(pid, nullptr, WNOHANG);
  return kill(pid, 0) != 0 && errno == ESRCH;
}
// The clock tick at which a process started (/proc/<pid>/stat field 22).
unsigned long long startTick(i32 pid) {
  const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long tick = 0;
  rest >> tick;
  return tick;
}

class LoggerStarted : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = coretest::uniqueName("LQM");
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_, true);
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, coretest::root(), dir_.c_str(), dir_.c_str(), 1,
                                     &anchor_),
              0u);
    logPath_ = vkmtest::dataRoot() + "/log/" + dir_ + "/";
    ASSERT_TRUE(std::filesystem::create_directories(logPath_));
    config_ = alnDEFAULT_HCFG;
    config_.PrimaryFiles = 2;
    config_.SecondaryFiles = 1;
    config_.FilePages = 16;
    config_.BufferPages = 8;
  }
  void TearDown() override {
    hlgStopLog(dir_.c_str(), coretest::root());
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    EXPECT_EQ(xcsTerminate(subpool_, xcsTERM_DETACH), 0u);
    vkmtest::removeTree(logPath_);
  }
  // A log of the kind (vklpKIND_*).
  u32 create(u16 kind) {
    if (kind != vklpKIND_ARCHIVED) {
      config_.LogType = kind == vklpKIND_LINEAR ? alnLOGTYPE_LINEAR : alnLOGTYPE_CIRCULAR;
      return hlgCreateLog(dir_.c_str(), coretest::root(), logPath_.c_str(), &config_);
    }
    // The creation routine works in the logger's set, as log creation does.
    void* a = nullptr;
    u32 rc = hosInitialise(dir_.c_str(), coretest::root(), hosMODE_CREATE,
                           sizeof(LoggerGlobalAnchor), &a);
    if (rc != 0) return rc;
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(a);
    LCFS c;
    memset(&c, 0, sizeof c);
    c.Primary = config_.PrimaryFiles;
    c.Secondary = config_.SecondaryFiles;
    c.ExtentPages = config_.FilePages;
    c.ExtentUsagePercent = 100;
    c.Kind = kind;
    c.Handles[0] = c.Handles[1] = -1;
    char path[512], active[512] = {};
    snprintf(path, sizeof path, "%s", logPath_.c_str());
    rc = vklpgcdl(path, active, &c);
    hosTerminate(a, hosMODE_CREATE);
    vklz_krcbp = nullptr;
    return rc;
  }
  u32 start() {
    HCFG c = config_;
    const std::string bin = VKM_TEST_BINARY_DIR "/bin/";
    return hlgStartLog(dir_.c_str(), coretest::root(), logPath_.c_str(), bin.c_str(), &c);
  }
  HelperProcessSlot& slot(u32 i) { return anchor_->Helpers[i]; }

  std::string dir_;
  std::unique_ptr<sptest::SubpoolGuard> guard_;
  HSUBPOOL subpool_{};
  LSAB* anchor_ = nullptr;
  std::string logPath_;
  HCFG config_{};
};

TEST_F(LoggerStarted, LinearAndArchivedLogsStartTheArchiveProgramFirstAndStopIt) {
  for (u16 kind : {vklpKIND_LINEAR, vklpKIND_ARCHIVED}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(create(kind), 0u);
    ASSERT_EQ(start(), 0u);
    // ktlharmx in slot 2, started before ktlhasmx in slot 1.
    ASSERT_EQ(slot(2).State, 1u);
    ASSERT_EQ(slot(1).State, 1u);
    const i32 archiver = static_cast<i32>(slot(2).ProcessId);
    const i32 logIo = static_cast<i32>(slot(1).ProcessId);
    EXPECT_FALSE(processGone(archiver));
    EXPECT_FALSE(processGone(logIo));
    const std::string cmdline = vkmtest::readFile("/proc/" + std::to_string(archiver) + "/cmdline");
    EXPECT_EQ(cmdline, std::string("ktlharmx\0", 9) + dir_ + '\0' + coretest::root() + '\0');
    EXPECT_LE(startTick(archiver), startTick(logIo));
    // It serves the queue its mode names, and holds the archive-program
    // lock.
    void* a = nullptr;
    ASSERT_EQ(hosInitialise(dir_.c_str(), coretest::root(), hosMODE_CONNECT, 0, &a), 0u);
    auto* global = static_cast<LoggerGlobalAnchor*>(a);
    auto* cb = static_cast<VKLPDBCB*>(vklpResolve(&global->ControlBlock));
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(global->AuxiliaryMode, 0);
    const std::string queue =
        kind == vklpKIND_LINEAR ? global->FormatQueueName : global->ArchiveQueueName;
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(xcsRequestMutexSemFn(&cb->ArchiveProgramLock.Mutex, 0), xecL_W_TIMEOUT);
    hosTerminate(a, hosMODE_CONNECT);
    EXPECT_EQ(coretest::ipcIds("msg").count(atoi(queue.c_str())), 1u);

    ASSERT_EQ(hlgStopLog(dir_.c_str(), coretest::root()), 0u);
    EXPECT_EQ(slot(2).State, 0u);
    EXPECT_EQ(slot(1).State, 0u);
    EXPECT_TRUE(processGone(archiver));
    EXPECT_TRUE(processGone(logIo));
    EXPECT_EQ(coretest::ipcIds("msg").count(atoi(queue.c_str())), 0u);
    vkmtest::removeTree(logPath_);
    ASSERT_TRUE(std::filesystem::create_directories(logPath_));
  }
}

// A program killed before its handshake fails the start, which is undone
// completely: also the archive program when the log I/O program dies.
TEST_F(LoggerStarted, AStartWhoseProgramDiesIsUndoneAndTheLogRestarts) {
  ASSERT_EQ(create(vklpKIND_LINEAR), 0u);
  // Warm-up: the subpool's own semaphore sets exist from here on.
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(hlgStopLog(dir_.c_str(), coretest::root()), 0u);
  const std::vector<std::set<int>> before = {coretest::ipcIds("shm"), coretest::ipcIds("sem"),
                                             coretest::ipcIds("msg")};
  for (const char* fault : {"ktlharmx.handshake=kill", "ktlhasmx.handshake=kill"}) {
    SCOPED_TRACE(fault);
    setenv("VKM_FAULTS", fault, 1);
    xcsFaultReset();
    EXPECT_NE(start(), 0u);
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    const i32 archiver = static_cast<i32>(slot(2).ProcessId);
    EXPECT_EQ(slot(2).State, 0u);
    EXPECT_EQ(slot(1).State, 0u);
    EXPECT_TRUE(processGone(archiver));
    const std::vector<std::set<int>> after = {coretest::ipcIds("shm"), coretest::ipcIds("sem"),
                                              coretest::ipcIds("msg")};
    EXPECT_EQ(after, before);
    void* a = nullptr;
    EXPECT_EQ(hosInitialise(dir_.c_str(), coretest::root(), hosMODE_CONNECT, 0, &a),
              hrcE_NOT_STARTED);
  }
  // A crash restart of the linear log (the last stop was not clean) starts
  // both programs again, and so does the next one after a stop that
  // recovered nothing.
  HLFH r{};
  vklpFileHandle h;
  vklpgihb(&h);
  const std::string control = logPath_ + vklpCONTROL_FILE;
  ASSERT_EQ(vklpgolf(control.c_str(), &r, &h), 0u);
  r.Flags &= ~vklpLFH_WRITE_FIRST;
  ASSERT_EQ(vklpgulf(&r, &h), 0u);
  vklpgclf(&h);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
    EXPECT_EQ(slot(2).State, 1u);
    EXPECT_EQ(slot(1).State, 1u);
    EXPECT_FALSE(processGone(static_cast<i32>(slot(2).ProcessId)));
    EXPECT_EQ(hlgStopLog(dir_.c_str(), coretest::root()), 0u);
    EXPECT_EQ(slot(2).State, 0u);
  }
}

// A linear log that lists fewer extents than its primary count after a
// clean stop has the missing ones formatted by ktlharmx at its start, one
// after another, and keeps them.
TEST_F(LoggerStarted, ALinearLogsMissingExtentsAreFormattedByTheArchiveProgram) {
  config_.PrimaryFiles = 3;
  ASSERT_EQ(create(vklpKIND_LINEAR), 0u);
  const std::string control = logPath_ + vklpCONTROL_FILE;
  const std::string active = logPath_ + "active/";
  auto edit = [&](const std::function<void(HLFH&)>& change) {
    HLFH r{};
    vklpFileHandle h;
    vklpgihb(&h);
    ASSERT_EQ(vklpgolf(control.c_str(), &r, &h), 0u);
    change(r);
    ASSERT_EQ(vklpgulf(&r, &h), 0u);
    vklpgclf(&h);
  };
  u32 identity = 0;
  edit([&](HLFH& r) {
    identity = r.LogIdentity;
    r.ExtentCount = 1;
    r.Extents[1] = r.Extents[2] = 0;
  });
  for (const char* gone : {"S0000001.LOG", "S0000002.LOG"}) {
    ASSERT_EQ(unlink((active + gone).c_str()), 0);
  }
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(hlgStopLog(dir_.c_str(), coretest::root()), 0u);
  HLFH r{};
  edit([&](HLFH& c) { r = c; });
  ASSERT_EQ(r.ExtentCount, 3u);
  for (u32 n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(r.Extents[n], n);
    char name[13];
    vklpExtentName(n, name);
    LogExtentHeader x{};
    const int fd = open((active + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &x, sizeof x, 0), static_cast<ssize_t>(sizeof x));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 8192 + 16 * 4096);
    EXPECT_EQ(x.LogIdentity, identity);
    EXPECT_EQ(x.Flags & vklpXHDR_FORMATTED, vklpXHDR_FORMATTED);
  }
}

}  // namespace
