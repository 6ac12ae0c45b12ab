// The script runner's input and closing lines without a queue manager: the
// reader's table of lines (continuation with "+" and "-", comments, blank
// lines, END, long lines, CR LF), whole commands as the runner gets them,
// the echo, a command longer than the runner takes, input that ends inside
// a command, the closing counts of a parse-only run, one run per process,
// and the report-file routines.
#include <unistd.h>

#include <thread>

#include "pcm_support.h"
#include "vkmtest.h"
#include "vksc_test.h"

namespace pcmtest {
namespace {

// Runs the script reader and the script runner on streams in memory: input() turns a text into the
// input stream, and the report collects in a buffer that output() returns. The reader's tests call
// uscGetCommand() through commands(); the others hand the request to uscRunScript() with
// USCF_VERIFY, so commands are parsed but not sent. One request serves all rows of a table, so
// each row first resets the counters and flags it depends on. The test of two runs uses pipes and
// a thread instead, because its first run has to be waiting for input when the second one starts.
class Script : public PcmFixture {
 protected:
  void SetUp() override {
    PcmFixture::SetUp();
    memset(&r_, 0, sizeof r_);
    memcpy(r_.StrucId, "uENV", 4);
    r_.Version = 1;
    // The two handles get -1 after the memset, as no queue is open here and the 0 it leaves is not
    // used for that.
    r_.CommandQHobj = -1;
    r_.ReplyQueueHobj = -1;
    out_ = open_memstream(&outText_, &outSize_);
    r_.ReportStream = out_;
  }
  void TearDown() override {
    if (in_ != nullptr) fclose(in_);
    // Closing the stream completes outText_, so the buffer is freed only afterwards. in_ is still
    // null in tests that never call input().
    fclose(out_);
    free(outText_);
    PcmFixture::TearDown();
  }
  void input(const std::string& text) {
    // The old stream reads directly from the storage of input_, so it is closed before that string
    // is replaced. For the same reason the text is kept in a member: it must live as long as the
    // stream.
    if (in_ != nullptr) fclose(in_);
    input_ = text;
    in_ = fmemopen(input_.data(), input_.size(), "r");
    r_.InputStream = in_;
  }
  std::string output() {
    // outText_ and outSize_ are current only after a flush. The result holds everything written
    // since SetUp(), not just the latest part.
    fflush(out_);
    return std::string(outText_, outSize_);
  }
  std::vector<std::string> commands() {
    std::vector<std::string> all;
    // Room for the longest command, 16383 characters, and its terminating zero.
    std::vector<char> text(16384);
    while (uscGetCommand(&r_, text.data()) == 1) {
      all.emplace_back(text.data());
      // The reader does not count for itself, so the loop does it as a run would. The numbers in
      // the echo depend on it.
      ++r_.CommandsRead;
    }
    return all;
  }
  // The closing lines as the catalogue words them.
  static std::string counted(uint32_t code, uint32_t n = 0) {
    char text[256] = {};
    XMSA inserts = xcsMakeInserts(n);
    uscGetMessage(code, &inserts, 4, text);
    return text;
  }

