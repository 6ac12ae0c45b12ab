// Coded character set table, types and locale: reads ccsid.tbl into the
// process's CCSID tree and side tables, derives the process CCSID from the
// locale's codeset, and answers the queries on that data.
//
// The tree is built once per process by xxxInitialize and read without a lock
// afterwards; it changes only at xxxTerminate.  The format of ccsid.tbl is in
// lib/cs/conv/README.md.  In a shared subpool the first process leaves its
// tables in the subpool's shared memory and later processes copy them
// instead of reading the file.
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "xcsmutex.h"
#include "xcsshm.h"
#include "ktlxinit.h"
#include "xcsconvint.h"
#include "ktlxshm.h"
#include "xihsubpool.h"

#if VKM_THREADED
#include <pthread.h>
#endif

namespace {

// Locale name to codeset name, searched whole first, then by the first two
// characters in row order.
struct CodesetRow {
  const char* Locale;
  const char* Codeset;
};
constexpr CodesetRow xxxCodesetInfo[] = {
    {"C", "ISO8859-1"},          {"ar", "ISO8859-6"},         {"bu", "ISO8859-5"},
    {"co", "ISO8859-1"},         {"ca", "ISO8859-1"},         {"cs", "ISO8859-2"},
    {"cy", "ISO8859-1"},         {"da", "ISO8859-1"},         {"de", "ISO8859-1"},
    {"el", "ISO8859-7"},         {"en", "ISO8859-1"},         {"eo", "ISO8859-1"},
    {"es", "ISO8859-1"},         {"eu", "ISO8859-1"},         {"fi", "ISO8859-1"},
    {"fr", "ISO8859-1"},         {"fy", "ISO8859-1"},         {"ga", "ISO8859-1"},
    {"gd", "ISO8859-1"},         {"hr", "ISO8859-2"},         {"hu", "ISO8859-2"},
    {"is", "ISO8859-1"},         {"it", "ISO8859-1"},         {"iw", "ISO8859-8"},
    {"ja", "eucJP"},             {"ja_JP.EUC", "eucJP"},      {"ja_JP.PCK", "Orvane-943"},
    {"ji", "ISO8859-8"},         {"kl", "ISO8859-1"},         {"ko", "eucKR"},
    {"lv", "ISO8859-2"},         {"mk", "ISO8859-5"},         {"nl", "ISO8859-1"},
    {"no", "ISO8859-1"},         {"pl", "ISO8859-2"},         {"POSIX", "ISO8859-1"},
    {"pt", "ISO8859-1"},         {"ro", "ISO8859-2"},         {"ru", "ISO8859-5"},
    {"sh", "ISO8859-2"},         {"sl", "ISO8859-2"},         {"sk", "ISO8859-2"},
    {"sr", "ISO8859-5"},         {"sv", "ISO8859-1"},         {"tr", "ISO8859-9"},
    {"uk", "ISO8859-5"},         {"zh", "eucCN"},             {"zh_CN", "eucCN"},
    {"big5", "Orvane-950"},      {"zh_TW.big5", "Orvane-950"}, {"BIG5", "Orvane-950"},
    {"zh_TW.BIG5", "Orvane-950"}, {"tchinese", "eucTW"},      {"zh_TW", "eucTW"},
    {nullptr, nullptr},
};
static_assert(sizeof xxxCodesetInfo / sizeof xxxCodesetInfo[0] == 55);

constexpr u32 kMaxLine = 8191;
constexpr u32 kMissing = 99999;  // value of a field that is not there
constexpr u32 kMaxBadLineMessages = 3;
constexpr u32 kDestErrorLog = 0xf0000010;
constexpr u32 kDestStderr = 32;

// The locale name settled at the first empty-name xcsSetlocale.
char GlobalLocaleBuffer[1280];
#if VKM_THREADED
pthread_once_t localeOnce = PTHREAD_ONCE_INIT;
#endif

xcsPEntry* pTable() { return static_cast<xcsPEntry*>(CSCtrl->Conversion.PData); }
xcsEEntry* eTable() { return static_cast<xcsEEntry*>(CSCtrl->Conversion.EData); }
CcsidNode* tree() { return static_cast<CcsidNode*>(CSCtrl->CodeSetTree); }

void recordSystem(u32 probe, int err, const char* label) {
  xcsRecordSystemError(fn24::xxxInitialize, probe, err, label);
}

// True when the platform's answer to a locale query says that (some of) the
// categories are still the default "C": a list of category names separated
// by blanks, or glibc's single "C" and "LC_x=C;..." forms.
bool localeIsDefault(const char* answer) {
  if (strstr(answer, " C ") != nullptr || strcmp(answer, "C") == 0) return true;
  for (const char* p = strstr(answer, "=C"); p != nullptr; p = strstr(p + 1, "=C")) {
    if (p[2] == ';' || p[2] == '\0') return true;
  }
  return false;
}

void firstLocaleCheck() {
  xtr_text("Doing the first-thread-only locale check . . . .");
  const char* now = setlocale(LC_ALL, nullptr);
  if (now == nullptr) {
    char text[64];
    snprintf(text, sizeof text, "Query setlocale failed with errno %d", errno);
    xtr_text(text);
    return;
  }
  if (localeIsDefault(now)) {
    const char* set = setlocale(LC_ALL, "");
    if (set == nullptr) {
      char text[64];
      snprintf(text, sizeof text, "Setting setlocale failed with errno %d", errno);
      xtr_text(text);
    } else {
      now = set;
    }
  }
  snprintf(GlobalLocaleBuffer, sizeof GlobalLocaleBuffer, "%s", now);
}

// Copies name into buffer; xecE_E_INVALID_BUFFLEN when it had to be cut.
xcsRC copyName(const char* name, char* buffer, u32 length) {
  if (length == 0) return xecE_E_INVALID_BUFFLEN;
  size_t n = strlen(name);
  if (n + 1 > length) {
    memcpy(buffer, name, length - 1);
    buffer[length - 1] = '\0';
    return xecE_E_INVALID_BUFFLEN;
  }
  memcpy(buffer, name, n + 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading ccsid.tbl.
// ---------------------------------------------------------------------------
enum class Section { Ccsid, P, Euc, Tcp, Msc };

// Splits a line into whitespace-separated fields (by the locale).
struct Fields {
  static constexpr int kMax = 16;
  const char* Field[kMax];
  size_t Length[kMax];
  int Count = 0;
  explicit Fields(const char* line) {
    const char* p = line;
    while (*p != '\0' && Count < kMax) {
      while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
      if (*p == '\0') break;
      Field[Count] = p;
      while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) p++;
      Length[Count] = static_cast<size_t>(p - Field[Count]);
      Count++;
    }
  }
  // Field i as a number in base 10 or 16; kMissing when absent or not a
  // number.
  u32 number(int i, int base) const {
    if (i >= Count || Length[i] == 0 || Length[i] > 8) return kMissing;
    u32 v = 0;
    for (size_t k = 0; k < Length[i]; k++) {
      int c = static_cast<unsigned char>(Field[i][k]);
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && isxdigit(c)) {
        d = tolower(c) - 'a' + 10;
      } else {
        return kMissing;
      }
      v = v * static_cast<u32>(base) + static_cast<u32>(d);
    }
    return v;
  }
};

struct TableFile {
  FILE* f = nullptr;
  ~TableFile() {
    if (f != nullptr) fclose(f);
  }
};

// Reads one line of at most kMaxLine bytes (the rest of a longer line is
// dropped), without its line feed and leading whitespace.  False at the end.
bool readLine(FILE* f, char* buf, const char** text) {
  if (fgets(buf, kMaxLine + 1, f) == nullptr) return false;
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') {
    buf[--n] = '\0';
  } else if (n == kMaxLine) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  const char* p = buf;
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
  *text = p;
  return true;
}

