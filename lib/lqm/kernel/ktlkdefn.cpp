// Kernel verbs: objects defined, deleted and cleared by their selector.
//
// A define builds the new object's whole record: what the request gives,
// and for each attribute its kind must have and the request leaves out,
// the like object's field.  The object is created under the catalogue
// lock with its owner (the selector's alternate user, else the
// connection's user); a queue of the name-service scope that cannot be
// published is removed again.  With replace, an existing object of the
// same type takes the new record; a local queue keeps its messages, open
// counts, creation time and statistics.
//
// A delete or purge locks the queue's entry (a delete the catalogue too)
// before it reads the open count, so an open that races it either comes
// first (4004) or finds the queue gone.  Every lock a verb takes is
// released before it returns: by the verb, by the catalogue's delete or
// by the store of a replaced queue.
#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "zsq.h"
#include "xcsfault.h"

namespace {

constexpr u32 kAuthCreate = 0x10000, kAuthChange = 0x80000, kAuthClear = 0x100000;
// Applied to the request's whole type to get the type under which the like object is checked and
// read. An alias 0x40001 and a remote queue 0x20001 both reduce to 1, so the lookup does not
// separate queue types, and a like object of the wrong kind is caught afterwards by comparison.
constexpr u32 kLikeClassMask = 0x443;
constexpr u32 kObjectList = 0x40;
constexpr u32 kLockBoth = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
constexpr u32 kRecordBuffer = aocATTR_MAX + 16;  // room for a namelist's names address

// Namelist record fields.
constexpr u32 kNlAltDate = 120, kNlAltTime = 132, kNlCount = 140, kNlWidth = 144;
// Process-definition record fields.
constexpr u32 kPrAltDate = 636, kPrAltTime = 648;

// Which attributes a definition of each kind must have: integer selectors
// 1..65 and character selectors 2001..2041.
constexpr int kIntSelectors = 65, kCharSelectors = 41;
// Each table is indexed by selector minus its base: integer selector 4 is Int[3], character
// selector 2013 is Char[12].
struct Required {
  bool Int[kIntSelectors] = {};
  bool Char[kCharSelectors] = {};
};
constexpr Required required(std::initializer_list<int> ints, std::initializer_list<int> chars) {
  Required r;
  for (int s : ints) r.Int[s - 1] = true;
  for (int s : chars) r.Char[s - 2001] = true;
  return r;
}
// The values are row numbers in kRequired, so the two must be kept in step. Row 1 is empty and has
// no enumerator, which is why the local queue starts at 2.
enum Row { kRowProcess = 0, kRowLocal = 2, kRowRemote = 3, kRowAlias = 4, kRowModel = 5, kRowNamelist = 6 };
// clang-format off
constexpr Required kRequired[7] = {
    required({1}, {2001, 2007, 2011, 2021}),
    required({}, {}),
    required({4, 5, 6, 8, 9, 10, 12, 13, 15, 16, 21, 22, 23, 24, 26, 28, 29, 34, 40, 41, 42, 43,
              44, 45, 46, 54, 61},
             {2008, 2012, 2013, 2019, 2023, 2029, 2030}),
    required({5, 6, 10, 45, 61}, {2013, 2017, 2018, 2024, 2029, 2030}),
    required({5, 6, 9, 10, 45, 61}, {2002, 2013, 2029, 2030}),
    required({4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 16, 21, 22, 23, 24, 26, 28, 29, 34, 40, 41, 42,
              43, 44, 46, 54},
             {2008, 2012, 2013, 2019, 2023}),
    required({}, {2009, 2020}),
};
// clang-format on
constexpr int kCluster = 2029, kClusterNamelist = 2030, kNames = 2020;

// The head of a new record by kind.
struct Head {
  u32 Kind;
  char Eye[5];
  u32 Version;
  u32 QueueType;  // 0 not a queue
  Row Required;
};
constexpr Head kHeads[] = {
    {kqiTYPE_LOCAL_QUEUE, "LLQA", 4, kqiQTYPE_LOCAL, kRowLocal},
    {kqiTYPE_MODEL_QUEUE, "LVKA", 4, kqiQTYPE_MODEL, kRowModel},
    {0x40001, "LAQA", 3, kqiQTYPE_ALIAS, kRowAlias},
    {0x20001, "LRQA", 3, kqiQTYPE_REMOTE, kRowRemote},
    {kqiTYPE_PROCESS, "LPRA", 2, 0, kRowProcess},
    {kqiTYPE_NAMELIST, "LNRA", 1, 0, kRowNamelist},
};

const Head* headOf(u32 kind) {
  for (const Head& h : kHeads) {
    if (h.Kind == kind) return &h;
  }
  return nullptr;
}

// The kind of a queue of that queue type; 0 for none.
u32 kindOfQueueType(u32 queueType) {
  for (const Head& h : kHeads) {
    // Processes and namelists carry queue type 0, so without the first test a type of 0 would come
    // back as the process kind instead of 0.
    if (h.QueueType != 0 && h.QueueType == queueType) return h.Kind;
  }
  return 0;
}

// The selector's alternate identity (user id and security id), and
// whether it names a user at all.
struct Alternate {
  u8 Identity[kqiIDENTITY_LEN];
  bool Given;
  explicit Alternate(const LOS* selector) {
    kqiAlternateIdentity(selector, Identity);
    Given = selector->AlternateUserId[0] != ' ';
  }
  const u8* identity() const { return Given ? Identity : nullptr; }
  u32 mask(u32 authority) const { return Given ? authority | kqiAUTH_ALTERNATE_USER : authority; }
};

// The check of one authority on an object for the connection's user and
// the selector's alternate user.
xcsRC authority(KernelCallerContext* context, KCON* c, const LOS* selector, const char* name,
                u32 objectType, u32 bits) {
  const Alternate alt(selector);
  return kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c), name, objectType,
                            alt.identity(), alt.mask(bits), 0);
}

