// The fast-path service-provider and XA slots 17-59.  Each calls the
// matching entry of the kernel's verb entry layer in the calling thread
// with the connection's kernel data area, between two forced-stop checks
// (none for the cancel of a waiter and the XA open).  The XA slots take
// the arguments the switch entries pass either binding (zstxa.h): start,
// end and prepare turn the published XID into the kernel's 148-byte
// transaction identifier block, commit and rollback hand the kernel the XID
// of the block they get, and the recovery scan turns the kernel's blocks
// into published XIDs; a block's lengths are checked (0-64 each) before any
// copy.
#include <cstring>

#include "tmx.h"
#include "xaxid.h"
#include "xtranid.h"
#include "zif.h"
#include "zstxa.h"
#include "ztm.h"
#include "zutrc.h"

#if VKM_FAULT_INJECTION
// Test builds: the scan flags of the last recovery scan this process made.
XCS_DATA u32 zifLastScanFlags;
// Written before the count and the stop are checked, so it also changes for a scan that is
// refused.
XCS_DATA_DEF u32 zifLastScanFlags = 0;
#endif

namespace {

// The XA standard's code for invalid arguments. It is returned here when an identifier cannot be
// made or converted and when a scan count is negative.
constexpr xcsRC kXAER_INVAL = static_cast<xcsRC>(-5);

// Gives the kernel the caller's own word, not a copy, so results are in place as soon as the entry
// returns.
u32* out(VKLONG* p) { return reinterpret_cast<u32*>(p); }
// The service-provider entries take plain i32 pointers, so const is cast away. No copy is made:
// the kernel reads the caller's array itself.
i32* ints(const VKLONG* p) { return const_cast<i32*>(reinterpret_cast<const i32*>(p)); }
// Read from the descriptor at each call, so a handle changed by a disconnect is seen by the next
// slot.
u32 hconnOf(const PCD* pcd) { return static_cast<u32>(pcd->AgentHconn); }
// The same data area that zifVKCONN gives to kpiInitialise, so all calls of a connection share one
// kernel context.
KernelCallerContext* ctx(PCD* pcd) { return &pcd->FastPathData; }

// The service-provider family: the check, the entry, the check again; the
// Reason is returned.
template <typename Call>
xcsRC spi(PCD* pcd, VKLONG* compCode, VKLONG* reason, Call call) {
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // When this check fails the call is not run at all, so nothing in the lambda of a slot takes
  // effect.
  const xcsRC why = zifShutdownOnForce(pcd);
  if (why != 0) {
    *compCode = VKCC_FAILED;
    *reason = static_cast<VKLONG>(why);
    return why;
  }
  // Has no result of its own: the lambda writes the codes through the caller's pointers, and the
  // Reason is read back from there. The return value of the entry is dropped.
  call();
  zifShutdownOnForce(pcd);
  return static_cast<xcsRC>(*reason);
}

// The XA family: the check (its result returned when it fails), the
// entry, the check again; the entry's result.
template <typename Call>
xcsRC xa(PCD* pcd, Call call) {
  // As in spi, a failed check means that the lambda does not run. zifBeginTidyUp depends on this:
  // its marks are still set for a later try.
  const xcsRC why = zifShutdownOnForce(pcd);
  if (why != 0) return why;
  // Held over the second check, whose result is ignored, so the caller gets what the entry
  // returned.
  const xcsRC rc = call();
  zifShutdownOnForce(pcd);
  return rc;
}

// A 48-character name in an area of the caller's own (the kernel pads it).
struct PadName {
  // Has no terminator: a name of 48 characters fills it, so it must be passed as a fixed-length
  // area and not as a C string.
  char Text[48];
  // A 4-character name becomes those 4 characters and 44 blanks, a longer one is cut at 48, and a
  // null name gives all blanks.
  explicit PadName(const char* name) {
    memset(Text, ' ', sizeof Text);
    if (name != nullptr) memcpy(Text, name, strnlen(name, sizeof Text));
  }
};

// The kernel's XID inside the caller's identifier block, its lengths
// checked; false for a block without an XA transaction's XID or with
// lengths out of bounds.
bool xidOf(const XTranid* t, XID* xid) {
  // The kind is tested first because the key holds an XID only in a block of this kind.
  if (t == nullptr || t->Kind != atmKIND_XA) return false;
  // Copied before the lengths are checked, so the lengths tested are the ones in the copy the
  // kernel gets. The output is therefore also written when the answer is false.
  memcpy(xid, t->Key, sizeof *xid);
  return zifXidLengthsValid(xid->gtrid_length, xid->bqual_length);
}

// The connection's list of outside resource managers, which the
// application-side coordination keeps with the descriptor; null when the
// queue manager configures none.
ThreadAssocList* participants(PCD* pcd) {
  // The same list that zifVKCONN builds and zifVKBEGIN searches for open managers.
  return static_cast<ThreadAssocList*>(pcd->ThreadAssociations);
}

}  // namespace

