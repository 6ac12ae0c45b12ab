// First-failure records: xcsPDCR and its short forms, dump chains, the hex
// dump, the process list, the program-name and host queries, and the debug
// log switched on from outside through a shared segment.
//
// A record is built line by line and written a buffer at a time, serialised
// within the process by the process mutex; a thread that fails while writing one writes no second
// (a flag of the thread's block, or one flag shared by the threads
// without).  Files are created only in the errors directory, never through
// a link, and every text is built in bounded buffers and cut rather than
// overrun.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ktlxinit.h"
#include "xcsint.h"

namespace {

// Function indexes (component 23).

constexpr const char* kProductLongName = "Halvoren for Linux";
constexpr const char* kVendor = "Orvane";
constexpr const char* kPIDS = "HLVR0100";
constexpr const char* kLVLS = "1.0.0.0";
constexpr const char* kBuildDate = __DATE__;  // Mmm dd yyyy
constexpr const char* kSignalDescription = "KTL6109: An internal Halvoren error has occurred.";
constexpr u32 kDisplayDestination = 0xF0000004;

constexpr size_t kBoxText = 864;      // one entry's text
constexpr size_t kDescription = 256;  // probe description
constexpr u32 kFirstField = 75;       // text of an entry's first line
constexpr u32 kNextField = 73;        // text of a continuation line
constexpr u32 kMaxRecordFiles = 20;

// Writing flag of the threads without a block (a thread with one keeps its
// own in its XIHT).  Without a block threads cannot be told apart, so they
// share it: while one writes a record, another's is left out.  Claimed and
// given back atomically, as threads of either kind run side by side.  (Not
// a thread-local: this library's static TLS block must stay small enough
// for a library loaded later to find room.)
std::atomic<u32> blocklessWriting{0};

// A fixed buffer that cuts what does not fit.
template <size_t N>
struct Text {
  char data[N];
  size_t len = 0;
  Text() { data[0] = '\0'; }
  void add(const char* s, size_t n) {
    n = std::min(n, N - 1 - len);
    memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
  }
  void add(const char* s) { add(s, strlen(s)); }
  void fill(char c, size_t n) {
    while (n-- > 0 && len < N - 1) data[len++] = c;
    data[len] = '\0';
  }
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(data + len, N - len, format, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + static_cast<size_t>(n), N - 1);
  }
};

// One destination of a record.  A write that fails with EINTR is retried,
// with ENOSPC retried after 2 seconds; after 10 failed attempts or any other
// error the destination is dropped for the rest of the record.  A writer
// that holds the process mutex does not sleep on a full disk: every other
// thread's record would wait 20 seconds a line behind it, so there ENOSPC
// drops the destination at once.  Only descriptors this unit opened are
// closed then: closing a caller's, or the standard error, descriptor would
// let a later open take its number.
struct Destination {
  int fd = -1;
  bool owned = false;
  bool mayWait = true;