// The not-authorised event of a refused command, by the object's class.
void refusedEvent(KernelCallerContext* context, KCON* c, const LOS* selector, u32 klass,
                  u32 queueCode, u32 processCode, u32 namelistCode) {
  // A class other than these three leaves the code at 0, and then no event is raised. For a queue,
  // define passes 10 with a like name or 11 without one, and delete passes 12.
  const u32 command = klass == kqiTYPE_QUEUE     ? queueCode
                      : klass == kqiTYPE_PROCESS ? processCode
                      : klass == kqiTYPE_NAMELIST ? namelistCode
                                                  : 0;
  if (command != 0) kqiSPIAuthorityEvent(context, c, selector, command);
}

// The seven words of live state, the counts and the creation time that a
// replaced local queue keeps (a model only its creation time).
void keepLiveState(u8* record, const u8* old, u32 kind) {
  memcpy(record + kqiQA_CRDATE, old + kqiQA_CRDATE, 12);
  memcpy(record + kqiQA_CRTIME, old + kqiQA_CRTIME, 8);
  // Every other queue kind stops here, so a replaced alias or remote queue also carries over just
  // its creation date and time.
  if (kind != kqiTYPE_LOCAL_QUEUE) return;
  // The new record was built from the request and the like object, so its counts say nothing of
  // this queue. Left as they are, a depth of 0 could make the emptiness test in kpiSPIDelete pass
  // for a queue that still holds messages.
  for (u32 at : {kqiQA_IPPROCS, kqiQA_OPPROCS, kqiQA_CURDEPTH}) memcpy(record + at, old + at, 4);
  memcpy(record + kqiQA_LIVE_STATE, old + kqiQA_LIVE_STATE, kqiQA_LIVE_STATE_LEN);
}

