// The verbs of the kernel tests' processes: the controller (progs/kernel_qm)
// and the workers (progs/kernel_peer) run the same script of verbs, one
// command a line on standard input, each answered by one line on standard
// output:
//
//   <id> <verb> <argument>...       ->   =<id> rc=<hex> cc=<n> reason=<n> [<key>=<value>]...
//
// rc is the verb's internal code (for verbs that report only CompCode and
// Reason, the Reason when CompCode is 2, else 0).  Arguments are words or
// key=value pairs; connections and object handles are named by the script
// and kept here (their 44-byte handles never leave the process).  Verbs
// that a later part of the kernel brings are added to the table here, so
// that every kernel test drives the same two programs.
//
// Session verbs: "session create [ini=<file>]" (controller: subpool,
// session anchor, directory tree, qm.ini with <file> appended, process
// anchor), "session start" (controller, an existing queue manager),
// "session attach" (worker).  Each also starts the authorisation service
// in the process.  The rest are listed in the table at the end.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "api.h"
#include "atm.h"
#include "authstart.h"
#include "components/script.h"
#include "datalayer_support.h"
#include "gpi.h"
#include "ktlxshm.h"
#include "kpiint.h"
#include "logqueues.h"
#include "zlwl.h"
#include "queueops_support.h"
#include "rfx.h"
#include "tmx.h"
#include "vkapi.h"
#include "xcsxiht.h"
#include "zsq.h"
#include "zutini.h"

namespace kverbs {

struct Args {
  std::vector<std::string> Words;
  std::map<std::string, std::string> Keys;

  std::string word(size_t i, const std::string& otherwise = "") const {
    return i < Words.size() ? Words[i] : otherwise;
  }
  bool has(const std::string& key) const { return Keys.count(key) != 0; }
  std::string key(const std::string& k, const std::string& otherwise = "") const {
    auto it = Keys.find(k);
    return it == Keys.end() ? otherwise : it->second;
  }
  u32 number(const std::string& k, u32 otherwise = 0) const {
    return has(k) ? static_cast<u32>(strtoul(key(k).c_str(), nullptr, 0)) : otherwise;
  }
  bool flag(const std::string& w) const {
    for (const std::string& s : Words) {
      if (s == w) return true;
    }
    return false;
  }
};

// A verb's answer.
struct Result {
  xcsRC Rc = 0;
  u32 Cc = 0, Reason = 0;
  std::ostringstream More;

  Result() = default;
  explicit Result(xcsRC rc) : Rc(rc) {}
  Result(u32 cc, u32 reason) : Rc(cc == 2 ? reason : 0), Cc(cc), Reason(reason) {}
  Result(Result&& o) noexcept : Rc(o.Rc), Cc(o.Cc), Reason(o.Reason), More(std::move(o.More)) {}
  template <class T>
  Result& put(const char* key, const T& value) {
    More << ' ' << key << '=' << value;
    return *this;
  }
  Result& hex(const char* key, u32 value) {
    char b[16];
    snprintf(b, sizeof b, "%x", value);
    return put(key, b);
  }
};

// The process's state.
struct State {
  std::string Dir;
  HSUBPOOL Subpool{};
  KernelCallerContext Context{};
  std::map<std::string, HQC> Connections;  // by the script's names
  std::map<std::string, HQC> Handles;
  std::map<std::string, HQC> Stale;        // handles kept after their disconnect
  ZSQC EntryRecord{};                      // the entry layer's record, for the runaway check
};
inline State& state() {
  static State s;
  return s;
}
// The calling thread's context: a script thread's own (the thread verb),
// else the process's.
inline KernelCallerContext*& threadContext() {
  thread_local KernelCallerContext* c = nullptr;
  return c;
}
inline KernelCallerContext* ctx() {
  return threadContext() != nullptr ? threadContext() : &state().Context;
}

inline std::string location() { return std::string(cattest::dataRoot()) + "/qmgrs/" + state().Dir; }
inline std::string qmName() { return cattest::objName(state().Dir); }
inline std::string blank(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}
// A 52-byte identity: "nul" is twelve NUL bytes, else a blank-padded user id;
// the security id is made from the name, so that two users differ in it too.
inline std::vector<u8> identity(const std::string& user) {
  std::vector<u8> id(kqiIDENTITY_LEN, 0);
  if (user == "nul") return id;
  const std::string u = blank(user, kqiUSER_ID_LEN);
  memcpy(id.data(), u.data(), kqiUSER_ID_LEN);
  for (size_t i = 0; i < 40; ++i) id[kqiUSER_ID_LEN + i] = static_cast<u8>(user[i % user.size()] + i);
  return id;
}
inline std::string text(const void* p, size_t n) {
  std::string s(static_cast<const char*>(p), n);
  for (char& c : s) {
    if (c == '\0') c = '.';
    if (c == ' ') c = '_';
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s.empty() ? "-" : s;
}

inline void freshContext() {
  KernelCallerContext& c = state().Context;
  c = KernelCallerContext{};
  c.Subpool = state().Subpool;
  c.DataThreadBlockHandle = NULL_HSHMEMB;
  c.LoadSubpool = xcsIC_NULL_SUBPOOL;
  // Local units of work, as the queue manager's own threads run them.
  c.ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
}

// ---------------------------------------------------------------------------
// Session.
// ---------------------------------------------------------------------------

// Which program runs the script: the controller makes or starts the queue
// manager, a worker attaches to it.
enum class Role { Controller, Worker };
inline Role& role() {
  static Role r = Role::Worker;
  return r;
}

inline Result session(const Args& a) {
  State& s = state();
  const std::string how = role() == Role::Worker ? "attach" : a.word(0, "create");
  const char* dir = s.Dir.c_str();
  const bool attach = how == "attach";
  xcsRC rc = xcsInitialize(attach ? xcsSCOPE_CONNECT : xcsSCOPE_CREATE, cattest::kQMgrAttributes,
                           dir, cattest::dataRoot(), &s.Subpool);
  if (rc == 0 && attach) {
    HSHMEMS set{};
    HSHMEMB block{};
    HMTX mutex{};
    void* anchor = nullptr;
    rc = xcsConnectSharedMem(s.Subpool, zslSESSION_SET_NAME, 3, &set, &block, &mutex);
    if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
    labpSessionAnchor = static_cast<LSAB*>(anchor);
  } else if (rc == 0) {
    LSAB* anchor = nullptr;
    rc = zslCreateSessionAnchor(s.Subpool, cattest::dataRoot(), dir, dir, zslSTATUS_RUNNING,
                                &anchor);
    if (rc == 0) rc = zutReadMachineIniFile(0, s.Subpool, dir);
    if (rc == 0 && how == "create") rc = zutCreateQMDirTree(dir, cattest::dataRoot(), 0);
    if (rc == 0 && how == "create") rc = zutCreateQMIniFile(s.Subpool, dir);
    if (rc == 0 && a.has("ini")) {
      std::ifstream extra(a.key("ini"));
      std::ofstream(location() + "/qm.ini", std::ios::app) << extra.rdbuf();
    }
    if (rc == 0) rc = zutReadQMIniFile(0, s.Subpool, dir, nullptr);
  }
  HSHMEMS processSet{};
  if (rc == 0) rc = zutCreateProcessAnchor(s.Subpool, &processSet);
  if (rc == 0) rc = plugtest::startAuthorization(s.Subpool);
  freshContext();
  return Result(rc);
}

// ---------------------------------------------------------------------------
// The queue manager's kernel.
// ---------------------------------------------------------------------------

inline Result createqm(const Args& a) {
  const AOCCreator c = daptest::creator(a.key("user", "vkm").c_str());
  const std::string name = qmName();
  const std::string descr = blank(a.key("descr", "kernel test"), 64);
  const std::string dlq = blank(a.key("dlq", ""), 48), xmitq = blank(a.key("xmitq", ""), 48);
  u32 cc = 0, reason = 0;
  kpiCreateQM(ctx(), &c, name.data(), a.key("dir", location()).c_str(), descr.data(),
              a.number("trigint", 999999999), dlq.data(), xmitq.data(), a.number("maxhands", 256),
              a.number("maxumsgs", 10000), &cc, &reason);
  return Result(cc, reason);
}

inline Result startup(const Args&) {
  u32 cc = 0, reason = 0;
  const std::string name = qmName();
  kpiStartup(ctx(), name.data(), location().c_str(), &cc, &reason);
  return Result(cc, reason);
}

// The log programs' own message queues of the started queue manager
// ("queues=<id>,..."), which the test removes once it has killed them.
inline Result logQueues(const Args&) {
  Result r;
  r.More << ' ' << logqueues::print(logqueues::named());
  return r;
}

// The kernel initialised; in the controller then the workload set
// "WLMset" made with the queue manager's CLWLEXIT in its "ZLWL" block and
// named in the session anchor, as the execution controller makes it at
// start.
inline Result initialise(const Args&) {
  u32 cc = 0, reason = 0;
  kpiInitialise(ctx(), &cc, &reason);
  if (cc != 0 || role() == Role::Worker || !xcsIsNullHSHMEMS(labpSessionAnchor->WorkloadSet)) {
    return Result(cc, reason);
  }
  const LQH* qm = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
  if (qm == nullptr) return Result(xecSTOP);
  HSHMEMS set{};
  HSHMEMB first{};
  HMTX mutex{};
  xcsRC rc = xcsCreateSharedMemSet2(state().Subpool, zlwSET_NAME, nullptr, 0, 64 * 1024,
                                    sizeof(ZLWL), xcsSHM_CLEAR | xcsSHM_MUTEX, &set, &first,
                                    &mutex);
  ZLWL* b = rc == 0 ? zslBlock<ZLWL>(first) : nullptr;
  if (rc == 0 && b == nullptr) rc = xecSTOP;
  if (rc != 0) return Result(rc);
  memset(b, 0, sizeof *b);
  memcpy(b->EyeCatcher, "ZLWL", 4);
  b->SetMutex = mutex;
  b->Event = NULL_HEV;
  b->ServerIdentity = NULL_IDHDL;
  b->Subpool = state().Subpool;
  b->Set = set;
  memcpy(b->ExitName, qm->Attributes + 468, zlwEXIT_NAME_LEN);
  if (std::string(b->ExitName, zlwEXIT_NAME_LEN).find_first_not_of(std::string(" \0", 2)) ==
      std::string::npos) {
    b->Flags |= zlwSTOP;
  }
  labpSessionAnchor->WorkloadSet = set;
  return Result(0);
}

// workload: the workload set the session anchor names, as this process
// finds it: its block's eyecatcher, flags and exit name.
inline Result workload(const Args&) {
  const HSHMEMS set = labpSessionAnchor->WorkloadSet;
  Result r(0);
  r.put("set", xcsIsNullHSHMEMS(set) ? "null" : "valid");
  HSHMEMS found{};
  HSHMEMB first{};
  HMTX mutex{};
  const xcsRC rc = xcsConnectSharedMem(state().Subpool, zlwSET_NAME, 0, &found, &first, &mutex);
  const ZLWL* b = rc == 0 ? zslBlock<ZLWL>(first) : nullptr;
  r.put("eye", b != nullptr ? text(b->EyeCatcher, 4) : "-");
  r.hex("flags", b != nullptr ? b->Flags : 0);
  r.put("same", rc == 0 && found.Shmid == set.Shmid && found.Offset == set.Offset ? 1 : 0);
  if (rc == 0) xcsDisconnectSharedMem(found);
  return r;
}

// The entry layer's 32-bit handles by the script's names (the zconn and
// zopen verbs below).
inline std::map<std::string, u32>& entryHandles() {
  static std::map<std::string, u32> m;
  return m;
}

// The record of the context's current entry-layer connection when the
// script names it.
inline ZSQC* currentEntryConnection(const std::string& name) {
  auto e = entryHandles().find(name);
  ZSQC* pcd = ctx()->EntryConnection;
  return e != entryHandles().end() && pcd != nullptr && pcd->Token == e->second ? pcd : nullptr;
}
// A kernel connection by its name: the kernel's own (connect), else the
// one behind the current entry-layer connection of that name (zconn).
inline HQC* connection(const std::string& name) {
  auto it = state().Connections.find(name);
  if (it != state().Connections.end()) return &it->second;
  ZSQC* pcd = currentEntryConnection(name);
  return pcd != nullptr ? &pcd->KernelConnection : nullptr;
}
// A kernel object handle by its name, the same way (open, else a zopen of
// the current entry-layer connection).
inline HQC* objectHandle(const std::string& name) {
  auto it = state().Handles.find(name);
  if (it != state().Handles.end()) return &it->second;
  auto e = entryHandles().find(name);
  const ZSQC* pcd = ctx()->EntryConnection;
  for (ZSQO* o = pcd != nullptr ? pcd->ObjectList : nullptr; o != nullptr && e != entryHandles().end();
       o = o->Next) {
    if (o->Token == e->second) return &o->KernelObject;
  }
  return nullptr;
}

inline Result terminate(const Args& a) {
  HQC none = NULL_HQC;
  HQC* c = a.word(0).empty() ? &none : connection(a.word(0));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  u32 cc = 0, reason = 0;
  kpiTerminate(ctx(), c, &cc, &reason);
  Result r(cc, reason);
  r.put("handle", xcsIsNullHQC(*c) ? "null" : "kept");
  if (c != &none) state().Connections.erase(a.word(0));
  return r;
}

inline Result stop(const Args& a) {
  u32 cc = 0, reason = 0;
  kpiStop(ctx(), static_cast<u32>(atoi(a.word(0, "0").c_str())), &cc, &reason);
  return Result(cc, reason);
}

inline Result shutdown(const Args& a) {
  return Result(kpiShutdown(ctx(), static_cast<u32>(atoi(a.word(0, "0").c_str()))));
}

inline Result removeqm(const Args& a) {
  u32 cc = 0, reason = 0;
  const std::string name = qmName();
  kpiRemoveQM(ctx(), name.data(), a.key("dir", location()).c_str(), &cc, &reason);
  return Result(cc, reason);
}

// A queue defined through the entry layer's service-provider define, as an
// administrator defines one: a local queue, or with type= a model, alias
// or remote definition, with every attribute its kind must have and no
// like object.  The keys give values (usage=1 a transmission queue; share,
// defsopt, deftype, trigger, distl, put, maxmsgl, maxdepth, defpsist,
// defprty, scope, defbind; targq for an alias; rname, rqmname, xmitq for a remote
// definition, "-" a blank name); the rest are the defaults below.  The
// define runs on an entry-layer connection of its own as "vkm", made and
// ended around it; the thread's current connection (a zconn's) stays as it
// was.
inline Result define(const Args& a) {
  enum : u8 { L = 1, M = 2, A = 4, R = 8 };
  static const std::map<std::string, std::pair<u32, u8>> kinds = {
      {"local", {kqiTYPE_LOCAL_QUEUE, L}}, {"model", {kqiTYPE_MODEL_QUEUE, M}},
      {"alias", {0x40001, A}}, {"remote", {0x20001, R}}};
  const auto kind = kinds.find(a.key("type", "local"));
  if (kind == kinds.end()) return Result(arcE_BAD_PARAMETER);
  const u8 k = kind->second.second;
  // Integer attributes: selector, key (nullptr: never given), value unless
  // the key gives one, the kinds that must have it.
  static const struct {
    i32 Selector;
    const char* Key;
    i32 Value;
    u8 Kinds;
  } ints[] = {
      {4, "defsopt", kqiOO_INPUT_SHARED, L | M}, {5, "defpsist", 0, L | M | A | R},
      {6, "defprty", 0, L | M | A | R}, {7, "deftype", 2, M}, {8, nullptr, 0, L | M},
      {9, nullptr, 0, L | M | A}, {10, "put", 0, L | M | A | R}, {12, "usage", 0, L | M},
      {13, "maxmsgl", 4194304, L | M}, {15, "maxdepth", 10000, L | M}, {16, nullptr, 0, L | M},
      {21, nullptr, 0, L | M}, {22, nullptr, 0, L | M}, {23, "share", 1, L | M},
      {24, "trigger", 0, L | M}, {26, nullptr, 0, L | M}, {28, nullptr, 0, L | M},
      {29, nullptr, 1, L | M}, {34, "distl", 0, L | M}, {40, nullptr, 0, L | M},
      {41, nullptr, 0, L | M}, {42, nullptr, 0, L | M}, {43, nullptr, 0, L | M},
      {44, nullptr, 0, L | M}, {45, "scope", 1, L | A | R}, {46, nullptr, 0, L | M},
      {54, nullptr, 0, L | M}, {61, "defbind", 0, L | A | R},
  };
  // Character attributes: selector, key (a name, "-" blank), width, kinds.
  static const struct {
    i32 Selector;
    const char* Key;
    size_t Width;
    u8 Kinds;
  } chars[] = {
      {2002, "targq", 48, A}, {2008, nullptr, 48, L | M}, {2012, nullptr, 48, L | M},
      {2013, nullptr, 64, L | M | A | R}, {2017, "rqmname", 48, R}, {2018, "rname", 48, R},
      {2019, nullptr, 48, L | M}, {2023, nullptr, 64, L | M}, {2024, "xmitq", 48, R},
      {2029, nullptr, 48, L | A | R}, {2030, nullptr, 48, L | A | R},
  };
  std::vector<i32> selectors, values;
  std::string text;
  for (const auto& i : ints) {
    if ((i.Kinds & k) == 0) continue;
    selectors.push_back(i.Selector);
    values.push_back(i.Key != nullptr && a.has(i.Key) ? static_cast<i32>(a.number(i.Key)) : i.Value);
  }
  for (const auto& c : chars) {
    if ((c.Kinds & k) == 0) continue;
    selectors.push_back(c.Selector);
    const std::string v = c.Key != nullptr ? a.key(c.Key, "-") : "-";
    text += blank(v == "-" ? "" : v, c.Width);
  }
  std::vector<i32> errors(selectors.size(), 0);
  LOS los{};
  memcpy(los.EyeCatcher, "LOS ", 4);
  los.Version = 1;
  los.ObjectType = kind->second.first;
  memcpy(los.ObjectName, cattest::objName(a.word(0)).data(), 48);
  memset(los.AlternateUserId, ' ', sizeof los.AlternateUserId);

  // The thread's current entry-layer connection and the context's, as they
  // were.
  XIHT* thread = xihThreadBlock();
  void* slot = thread != nullptr ? thread->EntryLayerConnection : nullptr;
  ZSQC* current = ctx()->EntryConnection;
  const u32 flags = ctx()->ContextFlags;
  std::vector<u8> id = identity("vkm");
  const std::string appl = blank("kernel_test", 28), qm = qmName();
  u8 token[32] = {};
  u32 h = zsqNO_HANDLE, number = 0, cc = 0, reason = 0;
  zsqVKCONN(ctx(), 1, id.data(), appl.data(), token, static_cast<u32>(getpid()), 1, 0, qm.data(),
            0, 0, &h, &number, &cc, &reason);
  if (cc < 2) {
    zsqSPIDefine(ctx(), h, 0, &los, blank("", 48).data(), static_cast<i32>(selectors.size()),
                 selectors.data(), static_cast<i32>(values.size()), values.data(),
                 static_cast<i32>(text.size()), text.data(), errors.data(), &cc, &reason);
    u32 left = 0, dcc = 0, dreason = 0;
    zsqVKDISC(ctx(), &h, 0, 0, &left, &dcc, &dreason);
  }
  if (thread != nullptr) thread->EntryLayerConnection = slot;
  ctx()->EntryConnection = current;
  ctx()->ContextFlags = flags;
  return Result(cc, reason);
}

// The queue manager object's default transmission queue changed ("-"
// blank), as the set verb will; with maxmsgl= its MAXMSGL instead.
inline Result setqm(const Args& a) {
  const QHandle h = labpSessionAnchor->DataLayerArea.QMgrEntry;
  xcsRC rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  const LQH* e = zslBlock<LQH>(h);
  std::vector<u8> attrs(e->Attributes, e->Attributes + aocATTR_MAX);
  if ((!a.has("clwlexit") && !a.has("maxmsgl")) || a.has("defxmitq")) {
    const std::string v = a.key("defxmitq", "-");
    memcpy(attrs.data() + kqiQMA_DEFXMITQ, cattest::objName(v == "-" ? "" : v).data(), kqiNAME_LEN);
  }
  if (a.has("clwlexit")) {
    // The cluster workload exit's name, 128 characters blank-padded; a "+"
    // in the value stands for a blank.
    std::string exitName = a.key("clwlexit");
    std::replace(exitName.begin(), exitName.end(), '+', ' ');
    exitName.resize(128, ' ');
    memcpy(attrs.data() + 468, exitName.data(), 128);
  }
  if (a.has("maxmsgl")) aocSetAttrWord(attrs.data(), kqiQMA_MAXMSGL, a.number("maxmsgl"));
  rc = apiUpdateObject(ctx(), h, attrs.data());
  return Result(zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY)));
}

