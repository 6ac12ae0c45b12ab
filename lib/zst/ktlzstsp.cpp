// The service-provider entries (lpi.h).  The connection-based entries are
// thin doors: the calling thread's connection, the entry's own checks,
// then its slot of the connection's binding table.  Every caller area an
// entry hands its slot is checked first for the bytes the slot reads or
// writes, so that no area is touched unchecked.  lpiQueryHpool,
// lpiSPIVKConnect, lpiSPIGet, lpiSPIAlter, lpiSPIQueryUuid and
// lpiSPIQueryOffset do their work here; the status queries are in
// ktlzstqs.
#include <unistd.h>

#include <cstring>

#include "gpi.h"
#include "lpi.h"
#include "xcslrc.h"
#include "zst.h"

namespace {

using u64 = std::uint64_t;

// A string that can be read up to and with its zero byte, looked for over
// at most kStringLimit bytes.
constexpr u64 kStringLimit = 65536;
// Checked page by page, because access is granted by page: a string that ends just before an
// unreadable page is still accepted. With 4096-byte pages and a string starting 16 bytes before a
// page end, 16 bytes are tested and searched first, then whole pages.
bool readableString(const char* s) {
  // Null passes, so a caller that needs a name must test for that itself.
  if (s == nullptr) return true;  // the request carries no name
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  u64 at = 0;
  // The limit is tested before a page, not within it, so the last page is searched in full: with
  // the 16-byte start above, the search gives up after 16 + 16 * 4096 = 65552 bytes.
  while (at < kStringLimit) {
    const u64 addr = reinterpret_cast<uintptr_t>(s) + at;
    // The bytes left in the page that holds addr; on a page boundary the remainder is 0 and n is a
    // whole page.
    const u64 n = page - addr % page;
    // Must come before memchr, which reads these same n bytes.
    if (!zstUsable(s + at, n, xcsACCESS_READ)) return false;
    if (memchr(s + at, 0, n) != nullptr) return true;
    at += n;
  }
  // No zero byte within the limit counts as unreadable, even though all the bytes searched could
  // be read.
  return false;
}

// Lengths the slots use, in 64 bits: a negative count is no bytes.
u64 bytes(VKLONG count, u64 each = 1) { return count > 0 ? static_cast<u64>(count) * each : 0; }

// The front and the tail of a connection-based entry.  Front: CompCode and
// Reason 0; 2018 for a handle that is not a connection of the calling
// thread; 2009 for a broken connection.  Checks and the slot run only while
// Reason is 0.  Tail: a stop code becomes 2195 (CompCode as it was); 2195,
// 2009 and 2162 break the connection, also when the front found it broken.
class Entry {
 public:
  // Both words are set to their good values first, since ok() reads the Reason word itself: a
  // value left there by the caller would otherwise stop the checks and the slot. Both pointers
  // must be valid, as they are written at once.
  Entry(VKHCONN hconn, VKLONG* compCode, VKLONG* reason) : cc_(compCode), rs_(reason) {
    *cc_ = VKCC_OK;
    *rs_ = VKRC_NONE;
    // The handle is verified before the descriptor is fetched. On refusal pcd_ stays null, which
    // tells the tail that there is no connection to break.
    if (zstVerifyPCD2(hconn, &CLIASAnchor) != 0) {
      fail(VKRC_HCONN_ERROR);
      return;
    }
    pcd_ = zstCurrentPCD(&CLIASAnchor);
    // pcd_ is already set here, so the tail still has the descriptor when the connection is found
    // broken.
    if (pcd_->State & zstPCD_BROKEN) fail(VKRC_CONNECTION_BROKEN);
  }
  // Runs on each way out of an entry, early returns included. The stop code is replaced first, so
  // that the test for breaking reasons below sees 2195; in the other order it would be given the
  // raw stop code.
  ~Entry() {
    if (zstIsStop(*rs_)) *rs_ = VKRC_UNEXPECTED_ERROR;
    // The descriptor may have gone while the slot ran (a binding's
    // clear-up): only the thread's live descriptor is broken.
    if (pcd_ != nullptr && zstBreaksConnection(*rs_) && zstCurrentPCD(&CLIASAnchor) == pcd_) {
      zstBreakConnection(pcd_);
    }
  }
  // A copy would run the tail a second time on the same two words and the same descriptor.
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // There is no flag of its own: the state is the caller's Reason word. After the slot has run, a
  // reason it set makes this false too, even one that came with a warning.
  bool ok() const { return *rs_ == VKRC_NONE; }
  // Null when the front refused the handle, so it may be used only after ok() has said yes.
  PCD* pcd() const { return pcd_; }
  // Overwrites whatever reason is there; keeping the first one is the work of require().
  void fail(VKLONG reason) {
    *cc_ = VKCC_FAILED;
    *rs_ = reason;
  }
  // An own check: the first that fails gives its reason.
  void require(bool good, VKLONG reason) {
    // The condition is an argument and so is worked out before this test. A condition that reads a
    // caller area needs its own ok() guard at the call.
    if (ok() && !good) fail(reason);
  }
  // ok() is asked here as well as in require(), so that zstUsable is not run on further areas once
  // a check has failed. A length of 0 is still passed to zstUsable, whose answer decides.
  void readable(const void* p, u64 length, VKLONG reason) {
    if (ok()) require(zstUsable(p, length, xcsACCESS_READ), reason);
  }
  void writable(void* p, u64 length, VKLONG reason) {
    if (ok()) require(zstUsable(p, length, xcsACCESS_WRITE), reason);
  }
  // The whole LOS must be readable, as its address goes to the slot unchanged; no field of it is
  // examined here.
  void selector(const LOS* s) { readable(s, sizeof(LOS), lpiRC_OBJECT_SELECTOR_ERROR); }
  // Names are fixed fields of 48 bytes: all 48 must be readable, and no zero byte is looked for.
  void name(const char* n) { readable(n, 48, VKRC_BUFFER_ERROR); }
  // Also used for object handles, which works because a VKHOBJ* is accepted as a VKLONG*.
  void word(VKLONG* w) { writable(w, sizeof *w, VKRC_BUFFER_ERROR); }
  // The buffer of a transaction call: a positive length, and writable.
  void buffer(VKLONG length, void* p) {
    // Tested before the area, because bytes() turns a count of 0 or less into no bytes, and the
    // length would then not be refused for its own sake.
    require(length > 0, VKRC_BUFFER_ERROR);
    writable(p, bytes(length), VKRC_BUFFER_ERROR);
  }
  // The selector count and, when it is positive, the selectors and the
  // attribute-error words (when the call has them).
  void selectors(VKLONG count, const VKLONG* selectors, VKLONG* errors, bool hasErrors) {
    // The order picks the reason: -1 gives the count error, 300 the limit error, and 256 is the
    // largest count accepted.
    require(count >= 0, VKRC_SELECTOR_COUNT_ERROR);
    require(count <= 256, VKRC_SELECTOR_LIMIT_EXCEEDED);
    // With a count of 0 the two arrays are not looked at, so both pointers may then be null.
    if (count <= 0) return;
    // Four bytes a selector: a count of 3 needs 12 readable bytes here and 12 writable ones for
    // the error words. After a refused count above 256 these calls do nothing, since ok() is
    // already false.
    readable(selectors, bytes(count, 4), VKRC_SELECTOR_ERROR);
    if (hasErrors) writable(errors, bytes(count, 4), lpiRC_ATTR_ERROR_ARRAY_ERROR);
  }
  // The slot, with the connection first and CompCode and Reason last.  A
  // descriptor without the slot fails as unexpected.
  template <typename Slot, typename... Args>
  void call(Slot BindingFunctionTable::*slot, Args... args) {
    // This is what makes a failed check final: the entries call their slot without testing the
    // checks themselves. The slot gets the descriptor in place of the handle, and its return value
    // is dropped, since the result is read from the two words.
    if (!ok()) return;
    const BindingFunctionTable* table = pcd_->FunctionTable;
    // The table is tested before the member pointer is applied to it. Either null gives 2195,
    // which the tail then treats as a reason to break the connection.
    if (table == nullptr || table->*slot == nullptr) {
      fail(VKRC_UNEXPECTED_ERROR);
      return;
    }
    (table->*slot)(pcd_, args..., cc_, rs_);
  }