// ---------------------------------------------------------------------------
// XA slots 17-29.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifXAOpen(const char* xaInfo, VKLONG rmid, VKLONG flags, VKLONG connectionKind,
                        VKLONG, VKLONG, const char* qmName, const char* prefix,
                        const char* directory, CLIAS* anchor, PCD* pcd) {
  XTR_FUNCTION(fn32::zifXAOpen);
  // The slot has no code parameters, so these stay local: cc decides whether the open goes on, and
  // rs is dropped.
  VKLONG cc = 0, rs = 0;
  xcsRC rc = zifConnectToAgent(qmName, prefix, directory, anchor, pcd, 0, &cc, &rs);
  pcd->FastPathData.ContextFlags = static_cast<u32>(connectionKind);
  if (cc != VKCC_FAILED) {
    // Reached only with a connection that did not fail; otherwise the result of the agent connect
    // is returned.
    rc = zsqXAOpen(ctx(pcd), xaInfo, static_cast<u32>(rmid), static_cast<u32>(flags));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zifXAClose(PCD* pcd, const char* xaInfo, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXAClose);
  XTR_RETURN(xa(pcd, [&] {
    return zsqXAClose(ctx(pcd), xaInfo, static_cast<u32>(rmid), static_cast<u32>(flags));
  }));
}

namespace {

// The family pattern of the slots that hand the kernel one identifier of
// a branch, made by make (XAER_INVAL when it cannot be made).
template <typename Id, typename Make, typename Entry>
xcsRC identified(PCD* pcd, VKLONG rmid, VKLONG flags, Make make, Entry entry) {
  // The identifier is made inside xa, after the first stop check. With a stop pending and a bad
  // identifier the caller therefore gets the stop and not XAER_INVAL.
  return xa(pcd, [&] {
    // Not initialised here, so make has to fill it completely or return false.
    Id id;
    // Returns from the lambda only, so the second stop check still runs after a refused
    // identifier.
    if (!make(&id)) return kXAER_INVAL;
    return entry(ctx(pcd), &id, static_cast<u32>(rmid), static_cast<u32>(flags));
  });
}

// Start, end and prepare: the caller's XID in a zeroed kernel block
// (presence word 0 without one).
template <typename Entry>
xcsRC branch(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags, Entry entry) {
  // The conversion runs when identified calls it. The block is a local there and lasts until the
  // entry has returned, so the entry gets a pointer that is good for that call.
  return identified<XTranid>(pcd, rmid, flags, [&](XTranid* t) { return zstTranidOfXid(xid, t); },
                             entry);
}

// Commit and rollback: the XID of the caller's block, unchanged.
template <typename Entry>
xcsRC outcome(PCD* pcd, const XTranid* tranid, VKLONG rmid, VKLONG flags, Entry entry) {
  // The Id here is the bare XID: the block of the caller is checked and copied by xidOf, and
  // nothing else of it reaches the kernel.
  return identified<XID>(pcd, rmid, flags, [&](XID* x) { return xidOf(tranid, x); }, entry);
}

}  // namespace

XCS_API xcsRC zifXAStart(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXAStart);
  // The path is branch, identified, xa and then zsqXAStart. The three slots of this kind differ
  // just in the entry they name, so a change in branch reaches start, end and prepare together.
  XTR_RETURN(branch(pcd, xid, rmid, flags, zsqXAStart));
}

XCS_API xcsRC zifXAEnd(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXAEnd);
  XTR_RETURN(branch(pcd, xid, rmid, flags, zsqXAEnd));
}

XCS_API xcsRC zifXAPrepare(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXAPrepare);
  XTR_RETURN(branch(pcd, xid, rmid, flags, zsqXAPrepare));
}