// What this process sees of KernelSet and its anchor.
inline Result kab(const Args&) {
  Result r(0);
  const LSAB* s = labpSessionAnchor;
  r.put("set", s == nullptr || xcsIsNullHSHMEMS(s->KernelSet) ? "null" : "valid");
  if (s != nullptr && !xcsIsNullHSHMEMS(s->KernelSet)) {
    r.put("setid", s->KernelSet.Shmid).put("setoffset", s->KernelSet.Offset);
  }
  const KAB* k = labpKernelAnchor;
  r.put("anchor", k == nullptr ? "null" : "set");
  if (k == nullptr) return r;
  u32 busy = 0;
  for (u32 f : k->TransferBufferInUse) busy += f != 0 ? 1 : 0;
  r.put("busy", busy);
  r.put("eye", text(k->EyeCatcher, 4)).put("counter", k->ConnectionCounter);
  r.put("live", k->LiveQueueCounter).put("transfer", k->TransferBufferSize);
  r.put("mutex", xllDisplayHQCasString(k->SetMutex));
  return r;
}

// A set can be found by its name only while it exists.
inline Result kernelset(const Args&) {
  HSHMEMS set{};
  HSHMEMB control{};
  HMTX mutex{};
  const xcsRC rc =
      xcsConnectSharedMem(state().Subpool, kqiSET_NAME, kqiSET_CLASS, &set, &control, &mutex);
  // An attachment of this thread's own stays as it was.
  if (rc == 0) xcsDisconnectSharedMem(set);
  Result r(0);
  r.put("exists", rc == 0 || rc == xecS_W_ALREADY_CONNECTED ? 1 : 0).hex("byname", rc);
  return r;
}

// Cells in use in a quick-cell block: every extent's bitmap, 1 a free cell.
inline u32 cellsUsed(const HQCB& block) {
  auto* h = zslBlock<xstQuickCellBlock>(block);
  if (h == nullptr) return 0xFFFFFFFF;
  u32 used = 0;
  for (HSHMEMB x = h->FirstExtent; !xcsIsNullHSHMEMB(x);) {
    auto* e = zslBlock<xstQuickCellExtent>(x);
    if (e == nullptr) break;
    const u32* bits = reinterpret_cast<const u32*>(e + 1);
    for (u32 n = 0; n < e->Cells; ++n) used += (bits[n / 32] >> (n % 32) & 1) == 0;
    x = e->Next;
  }
  return used;
}

inline Result cells(const Args&) {
  const KAB* k = labpKernelAnchor;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  Result r(0);
  r.put("connections", cellsUsed(k->ConnectionCells)).put("handles", cellsUsed(k->HandleCells));
  r.put("queues", cellsUsed(k->QueueEntryCells)).put("waiters", cellsUsed(k->WaiterCells));
  return r;
}

// The connection list walked under the set mutex, as a connect would find
// it: its members' process ids and numbers, and whether every member's
// links agree with its neighbours'.
inline Result connections(const Args&) {
  KAB* k = labpKernelAnchor;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  xcsRC rc = xcsRequestMutexSemFn(&k->SetMutex, -1);
  const bool died = rc == xecL_W_SEM_OWNER_DIED;
  if (died) rc = 0;
  if (rc != 0) return Result(rc);
  lcsFNCLinkRecover(&k->ConnectionListAnchor);
  u32 n = 0;
  bool whole = true;
  std::string members;
  FNCLink link{};
  u32 atEnd = 0;
  const u32 fo = k->ConnectionList.FieldOffset;
  for (lcsFNCLinkFind(&k->ConnectionList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0 && n < 1000;
       lcsFNCLinkFind(&k->ConnectionList, lcsFIND_NEXT, &atEnd, &link)) {
    const KCON* c = zslCell<KCON>(link);
    if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
    const auto* field = reinterpret_cast<const FNCLinkField*>(reinterpret_cast<const u8*>(c) + fo);
    const auto* next = reinterpret_cast<const FNCLinkField*>(
        static_cast<const u8*>(zslCell<void>(field->Next)) + fo);
    const auto* prev = reinterpret_cast<const FNCLinkField*>(
        static_cast<const u8*>(zslCell<void>(field->Prev)) + fo);
    whole = whole && field->Type == lcsFIELD_MEMBER && xcsSameHQC(next->Prev, link) &&
            xcsSameHQC(prev->Next, link) && memcmp(c->EyeCatcher, "KCON", 4) == 0;
    members += (members.empty() ? "" : ",") + std::to_string(c->ApplProcessId) + ":" +
               std::to_string(c->ConnectionNumber);
    ++n;
  }
  xcsReleaseMutexSemFn(&k->SetMutex);
  Result r(0);
  r.put("count", n).put("whole", whole ? 1 : 0).put("died", died ? 1 : 0);
  r.put("members", members.empty() ? "-" : members);
  return r;
}

// ---------------------------------------------------------------------------
// Connections.
// ---------------------------------------------------------------------------

inline Result connect(const Args& a) {
  const std::string name = a.word(0, "c");
  const std::vector<u8> id = identity(a.key("user", "vkm"));
  const std::string appl = blank(a.key("appl", "kernel_test"), 28);
  u8 token[32] = {};
  memcpy(token, a.key("acct", "ACCT").data(), std::min<size_t>(a.key("acct", "ACCT").size(), 32));
  const u32 pid = a.number("pid", static_cast<u32>(getpid()));
  HQC h = NULL_HQC;
  u32 number = 0, cc = 0, reason = 0;
  const std::string qm = qmName();
  if (a.flag("internal")) {
    kqiKernelConnect(ctx(), appl.data(), &h, &number, &cc, &reason);
  } else {
    kpiVKCONN(ctx(), id.data(), appl.data(), token, pid, a.number("tid", 1), 0, qm.data(),
              a.number("type", 0), a.number("opts", 0), &h, &number, &cc, &reason);
  }
  Result r(cc, reason);
  if (!xcsIsNullHQC(h)) {
    state().Connections[name] = h;
    r.put("number", number);
  }
  return r;
}

inline Result disconnect(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  HQC stale = NULL_HQC;
  if (a.flag("stale")) {
    auto it = state().Stale.find(a.word(0, "c"));
    if (it == state().Stale.end()) return Result(xecS_E_INVALID_HQCB);
    stale = it->second;
    c = &stale;
  }
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const HQC before = *c;
  const u32 saved = ctx()->ContextFlags;
  if (a.flag("keep")) ctx()->ContextFlags |= kqiCTX_KEEP_UOW;
  u32 left = 9, cc = 0, reason = 0;
  kpiVKDISC(ctx(), c, a.flag("commit") ? 1 : 0, &left, &cc, &reason);
  ctx()->ContextFlags = saved;
  Result r(cc, reason);
  r.put("left", left).put("handle", xcsIsNullHQC(*c) ? "null" : "kept");
  if (!a.flag("stale")) {
    state().Stale[a.word(0, "c")] = before;
    if (xcsIsNullHQC(*c)) state().Connections.erase(a.word(0, "c"));
  }
  return r;
}

inline Result adopt(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const KCON* k = kqiConnection(*c);
  const std::vector<u8> id = identity(a.key("user", "vkm"));
  const std::string appl = blank(a.key("appl", "adopted"), 28);
  u8 token[32] = {};
  memcpy(token, a.key("acct", "NEWACCT").data(), std::min<size_t>(a.key("acct", "NEWACCT").size(), 32));
  u32 number = k != nullptr ? k->ConnectionNumber : 0;
  if (a.has("number")) number = a.number("number");
  u32 cc = 0, reason = 0;
  kpiSPIAdoptUser(ctx(), *c, a.number("opts", 0), id.data(), appl.data(), a.number("type", 6),
                  token, number, &cc, &reason);
  return Result(cc, reason);
}

// A connection's block as the kernel keeps it.
inline Result kcon(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  if (h == nullptr) return Result(xecS_E_INVALID_HQCB);
  const KCON* c = zslCell<KCON>(*h);
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  Result r(0);
  r.put("eye", text(c->EyeCatcher, 4)).put("user", text(c->UserIdentity, 12));
  r.put("secid", static_cast<u32>(c->UserIdentity[12]));
  r.put("appl", text(c->ApplName, 28)).put("type", c->ApplType);
  r.put("acct", text(c->AccountingToken, 8)).put("adopted", c->IdentityAdopted);
  r.hex("opts", c->ConnectOptions).put("number", c->ConnectionNumber);
  r.put("pid", c->ApplProcessId).put("kernel", c->KernelConnection);
  r.put("maxmsgl", c->QMgrMaxMsgLength).put("conntype", c->ConnectType);
  r.put("saved", text(c->SavedIdentity, 12));
  return r;
}

// The runaway check for the thread's current connection: the named one,
// "none" (an entry-layer record without a kernel connection), "null" (no
// record) or "bad" (a record whose block is not a connection).
inline Result runaway(const Args& a) {
  State& s = state();
  const std::string which = a.word(0, "c");
  memset(&s.EntryRecord, 0, sizeof s.EntryRecord);
  memcpy(s.EntryRecord.EyeCatcher, "ZSQC", 4);
  s.EntryRecord.KernelConnection = NULL_HQC;
  if (which == "bad") {
    const KAB* k = labpKernelAnchor;
    if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
    // The connection list's master cell: a KCON cell that is no connection.
    s.EntryRecord.KernelConnection = k->ConnectionList.Master;
  } else if (which != "none" && which != "null") {
    HQC* h = connection(which);
    if (h == nullptr) return Result(xecS_E_INVALID_HQCB);
    s.EntryRecord.KernelConnection = *h;
  }
  ctx()->EntryConnection = which == "null" ? nullptr : &s.EntryRecord;
  u32 subject = 9;
  const xcsRC rc = kpiRunawayActive(ctx(), &subject);
  ctx()->EntryConnection = nullptr;
  Result r(rc);
  r.put("subject", subject);
  return r;
}

// Object handles allocated and freed as the open and close will.
inline Result alloc(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  KCON* k = c != nullptr ? kqiConnection(*c) : nullptr;
  if (k == nullptr) return Result(xecS_E_INVALID_HQCB);
  u8 od[168] = {};
  memcpy(od, "OD  ", 4);
  const u32 type = a.number("type", 1);
  memcpy(od + 8, &type, sizeof type);
  const std::string object = blank(a.word(2, "Q1"), 48), qm = blank(a.key("qm", ""), 48);
  HQC h = NULL_HQC;
  const xcsRC rc = kqiAllocateObjectHandle(k, od, &h, object.data(), qm.data());
  Result r(rc);
  if (rc != 0) return r;
  state().Handles[a.word(1, "h")] = h;
  const KHOB* b = zslCell<KHOB>(h);
  r.put("eye", text(b->EyeCatcher, 4)).put("pending", b->OpenPending).put("type", b->ObjectType);
  r.put("object", text(b->ObjectName, 48)).put("local", text(b->LocalQMgrName, 48));
  r.put("replyq", text(b->ReplyQGiven, 48)).put("seq", b->PutState[6] * 10 + b->GetState[6]);
  r.put("prio", b->ClusterDefPriority).put("persist", b->ClusterDefPersistence);
  std::string path;
  for (const KQPE& e : b->QueuePath) {
    path += text(e.EyeCatcher, 4) + std::to_string(e.InUse) + std::to_string(e.PathIndex);
  }
  r.put("path", path).put("cursor", xcsIsNullHQC(b->BrowseCursor) ? "null" : "set");
  return r;
}

inline Result freehandle(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  KCON* k = c != nullptr ? kqiConnection(*c) : nullptr;
  auto it = state().Handles.find(a.word(1, "h"));
  if (k == nullptr || it == state().Handles.end()) return Result(xecS_E_INVALID_HQCB);
  KHOB* b = kqiHandle(it->second);
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  const xcsRC rc = kqiFreeObjectHandle(k, b);
  Result r(rc);
  r.put("eye", text(b->EyeCatcher, 4));
  state().Handles.erase(it);
  return r;
}

// The connection's handle list: how many handles are on it.
inline Result handles(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  KCON* k = c != nullptr ? kqiConnection(*c) : nullptr;
  if (k == nullptr) return Result(xecS_E_INVALID_HQCB);
  u32 n = 0, atEnd = 0;
  FNCLink link{};
  for (lcsFNCLinkFind(&k->HandleList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0 && n < 1000;
       lcsFNCLinkFind(&k->HandleList, lcsFIND_NEXT, &atEnd, &link)) {
    ++n;
  }
  Result r(0);
  r.put("count", n);
  return r;
}

// ---------------------------------------------------------------------------
// Units of work through the data layer, as the put and syncpoint verbs will
// make them.
// ---------------------------------------------------------------------------

// A local queue's entry found by name (not locked).
inline xcsRC findQueue(const std::string& name, QHandle* h, LQH** e) {
  std::vector<u8> attrs(aocATTR_MAX);
  const xcsRC rc = apiEnquireObject(ctx(), cattest::objName(name).data(), aocTYPE_LOCAL_QUEUE,
                                    attrs.data(), h, 0);
  *e = rc == 0 ? zslBlock<LQH>(*h) : nullptr;
  return rc != 0 ? rc : *e == nullptr ? xecS_E_INVALID_HSMB : 0;
}

inline Result putsync(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = findQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiSyncPointCheck(ctx());
  // The unit of work's data mutex comes before the entry lock.
  if (rc == 0) rc = atmStartOp(ctx());
  if (rc != 0) return Result(rc);
  rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc == 0) {
    rc = apiLoadQueue(ctx(), h);
    if (rc == 0) {
      const std::string data = a.word(1, "message");
      qotest::Header header(1, 0);
      const void* part = data.data();
      const u32 length = static_cast<u32>(data.size());
      rc = apiPutMessage(ctx(), h, aqhPUT_SYNCPOINT, header.Bytes.data(),
                         static_cast<u32>(header.Bytes.size()), 1, &part, &length, 0);
    }
    rc = zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY));
  }
  return Result(zutWorse(rc, atmCompleteOp(ctx())));
}