  UscScriptRequest r_;
  std::string input_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  char* outText_ = nullptr;
  size_t outSize_ = 0;
};

TEST_F(Script, TheReaderJoinsAndSkipsLinesAsTheTableSays) {
  struct Row {
    const char* what;
    std::string in;
    std::vector<std::string> commands;
  };
  // The line has 24 characters before the x's and 2 behind them, 8226 in all. Cutting at 8192
  // drops 34, which must not turn up as a command of their own before the CLEAR that follows.
  const std::string longLine = "DEFINE QLOCAL(L) DESCR('" + std::string(8200, 'x') + "')";
  // With "+" only the blank before the sign remains; with "-" the three leading blanks of the next
  // line are added, which makes four. Comments and blank lines inside a continued command are
  // skipped without ending it. A command still open when the input ends is not returned at all.
  const std::vector<Row> rows = {
      {"plus drops the next line's leading blanks", "DEFINE QLOCAL(A) +\n   DESCR('X')\n",
       {"DEFINE QLOCAL(A) DESCR('X')"}},
      {"minus keeps them", "DEFINE QLOCAL(A) -\n   DESCR('X')\n", {"DEFINE QLOCAL(A)    DESCR('X')"}},
      {"a continuation char before trailing blanks", "ALTER +  \nQLOCAL(B)\n", {"ALTER QLOCAL(B)"}},
      {"comments and blank lines between and inside", "* a comment\n\n  \nDEFINE +\n* inside\n\nQLOCAL(C)\n",
       {"DEFINE QLOCAL(C)"}},
      {"a semicolon ends a command", "CLEAR QLOCAL(D);\n", {"CLEAR QLOCAL(D)"}},
      {"CR LF endings", "DEFINE QLOCAL(E) +\r\n  MAXDEPTH(1)\r\nDELETE QLOCAL(E)\r\n",
       {"DEFINE QLOCAL(E) MAXDEPTH(1)", "DELETE QLOCAL(E)"}},
      {"leading tabs go", "\t DEFINE QLOCAL(F)\n", {"DEFINE QLOCAL(F)"}},
      {"end with trailing blanks ends the script", "DEFINE QLOCAL(G)\nend  \nDELETE QLOCAL(G)\n",
       {"DEFINE QLOCAL(G)"}},
      {"End in any case", "eNd\nDEFINE QLOCAL(H)\n", {}},
      {"ENDX is a command", "ENDX\n", {"ENDX"}},
      {"a last line without its newline", "DELETE QLOCAL(I)", {"DELETE QLOCAL(I)"}},
      {"a line of more than 8192 characters is cut and its rest dropped", longLine + "\nCLEAR QLOCAL(J)\n",
       {longLine.substr(0, 8192), "CLEAR QLOCAL(J)"}},
      {"input ending inside a command", "DEFINE QLOCAL(K) +\n", {}},
  };
  for (const Row& r : rows) {
    r_.Flags = USCF_NO_ECHO;
    r_.CommandsRead = 0;
    input(r.in);
    EXPECT_EQ(commands(), r.commands) << r.what;
    // The report is never emptied between rows, so this also confirms that no earlier row wrote to
    // it.
    EXPECT_EQ(output(), "") << r.what;
  }
}

TEST_F(Script, TheEchoNumbersTheFirstLineOfEachCommand) {
  input("* note\nDEFINE QLOCAL(A) +\n  MAXDEPTH(5)\n\nDELETE QLOCAL(A)\n");
  // The echo is on because SetUp() leaves Flags at 0. The first command is numbered 1 while
  // CommandsRead is still 0, the second 2; comments, continued lines and blank lines get no
  // number.
  EXPECT_EQ(commands().size(), 2u);
  EXPECT_EQ(output(),
            "       : * note\n"
            "     1 : DEFINE QLOCAL(A) +\n"
            "       :   MAXDEPTH(5)\n"
            "       : \n"
            "     2 : DELETE QLOCAL(A)\n");
}

// Parse-only runs: the echo, the syntax errors, no failure count, no
// connection.
TEST_F(Script, AParseOnlyRunCountsCommandsAndSyntaxErrors) {
  struct Row {
    const char* what;
    std::string in;
    std::vector<std::string> last;  // the closing lines
    int32_t returnCode;
  };
  // 0x8437, 0x8438 and 0x8401 word no command, one and several; 0x8439, 0x8440 and 0x8402 do the
  // same for syntax errors. A command with an error still counts as read, and so does one cut off
  // by the end of the input: the last row has two commands and one error.
  const std::vector<Row> rows = {
      {"empty input", "", {counted(0x8437), counted(0x8439)}, 0},
      {"one command", "DEFINE QLOCAL(A)\n", {counted(0x8438, 1), counted(0x8439)}, 0},
      {"a question is no error", "DEFINE ?\nDEFINE QLOCAL(A)\n", {counted(0x8401, 2), counted(0x8439)}, 0},
      {"two syntax errors", "FOO\nDEFINE QLOCAL(A)\nBAR\n", {counted(0x8401, 3), counted(0x8402, 2)}, 10},
      {"input ending inside a command", "DEFINE QLOCAL(A)\nDEFINE QLOCAL(B) +\n",
       {counted(0x8401, 2), counted(0x8440, 1)}, 10},
  };
  for (const Row& r : rows) {
    memset(&r_.CommandsRead, 0, sizeof r_.CommandsRead);
    // A return code of 10 from an earlier row would otherwise still be there when a clean row is
    // checked.
    r_.ReturnCode = 0;
    r_.Flags = USCF_VERIFY | USCF_NO_ECHO;
    fflush(out_);
    // Marks where this row's text starts in the growing report. The flush just before it makes
    // outSize_ current.
    const size_t before = outSize_;
    input(r.in);
    uscRunScript(&r_);
    const std::string text = output().substr(before);
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // The next check steps back two lines from the end, which needs at least two to be there.
    ASSERT_GE(lines.size(), 2u) << r.what << text;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), r.last) << r.what << text;
    EXPECT_EQ(r_.ReturnCode, r.returnCode) << r.what << text;
    // Only the row that ends inside a command contains a "+", and it must also report KTL8406.
    if (r.in.find('+') != std::string::npos) {
      EXPECT_NE(text.find("KTL8406: "), std::string::npos) << text;
    }
  }
}

