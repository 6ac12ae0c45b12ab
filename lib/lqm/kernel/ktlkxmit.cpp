// Kernel verbs: messages for transmission queues.
//
// A message for a queue on another queue manager is stored on its
// transmission queue behind a transmission header "XQH " that names the
// destination and holds the message's own descriptor (version 1, 324
// bytes), with a descriptor extension "MDE " after it when the message has
// group or segment fields; the transmission message gets a descriptor of
// its own.  The put works on a transmission area of its own (the kernel
// message header followed by the transmission header), so the caller's
// descriptor is touched only by the tidy-up, which gives it back as the
// put completed it.  A dead-letter segment travels as a plain message
// whose dead-letter header is followed by an extension; and a connection
// opens the cluster's transmission queue once, for the puts bound to a
// cluster queue manager.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"

namespace {

// Confirm on arrival and delivery (and the transmission-only report bits)
// stay inside: none travels on the transmission message itself.
constexpr u32 kNoTransitReports = kqiRO_ARRIVAL_ANY | kqiRO_DELIVERY_ANY | kqiRO_XMIT_ONLY;
static_assert(kNoTransitReports == 0x3FF00);
constexpr u32 kQMgrApplType = 7;
constexpr u32 kClusterXmitQOpenFailed = 0x10005521;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";

const LQH* qmgrEntry() { return kqiProcess.QMgrEntry.load(); }
i32 qmgrCcsid() {
  const LQH* qm = qmgrEntry();
  return qm != nullptr ? static_cast<i32>(aocAttrWord(qm->Attributes, kqiQMA_CCSID)) : 0;
}
const char* qmgrName() {
  const LQH* qm = qmgrEntry();
  return qm != nullptr ? reinterpret_cast<const char*>(qm->Attributes) + kqiQA_NAME
                       : labpSessionAnchor->QMgrName;
}

// The group fields of a descriptor reset to the default's.
void clearGroupFields(VKMD* md) {
  memset(md->GroupId, 0, sizeof md->GroupId);
  md->MsgSeqNumber = 1;
  md->Offset = 0;
  md->MsgFlags = 0;
  md->OriginalLength = -1;
}

// The extension filled from a descriptor's group fields; what follows it
// is described by encoding, character set and format.
void fillExtension(VKMDE* x, const VKMD* md, VKLONG encoding, VKLONG ccsid, const char* format) {
  *x = VKMDE_DEFAULT;
  x->Encoding = encoding;
  x->CodedCharSetId = ccsid;
  memcpy(x->Format, format, sizeof x->Format);
  memcpy(x->GroupId, md->GroupId, sizeof x->GroupId);
  x->MsgSeqNumber = md->MsgSeqNumber;
  x->Offset = md->Offset;
  x->MsgFlags = md->MsgFlags;
  x->OriginalLength = md->OriginalLength;
}

xcsRC privateBlock(fn13::Row function, u32 length, void** block) {
  *block = nullptr;
  xcsRC rc = xcsGetMem(function, length, 0, block);
  if (rc == 0 && *block == nullptr) rc = xecS_E_NO_MEM;
  return rc == 0 ? 0 : kqiStorageCode(function, 2, rc);
}

}  // namespace