XCS_API xcsRC zifXACommit(PCD* pcd, const XTranid* tranid, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXACommit);
  // A null block, one that is not of the XA kind or one with a length outside 0-64 gives
  // XAER_INVAL, and the kernel is not entered.
  XTR_RETURN(outcome(pcd, tranid, rmid, flags, zsqXACommit));
}

XCS_API xcsRC zifXARollback(PCD* pcd, const XTranid* tranid, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifXARollback);
  // Takes the same checked path as commit, so both refuse the same blocks.
  XTR_RETURN(outcome(pcd, tranid, rmid, flags, zsqXARollback));
}

XCS_API xcsRC zifXARecover(PCD* pcd, tmsXAXid* xids, VKLONG count, VKLONG rmid, VKLONG flags,
                           VKLONG* returned) {
  XTR_FUNCTION(fn32::zifXARecover);
  XTR_PARMS("pXid(%p)", static_cast<void*>(xids));
  *returned = 0;
  // The flags are converted once here, and the converted value is what the kernel gets.
  const u32 scan = zifScanFlags(static_cast<u32>(flags));
#if VKM_FAULT_INJECTION
  zifLastScanFlags = scan;
#endif
  // Must come before the widening below, where -1 would turn into a huge count. The caller's count
  // of returned XIDs is already 0 at this point, so every early return reports none.
  if (count < 0) XTR_RETURN(kXAER_INVAL);
  xcsRC rc = zifShutdownOnForce(pcd);
  if (rc != 0) XTR_RETURN(rc);
  // The 64-bit product cannot wrap, as the count is below 2^31. With blocks of 148 bytes, a count
  // of 10 needs 1480, and the bound below accepts at most 14510024 blocks.
  const u64 bytes = u64(count) * sizeof(XTranid);
  XTranid* blocks = nullptr;
  if (bytes > 0x7FFFFFFFull) XTR_RETURN(xecS_E_NO_MEM);
  // A count of 0 is valid: blocks stays null and the kernel is still called, with a length of 0,
  // so the scan flags reach it.
  if (count > 0) {
    void* p = nullptr;
    rc = xcsGetMem(fn32::zifXARecover, static_cast<u32>(bytes), 0, &p);
    // A null pointer with a zero return code is also a failure, and it needs a code of its own so
    // that the caller does not see 0.
    if (rc != 0 || p == nullptr) XTR_RETURN(rc != 0 ? rc : xecS_E_NO_MEM);
    memset(p, 0, bytes);
    blocks = static_cast<XTranid*>(p);
  }
  u32 found = 0;
  rc = zsqXARecover(ctx(pcd), blocks, static_cast<u32>(bytes), static_cast<u32>(rmid), scan, &found);
  if (rc == 0) {
    XTR_PARMS("*ArrayCount(%ld)", static_cast<long>(found));
    // The kernel may report more than there was room for: 12 found with a count of 10 gives 10,
    // which keeps the loop within both arrays.
    const u32 n = found < static_cast<u32>(count) ? found : static_cast<u32>(count);
    VKLONG copied = 0;
    for (u32 i = 0; i < n; ++i) {
      XID k;
      // The XID is copied out of the block, and the checks and the conversion both use this copy.
      memcpy(&k, blocks[i].Key, sizeof k);
      // A block with bad lengths is recorded with its dump and skipped, and the scan goes on.
      // Without this check the lengths would reach the conversion untested.
      if (!zifXidLengthsValid(k.gtrid_length, k.bqual_length)) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "XTranid", &blocks[i], sizeof blocks[i]);
        xcsPDCR(fn32::zifXARecover, 1, xecF_E_INVALID_PARAMETER_VALUE,
                xcsMakeInserts(static_cast<u32>(k.gtrid_length), static_cast<u32>(k.bqual_length)),
                chain, 0);
        continue;
      }
      // Input and output advance separately, so a skipped block leaves no gap: of 3 blocks with
      // the second one bad, the first and third land in xids[0] and xids[1], and 2 is returned.
      tmsXAXid& to = xids[copied++];
      tmiToXAXid(k, &to);
      XTR_PARMS("pXTranid(%p)", static_cast<void*>(&blocks[i]));
      XTR_PARMS("pMyXid(%p)", static_cast<void*>(&to));
    }
    *returned = copied;
  }
  // Also reached when the scan failed, so the blocks are freed on every path after the allocation.
  if (blocks != nullptr) xcsFreeMem(fn32::component, blocks);
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

