// Stanza files: parsing and the canonical form, browse and rewrite, attribute
// edits from callbacks, the crash-safe rewrite (backup put back after a
// crash, stale copies, read errors during the copy), locks between
// processes, the ini file names, and the minimal start-up readers.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ktlxini.h"
#include "vkmtest.h"
#include "subpool_support.h"

namespace {

using Callback = std::function<u32(StanzaLine* first, StanzaLine* header, StanzaLine* last)>;

// userData is the address of the Callback that browse was given, so it is valid only while that
// browse call runs. The callback's result goes back unchanged, and the browse acts on it.
u32 trampoline(void* userData, StanzaLine* first, StanzaLine* header, StanzaLine* last) {
  return (*static_cast<Callback*>(userData))(first, header, last);
}

// Mode 0 only reads, mode 1 rewrites the file from what the callback returns, and mode 2 is
// refused with xecF_E_INVALID_PARAMETER. A null stanza visits every stanza, a name just the ones
// that match. cb is held by value, so the pointer passed down stays good until this function
// returns.
xcsRC browse(const std::string& file, u32 mode, const char* stanza, Callback cb) {
  return xcsBrowseIniCallback(file.c_str(), mode, &cb, stanza, trampoline, 0);
}

// Binary mode and no added line end: the bytes on disk are exactly those of text, which the tests
// for a missing last line feed and for odd bytes depend on. The stream closes at the return, so
// the text is in the file before the next call opens it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat rather than stat, so a symbolic link counts as present even when its target is gone. A
// planted link that an edit failed to remove is thereby noticed too.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each test works in a directory named after it below the data root. SetUp only forms the name of
// file_ and does not create the file, so a test that writes nothing first starts with a missing
// file.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vkmtest::dataRoot() + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : dir_) {
      if (c == '#') c = '_';
    }
    mkdir(dir_.c_str(), 0775);
    file_ = dir_ + "/test.ini";
  }
  // Tests shorten the lock wait and swap the copy reader, and these are globals of the whole test
  // program. Without this reset a later test would inherit them. 61 attempts with 1000 ms between
  // them make 60 pauses, a wait of about a minute.
  void TearDown() override {
    xufRetryAttempts = 61;
    xufRetryPauseMs = 1000;
    xufCopyRead = xufCopyReadDefault;
    for (const char* suffix : {"", ".bak", ".tmp"}) unlink((file_ + suffix).c_str());
  }
  // No companion file may outlive an edit.
  void expectNoCompanions() {
    EXPECT_FALSE(exists(file_ + ".bak"));
    EXPECT_FALSE(exists(file_ + ".tmp"));
  }
  std::string dir_;
  std::string file_;
};

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

struct LineCase {
  // The line as it stands in a file, without its line feed.
  const char* text;
  u32 kind;
  // Null for a comment line, which has no key; for a stanza header, the name without its colon.
  const char* key;
  // Null and "" differ: "Letters" has no '=' and so a null value, "Letters=" has an empty one. A
  // rewrite has to keep the two apart.
  const char* value;
  // Includes the white space in front of the comment sign, so that a rewrite can give the line's
  // tail back as it was. For a comment line it is the whole line, even when that is blank or
  // empty.
  const char* comment;
};

// Parsing takes two steps: xusGetLineType classifies the text, then xusAddStanzaLineList splits it
// by the kind it is told. '#' ends a value wherever it stands ("/a#b" gives "/a" and "#b"), but
// ';' does so only after white space: "v;x # y" gives the value "v;x" and the comment " # y".
TEST(StanzaLineParse, KindsKeysValuesAndComments) {
  const LineCase cases[] = {
      {"  Log:   ; header comment", xcsLINE_STANZA, "Log", nullptr, "   ; header comment"},
      {"Log:", xcsLINE_STANZA, "Log", nullptr, nullptr},
      {"  Path = /a#b", xcsLINE_ATTRIBUTE, "Path", "/a", "#b"},
      {"Key = value ; note", xcsLINE_ATTRIBUTE, "Key", "value", " ; note"},
      {"Key=v;x # y", xcsLINE_ATTRIBUTE, "Key", "v;x", " # y"},
      {"Letters", xcsLINE_ATTRIBUTE, "Letters", nullptr, nullptr},
      {"Letters=", xcsLINE_ATTRIBUTE, "Letters", "", nullptr},
      {"Url=http://x", xcsLINE_ATTRIBUTE, "Url", "http://x", nullptr},
      {"  ; a comment", xcsLINE_COMMENT, nullptr, nullptr, "  ; a comment"},
      {"\t# another", xcsLINE_COMMENT, nullptr, nullptr, "\t# another"},
      {"   ", xcsLINE_COMMENT, nullptr, nullptr, "   "},
      {"", xcsLINE_COMMENT, nullptr, nullptr, ""},
  };
  // Treats null as equal to null alone, never to "", and keeps strcmp away from null pointers, for
  // which it is not defined.
  auto same = [](const char* a, const char* b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser gets a writable copy, not the string literal of the table.
    std::string text = c.text;
    u32 kind = xusGetLineType(text.c_str());
    EXPECT_EQ(kind, c.kind);
    StanzaLine* line = xusAddStanzaLineList(text.data(), kind);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->Kind, c.kind);
    EXPECT_TRUE(same(line->Key, c.key)) << (line->Key ? line->Key : "(null)");
    EXPECT_TRUE(same(line->Value, c.value)) << (line->Value ? line->Value : "(null)");
    EXPECT_TRUE(same(line->Comment, c.comment)) << (line->Comment ? line->Comment : "(null)");
    EXPECT_EQ(line->Next, nullptr);
    EXPECT_EQ(xusDelStanzaLineList(line), 0u);
  }
}

TEST(StanzaLineParse, LongLineKeepsAllItsText) {
  std::string text = "Key=" + std::string(1500, 'v') + " # " + std::string(500, 'c');
  StanzaLine* line = xusAddStanzaLineList(text.data(), xcsLINE_ATTRIBUTE);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(strlen(line->Value), 1500u);
  // 503 is the 500 letters plus the blank, the '#' and the blank in front of them. A fixed-size
  // line buffer would show up here or in the 1500 of the value.
  EXPECT_EQ(strlen(line->Comment), 503u);
  xusDelStanzaLineList(line);
}

// Only the sign of the result counts. "abc" against "ABD" shows the case folding: by plain byte
// values 'a' (97) comes after 'A' (65) and the result would be positive, but folded, the third
// letter decides and it is negative.
TEST(StanzaLineParse, CompareKeyStringsIgnoresCase) {
  EXPECT_EQ(xcsCompareKeyStrings("QueueManager", "queuemanager"), 0);
  EXPECT_LT(xcsCompareKeyStrings("abc", "ABD"), 0);
  EXPECT_GT(xcsCompareKeyStrings("b", "A"), 0);
}