  void put(const char* s, size_t n) {
    int failures = 0;
    while (fd >= 0 && n > 0) {
      ssize_t w = write(fd, s, n);
      if (w > 0) {
        s += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      const bool full = errno == ENOSPC;
      if (++failures < 10 && (errno == EINTR || (full && mayWait))) {
        if (full) sleep(2);
        continue;
      }
      if (owned) close(fd);
      fd = -1;
    }
  }
};

// Writes every line first to the error destination, then to the file.  The
// lines are gathered in a buffer on the writer's stack and written a buffer
// at a time (a record of a few hundred lines takes a handful of writes,
// not one or two per line); flush() writes what is gathered, and must be
// called before a destination is closed.  The destructor flushes too.
class Printer {
 public:
  Printer(int errFd, bool errOwned, int fileFd, bool fileOwned, bool mayWait = true) {
    first_.fd = errFd;
    first_.owned = errOwned;
    first_.mayWait = mayWait;
    second_.mayWait = mayWait;
    if (fileFd != errFd) {
      second_.fd = fileFd;
      second_.owned = fileOwned;
    }
  }
  ~Printer() { flush(); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void raw(const char* s, size_t n) {
    if (n > sizeof buffer_ - used_) flush();
    if (n >= sizeof buffer_) {
      first_.put(s, n);
      second_.put(s, n);
      return;
    }
    memcpy(buffer_ + used_, s, n);
    used_ += n;
  }
  void flush() {
    if (used_ == 0) return;
    first_.put(buffer_, used_);
    second_.put(buffer_, used_);
    used_ = 0;
  }
  void raw(const char* s) { raw(s, strlen(s)); }
  void line(const char* s) {
    Text<kBoxText * 2> l;
    l.add(s);
    l.add("\n");
    raw(l.data, l.len);
  }
  bool any() const { return first_.fd >= 0 || second_.fd >= 0; }
  // The file descriptor if it is still open (it may have been dropped).
  int fileFd() const { return second_.fd; }

 private:
  static constexpr size_t kBuffer = 8192;
  Destination first_;
  Destination second_;
  char buffer_[kBuffer];
  size_t used_ = 0;
};

// ---------------------------------------------------------------------------
// Header box: borders of 79 characters; a text line is "| ", the text in a
// 75-character field, " |" and a blank; a longer text breaks at the last
// blank that keeps a line within its field, into continuation lines "|   ",
// 73 characters, " |", blank.  All lines of one entry but the last end with
// a newline in place of the final blank.
// ---------------------------------------------------------------------------
void boxEntry(Printer& p, const char* text) {
  Text<kBoxText * 2> out;
  const size_t len = strlen(text);
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t field = first ? kFirstField : kNextField;
    const size_t rest = len - pos;
    size_t take = rest;
    size_t next = len;
    if (rest > field) {
      size_t blank = field + 1;
      for (size_t i = 0; i <= field; ++i) {
        if (text[pos + i] == ' ') blank = i;
      }
      if (blank <= field) {
        take = blank;
        next = pos + blank + 1;
      } else {
        take = field;
        next = pos + field;
      }
    }
    out.add(first ? "| " : "|   ");
    out.add(text + pos, take);
    out.fill(' ', field - take);
    out.add(" |");
    pos = next;
    if (pos >= len) {
      out.add(" ");
      break;
    }
    out.add("\n");
    first = false;
  }
  p.line(out.data);
}

// A line of the box drawn with its edge and filled with one character.
void boxLine(Printer& p, const char* edge, char fill) {
  Text<80> l;
  l.add(edge);
  l.fill(fill, 77);
  l.add(edge);
  p.line(l.data);
}

void boxBorder(Printer& p) { boxLine(p, "+", '-'); }

void boxEmpty(Printer& p) { boxLine(p, "|", ' '); }

void boxPrintf(Printer& p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void boxPrintf(Printer& p, const char* format, ...) {
  char text[kBoxText];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  boxEntry(p, text);
}

// Two letters per component for the probe id.
const char* componentLetters(u16 component) {
  static const char* const kLetters[] = {
      "VK", "AD", "AL", "AO", "AQ", "AT", "UN", "UN", "CO", "UN", "GP", "HL", "IN",
      "KN", "LQ", "MM", "MX", "NN", "OP", "PC", "RM", "TM", "VP", "XC", "XY", "ZA",
      "ZC", "ZD", "ZF", "ZL", "ZM", "ZP", "ZS", "ZT", "ZX", "ZI", "ZZ", "PU"};
  return component < sizeof kLetters / sizeof kLetters[0] ? kLetters[component] : "UN";
}

const char* severityDigit(u32 rc) {
  switch (rc >> 24) {
    case 0x00:
      return "4";
    case 0x10:
      return "3";
    case 0x40:
    case 0x80:
      return "1";
    default:
      return "2";
  }
}

// ---------------------------------------------------------------------------
// Hex dump: lines of 16 bytes aligned on 16-byte addresses; runs of equal
// lines are written once and then counted.
// ---------------------------------------------------------------------------
void hexLineText(char* text, size_t size, uintptr_t line, uintptr_t start, uintptr_t end) {
  Text<96> t;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line);
  for (int g = 0; g < 4; ++g) {
    t.add("  ");
    for (int b = 0; b < 4; ++b) {
      uintptr_t a = line + static_cast<uintptr_t>(g * 4 + b);
      if (a < start || a >= end) {
        t.add("  ");
      } else {
        t.printf("%.2X", bytes[g * 4 + b]);
      }
    }
  }
  t.add("    ");
  for (int i = 0; i < 16; ++i) {
    uintptr_t a = line + static_cast<uintptr_t>(i);
    char c = ' ';
    if (a >= start && a < end) c = isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    t.add(&c, 1);
  }
  snprintf(text, size, "%s", t.data);
}

void hexDump(Printer& p, const void* address, u32 length) {
  XTR_FUNCTION(fn23::hexDump);
  const auto start = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = start + length;
  char prev[96] = "";
  bool havePrev = false;
  uintptr_t runFirst = 0;
  int run = 0;
  char out[160];
  auto flushRun = [&](uintptr_t runLast) {
    if (run == 1) {
      snprintf(out, sizeof out, "%p %s\n", reinterpret_cast<void*>(runFirst), prev);
      p.raw(out);
    } else if (run > 1) {
      snprintf(out, sizeof out, "%p to %p suppressed, %d lines same as above\n",
               reinterpret_cast<void*>(runFirst), reinterpret_cast<void*>(runLast), run);
      p.raw(out);
    }
    run = 0;
  };
  for (uintptr_t line = start & ~uintptr_t{15}; line < end; line += 16) {
    char text[96];
    hexLineText(text, sizeof text, line, start, end);
    if (havePrev && strcmp(text, prev) == 0) {
      if (run++ == 0) runFirst = line;
      continue;
    }
    flushRun(line - 16);
    snprintf(out, sizeof out, "%p %s\n", reinterpret_cast<void*>(line), text);
    p.raw(out);
    memcpy(prev, text, sizeof prev);
    havePrev = true;
  }
  flushRun(start + length - 16);
  p.raw("\n");
}

// ---------------------------------------------------------------------------
// Record body: function stack, trace history, dump areas.
// ---------------------------------------------------------------------------
void exitCodeName(char* buffer, u32 low) {
  if (low == 0) {
    strcpy(buffer, "OK");
    return;
  }
  // Only the low 16 bits survive in the history: try the likely families.
  static const u32 kNibbles[] = {0x8, 0x4, 0x2, 0x1, 0x0};
  for (u32 noMsg : {0x00800000u, 0u}) {
    for (u32 b22 : {0x00400000u, 0u}) {
      for (u32 nib : kNibbles) {
        xtrFormatRC(buffer, (nib << 28) | noMsg | b22 | low);
        if (strncmp(buffer, "Unknown(", 8) != 0) return;
      }
    }
  }
}

void writeBody(Printer& p, XIHT* t, const u32* history, DumpChain* chain, bool inHandler) {
  if (t != nullptr) {
    p.line("");
    p.line("VKM Function Stack");
    const u32 top = std::min<u32>(t->StackDepth, 50);
    for (u32 s = xihSTACK_UNDERFLOW; s < top; ++s) {
      const u32 id = t->FunctionStack[s];
      const char* name = nullptr;
      char l[128];
      if (xtrGetFunction(xtrIdComponent(id), static_cast<u16>(xtrIdIndex(id)), &name) == 0 &&
          name != nullptr) {
        snprintf(l, sizeof l, "%.80s", name);
      } else {
        snprintf(l, sizeof l, "Unknown Function - %3.3d %3.3d", static_cast<int>(xtrIdComponent(id)),
                 static_cast<int>(xtrIdIndex(id)));
      }
      p.line(l);
    }
    p.line("");
    p.line("VKM Trace History");
    u32 count = 0;
    while (count < xihHISTORY_SLOTS && history[count] != 0) ++count;
    int indent = static_cast<int>(t->StackDepth) - static_cast<int>(xihSTACK_UNDERFLOW);
    for (u32 i = 0; i < count; ++i) indent += (history[i] >> 16) == 0xF000 ? -1 : 1;
    static const char kDashes[] = "----------------------------------------------------------------";
    for (u32 i = 0; i < count; ++i) {
      const u32 w = history[i];
      char nameBuf[96];
      const char* name = xtr_fname(static_cast<u16>(xtrIdComponent(w)),
                                   static_cast<u16>(xtrIdIndex(w)), nameBuf);
      char l[256];
      if ((w >> 16) == 0xF000) {
        int n = std::clamp(indent, 0, 64);
        snprintf(l, sizeof l, "%*.*s{ %.80s", n, n, kDashes, name);
        ++indent;
      } else {
        --indent;
        int n = std::clamp(indent, 0, 64);
        char rc[64];
        exitCodeName(rc, w >> 16);
        snprintf(l, sizeof l, "%*.*s} %.80s rc=%s", n, n, kDashes, name, rc);
      }
      p.line(l);
    }
  } else {
    p.line("No VKM Function Stack Available");
  }
  (void)inHandler;  // areas are tested safely in the handler as well
  const u32 areas = chain != nullptr ? std::min(chain->Count, xcsDUMP_MAX_AREAS) : 0;
  for (u32 i = 0; i < areas; ++i) {
    const DumpTriplet& a = chain->Areas[i];
    const u32 len = static_cast<u16>(a.Length);
    if (len == 0) continue;
    const bool readable =
        a.Address != nullptr && xcsCheckPointer(a.Address, static_cast<i32>(len), xcsACCESS_READ) == 0;
    if (readable) xtr_data(fn23::xcsGetMem, a.Address, static_cast<u16>(std::min<u32>(len, 1024)));
    p.line("");
    if (a.Name != nullptr) p.line(a.Name);
    if (readable) hexDump(p, a.Address, len);
  }
}

// A regular file of our effective user with a single name: a link, or a
// file that another user planted under the name, must not make this process
// write (memory dumps included) to some other file, or to one that user
// reads.
bool isOwnRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == geteuid();
}

