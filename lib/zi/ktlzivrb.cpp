// The interface verbs over the agent binding: each turns its checked
// arguments into one request on the connection pipe, exchanges it through
// the transport and copies the reply's outputs back.  Put and put-one hand
// their request to the transport as parts, which it copies into the message
// or its segments; a get copies a segmented reply into the caller's buffer
// segment by segment, never past the buffer's length.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "xcsos.h"
#include "zii.h"
#include "zireq.h"
#include "ztm.h"
#include "zutlock.h"
#include "zutrc.h"

namespace {

// The fields an inquire and a set share: the handle, the counts and the
// selectors.
bool attributeHeader(u8* m, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                     VKLONG intAttrCount, VKLONG charAttrLength) {
  // The request header already in the message is read into h first, so that writing the whole of h
  // back keeps it. Fields not set below go out as zero.
  ZMIN h{};
  memcpy(&h, m, sizeof(VKIRequest));
  h.Hobj = hobj;
  h.SelectorCount = selectorCount;
  h.IntAttrCount = intAttrCount;
  h.CharAttrLength = charAttrLength;
  memcpy(m, &h, sizeof h);
  // The selectors follow the fixed part, four bytes each, so 3 selectors copy 12 bytes and a count
  // of zero or less copies none. A false result makes the set and the inquire refuse the request
  // with VKRC_SELECTOR_ERROR.
  return guardedCopy(m + zimZMIN_SELECTORS, selectors, selectorCount > 0 ? 4 * u64(selectorCount) : 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connect and disconnect.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiVKCONN(const char* qmName, u32* localLockHeld, int* underWay, CLIAS* anchor,
                        PCD* pcd, const char* directory, const char* prefix, VKLONG* qmgrCCSID,
                        VKHCONN* agentHconn, VKLONG* maxMsgLength, VKLONG connectFlags,
                        VKLONG agentClass, VKLONG* connectResult, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKCONN);
  *compCode = 0;
  *reason = 0;
  bool obtained = false;
  xcsRC rc = 0;
  // The caller's hold of the local thread lock, given back for the exchange
  // with the controller.
  xcsLentHold<zutLocalLock> lent(localLockHeld);
  // An agent is sought only when the descriptor has neither pipe. Otherwise the existing
  // connection is used, the lock stays held and obtained stays false, which keeps the clean-up at
  // the end away from it.
  if ((pcd->State & (zstPCD_CONNECTION_PIPE | zstPCD_AGENT_PIPE)) == 0) {
    lent.release();
    obtained = true;
    rc = ziiConnectToAgent(qmName, prefix, directory, anchor, pcd, agentClass, compCode, reason);
  }
  // Any nonzero code from ziiConnectToAgent, a warning included, skips the connect exchange.
  if (*compCode == 0) {
    // Set before the request is built, so the caller sees it even when the exchange then fails.
    if (underWay != nullptr) *underWay = 1;
    u8* m = request(pcd, sizeof(ZMCO), kind("ZMCO", zimCONNECT), compCode, reason);
    if (m != nullptr) {
      ZMCO c{};
      // Only the message header is carried over from the pipe buffer. The rest of c starts as zero
      // and is filled from the descriptor, so no stale bytes of the buffer are sent.
      memcpy(&c, m, sizeof(IPCCMessage));
      const ConnIdentity& id = pcd->Identity;
      c.UserNumber = id.UserNumber;
      c.Group = id.Group;
      c.One = 1;
      c.ProcessId = id.OwnerProcess;
      c.ThreadId = id.OwnerThread;
      memcpy(c.ApplName, id.ProgramName, sizeof c.ApplName);
      memcpy(c.AccountingToken, id.AccountingToken, sizeof c.AccountingToken);
      c.ConnectionFlags = static_cast<u32>(connectFlags);
      c.ConnectOptions = pcd->ConnectOptions;
      c.BindingFlags = pcd->BindingFlags;
      c.ReuseCount = pcd->AgentGeneration;
      memcpy(c.UserIdentifier, id.UserIdentifier, sizeof c.UserIdentifier);
      memcpy(c.ProcessValue, id.ProcessValue, sizeof c.ProcessValue);
      memcpy(m, &c, sizeof c);
      u8* reply = exchange(pcd, compCode, reason);
      if (reply != nullptr) {
        // A warning still delivers the outputs; a failure or a reply shorter than ZRCO leaves them
        // untouched. The reply is released in either case.
        if (*compCode < 2 && holds(reply, sizeof(ZRCO))) {
          ZRCO o;
          memcpy(&o, reply, sizeof o);
          if (agentHconn != nullptr) *agentHconn = o.AgentHconn;
          if (qmgrCCSID != nullptr) *qmgrCCSID = o.QMgrCCSID;
          if (maxMsgLength != nullptr) *maxMsgLength = o.MaxMsgLength;
          // The segment limit is kept in the descriptor, not handed to the caller like the values
          // around it.
          pcd->MaxSegmentLength = o.MaxSegmentLength;
          if (connectResult != nullptr) *connectResult = o.ConnectResult;
        }
        release(pcd, compCode, reason);
      }
    }
  }
  // Only a connection obtained by this call is torn down after a failure. The lent lock is taken
  // back before the clean-up, and the clean-up gets the address of a local copy, so the caller's
  // own pcd variable cannot be changed through it.
  if (*compCode == 2 && obtained) {
    lent.retake();
    PCD* p = pcd;
    ziiClearUpAgent(&p, anchor);
  }
  // This is the result of ziiConnectToAgent, or zero if that was not called. A failure of the
  // connect exchange shows only in compCode and reason.
  XTR_RETURN(rc);
}

// Ends the connection with one exchange. As in the other simple verbs, a null message or a null
// reply returns xecSTOP at once, while a reply that did arrive must be released before returning.
XCS_API xcsRC ziiVKDISC(PCD* pcd, VKLONG commit, VKLONG keepUnitOfWork, VKLONG* uowLeft,
                        VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKDISC);
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, sizeof(ZMDI), kind("ZMDI", zimDISCONNECT), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  u32 flags = commit != 0 ? zimDISC_COMMIT : 0;
  // The two flags are independent: the caller decides on the commit, the descriptor's state on
  // reuse, and both may go out together.
  if ((pcd->State & zstPCD_REUSABLE) != 0) flags |= zimDISC_REUSABLE;
  zimPut<u32>(m, offsetof(ZMDI, Flags), flags);
  zimPut<u32>(m, offsetof(ZMDI, LeaveOpen), keepUnitOfWork != 0 ? 1 : 0);
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  if (holds(reply, sizeof(ZRDI)) && uowLeft != nullptr) {
    *uowLeft = zimGet<VKLONG>(reply, offsetof(ZRDI, UowLeftActive));
  }
  // The agent handle and the connected bit are dropped only on complete success. After a warning
  // or a failure the descriptor still counts as connected.
  if (*compCode == 0) {
    pcd->AgentHconn = VKHC_UNUSABLE_HCONN;
    pcd->State &= ~zstPCD_CONNECTED;
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// ---------------------------------------------------------------------------
// Open and close.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiVKOPEN(PCD* pcd, VKOD* od, VKOR* objectRecords, VKRR* responseRecords,
                        VKLONG options, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKOPEN);
  *compCode = 0;
  *reason = 0;
  // A negative record count is treated as none. The same n sizes the request, the object records
  // and the response records, so these always agree.
  const VKLONG n = od->RecsPresent > 0 ? od->RecsPresent : 0;
  u8* m = request(pcd, zimZMOPLength(n), kind("ZMOP", zimOPEN), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  zimPut<u32>(m, zmop::kConnectOptions, pcd->ConnectOptions);
  zimPut<VKLONG>(m, zmop::kOptions, options);
  memcpy(m + zmop::kOD, od, sizeof *od);
  if (n > 0 && objectRecords != nullptr) memcpy(m + zmop::kObjectRecords, objectRecords, u64(n) * sizeof(VKOR));
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  // This checks only the fixed part of the reply. The response records behind it have a length
  // check of their own below.
  if (*compCode != 2 && holds(reply, zrop::kResponseRecords)) {
    *hobj = zimGet<VKHOBJ>(reply, zrop::kHobj);
    // The caller's record pointers and offsets stay its own.
    VKOD back = zimGet<VKOD>(reply, zrop::kOD);
    // The agent's copy of these four fields would replace the caller's addresses and offsets, so
    // they are restored from od before the whole descriptor is written over it.
    back.ObjectRecPtr = od->ObjectRecPtr;
    back.ResponseRecPtr = od->ResponseRecPtr;
    back.ObjectRecOffset = od->ObjectRecOffset;
    back.ResponseRecOffset = od->ResponseRecOffset;
    *od = back;
  }
  // The records are returned only when the reason says that results differ by object. The
  // completion code is not tested, so they also come back with a failed open.
  if (*reason == VKRC_MULTIPLE_REASONS && responseRecords != nullptr && n > 0 &&
      holds(reply, zimZROPLength(n))) {
    memcpy(responseRecords, reply + zrop::kResponseRecords, u64(n) * sizeof(VKRR));
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// The handle is both input and output: its value goes into the request, and the reply's value
// replaces it only when the close succeeds completely. After a warning or failure the caller keeps
// its old handle.
XCS_API xcsRC ziiVKCLOSE(PCD* pcd, VKHOBJ* hobj, VKLONG options, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKCLOSE);
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, sizeof(ZMCL), kind("ZMCL", zimCLOSE), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  zimPut<VKHOBJ>(m, offsetof(ZMCL, Hobj), *hobj);
  zimPut<VKLONG>(m, offsetof(ZMCL, Options), options);
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  if (*compCode == 0 && holds(reply, sizeof(ZRCL))) *hobj = zimGet<VKHOBJ>(reply, offsetof(ZRCL, Hobj));
  XTR_RETURN(release(pcd, compCode, reason));
}

// ---------------------------------------------------------------------------
// Put and put one: the request as parts.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiVKPUT(PCD* pcd, VKHOBJ hobj, VKMD* md, VKPMO* pmo, void* putMsgRecords,
                       VKRR* responseRecords, VKLONG bufferLength, const void* buffer,
                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKPUT);
  *compCode = 0;
  *reason = 0;
  // Bytes of put message records, zero when the caller gave none. The same figure locates the
  // response records in the reply, as they come straight after these.
  const u64 rec = putMsgRecords != nullptr ? zimPutRecordBytes(*pmo) : 0;
  const u64 length = bufferLength > 0 ? u64(bufferLength) : 0;
  // Seven words that must match the start of the put message: 28 bytes, which the assertion below
  // ties to the offset of the message descriptor. The buffer length goes out as the caller gave
  // it, while the data part uses the clamped length, so -1 is sent as -1 with no data.
  u32 head[7] = {0, zimPUT, 0, static_cast<u32>(pcd->AgentHconn), pcd->ConnectOptions,
                 static_cast<u32>(hobj), static_cast<u32>(bufferLength)};
  memcpy(&head[0], "ZMPU", 4);
  // The three arrays go together by index: entry 2 is the put options, their size and
  // VKRC_PMO_ERROR. A part added or moved in one must be added or moved in all three, and the
  // count of 5 in the call must follow.
  const void* parts[] = {head, md, pmo, putMsgRecords, buffer};
  const u64 lengths[] = {sizeof head, sizeof *md, sizeof *pmo, rec, length};
  const VKLONG reasons[] = {VKRC_UNEXPECTED_ERROR, VKRC_MD_ERROR, VKRC_PMO_ERROR,
                            VKRC_PUT_MSG_RECORDS_ERROR, VKRC_BUFFER_ERROR};
  static_assert(sizeof head == zmpu::kMD);
  void* r = nullptr;
  xcsRC rc = ziiVSendReceiveAgent(pcd, 5, parts, lengths, reasons, &r, compCode, reason);
  u8* reply = static_cast<u8*>(r);
  // With no reply there is nothing to release. The transport's code is passed on, or xecSTOP if
  // that was zero, so a missing reply is not returned as success.
  if (reply == nullptr) XTR_RETURN(rc != 0 ? rc : xecSTOP);
  // Read before pmo is overwritten from the reply, so it counts the records the caller asked for.
  const u64 n = pmo->RecsPresent > 0 ? u64(pmo->RecsPresent) : 0;
  // The outputs are taken only from a reply of the put kind that is long enough for the fixed part
  // and the rec bytes of records after it.
  if (*compCode != 2 && zimIs(reply, kind("ZRPU", zimReplyCode(zimPUT))) && holds(reply, zrpu::kRecords + rec)) {
    memcpy(md, reply + zrpu::kMD, sizeof *md);
    VKPMO back = zimGet<VKPMO>(reply, zrpu::kPMO);
    // The caller's own pointers are kept; the values in the reply must not replace them.
    back.PutMsgRecPtr = pmo->PutMsgRecPtr;
    back.ResponseRecPtr = pmo->ResponseRecPtr;
    *pmo = back;
    if (rec > 0) memcpy(putMsgRecords, reply + zrpu::kRecords, rec);
  }
  // Unlike open and put-one, this also returns the records when the reason is zero, provided the
  // reply is long enough to hold them. With rec of 0 they start right at kRecords, otherwise rec
  // bytes later.
  if ((*reason == 0 || *reason == VKRC_MULTIPLE_REASONS) && responseRecords != nullptr && n > 0 &&
      holds(reply, zrpu::kRecords + rec + n * sizeof(VKRR))) {
    memcpy(responseRecords, reply + zrpu::kRecords + rec, n * sizeof(VKRR));
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// The object records are found through the object descriptor; the VKOR parameter is not used. The
// descriptor's count also sets how many response records can come back.
XCS_API xcsRC ziiVKPUT1(PCD* pcd, VKOD* od, VKMD* md, VKPMO* pmo, VKOR*, void* putMsgRecords,
                        VKRR* responseRecords, VKLONG bufferLength, const void* buffer,
                        VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKPUT1);
  *compCode = 0;
  *reason = 0;
  const u64 rec = putMsgRecords != nullptr ? zimPutRecordBytes(*pmo) : 0;
  // Taken before od is overwritten by the reply, so the later copy of response records still uses
  // the caller's count.
  const u64 m = od->RecsPresent > 0 ? u64(od->RecsPresent) : 0;
  // A nonzero offset, counted in bytes from the start of the descriptor, takes precedence over the
  // pointer. If both are empty, objects is null and the part below has length zero.
  const void* objects = od->ObjectRecOffset != 0
                            ? static_cast<const void*>(reinterpret_cast<const u8*>(od) + od->ObjectRecOffset)
                            : od->ObjectRecPtr;
  const u64 objectBytes = objects != nullptr ? m * sizeof(VKOR) : 0;
  const u64 length = bufferLength > 0 ? u64(bufferLength) : 0;
  u32 head[5] = {0, zimPUT1, 0, static_cast<u32>(pcd->AgentHconn), pcd->ConnectOptions};
  memcpy(&head[0], "ZMP1", 4);
  // The put-one state blocks and word live in the descriptor's identity
  // areas between calls.
  u32 tail[2] = {static_cast<u32>(pcd->AlterWord), static_cast<u32>(bufferLength)};
  // The order here is the layout of the message: the header, the two state blocks, the two tail
  // words, the three descriptors, then the variable parts. Lengths and reasons follow the same ten
  // positions.
  const void* parts[] = {head, pcd->IdentityA, pcd->IdentityB, tail, od, md, pmo, putMsgRecords, objects, buffer};
  const u64 lengths[] = {sizeof head, zimPUT1_STATE, zimPUT1_STATE, sizeof tail, sizeof *od, sizeof *md,
                         sizeof *pmo, rec, objectBytes, length};
  const VKLONG reasons[] = {VKRC_UNEXPECTED_ERROR, VKRC_UNEXPECTED_ERROR, VKRC_UNEXPECTED_ERROR,
                            VKRC_UNEXPECTED_ERROR, VKRC_OD_ERROR, VKRC_MD_ERROR, VKRC_PMO_ERROR,
                            VKRC_PUT_MSG_RECORDS_ERROR, VKRC_OBJECT_RECORDS_ERROR, VKRC_BUFFER_ERROR};
  static_assert(sizeof head == zmp1::kState1 && sizeof(PCD::IdentityA) == zimPUT1_STATE);
  void* r = nullptr;
  xcsRC rc = ziiVSendReceiveAgent(pcd, 10, parts, lengths, reasons, &r, compCode, reason);
  u8* reply = static_cast<u8*>(r);
  if (reply == nullptr) XTR_RETURN(rc != 0 ? rc : xecSTOP);
  if (*compCode != 2 && zimIs(reply, kind("ZRP1", zimReplyCode(zimPUT1))) && holds(reply, zrp1::kRecords + rec)) {
    VKOD odBack = zimGet<VKOD>(reply, zrp1::kOD);
    // As in open, the caller's record pointers and offsets survive the copy back.
    odBack.ObjectRecPtr = od->ObjectRecPtr;
    odBack.ResponseRecPtr = od->ResponseRecPtr;
    odBack.ObjectRecOffset = od->ObjectRecOffset;
    odBack.ResponseRecOffset = od->ResponseRecOffset;
    *od = odBack;
    memcpy(md, reply + zrp1::kMD, sizeof *md);
    VKPMO back = zimGet<VKPMO>(reply, zrp1::kPMO);
    back.PutMsgRecPtr = pmo->PutMsgRecPtr;
    back.ResponseRecPtr = pmo->ResponseRecPtr;
    *pmo = back;
    // The state returned by this put-one is stored in the descriptor, from where the next one
    // sends it again.
    memcpy(pcd->IdentityA, reply + zrp1::kState1, zimPUT1_STATE);
    pcd->AlterWord = zimGet<i32>(reply, zrp1::kStateWord);
    if (rec > 0) memcpy(putMsgRecords, reply + zrp1::kRecords, rec);
  }
  if (*reason == VKRC_MULTIPLE_REASONS && responseRecords != nullptr && m > 0 &&
      holds(reply, zrp1::kRecords + rec + m * sizeof(VKRR))) {
    memcpy(responseRecords, reply + zrp1::kRecords + rec, m * sizeof(VKRR));
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// ---------------------------------------------------------------------------
// Get.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiVKGET(PCD* pcd, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength, void* buffer,
                       VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKGET);
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, zmge::kLength, kind("ZMGE", zimGET), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  zimPut<u32>(m, zmge::kConnectOptions, pcd->ConnectOptions);
  zimPut<VKHOBJ>(m, zmge::kHobj, hobj);
  // The message has been obtained but not sent when a caller's structure cannot be copied, so this
  // leaves through refuse, with the reason that names the structure.
  if (!guardedCopy(m + zmge::kMD, md, sizeof *md)) XTR_RETURN(refuse(pcd, compCode, reason, VKRC_MD_ERROR));
  if (!guardedCopy(m + zmge::kGMO, gmo, sizeof *gmo)) XTR_RETURN(refuse(pcd, compCode, reason, VKRC_GMO_ERROR));
  zimPut<VKLONG>(m, zmge::kBufferLength, bufferLength);
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  ZCP2* pipe = pcd->ConnectionPipe;
  // The request carries the caller's length as given, but the copy limit treats a negative length
  // as zero.
  const u64 room = bufferLength > 0 ? u64(bufferLength) : 0;
  u8* to = static_cast<u8*>(buffer);
  // The word at offset 4 tells the two forms of reply apart: one plain message, or the first of a
  // chain of segments.
  const bool segmented = zimGet<u32>(reply, 4) == zimSEGMENT;
  const u8* header = reply;
  u64 total = lengthOf(reply);
  if (segmented) {
    // The first segment must hold its own header and the complete get reply header, because the
    // fields below are read from it before any further segment arrives.
    if (!holds(reply, zimSEGMENT_HEADER + zrge::kData)) {
      release(pcd, compCode, reason);
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      XTR_RETURN(xecSTOP);
    }
    header = reply + zimSEGMENT_HEADER;
    // This total covers the get reply header as well as the message data, which is why the first
    // segment's full length is later subtracted from it.
    total = zimGet<u32>(reply, offsetof(ZMSX, TotalLength));
    // In the segmented form the get's own codes are inside the embedded reply header. They are
    // adopted only if the exchange itself reported nothing.
    if (*compCode == 0) {
      *compCode = zimGet<VKLONG>(header, 12);
      *reason = zimGet<VKLONG>(header, 16);
    }
  } else if (!holds(reply, zrge::kData)) {
    release(pcd, compCode, reason);
    // A failed get may answer with a reply too short for the outputs, and then its own reason
    // stands. A short reply without a failure is reported as an unexpected error.
    if (*compCode != 2) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(xcsOK);
  }
  // After a failure the caller's descriptors and both result words stay as they were.
  if (*compCode < 2) {
    memcpy(md, header + zrge::kMD, sizeof *md);
    memcpy(gmo, header + zrge::kGMO, sizeof *gmo);
    *dataLength = zimGet<VKLONG>(header, zrge::kDataLength);
    *resultWord = zimGet<VKLONG>(header, zrge::kResultWord);
  }
  u64 copied = 0;
  // Appends to the caller's buffer and clips at its end. With room 100 and 80 bytes already
  // copied, a piece of 50 delivers 20 and later pieces deliver none. Since copied never exceeds
  // room, the subtraction cannot wrap.
  auto put = [&](const u8* from, u64 bytes) {
    const u64 n = room - copied < bytes ? room - copied : bytes;
    if (n > 0) memcpy(to + copied, from, n);
    copied += n;
  };
  if (!segmented) {
    if (*compCode < 2) {
      // The smaller of what arrived and what the reply claims is copied: 40 bytes behind the
      // header with a data length of 25 give 25. The length check above keeps this subtraction
      // from going below zero.
      const u64 d = lengthOf(reply) - zrge::kData;
      const u64 dl = *dataLength > 0 ? u64(*dataLength) : 0;
      put(reply + zrge::kData, d < dl ? d : dl);
    }
    XTR_RETURN(release(pcd, compCode, reason));
  }
  // The segments: the first carries the reply header, every one its data.
  const VKLONG warnCC = *compCode, warnReason = *reason;
  u64 remaining = total;
  // Each pass handles one segment, acknowledges it and receives the next. A full buffer does not
  // end the loop; the remaining segments are still received, with nothing more copied.
  for (u64 k = 0;; ++k) {
    ZMSX s;
    memcpy(&s, reply, sizeof s);
    const u64 carried = s.DataLength;
    // The length a segment states is compared with what was received before any of its data is
    // read.
    if (carried + zimSEGMENT_HEADER > lengthOf(reply)) {
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      break;
    }
    if (const XIHT* t = xihThreadBlock(); t != nullptr && t->TraceFlag) {
      char line[64];
      snprintf(line, sizeof line, "Offset(%d) RemainingLength(%d)", static_cast<int>(copied),
               static_cast<int>(remaining));
      xtr_text(line);
      xtr_data(fn32::ziiVKGET, reply, zimSEGMENT_HEADER);
    }
    // The first segment's data starts with the get reply header, which was taken out above, so
    // only the bytes after it belong to the caller's message.
    const u64 skip = k == 0 ? zrge::kData : 0;
    // For a failed get the segments are still received and acknowledged, but their data is not
    // delivered.
    if (carried > skip && warnCC < 2) put(reply + zimSEGMENT_HEADER + skip, carried - skip);
    // Held at zero because the count is unsigned. A total of 1000 with two segments of 600 goes to
    // 400, then to 0, where a plain subtraction would wrap and keep the loop waiting.
    remaining = carried < remaining ? remaining - carried : 0;
    if (remaining < 1 || s.SegmentFlag == zimSEGMENT_LAST) break;
    void* ack = nullptr;
    // The acknowledgement has its own codes, so that a good exchange does not overwrite the
    // outcome of the get.
    VKLONG cc = 0, rs = 0;
    ziiCreateIPCCMessage(pcd, pipe, sizeof(VKIReply), &ack, &cc, &rs);
    if (ack == nullptr) {
      fail(compCode, reason, rs);
      break;
    }
    memset(ack, 0, sizeof(VKIReply));
    zimSetHeader(ack, kind("ZRSX", zimReplyCode(zimSEGMENT)));
    void* next = nullptr;
    ziiSendReceiveAgent(pcd, &next, &cc, &rs);
    if (next == nullptr) {
      fail(compCode, reason, rs);
      // No message is held here, so this returns directly, where the breaks go on to the release
      // at the end.
      XTR_RETURN(xecSTOP);
    }
    // From here reply is the newest message, the one released at the end. The variable header
    // still points into the first segment, so whatever is needed from it must have been copied out
    // by now.
    reply = static_cast<u8*>(next);
    // A follow-on message that is too short or is not a segment is dumped, at most its first 32
    // bytes, and ends the get with an unexpected error.
    if (cc < 2 && (!holds(reply, zimSEGMENT_HEADER) || !zimIs(reply, kind("ZMSX", zimSEGMENT)))) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad Message", reply,
                      static_cast<u16>(lengthOf(reply) < 32 ? lengthOf(reply) : 32));
      xcsPDCR(fn32::ziiVKGET, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      break;
    }
    if (cc >= 2) {
      fail(compCode, reason, rs);
      break;
    }
  }
  if (*compCode < 2 && warnCC == 1) {
    *compCode = warnCC;
    *reason = warnReason;
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// ---------------------------------------------------------------------------
// Inquire and set.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiVKSET(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                       const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKSET);
  *compCode = 0;
  *reason = 0;
  // Negative counts become zero here, so the offsets computed from them below cannot run
  // backwards.
  const u64 s = selectorCount > 0 ? u64(selectorCount) : 0, i = intAttrCount > 0 ? u64(intAttrCount) : 0,
            c = charAttrLength > 0 ? u64(charAttrLength) : 0;
  u8* m = request(pcd, zimZMSELength(selectorCount, intAttrCount, charAttrLength), kind("ZMSE", zimSET),
                  compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  if (!attributeHeader(m, hobj, selectorCount, selectors, intAttrCount, charAttrLength)) {
    XTR_RETURN(refuse(pcd, compCode, reason, VKRC_SELECTOR_ERROR));
  }
  // The three arrays lie back to back. With 2 selectors and 3 integers, the integers start 8 bytes
  // and the characters 20 bytes after the start of the selectors.
  if (!guardedCopy(m + zimZMIN_SELECTORS + 4 * s, intAttrs, 4 * i)) {
    XTR_RETURN(refuse(pcd, compCode, reason, VKRC_INT_ATTRS_ARRAY_ERROR));
  }
  if (!guardedCopy(m + zimZMIN_SELECTORS + 4 * s + 4 * i, charAttrs, c)) {
    XTR_RETURN(refuse(pcd, compCode, reason, VKRC_CHAR_ATTRS_ERROR));
  }
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  // A set has no outputs beyond its codes, so the reply is released without being read here.
  XTR_RETURN(release(pcd, compCode, reason));
}

XCS_API xcsRC ziiVKINQ(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength, VKCHAR* charAttrs,
                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKINQ);
  *compCode = 0;
  *reason = 0;
  const u64 s = selectorCount > 0 ? u64(selectorCount) : 0, i = intAttrCount > 0 ? u64(intAttrCount) : 0,
            c = charAttrLength > 0 ? u64(charAttrLength) : 0;
  // Only the selectors take up room in the request. The two attribute sizes travel as numbers in
  // the header, and the values come back in the reply.
  u8* m = request(pcd, zimZMINLength(selectorCount), kind("ZMIN", zimINQUIRE), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  if (!attributeHeader(m, hobj, selectorCount, selectors, intAttrCount, charAttrLength)) {
    XTR_RETURN(refuse(pcd, compCode, reason, VKRC_SELECTOR_ERROR));
  }
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  if (*compCode != 2 && holds(reply, zimZRINLength(intAttrCount, charAttrLength))) {
    u64 ints = 0;
    // Selectors below 2001 count as integer ones, and only that many integers are copied, capped
    // at the caller's array. For selectors 5, 20 and 2005 with room for 10 integers, 2 are copied
    // and the other 8 slots keep their contents.
    for (u64 k = 0; k < s; ++k) ints += selectors[k] < 2001 ? 1 : 0;
    if (ints > i) ints = i;
    // The characters follow all the integer slots the caller asked for, not just those filled.
    // This must use i, not ints: with room for 10 integers they start 40 bytes in.
    const u8* chars = reply + zimZRIN_INTEGERS + 4 * i;
    // The copy ends at the first zero byte or at the caller's length, whichever comes first, and
    // no terminator is added.
    const u64 n = strnlen(reinterpret_cast<const char*>(chars), c);
    if (!guardedCopy(intAttrs, reply + zimZRIN_INTEGERS, 4 * ints)) {
      fail(compCode, reason, VKRC_INT_ATTRS_ARRAY_ERROR);
    } else if (!guardedCopy(charAttrs, chars, n)) {
      fail(compCode, reason, VKRC_CHAR_ATTRS_ERROR);
    }
  }
  XTR_RETURN(release(pcd, compCode, reason));
}

// ---------------------------------------------------------------------------
// Syncpoint, begin, browse unlock.
// ---------------------------------------------------------------------------
namespace {
// The whole exchange for a verb that sends nothing but the request header and gets back nothing
// but its codes. Commit and back differ only in the kind they pass.
xcsRC bare(PCD* pcd, const zimKind& k, u64 size, VKLONG* compCode, VKLONG* reason) {
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, size, k, compCode, reason);
  if (m == nullptr) return xecSTOP;
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) return xecSTOP;
  return release(pcd, compCode, reason);
}
}  // namespace

XCS_API xcsRC ziiVKCMIT(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKCMIT);
  XTR_RETURN(bare(pcd, kind("ZMCM", zimCOMMIT), sizeof(VKIRequest), compCode, reason));
}

