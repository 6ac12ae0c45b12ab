// Test support for the queue and catalogue layers: one queue manager's data
// layer as far as those layers need it, made with the library's own
// functions, and the same data layer attached from another process.
//
// QMgr::create, in the test's process: the queue manager's subpool and
// directory tree under the program's private data root, its session
// anchor, this process's process anchor, and the data layer started on
// the queue manager's directory by the layer's own start (aocStartDAP:
// the three sets, ASAB, APAB, this thread's ATAB, the data-file layer).
// With tables the catalogue's hash tables are made too.  QMgr::attach, in another process (a forked or
// exec'd child): connects to the same subpool, session anchor and sets,
// makes its own process anchor and APAB, and an ATAB for its thread.
//
// Header only: the common-services test programs link the support sources
// but not the kernel.  The test program installs the conversion tables
// (coretest.h) before create.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


#ifdef VKM_TEST_BINARY_DIR
#include <gtest/gtest.h>

#include "subpool_support.h"
#endif
#include "adh.h"
#include "aoc.h"
#include "api.h"
#include "xcs.h"
#include "zsl.h"
#include "zut.h"

namespace cattest {

inline constexpr u16 kQMgrAttributes = 0x2202;

// The data root: the test program's own, which it exports as VKM_DATA_ROOT
// to the processes it starts.
inline const char* dataRoot() {
  const char* r = getenv("VKM_DATA_ROOT");
  return r != nullptr ? r : "";
}

// Test programs (not the programs they start) make and remove queue
// managers: only they have the common test support linked.
#ifdef VKM_TEST_BINARY_DIR
#define CATTEST_OWNER 1
#endif

// A step's code, with where it failed, for the caller to report.
struct Step {
  const char* What = nullptr;
  xcsRC Code = 0;
  bool ok() const { return Code == 0; }
};

class QMgr {
 public:
  QMgr() = default;
  QMgr(const QMgr&) = delete;
  QMgr& operator=(const QMgr&) = delete;
  ~QMgr() { end(); }

  // The directory name (also the subpool's and queue manager's name).
  const std::string& dir() const { return dir_; }
  // The queue manager's data directory: <root>/qmgrs/<dir>.
  std::string location() const { return std::string(dataRoot()) + "/qmgrs/" + dir_; }
  std::string path(const std::string& rel) const { return location() + "/" + rel; }
  ThreadData* td() { return &context_; }
  HSUBPOOL subpool() const { return subpool_; }
  LSAB* anchor() const { return labpSessionAnchor; }
  ASAB& asab() const { return labpSessionAnchor->DataLayerArea; }
  APAB* apab() const { return apiProcessArea(); }
  ATAB* atab() const { return apiThreadAnchor(&context_); }

#ifdef CATTEST_OWNER
  Step create(const std::string& dir, bool tables = true) {
    dir_ = dir;
    owner_ = true;
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_);
    Step s;
    if (!step(&s, "subpool",
              xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, dir_.c_str(), dataRoot(),
                            &subpool_)))
      return s;
    started_ = true;
    LSAB* a = nullptr;
    if (!step(&s, "session anchor",
              zslCreateSessionAnchor(subpool_, dataRoot(), dir_.c_str(), dir_.c_str(),
                                     zslSTATUS_RUNNING, &a)))
      return s;
    sessionAnchor_ = a;
    if (!step(&s, "directories", zutCreateQMDirTree(dir_.c_str(), dataRoot(), 0))) return s;
    if (!step(&s, "process anchor", zutCreateProcessAnchor(subpool_, &sessionSet_))) return s;
    // A new session anchor's data-layer area, then the data layer's own
    // start: the sets, the anchors, this thread's ATAB and the components.
    memset(&a->DataLayerArea, 0, sizeof a->DataLayerArea);
    context_ = KernelCallerContext{};
    context_.Subpool = subpool_;
    context_.DataThreadBlockHandle = NULL_HSHMEMB;
    context_.LoadSubpool = xcsIC_NULL_SUBPOOL;
    u32 started = 0;
    const xcsRC rc = aocStartDAP(td(), aocCOMP_FILES | (tables ? aocCOMP_TABLES : 0),
                                 location().c_str(), &started);
    components_ = started;
    if (!step(&s, "data layer", rc)) return s;
    return s;
  }
#endif

#ifdef CATTEST_OWNER
  // The data layer stopped (what its start started) and started again
  // with other components; started as aocStartDAP gives it.
  void stopLayer(u32 option = 0) {
    aocStopDAP(td(), components_, option);
    components_ = 0;
  }
  xcsRC startLayer(u32 components, u32* started = nullptr) {
    u32 done = 0;
    const xcsRC rc = aocStartDAP(td(), components, location().c_str(), &done);
    components_ = done;
    if (started != nullptr) *started = done;
    return rc;
  }
  u32 components() const { return components_; }
