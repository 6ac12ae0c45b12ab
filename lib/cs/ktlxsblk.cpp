// Blocks of a set: the "XSHB" header and "XSHE" trailer around the caller's
// bytes, the set's block list and byte counts under the set lock, growth of
// a set by further extents, and the block scan.
//
// A block as it lies in an extent (the handle names the header; callers see
// the bytes after it):
//
//   +------------------+---------------------------+--------+------------+
//   | header "XSHB"    | caller's bytes            | "XSHE" | 0 1 2 .. 15|
//   | Size, Next, mutex|                           |        | check bytes|
//   +------------------+---------------------------+--------+------------+
//   <------------------------------ Size ------------------------------->
//
// The head eyecatcher tells a live block from one given back (the free path
// refuses a second free by it); the trailer and the check bytes catch a
// caller that wrote past its end, which the scan (option bit "scan memory
// blocks") reports with the page around the block.
//
// Locks: the extent list's lock (with its owner record) guards the extents
// and their free trees; the set lock (with its owner record) guards the
// block list and the byte counts.  A block is carved under the first, then
// linked under the second; the two are never held together here.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ktlxshm.h"
#include "xcsfault.h"

namespace {
constexpr u32 kCreatorAttempts = 5;
constexpr u32 kWaiterAttempts = 60;

char* chunkEnd(xstBlockHeader* h) { return reinterpret_cast<char*>(h) + h->Size; }
const char* chunkEnd(const xstBlockHeader* h) {
  return reinterpret_cast<const char*>(h) + h->Size;
}

bool scanWanted() { return CSCtrl != nullptr && (CSCtrl->Options & xcsOPT_SCAN_MEMORY_BLOCKS); }

// Mutex type and attributes from the block options.
void mutexKind(u32 options, u32* type, u32* attrs) {
  *type = (options & xcsSHM_MUTEX_TYPE1) ? 1 : (options & xcsSHM_MUTEX_TYPE2) ? 2
          : (options & xcsSHM_MUTEX_TYPE3)                                      ? 3
                                                                                : 0;
  u32 a = 0;
  if (options & xcsSHM_MUTEX_ATTR1) a |= 0x1;
  else if (options & xcsSHM_MUTEX_ATTR2) a |= 0x2;
  if (options & xcsSHM_MUTEX_ATTR4) a |= 0x4;
  if (options & xcsSHM_MUTEX_ATTR10) a |= 0x10;
  if (options & xcsSHM_MUTEX_ATTR20) a |= 0x20;
  if (options & xcsSHM_MUTEX_ATTR8) a |= 0x8;
  *attrs = a;
}

bool sameBlock(const HSHMEMB& a, const HSHMEMB& b) {
  return a.Offset == b.Offset && a.Shmid == b.Shmid;
}
}  // namespace

XCS_API xcsRC xstSetTail(xstBlockHeader* header) {
  XTR_FUNCTION(fn24::xstSetTail);
  char* end = chunkEnd(header);
  memcpy(end - xstBLOCK_TRAILER, xstXSHE_EYE, 4);
  for (int i = 0; i < 16; i++) end[-16 + i] = static_cast<char>(i);
  XTR_RETURN(0);
}

XCS_API xcsRC xstInitialiseBlock(void* base, u32 offset, u32 options, HMTX mutex, u32 size) {
  XTR_FUNCTION(fn24::xstInitialiseBlock);
  if (offset == 0) XTR_RETURN(0);
  char* p = static_cast<char*>(base) + offset;
  if (options & xcsSHM_CLEAR) memset(p, 0, size);
  auto* h = reinterpret_cast<xstBlockHeader*>(p);
  memcpy(h->EyeCatcher, xstXSHB_EYE, 4);
  h->Size = size;
  h->Next = NULL_HSHMEMB;
  h->Semaphore = mutex;
  xstSetTail(h);
  XTR_RETURN(0);
}

XCS_API int xstCheckHead(const xstBlockHeader* header) {
  XTR_FUNCTION(fn24::xstCheckHead);
  return memcmp(header->EyeCatcher, xstXSHB_EYE, 4) == 0 ? 1 : 0;
}

XCS_API int xstCheckTailEye(const xstBlockHeader* header) {
  XTR_FUNCTION(fn24::xstCheckTailEye);
  if (header->Size < xstBLOCK_OVERHEAD) return 0;
  return memcmp(chunkEnd(header) - xstBLOCK_TRAILER, xstXSHE_EYE, 4) == 0 ? 1 : 0;
}

