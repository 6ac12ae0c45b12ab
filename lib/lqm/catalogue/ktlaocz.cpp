// Dynamic, temporary and zombie queues and the ghost pools.
//
// Opening a model queue makes a dynamic queue in two steps: the entry is
// raised as a held zombie under a name chosen from the caller's template
// (aocCreateZombieQueue), then the creation is performed and completed
// (aocCreateDynamicQueue).  A dynamic queue's file is named from QIDs (its
// ghost name), so that when it is deleted while its model exists the entry
// and file can wait in the model's ghost pool and serve the next dynamic
// queue of that model under its new name.  A deleted queue that a unit of
// work still holds messages of stays a zombie until it is unused.
//
// Each pool keeps a spare count that the checkpoint adapts to the takes and
// offers it saw; the counts survive restarts in the "GhostPools" stanza of
// the queue manager's qmstatus.ini, rewritten through the ini layer's
// crash-safe edit.  Ghosts themselves survive in the index (letter 'G').
//
// Everything here runs under the catalogue lock in mode 65; a pool and its
// ghosts change under the model's entry mutex (lib/lqm/catalogue/README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aocg.h"
#include "aocint.h"
#include "aqm.h"
#include "xcsini.h"
#include "zut.h"

using namespace aoc;

namespace {

constexpr u32 kKeptGhost = aocFLAG_GHOST_NAMED | aocFLAG_POOLED;           // 0x4800
constexpr u32 kKeptGhostMask = kKeptGhost | aocFLAG_FINAL;                 // 0x6800
// An entry loaded from the index as a ghost: 'G', not temporary.
constexpr u32 kLoadedGhostMask = aocFLAG_POOLED | aocFLAG_REUSABLE | aocFLAG_TEMPORARY;  // 0x1802
// Deletion options of this unit (aocDeleteObject).
constexpr u32 kDeleteDynamic = aocDEL_INDEX | aocDEL_LOG | aocDEL_AUTHORITY;  // 13
constexpr u32 kDeleteTemporaryDynamic = aocDEL_INDEX | aocDEL_AUTHORITY;      // 9
constexpr u32 kDeleteGhost = aocDEL_INDEX | aocDEL_ENTRY | aocDEL_RELEASE;    // 19
static_assert(kDeleteDynamic == 13 && kDeleteTemporaryDynamic == 9 && kDeleteGhost == 19);
// The dynamic part of a name: 16 hexadecimal digits, then one suffix
// character on the later attempts.
constexpr u32 kDigits = 16;
constexpr i32 kLastStar = 32;
constexpr u32 kSuffixAttempts = 9;
// The free places of a model without a pool.
constexpr i32 kNoPoolPlaces = 10;
// The browse callback's drop answer, and room for the status file's path.
constexpr u32 kDropStanza = 11;
constexpr u32 kStatusPathLength = 4096 + 256;

// The entry an unfinished creation, completion or deletion works on: that
// operation, or the reaper after it, decides what becomes of it.
bool pendingEntry(const LQH* e) {
  const ASAB* sa = session();
  constexpr u32 kWorking = asabPENDING_CREATE | asabPENDING_COMPLETE | asabPENDING_DELETE;
  return sa != nullptr && (sa->PendingOperation & kWorking) != 0 &&
         xcsSameHSHMEMB(sa->PendingEntry, e->OwnHandle);
}
bool temporary(const LQH* e) { return (e->Detail.Flags & aocFLAG_TEMPORARY) != 0; }
bool running() {
  return labpSessionAnchor != nullptr &&
         labpSessionAnchor->StatusBlock.Status == zslSTATUS_RUNNING;
}
AOCG* poolOf(const LQH* model) {
  AOCG* g = xcsIsNullHSHMEMB(model->Detail.GhostLink) ? nullptr
                                                       : zslBlock<AOCG>(model->Detail.GhostLink);
  return g != nullptr && memcmp(g->EyeCatcher, "AOCG", 4) == 0 ? g : nullptr;
}
LQH* entryOf(const HSHMEMB& h) { return xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<LQH>(h); }

// The entry of a model looked up by its QID; null when it is gone, not a
// model, a zombie or damaged.  Other look-up failures are in rc.
LQH* modelByQid(ThreadData* td, const QID& qid, xcsRC* rc) {
  LQH* m = nullptr;
  *rc = aotLocateEntryByQid(td, qid.Hash, qid.Uid, &m, 0);
  if (*rc == arcE_OBJECT_NOT_FOUND || *rc == arcW_OBJECT_WOUNDED) *rc = 0;
  else if (*rc == 0 && m->ObjType == aocTYPE_MODEL_QUEUE &&
           (m->Detail.Flags & aocFLAG_ZOMBIE) == 0)
    return m;
  return nullptr;
}

// The ghost name's model QID: "!!GHOST!<hash>!<uid>!..." in ObjName.
bool modelOfGhostName(const LQH* e, QID* model) {
  char name[aocNAME_LEN + 1] = {};
  memcpy(name, e->ObjName, aocNAME_LEN);
  const u32 mark = sizeof aocGHOST_MARK - 1;
  if (strncmp(name, aocGHOST_MARK, mark) != 0) return false;
  unsigned hash = 0;
  int uid = 0;
  if (sscanf(name + mark, "%X!%d!", &hash, &uid) != 2) return false;
  *model = QID{hash, static_cast<u32>(uid)};
  return true;
}

void traceGhost(const char* what, const LQH* e) {
  char text[256];
  snprintf(text, sizeof text, "%s: Objname(%.48s) RealName(%.129s)", what, e->ObjName,
           e->Detail.RealName);
  xtr_text(text);
}

// Takes the catalogue lock in mode 65 for the start-up passes unless this
// thread holds the catalogue mutex already; releases what it took.
struct StartupLock {
  explicit StartupLock(ThreadData* td) : td_(td) {}
  xcsRC take() {
    u32 owned = 0;
    const APAB* p = apiProcessArea();
    if (p != nullptr && xcsQueryMutexSem(p->CatalogueMutex, &owned) == 0 && owned != 0) return 0;
    const xcsRC rc = aouLockObjectCatalogue(td_, aocLOCK_CHANGE);
    taken_ = rc == 0;
    return rc;
  }
  xcsRC give() { return taken_ ? aouUnlockObjectCatalogue(td_, aocLOCK_CHANGE) : 0; }

