// ktlpcsea, the command server of one queue manager: it reads programmable
// command messages from "SYSTEM.ADMIN.COMMAND.QUEUE" and runs the command
// processors of libqmlink_r on them, answering on each request's reply
// queue.
//
//   ktlpcsea QMGR [EVENT]
//
// Its start is pcmSPIStrCmdSvr's or pcmStartCommandServer's (the
// execution controller's), and it reports to its starter through the
// control block of "PCSVRMEM" (lib/vksc/pcsvr.h): it holds the set mutex
// of "PCSVRSEM" for its whole life and records it in the block, writes its
// state and its result, and posts its starter's event once it serves the
// queue or has failed.  "CmdSvrStatus" of qmstatus.ini says Running while
// it serves and Ended once it has ended by itself.
//
// The block is writable by the whole group, so the server posts only the
// event its starter named in its arguments (EVENT, pcs::eventToken), and
// only while the block still names that event too: the block naming
// another one (rewritten by somebody else) is refused with a first-failure
// record and nothing is posted; a null one means the starter has given up.
// It claims the block's post word before it posts (pcsvr.h): a starter
// that timed out claims it first and the server posts nothing.
// Without EVENT (started by hand) it posts nothing.  Whether a server ran
// before this one is told by its own set, never by the block.
//
// Who may send commands.  The kernel vouches for the requester: the
// request descriptor's UserIdentifier, which the kernel set at the put from
// the connection's verified identity (setting it oneself needs set-identity
// authority on the command queue).  Every processor checks the command
// against that user, and the reply queue is opened with the requester's
// authority (an alternate-user open), so that no requester makes the
// server put where it may not put itself.  A request whose reply queue the
// requester may not open is dead-lettered once, with the open's reason.  A
// blank requester (only a set-identity put makes one) gets one error
// response 2035 and no command.
//
// Bounded reading.  Each request is got outside syncpoint (a request that
// kills the server is not given to the next one) into a buffer of the
// queue's MAXMSGL as it was at the open; a longer request is cut there and
// refused.  A request that is not one (MsgType), not "VKADMIN " or cut
// short gets one error response when its reply queue can be opened, else
// it is dead-lettered; the server goes on with the next.
//
// It ends when its get reports that the queue manager is quiescing or
// stopping (2161, 2162) or the connection is broken; exit 0 then, 1 when it
// could not come up, 2 for bad arguments.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lpi.h"
#include "pcmmd.h"
#include "pcsvr.h"
#include "qmjoin.h"
#include "vkapi.h"
#include "vksc.h"
#include "vkscrc.h"
#include "xcs.h"
#include "zutini.h"

namespace {

constexpr char kCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr i32 kSelectorMaxMsgLength = 13;
constexpr i32 kSelectorDeadLetterQ = 2006;
constexpr i32 kReplyBufferLength = 16384;
constexpr i32 kWaitMillis = 5000;
constexpr int kPredecessorTries = 80;  // 40 seconds
constexpr i32 kStatusRunning = 0;
constexpr i32 kStatusEnded = 1;

struct Server {
  std::string Name;        // the queue manager as named
  char Directory[49] = {};
  char Prefix[4096] = {};
  qmjoin::Joined Pools;  // the queue manager's subpool and "@ipcc"
  HSUBPOOL Ipcc{};
  HSHMEMS ControlSet{}, OwnSet{};
  bool ControlConnected = false, OwnConnected = false;
  pcs::ControlBlock* Block = nullptr;
  HMTX OwnMutex{};
  bool OwnMutexHeld = false;
  bool PredecessorDied = false;  // a server ran before this one and may hold the queue still
  HEV StartEvent{};              // the event the starter waits on, from the arguments
  bool HasStartEvent = false;

  VKHCONN Hconn = VKHC_UNUSABLE_HCONN;
  bool Connected = false;
  VKHOBJ CommandQ = VKHO_UNUSABLE_HOBJ;
  VKLONG MaxMsgLength = 0;
  char DeadQ[48] = {};
};

void padded(char* out, size_t width, const char* text) {
  memset(out, ' ', width);
  memcpy(out, text, std::min(strlen(text), width));
}

// An object descriptor of the object named (48 characters, blank-padded),
// everything else blank.
VKOD descriptor(VKLONG type, const char* name48) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, VKOD_STRUC_ID, 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = type;
  memcpy(od.ObjectName, name48, 48);
  memset(od.ObjectQMgrName, ' ', 48);
  memset(od.DynamicQName, ' ', 48);
  memset(od.AlternateUserId, ' ', 12);
  return od;
}

