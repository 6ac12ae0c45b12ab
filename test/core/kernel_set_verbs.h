// The script's verbs of the set and of the public queue names (included by
// kernel_verbs.h, whose helpers they use).
//
//   set <connection> <handle> sels=<n>,... ints=<n>,... chars=<text>:<width>,...
//     (the entry layer's set, on a connection and handle of zconn and zopen)
//   spiset <connection> <object type> <name> force=<0|1> sels= ints= chars= [alt=<user>]
//     ("_" in a text is a blank; the answer of spiset has status=<n>,...)
//   names <module>           the name service started in this process with
//                            the one component of the module
//   declare <queue>          kqiDeclarePublicQueue under the queue's entry lock
//   withdraw <queue> [opt=]  kpiDeletePublicQueue under the queue's entry lock
//   lookup <queue>           kqiLookupPublicQueue: owner=<name>
//   publish <queue> <qmgr>   the name recorded for another queue manager
#pragma once

#include "zfd.h"

namespace kverbs {

struct SetArrays {
  std::vector<i32> Selectors, Ints;
  std::string Chars;
};

inline std::vector<i32> numbers(const std::string& list) {
  std::vector<i32> v;
  std::istringstream in(list);
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) v.push_back(static_cast<i32>(strtol(w.c_str(), nullptr, 0)));
  }
  return v;
}

inline SetArrays setArrays(const Args& a) {
  SetArrays x;
  x.Selectors = numbers(a.key("sels", ""));
  x.Ints = numbers(a.key("ints", ""));
  std::istringstream in(a.key("chars", ""));
  for (std::string item; std::getline(in, item, ',');) {
    const size_t colon = item.rfind(':');
    std::string t = item.substr(0, colon);
    for (char& c : t) {
      if (c == '_') c = ' ';
    }
    const size_t width = colon == std::string::npos ? t.size() : strtoul(item.c_str() + colon + 1, nullptr, 0);
    x.Chars += blank(t, width);
  }
  return x;
}

inline Result setVerb(const Args& a) {
  const SetArrays x = setArrays(a);
  u32 cc = 9, reason = 9;
  zsqVKSET(ctx(), entryHandle(a.word(0, "c")), entryHandle(a.word(1, "h")),
           static_cast<i32>(x.Selectors.size()), x.Selectors.data(), static_cast<i32>(x.Ints.size()),
           x.Ints.data(), static_cast<i32>(x.Chars.size()), x.Chars.data(), &cc, &reason);
  return Result(cc, reason);
}

inline Result spisetVerb(const Args& a) {
  HQC* c = connection(a.word(0, "c"));
  if (c == nullptr) return Result(xecS_E_INVALID_HQCB);
  const LOS los = selectorArg(a);
  const SetArrays x = setArrays(a);
  std::vector<i32> status(x.Selectors.size() + 1, -7);
  u32 cc = 9, reason = 9;
  kpiSPISet1(ctx(), *c, &los, a.number("force", 0), static_cast<u32>(x.Selectors.size()),
             x.Selectors.data(), static_cast<u32>(x.Ints.size()), x.Ints.data(),
             static_cast<u32>(x.Chars.size()), x.Chars.data(), status.data(), &cc, &reason);
  Result r(cc, reason);
  std::ostringstream s;
  for (size_t i = 0; i < status.size(); ++i) s << (i == 0 ? "" : ",") << status[i];
  r.put("status", s.str());
  return r;
}

inline Result namesVerb(const Args& a) {
  if (zfpPlugProcess.NameService != nullptr) {
    zfp_ss_delete_service_process(labpSessionAnchor->QMgrName, &zfpPlugProcess.NameService);
  }
  ZFSA* anchor = nullptr;
  xcsRC rc = zfp_ss_create_service(zfpNAME_SERVICE, 5, &anchor);
  if (rc == 0) {
    rc = zfp_ss_add_component(state().Subpool, anchor, labpSessionAnchor->QMgrName,
                              zfpNAME_SERVICE_VERSION, a.word(0).c_str(), "Test.names", 0,
                              nullptr, zfpOPT_PROCESS);
  }
  zfpPlugProcess.NameService = anchor;
  return Result(rc);
}

// The queue's entry locked around one call of the name functions.
inline Result underEntryLock(const Args& a, const std::function<xcsRC(HSHMEMB)>& call) {
  std::vector<u8> attrs(aocATTR_MAX + 16);
  QHandle h{};
  xcsRC rc = apiEnquireObject(ctx(), nameArg(a.word(0)).c_str(), kqiTYPE_QUEUE, attrs.data(), &h,
                              apiLOCK_ENTRY);
  if (rc != 0) return Result(rc);
  rc = call(h);
  apiUnlockQHandle(ctx(), h, apiLOCK_ENTRY);
  return Result(rc);
}

inline Result declareVerb(const Args& a) {
  return underEntryLock(a, [](HSHMEMB h) { return kqiDeclarePublicQueue(ctx(), h); });
}

inline Result withdrawVerb(const Args& a) {
  const u32 option = a.number("opt", 0);
  return underEntryLock(a, [option](HSHMEMB h) { return kpiDeletePublicQueue(ctx(), h, option); });
}

inline Result lookupVerb(const Args& a) {
  char owner[48];
  memset(owner, '~', sizeof owner);
  Result r(kqiLookupPublicQueue(ctx(), nameArg(a.word(0)).c_str(), owner));
  r.put("owner", text(owner, 48));
  return r;
}

inline Result publishVerb(const Args& a) {
  return Result(zfd_ns_pubq_insert(zfpPlugProcess.NameService, labpSessionAnchor->QMgrName,
                                   nullptr, nameArg(a.word(0)).c_str(),
                                   nameArg(a.word(1)).c_str()));
}

}  // namespace kverbs
