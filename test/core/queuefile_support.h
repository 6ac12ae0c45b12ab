// The queue layer's tests on the catalogue's test queue manager (cattest.h):
// its session anchor, sets, entries and thread anchor, with a block of the
// queue set that the tests and their victim program (progs/aqvictim.cpp)
// share: the entries they work on, a cursor each, and the victim's code
// and process id.
#pragma once

#include <sys/mman.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aq.h"
#include "cattest.h"
#include "xcs.h"

namespace qftest {

inline constexpr u32 kEntries = 4;

struct Shared {
  HSHMEMB Entry[kEntries];
  HQC Cursor[kEntries];
  u32 Result[kEntries];  // a victim's last code
  i32 Pid[kEntries];     // and its process id
  char DataDir[256];
};

inline LQH* entryAt(const HSHMEMB& h) {
  void* p = nullptr;
  xcsHSHMEMBtoPTRFn(&h, &p);
  return static_cast<LQH*>(p);
}

// A handle as one argument of a program and back.
inline std::string handleText(const HSHMEMB& h) {
  const u32* w = reinterpret_cast<const u32*>(&h);
  std::string t;
  char word[12];
  for (u32 i = 0; i < sizeof h / 4; ++i) {
    snprintf(word, sizeof word, "%s%08X", i == 0 ? "" : ".", w[i]);
    t += word;
  }
  return t;
}
inline HSHMEMB handleOf(const char* text) {
  HSHMEMB h{};
  u32* w = reinterpret_cast<u32*>(&h);
  for (u32 i = 0; i < sizeof h / 4 && *text != '\0'; ++i) {
    w[i] = static_cast<u32>(strtoul(text, const_cast<char**>(&text), 16));
    if (*text == '.') ++text;
  }
  return h;
}

// A victim or peer program's world: the queue manager attached as argv[1],
// the thread's queue layer started, the global queue heap bound when it
// exists, and the block shared with the test (argv[2]); null when it
// cannot be reached.
inline Shared* attachWorld(cattest::QMgr& qm, char** argv) {
  if (!qm.attach(argv[1]).ok()) return nullptr;
  qm.atab()->ConnectionArea.State = 1;
  Shared* w = nullptr;
  const HSHMEMB shared = handleOf(argv[2]);
  if (xcsHSHMEMBtoPTRFn(&shared, reinterpret_cast<void**>(&w)) != 0) return nullptr;
  void* g = nullptr;
  if (xcsHSHMEMBtoPTRFn(&qm.asab().QueueLayerBlock, &g) == 0) aqipGData = static_cast<AQMG*>(g);
  return w;
}

// The start every peer and victim program shares:
//   <program> <queue manager> <shared block> <op> <entry> [more...]
// the world attached, the op and the entry it works on (an index below
// kEntries), and the program's process id noted in the shared block
// beside that entry.  False on bad arguments or a world that cannot be
// reached (the program then exits 2).
struct PeerStart {
  Shared* W = nullptr;
  ThreadData* Td = nullptr;
  std::string Op;
  int Index = 0;
  LQH* Entry = nullptr;
};
inline bool startPeer(cattest::QMgr& qm, int argc, char** argv, PeerStart* p) {
  if (argc < 5) return false;
  p->W = attachWorld(qm, argv);
  if (p->W == nullptr) return false;
  p->Td = qm.td();
  p->Op = argv[3];
  p->Index = atoi(argv[4]);
  if (p->Index < 0 || p->Index >= static_cast<int>(kEntries)) return false;
  p->Entry = entryAt(p->W->Entry[p->Index]);
  p->W->Pid[p->Index] = getpid();
  return true;
}

// A local queue's attribute record (576 bytes of the 816).
inline void localAttributes(u8* a, const char* name, u32 qtype = aqqQTYPE_LOCAL) {
  memset(a, 0, aqqATTR_AREA);
  memcpy(a, qtype == aqqQTYPE_MODEL ? aqqEYE_MODEL : aqqEYE_LOCAL, 4);
  aqSetWord(a, aqa::Version, 4);
  memset(a + 8, ' ', 48);
  memcpy(a + 8, name, strnlen(name, 48));
  aqSetWord(a, aqa::QType, qtype);
  aqSetWord(a, aqa::DefinitionType, qtype == aqqQTYPE_MODEL ? 2 : 1);
  aqSetWord(a, aqa::Word272, 1000);
  aqSetWord(a, aqa::CurrentDepth, 7);
}

// Makes a local queue's entry through the catalogue, with an attribute
// record the queue file layer accepts.
inline xcsRC makeQueue(ThreadData* td, const std::string& name, LQH** out) {
  cattest::CatalogueLock lock(td, aocLOCK_CHANGE);
  if (lock.Code != 0) return lock.Code;
  const xcsRC rc = cattest::makeEntry(td, name, aocTYPE_LOCAL_QUEUE, out);
  if (rc == 0) localAttributes((*out)->Attributes, name.c_str());
  return rc;
}

inline std::string fileBytes(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

inline long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace qftest

namespace qftest {

// One queue operation: its context and its bracket around work(ctx).
template <class Fn>
xcsRC runOp(KernelCallerContext* caller, LQH* entry, Fn work) {
  aqipThread ctx;
  aqsInitContext(&ctx, caller, entry);
  xcsRC rc = 0;
  sigjmp_buf jump;
  AQS_START_QOP(rc, &ctx, entry, jump);
  if (rc == 0) {
    rc = work(&ctx);
    rc = aqsCompleteQOp(&ctx, entry, rc);
  }
  return rc;
}

// Access as the operations layer does it: control block and header in the
// bracket, the marks after, the control block freed again on failure.
inline xcsRC access(KernelCallerContext* caller, LQH* entry) {
  AQLayerBlock* b = aqEntryBlock(entry);
  if (b->Flags & aqf::Accessed) return 0;
  const xcsRC rc = runOp(caller, entry, [&](aqipThread* ctx) {
    xcsRC r = aqsInitQCtl(ctx, entry);
    if (r == 0) r = aqqAccessQueue(ctx, entry);
    if (r == 0) {
      if (aqWord(aqEntryAttrs(entry), aqa::QType) == aqqQTYPE_LOCAL) b->Flags |= aqf::Local;
      b->Flags |= aqf::Accessed | aqf::NoAttach | aqf::SharedSet;
    } else {
      aqsReleaseQCtl(ctx, entry);
    }
    return r;
  });
  aqipThread ctx;
  aqsInitContext(&ctx, caller, entry);
  aqpClose(&ctx, entry);
  return rc;
}

// The file address the queue layer builds, for the caller that creates
// the file before the queue layer writes it.
inline ADHA fileAddress(LQH* entry) {
  ADHA a{};
  memcpy(a.EyeCatcher, "ADHA", 4);
  a.Version = aqsADHA_COMPLETE;
  snprintf(a.FileName, sizeof a.FileName, "%s", aqEntryRealName(entry));
  a.FileId[0] = aqEntryQid(entry).Hash;
  a.FileId[1] = aqEntryQid(entry).Uid;
  return a;
}

// Creates the file and writes a new queue file into it.
inline xcsRC create(KernelCallerContext* caller, LQH* entry) {
  const ADHA a = fileAddress(entry);
  xcsRC rc = adhCreate(caller, &a, adhCREATE_REPLACE, 0);
  if (rc != 0) return rc;
  aqipThread ctx;
  aqsInitContext(&ctx, caller, entry);
  rc = aqqCreateQueue(&ctx, entry, aqEntryAttrs(entry), 1);
  aqpClose(&ctx, entry);
  return rc;
}

// A real memory fault: a store to a page mapped without access.  (A store
// through a null pointer would be stopped by the undefined-behaviour
// checks of a sanitizer build before it faulted.)
inline void faultNow() {
  static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace qftest
