// A model of the recovery log's forced-write protocol, the baseline the
// log's own forced writes are judged against: what the protocol can do at
// best on this disk, with nothing of the product's locks, shared memory or
// processes.
//
// Committer threads append records to a stream of 4096-byte pages (4078
// data bytes each, as the log's) under one append mutex and wait until
// their last byte is on disk.  One writer thread stands for the log I/O
// program: as soon as its last write has ended and a committer waits, it
// takes everything appended up to the highest waiting record and writes
// those pages with O_DSYNC writes into a preformatted file, at successive
// positions, then wakes every committer at once (a condition variable).
// The partly filled last page of a write (the tail) is written as the
// write-integrity mode wants:
//   SingleWrite: every write once, the tail at its own position P;
//   TripleWrite and DoubleWrite: a write that continues a tail page already
//     on disk first writes that page alone (its durable version must not
//     be overwritten in the same write as the pages after it), then the
//     rest; TripleWrite's tail goes out twice in the write (P and P + 1).
// So a cycle costs one synchronous write in SingleWrite and two in the
// other modes, plus the wake-up: the protocol's own bound.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vkmbench {

class LogModel {
 public:
  enum class Mode { Single, Double, Triple };

  LogModel(const std::string& path, Mode mode, std::uint32_t filePages)
      : path_(path), mode_(mode), filePages_(filePages), ring_(kRingPages * kPage) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const std::vector<char> zero(1 << 20, 0);
    for (std::uint64_t at = 0; at < std::uint64_t{filePages} * kPage; at += zero.size()) {
      if (write(fd_, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    fsync(fd_);
    close(fd_);
    // The log's extents are written with O_DSYNC: each write is on disk when
    // it returns.
    fd_ = open(path.c_str(), O_RDWR | O_DSYNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) writer_ = std::thread([this] { run(); });
  }
  ~LogModel() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  LogModel(const LogModel&) = delete;
  LogModel& operator=(const LogModel&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  std::uint64_t writes() const { return writes_; }

  // Appends a record of bytes and waits until it is on disk; false after a
  // failed write.
  bool commit(const char* record, std::uint32_t bytes) {
    if (fd_ < 0) return false;
    std::uint64_t end;
    {
      std::lock_guard<std::mutex> a(append_);
      // The bytes go into the ring's pages, as the log copies them.
      for (std::uint32_t done = 0; done < bytes;) {
        const std::uint64_t at = next_ + done;
        const std::uint64_t page = at / kData;
        const std::uint32_t in = static_cast<std::uint32_t>(at % kData);
        const std::uint32_t n = std::min<std::uint32_t>(bytes - done, kData - in);
        memcpy(&ring_[(page % kRingPages) * kPage + kHeader + in], record + done, n);
        done += n;
      }
      next_ += bytes;
      end = next_;
    }
    std::unique_lock<std::mutex> l(m_);
    if (end > target_) target_ = end;
    if (!busy_) work_.notify_one();
    done_.wait(l, [&] { return hardened_ >= end || failed_; });
    return !failed_;
  }

 private:
  static constexpr std::uint32_t kPage = 4096;
  static constexpr std::uint32_t kHeader = 14;
  static constexpr std::uint32_t kData = 4078;
  static constexpr std::uint32_t kRingPages = 512;

  // Writes ring pages [first, last] at their positions (plus the tail's
  // copy at the next position when copy is set): one O_DSYNC write per
  // run of pages that does not wrap the file.
  bool writePages(std::uint64_t first, std::uint64_t last, bool copy) {
    std::vector<char>& out = out_;
    const std::uint64_t count = last - first + 1 + (copy ? 1 : 0);
    out.resize(count * kPage);
    for (std::uint64_t p = first; p <= last; ++p) {
      memcpy(&out[(p - first) * kPage], &ring_[(p % kRingPages) * kPage], kPage);
    }
    if (copy) memcpy(&out[(count - 1) * kPage], &ring_[(last % kRingPages) * kPage], kPage);
    for (std::uint64_t done = 0; done < count;) {
      const std::uint64_t at = (first + done) % filePages_;
      const std::uint64_t n = std::min<std::uint64_t>(count - done, filePages_ - at);
      const ssize_t length = static_cast<ssize_t>(n * kPage);
      if (pwrite(fd_, &out[done * kPage], static_cast<size_t>(length),
                 static_cast<off_t>(at * kPage)) != length) {
        return false;
      }
      ++writes_;
      done += n;
    }
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || target_ > hardened_; });
      if (stop_) return;
      const std::uint64_t from = hardened_;
      const std::uint64_t upto = target_;
      busy_ = true;
      l.unlock();
      // Pages from the one that holds the first unwritten byte to the one
      // that holds the last byte of the write.
      std::uint64_t first = from / kData;
      const std::uint64_t last = (upto - 1) / kData;
      const bool tailOnDisk = from % kData != 0;
      const bool partial = upto % kData != 0;
      // A write that stays in the tail page goes to its other slot alone.
      const bool within = tailOnDisk && last == first;
      bool wrote = true;
      if (mode_ != Mode::Single && tailOnDisk && !within) {
        // The tail page already on disk, now full: alone first.
        wrote = writePages(first, first, false);
        ++first;
      }
      if (wrote) wrote = writePages(first, last, partial && mode_ == Mode::Triple && !within);
      l.lock();
      busy_ = false;
      if (!wrote) failed_ = true;
      hardened_ = upto;
      done_.notify_all();
    }
  }

  std::string path_;
  Mode mode_;
  std::uint32_t filePages_;
  int fd_ = -1;
  std::vector<char> ring_;
  std::vector<char> out_;
  std::mutex append_;
  std::uint64_t next_ = 0;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::uint64_t target_ = 0, hardened_ = 0, writes_ = 0;
  bool busy_ = false, stop_ = false, failed_ = false;
  std::thread writer_;
};

}  // namespace vkmbench
