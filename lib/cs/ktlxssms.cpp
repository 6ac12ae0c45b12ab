// Sets inside one process: making a set's first extent and control block,
// attaching every extent of a set and recording the process as connected,
// detaching, and destroying all extents of a set.
//
// A set is found from its first extent: the extent header ("XSSC") holds
// the offset of the set control block inside that extent, and the control
// block lists every extent of the set (by segment id and number) and the
// processes connected to it.  The handle of a set is (1, that offset, the
// first extent's segment id, the subpool), so any process that attached
// the first extent can compute every address of the set itself.
//
// The first extent is attached either by segment id (a process that was
// told it) or through the extent's file in the subpool's shmem directory
// (by name).  Either way the offset read from the header is checked against
// the segment's size as the kernel gives it before the control block is
// used, and so is the count of extents the control block lists: the header
// and the block are in shared memory and any process of the user can write
// them.
//
// A process is listed once per process-level connection; the last thread
// of the process to disconnect takes it off the list, and the process that
// finds the list empty (xecS_I_NO_OTHER_CONNS) may destroy the set.
#include <unistd.h>

#include <cstring>

#include "ktlxshm.h"

XCS_API xcsRC xstCreateSet(const char* dataPath, const char* subpoolName, const char* setName,
                           const char* tag, u32 minimumSize, u32 initialSize,
                           u32 extensionSize, u32 attributes, u32 options, HSHMEMS* set,
                           i32* firstShmid, xstSetControlBlock** scb, ConnExtentList* extents,
                           u32* lowBound, i32* highBound) {
  XTR_FUNCTION(fn24::xstCreateSet);
  char path[xcsPATH_LEN];
  xstExtentPath(path, sizeof path, dataPath, subpoolName, setName, 0);
  if (initialSize > 0xFFFF0000u - xstFIRST_EXTENT_EXTRA) XTR_RETURN(xecS_E_NO_MEM);
  i32 shmid = -1;
  void* base = nullptr;
  u32 got = 0;
  xcsRC rc = xstCreateExtent(subpoolName, path, attributes, initialSize + xstFIRST_EXTENT_EXTRA,
                             &shmid, &base, extents, lowBound, highBound,
                             minimumSize + xstFIRST_EXTENT_EXTRA, &got);
  if (rc != 0) XTR_RETURN(rc);
  xstKnowExtentDirectory(extents, dataPath, subpoolName);
  auto* eh = static_cast<xstExtentHeader*>(base);
  eh->SetID = shmid;
  // Nobody else can reach the set before its handle is returned, so its
  // first block is carved under an owner record of this call's own.
  xllOwnerRecord privateOwner{0, 0};
  xstHeldField held(&XIHT::HeldSetLock, &privateOwner);
  const HSHMEMS zero{0, 0, 0, {0, 0, 0, 0}};
  HSHMEMB bh{};
  rc = xstAllocBlockInExtent(shmid, sizeof(xstSetControlBlock), 0, extents, zero, &bh);
  if (rc != 0) XTR_RETURN(rc);
  const u32 dataOffset = bh.Offset + xstBLOCK_HEADER;
  auto* s = reinterpret_cast<xstSetControlBlock*>(static_cast<char*>(base) + dataOffset);
  memset(s, 0, sizeof *s);
  s->SetID = shmid;
  s->MinimumSize = minimumSize;
  s->InitialSize = initialSize;
  s->ExtensionSize = extensionSize;
  s->Options = options;
  s->Creator = static_cast<u32>(geteuid());
  s->BlockList = bh;
  s->ControlBlock = NULL_HSHMEMB;
  s->ControlMutex = NULL_HMTX;
  xllSpinLockInit(&s->ConnProcesses.Lock);
  s->ConnProcesses.list = NULL_HSHMEMB;
  xllSpinLockInit(&s->SetLock);
  strncpy(s->Name, setName, xcsSHM_NAME_LEN);
  s->Name[xcsSHM_NAME_LEN] = '\0';
  if (tag != nullptr) strncpy(s->Tag, tag, xcsSHM_TAG_LEN);
  s->Tag[xcsSHM_TAG_LEN] = '\0';
  xstInitExtentList(&s->ExtentList);
  eh->SetControlOffset = dataOffset;
  {
    xstHeldField listHeld(&XIHT::HeldExtentListLock, &s->ExtentList.Owner);
    rc = xstSerialiseExtentList(&s->ExtentList);
    if (rc == 0) {
      rc = xstAddExtentToList(&s->ExtentList, eh);
      xcsRC rrc = xstReleaseSerialisationOnExtentList(&s->ExtentList);
      if (rc == 0) rc = rrc;
    }
  }
  if (rc != 0) XTR_RETURN(rc);
  *set = HSHMEMS{1, dataOffset, shmid, {0, 0, 0, 0}};
  *firstShmid = shmid;
  *scb = s;
  XTR_RETURN(0);
}

