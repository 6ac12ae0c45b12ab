// The object catalogue: object entries "LQH " in the "ObjectCatalogue" set,
// the two hash tables that every process finds them through, object files
// and their names, the catalogue lock, the catalogue index file and the
// enquiry, update, doctor, entry-lock and damage operations.
//
// Units: ktlaot (hash tables and entries), ktlaou (names, QIDs, the
// catalogue lock and the entry-lock steps), ktlaod (object files), ktlaoi
// (the index file), ktlaoc (enquiry, update, doctor, damage).  Every layout
// here is shared memory or a file and keeps its byte layout; lib/lqm/catalogue/README.md
// has the invariants and the lock order, lib/lqm/catalogue/catalogue-index.md the
// index file's format.
#pragma once

#include <cstddef>

#include "adha.h"
#include "almrt.h"
#include "api.h"
#include "kpi.h"
#include "lcs.h"
#include "xcs.h"
#include "zsl.h"

// ---------------------------------------------------------------------------
// The data layer's shared-memory sets.  Set names hold at most 10
// characters, so the sets "ObjectCatalogue", "QueueSessionSegment" and
// "TransactionSessionSegment" go by these names.
inline constexpr char aocCATALOGUE_SET[] = "ObjCatalog";
inline constexpr char aocQUEUE_SET[] = "QSessSeg";
inline constexpr char aocTRAN_SET[] = "TSessSeg";
static_assert(sizeof aocCATALOGUE_SET - 1 <= xcsSHM_NAME_LEN);

// ---------------------------------------------------------------------------
// Object types: the low 16 bits the class, the high 16 the queue kind.
inline constexpr u32 aocTYPE_ANY_QUEUE = 0x1;  // a search key only
inline constexpr u32 aocTYPE_LOCAL_QUEUE = 0x10001;
inline constexpr u32 aocTYPE_REMOTE_QUEUE = 0x20001;
inline constexpr u32 aocTYPE_ALIAS_QUEUE = 0x40001;
inline constexpr u32 aocTYPE_MODEL_QUEUE = 0x80001;
inline constexpr u32 aocTYPE_PROCESS = 0x2;
inline constexpr u32 aocTYPE_QMGR = 0x4;
inline constexpr u32 aocTYPE_AUTH_FILE = 0x10;  // a file name only
inline constexpr u32 aocTYPE_CATALOGUE = 0x20;  // a file name only
inline constexpr u32 aocTYPE_SCRATCHPAD = 0x200;
inline constexpr u32 aocTYPE_NAMELIST = 0x400;

constexpr u32 aocClass(u32 type) { return type & 0xFFFF; }

// Attribute record lengths.
inline constexpr u32 aocATTR_MAX = 816;
inline constexpr u32 aocATTR_QUEUE = 576;  // local and model
inline constexpr u32 aocATTR_REMOTE = 364;
inline constexpr u32 aocATTR_ALIAS = 268;
inline constexpr u32 aocATTR_PROCESS = 656;
inline constexpr u32 aocATTR_QMGR = 816;
inline constexpr u32 aocATTR_SCRATCHPAD = 64;
inline constexpr u32 aocATTR_NAMELIST = 152;

// Offsets inside attribute records.
inline constexpr u32 aocATTR_VERSION = 4;
inline constexpr u32 aocATTR_NAME = 8;  // 48 characters
inline constexpr u32 aocATTR_Q_TYPE = 56;
inline constexpr u32 aocATTR_Q_DEFINITION_TYPE = 348;  // 1 predefined, 2 permanent, 3 temporary
inline constexpr u32 aocATTR_Q_INITQ_NAME = 388;       // 48 characters
inline constexpr u32 aocATTR_Q_UNCOMMITTED = 548;
// A namelist's record: the names length inside its 152 bytes, then, in the
// entry only, the names block's handle; a caller's record carries the
// address of its names at 188 (8 bytes here), which never enters the entry.
inline constexpr u32 aocATTR_NAMES_LENGTH = 148;
inline constexpr u32 aocATTR_NAMES_HANDLE = 152;
inline constexpr u32 aocATTR_NAMES_ADDRESS = 188;
inline constexpr u32 aocNAME_LEN = 48;
inline constexpr u32 aocNAMES_MAX = 256;  // names in a namelist's names block
inline constexpr u32 aocNAMES_BLOCK = aocNAMES_MAX * aocNAME_LEN;

