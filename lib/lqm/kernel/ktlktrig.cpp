// Kernel verbs: triggering.
//
// A local queue with TRIGGER on gets a trigger message "TM  " put to its
// initiation queue when its conditions hold: after a put (FIRST on the
// first eligible message while nobody reads the queue, and again once
// TRIGINT has passed; EVERY per message; DEPTH once TRIGDPTH eligible
// messages are there, TRIGGER then switched off), at the close of its last
// reader, after a change of its attributes, and when its initiation queue
// gets its first reader or has puts allowed again.
//
// The rules up to the open-input check are judged under the triggered
// queue's entry lock; the entry is then released and the later rules are
// judged on the copy of its record taken under it.  The initiation queue
// stays locked from its look-up until the trigger message is put.  A
// failed rule makes no message and no error: triggering never fails the
// verb that caused it.  A trigger message that cannot be put goes to the
// dead-letter queue (KTL7305) and its trigger time is not recorded.
#include <cstring>
#include <utility>

#include "aoc.h"
#include "aol.h"
#include "api.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcsos.h"

namespace {

// The triggered queue's record.
constexpr u32 kQaGet = 124, kQaProcess = 220, kQaMsgDlvSq = 340, kQaInitQ = 388,
              kQaTrigType = 440, kQaTrigMPri = 444, kQaTrigDpth = 448, kQaTrigData = 452,
              kQaTriggerCount = 552;
// The process definition's and the queue manager's.
constexpr u32 kPrApplType = 120, kPrApplId = 124, kPrEnvData = 380, kPrUserData = 508;
constexpr u32 kQmTrigInt = 128;
constexpr u32 kTrigNone = 0, kTrigFirst = 1, kTrigEvery = 2, kTrigDepth = 3;
constexpr u32 kFifo = 1;
constexpr u32 kPutFirstOrDepth = 0x8;
constexpr u32 kPuttingTriggerToDLQ = 0x10007305;
// Object records are copied aocATTR_MAX bytes at a time, so a buffer of this size has 16 bytes
// beyond what such a copy fills.
constexpr u32 kRecord = aocATTR_MAX + 16;

u32 word(const u8* record, u32 at) { return aocAttrWord(record, at); }
const char* text(const u8* record, u32 at) { return reinterpret_cast<const char*>(record + at); }

// The severity is the top byte of the code: 0x10007305 shifts down to 0x10 and counts as a
// warning.
bool isWarning(xcsRC rc) { return (rc >> 24) == 0x10; }

// Why the evaluation stopped, in the trace of the function that judged.
#define KQI_RULE_FAILED(rule) XTR_PARMS("krcI_TRIGGER_RULE_FAILED(%u)", static_cast<u32>(rule))

// A failed release is reported under the caller's function row, unless already reported, and is
// not returned: callers carry on as if the entry were free.
void unlock(KernelCallerContext* context, fn13::Row function, const LQH* entry) {
  const xcsRC rc = apiUnlockQHandle(context, entry->OwnHandle, apiLOCK_ENTRY);
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(function, 9, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  }
}

// The eligible messages of the locked queue, loading it once to know them.
i32 triggerCount(KernelCallerContext* context, LQH* entry) {
  i32 count = static_cast<i32>(word(entry->Attributes, kQaTriggerCount));
  // A count of -1 means not known. Loading the queue gets it computed into the attributes, so the
  // word is read again afterwards. If the load fails, -1 goes back and fails a minimum of 1 in
  // countReached.
  if (count == -1 && apiLoadQueue(context, entry->OwnHandle) == 0) {
    apiUnloadQueue(context, entry->OwnHandle);
    // Cleared along with the unload, so that code testing the flag before use, as kqiOpenSysClusXQ
    // does, loads the queue again.
    entry->LiveQ.QueueLoaded = 0;
    count = static_cast<i32>(word(entry->Attributes, kQaTriggerCount));
  }
  return count;
}

// The minimum count (rule 3): 1 for FIRST and EVERY, TRIGDPTH for DEPTH.
bool countReached(const u8* record, u32 type, i32 count) {
  // Compared as signed numbers, so that an unknown count of -1 stays below the minimum and does
  // not become a huge value. With DEPTH and TRIGDPTH 5, a count of 4 fails and 5 passes.
  const i32 least = type == kTrigDepth ? static_cast<i32>(word(record, kQaTrigDpth)) : 1;
  return count >= least;
}

// The process the trigger message names (rule 5): read by name, or the
// blank record used for a transmission queue that names none.
bool processOf(KernelCallerContext* context, const u8* record, u8* process) {
  // Blanks first, so that a transmission queue without a process yields blank application,
  // environment and user fields; only the application type is then set.
  memset(process, ' ', kRecord);
  if (kqiBlankName(text(record, kQaProcess))) {
    if (word(record, kqiQA_USAGE) != 1) return false;
    aocSetAttrWord(process, kPrApplType, static_cast<u32>(-1));
    return true;
  }
  // Read without a lock and without asking for the handle: the copy is all that is needed. Any
  // nonzero code, a warning included, fails rule 5.
  return apiEnquireObject(context, text(record, kQaProcess), kqiTYPE_PROCESS, process, nullptr,
                          0) == 0;
}

// The initiation queue found and locked (rules 6 and 7): a local queue of
// normal usage, puts allowed, open for input.  Null when it is not.
LQH* lockedInitQueue(KernelCallerContext* context, const u8* record, u32* rule) {
  const char* name = text(record, kQaInitQ);
  *rule = 6;
  if (kqiBlankName(name)) return nullptr;
  u8 attrs[kRecord];
  HSHMEMB h{};
  const xcsRC rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, attrs, &h, apiLOCK_ENTRY);
  // A wounded object comes back with its entry locked, so the lock has to be given up here,
  // although the queue is then treated as not found under rule 6.
  if (rc == arcW_OBJECT_WOUNDED) apiUnlockQHandle(context, h, apiLOCK_ENTRY);
  if (rc != 0) return nullptr;
  LQH* e = zslBlock<LQH>(h);
  // The rules read the live entry under its lock, not the copy in attrs.
  const u8* a = e->Attributes;
  if (word(a, kqiQA_TYPE) != kqiQTYPE_LOCAL || word(a, kqiQA_USAGE) != 0 ||
      word(a, kqiQA_PUT) != 0) {
    *rule = 6;
  } else if (word(a, kqiQA_IPPROCS) == 0) {
    *rule = 7;
  } else {
    *rule = 0;
    // Returned still locked. The caller owes the release, which kqiCreateTriggerMsg does once the
    // put has been tried.
    return e;
  }
  apiUnlockQHandle(context, h, apiLOCK_ENTRY);
  return nullptr;
}