 private:
  // The caller's own words, not copies: the slot writes through them, and the tail reads and may
  // change what it wrote. They must outlive the Entry.
  VKLONG* cc_;
  VKLONG* rs_;
  // Null for as long as no verified descriptor is known; the tail and the users of pcd() depend on
  // that.
  PCD* pcd_ = nullptr;
};

// The three entries that name an object by its selector alone.
using SelectorSlot = xcsRC (*)(PCD*, LOS*, VKLONG*, VKLONG*);
// The Entry lives in this helper, so its tail has run and Reason is final before the calling entry
// returns.
void selectorOnly(VKHCONN hconn, LOS* selector, SelectorSlot BindingFunctionTable::*slot,
                  VKLONG* compCode, VKLONG* reason) {
  Entry e(hconn, compCode, reason);
  e.selector(selector);
  e.call(slot, selector);
}

// The two entries with only words beside the connection.
using BareSlot = xcsRC (*)(PCD*, VKLONG*, VKLONG*);
// Beyond the connection there is nothing to check, as no caller area other than CompCode and
// Reason is passed.
void bare(VKHCONN hconn, BareSlot BindingFunctionTable::*slot, VKLONG* compCode, VKLONG* reason) {
  Entry e(hconn, compCode, reason);
  e.call(slot);
}

// An entity descriptor of the authority calls: none, or readable with
// names readable up to their ends.
bool usableEntity(const ZED* entity) {
  if (entity == nullptr) return true;
  // The descriptor has to be checked before its two name pointers are read from it.
  if (!zstUsable(entity, sizeof *entity, xcsACCESS_READ)) return false;
  // Either name may be null, which readableString accepts.
  return readableString(entity->EntityName) && readableString(entity->Domain);
}

// The scratch-pad entries trace their parameters on entry, and the data
// of a query or update (a query's again on return).
template <typename Row>
void tracePadData(Row row, const void* data, VKLONG length) {
  // Also keeps a negative length from reaching the cast below, where it would become a large
  // count.
  if (length <= 0) return;
  xtr_text("ScratchPad Data");
  // The trace takes a 16-bit length, so longer data is cut at 65535 bytes. Without the limit the
  // cast would wrap: 70000 would trace 4464 bytes, and 65536 none.
  xtr_data(row, data, static_cast<u16>(length > 0xFFFF ? 0xFFFF : length));
}

}  // namespace

