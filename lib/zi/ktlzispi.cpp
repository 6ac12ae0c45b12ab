// The service-provider calls over the agent binding: each turns its
// arguments into one request on the connection pipe, sent whole, waits for
// the reply, copies back what that reply holds and releases it.  Outputs
// are read only from a reply long enough to hold them, so an agent's
// 20-byte error reply or "ZZ01" gives CompCode and Reason alone.  Callers'
// areas are copied under a recovery point; an area that faults fails the
// call before anything is sent.  Each returns the call's Reason.
#include <cstring>

#include "gpi.h"
#include "lpi.h"
#include "zii.h"
#include "zireq.h"

namespace {

// One call: its request is made and filled through it, and it remembers
// which caller area faulted first.
class Call {
 public:
  Call(PCD* pcd, u64 size, const zimKind& k, VKLONG* compCode, VKLONG* reason)
      : pcd_(pcd), cc_(compCode), rs_(reason) {
    *cc_ = 0;
    *rs_ = 0;
    m_ = request(pcd, size, k, compCode, reason);
    if (m_ != nullptr && size > 1024) memset(m_ + 1024, 0, size - 1024);
  }
  bool made() const { return m_ != nullptr; }
  void word(u64 offset, VKLONG v) { zimPut<VKLONG>(m_, offset, v); }
  // A caller's area of n bytes at offset; a null area is zeros (a name
  // field blanks).
  void area(u64 offset, const void* from, u64 n, VKLONG failReason) {
    if (fault_ != 0) return;
    if (from == nullptr) return;
    if (!guardedCopy(m_ + offset, from, n)) fault_ = failReason;
  }
  void name(u64 offset, const char* from) {
    if (from == nullptr) {
      memset(m_ + offset, ' ', zimNAME_LENGTH);
      return;
    }
    area(offset, from, zimNAME_LENGTH, VKRC_UNEXPECTED_ERROR);
  }
  void selector(u64 offset, const LOS* s) { area(offset, s, zimLOS_LENGTH, VKRC_UNEXPECTED_ERROR); }
  // The counts of an attribute call: selectors, integers, characters.
  void counts(u64 sAt, u64 iAt, u64 cAt, u64 s, u64 i, u64 n) {
    word(sAt, static_cast<VKLONG>(s));
    word(iAt, static_cast<VKLONG>(i));
    word(cAt, static_cast<VKLONG>(n));
  }
  // The arrays of a define or set at offset: the s selectors, the i
  // integer attributes, then the n characters.
  void arrays(u64 offset, const VKLONG* selectors, u64 s, const VKLONG* ints, u64 i,
              const VKCHAR* chars, u64 n) {
    area(offset, selectors, 4 * s, VKRC_SELECTOR_ERROR);
    area(offset + 4 * s, ints, 4 * i, VKRC_INT_ATTRS_ARRAY_ERROR);
    area(offset + 4 * s + 4 * i, chars, n, VKRC_CHAR_ATTRS_ERROR);
  }
  // The exchange: the reply, or null when the call ends here (a faulted
  // area, or no reply).
  u8* send() {
    if (fault_ != 0) {
      refuse(pcd_, cc_, rs_, fault_);
      return nullptr;
    }
    return exchange(pcd_, cc_, rs_);
  }
  // Copies n bytes of the reply out to a caller's area.
  void out(void* to, const u8* from, u64 n, VKLONG failReason) {
    if (to == nullptr || n == 0) return;
    if (!guardedCopy(to, from, n)) fail(cc_, rs_, failReason);
  }
  VKLONG end() {
    release(pcd_, cc_, rs_);
    return *rs_;
  }
  VKLONG none() const { return *rs_; }