inline Result syncpoint(const Args& a) {
  return Result(apiSyncPoint(ctx(), nullptr, atmRMID_OWN, 0,
                             a.word(0) == "commit" ? atmSP_COMMIT : atmSP_ROLLBACK));
}

inline Result active(const Args&) {
  Result r(0);
  r.hex("active", apiQueryActive(ctx()));
  return r;
}

inline Result flags(const Args& a) {
  ctx()->ContextFlags = static_cast<u32>(strtoul(a.word(0, "0").c_str(), nullptr, 16));
  return Result(0);
}

// ---------------------------------------------------------------------------
// The rules, by the kernel's own functions.
// ---------------------------------------------------------------------------

inline u32 hexWord(const Args& a, size_t i) {
  return static_cast<u32>(strtoul(a.word(i, "0").c_str(), nullptr, 16));
}

inline Result rule(const Args& a) {
  u32 cc = 9, reason = 9;
  const std::string kind = a.word(0);
  const xcsRC code = hexWord(a, 1);
  if (kind == "verb") kqiSetCompletion(fn13::kpiVKCONN, 77, code, &cc, &reason);
  if (kind == "startup") kqiStartupCode(code, &cc, &reason);
  if (kind == "create") kqiCreateCode(code, &cc, &reason);
  if (kind == "remove") kqiRemoveCode(code, &cc, &reason);
  Result r(0);
  if (kind == "storage") r.hex("mapped", kqiStorageCode(fn13::kpiVKCONN, 78, code));
  if (kind == "lock") r.hex("mapped", kqiLockCode(fn13::kpiVKCONN, 79, code));
  if (kind == "combine") r.hex("mapped", kqiCombineCodes(code, hexWord(a, 2)));
  r.put("cc", cc).hex("reason", reason);
  return r;
}

inline Result tuning(const Args&) {
  const LSAB* s = labpSessionAnchor;
  if (s == nullptr) return Result(xecS_E_NOT_CONNECTED);
  Result r(0);
  r.put("setsize", s->Tuning.Value[kqiTUNE_KERNEL_SET_SIZE]);
  r.put("heartbeat", s->Tuning.Value[kqiTUNE_GET_HEARTBEAT]);
  r.put("transfer", s->Tuning.Value[kqiTUNE_TRANSFER_BUFFER]);
  return r;
}

// Authority granted to a user on the queue manager object.
inline Result grant(const Args& a) {
  const std::string user = a.word(0);
  ZED e{};
  memcpy(e.EyeCatcher, "ZED ", 4);
  e.Version = 1;
  e.EntityName = user.c_str();
  // The queue manager object, or the object= of the type= given.
  const std::string object = a.has("object") ? cattest::objName(a.key("object")) : qmName();
  return Result(gpiSetObjectAuthority(ctx(), nullptr, &e, gpiENTITY_USER, object.data(),
                                      a.number("type", aocTYPE_QMGR), hexWord(a, 1), 0));
}

// What the authorisation service answers for a user and mask on the queue
// manager object, as the kernel's check asks it.
inline Result check(const Args& a) {
  const std::vector<u8> id = identity(a.word(0, "vkm"));
  const std::string qm = qmName();
  return Result(kqiAuthorityChecks(ctx(), id.data(), 0, qm.data(), kqiTYPE_QMGR, id.data(),
                                   hexWord(a, 1), 0));
}

// The queue manager object's record as the creation made it.
inline Result qmattrs(const Args&) {
  std::vector<u8> r(aocATTR_MAX);
  QHandle h{};
  const std::string qm = qmName();
  const xcsRC rc = apiEnquireObject(ctx(), qm.data(), aocTYPE_QMGR, r.data(), &h, 0);
  Result out(rc);
  if (rc != 0) return out;
  const u8* p = r.data();
  out.put("eye", text(p, 4)).put("name", text(p + 8, 48)).put("descr", text(p + 56, 64));
  for (const auto& [key, at] : std::initializer_list<std::pair<const char*, u32>>{
           {"platform", 120}, {"trigint", 128}, {"maxprty", 180}, {"ccsid", 232},
           {"maxhands", 236}, {"maxumsgs", 240}, {"maxmsgl", 244}, {"syncpt", 248},
           {"authorev", 300}, {"inhibtev", 304}, {"localev", 308}, {"remoteev", 312},
           {"strstpev", 320}, {"perfmev", 324}}) {
    out.put(key, aocAttrWord(p, at));
  }
  out.put("cmdq", text(p + 184, 48)).put("dlq", text(p + 132, 48)).put("xmitq", text(p + 252, 48));
  return out;
}

// A queue's live-queue block.
inline Result liveq(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  Result r(findQueue(a.word(0, "KQ.Q1"), &h, &e));
  if (e == nullptr) return r;
  r.put("eye", text(e->LiveQ.EyeCatcher, 4)).put("sequence", e->LiveQ.LiveSequence);
  r.hex("timer", e->LiveQ.ServiceTimerStart[0]);
  return r;
}

// A queue's depth and uncommitted count; with unknown, the depth set to
// -1 first under the entry lock, as the entry of a queue whose messages
// are not in memory holds it.
inline Result depth(const Args& a) {
  if (a.flag("unknown")) {
    QHandle h{};
    LQH* e = nullptr;
    xcsRC rc = findQueue(a.word(0, "KQ.Q1"), &h, &e);
    if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
    if (rc != 0) return Result(rc);
    aqSetWord(e->Attributes, aqa::CurrentDepth, 0xFFFFFFFF);
    apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  }
  QHandle h{};
  LQH* e = nullptr;
  Result r(findQueue(a.word(0, "KQ.Q1"), &h, &e));
  if (e == nullptr) return r;
  r.put("depth", aqWord(e->Attributes, aqa::CurrentDepth));
  r.put("uncommitted", aqWord(e->Attributes, aqa::Uncommitted));
  return r;
}

// The cluster cache as a connection meets it: connected, asked, released.
inline Result cache(const Args&) {
  rfxCacheHandle* h = nullptr;
  Result r(rfxConnectCache(nullptr, &h, 0));
  if (h == nullptr) return r;
  r.put("eye", text(h->EyeCatcher, 4)).hex("flags", h->Header->Flags);
  const std::string name = blank("KQ.ANY", 48);
  u32 count = 7, set = 7, alias = 7, set2 = 7;
  r.hex("clq", rfxQueryCLQ(nullptr, h, 0, 0, name.data(), nullptr, &count, nullptr, &set));
  r.put("clqcount", count).put("clqset", set);
  count = 7;
  r.hex("clqmgr", rfxQueryCLQMGR(nullptr, h, 0, 64, 1, name.data(), &count, nullptr, 0, &set));
  r.put("clqmgrcount", count);
  count = 7;
  r.hex("qclqmgr", rfxQueryQCLQMGR(nullptr, h, 0, name.data(), &count, nullptr, nullptr, 2,
                                   &alias, &set, &set2));
  r.put("qclqmgrcount", count);
  count = 7;
  r.hex("clsub", rfxQueryCLSUB(nullptr, h, 0, 4, name.data(), &count, nullptr, &set));
  r.put("clsubcount", count);
  rfxCLUSTER_Q_MGR* qm = nullptr;
  rfxCLUSTER_Q* q = nullptr;
  u32 exclude = 0, flags = 0;
  r.hex("chooseq", rfxChooseQ(nullptr, h, name.data(), nullptr, nullptr, &qm, &q, &exclude, &set,
                              &set2));
  r.hex("chooseqmgr", rfxChooseQMGR(nullptr, h, 1, name.data(), nullptr, nullptr, &qm, &flags,
                                    &alias, nullptr, &set));
  r.hex("chooserepos", rfxChooseReposQMGR(nullptr, h, name.data(), name.data(), nullptr, nullptr,
                                          &qm, &set));
  set = 7;
  void* records[1] = {h};
  r.hex("register", rfxRegister(nullptr, h, 1, records, &set)).put("registerset", set);
  set = 7;
  r.hex("deregister", rfxDeregister(nullptr, h, -1, &set)).put("deregisterset", set);
  void* address = h;
  r.hex("link", rfxLINK(h, h->Header, 0x01000010, &address));
  r.put("address", address == nullptr ? "null" : "set");
  r.hex("disconnect", rfxDisconnectCache(nullptr, h));
#if VKM_FAULT_INJECTION
  r.put("calls", rfxCallCount());
#endif
  return r;
}

// ---------------------------------------------------------------------------
// Waiting getters laid out by hand on a queue, as the get verb will park
// them, for the stop to find: the queue's waiter lists and its queue-entry
// element, one KWTR per call (with its own event) on the plain list, and
// the queue marked open for input.
// ---------------------------------------------------------------------------

inline xcsRC lockedQueue(const std::string& name, QHandle* h, LQH** e) {
  xcsRC rc = findQueue(name, h, e);
  if (rc == 0) rc = apiLockQHandle(ctx(), *h, apiLOCK_ENTRY);
  if (rc != 0) *e = nullptr;
  return rc;
}

inline Result waiter(const Args& a) {
  KAB* k = labpKernelAnchor;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = lockedQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc != 0) return Result(rc);
  KLQ& q = e->LiveQ;
  if (q.WaiterListState == 0) {
    HQC ma{}, mb{}, qe{};
    rc = xcsAllocateQuickCell(k->WaiterCells, &ma);
    if (rc == 0) rc = xcsAllocateQuickCell(k->WaiterCells, &mb);
    if (rc == 0) rc = xcsAllocateQuickCell(k->QueueEntryCells, &qe);
    if (rc == 0) {
      lcsFNCLinkHeaderInit(&q.WaiterListA, ma, offsetof(KWTR, Link));
      lcsFNCLinkHeaderInit(&q.WaiterListB, mb, offsetof(KWTR, Link));
      lcsFNCLinkAnchorInit(&q.WaiterAnchorA);
      lcsFNCLinkAnchorInit(&q.WaiterAnchorB);
      KBQE* b = zslCell<KBQE>(qe);
      memcpy(b->EyeCatcher, "KBQE", 4);
      b->QueueEntry = h;
      q.QueueEntryHandle = qe;
      xcsRequestMutexSemFn(&k->SetMutex, -1);
      lcsFNCLinkRecover(&k->QueueEntryListAnchor);
      lcsFNCLinkAdd(&k->QueueEntryListAnchor, &k->QueueEntryList, &qe, lcsADD_LAST, nullptr);
      lcsFNCLinkComplete(&k->QueueEntryListAnchor);
      xcsReleaseMutexSemFn(&k->SetMutex);
      q.WaiterListState = 3;
    }
  }
  HQC w{};
  if (rc == 0) rc = xcsAllocateQuickCell(k->WaiterCells, &w);
  KWTR* r = rc == 0 ? zslCell<KWTR>(w) : nullptr;
  if (r != nullptr) {
    memset(r, 0, sizeof *r);
    memcpy(r->EyeCatcher, "KWTR", 4);
    r->OwnHandle = w;
    r->ResultCode = lrcE_NO_MSG_AVAILABLE;  // waiting
    r->GetOptions = hexWord(a, 1);
    rc = xcsCreateTypedEventSem(state().Subpool, 3, 0, &r->Event);
    if (rc == 0) {
      lcsFNCLinkAdd(&q.WaiterAnchorB, &q.WaiterListB, &w, lcsADD_LAST, nullptr);
      lcsFNCLinkComplete(&q.WaiterAnchorB);
    }
  }
  if (rc == 0 && !a.flag("closed")) aocSetAttrWord(e->Attributes, kqiQA_IPPROCS, 1);
  return Result(zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY)));
}