// The rules after the triggered queue's entry is released, and the
// trigger messages: count of them, put with putFlags.  The rule that
// failed, or 0.
u32 fire(KernelCallerContext* context, KCON* connection, LQH* entry, const u8* record,
         u32 putFlags, u32 messages, u32 byName) {
  u8 process[kRecord];
  // The triggered queue's entry must already be released here: the process and the initiation
  // queue are looked up, and the latter locked, without holding it.
  if (!processOf(context, record, process)) return 5;
  if (word(record, kQaGet) == 1) return 10;
  // The initiation queue is looked up and judged anew for each message, because
  // kqiCreateTriggerMsg releases it. With messages 3, the first may be put and the second still
  // stop on rule 7 if the last reader has closed in between.
  for (u32 i = 0; i < messages; ++i) {
    u32 rule = 0;
    LQH* init = lockedInitQueue(context, record, &rule);
    if (init == nullptr) return rule;
    // A failed put ends the loop but gives 0, as no rule failed. The trigger time is then left as
    // it was.
    if (kqiCreateTriggerMsg(context, connection, init, putFlags, record, process) != 0) return 0;
    // By now the initiation queue is unlocked, so the triggered queue can be locked again without
    // holding two entries at once.
    kqiStoreTriggerTime(context, connection, entry, byName, record, kqiNowMillis());
  }
  return 0;
}

}  // namespace