 private:
  u8* m_ = nullptr;
  PCD* pcd_;
  VKLONG* cc_;
  VKLONG* rs_;
  VKLONG fault_ = 0;
};

// The reason of an inquire of resource managers whose buffer is too small.
constexpr VKLONG kBufferTooSmall = 28726;

VKLONG replyWord(const u8* reply, u64 offset) { return zimGet<VKLONG>(reply, offset); }
u64 smaller(u64 a, u64 b) { return a < b ? a : b; }
u64 returned(VKLONG n) { return zimCount(n); }

// A request of the selector alone (purge, rebuild, record image).
VKLONG selectorOnly(PCD* pcd, LOS* selector, const zimKind& k, VKLONG* compCode, VKLONG* reason) {
  Call c(pcd, zv::kSelectorLength, k, compCode, reason);
  if (!c.made()) return c.none();
  c.selector(zv::kSelector, selector);
  if (c.send() == nullptr) return c.none();
  return c.end();
}

// A request with no fields of its own, or with only words.
VKLONG words(PCD* pcd, u64 size, const zimKind& k, std::initializer_list<std::pair<u64, VKLONG>> w,
             VKLONG* compCode, VKLONG* reason) {
  Call c(pcd, size, k, compCode, reason);
  if (!c.made()) return c.none();
  for (const auto& [offset, v] : w) c.word(offset, v);
  if (c.send() == nullptr) return c.none();
  return c.end();
}

// The s attribute-error words of a define or set reply, whatever its
// CompCode, when the reply holds them.
void attrErrors(Call& c, const u8* reply, VKLONG s, VKLONG* errors) {
  if (holds(reply, zimZWErrorsLength(s))) {
    c.out(errors, reply + zw::kData, 4 * zimCount(s), VKRC_UNEXPECTED_ERROR);
  }
}

// The request of an authority call: names, entity, the last word.
u8* authority(Call& c, const char* objectName, const ZED* entity, VKLONG entityType,
              const char* name2, VKLONG objectType, VKLONG last, u64 e, u64 d) {
  c.name(zv::kAuthObject, objectName);
  c.word(zv::kAuthE, static_cast<VKLONG>(e));
  c.word(zv::kAuthD, static_cast<VKLONG>(d));
  c.word(zv::kAuthEntityType, entityType);
  c.name(zv::kAuthName2, name2);
  c.word(zv::kAuthObjectType, objectType);
  c.word(zv::kAuthWord, last);
  if (e > 0) c.area(zv::kAuthNames, entity->EntityName, e, VKRC_UNEXPECTED_ERROR);
  if (d > 0) c.area(zv::kAuthNames + e, entity->Domain, d, VKRC_UNEXPECTED_ERROR);
  return c.send();
}
u64 entityLength(const ZED* entity, bool domain) {
  if (entity == nullptr) return 0;
  const char* s = domain ? entity->Domain : entity->EntityName;
  return s == nullptr ? 0 : strlen(s) + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiSPIDefine(PCD* pcd, VKLONG options, LOS* selector, const char* likeName,
                           VKLONG selectorCount, const VKLONG* selectors, VKLONG intAttrCount,
                           const VKLONG* intAttrs, VKLONG charAttrLength, const VKCHAR* charAttrs,
                           VKLONG* attrErrorsOut, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIDefine);
  const u64 s = zimCount(selectorCount), i = zimCount(intAttrCount), n = zimCount(charAttrLength);
  Call c(pcd, zimZVDILength(selectorCount, intAttrCount, charAttrLength), kind("ZVDI", zimSPI_DEFINE),
         compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kDefOptions, options);
  c.selector(zv::kDefSelector, selector);
  c.name(zv::kDefLikeName, likeName);
  c.counts(zv::kDefS, zv::kDefI, zv::kDefC, s, i, n);
  c.arrays(zv::kDefArrays, selectors, s, intAttrs, i, charAttrs, n);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  attrErrors(c, reply, selectorCount, attrErrorsOut);
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPISet1(PCD* pcd, LOS* selector, VKLONG options, VKLONG selectorCount,
                         const VKLONG* selectors, VKLONG intAttrCount, const VKLONG* intAttrs,
                         VKLONG charAttrLength, const VKCHAR* charAttrs, VKLONG* attrErrorsOut,
                         VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPISet1);
  const u64 s = zimCount(selectorCount), i = zimCount(intAttrCount), n = zimCount(charAttrLength);
  Call c(pcd, zimZVS1Length(selectorCount, intAttrCount, charAttrLength), kind("ZVS1", zimSPI_SET1),
         compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.selector(zv::kSelector, selector);
  c.word(zv::kSetOptions, options);
  c.counts(zv::kSetS, zv::kSetI, zv::kSetC, s, i, n);
  c.arrays(zv::kSetArrays, selectors, s, intAttrs, i, charAttrs, n);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  attrErrors(c, reply, selectorCount, attrErrorsOut);
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIInq1(PCD* pcd, LOS* selector, VKLONG selectorCount, const VKLONG* selectors,
                         VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                         VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIInq1);
  const u64 s = zimCount(selectorCount), i = zimCount(intAttrCount), n = zimCount(charAttrLength);
  Call c(pcd, zimZVI1Length(selectorCount), kind("ZVI1", zimSPI_INQ1), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.selector(zv::kSelector, selector);
  c.counts(zv::kInqS, zv::kInqI, zv::kInqC, s, i, n);
  c.area(zv::kInqSelectors, selectors, 4 * s, VKRC_SELECTOR_ERROR);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode != 2 && holds(reply, zimZWI1Length(intAttrCount, charAttrLength))) {
    // One integer per selector of 2000 or less, in selector order, at
    // most i; the characters up to the first zero byte, at most c.
    u64 ints = 0;
    for (u64 k = 0; k < s; ++k) {
      VKLONG v = 0;
      memcpy(&v, reinterpret_cast<const u8*>(selectors) + 4 * k, 4);
      if (v <= 2000) ++ints;
    }
    const u8* chars = reply + zw::kData + 4 * i;
    c.out(intAttrs, reply + zw::kData, 4 * smaller(ints, i), VKRC_INT_ATTRS_ARRAY_ERROR);
    c.out(charAttrs, chars, strnlen(reinterpret_cast<const char*>(chars), n), VKRC_CHAR_ATTRS_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIDelete(PCD* pcd, LOS* selector, VKLONG options, VKLONG* compCode,
                           VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIDelete);
  Call c(pcd, zv::kDelLength, kind("ZVDE", zimSPI_DELETE), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kDelOptions, options);
  c.selector(zv::kDelSelector, selector);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIPerf1(PCD* pcd, LOS* selector, void* statistics, VKLONG* compCode,
                          VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIPerf1);
  Call c(pcd, zv::kPerfLength, kind("ZVPE", zimSPI_PERF1), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.selector(zv::kSelector, selector);
  c.area(zv::kPerfStats, statistics, zimSTATS_LENGTH, VKRC_UNEXPECTED_ERROR);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kPerfLength)) {
    c.out(statistics, reply + zw::kData, zimSTATS_LENGTH, VKRC_UNEXPECTED_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIPurge(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIPurge);
  XTR_RETURN(selectorOnly(pcd, selector, kind("ZVPU", zimSPI_PURGE), compCode, reason));
}
XCS_API xcsRC ziiSPIRebuildObject(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIRebuildObject);
  XTR_RETURN(selectorOnly(pcd, selector, kind("ZVRO", zimSPI_REBUILD_OBJECT), compCode, reason));
}
XCS_API xcsRC ziiSPIRecordImage(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIRecordImage);
  XTR_RETURN(selectorOnly(pcd, selector, kind("ZVRI", zimSPI_RECORD_IMAGE), compCode, reason));
}

XCS_API xcsRC ziiSPIInqRealName(PCD* pcd, LOS* selector, char* buffer1, VKLONG* length1,
                                char* buffer2, VKLONG* length2, char*, VKLONG*, VKLONG* compCode,
                                VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIInqRealName);
  VKLONG p = 0, q = 0;
  if (length1 != nullptr) memcpy(&p, length1, sizeof p);
  if (length2 != nullptr) memcpy(&q, length2, sizeof q);
  Call c(pcd, zv::kRealLength, kind("ZVIR", zimSPI_INQ_REAL_NAME), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.selector(zv::kSelector, selector);
  c.word(zv::kRealP, p);
  c.word(zv::kRealQ, q);
  c.word(zv::kRealR, static_cast<VKLONG>(zimTHIRD_AREA));
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  const u64 pp = zimCount(p), qq = zimCount(q);
  if (*compCode == 0 && holds(reply, zimZWIRLength(pp, qq, zimTHIRD_AREA))) {
    const VKLONG l1 = replyWord(reply, zw::kRealL1), l2 = replyWord(reply, zw::kRealL2);
    if (length1 != nullptr) *length1 = l1;
    if (length2 != nullptr) *length2 = l2;
    c.out(buffer1, reply + zw::kRealAreas, smaller(returned(l1), pp), VKRC_BUFFER_ERROR);
    c.out(buffer2, reply + zw::kRealAreas + pp, smaller(returned(l2), qq), VKRC_BUFFER_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIInqVKName(PCD* pcd, const char* name1, VKLONG length1, const char* name2,
                              VKLONG length2, char* objectName, VKLONG* word, VKLONG* compCode,
                              VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIInqVKName);
  const u64 p = zimCount(length1), q = zimCount(length2);
  Call c(pcd, zimZVIMLength(length1, length2), kind("ZVIM", zimSPI_INQ_VK_NAME), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kVKP, static_cast<VKLONG>(p));
  c.word(zv::kVKQ, static_cast<VKLONG>(q));
  c.area(zv::kVKNames, name1, p, VKRC_UNEXPECTED_ERROR);
  c.area(zv::kVKNames + p, name2, q, VKRC_UNEXPECTED_ERROR);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kVKLength)) {
    if (word != nullptr) *word = replyWord(reply, zw::kVKWord);
    c.out(objectName, reply + zw::kVKName, zimNAME_LENGTH, VKRC_UNEXPECTED_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIRefreshCache(PCD* pcd, LOS* selector, const char* name, VKLONG* compCode,
                                 VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIRefreshCache);
  Call c(pcd, zv::kRefreshLength, kind("ZVRC", zimSPI_REFRESH_CACHE), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.name(zv::kRefreshName, name);
  c.selector(zv::kRefreshSelector, selector);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

// ---------------------------------------------------------------------------
// Transactions, resource managers, the log.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiSPIEnquireTransactions(PCD* pcd, VKLONG bufferLength, VKLONG selection,
                                        void* buffer, VKLONG* count, VKLONG* compCode,
                                        VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIEnquireTransactions);
  Call c(pcd, zv::kSelectionLength, kind("ZVET", zimSPI_ENQUIRE_TRANSACTIONS), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kBufferLength, bufferLength);
  c.word(zv::kSelection, selection);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode != 2 && holds(reply, zimZWETLength(bufferLength))) {
    if (count != nullptr) *count = replyWord(reply, zw::kCount);
    c.out(buffer, reply + zw::kETData, zimCount(bufferLength), VKRC_BUFFER_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIResolveTransaction(PCD* pcd, const void* transactionId, VKLONG action,
                                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIResolveTransaction);
  Call c(pcd, zv::kResolveLength, kind("ZVRT", zimSPI_RESOLVE_TRANSACTION), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kAction, action);
  c.area(zv::kXid, transactionId, zv::kXidLength, VKRC_UNEXPECTED_ERROR);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIInquireResourceMgrs(PCD* pcd, VKLONG bufferLength, void* buffer,
                                        VKLONG* count, VKLONG* requiredLength, VKLONG* compCode,
                                        VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIInquireResourceMgrs);
  Call c(pcd, zv::kRMLength, kind("ZVRM", zimSPI_INQUIRE_RESOURCE_MGRS), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kBufferLength, bufferLength);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zimZWRMLength(bufferLength))) {
    if (count != nullptr) *count = replyWord(reply, zw::kCount);
    c.out(buffer, reply + zw::kRMData, zimCount(bufferLength), VKRC_BUFFER_ERROR);
  } else if (*reason == kBufferTooSmall && holds(reply, zw::kRMData)) {
    if (requiredLength != nullptr) *requiredLength = replyWord(reply, zw::kSecond);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIInquireXATransactions(PCD* pcd, VKLONG bufferLength, void* buffer,
                                          VKLONG selection, VKLONG* count, VKLONG* resultB,
                                          VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIInquireXATransactions);
  Call c(pcd, zv::kSelectionLength, kind("ZVIX", zimSPI_INQUIRE_XA_TRANSACTIONS), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kBufferLength, bufferLength);
  c.word(zv::kSelection, selection);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode != 2 && holds(reply, zimZWRMLength(bufferLength))) {
    if (count != nullptr) *count = replyWord(reply, zw::kCount);
    if (resultB != nullptr) *resultB = replyWord(reply, zw::kSecond);
    c.out(buffer, reply + zw::kRMData, zimCount(bufferLength), VKRC_BUFFER_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIDeliverOutcome(PCD* pcd, VKLONG word1, VKLONG word2, VKLONG word3,
                                   VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIDeliverOutcome);
  XTR_RETURN(words(pcd, zv::kDeliverLength, kind("ZVDO", zimSPI_DELIVER_OUTCOME),
                   {{zv::kDeliverThird, word3}, {zv::kDeliverFirst, word1}, {zv::kDeliverSecond, word2}},
                   compCode, reason));
}

XCS_API xcsRC ziiSPIResolveXATransactions(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIResolveXATransactions);
  XTR_RETURN(words(pcd, zv::kBareLength, kind("ZVRX", zimSPI_RESOLVE_XA_TRANSACTIONS), {}, compCode,
                   reason));
}

XCS_API xcsRC ziiSPIPrepare(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIPrepare);
  XTR_RETURN(words(pcd, zv::kBareLength, kind("ZVPR", zimSPI_PREPARE), {}, compCode, reason));
}

XCS_API xcsRC ziiSPICancelWaiter(PCD* pcd, VKLONG processId, VKLONG threadId, VKLONG options,
                                 VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPICancelWaiter);
  XTR_RETURN(words(pcd, zv::kCancelLength, kind("ZVCW", zimSPI_CANCEL_WAITER),
                   {{zv::kCancelPid, processId}, {zv::kCancelTid, threadId}, {zv::kCancelOptions, options}},
                   compCode, reason));
}

XCS_API xcsRC ziiSPIReportLogInfo(PCD* pcd, char* buffer, VKLONG bufferLength, VKLONG* resultA,
                                  VKLONG* resultB, VKLONG* dataLength, VKLONG* compCode,
                                  VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIReportLogInfo);
  Call c(pcd, zv::kRMLength, kind("ZVLI", zimSPI_REPORT_LOG_INFO), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kBufferLength, bufferLength);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode != 2 && holds(reply, zimZWLILength(bufferLength))) {
    const VKLONG dl = replyWord(reply, zw::kLogLength);
    if (resultA != nullptr) *resultA = replyWord(reply, zw::kLogFirst);
    if (resultB != nullptr) *resultB = replyWord(reply, zw::kLogSecond);
    if (dataLength != nullptr) *dataLength = dl;
    c.out(buffer, reply + zw::kLogText, smaller(returned(dl), zimCount(bufferLength)), VKRC_BUFFER_ERROR);
  }
  XTR_RETURN(c.end());
}

// ---------------------------------------------------------------------------
// Identity and authority.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiSPIAdoptUser(PCD* pcd, VKLONG options, const void* identity, const char* applName,
                              VKLONG applType, const void* accounting, VKLONG extra,
                              VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIAdoptUser);
  Call c(pcd, zv::kAdoptLength, kind("ZVAU", zimSPI_ADOPT_USER), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kAdoptOptions, options);
  if (options & 2) c.area(zv::kAdoptApplName, applName, 28, VKRC_UNEXPECTED_ERROR);
  if (options & 8) c.word(zv::kAdoptApplType, applType);
  if (options & 4) c.area(zv::kAdoptAccounting, accounting, 32, VKRC_UNEXPECTED_ERROR);
  if (options & 1) c.area(zv::kAdoptIdentity, identity, zimIDENTITY_LENGTH, VKRC_UNEXPECTED_ERROR);
  c.word(zv::kAdoptExtra, extra);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPISetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG authorities, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPISetObjectAuthority);
  const u64 e = entityLength(entity, false), d = entityLength(entity, true);
  Call c(pcd, zimZVAuthLength(e, d), kind("ZVSA", zimSPI_SET_AUTHORITY), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  if (authority(c, objectName, entity, entityType, name2, objectType, authorities, e, d) == nullptr) {
    XTR_RETURN(c.none());
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIGetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG options, VKLONG* authorities, VKLONG* compCode,
                                       VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIGetObjectAuthority);
  const u64 e = entityLength(entity, false), d = entityLength(entity, true);
  Call c(pcd, zimZVAuthLength(e, d), kind("ZVGA", zimSPI_GET_AUTHORITY), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  const u8* reply = authority(c, objectName, entity, entityType, name2, objectType, options, e, d);
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kWordLength) && authorities != nullptr) {
    *authorities = replyWord(reply, zw::kData);
  }
  XTR_RETURN(c.end());
}