// Bits of AOCDetail::Flags.
inline constexpr u32 aocFLAG_DAMAGED = 0x1;
inline constexpr u32 aocFLAG_TEMPORARY = 0x2;
inline constexpr u32 aocFLAG_CREATING = 0x4;
inline constexpr u32 aocFLAG_ZOMBIE = 0x8;
inline constexpr u32 aocFLAG_HELD = 0x10;
inline constexpr u32 aocFLAG_MEDIA = 0x20;
inline constexpr u32 aocFLAG_BUSY = 0x40;
inline constexpr u32 aocFLAG_DEF_CURRENT = 0x100;
inline constexpr u32 aocFLAG_DEF_TO_READ = 0x200;
inline constexpr u32 aocFLAG_DEF_TO_WRITE = 0x400;
inline constexpr u32 aocFLAG_DEF_STATE = 0x700;
inline constexpr u32 aocFLAG_POOLED = 0x800;
inline constexpr u32 aocFLAG_REUSABLE = 0x1000;
inline constexpr u32 aocFLAG_FINAL = 0x2000;
inline constexpr u32 aocFLAG_GHOST_NAMED = 0x4000;

// Hash tables.
inline constexpr u32 aocCURRENT_QID = 0;
inline constexpr u32 aocORIGINAL_QID = 1;
inline constexpr u32 aocBUCKETS = 47;
inline constexpr u32 aocINITIAL_CELLS = 94;
inline constexpr u32 aocNO_UID = 0xFFFFFFFF;
constexpr u32 aocBucketOf(u32 hash) { return (hash >> 16) % aocBUCKETS; }

// Catalogue lock modes.
inline constexpr u32 aocLOCK_ENQUIRE = 1;     // the catalogue mutex
inline constexpr u32 aocLOCK_CHECKPOINT = 2;  // the second mutex only
inline constexpr u32 aocLOCK_FIRST_ONLY = 64; // release only: the catalogue mutex
inline constexpr u32 aocLOCK_CHANGE = 65;     // both

// The ghost-name marker of a dynamic queue's file.
inline constexpr char aocGHOST_MARK[] = "!!GHOST!";

// An object identifier: the name's hash and a UID unique in its bucket.
struct QID {
  u32 Hash;
  u32 Uid;
};
static_assert(sizeof(QID) == 8);

// ---------------------------------------------------------------------------
// The catalogue's detail record inside each entry (300 bytes).
//
//    0 EyeCatcher "LOCD"   4 Qid               12 IndexSlot
//   16 Flags              20 TriggererCount    24 CurrentCell (44)
//   68 OriginalCell (44) 112 RealName[129]    244 GhostLink (36)
//  280 ModelQid          288 ReuseCount       292 IdleCkptCount
//  296 EmptyCkptCount
struct AOCDetail {
  char EyeCatcher[4];
  QID Qid;  // as created: the ORIGINAL_QID key, names the file and log records
  u32 IndexSlot;
  u32 Flags;           // aocFLAG_*
  u32 TriggererCount;  // local queues: how many local queues name it as initiation queue
  FNCLink CurrentCell;   // its hash cell in table 0; null when none
  FNCLink OriginalCell;  // its hash cell in table 1
  char RealName[129];    // file name under the data directory, NUL-terminated
  u8 Reserved[3];
  HSHMEMB GhostLink;
  QID ModelQid;
  u32 ReuseCount;
  u32 IdleCkptCount;
  u32 EmptyCkptCount;
};
static_assert(sizeof(AOCDetail) == 300);
static_assert(offsetof(AOCDetail, CurrentCell) == 24);
static_assert(offsetof(AOCDetail, RealName) == 112);
static_assert(offsetof(AOCDetail, GhostLink) == 244);

// The queue layer's block inside each entry (716 bytes).  The queue layer
// owns every field (its flags, operation state and recovery flags record
// what an interrupted operation left); the catalogue only zeroes the flags
// word when it builds an entry from the index file.
//
//    0 Flags               4 OperationState      8 RecoveryFlags
//   12 QueueSet (28)      40 ControlBlock       76 MessageBuffer
//  112 SpaceDirectory    148 MessageTable      184 IndexDirectory
//  220 SummaryMap        256 SpaceBlockSet     284 IndexBlockSet
//  312 UnitOfWork        348 FileAddress (ADHA, 324)
//  672 GroupCellList (HQC)
struct AQLayerBlock {
  u32 Flags;
  u32 OperationState;  // 0 idle, 2 changing, 1 past its commit point
  u32 RecoveryFlags;
  HSHMEMS QueueSet;
  HSHMEMB ControlBlock;  // "AQSC"
  HSHMEMB MessageBuffer;
  HSHMEMB SpaceDirectory;
  HSHMEMB MessageTable;
  HSHMEMB IndexDirectory;
  HSHMEMB SummaryMap;
  HSHMEMS SpaceBlockSet;
  HSHMEMS IndexBlockSet;
  HSHMEMB UnitOfWork;
  ADHA FileAddress;
  HQC GroupCellList;
};
static_assert(sizeof(AQLayerBlock) == 716);
static_assert(offsetof(AQLayerBlock, QueueSet) == 12);
static_assert(offsetof(AQLayerBlock, UnitOfWork) == 312);
static_assert(offsetof(AQLayerBlock, FileAddress) == 348);
static_assert(offsetof(AQLayerBlock, GroupCellList) == 672);

