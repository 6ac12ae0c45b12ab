// The log page writer with real extent files: the tail page's positions in
// each write-integrity mode with the ping-pong counts, sealed pages, writes
// of full pages only, the switch to the next extent, the ring's wrap, no
// I/O for a target already written, the control file's write, failures,
// and processes killed inside the write (a torn tail write among them).
//
// The test fills the buffer ring by hand with records, as an appender
// does, calls the writer directly, and reads the extent files back with
// the independent decoder of logimage.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <array>
#include <cerrno>
#include <functional>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coretest.h"
#include "logimage.h"
#include "vklpcb.h"

namespace {

using u64 = std::uint64_t;

enum Integrity { kDoubleWrite, kSingleWrite, kTripleWrite };
const char* nameOf(Integrity m) {
  return m == kDoubleWrite ? "DoubleWrite" : m == kSingleWrite ? "SingleWrite" : "TripleWrite";
}
u32 integrityBits(Integrity m) {
  return m == kDoubleWrite  ? 0
         : m == kSingleWrite ? vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B
                             : vklpCB_WRITE_INTEGRITY_A;
}

using Page = std::array<u8, vklpPAGE_SIZE>;

u32 xorOf(const Page& p) {
  u32 x = 0;
  for (size_t w = 0; w < p.size(); w += 4) {
    u32 word;
    memcpy(&word, &p[w], 4);
    x ^= word;
  }
  return x;
}
const LogPage& asLogPage(const Page& p) { return *reinterpret_cast<const LogPage*>(p.data()); }

// Runs fn in a grandchild and returns its wait status, which its parent
// (not this process, whose common services reap the children they are
// told about) takes and passes on through a pipe.
int runInGrandchild(const std::function<int()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t middle = fork();
  if (middle == 0) {
    close(fds[0]);
    const int status = vkmtest::runInChild(fn);
    (void)!write(fds[1], &status, sizeof status);
    _exit(0);
  }
  close(fds[1]);
  int status = -1;
  while (read(fds[0], &status, sizeof status) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  return status;
}

// A logger anchor and control block in a fresh "HMEMSET" with the locks,
// wait/post areas and log buffer the writer uses, over a circular log of
// the test's own whose extents are open as the log I/O program has them.
class LogPageWriter : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    records_.clear();
    ends_.clear();
    stream_.clear();
    void* anchor = nullptr;
    ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, sizeof(LoggerGlobalAnchor),
                            &anchor),
              0u);
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    memset(vklz_krcbp, 0, sizeof *vklz_krcbp);
    void* block = nullptr;
    ASSERT_EQ(hosAllocateSharedMem(vklz_krcbp, sizeof(VKLPDBCB), 0, &block), 0u);
    cb_ = static_cast<VKLPDBCB*>(block);
    memset(cb_, 0, sizeof *cb_);
    vklz_krcbp->ControlBlock = vklpHandleOf(cb_);
    ASSERT_EQ(hosCreateMutexSem(vklz_krcbp, hosMUTEX_PLAIN, &cb_->ControlStateLock), 0u);
    ASSERT_EQ(hosCreateMutexSem(vklz_krcbp, hosMUTEX_SPIN, &cb_->LsnStateLock), 0u);
    for (WaitPostArea& a : cb_->WriteDone) ASSERT_EQ(hosCreateWaitPostArea(vklz_krcbp, &a), 0u);
    vklpgihb(&cb_->ControlFile);
    root_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("log");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    logPath_ = root_ + "/";
  }
  void TearDown() override {
    if (cb_ != nullptr) {
      for (u32 i = 0; i < vklpMAX_EXTENTS; ++i) {
        vklpgcle(cb_, static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[i])));
        cb_->Extents[i] = NULL_HSHMEMB;
      }
      vklpgclf(&cb_->ControlFile);
      for (u32 i = 0; i < cb_->BufferPages; ++i) hosDeleteMutexSem(vklz_krcbp, &cb_->PageLocks[i]);
      if (buffer_ != nullptr) hosFreeSharedMem(vklz_krcbp, buffer_);
      for (WaitPostArea& a : cb_->WriteDone) hosDeleteWaitPostArea(vklz_krcbp, &a);
      hosDeleteMutexSem(vklz_krcbp, &cb_->LsnStateLock);
      hosDeleteMutexSem(vklz_krcbp, &cb_->ControlStateLock);
      hosFreeSharedMem(vklz_krcbp, cb_);
    }
    if (!root_.empty()) vklodeletedir(root_.c_str());
    if (vklz_krcbp != nullptr) {
      // A writer killed in a test never left the set: its owner need not
      // wait for it.
      xcsPostEventSem(reinterpret_cast<HostAnchorHeader*>(reinterpret_cast<char*>(vklz_krcbp) -
                                                          sizeof(HostAnchorHeader))
                          ->EndEvent);
      EXPECT_EQ(hosTerminate(vklz_krcbp, hosMODE_CREATE), 0u);
    }
    vklz_krcbp = nullptr;
    sptest::SharedSubpool::TearDown();
  }

  // A new circular log of primary extents of extentPages pages, started
  // with a ring of ringPages pages in the given mode.
  void start(Integrity mode, u16 primary = 2, u16 extentPages = 16, u32 ringPages = 8) {
    LCFS c;
    memset(&c, 0, sizeof c);
    c.Primary = primary;
    c.Secondary = 1;
    c.ExtentPages = extentPages;
    c.ExtentUsagePercent = 100;
    c.Handles[0] = c.Handles[1] = -1;
    char path[512], active[512];
    snprintf(path, sizeof path, "%s", logPath_.c_str());
    ASSERT_EQ(vklpgcdl(path, active, &c), 0u);
    // This process plays the log I/O program: the log is its own.
    ASSERT_TRUE(vklpSetOwnLog("", "", nullptr, logPath_.c_str()));
    strcpy(cb_->LogPath, logPath_.c_str());
    strcpy(cb_->ActiveDirectory, active);
    ASSERT_EQ(vklpgolf(controlFile().c_str(), &cb_->Lfh, &cb_->ControlFile), 0u);
    cb_->LfhWritten = cb_->Lfh;
    for (u32 i = 0; i < cb_->Lfh.ExtentCount; ++i) {
      vklpExtentHandle* e = nullptr;
      ASSERT_EQ(vklpgole(cb_, &e, cb_->Lfh.Extents[i], 0), 0u) << i;
      cb_->Extents[i] = vklpHandleOf(e);
      vklpgafs(cb_, e->Header.Pages);
    }
    cb_->BufferPages = ringPages;
    for (u32 i = 0; i < ringPages; ++i) {
      ASSERT_EQ(hosCreateMutexSem(vklz_krcbp, hosMUTEX_SPIN, &cb_->PageLocks[i]), 0u);
    }
    ASSERT_EQ(hosAllocateSharedMem(vklz_krcbp, (ringPages + 4) * vklpPAGE_SIZE, 0, &buffer_), 0u);
    memset(buffer_, 0, (ringPages + 4) * vklpPAGE_SIZE);
    cb_->LogBuffer = vklpHandleOf(buffer_);
    for (u32 i = 0; i < ringPages; ++i) vklpRingPage(cb_, i)->Flags = vklpPAGE_STALE;
    cb_->Hardened = cb_->Written = cb_->Lfh.Last;
    cb_->Flags = integrityBits(mode);
    mode_ = mode;
  }

  // Appends a record of n bytes in all (its 20-byte header included) at
  // the end of the log as an appender does, and returns the LSN of its
  // last byte.
  u64 append(u32 n) {
    const u64 at = vklpLsnValue(cb_->Lfh.Next);
    logimage::Bytes bytes = logimage::recordHeader(n - 20);
    const logimage::Bytes data = logimage::recordData(records_.size() + 1, n - 20);
    bytes.insert(bytes.end(), data.begin(), data.end());
    records_.push_back({at, data});
    u64 cur = at;
    bool first = true;
    LogPage* p = nullptr;
    size_t from = 0;
    while (from < bytes.size()) {
      p = vklpRingPage(cb_, cb_->FillCursor);
      EXPECT_EQ(p->Flags & vklpPAGE_FULL, 0) << "the test overfilled the ring";
      if (p->Flags & vklpPAGE_STALE) {
        p->Flags = 0;
        p->BytesUsed = p->FirstRecordOffset = 0;
        p->PageLsn = vklpMakeLsn(0);
      }
      if (first && p->FirstRecordOffset == 0) {
        p->FirstRecordOffset = static_cast<u16>(vklpPAGE_HEADER + p->BytesUsed);
      }
      first = false;
      const u32 m = std::min<u32>(static_cast<u32>(bytes.size() - from),
                                  vklpPAGE_DATA - p->BytesUsed);
      const u64 firstLsn = p->BytesUsed == 0 ? cur : vklpLsnValue(p->PageLsn) + 1;
      memcpy(&p->Data[p->BytesUsed], &bytes[from], m);
      for (u32 j = 0; j < m; ++j) stream_[firstLsn + j] = bytes[from + j];
      from += m;
      p->PageLsn = vklpMakeLsn(firstLsn + m - 1);
      p->BytesUsed = static_cast<u16>(p->BytesUsed + m);
      const bool full = p->BytesUsed == vklpPAGE_DATA;
      cur = vklpLsnValue(p->PageLsn) + (full ? 19 : 1);
      if (full) {
        p->Flags |= vklpPAGE_FULL;
        cb_->FillCursor = static_cast<u16>((cb_->FillCursor + 1) % cb_->BufferPages);
        cb_->FullPageRecordEnd = cb_->Lfh.Last;
      }
    }
    cb_->Lfh.Last = p->PageLsn;
    cb_->Lfh.Next = vklpMakeLsn(cur);
    if (p->BytesUsed == vklpPAGE_DATA) cb_->FullPageRecordEnd = p->PageLsn;
    ends_.push_back(vklpLsnValue(p->PageLsn));
    return vklpLsnValue(p->PageLsn);
  }

  // True when the decoder finds every record appended whose last byte is
  // at or below end in the extent files, byte-exact.
  bool recordsOnDiskUpTo(u64 end, std::optional<u64> from = {}) const {
    logimage::DecodeOptions o;
    o.from = from;
    const logimage::Decoded d = logimage::decode(activeDir(), o);
    for (size_t i = 0; i < records_.size(); ++i) {
      if (ends_[i] > end) continue;
      const logimage::Record* r = d.find(records_[i].lsn);
      if (r == nullptr || r->data != records_[i].data) return false;
    }
    return true;
  }

  // A write a committer waits for: up to target, on disk when it returns.
  u32 write(u64 target, u32 mode = vklpWRITE_TO_TARGET) {
    cb_->WriteTarget = cb_->DurableTarget = vklpMakeLsn(target);
    return vklpgwlp(cb_, mode);
  }
  // A write that only gives the ring's pages back: no committer waits.
  u32 lap(u64 target) {
    cb_->WriteTarget = vklpMakeLsn(target);
    return vklpgwlp(cb_, vklpWRITE_TO_TARGET);
  }

  std::string controlFile() const { return logPath_ + vklpCONTROL_FILE; }
  std::string activeDir() const { return logPath_ + "active"; }
  std::string extentFile(u32 n) const {
    char name[13];
    vklpExtentName(n, name);
    return activeDir() + "/" + name;
  }
  Page diskPage(u32 extent, u32 k) const {
    Page p{};
    const int fd = open(extentFile(extent).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, p.data(), p.size(), vklpEXTENT_HEADER + k * vklpPAGE_SIZE),
              static_cast<ssize_t>(p.size()));
    close(fd);
    return p;
  }
  // The good, newer header copy of an extent file, as the reader picks it.
  LogExtentHeader diskHeader(u32 extent) const {
    LogExtentHeader x[2];
    const int fd = open(extentFile(extent).c_str(), O_RDONLY);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(pread(fd, &x[s], sizeof x[s], s * 4096), 68);
    close(fd);
    const bool good1 = x[1].Sequence == x[1].SequenceCopy;
    return good1 && x[1].Sequence == static_cast<u16>(x[0].Sequence + 1) ? x[1] : x[0];
  }
  HLFH diskControlFile() const {
    HLFH r[2];
    const int fd = open(controlFile().c_str(), O_RDONLY);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(pread(fd, &r[s], sizeof r[s], s * 4096), 364);
    close(fd);
    return r[1].Sequence == static_cast<u16>(r[0].Sequence + 1) ? r[1] : r[0];
  }

  // True when the disk page holds exactly the bytes the stream has for
  // that page, up to its bytes used, and is sealed.
  bool holdsStream(const Page& p, u64 pageLsn, u16 used) const {
    const LogPage& d = asLogPage(p);
    if (d.BytesUsed != used || vklpLsnValue(d.PageLsn) != pageLsn || xorOf(p) != 0) return false;
    const u64 firstData = pageLsn - (used - 1);
    for (u32 j = 0; j < used; ++j) {
      auto it = stream_.find(firstData + j);
      if (it == stream_.end() || d.Data[j] != it->second) return false;
    }
    return true;
  }

  // In a forked child: a process of its own attached to the set (the
  // locks it holds die with it), with the parent's open files.  Returns
  // the control block as mapped there.
  static VKLPDBCB* attachAsOwnProcess(const std::string& subpool) {
    xcsClearCS();
    void* anchor = nullptr;
    if (hosInitialise(subpool.c_str(), nullptr, hosMODE_CONNECT, 0, &anchor) != 0) return nullptr;
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    return static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock));
  }
  // Runs the writer in such a child with the given fault points armed.
  // (waited: a committer waits for the write, as write(); otherwise as
  // lap())
  int writeInChild(const std::string& faults, u64 target, bool waited = true) {
    cb_->WriteTarget = vklpMakeLsn(target);
    if (waited) cb_->DurableTarget = cb_->WriteTarget;
    const std::string name = name_;
    return runInGrandchild([faults, name] {
      VKLPDBCB* cb = attachAsOwnProcess(name);
      if (cb == nullptr) return 2;
      setenv("VKM_FAULTS", faults.c_str(), 1);
      xcsFaultReset();
      return vklpgwlp(cb, vklpWRITE_TO_TARGET) == 0 ? 0 : 3;
    });
  }
  // A new log of mode m with two full pages and part of a third appended:
  // the LSN they end at; *hardened, the hardened LSN before them.
  u64 newLogWithPages(Integrity m, u64* hardened) {
    TearDown();
    SetUp();
    start(m);
    *hardened = vklpLsnValue(cb_->Hardened);
    return append(2 * vklpPAGE_DATA + 100);
  }
  // True when another process gets every page lock at once.
  bool pageLocksFree() {
    const std::string name = name_;
    const int status = runInGrandchild([name] {
      VKLPDBCB* cb = attachAsOwnProcess(name);
      if (cb == nullptr) return 2;
      int rc = 0;
      for (u32 i = 0; i < cb->BufferPages; ++i) {
        if (xcsRequestMutexSemFn(&cb->PageLocks[i].Mutex, 0) != 0) {
          rc = 10 + static_cast<int>(i);
          break;
        }
        xcsReleaseMutexSemFn(&cb->PageLocks[i].Mutex);
      }
      hosTerminate(vklz_krcbp, hosMODE_CONNECT);
      return rc;
    });
    return vkmtest::exitedWith(status, 0);
  }

  VKLPDBCB* cb_ = nullptr;
  void* buffer_ = nullptr;
  std::vector<logimage::Record> records_;
  std::vector<u64> ends_;  // the last byte of each record
  std::map<u64, u8> stream_;  // every byte appended, by LSN
  std::string root_, logPath_;
  Integrity mode_ = kDoubleWrite;
};

