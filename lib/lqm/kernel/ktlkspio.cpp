// Kernel verbs: service-provider object services.
//
// Media recovery of one object (rebuilt from its image in the log, or its
// image recorded), the log extents restart and media recovery still need,
// where an object lives in the file system, the authorisation service's
// cache refreshed, a local queue's statistics read and reset ("LPIP"),
// and the connection's one object list: made by generic names, read by
// selector, freed (also by the disconnect).
//
// Each verb resolves the connection first and reports only through
// CompCode and Reason (the object-list functions return their code).
// Every lock a verb takes is released before it returns.  Buffers the
// caller gives are written only within the lengths it gives: a value that
// does not fit is not written (1/28723 with the length it needs).
#include <algorithm>

#include "aoc.h"
#include "aol.h"
#include "api.h"
#include "gpi.h"
#include "kpiint.h"
#include "xcsfault.h"
#include "zsq.h"
#include "zut.h"

namespace {

constexpr u32 kAuthCreate = 0x10000, kAuthDelete = 0x20000, kAuthDisplay = 0x40000,
              kAuthChange = 0x80000;
constexpr u32 kAuthFile = 0x10, kCatalogue = 0x20;
constexpr u32 kLockBoth = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
// Codes of the service-provider interface: a value longer than its field,
// an object type the verb does not serve.
constexpr xcsRC kFieldTooShort = 0x00007033;        // 1/28723
constexpr xcsRC kObjectSelectorError = 0x00007103;  // a first-failure insert
constexpr u32 kPerfCommand = 17;                    // the event's command code
// A local queue's live state after DISTL: uncommitted messages, one more
// word, then the statistics.
constexpr u32 kUncommitted = kqiQA_LIVE_STATE, kEnqueued = kqiQA_LIVE_STATE + 8,
              kDequeued = kqiQA_LIVE_STATE + 12, kHighDepth = kqiQA_LIVE_STATE + 16,
              kResetHigh = kqiQA_LIVE_STATE + 20, kResetLow = kqiQA_LIVE_STATE + 24;
constexpr u32 kNeverReset = 0xffffffffu;
// The longest log report: twice the queue manager's name and an extent
// name with their separators.
constexpr u32 kLogReportLength = 128;

// A catalogue call's code: 0 and the already-reported set pass, the
// look-up's miss becomes 2085, anything else is unexpected.
xcsRC catalogueCode(fn13::Row function, u32 probe, xcsRC rc) {
  if (rc == arcE_OBJECT_NOT_FOUND) return krcE_UNKNOWN_OBJECT_NAME;
  if (rc == 0 || rc == krcE_UNKNOWN_OBJECT_NAME || zutAlreadyReported(rc)) return rc;
  return kqiUnexpectedCode(function, probe, rc);
}

// One authority of the selector's object for the connection's user and,
// where the verb asks for it, the selector's alternate user.
xcsRC authority(KernelCallerContext* context, const KCON* c, const LOS* selector,
                const char* name, u32 objectType, u32 bits, bool withAlternate) {
  u8 alternate[kqiIDENTITY_LEN];
  const bool given = withAlternate && selector->AlternateUserId[0] != ' ';
  kqiAlternateIdentity(selector, alternate);
  return kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c), name, objectType,
                            given ? alternate : nullptr,
                            given ? bits | kqiAUTH_ALTERNATE_USER : bits, 0);
}

bool hasEntry(u32 type) {
  return (type & kqiTYPE_CLASS_MASK) == kqiTYPE_QUEUE || type == kqiTYPE_PROCESS ||
         type == kqiTYPE_QMGR || type == kqiTYPE_SCRATCH_PAD || type == kqiTYPE_NAMELIST;
}
const char* objectName(const LOS* selector) {
  return selector->ObjectType == kqiTYPE_QMGR ? labpSessionAnchor->QMgrName
                                              : selector->ObjectName;
}

// What a media verb holds of its object: the entry (with the catalogue
// lock too when asked) or, for the authority file and the catalogue, the
// catalogue lock alone.
struct MediaHold {
  HSHMEMB Entry = NULL_HSHMEMB;
  LQH* Address = nullptr;
  u32 Locks = 0;  // what release gives back
  bool Damaged = false;
};