// Classifies a line; switches the section on a marker.  Returns false for
// lines that carry nothing (empty, comment, marker).
enum class LineKind { Nothing, Default, Data };
LineKind classify(const char* text, Section* section) {
  if (*text == '\0') return LineKind::Nothing;
  if (*text == '#') {
    if (strncmp(text, "##P", 3) == 0) *section = Section::P;
    if (strncmp(text, "##EUC", 5) == 0) *section = Section::Euc;
    if (strncmp(text, "##TCP", 5) == 0) *section = Section::Tcp;
    if (strncmp(text, "##MSC", 5) == 0) *section = Section::Msc;
    return LineKind::Nothing;
  }
  if (strncmp(text, "default", 7) == 0) return LineKind::Default;
  return LineKind::Data;
}

void displayLineInError(u32 lineNumber, const char* text, const char* path) {
  XTR_FUNCTION(fn24::displayLineInError);
  xcsConversionState& cs = CSCtrl->Conversion;
  cs.BadLineCount++;
  if (cs.BadLineMessages >= kMaxBadLineMessages) return;
  cs.BadLineMessages++;
  XMSA inserts = xcsMakeInserts(lineNumber, 0, text, path);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_BAD_CCSID_TBL_LINE, inserts,
                              kDestErrorLog);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_BAD_CCSID_TBL_LINE, inserts,
                              kDestStderr);
}