XCS_API int xstCheckTailBlock(const xstBlockHeader* header) {
  XTR_FUNCTION(fn24::xstCheckTailBlock);
  if (header->Size < xstBLOCK_OVERHEAD) return 0;
  const char* end = chunkEnd(header);
  for (int i = 0; i < 16; i++) {
    if (end[-16 + i] != static_cast<char>(i)) return 0;
  }
  return 1;
}

// The set lock with its owner record.  The record is stamped after the lock
// is taken and cleared before it is given back, so a record found set under
// a freshly taken lock means a holder died between the two: the block list
// may be half linked and the set is not touched again (xecSTOP_ALL).  The
// caller must have noted the lock in its thread's held-lock marker first
// (xstHeldField), so that a thread ending while it holds the lock is
// reported; a call without the marker is a fault of the caller.
xcsRC xstTakeSetLock(xstSetControlBlock* scb, u16 function) {
  xcsLockRankCheck(csrank::Set, 0);
  xcsRC rc = xllSpinLockRequest(&scb->SetLock, xllSPIN_WAIT);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) return rc;
  if (xstOwnerSet(scb->Owner)) {
    xllSpinLockRelease(&scb->SetLock);
    XMSA in = xcsMakeInserts(function);
    xcsPDCRS(3, xecSTOP_ALL, &in, &scb->Owner, 8u, nullptr);
    return xecSTOP_ALL;
  }
  XIHT* t = xihThreadBlock();
  if (t != nullptr && t->HeldSetLock == nullptr) {
    xllSpinLockRelease(&scb->SetLock);
    XMSA in = xcsMakeInserts(function);
    xcsPDCRS(4, xecSTOP_ALL, &in, &scb->Owner, 8u, nullptr);
    return xecSTOP_ALL;
  }
  xstStampOwner(&scb->Owner);
  xcsLockRankTaken(csrank::Set, &scb->SetLock);
  return 0;
}

void xstReleaseSetLock(xstSetControlBlock* scb) {
  xcsLockRankGiven(&scb->SetLock);
  scb->Owner = xllOwnerRecord{0, 0};
  xllSpinLockRelease(&scb->SetLock);
}

bool xstValidSetName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const size_t n = strnlen(name, xcsSHM_NAME_LEN + 1);
  if (n > xcsSHM_NAME_LEN || memchr(name, '/', n) != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool xstExtentPath(char* out, size_t size, const char* dataPath, const char* subpoolName,
                   const char* setName, long n) {
  // The set name comes from a set control block that other processes can
  // write: it must stay one file name inside shmem.
  if (!xstValidSetName(setName)) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  char number[24];
  snprintf(number, sizeof number, ".%03ld", n);
  const std::string path = std::string(dataPath) + "/qmgrs/" + subpoolName + "/shmem/" + setName +
                           number;
  snprintf(out, size, "%s", path.c_str());
  return path.size() < size;
}

XCS_API xcsRC xstScanMemBlocksInSet(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstScanMemBlocksInSet);
  xcsRC rc = xllSpinLockRequest(&scb->SetLock, xllSPIN_WAIT);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) XTR_RETURN(rc);
  rc = xstForEachBlock(
      scb, extents, 24, fn24::xstScanMemBlocksInSet, 111,
      [&](xstBlockHeader* h, u32 n, u32 room) -> xcsRC {
        // The trailer is found through the header's size, which must keep
        // it inside the segment before it is read.
        const u32 size = h->Size;  // read once: another process may rewrite it
        const bool sized = size >= xstBLOCK_OVERHEAD && size <= room;
        const char* what = !xstCheckHead(h)                  ? "invalid header eyecatcher"
                           : !sized || !xstCheckTailEye(h)   ? "invalid tail eyecatcher"
                           : !xstCheckTailBlock(h)           ? "invalid tail check block"
                                                             : nullptr;
        if (what != nullptr) {
          char label[32];
          snprintf(label, sizeof label, "Block number %u", static_cast<unsigned>(n));
          const long page = 4096;
          const auto addr = reinterpret_cast<uintptr_t>(h);
          const char* pageStart =
              reinterpret_cast<const char*>(addr & ~static_cast<uintptr_t>(page - 1));
          u32 len = size;
          if (!xstCheckHead(h)) {
            len = static_cast<u32>(pageStart + page - reinterpret_cast<const char*>(h));
            if (len < 104) len = 104;
          }
          if (len > room) len = room;
          DumpChain* chain = nullptr;
          xcsBuildDumpPtr(&chain, xcsDUMP_START, "Set", scb, sizeof *scb);
          xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, label, h,
                          static_cast<u16>(len > 0xFFFF ? 0xFFFF : len));
          xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Including Page", pageStart, page);
          xcsPDCR(fn24::xstScanMemBlocksInSet, 110, xecSTOP_ALL, xcsMakeInserts(0, 0, what),
                  chain, 0);
          return xecSTOP_ALL;
        }
        return 0;
      });
  xllSpinLockRelease(&scb->SetLock);
  XTR_RETURN(rc);
}

