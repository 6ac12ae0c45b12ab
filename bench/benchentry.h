// For the benchmarks that run a queue manager made with the kernel's own
// verbs (test/core/kernel_verbs.h, included first): one line of that
// script run in this process, and a connection of the verb entry layer with
// its queue open for input and output, putting and getting 1 KiB messages
// outside syncpoint.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchroot.h"

namespace vkmbench {

inline constexpr i32 kEntryMessage = 1024;

// Runs one line of the script; an error text, empty on success.
inline std::string step(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  const kverbs::Args a = kverbs::parse(in);
  auto it = kverbs::verbs().find(verb);
  if (it == kverbs::verbs().end()) return "no verb " + verb;
  const kverbs::Result r = it->second(a);
  if (r.Rc != 0 || r.Cc != 0) {
    return line + ": rc " + std::to_string(r.Rc) + " reason " + std::to_string(r.Reason);
  }
  return "";
}

// The queue manager named dir made and started in this process as the
// kernel tests' controller does, its log under the data root and the build
// tree's helper programs; an error text, empty on success.
inline std::string startQueueManager(const std::string& dir) {
  setenv("VKM_INSTALL_ROOT", buildDir().c_str(), 1);
  const std::string root = dataRoot();
  std::filesystem::create_directories(root + "/log");
  std::ofstream(root + "/vks.ini", std::ios::app)
      << "QueueManager:\n   Name=" << dir << "\n   Prefix=" << root << "\n   Directory=" << dir
      << "\nLogDefaults:\n   LogDefaultPath=" << root << "/log\n";
  kverbs::role() = kverbs::Role::Controller;
  kverbs::state().Dir = dir;
  for (const char* line : {"session create", "createqm", "startup", "initialise"}) {
    const std::string error = step(line);
    if (!error.empty()) return error;
  }
  return "";
}

// A connection on the given context (null: the context could not be had).
struct EntryConnection {
  KernelCallerContext* Ctx = nullptr;
  u32 Hconn = zsqNO_HANDLE, In = zsqNO_HANDLE, Out = zsqNO_HANDLE;
  std::string Error;
  std::vector<char> Data = std::vector<char>(kEntryMessage, 'm');
  std::vector<char> Buffer = std::vector<char>(kEntryMessage);

  EntryConnection(KernelCallerContext* ctx, const std::string& queue) : Ctx(ctx) {
    if (Ctx == nullptr) {
      Error = "no context";
      return;
    }
    u8 identity[52] = {};
    memcpy(identity, "vkm         ", 12);
    char appl[28];
    memset(appl, ' ', sizeof appl);
    u8 token[32] = {};
    const std::string qm = kverbs::qmName();
    u32 number = 0, cc = 0, reason = 0;
    zsqVKCONN(Ctx, 1, identity, appl, token, static_cast<u32>(getpid()), static_cast<u32>(gettid()),
              0, qm.data(), 0, 0, &Hconn, &number, &cc, &reason);
    if (cc != 0) Error = "connect " + std::to_string(reason);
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
      zsqVKOPEN(Ctx, Hconn, 0, &od, nullptr, nullptr, options, handle, status(), &cc, &reason);
      if (cc != 0) Error = "open " + std::to_string(reason);
    }
  }
  ~EntryConnection() {
    u32 left = 0, cc = 0, reason = 0;
    if (Hconn != zsqNO_HANDLE) zsqVKDISC(Ctx, &Hconn, 0, 0, &left, &cc, &reason);
  }
  EntryConnection(const EntryConnection&) = delete;
  EntryConnection& operator=(const EntryConnection&) = delete;

  static u32 status() {
    u32 s = 0;
    zapInquireStatus(&s);
    return s;
  }
  bool put(i32 persistence = 0) {
    VKMD md = DefMsgDesc;
    VKPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = 2;
    pmo.Options = 0x4;  // outside syncpoint
    md.Persistence = persistence;
    u32 cc = 0, reason = 0;
    zsqVKPUT(Ctx, Hconn, 0, Out, &md, &pmo, nullptr, nullptr, kEntryMessage, Data.data(), 2, &cc,
             &reason);
    return cc == 0;
  }
  // A get (wait 0: none) of a whole message.
  bool get(i32 wait) {
    VKMD md = DefMsgDesc;
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = wait != 0 ? 0x1 | 0x4 : 0x4;  // outside syncpoint
    gmo.WaitInterval = wait;
    gmo.MatchOptions = 0;
    u32 length = 0, empty = 0, cc = 0, reason = 0;
    zsqVKGET(Ctx, Hconn, 0, In, &md, &gmo, kEntryMessage, Buffer.data(), &length, 2, &empty, &cc,
             &reason);
    return cc == 0 && length == static_cast<u32>(kEntryMessage);
  }
};

}  // namespace vkmbench
