// The processes of a queue manager for the restart tests
// (restart_e2e_test.cpp), until the execution controller and the agents
// exist: the controller that creates and starts the queue manager, the
// workers that put and get messages through the facade, and the process
// that starts it again after every one of them was killed.
//
//   restart_qm <dir> create            make the queue manager, start it and
//                                      define the queues "RS.Q" and "RS.LOAD"
//   restart_qm <dir> restart [resolve] start it again (the subpool anew);
//                                      resolve "commit" or "rollback" ends
//                                      the prepared branch afterwards
//   restart_qm <dir> work <step>...    attach and run the steps in order
//
// Steps of a worker: p<prio>:<text> a persistent put, n<prio>:<text> a
// non-persistent put, s<prio>:<text> a persistent put under syncpoint,
// g a get under syncpoint (the first message), C commit and B backout of
// the local unit of work, X start the foreign branch (its puts then belong
// to it), E end it, P prepare it, K a checkpoint asked of the checkpoint
// program and waited for (until it is taken, or rc=40406109 when the
// program has gone or stopped), f<n> others' load: up to n persistent
// messages of 1000 bytes each put to the queue "RS.LOAD" and got again
// outside any unit of work, as far as the log takes them (a put or get
// refused as log full ends the step with 0), R the queue rebuilt from its media image
// (a worker goes on to its steps when the queue is found damaged).
//
// Every program prints "step <what> rc=<hex>" for each step, the restart
// then "msg <priority> <persistence> <text>" for every message a browse
// sees ("mdbad <text>" after one whose descriptor is not the one its put
// gave it), "damage <flags>" (the damaged and rebuild-pending flags) when
// the queue is found damaged, "depth <current> <uncommitted>", "indoubt <count> rc=<hex>"
// with a line "branch <format id> <gtrid>.<bqual>" for each branch in
// doubt; each prints "ready pid=<pid> helpers=<pid>:<state>,...
// queues=<id>,..." (the log programs' own message queues) last and waits
// to be killed.  Exit 3 when the queue manager could not be
// reached, 2 on bad arguments.
//
// RESTART_QM_HELPER_FAULTS arms fault points (as VKM_FAULTS does) in the
// helper programs that the controller or the restart starts, and not in
// the program itself: a helper counts its passes from its own start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "alm.h"
#include "api.h"
#include "atm.h"
#include "authstart.h"
#include "datalayer_support.h"
#include "logqueues.h"
#include "queueops_support.h"
#include "tmx.h"
#include "xcsfault.h"
#include "zll.h"
#include "zutini.h"