// ---------------------------------------------------------------------------
// Sealing.
// ---------------------------------------------------------------------------

TEST(LogPageSeal, ChecksumCoversTheUsedPartAndEveryPageXorsToZero) {
  struct Case {
    u16 used;
    bool zeroed;  // the free data bytes are cleared first
    u32 words;    // words the checksum is formed over
  } cases[] = {{0, true, 4}, {100, true, 29}, {4058, true, 1018}, {4059, false, 1023},
               {4060, false, 1023}, {4078, false, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    Page p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<u8>(i * 7 + 3);
    LogPage& lp = *reinterpret_cast<LogPage*>(p.data());
    lp.BytesUsed = c.used;
    const Page before = p;
    lp.Checksum = vklpgsum(&lp);
    EXPECT_EQ(xorOf(p), 0u);
    const size_t freeFrom = vklpPAGE_HEADER + c.used;
    for (size_t i = freeFrom; i < 4092; ++i) {
      ASSERT_EQ(p[i], c.zeroed ? 0 : before[i]) << i;
    }
    u32 x = 0;
    for (u32 w = 0; w < c.words; ++w) {
      u32 word;
      memcpy(&word, &p[4 * w], 4);
      x ^= word;
    }
    EXPECT_EQ(x, lp.Checksum);
  }
}

// ---------------------------------------------------------------------------
// The tail page in the three modes.
// ---------------------------------------------------------------------------

struct TailCase {
  Integrity mode;
  // Slots (0 = P, 1 = P + 1) each write changes: three partial versions of
  // the tail page, then the write of the full page.
  std::vector<std::set<u32>> changed;
  u32 pingPongIndex;  // counted by the full page's final write
  u32 tailStates[3];  // after the partial writes (SingleWrite and TripleWrite)
  u32 callsByWrites[3];  // totalIOCount[0..2]
};

TEST_F(LogPageWriter, TailPageVersionsGoWhereTheModeSaysAndNeverOverwriteTheNewest) {
  const TailCase cases[] = {
      {kDoubleWrite, {{0}, {1}, {0}, {0, 1}}, 3, {0, 0, 0}, {0, 3, 1}},
      {kTripleWrite, {{0, 1}, {1}, {0}, {0, 1}}, 5, {vklpTAIL_BOTH, vklpTAIL_NEXT, vklpTAIL_OWN},
       {0, 3, 1}},
      {kSingleWrite, {{0}, {0}, {0}, {0}}, 3, {vklpTAIL_OWN, vklpTAIL_OWN, vklpTAIL_OWN},
       {0, 4, 0}},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(nameOf(c.mode));
    TearDown();
    SetUp();
    start(c.mode);
    u64 end = 0;
    std::set<u32> newest;  // the slots holding the version before
    for (u32 w = 0; w < 4; ++w) {
      SCOPED_TRACE(w);
      const u32 used = vklpRingPage(cb_, cb_->FillCursor)->BytesUsed;
      end = append(w < 3 ? 1000 : vklpPAGE_DATA - used);
      const Page before[2] = {diskPage(0, 0), diskPage(0, 1)};
      ASSERT_EQ(write(end), 0u);
      // A partial version never lands on every copy of the one before it
      // (a torn write there would lose records already acknowledged).
      if (w > 0 && w < 3 && c.mode != kSingleWrite) {
        bool kept = false;
        for (u32 s : newest) kept = kept || diskPage(0, s) == before[s];
        EXPECT_TRUE(kept);
      }
      std::set<u32> changed;
      for (u32 s = 0; s < 2; ++s) {
        const Page now = diskPage(0, s);
        if (now != before[s]) {
          changed.insert(s);
          // Every page written is sealed and holds this version whole.
          EXPECT_TRUE(holdsStream(now, end, w < 3 ? 1000 * (w + 1) : vklpPAGE_DATA)) << s;
        }
      }
      EXPECT_EQ(changed, c.changed[w]);
      newest = changed;
      EXPECT_TRUE(recordsOnDiskUpTo(end));
      EXPECT_EQ(vklpLsnValue(cb_->Hardened), end);
      EXPECT_EQ(vklpLsnValue(cb_->WriteCompleted), end);
      if (w < 3) {
        if (c.mode == kDoubleWrite) {
          // Set while the newest version is at P: the next goes to P + 1.
          EXPECT_EQ((cb_->Flags & vklpCB_PARTIAL_TAIL) != 0, changed == std::set<u32>{0});
        } else {
          EXPECT_EQ(cb_->TailPageState, c.tailStates[w]);
        }
        EXPECT_EQ(cb_->EndPage, 0u);
        // The appenders go on in the copy, the written page waits to be
        // cleared.
        EXPECT_EQ(cb_->FillCursor, c.mode == kTripleWrite ? w + 2 : w + 1);
        EXPECT_EQ(cb_->WriteCursor, cb_->FillCursor);
      }
    }
    EXPECT_EQ(cb_->EndPage, 1u);
    EXPECT_EQ(cb_->Flags & vklpCB_PARTIAL_TAIL, 0u);
    EXPECT_EQ(cb_->TailPageState, vklpTAIL_NONE);
    EXPECT_EQ(cb_->PingPongCount[c.pingPongIndex], 1u);
    const u32 others = c.mode == kDoubleWrite ? 1 : 0;  // its rewrite at P
    EXPECT_EQ(cb_->PingPongCount[0], c.pingPongIndex == 0 ? 1 : others);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(cb_->TotalIOCount[k], c.callsByWrites[k]) << k;
  }
}

// What a write takes of the page the appenders are filling: the write ends
// in a full page, or only full pages are asked for.
TEST_F(LogPageWriter, APartialPageGoesOutOnlyWhenTheWriteEndsInItOrTheControlFileIsDue) {
  struct Case {
    const char* what;
    u32 mode;
    bool snapshot;
    bool tailWritten;
  } cases[] = {
      {"target in the full page before it", vklpWRITE_TO_TARGET, false, false},
      {"the same with a control-file rewrite pending", vklpWRITE_TO_TARGET, true, true},
      {"full pages only, target in it", vklpWRITE_FULL_PAGES, false, false},
      {"full pages only, rewrite pending", vklpWRITE_FULL_PAGES, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    start(kTripleWrite);
    cb_->Lfh.Flags &= ~vklpLFH_WRITE_FIRST;
    const u64 endA = append(3000);  // ends in page 0
    const u64 endB = append(3000);  // fills page 0, ends in page 1
    const HLFH controlBefore = diskControlFile();
    cb_->SnapshotPending = c.snapshot ? 1 : 0;
    ASSERT_EQ(write(c.mode == vklpWRITE_TO_TARGET ? endA : endB, c.mode), 0u);
    EXPECT_TRUE(holdsStream(diskPage(0, 0), 4091, vklpPAGE_DATA));
    const Page page1 = diskPage(0, 1);
    if (c.tailWritten) {
      EXPECT_TRUE(holdsStream(page1, endB, static_cast<u16>(endB - 4096 - 13)));
      EXPECT_EQ(vklpLsnValue(cb_->Hardened), endB);
      EXPECT_EQ(vklpLsnValue(cb_->WriteCompleted), endB);
    } else {
      EXPECT_EQ(vklpLsnValue(asLogPage(page1).PageLsn), 0u) << "the partial page was written";
      EXPECT_EQ(vklpLsnValue(cb_->Hardened), 4091u);
      // The last record that ends in a full page is known to be on disk.
      EXPECT_EQ(vklpLsnValue(cb_->WriteCompleted), endA);
      EXPECT_EQ(cb_->EndPage, 1u);
    }
    EXPECT_EQ(diskControlFile().Sequence,
              static_cast<u16>(controlBefore.Sequence + (c.snapshot ? 1 : 0)));
    EXPECT_EQ(cb_->SnapshotPending, 0);
  }
}

TEST_F(LogPageWriter, AWrittenTargetMakesNoIoAndKeepsAPendingControlFileWrite) {
  start(kDoubleWrite);
  const u64 end = append(2000);
  ASSERT_EQ(write(end), 0u);
  const HLFH control = diskControlFile();
  const u32 calls = cb_->TotalIOCount[1];
  // Any write now would fail: the extent has no descriptor.
  auto* e = static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[0]));
  const i32 fd = e->File.Descriptor;
  e->File.Descriptor = -1;
  cb_->SnapshotPending = 1;
  EXPECT_EQ(write(end), 0u);
  EXPECT_EQ(write(end - 500), 0u);
  e->File.Descriptor = fd;
  EXPECT_EQ(cb_->RecoveryState, 0u);
  EXPECT_EQ(cb_->TotalIOCount[1], calls);
  EXPECT_EQ(cb_->SnapshotPending, 1) << "the control file's write was dropped";
  EXPECT_EQ(diskControlFile().Sequence, control.Sequence);
  // The next write that has pages to write takes it along.
  ASSERT_EQ(write(append(30)), 0u);
  EXPECT_EQ(diskControlFile().Sequence, static_cast<u16>(control.Sequence + 1));
  EXPECT_EQ(cb_->SnapshotPending, 0);
}

