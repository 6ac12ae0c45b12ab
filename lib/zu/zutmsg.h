// What the kernel and the queue layer both read from a message descriptor
// the same way: the report class a message is found by.
#pragma once

#include "xcsbase.h"

// The report class of a message, as a selective waiter, a handle's group
// state and the queue's message index all record it, so that one compares
// equal to the other: 0 not a report (MsgType other than 4); for a report
// by Feedback, 2 expiry (258), 3 arrival (259), 4 delivery (260), 1 any
// other.  The descriptor's signed fields are read as their 32 bits.
constexpr u8 zutReportClass(u32 msgType, u32 feedback) {
  if (msgType != 4) return 0;
  switch (feedback) {
    case 258: return 2;
    case 259: return 3;
    case 260: return 4;
    default: return 1;
  }
}
