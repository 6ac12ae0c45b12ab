// Shared-memory sets, blocks and quick cells.
//
// A set is a named, growable pool of System V segments (extents) in a
// subpool; callers take blocks from it and hold handles, never addresses.
// Every process turns a block handle into its own address through a small
// per-thread cache (a few compares when the extent is cached).  Quick cells
// are fixed-size records carved out of blocks of a set.
#pragma once

#include "xcshandles.h"
#include "xcsxiht.h"

// Options of xcsCreateSharedMemSet2 and xcsAllocateMemBlock.
inline constexpr u32 xcsSHM_CLEAR = 0x1;            // clear the block's chunk
inline constexpr u32 xcsSHM_MUTEX = 0x2;            // block mutex, free on return
inline constexpr u32 xcsSHM_MUTEX_OWNED = 0x4;      // block mutex owned on return
inline constexpr u32 xcsSHM_GROWABLE = 0x8;         // set creation: may grow
inline constexpr u32 xcsSHM_MUTEX_TYPE1 = 0x10;
inline constexpr u32 xcsSHM_MUTEX_TYPE2 = 0x20;
inline constexpr u32 xcsSHM_MUTEX_TYPE3 = 0x40;
inline constexpr u32 xcsSHM_MUTEX_ATTR1 = 0x1000;
inline constexpr u32 xcsSHM_MUTEX_ATTR2 = 0x2000;
inline constexpr u32 xcsSHM_MUTEX_ATTR4 = 0x4000;
inline constexpr u32 xcsSHM_MUTEX_ATTR10 = 0x8000;
inline constexpr u32 xcsSHM_MUTEX_ATTR20 = 0x10000;
inline constexpr u32 xcsSHM_MUTEX_ATTR8 = 0x100000;

// Option of xcsDestroySharedMemSet: only when no other process is connected.
inline constexpr u32 xcsSHM_DESTROY_IF_UNUSED = 1;

// Longest set name (without its NUL) and longest managed-set tag.
inline constexpr u32 xcsSHM_NAME_LEN = 10;
inline constexpr u32 xcsSHM_TAG_LEN = 29;

// Handle rules: a set handle is null when Valid is 0; a block handle when
// its set part is null; a quick-cell handle when its extent's is.  Two
// handles name the same object when both are null, or both are valid with
// equal Offset and Shmid.
inline bool xcsIsNullHSHMEMS(const HSHMEMS& h) { return h.Valid == 0; }
inline bool xcsIsNullHSHMEMB(const HSHMEMB& h) { return h.Set.Valid == 0; }
inline bool xcsIsNullHQC(const HQC& h) { return h.Extent.Set.Valid == 0; }
inline bool xcsSameHSHMEMS(const HSHMEMS& a, const HSHMEMS& b) {
  if (a.Valid == 0 || b.Valid == 0) return a.Valid == 0 && b.Valid == 0;
  return a.Offset == b.Offset && a.Shmid == b.Shmid;
}
inline bool xcsSameHSHMEMB(const HSHMEMB& a, const HSHMEMB& b) {
  if (a.Set.Valid == 0 || b.Set.Valid == 0) return a.Set.Valid == 0 && b.Set.Valid == 0;
  return a.Offset == b.Offset && a.Shmid == b.Shmid;
}
// Handles of one quick cell: the same cell number in the same extent block
// (two null handles with the same number are the same).  The cell offset is
// not compared: it follows from the number.
inline bool xcsSameHQC(const HQC& a, const HQC& b) {
  return a.QCNumber == b.QCNumber && xcsSameHSHMEMB(a.Extent, b.Extent);
}

// Sets.
XCS_API xcsRC xcsCreateSharedMemSet2(HSUBPOOL subpool, const char* name, const char* tag,
                                     u32 setClass, u32 size, u32 controlSize, u32 options,
                                     HSHMEMS* set, HSHMEMB* control, HMTX* controlMutex);
XCS_API xcsRC xcsConnectSharedMem(HSUBPOOL subpool, const char* name, u32 setClass,
                                  HSHMEMS* set, HSHMEMB* control, HMTX* controlMutex);
XCS_API xcsRC xcsDisconnectSharedMem(HSHMEMS set);
XCS_API xcsRC xcsDestroySharedMemSet(HSHMEMS set, u32 option);
XCS_API xcsRC xcsCheckExtendMemory(HSUBPOOL subpool);

// Blocks.
XCS_API xcsRC xcsAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex);
XCS_API xcsRC xcsFreeMemBlock(HSHMEMS set, HSHMEMB block);

// Handle to address and back.  The addresses are those of the caller's
// area (just past the 88-byte block header); NULL for a null handle.
XCS_API xcsRC xcsHSHMEMBtoPTRFn(const HSHMEMB* block, void** address);
XCS_API void* xcsHSHMEMBtoPTRFn_t(XIHT* thread, const HSHMEMB* block);
XCS_API xcsRC xcsHSHMEMBtoPTRFnFull(XIHT* thread, const HSHMEMB* block, void** address);
XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address);
XCS_API void* xcsHQCtoPTRFn_t(XIHT* thread, const HQC* cell);
XCS_API xcsRC xcsPTRtoHSHMEMB(const void* address, HSHMEMB* block);
// "<shmid>_<offset>" texts in a per-thread buffer that the next call of
// the same thread overwrites.
XCS_API const char* xllDisplayHQCasString(HQC cell);
XCS_API const char* xllDisplayHSHMEMBasString(const void* address);

// Quick cells.
XCS_API xcsRC xcsAllocateQuickCellBlock(HSHMEMS set, u32 cellSize, u32 cellsPerExtent,
                                        HQCB* block);
XCS_API xcsRC xcsAllocateQuickCell(HQCB block, HQC* cell);
XCS_API xcsRC xcsFreeQuickCell(HQCB block, HQC cell);
XCS_API xcsRC xcsFreeQuickCellBlock(HSHMEMS set, HQCB block);
