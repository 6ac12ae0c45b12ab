// Verb entry layer: the service-provider entries.
//
// Each entry with a connection handle follows the frame of the interface
// verbs (zsqframe.h): the handle checked against the calling thread
// (2018), its own checks in order while CompCode is 0, then one kernel
// verb.  An entry that takes an object selector works on a copy, checked
// and padded; the caller's selector is not changed.
//
// The entries without a connection handle change or show every unit of
// work of the queue manager: they are for its own processes only (root or
// a member of the group "vkm"), and on a thread with a connection that
// connection needs set authority on the queue manager object; else 2/2035.
#include <cstring>

#include "kpiint.h"
#include "vkapi.h"
#include "xcs.h"
#include "zsq.h"
#include "zsqframe.h"
#include "zut.h"

namespace {

// Turns service-provider calls into kernel verbs. An entry that takes a connection handle builds a
// zsqFrame, runs its remaining checks while the frame is still good, and calls the kernel with the
// connection record's KernelConnection. The selector entries share two paths: bySelector hands the
// object verbs to the common inquire-set-define engine, while onSelector gives a lambda a checked
// copy for one kernel verb. Entries without a handle go through Connectionless, which tests the
// caller's right first. The scratch-pad entries also keep an object record and the open handle
// count in step with what the kernel holds open.
constexpr u32 kPerfDataError = 28724;
constexpr u32 kNotAuthorized = 2035;
constexpr u32 kScratchPadType = 512;

// Both results are used as a fixed-width name. The blank array is static, so the pointer stays
// valid after the return, and it has no terminating null: treat it as 48 characters, not as a C
// string.
const char* localQMgrName() {
  static const char kBlank[48] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // With no session anchor the engine gets an all-blank name instead of a read through a null
  // pointer.
  return labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrName : kBlank;
}

// The selector copied and checked: eyecatcher and version (28931), then,
// for a statistics call, the type of a local queue (2043), then the name
// (2085); the alternate user id padded.
void checkSelector(zsqFrame& f, const LOS* selector, LOS* copy, bool localQueueOnly) {
  // After a failed handle check the selector is not read at all, so the handle's reason stands and
  // copy stays unfilled.
  if (!f.ok()) return;
  // The whole structure is read before its eyecatcher is tested, so the caller must pass a
  // non-null selector with a full LOS behind it.
  memcpy(copy, selector, sizeof *copy);
  // The later tests trust the layout of the structure, so the eyecatcher and version have to pass
  // first.
  if (memcmp(copy->EyeCatcher, "LOS ", 4) != 0 || copy->Version != 1) f.fail(zsqRC_SELECTOR_ERROR);
  // Each test is guarded by ok(), so the first failure decides the reason: a selector with a wrong
  // type and a bad name ends with the type error, never the name error.
  if (f.ok() && localQueueOnly && copy->ObjectType != losTYPE_LOCAL_QUEUE)
    f.fail(zsqRC_OBJECT_TYPE_ERROR);
  if (f.ok() && !zsqPaddedNameValid(copy->ObjectName, false)) f.fail(zsqRC_UNKNOWN_OBJECT_NAME);
  // This field is padded but not validated here. The padding lands in the copy, which is why the
  // selector parameter can stay const.
  if (f.ok()) zutBlankPad(copy->AlternateUserId, sizeof copy->AlternateUserId);
}

// The frame of an entry that names its object by selector: the handle,
// then the selector's checks on a copy; verb(f, copy) runs, with the
// checked copy, only when all passed.
template <typename Verb>
u32 onSelector(u32 hconn, const LOS* selector, bool localQueueOnly, u32* compCode, u32* reason,
               Verb verb) {
  zsqFrame f(hconn, compCode, reason);
  // Left uninitialized on purpose of speed or not, it is read only by verb, and verb runs only
  // when checkSelector has filled it.
  LOS copy;
  checkSelector(f, selector, &copy, localQueueOnly);
  // The lambda gets the frame as well as the copy, so it can reach the connection record and can
  // still fail the call with a reason of its own.
  if (f.ok()) verb(f, &copy);
  return f.end();
}

// An object name as the kernel takes it: the caller's 48 characters,
// blank-padded.
struct PaddedName {
  // All 48 bytes are copied whatever the length of the name, so the caller's buffer must have 48
  // readable bytes even for a short name.
  explicit PaddedName(const char* from) {
    memcpy(Text, from, sizeof Text);
    zutBlankPad(Text, sizeof Text);
  }
  // Exactly 48 characters with no room for a terminator; code that takes Text must know the width.
  char Text[48];
};

// The attributes an object verb by selector hands the engine: none for a
// delete or a purge.
struct Attributes {
  // The member order matters: callers fill this with positional braces such as {selectorCount,
  // selectors, intCount, ...}, so moving a member would silently swap counts or pointers of the
  // same type. The defaults make {} mean no attributes.
  i32 SelectorCount = 0;
  i32* Selectors = nullptr;
  i32 IntCount = 0;
  i32* Ints = nullptr;
  i32 CharLength = 0;
  char* Chars = nullptr;
  // Null for an inquire, which has no error words to give back.
  i32* Errors = nullptr;  // the attribute-error words of a define or a set
};

// An object verb by selector: the handle, then the inquire-set-define
// engine on the local queue manager with the caller's selector.
u32 bySelector(KernelCallerContext* context, u32 hconn, u32 operation, const LOS* selector,
               const char* likeName, u32 option, const Attributes& a, u32* compCode,
               u32* reason) {
  zsqFrame f(hconn, compCode, reason);
  // On a failed handle check the engine is not entered and f.Pcd is not used.
  if (f.ok()) {
    // The one option parameter carries a different thing for each operation: the replace value of
    // a define, the option of a delete, the force value of a set, and 0 for a purge or an inquire.
    zsqInqSetDef(context, operation, localQMgrName(), f.Pcd, selector, likeName,
                 static_cast<i32>(option), nullptr, a.SelectorCount, a.Selectors, a.IntCount,
                 a.Ints, a.CharLength, a.Chars, a.Errors, compCode, reason);
  }
  return f.end();
}

// The frame of an entry without a connection handle: the caller's right
// to it checked first.
struct Connectionless {
  // Cc and Reason point at the caller's own words. The kernel verb is given the same two
  // addresses, so ok() and end() see what it wrote without any copying back.
  u32* Cc;
  u32* Reason;
  Connectionless(KernelCallerContext* context, u32* cc, u32* reason) : Cc(cc), Reason(reason) {
    *Cc = 0;
    *Reason = 0;
    // The codes are cleared before this test, so a caller who passes enters the verb with 0/0. A
    // nonzero result means refusal, and the entry then skips its kernel call because ok() is
    // false.
    if (kqiMayResolve(context, kqiCurrentConnection(context)) != 0) {
      *Cc = 2;
      *Reason = kNotAuthorized;
    }
  }
  bool ok() const { return *Cc == 0; }
  u32 end() {
    // The two stop reasons go through zutAlors with the addresses of both codes. The return below
    // reads the reason again afterwards, so whatever was stored there is what the caller gets.
    if (*Reason == xecSTOP || *Reason == xecSTOP_ALL) zutAlors(*Reason, Cc, Reason);
    return *Reason;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Objects named by selector.
// ---------------------------------------------------------------------------

XCS_API u32 zsqSPIDefine(KernelCallerContext* context, u32 hconn, u32 replace, const LOS* selector,
                         const char* likeName, i32 selectorCount, i32* selectors, i32 intCount,
                         i32* intAttrs, i32 charLength, char* charAttrs, i32* attrErrors,
                         u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIDefine);
  // The replace value travels in the engine's option slot. Define is the one object verb here that
  // passes a likeName; the others pass null.
  XTR_RETURN(bySelector(context, hconn, zsqOP_DEFINE, selector, likeName, replace,
                        {selectorCount, selectors, intCount, intAttrs, charLength, charAttrs,
                         attrErrors},
                        compCode, reason));
}

XCS_API u32 zsqSPIDelete(KernelCallerContext* context, u32 hconn, const LOS* selector, u32 option,
                         u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIDelete);
  // The empty braces give zero counts and null pointers, so the engine receives no attributes.
  XTR_RETURN(bySelector(context, hconn, zsqOP_DELETE, selector, nullptr, option, {}, compCode,
                        reason));
}

XCS_API u32 zsqSPIPurge(KernelCallerContext* context, u32 hconn, const LOS* selector,
                        u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIPurge);
  XTR_RETURN(bySelector(context, hconn, zsqOP_PURGE, selector, nullptr, 0, {}, compCode, reason));
}