// A CCSID line as a record; false when it breaks the rules.
bool parseCcsidLine(const Fields& f, CcsidNode* rec) {
  u32 ccsid = f.number(0, 10), base = f.number(1, 10), db = f.number(2, 10),
      sb = f.number(3, 10), width = f.number(4, 10), kind = f.number(5, 10),
      range = f.number(6, 10);
  if (ccsid >= 65535 || base >= 65535 || db >= 65535 || sb >= 65535) return false;
  if (width < 1 || width > 3 || kind < 1 || kind > 6) return false;
  if (width == 1 && (db != 0 || sb == 0)) return false;
  if (width == 2 && (kind == 1 || kind == 2) && (db == 0 || sb != 0)) return false;
  if (width == 3 && kind <= 3 && (db == 0 || sb == 0)) return false;
  if (width == 3 && kind == 2 && (range < 1 || range > 19)) return false;
  if (width == 3 && kind == 3 && (range < 1 || range > 10)) return false;
  if (range == kMissing) range = 0;  // tested only where the rules say
  size_t nameLength = f.Count > 7 ? f.Length[7] : 0;
  if (nameLength > 31) return false;
  memset(rec, 0, sizeof *rec);
  rec->CCSID = static_cast<i32>(ccsid);
  rec->BaseCodePage = base;
  rec->DoubleBytePage = db;
  rec->SingleBytePage = sb;
  rec->WidthClass = width;
  rec->EncodingKind = kind;
  rec->RangeIndex = range;
  if (nameLength > 0) memcpy(rec->CodesetName, f.Field[7], nameLength);
  return true;
}

bool parsePLine(const Fields& f, u32 maxIndex, xcsPEntry* table) {
  u32 index = f.number(0, 10), count = f.number(1, 10);
  if (index < 1 || index > 19 || count < 1 || count > 3) return false;
  xcsPEntry e{};
  e.Count = count;
  for (u32 r = 0; r < count; r++) {
    u32 first = f.number(static_cast<int>(2 + 2 * r), 16);
    u32 last = f.number(static_cast<int>(3 + 2 * r), 16);
    if (first > 0xFF || last > 0xFF || first > last) return false;
    e.Range[r][0] = first;
    e.Range[r][1] = last;
  }
  if (index <= maxIndex) table[index] = e;
  return true;
}

bool parseEucLine(const Fields& f, u32 maxIndex, xcsEEntry* table) {
  u32 index = f.number(0, 10), count = f.number(1, 10);
  if (index < 1 || index > 9 || count < 1 || count > 4) return false;
  xcsEEntry e{};
  e.Count = count;
  for (u32 c = 0; c < count; c++) {
    u32 w = f.number(static_cast<int>(2 + c), 10);
    if (w < 1 || w > 3) return false;
    e.Width[c] = w;
  }
  if (index <= maxIndex) table[index - 1] = e;
  return true;
}

void freeState() {
  xcsConversionState& cs = CSCtrl->Conversion;
  if (cs.PData != nullptr) xcsFreeMem(fn24::component, cs.PData);
  if (cs.EData != nullptr) xcsFreeMem(fn24::component, cs.EData);
  if (CSCtrl->CodeSetTree != nullptr) xcsFreeMem(fn24::component, CSCtrl->CodeSetTree);
  cs.PData = nullptr;
  cs.EData = nullptr;
  cs.PCount = cs.ECount = cs.NodeCount = 0;
  CSCtrl->CodeSetTree = nullptr;
}

const char* ccsidTablePath(char* buf, size_t size) {
  snprintf(buf, size, "%s/conv/table/ccsid.tbl", xcsDataRoot());
  return buf;
}

