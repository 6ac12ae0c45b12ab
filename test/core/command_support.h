// Test support for the control commands: a data root of the test's own that
// the installation's user can use (a command run as root gives root up to
// "vkm" before it reads anything), and a run of a command program with its
// exit status, standard output and standard error, optionally as another
// user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core_support.h"
#include "ooo.h"
#include "vkmtest.h"
#include "xcs.h"

extern char** environ;

namespace cmdtest {

struct Ids {
  uid_t Uid = static_cast<uid_t>(-1);
  gid_t Gid = static_cast<gid_t>(-1);
  bool Known() const { return Uid != static_cast<uid_t>(-1); }
};
inline Ids userIds(const char* name) {
  Ids ids;
  if (const passwd* pw = getpwnam(name)) {
    ids.Uid = pw->pw_uid;
    ids.Gid = pw->pw_gid;
  }
  return ids;
}
inline Ids vkm() { return userIds("vkm"); }
// A local user outside the installation: "vkmtest" where the machine has
// it, else "nobody".
inline Ids outsider() {
  Ids ids = userIds("vkmtest");
  return ids.Known() ? ids : userIds("nobody");
}

// A data root under the program's, laid out as the installation lays one
// out, with the CCSID table, owned by "vkm" when the test runs as root.
// The trace and subpool objects keyed on it go with it.
class CommandRoot {
 public:
  explicit CommandRoot(const std::string& name) : path_(vkmtest::dataRoot() + "/" + name) {
    namespace fs = std::filesystem;
    fs::create_directories(path_ + "/conv/table");
    for (const char* d : {"/errors", "/trace"}) {
      mkdir((path_ + d).c_str(), 01777);
      chmod((path_ + d).c_str(), 01777);
    }
    mkdir((path_ + "/qmgrs").c_str(), 0775);
    std::ofstream(path_ + "/vks.ini").flush();
    fs::copy_file(vkmtest::dataRoot() + "/conv/table/ccsid.tbl", path_ + "/conv/table/ccsid.tbl",
                  fs::copy_options::overwrite_existing);
    if (geteuid() == 0) {
      const Ids v = vkm();
      if (v.Known()) {
        for (const auto& e : fs::recursive_directory_iterator(path_)) {
          if (lchown(e.path().c_str(), v.Uid, v.Gid) != 0) ADD_FAILURE() << e.path();
        }
        if (lchown(path_.c_str(), v.Uid, v.Gid) != 0) ADD_FAILURE() << path_;
      }
      // Passable for others from the program's root down.
      chmod(vkmtest::dataRoot().c_str(), 0711);
    }
  }
  ~CommandRoot() {
    vkmtest::removeTraceIpc(path_);
    vkmtest::removeSubpoolsLock(path_);
    vkmtest::removeTree(path_);
  }
  CommandRoot(const CommandRoot&) = delete;
  CommandRoot& operator=(const CommandRoot&) = delete;
  const std::string& path() const { return path_; }
  // The files under the root that the layout above does not have.
  std::vector<std::string> madeFiles() const {
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      const std::string rel = e.path().string().substr(path_.size());
      if (rel != "/errors" && rel != "/trace" && rel != "/qmgrs" && rel != "/vks.ini" &&
          rel.rfind("/conv", 0) != 0) {
        made.push_back(rel);
      }
    }
    return made;
  }

 private:
  std::string path_;
};

struct Outcome {
  int Status = -1;
  std::string Out;
  std::string Err;
  int Exit() const { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }
  // The KTL numbers on standard error, in order ("KTL7027", ...).
  std::vector<std::string> Messages() const {
    std::vector<std::string> ids;
    static const std::regex id("KTL[0-9A-Fa-f]{4}");
    for (auto it = std::sregex_iterator(Err.begin(), Err.end(), id); it != std::sregex_iterator();
         ++it) {
      ids.push_back(it->str());
    }
    return ids;
  }
};

