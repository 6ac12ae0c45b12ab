// Object creation (aocCreateObject and its steps) and the queue manager's
// authority data file.
//
// A creation runs in fixed steps, each leaving the session's
// pending-operation marker saying what a dead process left unfinished:
//
//   aocCreateZombie     entry allocated, filled and linked (Flags 0x4 0x8:
//                       invisible to look-ups); nothing marked yet
//   aocPerformCreation  marker 1: forced create record, index slot and
//                       entry, object file
//   attributes stored   (the queue layer, or the doctor's update record)
//   aocCompleteCreation marker 2: forced completion record; flags cleared;
//                       marker 0
//
// so that the reaper backs out a marker 1 and finishes a marker 2, and the
// redo pass rebuilds the same state from the records.  The caller holds
// the catalogue lock in mode 65, so one creation runs at a time.
#include <cstdio>
#include <cstring>

#include "adh.h"
#include "aocg.h"
#include "aocint.h"
#include "aqm.h"
#include "gpi.h"
#include "xcsfault.h"

using namespace aoc;

namespace {

constexpr u32 kCompletionReserve = sizeof(ALRH) + sizeof(AOCObjectBody) + almLOGGER_OVERHEAD;
static_assert(kCompletionReserve == 272);
constexpr QID kAuthFileQid{1, aocNO_UID};

bool logAvailable() { return (session()->StateFlags & asabSTATE_LOG_STARTED) != 0; }
bool rebuilding(ThreadData* td) {
  return (apiThreadAnchor(td)->MediaRebuildFlags & atabREBUILDING) != 0;
}
u32 reaperBit() { return session()->PendingOperation & asabPENDING_REAPER; }
void setMarker(u32 value) { session()->PendingOperation = reaperBit() | value; }

template <class... Codes>
bool oneOf(xcsRC rc, Codes... codes) {
  return ((rc == codes) || ...);
}

// The codes a creation step returns as they stand; the rest is unexpected.
xcsRC creationCode(fn03::Row fn, u32 probe, xcsRC rc, const LQH* e) {
  if (rc == 0 || passes(rc) ||
      oneOf(rc, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_FILE_ERROR, lrcE_S_OS_OBJECT_EXISTS,
            lrcE_SECURITY_ERROR, arcE_OUT_OF_QIDS, arcE_NAME_CLASH, arcE_BAD_PARAMETER,
            arcE_OBJECT_EXISTS))
    return rc;
  return unexpected(fn, probe, rc, e);
}

// A log write that failed: a refused log stops the queue manager.
xcsRC logFailure(fn03::Row fn, u32 probe, xcsRC rc, const LQH* e) {
  if (rc == arcE_LOGGING_ERROR) {
    record(fn, probe, rc, e);
    return xecSTOP_ALL;
  }
  return unexpected(fn, probe, rc, e);
}

bool dynamicLocal(u32 type, const u8* attrs) {
  if (type != aocTYPE_LOCAL_QUEUE) return false;
  const u32 def = aocAttrWord(attrs, aocATTR_Q_DEFINITION_TYPE);
  return def == 2 || def == 3;
}
bool temporaryLocal(u32 type, const u8* attrs) {
  return type == aocTYPE_LOCAL_QUEUE && aocAttrWord(attrs, aocATTR_Q_DEFINITION_TYPE) == 3;
}
bool blank(const u8* name) { return name[0] == ' ' || name[0] == '\0'; }

// Gives back an entry that was never linked.
void giveBack(ThreadData* td, LQH* e) {
  if (e->ObjType == aocTYPE_NAMELIST) aotDeallocateNames(td, e->Attributes);
  e->Detail.Flags |= aocFLAG_FINAL;
  aotDeallocateEntry(td, e);
}

// A namelist's names from a caller's record: its length (at most the names
// block) and address.
xcsRC callerNames(const u8* attrs, const void** names, u32* length) {
  *length = namesLength(attrs);
  memcpy(names, attrs + aocATTR_NAMES_ADDRESS, sizeof *names);
  if (*length > aocNAMES_BLOCK || (*length > 0 && *names == nullptr)) return arcE_BAD_PARAMETER;
  return 0;
}

// Takes an entry mutex, changes the trigger count of a local queue by
// step and releases it; only a stop code or the unexpected error counts.
xcsRC adjustTriggerers(ThreadData* td, const u8* initQ, int step) {
  LQH* q = nullptr;
  xcsRC rc = aouLocateEntry(td, reinterpret_cast<const char*>(initQ), aocNAME_LEN,
                            aocTYPE_LOCAL_QUEUE, &q);
  if (rc != 0) return zutIsStop(rc) || rc == lrcE_UNEXPECTED_ERROR ? rc : 0;
  rc = aouLockQHandle(td, q);
  if (rc != 0) return rc;
  if (step > 0) {
    q->Detail.TriggererCount++;
  } else if (q->Detail.TriggererCount > 0) {
    q->Detail.TriggererCount--;
  }
  return aouUnlockQHandle(td, q);
}

// Only the authority data file is a special object.
xcsRC notSpecial(fn03::Row fn, u32 objType) {
  record(fn, 1, arcE_BAD_PARAMETER, nullptr, "Object Type", &objType, 4);
  return arcE_BAD_PARAMETER;
}

}  // namespace