TEST_F(LogPageWriter, TheFirstPageWriteClearsTheRestartFlagInTheControlFileFirst) {
  start(kTripleWrite);
  ASSERT_NE(diskControlFile().Flags & vklpLFH_WRITE_FIRST, 0u);
  const u64 end = append(500);
  // Killed right after the page write: the control file is on disk before.
  const int status = writeInChild("WriteBuffers2.written=kill", end);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const HLFH onDisk = diskControlFile();
  EXPECT_EQ(onDisk.Flags & vklpLFH_WRITE_FIRST, 0u);
  EXPECT_EQ(cb_->Lfh.Flags & vklpLFH_WRITE_FIRST, 0u);
  EXPECT_EQ(cb_->LfhWritten.Sequence, onDisk.Sequence);
  EXPECT_EQ(cb_->Lfh.Sequence, onDisk.Sequence);
  EXPECT_TRUE(holdsStream(diskPage(0, 0), end, 500));
}

// ---------------------------------------------------------------------------
// Extents and the ring.
// ---------------------------------------------------------------------------

TEST_F(LogPageWriter, FillingAnExtentMovesTheEndToTheNextWithItsFirstLsn) {
  for (Integrity m : {kDoubleWrite, kSingleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    TearDown();
    SetUp();
    start(m, 2, 4, 8);
    u64 end = 0;
    for (int r = 0; r < 4; ++r) end = append(vklpPAGE_DATA);
    end = append(300);
    // The new log's second extent was made naming that first LSN: its
    // header is not written again.
    const u16 sequence = diskHeader(1).Sequence;
    ASSERT_EQ(write(end), 0u);
    EXPECT_EQ(cb_->EndExtentIndex, 1u);
    EXPECT_EQ(cb_->EndPage, 0u);
    EXPECT_EQ(vklpLsnValue(diskHeader(1).FirstLsn), 4u * 4096);
    EXPECT_EQ(diskHeader(1).Sequence, sequence);
    for (u32 k = 0; k < 4; ++k) {
      EXPECT_TRUE(holdsStream(diskPage(0, k), k * 4096 + 4091, vklpPAGE_DATA)) << k;
    }
    EXPECT_TRUE(holdsStream(diskPage(1, 0), end, 300));
    EXPECT_TRUE(recordsOnDiskUpTo(end));
    // Only the positions moved: the control file waits for the next
    // rewrite something else makes due (a crash restart reads to the end).
    EXPECT_EQ(cb_->SnapshotPending, 0);
    // The tail continues in the new extent.
    end = append(300);
    ASSERT_EQ(write(end), 0u);
    EXPECT_TRUE(holdsStream(diskPage(1, m == kSingleWrite ? 0 : 1), end, 600));
    EXPECT_TRUE(recordsOnDiskUpTo(end));
  }
}

TEST_F(LogPageWriter, FillingTheLastExtentWithNoneAfterItIsNoSpace) {
  start(kDoubleWrite, 1, 4, 8);
  u64 end = 0;
  for (int r = 0; r < 4; ++r) end = append(vklpPAGE_DATA);
  EXPECT_EQ(write(end), hrcE_VKLP_NOSPACE);
  EXPECT_EQ(cb_->RecoveryState, hrcE_VKLP_BADLOG);
  // The pages went out; only the way on is missing.
  EXPECT_TRUE(recordsOnDiskUpTo(end));
  EXPECT_TRUE(pageLocksFree());
}

// The tail page is the last page of the last extent: its slot P + 1 does
// not exist, so its next version goes to P, with a record.
TEST_F(LogPageWriter, ATailOnTheLastPageOfTheLogLosesItsAlternateSlot) {
  start(kDoubleWrite, 1, 4, 8);
  append(3 * vklpPAGE_DATA);
  const u64 first = append(600);
  ASSERT_EQ(write(first), 0u);
  EXPECT_TRUE(holdsStream(diskPage(0, 3), first, 600));
  const int before = coretest::recordsWithProbe(getpid(), fn11::WriteBuffers, 0x51);
  const u64 second = append(600);
  ASSERT_EQ(write(second), 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn11::WriteBuffers, 0x51), before + 1);
  EXPECT_TRUE(holdsStream(diskPage(0, 3), second, 1200));
  EXPECT_TRUE(recordsOnDiskUpTo(second));
  EXPECT_EQ(cb_->EndPage, 3u);
}

