// LSN arithmetic of the logger (vklp.h).
//
// The operations work on the stored big-endian form, so that LSNs taken
// straight out of pages, records and the control file need no conversion.
// hliBigFatDivide keeps to 32-bit steps: it is the division the extent
// arithmetic was defined with, and the tests hold it against the
// compiler's own 128-bit division.
#include <cstdio>

#include "vklp.h"

namespace {

u32 highWord(const LSN& a) {
  return static_cast<u32>(a.Byte[0]) << 24 | static_cast<u32>(a.Byte[1]) << 16 |
         static_cast<u32>(a.Byte[2]) << 8 | a.Byte[3];
}
u32 lowWord(const LSN& a) {
  return static_cast<u32>(a.Byte[4]) << 24 | static_cast<u32>(a.Byte[5]) << 16 |
         static_cast<u32>(a.Byte[6]) << 8 | a.Byte[7];
}
LSN fromWords(u32 high, u32 low) {
  return vklpMakeLsn(static_cast<std::uint64_t>(high) << 32 | low);
}
}  // namespace

VKL_INTERNAL void vklpalsn(const LSN* a, u32 n, LSN* r) { *r = vklpMakeLsn(vklpLsnValue(*a) + n); }

VKL_INTERNAL void vklpdlsn(const LSN* a, u32 n, LSN* r) { *r = vklpMakeLsn(vklpLsnValue(*a) - n); }

VKL_INTERNAL void vklpslsn(const LSN* a, const LSN* b, u32* d) {
  *d = static_cast<u32>(vklpLsnValue(*a) - vklpLsnValue(*b));
}

VKL_INTERNAL int vklpclsn(const LSN* a, const LSN* b) {
  for (int i = 0; i < 8; ++i) {
    if (a->Byte[i] != b->Byte[i]) return a->Byte[i] < b->Byte[i] ? -1 : 1;
  }
  return 0;
}

VKL_INTERNAL void vklpPageStartLsn(LSN* a) {
  a->Byte[7] = 0;
  a->Byte[6] &= 0xF0;
}

VKL_INTERNAL int vklpFormatLsn(const LSN* a, char* text) {
  unsigned short w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = static_cast<unsigned short>(a->Byte[2 * i] << 8 | a->Byte[2 * i + 1]);
  }
  return sprintf(text, "<%hu:%hu:%hu:%hu>", w[0], w[1], w[2], w[3]);
}

VKL_INTERNAL u32 hliBigFatDivide(const LSN* a, u32 divisor, LSN* q, u32* r) {
  const u32 d = divisor;
  const u32 h = highWord(*a);
  const u32 l = lowWord(*a);
  u32 qHigh = h / d;
  u32 rem = h % d;
  // rem * 2^32 / d one bit at a time; rem stays below d throughout.
  u32 t = 0;
  for (int i = 0; i < 32; ++i) {
    const bool top = (rem & 0x80000000u) != 0;
    rem <<= 1;
    t <<= 1;
    if (top || rem >= d) {
      t += 1;
      rem -= d;
    }
  }
  u32 qLow = t + l / d;
  if (qLow < t) ++qHigh;
  const u32 lRem = l % d;
  const u32 sum = rem + lRem;
  if (sum < rem || sum >= d) {
    if (++qLow == 0) ++qHigh;
    rem = sum - d;
  } else {
    rem = sum;
  }
  *q = fromWords(qHigh, qLow);
  *r = rem;
  return 0;
}

VKL_INTERNAL void vklpgufn(char* name, u32 n) {
  n %= vklpEXTENT_NUMBERS;
  for (int i = 7; i >= 1; --i, n /= 10) name[i] = static_cast<char>('0' + n % 10);
}

VKL_INTERNAL void vklpExtentName(u32 n, char* name) {
  snprintf(name, 13, "S0000000.LOG");
  vklpgufn(name, n);
}

VKL_INTERNAL u32 vklpExtentNumber(const LSN* a, u32 extentPages) {
  LSN extent;
  u32 rest = 0;
  hliBigFatDivide(a, extentPages * vklpPAGE_SIZE, &extent, &rest);
  LSN wraps;
  u32 number = 0;
  hliBigFatDivide(&extent, vklpEXTENT_NUMBERS, &wraps, &number);
  return number;
}

VKL_INTERNAL void vklpNextRecordLsn(const LSN* last, LSN* next) {
  // The last data byte of a page sits at page offset 14 + 4077.
  const u32 inPage = last->Byte[7] | (last->Byte[6] & 0x0F) << 8;
  const u32 step = inPage == vklpPAGE_HEADER + vklpPAGE_DATA - 1
                       ? 1 + vklpPAGE_TRAILER + vklpPAGE_HEADER
                       : 1;
  vklpalsn(last, step, next);
}

VKL_INTERNAL void vklpRecordEnd(const LSN* first, u32 length, LSN* last) {
  std::uint64_t at = vklpLsnValue(*first);
  // The data bytes of a page run from page offset 14 to 4091.
  constexpr u32 kPastData = vklpPAGE_HEADER + vklpPAGE_DATA;
  for (u32 left = length < 1 ? 1 : length;;) {
    const u32 room = kPastData - static_cast<u32>(at % vklpPAGE_SIZE);
    if (left <= room) {
      *last = vklpMakeLsn(at + left - 1);
      return;
    }
    left -= room;
    at = at - at % vklpPAGE_SIZE + vklpPAGE_SIZE + vklpPAGE_HEADER;
  }
}

XCS_API int hlgCompareLSNs(const LSN* a, const LSN* b) {
  XTR_FUNCTION(fn11::hlgCompareLSNs);
  XTR_RETURN(vklpclsn(a, b));
}
