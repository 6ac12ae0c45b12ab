// The trace commands qmtraceon and qmtraceoff as programs: each case runs
// the commands against a data root of its own and checks the exit status,
// what was shown, and the trace control area's early mask, entries and
// change counter afterwards; and a command killed between the two counter
// increments leaves the lock free for the next change.
#include <signal.h>
#include <sys/shm.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_support.h"
#include "xcsipc.h"
#include "xcslrc.h"
#include "zutrc.h"
#include "xcstrctl.h"
#include "zut.h"

namespace {

using cmdtest::displayed;

// The mask these cases expect from a switch-on that names no type. Two cases measure against it:
// "parms" adds no bit, so it gives 0x0034FFFF again, while "detail" adds 0x00080000 and gives
// 0x003CFFFF.
constexpr u32 kAll = 0x0034FFFF;

// A data root with queue managers QM0 .. QM9, each with its stanza and
// trees, and QMBARE, which has a stanza but no trees.
class TraceCommand : public ::testing::Test {
 public:
  // The stream for vks.ini is closed, and so flushed, when this function returns; the stanzas are
  // therefore complete in the file before a test body runs its first command. A failed directory
  // creation is a fatal failure here, so the test body is not run on half a data root.
  void SetUp() override {
    VKMTEST_SKIP_UNLESS_INSTALLATION_USER("the trace commands make the trace lock and area");
    root_ = std::make_unique<cmdtest::CommandRoot>(vkmtest::uniqueName("trc"));
    std::ofstream ini(root_->path() + "/vks.ini");
    for (int i = 0; i <= 10; ++i) {
      const std::string name = i < 10 ? "QM" + std::to_string(i) : "QMBARE";
      // The directory is the name with a "D" added, so the two can be told apart: a command is
      // given QM1, and the control area is then searched for QM1D.
      ini << "QueueManager:\n Name=" << name << "\n Prefix=" << root_->path()
          << "\n Directory=" << name << "D\n";
      if (i < 10) {
        ASSERT_EQ(zutCreateQMDirs((name + "D").c_str(), root_->path().c_str()), 0u);
      }
    }
  }
  // The environment entries are for this one command; the kill test uses them to place its fault.
  cmdtest::Outcome on(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
    return cmdtest::runCommand(cmdtest::binProgram("qmtraceon"), args, root_->path(), env);
  }
  cmdtest::Outcome off(const std::vector<std::string>& args) {
    return cmdtest::runCommand(cmdtest::binProgram("qmtraceoff"), args, root_->path());
  }
  // A copy of the control area; all zero while there is none.
  xtrTraceControl area() const {
    xtrTraceControl copy{};
    // Size 0 and no IPC_CREAT look up an existing segment and cannot make one, so taking a copy
    // before the first command does not itself bring the area into being.
    const int id = shmget(xcsFtok((root_->path() + "/errors").c_str(), 'M'), 0, 0);
    if (id < 0) return copy;
    void* p = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1, not as a null pointer. The caller then gets the same zeroed
    // copy as when there is no area.
    if (p == reinterpret_cast<void*>(-1)) return copy;
    memcpy(&copy, p, sizeof copy);
    shmdt(p);
    return copy;
  }
  static std::vector<std::string> names(const xtrTraceControl& a) {
    std::vector<std::string> n;
    // The length is bounded by the field, since a name that fills it would have no terminator. A
    // free entry becomes an empty string, which is why nine free entries compare equal to a vector
    // of nine default strings.
    for (const auto& e : a.Entries) n.emplace_back(e.Name, strnlen(e.Name, sizeof e.Name));
    return n;
  }
  // The result points into the control area copy passed in, so that copy must outlive it; the
  // tests keep theirs in named variables.
  static const xtrTraceControlEntry* entry(const xtrTraceControl& a, const char* dir) {
    for (const auto& e : a.Entries) {
      if (strncmp(e.Name, dir, sizeof e.Name) == 0) return &e;
    }
    return nullptr;
  }
  std::string usageOn() { return displayed(0x5610); }
  std::string usageOff() { return displayed(0x5611); }
  // The word is what the message quotes, and its form depends on the error: the bare letter ("t",
  // "m", "a") when a known option is misused or absent, but the text as typed ("-q") when the
  // option is unknown.
  std::string badOption(const char* word, const char* program) {
    const std::string path = cmdtest::binProgram(program);
    return displayed(lrcE_CSPRC_INVALID_OPTION, xcsMakeInserts(0, 0, word, path.c_str()));
  }