TEST_F(LogPageWriter, AWriteAcrossTheEndOfTheRingKeepsTheStreamInOrder) {
  for (Integrity m : {kDoubleWrite, kSingleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    TearDown();
    SetUp();
    start(m, 2, 32, 5);
    u64 end = append(3 * vklpPAGE_DATA + 40);
    ASSERT_EQ(write(end), 0u);
    // Five more pages' worth: the ring wraps while they are appended.
    end = append(5 * vklpPAGE_DATA - 80);
    ASSERT_EQ(write(end), 0u);
    const u32 lastPage = static_cast<u32>(end / 4096);
    for (u32 k = 0; k < lastPage; ++k) {
      EXPECT_TRUE(holdsStream(diskPage(0, k), k * 4096 + 4091, vklpPAGE_DATA)) << k;
    }
    const u16 tailUsed = static_cast<u16>(end - lastPage * 4096 - 13);
    EXPECT_TRUE(holdsStream(diskPage(0, lastPage), end, tailUsed) ||
                holdsStream(diskPage(0, lastPage + 1), end, tailUsed));
    EXPECT_TRUE(recordsOnDiskUpTo(end));
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), end);
    EXPECT_EQ(cb_->EndPage, lastPage);
    EXPECT_TRUE(pageLocksFree());
  }
}