int openRecordFile(char* path, size_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", static_cast<int>(xcsGetPid()));
  const char* last5 = digits + strlen(digits) - 5;
  for (u32 n = 0; n < kMaxRecordFiles; ++n) {
    snprintf(path, size, "%s/errors/KTL%s.%d.FDC", xcsDataRoot(), last5, static_cast<int>(n));
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      if (fchmod(fd, 0644) != 0 || !isOwnRegularFile(fd)) {
        close(fd);
        fd = -1;
      }
    } else if (errno == EEXIST) {
      fd = open(path, kFlags);
      if (fd >= 0 && !isOwnRegularFile(fd)) {
        close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) return fd;
  }
  path[0] = '\0';
  return -1;
}

void queryValue(u16 selector, char* buffer, u16 size) {
  u16 len = size;
  memset(buffer, 0, size);
  xcsRC rc = xcsQueryValue(selector, buffer, &len);
  if (rc != 0 && rc != xecU_W_TRUNCATED) buffer[0] = '\0';
  buffer[size - 1] = '\0';
}

// A NUL-terminated copy of a fixed name field.
template <size_t N>
void copyName(char (&out)[N + 1], const char (&in)[N]) {
  memcpy(out, in, N);
  out[N] = '\0';
}

void writeHeader(Printer& p, u16 comp, u16 fn, u32 probe, u32 rc, const XMSA& ins,
                 const char* description, XIHT* t, bool inHandler) {
  boxBorder(p);
  boxEmpty(p);
  boxEntry(p, "Halvoren First Failure Symptom Report");
  boxEntry(p, "=====================================");
  boxEmpty(p);

  char when[128] = "";
  if (inHandler) {
    // localtime takes the time-zone lock, which the fault may have
    // interrupted: universal time, formatted by hand.
    char date[32];
    char clock[32];
    xcsSignalSafeDateTime(date, sizeof date, clock, sizeof clock);
    snprintf(when, sizeof when, "%s %s", date, clock);
  } else {
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv) != nullptr) {
      strftime(when, sizeof when, "%A %B %d %H:%M:%S %Z %Y", &tmv);
    }
  }
  boxPrintf(p, "Date/Time         :- %-53.53s", when);
  char host[256];
  getUname(sizeof host, host);
  boxPrintf(p, "Host Name         :- %s", host);
  boxPrintf(p, "PIDS              :- %s", kPIDS);
  boxPrintf(p, "LVLS              :- %s", kLVLS);
  boxPrintf(p, "Product Long Name :- %s", kProductLongName);
  boxPrintf(p, "Vendor            :- %s", kVendor);
  boxPrintf(p, "Probe Id          :- %s%3.3u%3.3u", componentLetters(comp), fn % 1000u,
            probe % 1000u);
  boxPrintf(p, "Application Name  :- %s", "VKM  ");
  const char* fname = nullptr;
  if (xtrGetFunction(comp, fn, &fname) != 0 || fname == nullptr) fname = "Unknown";
  boxPrintf(p, "Component         :- %-.40s", fname);
  boxPrintf(p, "Build Date        :- %s", kBuildDate);
  char value[64];
  queryValue(2, value, sizeof value);
  boxPrintf(p, "TRKL level        :- %s", value);
  queryValue(3, value, sizeof value);
  boxPrintf(p, "Build Type        :- %s", value);
  boxPrintf(p, "UserID            :- %-8.8d (%-.8s)", static_cast<int>(geteuid()),
            CSCtrl != nullptr ? CSCtrl->UserName : "UNKNOWN");
  char program[32];
  if (xihQueryProgramName(program, sizeof program) != -1) {
    boxPrintf(p, "Program Name      :- %-16.16s", program);
  }
  boxPrintf(p, "Thread-Process    :- %-8.8d", static_cast<int>(xcsGetPid()));
  if (xihProcess.Threaded) {
    boxPrintf(p, "Thread            :- %-8.8d", t != nullptr ? static_cast<int>(t->xihTid) : 0);
  }
  if (t != nullptr) {
    char start[xihQMNAME_LEN + 1];
    char rec[xihQMNAME_LEN + 1];
    copyName(start, t->StartQMName);
    copyName(rec, t->RecordQMName);
    const char* qm = start[0] != '\0' ? start : rec;
    if (qm[0] != '\0') boxPrintf(p, "QueueManager      :- %-48.48s", qm);
  }
  char name[64];
  boxPrintf(p, "Major Errorcode   :- %s", xtrFormatRC(name, rc));
  if (rc == xecF_E_UNEXPECTED_RC) {
    boxPrintf(p, "Minor Errorcode   :- %s", xtrFormatRC(name, ins.Arith1));
  } else {
    boxPrintf(p, "Minor Errorcode   :- %s", "OK");
  }
  if (xcsIsStopCode(rc)) {
    boxPrintf(p, "Probe Type        :- HALT%-4.4X    ", rc & 0xFFFF);
  } else if (rc > 1) {
    boxPrintf(p, "Probe Type        :- MSGKTL%-4.4X  ", rc & 0xFFFF);
  } else {
    boxPrintf(p, "Probe Type        :- %s", "INCORROUT   ");
  }
  boxPrintf(p, "Probe Severity    :- %s", severityDigit(rc));
  boxPrintf(p, "Probe Description :- %s", description);
  if (ins.Arith1 != 0) {
    boxPrintf(p, "Arith1            :- %lu %lx", static_cast<unsigned long>(ins.Arith1),
              static_cast<unsigned long>(ins.Arith1));
  }
  if (ins.Arith2 != 0) {
    boxPrintf(p, "Arith2            :- %lu %lx", static_cast<unsigned long>(ins.Arith2),
              static_cast<unsigned long>(ins.Arith2));
  }
  if (ins.Comment1 != nullptr) boxPrintf(p, "Comment1          :- %-63.63s", ins.Comment1);
  if (ins.Comment2 != nullptr) boxPrintf(p, "Comment2          :- %-63.63s", ins.Comment2);
  // The process list is built in memory from the heap: not inside the
  // signal handler (the record says so below).
  if (!inHandler && secure_getenv("VKS_PDCR_DUMP_PROCESSES") != nullptr) {
    char* list = nullptr;
    QuickDump(&list);
    if (list != nullptr) p.raw(list);
    FreeQuickDump(&list);
  }
  if (ins.Comment3 != nullptr) boxPrintf(p, "Comment3          :- %-63.63s", ins.Comment3);
  boxEmpty(p);
  boxBorder(p);
}

