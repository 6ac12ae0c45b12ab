// The channel layer's error block (rrx.h): recording keeps the first
// serious error of a channel and lets a later one replace a warning;
// reporting writes the held message, with its inserts, and clears it.
#include <algorithm>
#include <cstring>

#include "rrx.h"

namespace {

// The top byte of a message id is its class: 0x10000123 masks to 0x10000000 and counts as a
// warning, while 0x20000123 does not.
constexpr u32 kClassMask = 0xFF000000;
constexpr u32 kWarning = 0x10000000;
constexpr u32 kInternal = 0x00800000;

// One insert: at most 255 characters (253 in parentheses), trailing
// blanks and NULs cut.
void charInsert(const char* text, i32 length, RERRText* to) {
  to->Length = 0;
  to->Text[0] = '\0';
  if (text == nullptr || length == 0) return;
  // A length of -2 asks for parentheses; any other negative length means text up to its NUL. The
  // limit of 253 leaves room for both parentheses, so the result stays within the 255 that the u8
  // Length can hold.
  const bool parens = length == -2;
  const size_t limit = parens ? 253 : 255;
  size_t n = length < 0 ? strnlen(text, limit) : std::min<size_t>(static_cast<size_t>(length), limit);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  size_t at = 0;
  if (parens) to->Text[at++] = '(';
  memcpy(to->Text + at, text, n);
  at += n;
  if (parens) to->Text[at++] = ')';
  to->Text[at] = '\0';
  to->Length = static_cast<u8>(at);
}

}  // namespace

XCS_API xcsRC rrxError(RERR* block, u32 messageId, u32 number1, u32 number2, i32 length1,
                       const char* text1, i32 length2, const char* text2, i32 length3,
                       const char* text3) {
  XTR_FUNCTION(fn20::rrxError);
  // An error already held is left untouched, while a warning gives way to whatever comes next,
  // even another warning.
  if (block->ReturnCode == 0 || (block->ReturnCode & kClassMask) == kWarning) {
    block->ReturnCode = messageId;
    block->Number1 = number1;
    block->Number2 = number2;
    charInsert(text1, length1, &block->Text1);
    charInsert(text2, length2, &block->Text2);
    charInsert(text3, length3, &block->Text3);
  }
  // The trace shows the block as it now stands, which may be the earlier error and not the one
  // passed in.
  XTR_PARMS("RetCode = %0lx, rc1 = %d, rc2 = %d, Comment1 = '%s', Comment2 = '%s', Comment3= '%s'",
            static_cast<unsigned long>(block->ReturnCode), block->Number1, block->Number2,
            block->Text1.Text, block->Text2.Text, block->Text3.Text);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC rrxReportError(HSUBPOOL subpool, RERR* block, u32 destination) {
  XTR_FUNCTION(fn20::rrxReportError);
  if (block->ReturnCode == 0) XTR_RETURN(xcsOK);
  u32 shown = block->ReturnCode;
  u32 number1 = block->Number1;
  // An id with this bit is not shown itself: it becomes the first number of the general message,
  // in place of the held Number1.
  if ((shown & kInternal) != 0) {
    number1 = shown;
    shown = rrcE_UNEXPECTED_RETURN_CODE;
  }
  const XMSA inserts = xcsMakeInserts(number1, block->Number2, block->Text1.Text,
                                      block->Text2.Text, block->Text3.Text);
  xcsRC rc = 0;
  if (destination == 0) {
    rc = xcsDisplayMessageForSubpool(subpool, shown, inserts, xcsDEST_LOG_2);
  } else {
    rc = xcsDisplayMessageForSubpool(subpool, shown, inserts, xcsDEST_STDERR_DATED);
    rc = xcsDisplayMessageForSubpool(subpool, shown, inserts, destination);
  }
  // Clearing the code alone is enough, since rrxError tests only that and then rewrites the
  // numbers and texts.
  block->ReturnCode = 0;
  XTR_RETURN(rc);
}
