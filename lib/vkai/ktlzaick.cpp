// The checking layer of the bag calls: zaiVKCreateBag ... zaiVKTrim.  Each
// zeroes CompCode and Reason, marks the thread as inside an interface call
// for its length, writes the interface trace's entry and exit blocks, and
// checks its arguments in a fixed order, each check only while no earlier
// one failed, so the first fault decides the reason.  Only then does the
// core operation (ktlzaibg) run.  No argument fault writes a record.
//
// The caller's memory is read only once a check found it readable: an
// address is tried with xcsCheckPointer before it is read or written, a
// terminated string page by page up to its terminator, and the trace shows
// nothing that is not known to be readable.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "zai.h"

namespace {

// ---------------------------------------------------------------------------
// Memory of the caller.
// ---------------------------------------------------------------------------
bool readable(const void* p, std::uint64_t n) {
  // The upper bound keeps the length within the i32 that the pointer check takes. Zero bytes count
  // as not readable, so callers that allow an empty buffer must test for length 0 first.
  return p != nullptr && n > 0 && n <= 0x7FFFFFFF &&
         xcsCheckPointer(p, static_cast<i32>(n), xcsACCESS_READ) == 0;
}
// Asks for write access only. Where a word is both read and written, such as the handle in
// zaiVKDeleteBag, the caller makes both checks.
bool writable(const void* p, std::uint64_t n) {
  return p != nullptr && n > 0 && n <= 0x7FFFFFFF &&
         xcsCheckPointer(p, static_cast<i32>(n), xcsACCESS_WRITE) == 0;
}

// The two failures are kept apart because takenLength gives them different reasons. A null pointer
// counts as Unreadable.
enum class Terminated { Found, Unreadable, TooLong };

// The length of a terminated string, reading a page only once it is known
// to be readable: a string that runs into memory the process cannot read
// is refused, never followed.
Terminated terminatedLength(const char* s, std::uint64_t* length) {
  static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  *length = 0;
  if (s == nullptr) return Terminated::Unreadable;
  const char* p = s;
  for (;;) {
    // The bytes left in the current page. With pages of 4096 bytes, an address ending in FF0
    // leaves 16, and from then on each step starts on a boundary and covers a full page.
    const std::uint64_t left = page - reinterpret_cast<std::uintptr_t>(p) % page;
    if (!readable(p, left)) return Terminated::Unreadable;
    const void* end = memchr(p, 0, left);
    if (end != nullptr) {
      *length += static_cast<std::uint64_t>(static_cast<const char*>(end) - p);
      return *length > 0x7FFFFFFF ? Terminated::TooLong : Terminated::Found;
    }
    *length += left;
    // Ends the walk through a long run without a terminator, and keeps every length that is
    // returned as Found within 0x7FFFFFFF.
    if (*length > 0x7FFFFFFF) return Terminated::TooLong;
    p += left;
  }
}

// The inquire calls for integers, strings and bags skip the type's selector range for these, as a
// wildcard names no selector that could lie inside it.
bool isWildcard(VKLONG s) { return s == SEL_ANY || s == SEL_ANY_USER || s == SEL_ANY_SYSTEM; }

// ---------------------------------------------------------------------------
// The interface trace of one call.
// ---------------------------------------------------------------------------
struct Arg {
  // The kind decides where a value appears: Int and Bytes are shown on entry, Out and OutBytes on
  // exit, and a Note in both.
  enum Kind { Int, Bytes, Out, OutBytes, Note };
  Kind kind;
  const char* label;
  VKLONG value = 0;            // Int
  const void* data = nullptr;  // Bytes, OutBytes; Out: the output word
  std::int64_t length = 0;     // Bytes, OutBytes: -1 for a terminated string
};
// The value is taken when the Arg is made, so a later change to the caller's variable does not
// show.
Arg in(const char* label, VKLONG value) { return Arg{Arg::Int, label, value}; }
Arg bytes(const char* label, const void* data, std::int64_t length) {
  return Arg{Arg::Bytes, label, 0, data, length};
}
// Keeps the address and not the value. A list built before the operation can therefore serve for
// exit too, where it shows what the operation wrote.
Arg out(const char* label, const VKLONG* word) { return Arg{Arg::Out, label, 0, word}; }
Arg outBytes(const char* label, const void* data, std::int64_t length) {
  return Arg{Arg::OutBytes, label, 0, data, length};
}
// A line of its own in place of an argument's value, in both blocks.
Arg note(const char* text) { return Arg{Arg::Note, text}; }

bool apiTraceOn() {
  XIHT* t = xihThreadBlock();
  // The thread's own flag is tested first, and only a thread that has it set asks whether the
  // component is traced.
  return t != nullptr && t->TraceFlag && xtrTestKTLTrace(0, fn25::component) != 0;
}

// One checking function's frame.
class Call {
 public:
  // The comma expression starts the services before the thread block is asked for. The answer is
  // kept for the whole call, so entry and exit blocks come in pairs even if tracing is switched
  // meanwhile.
  Call(const char* name, fn25::Row row, VKLONG* compCode, VKLONG* reason)
      : name_(name),
        row_(row),
        compCode_(compCode),
        reason_(reason),
        tracing_((zai::startServices(), apiTraceOn())) {
    *compCode_ = VKCC_OK;
    *reason_ = VKRC_NONE;
    // The flag reports whether anything was saved; the destructor restores only then, on every way
    // out of the function.
    xehSaveSigActionsF(&signalsSaved_);
  }
  ~Call() {
    if (signalsSaved_) xehRestoreSigActionsF();
  }
  // A copy would have its own destructor and restore the signal actions a second time.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Reads the caller's own two words, so a failure written by a core operation or by
  // zaiCheckSelector counts just like one from check(). A warning is also not ok.
  bool ok() const { return *reason_ == VKRC_NONE && *compCode_ == VKCC_OK; }
  // A check: the first that fails decides.
  bool check(bool good, VKLONG why) {
    // The condition is evaluated before this function is entered, even when an earlier check has
    // failed. A condition that follows a caller's pointer therefore needs its own test of ok() or
    // of null around it, as in zaiVKPutBag.
    if (ok() && !good) zai::fail(compCode_, reason_, why);
    return ok();
  }
  VKLONG* compCode() const { return compCode_; }
  VKLONG* reason() const { return reason_; }

