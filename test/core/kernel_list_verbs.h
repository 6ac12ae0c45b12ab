// The verbs of the kernel tests' processes (kernel_verbs.h) for puts to
// distribution lists and for split messages, through the entry layer:
// a list opened with its object and response records, a put with its
// put-message and response records (and data given byte by byte).  They join
// the script's table when this header is included.
#pragma once

#include <vector>

#include "kernel_verbs.h"

namespace kverbs {

// lopen <connection> <object> <name[@qm]>,... [opts=]: each record's
// response "cc/reason" and the destination counts.
inline Result lopen(const Args& a) {
  std::vector<VKOR> records;
  std::istringstream list(a.word(2));
  for (std::string one; std::getline(list, one, ',');) {
    VKOR r{};
    const size_t at = one.find('@');
    memcpy(r.ObjectName, nameArg(one.substr(0, at)).data(), 48);
    memcpy(r.ObjectQMgrName, nameArg(at == std::string::npos ? "-" : one.substr(at + 1)).data(), 48);
    records.push_back(r);
  }
  std::vector<VKRR> responses(records.size(), VKRR{9, 9});
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 2;
  od.ObjectType = 1;
  memset(od.ObjectName, ' ', 48);
  memset(od.ObjectQMgrName, ' ', 48);
  memset(od.DynamicQName, ' ', 48);
  memset(od.AlternateUserId, ' ', 12);
  od.RecsPresent = static_cast<VKLONG>(records.size());
  static u8 somewhere[8];
  od.ObjectRecPtr = somewhere;
  od.ResponseRecPtr = somewhere;
  u32 h = 0x12345678, cc = 9, reason = 9;
  zsqVKOPEN(ctx(), entryHandle(a.word(0, "c")), spiWord(a), &od, records.data(), responses.data(),
            a.number("opts", 0x10), &h, liveStatus(a), &cc, &reason);
  Result r(cc, reason);
  if (cc < 2) entryHandles()[a.word(1, "h")] = h;
  std::string resp;
  for (const VKRR& x : responses) {
    resp += (resp.empty() ? "" : ",") + std::to_string(x.CompCode) + "/" + std::to_string(x.Reason);
  }
  r.put("resp", resp).put("known", od.KnownDestCount).put("unknown", od.UnknownDestCount);
  r.put("invalid", od.InvalidDestCount);
  return r;
}

// lput <connection> <object> [descriptor and put-option keys as put]
// [fields=] [recs=] [rmsgid=<text>,...] [rgroupid=<text>,...]: the put
// with recs put-message records of the fields given (their MsgIds and
// GroupIds from the lists, zero otherwise) and as many response records;
// each response "cc/reason", each record's MsgId and CorrelId (hex) and
// the destination counts.
inline Result lput(const Args& a) {
  std::string data;
  VKMD md = descriptorArg(a, &data);
  if (a.has("datahex")) {
    // The data given byte by byte, then len= bytes of "x".
    const std::string hex = a.key("datahex");
    std::string d;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      d += static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    data = d + std::string(a.number("len", 0), 'x');
  }
  VKPMO pmo = pmoArg(a);
  const u32 recs = a.number("recs", 0), fields = a.number("fields", 0);
  u32 size = 0, msgIdAt = 0, correlIdAt = 0, groupIdAt = 0;
  for (const auto& [bit, length, at] :
       {std::tuple{0x1u, 24u, &msgIdAt}, std::tuple{0x2u, 24u, &correlIdAt},
        std::tuple{0x4u, 24u, &groupIdAt}, std::tuple{0x8u, 4u, &size}, std::tuple{0x10u, 32u, &size}}) {
    if ((fields & bit) == 0) continue;
    if (at != &size) *at = size;
    size += length;
  }
  std::vector<u8> records(std::max<size_t>(1, size_t{size} * recs), 0);
  const auto fill = [&](const char* key, u32 bit, u32 at) {
    std::istringstream in(a.key(key, ""));
    u32 i = 0;
    for (std::string one; std::getline(in, one, ',') && i < recs; ++i) {
      if ((fields & bit) != 0 && one != "-") {
        memcpy(records.data() + i * size + at, one.data(), std::min<size_t>(one.size(), 24));
      }
    }
  };
  fill("rmsgid", 0x1, msgIdAt);
  fill("rgroupid", 0x4, groupIdAt);
  std::vector<VKRR> responses(std::max<u32>(1, recs), VKRR{9, 9});
  static u8 somewhere[8];
  pmo.PutMsgRecPtr = fields != 0 ? somewhere : nullptr;
  pmo.ResponseRecPtr = recs != 0 ? somewhere : nullptr;
  u32 cc = 9, reason = 9;
  zsqVKPUT(ctx(), entryHandle(a.word(0, "c")), spiWord(a), entryHandle(a.word(1, "h")), &md, &pmo,
           fields != 0 ? records.data() : nullptr, recs != 0 ? responses.data() : nullptr,
           static_cast<i32>(data.size()), data.data(), liveStatus(a), &cc, &reason);
  Result r(cc, reason);
  descriptorFields(r, &md);
  std::string resp, ids, correls;
  for (u32 i = 0; i < recs; ++i) {
    resp += (i == 0 ? "" : ",") + std::to_string(responses[i].CompCode) + "/" +
            std::to_string(responses[i].Reason);
    if ((fields & 0x1) != 0) ids += (i == 0 ? "" : ",") + hexBytes(records.data() + i * size + msgIdAt, 24);
    if ((fields & 0x2) != 0) {
      correls += (i == 0 ? "" : ",") + hexBytes(records.data() + i * size + correlIdAt, 24);
    }
  }
  r.put("resp", resp.empty() ? "-" : resp).put("rmsgids", ids.empty() ? "-" : ids);
  r.put("rcorrelids", correls.empty() ? "-" : correls);
  r.put("known", pmo.KnownDestCount).put("unknown", pmo.UnknownDestCount);
  r.put("invalid", pmo.InvalidDestCount);
  r.put("rq", text(pmo.ResolvedQName, 48));
  return r;
}

inline const bool kListVerbsAdded = [] {
  verbs().insert({{"lopen", lopen}, {"lput", lput}});
  return true;
}();

}  // namespace kverbs
