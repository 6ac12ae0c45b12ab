// Kernel verbs: name resolution and queue paths.
//
// The name an open gives (a queue name and a queue-manager name) is
// resolved to the queue the handle works on: a local queue, a
// transmission queue towards another queue manager, or, for an open that
// only inquires or sets, an alias or remote definition itself.  Every
// definition passed is a step of the handle's path of five elements: its
// authority checked, its open count raised by the handle (through the
// intent records of ktlkmagc) and its change number noted.  Each step
// holds the lock of the entry it works on and releases it before it locks
// the next one (a remote definition stays locked until its transmission
// queue's name is copied); a failing step leaves nothing of its own
// locked, and a failed set-up releases the whole path.  Names not defined
// here are handed to the cluster code (ktlkfnca) at fixed points.
//
// The rules of the error-event data every failing step records, and the
// small helpers the open and close share, are here too.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "vkapi.h"
#include "zsq.h"

namespace {

const char* localQMgr() { return labpSessionAnchor->QMgrName; }
// Each attribute offset is a byte offset into one record layout, so the same kqiQA_ constants
// serve a live entry's Attributes and a copied record.
u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }
u32 attr(const u8* record, u32 offset) { return aocAttrWord(record, offset); }
const char* field(const LQH* e, u32 offset) {
  return reinterpret_cast<const char*>(e->Attributes + offset);
}
const char* field(const u8* record, u32 offset) {
  return reinterpret_cast<const char*>(record + offset);
}
// Tells a transmission queue from a copied record. Callers use it before they hold the lock, so
// type and usage are tested again on the locked entry afterwards.
bool xmitQueue(const u8* record) {
  return attr(record, kqiQA_TYPE) == kqiQTYPE_LOCAL && attr(record, kqiQA_USAGE) == 1;
}

// An entry of this process by its handle: null unless it reads "LQH ".
LQH* entryOf(const HSHMEMB& h) {
  LQH* e = xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<LQH>(h);
  // Callers turn the null result into queue type 0, which matches none of the types they handle,
  // so a bad handle ends in their error branch without being read.
  return e != nullptr && memcmp(e->StrucId, "LQH ", 4) == 0 ? e : nullptr;
}

xcsRC unlock(KernelCallerContext* context, const HSHMEMB& h) {
  return apiUnlockQHandle(context, h, apiLOCK_ENTRY);
}

// An entry found and locked but damaged is released again: the step
// fails with the damage.
xcsRC woundedReleased(KernelCallerContext* context, const HSHMEMB& h) {
  unlock(context, h);
  return lrcE_OBJECT_DAMAGED;
}

// A code the step does not expect: recorded and 0x20800893; the codes
// already reported below (the stop codes among them) pass unchanged.
xcsRC unexpected(fn13::Row function, u32 probe, xcsRC rc) {
  // Zero passes through as well, so the result of an unlock can be wrapped directly without
  // testing it first.
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  return kqiUnexpectedCode(function, probe, rc);
}

bool oneOf(xcsRC rc, std::initializer_list<xcsRC> codes) {
  for (const xcsRC c : codes) {
    if (rc == c) return true;
  }
  return false;
}

// A step counted on the next free element of the path.
xcsRC countStep(KCON* c, KHOB* h, LQH* e, u32* index) {
  // Five elements cover the longest route: a queue-manager alias leading here, an alias queue, a
  // remote definition, the queue manager object for DEFXMITQ and the transmission queue. With
  // *index at 4 the last element is used and *index becomes 5; a further step is refused before it
  // writes past the array.
  if (*index >= kqiPATH_ELEMENTS) {
    xcsPDCR(fn13::kqiSetupQPath, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(*index), nullptr, 0);
    return krcE_UNEXPECTED_ERROR;
  }
  KQPE* element = &h->QueuePath[*index];
  kqiIncOpenCountByMagic(c, h, element, e);
  // Read while the caller still holds the entry's lock, so the number belongs to the definition
  // this step has just used.
  element->ChangeNumberSeen = e->LiveQ.ChangeNumber;
  ++*index;
  return 0;
}

