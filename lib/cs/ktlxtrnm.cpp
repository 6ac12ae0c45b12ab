// Function-name and return-code name tables.
// PLACEHOLDER: tables come with the name-table unit.
#include <cstdio>
#include <cstring>

#include "xcsint.h"

XCS_DATA_DEF const xtrRetPair xtrRetList[] = {
    {0, "OK"},
#define XRC(name, value) {value, #name},
#include "names/rc_xec.def"
#undef XRC
    {0xFFFFFFFFu, "Unknown"},
};

XCS_API xcsRC xtrGetFunction(u32, u16, const char**) { return xecT_E_INVALID_FUNCTION; }
XCS_API const char* xtr_fname(u16 component, u16 index, char* buffer) {
  sprintf(buffer, "Unknown(%d,%d)", component, index);
  return buffer;
}
XCS_API char* xtrFormatRC(char* buffer, u32 rc) {
  for (const xtrRetPair* p = xtrRetList;; ++p) {
    if (p->Code == rc && p->Code != 0xFFFFFFFFu) {
      strcpy(buffer, p->Name);
      return buffer;
    }
    if (p->Code == 0xFFFFFFFFu) break;
  }
  sprintf(buffer, "Unknown(%X)", rc);
  return buffer;
}
