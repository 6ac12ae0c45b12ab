// The process, namelist and change-queue-manager commands over the
// frame's fake kernel (pcm_support.h): what each command hands the kernel,
// its parameter rules as rows, the namelist's private area refused, the
// error inserts, the repository command of a deleted namelist, and the
// full-repository decisions of a queue manager change (the repository
// manager is not told yet: the decision stays in the reply buffer's header
// and in LastReason).
#include <deque>

#include "pcm_support.h"

namespace pcmtest {
namespace {

// Pads with blanks to exactly n characters, and cuts a string that is already longer, because
// resize works both ways. padded("P1") is P1 followed by 46 blanks, the form in which 48-character
// object names are sent and compared below.
std::string padded(const std::string& s, size_t n = 48) {
  std::string out = s;
  out.resize(n, ' ');
  return out;
}

// Result is the processor's return value; CompCode and Reason come back through its pointers. A
// refused command still returns Result 0 in the rows below, so a refusal has to be looked for in
// CompCode 2 and Reason 3008.
struct Outcome {
  int32_t Result, CompCode, Reason;
};

// The queue manager's repository name and namelist as successive
// inquiries find them.
std::deque<std::pair<std::string, std::string>>* repository = nullptr;
// Set back to zero only by ChangeQmgr's SetUp, so it adds up over all the calls of one test.
int32_t qmgrInquiries = 0;

// Answers the queue manager inquiry from the repository queue and counts itself. The expectations
// on 34 selectors and 728 characters guard the fixed offsets used further down: another selector
// list would move the two names.
void qmgrInq1(VKHCONN, LOS* los, VKLONG count, const VKLONG* selectors, VKLONG intCount,
              VKLONG* ints, VKLONG charLength, VKCHAR* chars, VKLONG* cc, VKLONG* rc) {
  EXPECT_EQ(los->ObjectType, 4);
  EXPECT_EQ(count, 34);
  EXPECT_EQ(charLength, 728);
  *cc = 0;
  *rc = 0;
  ++qmgrInquiries;
  std::pair<std::string, std::string> names = {"", ""};
  // With no queue, or an empty one, both names are blank. The front is removed only while another
  // state is behind it, so {before, after} gives before to the first inquiry and after to the
  // second, and the last state answers whatever inquiries still follow.
  if (repository != nullptr && !repository->empty()) {
    names = repository->front();
    if (repository->size() > 1) repository->pop_front();
  }
  // The whole area is blanked first because the names are copied at their own length, without
  // padding; what follows a short name must read as blanks.
  memset(chars, ' ', static_cast<size_t>(charLength));
  // REPOS and REPOSNL: the 7th and 8th values, behind 64+48+48+128+128+32.
  memcpy(chars + 448, names.first.data(), names.first.size());
  // The second name starts 48 characters behind the first: 448 + 48 = 496.
  memcpy(chars + 496, names.second.data(), names.second.size());
  for (VKLONG i = 0; i < intCount; ++i) ints[i] = 0;
  (void)selectors;
}

class ObjectCommands : public PcmFixture {
 protected:
  // The tests point repository at a deque of their own that is gone once the test body ends, so
  // the pointer is cleared before another test can inquire. VKM_FAULTS is removed before the
  // reset, in the same order in which a test sets it.
  void TearDown() override {
    repository = nullptr;
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    PcmFixture::TearDown();
  }
  // Copies the message into the command buffer, sets the context's Command from the header's
  // fourth word (offset 12) and runs the processor on it. The outcome starts at -1, so a value the
  // processor never stores shows up. Nothing recorded is cleared here: puts, kernel calls and
  // LastReason carry over from one call to the next, and a test that makes several must clear them
  // itself.
  Outcome call(PcmProcessor* processor, const Msg& m) {
    memcpy(command_.data(), m.bytes().data(), m.bytes().size());
    ctx_.Command = get32(m.bytes().data() + 12);
    Outcome o{-1, -1, -1};
    o.Result = processor(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()),
                         &o.CompCode, &o.Reason);
    return o;
  }
  // The first error response's reason and parameter, or 0.
  int32_t firstReason() const { return f_.puts.empty() ? 0 : f_.puts[0].header().Reason; }
};

TEST_F(ObjectCommands, ParameterRulesAsRows) {
  const std::string p = "P1";
  Msg allFive = Msg(3).string(2012, padded(p)).string(2011, "d").string(2001, "app")
                    .string(2021, "u").string(2007, "e").integer(1, 6);
  // A row's reason, parmId and value describe the first error response, not the command's own
  // Reason, which is 3008 for every refused row. In the rows, 3020 goes with a parameter count
  // that is too high and 3019 with one that is too low; where parmId is 1012, value is the id of
  // the parameter refused. parameterCount states a count without adding parameters, so {"change
  // process, seven parameters"} still carries a single string.
  struct Row {
    const char* what;
    PcmProcessor* processor;
    Msg m;
    int32_t reason, parmId, value;  // reason 0: accepted
  } rows[] = {
      {"change process, seven parameters", pcmChangeProcess,
       Msg(3).string(2012, padded(p)).parameterCount(7), 3020, 0, 0},
      {"change process, the name and all five", pcmChangeProcess, allFive, 0, 0, 0},
      {"change process with FORCE", pcmChangeProcess,
       Msg(3).string(2012, padded(p)).integer(1005, 1), 3014, 1012, 1005},
      {"create process, eight parameters", pcmCreateProcess,
       Msg(5).string(2012, padded(p)).parameterCount(8), 3020, 0, 0},
      {"copy process, nine parameters", pcmCopyProcess,
       Msg(4).string(3003, padded("A")).parameterCount(9), 3020, 0, 0},
      {"copy process, one parameter", pcmCopyProcess, Msg(4).string(3003, padded("A")), 3019, 0, 0},
      {"copy process, names swapped", pcmCopyProcess,
       Msg(4).string(3004, padded("B")).string(3003, padded("A")), 3035, 1012, 3003},
      {"delete process, two parameters", pcmDeleteProcess,
       Msg(6).string(2012, padded(p)).integer(1006, 1), 3020, 0, 0},
      {"delete process, no parameter", pcmDeleteProcess, Msg(6), 3019, 0, 0},
      {"change namelist, four parameters", pcmChangeNamelist,
       Msg(32).string(2010, padded("N")).parameterCount(4), 3020, 0, 0},
      {"create namelist, an integer", pcmCreateNamelist,
       Msg(34).string(2010, padded("N")).integer(1, 6), 3014, 1012, 1},
      {"create namelist with REPLACE", pcmCreateNamelist,
       Msg(34).string(2010, padded("N")).integer(1006, 1), 0, 0, 0},
      {"change namelist with REPLACE", pcmChangeNamelist,
       Msg(32).string(2010, padded("N")).integer(1006, 1), 3014, 1012, 1006},
      {"create namelist, bytes left", pcmCreateNamelist,
       Msg(34).string(2010, padded("N")).raw(VKCFT_INTEGER, 16, 1, 16).parameterCount(1), 3016,
       0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // What earlier rows recorded would otherwise be counted in the size checks below.
    f_.puts.clear();
    f_.kernel.clear();
    const Outcome o = call(row.processor, row.m);
    EXPECT_EQ(o.Result, 0);
    if (row.reason == 0) {
      EXPECT_EQ(o.CompCode, 0);
      EXPECT_TRUE(f_.puts.empty());
      EXPECT_EQ(f_.kernel.size(), 1u);
      continue;
    }
    EXPECT_EQ(o.CompCode, 2);
    EXPECT_EQ(o.Reason, 3008);
    // A parameter error must be found before anything is handed on: the kernel sees no part of a
    // refused command.
    EXPECT_TRUE(f_.kernel.empty());
    // At least one, since a refusal may be answered with more than one response; only the first is
    // checked.
    ASSERT_GE(f_.puts.size(), 1u);
    EXPECT_EQ(firstReason(), row.reason);
    EXPECT_EQ(f_.puts[0].parmId(), row.parmId);
    if (row.parmId != 0) {
      EXPECT_EQ(f_.puts[0].parmValue(), row.value);
    }
  }
}

TEST_F(ObjectCommands, WhatEachProcessCommandHandsTheKernel) {
  call(pcmCreateProcess, Msg(5).string(2012, padded("P1")).string(2001, "app").integer(1, 6)
                             .integer(1006, 1));
  call(pcmChangeProcess, Msg(3).string(2012, padded("P1")).string(2011, "text"));
  call(pcmCopyProcess, Msg(4).string(3003, padded("P1")).string(3004, padded("P2")));
  call(pcmDeleteProcess, Msg(6).string(2012, padded("P2")));
  ASSERT_EQ(f_.kernel.size(), 4u);
  // The create command sends four parameters, but only two come through as selectors. The name
  // goes into the object descriptor, and REPLACE (1006) becomes Options 1. Of the two left, 2001
  // puts its text into Chars and 1 puts its value 6 into Ints.
  const KernelSeen& create = f_.kernel[0];
  EXPECT_EQ(create.Verb, "define");
  EXPECT_EQ(create.Los.ObjectType, 2);
  EXPECT_EQ(std::string(create.Los.ObjectName, 48), padded("P1"));
  EXPECT_EQ(create.Like, "SYSTEM.DEFAULT.PROCESS");
  EXPECT_EQ(create.Options, 1);
  EXPECT_EQ(create.Selectors, (std::vector<int32_t>{2001, 1}));
  EXPECT_EQ(create.Ints, (std::vector<int32_t>{6}));
  EXPECT_EQ(create.Chars.substr(0, 3), "app");
  EXPECT_EQ(f_.kernel[1].Verb, "set");
  EXPECT_EQ(f_.kernel[1].Options, 0);
  EXPECT_EQ(f_.kernel[2].Verb, "define");
  EXPECT_EQ(std::string(f_.kernel[2].Los.ObjectName, 48), padded("P2"));
  // In a copy the from-name becomes the model and the to-name the object defined, so swapping the
  // two would show in this pair of checks.
  EXPECT_EQ(f_.kernel[2].Like, padded("P1"));
  EXPECT_EQ(f_.kernel[2].Options, 0);
  EXPECT_EQ(f_.kernel[3].Verb, "delete");
  EXPECT_EQ(f_.kernel[3].Los.ObjectType, 2);
  // Process definitions are never told to the repository manager.
  EXPECT_EQ(ctx_.LastReason, 0);
}

TEST_F(ObjectCommands, TheKernelsRefusalsAndTheirInserts) {
  scriptMode();
  f_.kernelCompCode = 2;
  // Copy: the from-object's name with the kernel's reason.
  f_.kernelReason = 2085;
  Outcome o = call(pcmCopyProcess, Msg(4).string(3003, padded("FROM.P")).string(3004, padded("TO.P")));
  EXPECT_EQ(o.Reason, 3008);
  EXPECT_NE(report().find("FROM.P was not found"), std::string::npos) << report();
  // Create over an existing one without REPLACE: the kernel's reason alone.
  f_.kernelReason = 4001;
  f_.puts.clear();
  o = call(pcmCreateProcess, Msg(5).string(2012, padded("P1")));
  EXPECT_EQ(o.CompCode, 2);
  EXPECT_EQ(o.Reason, 3008);
  EXPECT_EQ(f_.kernel.back().Options, 0);
  // An attribute the kernel refuses: the error names it.
  ctx_.Flags = 0;
  f_.puts.clear();
  f_.kernelReason = 4005;
  // One entry for each attribute in the order sent: 0 for the description (2009) and 2068 for the
  // names (2020). The response must therefore carry 2068 as its reason and 2020 as its value.
  f_.kernelErrors = {0, 2068};
  o = call(pcmChangeNamelist, Msg(32).string(2010, padded("N")).string(2009, "d")
                                  .list(2020, {"A"}, 48));
  EXPECT_EQ(o.Reason, 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(firstReason(), 2068);
  EXPECT_EQ(f_.puts[0].parmValue(), 2020);
  EXPECT_NE(ctx_.LastReason, 1019);  // no repository command after a failure
}

TEST_F(ObjectCommands, NamelistNamesReachTheKernelWhole) {
  // One string: a list of one.
  call(pcmCreateNamelist, Msg(34).string(2010, padded("NL1")).string(2020, "ONE"));
  ASSERT_EQ(f_.kernel.size(), 1u);
  const KernelSeen& one = f_.kernel[0];
  EXPECT_EQ(one.Los.ObjectType, 1024);
  EXPECT_EQ(one.Like, padded("SYSTEM.DEFAULT.NAMELIST"));
  EXPECT_EQ(one.Selectors, (std::vector<int32_t>{2020}));
  EXPECT_TRUE(one.Ints.empty());
  // The list travels in the character area as a count, a width and then the names, so the first
  // name starts at offset 8, and 8 + 3 characters are the least that can hold ONE.
  ASSERT_GE(one.Chars.size(), 11u);
  EXPECT_EQ(get32(reinterpret_cast<const unsigned char*>(one.Chars.data())), 1);
  EXPECT_EQ(one.Chars.substr(8, 3), "ONE");
  EXPECT_EQ(ctx_.LastReason, 1019);
  // 256 names of 48 characters and a description.
  std::vector<std::string> names;
  // Each name is exactly 48 characters: N, the four digits of 1000 to 1255, and 43 times x. They
  // differ only in the digits, so a name put in the wrong place is noticed.
  for (int i = 0; i < 256; ++i) names.push_back("N" + std::to_string(1000 + i) + std::string(43, 'x'));
  const Outcome o = call(pcmCreateNamelist, Msg(34).string(2010, padded("NL2")).string(2009, "all")
                                                .list(2020, names, 48));
  EXPECT_EQ(o.CompCode, 0);
  ASSERT_EQ(f_.kernel.size(), 2u);
  const std::string& chars = f_.kernel[1].Chars;
  // 64 characters of description, 8 of count and width, and 256 * 48 = 12288 of names. The exact
  // size shows that nothing is cut from the longest list used here; the last name is then looked
  // for at 64 + 8 + 255 * 48 = 12312.
  ASSERT_EQ(chars.size(), 64u + 8u + 12288u);
  const auto* list = reinterpret_cast<const unsigned char*>(chars.data()) + 64;
  EXPECT_EQ(get32(list), 256);
  EXPECT_EQ(get32(list + 4), 48);
  EXPECT_EQ(chars.substr(64 + 8 + 255 * 48, 48), names[255]);
}

TEST_F(ObjectCommands, ANamelistWithoutItsPrivateAreaDefinesNothing) {
  setenv("VKM_FAULTS", "pcm.namelist.area=fail", 1);
  xcsFaultReset();
  // Zeroed first, so that the zero expected at the end shows that no repository command was
  // decided; a namelist defined successfully leaves 1019 here.
  ctx_.LastReason = 0;
  const Outcome o = call(pcmCreateNamelist, Msg(34).string(2010, padded("NL1")).string(2020, "ONE"));
  EXPECT_EQ(o.CompCode, 2);
  EXPECT_EQ(o.Reason, 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(firstReason(), 2071);
  EXPECT_TRUE(f_.kernel.empty());
  EXPECT_EQ(ctx_.LastReason, 0);
}

TEST_F(ObjectCommands, ADeletedNamelistsRepositoryCommand) {
  const PcfHeader response = {VKCFT_RESPONSE, 36, 1, 0, 1, 1, 0, 0, 0};
  // The reply buffer must hold a response header before the call: its StrucLength of 36 is what
  // the checks below use to find the first parameter.
  memcpy(reply_.data(), &response, sizeof response);
  const Outcome o = call(pcmDeleteNamelist, Msg(35).string(2010, padded("NL1")));
  EXPECT_EQ(o.CompCode, 0);
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Verb, "delete");
  EXPECT_EQ(f_.kernel[0].Los.ObjectType, 1024);
  EXPECT_EQ(ctx_.LastReason, 1019);
  // The name and an empty list of names, byte for byte.
  const PcfHeader* h = reinterpret_cast<const PcfHeader*>(reply_.data());
  EXPECT_EQ(h->Command, 35);
  EXPECT_EQ(h->ParameterCount, 2);
  const unsigned char* p = reply_.data() + h->StrucLength;
  // Five words of 4 bytes and 48 characters make the 68 of the string's length, and so the list
  // starts 68 bytes further on. The list has six words and no names, hence 24, yet still states a
  // width of 48.
  const int32_t name[] = {VKCFT_STRING, 68, 2010, 0, 48};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get32(p + 4 * i), name[i]) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 20), 48), padded("NL1"));
  const int32_t list[] = {VKCFT_STRING_LIST, 24, 5500, 0, 0, 48};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(get32(p + 68 + 4 * i), list[i]) << i;
  EXPECT_TRUE(f_.puts.empty());
}