bool xstExtensionRefused([[maybe_unused]] const xstSetControlBlock* scb) {
#if VKM_FAULT_INJECTION
  char point[64];
  snprintf(point, sizeof point, "shm-extend.%.*s", static_cast<int>(sizeof scb->Tag), scb->Tag);
  return XCS_FAULT(point) == XCS_FAULT_FAIL;
#else
  return false;
#endif
}

XCS_API xcsRC xstAllocBlockInSharedMemSet(HSHMEMS set, xstSetControlBlock* scb, u32 size,
                                          u32 options, ConnExtentList* extents,
                                          const char* dataPath, const char* subpoolName,
                                          HSHMEMB* block) {
  XTR_FUNCTION(fn24::xstAllocBlockInSharedMemSet);
  xcsRC rc = xstAllocBlockInAnExtentOnList(&scb->ExtentList, size, options, set, extents, block);
  // Growth.  Only the set's creator (by effective user) makes extents: its
  // files and segments must belong to it.  Anyone else asks for one through
  // the set control block (requested size and flag, under the extent-list
  // lock) and waits up to a second for the extension count to move, then
  // tries again.  Extents grow by doubling, between the subpool's bounds,
  // and never below what this request needs.
  if (rc == xecS_E_NO_MEM && (scb->Options & xcsSHM_GROWABLE)) {
    const u32 need = size + xstBLOCK_OVERHEAD;
    const u32 wanted = need > scb->ExtensionSize ? need : scb->ExtensionSize;
    const u32 minimum = need > scb->ExtensionSize / 2 ? need : scb->ExtensionSize / 2;
    const bool creator = scb->Creator == static_cast<u32>(geteuid());
    const u32 limit = creator ? kCreatorAttempts : kWaiterAttempts;
    for (u32 attempt = 0; rc == xecS_E_NO_MEM; attempt++) {
      xcsRC arc = 0;
      if (creator) {
        xihSubpoolCtl* sp = nullptr;
        xihHANDLEtoSUBPOOLFn(set.Subpool, &sp);
        const xihSubpoolOwn* own = sp != nullptr ? xihSubpoolOwnOf(sp) : nullptr;
        const char* path = own != nullptr ? own->Prefix : dataPath;
        const char* spName = own != nullptr ? own->Name : subpoolName;
        if (path == nullptr || spName == nullptr) {
          xcsRecordUnexpectedRC(fn24::xstAllocBlockInSharedMemSet, 0, xecSTOP);
          XTR_RETURN(xecSTOP);
        }
        // Bounds of a subpool that is not in the process list are kept
        // for this request only.
        u32 lo = 0;
        i32 hi = -1;
        u32* pLo = sp != nullptr ? &sp->ExtentSizeLo : &lo;
        i32* pHi = sp != nullptr ? &sp->ExtentSizeHi : &hi;
        xstHeldField held(&XIHT::HeldExtentListLock, &scb->ExtentList.Owner);
        arc = xstSerialiseExtentList(&scb->ExtentList);
        if (arc != 0) XTR_RETURN(arc);
        // A set with all its extents is full, as a set that may not grow
        // is: the caller gets no memory, which it answers, not a stop.
        if (scb->ExtentList.highwater >= xstMAX_EXTENTS) {
          xstReleaseSerialisationOnExtentList(&scb->ExtentList);
          XTR_RETURN(xecS_E_NO_MEM);
        }
        char file[xcsPATH_LEN];
        if (!xstExtentPath(file, sizeof file, path, spName, scb->Name,
                           static_cast<long>(scb->ExtentList.highwater))) {
          file[0] = '\0';
        }
        i32 shmid = -1;
        void* addr = nullptr;
        u32 got = 0;
        arc = xstExtensionRefused(scb)
                  ? xecS_E_NO_MEM
                  : xstCreateExtent(spName, file, set.Subpool.Attributes, wanted, &shmid, &addr,
                                    extents, pLo, pHi, minimum, &got);
        if (arc == 0) {
          u32 next = scb->ExtensionSize * 2;
          if (static_cast<u32>(*pHi) < next) next = static_cast<u32>(*pHi);
          if (*pLo * 2 < next) next = *pLo * 2;
          scb->ExtensionSize = next;
          static_cast<xstExtentHeader*>(addr)->SetID = scb->SetID;
          arc = xstAddExtentToList(&scb->ExtentList, static_cast<xstExtentHeader*>(addr));
        }
        xcsRC rrc = xstReleaseSerialisationOnExtentList(&scb->ExtentList);
        if (arc == 0) arc = rrc;
      } else {
        {
          xstHeldField held(&XIHT::HeldExtentListLock, &scb->ExtentList.Owner);
          arc = xstSerialiseExtentList(&scb->ExtentList);
          if (arc != 0) XTR_RETURN(xecS_E_NEED_TO_BE_OWNER);
          // No extension can come for a set with all its extents.
          if (scb->ExtentList.highwater >= xstMAX_EXTENTS) {
            xstReleaseSerialisationOnExtentList(&scb->ExtentList);
            XTR_RETURN(xecS_E_NO_MEM);
          }
          if (scb->RequestedExtensionSize < wanted) scb->RequestedExtensionSize = wanted;
          scb->ExtensionRequested = 1;
          xstReleaseSerialisationOnExtentList(&scb->ExtentList);
        }
        const u32 seen = scb->ExtensionCount;
        for (int i = 0; i < 10; i++) {
          xcsUSleep(100000);
          if (scb->ExtensionCount != seen) break;
          xstHeldField held(&XIHT::HeldExtentListLock, &scb->ExtentList.Owner);
          if (xstSerialiseExtentList(&scb->ExtentList) != 0) XTR_RETURN(xecS_E_NEED_TO_BE_OWNER);
          const bool changed = scb->ExtensionCount != seen;
          xstReleaseSerialisationOnExtentList(&scb->ExtentList);
          if (changed) break;
        }
      }
      if (arc != 0) {
        rc = arc;
        break;
      }
      rc = xstAllocBlockInAnExtentOnList(&scb->ExtentList, size, options, set, extents, block);
      if (attempt + 1 > limit) break;
    }
  }
  if (rc != 0) XTR_RETURN(rc);
  xstBlockHeader* h = nullptr;
  rc = xstExtractBlockHdrAddrFromBH(block, extents, &h);
  if (rc != 0 || h == nullptr) {
    if (!xcsIsStopCode(rc)) {
      xcsRecordUnexpectedRC(fn24::xstAllocBlockInSharedMemSet, 1, rc);
      if (rc == 0) rc = xecSTOP;
    }
    XTR_RETURN(rc);
  }
  rc = xstTakeSetLock(scb, fn24::xstAllocBlockInSharedMemSet);
  if (rc != 0) XTR_RETURN(rc);
  h->Next = scb->BlockList;
  scb->BlockList = *block;
  scb->BytesInUse += h->Size;
  if (scb->BytesInUse > scb->MostBytesInUse) scb->MostBytesInUse = scb->BytesInUse;
  xstReleaseSetLock(scb);
  XTR_RETURN(0);
}

