// Function-stack contract and trace writers.
//
// Every function of every deliverable records itself on the calling thread's
// function stack and history ring when it is entered and when it returns:
//
//   xcsRC xcsSomething(...) {
//     XTR_FUNCTION(fn23::xcsSomething);   // its row of names/fn23.def
//     ...
//     XTR_RETURN(rc);                // records rc in the history ring
//   }
//
// The entry and exit are a handful of stores into the thread's block (no
// call, no lock); the trace hooks are called only while the thread's trace
// flag is on.  Functions without a return code use a plain return, which
// records 0.  Stores into the 70-slot stack are made only while there is
// room, and the depth keeps counting, so deep nesting or returns from
// functions that were never entered cannot reach other fields.
//
// Recovery points jump back with siglongjmp over guards that then never
// run; the recovery code restores the saved stack depth itself.
#pragma once

#include <cstdarg>
#include "xcsfn.h"
#include "xcsxiht.h"
constexpr u32 xtrIdComponent(u32 word) { return (word >> 10) & 0x3F; }
constexpr u32 xtrIdIndex(u32 word) { return word & 0x3FF; }
constexpr u32 xtrExitWord(TraceFunctionId id, xcsRC rc) {
  return (rc << 16) | (id & 0xFFFF);
}

// Insert block that accompanies every first-failure record and message.
struct XMSA {
  char EyeCatcher[4];  // "XMSA"
  u32 Arith1;
  u32 Arith2;
  const char* Comment1;
  const char* Comment2;
  const char* Comment3;
};
inline XMSA xcsMakeInserts(u32 a1 = 0, u32 a2 = 0, const char* c1 = nullptr,
                           const char* c2 = nullptr, const char* c3 = nullptr) {
  return XMSA{{'X', 'M', 'S', 'A'}, a1, a2, c1, c2, c3};
}

// Trace option bits.
inline constexpr u32 xtrOPT_API = 0x1;
inline constexpr u32 xtrOPT_COMMS = 0x2;
inline constexpr u32 xtrOPT_ALL_ENTRIES = 0x4;
inline constexpr u32 xtrOPT_ALL_EXITS = 0x8;
inline constexpr u32 xtrOPT_VERSIONDATA = 0x4000;
inline constexpr u32 xtrOPT_COMMENTARY = 0x8000;
inline constexpr u32 xtrOPT_PARMS = 0x40000;
inline constexpr u32 xtrOPT_DETAIL = 0x80000;
inline constexpr u32 xtrOPT_ALL = 0x34FFFF;

XCS_API void xtr_FNC_entry(XIHT* thread);
XCS_API void xtr_FNC_retcode(XIHT* thread, u32 rc);
XCS_API void xtrHistoryWrap(XIHT* thread);
XCS_API void xtr_text(const char* text);
XCS_API void xtr_text_api(const char* text);
XCS_API void xtr_resource(const char* text);
XCS_API void xtr_data(u16 component, u16 function, const void* address, u16 length);
template <u16 Component>
inline void xtr_data(xtrFnRow<Component> function, const void* address, u16 length) {
  xtr_data(Component, function.Index, address, length);
}
XCS_API void xtr_data_detail(u16 component, u16 function, u16 level, const void* address,
                             u16 length);
XCS_API void xtr_data_api(u16 component, u16 function, const void* address, u16 length);
XCS_API void xtr_comm(u32 direction, const void* buffer, u32 length, const char* channel);
XCS_API void xtr_message(u32 component, u16 function, u16 probe, u32 rc, XMSA inserts);
XCS_API void xtr_parms(const char* format, ...) __attribute__((format(printf, 1, 2)));
XCS_API void xtr_do_performance(void);
XCS_API void xtrAdjustTraceStack(void);
XCS_API u32 xtrCallServiceTrace(u32 event, XIHT* thread, u16 component, u16 function, u16 value,
                                u32 word1, u32 word2, u32 word3);
XCS_API u32 xtrTestKTLTrace(u16 type, u16 sub);
XCS_API u32 xtrTestEntry(u16 component);
XCS_API u32 xtrTestRet(u16 component);
XCS_API u32 xtrTestDATA(u16 component);
XCS_API xcsRC xtrInitialize(void);
XCS_API xcsRC xtrTerminate(void);
XCS_API xcsRC xtrEstablishTraceStatus(void);

// True when a parameter record would be looked at: the service hook is
// active, or trace is active with a file open and "parms" or "detail" on.
XCS_API u32 xtrParmsWanted(void);