// Queue-layer flags the catalogue tests: the queue's storage is accessed; a
// scratchpad slot is held by a unit of work.
inline constexpr u32 aqsFLAG_ACCESSED = 0x100, aqsFLAG_SLOT_IN_USE = 0x40000;

// The object entry "LQH " (2544 bytes), a block of the "ObjectCatalogue" set
// with its own mutex.  Its block handle is the object's QHandle.  The
// catalogue lock guards linking, unlinking and freeing it and its Flags;
// the entry mutex guards its contents once the catalogue lock is released.
//
//     0 StrucId "LQH "     4 EntryMutex (44)     48 OwnHandle (36)
//    84 ObjName[48]      132 NameLength         136 ObjType
//   140 Attributes[816]  956 AttrLength         960 LiveQ (KLQ, 556)
//  1516 Detail (300)    1816 QueueBlock (716)  2532 OpenChange
//  2536 MediaLSN[8]
struct LQH {
  char StrucId[4];  // "LQH "; '>' first just before the block is freed
  HMTX EntryMutex;
  HSHMEMB OwnHandle;
  char ObjName[48];  // blank-padded
  u32 NameLength;    // always 48
  u32 ObjType;
  u8 Attributes[aocATTR_MAX];  // the first AttrLength bytes count
  u32 AttrLength;
  KLQ LiveQ;
  AOCDetail Detail;
  AQLayerBlock QueueBlock;
  u32 OpenChange;  // the kernel's open-count intent bits (low three)
  u8 MediaLSN[8];  // most significant byte first
};
static_assert(sizeof(LQH) == 2544);
static_assert(offsetof(LQH, OwnHandle) == 48);
static_assert(offsetof(LQH, Attributes) == 140);
static_assert(offsetof(LQH, LiveQ) == 960);
static_assert(offsetof(LQH, Detail) == 1516);
static_assert(offsetof(LQH, QueueBlock) == 1816);
static_assert(offsetof(LQH, MediaLSN) == 2536);

// Attribute words of an entry, read and written little-endian whatever the
// host, as the records are stored.
inline u32 aocAttrWord(const u8* record, u32 offset) {
  return static_cast<u32>(record[offset]) | static_cast<u32>(record[offset + 1]) << 8 |
         static_cast<u32>(record[offset + 2]) << 16 | static_cast<u32>(record[offset + 3]) << 24;
}
inline void aocSetAttrWord(u8* record, u32 offset, u32 value) {
  for (u32 i = 0; i < 4; ++i) record[offset + i] = static_cast<u8>(value >> (8 * i));
}

// A hash bucket (52 bytes) of a table's bucket array.
struct AOCBucket {
  u32 NextUid;
  FNCLinkHeader Chain;  // its master is a cell of the table's block reserved for the bucket
};
static_assert(sizeof(AOCBucket) == 52);

// A hash cell "AOCS" (172 bytes): a quick cell of its table's cell block.
//    0 EyeCatcher "AOCS"   4 Hash    8 Uid    12 Own (44)
//   56 Entry (36)         92 List (type, next, previous; 92)
struct AOCS {
  char EyeCatcher[4];
  u32 Hash;
  u32 Uid;
  FNCLink Own;
  HSHMEMB Entry;
  FNCLinkField List;
};
static_assert(sizeof(AOCS) == 184);
static_assert(offsetof(AOCS, List) == 92);

// The base block of the "ObjectCatalogue" set (228 bytes), written at
// start-up and when the hash tables are made and deleted.
//    0 Buckets[2] (36 each)   72 Cells[2] (36 each)
//  144 SecondMutexBlock      180 SecondMutex (44)   224 Reserved
struct AOCBase {
  HSHMEMB Buckets[2];  // bucket arrays of table 0 and table 1
  HQCB Cells[2];       // cell blocks of table 0 and table 1
  HSHMEMB SecondMutexBlock;
  HMTX SecondMutex;
  u32 Reserved;
};
static_assert(sizeof(AOCBase) == 228);
static_assert(offsetof(AOCBase, SecondMutex) == 180);