XCS_API xcsRC ziiVKBACK(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKBACK);
  XTR_RETURN(bare(pcd, kind("ZMBA", zimBACK), sizeof(VKIRequest), compCode, reason));
}

// Starts a unit of work in two stages: the agent is told which resource managers are open and
// answers with a transaction identifier, then those named in the reply are associated with it. The
// VKBO argument is not used.
XCS_API xcsRC ziiVKBEGIN(PCD* pcd, VKBO*, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVKBEGIN);
  *compCode = 0;
  *reason = 0;
  u32 count = 0;
  const xcsRC prepared = ztmBeginInitialise(pcd, &count);
  // Having no resource managers, or one that is not available, does not stop the begin. For other
  // nonzero results the failure is reported in the codes, and the function itself returns xcsOK.
  if (prepared != 0 && prepared != zrcM_W_NO_RESOURCE_MGRS && prepared != zrcM_W_RM_NOT_AVAILABLE) {
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(xcsOK);
  }
  // The request names the open resource managers of the list.
  const auto* list = static_cast<const ThreadAssocList*>(pcd->ThreadAssociations);
  u8* m = request(pcd, zimZMBGLength(static_cast<VKLONG>(count)), kind("ZMBG", zimBEGIN), compCode,
                  reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  u32 n = 0;
  // The message was sized for count entries, so n must not pass it even if more managers in the
  // list are open.
  for (u32 i = 0; list != nullptr && i < list->Count && n < count; ++i) {
    if ((list->Entries[i].State & ztmRM_OPEN) != 0) {
      zimPut<i32>(m, sizeof(ZMBG) + 4 * u64{n++}, list->Entries[i].RmId);
    }
  }
  // Written after the loop because fewer may have been open than counted: if count is 3 and two
  // are open, the request says 2.
  zimPut<VKLONG>(m, offsetof(ZMBG, Count), static_cast<VKLONG>(n));
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  // What the reply says is taken out before it goes back: the association
  // may send requests of its own on the pipe.
  const bool begun = *compCode != 2 && holds(reply, sizeof(ZRBG));
  XID xid{};
  std::vector<u32> rmids;
  if (begun) {
    const u32 k = zimGet<u32>(reply, offsetof(ZRBG, Count));
    // The count k comes from the reply, so the reply must be long enough for k identifiers, and
    // the identifier's lengths must be valid, before either is used.
    if (!holds(reply, zimZRBGLength(static_cast<VKLONG>(k))) ||
        !zimXidLengthsOk(reply + offsetof(ZRBG, Xid))) {
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    } else {
      memcpy(&xid, reply + offsetof(ZRBG, Xid), sizeof xid);
      rmids.resize(k);
      // An empty vector may have a null data pointer, which memcpy must not be given.
      if (k != 0) memcpy(rmids.data(), reply + sizeof(ZRBG), 4 * u64{k});
    }
  }
  const xcsRC released = release(pcd, compCode, reason);
  if (released != 0) XTR_RETURN(released);
  // The code is tested again, since the reply may have been rejected above after begun was set.
  if (begun && *compCode != 2) {
    ztmAssociateParticipants(pcd, &xid, static_cast<u32>(rmids.size()), rmids.data(), compCode,
                             reason);
    // The descriptor shows an active global unit of work only once the association has gone
    // through; a warning from it is enough.
    if (*compCode != 2) pcd->State |= zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW;
  }
  XTR_RETURN(xcsOK);
}

// Sends the handle and the get options; unlike a get, nothing from the reply is copied back into
// gmo.
XCS_API xcsRC ziiBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiBrowseUnlock);
  *compCode = 0;
  *reason = 0;
  u8* m = request(pcd, zmbu::kLength, kind("ZMBU", zimBROWSE_UNLOCK), compCode, reason);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  zimPut<VKHOBJ>(m, zmbu::kHobj, hobj);
  memcpy(m + zmbu::kGMO, gmo, sizeof *gmo);
  u8* reply = exchange(pcd, compCode, reason);
  if (reply == nullptr) XTR_RETURN(xecSTOP);
  XTR_RETURN(release(pcd, compCode, reason));
}
