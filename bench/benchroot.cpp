// The data root and main of every benchmark program (benchroot.h).
#include "benchroot.h"

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <limits.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "xcs.h"

namespace vkmbench {
namespace {

std::string root;
// When the run began (a second early, for the kernel's rounding): the
// IPC objects of the run were made since.
time_t runStart = 0;
HSUBPOOL privateSubpool_{};
bool started = false;
struct Hook {
  std::function<std::string()> setUp;
  std::function<void()> tearDown;
};
std::vector<Hook>& hooks() {
  static std::vector<Hook> h;
  return h;
}

std::string setUp() {
  runStart = time(nullptr) - 1;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                      "/vkmbench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "cannot make " + templ;
  root = templ;
  const std::string build = buildDir();
  std::ifstream table(build + "/conv/table/ccsid.tbl");
  if (!table) return "no ccsid.tbl in the build tree " + build + "/conv/table";
  for (const char* d : {"/conv", "/conv/table", "/errors", "/trace", "/qmgrs"}) {
    if (mkdir((root + d).c_str(), 0775) != 0) return "cannot make " + root + d;
  }
  // An installation's vks.ini, which keys the machine-wide subpools lock.
  if (!std::ofstream(root + "/vks.ini")) return "cannot write " + root + "/vks.ini";
  std::stringstream text;
  text << table.rdbuf();
  if (!(std::ofstream(root + "/conv/table/ccsid.tbl") << text.str())) {
    return "cannot write " + root + "/conv/table/ccsid.tbl";
  }
  setenv("VKM_DATA_ROOT", root.c_str(), 1);
  setenv("VKM_CONV_DIR", (build + "/conv/iconv").c_str(), 1);
  setenv("VKM_LOCALE_ROOT", (build + "/locale").c_str(), 1);
  const xcsRC rc =
      xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &privateSubpool_);
  if (rc != 0) return failed("xcsInitialize create-or-connect private subpool on " + root, rc);
  started = true;
  if (xihThreadBlock() == nullptr) return "the main thread has no thread block";
  for (Hook& h : hooks()) {
    std::string error = h.setUp();
    if (!error.empty()) return error;
  }
  return {};
}

// Whether the run's processes can have made an object of this owner and
// creator: this program's user, or the installation's user "vkm", as which
// a benchmark may run its queue manager.
bool ofTheRun(uid_t owner, uid_t creator) {
  static const uid_t installation = [] {
    const passwd* pw = getpwnam("vkm");
    return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
  }();
  const uid_t me = geteuid();
  return (owner == me || owner == installation) && (creator == me || creator == installation);
}

// Both kinds of object under both keys of a file (extents, for one, are
// segments under the semaphore key of their backing file), when they are
// the run's: made by its users since the run began.  An object of another
// user or an older one only shares the key of a file that another file had
// before (the machine's own left-overs, say): it stays.
void removeIpc(const std::string& file, int kind) {
  const key_t key = xcsFtok(file.c_str(), kind);
  if (key == static_cast<key_t>(-1)) return;
  const int shm = shmget(key, 0, 0);
  struct shmid_ds sds {};
  if (shm >= 0 && shmctl(shm, IPC_STAT, &sds) == 0 &&
      ofTheRun(sds.shm_perm.uid, sds.shm_perm.cuid) && sds.shm_ctime >= runStart) {
    shmctl(shm, IPC_RMID, nullptr);
  }
  const int sem = semget(key, 0, 0);
  struct semid_ds ds {};
  union {
    int val;
    semid_ds* buf;
  } arg{};
  arg.buf = &ds;
  if (sem >= 0 && semctl(sem, 0, IPC_STAT, arg) == 0 &&
      ofTheRun(ds.sem_perm.uid, ds.sem_perm.cuid) && ds.sem_ctime >= runStart) {
    semctl(sem, 0, IPC_RMID);
  }
}

// The lines of the first-failure records in the root's errors directory
// that say what failed, for a set-up that failed.
void printRecords() {
  if (root.empty()) return;
  nftw(
      (root + "/errors").c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
        std::ifstream in(p);
        std::string line;
        bool named = false;
        while (std::getline(in, line)) {
          for (const char* field : {"Probe Id", "Component", "Major Errorcode", "Probe Description",
                                    "Arith1", "Arith2", "Comment1", "Comment2", "Comment3"}) {
            const size_t at = line.find(field);
            if (at == std::string::npos || line.find(":-", at) == std::string::npos) continue;
            if (!named) fprintf(stderr, "  first-failure record %s:\n", p);
            named = true;
            fprintf(stderr, "    %s\n", line.c_str());
          }
        }
        return 0;
      },
      8, FTW_PHYS);
}

void tearDown() {
  for (auto h = hooks().rbegin(); h != hooks().rend(); ++h) {
    if (h->tearDown) h->tearDown();
  }
  if (started) xcsTerminate(privateSubpool_, xcsTERM_PRIVATE);
  if (root.empty()) return;
  // Every semaphore set and segment of the run is keyed on a file or
  // directory under the root (trace, subpools lock, a subpool's sets and
  // semaphores): whatever a benchmark left goes with its key's file.
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        removeIpc(p, xcsFTOK_SEMAPHORE);
        removeIpc(p, xcsFTOK_MEMORY);
        return remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Counts the benchmarks that reported an error while passing everything on
// to the reporter the command line asks for (--benchmark_format: console,
// json or csv).
class ErrorCounter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    display_->SetOutputStream(&GetOutputStream());
    display_->SetErrorStream(&GetErrorStream());
    return display_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) ++errors;
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }
  int errors = 0;

 private:
  // The library's own, for the program's whole life.
  benchmark::BenchmarkReporter* display_ = benchmark::CreateDefaultDisplayReporter();
};

}  // namespace

double minTime(double seconds) { return getenv("VKM_BENCH_QUICK") != nullptr ? 0.001 : seconds; }

const std::string& dataRoot() { return root; }
HSUBPOOL privateSubpool() { return privateSubpool_; }

namespace {
double nsOf(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
}  // namespace

double threadCpuNs() { return nsOf(CLOCK_THREAD_CPUTIME_ID); }
double wallNs() { return nsOf(CLOCK_MONOTONIC); }

SchedTimes schedTimes(int pid, int tid) {
  SchedTimes s;
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
  if (FILE* f = fopen(path.c_str(), "r")) {
    unsigned long long run = 0, wait = 0;
    if (fscanf(f, "%llu %llu", &run, &wait) == 2) {
      s.run = static_cast<double>(run);
      s.wait = static_cast<double>(wait);
    }
    fclose(f);
  }
  return s;
}

void atSetUp(std::function<std::string()> up, std::function<void()> down) {
  hooks().push_back({std::move(up), std::move(down)});
}

}  // namespace vkmbench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const std::string error = vkmbench::setUp();
  if (!error.empty()) {
    fprintf(stderr, "%s: set-up failed: %s\n", argv[0], error.c_str());
    vkmbench::printRecords();
    vkmbench::tearDown();
    return 1;
  }
  vkmbench::ErrorCounter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  vkmbench::tearDown();
  if (reporter.errors > 0) {
    fprintf(stderr, "%s: %d benchmark(s) failed\n", argv[0], reporter.errors);
    return 1;
  }
  return 0;
}

// <build>/bench/<program> -> <build>.
std::string vkmbench::buildDir() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string p(exe, static_cast<size_t>(n));
  p = p.substr(0, p.rfind('/'));
  return p.substr(0, p.rfind('/'));
}