// ---------------------------------------------------------------------------
// The catalogue index file (lib/lqm/catalogue/catalogue-index.md).
inline constexpr u32 aoiSLOTS = 508;
inline constexpr u32 aoiSEGMENT_SIZE = 65536;
inline constexpr u32 aoiSEGMENT_BASE = 512;
inline constexpr u32 aoiENTRY_SIZE = 128;
constexpr u32 aoiSegmentOffset(u32 s) { return s * aoiSEGMENT_SIZE + aoiSEGMENT_BASE; }
constexpr u32 aoiEntryOffset(u32 slot) {
  return (slot / aoiSLOTS) * aoiSEGMENT_SIZE + 1024 + (slot % aoiSLOTS) * aoiENTRY_SIZE;
}

// Index header (200 bytes at offset 0).
struct AOIH {
  char EyeCatcher[4];  // "AOIX"
  u32 Version;         // 1
  u32 Segments;
  u32 NextUid[aocBUCKETS];
};
static_assert(sizeof(AOIH) == 200);

// Segment header (512 bytes).
struct AOIS {
  u32 Number;
  u8 Used[aoiSLOTS];  // 'I' in use, 0 free
};
static_assert(sizeof(AOIS) == 512);

// Index entry (128 bytes).
//    0 Type   1 Name[48]   49 zero   52 Slot   56 Qid   64 RealName[60]
//  124 QueueLetter   125 zero
struct AOIE {
  char Type;  // 'Q', 'P', 'M', 'S', 'N'
  char Name[48];
  u8 Zero1[3];
  u32 Slot;
  QID Qid;
  char RealName[60];
  char QueueLetter;  // 'L', 'U', 'T', 'G', 'R', 'A', 'M'; 0 for other objects
  u8 Zero2[3];
};
static_assert(sizeof(AOIE) == 128);
static_assert(offsetof(AOIE, Slot) == 52);
static_assert(offsetof(AOIE, RealName) == 64);
static_assert(offsetof(AOIE, QueueLetter) == 124);

// ---------------------------------------------------------------------------
// Operations.  All take the caller's context first and return a code; those
// of the hash tables expect the caller to hold the catalogue lock.
using ThreadData = KernelCallerContext;

// Hash tables and entries (ktlaot).
XCS_API xcsRC aotCreateHashTables(ThreadData* td);
XCS_API xcsRC aotDeleteHashTables(ThreadData* td);
XCS_API xcsRC aotCreateHashTable(ThreadData* td, u32 tableId);
XCS_API xcsRC aotDeleteHashTable(ThreadData* td, u32 tableId);
XCS_API xcsRC aotAllocateEntry(ThreadData* td, LQH** ppQHandle);
XCS_API xcsRC aotDeallocateEntry(ThreadData* td, LQH* entry);
XCS_API xcsRC aotAddEntries(ThreadData* td, LQH* entry, u32 bReuse);
XCS_API xcsRC aotRemoveEntries(ThreadData* td, LQH* entry, u32 recoveryFlag);
XCS_API xcsRC aotAddEntry(ThreadData* td, FNCLink cell, u32 tableId, u32 hashType);
XCS_API xcsRC aotRemoveEntry(ThreadData* td, FNCLink cell, u32 tableId, u32 hashType);
XCS_API xcsRC aotRecoverEntries(ThreadData* td, u32* pRecFlags);
XCS_API xcsRC aotLocateEntryByQid(ThreadData* td, u32 hash, u32 uid, LQH** entry,
                                  u32 bucketGiven);
XCS_API xcsRC aotLocateEntryByName(ThreadData* td, const char* name, u32 nameLength,
                                   u32 objType, LQH** entry);
XCS_API xcsRC aotLocateNextEntry(ThreadData* td, const char* prefix, u32 prefixLength,
                                 u32 objType, LQH** entry);
XCS_API xcsRC aotAllocateNames(ThreadData* td, u8* attributes);
XCS_API xcsRC aotDeallocateNames(ThreadData* td, u8* attributes);
XCS_API xcsRC aotZeroTriggerers(ThreadData* td);
XCS_API xcsRC aotCountTriggerers(ThreadData* td);
XCS_API xcsRC aotScanForTriggerers(ThreadData* td, const char* initQName, char* names,
                                   u32* count);

