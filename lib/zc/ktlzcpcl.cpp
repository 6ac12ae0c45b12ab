// Pipes, client side: attaching and detaching an end, building, sending
// and receiving messages, cancelling a wait, shutting a pipe, and the baton
// and token protocol by which a new initiator resynchronises with the
// responder after its predecessor died in mid-exchange (zcp.h has the
// layouts and the protocol).
//
// Events carry the hand-over: a sender resets its own event before it
// posts the peer's, so the next post it waits for can only come from the
// peer.  A post stays set until the end's next send resets it.
//
// This unit is also carried by the interface libraries.
#include <unistd.h>

#include <cstring>

#include "xcs.h"
#include "zcp.h"
#include "zut.h"
#include "zutrc.h"

namespace {

using u64 = std::uint64_t;

constexpr u32 kHeaderSize = sizeof(ZCP3);
constexpr u32 kTraceBytes = 100;
constexpr i32 kResyncPassMs = 1000;

// A failure that nobody expects: a first-failure record unless the code is
// already reported, then xecSTOP.
xcsRC stopAfter(xcsRC rc, fn26::Row function, u32 probe) {
  if (!zutAlreadyReported(rc)) zutDoPDCROnCSError(rc, function, probe, nullptr);
  return xecSTOP;
}

// Codes of connecting a set or taking the pipe mutex at attach.
xcsRC mapAttachCode(xcsRC rc, u32 probe) {
  switch (rc) {
    case xecS_E_MEM_SET_NOT_FOUND:
      return zrcC_E_IPCC_NOT_AVAILABLE;
    case xecS_E_NO_MEM:
    case xecS_E_MEM_NOT_ALLOC:
    case xecS_E_TOO_BIG:
      return zrcC_E_NO_RESOURCE;
    case xecP_E_NO_RESOURCE:
      return lrcE_RESOURCE_PROBLEM;
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    default:
      zutDoPDCROnCSError(rc, fn26::zcpAttachPipe, probe, nullptr);
      return xecSTOP;
  }
}

// Codes of allocating a message block.
xcsRC mapAllocCode(xcsRC rc) {
  switch (rc) {
    case xecS_E_MEM_NOT_ALLOC:
    case xecS_E_NO_MEM:
    case xecS_E_TOO_BIG:
      return zrcC_E_NO_RESOURCE;
    case xecS_E_NEED_TO_BE_OWNER:
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    default:
      return stopAfter(rc, fn26::zcpCreateMessage, 1);
  }
}

// What a receive that got no message answers, from the pipe's state.
xcsRC stateResult(const ZCP2* p) {
  switch (p->State) {
    case zcpSTATE_ACTIVE:
      return zrcC_E_TIMEOUT;
    case zcpSTATE_SHUT:
      return zrcC_E_SHUTDOWN;
    default:
      return zrcC_E_INVALID_HANDLE;
  }
}

bool isExclusive(const ZCP2* p) { return (p->Flags & zcpPIPE_EXCLUSIVE) != 0; }

// Requests the pipe mutex; a dead previous owner counts as obtained and an
// interrupted wait is repeated.  An unlimited wait first tries without
// waiting, which takes over from an owner already dead at once.
xcsRC requestPipeMutex(ZCP2* p, i32 timeout) {
  xcsRC rc = xcsRequestMutexSemFn(&p->PipeMutex, timeout < 0 ? 0 : timeout);
  while (rc == xecL_E_INTERRUPT || (timeout < 0 && rc == xecL_W_TIMEOUT)) {
    rc = xcsRequestMutexSemFn(&p->PipeMutex, timeout);
  }
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

void* address(const HSHMEMB& block) {
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &p) != 0) return nullptr;
  return p;
}

ZCP2* pipeOf(const ZCP1& handle) {
  if (xcsIsNullHSHMEMB(handle.ControlBlock)) return nullptr;
  return static_cast<ZCP2*>(address(handle.ControlBlock));
}

// The header of the message waiting in an end's slot.
ZCP3* messageOf(ZCP2* p, const PipeTerminus& end) {
  if (end.MessageState >= 0) {
    char* inl = static_cast<char*>(address(p->InlineArea));
    return inl == nullptr ? nullptr : reinterpret_cast<ZCP3*>(inl + end.MessageState);
  }
  return static_cast<ZCP3*>(address(end.Message));
}

