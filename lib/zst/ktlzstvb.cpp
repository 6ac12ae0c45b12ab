// The checked verbs: their shared front and tail (zstVerbCall), and one
// routine per verb that checks the caller's memory, widens older structure
// versions into work copies, calls the verb's slot of the connection's
// binding table and copies the results back.
//
// A check that fails sets CompCode 2 and its reason; from then on nothing
// is called and nothing is copied back.  A trusted connection (connect
// option 0x1, the system's own components) skips the addressability checks
// of open, close, get, put and put-one; inquire, set and begin always check.
#include <algorithm>
#include <cstdarg>
#include <type_traits>
#include <cstdio>
#include <cstring>

#include "zst.h"
#include "ztm.h"
#include "zutenv.h"
#include "zutrc.h"

namespace {

constexpr u16 kReadWrite = xcsACCESS_WRITE_ALT;

// Breaks the connection through its table.  The thread's destructor goes
// first: the break ends the subpool, which runs the thread's destructors,
// and the broken descriptor must stay for the 2009 of the later verbs
// until the application disconnects.
void breakConnection(PCD* pcd) {
  // A descriptor without a table, or a table without this slot, is left untouched: the destructor
  // stays registered and nothing is broken.
  const BindingFunctionTable* table = pcd->FunctionTable;
  if (table == nullptr || table->BreakConnection == nullptr) return;
  // The flag records that the destructor is registered, so it is taken off only when there is one
  // and the bit is cleared with it. Both steps touch the descriptor before the slot runs; nothing
  // here reads it afterwards.
  if (pcd->State & zstPCD_DESTRUCTOR) {
    xcsUnregisterDestructor(zstVKThreadDestructor, 1, pcd, 0);
    pcd->State &= ~zstPCD_DESTRUCTOR;
  }
  table->BreakConnection(pcd);
}

// Trust removes only the address checks. The widening routines still refuse a null structure and a
// negative record count for such a caller, and verbs still check values such as a negative buffer
// length.
bool trustedCaller(const PCD* pcd) { return (pcd->ConnectOptions & zstLCNO_TRUSTED) != 0; }

// Records of a descriptor or options structure: at the structure plus the
// offset when the offset is non-zero, else at the pointer (null: none).
template <typename R>
R* locate(void* structure, VKLONG offset, VKPTR pointer) {
  // A non-zero offset wins even when a pointer is set too. The structure passed has to be the
  // caller's own and not the work copy, because the offset counts from where the caller laid the
  // records out. Offset 0 with a null pointer gives null, which the callers take as no records.
  if (offset != 0) return reinterpret_cast<R*>(static_cast<char*>(structure) + offset);
  return static_cast<R*>(pointer);
}

// The API trace blocks: "__________" and "VERB >>" before the slot,
// "__________" and "VERB <<" after it, each parameter as a label line and
// its value.  Structures are shown only once the checks found them usable.
class ApiTrace {
 public:
  // Only the pointer is kept, so the name must outlive the trace object; the verbs pass string
  // literals.
  explicit ApiTrace(const char* verb) : verb_(verb) {}
  void enter() {
    line("__________");
    text("%s >>", verb_);
  }
  void leave(VKLONG compCode, VKLONG reason) {
    line("__________");
    text("%s <<", verb_);
    text("Compcode:%d", static_cast<int>(compCode));
    text("Reason:%d", static_cast<int>(reason));
  }
  void number(const char* label, VKLONG value) { text("%s%d", label, static_cast<int>(value)); }
  // A null pointer is shown as a text line instead of being read. The length is cut to 0xFFFF
  // before it is narrowed to 16 bits; without the cut, 65540 bytes would turn into a dump of 4.
  void data(const char* label, const void* p, u32 length) {
    if (p == nullptr) {
      text("%s NULL", label);
      return;
    }
    line(label);
    xtr_data_api(fn32::component, fn32::zstVKGET.Index, p,
                 static_cast<u16>(std::min<u32>(length, 0xFFFF)));
  }
  // Buffers are shown whole up to 127 bytes, else their first and last 64.
  void buffer(const void* p, VKLONG length) {
    if (p == nullptr || length <= 0) {
      line("Buffer: NULL");
      return;
    }
    // For 200 bytes the two dumps cover 0 to 63 and 136 to 199. At exactly 128 they meet without a
    // gap, so the split form is never used where the halves would overlap.
    line("Buffer:");
    const char* b = static_cast<const char*>(p);
    if (length < 128) {
      xtr_data_api(fn32::component, fn32::zstVKGET.Index, b, static_cast<u16>(length));
      return;
    }
    xtr_data_api(fn32::component, fn32::zstVKGET.Index, b, 64);
    line("..............");
    xtr_data_api(fn32::component, fn32::zstVKGET.Index, b + length - 64, 64);
  }
  void outputs() {
    line("Compcode      : Output Parm");
    line("Reason        : Output Parm");
  }

 private:
  static void line(const char* s) { xtr_text_api(s); }
  // The line is cut at 95 characters plus the terminator, so a long value loses its end but cannot
  // overrun the buffer. The format attribute counts the hidden object pointer as argument 1, which
  // is why the format is 2 and the values start at 3.
  void text(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[96];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    xtr_text_api(buf);
  }
  const char* verb_;
};

// The verb's slot of the connection's table; a descriptor without a table
// reaches none.  A slot the table lacks is no success: the call fails as
// unexpected.
template <typename Slot, typename... Args>
void callSlot(zstVerbCall& call, Slot BindingFunctionTable::*slot, VKLONG* compCode,
              VKLONG* reason, Args... args) {
  // The descriptor goes in front of the verb's own arguments and the two result pointers behind
  // them, so a slot must be declared in that order. The slot is named by a pointer to member,
  // which lets the compiler check the argument list against the table's declaration.
  const BindingFunctionTable* table = call.pcd()->FunctionTable;
  if (table == nullptr) return;
  if (table->*slot == nullptr) {
    call.fail(VKRC_UNEXPECTED_ERROR);
    return;
  }
  (table->*slot)(call.pcd(), args..., compCode, reason);
}

}  // namespace

