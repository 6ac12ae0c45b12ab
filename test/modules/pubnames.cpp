// Test name-service component: keeps the published queue names in one file,
// "<VKM_DATA_ROOT>/pubnames", so that every queue manager of one test's data
// root shares them.  Each record is 96 bytes: the queue name and the owning
// queue manager's name, both 48 characters blank-padded.  Every request
// takes an exclusive lock on the file for its read and write.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zfp.h"

namespace {

// Within a record the queue name starts at offset 0 and the owner at offset 48; the next record
// starts at 96.
constexpr u32 kName = 48, kRecord = 2 * kName;
constexpr i32 kUnknownQName = 2288, kAlreadyExists = 2290, kNotAvailable = 2285;

// The open, locked names file, or -1.
class NamesFile {
 public:
  // A missing VKM_DATA_ROOT, a failed open and a failed lock all leave fd_ at -1, so callers test
  // ok() before they read or write.
  NamesFile() {
    const char* root = getenv("VKM_DATA_ROOT");
    if (root == nullptr) return;
    const std::string path = std::string(root) + "/pubnames";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NamesFile() {
    // Closing the descriptor drops the lock, so a request holds it for as long as its NamesFile
    // lives.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<char> read() const {
    std::vector<char> all;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
    // Drops an incomplete record at the end: 200 bytes become 192, two whole records.
    all.resize(all.size() - all.size() % kRecord);
    return all;
  }
  bool write(const std::vector<char>& all) const {
    // Emptying the file first keeps old records from remaining behind a shorter list. The seek is
    // needed because read() left the offset at the old end.
    if (ftruncate(fd_, 0) != 0) return false;
    lseek(fd_, 0, SEEK_SET);
    return all.empty() || ::write(fd_, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  }

 private:
  int fd_ = -1;
};

// The record of a queue name, or -1.
long find(const std::vector<char>& all, const char* queue) {
  // Stepping by whole records keeps an owner's name from matching as a queue. All 48 characters
  // are compared, so the name must come blank-padded.
  for (size_t at = 0; at < all.size(); at += kRecord) {
    if (memcmp(all.data() + at, queue, kName) == 0) return static_cast<long>(at);
  }
  return -1;
}

void answer(i32* cont, i32* cc, i32* rs, i32 reason) {
  *cont = 0;
  *cc = reason == 0 ? 0 : 2;
  *rs = reason;
}

void lookup(char*, const char* queue, char* owner, void*, i32* cont, i32* cc, i32* rs) {
  NamesFile f;
  if (!f.ok()) return answer(cont, cc, rs, kNotAvailable);
  const std::vector<char> all = f.read();
  const long at = find(all, queue);
  if (at < 0) return answer(cont, cc, rs, kUnknownQName);
  // Copies 48 characters without a terminating null; on the failure paths above owner is left
  // untouched.
  memcpy(owner, all.data() + at + kName, kName);
  answer(cont, cc, rs, 0);
}

void insert(char*, const char* queue, const char* owner, void*, i32* cont, i32* cc, i32* rs) {
  NamesFile f;
  if (!f.ok()) return answer(cont, cc, rs, kNotAvailable);
  std::vector<char> all = f.read();
  // The check and the append happen under one lock, so two processes cannot both publish the same
  // name.
  if (find(all, queue) >= 0) return answer(cont, cc, rs, kAlreadyExists);
  all.insert(all.end(), queue, queue + kName);
  all.insert(all.end(), owner, owner + kName);
  answer(cont, cc, rs, f.write(all) ? 0 : kNotAvailable);
}

void withdraw(char*, const char* queue, void*, i32* cont, i32* cc, i32* rs) {
  NamesFile f;
  if (!f.ok()) return answer(cont, cc, rs, kNotAvailable);
  std::vector<char> all = f.read();
  const long at = find(all, queue);
  if (at < 0) return answer(cont, cc, rs, kUnknownQName);
  // Later records move down to close the gap: erasing at 96 brings the record at 192 to 96.
  all.erase(all.begin() + at, all.begin() + at + kRecord);
  answer(cont, cc, rs, f.write(all) ? 0 : kNotAvailable);
}

void term(ZFEP*, u32, char*, void*, i32* cc, i32* rs) {
  *cc = 0;
  *rs = 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void VKStart(ZFEP* v, u32, char*, u32, void*,
                                                              i32* version, i32* cc, i32* rs) {
  const zfpFunction fns[] = {nullptr, reinterpret_cast<zfpFunction>(term),
                             reinterpret_cast<zfpFunction>(lookup),
                             reinterpret_cast<zfpFunction>(insert),
                             reinterpret_cast<zfpFunction>(withdraw)};
  // The index in fns is the slot number, so the order of the table matters. Slot 0 is not written,
  // and EntryPoints limits the rest: with 3, just term and lookup are set.
  for (u32 i = 1; i < 5 && i < v->Owner->EntryPoints; ++i) v->Slot[i] = fns[i];
  *version = 1;
  *cc = 0;
  *rs = 0;
}
