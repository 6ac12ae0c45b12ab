// Time stamps, value queries, process checks and unique tags.
#include <sys/time.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

// Message-descriptor date and time of a fixed moment, through the thread's
// established time (the same conversion as the current time).
std::pair<std::string, std::string> putDateTimeAt(i32 seconds, i32 micros) {
  XIHT* t = xihQueryThreadEntry();
  t->EstablishedTime[0] = seconds;
  t->EstablishedTime[1] = micros;
  char date[8], time[8];
  EXPECT_EQ(xcsInqEstablishedPutDateTime(date, time), 0u);
  return {std::string(date, 8), std::string(time, 8)};
}

// Does text have the shape of pattern: '9' stands for any digit, every
// other character for itself.
bool shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i]))
                          : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The established time and the tag cache live in the thread's block.
class PutDateTime : public sptest::PrivateSubpool {};
class QueryTime : public sptest::PrivateSubpool {};
class UniqueTags : public sptest::PrivateSubpool {};

TEST_F(PutDateTime, FixedMoments) {
  struct Case {
    i32 seconds, micros;
    const char* date;
    const char* time;
  } cases[] = {
      {0, 500000, "19700101", "00000050"},
      {951782400, 0, "20000229", "00000000"},         // leap day of a century year
      {951868800, 0, "20000301", "00000000"},
      {951868799, 999999, "20000229", "23595999"},    // last moment of the leap day
      {1709210096, 780000, "20240229", "12345678"},
      {1709251200, 0, "20240301", "00000000"},
      {1677628800, 0, "20230301", "00000000"},        // no leap day before it
      {1677628799, 0, "20230228", "23595900"},
      {946684799, 990000, "19991231", "23595999"},
      {2147483647, 0, "20380119", "03140700"},
  };
  for (const Case& c : cases) {
    auto [date, time] = putDateTimeAt(c.seconds, c.micros);
    EXPECT_EQ(date, c.date) << c.seconds;
    EXPECT_EQ(time, c.time) << c.seconds;
  }
}

TEST_F(PutDateTime, AgreesWithGmtimeForEveryDayTo2038) {
  // One moment per day at a changing time of day, 1970 to 2038.
  for (i32 day = 0; day < 24855; ++day) {
    const i32 s = day * 86400 + (day * 3607) % 86400;
    auto [date, time] = putDateTimeAt(s, 120000);
    time_t tt = s;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char expect[32];
    strftime(expect, sizeof expect, "%Y%m%d", &tm);
    ASSERT_EQ(date, expect) << s;
    strftime(expect, sizeof expect, "%H%M%S12", &tm);
    ASSERT_EQ(time, expect) << s;
  }
}

TEST_F(PutDateTime, CurrentTimeMatchesClock) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // time() reads the coarse clock, which can lag the one the call reads
    // by a tick; bracket the call with the same clock it uses.
    struct timeval tvBefore, tvAfter;
    gettimeofday(&tvBefore, nullptr);
    char date[9] = {}, time[9] = {};
    ASSERT_EQ(xcsQueryPutDateTime(date, time), 0u);
    gettimeofday(&tvAfter, nullptr);
    const time_t before = tvBefore.tv_sec;
    if (before != tvAfter.tv_sec) continue;  // crossed a second: try again
    struct tm tm;
    gmtime_r(&before, &tm);
    char d[16], t[16];
    strftime(d, sizeof d, "%Y%m%d", &tm);
    strftime(t, sizeof t, "%H%M%S", &tm);
    EXPECT_STREQ(date, d);
    EXPECT_EQ(std::string(time, 6), t);
    return;
  }
}

TEST_F(QueryTime, MillisecondsHighWordFirst) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const std::uint64_t before = std::uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  xcsTIMEVALUE v{};
  ASSERT_EQ(xcsQueryTime(&v), 0u);
  gettimeofday(&tv, nullptr);
  const std::uint64_t after = std::uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  EXPECT_GT(v.High, 0u);  // today's count no longer fits 32 bits
  EXPECT_GE(xcsTimeValueMillis(v), before);
  EXPECT_LE(xcsTimeValueMillis(v), after);
  // The stored bytes: the high word first.
  unsigned char raw[8];
  memcpy(raw, &v, 8);
  u32 first;
  memcpy(&first, raw, 4);
  EXPECT_EQ(first, static_cast<u32>(xcsTimeValueMillis(v) >> 32));
}