XCS_API xcsRC xstFreeBlockFromSharedMemSet(HSHMEMS set, xstSetControlBlock* scb,
                                           ConnExtentList* extents, HSHMEMB block) {
  XTR_FUNCTION(fn24::xstFreeBlockFromSharedMemSet);
  xstBlockHeader* h = nullptr;
  xcsRC rc = xstExtractBlockHdrAddrFromBH(&block, extents, &h);
  if (rc != 0) XTR_RETURN(rc);
  if (h == nullptr || !xstCheckHead(h)) {
    // Given back already: its chunk must not reach the free tree twice.
    xcsPDCRS(5, xecS_E_INVALID_HSMB, nullptr, &block, static_cast<u32>(sizeof block), nullptr);
    XTR_RETURN(xecS_E_INVALID_HSMB);
  }
  rc = xstTakeSetLock(scb, fn24::xstFreeBlockFromSharedMemSet);
  if (rc != 0) XTR_RETURN(rc);
  scb->BytesInUse = scb->BytesInUse >= h->Size ? scb->BytesInUse - h->Size : 0;
  if (sameBlock(scb->BlockList, block)) {
    scb->BlockList = h->Next;
  } else {
    HSHMEMB cur = scb->BlockList;
    bool found = false;
    // The links are in shared memory: a walk longer than the set's extents
    // can hold blocks goes round a cycle and is stopped as a lost block is.
    xstBlockWalk walk(extents);
    while (!xcsIsNullHSHMEMB(cur)) {
      xstBlockHeader* ch = nullptr;
      if (xstExtractBlockHdrAddrFromBH(&cur, extents, &ch) != 0 || ch == nullptr ||
          !walk.step()) {
        xstReleaseSetLock(scb);
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "handle of block being deleted", &block, sizeof block);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "handle on list", &cur, sizeof cur);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "set handle", &set, sizeof set);
        xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "set control block", scb, sizeof *scb);
        xcsPDCR(fn24::xstFreeBlockFromSharedMemSet, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
        XTR_RETURN(xecSTOP);
      }
      const HSHMEMB next = ch->Next;  // read once
      if (sameBlock(next, block) && !xcsIsNullHSHMEMB(next)) {
        ch->Next = h->Next;
        found = true;
        break;
      }
      cur = next;
    }
    if (!found) xcsPDCRS(2, 0, nullptr, &block, static_cast<u32>(sizeof block), nullptr);
  }
  xstReleaseSetLock(scb);
  XTR_RETURN(xstFreeBlockInExtent(block.Shmid, extents, block));
}