 private:
  ThreadData* td_;
  bool taken_ = false;
};

// The file whose "GhostPools" stanza holds the spare counts:
// <data directory>[/]qmgrs/<directory>/qmstatus.ini, both names from the
// session anchor.  The directory must be one path component; a name that
// would not fit is refused.
bool statusFile(char* path, u32 size) {
  const LSAB* a = labpSessionAnchor;
  if (a == nullptr) return false;
  const size_t prefix = strnlen(a->Prefix, sizeof a->Prefix);
  const size_t dir = strnlen(a->DirectoryName, sizeof a->DirectoryName);
  if (prefix == 0 || prefix == sizeof a->Prefix || dir == 0 || dir == sizeof a->DirectoryName ||
      memchr(a->DirectoryName, '/', dir) != nullptr || strcmp(a->DirectoryName, ".") == 0 ||
      strcmp(a->DirectoryName, "..") == 0)
    return false;
  const char* slash = a->Prefix[prefix - 1] == '/' ? "" : "/";
  const int n = snprintf(path, size, "%s%sqmgrs/%s/qmstatus.ini", a->Prefix, slash,
                         a->DirectoryName);
  return n > 0 && static_cast<u32>(n) < size;
}

// The queue's storage accessed before a step that needs its attributes;
// damage found on the way is marked.
void accessUnlessAccessed(ThreadData* td, LQH* e) {
  if ((e->QueueBlock.Flags & aqsFLAG_ACCESSED) != 0 || aouLockQHandle(td, e) != 0) return;
  if (aqmDoAccessQueue(td, e) == lrcE_OBJECT_DAMAGED) aocMarkDamagedObject(td, e);
  aouUnlockQHandle(td, e);
}

}  // namespace

// A model's saved spare count (a private list).
struct AOCSavedPool {
  AOCSavedPool* Next;
  char Name[aocNAME_LEN];  // blank-padded
  i32 SpareCount;
};
using SavedPool = AOCSavedPool;

// The browse parameters of the "GhostPools" callbacks.
struct AOCGhostBrowse {
  u32 Mode;  // aocGHOST_READ or aocGHOST_SAVE
  xcsRC Result;
  HSUBPOOL Subpool;
  const char* Path;
  SavedPool* Records;
  u32 Count;
};
inline constexpr u32 aocGHOST_READ = 0;
inline constexpr u32 aocGHOST_SAVE = 1;

XCS_API u32 aocGhostPoolsCB(void* userData, StanzaLine* first, StanzaLine* header,
                            StanzaLine* last);
XCS_API u32 aocGhostPoolsCB_read(AOCGhostBrowse* browse, const StanzaLine* line);

