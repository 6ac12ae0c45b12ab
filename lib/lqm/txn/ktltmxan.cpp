// XA transaction manager: its shared set and anchor TMAB, start-up and
// shutdown, per-connection thread anchors TMTA, the process's serialisation
// block TXSB, the transaction cells with their proforma, and the two lists
// (every transaction; the in-doubt ones) with their mutexes.
//
// Layouts and states: tmx.h.  Every list change first repairs the list
// from its recovery anchor (lcs.h), so a process that died holding a list
// mutex leaves nothing for the next owner to do but that.  Lock order: the
// in-doubt mutex before the TM mutex (lib/lqm/README.md).
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "api.h"
#include "arc.h"
#include "hlgrank.h"
#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

// Anchor and Table are this process's own addresses of blocks in the shared set. tmxStartup1 or
// tmxInitialise fills them and tmxShutdown clears them; most functions below test or use Anchor
// first.
XCS_DATA_DEF TMProcessArea tmxpProcess{};

namespace {

xcsRC mapStorage(xcsRC rc, fn21::Row function, u32 probe) {
  return zutMapStorageCode(rc, function, probe);
}

TMAB* anchor() { return tmxpProcess.Anchor; }

// Without a session anchor this gives the null set handle, not a crash.
HSHMEMS tmSet() {
  return labpSessionAnchor != nullptr ? labpSessionAnchor->TranMgrSet : NULL_HSHMEMS;
}

// "RMCL Entry" is the entry without its open and close strings: they may
// carry credentials and never go into a record.
void recordEntry(fn21::Row function, u32 probe, const TRME* e) {
  const TRME copy = tmiEntryForDump(e);
  tmiRecord(function, probe, xecSTOP_ALL, xcsMakeInserts(e != nullptr ? e->Rmid : 0),
            "RMCL Entry", &copy, sizeof copy);
}

// The anchor is used unchecked here, so a caller must know that the process is attached;
// tmiFirstTransaction tests it before coming here.
FNCLinkHeader* listOf(bool indoubt) {
  return indoubt ? &anchor()->IndoubtList : &anchor()->TranList;
}
FNCLinkAnchor* anchorOf(bool indoubt) {
  return indoubt ? &anchor()->IndoubtAnchor : &anchor()->TranAnchor;
}

// Compares only the eight tag bytes that tmiIdentifyTransaction writes, not the queue manager name
// behind them. memcmp orders them as unsigned bytes, so the result is the order of seconds, then
// counter.
int compareTags(const TXTB* a, const TXTB* b) { return memcmp(a->Xid.data, b->Xid.data, 8); }

// A zeroed private block with a slot table: its eyecatcher, length and
// slot count filled (TMTA, TXSB).
template <class Block>
xcsRC slotBlock(fn21::Row function, const char* eye, u32 slots, u32 length, Block** out) {
  // The caller works out length from the same slot count, because the slot table lies inside the
  // block. out is written only on success.
  void* p = nullptr;
  const xcsRC rc = mapStorage(xcsGetMem(function, length, 0, &p), function, 1);
  if (rc != 0) return rc;
  auto* b = static_cast<Block*>(p);
  memset(b, 0, length);
  memcpy(b->EyeCatcher, eye, 4);
  b->Length = length;
  b->SlotCount = slots;
  *out = b;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

void tmiRecordDumps(fn21::Row function, u32 probe, xcsRC major, XMSA inserts,
                    std::initializer_list<TMDump> dumps) {
  // The chain starts with the first dump that is really added, hence a flag and not the position
  // in the list: if the first area is null and skipped, the second must still be added with
  // xcsDUMP_START. If every area is skipped, the record is written without dumps.
  DumpChain* chain = nullptr;
  bool first = true;
  for (const TMDump& d : dumps) {
    if (d.Name == nullptr || d.Area == nullptr || d.Length == 0) continue;
    // The length is passed in 16 bits, so it is capped first: 70000 becomes 65535, where a plain
    // cast would have wrapped it to 4464.
    xcsBuildDumpPtr(&chain, first ? xcsDUMP_START : xcsDUMP_APPEND, d.Name, d.Area,
                    static_cast<u16>(d.Length > 0xFFFF ? 0xFFFF : d.Length));
    first = false;
  }
  xcsPDCR(function, probe, major, inserts, chain, 0);
}

void tmiRecord(fn21::Row function, u32 probe, xcsRC major, XMSA inserts, const char* dumpName,
               const void* dump, u32 length) {
  tmiRecordDumps(function, probe, major, inserts, {{dumpName, dump, length}});
}

void tmiRecordState(KernelCallerContext* connection, fn21::Row function, u32 probe, xcsRC major,
                    XMSA inserts) {
  // A connection without a thread anchor, or without a current transaction, gives null areas,
  // which tmiRecordDumps leaves out. The cell size is read from the anchor only when there is a
  // transaction to dump.
  const TMTA* t = tmiThreadAnchor(connection);
  const TXTB* current = t != nullptr ? t->Current : nullptr;
  tmiRecordDumps(function, probe, major, inserts,
                 {{"TM Thread Anchor", t, t != nullptr ? t->Length : 0},
                  {"Transaction Block", current, current != nullptr ? anchor()->CellSize : 0}});
}

// Works on a copy, so the shared entry keeps its strings. A null entry gives an all-zero one,
// which recordEntry can still dump.
TRME tmiEntryForDump(const TRME* e) {
  TRME copy{};
  if (e != nullptr) {
    copy = *e;
    memset(copy.XAOpenString, 0, sizeof copy.XAOpenString);
    memset(copy.XACloseString, 0, sizeof copy.XACloseString);
  }
  return copy;
}

// Zero and codes already reported pass unchanged. Any other code is recorded here once and
// replaced by lrcE_UNEXPECTED_ERROR, so the original value survives only in the record's inserts.
xcsRC tmiPassThrough(xcsRC rc, fn21::Row function, u32 probe) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The rmid is the index into the table. Null means either that the process has no table yet or
// that the rmid is past the last entry.
TRME* tmiEntry(u32 rmid) {
  const TMAB* a = anchor();
  if (a == nullptr || tmxpProcess.Table == nullptr || rmid >= a->EntryCount) return nullptr;
  return &tmxpProcess.Table[rmid];
}

// Rounds down to whole units, then clamps: two and a half units become two, and anything below one
// unit, negative values included, becomes one. The value -1 takes one unit directly.
u32 tmiAdjustSetSize(i32 tuned) {
  if (tuned == -1) return tmxSET_UNIT;
  std::int64_t v = tuned < 0 ? 0 : (static_cast<std::int64_t>(tuned) / tmxSET_UNIT) * tmxSET_UNIT;
  if (v < tmxSET_UNIT) v = tmxSET_UNIT;
  if (v > tmxSET_MAX) v = tmxSET_MAX;
  return static_cast<u32>(v);
}

// The two lengths are compared separately because the same bytes split differently are different
// XIDs: 8+4 does not match 6+6. A length sum outside 0 to 128 never matches, even against itself,
// which keeps memcmp inside the data array.
bool tmiSameXid(const XID& a, const XID& b) {
  if (a.formatID != b.formatID || a.gtrid_length != b.gtrid_length ||
      a.bqual_length != b.bqual_length) {
    return false;
  }
  const i32 n = a.gtrid_length + a.bqual_length;
  return n >= 0 && n <= 128 && memcmp(a.data, b.data, static_cast<size_t>(n)) == 0;
}

// The key is built in a zeroed XID, so stray bytes behind the used data do not get into it and
// XIDs that tmiSameXid calls equal give the same key data. If the lengths add up to more than 128,
// they are kept but no data is copied.
void tmiTranidOfXid(const XID& xid, XTranid* tranid) {
  memset(tranid, 0, sizeof *tranid);
  tranid->Leading = 2;
  tranid->Kind = 2;
  XID key{};
  key.formatID = xid.formatID;
  key.gtrid_length = xid.gtrid_length;
  key.bqual_length = xid.bqual_length;
  const i32 n = xid.gtrid_length + xid.bqual_length;
  if (n > 0 && n <= 128) memcpy(key.data, xid.data, static_cast<size_t>(n));
  memcpy(tranid->Key, &key, sizeof key);
}

const char* tmiCallName(u32 call) {
  // Indexed by the tmxCALL_ value, so the order of the names must follow those constants. The last
  // index is 12; a larger call number reads as "no call".
  static constexpr const char* kNames[] = {
      "no call",    "xa_open",   "xa_close",   "xa_start",    "xa_end", "xa_rollback", "xa_prepare",
      "xa_commit", "xa_recover", "xa_forget", "xa_complete", "ax_reg", "ax_unreg"};
  return call < sizeof kNames / sizeof kNames[0] ? kNames[call] : "no call";
}

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

XCS_API xcsRC tmxStartup1(void* startupContext) {
  XTR_FUNCTION(fn21::tmxStartup1);
  LSAB* session = labpSessionAnchor;
  if (session == nullptr || startupContext == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  // The context is read as starting with a subpool handle, so whatever structure the caller passes
  // must have that handle first.
  const HSUBPOOL subpool = *static_cast<const HSUBPOOL*>(startupContext);
  // A reference, so the adjusted size is written back and the session's tuning shows what was
  // really used.
  i32& tuned = session->Tuning.Value[30];  // TranMgrMemSetSize
  const u32 size = tmiAdjustSetSize(tuned);
  tuned = static_cast<i32>(size);
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB first = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  xcsRC rc = xcsCreateSharedMemSet2(subpool, nullptr, nullptr, 3, size, sizeof(TMAB), 11, &set,
                                    &first, &mutex);
  rc = mapStorage(rc, fn21::tmxStartup1, 1);
  if (rc != 0) XTR_RETURN(rc);
  auto* a = zslBlock<TMAB>(first);
  if (a == nullptr) {
    // The set is not yet stored in the session, so tmxShutdown could not find it; it has to be
    // destroyed here.
    xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
    XTR_RETURN(tmiPassThrough(xecS_E_INVALID_HSMB, fn21::tmxStartup1, 2));
  }
  memset(a, 0, sizeof *a);
  memcpy(a->EyeCatcher, "TMAB", 4);
  a->TMMutex = mutex;
  a->State = tmabMADE;
  // Handles are set to their null values by name, so nothing depends on a null handle being all
  // zero bytes.
  a->Table = a->IndoubtBlock = NULL_HSHMEMB;
  a->IndoubtMutex = NULL_HMTX;
  a->Cells = NULL_HQCB;
  a->Proforma = NULL_HQC;
  // Published before the participants are read: if tmiProcessRMConfigList fails, tmxShutdown can
  // still find the set and destroy it.
  session->TranMgrSet = set;
  tmxpProcess.Anchor = a;
  tmxpProcess.Table = nullptr;
  rc = tmiProcessRMConfigList(startupContext);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxStartup2(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmxStartup2);
  TMAB* a = anchor();
  if (a == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC rc = 0;
  // The state tells how far start-up has come. From either of the first two states
  // tmiInitTransactionState takes it to tmabREADY; if it is already ready, the cells and lists are
  // not built a second time.
  switch (a->State) {
    case tmabMADE:
      // tmiInitTransactionState accepts no other state, so it must be set before the call.
      a->State = tmabPARTICIPANTS_DONE;
      rc = tmiInitTransactionState();
      break;
    case tmabPARTICIPANTS_DONE:
      rc = tmiInitTransactionState();
      break;
    case tmabREADY:
      break;
    default:
      // A participants set without its last record (state 1), or worse.
      tmiRecord(fn21::tmxStartup2, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(a->State),
                "TM Anchor Block", a, sizeof *a);
      XTR_RETURN(xecSTOP_ALL);
  }
  if (rc != 0) XTR_RETURN(rc);
  if (tmiThreadAnchor(connection) == nullptr) rc = tmiAllocateThreadAnchor(connection);
  if (rc != 0) XTR_RETURN(rc);
  // Entry 0 is the queue manager itself and is not in ConfiguredCount, so a difference of 1 is
  // normal. With two configured, three entries mean nothing extra, while four mean one entry that
  // is no longer configured.
  if (a->EntryCount - a->ConfiguredCount > 1) rc = tmiProcessInactiveRMs(connection);
  // The return code does not depend on how recovery went, so start-up goes on whatever state the
  // resource managers are in.
  if (rc == 0) tmiRecoverAllResourceMgrs(connection, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxShutdown(void) {
  XTR_FUNCTION(fn21::tmxShutdown);
  // The handle is cleared at the end of this block, so a second call skips it and only clears the
  // process pointers.
  if (labpSessionAnchor != nullptr && !xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet)) {
    HSHMEMS set = labpSessionAnchor->TranMgrSet;
    HSHMEMB first{};
    HMTX mutex{};
    // The process that shuts down need not be attached yet, so it connects first; being connected
    // already is just as good.
    const xcsRC rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &set, &first, &mutex);
    if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) {
      xcsDisconnectSharedMem(set);
      xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
    }
    labpSessionAnchor->TranMgrSet = NULL_HSHMEMS;
  }
  // Both point into the set just left, so they must not outlive it.
  tmxpProcess.Anchor = nullptr;
  tmxpProcess.Table = nullptr;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmxInitialise(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmxInitialise);
  if (labpSessionAnchor == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  HSHMEMS set = labpSessionAnchor->TranMgrSet;
  HSHMEMB first{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &set, &first, &mutex);
  // Another connection of this process attached earlier, so Anchor and Table are already set and
  // are kept as they are.
  if (rc == xecS_W_ALREADY_CONNECTED) {
    rc = 0;
  } else if (rc == 0) {
    auto* a = zslBlock<TMAB>(first);
    // The eyecatcher is checked before the pointers are published, so a block that is not a TMAB
    // never becomes the process's anchor.
    if (a == nullptr || memcmp(a->EyeCatcher, "TMAB", 4) != 0) {
      rc = xecS_E_INVALID_HSMB;
    } else {
      tmxpProcess.Anchor = a;
      tmxpProcess.Table = zslBlock<TRME>(a->Table);
    }
  }
  // Catches the case of a set that is already connected while the process has no anchor address
  // for it.
  if (rc == 0 && tmxpProcess.Anchor == nullptr) rc = xecS_E_INVALID_HSMB;
  rc = tmiPassThrough(rc, fn21::tmxInitialise, 1);
  if (rc == 0 && tmiThreadAnchor(connection) == nullptr) {
    rc = tmiAllocateThreadAnchor(connection);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxTerminate(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmxTerminate);
  xcsRC rc = 0;
  if (tmxpProcess.Anchor != nullptr) {
    // Closing comes first, while the shared entries are still mapped and the connection still has
    // its thread anchor. That anchor is private memory, so it can be freed after the disconnect.
    tmiCloseAllResourceMgrs(connection, 0);
    if (labpSessionAnchor != nullptr) xcsDisconnectSharedMem(labpSessionAnchor->TranMgrSet);
    if (tmiThreadAnchor(connection) != nullptr) rc = tmiDeallocateThreadAnchor(connection);
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Thread anchors and the serialisation block
// ---------------------------------------------------------------------------

XCS_API xcsRC tmiAllocateThreadAnchor(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiAllocateThreadAnchor);
  const TMAB* a = anchor();
  if (a == nullptr || tmxpProcess.Table == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  // One slot more than the configured resource managers, for rmid 0, the queue manager's own
  // branch.
  const u32 slots = a->ConfiguredCount + 1;
  TMTA* t = nullptr;
  xcsRC rc = slotBlock(fn21::tmiAllocateThreadAnchor, "TMTA", slots, tmtaSize(slots), &t);
  if (rc != 0) XTR_RETURN(rc);
  bool serialise = false;
  for (u32 i = 0; i < slots; ++i) {
    const TRME* e = &tmxpProcess.Table[i];
    // Slots are found by rmid, so entries 0 to ConfiguredCount must all be configured and stand at
    // their own index. A gap would tie a slot to the wrong resource manager, so allocation stops.
    if ((e->Flags & trmeCONFIGURED) == 0 || e->Rmid != i) {
      recordEntry(fn21::tmiAllocateThreadAnchor, 2, e);
      xcsFreeMem(fn21::component, t);
      XTR_RETURN(xecSTOP_ALL);
    }
    TMTASlot& s = t->Slots[i];
    s.Rmid = i;
    // Each resource manager that is not marked trmeTHREAD gets the same process-wide mutex, so
    // calls to two different ones also exclude each other. Slot 0 never gets it, and no slot does
    // when the process has no thread mutex.
    if (i > 0 && (e->Flags & trmeTHREAD) == 0 && tmxpProcess.ThreadMutex != nullptr) {
      s.Serialise = tmxpProcess.ThreadMutex;
      serialise = true;
    }
  }
  // The own branch has no switch file to load, so its slot counts as loaded from the start.
  t->Slots[0].Flags = tmtaSWITCH_LOADED;
  if (serialise && tmxpProcess.Serialise == nullptr) {
    rc = xcsRequestThreadMutexSem(tmxpProcess.ThreadMutex, -1);
    if (rc == 0) {
      // Tested again under the mutex: another thread may have made the block during the wait, and
      // a second one would replace it together with its open counts.
      if (tmxpProcess.Serialise == nullptr) rc = tmiAllocSerialisationBlk();
      xcsReleaseThreadMutexSem(tmxpProcess.ThreadMutex);
    }
    rc = tmiPassThrough(rc, fn21::tmiAllocateThreadAnchor, 3);
    if (rc != 0) {
      xcsFreeMem(fn21::component, t);
      XTR_RETURN(rc);
    }
  }
  // The connection gets the anchor only when it is complete; on each failure above it was freed
  // and the connection left as it was.
  connection->TranMgrThreadAnchor = t;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiDeallocateThreadAnchor(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiDeallocateThreadAnchor);
  TMTA* t = tmiThreadAnchor(connection);
  // Detached before it is freed, so the connection never holds a dead pointer. Without an anchor
  // the call simply returns 0.
  connection->TranMgrThreadAnchor = nullptr;
  XTR_RETURN(t != nullptr ? xcsFreeMem(fn21::component, t) : 0u);
}

XCS_API xcsRC tmiAllocSerialisationBlk(void) {
  XTR_FUNCTION(fn21::tmiAllocSerialisationBlk);
  const TMAB* a = anchor();
  const u32 slots = a->ConfiguredCount + 1;
  TXSB* b = nullptr;
  const xcsRC rc = slotBlock(fn21::tmiAllocSerialisationBlk, "TXSB", slots, txsbSize(slots), &b);
  if (rc != 0) XTR_RETURN(rc);
  // The open counts stay at zero from slotBlock, and the call wrapper answers XAER_RMFAIL to a
  // serialised call as long as its count is zero.
  for (u32 i = 0; i < slots; ++i) b->Slots[i].Rmid = tmxpProcess.Table[i].Rmid;
  // Published last, with the slots filled, because other threads use any block they find here.
  tmxpProcess.Serialise = b;
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Transaction state
// ---------------------------------------------------------------------------

XCS_API xcsRC tmiInitTransactionState(void) {
  XTR_FUNCTION(fn21::tmiInitTransactionState);
  TMAB* a = anchor();
  if (a == nullptr || a->State != tmabPARTICIPANTS_DONE) {
    tmiRecord(fn21::tmiInitTransactionState, 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(a != nullptr ? a->State : 0xFFFFFFFF), "TM Anchor Block", a,
              a != nullptr ? sizeof *a : 0);
    XTR_RETURN(xecSTOP_ALL);
  }
  // Each cell ends with one participant record per table entry, inactive ones included, so the
  // size follows EntryCount. It must be set first: the cell block, the proforma and the list
  // headers below all use it.
  a->CellSize = txtbSize(a->EntryCount);
  xcsRC rc = xcsAllocateQuickCellBlock(tmSet(), a->CellSize, 50, &a->Cells);
  rc = mapStorage(rc, fn21::tmiInitTransactionState, 2);
  if (rc == 0) rc = tmiCreateProformaXATB();
  if (rc == 0) {
    // The in-doubt list gets a mutex of its own with this block; the TM mutex came with the shared
    // set.
    rc = xcsAllocateMemBlock(tmSet(), 2, xcsSHM_MUTEX, &a->IndoubtBlock, &a->IndoubtMutex);
    rc = mapStorage(rc, fn21::tmiInitTransactionState, 3);
  }
  if (rc == 0) rc = tmiInitTransactionLists();
  // Set only when everything is built, because tmiFirstTransaction treats the lists as absent
  // until this state.
  if (rc == 0) a->State = tmabREADY;
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiCreateProformaXATB(void) {
  XTR_FUNCTION(fn21::tmiCreateProformaXATB);
  TMAB* a = anchor();
  HQC cell = NULL_HQC;
  xcsRC rc = mapStorage(xcsAllocateQuickCell(a->Cells, &cell), fn21::tmiCreateProformaXATB, 1);
  if (rc != 0) XTR_RETURN(rc);
  auto* p = zslCell<TXTB>(cell);
  if (p == nullptr) XTR_RETURN(tmiPassThrough(xecS_E_INVALID_HSMB, fn21::tmiCreateProformaXATB, 2));
  memset(p, 0, a->CellSize);
  memcpy(p->EyeCatcher, "TXTB", 4);
  // The proforma belongs to no list; tmiAllocateTransaction gives every copy its own handle.
  p->Self = NULL_HQC;
  p->Xid.formatID = tmxFORMAT_ID;
  const char* name = labpSessionAnchor->QMgrNameString;
  const size_t n = strnlen(name, sizeof labpSessionAnchor->QMgrNameString - 1);
  // The global part is eight tag bytes plus the queue manager's name. A four-character name gives
  // length 12, with the name at data[8] to data[11] and the branch qualifier from data[12]. The
  // tag bytes stay zero until tmiIdentifyTransaction fills them.
  p->Xid.gtrid_length = static_cast<i32>(8 + n);
  p->Xid.bqual_length = tmxBQUAL_LENGTH;
  memcpy(p->Xid.data + 8, name, n);
  static constexpr char kBqual[tmxBQUAL_LENGTH] = {0, 0, 0, 1};
  memcpy(p->Xid.data + 8 + n, kBqual, sizeof kBqual);
  p->Tranid.Leading = 2;
  p->ParticipantCount = a->EntryCount;
  for (u32 i = 0; i < a->EntryCount; ++i) {
    const TRME* e = &tmxpProcess.Table[i];
    if (e->Rmid != i) {
      recordEntry(fn21::tmiCreateProformaXATB, 3, e);
      XTR_RETURN(xecSTOP_ALL);
    }
    TXPR& r = p->Participants[i];
    memcpy(r.EyeCatcher, "TXPR", 4);
    r.Rmid = i;
    // tmiRecordHistory steps the index before it writes, so starting at 3 puts the first call in
    // entry 0: (3 + 1) % 4 = 0.
    r.HistoryIndex = 3;
  }
  a->Proforma = cell;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiInitTransactionLists(void) {
  XTR_FUNCTION(fn21::tmiInitTransactionLists);
  TMAB* a = anchor();
  for (bool indoubt : {false, true}) {
    lcsFNCLinkAnchorInit(anchorOf(indoubt));
    HQC cell = NULL_HQC;
    const xcsRC rc =
        mapStorage(xcsAllocateQuickCell(a->Cells, &cell), fn21::tmiInitTransactionLists, 1);
    if (rc != 0) XTR_RETURN(rc);
    // Each list takes a whole transaction cell as its header, so the link lies at the same offset
    // in the header as in the members.
    auto* h = zslCell<TXTB>(cell);
    memset(h, 0, a->CellSize);
    // Each list runs through its own link field, which lets one transaction be on both lists at
    // once.
    lcsFNCLinkHeaderInit(listOf(indoubt), cell,
                         indoubt ? offsetof(TXTB, IndoubtLink) : offsetof(TXTB, TranLink));
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiAllocateTransaction(TXTB** transaction) {
  XTR_FUNCTION(fn21::tmiAllocateTransaction);
  *transaction = nullptr;
  TMAB* a = anchor();
  HQC cell = NULL_HQC;
  xcsRC rc = mapStorage(xcsAllocateQuickCell(a->Cells, &cell), fn21::tmiAllocateTransaction, 1);
  if (rc != 0) XTR_RETURN(rc);
  auto* t = zslCell<TXTB>(cell);
  const auto* proforma = zslCell<TXTB>(a->Proforma);
  if (t == nullptr || proforma == nullptr) {
    if (t != nullptr) xcsFreeQuickCell(a->Cells, cell);
    XTR_RETURN(tmiPassThrough(xecS_E_INVALID_HSMB, fn21::tmiAllocateTransaction, 2));
  }
  // Copies the full cell size, not sizeof(TXTB), so that the participant records behind the fixed
  // part come along.
  memcpy(t, proforma, a->CellSize);
  // Must follow the copy, which brings the proforma's null handle. The list functions link a
  // transaction by this handle.
  t->Self = cell;
  *transaction = t;
  XTR_RETURN(0u);
}

// Replaces the proforma's XID with the given one and derives the Tranid from it, so the two always
// agree. The branch is on no list yet.
xcsRC tmiAllocateBranch(const XID& xid, TXTB** transaction) {
  const xcsRC rc = tmiAllocateTransaction(transaction);
  if (rc != 0) return rc;
  (*transaction)->Xid = xid;
  tmiTranidOfXid(xid, &(*transaction)->Tranid);
  return 0;
}

XCS_API xcsRC tmiDeallocateTransaction(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiDeallocateTransaction);
  const HQC cell = transaction->Self;
  // The handle was taken out above, since the cell is not to be read once freed. Wiping the
  // eyecatcher keeps a stale pointer from finding something that still looks like a transaction.
  memset(transaction->EyeCatcher, 0, sizeof transaction->EyeCatcher);
  XTR_RETURN(tmiPassThrough(xcsFreeQuickCell(anchor()->Cells, cell),
                            fn21::tmiDeallocateTransaction, 1));
}

XCS_API xcsRC tmiIdentifyTransaction(HSUBPOOL subpool, TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiIdentifyTransaction);
  xcsUNIQUETAG tag{};
  const xcsRC rc = xcsGetUniqueTag(&tag, subpool);
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiIdentifyTransaction, 1));
  // Most significant byte first, seconds before the counter: the tags of
  // later transactions compare greater byte by byte, which the ordered
  // lists and the inquiry's cursor rely on.
  for (int i = 0; i < 4; ++i) {
    // For seconds 0x01020304 the shifts 24, 16, 8 and 0 put 1, 2, 3 and 4 into data[0] to data[3];
    // the counter fills data[4] to data[7] in the same way.
    transaction->Xid.data[i] = static_cast<char>(tag.Seconds >> (24 - 8 * i));
    transaction->Xid.data[4 + i] = static_cast<char>(tag.Counter >> (24 - 8 * i));
  }
  // The Tranid holds a copy of the XID, so it has to be rebuilt once the tag is in.
  tmiTranidOfXid(transaction->Xid, &transaction->Tranid);
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiCreateTransaction(KernelCallerContext* connection, TXTB** transaction) {
  XTR_FUNCTION(fn21::tmiCreateTransaction);
  TXTB* t = nullptr;
  xcsRC rc = tmiAllocateTransaction(&t);
  if (rc != 0) XTR_RETURN(rc);
  rc = tmiPassThrough(apiAllocateTranNum(connection, t->TranNumber), fn21::tmiCreateTransaction,
                      1);
  bool locked = false;
  if (rc == 0) {
    // The tag is drawn and the transaction appended under one hold of the mutex. Otherwise a
    // thread with a later tag could append first, and the list would no longer be in tag order.
    rc = tmiLockTMMutex();
    locked = rc == 0;
  }
  if (rc == 0) rc = tmiIdentifyTransaction(connection->Subpool, t);
  if (rc == 0) rc = tmiAddTransaction(t);
  if (locked) tmiUnlockTMMutex();
  if (rc != 0) {
    // On every failing path the transaction has not been put on the list, so its cell can go
    // straight back.
    tmiDeallocateTransaction(t);
    XTR_RETURN(rc);
  }
  *transaction = t;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiRecreateTransaction(KernelCallerContext* connection, const XID* xid,
                                     TXTB** transaction) {
  XTR_FUNCTION(fn21::tmiRecreateTransaction);
  *transaction = nullptr;
  TXTB* t = nullptr;
  xcsRC rc = tmiAllocateBranch(*xid, &t);
  if (rc != 0) XTR_RETURN(rc);
  rc = apiTranNumFromXTranid(connection, &t->Tranid, t->TranNumber);
  // arcE_XAER_NOTA only means that no number is known for this identity, so a new one is
  // allocated. Any other error ends the call.
  if (rc == arcE_XAER_NOTA) rc = apiAllocateTranNum(connection, t->TranNumber);
  rc = tmiPassThrough(rc, fn21::tmiRecreateTransaction, 1);
  if (rc != 0) {
    tmiDeallocateTransaction(t);
    XTR_RETURN(rc);
  }
  // Recreated transactions need not arrive in tag order, so this one is inserted at its place and
  // not appended. No mutex is taken here, unlike in tmiCreateTransaction; keeping others off the
  // list is up to the caller.
  tmiInsertTransaction(t);
  *transaction = t;
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiDestroyTransaction(KernelCallerContext* connection, TXTB** transaction,
                                    u32 writeForget) {
  XTR_FUNCTION(fn21::tmiDestroyTransaction);
  TXTB* t = *transaction;
  // A transaction whose outcome is pending or that had a resource manager error is still needed,
  // so it is refused before anything is logged or unlinked.
  if ((t->Flags & (txtbOUTCOME_PENDING | txtbRM_ERROR)) != 0) {
    tmiRecord(fn21::tmiDestroyTransaction, 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(t->Flags), "Transaction", t, anchor()->CellSize);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  xcsRC rc = tmiLockTMMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiDestroyTransaction, 2));
  // The forget record comes before the removal: if logging fails, the transaction stays listed and
  // the caller keeps its pointer.
  if (writeForget != 0) rc = tmiLogForget(connection, t);
  if (rc == 0) {
    t->State = txtbFORGOTTEN;
    // Only the list of every transaction is changed. One that is also in doubt must be taken off
    // that list beforehand, or the list would lead to a freed cell.
    tmiRemoveTransaction(t);
  }
  tmiUnlockTMMutex();
  if (rc == 0) {
    rc = tmiDeallocateTransaction(t);
    *transaction = nullptr;
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The lists
// ---------------------------------------------------------------------------

namespace {

// The caller keeps other users off the list. Recovery comes first, because the anchor can describe
// only one change and an unfinished one would be overwritten by the new one.
xcsRC addTo(bool indoubt, TXTB* t, u32 where, const FNCLink* position) {
  FNCLinkAnchor* an = anchorOf(indoubt);
  lcsFNCLinkRecover(an);
  lcsFNCLinkAdd(an, listOf(indoubt), &t->Self, where, position);
  lcsFNCLinkComplete(an);
  return 0;
}

xcsRC removeFrom(bool indoubt, TXTB* t) {
  FNCLinkAnchor* an = anchorOf(indoubt);
  lcsFNCLinkRecover(an);
  lcsFNCLinkRemove(an, listOf(indoubt), &t->Self, lcsANCHOR_TAKE_OUT);
  lcsFNCLinkComplete(an);
  return 0;
}

}  // namespace

TXTB* tmiFirstTransaction(bool indoubt) {
  TMAB* a = anchor();
  // Before tmabREADY the list headers may not exist yet, so the walk reports an empty list.
  if (a == nullptr || a->State < tmabREADY) return nullptr;
  lcsFNCLinkRecover(anchorOf(indoubt));
  u32 atEnd = 0;
  FNCLink link{};
  lcsFNCLinkFind(listOf(indoubt), lcsFIND_FIRST, &atEnd, &link);
  return atEnd != 0 ? nullptr : zslCell<TXTB>(link);
}

// The next member is found through the links of the given one, so it must still be on the list. A
// loop that removes members has to fetch the next before removing the current one.
TXTB* tmiNextTransaction(bool indoubt, const TXTB* after) {
  u32 atEnd = 0;
  FNCLink link = after->Self;
  lcsFNCLinkFind(listOf(indoubt), lcsFIND_NEXT, &atEnd, &link);
  return atEnd != 0 ? nullptr : zslCell<TXTB>(link);
}

XCS_API xcsRC tmiAddTransaction(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiAddTransaction);
  XTR_RETURN(addTo(false, transaction, lcsADD_LAST, nullptr));
}

XCS_API xcsRC tmiInsertTransaction(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiInsertTransaction);
  lcsFNCLinkRecover(anchorOf(false));
  const TXTB* passed = nullptr;
  for (const TXTB* m = tmiFirstTransaction(false); m != nullptr; m = tmiNextTransaction(false, m)) {
    // Stops at the first greater tag, so equal tags keep their order of arrival. Inserting 20 into
    // 10, 20, 30 passes 10 and 20, stops at 30, and goes in behind the existing 20.
    if (compareTags(m, transaction) > 0) break;
    passed = m;
  }
  // Nothing was passed, either because the list is empty or because every member has a greater
  // tag.
  if (passed == nullptr) XTR_RETURN(addTo(false, transaction, lcsADD_FIRST, nullptr));
  XTR_RETURN(addTo(false, transaction, lcsADD_AFTER, &passed->Self));
}

XCS_API xcsRC tmiRemoveTransaction(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiRemoveTransaction);
  XTR_RETURN(removeFrom(false, transaction));
}

XCS_API xcsRC tmiAddToIndoubtList(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiAddToIndoubtList);
  XTR_RETURN(addTo(true, transaction, lcsADD_LAST, nullptr));
}

XCS_API xcsRC tmiRemoveFromIndoubtList(TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiRemoveFromIndoubtList);
  XTR_RETURN(removeFrom(true, transaction));
}

XCS_API xcsRC tmiSearchTranList(const XID* xid, TXTB** transaction) {
  XTR_FUNCTION(fn21::tmiSearchTranList);
  *transaction = nullptr;
  for (TXTB* m = tmiFirstTransaction(false); m != nullptr; m = tmiNextTransaction(false, m)) {
    // The caller gets the address of the shared cell itself, not a copy, so it is good only while
    // the transaction is kept from being destroyed.
    if (tmiSameXid(m->Xid, *xid)) {
      *transaction = m;
      XTR_RETURN(0u);
    }
  }
  XTR_RETURN(trcW_TRAN_NOT_FOUND);
}

XCS_API xcsRC tmiSearchIndoubtList(u32 keyKind, const void* key, TXTB** transaction) {
  XTR_FUNCTION(fn21::tmiSearchIndoubtList);
  *transaction = nullptr;
  // The key comes without a type, so its kind is checked before the walk reads it as an XID or as
  // the bytes of a transaction number.
  if (keyKind != tmxKEY_XID && keyKind != tmxKEY_TRAN_NUMBER) {
    tmiRecord(fn21::tmiSearchIndoubtList, 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(0, keyKind), nullptr, nullptr, 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  for (TXTB* m = tmiFirstTransaction(true); m != nullptr; m = tmiNextTransaction(true, m)) {
    const bool match = keyKind == tmxKEY_XID
                           ? tmiSameXid(m->Xid, *static_cast<const XID*>(key))
                           : memcmp(m->TranNumber, key, sizeof m->TranNumber) == 0;
    if (match) {
      *transaction = m;
      XTR_RETURN(0u);
    }
  }
  XTR_RETURN(trcW_TRAN_NOT_FOUND);
}

namespace {
xcsRC lock(HMTX* mutex, u32 rank) {
  // The rank is checked before the wait, so a wrong lock order is noticed even when it would end
  // in a deadlock.
  xcsLockRankCheck(rank, 0);
  xcsRC rc = xcsRequestMutexSemFn(mutex, -1);
  // The mutex is owned even though its last owner died. That counts as success here because every
  // list change starts by repairing the list from its anchor.
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc == 0) xcsLockRankTaken(rank, mutex);
  return rc;
}

xcsRC unlock(HMTX* mutex) {
  // The rank entry is dropped while the mutex is still held, the reverse of the order in lock.
  xcsLockRankGiven(mutex);
  return xcsReleaseMutexSemFn(mutex);
}
}  // namespace

XCS_API xcsRC tmiLockTMMutex(void) {
  XTR_FUNCTION(fn21::tmiLockTMMutex);
  XTR_RETURN(lock(&anchor()->TMMutex, krank::TransactionManager));
}

XCS_API xcsRC tmiUnlockTMMutex(void) {
  XTR_FUNCTION(fn21::tmiUnlockTMMutex);
  XTR_RETURN(unlock(&anchor()->TMMutex));
}

XCS_API xcsRC tmiLockIndoubtMutex(void) {
  XTR_FUNCTION(fn21::tmiLockIndoubtMutex);
  // This mutex exists only after tmiInitTransactionState has run, whereas the TM mutex is there
  // from tmxStartup1 on.
  XTR_RETURN(lock(&anchor()->IndoubtMutex, krank::InDoubt));
}

XCS_API xcsRC tmiUnlockIndoubtMutex(void) {
  XTR_FUNCTION(fn21::tmiUnlockIndoubtMutex);
  XTR_RETURN(unlock(&anchor()->IndoubtMutex));
}