// The search starts at the record handed in and passes over comments to the first line of another
// kind, here the header, and links the new record behind it. A caller may therefore pass either
// the first line of a stanza or its header.
TEST(StanzaLineParse, NewAttributeGoesAfterFirstNonComment) {
  std::string c1 = "# one", h = "S:", c2 = "; two";
  StanzaLine* comment = xusAddStanzaLineList(c1.data(), xcsLINE_COMMENT);
  StanzaLine* header = xusAddStanzaLineList(h.data(), xcsLINE_STANZA);
  comment->Next = header;
  StanzaLine* added = xcsAddNewIniAttribute(comment, "K", "V");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(header->Next, added);
  EXPECT_EQ(added->Kind, xcsLINE_ATTRIBUTE);
  // Line numbers of parsed files count from 1, so 0 marks a line that came from no file.
  EXPECT_EQ(added->LineNumber, 0u);
  EXPECT_STREQ(added->Key, "K");
  EXPECT_STREQ(added->Value, "V");
  EXPECT_EQ(added->Comment, nullptr);

  // Only comments: the record comes back unlinked.
  StanzaLine* lone = xusAddStanzaLineList(c2.data(), xcsLINE_COMMENT);
  // With no header or attribute to hang it on, the new record is still returned but belongs to no
  // list, so the caller has to link or free it.
  StanzaLine* unlinked = xcsAddNewIniAttribute(lone, "K", nullptr);
  ASSERT_NE(unlinked, nullptr);
  EXPECT_EQ(lone->Next, nullptr);
  EXPECT_EQ(unlinked->Next, nullptr);
  EXPECT_EQ(unlinked->Value, nullptr);
  // comment, header and added are still linked here, so this relies on the delete freeing one
  // record and not following Next. Freeing a whole list takes a walk by the caller.
  for (StanzaLine* l : {comment, header, added, lone, unlinked}) xusDelStanzaLineList(l);
}

// ---------------------------------------------------------------------------
// Browse and rewrite
// ---------------------------------------------------------------------------

TEST_F(IniTest, RewriteWritesCanonicalFormAndKeepsComments) {
  // The input breaks the canonical form in several ways: an indented header, a tab, blanks round
  // '=', blanks after a value. The rewrite puts headers at the margin and attributes behind three
  // blanks, and drops the blanks round '='. Blanks inside a value stay, as in "Auth Service", and
  // comment lines and the comment tails of other lines come back unchanged.
  writeFile(file_,
            "# leading comment\n"
            "  Log:   ; header comment\n"
            "LogPrimaryFiles = 3 ; primary\n"
            "\tLogPath=/var/log#hash comment\n"
            "Flag\n"
            "Empty=\n"
            "\t; indented comment\n"
            "\n"
            "Service:\n"
            " Name  =  Auth Service  \n"
            "# trailing comment\n");
  struct Seen {
    std::string header;
    std::vector<std::pair<u32, u32>> lines;  // kind, line number
  };
  std::vector<Seen> seen;
  ASSERT_EQ(browse(file_, 1, nullptr,
                   [&](StanzaLine* first, StanzaLine* header, StanzaLine* last) -> u32 {
                     Seen s{header->Key, {}};
                     // The walk goes by Next and not up to last, because comments may follow last
                     // in the list.
                     for (StanzaLine* l = first; l != nullptr; l = l->Next) {
                       s.lines.emplace_back(l->Kind, l->LineNumber);
                     }
                     EXPECT_EQ(last->Kind, xcsLINE_ATTRIBUTE);
                     seen.push_back(s);
                     return 0;
                   }),
            0u);
  EXPECT_EQ(vkmtest::readFile(file_),
            "# leading comment\n"
            "Log:   ; header comment\n"
            "   LogPrimaryFiles=3 ; primary\n"
            "   LogPath=/var/log#hash comment\n"
            "   Flag\n"
            "   Empty=\n"
            "\t; indented comment\n"
            "\n"
            "Service:\n"
            "   Name=Auth Service\n"
            "# trailing comment\n");
  expectNoCompanions();
  // Comments between stanzas go with the second; those at the end stay
  // with the last.  Line numbers count the file's lines.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header, "Log");
  EXPECT_EQ(seen[0].lines, (std::vector<std::pair<u32, u32>>{{2, 1}, {0, 2}, {1, 3}, {1, 4},
                                                            {1, 5}, {1, 6}}));
  EXPECT_EQ(seen[1].header, "Service");
  EXPECT_EQ(seen[1].lines, (std::vector<std::pair<u32, u32>>{{2, 7}, {2, 8}, {0, 9}, {1, 10},
                                                            {2, 11}}));
}

// A line longer than any read buffer is one line: an edit writes it back
// whole, and the callback sees it as one attribute (or one comment).
TEST_F(IniTest, LongLinesStayWholeThroughAnEdit) {
  // The first three lengths lie round 2048, where an off-by-one in a buffer of that size would
  // show. 70000 is also more than a 16-bit length can hold.
  for (size_t length : {2046u, 2047u, 2048u, 5000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string value(length, 'v');
    const std::string comment = "# " + std::string(length, 'c');
    // The text is already in canonical form, so the rewrite must give back the very same bytes and
    // any split or lost piece shows in the comparison.
    const std::string text = "S:\n   Key=" + value + "\n" + comment + "\n   After=1\n";
    writeFile(file_, text);
    std::vector<std::string> values;
    ASSERT_EQ(browse(file_, 1, nullptr,
                     [&](StanzaLine* first, StanzaLine*, StanzaLine*) -> u32 {
                       // The header falls through both tests, so values holds only attributes and
                       // comments, in file order. A line cut in two would add an entry.
                       for (StanzaLine* l = first; l != nullptr; l = l->Next) {
                         if (l->Kind == xcsLINE_ATTRIBUTE) values.push_back(l->Value);
                         if (l->Kind == xcsLINE_COMMENT) values.push_back(l->Comment);
                       }
                       return 0;
                     }),
              0u);
    EXPECT_EQ(values, (std::vector<std::string>{value, comment, "1"}));
    EXPECT_EQ(vkmtest::readFile(file_), text);
  }
}

struct ResultCase {
  u32 result;  // callback result for stanza B
  // Null when the whole text must stay as it was, blanks included.
  const char* expected;
};

// The result for B steers both B itself and the rest. 0 and 8 write B and go on; 10 writes B and
// then copies the rest as read, so C keeps " C:" and "z =3"; 11 drops B together with the comment
// above it and goes on; 12 drops B and copies the rest as read; 9 gives up the whole rewrite, even
// the part for A.
TEST_F(IniTest, CallbackResultsDecideWhatIsWritten) {
  const std::string original =
      "A:\n"
      " x = 1\n"
      "# before B\n"
      "B:\n"
      "  y=2\n"
      "# before C\n"
      " C:\n"
      "  z =3  ;c\n";
  const ResultCase cases[] = {
      {0, "A:\n   x=1\n# before B\nB:\n   y=2\n# before C\nC:\n   z=3  ;c\n"},
      {8, "A:\n   x=1\n# before B\nB:\n   y=2\n# before C\nC:\n   z=3  ;c\n"},
      {10, "A:\n   x=1\n# before B\nB:\n   y=2\n# before C\n C:\n  z =3  ;c\n"},
      {11, "A:\n   x=1\n# before C\nC:\n   z=3  ;c\n"},
      {12, "A:\n   x=1\n# before C\n C:\n  z =3  ;c\n"},
      {9, nullptr},  // the file is left as it was
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.result);
    writeFile(file_, original);
    std::vector<std::string> visited;
    EXPECT_EQ(browse(file_, 1, nullptr,
                     [&](StanzaLine*, StanzaLine* header, StanzaLine*) -> u32 {
                       visited.push_back(header->Key);
                       // A and C return 0 in every case, so each difference in the output comes
                       // from B's result.
                       return visited.back() == "B" ? c.result : 0;
                     }),
              0u);
    EXPECT_EQ(vkmtest::readFile(file_), c.expected != nullptr ? c.expected : original);
    expectNoCompanions();
  }
}