// Steps 5 to 8 of the initialisation: both passes over the file.
// *found tells whether the locale's codeset has a CCSID line.
xcsRC readCcsidTable(const char* codeset, bool* found, std::vector<xcsCcsidPair>* pairs) {
  XTR_FUNCTION(fn24::readCcsidTable);
  xcsConversionState& cs = CSCtrl->Conversion;
  char path[xcsPATH_LEN + 32];
  TableFile file;
  file.f = fopen(ccsidTablePath(path, sizeof path), "re");
  if (file.f == nullptr) {
    const int err = errno;
    // Say which file is missing where the user sees it, not only in the record.
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecU_E_INI_FILE_NOT_FOUND,
                                xcsMakeInserts(static_cast<u32>(err), 0, path), kDestStderr);
    xcsPDCR(fn24::xxxInitialize, 3, xecX_S_REQUEST_FAILED,
            xcsMakeInserts(static_cast<u32>(err), 0, "Open CCSID.TBL", path), nullptr, 0);
    XTR_RETURN(xecX_S_REQUEST_FAILED);
  }
  static thread_local char line[kMaxLine + 1];
  const char* text = nullptr;

  // First pass: sizes.
  u32 ccsidLines = 0, maxP = 1, maxE = 1;
  Section section = Section::Ccsid;
  while (readLine(file.f, line, &text)) {
    if (classify(text, &section) != LineKind::Data) continue;
    Fields f(text);
    if (section == Section::Ccsid) ccsidLines++;
    u32 index = f.number(0, 10);
    if (section == Section::P && index < 20 && index > maxP) maxP = index;
    if (section == Section::Euc && index <= 9 && index > maxE) maxE = index;
  }

  // The side tables and the node block.
  void* p = nullptr;
  if (xcsGetMem(fn24::xxxInitialize, (maxP + 1) * sizeof(xcsPEntry), 0, &p) != 0) {
    recordSystem(5, ENOMEM, "malloc:- make P table");
    XTR_RETURN(xecS_E_NONE);
  }
  memset(p, 0, (maxP + 1) * sizeof(xcsPEntry));
  cs.PData = p;
  cs.PCount = maxP + 1;
  pTable()[0].Count = 1;
  pTable()[0].Range[0][0] = 0x00;
  pTable()[0].Range[0][1] = 0xFF;
  if (xcsGetMem(fn24::xxxInitialize, maxE * sizeof(xcsEEntry), 0, &p) != 0) {
    recordSystem(6, ENOMEM, "malloc:- make E table");
    freeState();
    XTR_RETURN(xecS_E_NONE);
  }
  memset(p, 0, maxE * sizeof(xcsEEntry));
  cs.EData = p;
  cs.ECount = maxE;
  u32 nodes = ccsidLines > 0 ? ccsidLines : 1;
  if (xcsGetMem(fn24::xxxInitialize, nodes * sizeof(CcsidNode), 0, &p) != 0) {
    recordSystem(7, ENOMEM, "malloc:- make CCSID table");
    freeState();
    XTR_RETURN(xecS_E_NONE);
  }
  memset(p, 0, nodes * sizeof(CcsidNode));
  CSCtrl->CodeSetTree = p;

  // Second pass: the records.
  rewind(file.f);
  section = Section::Ccsid;
  u32 lineNumber = 0, cursor = 0;
  bool haveProcess = false;
  while (readLine(file.f, line, &text)) {
    lineNumber++;
    LineKind kind = classify(text, &section);
    if (kind == LineKind::Nothing) continue;
    Fields f(text);
    if (kind == LineKind::Default) {
      u32 which = f.number(4, 10), ccsid = f.number(2, 10);
      if (which == 1) {
        cs.DefaultEbcdicCCSID = static_cast<i32>(ccsid);
      } else if (which == 2) {
        cs.DefaultAsciiCCSID = static_cast<i32>(ccsid);
      } else {
        char trace[kMaxLine + 80];
        snprintf(trace, sizeof trace, "In ccsid.tbl, default line '%s', has an invalid encode.",
                 text);
        xtr_text(trace);
      }
      continue;
    }
    bool good = true;
    switch (section) {
      case Section::Ccsid: {
        CcsidNode rec;
        good = parseCcsidLine(f, &rec) && cursor < nodes * sizeof(CcsidNode);
        if (good) {
          xxxInsertNode(tree(), &rec, &cursor);
          if (!haveProcess && strcmp(rec.CodesetName, codeset) == 0) {
            cs.DefaultCCSID = rec.CCSID;
            haveProcess = true;
          }
        }
        break;
      }
      case Section::P:
        good = parsePLine(f, maxP, pTable());
        break;
      case Section::Euc:
        good = parseEucLine(f, maxE, eTable());
        break;
      case Section::Tcp:
        break;
      case Section::Msc: {
        u32 from = f.number(0, 10), to = f.number(1, 10);
        good = from >= 1 && from <= 65534 && to >= 1 && to <= 65534;
        if (good) pairs->push_back({from, to});
        if (good && haveProcess && static_cast<i32>(from) == cs.DefaultCCSID) {
          cs.DefaultCCSID = static_cast<i32>(to);
        }
        break;
      }
    }
    if (!good) displayLineInError(lineNumber, text, path);
  }
  cs.NodeCount = cursor / sizeof(CcsidNode);
  *found = haveProcess;
  XTR_RETURN(0);
}

void traceDefault(const char* family, i32 ccsid) {
  char text[96];
  if (ccsid != 0) {
    snprintf(text, sizeof text, "Information: Default %s data conversion CCSID set to %d.", family,
             ccsid);
  } else {
    snprintf(text, sizeof text, "Information: No default set for %s data conversion in ccsid.tbl.",
             family);
  }
  xtr_text(text);
}

void traceDefaults() {
  const xcsConversionState& cs = CSCtrl->Conversion;
  traceDefault("EBCDIC", cs.DefaultEbcdicCCSID);
  traceDefault("ASCII", cs.DefaultAsciiCCSID);
}

bool inTable(i32 ccsid, const CcsidNode** node) {
  *node = xxxFindNode(tree(), ccsid);
  return *node != nullptr;
}

}  // namespace

const xcsPEntry* xcsPEntryFor(u32 index) {
  if (CSCtrl == nullptr || pTable() == nullptr || index >= CSCtrl->Conversion.PCount) {
    return nullptr;
  }
  return &pTable()[index];
}

const xcsEEntry* xcsEEntryFor(u32 index) {
  if (CSCtrl == nullptr || eTable() == nullptr || index < 1 ||
      index > CSCtrl->Conversion.ECount) {
    return nullptr;
  }
  return &eTable()[index - 1];
}

namespace {

// The four tables of the shared cache, in the order of the subpool
// control block's Conversion entries.
enum CacheTable : u32 { kCacheP = 0, kCacheE = 1, kCacheTree = 2, kCachePairs = 3 };

// The flag is written last and read first, so that a process that sees it
// set also sees complete tables.
bool cacheFilled(const xihSubpoolCtl* sp) {
  return __atomic_load_n(&sp->TablesCached, __ATOMIC_ACQUIRE) != 0;
}

void* sharedAddress(const HSHMEMB& block) {
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &p) != 0) return nullptr;
  return p;
}