// A ring that was full, its write begun at the last ring page: that page
// goes out alone (the gather stops at the ring's end) and, given back, is
// the appenders' fill page at once.  An appender that refills it before
// the writer moves its written LSN must not move that LSN with it: the
// pass from ring page 0 would stop at once, the older pages neither
// written nor given back, and the hardened LSN past records not on disk
// (appenders then spun on the full ring with their target "written").
TEST_F(LogPageWriter, APageRefilledAsSoonAsItIsGivenBackLeavesTheWrittenLsnBehindIt) {
  for (Integrity m : {kDoubleWrite, kSingleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    TearDown();
    SetUp();
    constexpr u32 kRing = 8;
    start(m, 2, 64, kRing);
    // Records of one page each: pages 0 to 6 written, the write cursor at 7.
    u64 end = 0;
    for (u32 i = 0; i + 1 < kRing; ++i) end = append(vklpPAGE_DATA);
    ASSERT_EQ(write(end), 0u);
    ASSERT_EQ(cb_->WriteCursor, kRing - 1);
    // The ring filled again, from page 7 round to page 6.
    for (u32 i = 0; i < kRing; ++i) end = append(vklpPAGE_DATA);
    ASSERT_EQ(cb_->FillCursor, kRing - 1);
    const u64 ringEnd = end;
    // The writer stopped once page 7 is given back; meanwhile an appender
    // refills it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    cb_->WriteTarget = cb_->DurableTarget = vklpMakeLsn(ringEnd);
    const std::string name = name_;
    int status = -1;
    std::thread writer([&] {
      status = runInGrandchild([name, in = ready[0], out = ready[1]] {
        close(in);
        const pid_t self = getpid();
        const bool told = ::write(out, &self, sizeof self) == sizeof self;
        close(out);
        VKLPDBCB* cb = attachAsOwnProcess(name);
        if (!told || cb == nullptr) return 2;
        setenv("VKM_FAULTS", "writePages.given=stop", 1);
        xcsFaultReset();
        return vklpgwlp(cb, vklpWRITE_TO_TARGET) == 0 ? 0 : 3;
      });
    });
    pid_t child = 0;
    pollfd readable{ready[0], POLLIN, 0};
    const bool named = poll(&readable, 1, 20000) == 1 &&
                       read(ready[0], &child, sizeof child) == sizeof child;
    auto stopped = [child] {
      char path[64];
      snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
      FILE* f = fopen(path, "r");
      if (f == nullptr) return false;
      char line[512] = {};
      const bool got = fgets(line, sizeof line, f) != nullptr;
      fclose(f);
      const char* close = got ? strrchr(line, ')') : nullptr;
      return close != nullptr && close[1] == ' ' && close[2] == 'T';
    };
    const bool held = named && vkmtest::waitFor(stopped, std::chrono::seconds(20));
    if (held) {
      EXPECT_EQ(vklpRingPage(cb_, kRing - 1)->Flags & vklpPAGE_FULL, 0) << "given back";
      end = append(vklpPAGE_DATA);
    }
    if (named) kill(child, SIGCONT);
    writer.join();
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(held);
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    // Every page of the full ring is on disk and given back, and nothing
    // counts as written or hardened that is not in the extent files.
    EXPECT_GE(vklpLsnValue(cb_->Written), ringEnd);
    EXPECT_TRUE(recordsOnDiskUpTo(vklpLsnValue(cb_->Hardened)));
    EXPECT_TRUE(recordsOnDiskUpTo(vklpLsnValue(cb_->Written)));
    EXPECT_TRUE(recordsOnDiskUpTo(ringEnd));
    for (u32 i = 0; i + 1 < kRing; ++i) {
      EXPECT_EQ(vklpRingPage(cb_, i)->Flags & vklpPAGE_FULL, 0) << "ring page " << i;
    }
    // The refilled page follows with the next write.
    ASSERT_EQ(write(end), 0u);
    EXPECT_TRUE(recordsOnDiskUpTo(end));
    EXPECT_TRUE(pageLocksFree());
  }
}

// Full pages that only give the ring back (no committer waits: the write
// target raised, the durable target not) go to the file without a sync:
// the writer's position moves, the hardened LSN and its published copy
// stay where the last sync left them.  A tail page that filled over a
// durable partial version is the exception: its own write at P is
// synchronous in DoubleWrite and TripleWrite (the page after it goes over
// the copy at P + 1), and in SingleWrite, which writes the whole batch at
// P on, so is the batch.  The next write a committer waits for syncs what
// was left, even when it has nothing more to write.
TEST_F(LogPageWriter, PagesNoCommitterWaitsForHardenOnlyWithTheNextSync) {
  for (Integrity m : {kDoubleWrite, kSingleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    TearDown();
    SetUp();
    start(m, 2, 32, 8);
    const u64 first = append(1000);
    ASSERT_EQ(write(first), 0u);
    ASSERT_EQ(vklpLsnValue(cb_->Hardened), first);
    // The tail page fills and two full pages follow it.
    const u64 end = append(3 * vklpPAGE_DATA - 1000);
    ASSERT_EQ(end % 4096, 4091u);
    ASSERT_EQ(lap(end), 0u);
    EXPECT_EQ(vklpLsnValue(cb_->Written), end);
    EXPECT_TRUE(recordsOnDiskUpTo(end)) << "in the file, if not yet synced";
    const u64 hardened = m == kSingleWrite ? end : 4091;
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), hardened);
    EXPECT_EQ(vklpHardenedCovers(cb_, vklpMakeLsn(end)), m == kSingleWrite);
    EXPECT_TRUE(vklpHardenedCovers(cb_, vklpMakeLsn(4091)));
    EXPECT_LE(vklpLsnValue(cb_->WriteCompleted), hardened);
    EXPECT_EQ(cb_->EndPage, 3u);
    // A committer's write with nothing left to write: the sync alone.
    ASSERT_EQ(write(end), 0u);
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), end);
    EXPECT_TRUE(vklpHardenedCovers(cb_, vklpMakeLsn(end)));
    // Appended on: a forced write takes the full pages and the tail, and
    // is on disk when it returns.
    append(2 * vklpPAGE_DATA);
    const u64 later = append(500);
    ASSERT_EQ(write(later), 0u);
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), later);
    EXPECT_EQ(vklpLsnValue(cb_->Written), later);
    EXPECT_TRUE(recordsOnDiskUpTo(later));
    EXPECT_TRUE(pageLocksFree());
  }
}