XCS_API u32 zsqSPIInq1(KernelCallerContext* context, u32 hconn, const LOS* selector,
                       i32 selectorCount, i32* selectors, i32 intCount, i32* intAttrs,
                       i32 charLength, char* charAttrs, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIInq1);
  // The last member, the error words, is null, since this entry has no parameter to return them
  // in.
  XTR_RETURN(bySelector(context, hconn, zsqOP_SPI_INQUIRE, selector, nullptr, 0,
                        {selectorCount, selectors, intCount, intAttrs, charLength, charAttrs,
                         nullptr},
                        compCode, reason));
}

XCS_API u32 zsqSPISet1(KernelCallerContext* context, u32 hconn, const LOS* selector, u32 force,
                       i32 selectorCount, i32* selectors, i32 intCount, i32* intAttrs,
                       i32 charLength, char* charAttrs, i32* attrErrors, u32* compCode,
                       u32* reason) {
  XTR_FUNCTION(fn32::zsqSPISet1);
  // The force value takes the option slot, and unlike the inquire the caller's error words are
  // passed along.
  XTR_RETURN(bySelector(context, hconn, zsqOP_SPI_SET, selector, nullptr, force,
                        {selectorCount, selectors, intCount, intAttrs, charLength, charAttrs,
                         attrErrors},
                        compCode, reason));
}