namespace {

void freeRecords(SavedPool* r) {
  while (r != nullptr) {
    SavedPool* next = r->Next;
    xcsFreeMem(fn03::component, r);
    r = next;
  }
}

xcsRC pushRecord(SavedPool** list, const char* name, size_t length, i32 spare) {
  void* p = nullptr;
  const xcsRC rc = xcsGetMem(fn03::aocGhostPoolsCB_read, sizeof(SavedPool), 0, &p);
  if (rc != 0 || p == nullptr) return rc != 0 ? rc : xecS_E_NONE;
  auto* r = static_cast<SavedPool*>(p);
  memset(r->Name, ' ', sizeof r->Name);
  memcpy(r->Name, name, length < sizeof r->Name ? length : sizeof r->Name);
  r->SpareCount = spare;
  r->Next = *list;
  *list = r;
  return 0;
}

// A spare count read back from the file (decimal; anything else counts
// 0), held to what a pool may have.
i32 savedCount(const char* text) {
  const long long v = strtoll(text, nullptr, 10);
  return v < 0 ? 0 : v > aocSPARE_MAX ? aocSPARE_MAX : static_cast<i32>(v);
}

// The resize of one pool's spare count from what its last interval saw;
// every operation on signed 32-bit values, divisions truncating toward
// zero.  Wider intermediates keep large counters from overflowing, and an
// interval without takes but with satisfied ones (counters that another
// process changed beside us) divides by nothing.
i32 resizedSpareCount(const AOCG& g) {
  const int64_t G = g.GetRequests, H = g.GetsSatisfied, P = g.PutRequests, A = g.PutsAccepted,
                S = g.SpareCount, C = g.GhostCount;
  int64_t next = S;
  const auto grow = [&] { return (11 * S + 9) / 10; };
  if (G == H) {
    if (C > 2) next = (8 * C + 9) / 10;
  } else if (P == A) {
    next = grow();
  } else {
    const int64_t share = G != 0 ? ((P + G) * (G - H)) / G : 0;
    const int64_t n = (share + S + 1) / 2;
    next = n > S ? n : grow();
  }
  if (next > aocSPARE_MAX) next = aocSPARE_MAX;
  if (next < INT32_MIN) next = INT32_MIN;
  return static_cast<i32>(next);
}

// Releases reusable ghosts from the top of the stack while the pool holds
// more than its spare count; ghosts whose deletion is still under way are
// passed over.  A failed deletion ends this pool's release unreported.
void releaseSurplus(ThreadData* td, AOCG* g) {
  HSHMEMB* link = &g->FirstGhost;
  while (g->SpareCount < g->GhostCount) {
    LQH* ghost = entryOf(*link);
    if (ghost == nullptr) break;
    if ((ghost->Detail.Flags & aocFLAG_REUSABLE) == 0) {
      link = &ghost->Detail.GhostLink;
      continue;
    }
    *link = ghost->Detail.GhostLink;
    --g->GhostCount;
    ghost->Detail.Flags |= aocFLAG_FINAL;
    ghost->Detail.GhostLink = NULL_HSHMEMB;
    traceGhost("aocReleaseFromGhostPool", ghost);
    if (aocDeleteObject(td, ghost, kDeleteGhost) != 0) break;
  }
}

// The next name to try: the template's digits in place, and on a later
// attempt its suffix character.
struct NameChoice {
  char Name[aocNAME_LEN];
  u32 Attempts = 1;
  i32 SuffixAt = -1;
};

xcsRC chooseName(ThreadData* td, const char* nameTemplate, NameChoice* c) {
  memcpy(c->Name, nameTemplate, aocNAME_LEN);
  i32 star = -1;
  if (zapCheckValidName(c->Name, zapNAME_GENERIC_OK, &star) != 0 || star > kLastStar)
    return lrcE_DYNAMIC_Q_NAME_ERROR;
  if (star < 0) return 0;
  xcsUNIQUETAG tag{};
  const xcsRC rc = xcsGetUniqueTag(&tag, td->Subpool);
  if (rc != 0) return unexpected(fn03::aocCreateZombieQueue, 3, rc);
  char digits[kDigits + 1];
  snprintf(digits, sizeof digits, "%08X%08X", tag.Seconds, tag.Counter);
  memcpy(c->Name + star, digits, kDigits);
  if (star < kLastStar) {
    c->Attempts = kSuffixAttempts;
    c->SuffixAt = star + static_cast<i32>(kDigits);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dynamic queues.

XCS_API xcsRC aocCreateZombieQueue(ThreadData* td, LQH* model, const char* nameTemplate,
                                   LQH** entry) {
  XTR_FUNCTION(fn03::aocCreateZombieQueue);
  u8 attrs[aocATTR_MAX];
  memcpy(attrs, model->Attributes, sizeof attrs);
  memcpy(attrs, "LLQA", 4);
  aocSetAttrWord(attrs, aocATTR_VERSION, 4);
  aocSetAttrWord(attrs, aocATTR_Q_TYPE, 1);
  char modelName[aocNAME_LEN];
  memcpy(modelName, model->ObjName, sizeof modelName);
  // The creation reads only the model's QID; the model itself may go while
  // its mutex is released, so a holder of the QID stands in for it.
  LQH modelQid{};
  modelQid.Detail.Qid = model->Detail.Qid;

  // The catalogue lock comes before any entry mutex.
  if (aouUnlockQHandle(td, model) != 0) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);

  NameChoice choice;
  rc = chooseName(td, nameTemplate, &choice);
  const bool named = rc == 0;
  for (u32 attempt = 0; named && attempt < choice.Attempts; ++attempt) {
    if (attempt > 0) choice.Name[choice.SuffixAt] = static_cast<char>('0' + attempt - 1);
    LQH* found = nullptr;
    rc = aouLocateEntry(td, choice.Name, aocNAME_LEN, aocTYPE_ANY_QUEUE, &found);
    if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = 0;
      break;
    }
    if (rc != 0 && rc != arcW_OBJECT_WOUNDED) break;
    rc = lrcE_OBJECT_ALREADY_EXISTS;
    if (choice.SuffixAt < 0) break;
  }

  LQH* ghost = nullptr;
  if (rc == 0) {
    LQH* m = nullptr;
    rc = aocEnquireObject(td, modelName, aocNAME_LEN, aocTYPE_MODEL_QUEUE, nullptr, &m,
                          aocLOCK_KEEP_ENTRY);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      u32 taken = 0;
      if (rc == 0) aocGetFromGhostPool(td, m, &ghost, &taken);
      rc = aouUnlockQHandle(td, m);
    } else if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = 0;
    } else {
      rc = unexpected(fn03::aocCreateZombieQueue, 4, rc);
    }
  }
  if (rc == 0) {
    memcpy(attrs + aocATTR_NAME, choice.Name, aocNAME_LEN);
    LQH* e = ghost;
    rc = aocCreateZombie(td, attrs, aocTYPE_LOCAL_QUEUE, choice.Name, aocNAME_LEN,
                         aocATTR_QUEUE, &modelQid, &e);
    if (rc == 0) {
      e->Detail.Flags |= aocFLAG_HELD;
      e->Detail.ModelQid = modelQid.Detail.Qid;
      *entry = e;
      XTR_RETURN(0);
    }
  }
  XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)));
}