// Chains live in private memory owned by xcsBuildDumpPtr.
void freeChain(DumpChain** chain) { xcsBuildDumpPtr(chain, xcsDUMP_FREE, nullptr, nullptr, 0); }

}  // namespace

XCS_API xcsRC xcsBuildDumpPtr(DumpChain** chain, u16 option, const char* name,
                              const void* address, u16 length) {
  XTR_FUNCTION(fn23::xcsBuildDumpPtr);
  XIHT* t = xihThreadBlock();
  switch (option) {
    case xcsDUMP_FREE:
      if (*chain != nullptr) {
        xcsFreeMem(fn23::component, *chain);
        *chain = nullptr;
      }
      if (t != nullptr) t->DumpListOpen = 0;
      XTR_RETURN(0);
    case xcsDUMP_START:
    case xcsDUMP_APPEND:
      if (option == xcsDUMP_START || *chain == nullptr) {
        void* p = nullptr;
        xcsRC rc = xcsGetMem(fn23::xcsBuildDumpPtr, sizeof(DumpChain), 0, &p);
        if (rc != 0) {
          xcsPDCR(fn23::xcsBuildDumpPtr, 2, rc, xcsMakeInserts(), nullptr, 0);
          XTR_RETURN(xecF_E_FAIL);
        }
        memset(p, 0, sizeof(DumpChain));
        *chain = static_cast<DumpChain*>(p);
        if (t != nullptr) t->DumpListOpen = 1;
      }
      if ((*chain)->Count >= xcsDUMP_MAX_AREAS) XTR_RETURN(xecF_W_TOO_MANY_TRIPLETS);
      (*chain)->Areas[(*chain)->Count++] = DumpTriplet{name, address, length};
      XTR_RETURN(0);
    default:
      XTR_RETURN(xecF_E_INVALID_PARAMETER);
  }
}