// Each waiter of the queue's plain list: its result and whether its event
// was posted.
inline Result waiters(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  const xcsRC rc = lockedQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc != 0) return Result(rc);
  std::string list;
  if (e->LiveQ.WaiterListState != 0) {
    FNCLink link{};
    u32 atEnd = 0;
    for (lcsFNCLinkFind(&e->LiveQ.WaiterListB, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
         lcsFNCLinkFind(&e->LiveQ.WaiterListB, lcsFIND_NEXT, &atEnd, &link)) {
      KWTR* w = zslCell<KWTR>(link);
      const bool posted = xcsWaitEventSem(w->Event, 0) == 0;
      char one[48];
      snprintf(one, sizeof one, "%s%x:%x:%d", list.empty() ? "" : ",", w->GetOptions,
               w->ResultCode, posted ? 1 : 0);
      list += one;
      xcsResetEventSem(w->Event);
    }
  }
  Result r(apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY));
  r.put("waiters", list.empty() ? "-" : list);
  return r;
}

// ---------------------------------------------------------------------------
// Opens and closes by the kernel's verbs, with the kernel's object types,
// as the entry layer will call them; and what they leave in the handles,
// the queues' entries and the connection.
// ---------------------------------------------------------------------------

// A name of the script: "-" is blank.
inline std::string nameArg(const std::string& v) { return cattest::objName(v == "-" ? "" : v); }

// The queue named (a queue of any kind, "qmgr" the queue manager object)
// looked up, not locked.
inline xcsRC anyQueue(const std::string& name, QHandle* h, LQH** e) {
  xcsRC rc = 0;
  if (name == "qmgr") {
    *h = labpSessionAnchor->DataLayerArea.QMgrEntry;
  } else {
    std::vector<u8> attrs(aocATTR_MAX);
    rc = apiEnquireObject(ctx(), nameArg(name).data(), aocTYPE_ANY_QUEUE, attrs.data(), h, 0);
  }
  *e = rc == 0 ? zslBlock<LQH>(*h) : nullptr;
  return rc != 0 ? rc : *e == nullptr ? xecS_E_INVALID_HSMB : 0;
}

// A handle's path: the object name of each element's queue, "-" for a
// free element, up to the last one in use.
inline std::string pathOf(const KHOB* b) {
  std::vector<std::string> names;
  for (const KQPE& e : b->QueuePath) {
    const LQH* q = e.InUse != 0 ? zslBlock<LQH>(e.QueueEntry) : nullptr;
    names.push_back(q != nullptr ? text(q->ObjName, 48) : "-");
  }
  while (!names.empty() && names.back() == "-") names.pop_back();
  std::string r;
  for (const std::string& n : names) r += (r.empty() ? "" : ",") + n;
  return r.empty() ? "-" : r;
}

inline void describe(Result& r, const KHOB* b) {
  r.put("path", pathOf(b)).put("short", b->ShortPath).put("remote", b->RemoteDestination);
  r.hex("openopts", b->OpenOptions).put("owner", b->Owner).put("other", b->FOtherQmgr);
  r.put("cursor", xcsIsNullHQC(b->BrowseCursor) ? "null" : "set").put("pending", b->OpenPending);
  r.put("hrq", text(b->ResolvedQName, 48)).put("hrqm", text(b->ResolvedQMgrName, 48));
  r.put("listcount", b->ListCount).hex("listflags", b->ListFlags);
  r.put("bound", b->ClusterBound).put("deferred", b->ClusterDeferred);
  r.put("localok", b->ClusterLocalAllowed);
}

// A descriptor as the entry layer hands it over: the kernel's object type,
// blank-padded names.
inline VKOD descriptor(const Args& a, const std::string& object) {
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 3;
  od.ObjectType = static_cast<VKLONG>(a.number("type", 1));
  memcpy(od.ObjectName, nameArg(object).data(), 48);
  memcpy(od.ObjectQMgrName, nameArg(a.key("qm", "-")).data(), 48);
  memcpy(od.DynamicQName, nameArg(a.key("dyn", "-")).data(), 48);
  const std::string alt = blank(a.key("alt", ""), 12);
  memcpy(od.AlternateUserId, alt.data(), 12);
  return od;
}

inline void counts(Result& r, const VKOD& od) {
  r.put("known", od.KnownDestCount).put("unknown", od.UnknownDestCount);
  r.put("invalid", od.InvalidDestCount);
}

// open <connection> <handle> <name> [qm=] [opts=] [type=] [dyn=] [alt=]
inline Result openVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const KCON* k = kqiConnection(*c);
  VKOD od = descriptor(a, a.word(2, "KQ.Q1"));
  HQC h = NULL_HQC;
  u32 flags = 0, count = 9, cc = 0, reason = 0;
  if (a.flag("putone")) {
    // The open of put-one and the report generator, by the kernel's own
    // call (the names as the entry layer hands them over).
    KCON* owner = kqiConnection(*c);
    if (owner == nullptr) return Result(xecS_E_INVALID_HQCB);
    if (od.ObjectQMgrName[0] == ' ') memcpy(od.ObjectQMgrName, qmName().data(), 48);
    const xcsRC rc = kqiOpenIt(ctx(), 1, 1, owner, &od, a.number("opts", 0x10), &h, &flags,
                               od.ObjectName, od.ObjectQMgrName);
    kqiSetCompletion(fn13::kpiVKOPEN, 1, rc, &cc, &reason);
    count = rc == 0 ? 1 : 0;
  } else {
    kpiVKOPEN(ctx(), *c, a.number("spi", k != nullptr ? k->ConnectOptions : 0), &od, nullptr,
              nullptr, a.number("opts", 0x10), &h, &flags, &count, &cc, &reason);
  }
  Result r(cc, reason);
  r.put("count", count).hex("flags", flags);
  counts(r, od);
  r.put("obj", text(od.ObjectName, 48)).put("objqm", text(od.ObjectQMgrName, 48));
  r.put("rq", text(od.ResolvedQName, 48)).put("rqm", text(od.ResolvedQMgrName, 48));
  if (const KHOB* b = kqiHandle(h); b != nullptr) {
    state().Handles[a.word(1, "h")] = h;
    describe(r, b);
  }
  return r;
}

// openlist <connection> <handle> <name[@qm]>,... [opts=]: the handles of
// the members, and each record's response "cc/reason".
inline Result openlist(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const KCON* k = kqiConnection(*c);
  std::vector<VKOR> records;
  std::istringstream list(a.word(2));
  for (std::string one; std::getline(list, one, ',');) {
    VKOR r{};
    const size_t at = one.find('@');
    memcpy(r.ObjectName, nameArg(one.substr(0, at)).data(), 48);
    // "@!" a queue-manager name the name rules refuse.
    const std::string qm = at == std::string::npos ? "-" : one.substr(at + 1);
    memcpy(r.ObjectQMgrName, qm == "!" ? blank("BAD*QM", 48).data() : nameArg(qm).data(), 48);
    records.push_back(r);
  }
  std::vector<VKRR> responses(records.size(), VKRR{9, 9});
  VKOD od = descriptor(a, "-");
  od.RecsPresent = static_cast<VKLONG>(records.size());
  HQC h = NULL_HQC;
  u32 flags = 0, count = 9, cc = 0, reason = 0;
  kpiVKOPEN(ctx(), *c, k != nullptr ? k->ConnectOptions : 0, &od, records.data(),
            responses.data(), a.number("opts", 0x10), &h, &flags, &count, &cc, &reason);
  Result r(cc, reason);
  r.put("count", count).hex("flags", flags);
  counts(r, od);
  std::string resp;
  for (const VKRR& x : responses) {
    resp += (resp.empty() ? "" : ",") + std::to_string(x.CompCode) + "/" + std::to_string(x.Reason);
  }
  r.put("resp", resp);
  // The members on the connection's handle list, in the order they were
  // made: name, list flags and record index.
  std::string members;
  u32 atEnd = 0;
  FNCLink link{};
  KCON* owner = kqiConnection(*c);
  for (lcsFNCLinkFind(&owner->HandleList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
       lcsFNCLinkFind(&owner->HandleList, lcsFIND_NEXT, &atEnd, &link)) {
    const KHOB* b = zslCell<KHOB>(link);
    if (b == nullptr || b->ListCount == 0) continue;
    char one[80];
    snprintf(one, sizeof one, "%s%s:%x:%u", members.empty() ? "" : ",",
             text(b->ObjectName, 48).c_str(), b->ListFlags, b->ListIndex);
    members += one;
  }
  r.put("members", members.empty() ? "-" : members);
  if (!xcsIsNullHQC(h)) state().Handles[a.word(1, "h")] = h;
  return r;
}

// close <connection> <handle> [opts=]
inline Result closeVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  auto it = state().Handles.find(a.word(1, "h"));
  if (c == nullptr || it == state().Handles.end()) return Result(xecS_E_INVALID_HQCB);
  u32 count = 9, cc = 0, reason = 0;
  kpiVKCLOSE(ctx(), *c, &it->second, a.number("opts", 0), &count, &cc, &reason);
  Result r(cc, reason);
  r.put("count", count).put("handle", xcsIsNullHQC(it->second) ? "null" : "kept");
  if (xcsIsNullHQC(it->second)) state().Handles.erase(it);
  return r;
}

// A handle's block as the open left it.
inline Result khob(const Args& a) {
  auto it = state().Handles.find(a.word(0, "h"));
  if (it == state().Handles.end()) return Result(xecS_E_INVALID_HQCB);
  const KHOB* b = zslCell<KHOB>(it->second);
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  Result r(0);
  r.put("eye", text(b->EyeCatcher, 4));
  describe(r, b);
  return r;
}

// The object entry a handle works on, kept by the script under the
// handle's name from the first ask, so that it is still read after the
// handle is closed: its catalogue flags (0x8 zombie, 0x10 held, 0x1000 a
// reusable ghost), whether it is still an entry, its counts.
inline Result entry(const Args& a) {
  static std::map<std::string, QHandle> kept;
  const std::string name = a.word(0, "h");
  if (kept.count(name) == 0) {
    auto it = state().Handles.find(name);
    const KHOB* b = it != state().Handles.end() ? kqiHandle(it->second) : nullptr;
    if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
    kept[name] = b->ResolvedQueueEntry;
  }
  const LQH* e = zslBlock<LQH>(kept[name]);
  if (e == nullptr) return Result(xecS_E_INVALID_HSMB);
  Result r(0);
  r.put("entry", memcmp(e->StrucId, "LQH ", 4) == 0 ? "yes" : "no").hex("flags", e->Detail.Flags);
  r.put("pending", e->LiveQ.DeletePending).put("open", e->LiveQ.OpenCount);
  r.put("deleted", e->LiveQ.QueueDeleted);
  return r;
}

// A handle whose block no longer reads "KHOB" (its close cannot take it).
inline Result spoil(const Args& a) {
  auto it = state().Handles.find(a.word(0, "h"));
  KHOB* b = it != state().Handles.end() ? zslCell<KHOB>(it->second) : nullptr;
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  memcpy(b->EyeCatcher, "XHOB", 4);
  return Result(0);
}

// A queue's counts, read under its entry lock (which completes an
// interrupted change first): the lock's code is the answer.
inline Result qcounts(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = anyQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) return Result(rc);
  const KLQ& q = e->LiveQ;
  Result r(0);
  // Only a local queue's record has IPPROCS and OPPROCS.
  const bool local = e->ObjType == aocTYPE_LOCAL_QUEUE;
  r.put("open", q.OpenCount);
  r.put("ip", local ? std::to_string(aocAttrWord(e->Attributes, kqiQA_IPPROCS)) : "-");
  r.put("op", local ? std::to_string(aocAttrWord(e->Attributes, kqiQA_OPPROCS)) : "-");
  r.put("browse", q.BrowseCount);
  r.put("share", q.InputShare).put("pending", q.DeletePending).put("deleted", q.QueueDeleted);
  r.put("loaded", q.QueueLoaded).put("intent", q.IntentState);
  r.put("depth", static_cast<i32>(aocAttrWord(e->Attributes, kqiQA_CURDEPTH)));
  r.put("waiters", q.WaiterListState);
  r.Rc = apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return r;
}

// A queue's intent record as it stands, read without the lock; with
// "set=<state>" the state word is written (under the lock) instead.
inline Result intent(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  const xcsRC rc = anyQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc != 0) return Result(rc);
  KLQ& q = e->LiveQ;
  Result r(0);
  r.put("state", q.IntentState).put("index", q.IntentPathIndex);
  r.put("target", q.TargetOpenCount).put("tip", q.TargetInputCount);
  r.put("top", q.TargetOutputCount).put("tbrowse", q.TargetBrowseCount);
  r.hex("topts", q.IntentOptions);
  const KHOB* b = kqiHandle(q.IntentHandle);
  r.put("handle", b == nullptr ? "none" : "set");
  if (b != nullptr) r.put("hpath", pathOf(b)).hex("hopts", b->OpenOptions);
  return r;
}

