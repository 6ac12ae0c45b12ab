// The authority server exchange and the attachment of threads to the
// authority set "OAMshmem".
//
// A request to the authority server is one message on the server's pipe;
// the requester waits until the server answers, is found dead, or the
// queue manager is ending: a time-out alone never ends a request.  Once a
// server is found gone, the anchor says so and every later request fails
// at once with 2009.  The server's process id comes from shared memory: it
// is only ever given to waitpid without hang by the process that the anchor
// names as its watcher, which reaps nothing but its own children, and an
// id that names no single process is taken as a server that is gone.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xcs.h"
#include "zutrc.h"
#include "zfu.h"
#include "zsl.h"
#include "zut.h"

namespace {

constexpr u32 kAuthorityServer = 2;  // the session anchor's authority mode

// The subpool this process attached to the authority set with.
HSUBPOOL attachedSubpool{};
bool haveSubpool = false;

struct Request {
  const char* EyeCatcher;
  u32 Size;
};

// Size and eyecatcher of a request; false for a code that is refused.
bool requestOf(u32 code, u32 count, Request* r) {
  switch (code) {
    case zfuREQ_CHANGE:
      *r = {"ZOCA", 116};
      return true;
    case zfuREQ_DELETE:
      *r = {"ZODA", 68};
      return true;
    case zfuREQ_SET:
      if (count > (0xFFFFFFFFu - 32) / zfuSET_RECORD) return false;
      *r = {"ZOSA", 32 + zfuSET_RECORD * count};
      return true;
    case zfuREQ_WAKEUP:
      *r = {"ZOWU", 16};
      return true;
    case zfuREQ_SHUTDOWN:
      *r = {"ZOSD", 16};
      return true;
    default:
      return false;
  }
}

void fillBody(u8* m, u32 code, const u8* data, u32 count, const u8* extra) {
  u8* body = m + 16;
  switch (code) {
    case zfuREQ_CHANGE:
      memcpy(body, data + 56, 48);
      memcpy(body + 48, data + 48, 4);
      memcpy(body + 52, data, 48);
      break;
    case zfuREQ_DELETE:
      memcpy(body, data, strnlen(reinterpret_cast<const char*>(data), 47));
      memcpy(body + 48, data + 48, 4);
      break;
    case zfuREQ_SET:
      if (extra != nullptr) memcpy(body, extra, 12);
      memcpy(body + 12, &count, 4);
      if (count != 0) memcpy(body + 16, data, static_cast<size_t>(zfuSET_RECORD) * count);
      break;
    default:
      break;
  }
}

// The queue manager is ending: the server will not answer any more.
bool ending(u32 status) {
  switch (status) {
    case zslSTATUS_QUIESCING:
    case zslSTATUS_ENDING_IMMEDIATE:
    case zslSTATUS_ENDING_PREEMPTIVE:
    case zslSTATUS_ENDED:
    case zslSTATUS_ENDED_IMMEDIATELY:
    case zslSTATUS_ENDED_PREEMPTIVE:
    case zslSTATUS_ENDED_UNEXPECTEDLY:
      return true;
    default:
      return false;
  }
}

// After a receive that timed out: 2009 when the server is gone or the
// queue manager ends, 0 to go on waiting, xecSTOP when the status cannot
// be read.
xcsRC checkServer(const ZFUA* anchor) {
  if (static_cast<u32>(getpid()) != anchor->OwnerPid) {
    u32 status = 0;
    const xcsRC rc = zapInquireStatus(&status);
    if (rc != 0) {
      xcsPDCR(fn28::zfu_as_ServerMessage, 3, rc, xcsMakeInserts(rc), nullptr, 0);
      return xecSTOP;
    }
    return ending(status) ? VKRC_CONNECTION_BROKEN : 0;
  }
  const pid_t server = static_cast<pid_t>(anchor->ServerPid);
  if (server <= 0) return VKRC_CONNECTION_BROKEN;
  int wstatus = 0;
  const pid_t got = waitpid(server, &wstatus, WNOHANG);
  if (got == server || (got < 0 && errno == ECHILD)) return VKRC_CONNECTION_BROKEN;
  return 0;
}

HSUBPOOL requestSubpool() {
  if (haveSubpool) return attachedSubpool;
  return labpSessionAnchor != nullptr ? labpSessionAnchor->SessionSet.Subpool : HSUBPOOL{};
}

}  // namespace

