// First-failure records: the box, the stack and history sections, dump
// areas, record files and links planted beside them, the helpers, and the
// debug log.  Records are written in forked children, so that each has its
// own process id and file.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

using vkmtest::errorsDir;
using vkmtest::recordFile;
std::string root() { return vkmtest::dataRoot(); }


// Splits at newlines and keeps blank lines as empty strings, because the tests check record layout
// by line offset. A final newline adds no extra element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Expected box line of a text that fits.
std::string box(const std::string& text) { return "| " + text + std::string(75 - text.size(), ' ') + " | "; }
// The border and the empty line are 79 characters with no trailing blank, while a line from box()
// is 80 (2 + 75 + 3) and ends in a blank. Text given to box() must not exceed 75 characters, or
// the unsigned padding count wraps round.
const std::string kBorder = "+" + std::string(77, '-') + "+";
const std::string kEmpty = "|" + std::string(77, ' ') + "|";

// Compares whole lines, so the padding and the trailing blank must match too.
int countOf(const std::vector<std::string>& ls, const std::string& l) {
  int n = 0;
  for (const auto& x : ls) n += x == l;
  return n;
}

// Returns ls.size() when the line is absent. Callers check for that before they index from the
// result.
size_t indexOf(const std::vector<std::string>& ls, const std::string& l, size_t from = 0) {
  for (size_t i = from; i < ls.size(); ++i) {
    if (ls[i] == l) return i;
  }
  return ls.size();
}

// Finds the first box line whose text begins with the label, or gives "" when there is none, which
// is also how a test shows that a field was left out. The label is a mere prefix, so it must be
// long enough to tell apart fields that start alike.
std::string field(const std::vector<std::string>& ls, const std::string& label) {
  for (const auto& l : ls) {
    if (l.rfind("| " + label, 0) == 0) return l;
  }
  return "";
}

// Called inside the forked child, so the connection belongs to the process whose record is
// examined. 0 means success.
int startPrivate() {
  HSUBPOOL h{};
  return static_cast<int>(
      xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h));
}

// Gives each test an empty errors directory, and afterwards checks that no trace semaphore set or
// shared segment of this data root is left on the machine.
class FirstFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because the directory may exist already. The command below empties it
    // but keeps the directory itself.
    mkdir(errorsDir().c_str(), 0777);
    [[maybe_unused]] int rc = system(("rm -rf '" + errorsDir() + "'/*").c_str());
  }
  void TearDown() override {
    // Both keys are derived from the errors directory, and taken before the removal. The lookups
    // further down pass no IPC_CREAT, so they succeed only if the object still exists.
    key_t s = xcsFtok(errorsDir().c_str(), 'S');
    key_t m = xcsFtok(errorsDir().c_str(), 'M');
    vkmtest::removeTraceIpc(root());
    EXPECT_LT(semget(s, 0, 0), 0);
    EXPECT_LT(shmget(m, 0, 0), 0);
  }
};

// A known call chain: component 12 has no name table, so the names stay
// "Unknown" whatever the tables hold.
void leaf() { VKMTEST_FUNCTION(12, 9); }
// Leaves an entry and an exit with an error code in the trace history. It has returned by the time
// the record is written, so it must show in the history and not in the function stack.
xcsRC failing() {
  VKMTEST_FUNCTION(12, 4);
  XTR_RETURN(xecT_E_INVALID_FUNCTION);
}
// Longer than the 63 characters a record keeps of a comment, so the cut can be seen.
const std::string kComment1(100, 'x');
const char* const kComment2 = "the quick brown fox jumps over the lazy dog and runs far away";
// The caller of the record: component 12, function 3 and probe 42 come out as Probe Id IN003042.
// The first insert is a return code, which the record also names as the Minor Errorcode.
void level3() {
  VKMTEST_FUNCTION(12, 3);
  failing();
  xcsPDCR(12, 3, 42, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(xecT_E_INVALID_FUNCTION, 7, kComment1.c_str(), kComment2), nullptr, 0);
}
void level2() {
  VKMTEST_FUNCTION(12, 2);
  level3();
}
void level1() {
  VKMTEST_FUNCTION(12, 1);
  level2();
}

}  // namespace

