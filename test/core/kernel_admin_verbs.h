// The verbs of the kernel tests' processes (kernel_verbs.h) that call the
// administrative entries of the entry layer: objects defined, deleted and
// cleared by selector, the other service-provider entries, scratch pads,
// the entries without a connection, a queue manager's data made and
// removed, and the XA entries.  They join the script's table when this
// header is included.
//
// A selector is given as "<type> <name>" (the kernel's object-type word,
// "-" a blank name) with los= (its eyecatcher), losver=, alt=<user>.
#pragma once

#include <grp.h>
#include <pwd.h>

#include "kernel_verbs.h"
#include "xtranid.h"

namespace kverbs {

inline LOS selectorArg(const Args& a, size_t typeWord) {
  LOS los{};
  memcpy(los.EyeCatcher, blank(a.key("los", "LOS"), 4).data(), 4);
  los.Version = a.number("losver", 1);
  los.ObjectType = static_cast<u32>(strtoul(a.word(typeWord, "1").c_str(), nullptr, 0));
  const std::string name = a.word(typeWord + 1, "-");
  memcpy(los.ObjectName, name == "@" ? qmName().data() : nameArg(name).data(), 48);
  memset(los.AlternateUserId, ' ', sizeof los.AlternateUserId);
  if (a.has("alt")) {
    const std::vector<u8> alt = identity(a.key("alt"));
    memcpy(los.AlternateUserId, alt.data(), kqiUSER_ID_LEN);
    memcpy(los.AlternateSecurityId, alt.data() + kqiUSER_ID_LEN, sizeof los.AlternateSecurityId);
  }
  return los;
}

inline std::vector<i32> numberList(const std::string& text) {
  std::vector<i32> v;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) v.push_back(static_cast<i32>(strtol(w.c_str(), nullptr, 0)));
  }
  return v;
}

// sdefine <connection> <type> <name> [like=<name>] [replace=] [sels=] [ivals=]
// [cvals=<text, _ a blank>] [count=] [intcount=] [charlen=]: the error
// array comes back as errs=.
inline Result sdefine(const Args& a) {
  const LOS los = selectorArg(a, 1);
  const std::string like = nameArg(a.key("like", "-"));
  std::vector<i32> sels = numberList(a.key("sels")), ints = numberList(a.key("ivals"));
  std::string chars = a.key("cvals");
  std::replace(chars.begin(), chars.end(), '_', ' ');
  std::vector<i32> errors(sels.size() + 1, 0x7e7e7e7e);
  const i32 count = a.has("count") ? atoi(a.key("count").c_str()) : static_cast<i32>(sels.size());
  const i32 intCount =
      a.has("intcount") ? atoi(a.key("intcount").c_str()) : static_cast<i32>(ints.size());
  const i32 charLength =
      a.has("charlen") ? atoi(a.key("charlen").c_str()) : static_cast<i32>(chars.size());
  sels.push_back(0);
  ints.push_back(0);
  chars.push_back('\0');
  u32 cc = 9, reason = 9;
  zsqSPIDefine(ctx(), entryHandle(a.word(0, "c")), a.number("replace", 0), &los, like.data(),
               count, sels.data(), intCount, ints.data(), charLength, chars.data(), errors.data(),
               &cc, &reason);
  Result r(cc, reason);
  std::ostringstream e;
  for (size_t i = 0; i + 1 < errors.size(); ++i) {
    e << (i == 0 ? "" : ",") << (errors[i] == 0x7e7e7e7e ? std::string("~") : std::to_string(errors[i]));
  }
  r.put("errs", e.str().empty() ? "-" : e.str());
  return r;
}

// sdelete <connection> <type> <name> [opt=]; spurge <connection> <type> <name>
inline Result sdelete(const Args& a) {
  const LOS los = selectorArg(a, 1);
  u32 cc = 9, reason = 9;
  zsqSPIDelete(ctx(), entryHandle(a.word(0, "c")), &los, a.number("opt", 0), &cc, &reason);
  return Result(cc, reason);
}
inline Result spurge(const Args& a) {
  const LOS los = selectorArg(a, 1);
  u32 cc = 9, reason = 9;
  zsqSPIPurge(ctx(), entryHandle(a.word(0, "c")), &los, &cc, &reason);
  return Result(cc, reason);
}

