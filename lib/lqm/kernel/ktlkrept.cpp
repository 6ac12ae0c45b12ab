// Kernel verbs: report messages and dead letters.
//
// A report (confirm on arrival, on delivery, expiry) goes to the reply
// queue of the message that asked for it, opened under the identity the
// kind of report calls for; one that cannot be put there is put to the
// queue manager's dead-letter queue behind a dead-letter header.
// kqiPut1Report is also the kernel's way to put any message of its own
// making (kinds other than 1 to 3), and kqiPut1DeadLetter its way to
// dead-letter one.  Reports are put after the verb's queue lock is
// released; their failures never fail the verb that made them.
//
// Distribution-list members get their reports through one list open of
// the subject's reply queue and one list put (kqiPut1ReportList), the
// reports of an expired list message with each member's own identifiers
// (kqiPut1ExpiryList); one by one (kqiPut1ReportListErr) only when the
// list's records cannot be built.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcsos.h"

namespace {

constexpr u32 kKindArrival = 1, kKindDelivery = 2, kKindExpiry = 3, kKindDeadLetter = 4;
constexpr u32 kPassCorrelId = kqiRO_PASS_CORREL_ID, kPassMsgId = kqiRO_PASS_MSG_ID;
constexpr u32 kWithDataBits =
    kqiRO_COA_WITH_DATA | kqiRO_COD_WITH_DATA | kqiRO_EXPIRATION_WITH_DATA;
constexpr u32 kFullDataBits =
    kqiRO_COA_WITH_FULL_DATA | kqiRO_COD_WITH_FULL_DATA | kqiRO_EXPIRATION_WITH_FULL_DATA;
constexpr u32 kShortReportData = 100;
constexpr u32 kSyncBits = kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT;
constexpr u32 kQMgrDEADQ = 132, kQMgrNAME = 8;
constexpr u32 kPuttingReportToDLQ = 0x10007310, kPutToDLQFailed = 0x10007307,
              kDLQSetUpIncorrectly = 0x10007306;

// Whether the queue manager names a dead-letter queue (a report that is
// lost for want of one leaves no message in the error log).
bool deadQueueNamed() {
  const LQH* qm = kqiProcess.QMgrEntry.load();
  const char first = qm != nullptr ? static_cast<char>(qm->Attributes[kQMgrDEADQ]) : ' ';
  return first != ' ' && first != '\0';
}

bool reportKind(u32 kind) { return kind >= kKindArrival && kind <= kKindExpiry; }

// The public reason a code carries: its low 16 bits when it is of a
// family that carries one, else 2195.
u32 publicReason(xcsRC rc) { return (rc & 0xF000) == 0 ? rc & 0xFFFF : 2195; }

// A 48-character name cut at its first blank, for a message's insert.
struct CutName {
  char Text[kqiNAME_LEN + 1];
  explicit CutName(const char* name) {
    size_t n = 0;
    while (n < kqiNAME_LEN && name[n] != ' ' && name[n] != '\0') ++n;
    memcpy(Text, name, n);
    Text[n] = '\0';
  }
};

void logMessage(KernelCallerContext* context, u32 number, u32 reason, const char* first,
                const char* second) {
  const CutName a(first), b(second);
  xcsDisplayMessageForSubpool(context->Subpool, number, xcsMakeInserts(reason, 0, a.Text, b.Text),
                              xcsDEST_LOG_16);
}

// The expiry of a report of one kind by its environment variable, read
// once per process: unset unlimited; "R" the subject's remaining expiry;
// else tenths of a second; 0 unlimited.
struct ReportExpiry {
  bool Set = false;
  bool Remaining = false;
  i32 Tenths = 0;
};
ReportExpiry readExpiry(const char* variable) {
  ReportExpiry e;
  const char* v = getenv(variable);
  if (v == nullptr) return e;
  e.Set = true;
  e.Remaining = v[0] == 'R' || v[0] == 'r';
  if (!e.Remaining) e.Tenths = static_cast<i32>(strtol(v, nullptr, 10));
  return e;
}
const ReportExpiry& expiryOf(u32 kind) {
  static std::once_flag once;
  static ReportExpiry arrival, delivery;
  std::call_once(once, [] {
    arrival = readExpiry("VKCOAEXPIRY");
    delivery = readExpiry("VKCODEXPIRY");
  });
  return kind == kKindArrival ? arrival : delivery;
}
i32 reportExpiry(u32 kind, const VKMD* subject) {
  if (kind != kKindArrival && kind != kKindDelivery) return -1;
  const ReportExpiry& e = expiryOf(kind);
  if (!e.Set) return -1;
  const i32 value = e.Remaining ? subject->Expiry : e.Tenths;
  return value <= 0 ? -1 : value;
}

// The 40-byte security identifier a report's accounting token stands for:
// a token whose last byte is 11 and whose first byte L is 3 to 30 holds
// one; else all zeros.
void securityIdFromToken(const u8* token, u8* id) {
  memset(id, 0, kqiIDENTITY_LEN - kqiUSER_ID_LEN);
  const u32 l = token[0];
  if (token[31] != 11 || l < 3 || l > 30) return;
  id[0] = static_cast<u8>(l + 7);
  id[1] = 1;
  id[2] = token[1];
  id[3] = token[2];
  const u8 authority[6] = {0, 0, 0, 0, 0, 5};
  memcpy(id + 4, authority, sizeof authority);
  memcpy(id + 10, token + 3, l - 2);
}

u32 word(const u8* p, bool reversed) {
  u32 v;
  memcpy(&v, p, 4);
  return reversed ? __builtin_bswap32(v) : v;
}

// The bytes of the leading headers of a message's data: each part whose
// format begins "VKH" counts by its StrucLength; a header that reaches the
// end of the data makes it all data.  A header too short to name the next
// one ends the walk.
u32 leadingHeaders(const VKMD* md, u32 length, const u8* data) {
  char format[8];
  memcpy(format, md->Format, 8);
  i32 encoding = md->Encoding;
  u32 at = 0;
  while (data != nullptr && memcmp(format, "VKH", 3) == 0 && length - at >= 12) {
    const bool reversed = (encoding & 0xF) != 0 && (encoding & 0xF) != 2;
    const u32 struc = word(data + at + 8, reversed);
    if (struc >= length - at) return length;
    if (struc < 28) break;
    memcpy(format, data + at + 20, 8);
    encoding = static_cast<i32>(word(data + at + 12, reversed));
    at += struc;
  }
  return at;
}

}  // namespace

