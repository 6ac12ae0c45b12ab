// An application of the queue manager as a user builds it (testbin's
// vkclient: C, vkapi.h, libqmapi_r alone) against a queue manager run by
// its controller: the connects it is refused before any agent is asked.
#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class Application : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    unsetenv("VK_CONNECT_TYPE");
    QMRunTest::TearDown();
  }

  // vkclient with the queue manager's name (or another) and the steps, run
  // to its end: what it printed.
  std::string app(const std::vector<std::string>& steps, const std::string& qm = "") {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/vkclient",
                                    qm.empty() ? dir_ : qm};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }

  // vkclient as another user (a member of the installation's group or
  // not): what it printed; root only.
  std::string appAsOther(bool groupMember, const std::vector<std::string>& steps) {
    std::string cmd = "VK_CONNECT_TYPE=STANDARD " + std::string(VKM_TEST_PROGDIR) + "/vkclient " +
                      dir_;
    for (const std::string& s : steps) cmd += " " + s;
    return commandAsOther(groupMember, cmd);
  }

  static std::string refused(VKLONG reason) {
    return "conn cc=2 reason=" + std::to_string(reason);
  }
};

// Before any agent is asked for: a queue manager that does not run, a name
// vks.ini does not know.
TEST_F(Application, ConnectsRefusedBeforeAnAgentIsAskedFor) {
  create();
  std::string out = app({"conn"});
  EXPECT_NE(out.find(refused(VKRC_Q_MGR_NOT_AVAILABLE)), std::string::npos) << out;
  out = app({"conn"}, vkmtest::uniqueName("NOQM"));
  EXPECT_NE(out.find(refused(VKRC_Q_MGR_NAME_ERROR)), std::string::npos) << out;
}

// A user outside the queue manager's group is refused at the subpool's
// start: 2035.
TEST_F(Application, AUserOutsideTheGroupIsNotAuthorised) {
  VKMTEST_SKIP_UNLESS_ROOT("a client of another user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("a client of another user");
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  vkmtest::openToGroup(qmPath("@ipcc/shmem"));
  const std::string out = appAsOther(false, {"conn"});
  EXPECT_NE(out.find(refused(VKRC_NOT_AUTHORIZED)), std::string::npos) << out;
  const qmrun::Reply r = send("ZMSH", 1020, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}

}  // namespace