u32 threadNumber() {
  XIHT* t = xihThreadBlock();
  return t != nullptr ? t->xihTid : 0;
}

// What an attach took, given back in reverse when it fails.
struct AttachUndo {
  ZCP2* Pipe = nullptr;
  PipeTerminus* End = nullptr;  // claimed by this attach
  HSHMEMS PipeSet{};
  HSHMEMS MessageSet{};
  bool PipeSetConnected = false;
  bool MutexTaken = false;
  bool MessageSetConnected = false;
  bool Done = false;
  ~AttachUndo() {
    if (Done) return;
    if (End != nullptr) {
      End->OwnerPid = 0;
      End->OwnerThread = 0;
    }
    if (MutexTaken) xcsReleaseMutexSemFn(&Pipe->PipeMutex);
    if (MessageSetConnected) xcsDisconnectSharedMem(MessageSet);
    if (PipeSetConnected) xcsDisconnectSharedMem(PipeSet);
  }
};

// Frees a message block of the pipe's message set.
xcsRC freeBlock(ZCP2* p, const HSHMEMB& block, fn26::Row function) {
  const xcsRC rc = xcsFreeMemBlock(p->MessageSet, block);
  return rc == 0 ? 0 : stopAfter(rc, function, 2);
}

}  // namespace

XCS_API xcsRC zcpAttachPipe(HSUBPOOL subpool, const char* name, ZCP1 handle, u32 terminus,
                            ZCP2** pipe, i32 defaultTimeout, u32 connect) {
  XTR_FUNCTION(fn26::zcpAttachPipe);
  if (name != nullptr) {
    XTR_PARMS("Pipe name '%s'", name);
  } else if (xtrParmsWanted()) {
    xtr_data(fn26::zcpAttachPipe, &handle, sizeof handle);
  }
  if (terminus > zcpRESPONDER) XTR_RETURN(zrcC_E_INVALID_HANDLE);
  AttachUndo undo;
  undo.PipeSet = name == nullptr ? handle.PipeSet : NULL_HSHMEMS;
  HSHMEMB block = name == nullptr ? handle.ControlBlock : NULL_HSHMEMB;
  xcsRC rc = 0;
  if (connect == 1) {
    HMTX setMutex{};
    HSHMEMB first{};
    rc = xcsConnectSharedMem(subpool, name, 0, &undo.PipeSet, &first, &setMutex);
    if (rc == 0) {
      undo.PipeSetConnected = true;
    } else if (rc != xecS_W_ALREADY_CONNECTED) {
      XTR_RETURN(mapAttachCode(rc, 1));
    }
    if (name != nullptr) block = first;
  }
  ZCP2* p = xcsIsNullHSHMEMB(block) ? nullptr : static_cast<ZCP2*>(address(block));
  if (p == nullptr || memcmp(p->EyeCatcher, "ZCP2", 4) != 0 || p->State != zcpSTATE_ACTIVE) {
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  undo.Pipe = p;
  if (xtrParmsWanted()) xtr_data(fn26::zcpAttachPipe, p, sizeof *p);

  // Initiators of an exclusive pipe follow one another: the mutex is kept
  // until detach.
  if (terminus == zcpINITIATOR && isExclusive(p)) {
    rc = requestPipeMutex(p, -1);
    if (rc != 0) XTR_RETURN(mapAttachCode(rc, 2));
    undo.MutexTaken = true;
    if (p->State != zcpSTATE_ACTIVE) XTR_RETURN(zrcC_E_INVALID_HANDLE);
    if ((p->Terminus[zcpINITIATOR].Flags & zcpEND_BATON) == 0) {
      rc = zcpSyncWithResponder(p);
      if (rc != 0) XTR_RETURN(rc);
    }
  }

  PipeTerminus& end = p->Terminus[terminus];
  undo.End = &end;
  end.Flags &= ~zcpEND_MSGSET_CONNECTED;
  end.OwnerPid = static_cast<u32>(getpid());
  end.OwnerThread = threadNumber();
  end.InlineAddress = 0;
  if (defaultTimeout != zcpWAIT_DEFAULT) end.DefaultTimeout = defaultTimeout;

  if ((p->Flags & zcpPIPE_MSGSET) != 0 && !xcsIsNullHSHMEMS(p->MessageSet)) {
    undo.MessageSet = p->MessageSet;
    HSHMEMB first{};
    HMTX setMutex{};
    rc = xcsConnectSharedMem(subpool, nullptr, 0, &undo.MessageSet, &first, &setMutex);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) XTR_RETURN(mapAttachCode(rc, 3));
    undo.MessageSetConnected = rc == 0;
    end.Flags |= zcpEND_MSGSET_CONNECTED;
  }

  // A new initiator starts with empty slots: what its predecessor left is
  // of no use to anybody.
  if (terminus == zcpINITIATOR) {
    for (PipeTerminus& t : p->Terminus) {
      if (t.MessageState == zcpMSG_BLOCK) xcsFreeMemBlock(p->MessageSet, t.Message);
      t.Message = NULL_HSHMEMB;
      t.MessageState = zcpMSG_NONE;
    }
  }
  if (!xcsIsNullHSHMEMB(p->ReservedMessage)) {
    const HSHMEMB reserved = p->ReservedMessage;
    p->ReservedMessage = NULL_HSHMEMB;
    xcsFreeMemBlock(p->MessageSet, reserved);
  }
  undo.Done = true;
  *pipe = p;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpDetachPipe(ZCP2* pipe, u32 terminus, u32 disconnect) {
  XTR_FUNCTION(fn26::zcpDetachPipe);
  PipeTerminus& end = pipe->Terminus[terminus];
  const HSHMEMS pipeSet = pipe->PipeSet;
  if (disconnect != 0 && (end.Flags & zcpEND_MSGSET_CONNECTED) != 0) {
    end.Flags &= ~zcpEND_MSGSET_CONNECTED;
    xcsDisconnectSharedMem(pipe->MessageSet);
  }
  end.OwnerPid = 0;
  end.OwnerThread = 0;
  xcsRC rc = 0;
  if (terminus == zcpINITIATOR && isExclusive(pipe)) {
    rc = xcsReleaseMutexSemFn(&pipe->PipeMutex);
    if (rc == xecL_E_INVALID_HANDLE) {
      rc = zrcC_E_INVALID_HANDLE;
    } else if (rc != 0) {
      rc = stopAfter(rc, fn26::zcpDetachPipe, 1);
    }
  }
  if (disconnect != 0 && rc == 0) xcsDisconnectSharedMem(pipeSet);
  XTR_RETURN(rc);
}

XCS_API xcsRC zcpCreateMessage(ZCP2* pipe, u32 terminus, u32 size, void** data) {
  XTR_FUNCTION(fn26::zcpCreateMessage);
  XTR_PARMS("Terminus(%u) RequestedSize(%u)", terminus, size);
  if (terminus == zcpINITIATOR && pipe->State != zcpSTATE_ACTIVE) {
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  PipeTerminus& own = pipe->Terminus[terminus];
  PipeTerminus& other = pipe->Terminus[1 - terminus];
  // A reply goes behind the request it answers, which its receiver may
  // still be reading.
  u64 offset = 0;
  if (terminus == zcpRESPONDER && own.MessageState >= 0) {
    const ZCP3* request = messageOf(pipe, own);
    const u64 length = request != nullptr ? request->Length : pipe->InlineSize;
    offset = (length + 11) & ~u64{3};
  }
  const u64 needed = u64{size} + kHeaderSize;
  ZCP3* header = nullptr;
  if (offset < pipe->InlineSize && needed <= pipe->InlineSize - offset) {
    char* inl = static_cast<char*>(address(pipe->InlineArea));
    if (inl == nullptr) XTR_RETURN(stopAfter(xecL_E_INVALID_HANDLE, fn26::zcpCreateMessage, 0));
    header = reinterpret_cast<ZCP3*>(inl + offset);
    other.Message = pipe->InlineArea;
    other.MessageState = static_cast<i32>(offset);
  } else {
    // Without a message set nothing bigger than the in-line room can go.
    if (xcsIsNullHSHMEMS(pipe->MessageSet) || needed > 0xFFFFFFFFu) {
      XTR_RETURN(zrcC_E_NO_RESOURCE);
    }
    HSHMEMB block{};
    const xcsRC rc = xcsAllocateMemBlock(pipe->MessageSet, static_cast<u32>(needed), 0, &block,
                                         nullptr);
    if (rc != 0) XTR_RETURN(mapAllocCode(rc));
    header = static_cast<ZCP3*>(address(block));
    if (header == nullptr) XTR_RETURN(stopAfter(xecL_E_INVALID_HANDLE, fn26::zcpCreateMessage, 0));
    other.Message = block;
    other.MessageState = zcpMSG_BLOCK;
  }
  memcpy(header->EyeCatcher, "ZCP3", 4);
  header->Length = size;
  *data = header + 1;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpDeleteMessage(ZCP2* pipe, u32 terminus) {
  XTR_FUNCTION(fn26::zcpDeleteMessage);
  PipeTerminus& end = pipe->Terminus[terminus];
  if (end.MessageState == zcpMSG_BLOCK) {
    const xcsRC rc = freeBlock(pipe, end.Message, fn26::zcpDeleteMessage);
    if (rc != 0) XTR_RETURN(rc);
  }
  end.Message = NULL_HSHMEMB;
  end.MessageState = zcpMSG_NONE;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpSendOnPipe(ZCP2* pipe, u32 terminus) {
  XTR_FUNCTION(fn26::zcpSendOnPipe);
  if (terminus == zcpINITIATOR && pipe->State != zcpSTATE_ACTIVE) {
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  PipeTerminus& own = pipe->Terminus[terminus];
  own.Flags &= ~zcpEND_BATON;
  xcsRC rc = xcsResetEventSem(own.Event);
  if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpSendOnPipe, 1));
  rc = xcsPostEventSem(pipe->Terminus[1 - terminus].Event);
  if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpSendOnPipe, 2));
  XCS_FAULT("zcpSendOnPipe");
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpReceiveOnPipe(ZCP2* pipe, u32 terminus, void** data, i32 timeout) {
  XTR_FUNCTION(fn26::zcpReceiveOnPipe);
  PipeTerminus& end = pipe->Terminus[terminus];
  if (timeout == zcpWAIT_DEFAULT) timeout = end.DefaultTimeout;
  const i32 waitMs = timeout < 0 ? -1 : timeout * 1000;
  xcsRC rc = xcsWaitEventSem(end.Event, waitMs);
  xcsRC result = 0;
  if (rc == 0) {
    if ((end.Flags & zcpEND_CANCELLED) != 0) {
      end.Flags &= ~zcpEND_CANCELLED;
      result = stateResult(pipe);
      rc = xcsResetEventSem(end.Event);
      if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpReceiveOnPipe, 2));
    }
  } else if (rc == xecL_W_TIMEOUT || rc == xecL_E_INTERRUPT) {
    result = stateResult(pipe);
  } else if (zutIsStop(rc)) {
    XTR_RETURN(rc);
  } else {
    XTR_RETURN(stopAfter(rc, fn26::zcpReceiveOnPipe, 1));
  }
  if (result == zrcC_E_INVALID_HANDLE) XTR_RETURN(result);
  // The responder's answer to an initiator that resynchronises: copy its
  // token first, so that the post it wakes to finds the ends in step.
  if (result == zrcC_E_TIMEOUT && terminus == zcpRESPONDER &&
      pipe->InitiatorToken != pipe->ResponderToken) {
    pipe->ResponderToken = pipe->InitiatorToken;
    xcsPostEventSem(pipe->Terminus[zcpINITIATOR].Event);
  }
  if (result != 0) XTR_RETURN(result);

  // A post with nothing in the slot (the initiator's event is created
  // posted) is no message.
  if (end.MessageState == zcpMSG_NONE) XTR_RETURN(stateResult(pipe));
  end.Flags |= zcpEND_BATON;
  ZCP3* header = messageOf(pipe, end);
  if (header == nullptr) XTR_RETURN(stopAfter(xecL_E_INVALID_HANDLE, fn26::zcpReceiveOnPipe, 3));
  u32* words = reinterpret_cast<u32*>(header + 1);
  *data = words;
  if (xtrParmsWanted()) {
    XTR_PARMS("MessageReceived (%u bytes)", header->Length);
    xtr_data(fn26::zcpReceiveOnPipe, words,
             static_cast<u16>(header->Length < kTraceBytes ? header->Length : kTraceBytes));
  }
  if (header->Length >= 5 * sizeof(u32) && words[1] == zcpMSG_CODE_RESULT) result = words[4];
  XTR_RETURN(result);
}