// The environment of a command run under root (VKM_DATA_ROOT), with the
// built catalogue and extra entries first; the test's own fault arming is
// left out.
inline std::vector<std::string> commandEnv(const std::string& root,
                                           const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env{"VKM_DATA_ROOT=" + root,
                               "VKM_LOCALE_ROOT=" VKM_TEST_BINARY_DIR "/locale"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s(*e);
    if (s.rfind("VKM_DATA_ROOT=", 0) != 0 && s.rfind("VKM_LOCALE_ROOT=", 0) != 0 &&
        s.rfind("NLSPATH=", 0) != 0 && s.rfind("VKM_FAULTS=", 0) != 0) {
      env.push_back(s);
    }
  }
  return env;
}

// In a forked child: standard output and error to out and err, the ids of
// as when given, then the program.  Never returns.
[[noreturn]] inline void execCommand(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::vector<std::string> env, Ids as, const std::string& out,
                                     const std::string& err) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int o2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (o1 < 0 || o2 < 0 || dup2(o1, 1) < 0 || dup2(o2, 2) < 0) _exit(126);
  if (as.Known() && (setgroups(0, nullptr) != 0 || setresgid(as.Gid, as.Gid, as.Gid) != 0 ||
                     setresuid(as.Uid, as.Uid, as.Uid) != 0)) {
    _exit(125);
  }
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Runs program with args under root (VKM_DATA_ROOT), the built catalogue
// and extra environment entries; as the user as when given (the process
// must be root).  The program is the child of an intermediate process
// that reports its status: a process with common services reaps children.
inline Outcome runCommand(const std::string& program, const std::vector<std::string>& args,
                          const std::string& root, const std::vector<std::string>& extraEnv = {},
                          Ids as = {}) {
  const std::string base = vkmtest::dataRoot() + "/cmd." + std::to_string(getpid());
  const std::string out = base + ".out", err = base + ".err";
  const std::vector<std::string> env = commandEnv(root, extraEnv);
  int fds[2];
  Outcome o;
  if (pipe(fds) != 0) return o;
  fflush(nullptr);
  const pid_t middle = fork();
  if (middle == 0) {
    close(fds[0]);
    const pid_t pid = fork();
    if (pid == 0) execCommand(program, args, env, as, out, err);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)!write(fds[1], &status, sizeof status);
    _exit(0);
  }
  close(fds[1]);
  while (read(fds[0], &o.Status, sizeof o.Status) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  o.Out = vkmtest::readFile(out);
  o.Err = vkmtest::readFile(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return o;
}

inline std::string binProgram(const char* name) {
  return std::string(VKM_TEST_BINARY_DIR) + "/bin/" + name;
}
inline std::string testProgram(const char* name) {
  return std::string(VKM_TEST_PROGDIR) + "/" + name;
}

// "KTLnnnn" of a message number, as the display writes it.
inline std::string ktl(u32 number) {
  char text[16];
  snprintf(text, sizeof text, "KTL%04X", number & 0xFFFF);
  return text;
}

// Upper-cases the hexadecimal digits of the KTL numbers in a list.
inline std::vector<std::string> upper(std::vector<std::string> ids) {
  for (auto& s : ids) {
    for (auto& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  return ids;
}

// What the services' display writes on standard error for number, and the
// number alone after it (as the commands' display adds it) when the
// catalogue has no text for it.
inline std::string displayed(u32 number, XMSA inserts = xcsMakeInserts(),
                             bool numberLine = true) {
  oooEnsureThreadBlock();
  xcsRC rc = 0;
  std::string text = coretest::captureStderr([&] {
    rc = xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, number, inserts, xcsDEST_STDERR);
  });
  if (rc != 0 && numberLine) {
    char line[16];
    snprintf(line, sizeof line, "KTL%-4.4x\n", number & 0xFFFF);
    text += line;
  }
  return text;
}

}  // namespace cmdtest
