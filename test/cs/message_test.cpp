// Messages and error logs: building texts from the catalogue (inserts,
// types, layout, truncation, missing messages and catalogues), the error-log
// entry and its rotation, the destinations, and the yes/no question.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

using vkmtest::errorsDir;
const std::string kBuiltCatalogueRoot = VKM_TEST_BINARY_DIR "/locale";

std::string logName(int n) { return errorsDir() + "/KTLERR0" + std::to_string(n) + ".LOG"; }

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void removeLogs() {
  for (int n = 1; n <= 4; ++n) unlink(logName(n).c_str());
}

// The files of dir other than first-failure records (a thread without a
// thread block that displays a message also writes one).
std::vector<std::string> logFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && strstr(e->d_name, ".FDC") == nullptr) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Makes a catalogue of our own from gencat source lines under a new locale
// root and returns that root.
std::string makeCatalogue(const std::string& tag, const std::string& lines) {
  std::string root = vkmtest::dataRoot() + "/cat-" + tag;
  std::string dir = root + "/C/LC_MESSAGES";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/C").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  writeFile(dir + "/ktl.msg", "$quote \"\n$set 1\n" + lines);
  unlink((dir + "/ktl.cat").c_str());
  std::string cmd = "gencat " + dir + "/ktl.cat " + dir + "/ktl.msg";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return root;
}

struct Got {
  xcsRC rc;
  std::string text, explanation, action;
};

Got get(u32 id, u32 type, XMSA in = xcsMakeInserts(), bool wantExplanation = true,
        bool wantAction = true, u32 length = 6000) {
  std::vector<char> buf(length + 16, '#');
  char* e = nullptr;
  char* a = nullptr;
  Got g;
  g.rc = xcsGetMessage(id, type, in, buf.data(), length, wantExplanation ? &e : nullptr,
                       wantAction ? &a : nullptr);
  g.text = buf.data();
  if (e != nullptr) g.explanation = e;
  if (a != nullptr) g.action = a;
  for (u32 i = length; i < length + 16; ++i) EXPECT_EQ(buf[i], '#') << "written past the buffer";
  return g;
}

// Every test starts from the built catalogue, no NLSPATH and no logs.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_LOCALE_ROOT", kBuiltCatalogueRoot.c_str(), 1);
    unsetenv("NLSPATH");
    unsetenv("VKMAXERRORLOGSIZE");
    removeLogs();
  }
  void TearDown() override { removeLogs(); }
};

class Display : public Messages {
 protected:
  void SetUp() override {
    Messages::SetUp();
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                            &subpool_),
              0u);
  }
  void TearDown() override {
    EXPECT_EQ(xcsTerminate(subpool_, xcsTERM_PRIVATE), 0u);
    Messages::TearDown();
  }
  HSUBPOOL subpool_{};
};

const char kPdcrAction[] =
    "Use the standard facilities supplied with your system to record the problem\n"
    "identifier, and to save the generated output files. Contact your Orvane support\n"
    "center.  Do not discard these files until the problem has been resolved.\n";

// ---------------------------------------------------------------------------
// Building a message.
// ---------------------------------------------------------------------------

TEST_F(Messages, InsertsAreReplacedLeftToRightAndNotRescanned) {
  std::string root = makeCatalogue(
      "inserts", "1 \"819\"\n7001 \"a=%1 b=%2 c=%3|%4|%5 id=%6 ha=%7 hb=%8 %9 %%1 100% &X\"\n");
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  Got g = get(0x20007001, xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE,
              xcsMakeInserts(0xFFFFFFFF, 255, "x%1y", nullptr, "z"), false, false);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.text, "a=-1 b=255 c=x%1y||z id=20007001 ha=FFFFFFFF hb=FF %9 %-1 100% &X");
}

// A list of inserts that ends a sentence ends at its last insert that is
// not empty; an empty insert inside a sentence stays as it is.
TEST_F(Messages, ListOfInsertsEndsAtItsLastNonEmptyInsert) {
  std::string root = makeCatalogue("lists", "1 \"819\"\n7003 \"are %1, %3, %4 and %5. Then %4 on.\"\n");
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  struct Case {
    const char* c1;
    const char* c2;
    const char* c3;
    const char* text;
  };
  const Case cases[] = {
      {"a", "b", "c", "are 7, a, b and c. Then b on."},
      {"a", "b", nullptr, "are 7, a, b. Then b on."},
      {"a", nullptr, nullptr, "are 7, a. Then  on."},
      {nullptr, nullptr, nullptr, "are 7. Then  on."},
      {"a", nullptr, "c", "are 7, a,  and c. Then  on."},
  };
  for (const Case& c : cases) {
    Got g = get(0x20007003, xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE,
                xcsMakeInserts(7, 0, c.c1, c.c2, c.c3), false, false);
    EXPECT_EQ(g.text, c.text) << (c.c3 ? c.c3 : "(none)");
  }
}