  std::unique_ptr<cmdtest::CommandRoot> root_;
};

// One case: commands run first (each must succeed), the command under
// test, its status and standard error, and a check of the area before and
// after it.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* Name;
  std::vector<std::vector<std::string>> Before;  // "on"/"off" then arguments
  std::vector<std::string> Command;
  int Exit;
  // A function rather than a string, so that the message text is built when the case runs and not
  // while the table is being initialised. Its result must equal the whole of standard error.
  std::function<std::string(TraceCommand&)> Shown;
  std::function<void(const xtrTraceControl& before, const xtrTraceControl& after)> Check;
};

// Compares every byte, the change counter included, so a refused command must not even have begun
// a change. The cases using it run "on -e" first; with no area, two zeroed copies would match and
// prove nothing.
void unchanged(const xtrTraceControl& b, const xtrTraceControl& a) {
  EXPECT_EQ(memcmp(&b, &a, sizeof a), 0);
}
// A completed change increments the counter twice, once on each side of the update. Where no area
// existed before, the earlier copy counts as 0 and the expected value is 2.
void changedOnce(const xtrTraceControl& b, const xtrTraceControl& a) {
  EXPECT_EQ(a.ChangeCounter, b.ChangeCounter + 2);
}

class TraceCommandCases : public TraceCommand, public ::testing::WithParamInterface<Case> {
 protected:
  // The first word picks the program and is not passed on; the list must not be empty, and
  // anything other than "on" runs qmtraceoff.
  cmdtest::Outcome run(const std::vector<std::string>& words) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    return words[0] == "on" ? on(args) : off(args);
  }
};

TEST_P(TraceCommandCases, EndsAndLeavesTheArea) {
  const Case& c = GetParam();
  for (const auto& b : c.Before) {
    const cmdtest::Outcome o = run(b);
    ASSERT_EQ(o.Exit(), 0) << b[0] << " " << (b.size() > 1 ? b[1] : "") << ": " << o.Err;
  }
  // Taken after the preparing commands, so their own increments are not counted against the
  // command under test.
  const xtrTraceControl before = area();
  const cmdtest::Outcome o = run(c.Command);
  const xtrTraceControl after = area();
  EXPECT_EQ(o.Exit(), c.Exit) << o.Err;
  EXPECT_EQ(o.Err, c.Shown(*this));
  EXPECT_EQ(o.Out, "");
  c.Check(before, after);
}

const auto kNothing = [](TraceCommand&) { return std::string(); };