// An authority check with the open options: with the alternate-user step,
// or without it (it was made, or is not wanted here).
xcsRC checkOpen(KernelCallerContext* context, KCON* c, const VKOD* od, const char* name,
                u32 type, u32 options, bool alternateStep) {
  u8 alternate[kqiIDENTITY_LEN];
  kqiAlternateIdentity(od, alternate);
  // The last argument is inverted: 0 asks for the alternate-user step and 1 leaves it out.
  return kqiAuthorityChecks(context, c->UserIdentity, kqiAUTH_OPEN_OPTIONS | kqiAuthorityFlags(c),
                            name, type, alternate, options, alternateStep ? 0 : 1);
}

// A local transmission queue opened for output needs set-all-context
// authority on its own name, as its own type.
xcsRC checkXmitForOutput(KernelCallerContext* context, KCON* c, const VKOD* od, const LQH* e,
                         u32 options) {
  // Any other queue, or an open without the output option, passes with no check at all.
  if ((options & kqiOO_OUTPUT) == 0 || attr(e, kqiQA_USAGE) != 1) return 0;
  // The checked object is set only around this one check and is cleared whether or not the check
  // succeeds, so that it does not carry over into the next one.
  kqiSetCheckedObjectFile(context, e);
  const xcsRC rc =
      checkOpen(context, c, od, field(e, kqiQA_NAME), e->ObjType, kqiOO_SET_ALL_CONTEXT, false);
  kqiClearCheckedObjectFile(context);
  return rc;
}