// A replace of an existing object by the new record.
xcsRC replaceObject(KernelCallerContext* context, KCON* c, const LOS* selector, u8* record,
                    u32 kind) {
  const char* name = selector->ObjectName;
  const u32 klass = kind & kqiTYPE_CLASS_MASK;
  // Reached after kqiDefineNewObject has passed the create check and found the name taken, so a
  // replace needs the change authority on top of the create authority.
  xcsRC rc = authority(context, c, selector, name, klass, kAuthChange);
  if (rc != 0) return rc;
  u8 old[kRecordBuffer] = {};
  void* oldNames = nullptr;
  // The enquiry is handed a names block through the address in the record, as in
  // kqiGetAttrsForDefine. The old names are not used, so the block is freed straight after the
  // call, whatever its result.
  if (klass == kqiTYPE_NAMELIST) {
    rc = xcsGetMem(fn13::kpiSPIDefine, aocNAMES_BLOCK, 0, &oldNames);
    if (rc == 0 && oldNames == nullptr) rc = xecS_E_NO_MEM;
    if (rc != 0) return kqiStorageCode(fn13::kpiSPIDefine.Index, 3, rc);
    memcpy(old + aocATTR_NAMES_ADDRESS, &oldNames, sizeof oldNames);
  }
  HSHMEMB h{};
  rc = apiEnquireObject(context, name, klass, old, &h, kLockBoth);
  if (oldNames != nullptr) xcsFreeMem(fn13::component, oldNames);
  // A damaged object comes back with both locks held, so they are released here. The failures
  // below return without an unlock: only success and this warning are treated as holding locks.
  if (rc == arcW_OBJECT_WOUNDED) {
    apiUnlockQHandle(context, h, kLockBoth);
    return krcE_OBJECT_DAMAGED;
  }
  if (rc == krcE_STORAGE_NOT_AVAILABLE || rc == krcE_UNKNOWN_OBJECT_NAME) return rc;
  if (rc != 0) return zutAlreadyReported(rc) ? rc : kqiUnexpectedCode(fn13::kpiSPIDefine, 4, rc);
  LQH* e = zslBlock<LQH>(h);
  // Nothing is merged from the old record of a process or namelist; the new one simply replaces
  // it. The catalogue lock is given up first, and the entry lock covers the update itself. A
  // namelist's names are reached through the address in the record, whose block kpiSPIDefine still
  // owns.
  if (klass != kqiTYPE_QUEUE) {
    apiUnlockQHandle(context, h, apiLOCK_CATALOGUE);
    rc = apiUpdateObject(context, h, record);
    apiUnlockQHandle(context, h, apiLOCK_ENTRY);
    return rc;
  }
  if (e == nullptr || e->ObjType != kind) {
    apiUnlockQHandle(context, h, kLockBoth);
    return e == nullptr ? kqiUnexpectedCode(fn13::kpiSPIDefine, 5, krcE_UNEXPECTED_ERROR)
                        : krcE_OBJECT_WRONG_TYPE;
  }
  keepLiveState(record, e->Attributes, kind);
  // The old attributes are copied aside so that the update has both states, whatever it writes to
  // the entry. No unlock follows, unlike on the other exits, because the store of a replaced queue
  // gives both locks up itself.
  u8 previous[aocATTR_MAX];
  memcpy(previous, e->Attributes, sizeof previous);
  return kqiUpdateQAttrs(context, c, 0, e, record, previous, 0);
}

// The namelist fields that travel with its names.
void copyNames(u8* record, const u8* like) {
  // Both records hold the address of a separate names block as raw bytes. The text is copied and
  // not the address, because the like object's block is freed when kqiGetAttrsForDefine returns.
  u8* to = nullptr;
  const u8* from = nullptr;
  memcpy(&to, record + aocATTR_NAMES_ADDRESS, sizeof to);
  memcpy(&from, like + aocATTR_NAMES_ADDRESS, sizeof from);
  u32 length = aocAttrWord(like, aocATTR_NAMES_LENGTH);
  // Both blocks are aocNAMES_BLOCK bytes long, so a longer length from the like record is cut to
  // that, and the cut length is what the new record stores.
  if (length > aocNAMES_BLOCK) length = aocNAMES_BLOCK;
  if (to != nullptr && from != nullptr && length > 0) memcpy(to, from, length);
  for (u32 at : {kNlCount, kNlWidth}) aocSetAttrWord(record, at, aocAttrWord(like, at));
  aocSetAttrWord(record, aocATTR_NAMES_LENGTH, length);
}

}  // namespace

