// The command runner, the dispatcher, the reply formatter and the wording
// of failed responses: the dispatch table, the dispatcher's header checks,
// the formatter's golden texts, bad returns, the syntax-error output and
// the report lines.  Message texts are the catalogue's; these tests fix
// only the "KTLnnnn: " prefixes, the inserts and the layout.
#include <set>

#include "pcm_support.h"
#include "vksc_test.h"
#include "xcsfault.h"

namespace pcmtest {
namespace {

// Puts hand-built messages or command texts through one entry point at a time and checks what
// comes out: the messages recorded in f_.puts, the lines of the report, and the fields left in
// ctx_, request_ and the reply buffer. Response tests copy a Msg into reply_ and call the
// formatter or the bad-return routine; command tests go through run(), uscRunIt() or
// uscRunCommand(). Tests that read the report call scriptMode() first; outside that mode a failed
// command ends with 3008. The recorder, context and request are shared by the passes of a loop, so
// loops reset what they check.
class Runner : public PcmFixture {
 protected:
  // A response in the reply buffer, formatted in script mode.
  std::vector<std::string> format(const Msg& m) {
    memcpy(reply_.data(), m.bytes().data(), m.bytes().size());
    // Both codes start at -1, so an output that uscReply() never sets cannot pass for the expected
    // 0.
    int32_t cc = -1, rc = -1;
    uscReply(&ctx_, &cc, &rc);
    EXPECT_EQ(rc, 0);
    return reportLines();
  }
  // Header fields are set by byte offset: 24 is the completion code and 28 the reason. Both
  // default to 0, a response without an error.
  static Msg response(int32_t command, int32_t compCode = 0, int32_t reason = 0) {
    Msg m(command, VKCFT_RESPONSE);
    m.header(24, compCode).header(28, reason);
    return m;
  }
};

// Fills with blanks to n characters. resize() would also cut a longer text, so callers pass items
// shorter than n: "   QUEUE(Q1)" has 12 characters and gains 28 blanks for a width of 40.
std::string pad(const std::string& s, size_t n) {
  std::string out = s;
  out.resize(n, ' ');
  return out;
}

// ---------------------------------------------------------------------
// Dispatch.
// ---------------------------------------------------------------------
TEST_F(Runner, EveryCodeOfTheTableReachesItsProcessor) {
  // Pairs a command code with the function number that its processor reports when it answers with
  // reason 2195.
  struct Row {
    int32_t code;
    uint32_t function;
  };
  // One row for each code the dispatcher knows. The gaps in the numbers, such as 14 and 41, are
  // codes without a processor, and the next test uses them.
  const Row rows[] = {
      {1, fn19::pcmChangeQueueManager},   {2, fn19::pcmInquireQueueManager},
      {3, fn19::pcmChangeProcess},        {4, fn19::pcmCopyProcess},
      {5, fn19::pcmCreateProcess},        {6, fn19::pcmDeleteProcess},
      {7, fn19::pcmInquireProcess},       {8, fn19::pcmChangeQ},
      {9, fn19::pcmClearQ},               {10, fn19::pcmCopyQ},
      {11, fn19::pcmCreateQ},             {12, fn19::pcmDeleteQ},
      {13, fn19::pcmInquireQ},            {17, fn19::pcmResetQStats},
      {18, fn19::pcmInquireQNames},       {19, fn19::pcmInquireProcessNames},
      {20, fn19::pcmInquireChannelNames}, {21, fn19::pcmChangeChannel},
      {22, fn19::pcmCopyChannel},         {23, fn19::pcmCreateChannel},
      {24, fn19::pcmDeleteChannel},       {25, fn19::pcmInquireChannel},
      {26, fn19::pcmPingChannel},         {27, fn19::pcmResetChannel},
      {28, fn19::pcmStartChannel},        {29, fn19::pcmStopChannel},
      {30, fn19::pcmStartChannelInit},    {31, fn19::pcmStartListener},
      {32, fn19::pcmChangeNamelist},      {33, fn19::pcmCopyNamelist},
      {34, fn19::pcmCreateNamelist},      {35, fn19::pcmDeleteNamelist},
      {36, fn19::pcmInquireNamelist},     {38, fn19::pcmEscape},
      {39, fn19::pcmResolveChannel},
      {40, fn19::pcmPingQueueManager},    {42, fn19::pcmInquireChannelStatus},
      {47, fn19::pcmInquireCommandSupport}, {51, fn19::pcmInquireNamelistNames},
      {70, fn19::pcmInquireClusterQueueManager}, {71, fn19::pcmResumeQmgrCluster},
      {72, fn19::pcmSuspendQmgrCluster},  {73, fn19::pcmRefreshCluster},
      {74, fn19::pcmResetCluster},        {78, fn19::pcmRefreshSecurity},
  };
  // Processors carried out show they were reached by refusing a parameter
  // count their command does not take.
  struct Built {
    int32_t code, parameterCount, reason;
  };
  // A count of 0 is refused with 3019 and each non-zero count here with 3020, so the pair proves
  // that the command's own check ran: 36 with no parameters gives 3019, 35 with two gives 3020.
  const Built built[] = {{1, 24, 3020}, {2, 2, 3020},  {3, 7, 3020},  {4, 9, 3020},
                         {5, 8, 3020},  {6, 2, 3020},  {7, 0, 3019},  {13, 0, 3019},
                         {32, 4, 3020}, {33, 6, 3020}, {34, 5, 3020}, {35, 2, 3020},
                         {36, 0, 3019}, {17, 0, 3019}, {18, 0, 3019}, {19, 2, 3020},
                         {20, 0, 3019}, {40, 1, 3020}, {47, 2, 3020}, {51, 2, 3020},
                         {38, 0, 3019}};
  // The queue commands answer by their own rules; their own tests run
  // them through the dispatcher.
  const std::set<int32_t> others = {8, 9, 10, 11, 12};
  // Ties the size of the dispatch table to the rows above. An entry added to the table without a
  // row here fails at once instead of going untested.
  ASSERT_EQ(pcm::dispatchCount(), static_cast<int32_t>(std::size(rows)));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    if (others.count(r.code) != 0) continue;
    // The recorder keeps messages from run to run. Without clearing it, the size check and puts[0]
    // below would see the previous command's response.
    f_.puts.clear();
    const Built* b = nullptr;
    // Keeps the match once it is found; b stays null for a code without an entry in built, and
    // that selects the 2195 checks at the end of the loop.
    for (const Built& x : built) b = x.code == r.code ? &x : b;
    Msg m(r.code);
    if (b != nullptr) m.parameterCount(b->parameterCount);
    // Both kinds of refusal end the run with 3008. Which one happened shows only in the single
    // response that was sent.
    EXPECT_EQ(run(m), 3008);
    ASSERT_EQ(f_.puts.size(), 1u);
    EXPECT_EQ(f_.puts[0].header().Command, r.code);
    EXPECT_EQ(ctx_.Command, r.code);
    if (b != nullptr) {
      // The reason must be the one from the count check, with parameter identifier 0. A processor
      // that is reached but not carried out would give 2195 and identifier 1013 instead.
      EXPECT_EQ(f_.puts[0].header().Reason, b->reason);
      EXPECT_EQ(f_.puts[0].parmId(), 0);
      continue;
    }
    EXPECT_EQ(f_.puts[0].header().Reason, 2195);
    EXPECT_EQ(f_.puts[0].parmId(), 1013);
    // The function number sits in the upper 16 bits of the parameter and the lower 16 are zero.
    // The cast makes the comparison unsigned, matching the type of the shifted value.
    EXPECT_EQ(static_cast<uint32_t>(f_.puts[0].parmValue()), r.function << 16);
  }
}

TEST_F(Runner, AnUnknownCodeEndsWithReason8AndCallsNothing) {
  // The codes lie below the table (0, -1), in its gaps (14, 41), directly behind its last code 78
  // (79) and far beyond it (1000).
  for (int32_t code : {0, 14, 41, 79, -1, 1000}) {
    SCOPED_TRACE(code);
    f_.puts.clear();
    EXPECT_EQ(run(Msg(code)), 8);
    EXPECT_TRUE(f_.puts.empty());
    // Outside script mode there is no closing response for the caller.
    const PcfHeader* h = reinterpret_cast<const PcfHeader*>(reply_.data());
    EXPECT_EQ(h->Reason, 0);
  }
}

TEST_F(Runner, TheDispatcherChecksTheHeaderBeforeAnyProcessor) {
  // A non-zero length replaces the message's own length in the call. The reasons are compared in
  // order, one for each response sent.
  struct Case {
    const char* name;
    Msg message;
    int32_t length;  // 0: the message's
    std::vector<int32_t> reasons;
  };
  // Offset 4 is the structure length, 8 the version and 32 the parameter count. The header takes
  // 36 bytes, so a length of 35 is one short. The last case shows that these checks do not stop at
  // the first failure: four wrong fields give four responses, in a fixed order.
  std::vector<Case> cases = {
      {"ShorterThanAHeader", Msg(8), 35, {3016}},
      {"NotACommand", Msg(8, VKCFT_RESPONSE), 0, {3001}},
      {"StrucLength", Msg(8).header(4, 40), 0, {3002}},
      {"Version", Msg(8).header(8, 2), 0, {3003}},
      {"ParameterCountNegative", Msg(8).header(32, -1), 0, {3006}},
      {"AllWrong", Msg(8, 9).header(4, 0).header(8, 0).header(32, -5), 0, {3001, 3002, 3003, 3006}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    memcpy(command_.data(), c.message.bytes().data(), c.message.bytes().size());
    // Calls uscRunIt() directly rather than run(), because the length passed may differ from that
    // of the message copied into the buffer.
    EXPECT_EQ(uscRunIt(&ctx_, c.length != 0 ? c.length : c.message.length()), 3008);
    std::vector<int32_t> reasons;
    for (const Sent& s : f_.puts) reasons.push_back(s.header().Reason);
    EXPECT_EQ(reasons, c.reasons);  // and no 2195 of a processor
  }
}

TEST_F(Runner, InScriptModeAFailedCommandIsWordedAndTheReturnCodeRaised) {
  scriptMode();
  // Code 14 is not in the table. Outside script mode such a code returns 8; here the run returns
  // 0, and the failure shows in the report line and in ReturnCode.
  EXPECT_EQ(run(Msg(14)), 0);
  const std::vector<std::string> lines = reportLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("KTL8101: ", 0), 0u) << lines[0];
  EXPECT_EQ(request_.ReturnCode, 10);
  // A processor's own error responses draw no closing response.
  request_.ReturnCode = 0;
  // ReturnCode was set back to 0 first, so the 10 below must come from this run and not from the
  // one before.
  EXPECT_EQ(run(Msg(8)), 3008);
  EXPECT_EQ(request_.ReturnCode, 10);
}

// ---------------------------------------------------------------------
// The formatter's golden texts.
// ---------------------------------------------------------------------
TEST_F(Runner, InquireQueueResponseInTwoColumns) {
  scriptMode();
  // Parameter 2016 is shown as QUEUE, 20 as TYPE with its value 1 worded QLOCAL, 15 as MAXDEPTH
  // and 3 as CURDEPTH. Items appear in the order they stand in the response, two to a line.
  const auto lines = format(response(13).string(2016, "Q1").integer(20, 1).integer(15, 5000).integer(3, 0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("KTL8409: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], pad("   QUEUE(Q1)", 40) + "   TYPE(QLOCAL)");
  // find() counts from 0: 40 characters of the first item and the 3 blanks in front of the second
  // put its name at offset 43.
  EXPECT_EQ(lines[1].find("TYPE("), 43u);  // column 44
  EXPECT_EQ(lines[2], pad("   MAXDEPTH(5000)", 40) + "   CURDEPTH(0)");
}

// Covers the layout rules one by one. The first item of a line is filled to 40 characters and the
// second is not, so trailing blanks tell a line with one item from a full one. A description of 40
// characters makes an item of 50, too wide for a column, and it stands alone. A list of names
// takes one line for each name with the comma under the opening parenthesis, and the next item
// follows the last name.
TEST_F(Runner, FormatterItems) {
  // Several cases are about values rather than columns. A password shows twelve asterisks whatever
  // its length, but a blank one shows a single blank. A status without a word, 9, is printed as
  // its number. Value 2 of parameter 23 prints nothing and takes no column, so SHARE still begins
  // the line.
  struct Case {
    const char* name;
    Msg message;
    std::vector<std::string> body;  // the lines after the heading
  };
  // An item that ends a line at its start is filled to the column.
  std::vector<Case> cases = {
      {"PasswordMasked", response(25).string(3518, "secret").string(3518, "   "),
       {pad("   PASSWORD(************)", 40) + "   PASSWORD( )"}},
      {"Share2ShowsNothingAndKeepsTheColumns",
       response(13).integer(23, 2).integer(23, 1).integer(8, 0),
       {pad("   SHARE", 40) + "   NOHARDENBO"}},
      {"UnknownIntegerWithItsBlank", response(13).integer(3, 1).integer(9999, 5),
       {pad("   CURDEPTH(1)", 40) + "   9999(5) "}},
      {"StatusWords", response(42).integer(1527, 13).integer(1527, 9),
       {pad("   STATUS(INITIALIZING)", 40) + "   STATUS(9)"}},
      {"NamesEmpty", response(36).list(2020, {}, 48, 0), {pad("   NAMES()", 40)}},
      {"NamesOne", response(36).list(2020, {"A"}, 48).integer(19, 1),
       {pad("   NAMES(A)", 40) + "   NAMCOUNT(1)"}},
      {"NamesThree", response(36).list(2020, {"A", "BB", "CCC"}, 48).integer(19, 3),
       {pad("   NAMES(A", 40), pad("        ,BB", 40), pad("        ,CCC)", 40) + "   NAMCOUNT(3)"}},
      {"ALongItemTakesALineOfItsOwn",
       response(13).string(2016, "Q1").string(2013, std::string(40, 'D')).integer(3, 0),
       {pad("   QUEUE(Q1)", 40), "   DESCR(" + std::string(40, 'D') + ")", pad("   CURDEPTH(0)", 40)}},
      {"TrailingBlanksAndAllBlank", response(13).string(2016, "Q1    ").string(2013, "    "),
       {pad("   QUEUE(Q1)", 40) + "   DESCR( )"}},
      {"NulEndsTheText", response(13).string(2016, std::string("Q1\0\0", 4)), {pad("   QUEUE(Q1)", 40)}},
      {"ExitsStartANewLine",
       response(25).string(3501, "C1").string(3509, "EXIT1").string(3510, "EXIT2").integer(1502, 50),
       {pad("   CHANNEL(C1)", 40), pad("   MSGEXIT(EXIT1)", 40),
        pad("   SENDEXIT(EXIT2)", 40) + "   BATCHSZ(50)"}},
      {"SelectorListsAreNotShown", response(13).intList(1002, {1, 2}).integer(3, 4),
       {pad("   CURDEPTH(4)", 40)}},
      {"NoHeadingForACodeOutsideTheList", response(99).integer(3, 4), {pad("   CURDEPTH(4)", 40)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a report of its own, since lines are compared from the first one on; the
    // stream and text of the previous case were released at the end of the loop.
    scriptMode();
    auto lines = format(c.message);
    ASSERT_FALSE(lines.empty());
    // Byte 12 is the low byte of the command code in little-endian order. It is enough to
    // recognise 99, because the codes used here are all below 256.
    if (c.message.bytes()[12] != 99) {
      // The heading differs from command to command, so only the common start of its message
      // number is checked before the line is removed.
      EXPECT_EQ(lines[0].rfind("KTL8", 0), 0u) << lines[0];
      lines.erase(lines.begin());
    } else {
      EXPECT_EQ(lines[0], "");  // the text begins with the first item's newline
      lines.erase(lines.begin());
    }
    // Compares the whole body, so an extra line, a missing one or a difference in trailing blanks
    // fails the case.
    EXPECT_EQ(lines, c.body);
    // The stream is closed before its text is freed, because closing still writes to that buffer.
    // The pointers are cleared so that no released stream or text is left behind for the next
    // pass.
    fclose(report_);
    report_ = nullptr;
    free(reportText_);
    reportText_ = nullptr;
  }
}

TEST_F(Runner, WithoutWorkAreasTheResponseIsWordedAsAStorageFailure) {
  scriptMode();
  // The fault makes the allocation of the formatter's work areas fail. The reset follows the
  // change of the variable, here and again below when the variable is removed.
  setenv("VKM_FAULTS", "usc.reply.work=fail", 1);
  xcsFaultReset();
  // Done by hand instead of through format(), because the completion code is checked too and the
  // fault has to be switched off before the results are examined.
  const Msg m = response(13).string(2016, "Q1");
  memcpy(reply_.data(), m.bytes().data(), m.bytes().size());
  int32_t cc = -1, rc = -1;
  uscReply(&ctx_, &cc, &rc);
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  // The formatter reports the failure through completion code 2 while its reason stays 0. The
  // cause, 2071, is put into the header in the reply buffer, which held reason 0 before the call.
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rc, 0);
  const auto lines = reportLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("KTL8103: ", 0), 0u) << lines[0];
  EXPECT_EQ(reinterpret_cast<const PcfHeader*>(reply_.data())->Reason, 2071);
}

TEST_F(Runner, InEscapeModeEveryLineTakesTheNextSequenceNumber) {
  ctx_.Flags = PCMF_TEXT_REPLIES;
  // Starting from 4, the three lines take numbers 4, 5 and 6. The context is left at 7, the next
  // free number, and the reply buffer still holds the last message with number 6.
  ctx_.ReplySeqNumber = 4;
  // A writable array and not a literal, because the runner may change the text in place, as the
  // verify test shows for trailing blanks.
  char text[] = "FOO";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 3008);
  // The message, the text up to the error, and the usage: three lines.
  EXPECT_EQ(ctx_.ReplySeqNumber, 7);
  const PcfHeader* h = reinterpret_cast<const PcfHeader*>(reply_.data());
  EXPECT_EQ(h->Control, 0);
  EXPECT_EQ(h->MsgSeqNumber, 6);
  EXPECT_EQ(h->Type, 2);
}

TEST_F(Runner, TextThatDoesNotFitIsDroppedItemByItem) {
  scriptMode();
  ctx_.BufferLength = 120;
  // In full, the two item lines would take 54 and 53 characters, and with the heading in front of
  // them 120 is not enough. The last item, MAXMSGL, must therefore go, while the heading and at
  // least one item line stay.
  const auto lines = format(response(13).string(2016, "Q1").integer(3, 1).integer(15, 2).integer(13, 3));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LT(report().size(), 120u);
  EXPECT_EQ(lines.back().find("MAXMSGL"), std::string::npos);
}

// ---------------------------------------------------------------------
// Bad returns.
// ---------------------------------------------------------------------
TEST_F(Runner, BadReturns) {
  RERR block;
  memset(&block, 0, sizeof block);
  // Text1 is counted text, so Length has to match the two bytes copied in the next line.
  block.Text1.Length = 2;
  memcpy(block.Text1.Text, "Q1", 2);
  // An empty contains list means that only the message number is checked. withBlock decides
  // whether the context offers an insert block to the wording routine.
  struct Case {
    const char* name;
    Msg message;
    bool withBlock;
    std::string prefix;
    std::vector<std::string> contains;
  };
  // An unexpected reason gives the general message, with the parameter in brackets on a line of
  // its own and trailing blanks removed: "Q9   " becomes [2016, Q9]. Parameter 1013 is different,
  // as its value selects another message altogether. For 2085 the name comes from the block, and
  // the message still appears without one; for 3065 the insert is the reason even when a block is
  // present.
  std::vector<Case> cases = {
      {"UnexpectedReasonWithItsParameter",
       response(13, 2, 9999).integer(1012, 7),
       false,
       "KTL8101: ",
       {"\n   [1012, 7]"}},
      {"UnexpectedReasonWithAString",
       response(13, 2, 9999).string(2016, "Q9   "),
       false,
       "KTL8101: ",
       {"\n   [2016, Q9]"}},
      {"ErrorIdentifierIsAMessageOfItsOwn",
       response(13, 2, 9999).integer(1013, static_cast<int32_t>(rrcE_BIND_FAILED)),
       false,
       "KTL9503: ",
       {}},
      {"ObjectNotFoundNamesTheObject", response(13, 2, 2085), true, "KTL8147: ", {"Q1"}},
      {"ObjectNotFoundWithoutABlock", response(13, 2, 2085), false, "KTL8147: ", {}},
      {"ChannelStatusNotFoundTakesTheReason", response(42, 2, 3065), true, "KTL8420: ", {"3065"}},
      {"Warning4090", response(28, 1, 4090), false, "KTL9528: ", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    memcpy(reply_.data(), c.message.bytes().data(), c.message.bytes().size());
    ctx_.pErrorInsert = c.withBlock ? &block : nullptr;
    char out[16384];
    uscConvertBadReturn(&ctx_, out);
    const std::string text(out);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    for (const std::string& s : c.contains) EXPECT_NE(text.find(s), std::string::npos) << text;
  }
  // The block is local to this test while the context belongs to the fixture, so the pointer must
  // not outlast the block.
  ctx_.pErrorInsert = nullptr;
}

TEST_F(Runner, ALostQueueManagerEndsTheScript) {
  for (int32_t reason : {2009, 2059, 2161, 2162, 2085}) {
    SCOPED_TRACE(reason);
    scriptMode();
    const Msg m = response(13, 2, reason);
    memcpy(reply_.data(), m.bytes().data(), m.bytes().size());
    char out[16384];
    uscConvertBadReturn(&ctx_, out);
    // 2085, an object that was not found, is the counter-case: the script goes on and the flag
    // stays 1. The other four reasons clear it.
    EXPECT_EQ(request_.ContinueFlag, reason == 2085 ? 1 : 0);
    fclose(report_);
    report_ = nullptr;
    // In escape mode the request is left alone.
    ctx_.Flags = PCMF_TEXT_REPLIES;
    // Set by hand because the first call has cleared it for four of the reasons. Finding 1
    // afterwards shows that the second call did not touch it.
    request_.ContinueFlag = 1;
    uscConvertBadReturn(&ctx_, out);
    EXPECT_EQ(request_.ContinueFlag, 1);
  }
}

TEST_F(Runner, AChannelCommandsFailureIsCopiedToTheErrorLog) {
  const Msg m = response(28, 2, 4009);
  memcpy(reply_.data(), m.bytes().data(), m.bytes().size());
  char out[16384];
  uscConvertBadReturn(&ctx_, out);
  EXPECT_EQ(std::string(out).rfind("KTL9503: ", 0), 0u);
  // The failure is worded for the caller in out and also shown once more under the same error
  // code. This recorder is separate from f_.puts.
  ASSERT_EQ(f_.shown.size(), 1u);
  EXPECT_EQ(f_.shown[0].code, rrcE_BIND_FAILED);
  EXPECT_EQ(f_.shown[0].destination, 0xF0000010u);
  EXPECT_EQ(ctx_.LastReason, 0xffff);
  // Not for a channel that was not found, nor for a queue command.
  f_.shown.clear();
  // Each counter-case changes one half of the pair 28 and 4009: first the reason, then the
  // command. Both together must leave the recorder empty.
  for (const Msg& other : {response(28, 2, 4032), response(13, 2, 4009)}) {
    memcpy(reply_.data(), other.bytes().data(), other.bytes().size());
    uscConvertBadReturn(&ctx_, out);
  }
  EXPECT_TRUE(f_.shown.empty());
}

// ---------------------------------------------------------------------
// The runner.
// ---------------------------------------------------------------------
TEST_F(Runner, ASyntaxErrorShowsTheTextUpToTheErrorAndTheUsage) {
  scriptMode();
  char text[] = "FOO";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 8);
  EXPECT_EQ(request_.ReturnCode, 10);
  const auto lines = reportLines();
  // One message, two lines for the text up to the error, one usage heading and fourteen verbs make
  // 18 lines.
  ASSERT_EQ(lines.size(), 18u) << report();
  EXPECT_EQ(lines[0].rfind("KTL8405: ", 0), 0u) << lines[0];
  // The error is found at the first character, so only "F" of "FOO" is shown.
  EXPECT_EQ(lines[1], "F");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].rfind("KTL8426: ", 0), 0u) << lines[3];
  // The verbs follow the usage line.
  EXPECT_EQ(lines[4], "    ALTER");
  EXPECT_EQ(lines[17], "    SUSPEND");
}

TEST_F(Runner, ACommandAskingForItsUsageIsNoFailure) {
  scriptMode();
  char text[] = "DEFINE ?";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 0);
  const auto lines = reportLines();
  // An empty line, the usage heading and seven object types, at indexes 2 to 8. There is no
  // KTL8405 line in front, since a question is not treated as an error.
  ASSERT_EQ(lines.size(), 9u) << report();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].rfind("KTL842", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "    DEFINE CHANNEL");
  EXPECT_EQ(lines[8], "    DEFINE QREMOTE");
  // Outside script mode the result stays that of a failed command.
  ctx_.Flags = 0;
  ctx_.pScriptRequest = nullptr;
  // A fresh copy of the text, because the first call may have changed its own.
  char again[] = "DEFINE ?";
  EXPECT_EQ(uscRunCommand(&ctx_, again), 3008);
}