ZST_EXPORT void zstBreakConnection(PCD* pcd) { breakConnection(pcd); }

// The checks run from the outside in: environment, handle, broken connection, the rules of the
// verb's kind, and last a call already running. The first failure sets the results and ends the
// constructor. The object still exists then, so its destructor runs for refused calls too, and a
// verb must test ok() before it uses the descriptor.
zstVerbCall::zstVerbCall(VKHCONN hconn, VKLONG* compCode, VKLONG* reason, Kind kind)
    : compCode_(compCode), reason_(reason) {
  *compCode_ = VKCC_OK;
  *reason_ = VKRC_NONE;
  // Saved before any check can return, and remembered in signalsSaved_, so that the destructor
  // restores the signal actions on refused calls as well as on completed ones.
  xehSaveSigActionsF(&signalsSaved_);
  if (zutCheckEnvironment(1) != 0) {
    fail(VKRC_ENVIRONMENT_ERROR);
    return;
  }
  // The handle is verified before the thread's descriptor is fetched and read; the state tests
  // below depend on this order.
  if (zstVerifyPCD2(hconn, &CLIASAnchor) != 0) {
    fail(VKRC_HCONN_ERROR);
    return;
  }
  pcd_ = zstCurrentPCD(&CLIASAnchor);
  if (pcd_->State & zstPCD_BROKEN) {
    fail(VKRC_CONNECTION_BROKEN);
    return;
  }
  // Commit, backout and begin are refused while either state bit is set. The other verbs do not
  // pass these kinds and go on to the in-progress test.
  if ((kind == Kind::Syncpoint || kind == Kind::Begin) &&
      (pcd_->State & (zstPCD_XA_OPEN | zstPCD_ONE_PHASE)) != 0) {
    fail(VKRC_ENVIRONMENT_ERROR);
    return;
  }
  if (kind == Kind::Begin && zstSetVKModel(pcd_) != 0) {
    fail(VKRC_ENVIRONMENT_ERROR);
    return;
  }
  // A verb issued on the same descriptor while another is still running, for example from a
  // conversion exit called by zstVKGET, ends here with the call-in-progress reason.
  if (pcd_->ConversionInProgress == 1 || pcd_->CallInProgress == 1) {
    fail(VKRC_CALL_IN_PROGRESS);
    return;
  }
  // Only the call that set the mark may clear it. A nested call was refused above without reaching
  // this point, so its destructor leaves the outer call's mark standing.
  pcd_->CallInProgress = 1;
  markedInProgress_ = true;
}

// Runs when the verb returns, after its exit trace, so the trace shows the reason as the slot gave
// it while the caller may receive the translated one. The translation comes first because the
// decision to break the connection below is made on the final reason.
zstVerbCall::~zstVerbCall() {
  if (zstIsStop(*reason_)) {
    *compCode_ = VKCC_FAILED;
    *reason_ = VKRC_UNEXPECTED_ERROR;
  }
  // The descriptor may have gone while the call ran (a binding's clear-up):
  // only the thread's live descriptor is touched.
  auto live = [this] { return pcd_ != nullptr && zstCurrentPCD(&CLIASAnchor) == pcd_; };
  // A unit of work whose outside participants were already dissociated is marked for local
  // rollback when the queue manager is stopping. This must come before the break, while the
  // descriptor can still be reached through its table.
  if (zstBreaksConnection(*reason_) && live()) {
    if (dissociated_ && *reason_ == VKRC_Q_MGR_STOPPING) ztmMarkTranForLocalRollback(pcd_);
    breakConnection(pcd_);
  }
  // The descriptor is looked up again instead of reusing the earlier answer, because the break
  // just above may have removed it. The signal actions come back last, whatever became of the
  // descriptor.
  if (markedInProgress_ && live()) pcd_->CallInProgress = 0;
  if (signalsSaved_) xehRestoreSigActionsF();
}

// The memory is checked in growing steps, and each field is read only once the bytes holding it
// are known to be usable: the version within the first 168 bytes, the record fields within 208. It
// reports through the two result pointers and returns one common code for every refusal.
XCS_API xcsRC zstCheckODAddressability(VKOD* od, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstCheckODAddressability);
  auto refuse = [&](VKLONG why) {
    *compCode = VKCC_FAILED;
    *reason = why;
    return xecS_I_ACCESS_DENIED;
  };
  if (!zstUsable(od, VKOD_LENGTH_1, kReadWrite)) XTR_RETURN(refuse(VKRC_OD_ERROR));
  // A version-1 structure ends after 168 bytes and has no record fields, so nothing further of it
  // may be read.
  if (od->Version == VKOD_VERSION_1) XTR_RETURN(0);
  if (!zstUsable(od, VKOD_LENGTH_2, kReadWrite)) XTR_RETURN(refuse(VKRC_OD_ERROR));
  if (od->RecsPresent < 0) XTR_RETURN(refuse(VKRC_RECS_PRESENT_ERROR));
  if (od->RecsPresent > 0) {
    const VKOR* objects = locate<VKOR>(od, od->ObjectRecOffset, od->ObjectRecPtr);
    // The array length is the count times the record size, made in 64 bits, so a huge count cannot
    // wrap round to a small length that would pass the check.
    if (!zstUsable(objects, zstRecordsLength(od->RecsPresent, sizeof(VKOR)), kReadWrite)) {
      XTR_PARMS("Invalid VKOR pointer (%p)", static_cast<const void*>(objects));
      xtr_data(fn32::zstCheckODAddressability, od, VKOD_LENGTH_3);
      XTR_RETURN(refuse(VKRC_OBJECT_RECORDS_ERROR));
    }
    const VKRR* responses = locate<VKRR>(od, od->ResponseRecOffset, od->ResponseRecPtr);
    // Response records are optional, so null skips their check, whereas object records have no
    // such exemption once the count is above 0. The slot only fills the responses, hence write
    // access.
    if (responses != nullptr &&
        !zstUsable(responses, zstRecordsLength(od->RecsPresent, sizeof(VKRR)), xcsACCESS_WRITE)) {
      XTR_PARMS("Invalid VKRR pointer (%p)", static_cast<const void*>(responses));
      xtr_data(fn32::zstCheckODAddressability, od, VKOD_LENGTH_3);
      XTR_RETURN(refuse(VKRC_RESPONSE_RECORDS_ERROR));
    }
  }
  // A later version's resolved names are written back at its end.
  if (od->Version > VKOD_VERSION_2 && !zstUsable(od, VKOD_LENGTH_3, kReadWrite)) {
    XTR_RETURN(refuse(VKRC_OD_ERROR));
  }
  XTR_RETURN(0);
}

