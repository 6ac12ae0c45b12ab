// The authority toolkit that the kernel library offers an authorisation
// component that keeps its data in the shared set "OAMshmem" and may run a
// separate authority server: hash tables of objects and of principals in
// that set, the exchange of one request with the server over its pipe, the
// per-thread attachment to the set, and the end request of the execution
// controller.
//
// The component builds the set, its anchor and the entries; the library
// only links, finds, unlinks and frees them.  The caller holds a table's
// lock (zfuLockHashTable) around add, find, remove and clear.
#pragma once

#include <cstddef>

#include "xcshandles.h"
#include "zcp.h"

inline constexpr char zfuSET_NAME[] = "OAMshmem";
inline constexpr u32 zfuTABLE_ROWS = 113;
inline constexpr u32 zfuTABLE_OBJECTS = 0;
inline constexpr u32 zfuTABLE_PRINCIPALS = 1;

// Flags of the authority anchor.
inline constexpr u8 zfuFLAG_NO_WAKEUP = 0x04;    // wake-up requests are not sent
inline constexpr u8 zfuFLAG_SERVER_GONE = 0x10;  // every further request fails with 2009
inline constexpr u8 zfuFLAG_END_SENT = 0x20;     // the end request has been sent

// The authority anchor (216 bytes), the first block of "OAMshmem", built by
// the component; the library uses the fields named here.
//    0 Set   28 ObjectTable   64 PrincipalTable   100 Flags   104 ServerPipe
//  200 ServerPid   208 OwnerPid
struct ZFUA {
  HSHMEMS Set;
  HSHMEMB ObjectTable;
  HSHMEMB PrincipalTable;
  u8 Flags;
  u8 Component1[3];
  ZCP1 ServerPipe;
  u8 Component2[28];
  u32 ServerPid;
  u8 Component3[4];
  u32 OwnerPid;  // the process that watches the server and may reap it
  u8 Component4[4];
};
static_assert(sizeof(ZFUA) == 216);
static_assert(offsetof(ZFUA, Flags) == 100);
static_assert(offsetof(ZFUA, ServerPipe) == 104);
static_assert(offsetof(ZFUA, ServerPid) == 200);
static_assert(offsetof(ZFUA, OwnerPid) == 208);

// A hash table header (4120 bytes, a block of the set).  Mutex guards the
// rows' chains; the caller holds it.  A dead holder is taken over without
// repair of the chains.
//    0 EyeCatcher ">zft"   4 Rows (113)   8 Mutex   52 Bucket[113]
struct ZFUT {
  char EyeCatcher[4];
  u32 Rows;
  HMTX Mutex;
  HSHMEMB Bucket[zfuTABLE_ROWS];
};
static_assert(sizeof(ZFUT) == 4120);
static_assert(offsetof(ZFUT, Bucket) == 52);

// The head of a table entry (built by the component).  A principal entry
// carries its char[12] name right after the hash, an object entry its
// char[48] name 36 bytes after it, followed by the u32 object kind.  Each
// row is a doubly linked chain in ascending order of hash.
//    0 EyeCatcher   4 Self   40 Next   76 Previous   112 Hash   116 data
struct ZFUE {
  char EyeCatcher[4];
  HSHMEMB Self;
  HSHMEMB Next;
  HSHMEMB Previous;
  u32 Hash;
};
static_assert(sizeof(ZFUE) == 116);
inline constexpr u32 zfuPRINCIPAL_NAME_AT = 116;
inline constexpr u32 zfuOBJECT_NAME_AT = 152;
inline constexpr u32 zfuOBJECT_KIND_AT = 200;

// A thread's attachment (private).
struct ZFUThread {
  ZFUA* Anchor;
  u32 UseCount;
};

// Server requests.
inline constexpr u32 zfuREQ_CHANGE = 7001;    // "ZOCA"
inline constexpr u32 zfuREQ_DELETE = 7002;    // "ZODA"
inline constexpr u32 zfuREQ_SET = 7003;       // "ZOSA"
inline constexpr u32 zfuREQ_WAKEUP = 7004;    // "ZOWU"
inline constexpr u32 zfuREQ_SHUTDOWN = 7006;  // "ZOSD"
inline constexpr u32 zfuSET_RECORD = 56;

XCS_API xcsRC zfuInitializeHashTable(ZFUA* anchor, u32 kind);
XCS_API xcsRC zfuTerminateHashTable(ZFUA* anchor, u32 kind);
XCS_API xcsRC zfuClearHashTable(ZFUA* anchor, u32 kind);
XCS_API xcsRC zfuLockHashTable(ZFUA* anchor, u32 kind);
XCS_API xcsRC zfuUnLockHashTable(ZFUA* anchor, u32 kind);
XCS_API xcsRC zfuHash(const void* key, u32 length, u32* hash);
XCS_API xcsRC zfuHashAdd(ZFUA* anchor, u32 kind, ZFUE* entry, const void* key, u32 length,
                         u32 addend);
XCS_API xcsRC zfuHashRemove(ZFUA* anchor, u32 kind, ZFUE* entry, u32 addend);
XCS_API xcsRC zfuLocateObject(ZFUA* anchor, const char* name, u32 kind, ZFUE** entry);
XCS_API xcsRC zfuLocatePrincipal(ZFUA* anchor, const char* name, ZFUE** entry);
XCS_API xcsRC zfu_as_ServerMessage(ZFUA* anchor, u32 code, const void* data, u32 count, u32 mode,
                                   const void* extra);
XCS_API xcsRC zfuInitialiseThread(HSUBPOOL subpool, ZFUThread** area);
XCS_API xcsRC zfuTerminateThread(void);
// context: the execution controller's anchor (ZXEA).
XCS_API xcsRC zfuShutdownOAM(void* context, HSUBPOOL subpool, u32 immediate);