// ---------------------------------------------------------------------------
// Change queue manager.
// ---------------------------------------------------------------------------

class ChangeQmgr : public ObjectCommands {
 protected:
  // The inquiry is replaced after the base fixture's set-up, so nothing done there can put another
  // one in its place.
  void SetUp() override {
    ObjectCommands::SetUp();
    pcm::pcmVerbs.Inq1 = qmgrInq1;
    qmgrInquiries = 0;
  }
};

TEST_F(ChangeQmgr, ParametersAndTheKernelsAnswers) {
  // No parameters: no selectors; the state read twice; nothing decided.
  Outcome o = call(pcmChangeQueueManager, Msg(1));
  EXPECT_EQ(o.CompCode, 0);
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Verb, "set");
  EXPECT_EQ(f_.kernel[0].Los.ObjectType, 4);
  EXPECT_EQ(std::string(f_.kernel[0].Los.ObjectName, 48), std::string(48, ' '));
  EXPECT_TRUE(f_.kernel[0].Selectors.empty());
  EXPECT_EQ(qmgrInquiries, 2);
  EXPECT_EQ(ctx_.LastReason, 0);
  EXPECT_TRUE(f_.puts.empty());

  // 23: every attribute and FORCE.
  Msg all(1);
  // 8 strings and 14 integers are 22 attributes; FORCE (1005) is the 23rd parameter. FORCE reaches
  // the kernel as Options 1 and not as a selector, which is why 22 selectors are expected and not
  // 23.
  for (int32_t id : {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036}) all.string(id, "X");
  for (int32_t id : {25, 11, 33, 47, 48, 49, 50, 53, 52, 55, 56, 58, 13, 2}) all.integer(id, 1);
  all.integer(1005, 1);
  f_.kernel.clear();
  o = call(pcmChangeQueueManager, all);
  EXPECT_EQ(o.CompCode, 0) << firstReason();
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Selectors.size(), 22u);
  EXPECT_EQ(f_.kernel[0].Options, 1);

  // A kernelReason of 0 marks a command refused before the kernel is called, so no kernel call is
  // expected for it. Of the kernel's refusals, the two for the code set are both answered with
  // 3086, while 2035 is passed on as it is.
  struct Row {
    const char* what;
    Msg m;
    int32_t kernelReason;  // the kernel's refusal, 0 when none
    int32_t reason, parmId, value;
  } rows[] = {
      {"24 parameters", Msg(1).parameterCount(24), 0, 3020, 0, 0},
      {"a negative count", Msg(1).parameterCount(-1), 0, 3019, 0, 0},
      {"a cluster name", Msg(1).string(2029, "CL"), 0, 3015, 1012, 2029},
      {"the interface's code-set refusal", Msg(1).integer(2, 37), 0x7090, 3086, 0, 0},
      {"the kernel's code-set refusal", Msg(1).integer(2, 37), lrcE_S_QM_CCSID_ERROR, 3086, 0, 0},
      {"another refusal", Msg(1).integer(2, 37), 2035, 2035, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f_.puts.clear();
    f_.kernel.clear();
    f_.kernelCompCode = row.kernelReason != 0 ? 2 : 0;
    f_.kernelReason = row.kernelReason;
    // Rows that never reach the kernel must leave this at 0, which could not be told from the
    // reason of an earlier row without the reset.
    ctx_.LastReason = 0;
    o = call(pcmChangeQueueManager, row.m);
    EXPECT_EQ(o.CompCode, 2);
    EXPECT_EQ(o.Reason, 3008);
    ASSERT_EQ(f_.puts.size(), 1u);
    EXPECT_EQ(firstReason(), row.reason);
    EXPECT_EQ(f_.puts[0].parmId(), row.parmId);
    if (row.parmId != 0) {
      EXPECT_EQ(f_.puts[0].parmValue(), row.value);
    }
    EXPECT_EQ(f_.kernel.size(), row.kernelReason != 0 ? 1u : 0u);
    // The kernel's own reason is kept.
    EXPECT_EQ(ctx_.LastReason, row.kernelReason);
  }
}