// The record is built in layers: zeros, the fixed head of the kind, the request's values, then the
// like object's fields for required attributes the request left out. The like object is read early
// because a bare queue type takes its kind from it, but its failure is held in likeRc until it is
// known to matter. For a namelist the caller must already have stored the address of an
// aocNAMES_BLOCK block in the record.
XCS_API xcsRC kqiGetAttrsForDefine(KernelCallerContext* context, KCON* connection,
                                   const LOS* selector, const char* likeName,
                                   u32 selectorCount, const i32* selectors, u32 intCount,
                                   const i32* intAttrs, u32 charLength, char* charAttrs,
                                   i32* attrErrors, u8* record) {
  XTR_FUNCTION(fn13::kqiGetAttrsForDefine);
  const u32 wholeType = selector->ObjectType;
  const u32 klass = wholeType & kqiTYPE_CLASS_MASK;
  // A namelist's record is cleared only through its names length, since clearing more could wipe
  // the names address the caller has put there.
  memset(record, 0, klass == kqiTYPE_NAMELIST ? aocATTR_NAMES_LENGTH + 4 : aocATTR_MAX);
  u8 like[kRecordBuffer] = {};
  void* likeNames = nullptr;
  if (klass == kqiTYPE_NAMELIST) {
    xcsRC rc = xcsGetMem(fn13::kqiGetAttrsForDefine, aocNAMES_BLOCK, 0, &likeNames);
    if (rc == 0 && likeNames == nullptr) rc = xecS_E_NO_MEM;
    if (rc != 0) XTR_RETURN(kqiStorageCode(fn13::kqiGetAttrsForDefine.Index, 1, rc));
    memcpy(like + aocATTR_NAMES_ADDRESS, &likeNames, sizeof likeNames);
  }
  const auto done = [&](xcsRC rc) {
    if (likeNames != nullptr) xcsFreeMem(fn13::component, likeNames);
    return rc;
  };

  // The like object: any failure only matters when the request is not
  // complete.
  xcsRC likeRc = 0;
  if (likeName[0] == ' ') {
    likeRc = krcE_DEFINITION_INCOMPLETE;
  } else {
    const u32 likeType = wholeType & kLikeClassMask;
    likeRc = authority(context, connection, selector, likeName, likeType, kqiAUTH_DISPLAY);
    if (likeRc == 0) {
      HSHMEMB h{};
      likeRc = apiEnquireObject(context, likeName, likeType, like, &h, 0);
      if (likeRc == arcW_OBJECT_WOUNDED) likeRc = krcE_OBJECT_DAMAGED;
    }
  }
  const u32 likeQueueType = aocAttrWord(like, kqiQA_TYPE);
  // A request for an alias, 0x40001, with a remote queue as its like object gets 0x20001 here and
  // fails, though only if something is missing from the request.
  if (likeRc == 0 && klass == kqiTYPE_QUEUE && wholeType != kqiTYPE_QUEUE &&
      kindOfQueueType(likeQueueType) != wholeType) {
    likeRc = krcE_LIKE_OBJECT_WRONG_TYPE;
  }
  u32 kind = wholeType;
  if (wholeType == kqiTYPE_QUEUE) {
    // With only the queue class given there is no kind without the like object, so here its
    // failure ends the define even if the request is complete.
    if (likeRc != 0) XTR_RETURN(done(likeRc));
    kind = kindOfQueueType(likeQueueType);
  }

  const Head* head = headOf(kind);
  if (head == nullptr) XTR_RETURN(done(kqiUnexpectedCode(fn13::kqiGetAttrsForDefine, 2, kind)));
  // The fixed head and the starting values go in before kqiSelectorsToAttrs, so that a value the
  // request gives lands on top of them.
  memcpy(record, head->Eye, 4);
  aocSetAttrWord(record, aocATTR_VERSION, head->Version);
  memcpy(record + aocATTR_NAME, selector->ObjectName, kqiNAME_LEN);
  if (kind == kqiTYPE_LOCAL_QUEUE) aocSetAttrWord(record, kqiQA_DEFTYPE, kqiDEFTYPE_PREDEFINED);
  if (kind == kqiTYPE_MODEL_QUEUE) aocSetAttrWord(record, kqiQA_SCOPE, 1);
  if (head->QueueType != 0) aocSetAttrWord(record, kqiQA_TYPE, head->QueueType);
  if (kind == kqiTYPE_PROCESS || kind == kqiTYPE_NAMELIST) {
    const bool nl = kind == kqiTYPE_NAMELIST;
    xcsQueryDateTime(xcsDATETIME_LOCAL, reinterpret_cast<char*>(record + (nl ? kNlAltDate : kPrAltDate)),
                     reinterpret_cast<char*>(record + (nl ? kNlAltTime : kPrAltTime)));
  }
  if (klass == kqiTYPE_QUEUE) record[kqiQA_CLUSTER] = ' ';
  xcsRC rc = kqiSelectorsToAttrs(context, connection, 0, klass, record, selectorCount, selectors,
                                 intCount, intAttrs, charLength, charAttrs, attrErrors);
  if (rc != 0) XTR_RETURN(done(rc));

  bool givenInt[kIntSelectors] = {}, givenChar[kCharSelectors] = {};
  for (u32 i = 0; i < selectorCount; ++i) {
    const i32 s = selectors[i];
    if (s >= 1 && s <= kIntSelectors) givenInt[s - 1] = true;
    if (s >= 2001 && s < 2001 + kCharSelectors) givenChar[s - 2001] = true;
  }
  // For a process, giving integer selector 1 and character selectors 2001, 2007, 2011 and 2021 is
  // complete, and it succeeds with no like name. With 2021 left out and a blank like name the
  // result is krcE_DEFINITION_INCOMPLETE.
  const Required& need = kRequired[head->Required];
  bool complete = true;
  for (int i = 0; i < kIntSelectors; ++i) complete = complete && (!need.Int[i] || givenInt[i]);
  for (int i = 0; i < kCharSelectors; ++i) complete = complete && (!need.Char[i] || givenChar[i]);
  if (complete) XTR_RETURN(done(0));
  if (likeRc != 0) XTR_RETURN(done(likeRc));

  // What the request left out comes from the like object, integers first.
  const auto copy = [&](i32 s) {
    u32 at = 0, width = 0;
    if (kqiSelectorField(s, kind, &at, &width)) memcpy(record + at, like + at, width);
  };
  for (int i = 0; i < kIntSelectors; ++i) {
    if (need.Int[i] && !givenInt[i]) copy(i + 1);
  }
  // Selectors 2029 and 2030 share one name field and its flags. If the request gives either,
  // copying the like object's value for the other would overwrite it, so name and flags come from
  // the like object only when neither is given.
  const bool clusterGiven =
      givenChar[kCluster - 2001] || givenChar[kClusterNamelist - 2001];
  for (int i = 0; i < kCharSelectors; ++i) {
    const int s = 2001 + i;
    if (!need.Char[i] || givenChar[i]) continue;
    if (s == kCluster || s == kClusterNamelist) {
      if (!clusterGiven) {
        memcpy(record + kqiQA_CLUSTER, like + kqiQA_CLUSTER, kqiNAME_LEN);
        aocSetAttrWord(record, kqiQA_CLUSTER_FLAGS, aocAttrWord(like, kqiQA_CLUSTER_FLAGS));
      }
    } else if (s == kNames) {
      copyNames(record, like);
    } else {
      copy(s);
    }
  }
  XTR_RETURN(done(0));
}

