#include "vkmtest.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vkmtest {

void removeTree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string p = path + "/" + e->d_name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        removeTree(p);
      } else {
        unlink(p.c_str());
      }
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

void removeTraceIpc(const std::string& root) {
  // The trace lock and control area are keyed on the errors directory, so
  // each root has its own; nothing in the library removes them.
  std::string errors = root + "/errors";
  key_t sem = xcsFtok(errors.c_str(), xcsFTOK_SEMAPHORE);
  key_t mem = xcsFtok(errors.c_str(), xcsFTOK_MEMORY);
  if (sem != static_cast<key_t>(-1)) {
    int id = semget(sem, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
  if (mem != static_cast<key_t>(-1)) {
    int id = shmget(mem, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

uid_t nobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool becomeNobody() {
  struct passwd* pw = getpwnam("nobody");
  if (geteuid() != 0 || pw == nullptr) return false;
  return setgroups(0, nullptr) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
         setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

gid_t vkmGid() {
  struct group* gr = getgrnam("vkm");
  return gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1);
}

bool becomeGroupMember(const char* user) {
  struct passwd* pw = getpwnam(user);
  const gid_t group = vkmGid();
  if (geteuid() != 0 || pw == nullptr || group == static_cast<gid_t>(-1)) return false;
  return setgroups(1, &group) == 0 && setresgid(group, group, group) == 0 &&
         setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

namespace {

void groupTree(const std::string& path, gid_t group) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return;
  if (S_ISLNK(st.st_mode)) return;
  chmod(path.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0700) >> 3));
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      groupTree(path + "/" + e->d_name, group);
  }
  closedir(d);
}

}  // namespace

void openToGroup(const std::string& path) {
  const gid_t group = vkmGid();
  if (geteuid() != 0 || group == static_cast<gid_t>(-1)) return;
  groupTree(path, group);
  const std::string& root = dataRoot();
  for (std::string d = path.substr(0, path.rfind('/')); d.size() >= root.size();
       d = d.substr(0, d.rfind('/'))) {
    struct stat st;
    if (stat(d.c_str(), &st) == 0) chmod(d.c_str(), (st.st_mode & 07777) | 0001);
    if (d.size() == root.size()) break;
  }
}

bool isInstallationUser() {
  const passwd* vkm = getpwnam("vkm");
  return geteuid() == 0 || (vkm != nullptr && geteuid() == vkm->pw_uid);
}

bool inInstallation() {
  if (isInstallationUser()) return true;
  const gid_t vkm = vkmGid();
  if (vkm == static_cast<gid_t>(-1)) return false;
  if (getegid() == vkm) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  return std::find(groups.begin(), groups.end(), vkm) != groups.end();
}

MachineUser::MachineUser(const char* prefix) : Name(prefix + std::to_string(getpid() % 100000)) {
  Made = std::system(("useradd -M -N " + Name + " 2>/dev/null").c_str()) == 0;
}

MachineUser::~MachineUser() {
  if (Made) (void)!std::system(("userdel " + Name + " 2>/dev/null").c_str());
}

int runAsOther(bool groupMember, const std::function<int()>& fn, const char* member) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    unsigned char rc = 120;
    if (groupMember ? becomeGroupMember(member) : becomeNobody()) rc = static_cast<unsigned char>(fn());
    const ssize_t n = write(fd[1], &rc, 1);
    _exit(n == 1 ? rc : 121);
  }
  close(fd[1]);
  unsigned char rc = 121;
  while (read(fd[0], &rc, 1) < 0 && errno == EINTR) {
  }
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return (rc & 0xFF) << 8;  // as a wait status of a normal exit
}

void execSelf(const char* filter) {
  unsetenv("GTEST_TOTAL_SHARDS");
  unsetenv("GTEST_SHARD_INDEX");
  const std::string flag = std::string("--gtest_filter=") + filter;
  execl("/proc/self/exe", program_invocation_short_name, flag.c_str(), static_cast<char*>(nullptr));
}

