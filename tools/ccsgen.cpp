// ccsgen: writes the conversion tables of the installation from the system's
// own iconv.  Usage: ccsgen <output directory>.
//
// One file per (from, to) pair of code pages, named "%04X%04X.tbl", in the
// layouts described in lib/cs/conv/README.md: single-byte pairs between all
// single-byte pages, double-byte pairs between the double-byte pages of the
// mixed code pages, and the pipeline tables between each page and UCS-2
// (base page 13488).  The single-byte parts of the mixed pages (290, 1027,
// 897, 1114) come from the mixed converters.  Code pages that iconv does not know here are skipped.
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using Bytes = std::vector<u8>;
constexpr u32 kNone = 0xFFFFFFFF;
constexpr u32 kUcsPage = 13488;
constexpr u32 kUcsSubstitute = 0x001A;

std::string outDir;
class Converter;
std::vector<std::unique_ptr<Converter>> encoders;  // live until the end of main
int written = 0;

void writeTable(u32 from, u32 to, const Bytes& data) {
  char name[32];
  snprintf(name, sizeof name, "/%04X%04X.tbl", from, to);
  std::string path = outDir + name;
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
    fprintf(stderr, "ccsgen: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    exit(1);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "ccsgen: cannot rename %s: %s\n", tmp.c_str(), strerror(errno));
    exit(1);
  }
  written++;
}

// One iconv conversion with its state reset for every call.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // False when iconv refuses the input; out holds the whole result,
  // including what a stateful encoder writes to return to its initial state.
  bool run(const u8* in, size_t n, Bytes* out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[64];
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(in));
    size_t il = n;
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out->assign(reinterpret_cast<u8*>(buf), reinterpret_cast<u8*>(op));
    return true;
  }

 private:
  iconv_t cd_;
};

// Decodes through iconv to one code point (kNone if not exactly one).
u32 decodeOne(Converter& c, const u8* in, size_t n) {
  Bytes out;
  if (!c.run(in, n, &out) || out.size() != 4) return kNone;
  return u32{out[0]} | u32{out[1]} << 8 | u32{out[2]} << 16 | u32{out[3]} << 24;
}

bool encodeOne(Converter& c, u32 u, Bytes* out) {
  u8 in[4] = {static_cast<u8>(u), static_cast<u8>(u >> 8), static_cast<u8>(u >> 16),
              static_cast<u8>(u >> 24)};
  return c.run(in, 4, out);
}

// ---------------------------------------------------------------------------
// Code pages.
// ---------------------------------------------------------------------------
enum class Source { Plain, HostMixed, PcMixed };

struct SbPage {
  u32 Page;
  const char* Iconv;
  Source From;
  bool Ebcdic;
  u32 Decode[256];        // code point of each byte, kNone when unmapped
  std::map<u32, int> Enc;  // cache: code point -> byte, -1 unmapped
  Converter* Encoder = nullptr;
};

struct DbPage {
  u32 Page;
  const char* Iconv;
  bool Ebcdic;
  u32 Substitute;                   // two-byte substitute of the page
  std::map<u32, u32> Decode;        // hi << 8 | lo -> code point
  std::map<u32, u32> Enc;           // code point -> hi << 8 | lo, kNone
  Converter* Encoder = nullptr;
};

// The mixed code pages: single- and double-byte parts and the base page.
struct MixedPage {
  u32 Base;
  u32 Sb;
  u32 Db;
};

struct EucPage {
  u32 Page;
  const char* Iconv;
};

