// The log manager's write path: almLogIt, the only way a kernel component
// writes a log record, and the log-space handles through which a unit of
// work reserves room for its later records.
//
// almLogIt copies nothing: the header is the caller's, the body goes to
// the logger as the caller's list of parts.  It charges the record's space
// to the space handle, counts the bytes and records since the last
// checkpoint under ALMG's mutex and asks the checkpoint program for a
// checkpoint when a limit is passed, and maps the logger's full conditions
// to krcE_RESOURCE_PROBLEM with message KTL7463, shown once until the
// checkpoint program finds room again.
//
// Space accounting: an ALSH holds what its holder reserved from the logger
// and has not used or released; the logger counts the same bytes as
// reserved.  Every failed call leaves the handle as it found it and gives
// back to the logger what the call itself reserved, so the two accounts
// always agree.
//
// almAwaitLogRoom holds back a thread that holds no lock before it takes a
// queue's entry lock while the log is getting full and a checkpoint is
// asked for: the checkpoint needs every written queue's entry lock, and a
// writer that went on to a full log would sleep with its lock held.
//
// Locks: ALMG's mutex only (its rank in lib/lqm/README.md), held around
// counter and flag changes, the log-full message and the checkpoint
// request, never around a logger call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "almint.h"
#include "vklpcb.h"
#include "xcsfault.h"

using namespace alm;

namespace {

// The overflow of a 32-bit count: limits and counters saturate instead of
// wrapping, and compare unsigned, so a log of more than 4 GiB (whose byte
// limit is the counter's top) never asks for a checkpoint on every record.
void addSaturating(u32& counter, u32 add) {
  const std::uint64_t sum = std::uint64_t{counter} + add;
  counter = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
}

// The handle's cell, or null (with a record) when the handle names none.
ALSH* spaceCell(HQC space, fn02::Row function, u32 probe) {
  void* p = nullptr;
  const xcsRC rc = xcsHQCtoPTRFn(&space, &p);
  auto* h = static_cast<ALSH*>(p);
  if (rc == 0 && h != nullptr && memcmp(h->EyeCatcher, "ALSH", 4) == 0) return h;
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "SpaceHandle", &space, sizeof space);
  xcsPDCR(function, probe, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(rc), chain, 0);
  return nullptr;
}

// Under ALMG's mutex: the log-full message once (when full), then a
// checkpoint unless one is pending.
xcsRC noteFull(KernelCallerContext* context, ALMG* g, bool full, fn02::Row function, u32 probe) {
  xcsGuard<GlobalMutex> lock(g, function, probe);
  if (lock.rc() != 0) return lock.rc();
  xcsRC rc = 0;
  if (full && !(g->Flags & almgLOG_FULL)) {
    g->Flags |= almgLOG_FULL;
    const LSAB* sa = labpSessionAnchor;
    char name[sizeof sa->QMgrNameString + 1] = {};
    memcpy(name, sa->QMgrNameString, sizeof sa->QMgrNameString);
    xcsDisplayMessageForSubpool(context->Subpool, arcE_MSG_LOG_FULL,
                                xcsMakeInserts(0, 0, name), xcsDEST_LOG_16);
  }
  rc = requestOrSupervise(context, g);
  return zutWorse(rc, lock.release());
}

// Under ALMG's mutex: a checkpoint unless one is pending.
xcsRC requestCheckpoint(KernelCallerContext* context, ALMG* g, fn02::Row function, u32 probe) {
  return noteFull(context, g, false, function, probe);
}

// Both halves of the attachment, or arcE_NOT_STARTED.
struct Attached {
  ALMG* Global;
  ALML* Thread;
};
xcsRC attached(const KernelCallerContext* context, Attached* a) {
  a->Global = alipGData;
  a->Thread = threadBlock(context);
  return a->Global == nullptr || a->Thread == nullptr ? arcE_NOT_STARTED : 0;
}

