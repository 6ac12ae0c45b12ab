// Data bags: the bag record, its items in a growable vector, the process's
// table of bag handles, the checking layer behind the exported bag calls,
// and the reading and writing of command messages (the message format is
// laid out below).  lib/vkai/README.md gives the units, the invariants and
// the lock.
//
// Everything here is C linkage and exported: the command language, the
// command processors and the commands' own calls read and write messages
// with these operations.  The core operations trust their arguments (the
// checking layer, zaiVK..., has looked at them); the message readers trust
// nothing of the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vkapi.h"
#include "xcs.h"

// ---------------------------------------------------------------------------
// The vector "ZVEC": a growable array of fixed-size elements.  One block
// holds a pointer per slot and then the slots, each ElementSize rounded up
// to a multiple of 4; slot pointer i points at slot i.  Elements are copied
// in and out by value.  Native sizes (in-process memory with pointers).
// ---------------------------------------------------------------------------
struct zaiVECTOR {
  char EyeCatcher[4];  // "ZVEC"
  u32 HeaderLength;    // sizeof(zaiVECTOR)
  u32 Capacity;        // element slots
  u32 Count;           // slots in use, the first Count
  u32 ElementSize;
  u32 SlotSize;  // ElementSize rounded up to a multiple of 4
  void** Slots;  // the block: Capacity pointers, then the slots
};

// Results of the vector operations: 0, zrcAI_E_INSUFFICENT_STORAGE (no
// room: the vector is unchanged), zrcAI_E_INVALID_VECTOR (a header whose
// eyecatcher is wrong) or zrcAI_E_INVALID_INDEX (an index outside 0 to
// Count - 1); the last two come with a first-failure record.
XCS_API xcsRC zaiVectorCreate(u32 capacity, u32 elementSize, zaiVECTOR** vector);
XCS_API xcsRC zaiVectorDestroy(zaiVECTOR* vector);
XCS_API xcsRC zaiVectorAdd(zaiVECTOR* vector, const void* element);
XCS_API xcsRC zaiVectorRemoveAt(zaiVECTOR* vector, u32 index);
XCS_API xcsRC zaiVectorSetAt(zaiVECTOR* vector, const void* element, u32 index);

// ---------------------------------------------------------------------------
// The item "ZAPR", one vector element.  A string's bytes are the bag's own
// copy from the plain heap (null for length 0), without a terminator and
// with trailing blanks kept; a nested bag is held by its handle.
// ---------------------------------------------------------------------------
struct zaiPROPERTY {
  char EyeCatcher[4];  // "ZAPR"
  i32 Selector;
  i32 ItemType;  // ITEM_INTEGER, ITEM_STRING or ITEM_BAG
  union {
    i32 Integer;
    struct {
      char* Bytes;
      i32 Length;
      i32 CCSID;
    } String;
    VKHBAG Bag;
  } Value;
};

// ---------------------------------------------------------------------------
// The bag "ZABG".  Each flag is 0 or 1.  The bag owns its vector and through
// it every item, every string copy and every nested bag.  Handle is the
// bag's token in the process's table; Owner the handle of the bag that
// holds it as an item (BAG_HANDLE_NONE for a bag of the application's).
// ---------------------------------------------------------------------------
struct zaiBAG {
  char EyeCatcher[4];  // "ZABG"
  u32 SystemFlag;
  u32 AdminFlag;
  u32 CommandFlag;
  u32 ReorderFlag;
  u32 ListFormFlag;
  u32 CheckSelectorsFlag;
  zaiVECTOR* Items;
  VKHBAG Handle;
  VKHBAG Owner;
};

// The vector a bag starts with.
inline constexpr u32 zaiBAG_INITIAL_CAPACITY = 40;
inline constexpr u32 zaiSYSTEM_ITEMS = 8;

// ---------------------------------------------------------------------------
// The process's bag handles.  A handle is (generation << 20) | index into
// the table: never 0 and never negative, so -1 and -2 keep their meanings.
// The table records the process that made each bag: a handle of another
// process (an inherited one after fork included), a deleted bag's or a
// made-up one names no bag.  The table is read and changed only under the
// process's local thread lock (zutLockLocalThreads).
// ---------------------------------------------------------------------------
inline constexpr u32 zaiHANDLE_INDEX_BITS = 20;
inline constexpr u32 zaiHANDLE_SLOTS = 1u << zaiHANDLE_INDEX_BITS;
inline constexpr u32 zaiHANDLE_GENERATIONS = (1u << (31 - zaiHANDLE_INDEX_BITS)) - 1;