namespace {

constexpr const char* kQueue = "RS.Q";
constexpr const char* kLoadQueue = "RS.LOAD";  // others' load, not reported
// The foreign coordinator's branch: its format id is not the queue
// manager's own.
constexpr i32 kForeignFormat = 0x46524E47;
constexpr const char* kForeignGtrid = "FOREIGN.GLOBAL.1";
constexpr const char* kForeignBqual = "BR1";

HSUBPOOL subpool{};
KernelCallerContext ctx{};

// The descriptor a put gives a message with this text: besides priority
// and persistence, a correlation id and feedback made from the text, so
// that a message that comes back with another's descriptor shows.
qotest::Header descriptor(u32 persistence, u32 priority, const std::string& text) {
  qotest::Header h(persistence, priority);
  char correl[24];
  memset(correl, '.', sizeof correl);
  memcpy(correl, text.data(), std::min(text.size(), sizeof correl));
  memcpy(h.md() + vkmd::CorrelId, correl, sizeof correl);
  h.word(vkmd::Feedback, 1000 + static_cast<u32>(text.size()));
  h.word(vkmd::MsgType, 8);
  return h;
}

// The descriptor fields a put sets that a get must give back unchanged.
bool sameDescriptor(qotest::Header& got, const std::string& text) {
  qotest::Header want =
      descriptor(got.get(vkmd::Persistence), got.get(vkmd::Priority), text);
  for (u32 offset : {vkmd::Version, vkmd::MsgType, vkmd::Expiry, vkmd::Feedback, vkmd::Encoding,
                     vkmd::CodedCharSetId, vkmd::Priority, vkmd::Persistence}) {
    if (got.get(offset) != want.get(offset)) return false;
  }
  return memcmp(got.md() + vkmd::CorrelId, want.md() + vkmd::CorrelId, 24) == 0;
}

// The helpers' arming: the program's own table read first (empty), then
// VKM_FAULTS set for the programs it starts.
void armHelpers() {
  const char* faults = getenv("RESTART_QM_HELPER_FAULTS");
  if (faults == nullptr || *faults == '\0') return;
  (void)XCS_FAULT("restart_qm.helpers");
  setenv("VKM_FAULTS", faults, 1);
}

void say(const std::string& what, xcsRC rc) {
  printf("step %s rc=%08x\n", what.c_str(), rc);
  fflush(stdout);
}

[[noreturn]] void readyAndWait() {
  printf("ready pid=%d helpers=", static_cast<int>(getpid()));
  for (u32 i = 0; i < zslHELPER_SLOTS; ++i) {
    const HelperProcessSlot& s = labpSessionAnchor->Helpers[i];
    printf("%s%u:%u", i == 0 ? "" : ",", s.ProcessId, s.State);
  }
  // The log programs' own queues, which the test removes when it kills them.
  printf(" %s\n", logqueues::print(logqueues::named()).c_str());
  fflush(stdout);
  for (;;) pause();
}

std::string location(const char* dir) { return std::string(cattest::dataRoot()) + "/qmgrs/" + dir; }

XTranid foreignBranch() {
  XID x{};
  x.formatID = kForeignFormat;
  x.gtrid_length = static_cast<i32>(strlen(kForeignGtrid));
  x.bqual_length = static_cast<i32>(strlen(kForeignBqual));
  memcpy(x.data, kForeignGtrid, strlen(kForeignGtrid));
  memcpy(x.data + strlen(kForeignGtrid), kForeignBqual, strlen(kForeignBqual));
  XTranid t{};
  t.Leading = atmTRANID_LEADING;
  t.Kind = atmKIND_XA;
  memcpy(t.Key, &x, sizeof x);
  return t;
}

void freshContext() {
  ctx = KernelCallerContext{};
  ctx.Subpool = subpool;
  ctx.DataThreadBlockHandle = NULL_HSHMEMB;
  ctx.LoadSubpool = xcsIC_NULL_SUBPOOL;
}

// The controller's part of a start: the subpool and session anchor made,
// vks.ini and qm.ini read into it, the process anchor and the authorisation service.
xcsRC makeSession(const char* dir, bool create) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, cattest::kQMgrAttributes, dir, cattest::dataRoot(),
                           &subpool);
  if (rc != 0) return rc;
  LSAB* a = nullptr;
  rc = zslCreateSessionAnchor(subpool, cattest::dataRoot(), dir, dir, zslSTATUS_RUNNING, &a);
  if (rc == 0) rc = zutReadMachineIniFile(0, subpool, dir);
  if (rc == 0 && create) rc = zutCreateQMDirTree(dir, cattest::dataRoot(), 0);
  if (rc == 0 && create) rc = zutCreateQMIniFile(subpool, dir);
  if (rc == 0) rc = zutReadQMIniFile(0, subpool, dir, nullptr);
  HSHMEMS set{};
  if (rc == 0) rc = zutCreateProcessAnchor(subpool, &set);
  if (rc == 0) rc = plugtest::startAuthorization(subpool);
  freshContext();
  return rc;
}

// The kernel's start: the transaction manager's first stage, then the data.
xcsRC startKernel(const char* dir) {
  armHelpers();
  xcsRC rc = tmxStartup1(&subpool);
  if (rc == 0) {
    const std::string name = cattest::objName(dir);
    rc = apiStartup(&ctx, name.data(), location(dir).c_str());
  }
  if (rc == 0) rc = apiInitialise(&ctx);
  if (rc == 0) rc = tmxInitialise(&ctx);
  return rc;
}

// The queue found and loaded, as the kernel's open of it loads it; a
// damaged one is found (arcW_OBJECT_WOUNDED) and not loaded.
xcsRC findQueue(QHandle* h, const char* name = kQueue) {
  std::vector<u8> attrs(aocATTR_MAX);
  xcsRC rc = apiEnquireObject(&ctx, cattest::objName(name).data(), aocTYPE_LOCAL_QUEUE,
                              attrs.data(), h, 0);
  if (rc == arcW_OBJECT_WOUNDED) {
    const LQH* e = zslBlock<LQH>(*h);
    if (e != nullptr) printf("damage %x\n", e->Detail.Flags & (aocFLAG_DAMAGED | aocFLAG_MEDIA));
    return rc;
  }
  if (rc == 0) rc = apiLockQHandle(&ctx, *h, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  rc = apiLoadQueue(&ctx, *h);
  return zutWorse(rc, apiUnlockQHandle(&ctx, *h, apiLOCK_ENTRY));
}

int create(const char* dir) {
  xcsRC rc = makeSession(dir, true);
  say("session", rc);
  if (rc != 0) return 3;
  std::vector<u8> qm = daptest::attributes(aocTYPE_QMGR, dir);
  const AOCCreator c = daptest::creator("vkm");
  rc = apiConfigure(&ctx, qm.data(), location(dir).c_str(), &c);
  say("configure", rc);
  if (rc == 0) rc = startKernel(dir);
  say("start", rc);
  if (rc != 0) return 3;
  for (const char* name : {kQueue, kLoadQueue}) {
    std::vector<u8> q = daptest::attributes(aocTYPE_LOCAL_QUEUE, name);
    aqSetWord(q.data(), qotest::kMaxDepth, 10000);
    // The queue file's size limit, as the queue tests make it.
    aqSetWord(q.data(), aqa::Word272, 1000);
    QHandle h{};
    if (rc == 0) rc = apiCreateObject(&ctx, q.data(), aocTYPE_LOCAL_QUEUE, &c, &h);
    if (rc == 0) rc = apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY);
  }
  say("define", rc);
  readyAndWait();
}

