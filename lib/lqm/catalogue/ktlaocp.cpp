// The catalogue's share of a checkpoint (aocPerformCheckpoint) and of the
// queue manager's end (aocPerformShutdown): passes over every object entry
// of the ORIGINAL_QID table, bucket 0 to 46, each chain first to last.
//
// The checkpoint brackets its work between the log manager's begin- and
// end-checkpoint records: zombies and ghost pools under the catalogue lock
// in mode 65, then the object pass in mode 2 (creation and deletion held
// off, look-ups go on), each object's own work under its entry mutex.  A
// queue's file is truncated when it has stayed empty and idle long enough
// (IdleCkptCount, EmptyCkptCount of its detail record) and checkpointed
// when it was written since the last checkpoint (the queue-layer dirty
// flag).  A damaged queue never fails a checkpoint or a shutdown; a
// damaged queue manager object fails the checkpoint.  Lock order: the
// catalogue lock, then one entry mutex at a time (lib/lqm/catalogue/README.md).
//
// Test builds have fault points aocPerformCheckpoint.begun (after the
// begin record and the table checkpoint) and aocPerformCheckpoint.hardened
// (after the object pass, before the end record): a checkpoint killed
// there has no end record and counts for nothing at restart.
#include <cstring>

#include "alm.h"
#include "aocint.h"
#include "aq.h"
#include "aqm.h"
#include "atm.h"
#include "tmx.h"
#include "xcsfault.h"

using namespace aoc;