XCS_API xcsRC zcpCancelReceive(ZCP2* pipe, u32 terminus, u32 options) {
  XTR_FUNCTION(fn26::zcpCancelReceive);
  if (terminus == zcpRESPONDER && pipe->State != zcpSTATE_ACTIVE &&
      (options & zcpCANCEL_SHUT_OK) == 0) {
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  PipeTerminus& end = pipe->Terminus[terminus];
  end.Flags |= zcpEND_CANCELLED;
  const xcsRC rc = xcsPostEventSem(end.Event);
  if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpCancelReceive, 1));
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpShutdownPipe(ZCP1 handle, u32* idle) {
  XTR_FUNCTION(fn26::zcpShutdownPipe);
  ZCP2* p = pipeOf(handle);
  if (p == nullptr) XTR_RETURN(xcsOK);
  if (idle == nullptr) {
    p->State = zcpSTATE_SHUT;
    XTR_RETURN(xcsOK);
  }
  *idle = 0;
  const xcsRC rc = requestPipeMutex(p, 0);
  if (rc == 0) {
    p->State = zcpSTATE_SHUT;
    *idle = 1;
    xcsReleaseMutexSemFn(&p->PipeMutex);
  } else if (rc == xecL_W_TIMEOUT) {
    p->State = zcpSTATE_SHUT;
  } else {
    XTR_RETURN(stopAfter(rc, fn26::zcpShutdownPipe, 1));
  }
  XTR_RETURN(xcsOK);
}