// The size of one cache table when its block lies whole inside its segment
// by the kernel's size and holds whole elements; 0 otherwise.  Size and
// handle live in the subpool block, which other processes can write.
u32 cachedTableSize(const xihSubpoolCtl* sp, u32 which, u32 element) {
  const HSHMEMB& block = sp->Conversion[which].Table;
  const u32 size = sp->Conversion[which].Size;
  if (size == 0 || size % element != 0 || xcsIsNullHSHMEMB(block)) return 0;
  const u64 end = static_cast<u64>(block.Offset) + xstBLOCK_HEADER + size;
  return end <= xstAttachedExtentSize(&block) ? size : 0;
}

// A private copy of one cache table; null (with the record written) when
// the memory cannot be had or the table is not whole.
void* copyFromCache(const xihSubpoolCtl* sp, u32 which, u32 element, u32 probe,
                    const char* label) {
  const u32 size = cachedTableSize(sp, which, element);
  const void* from = size != 0 ? sharedAddress(sp->Conversion[which].Table) : nullptr;
  void* p = nullptr;
  if (size == 0 || from == nullptr || xcsGetMem(fn24::xxxInitialize, size, 0, &p) != 0) {
    recordSystem(probe, ENOMEM, label);
    return nullptr;
  }
  memcpy(p, from, size);
  return p;
}

// A tree copied from the cache is walked by byte offsets: each child must
// be a later node of the table (the tree is built by appending), so no
// offset leaves the table and no walk loops; names end inside their field.
bool soundTree(const CcsidNode* nodes, u32 count) {
  for (u32 i = 0; i < count; i++) {
    const CcsidNode& n = nodes[i];
    if (memchr(n.CodesetName, '\0', sizeof n.CodesetName) == nullptr) return false;
    for (u32 child : {n.Left, n.Right}) {
      if (child == 0) continue;
      if (child % sizeof(CcsidNode) != 0 || child / sizeof(CcsidNode) >= count ||
          child / sizeof(CcsidNode) <= i) {
        return false;
      }
    }
  }
  return true;
}

// Step 4: the process tables from the cache.  *found tells whether the
// locale's codeset has a CCSID record.
xcsRC loadFromCache(const xihSubpoolCtl* sp, const char* codeset, bool* found) {
  xcsConversionState& cs = CSCtrl->Conversion;
  // Sizes are taken once, checked, and used for both copy and count: the
  // block may change under the reader.
  const u32 pSize = cachedTableSize(sp, kCacheP, sizeof(xcsPEntry));
  const u32 eSize = cachedTableSize(sp, kCacheE, sizeof(xcsEEntry));
  const u32 treeSize = cachedTableSize(sp, kCacheTree, sizeof(CcsidNode));
  cs.PData = copyFromCache(sp, kCacheP, sizeof(xcsPEntry), 5, "malloc:- make P table");
  if (cs.PData == nullptr) return xecS_E_NONE;
  cs.PCount = pSize / sizeof(xcsPEntry);
  cs.EData = copyFromCache(sp, kCacheE, sizeof(xcsEEntry), 5, "malloc:- make E table");
  if (cs.EData == nullptr) return xecS_E_NONE;
  cs.ECount = eSize / sizeof(xcsEEntry);
  CSCtrl->CodeSetTree =
      copyFromCache(sp, kCacheTree, sizeof(CcsidNode), 7, "malloc:- make CCSID table");
  if (CSCtrl->CodeSetTree == nullptr) return xecS_E_NONE;
  cs.NodeCount = treeSize / sizeof(CcsidNode);
  if (!soundTree(tree(), cs.NodeCount)) {
    recordSystem(7, EINVAL, "CCSID table in the subpool is damaged");
    return xecS_E_NONE;
  }
  cs.DefaultAsciiCCSID = static_cast<i32>(sp->DefaultAsciiCCSID);
  cs.DefaultEbcdicCCSID = static_cast<i32>(sp->DefaultEbcdicCCSID);

  const CcsidNode* n = cs.NodeCount > 0 ? xxxFindCodeset(tree(), codeset) : nullptr;
  *found = n != nullptr;
  if (n == nullptr) return 0;
  cs.DefaultCCSID = n->CCSID;
  // The pairs apply in file order, as they did for the process that read
  // the file, so that every process of the subpool settles on one CCSID.
  const u32 pairRoom = cachedTableSize(sp, kCachePairs, sizeof(xcsCcsidPair)) /
                       static_cast<u32>(sizeof(xcsCcsidPair));
  const u32 pairCount = sp->ConversionPairs < pairRoom ? sp->ConversionPairs : pairRoom;
  const auto* pairs = pairCount != 0 ? static_cast<const xcsCcsidPair*>(
                                           sharedAddress(sp->Conversion[kCachePairs].Table))
                                     : nullptr;
  for (u32 i = 0; pairs != nullptr && i < pairCount; i++) {
    if (static_cast<i32>(pairs[i].From) == cs.DefaultCCSID) {
      cs.DefaultCCSID = static_cast<i32>(pairs[i].To);
    }
  }
  return 0;
}