std::vector<SbPage> sbPages = {
    {37, "IBM037", Source::Plain, true, {}, {}},     {273, "IBM273", Source::Plain, true, {}, {}},
    {277, "IBM277", Source::Plain, true, {}, {}},    {278, "IBM278", Source::Plain, true, {}, {}},
    {280, "IBM280", Source::Plain, true, {}, {}},    {284, "IBM284", Source::Plain, true, {}, {}},
    {285, "IBM285", Source::Plain, true, {}, {}},    {290, "IBM930", Source::HostMixed, true, {}, {}},
    {297, "IBM297", Source::Plain, true, {}, {}},    {420, "IBM420", Source::Plain, true, {}, {}},
    {424, "IBM424", Source::Plain, true, {}, {}},    {500, "IBM500", Source::Plain, true, {}, {}},
    {870, "IBM870", Source::Plain, true, {}, {}},    {871, "IBM871", Source::Plain, true, {}, {}},
    {875, "IBM875", Source::Plain, true, {}, {}},    {1025, "IBM1025", Source::Plain, true, {}, {}},
    {1026, "IBM1026", Source::Plain, true, {}, {}},  {1027, "IBM939", Source::HostMixed, true, {}, {}},
    {1047, "IBM1047", Source::Plain, true, {}, {}},  {1112, "IBM1112", Source::Plain, true, {}, {}},
    {1122, "IBM1122", Source::Plain, true, {}, {}},  {1140, "IBM1140", Source::Plain, true, {}, {}},
    {1141, "IBM1141", Source::Plain, true, {}, {}},  {1148, "IBM1148", Source::Plain, true, {}, {}},
    {437, "IBM437", Source::Plain, false, {}, {}},   {813, "ISO-8859-7", Source::Plain, false, {}, {}},
    {819, "ISO-8859-1", Source::Plain, false, {}, {}}, {850, "IBM850", Source::Plain, false, {}, {}},
    {897, "IBM943", Source::PcMixed, false, {}, {}}, {912, "ISO-8859-2", Source::Plain, false, {}, {}},
    {915, "ISO-8859-5", Source::Plain, false, {}, {}}, {916, "ISO-8859-8", Source::Plain, false, {}, {}},
    {920, "ISO-8859-9", Source::Plain, false, {}, {}}, {923, "ISO-8859-15", Source::Plain, false, {}, {}},
    {1089, "ISO-8859-6", Source::Plain, false, {}, {}}, {1114, "CP950", Source::PcMixed, false, {}, {}},
    {1252, "CP1252", Source::Plain, false, {}, {}},
};

std::vector<DbPage> dbPages = {
    {300, "IBM930", true, 0xFEFE, {}, {}},
    {941, "IBM943", false, 0xFCFC, {}, {}},
    {947, "CP950", false, 0xF9FE, {}, {}},
};

// Mixed code pages and the pairs of them that get double-byte tables.
const MixedPage mixedPages[] = {{930, 290, 300}, {939, 1027, 300}, {943, 897, 941}, {950, 1114, 947}};
const std::pair<u32, u32> dbPairs[] = {{300, 941}, {941, 300}};

const EucPage eucPages[] = {
    {954, "EUC-JP"}, {970, "EUC-KR"}, {1383, "EUC-CN"}, {964, "EUC-TW"}};

constexpr u8 SO = 0x0E, SI = 0x0F;

bool pcLead(u32 page, u32 b) {
  if (page == 897 || page == 941) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  if (page == 1114 || page == 947) return b >= 0x81 && b <= 0xFE;
  return false;
}

SbPage* findSb(u32 page) {
  for (SbPage& p : sbPages) {
    if (p.Page == page) return &p;
  }
  return nullptr;
}
DbPage* findDb(u32 page) {
  for (DbPage& p : dbPages) {
    if (p.Page == page) return &p;
  }
  return nullptr;
}

bool loadSb(SbPage& p) {
  Converter dec("UCS-4LE", p.Iconv);
  if (!dec.ok()) return false;
  encoders.push_back(std::make_unique<Converter>(p.Iconv, "UCS-4LE"));
  if (!encoders.back()->ok()) return false;
  p.Encoder = encoders.back().get();
  for (u32 b = 0; b < 256; b++) {
    u8 byte = static_cast<u8>(b);
    if (p.From == Source::HostMixed && (b == SO || b == SI)) {
      p.Decode[b] = b;  // shift characters of the mixed page stand for themselves
    } else if (p.From == Source::PcMixed && pcLead(p.Page, b)) {
      p.Decode[b] = kNone;
    } else {
      p.Decode[b] = decodeOne(dec, &byte, 1);
    }
  }
  return true;
}