TEST_F(QueryTime, EstablishedTimeIsKeptPerThread) {
  ASSERT_EQ(xcsEstablishTime(), 0u);
  XIHT* t = xihThreadBlock();
  t->EstablishedTime[0] = 1000;
  t->EstablishedTime[1] = 2500;
  xcsTIMEVALUE v{};
  ASSERT_EQ(xcsInqEstablishedTime(&v), 0u);
  EXPECT_EQ(xcsTimeValueMillis(v), 1000002u);
#if VKM_THREADED
  // Without threads there is one block for the process; with them each
  // thread keeps its own time.
  std::thread other([] {
    xcsTIMEVALUE w{};
    ASSERT_EQ(xcsEstablishTime(), 0u);
    ASSERT_EQ(xcsInqEstablishedTime(&w), 0u);
    EXPECT_GT(xcsTimeValueMillis(w), 1000002u);
  });
  other.join();
#endif
  ASSERT_EQ(xcsInqEstablishedTime(&v), 0u);
  EXPECT_EQ(xcsTimeValueMillis(v), 1000002u);
  u32 s = 0, u = 0;
  xpaGetTime(&s, &u);
  EXPECT_GT(s, 1000000000u);
  EXPECT_LT(u, 1000000u);
  xpaGetTime(nullptr, nullptr);  // nothing stored, nothing touched
}

TEST(QueryDateTime, FormatsWithoutTerminator) {
  for (u16 option : {xcsDATETIME_LOCAL, xcsDATETIME_UTC}) {
    char date[13], time[9];
    memset(date, '#', sizeof date);
    memset(time, '#', sizeof time);
    ASSERT_EQ(xcsQueryDateTime(option, date, time), 0u);
    EXPECT_EQ(date[12], '#');
    EXPECT_EQ(time[8], '#');
    EXPECT_TRUE(shaped(std::string(date, 12), "9999-99-99  "))
        << std::string(date, 12);
    EXPECT_TRUE(shaped(std::string(time, 8), "99.99.99"))
        << std::string(time, 8);
  }
  char date[12], time[8];
  EXPECT_EQ(xcsQueryDateTime(0, date, time), xecU_E_INVALID_OPTION);
  EXPECT_EQ(xcsQueryDateTime(3, date, time), xecU_E_INVALID_OPTION);
}

TEST(QueryDateTime, LocaleFormsAreTerminatedAndBounded) {
  char date[40], time[40];
  ASSERT_EQ(xcsQueryDateTime2(xcsDATETIME_UTC, date, time, sizeof date, sizeof time), 0u);
  // The C locale: "MM/DD/YY " and "HH:MM:SS ".
  EXPECT_TRUE(shaped(date, "99/99/99 ")) << date;
  EXPECT_TRUE(shaped(time, "99:99:99 ")) << time;
  // Nine characters need a size of 11: at most size - 2 characters.
  EXPECT_EQ(xcsQueryDateTime2(xcsDATETIME_UTC, date, time, 11, 11), 0u);
  EXPECT_EQ(xcsQueryDateTime2(xcsDATETIME_UTC, date, time, 10, 11), xecU_E_TIME_ERROR);
  EXPECT_EQ(xcsQueryDateTime2(xcsDATETIME_UTC, date, time, 11, 10), xecU_E_TIME_ERROR);
  EXPECT_EQ(xcsQueryDateTime2(xcsDATETIME_UTC, date, time, 0, 0), xecU_E_TIME_ERROR);
  EXPECT_EQ(xcsQueryDateTime2(7, date, time, 40, 40), xecU_E_INVALID_OPTION);
}

// ---- values --------------------------------------------------------------

namespace {
std::string textValue(HSUBPOOL h, u16 selector, xcsRC* rc = nullptr) {
  char buf[512];
  u16 len = sizeof buf;
  xcsRC r = xcsQueryValueForSubpool(h, selector, buf, &len);
  if (rc != nullptr) *rc = r;
  EXPECT_EQ(r, 0u) << "selector " << selector;
  EXPECT_EQ(len, strlen(buf) + 1) << "selector " << selector;
  return buf;
}
}  // namespace

class Values : public sptest::PrivateSubpool {};