#endif

  // In another process: the data layer of the queue manager dir.
  Step attach(const std::string& dir) {
    dir_ = dir;
    Step s;
    if (!step(&s, "subpool",
              xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, dir_.c_str(), dataRoot(),
                            &subpool_)))
      return s;
    HSHMEMB block{};
    HMTX mutex{};
    if (!step(&s, "session set",
              xcsConnectSharedMem(subpool_, zslSESSION_SET_NAME, 3, &sessionSet_, &block,
                                  &mutex)))
      return s;
    void* ap = nullptr;
    if (!step(&s, "session anchor", xcsHSHMEMBtoPTRFn(&block, &ap))) return s;
    labpSessionAnchor = static_cast<LSAB*>(ap);
    HSHMEMS ss{};
    if (!step(&s, "process anchor", zutCreateProcessAnchor(subpool_, &ss))) return s;
    ASAB& sa = asab();
    HSHMEMS set = sa.CatalogueSet;
    HSHMEMB base{};
    HMTX catMutex{};
    xcsRC rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &set, &base, &catMutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (!step(&s, "catalogue set", rc)) return s;
    void* bp = nullptr;
    if (!step(&s, "base block", xcsHSHMEMBtoPTRFn(&base, &bp))) return s;
    APAB* p = apiProcessArea();
    *p = APAB{};
    memcpy(p->EyeCatcher, "APAB", 4);
    p->CatalogueMutex = catMutex;
    p->TranSetMutex = NULL_HMTX;
    p->BaseBlock = static_cast<AOCBase*>(bp);
    p->AttachCount = 1;
    p->SecondMutex = p->BaseBlock->SecondMutex;
    HSHMEMS qs = sa.QueueSet;
    HSHMEMB none{};
    HMTX noMutex{};
    rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &qs, &none, &noMutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (!step(&s, "queue set", rc)) return s;
    HSHMEMS ts = sa.TranSet;
    if (!xcsIsNullHSHMEMS(ts)) {
      rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &ts, &none, &noMutex);
      if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
      if (!step(&s, "transaction set", rc)) return s;
    }
    if (!threadStart(&s)) return s;
    if (!step(&s, "file layer thread", adhInitialise(td()))) return s;
    if (!xcsIsNullHSHMEMB(p->BaseBlock->Buckets[0])) {
      void* t0 = nullptr;
      void* t1 = nullptr;
      xcsHSHMEMBtoPTRFn(&p->BaseBlock->Buckets[0], &t0);
      xcsHSHMEMBtoPTRFn(&p->BaseBlock->Buckets[1], &t1);
      p->CurrentTable = static_cast<AOCBucket*>(t0);
      p->OriginalTable = static_cast<AOCBucket*>(t1);
    }
    return s;
  }

  // Ends what create made (the owner) or what attach made; a child that
  // simply exits leaves everything to the owner.
  void end() {
    if (dir_.empty()) return;
#ifdef CATTEST_OWNER
    if (owner_) {
      if (labpSessionAnchor != nullptr) aocStopDAP(td(), components_, 0);
      if (started_) xcsTerminate(subpool_, xcsTERM_DESTROY);
      labpSessionAnchor = nullptr;
      labpProcessAnchor = nullptr;
      guard_.reset();
      vkmtest::removeTree(location());
    }
#endif
    dir_.clear();
  }

 private:
  static bool step(Step* s, const char* what, xcsRC rc) {
    s->What = what;
    s->Code = rc;
    return rc == 0;
  }

  // This thread's ATAB, from the queue set, and its context.
  bool threadStart(Step* s) {
    context_ = KernelCallerContext{};
    context_.Subpool = subpool_;
    context_.DataThreadBlockHandle = NULL_HSHMEMB;
    context_.LoadSubpool = xcsIC_NULL_SUBPOOL;
    HSHMEMB block{};
    if (!step(s, "transaction anchor",
              xcsAllocateMemBlock(asab().QueueSet, atabBLOCK_SIZE, xcsSHM_CLEAR, &block,
                                  nullptr)))
      return false;
    void* b = nullptr;
    if (!step(s, "transaction anchor address", xcsHSHMEMBtoPTRFn(&block, &b))) return false;
    ATAB* p = apiAlignThreadAnchor(b);
    memset(p, 0, sizeof(ATAB));
    memcpy(p->EyeCatcher, "ATAB", 4);
    context_.DataThreadBlock = p;
    context_.DataThreadBlockHandle = block;
    return true;
  }

  std::string dir_;
  bool owner_ = false;
  bool started_ = false;
  u32 components_ = 0;  // what the data layer's start started
  HSUBPOOL subpool_{};
  HSHMEMS sessionSet_{};
  LSAB* sessionAnchor_ = nullptr;
  KernelCallerContext context_{};
