// A program that the process tests start:
//   vklochild exit <n>          ends with exit code n
//   vklochild signal <s>        kills itself with signal s
//   vklochild stop              stops itself, then ends with 0 when continued
//   vklochild check <file>      writes what it found into file: its working
//                               directory, whether descriptor 0 is open, the
//                               value of VKLOTEST and whether PATH is set
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (strcmp(argv[1], "exit") == 0 && argc > 2) return atoi(argv[2]);
  if (strcmp(argv[1], "signal") == 0 && argc > 2) {
    signal(atoi(argv[2]), SIG_DFL);
    raise(atoi(argv[2]));
    return 101;
  }
  if (strcmp(argv[1], "stop") == 0) {
    raise(SIGSTOP);
    return 0;
  }
  if (strcmp(argv[1], "check") == 0 && argc > 2) {
    char cwd[512] = "?";
    if (getcwd(cwd, sizeof cwd) == nullptr) strcpy(cwd, "?");
    const bool stdinOpen = fcntl(0, F_GETFD) != -1;
    const char* v = getenv("VKLOTEST");
    const char* tmp = argv[2];
    char part[600];
    snprintf(part, sizeof part, "%s.part", tmp);
    FILE* f = fopen(part, "w");
    if (f == nullptr) return 102;
    fprintf(f, "%s %d %s %d", cwd, stdinOpen ? 1 : 0, v != nullptr ? v : "-",
            getenv("PATH") != nullptr ? 1 : 0);
    fclose(f);
    rename(part, tmp);
    return 0;
  }
  return 103;
}
