// The helper programs of a queue manager end by themselves: once the
// process that started them (the queue manager's controller,
// progs/restart_qm) has been killed, and when they are sent SIGTERM.  The
// log I/O program, the log archive program (a linear log has one) and the
// checkpoint program then leave the log as a crash would, and a restart
// recovers it with every persistent message.  The log programs answer
// --help with their usage.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "logimage.h"
#include "restart_support.h"

namespace {

using restarttest::QueueManagerRestart;
using restarttest::runs;
using namespace std::chrono_literals;

constexpr const char* kPrograms[] = {"ktlhasmx", "ktlharmx", "ktlzllp0"};
constexpr const char* kRecovered = "msg 5 1 kept\ndepth 1 0\nindoubt 0 rc=10807058\n";

class HelperEnd : public QueueManagerRestart {
 protected:
  std::string logDefaults() const override { return "   LogType=LINEAR\n"; }

  // The controller's helper programs by name.
  std::vector<std::pair<const char*, pid_t>> helpers() const {
    std::vector<std::pair<const char*, pid_t>> found;
    for (const char* name : kPrograms) {
      for (pid_t pid : procs_.front().Helpers) {
        if (runs(pid, name)) found.emplace_back(name, pid);
      }
    }
    return found;
  }
  // Has the program ended (a zombie not yet reaped has) within the time?
  static bool ends(const char* name, pid_t pid, std::chrono::seconds limit) {
    return vkmtest::waitFor([&] { return !runs(pid, name); }, limit);
  }
  // The log's control file still says a crash: its clean-stop flag is clear.
  void expectCrashLeftTheLog() const {
    const auto control =
        logimage::readControl(vkmtest::dataRoot() + "/log/" + dir_ + "/ktlhlctl.lfh");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->flags & 1u, 0u) << "the log was stopped cleanly";
  }
};

TEST_F(HelperEnd, HelpersOfAKilledQueueManagerEndByThemselvesAndARestartRecoversTheLog) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p5:kept"}));
  const auto programs = helpers();
  ASSERT_EQ(programs.size(), 3u) << procs_.front().output();
  restarttest::Proc& controller = procs_.front();
  ASSERT_EQ(kill(controller.Pid, SIGKILL), 0);
  controller.reap(true);
  for (const auto& [name, pid] : programs) EXPECT_TRUE(ends(name, pid, 15s)) << name;
  expectCrashLeftTheLog();
  EXPECT_EQ(restart(), kRecovered);
}

TEST_F(HelperEnd, EachHelperProgramEndsOnSigtermAsACrashWouldAndARestartRecoversTheLog) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p5:kept"}));
  const auto programs = helpers();
  ASSERT_EQ(programs.size(), 3u) << procs_.front().output();
  for (const auto& [name, pid] : programs) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(ends(name, pid, 15s)) << name;
  }
  expectCrashLeftTheLog();
  EXPECT_EQ(restart(), kRecovered);
}

TEST(LoggerPrograms, AnswerHelpWithTheirUsage) {
  for (const char* name : {"ktlhasmx", "ktlharmx"}) {
    for (const char* ask : {"--help", "-h"}) {
      const std::string command = std::string(VKM_TEST_BINARY_DIR "/bin/") + name + " " + ask;
      FILE* out = popen(command.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char buffer[256];
      while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
      const int status = pclose(out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " " << status;
      EXPECT_EQ(text,
                std::string("usage: ") + name + " -l<log path> <instance name> [<instance data>]\n")
          << command;
    }
  }
}

}  // namespace