// The writer killed between a write it left without a sync and that sync,
// the write's even pages never on disk: nothing of it was posted as
// hardened, and the durable part before it is whole.
TEST_F(LogPageWriter, AWriterKilledBeforeTheSyncOfItsPagesPostsNoneOfThem) {
  for (Integrity m : {kDoubleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    TearDown();
    SetUp();
    start(m, 2, 32, 8);
    const std::string fault = m == kDoubleWrite ? "WriteBuffers" : "WriteBuffers2";
    const u64 first = append(2 * vklpPAGE_DATA);
    ASSERT_EQ(write(first), 0u);
    const LSN hardened = cb_->Hardened;
    const u64 end = append(4 * vklpPAGE_DATA);
    const int status = writeInChild(fault + ".holes=short," + fault + ".unsynced=kill", end, false);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), vklpLsnValue(hardened));
    EXPECT_FALSE(vklpHardenedCovers(cb_, vklpMakeLsn(first + 1)));
    EXPECT_TRUE(recordsOnDiskUpTo(first, 14));
    // The holes are there: the write's first page never reached the file.
    EXPECT_FALSE(holdsStream(diskPage(0, 2), 2 * 4096 + 4091, vklpPAGE_DATA));
    EXPECT_TRUE(holdsStream(diskPage(0, 3), 3 * 4096 + 4091, vklpPAGE_DATA));
  }
}