// Does not use Entry, so it has no tail: a broken connection is reported, but not broken again.
// Hpool is given the mini subpool before the checks, so the caller holds a defined value after a
// failure too.
XCS_API void lpiQueryHpool(VKHCONN Hconn, HSUBPOOL* Hpool, VKLONG* CompCode, VKLONG* Reason) {
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  *Hpool = xcsIC_MINI_SUBPOOL;
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_HCONN_ERROR;
    return;
  }
  // Fetched only after the handle was verified as this thread's; the current descriptor is then
  // the one the handle stands for.
  const PCD* pcd = zstCurrentPCD(&CLIASAnchor);
  if (pcd->State & zstPCD_BROKEN) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_CONNECTION_BROKEN;
    return;
  }
  *Hpool = pcd->Subpool;
}

// There is no connection yet, so there is no handle to verify and no Entry. CompCode and Reason
// are left wholly to zstVKConnect.
XCS_API void lpiSPIVKConnect(const char* QMgrName, LCNO* Lcno, VKCNO* Cno, VKHCONN* Hconn,
                             VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIVKConnect);
  zstVKConnect(QMgrName, Lcno, Cno, Hconn, CompCode, Reason);
  // The entry returns nothing, so the reason is recorded as its return code in the trace. It has
  // to be read after the connect has set it.
  XTR_SET_RC(static_cast<u32>(*Reason));
}

// ---------------------------------------------------------------------------
// Objects by selector.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIDefine(VKHCONN Hconn, VKLONG Options, LOS* ObjectSelector, const char* LikeName,
                          VKLONG SelectorCount, const VKLONG* Selectors, VKLONG IntAttrCount,
                          const VKLONG* IntAttrs, VKLONG CharAttrLength, const VKCHAR* CharAttrs,
                          VKLONG* AttrErrors, VKLONG* CompCode, VKLONG* Reason) {
  // The order of the checks decides which reason a caller sees when several arguments are wrong:
  // selectors, integer attributes, character attributes, object selector, then LikeName.
  XTR_FUNCTION(fn32::lpiSPIDefine);
  Entry e(Hconn, CompCode, Reason);
  e.selectors(SelectorCount, Selectors, AttrErrors, true);
  // A negative count needs its own refusal, because bytes() would make it 0: -1 must give the
  // count error, not pass as an empty array.
  e.require(IntAttrCount >= 0, VKRC_INT_ATTR_COUNT_ERROR);
  // Four bytes an attribute: a count of 10 needs 40 readable bytes.
  e.readable(IntAttrs, bytes(IntAttrCount, 4), VKRC_INT_ATTRS_ARRAY_ERROR);
  e.require(CharAttrLength >= 0, VKRC_CHAR_ATTR_LENGTH_ERROR);
  e.readable(CharAttrs, bytes(CharAttrLength), VKRC_CHAR_ATTRS_ERROR);
  e.selector(ObjectSelector);
  // A null LikeName is not exempted here; it goes to zstUsable like any other pointer.
  e.name(LikeName);
  e.call(&BindingFunctionTable::SPIDefine, Options, ObjectSelector, LikeName, SelectorCount,
         Selectors, IntAttrCount, IntAttrs, CharAttrLength, CharAttrs, AttrErrors);
}