bool blank(const char* field, size_t width) {
  for (size_t i = 0; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return true;
}

// "CmdSvrStatus" of qmstatus.ini.
void writeStatus(const Server& s, u32 code) {
  std::string file = s.Prefix;
  if (file.empty() || file.back() != '/') file += '/';
  file += std::string("qmgrs/") + s.Directory + "/qmstatus.ini";
  QMStatusRecord record{};
  record.Action = zutQMSTATUS_UPDATE;
  record.Selector = 1;
  record.CmdSvrStatus = code;
  xcsBrowseIniCallback(file.c_str(), 1, &record, "QueueManagerStatus", zutQMStatusCallback, 0);
}

// The report to the starter: result and reason, then the post.
void report(Server& s, i32 reason) {
  pcs::ControlBlock* b = s.Block;
  if (b == nullptr) return;
  b->Result = reason == 0 ? 0 : 1;
  b->Reason = reason;
  b->State = reason == 0 ? pcs::kRunning : pcs::kNotRunning;
  // A test build may post late (a second start meets the first) or never.
  const int fault = XCS_FAULT("pcs.post");
  if (fault == XCS_FAULT_FAIL) return;
  if (fault == XCS_FAULT_SHORT) sleep(5);
  if (!s.HasStartEvent) return;
  const HEV named = b->Event;
  if (xcsIsNullHQC(named)) return;  // the starter has given up waiting
  if (memcmp(&named, &s.StartEvent, sizeof named) != 0) {
    // Not the starter's: somebody else wrote it.
    XMSA inserts = xcsMakeInserts(static_cast<u32>(named.QCNumber), named.Offset,
                                  "the control block names an event that is not its starter's");
    xcsPDCR(fn19::pcsReportToStarter, 1, xecF_E_UNEXPECTED_RC, inserts, nullptr, 0);
    return;
  }
  // The post word decides between this post and the starter's giving up:
  // a starter whose wait ended first has claimed it and closes the event.
  if (!pcs::claimPost(b, pcs::kPostClaimedByServer)) return;
  // Test builds: a server held between its claim and its post, while its
  // starter's wait ends.
  XCS_FAULT("pcs.post.claimed");
  xcsPostEventSem(s.StartEvent);
}

// Joins "@ipcc", the control block and the server's own set, whose mutex it
// takes: 0, or the reason to report (-1: there is nobody to report to).
i32 join(Server& s) {
  if (lpiObtainQMDetails(s.Name.c_str(), nullptr, s.Directory, s.Prefix) != 0 || s.Directory[0] == '\0')
    return -1;
  if (s.Pools.join(pcs::kProgram, s.Name) != 0) return -1;
  s.Ipcc = s.Pools.Ipcc;
  HSHMEMB control{};
  HMTX controlMutex{};
  xcsRC rc = xcsConnectSharedMem(s.Ipcc, pcs::kControlSet, pcs::kSetClass, &s.ControlSet, &control, &controlMutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return -1;
  s.ControlConnected = rc == 0;
  void* address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) return -1;
  s.Block = static_cast<pcs::ControlBlock*>(address);

  HSHMEMB own{};
  rc = xcsCreateSharedMemSet2(s.Ipcc, pcs::kServerSet, nullptr, pcs::kSetClass, 64, 64,
                              xcsSHM_CLEAR | xcsSHM_MUTEX_OWNED, &s.OwnSet, &own, &s.OwnMutex);
  if (rc == 0) {
    s.OwnConnected = true;
  } else if (rc == xecS_E_SET_EXISTS) {
    rc = xcsConnectSharedMem(s.Ipcc, pcs::kServerSet, pcs::kSetClass, &s.OwnSet, &own, &s.OwnMutex);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return VKRC_UNEXPECTED_ERROR;
    s.OwnConnected = rc == 0;
    s.PredecessorDied = true;
    // Another server holds it: this one does not run beside it.
    rc = xcsRequestMutexSemFn(&s.OwnMutex, 0);
    if (rc == xecL_W_TIMEOUT) return VKRC_OBJECT_IN_USE;
    if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return VKRC_UNEXPECTED_ERROR;
  } else {
    return VKRC_RESOURCE_PROBLEM;
  }
  s.OwnMutexHeld = true;
  s.Block->ServerMutex = s.OwnMutex;
  s.Block->ServerPid = static_cast<i32>(getpid());
  return 0;
}

void leave(Server& s) {
  if (s.OwnMutexHeld) xcsReleaseMutexSemFn(&s.OwnMutex);
  if (s.OwnConnected && xcsDisconnectSharedMem(s.OwnSet) == xecS_I_NO_OTHER_CONNS) {
    xcsDestroySharedMemSet(s.OwnSet, xcsSHM_DESTROY_IF_UNUSED);
  }
  if (s.ControlConnected) xcsDisconnectSharedMem(s.ControlSet);
}

// One attribute of the queue manager object.
void inquireDeadQ(Server& s) {
  memset(s.DeadQ, ' ', sizeof s.DeadQ);
  char none[48];
  memset(none, ' ', sizeof none);
  VKOD od = descriptor(VKOT_Q_MGR, none);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, reason = 0;
  VKOPEN(s.Hconn, &od, VKOO_INQUIRE | VKOO_FAIL_IF_QUIESCING, &h, &cc, &reason);
  if (cc == VKCC_FAILED) return;
  VKLONG selector = kSelectorDeadLetterQ;
  VKINQ(s.Hconn, h, 1, &selector, 0, nullptr, 48, s.DeadQ, &cc, &reason);
  VKCLOSE(s.Hconn, &h, 0, &cc, &reason);
}

// Connects and opens the command queue: 0, or the reason to report.
i32 serve(Server& s) {
  char name[49] = {};
  memcpy(name, s.Name.c_str(), std::min<size_t>(s.Name.size(), 48));
  VKLONG cc = 0, reason = 0;
  zrtVKCONN(name, &s.Hconn, &cc, &reason);
  if (cc == VKCC_FAILED) return reason;
  s.Connected = true;
  char queue[48];
  padded(queue, sizeof queue, kCommandQueue);
  VKOD od = descriptor(VKOT_Q, queue);
  // A server that died keeps the queue open until the queue manager has
  // tidied its connection away: its successor waits for that a while.
  for (int tries = 0;; ++tries) {
    VKOPEN(s.Hconn, &od, VKOO_INPUT_EXCLUSIVE | VKOO_INQUIRE | VKOO_FAIL_IF_QUIESCING, &s.CommandQ,
           &cc, &reason);
    if (cc != VKCC_FAILED || reason != VKRC_OBJECT_IN_USE || !s.PredecessorDied ||
        tries == kPredecessorTries)
      break;
    xcsUSleep(500000);
  }
  if (cc == VKCC_FAILED) return reason;
  VKLONG selector = kSelectorMaxMsgLength;
  VKINQ(s.Hconn, s.CommandQ, 1, &selector, 1, &s.MaxMsgLength, 0, nullptr, &cc, &reason);
  if (cc == VKCC_FAILED) return reason;
  if (s.MaxMsgLength < VKCFH_LENGTH) s.MaxMsgLength = VKCFH_LENGTH;
  return 0;
}

// The server's replies: programmable command messages.
void defaultDescriptor(VKMD* md) {
  pcm::defaultDescriptor(md);
  md->MsgType = VKMT_REPLY;
  memcpy(md->Format, VKFMT_ADMIN, 8);
}

// Its puts are outside syncpoint and fail once the queue manager quiesces.
void defaultPutOptions(VKPMO* pmo) {
  pcm::defaultPutOptions(pmo);
  pmo->Options = VKPMO_NO_SYNCPOINT | VKPMO_FAIL_IF_QUIESCING;
}

// The request to the dead-letter queue once, behind a dead-letter header
// naming where it was bound and why it is here.
void deadLetter(Server& s, const VKMD& request, const void* data, VKLONG length, VKLONG reason,
                bool toReplyQ) {
  VKDLH dlh;
  memset(&dlh, 0, sizeof dlh);
  memcpy(dlh.StrucId, "DLH ", 4);
  dlh.Version = 1;
  dlh.Reason = reason;
  if (toReplyQ) {
    memcpy(dlh.DestQName, request.ReplyToQ, 48);
    memcpy(dlh.DestQMgrName, request.ReplyToQMgr, 48);
  } else {
    padded(dlh.DestQName, 48, kCommandQueue);
    padded(dlh.DestQMgrName, 48, s.Name.c_str());
  }
  dlh.Encoding = request.Encoding;
  dlh.CodedCharSetId = request.CodedCharSetId;
  memcpy(dlh.Format, request.Format, 8);
  dlh.PutApplType = 6;
  padded(dlh.PutApplName, sizeof dlh.PutApplName, pcs::kProgram);
  xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime);
  const size_t n = static_cast<size_t>(std::max<VKLONG>(length, 0));
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[sizeof dlh + n]);
  if (buffer == nullptr) return;
  memcpy(buffer.get(), &dlh, sizeof dlh);
  if (n != 0) memcpy(buffer.get() + sizeof dlh, data, n);

  VKMD md = request;
  memcpy(md.Format, "VKDEAD  ", 8);
  md.Encoding = VKENC_NATIVE;
  md.CodedCharSetId = VKCCSI_Q_MGR;
  memset(md.MsgId, 0, sizeof md.MsgId);
  // The queue manager's dead-letter queue as it is now.
  inquireDeadQ(s);
  VKOD od = descriptor(VKOT_Q, s.DeadQ);
  VKPMO pmo;
  defaultPutOptions(&pmo);
  VKLONG cc = 0, rc = 0;
  if (!blank(s.DeadQ, sizeof s.DeadQ)) {
    VKPUT1(s.Hconn, &od, &md, &pmo, static_cast<VKLONG>(sizeof dlh + n), buffer.get(), &cc, &rc);
  } else {
    cc = VKCC_FAILED;
    rc = VKRC_UNKNOWN_OBJECT_NAME;
  }
  if (cc == VKCC_FAILED) {
    HSUBPOOL pool;
    VKLONG pc = 0, pr = 0;
    lpiQueryHpool(s.Hconn, &pool, &pc, &pr);
    xcsDisplayMessageForSubpool(pool, 0x20008507,
                                xcsMakeInserts(static_cast<u32>(rc), static_cast<u32>(reason), kCommandQueue),
                                xcsDEST_LOG_2);
  }
}

