// Pipes, owner side: the execution controller's part of every pipe of its
// queue manager.  It normalises the pipe tuning values, creates pipes (the
// named request pipe with sets of its own, unnamed agent and connection
// pipes inside the request pipe's set), takes them back into a small cache
// of the controller's process or frees them, and resets a given-back pipe
// for its next user.  zcp.h has the layouts and the client side.
//
// A control block is touched here only while its pipe is idle: newly made,
// or shut and given back.  The cache is private to this process and guarded
// by one recursive in-process mutex (zcpPipeCacheMutex, a leaf); the build
// without threads has no lock.  A named pipe carries zcpPIPE_OWN_SETS: only
// such a pipe takes sets along when it is freed, and it is never cached.
//
// This unit is also carried by the interface libraries.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "xcs.h"
#include "xcslockguard.h"
#include "zcp.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

// Tuning slots (the session anchor's table).
constexpr u32 kCacheSize = 8;
constexpr u32 kPipeSetSize = 9;
constexpr u32 kInitSetSize = 11;
constexpr u32 kMsgSetSize = 12;
constexpr u32 kExtensionSize = 13;
constexpr u32 kApplHeartBeat = 15;

constexpr u32 kControlSize = sizeof(ZCP2);
constexpr u32 kSetClass = 2;
constexpr i32 kTemplateTimeout = 10;
constexpr u32 kTemplateHeartbeat = 10;

// Options of the control block of a named pipe (0x2008, or 0xA00A plus the
// mutex type for an exclusive pipe, whose block carries the pipe mutex),
// and of an unnamed one's block (0, or 0xA002 plus the mutex type).
constexpr u32 kNamedOptions = xcsSHM_MUTEX_ATTR2 | xcsSHM_GROWABLE;
constexpr u32 kNamedExclusiveOptions =
    xcsSHM_MUTEX_ATTR10 | xcsSHM_MUTEX_ATTR2 | xcsSHM_GROWABLE | xcsSHM_MUTEX;
constexpr u32 kUnnamedExclusiveOptions = xcsSHM_MUTEX_ATTR10 | xcsSHM_MUTEX_ATTR2 | xcsSHM_MUTEX;
constexpr u32 kRequestPipeOption = xcsSHM_MUTEX_ATTR20;
constexpr u32 kMessageSetOptions = xcsSHM_MUTEX_ATTR2 | xcsSHM_GROWABLE;

// Event types of the ends: 1 for a threaded user, 3 otherwise; 0x10000 on
// an exclusive pipe, 0x20000 (a second, thread-level waiting cell) on the
// request pipe's initiator end.
constexpr u32 kEventThreaded = 1;
constexpr u32 kEventNotThreaded = 3;
constexpr u32 kEventExclusive = 0x10000;
constexpr u32 kEventSecondCell = 0x20000;

// Made by zcpInitTuningParms; a build without threads has one thread and
// needs no lock, only the mark that the cache is ready.
bool cacheReady = false;
#if VKM_THREADED
xgtThreadMutex* zcpPipeCacheMutex = nullptr;
#endif
// The cache: per class a stack of handles, the top at Count - 1.
ZCP1 CachedPipe[zcpCACHE_CLASSES][zcpCACHE_DEPTH];
u32 CachedPipeCount[zcpCACHE_CLASSES];

i32* tuning() { return labpSessionAnchor != nullptr ? labpSessionAnchor->Tuning.Value : nullptr; }

// The one mapping of every owner operation: no room in shared memory is
// zrcC_E_NO_RESOURCE, stop codes pass, the other stop-class codes become
// xecSTOP without a record, anything else is recorded (the failing code as
// the first insert) and becomes xecSTOP.
xcsRC mapCode(xcsRC rc, fn26::Row function, u32 probe) {
  switch (rc) {
    case 0:
      return 0;
    case xecS_E_NO_MEM:
    case xecS_E_TOO_BIG:
      return zrcC_E_NO_RESOURCE;
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    default:
      if (!zutAlreadyReported(rc)) {
        xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      }
      return xecSTOP;
  }
}

