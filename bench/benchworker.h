// A worker process of a benchmark: a program started with its input and
// output on pipes, told what to do by lines on its input and answering by
// lines on its output ("ready", "done", "fail ...").
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace vkmbench {

// A worker process: its input (lines "<n>") and its output ("ready",
// "done", "fail ...").
struct Worker {
  pid_t Pid = -1;
  int To = -1;
  FILE* From = nullptr;
};

inline std::string readLine(Worker& w) {
  char line[256];
  if (w.From == nullptr || fgets(line, sizeof line, w.From) == nullptr) return "fail eof";
  std::string s = line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline void stopWorker(Worker& w) {
  if (w.To >= 0) close(w.To);
  if (w.From != nullptr) fclose(w.From);
  if (w.Pid > 0) {
    int status = 0;
    waitpid(w.Pid, &status, 0);
  }
  w = Worker{};
}

// Starts a program with its input and output on pipes.
inline std::string spawnWorker(const std::vector<std::string>& argv, Worker* w) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "pipe";
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return "pipe";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return "cannot start " + argv[0];
  }
  w->Pid = pid;
  w->To = in[1];
  w->From = fdopen(out[0], "r");
  return "";
}

}  // namespace vkmbench