// As the caller calls the slot of either binding (zstxa.h): the rmid and
// flags first, then the caller's published XID, which gets the kernel's
// XID converted.
XCS_API xcsRC zifAXReg(PCD* pcd, i32 rmid, i32 flags, tmsXAXid* xid) {
  XTR_FUNCTION(fn32::zifAXReg);
  // The return type is spelled out because the lambda returns a plain 0 as well as xcsRC values,
  // which would not deduce to one type.
  XTR_RETURN(xa(pcd, [&]() -> xcsRC {
    // The kernel writes its own form of XID here; the caller's area is written only after the
    // registration has succeeded.
    XID own{};
    const xcsRC rc = zsqAXReg(ctx(pcd), hconnOf(pcd), static_cast<u32>(rmid), &own,
                              static_cast<u32>(flags));
    // A caller without an XID area still gets its registration, with nothing handed back.
    if (rc != 0 || xid == nullptr) return rc;
    // In the XA standard a format of -1 marks the null XID. The caller's area is cleared around
    // it, so no data of an earlier XID is left behind, and the conversion is skipped.
    if (own.formatID == -1) {
      memset(xid, 0, sizeof *xid);
      xid->formatID = -1;
      return 0;
    }
    // The registration has already been made at this point: XAER_INVAL here reports that its XID
    // could not be converted.
    return tmiToXAXid(own, xid) ? 0 : kXAER_INVAL;
  }));
}

XCS_API xcsRC zifAXUnreg(PCD* pcd, VKLONG rmid, VKLONG flags) {
  XTR_FUNCTION(fn32::zifAXUnreg);
  XTR_RETURN(xa(pcd, [&] {
    return zsqAXUnreg(ctx(pcd), static_cast<u32>(rmid), static_cast<u32>(flags));
  }));
}

XCS_API xcsRC zifRemoveParticipant(PCD* pcd, VKLONG rmid) {
  XTR_FUNCTION(fn32::zifRemoveParticipant);
  XTR_RETURN(xa(pcd, [&] {
    const u32 id = static_cast<u32>(rmid);
    u32 cc = 0, rs = 0;
    // One id is passed as an array of 1, with the mode word 0 that zifBeginTidyUp also uses for
    // its list. The codes are dropped; the result of the entry is what the caller sees.
    return zsqXAParticipantFailure(ctx(pcd), hconnOf(pcd), 0, 1, &id, &cc, &rs);
  }));
}

XCS_API xcsRC zifBeginTidyUp(PCD* pcd, VKLONG mode) {
  XTR_FUNCTION(fn32::zifBeginTidyUp);
  XTR_RETURN(xa(pcd, [&]() -> xcsRC {
    // The failed participants of the connection's list, in list order, their
    // marks cleared; with another mode none.
    ThreadAssocList* list = mode == 0 ? participants(pcd) : nullptr;
    // With a nonzero mode, or no list, this is 0: no entry is looked at, and the kernel is still
    // called with n = 0.
    const u32 listed = list != nullptr ? list->Count : 0;
    // The size is never 0, even for an empty list; 3 entries give 3 * 4 + 28 = 40 bytes.
    const u64 bytes = u64(listed) * sizeof(u32) + 28;
    void* p = nullptr;
    xcsRC rc = xcsGetMem(fn32::zifBeginTidyUp, static_cast<u32>(bytes), 0, &p);
    // The memory is obtained before any mark is cleared, so a failure here leaves the list as it
    // was.
    if (rc != 0 || p == nullptr) return rc != 0 ? rc : xecS_E_NO_MEM;
    // The block is not cleared, so only its first n words have meaning; n is what tells the kernel
    // how many.
    u32* ids = static_cast<u32*>(p);
    u32 n = 0;
    for (u32 i = 0; i < listed; ++i) {
      ThreadAssocEntry& e = list->Entries[i];
      if ((e.State & ztmRM_FAILED) == 0) continue;
      // Cleared before the kernel is told, so the marks are gone whatever it answers; a second
      // call reports only participants that failed since.
      e.State &= ~ztmRM_FAILED;
      ids[n++] = static_cast<u32>(e.RmId);
    }
    u32 cc = 0, rs = 0;
    rc = zsqXAParticipantFailure(ctx(pcd), hconnOf(pcd), static_cast<u32>(mode), n, ids, &cc, &rs);
    // Freed before the return of rc, on success and failure alike.
    xcsFreeMem(fn32::component, p);
    return rc;
  }));
}

