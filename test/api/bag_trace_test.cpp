// The bag calls' interface trace: the entry and exit blocks of a call, a
// long buffer shown by its ends, and a buffer the process cannot read
// shown as nothing (never read).  The trace records are captured in place
// of the trace file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bag_support.h"
#include "xcsint.h"
#include "xtrwriters.h"

namespace {

using apitest::EdgeOfPage;
using bagtest::Bag;
using bagtest::failed;
using bagtest::kOk;
using bagtest::Result;

// These are compared with the top eight bits of a record's type word: 0x16 marks a line of text,
// 0x17 the raw bytes of an argument.
constexpr u32 kTypeTextApi = 0x16;
constexpr u32 kTypeDataApi = 0x17;

struct Line {
  u32 Type;
  std::string Text;
};
// Global because the two capture writers are plain functions with no context argument. SetUp
// empties it, and a test that makes several calls empties it again where it wants only the later
// records.
std::vector<Line> gLines;

void captureFixed(u32, u32, u32, u32, u32, u32) {}
// The type sits in the top byte of the type word, so 0x16000000 >> 24 gives 0x16. Records of other
// types are dropped. The bytes are copied with their explicit length, since a data record may hold
// zero bytes and need not end in one.
void captureVariable(u32, u32 typeWord, u32 length, const void* data) {
  const u32 type = typeWord >> 24;
  if (type == kTypeTextApi || type == kTypeDataApi) {
    gLines.push_back(Line{type, std::string(static_cast<const char*>(data), length)});
  }
}

class BagTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bag_.ok());  // the first call started the services
    t_ = xihThreadBlock();
    ASSERT_NE(t_, nullptr);
    saved_ = xihProcess;
    savedFlag_ = t_->TraceFlag;
    gLines.clear();
    // Static, so that the table outlives SetUp: its address is handed over here and stays
    // registered until TearDown.
    static const xtrRecordWriters capture{captureFixed, captureVariable};
    xtrSetRecordWriters(&capture);
    // The process block gets a descriptor that is really open, but whose output goes nowhere.
    xihProcess.TraceFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    xihProcess.TraceActive = 1;
    xihProcess.TraceOptions = xtrOPT_API;
    t_->TraceFlag = 1;
  }
  void TearDown() override {
    // The capture is withdrawn before the descriptor is closed and the saved settings return, so
    // no later test writes into gLines.
    xtrSetRecordWriters(nullptr);
    // This closes the descriptor SetUp opened. It has to come before the next line, which
    // overwrites the only copy of its number.
    close(xihProcess.TraceFd);
    xihProcess.TraceFd = saved_.TraceFd;
    xihProcess.TraceActive = saved_.TraceActive;
    xihProcess.TraceOptions = saved_.TraceOptions;
    t_->TraceFlag = savedFlag_;
  }
  // The lines keep the order in which they were captured, so a test can compare a whole sequence
  // or count back from the end.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : gLines) {
      if (l.Type == kTypeTextApi) out.push_back(l.Text);
    }
    return out;
  }
  std::vector<std::string> data() const {
    std::vector<std::string> out;
    for (const Line& l : gLines) {
      if (l.Type == kTypeDataApi) out.push_back(l.Text);
    }
    return out;
  }

  // A member is constructed before SetUp and destroyed after TearDown, so whatever the bag's own
  // creation and deletion trace stays out of gLines.
  Bag bag_;
  XIHT* t_ = nullptr;
  xihProcessBlock saved_{};
  u32 savedFlag_ = 0;
};

TEST_F(BagTrace, AnEntryAndAnExitBlockPerCall) {
  Result r;
  vkAddInteger(bag_.handle(), 5, 77, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  // The two blocks mirror each other: on entry the inputs have values and the outputs are only
  // marked, on exit it is the other way round.
  const std::vector<std::string> expected = {"__________",
                                             "vkAddInteger >>",
                                             "Bag:",
                                             "Selector:",
                                             "ItemValue:",
                                             "Compcode      : Output Parm",
                                             "Reason        : Output Parm",
                                             "__________",
                                             "vkAddInteger <<",
                                             "Bag           : Input  Parm",
                                             "Selector      : Input  Parm",
                                             "ItemValue     : Input  Parm",
                                             "Compcode:0",
                                             "Reason:0"};
  EXPECT_EQ(texts(), expected);
  // Each input's value follows its label as its bytes.
  const std::vector<std::string> values = data();
  // Bag, Selector and ItemValue give one data record each, all from the entry block; the exit
  // block repeats no input value.
  ASSERT_EQ(values.size(), 3u);
  VKLONG v = 0;
  // The record is raw bytes in a string, so the integer is copied out rather than read through a
  // cast pointer.
  memcpy(&v, values[2].data(), sizeof v);
  EXPECT_EQ(v, 77);
}

TEST_F(BagTrace, AFailedCallShowsItsReasonAndNoOutput) {
  VKLONG value = 0;
  Result r;
  vkInquireInteger(bag_.handle(), 99, INDEX_NONE, &value, &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_SELECTOR_NOT_PRESENT));
  const std::vector<std::string> t = texts();
  ASSERT_GE(t.size(), 3u);
  // Counted from the end, because the exit block comes last. The caller's pointer is valid, yet
  // the output shows as NULL because the call failed.
  EXPECT_EQ(t[t.size() - 3], "ItemValue: NULL");
  EXPECT_EQ(t[t.size() - 2], "Compcode:2");
  EXPECT_EQ(t[t.size() - 1], "Reason:2309");
}