// The caller passes the entry locked and gets it back unlocked on every path, whether or not a
// rule failed. The result is always 0; a failed rule shows only in the trace.
XCS_API xcsRC kqiTriggerOnPut(KernelCallerContext* context, KCON* connection, LQH* entry,
                              u32 priority, u32 putFlags, u32 added) {
  XTR_FUNCTION(fn13::kqiTriggerOnPut);
  u8 record[kRecord];
  const u32 type = word(entry->Attributes, kQaTrigType);
  u32 failed = 0;
  if (type == kTrigNone) {
    failed = 9;
  } else {
    const i32 count = triggerCount(context, entry);
    const u8* a = entry->Attributes;
    if (!countReached(a, type, count)) {
      failed = 3;
    } else if (type == kTrigFirst && count > static_cast<i32>(added)) {
      // Reached for FIRST when there are more eligible messages than this put added, so some were
      // there before it. With added 1, a count of 1 fires at once, while a count of 4 must also
      // wait for the interval.
      const std::uint64_t now = kqiNowMillis();
      const KLQ& q = entry->LiveQ;
      const std::uint64_t last =
          (static_cast<std::uint64_t>(q.LastTriggerTime[0]) << 32) | q.LastTriggerTime[1];
      // The difference is in milliseconds and unsigned: with TRIGINT 60000, 59999 fails and 60000
      // passes. If the clock reads earlier than the last trigger, the difference wraps to a large
      // value and passes. A time of 0 skips the test.
      if (now != 0 && now - last < word(kqiProcess.QMgrEntry.load()->Attributes, kQmTrigInt)) {
        failed = 3;
      }
    }
    // Open readers hold back FIRST and DEPTH, since they are expected to take the messages; EVERY
    // ignores them.
    if (failed == 0 && type != kTrigEvery && word(a, kqiQA_IPPROCS) != 0) failed = 4;
  }
  // The copy must be taken before the unlock: from then on others can change the entry, and the
  // later rules need one consistent set of attributes.
  memcpy(record, entry->Attributes, aocATTR_MAX);
  unlock(context, fn13::kqiTriggerOnPut, entry);
  if (failed != 0) {
    KQI_RULE_FAILED(failed);
    XTR_RETURN(0);
  }
  // On a FIFO queue the queue's default priority is judged, not the message's own. With DEFPRTY 3
  // and TRIGMPRI 5, even a message put at priority 9 fails rule 2.
  const u32 effective =
      word(record, kQaMsgDlvSq) == kFifo ? word(record, kqiQA_DEFPRTY) : priority;
  if (static_cast<i32>(effective) < static_cast<i32>(word(record, kQaTrigMPri))) {
    KQI_RULE_FAILED(2);
    XTR_RETURN(0);
  }
  const u32 rule =
      fire(context, connection, entry, record, putFlags, type == kTrigEvery ? added : 1, 0);
  if (rule != 0) KQI_RULE_FAILED(rule);
  XTR_RETURN(0);
}

// The entry arrives locked, and unlocked tells the caller who still owes the release: 0 after rule
// 9 or 3, when the lock is still held, and 1 once it was released here, even if a later rule
// failed. No trigger interval is applied.
XCS_API xcsRC kqiTriggerOnClose(KernelCallerContext* context, KCON* connection, LQH* entry,
                                u32* unlocked) {
  XTR_FUNCTION(fn13::kqiTriggerOnClose);
  *unlocked = 0;
  const u32 type = word(entry->Attributes, kQaTrigType);
  if (word(entry->Attributes, kqiQA_TRIGGER) == 0 || type == kTrigNone || type == kTrigEvery) {
    KQI_RULE_FAILED(9);
    XTR_RETURN(0);
  }
  const i32 count = triggerCount(context, entry);
  if (!countReached(entry->Attributes, type, count)) {
    KQI_RULE_FAILED(3);
    XTR_RETURN(0);
  }
  u8 record[kRecord];
  memcpy(record, entry->Attributes, aocATTR_MAX);
  unlock(context, fn13::kqiTriggerOnClose, entry);
  *unlocked = 1;
  // The close brings no put options of its own, so the trigger message is put outside syncpoint.
  const u32 rule = fire(context, connection, entry, record, kqiPUT_NO_SYNCPOINT, 1, 0);
  if (rule != 0) KQI_RULE_FAILED(rule);
  XTR_RETURN(0);
}

