// An application of the fast-path tests: it connects with the fast-path
// option, so that its verbs run the kernel in its own threads through the
// module apibind_r, and carries out its steps in order.
//
//   fastapp <queue manager> <step>...
//
//   conn[:opts]      connect as a product component (local connect options
//                    0x80 | opts, hexadecimal; 1, trusted, by default)
//   connx            the public VKCONNX with the fast-path option
//   asvkm            become the user and group vkm (root only)
//   state            print "threads=<n> session=<0|1> anchor=<0|1>
//                    services=<0|1> list=<n|-> sysv=<n>"
//   table            the fast-path table against the module's names, twice
//   open:Q           open Q for input, output and inquire
//   open2:Q1:Q2      open a list of two queues from object records that end
//                    at a guard page, without response records
//   put:T / putp:T / puts:T   put T (persistent / under syncpoint)
//   get / gets       get without waiting (under syncpoint)
//   inq              the current depth
//   cmit / back / begin / close / disc
//   two              two threads connect, the first disconnects, then the
//                    second; the state after each step
//   loop:N           N puts and gets of 1024 bytes
//   threads:T:M:Q    T threads, each connected on its own, put M messages
//                    "<pid>-<t>-<k>" to Q, each followed by a get without
//                    waiting, then get until none comes within 3 s; every
//                    message got is printed "got <data>", each thread ends
//                    with "thread <t> failed=<n>" (verbs that failed, gets
//                    that found none aside)
//   xarecover:N:F    the recovery scan (slot 24) into N XIDs with the XA
//                    flags F (hexadecimal): "rc=<n> returned=<n>
//                    scan=<hex>" (the kernel's scan flags it made), each
//                    XID filled " xid=<format>/<gtrid>/<bqual>", and
//                    " rest=untouched" when the entry after them is as it
//                    was
//   xacommit:G / xarollback:G   slot 21 / 23 for the branch G of a
//                    transaction manager's XID (format "TMXA", bqual "b1"),
//                    in the kernel's block (G "-": a block without an
//                    XID): "rc=<n>"
//   resolvexa        slot 45
//   rollback         slot 29, the backout in place of a global unit's
//   waitfor:PATH     wait until PATH exists (at most 60 s)
//   sleep:S          wait S seconds
//
// Each verb prints "<step> cc=<n> reason=<n>" and its outputs.
#include <atomic>
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "appsupport.h"
#include "lpi.h"
#include "tmxid.h"
#include "vkapi.h"
#include "zfp.h"
#include "zst.h"
#include "zstxa.h"

