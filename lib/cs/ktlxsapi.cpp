// The public set interface: creating, connecting to, disconnecting from and
// destroying sets, taking and giving back blocks, the extension service and
// the slow path from a block handle to an address.
//
// The set-connection lock is held across create, connect, disconnect, the
// extension pass and the slow address path; block calls hold it only for
// the lookup.
#include <unistd.h>

#include <cstring>

#include "ktlxshm.h"
#include "xcsguard.h"

namespace {

using SetConnLock = xcsGuard<xcsSetConnectionsLock>;

struct ExtentListOwner {
  ConnExtentList* list = nullptr;
  ~ExtentListOwner() {
    if (list != nullptr) xstDestroyConnExtentList(list);
  }
};

// The subpool a handle names, and an empty extent list for a connection
// to one of its sets: 0, xecS_E_NOT_CONNECTED, or the list's failure.
xcsRC subpoolWithList(HSUBPOOL subpool, xihSubpoolCtl** sp, ExtentListOwner* owner) {
  xihHANDLEtoSUBPOOLFn(subpool, sp);
  if (*sp == nullptr) return xecS_E_NOT_CONNECTED;
  return xstCreateConnExtentList(&owner->list);
}

// After a destroy the set is gone: a connection of this process to it
// would point at cleared memory (its locks read as held forever), so its
// attachments are dropped and the connection forgotten.
void dropOwnConnection(i32 setId) {
  SetConnLock lock;
  if (lock.rc() != 0) return;
  ConnExtentList* extents = nullptr;
  if (xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, setId, nullptr, nullptr, nullptr,
                                       nullptr, &extents) == 0) {
    for (i32 i = 0; i < extents->ExtentCount; i++) {
      xstInvalidateCacheSlot(extents->Extents[i].ExtentUNIXshmid);
    }
    xstDetachAllInherited(extents);
    xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, setId);
    xstDestroyConnExtentList(extents);
  }
}

bool badName(const char* name) { return !xstValidSetName(name); }
}  // namespace