// The object of a media verb taken: its look-up with the locks given, a
// wounded entry kept locked and noted.
xcsRC takeObject(KernelCallerContext* context, fn13::Row function, const LOS* selector,
                 u32 entryLocks, MediaHold* hold) {
  const u32 type = selector->ObjectType;
  xcsRC rc = 0;
  if (hasEntry(type)) {
    u8 attributes[aocATTR_MAX + 64] = {};
    rc = apiEnquireObject(context, objectName(selector), type, attributes, &hold->Entry,
                          entryLocks);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      hold->Locks = entryLocks;
      hold->Address = zslBlock<LQH>(hold->Entry);
      hold->Damaged = rc == arcW_OBJECT_WOUNDED;
      return hold->Address != nullptr ? 0 : kqiUnexpectedCode(function, 1, xecS_E_INVALID_HSMB);
    }
    return catalogueCode(function, 1, rc);
  }
  if (type == kAuthFile || type == kCatalogue) {
    rc = apiLockQHandle(context, NULL_HSHMEMB, apiLOCK_CATALOGUE);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      hold->Locks = apiLOCK_CATALOGUE;
      hold->Damaged = rc == arcW_OBJECT_WOUNDED;
      return 0;
    }
    return catalogueCode(function, 2, rc);
  }
  xcsPDCR(function, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(kObjectSelectorError, type), nullptr,
          0);
  return krcE_UNEXPECTED_ERROR;
}

xcsRC release(KernelCallerContext* context, const MediaHold& hold) {
  if (hold.Locks == 0) return 0;
  return apiUnlockQHandle(context, hold.Entry, hold.Locks);
}

// Private work memory of a length counted in 64 bits: one that no
// request can get is refused as storage not available.
xcsRC workMemory(fn13::Row function, std::uint64_t length, char** work) {
  if (length > 0xffffffffu) return krcE_STORAGE_NOT_AVAILABLE;
  void* p = nullptr;
  xcsRC rc = xcsGetMem(function, static_cast<u32>(length), 0, &p);
  if (rc == 0 && p == nullptr) rc = xecS_E_NO_MEM;
  *work = static_cast<char*>(p);
  return rc != 0 ? kqiStorageCode(function.Index, 1, rc) : 0;
}

KCONLocal* localOf(HQC connection, KCON** c) {
  *c = kqiConnection(connection);
  return *c != nullptr ? kqiConnectionLocal(*c) : nullptr;
}

// The connection's list, when it was made under the selector's name.
AOLH* namedList(KCON* c, KCONLocal* local, const LOS* selector) {
  if (local == nullptr || local->SpiObjectList == nullptr) return nullptr;
  return memcmp(c->SpiObjectListName, selector->ObjectName, kqiNAME_LEN) == 0
             ? local->SpiObjectList
             : nullptr;
}

void forgetList(KCON* c, KCONLocal* local) {
  local->SpiObjectList = nullptr;
  memset(c->SpiObjectListName, ' ', sizeof c->SpiObjectListName);
  c->SpiObjectListCount = 0;
  c->SpiObjectListType = 0;
}

bool listableType(i32 type) {
  switch (static_cast<u32>(type)) {
    case kqiTYPE_QUEUE: case kqiTYPE_PROCESS: case kqiTYPE_SCRATCH_PAD: case kqiTYPE_NAMELIST:
    case kqiTYPE_LOCAL_QUEUE: case 0x20001: case 0x40001: case kqiTYPE_MODEL_QUEUE:
      return true;
    default:
      return false;
  }
}

// A rebuild's or image's caller: the connection, then its authority to
// the object unless that is a scratch pad (the queue manager's own: its
// images are rebuilt and recorded without a check).  A damaged object is
// no refusal here.
xcsRC mediaCaller(KernelCallerContext* context, HQC connection, const LOS* selector, fn13::Row fn,
                  u32 authorities) {
  const KCON* c = kqiConnection(connection);
  if (c == nullptr) return kqiUnexpectedCode(fn, 0, xecS_E_INVALID_HQCB);
  if (selector->ObjectType == kqiTYPE_SCRATCH_PAD) return 0;
  const xcsRC rc = authority(context, c, selector, objectName(selector), selector->ObjectType,
                             authorities, false);
  return rc == krcE_OBJECT_DAMAGED ? 0 : rc;
}

}  // namespace

