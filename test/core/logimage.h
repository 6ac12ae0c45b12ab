// An independent reader and writer of log directories for the logger's
// tests.  It knows the stored formats only, byte by byte, and shares no
// code and no declarations with the logger: a log page (14-byte header,
// 4078 data bytes, checksum), the 20-byte record header "HLRH", the extent
// file (two header slots, pages from offset 8192), the control file's two
// slots, and the page writer's habit of putting versions of the partial
// tail page at its own position P or at the following slot P + 1.
//
// What a test does with it:
//   - decode(): every complete record in the extent files, in LSN order,
//     byte-exact and without its header, plus where the stream ends, a
//     record that stops half-way, and pages whose checksum fails;
//   - LogStream: lay records out into pages as the appender does;
//   - LogDir: make a log directory, write pages at P, at P + 1, torn or
//     whole, and change the control file as the logger would.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace logimage {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kPageHeader = 14;
inline constexpr uint32_t kPageData = 4078;
inline constexpr uint32_t kChecksumAt = 4092;
inline constexpr uint32_t kFirstPageAt = 8192;  // extent page k at 8192 + k * 4096
inline constexpr uint32_t kRecordHeader = 20;
inline constexpr uint32_t kControlRecord = 364;
inline constexpr uint32_t kExtentHeader = 68;
inline constexpr uint8_t kPageFull = 1;
inline constexpr uint8_t kPageStale = 2;

// ---------------------------------------------------------------------------
// Field access: integers little-endian, LSNs big-endian.
// ---------------------------------------------------------------------------

inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t getLsn(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLsn(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline uint64_t pageStart(uint64_t lsn) { return lsn & ~uint64_t{kPageSize - 1}; }
// Where the record after one whose last byte is at last begins: the next
// byte, or offset 14 of the next page when that byte filled its page.
inline uint64_t nextLsn(uint64_t last) {
  return (last + 1) % kPageSize == kChecksumAt ? last + 19 : last + 1;
}

// ---------------------------------------------------------------------------
// One 4096-byte page.
// ---------------------------------------------------------------------------

struct Page {
  std::array<uint8_t, kPageSize> b{};

  uint16_t used() const { return getU16(&b[0]); }
  uint16_t firstRecord() const { return getU16(&b[2]); }
  uint8_t flags() const { return b[4]; }
  uint64_t lsn() const { return getLsn(&b[6]); }
  uint32_t checksum() const { return getU32(&b[kChecksumAt]); }
  void setUsed(uint16_t v) { putU16(&b[0], v); }
  void setFirstRecord(uint16_t v) { putU16(&b[2], v); }
  void setFlags(uint8_t v) { b[4] = v; }
  void setLsn(uint64_t v) { putLsn(&b[6], v); }
  uint8_t* data() { return &b[kPageHeader]; }
  const uint8_t* data() const { return &b[kPageHeader]; }

  bool empty() const { return used() == 0; }
  bool full() const { return used() == kPageData; }
  // Start of the page in the stream, from its page LSN.
  uint64_t start() const { return pageStart(lsn()); }
  uint64_t firstDataLsn() const { return lsn() - (used() - 1u); }
  // A page whose header is self-consistent: data from offset 14 up to the
  // page LSN.
  bool plausible() const {
    return used() > 0 && used() <= kPageData && lsn() % kPageSize < kChecksumAt &&
           lsn() % kPageSize - (used() - 1u) == kPageHeader;
  }
  // Whether its records, followed from the first record header, break off
  // before the bytes it claims (no record header where one must begin): a
  // torn write that the checksum cannot see, whose bytes past the tear are
  // what the slot held before.
  bool recordsBreakOff() const {
    uint32_t at = firstRecord();
    if (at == 0 || used() > kPageData) return false;
    const uint32_t end = kPageHeader + used();
    if (at < kPageHeader || at >= end) return true;
    while (end - at >= kRecordHeader) {
      const uint32_t length = getU32(&b[at]);
      if (length < kRecordHeader || memcmp(&b[at + 4], "HLRH", 4) != 0) return true;
      if (length >= end - at) return false;
      at += length;
    }
    return false;
  }
  // XOR of all 1024 words; 0 for a sealed page.
  uint32_t fold() const {
    uint32_t x = 0;
    for (uint32_t i = 0; i < kPageSize; i += 4) x ^= getU32(&b[i]);
    return x;
  }
  bool sealed() const { return fold() == 0; }
  // As the page writer leaves a page: flag 1, unused data zeroed, the
  // checksum making the XOR of all words 0.
  void seal() {
    setFlags(kPageFull);
    std::fill(b.begin() + kPageHeader + used(), b.begin() + kChecksumAt, uint8_t{0});
    putU32(&b[kChecksumAt], 0);
    putU32(&b[kChecksumAt], fold());
  }
};
static_assert(sizeof(Page) == kPageSize);

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------

// The 20-byte header of a record of n data bytes.
inline Bytes recordHeader(uint32_t n) {
  Bytes h(kRecordHeader, 0);
  putU32(&h[0], n + kRecordHeader);
  memcpy(&h[4], "HLRH", 4);
  putU16(&h[8], 1);
  return h;
}

// Data bytes that tell records apart: the id in the first eight bytes (as
// far as they go), then a pattern seeded by it.
inline Bytes recordData(uint64_t id, size_t n) {
  Bytes d(n);
  uint64_t x = id * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    if (i < 8) {
      d[i] = static_cast<uint8_t>(id >> (8 * i));
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      d[i] = static_cast<uint8_t>(x);
    }
  }
  return d;
}

struct Record {
  uint64_t lsn = 0;
  Bytes data;  // without the header
};

// Lays records out into pages as the appender does: records back to back
// in the data areas, a page's first-record offset set by the first record
// that begins in it, the page LSN on the last data byte.
class LogStream {
 public:
  // A stream whose next record begins at next (base + 14 for a new log).
  explicit LogStream(uint64_t next = kPageHeader) : next_(next), last_(next - 1) {}

  // Continues after the bytes of an existing partial page.
  void resume(const Page& tail) {
    Page p = tail;
    p.setFlags(0);
    pages_[p.start()] = p;
    last_ = p.lsn();
    next_ = nextLsn(last_);
  }

  // Appends a record; returns its LSN.
  uint64_t append(const Bytes& data) {
    const uint64_t at = next_;
    Bytes all = recordHeader(static_cast<uint32_t>(data.size()));
    all.insert(all.end(), data.begin(), data.end());
    place(all, true);
    records_.push_back({at, data});
    return at;
  }
  // Appends bytes that are not a whole record (the front of a record that
  // was only partly written, or garbage); recordStart marks them as the
  // start of a record for the first-record offset.
  uint64_t appendRaw(const Bytes& bytes, bool recordStart) {
    const uint64_t at = next_;
    place(bytes, recordStart);
    return at;
  }

  uint64_t next() const { return next_; }
  uint64_t last() const { return last_; }
  const std::vector<Record>& records() const { return records_; }
  // Pages by their start LSN, as filled (not yet sealed).
  const std::map<uint64_t, Page>& pages() const { return pages_; }
  // The page that holds an LSN, sealed as the page writer writes it.
  Page sealedPage(uint64_t start) const {
    Page p = pages_.at(start);
    p.seal();
    return p;
  }

 private:
  void place(const Bytes& bytes, bool recordStart) {
    size_t done = 0;
    bool first = true;
    while (done < bytes.size()) {
      const uint64_t s = pageStart(next_);
      Page& p = pages_[s];
      const uint32_t offset = static_cast<uint32_t>(next_ - s);
      if (p.empty()) p.setUsed(static_cast<uint16_t>(offset - kPageHeader));
      if (first && recordStart && p.firstRecord() == 0)
        p.setFirstRecord(static_cast<uint16_t>(kPageHeader + p.used()));
      first = false;
      const size_t n = std::min<size_t>(bytes.size() - done, kPageData - p.used());
      memcpy(p.data() + p.used(), bytes.data() + done, n);
      p.setUsed(static_cast<uint16_t>(p.used() + n));
      p.setLsn(s + kPageHeader + p.used() - 1);
      if (p.full()) p.setFlags(kPageFull);
      done += n;
      last_ = p.lsn();
      next_ = nextLsn(last_);
    }
  }

  uint64_t next_, last_;
  std::map<uint64_t, Page> pages_;
  std::vector<Record> records_;
};

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

inline bool readAt(const std::string& path, uint64_t offset, void* buf, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
  ::close(fd);
  return got == static_cast<ssize_t>(n);
}
inline bool writeAt(const std::string& path, uint64_t offset, const void* buf, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  const ssize_t put = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
  ::close(fd);
  return put == static_cast<ssize_t>(n);
}
inline std::string extentName(uint32_t n) {
  char name[16];
  snprintf(name, sizeof name, "S%07u.LOG", n % 10000000u);
  return name;
}

// A stored record's fixed fields as a table, so that one list encodes and
// decodes it: integers little-endian, LSNs big-endian.
struct Field {
  uint32_t at;
  int width;  // 2, 4, or 8 for an LSN
  void* value;
};
inline void encodeFields(uint8_t* r, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (f.width == 2) putU16(r + f.at, *static_cast<uint16_t*>(f.value));
    if (f.width == 4) putU32(r + f.at, *static_cast<uint32_t*>(f.value));
    if (f.width == 8) putLsn(r + f.at, *static_cast<uint64_t*>(f.value));
  }
}
inline void decodeFields(const uint8_t* r, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (f.width == 2) *static_cast<uint16_t*>(f.value) = getU16(r + f.at);
    if (f.width == 4) *static_cast<uint32_t*>(f.value) = getU32(r + f.at);
    if (f.width == 8) *static_cast<uint64_t*>(f.value) = getLsn(r + f.at);
  }
}