// ---------------------------------------------------------------------------
// Scratch pads.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiSPICreateScratchPad(PCD* pcd, const char* name, VKLONG dataLength,
                                     VKLONG numRecords, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPICreateScratchPad);
  Call c(pcd, zv::kPadCreateLength, kind("ZVTD", zimSPI_CREATE_SCRATCH_PAD), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.name(zv::kPadName, name);
  c.word(zv::kPadDataLength, dataLength);
  c.word(zv::kPadRecords, numRecords);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIDeleteScratchPad(PCD* pcd, const char* name, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIDeleteScratchPad);
  Call c(pcd, zv::kPadNameLength, kind("ZVTC", zimSPI_DELETE_SCRATCH_PAD), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.name(zv::kPadName, name);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIOpenScratchPad(PCD* pcd, const char* name, VKHOBJ* hobj, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIOpenScratchPad);
  Call c(pcd, zv::kPadNameLength, kind("ZVTO", zimSPI_OPEN_SCRATCH_PAD), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.name(zv::kPadName, name);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kWordLength) && hobj != nullptr) {
    *hobj = replyWord(reply, zw::kData);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPICloseScratchPad(PCD* pcd, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPICloseScratchPad);
  Call c(pcd, zv::kPadCloseLength, kind("ZVTL", zimSPI_CLOSE_SCRATCH_PAD), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kPadHobj, hobj != nullptr ? *hobj : VKHO_UNUSABLE_HOBJ);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kWordLength) && hobj != nullptr) {
    *hobj = replyWord(reply, zw::kData);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIQueryScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG* bufferLength,
                                    void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIQueryScratchPad);
  const VKLONG l = bufferLength != nullptr ? *bufferLength : 0;
  Call c(pcd, zimZVPadDataLength(l), kind("ZVTQ", zimSPI_QUERY_SCRATCH_PAD), compCode, reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kPadHobj, hobj);
  c.word(zv::kPadFlags, flags);
  c.word(zv::kPadL, static_cast<VKLONG>(zimCount(l)));
  c.area(zv::kPadData, buffer, zimCount(l), VKRC_BUFFER_ERROR);
  const u8* reply = c.send();
  if (reply == nullptr) XTR_RETURN(c.none());
  if (*compCode == 0 && holds(reply, zw::kPadBuffer)) {
    const VKLONG dl = replyWord(reply, zw::kPadLength);
    const u64 n = smaller(smaller(returned(dl), zimCount(l)), lengthOf(reply) - zw::kPadBuffer);
    if (bufferLength != nullptr) *bufferLength = dl;
    c.out(buffer, reply + zw::kPadBuffer, n, VKRC_BUFFER_ERROR);
  }
  XTR_RETURN(c.end());
}

XCS_API xcsRC ziiSPIUpdateScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG bufferLength,
                                     const void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSPIUpdateScratchPad);
  Call c(pcd, zimZVPadDataLength(bufferLength), kind("ZVTU", zimSPI_UPDATE_SCRATCH_PAD), compCode,
         reason);
  if (!c.made()) XTR_RETURN(c.none());
  c.word(zv::kPadHobj, hobj);
  c.word(zv::kPadFlags, flags);
  c.word(zv::kPadL, static_cast<VKLONG>(zimCount(bufferLength)));
  c.area(zv::kPadData, buffer, zimCount(bufferLength), VKRC_BUFFER_ERROR);
  if (c.send() == nullptr) XTR_RETURN(c.none());
  XTR_RETURN(c.end());
}
