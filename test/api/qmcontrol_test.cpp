// The queue manager control functions: the default queue manager and a
// queue manager's details from the machine ini file, and the start of a
// queue manager through the start command of the install root, which a
// stand-in of the test's own plays here: it writes the arguments it got,
// one a line, and ends with the exit code the test chose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api_support.h"
#include "lpi.h"
#include "subpool_support.h"
#include "zutrc.h"

namespace {

std::string vksPath() { return vkmtest::dataRoot() + "/vks.ini"; }

// How often text appears in the machine's error log.
int inErrorLog(const std::string& text) {
  int n = 0;
  for (const char* f : {"/errors/KTLERR01.LOG", "/errors/KTLERR02.LOG"}) {
    const std::string log = vkmtest::readFile(vkmtest::dataRoot() + f);
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  }
  return n;
}

class QMControl : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apitest::kConversionInstalled);
    sptest::PrivateSubpool::SetUp();
    vks_ = vkmtest::readFile(vksPath());
  }
  void TearDown() override {
    std::ofstream(vksPath(), std::ios::trunc) << vks_;
    dropInstall();
    sptest::PrivateSubpool::TearDown();
  }
  void dropInstall() {
    if (install_.empty()) return;
    unsetenv("VKM_INSTALL_ROOT");
    vkmtest::removeTree(install_);
    install_.clear();
  }
  void machineIni(const std::string& text) { std::ofstream(vksPath(), std::ios::trunc) << text; }

  // An install root whose bin holds the stand-in start command; the
  // install root of this process from now on.
  void standIn(int exitCode) {
    install_ = vkmtest::dataRoot() + "/" + vkmtest::uniqueName("inst");
    ASSERT_EQ(mkdir(install_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((install_ + "/bin").c_str(), 0755), 0);
    const std::string program = install_ + "/bin/qmlaunch";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >" << args()
                           << "\nexit " << exitCode << "\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    setenv("VKM_INSTALL_ROOT", install_.c_str(), 1);
  }
  std::string args() const { return install_ + "/args"; }

  std::string vks_;
  std::string install_;
};

std::string outcome(VKLONG cc, VKLONG rc) { return std::to_string(cc) + "/" + std::to_string(rc); }

TEST_F(QMControl, TheDefaultQueueManagerOfTheMachineIniFile) {
  struct Row {
    const char* Stanza;
    xcsRC Result;
    const char* Name;
    int Invalid, Unknown;  // messages 7076 and 7075 added
  };
  const Row rows[] = {
      {"DefaultQueueManager:\n   Name=SALES.QM\n", 0, "SALES.QM", 0, 0},
      {"DefaultQueueManager:\n   Name=\n", 0, "", 1, 0},
      {"DefaultQueueManager:\n   Colour=Blue\n   Name=PAY\n", 0, "PAY", 0, 1},
      // At most 48 characters of a longer name.
      {"DefaultQueueManager:\n   Name=NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\n", 0,
       "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", 0, 0},
      {"AllQueueManagers:\n   DefaultPrefix=/var/x\n", lrcW_KEY_NOT_FOUND, nullptr, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Stanza);
    machineIni(r.Stanza);
    const int invalid = inErrorLog("KTL7076"), unknown = inErrorLog("KTL7075");
    char buffer[49];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(lpiGetDefaultQmgrName(buffer), r.Result);
    if (r.Name != nullptr) {
      // NUL-padded to 48, never past it.
      EXPECT_EQ(std::string(buffer, strnlen(buffer, 48)), std::string(r.Name).substr(0, 48));
      EXPECT_EQ(std::string(buffer + strlen(r.Name), 48 - strlen(r.Name)),
                std::string(48 - strlen(r.Name), '\0'));
      EXPECT_EQ(buffer[48], '#');
    } else {
      EXPECT_EQ(buffer[0], '#');  // untouched
    }
    EXPECT_EQ(inErrorLog("KTL7076") - invalid, r.Invalid);
    EXPECT_EQ(inErrorLog("KTL7075") - unknown, r.Unknown);
  }
  unlink(vksPath().c_str());
  char buffer[49] = "#";
  EXPECT_EQ(lpiGetDefaultQmgrName(buffer), lrcW_INI_FILE_NOT_FOUND);
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(QMControl, AQueueManagersDetails) {
  const std::string root = vkmtest::dataRoot();
  machineIni("QueueManager:\n   Name=PAY.QM\n   Prefix=" + root + "\n   Directory=PAY!QM\n" +
             "QueueManager:\n   Name=HALF\n   Directory=HALF\n");
  struct Row {
    const char* QMName;  // 48 characters, blank-padded
    const char* Name;
    xcsRC Result;
    const char* Directory;
  };
  const Row rows[] = {
      {"PAY.QM", nullptr, 0, "PAY!QM"},
      {nullptr, "PAY.QM", 0, "PAY!QM"},
      {"OTHER", "PAY.QM", 0, "PAY!QM"},  // the name goes first
      {"NOBODY", nullptr, lrcE_Q_MGR_NOT_AVAILABLE, ""},
      {nullptr, nullptr, lrcE_Q_MGR_NOT_AVAILABLE, nullptr},  // no default prefix
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.QMName != nullptr ? r.QMName : "-") + "/" +
                 (r.Name != nullptr ? r.Name : "-"));
    char qm[48];
    memset(qm, ' ', sizeof qm);
    if (r.QMName != nullptr) memcpy(qm, r.QMName, strlen(r.QMName));
    char directory[49] = "", prefix[4096] = "";
    EXPECT_EQ(lpiObtainQMDetails(r.QMName != nullptr ? qm : nullptr, r.Name, directory, prefix),
              r.Result);
    if (r.Result == 0) {
      EXPECT_EQ(std::string(directory), r.Directory);
      EXPECT_EQ(std::string(prefix), root);
    }
  }
  // The default prefix once the machine has one.
  machineIni("AllQueueManagers:\n   DefaultPrefix=" + root + "\n");
  char prefix[4096] = "";
  EXPECT_EQ(lpiObtainQMDetails(nullptr, nullptr, nullptr, prefix), 0u);
  EXPECT_EQ(std::string(prefix), root);
}