  // The handle check: 0, -2 and handles that name no live bag of this
  // process are refused.
  zaiBAG* bag(VKHBAG handle) {
    // Returns null when an earlier check failed or the handle is refused, so a caller must test
    // the result before looking into the bag.
    zaiBAG* b = nullptr;
    if (!ok()) return nullptr;
    if (handle == 0 || handle == BAG_HANDLE_NONE) {
      check(false, VKRC_HBAG_ERROR);
      return nullptr;
    }
    const VKLONG why = zaiBagFromHandle(handle, &b);
    check(why == 0, why);
    return b;
  }

  // Output parameters are only named here, never read, since no check has looked at their
  // addresses yet.
  void entry(std::initializer_list<Arg> args) const {
    if (!tracing_) return;
    text("__________");
    line("%s >>", name_);
    for (const Arg& a : args) {
      if (a.kind == Arg::Note) {
        text(a.label);
      } else if (a.kind == Arg::Out || a.kind == Arg::OutBytes) {
        line("%-14s: Output Parm", a.label);
      } else {
        line("%s:", a.label);
        shown(a);
      }
    }
    text("Compcode      : Output Parm");
    text("Reason        : Output Parm");
  }

  // Outputs are shown only when the call did not fail: their addresses
  // passed the checks then.
  void exit(std::initializer_list<Arg> args) const {
    if (!tracing_) return;
    // Only a failure hides the outputs. After a warning, such as a truncated string, they were
    // written and are shown.
    const bool failed = *compCode_ == VKCC_FAILED;
    text("__________");
    line("%s <<", name_);
    for (const Arg& a : args) {
      if (a.kind == Arg::Note) {
        text(a.label);
      } else if (a.kind == Arg::Int || a.kind == Arg::Bytes) {
        line("%-14s: Input  Parm", a.label);
      } else if (failed || a.data == nullptr) {
        line("%s: NULL", a.label);
      } else if (a.kind == Arg::Out) {
        line("%s:%d", a.label, static_cast<int>(*static_cast<const VKLONG*>(a.data)));
      } else {
        line("%s:", a.label);
        // The output buffer is passed on as plain bytes, so it gets the same shortening and the
        // same test for readability as an input.
        shown(Arg{Arg::Bytes, a.label, 0, a.data, a.length});
      }
    }
    line("Compcode:%d", static_cast<int>(*compCode_));
    line("Reason:%d", static_cast<int>(*reason_));
  }

 private:
  static void text(const char* t) { xtr_text_api(t); }
  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) const {
    char buffer[96];
    va_list list;
    va_start(list, format);
    // A line longer than the buffer is cut by vsnprintf and never overruns it.
    vsnprintf(buffer, sizeof buffer, format, list);
    va_end(list);
    text(buffer);
  }
  void data(const void* p, std::uint64_t n) const {
    // The length is narrowed to 16 bits, which is enough because shown() hands over at most 127
    // bytes at a time.
    xtr_data_api(fn25::component, row_, p, static_cast<u16>(n));
  }
  // A value's bytes; a buffer in full up to 127 bytes, else its first and
  // last 64 with a line between; "NULL" for none, and nothing of a buffer
  // that cannot be read.
  void shown(const Arg& a) const {
    if (a.kind == Arg::Int) {
      data(&a.value, sizeof a.value);
      return;
    }
    std::uint64_t n = 0;
    // A terminated string is measured here for the trace alone. One that cannot be followed to its
    // end counts as length 0 and prints "NULL".
    if (a.length == -1) {
      if (terminatedLength(static_cast<const char*>(a.data), &n) != Terminated::Found) n = 0;
    } else if (a.length > 0) {
      n = static_cast<std::uint64_t>(a.length);
    }
    if (a.data == nullptr || n == 0) {
      text("NULL");
      return;
    }
    if (!readable(a.data, n)) return;
    const auto* p = static_cast<const unsigned char*>(a.data);
    // At 128 bytes the two halves meet exactly; for 200 bytes the trace shows 0 to 63 and 136 to
    // 199.
    if (n <= 127) {
      data(p, n);
    } else {
      data(p, 64);
      text("..............");
      data(p + n - 64, 64);
    }
  }