namespace xtr {

constexpr bool sameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Passed to FunctionScope by a front that made the entry itself
// (FunctionScope::leafEnter): the scope writes only the exit.
struct EntryMade {};
inline constexpr EntryMade kEntryMade{};

// The contract, written once.  Kept inline so that it costs a key lookup
// and a few stores per call: an event that lands below the ring's last slot
// is one compare and two stores; the last slot (which wraps the ring) and
// an index out of range go the longer way.
class FunctionScope {
 public:
  explicit FunctionScope(TraceFunctionId id) noexcept : id_(id) {
    XIHT* t = xihThreadBlock();
    if (t == nullptr) return;
    const u32 h = t->HistoryIndex;
    const u32 d = t->StackDepth++;
    if (d < xihSTACK_SLOTS) [[likely]] t->FunctionStack[d] = id;
    if (h < xihHISTORY_SLOTS - 1) [[likely]] {
      t->History[h] = id;
      t->HistoryIndex = h + 1;
    } else {
      historyAtEnd(t, h, id);
    }
    if (t->TraceFlag) xtr_FNC_entry(t);
  }
  FunctionScope(TraceFunctionId id, EntryMade) noexcept : id_(id) {}
  ~FunctionScope() {
    XIHT* t = xihThreadBlock();
    if (t == nullptr) return;
    t->StackDepth--;
    const u32 h = t->HistoryIndex;
    if (h < xihHISTORY_SLOTS - 1) [[likely]] {
      t->History[h] = xtrExitWord(id_, rc_);
      t->HistoryIndex = h + 1;
    } else {
      historyAtEnd(t, h, xtrExitWord(id_, rc_));
    }
    if (t->TraceFlag) xtr_FNC_retcode(t, rc_);
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

  template <typename T>
  T ret(T rc) noexcept {
    rc_ = static_cast<u32>(rc);
    return rc;
  }
  void set_rc(u32 rc) noexcept { rc_ = rc; }
  TraceFunctionId id() const noexcept { return id_; }

  // The same contract for a front whose common path calls nothing (a
  // lock's uncontended request), so that it needs no frame of its own:
  // leafEnter makes the entry, exactly as the constructor would, and
  // answers the thread, or answers null and makes nothing when the thread
  // has no block, trace is on or the ring would wrap within the call.  The
  // front then ends with leafLeave, which makes the exit as the destructor
  // would, or hands the rest of the call to a scope made with kEntryMade.
  static XIHT* leafEnter(TraceFunctionId id) noexcept {
    XIHT* t = xihThreadBlock();
    if (t == nullptr || t->TraceFlag != 0) return nullptr;
    const u32 h = t->HistoryIndex;
    if (h >= xihHISTORY_SLOTS - 2) return nullptr;
    const u32 d = t->StackDepth++;
    if (d < xihSTACK_SLOTS) [[likely]] t->FunctionStack[d] = id;
    t->History[h] = id;
    t->HistoryIndex = h + 1;
    return t;
  }
  static xcsRC leafLeave(XIHT* t, TraceFunctionId id, xcsRC rc) noexcept {
    t->StackDepth--;
    const u32 h = t->HistoryIndex;
    if (h < xihHISTORY_SLOTS - 1 && t->TraceFlag == 0) [[likely]] {
      t->History[h] = xtrExitWord(id, rc);
      t->HistoryIndex = h + 1;
      return rc;
    }
    return leafLeaveLonger(t, id, rc);
  }

 private:
  // The ring at its end or trace on at a leaf's exit (a signal handler's
  // events between its entry and its exit): the destructor's way.
  [[gnu::noinline, gnu::cold]] static xcsRC leafLeaveLonger(XIHT* t, TraceFunctionId id,
                                                            xcsRC rc) noexcept {
    const u32 h = t->HistoryIndex;
    if (h < xihHISTORY_SLOTS - 1) {
      t->History[h] = xtrExitWord(id, rc);
      t->HistoryIndex = h + 1;
    } else {
      historyAtEnd(t, h, xtrExitWord(id, rc));
    }
    if (t->TraceFlag) xtr_FNC_retcode(t, rc);
    return rc;
  }

  // An event at the ring's last slot, which wraps the ring after it, or at
  // an index out of range, which starts the ring again.
  static void historyAtEnd(XIHT* t, u32 h, u32 word) noexcept {
    if (h >= xihHISTORY_SLOTS) h = 0;
    t->History[h] = word;
    t->HistoryIndex = h + 1;
    if (h + 1 >= xihHISTORY_SLOTS) xtrHistoryWrap(t);
  }

  TraceFunctionId id_;
  u32 rc_ = 0;
};

}  // namespace xtr

// The row must be the function's own (inc/xcsfn.h): a row used by a
// function of another name does not compile.
#define XTR_FUNCTION(row)                                                   \
  static_assert(::xtr::sameName((row).Name, __func__),                      \
                "XTR_FUNCTION names the row of another function: " #row); \
  ::xtr::FunctionScope xtr_scope_ { (row).id() }
#define XTR_RETURN(rc) return xtr_scope_.ret(rc)
#define XTR_SET_RC(rc) xtr_scope_.set_rc(rc)

// Parameter trace right after XTR_FUNCTION: XTR_PARMS("len:%u", len), or
// XTR_PARMS_DETAIL(...) for records that only "detail" asks for.  While the
// thread's trace flag is off (no trace file, no service hook: the common
// case) the check is two loads and no call, as for the entry and exit of
// XTR_FUNCTION; the flag follows the process's trace state at each
// xtrEstablishTraceStatus.
#define XTR_PARMS_AT_LEVEL_(level, ...)                                            \
  do {                                                                             \
    XIHT* xtr_t_ = xihThreadBlock();                                               \
    if (xtr_t_ != nullptr && xtr_t_->TraceFlag && xtrParmsWanted()) {              \
      {                                                                            \
        xtr_t_->ParmComponent = static_cast<u16>(xtrIdComponent(xtr_scope_.id())); \
        xtr_t_->ParmFunction = static_cast<u16>(xtrIdIndex(xtr_scope_.id()));      \
        xtr_t_->ParmLevel = (level);                                               \
        xtr_parms(__VA_ARGS__);                                                    \
      }                                                                            \
    }                                                                              \
  } while (0)
#define XTR_PARMS(...) XTR_PARMS_AT_LEVEL_(0, __VA_ARGS__)
#define XTR_PARMS_DETAIL(...) XTR_PARMS_AT_LEVEL_(2, __VA_ARGS__)

// Record writers of the trace file: a 32-byte fixed record and a variable
// record of up to 4000 data bytes.
XCS_API void trchkgt(u32 hook, u32 word, u32 d1, u32 d2, u32 d3, u32 d4);
XCS_API void trcgent(u32 hook, u32 typeWord, u32 length, const void* data);
