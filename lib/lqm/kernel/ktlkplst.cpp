// Kernel verbs: the put to a distribution list.
//
// kqiPutList checks the message once, on the list's first member, and then
// decides per member: the members whose messages go through one
// transmission queue that takes distribution lists, and that agree on the
// defaults and the group position, travel as one message that carries a
// distribution header naming each destination (several messages when one
// would not fit); every other member that passed its checks gets the
// message on its own.  A member's failure is its own: it is written into
// its response record and the put goes on with the others.  The caller's
// put-message records receive each destination's identifiers; under
// syncpoint the confirm-on-arrival reports of the local destinations are
// put together.
//
// The list-put bits of a member's ListFlags (kqiLIST_HEAD, _EXAMINED,
// _INHIBIT_DUE, _ALONE), its ListResult and its put-group link are rebuilt
// by every list put.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aoc.h"
#include "kpiint.h"
#include "vkapi.h"

namespace {

constexpr u32 kIdLength = 24;
constexpr u32 kHead = kqiLIST_HEAD, kExamined = kqiLIST_EXAMINED, kInhibitDue = kqiLIST_INHIBIT_DUE,
              kAlone = kqiLIST_ALONE;
// Any new list-put bit must join this mask, because kqiPutList clears exactly these bits before it
// starts. A kExamined left over from an earlier put would make kqiFindListDups pass over the
// member, and its message would not be put.
constexpr u32 kPutBits = kHead | kExamined | kInhibitDue | kAlone;
constexpr u32 kConfirmOnArrival = kqiRO_CONFIRM_ON_ARRIVAL, kPassMsgId = kqiRO_PASS_MSG_ID,
              kPassCorrelId = kqiRO_PASS_CORREL_ID;
constexpr u32 kConfirmOnDelivery = kqiRO_CONFIRM_ON_DELIVERY, kExpiration = kqiRO_EXPIRATION;
constexpr u32 kDistHeaderFixed = sizeof(VKDH), kObjectRecord = sizeof(VKDHObjectRecord);

bool sameFormat(const char* format, const char* name) { return memcmp(format, name, 8) == 0; }
bool allZero(const u8* id) { return kqiAllZero(id, kIdLength); }

// The group warnings a destination's checks may give and still be put.
bool groupWarning(xcsRC rc) {
  return rc == lrcW_INCONSISTENT_PERSISTENCE || rc == lrcW_INCOMPLETE_GROUP ||
         rc == lrcW_INCOMPLETE_MSG || rc == lrcW_INCONSISTENT_UOW;
}
// A member's result after which its record takes its identifiers.
bool putWell(xcsRC rc) {
  // The reason has to be 0 or one of the listed warnings. kqiPutList copies identifiers back for a
  // member put alone, and gathers its arrival record, only when this holds.
  return rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM || rc == lrcW_UNKNOWN_REPORT_OPTION ||
         groupWarning(rc);
}

i32 qmgrCcsid() {
  const LQH* qm = kqiProcess.QMgrEntry.load();
  return qm != nullptr ? static_cast<i32>(aocAttrWord(qm->Attributes, kqiQMA_CCSID)) : 0;
}

// A handle without a local part reads as the end of the chain, so a walk stops there instead of
// failing. The two walkers below work the same way.
KHOB* nextMember(const KHOB* m) {
  const KHOBLocal* l = kqiHandleLocal(m);
  return l != nullptr ? l->ListNext : nullptr;
}
KHOB* nextInXmitGroup(const KHOB* m) {
  const KHOBLocal* l = kqiHandleLocal(m);
  return l != nullptr ? l->XmitGroupNext : nullptr;
}
KHOB* nextInPutGroup(const KHOB* m) {
  const KHOBLocal* l = kqiHandleLocal(m);
  return l != nullptr ? l->PutGroupNext : nullptr;
}
void linkPutGroup(const KHOB* m, KHOB* next) {
  if (KHOBLocal* l = kqiHandleLocal(m); l != nullptr) l->PutGroupNext = next;
}

// A member's group identifier: the one its put state holds.
u8* memberGroupId(KHOB* m) { return reinterpret_cast<u8*>(m->PutState); }

// Where each field lies in a put-message record of the given fields (-1:
// not present).
struct RecordLayout {
  u32 Fields = 0, Size = 0;
  i32 MsgId = -1, CorrelId = -1, GroupId = -1, Feedback = -1, Accounting = -1;
  // Offsets follow the fixed order of the place calls, with no padding between fields. For
  // kqiPMR_MSG_ID and kqiPMR_FEEDBACK, MsgId is 0, Feedback is 24 and Size is 28, so
  // record(records, 2) lies 56 bytes in. Equal field masks therefore give equal layouts, which
  // kqiSetForList relies on when it copies a whole record.
  explicit RecordLayout(u32 fields) : Fields(fields) {
    const auto place = [&](u32 bit, u32 length, i32* at) {
      if ((fields & bit) == 0) return;
      *at = static_cast<i32>(Size);
      Size += length;
    };
    place(kqiPMR_MSG_ID, kIdLength, &MsgId);
    place(kqiPMR_CORREL_ID, kIdLength, &CorrelId);
    place(kqiPMR_GROUP_ID, kIdLength, &GroupId);
    place(kqiPMR_FEEDBACK, 4, &Feedback);
    place(kqiPMR_ACCOUNTING_TOKEN, 32, &Accounting);
  }
  u8* record(void* records, u32 index) const {
    return static_cast<u8*>(records) + static_cast<size_t>(index) * Size;
  }
};
// An offset of -1 makes this do nothing, so callers can offer every field without testing the
// layout of the target. The source is not covered: a pointer built from an absent source field
// must be tested by the caller.
void put(u8* record, i32 at, const void* value, size_t length) {
  if (at >= 0) memcpy(record + at, value, length);
}

// Two members of one transmission queue travel together only when their
// messages would be alike: the same defaults where the descriptor asks for
// them, and in logical order the same group position.
bool agree(const KHOB* head, const KHOB* other, const VKMD* md, u32 options) {
  const LQH* a = kqiDefaultsQueue(head);
  const LQH* b = kqiDefaultsQueue(other);
  // A member with no defaults queue counts as having 0 for the attribute, so two such members
  // agree with each other.
  const auto word = [](const LQH* q, u32 offset) {
    return q != nullptr ? aocAttrWord(q->Attributes, offset) : 0;
  };
  if (md->Priority == -1 && word(a, kqiQA_DEFPRTY) != word(b, kqiQA_DEFPRTY)) return false;
  if (md->Persistence == 2 && word(a, kqiQA_DEFPSIST) != word(b, kqiQA_DEFPSIST)) return false;
  // Outside logical order, or for a message in no group or segment, the stored group position
  // plays no part and is not compared.
  if ((options & kqiLOGICAL_ORDER) != 0 &&
      (static_cast<u32>(md->MsgFlags) & kqiMF_GROUP_AND_SEGMENT) != 0) {
    for (const u32 w : {kqiGROUP_STATE_FLAGS, kqiGROUP_STATE_OFFSET, kqiGROUP_STATE_SEQUENCE}) {
      if (head->PutState[w] != other->PutState[w]) return false;
    }
  }
  return true;
}

xcsRC privateBlock(fn13::Row function, u32 probe, u32 length, u8** block) {
  void* p = nullptr;
  xcsRC rc = xcsGetMem(function, length, 0, &p);
  // A success code that comes with no storage is turned into a storage failure, so a return of 0
  // means *block can be used.
  if (rc == 0 && p == nullptr) rc = xecS_E_NO_MEM;
  *block = static_cast<u8*>(p);
  return rc == 0 ? 0 : kqiStorageCode(function, probe, rc);
}

}  // namespace