// Same stepwise scheme as the object descriptor's check: 128 bytes first, then 160 for version 2,
// and only then the record fields. Any other version stops after the first step, as the widening
// treats it as version 1 too.
XCS_API xcsRC zstCheckPMOAddressability(VKPMO* pmo, VKLONG putOne, VKLONG* compCode,
                                        VKLONG* reason) {
  XTR_FUNCTION(fn32::zstCheckPMOAddressability);
  auto refuse = [&](VKLONG why) {
    *compCode = VKCC_FAILED;
    *reason = why;
    return xecS_I_ACCESS_DENIED;
  };
  if (!zstUsable(pmo, VKPMO_LENGTH_1, kReadWrite)) XTR_RETURN(refuse(VKRC_PMO_ERROR));
  if (pmo->Version != VKPMO_VERSION_2) XTR_RETURN(0);
  if (!zstUsable(pmo, VKPMO_LENGTH_2, kReadWrite)) XTR_RETURN(refuse(VKRC_PMO_ERROR));
  if (pmo->RecsPresent < 0) XTR_RETURN(refuse(VKRC_RECS_PRESENT_ERROR));
  if (pmo->RecsPresent > 0) {
    const void* records = locate<void>(pmo, pmo->PutMsgRecOffset, pmo->PutMsgRecPtr);
    // The size of one record follows from the fields the caller selected. With no field selected
    // the records are empty and the pointer is not looked at.
    const u32 recordLength = zstPutMsgRecLength(pmo->PutMsgRecFields);
    if (records != nullptr && recordLength > 0 &&
        !zstUsable(records, zstRecordsLength(pmo->RecsPresent, recordLength), kReadWrite)) {
      XTR_PARMS("Invalid VKPMR pointer (%p)", records);
      xtr_data(fn32::zstCheckPMOAddressability, pmo, VKPMO_LENGTH_2);
      XTR_RETURN(refuse(VKRC_PUT_MSG_RECORDS_ERROR));
    }
    const VKRR* responses = locate<VKRR>(pmo, pmo->ResponseRecOffset, pmo->ResponseRecPtr);
    if (responses != nullptr) {
      // Put-one takes its response records from the object descriptor, so a set given in the put
      // options is refused before its address is tested. A plain put has them checked for writing.
      if (putOne != 0) XTR_RETURN(refuse(VKRC_RESPONSE_RECORDS_ERROR));
      if (!zstUsable(responses, zstRecordsLength(pmo->RecsPresent, sizeof(VKRR)), xcsACCESS_WRITE)) {
        XTR_PARMS("Invalid VKRR pointer (%p)", static_cast<const void*>(responses));
        XTR_RETURN(refuse(VKRC_RESPONSE_RECORDS_ERROR));
      }
    }
  }
  XTR_RETURN(0);
}

// Takes a descriptor instead of a handle and verifies nothing about it, so the caller must hold
// one that already passed the checks, as zstVKGET does. The results start as OK and the slot
// overwrites them.
XCS_API void zstBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode,
                             VKLONG* reason) {
  XTR_FUNCTION(fn32::zstBrowseUnlock);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  BindingFunctionTable* table = pcd->FunctionTable;
  if (table == nullptr) return;
  if (table->BrowseUnlock == nullptr) {
    *compCode = VKCC_FAILED;
    *reason = VKRC_UNEXPECTED_ERROR;
  } else {
    table->BrowseUnlock(pcd, hobj, gmo, compCode, reason);
  }
  // A stop code is turned into the unexpected-error reason before the break is decided, the same
  // order the destructor of zstVerbCall keeps.
  if (zstIsStop(*reason)) {
    *compCode = VKCC_FAILED;
    *reason = VKRC_UNEXPECTED_ERROR;
  }
  if (zstBreaksConnection(*reason)) breakConnection(pcd);
}

XCS_API void zstVKOPEN(VKHCONN hconn, VKOD* od, VKLONG options, VKHOBJ* hobj, VKLONG* compCode,
                       VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKOPEN);
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace("VKOPEN");
  if (!call.ok()) return;
  PCD* pcd = call.pcd();
  const bool trusted = trustedCaller(pcd);
  // The check has already written the completion and reason itself, so returning is enough.
  if (!trusted && zstCheckODAddressability(od, compCode, reason) != 0) return;
  zstWork<VKOD> work;
  if (const VKLONG why = zstWidenOD(od, trusted, &work); why != 0) {
    // Records present below 0 in the work descriptor is a descriptor error.
    call.fail(why == VKRC_RECS_PRESENT_ERROR ? VKRC_OD_ERROR : why);
    return;
  }
  if (!trusted && !zstUsable(hobj, sizeof *hobj, xcsACCESS_WRITE)) {
    call.fail(VKRC_HOBJ_ERROR);
    return;
  }
  VKOR* objects = nullptr;
  VKRR* responses = nullptr;
  // The count comes from the work descriptor, where a version-1 caller has 0; only a count above 0
  // proves that the caller owns the record fields read next. Offsets are applied to the caller's
  // structure, since the work copy does not have the records behind it.
  if (work.InUse->RecsPresent > 0) {
    objects = locate<VKOR>(od, od->ObjectRecOffset, od->ObjectRecPtr);
    responses = locate<VKRR>(od, od->ResponseRecOffset, od->ResponseRecPtr);
  }
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.data("Objdesc:", work.InUse, work.CallerLength);
  trace.number("Options:", options);
  trace.outputs();
  callSlot(call, &BindingFunctionTable::VKOPEN, compCode, reason, work.InUse, objects, responses,
           options, hobj);
  // A later version was handed to the slot directly, so its results are already in the caller's
  // memory. Only versions 1 and 2 worked on a copy, and a warning counts as a result worth
  // returning.
  if (*compCode != VKCC_FAILED && work.copied()) zstCopyBack(work);
  trace.leave(*compCode, *reason);
}