// On success the new entry is handed back with its entry lock held, and the caller must release
// it. alternateIdentity must not be null, since its first byte is read to tell whether a user is
// named: that user is then checked together with the connection's and becomes the owner.
XCS_API xcsRC kqiDefineNewObject(KernelCallerContext* context, KCON* connection, u8* record,
                                 u32 kind, const u8* alternateIdentity, HSHMEMB* entry) {
  XTR_FUNCTION(fn13::kqiDefineNewObject);
  if ((kind & (kqiTYPE_QUEUE | kqiTYPE_PROCESS | kqiTYPE_NAMELIST)) == 0)
    XTR_RETURN(krcE_OBJECT_WRONG_TYPE);
  const char* name = reinterpret_cast<const char*>(record + aocATTR_NAME);
  const bool alternate = alternateIdentity[0] != ' ';
  const u8* owner = alternate ? alternateIdentity : connection->UserIdentity;
  xcsRC rc = kqiAuthorityChecks(context, connection->UserIdentity, kqiAuthorityFlags(connection),
                                name, kind & kqiTYPE_CLASS_MASK,
                                alternate ? alternateIdentity : nullptr,
                                alternate ? kAuthCreate | kqiAUTH_ALTERNATE_USER : kAuthCreate, 0);
  if (rc != 0) XTR_RETURN(rc);
  rc = apiCreateObject(context, record, kind, owner, entry);
  // The catalogue's codes are turned into the caller's reasons. The name clash matters most:
  // kpiSPIDefine tests for krcE_OBJECT_ALREADY_EXISTS to decide on a replace.
  switch (rc) {
    case 0: break;
    case arcE_USER_NOT_FOUND: XTR_RETURN(lrcE_NOT_AUTHORIZED);
    case arcE_OUT_OF_QIDS: XTR_RETURN(krcE_RESOURCE_PROBLEM);
    case arcE_NAME_CLASH: XTR_RETURN(krcE_OBJECT_ALREADY_EXISTS);
    case lrcE_SECURITY_ERROR:
    case lrcE_S_FILE_ERROR:
    case lrcE_S_OS_OBJECT_EXISTS:
    case lrcE_Q_SPACE_NOT_AVAILABLE:
    case krcE_STORAGE_NOT_AVAILABLE:
    case xecSTOP:
    case xecSTOP_ALL: XTR_RETURN(rc);
    default: XTR_RETURN(kqiUnexpectedCode(fn13::kqiDefineNewObject, 1, rc));
  }
  static_cast<void>(XCS_FAULT("kqiDefineNewObject.created"));
  if ((kind & kqiTYPE_QUEUE) != 0 && aocAttrWord(record, kqiQA_SCOPE) == 2 &&
      aocAttrWord(record, kqiQA_TYPE) != kqiQTYPE_MODEL) {
    rc = kqiDeclarePublicQueue(context, *entry);
    if (rc != 0) {
      // An object that cannot be published is not left behind.
      const auto checked = [](xcsRC r) {
        return r == 0 || zutAlreadyReported(r) ? r : kqiUnexpectedCode(fn13::kqiDefineNewObject, 2, r);
      };
      // The create leaves just the entry lock, while the delete works under both, so that lock is
      // dropped and the two are taken together. Each step runs only if the one before it
      // succeeded.
      xcsRC removal = checked(apiUnlockQHandle(context, *entry, apiLOCK_ENTRY));
      if (removal == 0) removal = checked(apiLockQHandle(context, *entry, kLockBoth));
      if (removal == 0) {
        removal = checked(apiDeleteObject(context, *entry));
        // A successful delete has released the locks itself; a failed one leaves them held.
        if (removal != 0) apiUnlockQHandle(context, *entry, kLockBoth);
      }
      *entry = NULL_HSHMEMB;
      XTR_RETURN(kqiCombineCodes(rc, removal));
    }
  }
  static_cast<void>(XCS_FAULT("kqiDefineNewObject.declared"));
  XTR_RETURN(0);
}