TEST_F(Values, Selectors) {
  const HSUBPOOL mini = xcsIC_MINI_SUBPOOL;
  const std::string install = textValue(mini, 14);
  EXPECT_FALSE(install.empty());
  EXPECT_EQ(textValue(mini, 3), install + "/bin");
  EXPECT_EQ(textValue(mini, 13), install + "/lib");
  EXPECT_EQ(textValue(mini, 18), install + "/lib");
  EXPECT_EQ(textValue(mini, 5), std::to_string(getuid()));
  EXPECT_EQ(textValue(mini, 11), std::to_string(getpid()));
  EXPECT_EQ(textValue(mini, 6), vkmtest::dataRoot());
  EXPECT_EQ(textValue(mini, 10), vkmtest::dataRoot());
  EXPECT_EQ(textValue(xcsIC_SYSTEM_SUBPOOL, 6), vkmtest::dataRoot() + "/qmgrs/@SYSTEM");

  // 1: the user name without its padding, in a blank-filled buffer.
  char buf[64];
  memset(buf, 'x', sizeof buf);
  u16 len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 1, buf, &len), 0u);
  std::string name(CSCtrl->UserName, 8);
  name = name.substr(0, name.find_first_of(std::string(" \0", 2)));
  EXPECT_EQ(len, name.size());
  EXPECT_EQ(std::string(buf, len), name);
  EXPECT_EQ(std::string(buf + len, sizeof buf - len), std::string(sizeof buf - len, ' '));

  // 2: the process id, binary.
  i32 pid = 0;
  len = sizeof pid;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 2, &pid, &len), 0u);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(len, 4);

  // 4: empty; 15: forty zero bytes.
  memset(buf, 'x', sizeof buf);
  len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 4, buf, &len), 0u);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
  memset(buf, 'x', sizeof buf);
  len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 15, buf, &len), 0u);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));

  // 12: the program name, or an empty value while it cannot be found.
  len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 12, buf, &len), 0u);
  EXPECT_EQ(len, strlen(buf) + 1);

  // A text value: the rest of the buffer is cleared.
  memset(buf, 'x', sizeof buf);
  len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, 3, buf, &len), 0u);
  EXPECT_EQ(std::string(buf + len, sizeof buf - len), std::string(sizeof buf - len, '\0'));
}

TEST_F(Values, TruncationAndErrors) {
  const HSUBPOOL mini = xcsIC_MINI_SUBPOOL;
  // The first two bytes of the process id, its full length and a warning.
  unsigned char two[2];
  u16 len = 2;
  EXPECT_EQ(xcsQueryValueForSubpool(mini, 2, two, &len), xecU_W_TRUNCATED);
  EXPECT_EQ(len, 4);
  const i32 pid = getpid();
  EXPECT_EQ(memcmp(two, &pid, 2), 0);

  char small[4];
  len = sizeof small;
  EXPECT_EQ(xcsQueryValueForSubpool(mini, 14, small, &len), xecU_W_TRUNCATED);
  EXPECT_EQ(len, textValue(mini, 14).size() + 1);

  char buf[64];
  for (u16 selector : {0, 7, 8, 9, 17, 19, 200}) {
    len = sizeof buf;
    EXPECT_EQ(xcsQueryValueForSubpool(mini, selector, buf, &len), xecU_E_ATTR_NOT_FOUND)
        << selector;
  }
  len = 0;
  EXPECT_EQ(xcsQueryValueForSubpool(mini, 3, buf, &len), xecU_E_INVALID_LENGTH);
  len = sizeof buf;
  EXPECT_EQ(xcsQueryValueForSubpool(mini, 16, buf, &len), xecL_E_INVALID_TYPE);
}

TEST(ValuesWithoutControlBlock, OnlyLibraryDirectory) {
  ASSERT_EQ(CSCtrl, nullptr);
  char buf[128];
  u16 len = sizeof buf;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, 1, buf, &len), xecC_E_NOT_INIT);
  len = sizeof buf;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, 18, buf, &len), 0u);
  EXPECT_EQ(len, strlen(buf) + 1);
}