// The control file record (364 bytes, version 3).
struct Control {
  uint16_t sequence = 0;
  uint16_t primary = 0, secondary = 0;
  uint32_t extentPages = 0;
  uint64_t base = 0, next = 0, oldestTransaction = 0, restart = 0, head = 0, last = 0;
  uint32_t flags = 0;  // 1: clean stop / write before the next page write; 0x10 linear
  uint32_t oldestExtent = 0;
  uint32_t newestIdentity = 0, logIdentity = 0;
  uint32_t archiveFirst = 0xFFFFFFFF, archiveLast = 0xFFFFFFFF, continueNumber = 0xFFFFFFFF;
  std::vector<uint32_t> extents;  // count at 92, list at 96
  uint32_t headPredecessor = 0, threshold = 0;
  int slot = -1;  // the slot it was read from

  std::vector<Field> fields() {
    return {{0, 2, &sequence},        {8, 2, &primary},          {10, 2, &secondary},
            {12, 4, &extentPages},    {16, 8, &base},            {24, 8, &next},
            {32, 8, &oldestTransaction}, {40, 8, &restart},      {48, 8, &head},
            {56, 8, &last},           {64, 4, &flags},           {68, 4, &oldestExtent},
            {72, 4, &newestIdentity}, {76, 4, &logIdentity},     {80, 4, &archiveFirst},
            {84, 4, &archiveLast},    {88, 4, &continueNumber},  {352, 4, &headPredecessor},
            {356, 4, &threshold},     {360, 2, &sequence}};
  }
  Bytes encode() const {
    Bytes r(kControlRecord, 0);
    Control c = *this;
    encodeFields(r.data(), c.fields());
    putU16(&r[2], 3);
    memcpy(&r[4], "HLFH", 4);
    putU32(&r[92], static_cast<uint32_t>(extents.size()));
    for (size_t i = 0; i < extents.size() && i < 64; ++i) putU32(&r[96 + 4 * i], extents[i]);
    return r;
  }
  static std::optional<Control> decode(const uint8_t* r) {
    if (getU16(&r[0]) != getU16(&r[360]) || getU16(&r[2]) != 3 || memcmp(&r[4], "HLFH", 4) != 0)
      return std::nullopt;
    Control c;
    decodeFields(r, c.fields());
    const uint32_t n = std::min<uint32_t>(getU32(&r[92]), 64);
    for (uint32_t i = 0; i < n; ++i) c.extents.push_back(getU32(&r[96 + 4 * i]));
    return c;
  }
};

