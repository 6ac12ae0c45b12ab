// vkmcheck: checks that an installation can work.  It looks at what every
// process needs before it can start (the data root and its directories with
// their modes, the CCSID table, the message catalogue, the conversion
// tables), then starts and ends the common services with the private
// subpool.  One line per check; a failure says why and what to look at.
// With -l it then runs a queue manager's whole life as the installation's
// user "vkm" (root gives itself up to it first): qmbuild of a name of its
// own, qmlaunch, a local queue of its own defined with vkmadmin, a line put
// to it with vkmput, its depth shown by vkmadmin, the line got back with
// vkmget, the queue deleted with vkmadmin, qmend -i and qmremove.  Each exit
// status is checked, and the queue manager is removed also after a failed
// step.
// Exit status: 0 all checks passed, 1 a check failed, 2 bad usage, 3 the
// report could not be written.
#include <dirent.h>
#include <grp.h>
#include <nl_types.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "xcs.h"

namespace {

bool failed = false;

void report(bool ok, const char* what, const std::string& detail) {
  printf("%-4s %-22s %s\n", ok ? "ok" : "FAIL", what, detail.c_str());
  if (!ok) failed = true;
}

// The roots as the library takes them: the environment of a process whose
// ids are not raised may move them (secure_getenv), else the built-in ones.
std::string root(const char* variable, const char* builtIn) {
  const char* v = secure_getenv(variable);
  return v != nullptr && v[0] != '\0' ? v : builtIn;
}

std::string modeText(mode_t m) {
  char b[8];
  snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// A directory that must exist with at least the mode bits in need.
void checkDirectory(const char* what, const std::string& path, mode_t need) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    report(false, what, path + ": " + strerror(errno) + " (run scripts/install.sh)");
  } else if (!S_ISDIR(st.st_mode)) {
    report(false, what, path + ": not a directory");
  } else if ((st.st_mode & need) != need) {
    report(false, what,
           path + ": mode " + modeText(st.st_mode) + ", needs at least " + modeText(need) +
               " (scripts/install.sh repairs it)");
  } else {
    report(true, what, path + " (mode " + modeText(st.st_mode) + ")");
  }
}

void checkReadable(const char* what, const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    report(false, what, path + ": " + strerror(errno));
    return;
  }
  char line[256];
  const bool any = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  report(any, what, any ? path : path + ": empty");
}

void checkCatalogue(const std::string& localeRoot) {
  const std::string path = localeRoot + "/C/LC_MESSAGES/ktl.cat";
  nl_catd cd = catopen(path.c_str(), 0);
  if (cd == reinterpret_cast<nl_catd>(-1)) {
    report(false, "message catalogue", path + ": " + strerror(errno));
    return;
  }
  const char* text = catgets(cd, 1, 1, nullptr);
  report(text != nullptr, "message catalogue",
         text != nullptr ? path : path + ": no messages in it");
  catclose(cd);
}

void checkConversionTables(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    report(false, "conversion tables", dir + ": " + strerror(errno));
    return;
  }
  unsigned count = 0;
  while (dirent* e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n > 4 && strcmp(e->d_name + n - 4, ".tbl") == 0) ++count;
  }
  closedir(d);
  report(count > 0, "conversion tables",
         dir + (count > 0 ? ": " + std::to_string(count) + " tables" : ": no .tbl files"));
}

void checkStartAndEnd() {
  HSUBPOOL h{};
  char name[64];
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h);
  report(rc == 0, "start", std::string("xcsInitialize: ") + xtrFormatRC(name, rc) +
                               (rc == 0 ? "" : " (see the errors directory of the data root)"));
  if (rc != 0) return;
  rc = xcsTerminate(h, xcsTERM_PRIVATE);
  report(rc == 0, "end", std::string("xcsTerminate: ") + xtrFormatRC(name, rc));
}