ADHA aoc::authFileAddress(ThreadData* td, xcsRC* rc) {
  ADHA a{};
  memcpy(a.EyeCatcher, "ADHA", 4);
  a.Version = 1;
  a.QCell = NULL_HQC;
  a.FileId[0] = kAuthFileQid.Hash;
  a.FileId[1] = kAuthFileQid.Uid;
  char name[adhNAME_LEN] = {};
  *rc = aouObtainRealName(td, "", 0, aocTYPE_AUTH_FILE, kAuthFileQid.Hash, kAuthFileQid.Uid,
                          name, sizeof name);
  snprintf(a.FileName, sizeof a.FileName, "%s", name);
  snprintf(a.BaseDirectory, sizeof a.BaseDirectory, "%.128s", session()->DataLocation);
  return a;
}

// The ghost name of a dynamic queue: "!!GHOST!" and the two QIDs.
u32 aocGhostName(const QID& model, const QID& own, char* out, u32 size) {
  const int n = snprintf(out, size, "%s%X!%d!%X!%d", aocGHOST_MARK, model.Hash,
                         static_cast<int>(model.Uid), own.Hash, static_cast<int>(own.Uid));
  return n < 0 ? 0 : static_cast<u32>(n);
}

XCS_API xcsRC aocCreateZombie(ThreadData* td, const void* attributes, u32 objType,
                              const char* name, u32 nameLength, u32 attrLength, LQH* model,
                              LQH** entry) {
  XTR_FUNCTION(fn03::aocCreateZombie);
  const u8* attrs = static_cast<const u8*>(attributes);
  LQH* found = nullptr;
  xcsRC rc = aouLocateEntry(td, name, nameLength, aocClass(objType), &found);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) XTR_RETURN(arcE_NAME_CLASH);
  if (rc == arcE_BAD_PARAMETER) XTR_RETURN(rc);
  if (rc != arcE_OBJECT_NOT_FOUND) XTR_RETURN(unexpected(fn03::aocCreateZombie, 1, rc));
  if (attrLength > aocATTR_MAX || nameLength > aocNAME_LEN) XTR_RETURN(arcE_BAD_PARAMETER);
  const void* names = nullptr;
  u32 namesBytes = 0;
  if (objType == aocTYPE_NAMELIST && callerNames(attrs, &names, &namesBytes) != 0)
    XTR_RETURN(arcE_BAD_PARAMETER);
  const bool reuse = *entry != nullptr;
  const bool dynamic = dynamicLocal(objType, attrs);
  const bool temporary = temporaryLocal(objType, attrs);
  if (dynamic && model == nullptr) XTR_RETURN(arcE_BAD_PARAMETER);
  u32 hash = 0;
  if (objType != aocTYPE_QMGR) aouHash(td, name, nameLength, &hash);

  LQH* e = *entry;
  rc = aotAllocateEntry(td, &e);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocCreateZombie, 2, rc));
  if (!reuse && objType == aocTYPE_NAMELIST) {
    rc = aotAllocateNames(td, e->Attributes);
    if (rc != 0) {
      aotDeallocateEntry(td, e);
      XTR_RETURN(unexpected(fn03::aocCreateZombie, 3, rc));
    }
  }
  e->NameLength = aocNAME_LEN;
  memset(e->ObjName, ' ', aocNAME_LEN);
  memcpy(e->ObjName, name, nameLength);
  const u32 depth = aocAttrWord(e->Attributes, 364);
  e->AttrLength = attrLength;
  memcpy(e->Attributes, attrs, attrLength);
  if (temporary && reuse) aocSetAttrWord(e->Attributes, 364, depth);
  if (objType == aocTYPE_NAMELIST && namesBytes > 0) {
    memcpy(zslBlock<void>(namesHandle(e->Attributes)), names, namesBytes);
  }
  e->ObjType = objType;
  kpiInitLiveQ(e->OwnHandle);
  memcpy(e->Detail.EyeCatcher, "LOCD", 4);

  QID qid{};
  rc = aouAssignQid(td, 0, hash, &qid);
  if (rc == 0) {
    AOCS* current = zslCell<AOCS>(e->Detail.CurrentCell);
    current->Hash = qid.Hash;
    current->Uid = qid.Uid;
    if (!reuse) {
      e->Detail.Qid = qid;
      AOCS* original = zslCell<AOCS>(e->Detail.OriginalCell);
      original->Hash = qid.Hash;
      original->Uid = qid.Uid;
    }
  }
  const bool queueLike =
      aocClass(objType) == aocTYPE_ANY_QUEUE || objType == aocTYPE_SCRATCHPAD;
  if (reuse) {
    e->Detail.Flags |= aocFLAG_CREATING;
  } else {
    e->Detail.Flags = queueLike ? aocFLAG_CREATING : aocFLAG_CREATING | aocFLAG_DEF_TO_WRITE;
  }
  e->Detail.Flags |= aocFLAG_ZOMBIE;
  if (dynamic || reuse) e->Detail.Flags |= aocFLAG_FINAL;
  if (temporary) e->Detail.Flags |= aocFLAG_TEMPORARY;
  if (dynamic) {
    e->Detail.Flags |= aocFLAG_GHOST_NAMED;
    e->Detail.ModelQid = model->Detail.Qid;
  }
  if (rc == 0 && !reuse) {
    memset(e->Detail.RealName, 0, sizeof e->Detail.RealName);
    char ghost[64];
    const char* fileName = name;
    u32 fileLength = nameLength;
    if (dynamic) {
      fileLength = aocGhostName(e->Detail.ModelQid, e->Detail.Qid, ghost, sizeof ghost);
      fileName = ghost;
    }
    rc = aouObtainRealName(td, fileName, fileLength, static_cast<u16>(aocClass(objType)),
                           qid.Hash, qid.Uid, e->Detail.RealName, sizeof e->Detail.RealName);
    e->QueueBlock.Flags = 0;
  }
  e->OpenChange = 0;
  if (rc == 0 && !reuse) {
    rc = aodCheckFile(td, e);
    if (rc == 0) {
      xcsDisplayMessageForSubpool(
          td->Subpool, lrcE_S_OS_OBJECT_EXISTS,
          xcsMakeInserts(0, 0, e->Detail.RealName, session()->DataLocation, "*USRSPC"),
          xcsDEST_LOG_16);
      rc = lrcE_S_OS_OBJECT_EXISTS;
    } else if (rc == arcE_OBJECT_MISSING) {
      rc = 0;
    }
  }
  if (rc == 0) rc = aotAddEntries(td, e, reuse ? 1 : 0);
  if (rc != 0) {
    if (!reuse) giveBack(td, e);
    XTR_RETURN(creationCode(fn03::aocCreateZombie, 4, rc, nullptr));
  }
  *entry = e;
  XTR_RETURN(0);
}