// ---------------------------------------------------------------------------
// Failures and crashes.
// ---------------------------------------------------------------------------

TEST_F(LogPageWriter, AFailedWriteDamagesTheLogAndReleasesEveryPage) {
  for (Integrity m : {kDoubleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    u64 hardened = 0;
    const u64 end = newLogWithPages(m, &hardened);
    auto* e = static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[0]));
    const int readOnly = open(extentFile(0).c_str(), O_RDONLY);
    const i32 fd = e->File.Descriptor;
    e->File.Descriptor = readOnly;
    const u32 function = m == kDoubleWrite ? 0x5c : 0xa6;
    const int before = coretest::recordsWithProbe(getpid(), function, 0x5b);
    EXPECT_NE(write(end), 0u);
    e->File.Descriptor = fd;
    close(readOnly);
    EXPECT_EQ(cb_->RecoveryState, hrcE_VKLP_BADLOG);
    EXPECT_EQ(coretest::recordsWithProbe(getpid(), function, 0x5b), before + 1);
    EXPECT_TRUE(pageLocksFree());
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), hardened) << "nothing counts as written";
  }
}

// The sync of a synchronous write fails after its full pages went back
// to the appenders: the ring no longer holds them, so the log is damaged,
// nothing counts as on disk and every page lock is free.
TEST_F(LogPageWriter, ASyncThatFailsAfterTheFullPagesWentBackDamagesTheLog) {
  for (Integrity m : {kDoubleWrite, kSingleWrite, kTripleWrite}) {
    SCOPED_TRACE(nameOf(m));
    u64 hardened = 0;
    const u64 end = newLogWithPages(m, &hardened);
    const std::string point = m == kDoubleWrite ? "WriteBuffers" : "WriteBuffers2";
    const int status = writeInChild(point + ".givenback=fail", end);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(cb_->RecoveryState, hrcE_VKLP_BADLOG);
    EXPECT_GT(vklpLsnValue(cb_->Written), hardened) << "the full pages are in the file";
    EXPECT_EQ(vklpLsnValue(cb_->Hardened), hardened) << "nothing counts as on disk";
    EXPECT_EQ(vklpLsnValue(cb_->WriteCompleted), 0u);
    EXPECT_TRUE(pageLocksFree());
  }
}

TEST_F(LogPageWriter, AWriterKilledAfterItsWriteLeavesThePagesButPostsNothing) {
  start(kDoubleWrite);
  const LSN hardened = cb_->Hardened;
  const u64 end = append(vklpPAGE_DATA + 700);
  const int status = writeInChild("WriteBuffers.written=kill", end);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // On disk, but never posted as hardened: no committer was told.
  EXPECT_TRUE(holdsStream(diskPage(0, 0), 4091, vklpPAGE_DATA));
  EXPECT_TRUE(holdsStream(diskPage(0, 1), end, 700));
  EXPECT_EQ(vklpLsnValue(cb_->Hardened), vklpLsnValue(hardened));
  EXPECT_EQ(vklpLsnValue(cb_->WriteCompleted), 0u);
  EXPECT_TRUE(recordsOnDiskUpTo(end));
}