XCS_API u32 zsqSPIPerf1(KernelCallerContext* context, u32 hconn, const LOS* selector,
                        void* statistics, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIPerf1);
  // The argument true restricts the call to local queues. The selector's checks run before the
  // lambda, so a bad selector is reported ahead of a bad statistics block.
  XTR_RETURN(onSelector(hconn, selector, true, compCode, reason, [&](zsqFrame& f, LOS* copy) {
    const u8* block = static_cast<const u8*>(statistics);
    u32 version = 0;
    // The version is copied out with memcpy because the block is an untyped pointer that need not
    // be aligned for a u32.
    if (block != nullptr) memcpy(&version, block + 4, 4);
    // The null test comes first, so memcmp is not reached without a block; version stays 0 in that
    // case. A block passes only with "LPIP" in bytes 0 to 3 and the value 1 in bytes 4 to 7.
    if (block == nullptr || memcmp(block, "LPIP", 4) != 0 || version != 1) {
      f.fail(kPerfDataError);
      return;
    }
    // The kernel gets the caller's block itself, not a copy, with the checked selector copy beside
    // it.
    kpiSPIPerf1(context, f.Pcd->KernelConnection, copy, statistics, compCode, reason);
  }));
}

XCS_API u32 zsqSPIRebuildObject(KernelCallerContext* context, u32 hconn, const LOS* selector,
                                u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIRebuildObject);
  // The argument false leaves the object type unchecked at this layer; only the eyecatcher,
  // version and name are tested before the kernel verb.
  XTR_RETURN(onSelector(hconn, selector, false, compCode, reason, [&](zsqFrame& f, LOS* copy) {
    kpiSPIRebuildObject(context, f.Pcd->KernelConnection, copy, compCode, reason);
  }));
}

XCS_API u32 zsqSPIRecordImage(KernelCallerContext* context, u32 hconn, const LOS* selector,
                              u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIRecordImage);
  XTR_RETURN(onSelector(hconn, selector, false, compCode, reason, [&](zsqFrame& f, LOS* copy) {
    kpiSPIRecordImage(context, f.Pcd->KernelConnection, copy, compCode, reason);
  }));
}

XCS_API u32 zsqSPIInqRealName(KernelCallerContext* context, u32 hconn, const LOS* selector,
                              char* location, u32* locationLength, char* name, u32* nameLength,
                              char* kind, u32* kindLength, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIInqRealName);
  XTR_RETURN(onSelector(hconn, selector, false, compCode, reason, [&](zsqFrame& f, LOS* copy) {
    // The buffers and their length words go straight through, so this layer makes no check of
    // their sizes.
    kpiSPIInqRealName(context, f.Pcd->KernelConnection, copy, location, locationLength, name,
                      nameLength, kind, kindLength, compCode, reason);
  }));
}