XCS_API xcsRC kqiQueryReportLen(KernelCallerContext*, KCON*, VKMD* md, u32 length, u32 mask,
                                const void* data, u32* reportLength) {
  XTR_FUNCTION(fn13::kqiQueryReportLen);
  const u32 asked = static_cast<u32>(md->Report) & mask;
  const u8* bytes = static_cast<const u8*>(data);
  if ((asked & kWithDataBits) == 0) {
    *reportLength = leadingHeaders(md, length, bytes);
  } else if ((asked & kFullDataBits) != 0 || length <= kShortReportData) {
    *reportLength = length;
  } else {
    const u32 headers = leadingHeaders(md, length, bytes);
    *reportLength = headers >= length - kShortReportData ? length : headers + kShortReportData;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetReportMD(KCON* connection, KernelCallerContext* context, VKMD* md,
                             VKMD* report, u32 kind) {
  XTR_FUNCTION(fn13::kqiSetReportMD);
  VKMD r = *md;
  memcpy(r.StrucId, "MD  ", 4);
  r.Report = 0;
  r.MsgType = 4;
  r.Feedback = kind == kKindArrival ? 259 : kind == kKindDelivery ? 260 : 258;
  r.Expiry = reportExpiry(kind, md);
  const u32 subjectReport = static_cast<u32>(md->Report);
  if ((subjectReport & kPassMsgId) == 0) kqiSetMsgID(r.MsgId, context, kqiPMO_NEW_MSG_ID);
  if ((subjectReport & kPassCorrelId) == 0) memcpy(r.CorrelId, md->MsgId, sizeof r.CorrelId);
  r.BackoutCount = 0;
  memset(r.ReplyToQ, ' ', sizeof r.ReplyToQ);
  memset(r.ReplyToQMgr, ' ', sizeof r.ReplyToQMgr);
  kqiSetContext(connection, &r, kqiCONTEXT_QMGR, NULL_HQC);
  memcpy(r.UserIdentifier, md->UserIdentifier, sizeof r.UserIdentifier);
  memcpy(r.AccountingToken, md->AccountingToken, sizeof r.AccountingToken);
  memcpy(r.ApplIdentityData, md->ApplIdentityData, sizeof r.ApplIdentityData);
  *report = r;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiQueryQPathLen(KHOB* handle, u32* length) {
  XTR_FUNCTION(fn13::kqiQueryQPathLen);
  u32 n = 0;
  while (n < kqiPATH_ELEMENTS && handle->QueuePath[n].InUse == 1) ++n;
  *length = n;
  if (n == 0) {
    xcsPDCR(fn13::kqiQueryQPathLen, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiPut1Report(KernelCallerContext* context, KCON* connection, KHOB* target,
                            const char* replyQ, const char* replyQMgr, u8* header,
                            u32 putFlags, u32 kind, u32 length, const void* data,
                            u32 otherQmgr) {
  XTR_FUNCTION(fn13::kqiPut1Report);
  XTR_PARMS("Queue(%.48s) QMgr(%.48s) Kind(%u)", replyQ, replyQMgr, kind);
  KCON* c = connection;
  VKMD* md = kqiHeaderDesc(header);
  const bool report = reportKind(kind);
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 3;
  od.ObjectType = kqiTYPE_QUEUE;
  memcpy(od.ObjectName, replyQ, kqiNAME_LEN);
  memcpy(od.ObjectQMgrName, replyQMgr, kqiNAME_LEN);
  zutBlankPad(od.ObjectName, kqiNAME_LEN);
  zutBlankPad(od.ObjectQMgrName, kqiNAME_LEN);
  memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
  memset(od.ResolvedQName, ' ', sizeof od.ResolvedQName);
  memset(od.ResolvedQMgrName, ' ', sizeof od.ResolvedQMgrName);
  if (report) {
    memcpy(od.AlternateUserId, c->UserIdentity, sizeof od.AlternateUserId);
    memcpy(od.AlternateSecurityId, c->UserIdentity + kqiUSER_ID_LEN,
           sizeof od.AlternateSecurityId);
  }
  if (od.ObjectQMgrName[0] == ' ') {
    memcpy(od.ObjectQMgrName, labpSessionAnchor->QMgrName, kqiNAME_LEN);
  }

  // The open runs under the identity the report's kind calls for.
  u8 own[kqiIDENTITY_LEN];
  memcpy(own, c->UserIdentity, sizeof own);
  if (kind == kKindArrival && target != nullptr) {
    memcpy(c->UserIdentity, target->HandleIdentity, kqiIDENTITY_LEN);
  } else if (kind == kKindDelivery || kind == kKindExpiry) {
    memcpy(c->UserIdentity, md->UserIdentifier, kqiUSER_ID_LEN);
    securityIdFromToken(md->AccountingToken, c->UserIdentity + kqiUSER_ID_LEN);
  }
  const u32 options = report ? kqiOO_OUTPUT | kqiOO_PASS_IDENTITY_CONTEXT
                             : kqiOO_OUTPUT | kqiOO_SET_ALL_CONTEXT | kqiOO_ALTERNATE_USER;
  HQC h = NULL_HQC;
  u32 openFlags = 0;
  // A message of the queue manager's own making is opened for the
  // alternate user of zero bytes, the kernel's own identity: its put does
  // not hang on what the connection's user may do.
  const u32 kernelConnection = c->KernelConnection;
  if (!report) c->KernelConnection = 1;
  xcsRC rc = kqiOpenIt(context, 1, otherQmgr, c, &od, options, &h, &openFlags, od.ObjectName,
                       od.ObjectQMgrName);
  c->KernelConnection = kernelConnection;
  memcpy(c->UserIdentity, own, sizeof own);
  KHOB* b = rc == 0 ? kqiHandle(h) : nullptr;
  if (rc == 0 && b == nullptr) rc = krcE_UNEXPECTED_ERROR;
  if (rc == 0 && report) b->OpenOptions |= kqiOO_SET_ALL_CONTEXT;
  if (rc == 0 && kind == kKindDeadLetter) {
    u32 path = 0;
    rc = kqiQueryQPathLen(b, &path);
    if (rc == 0 && (path != 1 || b->RemoteDestination != 0)) rc = kDLQSetUpIncorrectly;
  }
  if (rc == 0) {
    KPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = 1;
    pmo.Options = (putFlags & kSyncBits) | kqiPMO_SET_ALL | kqiPMO_ALTERNATE_USER;
    pmo.Context = NULL_HQC;
    rc = kqiPutIt(context, 1, c, b, header, &pmo, length, data, 0);
    if (rc == lrcE_NOT_OPEN_FOR_OUTPUT || rc == lrcE_NOT_OPEN_FOR_PASS_ALL ||
        rc == lrcE_NOT_OPEN_FOR_PASS_IDENT || rc == lrcE_NOT_OPEN_FOR_SET_ALL ||
        rc == lrcE_NOT_OPEN_FOR_SET_IDENT) {
      xcsPDCR(fn13::kqiPut1Report, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (!xcsIsNullHQC(h) && !zutIsStop(rc)) {
    u32 closed = 0, cc = 0, reason = 0;
    kpiVKCLOSE(context, c->OwnHandle, &h, kqiCO_NONE, &closed, &cc, &reason);
  }
  if (report && rc != 0 && !zutIsStop(rc) && deadQueueNamed()) {
    logMessage(context, kPuttingReportToDLQ, rc & 0xFFFF, od.ObjectName, od.ObjectQMgrName);
    const xcsRC dead =
        kqiPut1DeadLetter(context, c, od.ObjectName, od.ObjectQMgrName, header, putFlags,
                          length, data, rc);
    if (zutIsStop(dead)) rc = dead;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiPut1DeadLetter(KernelCallerContext* context, KCON* connection,
                                const char* destQName, const char* destQMgrName, u8* header,
                                u32 putOptions, u32 length, const void* data, xcsRC reason) {
  XTR_FUNCTION(fn13::kqiPut1DeadLetter);
  const LQH* qm = kqiProcess.QMgrEntry.load();
  if (qm == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  char deadQ[kqiNAME_LEN], qmgr[kqiNAME_LEN];
  xcsRC rc = apiLockQHandle(context, qm->OwnHandle, apiLOCK_ENTRY);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    memcpy(deadQ, qm->Attributes + kQMgrDEADQ, sizeof deadQ);
    memcpy(qmgr, qm->Attributes + kQMgrNAME, sizeof qmgr);
    apiUnlockQHandle(context, qm->OwnHandle, apiLOCK_ENTRY);
    if (rc == arcW_OBJECT_WOUNDED) rc = lrcE_OBJECT_DAMAGED;
  }
  if (rc != 0) XTR_RETURN(rc);
  if (deadQ[0] == ' ' || deadQ[0] == '\0') XTR_RETURN(krcI_NO_DLQ_DEFINED);

  const size_t total = static_cast<size_t>(length) + sizeof(VKDLH);
  u8* buffer = nullptr;
  rc = xcsGetMem(fn13::kqiPut1DeadLetter, total, 0, reinterpret_cast<void**>(&buffer));
  if (rc != 0) XTR_RETURN(kqiStorageCode(fn13::kqiPut1DeadLetter, 1, rc));
  const VKMD* md = kqiHeaderDesc(header);
  VKDLH dlh{};
  memcpy(dlh.StrucId, "DLH ", 4);
  dlh.Version = 1;
  dlh.Reason = static_cast<VKLONG>(publicReason(reason));
  memcpy(dlh.DestQName, destQName, sizeof dlh.DestQName);
  memcpy(dlh.DestQMgrName, destQMgrName, sizeof dlh.DestQMgrName);
  dlh.Encoding = md->Encoding;
  dlh.CodedCharSetId = md->CodedCharSetId;
  memcpy(dlh.Format, md->Format, sizeof dlh.Format);
  dlh.PutApplType = 7;
  memcpy(dlh.PutApplName, qmgr, sizeof dlh.PutApplName);
  xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime);
  memcpy(buffer, &dlh, sizeof dlh);
  if (length != 0) memcpy(buffer + sizeof dlh, data, length);

  alignas(8) u8 dead[kqiMESSAGE_HEADER];
  memcpy(dead, header, sizeof dead);
  VKMD* d = kqiHeaderDesc(dead);
  d->Encoding = 546;
  d->CodedCharSetId = 0;
  memcpy(d->Format, "VKDEAD  ", 8);
  rc = kqiPut1Report(context, connection, nullptr, deadQ, qmgr, dead, putOptions & kSyncBits,
                     kKindDeadLetter, static_cast<u32>(total), buffer, 1);
  if (rc != 0 && !zutIsStop(rc) && rc != krcI_NO_DLQ_DEFINED) {
    logMessage(context, rc == kDLQSetUpIncorrectly ? kDLQSetUpIncorrectly : kPutToDLQFailed,
               publicReason(rc), deadQ, qmgr);
  }
  xcsFreeMem(fn13::component, buffer);
  XTR_RETURN(rc);
}

namespace {

// The bytes of one put-message record of the fields given.
u32 recordSize(u32 fields) {
  u32 size = 0;
  for (const auto& [bit, n] : {std::pair<u32, u32>{kqiPMR_MSG_ID, 24}, {kqiPMR_CORREL_ID, 24},
                               {kqiPMR_GROUP_ID, 24}, {kqiPMR_FEEDBACK, 4},
                               {kqiPMR_ACCOUNTING_TOKEN, 32}}) {
    if ((fields & bit) != 0) size += n;
  }
  return size;
}

}  // namespace

// One report per list member, to the subject's reply queue, the member's
// record fields applied to the subject's descriptor first (applyAfter 0)
// or to the report's descriptor after it is derived.
XCS_API xcsRC kqiPut1ReportListErr(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                   u32 count, u32 fields, const void* records, VKMD* md,
                                   u32 putFlags, u32 kind, u32 length, const void* data,
                                   u32 applyAfter) {
  XTR_FUNCTION(fn13::kqiPut1ReportListErr);
  if (kind != kKindArrival && kind != kKindExpiry) {
    xcsPDCR(fn13::kqiPut1ReportListErr, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(kind), nullptr,
            0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const u32 mask = kind == kKindArrival ? kqiRO_ARRIVAL_ANY : kqiRO_EXPIRATION_ANY;
  const u32 size = recordSize(fields);
  // A member's record fields written into a descriptor.
  const auto apply = [&](VKMD* to, const u8* record) {
    const u8* at = record;
    if ((fields & kqiPMR_MSG_ID) != 0) memcpy(to->MsgId, at, 24), at += 24;
    if ((fields & kqiPMR_CORREL_ID) != 0) memcpy(to->CorrelId, at, 24), at += 24;
    if ((fields & kqiPMR_GROUP_ID) != 0) memcpy(to->GroupId, at, 24), at += 24;
    if ((fields & kqiPMR_FEEDBACK) != 0) memcpy(&to->Feedback, at, 4), at += 4;
    if ((fields & kqiPMR_ACCOUNTING_TOKEN) != 0) memcpy(to->AccountingToken, at, 32);
  };
  xcsRC rc = 0;
  for (u32 i = 0; i < count; ++i) {
    const u8* record = static_cast<const u8*>(records) + static_cast<size_t>(i) * size;
    VKMD subject = *md;
    if (applyAfter == 0 && records != nullptr) apply(&subject, record);
    u32 reportLength = 0;
    alignas(8) u8 report[kqiMESSAGE_HEADER] = {};
    kqiQueryReportLen(context, connection, &subject, length, mask, data, &reportLength);
    kqiSetReportMD(connection, context, &subject, kqiHeaderDesc(report), kind);
    if (applyAfter != 0 && records != nullptr) apply(kqiHeaderDesc(report), record);
    rc = kqiPut1Report(context, connection, handle, md->ReplyToQ, md->ReplyToQMgr, report,
                       putFlags, kind, reportLength, data, 1);
    if (zutIsStop(rc)) break;
  }
  XTR_RETURN(rc);
}

// The reports of a list's members, all to the subject's reply queue: one
// list open of as many object records as members and one list put, the
// members' record fields travelling as the put's records; a member whose
// report cannot be put is dead-lettered.
XCS_API xcsRC kqiPut1ReportList(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                u32 count, u32 fields, const void* records, VKMD* md,
                                u32 putFlags, u32 kind, u32 length, const void* data) {
  XTR_FUNCTION(fn13::kqiPut1ReportList);
  KCON* c = connection;
  if (count == 0) XTR_RETURN(0);
  u8* block = nullptr;
  xcsRC rc = xcsGetMem(fn13::kqiPut1ReportList, static_cast<size_t>(count) * 104, 0,
                       reinterpret_cast<void**>(&block));
  if (rc != 0 || block == nullptr) {
    xcsPDCR(fn13::kqiPut1ReportList, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(kqiPut1ReportListErr(context, c, handle, count, fields, records, md, putFlags,
                                    kind, length, data, 1));
  }
  auto* responses = reinterpret_cast<VKRR*>(block);
  auto* objects = reinterpret_cast<VKOR*>(block + static_cast<size_t>(count) * sizeof(VKRR));
  for (u32 i = 0; i < count; ++i) {
    responses[i].CompCode = 0;
    responses[i].Reason = 0;
    memcpy(objects[i].ObjectName, md->ReplyToQ, kqiNAME_LEN);
    memcpy(objects[i].ObjectQMgrName, md->ReplyToQMgr, kqiNAME_LEN);
  }

  // The report's descriptor: each member gets a new MsgId at the put
  // unless the subject's is passed.
  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  VKMD* r = kqiHeaderDesc(header);
  if (kind != kKindArrival && kind != kKindExpiry) {
    xcsPDCR(fn13::kqiPut1ReportList, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(kind), nullptr, 0);
    xcsFreeMem(fn13::component, block);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  kqiSetReportMD(c, context, md, r, kind);
  r->Expiry = -1;
  if ((static_cast<u32>(md->Report) & kPassMsgId) != 0) {
    memcpy(r->MsgId, md->MsgId, sizeof r->MsgId);
  } else {
    memset(r->MsgId, 0, sizeof r->MsgId);
  }
  u32 reportLength = 0;
  kqiQueryReportLen(context, c, md, length,
                    kind == kKindArrival ? kqiRO_ARRIVAL_ANY : kqiRO_EXPIRATION_ANY, data,
                    &reportLength);

  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 2;
  od.ObjectType = kqiTYPE_QUEUE;
  memset(od.ObjectName, ' ', sizeof od.ObjectName);
  memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  od.RecsPresent = static_cast<VKLONG>(count);
  // Opened under the identity the subject's putter had on its handle.
  u8 own[kqiIDENTITY_LEN];
  memcpy(own, c->UserIdentity, sizeof own);
  if (handle != nullptr) memcpy(c->UserIdentity, handle->HandleIdentity, kqiIDENTITY_LEN);
  HQC h = NULL_HQC;
  u32 openFlags = 0, opened = 0, cc = 0, reason = 0;
  rc = kqiOpenDistList(context, 1, c, &od, objects, responses,
                       kqiOO_OUTPUT | kqiOO_PASS_IDENTITY_CONTEXT, &h, &openFlags, &opened, &cc,
                       &reason);
  memcpy(c->UserIdentity, own, sizeof own);
  KHOB* first = kqiHandle(h);
  const bool openFailed = first == nullptr;
  if (!openFailed) {
    for (KHOB* m = first; m != nullptr;) {
      m->OpenOptions |= kqiOO_SET_ALL_CONTEXT;
      const KHOBLocal* l = kqiHandleLocal(m);
      m = l != nullptr ? l->ListNext : nullptr;
    }
    KPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = 2;
    pmo.Options = (putFlags & kSyncBits) | kqiPMO_SET_ALL | kqiPMO_ALTERNATE_USER;
    pmo.Context = NULL_HQC;
    pmo.PutMsgRecFields = fields;
    pmo.RecsPresent = count;
    rc = kqiPutList(context, 1, c, first, header, &pmo, reportLength, data,
                    const_cast<void*>(records), responses, 0, &cc, &reason);
    if (!zutIsStop(rc)) {
      u32 closed = 0, ccc = 0, creason = 0;
      kpiVKCLOSE(context, c->OwnHandle, &h, kqiCO_NONE, &closed, &ccc, &creason);
    }
  }
  if (!zutIsStop(rc) && (openFailed || cc != 0) && deadQueueNamed()) {
    const u32 size = recordSize(fields);
    for (u32 i = 0; i < count; ++i) {
      if (!openFailed && responses[i].CompCode != 2) continue;
      const u32 memberReason = openFailed ? (rc != 0 ? publicReason(rc) : reason)
                                          : static_cast<u32>(responses[i].Reason);
      logMessage(context, kPuttingReportToDLQ, memberReason, md->ReplyToQ, md->ReplyToQMgr);
      alignas(8) u8 dead[kqiMESSAGE_HEADER];
      memcpy(dead, header, sizeof dead);
      if (records != nullptr && size != 0) {
        kqiSetForSingle(i, kqiHeaderDesc(dead), fields, const_cast<void*>(records), 0);
      }
      const xcsRC d = kqiPut1DeadLetter(context, c, md->ReplyToQ, md->ReplyToQMgr, dead, putFlags,
                                        reportLength, data, 0x20800000u | memberReason);
      if (zutIsStop(d)) {
        rc = d;
        break;
      }
    }
  }
  xcsFreeMem(fn13::component, block);
  XTR_RETURN(rc);
}

// The expiry reports of a list's message: the data after its distribution
// header described, each member's report carrying that member's MsgId as
// CorrelId.
XCS_API xcsRC kqiPut1ExpiryList(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                VKMD* md, u32 length, const void* data) {
  XTR_FUNCTION(fn13::kqiPut1ExpiryList);
  const u8* bytes = static_cast<const u8*>(data);
  VKDH dh{};
  if (bytes == nullptr || length < sizeof dh) XTR_RETURN(0);
  memcpy(&dh, bytes, sizeof dh);
  const u32 fields = static_cast<u32>(dh.PutMsgRecFields);
  const u32 count = static_cast<u32>(dh.RecsPresent);
  const u32 size = recordSize(fields);
  const std::uint64_t recordsEnd =
      static_cast<std::uint64_t>(dh.PutMsgRecOffset) + static_cast<std::uint64_t>(count) * size;
  if (memcmp(dh.StrucId, "DH  ", 4) != 0 || dh.StrucLength < static_cast<i32>(sizeof dh) ||
      static_cast<u32>(dh.StrucLength) > length || dh.PutMsgRecOffset < 0 ||
      (size != 0 && recordsEnd > static_cast<u32>(dh.StrucLength))) {
    XTR_RETURN(0);
  }
  VKMD subject = *md;
  memcpy(subject.Format, dh.Format, sizeof subject.Format);
  subject.Encoding = dh.Encoding;
  subject.CodedCharSetId = dh.CodedCharSetId;
  const u8* body = bytes + dh.StrucLength;
  const u32 bodyLength = length - static_cast<u32>(dh.StrucLength);
  const u8* old = bytes + dh.PutMsgRecOffset;

  const u32 report = static_cast<u32>(md->Report);
  const bool keepMsgId = (report & kPassMsgId) != 0 && (fields & kqiPMR_MSG_ID) != 0;
  const bool addCorrel = (report & kPassCorrelId) == 0 && (fields & kqiPMR_CORREL_ID) == 0 &&
                         ((fields & kqiPMR_MSG_ID) != 0 || (dh.Flags & kqiDH_NEW_MSG_IDS) != 0);
  u32 newFields = fields;
  if ((report & kPassMsgId) == 0) newFields &= ~kqiPMR_MSG_ID;
  if (addCorrel) newFields |= kqiPMR_CORREL_ID;
  const u32 newSize = recordSize(newFields);
  u8* built = nullptr;
  const void* records = old;
  xcsRC rc = 0;
  if (newSize > size || (addCorrel && newSize == size)) {
    rc = xcsGetMem(fn13::kqiPut1ExpiryList, static_cast<size_t>(count) * newSize + 1, 0,
                   reinterpret_cast<void**>(&built));
    if (rc != 0 || built == nullptr) {
      rc = kqiStorageCode(fn13::kqiPut1ExpiryList, 1, rc != 0 ? rc : xecS_E_NO_MEM);
      XTR_RETURN(kqiPut1ReportListErr(context, connection, handle, count, fields, old, &subject,
                                      kqiPMO_NO_SYNCPOINT, kKindExpiry, bodyLength, body, 0));
    }
    const u32 restFrom = (fields & kqiPMR_MSG_ID) != 0 ? 24 : 0;
    for (u32 i = 0; i < count; ++i) {
      const u8* from = old + static_cast<size_t>(i) * size;
      u8* to = built + static_cast<size_t>(i) * newSize;
      if (keepMsgId) memcpy(to, from, 24), to += 24;
      if (addCorrel) {
        if ((fields & kqiPMR_MSG_ID) != 0) {
          memcpy(to, from, 24);
        } else {
          kqiSetMsgID(to, context, kqiPMO_NEW_MSG_ID);
        }
        to += 24;
      }
      memcpy(to, from + restFrom, size - restFrom);
    }
    records = built;
  } else if (newSize < size) {
    // The MsgId field stays, all zeros: every report gets a new one.
    newFields = fields;
    rc = xcsGetMem(fn13::kqiPut1ExpiryList, static_cast<size_t>(count) * size + 1, 0,
                   reinterpret_cast<void**>(&built));
    if (rc != 0 || built == nullptr) {
      rc = kqiStorageCode(fn13::kqiPut1ExpiryList, 2, rc != 0 ? rc : xecS_E_NO_MEM);
      XTR_RETURN(rc);
    }
    memcpy(built, old, static_cast<size_t>(count) * size);
    for (u32 i = 0; i < count; ++i) memset(built + static_cast<size_t>(i) * size, 0, 24);
    records = built;
  }
  rc = kqiPut1ReportList(context, connection, handle, count, newFields, records, &subject,
                         kqiPMO_NO_SYNCPOINT, kKindExpiry, bodyLength, body);
  if (built != nullptr) xcsFreeMem(fn13::component, built);
  XTR_RETURN(rc);
}