void setResolved(KHOB* h, const char* queue, const char* qmgr) {
  // Both copies take the full kqiNAME_LEN bytes, so the arguments must be whole name fields or
  // buffers of that size, not short strings.
  memcpy(h->ResolvedQName, queue, kqiNAME_LEN);
  memcpy(h->ResolvedQMgrName, qmgr, kqiNAME_LEN);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------

void kqiNoteEvent(KCON* c, u32 reason, const char* objectName, const KqiEventFields& more) {
  // Optional fields the caller leaves out are not written and keep what they held. The object name
  // is copied at full length, and callers here pass the name the application opened, not an
  // intermediate one, except that the 2085 event gives the name being resolved.
  c->EventReason = reason;
  KEVD& d = c->EventData;
  memcpy(d.ObjectName, objectName, kqiNAME_LEN);
  d.ObjectType = 1;
  if (more.BaseName != nullptr) memcpy(d.BaseName, more.BaseName, kqiNAME_LEN);
  if (more.XmitQName != nullptr) memcpy(d.XmitQName, more.XmitQName, kqiNAME_LEN);
  if (more.QueueType != 0) d.QueueType = more.QueueType;
}

void kqiAlternateIdentity(const VKOD* od, u8* identity) {
  // The buffer must hold kqiIDENTITY_LEN bytes: the user id comes first and the security id fills
  // the rest.
  memcpy(identity, od->AlternateUserId, kqiUSER_ID_LEN);
  memcpy(identity + kqiUSER_ID_LEN, od->AlternateSecurityId, kqiIDENTITY_LEN - kqiUSER_ID_LEN);
}

void kqiAlternateIdentity(const LOS* selector, u8* identity) {
  memcpy(identity, selector->AlternateUserId, kqiUSER_ID_LEN);
  memcpy(identity + kqiUSER_ID_LEN, selector->AlternateSecurityId,
         kqiIDENTITY_LEN - kqiUSER_ID_LEN);
}

bool kqiHoldsCatalogueLock() {
  const APAB* p = apiProcessArea();
  u32 owned = 0;
  // A missing process area or a failed query counts as not holding the lock, which makes
  // kqiDeleteQPath try to take it.
  return p != nullptr && xcsQueryMutexSem(p->CatalogueMutex, &owned) == 0 && owned != 0;
}

bool kqiBlankName(const char* name) {
  // Stops at a null or at the full length, so names need no terminator. An empty name and 48
  // spaces are both blank, but a space followed by a letter is not.
  for (u32 i = 0; i < kqiNAME_LEN && name[i] != '\0'; ++i) {
    if (name[i] != ' ') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The path.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiSetupQPath(KernelCallerContext* context, KCON* connection, VKOD* od,
                            u32 options, KHOB* handle, HSHMEMB* entry) {
  XTR_FUNCTION(fn13::kqiSetupQPath);
  // Counts the path elements in use. The resolvers share it by pointer, so steps made by nested
  // calls follow one another in QueuePath.
  u32 index = 0;
  char name[kqiNAME_LEN];
  // The resolvers work on a copy; the handle keeps the name as opened, which the error events
  // report.
  memcpy(name, handle->ObjectName, sizeof name);
  xcsRC rc = kqiSameName(handle->ObjectQMgrName, localQMgr())
                 ? kqiResolveHereQName(context, connection, name, od, options, handle, entry,
                                       &index)
                 : kqiResolveFarQName(context, connection, name, handle->ObjectQMgrName, od,
                                      options, handle, entry, &index);
  // A model queue is not a failure: its entry comes back still locked and uncounted, for the
  // caller to deal with. On success too, *entry is returned locked.
  if (rc == 0 || rc == krcI_MODEL_QUEUE) {
    // A local queue opened directly uses one element and is short; an alias over a local queue
    // uses two and is not.
    handle->ShortPath = index < 2 ? 1 : 0;
  } else {
    // Takes back the counts of the steps that did succeed. Its own result is dropped so that the
    // caller sees the code that stopped the resolution.
    kqiDeleteQPath(context, connection, handle);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiResolveHereQName(KernelCallerContext* context, KCON* connection, char* name,
                                  VKOD* od, u32 options, KHOB* handle, HSHMEMB* entry,
                                  u32* index) {
  XTR_FUNCTION(fn13::kqiResolveHereQName);
  XTR_PARMS("Name:%.48s Options:%x", name, options);
  KCON* c = connection;
  HSHMEMB q = NULL_HSHMEMB;
  xcsRC rc = checkOpen(context, c, od, name, static_cast<u32>(od->ObjectType), options, true);
  // An unknown name in the authority check does not end the open yet, because the cluster code may
  // still know the queue.
  if (rc == 0 || rc == lrcE_UNKNOWN_OBJECT_NAME) {
    rc = (c->ConnectOptions & kqiCNO_CLUSTER_ROUTING) != 0
             ? kqiBralenOpenRemote(context, c, name, options, od, &q, handle)
             : kqiBralenLockQueue(context, c, name, options, od, &q, handle, 1);
  }
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    kqiNoteEvent(c, 2085, name);
    XTR_RETURN(rc);
  }
  // These are expected refusals, returned as they stand. No event is noted here and there is no
  // unlock, unlike the wounded case below, where the entry came back locked.
  if (oneOf(rc, {lrcE_OPTIONS_ERROR, lrcE_NOT_AUTHORIZED, lrcE_PUT_INHIBITED, lrcE_SECURITY_ERROR,
                 lrcE_STOPPED_BY_CLUSTER_EXIT, lrcE_CLUSTER_RESOLUTION_ERROR, lrcE_OBJECT_DAMAGED,
                 lrcE_CLUSTER_EXIT_ERROR, lrcE_CLUSTER_PUT_INHIBITED})) {
    XTR_RETURN(rc);
  }
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(woundedReleased(context, q));
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveHereQName, 0, rc));
  LQH* e = entryOf(q);
  const u32 type = e != nullptr ? attr(e, kqiQA_TYPE) : 0;
  // True when no option outside the inquire and set bits is given; adding kqiOO_OUTPUT, for
  // example, makes it false and the definition is followed to its target.
  const bool inquireOnly = (options & ~kqiOO_INQUIRE_SET) == 0;
  switch (type) {
    case kqiQTYPE_LOCAL:
      // Authority comes before the count, so a refused open leaves nothing to take back for this
      // queue.
      rc = checkXmitForOutput(context, c, od, e, options);
      if (rc == 0) rc = countStep(c, handle, e, index);
      if (rc != 0) {
        // Only this step's lock is released here; counts of earlier steps are left to
        // kqiSetupQPath.
        unlock(context, q);
        XTR_RETURN(rc);
      }
      // For a handle the cluster code has bound, the resolved names are left alone.
      if (handle->ClusterBound == 0) setResolved(handle, name, localQMgr());
      *entry = q;
      XTR_RETURN(0);
    case kqiQTYPE_MODEL:
      *entry = q;
      XTR_RETURN(krcI_MODEL_QUEUE);
    case kqiQTYPE_ALIAS:
    case kqiQTYPE_REMOTE:
      // The definition is counted before its target is looked up, so it takes the path element
      // ahead of the target's.
      rc = countStep(c, handle, e, index);
      if (rc != 0) {
        unlock(context, q);
        XTR_RETURN(rc);
      }
      // Opened only to inquire or set, the definition itself is the object.
      if (inquireOnly) {
        setResolved(handle, name, localQMgr());
        *entry = q;
        XTR_RETURN(0);
      }
      if (type == kqiQTYPE_REMOTE) {
        // The definition is passed on still locked, and the called method takes over releasing it.
        XTR_RETURN(kqiResolveRemoteQ(context, c, q, od, options, handle, entry, index));
      } else {
        char base[kqiNAME_LEN];
        // The field points into the entry, so the base name must be copied before the lock goes.
        memcpy(base, field(e, kqiQA_TARGQ), sizeof base);
        rc = unlock(context, q);
        if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveHereQName, 2, rc));
        XTR_RETURN(kqiResolveAliasQDefn(context, c, base, od, options, handle, entry, index));
      }
    default: {
      DumpChain* chain = nullptr;
      // The dump is attached only when there is an entry to show; a null one arrives here as type
      // 0.
      if (e != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "Here's the bad QHandle", e, 576);
      xcsPDCR(fn13::kqiResolveHereQName, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(type), chain, 0);
      unlock(context, q);
      XTR_RETURN(krcE_UNEXPECTED_ERROR);
    }
  }
}