int encodeSb(SbPage& p, u32 u) {
  auto it = p.Enc.find(u);
  if (it != p.Enc.end()) return it->second;
  int r = -1;
  Bytes out;
  if (p.From == Source::HostMixed && (u == SO || u == SI)) {
    r = -1;  // would read as a shift in the target
  } else if (encodeOne(*p.Encoder, u, &out) && out.size() == 1 &&
             !(p.From == Source::HostMixed && (out[0] == SO || out[0] == SI))) {
    r = out[0];
  }
  p.Enc[u] = r;
  return r;
}

bool loadDb(DbPage& p) {
  Converter dec("UCS-4LE", p.Iconv);
  if (!dec.ok()) return false;
  encoders.push_back(std::make_unique<Converter>(p.Iconv, "UCS-4LE"));
  if (!encoders.back()->ok()) return false;
  p.Encoder = encoders.back().get();
  for (u32 hi = 0x40; hi < 0xFF; hi++) {
    for (u32 lo = 0x40; lo < 0xFF; lo++) {
      u32 u = kNone;
      if (p.Ebcdic) {
        u8 in[4] = {SO, static_cast<u8>(hi), static_cast<u8>(lo), SI};
        u = decodeOne(dec, in, 4);
      } else if (pcLead(p.Page, hi)) {
        u8 in[2] = {static_cast<u8>(hi), static_cast<u8>(lo)};
        u = decodeOne(dec, in, 2);
      }
      if (u != kNone && u < 0x10000) p.Decode[hi << 8 | lo] = u;
    }
  }
  return true;
}

u32 encodeDb(DbPage& p, u32 u) {
  auto it = p.Enc.find(u);
  if (it != p.Enc.end()) return it->second;
  u32 r = kNone;
  Bytes out;
  if (encodeOne(*p.Encoder, u, &out)) {
    if (p.Ebcdic && out.size() == 4 && out[0] == SO && out[3] == SI) r = u32{out[1]} << 8 | out[2];
    if (!p.Ebcdic && out.size() == 2) r = u32{out[0]} << 8 | out[1];
  }
  p.Enc[u] = r;
  return r;
}

u8 sbSubstitute(const SbPage& p) { return p.Ebcdic ? 0x3F : 0x1A; }

// ---------------------------------------------------------------------------
// Block tables: an index of 256 block numbers in front of blocks of a fixed
// size.  Identical blocks are stored once.
// ---------------------------------------------------------------------------
// blockOf(hi) gives the bytes of the block for hi.  firstBlock is the number
// of the first block after the index area; start is where block 0 would
// begin.
template <class F>
Bytes blockTable(size_t blockSize, size_t start, u32 firstBlock, size_t indexArea, F blockOf,
                 const char* what) {
  std::map<Bytes, u32> seen;
  std::vector<Bytes> blocks;
  Bytes index(256);
  for (u32 hi = 0; hi < 256; hi++) {
    Bytes b = blockOf(hi);
    auto it = seen.find(b);
    u32 k;
    if (it != seen.end()) {
      k = it->second;
    } else {
      k = firstBlock + static_cast<u32>(blocks.size());
      if (k > 255) {
        fprintf(stderr, "ccsgen: %s needs more than 256 blocks\n", what);
        exit(1);
      }
      seen.emplace(b, k);
      blocks.push_back(std::move(b));
    }
    index[hi] = static_cast<u8>(k);
  }
  Bytes t(indexArea, 0);
  memcpy(t.data(), index.data(), 256);
  t.resize(start + blockSize * (firstBlock + blocks.size()), 0);
  for (size_t j = 0; j < blocks.size(); j++) {
    memcpy(t.data() + start + blockSize * (firstBlock + j), blocks[j].data(), blockSize);
  }
  return t;
}

Bytes twoByteBlock(u32 hi, const std::function<u32(u32)>& f) {
  Bytes b(512);
  for (u32 lo = 0; lo < 256; lo++) {
    u32 v = f(hi << 8 | lo);
    b[2 * lo] = static_cast<u8>(v >> 8);
    b[2 * lo + 1] = static_cast<u8>(v);
  }
  return b;
}

// Double layout: T[512*T[hi] + 2*lo].
Bytes doubleTable(const std::function<u32(u32)>& f, const char* what) {
  return blockTable(512, 0, 1, 512, [&](u32 hi) { return twoByteBlock(hi, f); }, what);
}