TEST_F(Messages, PrefixFollowsTheType) {
  Got with = get(0x20006118, xcsMSG_PREFIX, xcsMakeInserts(0x20806074), false, false);
  EXPECT_EQ(with.rc, 0u);
  EXPECT_EQ(with.text, "KTL6118: An unexpected return code 20806074 was received.\n");
  Got without = get(0x20006118, xcsMSG_NO_PREFIX, xcsMakeInserts(0x20806074), false, false);
  EXPECT_EQ(without.text, "An unexpected return code 20806074 was received.\n");
}

TEST_F(Messages, CodeWithoutMessageKeepsItsPrefixAndId) {
  // 0x20806074 carries the no-message bit: the text of 6090 is shown under
  // the code's own number, and that is not a substitution.
  Got g = get(0x20806074, xcsMSG_PREFIX, xcsMakeInserts(5), false, false);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.text.rfind("KTL6074: No message text is available for code 20806074;", 0), 0u)
      << g.text;
  Got plain = get(0x20806074, xcsMSG_NO_PREFIX, xcsMakeInserts(5), false, false);
  EXPECT_EQ(plain.text.rfind("No message text", 0), 0u) << plain.text;
}

TEST_F(Messages, PartsFollowTheOutPointers) {
  Got all = get(0x40406109, xcsMSG_NO_PREFIX | xcsMSG_BREAK_LINES);
  EXPECT_EQ(all.rc, 0u);
  EXPECT_EQ(all.text, "An internal Halvoren error has occurred.\n");
  EXPECT_EQ(all.explanation,
            "An error has been detected, and the Halvoren error recording routine has been\n"
            "called.\n");
  EXPECT_EQ(all.action, kPdcrAction);

  Got two = get(0x40406109, xcsMSG_NO_PREFIX, xcsMakeInserts(), true, false);
  EXPECT_EQ(two.text, "An internal Halvoren error has occurred.\n");
  EXPECT_FALSE(two.explanation.empty());

  // A text without separators gives empty explanation and action.
  Got one = get(0x00006160, xcsMSG_NO_PREFIX);
  EXPECT_EQ(one.text, "EXPLANATION:\n");
  EXPECT_EQ(one.explanation, "");
  EXPECT_EQ(one.action, "");
}

TEST_F(Messages, LayoutMatchesTheFixedTextsOfTheSignalHandler) {
  // The catalogue's 6183 laid out at 79 columns gives exactly the lines the
  // handler route writes without a catalogue.
  Got g = get(0x10006183, xcsMSG_PREFIX | xcsMSG_BREAK_LINES, xcsMakeInserts(1234));
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.text, "KTL6183: An internal Halvoren error has occurred.\n");
  EXPECT_EQ(g.explanation,
            "An error has been detected, and the Halvoren error recording routine has been\n"
            "called. The failing process is process 1234.\n");
  EXPECT_EQ(g.action, kPdcrAction);
}