  const char* name_;
  fn25::Row row_;
  VKLONG* compCode_;
  VKLONG* reason_;
  // Decided once in the constructor, where it must come after the services have been started.
  bool tracing_;
  int signalsSaved_ = 0;
};

// The buffer of add and set: -1 a terminated string, taken up to its
// terminator; 0 an empty string, not looked at; else that many bytes.
VKLONG takenLength(Call& c, VKLONG length, const VKCHAR* buffer) {
  // Resolves the caller's length to a byte count, so the core operations never see -1. The result
  // means something only while the call is still ok; after a failed check it must not be used.
  if (!c.check(length >= -1, VKRC_BUFFER_LENGTH_ERROR)) return 0;
  // A null buffer is accepted with length 0, since nothing is read from it.
  if (length == 0) return 0;
  if (length > 0) {
    c.check(readable(buffer, static_cast<std::uint64_t>(length)), VKRC_BUFFER_ERROR);
    return length;
  }
  std::uint64_t n = 0;
  const Terminated t = terminatedLength(buffer, &n);
  // At most one of these two checks can fail. A null buffer given with length -1 ends in the
  // first.
  c.check(t != Terminated::Unreadable, VKRC_BUFFER_ERROR);
  c.check(t != Terminated::TooLong, VKRC_BUFFER_LENGTH_ERROR);
  return static_cast<VKLONG>(n);
}

// A selector for counting, item information and deletion: the system
// items', the wildcards or a user selector (1 to 6000 when the bag checks).
void anySelector(Call& c, const zaiBAG* bag, VKLONG selector) {
  // Takes no item type, because these calls accept items of every kind; the range is therefore the
  // whole 1 to 6000. The bag must not be null, as its flag is read for user selectors.
  c.check(selector >= SYS_BAG_OPTIONS || isWildcard(selector), VKRC_SELECTOR_NOT_SUPPORTED);
  c.check(selector < 0 || !bag->CheckSelectorsFlag || (selector >= 1 && selector <= 6000),
          VKRC_SELECTOR_OUT_OF_RANGE);
}

// zaiCheckSelector as a check.
void typedSelector(Call& c, zaiBAG* bag, VKLONG selector, VKLONG type) {
  // This test is needed for two reasons: zaiCheckSelector resets both result words when it starts
  // and would wipe an earlier failure, and the bag is null when its handle was refused.
  if (!c.ok()) return;
  zaiCheckSelector(bag, selector, type, c.compCode(), c.reason());
}

}  // namespace

XCS_API void zaiVKCreateBag(VKLONG options, VKHBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKCreateBag);
  Call c("vkCreateBag", fn25::zaiVKCreateBag, compCode, reason);
  c.entry({in("Options", options), out("Bag", bag)});
  constexpr VKLONG kKnown =
      BAG_ADMIN | BAG_LIST_FORM | BAG_REORDER | BAG_CHECK_SELECTORS | BAG_COMMAND;
  // BAG_SYSTEM is not among the known options, so a caller cannot create a bag that the other
  // calls would then refuse to alter or delete.
  c.check((options & ~kKnown) == 0, VKRC_OPTIONS_ERROR);
  // The administration and command options exclude each other; zaiCreateBag would otherwise drop
  // the second without a word.
  c.check(!((options & BAG_ADMIN) && (options & BAG_COMMAND)), VKRC_OPTIONS_ERROR);
  c.check(writable(bag, sizeof *bag), VKRC_HBAG_ERROR);
  if (c.ok()) {
    zaiBAG* made = nullptr;
    zaiCreateBag(options, &made, compCode, reason);
    // The handle word is written only when a bag was made and keeps its old value on failure.
    if (made != nullptr) *bag = made->Handle;
  }
  c.exit({in("Options", options), out("Bag", bag)});
}