// The kernel's queue list: link <name>, unlink <name>, or unlist <name>
// (the queue's element taken off the list by hand, its handle kept).
inline Result magic(const Args& a) {
  KAB* k = labpKernelAnchor;
  QHandle h{};
  LQH* e = nullptr;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  xcsRC rc = anyQueue(a.word(1, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  const std::string what = a.word(0);
  if (what == "link") rc = kqiLinkByMagic(e);
  if (what == "unlink") rc = kqiUnlinkByMagic(e);
  if (what == "unlist") {
    HQC cell = e->LiveQ.QueueEntryHandle;
    xcsRequestMutexSemFn(&k->SetMutex, -1);
    lcsFNCLinkRecover(&k->QueueEntryListAnchor);
    lcsFNCLinkRemove(&k->QueueEntryListAnchor, &k->QueueEntryList, &cell, lcsANCHOR_TAKE_OUT);
    lcsFNCLinkComplete(&k->QueueEntryListAnchor);
    xcsReleaseMutexSemFn(&k->SetMutex);
  }
  Result r(rc);
  u32 member = 0;
  if (!xcsIsNullHQC(e->LiveQ.QueueEntryHandle)) {
    lcsFNCLinkIsMember(&k->QueueEntryList, &e->LiveQ.QueueEntryHandle, &member);
  }
  r.put("state", e->LiveQ.WaiterListState).put("member", member);
  r.put("element", xcsIsNullHQC(e->LiveQ.QueueEntryHandle) ? "null" : "set");
  r.put("cells", cellsUsed(k->QueueEntryCells));
  apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return r;
}

// Each committed message of a locked queue browsed through a new cursor:
// its header, data (up to 8192 bytes) and full length; the browse's last
// code (lrcE_NO_MSG_AVAILABLE once all were seen).
inline xcsRC browseMessages(QHandle h,
                            const std::function<void(const u8*, const std::vector<char>&, u32)>& seen) {
  HQC cursor{};
  xcsRC rc = apiBrowseCreate(ctx(), h, &cursor);
  for (u32 options = aqgo::BrowseFirst; rc == 0; options = aqgo::BrowseNext) {
    alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
    std::vector<char> buffer(8192, 0);
    u32 total = 0, extraLength = 0;
    void* extra = nullptr;
    rc = apiGetMessage(ctx(), h, cursor, buffer.size(), options, 0, 0,
                       reinterpret_cast<uintptr_t>(header), reinterpret_cast<uintptr_t>(buffer.data()),
                       reinterpret_cast<uintptr_t>(&total), reinterpret_cast<uintptr_t>(&extra),
                       reinterpret_cast<uintptr_t>(&extraLength), 0);
    if (extra != nullptr) xcsFreeMem(fn04::component, extra);
    if (rc == 0) seen(header, buffer, total);
  }
  apiBrowseDelete(ctx(), h, cursor);
  return rc;
}

// The newest queue manager event on SYSTEM.ADMIN.QMGR.EVENT as this
// process browses it (the connection word is not read): its reason and
// parameters under the names of the connection's event fields; ereason 0
// when the queue holds none.  count: how many it holds.
struct EventParams {
  u32 Count = 0;
  PcfHeader Header{};
  std::vector<std::pair<i32, std::string>> Params;  // integers as decimal text
};
inline EventParams lastEvent(const std::string& queue) {
  EventParams ev;
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = findQueue(queue, &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return ev;
  const bool loaded = apiLoadQueue(ctx(), h) == 0;
  std::vector<char> last;
  browseMessages(h, [&](const u8*, const std::vector<char>& data, u32 total) {
    ++ev.Count;
    last.assign(data.begin(), data.begin() + std::min<size_t>(total, data.size()));
  });
  if (loaded) apiUnloadQueue(ctx(), h);
  apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (last.size() < sizeof ev.Header) return ev;
  memcpy(&ev.Header, last.data(), sizeof ev.Header);
  for (size_t at = sizeof ev.Header; at + 16 <= last.size();) {
    i32 w[5] = {};
    memcpy(w, last.data() + at, std::min<size_t>(20, last.size() - at));
    if (w[1] < 16 || at + static_cast<size_t>(w[1]) > last.size()) break;
    ev.Params.emplace_back(w[2], w[0] == VKCFT_INTEGER ? std::to_string(w[3])
                                                       : text(last.data() + at + 20, static_cast<size_t>(w[4])));
    at += static_cast<size_t>(w[1]);
  }
  return ev;
}
inline Result event(const Args& a) {
  const EventParams ev = lastEvent(a.key("queue", "SYSTEM.ADMIN.QMGR.EVENT"));
  Result r(0);
  r.put("count", ev.Count).put("ereason", ev.Count == 0 ? 0 : ev.Header.Reason);
  r.put("pcfcmd", ev.Header.Command).put("pcfcc", ev.Header.CompCode);
  std::string all;
  u32 objects = 0;
  for (const auto& [id, v] : ev.Params) {
    all += (all.empty() ? "" : ",") + std::to_string(id) + ":" + v;
    const char* key = id == 1020 ? "kind" : id == 2012 ? "eobj" : id == 2024 ? "exmitq"
                      : id == 20 ? "qtype" : id == 3025 ? "euser" : id == 1021 ? "ecmd"
                      : id == 3023 ? "eobjqm" : id == 1022 ? "eopts" : id == 3024 ? "eappl"
                      : id == 1 ? "eappltype" : id == 2015 ? "eqm" : id == 2016 ? "equeue"
                      : nullptr;
    if (id == 2002) key = objects++ == 0 ? "eobj" : "base";
    if (id == 2012) r.put("etype", 3);
    if (key != nullptr) r.put(key, v);
  }
  if (objects > 0) r.put("etype", 1);
  r.put("params", all.empty() ? "-" : all);
  return r;
}

// ssevent <kind> [conn=<connection>]: the start or stop event, as the
// execution controller raises it (with its own connection: the internal
// entry).
inline Result ssevent(const Args& a) {
  const u32 kind = static_cast<u32>(strtoul(a.word(0, "4").c_str(), nullptr, 0));
  if (a.has("conn")) {
    HQC* c = connection(a.key("conn"));
    if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
    return Result(kpiStartStopEvent_internal(ctx(), *c, kind));
  }
  return Result(kpiStartStopEvent(ctx(), kind));
}

// events [off]: the queue manager's event queues defined when missing and
// its authority, inhibit, local, remote, start-stop and performance events
// switched on (or off), as an administrator would.
inline Result eventsVerb(const Args& a) {
  for (const char* q : {"SYSTEM.ADMIN.QMGR.EVENT", "SYSTEM.ADMIN.PERFM.EVENT"}) {
    QHandle found{};
    LQH* e = nullptr;
    if (findQueue(q, &found, &e) == 0) continue;
    Args d;
    d.Words = {q};
    const xcsRC made = define(d).Rc;
    if (made != 0) return Result(made);
  }
  const QHandle h = labpSessionAnchor->DataLayerArea.QMgrEntry;
  xcsRC rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  const LQH* e = zslBlock<LQH>(h);
  std::vector<u8> attrs(e->Attributes, e->Attributes + aocATTR_MAX);
  const u32 on = a.word(0, "on") == "off" ? 0 : 1;
  for (const u32 at : {300u, 304u, 308u, 312u, 320u, 324u}) aocSetAttrWord(attrs.data(), at, on);
  rc = apiUpdateObject(ctx(), h, attrs.data());
  return Result(zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY)));
}

// The file of a queue, relative to the queue manager's data directory.
inline Result realname(const Args& a) {
  char location[256], file[256], kind[16];
  u32 ll = sizeof location, fl = sizeof file, kl = sizeof kind;
  const xcsRC rc = apiEnquireRealName(ctx(), nameArg(a.word(0)).data(), aocTYPE_LOCAL_QUEUE,
                                      location, &ll, file, &fl, kind, &kl);
  Result r(rc);
  if (rc == 0) r.put("file", file);
  return r;
}

// The controller's clean-up of a process that has gone: every connection
// of its process id ended by the disconnect verb.
// The kernel's connections of one process (and thread, when tid is not
// 0), walked under the set mutex.
inline std::vector<HQC> connectionsOf(KAB* k, u32 pid, u32 tid = 0) {
  std::vector<HQC> found;
  xcsRequestMutexSemFn(&k->SetMutex, -1);
  lcsFNCLinkRecover(&k->ConnectionListAnchor);
  FNCLink link{};
  u32 atEnd = 0;
  for (lcsFNCLinkFind(&k->ConnectionList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
       lcsFNCLinkFind(&k->ConnectionList, lcsFIND_NEXT, &atEnd, &link)) {
    const KCON* c = zslCell<KCON>(link);
    if (c != nullptr && c->ApplProcessId == pid && (tid == 0 || c->ApplThreadId == tid))
      found.push_back(link);
  }
  xcsReleaseMutexSemFn(&k->SetMutex);
  return found;
}

inline Result reap(const Args& a) {
  KAB* k = labpKernelAnchor;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  const u32 pid = static_cast<u32>(strtoul(a.word(0, "0").c_str(), nullptr, 10));
  std::vector<HQC> found = connectionsOf(k, pid);
  u32 cc = 0, reason = 0, left = 0;
  for (HQC& h : found) kpiVKDISC(ctx(), &h, 0, &left, &cc, &reason);
  Result r(cc, reason);
  r.put("reaped", found.size());
  return r;
}

// ---------------------------------------------------------------------------
// Puts and units of work by the kernel's verbs, as the entry layer will
// call them.
// ---------------------------------------------------------------------------

inline std::string hexBytes(const u8* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A version-2 descriptor from the kernel's default one with the script's
// fields, character fields blank-padded, and the message data.
inline VKMD descriptorArg(const Args& a, std::string* data) {
  VKMD d = DefMsgDesc;
  d.Version = static_cast<VKLONG>(a.number("version", 2));
  d.Report = static_cast<VKLONG>(a.number("report", 0));
  d.MsgType = static_cast<VKLONG>(a.number("msgtype", 8));
  d.Priority = a.has("prio") ? atoi(a.key("prio").c_str()) : -1;
  d.Persistence = static_cast<VKLONG>(a.number("persist", 2));
  d.CodedCharSetId = a.has("ccsid") ? atoi(a.key("ccsid").c_str()) : 0;
  d.MsgFlags = static_cast<VKLONG>(a.number("msgflags", 0));
  d.MsgSeqNumber = static_cast<VKLONG>(a.number("seq", 1));
  d.Offset = static_cast<VKLONG>(a.number("offset", 0));
  d.OriginalLength = a.has("origlen") ? atoi(a.key("origlen").c_str()) : -1;
  d.Expiry = a.has("expiry") ? atoi(a.key("expiry").c_str()) : -1;
  d.Feedback = static_cast<VKLONG>(a.number("feedback", 0));
  if (a.has("strucid")) memcpy(d.StrucId, blank(a.key("strucid"), 4).data(), 4);
  const auto chars = [&](const char* key, char* field, size_t n) {
    const std::string v = blank(a.key(key, ""), n);
    memcpy(field, v.data(), n);
  };
  chars("format", d.Format, 8);
  chars("replyq", d.ReplyToQ, 48);
  chars("replyqm", d.ReplyToQMgr, 48);
  chars("user", d.UserIdentifier, 12);
  chars("applid", d.ApplIdentityData, 32);
  chars("appl", d.PutApplName, 28);
  chars("date", d.PutDate, 8);
  chars("time", d.PutTime, 8);
  chars("origin", d.ApplOriginData, 4);
  d.PutApplType = static_cast<VKLONG>(a.number("appltype", 0));
  // Identifiers: their text, zero bytes after it (none: all zero).
  const auto id = [&](const char* key, u8* field) {
    const std::string v = a.key(key, "");
    memcpy(field, v.data(), std::min<size_t>(v.size(), 24));
  };
  id("msgid", d.MsgId);
  id("correlid", d.CorrelId);
  id("groupid", d.GroupId);
  *data = a.has("len") ? std::string(a.number("len"), 'x') : a.key("data", "message");
  // hdr=<StrucId>:<Version>:<StrucLength>[:<CodedCharSetId>[:<next Format>]]:
  // one header of the header style in front of the data, as long as its
  // StrucLength says (at least its 32 fixed bytes).
  if (a.has("hdr")) {
    std::vector<std::string> f;
    std::istringstream in(a.key("hdr"));
    for (std::string one; std::getline(in, one, ':');) f.push_back(one);
    f.resize(5);
    const i32 length = atoi(f[2].c_str());
    std::string h(static_cast<size_t>(std::max(length, 32)), '\0');
    const auto w = [&](size_t at, i32 v) { memcpy(&h[at], &v, 4); };
    memcpy(&h[0], blank(f[0], 4).data(), 4);
    w(4, atoi(f[1].c_str()));
    w(8, length);
    w(12, 546);
    w(16, f[3].empty() ? 819 : atoi(f[3].c_str()));
    memcpy(&h[20], blank(f[4], 8).data(), 8);
    *data = h + *data;
  }
  return d;
}

// A descriptor's fields as a put or get left them.
inline void descriptorFields(Result& r, const VKMD* d) {
  r.put("msgid", hexBytes(d->MsgId, 24)).put("correlid", hexBytes(d->CorrelId, 24));
  r.put("groupid", hexBytes(d->GroupId, 24)).put("seq", d->MsgSeqNumber);
  r.put("offset", d->Offset).hex("msgflags", static_cast<u32>(d->MsgFlags));
  r.put("origlen", d->OriginalLength).put("prio", d->Priority).put("persist", d->Persistence);
  r.put("ccsid", d->CodedCharSetId).put("backout", d->BackoutCount);
  r.put("user", text(d->UserIdentifier, 12)).put("acct", text(d->AccountingToken, 8));
  r.put("applid", text(d->ApplIdentityData, 32)).put("appltype", d->PutApplType);
  r.put("appl", text(d->PutApplName, 28)).put("date", text(d->PutDate, 8));
  r.put("time", text(d->PutTime, 8)).put("origin", text(d->ApplOriginData, 4));
  r.put("replyq", text(d->ReplyToQ, 48)).put("replyqm", text(d->ReplyToQMgr, 48));
  r.put("format", text(d->Format, 8)).hex("report", static_cast<u32>(d->Report));
  r.put("mdversion", d->Version).put("msgtype", d->MsgType).put("feedback", d->Feedback);
  r.put("mdexpiry", d->Expiry).put("enc", d->Encoding);
}

// A programmable command message as the repository manager sends it:
// command, parameter 5502 (its StrucLength and StringLength given, its
// string '#') and parameter 5517 (a 20-character string).
inline std::string pcfMessage(const Args& a) {
  const auto w = [](std::string& m, size_t at, i32 v) { memcpy(&m[at], &v, 4); };
  // pcfroom: the bytes parameter 5502 takes in the message; pcfstruc: the
  // StrucLength it claims.
  const size_t first = std::max<size_t>(a.number("pcfroom", 68), 20);
  const i32 struc = static_cast<i32>(a.number("pcfstruc", static_cast<u32>(first)));
  const i32 length = static_cast<i32>(a.number("pcfstr", 48));
  std::string m(36 + first + 40, '#');
  w(m, 0, 1), w(m, 4, 36), w(m, 8, 1), w(m, 12, static_cast<i32>(a.number("pcfcmd", 1000)));
  w(m, 16, 1), w(m, 20, 1), w(m, 24, 0), w(m, 28, 0), w(m, 32, 2);
  w(m, 36, 4), w(m, 40, struc), w(m, 44, 5502), w(m, 48, 0), w(m, 52, length);
  const size_t second = 36 + first;
  w(m, second, 4), w(m, second + 4, 40), w(m, second + 8, 5517), w(m, second + 12, 0);
  w(m, second + 16, 20);
  return m.substr(0, a.has("pcfcut") ? a.number("pcfcut") : m.size());
}

// browse <queue> [n=<index>] [hex=1]: the committed messages of a local
// queue as a get would find them (data joined by ","), and the descriptor
// of message n (with hex=1 its data in hex too).
inline Result browse(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = findQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  std::string all;
  u32 n = 0;
  alignas(8) u8 chosen[kqiMESSAGE_HEADER] = {};
  std::vector<u8> chosenData(kqiXMIT_HEADER + 72 + kqiDLH_WITH_MDE, 0);
  u32 chosenLength = 0;
  std::string chosenHex;
  rc = browseMessages(h, [&](const u8* header, const std::vector<char>& buffer, u32 total) {
    const size_t shown = std::min<size_t>(total, 24);
    all += (all.empty() ? "" : ",") + text(buffer.data(), shown) + ":" + std::to_string(total);
    if (n == a.number("n", 0)) {
      memcpy(chosen, header, sizeof chosen);
      memcpy(chosenData.data(), buffer.data(), std::min<size_t>(total, chosenData.size()));
      chosenLength = total;
      if (a.has("hex")) {
        chosenHex = hexBytes(reinterpret_cast<const u8*>(buffer.data()), std::min<size_t>(total, buffer.size()));
      }
    }
    ++n;
  });
  apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  Result r(rc == lrcE_NO_MSG_AVAILABLE ? 0 : rc);
  r.put("count", n).put("msgs", all.empty() ? "-" : all);
  if (n > a.number("n", 0)) descriptorFields(r, kqiHeaderDesc(chosen));
  if (a.has("hex")) r.put("len", chosenLength).put("hex", chosenHex.empty() ? "-" : chosenHex);
  // A transmission message: its header's names and descriptor, and the
  // extension after it.
  if (chosenLength >= kqiXMIT_HEADER && memcmp(chosenData.data(), "XQH ", 4) == 0) {
    const VKXQH* x = reinterpret_cast<const VKXQH*>(chosenData.data());
    VKMD inner{};
    memcpy(&inner, x->MsgDesc, sizeof x->MsgDesc);
    r.put("xrname", text(x->RemoteQName, 48)).put("xrqm", text(x->RemoteQMgrName, 48));
    r.put("xfmt", text(inner.Format, 8)).hex("xreport", static_cast<u32>(inner.Report));
    r.put("xmsgid", hexBytes(inner.MsgId, 24)).put("xversion", inner.Version);
    r.put("xenc", inner.Encoding);
    if (memcmp(inner.Format, "VKHMDE  ", 8) == 0 && chosenLength >= kqiXMIT_HEADER + 72) {
      VKMDE e{};
      memcpy(&e, chosenData.data() + kqiXMIT_HEADER, sizeof e);
      r.put("efmt", text(e.Format, 8)).hex("emsgflags", static_cast<u32>(e.MsgFlags));
      r.put("eseq", e.MsgSeqNumber);
    }
  }
  if (n > a.number("n", 0)) r.put("datalen", chosenLength);
  // A dead letter's header and a trigger message.
  if (chosenLength >= sizeof(VKDLH) && memcmp(chosenData.data(), "DLH ", 4) == 0) {
    const VKDLH* d = reinterpret_cast<const VKDLH*>(chosenData.data());
    r.put("dlhversion", d->Version).put("dlhreason", d->Reason);
    r.put("dlhq", text(d->DestQName, 48)).put("dlhqm", text(d->DestQMgrName, 48));
    r.put("dlhappltype", d->PutApplType).put("dlhappl", text(d->PutApplName, 28));
    r.put("dlhfmt", text(d->Format, 8));
  }
  // An event message: its header and parameters (id:value, strings as text).
  if (chosenLength >= sizeof(PcfHeader) && memcmp(kqiHeaderDesc(chosen)->Format, "VKEVENT ", 8) == 0) {
    PcfHeader ph{};
    memcpy(&ph, chosenData.data(), sizeof ph);
    r.put("pcftype", ph.Type).put("pcfcmd", ph.Command).put("pcfcc", ph.CompCode);
    r.put("pcfreason", ph.Reason).put("pcfcount", ph.ParameterCount);
    std::string params;
    for (u32 at = sizeof ph; at + 16 <= chosenLength;) {
      i32 w[5] = {};
      memcpy(w, chosenData.data() + at, std::min<size_t>(20, chosenLength - at));
      if (w[1] < 16) break;
      params += (params.empty() ? "" : ",") + std::to_string(w[2]) + ":";
      if (w[0] == VKCFT_INTEGER) {
        params += std::to_string(w[3]);
      } else if (at + 20 + static_cast<u32>(w[4]) <= chosenLength) {
        params += text(chosenData.data() + at + 20, static_cast<size_t>(w[4]));
      }
      at += static_cast<u32>(w[1]);
    }
    r.put("params", params.empty() ? "-" : params);
  }
  if (chosenLength >= sizeof(VKTM) && memcmp(chosenData.data(), "TM  ", 4) == 0) {
    const VKTM* t = reinterpret_cast<const VKTM*>(chosenData.data());
    r.put("tmversion", t->Version).put("tmq", text(t->QName, 48));
    r.put("tmprocess", text(t->ProcessName, 48)).put("tmappltype", t->ApplType);
    r.put("tmapplid", text(t->ApplId, 48)).put("tmdata", text(t->TriggerData, 64));
  }
  if (chosenLength >= kqiDLH_WITH_MDE && memcmp(kqiHeaderDesc(chosen)->Format, "VKDEAD  ", 8) == 0) {
    const VKDLH* d = reinterpret_cast<const VKDLH*>(chosenData.data());
    VKMDE e{};
    memcpy(&e, chosenData.data() + sizeof(VKDLH), sizeof e);
    r.put("dfmt", text(d->Format, 8)).put("denc", d->Encoding);
    r.put("efmt", text(e.Format, 8)).hex("emsgflags", static_cast<u32>(e.MsgFlags));
  }
  return r;
}

// commit|backout <connection>: "none" no connection, "stale:<name>" a
// disconnected one's handle.
inline Result syncAction(const Args& a, u32 action) {
  const std::string name = a.word(0, "c");
  HQC stale = NULL_HQC;
  const HQC* c = nullptr;
  if (name.rfind("stale:", 0) == 0) {
    auto it = state().Stale.find(name.substr(6));
    if (it == state().Stale.end()) return Result(xecS_E_INVALID_HQCB);
    stale = it->second;
    c = &stale;
  } else if (name != "none") {
    c = connection(name);
    if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  }
  u32 cc = 9, reason = 9;
  const xcsRC rc = kpiSyncPoint(ctx(), c, nullptr, atmRMID_OWN, 0, action, &cc, &reason);
  Result r(cc, reason);
  r.Rc = rc;
  r.hex("flags", ctx()->ContextFlags);
  return r;
}
inline Result commitVerb(const Args& a) { return syncAction(a, atmSP_COMMIT); }
inline Result backoutVerb(const Args& a) { return syncAction(a, atmSP_ROLLBACK); }

// The thread's unit of work marked so that its commit backs it out (as the
// log's reduction marks a unit of work that holds the log too long).
inline Result markrollback(const Args&) {
  const atmpThreadData* t = atmThreadData(ctx());
  ATXN* r = t != nullptr ? zslBlock<ATXN>(t->CurrentTran) : nullptr;
  if (r == nullptr) return Result(arcE_XAER_PROTO);
  r->State |= atxnROLLBACK_ONLY;
  return Result(0);
}

// begin <connection> [rmids=1,2]
inline Result beginVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  std::vector<u32> ids;
  std::istringstream list(a.key("rmids", ""));
  for (std::string one; std::getline(list, one, ',');) ids.push_back(static_cast<u32>(atoi(one.c_str())));
  XID xid{};
  u32 joined = 99, joinedIds[16] = {}, cc = 9, reason = 9;
  const xcsRC rc = kpiVKBEGIN(ctx(), *c, static_cast<u32>(ids.size()), ids.data(), &xid, &joined,
                              joinedIds, &cc, &reason);
  Result r(cc, reason);
  r.Rc = rc;
  r.put("joined", joined).put("gtrid", xid.gtrid_length).hex("flags", ctx()->ContextFlags);
  return r;
}

// A handle's put group state.
inline Result putstate(const Args& a) {
  const HQC* h = objectHandle(a.word(0, "h"));
  const KHOB* b = h != nullptr ? kqiHandle(*h) : nullptr;
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  Result r(0);
  r.put("groupid", hexBytes(reinterpret_cast<const u8*>(b->PutState), 24));
  r.put("seq", b->PutState[kqiGROUP_STATE_SEQUENCE]).put("offset", b->PutState[kqiGROUP_STATE_OFFSET]);
  r.hex("state", b->PutState[kqiGROUP_STATE_FLAGS]).hex("uow", b->UowFlags);
  r.put("replyqm", text(b->LocalQMgrName, 48)).put("replyqgiven", text(b->ReplyQGiven, 48));
  return r;
}

// The context a get saves in a handle, set by hand: savectx <handle> user= appl=.
inline Result savectx(const Args& a) {
  const HQC* h = objectHandle(a.word(0, "h"));
  KHOB* b = h != nullptr ? kqiHandle(*h) : nullptr;
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  KCTX& s = b->SavedContext;
  memcpy(s.UserId, blank(a.key("user", "saved"), 12).data(), 12);
  memset(s.AccountingToken, 'T', sizeof s.AccountingToken);
  memcpy(s.ApplIdentityData, blank("SAVEDID", 32).data(), 32);
  s.PutApplType = 11;
  memcpy(s.PutApplName, blank(a.key("appl", "savedappl"), 28).data(), 28);
  memcpy(s.PutDate, "19990101", 8);
  memcpy(s.PutTime, "12000000", 8);
  memcpy(s.ApplOriginData, "ORIG", 4);
  b->SavedContextFlag = 1;
  return Result(0);
}

// The transaction verbs that change other connections' units of work:
// resolve <connection> (an empty request), deliver, resolvexa (for the
// thread's current connection: cur=<connection>, else none).
inline Result withCurrent(const Args& a, const std::function<void(u32*, u32*)>& call) {
  State& s = state();
  memset(&s.EntryRecord, 0, sizeof s.EntryRecord);
  memcpy(s.EntryRecord.EyeCatcher, "ZSQC", 4);
  s.EntryRecord.KernelConnection = NULL_HQC;
  if (a.has("cur")) {
    HQC* h = connection(a.key("cur"));
    if (h == nullptr) return Result(xecS_E_INVALID_HQCB);
    s.EntryRecord.KernelConnection = *h;
    ctx()->EntryConnection = &s.EntryRecord;
  }
  u32 cc = 9, reason = 9;
  call(&cc, &reason);
  ctx()->EntryConnection = nullptr;
  return Result(cc, reason);
}
inline Result resolveVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  u8 request[512] = {};
  u32 cc = 9, reason = 9;
  kpiResolveTransaction(ctx(), *c, request, a.number("action", 4), &cc, &reason);
  return Result(cc, reason);
}
inline Result deliverVerb(const Args& a) {
  return withCurrent(a, [&](u32* cc, u32* reason) {
    kpiDeliverOutcome(ctx(), a.number("tran", 0), a.number("rmid", 1), cc, reason);
  });
}
inline Result resolvexa(const Args& a) {
  return withCurrent(a, [&](u32* cc, u32* reason) { kpiResolveXATransactions(ctx(), cc, reason); });
}

// inqxa [restart]: the in-doubt global units of work, each "LXTR"'s number.
inline Result inqxa(const Args& a) {
  std::vector<u8> buffer(16384);
  i32 rms = 0;
  u32 returned = 0, cc = 9, reason = 9;
  kpiInquireXATransactions(ctx(), static_cast<u32>(buffer.size()), buffer.data(),
                           a.flag("restart") ? 1 : 0, &rms, &returned, &cc, &reason);
  Result r(cc, reason);
  r.put("rms", rms).put("returned", returned);
  std::string numbers;
  const u8* p = buffer.data();
  for (u32 i = 0; i < returned && p + sizeof(LXTR) <= buffer.data() + buffer.size(); ++i) {
    const LXTR* x = reinterpret_cast<const LXTR*>(p);
    numbers += (numbers.empty() ? "" : ",") + std::to_string(x->TranNumber[1]);
    p += sizeof(LXTR) + 8 * static_cast<u32>(rms);
  }
  r.put("trans", numbers.empty() ? "-" : numbers);
  return r;
}

// A queue definition marked damaged: damage <name> [remote].
inline Result damage(const Args& a) {
  return Result(apiMarkDamagedObject(ctx(), nameArg(a.word(0)).data(),
                                     a.flag("remote") ? aocTYPE_REMOTE_QUEUE : aocTYPE_LOCAL_QUEUE));
}

inline Result enquireVerb(const Args& a) {
  std::vector<u8> buffer(16384);
  u32 count = 0, cc = 9, reason = 9;
  kpiEnquireTransactions(ctx(), 0, static_cast<u32>(buffer.size()), a.number("opts", 0x10000),
                         buffer.data(), &count, &cc, &reason);
  Result r(cc, reason);
  r.put("count", count);
  return r;
}

// ---------------------------------------------------------------------------
// The verb entry layer's interface verbs, as the agent and the fast-path
// module call them: connections and objects are the entry layer's 32-bit
// handles, kept under the script's names (after a disconnect or close the
// value the verb left, so that a later use shows what it gives).  status=
// is the queue manager's status word handed in (the live one otherwise).
// ---------------------------------------------------------------------------

inline u32 entryHandle(const std::string& name) {
  auto it = entryHandles().find(name);
  return it == entryHandles().end() ? 0x7fff0001u : it->second;  // a made-up token
}
// The option word a connection was made with, which its verbs hand in
// again unless spi= says otherwise.
inline std::map<std::string, u32>& entryOptions() {
  static std::map<std::string, u32> m;
  return m;
}
inline u32 spiWord(const Args& a) {
  return a.number("spi", entryOptions()[a.word(0, "c")]);
}
inline u32 liveStatus(const Args& a) {
  u32 status = 0;
  if (a.has("status")) return a.number("status");
  zapInquireStatus(&status);
  return status;
}
inline Result entryResult(u32 cc, u32 reason) {
  Result r(cc, reason);
  return r;
}

// zconn <name> [user=] [appl=] [acct=] [opts=] [type=] [qm=]
inline Result zconn(const Args& a) {
  std::vector<u8> id = identity(a.key("user", "vkm"));
  const std::string appl = blank(a.key("appl", "kernel_test"), 28);
  u8 token[32] = {};
  const std::string acct = a.key("acct");
  memcpy(token, acct.data(), std::min<size_t>(acct.size(), 32));
  const std::string qm = a.has("qm") ? blank(a.key("qm"), 48) : qmName();
  u32 h = 0x12345678, number = 0, cc = 9, reason = 9;
  zsqVKCONN(ctx(), 1, id.data(), appl.data(), token, static_cast<u32>(getpid()),
            a.number("tid", 1), 0, qm.data(), a.number("opts", 0), a.number("type", 0), &h,
            &number, &cc, &reason);
  Result r(cc, reason);
  if (cc < 2) {
    entryHandles()[a.word(0, "c")] = h;
    entryOptions()[a.word(0, "c")] = a.number("opts", 0);
  }
  r.hex("hconn", h);
  return r;
}

// zdisc <name>: the handle the disconnect leaves.
inline Result zdisc(const Args& a) {
  u32& h = entryHandles()[a.word(0, "c")];
  u32 left = 9, cc = 9, reason = 9;
  zsqVKDISC(ctx(), &h, 0, a.number("keep", 0), &left, &cc, &reason);
  Result r(cc, reason);
  r.hex("hconn", h);
  return r;
}

// zopen <connection> <object> <name> [opts=] [type=<public code>] [odversion=]
// [odstrucid=] [recs=] [objrecoff=] [objrecptr=1] [rroff=] [rrptr=1] [qm=] [dyn=] [spi=]
inline Result zopen(const Args& a) {
  VKOD od{};
  memcpy(od.StrucId, blank(a.key("odstrucid", "OD"), 4).data(), 4);
  od.Version = static_cast<VKLONG>(a.number("odversion", 1));
  od.ObjectType = static_cast<VKLONG>(a.number("type", 1));
  memcpy(od.ObjectName, nameArg(a.word(2, "KQ.Q1")).data(), 48);
  memcpy(od.ObjectQMgrName, nameArg(a.key("qm", "-")).data(), 48);
  memcpy(od.DynamicQName, nameArg(a.key("dyn", "-")).data(), 48);
  memset(od.AlternateUserId, ' ', 12);
  od.RecsPresent = static_cast<VKLONG>(a.number("recs", 0));
  od.ObjectRecOffset = static_cast<VKLONG>(a.number("objrecoff", 0));
  od.ResponseRecOffset = static_cast<VKLONG>(a.number("rroff", 0));
  // Pointer slots are only looked at for being zero.
  static u8 somewhere[8];
  od.ObjectRecPtr = a.number("objrecptr", 0) != 0 ? somewhere : nullptr;
  od.ResponseRecPtr = a.number("rrptr", 0) != 0 ? somewhere : nullptr;
  u32 h = 0x12345678, cc = 9, reason = 9;
  zsqVKOPEN(ctx(), entryHandle(a.word(0, "c")), spiWord(a), &od, nullptr, nullptr,
            a.number("opts", 0x10), &h, liveStatus(a), &cc, &reason);
  Result r(cc, reason);
  if (cc < 2) entryHandles()[a.word(1, "h")] = h;
  r.hex("hobj", h).put("rq", text(od.ResolvedQName, 48)).put("rqm", text(od.ResolvedQMgrName, 48));
  r.put("objqm", text(od.ObjectQMgrName, 48)).put("obj", text(od.ObjectName, 48));
  return r;
}

// zclose <connection> <object> [opts=]
inline Result zclose(const Args& a) {
  u32& h = entryHandles()[a.word(1, "h")];
  if (h == 0) h = 0x7fff0001u;
  u32 cc = 9, reason = 9;
  zsqVKCLOSE(ctx(), entryHandle(a.word(0, "c")), &h, a.number("opts", 0), &cc, &reason);
  Result r(cc, reason);
  r.hex("hobj", h);
  return r;
}

// The put options from the script's keys: opts=, pstrucid=, pversion=,
// ctx=<object>, fields=, recs=, pmroff=, pmrptr=1, rroff=, rrptr=1.
inline VKPMO pmoArg(const Args& a) {
  VKPMO pmo{};
  memcpy(pmo.StrucId, blank(a.key("pstrucid", "PMO"), 4).data(), 4);
  pmo.Version = static_cast<VKLONG>(a.number("pversion", 2));
  pmo.Options = static_cast<VKLONG>(a.number("opts", 0));
  pmo.Context = static_cast<VKHOBJ>(a.has("ctx") ? entryHandle(a.key("ctx")) : 0);
  pmo.RecsPresent = static_cast<VKLONG>(a.number("recs", 0));
  pmo.PutMsgRecFields = static_cast<VKLONG>(a.number("fields", 0));
  pmo.PutMsgRecOffset = static_cast<VKLONG>(a.number("pmroff", 0));
  pmo.ResponseRecOffset = static_cast<VKLONG>(a.number("rroff", 0));
  static u8 somewhere[8];
  pmo.PutMsgRecPtr = a.number("pmrptr", 0) != 0 ? somewhere : nullptr;
  pmo.ResponseRecPtr = a.number("rrptr", 0) != 0 ? somewhere : nullptr;
  return pmo;
}
inline i32 bufferLength(const Args& a, const std::string& data) {
  return a.has("buflen") ? atoi(a.key("buflen").c_str()) : static_cast<i32>(data.size());
}

// zput <connection> <object> [descriptor keys] [put-option keys] [buflen=]
// [xmitexpiry=] [spi=]
inline Result zput(const Args& a) {
  std::string data;
  VKMD md = descriptorArg(a, &data);
  VKPMO pmo = pmoArg(a);
  // A transmission header's descriptor expiry (at 120 of the data).
  if (a.has("xmitexpiry") && data.size() >= 124) {
    const i32 e = atoi(a.key("xmitexpiry").c_str());
    memcpy(&data[120], &e, 4);
  }
  u32 cc = 9, reason = 9;
  zsqVKPUT(ctx(), entryHandle(a.word(0, "c")), spiWord(a), entryHandle(a.word(1, "h")),
           &md, &pmo, nullptr, nullptr, bufferLength(a, data), data.data(), liveStatus(a), &cc,
           &reason);
  Result r(cc, reason);
  descriptorFields(r, &md);
  r.put("rq", text(pmo.ResolvedQName, 48)).put("rqm", text(pmo.ResolvedQMgrName, 48));
  r.put("known", pmo.KnownDestCount).put("unknown", pmo.UnknownDestCount);
  return r;
}

// zput1 <connection> <name> [qm=<name>|!] [area1=] [pcf keys] [descriptor
// and put-option keys] [buflen=] [spi=]: the handles the put-one left in
// the kernel, and the 5502 string after it.
inline Result zput1(const Args& a) {
  std::string data;
  VKMD md = descriptorArg(a, &data);
  VKPMO pmo = pmoArg(a);
  const bool pcf = a.has("pcfcmd") || a.has("pcfstruc") || a.has("pcfstr") || a.has("pcfroom") ||
                   a.has("pcfcut");
  if (pcf) data = pcfMessage(a);
  VKOD od = descriptor(a, a.word(1, "KQ.Q1"));
  if (a.key("qm") == "!") memcpy(od.ObjectQMgrName, blank("BAD*QM", 48).data(), 48);
  char area1[48], area2[48];
  memcpy(area1, blank(a.key("area1", "AREA1"), 48).data(), 48);
  memcpy(area2, blank("AREA2", 48).data(), 48);
  u32 word = 7, cc = 9, reason = 9;
  const u32 before = cellsUsed(labpKernelAnchor->HandleCells);
  zsqVKPUT1(ctx(), entryHandle(a.word(0, "c")), spiWord(a), area1, area2, &word, &od, &md, &pmo,
            nullptr, nullptr, nullptr, bufferLength(a, data), data.data(), liveStatus(a), &cc,
            &reason);
  Result r(cc, reason);
  descriptorFields(r, &md);
  r.put("known", od.KnownDestCount).put("unknown", od.UnknownDestCount);
  r.put("handles", static_cast<i32>(cellsUsed(labpKernelAnchor->HandleCells)) - static_cast<i32>(before));
  if (pcf && data.size() >= 56) r.put("str", text(data.data() + 56, std::min<size_t>(60, data.size() - 56)));
  return r;
}

// zget <connection> <object> [gopts=] [wait=] [match=] [gversion=]
// [gstrucid=] [buflen=] [msgid=] [correlid=] [mdversion=] [mdstrucid=] [spi=]
inline Result zget(const Args& a) {
  VKMD md = DefMsgDesc;
  md.Version = static_cast<VKLONG>(a.number("mdversion", 2));
  if (a.has("mdstrucid")) memcpy(md.StrucId, blank(a.key("mdstrucid"), 4).data(), 4);
  const auto id = [&](const char* key, u8* field) {
    const std::string v = a.key(key, "");
    memcpy(field, v.data(), std::min<size_t>(v.size(), 24));
  };
  id("msgid", md.MsgId);
  id("correlid", md.CorrelId);
  VKGMO gmo = VKGMO_DEFAULT;
  memcpy(gmo.StrucId, blank(a.key("gstrucid", "GMO"), 4).data(), 4);
  gmo.Version = static_cast<VKLONG>(a.number("gversion", 2));
  gmo.Options = static_cast<VKLONG>(a.number("gopts", 0));
  gmo.WaitInterval = a.has("wait") ? atoi(a.key("wait").c_str()) : 0;
  gmo.MatchOptions = static_cast<VKLONG>(a.number("match", 0x3));
  const i32 length = a.has("buflen") ? atoi(a.key("buflen").c_str()) : 8192;
  std::vector<char> buffer(static_cast<size_t>(std::max(length, 0)) + 1, 0);
  u32 dataLength = 0, empty = 9, cc = 9, reason = 9;
  const auto start = std::chrono::steady_clock::now();
  zsqVKGET(ctx(), entryHandle(a.word(0, "c")), spiWord(a), entryHandle(a.word(1, "h")),
           &md, &gmo, length, buffer.data(), &dataLength, liveStatus(a), &empty, &cc, &reason);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  Result r(cc, reason);
  const size_t shown = std::min<size_t>({dataLength, static_cast<size_t>(std::max(length, 0)), 24});
  r.put("data", cc < 2 ? text(buffer.data(), shown) : "-").put("len", dataLength);
  r.put("qempty", empty).put("ms", took.count()).put("match", gmo.MatchOptions);
  r.put("rqname", text(gmo.ResolvedQName, 48)).put("persist", md.Persistence);
  r.put("ccsid", md.CodedCharSetId).put("msgid", text(md.MsgId, 24)).put("expiry", md.Expiry);
  r.put("gstatus", std::string(1, gmo.GroupStatus == ' ' ? '_' : gmo.GroupStatus));
  r.put("sstatus", std::string(1, gmo.SegmentStatus == ' ' ? '_' : gmo.SegmentStatus));
  r.put("offset", md.Offset).hex("msgflags", static_cast<u32>(md.MsgFlags));
  r.put("groupid", hexBytes(md.GroupId, 24));
  // Only what the buffer holds: a truncated message's length is its full one.
  const size_t held = std::min<size_t>(dataLength, static_cast<size_t>(std::max(length, 0)));
  if (cc < 2 && held >= 20) {
    i32 c = 0;
    memcpy(&c, buffer.data() + 16, 4);
    r.put("hccsid", c);
  }
  if (cc < 2 && held >= 124) {
    i32 e = 0;
    memcpy(&e, buffer.data() + 120, 4);
    r.put("xmitexpiry", e);
  }
  return r;
}

inline Result zcmit(const Args& a) {
  u32 cc = 9, reason = 9;
  zsqVKCMIT(ctx(), entryHandle(a.word(0, "c")), &cc, &reason);
  return Result(cc, reason);
}
inline Result zback(const Args& a) {
  u32 cc = 9, reason = 9;
  zsqVKBACK(ctx(), entryHandle(a.word(0, "c")), &cc, &reason);
  return Result(cc, reason);
}
// The connection's handle used from another thread of the process.
inline Result zthread(const Args& a) {
  u32 cc = 9, reason = 9;
  const u32 h = entryHandle(a.word(0, "c"));
  std::thread t([&] {
    KernelCallerContext other = state().Context;
    zsqVKCMIT(&other, h, &cc, &reason);
  });
  t.join();
  return Result(cc, reason);
}

// A queue's attributes changed through the data layer, as the set verb
// will: get= and put= inhibit words; "change" a forced change (the
// queue's change number raised); "deleted" the queue marked deleted.
inline Result alter(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = findQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) return Result(rc);
  std::vector<u8> attrs(e->Attributes, e->Attributes + e->AttrLength);
  if (a.has("get")) aocSetAttrWord(attrs.data(), 124, a.number("get"));
  if (a.has("put")) aocSetAttrWord(attrs.data(), kqiQA_PUT, a.number("put"));
  rc = apiUpdateObject(ctx(), h, attrs.data());
  if (a.flag("change")) ++e->LiveQ.ChangeNumber;
  if (a.flag("deleted")) e->LiveQ.QueueDeleted = 1;
  const xcsRC u = apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return Result(rc != 0 ? rc : u);
}