namespace {

// The offset of the set control block in the first extent, when its header
// holds one that puts a whole, aligned control block inside the segment by
// the kernel's size (the header's own TotalSize is no bound: any process
// attached can rewrite it); 0 otherwise.
u32 controlOffset(ConnExtentList* extents, i32 firstShmid) {
  void* base = nullptr;
  u32 size = 0;
  if (xstGetConnExtentBounds(extents, firstShmid, &base, &size) != 0) return 0;
  const auto* eh = static_cast<const xstExtentHeader*>(base);
  const u32 off = eh->SetControlOffset;  // read once
  if (memcmp(eh->EyeCatcher, xstXSSC_EYE, 4) != 0 || off < sizeof(xstExtentHeader) ||
      off % alignof(xstSetControlBlock) != 0 ||
      static_cast<u64>(off) + sizeof(xstSetControlBlock) > size) {
    return 0;
  }
  return off;
}

// Whether the attached first extent is an extent of the set's directory
// as the connection knows it (or, knowing none, of a subpool's).
bool firstExtentOfSet(i32 firstShmid, ConnExtentList* extents) {
  void* base = nullptr;
  u32 size = 0;
  return xstGetConnExtentBounds(extents, firstShmid, &base, &size) == 0 &&
         xstExtentOfSet(firstShmid, base, size, extents, true);
}

// Joins the set whose control block lies at offset in the mapped first
// extent: its other extents are mapped and this process is listed among
// its connections, by the data path and subpool name when they are given.
// A control block counting more extents than a set can have is refused
// with `refused`.  On a failure the extents go again unless a thread of the
// process still uses them.
xcsRC joinSet(xstExtentHeader* eh, u32 offset, i32 firstShmid, ConnExtentList* extents,
              const char* dataPath, const char* subpoolName, xcsRC refused, HSHMEMS* set,
              xstSetControlBlock** scb) {
  auto* s = reinterpret_cast<xstSetControlBlock*>(reinterpret_cast<char*>(eh) + offset);
  if (s->ExtentList.highwater > xstMAX_EXTENTS) {
    if (extents->ThreadCount == 0)
      xstDisconnectFromAllExtentsOnList(firstShmid, &s->ExtentList, extents);
    return refused;
  }
  xstHeldField held(&XIHT::HeldSetLock, &s->Owner);
  xcsRC rc = xstConnectToAllExtents(&s->ExtentList, firstShmid, extents);
  const HSHMEMS h{1, offset, firstShmid, s->Subpool};
  if (rc == 0) {
    rc = xstAddConnProcessToList(&s->ConnProcesses, s, extents, h, xihProcess.xihPID, dataPath,
                                 subpoolName);
  }
  if (rc != 0) {
    held.forget();
    if (extents->ThreadCount == 0) xstDisconnectFromAllExtentsOnList(firstShmid, &s->ExtentList, extents);
    return rc;
  }
  *set = h;
  *scb = s;
  return 0;
}

}  // namespace

XCS_API xcsRC xstConnSharedMemSet(i32 firstShmid, HSHMEMS* set, xstSetControlBlock** scb,
                                  char** name, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnSharedMemSet);
  void* base = nullptr;
  const bool attached = xstGetConnExtentDetails(extents, firstShmid, &base) == 0;
  xcsRC rc = xstConnectExtent(firstShmid, &base, extents);
  if (rc != 0) XTR_RETURN(rc);
  auto* eh = static_cast<xstExtentHeader*>(base);
  // The id is read from shared memory (a subpool's set list, a handle): the
  // segment must be an extent of a set of a subpool this process attached.
  const u32 offset = controlOffset(extents, firstShmid);
  if (offset == 0 || !firstExtentOfSet(firstShmid, extents)) {
    xstDetachRefusedExtent(extents, firstShmid, base, attached);
    XTR_RETURN(xecS_E_INVALID_HSMS);
  }
  xstSetControlBlock* s = nullptr;
  rc = joinSet(eh, offset, firstShmid, extents, nullptr, nullptr, xecS_E_INVALID_HSMS, set, &s);
  if (rc != 0) XTR_RETURN(rc);
  *scb = s;
  if (name != nullptr) *name = s->Name;
  XTR_RETURN(0);
}