// The descriptor inside header is working storage here: it is rewritten for each member and set
// back from one saved copy before the return. Once the checks have passed, a member's own failure
// does not end the loop over the members; only a failure of the list as a whole leaves rc nonzero.
XCS_API xcsRC kqiPutList(KernelCallerContext* context, u32 putOne, KCON* connection,
                         KHOB* handle, u8* header, KPMO* putParms, u32 bufferLength,
                         const void* buffer, void* putMsgRecords, void* responseRecords,
                         u32 internal, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kqiPutList);
  XTR_PARMS("Options:%x Recs:%u Fields:%x", putParms->Options, putParms->RecsPresent,
            putParms->PutMsgRecFields);
  KCON* c = connection;
  KHOB* first = handle;
  VKMD* md = kqiHeaderDesc(header);
  VKRR* responses = static_cast<VKRR*>(responseRecords);
  // With neither kind of record given, RecsPresent is ignored. Later tests of an index against
  // recs then fail by themselves.
  const u32 recs = putMsgRecords != nullptr || responses != nullptr ? putParms->RecsPresent : 0;
  const RecordLayout caller(putParms->PutMsgRecFields);
  if (first->ListCount == 0) {
    kqiSetCompletion(fn13::kqiPutList, 4, lrcE_RECS_PRESENT_ERROR, compCode, reason);
    XTR_RETURN(lrcE_RECS_PRESENT_ERROR);
  }
  // This must come before kqiFindListDups, which skips members marked examined and builds the put
  // groups by linking onto members that have no successor.
  for (KHOB* m = first; m != nullptr; m = nextMember(m)) {
    m->ListFlags &= ~kPutBits;
    m->ListResult = 0;
    linkPutGroup(m, nullptr);
  }

  // The checks made once for the list, and the grouping.
  u32 longest = 0, largest = 0, singleLocal = 0, segmentation = 0;
  // Each step runs only if the ones before it succeeded, and the order carries data:
  // kqiVerMsgForPutPutList sets longest, which kqiFindListDups needs to size a message that may be
  // split. The counts that kqiFindListDups returns decide the two allocations further on.
  xcsRC rc = kqiVerOptForPut(context, first, putParms, md, putOne);
  if (rc == 0) rc = kqiInitForPutPutList(context, header, putOne, c, first, putParms);
  if (rc == 0) rc = kqiVerMsgForPutPutList(first, bufferLength, buffer, md, &longest);
  if (rc == 0) {
    rc = kqiFindListDups(context, c, first, buffer, bufferLength, md, putParms, &largest,
                         &singleLocal, &segmentation, longest);
  }
  const u32 options = putParms->Options;
  const u32 flags = static_cast<u32>(md->MsgFlags);
  const u32 report = static_cast<u32>(md->Report);

  // The record fields of a distribution header: the caller's, and the group
  // identifier whenever the message is part of something not ended here.
  u32 headerFields = caller.Fields;
  if ((flags & kqiMF_GROUP_AND_SEGMENT) != 0) {
    const bool inside = (first->PutState[kqiGROUP_STATE_FLAGS] &
                         (kqiGROUP_IN_GROUP | kqiGROUP_IN_SEGMENT)) != 0;
    // The flags end everything when they mark the last message of a group outside any segment, the
    // last segment outside any group, or both at once. With only kqiMF_LAST_IN_GROUP set, no group
    // open in the first member's put state and no splitting, the identifier is not added. If the
    // put splits the message, it is added even so, because the segments have to be tied together.
    const bool ends = ((flags & kqiMF_LAST_IN_GROUP) != 0 && (flags & kqiMF_SEGMENT) == 0) ||
                      ((flags & kqiMF_LAST_SEGMENT) != 0 && (flags & kqiMF_IN_GROUP) == 0) ||
                      ((flags & kqiMF_LAST_SEGMENT) != 0 && (flags & kqiMF_LAST_IN_GROUP) != 0);
    if (inside || segmentation != 0 || !ends) headerFields |= kqiPMR_GROUP_ID;
  }
  const RecordLayout inHeader(headerFields);
  u8* distHeader = nullptr;
  if (rc == 0 && largest >= 2) {
    // One block serves every distribution header of this put, one after another, so it is sized
    // for the largest group. The sum must match the StrucLength that kqiSetForList computes for
    // that many members.
    rc = privateBlock(fn13::kqiPutList, 1, (inHeader.Size + kObjectRecord) * largest + kDistHeaderFixed,
                      &distHeader);
  }

  // Confirm-on-arrival records of the members put alone to local queues,
  // gathered under syncpoint to be reported together.
  u32 reportFields = 0, gathered = 0;
  u8* arrivals = nullptr;
  const bool newMsgIds = (options & kqiPMO_NEW_MSG_ID) != 0 || allZero(md->MsgId);
  if (rc == 0 && (report & kConfirmOnArrival) != 0 && !sameFormat(md->Format, "VKDEAD  ") &&
      singleLocal > 0 && (options & kqiPMO_SYNCPOINT) != 0) {
    // From here the mask is turned from what the caller's records hold into what differs between
    // the reports. With no pass options and new message identifiers, kqiPMR_MSG_ID goes and
    // kqiPMR_CORREL_ID comes in, since each report's correlation identifier is then the message
    // identifier of the message it confirms.
    reportFields = caller.Fields & ~kqiPMR_FEEDBACK;
    if ((flags & kqiMF_GROUP_AND_SEGMENT) != 0) reportFields |= kqiPMR_GROUP_ID;
    if ((report & kPassMsgId) != 0) {
      if (newMsgIds) reportFields |= kqiPMR_MSG_ID;
    } else {
      reportFields &= ~kqiPMR_MSG_ID;
    }
    if ((report & kPassCorrelId) != 0) {
      if ((options & kqiPMO_NEW_CORREL_ID) != 0) reportFields |= kqiPMR_CORREL_ID;
    } else if ((caller.Fields & kqiPMR_MSG_ID) != 0 || newMsgIds) {
      reportFields |= kqiPMR_CORREL_ID;
    }
    // The block is sized with kqiPutMsgRecordSize, but its records are addressed through
    // RecordLayout::Size, so both must give the same length for the same fields. The minimum of 1
    // avoids asking for an empty block when no field differs.
    rc = privateBlock(fn13::kqiPutList, 2,
                      std::max<u32>(1, kqiPutMsgRecordSize(reportFields) * singleLocal), &arrivals);
  }
  const RecordLayout arrival(reportFields);

  // Nothing has been put yet, so the list fails as a whole here: the response records are not
  // filled and the destination counts are not touched by this function.
  if (rc != 0) {
    if (distHeader != nullptr) xcsFreeMem(fn13::component, distHeader);
    kqiSetCompletion(fn13::kqiPutList, 4, rc, compCode, reason);
    XTR_RETURN(rc);
  }

  // The descriptor as every member starts from it.
  VKMD copy = *md;
  // The descriptor is prepared on the first member's state and then shared. A failure from
  // kqiSetGroupIdForList leaves rc set, which keeps the member loop, the reports and the result
  // loop from running while the cleanup at the end still happens.
  kqiSetMDForGroupSegPut(first, options, &copy);
  if ((flags & kqiMF_GROUP_AND_SEGMENT) != 0) {
    rc = kqiSetGroupIdForList(context, first, &copy, putParms, putMsgRecords);
  }
  // This is done once, on the shared copy, so all members start with the same correlation
  // identifier; a member put alone replaces it with that of its own record unless
  // kqiPMO_NEW_CORREL_ID is set.
  kqiSetCorrelID(copy.CorrelId, context, options);

  // The descriptor is reset for every member because the setters and the put itself may change it.
  // A member with neither kHead nor kAlone is passed over: it either failed its checks and already
  // has its ListResult, or travels in the message of the head it is linked to.
  for (KHOB* m = first; rc == 0 && m != nullptr; m = nextMember(m)) {
    *md = copy;
    kqiSetMDForGroupSegPut(m, options, md);
    const bool hasRecord = m->ListIndex < recs && putMsgRecords != nullptr;
    if ((m->ListFlags & kHead) != 0) {
      u32 distLength = 0;
      // distHeader is not null here, because kqiFindListDups gives kHead only to groups of two or
      // more, and then largest is at least 2 and the block was obtained.
      xcsRC r = kqiSetForList(context, m, md, putParms, putMsgRecords, distHeader, &distLength,
                              headerFields);
      if (r == 0) {
        r = kqiPutMsgInList(context, c, m, header, putParms, bufferLength, buffer, internal,
                            distHeader, distLength);
      }
      // One message stands for the whole put group, so its failure becomes the result of every
      // member in it, and the group state of each handle is moved on separately.
      for (KHOB* g = m; g != nullptr; g = nextInPutGroup(g)) {
        if (r != 0) g->ListResult = r;
        if (putOne == 0 && kqiUpdatePutGroupSegState(g, options, md, 1, bufferLength) != 0) {
          xcsPDCR(fn13::kqiPutList, 5, xecF_E_UNEXPECTED_RC, xcsMakeInserts(g->ListIndex),
                  nullptr, 0);
        }
      }
    } else if ((m->ListFlags & kAlone) != 0) {
      if (hasRecord) kqiSetForSingle(m->ListIndex, md, caller.Fields, putMsgRecords, options);
      // The group identifier comes from the member's put state, where kqiSetGroupIdForList placed
      // it, and not from the record: kqiSetForSingle leaves that field alone.
      if ((flags & kqiMF_GROUP_AND_SEGMENT) != 0) memcpy(md->GroupId, memberGroupId(m), kIdLength);
      const xcsRC r = kqiPutMsgInList(context, c, m, header, putParms, bufferLength, buffer,
                                      internal, nullptr, 0);
      if (r != 0) m->ListResult = r;
      if (putOne == 0 && kqiUpdatePutGroupSegState(m, options, md, 1, bufferLength) != 0) {
        xcsPDCR(fn13::kqiPutList, 6, xecF_E_UNEXPECTED_RC, xcsMakeInserts(m->ListIndex), nullptr,
                0);
      }
      // The copy back waits until after the put, because kqiPutMsgInList settles the message
      // identifier in md. Members that share a message differ: kqiSetForList writes their
      // identifiers into the caller's records before the put.
      if (putWell(m->ListResult)) {
        if (hasRecord) {
          u8* own = caller.record(putMsgRecords, m->ListIndex);
          put(own, caller.MsgId, md->MsgId, kIdLength);
          if ((options & kqiPMO_NEW_CORREL_ID) != 0) put(own, caller.CorrelId, md->CorrelId, kIdLength);
        }
        if (arrivals != nullptr && m->RemoteDestination == 0 && gathered < singleLocal) {
          u8* a = arrival.record(arrivals, gathered++);
          put(a, arrival.MsgId, md->MsgId, kIdLength);
          // Without kqiRO_PASS_CORREL_ID a report is matched to its message by carrying that
          // message's identifier as its correlation identifier.
          put(a, arrival.CorrelId, (report & kPassCorrelId) != 0 ? md->CorrelId : md->MsgId,
              kIdLength);
          put(a, arrival.GroupId, md->GroupId, kIdLength);
          put(a, arrival.Accounting, md->AccountingToken, sizeof md->AccountingToken);
        }
      }
    }
  }
  // md still holds the last member's values, so the shared copy is put back first; what differs
  // per destination comes from the gathered records.
  if (rc == 0 && gathered > 0) {
    *md = copy;
    kqiPut1ReportList(context, c, first, gathered, reportFields, arrivals, md, 2, 1, bufferLength,
                      buffer);
  }

  // The results, record by record: a record whose object was not opened
  // has no member.
  bool mixed = false, anything = false;
  const xcsRC firstResult = first->ListResult;
  KHOB* m = first;
  // The walk moves to the next member only when its ListIndex equals i, so the chain must be in
  // rising ListIndex order. With a ListCount of 4 and members at 0, 2 and 3, record 1 takes the
  // path for an object that was not opened. A member out of order would be left behind, and the
  // rest counted as invalid.
  for (u32 i = 0; rc == 0 && i < first->ListCount; ++i) {
    if (m != nullptr && m->ListIndex == i) {
      if (m->ListResult != firstResult) mixed = true;
      // The event is raised here, once per marked member, and not during the checks, because
      // kqiFindListDups may check a member twice. A stop code from it ends the loop and becomes
      // the result of the whole put.
      if ((m->ListFlags & kInhibitDue) != 0) {
        kqiNoteEvent(c, m->ListResult & 0xffff, m->ObjectName);
        const xcsRC event = kqiErrorEvent(context, c, m);
        if (zutIsStop(event)) rc = event;
      }
      if (xcsRCErrorOrSevere(m->ListResult)) {
        ++putParms->InvalidDestCount;
      } else {
        anything = true;
        // These counts are added to and not set here, so their starting values must be in place
        // before this loop.
        ++(m->RemoteDestination != 0 ? putParms->UnknownDestCount : putParms->KnownDestCount);
      }
      if (i < recs && responses != nullptr) {
        u32 cc = 0, why = 0;
        kqiSetCompletion(fn13::kqiPutList, 3, m->ListResult, &cc, &why);
        responses[i].CompCode = static_cast<VKLONG>(cc);
        responses[i].Reason = static_cast<VKLONG>(zutIsStop(why) ? xcsVKRC_UNEXPECTED_ERROR : why);
      }
      m = nextMember(m);
      continue;
    }
    ++putParms->InvalidDestCount;
    if (putOne == 0) {
      if (i < recs && responses != nullptr) {
        responses[i].CompCode = 2;
        responses[i].Reason = static_cast<VKLONG>(lrcE_OPEN_FAILED & 0xffff);
      }
      if (firstResult != lrcE_OPEN_FAILED) mixed = true;
    } else if (!mixed) {
      kqiSetCompletion(fn13::kqiPutList, 2, firstResult, compCode, reason);
      if (i < recs && responses != nullptr && static_cast<VKLONG>(*reason) != responses[i].Reason) {
        mixed = true;
      }
    }
  }
  if (rc == 0) {
    // When all results agree, that one result is returned. Otherwise one destination put without
    // error is enough for the warning, and the error is given when there was none.
    rc = !mixed ? firstResult : anything ? lrcW_MULTIPLE_REASONS : lrcE_MULTIPLE_REASONS;
  }

  *md = copy;
  // The resolved names are cleared because a list has no single destination they could name.
  memset(putParms->ResolvedQName, 0, sizeof putParms->ResolvedQName);
  memset(putParms->ResolvedQMgrName, 0, sizeof putParms->ResolvedQMgrName);
  if (distHeader != nullptr) xcsFreeMem(fn13::component, distHeader);
  if (arrivals != nullptr) xcsFreeMem(fn13::component, arrivals);
  kqiSetCompletion(fn13::kqiPutList, 4, rc, compCode, reason);
  if (*compCode == 2 && putOne == 0) {
    memset(first->ReplyQMgrGiven, 0, sizeof first->ReplyQMgrGiven);
    memset(first->ReplyQGiven, 0, sizeof first->ReplyQGiven);
    memset(first->LocalQMgrName, 0, sizeof first->LocalQMgrName);
    memset(first->ReplyQResolved, 0, sizeof first->ReplyQResolved);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiFindListDups(KernelCallerContext* context, KCON* connection, KHOB* first,
                              const void* buffer, u32 bufferLength, VKMD* md, KPMO* putParms,
                              u32* largestGroup, u32* singleLocal, u32* segmentation,
                              u32 longestHeader) {
  XTR_FUNCTION(fn13::kqiFindListDups);
  *largestGroup = *singleLocal = *segmentation = 0;
  // Of a message that may be split only the headers must fit whole.
  const u32 length = (static_cast<u32>(md->MsgFlags) & kqiMF_SEGMENTATION_ALLOWED) != 0
                         ? longestHeader + static_cast<u32>(sizeof(VKDLH))
                         : bufferLength;
  const u32 options = putParms->Options;
  // Each turn takes the first member not yet examined and gathers the later ones that can share
  // its message. Everything before m is already marked, so a candidate found on the transmission
  // group chain lies further on in the list, and one refused here is still reached by this loop.
  for (KHOB* m = first; m != nullptr; m = nextMember(m)) {
    if ((m->ListFlags & kExamined) != 0) continue;
    m->ListFlags |= kExamined;
    m->ListResult = kqiVerDestForPutList(connection, m, md, length, options);
    if (m->ListResult != 0 && !groupWarning(m->ListResult)) continue;
    u32 size = 1;
    // A member that passed only with a group warning is not joined with others: it goes alone and
    // keeps its warning as its result.
    if (m->ListResult == 0) {
      KHOB* tail = m;
      for (KHOB* o = nextInXmitGroup(m); o != nullptr; o = nextInXmitGroup(o)) {
        if ((o->ListFlags & kExamined) != 0 || !agree(m, o, md, options)) continue;
        // Any nonzero result, even a warning, keeps the candidate out of the group. It stays
        // unexamined, so its own turn records the result and sets the event bit afresh.
        if (kqiVerDestForPutList(connection, o, md, length, options) != 0) {
          o->ListFlags &= ~kInhibitDue;  // examined again on its own account
          continue;
        }
        o->QueueMaxMsgLength = m->QueueMaxMsgLength;
        o->ListFlags |= kExamined;
        o->ListResult = 0;
        linkPutGroup(tail, o);
        tail = o;
        ++size;
      }
    }
    if (size == 1) {
      m->ListFlags |= kAlone;
      if (m->RemoteDestination == 0) ++*singleLocal;
      *largestGroup = std::max<u32>(*largestGroup, 1);
      continue;
    }
    // perMessage goes in as the full size, and kqiCalcMsgSplitForList leaves it alone when
    // everything fits in one message.
    u32 perMessage = size, split = 0;
    kqiCalcMsgSplitForList(context, connection, m, md, putParms, &perMessage, &split, buffer,
                           bufferLength);
    if (split != 0) *segmentation = 1;
    if (perMessage >= size) {
      m->ListFlags |= kHead;
      *largestGroup = std::max(*largestGroup, size);
      continue;
    }
    // Runs of perMessage members, each its own message.
    for (KHOB* run = m; run != nullptr;) {
      // The chain is cut after perMessage members, and the successor is saved before the cut. A
      // group of 5 with perMessage 2 becomes runs of 2, 2 and 1; the first two get kHead, and the
      // last gets kAlone and travels without a distribution header.
      KHOB* last = run;
      u32 members = 1;
      for (; members < perMessage && nextInPutGroup(last) != nullptr; ++members) {
        last = nextInPutGroup(last);
      }
      KHOB* after = nextInPutGroup(last);
      linkPutGroup(last, nullptr);
      run->ListFlags |= perMessage == 1 || (run == last && after == nullptr) ? kAlone : kHead;
      *largestGroup = std::max(*largestGroup, members);
      run = after;
    }
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiCalcMsgSplitForList(KernelCallerContext*, KCON* connection, KHOB* head,
                                     VKMD* md, KPMO* putParms, u32* groupSize,
                                     u32* segmentation, const void* buffer, u32 bufferLength) {
  XTR_FUNCTION(fn13::kqiCalcMsgSplitForList);
  using i64 = std::int64_t;
  const i64 n = *groupSize, L = bufferLength;
  // The smaller of the queue manager's and the head queue's limits holds for the whole message,
  // header included.
  const i64 M = std::min<i64>(connection->QMgrMaxMsgLength, head->QueueMaxMsgLength);
  const i64 R = kqiPutMsgRecordSize(putParms->PutMsgRecFields) + kObjectRecord;
  // k0 is how many destinations fit beside the unsplit message, and at least 1. With M 10000, L
  // 4000 and R 120 it is 5280 / 120 = 44: a group of 30 returns with nothing changed, while a
  // group of 50 gets a size of 44 and so travels as runs of 44 and 6.
  const i64 k0 = std::max<i64>(1, (M - L - 720) / R);
  if (k0 >= n) XTR_RETURN(0);
  u32 longest = 16;
  // This call is made only for the length it leaves in longest; its return code is not used.
  kqiVerMsgForPutPutList(head, bufferLength, buffer, md, &longest);
  const i64 H = std::max<u32>(16, longest);
  // Splitting is considered only if the message allows it, has data beyond its headers, and leaves
  // room for at least two destinations beside those headers. Otherwise the group is divided and
  // each message stays whole.
  if ((static_cast<u32>(md->MsgFlags) & kqiMF_SEGMENTATION_ALLOWED) == 0 || L <= H ||
      (M - H - 548) / R < 2) {
    *groupSize = static_cast<u32>(k0);
    XTR_RETURN(0);
  }
  // The bytes written for m messages of the group: segments per message
  // and the cost.
  struct Estimate {
    i64 Messages, Segments, Cost;
  };
  const auto estimate = [&](i64 m) {
    if (m < 1) {
      const i64 s = (L - 1) / (M - 500) + 1;
      return Estimate{m, s, s * 1040 + L};
    }
    // q is n / m rounded up, the destinations in the fullest message. With n 10, m 3, R 120, M
    // 10000 and L 20000, q is 4, room is 10000 - (480 + 548) = 8972 and s is 3. The cost is 3 * 3
    // * 1088 + 3 * 20000 + 10 * 3 * 120 = 73392, since every segment repeats the destination
    // records.
    const i64 q = (n - 1) / m + 1;
    const i64 room = (n - 1) / m != 0 ? M - (q * R + 548) : M - 500;
    // A header that leaves no room for data gets the highest possible cost, so the search turns
    // away from it.
    if (room <= 0) return Estimate{m, INT32_MAX, INT64_MAX};
    const i64 s = (L - 1) / room + 1;
    return Estimate{m, s, m * s * 1088 + m * L + n * s * R};
  };
  // The search starts from two ends. low has the most segments, with about H bytes of data in
  // each, and as few messages as that allows; high gives each destination its own message and so
  // has the fewest segments.
  const i64 sA = (L + H - 1) / H;
  const i64 perA = (M - (L / sA + 548)) / R;
  const i64 mA = std::clamp<i64>(perA > 0 ? (n - 1) / perA + 1 : n, 1, n);
  Estimate low{mA, sA, mA * sA * 1088 + mA * L + n * sA * R};
  Estimate high = estimate(n);
  if (high.Messages - low.Messages > 1 && low.Segments - high.Segments > 1) {
    while (high.Messages - low.Messages >= 2 && low.Segments - high.Segments > 1) {
      // The costs on both sides of the midpoint tell where they fall: towards fewer messages high
      // moves down, towards more low moves up, and at a dip the cheaper neighbour and the midpoint
      // are kept. With the numbers above, high goes from 10 to 4 to 1 message, which costs 26864
      // in 3 segments. All 10 destinations then share one message, and segmentation is set.
      const i64 mid = (low.Messages + high.Messages) / 2;
      const Estimate at = estimate(mid), above = estimate(mid + 1), below = estimate(mid - 1);
      if (above.Cost >= at.Cost && below.Cost <= at.Cost) {
        high = below;
      } else if (above.Cost > at.Cost && below.Cost > at.Cost) {
        if (below.Cost >= above.Cost) {
          low = at;
          high = above;
        } else {
          low = below;
          high = at;
        }
      } else {
        low = above;
      }
    }
  }
  const Estimate& chosen = low.Cost < high.Cost ? low : high;
  *groupSize = static_cast<u32>((n + chosen.Messages - 1) / chosen.Messages);
  *segmentation = chosen.Segments > 1 ? 1 : 0;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetForList(KernelCallerContext* context, KHOB* head, VKMD* md, KPMO* putParms,
                            void* putMsgRecords, u8* distHeader, u32* headerLength,
                            u32 headerFields) {
  XTR_FUNCTION(fn13::kqiSetForList);
  const RecordLayout caller(putParms->PutMsgRecFields), inHeader(headerFields);
  const u32 options = putParms->Options;
  u32 n = 0;
  for (KHOB* m = head; m != nullptr; m = nextInPutGroup(m)) ++n;
  VKDH* d = reinterpret_cast<VKDH*>(distHeader);
  memcpy(d->StrucId, "DH  ", 4);
  d->Version = 1;
  // The length counts the members linked from this head, so the put groups must be final before
  // this runs.
  d->StrucLength = static_cast<i32>(kDistHeaderFixed + n * (kObjectRecord + inHeader.Size));
  // The body's encoding, character set and format are saved in the header before md is changed
  // below to describe the header itself.
  d->Encoding = md->Encoding;
  d->CodedCharSetId = md->CodedCharSetId;
  memcpy(d->Format, md->Format, sizeof d->Format);
  d->Flags = (headerFields & kqiPMR_MSG_ID) == 0 &&
                     ((options & kqiPMO_NEW_MSG_ID) != 0 || allZero(md->MsgId))
                 ? kqiDH_NEW_MSG_IDS : 0;
  d->PutMsgRecFields = static_cast<i32>(headerFields);
  d->RecsPresent = static_cast<i32>(n);
  d->ObjectRecOffset = static_cast<i32>(kDistHeaderFixed);
  d->PutMsgRecOffset = static_cast<i32>(kDistHeaderFixed + n * kObjectRecord);
  u8* objects = distHeader + kDistHeaderFixed;
  u8* records = objects + n * kObjectRecord;
  u32 i = 0;
  for (KHOB* m = head; m != nullptr; m = nextInPutGroup(m), ++i) {
    VKDHObjectRecord* o = reinterpret_cast<VKDHObjectRecord*>(objects + i * kObjectRecord);
    memcpy(o->ObjectName, m->ResolvedQName, sizeof o->ObjectName);
    memcpy(o->ObjectQMgrName, m->ResolvedQMgrName, sizeof o->ObjectQMgrName);
    if (headerFields == 0) continue;
    u8* out = inHeader.record(records, i);
    if (m->ListIndex >= putParms->RecsPresent || putMsgRecords == nullptr) {
      u8 id[kIdLength];
      // A member without a record starts from the descriptor's identifier in a local copy, so
      // whatever kqiSetMsgID makes of it does not reach the next member.
      memcpy(id, md->MsgId, sizeof id);
      kqiSetMsgID(id, context, options);
      put(out, inHeader.MsgId, id, kIdLength);
      put(out, inHeader.CorrelId, md->CorrelId, kIdLength);
      put(out, inHeader.GroupId, memberGroupId(m), kIdLength);
      put(out, inHeader.Feedback, &md->Feedback, 4);
      put(out, inHeader.Accounting, md->AccountingToken, sizeof md->AccountingToken);
      continue;
    }
    u8* own = caller.record(putMsgRecords, m->ListIndex);
    // The identifier is settled in the caller's own record first and copied from there, so the
    // caller and the header see the same one.
    if (caller.MsgId >= 0) kqiSetMsgID(own + caller.MsgId, context, options);
    if (caller.Fields == inHeader.Fields) {
      memcpy(out, own, inHeader.Size);
    } else {
      // The offsets are tested here because put checks only the target; an absent source field has
      // offset -1 and would point in front of the record.
      if (caller.MsgId >= 0) put(out, inHeader.MsgId, own + caller.MsgId, kIdLength);
      if (caller.CorrelId >= 0) put(out, inHeader.CorrelId, own + caller.CorrelId, kIdLength);
      put(out, inHeader.GroupId, memberGroupId(m), kIdLength);
      if (caller.Feedback >= 0) put(out, inHeader.Feedback, own + caller.Feedback, 4);
      if (caller.Accounting >= 0) put(out, inHeader.Accounting, own + caller.Accounting, 32);
    }
    if ((options & kqiPMO_NEW_CORREL_ID) != 0 && caller.CorrelId >= 0) {
      put(out, inHeader.CorrelId, md->CorrelId, kIdLength);
      put(own, caller.CorrelId, md->CorrelId, kIdLength);
    }
  }
  // The message that carries the header names it.
  if (inHeader.MsgId >= 0) memset(md->MsgId, 0, sizeof md->MsgId);
  // The clearing waits until the loop is done, because the records are filled from these
  // descriptor fields.
  if (inHeader.GroupId >= 0) memset(md->GroupId, 0, sizeof md->GroupId);
  // This must follow the clearing of MsgId. If the records carry both identifiers, the correlation
  // identifier becomes zero; if they carry only the correlation identifier, it takes the message's
  // identifier.
  if (inHeader.CorrelId >= 0) memcpy(md->CorrelId, md->MsgId, sizeof md->CorrelId);
  memcpy(md->Format, "VKHDIST ", 8);
  md->CodedCharSetId = qmgrCcsid();
  md->Encoding = VKENC_NATIVE;
  *headerLength = static_cast<u32>(d->StrucLength);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetForSingle(u32 index, VKMD* md, u32 fields, void* putMsgRecords,
                              u32 options) {
  XTR_FUNCTION(fn13::kqiSetForSingle);
  const RecordLayout caller(fields);
  // Neither the index nor the pointer is checked, so the caller must know that the member has a
  // record; kqiPutList tests this with hasRecord.
  const u8* own = caller.record(putMsgRecords, index);
  if (caller.MsgId >= 0) memcpy(md->MsgId, own + caller.MsgId, kIdLength);
  // With kqiPMO_NEW_CORREL_ID the identifier already in md stays, and kqiPutList writes it back
  // into the record after the put.
  if (caller.CorrelId >= 0 && (options & kqiPMO_NEW_CORREL_ID) == 0) {
    memcpy(md->CorrelId, own + caller.CorrelId, kIdLength);
  }
  if (caller.Feedback >= 0) memcpy(&md->Feedback, own + caller.Feedback, 4);
  if (caller.Accounting >= 0) {
    memcpy(md->AccountingToken, own + caller.Accounting, sizeof md->AccountingToken);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetGroupIdForList(KernelCallerContext* context, KHOB* first, VKMD* md,
                                   KPMO* putParms, void* putMsgRecords) {
  XTR_FUNCTION(fn13::kqiSetGroupIdForList);
  const RecordLayout caller(putParms->PutMsgRecFields);
  const bool logical = (putParms->Options & kqiLOGICAL_ORDER) != 0;
  xcsRC rc = 0;
  for (KHOB* m = first; m != nullptr; m = nextMember(m)) {
    u8* id = memberGroupId(m);
    u8* own = m->ListIndex < putParms->RecsPresent && putMsgRecords != nullptr && caller.GroupId >= 0
                  ? caller.record(putMsgRecords, m->ListIndex) + caller.GroupId
                  : nullptr;
    // In logical order the put state decides: an identifier already there is kept, so the group
    // continues, and the caller's record receives it. Otherwise the record decides and is copied
    // into the put state. An all-zero identifier is handed to kqiSetGroupID in either case.
    if (logical) {
      if (allZero(id)) kqiSetGroupID(id, context, md);
      if (own != nullptr) memcpy(own, id, kIdLength);
    } else if (own != nullptr) {
      memcpy(id, own, kIdLength);
      if (allZero(id)) kqiSetGroupID(id, context, md);
    } else if (allZero(md->GroupId)) {
      memset(id, 0, kIdLength);
      kqiSetGroupID(id, context, md);
    } else {
      // Without records and outside logical order, a group identifier given in the descriptor is
      // refused. The loop still visits the remaining members, but the code returned stops
      // kqiPutList before any message is put.
      rc = lrcE_GROUP_ID_ERROR;
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiPutMsgInList(KernelCallerContext* context, KCON* connection, KHOB* member,
                              u8* header, KPMO* putParms, u32 bufferLength, const void* buffer,
                              u32 internal, u8* distHeader, u32 distLength) {
  XTR_FUNCTION(fn13::kqiPutMsgInList);
  KCON* c = connection;
  KHOB* h = member;
  VKMD* md = kqiHeaderDesc(header);
  // This comes before the put, and kqiPutList reads the identifier from the same descriptor
  // afterwards to fill the caller's and the arrival records.
  kqiSetMsgID(md->MsgId, context, putParms->Options);
  u32 reportLength = 0;
  xcsRC rc = 0;
  if ((static_cast<u32>(md->Report) & (kConfirmOnDelivery | kExpiration)) != 0) {
    rc = kqiQueryReportLen(context, c, md, bufferLength, kqiRO_EXPIRATION_ANY | kqiRO_DELIVERY_ANY,
                           buffer, &reportLength);
    // A report that carries data grows by the distribution header, which travels in front of the
    // message; a length of 0 stays 0.
    if (reportLength != 0) reportLength += distLength;
  }
  u32 putFlags = putParms->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT);
  // With neither syncpoint option given, the put is made outside syncpoint.
  if (putFlags == 0) putFlags = kqiPUT_NO_SYNCPOINT;
  bool stored = false;
  if (rc == 0) {
    rc = kqiPutToTarget(context, c, h, header, putParms, bufferLength, buffer, internal, putFlags,
                        reportLength, distHeader, distLength, &stored);
  }
  XTR_RETURN(rc);
}
