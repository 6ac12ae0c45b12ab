// Executing administration commands with bags, and bags on queues: the
// work of vkExecute, vkPutBag and vkGetBag once their arguments passed the
// checks (ktlzaick), the inner operations they are made of, and the trace
// of a bag's contents.  The queue manager is reached only through the
// public verbs, with the caller's connection handle.
//
// A reply on the reply queue is outside input: anything that can put there
// can shape it.  Only replies whose CorrelId is the request's MsgId are
// got, each is read through the checked zaiPCFMsgToBag, a malformed one is
// a failed reply (2303 in its bag's system items) and a buffer grown after
// 2080 never passes the queue manager's maximum message length.
#include <cstdio>
#include <cstring>

#include "xcscfrc.h"
#include "zai.h"

namespace {

// The largest message any queue manager takes: the bound of a grown
// buffer when the queue manager's own maximum cannot be inquired.
constexpr std::uint64_t kLargestMessage = 104857600;
constexpr VKLONG kQMgrMaxMsgLength = 13;  // integer attribute of the queue manager
constexpr VKLONG kOpenInputCount = 17;    // integer attribute of a queue
constexpr VKLONG kQueueName = 2016;       // character attribute of a queue
constexpr VKLONG kLastReply = 1;          // a reply header's Control on the last reply

void blankName(char* field, const char* name) {
  const size_t n = strlen(name);
  memset(field, ' ', 48);
  memcpy(field, name, n > 48 ? 48 : n);
}

VKOD objectDescriptor(const char* name) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  if (name != nullptr) blankName(od.ObjectName, name);
  return od;
}

// The request's descriptor before the message is written.
VKMD requestDescriptor() {
  VKMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, VKMD_STRUC_ID, 4);
  md.Version = VKMD_VERSION_1;
  md.MsgType = VKMT_DATAGRAM;
  md.Expiry = VKEI_UNLIMITED;
  md.Encoding = VKENC_NATIVE;
  memcpy(md.Format, VKFMT_NONE, 8);
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = VKPER_PERSISTENCE_AS_Q_DEF;
  return md;
}

VKPMO putOptions() {
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, VKPMO_STRUC_ID, 4);
  pmo.Version = VKPMO_VERSION_1;
  pmo.Timeout = -1;
  return pmo;
}

// The expiry of a request in tenths of a second from a wait interval in
// milliseconds: unlimited for an unlimited wait, else at least 1.
VKLONG expiryOf(VKLONG waitInterval) {
  if (waitInterval == VKWI_UNLIMITED) return VKEI_UNLIMITED;
  const std::int64_t tenths = static_cast<std::int64_t>(waitInterval) / 100;
  return tenths < 1 ? 1 : static_cast<VKLONG>(tenths);
}

// The queue manager's maximum message length, inquired once per exchange
// and only when a message did not fit; the largest any queue manager takes
// when it cannot be inquired.
std::uint64_t maxMessageLength(VKHCONN hconn) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q_MGR;
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, rc = 0;
  VKOPEN(hconn, &od, VKOO_INQUIRE, &hobj, &cc, &rc);
  if (cc == VKCC_FAILED) return kLargestMessage;
  VKLONG length = 0;
  const VKLONG selector = kQMgrMaxMsgLength;
  VKINQ(hconn, hobj, 1, &selector, 1, &length, 0, nullptr, &cc, &rc);
  const bool known = cc == VKCC_OK && length > 0;
  VKCLOSE(hconn, &hobj, VKCO_NONE, &cc, &rc);
  return known ? static_cast<std::uint64_t>(length) : kLargestMessage;
}

// A receive buffer of the bag library.
struct Buffer {
  void* Data = nullptr;
  VKLONG Length = 0;
  ~Buffer() { release(); }
  void release() {
    if (Data != nullptr) xcsFreeMem(fn25::component, Data);
    Data = nullptr;
    Length = 0;
  }
  // A buffer of exactly length bytes in place of the one held; false when
  // there is no storage (nothing is held then).
  bool take(fn25::Row row, std::uint64_t length) {
    release();
    if (length == 0 || length > zaiMAX_MESSAGE_LENGTH) return false;
    if (xcsGetMem(row, static_cast<u32>(length), 0, &Data) != 0) {
      Data = nullptr;
      return false;
    }
    Length = static_cast<VKLONG>(length);
    return true;
  }
};