XCS_API u32 zsqSPIInqVKName(KernelCallerContext*, u32, void*, u32, void*, u32, void*, void*,
                            u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIInqVKName);
  *compCode = 2;
  *reason = zsqRC_UNEXPECTED_ERROR;
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Other entries with a connection handle.
// ---------------------------------------------------------------------------

XCS_API u32 zsqSPIReportLogInfo(KernelCallerContext* context, u32 hconn, char* extentName,
                                u32 length, u32* value1, u32* value2, u32* value3,
                                u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIReportLogInfo);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    kpiSPIReportLogInfo(context, f.Pcd->KernelConnection, extentName, length, value1, value2,
                        value3, compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIResolveTransaction(KernelCallerContext* context, u32 hconn, void* transaction,
                                     u32 action, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIResolveTransaction);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    // The action is not tested here; whatever value the caller gives reaches the kernel verb.
    kpiResolveTransaction(context, f.Pcd->KernelConnection, transaction, action, compCode,
                          reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIAdoptUser(KernelCallerContext* context, u32 hconn, u32 options, u8* identity,
                            const char* applName, u32 applType, const u8* accountingToken,
                            u32 connectionNumber, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIAdoptUser);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    // The padding is done in the caller's own buffer, so identity must be writable and at least
    // kqiUSER_ID_LEN bytes long, and the caller sees it changed. It happens only after the handle
    // check passes.
    zutBlankPad(reinterpret_cast<char*>(identity), kqiUSER_ID_LEN);
    kpiSPIAdoptUser(context, f.Pcd->KernelConnection, options, identity, applName, applType,
                    accountingToken, connectionNumber, compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPISetObjectAuthority(KernelCallerContext* context, u32 hconn,
                                     const char* component, const ZED* entity, u32 entityType,
                                     const char* objectName, u32 objectType, u32 authority,
                                     u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPISetObjectAuthority);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    // The temporary PaddedName lives until the end of this full call expression, so Text is valid
    // while the verb runs. A verb that kept the pointer after returning would be left with a
    // dangling one.
    kpiSetObjectAuthority(context, f.Pcd->KernelConnection, component, entity, entityType,
                          PaddedName(objectName).Text, objectType, authority, compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIGetObjectAuthority(KernelCallerContext* context, u32 hconn,
                                     const char* component, const ZED* entity, u32 entityType,
                                     const char* objectName, u32 objectType, u32 options,
                                     u32* authority, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIGetObjectAuthority);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    // The name is padded in a temporary as in the set entry, and the result comes back through the
    // authority pointer.
    kpiGetObjectAuthority(context, f.Pcd->KernelConnection, component, entity, entityType,
                          PaddedName(objectName).Text, objectType, options, authority, compCode,
                          reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIRefreshCache(KernelCallerContext* context, u32 hconn, const LOS* selector,
                               u32 option, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIRefreshCache);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) kpiRefreshCache(context, f.Pcd->KernelConnection, selector, option, compCode, reason);
  XTR_RETURN(f.end());
}

// The unnamed u32 parameter is accepted and ignored; the waiter is identified by process and
// thread id alone.
XCS_API u32 zsqSPICancelWaiter(KernelCallerContext* context, u32 hconn, u32 processId,
                               u32 threadId, u32, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPICancelWaiter);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    kpiCancelWaiter(context, f.Pcd->KernelConnection, processId, threadId, compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIPrepare(KernelCallerContext* context, u32 hconn, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIPrepare);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok()) {
    // This verb takes the address of the record's kernel handle, where most of the others take its
    // value, so it can write to the handle in the connection record.
    kpiSyncPoint(context, &f.Pcd->KernelConnection, nullptr, 0x7fffffff, 0, 3, compCode, reason);
  }
  XTR_RETURN(f.end());
}

// ---------------------------------------------------------------------------
// Entries without a connection handle.
// ---------------------------------------------------------------------------

XCS_API u32 zsqSPIEnquireTransactions(KernelCallerContext* context, u32 length, u32 options,
                                      void* buffer, u32* count, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIEnquireTransactions);
  Connectionless f(context, compCode, reason);
  // No kernel connection is passed, since the entry has none; the right to the call rests on the
  // Connectionless check alone.
  if (f.ok()) kpiEnquireTransactions(context, 0, length, options, buffer, count, compCode, reason);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIInquireResourceMgrs(KernelCallerContext* context, u32 length, void* buffer,
                                      u32* count, u32* needed, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIInquireResourceMgrs);
  Connectionless f(context, compCode, reason);
  if (f.ok()) kpiInquireResourceMgrs(context, length, buffer, count, needed, compCode, reason);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIInquireXATransactions(KernelCallerContext* context, u32 length, void* buffer,
                                        u32 options, i32* rmCount, u32* records, u32* compCode,
                                        u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIInquireXATransactions);
  Connectionless f(context, compCode, reason);
  if (f.ok()) {
    kpiInquireXATransactions(context, length, buffer, options, rmCount, records, compCode,
                             reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIDeliverOutcome(KernelCallerContext* context, u32 tranHigh, u32 tranLow,
                                 u32 rmid, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIDeliverOutcome);
  Connectionless f(context, compCode, reason);
  if (f.ok()) {
    // The two halves form one 64-bit id: tranHigh 1 and tranLow 2 give 0x100000002. The widening
    // must come before the shift, because shifting a 32-bit value by 32 is undefined.
    kpiDeliverOutcome(context, static_cast<std::uint64_t>(tranHigh) << 32 | tranLow, rmid,
                      compCode, reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIResolveXATransactions(KernelCallerContext* context, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIResolveXATransactions);
  Connectionless f(context, compCode, reason);
  if (f.ok()) kpiResolveXATransactions(context, compCode, reason);
  XTR_RETURN(f.end());
}

// ---------------------------------------------------------------------------
// Scratch pads.
// ---------------------------------------------------------------------------

XCS_API u32 zsqSPICreateScratchPad(KernelCallerContext* context, u32 hconn, char* name,
                                   u32 slotSize, u32 slots, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPICreateScratchPad);
  zsqFrame f(hconn, compCode, reason);
  // The name is tested only after the handle passes, so a bad handle is the reason reported when
  // both are wrong.
  if (f.ok() && !zsqPaddedNameValid(name, false)) f.fail(zsqRC_UNKNOWN_OBJECT_NAME);
  if (f.ok()) {
    kpiSPICreateScratchPad(context, f.Pcd->KernelConnection, name, slotSize, slots, compCode,
                           reason);
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIDeleteScratchPad(KernelCallerContext* context, u32 hconn, char* name,
                                   u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIDeleteScratchPad);
  zsqFrame f(hconn, compCode, reason);
  if (f.ok() && !zsqPaddedNameValid(name, false)) f.fail(zsqRC_UNKNOWN_OBJECT_NAME);
  if (f.ok()) kpiSPIDeleteScratchPad(context, f.Pcd->KernelConnection, name, compCode, reason);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIOpenScratchPad(KernelCallerContext* context, u32 hconn, char* name, u32* hobj,
                                 u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIOpenScratchPad);
  zsqFrame f(hconn, compCode, reason);
  // The limit is reached when the count equals it: with a maximum of 256, a connection holding 255
  // handles may open one more and one holding 256 may not.
  if (f.ok() && zsqMaxHandles() <= f.Pcd->OpenHandleCount) f.fail(zsqRC_HANDLE_NOT_AVAILABLE);
  if (f.ok() && !zsqPaddedNameValid(name, false)) f.fail(zsqRC_UNKNOWN_OBJECT_NAME);
  ZSQO* obj = nullptr;
  // The record is made before the kernel call because the kernel writes its object handle into it.
  // It comes after the cheaper checks, so a refused call leaves no record to take back.
  if (f.ok() && zsqInsertObj(f.Pcd, &obj, 0) != 0) f.fail(zsqRC_UNEXPECTED_ERROR);
  if (!f.ok()) XTR_RETURN(f.end());
  // Counted only once the record exists, so the early exit above has nothing to undo. From here on
  // a failure must remove the record and lower the count again.
  ++f.Pcd->OpenHandleCount;
  VKOD od;
  // Zeroing first gives every field not set below a defined value, including the rest of
  // DynamicQName after its five characters.
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, VKOD_STRUC_ID, 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = static_cast<VKLONG>(kScratchPadType);
  // Reads a fixed 48 bytes, so the caller's name must be that long.
  memcpy(od.ObjectName, name, 48);
  memcpy(od.DynamicQName, "KTL.*", 5);
  kpiSPIOpenScratchPad(context, f.Pcd->KernelConnection, &od, &obj->KernelObject, compCode,
                       reason);
  // Success means CompCode 0 exactly. Only then is the token stored in hobj; after any other code
  // the caller's variable is left as it was.
  if (*compCode == 0) {
    *hobj = obj->Token;
  } else {
    // Takes back both steps made before the kernel call, so that a failed open does not use up a
    // handle of the connection.
    zsqDeleteObj(f.Pcd, obj);
    --f.Pcd->OpenHandleCount;
  }
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPICloseScratchPad(KernelCallerContext* context, u32 hconn, u32* hobj,
                                  u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPICloseScratchPad);
  zsqFrame f(hconn, compCode, reason);
  // The handle is read and turned into a record only when the connection check passed; otherwise
  // obj stays null and the tests below are skipped or return early.
  ZSQO* obj = f.ok() ? zsqObjectRecord(*hobj) : nullptr;
  // The looked-up record is used only after it has been verified against this connection, so the
  // lookup result must not be dereferenced before this line.
  if (f.ok() && zsqVerifyObj(f.Pcd, obj) != 0) f.fail(zsqRC_HOBJ_ERROR);
  if (!f.ok()) XTR_RETURN(f.end());
  kpiSPICloseScratchPad(context, f.Pcd->KernelConnection, &obj->KernelObject, compCode, reason);
  // The record goes only after the kernel has closed the object. If the close fails, the record,
  // the count and the caller's handle all stay, and the handle can be used again.
  if (*compCode == 0) {
    zsqDeleteObj(f.Pcd, obj);
    // The guard keeps the count from dropping below zero.
    if (f.Pcd->OpenHandleCount > 0) --f.Pcd->OpenHandleCount;
    *hobj = zsqNO_HANDLE;
  }
  XTR_RETURN(f.end());
}

namespace {

// The query and update of a pad's slots: the options are checked even
// after the handle check failed, and their reason then replaces its.
using PadVerb = xcsRC (*)(KernelCallerContext*, HQC, HQC, u32, u32, void*, u32*, u32*);
void padSlots(KernelCallerContext* context, zsqFrame& f, u32 hobj, bool optionsValid, u32 options,
              u32 length, void* buffer, PadVerb verb) {
  // A failed connection check ends here, so its reason is not replaced by the options error; only
  // the object handle's reason can be.
  if (!f.ok()) return;
  ZSQO* obj = zsqObjectRecord(hobj);
  if (zsqVerifyObj(f.Pcd, obj) != 0) f.fail(zsqRC_HOBJ_ERROR);
  // Written straight to the codes, not guarded by ok(), so that with a bad object handle and bad
  // options the caller sees the options error.
  if (!optionsValid) {
    *f.Cc = 2;
    *f.Reason = zsqRC_LOS_OPTIONS_ERROR;
  }
  if (f.ok()) {
    // Runs only if both the handle and the options passed, so obj has been verified before
    // KernelObject is read.
    verb(context, f.Pcd->KernelConnection, obj->KernelObject, options, length, buffer, f.Cc,
         f.Reason);
  }
}

}  // namespace

XCS_API u32 zsqSPIQueryScratchPad(KernelCallerContext* context, u32 hconn, u32 hobj, u32 options,
                                  u32 length, void* buffer, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIQueryScratchPad);
  zsqFrame f(hconn, compCode, reason);
  // At least one of the two low bits must be set and other bits are not tested here: 1, 2, 3 and 6
  // pass, while 0 and 4 are refused.
  padSlots(context, f, hobj, (options & 0x3) != 0, options, length, buffer,
           kpiSPIQueryScratchPad);
  XTR_RETURN(f.end());
}

XCS_API u32 zsqSPIUpdateScratchPad(KernelCallerContext* context, u32 hconn, u32 hobj,
                                   u32 options, u32 length, void* buffer, u32* compCode,
                                   u32* reason) {
  XTR_FUNCTION(fn32::zsqSPIUpdateScratchPad);
  zsqFrame f(hconn, compCode, reason);
  // Only the bits 4 and 8 may be set, alone, together or not at all. Unlike the query, 0 is valid
  // here, and a value such as 5 is refused.
  padSlots(context, f, hobj, options == 0 || options == 4 || options == 8 || options == 12,
           options, length, buffer, kpiSPIUpdateScratchPad);
  XTR_RETURN(f.end());
}