XCS_API void zstVKCLOSE(VKHCONN hconn, VKHOBJ* hobj, VKLONG options, VKLONG* compCode,
                        VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKCLOSE);
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace("VKCLOSE");
  if (!call.ok()) return;
  PCD* pcd = call.pcd();
  const bool trusted = trustedCaller(pcd);
  if (!trusted && !zstUsable(hobj, sizeof *hobj, kReadWrite)) {
    call.fail(VKRC_HOBJ_ERROR);
    return;
  }
  trace.enter();
  trace.number("Hconn:", hconn);
  // The handle is printed only when its pointer has been checked; for a trusted caller it was not,
  // so the trace does not read through it.
  if (!trusted) trace.number("Hobj:", *hobj);
  trace.number("Options:", options);
  trace.outputs();
  callSlot(call, &BindingFunctionTable::VKCLOSE, compCode, reason, hobj, options);
  trace.leave(*compCode, *reason);
}

namespace {

// The flags and offset of a message just got, as conversion judges them:
// a transmission-queue message whose inner descriptor announces an
// extension carries them in that extension.
void segmentOf(const VKMD& md, const void* buffer, VKLONG transfer, VKLONG dataLength,
               VKLONG* flags, VKLONG* offset) {
  *flags = md.MsgFlags;
  *offset = md.Offset;
  // The extension starts at byte 428 and is 72 long, so it ends at 500. That is why both the space
  // transferred and the message length must exceed 499 before anything in the buffer is read; the
  // 8 bytes compared at 136 then lie inside too.
  constexpr u32 kXmitHeader = 428;
  constexpr u32 kInnerFormat = 136;
  if (static_cast<u32>(transfer) > 499 && static_cast<u32>(dataLength) > 499 &&
      memcmp(md.Format, VKFMT_XMIT_Q_HEADER, sizeof md.Format) == 0 &&
      memcmp(static_cast<const char*>(buffer) + kInnerFormat, VKFMT_MD_EXTENSION, 8) == 0) {
    const char* mde = static_cast<const char*>(buffer) + kXmitHeader;
    // Copied byte by byte, since the extension may start at any alignment within the caller's
    // buffer.
    memcpy(flags, mde + offsetof(VKMDE, MsgFlags), sizeof *flags);
    memcpy(offset, mde + offsetof(VKMDE, Offset), sizeof *offset);
  }
}

}  // namespace