// What a restart finds: the messages a browse sees, the depth counters and
// the branches in doubt.
void report() {
  QHandle h{};
  xcsRC rc = findQueue(&h);
  if (rc != 0) {
    say("find", rc);
    return;
  }
  HQC cursor{};
  rc = apiLockQHandle(&ctx, h, apiLOCK_ENTRY);
  if (rc == 0) rc = apiBrowseCreate(&ctx, h, &cursor);
  say("browse", rc);
  for (u32 options = aqgo::BrowseFirst; rc == 0; options = aqgo::BrowseNext) {
    qotest::Header header;
    std::vector<char> buffer(4096, 0);
    u32 total = 0;
    void* extra = nullptr;
    u32 extraLength = 0;
    rc = apiGetMessage(&ctx, h, cursor, buffer.size(), options, 0, 0,
                       reinterpret_cast<uintptr_t>(header.Bytes.data()),
                       reinterpret_cast<uintptr_t>(buffer.data()), reinterpret_cast<uintptr_t>(&total),
                       reinterpret_cast<uintptr_t>(&extra), reinterpret_cast<uintptr_t>(&extraLength),
                       0);
    if (extra != nullptr) xcsFreeMem(fn04::component, extra);
    if (rc != 0) break;
    const std::string text(buffer.data(), total < buffer.size() ? total : buffer.size());
    printf("msg %u %u %s\n", header.get(vkmd::Priority), header.get(vkmd::Persistence),
           text.c_str());
    if (!sameDescriptor(header, text)) printf("mdbad %s\n", text.c_str());
  }
  if (rc != lrcE_NO_MSG_AVAILABLE) say("browse end", rc);
  LQH* e = zslBlock<LQH>(h);
  printf("depth %u %u\n", aqWord(aqEntryAttrs(e), aqa::CurrentDepth),
         aqWord(aqEntryAttrs(e), aqa::Uncommitted));
  apiBrowseDelete(&ctx, h, cursor);
  apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY);
  // Every branch in doubt, as a transaction manager asks for them: the
  // XIDs alone, no header, no lengths, XA branches only.
  constexpr u32 kXid = 140;
  std::vector<u8> xids(16 * kXid);
  u32 count = 0;
  rc = apiEnquireTransactions(&ctx, 0, static_cast<u32>(xids.size()),
                              atmENQ_NO_HEADER | atmENQ_XA_ONLY | atmENQ_KEY | atmENQ_NO_LENGTHS |
                                  atmENQ_START | atmENQ_END,
                              xids.data(), &count);
  printf("indoubt %u rc=%08x\n", count, rc);
  for (u32 i = 0; i < count && i < 16; ++i) {
    XID x{};
    memcpy(&x, xids.data() + i * kXid, sizeof x);
    const bool bounded = x.gtrid_length >= 0 && x.bqual_length >= 0 &&
                         x.gtrid_length + x.bqual_length <= static_cast<i32>(sizeof x.data);
    printf("branch %08x %.*s.%.*s\n", static_cast<u32>(x.formatID), bounded ? x.gtrid_length : 0,
           x.data, bounded ? x.bqual_length : 0, x.data + (bounded ? x.gtrid_length : 0));
  }
  fflush(stdout);
}

int restart(const char* dir, const char* resolve) {
  xcsRC rc = makeSession(dir, false);
  say("session", rc);
  if (rc != 0) return 3;
  rc = startKernel(dir);
  say("start", rc);
  if (rc != 0) readyAndWait();
  report();
  if (resolve != nullptr) {
    const XTranid id = foreignBranch();
    const bool commit = strcmp(resolve, "commit") == 0;
    rc = apiOpenRMI(&ctx, "", 1, 0);
    if (rc == 0) rc = apiSyncPoint(&ctx, &id, 1, 0, commit ? atmSP_COMMIT : atmSP_ROLLBACK);
    say(resolve, rc);
    report();
  }
  readyAndWait();
}