XCS_API void zaiVKDeleteBag(VKHBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKDeleteBag);
  Call c("vkDeleteBag", fn25::zaiVKDeleteBag, compCode, reason);
  // The handle is shown only once its word is known to be readable.
  const bool handleReadable = readable(bag, sizeof *bag) && writable(bag, sizeof *bag);
  // Shows 0 for a handle that cannot be read, so that tracing does not touch a bad address.
  c.entry({in("Bag", handleReadable ? *bag : 0)});
  c.check(handleReadable, VKRC_HBAG_ERROR);
  // The word is read only after the check above has passed, and c.bag refuses 0 and handles that
  // name no live bag.
  zaiBAG* b = c.ok() ? c.bag(*bag) : nullptr;
  // A reply bag, and a bag held by another (whose deletion frees it), are
  // not the caller's to delete.
  if (b != nullptr)
    c.check(!b->SystemFlag && b->Owner == BAG_HANDLE_NONE, VKRC_SYSTEM_BAG_NOT_DELETABLE);
  // The caller's word is made unusable even if the deletion reports a fault from one of the items,
  // because the bag itself is gone by then.
  if (c.ok()) {
    zaiDeleteBag(&b, compCode, reason);
    *bag = BAG_HANDLE_UNUSABLE;
  }
  c.exit({out("Bag", handleReadable ? bag : nullptr)});
}

XCS_API void zaiVKAddInteger(VKHBAG bag, VKLONG selector, VKLONG itemValue, VKLONG* compCode,
                             VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKAddInteger);
  Call c("vkAddInteger", fn25::zaiVKAddInteger, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemValue", itemValue)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  // zaiCheckSelector lets the system selectors through, so they are refused here: system items can
  // be changed by the set calls but not added.
  c.check(selector >= 0, VKRC_SELECTOR_OUT_OF_RANGE);
  typedSelector(c, b, selector, ITEM_INTEGER);
  // The core writes to the same CompCode and Reason that the frame looks at, so the exit block
  // shows its result.
  if (c.ok()) zaiAddInteger(b, selector, itemValue, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemValue", itemValue)});
}

XCS_API void zaiVKAddString(VKHBAG bag, VKLONG selector, VKLONG bufferLength, const VKCHAR* buffer,
                            VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKAddString);
  Call c("vkAddString", fn25::zaiVKAddString, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("BufferLength", bufferLength),
           bytes("Buffer", buffer, bufferLength)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  c.check(selector >= 0, VKRC_SELECTOR_OUT_OF_RANGE);
  typedSelector(c, b, selector, ITEM_STRING);
  // The buffer is looked at only after the bag and the selector have passed; with a bad selector
  // and a bad buffer the caller hears about the selector.
  const VKLONG length = c.ok() ? takenLength(c, bufferLength, buffer) : 0;
  const VKLONG ccsid = c.ok() ? zai::systemValue(b, SYS_CCSID) : 0;
  // A bag whose character set item is -1 takes no strings. The value 0 used after an earlier
  // failure passes this test and leaves the first reason alone.
  c.check(ccsid != -1, VKRC_CODED_CHAR_SET_ID_ERROR);
  if (c.ok()) zaiAddString(b, selector, length, buffer, ccsid, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("BufferLength", bufferLength),
          bytes("Buffer", buffer, bufferLength)});
}

XCS_API void zaiVKAddInquiry(VKHBAG bag, VKLONG selector, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKAddInquiry);
  Call c("vkAddInquiry", fn25::zaiVKAddInquiry, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) {
    c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
    // Inquiries can only go into administration bags, which zaiCreateBag marks with the admin
    // flag.
    c.check(b->AdminFlag != 0, VKRC_BAG_WRONG_TYPE);
    // The range ends at 4000, which covers the integer and string selectors and leaves out those
    // of nested bags from 4001 on.
    c.check(selector >= 0 && (!b->CheckSelectorsFlag || (selector >= 1 && selector <= 4000)),
            VKRC_SELECTOR_OUT_OF_RANGE);
  }
  // The selector asked about becomes the value: asking for 2016 adds an integer item with selector
  // SEL_INQUIRY and value 2016. Several inquiries are thus several items with the same selector.
  if (c.ok()) zaiAddInteger(b, SEL_INQUIRY, selector, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector)});
}

XCS_API void zaiVKSetInteger(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKLONG itemValue,
                             VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKSetInteger);
  Call c("vkSetInteger", fn25::zaiVKSetInteger, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           in("ItemValue", itemValue)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  // The options item mirrors flags fixed at creation, so it is closed to change. Other system
  // items, such as the character set, may be set: zaiCheckSelector lets them pass.
  c.check(selector != SYS_BAG_OPTIONS, VKRC_SYSTEM_ITEM_NOT_ALTERABLE);
  typedSelector(c, b, selector, ITEM_INTEGER);
  // The index is not checked in this layer. The core rejects a bad one, and also an item of
  // another type.
  if (c.ok()) zaiSetInteger(b, selector, itemIndex, itemValue, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          in("ItemValue", itemValue)});
}