TEST_F(ChangeQmgr, TheFullRepositoryDecisions) {
  struct Row {
    const char* what;
    std::pair<std::string, std::string> before, after;
    int32_t decided;  // 0: nothing
  } rows[] = {
      {"never a full repository", {"", ""}, {"", ""}, 0},
      {"REPOS set", {"", ""}, {"CL1", ""}, 1011},
      {"REPOSNL set", {"", ""}, {"", "NL1"}, 1011},
      {"REPOS to another cluster", {"CL1", ""}, {"CL2", ""}, 1011},
      {"REPOSNL changed beside REPOS", {"CL1", "NL1"}, {"CL1", "NL2"}, 1011},
      {"REPOS set to what it was", {"CL1", ""}, {"CL1", ""}, 0},
      {"both blanked", {"CL1", "NL1"}, {"", ""}, 1012},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The deque lives for this row only; the first inquiry takes before, the second after, and
    // repository is pointed anew at each row.
    std::deque<std::pair<std::string, std::string>> states = {row.before, row.after};
    repository = &states;
    // -1 is neither a decision nor the kernel's 0, so a LastReason never written fails both
    // branches below. The 36 header bytes are cleared for the same purpose: a decision left by the
    // row before must not pass for this one's.
    ctx_.LastReason = -1;
    f_.puts.clear();
    memset(reply_.data(), 0, 36);
    // What the change sets is the fake's: the states read before and after.
    const Outcome o = call(pcmChangeQueueManager, Msg(1).string(2014, "x"));
    EXPECT_EQ(o.CompCode, 0);
    const PcfHeader* h = reinterpret_cast<const PcfHeader*>(reply_.data());
    if (row.decided != 0) {
      EXPECT_EQ(ctx_.LastReason, row.decided);
      EXPECT_EQ(h->Command, row.decided);
      EXPECT_EQ(h->ParameterCount, 0);
    } else {
      EXPECT_EQ(ctx_.LastReason, 0);  // the kernel's
      EXPECT_NE(h->Command, 1011);
      EXPECT_NE(h->Command, 1012);
    }
    EXPECT_TRUE(f_.puts.empty());
  }
  // No decision follows a failed change.
  std::deque<std::pair<std::string, std::string>> states = {{"", ""}, {"CL1", ""}};
  repository = &states;
  f_.kernelCompCode = 2;
  f_.kernelReason = 2035;
  call(pcmChangeQueueManager, Msg(1).string(2035, "CL1"));
  EXPECT_EQ(ctx_.LastReason, 2035);
  // Each of the seven rows inquires twice. The refused change adds one only, the reading before
  // the change: with no change made, there is no second state to read.
  EXPECT_EQ(qmgrInquiries, 2 * 7 + 1);
}

}  // namespace
}  // namespace pcmtest