// Of two copies of a two-slot record, the good and newer one: slot 1 wins
// only when its sequence is slot 0's plus one.
template <typename T>
std::optional<T> newerCopy(const std::string& path, uint32_t length) {
  std::optional<T> slots[2];
  for (int s = 0; s < 2; ++s) {
    Bytes r(length);
    if (readAt(path, s * uint64_t{kPageSize}, r.data(), length)) slots[s] = T::decode(r.data());
    if (slots[s]) slots[s]->slot = s;
  }
  if (slots[0] && slots[1])
    return slots[1]->sequence == static_cast<uint16_t>(slots[0]->sequence + 1) ? slots[1]
                                                                                 : slots[0];
  return slots[0] ? slots[0] : slots[1];
}

// The good, newer copy of a control file.
inline std::optional<Control> readControl(const std::string& path) {
  return newerCopy<Control>(path, kControlRecord);
}
// Writes c into one slot with its own sequence.
inline bool writeControlSlot(const std::string& path, const Control& c, int slot) {
  const Bytes r = c.encode();
  return writeAt(path, slot * uint64_t{kPageSize}, r.data(), r.size());
}
// Changes the control file as the logger updates it: the newer copy,
// changed, with the sequence raised, into the other slot.
inline bool updateControl(const std::string& path, const std::function<void(Control&)>& change) {
  std::optional<Control> c = readControl(path);
  if (!c) return false;
  change(*c);
  c->sequence = static_cast<uint16_t>(c->sequence + 1);
  return writeControlSlot(path, *c, c->slot == 0 ? 1 : 0);
}

// An extent file's header (68 bytes).
struct ExtentHeader {
  uint16_t sequence = 0;
  uint16_t flags = 1;  // 1 formatted
  uint32_t number = 0, pages = 0, formatted = 0;
  uint32_t previousIdentity = 0, logIdentity = 0, identity = 0;
  uint64_t firstLsn = 0;
  int slot = -1;

  std::vector<Field> fields() {
    return {{0, 2, &sequence},         {4, 2, &flags},        {12, 4, &number},
            {16, 4, &pages},           {20, 4, &formatted},   {24, 4, &previousIdentity},
            {28, 4, &logIdentity},     {32, 4, &identity},    {36, 8, &firstLsn},
            {64, 2, &sequence}};
  }
  Bytes encode() const {
    Bytes r(kExtentHeader, 0);
    ExtentHeader h = *this;
    encodeFields(r.data(), h.fields());
    putU16(&r[2], 2);
    memcpy(&r[6], "KTLLOG", 6);
    return r;
  }
  static std::optional<ExtentHeader> decode(const uint8_t* r) {
    if (getU16(&r[0]) != getU16(&r[64]) || getU16(&r[2]) != 2 || memcmp(&r[6], "KTLLOG", 6) != 0)
      return std::nullopt;
    ExtentHeader h;
    decodeFields(r, h.fields());
    return h;
  }
};

inline std::optional<ExtentHeader> readExtentHeader(const std::string& path) {
  return newerCopy<ExtentHeader>(path, kExtentHeader);
}