void setSystem(zaiBAG* bag, VKLONG selector, VKLONG value, VKLONG* compCode, VKLONG* reason) {
  if (*reason != VKRC_NONE && *compCode == VKCC_FAILED) return;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  zaiSetInteger(bag, selector, INDEX_NONE, value, &cc, &rc);
  if (rc != VKRC_NONE) zai::fail(compCode, reason, rc);
}

}  // namespace

namespace zai {
bool isPCFFormat(const char* format) {
  return memcmp(format, VKFMT_ADMIN, 8) == 0 || memcmp(format, VKFMT_EVENT, 8) == 0 ||
         memcmp(format, VKFMT_PCF, 8) == 0;
}
}  // namespace zai

// ---------------------------------------------------------------------------
// Inner operations.
// ---------------------------------------------------------------------------

XCS_API void zaiOpenSysAdminCmdQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                     VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiOpenSysAdminCmdQueue);
  VKOD od = objectDescriptor(zaiADMIN_COMMAND_QUEUE);
  VKOPEN(hconn, &od, VKOO_OUTPUT | VKOO_INQUIRE, hobj, compCode, reason);
  if (*compCode == VKCC_FAILED) return;
  VKLONG inputCount = 0;
  const VKLONG selector = kOpenInputCount;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  VKINQ(hconn, *hobj, 1, &selector, 1, &inputCount, 0, nullptr, &cc, &rc);
  if (cc == VKCC_OK && inputCount > 0) return;
  VKLONG closeCc = VKCC_OK, closeRc = VKRC_NONE;
  VKCLOSE(hconn, hobj, VKCO_NONE, &closeCc, &closeRc);
  *hobj = 0;
  if (cc != VKCC_OK) {
    *compCode = cc;
    *reason = rc;
  } else {
    zai::fail(compCode, reason, VKRC_CMD_SERVER_NOT_AVAILABLE);
  }
  XTR_SET_RC(static_cast<u32>(*reason));
}

XCS_API void zaiCloseSysAdminCmdQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                      VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiCloseSysAdminCmdQueue);
  VKCLOSE(hconn, hobj, VKCO_NONE, compCode, reason);
}

XCS_API void zaiOpenTempReplyQueue(VKHCONN hconn, VKHOBJ* hobj, char* replyQName,
                                   VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiOpenTempReplyQueue);
  VKOD od = objectDescriptor(zaiREPLY_MODEL_QUEUE);
  blankName(od.DynamicQName, zaiREPLY_QUEUE_PATTERN);
  VKOPEN(hconn, &od, VKOO_INPUT_EXCLUSIVE, hobj, compCode, reason);
  // The open returns the new temporary queue's name.
  if (*compCode != VKCC_FAILED) memcpy(replyQName, od.ObjectName, 48);
}

XCS_API void zaiCloseTempReplyQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                    VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiCloseTempReplyQueue);
  VKCLOSE(hconn, hobj, VKCO_DELETE_PURGE, compCode, reason);
}

XCS_API void zaiInquireReplyQueueName(VKHCONN hconn, VKHOBJ hobj, char* replyQName,
                                      VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiInquireReplyQueueName);
  const VKLONG selector = kQueueName;
  VKINQ(hconn, hobj, 1, &selector, 0, nullptr, 48, replyQName, compCode, reason);
}

XCS_API void zaiSendPCFMsg(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKPMO* putMsgOpts,
                           VKLONG length, void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiSendPCFMsg);
  VKPUT(hconn, hobj, msgDesc, putMsgOpts, length, buffer, compCode, reason);
}

XCS_API void zaiReceivePCFMsg(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKGMO* getMsgOpts,
                              VKLONG bufferLength, void* buffer, VKLONG* dataLength,
                              VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReceivePCFMsg);
  VKGET(hconn, hobj, msgDesc, getMsgOpts, bufferLength, buffer, dataLength, compCode, reason);
}