XCS_API xcsRC zifRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifRollbackInstead);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  XTR_RETURN(xa(pcd, [&] {
    const xcsRC rc = zsqVKBACK(ctx(pcd), hconnOf(pcd), out(compCode), out(reason));
    // Only a clean backout is turned into the warning, so the caller can tell it from a unit of
    // work that was completed as asked. If the kernel gave a warning or a failure, its codes and
    // the global unit-of-work bit are left alone.
    if (*compCode == VKCC_OK) {
      pcd->State &= ~zifSTATE_GLOBAL_UOW;
      *compCode = VKCC_WARNING;
      *reason = VKRC_BACKED_OUT;
    }
    // The result of the entry, which can be 0 while CompCode is a warning; the codes have to be
    // read as well.
    return rc;
  }));
}

// ---------------------------------------------------------------------------
// Service-provider slots 30-59.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifSPIDefine(PCD* pcd, VKLONG options, LOS* selector, const char* likeName,
                           VKLONG selectorCount, const VKLONG* selectors, VKLONG intAttrCount,
                           const VKLONG* intAttrs, VKLONG charAttrLength, const VKCHAR* charAttrs,
                           VKLONG* attrErrors, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIDefine);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The caller's const arrays go through ints() and const_cast because of the entry's parameter
    // types. attrErrors is an output and goes through as it is.
    zsqSPIDefine(ctx(pcd), hconnOf(pcd), static_cast<u32>(options), selector, likeName,
                 selectorCount, ints(selectors), intAttrCount, ints(intAttrs), charAttrLength,
                 const_cast<char*>(charAttrs), attrErrors, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIDelete(PCD* pcd, LOS* selector, VKLONG options, VKLONG* compCode,
                           VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIDelete);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Here, as in zifSPISet1, the options come after the selector, while the define entry takes
    // them before it.
    zsqSPIDelete(ctx(pcd), hconnOf(pcd), selector, static_cast<u32>(options), out(compCode),
                 out(reason));
  }));
}