XCS_API void zaiVKSetString(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKLONG bufferLength,
                            const VKCHAR* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKSetString);
  Call c("vkSetString", fn25::zaiVKSetString, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           in("BufferLength", bufferLength), bytes("Buffer", buffer, bufferLength)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  c.check(selector != SYS_BAG_OPTIONS, VKRC_SYSTEM_ITEM_NOT_ALTERABLE);
  typedSelector(c, b, selector, ITEM_STRING);
  // The buffer is resolved before the core looks at the index and the bag's character set, so a
  // buffer fault is reported ahead of either.
  const VKLONG length = c.ok() ? takenLength(c, bufferLength, buffer) : 0;
  if (c.ok()) zaiSetString(b, selector, itemIndex, length, buffer, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          in("BufferLength", bufferLength), bytes("Buffer", buffer, bufferLength)});
}

XCS_API void zaiVKInquireInteger(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKLONG* itemValue,
                                 VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKInquireInteger);
  Call c("vkInquireInteger", fn25::zaiVKInquireInteger, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           out("ItemValue", itemValue)});
  zaiBAG* b = c.bag(bag);
  // With a wildcard the type is checked only on the item found, and an item of another type gives
  // VKRC_SELECTOR_WRONG_TYPE.
  if (!isWildcard(selector)) typedSelector(c, b, selector, ITEM_INTEGER);
  c.check(writable(itemValue, sizeof *itemValue), VKRC_ITEM_VALUE_ERROR);
  if (c.ok()) zaiInquireInteger(b, selector, itemIndex, itemValue, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          out("ItemValue", itemValue)});
}

XCS_API void zaiVKInquireString(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKLONG bufferLength,
                                VKCHAR* buffer, VKLONG* stringLength, VKLONG* codedCharSetId,
                                VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKInquireString);
  Call c("vkInquireString", fn25::zaiVKInquireString, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           in("BufferLength", bufferLength), outBytes("Buffer", buffer, bufferLength),
           out("StringLength", stringLength), out("CodedCharSetId", codedCharSetId)});
  zaiBAG* b = c.bag(bag);
  // Unlike the add and set calls, an output buffer has no -1 form, so every negative length is
  // refused.
  c.check(bufferLength >= 0, VKRC_BUFFER_LENGTH_ERROR);
  if (c.ok()) {
    // A buffer given must take BufferLength bytes (so none of length 0);
    // none given is only for length 0, to learn the string's length.
    c.check(buffer != nullptr ? writable(buffer, static_cast<std::uint64_t>(bufferLength))
                              : bufferLength == 0,
            VKRC_BUFFER_ERROR);
  }
  // The string length is always returned and needs a valid address; the character set is optional,
  // and null means it is not wanted.
  c.check(writable(stringLength, sizeof *stringLength), VKRC_STRING_LENGTH_ERROR);
  c.check(codedCharSetId == nullptr || writable(codedCharSetId, sizeof *codedCharSetId),
          VKRC_CODED_CHAR_SET_ID_ERROR);
  // The selector comes last here, after all the output addresses, so a bad address decides the
  // reason when both are wrong.
  if (!isWildcard(selector)) typedSelector(c, b, selector, ITEM_STRING);
  if (c.ok()) {
    zaiInquireString(b, selector, itemIndex, bufferLength, buffer, stringLength, codedCharSetId,
                     compCode, reason);
  }
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          in("BufferLength", bufferLength), outBytes("Buffer", buffer, bufferLength),
          out("StringLength", stringLength), out("CodedCharSetId", codedCharSetId)});
}

XCS_API void zaiVKInquireBag(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKHBAG* itemValue,
                             VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKInquireBag);
  Call c("vkInquireBag", fn25::zaiVKInquireBag, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           out("ItemValue", itemValue)});
  zaiBAG* b = c.bag(bag);
  // The output word is checked before the selector, the reverse of zaiVKInquireInteger: with both
  // wrong, the reason is VKRC_ITEM_VALUE_ERROR.
  c.check(writable(itemValue, sizeof *itemValue), VKRC_ITEM_VALUE_ERROR);
  if (!isWildcard(selector)) typedSelector(c, b, selector, ITEM_BAG);
  if (c.ok()) zaiInquireBag(b, selector, itemIndex, itemValue, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          out("ItemValue", itemValue)});
}

XCS_API void zaiVKInquireItemInfo(VKHBAG bag, VKLONG selector, VKLONG itemIndex,
                                  VKLONG* outSelector, VKLONG* itemType, VKLONG* compCode,
                                  VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKInquireItemInfo);
  Call c("vkInquireItemInfo", fn25::zaiVKInquireItemInfo, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
           out("OutSelector", outSelector), out("ItemType", itemType)});
  zaiBAG* b = c.bag(bag);
  // The test for null is needed because anySelector reads the bag's flag and the argument checks
  // go on after a refused handle.
  if (b != nullptr) anySelector(c, b, selector);
  c.check(writable(outSelector, sizeof *outSelector), VKRC_OUT_SELECTOR_ERROR);
  c.check(writable(itemType, sizeof *itemType), VKRC_ITEM_TYPE_ERROR);
  if (c.ok()) zaiInquireItemInfo(b, selector, itemIndex, outSelector, itemType, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex),
          out("OutSelector", outSelector), out("ItemType", itemType)});
}