XCS_API u32 zcpIsPipeActive(ZCP1 handle, u32 terminus) {
  XTR_FUNCTION(fn26::zcpIsPipeActive);
  const ZCP2* cp = pipeOf(handle);
  if (cp == nullptr) XTR_RETURN(0u);
  ZCP2* p = const_cast<ZCP2*>(cp);
  const bool ownerless = p->Terminus[zcpINITIATOR].OwnerPid == 0 &&
                         (terminus == zcpRESPONDER || p->Terminus[zcpRESPONDER].OwnerPid == 0);
  if (!ownerless) XTR_RETURN(1u);
  if (!isExclusive(p)) XTR_RETURN(0u);
  // An initiator between attach and detach holds the mutex.
  if (requestPipeMutex(p, 0) != 0) XTR_RETURN(1u);
  xcsReleaseMutexSemFn(&p->PipeMutex);
  XTR_RETURN(0u);
}

XCS_API xcsRC zcpQueryTerminus(ZCP2* pipe, u32 terminus, u32* flags, i32* defaultTimeout) {
  XTR_FUNCTION(fn26::zcpQueryTerminus);
  if (pipe->State != zcpSTATE_ACTIVE && (terminus == zcpRESPONDER || flags == nullptr)) {
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  PipeTerminus& end = pipe->Terminus[terminus];
  if (flags != nullptr) {
    *flags = 0;
    const xcsRC rc = xcsWaitEventSem(end.Event, 0);
    if (rc == xecL_W_TIMEOUT || rc == xecL_E_INTERRUPT) {
      *flags |= zcpEND_NO_MESSAGE;
      if (pipe->State != zcpSTATE_ACTIVE) XTR_RETURN(zrcC_E_INVALID_HANDLE);
    } else if (rc == xecL_E_INVALID_HANDLE) {
      XTR_RETURN(zrcC_E_INVALID_HANDLE);
    } else if (zutIsStop(rc)) {
      XTR_RETURN(rc);
    } else if (rc != 0) {
      XTR_RETURN(stopAfter(rc, fn26::zcpQueryTerminus, 1));
    }
  }
  if (defaultTimeout != nullptr) *defaultTimeout = end.DefaultTimeout;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpSyncWithResponder(ZCP2* pipe) {
  XTR_FUNCTION(fn26::zcpSyncWithResponder);
  PipeTerminus& initiator = pipe->Terminus[zcpINITIATOR];
  const PipeTerminus& responder = pipe->Terminus[zcpRESPONDER];
  // Passes alternate: one that asks the responder for a new token, then a
  // short one that waits for its answer.
  for (bool advance = true;; advance = !advance) {
    xcsRC rc = xcsResetEventSem(initiator.Event);
    if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpSyncWithResponder, 1));
    i32 waitMs = kResyncPassMs;
    if (advance) {
      ++pipe->InitiatorToken;
      XTR_PARMS("New Initiator token (%d)", static_cast<int>(pipe->InitiatorToken));
      waitMs = initiator.DefaultTimeout < 0 ? -1 : initiator.DefaultTimeout * 1000;
    }
    rc = xcsWaitEventSem(initiator.Event, waitMs);
    if (rc == xecL_W_TIMEOUT || rc == xecL_E_INTERRUPT) {
      // The common services call a pid of 0 not alive; here it means a
      // responder end that nobody owns yet, which may still come.
      const u32 pid = responder.OwnerPid;
      if (pipe->State != zcpSTATE_ACTIVE ||
          (pid != 0 && xcsCheckProcess(static_cast<i32>(pid)) != 0)) {
        XTR_RETURN(zrcC_E_INVALID_HANDLE);
      }
      if (rc == xecL_E_INTERRUPT) XTR_RETURN(rc);
    } else if (zutIsStop(rc)) {
      XTR_RETURN(rc);
    } else if (rc != 0) {
      XTR_RETURN(stopAfter(rc, fn26::zcpSyncWithResponder, 2));
    }
    if (pipe->InitiatorToken == pipe->ResponderToken) {
      initiator.Flags |= zcpEND_BATON;
      XTR_RETURN(xcsOK);
    }
  }
}