XCS_API xcsRC xstConnSharedMemSetByName(const char* dataPath, const char* subpoolName,
                                        const char* setName, u32 attributes, HSHMEMS* set,
                                        HMTX* mutex, i32* firstShmid,
                                        xstSetControlBlock** scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnSharedMemSetByName);
  (void)attributes;
  char path[xcsPATH_LEN];
  xstExtentPath(path, sizeof path, dataPath, subpoolName, setName, 0);
  void* base = nullptr;
  i32 shmid = -1;
  xstKnowExtentDirectory(extents, dataPath, subpoolName);
  xcsRC rc = xstConnectExtentViaFile(path, &base, &shmid, extents);
  if (rc != 0) XTR_RETURN(rc);
  auto* eh = static_cast<xstExtentHeader*>(base);
  const u32 offset = controlOffset(extents, shmid);
  if (offset == 0 || !firstExtentOfSet(shmid, extents)) {
    xstDetachRefusedExtent(extents, shmid, base, extents->ThreadCount != 0);
    XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  }
  xstSetControlBlock* s = nullptr;
  rc =
      joinSet(eh, offset, shmid, extents, dataPath, subpoolName, xecS_E_MEM_SET_NOT_FOUND, set, &s);
  if (rc != 0) XTR_RETURN(rc);
  if (mutex != nullptr) *mutex = NULL_HMTX;
  *firstShmid = shmid;
  *scb = s;
  XTR_RETURN(0);
}

XCS_API xcsRC xstDisconnectFromSet(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDisconnectFromSet);
  bool last = false;
  bool removed = true;
  if (extents->ThreadCount == 0) {
    xcsRC rc = xstDeleteConnProcessVia(&scb->ConnProcesses, xihProcess.xihPID, extents);
    if (rc == xecS_I_NO_OTHER_CONNS) {
      last = true;
    } else if (rc != 0) {
      removed = false;
    }
  }
  // The first extent holds the control block (the process's own record;
  // the block's SetID is in shared memory).
  const i32 held = xstShmidHolding(extents, scb);
  const i32 first = held != -1 ? held : scb->SetID;
  xcsRC rc;
  // The set control block lies in the first extent: once the extents are
  // detached it is gone from this process, so the held-lock marker must not
  // point into it any more.
  {
    xstHeldField held(&XIHT::HeldSetLock, removed ? &scb->Owner : nullptr);
    held.forget();  // the set control block may be detached below
    rc = xstDisconnectFromAllExtentsOnList(first, &scb->ExtentList, extents);
  }
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(last ? xecS_I_NO_OTHER_CONNS : 0);
}

XCS_API xcsRC xstDestroySet(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroySet);
  xllOwnerRecord privateOwner{0, 0};
  xstHeldField held(&XIHT::HeldSetLock, &privateOwner);
  XTR_RETURN(xstDestroyAllExtentsOnList(&scb->ExtentList, extents));
}

XCS_API xcsRC xstRemoveCachePointersForSet(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstRemoveCachePointersForSet);
  XTR_RETURN(xstRemoveCachePointersForExtentList(scb->SetID, &scb->ExtentList, extents));
}

XCS_API xcsRC xstDestroySetIfUnused(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroySetIfUnused);
  u32 inUse = 0;
  xcsRC rc = xstIsConnProcessListInUseVia(&scb->ConnProcesses, extents, &inUse);
  if (rc != 0) XTR_RETURN(rc);
  if (inUse) XTR_RETURN(xecS_E_SEG_IN_USE);
  xstDeleteAllConnProcsVia(&scb->ConnProcesses, extents);
  XTR_RETURN(xstDestroySet(scb, extents));
}
