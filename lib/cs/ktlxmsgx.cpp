// Message catalogue and error logs: xcsGetMessage builds a numbered message
// (text, explanation, action) from the catalogue ktl.cat with its inserts;
// xcsDisplayMessageForSubpool writes it to the rotating error logs
// KTLERR01.LOG..KTLERR03.LOG of a subpool or to standard error;
// xcsDisplayYesNoMessage asks the operator a question.
//
// The installed catalogue, once found, stays open for the calls after that
// would find it again (see KeptCatalogue); any other catalogue is opened and
// closed within the call.  Besides that only the log mutex survives a call.  How ids map onto the catalogue is written down
// in msg/README.md beside the catalogue source.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ktlxinit.h"
#include "xcsint.h"
#include "xcslockguard.h"

#ifndef VKM_INSTALL_ROOT
#define VKM_INSTALL_ROOT "/opt/vkm"
#endif

namespace {

// Function indexes: component 23 for the two workers the records name,
// component 24 for the small entry points.

constexpr u32 kNoMessageBit = 0x00800000;
constexpr u32 kMsgYesWord = 0x6988;
constexpr u32 kMsgNoWord = 0x6989;
constexpr u32 kMsgCopyright = 0x6991;
constexpr u32 kMsgAnswerYesOrNo = 0x8822;

constexpr u32 kColumns = 79;
constexpr u32 kDisplayBuffer = 6001;
// The tagged block's tail follows the area directly; rounded up to 8 bytes
// so that the tail stays aligned.
constexpr u32 kDisplayAllocation = (kDisplayBuffer + 7) & ~7u;
constexpr u32 kDisplayText = 5999;
constexpr u32 kPrefixText = 100;
constexpr u32 kAnswerLength = 256;
// Work areas of xcsGetMessage are the caller's length, but no message is
// anywhere near this long; a bigger buffer only gets this much text.
constexpr u32 kMaxWork = 64 * 1024;

constexpr u32 kDefaultLogSize = 256000;
constexpr u32 kMaxLogSize = 1000000;
constexpr u32 kLogFiles = 3;

constexpr char kNoCatalogueText[] =
    "Halvoren was unable to open a message catalog to display an error message for message "
    "id hexadecimal %6, with inserts %1, %2, %3, %4, and %5.\n";
constexpr char kNoMessageText[] =
    "Halvoren was unable to display an error message for message id hexadecimal %6, with "
    "inserts %1, %2, %3, %4 and %5.\n";

// Fixed texts of the route taken inside the synchronous-signal handler,
// where no catalogue may be read and nothing allocated.
constexpr char kHandlerText6183[] = "KTL6183: An internal Halvoren error has occurred.\n";
constexpr char kHandlerText6184[] =
    "KTL6184: An internal Halvoren error has occurred on queue manager %s.\n";
constexpr char kHandlerText6109[] = "KTL6109: An internal Halvoren error has occurred.\n";
constexpr char kHandlerExplanationPid[] =
    "EXPLANATION:\nAn error has been detected, and the Halvoren error recording routine has "
    "been\ncalled. The failing process is process %d.\n";
constexpr char kHandlerExplanation[] =
    "EXPLANATION:\nAn error has been detected, and the Halvoren error recording routine has "
    "been\ncalled.\n";
constexpr char kHandlerAction[] =
    "ACTION:\nUse the standard facilities supplied with your system to record the problem\n"
    "identifier, and to save the generated output files. Contact your Orvane support\n"
    "center.  Do not discard these files until the problem has been resolved.\n";

const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }

// Bounded text in a caller's area: never writes past the area, and the byte
// after the text is always NUL.  Whatever does not fit is dropped and marks
// the text as truncated.
class Text {
 public:
  Text(char* area, size_t capacity) : p_(area), cap_(capacity) {
    if (cap_ > 0) p_[0] = '\0';
  }
  bool put(char c) {
    if (n_ + 1 >= cap_) {
      truncated_ = true;
      return false;
    }
    p_[n_++] = c;
    p_[n_] = '\0';
    return true;
  }
  bool put(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (!put(s[i])) return false;
    }
    return true;
  }
  bool puts(const char* s) { return put(s, strlen(s)); }
  bool insert(size_t at, const char* s, size_t len) {
    if (n_ + len + 1 > cap_) {
      truncated_ = true;
      return false;
    }
    memmove(p_ + at + len, p_ + at, n_ - at + 1);
    memcpy(p_ + at, s, len);
    n_ += len;
    return true;
  }
  // Takes over bytes written into the free room directly.
  void grow(size_t len) {
    n_ += len;
    p_[n_] = '\0';
  }
  size_t room() const { return cap_ > n_ + 1 ? cap_ - n_ - 1 : 0; }
  size_t size() const { return n_; }
  char* data() { return p_; }
  bool truncated() const { return truncated_; }
  void markTruncated() { truncated_ = true; }
  // Drops a trailing suffix; false when the text does not end in it.
  bool dropSuffix(const char* s) {
    const size_t len = strlen(s);
    if (len > n_ || memcmp(p_ + n_ - len, s, len) != 0) return false;
    n_ -= len;
    p_[n_] = '\0';
    return true;
  }

 private:
  char* p_;
  size_t cap_;
  size_t n_ = 0;
  bool truncated_ = false;
};

