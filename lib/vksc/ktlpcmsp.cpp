// The command support inquiry (command 47): what this library's command
// processors accept, as one data response built from four tables fixed
// here: the command codes, the parameters of each command, the integer
// values or ranges of each integer parameter, and the maximum length of
// each string parameter.  The tables are written below in a compact form
// (a list's id, its values, kEnd) and laid out at compile time as integer
// lists ready to copy into the response; their sizes are pinned, so a
// response with all four sections is 6672 bytes.  The same tables go to
// every caller, whatever the queue manager's state.
#include <array>
#include <climits>
#include <cstring>

#include "pcm.h"

namespace pcm {

namespace {

constexpr i32 kEnd = INT32_MIN;  // ends one list of the compact form
constexpr i32 kRanges = 1;       // pairs of lowest and highest values follow
constexpr i32 kValues = 2;       // single allowed values follow

// Commands: one list, the command codes accepted.
constexpr i32 kCommandLists[] = {
    1024, 21, 3, 8, 1, 9, 22, 4, 10, 23, 5, 11, 24, 12, 6, 38, 25, 20, 47, 7, 19, 13, 2, 18,
    27, 17, 39, 26, 40, 28, 30, 29, 42, 32, 33, 34, 35, 36, kEnd,
};

// Parameters: one list per command (its id names the command) or object
// type, holding the parameter ids accepted.
constexpr i32 kParameterLists[] = {
    // change channel (21)
    1025, 3501, 1511, 1501, 3502, 2015, 3505, 3507, 3503, 3504, 1502, 1503, 1505, 1504, 1507,
    1506, 3508, 3509, 3510, 3511, 1509, 1510, 1508, 1515, 3513, 3514, 3515, 3516, 3517, 3518,
    3527, 1517, 3506, kEnd,
    // change process (3)
    1026, 2012, 2011, 2001, 2021, 2007, 1, kEnd,
    // change queue (8)
    1027, 2016, 1005, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22, 23, 4,
    8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 45, 61, 7, 2002, 2018, 2017,
    2024, 20, kEnd,
    // change queue manager (1)
    1028, 2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 25, 11, 33, 47, 48, 49, 50, 53, 52,
    55, 56, 58, 13, 2, 1005, kEnd,
    // clear queue (9)
    1029, 2016, kEnd,
    // copy channel (22)
    1030, 3007, 3008, 1006, 1511, 1501, 3502, 2015, 3505, 3507, 3503, 3504, 1502, 1503, 1505,
    1504, 1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, 1508, 1515, 3513, 3514, 3515, 3516,
    3517, 3518, 3527, 1517, 3506, kEnd,
    // copy process (4)
    1031, 3003, 3004, 1006, 2011, 2001, 2021, 2007, 1, kEnd,
    // copy queue (10)
    1032, 3001, 3002, 1006, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22,
    23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 45, 61, 7, 2002,
    2018, 2017, 2024, 20, kEnd,
    // create channel (23)
    1033, 3501, 1006, 1511, 1501, 3502, 2015, 3505, 3507, 3503, 3504, 1502, 1503, 1505, 1504,
    1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, 1508, 1515, 3513, 3514, 3515, 3516, 3517,
    3518, 3527, 1517, 3506, kEnd,
    // create process (5)
    1034, 2012, 1006, 2011, 2001, 2021, 2007, 1, kEnd,
    // create queue (11)
    1035, 2016, 1006, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22, 23, 4,
    8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 45, 61, 7, 2002, 2018, 2017,
    2024, 20, kEnd,
    // delete channel (24)
    1036, 3501, 1526, kEnd,
    // delete process (6)
    1037, 2012, kEnd,
    // delete queue (12)
    1038, 2016, 20, 1007, kEnd,
    // escape (38)
    1039, 1017, 3014, kEnd,
    // inquire channel (25)
    1040, 3501, 1511, 1015, kEnd,
    // inquire channel status (42)
    1068, 3501, 3505, 3506, 1523, 1524, kEnd,
    // inquire channel names (20)
    1041, 3501, 1511, kEnd,
    // inquire command support (47)
    1065, 1023, kEnd,
    // inquire process (7)
    1042, 2012, 1003, kEnd,
    // inquire process names (19)
    1043, 2012, kEnd,
    // inquire queue (13)
    1044, 2016, 20, 1002, kEnd,
    // inquire queue manager (2)
    1045, 1001, kEnd,
    // inquire queue names (18)
    1046, 2016, 20, kEnd,
    // ping channel (26)
    1047, 3501, 1512, kEnd,
    // ping queue manager (40)
    1048, kEnd,
    // reset channel (27)
    1049, 3501, 1514, kEnd,
    // reset queue statistics (17)
    1050, 2016, kEnd,
    // resolve channel (39)
    1051, 3501, 1516, kEnd,
    // start channel (28)
    1052, 3501, kEnd,
    // start channel initiator (30)
    1053, 2008, kEnd,
    // stop channel (29)
    1054, 3501, 1008, kEnd,
    // the ten lists that follow
    1055, 1060, 1061, 1062, 1063, 1067, 1066, 1056, 1057, 1059, 1058, kEnd,
    // a queue type
    1056, 2016, 3001, 3002, 20, 1006, 1005, 2013, 2002, 2029, 2030, 9, 10, 6, 5, 45, 61, kEnd,
    // a queue type
    1057, 2016, 3001, 3002, 20, 1006, 1005, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6,
    5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 45,
    61, kEnd,
    // a queue type
    1058, 2016, 3001, 3002, 20, 1006, 2013, 2012, 2019, 2008, 2023, 9, 10, 6, 5, 15, 13, 22,
    23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 7, kEnd,
    // a queue type
    1059, 2016, 3001, 3002, 20, 1006, 1005, 2013, 2018, 2017, 2024, 2029, 2030, 10, 6, 5, 45,
    61, kEnd,
    // a channel type
    1060, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 3505, 3507, 3503, 3504, 1502, 1503, 1505,
    1504, 1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, 1515, 3513, 3514, 3515, 3516, 3517,
    3518, 3527, 1517, 3506, 1562, 1563, 1564, kEnd,
    // a channel type
    1061, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 3505, 3507, 3503, 3504, 1502, 1503, 1505,
    1504, 1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, 1515, 3513, 3514, 3515, 3516, 3517,
    3518, 3527, 1517, 3506, 1562, 1563, 1564, kEnd,
    // a channel type
    1062, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 1502, 3508, 3509, 3510, 3511, 1509, 1510,
    1508, 3513, 3514, 3515, 3516, 3527, 3534, 3535, 1544, 1545, 1562, 1563, kEnd,
    // a channel type
    1063, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 3507, 3503, 3504, 1502, 3508, 3509, 3510,
    3511, 1509, 1510, 1508, 3513, 3514, 3515, 3516, 3517, 3518, 3527, 1517, 3506, 3534, 3535,
    1544, 1545, 1562, 1563, kEnd,
    // a channel type
    1067, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 2015, 3503, 3504, 3508, 3509, 3510, 3511,
    1510, 3513, 3514, 3515, 3516, 3517, 3518, 3506, 1563, kEnd,
    // a channel type
    1066, 3501, 3007, 3008, 1511, 1006, 1501, 3502, 3508, 3509, 3510, 3511, 1510, 3513, 3514,
    3515, 3516, 3527, 1563, kEnd,
    // change namelist (32)
    1076, 2010, 2009, 2020, kEnd,
    // copy namelist (33)
    1077, 3006, 3005, 1006, 2009, 2020, kEnd,
    // create namelist (34)
    1078, 2010, 1006, 2009, 2020, kEnd,
    // delete namelist (35)
    1079, 2010, kEnd,
    // inquire namelist (36)
    1080, 2010, 1004, kEnd,
};

// Integer values: the parameter id (-1: any other), the command code the
// list holds for (-1: any), kRanges (pairs of lowest and highest) or
// kValues (single values), then the values.
constexpr i32 kIntegerLists[] = {
    -1, -1, kRanges, 0, 999999999, kEnd,
    1, -1, kRanges, 1, 1, 4, 4, 5, 5, 6, 6, 9, 9, 65536, 999999999, kEnd,
    4, -1, kValues, 4, 2, kEnd,
    5, -1, kValues, 1, 0, kEnd,
    6, -1, kRanges, 0, 9, kEnd,
    8, -1, kValues, 1, 0, kEnd,
    9, -1, kValues, 1, 0, kEnd,
    10, -1, kValues, 1, 0, kEnd,
    13, -1, kRanges, 0, 999999999, kEnd,
    15, -1, kRanges, 0, 640000, kEnd,
    33, -1, kRanges, 1, 999999999, kEnd,
    16, -1, kValues, 0, 1, kEnd,
    20, -1, kValues, 1, 3, 6, 2, kEnd,
    20, 13, kValues, 1001, 1, 3, 6, 2, kEnd,
    20, 18, kValues, 1001, 1, 3, 6, 2, kEnd,
    23, -1, kValues, 1, 0, kEnd,
    24, -1, kValues, 0, 1, kEnd,
    26, -1, kRanges, 0, 9, kEnd,
    28, -1, kValues, 0, 1, 2, 3, kEnd,
    12, -1, kValues, 0, 1, kEnd,
    1017, -1, kValues, 1, kEnd,
    1005, -1, kValues, 1, 0, kEnd,
    1007, -1, kValues, 1, 0, kEnd,
    1008, -1, kValues, 1, 0, kEnd,
    1006, -1, kValues, 1, 0, kEnd,
    1502, -1, kRanges, 1, 9999, kEnd,
    1511, -1, kValues, 1, 2, 3, 4, 6, 7, kEnd,
    1511, 25, kValues, 5, 1, 2, 3, 4, 6, 7, kEnd,
    1511, 20, kValues, 5, 1, 2, 3, 4, 6, 7, kEnd,
    1515, -1, kValues, 1, 0, kEnd,
    1512, -1, kRanges, 16, 32768, kEnd,
    1503, -1, kRanges, 0, 999999, kEnd,
    1516, -1, kValues, 1, 2, kEnd,
    1510, -1, kRanges, 0, 999999999, kEnd,
    1514, -1, kRanges, 1, 999999999, kEnd,
    1508, -1, kValues, 1, 2, kEnd,
    1509, -1, kRanges, 100, 999999999, kEnd,
    1501, -1, kValues, 1, 2, kEnd,
    1015, -1, kValues, 1009, 3501, 1511, 1501, 3502, 2015, 3505, 3507, 3503, 3504, 1502, 1503,
    1505, 1504, 1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, 1508, 1515, 3513, 3514, 3515,
    3516, 3517, 3518, 3527, 1517, 3506, kEnd,
    1003, -1, kValues, 1009, 2011, 2001, 2021, 2007, 2012, 2027, 2028, 1, kEnd,
    1002, -1, kValues, 1009, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027,
    2028, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44,
    54, 46, 34, 7, 20, 45, 61, 17, 18, 3, 7, 2002, 2018, 2017, 2024, kEnd,
    1001, -1, kValues, 1009, 2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003, 2015, 2004,
    2005, 2027, 2028, 2032, 25, 11, 33, 47, 48, 49, 50, 53, 52, 55, 56, 58, 13, 2, 14, 31, 32,
    30, 34, kEnd,
    1023, -1, kValues, 1, 2, 3, 4, 5, kEnd,
    1526, -1, kValues, 1, 2, kEnd,
    1523, -1, kValues, 1011, 1012, kEnd,
    1524, -1, kValues, 1009, 3501, 3505, 3506, 1523, 1511, 1528, 1529, 3531, 1531, 1532, 3532,
    1527, 3524, 3525, 1534, 1535, 1536, 1537, 1502, 1563, 1562, 3528, 3529, 1538, 1539, 1540,
    1541, 3530, 1542, 1543, kEnd,
    7, -1, kValues, 2, 3, kEnd,
    45, -1, kValues, 1, 2, kEnd,
    1517, -1, kValues, 1, 2, kEnd,
    47, -1, kValues, 0, 1, kEnd,
    48, -1, kValues, 0, 1, kEnd,
    49, -1, kValues, 0, 1, kEnd,
    50, -1, kValues, 0, 1, kEnd,
    53, -1, kValues, 0, 1, kEnd,
    52, -1, kValues, 0, 1, kEnd,
    40, -1, kRanges, 0, 100, kEnd,
    41, -1, kRanges, 0, 100, kEnd,
    42, -1, kValues, 0, 1, kEnd,
    43, -1, kValues, 0, 1, kEnd,
    44, -1, kValues, 0, 1, kEnd,
    46, -1, kValues, 1, 2, 0, kEnd,
    34, -1, kValues, 1, 0, kEnd,
    1004, -1, kValues, 1009, 2009, 2020, 2027, 2028, 2010, 19, kEnd,
};

// String lengths: one list of pairs, a string parameter id and its
// maximum length.
constexpr i32 kStringLists[] = {
    1064,
    2001, 256, 2019, 48, 2002, 48, 2006, 48, 2007, 128, 2008, 48, 2011, 64, 2012, 48, 2013, 64,
    2014, 64, 2015, 48, 2016, 48, 2017, 48, 2018, 48, 2023, 64, 2021, 128, 2025, 48, 3014,
    16384, 3007, 20, 3003, 48, 3001, 48, 3008, 20, 3004, 48, 3002, 48, 3501, 20, 3506, 264,
    3502, 64, 3507, 20, 3503, 8, 3509, 128, 3514, 32, 3511, 128, 3516, 32, 3508, 128, 3513, 32,
    3510, 128, 3515, 32, 3504, 64, 2024, 48, 3505, 48, 2003, 48, 2004, 12, 2005, 8, 3517, 12,
    3518, 12, 3527, 12, 3524, 8, 3525, 12, 3528, 8, 3529, 12, 3530, 28, 3531, 16, 3532, 16,
    2009, 64, 3006, 48, 3005, 48, kEnd,
};

// The lists and words of a table in its compact form.
template <size_t N>
constexpr i32 listsOf(const i32 (&compact)[N]) {
  i32 n = 0;
  for (i32 v : compact) n += v == kEnd ? 1 : 0;
  return n;
}
template <size_t N>
constexpr size_t wordsOf(const i32 (&compact)[N]) {
  // Each list: Type, StrucLength, Parameter, Count, its values; the id
  // and the end word of the compact form become the four header words.
  return N + 2 * static_cast<size_t>(listsOf(compact));
}

// A table laid out as integer-list parameters.
template <size_t W, size_t N>
constexpr std::array<i32, W> laidOut(const i32 (&compact)[N]) {
  std::array<i32, W> out{};
  size_t at = 0;
  for (size_t i = 0; i < N;) {
    const i32 id = compact[i++];
    const size_t head = at;
    at += 4;
    i32 count = 0;
    while (compact[i] != kEnd) {
      out[at++] = compact[i++];
      ++count;
    }
    ++i;
    out[head] = VKCFT_INTEGER_LIST;
    out[head + 1] = 16 + 4 * count;
    out[head + 2] = id;
    out[head + 3] = count;
  }
  return out;
}

constexpr auto kCommands = laidOut<wordsOf(kCommandLists)>(kCommandLists);
constexpr auto kParameters = laidOut<wordsOf(kParameterLists)>(kParameterLists);
constexpr auto kIntegers = laidOut<wordsOf(kIntegerLists)>(kIntegerLists);
constexpr auto kStrings = laidOut<wordsOf(kStringLists)>(kStringLists);

struct Section {
  i32 Selector;  // the value of parameter 1023 that asks for it
  const i32* Words;
  i32 Bytes;
  i32 Lists;
};
constexpr Section kSections[] = {
    {2, kCommands.data(), static_cast<i32>(sizeof kCommands), listsOf(kCommandLists)},
    {3, kParameters.data(), static_cast<i32>(sizeof kParameters), listsOf(kParameterLists)},
    {4, kIntegers.data(), static_cast<i32>(sizeof kIntegers), listsOf(kIntegerLists)},
    {5, kStrings.data(), static_cast<i32>(sizeof kStrings), listsOf(kStringLists)},
};
static_assert(sizeof kCommands == 164 && listsOf(kCommandLists) == 1);
static_assert(sizeof kParameters == 3232 && listsOf(kParameterLists) == 48);
static_assert(sizeof kIntegers == 2776 && listsOf(kIntegerLists) == 63);
static_assert(sizeof kStrings == 464 && listsOf(kStringLists) == 1);
constexpr i32 kWholeResponse = VKCFH_LENGTH + 164 + 3232 + 2776 + 464;
static_assert(kWholeResponse == 6672);

constexpr i32 kSelectors[] = {2, 3, 4, 5};
constexpr i32 kAllSections = 1;
constexpr u16 kFunction = fn19::pcmInquireCommandSupport;

i32 inquireCommandSupport(PcmContext* ctx, i32 length, PcfHeader* msg, i32* compCode,
                          i32* reason) {
  commandFailed(compCode, reason);
  if (!parameterCountWithin(ctx, msg, 0, 1)) return 1;
  i32 remaining = length - VKCFH_LENGTH;
  void* parm = reinterpret_cast<u8*>(msg) + VKCFH_LENGTH;
  i32 chosenCount = 4;
  const i32* chosen = kSelectors;
  if (msg->ParameterCount == 1) {
    i32 cc = 0, rc = 0;
    pcmUnpackIntList(ctx, &remaining, &parm, kAllSections, VKP_COMMAND_INFORMATION, 4, kSelectors,
                     &chosenCount, &chosen, &cc, &rc);
    if (cc != VKCC_OK) return 1;
  }
  if (!readToTheEnd(ctx, remaining)) return 1;
  if (ctx->BufferLength < kWholeResponse) {
    unexpected(ctx, kFunction, 1, static_cast<u32>(ctx->BufferLength));
    return 1;
  }
  // The sections in their fixed order, whatever order the request named.
  u8* const reply = static_cast<u8*>(ctx->pReplyBuffer);
  PcfHeader h = responseHeader(ctx, VKCFC_LAST, VKCC_OK, VKRC_NONE);
  i32 at = VKCFH_LENGTH;
  for (const Section& s : kSections) {
    bool asked = false;
    for (i32 i = 0; i < chosenCount; ++i) asked = asked || chosen[i] == s.Selector;
    if (!asked) continue;
    memcpy(reply + at, s.Words, static_cast<size_t>(s.Bytes));
    at += s.Bytes;
    h.ParameterCount += s.Lists;
  }
  memcpy(reply, &h, sizeof h);
  i32 cc = 0, rc = 0;
  pcmSendReplyMsg(ctx, at, reply, &cc, &rc);
  if (cc == VKCC_FAILED) {
    errorResponse(ctx, rc);
    return 1;
  }
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  return 1;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

PCM_PROCESSOR(pcmInquireCommandSupport, inquireCommandSupport(ctx, length, msg, compCode, reason))