TEST_F(IniTest, NamedBrowseIgnoresCaseAndRewritesTheRest) {
  // The text is not canonical (two blanks of indent), which tells the modes apart: after the mode
  // 0 browse it is unchanged, after the mode 1 browse it has three blanks. Stanza names match
  // without regard to case.
  writeFile(file_, "Other:\n  a=1\nQueueManager:\n  Name=QM1\n");
  int calls = 0;
  EXPECT_EQ(browse(file_, 0, "queuemanager",
                   [&](StanzaLine*, StanzaLine* header, StanzaLine*) -> u32 {
                     ++calls;
                     EXPECT_STREQ(header->Key, "QueueManager");
                     return 0;
                   }),
            0u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vkmtest::readFile(file_), "Other:\n  a=1\nQueueManager:\n  Name=QM1\n");

  // A missing stanza is reported; a rewrite still leaves the canonical form.
  EXPECT_EQ(browse(file_, 1, "Missing", [&](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 {
              ADD_FAILURE() << "no stanza should match";
              return 0;
            }),
            xecU_W_KEY_NOT_FOUND);
  EXPECT_EQ(vkmtest::readFile(file_), "Other:\n   a=1\nQueueManager:\n   Name=QM1\n");
  expectNoCompanions();
}

TEST_F(IniTest, MissingFileAndBadMode) {
  auto none = [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; };
  // A browse that only reads must not create the file as a side effect; an edit of a missing file
  // does create it.
  EXPECT_EQ(browse(file_, 0, nullptr, none), xecU_E_INI_FILE_NOT_FOUND);
  EXPECT_FALSE(exists(file_));
  // The file exists now, so the error below can only come from the mode.
  writeFile(file_, "S:\n");
  EXPECT_EQ(browse(file_, 2, nullptr, none), xecF_E_INVALID_PARAMETER);
}

TEST_F(IniTest, FileWithoutHeaderKeepsItsLines) {
  // Lines before any header belong to no stanza. They are copied as they are: "  stray = line"
  // keeps its two blanks and the blanks round '='.
  const std::string text = "  stray = line\n# comment\n";
  writeFile(file_, text);
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            0u);
  EXPECT_EQ(vkmtest::readFile(file_), text);
  expectNoCompanions();
}

TEST_F(IniTest, CallbackAddsAndDeletesAttributes) {
  writeFile(file_,
            "# qm\n"
            "QueueManager:\n"
            "   Name=QM1\n"
            "   Prefix=/old\n"
            "   prefix=/lower\n"
            "   Prefix=/older ; second\n"
            "Other:\n"
            "   Prefix=/keep\n");
  // Neither delete can return 99, so the checks after the browse also prove that the callback ran
  // and set both.
  u32 deleted = 99, missing = 99;
  ASSERT_EQ(browse(file_, 1, "QueueManager",
                   [&](StanzaLine* first, StanzaLine* header, StanzaLine*) -> u32 {
                     // The result is the number of lines removed, here the two spelt exactly
                     // "Prefix"; the comment "; second" goes with its line. The stanza name given
                     // to browse ignores case, the key given here does not.
                     deleted = xcsDeleteIniAttribute("Prefix", header);
                     missing = xcsDeleteIniAttribute("NoSuchKey", header);
                     // Given the stanza's first line (a comment), the new
                     // line still goes right after the header.
                     EXPECT_NE(xcsAddNewIniAttribute(first, "Prefix", "/new"), nullptr);
                     // Each new line goes right behind the header, ahead of those added before it.
                     // Flag is added last and so comes out first: Flag, Prefix, Name. A null value
                     // writes the bare key without '='.
                     EXPECT_NE(xcsAddNewIniAttribute(header, "Flag", nullptr), nullptr);
                     return 0;
                   }),
            0u);
  EXPECT_EQ(deleted, 2u);  // exact keys only: "prefix" stays
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(vkmtest::readFile(file_),
            "# qm\n"
            "QueueManager:\n"
            "   Flag\n"
            "   Prefix=/new\n"
            "   Name=QM1\n"
            "   prefix=/lower\n"
            "Other:\n"
            "   Prefix=/keep\n");
  expectNoCompanions();
}

TEST_F(IniTest, AddStanzaAppendsAfterALastLineWithoutLineFeed) {
  // The last line has no line feed. The append has to supply one, or the new header would be glued
  // to "x=1" and be lost as a stanza.
  writeFile(file_, "A:\n   x=1");
  std::string h = "  New:", a = "k = v";
  StanzaLine* header = xusAddStanzaLineList(h.data(), xcsLINE_STANZA);
  // The caller builds the list by hand: header first, then its attributes by Next. Odd blanks in "
  // New:" and "k = v" do no harm, as the write puts them in canonical form.
  header->Next = xusAddStanzaLineList(a.data(), xcsLINE_ATTRIBUTE);
  EXPECT_EQ(xcsAddStanza(file_.c_str(), header, 0), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), "A:\n   x=1\nNew:\n   k=v\n");
  expectNoCompanions();

  unlink(file_.c_str());
  // The same list is written a second time, so xcsAddStanza leaves it with the caller, who frees
  // it afterwards. A missing file is created.
  EXPECT_EQ(xcsAddStanza(file_.c_str(), header, 0), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), "New:\n   k=v\n");
  // The attribute goes first, because its address is read from the header, which must still exist.
  xusDelStanzaLineList(header->Next);
  xusDelStanzaLineList(header);
}