int runAfresh(const char* childEnv, const char* filter) {
  return runInChild([childEnv, filter] {
    setenv(childEnv, "1", 1);
    execSelf(filter);
    return 99;
  });
}

bool onlyOwnUserMapped() {
  // Lines of "<first id inside> <first id outside> <count>"; the initial
  // namespace maps every id.
  std::istringstream map(readFile("/proc/self/uid_map"));
  unsigned long inside = 0, outside = 0, count = 0, mapped = 0;
  while (map >> inside >> outside >> count) mapped += count;
  return mapped == 1;
}

void removeSubpoolsLock(const std::string& root) {
  const key_t key = xcsFtok(root.c_str(), xcsFTOK_SEMAPHORE);
  if (key == static_cast<key_t>(-1)) return;
  int id = semget(key, 0, 0);
  if (id >= 0) semctl(id, 0, IPC_RMID);
}

namespace {

struct Root {
  std::string path;
  pid_t owner;
  Root() : owner(getpid()) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/vkmtest.XXXXXX";
    std::string buf = templ;
    if (mkdtemp(buf.data()) == nullptr) abort();
    path = buf;
    // The directories an installation lays out under its data root.
    mkdir((path + "/errors").c_str(), 0777);
    mkdir((path + "/trace").c_str(), 0777);
    mkdir((path + "/qmgrs").c_str(), 0775);
    // Every installation has a vks.ini.
    std::ofstream(path + "/vks.ini").flush();
    setenv("VKM_DATA_ROOT", path.c_str(), 1);
  }
  ~Root() {
    if (getpid() != owner) return;
    removeTraceIpc(path);
    removeSubpoolsLock(path);
    removeTree(path);
  }
};

// Created before main so that every test, and every child it forks, sees
// the same root.
Root& root() {
  static Root r;
  return r;
}
[[maybe_unused]] const bool rootMade = (root(), true);

}  // namespace

const std::string& dataRoot() { return root().path; }

int runInChild(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    const int rc = fn();
    // A child that moved to a data root of its own removes that root's
    // trace lock and control area; the program's own root is cleaned at exit.
    const char* root = getenv("VKM_DATA_ROOT");
    if (root != nullptr && dataRoot() != root) removeTraceIpc(root);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool waitUntilBlockedIn(pid_t id, std::initializer_list<long> calls, int limitMs) {
  const std::string path = "/proc/" + std::to_string(id) + "/syscall";
  for (int waited = 0; waited <= limitMs; waited += 1) {
    // The first field is the number of the call the thread sleeps in, or
    // "running".
    std::istringstream in(readFile(path));
    long number = -1;
    if (in >> number) {
      for (long c : calls) {
        if (c == number) return true;
      }
    }
    usleep(1000);
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string qmCurrentStatus(const std::string& qmDir) {
  const std::string s = readFile(qmDir + "/qmstatus.ini");
  const size_t at = s.find("CurrentStatus=");
  if (at == std::string::npos) return "";
  const size_t end = s.find_first_of("\r\n", at);
  return s.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
}

std::string qmErrorLog(const std::string& qmDir) {
  std::string all;
  for (const char* n : {"KTLERR01.LOG", "KTLERR02.LOG", "KTLERR03.LOG"}) {
    all += readFile(qmDir + "/errors/" + n);
  }
  return all;
}

std::string uniqueName(const char* stem) {
  static std::atomic<int> next{0};
  // The whole pid in base 36: at most five characters for any pid the
  // system gives (below 2^22), as many as its last five decimal digits took.
  // Those digits alone named two queue managers alike in two programs
  // whose pids agree in them, and a test that looks for its queue
  // manager's processes by name in /proc found the other's too.
  std::string pid;
  for (unsigned v = static_cast<unsigned>(getpid()); v != 0 || pid.empty(); v /= 36)
    pid.insert(pid.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
  return std::string(stem) + pid + "_" + std::to_string(next++);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string errorsDir() { return dataRoot() + "/errors"; }

std::string recordFile(int pid, int n) {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", pid);
  return errorsDir() + "/KTL" + (digits + 10) + "." + std::to_string(n) + ".FDC";
}

}  // namespace vkmtest