XCS_API void zaiProcessExecuteOptionsBag(zaiBAG* optionsBag, VKLONG* waitInterval,
                                         VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiProcessExecuteOptionsBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  *waitInterval = zaiDEFAULT_WAIT_INTERVAL;
  if (optionsBag == nullptr) return;
  const VKLONG userItems = zaiCountItems(optionsBag, 0, SEL_ANY_USER);
  VKLONG recognised = 0;
  VKLONG value = 0;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  zaiInquireInteger(optionsBag, SEL_WAIT_INTERVAL, INDEX_NONE, &value, &cc, &rc);
  if (rc == VKRC_NONE) {
    *waitInterval = value;
    recognised = 1;
  } else if (rc != VKRC_SELECTOR_NOT_PRESENT) {
    // Twice, or not an integer.
    zai::fail(compCode, reason, VKRC_WAIT_INTERVAL_ERROR);
    return;
  }
  if (userItems != recognised) zai::fail(compCode, reason, VKRC_OPTIONS_ERROR);
  XTR_SET_RC(static_cast<u32>(*reason));
}

XCS_API void zaiProcessPCFReplyMsg(VKLONG length, const void* buffer, VKLONG ccsid,
                                   zaiBAG** replyBag, VKLONG* control, VKLONG* replyCompCode,
                                   VKLONG* replyReason, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiProcessPCFReplyMsg);
  *replyBag = nullptr;
  zaiBAG* bag = nullptr;
  // A test build can refuse the reply's bag ("zai.reply.bag=fail").
  if (XCS_FAULT("zai.reply.bag") == XCS_FAULT_FAIL) {
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  zaiCreateBag(zaiREPLY_BAG_OPTIONS, &bag, compCode, reason);
  if (bag == nullptr) return;
  setSystem(bag, SYS_CCSID, ccsid, compCode, reason);
  VKLONG readCc = VKCC_OK, readRc = VKRC_NONE;
  if (*reason == VKRC_NONE) zaiPCFMsgToBag(length, buffer, bag, &readCc, &readRc);
  if (readRc == VKRC_BAG_CONVERSION_ERROR) {
    // Not a command message, or a damaged one: a failed reply that carries
    // what its header said (nothing when the header itself was bad).
    setSystem(bag, SYS_COMP_CODE, VKCC_FAILED, compCode, reason);
    setSystem(bag, SYS_REASON, VKRC_BAG_CONVERSION_ERROR, compCode, reason);
  } else if (readRc != VKRC_NONE) {
    zai::fail(compCode, reason, readRc);
  }
  if (*reason != VKRC_NONE) {
    VKLONG cc = VKCC_OK, rc = VKRC_NONE;
    zaiDeleteBag(&bag, &cc, &rc);
    return;
  }
  *control = zai::systemValue(bag, SYS_CONTROL);
  *replyCompCode = zai::systemValue(bag, SYS_COMP_CODE);
  *replyReason = zai::systemValue(bag, SYS_REASON);
  *replyBag = bag;
}