TEST_F(Runner, AnAttributeErrorShowsTheQueueTypesGrid) {
  scriptMode();
  // The two attributes stand side by side without a blank between them. The verb and object are
  // already known at that point, so the usage shown is the grid for DEFINE QLOCAL and not a list
  // of verbs.
  char text[] = "DEFINE QLOCAL(A) MAXDEPTH(10)MAXMSGL(5)";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 8);
  const auto lines = reportLines();
  // The message, two lines of text and the heading come first, then 20 lines of grid at indexes 4
  // to 23.
  ASSERT_EQ(lines.size(), 4u + 20u) << report();
  EXPECT_EQ(lines[0].rfind("KTL8405: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3].rfind("KTL8427: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("  DEFINE QLOCAL(", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind("    [ BOQNAME(", 0), 0u) << lines[5];
  EXPECT_EQ(lines[23].rfind("NONE ) ]", 0), 0u) << lines[23];
}

TEST_F(Runner, AReasonWithoutUsageWritesOnlyItsMessage) {
  scriptMode();
  // The number is far above 2147483647, the largest signed 32-bit value. The syntax is right and
  // only the value is refused, so neither the text nor the usage follows the message.
  char text[] = "DEFINE QLOCAL(A) MAXDEPTH(999999999999)";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 8);
  const auto lines = reportLines();
  ASSERT_EQ(lines.size(), 1u) << report();
  EXPECT_EQ(lines[0].rfind("KTL8412: ", 0), 0u) << lines[0];
}