// The template every new control block is copied from.
ZCP2 proformaPipe() {
  ZCP2 p;
  memset(&p, 0, sizeof p);
  memcpy(p.EyeCatcher, "ZCP2", 4);
  p.State = zcpSTATE_ACTIVE;
  p.Subpool = xcsIC_NULL_SUBPOOL;
  p.PipeSet = NULL_HSHMEMS;
  p.MessageSet = NULL_HSHMEMS;
  p.InlineArea = NULL_HSHMEMB;
  p.PipeMutex = NULL_HMTX;
  p.ReservedMessage = NULL_HSHMEMB;
  for (PipeTerminus& t : p.Terminus) {
    t.Event = NULL_HEV;
    t.Message = NULL_HSHMEMB;
    t.MessageState = zcpMSG_NONE;
    t.DefaultTimeout = kTemplateTimeout;
  }
  p.Terminus[zcpINITIATOR].Flags = zcpEND_BATON;
  p.OwnerWord = kTemplateHeartbeat;
  return p;
}

ZCP2* controlOf(const HSHMEMB& block) { return zslBlock<ZCP2>(block); }

// The in-process cache lock as a kind of xcsGuard (xcslockguard.h),
// always waited for; before the cache is ready its take answers
// xecL_E_INVALID_HANDLE.
struct CacheLock {
  xcsRC take() {
    if (!cacheReady) return xecL_E_INVALID_HANDLE;
#if VKM_THREADED
    return xcsRequestThreadMutexSem(zcpPipeCacheMutex, -1);
#else
    return 0;
#endif
  }
  xcsRC give() {
#if VKM_THREADED
    return xcsReleaseThreadMutexSem(zcpPipeCacheMutex);
#else
    return 0;
#endif
  }
};

// What a create has made, taken back in reverse unless it is kept.
struct CreateUndo {
  HSHMEMS PipeSet = NULL_HSHMEMS;  // a named pipe's own sets
  HSHMEMS MessageSet = NULL_HSHMEMS;
  HSHMEMS BlockSet = NULL_HSHMEMS;  // an unnamed pipe's control block, in this set
  HSHMEMB Block = NULL_HSHMEMB;
  ZCP2* Pipe = nullptr;
  bool Kept = false;
  ~CreateUndo() {
    if (Kept) return;
    if (Pipe != nullptr) {
      for (PipeTerminus& t : Pipe->Terminus) {
        if (!xcsIsNullHQC(t.Event)) xcsCloseEventSem(t.Event);
        t.Event = NULL_HEV;
      }
      if (!xcsIsNullHSHMEMB(Pipe->InlineArea)) xcsFreeMemBlock(Pipe->PipeSet, Pipe->InlineArea);
      Pipe->InlineArea = NULL_HSHMEMB;
    }
    if (!xcsIsNullHSHMEMB(Block)) xcsFreeMemBlock(BlockSet, Block);
    for (const HSHMEMS& s : {MessageSet, PipeSet}) {
      if (xcsIsNullHSHMEMS(s)) continue;
      xcsDisconnectSharedMem(s);
      xcsDestroySharedMemSet(s, xcsSHM_DESTROY_IF_UNUSED);
    }
  }
};

