// The attributes of objects inquired through the service-provider inquire
// of one object, as the tests of the default objects read them.
//
//   objinq <queue manager> <kind>:<name>...
//
// kind: local, model, alias, remote, process, namelist.  For each object it
// prints "<name> cc=<n> reason=<n> <selector>=<value>... descr=<text>", the
// integers of its kind in the order of kSelectors and the description with
// its trailing blanks cut.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lpi.h"

namespace {

struct KindSelectors {
  const char* Kind;
  i32 Type;
  VKLONG Descr;
  std::vector<VKLONG> Ints;
};
// DEFSOPT 4, DEFPSIST 5, DEFTYPE 7, USAGE 12, MAXMSGL 13, MAXDEPTH 15,
// SHARE 23, TRIGTYPE 28, QDEPTHLO 41, APPLTYPE 1.
const KindSelectors kSelectors[] = {
    {"local", lpiOT_LOCAL_Q, 2013, {15, 13, 23, 4, 5, 12, 41, 28}},
    {"model", lpiOT_MODEL_Q, 2013, {15, 13, 23, 4, 5, 12, 41, 28, 7}},
    {"alias", lpiOT_ALIAS_Q, 2013, {5}},
    {"remote", lpiOT_REMOTE_Q, 2013, {5}},
    {"process", lpiOT_PROCESS, 2011, {1}},
    {"namelist", lpiOT_NAMELIST, 2009, {}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char qm[48];
  memset(qm, ' ', sizeof qm);
  memcpy(qm, argv[1], std::min(strlen(argv[1]), sizeof qm));
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, reason = 0;
  VKCONN(qm, &hconn, &cc, &reason);
  printf("conn cc=%d reason=%d\n", static_cast<int>(cc), static_cast<int>(reason));
  if (cc == VKCC_FAILED) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return 2;
    const std::string kind = item.substr(0, colon), name = item.substr(colon + 1);
    const KindSelectors* k = nullptr;
    for (const KindSelectors& s : kSelectors)
      if (kind == s.Kind) k = &s;
    if (k == nullptr) return 2;
    LOS los{};
    memcpy(los.StrucId, "LOS ", 4);
    los.Version = lpiLOS_VERSION_1;
    los.ObjectType = k->Type;
    memset(los.ObjectName, ' ', sizeof los.ObjectName);
    memcpy(los.ObjectName, name.data(), std::min(name.size(), sizeof los.ObjectName));
    memset(los.UserIdentifier, ' ', sizeof los.UserIdentifier);
    std::vector<VKLONG> selectors = k->Ints;
    selectors.push_back(k->Descr);
    std::vector<VKLONG> ints(k->Ints.size());
    char descr[65] = {};
    lpiSPIInq1(hconn, &los, static_cast<VKLONG>(selectors.size()), selectors.data(),
               static_cast<VKLONG>(ints.size()), ints.data(), 64, descr, &cc, &reason);
    std::string text(descr, 64);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    printf("%s cc=%d reason=%d", name.c_str(), static_cast<int>(cc), static_cast<int>(reason));
    for (size_t s = 0; s < ints.size(); ++s)
      printf(" %d=%d", static_cast<int>(k->Ints[s]), static_cast<int>(ints[s]));
    printf(" descr=%s\n", text.c_str());
  }
  VKDISC(&hconn, &cc, &reason);
  printf("disc cc=%d reason=%d\n", static_cast<int>(cc), static_cast<int>(reason));
  return 0;
}