// ---------------------------------------------------------------------------
// Crash-safe rewrite
// ---------------------------------------------------------------------------

TEST_F(IniTest, EditOfMissingFileCreatesItAndKeepsExactlyWhatWasWritten) {
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  // A successful open leaves three names: the file, empty if it was missing; .bak with the text
  // from before the edit; and .tmp behind the stanza stream. Each successful open must be paired
  // with xufCloseIniEdit, which takes both streams and removes the companions.
  ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ASSERT_EQ(stat((file_ + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // The new text goes into the temporary file, which takes the file's
  // place at the close.
  ASSERT_EQ(stat((file_ + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // An editor writes from the front of the stream. With xufKEEP_EDIT the text ends where the
  // writing ended, so nothing of an older, longer text may remain behind it.
  rewind(stanza);
  fputs("S:\n   k=v\n", stanza);
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), xufKEEP_EDIT, stanza, backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), "S:\n   k=v\n");
  expectNoCompanions();
}

// A queue manager's qm.ini and qmstatus.ini decide its authorisation
// service, exits and switches: created 0640 whatever the creation mask, a
// rewrite keeps that (and closes one left 0664), and keeps the owner.
// Other stanza files keep the layer's 0664.
TEST_F(IniTest, QueueManagerFilesAreReadableByTheGroupOnly) {
  struct Case {
    const char* leaf;
    mode_t created;
  };
  // With the creation mask cleared, the modes seen are those the code asks for and not what a mask
  // happened to leave of them. The mask belongs to the whole process, so it is put back at the
  // end.
  const mode_t mask = umask(0);
  // The names test how a file is recognised: "qm.ini.new" counts as a queue manager's file, while
  // "xqm.ini", which merely ends in qm.ini, does not.
  for (const Case& c : {Case{"qm.ini", 0640}, Case{"qmstatus.ini", 0640}, Case{"qm.ini.new", 0640},
                        Case{"vks.ini", 0664}, Case{"xqm.ini", 0664}}) {
    SCOPED_TRACE(c.leaf);
    const std::string file = dir_ + "/" + c.leaf;
    std::string h = "S:", a = "k=v";
    StanzaLine* header = xusAddStanzaLineList(h.data(), xcsLINE_STANZA);
    header->Next = xusAddStanzaLineList(a.data(), xcsLINE_ATTRIBUTE);
    // 0 when the file is missing, which equals none of the expected modes. The mask 07777 takes in
    // the set-id and sticky bits, so one set by mistake fails the comparison.
    auto modeOf = [&] {
      struct stat st {};
      return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ASSERT_EQ(xcsAddStanza(file.c_str(), header, 0), 0u);
    EXPECT_EQ(modeOf(), c.created);
    ASSERT_EQ(xcsAddStanza(file.c_str(), header, 0), 0u);  // a rewrite
    EXPECT_EQ(modeOf(), c.created);
    // Left open to the group by an older version: the rewrite closes it.
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    ASSERT_EQ(xcsAddStanza(file.c_str(), header, 0), 0u);
    EXPECT_EQ(modeOf(), c.created);
    // This part needs root, since only root may give a file to another user, and a user vkm;
    // elsewhere it is passed over. A rewrite puts a new file in the old one's place, which would
    // belong to root unless the owner were carried over.
    const passwd* vkm = getpwnam("vkm");
    if (geteuid() == 0 && vkm != nullptr) {
      // Root's rewrite of a file of the installation's user keeps its owner.
      ASSERT_EQ(chown(file.c_str(), vkm->pw_uid, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(xcsAddStanza(file.c_str(), header, 0), 0u);
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, vkm->pw_uid);
      EXPECT_EQ(st.st_mode & 07777, c.created);
    }
    xusDelStanzaLineList(header->Next);
    xusDelStanzaLineList(header);
    // TearDown knows only file_ and its companions, so the files of this loop are removed here.
    for (const char* suffix : {"", ".bak", ".tmp"}) unlink((file + suffix).c_str());
  }
  umask(mask);
}

TEST_F(IniTest, CloseCutsOrRestores) {
  // More than 300 bytes against the 3 of "S:\n": if the close did not cut the text, the old tail
  // would stay visible behind the new line.
  const std::string original = "Long:\n   text=" + std::string(300, 'x') + "\n";
  for (u32 option : {xufKEEP_EDIT, xufRESTORE_AFTER_APPEND, xufRESTORE_AFTER_REWRITE}) {
    SCOPED_TRACE(option);
    writeFile(file_, original);
    FILE* stanza = nullptr;
    FILE* backup = nullptr;
    ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
    // The backup is complete as soon as the open returns, before the editor has written a byte.
    EXPECT_EQ(vkmtest::readFile(file_ + ".bak"), original);
    rewind(stanza);
    fputs("S:\n", stanza);
    EXPECT_EQ(xufCloseIniEdit(file_.c_str(), option, stanza, backup), 0u);
    EXPECT_EQ(vkmtest::readFile(file_), option == xufKEEP_EDIT ? "S:\n" : original);
    expectNoCompanions();
  }
  // Null streams, as a failed open leaves them, give an error code and no crash.
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), 0, nullptr, nullptr), xecU_E_INI_FILE_ERROR);
}

// A rewrite cut off by a crash (the process dies with the backup in place
// and half of the new text written) leaves the file as it was, byte for
// byte; the next edit removes what the crash left behind.
TEST_F(IniTest, RewriteCutOffByACrashLeavesTheOldText) {
  // Blanks out of canonical form, no final line feed and two bytes outside printable ASCII: any
  // reformatting or recoding on the way would show in the comparison.
  std::string original = "# keep me exactly\n  S:  ;c\n\tk = v\nno newline at end";
  original += std::string("\x01\xff", 2);
  writeFile(file_, original);
  int status = vkmtest::runInChild([&]() {
    FILE* stanza = nullptr;
    FILE* backup = nullptr;
    if (xufOpenIniEdit(file_.c_str(), &stanza, &backup) != 0) return 1;
    rewind(stanza);
    fputs("Half:\n   writ", stanza);
    // _exit drops what stdio still buffers. Without this flush no half-written text would reach
    // the disk and the crash would test nothing.
    fflush(stanza);
    _exit(0);  // crash: no close
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_TRUE(exists(file_ + ".bak"));
  // The half text went to the .tmp file, so the file's own name still leads to the old text
  // although nobody has repaired anything yet.
  EXPECT_EQ(vkmtest::readFile(file_), original);

  std::vector<std::string> headers;
  auto collect = [&](StanzaLine*, StanzaLine* header, StanzaLine*) -> u32 {
    headers.push_back(header->Key);
    return 9;  // in rewrite mode: leave the file as the open found it
  };
  EXPECT_EQ(browse(file_, 0, nullptr, collect), 0u);
  EXPECT_EQ(headers, std::vector<std::string>{"S"});

  headers.clear();
  // Only this edit cleans up. The result 9 throws its rewrite away, so the bytes compared below
  // are the old ones and not their canonical form.
  EXPECT_EQ(browse(file_, 1, nullptr, collect), 0u);
  EXPECT_EQ(headers, std::vector<std::string>{"S"});
  EXPECT_EQ(vkmtest::readFile(file_), original);
  expectNoCompanions();
}

// A backup that is a file of its own next to a half-written file (what an
// edit in place leaves when it is cut off) is put back before the edit.
TEST_F(IniTest, SeparateBackupIsPutBackBeforeTheNextEdit) {
  const std::string original = "S:\n   k=v\n";
  // The state before the open: a torn file and a whole backup. The open must copy the backup over
  // the file first and only then start the edit; afterwards both names hold the original.
  writeFile(file_, "Half:\n   wr");
  writeFile(file_ + ".bak", original);
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), original);
  EXPECT_EQ(vkmtest::readFile(file_ + ".bak"), original);
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), xufRESTORE_AFTER_REWRITE, stanza, backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), original);
  expectNoCompanions();

  // A backup name that leads to another file as well (a link planted in
  // the directory) is not put back: only the name goes.
  const std::string other = dir_ + "/other";
  writeFile(other, "Other:\n   secret=1\n");
  // A hard link gives the backup a second name, and the link count tells it from a backup of the
  // editor's own. Putting it back would copy the text of the other file into this one; writing to
  // it would damage the other file.
  ASSERT_EQ(link(other.c_str(), (file_ + ".bak").c_str()), 0);
  ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), xufRESTORE_AFTER_REWRITE, stanza, backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), original);
  EXPECT_EQ(vkmtest::readFile(other), "Other:\n   secret=1\n");
  expectNoCompanions();
  unlink(other.c_str());
}

