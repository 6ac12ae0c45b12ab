// Agents through the controller, with real processes: the controller's
// admission of "ZMSA", the parameter file and start of qmagent, the choice
// of an agent, "ZMST" and the connection threads, and the identity the
// kernel gives every requester.
#include <gtest/gtest.h>

#include <pwd.h>

#include <map>
#include <regex>

#include "qmrun.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

constexpr u32 kWhileCreating = 0x20000;

// The fields of the first line of out that begins with what, as numbers.
std::map<std::string, long long> fields(const std::string& out, const std::string& what,
                                        int nth = 0) {
  std::map<std::string, long long> f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(what + " ", 0) != 0 || nth-- > 0) continue;
    std::istringstream words(line.substr(what.size()));
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      const std::string v = w.substr(eq + 1);
      if (v.empty()) continue;
      if (v.find_first_not_of("0123456789") == std::string::npos) {
        f[w.substr(0, eq)] = std::stoll(v);
      } else if (v.find_first_not_of("0123456789abcdef") == std::string::npos) {
        f[w.substr(0, eq)] = std::stoll(v, nullptr, 16);
      }
    }
    return f;
  }
  return f;
}

class Agents : public QMRunTest {
 protected:
  // A queue manager in create mode with extra tuning lines.
  void run(const std::string& tuning = "") {
    create();
    if (!tuning.empty()) {
      std::ofstream(qmPath("qm.ini"), std::ios::app) << "TuningParameters:\n" << tuning;
    }
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  std::string connect(const std::vector<std::string>& more = {}, u32 threaded = 1,
                      u32 options = kWhileCreating, int cls = 0) {
    std::vector<std::string> args = {"connect", "10", std::to_string(threaded),
                                     std::to_string(options), std::to_string(cls)};
    args.insert(args.end(), more.begin(), more.end());
    return client(args);
  }
  void end() {
    const qmrun::Reply r = send("ZMSH", 1020, {1});
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
};

TEST_F(Agents, AStartedConnectionIsAnswered) {
  run();
  const std::string out = connect({"st"});
  auto z = fields(out, "zrsa");
  EXPECT_EQ(z["cc"], 0) << out << records();
  EXPECT_EQ(z["start"], 1) << out;
  EXPECT_NE(z["agentpid"], 0) << out;
  auto r = fields(out, "reply");
  EXPECT_EQ(r["cc"], 0) << out << records();
  EXPECT_EQ(r["code"], 2021) << out;
  end();
}

}  // namespace