// sinq <connection> <type> <name> sels=... ints= chars=; sset <connection>
// <type> <name> [force=] sels=...
inline Result sinq(const Args& a) {
  const LOS los = selectorArg(a, 1);
  InqArrays x = inqArrays(a);
  const i32 count = a.has("count") ? atoi(a.key("count").c_str())
                                   : static_cast<i32>(x.Selectors.size());
  u32 cc = 9, reason = 9;
  zsqSPIInq1(ctx(), entryHandle(a.word(0, "c")), &los, count, x.Selectors.data(),
             static_cast<i32>(x.IntCount), x.Ints.data(), static_cast<i32>(x.CharLength),
             x.Chars.data(), &cc, &reason);
  return inqAnswer(cc, reason, x);
}
inline Result sset(const Args& a) {
  const LOS los = selectorArg(a, 1);
  InqArrays x = inqArrays(a);
  std::vector<i32> errors(x.Selectors.size() + 1, 0);
  u32 cc = 9, reason = 9;
  zsqSPISet1(ctx(), entryHandle(a.word(0, "c")), &los, a.number("force", 0),
             static_cast<i32>(x.Selectors.size()), x.Selectors.data(),
             static_cast<i32>(x.IntCount), x.Ints.data(), static_cast<i32>(x.CharLength),
             x.Chars.data(), errors.data(), &cc, &reason);
  return Result(cc, reason);
}

// sobj <perf|rebuild|record|realname|refresh> <connection> <type> <name>
// [eye=LPIP] [bver=1]: the entries that name an object by selector and
// check it themselves.
inline Result sobj(const Args& a) {
  const std::string what = a.word(0);
  const LOS los = selectorArg(a, 2);
  const u32 h = entryHandle(a.word(1, "c"));
  u32 cc = 9, reason = 9;
  if (what == "perf") {
    LPIP block{};
    memcpy(block.EyeCatcher, blank(a.key("eye", "LPIP"), 4).data(), 4);
    block.Version = a.number("bver", 1);
    zsqSPIPerf1(ctx(), h, &los, &block, &cc, &reason);
    Result r(cc, reason);
    r.put("enq", block.Enqueued).put("deq", block.Dequeued).put("high", block.HighDepth);
    r.put("secs", block.Seconds);
    return r;
  } else if (what == "rebuild") {
    zsqSPIRebuildObject(ctx(), h, &los, &cc, &reason);
  } else if (what == "record") {
    zsqSPIRecordImage(ctx(), h, &los, &cc, &reason);
  } else if (what == "realname") {
    // ll=, nl=, kl=: the lengths given; a byte past each is watched.
    char location[257], name[257], kind[33];
    memset(location, '~', sizeof location);
    memset(name, '~', sizeof name);
    memset(kind, '~', sizeof kind);
    u32 ll = std::min<u32>(a.number("ll", 256), 256), nl = std::min<u32>(a.number("nl", 256), 256),
        kl = std::min<u32>(a.number("kl", 32), 32);
    const u32 givenL = ll, givenN = nl, givenK = kl;
    zsqSPIInqRealName(ctx(), h, &los, location, &ll, name, &nl, kind, &kl, &cc, &reason);
    Result r(cc, reason);
    r.put("loc", std::string(location, givenL)).put("name", text(name, givenN));
    r.put("kind", text(kind, givenK)).put("ll", ll).put("nl", nl).put("kl", kl);
    r.put("past", std::string{location[givenL], name[givenN], kind[givenK]});
    return r;
  } else if (what == "refresh") {
    zsqSPIRefreshCache(ctx(), h, &los, 0, &cc, &reason);
  } else {
    return Result(arcE_BAD_PARAMETER);
  }
  return Result(cc, reason);
}

// sother <vkname|loginfo|prepare|cancel|adopt> <connection>: the entries
// that take a connection handle and hand the rest on.
inline Result sother(const Args& a) {
  const std::string what = a.word(0);
  const u32 h = entryHandle(a.word(1, "c"));
  u32 cc = 9, reason = 9;
  if (what == "vkname") {
    char x[8] = {};
    const u32 rc = zsqSPIInqVKName(ctx(), h, x, 8, x, 8, x, x, &cc, &reason);
    Result r(cc, reason);
    r.put("ret", rc);
    return r;
  }
  if (what == "loginfo") {
    // len=: the buffer's length given; a byte past it is watched.
    char extent[257];
    memset(extent, '~', sizeof extent);
    const u32 length = std::min<u32>(a.number("len", 256), 256);
    u32 v1 = 0, v2 = 0, v3 = 0;
    zsqSPIReportLogInfo(ctx(), h, extent, length, &v1, &v2, &v3, &cc, &reason);
    Result r(cc, reason);
    r.put("ext", text(extent, std::min<u32>(v3, length))).put("v1", v1).put("v2", v2);
    r.put("v3", v3).put("past", std::string(1, extent[length]));
    return r;
  } else if (what == "prepare") {
    zsqSPIPrepare(ctx(), h, &cc, &reason);
  } else if (what == "cancel") {
    zsqSPICancelWaiter(ctx(), h, static_cast<u32>(getpid()), a.number("tid", 77), 0, &cc, &reason);
  } else {
    return Result(arcE_BAD_PARAMETER);
  }
  return Result(cc, reason);
}