#if VKM_FAULT_INJECTION
// An edit browse stopped at each step of its rewrite, and then killed: at
// no moment does the file's name lead to anything but the whole old text
// or the whole new one.  The old text is not in canonical form, so a
// rewrite in place would show a mixture.
TEST_F(IniTest, CrashAtAnyStepOfARewriteLeavesAWholeText) {
  std::string oldText = "RestrictedMode:\n";
  std::string canonical = "RestrictedMode:\n";
  // Each of these lines differs between the forms, also in length: "  Key0 = value" has 14
  // characters, "   Key0=value" 13. The many lines make the text long enough that a rewrite in
  // place would be caught with a mixture of both.
  for (int i = 0; i < 400; ++i) {
    oldText += "  Key" + std::to_string(i) + " = value\n";
    canonical += "   Key" + std::to_string(i) + "=value\n";
  }
  oldText += "Log:\n  LogPath = /old\n";
  const std::string newText = canonical + "Log:\n   LogPath=/new\n";
  struct Case {
    const char* point;  // null: the process dies inside the callback
    bool replaced;      // the new text is in place when the process stops
  } cases[] = {
      {nullptr, false},
      {"ini.close.written", false},
      {"ini.close.unbacked", false},
      {"ini.close.replaced", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point != nullptr ? c.point : "callback");
    writeFile(file_, oldText);
    // fork copies stdio buffers that are not yet written. Emptying them first keeps the child from
    // putting out the parent's pending text a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (c.point != nullptr) {
        // Set in the child alone, so the parent's own browse further down does not stop.
        setenv("VKM_FAULTS", (std::string(c.point) + "=stop").c_str(), 1);
        xcsFaultReset();
      }
      browse(file_, 1, nullptr, [&](StanzaLine*, StanzaLine* header, StanzaLine*) -> u32 {
        if (strcmp(header->Key, "Log") != 0) return 0;
        // SIGKILL cannot be caught, so no handler or destructor gets a chance to tidy up, just as
        // in a real crash.
        if (c.point == nullptr) kill(getpid(), SIGKILL);
        xcsDeleteIniAttribute("LogPath", header);
        xcsAddNewIniAttribute(header, "LogPath", "/new");
        return 0;
      });
      // Reached only when the stop point was never hit. The parent then sees a normal exit, and
      // its check for a stopped child fails.
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // WUNTRACED makes the wait return for a child that has merely stopped, too. In the callback
    // case the child is already dead and this one call reaps it.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (c.point != nullptr) {
      ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
      // The child is frozen between two steps of the close, so this is what any other process
      // would read at that moment. SIGKILL ends a stopped process as well, and the second wait
      // reaps it.
      EXPECT_EQ(vkmtest::readFile(file_), c.replaced ? newText : oldText);
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(vkmtest::readFile(file_), c.replaced ? newText : oldText);

    // The next edit finds a whole text and leaves no companion behind.
    std::vector<std::string> headers;
    EXPECT_EQ(browse(file_, 1, nullptr,
                     [&](StanzaLine*, StanzaLine* header, StanzaLine*) -> u32 {
                       headers.push_back(header->Key);
                       return 0;
                     }),
              0u);
    EXPECT_EQ(headers, (std::vector<std::string>{"RestrictedMode", "Log"}));
    // This browse makes no change of its own, but it still writes the canonical form. Where the
    // new text was not yet in place, the old text therefore comes out tidied, with LogPath=/old.
    EXPECT_EQ(vkmtest::readFile(file_), c.replaced ? newText : canonical + "Log:\n   LogPath=/old\n");
    expectNoCompanions();
  }
}
#endif

TEST_F(IniTest, StaleTemporaryCopyIsDropped) {
  writeFile(file_, "S:\n   k=v\n");
  // At 15 bytes the junk is longer than the 10 of the real text, so a .tmp file taken over without
  // being emptied could leave a tail behind.
  writeFile(file_ + ".tmp", "incomplete junk");
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            0u);
  EXPECT_EQ(vkmtest::readFile(file_), "S:\n   k=v\n");
  expectNoCompanions();
}

TEST_F(IniTest, BackupWithoutFileIsReplacedNotRestored) {
  // Unlike a backup beside a torn file, one without its file is not trusted as the last good text.
  // The edit starts from nothing and makes a new, empty backup.
  writeFile(file_ + ".bak", "Old:\n");
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), "");
  EXPECT_EQ(vkmtest::readFile(file_ + ".bak"), "");
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), xufRESTORE_AFTER_REWRITE, stanza, backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), "");
  expectNoCompanions();
}