TEST_F(Messages, ControlsAndLineBreaking) {
  std::string longWords;
  for (int i = 0; i < 30; ++i) longWords += "word" + std::to_string(i) + " ";
  longWords += "end";
  std::string root = makeCatalogue(
      "layout", "1 \"819\"\n7002 \"one&N two&P three & four&Nfive&Q six\"\n7003 \"&B " +
                    longWords + "\"\n7004 \"" + longWords + "\"\n7005 \"" +
                    std::string(100, 'x') + "\"\n");
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  const u32 t = xcsMSG_NO_PREFIX | xcsMSG_BREAK_LINES;

  // The controls take their blank with them; "& ", "&N" without a blank and
  // other letters are ordinary characters.
  EXPECT_EQ(get(0x7002, t, xcsMakeInserts(), false, false).text,
            "one\ntwo\n\nthree & four&Nfive&Q six\n");

  // &B: continuation lines are indented by two blanks; no line passes 79.
  std::string b = get(0x7003, t, xcsMakeInserts(), false, false).text;
  ASSERT_EQ(b[0], '\n');
  size_t start = 1;
  int lines = 0;
  for (size_t nl; (nl = b.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    std::string line = b.substr(start, nl - start);
    EXPECT_LE(line.size(), 79u) << line;
    if (lines > 0) {
      EXPECT_EQ(line.rfind("  word", 0), 0u) << line;
    }
  }
  EXPECT_GE(lines, 3);

  // Without bit 0x8 nothing is broken.
  EXPECT_EQ(get(0x7004, xcsMSG_NO_PREFIX, xcsMakeInserts(), false, false).text,
            longWords + "\n");
  // A line without a blank cannot be broken.
  EXPECT_EQ(get(0x7005, t, xcsMakeInserts(), false, false).text, std::string(100, 'x') + "\n");
}

TEST_F(Messages, TypesAndBuffersAreChecked) {
  char buf[64];
  struct Case {
    u32 type;
    xcsRC rc;
  } cases[] = {{0, xecE_E_INVALID_CONTROL},         {1, xecE_E_INVALID_CONTROL},
               {0x20 | 2, xecE_E_INVALID_CONTROL},  {2, 0},
               {3, 0},                               {2 | 4 | 8 | 0x10, 0},
               {3 | 4, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(xcsGetMessage(0x00006161, c.type, xcsMakeInserts(), buf, sizeof buf, nullptr,
                            nullptr),
              c.rc)
        << "type " << c.type;
  }
  EXPECT_EQ(xcsGetMessage(0x6161, 3, xcsMakeInserts(), nullptr, 10, nullptr, nullptr),
            xecE_E_INVALID_BUFFLEN);
  EXPECT_EQ(xcsGetMessage(0x6161, 3, xcsMakeInserts(), buf, 0, nullptr, nullptr),
            xecE_E_INVALID_BUFFLEN);
  // Bit 0x4 removes the final newline that is otherwise added.
  EXPECT_EQ(get(0x6161, 3 | 4).text, "ACTION:");
  EXPECT_EQ(get(0x6161, 3).text, "ACTION:\n");
}

TEST_F(Messages, TextIsCutToTheBuffer) {
  const std::string full = "KTL6118: An unexpected return code 20806074 was received.\n";
  for (u32 length : {1u, 2u, 9u, 20u, static_cast<u32>(full.size())}) {
    Got g = get(0x20006118, xcsMSG_PREFIX, xcsMakeInserts(0x20806074), false, false, length);
    EXPECT_EQ(g.rc, xecE_W_TEXT_TRUNCATED) << length;
    EXPECT_EQ(g.text, full.substr(0, length - 1)) << length;
  }
  Got fits = get(0x20006118, xcsMSG_PREFIX, xcsMakeInserts(0x20806074), false, false,
                 static_cast<u32>(full.size() + 1));
  EXPECT_EQ(fits.rc, 0u);
  EXPECT_EQ(fits.text, full);

  // A long insert is cut as well, and the parts asked for point at empty
  // texts when they did not fit.
  std::string big(300, 'c');
  Got g = get(0x20006119, xcsMSG_PREFIX, xcsMakeInserts(2, 0, big.c_str()), true, true, 100);
  EXPECT_EQ(g.rc, xecE_W_TEXT_TRUNCATED);
  EXPECT_EQ(g.text.size(), 99u);
  EXPECT_EQ(g.explanation, "");
  EXPECT_EQ(g.action, "");
}

TEST_F(Messages, MissingMessagesUseMessage6090) {
  // A number the catalogue lacks, and one with hexadecimal digits A-F that
  // no catalogue number can stand for, are both shown the same way.
  for (u32 id : {0x20007777u, 0x2000610Au}) {
    Got g = get(id, xcsMSG_PREFIX, xcsMakeInserts(1, 2, "a", "b", "c"), false, false);
    char expect[160];
    snprintf(expect, sizeof expect,
             "KTL%04X: No message text is available for code %X; its inserts are 1, 2, a, b "
             "and c.\n",
             id & 0xFFFF, id);
    EXPECT_EQ(g.rc, xecE_W_DEFAULT_TEXT_SUBSTITUTED);
    EXPECT_EQ(g.text, expect);
  }
  // The CCSID in message 1 is not a message.
  EXPECT_EQ(get(0x00000001, xcsMSG_NO_PREFIX).rc, xecE_W_DEFAULT_TEXT_SUBSTITUTED);
}

TEST_F(Messages, MissingMessageAndMissing6090GiveTheBuiltInText) {
  std::string root = makeCatalogue("no6090", "1 \"819\"\n7001 \"x\"\n");
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  Got g = get(0x20007777, xcsMSG_PREFIX, xcsMakeInserts(3, 4, "one"), false, false);
  EXPECT_EQ(g.rc, xecE_W_DEFAULT_TEXT_SUBSTITUTED);
  EXPECT_EQ(g.text,
            "KTL7777: Halvoren was unable to display an error message for message id "
            "hexadecimal 20007777, with inserts 3, 4, one.\n");
}

TEST_F(Messages, NoCatalogueGivesTheFallbackText) {
  // Neither the locale root, NLSPATH nor the working directory holds a
  // usable catalogue; a catalogue without a CCSID does not count.
  std::string bad = makeCatalogue("noccsid", "1 \"abc\"\n6118 \"text\"\n");
  int status = vkmtest::runInChild([&] {
    std::string empty = vkmtest::dataRoot() + "/empty-cwd";
    mkdir(empty.c_str(), 0755);
    if (chdir(empty.c_str()) != 0) return 10;
    setenv("VKM_LOCALE_ROOT", bad.c_str(), 1);
    setenv("NLSPATH", (empty + "/%N").c_str(), 1);
    for (const char* lang : {"C", "en_US"}) {
      setenv("LANG", lang, 1);
      Got g = get(0x20006118, xcsMSG_PREFIX, xcsMakeInserts(5, 0, "abc"), true, true);
      if (g.rc != xecE_E_MSG_FILE_NOT_LOADED) return 1;
      if (g.text !=
          "KTL6118: Halvoren was unable to open a message catalog to display an error message "
          "for message id hexadecimal 20006118, with inserts 5, 0, abc.\n") {
        fprintf(stderr, "got [%s]\n", g.text.c_str());
        return 2;
      }
      if (!g.explanation.empty() || !g.action.empty()) return 3;
    }
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST_F(Messages, CatalogueFoundThroughNlspathAndWorkingDirectory) {
  std::string root = makeCatalogue("nls", "1 \"819\"\n6161 \"FROM NLSPATH\"\n");
  std::string cwdRoot = makeCatalogue("cwd", "1 \"819\"\n6161 \"FROM CWD\"\n");
  int status = vkmtest::runInChild([&] {
    setenv("VKM_LOCALE_ROOT", (vkmtest::dataRoot() + "/none").c_str(), 1);
    setenv("LANG", "en_US", 1);
    setenv("NLSPATH", (root + "/C/LC_MESSAGES/%N").c_str(), 1);
    if (get(0x6161, 3).text != "FROM NLSPATH\n") return 1;
    unsetenv("NLSPATH");
    if (chdir((cwdRoot + "/C/LC_MESSAGES").c_str()) != 0) return 2;
    if (get(0x6161, 3).text != "FROM CWD\n") return 3;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// The catalogue found is used again by later calls only while it is the
// one the search would find: a catalogue made anew under the same name, or
// another locale root, is read by the next call.
TEST_F(Messages, ALaterCallReadsTheCatalogueTheSearchFindsNow) {
  auto text = [](const char* t) { return std::string("1 \"819\"\n6161 \"") + t + "\"\n"; };
  const std::string root = makeCatalogue("again", text("FIRST"));
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  EXPECT_EQ(get(0x6161, 3).text, "FIRST\n");
  EXPECT_EQ(get(0x6161, 3).text, "FIRST\n");
  EXPECT_EQ(makeCatalogue("again", text("REMADE")), root);
  EXPECT_EQ(get(0x6161, 3).text, "REMADE\n");
  setenv("VKM_LOCALE_ROOT", makeCatalogue("other", text("OTHER ROOT")).c_str(), 1);
  EXPECT_EQ(get(0x6161, 3).text, "OTHER ROOT\n");
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  EXPECT_EQ(get(0x6161, 3).text, "REMADE\n");
}

TEST_F(Messages, CopyrightNotice) {
  char buf[200];
  EXPECT_EQ(xcsGetCopyright(buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf), "Halvoren for Linux. Copyright (C) Orvane. All rights reserved.\n");
}

// ---------------------------------------------------------------------------
// The error log.
// ---------------------------------------------------------------------------

std::string entryBody6118() {
  return "KTL6118: An unexpected return code 20806074 was received.\n"
         "\n"
         "EXPLANATION:\n"
         "A service returned a code its caller does not handle.\n"
         "ACTION:\n" +
         std::string(kPdcrAction) + std::string(79, '-') + "\n";
}

TEST_F(Display, EntryHasDateLineExplanationAndAction) {
  ASSERT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(0x20806074),
                                        xcsDEST_LOG_4),
            0u);
  std::string log = vkmtest::readFile(logName(1));
  char date[128], time[128];
  ASSERT_EQ(xcsQueryDateTime2(1, date, time, sizeof date, sizeof time), 0u);
  size_t nl = log.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string dateLine = log.substr(0, nl);
  // "%x " a blank and "%X ": the date of today and some time.
  EXPECT_EQ(dateLine.rfind(std::string(date) + " ", 0), 0u) << dateLine;
  EXPECT_EQ(dateLine.size(), strlen(date) + 1 + strlen(time)) << dateLine;
  EXPECT_EQ(log.substr(nl + 1), entryBody6118());
}

// The root's trace lock and area are keyed on its errors directory; once
// the directory is made afresh the cleanup at exit finds only the new keys,
// so the ones of the old directory are removed here.
struct StaleTraceKeys {
  std::string dir;
  key_t sem = xcsFtok(dir.c_str(), xcsFTOK_SEMAPHORE);
  key_t mem = xcsFtok(dir.c_str(), xcsFTOK_MEMORY);
  ~StaleTraceKeys() {
    if (sem != static_cast<key_t>(-1) && sem != xcsFtok(dir.c_str(), xcsFTOK_SEMAPHORE)) {
      const int id = semget(sem, 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    if (mem != static_cast<key_t>(-1) && mem != xcsFtok(dir.c_str(), xcsFTOK_MEMORY)) {
      const int id = shmget(mem, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  }
};

TEST_F(Display, LogWithoutDateLineAndFilePermissions) {
  const StaleTraceKeys stale{errorsDir()};
  // Gone with what earlier tests of the program left in it.
  vkmtest::removeTree(errorsDir());
  int status = vkmtest::runInChild([&] {
    umask(077);
    if (xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(0x20806074),
                                    xcsDEST_LOG_NO_DATE) != 0) {
      return 1;
    }
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(vkmtest::readFile(logName(1)), entryBody6118());
  struct stat st;
  ASSERT_EQ(stat(errorsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);  // world-writable, so sticky
  ASSERT_EQ(stat(logName(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  for (int n : {2, 3}) EXPECT_TRUE(exists(logName(n))) << n;
}

TEST_F(Display, StandardErrorDestinations) {
  std::string out = vkmtest::dataRoot() + "/stderr.txt";
  int status = vkmtest::runInChild([&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 1;
    // An error has its prefix; a warning on standard error has none.
    if (xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(0x20806074),
                                    xcsDEST_STDERR) != 0) {
      return 2;
    }
    if (xcsDisplayMessageForSubpool(subpool_, 0x10006183, xcsMakeInserts(7), xcsDEST_STDERR) !=
        0) {
      return 3;
    }
    if (xcsDisplayMessageForSubpool(subpool_, 0x10006183, xcsMakeInserts(7),
                                    xcsDEST_STDERR_DATED) != 0) {
      return 4;
    }
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  std::string text = vkmtest::readFile(out);
  const std::string first =
      "KTL6118: An unexpected return code 20806074 was received.\n"
      "An internal Halvoren error has occurred.\n";
  ASSERT_EQ(text.substr(0, first.size()), first);
  std::string dated = text.substr(first.size());
  const std::string tail = "An internal Halvoren error has occurred.\n";
  ASSERT_GT(dated.size(), tail.size());
  EXPECT_EQ(dated.substr(dated.size() - tail.size()), tail);
  EXPECT_EQ(dated.find('\n'), dated.size() - 1);  // date and time on the same line
  EXPECT_FALSE(exists(logName(1)));                // nothing went to the log
}

TEST_F(Display, InvalidDestinationWritesNothing) {
  EXPECT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(), 0xF0000020),
            xecE_S_INVALID_MTYPE);
  EXPECT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(), 0), 
            xecE_S_INVALID_MTYPE);
  EXPECT_FALSE(exists(logName(1)));
}

TEST_F(Display, WithoutCatalogueTheEntryIsStillWritten) {
  setenv("VKM_LOCALE_ROOT", (vkmtest::dataRoot() + "/none").c_str(), 1);
  EXPECT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(9),
                                        xcsDEST_LOG_NO_DATE),
            xecE_E_NO_DISP_MSG);
  EXPECT_EQ(vkmtest::readFile(logName(1)),
            "KTL6118: Halvoren was unable to open a message catalog to display an error\n"
            "message for message id hexadecimal 20006118, with inserts 9, 0.\n" +
                std::string(79, '-') + "\n");
}

TEST_F(Display, SignalHandlerRouteWritesTheFixedTexts) {
  // Inside the synchronous-signal handler no catalogue is read; the entry
  // is the same as the catalogue's, line for line.
  ASSERT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x10006183, xcsMakeInserts(42),
                                        xcsDEST_LOG_NO_DATE),
            0u);
  std::string fromCatalogue = vkmtest::readFile(logName(1));
  removeLogs();
  setenv("VKM_LOCALE_ROOT", (vkmtest::dataRoot() + "/none").c_str(), 1);
  XIHT* t = xihThreadBlock();
  ASSERT_NE(t, nullptr);
  xihSetThreadFlags(t, xihTF_IN_SYNC_HANDLER);
  xcsRC rc = xcsDisplayMessageForSubpool(subpool_, 0x10006183, xcsMakeInserts(42),
                                         xcsDEST_LOG_NO_DATE);
  xcsRC rc2 = xcsDisplayMessageForSubpool(subpool_, 0x10006184, xcsMakeInserts(42, 0, "QM1"),
                                          xcsDEST_LOG_NO_DATE);
  xcsRC rc3 = xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(42),
                                          xcsDEST_LOG_NO_DATE);
  xihClearThreadFlags(t, xihTF_IN_SYNC_HANDLER);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(rc2, 0u);
  EXPECT_EQ(rc3, 0u);
  std::string log = vkmtest::readFile(logName(1));
  ASSERT_EQ(log.substr(0, fromCatalogue.size()), fromCatalogue);
  std::string rest = log.substr(fromCatalogue.size());
  EXPECT_EQ(rest.rfind("KTL6184: An internal Halvoren error has occurred on queue manager QM1.\n"
                       "\nEXPLANATION:\n",
                       0),
            0u)
      << rest;
  EXPECT_NE(rest.find("KTL6109: An internal Halvoren error has occurred.\n\nEXPLANATION:\n"
                      "An error has been detected, and the Halvoren error recording routine "
                      "has been\ncalled.\nACTION:\n"),
            std::string::npos)
      << rest;
}

TEST_F(Display, PlantedSymlinkIsNotFollowed) {
  mkdir(errorsDir().c_str(), 01777);
  std::string target = vkmtest::dataRoot() + "/victim";
  writeFile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), logName(1).c_str()), 0);
  EXPECT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(1),
                                        xcsDEST_LOG_NO_DATE),
            xecF_E_UNEXPECTED_SYSTEM_RC);
  EXPECT_EQ(vkmtest::readFile(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(logName(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  unlink(target.c_str());
}

// A log that another user planted in the errors directory every user
// writes to, or a second name of some other file, gets no entry of ours:
// the entry is recorded as failed.
class PlantedLog : public Display, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedLog, GetsNoEntry) {
  const bool otherUser = GetParam();
  if (otherUser) VKMTEST_SKIP_UNLESS_ROOT("stands in for another user");
  mkdir(errorsDir().c_str(), 01777);
  const std::string target = vkmtest::dataRoot() + "/victim";
  writeFile(target, "precious\n");
  if (otherUser) {
    writeFile(logName(1), "precious\n");
    ASSERT_EQ(chown(logName(1).c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(link(target.c_str(), logName(1).c_str()), 0);
  }
  EXPECT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, xcsMakeInserts(1),
                                        xcsDEST_LOG_NO_DATE),
            xecF_E_UNEXPECTED_SYSTEM_RC);
  EXPECT_EQ(vkmtest::readFile(logName(1)), "precious\n");
  EXPECT_EQ(vkmtest::readFile(target), "precious\n");
  unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLog, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OtherUsersFile" : "HardLink"; });

// A queue manager's errors directory is written by every user's processes:
// a log planted there under KTLERR01.LOG gets no entry of ours, and the
// entry goes to the machine's log instead of nowhere.
TEST_P(PlantedLog, EntryOfASubpoolGoesToTheMachinesLog) {
  const bool otherUser = GetParam();
  if (otherUser) VKMTEST_SKIP_UNLESS_ROOT("stands in for another user");
  const std::string name = vkmtest::uniqueName("PLM");
  const std::string qmDir = vkmtest::dataRoot() + "/qmgrs/" + name;
  const std::string target = vkmtest::dataRoot() + "/victim_" + name;
  writeFile(target, "precious\n");
  mkdir(errorsDir().c_str(), 01777);
  const int status = vkmtest::runInChild([&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_PERSISTENT, name.c_str(), nullptr, &h) == 0);
    const std::string planted = qmDir + "/errors/KTLERR01.LOG";
    if (otherUser) {
      writeFile(planted, "precious\n");
      CHILD_CHECK(chown(planted.c_str(), 65534, 65534) == 0);
    } else {
      CHILD_CHECK(link(target.c_str(), planted.c_str()) == 0);
    }
    CHILD_CHECK(xcsDisplayMessageForSubpool(h, 0x20006118, xcsMakeInserts(1),
                                            xcsDEST_LOG_NO_DATE) == 0);
    CHILD_CHECK(vkmtest::readFile(planted) == "precious\n");
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(vkmtest::readFile(target), "precious\n");
  const std::string machine = vkmtest::readFile(logName(1));
  EXPECT_NE(machine.find("KTL6118"), std::string::npos) << machine;
  unlink(target.c_str());
  vkmtest::removeTree(qmDir);
}

// Rotation limits: (VKMAXERRORLOGSIZE or null, the limit it gives).
struct LimitCase {
  const char* setting;
  long limit;
  const char* name;
};

class Rotation : public Display, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Rotation, RotatesOnlyPastTheLimitAndKeepsThreeFiles) {
  const LimitCase c = GetParam();
  if (c.setting != nullptr) setenv("VKMAXERRORLOGSIZE", c.setting, 1);
  mkdir(errorsDir().c_str(), 01777);
  const XMSA in = xcsMakeInserts(0x20806074);

  // At the limit the log only grows: the entry is never split.
  writeFile(logName(1), std::string(c.limit, 'a'));
  writeFile(logName(2), "second\n");
  writeFile(logName(3), "third\n");
  ASSERT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, in, xcsDEST_LOG_NO_DATE), 0u);
  EXPECT_EQ(vkmtest::readFile(logName(1)), std::string(c.limit, 'a') + entryBody6118());
  EXPECT_EQ(vkmtest::readFile(logName(2)), "second\n");

  // Past it, 02 becomes 03, 01 becomes 02 and a new 01 takes the entry.
  writeFile(logName(1), std::string(c.limit + 1, 'b'));
  ASSERT_EQ(xcsDisplayMessageForSubpool(subpool_, 0x20006118, in, xcsDEST_LOG_NO_DATE), 0u);
  EXPECT_EQ(vkmtest::readFile(logName(1)), entryBody6118());
  EXPECT_EQ(vkmtest::readFile(logName(2)), std::string(c.limit + 1, 'b'));
  EXPECT_EQ(vkmtest::readFile(logName(3)), "second\n");
  EXPECT_EQ(logFilesIn(errorsDir()).size(), 3u);
  unsetenv("VKMAXERRORLOGSIZE");
}

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

std::string limitName(const ::testing::TestParamInfo<LimitCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Limits, Rotation,
                         ::testing::Values(LimitCase{nullptr, 256000, "Unset"},
                                           LimitCase{"0", 256000, "Zero"},
                                           LimitCase{"lots", 256000, "NotANumber"},
                                           LimitCase{"-5", 256000, "Negative"},
                                           LimitCase{"5000", 5000, "Small"},
                                           LimitCase{"5000000", 1000000, "AboveCap"}),
                         limitName);

// Checks that the three logs hold whole entries only and returns how many.
size_t wholeEntries(const std::string& entry, size_t limit) {
  EXPECT_EQ(logFilesIn(errorsDir()).size(), 3u);
  size_t total = 0;
  for (int n = 1; n <= 3; ++n) {
    std::string log = vkmtest::readFile(logName(n));
    EXPECT_EQ(log.size() % entry.size(), 0u) << n;
    for (size_t at = 0; at + entry.size() <= log.size(); at += entry.size()) {
      EXPECT_EQ(log.compare(at, entry.size(), entry), 0) << "file " << n << " at " << at;
    }
    if (n < 3) {
      EXPECT_LE(log.size(), limit + entry.size()) << n;
    }
    total += log.size() / entry.size();
  }
  return total;
}

TEST_F(Messages, ConcurrentWritersRotateWithoutLosingWholeEntriesOrAddingFiles) {
  // Several processes write through a small limit: every file holds whole
  // entries only and there are never more than three.
  setenv("VKMAXERRORLOGSIZE", "3000", 1);
  const int kProcs = 6, kEach = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      HSUBPOOL sp;
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &sp) != 0)
        _exit(1);
      for (int i = 0; i < kEach; ++i) {
        if (xcsDisplayMessageForSubpool(sp, 0x20006118, xcsMakeInserts(0x20806074),
                                        xcsDEST_LOG_NO_DATE) != 0) {
          _exit(2);
        }
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  }
  unsetenv("VKMAXERRORLOGSIZE");
  EXPECT_GT(wholeEntries(entryBody6118(), 3000), 0u);
  EXPECT_FALSE(exists(logName(4)));
}

TEST_F(Display, ThreadsOfOneProcessTakeTurns) {
  // lockf locks belong to the process: only the log mutex keeps its
  // threads from rotating and writing at the same time.
  setenv("VKMAXERRORLOGSIZE", "3000", 1);
  std::vector<pthread_t> threads(6);
  for (pthread_t& th : threads) {
    pthread_create(
        &th, nullptr,
        [](void*) -> void* {
          for (int i = 0; i < 40; ++i) {
            xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x20006118,
                                        xcsMakeInserts(0x20806074), xcsDEST_LOG_NO_DATE);
          }
          return nullptr;
        },
        nullptr);
  }
  for (pthread_t& th : threads) pthread_join(th, nullptr);
  unsetenv("VKMAXERRORLOGSIZE");
  EXPECT_GT(wholeEntries(entryBody6118(), 3000), 0u);
  EXPECT_FALSE(exists(logName(4)));
}