namespace {

// Inside the synchronous-signal handler the fault may have interrupted
// anything: malloc, the time-zone lock, another record, a log writer.  The
// record then uses only buffers on the stack and write(2), takes its locks
// with try-locks, and leaves out (and says so) what it cannot have:
// the process mutex, the error log, the trace, the process list and the
// system log.  handlerChain: the chain is the handler's own, on its stack.
void writeRecord(u16 comp, u16 fn, u32 probe, u32 rc, XMSA ins, DumpChain* chain, u16 options,
                 bool handlerChain) {
  XIHT* t = xihThreadBlock();
  const bool inHandler = t != nullptr && (xihThreadFlags(t) & xihTF_IN_SYNC_HANDLER) != 0;
  // A chain is trusted only while the thread has one open: anything else is
  // a stale pointer that must be neither read nor freed.
  if (!handlerChain && t != nullptr && !t->DumpListOpen) chain = nullptr;
  auto release = [&] {
    if (!handlerChain) freeChain(&chain);
  };
  const bool blockless = t == nullptr;
  if (blockless ? blocklessWriting.exchange(1, std::memory_order_acquire) != 0
                : t->PDCRInProgress != 0) {
    release();
    return;
  }
  if (!blockless) t->PDCRInProgress = 1;
  xcsHandlerSkipped = 0;

  u32 history[xihHISTORY_SLOTS] = {};
  if (CSCtrl != nullptr && t != nullptr) {
    xtrAdjustTraceStack();
    u32 h = std::min(t->HistoryIndex, xihHISTORY_SLOTS);
    u32 n = 0;
    if (h < xihHISTORY_SLOTS && t->History[h] != 0) {
      for (u32 i = h; i < xihHISTORY_SLOTS; ++i) history[n++] = t->History[i];
    }
    for (u32 i = 0; i < h; ++i) history[n++] = t->History[i];
    xtr_message(comp, fn, static_cast<u16>(probe), rc, ins);
  }

#if VKM_THREADED
  const bool haveMutex = xihProcessBlockIsInitialized && xihProcess.ProcessMutex != nullptr;
  const bool locked =
      haveMutex && xcsRequestThreadMutexSem(xihProcess.ProcessMutex, inHandler ? 0 : -1) == 0;
  const bool mutexBusy = haveMutex && !locked && inHandler;
#else
  const bool mutexBusy = false;
#endif

  if (xihProcess.ServicePDCRPresent && xihProcess.ServicePDCR != nullptr &&
      (t == nullptr || !t->ServiceHookBusy)) {
    if (t != nullptr) t->ServiceHookBusy = 1;
    xihProcess.ServicePDCR(comp, fn, probe, rc, ins, &chain, options, t);
    if (t != nullptr) t->ServiceHookBusy = 0;
  }

  const u32 message = ((rc & 0x00800000u) != 0 || rc == 0 || rc == 1) ? xecF_I_PDCR_TAG_NOT_MSG : rc;
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, ins, kDisplayDestination);
  char qm[xihQMNAME_LEN + 1] = "";
  if (t != nullptr) {
    char rec[xihQMNAME_LEN + 1];
    copyName(rec, t->RecordQMName);
    copyName(qm, t->StartQMName);
    if (rec[0] != '\0') memcpy(qm, rec, sizeof qm);
  }
  const u32 pid = static_cast<u32>(xcsGetPid());
  if (qm[0] != '\0') {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecF_W_PDCR_OCCURRED_ON_QM,
                                xcsMakeInserts(pid, 0, qm), kDisplayDestination);
  } else {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecF_W_PDCR_OCCURRED, xcsMakeInserts(pid),
                                kDisplayDestination);
  }

  char description[kDescription] = "";
  if (inHandler) {
    snprintf(description, sizeof description, "%s", kSignalDescription);
  } else if (xcsGetMessage(message, 6, ins, description, sizeof description, nullptr, nullptr) !=
             0) {
    description[0] = '\0';
  }
  description[sizeof description - 1] = '\0';
  for (size_t n = strlen(description); n > 0 && description[n - 1] == '\n'; --n) {
    description[n - 1] = '\0';
  }

  char path[xcsPATH_LEN];
  const int fd = openRecordFile(path, sizeof path);
  const int errFd = secure_getenv("VKSPDCR") != nullptr ? STDERR_FILENO : -1;
#if VKM_THREADED
  Printer p(errFd, false, fd, true, !locked && !inHandler);
#else
  Printer p(errFd, false, fd, true, !inHandler);
#endif

  writeHeader(p, comp, fn, probe, rc, ins, description, t, inHandler);
  if (inHandler) {
    p.line("");
    p.line("Left out inside the signal handler:");
    if (mutexBusy) p.line("  process mutex busy: not waited for, records may interleave");
    if (xcsHandlerSkipped & xcsSKIPPED_LOG) p.line("  error log: its lock was busy, no entry");
    if (xcsHandlerSkipped & xcsSKIPPED_TRACE) p.line("  trace: its file lock was busy");
    p.line("  process list and system log: not written from a signal handler");
  }

  if (!inHandler) {
    auto add = [&chain](const char* name, const void* area, size_t length) {
      xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, name, area,
                      static_cast<u16>(std::min<size_t>(length, 0xFFFF)));
    };
    add("Process Control Block", &xihProcess, sizeof xihProcess);
    if (CSCtrl != nullptr) add("Common Services Control Block", CSCtrl, sizeof *CSCtrl);
    if (t != nullptr) add("Thread Control Block", t, sizeof *t);
  }
  writeBody(p, t, history, chain, inHandler);
  p.flush();

#if VKM_THREADED
  if (locked) xcsReleaseThreadMutexSem(xihProcess.ProcessMutex);
#endif
  if (fd >= 0) {
    if (p.fileFd() >= 0) close(p.fileFd());
    if (!inHandler) xcsReportError(comp, fn, probe, path, 0);  // syslog locks and allocates
  }
  if (blockless) {
    blocklessWriting.store(0, std::memory_order_release);
  } else {
    t->PDCRInProgress = 0;
  }
  release();
}

}  // namespace

XCS_API xcsRC xcsPDCR(u16 comp, u16 fn, u32 probe, u32 rc, XMSA ins, DumpChain* chain,
                      u16 options) {
  XTR_FUNCTION(fn23::xcsPDCR);
  writeRecord(comp, fn, probe, rc, ins, chain, options, false);
  XTR_RETURN(0);
}

void xcsPDCRFromHandler(u16 comp, u16 fn, u32 probe, u32 rc, XMSA ins, DumpChain* chain) {
  XTR_FUNCTION(fn23::xcsPDCRFromHandler);
  writeRecord(comp, fn, probe, rc, ins, chain, 0, true);
}



