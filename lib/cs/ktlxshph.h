// PLACEHOLDER declarations for the shared-memory units: spin locks (until
// xcsspin.h exists), block mutexes, and the subpool control block with the
// subpool-level set operations, until their own units and headers arrive.
// Delete this file (and ktlxshph.cpp) when they do; the declarations use the
// names and argument lists those units will export.
#pragma once

#include "xcsint.h"

#if __has_include("xcsspin.h")
#include "xcsspin.h"
#else
// Spin lock: {LockWord 1 free / 0 held, OwnerPID -1 free}, 8 bytes.
struct xllSpinLock {
  u32 LockWord;
  i32 OwnerPID;
};
static_assert(sizeof(xllSpinLock) == 8);
// Owner record that follows a spin lock in sets and extents.
struct xllOwnerRecord {
  i32 ProcessId;
  u32 ThreadNumber;
};
static_assert(sizeof(xllOwnerRecord) == 8);
inline constexpr i32 xllSPIN_NO_WAIT = 0;
inline constexpr i32 xllSPIN_WAIT = -1;
XCS_API xcsRC xllSpinLockInit(xllSpinLock* lock);
XCS_API xcsRC xllSpinLockRequest(xllSpinLock* lock, i32 wait);
XCS_API xcsRC xllSpinLockRelease(xllSpinLock* lock);
#endif

// Mutex semaphores.
XCS_API xcsRC xclCSCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, HMTX* mutex, u32 type,
                               u32 attributes);
XCS_API xcsRC xclDeleteMutexMem(HMTX mutex);
XCS_API xcsRC xcsRequestMutexSemFn(HMTX* mutex, i32 timeout);
XCS_API xcsRC xcsQueryMutexSem(HMTX mutex, u32* owned);

// ---------------------------------------------------------------------------
// Subpool control block "XIHQ" (shared, in the first extent of the
// subpool's "SUBPOOL" set).  Only the fields the set layer reads are used
// here; the order and widths follow the block's own layout.
// ---------------------------------------------------------------------------
struct xihSubpoolSetRef {
  i32 SetID;   // -1: unused
  char Name[11];
  u8 Spare;
};
static_assert(sizeof(xihSubpoolSetRef) == 16);
inline constexpr u32 xihMAX_SETS = 100;

struct xihSubpoolSetList {
  xllSpinLock Lock;
  i32 Count;
  xihSubpoolSetRef Entries[xihMAX_SETS];
};
static_assert(sizeof(xihSubpoolSetList) == 1612);

struct xihManagedSet {
  u32 Size;
  char Tag[32];
};
struct xihManagedSetTable {
  u32 Count;
  xihManagedSet Entries[8];
};

struct xihSubpoolCtl {
  char EyeCatcher[4];  // "XIHQ"
  u32 Length;          // 10676
  char Name[64];
  u32 Slot;
  HSHMEMB OwnHandle;
  xihSubpoolSetList SetList;
  HSUBPOOL Handle;
  u32 State;  // 1 building or ending, 2 ready
  HMTX SubpoolMutex;
  u32 AnonCounter;
  HQCB ConnectorCells;
  HSHMEMB SemAnchor;
  u32 CreationAttributes;
  i32 Creator;
  u32 Owner;
  HQC Connectors;
  char DataPathPrefix[xcsPATH_LEN];
  u32 UniqueTagSeconds;
  u32 UniqueTagCounter;
  xllSpinLock UniqueTagLock;
  u32 ExitPathRead;
  u32 ExitPathFound;
  char ExitPath[xcsPATH_LEN];
  xihManagedSetTable ManagedSets;
  char NewlineConversion[20];
  u32 TablesCached;
  u32 DefaultAsciiCCSID;
  u32 DefaultEbcdicCCSID;
  struct {
    HSHMEMB Table;
    u32 Size;
  } Conversion[4];
  u32 ConversionPairs;
  HSHMEMB LockLayer;
  i32 ExtentSizeHi;  // smallest extent size refused, -1 when none
  u32 ExtentSizeLo;  // largest extent size obtained
  u8 Reserved[8];
};
static_assert(sizeof(xihSubpoolCtl) == 10676);
inline constexpr u32 xihSUBPOOL_READY = 2;

// Subpool phases and the subpool's own set (the "SUBPOOL" set).
XCS_API xcsRC xstSharedMemInitPhase1(const char* name, u16 attributes, const char* prefix,
                                     xihSubpoolCtl** subpool);
XCS_API xcsRC xstSharedMemTermPhase2(xihSubpoolCtl* subpool);
XCS_API xcsRC ConnectToSubpoolSharedMem(const char* name, const char* prefix, u16 attributes,
                                        xihSubpoolCtl** subpool);
XCS_API xcsRC DisconnectFromSubpoolSharedMem(xihSubpoolCtl* subpool);

// Process's subpool connection list.
XCS_API xcsRC xihAddSPConnToList(xcsListHeader* list, HSUBPOOL handle, xihSubpoolCtl* subpool);
XCS_API xcsRC xihRemoveSPConnFromList(xcsListHeader* list, HSUBPOOL handle);

struct xstSetControlBlock;
struct ConnExtentList;

// Sets of a subpool.
XCS_API xcsRC xstCreateSetInSP(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                               const char* tag, u32 minimumSize, u32 initialSize,
                               u32 extensionSize, u32 options, HSHMEMS* set, i32* setId,
                               xstSetControlBlock** scb, ConnExtentList* extents);
XCS_API xcsRC xstConnSetInSPbyName(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                                   HSHMEMS* set, i32* setId, xstSetControlBlock** scb,
                                   ConnExtentList* extents);
XCS_API xcsRC xstConnSetInSPbyHandle(HSUBPOOL handle, xihSubpoolCtl* subpool, HSHMEMS* set,
                                     i32* setId, xstSetControlBlock** scb, char** name,
                                     ConnExtentList* extents);
XCS_API xcsRC xstDestroySetInSP(xihSubpoolCtl* subpool, HSHMEMS set, xstSetControlBlock* scb,
                                ConnExtentList* extents);
XCS_API xcsRC xstDestroySetInSPIfUnused(xihSubpoolCtl* subpool, HSHMEMS set,
                                        xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstDisconnectFromSetInSP(xihSubpoolCtl* subpool, HSHMEMS set,
                                       xstSetControlBlock* scb, ConnExtentList* extents);
XCS_API xcsRC xstRemoveCachePointersForSetInSP(xihSubpoolCtl* subpool, HSHMEMS set,
                                               xstSetControlBlock* scb, ConnExtentList* extents);