// The requester's reply queue, opened with the requester's authority (a
// blank requester, whom only a set-identity put makes, with the server's).
VKLONG openReplyQ(Server& s, const VKMD& request, VKHOBJ* hobj) {
  VKOD od = descriptor(VKOT_Q, request.ReplyToQ);
  memcpy(od.ObjectQMgrName, request.ReplyToQMgr, 48);
  memcpy(od.AlternateUserId, request.UserIdentifier, 12);
  VKLONG options = VKOO_OUTPUT | VKOO_FAIL_IF_QUIESCING;
  if (!blank(request.UserIdentifier, 12)) options |= VKOO_ALTERNATE_USER_AUTHORITY;
  if (blank(request.ReplyToQ, 48)) return VKRC_UNKNOWN_OBJECT_NAME;
  VKLONG cc = 0, reason = 0;
  VKOPEN(s.Hconn, &od, options, hobj, &cc, &reason);
  return cc == VKCC_FAILED ? reason : 0;
}

// One request: the command run by its processor and answered on the
// request's reply queue.
void request(Server& s, VKMD& md, u8* data, VKLONG length, VKLONG getReason, u8* replyBuffer,
             char* textBuffer) {
  if (md.MsgType != VKMT_REQUEST) {
    deadLetter(s, md, data, length, VKRC_MSG_TYPE_ERROR, false);
    return;
  }
  VKHOBJ replyQ = VKHO_UNUSABLE_HOBJ;
  const VKLONG openReason = openReplyQ(s, md, &replyQ);
  if (openReason != 0) {
    deadLetter(s, md, data, length, openReason, true);
    return;
  }
  VKMD replyMd;
  defaultDescriptor(&replyMd);
  memcpy(replyMd.CorrelId, md.MsgId, sizeof replyMd.CorrelId);
  replyMd.Priority = md.Priority;
  replyMd.Persistence = md.Persistence;
  replyMd.Expiry = md.Expiry;
  VKPMO pmo;
  defaultPutOptions(&pmo);
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = s.Hconn;
  HSUBPOOL pool;
  VKLONG pc = 0, pr = 0;
  lpiQueryHpool(s.Hconn, &pool, &pc, &pr);
  if (pc == VKCC_OK) memcpy(&ctx.Hsubpool, &pool, std::min(sizeof pool, sizeof ctx.Hsubpool));
  ctx.ReplyQHobj = replyQ;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pRequestMsgDesc = &md;
  ctx.Flags = 0;
  ctx.ReplySeqNumber = 1;
  ctx.pReplyBuffer = replyBuffer;
  ctx.pTextBuffer = textBuffer;
  ctx.BufferLength = kReplyBufferLength;
  ctx.pCommandBuffer = data;
  memset(ctx.QMgrName, ' ', 48);
  memcpy(ctx.QMgrName, s.Name.c_str(), std::min<size_t>(s.Name.size(), 48));
  if (s.Name.size() < 48) ctx.QMgrName[s.Name.size()] = '\0';
  memset(ctx.QMgrIdentifier, ' ', sizeof ctx.QMgrIdentifier);
  memset(replyBuffer, 0, VKCFH_LENGTH);

  pcmServeRequest(&ctx, static_cast<i32>(length), getReason == VKRC_TRUNCATED_MSG_ACCEPTED ? 1 : 0);
  ctx.RepliesSuppressed = 0;
  VKLONG cc = 0, rc = 0;
  VKCLOSE(s.Hconn, &replyQ, 0, &cc, &rc);
}