XCS_API void zaiSendReceivePCFMsg(VKHCONN hconn, VKHOBJ requestq, VKMD* msgDesc,
                                  VKPMO* putMsgOpts, VKLONG length, void* buffer, VKHOBJ replyq,
                                  VKLONG waitInterval, zaiBAG* responseBag, VKLONG* compCode,
                                  VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiSendReceivePCFMsg);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  Buffer in;
  if (!in.take(fn25::zaiSendReceivePCFMsg, zaiFIRST_BUFFER)) {
    zai::fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  const VKLONG wantedCCSID = zai::systemValue(responseBag, SYS_CCSID);
  zaiClearBag(responseBag, compCode, reason);
  if (*reason != VKRC_NONE) return;

  zaiSendPCFMsg(hconn, requestq, msgDesc, putMsgOpts, length, buffer, compCode, reason);
  if (*compCode == VKCC_FAILED) return;
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;

  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT | VKGMO_CONVERT;
  gmo.WaitInterval = waitInterval;
  std::uint64_t bound = 0;  // inquired at the first message that does not fit
  u32 received = 0, failed = 0;
  VKLONG lastCCSID = 0, lastCompCode = 0, lastReason = 0;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  for (;;) {
    VKMD md = requestDescriptor();
    md.MsgType = 0;
    md.Expiry = 0;
    md.Priority = 0;
    md.Persistence = 0;
    md.CodedCharSetId = wantedCCSID;
    memcpy(md.CorrelId, msgDesc->MsgId, sizeof md.CorrelId);
    VKLONG dataLength = 0;
    zaiReceivePCFMsg(hconn, replyq, &md, &gmo, in.Length, in.Data, &dataLength, &cc, &rc);
    if (rc == VKRC_TRUNCATED_MSG_FAILED) {
      // Left on the queue: once more into a buffer of exactly its length,
      // never longer than the queue manager takes.
      if (bound == 0) bound = maxMessageLength(hconn);
      const std::uint64_t wanted = dataLength > 0 ? static_cast<std::uint64_t>(dataLength) : 0;
      if (wanted == 0 || wanted > bound) break;
      if (!in.take(fn25::zaiSendReceivePCFMsg, wanted)) {
        cc = VKCC_FAILED;
        rc = VKRC_STORAGE_NOT_AVAILABLE;
        break;
      }
      cc = VKCC_OK;
      rc = VKRC_NONE;
      continue;
    }
    if (rc == VKRC_NO_MSG_AVAILABLE) {
      cc = received > 0 ? VKCC_WARNING : VKCC_FAILED;
      break;
    }
    if (cc == VKCC_FAILED) break;
    // A message (a warning of its conversion left it as it came).
    ++received;
    const VKLONG got = dataLength < in.Length ? dataLength : in.Length;
    zaiBAG* reply = nullptr;
    VKLONG control = 0, replyCc = 0, replyRc = 0;
    zaiProcessPCFReplyMsg(got, in.Data, md.CodedCharSetId, &reply, &control, &replyCc, &replyRc,
                          &cc, &rc);
    if (reply == nullptr) break;
    zaiAddBag(responseBag, SEL_REPLY_BAG, reply, &cc, &rc);
    if (rc != VKRC_NONE) {
      VKLONG c2 = VKCC_OK, r2 = VKRC_NONE;
      zaiDeleteBag(&reply, &c2, &r2);
      break;
    }
    if (replyCc != VKCC_OK) ++failed;
    lastCCSID = md.CodedCharSetId;
    lastCompCode = replyCc;
    lastReason = replyRc;
    cc = VKCC_OK;
    rc = VKRC_NONE;
    if (control == kLastReply) break;
  }
  *compCode = cc;
  *reason = rc;
  if (received > 0 && *compCode == VKCC_OK) {
    setSystem(responseBag, SYS_CCSID, lastCCSID, compCode, reason);
    setSystem(responseBag, SYS_COMP_CODE, lastCompCode, compCode, reason);
    setSystem(responseBag, SYS_REASON, lastReason, compCode, reason);
  }
  if (zai::detailTraceOn())
    zaiTraceBagContents(fn25::component, fn25::zaiSendReceivePCFMsg, responseBag);
  if (*compCode == VKCC_OK && failed > 0) {
    *compCode = failed == received ? VKCC_FAILED : VKCC_WARNING;
    *reason = VKRCCF_COMMAND_FAILED;
  }
  XTR_SET_RC(static_cast<u32>(*reason));
}