// Steps 3 and 5 to 7 of a create, shared by both kinds: the template and
// the owner's fields, the in-line area, the two events, the handle.
xcsRC fillPipe(ZCP2* p, HSUBPOOL subpool, HSHMEMS pipeSet, HSHMEMB block, HSHMEMS messageSet,
               const HMTX& mutex, u32 flags, i32 heartbeat, bool requestPipe, ZCP1* handle,
               CreateUndo* undo) {
  *p = proformaPipe();
  undo->Pipe = p;
  p->Subpool = subpool;
  p->PipeSet = pipeSet;
  p->OwnerWord = static_cast<u32>(heartbeat);
  p->Flags = flags;
  if ((flags & zcpPIPE_EXCLUSIVE) != 0) p->PipeMutex = mutex;
  p->MessageSet = messageSet;

  const i32* t = tuning();
  p->InlineSize = static_cast<u32>(t[kCacheSize]);
  xcsRC rc = xcsAllocateMemBlock(pipeSet, p->InlineSize, 0, &p->InlineArea, nullptr);
  if (rc != 0) return mapCode(rc, fn26::zcpCreatePipe, 5);
  auto* header = zslBlock<ZCP3>(p->InlineArea);
  if (header == nullptr) return mapCode(xecL_E_INVALID_HANDLE, fn26::zcpCreatePipe, 6);
  memcpy(header->EyeCatcher, "ZCP3", 4);
  header->Length = 0;

  const bool threaded = (flags & zcpPIPE_THREADED) != 0;
  for (u32 end : {zcpINITIATOR, zcpRESPONDER}) {
    u32 type = threaded ? kEventThreaded : kEventNotThreaded;
    if ((flags & zcpPIPE_EXCLUSIVE) != 0) type |= kEventExclusive;
    if (end == zcpINITIATOR && requestPipe) type |= kEventSecondCell;
    rc = xcsCreateTypedEventSem(subpool, type, end == zcpINITIATOR ? 1 : 0,
                                &p->Terminus[end].Event);
    if (rc != 0) {
      p->Terminus[end].Event = NULL_HEV;
      return mapCode(rc, fn26::zcpCreatePipe, 7 + end);
    }
    if (end == zcpINITIATOR) p->Terminus[end].DefaultTimeout = t[kApplHeartBeat];
  }
  memcpy(handle->EyeCatcher, "ZCP1", 4);
  handle->PipeSet = pipeSet;
  handle->ControlBlock = block;
  return 0;
}

xcsRC createNamed(HSUBPOOL subpool, const char* name, ZCP1* handle, u32 flags, HSHMEMS* msgSet,
                  i32 heartbeat) {
  const bool exclusive = (flags & zcpPIPE_EXCLUSIVE) != 0;
  const u32 mutexType =
      (flags & zcpPIPE_THREADED) != 0 ? xcsSHM_MUTEX_TYPE1 : xcsSHM_MUTEX_TYPE2;
  const bool requestPipe = strcmp(name, zcpREQUEST_PIPE) == 0;
  u32 options = exclusive ? kNamedExclusiveOptions | mutexType : kNamedOptions;
  if (requestPipe) options |= kRequestPipeOption;
  char tag[xcsSHM_TAG_LEN + 1];
  snprintf(tag, sizeof tag, "%s_pipe", name);
  const i32* t = tuning();
  CreateUndo undo;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  xcsRC rc = xcsCreateSharedMemSet2(subpool, name, tag, kSetClass, static_cast<u32>(t[kPipeSetSize]),
                                    kControlSize, options, &undo.PipeSet, &block, &mutex);
  if (rc != 0) {
    undo.PipeSet = NULL_HSHMEMS;  // not ours: a set of that name may exist
    return mapCode(rc, fn26::zcpCreatePipe, 1);
  }
  ZCP2* p = controlOf(block);
  if (p == nullptr) return mapCode(xecL_E_INVALID_HANDLE, fn26::zcpCreatePipe, 2);

  snprintf(tag, sizeof tag, "%s_msg", name);
  HSHMEMB none = NULL_HSHMEMB;
  HMTX noMutex = NULL_HMTX;
  rc = xcsCreateSharedMemSet2(subpool, nullptr, tag, kSetClass, static_cast<u32>(t[kMsgSetSize]), 0,
                              kMessageSetOptions, &undo.MessageSet, &none, &noMutex);
  if (rc != 0) {
    undo.MessageSet = NULL_HSHMEMS;
    return mapCode(rc, fn26::zcpCreatePipe, 3);
  }
  rc = fillPipe(p, subpool, undo.PipeSet, block, undo.MessageSet, mutex, flags | zcpPIPE_OWN_SETS,
                heartbeat, requestPipe, handle, &undo);
  if (rc != 0) return rc;
  *msgSet = undo.MessageSet;
  undo.Kept = true;
  return 0;
}