// One shared block of the cache at the given size, reusing one of that
// size left by a filler that did not finish.
xcsRC sharedBlock(xihSubpoolCtl* sp, u32 which, u32 size, u32 probe, const char* label) {
  auto& entry = sp->Conversion[which];
  if (!xcsIsNullHSHMEMB(entry.Table) && entry.Size == size) return 0;
  if (!xcsIsNullHSHMEMB(entry.Table)) {
    xcsFreeMemBlock(sp->OwnHandle.Set, entry.Table);
    entry.Table = HSHMEMB{};
    entry.Size = 0;
  }
  HSHMEMB block{};
  xcsRC rc = xcsAllocateMemBlock(sp->OwnHandle.Set, size, 0, &block, nullptr);
  if (rc != 0) {
    xcsPDCR(fn24::xxxInitialize, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(rc, 0, label), nullptr, 0);
    return rc;
  }
  entry.Table = block;
  entry.Size = size;
  return 0;
}

xcsRC storeTable(xihSubpoolCtl* sp, u32 which, const void* data, u32 size, u32 probe,
                 const char* label) {
  xcsRC rc = sharedBlock(sp, which, size, probe, label);
  if (rc != 0) return rc;
  void* to = sharedAddress(sp->Conversion[which].Table);
  if (to == nullptr) return xecF_E_UNEXPECTED_SYSTEM_RC;
  memcpy(to, data, size);
  return 0;
}

// Step 9: leaves the tables just read in the subpool for later processes.
// The subpool mutex keeps two first processes from filling it together;
// whoever comes second finds it filled and leaves it alone.
xcsRC fillCache(xihSubpoolCtl* sp, const std::vector<xcsCcsidPair>& pairs) {
  if (xcsRequestMutexSemFn(&sp->SubpoolMutex, -1) != 0) return 0;  // the next process fills it
  xcsRC rc = 0;
  if (!cacheFilled(sp)) {
    const xcsConversionState& cs = CSCtrl->Conversion;
    rc = storeTable(sp, kCacheP, cs.PData, cs.PCount * u32{sizeof(xcsPEntry)}, 20,
                    "Allocate P_data cache");
    if (rc == 0) {
      rc = storeTable(sp, kCacheE, cs.EData, cs.ECount * u32{sizeof(xcsEEntry)}, 30,
                      "Allocate E_data cache");
    }
    if (rc == 0) {
      rc = storeTable(sp, kCacheTree, CSCtrl->CodeSetTree,
                      (cs.NodeCount > 0 ? cs.NodeCount : 1) * u32{sizeof(CcsidNode)}, 40,
                      "Allocate CcsidTree cache");
    }
    if (rc == 0 && !pairs.empty()) {
      rc = storeTable(sp, kCachePairs, pairs.data(),
                      static_cast<u32>(pairs.size() * sizeof(xcsCcsidPair)), 50,
                      "Allocate Ccsid mapping cache");
    }
    if (rc == 0) {
      sp->ConversionPairs = static_cast<u32>(pairs.size());
      sp->DefaultAsciiCCSID = static_cast<u32>(cs.DefaultAsciiCCSID);
      sp->DefaultEbcdicCCSID = static_cast<u32>(cs.DefaultEbcdicCCSID);
      __atomic_store_n(&sp->TablesCached, 1u, __ATOMIC_RELEASE);
    }
  }
  xcsReleaseMutexSemFn(&sp->SubpoolMutex);
  return rc;
}

void reportNoCcsid(const char* codeset, u32 probe) {
  XMSA inserts = xcsMakeInserts(0, 0, codeset);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_NO_CCSID, inserts, kDestErrorLog);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_NO_CCSID, inserts, kDestStderr);
  xcsPDCR(fn24::xxxInitialize, probe, xecX_E_NO_CCSID, inserts, nullptr, 0);
}

}  // namespace