// ---------------------------------------------------------------------------
// The calls' work.
// ---------------------------------------------------------------------------
namespace zai {

void execute(VKHCONN hconn, VKLONG command, zaiBAG* optionsBag, zaiBAG* requestBag,
             zaiBAG* replyBag, VKHOBJ requestq, VKHOBJ replyq, VKLONG* compCode,
             VKLONG* reason) {
  VKLONG waitInterval = 0;
  zaiProcessExecuteOptionsBag(optionsBag, &waitInterval, compCode, reason);
  if (*reason != VKRC_NONE) return;
  if (systemValue(requestBag, SYS_TYPE) != VKCFT_COMMAND) {
    fail(compCode, reason, VKRC_COMMAND_TYPE_ERROR);
    return;
  }
  VKHOBJ commandQueue = requestq;
  VKHOBJ replyQueue = replyq;
  bool openedCommandQueue = false, openedReplyQueue = false;
  void* message = nullptr;
  VKMD md = requestDescriptor();
  VKPMO pmo = putOptions();
  md.Expiry = expiryOf(waitInterval);

  if (commandQueue == 0) {
    zaiOpenSysAdminCmdQueue(hconn, &commandQueue, compCode, reason);
    openedCommandQueue = *compCode != VKCC_FAILED;
  }
  VKLONG length = 0;
  if (*compCode != VKCC_FAILED) {
    *compCode = VKCC_OK;
    *reason = VKRC_NONE;
    VKLONG messageType = 0;
    zaiBagToPCFMsgInVKAIBuffer(requestBag, command, &message, &length, &messageType, md.Format,
                               compCode, reason);
    md.MsgType = messageType;
    md.CodedCharSetId = systemValue(requestBag, SYS_CCSID);
    pmo.Options |= VKPMO_NO_SYNCPOINT;
  }
  if (*reason == VKRC_NONE) {
    if (replyQueue != 0) {
      zaiInquireReplyQueueName(hconn, replyQueue, md.ReplyToQ, compCode, reason);
    } else {
      zaiOpenTempReplyQueue(hconn, &replyQueue, md.ReplyToQ, compCode, reason);
      openedReplyQueue = *compCode != VKCC_FAILED;
    }
  }
  if (*compCode != VKCC_FAILED && replyBag == nullptr) fail(compCode, reason, VKRC_HBAG_ERROR);
  if (*compCode != VKCC_FAILED) {
    zaiSendReceivePCFMsg(hconn, commandQueue, &md, &pmo, length, message, replyQueue,
                         waitInterval, replyBag, compCode, reason);
  }

  // On every way out: what this call made goes, the temporary queue with
  // its messages deleted; the closes leave the result as it is.
  zaiFreeVKAIBuffer(&message);
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  if (openedReplyQueue) zaiCloseTempReplyQueue(hconn, &replyQueue, &cc, &rc);
  if (openedCommandQueue) zaiCloseSysAdminCmdQueue(hconn, &commandQueue, &cc, &rc);
}

void putBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKPMO* putMsgOpts, zaiBAG* bag,
            VKLONG* compCode, VKLONG* reason) {
  void* message = nullptr;
  VKLONG length = 0, messageType = 0;
  char format[8];
  zaiBagToPCFMsgInVKAIBuffer(bag, systemValue(bag, SYS_COMMAND), &message, &length, &messageType,
                             format, compCode, reason);
  if (*reason != VKRC_NONE) return;
  VKPUT(hconn, hobj, msgDesc, putMsgOpts, length, message, compCode, reason);
  zaiFreeVKAIBuffer(&message);
}

void getBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKGMO* getMsgOpts, zaiBAG* bag,
            VKLONG* compCode, VKLONG* reason) {
  const bool converting = (getMsgOpts->Options & VKGMO_CONVERT) != 0;
  VKBYTE24 msgId, correlId;
  memcpy(msgId, msgDesc->MsgId, sizeof msgId);
  memcpy(correlId, msgDesc->CorrelId, sizeof correlId);
  const VKLONG ccsid = msgDesc->CodedCharSetId;
  const VKLONG encoding = msgDesc->Encoding;
  VKLONG dataLength = 0;
  if (bag == nullptr) {
    // The next message goes, unread.
    const VKLONG options = getMsgOpts->Options;
    getMsgOpts->Options |= VKGMO_ACCEPT_TRUNCATED_MSG;
    VKGET(hconn, hobj, msgDesc, getMsgOpts, 0, nullptr, &dataLength, compCode, reason);
    getMsgOpts->Options = options;
    if (*reason == VKRC_TRUNCATED_MSG_ACCEPTED) {
      *compCode = VKCC_OK;
      *reason = VKRC_NONE;
    }
    return;
  }
  Buffer in;
  if (!in.take(fn25::zaiVKGetBag, zaiFIRST_BUFFER)) {
    fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  std::uint64_t bound = 0;
  for (;;) {
    VKGET(hconn, hobj, msgDesc, getMsgOpts, in.Length, in.Data, &dataLength, compCode, reason);
    if (*reason != VKRC_TRUNCATED_MSG_FAILED) break;
    if (static_cast<std::int64_t>(dataLength) * 3 == in.Length) return;
    const std::uint64_t wanted = dataLength == in.Length
                                     ? static_cast<std::uint64_t>(in.Length) * 3
                                     : static_cast<std::uint64_t>(dataLength > 0 ? dataLength : 0);
    if (bound == 0) bound = maxMessageLength(hconn);
    if (wanted == 0 || wanted > bound) return;
    if (!in.take(fn25::zaiVKGetBag, wanted)) {
      fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    memcpy(msgDesc->MsgId, msgId, sizeof msgId);
    memcpy(msgDesc->CorrelId, correlId, sizeof correlId);
    if (converting) {
      msgDesc->CodedCharSetId = ccsid;
      msgDesc->Encoding = encoding;
    }
  }
  if (*compCode == VKCC_FAILED) return;
  if (!isPCFFormat(msgDesc->Format)) {
    fail(compCode, reason, VKRC_FORMAT_NOT_SUPPORTED);
    return;
  }
  if (msgDesc->Encoding != VKENC_NATIVE) {
    fail(compCode, reason, VKRC_ENCODING_NOT_SUPPORTED);
    return;
  }
  const VKLONG got = dataLength < in.Length ? dataLength : in.Length;
  VKLONG cc = VKCC_OK, rc = VKRC_NONE;
  zaiPCFMsgToBag(got, in.Data, bag, &cc, &rc);
  if (rc != VKRC_NONE) {
    *compCode = cc;
    *reason = rc;
  }
}

}  // namespace zai

// ---------------------------------------------------------------------------
// The trace of a bag.
// ---------------------------------------------------------------------------

XCS_API void zaiTraceBagContents(u16 component, u16 function, zaiBAG* bag) {
  XTR_FUNCTION(fn25::zaiTraceBagContents);
  // Only with the detail options on for the bags.
  if (bag == nullptr || !zai::detailTraceOn()) return;
  char line[96];
  snprintf(line, sizeof line, "Bag Details %p", static_cast<void*>(bag));
  xtr_text_api(line);
  snprintf(line, sizeof line, "Size:%d", static_cast<int>(zaiItemCount(bag)));
  xtr_text_api(line);
  xtr_text_api("Index: Selector: Value:");
  for (u32 i = 0; i < zaiItemCount(bag); ++i) {
    const zaiPROPERTY* item = zaiItemAt(bag, i);
    const int index = static_cast<int>(i);
    const int selector = static_cast<int>(item->Selector);
    if (item->ItemType == ITEM_INTEGER) {
      snprintf(line, sizeof line, "  %-2d     %-4d     (%d)", index, selector,
               static_cast<int>(item->Value.Integer));
      xtr_text_api(line);
    } else if (item->ItemType == ITEM_BAG) {
      zaiBAG* nested = nullptr;
      zaiBagFromHandle(item->Value.Bag, &nested);
      snprintf(line, sizeof line, "  %-2d     %-4d     (%p)", index, selector,
               static_cast<void*>(nested));
      xtr_text_api(line);
    } else {
      snprintf(line, sizeof line, "  %-2d     %-4d      ccsid: %d   String->", index, selector,
               static_cast<int>(item->Value.String.CCSID));
      xtr_text_api(line);
      const i32 n = item->Value.String.Length;
      if (n > 0 && item->Value.String.Bytes != nullptr) {
        xtr_data_api(component, function, item->Value.String.Bytes,
                     static_cast<u16>(n > 0xFFFF ? 0xFFFF : n));
      }
    }
  }
}