// ---------------------------------------------------------------------------
// The yes/no question.
// ---------------------------------------------------------------------------

struct Asked {
  int status;
  std::string err;
};

Asked ask(const std::string& input) {
  std::string errFile = vkmtest::dataRoot() + "/question.txt";
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[1]);
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0 || dup2(pipeFds[0], 0) < 0) _exit(90);
    xcsRC rc = xcsDisplayYesNoMessage(xcsIC_MINI_SUBPOOL, 0x20006118,
                                      xcsMakeInserts(0x20806074));
    _exit(rc == xecC_I_RESPONSE_YES ? 1 : rc == xecC_I_RESPONSE_NO ? 2 : rc == xecSTOP ? 3 : 4);
  }
  close(pipeFds[0]);
  EXPECT_EQ(write(pipeFds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Asked a{WIFEXITED(status) ? WEXITSTATUS(status) : -1, vkmtest::readFile(errFile)};
  unlink(errFile.c_str());
  return a;
}

TEST_F(Messages, YesNoAnswers) {
  struct Case {
    const char* input;
    int result;  // 1 yes, 2 no, 3 xecSTOP
    int reasks;  // times "answer yes or no" was shown
  } cases[] = {
      {"y\n", 1, 0},          {"YES\n", 1, 0},          {"yesterday\n", 1, 0},
      {"n\n", 2, 0},          {"No\n", 2, 0},           {"\n\nno\n", 2, 0},
      {"maybe\nyes\n", 1, 1}, {"x\nq\nn\n", 2, 2},      {"", 3, 0},
      {"maybe\n", 3, 1},      {"\n", 3, 0},
  };
  for (const Case& c : cases) {
    Asked a = ask(c.input);
    EXPECT_EQ(a.status, c.result) << "input [" << c.input << "]";
    EXPECT_EQ(a.err.rfind("KTL6118: An unexpected return code 20806074 was received.\n", 0), 0u)
        << a.err;
    size_t count = 0;
    for (size_t at = 0; (at = a.err.find("Please answer yes or no.", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(c.reasks)) << "input [" << c.input << "]";
  }
}

TEST_F(Messages, YesNoWithoutCatalogueCannotBeAnswered) {
  setenv("VKM_LOCALE_ROOT", (vkmtest::dataRoot() + "/none").c_str(), 1);
  EXPECT_EQ(ask("yes\n").status, 3);
}

}  // namespace