XCS_API xcsRC kpiSPIRebuildObject(KernelCallerContext* context, HQC connection,
                                  const LOS* selector, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIRebuildObject);
  constexpr fn13::Row fn = fn13::kpiSPIRebuildObject;
  const u32 type = selector->ObjectType;
  xcsRC rc = mediaCaller(context, connection, selector, fn, kAuthCreate | kAuthDelete);
  MediaHold hold;
  if (rc == 0) rc = takeObject(context, fn, selector, kLockBoth, &hold);
  const LQH* e = hold.Address;
  if (rc == 0 && e != nullptr &&
      (e->LiveQ.OpenCount != 0 ||
       (e->ObjType == kqiTYPE_LOCAL_QUEUE && aocAttrWord(e->Attributes, kUncommitted) != 0))) {
    rc = krcE_OBJECT_OPEN;
  }
  if (rc == 0) rc = apiRebuildObject(context, hold.Entry, e != nullptr ? e->ObjType : type);
  if (rc == 0 && e != nullptr && (e->ObjType & kqiTYPE_CLASS_MASK) == kqiTYPE_QUEUE) {
    // The rebuilt definition decides the queue's public name.
    if (aocAttrWord(e->Attributes, kqiQA_SCOPE) == 2) {
      static_cast<void>(kqiDeclarePublicQueue(context, hold.Entry));
    } else {
      static_cast<void>(kpiDeletePublicQueue(context, hold.Entry, 1));
    }
  }
  rc = kqiCombineCodes(rc, release(context, hold));
  kqiSetCompletion(fn.Index, 4, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIRecordImage(KernelCallerContext* context, HQC connection,
                                const LOS* selector, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIRecordImage);
  constexpr fn13::Row fn = fn13::kpiSPIRecordImage;
  const u32 type = selector->ObjectType;
  xcsRC rc = mediaCaller(context, connection, selector, fn, kAuthDisplay);
  MediaHold hold;
  if (rc == 0) rc = takeObject(context, fn, selector, apiLOCK_ENTRY, &hold);
  if (rc == 0 && hold.Damaged) rc = krcE_OBJECT_DAMAGED;
  if (rc == 0) {
    const LQH* e = hold.Address;
    rc = apiRecordMediaImage(context, hold.Entry, e != nullptr ? e->ObjType : type);
    // The queue went away meanwhile, and its entry lock with it.
    if (rc == krcE_Q_DELETED) {
      rc = 0;
      hold.Locks = 0;
    }
  }
  rc = kqiCombineCodes(rc, release(context, hold));
  kqiSetCompletion(fn.Index, 4, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIReportLogInfo(KernelCallerContext* context, HQC, char* extentName,
                                  u32 length, u32* value1, u32* value2, u32* value3,
                                  u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIReportLogInfo);
  // The log manager writes its whole report whatever the length: it is
  // made here and only what the caller's buffer holds is copied.
  char report[kLogReportLength] = {};
  xcsRC rc = apiReportLogInfo(context, report, sizeof report, value1, value2, value3);
  if (rc == 0) {
    const u32 used = std::min<u32>(*value3, sizeof report);
    memcpy(extentName, report, std::min(used, length));
    if (used > length) rc = kFieldTooShort;
  }
  kqiSetCompletion(fn13::kpiSPIReportLogInfo.Index, 0, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIInqRealName(KernelCallerContext* context, HQC connection,
                                const LOS* selector, char* location, u32* locationLength,
                                char* name, u32* nameLength, char* kind, u32* kindLength,
                                u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIInqRealName);
  constexpr fn13::Row fn = fn13::kpiSPIInqRealName;
  KCON* c = kqiConnection(connection);
  xcsRC rc = c == nullptr ? kqiUnexpectedCode(fn, 0, xecS_E_INVALID_HQCB) : 0;
  // Both work strings with their NULs, sized in 64 bits.
  const std::uint64_t locationRoom = std::uint64_t{*locationLength} + 1;
  const std::uint64_t nameRoom = std::uint64_t{*nameLength} + 1;
  const std::uint64_t workLength = locationRoom + nameRoom;
  char* work = nullptr;
  if (rc == 0) rc = workMemory(fn, workLength, &work);
  if (rc == 0) {
    // A damaged object's names are still looked up.
    rc = authority(context, c, selector, selector->ObjectName, selector->ObjectType, kAuthDisplay,
                   true);
    u32 haveLocation = static_cast<u32>(locationRoom), haveName = static_cast<u32>(nameRoom);
    u32 haveKind = 7;
    char kindWork[8] = {};
    char* locationWork = work;
    char* nameWork = work + locationRoom;
    xcsRC found = 0;
    if (rc == 0 || rc == krcE_OBJECT_DAMAGED) {
      found = apiEnquireRealName(context, selector->ObjectName, selector->ObjectType,
                                 locationWork, &haveLocation, nameWork, &haveName, kindWork,
                                 &haveKind);
      if (found == arcW_OBJECT_WOUNDED) found = krcE_OBJECT_DAMAGED;
      if (found == arcW_OUT_OF_SPACE) found = kFieldTooShort;
      if (found != krcE_OBJECT_DAMAGED && found != kFieldTooShort) {
        found = catalogueCode(fn, 2, found);
      }
      // 28723 carries no severity byte: it stands only against a 0.
      rc = rc == 0 ? found : kqiCombineCodes(rc, found);
    }
    if ((rc == 0 || rc == krcE_OBJECT_DAMAGED || rc == kFieldTooShort) && haveLocation != 0 &&
        haveName != 0) {
      // Each value that fits, without its NUL; the lengths those needed.
      memset(location, ' ', *locationLength);
      memset(name, ' ', *nameLength);
      memset(kind, ' ', *kindLength);
      const u32 locationUsed = haveLocation - 1, nameUsed = haveName - 1;
      if (haveLocation <= locationRoom) memcpy(location, locationWork, locationUsed);
      if (haveName <= nameRoom) memcpy(name, nameWork, nameUsed);
      if (*kindLength >= 7) memcpy(kind, kindWork, 7);
      *locationLength = locationUsed;
      *nameLength = nameUsed;
      *kindLength = 7;
    }
  }
  if (work != nullptr) {
    rc = kqiCombineCodes(rc, kqiStorageCode(fn.Index, 3, xcsFreeMem(fn13::component, work)));
  }
  kqiSetCompletion(fn.Index, 0, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIInqVKName(KernelCallerContext* context, HQC connection, const char* location,
                              u32 locationLength, const char* fileName, u32 fileNameLength,
                              u32* value1, u32* value2, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIInqVKName);
  constexpr fn13::Row fn = fn13::kpiSPIInqVKName;
  xcsRC rc =
      kqiConnection(connection) == nullptr ? kqiUnexpectedCode(fn, 0, xecS_E_INVALID_HQCB) : 0;
  const std::uint64_t workLength = std::uint64_t{locationLength} + fileNameLength + 2;
  char* work = nullptr;
  if (rc == 0) rc = workMemory(fn, workLength, &work);
  if (rc == 0) {
    // Two NUL-terminated strings, each cut at its first blank.
    memset(work, 0, static_cast<size_t>(workLength));
    char* first = work;
    char* second = work + locationLength + 1;
    memcpy(first, location, locationLength);
    memcpy(second, fileName, fileNameLength);
    for (char* s : {first, second}) {
      if (char* blank = strchr(s, ' '); blank != nullptr) *blank = '\0';
    }
    rc = apiLockQHandle(context, NULL_HSHMEMB, apiLOCK_CATALOGUE);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      // The catalogue has no reverse look-up: its answer is a failure in
      // every case, which stops nothing here.
      xcsRC found = apiEnquireVKName(context, first, second, value1, value2);
      if (found == arcW_OBJECT_WOUNDED) found = krcE_OBJECT_DAMAGED;
      if (found != 0 && found != krcE_OBJECT_DAMAGED) found = kqiUnexpectedCode(fn, 2, found);
      rc = kqiCombineCodes(found, apiUnlockQHandle(context, NULL_HSHMEMB, apiLOCK_CATALOGUE));
    } else {
      rc = catalogueCode(fn, 3, rc);
    }
  }
  if (work != nullptr) {
    rc = kqiCombineCodes(rc, kqiStorageCode(fn.Index, 4, xcsFreeMem(fn13::component, work)));
  }
  kqiSetCompletion(fn.Index, 0, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiRefreshCache(KernelCallerContext* context, HQC connection, const LOS* selector,
                              u32, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiRefreshCache);
  KCON* c = kqiConnection(connection);
  xcsRC rc = c == nullptr ? kqiUnexpectedCode(fn13::kpiRefreshCache, 0, xecS_E_INVALID_HQCB) : 0;
  if (rc == 0) {
    rc = authority(context, c, selector, labpSessionAnchor->QMgrName, kqiTYPE_QMGR, kAuthChange,
                   true);
  }
  // Every component of the service refreshes; the cluster cache is not
  // the kernel's to refresh.
  if (rc == 0) rc = gpiRefreshCache(context, nullptr);
  kqiSetCompletion(fn13::kpiRefreshCache.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API u32 kqiStatisticsSeconds(std::uint64_t now, std::uint64_t reset) {
  if (now < reset) return 0;
  const std::uint64_t elapsed = now - reset;
  const u32 high = static_cast<u32>(elapsed >> 32), low = static_cast<u32>(elapsed);
  // Whole thousands of 2^32 ms are dropped: the count is inexact by design.
  return (high % 1000) * 4294967u + low / 1000;
}

XCS_API xcsRC kpiSPIPerf1(KernelCallerContext* context, HQC connection, const LOS* selector,
                          void* statistics, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIPerf1);
  constexpr fn13::Row fn = fn13::kpiSPIPerf1;
  KCON* c = kqiConnection(connection);
  xcsRC rc = c == nullptr ? kqiUnexpectedCode(fn, 0, xecS_E_INVALID_HQCB) : 0;
  if (rc == 0) {
    rc = authority(context, c, selector, selector->ObjectName, kqiTYPE_QUEUE,
                   kAuthDisplay | kAuthChange, true);
  }
  HSHMEMB entry = NULL_HSHMEMB;
  LQH* e = nullptr;
  if (rc == 0) {
    u8 attributes[aocATTR_MAX + 64] = {};
    rc = apiEnquireObject(context, selector->ObjectName, kqiTYPE_QUEUE, attributes, &entry,
                          apiLOCK_ENTRY);
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
      rc = krcE_OBJECT_DAMAGED;
    } else {
      rc = catalogueCode(fn, 1, rc);
      e = rc == 0 ? zslBlock<LQH>(entry) : nullptr;
      if (rc == 0 && e == nullptr) {
        apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
        rc = kqiUnexpectedCode(fn, 1, xecS_E_INVALID_HSMB);
      }
    }
  }
  if (e != nullptr) {
    u8* a = e->Attributes;
    if (e->ObjType != kqiTYPE_LOCAL_QUEUE) rc = lrcE_S_Q_WRONG_TYPE;
    if (rc == 0 && static_cast<i32>(aocAttrWord(a, kqiQA_CURDEPTH)) == -1) {
      // Loaded and let go again, only to learn the depth.
      rc = apiLoadQueue(context, entry);
      if (rc == 0) rc = apiUnloadQueue(context, entry);
      e->LiveQ.QueueLoaded = 0;
      if (rc != 0 && rc != krcE_OBJECT_DAMAGED && !zutAlreadyReported(rc)) {
        rc = kqiUnexpectedCode(fn, 2, rc);
      }
    }
    xcsTIMEVALUE now{};
    if (rc == 0) {
      rc = xcsQueryTime(&now);
      if (rc != 0 && !zutAlreadyReported(rc)) rc = kqiUnexpectedCode(fn, 3, rc);
    }
    if (rc == 0) {
      const u32 depth = aocAttrWord(a, kqiQA_CURDEPTH);
      LPIP block{};
      memcpy(&block, statistics, 8);  // eyecatcher and version, as given
      if (aocAttrWord(a, kResetHigh) == kNeverReset) {
        block.HighDepth = depth;
      } else {
        block.Enqueued = aocAttrWord(a, kEnqueued);
        block.Dequeued = aocAttrWord(a, kDequeued);
        block.HighDepth = aocAttrWord(a, kHighDepth);
        const std::uint64_t reset =
            std::uint64_t{aocAttrWord(a, kResetHigh)} << 32 | aocAttrWord(a, kResetLow);
        block.Seconds = kqiStatisticsSeconds(xcsTimeValueMillis(now), reset);
      }
      memcpy(statistics, &block, sizeof block);
      aocSetAttrWord(a, kEnqueued, 0);
      aocSetAttrWord(a, kDequeued, 0);
      aocSetAttrWord(a, kHighDepth, depth);
      aocSetAttrWord(a, kResetHigh, now.High);
      aocSetAttrWord(a, kResetLow, now.Low);
    }
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, entry, apiLOCK_ENTRY));
  }
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) {
    kqiSPIAuthorityEvent(context, c, selector, kPerfCommand);
  }
  kqiSetCompletion(fn.Index, 3, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiCreateObjectList(KernelCallerContext* context, HQC connection,
                                  const LOS* selector, u32 selectorCount, const i32* selectors,
                                  u32, const i32* intAttrs, u32 charLength, char* charAttrs,
                                  i32* attrErrors) {
  XTR_FUNCTION(fn13::kqiCreateObjectList);
  constexpr fn13::Row fn = fn13::kqiCreateObjectList;
  KCON* c = nullptr;
  KCONLocal* local = localOf(connection, &c);
  if (local == nullptr) XTR_RETURN(kqiUnexpectedCode(fn, 0, xecS_E_INVALID_HQCB));
  if (local->SpiObjectList != nullptr) XTR_RETURN(krcE_OBJECT_ALREADY_EXISTS);
  if (selectorCount != 2) XTR_RETURN(lrcE_SELECTOR_COUNT_ERROR);

  xcsRC result = 0;
  bool haveType = false, haveNames = false, badType = false;
  u32 type = 0;
  char* names = nullptr;
  u32 nameCount = 0;
  for (u32 i = 0; i < selectorCount; ++i) {
    xcsRC r = 0;
    if (selectors[i] == 1 && !haveType) {
      haveType = true;
      type = static_cast<u32>(intAttrs[0]);
      badType = !listableType(intAttrs[0]);
      attrErrors[i] = badType ? 4005 : 0;
    } else if (selectors[i] == 2001 && !haveNames) {
      haveNames = true;
      nameCount = charLength / kqiNAME_LEN;
      if (charLength < kqiNAME_LEN) {
        r = krcE_CHAR_ATTR_LENGTH_ERROR;
      } else {
        void* p = nullptr;
        r = xcsGetMem(fn, nameCount * kqiNAME_LEN, 0, &p);
        if (r == 0 && p == nullptr) r = xecS_E_NO_MEM;
        r = r != 0 ? kqiStorageCode(fn.Index, 4, r) : 0;
        names = static_cast<char*>(p);
      }
      bool valid = true;
      for (u32 n = 0; r == 0 && n < nameCount; ++n) {
        char* one = names + n * kqiNAME_LEN;
        memcpy(one, charAttrs + n * kqiNAME_LEN, kqiNAME_LEN);
        zutBlankPad(one, kqiNAME_LEN);
        const xcsRC check = zapCheckValidName(one, zapNAME_GENERIC_OK, nullptr);
        if (check == zapW_OBJECT_NAME_ERROR) {
          valid = false;
        } else if (check != 0) {
          r = kqiUnexpectedCode(fn, 1, check);
        }
      }
      if (r == 0 && !valid) r = lrcE_S_OBJECT_NAME_ERROR;
      attrErrors[i] = r == lrcE_S_OBJECT_NAME_ERROR ? 4008 : 0;
    } else {
      r = krcE_SELECTOR_ERROR;
    }
    if (r != 0) result = r;
  }
  if (badType) result = krcE_ATTRIBUTE_VALUE_INVALID;
  if (result == 0 && (!haveType || names == nullptr)) result = krcE_SELECTOR_ERROR;

  if (result == 0) {
    AOLH* list = nullptr;
    result = apiCreateObjectList(context, type, &list);
    if (result != 0 && !zutAlreadyReported(result)) result = kqiUnexpectedCode(fn, 2, result);
    if (result == 0) {
      local->SpiObjectList = list;
      memcpy(c->SpiObjectListName, selector->ObjectName, kqiNAME_LEN);
      c->SpiObjectListType = type;
      c->SpiObjectListCount = 0;
    }
    for (u32 n = 0; result == 0 && n < nameCount; ++n) {
      i32 count = static_cast<i32>(c->SpiObjectListCount);
      result = apiBuildObjectList(context, list, names + n * kqiNAME_LEN, &count);
      c->SpiObjectListCount = static_cast<u32>(count);
      if (result == 0 && XCS_FAULT("kqiCreateObjectList.built") == XCS_FAULT_FAIL)
        result = arcE_LIST_TOO_BIG;
      if (result == arcE_LIST_TOO_BIG) result = lrcE_S_LIST_TOO_BIG;
      if (result != 0 && result != lrcE_S_LIST_TOO_BIG && !zutAlreadyReported(result))
        result = kqiUnexpectedCode(fn, 3, result);
    }
    // A list that fails half-way is not left behind.
    if (result != 0 && local->SpiObjectList != nullptr) {
      forgetList(c, local);
      static_cast<void>(apiDeleteObjectList(context, list));
    }
  }
  if (names != nullptr) xcsFreeMem(fn13::component, names);
  XTR_RETURN(result);
}

XCS_API xcsRC kqiInqObjectList(KernelCallerContext* context, HQC connection, const LOS* selector,
                               u32 selectorCount, const i32* selectors, u32 intCount,
                               i32* intAttrs, u32 charLength, char* charAttrs) {
  XTR_FUNCTION(fn13::kqiInqObjectList);
  KCON* c = nullptr;
  KCONLocal* local = localOf(connection, &c);
  AOLH* list = c != nullptr ? namedList(c, local, selector) : nullptr;
  if (list == nullptr) XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
  for (u32 i = 0; i < selectorCount; ++i) {
    if (selectors[i] != 1 && selectors[i] != 2 && selectors[i] != 2001)
      XTR_RETURN(krcE_SELECTOR_ERROR);
  }
  xcsRC warning = 0;
  u32 used = 0;
  for (u32 i = 0; i < selectorCount; ++i) {
    if (selectors[i] == 2001) {
      if (std::uint64_t{charLength} < std::uint64_t{c->SpiObjectListCount} * kqiNAME_LEN) {
        if (warning == 0) warning = lrcW_CHAR_ATTRS_TOO_SHORT;
        continue;
      }
      u32 type = 0;
      i32 count = 0;
      char* names = nullptr;
      const xcsRC rc = apiEnquireObjectList(context, list, charAttrs, c->SpiObjectListCount,
                                            &type, &count, &names);
      if (rc != 0) {
        XTR_RETURN(zutAlreadyReported(rc) ? rc : kqiUnexpectedCode(fn13::kqiInqObjectList, 1, rc));
      }
    } else if (used < intCount) {
      intAttrs[used++] = static_cast<i32>(selectors[i] == 1 ? c->SpiObjectListType
                                                            : c->SpiObjectListCount);
    } else {
      warning = lrcW_INT_ATTR_COUNT_TOO_SMALL;
    }
  }
  XTR_RETURN(warning);
}

XCS_API xcsRC kqiDeleteObjectList(KernelCallerContext* context, HQC connection,
                                  const LOS* selector) {
  XTR_FUNCTION(fn13::kqiDeleteObjectList);
  KCON* c = nullptr;
  KCONLocal* local = localOf(connection, &c);
  AOLH* list = c != nullptr ? namedList(c, local, selector) : nullptr;
  if (list == nullptr) XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
  forgetList(c, local);
  const xcsRC rc = apiDeleteObjectList(context, list);
  XTR_RETURN(
      rc == 0 || zutAlreadyReported(rc) ? rc : kqiUnexpectedCode(fn13::kqiDeleteObjectList, 1, rc));
}