XCS_API xcsRC aocCreateDynamicQueue(ThreadData* td, LQH* model, LQH* entry, const void* creator) {
  XTR_FUNCTION(fn03::aocCreateDynamicQueue);
  LQH* e = entry;
  xcsRC rc = aocUpdateTriggerers(td, e->Attributes, aocTYPE_LOCAL_QUEUE, e->ObjName, e);
  if (rc != 0) XTR_RETURN(rc);
  rc = aouLockQHandle(td, e);
  if (rc != 0) XTR_RETURN(rc);
  const bool temp = temporary(e);
  const u32 mode = temp && e->Detail.ReuseCount != 0 ? aocMODE_ACCEPT : aocMODE_LOG | aocMODE_ACCEPT;
  rc = aocPerformCreation(td, e, creator, mode);
  if (rc == 0) {
    if (!temp && (e->Detail.Flags & aocFLAG_REUSABLE) == 0) {
      rc = aqmUpdateQAttrs(td, e, e->Attributes);
    } else if ((e->QueueBlock.Flags & aqsFLAG_ACCESSED) == 0) {
      aqmDoAccessQueue(td, e);
    }
    e->Detail.Flags &= ~aocFLAG_REUSABLE;
  }
  if (rc == 0) rc = aocCompleteCreation(td, e, temp ? aocMODE_ACCEPT : aocMODE_LOG | aocMODE_ACCEPT);
  if (rc == 0) {
    rc = gpiCopyAllObjectAuthority(td, nullptr, model->ObjName, e->ObjName, aocTYPE_ANY_QUEUE,
                                   temp ? 1 : 0);
  }
  if (rc == 0) {
    const Entity who(creator);
    rc = gpiSetInitAuthority(td, nullptr, &who.Zed, gpiENTITY_USER, e->ObjName,
                             aocTYPE_LOCAL_QUEUE);
  }
  if (rc == 0) XTR_RETURN(0);
  XTR_RETURN(zutWorse(rc, aouUnlockQHandle(td, e)));
}

XCS_API xcsRC aocDeleteDynamicQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocDeleteDynamicQueue);
  if ((entry->Detail.Flags & aocFLAG_ZOMBIE) != 0) XTR_RETURN(0);
  entry->Detail.Flags |= aocFLAG_HELD;
  const xcsRC rc =
      aocDeleteObject(td, entry, temporary(entry) ? kDeleteTemporaryDynamic : kDeleteDynamic);
  XTR_RETURN(rc == 0 ? 0 : unexpected(fn03::aocDeleteDynamicQueue, 1, rc, entry));
}

