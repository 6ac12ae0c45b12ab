// The control commands' message display and frame: what each number is
// shown as, the line that stands in for a missing catalogue, the error-log
// form, the object messages; the frame's close over the exit-code table
// (status, closing message, quiet, usage), its recovery point, and who may
// run a command.
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"
#include "core_support.h"
#include "ooo.h"
#include "xcslrc.h"
#include "zsq.h"
#include "zut.h"
#include "zutrc.h"

namespace {

using cmdtest::displayed;
using cmdtest::ktl;
using cmdtest::upper;

// Received goes to oooDisplayMessage and Shown is the number whose text must come out. Name
// becomes part of the test's name, so it must be unique in the table and hold only letters, digits
// and underscores.
struct DisplayRow {
  const char* Name;
  u32 Received;
  u32 Shown;
};

// A reason can arrive bare or in its kernel form, and the two need not be treated alike. 2035 and
// lrcE_NOT_AUTHORIZED both show 0x20007077, but bare 2042 stays 2042 while lrcE_OBJECT_IN_USE
// shows 0x20007088. The mapping is not one to one either: 2063 and lrcE_UNEXPECTED_ERROR share
// 0x20007047.
const DisplayRow kDisplayRows[] = {
    {"Reason2035", 2035, 0x20007077},
    {"Kernel2035", lrcE_NOT_AUTHORIZED, 0x20007077},
    {"Reason2063", 2063, 0x20007047},
    {"Kernel2063", lrcE_SECURITY_ERROR, 0x20007047},
    {"Kernel2195", lrcE_UNEXPECTED_ERROR, 0x20007047},
    {"Reason2085", 2085, 0x20007085},
    {"Kernel2085", lrcE_UNKNOWN_OBJECT_NAME, 0x20007085},
    {"Reason2292", 2292, 0x20007026},
    {"Kernel2292", lrcE_UNKNOWN_ENTITY, 0x20007026},
    {"Kernel2042", lrcE_OBJECT_IN_USE, 0x20007088},
    {"Kernel2058", lrcE_Q_MGR_NAME_ERROR, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {"Kernel2059", lrcE_Q_MGR_NOT_AVAILABLE, 0x20007028},
    {"Kernel2071", lrcE_STORAGE_NOT_AVAILABLE, 0x20007045},
    {"Kernel2101", lrcE_OBJECT_DAMAGED, 0x20007084},
    {"Kernel2102", lrcE_RESOURCE_PROBLEM, 0x20007083},
    {"Kernel2162", lrcE_Q_MGR_STOPPING, 0x20007031},
    // Bare reasons pass unchanged.
    {"Bare2042", 2042, 2042},
    {"Bare2058", 2058, 2058},
    {"Bare2059", 2059, 2059},
    {"Bare2071", 2071, 2071},
    {"Bare2101", 2101, 2101},
    {"Bare2102", 2102, 2102},
    {"Bare2162", 2162, 2162},
    {"Bare2195", 2195, 2195},
    // Every other number is shown as it is.
    {"Command7030", 0x7030, 0x7030},
    {"Usage5610", 0x5610, 0x5610},
};

class Display : public ::testing::TestWithParam<DisplayRow> {};

TEST_P(Display, ShowsItsNumber) {
  const DisplayRow& r = GetParam();
  // Starts at a failure value, so the check for 0 also proves that the call ran and returned
  // success.
  u32 rc = 1;
  // The five inserts all differ, so a value dropped or put in the wrong place changes a text that
  // uses it. The same set builds the expected text below.
  const XMSA inserts = xcsMakeInserts(7, 8, "one", "two", "three");
  const std::string shown =
      coretest::captureStderr([&] { rc = oooDisplayMessage(r.Received, inserts); });
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(shown, displayed(r.Shown, inserts));

}

INSTANTIATE_TEST_SUITE_P(Numbers, Display, ::testing::ValuesIn(kDisplayRows),
                         [](const auto& info) { return std::string(info.param.Name); });

// The work is done in a child process, so the changed environment and the started services do not
// reach the other tests.
TEST(DisplayCatalogue, MissingCatalogueShowsTheNumberAlone) {
  const std::string empty = vkmtest::dataRoot() + "/nolocale";
  // The result is ignored because a directory left by an earlier run serves as well.
  mkdir(empty.c_str(), 0755);
  const int status = vkmtest::runInChild([&] {
    // The environment is changed before xcsInitialize, so nothing read while the services start
    // can still lead to a real catalogue.
    setenv("VKM_LOCALE_ROOT", empty.c_str(), 1);
    unsetenv("NLSPATH");
    setenv("LANG", "C", 1);
    // As a command shows it: with the services started.
    HSUBPOOL own{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &own) == 0);
    u32 rc = 1;
    const std::string err = coretest::captureStderr(
        [&] { rc = oooDisplayMessage(zrc_CSPRC_Q_MGR_NAME_ERROR, xcsMakeInserts()); });
    CHILD_CHECK(rc == 0);
    // The parent sees only the child's exit status, so the text actually shown is printed here,
    // before the check that may end the child.
    if (err != "KTL7048\n") fprintf(stderr, "shown: [%s]\n", err.c_str());
    CHILD_CHECK(err == "KTL7048\n");
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// The log form translates the reason as the display does: 2035 becomes 0x20007077, which the log
// carries as KTL7077. The error stream must stay empty.
TEST(DisplayErrorLog, WritesTheQueueManagersLogAndPrintsNothing) {
  const std::string name = vkmtest::uniqueName("QMLOG");
  // The directories come first because the error log is written below them, in the errors
  // directory of this queue manager.
  ASSERT_EQ(zutAddMangledQMDirs(name.c_str(), vkmtest::dataRoot().c_str()), 0u);
  HSUBPOOL subpool{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, name.c_str(), nullptr, &subpool),
            0u);
  u32 rc = 1;
  const std::string err = coretest::captureStderr(
      [&] { rc = oooStoreMsgInErrLog(subpool, 2035, xcsMakeInserts()); });
  // The subpool is ended before any result is checked, so a failed expectation does not leave it
  // behind.
  xcsTerminate(subpool, xcsTERM_DESTROY);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(err, "");
  const std::string log =
      vkmtest::readFile(vkmtest::dataRoot() + "/qmgrs/" + name + "/errors/KTLERR01.LOG");
  EXPECT_NE(log.find("KTL7077"), std::string::npos) << log;
  vkmtest::removeTree(vkmtest::dataRoot() + "/qmgrs/" + name);
}

// Builds an object descriptor whose name is padded with blanks to the full field and has no
// terminating NUL. The name must be no longer than ObjectName, since it is copied by its own
// length.
LOS object(u32 type, const char* name) {
  LOS o{};
  memcpy(o.EyeCatcher, "LOS ", 4);
  o.Version = 1;
  o.ObjectType = type;
  memset(o.ObjectName, ' ', sizeof o.ObjectName);
  memcpy(o.ObjectName, name, strlen(name));
  return o;
}

struct KindRow {
  const char* Name;
  u32 Type;
  const char* Word;
};
// The last four types keep the queue's 1 in the low half and add one bit in the high half. That
// bit must change the word: 1 is "queue", but 0x10001 is "qlocal".
const KindRow kKinds[] = {
    {"Queue", 1, "queue"},          {"Process", 2, "process"},  {"QMgr", 4, "qmgr"},
    {"Catalogue", 32, "catalogue"}, {"Syncfile", 512, "syncfile"}, {"Namelist", 1024, "namelist"},
    {"Local", 0x10001, "qlocal"},   {"Remote", 0x20001, "qremote"}, {"Alias", 0x40001, "qalias"},
    {"Model", 0x80001, "qmodel"},
};

class ObjectKind : public ::testing::TestWithParam<KindRow> {};

// The object message with the text shows name, kind and text: "AB" and 46
// blanks is "AB"; the text is cut at its first blank.
TEST_P(ObjectKind, NamesNameKindAndText) {
  const KindRow& k = GetParam();
  LOS o = object(k.Type, "AB");
  // Must be a writable array, not a pointer to a literal: the call ends the text in place at its
  // first blank, turning "CUT HERE" into "CUT".
  char text[] = "CUT HERE";
  u32 rc = 1;
  const std::string err =
      coretest::captureStderr([&] { rc = oooDisplayObjMessage(0x7086, &o, text); });
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(err.find(std::string("The ") + k.Word + " AB could not be used (CUT)"),
            std::string::npos)
      << err;
  EXPECT_STREQ(text, "CUT");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ObjectKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// Type 3 is the sum of the queue's 1 and the process's 2, so this also shows that the low types
// are compared as whole values and not tested bit by bit.
TEST(ObjectMessage, UnknownTypeShowsNothing) {
  LOS o = object(3, "AB");
  // Starts at 0, the opposite of the success tests, so that the error expected below must come
  // from the call.
  u32 rc = 0;
  const std::string err =
      coretest::captureStderr([&] { rc = oooDisplayObjMessage(0x7086, &o, nullptr); });
  EXPECT_EQ(rc, lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(err, "");
}

// The cut belongs to message 0x7086. With 0x7085 the caller's buffer must come back unchanged,
// blanks included.
TEST(ObjectMessage, TextIsCutOnlyForItsOwnMessage) {
  LOS o = object(1, "SYSTEM.DEFAULT.LOCAL.QUEUE");
  char text[] = "KEPT WHOLE";
  coretest::captureStderr([&] { oooDisplayObjMessage(0x7085, &o, text); });
  EXPECT_STREQ(text, "KEPT WHOLE");
}

// ---------------------------------------------------------------------------
// The frame's close, through a command on the frame.

class Frame : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so run() can rely on root_ being set. The
  // root is made last, so a skipped test creates none.
  void SetUp() override {
    VKMTEST_SKIP_UNLESS_INSTALLATION_USER("the frame accepts root and the user vkm only");
    if (!cmdtest::vkm().Known()) GTEST_SKIP() << "no user vkm on this machine";
    root_ = std::make_unique<cmdtest::CommandRoot>(vkmtest::uniqueName("frame"));
  }
  // Each call starts a new process on the same root, so the loud and the quiet run of one test
  // share their directory.
  cmdtest::Outcome run(const std::vector<std::string>& args) {
    return cmdtest::runCommand(cmdtest::testProgram("cmdframe"), args, root_->path());
  }
  std::unique_ptr<cmdtest::CommandRoot> root_;
};

struct CloseRow {
  const char* Name;
  u32 Result;
  int Exit;
  u32 Shown;
};

// Exit is the low byte of the command number that the result maps to: 0x7010 gives 0x10, which is
// 16, and 2059 maps to 0x7028 and gives 40. Results without such a mapping end with 71, as 0x70FF
// does instead of 255. A new row needs both the status and the message number, since 0x7003, for
// one, is shown as 0x8106.
const CloseRow kCloseRows[] = {
    {"Success", 0, 0, 0x8001},
    {"BeingCreated", 0x7003, 3, 0x8106},
    {"Running", 0x7005, 5, zrc_CSPRC_Q_MGR_RUNNING},
    {"BeingDeleted", 0x7007, 7, 0x8109},
    {"Exists", 0x7008, 8, zrc_CSPRC_Q_MGR_ALREADY_EXISTS},
    {"NotDefined", 0x7010, 16, zrc_CSPRC_Q_MGR_DOES_NOT_EXIST},
    {"TriggerInterval", 0x7012, 18, 0x20007012},
    {"DeadLetter", 0x7013, 19, 0x20007013},
    {"Transmission", 0x7014, 20, 0x20007014},
    {"Handles", 0x7015, 21, 0x20007015},
    {"Uncommitted", 0x7016, 22, 0x20007016},
    {"InUse", lrcE_S_Q_MGR_STOPPED, 24, lrcE_S_Q_MGR_STOPPED},
    {"NotRemoved", 0x7021, 33, 0x20007021},
    {"TraceArguments", lrcE_CSPRC_INVALID_ARGUMENTS, 36, lrcE_CSPRC_INVALID_ARGUMENTS},
    {"Description", 0x7025, 37, 0x20007025},
    {"NotAvailable", 2059, 40, zrc_CSPRC_Q_MGR_NOT_AVAILABLE},
    {"KernelNotAvailable", lrcE_Q_MGR_NOT_AVAILABLE, 40, zrc_CSPRC_Q_MGR_NOT_AVAILABLE},
    {"Ending", 0x7031, 49, zrc_CSPRC_Q_MGR_STOPPING},
    {"Stopping", 2162, 49, zrc_CSPRC_Q_MGR_STOPPING},
    {"KernelStopping", lrcE_Q_MGR_STOPPING, 49, zrc_CSPRC_Q_MGR_STOPPING},
    {"Storage", 2071, 69, zrc_CSPRC_STORAGE_NOT_AVAILABLE},
    {"KernelStorage", lrcE_STORAGE_NOT_AVAILABLE, 69, zrc_CSPRC_STORAGE_NOT_AVAILABLE},
    {"KernelUnexpected", lrcE_UNEXPECTED_ERROR, 71, zrc_CSPRC_UNEXPECTED_ERROR},
    {"Reason2195", 2195, 71, zrc_CSPRC_UNEXPECTED_ERROR},
    {"FirstCommandNumber", 0x7001, 1, 0x20007001},
    // Exit 71 for a result of 0x5001 or more that is not of the kernel
    // family: the result is a message of its own and is shown itself.
    {"Unexpected", 0x7047, 71, 0x7047},
    {"StopCode", xecSTOP, 71, xecSTOP},
    {"PastTheCommandRange", 0x70FF, 71, 0x70FF},
    {"OwnMessage", 0x20005617, 71, 0x20005617},
    {"BadName", 0x7048, 72, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {"Reason2058", 2058, 72, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {"Kernel2058", lrcE_Q_MGR_NAME_ERROR, 72, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {"LogPath", 0x7064, 100, lrcE_S_LOG_LOCATION_INVALID},
    {"DefaultNotSet", 0x7069, 105, lrcE_QMCREATE_BUT_NOT_DEF},
    {"DefaultNotRemoved", lrcE_QMDELETE_BUT_NOT_DEF, 112, lrcE_QMDELETE_BUT_NOT_DEF},
    {"LogValue", 0x7073, 115, 0x20007073},
    {"NotAuthorized", 2035, 119, 0x20007077},
    {"KernelNotAuthorized", lrcE_NOT_AUTHORIZED, 119, 0x20007077},
    {"UnknownObject", 2085, 133, 0x20007085},
    {"KernelUnknownObject", lrcE_UNKNOWN_OBJECT_NAME, 133, 0x20007085},
};

// Takes the parameter through WithParamInterface because Frame already brings the test base class.
// Frame's skips therefore apply to every row.
class FrameClose : public Frame, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(FrameClose, EndsWithTheExitCodeAndItsMessage) {
  const CloseRow& r = GetParam();
  // Sixteen bytes are enough: the longest text is "0x", eight digits and the NUL. Zero is written
  // as plain "0", without the prefix.
  char result[16];
  snprintf(result, sizeof result, "%#x", r.Result);
  const cmdtest::Outcome loud = run({result});
  EXPECT_EQ(loud.Exit(), r.Exit) << loud.Err;
  // Number 1 is the unmapped result, but where the result is shown itself.
  const bool itself = r.Exit == 71 && r.Result >= 0x5001 && (r.Result & 0x00800000) == 0;
  // The first insert follows the rule above. For 0x7047 it is 0, as the number is at least 0x5001
  // and lacks the bit 0x00800000. For 2195, which also exits with 71, it is 2195, since that lies
  // below 0x5001.
  EXPECT_EQ(loud.Err, displayed(r.Shown,
                                xcsMakeInserts(itself ? 0 : r.Result, 0, nullptr, nullptr,
                                               "QMFRAME"),
                                false));
  // Quiet: the same status, nothing shown.
  const cmdtest::Outcome quiet = run({"-z", result});
  EXPECT_EQ(quiet.Exit(), r.Exit);
  EXPECT_EQ(quiet.Err, "");
}

INSTANTIATE_TEST_SUITE_P(Results, FrameClose, ::testing::ValuesIn(kCloseRows),
                         [](const auto& info) { return std::string(info.param.Name); });

// 0x20800893 has the bit 0x00800000 set and so is not shown as a message of its own. Its code must
// still reach the user, and only the digits are searched for, so the wording around them is free
// to change.
TEST_F(Frame, UnexpectedFailureNamesTheCode) {
  const cmdtest::Outcome o = run({"0x20800893"});
  EXPECT_EQ(o.Exit(), 71);
  // The unmapped result is number 1 of 0x20008101, shown in hexadecimal.
  EXPECT_NE(o.Err.find("20800893"), std::string::npos) << o.Err;
}

TEST_F(Frame, ArgumentErrorIsFollowedByTheUsage) {
  const cmdtest::Outcome o = run({"-y"});
  EXPECT_EQ(o.Exit(), 39);
  // The message names the program by the path it was started with, so this must be the same path
  // that run() uses.
  const std::string program = cmdtest::testProgram("cmdframe");
  EXPECT_EQ(o.Err, displayed(lrcE_CSPRC_INVALID_OPTION,
                             xcsMakeInserts(0x7027, 0, "-y", program.c_str(), "QMFRAME")) +
                       displayed(0x5600) + displayed(0x5601) + displayed(0x5602));
  // Quiet: neither the message nor the usage.
  const cmdtest::Outcome quiet = run({"-z", "-y"});
  // The status still tells the caller what went wrong: 39 is 0x27, the low byte of 0x7027.
  EXPECT_EQ(quiet.Exit(), 39);
  EXPECT_EQ(quiet.Err, "");
}

// The whole output is compared, so neither an error line before the usage nor the usual success
// message 0x8001 after it may appear.
TEST_F(Frame, QuestionMarkAloneShowsTheUsageAndSucceeds) {
  const cmdtest::Outcome o = run({"?"});
  EXPECT_EQ(o.Exit(), 0);
  EXPECT_EQ(o.Err, displayed(0x5600) + displayed(0x5601) + displayed(0x5602));
}

// The signal must not kill the process: it ends normally, with the same status and message as the
// StopCode row, where the command returns xecSTOP itself.
TEST_F(Frame, SynchronousSignalEndsWithTheStopCode) {
  const cmdtest::Outcome o = run({"-segv"});
  EXPECT_EQ(o.Exit(), 71) << o.Err;
  EXPECT_EQ(o.Err, displayed(xecSTOP, xcsMakeInserts(0, 0, nullptr, nullptr, "QMFRAME")));
}

// Run as root, the frame gives root up for good: every id is vkm's.
TEST_F(Frame, RootBecomesTheInstallationUserForGood) {
  VKMTEST_SKIP_UNLESS_ROOT("only root gives itself up");
  const cmdtest::Ids v = cmdtest::vkm();
  const cmdtest::Outcome o = run({"-ids"});
  // The checks below read the command's output, which means nothing if the command failed.
  ASSERT_EQ(o.Exit(), 0) << o.Err;
  const std::string u = std::to_string(v.Uid), g = std::to_string(v.Gid);
  // The four numbers are the real, effective, saved and file-system ids. A saved id still at 0
  // would let the process become root again, so all four must match.
  EXPECT_NE(o.Out.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u), std::string::npos) << o.Out;
  EXPECT_NE(o.Out.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g), std::string::npos) << o.Out;
  // The supplementary groups are vkm's own, not root's.
  EXPECT_EQ(o.Out.find("Groups:\t0"), std::string::npos) << o.Out;
}

// ---------------------------------------------------------------------------
// Who may run the commands: a local user outside the installation gets 119
// with 0x20007077 from the frame and from both trace commands, and nothing
// is read or made.

struct Refused {
  const char* Name;
  // Chooses between the test program and an installed command, and with it the expected inserts.
  bool Frame;
  const char* Program;
  std::vector<std::string> Args;
};

// Not built on Frame, whose set-up skips the very users this test needs.
class Identity : public ::testing::TestWithParam<Refused> {};

TEST_P(Identity, OutsiderIsRefused) {
  const Refused& r = GetParam();
  cmdtest::Ids as;
  // Root runs the command as an outsider. Any other user can only run it as itself, so the test
  // makes sense only if that user is outside the installation, and then the ids stay unset.
  if (geteuid() == 0) {
    as = cmdtest::outsider();
    if (!as.Known()) GTEST_SKIP() << "no user outside the installation";
  } else if (vkmtest::inInstallation()) {
    GTEST_SKIP() << "runs as root or as a user outside the installation";
  }
  cmdtest::CommandRoot root(vkmtest::uniqueName("who"));
  const std::string program =
      r.Frame ? cmdtest::testProgram(r.Program) : cmdtest::binProgram(r.Program);
  const cmdtest::Outcome o = cmdtest::runCommand(program, r.Args, root.path(), {}, as);
  EXPECT_EQ(o.Exit(), 119) << o.Err;
  // The frame passes the reason 2035 and its own name as inserts; the trace commands show the
  // message without any.
  EXPECT_EQ(o.Err, r.Frame ? displayed(0x20007077, xcsMakeInserts(2035, 0, nullptr, nullptr,
                                                                     "QMFRAME"))
                           : displayed(0x20007077));
  EXPECT_EQ(root.madeFiles(), std::vector<std::string>{});
  // No trace lock or control area was made for the root.
  const std::string errors = root.path() + "/errors";
  // With flags of 0 these calls only look up the key and create nothing, so a negative result
  // means that no semaphore set or shared segment exists for it.
  EXPECT_LT(semget(xcsFtok(errors.c_str(), 'S'), 0, 0), 0);
  EXPECT_LT(shmget(xcsFtok(errors.c_str(), 'M'), 0, 0), 0);
}

// The arguments are not the cause of the refusal: for a permitted user, the frame's "0" ends with
// exit 0, as the Success row shows.
INSTANTIATE_TEST_SUITE_P(
    Commands, Identity,
    ::testing::Values(Refused{"Frame", true, "cmdframe", {"0"}},
                      Refused{"TraceOn", false, "qmtraceon", {"-e"}},
                      Refused{"TraceOff", false, "qmtraceoff", {"-a"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