// One put through the facade, as the kernel's put makes it: the entry
// locked, the verb bracketed as a unit-of-work operation.
xcsRC put(const QHandle& h, u32 persistence, u32 priority, const std::string& text, u32 options) {
  qotest::Header header = descriptor(persistence, priority, text);
  const void* part = text.data();
  const u32 length = static_cast<u32>(text.size());
  xcsRC rc = 0;
  if (options != 0) rc = apiSyncPointCheck(&ctx);
  if (rc == 0) rc = apiLockQHandle(&ctx, h, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  if (options != 0) rc = atmStartOp(&ctx);
  if (rc == 0) {
    rc = apiPutMessage(&ctx, h, options, header.Bytes.data(), static_cast<u32>(header.Bytes.size()),
                       1, &part, &length, 0);
  }
  if (options != 0) rc = zutWorse(rc, atmCompleteOp(&ctx));
  return zutWorse(rc, apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY));
}

xcsRC getUnderSyncpoint(const QHandle& h) {
  xcsRC rc = apiSyncPointCheck(&ctx);
  if (rc == 0) rc = apiLockQHandle(&ctx, h, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  rc = atmStartOp(&ctx);
  qotest::Header header;
  std::vector<char> buffer(4096, 0);
  u32 total = 0;
  void* extra = nullptr;
  u32 extraLength = 0;
  if (rc == 0) {
    rc = apiGetMessage(&ctx, h, NULL_HQC, buffer.size(), aqgo::SyncpointIfPersistent | 0x2, 0, 0,
                       reinterpret_cast<uintptr_t>(header.Bytes.data()),
                       reinterpret_cast<uintptr_t>(buffer.data()), reinterpret_cast<uintptr_t>(&total),
                       reinterpret_cast<uintptr_t>(&extra), reinterpret_cast<uintptr_t>(&extraLength),
                       0);
    rc = zutWorse(rc, atmCompleteOp(&ctx));
  }
  if (extra != nullptr) xcsFreeMem(fn04::component, extra);
  return zutWorse(rc, apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY));
}

// Others' load on the log: messages of their own queue put and got again,
// until the log is full.
xcsRC load(u32 count) {
  QHandle h{};
  const xcsRC found = findQueue(&h, kLoadQueue);
  if (found != 0) return found;
  const std::string text(1000, 'f');
  for (u32 i = 0; i < count; ++i) {
    xcsRC rc = put(h, 1, 0, text, 0);
    if (rc == lrcE_RESOURCE_PROBLEM) return 0;
    if (rc == 0) rc = apiLockQHandle(&ctx, h, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    qotest::Header header;
    std::vector<char> buffer(2048, 0);
    u32 total = 0;
    void* extra = nullptr;
    u32 extraLength = 0;
    rc = apiGetMessage(
        &ctx, h, NULL_HQC, buffer.size(), 0, 0, 0, reinterpret_cast<uintptr_t>(header.Bytes.data()),
        reinterpret_cast<uintptr_t>(buffer.data()), reinterpret_cast<uintptr_t>(&total),
        reinterpret_cast<uintptr_t>(&extra), reinterpret_cast<uintptr_t>(&extraLength), 0);
    if (extra != nullptr) xcsFreeMem(fn04::component, extra);
    rc = zutWorse(rc, apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY));
    if (rc == lrcE_RESOURCE_PROBLEM) return 0;
    if (rc != 0) return rc;
  }
  return 0;
}

// A process that runs: not ended (a zombie has) nor stopped.
bool running(pid_t pid) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[512] = {};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* state = read ? strrchr(line, ')') : nullptr;
  return state != nullptr && state[1] == ' ' && strchr("ZXTt", state[2]) == nullptr;
}

// Waits until no checkpoint is asked for (the checkpoint program has taken
// the one asked for): 0; xecSTOP when the program has gone or stopped.
xcsRC checkpointTaken(const ALMG* g) {
  const HelperProcessSlot& slot = labpSessionAnchor->Helpers[zllSLOT_CHECKPOINT];
  const pid_t program = static_cast<pid_t>(slot.ProcessId);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    if ((g->Flags & almgCHECKPOINT_REQUESTED) == 0) return 0;
    if (!running(program)) return xecSTOP;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return xecL_W_TIMEOUT;
}