XCS_API xcsRC kqiResolveAliasQDefn(KernelCallerContext* context, KCON* connection,
                                   char* baseName, VKOD* od, u32 options, KHOB* handle,
                                   HSHMEMB* entry, u32* index) {
  XTR_FUNCTION(fn13::kqiResolveAliasQDefn);
  XTR_PARMS("Base:%.48s", baseName);
  KCON* c = connection;
  HSHMEMB q = NULL_HSHMEMB;
  xcsRC rc = kqiBralenLockQueue(context, c, baseName, options, od, &q, handle, 0);
  if (oneOf(rc, {lrcE_PUT_INHIBITED, lrcE_CLUSTER_RESOLUTION_ERROR, lrcE_CLUSTER_PUT_INHIBITED})) {
    XTR_RETURN(rc);
  }
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(woundedReleased(context, q));
  if (rc == lrcE_ALIAS_BASE_Q_TYPE_ERROR || rc == lrcE_UNKNOWN_OBJECT_NAME) {
    // The missing queue is the alias's base, not the name opened, so the code changes. The low 16
    // bits of the code serve as the event reason, which lets both errors share one call.
    rc = rc == lrcE_UNKNOWN_OBJECT_NAME ? lrcE_UNKNOWN_ALIAS_BASE_Q : rc;
    kqiNoteEvent(c, rc & 0xffff, handle->ObjectName, {.BaseName = baseName});
    XTR_RETURN(rc);
  }
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveAliasQDefn, 0, rc));
  LQH* e = entryOf(q);
  const u32 type = e != nullptr ? attr(e, kqiQA_TYPE) : 0;
  if (type == kqiQTYPE_LOCAL) {
    rc = checkXmitForOutput(context, c, od, e, options);
    if (rc == 0) rc = countStep(c, handle, e, index);
    if (rc != 0) {
      unlock(context, q);
      XTR_RETURN(rc);
    }
    // The resolved name is the base queue's own, so an open of alias A over local queue B reports
    // B.
    if (handle->ClusterBound == 0) setResolved(handle, field(e, kqiQA_NAME), localQMgr());
    *entry = q;
    XTR_RETURN(0);
  }
  if (type == kqiQTYPE_REMOTE) {
    rc = countStep(c, handle, e, index);
    if (rc != 0) {
      unlock(context, q);
      XTR_RETURN(rc);
    }
    XTR_RETURN(kqiResolveRemoteQ(context, c, q, od, options, handle, entry, index));
  }
  // A model or another alias is no base.
  unlock(context, q);
  kqiNoteEvent(c, 2001, handle->ObjectName, {.BaseName = baseName, .QueueType = type});
  XTR_RETURN(lrcE_ALIAS_BASE_Q_TYPE_ERROR);
}