XCS_API void lpiSPIDelete(VKHCONN Hconn, LOS* ObjectSelector, VKLONG Options, VKLONG* CompCode,
                          VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIDelete);
  Entry e(Hconn, CompCode, Reason);
  e.selector(ObjectSelector);
  e.call(&BindingFunctionTable::SPIDelete, ObjectSelector, Options);
}

XCS_API void lpiSPIPerf1(VKHCONN Hconn, LOS* ObjectSelector, void* Statistics, VKLONG* CompCode,
                         VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIPerf1);
  Entry e(Hconn, CompCode, Reason);
  e.selector(ObjectSelector);
  // The statistics area has a fixed size of 24 bytes, and no length is passed by the caller.
  e.writable(Statistics, 24, VKRC_BUFFER_ERROR);
  e.call(&BindingFunctionTable::SPIPerf1, ObjectSelector, Statistics);
}

XCS_API void lpiSPIPurge(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIPurge);
  selectorOnly(Hconn, ObjectSelector, &BindingFunctionTable::SPIPurge, CompCode, Reason);
}

XCS_API void lpiSPIInq1(VKHCONN Hconn, LOS* ObjectSelector, VKLONG SelectorCount,
                        const VKLONG* Selectors, VKLONG IntAttrCount, VKLONG* IntAttrs,
                        VKLONG CharAttrLength, VKCHAR* CharAttrs, VKLONG* CompCode,
                        VKLONG* Reason) {
  // An inquiry fills the attribute arrays, so they are tested for writing, where define and set
  // test them for reading.
  XTR_FUNCTION(fn32::lpiSPIInq1);
  Entry e(Hconn, CompCode, Reason);
  // An inquiry has no attribute-error words, so that part of the check is switched off.
  e.selectors(SelectorCount, Selectors, nullptr, false);
  e.require(IntAttrCount >= 0, VKRC_INT_ATTR_COUNT_ERROR);
  // Both counts are tested before either array, so a negative CharAttrLength is reported ahead of
  // a bad IntAttrs. In lpiSPIDefine and lpiSPISet1 the bad IntAttrs comes first.
  e.require(CharAttrLength >= 0, VKRC_CHAR_ATTR_LENGTH_ERROR);
  e.writable(IntAttrs, bytes(IntAttrCount, 4), VKRC_INT_ATTRS_ARRAY_ERROR);
  e.writable(CharAttrs, bytes(CharAttrLength), VKRC_CHAR_ATTRS_ERROR);
  e.selector(ObjectSelector);
  e.call(&BindingFunctionTable::SPIInq1, ObjectSelector, SelectorCount, Selectors, IntAttrCount,
         IntAttrs, CharAttrLength, CharAttrs);
}

XCS_API void lpiSPISet1(VKHCONN Hconn, LOS* ObjectSelector, VKLONG Options, VKLONG SelectorCount,
                        const VKLONG* Selectors, VKLONG IntAttrCount, const VKLONG* IntAttrs,
                        VKLONG CharAttrLength, const VKCHAR* CharAttrs, VKLONG* AttrErrors,
                        VKLONG* CompCode, VKLONG* Reason) {
  // Same checks in the same order as lpiSPIDefine, without a name; the two should be kept in step
  // so that equal mistakes give equal reasons.
  XTR_FUNCTION(fn32::lpiSPISet1);
  Entry e(Hconn, CompCode, Reason);
  e.selectors(SelectorCount, Selectors, AttrErrors, true);
  e.require(IntAttrCount >= 0, VKRC_INT_ATTR_COUNT_ERROR);
  e.readable(IntAttrs, bytes(IntAttrCount, 4), VKRC_INT_ATTRS_ARRAY_ERROR);
  e.require(CharAttrLength >= 0, VKRC_CHAR_ATTR_LENGTH_ERROR);
  e.readable(CharAttrs, bytes(CharAttrLength), VKRC_CHAR_ATTRS_ERROR);
  e.selector(ObjectSelector);
  e.call(&BindingFunctionTable::SPISet1, ObjectSelector, Options, SelectorCount, Selectors,
         IntAttrCount, IntAttrs, CharAttrLength, CharAttrs, AttrErrors);
}