// spad <create|delete|open|close|query|update> <connection> <handle> [<name>]
// [opts=]: the scratch-pad entries; the handle count of the connection's
// record (the thread's current one) comes back as count=.
inline Result spad(const Args& a) {
  const std::string what = a.word(0);
  const u32 hc = entryHandle(a.word(1, "c"));
  std::string name = a.word(3, "KQ.PAD");
  name = name == "-" ? std::string(48, ' ') : name;
  char padName[48];
  memset(padName, 0, sizeof padName);
  memcpy(padName, name.data(), std::min<size_t>(48, name.size()));
  u32 cc = 9, reason = 9;
  // A slot request: slot, offset, length, 20 bytes the queue layer
  // fills, then the data (data= written as the slot's first 16 bytes, the
  // rest of them zero; the slot's whole contents read).  Pads are made in
  // the shape the channels use, two slots of 436 bytes: the shape a
  // pad's creation takes again when the log replays it.
  u8 buffer[512] = {};
  const std::string data = a.key("data", "");
  const i32 request[3] = {static_cast<i32>(a.number("slot", 0)), 0, what == "update" ? 16 : -1};
  memcpy(buffer, request, sizeof request);
  memcpy(buffer + 32, data.data(), std::min<size_t>(data.size(), 16));
  u32& h = entryHandles()[a.word(2, "p")];
  if (h == 0) h = 0x7fff0001u;
  if (what == "create") {
    zsqSPICreateScratchPad(ctx(), hc, padName, 436, 2, &cc, &reason);
  } else if (what == "delete") {
    zsqSPIDeleteScratchPad(ctx(), hc, padName, &cc, &reason);
  } else if (what == "open") {
    zsqSPIOpenScratchPad(ctx(), hc, padName, &h, &cc, &reason);
  } else if (what == "close") {
    zsqSPICloseScratchPad(ctx(), hc, &h, &cc, &reason);
  } else if (what == "query") {
    zsqSPIQueryScratchPad(ctx(), hc, h, a.number("opts", 1), sizeof buffer, buffer, &cc, &reason);
  } else if (what == "update") {
    zsqSPIUpdateScratchPad(ctx(), hc, h, a.number("opts", 0), sizeof buffer, buffer, &cc, &reason);
  } else {
    return Result(arcE_BAD_PARAMETER);
  }
  Result r(cc, reason);
  const ZSQC* pcd = ctx()->EntryConnection;
  r.put("count", pcd != nullptr ? pcd->OpenHandleCount : 0u);
  if (what == "query" && cc == 0) {
    r.put("data", text(reinterpret_cast<const char*>(buffer + 32),
                       strnlen(reinterpret_cast<const char*>(buffer + 32), 436)));
  }
  return r;
}

// padstate [<name>]: a scratch pad's open count and loaded mark, read under
// its entry lock (which completes an interrupted count change first).
inline Result padstate(const Args& a) {
  std::vector<u8> attrs(aocATTR_MAX + 64);
  QHandle h{};
  xcsRC rc = apiEnquireObject(ctx(), nameArg(a.word(0, "KQ.PAD")).data(), kqiTYPE_SCRATCH_PAD,
                              attrs.data(), &h, apiLOCK_ENTRY);
  const LQH* e = rc == 0 || rc == arcW_OBJECT_WOUNDED ? zslBlock<LQH>(h) : nullptr;
  if (e == nullptr) return Result(rc != 0 ? rc : xecS_E_INVALID_HSMB);
  Result r(0);
  r.put("open", e->LiveQ.OpenCount).put("loaded", e->LiveQ.QueueLoaded);
  r.Rc = apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return r;
}

// sstats [<queue>] ago=<ms> | ahead=<ms> | never: a queue's last
// statistics reset moved to that far before (or after) now, or unset.
inline Result sstats(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = anyQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  xcsTIMEVALUE now{};
  rc = xcsQueryTime(&now);
  std::uint64_t at = xcsTimeValueMillis(now);
  if (a.has("ago")) at -= strtoull(a.key("ago").c_str(), nullptr, 0);
  if (a.has("ahead")) at += strtoull(a.key("ahead").c_str(), nullptr, 0);
  if (a.flag("never")) at = std::uint64_t{0xffffffffu} << 32;
  aocSetAttrWord(e->Attributes, kqiQA_LIVE_STATE + 20, static_cast<u32>(at >> 32));
  aocSetAttrWord(e->Attributes, kqiQA_LIVE_STATE + 24, static_cast<u32>(at));
  return Result(zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY)));
}