// A checkpoint asked of the checkpoint program, as a log write that
// crosses the record limit asks for one, and its end waited for.  The
// program's own first checkpoint (at its start) is waited for first, so
// that each step is one checkpoint of its own.
xcsRC checkpoint() {
  ALMG* g = zslBlock<ALMG>(labpSessionAnchor->DataLayerArea.LogManagerBlock);
  if (g == nullptr) return arcE_NOT_STARTED;
  xcsRC rc = checkpointTaken(g);
  if (rc != 0) return rc;
  // Under ALMG's mutex, as the log manager asks.
  rc = xcsRequestMutexSemFn(&g->Mutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) return rc;
  rc = alsInvokeCheckPoint(&ctx);
  rc = zutWorse(rc, xcsReleaseMutexSemFn(&g->Mutex));
  return rc != 0 ? rc : checkpointTaken(g);
}

int work(const char* dir, int steps, char** step) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, cattest::kQMgrAttributes, dir, cattest::dataRoot(),
                           &subpool);
  HSHMEMS session{};
  HSHMEMB block{};
  HMTX mutex{};
  void* anchor = nullptr;
  if (rc == 0) rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, 3, &session, &block, &mutex);
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
  if (rc != 0) return 3;
  labpSessionAnchor = static_cast<LSAB*>(anchor);
  HSHMEMS processSet{};
  rc = zutCreateProcessAnchor(subpool, &processSet);
  if (rc == 0) rc = plugtest::startAuthorization(subpool);
  freshContext();
  ctx.ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
  if (rc == 0) rc = apiInitialise(&ctx);
  say("attach", rc);
  if (rc == 0) rc = tmxInitialise(&ctx);
  say("transaction manager", rc);
  QHandle h{};
  if (rc == 0) rc = findQueue(&h);
  say("find", rc);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) readyAndWait();
  const XTranid branch = foreignBranch();
  for (int i = 0; i < steps; ++i) {
    const std::string s = step[i];
    const char kind = s[0];
    if (kind == 'p' || kind == 'n' || kind == 's') {
      const size_t colon = s.find(':');
      const u32 priority = static_cast<u32>(atoi(s.substr(1, colon - 1).c_str()));
      const std::string text = colon == std::string::npos ? "" : s.substr(colon + 1);
      rc = put(h, kind == 'n' ? 0 : 1, priority, text, kind == 's' ? aqhPUT_SYNCPOINT : 0);
    } else if (kind == 'g') {
      rc = getUnderSyncpoint(h);
    } else if (kind == 'C' || kind == 'B') {
      rc = apiSyncPoint(&ctx, nullptr, atmRMID_OWN, 0, kind == 'C' ? atmSP_COMMIT : atmSP_ROLLBACK);
    } else if (kind == 'X') {
      ctx.ContextFlags = 0;
      rc = apiOpenRMI(&ctx, "", 1, 0);
      if (rc == 0) rc = apiSyncPoint(&ctx, &branch, 1, 0, atmSP_START);
    } else if (kind == 'E') {
      rc = apiSyncPoint(&ctx, &branch, 1, atmTMSUCCESS, atmSP_END);
    } else if (kind == 'P') {
      rc = apiSyncPoint(&ctx, &branch, 1, 0, atmSP_PREPARE);
    } else if (kind == 'Y' || kind == 'Z') {
      if ((ctx.ContextFlags & atmCTX_RMI_OPENED) != 0) {
        ctx.ContextFlags = 0;
        rc = apiOpenRMI(&ctx, "", 1, 0);
      }
      if (rc == 0) rc = apiSyncPoint(&ctx, &branch, 1, 0, kind == 'Y' ? atmSP_COMMIT : atmSP_ROLLBACK);
    } else if (kind == 'K') {
      rc = checkpoint();
    } else if (kind == 'f') {
      rc = load(static_cast<u32>(atoi(s.c_str() + 1)));
    } else if (kind == 'R') {
      // As the administrator's rebuild asks for it: the entry locked (a
      // damaged one is locked too) and rebuilt.
      rc = apiLockQHandle(&ctx, h, apiLOCK_ENTRY);
      if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
        rc = apiRebuildObject(&ctx, h, aocTYPE_LOCAL_QUEUE);
        rc = zutWorse(rc, apiUnlockQHandle(&ctx, h, apiLOCK_ENTRY));
      }
    } else {
      return 2;
    }
    say(s, rc);
  }
  readyAndWait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  signal(SIGPIPE, SIG_IGN);
  const std::string role = argv[2];
  if (role == "create") return create(argv[1]);
  if (role == "restart") return restart(argv[1], argc > 3 ? argv[3] : nullptr);
  if (role == "work") return work(argv[1], argc - 3, argv + 3);
  return 2;
}