XCS_API void lpiSPIInqRealName(VKHCONN Hconn, LOS* ObjectSelector, char* Buffer1, VKLONG* Length1,
                               char* Buffer2, VKLONG* Length2, char* Buffer3, VKLONG* Length3,
                               VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIInqRealName);
  Entry e(Hconn, CompCode, Reason);
  e.selector(ObjectSelector);
  // The length words are checked first because the buffer checks below read them.
  e.word(Length1);
  e.word(Length2);
  // The guard is needed at the call: *Length1 is read to build the argument, before writable()
  // could see that an earlier check had failed.
  if (e.ok()) e.writable(Buffer1, bytes(*Length1), VKRC_BUFFER_ERROR);
  if (e.ok()) e.writable(Buffer2, bytes(*Length2), VKRC_BUFFER_ERROR);
  // The third area and its length are never touched.
  e.call(&BindingFunctionTable::SPIInqRealName, ObjectSelector, Buffer1, Length1, Buffer2, Length2,
         Buffer3, Length3);
}

XCS_API void lpiSPIInqVKName(VKHCONN Hconn, const char* Name1, VKLONG Length1, const char* Name2,
                             VKLONG Length2, char* ObjectName, VKLONG* Word, VKLONG* CompCode,
                             VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIInqVKName);
  Entry e(Hconn, CompCode, Reason);
  e.readable(Name1, bytes(Length1), VKRC_BUFFER_ERROR);
  e.readable(Name2, bytes(Length2), VKRC_BUFFER_ERROR);
  // The object name comes back as a 48-byte field; the caller must provide all of it.
  e.writable(ObjectName, 48, VKRC_BUFFER_ERROR);
  e.word(Word);
  e.call(&BindingFunctionTable::SPIInqVKName, Name1, Length1, Name2, Length2, ObjectName, Word);
}

XCS_API void lpiSPIRebuildObject(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode,
                                 VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIRebuildObject);
  selectorOnly(Hconn, ObjectSelector, &BindingFunctionTable::SPIRebuildObject, CompCode, Reason);
}

XCS_API void lpiSPIRecordImage(VKHCONN Hconn, LOS* ObjectSelector, VKLONG* CompCode,
                               VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIRecordImage);
  selectorOnly(Hconn, ObjectSelector, &BindingFunctionTable::SPIRecordImage, CompCode, Reason);
}

XCS_API void lpiSPIRefreshCache(VKHCONN Hconn, LOS* ObjectSelector, const char* Name,
                                VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIRefreshCache);
  Entry e(Hconn, CompCode, Reason);
  e.selector(ObjectSelector);
  e.name(Name);
  e.call(&BindingFunctionTable::SPIRefreshCache, ObjectSelector, Name);
}

// ---------------------------------------------------------------------------
// Units of work, resource managers, the log.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIEnquireTransactions(VKHCONN Hconn, VKLONG BufferLength, VKLONG Selection,
                                       void* Buffer, VKLONG* Count, VKLONG* CompCode,
                                       VKLONG* Reason) {
  // A BufferLength of 0 is refused, so this entry cannot be used to ask for the count alone.
  // BufferLength and Selection are both VKLONG, and exchanging them would still compile.
  XTR_FUNCTION(fn32::lpiSPIEnquireTransactions);
  Entry e(Hconn, CompCode, Reason);
  e.buffer(BufferLength, Buffer);
  e.word(Count);
  e.call(&BindingFunctionTable::SPIEnquireTransactions, BufferLength, Selection, Buffer, Count);
}

XCS_API void lpiSPIResolveTransaction(VKHCONN Hconn, const void* TransactionId, VKLONG Action,
                                      VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIResolveTransaction);
  Entry e(Hconn, CompCode, Reason);
  // The transaction id is taken as 20 bytes, whatever its content.
  e.readable(TransactionId, 20, VKRC_BUFFER_ERROR);
  e.call(&BindingFunctionTable::SPIResolveTransaction, TransactionId, Action);
}

XCS_API void lpiSPIInquireResourceMgrs(VKHCONN Hconn, VKLONG BufferLength, void* Buffer,
                                       VKLONG* Count, VKLONG* RequiredLength, VKLONG* CompCode,
                                       VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIInquireResourceMgrs);
  Entry e(Hconn, CompCode, Reason);
  e.buffer(BufferLength, Buffer);
  e.word(Count);
  e.word(RequiredLength);
  e.call(&BindingFunctionTable::SPIInquireResourceMgrs, BufferLength, Buffer, Count,
         RequiredLength);
}

XCS_API void lpiSPIInquireXATransactions(VKHCONN Hconn, VKLONG BufferLength, void* Buffer,
                                         VKLONG Selection, VKLONG* Count, VKLONG* ResultB,
                                         VKLONG* CompCode, VKLONG* Reason) {
  // Here Selection follows Buffer, while in lpiSPIEnquireTransactions it comes before it; the
  // slots differ in the same way.
  XTR_FUNCTION(fn32::lpiSPIInquireXATransactions);
  Entry e(Hconn, CompCode, Reason);
  e.buffer(BufferLength, Buffer);
  e.word(Count);
  e.word(ResultB);
  e.call(&BindingFunctionTable::SPIInquireXATransactions, BufferLength, Buffer, Selection, Count,
         ResultB);
}