XCS_API xcsRC aocUpdateTriggerers(ThreadData* td, const void* attributes, u32 objType,
                                  const char* name, LQH* entry) {
  XTR_FUNCTION(fn03::aocUpdateTriggerers);
  if (objType != aocTYPE_LOCAL_QUEUE) XTR_RETURN(0);
  u32 count = 0x7FFFFFFF;
  char padded[aocNAME_LEN];
  memset(padded, ' ', sizeof padded);
  memcpy(padded, name, strnlen(name, aocNAME_LEN));
  xcsRC rc = aotScanForTriggerers(td, padded, nullptr, &count);
  if (rc != 0) XTR_RETURN(rc);
  entry->Detail.TriggererCount = count;
  const u8* initQ = static_cast<const u8*>(attributes) + aocATTR_Q_INITQ_NAME;
  if (blank(initQ)) XTR_RETURN(0);
  XTR_RETURN(adjustTriggerers(td, initQ, +1));
}

XCS_API xcsRC aocPerformCreation(ThreadData* td, LQH* entry, const void* creatorContext,
                                 u32 mode) {
  XTR_FUNCTION(fn03::aocPerformCreation);
  XTR_PARMS("Mode(%u)", mode);
  ASAB* sa = session();
  const bool rebuild = rebuilding(td);
  sa->PendingEntry = entry->OwnHandle;
  sa->PendingOperation |= asabPENDING_CREATE;
  xcsRC rc = 0;
  if (!rebuild && (entry->Detail.Flags & aocFLAG_REUSABLE) == 0) {
    rc = aoiAllocEntry(td, &entry->Detail.IndexSlot);
    if (rc != 0) XTR_RETURN(creationCode(fn03::aocPerformCreation, 1, rc, entry));
  }
  if ((mode & aocMODE_LOG) != 0 && logAvailable()) {
    LSN lsn{};
    rc = aocLogCreateRecord(td, entry, creatorContext, kCompletionReserve, &lsn);
    if (rc != 0) {
      setMarker(0);
      XTR_RETURN(logFailure(fn03::aocPerformCreation, 2, rc, entry));
    }
    memcpy(entry->MediaLSN, lsn.Byte, sizeof entry->MediaLSN);
    XCS_FAULT("aocPerformCreation.logged");
  }
  if (!rebuild) {
    rc = aoiAddEntry(td, entry);
    if (rc != 0) XTR_RETURN(creationCode(fn03::aocPerformCreation, 3, rc, entry));
  }
  if (!rebuild || (apiThreadAnchor(td)->MediaRebuildFlags & atabREBUILD_STARTED) == 0) {
    rc = aodCreate(td, entry, mode);
    if (rc != 0) XTR_RETURN(creationCode(fn03::aocPerformCreation, 4, rc, entry));
    XCS_FAULT("aocPerformCreation.file");
  }
  const Entity creator(creatorContext);
  rc = gpiGrantSystemObjectAuth(entry->Detail.RealName, sa->DataLocation, "*USRSPC", "*ALL ",
                                creator.User);
  XTR_RETURN(creationCode(fn03::aocPerformCreation, 5, rc, entry));
}

