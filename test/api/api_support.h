// Support of the interface library's tests: memory whose usable part ends
// at an inaccessible page, so that a structure can be laid out to own just
// its version's bytes; a connected descriptor made by hand (no connection
// can be made yet); a binding table that counts the slots called.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "convtest.h"
#include "vkmtest.h"
#include "zst.h"

namespace apitest {

// Common services start only with the conversion tables in place.
inline const bool kConversionInstalled = convtest::install();

// Two pages, the second inaccessible: at(n) is an address whose next n
// bytes are usable and whose byte n is not.
class EdgeOfPage {
 public:
  EdgeOfPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    if (base_ != nullptr) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~EdgeOfPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  EdgeOfPage(const EdgeOfPage&) = delete;
  EdgeOfPage& operator=(const EdgeOfPage&) = delete;
  void* at(size_t n) const { return base_ + page_ - n; }
  void* inaccessible() const { return base_ + page_; }

 private:
  size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

// Counts of the slots a test table had called, process-wide.
inline std::atomic<int> gBreaks{0};
inline std::atomic<int> gClearUps{0};
inline xcsRC countBreak(PCD*) {
  ++gBreaks;
  return 0;
}
inline xcsRC countClearUp(PCD**, CLIAS*) {
  ++gClearUps;
  return 0;
}
inline BindingFunctionTable countingTable() {
  BindingFunctionTable t{};
  t.BreakConnection = countBreak;
  t.ClearUpAgent = countClearUp;
  return t;
}

// A descriptor of the calling thread marked connected, as connect leaves
// it; deleted when the object goes unless the test deleted it.
class Connected {
 public:
  explicit Connected(CLIAS* anchor = &CLIASAnchor) : anchor_(anchor) {
    char name[48];
    memset(name, ' ', sizeof name);
    memcpy(name, "QM.A", 4);
    ok_ = zstInsertPCD2(name, &pcd_, xcsIC_NULL_SUBPOOL, anchor_, nullptr) == 0 && pcd_ != nullptr;
    if (ok_) pcd_->State |= zstPCD_CONNECTED;
  }
  ~Connected() {
    if (ok_ && !deleted_) zstDeletePCD(pcd_, anchor_);
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;
  bool ok() const { return ok_; }
  PCD* pcd() const { return pcd_; }
  VKHCONN hconn() const { return pcd_->Hconn; }
  xcsRC remove() {
    deleted_ = true;
    return zstDeletePCD(pcd_, anchor_);
  }

 private:
  CLIAS* anchor_;
  PCD* pcd_ = nullptr;
  bool ok_ = false;
  bool deleted_ = false;
};

}  // namespace apitest