// Names, QIDs, look-ups, the catalogue lock and the entry-lock steps (ktlaou).
XCS_API xcsRC aouHash(ThreadData* td, const char* name, u32 length, u32* hash);
XCS_API xcsRC aouAssignQid(ThreadData* td, u32 unused, u32 hash, QID* qid);
XCS_API xcsRC aouLocateEntry(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                             LQH** entry);
// names: a private array of count 48-character names (xcsFreeMem, component
// 3), null when none was found.
XCS_API xcsRC aouLocateMultipleEntryNames(ThreadData* td, const char* name, u32 length,
                                          u32 objType, char** names, u32* count);
XCS_API xcsRC aouObtainRealName(ThreadData* td, const char* name, u32 nameLength, u16 objType,
                                u32 hash, u32 uid, char* buffer, u32 bufferLength);
XCS_API xcsRC aouLockObjectCatalogue(ThreadData* td, u32 mode);
XCS_API xcsRC aouUnlockObjectCatalogue(ThreadData* td, u32 mode);
XCS_API xcsRC aouLockQHandle(ThreadData* td, LQH* entry);
XCS_API xcsRC aouUnlockQHandle(ThreadData* td, LQH* entry);

// Object files (ktlaod).
inline constexpr u32 aodREPLACE = 0x2;  // aodCreate: replace a file left over
XCS_API xcsRC aodCreate(ThreadData* td, LQH* entry, u32 options);
XCS_API xcsRC aodDelete(ThreadData* td, LQH* entry, u32 options);
XCS_API xcsRC aodRead(ThreadData* td, LQH* entry);
XCS_API xcsRC aodWrite(ThreadData* td, LQH* entry);
XCS_API xcsRC aodCheckFile(ThreadData* td, LQH* entry);

// The index file (ktlaoi).  Header and segment buffers are the caller's.
XCS_API xcsRC aoiCreateIndex(ThreadData* td, const void* creatorContext);
XCS_API xcsRC aoiDeleteIndex(ThreadData* td);
XCS_API xcsRC aoiLoadIndex(ThreadData* td);
XCS_API xcsRC aoiEntryToQHandle(ThreadData* td, const AOIE* indexEntry, LQH* entry);
XCS_API xcsRC aoiQHandleToEntry(ThreadData* td, const LQH* entry, AOIE* indexEntry);
XCS_API xcsRC aoiAllocEntry(ThreadData* td, u32* slot);
XCS_API xcsRC aoiAddEntry(ThreadData* td, LQH* entry);
XCS_API xcsRC aoiEnsureEntry(ThreadData* td, const AOIE* indexEntry);
XCS_API xcsRC aoiRemoveEntry(ThreadData* td, LQH* entry);
XCS_API xcsRC aoiGetNextEntry(ThreadData* td, u32* firstCall, AOIE* indexEntry);
XCS_API xcsRC aoiLoadHeader(ThreadData* td, AOIH* header);
XCS_API xcsRC aoiWriteHeader(ThreadData* td, const AOIH* header);
XCS_API xcsRC aoiCreateSegment(ThreadData* td, u32 number);
XCS_API xcsRC aoiLoadSegment(ThreadData* td, u32 number, AOIS* segment);
XCS_API xcsRC aoiWriteSegment(ThreadData* td, const AOIS* segment);

// Enquiry, update, doctor, entry locks and damage (ktlaoc).
inline constexpr u32 aocLOCK_KEEP_ENTRY = 0x1;  // aocEnquireObject: return with the entry locked
XCS_API xcsRC aocEnquireObject(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                               void* attributes, LQH** entry, u32 lockMode);
XCS_API xcsRC aocEnquireRealName(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                                 char* location, u32* locationLength, char* fileName,
                                 u32* fileNameLength, char* kind, u32* kindLength);
// Kept for its callers; it cannot be used: it always stops the queue manager.
XCS_API xcsRC aocEnquireVKName(ThreadData* td, void* a1, void* a2, void* a3, void* a4);
XCS_API xcsRC aocObjectDoctor(ThreadData* td, LQH* entry, u32 logIt);
XCS_API xcsRC aocUpdateObject(ThreadData* td, LQH* entry, const void* attributes);
XCS_API xcsRC aocLockQHandle(ThreadData* td, LQH* entry);
XCS_API xcsRC aocUnlockQHandle(ThreadData* td, LQH* entry);
XCS_API xcsRC aocMarkDamagedObject(ThreadData* td, LQH* entry);
XCS_API xcsRC aocHash(ThreadData* td, const void* key, u32 keyLength, u32* hash);
XCS_API xcsRC aocSetTriggerers(ThreadData* td);