XCS_API xcsRC aocDeleteZombieQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocDeleteZombieQueue);
  entry->Detail.Flags &= ~aocFLAG_HELD;
  if (unusedZombie(entry)) aocDeleteZombie(td, entry, nullptr, nullptr);
  XTR_RETURN(0);
}

// A zombie still held, referenced, holding uncommitted messages or named by
// the pending catalogue operation is left alone whoever asks: freeing it
// would lose what its units of work or that operation still need.
XCS_API xcsRC aocDeleteZombie(ThreadData* td, LQH* entry, FNCLinkHeader* chain,
                              FNCLink* position) {
  XTR_FUNCTION(fn03::aocDeleteZombie);
  LQH* e = entry;
  if (!unusedZombie(e) || pendingEntry(e)) XTR_RETURN(0);
  const bool walking = chain != nullptr && position != nullptr;
  Position at{chain, walking ? *position : FNCLink{}};
  if (walking) at = stepBack(at);
  xcsRC rc = aotRemoveEntries(td, e, 0);
  if (rc != 0) XTR_RETURN(rc);
  const u32 flags = e->Detail.Flags;
  const bool keep = (flags & kKeptGhostMask) == kKeptGhost;
  if (keep) {
    e->Detail.Flags |= aocFLAG_REUSABLE;
  } else if ((flags & (aocFLAG_POOLED | aocFLAG_FINAL)) == (aocFLAG_POOLED | aocFLAG_FINAL)) {
    // A ghost whose pool went before its deletion was complete: the
    // pooling kept its file, which nothing else would remove now.
    aodDelete(td, e, aocDEL_RELEASE);
  } else if (aocClass(e->ObjType) == aocTYPE_ANY_QUEUE) {
    aqmReleaseQueue(td, e);
  }
  if (!keep && e->ObjType == aocTYPE_NAMELIST) aotDeallocateNames(td, e->Attributes);
  aotDeallocateEntry(td, e);
  if (keep) {
    e->Detail.Flags &= ~(aocFLAG_DAMAGED | aocFLAG_CREATING | aocFLAG_ZOMBIE | aocFLAG_HELD);
  }
  if (walking) *position = at.At;
  XTR_RETURN(0);
}

XCS_API xcsRC aocDeleteTemporaryQueues(ThreadData* td) {
  XTR_FUNCTION(fn03::aocDeleteTemporaryQueues);
  xcsGuard<StartupLock> lock(td);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xcsRC rc = 0;
  const xcsRC walked =
      walkTable(fn03::aocDeleteTemporaryQueues, aocORIGINAL_QID, [&](LQH* e, const AOCS*, Position* at) {
        if (!temporary(e)) return true;
        accessUnlessAccessed(td, e);
        const u32 def = aocAttrWord(e->Attributes, aocATTR_Q_DEFINITION_TYPE);
        rc = deleteOnWalk(td, e, def == 3 ? aocDEL_UNLOGGED : aocDEL_USER, at);
        return rc == 0;
      });
  if (rc != 0 && !passes(rc)) rc = unexpected(fn03::aocDeleteTemporaryQueues, 1, rc);
  XTR_RETURN(zutWorse(zutWorse(rc, walked), lock.release()));
}

// ---------------------------------------------------------------------------
// Ghost pools.

XCS_API xcsRC aocCreateGhostPool(ThreadData*, LQH* model, i32 spareCount) {
  XTR_FUNCTION(fn03::aocCreateGhostPool);
  HSHMEMB h = NULL_HSHMEMB;
  const xcsRC rc =
      xcsAllocateMemBlock(session()->CatalogueSet, sizeof(AOCG), xcsSHM_CLEAR, &h, nullptr);
  AOCG* g = rc == 0 ? zslBlock<AOCG>(h) : nullptr;
  if (g == nullptr) XTR_RETURN(storage(fn03::aocCreateGhostPool, 1, rc != 0 ? rc : xecSTOP));
  memcpy(g->EyeCatcher, "AOCG", 4);
  g->SpareCount = spareCount;
  g->FirstGhost = NULL_HSHMEMB;
  model->Detail.GhostLink = h;
  XTR_RETURN(0);
}

XCS_API xcsRC aocDestroyGhostPool(ThreadData* td, LQH* model) {
  XTR_FUNCTION(fn03::aocDestroyGhostPool);
  AOCG* g = poolOf(model);
  if (g == nullptr) XTR_RETURN(0);
  xcsRC rc = 0;
  while (rc == 0 && g->GhostCount > 0) {
    LQH* ghost = entryOf(g->FirstGhost);
    if (ghost == nullptr) break;
    ghost->Detail.Flags |= aocFLAG_FINAL;
    g->FirstGhost = ghost->Detail.GhostLink;
    ghost->Detail.GhostLink = NULL_HSHMEMB;
    --g->GhostCount;
    if ((ghost->Detail.Flags & aocFLAG_REUSABLE) != 0) {
      rc = aocDeleteObject(td, ghost, kDeleteGhost);
      if (rc == arcE_OBJECT_IN_USE) rc = 0;
    } else {
      // Its deletion is still under way: it ends as a zombie of its own.
      rc = aoiRemoveEntry(td, ghost);
      if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
    }
  }
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocDestroyGhostPool, 1, rc, model));
  xcsFreeMemBlock(session()->CatalogueSet, model->Detail.GhostLink);
  model->Detail.GhostLink = NULL_HSHMEMB;
  XTR_RETURN(0);
}

