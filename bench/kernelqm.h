// A queue manager made and started in the benchmark's own process with the
// kernel's own verbs, as the kernel tests' controller does it
// (test/core/kernel_verbs.h, whose script lines it runs), on the program's
// data root with its log there and the build tree's helper programs; and
// the benchmark threads' entry-layer connections to it.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "benchroot.h"
#include "kernel_verbs.h"

namespace vkmbench {

// Runs one line of the kernel tests' script in this process; an error
// text, empty on success.
inline std::string kernelStep(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  const kverbs::Args a = kverbs::parse(in);
  auto it = kverbs::verbs().find(verb);
  if (it == kverbs::verbs().end()) return "no verb " + verb;
  const kverbs::Result r = it->second(a);
  if (r.Rc != 0 || r.Cc != 0) {
    return failed("kernel step \"" + line + "\" (completion " + std::to_string(r.Cc) + ", reason " +
                      std::to_string(r.Reason) + ")",
                  r.Rc);
  }
  return "";
}

struct KernelQM {
  std::string Dir;

  explicit KernelQM(std::string dir) : Dir(std::move(dir)) {}

  // Makes and starts it with the queues the script lines define; an error
  // text, empty on success.
  std::string start(const std::vector<std::string>& defines) {
    setenv("VKM_INSTALL_ROOT", buildDir().c_str(), 1);
    const std::string root = dataRoot();
    std::filesystem::create_directories(root + "/log");
    std::ofstream(root + "/vks.ini", std::ios::app)
        << "QueueManager:\n   Name=" << Dir << "\n   Prefix=" << root << "\n   Directory=" << Dir
        << "\nLogDefaults:\n   LogDefaultPath=" << root << "/log\n";
    kverbs::role() = kverbs::Role::Controller;
    kverbs::state().Dir = Dir;
    for (const char* line : {"session create", "createqm", "startup", "initialise"}) {
      const std::string error = kernelStep(line);
      if (!error.empty()) return error;
    }
    for (const std::string& line : defines) {
      const std::string error = kernelStep(line);
      if (!error.empty()) return error;
    }
    return "";
  }
  void stop() {
    kernelStep("stop 1");
    kernelStep("terminate");
    kernelStep("shutdown 0");
  }
  std::string logDir() const { return dataRoot() + "/log/" + Dir; }
};

// A benchmark thread's own context, attached to the kernel once and kept
// where it stays: a thread's detach would disconnect the process from the
// kernel's shared sets while other threads still use them.
inline KernelCallerContext* kernelThreadContext(std::string* error) {
  static std::mutex lock;
  static std::deque<KernelCallerContext> contexts;
  KernelCallerContext* t = nullptr;
  {
    std::lock_guard<std::mutex> l(lock);
    t = &contexts.emplace_back(*kverbs::ctx());
  }
  t->DataThreadBlock = nullptr;
  t->DataThreadBlockHandle = NULL_HSHMEMB;
  t->EntryConnection = nullptr;
  u32 cc = 0, reason = 0;
  kpiInitialise(t, &cc, &reason);
  if (cc != 0) *error = "attach " + std::to_string(reason);
  return t;
}

// The queue manager's status as the entry layer's callers pass it.
inline u32 liveStatus() {
  u32 s = 0;
  zapInquireStatus(&s);
  return s;
}

// One benchmark thread's entry-layer connection, as "vkm", with a queue
// open for input (In) and for output (Out); the main thread uses the
// script's context.  Error says what failed.
struct EntryConnection {
  KernelCallerContext* Ctx = nullptr;
  u32 Hconn = zsqNO_HANDLE, In = zsqNO_HANDLE, Out = zsqNO_HANDLE;
  std::string Error;

  EntryConnection(const std::string& queue, bool mainThread) {
    Ctx = mainThread ? kverbs::ctx() : kernelThreadContext(&Error);
    u8 identity[52] = {};
    memcpy(identity, "vkm         ", 12);
    char appl[28];
    memset(appl, ' ', sizeof appl);
    u8 token[32] = {};
    const std::string qm = kverbs::qmName();
    u32 number = 0, cc = 0, reason = 0;
    if (Error.empty()) {
      zsqVKCONN(Ctx, 1, identity, appl, token, static_cast<u32>(getpid()), static_cast<u32>(gettid()),
                0, qm.data(), 0, 0, &Hconn, &number, &cc, &reason);
      if (cc != 0) Error = "connect " + std::to_string(reason);
    }
    for (auto [options, handle] : {std::pair<u32, u32*>{0x2, &In}, {0x10, &Out}}) {
      if (!Error.empty()) break;
      VKOD od{};
      memcpy(od.StrucId, "OD  ", 4);
      od.Version = 1;
      od.ObjectType = 1;
      memcpy(od.ObjectName, cattest::objName(queue).data(), 48);
      memset(od.ObjectQMgrName, ' ', 48);
      memset(od.DynamicQName, ' ', 48);
      memset(od.AlternateUserId, ' ', 12);
      zsqVKOPEN(Ctx, Hconn, 0, &od, nullptr, nullptr, options, handle, liveStatus(), &cc, &reason);
      if (cc != 0) Error = "open " + std::to_string(reason);
    }
  }
  ~EntryConnection() {
    u32 left = 0, cc = 0, reason = 0;
    if (Hconn != zsqNO_HANDLE) zsqVKDISC(Ctx, &Hconn, 0, 0, &left, &cc, &reason);
  }
  EntryConnection(const EntryConnection&) = delete;
  EntryConnection& operator=(const EntryConnection&) = delete;

  // A put of data through the output handle: its CompCode, or 2 with
  // Reason in reason.
  u32 put(const std::vector<char>& data, i32 persistence, i32 options, u32* reason) {
    VKMD md = DefMsgDesc;
    VKPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = 2;
    pmo.Options = options;
    md.Persistence = persistence;
    u32 cc = 0;
    zsqVKPUT(Ctx, Hconn, 0, Out, &md, &pmo, nullptr, nullptr, static_cast<i32>(data.size()),
             data.data(), liveStatus(), &cc, reason);
    return cc;
  }
};

}  // namespace vkmbench