// vkname [loclen=] [namelen=]: the kernel's reverse name look-up on the
// kernel connection of the thread's current entry-layer connection.
inline Result vkname(const Args& a) {
  const ZSQC* pcd = ctx()->EntryConnection;
  if (pcd == nullptr) return Result(xecS_E_INVALID_HQCB);
  const std::string location = a.key("loc", "/var/vkm/qmgrs/QM"), file = a.key("file", "queues/Q");
  u32 v1 = 9, v2 = 9, cc = 9, reason = 9;
  kpiSPIInqVKName(ctx(), pcd->KernelConnection, location.data(),
                  a.number("loclen", static_cast<u32>(location.size())), file.data(),
                  a.number("namelen", static_cast<u32>(file.size())), &v1, &v2, &cc, &reason);
  return Result(cc, reason);
}

// snoconn <enquire|rms|xa|deliver|resolvexa>: the entries without a
// connection handle, on the thread's current connection if it has one.
inline Result snoconn(const Args& a) {
  const std::string what = a.word(0);
  u8 buffer[4096] = {};
  u32 count = 0, needed = 0, cc = 9, reason = 9;
  i32 rms = 0;
  if (what == "enquire") {
    zsqSPIEnquireTransactions(ctx(), sizeof buffer, 0, buffer, &count, &cc, &reason);
  } else if (what == "rms") {
    zsqSPIInquireResourceMgrs(ctx(), sizeof buffer, buffer, &count, &needed, &cc, &reason);
  } else if (what == "xa") {
    zsqSPIInquireXATransactions(ctx(), sizeof buffer, buffer, 0, &rms, &count, &cc, &reason);
  } else if (what == "deliver") {
    zsqSPIDeliverOutcome(ctx(), 0, 1, 1, &cc, &reason);
  } else if (what == "resolvexa") {
    zsqSPIResolveXATransactions(ctx(), &cc, &reason);
  } else {
    return Result(arcE_BAD_PARAMETER);
  }
  return Result(cc, reason);
}

// become: the process gives up its ids for the user "nobody", outside the
// group "vkm" (root only).
inline Result become(const Args&) {
  const passwd* p = getpwnam("nobody");
  if (p == nullptr || setgroups(0, nullptr) != 0 || setgid(p->pw_gid) != 0 ||
      setuid(p->pw_uid) != 0) {
    return Result(arcE_BAD_PARAMETER);
  }
  return Result(0);
}

// sevent: the newest queue manager event, as "event" shows it.
inline Result sevent(const Args& a) { return event(a); }

// sattr <queue> scope=<n> | cluster=<name> [nl]: a queue's attribute set
// through the data layer, as a later definition or set will.
inline Result sattr(const Args& a) {
  QHandle h{};
  LQH* e = nullptr;
  xcsRC rc = anyQueue(a.word(0, "KQ.Q1"), &h, &e);
  if (rc == 0) rc = apiLockQHandle(ctx(), h, apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  std::vector<u8> attrs(e->Attributes, e->Attributes + aocATTR_MAX);
  if (a.has("scope")) aocSetAttrWord(attrs.data(), kqiQA_SCOPE, a.number("scope"));
  if (a.has("cluster")) {
    memcpy(attrs.data() + kqiQA_CLUSTER, nameArg(a.key("cluster")).data(), kqiNAME_LEN);
    aocSetAttrWord(attrs.data(), kqiQA_CLUSTER_FLAGS, a.flag("nl") ? 1 : 0);
  }
  rc = apiUpdateObject(ctx(), h, attrs.data());
  return Result(zutWorse(rc, apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY)));
}