XCS_API xcsRC kqiResolveRemoteQ(KernelCallerContext* context, KCON* connection,
                                HSHMEMB definition, VKOD* od, u32 options, KHOB* handle,
                                HSHMEMB* entry, u32* index) {
  XTR_FUNCTION(fn13::kqiResolveRemoteQ);
  KCON* c = connection;
  LQH* e = entryOf(definition);
  xcsRC rc = 0;
  if (e == nullptr) {
    rc = unexpected(fn13::kqiResolveRemoteQ, 1, xecS_E_INVALID_HSMB);
  } else if ((options & kqiOO_READ) != 0) {
    rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
  } else if (kqiBlankName(field(e, kqiQA_RNAME))) {
    rc = lrcE_REMOTE_Q_NAME_ERROR;
    kqiNoteEvent(c, 2184, handle->ObjectName);
  } else if (kqiBlankName(field(e, kqiQA_RQMNAME)) ||
             kqiSameName(field(e, kqiQA_RQMNAME), localQMgr())) {
    rc = lrcE_UNKNOWN_REMOTE_Q_MGR;
    kqiNoteEvent(c, 2087, handle->ObjectName);
  }
  if (rc != 0) {
    // The definition came in locked, so each refusal above releases it at this one place.
    unlock(context, definition);
    XTR_RETURN(rc);
  }
  // Must come before kqiResolveToXmitQ, which unlocks the definition these fields point into.
  setResolved(handle, field(e, kqiQA_RNAME), field(e, kqiQA_RQMNAME));
  XTR_RETURN(kqiResolveToXmitQ(context, c, definition, od, options, 1, handle, entry, index));
}