TEST_F(BagTrace, ALongBufferIsShownByItsEnds) {
  std::string s(200, 'm');
  // The markers make the two ends distinguishable; with 200 equal letters a piece taken from the
  // wrong place would still match.
  s.replace(0, 3, "BEG");
  s.replace(197, 3, "END");
  Result r;
  vkAddString(bag_.handle(), 3001, static_cast<VKLONG>(s.size()), s.data(), &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  std::vector<std::string> shown = data();
  ASSERT_EQ(shown.size(), 5u) << "Bag, Selector, BufferLength, then two ends";
  EXPECT_EQ(shown[3], s.substr(0, 64));
  // The last 64 of 200 bytes start at 200 - 64 = 136. The 72 bytes between the two pieces are
  // replaced by the line of dots.
  EXPECT_EQ(shown[4], s.substr(136, 64));
  const std::vector<std::string> t = texts();
  EXPECT_NE(std::find(t.begin(), t.end(), ".............."), t.end());
}

TEST_F(BagTrace, ABufferThatCannotBeReadIsNotShown) {
  EdgeOfPage edge;
  Result r;
  // Announced as 8 bytes where 4 are readable: refused, and never read.
  vkAddString(bag_.handle(), 3001, 8, static_cast<const char*>(edge.at(4)), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_ERROR));
  EXPECT_EQ(data().size(), 3u) << "Bag, Selector and BufferLength only";
  // Records of both calls are now in gLines, so the line is searched for instead of being expected
  // at a fixed place.
  vkAddString(bag_.handle(), 3001, 3, nullptr, &r.CompCode, &r.Reason);
  const std::vector<std::string> t = texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "NULL"), t.end());
}

}  // namespace

// A bag's contents, with the detail options on: a line per item, a
// string's bytes as a record of their own.
TEST_F(BagTrace, ABagsContentsALinePerItem) {
  Result r;
  vkAddInteger(bag_.handle(), 5, 77, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  vkAddString(bag_.handle(), 3001, 5, "ABCDE", &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  zaiBAG* b = bag_.record();
  ASSERT_NE(b, nullptr);
  // Without the detail options: nothing.
  gLines.clear();
  zaiTraceBagContents(fn25::component, fn25::zaiTraceBagContents.Index, b);
  EXPECT_TRUE(gLines.empty());
  xihProcess.TraceOptions = xtrOPT_API | xtrOPT_DETAIL | xtrOPT_ALL_ENTRIES;
  zaiTraceBagContents(fn25::component, fn25::zaiTraceBagContents.Index, b);
  const std::vector<std::string> t = texts();
  // Three heading lines, then ten items: eight the bag already held and the two added above. Item
  // i is therefore at t[3 + i], which puts the added ones, 8 and 9, at t[11] and t[12].
  ASSERT_EQ(t.size(), 3u + 10u);
  char first[64];
  // The bag's address differs from run to run, so the expected line is built here with the same %p
  // form.
  snprintf(first, sizeof first, "Bag Details %p", static_cast<void*>(b));
  EXPECT_EQ(t[0], first);
  EXPECT_EQ(t[1], "Size:10");
  EXPECT_EQ(t[2], "Index: Selector: Value:");
  EXPECT_EQ(t[3], "  0      -8       (0)");
  EXPECT_EQ(t[11], "  8      5        (77)");
  EXPECT_EQ(t[12], "  9      3001      ccsid: 0   String->");
  // The integers appear within their text lines; only the string yields a data record.
  ASSERT_EQ(data().size(), 1u);
  EXPECT_EQ(data()[0], "ABCDE");
}

// The calls of bags on queues: their blocks name every argument, the
// options of the verbs only by a reference to the verb.
TEST_F(BagTrace, TheCallsOnQueuesShowTheirArguments) {
  Result r;
  vkExecute(VKHC_UNUSABLE_HCONN, 2, BAG_HANDLE_NONE, bag_.handle(), BAG_HANDLE_NONE, 0, 0,
            &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_COMMAND_TYPE_ERROR));
  std::vector<std::string> t = texts();
  const std::vector<std::string> entry = {"__________",  "vkExecute >>", "Hconn:",
                                          "Command:",    "OptionsBag:",  "RequestBag:",
                                          "ReplyBag:",   "Requestq:",    "Replyq:"};
  // Guards the slice below, which would run past the end of a shorter trace.
  ASSERT_GE(t.size(), entry.size());
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + entry.size()), entry);
  EXPECT_EQ(t.back(), "Reason:2300");
  gLines.clear();
  VKMD md{};
  VKPMO pmo{};
  vkPutBag(VKHC_UNUSABLE_HCONN, 0, &md, &pmo, bag_.handle(), &r.CompCode, &r.Reason);
  EXPECT_EQ(r, failed(VKRC_ENCODING_NOT_SUPPORTED));
  t = texts();
  // The reference is expected twice, as the call has an entry block and an exit block.
  EXPECT_EQ(std::count(t.begin(), t.end(), "Putmsgopts    : Refer to VKPUT"), 2) << t.size();
}