XCS_API void zaiVKCountItems(VKHBAG bag, VKLONG selector, VKLONG* itemCount, VKLONG* compCode,
                             VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKCountItems);
  Call c("vkCountItems", fn25::zaiVKCountItems, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), out("ItemCount", itemCount)});
  zaiBAG* b = c.bag(bag);
  c.check(writable(itemCount, sizeof *itemCount), VKRC_ITEM_COUNT_ERROR);
  // Wildcards are allowed: SEL_ANY counts the system items as well, so a new bag gives 8, while
  // SEL_ANY_USER gives 0.
  if (b != nullptr) anySelector(c, b, selector);
  if (c.ok()) *itemCount = zaiCountItems(b, 0, selector);
  c.exit({in("Bag", bag), in("Selector", selector), out("ItemCount", itemCount)});
}

XCS_API void zaiVKDeleteItem(VKHBAG bag, VKLONG selector, VKLONG itemIndex, VKLONG* compCode,
                             VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKDeleteItem);
  Call c("vkDeleteItem", fn25::zaiVKDeleteItem, compCode, reason);
  c.entry({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) {
    c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
    const bool anyOrUser = selector == SEL_ANY || selector == SEL_ANY_USER;
    // A wildcard must come with a definite index, so one call can remove one item of any kind but
    // cannot empty the bag.
    c.check(!anyOrUser || (itemIndex != INDEX_NONE && itemIndex != INDEX_ALL), VKRC_INDEX_ERROR);
    // SEL_ANY_SYSTEM and the single system selectors are refused here. With SEL_ANY the index may
    // still hit a system item, which the core then refuses to delete.
    c.check(selector >= 0 || anyOrUser, VKRC_SELECTOR_OUT_OF_RANGE);
    c.check(selector < 0 || !b->CheckSelectorsFlag || (selector >= 1 && selector <= 6000),
            VKRC_SELECTOR_OUT_OF_RANGE);
  }
  // The force argument is 0, so the core's rules about system items and reply bags apply.
  if (c.ok()) zaiDeleteItem(b, selector, itemIndex, 0, compCode, reason);
  c.exit({in("Bag", bag), in("Selector", selector), in("ItemIndex", itemIndex)});
}

XCS_API void zaiVKClearBag(VKHBAG bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKClearBag);
  Call c("vkClearBag", fn25::zaiVKClearBag, compCode, reason);
  c.entry({in("Bag", bag)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  // The bag keeps its handle, its owner and its options. Its system items return to their starting
  // values, so a character set given earlier is lost.
  if (c.ok()) zaiClearBag(b, compCode, reason);
  c.exit({in("Bag", bag)});
}

XCS_API void zaiVKTruncateBag(VKHBAG bag, VKLONG itemCount, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKTruncateBag);
  Call c("vkTruncateBag", fn25::zaiVKTruncateBag, compCode, reason);
  c.entry({in("Bag", bag), in("ItemCount", itemCount)});
  zaiBAG* b = c.bag(bag);
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  // Only the sign is checked here; a count above the number of user items is refused by the core
  // with the same reason.
  c.check(itemCount >= 0, VKRC_ITEM_COUNT_ERROR);
  if (c.ok()) zaiTruncateBag(b, itemCount, compCode, reason);
  c.exit({in("Bag", bag), in("ItemCount", itemCount)});
}

XCS_API void zaiVKPad(const VKCHAR* string, VKLONG bufferLength, VKCHAR* buffer, VKLONG* compCode,
                      VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKPad);
  Call c("vkPad", fn25::zaiVKPad, compCode, reason);
  c.entry({bytes("String", string, -1), in("BufferLength", bufferLength),
           outBytes("Buffer", buffer, bufferLength)});
  c.check(bufferLength >= 0, VKRC_BUFFER_LENGTH_ERROR);
  c.check(bufferLength == 0 || writable(buffer, static_cast<std::uint64_t>(bufferLength)),
          VKRC_BUFFER_ERROR);
  std::uint64_t length = 0;
  // A null string is allowed and leaves the length at 0, so the whole buffer is filled with
  // blanks.
  if (c.ok() && string != nullptr) {
    c.check(terminatedLength(string, &length) == Terminated::Found, VKRC_STRING_ERROR);
  }
  if (c.ok()) {
    const auto field = static_cast<std::uint64_t>(bufferLength);
    const std::uint64_t copied = length < field ? length : field;
    // The string may overlap the buffer, or be the buffer itself, so it is moved and not copied.
    // "ABC" into 5 bytes becomes "ABC" and two blanks; "ABCDEF" becomes "ABCDE" with a warning. No
    // terminator is written.
    if (copied > 0 && string != buffer) memmove(buffer, string, copied);
    if (field > copied) memset(buffer + copied, ' ', field - copied);
    if (length > field) {
      *compCode = VKCC_WARNING;
      *reason = VKRC_STRING_TRUNCATED;
    }
  }
  // The string is only named as an input here and not read again, which matters when it was padded
  // in place and has lost its terminator.
  c.exit({bytes("String", string, -1), in("BufferLength", bufferLength),
          outBytes("Buffer", buffer, bufferLength)});
}