XCS_API void zstVKGET(VKHCONN hconn, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength,
                      void* buffer, VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode,
                      VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKGET);
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace("VKGET");
  if (!call.ok()) return;
  PCD* pcd = call.pcd();
  const bool trusted = trustedCaller(pcd);
  zstWork<VKGMO> options;
  if (const VKLONG why = zstWidenGMO(gmo, trusted, &options); why != 0) {
    call.fail(why);
    return;
  }
  // An unlock needs no message, so it leaves before the descriptor, buffer and length pointer are
  // examined; a caller may pass unusable ones with this option.
  if (options.InUse->Options & VKGMO_UNLOCK) {
    zstBrowseUnlock(pcd, hobj, options.InUse, compCode, reason);
    return;
  }
  zstWork<VKMD> work;
  if (const VKLONG why = zstWidenMD(md, trusted, &work); why != 0) {
    call.fail(why);
    return;
  }
  if (bufferLength < 0) {
    call.fail(VKRC_BUFFER_LENGTH_ERROR);
    return;
  }
  // An empty buffer keeps this at 0, and the buffer address is then neither checked nor used for
  // conversion. Otherwise a buffer of 8000 with a maximum message length of 5000 gives 5000, or
  // 8000 when the complete message is asked for. A negative maximum counts as 0.
  VKLONG transfer = 0;
  if (bufferLength > 0) {
    if (!trusted && !zstUsable(buffer, static_cast<u32>(bufferLength), xcsACCESS_WRITE)) {
      call.fail(VKRC_BUFFER_ERROR);
      return;
    }
    // Never more than the queue manager takes, unless the whole message is
    // asked for.
    transfer = (options.InUse->Options & VKGMO_COMPLETE_MSG)
                   ? bufferLength
                   : std::min<VKLONG>(bufferLength, std::max<VKLONG>(pcd->MaxMsgLength, 0));
  }
  if (!trusted && !zstUsable(dataLength, sizeof *dataLength, xcsACCESS_WRITE)) {
    call.fail(VKRC_DATA_LENGTH_ERROR);
    return;
  }
  VKLONG ownDataLength = 0;
  // A trusted caller skips the check above and may pass null; a local word takes its place,
  // because the steps after the slot read and write the length.
  if (dataLength == nullptr) dataLength = &ownDataLength;
  // Taken before the slot runs, so the conversion later works with the options as the caller gave
  // them, even if the slot changes the structure.
  const VKLONG getOptions = options.InUse->Options;
  // The syncpoint check is needed only when this get would start the unit of work; once one is
  // active, further gets under syncpoint go straight on.
  if ((pcd->State & zstPCD_UOW_ACTIVE) == 0 &&
      (getOptions & (VKGMO_SYNCPOINT | VKGMO_SYNCPOINT_IF_PERSISTENT)) != 0 &&
      zstSyncPointCheck(pcd) != 0) {
    call.fail(VKRC_SYNCPOINT_NOT_AVAILABLE);
    return;
  }
  if (getOptions & VKGMO_CONVERT) {
    // The descriptor goes to the slot, which may overwrite its encoding and character set, so the
    // caller's wishes are stored first. The special queue manager value is resolved to the real
    // CCSID here.
    pcd->ConvertRequested = 1;
    pcd->RequestedEncoding = work.InUse->Encoding;
    pcd->RequestedCCSID =
        work.InUse->CodedCharSetId != VKCCSI_Q_MGR ? work.InUse->CodedCharSetId : pcd->QMgrCCSID;
  } else {
    // The request lives in the descriptor across calls, so it must be reset or an earlier get with
    // conversion would convert this message as well.
    pcd->ConvertRequested = 0;
  }
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.number("Hobj:", hobj);
  trace.data("Msgdesc:", work.InUse, work.CallerLength);
  trace.data("Getmsgopts:", options.InUse, options.CallerLength);
  trace.number("Bufferlength:", bufferLength);
  trace.outputs();
  VKLONG ownResult = 0;
  callSlot(call, &BindingFunctionTable::VKGET, compCode, reason, hobj, work.InUse, options.InUse,
           transfer, buffer, dataLength, resultWord != nullptr ? resultWord : &ownResult);
  VKLONG returned = 0;
  if (*compCode == VKCC_OK || *compCode == VKCC_WARNING) {
    // From here on the work descriptor says version 2, so the test for an older caller uses the
    // version saved when it was widened.
    work.InUse->Version = VKMD_VERSION_2;
    zstCopyBack(options);
    if (work.CallerVersion == VKMD_VERSION_1 && work.InUse->MsgFlags != VKMF_NONE) {
      // An older caller cannot see the segment fields: they travel in an
      // extension at the start of the data.
      VKMDE mde;
      // Moves the message's format, encoding, character set and segment fields into the extension
      // and makes the descriptor announce that extension instead.
      zstMDEFromMD(work.InUse, pcd->QMgrCCSID, &mde);
      char* data = static_cast<char*>(buffer);
      // The data moves up by 72 before the extension is written over its start, and memmove is
      // needed as the areas overlap. With 4096 to transfer and 500 bytes of data, all 500 move and
      // the length becomes 572. With only 50 to transfer nothing moves and just the first 50 bytes
      // of the extension are stored.
      const VKLONG moved = std::min<VKLONG>(*dataLength, transfer - VKMDE_LENGTH_2);
      if (moved > 0) memmove(data + VKMDE_LENGTH_2, data, static_cast<size_t>(moved));
      const VKLONG head = std::min<VKLONG>(VKMDE_LENGTH_2, transfer);
      if (head > 0) memcpy(data, &mde, static_cast<size_t>(head));
      *dataLength += VKMDE_LENGTH_2;
    }
  }
  // What really lies in the buffer: a message of 250 in a transfer of 100 gives 100. It is taken
  // after an extension was added, so those 72 bytes count, and the conversion may replace it.
  returned = std::min(transfer, *dataLength);
  const bool convertible = *compCode == VKCC_OK ||
                           (*compCode == VKCC_WARNING && *reason == VKRC_TRUNCATED_MSG_ACCEPTED);
  if (convertible && pcd->ConvertRequested == 1 && transfer > 0) {
    VKLONG flags = 0, offset = 0;
    segmentOf(*work.InUse, buffer, transfer, *dataLength, &flags, &offset);
    // When the connection asks for whole segments, a segment is converted only if it is the entire
    // message, which means offset 0 and the last-segment flag. A segment at offset 4096, or a
    // first one with more to follow, is returned unconverted.
    const bool partOnly = (pcd->ConnectOptions & zstLCNO_WHOLE_SEGMENTS) != 0 &&
                          (flags & VKMF_SEGMENT) != 0 &&
                          (offset != 0 || (flags & VKMF_LAST_SEGMENT) == 0);
    if (!partOnly) {
      // Marks the descriptor while the exit runs so that verbs the exit issues are refused. The
      // mark is cleared only if the thread still has the same descriptor.
      pcd->ConversionInProgress = 1;
      vpiConvertData(hconn, pcd->RequestedEncoding, pcd->RequestedCCSID, getOptions, work.InUse,
                     buffer, dataLength, transfer, compCode, reason, &returned);
      // The exit may have ended this thread's connection.
      if (zstCurrentPCD(&CLIASAnchor) == pcd) pcd->ConversionInProgress = 0;
    }
  }
  // The returned length lies at byte 96, which only a whole version-3
  // structure owns.
  if (options.CallerVersion > VKGMO_VERSION_2 && options.CallerLength == VKGMO_LENGTH_3 &&
      (*compCode == VKCC_OK || *compCode == VKCC_WARNING)) {
    // Written straight to the caller's structure after conversion, since the options were copied
    // back earlier. A version 4 passes the version test but was given the 72-byte length, so the
    // length test keeps this store away from it.
    gmo->ReturnedLength = returned;
  }
  // Comes last because both the extension and the conversion change the work descriptor. It runs
  // whatever completion the slot gave, whereas the options went back only on OK or warning.
  zstCopyBack(work);
  trace.leave(*compCode, *reason);
}