XCS_API xcsRC aocMarkDynamicQForReuse(ThreadData* td, LQH* entry, u32* pooled) {
  XTR_FUNCTION(fn03::aocMarkDynamicQForReuse);
  *pooled = 0;
  if ((entry->Detail.Flags & aocFLAG_FINAL) != 0) XTR_RETURN(0);
  xcsRC rc = 0;
  LQH* m = modelByQid(td, entry->Detail.ModelQid, &rc);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocMarkDynamicQForReuse, 1, rc, entry));
  // A model gone or damaged: the queue is destroyed instead.
  if (m == nullptr || (m->Detail.Flags & aocFLAG_DAMAGED) != 0) XTR_RETURN(0);
  rc = aocLockQHandle(td, m);
  if (rc != 0) XTR_RETURN(rc);
  rc = aocPutInGhostPool(td, m, entry, pooled);
  XTR_RETURN(zutWorse(rc, aocUnlockQHandle(td, m)));
}

XCS_API xcsRC aocPutInGhostPool(ThreadData* td, LQH* model, LQH* entry, u32* pooled) {
  XTR_FUNCTION(fn03::aocPutInGhostPool);
  *pooled = 0;
  if ((entry->Detail.Flags & aocFLAG_DAMAGED) != 0) XTR_RETURN(0);
  if (poolOf(model) == nullptr) {
    const xcsRC rc = aocCreateGhostPool(td, model, aocSPARE_NEW);
    if (rc != 0) XTR_RETURN(rc);
  }
  AOCG* g = poolOf(model);
  const bool inUse = aocClass(entry->ObjType) == aocTYPE_ANY_QUEUE
                         ? uncommittedOf(entry) != 0
                         : (entry->QueueBlock.Flags & aqsFLAG_SLOT_IN_USE) != 0;
  if (inUse) XTR_RETURN(0);
  const bool run = running();
  if (run) ++g->PutRequests;
  if (run && g->GhostCount >= g->SpareCount) XTR_RETURN(0);
  entry->Detail.GhostLink = g->FirstGhost;
  g->FirstGhost = entry->OwnHandle;
  entry->Detail.Flags |= aocFLAG_POOLED;
  ++g->GhostCount;
  if (run) ++g->PutsAccepted;
  *pooled = 1;
  traceGhost("aocPutInGhostPool", entry);
  XTR_RETURN(0);
}

XCS_API xcsRC aocGetFromGhostPool(ThreadData*, LQH* model, LQH** ghost, u32* found) {
  XTR_FUNCTION(fn03::aocGetFromGhostPool);
  *found = 0;
  *ghost = nullptr;
  AOCG* g = poolOf(model);
  if (g == nullptr) XTR_RETURN(0);
  ++g->GetRequests;
  if (g->GhostCount < 1) XTR_RETURN(0);
  for (HSHMEMB* link = &g->FirstGhost;;) {
    LQH* e = entryOf(*link);
    if (e == nullptr) XTR_RETURN(0);
    if ((e->Detail.Flags & aocFLAG_REUSABLE) == 0) {
      link = &e->Detail.GhostLink;
      continue;
    }
    *link = e->Detail.GhostLink;
    e->Detail.GhostLink = NULL_HSHMEMB;
    --g->GhostCount;
    e->Detail.Flags &= ~aocFLAG_POOLED;
    ++g->GetsSatisfied;
    ++e->Detail.ReuseCount;
    *ghost = e;
    *found = 1;
    traceGhost("aocGetFromGhostPool", e);
    XTR_RETURN(0);
  }
}