// Makes an extent file: both header slots (sequences 2 in slot 1 and 3 in
// slot 0, as a freshly formatted extent has them) and zero pages.
inline bool createExtent(const std::string& path, ExtentHeader h) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(kFirstPageAt + uint64_t{h.pages} * kPageSize)) == 0;
  h.formatted = h.pages;
  for (int s = 1; s >= 0 && ok; --s) {
    h.sequence = static_cast<uint16_t>(3 - s);
    const Bytes r = h.encode();
    ok = ::pwrite(fd, r.data(), r.size(), s * kPageSize) == static_cast<ssize_t>(r.size());
  }
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------
// Decoding the extent files.
// ---------------------------------------------------------------------------

struct Decoded {
  std::vector<Record> records;  // complete records, LSN order
  uint64_t end = 0;             // where the record after the last complete one begins
  bool partial = false;         // a record starts at end but its bytes stop
  uint64_t partialBytes = 0;    // how many of its bytes are there
  std::vector<uint64_t> badPages;  // start LSNs of pages with no copy that passes its checksum
  std::string error;               // a malformed record header, with its LSN
  // The chosen copy of each page, by start LSN.
  std::map<uint64_t, Page> pages;

  const Record* find(uint64_t lsn) const {
    for (const Record& r : records)
      if (r.lsn == lsn) return &r;
    return nullptr;
  }
};

struct DecodeOptions {
  bool checkSums = true;           // pages must XOR to 0
  std::optional<uint64_t> from;    // first record; default the first one found
};

// Every page of every extent file in a directory (files "S*.LOG" with a
// good header): the copies of each stream page, keyed by the page's own
// LSN.  A copy at the slot after its own position (P + 1) is found by its
// page LSN like any other.
inline std::map<uint64_t, std::vector<Page>> collectPages(const std::string& activeDir) {
  std::map<uint64_t, std::vector<Page>> copies;
  DIR* d = ::opendir(activeDir.c_str());
  if (d == nullptr) return copies;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != 12 || name[0] != 'S' || name.substr(8) != ".LOG") continue;
    const std::string path = activeDir + "/" + name;
    const std::optional<ExtentHeader> h = readExtentHeader(path);
    if (!h) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<Page> chunk(256);
    for (uint32_t k = 0; k < h->pages; k += static_cast<uint32_t>(chunk.size())) {
      const uint32_t n = std::min<uint32_t>(h->pages - k, static_cast<uint32_t>(chunk.size()));
      const ssize_t got = ::pread(fd, chunk.data(), n * size_t{kPageSize},
                                  static_cast<off_t>(kFirstPageAt + uint64_t{k} * kPageSize));
      const uint32_t whole = got > 0 ? static_cast<uint32_t>(got / kPageSize) : 0;
      for (uint32_t i = 0; i < whole; ++i)
        if (chunk[i].plausible()) copies[chunk[i].start()].push_back(chunk[i]);
      if (whole < n) break;
    }
    ::close(fd);
  }
  ::closedir(d);
  return copies;
}

