// The message display of the control commands: every command talks to the
// operator only through numbered messages, shown on standard error without
// a date, or written to a queue manager's error log.  A few kernel codes and
// public reasons are shown as a command message of their own (the table in
// ktlooodm.cpp); every other number is shown as it is.  The display never
// fails a command: a text the catalogue cannot give becomes the line
// "KTLnnnn" with the shown number.
#pragma once

#include "xcs.h"

// The object selector (its layout in the kernel's and the interface
// library's headers alike).
struct LOS;

// A command refused before it starts the common services still shows its
// message: this gives the calling thread the services' thread block (private
// memory only, nothing read or made), without which a display is recorded
// as coming from an unknown thread.
XCS_API void oooEnsureThreadBlock(void);
// 0 always.
XCS_API xcsRC oooDisplayMessage(u32 message, XMSA inserts);
// The same number, with date and time, into the subpool's error log
// (the machine's for the mini subpool); nothing on the screen.  0 always.
XCS_API xcsRC oooStoreMsgInErrLog(HSUBPOOL subpool, u32 message, XMSA inserts);
// message with text 1 the object's name, text 2 its kind word and, for
// 0x7086 only, text 3 text cut at its first blank (in place).  0x20800893
// and nothing shown for a type without a kind word; otherwise 0.
XCS_API xcsRC oooDisplayObjMessage(u32 message, LOS* object, char* text);
