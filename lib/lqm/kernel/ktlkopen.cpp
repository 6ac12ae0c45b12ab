// Kernel verbs: the open verb.
//
// kpiVKOPEN gives a connection a handle on a queue (through the queue path
// of ktlkqpth), on a new dynamic queue made from a model, or handles on
// the members of a distribution list.  An open of a queue holds the
// queue's entry lock from the path set-up to the end of kqiOpenQueue
// (kqiTriggersFromInitQ releases it for the first reader of an initiation
// queue); every failure after the set-up is undone by the close of the
// queue and the release of its path, and the handle is freed.  Names come
// from callers: each is blank-padded from its first NUL and checked by
// the name rules before anything is looked up, and the name the catalogue
// makes for a dynamic queue is checked again before the handle and the
// descriptor take it.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "vkapi.h"

namespace {

const char* localQMgr() { return labpSessionAnchor->QMgrName; }
u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }
bool isQueue(u32 type) { return (type & kqiTYPE_CLASS_MASK) == kqiTYPE_QUEUE; }

// The identity a handle acts under: the descriptor's alternate user with
// option 0x1000, else the connection's.
void handleIdentity(const KCON* c, const VKOD* od, u32 options, u8* identity) {
  if ((options & kqiOO_ALTERNATE_USER) != 0) {
    kqiAlternateIdentity(od, identity);
  } else {
    memcpy(identity, c->UserIdentity, kqiIDENTITY_LEN);
  }
}

// A code of the data layer where the open passes only what it expects:
// the stop codes and the codes already reported pass, the others listed,
// anything else is recorded and becomes 0x20800893.
xcsRC passed(fn13::Row function, u32 probe, xcsRC rc, std::initializer_list<xcsRC> expected) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  for (const xcsRC e : expected) {
    if (rc == e) return rc;
  }
  return kqiUnexpectedCode(function, probe, rc);
}

// Releases an entry mutex this thread may still hold (a failed creation
// from a model whose mutex the catalogue did not release).
void releaseIfHeld(KernelCallerContext* context, const HSHMEMB& h) {
  const LQH* e = xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<LQH>(h);
  u32 owned = 0;
  if (e != nullptr && xcsQueryMutexSem(e->EntryMutex, &owned) == 0 && owned != 0) {
    apiUnlockQHandle(context, h, apiLOCK_ENTRY);
  }
}

}  // namespace