// The records of the stream that the extent files in activeDir hold, from
// the first record that begins in the run of pages holding the end of the
// log (or from options.from).  Of the copies of a page the one with the
// most bytes (among those passing the checksum, when asked) is taken; with
// the checksums tested, a copy whose records break off only when no other
// is whole, as the recovery scan takes them.  The stream ends at a missing
// page, a page with no good copy, or the bytes of a partial page.
inline Decoded decode(const std::string& activeDir, const DecodeOptions& options = {}) {
  Decoded out;
  for (auto& [start, list] : collectPages(activeDir)) {
    const Page* best = nullptr;
    for (const Page& p : list) {
      if (options.checkSums && !p.sealed()) continue;
      const bool whole = !options.checkSums || !p.recordsBreakOff();
      const bool bestWhole = best != nullptr && (!options.checkSums || !best->recordsBreakOff());
      if (best == nullptr || (whole && !bestWhole) ||
          (whole == bestWhole && p.used() > best->used()))
        best = &p;
    }
    if (best != nullptr)
      out.pages[start] = *best;
    else
      out.badPages.push_back(start);
  }
  if (out.pages.empty()) return out;

  uint64_t cur = 0;
  if (options.from) {
    cur = *options.from;
  } else {
    // The first record start of the run of pages that ends at the highest
    // page: the end of the log is there, and older runs of a reused
    // circular extent may have gaps.
    uint64_t s = out.pages.rbegin()->first;
    // A damaged page continues the run: the stream is to end before it.
    for (;;) {
      if (s < kPageSize) break;
      auto before = out.pages.find(s - kPageSize);
      const bool damaged = std::find(out.badPages.begin(), out.badPages.end(),
                                     s - kPageSize) != out.badPages.end();
      if (!damaged && (before == out.pages.end() || !before->second.full())) break;
      s -= kPageSize;
    }
    for (;;) {
      auto it = out.pages.find(s);
      if (it == out.pages.end()) return out;
      if (it->second.firstRecord() != 0) {
        cur = s + it->second.firstRecord();
        break;
      }
      if (!it->second.full()) return out;
      s += kPageSize;
    }
  }
  // Takes n bytes of the stream from cur on, as far as the pages go.
  auto take = [&](uint64_t& at, size_t n, Bytes& into) {
    while (n > 0) {
      auto it = out.pages.find(pageStart(at));
      if (it == out.pages.end() || at > it->second.lsn() || at < it->second.firstDataLsn())
        return false;
      const size_t k = std::min<uint64_t>(n, it->second.lsn() - at + 1);
      const uint8_t* src = it->second.b.data() + (at - it->first);
      into.insert(into.end(), src, src + k);
      at += k;
      n -= k;
      if (at % kPageSize == kChecksumAt) at += 18;
    }
    return true;
  };
  for (;;) {
    out.end = cur;
    uint64_t at = cur;
    Bytes header;
    const bool gotHeader = take(at, kRecordHeader, header);
    if (!gotHeader) {
      out.partial = !header.empty();
      out.partialBytes = header.size();
      break;
    }
    const uint32_t length = getU32(&header[0]);
    if (memcmp(&header[4], "HLRH", 4) != 0 || getU16(&header[8]) != 1 || length < kRecordHeader) {
      out.error = "bad record header at LSN " + std::to_string(cur);
      break;
    }
    Record r;
    r.lsn = cur;
    if (!take(at, length - kRecordHeader, r.data)) {
      out.partial = true;
      out.partialBytes = kRecordHeader + r.data.size();
      break;
    }
    out.records.push_back(std::move(r));
    cur = at;
  }
  return out;
}

// ---------------------------------------------------------------------------
// A log directory.
// ---------------------------------------------------------------------------

// Where a version of the partial tail page goes.
enum class Tail { None, Own, Next, Both };

class LogDir {
 public:
  // logPath ends in "/".
  explicit LogDir(std::string logPath) : path_(std::move(logPath)) {}

  std::string controlFile() const { return path_ + "ktlhlctl.lfh"; }
  std::string active() const { return path_ + "active/"; }
  std::string extentFile(uint32_t n) const { return active() + extentName(n); }

  // A new log of its own making: control file and extents 0 .. n - 1,
  // marked clean, next LSN base + 14; linear adds control flag 0x10.
  bool create(uint32_t extents, uint32_t pages, uint16_t secondary = 0, uint32_t logId = 4242,
              bool linear = false) {
    // The control file lists 64 extents at most: a larger log has no
    // control file that describes it.
    if (extents > 64) return false;
    ::mkdir(path_.c_str(), 0770);
    if (::mkdir(active().c_str(), 0770) != 0 && errno != EEXIST) return false;
    Control c;
    c.primary = static_cast<uint16_t>(extents);
    c.secondary = secondary;
    c.extentPages = pages;
    c.next = c.restart = c.head = c.last = kPageHeader;
    c.flags = linear ? 0x11 : 0x1;
    c.logIdentity = logId;
    c.threshold = pages * kPageSize;
    uint32_t previous = 0;
    for (uint32_t k = 0; k < extents; ++k) {
      ExtentHeader h;
      h.number = k;
      h.pages = pages;
      h.previousIdentity = previous;
      h.logIdentity = logId;
      h.identity = previous = logId + 1 + k;
      h.firstLsn = uint64_t{k} * pages * kPageSize;
      if (!createExtent(extentFile(k), h)) return false;
      c.extents.push_back(k);
    }
    c.newestIdentity = previous;
    c.sequence = 2;
    if (!writeControlSlot(controlFile(), c, 0)) return false;
    c.sequence = 3;
    return writeControlSlot(controlFile(), c, 1) && load();
  }