#ifdef CATTEST_OWNER
  std::unique_ptr<sptest::SubpoolGuard> guard_;
#endif
};


// A context of a thread of the subpool's queue manager that is not
// attached to the kernel yet.
inline KernelCallerContext unattached(HSUBPOOL subpool) {
  KernelCallerContext c{};
  c.Subpool = subpool;
  c.DataThreadBlock = nullptr;
  c.DataThreadBlockHandle = NULL_HSHMEMB;
  c.LoadSubpool = xcsIC_NULL_SUBPOOL;
  return c;
}

// A blank-padded 48-character object name.
inline std::string objName(const std::string& name) {
  std::string n = name.substr(0, aocNAME_LEN);
  n.resize(aocNAME_LEN, ' ');
  return n;
}

// Any search type of the queue class takes the queue record's length.
inline u32 attrLengthOf(u32 type) {
  const u32 n = aocAttrLengthOf(type);
  return n != 0 ? n : aocATTR_QUEUE;
}

inline const char* eyecatcherOf(u32 type) {
  switch (type) {
    case aocTYPE_LOCAL_QUEUE: return "LLQA";
    case aocTYPE_MODEL_QUEUE: return "LMQA";
    case aocTYPE_ALIAS_QUEUE: return "LAQA";
    case aocTYPE_REMOTE_QUEUE: return "LRQA";
    case aocTYPE_PROCESS: return "LPRA";
    case aocTYPE_QMGR: return "LQMA";
    case aocTYPE_NAMELIST: return "LNRA";
    default: return "LSPA";
  }
}

// Builds an object entry as a creation would, up to its link: QID from
// the name (the given UID when not aocNO_UID), cells keyed, attribute
// record headed by its eyecatcher and name, file name, live-queue block.
// With link the entry goes into both tables.  The caller holds the
// catalogue lock.
inline xcsRC makeEntry(ThreadData* td, const std::string& name, u32 type, LQH** out,
                       bool link = true, u32 flags = 0) {
  const std::string n = objName(name);
  u32 hash = 0;
  if (type != aocTYPE_QMGR) aouHash(td, n.data(), aocNAME_LEN, &hash);
  QID qid{};
  xcsRC rc = aouAssignQid(td, 0, hash, &qid);
  if (rc != 0) return rc;
  LQH* e = nullptr;
  rc = aotAllocateEntry(td, &e);
  if (rc != 0) return rc;
  memcpy(e->ObjName, type == aocTYPE_QMGR ? std::string(48, ' ').data() : n.data(), 48);
  e->NameLength = aocNAME_LEN;
  e->ObjType = type;
  e->AttrLength = attrLengthOf(type);
  memcpy(e->Attributes, eyecatcherOf(type), 4);
  memcpy(e->Attributes + aocATTR_NAME, n.data(), aocNAME_LEN);
  // The current level of each record.
  if (type == aocTYPE_PROCESS) aocSetAttrWord(e->Attributes, aocATTR_VERSION, 2);
  if (type == aocTYPE_QMGR) aocSetAttrWord(e->Attributes, aocATTR_VERSION, 4);
  if (aocClass(type) == aocTYPE_ANY_QUEUE) {
    aocSetAttrWord(e->Attributes, aocATTR_VERSION, type == aocTYPE_LOCAL_QUEUE ||
                                                        type == aocTYPE_MODEL_QUEUE ? 4 : 3);
    aocSetAttrWord(e->Attributes, aocATTR_Q_DEFINITION_TYPE, 1);
    memset(e->Attributes + aocATTR_Q_INITQ_NAME, ' ', aocNAME_LEN);
  }
  memcpy(e->Detail.EyeCatcher, "LOCD", 4);
  e->Detail.Qid = qid;
  e->Detail.Flags = flags;
  AOCS* c0 = nullptr;
  AOCS* c1 = nullptr;
  xcsHQCtoPTRFn(&e->Detail.CurrentCell, reinterpret_cast<void**>(&c0));
  xcsHQCtoPTRFn(&e->Detail.OriginalCell, reinterpret_cast<void**>(&c1));
  c0->Hash = c1->Hash = qid.Hash;
  c0->Uid = c1->Uid = qid.Uid;
  rc = aouObtainRealName(td, n.data(), aocNAME_LEN, static_cast<u16>(aocClass(type)), qid.Hash,
                         qid.Uid, e->Detail.RealName, sizeof e->Detail.RealName);
  if (rc != 0) return rc;
  kpiInitLiveQ(e->OwnHandle);
  if (type == aocTYPE_NAMELIST) {
    rc = aotAllocateNames(td, e->Attributes);
    if (rc != 0) return rc;
  }
  *out = e;
  return link ? aotAddEntries(td, e, 0) : 0;
}