XCS_API xcsRC xcsPDCRS(u32 probe, u32 rc, const XMSA* inserts, ...) {
  XTR_FUNCTION(fn23::xcsPDCRS);
  // The caller is the entry below our own on the function stack.
  u16 comp = 0;
  u16 fn = 0;
  if (XIHT* t = xihThreadBlock()) {
    const u32 depth = t->StackDepth;
    if (depth >= xihSTACK_UNDERFLOW + 2 && depth - 2 < xihSTACK_SLOTS) {
      const u32 id = t->FunctionStack[depth - 2];
      comp = static_cast<u16>(xtrIdComponent(id));
      fn = static_cast<u16>(xtrIdIndex(id));
    }
  }
  DumpChain* chain = nullptr;
  va_list ap;
  va_start(ap, inserts);
  for (u32 i = 0; i < xcsDUMP_MAX_AREAS; ++i) {
    const void* address = va_arg(ap, const void*);
    if (address == nullptr) break;
    const u32 length = va_arg(ap, u32);
    xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, "", address,
                    static_cast<u16>(length));
  }
  va_end(ap);
  XMSA ins = inserts != nullptr ? *inserts : xcsMakeInserts();
  xcsPDCR(comp, fn, probe, rc, ins, chain, 0);
  XTR_RETURN(0);
}

// The assertion helpers carry no contract of their own, so that the record
// names the function that asserted.
XCS_API xcsRC xcsAssertCFailed(const char* text1, u32 number, const char* text2) {
  XMSA ins = xcsMakeInserts(number, 0, text1, text2);
  xcsPDCRS(0, xcsVKRC_UNEXPECTED_ERROR, &ins, nullptr);
  return xcsVKRC_UNEXPECTED_ERROR;
}

XCS_API void xcsAssertFailed(const char* text1, u32 number, const char* text2) {
  XMSA ins = xcsMakeInserts(number, 0, text1, text2);
  xcsPDCRS(0, xecSTOP_ALL, &ins, nullptr);
  abort();
}

XCS_API xcsRC xcsImpersonateThreadAndPDCR(u16 comp, u16 fn, u32 probe, u32 options) {
  XTR_FUNCTION(fn23::xcsImpersonateThreadAndPDCR);
#if VKM_THREADED
  XIHT* self = xihThreadBlock();
  if (self == nullptr) XTR_RETURN(0);
  xcsRC rc = 0;
  bool locked = false;
  bool write = true;
  if (options & 0x3) {
    locked = pthread_mutex_trylock(&xihProcess.RegistryLock) == 0;
    if (!locked) {
      rc = xecF_E_UNEXPECTED_RC;
      write = (options & 0x2) != 0;
    }
  }
  if (write) {
    auto* saved = static_cast<XIHT*>(malloc(sizeof(XIHT)));
    if (saved != nullptr) {
      memcpy(saved, self, sizeof(XIHT));
      for (XIHT* other = xihProcess.FirstThread; other != nullptr;) {
        // Read before our block is overwritten; it is restored after each record.
        XIHT* next = other->Next;
        if (other != self) {
          memcpy(self, other, sizeof(XIHT));  // the base part, without a pool extension
          self->State = xihTS_NO_SIGNALS;
          self->PDCRInProgress = 0;
          self->DumpListOpen = 0;
          xcsPDCR(comp, fn, probe, rc,
                  xcsMakeInserts(0, 0, "PDCR generated by xcsImpersonateThreadAndPDCR"), nullptr, 0);
          memcpy(self, saved, sizeof(XIHT));
        }
        other = next;
      }
      free(saved);
    }
  }
  if (locked) pthread_mutex_unlock(&xihProcess.RegistryLock);
  XTR_RETURN(rc);
#else
  (void)comp;
  (void)fn;
  (void)probe;
  (void)options;
  XTR_RETURN(0);
#endif
}

XCS_API xcsRC xcsReportError(u16 comp, u16 fn, u32 probe, const char* fileName, u16 options) {
  XTR_FUNCTION(fn23::xcsReportError);
  (void)comp;
  (void)fn;
  (void)probe;
  (void)options;
  openlog("Halvoren", LOG_CONS, LOG_USER);
  // The name is an argument, never the format: it must not be interpreted.
  syslog(LOG_ERR, "PDCR record created in %s", fileName != nullptr ? fileName : "");
  XTR_RETURN(0);
}

XCS_API void scfxfdu0(u32 length, const void* address, int fd1, int fd2) {
  if (length == 0 || address == nullptr) return;
  Printer p(fd1, false, fd2, false);
  hexDump(p, address, length);
}

// ---------------------------------------------------------------------------
// Process list.
// ---------------------------------------------------------------------------
XCS_API int GenProcessList(int** pids, int* count) {
  XTR_FUNCTION(fn23::GenProcessList);
  *pids = nullptr;
  *count = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) XTR_RETURN(1);
  int capacity = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    if (*count == capacity) {
      int grown = capacity == 0 ? 64 : capacity * 2;
      void* p = realloc(*pids, sizeof(int) * static_cast<size_t>(grown));
      if (p == nullptr) break;
      *pids = static_cast<int*>(p);
      capacity = grown;
    }
    (*pids)[(*count)++] = static_cast<int>(v);
  }
  closedir(d);
  XTR_RETURN(0);
}