  // Reads the control file for the geometry.
  bool load() {
    std::optional<Control> c = readControl(controlFile());
    if (!c) return false;
    control_ = *c;
    return true;
  }
  const Control& control() const { return control_; }
  bool update(const std::function<void(Control&)>& change) {
    return updateControl(controlFile(), change) && load();
  }
  // The control file as a crash leaves it: clean flag clear, end at next.
  bool setEnd(uint64_t next, uint64_t last, bool clean) {
    return update([&](Control& c) {
      c.next = next;
      c.last = last;
      c.flags = clean ? c.flags | 1u : c.flags & ~1u;
    });
  }

  struct Slot {
    std::string file;
    uint32_t page = 0;
    uint64_t offset() const { return kFirstPageAt + uint64_t{page} * kPageSize; }
  };
  // The disk slot of the stream page that starts at start (circular: the
  // position modulo the extents' span), or the slot after it.  The slot
  // after the last page of the last extent is that page itself, as the
  // page writer has it.
  std::optional<Slot> slotOf(uint64_t start, bool following = false) const {
    const uint64_t extentBytes = uint64_t{control_.extentPages} * kPageSize;
    const uint64_t span = extentBytes * control_.extents.size();
    if (span == 0 || start < control_.base) return std::nullopt;
    const uint64_t position = (start - control_.base) % span;
    size_t index = static_cast<size_t>(position / extentBytes);
    uint32_t page = static_cast<uint32_t>((position % extentBytes) / kPageSize);
    if (following && ++page == control_.extentPages) {
      if (index + 1 < control_.extents.size()) {
        ++index;
        page = 0;
      } else {
        --page;
      }
    }
    return Slot{extentFile(control_.extents[index]), page};
  }

  bool writePage(const Slot& s, const Page& p, size_t bytes = kPageSize) const {
    return writeAt(s.file, s.offset(), p.b.data(), bytes);
  }
  // A page at its own position or the following slot, whole or only its
  // first bytes (a torn write).
  bool writePage(const Page& p, bool following = false, size_t bytes = kPageSize) const {
    std::optional<Slot> s = slotOf(p.start(), following);
    return s && writePage(*s, p, bytes);
  }
  Page readPage(const Slot& s) const {
    Page p;
    readAt(s.file, s.offset(), p.b.data(), kPageSize);
    return p;
  }
  std::optional<Page> pageAt(uint64_t start, bool following = false) const {
    std::optional<Slot> s = slotOf(start, following);
    if (!s) return std::nullopt;
    return readPage(*s);
  }

  // Writes a stream's pages, sealed: every full page at its own position,
  // the partial tail page where tail says.
  bool write(const LogStream& stream, Tail tail = Tail::Own) const {
    for (const auto& [start, page] : stream.pages()) {
      const Page p = stream.sealedPage(start);
      if (p.full()) {
        if (!writePage(p)) return false;
        continue;
      }
      if ((tail == Tail::Own || tail == Tail::Both) && !writePage(p)) return false;
      if ((tail == Tail::Next || tail == Tail::Both) && !writePage(p, true)) return false;
    }
    return true;
  }

  Decoded decode(const DecodeOptions& options = {}) const {
    return logimage::decode(active(), options);
  }

 private:
  std::string path_;
  Control control_;
};

}  // namespace logimage