XCS_API xcsRC kqiResolveToXmitQ(KernelCallerContext* context, KCON* connection,
                                HSHMEMB definition, VKOD* od, u32 options, u32 fromRemote,
                                KHOB* handle, HSHMEMB* entry, u32* index) {
  XTR_FUNCTION(fn13::kqiResolveToXmitQ);
  KCON* c = connection;
  const LQH* d = entryOf(definition);
  if (d == nullptr) XTR_RETURN(unexpected(fn13::kqiResolveToXmitQ, 2, xecS_E_INVALID_HSMB));
  char xmitq[kqiNAME_LEN], rqmname[kqiNAME_LEN];
  memcpy(rqmname, field(d, kqiQA_RQMNAME), sizeof rqmname);
  // The definition's own transmission queue, else the one named after its
  // queue manager.
  const bool fromRqmname = kqiBlankName(field(d, kqiQA_XMITQ));
  memcpy(xmitq, fromRqmname ? rqmname : field(d, kqiQA_XMITQ), sizeof xmitq);
  xcsRC rc = unlock(context, definition);
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveToXmitQ, 3, rc));

  u8 attrs[aocATTR_MAX];
  // A first look without a lock, which fills attrs only. The queue is looked up again with the
  // lock once its final name is known.
  rc = apiEnquireObject(context, xmitq, kqiTYPE_QUEUE, attrs, nullptr, 0);
  // A queue of that name that is no transmission queue also goes to the cluster code. If the
  // cluster does not know it either, rc stays 0 and the locked look-up below reports the wrong
  // type or usage.
  if ((rc == 0 && !xmitQueue(attrs)) || rc == lrcE_UNKNOWN_OBJECT_NAME) {
    const xcsRC cluster = kqiBralenXmitQNotFound(context, c, od->ObjectName, rqmname, options,
                                                 entry, handle, attrs);
    if (cluster != lrcE_UNKNOWN_OBJECT_NAME) {
      rc = cluster;
      // The cluster code may have chosen a different queue, so the name is taken from the
      // attributes it returned.
      if (rc == 0) memcpy(xmitq, field(attrs, kqiQA_NAME), sizeof xmitq);
    }
  }
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    if (!fromRqmname) {
      kqiNoteEvent(c, 2196, handle->ObjectName, {.XmitQName = xmitq});
      XTR_RETURN(lrcE_UNKNOWN_XMIT_Q);
    }
    rc = kqiResolveViaDefXmitQ(context, c, handle, attrs, index);
    // This code means that no default is defined; the other failures have already noted their own
    // events and pass through.
    if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
      kqiNoteEvent(c, 2087, handle->ObjectName, {.XmitQName = xmitq});
      XTR_RETURN(lrcE_UNKNOWN_REMOTE_Q_MGR);
    }
    if (rc != 0) XTR_RETURN(rc);
    memcpy(xmitq, field(attrs, kqiQA_NAME), sizeof xmitq);
  } else if (rc != 0) {
    XTR_RETURN(unexpected(fn13::kqiResolveToXmitQ, 1, rc));
  }

  // A queue-manager alias's transmission queue is checked as the object
  // opened; a remote definition's is not.
  if (fromRemote == 0 && xmitQueue(attrs)) {
    rc = checkOpen(context, c, od, xmitq, kqiTYPE_QUEUE, options, true);
    if (rc != 0) XTR_RETURN(rc);
  }
  HSHMEMB x = NULL_HSHMEMB;
  // Since the first look the queue may have been deleted or altered, so existence, type and usage
  // are all tested again, now under the lock.
  rc = apiEnquireObject(context, xmitq, kqiTYPE_QUEUE, attrs, &x, apiLOCK_ENTRY);
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(woundedReleased(context, x));
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    if (fromRqmname) {
      kqiNoteEvent(c, 2087, handle->ObjectName);
      XTR_RETURN(lrcE_UNKNOWN_REMOTE_Q_MGR);
    }
    kqiNoteEvent(c, 2196, handle->ObjectName, {.XmitQName = xmitq});
    XTR_RETURN(lrcE_UNKNOWN_XMIT_Q);
  }
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveToXmitQ, 0, rc));
  LQH* t = entryOf(x);
  const u32 type = t != nullptr ? attr(t, kqiQA_TYPE) : 0;
  if (type != kqiQTYPE_LOCAL) {
    unlock(context, x);
    kqiNoteEvent(c, 2091, handle->ObjectName, {.XmitQName = xmitq, .QueueType = type});
    XTR_RETURN(lrcE_XMIT_Q_TYPE_ERROR);
  }
  if (attr(t, kqiQA_USAGE) != 1) {
    unlock(context, x);
    kqiNoteEvent(c, 2092, handle->ObjectName, {.XmitQName = xmitq});
    XTR_RETURN(lrcE_XMIT_Q_USAGE_ERROR);
  }
  handle->RemoteDestination = 1;
  rc = countStep(c, handle, t, index);
  if (rc != 0) {
    unlock(context, x);
    XTR_RETURN(rc);
  }
  *entry = x;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiResolveViaDefXmitQ(KernelCallerContext* context, KCON* connection,
                                    KHOB* handle, u8* attributes, u32* index) {
  XTR_FUNCTION(fn13::kqiResolveViaDefXmitQ);
  KCON* c = connection;
  const HSHMEMB qm = labpSessionAnchor->DataLayerArea.QMgrEntry;
  xcsRC rc = apiLockQHandle(context, qm, apiLOCK_ENTRY);
  // A damaged queue manager entry is still accepted as locked, and its DEFXMITQ is used.
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(unexpected(fn13::kqiResolveViaDefXmitQ, 1, rc));
  LQH* m = entryOf(qm);
  char name[kqiNAME_LEN];
  // Starts out blank, so that a missing entry reads as no default transmission queue.
  memset(name, ' ', sizeof name);
  if (m != nullptr) memcpy(name, field(m, kqiQMA_DEFXMITQ), sizeof name);
  rc = unlock(context, qm);
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveViaDefXmitQ, 1, rc));
  // No event here: the callers turn this code into an unknown queue manager, reason 2087, and note
  // it themselves. The errors further down note their own reasons.
  if (kqiBlankName(name)) XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);

  // The attributes are also the result: on success the callers take the queue's name from them.
  rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, attributes, nullptr, 0);
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    kqiNoteEvent(c, 2197, handle->ObjectName, {.XmitQName = name});
    XTR_RETURN(lrcE_UNKNOWN_DEF_XMIT_Q);
  }
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveViaDefXmitQ, 0, rc));
  if (attr(attributes, kqiQA_TYPE) != kqiQTYPE_LOCAL) {
    kqiNoteEvent(c, 2198, handle->ObjectName, {.XmitQName = name});
    XTR_RETURN(lrcE_DEF_XMIT_Q_TYPE_ERROR);
  }
  if (attr(attributes, kqiQA_USAGE) != 1) {
    kqiNoteEvent(c, 2199, handle->ObjectName, {.XmitQName = name});
    XTR_RETURN(lrcE_DEF_XMIT_Q_USAGE_ERROR);
  }
  // The queue manager object on the path: a change of DEFXMITQ is seen by
  // the handle's path checks.
  rc = apiLockQHandle(context, qm, apiLOCK_ENTRY);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(unexpected(fn13::kqiResolveViaDefXmitQ, 2, rc));
  rc = m != nullptr ? countStep(c, handle, m, index) : krcE_UNEXPECTED_ERROR;
  // The unlock runs whether or not the step was counted, and the worse of the two codes is
  // returned.
  XTR_RETURN(zutWorse(rc, unexpected(fn13::kqiResolveViaDefXmitQ, 2, unlock(context, qm))));
}