// The start command runs from the install root's bin with "-z" and the
// name, or "-z" alone for a blank name, and its exit code maps back to the
// reason it stands for.
TEST_F(QMControl, StartRunsTheStartCommandAndMapsItsExit) {
  struct Row {
    const char* QMName;
    int Exit;
    const char* Args;  // as the stand-in wrote them; null: not run
    VKLONG CompCode, Reason;
  };
  const Row rows[] = {
      {"", 0, "[-z]\n", 0, 0},
      {"PAY.QM", 0, "[-z]\n[PAY.QM]\n", 0, 0},
      {"PAY.QM", 5, "[-z]\n[PAY.QM]\n", 2, static_cast<VKLONG>(zrc_CSPRC_Q_MGR_RUNNING)},
      {"PAY.QM", 0x48, "[-z]\n[PAY.QM]\n", 2, static_cast<VKLONG>(zrc_CSPRC_Q_MGR_NAME_ERROR)},
      {"BAD NAME", 0, nullptr, 2, VKRC_Q_MGR_NAME_ERROR},
      {"A;B", 0, nullptr, 2, VKRC_Q_MGR_NAME_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.QMName) + " exit " + std::to_string(r.Exit));
    standIn(r.Exit);
    char qm[48];
    memset(qm, ' ', sizeof qm);
    memcpy(qm, r.QMName, strlen(r.QMName));
    VKLONG cc = -7, rc = -7;
    lpiStartQM(qm, &cc, &rc);
    EXPECT_EQ(outcome(cc, rc), outcome(r.CompCode, r.Reason));
    if (r.Args != nullptr) {
      EXPECT_EQ(vkmtest::readFile(args()), r.Args);
    } else {
      EXPECT_NE(access(args().c_str(), F_OK), 0);
    }
    dropInstall();
  }
}

// The name reaches the program as one argument, whatever it holds: no
// shell reads it.
TEST_F(QMControl, TheStartCommandGetsTheNameAsOneArgument) {
  standIn(0);
  const std::string marker = install_ + "/made";
  const std::string name = "X;touch " + marker + " $(touch " + marker + ")";
  VKLONG cc = -7, rc = -7;
  zstExecqmlaunch(name.c_str(), &cc, &rc);
  EXPECT_EQ(outcome(cc, rc), "0/0");
  EXPECT_EQ(vkmtest::readFile(args()), "[-z]\n[" + name + "]\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // No start command in the install root: unexpected.
  unlink((install_ + "/bin/qmlaunch").c_str());
  zstExecqmlaunch("", &cc, &rc);
  EXPECT_EQ(outcome(cc, rc), "2/2195");
}

}  // namespace