// Takes the catalogue lock in a mode for a scope.
struct CatalogueLock {
  ThreadData* Td;
  u32 Mode;
  xcsRC Code;
  CatalogueLock(ThreadData* td, u32 mode) : Td(td), Mode(mode) {
    Code = aouLockObjectCatalogue(td, mode);
  }
  ~CatalogueLock() {
    if (Code == 0) aouUnlockObjectCatalogue(Td, Mode == aocLOCK_CHECKPOINT ? 2 : Mode);
  }
};

#ifdef CATTEST_OWNER

#ifdef VKM_TEST_PROGDIR
// A program of the test tree (VKM_TEST_PROGDIR) run beside the test, read
// from while it runs.  It is the child of a middle process, which passes
// its wait status back: the common services of this process reap children
// of their own.  env entries ("NAME=value") are added to its environment.
class Program {
 public:
  Program(const std::string& name, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
    const std::string path = std::string(VKM_TEST_PROGDIR) + "/" + name;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], st[2];
    if (pipe(out) != 0 || pipe(st) != 0) return;
    fflush(nullptr);
    middle_ = fork();
    if (middle_ == 0) {
      close(out[0]);
      close(st[0]);
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(out[1], 1);
        close(out[1]);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        execv(path.c_str(), argv.data());
        _exit(127);
      }
      close(out[1]);
      int status = -1;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      (void)!write(st[1], &status, sizeof status);
      _exit(0);
    }
    close(out[1]);
    close(st[1]);
    out_ = out[0];
    status_ = st[0];
  }
  ~Program() {
    if (out_ >= 0) close(out_);
    if (status_ >= 0) wait();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line it printed, without its newline; empty at its end.
  std::string line() {
    std::string l;
    char c;
    while (out_ >= 0 && read(out_, &c, 1) == 1) {
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }
  // All it prints from here to its end.
  std::string rest() {
    std::string all;
    char buf[512];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) {
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // Its wait status once it has ended (-1 when it never started).
  int wait() {
    int status = -1;
    if (status_ < 0) return status;
    while (read(status_, &status, sizeof status) < 0 && errno == EINTR) {
    }
    close(status_);
    status_ = -1;
    waitpid(middle_, nullptr, 0);
    return status;
  }

 private:
  pid_t middle_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// A test program's run: its wait status and what it printed.
struct PeerRun {
  int Status = -1;
  std::string Out;
};

// A test program run to its end: what it printed and its wait status.
inline PeerRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
  Program p(program, args, env);
  PeerRun run;
  run.Out = p.rest();
  run.Status = p.wait();
  return run;
}

inline PeerRun peer(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return runProgram("catalog_peer", args, env);
}

#endif

// How many times text appears in the error logs under the data root, with
// the logs' line breaks read as blanks (a long message is broken at 79
// columns, so a text may span lines).
inline int errorLogCount(const std::string& text) {
  int n = 0;
  std::vector<std::string> dirs{dataRoot()};
  while (!dirs.empty()) {
    const std::string d = dirs.back();
    dirs.pop_back();
    for (const std::string& f : vkmtest::filesIn(d)) {
      struct stat st;
      if (stat(f.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(f);
      } else if (f.size() >= 12 && f.compare(f.size() - 12, 12, "KTLERR01.LOG") == 0) {
        std::string log = vkmtest::readFile(f);
        for (char& c : log) {
          if (c == '\n') c = ' ';
        }
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      }
    }
  }
  return n;
}

// How many times the error logs under the data root say that the object
// name of the class word is damaged.
inline int damageMessages(const std::string& name, const std::string& word) {
  return errorLogCount("Object " + name + " of type " + word + " is damaged");
}

// A gtest fixture around one QMgr with its hash tables.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    const Step s = qm_.create(vkmtest::uniqueName("CQ"), withTables());
    ASSERT_TRUE(s.ok()) << s.What << ": 0x" << std::hex << s.Code;
  }
  void TearDown() override { qm_.end(); }
  virtual bool withTables() const { return true; }
  ThreadData* td() { return qm_.td(); }

  QMgr qm_;
};
#endif

}  // namespace cattest
