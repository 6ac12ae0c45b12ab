// Message catalogue and error logs.
// PLACEHOLDER: no catalogue is read and nothing is logged until this unit is
// built; a message reads as its number.
#include <cstdio>

#include "xcsint.h"

XCS_API xcsRC xcsGetMessage(u32 id, u32, XMSA, char* buffer, u32 length, char** explanation,
                            char** action) {
  if (buffer != nullptr && length > 0) {
    snprintf(buffer, length, "KTL%04X", id & 0xFFFF);
    if (explanation != nullptr) *explanation = buffer + (length > 8 ? 8 : length - 1);
    if (action != nullptr) *action = buffer + (length > 8 ? 8 : length - 1);
  }
  return 0;
}

XCS_API xcsRC xcsDisplayMessageForSubpool(HSUBPOOL, u32, XMSA, u32) { return 0; }
