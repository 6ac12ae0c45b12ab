// Time stamps, the per-thread established time, installation and subpool
// values, process checks and unique tags.
//
// Message-descriptor dates are computed by hand from the seconds since 1970
// (in four-year cycles from 1 March 1968), not through gmtime: the result
// must not depend on the time zone database, and every fourth year being a
// leap year holds until February 2100.
//
// Tag batches of a shared subpool come from its control block under the
// block's spin lock; the private subpool has no control block and no other
// process can reach it, so its batches come from one process-wide counter.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ktlxinit.h"
#include "xcsint.h"
#include "xihsubpool.h"

#ifndef VKM_INSTALL_ROOT
#define VKM_INSTALL_ROOT "/opt/vkm"
#endif

namespace {


// Texts of the build (xcsQueryValue).
constexpr char kProductLevel[] = "1.0.0.0";
constexpr char kBuildLevel[] = "halvoren-1.0.0";
constexpr char kBuildType[20] = "Halvoren production";  // 19 characters and the NUL

void storeMillis(xcsTIMEVALUE* out, std::uint64_t seconds, std::uint64_t micros) {
  const std::uint64_t ms = seconds * 1000 + micros / 1000;
  out->High = static_cast<u32>(ms >> 32);
  out->Low = static_cast<u32>(ms);
}

// Message-descriptor date "YYYYMMDD" and time "HHMMSShh" of s seconds and u
// microseconds since 1970 (UTC).
void putDateTime(std::uint64_t s, std::uint64_t u, char* date, char* time) {
  char buffer[16];
  const unsigned hh = static_cast<unsigned>(u / 10000);
  const unsigned SS = static_cast<unsigned>(s % 60);
  const unsigned MM = static_cast<unsigned>((s / 60) % 60);
  const unsigned HH = static_cast<unsigned>((s / 3600) % 24);
  // Days since 1 March 1968, in cycles of four years ending with a 29 Feb.
  const std::uint64_t d = s / 86400 + 671;
  const std::uint64_t c = d / 1461;
  const std::uint64_t r = d - 1461 * c;
  const unsigned year = static_cast<unsigned>((r + 59) / 365 + 4 * c + 1968);
  unsigned month = 2;
  unsigned day = 29;
  if (r != 1460) {
    static const unsigned lengths[12] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};
    unsigned x = static_cast<unsigned>(r % 365);
    unsigned i = 0;
    while (i < 12 && x >= lengths[i]) x -= lengths[i++];
    month = (i + 2) % 12 + 1;
    day = x + 1;
  }
  snprintf(buffer, sizeof buffer, "%04u%02u%02u", year % 10000, month, day);
  memcpy(date, buffer, 8);
  snprintf(buffer, sizeof buffer, "%02u%02u%02u%02u", HH, MM, SS, hh % 100);
  memcpy(time, buffer, 8);
}

bool brokenDownTime(u16 option, const time_t& now, struct tm& out) {
  if (option == xcsDATETIME_LOCAL) return localtime_r(&now, &out) != nullptr;
  return gmtime_r(&now, &out) != nullptr;
}

// The time now, local or universal as the option asks.
xcsRC brokenDownNow(u16 option, struct tm& out) {
  if (option != xcsDATETIME_LOCAL && option != xcsDATETIME_UTC) return xecU_E_INVALID_OPTION;
  const time_t now = ::time(nullptr);
  if (now == static_cast<time_t>(-1) || !brokenDownTime(option, now, out)) return xecU_E_TIME_ERROR;
  return 0;
}

// Copies a value of len bytes into a buffer of *size bytes: cut to the
// buffer (xecU_W_TRUNCATED), the rest of the buffer cleared, *size set to
// the value's full length.
xcsRC giveValue(const void* value, size_t len, void* buffer, u16* size) {
  const size_t room = *size;
  const size_t n = len < room ? len : room;
  memcpy(buffer, value, n);
  memset(static_cast<char*>(buffer) + n, 0, room - n);
  *size = static_cast<u16>(len > 0xFFFF ? 0xFFFF : len);
  return len > room ? xecU_W_TRUNCATED : 0;
}