// One program of the installation run with its arguments, text on its
// standard input; its standard output in *out.  The exit status, or -1
// when it did not end by itself.
int runProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, std::string* out) {
  int in[2], from[2];
  if (pipe(in) != 0) return -1;
  if (pipe(from) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(from[1], 1);
    close(in[0]);
    close(in[1]);
    close(from[0]);
    close(from[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    fprintf(stderr, "vkmcheck: %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(from[1]);
  if (pid > 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(from[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && out != nullptr) out->append(buffer, static_cast<size_t>(n));
  }
  close(from[0]);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root becomes "vkm" for good; "vkm" goes on; anybody else cannot run the
// control commands.
bool becomeInstallationUser() {
  const struct passwd* pw = getpwnam("vkm");
  if (pw == nullptr) {
    report(false, "queue manager life", "no user vkm (run scripts/install.sh)");
    return false;
  }
  if (geteuid() == pw->pw_uid && getuid() == pw->pw_uid) return true;
  if (geteuid() != 0 || initgroups("vkm", pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
      setuid(pw->pw_uid) != 0) {
    report(false, "queue manager life", "needs root or the user vkm (sudo vkmcheck -l)");
    return false;
  }
  return true;
}

void checkLife() {
  if (!becomeInstallationUser()) return;
  // A program that ends without reading its input must not end this one.
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = root("VKM_INSTALL_ROOT", VKM_INSTALL_ROOT) + "/bin/";
  // A name nothing else uses: the process and the time.
  const std::string name = "VKMCHECK." + std::to_string(getpid()) + "." +
                           std::to_string(static_cast<long long>(time(nullptr)));
  const std::string queue = "VKMCHECK.LIFE";
  const std::string line = "vkmcheck " + name + "\n";
  const auto step = [&](const char* what, const std::string& program,
                        const std::vector<std::string>& args, const std::string& input = "",
                        std::string* out = nullptr) {
    const int status = runProgram(bin + program, args, input, out);
    report(status == 0, what,
           program + " " + (status == 0 ? "ended 0" : "exit status " + std::to_string(status)));
    return status;
  };
  const int built = step("create", "qmbuild", {"-z", name});
  // 8: a queue manager of that name is somebody else's.
  if (built == 8) return;
  bool running = false;
  if (built == 0) {
    running = step("start", "qmlaunch", {"-z", name}) == 0;
    // A command script through vkmadmin; true when it ended 0 and its
    // output holds the text expected.
    const auto admin = [&](const char* what, const std::string& command, const char* expected) {
      std::string out;
      if (step(what, "vkmadmin", {name}, command + "\n", &out) != 0) return false;
      const bool found = out.find(expected) != std::string::npos;
      if (!found) report(false, what, std::string("vkmadmin did not answer ") + expected);
      return found;
    };
    if (running &&
        admin("define", "DEFINE QLOCAL(" + queue + ") MAXDEPTH(10) DESCR('life check')",
              "KTL8006") &&
        step("put", "vkmput", {queue, name}, line) == 0 &&
        admin("display", "DISPLAY QLOCAL(" + queue + ") CURDEPTH", "CURDEPTH(1)")) {
      std::string got;
      if (step("get", "vkmget", {"-w", "5", queue, name}, "", &got) == 0)
        report(got == line, "message", got == line ? "the line came back" : "got: " + got);
      admin("delete queue", "DELETE QLOCAL(" + queue + ")", "KTL8007");
    }
  }
  if (running || built != 0) step("end", "qmend", {"-i", "-z", name});
  step("delete", "qmremove", {"-z", name});
}

}  // namespace

int main(int argc, char** argv) {
  const bool life = argc == 2 && strcmp(argv[1], "-l") == 0;
  if (argc > 1 && !life) {
    const bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    FILE* out = help ? stdout : stderr;
    fprintf(out,
            "Usage: vkmcheck [-l]\n"
            "Checks that this installation can work: the data root (%s) and its\n"
            "directories, the CCSID table, the message catalogue and the conversion\n"
            "tables, then starts and ends the common services.  Prints one line per\n"
            "check and exits 0 when all pass, 1 when one fails.  VKM_DATA_ROOT,\n"
            "VKM_LOCALE_ROOT and VKM_CONV_DIR move the roots as for every process.\n"
            "-l then creates, starts, uses, ends and deletes a queue manager as the\n"
            "user vkm (run it as root or as vkm).\n",
            VKM_DATA_ROOT);
    if (!help) fprintf(stderr, "vkmcheck: unknown argument %s\n", argv[1]);
    return help ? (fflush(stdout) == 0 && !ferror(stdout) ? 0 : 3) : 2;
  }
  const std::string data = root("VKM_DATA_ROOT", VKM_DATA_ROOT);
  checkDirectory("data root", data, 0755);
  checkDirectory("error directory", data + "/errors", 01777);
  checkDirectory("trace directory", data + "/trace", 01777);
  checkDirectory("queue managers", data + "/qmgrs", 0775);
  checkReadable("CCSID table", data + "/conv/table/ccsid.tbl");
  checkCatalogue(root("VKM_LOCALE_ROOT", VKM_INSTALL_ROOT "/share/locale"));
  checkConversionTables(root("VKM_CONV_DIR", VKM_INSTALL_ROOT "/lib/iconv"));
  checkStartAndEnd();
  if (life && !failed) checkLife();
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "vkmcheck: cannot write the report: %s\n", strerror(errno));
    return 3;
  }
  return failed ? 1 : 0;
}