// Continued lines of more than 16383 characters: one syntax error 0x8410,
// the rest of that command skipped, the next command read as usual.
TEST_F(Script, ACommandLongerThanTheRunnerTakesIsOneSyntaxError) {
  std::string in = "DEFINE QLOCAL(A) +\n";
  // Each line is about 8010 characters, below the limit of 8192 for a single line. Joined, the
  // command reaches 16037 after the second of them and passes 16383 with the third.
  for (int i = 0; i < 3; ++i) in += "DESCR('" + std::string(8000, 'd') + "') +\n";
  in += "MAXDEPTH(1)\nDEFINE QLOCAL(B)\n";
  input(in);
  r_.Flags = USCF_VERIFY | USCF_NO_ECHO;
  uscRunScript(&r_);
  const std::string text = output();
  EXPECT_NE(text.find("KTL8410: "), std::string::npos) << text.substr(0, 400);
  // The command that is too long counts once, and its remaining lines, MAXDEPTH(1) included, are
  // not taken for commands. The second one is DEFINE QLOCAL(B).
  EXPECT_EQ(r_.CommandsRead, 2);
  EXPECT_EQ(r_.ReturnCode, 10);
  EXPECT_NE(text.find(counted(0x8440, 1)), std::string::npos) << text.substr(0, 400);
}

// One run at a time: a second run while the first waits for its input is
// refused with return code 20.
TEST_F(Script, ASecondRunInTheProcessIsRefused) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // From here on the two streams own in[0] and out[1], and fclose() closes them. The other two
  // ends are closed directly.
  FILE* slow = fdopen(in[0], "r");
  FILE* report = fdopen(out[1], "w");
  r_.InputStream = slow;
  r_.ReportStream = report;
  // The echo is left on, since the test waits for it as the sign that the first run has started.
  r_.Flags = USCF_VERIFY;
  // Copied before the thread starts, while nothing else is changing r_. The copy gives up the
  // report stream so that only the first run writes to it.
  UscScriptRequest second = r_;
  second.ReportStream = nullptr;
  std::thread first([&] { uscRunScript(&r_); });
  // The first run has echoed its first line: it runs, waiting for more.
  ASSERT_EQ(write(in[1], "DEFINE QLOCAL(A)\n", 17), 17);
  std::string seen;
  char c;
  while (seen.find("DEFINE QLOCAL(A)\n") == std::string::npos && read(out[0], &c, 1) == 1) seen += c;
  // This call must return without reading: it shares the input pipe, which is empty at this point,
  // and waiting on it would block the test.
  uscRunScript(&second);
  EXPECT_EQ(second.ReturnCode, 20);
  ASSERT_EQ(write(in[1], "END\n", 4), 4);
  close(in[1]);
  // The results in r_ are written by the thread, so they are read only after it has ended. END
  // closes the script and is not counted, which leaves one command.
  first.join();
  fclose(slow);
  fclose(report);
  close(out[0]);
  EXPECT_EQ(r_.ReturnCode, 0);
  EXPECT_EQ(r_.CommandsRead, 1);
}

TEST_F(Script, ReportFileRoutines) {
  void* stream = nullptr;
  // An empty name gives 1, a file that cannot be created gives 2.
  EXPECT_EQ(uscCreateStdoutFile(&stream, ""), 1);
  EXPECT_EQ(uscCreateStdoutFile(&stream, "/nonexistent-dir/x"), 2);
  // The process number in the name keeps test processes that run at the same time from sharing a
  // file.
  const std::string path = vkmtest::dataRoot() + "/report." + std::to_string(getpid());
  ASSERT_EQ(uscCreateStdoutFile(&stream, path.c_str()), 0);
  fputs("line\n", static_cast<FILE*>(stream));
  // The text may still be in the stream's buffer until this flush, and the file is read back while
  // the stream is open.
  EXPECT_EQ(uscFlushStdoutFile(stream), 0);
  EXPECT_EQ(vkmtest::readFile(path), "line\n");
  EXPECT_EQ(uscCloseStdoutFile(stream), 0);
  EXPECT_EQ(uscFlushStdoutFile(nullptr), 1);
  EXPECT_EQ(uscCloseStdoutFile(nullptr), 1);
  // A link in the report file's place is not followed: its target stays.
  const std::string link = path + ".link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(uscCreateStdoutFile(&stream, link.c_str()), 2);
  // Opening the link for writing could have emptied its target, so the old content shows that the
  // file was not touched.
  EXPECT_EQ(vkmtest::readFile(path), "line\n");
  unlink(link.c_str());
  unlink(path.c_str());
}

TEST(Library, ExportsTheScriptRunnerAndTheRepositoryCommandOfAQueue) {
  const std::string symbols = vksctest::exportedSymbols();
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name : {"uscRunScript", "handler", "uscCreateStdoutFile", "uscFlushStdoutFile",
                           "uscCloseStdoutFile", "uscGetCommand", "uscReadData",
                           "pcmFillInQMgrName", "fBroken", "pcmBuildDeleteReposQueue"}) {
    // The exact match matters for a short name such as handler, which could otherwise be found
    // inside a longer one.
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace pcmtest