xcsRC giveText(const char* text, void* buffer, u16* size) {
  return giveValue(text, strlen(text) + 1, buffer, size);
}

// The private subpool's data path: CSCtrl's, set to its default first.
const char* privatePrefix() {
  if (CSCtrl->DataPathPrefix[0] == '\0') DefineDefaultMiniPrefix(nullptr);
  return CSCtrl->DataPathPrefix;
}

#if VKM_THREADED
pthread_mutex_t tagLock = PTHREAD_MUTEX_INITIALIZER;  // guards tagSeconds, tagCounter
#endif
// Batch source for the private subpool.
u32 tagSeconds = 0;
u32 tagCounter = 0;

// Where the calling thread's current batch came from.  A batch is only good
// for the subpool that gave it and in the process that took it: a forked
// child inherits its parent's thread block, and a batch of one subpool
// handed out in another would meet the tags of that subpool's processes.
// pid 0: no batch taken by this thread here (the cache is used as found).
struct BatchOrigin {
  pid_t pid;
  HSUBPOOL subpool;
};
thread_local BatchOrigin batchOrigin{};

bool batchUsable(HSUBPOOL subpool) {
  if (batchOrigin.pid == 0) return true;
  return batchOrigin.pid == getpid() &&
         memcmp(&batchOrigin.subpool, &subpool, sizeof subpool) == 0;
}

// Advances a batch source by one batch of 0x1000 counter values, restarting
// it at a new second (and at restart) when the counter would wrap.  Called
// with the source's lock held.
xcsRC nextBatch(u32* seconds, u32* counter, u32 restart) {
  if (*counter > 0xFFFFEFFFu || *seconds == 0) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return xecU_E_TIME_ERROR;
    *seconds = static_cast<u32>(tv.tv_sec);
    *counter = restart;
  } else {
    *counter += 0x1000;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clocks.
// ---------------------------------------------------------------------------

XCS_API void xpaGetTime(u32* seconds, u32* microseconds) {
  XTR_FUNCTION(fn23::xpaGetTime);
  if (seconds == nullptr && microseconds == nullptr) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *seconds = static_cast<u32>(tv.tv_sec);
  *microseconds = static_cast<u32>(tv.tv_usec);
}

XCS_API xcsRC xcsQueryTime(xcsTIMEVALUE* time) {
  XTR_FUNCTION(fn23::xcsQueryTime);
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) XTR_RETURN(xecU_E_TIME_ERROR);
  storeMillis(time, static_cast<std::uint64_t>(tv.tv_sec), static_cast<std::uint64_t>(tv.tv_usec));
  XTR_RETURN(0);
}

XCS_API xcsRC xcsEstablishTime(void) {
  XTR_FUNCTION(fn23::xcsEstablishTime);
  XIHT* t = xihQueryThreadEntry();
  struct timeval tv;
  if (t == nullptr || gettimeofday(&tv, nullptr) != 0) XTR_RETURN(xecU_E_TIME_ERROR);
  t->EstablishedTime[0] = static_cast<i32>(tv.tv_sec);
  t->EstablishedTime[1] = static_cast<i32>(tv.tv_usec);
  XTR_RETURN(0);
}

// The established time of the calling thread; a thread without a block has
// none, and gets the time of day instead.
static void establishedTime(std::uint64_t& s, std::uint64_t& u) {
  if (XIHT* t = xihThreadBlock()) {
    s = static_cast<u32>(t->EstablishedTime[0]);
    u = static_cast<u32>(t->EstablishedTime[1]);
    return;
  }
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  s = static_cast<std::uint64_t>(tv.tv_sec);
  u = static_cast<std::uint64_t>(tv.tv_usec);
}

