// Test support for pipes: lays a pipe out in a subpool the way its owner
// does (control block from the template values, in-line area, one event per
// end, optionally a message set) until the owner side exists, and takes it
// down again.
#pragma once

#include <cstring>
#include <string>

#include "xcs.h"
#include "zcp.h"

namespace pipetest {

struct PipeSpec {
  std::string Name;       // set name of the pipe (at most 10 characters)
  u32 InlineSize = 9216;  // bytes of the in-line area
  bool Exclusive = true;
  bool MessageSet = true;
  i32 InitiatorTimeout = 10;  // seconds
};

struct Pipe {
  ZCP1 Handle{};
  HSHMEMS MessageSet{};
  ZCP2* Control = nullptr;
};

inline xcsRC createPipe(HSUBPOOL subpool, const PipeSpec& spec, Pipe* out) {
  HSHMEMS set{};
  HSHMEMB control{};
  HMTX mutex{};
  const u32 size = 424 + spec.InlineSize + 64 * 1024;
  xcsRC rc = xcsCreateSharedMemSet2(subpool, spec.Name.c_str(), nullptr, 2, size, sizeof(ZCP2),
                                    xcsSHM_CLEAR | xcsSHM_MUTEX, &set, &control, &mutex);
  if (rc != 0) return rc;
  void* p = nullptr;
  if ((rc = xcsHSHMEMBtoPTRFn(&control, &p)) != 0) return rc;
  ZCP2* z = static_cast<ZCP2*>(p);
  memset(z, 0, sizeof *z);
  memcpy(z->EyeCatcher, "ZCP2", 4);
  z->State = zcpSTATE_ACTIVE;
  z->Subpool = subpool;
  z->PipeSet = set;
  z->MessageSet = NULL_HSHMEMS;
  z->InlineArea = NULL_HSHMEMB;
  z->ReservedMessage = NULL_HSHMEMB;
  for (PipeTerminus& t : z->Terminus) {
    t.Event = NULL_HEV;
    t.Message = NULL_HSHMEMB;
    t.MessageState = zcpMSG_NONE;
    t.DefaultTimeout = 10;
  }
  z->Terminus[zcpINITIATOR].Flags = zcpEND_BATON;
  z->Terminus[zcpINITIATOR].DefaultTimeout = spec.InitiatorTimeout;
  z->OwnerWord = 10;
  z->Flags = 4 | (spec.Exclusive ? zcpPIPE_EXCLUSIVE : 0);
  if (spec.Exclusive) z->PipeMutex = mutex;
  if (spec.MessageSet) {
    HSHMEMB none{};
    HMTX noMutex{};
    const std::string msgName = spec.Name.substr(0, 8) + "_m";
    rc = xcsCreateSharedMemSet2(subpool, msgName.c_str(), nullptr, 2, 4 * 1024 * 1024, 0,
                                xcsSHM_GROWABLE, &z->MessageSet, &none, &noMutex);
    if (rc != 0) return rc;
    z->Flags |= zcpPIPE_MSGSET;
    out->MessageSet = z->MessageSet;
  }
  z->InlineSize = spec.InlineSize;
  if ((rc = xcsAllocateMemBlock(set, spec.InlineSize, 0, &z->InlineArea, nullptr)) != 0) {
    return rc;
  }
  if ((rc = xcsHSHMEMBtoPTRFn(&z->InlineArea, &p)) != 0) return rc;
  memcpy(static_cast<ZCP3*>(p)->EyeCatcher, "ZCP3", 4);
  static_cast<ZCP3*>(p)->Length = 0;
  const u32 type = 1 | (spec.Exclusive ? 0x10000u : 0);
  if ((rc = xcsCreateTypedEventSem(subpool, type, 1, &z->Terminus[0].Event)) != 0) return rc;
  if ((rc = xcsCreateTypedEventSem(subpool, type, 0, &z->Terminus[1].Event)) != 0) return rc;
  memcpy(out->Handle.EyeCatcher, "ZCP1", 4);
  out->Handle.PipeSet = set;
  out->Handle.ControlBlock = control;
  out->Control = z;
  return 0;
}

// Closes the events and removes the sets; the caller is the last user.
inline void destroyPipe(Pipe* pipe) {
  if (pipe->Control == nullptr) return;
  for (PipeTerminus& t : pipe->Control->Terminus) {
    if (!xcsIsNullHQC(t.Event)) xcsCloseEventSem(t.Event);
  }
  if (!xcsIsNullHSHMEMS(pipe->MessageSet)) {
    xcsDisconnectSharedMem(pipe->MessageSet);
    xcsDestroySharedMemSet(pipe->MessageSet, 0);
  }
  const HSHMEMS set = pipe->Handle.PipeSet;
  pipe->Control = nullptr;
  xcsDisconnectSharedMem(set);
  xcsDestroySharedMemSet(set, 0);
}

}  // namespace pipetest