XCS_API xcsRC xxxInitialize(void* subpoolControlBlock) {
  XTR_FUNCTION(fn24::xxxInitialize);
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  // Only a shared subpool has a cache: the private one has no set.
  auto* sp = static_cast<xihSubpoolCtl*>(subpoolControlBlock);
  if (sp != nullptr && xcsIsNullHSHMEMS(sp->OwnHandle.Set)) sp = nullptr;
  xcsConversionState& cs = CSCtrl->Conversion;
  if (CSCtrl->CodeSetTree != nullptr || cs.Lock != nullptr) xxxTerminate();
  cs.DefaultCCSID = 819;

  xcsSetlocale(LC_ALL, "", nullptr, 0);
  char codeset[32];
  xxxGetCodeset(codeset);
  if (codeset[0] == '\0') {
    xcsPDCR(fn24::xxxInitialize, 1, xecX_E_NO_CODESET, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecX_S_REQUEST_FAILED);
  }
  xcsRC rc = xxxCreateConvLock();
  if (rc != 0) XTR_RETURN(rc);

  cs.BadLineCount = 0;
  cs.BadLineMessages = 0;
  bool found = false;
  if (sp != nullptr && cacheFilled(sp)) {
    rc = loadFromCache(sp, codeset, &found);
    if (rc != 0) {
      freeState();
      XTR_RETURN(rc);
    }
    if (found) XTR_RETURN(0);
    // The tables stay usable; the process keeps CCSID 819.
    reportNoCcsid(codeset, 60);
    XTR_RETURN(xecX_S_REQUEST_FAILED);
  }

  cs.DefaultAsciiCCSID = 0;
  cs.DefaultEbcdicCCSID = 0;
  std::vector<xcsCcsidPair> pairs;
  rc = readCcsidTable(codeset, &found, &pairs);
  if (rc == 0 && sp != nullptr) rc = fillCache(sp, pairs);
  if (rc != 0) {
    freeState();
    XTR_RETURN(rc);
  }
  if (found) {
    traceDefaults();
    XTR_RETURN(0);
  }
  // The tables stay usable; the process keeps CCSID 819.
  reportNoCcsid(codeset, 3);
  XTR_RETURN(xecX_S_REQUEST_FAILED);
}

XCS_API xcsRC xxxTerminate(void) {
  XTR_FUNCTION(fn24::xxxTerminate);
  if (CSCtrl == nullptr) XTR_RETURN(0);
  freeState();
  xxxDestroyConvLock();
  XTR_RETURN(0);
}

XCS_API CcsidNode* xxxCreateNode(CcsidNode* block, u32* cursor) {
  XTR_FUNCTION(fn24::xxxCreateNode);
  auto* node = reinterpret_cast<CcsidNode*>(reinterpret_cast<char*>(block) + *cursor);
  *cursor += sizeof(CcsidNode);
  return node;
}

XCS_API xcsRC xxxInsertNode(CcsidNode* root, const CcsidNode* record, u32* cursor) {
  XTR_FUNCTION(fn24::xxxInsertNode);
  char* base = reinterpret_cast<char*>(root);
  if (*cursor == 0) {
    *xxxCreateNode(root, cursor) = *record;
    XTR_RETURN(0);
  }
  CcsidNode* n = root;
  for (;;) {
    if (record->CCSID == n->CCSID) {
      // A later line for the same CCSID replaces the fields, not the links.
      u32 left = n->Left, right = n->Right;
      *n = *record;
      n->Left = left;
      n->Right = right;
      XTR_RETURN(0);
    }
    u32& link = record->CCSID < n->CCSID ? n->Left : n->Right;
    if (link == 0) {
      link = *cursor;
      *xxxCreateNode(root, cursor) = *record;
      XTR_RETURN(0);
    }
    n = reinterpret_cast<CcsidNode*>(base + link);
  }
}

XCS_API const CcsidNode* xxxFindNode(const CcsidNode* root, i32 ccsid) {
  XTR_FUNCTION(fn24::xxxFindNode);
  if (root == nullptr) return nullptr;
  const char* base = reinterpret_cast<const char*>(root);
  const CcsidNode* n = root;
  for (;;) {
    if (n->CCSID == ccsid) return n;
    u32 link = ccsid < n->CCSID ? n->Left : n->Right;
    if (link == 0) return nullptr;
    n = reinterpret_cast<const CcsidNode*>(base + link);
  }
}

namespace {
const CcsidNode* findCodeset(const char* base, const CcsidNode* n, const char* codeset) {
  if (strcmp(n->CodesetName, codeset) == 0) return n;
  if (n->Left != 0) {
    const CcsidNode* r =
        findCodeset(base, reinterpret_cast<const CcsidNode*>(base + n->Left), codeset);
    if (r != nullptr) return r;
  }
  if (n->Right != 0) {
    return findCodeset(base, reinterpret_cast<const CcsidNode*>(base + n->Right), codeset);
  }
  return nullptr;
}
}  // namespace

XCS_API const CcsidNode* xxxFindCodeset(const CcsidNode* root, const char* codeset) {
  XTR_FUNCTION(fn24::xxxFindCodeset);
  if (root == nullptr || codeset == nullptr) return nullptr;
  return findCodeset(reinterpret_cast<const char*>(root), root, codeset);
}