namespace {

// The buffer check of put and put-one: 2005, 2004 or 2031.
VKLONG checkPutBuffer(const PCD* pcd, const VKMD& md, const void* buffer, VKLONG length,
                      bool trusted) {
  // Judges the data after any merge. With a maximum of 1000, a buffer of 1050 that began with a
  // merged extension is down to 978 and passes. A longer message gets through only if its flags
  // allow segmentation, and those flags may have come from the extension.
  if (length < 0) return VKRC_BUFFER_LENGTH_ERROR;
  // With no data the buffer pointer is never looked at, so null is accepted.
  if (length == 0) return 0;
  if (pcd->MaxMsgLength >= length || (md.MsgFlags & VKMF_SEGMENTATION_ALLOWED) != 0) {
    if (!trusted && !zstUsable(buffer, static_cast<u32>(length), xcsACCESS_READ)) {
      return VKRC_BUFFER_ERROR;
    }
    return 0;
  }
  return VKRC_MSG_TOO_BIG_FOR_Q_MGR;
}

// The extension at the start of put data, when the descriptor announces
// one: merged into the work descriptor, with the data past it.  0 or the
// reason of the refusal.
VKLONG mergeExtension(zstWork<VKMD>* work, const void** buffer, VKLONG* length, VKLONG qmgrCCSID,
                      bool putOne, bool trusted, bool* merged) {
  *merged = false;
  // Any other format means the data is plain message content, and buffer and length stay as they
  // are.
  if (memcmp(work->InUse->Format, VKFMT_MD_EXTENSION, sizeof work->InUse->Format) != 0) return 0;
  VKLONG why = 0;
  // Refuse ends the put with the reason found. Leave sends the extension on as ordinary data,
  // which also covers a negative length that checkPutBuffer then rejects. Only Merge goes on.
  switch (zstMDEDecision(work->InUse, *buffer, *length, qmgrCCSID, putOne, trusted, &why)) {
    case zstMDE::Refuse:
      return why;
    case zstMDE::Leave:
      return 0;
    case zstMDE::Merge:
      break;
  }
  // Copied out first because the caller's buffer may have any alignment. After the merge 100 bytes
  // of data become 28, starting 72 further on; only the local pointer and length move, never the
  // caller's data.
  VKMDE mde;
  memcpy(&mde, *buffer, sizeof mde);
  zstMergeMDE(work, &mde);
  *buffer = static_cast<const char*>(*buffer) + mde.StrucLength;
  *length -= mde.StrucLength;
  *merged = true;
  return 0;
}

// The checks put and put-one share, from the options to the syncpoint: the
// options and the descriptor widened, an extension merged, the buffer and
// the syncpoint checked.  False once a check refused (the call failed).
bool checkPut(zstVerbCall& call, VKPMO* pmo, bool putOne, VKMD* md, const void** buffer,
              VKLONG* bufferLength, VKLONG qmgrCCSID, zstWork<VKPMO>* options,
              zstWork<VKMD>* work, bool* merged) {
  PCD* pcd = call.pcd();
  const bool trusted = trustedCaller(pcd);
  // The address check writes into these locals, so the caller's results are set in one place, by
  // call.fail.
  VKLONG compCode = 0, why = 0;
  if (!trusted && zstCheckPMOAddressability(pmo, putOne ? 1 : 0, &compCode, &why) != 0) {
    call.fail(why);
    return false;
  }
  if (zstWidenPMO(pmo, trusted, options) != 0) {
    call.fail(VKRC_PMO_ERROR);
    return false;
  }
  // Each step runs only while no reason has been found, so the first error is the one reported.
  // The order matters: the merge needs the widened descriptor, and the buffer check needs the
  // flags and length the merge leaves.
  why = zstWidenMD(md, trusted, work);
  if (why == 0) why = mergeExtension(work, buffer, bufferLength, qmgrCCSID, putOne, trusted, merged);
  if (why == 0) why = checkPutBuffer(pcd, *work->InUse, *buffer, *bufferLength, trusted);
  // The options word is read from the caller's structure, which the checks above have accepted by
  // now. An already active unit of work needs no new syncpoint check.
  if (why == 0 && (pcd->State & zstPCD_UOW_ACTIVE) == 0 && (pmo->Options & VKPMO_SYNCPOINT) != 0 &&
      zstSyncPointCheck(pcd) != 0) {
    why = VKRC_SYNCPOINT_NOT_AVAILABLE;
  }
  if (why != 0) call.fail(why);
  return why == 0;
}

// Put-message and response records of the work options, when present.
void putRecords(VKPMO* caller, const VKPMO& work, void** records, VKRR** responses) {
  *records = nullptr;
  *responses = nullptr;
  // Tested on the work options, where an older caller always has 0; the record fields of its own
  // shorter structure must not be read.
  if (work.RecsPresent == 0) return;
  *records = locate<void>(caller, caller->PutMsgRecOffset, caller->PutMsgRecPtr);
  *responses = locate<VKRR>(caller, caller->ResponseRecOffset, caller->ResponseRecPtr);
}

}  // namespace

XCS_API void zstVKPUT(VKHCONN hconn, VKHOBJ hobj, VKMD* md, VKPMO* pmo, VKLONG bufferLength,
                      const void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKPUT);
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace("VKPUT");
  if (!call.ok()) return;
  PCD* pcd = call.pcd();
  zstWork<VKPMO> options;
  zstWork<VKMD> work;
  bool merged = false;
  // May move buffer and bufferLength past a merged extension, so the trace and the slot below see
  // only the message data.
  if (!checkPut(call, pmo, false, md, &buffer, &bufferLength, pcd->QMgrCCSID, &options, &work,
                &merged)) {
    return;
  }
  void* records = nullptr;
  VKRR* responses = nullptr;
  putRecords(pmo, *options.InUse, &records, &responses);
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.number("Hobj:", hobj);
  trace.data("Msgdesc:", work.InUse, work.CallerLength);
  trace.data("Putmsgopts:", options.InUse, options.CallerLength);
  trace.number("Bufferlength:", bufferLength);
  trace.buffer(buffer, bufferLength);
  trace.outputs();
  callSlot(call, &BindingFunctionTable::VKPUT, compCode, reason, hobj, work.InUse, options.InUse,
           records, responses, bufferLength, buffer);
  // The merge put the inner format into the work descriptor. The announcing format is set again
  // before the copy back, so the caller finds its Format as it passed it.
  if (merged) memcpy(work.InUse->Format, VKFMT_MD_EXTENSION, sizeof work.InUse->Format);
  if (*compCode != VKCC_FAILED) {
    zstCopyBack(work);
    zstCopyBack(options);
  }
  trace.leave(*compCode, *reason);
}

