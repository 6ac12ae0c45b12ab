// Log sequence numbers and the log page.
//
// An LSN is the byte position of a byte in the log stream: an unsigned
// 64-bit value stored big-endian (byte 0 most significant), so LSNs compare
// as byte strings and read the same on every machine.  The stream is cut
// into 4096-byte pages (LogPage below), so the page that holds an LSN starts
// at the LSN with its low 12 bits cleared.  The format, with a worked
// example, is written down in doc/log_format.md.
//
// The vklp operations are the logger's own arithmetic: no trace, no lock,
// never a failure.  hlgCompareLSNs is the traced entry for other components.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#include "hlgint.h"

struct LSN {
  u8 Byte[8];
};
static_assert(sizeof(LSN) == 8);

inline constexpr u32 vklpPAGE_SIZE = 4096;
inline constexpr u32 vklpPAGE_HEADER = 14;
inline constexpr u32 vklpPAGE_TRAILER = 4;
inline constexpr u32 vklpPAGE_DATA = vklpPAGE_SIZE - vklpPAGE_HEADER - vklpPAGE_TRAILER;  // 4078
// Extent page i lies at file offset vklpEXTENT_HEADER + i * 4096.
inline constexpr u32 vklpEXTENT_HEADER = 8192;
// Extent numbers run from 0 and wrap here; names carry seven digits.
inline constexpr u32 vklpEXTENT_NUMBERS = 10000000;

// Page flags.
inline constexpr u8 vklpPAGE_FULL = 1;   // no more data may be appended
inline constexpr u8 vklpPAGE_STALE = 2;  // written; cleared before its next use

// One page of the log, in the buffer and on disk.
//   offset    0 u16 LE BytesUsed          data bytes in the page, 0..4078
//             2 u16 LE FirstRecordOffset  page offset of the first record that
//                                         begins here; 0 when none does
//             4 u8     Flags              vklpPAGE_*
//             5 u8     Reserved           0
//             6 LSN    PageLsn            LSN of the last data byte
//            14 u8[4078] Data             records, back to back, continued
//                                         across pages
//          4092 u32 LE Checksum           set by the page writer
struct LogPage {
  u16 BytesUsed;
  u16 FirstRecordOffset;
  u8 Flags;
  u8 Reserved;
  LSN PageLsn;
  u8 Data[vklpPAGE_DATA];
  u32 Checksum;
} __attribute__((packed));
static_assert(sizeof(LogPage) == vklpPAGE_SIZE);
static_assert(offsetof(LogPage, Flags) == 4 && offsetof(LogPage, PageLsn) == 6);
static_assert(offsetof(LogPage, Data) == 14 && offsetof(LogPage, Checksum) == 4092);

// The logger's header in front of every record of the log stream (20
// bytes, little-endian); the record's LSN is the LSN of its first byte.
//   offset  0 u32  Length      20 + the bytes of the record's parts
//           4 char4 Eyecatcher "HLRH"
//           8 u16  Version     1
//          10 u8[10] zero
struct HLRH {
  u32 Length;
  char Eyecatcher[4];
  u16 Version;
  u8 Zero[10];
};
static_assert(sizeof(HLRH) == 20 && offsetof(HLRH, Version) == 8);
inline constexpr u32 vklpRECORD_HEADER = sizeof(HLRH);

// An LSN from and to a host 64-bit value.
// One 8-byte move and a byte swap on little-endian hosts: the reader
// converts several LSNs for every record it returns.
inline std::uint64_t vklpLsnValue(const LSN& a) {
  std::uint64_t v;
  memcpy(&v, a.Byte, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}
inline LSN vklpMakeLsn(std::uint64_t v) {
  if (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  LSN a;
  memcpy(a.Byte, &v, sizeof v);
  return a;
}

// r := a + n, modulo 2^64; r may be a.
VKL_INTERNAL void vklpalsn(const LSN* a, u32 n, LSN* r);
// r := a - n, modulo 2^64; r may be a.
VKL_INTERNAL void vklpdlsn(const LSN* a, u32 n, LSN* r);
// d := the low 32 bits of a - b (distances inside the log stay below 4 GB).
VKL_INTERNAL void vklpslsn(const LSN* a, const LSN* b, u32* d);
// -1, 0 or 1 as a is below, equal to or above b.
VKL_INTERNAL int vklpclsn(const LSN* a, const LSN* b);
// Clears the low 12 bits: the first LSN of the page holding a.
VKL_INTERNAL void vklpPageStartLsn(LSN* a);
// "<w0:w1:w2:w3>" with the four 16-bit words, most significant first;
// text needs 26 bytes.  Returns the characters written.
VKL_INTERNAL int vklpFormatLsn(const LSN* a, char* text);
// q := a / divisor, r := a mod divisor (divisor not 0); always 0.
VKL_INTERNAL u32 hliBigFatDivide(const LSN* a, u32 divisor, LSN* q, u32* r);
// Writes n mod 10^7 as seven digits into name[1..7] of "S0000000.LOG".
VKL_INTERNAL void vklpgufn(char* name, u32 n);
// The extent name of extent number n (13 bytes with the NUL).
VKL_INTERNAL void vklpExtentName(u32 n, char* name);
// The number of the extent that holds an LSN, when every extent has
// extentPages pages and extent 0 starts at LSN 0.
VKL_INTERNAL u32 vklpExtentNumber(const LSN* a, u32 extentPages);
// The LSN of the next record after one whose last byte is at last: the next
// byte when the page has room left, else offset 14 of the next page (+19).
VKL_INTERNAL void vklpNextRecordLsn(const LSN* last, LSN* next);
// The LSN of the last byte of a record of length bytes (header included)
// that begins at first: its bytes fill the data area of each page in turn.
VKL_INTERNAL void vklpRecordEnd(const LSN* first, u32 length, LSN* last);

// Traced comparison for other components: vklpclsn's result.
XCS_API int hlgCompareLSNs(const LSN* a, const LSN* b);