XCS_API xcsRC kpiVKOPEN(KernelCallerContext* context, HQC connection, u32 spiOptions, VKOD* od,
                        VKOR* records, VKRR* responses, u32 options, HQC* object,
                        u32* openFlags, u32* handleCount, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKOPEN);
  XTR_PARMS("Options:%x Type:%d Recs:%d", options, od->ObjectType, od->RecsPresent);
  *handleCount = 0;
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (c == nullptr || labpSessionAnchor == nullptr) {
    rc = kqiUnexpectedCode(fn13::kpiVKOPEN, 2, xecS_E_INVALID_HQCB);
  } else if (spiOptions != c->ConnectOptions && kqiSPIConnectOptions(context, c, spiOptions) != 0) {
    rc = krcE_UNEXPECTED_ERROR;
  }
  if (rc != 0) {
    kqiSetCompletion(fn13::kpiVKOPEN, 3, rc, compCode, reason);
    XTR_RETURN(0);
  }
  od->KnownDestCount = od->UnknownDestCount = od->InvalidDestCount = 0;
  if (od->RecsPresent > 0) {
    kqiOpenDistList(context, 0, c, od, records, responses, options, object, openFlags,
                    handleCount, compCode, reason);
    XTR_RETURN(0);
  }
  zutBlankPad(od->ObjectName, kqiNAME_LEN);
  zutBlankPad(od->ObjectQMgrName, kqiNAME_LEN);
  u32 defaulted = 0;
  if (zapCheckValidName(od->ObjectQMgrName, zapNAME_BLANK_OK, nullptr) != 0) {
    rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
  } else {
    if (od->ObjectQMgrName[0] == ' ') {
      memcpy(od->ObjectQMgrName, localQMgr(), kqiNAME_LEN);
      defaulted = 1;
    }
    rc = kqiOpenIt(context, 0, defaulted, c, od, options, object, openFlags, od->ObjectName,
                   od->ObjectQMgrName);
    if (rc == 0) *handleCount = 1;
  }
  kqiSetCompletion(fn13::kpiVKOPEN, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiOpenIt(KernelCallerContext* context, u32 putOne, u32 otherQmgr,
                        KCON* connection, VKOD* od, u32 options, HQC* object, u32* openFlags,
                        const char* objectName, const char* objectQMgrName) {
  XTR_FUNCTION(fn13::kqiOpenIt);
  XTR_PARMS("Object:%.48s QMgr:%.48s", objectName, objectQMgrName);
  KCON* c = connection;
  const u32 type = static_cast<u32>(od->ObjectType);
  const bool remote = !kqiSameName(objectQMgrName, localQMgr());
  // The names stay as they came: a list record's, or the descriptor's own
  // (which a published queue's retry writes back).
  char name[kqiNAME_LEN], qmgr[kqiNAME_LEN];
  memcpy(name, objectName, sizeof name);
  memcpy(qmgr, objectQMgrName, sizeof qmgr);
  xcsRC rc = 0;
  bool events = true;
  if (remote && type == kqiTYPE_QMGR) {
    rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    events = false;
  } else if (remote && (!isQueue(type) || (options & 0xff) != kqiOO_OUTPUT)) {
    // Another queue manager's object: only a queue, only to put to.
    rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
    events = false;
  } else if (type == kqiTYPE_QMGR) {
    if (zapCheckValidName(name, zapNAME_BLANK_OK, nullptr) != 0 || name[0] != ' ') {
      rc = lrcE_NAME_NOT_VALID_FOR_TYPE;
      events = false;
    }
  } else if (zapCheckValidName(name, 0, nullptr) != 0) {
    rc = isQueue(type) && name[0] == ' ' && remote ? lrcE_REMOTE_Q_NAME_ERROR
                                                   : lrcE_UNKNOWN_OBJECT_NAME;
    c->EventReason = rc & 0xffff;
  }

  HQC hq = NULL_HQC;
  KHOB* h = nullptr;
  if (rc == 0) {
    rc = kqiAllocateObjectHandle(c, od, &hq, name, qmgr);
    h = rc == 0 ? kqiHandle(hq) : nullptr;
    if (rc == 0 && h == nullptr) rc = krcE_UNEXPECTED_ERROR;
  }
  if (h != nullptr) {
    h->FOtherQmgr = otherQmgr;
    rc = isQueue(type) ? kqiOpenQueue(context, c, putOne, od, options, h, openFlags)
                       : kqiOpenNonQueue(context, c, od, options, h, openFlags);
    // A queue not defined here may be published by another queue manager
    // of the name service: opened there, for output only.
    if (rc == lrcE_UNKNOWN_OBJECT_NAME && isQueue(type) && !remote) {
      char owner[kqiNAME_LEN];
      if (kqiLookupPublicQueue(context, name, owner) == 0) {
        memcpy(h->ObjectQMgrName, owner, kqiNAME_LEN);
        if ((options & 0xff) != kqiOO_OUTPUT) {
          rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
          events = false;
        } else {
          VKOD copy = *od;
          memcpy(copy.ObjectQMgrName, owner, kqiNAME_LEN);
          rc = kqiOpenQueue(context, c, putOne, &copy, options, h, openFlags);
          if (rc == 0) {
            memcpy(copy.ObjectQMgrName, od->ObjectQMgrName, kqiNAME_LEN);
            *od = copy;
          }
        }
      }
    }
    if (rc == 0) {
      *object = hq;
    } else {
      kqiFreeObjectHandle(c, h);
    }
  }

  if (rc == lrcE_PUT_INHIBITED) c->EventReason = 2051;
  if (rc != 0 && events && !zutIsStop(rc)) {
    KEVD& d = c->EventData;
    if (rc == lrcE_NOT_AUTHORIZED && type != kqiTYPE_QMGR) {
      c->EventReason = 2035;
      d.Qualifier = 2;
      d.OpenOptions = options;
      memcpy(d.UserId,
             (options & kqiOO_ALTERNATE_USER) != 0 ? od->AlternateUserId
                                                   : reinterpret_cast<const char*>(c->UserIdentity),
             kqiUSER_ID_LEN);
    }
    // An object that is not defined, of any type, is a local error.
    if (rc == lrcE_UNKNOWN_OBJECT_NAME && c->EventReason == 0) c->EventReason = 2085;
    d.ObjectType = isQueue(type) ? 1 : 3;
    memcpy(d.ObjectName, name, kqiNAME_LEN);
    memcpy(d.ObjectQMgrName, qmgr, kqiNAME_LEN);
    const xcsRC event = kqiErrorEvent(context, c, nullptr);
    if (zutIsStop(event)) rc = event;
  }
  if (rc != 0) {
    ++od->InvalidDestCount;
  } else if (h->RemoteDestination != 0) {
    ++od->UnknownDestCount;
  } else {
    ++od->KnownDestCount;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiOpenQueue(KernelCallerContext* context, KCON* connection, u32 putOne,
                           VKOD* od, u32 options, KHOB* handle, u32* openFlags) {
  XTR_FUNCTION(fn13::kqiOpenQueue);
  KCON* c = connection;
  KHOB* h = handle;
  const bool reads = (options & kqiOO_READ) != 0;
  const bool uses = (options & (kqiOO_READ | kqiOO_OUTPUT)) != 0;
  HSHMEMB q = NULL_HSHMEMB;
  xcsRC rc = kqiSetupQPath(context, c, od, options, h, &q);
  bool created = false;
  if (rc == krcI_MODEL_QUEUE) {
    if (putOne != 0 || od->RecsPresent != 0) {
      apiUnlockQHandle(context, q, apiLOCK_ENTRY);
      kqiDeleteQPath(context, c, h);
      XTR_RETURN(lrcE_Q_TYPE_ERROR);
    }
    HSHMEMB made = NULL_HSHMEMB;
    rc = kqiOpenModel(context, c, h, od, options, q, &made);
    if (rc != 0) {
      kqiCloseQueue(context, c, h, kqiCO_NONE);
      kqiDeleteQPath(context, c, h);
      XTR_RETURN(rc);
    }
    q = made;
    created = true;
  } else if (rc != 0) {
    XTR_RETURN(rc);
  }
  LQH* e = zslBlock<LQH>(q);
  h->ResolvedQueueEntry = q;
  if (KHOBLocal* local = kqiHandleLocal(h); local != nullptr) local->ResolvedQueueAddress = e;
  h->OpenPending = 0;
  handleIdentity(c, od, options, h->HandleIdentity);

  rc = kqiSetOpenOptions(c, h, e, options);
  if (rc == 0 && uses && e->LiveQ.QueueLoaded == 0) {
    e->LiveQ.QueueLoaded = 1;
    rc = passed(fn13::kqiOpenQueue, 0, apiLoadQueue(context, q), {lrcE_OBJECT_DAMAGED});
  }
  if (rc == 0 && reads) rc = kqiInitWaiters(e);
  if (rc == 0 && (options & kqiOO_BROWSE) != 0) {
    rc = passed(fn13::kqiOpenQueue, 1, apiBrowseCreate(context, q, &h->BrowseCursor),
                {lrcE_OBJECT_DAMAGED});
  }
  if (rc == 0 && (options & kqiOO_INPUT) != 0 && kqiInputCount(e) == 1) {
    // The queue's first reader: the triggers of the queues it serves as
    // initiation queue; the entry is released there.
    kqiTriggersFromInitQ(context, c, e);
  } else {
    apiUnlockQHandle(context, q, apiLOCK_ENTRY);
  }
  if (rc != 0) {
    kqiCloseQueue(context, c, h, kqiCO_NONE);
    kqiDeleteQPath(context, c, h);
    XTR_RETURN(rc);
  }
  *openFlags = kqiOPEN_QUEUE | (h->RemoteDestination != 0 ? kqiOPEN_REMOTE : 0) |
               (created ? kqiOPEN_DYNAMIC : 0);
  const bool deferred = h->ClusterDeferred != 0;
  memcpy(od->ResolvedQName, deferred ? h->ClusterQName : h->ResolvedQName, kqiNAME_LEN);
  memcpy(od->ResolvedQMgrName, deferred ? h->ClusterQMgrName : h->ResolvedQMgrName, kqiNAME_LEN);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetOpenOptions(KCON* connection, KHOB* handle, LQH* entry, u32 options) {
  XTR_FUNCTION(fn13::kqiSetOpenOptions);
  u32 o = options;
  if ((o & kqiOO_INPUT_AS_Q_DEF) != 0) {
    // The queue's default share option holds 0x2 or 0x4; any other word is
    // taken as shared.
    const u32 share = attr(entry, kqiQA_DEFSOPT) == kqiOO_INPUT_EXCLUSIVE ? kqiOO_INPUT_EXCLUSIVE
                                                                          : kqiOO_INPUT_SHARED;
    o = (o & ~kqiOO_INPUT_AS_Q_DEF) | share;
  }
  if (attr(entry, kqiQA_SHARE) == 0 && (o & kqiOO_INPUT_SHARED) != 0) {
    o = (o & ~kqiOO_INPUT_SHARED) | kqiOO_INPUT_EXCLUSIVE;
  }
  const u32 share = entry->LiveQ.InputShare;
  if (((o & kqiOO_INPUT_EXCLUSIVE) != 0 && share != 0) || ((o & kqiOO_INPUT) != 0 && share == 2)) {
    XTR_RETURN(lrcE_OBJECT_IN_USE);
  }
  XTR_RETURN(kqiSetOpenStateByMagic(connection, handle, entry, o));
}

XCS_API xcsRC kqiOpenModel(KernelCallerContext* context, KCON* connection, KHOB* handle,
                           VKOD* od, u32 options, HSHMEMB model, HSHMEMB* entry) {
  XTR_FUNCTION(fn13::kqiOpenModel);
  KCON* c = connection;
  KHOB* h = handle;
  const LQH* m = zslBlock<LQH>(model);
  u32 mask = (options & kqiOO_INQUIRE) != 0 ? 0 : kqiAUTH_DISPLAY;
  if (m != nullptr && attr(m, kqiQA_USAGE) == 1 && (options & kqiOO_OUTPUT) != 0) {
    mask |= kqiAUTH_SET_ALL_CONTEXT;
  }
  if ((options & kqiOO_ALTERNATE_USER) != 0) mask |= kqiAUTH_ALTERNATE_USER;
  u8 identity[kqiIDENTITY_LEN], alternate[kqiIDENTITY_LEN];
  handleIdentity(c, od, options, identity);
  kqiAlternateIdentity(od, alternate);
  kqiSetCheckedObjectFile(context, m);
  xcsRC rc = kqiAuthorityChecks(context, identity, kqiAuthorityFlags(c), h->ObjectName,
                                kqiTYPE_MODEL_QUEUE, alternate, mask, 1);
  kqiClearCheckedObjectFile(context);
  if (rc != 0) {
    apiUnlockQHandle(context, model, apiLOCK_ENTRY);
    XTR_RETURN(rc);
  }

  h->Owner = 1;
  HSHMEMB made = NULL_HSHMEMB;
  char newName[kqiNAME_LEN];
  // The catalogue releases the model's entry and holds the catalogue lock
  // for the new zombie.
  rc = apiRaiseZombieQueue(context, model, od->DynamicQName, &made, newName);
  if (rc == 0 && zapCheckValidName(newName, 0, nullptr) != 0) {
    // The made name is one queue name whatever the pattern gave.
    xcsPDCR(fn13::kqiOpenModel, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
    apiDeleteZombieQueue(context, made);
    rc = krcE_UNEXPECTED_ERROR;
  }
  if (rc != 0) releaseIfHeld(context, model);
  LQH* e = rc == 0 ? zslBlock<LQH>(made) : nullptr;
  if (rc == 0 && e == nullptr) {
    apiUnlockQHandle(context, made, apiLOCK_CATALOGUE);
    rc = xecS_E_INVALID_HSMB;
  }
  if (rc == 0) {
    memcpy(h->ResolvedQName, newName, kqiNAME_LEN);
    h->DeleteOnClose = 1;
    e->LiveQ.DeletePending = 1;
    h->ResolvedQueueEntry = made;
    if (KHOBLocal* local = kqiHandleLocal(h); local != nullptr) local->ResolvedQueueAddress = e;
    h->OpenPending = 0;
    rc = apiCreateDynamicQueue(context, model, made, identity);
  }
  if (rc == 0) {
    // The new queue is locked: counted as the path's only step.
    kqiIncOpenCountByMagic(c, h, &h->QueuePath[0], e);
    h->QueuePath[0].ChangeNumberSeen = e->LiveQ.ChangeNumber;
    h->ShortPath = 1;
    e->LiveQ.DeletePending = 0;
    h->DeleteOnClose = 0;
    memcpy(h->ObjectName, newName, kqiNAME_LEN);
    memcpy(h->ResolvedQMgrName, localQMgr(), kqiNAME_LEN);
    memcpy(od->ObjectName, newName, kqiNAME_LEN);
    memcpy(od->ObjectQMgrName, localQMgr(), kqiNAME_LEN);
    *entry = made;
    XTR_RETURN(0);
  }
  switch (rc) {
    case arcE_USER_NOT_FOUND:
      rc = lrcE_NOT_AUTHORIZED;
      break;
    case arcE_OUT_OF_QIDS:
      rc = krcE_RESOURCE_PROBLEM;
      break;
    default:
      rc = passed(fn13::kqiOpenModel, 0, rc,
                  {lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_S_OS_OBJECT_EXISTS, lrcE_DYNAMIC_Q_NAME_ERROR,
                   lrcE_NOT_AUTHORIZED, lrcE_OBJECT_ALREADY_EXISTS, lrcE_SECURITY_ERROR});
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiOpenDistList(KernelCallerContext* context, u32 putOne, KCON* connection,
                              VKOD* od, VKOR* records, VKRR* responses, u32 options,
                              HQC* object, u32* openFlags, u32* count, u32* compCode,
                              u32* reason) {
  XTR_FUNCTION(fn13::kqiOpenDistList);
  KCON* c = connection;
  char savedName[kqiNAME_LEN], savedQMgr[kqiNAME_LEN];
  memcpy(savedName, od->ObjectName, sizeof savedName);
  memcpy(savedQMgr, od->ObjectQMgrName, sizeof savedQMgr);
  *count = 0;
  const u32 n = static_cast<u32>(od->RecsPresent);
  KHOB* first = nullptr;
  KHOB* last = nullptr;
  xcsRC firstCode = 0, rc = 0;
  bool mixed = false;
  for (u32 i = 0; i < n; ++i) {
    VKOR& r = records[i];
    zutBlankPad(r.ObjectName, kqiNAME_LEN);
    zutBlankPad(r.ObjectQMgrName, kqiNAME_LEN);
    memcpy(od->ObjectName, r.ObjectName, kqiNAME_LEN);
    memcpy(od->ObjectQMgrName, r.ObjectQMgrName, kqiNAME_LEN);
    HQC hq = NULL_HQC;
    KHOB* member = nullptr;
    if (zapCheckValidName(r.ObjectQMgrName, zapNAME_BLANK_OK, nullptr) != 0) {
      rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    } else {
      u32 defaulted = 0;
      if (r.ObjectQMgrName[0] == ' ') {
        memcpy(r.ObjectQMgrName, localQMgr(), kqiNAME_LEN);
        memcpy(od->ObjectQMgrName, localQMgr(), kqiNAME_LEN);
        defaulted = 1;
      }
      if (first != nullptr && kqiSameName(r.ObjectName, first->ObjectName) &&
          kqiSameName(r.ObjectQMgrName, first->ObjectQMgrName)) {
        // The first member again: a copy of its state, no open of its own.
        rc = kqiAllocateObjectHandle(c, od, &hq, r.ObjectName, r.ObjectQMgrName);
        member = rc == 0 ? kqiHandle(hq) : nullptr;
        if (member != nullptr) {
          const size_t from = offsetof(KHOB, ObjectType), to = offsetof(KHOB, ListIndex);
          memcpy(reinterpret_cast<u8*>(member) + from, reinterpret_cast<const u8*>(first) + from,
                 to - from);
          member->ListFlags |= kqiLIST_COPY;
          const KHOBLocal* fl = kqiHandleLocal(first);
          KHOBLocal* ml = kqiHandleLocal(member);
          if (fl != nullptr && ml != nullptr) ml->ResolvedQueueAddress = fl->ResolvedQueueAddress;
          if (first->RemoteDestination != 0) {
            ++od->UnknownDestCount;
          } else {
            ++od->KnownDestCount;
          }
        } else if (rc == 0) {
          rc = krcE_UNEXPECTED_ERROR;
        }
      } else {
        u32 flags = 0;
        rc = kqiOpenIt(context, putOne, defaulted, c, od, options, &hq, &flags, r.ObjectName,
                       r.ObjectQMgrName);
        member = rc == 0 ? kqiHandle(hq) : nullptr;
        if (rc == 0 && first == nullptr) *openFlags = flags;
      }
    }
    u32 cc = 0, why = 0;
    kqiSetCompletion(fn13::kpiVKOPEN, 1, rc, &cc, &why);
    responses[i].CompCode = static_cast<VKLONG>(cc);
    responses[i].Reason = static_cast<VKLONG>(zutIsStop(why) ? xcsVKRC_UNEXPECTED_ERROR : why);
    if (member != nullptr) {
      ++*count;
      member->ListIndex = i;
      if (first == nullptr) {
        first = member;
        *object = hq;
      } else if (KHOBLocal* l = kqiHandleLocal(last); l != nullptr) {
        l->ListNext = member;
      }
      last = member;
    }
    if (i == 0) {
      firstCode = rc;
    } else if (rc != firstCode) {
      mixed = true;
    }
  }
  memcpy(od->ObjectName, savedName, sizeof savedName);
  memcpy(od->ObjectQMgrName, savedQMgr, sizeof savedQMgr);
  if (mixed) {
    *compCode = *count > 0 ? 1 : 2;
    *reason = lrcW_MULTIPLE_REASONS & 0xffff;
  } else {
    kqiSetCompletion(fn13::kpiVKOPEN, 1, rc, compCode, reason);
  }

  // Members through one transmission queue that takes distribution lists
  // form a group for the list's put.
  for (KHOB* m = first; m != nullptr;) {
    KHOBLocal* ml = kqiHandleLocal(m);
    m->ListCount = n;
    if ((m->ListFlags & kqiLIST_GROUPED) == 0) {
      m->ListFlags |= kqiLIST_GROUPED;
      const LQH* x = zslBlock<LQH>(m->ResolvedQueueEntry);
      if (m->RemoteDestination != 0 && x != nullptr && attr(x, kqiQA_DISTL) == 1) {
        KHOB* tail = m;
        for (KHOB* o = ml != nullptr ? ml->ListNext : nullptr; o != nullptr;) {
          KHOBLocal* ol = kqiHandleLocal(o);
          if ((o->ListFlags & kqiLIST_GROUPED) == 0 && o->RemoteDestination != 0 &&
              xcsSameHSHMEMB(o->ResolvedQueueEntry, m->ResolvedQueueEntry) &&
              memcmp(x->ObjName, "SYSTEM.CLUSTER.TRANSMIT.QUEUE ", 30) != 0) {
            if (KHOBLocal* tl = kqiHandleLocal(tail); tl != nullptr) tl->XmitGroupNext = o;
            o->ListFlags |= kqiLIST_GROUPED;
            tail = o;
          }
          o = ol != nullptr ? ol->ListNext : nullptr;
        }
      }
    }
    m = ml != nullptr ? ml->ListNext : nullptr;
  }
  XTR_RETURN(rc);
}