// Takes the entry locked and releases it on both paths, directly when nothing relevant changed and
// otherwise through kqiTriggerOnSet.
XCS_API xcsRC kqiCheckChangedTrigger(KernelCallerContext* context, KCON* connection,
                                     u32 handleWord, LQH* entry, const u8* newImage,
                                     const u8* oldImage) {
  XTR_FUNCTION(fn13::kqiCheckChangedTrigger);
  const u32 type = word(newImage, kQaTrigType);
  // Nothing to judge if triggering was already on with the same settings. TRIGDPTH matters for
  // DEPTH alone: moving it from 5 to 10 on a FIRST queue is no change. A get attribute going from
  // 1 to another value does count, since rule 10 may have blocked a trigger until now.
  const bool same = word(oldImage, kqiQA_TRIGGER) == 1 && type == word(oldImage, kQaTrigType) &&
                    word(newImage, kQaTrigMPri) == word(oldImage, kQaTrigMPri) &&
                    (type != kTrigDepth ||
                     word(newImage, kQaTrigDpth) == word(oldImage, kQaTrigDpth)) &&
                    !(word(oldImage, kQaGet) == 1 && word(newImage, kQaGet) != 1);
  if (same) {
    unlock(context, fn13::kqiCheckChangedTrigger, entry);
    XTR_RETURN(0);
  }
  u8 record[kRecord];
  memcpy(record, newImage, aocATTR_MAX);
  // TRIGMPRI decides which messages are eligible, so after it changes the count in the new image
  // cannot be used. The entry's own count replaces it, and if that is -1, kqiTriggerOnSet has the
  // messages counted.
  if (word(newImage, kQaTrigMPri) != word(oldImage, kQaTrigMPri)) {
    memcpy(record + kQaTriggerCount, entry->Attributes + kQaTriggerCount, 4);
  }
  XTR_RETURN(kqiTriggerOnSet(context, connection, handleWord, entry, record));
}