XCS_API void zaiVKTrim(VKLONG bufferLength, const VKCHAR* buffer, VKCHAR* string, VKLONG* compCode,
                       VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKTrim);
  Call c("vkTrim", fn25::zaiVKTrim, compCode, reason);
  // The sum is made in 64 bits, so the largest buffer length plus 1 does not overflow.
  c.entry({in("BufferLength", bufferLength), bytes("Buffer", buffer, bufferLength),
           outBytes("String", string, bufferLength + std::int64_t{1})});
  c.check(bufferLength >= 0, VKRC_BUFFER_LENGTH_ERROR);
  c.check(bufferLength == 0 || readable(buffer, static_cast<std::uint64_t>(bufferLength)),
          VKRC_BUFFER_ERROR);
  if (c.ok()) {
    // The output must hold the whole untrimmed buffer and a terminator, whatever is trimmed later:
    // a buffer of 4 needs 5 writable bytes.
    c.check(writable(string, static_cast<std::uint64_t>(bufferLength) + 1), VKRC_STRING_ERROR);
  }
  std::uint64_t kept = 0;
  if (c.ok()) {
    // Everything is moved first and trimmed in the output, so a separate input buffer stays
    // unchanged. "AB" and two blanks leave kept at 2 and the terminator in the third byte; a
    // buffer of blanks gives an empty string.
    kept = static_cast<std::uint64_t>(bufferLength);
    if (kept > 0 && string != buffer) memmove(string, buffer, kept);
    // Only blanks go: other white space and zero bytes stay.
    while (kept > 0 && string[kept - 1] == ' ') --kept;
    string[kept] = '\0';
  }
  // Shows the kept characters and the terminator, not the remains of the blanks behind them.
  c.exit({in("BufferLength", bufferLength), bytes("Buffer", buffer, bufferLength),
          outBytes("String", string, static_cast<std::int64_t>(kept) + 1)});
}

// ---------------------------------------------------------------------------
// Bags on queues.  The descriptors and options go to the verbs as they are,
// which check them again.
// ---------------------------------------------------------------------------

XCS_API void zaiVKExecute(VKHCONN hconn, VKLONG command, VKHBAG optionsBag, VKHBAG requestBag,
                          VKHBAG replyBag, VKHOBJ requestq, VKHOBJ replyq, VKLONG* compCode,
                          VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKExecute);
  Call c("vkExecute", fn25::zaiVKExecute, compCode, reason);
  // One list serves both blocks, since all of these are plain input values that the call does not
  // change.
  const auto args = {in("Hconn", hconn),           in("Command", command),
                     in("OptionsBag", optionsBag),   in("RequestBag", requestBag),
                     in("ReplyBag", replyBag),       in("Requestq", requestq),
                     in("Replyq", replyq)};
  c.entry(args);
  // The options and reply bags may be left out with BAG_HANDLE_NONE and then reach the operation
  // as null. The request bag has no such test, and c.bag refuses that handle.
  zaiBAG* options = optionsBag != BAG_HANDLE_NONE ? c.bag(optionsBag) : nullptr;
  zaiBAG* request = c.bag(requestBag);
  zaiBAG* reply = replyBag != BAG_HANDLE_NONE ? c.bag(replyBag) : nullptr;
  // A reply bag is the library's: it is never cleared and filled again.
  if (reply != nullptr) c.check(!reply->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  if (c.ok()) {
    zai::execute(hconn, command, options, request, reply, requestq, replyq, compCode, reason);
  }
  c.exit(args);
}

XCS_API void zaiVKPutBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKPMO* putMsgOpts, VKHBAG bag,
                         VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKPutBag);
  Call c("vkPutBag", fn25::zaiVKPutBag, compCode, reason);
  const auto args = {in("Hconn", hconn), in("Hobj", hobj),
                     bytes("Msgdesc", msgDesc, VKMD_LENGTH_1),
                     note("Putmsgopts    : Refer to VKPUT"), in("Bag", bag)};
  c.entry(args);
  zaiBAG* b = c.bag(bag);
  // Read access is needed for the trace and the checks below, write access because the verb gets
  // the same descriptor.
  c.check(readable(msgDesc, VKMD_LENGTH_1) && writable(msgDesc, VKMD_LENGTH_1), VKRC_MD_ERROR);
  // The descriptor's fields are arguments of the checks and would be read before check() could
  // look at an earlier failure; without this test a bad address would be followed.
  if (c.ok()) {
    c.check(msgDesc->Encoding == VKENC_NATIVE, VKRC_ENCODING_NOT_SUPPORTED);
    c.check(zai::isPCFFormat(msgDesc->Format), VKRC_FORMAT_NOT_SUPPORTED);
  }
  if (c.ok()) zai::putBag(hconn, hobj, msgDesc, putMsgOpts, b, compCode, reason);
  c.exit(args);
}

