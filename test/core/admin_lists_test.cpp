// The commands only the command server sends (name lists, reset queue
// statistics, command support) and the ping, run by the dispatcher as the
// command server runs them (testbin's pcmapp: responses put to a real
// reply queue and read back) against a queue manager qmlaunch started;
// the ping also through vkmadmin.
#include <map>

#include "launch_support.h"

namespace {

class AdminLists : public launchtest::LaunchTest {
 protected:
  void up() { runningWithDefaults(); }
  cmdtest::Outcome admin(const std::string& script) { return vkmadmin(script); }
  // pcmapp's steps with R.Q as the reply queue; its output.
  std::string app(std::vector<std::string> steps) {
    std::vector<std::string> args = {dir_, "R.Q"};
    args.insert(args.end(), steps.begin(), steps.end());
    const cmdtest::Outcome o = run(cmdtest::testProgram("pcmapp"), args);
    EXPECT_EQ(o.Exit(), 0) << o.Out << o.Err;
    return o.Out;
  }
  // The responses got from R.Q, without their "msg R.Q format=VKADMIN  ".
  static std::vector<std::string> responses(const std::string& out) {
    std::vector<std::string> got;
    for (const std::string& l : vkmtest::linesOf(out)) {
      if (l.rfind("msg R.Q format=VKADMIN  ", 0) == 0) got.push_back(l.substr(24));
    }
    return got;
  }
};

TEST_F(AdminLists, NameListsOfQueuesProcessesNamelistsAndChannels) {
  up();
  const cmdtest::Outcome made = admin(
      "DEFINE QLOCAL(R.Q)\nDEFINE QLOCAL(NL.A)\nDEFINE QLOCAL(NL.B)\n"
      "DEFINE QALIAS(NL.C) TARGQ(NL.A)\nDEFINE PROCESS(NL.P) APPLICID(app)\n");
  ASSERT_EQ(made.Exit(), 0) << made.Out;
  const std::string o = app({"pcf:18:s2016=NL.*", "pcf:18:s2016=NL.*:i20=1", "pcf:18:s2016=NL.*:i20=7",
                             "pcf:19:s2012=NL.*", "pcf:19:s2012=NL.*:i20=1", "pcf:18:s2016=XYZ*",
                             "pcf:20:s3501=CH*:i1511=5", "pcf:20:s3501=CH*:i1511=6",
                             "pcf:20:s3501=AB C", "get:R.Q"});
  EXPECT_NE(o.find("run pcf:18:s2016=NL.* result=0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("run pcf:18:s2016=NL.*:i20=7 result=3008\n"), std::string::npos) << o;
  EXPECT_EQ(responses(o),
            (std::vector<std::string>{
                "type=2 command=18 seq=1 control=1 cc=0 reason=0 count=1 sl3011=3/48/168 [NL.A] [NL.B] "
                "[NL.C] length=204",
                "type=2 command=18 seq=1 control=1 cc=0 reason=0 count=1 sl3011=2/48/120 [NL.A] [NL.B] "
                "length=156",
                "type=2 command=18 seq=1 control=0 cc=2 reason=3022 count=1 1012=20",
                "type=2 command=19 seq=1 control=1 cc=0 reason=0 count=1 sl3012=1/48/72 [NL.P] length=108",
                "type=2 command=19 seq=1 control=0 cc=2 reason=3020 count=0",
                "type=2 command=18 seq=1 control=1 cc=0 reason=0 count=1 sl3011=0/48/24 length=60",
                // No channel definition file and no client table yet.
                "type=2 command=20 seq=1 control=0 cc=2 reason=4032 count=0",
                "type=2 command=20 seq=1 control=0 cc=2 reason=4032 count=0",
                "type=2 command=20 seq=1 control=0 cc=2 reason=4044 count=1 1012=3501",
            }))
      << o;
  // The default objects include namelists of the system's own.
  const std::string n = app({"pcf:51:s2010=*", "get:R.Q"});
  const auto r = responses(n);
  ASSERT_EQ(r.size(), 1u) << n;
  EXPECT_EQ(r[0].rfind("type=2 command=51 seq=1 control=1 cc=0 reason=0 count=1 sl3013=", 0), 0u) << n;
}

TEST_F(AdminLists, ThreeHundredFortyOneQueueNamesComeWholeFromAPrivateBlock) {
  up();
  ASSERT_EQ(admin("DEFINE QLOCAL(R.Q)\n").Exit(), 0);
  std::string o = app({"many:340:MQ.", "pcf:18:s2016=MQ.*", "get:R.Q"});
  EXPECT_NE(o.find("many made=340\n"), std::string::npos) << o;
  auto r = responses(o);
  ASSERT_EQ(r.size(), 1u) << o;
  EXPECT_NE(r[0].find(" sl3011=340/48/16344 [MQ.000] "), std::string::npos) << r[0];
  EXPECT_NE(r[0].find(" [MQ.339] length=16380"), std::string::npos) << r[0];
  o = app({"create:MQ.X:1", "pcf:18:s2016=MQ.*", "get:R.Q"});
  r = responses(o);
  ASSERT_EQ(r.size(), 1u) << o;
  EXPECT_NE(r[0].find(" sl3011=341/48/16392 [MQ.000] "), std::string::npos) << r[0];
  EXPECT_NE(r[0].find(" [MQ.339] [MQ.X] length=16428"), std::string::npos) << r[0];
}

TEST_F(AdminLists, ResetQueueStatisticsAnswersEachLocalQueueAndResetsItsCounts) {
  up();
  ASSERT_EQ(admin("DEFINE QLOCAL(R.Q)\nDEFINE QLOCAL(RS.A)\nDEFINE QLOCAL(RS.B)\nDEFINE QLOCAL(RS.C)\n"
                  "DEFINE QALIAS(RS.X) TARGQ(RS.A)\n")
                .Exit(),
            0);
  const std::string o = app({"put:RS.A:2", "put:RS.C:1", "pcf:17:s2016=RS.*", "pcf:17:s2016=RS.*",
                             "pcf:17:s2016=NONE*", "pcf:17:s2016=" + std::string(49, 'R'),
                             "pcf:17:i20=1", "get:R.Q"});
  EXPECT_NE(o.find("run pcf:17:s2016=RS.* result=0\n"), std::string::npos) << o;
  const auto r = responses(o);
  ASSERT_EQ(r.size(), 9u) << o;
  // Enqueued, dequeued, the high depth, then the seconds since the reset.
  const char* first[] = {
      "type=2 command=17 seq=1 control=0 cc=0 reason=0 count=5 s2016=RS.A 37=2 38=0 36=2 35=",
      "type=2 command=17 seq=2 control=0 cc=0 reason=0 count=5 s2016=RS.B 37=0 38=0 36=0 35=",
      "type=2 command=17 seq=3 control=1 cc=0 reason=0 count=5 s2016=RS.C 37=1 38=0 36=1 35=",
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r[static_cast<size_t>(i)].rfind(first[i], 0), 0u) << r[i];
  // Read again: the counts start from nothing.
  for (int i = 3; i < 6; ++i) {
    EXPECT_NE(r[static_cast<size_t>(i)].find(" 37=0 38=0 "), std::string::npos) << r[i];
    EXPECT_EQ(r[static_cast<size_t>(i)].find(" control=1 ") != std::string::npos, i == 5) << r[i];
  }
  EXPECT_EQ(r[6], "type=2 command=17 seq=1 control=0 cc=2 reason=2085 count=0");
  EXPECT_EQ(r[7], "type=2 command=17 seq=1 control=0 cc=2 reason=3011 count=1 1012=2016");
  EXPECT_EQ(r[8], "type=2 command=17 seq=1 control=0 cc=2 reason=3014 count=1 1012=20");
}

TEST_F(AdminLists, PingAndTheCommandSupportTable) {
  up();
  ASSERT_EQ(admin("DEFINE QLOCAL(R.Q)\n").Exit(), 0);
  const std::string o = app({"pcf:40", "pcf:40:i1001=1009", "pcf:47", "pcf:47:l1023=5/2",
                             "pcf:47:l1023=1/2", "pcf:47:l1023=2/2", "get:R.Q"});
  // The ping sends no response of its own: the queue manager answered,
  // and its caller closes the command.
  EXPECT_NE(o.find("run pcf:40 result=0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("run pcf:40:i1001=1009 result=3008\n"), std::string::npos) << o;
  std::vector<std::string> r = responses(o);
  ASSERT_EQ(r.size(), 5u) << o;
  EXPECT_EQ(r[0], "type=2 command=40 seq=1 control=0 cc=2 reason=3020 count=0");
  EXPECT_EQ(r[1].rfind("type=2 command=47 seq=1 control=1 cc=0 reason=0 count=113 il1024=37 il1025=32 ", 0), 0u)
      << r[1];
  EXPECT_NE(r[1].find(" il1080=2 il-1=4 "), std::string::npos) << r[1];
  EXPECT_NE(r[1].find(" il1064=112 length=6672"), std::string::npos) << r[1];
  size_t lists = 0;
  for (size_t at = r[1].find(" il"); at != std::string::npos; at = r[1].find(" il", at + 1)) ++lists;
  EXPECT_EQ(lists, 113u);
  EXPECT_EQ(r[2], "type=2 command=47 seq=1 control=1 cc=0 reason=0 count=2 il1024=37 il1064=112 length=664");
  EXPECT_EQ(r[3], "type=2 command=47 seq=1 control=0 cc=2 reason=2067 count=1 1014=1");
  EXPECT_EQ(r[4], "type=2 command=47 seq=1 control=0 cc=2 reason=3026 count=1 1014=2");

  // The command language writes the ping: the queue manager answers.
  const cmdtest::Outcome ping = admin("PING QMGR\n");
  EXPECT_EQ(ping.Exit(), 0) << ping.Out << ping.Err;
  EXPECT_NE(ping.Out.find("PING QMGR"), std::string::npos) << ping.Out;
}

}  // namespace