XCS_API xcsRC xstAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex) {
  XTR_FUNCTION(fn24::xstAllocateMemBlock);
  if (mutex != nullptr) *mutex = NULL_HMTX;
  if (size == 1) XTR_RETURN(xecS_E_MUST_BE_FINITE);
  if (size == 0) XTR_RETURN(xecS_E_BLOCKSIZEZERO);
  if (xcsIsNullHSHMEMS(set)) XTR_RETURN(xecS_E_INVALID_HSMS);
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  xcsRC rc = xstLockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  rc = xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set, &scb, nullptr, nullptr,
                                        nullptr, &extents);
  xstUnlockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
  rc = xstAllocBlockInSharedMemSet(set, scb, size, options, extents, nullptr, nullptr, block);
  if (rc != 0) XTR_RETURN(rc);
  HMTX made = NULL_HMTX;
  bool madeMutex = false;
  if (options & (xcsSHM_MUTEX | xcsSHM_MUTEX_OWNED)) {
    xihSubpoolCtl* sp = nullptr;
    xihHANDLEtoSUBPOOLFn(set.Subpool, &sp);
    if (sp != nullptr && sp->State == xihSUBPOOL_READY) {
      u32 type = 0, attrs = 0;
      mutexKind(options, &type, &attrs);
      rc = xclCSCreateMutex(sp, (options & xcsSHM_MUTEX_OWNED) ? 1 : 0, &made, type, attrs);
      if (rc == 0) {
        madeMutex = true;
        if (!xcsSameSubpool(made.Extent.Set.Subpool, set.Subpool)) {
          xcsRecordUnexpectedRC(fn24::xstAllocateMemBlock, 42, xecSTOP);
          rc = xecSTOP;
        }
      } else if (rc != xecS_E_NONE && !xcsIsStopCode(rc)) {
        xcsRecordUnexpectedRC(fn24::xstAllocateMemBlock, 4, rc);
        rc = xecSTOP;
      }
      if (rc == 0) {
        xstBlockHeader* h = nullptr;
        rc = xstExtractBlockHdrAddrFromBH(block, extents, &h);
        if (rc == 0 && h != nullptr) h->Semaphore = made;
        if (mutex != nullptr) *mutex = made;
      }
    }
  }
  if (rc == 0 && scanWanted()) rc = xstScanMemBlocksInSet(scb, extents);
  if (rc != 0) {
    if (madeMutex) xclDeleteMutexMem(made);
    if (mutex != nullptr) *mutex = NULL_HMTX;
    xstFreeBlockFromSharedMemSet(set, scb, extents, *block);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xstFreeMemBlock(HSHMEMS set, HSHMEMB block) {
  XTR_FUNCTION(fn24::xstFreeMemBlock);
  if (xcsIsNullHSHMEMB(block)) XTR_RETURN(xecS_E_INVALID_HSMB);
  if (xcsIsNullHSHMEMS(set)) XTR_RETURN(xecS_E_INVALID_HSMS);
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  HSHMEMS derived = NULL_HSHMEMS;
  xcsRC rc = xstLockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  rc = xihGetSetConnDetailsFromListByBH(CSCtrl->SetConnections, &block, &scb, nullptr, nullptr,
                                        &derived, &extents);
  xstUnlockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  if (!xcsSameHSHMEMS(set, derived)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Supplied block handle", &block, sizeof block);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Supplied set handle", &set, sizeof set);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Derived set handle", &derived, sizeof derived);
    xcsPDCR(fn24::xstFreeMemBlock, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecS_E_HSMS_HSMB_MISMATCH),
            chain, 0);
    XTR_RETURN(xecSTOP);
  }
  xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
  if (scanWanted()) {
    rc = xstScanMemBlocksInSet(scb, extents);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(xstFreeBlockFromSharedMemSet(set, scb, extents, block));
}
