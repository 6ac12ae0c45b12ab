// The verbs of the kernel tests' processes (kernel_verbs.h) for the
// cluster code: queue-manager records laid out in the process's own memory
// as the cluster cache shows them and handed to the request builders, the
// choices and checks called directly, and what a connection holds of the
// cluster code.  They join the script's table when this header is
// included.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "kernel_verbs.h"

namespace kverbs {

// The test's queue-manager records, by name, kept for the process's life.
inline std::map<std::string, std::unique_ptr<rfxCLUSTER_Q_MGR>>& qmgrRecords() {
  static std::map<std::string, std::unique_ptr<rfxCLUSTER_Q_MGR>> records;
  return records;
}

// wdr <record> [state=] [chl=] [qm=] [flags=]: a record made or changed;
// its channel state and flags.
inline Result wdr(const Args& a) {
  auto& slot = qmgrRecords()[a.word(0, "r")];
  if (slot == nullptr) {
    slot = std::make_unique<rfxCLUSTER_Q_MGR>();
    memset(slot.get(), 0, sizeof *slot);
    memcpy(slot->StrucId, "WDR ", 4);
    slot->Version = 1;
    slot->Length = sizeof *slot;
    memset(slot->QMName, ' ', sizeof slot->QMName);
    memset(slot->QMId, ' ', sizeof slot->QMId);
    memset(slot->Channel.ChannelName, ' ', sizeof slot->Channel.ChannelName);
  }
  rfxCLUSTER_Q_MGR* r = slot.get();
  if (a.has("state")) r->ChannelState = a.number("state");
  if (a.has("flags")) r->Flags = a.number("flags");
  if (a.has("chl")) memcpy(r->Channel.ChannelName, blank(a.key("chl"), 20).data(), 20);
  if (a.has("qm")) memcpy(r->QMName, nameArg(a.key("qm")).data(), 48);
  Result out(0);
  out.put("state", r->ChannelState).hex("flags", r->Flags);
  return out;
}
inline rfxCLUSTER_Q_MGR* record(const std::string& name) {
  auto it = qmgrRecords().find(name);
  return it == qmgrRecords().end() ? nullptr : it->second.get();
}

// startchan <connection> <record>: the channel-start request of a put
// outside a unit of work; the record's channel state after it.
inline Result startchan(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  rfxCLUSTER_Q_MGR* r = record(a.word(1, "r"));
  if (c == nullptr || r == nullptr) return Result(xecS_E_INVALID_HQCB);
  Result out(kqiBralenStartChannel(ctx(), c, r));
  out.put("state", r->ChannelState);
  return out;
}

// addqmgr <connection> <record> [n=1]: the record listed n times for the
// commit; the list's count and room.
inline Result addqmgr(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  rfxCLUSTER_Q_MGR* r = record(a.word(1, "r"));
  if (c == nullptr || r == nullptr) return Result(xecS_E_INVALID_HQCB);
  xcsRC rc = 0;
  for (u32 i = 0; i < a.number("n", 1) && rc == 0; ++i) rc = kqiBralenAddQmgr(c, r);
  Result out(rc);
  out.put("count", c->ClusterUseCount).put("room", c->ClusterUseCapacity);
  return out;
}

// subcmd <connection> type=<0|1> name=<name>; refresh <connection>
// kind=<4|8|16> name=<name>: a repository request.
inline Result subcmd(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  return Result(kqiSubscriptionCommand(ctx(), c, a.number("type", 0), nameArg(a.key("name")).data()));
}
inline Result refresh(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  return Result(kqiSetRefreshBit(ctx(), c, nameArg(a.key("name")).data(), a.number("kind", 4)));
}

// choose <connection> queue|qmgr|checkq|checkqm name=<name>: one outer
// choice or check; its code, how long it took (ms) and the cache calls.
inline Result choose(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const std::string kind = a.word(1, "queue");
  const std::string name = nameArg(a.key("name", "KQ.NONE"));
  rfxCLUSTER_Q_MGR* qm = nullptr;
  rfxCLUSTER_Q* q = nullptr;
  u32 set1 = 7, set2 = 7, alias = 7;
  const u32 before = rfxCallCount();
  const auto start = std::chrono::steady_clock::now();
  xcsRC rc = 0;
  if (kind == "queue") {
    rc = kqiBralenChooseQueue(ctx(), c, name.data(), &qm, &q, 20, nullptr, 0, nullptr, 1, &set1, &set2);
  } else if (kind == "qmgr") {
    rc = kqiBralenChooseQmgr(ctx(), c, name.data(), &qm, 20, nullptr, 0, nullptr, &alias, &set1);
  } else if (kind == "checkq") {
    rc = kqiBralenCheckQueue(ctx(), c, name.data());
  } else {
    rc = kqiBralenCheckQmgr(ctx(), c, name.data());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start).count();
  Result out(rc);
  out.put("ms", ms).put("calls", rfxCallCount() - before);
  return out;
}

// kopts <connection> or=<bits>: internal connect options added, as the
// service-provider connect sets them.
inline Result kopts(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  c->ConnectOptions |= a.number("or", 0);
  return Result(0);
}

// clusterof <connection> [cacheflags=<bits>]: the connection's exit and
// cache (connected first when cacheflags= is given, its header flags then
// set, as a cache that allows subscriptions shows them).
inline Result clusterof(const Args& a) {
  HQC* h = connection(a.word(0, "c"));
  KCON* c = h != nullptr ? kqiConnection(*h) : nullptr;
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  u32 loaded = 0, found = 0, room = 0;
  rfxCacheHandle* cache = nullptr;
  if (a.has("cacheflags")) {
    kqiBralenCheckQueue2(ctx(), c, nameArg("KQ.NONE").data());
    kqiClusterState(c, &loaded, &found, &cache, &room);
    if (cache != nullptr) cache->Header->Flags = a.number("cacheflags");
  }
  kqiClusterState(c, &loaded, &found, &cache, &room);
  Result out(0);
  out.put("exit", loaded).put("function", found).put("cache", cache != nullptr ? "set" : "null");
  out.put("room", room).put("count", c->ClusterUseCount);
  return out;
}

// rfxcalls: the calls this process has made into the cluster cache.
inline Result rfxcalls(const Args&) {
  Result out(0);
  out.put("calls", rfxCallCount());
  return out;
}

inline const bool kClusterVerbsAdded = [] {
  verbs().insert({{"wdr", wdr}, {"startchan", startchan}, {"addqmgr", addqmgr},
                  {"subcmd", subcmd}, {"refresh", refresh}, {"choose", choose},
                  {"kopts", kopts}, {"clusterof", clusterof}, {"rfxcalls", rfxcalls}});
  return true;
}();

}  // namespace kverbs