// cancel <connection> pid= tid=: another connection's wait ended.
inline Result cancelVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  u32 cc = 9, reason = 9;
  kpiCancelWaiter(ctx(), *c, a.number("pid", static_cast<u32>(getpid())), a.number("tid", 1), &cc,
                  &reason);
  return Result(cc, reason);
}

// ---------------------------------------------------------------------------
// Inquiries by selector.  The caller's arrays start as "~" characters and
// integers 0x7e7e7e7e, so what a verb left untouched shows; counts larger
// than 4096 are passed as given with arrays of 4096 (the kernel reads and
// writes no more than its selectors need).
// ---------------------------------------------------------------------------

inline constexpr i32 kUntouched = 0x7e7e7e7e;

struct InqArrays {
  std::vector<i32> Selectors, Ints;
  std::vector<char> Chars;
  u32 IntCount = 0, CharLength = 0;
};
inline InqArrays inqArrays(const Args& a) {
  InqArrays x;
  std::istringstream in(a.key("sels"));
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) x.Selectors.push_back(static_cast<i32>(strtol(w.c_str(), nullptr, 0)));
  }
  x.IntCount = a.number("ints", 0);
  x.CharLength = a.number("chars", 0);
  x.Ints.assign(std::min<u32>(x.IntCount, 4096) + 1, kUntouched);
  x.Chars.assign(std::min<u32>(x.CharLength, 4096) + 1, '~');
  return x;
}
inline Result inqAnswer(u32 cc, u32 reason, const InqArrays& x) {
  Result r(cc, reason);
  std::ostringstream ints;
  for (u32 i = 0; i < std::min<u32>(x.IntCount, 4096); ++i) {
    ints << (i == 0 ? "" : ",") << (x.Ints[i] == kUntouched ? std::string("~") : std::to_string(x.Ints[i]));
  }
  r.put("vals", ints.str().empty() ? "-" : ints.str());
  r.put("text", text(x.Chars.data(), std::min<u32>(x.CharLength, 4096)));
  return r;
}