namespace {

// Queue files at most this long (64 KiB past the header) are never cut.
constexpr u32 kTruncateAbove = aqqHEADER_LEN + 65536;
static_assert(kTruncateAbove == 66492);
// Idle and empty schedules of the truncation.
constexpr u32 kIdleCycle = 5, kIdleGhost = 2, kIdleQueue = 4;
constexpr u32 kEmptyCycle = 20, kEmptyQueue = 19;
// Media image sizes of the queue manager object and a process definition.
constexpr u32 kQMgrImage = aocATTR_QMGR, kProcessImage = aocATTR_PROCESS;

// A stop code: the walk ends.
constexpr bool stops(xcsRC rc) { return (rc >> 24) > 0x20; }

bool linearLog() { return (session()->StateFlags & asabSTATE_LINEAR_LOG) != 0; }
bool isQueue(const LQH* e) { return aocClass(e->ObjType) == aocTYPE_ANY_QUEUE; }
bool damaged(const LQH* e) { return (e->Detail.Flags & aocFLAG_DAMAGED) != 0; }
u32 queueWord(const LQH* e, u32 offset) {
  return isQueue(e) && e->AttrLength >= offset + 4 ? aocAttrWord(e->Attributes, offset) : 0;
}
u32 deleteOptions(const LQH* e) {
  return queueWord(e, aocATTR_Q_DEFINITION_TYPE) == 3 ? aocDEL_UNLOGGED : aocDEL_USER;
}

// One object's step inside the entry lock bracket; the release joins its
// code by the worse-code rule.  With checkDamage a damaged entry answers
// lrcE_OBJECT_DAMAGED without the work.
template <class Work>
xcsRC underEntryLock(ThreadData* td, LQH* e, bool checkDamage, Work work) {
  xcsRC rc = aouLockQHandle(td, e);
  if (rc != 0) return rc;
  rc = checkDamage && damaged(e) ? lrcE_OBJECT_DAMAGED : work();
  return zutWorse(rc, aouUnlockQHandle(td, e));
}

xcsRC deleteZombie(ThreadData* td, LQH* e, Position* at) {
  return aocDeleteZombie(td, e, at->Chain, &at->At);
}

template <class Visit>
xcsRC walkOriginal(fn03::Row fn, Visit visit) {
  return walkTable(fn, aocORIGINAL_QID, visit);
}

// The truncation check of a queue: the idle and empty counts brought up to
// date, and the file cut back to its header when the schedule says so.
// Returns the truncation's code (0 when none ran); it never fails the
// checkpoint.
xcsRC truncationCheck(ThreadData* td, LQH* e) {
  if ((e->QueueBlock.Flags & aqf::ControlBlock) == 0) return 0;
  AQSC* c = zslBlock<AQSC>(e->QueueBlock.ControlBlock);
  if (c == nullptr) return 0;
  AOCDetail& d = e->Detail;
  d.IdleCkptCount = c->WriteCount != 0 ? 0 : d.IdleCkptCount + 1;
  c->WriteCount = 0;
  const bool ghost = (d.Flags & aocFLAG_REUSABLE) != 0;
  const auto eligible = [&] {
    return (queueWord(e, aqa::CurrentDepth) == 0 || ghost) && uncommittedOf(e) == 0;
  };
  if (!eligible()) {
    d.EmptyCkptCount = 0;
    return 0;
  }
  ++d.EmptyCkptCount;
  if (c->HighWater <= kTruncateAbove) return 0;
  const bool due = ghost ? d.IdleCkptCount % kIdleCycle == kIdleGhost
                         : d.IdleCkptCount % kIdleCycle == kIdleQueue ||
                               d.EmptyCkptCount % kEmptyCycle == kEmptyQueue;
  if (!due) return 0;
  return underEntryLock(td, e, false, [&] { return eligible() ? aqmTruncateQueue(td, e) : 0; });
}

// The checkpoint check of a queue or scratchpad written since the last
// checkpoint; a damaged one is passed over.
xcsRC checkpointCheck(ThreadData* td, LQH* e) {
  if ((e->QueueBlock.Flags & aqf::Dirty) == 0) return 0;
  const xcsRC rc = underEntryLock(td, e, true, [&] { return aqmCheckPointQueue(td, e); });
  return rc == lrcE_OBJECT_DAMAGED ? 0 : rc;
}

// The object pass of a checkpoint, under the catalogue lock in mode 2.
// *last: the last object step's code.
xcsRC objectPass(ThreadData* td, xcsRC* last) {
  xcsRC rc = 0;
  const xcsRC walked = walkOriginal(fn03::aocPerformCheckpoint, [&](LQH* e, const AOCS*,
                                                                      Position*) {
    if ((e->Detail.Flags & aocFLAG_ZOMBIE) != 0) return true;
    if (isQueue(e) || e->ObjType == aocTYPE_SCRATCHPAD) {
      if (isQueue(e)) *last = truncationCheck(td, e);
      *last = checkpointCheck(td, e);
      rc = zutWorse(rc, *last);
      return !stops(rc);
    }
    if (e->ObjType == aocTYPE_QMGR && linearLog()) {
      *last = underEntryLock(td, e, true,
                             [&] { return aomRecordMediaImage(td, e, aocTYPE_QMGR, kQMgrImage); });
      if (*last == lrcE_OBJECT_DAMAGED) *last = xecSTOP_ALL;
      rc = zutWorse(rc, *last);
      return *last == 0;
    }
    return true;
  });
  return zutWorse(rc, walked);
}

}  // namespace

namespace aoc {

AOCBucket* bucketsOf(u32 table) {
  APAB* p = apiProcessArea();
  if (p == nullptr) return nullptr;
  AOCBucket*& buckets = table == aocCURRENT_QID ? p->CurrentTable : p->OriginalTable;
  if (buckets == nullptr && p->BaseBlock != nullptr) {
    buckets = zslBlock<AOCBucket>(p->BaseBlock->Buckets[table]);
  }
  return buckets;
}

Position stepBack(const Position& at) {
  Position before = at;
  u32 first = 0;
  lcsFNCLinkFind(before.Chain, lcsFIND_PREV, &first, &before.At);
  if (first != 0) lcsFNCLinkMaster(before.Chain, &before.At);
  return before;
}

bool followedBy(const Position& position, const FNCLink& own) {
  FNCLink next = position.At;
  u32 atEnd = 0;
  lcsFNCLinkFind(position.Chain, lcsFIND_NEXT, &atEnd, &next);
  return atEnd == 0 && memcmp(&next, &own, sizeof own) == 0;
}

xcsRC deleteOnWalk(ThreadData* td, LQH* e, u32 options, Position* at) {
  const Position before = stepBack(*at);
  const FNCLink own = at->At;
  const xcsRC rc = aocDeleteObject(td, e, options);
  if (rc == 0 && !followedBy(before, own)) *at = before;
  return rc;
}

}  // namespace aoc