XCS_API xcsRC aocResizeGhostPools(ThreadData* td) {
  XTR_FUNCTION(fn03::aocResizeGhostPools);
  if ((session()->StateFlags & (asabSTATE_RESTARTING | asabSTATE_SHUTTING_DOWN)) != 0)
    XTR_RETURN(0);
  xcsRC rc = 0;
  const xcsRC walked =
      walkTable(fn03::aocResizeGhostPools, aocCURRENT_QID, [&](LQH* m, const AOCS*, Position*) {
        if (m->ObjType != aocTYPE_MODEL_QUEUE || poolOf(m) == nullptr) return true;
        rc = aouLockQHandle(td, m);
        if (rc != 0) return false;
        AOCG* g = poolOf(m);
        if (g != nullptr) {
          g->SpareCount = resizedSpareCount(*g);
          g->GetRequests = g->GetsSatisfied = g->PutRequests = g->PutsAccepted = 0;
          releaseSurplus(td, g);
        }
        rc = aouUnlockQHandle(td, m);
        return rc == 0;
      });
  rc = zutWorse(rc, walked);
  XTR_RETURN(rc == 0 || passes(rc) ? rc : unexpected(fn03::aocResizeGhostPools, 1, rc));
}

XCS_API i32 aocCheckGhostPool(LQH* entry) {
  XTR_FUNCTION(fn03::aocCheckGhostPool);
  if ((entry->Detail.Flags & aocFLAG_FINAL) != 0) XTR_RETURN(0);
  xcsRC rc = 0;
  const LQH* m = modelByQid(nullptr, entry->Detail.ModelQid, &rc);
  if (m == nullptr || (m->Detail.Flags & aocFLAG_DAMAGED) != 0) XTR_RETURN(0);
  const AOCG* g = poolOf(m);
  XTR_RETURN(g == nullptr ? kNoPoolPlaces : g->SpareCount - g->GhostCount);
}

// ---------------------------------------------------------------------------
// The spare counts in qmstatus.ini.

XCS_API u32 aocGhostPoolsCB_read(AOCGhostBrowse* browse, const StanzaLine* line) {
  XTR_FUNCTION(fn03::aocGhostPoolsCB_read);
  const size_t length = strnlen(line->Key, aocNAME_LEN + 1);
  if (pushRecord(&browse->Records, line->Key, length, savedCount(line->Value)) != 0) {
    browse->Result = lrcE_UNEXPECTED_ERROR;
    XTR_RETURN(1);
  }
  ++browse->Count;
  XTR_RETURN(0);
}

