// The queue layer's test world, shared by the queue tests and their victim
// program (progs/aqvictim.cpp): one set of the test's subpool whose first
// block holds the session anchor, the object entries and the cursors that
// the processes pass between them.  The same set stands for the queue
// layer's QueueSessionSegment and holds the data-file layer's global block.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "aq.h"
#include "xcs.h"

namespace qftest {

inline constexpr char kSetName[] = "AQTESTSET";
inline constexpr u32 kSetSize = 8 * 1024 * 1024;
inline constexpr u32 kEntries = 4;

struct Shared {
  LSAB Anchor;
  HSHMEMB Entry[kEntries];
  HQC Cursor[kEntries];
  u32 Result[kEntries];  // a victim's last code
  i32 Pid[kEntries];     // and its process id
  char DataDir[256];
};

// One thread's data-layer anchor and caller context, in private memory.
struct Thread {
  ATAB Anchor{};
  KernelCallerContext Context{};
  explicit Thread(HSUBPOOL subpool) {
    memcpy(Anchor.EyeCatcher, "ATAB", 4);
    Context.Subpool = subpool;
    Context.DataThreadBlock = &Anchor;
    ATABConnArea& c = Anchor.ConnectionArea;
    c.State = 1;
  }
  KernelCallerContext* ctx() { return &Context; }
};

inline LQH* entryAt(const HSHMEMB& h) {
  void* p = nullptr;
  xcsHSHMEMBtoPTRFn(&h, &p);
  return static_cast<LQH*>(p);
}

// A local queue's attribute record (576 bytes of the 816).
inline void localAttributes(u8* a, const char* name, u32 qtype = aqqQTYPE_LOCAL) {
  memset(a, 0, aqqATTR_AREA);
  memcpy(a, qtype == aqqQTYPE_MODEL ? aqqEYE_MODEL : aqqEYE_LOCAL, 4);
  aqSetWord(a, aqa::Version, 4);
  memset(a + 8, ' ', 48);
  memcpy(a + 8, name, strlen(name));
  aqSetWord(a, aqa::QType, qtype);
  aqSetWord(a, aqa::DefinitionType, qtype == aqqQTYPE_MODEL ? 2 : 1);
  aqSetWord(a, aqa::Word272, 1000);
  aqSetWord(a, aqa::CurrentDepth, 7);
}

// Fills entry i of the world as a local queue whose file is name.
inline void makeEntry(LQH* e, const HSHMEMB& self, const char* fileName, u32 id) {
  memset(e, 0, sizeof *e);
  memcpy(e->StrucId, "LQH ", 4);
  e->OwnHandle = self;
  e->ObjType = 0x10001;
  e->AttrLength = 576;
  localAttributes(e->Attributes, fileName);
  memcpy(e->Detail.EyeCatcher, "LOCD", 4);
  e->Detail.Qid = QID{id, 1};
  snprintf(e->Detail.RealName, sizeof e->Detail.RealName, "%s", fileName);
}

// Connects a process to the world: the subpool, the set, the anchor, the
// data-file layer and the queue layer's global heap; fills the thread.
inline xcsRC connectWorld(const char* subpoolName, HSUBPOOL* subpool, Shared** world) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_NONPERSISTENT, subpoolName, nullptr, subpool);
  if (rc != 0) return rc;
  HSHMEMS set{};
  HSHMEMB first{};
  HMTX mutex{};
  rc = xcsConnectSharedMem(*subpool, kSetName, 0, &set, &first, &mutex);
  if (rc != 0) return rc;
  void* p = nullptr;
  rc = xcsHSHMEMBtoPTRFn(&first, &p);
  if (rc != 0) return rc;
  *world = static_cast<Shared*>(p);
  labpSessionAnchor = &(*world)->Anchor;
  void* g = nullptr;
  if (xcsHSHMEMBtoPTRFn(&labpSessionAnchor->DataLayerArea.QueueLayerBlock, &g) == 0)
    aqipGData = static_cast<AQMG*>(g);
  return 0;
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

}  // namespace qftest