// The function's return value is 0 on every path; the outcome is in compCode and reason. It owns
// the names block of a namelist from before the record is built until after a replace, because the
// record holds only its address.
XCS_API xcsRC kpiSPIDefine(KernelCallerContext* context, HQC connection, u32 replace,
                           const LOS* selector, const char* likeName, u32 selectorCount,
                           const i32* selectors, u32 intCount, const i32* intAttrs,
                           u32 charLength, char* charAttrs, i32* attrErrors, u32* compCode,
                           u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIDefine);
  const u32 wholeType = selector->ObjectType;
  const u32 klass = wholeType & kqiTYPE_CLASS_MASK;
  void* names = nullptr;
  if (klass == kqiTYPE_NAMELIST) {
    xcsRC rc = xcsGetMem(fn13::kpiSPIDefine, aocNAMES_BLOCK, 0, &names);
    if (rc == 0 && names == nullptr) rc = xecS_E_NO_MEM;
    if (rc != 0) {
      kqiSetCompletion(fn13::kpiSPIDefine.Index, 1, kqiStorageCode(fn13::kpiSPIDefine.Index, 1, rc),
                       compCode, reason);
      XTR_RETURN(0);
    }
  }
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (c == nullptr) {
    rc = kqiUnexpectedCode(fn13::kpiSPIDefine, 2, xecS_E_INVALID_HQCB);
  } else if (wholeType == kObjectList) {
    rc = kqiCreateObjectList(context, connection, selector, selectorCount, selectors, intCount,
                             intAttrs, charLength, charAttrs, attrErrors);
  } else {
    u8 record[kRecordBuffer] = {};
    if (names != nullptr) memcpy(record + aocATTR_NAMES_ADDRESS, &names, sizeof names);
    rc = kqiGetAttrsForDefine(context, c, selector, likeName, selectorCount, selectors, intCount,
                              intAttrs, charLength, charAttrs, attrErrors, record);
    u32 kind = wholeType;
    if (rc == 0 && wholeType == kqiTYPE_QUEUE) kind = kindOfQueueType(aocAttrWord(record, kqiQA_TYPE));
    if (rc == 0) {
      const Alternate alt(selector);
      HSHMEMB entry{};
      rc = kqiDefineNewObject(context, c, record, kind, alt.Identity, &entry);
      if (rc == 0) rc = apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
    }
    // The same record serves again, now with the existing queue's live state merged in. Any
    // replace value but 1 leaves the already-exists code for the caller.
    if (rc == krcE_OBJECT_ALREADY_EXISTS && replace == 1)
      rc = replaceObject(context, c, selector, record, kind);
  }
  if (names != nullptr) xcsFreeMem(fn13::component, names);
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) {
    const bool like = likeName[0] != ' ';
    refusedEvent(context, c, selector, klass, like ? 10 : 11, like ? 4 : 5, like ? 33 : 34);
  }
  kqiSetCompletion(fn13::kpiSPIDefine.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIDelete(KernelCallerContext* context, HQC connection, const LOS* selector,
                           u32 withMessages, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIDelete);
  const u32 wholeType = selector->ObjectType;
  const u32 klass = wholeType & kqiTYPE_CLASS_MASK;
  const char* name = selector->ObjectName;
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (c == nullptr) {
    rc = kqiUnexpectedCode(fn13::kpiSPIDelete, 1, xecS_E_INVALID_HQCB);
  } else if (wholeType == kObjectList) {
    rc = kqiDeleteObjectList(context, connection, selector);
  } else {
    bool damaged = false;
    rc = authority(context, c, selector, name, wholeType, kqiAUTH_DELETE);
    // Damage does not stop a delete. For a queue it is remembered, the type and emptiness tests
    // are passed over, and a delete that works reports krcI_DAMAGED_OBJECT_DELETED.
    if (rc == krcE_OBJECT_DAMAGED) {
      damaged = true;
      rc = 0;
    }
    if (rc == 0 && klass != kqiTYPE_QUEUE) {
      rc = kqiDeleteNonQueue(context, c, name, klass);
    } else if (rc == 0) {
      u8 found[kRecordBuffer] = {};
      HSHMEMB h{};
      rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, found, &h, kLockBoth);
      // Success and the damage warning both come with the locks held. The flag drives the single
      // unlock at the end.
      bool locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
      if (rc == arcW_OBJECT_WOUNDED) {
        damaged = true;
        rc = 0;
      } else if (rc != 0 && rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_UNKNOWN_OBJECT_NAME) {
        rc = zutAlreadyReported(rc) ? rc : kqiUnexpectedCode(fn13::kpiSPIDelete, 2, rc);
      }
      LQH* e = rc == 0 ? zslBlock<LQH>(h) : nullptr;
      if (rc == 0 && e == nullptr)
        rc = kqiUnexpectedCode(fn13::kpiSPIDelete, 3, krcE_UNEXPECTED_ERROR);
      const bool local = e != nullptr && e->ObjType == kqiTYPE_LOCAL_QUEUE;
      if (rc == 0 && !damaged && wholeType != kqiTYPE_QUEUE && e->ObjType != wholeType)
        rc = lrcE_S_Q_WRONG_TYPE;
      // The open test holds for a damaged queue and with withMessages at 1 too; neither overrides
      // it.
      if (rc == 0 && e->LiveQ.OpenCount != 0) rc = krcE_OBJECT_OPEN;
      if (rc == 0 && local && !damaged && withMessages != 1) {
        // A depth of -1 stands for a count that is not known yet. The queue is loaded and unloaded
        // to have it filled in, after which the attribute is read again.
        if (static_cast<i32>(aocAttrWord(e->Attributes, kqiQA_CURDEPTH)) == -1) {
          rc = apiLoadQueue(context, h);
          if (rc == 0) rc = apiUnloadQueue(context, h);
          e->LiveQ.QueueLoaded = 0;
        }
        if (rc == 0 && aocAttrWord(e->Attributes, kqiQA_CURDEPTH) != 0) rc = lrcE_Q_NOT_EMPTY;
      }
      if (rc == 0 && local) {
        // The result is dropped, so a failed unload does not stop the delete. This also runs when
        // the depth test was skipped.
        static_cast<void>(apiUnloadQueue(context, h));
        e->LiveQ.QueueLoaded = 0;
      }
      // The withdrawal comes before the delete, so if it fails the queue still exists and is
      // simply unlocked.
      if (rc == 0) rc = kpiDeletePublicQueue(context, h, 0);
      if (rc == 0) {
        rc = apiDeleteObject(context, h);
        locked = rc != 0;
        if (rc == arcE_OBJECT_IN_USE) {
          rc = lrcE_Q_NOT_EMPTY;
        } else if (rc != 0 && rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_RESOURCE_PROBLEM) {
          rc = kqiUnexpectedCode(fn13::kpiSPIDelete, 4, rc);
        } else if (rc == 0 && damaged) {
          rc = krcI_DAMAGED_OBJECT_DELETED;
        }
      }
      if (locked) apiUnlockQHandle(context, h, kLockBoth);
    }
  }
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) refusedEvent(context, c, selector, klass, 12, 6, 35);
  kqiSetCompletion(fn13::kpiSPIDelete.Index, 5, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIPurge(KernelCallerContext* context, HQC connection, const LOS* selector,
                          u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIPurge);
  const char* name = selector->ObjectName;
  KCON* c = kqiConnection(connection);
  xcsRC rc = c == nullptr ? kqiUnexpectedCode(fn13::kpiSPIPurge, 1, xecS_E_INVALID_HQCB)
                          : authority(context, c, selector, name, kqiTYPE_QUEUE, kAuthClear);
  if (rc == 0) {
    u8 found[kRecordBuffer] = {};
    HSHMEMB h{};
    rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, found, &h, apiLOCK_ENTRY);
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, h, apiLOCK_ENTRY);
      rc = krcE_OBJECT_DAMAGED;
    } else if (rc != 0 && rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_UNKNOWN_OBJECT_NAME) {
      rc = zutAlreadyReported(rc) ? rc : kqiUnexpectedCode(fn13::kpiSPIPurge, 2, rc);
    } else if (rc == 0) {
      LQH* e = zslBlock<LQH>(h);
      if (e == nullptr) {
        rc = kqiUnexpectedCode(fn13::kpiSPIPurge, 3, krcE_UNEXPECTED_ERROR);
      } else if (e->ObjType != kqiTYPE_LOCAL_QUEUE) {
        rc = lrcE_S_Q_WRONG_TYPE;
      } else if (e->LiveQ.OpenCount != 0) {
        rc = krcE_OBJECT_OPEN;
      } else {
        // The queue is unloaded before its messages are purged, and the purge is skipped if that
        // fails. The loaded flag is cleared in both cases.
        rc = apiUnloadQueue(context, h);
        e->LiveQ.QueueLoaded = 0;
        if (rc == 0) rc = apiPurgeQueue(context, h);
        if (rc != 0 && rc != lrcE_Q_NOT_EMPTY && rc != lrcE_Q_SPACE_NOT_AVAILABLE &&
            rc != krcE_OBJECT_DAMAGED && !zutAlreadyReported(rc)) {
          rc = kqiUnexpectedCode(fn13::kpiSPIPurge, 4, rc);
        }
      }
      apiUnlockQHandle(context, h, apiLOCK_ENTRY);
    }
  }
  if (rc == lrcE_NOT_AUTHORIZED && c != nullptr) kqiSPIAuthorityEvent(context, c, selector, 9);
  kqiSetCompletion(fn13::kpiSPIPurge.Index, 5, rc, compCode, reason);
  XTR_RETURN(0);
}
