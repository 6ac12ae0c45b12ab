// Conversion tables: the process-wide table cache, loading a table file,
// checking it against each layout it is used with, expanding the compact
// EUC form, and the read/write lock over the cache.
//
// A table is loaded on first use and kept, unmoved, until the process ends,
// so a converter may read it after the lock is released.  Every block number
// in a table is checked when the table is first used with a layout; a table
// that would send a lookup outside itself is refused with
// xecX_E_CONV_NOT_SUP.  Layouts are described in lib/cs/conv/README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xcsconvint.h"
#include "xcslockguard.h"

#if VKM_THREADED
#include <pthread.h>
#endif

#ifndef VKM_INSTALL_ROOT
#define VKM_INSTALL_ROOT "/opt/vkm"
#endif

namespace {

// A table file larger than this is not a table.
constexpr size_t kMaxTableSize = 64u << 20;

struct TableEntry {
  char EyeCatcher[4];  // "ICNV"
  u32 From;
  u32 To;
  u8* Data;
  u32 Size;
  u32 Checked;  // xcsLayout bits the table has passed
};

// The cache: grown by one entry per table, never shrunk while the process
// runs except to drop the entry of a failed load.  Guarded by the conversion
// lock (shared to search and use, exclusive to change); the data of an entry
// never moves.
TableEntry* iconv_list = nullptr;
u32 iconv_list_size = 0;
u32 iconv_list_capacity = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Conversion lock.
// ---------------------------------------------------------------------------
#if VKM_THREADED
// Readers share the lock; a waiting writer keeps new readers out.  The mutex
// guards the counts and is held by the exclusive holder for as long as it
// holds the lock.  It is a leaf of the lock order (lib/cs/README.md): only
// trace is taken while it is held.
struct xcsConvLock {
  i32 Readers;
  i32 WritersWaiting;
  i32 ReadersWaiting;
  i32 Initialised;
  pthread_mutex_t Mutex;
  pthread_cond_t WriterCond;
  pthread_cond_t ReaderCond;
};

namespace {
xcsConvLock* convLock() { return CSCtrl != nullptr ? CSCtrl->Conversion.Lock : nullptr; }
}  // namespace

xcsRC xxxCreateConvLock() {
  XTR_FUNCTION(fn23::xxxCreateConvLock);
  void* p = nullptr;
  xcsRC rc = xcsGetMem(fn23::xxxCreateConvLock, sizeof(xcsConvLock), 0, &p);
  if (rc != 0) XTR_RETURN(rc);
  memset(p, 0, sizeof(xcsConvLock));
  auto* l = static_cast<xcsConvLock*>(p);
  int err = pthread_mutex_init(&l->Mutex, nullptr);
  if (err == 0) {
    err = pthread_cond_init(&l->WriterCond, nullptr);
    if (err == 0) {
      err = pthread_cond_init(&l->ReaderCond, nullptr);
      if (err != 0) pthread_cond_destroy(&l->WriterCond);
    }
    if (err != 0) pthread_mutex_destroy(&l->Mutex);
  }
  if (err != 0) {
    xcsRecordSystemError(fn24::xxxInitialize, 10, err, "create_conv_lock");
    xcsFreeMem(fn23::component, p);
    XTR_RETURN(xecF_E_UNEXPECTED_RC);
  }
  l->Initialised = 1;
  CSCtrl->Conversion.Lock = l;
  XTR_RETURN(0);
}

xcsRC xxxDestroyConvLock() {
  XTR_FUNCTION(fn23::xxxDestroyConvLock);
  xcsConvLock* l = convLock();
  if (l == nullptr) XTR_RETURN(0);
  xxxGetConvLockEx();
  pthread_cond_destroy(&l->WriterCond);
  pthread_cond_destroy(&l->ReaderCond);
  pthread_mutex_unlock(&l->Mutex);
  pthread_mutex_destroy(&l->Mutex);
  CSCtrl->Conversion.Lock = nullptr;
  xcsFreeMem(fn23::component, l);
  XTR_RETURN(0);
}

xcsRC xxxGetConvLockShr() {
  XTR_FUNCTION(fn23::xxxGetConvLockShr);
  xcsConvLock* l = convLock();
  if (l == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  pthread_mutex_lock(&l->Mutex);
  while (l->WritersWaiting > 0) {
    l->ReadersWaiting++;
    pthread_cond_wait(&l->ReaderCond, &l->Mutex);
    l->ReadersWaiting--;
  }
  l->Readers++;
  pthread_mutex_unlock(&l->Mutex);
  XTR_RETURN(0);
}

xcsRC xxxReleaseConvLockShr() {
  XTR_FUNCTION(fn23::xxxReleaseConvLockShr);
  xcsConvLock* l = convLock();
  if (l == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  pthread_mutex_lock(&l->Mutex);
  l->Readers--;
  if (l->Readers == 0 && l->WritersWaiting > 0) pthread_cond_signal(&l->WriterCond);
  pthread_mutex_unlock(&l->Mutex);
  XTR_RETURN(0);
}

xcsRC xxxGetConvLockEx() {
  XTR_FUNCTION(fn23::xxxGetConvLockEx);
  xcsConvLock* l = convLock();
  if (l == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  pthread_mutex_lock(&l->Mutex);
  while (l->Readers > 0) {
    l->WritersWaiting++;
    pthread_cond_wait(&l->WriterCond, &l->Mutex);
    l->WritersWaiting--;
  }
  XTR_RETURN(0);
}

xcsRC xxxReleaseConvLockEx() {
  XTR_FUNCTION(fn23::xxxReleaseConvLockEx);
  xcsConvLock* l = convLock();
  if (l == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (l->ReadersWaiting > 0) pthread_cond_broadcast(&l->ReaderCond);
  if (l->Readers == 0 && l->WritersWaiting > 0) pthread_cond_signal(&l->WriterCond);
  pthread_mutex_unlock(&l->Mutex);
  XTR_RETURN(0);
}
#else
// Without threads there is no lock; the same code runs without it.
xcsRC xxxCreateConvLock() { return 0; }
xcsRC xxxDestroyConvLock() { return 0; }
xcsRC xxxGetConvLockShr() { return 0; }
xcsRC xxxReleaseConvLockShr() { return 0; }
xcsRC xxxGetConvLockEx() { return 0; }
xcsRC xxxReleaseConvLockEx() { return 0; }
#endif

namespace {

// The conversion lock, shared and exclusive, as kinds of xcsGuard
// (xcslockguard.h).  The lock's codes are not looked at: a take counts as
// done whatever it answered, and the lock is given back at the scope's end.
struct SharedLock {
  xcsRC take() {
    xxxGetConvLockShr();
    return 0;
  }
  xcsRC give() { return xxxReleaseConvLockShr(); }
};
struct ExclusiveLock {
  xcsRC take() {
    xxxGetConvLockEx();
    return 0;
  }
  xcsRC give() { return xxxReleaseConvLockEx(); }
};

// ---------------------------------------------------------------------------
// Checking a table against a layout.
// ---------------------------------------------------------------------------
inline u32 digits(const u8* t, size_t p) {
  return t[p] * 4096u + t[p + 1] * 256u + t[p + 2] * 16u + t[p + 3];
}

bool checkFourToTwo(const u8* t, size_t size) {
  if (size < 256) return false;
  std::vector<bool> level1(257, false);
  std::vector<bool> level2;
  for (u32 b0 = 0; b0 < 256; b0++) {
    size_t a = size_t{t[b0]} + 1;
    if (level1[a]) continue;
    level1[a] = true;
    if (512 * a + 260 > size) return false;
    u32 h = digits(t, 512 * a);
    for (u32 b1 = 0; b1 < 256; b1++) {
      size_t k2 = size_t{h} + t[512 * a + 4 + b1];
      if (k2 >= level2.size()) level2.resize(k2 + 1, false);
      if (level2[k2]) continue;
      level2[k2] = true;
      if (512 * k2 + 260 > size) return false;
      u32 h2 = digits(t, 512 * k2);
      for (u32 b2 = 0; b2 < 256; b2++) {
        size_t k3 = size_t{h2} + t[512 * k2 + 4 + b2];
        if (512 * k3 + 512 > size) return false;
      }
    }
  }
  return true;
}

// True when every lookup of the layout stays inside the table.
bool checkLayout(const u8* t, size_t size, xcsLayout layout) {
  XTR_FUNCTION(fn23::checkLayout);
  auto blocks = [&](size_t start, size_t stride, size_t length) {
    if (size < 256) return false;
    for (u32 hi = 0; hi < 256; hi++) {
      if (start + stride * t[hi] + length > size) return false;
    }
    return true;
  };
  switch (layout) {
    case xcsLayout::Single:
      return size >= 256;
    case xcsLayout::OneToTwo:
      return size >= 512;
    case xcsLayout::Double:
      return blocks(0, 512, 512);
    case xcsLayout::TwoToOne:
      return blocks(0, 256, 256);
    case xcsLayout::TwoToFourA:
      return blocks(1024, 1024, 1024);
    case xcsLayout::TwoToFourB:
      return blocks(256, 1024, 1024);
    case xcsLayout::FourToTwo:
      return checkFourToTwo(t, size);
  }
  return false;
}

// Reads the whole file; false when it cannot be opened, measured or read.
bool readTableFile(const char* path, u8** data, u32* size, bool* noMemory) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) > kMaxTableSize) {
    return false;
  }
  size_t length = static_cast<size_t>(st.st_size);
  u8* buf = static_cast<u8*>(malloc(length));
  if (buf == nullptr) {
    *noMemory = true;
    return false;
  }
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, buf + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      free(buf);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *data = buf;
  *size = static_cast<u32>(length);
  return true;
}

bool openTable(u32 from, u32 to, u8** data, u32* size, bool* noMemory) {
  char path[xcsPATH_LEN + 32];
  snprintf(path, sizeof path, "%s/%04X%04X.tbl", xcsConvTableDir(), from, to);
  return readTableFile(path, data, size, noMemory);
}

}  // namespace

// Expands the compact form of an EUC-source table: a 256-byte index, 260-byte
// blocks, then 512-byte result blocks, into 512-byte blocks throughout.
static xcsRC xxxModifyTable(TableEntry* e) {
  XTR_FUNCTION(fn23::xxxModifyTable);
  const u8* t = e->Data;
  size_t old = e->Size;
  if (old < 256) XTR_RETURN(xecX_E_CONV_NOT_SUP);
  // N: the highest block that a first-level block names.
  size_t n = 0;
  for (u32 b0 = 0; b0 < 256; b0++) {
    size_t j = t[b0];  // compact block j is expanded block j + 1
    size_t at = 256 + 260 * j;
    if (at + 260 > old) XTR_RETURN(xecX_E_CONV_NOT_SUP);
    u32 h = digits(t, at);
    for (u32 b = 0; b < 256; b++) {
      size_t v = size_t{h} + t[at + 4 + b];
      if (v > n) n = v;
    }
  }
  size_t compactEnd = 256 + 260 * n;
  if (compactEnd > old) XTR_RETURN(xecX_E_CONV_NOT_SUP);
  size_t fresh = old + 252 * n + 256;
  if (fresh > kMaxTableSize * 2) XTR_RETURN(xecX_E_CONV_NOT_SUP);
  u8* data = static_cast<u8*>(calloc(1, fresh));
  if (data == nullptr) XTR_RETURN(xecS_E_NONE);
  memcpy(data, t, 256);
  for (size_t j = 0; j < n; j++) memcpy(data + 512 * (j + 1), t + 256 + 260 * j, 260);
  size_t rest = old - compactEnd;
  size_t at = 512 * (n + 1);
  if (at + rest != fresh) {
    free(data);
    XTR_RETURN(xecX_E_CONV_NOT_SUP);
  }
  memcpy(data + at, t + compactEnd, rest);
  free(e->Data);
  e->Data = data;
  e->Size = static_cast<u32>(fresh);
  XTR_RETURN(0);
}

const char* xcsConvTableDir() {
  const char* env = secure_getenv("VKM_CONV_DIR");
  return env != nullptr && env[0] != '\0' ? env : VKM_INSTALL_ROOT "/lib/iconv";
}

const u8* xcsTableData(u32 index) {
  if (index == xcsTABLE_NONE || index == xcsTABLE_IDENTITY || index == xcsTABLE_SUBSTITUTE) {
    return nullptr;
  }
  return index <= iconv_list_size ? iconv_list[index - 1].Data : nullptr;
}

xcsRC xxxGetTable(u32 toPage, u32 fromPage, u32* index, u32 sourceKind, xcsLayout layout) {
  XTR_FUNCTION(fn23::xxxGetTable);
  const u32 bit = static_cast<u32>(layout);
  {
    xcsGuard<SharedLock> lock;
    for (u32 i = 0; i < iconv_list_size; i++) {
      const TableEntry& e = iconv_list[i];
      if (e.From == fromPage && e.To == toPage && e.Data != nullptr && (e.Checked & bit)) {
        *index = i + 1;
        XTR_RETURN(0);
      }
    }
  }
  xcsGuard<ExclusiveLock> lock;
  // Another thread may have loaded it, or it may be loaded but not yet
  // checked for this layout.
  for (u32 i = 0; i < iconv_list_size; i++) {
    TableEntry& e = iconv_list[i];
    if (e.From != fromPage || e.To != toPage || e.Data == nullptr) continue;
    if (!(e.Checked & bit)) {
      if (!checkLayout(e.Data, e.Size, layout)) XTR_RETURN(xecX_E_CONV_NOT_SUP);
      e.Checked |= bit;
    }
    *index = i + 1;
    XTR_RETURN(0);
  }
  if (iconv_list_size == iconv_list_capacity) {
    u32 capacity = iconv_list_capacity == 0 ? 16 : iconv_list_capacity * 2;
    void* grown = realloc(iconv_list, capacity * sizeof(TableEntry));
    if (grown == nullptr) XTR_RETURN(xecS_E_NONE);
    iconv_list = static_cast<TableEntry*>(grown);
    iconv_list_capacity = capacity;
  }
  TableEntry& e = iconv_list[iconv_list_size++];
  memcpy(e.EyeCatcher, "ICNV", 4);
  e.From = fromPage;
  e.To = toPage;
  e.Data = nullptr;
  e.Size = 0;
  e.Checked = 0;
  bool noMemory = false;
  bool loaded = openTable(fromPage, toPage, &e.Data, &e.Size, &noMemory);
  if (!loaded && !noMemory) {
    // 17584 is the later name of the tables of 13488.
    if (fromPage == 13488) {
      loaded = openTable(17584, toPage, &e.Data, &e.Size, &noMemory);
    } else if (toPage == 13488) {
      loaded = openTable(fromPage, 17584, &e.Data, &e.Size, &noMemory);
    }
  }
  xcsRC rc = 0;
  if (!loaded) {
    rc = noMemory ? xecS_E_NONE : xecX_E_CONV_NOT_SUP;
  } else if (sourceKind == xcsKIND_EUC && e.Size % 512 != 0) {
    rc = xxxModifyTable(&e);
  }
  if (rc == 0 && !checkLayout(e.Data, e.Size, layout)) rc = xecX_E_CONV_NOT_SUP;
  if (rc != 0) {
    free(e.Data);
    iconv_list_size--;
    XTR_RETURN(rc);
  }
  e.Checked = bit;
  *index = iconv_list_size;
  XTR_RETURN(0);
}

xcsRC xxxOpenConv(u32 toSingle, u32 toDouble, u32 fromSingle, u32 fromDouble, u32* sbIndex,
                  u32* dbIndex, xcsLayout sbLayout, xcsLayout dbLayout, u32 sourceKind) {
  XTR_FUNCTION(fn23::xxxOpenConv);
  auto open = [&](u32 to, u32 from, u32* index, xcsLayout layout) -> xcsRC {
    if (to == from) {
      *index = to == 0 ? xcsTABLE_NONE : xcsTABLE_IDENTITY;
      return 0;
    }
    return xxxGetTable(to, from, index, sourceKind, layout);
  };
  xcsRC rc = open(toSingle, fromSingle, sbIndex, sbLayout);
  if (rc == 0) rc = open(toDouble, fromDouble, dbIndex, dbLayout);
  XTR_RETURN(rc);
}