// The request loop: 0 once the queue manager ends, else the get's reason.
VKLONG loop(Server& s) {
  const size_t size = static_cast<size_t>(s.MaxMsgLength);
  std::unique_ptr<u8[]> data(new (std::nothrow) u8[size]);
  std::unique_ptr<u8[]> replyBuffer(new (std::nothrow) u8[kReplyBufferLength]);
  std::unique_ptr<char[]> textBuffer(new (std::nothrow) char[kReplyBufferLength]);
  if (!data || !replyBuffer || !textBuffer) return VKRC_STORAGE_NOT_AVAILABLE;
  for (;;) {
    VKMD md;
    defaultDescriptor(&md);
    md.MsgType = VKMT_DATAGRAM;
    memset(md.Format, ' ', 8);
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT | VKGMO_CONVERT | VKGMO_FAIL_IF_QUIESCING |
                  VKGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = kWaitMillis;
    VKLONG length = 0, cc = 0, reason = 0;
    VKGET(s.Hconn, s.CommandQ, &md, &gmo, s.MaxMsgLength, data.get(), &length, &cc, &reason);
    if (reason == VKRC_NO_MSG_AVAILABLE) continue;
    if (reason == VKRC_Q_MGR_QUIESCING || reason == VKRC_Q_MGR_STOPPING ||
        reason == VKRC_CONNECTION_BROKEN)
      return 0;
    const bool truncated = reason == VKRC_TRUNCATED_MSG_ACCEPTED;
    if (cc == VKCC_FAILED && !truncated) return reason;
    length = std::min(length, s.MaxMsgLength);
    request(s, md, data.get(), length, truncated ? reason : 0, replyBuffer.get(), textBuffer.get());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Server s;
  if (argc < 2 || argc > 3 || argv[1][0] == '\0' || strlen(argv[1]) > 48 ||
      (argc == 3 && !pcs::parseEventToken(argv[2], &s.StartEvent))) {
    fprintf(stderr, "usage: %s QMGR [EVENT]\n", pcs::kProgram);
    return 2;
  }
  s.HasStartEvent = argc == 3;
  s.Name = argv[1];
  const i32 joined = join(s);
  if (joined != 0) {
    if (joined > 0) report(s, joined);
    leave(s);
    return 1;
  }
  const i32 served = serve(s);
  if (served != 0) {
    report(s, served);
    VKLONG cc = 0, reason = 0;
    if (s.Connected) VKDISC(&s.Hconn, &cc, &reason);
    leave(s);
    return 1;
  }
  writeStatus(s, kStatusRunning);
  report(s, 0);
  const VKLONG ended = loop(s);
  s.Block->State = pcs::kEnding;
  s.Block->Mark = pcs::kEndingMark;
  VKLONG cc = 0, reason = 0;
  VKCLOSE(s.Hconn, &s.CommandQ, 0, &cc, &reason);
  VKDISC(&s.Hconn, &cc, &reason);
  writeStatus(s, kStatusEnded);
  leave(s);
  return ended == 0 ? 0 : 1;
}