XCS_API void lpiSPIDeliverOutcome(VKHCONN Hconn, VKLONG Word1, VKLONG Word2, VKLONG Word3,
                                  VKLONG* CompCode, VKLONG* Reason) {
  // The three words go by value, so the front of the Entry is the only check.
  XTR_FUNCTION(fn32::lpiSPIDeliverOutcome);
  Entry e(Hconn, CompCode, Reason);
  e.call(&BindingFunctionTable::SPIDeliverOutcome, Word1, Word2, Word3);
}

XCS_API void lpiSPIResolveXATransactions(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIResolveXATransactions);
  bare(Hconn, &BindingFunctionTable::SPIResolveXATransactions, CompCode, Reason);
}

XCS_API void lpiSPIPrepare(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIPrepare);
  bare(Hconn, &BindingFunctionTable::SPIPrepare, CompCode, Reason);
}

XCS_API void lpiSPIReportLogInfo(VKHCONN Hconn, char* Buffer, VKLONG BufferLength,
                                 VKLONG* ResultA, VKLONG* ResultB, VKLONG* DataLength,
                                 VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIReportLogInfo);
  Entry e(Hconn, CompCode, Reason);
  // Unlike the transaction entries this one has no own test for a positive length: 0 is passed to
  // zstUsable as no bytes.
  e.writable(Buffer, bytes(BufferLength), VKRC_BUFFER_ERROR);
  e.word(ResultA);
  e.word(ResultB);
  e.word(DataLength);
  e.call(&BindingFunctionTable::SPIReportLogInfo, Buffer, BufferLength, ResultA, ResultB,
         DataLength);
}

XCS_API void lpiSPICancelWaiter(VKHCONN Hconn, VKLONG ProcessId, VKLONG ThreadId, VKLONG Options,
                                VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPICancelWaiter);
  Entry e(Hconn, CompCode, Reason);
  // Any other value gives 2195, and the tail breaks the connection for that reason.
  e.require(Options == 0 || Options == 1, VKRC_UNEXPECTED_ERROR);
  e.call(&BindingFunctionTable::SPICancelWaiter, ProcessId, ThreadId, Options);
}

// ---------------------------------------------------------------------------
// Identity and authority.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIAdoptUser(VKHCONN Hconn, VKLONG Options, const void* Identity,
                             const char* ApplName, VKLONG ApplType, const void* Accounting,
                             VKLONG Extra, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIAdoptUser);
  Entry e(Hconn, CompCode, Reason);
  // An area is looked at only when its option bit says it is in use. With just lpiADOPT_APPL_NAME
  // set, 28 bytes of ApplName are checked, and Identity and Accounting may be null as far as this
  // entry is concerned.
  if (Options & lpiADOPT_IDENTITY) e.readable(Identity, 52, VKRC_BUFFER_ERROR);
  if (Options & lpiADOPT_APPL_NAME) e.readable(ApplName, 28, VKRC_BUFFER_ERROR);
  if (Options & lpiADOPT_ACCOUNTING) e.readable(Accounting, 32, VKRC_BUFFER_ERROR);
  e.call(&BindingFunctionTable::SPIAdoptUser, Options, Identity, ApplName, ApplType, Accounting,
         Extra);
}

XCS_API void lpiSPISetObjectAuthority(VKHCONN Hconn, const char* ObjectName, ZED* Entity,
                                      VKLONG EntityType, const char* Name2, VKLONG ObjectType,
                                      VKLONG Authorities, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPISetObjectAuthority);
  Entry e(Hconn, CompCode, Reason);
  e.name(ObjectName);
  // usableEntity runs even when ObjectName has already failed, because it is an argument; it
  // checks what it reads, and require() keeps the earlier reason.
  e.require(usableEntity(Entity), VKRC_BUFFER_ERROR);
  e.name(Name2);
  e.call(&BindingFunctionTable::SPISetObjectAuthority, ObjectName, Entity, EntityType, Name2,
         ObjectType, Authorities);
}