XCS_API xcsRC kqiResolveFarQName(KernelCallerContext* context, KCON* connection, char* name,
                                 const char* qmgrName, VKOD* od, u32 options, KHOB* handle,
                                 HSHMEMB* entry, u32* index) {
  XTR_FUNCTION(fn13::kqiResolveFarQName);
  XTR_PARMS("Name:%.48s QMgr:%.48s", name, qmgrName);
  KCON* c = connection;
  char qmgr[kqiNAME_LEN];
  memcpy(qmgr, qmgrName, sizeof qmgr);
  u8 attrs[aocATTR_MAX];
  // A queue named after the queue manager: its transmission queue or a
  // queue-manager alias.  The internal routing modes leave it to the
  // cluster.
  xcsRC rc = (c->ConnectOptions & kqiCNO_CLUSTER_ROUTING) != 0
                 ? lrcE_UNKNOWN_OBJECT_NAME
                 : apiEnquireObject(context, qmgr, kqiTYPE_QUEUE, attrs, nullptr, 0);
  // The order is a local definition, then the cluster, then the default transmission queue.
  // Whichever succeeds leaves its queue in attrs, and the code below treats them alike.
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    rc = kqiBralenFarNotFound(context, c, name, options, od, entry, handle, attrs);
    if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
      rc = kqiResolveViaDefXmitQ(context, c, handle, attrs, index);
      if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
        kqiNoteEvent(c, 2087, handle->ObjectName);
        XTR_RETURN(lrcE_UNKNOWN_REMOTE_Q_MGR);
      }
      if (rc != 0) XTR_RETURN(rc);
    }
  }
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  if (oneOf(rc, {lrcE_OPTIONS_ERROR, lrcE_STOPPED_BY_CLUSTER_EXIT, lrcE_CLUSTER_RESOLUTION_ERROR})) {
    XTR_RETURN(rc);
  }
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveFarQName, 0, rc));

  char found[kqiNAME_LEN];
  // Not necessarily the queue manager's name: asked for QM2 with no such queue and DEFXMITQ set to
  // D, this gives D.
  memcpy(found, field(attrs, kqiQA_NAME), sizeof found);
  // A queue-manager alias is not checked here; the check is made later on what it leads to, in
  // kqiResolveHereQName or kqiResolveToXmitQ.
  if (xmitQueue(attrs)) {
    rc = checkOpen(context, c, od, found, kqiTYPE_LOCAL_QUEUE, options, true);
    if (rc != 0) XTR_RETURN(rc);
  }
  HSHMEMB x = NULL_HSHMEMB;
  rc = apiEnquireObject(context, found, kqiTYPE_QUEUE, attrs, &x, apiLOCK_ENTRY);
  if (rc == arcW_OBJECT_WOUNDED) XTR_RETURN(woundedReleased(context, x));
  if (rc == lrcE_UNKNOWN_OBJECT_NAME) {
    kqiNoteEvent(c, 2087, handle->ObjectName);
    XTR_RETURN(lrcE_UNKNOWN_REMOTE_Q_MGR);
  }
  if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveFarQName, 1, rc));
  LQH* t = entryOf(x);
  const u32 type = t != nullptr ? attr(t, kqiQA_TYPE) : 0;
  if (type == kqiQTYPE_LOCAL) {
    // An ordinary local queue that happens to carry the queue manager's name is no route to it.
    if (attr(t, kqiQA_USAGE) != 1) {
      unlock(context, x);
      kqiNoteEvent(c, 2092, handle->ObjectName, {.XmitQName = found});
      XTR_RETURN(lrcE_XMIT_Q_USAGE_ERROR);
    }
    rc = countStep(c, handle, t, index);
    if (rc != 0) {
      unlock(context, x);
      XTR_RETURN(rc);
    }
    handle->RemoteDestination = 1;
    // The resolved names stay those the application asked for; the transmission queue shows only
    // through *entry and the path.
    if (handle->ClusterBound == 0) setResolved(handle, name, qmgr);
    *entry = x;
    XTR_RETURN(0);
  }
  // Only a remote definition with a blank RNAME is a queue-manager alias. One that names a remote
  // queue describes a queue and cannot stand for a queue manager.
  if (type != kqiQTYPE_REMOTE || !kqiBlankName(field(t, kqiQA_RNAME))) {
    unlock(context, x);
    kqiNoteEvent(c, 2087, handle->ObjectName);
    XTR_RETURN(lrcE_UNKNOWN_REMOTE_Q_MGR);
  }
  // A queue-manager alias.
  rc = countStep(c, handle, t, index);
  if (rc != 0) {
    unlock(context, x);
    XTR_RETURN(rc);
  }
  char rqmname[kqiNAME_LEN];
  memcpy(rqmname, field(t, kqiQA_RQMNAME), sizeof rqmname);
  // The alias leads back here, so the queue is resolved as a local name. Opening Q1 at alias M
  // gives the path M, then Q1. The alias must be unlocked first because the next step locks
  // another entry.
  if (kqiBlankName(rqmname) || kqiSameName(rqmname, localQMgr())) {
    rc = unlock(context, x);
    if (rc != 0) XTR_RETURN(unexpected(fn13::kqiResolveFarQName, 2, rc));
    if (kqiBlankName(rqmname)) handle->FOtherQmgr = 1;
    rc = kqiResolveHereQName(context, c, name, od, options, handle, entry, index);
    if (rc == krcI_MODEL_QUEUE) {
      // A model queue comes back locked, and this route refuses it, so the lock is released and
      // the caller's entry cleared.
      unlock(context, *entry);
      *entry = NULL_HSHMEMB;
      kqiNoteEvent(c, 2057, handle->ObjectName, {.QueueType = kqiQTYPE_MODEL});
      XTR_RETURN(lrcE_Q_TYPE_ERROR);
    }
    XTR_RETURN(rc);
  }
  // The alias's target replaces the name given: Q1 at alias M with RQMNAME QM2 resolves to Q1 at
  // QM2. The alias is still locked and kqiResolveToXmitQ releases it.
  setResolved(handle, name, rqmname);
  XTR_RETURN(kqiResolveToXmitQ(context, c, x, od, options, 0, handle, entry, index));
}