XCS_API void zstVKPUT1(VKHCONN hconn, VKOD* od, VKMD* md, VKPMO* pmo, VKLONG bufferLength,
                       const void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKPUT1);
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace("VKPUT1");
  if (!call.ok()) return;
  PCD* pcd = call.pcd();
  const bool trusted = trustedCaller(pcd);
  if (!trusted && zstCheckODAddressability(od, compCode, reason) != 0) return;
  zstWork<VKOD> object;
  if (zstWidenOD(od, trusted, &object) != 0) {
    call.fail(VKRC_OD_ERROR);
    return;
  }
  // Put-one compares with the common services' queue manager CCSID.
  i32 csCCSID = 0;
  // A failed query or a zero answer falls back to 850. The value is used only to decide whether an
  // extension's descriptor matches.
  if (xcsGetQMCCSID(&csCCSID) != 0 || csCCSID == 0) csCCSID = 850;
  zstWork<VKPMO> options;
  zstWork<VKMD> work;
  bool merged = false;
  if (!checkPut(call, pmo, true, md, &buffer, &bufferLength, csCCSID, &options, &work, &merged)) {
    return;
  }
  VKOR* objects = nullptr;
  VKRR* responses = nullptr;
  // Negative counts were refused by the widening, so this test and the next both mean at least one
  // record. The record fields of the caller's descriptor are read only then.
  if (object.InUse->RecsPresent > 0) {
    objects = locate<VKOR>(od, od->ObjectRecOffset, od->ObjectRecPtr);
  }
  if (object.InUse->RecsPresent != 0) {
    responses = locate<VKRR>(od, od->ResponseRecOffset, od->ResponseRecPtr);
  }
  void* records = nullptr;
  VKRR* unused = nullptr;
  // Put-one hands the slot the response records of the object descriptor; any found in the put
  // options are dropped here.
  putRecords(pmo, *options.InUse, &records, &unused);
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.data("Objdesc:", object.InUse, object.CallerLength);
  trace.data("Msgdesc:", work.InUse, work.CallerLength);
  trace.data("Putmsgopts:", options.InUse, options.CallerLength);
  trace.number("Bufferlength:", bufferLength);
  trace.buffer(buffer, bufferLength);
  trace.outputs();
  callSlot(call, &BindingFunctionTable::VKPUT1, compCode, reason, object.InUse, work.InUse,
           options.InUse, objects, records, responses, bufferLength, buffer);
  if (merged) memcpy(work.InUse->Format, VKFMT_MD_EXTENSION, sizeof work.InUse->Format);
  if (*compCode != VKCC_FAILED) {
    zstCopyBack(work);
    zstCopyBack(options);
    if (object.copied()) zstCopyBack(object);
  }
  trace.leave(*compCode, *reason);
}

namespace {

constexpr VKLONG kMaxSelectors = 256;
// Four bytes for each of this many integers is 0x7FFFFFFC, so the array's size still fits a
// positive 32-bit length.
constexpr u32 kMaxIntAttrs = 0x1FFFFFFF;

// The counts the slot receives: the integer count no more than the
// selectors, the character length no more than a message.
VKLONG intCount(VKLONG selectorCount, VKLONG intAttrCount) {
  // Each selector yields at most one integer, so 3 selectors with room for 10 give the slot 3.
  // Negative counts were refused before this is reached.
  return intAttrCount == 0 ? 0 : std::min(selectorCount, intAttrCount);
}
VKLONG charLength(const PCD* pcd, VKLONG charAttrLength) {
  return charAttrLength == 0 ? 0 : std::min(charAttrLength, pcd->MaxMsgLength);
}

}  // namespace

namespace {

// The argument checks of inquire (the arrays written) and of set (the
// arrays read), each in its own order: 0 or the reason.
VKLONG attributeArgumentsError(bool forSet, VKLONG selectorCount, const VKLONG* selectors,
                               VKLONG intAttrCount, const VKLONG* intAttrs,
                               VKLONG charAttrLength, const VKCHAR* charAttrs) {
  const u16 access = forSet ? xcsACCESS_READ : xcsACCESS_WRITE;
  // The answer is only held here, because the two verbs report it at different points: both counts
  // of selectors are judged first, then set reports it at once, while inquire first checks the
  // integer count and the character length.
  const bool selectorsUsable =
      zstUsable(selectors, 4ull * static_cast<u32>(selectorCount), xcsACCESS_READ);
  if (selectorCount < 0) return VKRC_SELECTOR_COUNT_ERROR;
  if (selectorCount > kMaxSelectors) return VKRC_SELECTOR_LIMIT_EXCEEDED;
  if (forSet && !selectorsUsable) return VKRC_SELECTOR_ERROR;
  // The cast turns a negative count into a very large one, so a single comparison refuses both: -1
  // becomes 0xFFFFFFFF.
  if (static_cast<u32>(intAttrCount) > kMaxIntAttrs) return VKRC_INT_ATTR_COUNT_ERROR;
  if (!forSet && charAttrLength < 0) return VKRC_CHAR_ATTR_LENGTH_ERROR;
  if (!forSet && !selectorsUsable) return VKRC_SELECTOR_ERROR;
  if (!zstUsable(intAttrs, 4ull * static_cast<u32>(intAttrCount), access)) {
    return VKRC_INT_ATTRS_ARRAY_ERROR;
  }
  // Inquire has already refused a negative length above, so this test matters for set, which
  // reports the integer array's error ahead of it.
  if (charAttrLength < 0) return VKRC_CHAR_ATTR_LENGTH_ERROR;
  if (!zstUsable(charAttrs, static_cast<u32>(charAttrLength), access)) return VKRC_CHAR_ATTRS_ERROR;
  return 0;
}

// Inquire and set: the checks, the entry trace (set shows the integers it
// sets) and the slot with the counts no larger than their arrays.
template <typename Slot, typename IntArray, typename CharArray>
void attributeVerb(const char* verb, Slot BindingFunctionTable::*slot, VKHCONN hconn,
                   VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                   VKLONG intAttrCount, IntArray* intAttrs, VKLONG charAttrLength,
                   CharArray* charAttrs, VKLONG* compCode, VKLONG* reason) {
  // Set passes its integers as const and inquire does not, so the constness of the array type
  // tells the verbs apart at compile time, and with it the access checked and the trace written.
  constexpr bool kSet = std::is_const_v<IntArray>;
  zstVerbCall call(hconn, compCode, reason);
  ApiTrace trace(verb);
  if (!call.ok()) return;
  if (const VKLONG why = attributeArgumentsError(kSet, selectorCount, selectors, intAttrCount,
                                                 intAttrs, charAttrLength, charAttrs);
      why != 0) {
    call.fail(why);
    return;
  }
  const VKLONG ints = intCount(selectorCount, intAttrCount);
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.number("Hobj:", hobj);
  trace.number("Selectorcount:", selectorCount);
  trace.data("Selectors:", selectors, 4u * static_cast<u32>(selectorCount));
  trace.number("Intattrcount:", intAttrCount);
  // The integers of a set are input and can be shown before the call. For an inquire the array is
  // still to be filled, so it is left out.
  if (kSet) trace.data("Intattrs:", intAttrs, 4u * static_cast<u32>(ints));
  trace.number("Charattrlength:", charAttrLength);
  trace.outputs();
  callSlot(call, slot, compCode, reason, hobj, selectorCount, selectors, ints, intAttrs,
           charLength(call.pcd(), charAttrLength), charAttrs);
  trace.leave(*compCode, *reason);
}

}  // namespace

