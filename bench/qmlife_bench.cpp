// Cost of a queue manager's whole life run as its commands: qmbuild,
// qmlaunch, qmend -i and qmremove of a queue manager with the default
// options, each a program of the build tree, against the same steps done by
// library functions in this one process (the kernel tests' verb script,
// test/core/kernel_verbs.h): the tree, stanza and qm.ini, zsqSPICreateQM, a
// kernel start with 19 queues defined through zsqSPIDefine and its end, a
// second start and end, zsqSPIDeleteQM, the tree and stanza removed.
//
// Measured on each side: the user plus system processor time of every
// process.  The commands run under a middle process that is a child
// subreaper, so the controller, the agents and the helper programs the
// commands leave behind are reaped there and counted; the library side is
// this process (also a subreaper) and the helper programs it started.  The
// counters give both figures (cmd_cpu_ms, lib_cpu_ms) and their ratio, the
// wall times, each command's processor time (with the processes it waited
// for) and wall time, and an estimate of the one-second waits the commands
// made: the whole seconds of each command's wall time.  qmlaunch and qmend
// sleep a second a turn while they wait for the controller (qmbuild runs
// both in its create-mode start and end), and the check that no process is
// left attached to the interface subpool, which qmlaunch and qmremove make,
// tries again a second later.  The aim is a ratio of at most
// 2.0.  The whole breakdown, per program reaped, goes to standard error.
//
// The commands run only as root (as "vkm", on a data root of their own that
// belongs to "vkm") or as "vkm"; for anybody else nothing is measured.  The
// data root must be on a disk-backed file system: tmpfs is refused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/statfs.h>

#include "kernel_admin_verbs.h"
#include "kernelqm.h"

extern char** environ;