// Files of shared directories are never written through a planted link.
TEST_F(IniTest, LinksAreNotFollowedWhenWriting) {
  const std::string victim = dir_ + "/victim";
  writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (file_ + ".tmp").c_str()), 0);
  // file_ does not exist here, and a rewrite creates it where a mode 0 browse would report it
  // missing. The link at the .tmp name is removed and not opened, so the victim keeps its text.
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            0u);
  EXPECT_EQ(vkmtest::readFile(victim), "precious");
  expectNoCompanions();

  // The rewrite above created file_, and symlink fails on a name that exists.
  unlink(file_.c_str());
  ASSERT_EQ(symlink(victim.c_str(), file_.c_str()), 0);
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  // A link in place of the file itself is refused outright, and both streams come back null.
  EXPECT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), xecU_E_INI_FILE_ERROR);
  EXPECT_EQ(stanza, nullptr);
  EXPECT_EQ(backup, nullptr);
  EXPECT_EQ(vkmtest::readFile(victim), "precious");
  unlink(victim.c_str());
}

// The copy read fails after its first piece.
int readsLeft = 0;
// Takes the place of xufCopyRead. readsLeft is the number of reads that still succeed: with 1, the
// first call reads normally and the second fails with EIO; with 0, the very first fails.
long failingRead(FILE* stream, void* buffer, size_t length) {
  if (readsLeft-- <= 0) {
    errno = EIO;
    return -1;
  }
  return xufCopyReadDefault(stream, buffer, length);
}

TEST_F(IniTest, ReadErrorDuringBackupCopyIsReported) {
  std::string original = "Big:\n";
  // The text comes to nearly 16 KB, so that the copy needs more than one read. Were it done in
  // one, the failure set for the second would never be met.
  for (int i = 0; i < 1000; ++i) original += "   key" + std::to_string(i) + "=value\n";
  writeFile(file_, original);
  readsLeft = 1;
  xufCopyRead = failingRead;
  // Starting from values that are not null proves that the failed open clears both pointers
  // itself.
  FILE* stanza = reinterpret_cast<FILE*>(1);
  FILE* backup = reinterpret_cast<FILE*>(1);
  EXPECT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), xecU_E_INI_FILE_ERROR);
  EXPECT_EQ(stanza, nullptr);
  EXPECT_EQ(backup, nullptr);
  EXPECT_FALSE(exists(file_ + ".bak"));  // a short copy never becomes the backup
  EXPECT_EQ(vkmtest::readFile(file_), original);

  // The same through a browse; then, with reads working again, the edit
  // succeeds and the stale copy is gone.
  readsLeft = 0;
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            xecU_E_INI_FILE_ERROR);
  xufCopyRead = xufCopyReadDefault;
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            0u);
  // The text was canonical from the start, so even the successful rewrite returns the same bytes.
  EXPECT_EQ(vkmtest::readFile(file_), original);
  expectNoCompanions();
}

TEST_F(IniTest, ReadErrorWhileRestoringKeepsTheBackup) {
  std::string original = "Good:\n";
  for (int i = 0; i < 1000; ++i) original += "   key" + std::to_string(i) + "=value\n";
  // Here the file is torn and the backup is the only whole text. If a failed restore removed the
  // backup, the contents would be lost for good, so it must survive until a restore has succeeded.
  writeFile(file_, "Half");
  writeFile(file_ + ".bak", original);
  readsLeft = 1;
  xufCopyRead = failingRead;
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  EXPECT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), xecU_E_INI_FILE_ERROR);
  EXPECT_EQ(vkmtest::readFile(file_ + ".bak"), original);
  xufCopyRead = xufCopyReadDefault;
  // With reads working again the same open completes the restore that failed before; no separate
  // repair step is needed.
  ASSERT_EQ(xufOpenIniEdit(file_.c_str(), &stanza, &backup), 0u);
  EXPECT_EQ(xufCloseIniEdit(file_.c_str(), xufRESTORE_AFTER_REWRITE, stanza, backup), 0u);
  EXPECT_EQ(vkmtest::readFile(file_), original);
  expectNoCompanions();
}

// ---------------------------------------------------------------------------
// Locks between processes
// ---------------------------------------------------------------------------

// Child that holds an edit open until it reads a byte from `release`, then
// writes newText and keeps it.
pid_t startEditor(const std::string& file, int ready, int release, const char* newText) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The exit status tells which step failed: 1 the open, 2 the ready signal, 3 the wait for
    // release, 4 the close.
    FILE* stanza = nullptr;
    FILE* backup = nullptr;
    if (xufOpenIniEdit(file.c_str(), &stanza, &backup) != 0) _exit(1);
    char byte = 1;
    // Sent only once the edit is open. A parent that has read this byte can be sure the lock is
    // held and need not guess with a sleep.
    if (write(ready, &byte, 1) != 1) _exit(2);
    if (read(release, &byte, 1) != 1) _exit(3);
    rewind(stanza);
    fputs(newText, stanza);
    _exit(xufCloseIniEdit(file.c_str(), xufKEEP_EDIT, stanza, backup) == 0 ? 0 : 4);
  }
  return pid;
}

TEST_F(IniTest, ReaderWaitsForWriterThenSucceeds) {
  writeFile(file_, "Old:\n");
  // The attempts stay at 61, so the reader may wait up to 60 pauses of 50 ms, 3 seconds, well
  // beyond the 300 ms after which the editor is let go.
  xufRetryPauseMs = 50;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = startEditor(file_, ready[1], release[0], "New:\n");
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  // Let the editor go while the reader is waiting.
  auto start = std::chrono::steady_clock::now();
  // The open below blocks this thread, so the release has to come from another one. It borrows the
  // pipe by reference and is joined before the pipe is closed.
  std::thread letGo([&]() {
    usleep(300 * 1000);
    char b = 1;
    (void)write(release[1], &b, 1);
  });
  FILE* stream = nullptr;
  EXPECT_EQ(xufOpenIniRead(file_.c_str(), &stream), 0u);
  auto waited = std::chrono::steady_clock::now() - start;
  letGo.join();
  // Shows that the reader really waited. The bound lies below the 300 ms of the sleep to leave
  // some room for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  ASSERT_NE(stream, nullptr);
  char text[64] = "";
  size_t n = fread(text, 1, sizeof text - 1, stream);
  // The writer replaces the file while the reader waits. A reader that kept hold of the file it
  // first opened would get "Old:" here, so it must end up with the one that now has the name.
  EXPECT_EQ(std::string(text, n), "New:\n");
  EXPECT_EQ(xufCloseIniRead(stream), 0u);

  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  expectNoCompanions();
}

