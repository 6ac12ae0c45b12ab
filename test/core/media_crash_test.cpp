// Media recovery of a whole queue manager with a linear log, killed in the
// middle of a rebuild: the rebuild's two status records bracket its work,
// so that a rebuild killed between them leaves the queue damaged with its
// rebuild pending after the restart, and a second rebuild completes it.
#include <filesystem>
#include <string>

#include "restart_support.h"

namespace {

constexpr const char* kNoneInDoubt = "indoubt 0 rc=10807058\n";

class MediaCrash : public restarttest::QueueManagerRestart {
 protected:
  std::string logDefaults() const override { return "   LogType=LINEAR\n"; }
  std::string queueFile() const {
    return vkmtest::dataRoot() + "/qmgrs/" + dir_ + "/queues/RS!Q/q";
  }
  // Everything killed, and a restart that may find the queue damaged:
  // what it printed.
  std::string restartFinding() {
    killAll();
    const std::string out = run({"restart"});
    EXPECT_NE(out.find("ready "), std::string::npos) << out;
    return out;
  }
  static bool has(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  }
};

TEST_F(MediaCrash, ARebuildKilledBetweenItsStatusRecordsIsPendingAndASecondOneCompletesIt) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p5:one", "s4:two", "C", "p6:three"}));
  killAll();
  ASSERT_TRUE(std::filesystem::remove(queueFile()));
  std::string out = restartFinding();
  EXPECT_TRUE(has(out, "step find rc=10007472")) << out;
  EXPECT_TRUE(has(out, "damage 1")) << out;

  // Killed after the replay, before the status record that ends it.
  out = run({"work", "R"}, "aomRebuildObject.replayed=kill");
  procs_.back().reap(true);
  EXPECT_TRUE(has(out, "step find rc=10007472")) << out;
  EXPECT_FALSE(has(out, "step R rc=00000000")) << out;
  killAll();
  EXPECT_EQ(logged(aocREC_MEDIA_STATUS), 1);

  out = restartFinding();
  EXPECT_TRUE(has(out, "damage 21")) << out << firstFailures();

  out = run({"work", "R"});
  EXPECT_TRUE(has(out, "step R rc=00000000")) << out;
  killAll();
  EXPECT_EQ(logged(aocREC_MEDIA_STATUS), 3);

  const std::string want =
      std::string("msg 6 1 three\nmsg 5 1 one\nmsg 4 1 two\ndepth 3 0\n") + kNoneInDoubt;
  EXPECT_EQ(restart(), want);
  EXPECT_EQ(restart(), want);
}

}  // namespace