XCS_API xcsRC xstCreateSharedMemSet(HSUBPOOL subpool, const char* name, const char* tag,
                                    u32 setClass, u32 minimumSize, u32 initialSize,
                                    u32 extensionSize, u32 controlSize, u32 options,
                                    HSHMEMS* set, HSHMEMB* control, HMTX* mutex) {
  XTR_FUNCTION(fn24::xstCreateSharedMemSet);
  XTR_PARMS("name:%s class:%lu size:%lu control:%lu options:%lx", name ? name : "(anon)",
            static_cast<unsigned long>(setClass), static_cast<unsigned long>(initialSize),
            static_cast<unsigned long>(controlSize), static_cast<unsigned long>(options));
  xcsRC rc = 0;
  if (initialSize == 1) {
    rc = xecS_E_MUST_BE_FINITE;
  } else {
    if (initialSize < controlSize) rc = xecS_E_CONTROL_SIZE_BAD;
    if (initialSize == 0) rc = xecS_E_INVALID_SIZE;
  }
  if (name != nullptr && badName(name)) rc = xecS_E_INVALID_NAME;
  if ((options & (xcsSHM_MUTEX | xcsSHM_MUTEX_OWNED)) && controlSize == 0) {
    rc = xecS_E_CONTROL_SIZE_BAD;
  }
  if (rc != 0) XTR_RETURN(rc);
  if (controlSize > 0xFFFF0000u || initialSize > 0xFFFF0000u - controlSize) {
    XTR_RETURN(xecS_E_NO_MEM);
  }
  HSHMEMS made = NULL_HSHMEMS;
  xstSetControlBlock* scb = nullptr;
  {
    // The subpool and its own record are found under the global lock, and
    // the set is made under its subpool's set-list lock: both come before
    // the set-connection lock, which only the entry of the connection needs.
    xihSubpoolCtl* sp = nullptr;
    ExtentListOwner owner;
    rc = subpoolWithList(subpool, &sp, &owner);
    if (rc != 0) XTR_RETURN(rc);
    u32 initial = initialSize;
    if (controlSize > 0) initial += xstBLOCK_OVERHEAD;
    i32 setId = -1;
    rc = xstCreateSetInSP(subpool, sp, name, tag, minimumSize, initial, extensionSize, options,
                          &made, &setId, &scb, owner.list);
    if (rc != 0) XTR_RETURN(rc);
    SetConnLock lock;
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    ConnExtentList* extents = owner.list;
    rc = xihAddSetConnToList(CSCtrl->SetConnections, made, scb, setId, scb->Name, extents);
    if (rc != 0) XTR_RETURN(rc);  // the set stays made
    owner.list = nullptr;          // now the connection's
    rc = xstRegisterConnectionToSet(extents);
    if (rc != 0) XTR_RETURN(rc);
  }
  *set = made;
  if (controlSize > 0) {
    rc = xcsAllocateMemBlock(made, controlSize, options, &scb->ControlBlock, &scb->ControlMutex);
    if (rc != 0) {
      if (!xcsIsStopCode(rc)) xcsRecordUnexpectedRC(fn24::xstCreateSharedMemSet, 1, rc);
      XTR_RETURN(rc);
    }
    if (control != nullptr) *control = scb->ControlBlock;
    if (mutex != nullptr) *mutex = scb->ControlMutex;
  } else {
    if (control != nullptr) *control = NULL_HSHMEMB;
    if (mutex != nullptr) *mutex = NULL_HMTX;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xcsCreateSharedMemSet2(HSUBPOOL subpool, const char* name, const char* tag,
                                     u32 setClass, u32 size, u32 controlSize, u32 options,
                                     HSHMEMS* set, HSHMEMB* control, HMTX* controlMutex) {
  XTR_FUNCTION(fn24::xcsCreateSharedMemSet2);
  u32 minimum = size, initial = size, extension = size;
  if (tag != nullptr) {
    xihSubpoolCtl* sp = nullptr;
    xihHANDLEtoSUBPOOLFn(subpool, &sp);
    if (sp != nullptr) {
      const xihManagedSetTable& t = sp->ManagedSets;
      for (u32 i = 0; i < t.Count && i < 8; i++) {
        if (strncmp(t.Entries[i].Tag, tag, xcsSHM_TAG_LEN) == 0) {
          initial = t.Entries[i].Size;
          extension = initial / 10 < size ? size : initial / 10;
          break;
        }
      }
    }
  }
  XTR_RETURN(xstCreateSharedMemSet(subpool, name, tag, setClass, minimum, initial, extension,
                                   controlSize, options, set, control, controlMutex));
}

XCS_API xcsRC xcsConnectSharedMem(HSUBPOOL subpool, const char* name, u32 setClass,
                                  HSHMEMS* set, HSHMEMB* control, HMTX* controlMutex) {
  XTR_FUNCTION(fn24::xcsConnectSharedMem);
  XTR_PARMS("name:%s class:%lu", name ? name : "(by handle)", static_cast<unsigned long>(setClass));
  if (name != nullptr) {
    if (badName(name)) XTR_RETURN(xecS_E_INVALID_NAME);
    if (set->Valid != 0) XTR_RETURN(xecS_E_AMBIGUOUS_NAME);
  } else if (set->Valid == 0) {
    XTR_RETURN(xecS_E_INVALID_HSMS);
  }
  const HSUBPOOL sph = name != nullptr ? subpool : set->Subpool;
  SetConnLock lock;
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  xcsRC rc = name != nullptr
                 ? xihGetSetConnInSubpoolByName(CSCtrl->SetConnections, sph, name, set, &scb,
                                                &extents)
                 : xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, *set, &scb, nullptr,
                                                    nullptr, nullptr, &extents);
  if (rc == 0) {
    rc = xstRegisterConnectionToSet(extents);
  } else if (rc == xecS_E_NOT_CONNECTED) {
    xihSubpoolCtl* sp = nullptr;
    ExtentListOwner owner;
    rc = subpoolWithList(sph, &sp, &owner);
    if (rc != 0) XTR_RETURN(rc);
    i32 setId = -1;
    char* setName = nullptr;
    rc = name != nullptr ? xstConnSetInSPbyName(sph, sp, name, set, &setId, &scb, owner.list)
                         : xstConnSetInSPbyHandle(sph, sp, set, &setId, &scb, &setName, owner.list);
    if (rc != 0) XTR_RETURN(rc);
    extents = owner.list;
    rc = xihAddSetConnToList(CSCtrl->SetConnections, *set, scb, setId, scb->Name, extents);
    if (rc != 0) XTR_RETURN(rc);
    owner.list = nullptr;
    rc = xstRegisterConnectionToSet(extents);
    if (rc == 0 && strcmp(scb->Name, "KTLRFNCA") == 0) {
      void* p = nullptr;
      xcsHSHMEMBtoPTRFn(&scb->ControlBlock, &p);
      if (p == nullptr || memcmp(p, "RCAH", 4) != 0) {
        xcsRecordUnexpectedRC(fn24::xcsConnectSharedMem, 5, rc);
      }
      XTR_PARMS("rfxCache - Header(%p)", p);
    }
  }
  if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) {
    *control = scb->ControlBlock;
    *controlMutex = scb->ControlMutex;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsDisconnectSharedMem(HSHMEMS set) {
  XTR_FUNCTION(fn24::xcsDisconnectSharedMem);
  if (set.Valid == 0) XTR_RETURN(xecS_E_INVALID_HSMS);
  SetConnLock lock;
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  xcsRC rc = xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set, &scb, nullptr,
                                              nullptr, nullptr, &extents);
  if (rc == 0) rc = xstUnregisterConnectionFromSet(extents);
  if (rc != 0) XTR_RETURN(rc);
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(set.Subpool, &sp);
  if (extents->ThreadCount > 0) {
    XTR_RETURN(xstRemoveCachePointersForSetInSP(sp, set, scb, extents));
  }
  rc = xstDisconnectFromSetInSP(sp, set, scb, extents);
  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
    xihRemoveSetConnFromList(CSCtrl->SetConnections, set);
    xstDestroyConnExtentList(extents);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsDestroySharedMemSet(HSHMEMS set, u32 option) {
  XTR_FUNCTION(fn24::xcsDestroySharedMemSet);
  if (set.Valid == 0) XTR_RETURN(xecS_E_INVALID_HSMS);
  ExtentListOwner owner;
  xcsRC rc = xstCreateConnExtentList(&owner.list);
  if (rc != 0) XTR_RETURN(rc);
  HSHMEMS h = NULL_HSHMEMS;
  xstSetControlBlock* scb = nullptr;
  rc = xstConnSharedMemSet(set.Shmid, &h, &scb, nullptr, owner.list);
  if (rc != 0) XTR_RETURN(rc);
  xllOwnerRecord privateOwner{0, 0};
  xstHeldField held(&XIHT::HeldSetLock, &privateOwner);
  if (CSCtrl != nullptr && (CSCtrl->Options & xcsOPT_SCAN_MEMORY_BLOCKS)) {
    xstHeldField scan(&XIHT::HeldSetLock, &scb->Owner);
    rc = xstScanMemBlocksInSet(scb, owner.list);
    if (rc != 0) {
      xstDisconnectFromSet(scb, owner.list);
      XTR_RETURN(rc);
    }
  }
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(set.Subpool, &sp);
  if (option == xcsSHM_DESTROY_IF_UNUSED) {
    rc = xstDestroySetInSPIfUnused(sp, set, scb, owner.list);
    if (rc == xecS_E_SEG_IN_USE) {
      xstDisconnectFromSetInSP(sp, set, scb, owner.list);
      XTR_RETURN(rc);
    }
  } else {
    rc = xstDestroySetInSP(sp, set, scb, owner.list);
  }
  if (rc == 0) dropOwnConnection(set.Shmid);
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex) {
  XTR_FUNCTION(fn24::xcsAllocateMemBlock);
  xcsRC rc = xstAllocateMemBlock(set, size, options, block, mutex);
  XTR_RETURN(rc == xecS_E_NONE ? xecS_E_NO_MEM : rc);
}

XCS_API xcsRC xcsFreeMemBlock(HSHMEMS set, HSHMEMB block) {
  XTR_FUNCTION(fn24::xcsFreeMemBlock);
  XTR_RETURN(xstFreeMemBlock(set, block));
}

XCS_API xcsRC xcsCheckExtendMemory(HSUBPOOL subpool) {
  XTR_FUNCTION(fn24::xcsCheckExtendMemory);
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(subpool, &sp);
  if (sp == nullptr) XTR_RETURN(xecS_E_NOT_CONNECTED);
  // The process's own record of the subpool names the extents' files; it is
  // found under the global lock, which comes before the set-connection and
  // extent-list locks.
  const xihSubpoolOwn* own = xihSubpoolOwnOf(sp);
  SetConnLock lock;
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xcsRC rc = 0;
  u32 probe = 0;
  i32 cursor = -1;
  xstSetControlBlock* scb = nullptr;
  char* name = nullptr;
  ConnExtentList* extents = nullptr;
  while (rc == 0 && xihGetNextSetConnDetailsFromList(CSCtrl->SetConnections, &scb, &cursor, &name,
                                                     &extents) == 0) {
    if (scb->ExtensionRequested == 0 || scb->Subpool.Shmid != subpool.Shmid) continue;
    xstHeldField held(&XIHT::HeldExtentListLock, &scb->ExtentList.Owner);
    rc = xstSerialiseExtentList(&scb->ExtentList);
    if (rc != 0) {
      probe = 1;
      break;
    }
    if (scb->ExtensionRequested != 0) {
      u32 n = 0;
      xstSizeofExtentList(&scb->ExtentList, &n);
      char file[xcsPATH_LEN];
      if (own == nullptr ||
          !xstExtentPath(file, sizeof file, own->Prefix, own->Name, scb->Name,
                         static_cast<long>(n))) {
        file[0] = '\0';
      }
      i32 shmid = -1;
      void* addr = nullptr;
      u32 got = 0;
      const u32 want = scb->RequestedExtensionSize;
      // A set with all its extents gets none: the request is answered
      // all the same, and the waiter finds no room.
      const bool full = n >= xstMAX_EXTENTS;
      xcsRC crc = full || xstExtensionRefused(scb) ? xecS_E_NO_MEM : 0;
      if (crc == 0) {
        crc = xstCreateExtent(own != nullptr ? own->Name : "", file, scb->Subpool.Attributes, want, &shmid,
                              &addr, extents, &sp->ExtentSizeLo, &sp->ExtentSizeHi, want, &got);
      }
      if (crc == 0) {
        static_cast<xstExtentHeader*>(addr)->SetID = scb->SetID;
        crc = xstAddExtentToList(&scb->ExtentList, static_cast<xstExtentHeader*>(addr));
      }
      if (crc != 0 && !full) xcsRecordUnexpectedRC(fn24::xcsCheckExtendMemory, 2, crc);
      scb->ExtensionRequested = 0;
      scb->ExtensionCount++;
    }
    rc = xstReleaseSerialisationOnExtentList(&scb->ExtentList);
    if (rc != 0) probe = 4;
  }
  if (rc != 0) xcsRecordUnexpectedRC(fn24::xcsCheckExtendMemory, probe, rc);
  XTR_RETURN(rc);
}

// An extent this process has attached for the block's set is found under
// the connected-extent list lock alone (a leaf): a conversion that missed
// the thread's cache takes the set-connection lock, which comes before the
// set, semaphore-list and cell locks its callers may hold, only to attach an
// extent it has not attached yet, and for a handle that does not convert
// (the path that records why).
XCS_API xcsRC xcsHSHMEMBtoPTRFnFull(XIHT* thread, const HSHMEMB* block, void** address) {
  XTR_FUNCTION(fn24::xcsHSHMEMBtoPTRFnFull);
  *address = nullptr;
  {
    const HSHMEMB b = *block;  // read once: the handle may lie in shared memory
    void* base = nullptr;
    u32 size = 0;
    xstBlockHeader* h = nullptr;
    u32 room = 0;
    if (xstAttachedExtentOfSet(b.Set.Shmid, b.Shmid, &base, &size) &&
        xstBlockHeaderAt(base, size, b.Offset, &h, &room) == 0 && h != nullptr) {
      if (thread != nullptr) xstRecordInCache(thread, b.Shmid, base, size);
      *address = reinterpret_cast<char*>(h) + xstBLOCK_HEADER;
      XTR_RETURN(0);
    }
  }
  xcsLockRankCheck(csrank::SetConnections, 0);
  SetConnLock lock;
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  if (CSCtrl == nullptr || CSCtrl->SetConnections == nullptr) XTR_RETURN(xecS_E_NOT_CONNECTED);
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  xcsRC rc = xihGetSetConnDetailsFromListByBH(CSCtrl->SetConnections, block, &scb, nullptr,
                                              nullptr, nullptr, &extents);
  if (rc != 0) XTR_RETURN(rc);
  void* p = nullptr;
  rc = xstCvtBHToAddrInExtent(block, extents, &p);
  if (rc != 0 || p == nullptr) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Set Control Block", scb, sizeof *scb);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Block Handle", block, sizeof *block);
    xcsPDCR(fn24::xcsHSHMEMBtoPTRFnFull, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
    if (rc == 0) rc = xecS_E_INVALID_HSMB;
    XTR_RETURN(rc);
  }
  if (thread != nullptr) {
    void* base = nullptr;
    u32 size = 0;
    if (xstGetConnExtentBounds(extents, block->Shmid, &base, &size) == 0) {
      xstRecordInCache(thread, block->Shmid, base, size);
    }
  }
  *address = p;
  XTR_RETURN(0);
}