// Operations of the catalogue that later units complete.
XCS_API xcsRC aocReaper(ThreadData* td);
XCS_API xcsRC aocDeleteZombie(ThreadData* td, LQH* entry, FNCLinkHeader* chain,
                              FNCLink* position);

// Checkpoint and shutdown of the catalogue.
XCS_API xcsRC aocPerformCheckpoint(ThreadData* td);
XCS_API xcsRC aocPerformShutdown(ThreadData* td, u32 mode);
// Dynamic queues, ghost pools and temporary queues.
XCS_API xcsRC aocCreateZombieQueue(ThreadData* td, LQH* model, const char* nameTemplate,
                                   LQH** entry);
XCS_API xcsRC aocCreateDynamicQueue(ThreadData* td, LQH* model, LQH* entry,
                                    const void* creator);
XCS_API xcsRC aocDeleteDynamicQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aocDeleteZombieQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aocRestoreGhostPools(ThreadData* td);
XCS_API xcsRC aocDeleteTemporaryQueues(ThreadData* td);

// ---------------------------------------------------------------------------
// The data layer's start and stop (ktlaocs), the catalogue's load and a
// queue manager's data made and removed (ktlaocf).
//
// Components of aocStartDAP and aocStopDAP, started in this order and
// stopped in the reverse one.
inline constexpr u32 aocCOMP_FILES = 0x01;
inline constexpr u32 aocCOMP_LOG = 0x02;
inline constexpr u32 aocCOMP_TRANSACTIONS = 0x04;
inline constexpr u32 aocCOMP_TABLES = 0x08;
inline constexpr u32 aocCOMP_QUEUES = 0x10;
inline constexpr u32 aocCOMP_ALL = 0x1F;

// Sizes of the three sets: the tuning slot of the session anchor, the
// default for an unset value and the bounds a value is held to.
struct AOCSetSize {
  u32 Slot;
  i32 Default;
  i32 Minimum;
  i32 Maximum;
};
inline constexpr AOCSetSize aocCATALOGUE_SET_SIZE{1, 131072, 131072, 1048576};
inline constexpr AOCSetSize aocQUEUE_SET_SIZE{2, 2097152, 131072, 4194304};
inline constexpr AOCSetSize aocTRAN_SET_SIZE{3, 1048576, 131072, 16777216};
// A tuning value as the sets take it: unset is the default, the rest is
// cut to a multiple of 64K and held inside the bounds.
constexpr i32 aocSettleSetSize(const AOCSetSize& s, i32 value) {
  if (value == -1) return s.Default;
  value -= value % 65536;
  if (value < s.Minimum) return s.Minimum;
  if (value > s.Maximum) return s.Maximum;
  return value;
}

// The creator of a new object (52 bytes): its user and security identifiers.
struct AOCCreator {
  char UserId[12];
  u8 SecurityId[40];
};
static_assert(sizeof(AOCCreator) == 52);

// started (may be null): the components that did start; without it a
// failure stops again what had started.
XCS_API xcsRC aocStartDAP(ThreadData* td, u32 components, const char* location, u32* started);
// Always 0; option goes to the components' shutdown calls.
XCS_API xcsRC aocStopDAP(ThreadData* td, u32 components, u32 option);
XCS_API xcsRC aocLoadCatalogue(ThreadData* td);
// qmAttributes: the queue manager's "LQMA" record (816 bytes).
XCS_API xcsRC aocConfigure(ThreadData* td, const void* qmAttributes, const char* location,
                           const void* creatorContext);
// qmName: 48 characters, blank-padded; location is not used.
XCS_API xcsRC aocDeconfigure(ThreadData* td, const char* qmName, const char* location);

// ---------------------------------------------------------------------------
// Object creation and deletion (ktlaocn, ktlaocx).  The caller holds the
// catalogue lock in mode 65.
//
// Modes of aocPerformCreation and aocCompleteCreation.
inline constexpr u32 aocMODE_LOG = 0x1;     // write the create or completion record
inline constexpr u32 aocMODE_ACCEPT = 0x2;  // accept an existing file; completion: clear damage
// Options of aocDeleteObject.
inline constexpr u32 aocDEL_INDEX = 0x01;      // remove the index entry; allows pooling
inline constexpr u32 aocDEL_ENTRY = 0x02;      // refuse while in use; unlink and free the entry
inline constexpr u32 aocDEL_LOG = 0x04;        // write the delete record
inline constexpr u32 aocDEL_AUTHORITY = 0x08;  // delete the object's authorities
inline constexpr u32 aocDEL_RELEASE = 0x10;    // release a queue's control block
inline constexpr u32 aocDEL_PUBLIC = 0x20;     // remove a published queue name
inline constexpr u32 aocDEL_ALL = 0x3F;
inline constexpr u32 aocDEL_USER = 0x1F;       // 31
inline constexpr u32 aocDEL_UNLOGGED = 0x1B;   // 27