TEST_F(Runner, VerifyModeParsesOnly) {
  scriptMode();
  // The flag belongs in the script request, not in the context's own Flags.
  request_.Flags = USCF_VERIFY;
  char text[] = "DEFINE QLOCAL(A)   ";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 0);
  // The trailing blanks are removed in the caller's array, so the caller sees its text changed
  // even when nothing is run.
  EXPECT_STREQ(text, "DEFINE QLOCAL(A)");
  EXPECT_EQ(report(), "");
  EXPECT_TRUE(f_.puts.empty());
}

TEST_F(Runner, ACommandThatRunsReturnsTheDispatchersResult) {
  scriptMode();
  char text[] = "DELETE CHANNEL(A)";
  // The processor answers with its error responses: 4 in script mode.
  EXPECT_EQ(uscRunCommand(&ctx_, text), 4);
  const auto lines = reportLines();
  ASSERT_EQ(lines.size(), 1u) << report();
  EXPECT_EQ(lines[0].rfind("KTL8101: ", 0), 0u) << lines[0];
  // A command that fails does not end the script; the flag is cleared only for reasons such as
  // those of a lost queue manager.
  EXPECT_EQ(request_.ContinueFlag, 1);
}

TEST_F(Runner, ContextBuffersTakenForOneCall) {
  // Without a command buffer in the context, the runner provides what it needs for this call. The
  // pointers must be null again afterwards, or a later call would take them for buffers of the
  // caller.
  ctx_.pCommandBuffer = nullptr;
  char text[] = "DELETE CHANNEL(A)";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 3008);
  EXPECT_EQ(ctx_.pCommandBuffer, nullptr);
  EXPECT_EQ(ctx_.pScriptRequest, nullptr);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.puts[0].header().Command, 24);
}