const Case kCases[] = {
    {"EarlyWithoutTypeTracesAll", {}, {"on", "-e"}, 0, kNothing,
     [](const auto& b, const auto& a) {
       EXPECT_EQ(a.GlobalOptions, kAll);
       EXPECT_EQ(memcmp(a.EyeCatcher, "XTTS", 4), 0);
       changedOnce(b, a);
       EXPECT_EQ(TraceCommand::names(a), std::vector<std::string>(9));
     }},
    {"SameQueueManagerUpdatesItsEntry", {{"on", "-m", "QM1"}}, {"on", "-m", "QM1", "-t", "api"},
     0, kNothing,
     [](const auto& b, const auto& a) {
       changedOnce(b, a);
       std::vector<std::string> want(9);
       want[0] = "QM1D";
       EXPECT_EQ(TraceCommand::names(a), want);
       // The second command replaces the entry's mask instead of adding to it: only the api bit is
       // left.
       EXPECT_EQ(a.Entries[0].Options, 0x1u);
       EXPECT_EQ(a.GlobalOptions, 0u);
     }},
    {"DetailAddsToAll", {}, {"on", "-m", "QM1", "-t", "detail"}, 0, kNothing,
     [](const auto& b, const auto& a) {
       changedOnce(b, a);
       ASSERT_NE(TraceCommand::entry(a, "QM1D"), nullptr);
       EXPECT_EQ(TraceCommand::entry(a, "QM1D")->Options, 0x003CFFFFu);
     }},
    {"ParmsIsInAll", {}, {"on", "-m", "QM1", "-t", "parms"}, 0, kNothing,
     [](const auto&, const auto& a) {
       ASSERT_NE(TraceCommand::entry(a, "QM1D"), nullptr);
       EXPECT_EQ(TraceCommand::entry(a, "QM1D")->Options, kAll);
     }},
    {"TypesCombine", {}, {"on", "-m", "QM1", "-t", "api", "-t", "comms", "-t", "detail"}, 0,
     kNothing,
     [](const auto&, const auto& a) {
       ASSERT_NE(TraceCommand::entry(a, "QM1D"), nullptr);
       // Named types are combined by OR: api gives 0x1, comms 0x2 and detail 0x00080000. Unlike
       // detail alone, detail beside other types does not bring in the full mask.
       EXPECT_EQ(TraceCommand::entry(a, "QM1D")->Options, 0x00080003u);
     }},
    {"LargestSize", {}, {"on", "-m", "QM1", "-l", "4293"}, 0, kNothing,
     [](const auto&, const auto& a) {
       ASSERT_NE(TraceCommand::entry(a, "QM1D"), nullptr);
       // The argument is multiplied by 1,000,000: 4293 becomes 4,293,000,000, still below 2^32.
       // The next value, 4294, is refused in SizeTooLarge.
       EXPECT_EQ(TraceCommand::entry(a, "QM1D")->SizeLimit, 4293000000u);
     }},
    {"SizeZero", {{"on", "-e"}}, {"on", "-e", "-l", "0"}, 71,
     [](TraceCommand&) { return displayed(0x20005635); }, unchanged},
    {"SizeTooLarge", {{"on", "-e"}}, {"on", "-e", "-l", "4294"}, 71,
     [](TraceCommand&) { return displayed(0x20005635); }, unchanged},
    {"SizeNotANumber", {{"on", "-e"}}, {"on", "-e", "-l", "12x"}, 71,
     [](TraceCommand&) { return displayed(0x20005635); }, unchanged},
    {"TenthQueueManager",
     {{"on", "-m", "QM0"}, {"on", "-m", "QM1"}, {"on", "-m", "QM2"}, {"on", "-m", "QM3"},
      {"on", "-m", "QM4"}, {"on", "-m", "QM5"}, {"on", "-m", "QM6"}, {"on", "-m", "QM7"},
      {"on", "-m", "QM8"}},
     {"on", "-m", "QM9"}, 71, [](TraceCommand&) { return displayed(0x20008304); },
     [](const auto& b, const auto& a) {
       // QM0 to QM8 fill the nine entries. The failure is found inside the change, so the counter
       // still moves by 2 and unchanged() cannot be used; the entries are compared on their own.
       changedOnce(b, a);
       EXPECT_EQ(memcmp(b.Entries, a.Entries, sizeof a.Entries), 0);
     }},
    {"UnknownKeyword", {{"on", "-e"}}, {"on", "-e", "-t", "everything"}, 36,
     [](TraceCommand& t) {
       // Standard error is matched as a whole, so the order counts: the bad option, then the
       // invalid arguments message, then the usage.
       return t.badOption("t", "qmtraceon") + displayed(lrcE_CSPRC_INVALID_ARGUMENTS) + t.usageOn();
     },
     unchanged},
    {"SecondName", {{"on", "-e"}}, {"on", "-m", "QM1", "-m", "QM2"}, 36,
     [](TraceCommand& t) {
       return t.badOption("m", "qmtraceon") + displayed(lrcE_CSPRC_INVALID_ARGUMENTS) + t.usageOn();
     },
     unchanged},
    {"NeitherNameNorEarly", {{"on", "-e"}}, {"on", "-t", "api"}, 36,
     [](TraceCommand& t) {
       // The option quoted is the missing "m", not the "-t" that was given.
       return t.badOption("m", "qmtraceon") + displayed(lrcE_CSPRC_INVALID_ARGUMENTS) + t.usageOn();
     },
     unchanged},
    {"UnknownOption", {{"on", "-e"}}, {"on", "-e", "-q"}, 36,
     [](TraceCommand& t) {
       return t.badOption("-q", "qmtraceon") + displayed(lrcE_CSPRC_INVALID_ARGUMENTS) +
              t.usageOn();
     },
     unchanged},
    {"QuestionMarkOn", {{"on", "-e"}}, {"on", "?"}, 71,
     [](TraceCommand& t) { return t.usageOn(); }, unchanged},
    {"NameTooLong", {{"on", "-e"}}, {"on", "-m", std::string(49, 'Q')}, 72,
     [](TraceCommand&) { return displayed(0x7048); }, unchanged},
    {"NoStanza", {{"on", "-e"}}, {"on", "-m", "QMNONE"}, 72,
     [](TraceCommand&) { return displayed(zrc_CSPRC_Q_MGR_NAME_ERROR); }, unchanged},
    {"StanzaWithoutTrees", {{"on", "-e"}}, {"on", "-m", "QMBARE"}, 40,
     [](TraceCommand&) { return displayed(0x20007028); }, unchanged},
    {"OffAllWithName", {{"on", "-e"}}, {"off", "-a", "-m", "QM1"}, 36,
     [](TraceCommand& t) {
       return t.badOption("a", "qmtraceoff") + displayed(lrcE_CSPRC_INVALID_ARGUMENTS) +
              t.usageOff();
     },
     unchanged},
    {"OffNothingGiven", {{"on", "-e"}}, {"off"}, 36,
     [](TraceCommand& t) {
       const std::string path = cmdtest::binProgram("qmtraceoff");
       return displayed(lrcE_CSPRC_WRONG_ARG_COUNT, xcsMakeInserts(0, 0, "", path.c_str())) +
              displayed(lrcE_CSPRC_INVALID_ARGUMENTS) + t.usageOff();
     },
     unchanged},
    {"QuestionMarkOff", {{"on", "-e"}}, {"off", "?"}, 71,
     [](TraceCommand& t) { return t.usageOff(); }, unchanged},
    {"OffWithoutEntry", {{"on", "-e"}, {"on", "-m", "QM2"}}, {"off", "-m", "QM1"}, 0, kNothing,
     [](const auto& b, const auto& a) {
       // Switching off what is not on succeeds and still counts as a change, though the entries
       // and the early mask stay as they were.
       changedOnce(b, a);
       EXPECT_EQ(memcmp(b.Entries, a.Entries, sizeof a.Entries), 0);
       EXPECT_EQ(a.GlobalOptions, kAll);
     }},
    {"OffFreesTheEntry", {{"on", "-m", "QM1", "-l", "5"}, {"on", "-m", "QM2"}},
     {"off", "-m", "QM1"}, 0, kNothing,
     [](const auto& b, const auto& a) {
       changedOnce(b, a);
       EXPECT_EQ(TraceCommand::entry(a, "QM1D"), nullptr);
       // QM1 was switched on first and so had entry 0. Its size limit of 5 must go along with the
       // name and mask, or it would remain in a free entry.
       EXPECT_EQ(a.Entries[0].Options, 0u);
       EXPECT_EQ(a.Entries[0].SizeLimit, 0u);
       EXPECT_EQ(a.Entries[0].Reserved, 0u);
       ASSERT_NE(TraceCommand::entry(a, "QM2D"), nullptr);
     }},
    {"OffEarly", {{"on", "-e"}, {"on", "-m", "QM2"}}, {"off", "-e"}, 0, kNothing,
     [](const auto& b, const auto& a) {
       changedOnce(b, a);
       EXPECT_EQ(a.GlobalOptions, 0u);
       EXPECT_NE(TraceCommand::entry(a, "QM2D"), nullptr);
     }},
    {"OffAll", {{"on", "-e"}, {"on", "-m", "QM2"}, {"on", "-m", "QM5"}}, {"off", "-a"}, 0,
     kNothing,
     [](const auto& b, const auto& a) {
       // Clearing the early mask and both entries is a single change: 2 increments in total, not 2
       // for each item.
       changedOnce(b, a);
       EXPECT_EQ(a.GlobalOptions, 0u);
       EXPECT_EQ(TraceCommand::names(a), std::vector<std::string>(9));
       for (const auto& e : a.Entries) EXPECT_EQ(e.Options, 0u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Commands, TraceCommandCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A command killed between its two counter increments: the trace lock went
// with it, and the next change completes.
TEST_F(TraceCommand, KilledInTheChangeLeavesTheLockFree) {
  ASSERT_EQ(on({"-e"}).Exit(), 0);
  const xtrTraceControl before = area();
  const cmdtest::Outcome killed = on({"-m", "QM1"}, {"VKM_FAULTS=trace-command-change=kill"});
  ASSERT_TRUE(WIFSIGNALED(killed.Status) && WTERMSIG(killed.Status) == SIGKILL) << killed.Err;
  // One increment was made and its partner was not, so the counter stays one ahead of its value at
  // rest.
  EXPECT_EQ(area().ChangeCounter, before.ChangeCounter + 1);
  const cmdtest::Outcome next = on({"-m", "QM2"});
  EXPECT_EQ(next.Exit(), 0) << next.Err;
  const xtrTraceControl after = area();
  // 1 from the killed command and 2 from this one. The odd count left behind is carried on, not
  // evened out.
  EXPECT_EQ(after.ChangeCounter, before.ChangeCounter + 3);
  EXPECT_NE(entry(after, "QM2D"), nullptr);
}

// An area under the key that another user made is not attached: the
// command fails with the stop code and changes nothing in it.
TEST_F(TraceCommand, UntrustedAreaIsLeftAsItIs) {
  VKMTEST_SKIP_UNLESS_ROOT("gives the area to another user");
  const cmdtest::Ids other = cmdtest::outsider();
  if (!other.Known()) GTEST_SKIP() << "no user outside the installation";
  // The same key as area() computes, so the commands meet this segment when they look for theirs.
  // IPC_EXCL makes the call fail if one already exists, which ensures that the segment altered
  // below is the test's own.
  const int id = shmget(xcsFtok((root_->path() + "/errors").c_str(), 'M'), xtrCONTROL_SIZE,
                        IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  // IPC_SET takes owner, group and mode together, so the present values are read first and just
  // the owner is replaced.
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  ds.shm_perm.uid = other.Uid;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  const xtrTraceControl before = area();
  // Both commands have run by the time the loop body is first entered; the loop only checks their
  // outcomes.
  for (const auto& o : {on({"-e"}), off({"-a"})}) {
    EXPECT_EQ(o.Exit(), 71) << o.Err;
    EXPECT_EQ(o.Err, displayed(xecSTOP));
  }
  const xtrTraceControl after = area();
  EXPECT_EQ(memcmp(&before, &after, sizeof after), 0);
}

// A member of the group vkm may switch trace too.
TEST_F(TraceCommand, GroupMemberSwitchesTrace) {
  VKMTEST_SKIP_UNLESS_ROOT("runs the command as a member of the group vkm");
  const gid_t group = vkmtest::vkmGid();
  const cmdtest::Ids nobody = cmdtest::userIds("nobody");
  if (group == static_cast<gid_t>(-1) || !nobody.Known()) GTEST_SKIP() << "no group vkm or nobody";
  // The area is made by the installation: a member only writes it.
  ASSERT_EQ(on({"-e"}).Exit(), 0);
  const xtrTraceControl before = area();
  // The empty environment list is there to reach the last argument, the user and group the command
  // runs under.
  const cmdtest::Outcome o = cmdtest::runCommand(cmdtest::binProgram("qmtraceoff"), {"-e"},
                                                 root_->path(), {}, {nobody.Uid, group});
  EXPECT_EQ(o.Exit(), 0) << o.Err;
  const xtrTraceControl after = area();
  EXPECT_EQ(after.GlobalOptions, 0u);
  EXPECT_EQ(after.ChangeCounter, before.ChangeCounter + 2);
}

}  // namespace