XCS_API void lpiSPIGetObjectAuthority(VKHCONN Hconn, const char* ObjectName, ZED* Entity,
                                      VKLONG EntityType, const char* Name2, VKLONG ObjectType,
                                      VKLONG Options, VKLONG* Authorities, VKLONG* CompCode,
                                      VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIGetObjectAuthority);
  Entry e(Hconn, CompCode, Reason);
  e.name(ObjectName);
  e.require(usableEntity(Entity), VKRC_BUFFER_ERROR);
  e.name(Name2);
  // The authorities are a result here, a word to be written; in lpiSPISetObjectAuthority they are
  // passed by value.
  e.word(Authorities);
  e.call(&BindingFunctionTable::SPIGetObjectAuthority, ObjectName, Entity, EntityType, Name2,
         ObjectType, Options, Authorities);
}

// ---------------------------------------------------------------------------
// Scratch pads.
// ---------------------------------------------------------------------------
XCS_API void lpiSPICreateScratchPad(VKHCONN Hconn, const char* ObjectName, VKLONG DataLength,
                                    VKLONG NumRecords, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPICreateScratchPad);
  Entry e(Hconn, CompCode, Reason);
  e.name(ObjectName);
  // Traced only after the check, since the trace reads the name. The precision of 48 stops it at
  // the end of the field, which need not hold a zero byte.
  if (e.ok()) XTR_PARMS("ObjectName(%.48s) DataLength(%d) NumRecords(%d)", ObjectName, DataLength, NumRecords);
  e.call(&BindingFunctionTable::SPICreateScratchPad, ObjectName, DataLength, NumRecords);
}

XCS_API void lpiSPIDeleteScratchPad(VKHCONN Hconn, const char* ObjectName, VKLONG* CompCode,
                                    VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIDeleteScratchPad);
  Entry e(Hconn, CompCode, Reason);
  e.name(ObjectName);
  if (e.ok()) XTR_PARMS("ObjectName(%.48s)", ObjectName);
  e.call(&BindingFunctionTable::SPIDeleteScratchPad, ObjectName);
}

XCS_API void lpiSPIOpenScratchPad(VKHCONN Hconn, const char* ObjectName, VKHOBJ* Hobj,
                                  VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIOpenScratchPad);
  Entry e(Hconn, CompCode, Reason);
  e.name(ObjectName);
  e.word(Hobj);
  if (e.ok()) XTR_PARMS("ObjectName(%.48s)", ObjectName);
  e.call(&BindingFunctionTable::SPIOpenScratchPad, ObjectName, Hobj);
}

XCS_API void lpiSPICloseScratchPad(VKHCONN Hconn, VKHOBJ* Hobj, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPICloseScratchPad);
  Entry e(Hconn, CompCode, Reason);
  // The handle is passed by address and must be writable, not merely readable, because the slot
  // receives the pointer.
  e.word(Hobj);
  if (e.ok()) XTR_PARMS("Hobj(%d)", *Hobj);
  e.call(&BindingFunctionTable::SPICloseScratchPad, Hobj);
}

XCS_API void lpiSPIQueryScratchPad(VKHCONN Hconn, VKHOBJ Hobj, VKLONG Flags, VKLONG* BufferLength,
                                   void* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIQueryScratchPad);
  Entry e(Hconn, CompCode, Reason);
  e.word(BufferLength);
  // *BufferLength may be read only once word() has accepted it, hence the guard around the whole
  // call.
  if (e.ok()) e.writable(Buffer, bytes(*BufferLength), VKRC_BUFFER_ERROR);
  // The trace calls below read the length and the data, so a failed check has to leave here; the
  // tail still runs.
  if (!e.ok()) return;
  XTR_PARMS("Hobj(%d) Flags(%#x) BufferLength(%d)", Hobj, Flags, *BufferLength);
  tracePadData(fn32::lpiSPIQueryScratchPad, Buffer, *BufferLength);
  e.call(&BindingFunctionTable::SPIQueryScratchPad, Hobj, Flags, BufferLength, Buffer);
  if (*CompCode == VKCC_OK) tracePadData(fn32::lpiSPIQueryScratchPad, Buffer, *BufferLength);
}

XCS_API void lpiSPIUpdateScratchPad(VKHCONN Hconn, VKHOBJ Hobj, VKLONG Flags, VKLONG BufferLength,
                                    const void* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIUpdateScratchPad);
  Entry e(Hconn, CompCode, Reason);
  // A unit of work that is already active needs no further check; the syncpoint question is asked
  // only when this update would be the first under it. ok() comes first because pcd() is null
  // after a refused handle.
  if (e.ok() && (Flags & lpiPAD_UNDER_SYNCPOINT) != 0 &&
      (e.pcd()->State & zstPCD_UOW_ACTIVE) == 0) {
    e.require(zstSyncPointCheck(e.pcd()) == 0, VKRC_SYNCPOINT_NOT_AVAILABLE);
  }
  // Comes after the syncpoint check, so a caller with both faults is told of the syncpoint.
  e.readable(Buffer, bytes(BufferLength), VKRC_BUFFER_ERROR);
  if (!e.ok()) return;
  XTR_PARMS("Hobj(%d) Flags(%#x) BufferLength(%d)", Hobj, Flags, BufferLength);
  tracePadData(fn32::lpiSPIUpdateScratchPad, Buffer, BufferLength);
  e.call(&BindingFunctionTable::SPIUpdateScratchPad, Hobj, Flags, BufferLength, Buffer);
}