// inq <connection> <handle> sels=<n>,... ints=<n> chars=<n>
inline Result inqVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  auto h = state().Handles.find(a.word(1, "h"));
  if (c == nullptr || h == state().Handles.end()) return Result(xecS_E_INVALID_HQCB);
  InqArrays x = inqArrays(a);
  u32 cc = 9, reason = 9;
  kpiVKINQ(ctx(), *c, h->second, static_cast<u32>(x.Selectors.size()), x.Selectors.data(),
           x.IntCount, x.Ints.data(), x.CharLength, x.Chars.data(), &cc, &reason);
  return inqAnswer(cc, reason, x);
}

// The object selector of words 1 (object type) and 2 (name) and alt=.
inline LOS selectorArg(const Args& a) {
  LOS los{};
  memcpy(los.EyeCatcher, "LOS ", 4);
  los.Version = 1;
  los.ObjectType = static_cast<u32>(strtoul(a.word(1, "1").c_str(), nullptr, 0));
  memcpy(los.ObjectName, nameArg(a.word(2, "-")).data(), 48);
  memset(los.AlternateUserId, ' ', sizeof los.AlternateUserId);
  if (a.has("alt")) {
    const std::vector<u8> alt = identity(a.key("alt"));
    memcpy(los.AlternateUserId, alt.data(), kqiUSER_ID_LEN);
    memcpy(los.AlternateSecurityId, alt.data() + kqiUSER_ID_LEN, sizeof los.AlternateSecurityId);
  }
  return los;
}

// spiinq <connection> <object type> <name> sels=... ints= chars= [alt=<user>]
inline Result spiinqVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const LOS los = selectorArg(a);
  InqArrays x = inqArrays(a);
  u32 cc = 9, reason = 9;
  kpiSPIInq1(ctx(), *c, &los, static_cast<u32>(x.Selectors.size()), x.Selectors.data(),
             x.IntCount, x.Ints.data(), x.CharLength, x.Chars.data(), &cc, &reason);
  return inqAnswer(cc, reason, x);
}

// zinq / zset <connection> <object> sels=... ints= chars= [count=]: the
// entry layer's inquire and set; count= hands a selector count other than
// the list's (the array is made long enough for it).
inline Result zinqset(const Args& a, bool set) {
  InqArrays x = inqArrays(a);
  const i32 count = a.has("count") ? static_cast<i32>(a.number("count"))
                                   : static_cast<i32>(x.Selectors.size());
  if (count > 0 && static_cast<size_t>(count) > x.Selectors.size())
    x.Selectors.resize(static_cast<size_t>(count), x.Selectors.empty() ? 3 : x.Selectors[0]);
  u32 cc = 9, reason = 9;
  const u32 hconn = entryHandle(a.word(0, "c")), hobj = entryHandle(a.word(1, "h"));
  const i32 ints = static_cast<i32>(x.IntCount), chars = static_cast<i32>(x.CharLength);
  if (set) {
    zsqVKSET(ctx(), hconn, hobj, count, x.Selectors.data(), ints, x.Ints.data(), chars,
             x.Chars.data(), &cc, &reason);
  } else {
    zsqVKINQ(ctx(), hconn, hobj, count, x.Selectors.data(), ints, x.Ints.data(), chars,
             x.Chars.data(), &cc, &reason);
  }
  return inqAnswer(cc, reason, x);
}
inline Result zinq(const Args& a) { return zinqset(a, false); }
inline Result zset(const Args& a) { return zinqset(a, true); }