namespace {

std::string qm;
VKHCONN hconn = VKHC_UNUSABLE_HCONN;
VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;

void* module() {
  const char* root = getenv("VKM_INSTALL_ROOT");
  const std::string path = std::string(root != nullptr ? root : "/opt/vkm") + "/lib/apibind_r";
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

u32 moduleWord(const char* name) {
  void* m = module();
  const u32* w = m != nullptr ? static_cast<const u32*>(dlsym(m, name)) : nullptr;
  return w != nullptr ? *w : 0;
}

int sysvMappings() {
  std::ifstream in("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("/SYSV") != std::string::npos;
  return n;
}

std::string state() {
  std::string list = "-";
  if (labpSessionAnchor != nullptr) list = std::to_string(labpSessionAnchor->Controller.FastPathCount);
  char text[160];
  snprintf(text, sizeof text, "threads=%u session=%d anchor=%d services=%d list=%s sysv=%d",
           moduleWord("ThreadCount_global"), labpSessionAnchor != nullptr,
           labpProcessAnchor != nullptr,
           zfpPlugProcess.NameService != nullptr || zfpPlugProcess.AuthorizationService != nullptr,
           list.c_str(),
           sysvMappings());
  return text;
}

void connect(u32 options, VKHCONN* h, VKLONG* cc, VKLONG* rc) {
  LCNO lcno = zstLCNOTemplate;
  lcno.Options = zstLCNO_SYSTEM | options;
  VKCNO cno = VKCNO_DEFAULT;
  cno.Options = VKCNO_FASTPATH_BINDING;
  char name[48];
  memcpy(name, padded(qm).data(), sizeof name);
  lpiSPIVKConnect(name, &lcno, &cno, h, cc, rc);
}

VKMD descriptor(VKLONG persistence) {
  VKMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  md.MsgType = VKMT_DATAGRAM;
  md.Expiry = VKEI_UNLIMITED;
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Encoding = VKENC_NATIVE;
  md.CodedCharSetId = VKCCSI_Q_MGR;
  md.Persistence = persistence;
  md.MsgSeqNumber = 1;
  md.OriginalLength = VKOL_UNDEFINED;
  memcpy(md.Format, VKFMT_STRING, 8);
  return md;
}

void put(VKHCONN h, VKHOBJ o, const void* data, VKLONG length, VKLONG persistence, VKLONG options,
         VKLONG* cc, VKLONG* rc) {
  VKMD md = descriptor(persistence);
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = VKPMO_VERSION_1;
  pmo.Options = options;
  VKPUT(h, o, &md, &pmo, length, const_cast<void*>(data), cc, rc);
}

void get(VKHCONN h, VKHOBJ o, VKLONG options, char* buffer, VKLONG size, VKLONG* length,
         VKLONG* cc, VKLONG* rc) {
  VKMD md = descriptor(0);
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = options;
  VKGET(h, o, &md, &gmo, size, buffer, length, cc, rc);
}

// The table against the module's own names: slot 56 empty, every other slot
// the address of its name.
std::string checkTable() {
  static const char* const kNames[60] = {
      "zifConnectToAgent", "zifThreadCleanup", "zifBreakConnection", "zifClearUpAgent",
      "zifVKCONN", "zifVKDISC", "zifVKOPEN", "zifVKCLOSE", "zifVKPUT", "zifVKPUT1", "zifVKGET",
      "zifVKSET", "zifVKINQ", "zifVKCMIT", "zifVKBACK", "zifVKBEGIN", "zifBrowseUnlock",
      "zifXAOpen", "zifXAClose", "zifXAStart", "zifXAEnd", "zifXACommit", "zifXAPrepare",
      "zifXARollback", "zifXARecover", "zifAXReg", "zifAXUnreg", "zifRemoveParticipant",
      "zifBeginTidyUp", "zifRollbackInstead", "zifSPIDefine", "zifSPIDelete", "zifSPIPerf1",
      "zifSPIPurge", "zifSPIInq1", "zifSPISet1", "zifSPIInqRealName", "zifSPIInqVKName",
      "zifSPIRebuildObject", "zifSPIRecordImage", "zifSPIEnquireTransactions",
      "zifSPIResolveTransaction", "zifSPIInquireResourceMgrs", "zifSPIInquireXATransactions",
      "zifSPIDeliverOutcome", "zifSPIResolveXATransactions", "zifSPIAdoptUser",
      "zifSPISetObjectAuthority", "zifSPIGetObjectAuthority", "zifSPICreateScratchPad",
      "zifSPIDeleteScratchPad", "zifSPIOpenScratchPad", "zifSPICloseScratchPad",
      "zifSPIQueryScratchPad", "zifSPIUpdateScratchPad", "zifSPIPrepare", nullptr,
      "zifSPIRefreshCache", "zifSPIReportLogInfo", "zifSPICancelWaiter"};
  void* m = module();
  if (m == nullptr) return "nomodule";
  if (dlsym(m, "VKStart") != nullptr) return "VKStart";
  std::string bad;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      auto plugInit = reinterpret_cast<void* (*)()>(dlsym(m, "VKPlugInit"));
      auto init = reinterpret_cast<xcsRC (*)(BindingFunctionTable*)>(plugInit());
      if (init(&FastFunctionArray) != 0) bad += " init";
    }
    void* const* slots = reinterpret_cast<void* const*>(&FastFunctionArray);
    for (int i = 0; i < 60; ++i) {
      void* want = kNames[i] != nullptr ? dlsym(m, kNames[i]) : nullptr;
      if (slots[i] != want || (kNames[i] != nullptr && want == nullptr)) {
        bad += " " + std::to_string(pass) + ":" + std::to_string(i);
      }
    }
  }
  return bad.empty() ? "ok" : bad;
}

// One of the two threads of "two": it connects, counts itself in, and
// disconnects once the step reaches its own turn (3 for the first, 5 for
// the second), so exactly one connection is left between the two lines.
struct TwoThread {
  std::atomic<int>* Step;
  int Turn;
};

void* twoThread(void* arg) {
  auto* t = static_cast<TwoThread*>(arg);
  VKHCONN h = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, rc = 0;
  connect(1, &h, &cc, &rc);
  printf("two conn cc=%d reason=%d\n", (int)cc, (int)rc);
  fflush(stdout);
  ++*t->Step;
  while (t->Step->load() != t->Turn) usleep(1000);
  VKDISC(&h, &cc, &rc);
  printf("two disc cc=%d reason=%d\n", (int)cc, (int)rc);
  fflush(stdout);
  ++*t->Step;
  return nullptr;
}

struct Stress {
  int Index;
  long Messages;
  std::string Queue;
  int Failed = 0;
};
pthread_mutex_t printLock = PTHREAD_MUTEX_INITIALIZER;

void* stressThread(void* arg) {
  auto* w = static_cast<Stress*>(arg);
  VKHCONN h = VKHC_UNUSABLE_HCONN;
  VKHOBJ o = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, rc = 0;
  auto note = [&] {
    if (cc != VKCC_OK && rc != VKRC_NO_MSG_AVAILABLE) ++w->Failed;
  };
  auto getOne = [&](VKLONG waitMs) {
    VKMD md = descriptor(0);
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_NO_SYNCPOINT | (waitMs > 0 ? VKGMO_WAIT : 0);
    gmo.WaitInterval = waitMs;
    char buffer[64];
    VKLONG length = 0;
    VKGET(h, o, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    note();
    if (cc != VKCC_OK) return false;
    pthread_mutex_lock(&printLock);
    printf("got %.*s\n", static_cast<int>(length), buffer);
    pthread_mutex_unlock(&printLock);
    return true;
  };
  connect(1, &h, &cc, &rc);
  note();
  VKOD od = queueDescriptor(w->Queue);
  if (cc != VKCC_FAILED) VKOPEN(h, &od, VKOO_INPUT_SHARED | VKOO_OUTPUT, &o, &cc, &rc);
  note();
  if (cc == VKCC_OK) {
    for (long k = 0; k < w->Messages; ++k) {
      char data[48];
      const int n = snprintf(data, sizeof data, "%ld-%d-%ld", static_cast<long>(getpid()),
                             w->Index, k);
      put(h, o, data, n, VKPER_NOT_PERSISTENT, VKPMO_NO_SYNCPOINT, &cc, &rc);
      note();
      getOne(0);
    }
    while (getOne(3000)) {
    }
    VKCLOSE(h, &o, VKCO_NONE, &cc, &rc);
    note();
  }
  VKDISC(&h, &cc, &rc);
  note();
  pthread_mutex_lock(&printLock);
  printf("thread %d failed=%d\n", w->Index, w->Failed);
  fflush(stdout);
  pthread_mutex_unlock(&printLock);
  return nullptr;
}

bool becomeVkm() {
  const passwd* pw = getpwnam("vkm");
  const group* gr = getgrnam("vkm");
  if (pw == nullptr || gr == nullptr) return false;
  const gid_t g = gr->gr_gid;
  return setgroups(1, &g) == 0 && setresgid(g, g, g) == 0 &&
         setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qm = argv[1];
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    const std::vector<std::string> w = split(argv[i]);
    const std::string& s = w[0];
    const std::string arg = w.size() > 1 ? w[1] : "";
    VKLONG cc = 0, rc = 0;
    std::string extra;
    if (s == "conn") {
      connect(arg.empty() ? 1 : static_cast<u32>(strtoul(arg.c_str(), nullptr, 16)), &hconn, &cc,
              &rc);
    } else if (s == "connx") {
      VKCNO cno = VKCNO_DEFAULT;
      cno.Options = VKCNO_FASTPATH_BINDING;
      VKCONNX(qm.c_str(), &cno, &hconn, &cc, &rc);
    } else if (s == "asvkm") {
      if (!becomeVkm()) cc = 2;
    } else if (s == "state") {
      extra = " " + state();
    } else if (s == "table") {
      extra = " table=" + checkTable();
    } else if (s == "open") {
      VKOD od = queueDescriptor(arg);
      VKOPEN(hconn, &od, VKOO_INPUT_SHARED | VKOO_OUTPUT | VKOO_INQUIRE, &hobj, &cc, &rc);
    } else if (s == "open2") {
      const long page = sysconf(_SC_PAGESIZE);
      auto* area = static_cast<char*>(
          mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      mprotect(area, page, PROT_NONE);
      mprotect(area + 2 * page, page, PROT_NONE);
      auto* records = reinterpret_cast<VKOR*>(area + 2 * page - 2 * sizeof(VKOR));
      memset(records, 0, 2 * sizeof(VKOR));
      memcpy(records[0].ObjectName, padded(arg).data(), 48);
      memset(records[0].ObjectQMgrName, ' ', 48);
      memcpy(records[1].ObjectName, padded(w.size() > 2 ? w[2] : "").data(), 48);
      memset(records[1].ObjectQMgrName, ' ', 48);
      VKOD od = queueDescriptor("");
      od.Version = VKOD_VERSION_2;
      od.RecsPresent = 2;
      od.ObjectRecPtr = records;
      od.ResponseRecPtr = nullptr;
      VKOPEN(hconn, &od, VKOO_OUTPUT, &hobj, &cc, &rc);
      extra = " known=" + std::to_string(od.KnownDestCount);
    } else if (s == "put" || s == "putp" || s == "puts") {
      put(hconn, hobj, arg.data(), static_cast<VKLONG>(arg.size()),
          s == "putp" ? VKPER_PERSISTENT : VKPER_NOT_PERSISTENT,
          s == "puts" ? VKPMO_SYNCPOINT : VKPMO_NO_SYNCPOINT, &cc, &rc);
    } else if (s == "get" || s == "gets") {
      char buffer[256];
      VKLONG length = 0;
      get(hconn, hobj, s == "gets" ? VKGMO_SYNCPOINT : VKGMO_NO_SYNCPOINT, buffer,
          sizeof buffer - 1, &length, &cc, &rc);
      if (cc != VKCC_FAILED) extra = " data=" + std::string(buffer, static_cast<size_t>(length));
    } else if (s == "inq") {
      VKLONG selector = 3, depth = -1;
      VKINQ(hconn, hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
      extra = " depth=" + std::to_string(depth);
    } else if (s == "cmit") {
      VKCMIT(hconn, &cc, &rc);
    } else if (s == "back") {
      VKBACK(hconn, &cc, &rc);
    } else if (s == "begin") {
      VKBEGIN(hconn, nullptr, &cc, &rc);
    } else if (s == "close") {
      VKCLOSE(hconn, &hobj, VKCO_NONE, &cc, &rc);
    } else if (s == "disc") {
      VKDISC(&hconn, &cc, &rc);
    } else if (s == "two") {
      std::atomic<int> step{0};
      TwoThread first{&step, 3}, second{&step, 5};
      pthread_t a, b;
      pthread_create(&a, nullptr, twoThread, &first);
      while (step != 1) usleep(1000);
      pthread_create(&b, nullptr, twoThread, &second);
      while (step != 2) usleep(1000);
      printf("two both %s\n", state().c_str());
      fflush(stdout);
      step = 3;
      while (step != 4) usleep(1000);
      printf("two one %s\n", state().c_str());
      fflush(stdout);
      step = 5;
      pthread_join(a, nullptr);
      pthread_join(b, nullptr);
      extra = " " + state();
    } else if (s == "loop") {
      char data[1024], back[1024];
      memset(data, 'f', sizeof data);
      for (long k = 0, n = atol(arg.c_str()); k < n && cc == 0; ++k) {
        VKLONG length = 0;
        put(hconn, hobj, data, sizeof data, VKPER_NOT_PERSISTENT, VKPMO_NO_SYNCPOINT, &cc, &rc);
        if (cc == 0) get(hconn, hobj, VKGMO_NO_SYNCPOINT, back, sizeof back, &length, &cc, &rc);
        if (cc == 0 && (length != sizeof data || memcmp(data, back, sizeof data) != 0)) {
          cc = 2;
          rc = -2;
        }
      }
    } else if (s == "xarecover") {
      const i32 n = atoi(arg.c_str());
      std::vector<tmsXAXid> xids(static_cast<size_t>(n > 0 ? n : 0) + 1);
      for (tmsXAXid& x : xids) memset(&x, 0xEE, sizeof x);
      i32 returned = -1;
      const auto recover = zstSlotAs<zstXARecoverSlot>(FastFunctionArray.XARecover);
      const xcsRC r = recover(zstCurrentPCD(&CLIASAnchor), xids.data(), n, 1,
                              static_cast<i32>(strtoul(w.size() > 2 ? w[2].c_str() : "0", nullptr, 16)),
                              &returned);
      char text[96];
      snprintf(text, sizeof text, " rc=%d returned=%d scan=%x", static_cast<int>(r),
               static_cast<int>(returned), moduleWord("zifLastScanFlags"));
      extra = text;
      // The XIDs filled, and whether the entry after them is as it was.
      for (i32 k = 0; k < returned && k < n; ++k) {
        const tmsXAXid& x = xids[static_cast<size_t>(k)];
        extra += " xid=" + std::to_string(x.formatID) + "/" +
                 std::string(x.data, static_cast<size_t>(x.gtrid_length)) + "/" +
                 std::string(x.data + x.gtrid_length, static_cast<size_t>(x.bqual_length));
      }
      if (returned >= 0 && returned <= n) {
        tmsXAXid untouched;
        memset(&untouched, 0xEE, sizeof untouched);
        const bool rest = memcmp(&xids[static_cast<size_t>(returned)], &untouched, sizeof untouched) == 0;
        extra += rest ? " rest=untouched" : " rest=written";
      }
    } else if (s == "xacommit" || s == "xarollback") {
      // The branch of a transaction manager's XID (format "TMXA", bqual
      // "b1"), in the block the switch entries hand the slot.
      const tmsXAXid x = tmXidOf(arg);
      XTranid t;
      zstTranidOfXid(arg == "-" ? nullptr : &x, &t);
      const auto call = zstSlotAs<zstXATranidSlot>(s == "xacommit" ? FastFunctionArray.XACommit
                                                                    : FastFunctionArray.XARollback);
      extra = " rc=" + std::to_string(static_cast<int>(call(zstCurrentPCD(&CLIASAnchor), &t, 1, 0)));
    } else if (s == "resolvexa") {
      FastFunctionArray.SPIResolveXATransactions(zstCurrentPCD(&CLIASAnchor), &cc, &rc);
    } else if (s == "rollback") {
      using Instead = xcsRC (*)(PCD*, VKLONG*, VKLONG*);
      reinterpret_cast<Instead>(reinterpret_cast<void*>(FastFunctionArray.RollbackInstead))(zstCurrentPCD(&CLIASAnchor),
                                                                   &cc, &rc);
    } else if (s == "threads") {
      const int n = atoi(arg.c_str());
      std::vector<Stress> work(static_cast<size_t>(n > 0 ? n : 0));
      std::vector<pthread_t> ids(work.size());
      for (size_t t = 0; t < work.size(); ++t) {
        work[t].Index = static_cast<int>(t);
        work[t].Messages = atol(w.size() > 2 ? w[2].c_str() : "0");
        work[t].Queue = w.size() > 3 ? w[3] : "";
        pthread_create(&ids[t], nullptr, stressThread, &work[t]);
      }
      for (pthread_t id : ids) pthread_join(id, nullptr);
    } else if (s == "waitfor") {
      struct stat st;
      for (int k = 0; k < 6000 && stat(arg.c_str(), &st) != 0; ++k) usleep(10000);
    } else if (s == "sleep") {
      sleep(static_cast<unsigned>(atoi(arg.c_str())));
    } else {
      return 2;
    }
    printf("%s cc=%d reason=%d%s\n", argv[i], static_cast<int>(cc), static_cast<int>(rc),
           extra.c_str());
    fflush(stdout);
    if (cc != VKCC_OK) failed = 1;
  }
  return failed;
}