namespace {
// Reads at most size bytes of a file; the count read (0 on failure).
size_t readSome(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < size) {
    ssize_t n = read(fd, buffer + total, size - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}
}  // namespace

XCS_API int GetStatInfo(int pid, char* buffer) {
  XTR_FUNCTION(fn23::GetStatInfo);
  Text<xcsPROCESS_SECTION> s;
  s.printf("PROCESS: %d\n", pid);
  char path[64];
  char work[xcsPROCESS_SECTION];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  size_t n = readSome(path, work, sizeof work - 1);
  work[n] = '\0';
  s.add(work);  // up to the first NUL
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  n = readSome(path, work, sizeof work);
  s.add(work, n);
  s.add("\n\n");
  memcpy(buffer, s.data, s.len + 1);
  XTR_RETURN(static_cast<int>(s.len));
}

XCS_API void QuickDump(char** text) {
  XTR_FUNCTION(fn23::QuickDump);
  xtr_text("Starting QuickDump");
  *text = nullptr;
  int* pids = nullptr;
  int count = 0;
  if (GenProcessList(&pids, &count) != 0) {
    xtr_text("No process info");
    return;
  }
  size_t capacity = 512;
  size_t length = 0;
  char* out = static_cast<char*>(malloc(capacity));
  if (out != nullptr) {
    out[0] = '\0';
    char section[xcsPROCESS_SECTION];
    for (int i = 0; i < count; ++i) {
      const size_t n = static_cast<size_t>(GetStatInfo(pids[i], section));
      if (length + n + 1 > capacity) {
        size_t grown = capacity;
        while (length + n + 1 > grown) grown += 512;
        char* p = static_cast<char*>(realloc(out, grown));
        if (p == nullptr) break;
        out = p;
        capacity = grown;
      }
      memcpy(out + length, section, n + 1);
      length += n;
    }
  }
  free(pids);
  char done[80];
  snprintf(done, sizeof done, "End of QuickDump: Size of data to Dump is %d", static_cast<int>(length));
  xtr_text(done);
  *text = out;
}

XCS_API void FreeQuickDump(char** text) {
  XTR_FUNCTION(fn23::FreeQuickDump);
  free(*text);
  *text = nullptr;
}

// ---------------------------------------------------------------------------
// Program name and host.
// ---------------------------------------------------------------------------
XCS_API int xihQueryProgramName(char* buffer, u16 size) {
  XTR_FUNCTION(fn23::xihQueryProgramName);
  static char cached[128];
  static int known = 0;
  if (!__atomic_load_n(&known, __ATOMIC_ACQUIRE)) {
    char stat[128];
    size_t n = readSome("/proc/self/stat", stat, 127);
    if (n == 0) XTR_RETURN(-1);
    stat[n] = '\0';
    const char* open = strchr(stat, '(');
    const char* close = open != nullptr ? strchr(open + 1, ')') : nullptr;
    if (close == nullptr) XTR_RETURN(-1);
    char name[128];
    size_t len = std::min<size_t>(static_cast<size_t>(close - open - 1), 127);
    memcpy(name, open + 1, len);
    name[len] = '\0';
    // Every thread computes the same text; the first one to finish keeps it.
    int expected = 0;
    if (__atomic_compare_exchange_n(&known, &expected, 2, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      memcpy(cached, name, sizeof cached);
      __atomic_store_n(&known, 1, __ATOMIC_RELEASE);
    } else {
      while (__atomic_load_n(&known, __ATOMIC_ACQUIRE) != 1) {
      }
    }
  }
  while (__atomic_load_n(&known, __ATOMIC_ACQUIRE) != 1) {
  }
  if (size > 0) {
    snprintf(buffer, size, "%s", cached);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC getUname(u32 size, char* buffer) {
  XTR_FUNCTION(fn23::getUname);
  if (buffer == nullptr) XTR_RETURN(xecF_E_FAIL);
  if (size == 0) XTR_RETURN(0);
  buffer[0] = '\0';
  struct utsname u;
  if (uname(&u) != 0) memset(&u, 0, sizeof u);
  const char* node = u.nodename[0] != '\0' ? u.nodename : "Unknown";
  size_t len = 0;
  if (strlen(node) < size) {
    len = strlen(node);
    memcpy(buffer, node, len + 1);
  }
  char rest[sizeof u.sysname + sizeof u.release + 8];
  if (strcmp(u.sysname, "Linux") == 0 || strcmp(u.sysname, "SunOS") == 0 ||
      strcmp(u.sysname, "HP-UX") == 0) {
    snprintf(rest, sizeof rest, " (%s %s)", u.sysname, u.release);
  } else {
    snprintf(rest, sizeof rest, " (Unknown)");
  }
  snprintf(buffer + len, size - len, "%s", rest);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Debug log.  The segment is trusted only when it belongs to root or to our
// own effective user and nobody else may write it: whoever writes it names
// the file that every process appends to.
// ---------------------------------------------------------------------------
namespace {

//   0 char[4] "XcSl"   4 u32 sequence   8 u32 generation   12 u32 flags
//  16 u32 switch   20 u32 countdown   24 u32 busy word   28 char[200] file
struct xllDebugLog {
  char EyeCatcher[4];
  u32 Sequence;
  u32 Generation;
  u32 Flags;  // kDebugLogTimeMode, kDebugLogNoGreeting
  u32 LoggingOn;
  u32 Countdown;
  u32 Busy;
  char FileName[200];
};
static_assert(sizeof(xllDebugLog) == 228);
// Bits of its flags: every line carries the time; no "Hello" line.
constexpr u32 kDebugLogTimeMode = 0x1;
constexpr u32 kDebugLogNoGreeting = 0x2;

xllDebugLog* debugLog = nullptr;
bool debugLogSetUp = false;
bool debugLogGreeted = false;
u32 debugLogGeneration = 0;
int debugLogFd = -1;

// Whoever writes the segment names the file that this process appends to,
// so it is trusted only when both its creator and its owner are root or
// our effective user and neither group nor others may write it: a creator
// keeps its access after handing the segment to root with IPC_SET.  A
// process whose real and effective ids differ never uses it.
bool trustedDebugLog(const struct shmid_ds& ds) {
  const uid_t me = geteuid();
  auto ours = [me](uid_t u) { return u == 0 || u == me; };
  return ours(ds.shm_perm.cuid) && ours(ds.shm_perm.uid) && (ds.shm_perm.mode & 0022) == 0 &&
         ds.shm_segsz >= sizeof(xllDebugLog);
}

xllDebugLog* attachDebugLog() {
  if (debugLogSetUp) return debugLog;
  debugLogSetUp = true;
  if (getuid() != geteuid() || getgid() != getegid()) return nullptr;
  // Created owner-writable only.
  int id = shmget(xllDEBUG_LOG_KEY, sizeof(xllDebugLog), IPC_CREAT | 0644);
  if (id < 0) return nullptr;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0 || !trustedDebugLog(ds)) return nullptr;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  auto* log = static_cast<xllDebugLog*>(p);
  static const char kZero[sizeof(xllDebugLog)] = {};
  if (memcmp(log, kZero, sizeof kZero) == 0) memcpy(log->EyeCatcher, "XcSl", 4);
  if (memcmp(log->EyeCatcher, "XcSl", 4) != 0) {
    shmdt(p);
    return nullptr;
  }
  debugLog = log;
  return debugLog;
}

// Opens the file the segment names when its generation moved.
bool debugLogFile(xllDebugLog* log) {
  u32 generation = __atomic_load_n(&log->Generation, __ATOMIC_ACQUIRE);
  if (debugLogFd >= 0 && generation == debugLogGeneration) return true;
  char name[sizeof log->FileName + 1];
  for (;;) {
    generation = __atomic_load_n(&log->Generation, __ATOMIC_ACQUIRE);
    while (__atomic_load_n(&log->Busy, __ATOMIC_ACQUIRE) != 0) usleep(1000);
    memcpy(name, log->FileName, sizeof log->FileName);
    name[sizeof log->FileName] = '\0';
    if (__atomic_load_n(&log->Generation, __ATOMIC_ACQUIRE) == generation) break;
  }
  if (debugLogFd >= 0) close(debugLogFd);
  debugLogFd = -1;
  if (name[0] == '\0') return false;
  int fd = open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isOwnRegularFile(fd)) {
    close(fd);
    return false;
  }
  debugLogFd = fd;
  debugLogGeneration = generation;
  return true;
}

void debugLogLine(xllDebugLog* log, const char* text) {
  const u32 seq = __atomic_add_fetch(&log->Sequence, 1, __ATOMIC_ACQ_REL);
  if (!debugLogFile(log)) return;
  char line[200];
  const bool timeMode = (log->Flags & kDebugLogTimeMode) != 0;
  int n;
  if (timeMode) {
    n = snprintf(line, sizeof line, "%7.7lu %ld %ld %s", static_cast<unsigned long>(seq),
                 static_cast<long>(time(nullptr)), static_cast<long>(xcsGetPid()), text);
  } else {
    n = snprintf(line, sizeof line, "%7.7lu %ld %s", static_cast<unsigned long>(seq),
                 static_cast<long>(xcsGetPid()), text);
  }
  // A long line is cut, keeping its newline.
  size_t len = std::min<size_t>(n > 0 ? static_cast<size_t>(n) : 0, sizeof line - 2);
  line[len++] = '\n';
  [[maybe_unused]] ssize_t w = write(debugLogFd, line, len);
  if (!timeMode && ++log->Countdown >= 101) {
    log->Countdown = 0;
    n = snprintf(line, sizeof line, "Time Stamp %ld\n", static_cast<long>(time(nullptr)));
    w = write(debugLogFd, line, static_cast<size_t>(n));
  }
}

}  // namespace

XCS_API void xllFlogit(const char* format, ...) {
  XTR_FUNCTION(fn23::xllFlogit);
  const int savedErrno = errno;
  xllDebugLog* log = attachDebugLog();
  if (log != nullptr && __atomic_load_n(&log->LoggingOn, __ATOMIC_ACQUIRE) != 0) {
    if (!debugLogGreeted) {
      debugLogGreeted = true;
      if ((log->Flags & kDebugLogNoGreeting) == 0) debugLogLine(log, "Hello");
    }
    char text[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    debugLogLine(log, text);
  }
  errno = savedErrno;
}

XCS_API u32 xllFlogitSeqNumber(void) {
  XTR_FUNCTION(fn23::xllFlogitSeqNumber);
  xllDebugLog* log = attachDebugLog();
  if (log == nullptr) XTR_RETURN(0u);
  XTR_RETURN(__atomic_add_fetch(&log->Sequence, 1, __ATOMIC_ACQ_REL));
}

DumpChain* xcsDumpChainOf(std::initializer_list<xcsDumpArea> areas) {
  DumpChain* chain = nullptr;
  for (const xcsDumpArea& a : areas) {
    xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, a.Name, a.Address,
                    static_cast<u16>(a.Length > 0xFFFF ? 0xFFFF : a.Length));
  }
  return chain;
}

void xcsSystemErrorComment(int err, const char* call, char* comment, size_t size) {
  char text[64];
  xcsStrerror(err, text, sizeof text);
  snprintf(comment, size, "'%.50s' from %.20s.", text, call);
}

void xcsRecordSystemError(u16 component, u16 function, u32 probe, int err, const char* call,
                          std::initializer_list<xcsDumpArea> areas, u16 options, bool dumpText) {
  char text[64];
  char comment[128];
  xcsStrerror(err, text, sizeof text);
  snprintf(comment, sizeof comment, "'%.50s' from %.20s.", text, call);
  DumpChain* chain = xcsDumpChainOf(areas);
  if (dumpText) {
    xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, "strerror", text,
                    static_cast<u16>(strlen(text) + 1));
  }
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(err), 0, comment), chain, options);
}

void xcsRecordUnexpectedRC(u16 component, u16 function, u32 probe, xcsRC received) {
  xcsPDCR(component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(received), nullptr,
          0);
}

thread_local u32 xcsHandlerSkipped = 0;

bool xcsInSyncHandler() {
  XIHT* t = xihThreadBlock();
  return t != nullptr && (xihThreadFlags(t) & xihTF_IN_SYNC_HANDLER) != 0;
}

void xcsSignalSafeDateTime(char* date, size_t dateSize, char* time, size_t timeSize) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  snprintf(date, dateSize, "%04lld-%02lld-%02lld", year, month, day);
  snprintf(time, timeSize, "%02lld:%02lld:%02lld UTC", rest / 3600, rest / 60 % 60, rest % 60);
}

xcsRC xcsStopUnlessStopped(u16 component, u16 function, u32 probe, xcsRC received) {
  if (xcsIsStopCode(received)) return received;
  xcsRecordUnexpectedRC(component, function, probe, received);
  return xecSTOP;
}