XCS_API void zstVKINQ(VKHCONN hconn, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                      VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                      VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKINQ);
  attributeVerb("VKINQ", &BindingFunctionTable::VKINQ, hconn, hobj, selectorCount, selectors,
                intAttrCount, intAttrs, charAttrLength, charAttrs, compCode, reason);
}

XCS_API void zstVKSET(VKHCONN hconn, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                      VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                      const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKSET);
  attributeVerb("VKSET", &BindingFunctionTable::VKSET, hconn, hobj, selectorCount, selectors,
                intAttrCount, intAttrs, charAttrLength, charAttrs, compCode, reason);
}

namespace {

bool dissociationSucceeded(xcsRC rc, bool backout) {
  // A warning that there were no resource managers counts as success, as nobody outside had
  // anything to end.
  return rc == 0 || rc == zrcM_W_NO_RESOURCE_MGRS || (backout && rc == zrcM_W_ROLLBACK_ONLY);
}

bool rollbackOnly(const PCD* pcd) {
  return pcd->ThreadAssociations != nullptr && ztmRollbackOnly(pcd->ThreadAssociations);
}

// The frame of the verbs with the connection handle alone (commit, backout,
// begin): the trace block around them, and body(call, pcd) only when the
// handle and the thread pass.
template <typename Body>
void unitOfWorkVerb(const char* verb, VKHCONN hconn, zstVerbCall::Kind kind, VKLONG* compCode,
                    VKLONG* reason, Body body) {
  // The entry and exit blocks are written even when the handle is refused, unlike the other verbs,
  // which trace only after their checks have passed.
  ApiTrace trace(verb);
  zstVerbCall call(hconn, compCode, reason, kind);
  trace.enter();
  trace.number("Hconn:", hconn);
  trace.outputs();
  if (call.ok()) body(call, call.pcd());
  trace.leave(*compCode, *reason);
}

}  // namespace

XCS_API void zstVKCMIT(VKHCONN hconn, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKCMIT);
  unitOfWorkVerb("VKCMIT", hconn, zstVerbCall::Kind::Syncpoint, compCode, reason,
                 [&](zstVerbCall& call, PCD* pcd) {
                   bool instead = false;
                   if (pcd->State & zstPCD_GLOBAL_UOW) {
                     // Read before the dissociation, which acts on the same participants. Either
                     // this earlier mark or a failed dissociation turns the commit into a
                     // rollback, so work the outside participants did not accept is never
                     // committed here.
                     const bool wasRollbackOnly = rollbackOnly(pcd);
                     const xcsRC rc = ztmDissociateParticipants(pcd);
                     // Set whatever the answer was, so the destructor knows to mark the work for
                     // local rollback if the queue manager turns out to be stopping.
                     call.markDissociated();
                     instead = wasRollbackOnly || !dissociationSucceeded(rc, false);
                   }
                   if (instead) {
                     // The queue manager backs the work out instead; the
                     // state stays.
                     ztmRollbackInstead(pcd, compCode, reason);
                   } else {
                     callSlot(call, &BindingFunctionTable::VKCMIT, compCode, reason);
                     // With the active bit gone, the next get or put under syncpoint goes through
                     // zstSyncPointCheck again.
                     pcd->State &= ~(zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW);
                   }
                 });
}

XCS_API void zstVKBACK(VKHCONN hconn, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKBACK);
  unitOfWorkVerb("VKBACK", hconn, zstVerbCall::Kind::Syncpoint, compCode, reason,
                 [&](zstVerbCall& call, PCD* pcd) {
                   if (pcd->State & zstPCD_GLOBAL_UOW) {
                     // Whatever the outside participants answered, the
                     // queue manager's unit of work still ends.
                     (void)ztmDissociateParticipants(pcd);
                     call.markDissociated();
                   }
                   callSlot(call, &BindingFunctionTable::VKBACK, compCode, reason);
                   pcd->State &= ~(zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW);
                 });
}

XCS_API void zstVKBEGIN(VKHCONN hconn, VKBO* bo, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKBEGIN);
  unitOfWorkVerb("VKBEGIN", hconn, zstVerbCall::Kind::Begin, compCode, reason,
                 [&](zstVerbCall& call, PCD*) {
                   // The options are checked only after the handle and thread have passed, so a
                   // bad handle is reported first. Null is accepted by the check and reaches the
                   // slot as null.
                   if (const VKLONG why = zstCheckBO(bo); why != 0) {
                     call.fail(why);
                   } else {
                     callSlot(call, &BindingFunctionTable::VKBEGIN, compCode, reason, bo);
                   }
                 });
}