TEST_F(IniTest, WaitForLockEndsAfterTheLimit) {
  writeFile(file_, "Old:\n");
  // Four attempts have three pauses between them, 150 ms in all. The bound of 140 ms below leaves
  // room for rounding, and the 5 seconds show that the default wait of about a minute is not in
  // force.
  xufRetryAttempts = 4;
  xufRetryPauseMs = 50;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = startEditor(file_, ready[1], release[0], "Old:\n");
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  auto start = std::chrono::steady_clock::now();
  FILE* stream = reinterpret_cast<FILE*>(1);
  EXPECT_EQ(xufOpenIniRead(file_.c_str(), &stream), xecU_W_COULDNT_LOCK_INI_FILE);
  EXPECT_EQ(stream, nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(140));  // three pauses
  EXPECT_LT(waited, std::chrono::seconds(5));
  // An edit obeys the same limit and gives the same code as a read. The editor still holds its
  // lock here, so the file is untouched.
  EXPECT_EQ(browse(file_, 1, nullptr,
                   [](StanzaLine*, StanzaLine*, StanzaLine*) -> u32 { return 0; }),
            xecU_W_COULDNT_LOCK_INI_FILE);

  // The editor is released only now, after both attempts have failed, and is then waited for so
  // that its close has removed the companions before they are looked for.
  byte = 1;
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  expectNoCompanions();
}

// ---------------------------------------------------------------------------
// Ini file names
// ---------------------------------------------------------------------------

class IniNames : public ::testing::Test {
 protected:
  // These tests work on the one vks.ini of the whole test program, not on a file of their own,
  // because the functions under test form its name themselves.
  void SetUp() override { vks_ = vkmtest::dataRoot() + "/vks.ini"; }
  // Back to the empty vks.ini every test program starts with: the
  // machine-wide subpools lock of later tests is keyed on it.
  void TearDown() override { std::ofstream(vks_, std::ios::trunc).flush(); }
  std::string vks_;
};

TEST_F(IniNames, ProductIniFileAndWorkPath) {
  char name[4096];
  // A null queue manager name asks for the product's own file, and this needs no look at the
  // contents.
  EXPECT_EQ(xcsGetIniFilename(nullptr, name), 0u);
  EXPECT_EQ(std::string(name), vkmtest::dataRoot() + "/vks.ini");
  EXPECT_EQ(xcsGetWorkPath(name), 0u);
  EXPECT_EQ(std::string(name), vkmtest::dataRoot());
}

struct NameCase {
  const char* qm;
  xcsRC rc;
  // Null when the call must fail; the caller's buffer must then keep its old contents.
  const char* path;
};

TEST_F(IniNames, QueueManagerIniFromItsStanza) {
  // The result is Prefix, "/qmgrs/", Directory and "/qm.ini". QMB shows that the keys may come in
  // any order, that the header may be in lower case, that Directory need not equal Name, and that
  // a Prefix ending in '/' does not give two of them. The longest name here has 51 characters and
  // is found; the one of 52 must not match it.
  writeFile(vks_,
            "AllQueueManagers:\n"
            "   DefaultPrefix=/srv\n"
            "QueueManager:\n"
            "   Name=QMA\n"
            "   Prefix=/srv/vkm\n"
            "   Directory=QMA\n"
            "queuemanager:\n"
            "   Directory=QM!B\n"
            "   Name=QMB\n"
            "   Prefix=/srv/vkm/\n"
            "QueueManager:\n"
            "   Name=QMC\n"
            "   Prefix=/srv\n"
            "QueueManager:\n"
            "   name=QMD\n"
            "   Prefix=/srv\n"
            "   Directory=QMD\n"
            "QueueManager:\n"
            "   Name=A123456789B123456789C123456789D123456789E123456789F\n"
            "   Prefix=/srv\n"
            "   Directory=LONG\n");
  const NameCase cases[] = {
      {"QMA", 0, "/srv/vkm/qmgrs/QMA/qm.ini"},
      {"QMB", 0, "/srv/vkm/qmgrs/QM!B/qm.ini"},   // one '/' either way
      {"QMC", xecU_E_INI_FILE_ERROR, nullptr},    // no Directory
      {"QMD", xecU_E_INI_FILE_ERROR, nullptr},    // keys compare exactly
      {"qma", xecU_E_INI_FILE_ERROR, nullptr},    // so do names
      {"NONE", xecU_E_INI_FILE_ERROR, nullptr},
      {"A123456789B123456789C123456789D123456789E123456789F", 0, "/srv/qmgrs/LONG/qm.ini"},
      // One character more than the name field holds: never matched cut short.
      {"A123456789B123456789C123456789D123456789E123456789FG", xecU_E_INI_FILE_ERROR, nullptr},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.qm);
    char name[4096] = "untouched";
    EXPECT_EQ(xcsGetIniFilename(c.qm, name), c.rc);
    EXPECT_STREQ(name, c.path != nullptr ? c.path : "untouched");
  }
}

TEST_F(IniNames, MissingFileOrStanza) {
  char name[4096];
  // Three failures are told apart: no vks.ini gives xecU_E_INI_FILE_NOT_FOUND, a file without a
  // QueueManager stanza gives xecU_W_KEY_NOT_FOUND, and stanzas of which none fits the name give
  // xecU_E_INI_FILE_ERROR, as in the test before.
  unlink(vks_.c_str());  // the test root starts with an empty one
  EXPECT_EQ(xcsGetIniFilename("QMA", name), xecU_E_INI_FILE_NOT_FOUND);
  writeFile(vks_, "AllQueueManagers:\n   DefaultPrefix=/srv\n");
  EXPECT_EQ(xcsGetIniFilename("QMA", name), xecU_W_KEY_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Minimal readers
// ---------------------------------------------------------------------------

struct ReadCase {
  // The minimal reader wants the header with its colon, and both it and the key in upper case; the
  // file may spell them in any case.
  const char* stanza;
  const char* key;
  xcsRC rc;
  const char* value;
};

TEST_F(IniNames, ReadVKSiniFindsUpperCasedKeys) {
  // Keys in the file are folded to upper case before they are compared, unlike those that
  // xcsGetIniFilename looks up. '#' ends a value even in the middle of a word: "/var/vkm#comment"
  // gives "/var/vkm".
  writeFile(vks_,
            "; product settings\n"
            "AllQueueManagers:\n"
            "   convebcdicnewline = NL_to_LF # how to convert\n"
            "   Semi=a;b\n"
            "   DefaultPrefix=/var/vkm#comment\n"
            "   Spaced = a value with spaces   \n"
            "ClientExitPath:\n"
            "   ExitsDefaultPath=/var/vkm/exits\n");
  const ReadCase cases[] = {
      {"ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", 0, "NL_to_LF"},
      {"ALLQUEUEMANAGERS:", "DEFAULTPREFIX", 0, "/var/vkm"},
      {"ALLQUEUEMANAGERS:", "SPACED", 0, "a value with spaces"},
      {"ALLQUEUEMANAGERS:", "SEMI", 0, "a;b"},  // ';' inside a token is text
      {"CLIENTEXITPATH:", "EXITSDEFAULTPATH", 0, "/var/vkm/exits"},
      {"ALLQUEUEMANAGERS:", "EXITSDEFAULTPATH", xecU_E_INI_FILE_ERROR, nullptr},  // next stanza
      {"CLIENTEXITPATH:", "NOSUCHKEY", xecU_E_INI_FILE_ERROR, nullptr},
      {"NOSUCHSTANZA:", "NAME", xecU_E_INI_FILE_ERROR, nullptr},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.stanza) + c.key);
    char value[4096] = "untouched";
    EXPECT_EQ(xcsReadVKSini(c.stanza, c.key, value), c.rc);
    EXPECT_STREQ(value, c.value != nullptr ? c.value : "untouched");
  }
  // A missing file gives the same code as a missing key, so a caller of this reader cannot tell
  // the two apart, as it can with xcsGetIniFilename.
  unlink(vks_.c_str());
  char value[4096];
  EXPECT_EQ(xcsReadVKSini("ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", value),
            xecU_E_INI_FILE_ERROR);
}