// The attribute-record length of an object type; 0 for no type.
constexpr u32 aocAttrLengthOf(u32 type) {
  switch (type) {
    case aocTYPE_LOCAL_QUEUE: case aocTYPE_MODEL_QUEUE: return aocATTR_QUEUE;
    case aocTYPE_REMOTE_QUEUE: return aocATTR_REMOTE;
    case aocTYPE_ALIAS_QUEUE: return aocATTR_ALIAS;
    case aocTYPE_PROCESS: return aocATTR_PROCESS;
    case aocTYPE_QMGR: return aocATTR_QMGR;
    case aocTYPE_SCRATCHPAD: return aocATTR_SCRATCHPAD;
    case aocTYPE_NAMELIST: return aocATTR_NAMELIST;
    default: return 0;
  }
}

// entry: on success the new entry, its mutex held by the caller.
XCS_API xcsRC aocCreateObject(ThreadData* td, const void* attributes, u32 objType,
                              const void* creatorContext, LQH** entry, u32 unused);
// model: the model queue's entry of a dynamic queue, else null; *entry not
// null on input: a ghost being reused.
XCS_API xcsRC aocCreateZombie(ThreadData* td, const void* attributes, u32 objType,
                              const char* name, u32 nameLength, u32 attrLength, LQH* model,
                              LQH** entry);
XCS_API xcsRC aocUpdateTriggerers(ThreadData* td, const void* attributes, u32 objType,
                                  const char* name, LQH* entry);
XCS_API xcsRC aocPerformCreation(ThreadData* td, LQH* entry, const void* creatorContext, u32 mode);
XCS_API xcsRC aocCompleteCreation(ThreadData* td, LQH* entry, u32 mode);
XCS_API xcsRC aocDeleteObject(ThreadData* td, LQH* entry, u32 options);
// Only object type 16, the authority data file.
XCS_API xcsRC aocCreateSpecialObject(ThreadData* td, u32 objType, const void* creatorContext);
XCS_API xcsRC aocDeleteSpecialObject(ThreadData* td, u32 objType);

// The catalogue's log records (resource manager 512) and their replay
// (ktlaocl), aocREC_CREATE 513 to aocREC_MEDIA_STATUS 519 (almrt.h).
// record: the header followed by its body.
XCS_API xcsRC aocReplayLogRecord(ThreadData* td, const void* record);

// The body of a create record (type 513, 384 bytes; version 1 ends at 344).
//    0 Version 2    4 ObjName[48]   52 NameLength   56 ObjType
//   60 AttrLength  64 Flags (0x4002 of the entry's)  68 UserId[12]
//   80 RealName[129]  209 Reserved[131]  340 IndexSlot  344 SecurityId[40]
struct AOCCreateBody {
  u32 Version;
  char ObjName[48];
  u32 NameLength;
  u32 ObjType;
  u32 AttrLength;
  u32 Flags;
  char UserId[12];
  char RealName[129];
  u8 Reserved[131];
  u32 IndexSlot;
  u8 SecurityId[40];
};
static_assert(sizeof(AOCCreateBody) == 384);
static_assert(offsetof(AOCCreateBody, RealName) == 80 && offsetof(AOCCreateBody, IndexSlot) == 340 &&
              offsetof(AOCCreateBody, SecurityId) == 344);
inline constexpr u32 aocCREATE_BODY_V1 = 344;

// The body of a completion or delete record (types 514, 515: 60 bytes) and
// the first part of an update record (516: 64 bytes, then the attribute
// record and a namelist's names).
//    0 Version 1   4 ObjName[48]   52 NameLength   56 ObjType   60 AttrLength
struct AOCObjectBody {
  u32 Version;
  char ObjName[48];
  u32 NameLength;
  u32 ObjType;
};
static_assert(sizeof(AOCObjectBody) == 60);
struct AOCUpdateBody {
  AOCObjectBody Object;
  u32 AttrLength;
};
static_assert(sizeof(AOCUpdateBody) == 64);