XCS_API u32 aocGhostPoolsCB(void* userData, StanzaLine*, StanzaLine* header, StanzaLine*) {
  XTR_FUNCTION(fn03::aocGhostPoolsCB);
  auto* b = static_cast<AOCGhostBrowse*>(userData);
  if (xcsCompareKeyStrings(header->Key, aocGHOST_STANZA) != 0) {
    b->Result = lpiRC_INVALID_QM_STANZA;
    XTR_RETURN(0);
  }
  for (const StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE) continue;
    if (l->Value == nullptr) {
      xcsDisplayMessageForSubpool(b->Subpool, lrcW_INI_INVALID_VALUE,
                                  xcsMakeInserts(l->LineNumber, 0, b->Path, l->Key, ""),
                                  xcsDEST_LOG_2);
      b->Result = lrcW_INI_INVALID_VALUE;
      break;
    }
    if (b->Mode == aocGHOST_READ && aocGhostPoolsCB_read(b, l) != 0) break;
  }
  if (b->Mode == aocGHOST_SAVE) {
    b->Result = xecU_W_KEY_NOT_FOUND;
    XTR_RETURN(kDropStanza);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aocSaveGhostPools(ThreadData* td) {
  XTR_FUNCTION(fn03::aocSaveGhostPools);
  AOCGhostBrowse b{aocGHOST_SAVE, 0, td->Subpool, nullptr, nullptr, 0};
  xcsRC rc = 0;
  const xcsRC walked = walkTable(fn03::aocSaveGhostPools, aocCURRENT_QID, [&](LQH* m, const AOCS*, Position*) {
    const AOCG* g = m->ObjType == aocTYPE_MODEL_QUEUE ? poolOf(m) : nullptr;
    if (g == nullptr) return true;
    rc = pushRecord(&b.Records, m->ObjName, aocNAME_LEN, g->SpareCount);
    return rc == 0;
  });
  rc = zutWorse(rc, walked);
  if (rc != 0) {
    freeRecords(b.Records);
    XTR_RETURN(passes(rc) ? rc : storage(fn03::aocSaveGhostPools, 1, rc));
  }
  char path[kStatusPathLength];
  if (!statusFile(path, sizeof path)) {
    freeRecords(b.Records);
    record(fn03::aocSaveGhostPools, 2, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  b.Path = path;
  rc = xcsBrowseIniCallback(path, 1, &b, aocGHOST_STANZA, aocGhostPoolsCB, 0);
  if (rc == xecU_W_KEY_NOT_FOUND || rc == xecU_E_INI_FILE_NOT_FOUND) rc = 0;
  if (rc != 0) record(fn03::aocSaveGhostPools, 3, rc);
  StanzaLine* header = nullptr;
  if (rc == 0 && b.Records != nullptr) {
    char text[sizeof aocGHOST_STANZA + 1];
    snprintf(text, sizeof text, "%s:", aocGHOST_STANZA);
    header = xusAddStanzaLineList(text, xcsLINE_STANZA);
    StanzaLine* last = header;
    for (const SavedPool* r = b.Records; last != nullptr && r != nullptr; r = r->Next) {
      // The name as the entry holds it, without its padding: the ini layer
      // trims keys when it reads them.
      char key[aocNAME_LEN + 1] = {};
      memcpy(key, r->Name, aocNAME_LEN);
      for (size_t n = aocNAME_LEN; n > 0 && key[n - 1] == ' ';) key[--n] = '\0';
      char value[16];
      snprintf(value, sizeof value, "%lu", static_cast<unsigned long>(r->SpareCount < 0 ? 0 : r->SpareCount));
      last = xcsAddNewIniAttribute(last, key, value);
    }
    rc = last == nullptr ? xecS_E_NONE : xcsAddStanza(path, header, 0);
    if (rc != 0) record(fn03::aocSaveGhostPools, 4, rc);
  }
  while (header != nullptr) {
    StanzaLine* next = header->Next;
    xusDelStanzaLineList(header);
    header = next;
  }
  freeRecords(b.Records);
  XTR_RETURN(rc == 0 ? 0 : lrcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC aocRestoreGhostPools(ThreadData* td) {
  XTR_FUNCTION(fn03::aocRestoreGhostPools);
  xcsGuard<StartupLock> lock(td);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  char path[kStatusPathLength];
  AOCGhostBrowse b{aocGHOST_READ, 0, td->Subpool, nullptr, nullptr, 0};
  xcsRC rc = 0;
  if (statusFile(path, sizeof path)) {
    b.Path = path;
    rc = xcsBrowseIniCallback(path, 0, &b, aocGHOST_STANZA, aocGhostPoolsCB, 0);
    if (rc == xecU_W_KEY_NOT_FOUND || rc == xecU_E_INI_FILE_NOT_FOUND) rc = 0;
    if (rc != 0) record(fn03::aocRestoreGhostPools, 1, rc);
  }
  for (const SavedPool* r = b.Records; r != nullptr; r = r->Next) {
    LQH* m = nullptr;
    const xcsRC found = aocEnquireObject(td, r->Name, aocNAME_LEN, aocTYPE_MODEL_QUEUE, nullptr,
                                         &m, aocLOCK_KEEP_ENTRY);
    if (found != 0 && found != arcW_OBJECT_WOUNDED) continue;
    if (found == 0 && poolOf(m) == nullptr) aocCreateGhostPool(td, m, r->SpareCount);
    aouUnlockQHandle(td, m);
  }
  freeRecords(b.Records);

  // Ghosts loaded from the index go back to their models' pools, or are
  // destroyed: no file is left that nothing accounts for.
  const xcsRC walked =
      walkTable(fn03::aocRestoreGhostPools, aocORIGINAL_QID, [&](LQH* e, const AOCS*, Position* at) {
        if ((e->Detail.Flags & kLoadedGhostMask) != aocFLAG_POOLED) return true;
        const Position before = stepBack(*at);
        const FNCLink own = at->At;
        // Accessed first, so that a ghost found damaged is not pooled.
        accessUnlessAccessed(td, e);
        u32 pooled = 0;
        QID modelQid{};
        xcsRC looked = 0;
        LQH* m = modelOfGhostName(e, &modelQid) ? modelByQid(td, modelQid, &looked) : nullptr;
        if (m != nullptr && (m->Detail.Flags & aocFLAG_DAMAGED) == 0 && aocLockQHandle(td, m) == 0) {
          aocPutInGhostPool(td, m, e, &pooled);
          aocUnlockQHandle(td, m);
        }
        // Still marked as loaded, it leaves only CURRENT_QID here.
        xcsRC step = aotRemoveEntries(td, e, 0);
        if (step == 0 && !xcsIsNullHQC(e->Detail.CurrentCell)) {
          xcsFreeQuickCell(apiProcessArea()->BaseBlock->Cells[aocCURRENT_QID], e->Detail.CurrentCell);
          e->Detail.CurrentCell = NULL_HQC;
        }
        if (step == 0 && pooled != 0) {
          e->Detail.Flags |= aocFLAG_REUSABLE;
        } else if (step == 0) {
          e->Detail.Flags |= aocFLAG_FINAL;
          step = aocDeleteObject(td, e, kDeleteGhost);
        }
        if (step != 0) record(fn03::aocRestoreGhostPools, 2, step, e);
        if (!followedBy(before, own)) *at = before;
        return !zutIsStop(step);
      });
  XTR_RETURN(zutWorse(zutWorse(rc == 0 ? 0 : rc, walked), lock.release()));
}