XCS_API xcsRC aocCompleteCreation(ThreadData* td, LQH* entry, u32 mode) {
  XTR_FUNCTION(fn03::aocCompleteCreation);
  XTR_PARMS("Mode(%u)", mode);
  setMarker(asabPENDING_COMPLETE);
  if ((mode & aocMODE_LOG) != 0 && logAvailable()) {
    const xcsRC rc = aocLogObjectRecord(td, entry, aocREC_COMPLETE,
                                        almLOG_FORCE | almLOG_RELEASE);
    if (rc != 0) XTR_RETURN(logFailure(fn03::aocCompleteCreation, 1, rc, entry));
    XCS_FAULT("aocCompleteCreation.logged");
  }
  u32& f = entry->Detail.Flags;
  f &= ~aocFLAG_FINAL;
  f &= (mode & aocMODE_ACCEPT) != 0
           ? ~(aocFLAG_DAMAGED | aocFLAG_CREATING | aocFLAG_ZOMBIE | aocFLAG_HELD)
           : ~(aocFLAG_CREATING | aocFLAG_ZOMBIE | aocFLAG_HELD);
  setMarker(0);
  XTR_RETURN(0);
}

XCS_API xcsRC aocCreateObject(ThreadData* td, const void* attributes, u32 objType,
                              const void* creatorContext, LQH** entry, u32) {
  XTR_FUNCTION(fn03::aocCreateObject);
  XTR_PARMS("Type(0x%x)", objType);
  const u8* attrs = static_cast<const u8*>(attributes);
  const u32 length = aocAttrLengthOf(objType);
  if (length == 0) {
    record(fn03::aocCreateObject, 1, arcE_BAD_PARAMETER, nullptr, "Object Type", &objType, 4);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  const char* name = reinterpret_cast<const char*>(attrs + aocATTR_NAME);
  LQH* e = nullptr;
  xcsRC rc = aocCreateZombie(td, attrs, objType, name, aocNAME_LEN, length, nullptr, &e);
  // Held while the count's walk over the tables meets the new entry, which
  // would otherwise pass for an unused zombie; from its perform step the
  // session's pending operation names it.
  if (rc == 0) {
    e->Detail.Flags |= aocFLAG_HELD;
    rc = aocUpdateTriggerers(td, attrs, objType, name, e);
    e->Detail.Flags &= ~aocFLAG_HELD;
  }
  if (rc == 0) rc = aouLockQHandle(td, e);
  if (rc != 0) XTR_RETURN(creationCode(fn03::aocCreateObject, 2, rc, e));
  *entry = e;
  const bool temporary = temporaryLocal(objType, e->Attributes);
  const u32 mode = temporary ? aocMODE_ACCEPT : aocMODE_LOG | aocMODE_ACCEPT;
  rc = aocPerformCreation(td, e, creatorContext, mode);
  if (rc == 0) {
    if (aocClass(objType) == aocTYPE_ANY_QUEUE) {
      rc = aqmUpdateQAttrs(td, e, e->Attributes);
    } else if (objType != aocTYPE_SCRATCHPAD) {
      rc = aocObjectDoctor(td, e, 1);
    }
  }
  if (rc == 0) rc = aocCompleteCreation(td, e, mode);
  if (rc == 0) {
    const Entity creator(creatorContext);
    rc = gpiSetInitAuthority(td, nullptr, &creator.Zed, gpiENTITY_USER,
                             reinterpret_cast<const char*>(e->Attributes + aocATTR_NAME),
                             objType);
    if (rc != 0) {
      aocDeleteObject(td, e, temporary ? aocDEL_UNLOGGED : aocDEL_USER);
      *entry = nullptr;
      XTR_RETURN(rc);
    }
  }
  XTR_RETURN(creationCode(fn03::aocCreateObject, 3, rc, e));
}

XCS_API xcsRC aocCreateSpecialObject(ThreadData* td, u32 objType, const void* creatorContext) {
  XTR_FUNCTION(fn03::aocCreateSpecialObject);
  if (objType != aocTYPE_AUTH_FILE) XTR_RETURN(notSpecial(fn03::aocCreateSpecialObject, objType));
  xcsRC rc = 0;
  const ADHA a = authFileAddress(td, &rc);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocCreateSpecialObject, 2, rc));
  rc = adhCreate(td, &a, 0, 0);
  if (rc == arcE_OBJECT_EXISTS) XTR_RETURN(arcE_NAME_CLASH);
  if (rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == arcE_FILE_ERROR) XTR_RETURN(rc);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocCreateSpecialObject, 3, rc));
  struct {
    char EyeCatcher[4];
    u32 Version;
  } const record{{'L', 'A', 'D', 'M'}, 1};
  static_assert(sizeof record == 8);
  rc = adhWrite(td, &a, 0, &record, 0, sizeof record);
  const xcsRC closed = adhClose(td, &a, 1);
  if (rc == 0) rc = closed;
  if (rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == arcE_FILE_ERROR) XTR_RETURN(rc);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocCreateSpecialObject, 4, rc));
  const Entity creator(creatorContext);
  XTR_RETURN(gpiSetInitAuthority(td, nullptr, &creator.Zed, gpiENTITY_USER,
                                 labpSessionAnchor->QMgrName, aocTYPE_AUTH_FILE));
}

XCS_API xcsRC aocDeleteSpecialObject(ThreadData* td, u32 objType) {
  XTR_FUNCTION(fn03::aocDeleteSpecialObject);
  if (objType != aocTYPE_AUTH_FILE) XTR_RETURN(notSpecial(fn03::aocDeleteSpecialObject, objType));
  xcsRC rc = 0;
  const ADHA a = authFileAddress(td, &rc);
  gpiDeleteObjectAuthority(td, nullptr, labpSessionAnchor->QMgrName, aocTYPE_AUTH_FILE);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocDeleteSpecialObject, 2, rc));
  rc = adhDelete(td, &a);
  if (rc == 0 || rc == arcE_OBJECT_MISSING) XTR_RETURN(0);
  if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aocDeleteSpecialObject, 3, rc));
}