XCS_API void zaiVKGetBag(VKHCONN hconn, VKHOBJ hobj, VKMD* msgDesc, VKGMO* getMsgOpts, VKHBAG bag,
                         VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKGetBag);
  Call c("vkGetBag", fn25::zaiVKGetBag, compCode, reason);
  const auto args = {in("Hconn", hconn), in("Hobj", hobj), outBytes("Msgdesc", msgDesc, 96),
                     note("Getmsgopts    : Refer to VKGET"), in("Bag", bag)};
  c.entry(args);
  // Without a bag the operation gets null, and the test for a system bag is skipped.
  zaiBAG* b = bag != BAG_HANDLE_NONE ? c.bag(bag) : nullptr;
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  // Only this much of the two structures is looked at here: 96 bytes of the descriptor and the
  // first 12 of the options, which are enough for the fields read below.
  constexpr std::uint64_t kDescriptorSeen = 96, kOptionsSeen = 12;
  c.check(readable(msgDesc, kDescriptorSeen), VKRC_MD_ERROR);
  // The options are read here and, without a bag, changed for the get.
  c.check(readable(getMsgOpts, kOptionsSeen) && writable(getMsgOpts, kOptionsSeen),
          VKRC_GMO_ERROR);
  if (c.ok()) {
    // The encoding matters only when conversion is asked for; without that option any encoding
    // passes.
    c.check((getMsgOpts->Options & VKGMO_CONVERT) == 0 || msgDesc->Encoding == VKENC_NATIVE,
            VKRC_ENCODING_NOT_SUPPORTED);
    c.check((getMsgOpts->Options & VKGMO_ACCEPT_TRUNCATED_MSG) == 0, VKRC_OPTIONS_ERROR);
  }
  if (c.ok()) zai::getBag(hconn, hobj, msgDesc, getMsgOpts, b, compCode, reason);
  c.exit(args);
}

XCS_API void zaiVKBufferToBag(VKHBAG optionsBag, VKLONG bufferLength, const void* buffer,
                              VKHBAG dataBag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKBufferToBag);
  Call c("vkBufferToBag", fn25::zaiVKBufferToBag, compCode, reason);
  const auto args = {in("OptionsBag", optionsBag), in("BufferLength", bufferLength),
                     bytes("Buffer", buffer, bufferLength), in("DataBag", dataBag)};
  c.entry(args);
  // No options bag is supported: any handle other than BAG_HANDLE_NONE is refused, even that of a
  // live bag.
  c.check(optionsBag == BAG_HANDLE_NONE, VKRC_OPTIONS_ERROR);
  c.check(bufferLength >= 0, VKRC_BUFFER_LENGTH_ERROR);
  c.check(bufferLength == 0 || readable(buffer, static_cast<std::uint64_t>(bufferLength)),
          VKRC_BUFFER_ERROR);
  // The data bag is checked after the buffer, so a bad buffer hides a bad handle.
  zaiBAG* b = c.bag(dataBag);
  // A bag filled by the library is refused as a target, as it is in the calls that change items.
  if (b != nullptr) c.check(!b->SystemFlag, VKRC_SYSTEM_BAG_NOT_ALTERABLE);
  if (c.ok()) zaiPCFMsgToBag(bufferLength, buffer, b, compCode, reason);
  c.exit(args);
}

XCS_API void zaiVKBagToBuffer(VKHBAG optionsBag, VKHBAG dataBag, VKLONG bufferLength, void* buffer,
                              VKLONG* dataLength, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiVKBagToBuffer);
  Call c("vkBagToBuffer", fn25::zaiVKBagToBuffer, compCode, reason);
  const auto args = {in("OptionsBag", optionsBag), in("DataBag", dataBag),
                     in("BufferLength", bufferLength), outBytes("Buffer", buffer, bufferLength),
                     out("DataLength", dataLength)};
  c.entry(args);
  c.check(optionsBag == BAG_HANDLE_NONE, VKRC_OPTIONS_ERROR);
  // A length of 0 or below passes without a look at the buffer and goes on to zaiBagToPCFMsg as it
  // is.
  c.check(bufferLength <= 0 || writable(buffer, static_cast<std::uint64_t>(bufferLength)),
          VKRC_BUFFER_ERROR);
  c.check(writable(dataLength, sizeof *dataLength), VKRC_DATA_LENGTH_ERROR);
  zaiBAG* b = c.bag(dataBag);
  if (c.ok()) {
    // The conversion also returns a message type and a format; this call has no parameters for
    // them, so they end here.
    VKLONG messageType = 0;
    char format[8];
    zaiBagToPCFMsg(b, zai::systemValue(b, SYS_COMMAND), bufferLength, buffer, dataLength,
                   &messageType, format, compCode, reason);
  }
  c.exit(args);
}