xcsRC createUnnamed(HSUBPOOL subpool, HSHMEMS set, ZCP1* handle, u32 flags, HSHMEMS messageSet,
                    i32 heartbeat) {
  const u32 cls = zcpCacheClass(flags);
  {
    xcsGuard<CacheLock> lock;
    if (lock.rc() != 0) return mapCode(lock.rc(), fn26::zcpCreatePipe, 10);
    if (CachedPipeCount[cls] > 0) {
      const u32 top = --CachedPipeCount[cls];
      *handle = CachedPipe[cls][top];
      memset(&CachedPipe[cls][top], 0, sizeof(ZCP1));
      const xcsRC rc = lock.release();
      if (rc != 0) return mapCode(rc, fn26::zcpCreatePipe, 11);
      ZCP2* p = controlOf(handle->ControlBlock);
      if (p == nullptr) return mapCode(xecL_E_INVALID_HANDLE, fn26::zcpCreatePipe, 12);
      p->OwnerWord = static_cast<u32>(heartbeat);
      p->Terminus[zcpINITIATOR].DefaultTimeout = tuning()[kApplHeartBeat];
      return 0;
    }
    const xcsRC rc = lock.release();
    if (rc != 0) return mapCode(rc, fn26::zcpCreatePipe, 11);
  }
  const bool exclusive = (flags & zcpPIPE_EXCLUSIVE) != 0;
  const u32 mutexType =
      (flags & zcpPIPE_THREADED) != 0 ? xcsSHM_MUTEX_TYPE1 : xcsSHM_MUTEX_TYPE2;
  CreateUndo undo;
  undo.BlockSet = set;
  HMTX mutex = NULL_HMTX;
  xcsRC rc = xcsAllocateMemBlock(set, kControlSize, exclusive ? kUnnamedExclusiveOptions | mutexType : 0,
                                 &undo.Block, exclusive ? &mutex : nullptr);
  if (rc != 0) {
    undo.Block = NULL_HSHMEMB;
    return mapCode(rc, fn26::zcpCreatePipe, 4);
  }
  ZCP2* p = controlOf(undo.Block);
  if (p == nullptr) return mapCode(xecL_E_INVALID_HANDLE, fn26::zcpCreatePipe, 2);
  rc = fillPipe(p, subpool, set, undo.Block, messageSet, mutex, flags, heartbeat, false, handle,
                &undo);
  if (rc != 0) return rc;
  undo.Kept = true;
  return 0;
}

}  // namespace