namespace {

constexpr const char* kCommandQM = "QMLIFE.CMD";
constexpr const char* kLibraryQM = "QMLIFELIB";

double cpuNs(const rusage& r) {
  return (static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e9) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e3;
}
double cpuNs(int who) {
  rusage r{};
  getrusage(who, &r);
  return cpuNs(r);
}

// Whom the commands run as: root gives its children to "vkm".
struct Identity {
  bool Usable = false;
  bool Switch = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
Identity identity() {
  Identity id;
  const passwd* pw = getpwnam("vkm");
  if (pw == nullptr) return id;
  id.Uid = pw->pw_uid;
  id.Gid = pw->pw_gid;
  id.Switch = geteuid() == 0;
  id.Usable = id.Switch || geteuid() == pw->pw_uid;
  return id;
}

// The commands' data root: laid out as an installation's, the build tree's
// ccsid.tbl, the logs under it, owned by "vkm" when this runs as root.
std::string commandRoot() { return vkmbench::dataRoot() + "/life"; }

std::string makeCommandRoot(const Identity& id) {
  namespace fs = std::filesystem;
  const std::string r = commandRoot();
  std::error_code ec;
  fs::create_directories(r + "/conv/table", ec);
  for (const char* d : {"/errors", "/trace"}) {
    mkdir((r + d).c_str(), 01777);
    chmod((r + d).c_str(), 01777);
  }
  for (const char* d : {"/qmgrs", "/log"}) mkdir((r + d).c_str(), 0775);
  fs::copy_file(vkmbench::dataRoot() + "/conv/table/ccsid.tbl", r + "/conv/table/ccsid.tbl",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy ccsid.tbl to " + r;
  if (!(std::ofstream(r + "/vks.ini") << "LogDefaults:\n   LogDefaultPath=" << r << "/log\n"))
    return "cannot write " + r + "/vks.ini";
  if (id.Switch) {
    for (const auto& e : fs::recursive_directory_iterator(r)) {
      if (lchown(e.path().c_str(), id.Uid, id.Gid) != 0) return "cannot chown " + e.path().string();
    }
    if (lchown(r.c_str(), id.Uid, id.Gid) != 0) return "cannot chown " + r;
    // The benchmark's own root is passable for "vkm".
    chmod(vkmbench::dataRoot().c_str(), 0711);
  }
  return "";
}

// One command of the cycle.
struct Step {
  std::string Program;
  std::vector<std::string> Args;
  int Status = -1;
  double WallNs = 0;
  double CpuNs = 0;  // the command's own process and what it waited for
};

// What the middle process saw of the commands' side.
struct CommandCycle {
  std::vector<Step> Steps;
  std::map<std::string, double> CpuByProgram;  // per program reaped
  double CpuNs = 0;                            // every process
  double WallNs = 0;
  int Left = 0;  // processes still there at the end (killed)
  std::string Error;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string commOf(pid_t pid) {
  std::string c = readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
  return c.empty() ? "?" : c;
}

// In the middle process: the program started as the commands' user with the
// commands' environment.
pid_t spawn(const Step& s, const Identity& id, const std::vector<std::string>& env) {
  const std::string program = vkmbench::buildDir() + "/bin/" + s.Program;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : s.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  if (id.Switch && (initgroups("vkm", id.Gid) != 0 || setresgid(id.Gid, id.Gid, id.Gid) != 0 ||
                    setresuid(id.Uid, id.Uid, id.Uid) != 0))
    _exit(125);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// In the middle process: reaps one process (waiting when asked), recording
// its processor time (with what it waited for) under its program's name.
// The pid reaped, 0 when none was ready, -1 when none is left.
pid_t reapOne(bool wait, CommandCycle* c, int* status, double* cpu) {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) != 0)
    return errno == EINTR ? 0 : -1;
  if (info.si_pid == 0) return 0;
  const pid_t pid = info.si_pid;
  const std::string comm = commOf(pid);
  rusage ru{};
  int st = 0;
  if (wait4(pid, &st, 0, &ru) != pid) return 0;
  c->CpuByProgram[comm] += cpuNs(ru);
  if (status != nullptr) *status = st;
  if (cpu != nullptr) *cpu = cpuNs(ru);
  return pid;
}

// Our own descendants that are still there (children of this process).
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  std::istringstream in(readFile("/proc/self/task/" + std::to_string(getpid()) + "/children"));
  for (pid_t p; in >> p;) found.push_back(p);
  return found;
}

// In the middle process: the cycle, every step run even after a failed one
// (the queue manager is ended and removed whatever happened), then every
// process left waited for.  Writes the outcome to fd as text.
[[noreturn]] void middle(int fd, const Identity& id) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string root = commandRoot();
  std::vector<std::string> env{"VKM_DATA_ROOT=" + root, "VKM_INSTALL_ROOT=" + vkmbench::buildDir()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s(*e);
    if (s.rfind("VKM_DATA_ROOT=", 0) != 0 && s.rfind("VKM_INSTALL_ROOT=", 0) != 0 &&
        s.rfind("VKM_FAULTS=", 0) != 0)
      env.push_back(s);
  }
  CommandCycle c;
  c.Steps = {{"qmbuild", {kCommandQM}},
             {"qmlaunch", {kCommandQM}},
             {"qmend", {"-i", kCommandQM}},
             {"qmremove", {kCommandQM}}};
  const double start = vkmbench::wallNs();
  for (Step& s : c.Steps) {
    const double t0 = vkmbench::wallNs();
    const pid_t pid = spawn(s, id, env);
    for (;;) {
      int st = 0;
      double cpu = 0;
      const pid_t got = reapOne(true, &c, &st, &cpu);
      if (got < 0) break;
      if (got == pid) {
        s.Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        s.CpuNs = cpu;
        break;
      }
    }
    s.WallNs = vkmbench::wallNs() - t0;
  }
  // What the end left running ends by itself or is killed after 30 s.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    const pid_t got = reapOne(false, &c, nullptr, nullptr);
    if (got < 0) break;
    if (got > 0) continue;
    if (std::chrono::steady_clock::now() > until) {
      for (pid_t p : children()) {
        kill(p, SIGKILL);
        ++c.Left;
      }
      until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.WallNs = vkmbench::wallNs() - start;
  std::ostringstream out;
  for (const Step& s : c.Steps)
    out << "step " << s.Program << " " << s.Status << " " << s.WallNs << " " << s.CpuNs << "\n";
  for (const auto& [program, cpu] : c.CpuByProgram) out << "proc " << program << " " << cpu << "\n";
  out << "total " << cpuNs(RUSAGE_CHILDREN) << " " << c.WallNs << " " << c.Left << "\n";
  const std::string text = out.str();
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  _exit(0);
}

CommandCycle runCommands(const Identity& id) {
  CommandCycle c;
  int fds[2];
  if (pipe(fds) != 0) {
    c.Error = "pipe";
    return c;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    middle(fds[1], id);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The library's signal monitor may reap the middle process before us.
  waitpid(pid, nullptr, 0);
  std::istringstream in(text);
  bool total = false;
  for (std::string kind; in >> kind;) {
    if (kind == "step") {
      Step s;
      in >> s.Program >> s.Status >> s.WallNs >> s.CpuNs;
      c.Steps.push_back(s);
    } else if (kind == "proc") {
      std::string program;
      double cpu = 0;
      in >> program >> cpu;
      c.CpuByProgram[program] = cpu;
    } else if (kind == "total") {
      in >> c.CpuNs >> c.WallNs >> c.Left;
      total = true;
    }
  }
  if (!total) c.Error = "the commands' middle process reported nothing";
  for (const Step& s : c.Steps) {
    if (s.Status != 0 && c.Error.empty())
      c.Error = s.Program + " ended " + std::to_string(s.Status);
  }
  return c;
}

// This process's children that still run (the helper programs the kernel
// start made), waited for until they are gone.
bool helpersGone(std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !children().empty();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The library side, in this process.
struct LibraryCycle {
  double CpuNs = 0, WallNs = 0;
  std::string Error;
};

std::string script(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string error = vkmbench::kernelStep(line);
    if (!error.empty()) return error;
  }
  return "";
}

std::string endSession() {
  plugtest::stopAuthorization();
  const xcsRC rc = xcsTerminate(kverbs::state().Subpool, xcsTERM_DESTROY);
  return rc == 0 ? "" : "xcsTerminate " + std::to_string(rc);
}

LibraryCycle runLibrary() {
  LibraryCycle l;
  const std::string root = vkmbench::dataRoot();
  const std::string vks = root + "/vks.ini";
  const std::string before = readFile(vks);
  const double wall0 = vkmbench::wallNs();
  const double cpu0 = cpuNs(RUSAGE_SELF) + cpuNs(RUSAGE_CHILDREN);
  kverbs::role() = kverbs::Role::Controller;
  kverbs::state().Dir = kLibraryQM;
  // The stanza, then the tree and qm.ini (the session's create).
  std::ofstream(vks, std::ios::app) << "QueueManager:\n   Name=" << kLibraryQM
                                    << "\n   Prefix=" << root << "\n   Directory=" << kLibraryQM
                                    << "\nLogDefaults:\n   LogDefaultPath=" << root << "/log\n";
  std::vector<std::string> first = {"session create", "screateqm", "startup", "initialise"};
  // As many objects as the default set has: local queues and two models.
  for (int i = 1; i <= 17; ++i) first.push_back("define SYSTEM.LIFE.Q" + std::to_string(i));
  first.push_back("define SYSTEM.LIFE.MODEL1 type=model");
  first.push_back("define SYSTEM.LIFE.MODEL2 type=model");
  first.push_back("terminate");
  first.push_back("shutdown 0");
  l.Error = script(first);
  if (l.Error.empty()) l.Error = endSession();
  if (l.Error.empty()) l.Error = script({"session start", "startup", "initialise", "terminate",
                                         "shutdown 0", "sdeleteqm"});
  if (l.Error.empty()) l.Error = endSession();
  std::error_code ec;
  std::filesystem::remove_all(root + "/qmgrs/" + kLibraryQM, ec);
  std::filesystem::remove_all(root + "/log/" + kLibraryQM, ec);
  std::ofstream(vks, std::ios::trunc) << before;
  if (!helpersGone(std::chrono::seconds(30)) && l.Error.empty())
    l.Error = "the kernel's helper programs did not end";
  l.CpuNs = cpuNs(RUSAGE_SELF) + cpuNs(RUSAGE_CHILDREN) - cpu0;
  l.WallNs = vkmbench::wallNs() - wall0;
  return l;
}

int polls(double wallNs) { return static_cast<int>(wallNs / 1e9); }

void BM_Life(benchmark::State& state, Identity id) {
  std::map<std::string, double> steps, stepWall;
  double cmdCpu = 0, libCpu = 0, cmdWall = 0, libWall = 0;
  int waited = 0, rounds = 0;
  for (auto _ : state) {
    const LibraryCycle l = runLibrary();
    if (!l.Error.empty()) {
      state.SkipWithError(("library cycle: " + l.Error).c_str());
      return;
    }
    const CommandCycle c = runCommands(id);
    if (!c.Error.empty()) {
      state.SkipWithError(("commands: " + c.Error).c_str());
      return;
    }
    state.SetIterationTime(c.WallNs / 1e9);
    ++rounds;
    cmdCpu += c.CpuNs;
    libCpu += l.CpuNs;
    cmdWall += c.WallNs;
    libWall += l.WallNs;
    fprintf(stderr, "qmlife_bench: round %d: commands %.0f ms cpu, %.0f ms wall; library %.0f ms cpu, %.0f ms wall\n",
            rounds, c.CpuNs / 1e6, c.WallNs / 1e6, l.CpuNs / 1e6, l.WallNs / 1e6);
    for (const Step& s : c.Steps) {
      steps[s.Program] += s.CpuNs;
      stepWall[s.Program] += s.WallNs;
      waited += polls(s.WallNs);
      fprintf(stderr, "qmlife_bench:   %-9s exit %d  %7.1f ms cpu (with what it waited for)  %8.1f ms wall\n",
              s.Program.c_str(), s.Status, s.CpuNs / 1e6, s.WallNs / 1e6);
    }
    for (const auto& [program, cpu] : c.CpuByProgram)
      fprintf(stderr, "qmlife_bench:   reaped %-10s %7.1f ms cpu\n", program.c_str(), cpu / 1e6);
    if (c.Left > 0) fprintf(stderr, "qmlife_bench:   %d process(es) left after the end, killed\n", c.Left);
  }
  if (rounds == 0) return;
  const double n = rounds;
  state.counters["cmd_cpu_ms"] = cmdCpu / n / 1e6;
  state.counters["lib_cpu_ms"] = libCpu / n / 1e6;
  state.counters["ratio"] = libCpu > 0 ? cmdCpu / libCpu : 0;
  state.counters["cmd_wall_ms"] = cmdWall / n / 1e6;
  state.counters["lib_wall_ms"] = libWall / n / 1e6;
  state.counters["waits_1s_est"] = waited / n;
  for (const auto& [program, cpu] : steps) {
    state.counters[program + "_cpu_ms"] = cpu / n / 1e6;
    state.counters[program + "_wall_ms"] = stepWall[program] / n / 1e6;
  }
  fprintf(stderr, "qmlife_bench: commands %.1f ms cpu, library %.1f ms cpu: ratio %.2f (aim 2.0); "
          "about %.0f one-second waits in %.1f s of the commands' wall time\n",
          cmdCpu / n / 1e6, libCpu / n / 1e6, libCpu > 0 ? cmdCpu / libCpu : 0, waited / n,
          cmdWall / n / 1e9);
}

const bool registered = [] {
  vkmbench::atSetUp([] {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("PR_SET_CHILD_SUBREAPER");
    struct statfs fs {};
    if (statfs(vkmbench::dataRoot().c_str(), &fs) == 0 && fs.f_type == 0x01021994)
      return std::string("the data root is on tmpfs, where fdatasync costs nothing");
    setenv("VKM_INSTALL_ROOT", vkmbench::buildDir().c_str(), 1);
    std::filesystem::create_directories(vkmbench::dataRoot() + "/log");
    const Identity id = identity();
    if (!id.Usable) {
      fprintf(stderr, "qmlife_bench: the commands run as root or as vkm only: nothing measured\n");
      return std::string();
    }
    const std::string error = makeCommandRoot(id);
    if (!error.empty()) return error;
    benchmark::RegisterBenchmark("BM_Life", BM_Life, id)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return std::string();
  });
  return true;
}();

}  // namespace