// Judges the attributes in record but the open-input count of the live entry, since an image of
// attributes need not show the current readers. The entry arrives locked and is always released.
XCS_API xcsRC kqiTriggerOnSet(KernelCallerContext* context, KCON* connection, u32 handleWord,
                              LQH* entry, const u8* record) {
  XTR_FUNCTION(fn13::kqiTriggerOnSet);
  const u32 type = word(record, kQaTrigType);
  u32 failed = 0;
  if (type == kTrigNone) {
    failed = 9;
  } else {
    i32 count = static_cast<i32>(word(record, kQaTriggerCount));
    if (count == -1) count = triggerCount(context, entry);
    if (!countReached(record, type, count)) {
      failed = 3;
    } else if (type != kTrigEvery && word(entry->Attributes, kqiQA_IPPROCS) != 0) {
      failed = 4;
    }
  }
  u8 copy[kRecord];
  // record may point straight into the entry, as it does when kqiTriggersFromInitQ calls, so it
  // must not be read after the unlock. The remaining rules use this copy.
  memcpy(copy, record, aocATTR_MAX);
  unlock(context, fn13::kqiTriggerOnSet, entry);
  if (failed != 0) {
    KQI_RULE_FAILED(failed);
    XTR_RETURN(0);
  }
  // A handleWord of 0 makes kqiStoreTriggerTime find the queue by name again and check that it is
  // still the same entry, instead of locking the old handle directly.
  const u32 rule =
      fire(context, connection, entry, copy, kqiPUT_NO_SYNCPOINT, 1, handleWord == 0 ? 1 : 0);
  if (rule != 0) KQI_RULE_FAILED(rule);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTriggersFromInitQ(KernelCallerContext* context, KCON* connection,
                                   LQH* initQueue) {
  XTR_FUNCTION(fn13::kqiTriggersFromInitQ);
  char initName[kqiNAME_LEN];
  // The name is saved while the entry is locked. The lock must go before the loop, because fire
  // locks this same initiation queue for each trigger message.
  memcpy(initName, initQueue->ObjName, sizeof initName);
  unlock(context, fn13::kqiTriggersFromInitQ, initQueue);
  KCONLocal* local = kqiConnectionLocal(connection);
  AOLH* list = nullptr;
  if (apiCreateObjectList(context, aocTYPE_LOCAL_QUEUE, &list) != 0) XTR_RETURN(0);
  // The connection refers to the list for as long as it exists. The reference is cleared before
  // the list is deleted, so it never points to a deleted one.
  if (local != nullptr) local->TriggerObjectList = list;
  i32 count = 0;
  u32 type = 0;
  char* names = nullptr;
  if (apiBuildInitQObjectList(context, list, initName, &count) == 0 &&
      apiEnquireObjectList(context, list, nullptr, 0, &type, &count, &names) == 0) {
    for (i32 i = 0; names != nullptr && i < count; ++i) {
      u8 attrs[kRecord];
      HSHMEMB h{};
      // Names lie kqiNAME_LEN bytes apart, so entry 2 starts at 2 * kqiNAME_LEN.
      const xcsRC rc = apiEnquireObject(context, names + static_cast<size_t>(i) * kqiNAME_LEN,
                                        kqiTYPE_QUEUE, attrs, &h, apiLOCK_ENTRY);
      if (rc == arcW_OBJECT_WOUNDED) apiUnlockQHandle(context, h, apiLOCK_ENTRY);
      // A queue that cannot be locked, or is damaged, is passed over; the others still get their
      // turn.
      if (rc != 0) continue;
      LQH* e = zslBlock<LQH>(h);
      // Checked again under the lock, as the queue may have changed since the list was built.
      // Either branch releases the entry, the first one inside kqiTriggerOnSet.
      if (word(e->Attributes, kqiQA_TRIGGER) == 1 && word(e->Attributes, kQaTrigType) != 0) {
        kqiTriggerOnSet(context, connection, 0, e, e->Attributes);
      } else {
        unlock(context, fn13::kqiTriggersFromInitQ, e);
      }
    }
  }
  if (local != nullptr) local->TriggerObjectList = nullptr;
  apiDeleteObjectList(context, list);
  XTR_RETURN(0);
}

// Builds the header for a message the queue manager puts itself. The buffer must hold
// kqiMESSAGE_HEADER bytes; all are cleared first, so parts not set below are zero.
void kqiOwnMessageHeader(KernelCallerContext* context, KCON* connection, u8* header,
                         const char* format, i32 priority) {
  memset(header, 0, kqiMESSAGE_HEADER);
  VKMD* md = kqiHeaderDesc(header);
  *md = DefMsgDesc;
  memcpy(md->Format, format, 8);
  const LQH* qm = kqiProcess.QMgrEntry.load();
  md->CodedCharSetId = static_cast<VKLONG>(qm != nullptr ? word(qm->Attributes, kqiQMA_CCSID) : 0);
  md->Priority = priority;
  md->Persistence = 0;
  kqiSetMsgID(md->MsgId, context, kqiPMO_NEW_MSG_ID);
  memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  kqiSetContext(connection, md, kqiCONTEXT_QMGR, NULL_HQC);
  memcpy(header + kqiHEADER_KQMH, "KQMH", 4);
  const u32 version = 1;
  memcpy(header + kqiHEADER_KQMH + 4, &version, sizeof version);
  // If the time cannot be established, the put time stays zero. Its 8 bytes are stored high word
  // first, and kqiCreateTriggerMsg copies them as they are into the service timer.
  xcsTIMEVALUE now{};
  if (xcsEstablishTime() == 0) xcsInqEstablishedTime(&now);
  memcpy(header + kqiHEADER_PUT_TIME, &now.High, 4);
  memcpy(header + kqiHEADER_PUT_TIME + 4, &now.Low, 4);
}

// Takes the initiation queue locked and releases it on every path, before any dead-letter put.
// Gives 0, a stop code, or krcE_TRIGGER_NOT_PUT.
XCS_API xcsRC kqiCreateTriggerMsg(KernelCallerContext* context, KCON* connection, LQH* initQueue,
                                  u32 putFlags, const u8* record, const u8* process) {
  XTR_FUNCTION(fn13::kqiCreateTriggerMsg);
  VKTM tm;
  memcpy(tm.StrucId, "TM  ", 4);
  tm.Version = 1;
  memcpy(tm.QName, text(record, kqiQA_NAME), sizeof tm.QName);
  memcpy(tm.ProcessName, text(record, kQaProcess), sizeof tm.ProcessName);
  memcpy(tm.TriggerData, text(record, kQaTrigData), sizeof tm.TriggerData);
  tm.ApplType = static_cast<VKLONG>(word(process, kPrApplType));
  memcpy(tm.ApplId, text(process, kPrApplId), sizeof tm.ApplId);
  memcpy(tm.EnvData, text(process, kPrEnvData), sizeof tm.EnvData);
  memcpy(tm.UserData, text(process, kPrUserData), sizeof tm.UserData);
  // Character fields blank-padded from a NUL that ends a stored value.
  for (const auto& [field, n] : {std::pair<char*, size_t>{tm.QName, sizeof tm.QName},
                                 {tm.ProcessName, sizeof tm.ProcessName},
                                 {tm.TriggerData, sizeof tm.TriggerData},
                                 {tm.ApplId, sizeof tm.ApplId},
                                 {tm.EnvData, sizeof tm.EnvData},
                                 {tm.UserData, sizeof tm.UserData}}) {
    zutBlankPad(field, static_cast<u32>(n));
  }

  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  kqiOwnMessageHeader(context, connection, header, VKFMT_TRIGGER,
                      static_cast<i32>(word(initQueue->Attributes, kqiQA_DEFPRTY)));

  const u32 type = word(record, kQaTrigType);
  // Just the syncpoint choice is taken over from the causing put; its other options do not apply
  // to the trigger message. If neither bit is given, the put is made outside syncpoint.
  u32 flags = (putFlags & (kqiPUT_SYNCPOINT | kqiPUT_NO_SYNCPOINT)) | kqiPUT_INTERNAL |
              (type == kTrigFirst || type == kTrigDepth ? kPutFirstOrDepth : 0);
  if ((flags & (kqiPUT_SYNCPOINT | kqiPUT_NO_SYNCPOINT)) == 0) flags |= kqiPUT_NO_SYNCPOINT;
  const void* addresses[1] = {&tm};
  const u32 lengths[1] = {sizeof tm};
  xcsRC rc = 0;
  // A fault point: when set to fail, the put is skipped and the failure path below runs.
  if (XCS_FAULT("kqiCreateTriggerMsg.decided") == XCS_FAULT_FAIL) rc = krcE_RESOURCE_PROBLEM;
  if (rc == 0) {
    rc = apiPutMessage(context, initQueue->OwnHandle, flags, header, kqiMESSAGE_HEADER, 1,
                       addresses, lengths, 0);
  }
  // When the unit of work cannot take the message, it is put once more outside syncpoint, so that
  // the trigger is not lost for that reason.
  if ((rc == lrcE_SYNCPOINT_NOT_AVAILABLE || rc == lrcE_SYNCPOINT_LIMIT_REACHED) &&
      (flags & kqiPUT_SYNCPOINT) != 0) {
    flags = (flags & ~kqiPUT_SYNCPOINT) | kqiPUT_NO_SYNCPOINT;
    rc = apiPutMessage(context, initQueue->OwnHandle, flags, header, kqiMESSAGE_HEADER, 1,
                       addresses, lengths, 0);
  }
  // A depth of 1 after the put means this message found the queue empty, so the service timer
  // starts at its put time. The entry is still locked, which keeps the depth reliable.
  if ((rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) &&
      word(initQueue->Attributes, kqiQA_CURDEPTH) == 1) {
    memcpy(initQueue->LiveQ.ServiceTimerStart, header + kqiHEADER_PUT_TIME, 8);
  }
  // There is no open handle for this put, so a temporary one carries the event from
  // kqiSetPerformanceEvent, called under the lock, to kqiPerformanceEvent, called after it is
  // released.
  KHOB scratch{};
  scratch.ResolvedQueueEntry = initQueue->OwnHandle;
  kqiSetPerformanceEvent(context, connection, &scratch, initQueue, 2, rc);
  char initName[kqiNAME_LEN];
  memcpy(initName, initQueue->ObjName, sizeof initName);
  unlock(context, fn13::kqiCreateTriggerMsg, initQueue);
  kqiPerformanceEvent(context, connection, &scratch, 2);

  // The flag stops a loop: if the dead-letter put itself causes a trigger message that fails on
  // this connection, that one is not sent to the dead-letter queue as well.
  if (rc != 0 && !isWarning(rc) && !zutIsStop(rc) && connection->TriggerDeadLetterActive == 0) {
    connection->TriggerDeadLetterActive = 1;
    // The low 16 bits serve as the reason when they are below 0x1000, otherwise 2195 does: 0x0803
    // gives 2051, while 0x7305 gives 2195.
    const u32 reason = (rc & 0xF000) == 0 ? rc & 0xFFFF : 2195;
    // Names are fixed-length and may fill all kqiNAME_LEN bytes. The extra zeroed byte ends the
    // string even then, and copying stops at the first blank or NUL.
    char a[kqiNAME_LEN + 1] = {}, b[kqiNAME_LEN + 1] = {};
    const char* local = labpSessionAnchor->QMgrName;
    for (size_t i = 0; i < kqiNAME_LEN && initName[i] != ' ' && initName[i] != '\0'; ++i) {
      a[i] = initName[i];
    }
    for (size_t i = 0; i < kqiNAME_LEN && local[i] != ' ' && local[i] != '\0'; ++i) {
      b[i] = local[i];
    }
    xcsDisplayMessageForSubpool(context->Subpool, kPuttingTriggerToDLQ,
                                xcsMakeInserts(reason, 0, a, b), xcsDEST_LOG_16);
    // Uses the syncpoint choice of the original putFlags, not of flags, which the second attempt
    // may have changed.
    const xcsRC dead = kqiPut1DeadLetter(context, connection, initName, local, header,
                                         putFlags & (kqiPUT_SYNCPOINT | kqiPUT_NO_SYNCPOINT),
                                         sizeof tm, &tm, rc);
    connection->TriggerDeadLetterActive = 0;
    if (zutIsStop(dead)) XTR_RETURN(dead);
  }
  // A message saved on the dead-letter queue still returns krcE_TRIGGER_NOT_PUT, which is what
  // keeps fire from recording a trigger time.
  XTR_RETURN(rc == 0 ? 0 : zutIsStop(rc) ? rc : krcE_TRIGGER_NOT_PUT);
}

XCS_API xcsRC kqiStoreTriggerTime(KernelCallerContext* context, KCON*, LQH* entry, u32 byName,
                                  const u8* record, std::uint64_t time) {
  XTR_FUNCTION(fn13::kqiStoreTriggerTime);
  HSHMEMB h = entry->OwnHandle;
  xcsRC rc = 0;
  if (byName != 0) {
    u8 attrs[kRecord];
    HSHMEMB found{};
    rc = apiEnquireObject(context, text(record, kqiQA_NAME), kqiTYPE_QUEUE, attrs, &found,
                          apiLOCK_ENTRY);
    // Another entry under the same name means the queue was replaced since it was judged. The new
    // queue's trigger time is left alone.
    if (rc == 0 && memcmp(&found, &h, sizeof h) != 0) {
      apiUnlockQHandle(context, found, apiLOCK_ENTRY);
      XTR_RETURN(0);
    }
  } else {
    rc = apiLockQHandle(context, h, apiLOCK_ENTRY);
  }
  if (rc == arcW_OBJECT_WOUNDED) {
    apiUnlockQHandle(context, h, apiLOCK_ENTRY);
    XTR_RETURN(0);
  }
  if (rc != 0) {
    // The queue may have been deleted after its lock was released, so not finding it is expected
    // and goes unreported.
    if (!zutAlreadyReported(rc) && rc != arcE_OBJECT_NOT_FOUND) {
      xcsPDCR(fn13::kqiStoreTriggerTime, byName != 0 ? 1 : 2, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(rc), nullptr, 0);
    }
    XTR_RETURN(0);
  }
  // Stored high half first, the order in which kqiTriggerOnPut joins the halves: 0x19000000001
  // becomes 0x190 and 1.
  entry->LiveQ.LastTriggerTime[0] = static_cast<u32>(time >> 32);
  entry->LiveQ.LastTriggerTime[1] = static_cast<u32>(time);
  if (word(record, kQaTrigType) == kTrigDepth) {
    u8 attrs[kRecord];
    // Copied from the live entry under its new lock, not from record, so that attribute changes
    // made in the meantime survive the update that sets TRIGGER to 0.
    memcpy(attrs, entry->Attributes, aocATTR_MAX);
    aocSetAttrWord(attrs, kqiQA_TRIGGER, 0);
    const xcsRC u = apiUpdateObject(context, h, attrs);
    if (u != 0 && !zutAlreadyReported(u)) {
      xcsPDCR(fn13::kqiStoreTriggerTime, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(u), nullptr, 0);
    }
  }
  unlock(context, fn13::kqiStoreTriggerTime, entry);
  XTR_RETURN(0);
}