// ---------------------------------------------------------------------------
// Entries that do their work here.
// ---------------------------------------------------------------------------
XCS_API void lpiSPIGet(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKGMO* GetMsgOpts,
                       VKLONG BufferLength, void* Buffer, VKLONG* DataLength, VKLONG* ExtraWord,
                       VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIGet);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  // The handle itself is passed on, with no descriptor looked up and no Entry tail around the
  // call.
  zstVKGET(Hconn, Hobj, MsgDesc, GetMsgOpts, BufferLength, Buffer, DataLength, ExtraWord, CompCode,
           Reason);
}

XCS_API void lpiSPIAlter(VKHCONN Hconn, VKLONG SetFlag, LCNO* Lcno, VKLONG* CompCode,
                         VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIAlter);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  // Only sets the words. The checks written as "return fail" end the call; the plain ones further
  // down go on to the copies at the end.
  auto fail = [&](VKLONG r) {
    *CompCode = VKCC_FAILED;
    *Reason = r;
  };
  // This refusal and the next return before the descriptor is changed in any way.
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) != 0) return fail(VKRC_HCONN_ERROR);
  PCD* pcd = zstCurrentPCD(&CLIASAnchor);
  // The order matters: the area is proved readable before its eye-catcher and version are read.
  if (!zstUsable(Lcno, sizeof(LCNO), xcsACCESS_READ) || memcmp(Lcno->EyeCatcher, "LCNO", 4) != 0 ||
      Lcno->Version != 1) {
    return fail(VKRC_UNEXPECTED_ERROR);
  }
  // The bits that may never change: 0x8 and 0xFFE00000.
  constexpr u32 kFixed = 0xFFE00008;
  if (pcd->ConversionInProgress == 1 || pcd->CallInProgress == 1) fail(VKRC_CALL_IN_PROGRESS);
  // One fixed bit refuses all the option bits: 0x9 contains 0x8, so the 0x1 is not applied either.
  // This reason replaces a call-in-progress one set just above.
  if (Lcno->Options & kFixed) fail(VKRC_UNEXPECTED_ERROR);
  if (*Reason == VKRC_NONE) {
    // Only the bits named in Lcno change. With ConnectOptions 0x5 and Options 0x6, setting gives
    // 0x7 and clearing gives 0x1.
    if (SetFlag != 0) {
      pcd->ConnectOptions |= Lcno->Options;
    } else {
      pcd->ConnectOptions &= ~Lcno->Options;
    }
  }
  // Taken whatever was refused above.
  memcpy(pcd->IdentityA, Lcno->IdentityA, sizeof pcd->IdentityA);
  // The descriptor's field size sets the length of the copy, so the field in Lcno must be at least
  // as long.
  memcpy(pcd->IdentityB, Lcno->IdentityB, sizeof pcd->IdentityB);
  // lpiSPIQueryOffset hands this word back, as lpiSPIQueryUuid does IdentityA.
  pcd->AlterWord = Lcno->AlterWord;
}

// A handle that is not a connection of the calling thread gets 2/2018 and
// nothing: its descriptor is not this thread's to read.
XCS_API void lpiSPIQueryUuid(VKHCONN Hconn, char* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIQueryUuid);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  // On refusal Buffer keeps what it held, so the caller must look at CompCode before using it.
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_HCONN_ERROR;
    return;
  }
  // Copies 48 bytes and adds no zero byte: Buffer must have room for 48 and is not to be read as a
  // string. The broken state is not asked about, so a broken connection still gets its answer.
  memcpy(Buffer, zstCurrentPCD(&CLIASAnchor)->IdentityA, 48);
}

XCS_API void lpiSPIQueryOffset(VKHCONN Hconn, VKLONG* Value, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIQueryOffset);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  // As in lpiSPIQueryUuid, only the handle is verified; Value is left as it was when the handle is
  // refused.
  if (zstVerifyPCD2(Hconn, &CLIASAnchor) != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_HCONN_ERROR;
    return;
  }
  *Value = zstCurrentPCD(&CLIASAnchor)->AlterWord;
}