TEST(BuildValues, SelectorsAndTruncation) {
  char buf[64];
  for (u16 selector : {1, 2}) {
    u16 len = sizeof buf;
    ASSERT_EQ(xcsQueryValue(selector, buf, &len), 0u);
    EXPECT_GT(strlen(buf), 0u);
    EXPECT_EQ(len, strlen(buf) + 1);
  }
  u16 len = sizeof buf;
  ASSERT_EQ(xcsQueryValue(3, buf, &len), 0u);
  EXPECT_EQ(len, 20);
  len = 3;
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(xcsQueryValue(2, buf, &len), xecU_W_TRUNCATED);
  EXPECT_GT(len, 3);
  EXPECT_EQ(buf[3], 'x');  // nothing written past the buffer
  len = sizeof buf;
  EXPECT_EQ(xcsQueryValue(0, buf, &len), xecU_E_ATTR_NOT_FOUND);
  EXPECT_EQ(xcsQueryValue(4, buf, &len), xecU_E_ATTR_NOT_FOUND);
}

// ---- processes -----------------------------------------------------------

TEST(Processes, CheckAndAlive) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  waitpid(child, &status, 0);  // reaped: the id names no process now
  struct Case {
    i32 pid;
    xcsRC check;
    int alive;
  } cases[] = {
      {getpid(), 0, 1},
      {child, xecP_E_INVALID_PID, 0},
      {0, xecP_E_INVALID_PID, 0},
      {-1, xecP_E_INVALID_PID, 0},
      {-getpgrp(), xecP_E_INVALID_PID, 0},
      {1, 0, 1},  // exists, whether or not we may signal it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xcsCheckProcess(c.pid), c.check) << c.pid;
    EXPECT_EQ(xcsIsProcessAlive(c.pid), c.alive) << c.pid;
  }
}

TEST(Processes, PidName) {
  std::string cmdline = vkmtest::readFile("/proc/self/cmdline");
  std::string first = cmdline.substr(0, cmdline.find_first_of(std::string("\0 \t", 3)));
  EXPECT_EQ(std::string(GetPidName(getpid())), first);
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  waitpid(child, &status, 0);
  EXPECT_STREQ(GetPidName(child), "unknown");
  EXPECT_STREQ(GetPidName(-5), "unknown");
}

// ---- unique tags ---------------------------------------------------------

TEST_F(UniqueTags, BatchesOfSixteenStepsAndUniqueAcrossThreads) {
  xcsUNIQUETAG first{}, next{};
  ASSERT_EQ(xcsGetUniqueTag(&first, xcsIC_MINI_SUBPOOL), 0u);
  EXPECT_EQ(first.Counter & 0xF, 0u);
  XIHT* t = xihThreadBlock();
  for (int i = 0; i < 20; ++i) {
    const u32 before = t->UniqueTagNext;
    ASSERT_EQ(xcsGetUniqueTag(&next, xcsIC_MINI_SUBPOOL), 0u);
    if ((before & 0xFFF) >= 16) {
      EXPECT_EQ(next.Counter, before + 16);
    }
  }
#if VKM_THREADED
  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] {
      for (int n = 0; n < 2000; ++n) {
        xcsUNIQUETAG tag{};
        ASSERT_EQ(xcsGetUniqueTag(&tag, xcsIC_MINI_SUBPOOL), 0u);
        seen[i].push_back((std::uint64_t(tag.Seconds) << 32) | tag.Counter);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
#endif
}

TEST_F(UniqueTags, A256TagBatchFromAFreshBlockAtMultipleOf0x1000) {
  // A thread counter at the start of a batch whose base is a multiple of
  // 0x1000 hands out 255 more tags before it needs the next batch.
  XIHT* t = xihQueryThreadEntry();
  t->UniqueTagBase = 77;
  t->UniqueTagNext = 0x5000 + 16;
  for (int i = 1; i < 256; ++i) {
    xcsUNIQUETAG tag{};
    ASSERT_EQ(xcsGetUniqueTag(&tag, xcsIC_MINI_SUBPOOL), 0u);
    ASSERT_EQ(tag.Seconds, 77u) << i;
    ASSERT_EQ(tag.Counter, 0x5000u + 16 + 16 * i) << i;
  }
  xcsUNIQUETAG tag{};
  ASSERT_EQ(xcsGetUniqueTag(&tag, xcsIC_MINI_SUBPOOL), 0u);
  EXPECT_NE(tag.Seconds, 77u);  // a new batch
}
