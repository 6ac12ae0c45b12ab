// Trace control area, trace lock and trace file.
//
// The trace-on and trace-off commands switch trace per queue manager by
// writing the shared control area "XTTS" under the machine-wide trace lock;
// every process derives its option mask and file-size limit from the area
// and writes its records to <data root>/trace/KTL<pid>.TRC, renamed to .TRS
// and started again when it reaches the limit.
#pragma once

#include "xcsbase.h"

// One queue manager with trace on.  Free when Name is empty.
//   offset 0  char[56] queue manager name, NUL-terminated
//         56  u32 option mask
//         60  u32 size limit in bytes, 0 = none
//         64  u32 reserved (trace-off writes 0)
struct xtrTraceControlEntry {
  char Name[56];
  u32 Options;
  u32 SizeLimit;
  u32 Reserved;
};
static_assert(sizeof(xtrTraceControlEntry) == 68);

// The 1000-byte shared segment.
//   offset   0  char[4] "XTTS"
//            4  u32 global options, applied to every process
//            8  u32 reserved
//           12  9 entries of 68 bytes
//          624  unused
//          996  u32 change counter: incremented before and after every change
inline constexpr u32 xtrCONTROL_ENTRIES = 9;
// Written by its owner and group (root or the installation's user, and the
// installation's group), read by every process.
inline constexpr int xtrCONTROL_MODE = 0664;
// Trace files: the owner writes, the installation's group reads.
inline constexpr int xtrFILE_MODE = 0640;
// The size limit of a process's trace file when the area gives none.
inline constexpr u32 xtrDEFAULT_SIZE_LIMIT = 100000000;
inline constexpr u32 xtrCONTROL_SIZE = 1000;
struct xtrTraceControl {
  char EyeCatcher[4];
  u32 GlobalOptions;
  u32 Reserved;
  xtrTraceControlEntry Entries[xtrCONTROL_ENTRIES];
  char Unused[xtrCONTROL_SIZE - 12 - xtrCONTROL_ENTRIES * sizeof(xtrTraceControlEntry) - 4];
  u32 ChangeCounter;
};
static_assert(sizeof(xtrTraceControl) == xtrCONTROL_SIZE);
static_assert(offsetof(xtrTraceControl, Entries) == 12);
static_assert(offsetof(xtrTraceControl, ChangeCounter) == 996);

// Fixed trace record (trchkgt), 32 bytes, native byte order.
//   0 u32 (hook & 0xFFF00000) | 0x000E0018   4 u32 type << 24 | word & 0xFFFFFF
//   8 u32 seconds  12 u32 microseconds  16..28 u32 d1..d4
struct xtrFixedRecord {
  u32 Hook;
  u32 TypeWord;
  u32 Seconds;
  u32 Microseconds;
  u32 Data[4];
};
static_assert(sizeof(xtrFixedRecord) == 32);

// Head of a variable trace record (trcgent), followed by the data and zero
// padding to a multiple of 4.  The low 16 bits of Hook count the bytes after
// the first two words, padding excluded.
//   0 u32 hook | (16 + length)  4 u32 type word  8 u32 seconds
//  12 u32 microseconds  16 u32 process id  20 u32 thread number (0: none)
struct xtrVariableHead {
  u32 Hook;
  u32 TypeWord;
  u32 Seconds;
  u32 Microseconds;
  u32 ProcessId;
  u32 ThreadNumber;
};
static_assert(sizeof(xtrVariableHead) == 24);

// The longest data a variable record can carry: its length word is 16 bits.
inline constexpr u32 xtrMAX_VARIABLE_DATA = 0xFFFF - 16;

XCS_API xcsRC xtrGetTraceLock(void);
XCS_API xcsRC xtrReleaseTraceLock(void);
XCS_API xcsRC xtrAccessCtlMem(void);
XCS_API xcsRC xtrReleaseCtlMem(void);
// The area as xtrAccessCtlMem attached it for writing; null while it is not
// attached or attached read-only.  The trace commands change it through
// this, under the trace lock.
XCS_API xtrTraceControl* xtrWritableCtlMem(void);
XCS_API xcsRC xtrReportCtlMem(void);
XCS_API xcsRC xtrAccessTraceControl(void);
XCS_API xcsRC xtrEstablishTraceStatus(void);
XCS_API xcsRC xtrForceEstablishTraceStatus(void);
XCS_API void xtrSetUpTrace(void);
XCS_API xcsRC xtrOpenTraceFile(void);
XCS_API xcsRC xtrCloseTraceFile(void);
XCS_API xcsRC xtrCheckTraceFile(void);
XCS_API xcsRC xtrCopyTraceFile(void);