XCS_API xcsRC xcsInqEstablishedTime(xcsTIMEVALUE* time) {
  XTR_FUNCTION(fn23::xcsInqEstablishedTime);
  std::uint64_t s = 0, u = 0;
  establishedTime(s, u);
  storeMillis(time, s, u);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Dates and times as text.
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsQueryPutDateTime(char* date, char* time) {
  XTR_FUNCTION(fn23::xcsQueryPutDateTime);
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) XTR_RETURN(xecU_E_TIME_ERROR);
  putDateTime(static_cast<std::uint64_t>(tv.tv_sec), static_cast<std::uint64_t>(tv.tv_usec),
              date, time);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsInqEstablishedPutDateTime(char* date, char* time) {
  XTR_FUNCTION(fn23::xcsInqEstablishedPutDateTime);
  std::uint64_t s = 0, u = 0;
  establishedTime(s, u);
  putDateTime(s, u, date, time);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsQueryDateTime(u16 option, char* date, char* time) {
  XTR_FUNCTION(fn23::xcsQueryDateTime);
  struct tm tm {};
  if (const xcsRC rc = brokenDownNow(option, tm)) XTR_RETURN(rc);
  char buffer[32];
  errno = 0;
  if (strftime(buffer, sizeof buffer, "%Y-%m-%d  ", &tm) != 12) {
    xcsRecordSystemError(fn23::xcsQueryDateTime, 1, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  memcpy(date, buffer, 12);
  errno = 0;
  if (strftime(buffer, sizeof buffer, "%H.%M.%S", &tm) != 8) {
    xcsRecordSystemError(fn23::xcsQueryDateTime, 2, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  memcpy(time, buffer, 8);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsQueryDateTime2(u16 option, char* date, char* time, u16 dateSize,
                                u16 timeSize) {
  XTR_FUNCTION(fn23::xcsQueryDateTime2);
  struct tm tm {};
  if (const xcsRC rc = brokenDownNow(option, tm)) XTR_RETURN(rc);
  // At most size - 2 characters and the NUL.
  auto room = [](u16 size) { return size >= 1 ? static_cast<size_t>(size - 1) : 0; };
  errno = 0;
  if (room(dateSize) == 0 || strftime(date, room(dateSize), "%x ", &tm) == 0) {
    xcsRecordSystemError(fn23::xcsQueryDateTime2, 1, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  errno = 0;
  if (room(timeSize) == 0 || strftime(time, room(timeSize), "%X ", &tm) == 0) {
    xcsRecordSystemError(fn23::xcsQueryDateTime2, 2, errno, "strftime");
    XTR_RETURN(xecU_E_TIME_ERROR);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Values of the installation, the process and a subpool.
// ---------------------------------------------------------------------------

namespace {
// A directory of the installation: under VKM_INSTALL_ROOT when it is set
// (tests start the build tree's programs that way), else under the built-in
// root.  secure_getenv: a process with raised ids keeps the built-in root.
const char* installDirectory(const char* leaf, char* work, size_t size) {
  const char* root = secure_getenv("VKM_INSTALL_ROOT");
  if (root == nullptr || root[0] == '\0') root = VKM_INSTALL_ROOT;
  snprintf(work, size, "%s%s", root, leaf);
  return work;
}
}  // namespace

XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL subpool, u16 selector, void* buffer,
                                      u16* length) {
  XTR_FUNCTION(fn23::xcsQueryValueForSubpool);
  if (*length == 0) XTR_RETURN(xecU_E_INVALID_LENGTH);
  if (selector == 18) XTR_RETURN(giveText(VKM_INSTALL_ROOT "/lib", buffer, length));
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  const bool isPrivate = subpool.Kind == xcsSUBPOOL_KIND_MINI;
  const bool isSystem = subpool.Kind == xcsSUBPOOL_KIND_SYSTEM;
  char work[xcsPATH_LEN + 64];
  switch (selector) {
    case 1: {
      // Blank-filled first: the name is given without its padding.
      size_t n = 0;
      while (n < sizeof CSCtrl->UserName && CSCtrl->UserName[n] != ' ' &&
             CSCtrl->UserName[n] != '\0') {
        ++n;
      }
      const size_t room = *length;
      memset(buffer, ' ', room);
      memcpy(buffer, CSCtrl->UserName, n < room ? n : room);
      *length = static_cast<u16>(n);
      XTR_RETURN(n > room ? xecU_W_TRUNCATED : 0);
    }
    case 2: {
      const i32 pid = xcsGetPid();
      XTR_RETURN(giveValue(&pid, sizeof pid, buffer, length));
    }
    case 3:
      XTR_RETURN(giveText(installDirectory("/bin", work, sizeof work), buffer, length));
    case 4:
      XTR_RETURN(giveText("", buffer, length));
    case 5:
      snprintf(work, sizeof work, "%u", CSCtrl->RealUid);
      XTR_RETURN(giveText(work, buffer, length));
    case 6:
    case 10: {
      // The directories are formatted in a work area as long as a path can
      // be, so a long prefix is reported as truncated instead of being cut
      // without notice.
      if (isPrivate) {
        XTR_RETURN(giveText(privatePrefix(), buffer, length));
      }
      if (isSystem) {
        if (selector == 6) {
          snprintf(work, sizeof work, "%s/qmgrs/@SYSTEM", xcsDataRoot());
          XTR_RETURN(giveText(work, buffer, length));
        }
        XTR_RETURN(giveText(xcsDataRoot(), buffer, length));
      }
      // A shared subpool answers from the process's own record of it: the
      // prefix and name its caller gave, not the block's copies.
      xihSubpoolCtl* ctl = nullptr;
      xcsRC rc = xihHANDLEtoSUBPOOLFn(subpool, &ctl);
      const xihSubpoolOwn* own = ctl != nullptr ? xihSubpoolOwnOf(ctl) : nullptr;
      if (own == nullptr) XTR_RETURN(rc != 0 ? rc : xecI_S_NOT_INIT);
      if (selector == 6) {
        // A directory name cut to fit would be another directory's: none.
        const int n = snprintf(work, sizeof work, "%s/qmgrs/%s", own->Prefix, own->Name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof work) {
          giveText("", buffer, length);
          XTR_RETURN(xecU_W_TRUNCATED);
        }
        XTR_RETURN(giveText(work, buffer, length));
      }
      XTR_RETURN(giveText(own->Prefix, buffer, length));
    }
    case 11:
      snprintf(work, sizeof work, "%lu", static_cast<unsigned long>(xcsGetPid()));
      XTR_RETURN(giveText(work, buffer, length));
    case 12: {
      char name[128];
      if (xihQueryProgramName(name, sizeof name) != 0) XTR_RETURN(giveText("", buffer, length));
      XTR_RETURN(giveText(name, buffer, length));
    }
    case 13:
      XTR_RETURN(giveText(installDirectory("/lib", work, sizeof work), buffer, length));
    case 14:
      XTR_RETURN(giveText(VKM_INSTALL_ROOT, buffer, length));
    case 15: {
      const char zeros[40] = {};
      XTR_RETURN(giveValue(zeros, sizeof zeros, buffer, length));
    }
    case 16: {
      if (isPrivate) {
        xcsPDCR(fn23::xcsQueryValueForSubpool, 1, xecF_E_UNEXPECTED_RC,
                xcsMakeInserts(xecL_E_INVALID_TYPE), nullptr, 0);
        XTR_RETURN(xecL_E_INVALID_TYPE);
      }
      xihSubpoolCtl* ctl = nullptr;
      xcsRC rc = xihHANDLEtoSUBPOOLFn(subpool, &ctl);
      const xihSubpoolOwn* own = ctl != nullptr ? xihSubpoolOwnOf(ctl) : nullptr;
      if (own == nullptr) XTR_RETURN(rc != 0 ? rc : xecI_S_NOT_INIT);
      XTR_RETURN(giveValue(&own->Creator, sizeof own->Creator, buffer, length));
    }
    default:
      XTR_RETURN(xecU_E_ATTR_NOT_FOUND);
  }
}

XCS_API xcsRC xcsQueryValue(u16 selector, void* buffer, u16* length) {
  XTR_FUNCTION(fn23::xcsQueryValue);
  switch (selector) {
    case 1:
      XTR_RETURN(giveText(kProductLevel, buffer, length));
    case 2:
      XTR_RETURN(giveText(kBuildLevel, buffer, length));
    case 3:
      XTR_RETURN(giveValue(kBuildType, sizeof kBuildType, buffer, length));
    default:
      XTR_RETURN(xecU_E_ATTR_NOT_FOUND);
  }
}

// ---------------------------------------------------------------------------
// Processes.
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsCheckProcess(i32 pid) {
  XTR_FUNCTION(fn23::xcsCheckProcess);
  XTR_PARMS("pid(%d)", pid);
  // kill(0, ...) and kill(-n, ...) address process groups: never a test of
  // one process.
  if (pid <= 0) XTR_RETURN(xecP_E_INVALID_PID);
  if (kill(pid, 0) != 0 && errno == ESRCH) {
    xtrEstablishTraceStatus();
    XTR_RETURN(xecP_E_INVALID_PID);
  }
  XTR_RETURN(0);
}

XCS_API int xcsIsProcessAlive(i32 pid) {
  XTR_FUNCTION(fn23::xcsIsProcessAlive);
  if (pid <= 0) XTR_RETURN(0);
  if (kill(pid, 0) != 0 && errno == ESRCH) XTR_RETURN(0);
  XTR_RETURN(1);
}

XCS_API const char* GetPidName(i32 pid) {
  XTR_FUNCTION(fn23::GetPidName);
  // One area for every caller, as the interface promises; words longer than
  // the area are cut.
  static char name[256];
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    strcpy(name, "unknown");
    return name;
  }
  size_t n = 0;
  int c;
  while (n < sizeof name - 1 && (c = fgetc(f)) != EOF && c != '\0' && c != ' ' && c != '\t' &&
         c != '\n') {
    name[n++] = static_cast<char>(c);
  }
  name[n] = '\0';
  fclose(f);
  return name;
}

// ---------------------------------------------------------------------------
// Unique tags.
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsGetUniqueTag(xcsUNIQUETAG* tag, HSUBPOOL subpool) {
  XTR_FUNCTION(fn23::xcsGetUniqueTag);
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) XTR_RETURN(xecSTOP);
  // Inside a batch while the low 12 bits have not wrapped below 16: a batch
  // starting at a multiple of 0x1000 gives 256 tags, one starting elsewhere
  // stops at the wrap, short of the next batch's first tag.
  if ((t->UniqueTagNext & 0xFFF) >= 16 && batchUsable(subpool)) {
    t->UniqueTagNext += 16;
  } else {
    // A new batch of 0x1000 counter values.
    xihSubpoolCtl* sp = nullptr;
    xcsRC rc = xihHANDLEtoSUBPOOLFn(subpool, &sp);
    if (rc != 0) XTR_RETURN(rc);
    if (sp != nullptr) {
      // Every process of the subpool draws from the same counter.
      rc = xllSpinLockRequest(&sp->UniqueTagLock, xllSPIN_WAIT);
      if (rc != 0) XTR_RETURN(rc);
      rc = nextBatch(&sp->UniqueTagSeconds, &sp->UniqueTagCounter, sp->OwnHandle.Offset);
      if (rc == 0) {
        t->UniqueTagBase = sp->UniqueTagSeconds;
        t->UniqueTagNext = sp->UniqueTagCounter + 16;
      }
      xcsRC lrc = xllSpinLockRelease(&sp->UniqueTagLock);
      if (rc == 0) rc = lrc;
    } else {
#if VKM_THREADED
      pthread_mutex_lock(&tagLock);
#endif
      rc = nextBatch(&tagSeconds, &tagCounter, 0);
      if (rc == 0) {
        t->UniqueTagBase = tagSeconds;
        t->UniqueTagNext = tagCounter + 16;
      }
#if VKM_THREADED
      pthread_mutex_unlock(&tagLock);
#endif
    }
    if (rc != 0) XTR_RETURN(rc);
    batchOrigin = BatchOrigin{getpid(), subpool};
  }
  tag->Seconds = t->UniqueTagBase;
  tag->Counter = t->UniqueTagNext;
  XTR_PARMS("T0-3:%lx T4-7:%lx", static_cast<unsigned long>(tag->Seconds),
            static_cast<unsigned long>(tag->Counter));
  XTR_RETURN(0);
}
