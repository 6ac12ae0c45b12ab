// Cost of making one log extent of 1024 pages (vklpgifl: both header
// slots, every page written with zeros through a descriptor opened for
// synchronous writes, a flush, the header rewritten twice, the directory
// entry made durable) against a plain program that writes the same
// 8192 + 1024 x 4096 bytes in 2 MiB pieces and calls fsync once.  Both run
// in the same directory: VKM_BENCH_DIR, else the working directory.  The
// label names the directory's file-system type.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vklpcb.h"

namespace {

constexpr u32 kPages = 1024;
constexpr size_t kBytes = vklpEXTENT_HEADER + size_t{kPages} * vklpPAGE_SIZE;
constexpr size_t kPiece = 2u << 20;

std::string directory() {
  const char* d = getenv("VKM_BENCH_DIR");
  std::string dir = d != nullptr && *d != '\0' ? d : ".";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string fileSystemType(const std::string& dir) {
  struct statfs s;
  if (statfs(dir.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x6969: return "nfs";
    case 0x2FC12FC1: return "zfs";
    default: {
      char hex[32];
      snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(s.f_type));
      return hex;
    }
  }
}

void BM_FormatExtent(benchmark::State& state) {
  std::string dir = directory();
  const std::string path = dir + "S0000000.LOG";
  for (auto _ : state) {
    vklpExtentHandle e;
    memset(&e, 0, sizeof e);
    e.Header.Number = 0;
    e.Header.Pages = kPages;
    e.Header.LogIdentity = 1;
    if (vklpgifl(nullptr, dir.data(), &e, 1) != 0) {
      state.SkipWithError("vklpgifl failed");
      break;
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.SetLabel(fileSystemType(dir));
}

void BM_PlainWriteAndFsync(benchmark::State& state) {
  const std::string dir = directory();
  const std::string path = dir + "plain.bench";
  std::vector<char> zeros(kPiece, 0);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    bool ok = fd >= 0;
    for (size_t left = kBytes; ok && left != 0;) {
      const size_t n = left < kPiece ? left : kPiece;
      ok = write(fd, zeros.data(), n) == static_cast<ssize_t>(n);
      left -= n;
    }
    ok = ok && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.SetLabel(fileSystemType(dir));
}

BENCHMARK(BM_FormatExtent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