// Builds the chain level1, level2, level3, xcsPDCR after enough leaf calls to wrap the history,
// then checks the record from top to bottom: box, function stack, history, control blocks. The
// offsets are relative to headings found on the way, so an added line in one section shifts the
// checks after it.
TEST_F(FirstFailure, RecordOfACallChainHasTheBoxStackAndHistory) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    XIHT* t = xihThreadBlock();
    snprintf(t->StartQMName, sizeof t->StartQMName, "QM.ONE");
    // 130 calls make 260 entries, an entry and an exit for each, which is more than the 250 the
    // ring is expected to show.
    for (int i = 0; i < 130; ++i) leaf();  // the history ring wraps
    level1();
    const int pid = getpid();
    std::vector<std::string> ls = lines(vkmtest::readFile(recordFile(pid, 0)));
    // Guards the fixed indexes below against a missing or cut record.
    CHILD_CHECK(ls.size() > 40);
    CHILD_CHECK(ls[0] == kBorder && ls[1] == kEmpty);
    CHILD_CHECK(ls[2] == box("Halvoren First Failure Symptom Report"));
    CHILD_CHECK(ls[3] == box(std::string(37, '=')));
    // The underline is exactly as long as the title, 37 characters.
    CHILD_CHECK(ls[4] == kEmpty);
    CHILD_CHECK(field(ls, "Probe Id") == box("Probe Id          :- IN003042"));
    CHILD_CHECK(field(ls, "Component") == box("Component         :- Unknown"));
    CHILD_CHECK(field(ls, "Vendor") == box("Vendor            :- Orvane"));
    CHILD_CHECK(field(ls, "Application Name") == box("Application Name  :- VKM  "));
    char buf[128];
    snprintf(buf, sizeof buf, "Thread-Process    :- %08d", pid);
    CHILD_CHECK(field(ls, "Thread-Process") == box(buf));
    snprintf(buf, sizeof buf, "Thread            :- %08u", t->xihTid);
    // The blanks after "Thread" matter: the bare word would also match the Thread-Process line,
    // which starts the same way.
    CHILD_CHECK(field(ls, "Thread   ") == box(buf));
    // The name is padded to 48 characters, 6 for QM.ONE and 42 blanks.
    CHILD_CHECK(field(ls, "QueueManager") ==
                box("QueueManager      :- QM.ONE" + std::string(42, ' ')));
    CHILD_CHECK(field(ls, "Major Errorcode") == box("Major Errorcode   :- xecF_E_UNEXPECTED_RC"));
    CHILD_CHECK(field(ls, "Minor Errorcode") == box("Minor Errorcode   :- xecT_E_INVALID_FUNCTION"));
    CHILD_CHECK(field(ls, "Probe Type") == box("Probe Type        :- MSGKTL6118  "));
    CHILD_CHECK(field(ls, "Probe Severity") == box("Probe Severity    :- 2"));
    // An arithmetic insert is printed in decimal and then in hex without a prefix: 545284212 is
    // 0x20806074, the value of xecT_E_INVALID_FUNCTION. The 7 below looks the same in both.
    CHILD_CHECK(field(ls, "Arith1") == box("Arith1            :- 545284212 20806074"));
    CHILD_CHECK(field(ls, "Arith2") == box("Arith2            :- 7 7"));
    // Comment1 is cut to 63 characters; the entry breaks at the blank after
    // ":-", its first line ending without the final blank.
    size_t c1 = indexOf(ls, "| Comment1          :-" + std::string(55, ' ') + " |");
    CHILD_CHECK(c1 < ls.size());
    CHILD_CHECK(ls[c1 + 1] == "|   " + std::string(63, 'x') + std::string(10, ' ') + " | ");
    // Comment2 breaks at the last blank among the first 76 characters.
    std::string c2 = std::string("Comment2          :- ") + kComment2;
    // Here the last blank at or before index 75 is at 73, after "runs", so the first line gets two
    // blanks of padding and the remainder is "far away".
    size_t cut = c2.rfind(' ', 75);
    size_t c2at = indexOf(ls, "| " + c2.substr(0, cut) + std::string(75 - cut, ' ') + " |");
    CHILD_CHECK(c2at < ls.size());
    std::string rest = c2.substr(cut + 1);
    CHILD_CHECK(ls[c2at + 1] == "|   " + rest + std::string(73 - rest.size(), ' ') + " | ");
    // Box lines are 79 characters, or 80 ending in a blank.
    size_t boxEnd = indexOf(ls, kBorder, 1);
    CHILD_CHECK(boxEnd < ls.size() && ls[boxEnd - 1] == kEmpty);
    for (size_t i = 0; i <= boxEnd; ++i) {
      CHILD_CHECK((ls[i].size() == 79 && ls[i].back() != ' ') ||
                  (ls[i].size() == 80 && ls[i].back() == ' '));
    }

    // Exactly one blank line separates the box from the stack heading. The callers follow from the
    // outermost inwards, then a line for xcsPDCR at stack + 4, a blank line and the history
    // heading at stack + 6.
    size_t stack = indexOf(ls, "VKM Function Stack");
    CHILD_CHECK(stack == boxEnd + 2 && ls[stack - 1].empty());
    CHILD_CHECK(ls[stack + 1] == "Unknown Function - 012 001");
    CHILD_CHECK(ls[stack + 2] == "Unknown Function - 012 002");
    CHILD_CHECK(ls[stack + 3] == "Unknown Function - 012 003");
    CHILD_CHECK(ls[stack + 5].empty() && ls[stack + 6] == "VKM Trace History");  // + xcsPDCR
    size_t history = stack + 7;
    // Searched from the history section on. One dash stands for each level of nesting, so level2
    // has one and failing() three.
    size_t f1 = indexOf(ls, "{ Unknown(12,1)", history);
    CHILD_CHECK(f1 < ls.size());
    CHILD_CHECK(ls[f1 + 1] == "-{ Unknown(12,2)");
    CHILD_CHECK(ls[f1 + 2] == "--{ Unknown(12,3)");
    CHILD_CHECK(ls[f1 + 3] == "---{ Unknown(12,4)");
    CHILD_CHECK(ls[f1 + 4] == "---} Unknown(12,4) rc=xecT_E_INVALID_FUNCTION");
    CHILD_CHECK(ls[f1 + 5].rfind("---{ ", 0) == 0);  // xcsPDCR itself
    CHILD_CHECK(ls[f1 - 1] == "} Unknown(12,9) rc=OK");
    CHILD_CHECK(ls[f1 + 6].empty());
    // From level1's entry to xcsPDCR's own there are 6 lines, so 244 lines of leaf calls precede
    // them: the last 122 of the 130 calls. The oldest entries were overwritten.
    CHILD_CHECK(f1 + 6 - history == 250);  // the whole wrapped ring
    // The record adds these three blocks by itself, since no dump chain was passed. The dump area
    // test shows them giving way when a caller fills the list.
    CHILD_CHECK(countOf(ls, "Process Control Block") == 1);
    CHILD_CHECK(countOf(ls, "Common Services Control Block") == 1);
    CHILD_CHECK(countOf(ls, "Thread Control Block") == 1);

    // A second record goes to the end of the same file.
    xcsPDCR(12, 5, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
    ls = lines(vkmtest::readFile(recordFile(pid, 0)));
    CHILD_CHECK(countOf(ls, box("Halvoren First Failure Symptom Report")) == 2);
    CHILD_CHECK(countOf(ls, box("Probe Id          :- IN005001")) == 1);
    struct stat st;
    // File number 1 must not appear while file 0 can be used. The mode check shows that nobody but
    // the owner may write the file.
    CHILD_CHECK(stat(recordFile(pid, 1).c_str(), &st) != 0);
    CHILD_CHECK(stat(recordFile(pid, 0).c_str(), &st) == 0 && (st.st_mode & 0777) == 0644);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// Writes one record per table row in a single process, so they all land in the same file, and then
// walks that file record by record. The digits in the probe type come from the code: 6074 is the
// end of 0x20806074, xecT_E_INVALID_FUNCTION.
TEST_F(FirstFailure, ProbeTypeSeverityAndMinorCodeFollowTheReturnCode) {
  struct Case {
    u32 rc;
    u32 arith1;
    const char* type;
    const char* severity;
    const char* minor;
  };
  // Static, so the child's lambda can use the table without a capture. Types are padded to 12
  // characters. The minor code reads OK both for no insert and for 5, and a name only where the
  // insert is itself a known return code.
  static const Case kCases[] = {
      {xecSTOP, 0, "HALT6109    ", "1", "OK"},
      {xecT_E_INVALID_FUNCTION, 5, "MSGKTL6074  ", "2", "OK"},
      {xecF_E_UNEXPECTED_RC, xecT_E_INVALID_FUNCTION, "MSGKTL6118  ", "2", "xecT_E_INVALID_FUNCTION"},
      {xecF_W_PDCR_OCCURRED, 0, "MSGKTL6183  ", "3", "OK"},
      {0, 0, "INCORROUT   ", "4", "OK"},
  };
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    for (const Case& c : kCases) xcsPDCR(23, 77, 1, c.rc, xcsMakeInserts(c.arith1), nullptr, 0);
    std::string text = vkmtest::readFile(recordFile(getpid(), 0));
    const std::string title = box("Halvoren First Failure Symptom Report");
    size_t at = text.find(title);
    for (const Case& c : kCases) {
      CHILD_CHECK(at != std::string::npos);
      size_t next = text.find(title, at + 1);
      // A record runs from its title to the next one. For the last record next is npos, and substr
      // then stops at the end of the text.
      std::vector<std::string> ls = lines(text.substr(at, next - at));
      CHILD_CHECK(field(ls, "Probe Type") == box(std::string("Probe Type        :- ") + c.type));
      CHILD_CHECK(field(ls, "Probe Severity") == box(std::string("Probe Severity    :- ") + c.severity));
      CHILD_CHECK(field(ls, "Minor Errorcode") == box(std::string("Minor Errorcode   :- ") + c.minor));
      CHILD_CHECK(field(ls, "Probe Id") == box("Probe Id          :- XC077001"));
      if (c.arith1 == 5) {
        CHILD_CHECK(field(ls, "Arith1") == box("Arith1            :- 5 5"));
      }
      // A first insert of 0 prints no Arith1 line at all, rather than a line of zeros.
      if (c.arith1 == 0) {
        CHILD_CHECK(field(ls, "Arith1").empty());
      }
      at = next;
    }
    // No title is left after the last row, so there were exactly as many records as cases.
    CHILD_CHECK(at == std::string::npos);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// File 0 that cannot be used sends the record to file 1, and a link planted
// under the record's name is never written through.
enum class Obstacle { Directory, DanglingLink, LinkToFile, HardLink, OtherUsersFile };
// Each obstacle is a run of its own, starting from the errors directory that the base fixture has
// emptied.
class UnusableFileZero : public FirstFailure, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(UnusableFileZero, RecordGoesToTheNextNumber) {
  const Obstacle obstacle = GetParam();
  if (obstacle == Obstacle::OtherUsersFile)
    VKMTEST_SKIP_UNLESS_ROOT("gives a file to another user");
  // Lies outside the errors directory, so the parent can still inspect it after the child has
  // ended. Removed first because the dangling link case needs it to be absent.
  const std::string target = root() + "/target";
  unlink(target.c_str());
  if (obstacle == Obstacle::LinkToFile || obstacle == Obstacle::HardLink) {
    FILE* f = fopen(target.c_str(), "w");
    fputs("keep", f);
    fclose(f);
  }
  // The obstacle is planted by the child, since the record's file name contains the writer's
  // process id, and before anything is recorded.
  int status = vkmtest::runInChild([&] {
    const int pid = getpid();
    const std::string zero = recordFile(pid, 0);
    switch (obstacle) {
      case Obstacle::Directory:
        CHILD_CHECK(mkdir(zero.c_str(), 0777) == 0);
        break;
      case Obstacle::DanglingLink:
      case Obstacle::LinkToFile:
        CHILD_CHECK(symlink(target.c_str(), zero.c_str()) == 0);
        break;
      case Obstacle::HardLink:
        CHILD_CHECK(link(target.c_str(), zero.c_str()) == 0);
        break;
      case Obstacle::OtherUsersFile: {
        // Planted under the predictable name by another user (the errors
        // directory is every user's), who would read root's memory dumps.
        FILE* f = fopen(zero.c_str(), "w");
        CHILD_CHECK(f != nullptr);
        fputs("keep", f);
        fclose(f);
        CHILD_CHECK(chown(zero.c_str(), 65534, 65534) == 0);
        break;
      }
    }
    CHILD_CHECK(startPrivate() == 0);
    xcsPDCR(12, 1, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
    // The record must arrive complete under number 1 although number 0 is taken. The planted file
    // of another user must also keep its content.
    std::string one = vkmtest::readFile(recordFile(pid, 1));
    CHILD_CHECK(one.find("IN001001") != std::string::npos);
    if (obstacle == Obstacle::OtherUsersFile) CHILD_CHECK(vkmtest::readFile(zero) == "keep");
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  struct stat st;
  // A write through the dangling link would have created the target, so its absence is the proof.
  if (obstacle == Obstacle::DanglingLink) {
    EXPECT_NE(lstat(target.c_str(), &st), 0);
  }
  if (obstacle == Obstacle::LinkToFile || obstacle == Obstacle::HardLink) {
    // Both kinds of link lead to this file, so any write or truncation through them would change
    // "keep".
    EXPECT_EQ(vkmtest::readFile(target), "keep");
  }
  [[maybe_unused]] int rc = system(("rm -rf '" + errorsDir() + "'/* '" + target + "'").c_str());
}

// The names become part of the test names. The default label also serves as the return for the
// last value.
INSTANTIATE_TEST_SUITE_P(Obstacles, UnusableFileZero,
                         ::testing::Values(Obstacle::Directory, Obstacle::DanglingLink,
                                           Obstacle::LinkToFile, Obstacle::HardLink,
                                           Obstacle::OtherUsersFile),
                         [](const auto& info) {
                           switch (info.param) {
                             case Obstacle::Directory: return "Directory";
                             case Obstacle::DanglingLink: return "DanglingLink";
                             case Obstacle::LinkToFile: return "LinkToFile";
                             case Obstacle::HardLink: return "HardLink";
                             default: return "OtherUsersFile";
                           }
                         });

// Fills the dump list to its limit of eleven, checks that a twelfth area and an unknown operation
// are refused with different codes, and then reads the layout of the printed areas.
TEST_F(FirstFailure, DumpAreasAreLimitedToElevenAndRepeatedLinesSuppressed) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    // Aligned to 16 bytes so that each dump starts on a line boundary, with no blanks in front of
    // the data. An area is 64 bytes of one letter, four identical lines.
    alignas(16) static unsigned char areas[11][64];
    static char names[12][8];
    DumpChain* chain = nullptr;
    for (int i = 0; i < 11; ++i) {
      memset(areas[i], 'A' + i, sizeof areas[i]);
      snprintf(names[i], sizeof names[i], "Area%02d", i);
      // The first call starts the chain and the rest append to it. Area 1 has length 0: it is
      // accepted here, but neither its name nor any data is printed.
      CHILD_CHECK(xcsBuildDumpPtr(&chain, i == 0 ? xcsDUMP_START : xcsDUMP_APPEND, names[i],
                                  areas[i], i == 1 ? 0 : 64) == 0);
    }
    CHILD_CHECK(xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Area11", areas[0], 64) ==
                xecF_W_TOO_MANY_TRIPLETS);
    CHILD_CHECK(xcsBuildDumpPtr(&chain, 9, "bad", areas[0], 64) == xecF_E_INVALID_PARAMETER);
    xcsPDCR(12, 1, 1, xecSTOP, xcsMakeInserts(), chain, 0);
    // Writing the record closes the thread's dump list, so the next caller starts from a clean
    // one.
    CHILD_CHECK(xihThreadBlock()->DumpListOpen == 0);  // consumed
    std::vector<std::string> ls = lines(vkmtest::readFile(recordFile(getpid(), 0)));
    for (int i = 0; i < 11; ++i) CHILD_CHECK(countOf(ls, names[i]) == (i == 1 ? 0 : 1));
    CHILD_CHECK(countOf(ls, "Area11") == 0);
    // The areas took all eleven places, so the control blocks that a record otherwise adds are
    // left out.
    CHILD_CHECK(countOf(ls, "Process Control Block") == 0);  // no room left
    size_t at = indexOf(ls, "Area00");
    CHILD_CHECK(at < ls.size() && ls[at - 1].empty());
    char expect[256];
    snprintf(expect, sizeof expect, "%p   41414141  41414141  41414141  41414141    %s",
             static_cast<void*>(areas[0]), std::string(16, 'A').c_str());
    CHILD_CHECK(ls[at + 1] == expect);
    // The first of the four lines is printed and the other three are folded into one. The range
    // names the start of the first and last suppressed lines, offsets 16 and 48, not the end of
    // the area.
    snprintf(expect, sizeof expect, "%p to %p suppressed, 3 lines same as above",
             static_cast<void*>(areas[0] + 16), static_cast<void*>(areas[0] + 48));
    CHILD_CHECK(ls[at + 2] == expect);
    // Area02 follows directly, which shows that the empty Area01 leaves no heading or gap behind.
    CHILD_CHECK(ls[at + 3].empty() && ls[at + 4].empty() && ls[at + 5] == "Area02");
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST(HexDump, PartialLinesShowBlanksOutsideTheArea) {
  alignas(16) char buffer[32];
  memcpy(buffer, "....ABCDEFGHIJKLMNOPQRSTUVWXYZ..", 32);
  std::string path = root() + "/hexdump";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The 20 bytes from offset 4 are the letters A to T. Lines start at 16-byte addresses, so the
  // first one is labelled with buffer, not buffer + 4, and holds A to L after four blank places;
  // the second holds M to T and eight blank places.
  scfxfdu0(20, buffer + 4, fd, -1);
  close(fd);
  char l1[200], l2[200];
  snprintf(l1, sizeof l1, "%p %s  41424344  45464748  494A4B4C    %sABCDEFGHIJKL",
           static_cast<void*>(buffer), std::string(10, ' ').c_str(), std::string(4, ' ').c_str());
  // Each missing word takes 10 blanks, two of spacing and eight of digits, so two missing words
  // give 20 and the text column stays aligned. The dump ends with an empty line.
  snprintf(l2, sizeof l2, "%p   4D4E4F50  51525354%s    MNOPQRST%s",
           static_cast<void*>(buffer + 16), std::string(20, ' ').c_str(),
           std::string(8, ' ').c_str());
  EXPECT_EQ(vkmtest::readFile(path), std::string(l1) + "\n" + l2 + "\n\n");
  unlink(path.c_str());
}

namespace {
// Counted in the forked child, which starts with its own copy at 0.
int serviceCalls = 0;
// Called back while a record is being written. If the inner xcsPDCR were not dropped it would call
// this service again, so a count of 1 also shows that there was no recursion.
void nestingService(u16, u16, u32, u32, XMSA, void*, u16, XIHT*) {
  ++serviceCalls;
  // A record written while the thread writes one is dropped.
  xcsPDCR(12, 7, 7, xecSTOP, xcsMakeInserts(), nullptr, 0);
}
}  // namespace

TEST_F(FirstFailure, NestedRecordOnTheSameThreadIsDropped) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    xihProcess.ServicePDCR = nestingService;
    // The service pointer is paired with this flag; the test sets both and afterwards clears the
    // flag alone.
    xihProcess.ServicePDCRPresent = 1;
    xcsPDCR(12, 6, 6, xecSTOP, xcsMakeInserts(), nullptr, 0);
    xihProcess.ServicePDCRPresent = 0;
    CHILD_CHECK(serviceCalls == 1);
    std::string text = vkmtest::readFile(recordFile(getpid(), 0));
    CHILD_CHECK(text.find("IN006006") != std::string::npos);
    CHILD_CHECK(text.find("IN007007") == std::string::npos);
    // The mark that makes nested records drop must be gone again, or this thread could never write
    // another record.
    CHILD_CHECK(xihThreadBlock()->PDCRInProgress == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// The short form is not given a component or function: it takes them from the innermost traced
// function, here 12 and 33, and with probe 17 this gives IN033017. After the inserts come pairs of
// address and length, ended by a null pointer.
TEST_F(FirstFailure, ShortFormNamesTheCallerAndDumpsItsPairs) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    // Fifteen characters and the terminating zero, 16 bytes in all.
    static const char area[16] = "0123456789abcde";
    // Called on the spot, so that the traced function is entered and left around this one record.
    [] {
      VKMTEST_FUNCTION(12, 33);
      XMSA ins = xcsMakeInserts(9);
      xcsPDCRS(17, xecSTOP, &ins, area, 16u, nullptr);
    }();
    std::vector<std::string> ls = lines(vkmtest::readFile(recordFile(getpid(), 0)));
    CHILD_CHECK(field(ls, "Probe Id") == box("Probe Id          :- IN033017"));
    CHILD_CHECK(field(ls, "Arith1") == box("Arith1            :- 9 9"));
    bool dumped = false;
    // Looks for the hex of "01234567" within a line, because the address in front of it differs
    // from run to run.
    for (const auto& l : ls) dumped |= l.find("30313233  34353637") != std::string::npos;
    CHILD_CHECK(dumped);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// The soft assertion writes its record and returns 2195, so the child carries on and can check the
// text. The fatal one must end the process, which is why the lambda returns nothing after it and
// the parent expects SIGABRT.
TEST_F(FirstFailure, AssertionsRecordAndTheFatalOneAborts) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    CHILD_CHECK(xcsAssertCFailed("soft.c", 12, "x > 0") == 2195);
    std::string text = vkmtest::readFile(recordFile(getpid(), 0));
    CHILD_CHECK(text.find("Comment1          :- soft.c") != std::string::npos);
    CHILD_CHECK(text.find("Comment2          :- x > 0") != std::string::npos);
    xcsAssertFailed("hard.c", 13, "y > 0");
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

TEST(FirstFailureHelpers, HostProgramAndProcessList) {
  char host[256];
  EXPECT_EQ(getUname(sizeof host, nullptr), xecF_E_FAIL);
  ASSERT_EQ(getUname(sizeof host, host), 0u);
  EXPECT_NE(strstr(host, " (Linux "), nullptr);
  EXPECT_EQ(host[strlen(host) - 1], ')');
  // A buffer that is too small is not an error: the text is cut and still terminated.
  char tiny[4];
  ASSERT_EQ(getUname(sizeof tiny, tiny), 0u);
  EXPECT_LT(strlen(tiny), sizeof tiny);

  char name[32];
  ASSERT_EQ(xihQueryProgramName(name, sizeof name), 0);
  std::string comm = vkmtest::readFile("/proc/self/comm");
  // The kernel's comm file ends in a newline, which the queried name does not have.
  EXPECT_EQ(std::string(name) + "\n", comm);
  char small[4];
  ASSERT_EQ(xihQueryProgramName(small, sizeof small), 0);
  // Three characters and the terminator fill the four bytes.
  EXPECT_EQ(std::string(small), comm.substr(0, 3));

  int* pids = nullptr;
  int count = 0;
  ASSERT_EQ(GenProcessList(&pids, &count), 0);
  bool self = false;
  for (int i = 0; i < count; ++i) self |= pids[i] == getpid();
  // The list is allocated by GenProcessList and is the caller's to free.
  free(pids);
  EXPECT_TRUE(self);

  char* list = nullptr;
  QuickDump(&list);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(strstr(list, ("PROCESS: " + std::to_string(getpid()) + "\n").c_str()), nullptr);
  // Takes the address of the pointer so that it can clear it, as checked below.
  FreeQuickDump(&list);
  EXPECT_EQ(list, nullptr);
}

#if VKM_THREADED
// Keeps a second thread parked inside traced function 61 while this thread writes a record on its
// behalf. Function 61 in the stack section proves that the other thread's stack was used.
TEST_F(FirstFailure, ImpersonationWritesOneRecordPerOtherThread) {
  int status = vkmtest::runInChild([] {
    CHILD_CHECK(startPrivate() == 0);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    std::thread other([&] {
      // Makes this thread known to the library before it enters a traced function.
      xihQueryThreadEntry();
      VKMTEST_FUNCTION(12, 61);
      std::unique_lock<std::mutex> lock(m);
      ready = true;
      cv.notify_all();
      // The wait gives up the mutex but keeps function 61 open until done is set, so its stack
      // stands still during the record.
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return ready; });
    }
    // Impersonation must give the calling thread its own state back, so the depth is compared
    // before and after.
    const u32 depth = xihThreadBlock()->StackDepth;
    CHILD_CHECK(xcsImpersonateThreadAndPDCR(12, 60, 1, 0x1) == 0);
    CHILD_CHECK(xihThreadBlock()->StackDepth == depth);
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    }
    other.join();
    std::vector<std::string> ls = lines(vkmtest::readFile(recordFile(getpid(), 0)));
    CHILD_CHECK(countOf(ls, box("Probe Id          :- IN060001")) == 1);
    CHILD_CHECK(countOf(ls, "Unknown Function - 012 061") == 1);
    CHILD_CHECK(field(ls, "Comment1").find("PDCR generated by xcsImpersonateThreadAndPDCR") !=
                std::string::npos);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}
#endif

namespace {
// The debug log's segment has a fixed key: tests leave it as they found it.
struct RemoveDebugLogSegment {
  // Looks the segment up by key when the test ends, so it is also removed when an assertion
  // returns early, and an absent one does no harm.
  ~RemoveDebugLogSegment() {
    int id = shmget(xllDEBUG_LOG_KEY, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
};
}  // namespace

// The debug log's segment has a fixed key shared by the whole machine, so
// one test covers it, and leaves it as it found it (absent).
TEST(DebugLog, UsedOnlyFromATrustedSegmentAndARegularFile) {
  if (shmget(xllDEBUG_LOG_KEY, 0, 0) >= 0) GTEST_SKIP() << "debug-log segment in use";
  // Declared after the skip above, so a segment that was in use before the test is never removed.
  const RemoveDebugLogSegment remove;
  // The first sequence number creates the segment, in a child. System V segments outlive their
  // creator, so the parent can find it afterwards.
  int status = vkmtest::runInChild([] { return xllFlogitSeqNumber() == 1 ? 0 : 1; });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  int id = shmget(xllDEBUG_LOG_KEY, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0002, 0u);
  auto* seg = static_cast<char*>(shmat(id, nullptr, 0));
  ASSERT_NE(seg, reinterpret_cast<char*>(-1));
  EXPECT_EQ(memcmp(seg, "XcSl", 4), 0);
  const std::string log = root() + "/debug.log";
  {
    FILE* f = fopen(log.c_str(), "w");
    fclose(f);
  }
  // The test writes the segment's fields directly: the generation at offset 8, the logging switch
  // at 16 and the file name at 28. Each new name comes with a new generation.
  auto setFile = [&](const std::string& name, u32 generation) {
    snprintf(seg + 28, 200, "%s", name.c_str());
    memcpy(seg + 8, &generation, 4);
  };
  setFile(log, 1);
  const u32 on = 1;
  memcpy(seg + 16, &on, 4);
  auto logInChild = [] {
    return vkmtest::runInChild([] {
      // Logging must leave errno as it was, since it is called in the middle of other code. 1234
      // is a value no call here would set.
      errno = 1234;
      xllFlogit("value %d", 5);
      return errno == 1234 ? 0 : 1;
    });
  };
  ASSERT_TRUE(vkmtest::exitedWith(logInChild(), 0));
  std::vector<std::string> ls = lines(vkmtest::readFile(log));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_NE(ls[0].find(" Hello"), std::string::npos);
  // The first child took number 1 and the greeting came before this line, so the line is number 3.
  EXPECT_EQ(ls[1].rfind("0000003 ", 0), 0u);
  EXPECT_NE(ls[1].find(" value 5"), std::string::npos);

  // A planted link as the log file is not followed.
  const std::string target = root() + "/debug.target";
  {
    FILE* f = fopen(target.c_str(), "w");
    fclose(f);
  }
  const std::string link = root() + "/debug.link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  setFile(link, 2);
  ASSERT_TRUE(vkmtest::exitedWith(logInChild(), 0));
  EXPECT_EQ(vkmtest::readFile(target), "");
  // Back to the regular file, so that silence in the steps below can come only from the segment's
  // mode or owner.
  setFile(log, 3);

  // A segment others may write, or that another user owns, is ignored.
  const size_t before = vkmtest::readFile(log).size();
  ds.shm_perm.mode = 0666;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  ASSERT_TRUE(vkmtest::exitedWith(logInChild(), 0));
  EXPECT_EQ(vkmtest::readFile(log).size(), before);
  // The mode is put right again, so that the owner is the one thing wrong in this step. The id
  // chosen is one that is not the tester's own.
  ds.shm_perm.mode = 0644;
  ds.shm_perm.uid = geteuid() == 4242 ? 4243 : 4242;
  // If the owner cannot be changed here the step is skipped. The creator keeps its rights on the
  // segment after the change, so it can still be removed at the end.
  if (shmctl(id, IPC_SET, &ds) == 0) {
    ASSERT_TRUE(vkmtest::exitedWith(logInChild(), 0));
    EXPECT_EQ(vkmtest::readFile(log).size(), before);
  }
  shmdt(seg);
  unlink(log.c_str());
  unlink(link.c_str());
  unlink(target.c_str());
}

// A full disk under the error descriptor: the record does not sleep on it
// while it holds the process mutex (ten 2-second retries a line would keep
// every other thread's record waiting).
TEST_F(FirstFailure, FullDiskDoesNotStallTheRecordUnderTheProcessMutex) {
  int status = vkmtest::runInChild([] {
    int full = open("/dev/full", O_WRONLY);
    CHILD_CHECK(full >= 0 && dup2(full, STDERR_FILENO) == STDERR_FILENO);
    setenv("VKSPDCR", "1", 1);
    CHILD_CHECK(startPrivate() == 0);
    const time_t started = time(nullptr);
    xcsPDCR(12, 1, 7, xecSTOP, xcsMakeInserts(), nullptr, 0);
    // A single 2-second sleep would already make this difference at least 2.
    CHILD_CHECK(time(nullptr) - started < 2);
    CHILD_CHECK(vkmtest::readFile(recordFile(getpid(), 0)).find("IN001007") != std::string::npos);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// The debug log's segment and file as another user leaves them: each case
// is (who made the segment, who owns it, its mode, who owns the file, the
// ids of the logging process) and whether the line is written.
struct DebugLogCase {
  const char* name;
  bool madeByNobody;   // created by "nobody", then handed to root with IPC_SET
  mode_t mode;         // segment mode
  bool fileOfNobody;   // the named file belongs to "nobody"
  bool raisedIds;      // the logging process runs with real user "nobody"
  bool written;
};

class DebugLogTrust : public ::testing::TestWithParam<DebugLogCase> {};

// Sets up segment, file and process ids as the case says, logs one line from a child and looks for
// it in the file. A refused line is silent: the child exits 0 either way.
TEST_P(DebugLogTrust, LineIsWrittenOnlyWhereEveryoneInvolvedIsTrusted) {
  const DebugLogCase c = GetParam();
  if (geteuid() != 0 || vkmtest::nobodyUid() == static_cast<uid_t>(-1)) {
    GTEST_SKIP() << "needs root and the user 'nobody'";
  }
  if (shmget(xllDEBUG_LOG_KEY, 0, 0) >= 0) GTEST_SKIP() << "debug-log segment in use";
  const RemoveDebugLogSegment remove;
  const std::string log = root() + "/debug-" + c.name + ".log";
  {
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  if (c.fileOfNobody) {
    // A group of -1 leaves the file's group unchanged.
    ASSERT_EQ(chown(log.c_str(), vkmtest::nobodyUid(), static_cast<gid_t>(-1)), 0);
  }
  // Writes a usable segment by hand, with the same offsets as the test above. It is run by whoever
  // created the segment, "nobody" included.
  auto fill = [&](int id) {
    auto* seg = static_cast<char*>(shmat(id, nullptr, 0));
    if (seg == reinterpret_cast<char*>(-1)) return false;
    memcpy(seg, "XcSl", 4);
    snprintf(seg + 28, 200, "%s", log.c_str());
    const u32 one = 1;
    memcpy(seg + 8, &one, 4);   // generation
    memcpy(seg + 12, "\2\0\0\0", 4);  // no greeting
    memcpy(seg + 16, &one, 4);  // logging on
    shmdt(seg);
    return true;
  };
  if (c.madeByNobody) {
    int status = vkmtest::runInChild([&] {
      if (!vkmtest::becomeNobody()) return 1;
      // 228 bytes are the 28 in front of the file name and the 200 for the name. IPC_EXCL makes
      // the call fail rather than take over an existing segment.
      int id = shmget(xllDEBUG_LOG_KEY, 228, IPC_CREAT | IPC_EXCL | c.mode);
      struct shmid_ds ds {};
      if (id < 0 || !fill(id) || shmctl(id, IPC_STAT, &ds) != 0) return 2;
      // Ownership moves to root, but the creator id stays "nobody", and System V checks grant the
      // creator the owner's rights. An owner check alone would therefore accept a segment that
      // "nobody" can still change.
      ds.shm_perm.uid = 0;  // the creator keeps its access
      return shmctl(id, IPC_SET, &ds) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  } else {
    int id = shmget(xllDEBUG_LOG_KEY, 228, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(fill(id));
  }
  int status = vkmtest::runInChild([&] {
    // The real user becomes "nobody" while the effective and saved ones stay root, as in a
    // set-user-id program started by that user.
    if (c.raisedIds && setresuid(vkmtest::nobodyUid(), 0, 0) != 0) return 1;
    xllFlogit("line %d", 7);
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  const std::string text = vkmtest::readFile(log);
  EXPECT_EQ(text.find(" line 7") != std::string::npos, c.written) << text;
  unlink(log.c_str());
}

// The first case is the one where the line is written. Each of the others changes a single
// condition from it, so a failure points to that condition.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLogTrust,
    ::testing::Values(DebugLogCase{"Trusted", false, 0644, false, false, true},
                      DebugLogCase{"HandedToRootByItsCreator", true, 0644, false, false, false},
                      DebugLogCase{"GroupWritable", false, 0664, false, false, false},
                      DebugLogCase{"FileOfAnotherUser", false, 0644, true, false, false},
                      DebugLogCase{"RaisedIds", false, 0644, false, true, false}),
    [](const auto& info) { return info.param.name; });

// ---- switches of a set-id process ------------------------------------------

namespace {

// The child of SetIdProcess.IgnoresTheRecordSwitches, run in a fresh image
// of this program: with VKSPDCR and VKS_PDCR_DUMP_PROCESSES in its
// environment it writes a record; exit 0 when the record went to standard
// error (whose descriptor the parent reads), 1 when it did not.  An image
// started set-id must not obey them: its environment is its caller's.
// It ends without the program's exit, so it removes the data root it made
// itself.
__attribute__((constructor)) void switchesChild() {
  // This runs before main in each start of the program; without the variable it returns at once
  // and the tests run as usual.
  const char* want = getenv("VKM_TEST_SWITCHES_CHILD");
  if (want == nullptr) return;
  const std::string root = vkmtest::dataRoot();
  auto leave = [&](int code) {
    vkmtest::removeTraceIpc(root);
    vkmtest::removeTree(root);
    _exit(code);
  };
  // Checks that the kernel really started this image in the mode wanted. A set-group-id copy on a
  // file system that ignores such bits would otherwise look like a plain start; it ends with 70
  // instead.
  if ((getauxval(AT_SECURE) != 0) != (want[0] == 's')) leave(70);  // not the mode asked for
  xcsPDCR(12, 1, 9, xecSTOP, xcsMakeInserts(), nullptr, 0);
  leave(0);
}

}  // namespace

// Runs a copy of this program as "nobody" with the record switches set:
// from a set-group-id copy it ignores them, from a plain one it obeys.
class SetIdProcess : public ::testing::TestWithParam<bool> {};

TEST_P(SetIdProcess, ObeysTheRecordSwitchesOnlyWhenStartedPlainly) {
  const bool setId = GetParam();
  if (geteuid() != 0 || vkmtest::nobodyUid() == static_cast<uid_t>(-1)) {
    GTEST_SKIP() << "needs root and the user 'nobody'";
  }
  char dir[] = "/tmp/vkmsetid.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // mkdtemp makes the directory private to its owner, and "nobody" has to reach the copy in it.
  ASSERT_EQ(chmod(dir, 0755), 0);
  const std::string copy = std::string(dir) + "/cs_tests";
  // Names the parent's process id, because /proc/self in the command would be the copying program
  // itself.
  ASSERT_EQ(system(("cp /proc/" + std::to_string(getpid()) + "/exe '" + copy + "'").c_str()), 0);
  // With the set-group-id bit, the copy started by "nobody" gets an effective group that differs
  // from its real one, and the kernel marks the image as secure.
  ASSERT_EQ(chmod(copy.c_str(), setId ? 02755 : 0755), 0);
  vkmtest::Channel err;
  vkmtest::Child child([&] {
    if (dup2(err.fd[1], STDERR_FILENO) < 0 || !vkmtest::becomeNobody()) return 90;
    char name[] = "cs_tests";
    char* argv[] = {name, nullptr};
    std::string mode = std::string("VKM_TEST_SWITCHES_CHILD=") + (setId ? "s" : "p");
    // The environment is built from nothing, so the image sees the two switches and its mode and
    // inherits no data root from the parent.
    char* envp[] = {const_cast<char*>(mode.c_str()), const_cast<char*>("VKSPDCR=1"),
                    const_cast<char*>("VKS_PDCR_DUMP_PROCESSES=1"), nullptr};
    execve(copy.c_str(), argv, envp);
    return 127;
  });
  // The parent's write end has to go, or the read loop would never see end of file after the child
  // has ended.
  close(err.fd[1]);
  err.fd[1] = -1;
  // Read while it runs: the process list alone may not fit the pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(err.fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  const int status = child.wait();
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  // The record and the process list must both appear in a plain start and both be missing in a
  // set-id one; the child's own exit status does not tell them apart.
  EXPECT_EQ(out.find("IN001009") != std::string::npos, !setId) << out;
  EXPECT_EQ(out.find("PROCESS: ") != std::string::npos, !setId);
  [[maybe_unused]] int rc = system(("rm -rf '" + std::string(dir) + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Start, SetIdProcess, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SetGroupId" : "Plain"; });