// ---------------------------------------------------------------------------
// Dynamic queues' ghost pools (ktlaocz).
//
// A model queue's ghost pool "AOCG" (64 bytes), a block of the catalogue
// set named by the model entry's GhostLink.  The ghosts form a stack
// through their own GhostLink fields, newest first.  Changed under the
// model's entry mutex with the catalogue lock held in mode 65; the four
// counters are statistics since the last resize, kept without more locking.
//
//    0 EyeCatcher "AOCG"   4 SpareCount      8 GhostCount     12 GetRequests
//   16 PutRequests        20 PutsAccepted   24 GetsSatisfied  28 FirstGhost (36)
struct AOCG {
  char EyeCatcher[4];
  i32 SpareCount;     // ghosts the pool may hold while the queue manager runs; at most 1000
  i32 GhostCount;     // ghosts now in the pool
  i32 GetRequests;    // takes attempted
  i32 PutRequests;    // offers made while running
  i32 PutsAccepted;   // offers taken while running
  i32 GetsSatisfied;  // takes that found a reusable ghost
  HSHMEMB FirstGhost; // the most recently pooled ghost; null when empty
};
static_assert(sizeof(AOCG) == 64);
static_assert(offsetof(AOCG, FirstGhost) == 28);
inline constexpr i32 aocSPARE_NEW = 10;
inline constexpr i32 aocSPARE_MAX = 1000;
inline constexpr char aocGHOST_STANZA[] = "GhostPools";

// spareCount for a new pool; stored in model's GhostLink.
XCS_API xcsRC aocCreateGhostPool(ThreadData* td, LQH* model, i32 spareCount);
XCS_API xcsRC aocDestroyGhostPool(ThreadData* td, LQH* model);
// pooled: 1 when the model's pool took the queue.
XCS_API xcsRC aocMarkDynamicQForReuse(ThreadData* td, LQH* entry, u32* pooled);
XCS_API xcsRC aocPutInGhostPool(ThreadData* td, LQH* model, LQH* entry, u32* pooled);
// Always 0; found 1 with the ghost taken off the stack.
XCS_API xcsRC aocGetFromGhostPool(ThreadData* td, LQH* model, LQH** ghost, u32* found);

// Media recovery (ktlaom, ktlaomi, ktlaomr; lib/lqm/catalogue/README.md).  On a
// linear log every object, the catalogue and the authority data file have
// a media image in the log; a lost or damaged one is rebuilt from it.
//
// Records the object's image of size bytes; the caller holds the entry's
// mutex (none and no entry for the catalogue, type 32, and the authority
// file, type 16).  A queue's mutex may be released and taken again while
// log space is waited for.
XCS_API xcsRC aomRecordMediaImage(ThreadData* td, LQH* entry, u32 objType, u32 size);
XCS_API xcsRC aomRecordCatalogue(ThreadData* td);
// The log space the image of a file of size bytes takes.
XCS_API xcsRC aomCalculateReserveSpace(ThreadData* td, u32 size, u32* bytes);
// With the media lock held: adds to, writes and ends the process's
// media-LSN list (options in aomint.h).
XCS_API xcsRC aomAddMediaLSN(ThreadData* td, LQH* entry, u32 options);
// Writes a media status record (519) and sets or clears the entry's 0x20.
XCS_API xcsRC aomRecordMediaStatus(ThreadData* td, LQH* entry, u32 status);
// entry: none for types 16 and 32.
XCS_API xcsRC aomRebuildObject(ThreadData* td, LQH* entry, u32 objType);
XCS_API xcsRC aomRebuildCatalogue(ThreadData* td);
// Replay of a media-recovery record (owner 1280), during a rebuild only.
XCS_API xcsRC aomReplayLogRecord(ThreadData* td, const void* record);
XCS_API xcsRC aomReplayMediaImage(ThreadData* td, LQH* entry, const void* record);
XCS_API xcsRC aomReplayCatalogue(ThreadData* td, const void* record);
// The catalogue's media records 518 and 519, which its replay passes on.
XCS_API xcsRC aomReplayMediaLSNs(ThreadData* td, const void* record);
XCS_API xcsRC aomReplayMediaStatus(ThreadData* td, const void* record);
// Free places in the ghost pool of a dynamic queue's model (a count, not a
// code; 0 when the entry is final or its model is gone).
XCS_API i32 aocCheckGhostPool(LQH* entry);

// Ghost pools at a checkpoint and at shutdown (ktlaocz), called by the
// catalogue's checkpoint and shutdown (ktlaocp).
XCS_API xcsRC aocResizeGhostPools(ThreadData* td);
XCS_API xcsRC aocSaveGhostPools(ThreadData* td);