XCS_API xcsRC kqiPrepareXmitMsg(KernelCallerContext* context, KCON*, KHOB* handle, u8* xmit,
                                KPMO*, VKMDE** extension) {
  XTR_FUNCTION(fn13::kqiPrepareXmitMsg);
  *extension = nullptr;
  VKXQH* xqh = kqiXmitHeader(xmit);
  VKMD* own = kqiHeaderDesc(xmit);
  memcpy(xqh->StrucId, "XQH ", 4);
  xqh->Version = 1;
  memcpy(xqh->RemoteQName, handle->ResolvedQName, sizeof xqh->RemoteQName);
  if (handle->ClusterDeferred != 0 && handle->FOtherQmgr != 0) {
    memset(xqh->RemoteQMgrName, ' ', sizeof xqh->RemoteQMgrName);
  } else {
    memcpy(xqh->RemoteQMgrName, handle->ResolvedQMgrName, sizeof xqh->RemoteQMgrName);
  }
  memcpy(xqh->MsgDesc, own, sizeof xqh->MsgDesc);
  VKMD* inner = reinterpret_cast<VKMD*>(xqh->MsgDesc);
  inner->Version = VKMD_VERSION_1;

  if (own->MsgFlags != 0) {
    void* block = nullptr;
    const xcsRC rc = privateBlock(fn13::kqiPrepareXmitMsg, sizeof(VKMDE), &block);
    if (rc != 0) XTR_RETURN(rc);
    VKMDE* x = static_cast<VKMDE*>(block);
    // The extension carries what the data is; the descriptor inside the
    // header names the extension.
    fillExtension(x, own, own->Encoding, own->CodedCharSetId, own->Format);
    inner->Encoding = VKENC_NATIVE;
    inner->CodedCharSetId = qmgrCcsid();
    memcpy(inner->Format, "VKHMDE  ", 8);
    *extension = x;
  }

  // The transmission message's own descriptor.
  const VKMD app = *own;
  *own = DefMsgDesc;
  own->Version = VKMD_VERSION_2;
  own->Report = static_cast<VKLONG>(static_cast<u32>(app.Report) & ~kNoTransitReports);
  own->MsgType = app.MsgType;
  own->Expiry = app.Expiry;
  own->Feedback = app.Feedback;
  own->CodedCharSetId = qmgrCcsid();
  memcpy(own->Format, "VKXMIT  ", 8);
  own->Priority = app.Priority;
  own->Persistence = app.Persistence;
  kqiSetMsgID(own->MsgId, context, kqiPMO_NEW_MSG_ID);
  memcpy(own->CorrelId, app.MsgId, sizeof own->CorrelId);
  own->BackoutCount = 0;
  memcpy(own->ReplyToQ, app.ReplyToQ, sizeof own->ReplyToQ);
  memcpy(own->ReplyToQMgr, app.ReplyToQMgr, sizeof own->ReplyToQMgr);
  memcpy(own->UserIdentifier, app.UserIdentifier, sizeof own->UserIdentifier);
  memcpy(own->AccountingToken, app.AccountingToken, sizeof own->AccountingToken);
  memcpy(own->ApplIdentityData, app.ApplIdentityData, sizeof own->ApplIdentityData);
  own->PutApplType = kQMgrApplType;
  memcpy(own->PutApplName, qmgrName(), sizeof own->PutApplName);
  xcsInqEstablishedPutDateTime(own->PutDate, own->PutTime);
  memset(own->ApplOriginData, ' ', sizeof own->ApplOriginData);
  clearGroupFields(own);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTidyUpXmitMsg(KernelCallerContext*, const u8* xmit, u8* header,
                               VKMDE** extension) {
  XTR_FUNCTION(fn13::kqiTidyUpXmitMsg);
  VKMD* md = kqiHeaderDesc(header);
  const VKLONG version = md->Version;
  memcpy(md, kqiXmitHeader(const_cast<u8*>(xmit))->MsgDesc, VKMD_LENGTH_1);
  md->Version = version;
  if (VKMDE* x = *extension; x != nullptr) {
    md->Version = VKMD_VERSION_2;
    md->Encoding = x->Encoding;
    md->CodedCharSetId = x->CodedCharSetId;
    memcpy(md->Format, x->Format, sizeof md->Format);
    memcpy(md->GroupId, x->GroupId, sizeof md->GroupId);
    md->MsgSeqNumber = x->MsgSeqNumber;
    md->Offset = x->Offset;
    md->MsgFlags = x->MsgFlags;
    md->OriginalLength = x->OriginalLength;
    xcsFreeMem(fn13::component, x);
    *extension = nullptr;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiCreateDLHWithMDE(KernelCallerContext*, VKMD* md, const void* buffer,
                                  u32 bufferLength, void** copy) {
  XTR_FUNCTION(fn13::kqiCreateDLHWithMDE);
  *copy = nullptr;
  if (bufferLength < sizeof(VKDLH)) {
    // The segment cannot hold the dead-letter header its format names.
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Message Descriptor", md, VKMD_LENGTH_2);
    xcsBuildDumpPtr(&chain, 0, "data:", buffer, static_cast<u16>(bufferLength));
    xcsPDCR(fn13::kqiCreateDLHWithMDE, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(bufferLength),
            chain, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  void* block = nullptr;
  const xcsRC rc = privateBlock(fn13::kqiCreateDLHWithMDE, kqiDLH_WITH_MDE, &block);
  if (rc != 0) XTR_RETURN(rc);
  VKDLH* dlh = static_cast<VKDLH*>(block);
  memcpy(dlh, buffer, sizeof(VKDLH));
  VKMDE* x = reinterpret_cast<VKMDE*>(static_cast<u8*>(block) + sizeof(VKDLH));
  fillExtension(x, md, dlh->Encoding, dlh->CodedCharSetId, dlh->Format);
  dlh->Encoding = VKENC_NATIVE;
  dlh->CodedCharSetId = qmgrCcsid();
  memcpy(dlh->Format, "VKHMDE  ", 8);
  clearGroupFields(md);
  *copy = block;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiOpenSysClusXQ(KernelCallerContext* context, KCON* connection) {
  XTR_FUNCTION(fn13::kqiOpenSysClusXQ);
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_3;
  od.ObjectType = kqiTYPE_QUEUE;
  char name[kqiNAME_LEN];
  memset(name, ' ', sizeof name);
  memcpy(name, kClusterXmitQ, sizeof kClusterXmitQ - 1);
  memcpy(od.ObjectName, name, sizeof name);
  HQC cell = NULL_HQC;
  xcsRC rc = kqiAllocateObjectHandle(connection, &od, &cell, name, qmgrName());
  KHOB* h = rc == 0 ? kqiHandle(cell) : nullptr;
  if (rc == 0 && h == nullptr) rc = krcE_UNEXPECTED_ERROR;
  HSHMEMB entry = NULL_HSHMEMB;
  bool locked = false;
  if (rc == 0) {
    u8 attributes[aocATTR_MAX];
    rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, attributes, &entry, apiLOCK_ENTRY);
    locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
    if (rc == arcE_OBJECT_NOT_FOUND) rc = krcE_UNKNOWN_OBJECT_NAME;
    if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
  }
  LQH* e = rc == 0 ? zslBlock<LQH>(entry) : nullptr;
  if (rc == 0 && e == nullptr) rc = krcE_UNEXPECTED_ERROR;
  if (rc == 0) {
    h->ResolvedQueueEntry = entry;
    if (KHOBLocal* local = kqiHandleLocal(h); local != nullptr) local->ResolvedQueueAddress = e;
    KQPE& element = h->QueuePath[0];
    element.QueueEntry = entry;
    rc = kqiIncOpenCountByMagic(connection, h, &element, e);
    element.ChangeNumberSeen = e->LiveQ.ChangeNumber;
  }
  if (rc == 0 && e->LiveQ.QueueLoaded == 0) {
    e->LiveQ.QueueLoaded = 1;
    rc = apiLoadQueue(context, entry);
  }
  if (locked) {
    const xcsRC unlocked = apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
    if (rc == 0) rc = unlocked;
  }
  if (rc == 0) {
    connection->ClusterXmitQHandle = cell;
    XTR_RETURN(0);
  }
  if (h != nullptr) {
    kqiDeleteQPath(context, connection, h);
    kqiFreeObjectHandle(connection, h);
  }
  if ((connection->ConnectOptions & kqiCNO_NO_XMITQ_MESSAGE) == 0) {
    char symbol[64] = {};
    xtrFormatRC(symbol, rc);
    xcsDisplayMessageForSubpool(context->Subpool, kClusterXmitQOpenFailed,
                                xcsMakeInserts(rc, 0, kClusterXmitQ, symbol), xcsDEST_LOG_16);
  }
  XTR_RETURN(rc);
}