XCS_API xcsRC zcpInitTuningParms(void) {
  XTR_FUNCTION(fn26::zcpInitTuningParms);
  if (labpSessionAnchor == nullptr) {
    XTR_RETURN(mapCode(xecL_E_INVALID_HANDLE, fn26::zcpInitTuningParms, 1));
  }
  TuningValues& t = labpSessionAnchor->Tuning;
  // In this order: each granule and bound may follow from the row before.
  zslSettleTuning(t, {kCacheSize, 9216, 1024, 1024, 1118208});
  zslSettleTuning(t, {kPipeSetSize, 1000000, 60000, 60000, 8000000});
  zslSettleTuning(t, {kMsgSetSize, 2000000, 100000, 100000, 10000000});
  const i32 initGranule = t.Value[kCacheSize] + static_cast<i32>(kControlSize);
  zslSettleTuning(t, {kInitSetSize, 64000, initGranule, initGranule, 1000000});
  const i32 init = t.Value[kInitSetSize];
  zslSettleTuning(t, {kExtensionSize, 1100000, init, init, 4500000});
  XTR_PARMS("IPCCCacheSize(%d) IPCCECSetSize(%d) IPCCMsgSetSize(%d) IPCCInitSetSize(%d) "
            "IPCCExtensionSize(%d)",
            t.Value[kCacheSize], t.Value[kPipeSetSize], t.Value[kMsgSetSize], init,
            t.Value[kExtensionSize]);
  // The lock lives as long as the process: a second start keeps it, and
  // the cache with it.
  if (!cacheReady) {
#if VKM_THREADED
    const xcsRC rc = xcsCreateThreadMutexSem(&zcpPipeCacheMutex, 0);
    if (rc != 0) {
      zcpPipeCacheMutex = nullptr;
      XTR_RETURN(mapCode(rc, fn26::zcpInitTuningParms, 2));
    }
#endif
    cacheReady = true;
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpCreatePipe(HSUBPOOL subpool, const char* name, HSHMEMS set, u32 threaded,
                            ZCP1* handle, u32 flags, HSHMEMS* msgSet, i32 heartbeat) {
  XTR_FUNCTION(fn26::zcpCreatePipe);
  XTR_PARMS("Name(%s) Threaded(%u) Flags(%#x) Heartbeat(%d)", name != nullptr ? name : "-",
            threaded, flags, heartbeat);
  if (tuning() == nullptr || !cacheReady) {
    XTR_RETURN(mapCode(xecL_E_INVALID_HANDLE, fn26::zcpCreatePipe, 9));
  }
  flags |= threaded != 0 ? zcpPIPE_THREADED : zcpPIPE_NOT_THREADED;
  flags &= ~zcpPIPE_OWN_SETS;
  const xcsRC rc = name != nullptr ? createNamed(subpool, name, handle, flags, msgSet, heartbeat)
                                   : createUnnamed(subpool, set, handle, flags, *msgSet, heartbeat);
  if (rc == 0 && xtrParmsWanted()) xtr_data(fn26::zcpCreatePipe, handle, sizeof *handle);
  XTR_RETURN(rc);
}

XCS_API xcsRC zcpDeletePipe(HSUBPOOL, ZCP1 handle, u32 final) {
  XTR_FUNCTION(fn26::zcpDeletePipe);
  XTR_PARMS("Final(%u)", final);
  if (final != 0) {
    // The end of the run: nobody else uses the cache any more.
    for (u32 c = 0; c < zcpCACHE_CLASSES; ++c) {
      for (u32 i = 0; i < CachedPipeCount[c]; ++i) zcpFreePipe(CachedPipe[c][i], 0);
      CachedPipeCount[c] = 0;
    }
    XTR_RETURN(zcpFreePipe(handle, 1));
  }
  ZCP2* p = controlOf(handle.ControlBlock);
  if (p == nullptr) XTR_RETURN(mapCode(xecL_E_INVALID_HANDLE, fn26::zcpDeletePipe, 1));
  // A named pipe is nobody's to recycle: it goes with its sets.
  if ((p->Flags & zcpPIPE_OWN_SETS) != 0) XTR_RETURN(zcpFreePipe(handle, 1));
  const u32 cls = zcpCacheClass(p->Flags);
  xcsGuard<CacheLock> lock;
  if (lock.rc() != 0) XTR_RETURN(mapCode(lock.rc(), fn26::zcpDeletePipe, 2));
  if (CachedPipeCount[cls] < zcpCacheLimit(cls)) {
    const xcsRC rc = zcpCleanUpPipe(p);
    if (rc != 0) XTR_RETURN(rc);
    CachedPipe[cls][CachedPipeCount[cls]++] = handle;
    XTR_RETURN(mapCode(lock.release(), fn26::zcpDeletePipe, 3));
  }
  const xcsRC rc = lock.release();
  if (rc != 0) XTR_RETURN(mapCode(rc, fn26::zcpDeletePipe, 3));
  XTR_RETURN(zcpFreePipe(handle, 0));
}

XCS_API xcsRC zcpFreePipe(ZCP1 handle, u32 destroySets) {
  XTR_FUNCTION(fn26::zcpFreePipe);
  ZCP2* p = controlOf(handle.ControlBlock);
  if (p == nullptr) XTR_RETURN(xcsOK);
  // Each field is nulled before what it names is given back, so that no
  // second free can meet it.
  auto take = [](auto& field, const auto& null) {
    const auto copy = field;
    field = null;
    return copy;
  };
  for (PipeTerminus& t : p->Terminus) {
    const i32 state = t.MessageState;
    const HSHMEMB message = take(t.Message, NULL_HSHMEMB);
    t.MessageState = zcpMSG_NONE;
    if (!xcsIsNullHSHMEMB(message) && state == zcpMSG_BLOCK &&
        !xcsSameHSHMEMB(message, p->InlineArea)) {
      xcsFreeMemBlock(p->MessageSet, message);
    }
    const HEV event = take(t.Event, NULL_HEV);
    if (!xcsIsNullHQC(event)) xcsCloseEventSem(event);
  }
  const HSHMEMB inlineArea = take(p->InlineArea, NULL_HSHMEMB);
  if (!xcsIsNullHSHMEMB(inlineArea)) xcsFreeMemBlock(p->PipeSet, inlineArea);
  const HSHMEMB reserved = take(p->ReservedMessage, NULL_HSHMEMB);
  if (!xcsIsNullHSHMEMB(reserved)) xcsFreeMemBlock(p->MessageSet, reserved);
  // Only a pipe whose sets are its own takes them along: an unnamed pipe
  // lives in another pipe's sets, which stay.
  if (destroySets != 0 && (p->Flags & zcpPIPE_OWN_SETS) != 0) {
    const HSHMEMS messageSet = take(p->MessageSet, NULL_HSHMEMS);
    const HSHMEMS pipeSet = p->PipeSet;
    for (const HSHMEMS& s : {messageSet, pipeSet}) {
      if (xcsIsNullHSHMEMS(s)) continue;
      xcsDisconnectSharedMem(s);
      xcsDestroySharedMemSet(s, xcsSHM_DESTROY_IF_UNUSED);
    }
  } else {
    memcpy(p->EyeCatcher, "zcp2", 4);
    xcsFreeMemBlock(handle.PipeSet, handle.ControlBlock);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zcpCleanUpPipe(ZCP2* pipe) {
  XTR_FUNCTION(fn26::zcpCleanUpPipe);
  pipe->State = zcpSTATE_ACTIVE;
  pipe->OwnerWord = kTemplateHeartbeat;
  pipe->InitiatorToken = 0;
  pipe->ResponderToken = 0;
  for (u32 end : {zcpINITIATOR, zcpRESPONDER}) {
    PipeTerminus& t = pipe->Terminus[end];
    if (t.MessageState == zcpMSG_BLOCK && !xcsIsNullHSHMEMB(t.Message)) {
      const HSHMEMB message = t.Message;
      t.Message = NULL_HSHMEMB;
      const xcsRC rc = xcsFreeMemBlock(pipe->MessageSet, message);
      if (rc != 0) XTR_RETURN(mapCode(rc, fn26::zcpCleanUpPipe, 1));
    }
    t.Message = NULL_HSHMEMB;
    t.MessageState = zcpMSG_NONE;
    t.OwnerPid = 0;
    t.OwnerThread = 0;
    t.DefaultTimeout = kTemplateTimeout;
    t.Flags = end == zcpINITIATOR ? zcpEND_BATON : 0;
    const xcsRC rc = xcsResetEventSem(t.Event);
    if (rc != 0) XTR_RETURN(mapCode(rc, fn26::zcpCleanUpPipe, 2));
  }
  if (!xcsIsNullHSHMEMB(pipe->ReservedMessage)) {
    const HSHMEMB reserved = pipe->ReservedMessage;
    pipe->ReservedMessage = NULL_HSHMEMB;
    const xcsRC rc = xcsFreeMemBlock(pipe->MessageSet, reserved);
    if (rc != 0) XTR_RETURN(mapCode(rc, fn26::zcpCleanUpPipe, 3));
  }
  XTR_RETURN(xcsOK);
}