// Two-to-one layout: T[256*T[hi] + lo].
Bytes twoToOneTable(const std::function<u8(u32)>& f, const char* what) {
  return blockTable(
      256, 0, 1, 256,
      [&](u32 hi) {
        Bytes b(256);
        for (u32 lo = 0; lo < 256; lo++) b[lo] = f(hi << 8 | lo);
        return b;
      },
      what);
}

// Two-to-four from UCS-2: T[1024*(T[hi]+1) + 4*lo].
Bytes twoToFourATable(const std::function<u32(u32)>& f, const char* what) {
  return blockTable(
      1024, 1024, 0, 1024,
      [&](u32 hi) {
        Bytes b(1024);
        for (u32 lo = 0; lo < 256; lo++) {
          u32 v = f(hi << 8 | lo);
          for (int i = 0; i < 4; i++) b[4 * lo + i] = static_cast<u8>(v >> (24 - 8 * i));
        }
        return b;
      },
      what);
}

// Four-to-two: three levels of 512-byte blocks, written in the compact form
// (260-byte first- and second-level blocks) whenever its size tells it apart.
Bytes fourToTwoTable(const std::map<u32, u32>& values, u32 substitute) {
  // key b0 -> b1 -> b2 -> results of b3.
  std::map<u32, std::map<u32, std::map<u32, Bytes>>> tree;
  auto subBlock = [&]() {
    Bytes b(512);
    for (u32 lo = 0; lo < 256; lo++) {
      b[2 * lo] = static_cast<u8>(substitute >> 8);
      b[2 * lo + 1] = static_cast<u8>(substitute);
    }
    return b;
  };
  for (auto [key, u] : values) {
    Bytes& blk = tree[key >> 24][(key >> 16) & 0xFF][(key >> 8) & 0xFF];
    if (blk.empty()) blk = subBlock();
    blk[2 * (key & 0xFF)] = static_cast<u8>(u >> 8);
    blk[2 * (key & 0xFF) + 1] = static_cast<u8>(u);
  }
  // Level 1: one block per used b0 and one for every other b0.  Each block's
  // children start with an empty child of its own, so that unused bytes stay
  // within the block's range of 256 children.
  struct L2 {
    std::vector<std::pair<u32, Bytes>> Children;  // (b2, result block), b2 = 256 for the empty one
  };
  struct L1 {
    std::vector<std::pair<u32, L2>> Children;  // (b1, level-2 block)
  };
  std::vector<std::pair<u32, L1>> level1;  // (b0, block), b0 = 256 for the empty one
  auto emptyL2 = [&]() {
    L2 e;
    e.Children.push_back({256, subBlock()});
    return e;
  };
  {
    L1 empty;
    empty.Children.push_back({256, emptyL2()});
    level1.push_back({256, std::move(empty)});
  }
  for (auto& [b0, m1] : tree) {
    L1 l1;
    l1.Children.push_back({256, emptyL2()});
    for (auto& [b1, m2] : m1) {
      L2 l2;
      l2.Children.push_back({256, subBlock()});
      for (auto& [b2, blk] : m2) l2.Children.push_back({b2, blk});
      l1.Children.push_back({b1, std::move(l2)});
    }
    level1.push_back({b0, std::move(l1)});
  }
  // Numbering: level-1 blocks 1..n1, level-2 blocks up to N, result blocks
  // after N.
  const u32 n1 = static_cast<u32>(level1.size());
  if (n1 > 256) {
    fprintf(stderr, "ccsgen: too many first-level blocks\n");
    exit(1);
  }
  u32 n = n1;
  for (auto& l : level1) n += static_cast<u32>(l.second.Children.size());
  u32 results = 0;
  for (auto& l : level1) {
    for (auto& c : l.second.Children) results += static_cast<u32>(c.second.Children.size());
  }
  auto digitsOf = [](u32 h, u8* p) {
    if (h > 0xFFFF) {
      fprintf(stderr, "ccsgen: four-to-two table too large\n");
      exit(1);
    }
    p[0] = static_cast<u8>(h >> 12 & 0xF);
    p[1] = static_cast<u8>(h >> 8 & 0xF);
    p[2] = static_cast<u8>(h >> 4 & 0xF);
    p[3] = static_cast<u8>(h & 0xF);
  };
  Bytes index(256, 0);
  std::vector<Bytes> mid(n);  // 260-byte blocks, numbered from 1
  std::vector<Bytes> res;
  u32 nextL2 = n1 + 1;
  u32 nextRes = n + 1;
  for (u32 i = 0; i < n1; i++) {
    L1& l1 = level1[i].second;
    Bytes b(260, 0);
    const u32 h = nextL2;
    digitsOf(h, b.data());
    // Unused b1 bytes name the empty child (offset 0).
    for (u32 j = 0; j < l1.Children.size(); j++) {
      u32 b1 = l1.Children[j].first;
      if (b1 < 256) b[4 + b1] = static_cast<u8>(j);
      L2& l2 = l1.Children[j].second;
      Bytes c(260, 0);
      digitsOf(nextRes, c.data());
      for (u32 r = 0; r < l2.Children.size(); r++) {
        u32 b2 = l2.Children[r].first;
        if (b2 < 256) c[4 + b2] = static_cast<u8>(r);
        res.push_back(l2.Children[r].second);
      }
      nextRes += static_cast<u32>(l2.Children.size());
      mid[nextL2 - 1] = std::move(c);
      nextL2++;
    }
    mid[i] = std::move(b);
    if (level1[i].first < 256) index[level1[i].first] = static_cast<u8>(i);  // block i + 1
  }
  (void)results;
  Bytes t(index);
  const bool compact = (256 + 260 * size_t{n}) % 512 != 0;
  if (compact) {
    for (const Bytes& b : mid) t.insert(t.end(), b.begin(), b.end());
  } else {
    t.resize(512, 0);
    for (const Bytes& b : mid) {
      t.insert(t.end(), b.begin(), b.end());
      t.resize(t.size() + 252, 0);
    }
  }
  for (const Bytes& b : res) t.insert(t.end(), b.begin(), b.end());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ccsgen <output directory>\n");
    return 2;
  }
  outDir = argv[1];
  mkdir(outDir.c_str(), 0755);

  std::vector<SbPage*> sb;
  for (SbPage& p : sbPages) {
    if (loadSb(p)) {
      sb.push_back(&p);
    } else {
      fprintf(stderr, "ccsgen: iconv has no %s; code page %u skipped\n", p.Iconv, p.Page);
    }
  }

  // Single-byte pairs.
  for (SbPage* a : sb) {
    for (SbPage* b : sb) {
      if (a == b) continue;
      Bytes t(256);
      for (u32 i = 0; i < 256; i++) {
        int r = a->Decode[i] == kNone ? -1 : encodeSb(*b, a->Decode[i]);
        t[i] = static_cast<u8>(r < 0 ? sbSubstitute(*b) : r);
      }
      writeTable(a->Page, b->Page, t);
    }
  }

  // Single-byte pages and UCS-2.
  for (SbPage* p : sb) {
    Bytes one(512);
    for (u32 i = 0; i < 256; i++) {
      u32 u = p->Decode[i] == kNone || p->Decode[i] > 0xFFFF ? kUcsSubstitute : p->Decode[i];
      one[2 * i] = static_cast<u8>(u >> 8);
      one[2 * i + 1] = static_cast<u8>(u);
    }
    writeTable(p->Page, kUcsPage, one);
    const u8 sub = sbSubstitute(*p);
    writeTable(kUcsPage, p->Page, twoToOneTable(
                                      [&](u32 u) {
                                        int r = (u >= 0xD800 && u < 0xE000) ? -1 : encodeSb(*p, u);
                                        return static_cast<u8>(r < 0 ? sub : r);
                                      },
                                      p->Iconv));
  }

  // Double-byte pages: pairs, and the mixed pages with UCS-2.
  std::vector<DbPage*> db;
  for (DbPage& p : dbPages) {
    if (loadDb(p)) {
      db.push_back(&p);
    } else {
      fprintf(stderr, "ccsgen: iconv has no %s; code page %u skipped\n", p.Iconv, p.Page);
    }
  }
  for (auto [from, to] : dbPairs) {
    DbPage* a = findDb(from);
    DbPage* b = findDb(to);
    if (a == nullptr || b == nullptr || a->Encoder == nullptr || b->Encoder == nullptr) continue;
    writeTable(from, to, doubleTable(
                             [&](u32 v) {
                               auto it = a->Decode.find(v);
                               if (it == a->Decode.end()) return b->Substitute;
                               u32 r = encodeDb(*b, it->second);
                               return r == kNone ? b->Substitute : r;
                             },
                             "double-byte pair"));
  }
  for (const MixedPage& m : mixedPages) {
    SbPage* s = findSb(m.Sb);
    DbPage* d = findDb(m.Db);
    if (s == nullptr || d == nullptr || s->Encoder == nullptr || d->Encoder == nullptr) continue;
    // Normalised characters: {0, byte} for single-byte, {hi, lo} otherwise.
    writeTable(m.Base, kUcsPage, doubleTable(
                                     [&](u32 v) {
                                       if (v < 0x100) {
                                         u32 u = s->Decode[v];
                                         return u == kNone || u > 0xFFFF ? kUcsSubstitute : u;
                                       }
                                       auto it = d->Decode.find(v);
                                       return it == d->Decode.end() ? kUcsSubstitute : it->second;
                                     },
                                     "mixed to UCS-2"));
    const u32 sub = s->Ebcdic ? 0x3F : 0x1A;
    writeTable(kUcsPage, m.Base, doubleTable(
                                     [&](u32 u) {
                                       if (u >= 0xD800 && u < 0xE000) return sub;
                                       int r = encodeSb(*s, u);
                                       if (r >= 0) return static_cast<u32>(r);
                                       u32 v = encodeDb(*d, u);
                                       return v == kNone || v < 0x100 ? sub : v;
                                     },
                                     "UCS-2 to mixed"));
  }

  // EUC pages and UCS-2.
  for (const EucPage& e : eucPages) {
    Converter dec("UCS-4LE", e.Iconv);
    Converter enc(e.Iconv, "UCS-4LE");
    if (!dec.ok() || !enc.ok()) {
      fprintf(stderr, "ccsgen: iconv has no %s; code page %u skipped\n", e.Iconv, e.Page);
      continue;
    }
    std::map<u32, u32> values;  // right-aligned EUC character -> code point
    auto add = [&](const u8* in, size_t n) {
      u32 u = decodeOne(dec, in, n);
      if (u == kNone || u > 0xFFFF) return;
      u32 key = 0;
      for (size_t i = 0; i < n; i++) key = key << 8 | in[i];
      values[key] = u;
    };
    for (u32 b = 0; b < 0x80; b++) {
      u8 in[1] = {static_cast<u8>(b)};
      add(in, 1);
    }
    for (u32 hi = 0xA1; hi < 0xFF; hi++) {
      for (u32 lo = 0xA1; lo < 0xFF; lo++) {
        u8 two[2] = {static_cast<u8>(hi), static_cast<u8>(lo)};
        add(two, 2);
        if (e.Page == 954) {
          u8 three[3] = {0x8F, static_cast<u8>(hi), static_cast<u8>(lo)};
          add(three, 3);
        }
        if (e.Page == 964) {
          for (u32 plane = 0xA1; plane <= 0xA7; plane++) {
            u8 four[4] = {0x8E, static_cast<u8>(plane), static_cast<u8>(hi), static_cast<u8>(lo)};
            add(four, 4);
          }
        }
      }
      if (e.Page == 954) {
        u8 kana[2] = {0x8E, static_cast<u8>(hi)};
        add(kana, 2);
      }
    }
    writeTable(e.Page, kUcsPage, fourToTwoTable(values, kUcsSubstitute));
    writeTable(kUcsPage, e.Page, twoToFourATable(
                                     [&](u32 u) -> u32 {
                                       Bytes out;
                                       if (u >= 0xD800 && u < 0xE000) return 0x1A;
                                       if (!encodeOne(enc, u, &out) || out.empty() ||
                                           out.size() > 4) {
                                         return 0x1A;
                                       }
                                       u32 v = 0;
                                       for (u8 c : out) v = v << 8 | c;
                                       return v;
                                     },
                                     e.Iconv));
  }
  printf("ccsgen: %d tables written to %s\n", written, outDir.c_str());
  return 0;
}