// screateqm [prefix=] [dir=] [trigint=] [dlq=] [xmitq=] [maxhands=] [maxumsgs=];
// sdeleteqm [prefix=] [dir=]: the queue manager of the test's own directory
// unless dir= names another path.
inline Result screateqm(const Args& a) {
  const AOCCreator c = daptest::creator(a.key("user", "vkm").c_str());
  const std::string name = qmName();
  const std::string descr = blank("kernel test", 64);
  const std::string dlq = nameArg(a.key("dlq", "-")), xmitq = nameArg(a.key("xmitq", "-"));
  const std::string prefix = a.key("prefix", ""), dir = a.key("dir", location());
  u32 cc = 9, reason = 9;
  zsqSPICreateQM(ctx(), &c, prefix.c_str(), dir.c_str(), name.data(), descr.data(),
                 a.number("trigint", 999999999), dlq.data(), xmitq.data(),
                 a.number("maxhands", 256), a.number("maxumsgs", 10000), &cc, &reason);
  return Result(cc, reason);
}
inline Result sdeleteqm(const Args& a) {
  const AOCCreator c = daptest::creator("vkm");
  const std::string name = qmName();
  const std::string prefix = a.key("prefix", ""), dir = a.key("dir", location());
  u32 cc = 9, reason = 9;
  zsqSPIDeleteQM(ctx(), &c, prefix.c_str(), dir.c_str(), name.data(), &cc, &reason);
  return Result(cc, reason);
}

// The XA entries: xa <open|close|start|end|prepare|commit|rollback|recover>
// [<branch name>] [flags=] [glen=] [blen=]; a branch's identity is made from
// its name.  axreg <connection> [thread]; axunreg.
inline XID xidOf(const Args& a) {
  XID x{};
  x.formatID = 0x4b54;
  const std::string g = a.word(1, "BRANCH");
  x.gtrid_length = a.has("glen") ? atoi(a.key("glen").c_str()) : static_cast<i32>(g.size());
  x.bqual_length = a.has("blen") ? atoi(a.key("blen").c_str()) : 2;
  memcpy(x.data, g.data(), std::min<size_t>(g.size(), 64));
  memcpy(x.data + g.size(), "B1", 2);
  return x;
}
inline Result xa(const Args& a) {
  const std::string what = a.word(0);
  const u32 rmid = a.number("rmid", atmRMID_OWN), flags = a.number("flags", 0);
  const XID x = xidOf(a);
  XTranid t{};
  t.Leading = atmTRANID_LEADING;
  t.Kind = atmKIND_XA;
  memcpy(t.Key, &x, sizeof x);
  xcsRC rc = arcE_BAD_PARAMETER;
  u32 count = 0;
  if (what == "open") rc = zsqXAOpen(ctx(), "", rmid, flags);
  if (what == "close") rc = zsqXAClose(ctx(), "", rmid, flags);
  if (what == "start") rc = zsqXAStart(ctx(), &t, rmid, flags);
  if (what == "end") rc = zsqXAEnd(ctx(), &t, rmid, flags);
  if (what == "prepare") rc = zsqXAPrepare(ctx(), &t, rmid, flags);
  if (what == "commit") rc = zsqXACommit(ctx(), &x, rmid, flags);
  if (what == "rollback") rc = zsqXARollback(ctx(), &x, rmid, flags);
  u8 buffer[sizeof(XID) * 8];
  if (what == "recover") {
    const u32 length = std::min<u32>(a.number("len", sizeof buffer), sizeof buffer);
    rc = zsqXARecover(ctx(), buffer, length, rmid, flags, &count);
  }
  Result r(rc);
  u32 status = 0;
  zapInquireStatus(&status);
  r.put("count", count).put("status", status);
  return r;
}
inline Result axreg(const Args& a) {
  const u32 h = entryHandle(a.word(0, "c"));
  XID x{};
  xcsRC rc = 0;
  if (a.flag("thread")) {
    std::thread t([&] {
      KernelCallerContext other = state().Context;
      rc = zsqAXReg(&other, h, a.number("rmid", 1), &x, 0);
    });
    t.join();
  } else {
    rc = zsqAXReg(ctx(), h, a.number("rmid", 1), &x, 0);
  }
  Result r(rc);
  r.put("format", x.formatID);
  return r;
}
inline Result axunreg(const Args& a) { return Result(zsqAXUnreg(ctx(), a.number("rmid", 1), 0)); }

inline const bool kAdminVerbsAdded = [] {
  verbs().insert({{"sdefine", sdefine}, {"sdelete", sdelete},   {"spurge", spurge},
                  {"sinq", sinq},       {"sset", sset},         {"sobj", sobj},
                  {"sother", sother},   {"spad", spad},         {"padstate", padstate},
                  {"sstats", sstats},   {"vkname", vkname},
                  {"snoconn", snoconn},
                  {"become", become},   {"sevent", sevent},     {"sattr", sattr},   {"screateqm", screateqm}, {"sdeleteqm", sdeleteqm},
                  {"xa", xa},           {"axreg", axreg},       {"axunreg", axunreg}});
  return true;
}();

}  // namespace kverbs