// zisd <operation> <connection> <object type> <name> [eye=] [version=]
// [opts=] [like=] [nul] sels=... ints= chars= [count=]: the shared body of
// the service-provider object calls on a kernel connection of the script
// ("nul": the name padded with NUL bytes, not blanks).  unchanged=1 when the
// caller's selector is as it was.
inline Result zisd(const Args& a) {
  HQC* c = connection(a.word(1, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  ZSQC record{};
  memcpy(record.EyeCatcher, "ZSQC", 4);
  record.KernelConnection = *c;
  LOS los{};
  memcpy(los.EyeCatcher, blank(a.key("eye", "LOS"), 4).data(), 4);
  los.Version = a.number("version", 1);
  los.ObjectType = static_cast<u32>(strtoul(a.word(2, "1").c_str(), nullptr, 0));
  const std::string name = a.word(3, "-") == "-" ? "" : a.word(3);
  if (a.flag("nul")) {
    memcpy(los.ObjectName, name.data(), std::min<size_t>(name.size(), 48));
  } else {
    memcpy(los.ObjectName, nameArg(a.word(3, "-")).data(), 48);
  }
  memset(los.AlternateUserId, ' ', sizeof los.AlternateUserId);
  const LOS before = los;
  const std::string like = nameArg(a.key("like", "-"));
  InqArrays x = inqArrays(a);
  const i32 count = a.has("count") ? static_cast<i32>(a.number("count"))
                                   : static_cast<i32>(x.Selectors.size());
  if (count > 0 && static_cast<size_t>(count) > x.Selectors.size())
    x.Selectors.resize(static_cast<size_t>(count), x.Selectors.empty() ? 3 : x.Selectors[0]);
  std::vector<i32> errors(x.Selectors.size() + 1, kUntouched);
  u32 cc = 9, reason = 9;
  const std::string local(labpSessionAnchor->QMgrName, 48);
  zsqInqSetDef(ctx(), static_cast<u32>(strtoul(a.word(0, "2").c_str(), nullptr, 0)), local.data(),
               &record, &los, like.data(), static_cast<i32>(a.number("opts", 0)), nullptr, count,
               x.Selectors.data(), static_cast<i32>(x.IntCount), x.Ints.data(),
               static_cast<i32>(x.CharLength), x.Chars.data(), errors.data(), &cc, &reason);
  Result r = inqAnswer(cc, reason, x);
  r.put("unchanged", memcmp(&before, &los, sizeof los) == 0 ? 1 : 0);
  return r;
}

// expirycheck <0|1>: the process's expiry-check mode, as the agent sets
// it when VKSEXPIRYCHECKS is in its environment.
inline Result expirycheck(const Args& a) {
  if (labpProcessAnchor == nullptr) return Result(xecS_E_NOT_CONNECTED);
  labpProcessAnchor->ExpiryCheck = static_cast<u32>(atoi(a.word(0, "1").c_str()));
  return Result(0);
}

// qmstatus: the queue manager's status word as the session anchor holds it.
inline Result qmstatus(const Args&) {
  u32 status = 0;
  const xcsRC rc = zapInquireStatus(&status);
  Result r(rc);
  r.put("status", status);
  return r;
}

// zspoil [tid=]: the first object handle of this process's entry-layer
// connection (made with that thread id) no longer reads "KHOB".
inline Result zspoil(const Args& a) {
  KAB* k = labpKernelAnchor;
  if (k == nullptr) return Result(xecS_E_NOT_CONNECTED);
  const std::vector<HQC> mine = connectionsOf(k, static_cast<u32>(getpid()), a.number("tid", 1));
  KCON* found = mine.empty() ? nullptr : zslCell<KCON>(mine.back());
  if (found == nullptr) return Result(xecS_E_INVALID_HQCB);
  u32 atEnd = 0;
  FNCLink h{};
  lcsFNCLinkFind(&found->HandleList, lcsFIND_FIRST, &atEnd, &h);
  KHOB* b = atEnd == 0 ? zslCell<KHOB>(h) : nullptr;
  if (b == nullptr) return Result(xecS_E_INVALID_HQCB);
  memcpy(b->EyeCatcher, "XHOB", 4);
  return Result(0);
}

// clusxq <connection>: the connection's cluster transmission queue
// opened as a put bound to a cluster opens it; whether a handle is kept.
inline Result clusxq(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  KCON* k = c != nullptr ? kqiConnection(*c) : nullptr;
  if (k == nullptr) return Result(xecS_E_INVALID_HQCB);
  Result r(kqiOpenSysClusXQ(ctx(), k));
  r.put("kept", xcsIsNullHQC(k->ClusterXmitQHandle) ? 0 : 1);
  return r;
}

// scriptauth path=<module>: this process's authorisation service made of
// one scripted component that allows everything, hands back 0 from a
// read (with noget: offers no read), and notes every call; authcalls: the checks noted since the last, "<user>/<service
// type>/<authority hex>" each, with the object file each found in the
// caller's per-thread block (files=, "-" none) and whether one is left
// there now (left=).
inline script::Script*& scripted() {
  static script::Script* s = nullptr;
  return s;
}
inline Result scriptauth(const Args& a) {
  const std::string path = a.key("path");
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  auto* s = module != nullptr ? static_cast<script::Script*>(dlsym(module, "svcScript")) : nullptr;
  if (s == nullptr) return Result(xecS_E_NOT_CONNECTED);
  memset(s, 0, sizeof *s);
  script::Component& c = s->Components[s->ComponentCount++];
  memcpy(c.Name, "S", 1);
  c.Slots = 0xFFFFFFFEu;
  if (a.flag("noget")) c.Slots &= ~((1u << gpiSLOT_GET) | (1u << gpiSLOT_GET_EXPLICIT));
  plugtest::stopAuthorization();
  ZFSA* anchor = nullptr;
  xcsRC rc = zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &anchor);
  if (rc == 0) {
    rc = zfp_ss_add_component(state().Subpool, anchor, labpSessionAnchor->QMgrName, 3,
                              path.c_str(), "S", 0, nullptr, zfpOPT_PROCESS);
  }
  zfpPlugProcess.AuthorizationService = anchor;
  s->CallCount = 0;
  scripted() = s;
  return Result(rc);
}
inline Result authcalls(const Args&) {
  script::Script* s = scripted();
  if (s == nullptr) return Result(xecS_E_NOT_CONNECTED);
  std::string all, files;
  for (u32 i = 0; i < s->CallCount && i < 64; ++i) {
    const script::Call& c = s->Calls[i];
    if (c.Slot != gpiSLOT_CHECK) continue;
    files += (files.empty() ? "" : ",") + std::string(c.ObjectFile[0] != '\0' ? c.ObjectFile : "-");
    char one[64];
    std::string who(c.Entity);
    while (!who.empty() && (who.back() == ' ' || who.back() == '\0')) who.pop_back();
    snprintf(one, sizeof one, "%s/%u/%x", who.empty() ? "-" : who.c_str(), c.ServiceType,
             c.Authority);
    all += (all.empty() ? "" : ",") + std::string(one);
  }
  s->CallCount = 0;
  Result r(0);
  r.put("calls", all.empty() ? "-" : all).put("files", files.empty() ? "-" : files);
  const ATAB* t = apiThreadAnchor(ctx());
  r.put("left", t != nullptr && t->CheckedObjectFile[0] != '\0' ? 1 : 0);
  return r;
}

// delobj <name> type=<n>: a process definition or namelist deleted;
// setauth|getauth <connection> <user> <object> type=<n> [auth=<hex>]: the
// object's authorities for the user; owner <object> type=<n> user=<id>.
inline ZED userEntity(const std::string& user, std::string* name) {
  *name = blank(user, 12);
  ZED e{};
  memcpy(e.EyeCatcher, "ZED ", 4);
  e.Version = 1;
  e.EntityName = name->c_str();
  return e;
}
inline Result delobj(const Args& a) {
  return Result(kqiDeleteNonQueue(ctx(), nullptr, nameArg(a.word(0)).data(), a.number("type", 0x400)));
}
inline Result authVerb(const Args& a, bool set) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  std::string name;
  const ZED e = userEntity(a.word(1, "vkm"), &name);
  const std::string object = a.word(2, "-") == "@" ? qmName() : nameArg(a.word(2, "-"));
  u32 cc = 9, reason = 9, authority = 0;
  if (set) {
    kpiSetObjectAuthority(ctx(), *c, nullptr, &e, gpiENTITY_USER, object.data(),
                          a.number("type", 1), a.number("auth", 0), &cc, &reason);
  } else {
    kpiGetObjectAuthority(ctx(), *c, nullptr, &e, gpiENTITY_USER, object.data(),
                          a.number("type", 1), 0, &authority, &cc, &reason);
  }
  Result r(cc, reason);
  r.hex("auth", authority);
  return r;
}
inline Result setauth(const Args& a) { return authVerb(a, true); }
inline Result getauth(const Args& a) { return authVerb(a, false); }
inline Result owner(const Args& a) {
  const std::string user = blank(a.key("user", " "), 12), fallback = blank("vkm", 12);
  return Result(kqiSetObjectOwner(ctx(), fallback.data(), nameArg(a.word(0)).data(),
                                  a.number("type", 1), user.data()));
}

// definenl <name> names=<a>,<b>,...: a namelist; defineproc <name>: a
// process definition.
inline Result definenl(const Args& a) {
  std::vector<std::string> list;
  std::istringstream in(a.key("names"));
  for (std::string w; std::getline(in, w, ',');) list.push_back(w);
  std::string names;
  std::vector<u8> r = daptest::namelist(a.word(0), list, &names);
  aocSetAttrWord(r.data(), 140, static_cast<u32>(list.size()));
  aocSetAttrWord(r.data(), 144, kqiNAME_LEN);
  const AOCCreator cr = daptest::creator("vkm");
  QHandle h{};
  xcsRC rc = apiCreateObject(ctx(), r.data(), aocTYPE_NAMELIST, &cr, &h);
  if (rc == 0) rc = apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return Result(rc);
}
inline Result defineproc(const Args& a) {
  std::vector<u8> r = daptest::attributes(aocTYPE_PROCESS, a.word(0));
  memcpy(r.data() + 124, blank(a.key("applicid", "APPL"), 256).data(), 256);
  const AOCCreator cr = daptest::creator("vkm");
  QHandle h{};
  xcsRC rc = apiCreateObject(ctx(), r.data(), aocTYPE_PROCESS, &cr, &h);
  if (rc == 0) rc = apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return Result(rc);
}

}  // namespace kverbs
#include "kernel_set_verbs.h"
namespace kverbs {

// ---------------------------------------------------------------------------
// The script.
// ---------------------------------------------------------------------------

using Verb = std::function<Result(const Args&)>;
inline std::map<std::string, Verb>& verbs() {
  static std::map<std::string, Verb> table = {
      {"session", session},     {"createqm", createqm},     {"startup", startup},
      {"logqueues", logQueues}, {"initialise", initialise}, {"terminate", terminate}, {"stop", stop},
      {"shutdown", shutdown},   {"removeqm", removeqm},     {"define", define},
      {"kab", kab},             {"kernelset", kernelset},   {"cells", cells},
      {"connections", connections}, {"connect", connect},   {"disconnect", disconnect},
      {"adopt", adopt},         {"kcon", kcon},             {"runaway", runaway},
      {"alloc", alloc},         {"free", freehandle},       {"handles", handles},
      {"putsync", putsync},     {"syncpoint", syncpoint},   {"active", active},
      {"flags", flags},         {"rule", rule},             {"tuning", tuning},
      {"grant", grant},         {"qmattrs", qmattrs},       {"liveq", liveq},
      {"waiter", waiter},       {"waiters", waiters},       {"depth", depth},
      {"cache", cache},         {"check", check},           {"setqm", setqm},
      {"open", openVerb},           {"openlist", openlist},     {"close", closeVerb},
      {"khob", khob},           {"spoil", spoil},           {"counts", qcounts},
      {"intent", intent},       {"magic", magic},           {"event", event},
      {"events", eventsVerb},   {"ssevent", ssevent},
      {"realname", realname},   {"reap", reap},             {"entry", entry},
      {"zput1", zput1},         {"browse", browse},       {"workload", workload},
      {"commit", commitVerb},   {"backout", backoutVerb},   {"begin", beginVerb},
      {"markrollback", markrollback}, {"putstate", putstate}, {"savectx", savectx},
      {"resolve", resolveVerb}, {"deliver", deliverVerb},   {"resolvexa", resolvexa},
      {"inqxa", inqxa},         {"enquire", enquireVerb},   {"damage", damage},
      {"zconn", zconn},         {"zdisc", zdisc},           {"zopen", zopen},
      {"zclose", zclose},       {"zput", zput},             {"zget", zget},
      {"zcmit", zcmit},         {"zback", zback},           {"zthread", zthread},
      {"alter", alter},         {"cancel", cancelVerb},
      {"inq", inqVerb},         {"spiinq", spiinqVerb},     {"definenl", definenl},
      {"defineproc", defineproc}, {"clusxq", clusxq},     {"scriptauth", scriptauth},
      {"authcalls", authcalls},   {"delobj", delobj},         {"setauth", setauth},
      {"getauth", getauth},     {"owner", owner},
      {"set", setVerb},         {"spiset", spisetVerb},     {"names", namesVerb},
      {"declare", declareVerb}, {"withdraw", withdrawVerb}, {"lookup", lookupVerb},
      {"publish", publishVerb},
      {"zinq", zinq},           {"zset", zset},             {"zisd", zisd},
      {"expirycheck", expirycheck}, {"qmstatus", qmstatus}, {"zspoil", zspoil},
  };
  return table;
}

// thread <name> <verb> <argument>...: the verb run on the process's script
// thread of that name, made at its first use with a context of its own
// attached to the kernel, while this thread waits for its answer.  A
// thread has its own entry-layer connection (one per thread), so one
// process can hold two.
struct ScriptThread {
  std::mutex Lock;
  std::condition_variable Changed;
  std::function<void()> Job;
  KernelCallerContext Context{};
  bool Attached = false;
};
inline Result threadVerb(const Args& a) {
  static std::map<std::string, std::unique_ptr<ScriptThread>> threads;
  std::unique_ptr<ScriptThread>& t = threads[a.word(0)];
  if (t == nullptr) {
    t = std::make_unique<ScriptThread>();
    std::thread([p = t.get()] {
      std::unique_lock<std::mutex> l(p->Lock);
      for (;;) {
        p->Changed.wait(l, [p] { return p->Job != nullptr; });
        p->Job();
        p->Job = nullptr;
        p->Changed.notify_all();
      }
    }).detach();
  }
  Args inner;
  inner.Words.assign(a.Words.begin() + std::min<size_t>(2, a.Words.size()), a.Words.end());
  inner.Keys = a.Keys;
  auto verb = verbs().find(a.word(1));
  if (verb == verbs().end()) return Result(arcE_BAD_PARAMETER);
  std::optional<Result> r;
  ScriptThread* p = t.get();
  std::unique_lock<std::mutex> l(p->Lock);
  p->Job = [&] {
    if (!p->Attached) {
      p->Context = state().Context;
      p->Context.DataThreadBlock = nullptr;
      p->Context.DataThreadBlockHandle = NULL_HSHMEMB;
      p->Context.EntryConnection = nullptr;
      u32 cc = 0, reason = 0;
      kpiInitialise(&p->Context, &cc, &reason);
      p->Attached = cc == 0;
      if (!p->Attached) {
        r.emplace(cc, reason);
        return;
      }
    }
    threadContext() = &p->Context;
    r.emplace(verb->second(inner));
  };
  p->Changed.notify_all();
  p->Changed.wait(l, [p] { return p->Job == nullptr; });
  return std::move(*r);
}
inline const bool kThreadVerbAdded = [] {
  verbs().insert({"thread", threadVerb});
  return true;
}();

inline Args parse(std::istringstream& in) {
  Args a;
  for (std::string w; in >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) {
      a.Keys[w.substr(0, eq)] = w.substr(eq + 1);
    } else {
      a.Words.push_back(w);
    }
  }
  return a;
}

// Runs the commands of standard input until it ends or says "exit".  The
// first line printed is "ready pid=<pid>".
inline int serve(const char* dir, Role r) {
  signal(SIGPIPE, SIG_IGN);
  role() = r;
  state().Dir = dir;
  printf("ready pid=%d\n", static_cast<int>(getpid()));
  fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string id, verb;
    in >> id >> verb;
    if (verb == "exit") _exit(0);
    const Args a = parse(in);
    auto it = verbs().find(verb);
    if (it == verbs().end()) {
      printf("=%s unknown=%s\n", id.c_str(), verb.c_str());
    } else {
      const Result r = it->second(a);
      printf("=%s rc=%08x cc=%u reason=%u%s\n", id.c_str(), r.Rc, r.Cc, r.Reason,
             r.More.str().c_str());
    }
    fflush(stdout);
  }
  return 0;
}

}  // namespace kverbs