XCS_API xcsRC zifSPIPerf1(PCD* pcd, LOS* selector, void* statistics, VKLONG* compCode,
                          VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIPerf1);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The statistics area is the caller's untyped pointer, passed on without a length, so its size
    // has to be agreed between the caller and the kernel.
    zsqSPIPerf1(ctx(pcd), hconnOf(pcd), selector, statistics, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIPurge(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIPurge);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    zsqSPIPurge(ctx(pcd), hconnOf(pcd), selector, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIInq1(PCD* pcd, LOS* selector, VKLONG selectorCount, const VKLONG* selectors,
                         VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                         VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIInq1);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Only the selectors need ints(): the attribute arrays are outputs, which the entry fills in
    // place.
    zsqSPIInq1(ctx(pcd), hconnOf(pcd), selector, selectorCount, ints(selectors), intAttrCount,
               intAttrs, charAttrLength, charAttrs, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPISet1(PCD* pcd, LOS* selector, VKLONG options, VKLONG selectorCount,
                         const VKLONG* selectors, VKLONG intAttrCount, const VKLONG* intAttrs,
                         VKLONG charAttrLength, const VKCHAR* charAttrs, VKLONG* attrErrors,
                         VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPISet1);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Unlike the inquire, the attribute values are input here, so both integer arrays and the
    // characters lose their const on the way.
    zsqSPISet1(ctx(pcd), hconnOf(pcd), selector, static_cast<u32>(options), selectorCount,
               ints(selectors), intAttrCount, ints(intAttrs), charAttrLength,
               const_cast<char*>(charAttrs), attrErrors, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIInqRealName(PCD* pcd, LOS* selector, char* buffer1, VKLONG* length1,
                                char* buffer2, VKLONG* length2, char* buffer3, VKLONG* length3,
                                VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIInqRealName);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Each buffer has its own length word, passed by address, so the entry can store a length back
    // for each of the three names.
    zsqSPIInqRealName(ctx(pcd), hconnOf(pcd), selector, buffer1, out(length1), buffer2,
                      out(length2), buffer3, out(length3), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIInqVKName(PCD* pcd, const char* name1, VKLONG length1, const char* name2,
                              VKLONG length2, char* objectName, VKLONG* word, VKLONG* compCode,
                              VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIInqVKName);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The two lengths go by value as unsigned words, and both names are passed without padding or
    // copying.
    zsqSPIInqVKName(ctx(pcd), hconnOf(pcd), const_cast<char*>(name1), static_cast<u32>(length1),
                    const_cast<char*>(name2), static_cast<u32>(length2), objectName, word,
                    out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIRebuildObject(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIRebuildObject);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    zsqSPIRebuildObject(ctx(pcd), hconnOf(pcd), selector, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIRecordImage(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIRecordImage);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    zsqSPIRecordImage(ctx(pcd), hconnOf(pcd), selector, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIEnquireTransactions(PCD* pcd, VKLONG bufferLength, VKLONG selection,
                                        void* buffer, VKLONG* count, VKLONG* compCode,
                                        VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIEnquireTransactions);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Starts at 0, so the caller gets a defined count even if the entry writes none. It is stored
    // after a failure too, and count may be null.
    u32 n = 0;
    zsqSPIEnquireTransactions(ctx(pcd), static_cast<u32>(bufferLength), static_cast<u32>(selection),
                              buffer, &n, out(compCode), out(reason));
    if (count != nullptr) *count = static_cast<VKLONG>(n);
  }));
}

XCS_API xcsRC zifSPIResolveTransaction(PCD* pcd, const void* transactionId, VKLONG action,
                                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIResolveTransaction);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The identifier is handed over as the caller's own memory; the cast only removes const.
    zsqSPIResolveTransaction(ctx(pcd), hconnOf(pcd), const_cast<void*>(transactionId),
                             static_cast<u32>(action), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIInquireResourceMgrs(PCD* pcd, VKLONG bufferLength, void* buffer,
                                        VKLONG* count, VKLONG* requiredLength, VKLONG* compCode,
                                        VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIInquireResourceMgrs);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The count and the required length go to the kernel as the caller's own pointers, with no
    // null test here, unlike the count in zifSPIEnquireTransactions.
    zsqSPIInquireResourceMgrs(ctx(pcd), static_cast<u32>(bufferLength), buffer, out(count),
                              out(requiredLength), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIInquireXATransactions(PCD* pcd, VKLONG bufferLength, void* buffer,
                                          VKLONG selection, VKLONG* count, VKLONG* resultB,
                                          VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIInquireXATransactions);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // This entry and the ones for resource managers and transactions get the data area without a
    // connection handle.
    zsqSPIInquireXATransactions(ctx(pcd), static_cast<u32>(bufferLength), buffer,
                                static_cast<u32>(selection), count, out(resultB), out(compCode),
                                out(reason));
  }));
}

XCS_API xcsRC zifSPIDeliverOutcome(PCD* pcd, VKLONG word1, VKLONG word2, VKLONG word3,
                                   VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIDeliverOutcome);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    zsqSPIDeliverOutcome(ctx(pcd), static_cast<u32>(word1), static_cast<u32>(word2),
                         static_cast<u32>(word3), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIResolveXATransactions(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIResolveXATransactions);
  // The kernel is not entered: the slot answers VKRC_ENVIRONMENT_ERROR every time the first stop
  // check passes. With a stop pending, the reason of the stop is returned instead.
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    *compCode = VKCC_FAILED;
    *reason = VKRC_ENVIRONMENT_ERROR;
  }));
}

XCS_API xcsRC zifSPIAdoptUser(PCD* pcd, VKLONG options, const void* identity, const char* applName,
                              VKLONG applType, const void* accounting, VKLONG extra,
                              VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIAdoptUser);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The entry takes the identity through a writable pointer and the accounting data through a
    // const one, hence the different casts.
    zsqSPIAdoptUser(ctx(pcd), hconnOf(pcd), static_cast<u32>(options),
                    static_cast<u8*>(const_cast<void*>(identity)), applName,
                    static_cast<u32>(applType), static_cast<const u8*>(accounting),
                    static_cast<u32>(extra), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPISetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG authorities, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPISetObjectAuthority);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The authorities are input and go by value; in the matching get slot they come back through a
    // pointer.
    zsqSPISetObjectAuthority(ctx(pcd), hconnOf(pcd), objectName, entity,
                             static_cast<u32>(entityType), name2, static_cast<u32>(objectType),
                             static_cast<u32>(authorities), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIGetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG options, VKLONG* authorities, VKLONG* compCode,
                                       VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIGetObjectAuthority);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The options stand where the set slot has the authorities, and the authorities are written to
    // the caller's word.
    zsqSPIGetObjectAuthority(ctx(pcd), hconnOf(pcd), objectName, entity,
                             static_cast<u32>(entityType), name2, static_cast<u32>(objectType),
                             static_cast<u32>(options), out(authorities), out(compCode),
                             out(reason));
  }));
}