XCS_API xcsRC kqiDeleteQPath(KernelCallerContext* context, KCON* connection, KHOB* handle) {
  XTR_FUNCTION(fn13::kqiDeleteQPath);
  HSHMEMB gone[kqiPATH_ELEMENTS];
  u32 count = 0;
  xcsRC failed = 0;
  // Runs from the last element down to the first, undoing the steps in reverse. The decrement sits
  // in the test because i is unsigned. Unused elements are skipped, so a partly built path is
  // accepted.
  for (u32 i = kqiPATH_ELEMENTS; i-- > 0;) {
    KQPE& element = handle->QueuePath[i];
    if (element.InUse == 0) continue;
    const HSHMEMB q = element.QueueEntry;
    LQH* e = entryOf(q);
    xcsRC rc = e != nullptr ? apiLockQHandle(context, q, apiLOCK_ENTRY) : xecS_E_INVALID_HSMB;
    // A damaged entry is locked all the same, so its count can still be lowered.
    if (rc != 0 && rc != arcW_OBJECT_WOUNDED) {
      // The element keeps its count: nothing is changed without the lock.
      failed = kqiCombineCodes(failed, unexpected(fn13::kqiDeleteQPath, 1, rc));
      continue;
    }
    kqiDecOpenCountByMagic(connection, handle, &element, e);
    // A queue marked for deletion goes when its last open count does. It is only noted here, since
    // the deletion needs the catalogue lock and is done after the entry locks are released.
    if (e->LiveQ.DeletePending != 0 && e->LiveQ.OpenCount == 0) gone[count++] = q;
    // A failure is remembered and the loop goes on, so one bad element does not keep the others
    // counted.
    failed = kqiCombineCodes(failed, unexpected(fn13::kqiDeleteQPath, 2, unlock(context, q)));
  }
  xcsRC rc = 0;
  for (u32 i = 0; i < count; ++i) {
    // Asked again for each queue, so the lock is requested only when it is not already held. If it
    // cannot be had, this queue is passed over and the next one tried.
    if (!kqiHoldsCatalogueLock()) {
      rc = apiLockQHandle(context, gone[i], apiLOCK_CATALOGUE);
      if (rc != 0) continue;
    }
    handle->OpenPending = 1;
    rc = apiDeleteZombieQueue(context, gone[i]);
  }
  XTR_RETURN(kqiCombineCodes(rc, failed));
}