XCS_API xcsRC aocPerformCheckpoint(ThreadData* td) {
  XTR_FUNCTION(fn03::aocPerformCheckpoint);
  ASAB* sa = session();
  atmSetOldestTranLSN(td, nullptr);
  LSN begin{}, oldest{};
  xcsRC rc = almBeginCheckPoint(td, &begin, &oldest);
  if (rc != 0) XTR_RETURN(rc);
  XCS_FAULT("aocPerformCheckpoint.begun");
  rc = tmxCheckpoint(td, sa->StateFlags & asabSTATE_CREATING);
  if (rc != 0) XTR_RETURN(rc);

  rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  rc = aocResizeGhostPools(td);
  if (rc != 0) XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)));
  rc = walkOriginal(fn03::aocPerformCheckpoint, [&](LQH* e, const AOCS*, Position* at) {
    if (unusedZombie(e)) deleteZombie(td, e, at);
    return true;
  });
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  if (rc != 0) XTR_RETURN(rc);

  rc = aouLockObjectCatalogue(td, aocLOCK_CHECKPOINT);
  if (rc != 0) XTR_RETURN(rc);
  xcsRC last = 0;
  rc = objectPass(td, &last);
  if (rc == 0 && last == 0 && linearLog()) {
    rc = zutWorse(rc, aomRecordMediaImage(td, nullptr, aocTYPE_CATALOGUE, 0));
  }
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHECKPOINT));
  if (rc == 0) XCS_FAULT("aocPerformCheckpoint.hardened");
  if (rc == 0) rc = almEndCheckPoint(td, begin, oldest);
  XTR_RETURN(rc);
}

XCS_API xcsRC aocPerformShutdown(ThreadData* td, u32 mode) {
  XTR_FUNCTION(fn03::aocPerformShutdown);
  XTR_PARMS("Mode(%u)", mode);
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  aocSaveGhostPools(td);
  const xcsRC walked = walkOriginal(fn03::aocPerformShutdown, [&](LQH* e, const AOCS* cell,
                                                                    Position* at) {
    XTR_PARMS("aocPerformShutdown: Hash(%X!%d)", cell->Hash, cell->Uid);
    XTR_PARMS("aocPerformShutdown: pQHandle(%p) StrucId(%.4s) ObjType(%d) AOCDetail.Flags(%d)",
              static_cast<void*>(e), e->StrucId, e->ObjType, e->Detail.Flags);
    XTR_PARMS("aocPerformShutdown: ObjName(%.48s)", e->ObjName);
    XTR_PARMS("aocPerformShutdown: RealName(%.129s)", e->Detail.RealName);
    u32& flags = e->Detail.Flags;
    if ((flags & aocFLAG_ZOMBIE) != 0) {
      if (unusedZombie(e)) deleteZombie(td, e, at);
      return true;
    }
    if (!isQueue(e) && e->ObjType != aocTYPE_SCRATCHPAD) {
      if (e->ObjType != aocTYPE_PROCESS || !linearLog()) return true;
      xcsRC step = underEntryLock(td, e, true, [&] {
        return aomRecordMediaImage(td, e, aocTYPE_PROCESS, kProcessImage);
      });
      if (step == lrcE_OBJECT_DAMAGED) step = 0;
      rc = zutWorse(rc, step);
      return step == 0;
    }
    xcsRC step = 0;
    if ((flags & aocFLAG_TEMPORARY) != 0 &&
        (flags & (aocFLAG_DAMAGED | aocFLAG_CREATING | aocFLAG_FINAL)) != 0) {
      if ((flags & aocFLAG_GHOST_NAMED) != 0) flags |= aocFLAG_FINAL;
      step = deleteOnWalk(td, e, deleteOptions(e), at);
    } else {
      step = underEntryLock(td, e, true, [&] { return aqmShutdownQueue(td, e, mode); });
    }
    if (step == lrcE_OBJECT_DAMAGED) step = 0;
    rc = zutWorse(rc, step);
    return !stops(rc);
  });
  rc = zutWorse(rc, walked);
  XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)));
}