// Attached, and the space handle's cell (probe 1 of the function records a
// handle that is not one): 0, arcE_NOT_STARTED or arcE_BAD_PARAMETER.
xcsRC attachedSpace(const KernelCallerContext* context, HQC space, fn02::Row function, Attached* a,
                    ALSH** h) {
  const xcsRC rc = attached(context, a);
  if (rc != 0) return rc;
  *h = spaceCell(space, function, 1);
  return *h == nullptr ? arcE_BAD_PARAMETER : 0;
}

// The logger's answer to a reservation or a write as this layer speaks:
// full conditions become krcE_RESOURCE_PROBLEM and set *full.
xcsRC mapFull(fn02::Row function, u32 probe, xcsRC rc, bool* full) {
  if (rc == hrcE_DISK_FULL || rc == hrcE_LOG_FULL) {
    *full = true;
    return krcE_RESOURCE_PROBLEM;
  }
  return unexpected(function, probe, rc);
}

}  // namespace

XCS_API xcsRC almLogIt(KernelCallerContext* context, ALRH* record, u32 flags, u32 parts,
                       const void* const* addresses, const u32* lengths, u32 reserve, HQC space,
                       LSN* lsn) {
  XTR_FUNCTION(fn02::almLogIt);
  Attached a{};
  xcsRC rc = attached(context, &a);
  const bool noHandle = xcsIsNullHQC(space);
  if (noHandle && (reserve != 0 || (flags & (almLOG_CHARGE | almLOG_RELEASE)))) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "SpaceHandle", &space, sizeof space);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Reserve", &reserve, sizeof reserve);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Flags", &flags, sizeof flags);
    xcsPDCR(fn02::almLogIt, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(), chain, 0);
    rc = arcE_BAD_PARAMETER;
  }
  if (rc != 0) XTR_RETURN(rc);

  // More parts than a record may have are refused before their lengths
  // are read: the caller's arrays may not be that long.
  if (parts > almMAX_PARTS || record == nullptr || lsn == nullptr ||
      (parts > 0 && lengths == nullptr)) {
    xcsPDCR(fn02::almLogIt, 3, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(3, parts),
            nullptr, 0);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  const bool behindHeader = parts == 1 && (addresses == nullptr || addresses[0] == nullptr);
  if (parts > 0 && addresses == nullptr && !behindHeader) {
    xcsPDCR(fn02::almLogIt, 3, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(3, parts),
            nullptr, 0);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  std::uint64_t total = sizeof(ALRH);
  for (u32 i = 0; i < parts; ++i) total += lengths[i];
  if (total > almMAX_RECORD) {
    xcsPDCR(fn02::almLogIt, 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(5, static_cast<u32>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total)),
            nullptr, 0);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  const u32 length = static_cast<u32>(total);
  const u32 need = length + almLOGGER_OVERHEAD;

  // Space.  gave: taken from the handle for this record; shortfall: what
  // the handle lacked for it; toReserve: reserved from the logger here.
  ALSH* h = nullptr;
  u32 gave = 0, shortfall = 0, toReserve = 0;
  bool reserved = false;
  if (!noHandle) {
    h = spaceCell(space, fn02::almLogIt, 4);
    if (h == nullptr) XTR_RETURN(arcE_BAD_PARAMETER);
    if (flags & almLOG_CHARGE) {
      gave = h->Bytes >= need ? need : h->Bytes;
      shortfall = need - gave;
      h->Bytes -= gave;
    }
    if (std::uint64_t{shortfall} + reserve > 0xFFFFFFFFu) {
      h->Bytes += gave;
      xcsPDCR(fn02::almLogIt, 5, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(reserve, shortfall), nullptr, 0);
      XTR_RETURN(arcE_BAD_PARAMETER);
    }
    toReserve = shortfall + reserve;
    if (toReserve != 0) {
      rc = almReserveSpace(context, space, toReserve, flags & almLOG_PRIVILEGED);
      if (rc != 0) {
        h->Bytes += gave;
        XTR_RETURN(rc);
      }
      h->Bytes -= shortfall;
      reserved = true;
    }
  }

  // The counters.
  ALMG* g = a.Global;
  xcsRC counted = 0;
  {
    xcsGuard<GlobalMutex> lock(g, fn02::almLogIt, 6);
    counted = lock.rc();
    if (counted == 0) {
      addSaturating(g->ByteCount, need);
      const bool pending = (g->Flags & almgCHECKPOINT_REQUESTED) != 0;
      if (!pending && g->ByteCount > g->ByteLimit) {
        counted = alsInvokeCheckPoint(context);
      } else if ((flags & almLOG_COUNT) && !pending) {
        addSaturating(g->RecordCount, 1);
        if (g->RecordCount > g->RecordLimit) counted = alsInvokeCheckPoint(context);
      } else if (pending && (g->ByteCount > g->ByteLimit || g->RecordCount > g->RecordLimit)) {
        // Asked for and overdue: the program may be gone.
        counted = superviseCheckPoint(context, g);
      }
      counted = zutWorse(counted, lock.release());
    }
  }

  // The record: the header first, then the parts.
  record->Length = length;
  memset(&record->RecordLsn, 0, sizeof record->RecordLsn);
  const void* partAt[almMAX_PARTS + 1];
  u32 partLength[almMAX_PARTS + 1];
  partAt[0] = record;
  partLength[0] = sizeof(ALRH);
  if (behindHeader) {
    partAt[1] = record + 1;
    partLength[1] = lengths[0];
  } else {
    for (u32 i = 0; i < parts; ++i) {
      partAt[i + 1] = addresses[i];
      partLength[i + 1] = lengths[i];
    }
  }
  u32 options = 0;
  if (flags & almLOG_FORCE) {
    options |= hlgWRITE_FORCE;
    if (flags & almLOG_COMMIT) options |= hlgWRITE_COMMIT;
  }
  if (flags & almLOG_CHARGE) options |= hlgWRITE_FROM_RESERVED | hlgWRITE_NOT_CHARGED;
  ALML* t = a.Thread;
  if ((flags & almLOG_PRIVILEGED) || (t->Cell->Flags & almlCHECKPOINT_THREAD)) {
    options |= hlgWRITE_PRIVILEGED;
  }
  options |= flags & almLOG_START_UOW;
  // Test builds fail the write here as a damaged log would.
  rc = XCS_FAULT("almLogIt.write") == XCS_FAULT_FAIL
           ? hrcE_LOG_DAMAGED
           : hlgWriteLogRecord(t->Logger, static_cast<u16>(parts + 1), partAt, partLength, options,
                               0, lsn);

  bool full = false;
  bool gettingFull = false;
  if (rc == hrcW_LOG_GETTING_FULL) {
    gettingFull = true;
    rc = 0;
  } else if (rc != 0 && (options & hlgWRITE_FROM_RESERVED) && (options & hlgWRITE_PRIVILEGED)) {
    // A rollback's record drawn on its reservation must not fail: the unit
    // of work could be neither completed nor undone.
    if (!zutAlreadyReported(rc)) report(fn02::almLogIt, 7, rc);
    rc = xecSTOP_ALL;
  } else if (rc != 0) {
    rc = mapFull(fn02::almLogIt, 8, rc, &full);
  }

  if (rc != 0 && h != nullptr) {
    // Back to what the handle held before the call.
    xcsRC back = 0;
    if (reserved) {
      h->Bytes += shortfall;
      back = almReleaseSpace(context, space, toReserve);
    }
    if (back == 0) h->Bytes += gave;
    rc = zutWorse(rc, back);
  } else if (rc == 0 && (flags & almLOG_RELEASE)) {
    rc = almReleaseSpace(context, space, 0xFFFFFFFFu);
  }
  rc = zutWorse(rc, counted);

  // Every full write asks again: a checkpoint program that died leaves
  // the request standing, and only a look at it frees the log.
  if (full || gettingFull) rc = zutWorse(rc, noteFull(context, g, full, fn02::almLogIt, 9));
  XTR_RETURN(rc);
}

XCS_API xcsRC almAllocateSpaceHdl(KernelCallerContext* context, HQC* space) {
  XTR_FUNCTION(fn02::almAllocateSpaceHdl);
  (void)context;
  ALMG* g = alipGData;
  if (space == nullptr) XTR_RETURN(arcE_BAD_PARAMETER);
  *space = NULL_HQC;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  HQC cell = NULL_HQC;
  xcsRC rc = xcsAllocateQuickCell(g->SpaceCells, &cell);
  void* p = nullptr;
  if (rc == 0) rc = xcsHQCtoPTRFn(&cell, &p);
  if (rc != 0) {
    if (!xcsIsNullHQC(cell)) xcsFreeQuickCell(g->SpaceCells, cell);
    XTR_RETURN(zutMapStorageCode(rc, fn02::almAllocateSpaceHdl, 1));
  }
  auto* h = static_cast<ALSH*>(p);
  memcpy(h->EyeCatcher, "ALSH", 4);
  h->Bytes = 0;
  *space = cell;
  XTR_RETURN(0);
}

XCS_API xcsRC almReleaseSpaceHdl(KernelCallerContext* context, HQC space) {
  XTR_FUNCTION(fn02::almReleaseSpaceHdl);
  ALMG* g = alipGData;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  ALSH* h = spaceCell(space, fn02::almReleaseSpaceHdl, 1);
  if (h == nullptr) XTR_RETURN(arcE_BAD_PARAMETER);
  xcsRC rc = almReleaseSpace(context, space, 0xFFFFFFFFu);
  if (rc != 0) XTR_RETURN(rc);
  memset(h->EyeCatcher, 0, sizeof h->EyeCatcher);
  rc = xcsFreeQuickCell(g->SpaceCells, space);
  XTR_RETURN(unexpected(fn02::almReleaseSpaceHdl, 2, rc));
}

XCS_API xcsRC almReserveSpace(KernelCallerContext* context, HQC space, u32 bytes, u32 flags) {
  XTR_FUNCTION(fn02::almReserveSpace);
  Attached a{};
  ALSH* h = nullptr;
  xcsRC rc = attachedSpace(context, space, fn02::almReserveSpace, &a, &h);
  if (rc != 0) XTR_RETURN(rc);
  if (std::uint64_t{h->Bytes} + bytes > 0xFFFFFFFFu) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "SpaceHandle", h, sizeof *h);
    xcsPDCR(fn02::almReserveSpace, 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(bytes), chain, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  // The handle counts the space, not the logger's attachment.
  u32 mode = hlgRESERVE_NOT_COUNTED;
  if (flags & almLOG_PRIVILEGED) mode |= hlgRESERVE_PRIVILEGED;
  rc = hlgReserveLogSpace(a.Thread->Logger, bytes, mode);
  bool full = false;
  bool want = false;
  if (rc == 0 || rc == hrcW_LOG_GETTING_FULL) {
    h->Bytes += bytes;
    want = rc != 0;
    rc = 0;
  } else {
    rc = mapFull(fn02::almReserveSpace, 3, rc, &full);
    want = full;
  }
  ALMG* g = a.Global;
  if ((full && !(g->Flags & almgLOG_FULL)) || want) {
    rc = zutWorse(rc, noteFull(context, g, full, fn02::almReserveSpace, 4));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC almReleaseSpace(KernelCallerContext* context, HQC space, u32 bytes) {
  XTR_FUNCTION(fn02::almReleaseSpace);
  Attached a{};
  ALSH* h = nullptr;
  xcsRC rc = attachedSpace(context, space, fn02::almReleaseSpace, &a, &h);
  if (rc != 0) XTR_RETURN(rc);
  if (h->Bytes == 0) XTR_RETURN(0);
  const u32 amount = bytes >= h->Bytes ? h->Bytes : bytes;
  h->Bytes -= amount;
  rc = hlgReleaseLogSpace(a.Thread->Logger, amount, hlgRELEASE_NOT_COUNTED);
  if (rc != 0) {
    h->Bytes += amount;
    XTR_RETURN(unexpected(fn02::almReleaseSpace, 2, rc));
  }
  if (a.Global->Flags & almgLOG_FULL) {
    rc = requestCheckpoint(context, a.Global, fn02::almReleaseSpace, 3);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC almAdjustCheckPoint(KernelCallerContext* context, u32 count) {
  XTR_FUNCTION(fn02::almAdjustCheckPoint);
  ALMG* g = alipGData;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  xcsGuard<GlobalMutex> lock(g, fn02::almAdjustCheckPoint, 1);
  xcsRC rc = lock.rc();
  if (rc != 0) XTR_RETURN(rc);
  if (!(g->Flags & almgCHECKPOINT_REQUESTED)) {
    const u32 limit = g->RecordLimit;
    const std::uint64_t add = limit > 1000 ? std::uint64_t{count} * (limit / 1000) : count;
    addSaturating(g->RecordCount, add > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(add));
    if (g->RecordCount > limit) rc = alsInvokeCheckPoint(context);
  }
  XTR_RETURN(zutWorse(rc, lock.release()));
}

namespace {
// The restart point at which this process's last wait for log room ran
// out: a checkpoint that did not move it in all that time is not waited
// for again until it has (a program held or hung would otherwise cost
// every put the whole wait).
std::atomic<std::uint64_t> fruitlessRestart{0};
}  // namespace

xcsRC almAwaitLogRoom(KernelCallerContext* context) {
  ALMG* g = alipGData;
  ALML* t = threadBlock(context);
  if (g == nullptr || t == nullptr || t->Logger == nullptr || t->Cell == nullptr ||
      (t->Cell->Flags & almlCHECKPOINT_THREAD) != 0) {
    return 0;
  }
  // The logger's getting-full warning (a racy read of its account, advice
  // only) first: ALMG's flags are read under its mutex, and only while
  // the log is getting full.
  const VKLPDBCB* cb = t->Logger->ControlBlock;
  if (vklpGettingFull(cb, 0) == 0) return 0;
  const auto asked = [g] {
    xcsGuard<GlobalMutex> lock(g, fn02::almLogIt, 15);
    return lock.rc() == 0 && (g->Flags & almgCHECKPOINT_REQUESTED) != 0 &&
           (g->Flags & almgCHECKPOINT_STOPPING) == 0;
  };
  if (!asked()) return 0;
  LSN before{};
  const u32 hrc = hlgQueryLogRestartLSN(t->Logger, hlgRESTART_CHECKPOINT, &before);
  if (hrc != 0 && hrc != hrcW_LOG_GETTING_FULL) return 0;  // the write finds out
  if (vklpLsnValue(before) == fruitlessRestart.load(std::memory_order_relaxed)) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(almROOM_WAIT_MS);
  for (u32 turn = 0;; ++turn) {
    // A program that died leaves the request standing: it is looked at
    // while nobody else writes.
    if (turn % 100 == 0) {
      const xcsRC rc = requestCheckpoint(context, g, fn02::almLogIt, 13);
      if (rc != 0) return rc;
    }
    xcsUSleep(1000);
    if (!asked() || vklpGettingFull(cb, 0) == 0) return 0;
    LSN now{};
    const u32 qrc = hlgQueryLogRestartLSN(t->Logger, hlgRESTART_CHECKPOINT, &now);
    if ((qrc != 0 && qrc != hrcW_LOG_GETTING_FULL) || hlgCompareLSNs(&now, &before) != 0) return 0;
    if (std::chrono::steady_clock::now() >= until) {
      fruitlessRestart.store(vklpLsnValue(before), std::memory_order_relaxed);
      return 0;
    }
  }
}

XCS_API xcsRC almSetOldestTranLSN(KernelCallerContext* context, LSN lsn) {
  XTR_FUNCTION(fn02::almSetOldestTranLSN);
  Attached a{};
  xcsRC rc = attached(context, &a);
  if (rc != 0) XTR_RETURN(rc);
  rc = hlgSetLogRestartLSN(a.Thread->Logger, hlgRESTART_OLDEST_TRANSACTION, lsn);
  if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
  rc = unexpected(fn02::almSetOldestTranLSN, 1, rc);
  if (rc != 0) XTR_RETURN(rc);
  // The space the oldest unit of work held may be free now; a checkpoint
  // moves the head past it.
  if (a.Global->Flags & almgLOG_FULL) {
    rc = requestCheckpoint(context, a.Global, fn02::almSetOldestTranLSN, 2);
  }
  XTR_RETURN(rc);
}