XCS_API xcsRC zifSPICreateScratchPad(PCD* pcd, const char* name, VKLONG dataLength,
                                     VKLONG numRecords, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPICreateScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Built inside the lambda, so it lives until the entry returns; the kernel gets a padded
    // 48-character area even for a short or null name.
    PadName pad(name);
    zsqSPICreateScratchPad(ctx(pcd), hconnOf(pcd), pad.Text, static_cast<u32>(dataLength),
                           static_cast<u32>(numRecords), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIDeleteScratchPad(PCD* pcd, const char* name, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIDeleteScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    PadName pad(name);
    zsqSPIDeleteScratchPad(ctx(pcd), hconnOf(pcd), pad.Text, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIOpenScratchPad(PCD* pcd, const char* name, VKHOBJ* hobj, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIOpenScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    PadName pad(name);
    // The new handle is written straight into the caller's word by the entry.
    zsqSPIOpenScratchPad(ctx(pcd), hconnOf(pcd), pad.Text, out(hobj), out(compCode),
                         out(reason));
  }));
}

XCS_API xcsRC zifSPICloseScratchPad(PCD* pcd, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPICloseScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The handle goes by address, as in zifVKCLOSE, while query and update pass it by value.
    zsqSPICloseScratchPad(ctx(pcd), hconnOf(pcd), out(hobj), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIQueryScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG* bufferLength,
                                    void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIQueryScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // A missing or negative length becomes 0; without this -1 would reach the kernel as
    // 4294967295. The length is only read: nothing is stored back into the caller's word.
    const VKLONG l = bufferLength != nullptr && *bufferLength > 0 ? *bufferLength : 0;
    zsqSPIQueryScratchPad(ctx(pcd), hconnOf(pcd), static_cast<u32>(hobj), static_cast<u32>(flags),
                          static_cast<u32>(l), buffer, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIUpdateScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG bufferLength,
                                     const void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIUpdateScratchPad);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The length is passed as the caller gave it, without the adjustment the query makes, and the
    // buffer is input although its const is cast away.
    zsqSPIUpdateScratchPad(ctx(pcd), hconnOf(pcd), static_cast<u32>(hobj),
                           static_cast<u32>(flags), static_cast<u32>(bufferLength),
                           const_cast<void*>(buffer), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIPrepare(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIPrepare);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // The entry has no further arguments, so its answer is entirely in the two codes that spi has
    // reset.
    zsqSPIPrepare(ctx(pcd), hconnOf(pcd), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIRefreshCache(PCD* pcd, LOS* selector, const char*, VKLONG* compCode,
                                 VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIRefreshCache);
  // The kernel's refresh takes an option word in place of the name: none.
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    zsqSPIRefreshCache(ctx(pcd), hconnOf(pcd), selector, 0, out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPIReportLogInfo(PCD* pcd, char* buffer, VKLONG bufferLength, VKLONG* resultA,
                                  VKLONG* resultB, VKLONG* dataLength, VKLONG* compCode,
                                  VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPIReportLogInfo);
  XTR_RETURN(spi(pcd, compCode, reason, [&] {
    // Both result words and the data length go by address for the entry to fill; the buffer length
    // goes in by value.
    zsqSPIReportLogInfo(ctx(pcd), hconnOf(pcd), buffer, static_cast<u32>(bufferLength),
                        out(resultA), out(resultB), out(dataLength), out(compCode), out(reason));
  }));
}

XCS_API xcsRC zifSPICancelWaiter(PCD* pcd, VKLONG processId, VKLONG threadId, VKLONG options,
                                 VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifSPICancelWaiter);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // Called without spi, so the codes are reset here and no stop check stands before or after. The
  // Reason is still what the slot returns, as for the rest of the family. The data area and handle
  // are those of the caller, and the waiter is named by its process and thread.
  zsqSPICancelWaiter(ctx(pcd), hconnOf(pcd), static_cast<u32>(processId),
                     static_cast<u32>(threadId), static_cast<u32>(options), out(compCode),
                     out(reason));
  XTR_RETURN(static_cast<xcsRC>(*reason));
}
