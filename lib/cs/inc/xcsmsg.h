// Numbered messages: the message catalogue ktl.cat and the error logs
// KTLERR01.LOG to KTLERR03.LOG.
//
// A message id is a return code: its low 16 bits, as four hexadecimal
// digits, are the number shown as KTLnnnn.  How numbers map onto the
// catalogue is written down beside the catalogue source (lib/cs/msg).
#pragma once

#include <nl_types.h>

#include "xcshandles.h"
#include "xcstrace.h"

// Message type (second argument of xcsGetMessage): the low two bits choose
// the prefix, the others change the layout.
inline constexpr u32 xcsMSG_PREFIX = 2;          // "KTLnnnn: " before the text
inline constexpr u32 xcsMSG_NO_PREFIX = 3;
inline constexpr u32 xcsMSG_STRIP_NEWLINE = 0x4;  // drop each part's final newline
inline constexpr u32 xcsMSG_BREAK_LINES = 0x8;    // break lines longer than 79 columns
inline constexpr u32 xcsMSG_IGNORED_BIT = 0x10;

// Destinations of xcsDisplayMessageForSubpool.
inline constexpr u32 xcsDEST_LOG_1 = 0xF0000001;
inline constexpr u32 xcsDEST_LOG_2 = 0xF0000002;
inline constexpr u32 xcsDEST_LOG_4 = 0xF0000004;
inline constexpr u32 xcsDEST_LOG_8 = 0xF0000008;
inline constexpr u32 xcsDEST_LOG_16 = 0xF0000010;
inline constexpr u32 xcsDEST_LOG_NO_DATE = 128;
inline constexpr u32 xcsDEST_STDERR_DATED = 0xF0000040;
inline constexpr u32 xcsDEST_STDERR = 32;

// Part separator inside a catalogue text: message, explanation, action.
inline constexpr char xcsMSG_PART_SEPARATOR = '\x14';

XCS_API nl_catd xcsCatopen(const char* name, int flag);
XCS_API xcsRC xcsGetMessage(u32 id, u32 type, XMSA inserts, char* buffer, u32 length,
                            char** explanation, char** action);
XCS_API xcsRC xcsDisplayMessageForSubpool(HSUBPOOL subpool, u32 id, XMSA inserts,
                                          u32 destination);
XCS_API xcsRC xcsDisplayYesNoMessage(HSUBPOOL subpool, u32 id, XMSA inserts);
XCS_API xcsRC xcsGetCopyright(char* buffer, u32 length);
XCS_API xcsRC xcsDisplayCopyright(void);
XCS_API xcsRC xeeInitialize(void* unused);