// A crash that tears the tail page's write: DoubleWrite and TripleWrite
// keep the version an earlier write made durable in the other slot, also
// when that version was itself a later one (at P + 1); SingleWrite loses
// it (why the README limits it to atomic 4 KiB writes).
TEST_F(LogPageWriter, ATornTailWriteLeavesTheLastDurableVersionInTheOtherSlot) {
  struct Case {
    Integrity mode;
    const char* faults;
    bool earlierVersionSurvives;
  } cases[] = {
      {kDoubleWrite, "WriteBuffers.torn=short,WriteBuffers.written=kill", true},
      {kTripleWrite, "WriteBuffers2.torn=short,WriteBuffers2.written=kill", true},
      {kSingleWrite, "WriteBuffers2.torn=short,WriteBuffers2.written=kill", false},
  };
  for (const Case& c : cases) {
    for (u32 durable = 1; durable <= 2; ++durable) {
      SCOPED_TRACE(std::string(nameOf(c.mode)) + ", versions before: " + std::to_string(durable));
      TearDown();
      SetUp();
      start(c.mode);
      u64 last = 0;
      for (u32 v = 0; v < durable; ++v) {
        last = append(1000);
        ASSERT_EQ(write(last), 0u);
      }
      // The next version goes out torn: 512 bytes of it, then the kill.
      const u64 next = append(1000);
      const int status = writeInChild(c.faults, next);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      bool intact = false;
      u32 torn = 0;
      for (u32 s = 0; s < 2; ++s) {
        const Page p = diskPage(0, s);
        if (holdsStream(p, last, 1000 * durable)) intact = true;
        if (asLogPage(p).BytesUsed == 1000 * (durable + 1) && xorOf(p) != 0) ++torn;
      }
      EXPECT_EQ(intact, c.earlierVersionSurvives);
      EXPECT_EQ(recordsOnDiskUpTo(last), c.earlierVersionSurvives);
      EXPECT_EQ(torn, 1u) << "the torn page is told by its checksum";
    }
  }
}

// A tail page with durable partial versions fills and the write goes on
// into the next page; a crash leaves one of that call's writes with its
// later pages on disk and its first torn (pages put down out of order).
// Whichever write it strikes, the records of the versions before are on
// disk: the full page goes to P in a write of its own, never in one with
// the page after it, which overwrites P + 1.  The versions before put
// the newest at P, at P + 1, and (TripleWrite) at both.
TEST_F(LogPageWriter, AFilledTailPageGoesToItsSlotAloneBeforeThePageAfterIt) {
  for (Integrity m : {kDoubleWrite, kTripleWrite}) {
    const std::string fault = m == kDoubleWrite ? "WriteBuffers" : "WriteBuffers2";
    for (u32 durable = 1; durable <= 3; ++durable) {
      for (u32 strike = 1; strike <= 3; ++strike) {
        SCOPED_TRACE(std::string(nameOf(m)) + ", versions before: " + std::to_string(durable) +
                     ", write struck: " + std::to_string(strike));
        TearDown();
        SetUp();
        start(m);
        u64 last = 0;
        for (u32 v = 0; v < durable; ++v) {
          last = append(1000);
          ASSERT_EQ(write(last), 0u);
        }
        const u64 next = append(vklpPAGE_DATA);
        const std::string at = "@" + std::to_string(strike);
        writeInChild(fault + ".scattered=short" + at + "," + fault + ".written=kill" + at, next);
        EXPECT_TRUE(recordsOnDiskUpTo(last));
      }
    }
  }
}

TEST_F(LogPageWriter, ATripleWriteFirstVersionKilledAfterOneSlotKeepsItsOwnSlot) {
  start(kTripleWrite);
  const u64 end = append(1200);
  const Page nextBefore = diskPage(0, 1);
  const int status =
      writeInChild("WriteBuffers2.oneslot=short,WriteBuffers2.written=kill", end);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(holdsStream(diskPage(0, 0), end, 1200));
  EXPECT_EQ(diskPage(0, 1), nextBefore);
  EXPECT_TRUE(recordsOnDiskUpTo(end));
}

TEST_F(LogPageWriter, TheControlFileWriteDeletesTheRemovedExtents) {
  start(kDoubleWrite, 3, 4);
  // Extents 1 and 2 have left the list (as reclaim leaves them).
  for (u32 n : {1u, 2u}) {
    vklpgcle(cb_, static_cast<vklpExtentHandle*>(vklpResolve(&cb_->Extents[n])));
    cb_->Extents[n] = NULL_HSHMEMB;
  }
  cb_->Lfh.ExtentCount = 1;
  cb_->RemovedLow = 1;
  cb_->RemovedHigh = 2;
  cb_->ReportFlags = vklpREPORT_REMOVED_PENDING;
  cb_->LfhWriteCopy = cb_->Lfh;
  const u16 sequence = cb_->Lfh.Sequence;
  ASSERT_EQ(vklpgsck(cb_), 0u);
  EXPECT_EQ(access(extentFile(1).c_str(), F_OK), -1);
  EXPECT_EQ(access(extentFile(2).c_str(), F_OK), -1);
  EXPECT_EQ(access(extentFile(0).c_str(), F_OK), 0);
  EXPECT_EQ(cb_->ReportFlags & vklpREPORT_REMOVED_PENDING, 0u);
  const HLFH onDisk = diskControlFile();
  EXPECT_EQ(onDisk.ExtentCount, 1u);
  EXPECT_EQ(onDisk.Sequence, static_cast<u16>(sequence + 1));
  EXPECT_EQ(cb_->Lfh.Sequence, onDisk.Sequence);
  EXPECT_EQ(cb_->Lfh.SequenceCopy, onDisk.Sequence);
  EXPECT_EQ(memcmp(&cb_->LfhWritten, &onDisk, sizeof onDisk), 0);
}

}  // namespace