// Copies a NUL-ended text into a fixed area, cut to the area.
void copyText(char* to, size_t size, const char* from) {
  if (size == 0) return;
  size_t n = strnlen(from, size - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// ---------------------------------------------------------------------------
// The catalogue.
// ---------------------------------------------------------------------------

// Where the installed catalogue lies: <root>/C/LC_MESSAGES/ktl.cat.  Tests
// point the library at their own copy; a process with raised ids never
// takes the directory from its environment.
const char* localeRoot() {
  const char* env = secure_getenv("VKM_LOCALE_ROOT");
  return env != nullptr && env[0] != '\0' ? env : VKM_INSTALL_ROOT "/share/locale";
}

// Message 1 holds the catalogue's CCSID as decimal text; 0 when it is not a
// non-zero number.
u32 catalogueCCSID(nl_catd cd) {
  const char* s = catgets(cd, 1, 1, nullptr);
  if (s == nullptr || s[0] == '\0') return 0;
  unsigned long long v = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<u32>(v);
}

// The installed catalogue once found, kept open for the calls after: most
// processes find it only after the names that search the platform's
// catalogue path, and a record or a display reads it over and over.  It is
// used again only while everything the search depends on is what it was
// (the variables that steer it, the locale root, the working directory,
// whether the process has raised ids) and the file is the one opened (its
// device, inode, size and change time).  A catalogue found by any other
// name is opened and closed within the call.  Readers hold a reference: the
// one replaced is closed when the last reader lets it go.  The lock is only
// ever tried (a process forked while another thread held it must not
// hang): a reader that cannot have it searches as if nothing were kept.
struct KeptCatalogue {
  nl_catd cd = reinterpret_cast<nl_catd>(-1);
  u32 ccsid = 0;
  std::atomic<u32> references{2};  // the cache's own, the maker's, one per reader
  std::string key{};
  struct stat file {};
};
std::mutex keptLock;
KeptCatalogue* kept = nullptr;

// The kept catalogue's lock as a guard kind: only ever tried.
struct KeptLock {
  xcsRC take() { return keptLock.try_lock() ? 0 : 1; }
  xcsRC give() {
    keptLock.unlock();
    return 0;
  }
};

void letGo(KeptCatalogue* k) {
  if (k != nullptr && k->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    catclose(k->cd);
    delete k;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What the search depends on besides the files, as one text (empty when it
// cannot be had: nothing is kept then).
std::string searchKey(const char* root) try {
  std::string key;
  for (const char* name : {"LANG", "NLSPATH", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* v = getenv(name);
    key += v != nullptr ? "=" : "-";
    if (v != nullptr) key += v;
    key += '\0';
  }
  key += root;
  key += '\0';
  struct stat here {};
  if (stat(".", &here) != 0) return "";
  key += std::to_string(here.st_dev) + ":" + std::to_string(here.st_ino);
  key += getauxval(AT_SECURE) != 0 ? ":s" : ":p";
  return key;
} catch (...) {
  return std::string();
}

class Catalogue {
 public:
  Catalogue() {
    char cpath[xcsPATH_LEN];
    int n = snprintf(cpath, sizeof cpath, "%s/C/LC_MESSAGES/ktl.cat", localeRoot());
    const char* cat = n > 0 && static_cast<size_t>(n) < sizeof cpath ? cpath : nullptr;
    std::string key;
    struct stat file {};
    if (cat != nullptr && stat(cat, &file) == 0) key = searchKey(localeRoot());
    if (!key.empty()) {
      {
        xcsGuard<KeptLock> lock;
        if (lock.held() && kept != nullptr && kept->key == key && sameFile(kept->file, file)) {
          kept->references.fetch_add(1, std::memory_order_relaxed);
          held_ = kept;
        }
      }
      if (held_ != nullptr) {
        cd_ = held_->cd;
        ccsid_ = held_->ccsid;
        return;
      }
    }
    const char* lang = getenv("LANG");
    const bool cLocale = lang != nullptr && (strcmp(lang, "C") == 0 || strcmp(lang, "POSIX") == 0);
    // A catalogue in the working directory is someone else's choice in a
    // process with raised ids: such a process does not look there.
    const char* names[] = {cLocale ? cat : "ktl.cat", "ktl", cat,
                           getauxval(AT_SECURE) != 0 ? nullptr : "./ktl.cat"};
    for (const char* name : names) {
      if (name == nullptr) continue;
      nl_catd cd = xcsCatopen(name, 0);
      if (cd != reinterpret_cast<nl_catd>(-1)) {
        cd_ = cd;
        ccsid_ = catalogueCCSID(cd);
        if (name == cat && !key.empty()) keep(key, file);
        return;
      }
    }
  }
  ~Catalogue() {
    if (held_ != nullptr) {
      letGo(held_);
    } else if (isOpen()) {
      catclose(cd_);
    }
  }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  bool isOpen() const { return cd_ != reinterpret_cast<nl_catd>(-1); }
  u32 ccsid() const { return ccsid_; }

  // The text of a message id, or null when the catalogue has none.  The
  // four hexadecimal digits of the id are read as a decimal number; an id
  // with a digit A-F has no catalogue number, and 0 and 1 (the CCSID) are
  // no messages.
  const char* text(u32 id) const {
    u32 low = id & 0xFFFF;
    int number = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      u32 digit = (low >> shift) & 0xF;
      if (digit > 9) return nullptr;
      number = number * 10 + static_cast<int>(digit);
    }
    if (number < 2) return nullptr;
    const char* s = catgets(cd_, 1, number, nullptr);
    return s != nullptr && s[0] != '\0' ? s : nullptr;
  }

 private:
  // The catalogue just opened becomes the kept one, the one kept before is
  // let go; this call holds a reference of its own.
  void keep(const std::string& key, const struct stat& file) {
    xcsGuard<KeptLock> lock;
    if (!lock.held()) return;
    KeptCatalogue* k = nullptr;
    try {
      k = new KeptCatalogue;
      k->key = key;
    } catch (...) {
      delete k;
      k = nullptr;
    }
    if (k != nullptr) {
      k->cd = cd_;
      k->ccsid = ccsid_;
      k->file = file;
      KeptCatalogue* old = kept;
      kept = k;
      held_ = k;
      lock.release();
      letGo(old);
    }
  }

  nl_catd cd_ = reinterpret_cast<nl_catd>(-1);
  u32 ccsid_ = 0;
  KeptCatalogue* held_ = nullptr;
};

// Common services held for the length of one xcsGetMessage call, so that a
// process that has none yet still gets its texts converted.
class TemporaryServices {
 public:
  bool start() {
    started_ = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                             &subpool_) == 0;
    return started_;
  }
  ~TemporaryServices() {
    if (started_) xcsTerminate(subpool_, xcsTERM_PRIVATE);
  }

 private:
  HSUBPOOL subpool_ = xcsIC_NULL_SUBPOOL;
  bool started_ = false;
};

bool doubleByteCCSID(u32 ccsid) {
  static constexpr u32 kList[] = {932, 938, 942, 943, 948, 950, 954,
                                  964, 1381, 1383, 1386, 5050, 33722};
  for (u32 c : kList) {
    if (c == ccsid) return true;
  }
  return false;
}

// Length of the character at s by the platform's multi-byte rules (1 for
// anything it cannot read).
size_t charLength(const char* s, size_t left) {
  mbstate_t st{};
  size_t n = mbrlen(s, left, &st);
  return n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ? 1 : n;
}

size_t countChars(const char* s, size_t len) {
  size_t count = 0;
  for (size_t i = 0; i < len; i += charLength(s + i, len - i)) ++count;
  return count;
}

void formatInsert(Text& out, int which, u32 id, const XMSA& in) {
  // Numbers print as the 32-bit "%ld" and "%lX" of the message format did:
  // decimal signed, hexadecimal unsigned.
  auto decimal = [](u32 v) { return static_cast<long>(static_cast<i32>(v)); };
  char num[24];
  const char* s = num;
  switch (which) {
    case 1: snprintf(num, sizeof num, "%ld", decimal(in.Arith1)); break;
    case 2: snprintf(num, sizeof num, "%ld", decimal(in.Arith2)); break;
    case 3: s = in.Comment1; break;
    case 4: s = in.Comment2; break;
    case 5: s = in.Comment3; break;
    case 6: snprintf(num, sizeof num, "%lX", static_cast<unsigned long>(id)); break;
    case 7: snprintf(num, sizeof num, "%lX", static_cast<unsigned long>(in.Arith1)); break;
    case 8: snprintf(num, sizeof num, "%lX", static_cast<unsigned long>(in.Arith2)); break;
    default: s = nullptr; break;
  }
  if (s != nullptr) out.puts(s);
}

// Replaces %1..%8 from left to right; inserted text is not scanned again.
// A list of inserts that ends a sentence ("%3, %4 and %5.") ends at its
// last insert that is not empty, so that no sentence reads "x and .".
void replaceInserts(const char* in, size_t len, u32 id, const XMSA& inserts, Text& out) {
  for (size_t i = 0; i < len; ++i) {
    if (in[i] == '%' && i + 1 < len && in[i + 1] >= '1' && in[i + 1] <= '8') {
      const size_t before = out.size();
      formatInsert(out, in[i + 1] - '0', id, inserts);
      ++i;
      const bool endsSentence = i + 1 >= len || in[i + 1] == '.';
      if (out.size() == before && endsSentence) {
        while (out.dropSuffix(" ") || out.dropSuffix(",") || out.dropSuffix(" and")) {
        }
      }
    } else if (!out.put(in[i])) {
      return;
    }
  }
}

// Lays the text out: the &B, &N and &P controls, and (with breakLines)
// lines of at most 79 columns broken at the last break point.
void layOut(const char* in, size_t len, bool breakLines, bool doubleByte, Text& out) {
  u32 column = 0;
  char mode = '\0';
  long lastBlank = -1;
  long lastMulti = -1;
  bool prevMulti = false;
  auto newLine = [&](char m) {
    column = 0;
    mode = m;
    lastBlank = lastMulti = -1;
    prevMulti = false;
  };
  size_t i = 0;
  while (i < len) {
    const char c = in[i];
    if (c == xcsMSG_PART_SEPARATOR) {
      out.put(c);
      ++i;
      newLine('\0');
      continue;
    }
    if (c == '&' && i + 2 < len && in[i + 2] == ' ' &&
        (in[i + 1] == 'B' || in[i + 1] == 'N' || in[i + 1] == 'P')) {
      out.put('\n');
      if (in[i + 1] == 'P') out.put('\n');
      newLine(in[i + 1]);
      i += 3;
      continue;
    }
    if (c == '\n') {
      out.put(c);
      ++i;
      newLine(mode);
      continue;
    }
    const size_t clen = charLength(in + i, len - i);
    const bool multi = clen > 1;
    if (doubleByte && c == ' ' && prevMulti && i + 1 < len &&
        charLength(in + i + 1, len - i - 1) > 1) {
      ++i;  // a blank between two multi-byte characters goes
      continue;
    }
    const long at = static_cast<long>(out.size());
    if (!out.put(in + i, clen)) return;
    i += clen;
    ++column;
    prevMulti = multi;
    if (!breakLines) continue;
    if (c == ' ') {
      lastBlank = at;
    } else if (doubleByte && multi) {
      lastMulti = at;
    }
    if (column <= kColumns) continue;
    const long point = lastBlank > lastMulti ? lastBlank : lastMulti;
    if (point < 0) continue;
    size_t rest = static_cast<size_t>(point) + 1;
    if (point == lastBlank) {
      out.data()[point] = '\n';
    } else if (!out.insert(static_cast<size_t>(point), "\n", 1)) {
      return;
    }
    column = 0;
    if (mode == 'B' && out.insert(rest, "  ", 2)) {
      column = 2;
      rest += 2;
    }
    column += static_cast<u32>(countChars(out.data() + rest, out.size() - rest));
    lastBlank = lastMulti = -1;
  }
}

// Splits at the separators into NUL-ended parts, giving each the newline
// treatment of the type, and records where each part starts.
void splitParts(const char* in, size_t len, bool stripNewline, Text& out, size_t starts[3],
                u32* parts) {
  *parts = 0;
  size_t begin = 0;
  while (begin <= len && *parts < 3) {
    size_t end = begin;
    while (end < len && in[end] != xcsMSG_PART_SEPARATOR) ++end;
    size_t plen = end - begin;
    if (stripNewline && plen > 0 && in[begin + plen - 1] == '\n') --plen;
    starts[(*parts)++] = out.size();
    out.put(in + begin, plen);
    if (!stripNewline && plen > 0 && in[begin + plen - 1] != '\n') out.put('\n');
    if (end >= len) break;
    out.put('\0');
    begin = end + 1;
  }
}

xcsRC worstOf(bool defaulted, bool truncated, bool corrupted, bool notLoaded) {
  if (notLoaded) return xecE_E_MSG_FILE_NOT_LOADED;
  if (corrupted) return xecE_E_MSG_FILE_CORRUPTED;
  if (truncated) return xecE_W_TEXT_TRUNCATED;
  if (defaulted) return xecE_W_DEFAULT_TEXT_SUBSTITUTED;
  return 0;
}

// ---------------------------------------------------------------------------
// The error logs.
// ---------------------------------------------------------------------------

#if VKM_THREADED
// Serialises this process's writers of the error logs (all subpools).  It is
// taken before the lockf locks of the files and held until they are closed;
// nothing else is guarded by it.
HTMTX logMutex = nullptr;
pthread_once_t logMutexOnce = PTHREAD_ONCE_INIT;
void createLogMutex() { xcsCreateThreadMutexSem(&logMutex, 0); }

// The error-log mutex as a guard kind.  Inside the synchronous-signal
// handler the mutex is only tried (busy(): the entry is left out), and
// never created, which would allocate; before its first creation the file
// locks alone keep writers apart.
struct LogMutex {
  xcsRC take() {
    if (xcsInSyncHandler()) {
      if (logMutex == nullptr) return 1;
      const xcsRC rc = xcsRequestThreadMutexSem(logMutex, 0);
      busy_ = rc != 0;
      return rc;
    }
    pthread_once(&logMutexOnce, createLogMutex);
    return logMutex != nullptr ? xcsRequestThreadMutexSem(logMutex, -1) : 1;
  }
  xcsRC give() { return xcsReleaseThreadMutexSem(logMutex); }
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
};
#else
// Without threads the lockf locks alone keep writers apart.
struct LogMutex {
  xcsRC take() { return 0; }
  xcsRC give() { return 0; }
  bool busy() const { return false; }
};
#endif

u32 logSizeLimit() {
  const char* v = secure_getenv("VKMAXERRORLOGSIZE");
  if (v == nullptr || v[0] == '\0') return kDefaultLogSize;
  unsigned long long n = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kDefaultLogSize;  // not a number
    if (n <= kMaxLogSize) n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  if (n == 0) return kDefaultLogSize;
  return n > kMaxLogSize ? kMaxLogSize : static_cast<u32>(n);
}

// A failure met while the log files were open: recorded once they are
// closed, because a record writes messages to the same logs and closing its
// own descriptors would drop this process's locks.
struct LogFailure {
  u32 probe = 0;  // 0: none
  int err = 0;
  const char* call = "";
  char name1[xcsPATH_LEN] = "";
  char name2[xcsPATH_LEN] = "";
  int fd = -1;
};

struct LogFiles {
  int fd[kLogFiles + 1] = {-1, -1, -1, -1};  // index 1..3
  char name[kLogFiles + 1][xcsPATH_LEN] = {};
  ~LogFiles() { closeAll(); }
  void closeAll() {
    for (u32 n = 1; n <= kLogFiles; ++n) {
      if (fd[n] >= 0) close(fd[n]);
      fd[n] = -1;
    }
  }
};

// Opens one log for appending without following a link planted in its
// place, and only when it is a regular file with one name that belongs to
// our effective user (or, for root, to the installation's user): a log that
// another user planted under the name would get root's entries.
int openLog(const char* path, mode_t mode) {
  int fd;
  do {
    fd = open(path,
              O_WRONLY | O_APPEND | O_CREAT | O_DSYNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
                  O_NONBLOCK,
              mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // No link count at all: another writer's rotation replaced the name
  // between our open and our fstat; the caller finds it no longer named and
  // opens again.
  const uid_t me = geteuid();
  if (st.st_nlink > 1 || (st.st_uid != me && !(me == 0 && xcsIsTrustedOwner(st.st_uid)))) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The file still has this name: a rotation by another process between our
// open and our lock moved it away.
bool stillNamed(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void ensureDirectory(const char* dir, mode_t mode) {
  struct stat st;
  if (lstat(dir, &st) == 0 || errno != ENOENT) return;
  if (mkdir(dir, mode) != 0) return;
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d >= 0) {
    fchmod(d, mode);
    close(d);
  }
}

// Opens, locks and, when KTLERR01.LOG has passed the limit, rotates the
// three logs.  On success every descriptor is open and locked.
bool openLogs(const char* dir, bool everybody, LogFiles& f, LogFailure& fail) {
  if (dir[0] == '\0') {  // the directory's name did not fit
    fail.probe = 1;
    fail.err = ENAMETOOLONG;
    fail.call = "open";
    return false;
  }
  const mode_t fileMode = everybody ? 0666 : 0660;
  // A directory every user writes to keeps the sticky bit, so that no user
  // can remove or replace another user's log.
  const mode_t dirMode = everybody ? 01777 : 0770;
  ensureDirectory(dir, dirMode);
  const u32 limit = logSizeLimit();
  for (u32 round = 0;; ++round) {
    for (u32 n = kLogFiles; n >= 1; --n) {
      int len = snprintf(f.name[n], sizeof f.name[n], "%s/KTLERR%2.2u.LOG", dir, n);
      for (u32 attempt = 0;; ++attempt) {
        if (len < 0 || static_cast<size_t>(len) >= sizeof f.name[n]) {
          errno = ENAMETOOLONG;
          f.fd[n] = -1;
        } else {
          f.fd[n] = openLog(f.name[n], fileMode);
        }
        if (f.fd[n] < 0) {
          fail.probe = 1;
          fail.err = errno;
          fail.call = "open";
          copyText(fail.name1, sizeof fail.name1, f.name[n]);
          return false;
        }
        int rc;
        const int how = xcsInSyncHandler() ? F_TLOCK : F_LOCK;
        do {
          rc = lockf(f.fd[n], how, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && how == F_TLOCK && (errno == EAGAIN || errno == EACCES)) {
          xcsHandlerSkipped |= xcsSKIPPED_LOG;
          fail.probe = 0;  // busy, not failed: nothing to record
          return false;
        }
        if (rc != 0) {
          fail.probe = 10;
          fail.err = errno;
          fail.call = "lockf";
          fail.fd = f.fd[n];
          copyText(fail.name1, sizeof fail.name1, f.name[n]);
          return false;
        }
        if (stillNamed(f.fd[n], f.name[n]) || attempt >= 10) break;
        close(f.fd[n]);
        f.fd[n] = -1;
      }
      fchmod(f.fd[n], fileMode);  // only the file's owner can; others keep it
    }
    struct stat st;
    if (round >= 10 || fstat(f.fd[1], &st) != 0 ||
        static_cast<unsigned long long>(st.st_size) <= limit) {
      return true;
    }
    for (u32 n = kLogFiles; n >= 2; --n) {
      if (rename(f.name[n - 1], f.name[n]) != 0 && errno != ENOENT) {
        fail.probe = 2;
        fail.err = errno;
        fail.call = "rename";
        copyText(fail.name1, sizeof fail.name1, f.name[n - 1]);
        copyText(fail.name2, sizeof fail.name2, f.name[n]);
        return false;
      }
    }
    f.closeAll();
  }
}

// The whole entry with one write call (a short write goes on from where it
// stopped), so that entries of different writers cannot mix even where the
// lock is not honoured, and so that a log opened for synchronous writes
// waits for the disk once an entry, not once a piece.
bool writePieces(int fd, struct iovec* iov, int count, int* err) {
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    ssize_t w = writev(fd, iov, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    size_t done = static_cast<size_t>(w);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// The errors directory of a subpool: its data directory without a final
// "/@ipcc", plus "/errors"; the machine's when the process has no control
// block or the handle names no subpool of the process.
void errorsDirectory(HSUBPOOL subpool, char* dir, size_t size, bool* everybody) {
  *everybody = xcsSameSubpool(subpool, xcsIC_MINI_SUBPOOL) ||
               (subpool.Attributes & xcsATTR_EVERYBODY) != 0;
  char value[xcsPATH_LEN];
  u16 length = static_cast<u16>(sizeof value);
  if (CSCtrl == nullptr || xcsQueryValueForSubpool(subpool, 6, value, &length) != 0) {
    *everybody = true;
    int len = snprintf(dir, size, "%s/errors", xcsDataRoot());
    if (len < 0 || static_cast<size_t>(len) >= size) dir[0] = '\0';
    return;
  }
  value[sizeof value - 1] = '\0';
  size_t n = strlen(value);
  if (n >= 6 && strcmp(value + n - 6, "/@ipcc") == 0) value[n - 6] = '\0';
  int len = snprintf(dir, size, "%s/errors", value);
  if (len < 0 || static_cast<size_t>(len) >= size) dir[0] = '\0';  // no cut path: nothing opens
}

bool validDestination(u32 d) {
  switch (d) {
    case xcsDEST_LOG_1:
    case xcsDEST_LOG_2:
    case xcsDEST_LOG_4:
    case xcsDEST_LOG_8:
    case xcsDEST_LOG_16:
    case xcsDEST_LOG_NO_DATE:
    case xcsDEST_STDERR_DATED:
    case xcsDEST_STDERR:
      return true;
    default:
      return false;
  }
}

bool toStandardError(u32 d) { return d == xcsDEST_STDERR || d == xcsDEST_STDERR_DATED; }

void writeAll(int fd, const char* s, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, s, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    len -= static_cast<size_t>(w);
  }
}

// The pieces of one entry.
struct Entry {
  const char* text = "";
  const char* explanation = "";
  const char* action = "";
  const char* explanationPrefix = "";
  const char* actionPrefix = "";
};

void recordLogFailure(const LogFailure& fail) {
  char comment[128];
  xcsSystemErrorComment(fail.err, fail.call, comment, sizeof comment);
  XMSA inserts = xcsMakeInserts(static_cast<u32>(fail.err), 0, comment);
  DumpChain* chain = nullptr;
  switch (fail.probe) {
    case 10: {
      int err = fail.err;
      int fd = fail.fd;
      xcsPDCRS(10, xecF_E_UNEXPECTED_SYSTEM_RC, nullptr, &err, static_cast<u32>(sizeof err),
               fail.name1, static_cast<u32>(strlen(fail.name1)), &fd,
               static_cast<u32>(sizeof fd), nullptr);
      return;
    }
    case 2:
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Old File Name", fail.name1,
                      static_cast<u16>(strlen(fail.name1)));
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "New File Name", fail.name2,
                      static_cast<u16>(strlen(fail.name2)));
      break;
    case 1:
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "File Name", fail.name1,
                      static_cast<u16>(strlen(fail.name1)));
      break;
    default:
      break;
  }
  xcsPDCR(fn23::xcsDisplayMessageForSubpool, fail.probe, xecF_E_UNEXPECTED_SYSTEM_RC, inserts, chain, 0);
}

// The machine's errors directory, where an entry goes whose own log cannot
// be used.
void machineErrorsDirectory(char* dir, size_t size) {
  int len = snprintf(dir, size, "%s/errors", xcsDataRoot());
  if (len < 0 || static_cast<size_t>(len) >= size) dir[0] = '\0';
}

// Writes one entry to the subpool's logs; the code of the first failure
// (nothing else is written there after a failed open, lock or rotation).
// An entry whose logs cannot be used (a file planted under a log's name, a
// directory that cannot be written) goes to the machine's logs, and when
// those cannot be used either, to standard error: it is never lost
// silently.  The failure is recorded either way.
xcsRC writeLogEntry(HSUBPOOL subpool, const Entry& e, const char* date, const char* time,
                    bool dated) {
  char dir[xcsPATH_LEN];
  bool everybody = false;
  errorsDirectory(subpool, dir, sizeof dir, &everybody);
  char machine[xcsPATH_LEN];
  machineErrorsDirectory(machine, sizeof machine);
  LogFailure fail;
  LogFailure writeFail;
  xcsRC rc = 0;
  bool toStderr = false;
  {
    xcsGuard<LogMutex> mutex;
    LogFiles files;
    if (mutex.kind().busy()) {
      xcsHandlerSkipped |= xcsSKIPPED_LOG;
      return xecF_E_UNEXPECTED_SYSTEM_RC;
    }
    bool opened = openLogs(dir, everybody, files, fail);
    if (!opened && fail.probe != 0) {
      if (strcmp(dir, machine) != 0) {
        files.closeAll();
        LogFailure machineFail;
        opened = openLogs(machine, true, files, machineFail);
      }
      toStderr = !opened;
    }
    if (opened) {
      struct iovec v[8];
      int count = 0;
      auto piece = [&](const char* a) {
        v[count].iov_base = const_cast<char*>(a);
        v[count].iov_len = strlen(a);
        ++count;
      };
      char line[300];
      if (dated) {
        snprintf(line, sizeof line, "%s %s\n", date, time);
        piece(line);
      }
      piece(e.text);
      if (e.explanation[0] != '\0' || e.action[0] != '\0') {
        piece("\n");
        piece(e.explanationPrefix);
        piece(e.explanation);
        piece(e.actionPrefix);
        piece(e.action);
      }
      char dashes[kColumns + 2];
      memset(dashes, '-', kColumns);
      dashes[kColumns] = '\n';
      dashes[kColumns + 1] = '\0';
      piece(dashes);
      int err = 0;
      if (!writePieces(files.fd[1], v, count, &err)) {
        writeFail.probe = 3;
        writeFail.err = err;
        writeFail.call = "write";
      }
    } else {
      rc = xecF_E_UNEXPECTED_SYSTEM_RC;
    }
  }
  if (toStderr) writeAll(STDERR_FILENO, e.text, strlen(e.text));
  // A record's chain is allocated: none from inside the signal handler,
  // whose own record is being written anyway.
  if (xcsInSyncHandler()) return rc;
  if (fail.probe != 0) recordLogFailure(fail);
  if (writeFail.probe != 0) recordLogFailure(writeFail);
  return rc;
}

void recordNoThreadBlock(u32 id, const XMSA& inserts) {
  const char* c[3] = {inserts.Comment1, inserts.Comment2, inserts.Comment3};
  u32 len[3] = {0, 0, 0};
  for (int i = 0; i < 3 && c[i] != nullptr; ++i) len[i] = static_cast<u32>(strlen(c[i]));
  const void* p0 = c[0];
  const void* p1 = c[0] != nullptr ? c[1] : nullptr;
  const void* p2 = p1 != nullptr ? c[2] : nullptr;
  xcsPDCRS(1, id, nullptr, &inserts, static_cast<u32>(sizeof inserts), p0, len[0], p1, len[1],
           p2, len[2], nullptr);
}

bool matchesWord(const char* answer, size_t n, const char* word) {
  size_t w = strlen(word);
  if (n - 1 <= w && strncmp(answer, word, n - 1) == 0) return true;
  return n > w && strncmp(answer, word, w) == 0;
}

void upper(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

}  // namespace

XCS_API nl_catd xcsCatopen(const char* name, int flag) {
  XTR_FUNCTION(fn24::xcsCatopen);
  nl_catd cd = catopen(name, flag);
  if (cd == reinterpret_cast<nl_catd>(-1)) return cd;
  if (catalogueCCSID(cd) == 0) {
    catclose(cd);
    return reinterpret_cast<nl_catd>(-1);
  }
  return cd;
}

XCS_API xcsRC xcsGetMessage(u32 id, u32 type, XMSA inserts, char* buffer, u32 length,
                            char** explanation, char** action) {
  XTR_FUNCTION(fn23::xcsGetMessage);
  XTR_PARMS("msgid:%8.8X a1:%8.8X a2:%8.8X c1:%.20s c2:%.20s c2:%.20s", id, inserts.Arith1,
            inserts.Arith2, orNull(inserts.Comment1), orNull(inserts.Comment2),
            orNull(inserts.Comment3));

  const u32 base = type & ~(xcsMSG_STRIP_NEWLINE | xcsMSG_BREAK_LINES | xcsMSG_IGNORED_BIT);
  if (base != xcsMSG_PREFIX && base != xcsMSG_NO_PREFIX) XTR_RETURN(xecE_E_INVALID_CONTROL);
  if (buffer == nullptr || length == 0) XTR_RETURN(xecE_E_INVALID_BUFFLEN);
  buffer[0] = '\0';
  if (explanation != nullptr) *explanation = buffer;
  if (action != nullptr) *action = buffer;

  // Character sets: convert to the process's CCSID when conversion is set
  // up; a process without common services gets them for this call.
  TemporaryServices temporary;
  bool convert = false;
  u32 userCCSID = 0;
  if (CSCtrl != nullptr && CSCtrl->Initialised) {
    userCCSID = CSCtrl->Conversion.DefaultCCSID;
    convert = userCCSID != 0;
  } else if (xihProcessBlockIsInitialized ||
             (xihThreadBlock() == nullptr && memcmp(xihProcess.EyeCatcher, "XIHP", 4) != 0)) {
    temporary.start();
    userCCSID = CSCtrl != nullptr && CSCtrl->Conversion.DefaultCCSID != 0
                    ? CSCtrl->Conversion.DefaultCCSID
                    : 850;
    convert = true;
  }

  // The text: the message, 6090 for a code without a message of its own or
  // whose message is missing, then the built-in texts.
  bool defaulted = false, truncated = false, corrupted = false, notLoaded = false;
  Catalogue catalogue;
  const char* raw = nullptr;
  if (!catalogue.isOpen()) {
    raw = kNoCatalogueText;
    notLoaded = true;
  } else {
    u32 pair[2] = {0, 0};
    if (xcsQueryCCSIDType(catalogue.ccsid(), pair) == xecX_E_INVALID_CCSID) corrupted = true;
    raw = catalogue.text((id & kNoMessageBit) != 0 ? xecF_I_DISPLAY_NOT_A_MESSAGE : id);
    if (raw == nullptr) {
      defaulted = true;
      raw = catalogue.text(xecF_I_DISPLAY_NOT_A_MESSAGE);
      if (raw == nullptr) raw = kNoMessageText;
    }
  }

  const u32 wanted = explanation == nullptr && action == nullptr ? 1 : action == nullptr ? 2 : 3;
  size_t rawLen = 0;
  for (u32 seen = 0; raw[rawLen] != '\0'; ++rawLen) {
    if (raw[rawLen] == xcsMSG_PART_SEPARATOR && ++seen == wanted) break;
  }

  const size_t work = length < kMaxWork ? length : kMaxWork;
  std::unique_ptr<char, FreeDeleter> scratch(static_cast<char*>(malloc(work)));
  if (!scratch) XTR_RETURN(xecS_E_NONE);
  char* a = scratch.get();

  // Prefix and text, converted from the catalogue's CCSID.
  Text first(buffer, work);
  if (base == xcsMSG_PREFIX) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "KTL%04X: ", id & 0xFFFF);
    first.puts(prefix);
  }
  bool converted = false;
  if (convert && catalogue.isOpen() && !corrupted && raw != kNoMessageText) {
    u32 outLen = static_cast<u32>(first.room());
    xcsRC crc = xcsConvertString(catalogue.ccsid(), userCCSID, raw, static_cast<u32>(rawLen),
                                 first.data() + first.size(), &outLen, 0);
    if (crc == 0 || crc == xecX_W_INVALID_LEN) {
      first.grow(outLen < first.room() ? outLen : first.room());
      if (crc != 0) first.markTruncated();
      converted = true;
    } else if (crc != xecC_E_NOT_INIT) {
      char info[96];
      snprintf(info, sizeof info, "Cat CCSID %d, user CCSID %d, message ID '%08X'X",
               static_cast<int>(catalogue.ccsid()), static_cast<int>(userCCSID), id);
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "message information", info,
                      static_cast<u16>(strlen(info)));
      xcsPDCR(fn23::xcsGetMessage, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(crc), chain, 0);
    }
  }
  if (!converted) first.put(raw, rawLen);
  truncated |= first.truncated();

  Text withInserts(a, work);
  replaceInserts(buffer, first.size(), id, inserts, withInserts);
  truncated |= withInserts.truncated();

  Text laidOut(buffer, work);
  layOut(a, withInserts.size(), (type & xcsMSG_BREAK_LINES) != 0,
         converted && doubleByteCCSID(userCCSID), laidOut);
  truncated |= laidOut.truncated();

  memcpy(a, buffer, laidOut.size());
  Text final(buffer, work);
  size_t starts[3] = {0, 0, 0};
  u32 parts = 0;
  splitParts(a, laidOut.size(), (type & xcsMSG_STRIP_NEWLINE) != 0, final, starts, &parts);
  truncated |= final.truncated();
  char* empty = buffer + final.size();
  if (explanation != nullptr) *explanation = parts > 1 ? buffer + starts[1] : empty;
  if (action != nullptr) *action = parts > 2 ? buffer + starts[2] : empty;

  XTR_RETURN(worstOf(defaulted, truncated, corrupted, notLoaded));
}

XCS_API xcsRC xcsDisplayMessageForSubpool(HSUBPOOL subpool, u32 id, XMSA inserts,
                                          u32 destination) {
  XTR_FUNCTION(fn23::xcsDisplayMessageForSubpool);
  XTR_PARMS("msgid:%8.8X a1:%8.8X a2:%8.8X c1:%.20s c2:%.20s c2:%.20s", id, inserts.Arith1,
            inserts.Arith2, orNull(inserts.Comment1), orNull(inserts.Comment2),
            orNull(inserts.Comment3));
  XIHT* t = xihThreadBlock();
  if (t == nullptr) recordNoThreadBlock(id, inserts);
  const bool inHandler = t != nullptr && (xihThreadFlags(t) & xihTF_IN_SYNC_HANDLER) != 0;
  if (!validDestination(destination)) XTR_RETURN(xecE_S_INVALID_MTYPE);

  xcsRC result = 0;
  Entry e;
  void* area = nullptr;
  struct Release {
    void*& p;
    ~Release() {
      if (p != nullptr) xcsFreeMem(fn23::component, p);
    }
  } release{area};
  char handlerText[160];
  char handlerExplanation[sizeof kHandlerExplanationPid + 16];
  char explanationPrefix[kPrefixText];
  char actionPrefix[kPrefixText];

  if (inHandler) {
    // No catalogue and no allocation inside the signal handler.
    if (id == xecF_W_PDCR_OCCURRED || id == xecF_W_PDCR_OCCURRED_ON_QM) {
      if (id == xecF_W_PDCR_OCCURRED) {
        snprintf(handlerText, sizeof handlerText, "%s", kHandlerText6183);
      } else {
        snprintf(handlerText, sizeof handlerText, kHandlerText6184, orNull(inserts.Comment1));
      }
      snprintf(handlerExplanation, sizeof handlerExplanation, kHandlerExplanationPid,
               static_cast<int>(inserts.Arith1));
      e.text = handlerText;
      e.explanation = handlerExplanation;
    } else {
      e.text = kHandlerText6109;
      e.explanation = kHandlerExplanation;
    }
    e.action = kHandlerAction;
  } else {
    xcsRC rc = xcsGetMem(fn23::xcsDisplayMessageForSubpool, kDisplayAllocation, 0, &area);
    if (rc != 0) XTR_RETURN(rc);
    char* text = static_cast<char*>(area);
    u32 type = xcsMSG_PREFIX;
    const u32 top = id >> 24;
    if (toStandardError(destination) && (top == 0x00 || top == 0x10)) type = xcsMSG_NO_PREFIX;
    char* explanation = nullptr;
    char* action = nullptr;
    rc = xcsGetMessage(id, type | xcsMSG_BREAK_LINES, inserts, text, kDisplayText, &explanation,
                       &action);
    if (rc == xecE_W_TEXT_TRUNCATED || rc == xecE_W_DEFAULT_TEXT_SUBSTITUTED ||
        rc == xecE_E_MSG_FILE_CORRUPTED || rc == xecE_E_MSG_FILE_NOT_LOADED) {
      result = xecE_E_NO_DISP_MSG;
    } else if (rc != 0) {
      XTR_RETURN(rc);
    }
    e.text = text;
    e.explanation = explanation;
    e.action = action;
    if (!toStandardError(destination) && (explanation[0] != '\0' || action[0] != '\0')) {
      xcsGetMessage(xecE_I_PREFIX_EXTENDED_MSG, xcsMSG_NO_PREFIX, xcsMakeInserts(),
                    explanationPrefix, sizeof explanationPrefix, nullptr, nullptr);
      xcsGetMessage(xecE_I_PREFIX_REPLY_MSG, xcsMSG_NO_PREFIX, xcsMakeInserts(), actionPrefix,
                    sizeof actionPrefix, nullptr, nullptr);
      e.explanationPrefix = explanationPrefix;
      e.actionPrefix = actionPrefix;
    }
  }

  char date[128] = "";
  char time[128] = "";
  const bool dated = (destination >> 28) == 0xF;
  if (dated && inHandler) {
    xcsSignalSafeDateTime(date, sizeof date, time, sizeof time);  // no time-zone lock
  } else if (dated) {
    xcsQueryDateTime2(1, date, time, sizeof date, sizeof time);
  }

  if (toStandardError(destination)) {
    char line[kDisplayBuffer + 2 * sizeof date + 4];
    int n = dated ? snprintf(line, sizeof line, "%s %s %s", date, time, e.text)
                  : snprintf(line, sizeof line, "%s", e.text);
    if (n > 0) writeAll(STDERR_FILENO, line, strlen(line));
    XTR_RETURN(result);
  }

  xcsRC lrc = writeLogEntry(subpool, e, date, time, dated);
  if (lrc != 0) result = lrc;
  XTR_RETURN(result);
}

XCS_API xcsRC xcsDisplayYesNoMessage(HSUBPOOL subpool, u32 id, XMSA inserts) {
  XTR_FUNCTION(fn24::xcsDisplayYesNoMessage);
  if (xcsDisplayMessageForSubpool(subpool, id, inserts, xcsDEST_STDERR) != 0) {
    XTR_RETURN(xecSTOP);
  }
  for (;;) {
    char answer[kAnswerLength];
    if (fgets(answer, sizeof answer, stdin) == nullptr) XTR_RETURN(xecSTOP);
    const size_t n = strlen(answer);
    if (n < 2) continue;  // an empty answer
    upper(answer);
    char yes[kAnswerLength];
    char no[kAnswerLength];
    const u32 wordType = xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE;
    if (xcsGetMessage(kMsgYesWord, wordType, xcsMakeInserts(), yes, sizeof yes, nullptr,
                      nullptr) != 0 ||
        xcsGetMessage(kMsgNoWord, wordType, xcsMakeInserts(), no, sizeof no, nullptr,
                      nullptr) != 0 ||
        yes[0] == '\0' || no[0] == '\0') {
      XTR_RETURN(xecSTOP);  // without both words no answer can be understood
    }
    upper(yes);
    upper(no);
    if (matchesWord(answer, n, yes)) XTR_RETURN(xecC_I_RESPONSE_YES);
    if (matchesWord(answer, n, no)) XTR_RETURN(xecC_I_RESPONSE_NO);
    if (xcsDisplayMessageForSubpool(subpool, kMsgAnswerYesOrNo, xcsMakeInserts(),
                                    xcsDEST_STDERR) != 0) {
      XTR_RETURN(xecSTOP);
    }
  }
}

XCS_API xcsRC xcsGetCopyright(char* buffer, u32 length) {
  XTR_FUNCTION(fn24::xcsGetCopyright);
  XTR_RETURN(xcsGetMessage(kMsgCopyright, xcsMSG_NO_PREFIX, xcsMakeInserts(), buffer, length,
                           nullptr, nullptr));
}

XCS_API xcsRC xcsDisplayCopyright(void) {
  XTR_FUNCTION(fn24::xcsDisplayCopyright);
  char notice[1024];
  xcsRC rc = xcsGetCopyright(notice, sizeof notice);
  if (xcsRCSeverity(rc) <= 1) {
    fputs(notice, stdout);
    fflush(stdout);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xeeInitialize(void*) {
  XTR_FUNCTION(fn24::xeeInitialize);
  XTR_RETURN(0);
}