TEST_F(IniNames, ReadQMiniForNamedQueueManager) {
  const std::string root = vkmtest::dataRoot();
  // The reader goes through vks.ini to find the queue manager's qm.ini. Prefix is the data root,
  // so the path it forms stays inside the test's own tree.
  writeFile(vks_, "QueueManager:\n   Name=QM1\n   Prefix=" + root + "\n   Directory=QM1\n");
  mkdir((root + "/qmgrs").c_str(), 0775);
  mkdir((root + "/qmgrs/QM1").c_str(), 0775);
  const std::string qmIni = root + "/qmgrs/QM1/qm.ini";
  writeFile(qmIni, "Log:\n   LogPath = /logs/QM1\n");

  char value[4096] = "";
  u32 found = 0;
  // Blanks at the end of the name are ignored, so a name from a padded field can be passed as it
  // is.
  EXPECT_EQ(xcsReadQMini("QM1      ", "LOG:", "LOGPATH", value, &found), 0u);
  EXPECT_EQ(found, 1u);
  EXPECT_STREQ(value, "/logs/QM1");

  // Already found: nothing is read.
  strcpy(value, "kept");
  // found is input as well as output: when it is already 1 the call returns at once and leaves
  // value alone. It must therefore be cleared before each new search.
  EXPECT_EQ(xcsReadQMini("QM1", "LOG:", "LOGPATH", value, &found), 0u);
  EXPECT_STREQ(value, "kept");

  // Missing key or stanza: not an error, the flag stays clear.
  found = 0;
  EXPECT_EQ(xcsReadQMini("QM1", "LOG:", "LOGFILES", value, &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(xcsReadQMini("QM1", "TCP:", "PORT", value, &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_STREQ(value, "kept");

  // An unknown queue manager: the name look-up's failure.
  EXPECT_EQ(xcsReadQMini("QM9", "LOG:", "LOGPATH", value, &found), xecU_E_INI_FILE_ERROR);
  // From the inside out, as rmdir removes only empty directories. The data root is shared with
  // later tests, which must not find this queue manager.
  unlink(qmIni.c_str());
  rmdir((root + "/qmgrs/QM1").c_str());
  rmdir((root + "/qmgrs").c_str());
}

// The fixture supplies the subpool; for the name "*" the reader takes the directory of qm.ini from
// there and not from a stanza of vks.ini.
class ReadQMiniStar : public sptest::PrivateSubpool {};

TEST_F(ReadQMiniStar, UsesTheMiniSubpoolDataPath) {
  const std::string qmIni = vkmtest::dataRoot() + "/qm.ini";
  writeFile(qmIni, "RestrictedMode:\n   ApplicationGroup=vkmapps\n");
  char value[4096] = "";
  u32 found = 0;
  EXPECT_EQ(xcsReadQMini("*", "RESTRICTEDMODE:", "APPLICATIONGROUP", value, &found), 0u);
  EXPECT_EQ(found, 1u);
  EXPECT_STREQ(value, "vkmapps");
  // Without a qm.ini the call still succeeds with found clear, as for a missing key, so start-up
  // can go on with its defaults.
  unlink(qmIni.c_str());
  found = 0;
  EXPECT_EQ(xcsReadQMini("*", "RESTRICTEDMODE:", "APPLICATIONGROUP", value, &found), 0u);
  EXPECT_EQ(found, 0u);
}

// ---------------------------------------------------------------------------
// Option parser
// ---------------------------------------------------------------------------

TEST(OptionParser, OptionsArgumentsAndUnknownOptions) {
  char prog[] = "prog", a[] = "-a", b[] = "-b", val[] = "val", z[] = "-z", file[] = "file",
       bEnd[] = "-b";
  char* argv[] = {prog, a, b, val, z, file, bEnd, nullptr};
  int argc = 7;
  optind = 0;  // full reset of the platform parser
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(xugGetOpt(argc, argv, "ab:"), 'a');
  // The index of the next argument to look at: -a takes one place, so it goes from 1 to 2, and -b
  // with "val" takes two, so it goes to 4.
  EXPECT_EQ(xugoptind, 2);
  EXPECT_EQ(xugGetOpt(argc, argv, "ab:"), 'b');
  EXPECT_EQ(xugoptind, 4);
  EXPECT_STREQ(xugoptarg, "val");
  EXPECT_EQ(xugGetOpt(argc, argv, "ab:"), '?');
  EXPECT_EQ(xugoptopt, 'z');
  // The last -b has nothing behind it. "ab:" does not begin with a colon, so the result is '?',
  // the same as for an unknown option, and only xugoptopt tells which letter it was. xugGetOpt2
  // carries on from where xugGetOpt stopped.
  EXPECT_EQ(xugGetOpt2(argc, argv, "ab:", nullptr), '?');  // -b without its argument
  EXPECT_EQ(xugoptopt, 'b');
  EXPECT_EQ(xugGetOpt(argc, argv, "ab:"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // messages are off
  // The parser reorders argv: "file" stood at index 5 in front of the last -b and now stands
  // behind it at index 6, where xugoptind points.
  EXPECT_STREQ(argv[xugoptind], "file");                    // operands come last
}

}  // namespace