TEST(Report, LinesAreCutAtTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::string out;
  };
  // The limit counts characters without the newline: 300 become lines of 256 and 44. A text that
  // already ends in a newline gets no second one, and an empty text still gives one empty line.
  const Case cases[] = {
      {"LongLine", std::string(300, 'x'), std::string(256, 'x') + "\n" + std::string(44, 'x') + "\n"},
      {"Empty", "", "\n"},
      {"EndingInANewline", "a\nb\n", "a\nb\n"},
      {"EmptyLineInside", "\nKTL", "\nKTL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    pcm::writeReport(f, c.text.c_str(), 256);
    // The stream has to be closed before buffer and size are read, since they are brought up to
    // date only by a flush or close. The buffer then belongs to the test, which frees it.
    fclose(f);
    EXPECT_EQ(std::string(buffer, size), c.out);
    free(buffer);
  }
  // Without a stream there is no output to compare; the check is that the call returns.
  uscWriteReport(nullptr, "nothing happens");
}

TEST(SyntaxWording, MessagesForOutsideCallers) {
  // This test has no fixture, so it points to the message catalogue itself before the first text
  // is looked up.
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  struct Case {
    std::string text;
    int32_t position;  // -1: the end
    std::string prefix;
    std::vector<std::string> contains;
  };
  // Positions count from 0 and lie just behind the word at fault. In the ALTER text ABC takes 25
  // to 27 and 28 is the closing parenthesis; in the DISPLAY text X is at 17 and the position is
  // 18.
  const Case cases[] = {
      {"DEFINE QLOCAL(A) MAXDEPTH(", -1, "KTL9992: ", {}},
      {"DEFINE QLOCAL(A) FOO", -1, "KTL9990: ", {"FOO"}},
      {"ALTER QLOCAL(A) MAXDEPTH(ABC)", 28, "KTL9991: ", {"ABC", "MAXDEPTH"}},
      {"DISPLAY QUEUE(A) X)", 18, "KTL9990: ", {"X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XMSA inserts = xcsMakeInserts();
    char buffer[256];
    pcmSortOutSyntaxErrorMessage(&inserts, 0, c.text.c_str(),
                                 c.position < 0 ? static_cast<int32_t>(c.text.size()) : c.position,
                                 buffer);
    const std::string text(buffer);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    for (const std::string& s : c.contains) EXPECT_NE(text.find(s), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pcmtest

namespace pcmtest {
namespace {

// Checks both sides of the library's interface: the listed names must be exported, and nothing
// from the C++ namespace pcm may be. Mangled names carry a namespace with its length in front,
// hence the search for "3pcm".
TEST(Library, ExportsTheFrameTheRunnerAndEveryProcessor) {
  const std::string symbols = vksctest::exportedSymbols();
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name :
       {"uscRunCommand", "uscRunIt", "uscParseInit", "uscParseTerm", "uscReply",
        "uscConvertBadReturn", "uscWriteReport", "uscPostReply", "uscGetMessage",
        "pcmSendReplyMsg", "pcmSendNonDataReplyMsg", "pcmSendNonDataReplyMsgString",
        "pcmBuildMsgParms", "pcmHandlePutError", "pcmHandleReasonCodeError", "pcmUnpackMsgParms",
        "pcmUnpackIntList", "pcmCheckValidNameVKM", "pcmCheckValidNameCClusSdr",
        "pcmCheckQualifiedName", "pcmMapChannelReason", "pcmSortOutSyntaxErrorMessage",
        "FormatTimeAndDate", "valid_table", "pcmChangeQueueManager", "pcmInquireQueueManager",
        "pcmChangeProcess", "pcmCopyProcess", "pcmCreateProcess", "pcmDeleteProcess",
        "pcmInquireProcess", "pcmChangeQ", "pcmClearQ", "pcmCopyQ", "pcmCreateQ", "pcmDeleteQ",
        "pcmInquireQ", "pcmChangeChannel", "pcmCopyChannel", "pcmCreateChannel",
        "pcmDeleteChannel", "pcmInquireChannel", "pcmPingChannel", "pcmResetChannel",
        "pcmStartChannel", "pcmStopChannel", "pcmStartChannelInit", "pcmStartListener",
        "pcmChangeNamelist", "pcmCopyNamelist", "pcmCreateNamelist", "pcmDeleteNamelist",
        "pcmInquireNamelist", "pcmResolveChannel", "pcmPingQueueManager",
        "pcmInquireChannelStatus", "pcmInquireClusterQueueManager", "pcmResumeQmgrCluster",
        "pcmSuspendQmgrCluster", "pcmRefreshCluster", "pcmResetCluster", "pcmRefreshSecurity",
        "pcmResetQStats", "pcmInquireQNames", "pcmInquireProcessNames", "pcmInquireNamelistNames",
        "pcmInquireChannelNames", "pcmInquireCommandSupport"}) {
    // The blank in front and the newline behind make the match exact. Without them pcmInquireQ
    // would also be found inside pcmInquireQNames.
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  }
  // The frame's own table and helpers stay inside.
  EXPECT_EQ(symbols.find("3pcm"), std::string::npos);
}

}  // namespace
}  // namespace pcmtest
