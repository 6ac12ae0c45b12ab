// The message display that every control command carries (ooo.h): the
// substitution of kernel codes and public reasons by command messages, the
// display on standard error or into an error log, and the messages that
// name an object.  Nothing here fails a command: every entry but the object
// message returns 0 whatever the display did.
#include <cstdio>
#include <cstring>

#include "ooo.h"
#include "xcslrc.h"
#include "zsq.h"

namespace {

struct Substitution {
  u32 Received;
  u32 Shown;
};

// Only these forms are substituted: the bare reasons 2042, 2058, 2059,
// 2071, 2101, 2102, 2162 and 2195 are shown as they are.
constexpr Substitution kSubstitutions[] = {
    {2035, 0x20007077},       {0x208007F3, 0x20007077}, {2063, 0x20007047},
    {0x2080080F, 0x20007047}, {0x20800893, 0x20007047}, {2085, 0x20007085},
    {0x20800825, 0x20007085}, {2292, 0x20007026},       {0x208008F4, 0x20007026},
    {0x208007FA, 0x20007088}, {0x2080080A, 0x20007048}, {0x2080080B, 0x20007028},
    {0x20800817, 0x20007045}, {0x20800835, 0x20007084}, {0x20800836, 0x20007083},
    {0x20800872, 0x20007031},
};

u32 substitute(u32 message) {
  for (const Substitution& s : kSubstitutions) {
    if (s.Received == message) return s.Shown;
  }
  return message;
}

struct KindWord {
  u32 Type;
  const char* Word;
};
constexpr KindWord kKindWords[] = {
    {1, "queue"},          {2, "process"},    {4, "qmgr"},
    {32, "catalogue"},     {512, "syncfile"}, {1024, "namelist"},
    {0x10001, "qlocal"},   {0x20001, "qremote"}, {0x40001, "qalias"},
    {0x80001, "qmodel"},
};

constexpr u32 kObjectWithText = 0x7086;

// How the services would lay the text out on standard error: no prefix for
// information and warnings.
u32 stderrType(u32 shown) {
  const u32 top = shown >> 24;
  return (top == 0x00 || top == 0x10 ? xcsMSG_NO_PREFIX : xcsMSG_PREFIX) | xcsMSG_BREAK_LINES;
}

bool catalogueUnusable(xcsRC rc) {
  return rc == xecE_E_MSG_FILE_NOT_LOADED || rc == xecE_E_MSG_FILE_CORRUPTED;
}

// The display: 0 when the catalogue gave the text.  Without a catalogue
// nothing is shown here: the services would show a text of their own about
// the catalogue instead of the number.
xcsRC display(u32 shown, XMSA inserts) {
  char text[4096];
  const xcsRC rc = xcsGetMessage(shown, stderrType(shown), inserts, text, sizeof text, nullptr,
                                 nullptr);
  if (catalogueUnusable(rc)) return rc;
  return xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, shown, inserts, xcsDEST_STDERR);
}

}  // namespace

XCS_API void oooEnsureThreadBlock(void) {
  if (xihThreadBlock() == nullptr) (void)xppInitialize();
}

XCS_API xcsRC oooDisplayMessage(u32 message, XMSA inserts) {
  XTR_FUNCTION(fn32::oooDisplayMessage);
  XTR_PARMS("Message(%#x)", message);
  oooEnsureThreadBlock();
  const u32 shown = substitute(message);
  if (display(shown, inserts) != 0) {
    // The operator still sees the number.
    fprintf(stderr, "KTL%-4.4x\n", shown & 0xFFFF);
    fflush(stderr);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC oooStoreMsgInErrLog(HSUBPOOL subpool, u32 message, XMSA inserts) {
  XTR_FUNCTION(fn32::oooStoreMsgInErrLog);
  XTR_PARMS("Message(%#x)", message);
  (void)xcsDisplayMessageForSubpool(subpool, substitute(message), inserts, xcsDEST_LOG_16);
  XTR_RETURN(0);
}

XCS_API xcsRC oooDisplayObjMessage(u32 message, LOS* object, char* text) {
  XTR_FUNCTION(fn32::oooDisplayObjMessage);
  XTR_PARMS("Message(%#x) Type(%#x)", message, object != nullptr ? object->ObjectType : 0);
  const char* kind = nullptr;
  for (const KindWord& k : kKindWords) {
    if (object != nullptr && k.Type == object->ObjectType) kind = k.Word;
  }
  if (kind == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  char name[sizeof object->ObjectName + 1];
  memcpy(name, object->ObjectName, sizeof object->ObjectName);
  name[sizeof object->ObjectName] = '\0';
  if (char* blank = strchr(name, ' ')) *blank = '\0';
  const char* third = nullptr;
  if (message == kObjectWithText && text != nullptr) {
    if (char* blank = strchr(text, ' ')) *blank = '\0';
    third = text;
  }
  XTR_RETURN(oooDisplayMessage(message, xcsMakeInserts(0, 0, name, kind, third)));
}