// The bag a handle names: 0, or VKRC_HBAG_ERROR for 0, -2, a handle that
// names no live bag of this process, or a record whose eyecatcher is
// wrong; VKRC_UNEXPECTED_ERROR when the lock cannot be had.
XCS_API VKLONG zaiBagFromHandle(VKHBAG handle, zaiBAG** bag);
// A handle for a new bag (0 when the table is full or cannot grow), and
// the end of one: only the slot that holds this very bag is freed.
VKHBAG zaiHandleInsert(zaiBAG* bag);
void zaiHandleRemove(VKHBAG handle, const zaiBAG* bag);

// ---------------------------------------------------------------------------
// Core operations.  Each sets CompCode and Reason to 0 first and leaves 0/0
// on success.  Positions are vector positions from 0.
// ---------------------------------------------------------------------------
XCS_API void zaiCreateBag(VKLONG options, zaiBAG** bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiAddInteger(zaiBAG* bag, VKLONG selector, VKLONG value, VKLONG* compCode,
                           VKLONG* reason);
XCS_API void zaiAddString(zaiBAG* bag, VKLONG selector, VKLONG length, const char* bytes,
                          VKLONG ccsid, VKLONG* compCode, VKLONG* reason);
// The outer bag takes the nested one (not held by a bag yet, not the outer
// bag or a bag that holds it: else VKRC_HBAG_ERROR).
XCS_API void zaiAddBag(zaiBAG* bag, VKLONG selector, zaiBAG* nested, VKLONG* compCode,
                       VKLONG* reason);
XCS_API void zaiSetInteger(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG value,
                           VKLONG* compCode, VKLONG* reason);
XCS_API void zaiSetString(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG length,
                          const char* bytes, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiInquireInteger(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG* value,
                               VKLONG* compCode, VKLONG* reason);
XCS_API void zaiInquireString(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG bufferLength,
                              char* buffer, VKLONG* stringLength, VKLONG* ccsid, VKLONG* compCode,
                              VKLONG* reason);
XCS_API void zaiInquireBag(zaiBAG* bag, VKLONG selector, VKLONG index, VKHBAG* nested,
                           VKLONG* compCode, VKLONG* reason);
XCS_API void zaiInquireItemInfo(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG* outSelector,
                                VKLONG* itemType, VKLONG* compCode, VKLONG* reason);
XCS_API VKLONG zaiCountItems(zaiBAG* bag, u32 start, VKLONG selector);
XCS_API void zaiDeleteItem(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG force,
                           VKLONG* compCode, VKLONG* reason);
XCS_API void zaiClearBag(zaiBAG* bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiTruncateBag(zaiBAG* bag, VKLONG itemCount, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiDeleteBag(zaiBAG** bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiFreeItem(zaiBAG* bag, u32 position, VKLONG* compCode, VKLONG* reason);
// The item found (a pointer into its slot, valid until the vector changes)
// and its position; null on failure.
XCS_API zaiPROPERTY* zaiFindSelector(zaiBAG* bag, u32 start, VKLONG selector, VKLONG index,
                                     u32* position, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiCheckSelector(zaiBAG* bag, VKLONG selector, VKLONG itemType, VKLONG* compCode,
                              VKLONG* reason);
XCS_API void zaiCheckUniqueSelector(zaiBAG* bag, VKLONG selector, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiAddDefaultSystemItems(zaiBAG* bag, VKLONG* compCode, VKLONG* reason);

// The item at a position (no check; position < Count).
inline zaiPROPERTY* zaiItemAt(const zaiBAG* bag, u32 position) {
  return static_cast<zaiPROPERTY*>(bag->Items->Slots[position]);
}
inline u32 zaiItemCount(const zaiBAG* bag) { return bag->Items->Count; }

// ---------------------------------------------------------------------------
// The checking functions behind the exported bag calls: the same arguments,
// results in CompCode and Reason only.
// ---------------------------------------------------------------------------
#define ZAI_CALL(name, arguments, passed) XCS_API void zaiVK##name arguments;
#include "zaicalls.def"

// ---------------------------------------------------------------------------
// Command messages.  Every field is a 32-bit signed integer in the
// message's encoding (the bag calls read and write only the native one,
// 546); strings are bytes in the parameter's character set.  Parameters
// follow the header back to back, each led by its Type and StrucLength, a
// multiple of 4 that covers the whole structure and its padding.
//
// Header, 36 bytes:
//    0 Type (1 command, 2 response, 7 event, 8 user)  4 StrucLength (36)
//    8 Version (1)  12 Command  16 MsgSeqNumber  20 Control (1: last)
//   24 CompCode  28 Reason  32 ParameterCount
// Integer, Type 3, 16 bytes:  0 Type  4 StrucLength  8 Parameter  12 Value
// String, Type 4:  0 Type  4 StrucLength = (20 + StringLength) rounded up
//   to 4  8 Parameter  12 CodedCharSetId  16 StringLength  20 the bytes
// Integer list, Type 5:  0 Type  4 StrucLength = 16 + 4 x Count
//   8 Parameter  12 Count  16 Count values
// String list, Type 6:  0 Type  4 StrucLength = (24 + Count x StringLength)
//   rounded up to 4  8 Parameter  12 CodedCharSetId  16 Count
//   20 StringLength (every element's)  24 the elements, each padded to
//   StringLength with zero bytes
// The padding after a string and after a string list is zero in what this
// library writes; readers never look at it.  lib/vkai/README.md has a
// worked example.
// ---------------------------------------------------------------------------
// The header (PcfHeader) is the interface's (vkapi.h).

struct PcfIntegerParm {
  i32 Type;
  i32 StrucLength;
  i32 Parameter;
  i32 Value;
};
static_assert(sizeof(PcfIntegerParm) == 16);

// The fixed parts; the bytes or values follow.
struct PcfStringParm {
  i32 Type;
  i32 StrucLength;
  i32 Parameter;
  i32 CodedCharSetId;
  i32 StringLength;
};
static_assert(sizeof(PcfStringParm) == 20);
static_assert(offsetof(PcfStringParm, StringLength) == 16);

struct PcfIntegerListParm {
  i32 Type;
  i32 StrucLength;
  i32 Parameter;
  i32 Count;
};
static_assert(sizeof(PcfIntegerListParm) == 16);

struct PcfStringListParm {
  i32 Type;
  i32 StrucLength;
  i32 Parameter;
  i32 CodedCharSetId;
  i32 Count;
  i32 StringLength;
};
static_assert(sizeof(PcfStringListParm) == 24);
static_assert(offsetof(PcfStringListParm, StringLength) == 20);

// The work area of one write, "ZPBC".  Offsets are 64-bit: a message that
// would pass 2^31 - 1 bytes is measured, never wrapped.  Written holds one
// flag per bag item when the bag has list form or reorder.
struct PcfBufferControl {
  char EyeCatcher[4];  // "ZPBC"
  u32 Length;          // of the area and its flags
  i32 Command;
  i32 PcfType;
  unsigned char* Buffer;
  std::uint64_t BufferLength;
  std::uint64_t Offset;  // bytes the message needs so far
  u32 Reserved;
  bool HeaderWritten;
  std::uint64_t HeaderOffset;
  // The list being filled: where its structure starts (when it fit), its
  // kind, the string list's element length and CCSID, and its running
  // length before padding.
  bool ListWritten;
  std::uint64_t ListOffset;
  i32 ListType;
  i32 ListParameter;
  i32 ListStringLength;
  i32 ListCCSID;
  std::uint64_t ListStrucLength;
  std::uint64_t ListCount;
  u8* Written;  // null when the bag has neither list form nor reorder
  u32 WrittenCount;
};

// The longest message the writers produce: its length must fit a 32-bit
// signed DataLength.
inline constexpr std::uint64_t zaiMAX_MESSAGE_LENGTH = 0x7FFFFFFF;

XCS_API void zaiPCFMsgToBag(VKLONG messageLength, const void* message, zaiBAG* bag,
                            VKLONG* compCode, VKLONG* reason);
XCS_API void zaiBagToPCFMsg(zaiBAG* bag, VKLONG command, VKLONG bufferLength, void* buffer,
                            VKLONG* dataLength, VKLONG* messageType, char* format, VKLONG* compCode,
                            VKLONG* reason);
XCS_API void zaiBagToPCFMsgInVKAIBuffer(zaiBAG* bag, VKLONG command, void** buffer,
                                        VKLONG* dataLength, VKLONG* messageType, char* format,
                                        VKLONG* compCode, VKLONG* reason);
XCS_API void zaiFreeVKAIBuffer(void** buffer);

// Readers: each trusts StrucLength bytes of its structure to be there (the
// message walk checked them against the message) and checks everything
// inside them.
XCS_API void zaiReadPCFHeader(const void* header, zaiBAG* bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiReadPCFIntParm(const void* parm, zaiBAG* bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiReadPCFStringParm(const void* parm, zaiBAG* bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiReadPCFIntListParm(const void* parm, zaiBAG* bag, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiReadPCFStringListParm(const void* parm, zaiBAG* bag, VKLONG* compCode,
                                      VKLONG* reason);

// Writers.
XCS_API void zaiWritePCFHeader(zaiBAG* bag, PcfBufferControl* control, VKLONG* compCode,
                               VKLONG* reason);
XCS_API void zaiWriteSinglePCFParm(const zaiPROPERTY* item, PcfBufferControl* control,
                                   VKLONG* compCode, VKLONG* reason);
XCS_API void zaiWriteSingleOrListPCFParm(const zaiPROPERTY* item, PcfBufferControl* control,
                                         zaiBAG* bag, u32 position, VKLONG* compCode,
                                         VKLONG* reason);
XCS_API void zaiWritePCFListHeader(const zaiPROPERTY* item, PcfBufferControl* control, zaiBAG* bag,
                                   u32 position, VKLONG parameter, VKLONG* compCode,
                                   VKLONG* reason);
XCS_API void zaiWritePCFListValue(const zaiPROPERTY* item, PcfBufferControl* control,
                                  VKLONG* compCode, VKLONG* reason);
XCS_API void zaiWriteRequiredParmsForCmd(zaiBAG* bag, PcfBufferControl* control, VKLONG* compCode,
                                         VKLONG* reason);
XCS_API void zaiWriteMandatoryParm(zaiBAG* bag, PcfBufferControl* control, VKLONG selector,
                                   VKLONG itemType, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiWriteOptionalParm(zaiBAG* bag, PcfBufferControl* control, VKLONG selector,
                                  VKLONG itemType, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiMapInquiryFromCommand(VKLONG command, VKLONG* parameter, VKLONG* compCode,
                                      VKLONG* reason);
// The longest unwritten string after start with the item's selector and
// CCSID (only the unbroken run of them without reorder); -1 when none.
XCS_API VKLONG zaiFindLargestString(zaiBAG* bag, const PcfBufferControl* control,
                                    const zaiPROPERTY* item, u32 start);

// ---------------------------------------------------------------------------
// Executing commands and bags on queues (ktlzaiex).  The inner operations
// are thin wrappers over the public verbs that pass the verbs' CompCode and
// Reason through.  A reply is outside input: it is read only through the
// checked zaiPCFMsgToBag, and a buffer grown for one never passes the
// queue manager's maximum message length.
// ---------------------------------------------------------------------------
// The fixed names of the exchange with the command server.
inline constexpr const char* zaiADMIN_COMMAND_QUEUE = "SYSTEM.ADMIN.COMMAND.QUEUE";
inline constexpr const char* zaiREPLY_MODEL_QUEUE = "SYSTEM.DEFAULT.MODEL.QUEUE";
inline constexpr const char* zaiREPLY_QUEUE_PATTERN = "VKAI.REPLY.*";
inline constexpr VKLONG zaiDEFAULT_WAIT_INTERVAL = 30000;
inline constexpr VKLONG zaiFIRST_BUFFER = 4096;
// The bag options of a reply bag: BAG_SYSTEM and BAG_CHECK_SELECTORS.
inline constexpr VKLONG zaiREPLY_BAG_OPTIONS = BAG_SYSTEM | BAG_CHECK_SELECTORS;

// Opens the command queue for output and inquire and refuses it (closed
// again, 2322) when no handle holds it open for input.
XCS_API void zaiOpenSysAdminCmdQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                     VKLONG* reason);
XCS_API void zaiCloseSysAdminCmdQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                      VKLONG* reason);
// Creates a temporary dynamic queue from the model, input exclusive; its
// name (48 bytes) goes into replyQName.
XCS_API void zaiOpenTempReplyQueue(VKHCONN hconn, VKHOBJ* hobj, char* replyQName,
                                   VKLONG* compCode, VKLONG* reason);
// Closes with delete.
XCS_API void zaiCloseTempReplyQueue(VKHCONN hconn, VKHOBJ* hobj, VKLONG* compCode,
                                    VKLONG* reason);
XCS_API void zaiInquireReplyQueueName(VKHCONN hconn, VKHOBJ hobj, char* replyQName,
                                      VKLONG* compCode, VKLONG* reason);
XCS_API void zaiSendPCFMsg(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKPMO* putMsgOpts,
                           VKLONG length, void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API void zaiReceivePCFMsg(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKGMO* getMsgOpts,
                              VKLONG bufferLength, void* buffer, VKLONG* dataLength,
                              VKLONG* compCode, VKLONG* reason);
// The wait interval of an options bag (null: none): 30000 unless it holds
// one integer SEL_WAIT_INTERVAL (2090 when that is not a single integer,
// 2046 when it holds any other user item).
XCS_API void zaiProcessExecuteOptionsBag(zaiBAG* optionsBag, VKLONG* waitInterval,
                                         VKLONG* compCode, VKLONG* reason);
// Puts the request and gathers its replies into the response bag.
XCS_API void zaiSendReceivePCFMsg(VKHCONN hconn, VKHOBJ requestq, VKMD* msgDesc,
                                  VKPMO* putMsgOpts, VKLONG length, void* buffer, VKHOBJ replyq,
                                  VKLONG waitInterval, zaiBAG* responseBag, VKLONG* compCode,
                                  VKLONG* reason);
// One reply message as a new reply bag and its Control, CompCode and
// Reason.  A reply that is not a well-formed command message still gives
// its bag, marked failed (2/2303); only a failure of the bag itself (2071)
// gives none.
XCS_API void zaiProcessPCFReplyMsg(VKLONG length, const void* buffer, VKLONG ccsid,
                                   zaiBAG** replyBag, VKLONG* control, VKLONG* replyCompCode,
                                   VKLONG* replyReason, VKLONG* compCode, VKLONG* reason);

// A bag's contents in the trace, when the process traces with all of the
// options 0x80420.
XCS_API void zaiTraceBagContents(u16 component, u16 function, zaiBAG* bag);

// ---------------------------------------------------------------------------
// Shared by the units of this folder.
// ---------------------------------------------------------------------------
namespace zai {

// Starts the common services for the process when nothing has started
// them yet (once per process; a private subpool).
void startServices();

// True when the bag's contents should go to the trace: detailed trace on
// for this component.
bool detailTraceOn();

// A system item's value (0 when it cannot be read).
VKLONG systemValue(zaiBAG* bag, VKLONG selector);

// The item a selector and index find from the bag's start, when it holds
// the type asked for, and its position when asked; null with the lookup's
// reason, or 2312 for another type.
const zaiPROPERTY* findOfType(zaiBAG* bag, VKLONG selector, VKLONG index, VKLONG type,
                              VKLONG* compCode, VKLONG* reason, u32* position = nullptr);

// The work of vkExecute, vkPutBag and vkGetBag once their arguments have
// passed the checks (ktlzaiex); a bag not given is null.
void execute(VKHCONN hconn, VKLONG command, zaiBAG* optionsBag, zaiBAG* requestBag,
             zaiBAG* replyBag, VKHOBJ requestq, VKHOBJ replyq, VKLONG* compCode, VKLONG* reason);
void putBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKPMO* putMsgOpts, zaiBAG* bag,
            VKLONG* compCode, VKLONG* reason);
void getBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKGMO* getMsgOpts, zaiBAG* bag,
            VKLONG* compCode, VKLONG* reason);

// Whether a descriptor's format is one of the command messages'.
bool isPCFFormat(const char* format);

// Sets CompCode and Reason to a failure.
inline void fail(VKLONG* compCode, VKLONG* reason, VKLONG why) {
  *compCode = VKCC_FAILED;
  *reason = why;
}

}  // namespace zai
