// Cost of the recoverable shared-memory list against a plain one: one
// element added at the end of a 1000-element list of quick cells in a
// shared set and removed again, each change completed, against the same
// two changes on an intrusive pointer-linked list in private memory.  The
// subpool is built in the program's data root (benchroot.h) and removed
// when the program ends.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "benchroot.h"
#include "lcs.h"
#include "xcs.h"
#include "xihsubpool.h"

namespace {

constexpr int kMembers = 1000;

struct Cell {
  u32 Id;
  FNCLinkField Field;
};

struct SharedList {
  xihSubpoolCtl* sp = nullptr;
  HSHMEMS set = NULL_HSHMEMS;
  HQCB cells{};
  FNCLinkAnchor* anchor = nullptr;
  FNCLinkHeader* header = nullptr;
  HQC extra{};
  bool ok = false;

  // Built in the program's data root before the benchmarks (benchroot.h).
  std::string start() {
    const std::string& root = vkmbench::dataRoot();
    const std::string name = "LBENCH" + std::to_string(getpid());
    xcsRC rc = xstSharedMemInitPhase1(name.c_str(), 0x1000, root.c_str(), &sp);
    if (rc != 0) return vkmbench::failed("xstSharedMemInitPhase1 subpool " + name, rc);
    HSHMEMB first{};
    HMTX m{};
    rc = xcsCreateSharedMemSet2(sp->Handle, "LISTS", nullptr, 0, 1 << 20,
                                sizeof(FNCLinkAnchor) + sizeof(FNCLinkHeader), xcsSHM_GROWABLE,
                                &set, &first, &m);
    if (rc != 0) return vkmbench::failed("xcsCreateSharedMemSet2 LISTS", rc);
    void* p = nullptr;
    rc = xcsHSHMEMBtoPTRFn(&first, &p);
    if (rc != 0) return vkmbench::failed("xcsHSHMEMBtoPTRFn of the set's first block", rc);
    anchor = static_cast<FNCLinkAnchor*>(p);
    header = reinterpret_cast<FNCLinkHeader*>(anchor + 1);
    rc = xcsAllocateQuickCellBlock(set, sizeof(Cell), 256, &cells);
    if (rc != 0) return vkmbench::failed("xcsAllocateQuickCellBlock", rc);
    HQC master{};
    rc = xcsAllocateQuickCell(cells, &master);
    if (rc != 0) return vkmbench::failed("xcsAllocateQuickCell (master)", rc);
    lcsFNCLinkAnchorInit(anchor);
    lcsFNCLinkHeaderInit(header, master, offsetof(Cell, Field));
    for (int i = 0; i < kMembers; ++i) {
      HQC c{};
      rc = xcsAllocateQuickCell(cells, &c);
      if (rc != 0) return vkmbench::failed("xcsAllocateQuickCell (member)", rc);
      lcsFNCLinkAdd(anchor, header, &c, lcsADD_LAST, &NULL_HQC);
      lcsFNCLinkComplete(anchor);
    }
    ok = xcsAllocateQuickCell(cells, &extra) == 0;
    return ok ? std::string() : std::string("no cell");
  }
  void end() {
    if (!xcsIsNullHSHMEMS(set)) {
      xcsDisconnectSharedMem(set);
      xcsDestroySharedMemSet(set, 0);
    }
    if (sp != nullptr) xstSharedMemTermPhase2(sp);
  }
};

SharedList list;
const bool registered = (vkmbench::atSetUp([] { return list.start(); }, [] { list.end(); }), true);

void BM_SharedListAddRemove(benchmark::State& state) {
  if (!list.ok) {
    state.SkipWithError("no test subpool");
    return;
  }
  for (auto _ : state) {
    lcsFNCLinkAdd(list.anchor, list.header, &list.extra, lcsADD_LAST, &NULL_HQC);
    lcsFNCLinkComplete(list.anchor);
    lcsFNCLinkRemove(list.anchor, list.header, &list.extra, lcsANCHOR_TAKE_OUT);
    lcsFNCLinkComplete(list.anchor);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SharedListAddRemove);

struct Node {
  Node* next;
  Node* prev;
  u32 id;
};

void BM_PrivateListAddRemove(benchmark::State& state) {
  static Node nodes[kMembers + 2];
  Node* head = &nodes[0];
  head->next = head->prev = head;
  auto addLast = [head](Node* n) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
  };
  for (int i = 1; i <= kMembers; ++i) addLast(&nodes[i]);
  Node* extra = &nodes[kMembers + 1];
  for (auto _ : state) {
    addLast(extra);
    benchmark::ClobberMemory();
    extra->prev->next = extra->next;
    extra->next->prev = extra->prev;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PrivateListAddRemove);

}  // namespace
