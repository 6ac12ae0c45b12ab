// The fast-path binding: applications (testbin's fastapp, linked with
// libqmapi_r alone) that connect with the fast-path option run the kernel in
// their own threads through the module apibind_r, against a queue manager
// that its controller runs.  The table the module fills, the connects it
// refuses (each leaving nothing attached), two threads' lifecycle, the
// verbs, the forced stops and the agent binding beside it.
#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class FastPath : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    unsetenv("VK_CONNECT_TYPE");
  }

  // fastapp with the queue manager's name (or another) and the steps, run
  // to its end: what it printed.
  std::string app(const std::vector<std::string>& steps, const std::string& qm = "") {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/fastapp",
                                    qm.empty() ? dir_ : qm};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
  // vkclient, the agent binding's application, as app.
  std::string agentApp(const std::vector<std::string>& steps) {
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/vkclient", dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    std::string out = runProgram(all).Output;
    unsetenv("VK_CONNECT_TYPE");
    return out;
  }
  size_t startApp(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return startProgram("fastapp", all);
  }
  std::string appOut(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  bool printed(size_t i, const std::string& text, std::chrono::seconds limit = 30s) {
    return vkmtest::waitFor([&] { return appOut(i).find(text) != std::string::npos; }, limit);
  }

  // The queue manager made and run in normal mode, until it runs.
  void run() {
    create();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  void endWith(u32 how) {
    const qmrun::Reply r = send("ZMSH", 1020, {how});
    ASSERT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
  static bool has(const std::string& out, const std::string& line) {
    return out.find(line) != std::string::npos;
  }
};

#define FASTPATH_SKIPS()                                                              \
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager"); \
  VKMTEST_SKIP_UNLESS_ROOT("the fast path runs as the installation's user or trusted")

// After the connect the table holds every entry of the module by its name
// but slot 56, and a second fill writes the same; the module has no
// VKStart.  The application's messages travel through the fast path.
TEST_F(FastPath, TheTableAndAConnectionsVerbs) {
  FASTPATH_SKIPS();
  run();
  const std::string out = app({"state", "conn", "table", "state", "open:KQ.Q1", "put:one",
                               "putp:two", "inq", "get", "get", "get", "close", "disc", "state"});
  for (const char* line :
       {"conn cc=0 reason=0\n", "table cc=0 reason=0 table=ok\n", "open:KQ.Q1 cc=0 reason=0\n",
        "put:one cc=0 reason=0\n", "putp:two cc=0 reason=0\n", "inq cc=0 reason=0 depth=2\n",
        "get cc=0 reason=0 data=one\n", "get cc=0 reason=0 data=two\n", "get cc=2 reason=2033\n",
        "close cc=0 reason=0\n", "disc cc=0 reason=0\n"}) {
    EXPECT_TRUE(has(out, line)) << line << out << records();
  }
  EXPECT_TRUE(has(out, "threads=1 session=1 anchor=1 services=1 list=1")) << out;
  EXPECT_TRUE(has(out, "disc cc=0 reason=0\nstate cc=0 reason=0 threads=0 session=0 anchor=0"))
      << out;
  endWith(1);
}

}  // namespace