XCS_API xcsRC zfu_as_ServerMessage(ZFUA* anchor, u32 code, const void* data, u32 count, u32 mode,
                                   const void* extra) {
  XTR_FUNCTION(fn28::zfu_as_ServerMessage);
  if ((anchor->Flags & zfuFLAG_SERVER_GONE) != 0) XTR_RETURN(VKRC_CONNECTION_BROKEN);
  Request req{};
  if (!requestOf(code, count, &req)) {
    xcsPDCR(fn28::zfu_as_ServerMessage, 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(code), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  ZCP2* pipe = nullptr;
  xcsRC rc = zcpAttachPipe(requestSubpool(), nullptr, anchor->ServerPipe, zcpINITIATOR, &pipe, 10,
                           1);
  if (rc != 0) {
    if (rc == zrcC_E_INVALID_HANDLE) {
      anchor->Flags |= zfuFLAG_SERVER_GONE;
      rc = VKRC_CONNECTION_BROKEN;
    }
    XTR_RETURN(rc);
  }
  bool received = false;
  if (code != zfuREQ_WAKEUP || (anchor->Flags & zfuFLAG_NO_WAKEUP) == 0) {
    void* m = nullptr;
    rc = zcpCreateMessage(pipe, zcpINITIATOR, req.Size, &m);
    if (rc == 0) {
      auto* bytes = static_cast<u8*>(m);
      memset(bytes, 0, req.Size);
      memcpy(bytes, req.EyeCatcher, 4);
      const u32 head[3] = {code, 0, mode};
      memcpy(bytes + 4, head, sizeof head);
      fillBody(bytes, code, static_cast<const u8*>(data), count, static_cast<const u8*>(extra));
      rc = zcpSendOnPipe(pipe, zcpINITIATOR);
      if (rc != 0) rc = rc == zrcC_E_INVALID_HANDLE ? VKRC_CONNECTION_BROKEN : xecSTOP;
    }
    while (rc == 0) {
      void* reply = nullptr;
      const xcsRC got = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, zcpWAIT_DEFAULT);
      // A reply is whatever arrived; a reply of code 2026 also comes back
      // with its result as the receive's code.
      if (reply != nullptr) {
        received = true;
        u32 words[5] = {};
        if (zcpMessageLength(reply) < sizeof words) {
          xcsPDCR(fn28::zfu_as_ServerMessage, 2, xecF_E_INVALID_PARAMETER_VALUE,
                  xcsMakeInserts(zcpMessageLength(reply)), nullptr, 0);
          rc = xecSTOP;
          break;
        }
        memcpy(words, reply, sizeof words);
        rc = words[4];
        break;
      }
      if (got == zrcC_E_INVALID_HANDLE) {
        rc = VKRC_CONNECTION_BROKEN;
      } else if (got == zrcC_E_TIMEOUT || got == zrcC_E_SHUTDOWN) {
        rc = checkServer(anchor);
      } else {
        rc = xecSTOP;
      }
    }
  }
  if (rc == zrcC_E_INVALID_HANDLE) rc = VKRC_CONNECTION_BROKEN;
  if (rc == VKRC_CONNECTION_BROKEN) anchor->Flags |= zfuFLAG_SERVER_GONE;
  if (received) {
    const xcsRC del = zcpDeleteMessage(pipe, zcpINITIATOR);
    if (rc == 0 && del != 0) rc = del;
  }
  zcpDetachPipe(pipe, zcpINITIATOR, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC zfuInitialiseThread(HSUBPOOL subpool, ZFUThread** area) {
  XTR_FUNCTION(fn28::zfuInitialiseThread);
  if (area != nullptr) *area = nullptr;
  if (labpSessionAnchor == nullptr) {
    xcsPDCR(fn28::zfuInitialiseThread, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  if (labpSessionAnchor->AuthorityMode != kAuthorityServer) XTR_RETURN(0);
  XIHT* t = xihThreadBlock();
  if (t == nullptr) XTR_RETURN(xecSTOP);
  auto* mine = static_cast<ZFUThread*>(t->AuthorityAnchor);
  if (mine != nullptr) {
    mine->UseCount++;
    if (area != nullptr) *area = mine;
    XTR_RETURN(0);
  }
  void* p = nullptr;
  xcsRC rc = xcsGetMem(fn28::zfuInitialiseThread, sizeof(ZFUThread), 0, &p);
  if (rc != 0) XTR_RETURN(lrcE_RESOURCE_PROBLEM);
  HSHMEMS set{};
  HSHMEMB first{};
  HMTX mutex{};
  rc = xcsConnectSharedMem(subpool, zfuSET_NAME, 0, &set, &first, &mutex);
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  ZFUA* anchor = rc == 0 ? zslBlock<ZFUA>(first) : nullptr;
  if (rc == 0 && anchor == nullptr) rc = xecS_E_INVALID_HSMB;
  if (rc != 0) {
    xcsFreeMem(fn28::component, p);
    if (rc == xecP_E_NO_RESOURCE) XTR_RETURN(lrcE_RESOURCE_PROBLEM);
    if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_TOO_BIG) {
      XTR_RETURN(zrcC_E_NO_RESOURCE);
    }
    if (rc == xecSTOP || rc == xecSTOP_ALL) XTR_RETURN(rc);
    xcsPDCR(fn28::zfuInitialiseThread, 2, rc, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  attachedSubpool = subpool;
  haveSubpool = true;
  mine = static_cast<ZFUThread*>(p);
  mine->Anchor = anchor;
  mine->UseCount = 1;
  t->AuthorityAnchor = mine;
  if (area != nullptr) *area = mine;
  XTR_RETURN(0);
}

XCS_API xcsRC zfuTerminateThread(void) {
  XTR_FUNCTION(fn28::zfuTerminateThread);
  XIHT* t = xihThreadBlock();
  auto* mine = t != nullptr ? static_cast<ZFUThread*>(t->AuthorityAnchor) : nullptr;
  if (mine == nullptr) XTR_RETURN(0);
  if (mine->UseCount >= 2) {
    mine->UseCount--;
    XTR_RETURN(0);
  }
  xcsDisconnectSharedMem(mine->Anchor->Set);
  xcsFreeMem(fn28::component, mine);
  t->AuthorityAnchor = nullptr;
  XTR_RETURN(0);
}

XCS_API xcsRC zfuShutdownOAM(void* context, HSUBPOOL subpool, u32 immediate) {
  XTR_FUNCTION(fn28::zfuShutdownOAM);
  const auto* ctl = static_cast<const ZXEA*>(context);
  const bool serverByContext = ctl != nullptr && ctl->AuthorityPid != 0;
  const bool serverByMode =
      labpSessionAnchor != nullptr && labpSessionAnchor->AuthorityMode == kAuthorityServer;
  if (serverByContext != serverByMode) {
    // Nothing tells which is right: the end request is not sent on a guess.
    xcsPDCR(fn28::zfuShutdownOAM, 1, zrcF_UNEXPECTED,
            xcsMakeInserts(serverByContext ? 1 : 0, serverByMode ? 1 : 0), nullptr, 0);
    XTR_RETURN(0);
  }
  if (!serverByContext) XTR_RETURN(0);
  XIHT* t = xihThreadBlock();
  auto* area = t != nullptr ? static_cast<ZFUThread*>(t->AuthorityAnchor) : nullptr;
  const bool attached = area == nullptr;
  if (attached) {
    const xcsRC rc = zfuInitialiseThread(subpool, &area);
    if (rc != 0) XTR_RETURN(rc);
    if (area == nullptr) XTR_RETURN(zrcF_UNEXPECTED);
  }
  const xcsRC rc = zfu_as_ServerMessage(area->Anchor, zfuREQ_SHUTDOWN, nullptr, 0,
                                        immediate != 0 ? 2 : 0, nullptr);
  if (rc == 0) area->Anchor->Flags |= zfuFLAG_END_SENT;
  if (attached) zfuTerminateThread();
  XTR_RETURN(rc);
}