XCS_API xcsRC xxxFreeNode(CcsidNode*) {
  XTR_FUNCTION(fn24::xxxFreeNode);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsQueryCCSIDType(i32 ccsid, u32* pair) {
  XTR_FUNCTION(fn24::xcsQueryCCSIDType);
  if (CSCtrl == nullptr || tree() == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  const CcsidNode* n = nullptr;
  if (!inTable(ccsid, &n)) XTR_RETURN(xecX_E_INVALID_CCSID);
  pair[0] = n->EncodingKind;
  pair[1] = n->WidthClass;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsGetQMCCSID(i32* ccsid) {
  XTR_FUNCTION(fn24::xcsGetQMCCSID);
  if (CSCtrl == nullptr || tree() == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  i32 own = CSCtrl->Conversion.DefaultCCSID;
  const CcsidNode* n = nullptr;
  if (!inTable(own, &n)) {
    xcsPDCR(fn24::xcsGetQMCCSID, 1, xecX_S_REQUEST_FAILED,
            xcsMakeInserts(static_cast<u32>(own)), nullptr, 0);
    XTR_RETURN(xecX_S_REQUEST_FAILED);
  }
  switch (n->WidthClass) {
    case xcsCLASS_SBCS:
    case xcsCLASS_MIXED:
      *ccsid = own;
      XTR_RETURN(0);
    case xcsCLASS_DBCS:
      XTR_RETURN(xecX_E_INVALID_CCSID);
    default:
      xcsPDCR(fn24::xcsGetQMCCSID, 2, xecX_S_REQUEST_FAILED,
              xcsMakeInserts(static_cast<u32>(own), n->WidthClass), nullptr, 0);
      XTR_RETURN(xecX_S_REQUEST_FAILED);
  }
}

XCS_API xcsRC xcsCCSIDCompatible(i32 a, i32 b) {
  XTR_FUNCTION(fn24::xcsCCSIDCompatible);
  if (CSCtrl == nullptr || tree() == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (a == b) XTR_RETURN(0);
  const CcsidNode* na = nullptr;
  const CcsidNode* nb = nullptr;
  if (!inTable(a, &na)) XTR_RETURN(xecX_E_FROM_CCSID);
  if (!inTable(b, &nb)) XTR_RETURN(xecX_E_TO_CCSID);
  auto asciiLike = [](u32 k) { return k == 2 || k == 3 || k == 5 || k == 6; };
  auto katakana = [](i32 c) {
    i32 low = c & 0xFFF;
    return low == 290 || low == 930 || low == 1390;
  };
  u32 ka = na->EncodingKind, kb = nb->EncodingKind;
  if (ka == xcsKIND_EBCDIC && kb == xcsKIND_EBCDIC) {
    if ((a & 0xFFF) == 1279 || (b & 0xFFF) == 1279) XTR_RETURN(xecX_W_INCOMPATIBLE_CCSIDS);
    if (katakana(a) != katakana(b)) XTR_RETURN(xecX_W_INCOMPATIBLE_CCSIDS);
    XTR_RETURN(0);
  }
  if (asciiLike(ka) && asciiLike(kb)) XTR_RETURN(0);
  if (ka == xcsKIND_UCS2 && kb == xcsKIND_UCS2) XTR_RETURN(0);
  XTR_RETURN(xecX_W_INCOMPATIBLE_CCSIDS);
}

XCS_API xcsRC xxxGetCodeset(char* name) {
  XTR_FUNCTION(fn24::xxxGetCodeset);
  const char* codeset = "ISO8859-1";
  char locale[sizeof GlobalLocaleBuffer];
  xcsRC rc = xcsSetlocale(LC_ALL, nullptr, locale, sizeof locale);
  if (rc != 0 || locale[0] == '\0' || strcmp(locale, "C") == 0) {
    const char* lang = getenv("LANG");
    snprintf(locale, sizeof locale, "%s", lang != nullptr && lang[0] != '\0' ? lang : "C");
  }
  if (strstr(locale, "ISO8859-15") != nullptr) {
    codeset = "ISO8859-15";
  } else {
    const CodesetRow* match = nullptr;
    for (const CodesetRow* r = xxxCodesetInfo; r->Locale != nullptr; r++) {
      if (strcmp(r->Locale, locale) == 0) {
        match = r;
        break;
      }
    }
    if (match == nullptr) {
      for (const CodesetRow* r = xxxCodesetInfo; r->Locale != nullptr; r++) {
        if (strncmp(r->Locale, locale, 2) == 0) {
          match = r;
          break;
        }
      }
    }
    if (match != nullptr) codeset = match->Codeset;
  }
  snprintf(name, 32, "%s", codeset);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsSetlocale(int category, const char* locale, char* buffer, u32 length) {
  XTR_FUNCTION(fn24::xcsSetlocale);
  if (locale == nullptr || locale[0] != '\0') {
    const char* result = setlocale(category, locale);
    if (result == nullptr) XTR_RETURN(xecI_S_FAIL);
    if (buffer == nullptr) XTR_RETURN(xecF_E_INVALID_PARAMETER);
    XTR_RETURN(copyName(result, buffer, length));
  }
#if VKM_THREADED
  pthread_once(&localeOnce, firstLocaleCheck);
#else
  firstLocaleCheck();
#endif
  if (buffer == nullptr) XTR_RETURN(0);
  XTR_RETURN(copyName(GlobalLocaleBuffer, buffer, length));
}