XCS_API xcsRC zcpResetBaton(ZCP1 handle, u32 clearOwner) {
  XTR_FUNCTION(fn26::zcpResetBaton);
  ZCP2* p = pipeOf(handle);
  if (p == nullptr) XTR_RETURN(zrcC_E_INVALID_HANDLE);
  if (p->State != zcpSTATE_ACTIVE) XTR_RETURN(xcsOK);
  const xcsRC rc = xcsResetEventSem(p->Terminus[zcpRESPONDER].Event);
  if (rc != 0) XTR_RETURN(stopAfter(rc, fn26::zcpResetBaton, 1));
  p->Terminus[zcpRESPONDER].Flags &= ~zcpEND_BATON;
  p->Terminus[zcpINITIATOR].Flags |= zcpEND_BATON;
  if (clearOwner != 0) {
    p->Terminus[zcpINITIATOR].OwnerPid = 0;
    p->Terminus[zcpINITIATOR].OwnerThread = 0;
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpFreeReservedMessage(ZCP2* pipe) {
  XTR_FUNCTION(fn26::zcpFreeReservedMessage);
  const HSHMEMB reserved = pipe->ReservedMessage;
  pipe->ReservedMessage = NULL_HSHMEMB;
  if (xcsIsNullHSHMEMB(reserved)) XTR_RETURN(xcsOK);
  XTR_RETURN(freeBlock(pipe, reserved, fn26::zcpFreeReservedMessage));
}

XCS_API u32 zcpCheckPipeInSync(ZCP2* pipe) {
  XTR_FUNCTION(fn26::zcpCheckPipeInSync);
  if (pipe == nullptr || pipe->InitiatorToken == pipe->ResponderToken) XTR_RETURN(1u);
  XTR_PARMS("Pipe (Tokens %d:%d)", static_cast<int>(pipe->InitiatorToken),
            static_cast<int>(pipe->ResponderToken));
  XTR_RETURN(0u);
}
