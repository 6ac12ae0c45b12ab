// The queue commands against fake kernel calls: each command's parameter
// rules (counts, header order, the attribute set of each queue type, the
// options), what reaches the kernel (object type, names, like-object,
// options, selectors, integers and blank-padded strings), and how each
// kernel answer becomes error responses, with the error insert where the
// command has one.  The same commands against a running queue manager are
// in test/core/admin_test.cpp.
#include <functional>
#include <tuple>

#include "pcm_support.h"
#include "vkmtest.h"

namespace pcmtest {
namespace {

using Refusal = std::tuple<int32_t, int32_t, int32_t>;  // reason, parameter id, value

// Cuts as well as pads: a string longer than n loses its end. The default 48 is the width of a
// queue name; descriptions use 64 and user names 12.
std::string padded(const std::string& s, size_t n = 48) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

// Calls a command's processor directly, past the dispatcher, and gathers what it returned, the
// responses it put and the error insert in force at each put.
class QueueCommands : public PcmFixture {
 protected:
  struct Outcome {
    // Starting at -1 lets a test tell an output the processor left unset from a success of 0.
    int32_t result = -1, compCode = -1, reason = -1;
    std::vector<Refusal> refusals;
    std::vector<std::string> inserts;  // the error insert of each response, "" for none
  };

  // Hides the fixture's run(const Msg&), so tests of this class that go through the dispatcher
  // call uscRunIt themselves. Refusals are read from f_.puts, which is not cleared here: a test
  // that runs more than once resets f_ in between, or it sees the earlier responses again.
  Outcome run(PcmProcessor* processor, const Msg& m) {
    memcpy(command_.data(), m.bytes().data(), m.bytes().size());
    // With the dispatcher left out, the command code is set by hand from its place at offset 12 of
    // the header.
    ctx_.Command = get32(m.bytes().data() + 12);
    inserts_.clear();
    Outcome o;
    // Replaces fakePut for the rest of the test; TearDown restores the whole table, so nothing is
    // undone here.
    pcm::pcmVerbs.Put = recordingPut;
    current_ = this;
    o.result = processor(&ctx_, m.length(), reinterpret_cast<PcfHeader*>(command_.data()),
                         &o.compCode, &o.reason);
    current_ = nullptr;
    for (const Sent& s : f_.puts) {
      // Reads the response's reason and its first parameter. A response made of the header alone
      // gives {reason, 0, 0}, the form most rows below expect.
      o.refusals.emplace_back(s.header().Reason, s.parmId(), s.parmValue());
    }
    o.inserts = inserts_;
    return o;
  }

  // The put of every response, and the error insert attached for it.
  static void recordingPut(VKHCONN h, VKHOBJ o, VKMD* md, VKPMO* pmo, VKLONG length,
                           const void* buffer, VKLONG* cc, VKLONG* rc) {
    // The insert has to be taken while the put is running, because the context's pointer is null
    // again once the processor returns. Its text is counted by Length and not read as a terminated
    // string.
    const RERR* e = current_->ctx_.pErrorInsert;
    current_->inserts_.push_back(e == nullptr ? "" : std::string(e->Text1.Text, e->Text1.Length));
    // Passing the call on puts the response into f_.puts as well, so inserts and refusals stay
    // parallel, one entry per response.
    fakePut(h, o, md, pmo, length, buffer, cc, rc);
  }

  // The builder's methods return a reference to the temporary message. std::move makes the return
  // value from it without copying the bytes, and the temporary lives until that is done. Name
  // first and type second is the order the processors demand.
  static Msg create(const std::string& name, int32_t type) {
    return std::move(Msg(VKCMD_CREATE_Q).string(VKP_QUEUE, padded(name)).integer(VKP_QTYPE, type));
  }
  static Msg change(const std::string& name, int32_t type) {
    return std::move(Msg(VKCMD_CHANGE_Q).string(VKP_QUEUE, padded(name)).integer(VKP_QTYPE, type));
  }
  // Copy has three leading parameters, from name, to name and type, where create and change have
  // two. That shifts the arithmetic of its count limit.
  static Msg copy(const std::string& from, const std::string& to, int32_t type) {
    return std::move(Msg(VKCMD_COPY_Q)
                         .string(VKP_FROM_Q, padded(from))
                         .string(VKP_TO_Q, padded(to))
                         .integer(VKP_QTYPE, type));
  }

  // recordingPut is a plain static function and reaches the fixture through this pointer. It is
  // set just for the length of a processor call.
  static inline QueueCommands* current_ = nullptr;
  std::vector<std::string> inserts_;
};

// The overall reason once a command has been refused; the particular reasons travel in the
// responses.
constexpr int32_t kFailed = VKRCCF_COMMAND_FAILED;

// The parameter rules of Part of the queue commands, as rows: what the
// processor answers and whether the kernel was called.
TEST_F(QueueCommands, ParameterRulesAsRows) {
  struct Row {
    const char* what;
    PcmProcessor* processor;
    // A function rather than a message, so each row's message is built when the row runs.
    std::function<Msg()> msg;
    std::vector<Refusal> refusals;
    bool kernelCalled;
  };
  // All 34 local attributes (strings at full length), with name, type and
  // REPLACE: 37 parameters.
  auto allLocal = [] {
    // The count comes to 37: name and type (2), two strings of 64, five strings of 48, 27
    // integers, and REPLACE. The attributes alone are 2 + 5 + 27 = 34.
    Msg m = create("A", VKQT_LOCAL);
    // 64 is the longest these two may be; a row below shows a description of 65 refused.
    for (int32_t id : {VKP_DESCR_Q, VKP_TRIGDATA}) m.string(id, std::string(64, 'd'));
    for (int32_t id : {VKP_PROCESS, VKP_BOQNAME, VKP_INITQ, VKP_CLUSTER, VKP_CLUSNL}) {
      m.string(id, std::string(48, 'n'));
    }
    // The value 1 is simply carried along. These rows test which ids a local queue takes, and the
    // fake kernel accepts whatever it is given.
    for (int32_t id : {9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42,
                       43, 44, 54, 46, 34, 45, 61}) {
      m.integer(id, 1);
    }
    // REPLACE is an option and no attribute, but it counts towards the limit. One parameter more,
    // as in the row with 38, is refused.
    m.integer(VKP_REPLACE, 1);
    return m;
  };
  // Ids are checked against both the command and the queue type: FORCE passes for an alias queue
  // and is refused for a model queue. A limit or length error is answered with {reason, 0, 0}, a
  // bad parameter with 1012 and the parameter's id.
  const std::vector<Row> rows = {
      {"change of a model queue with FORCE", pcmChangeQ,
       [] { return change("M", VKQT_MODEL).integer(VKP_FORCE, 1); },
       {{VKRCCF_CFIN_PARM_ID_ERROR, 1012, VKP_FORCE}}, false},
      {"change of an alias queue takes FORCE", pcmChangeQ,
       [] { return change("AL", VKQT_ALIAS).integer(VKP_FORCE, 1); }, {}, true},
      {"create of a local queue with its 34 attributes and REPLACE", pcmCreateQ, allLocal, {},
       true},
      {"38 parameters for a local queue", pcmCreateQ,
       [&] { return allLocal().integer(VKP_MAXDEPTH, 1); }, {{VKRCCF_PARM_COUNT_TOO_BIG, 0, 0}},
       false},
      {"15 parameters for a remote queue on copy, 16 refused", pcmCopyQ,
       [] {
         Msg m = copy("F", "T", VKQT_REMOTE);
         // Three leading parameters and 13 more make 16. The same id is repeated, yet the count
         // error is the one response expected, so the repeats draw none of their own.
         for (int32_t i = 0; i < 13; ++i) m.integer(VKP_PUT, 1);
         return m;
       },
       {{VKRCCF_PARM_COUNT_TOO_BIG, 0, 0}}, false},
      {"type first, name second", pcmCreateQ,
       [] {
         // Both parameters are present and both are refused. The name's id is answered first
         // although the type stands first in the message.
         return std::move(Msg(VKCMD_CREATE_Q).integer(VKP_QTYPE, 1).string(VKP_QUEUE, padded("A")));
       },
       {{VKRCCF_PARM_SEQUENCE_ERROR, 1012, VKP_QUEUE}, {VKRCCF_PARM_SEQUENCE_ERROR, 1012, VKP_QTYPE}},
       false},
      {"one parameter for create", pcmCreateQ,
       [] { return std::move(Msg(VKCMD_CREATE_Q).string(VKP_QUEUE, padded("A"))); },
       {{VKRCCF_PARM_COUNT_TOO_SMALL, 0, 0}}, false},
      {"a header name of 49 characters", pcmCreateQ,
       [] {
         // One character over the 48 a name may have. The claimed structure length is 20 + 52 =
         // 72, in keeping with the string, so the string's length is the one thing refused.
         return std::move(Msg(VKCMD_CREATE_Q).string(VKP_QUEUE, std::string(49, 'A')).integer(20, 1));
       },
       {{VKRCCF_CFST_STRING_LENGTH_ERR, 1012, VKP_QUEUE}}, false},
      {"queue type 4 on create", pcmCreateQ, [] { return create("A", 4); },
       {{VKRCCF_Q_TYPE_ERROR, 1012, VKP_QTYPE}}, false},
      {"queue type 5 on change", pcmChangeQ, [] { return change("A", 5); },
       {{VKRCCF_Q_TYPE_ERROR, 1012, VKP_QTYPE}}, false},
      {"queue type 7 on copy", pcmCopyQ, [] { return copy("A", "B", 7); },
       {{VKRCCF_Q_TYPE_ERROR, 1012, VKP_QTYPE}}, false},
      {"an attribute the type does not have (TARGQ on a local queue)", pcmCreateQ,
       [] { return create("A", VKQT_LOCAL).string(VKP_TARGQ, "B"); },
       {{VKRCCF_CFST_PARM_ID_ERROR, 1012, VKP_TARGQ}}, false},
      {"a description of 65 characters", pcmChangeQ,
       [] { return change("A", VKQT_REMOTE).string(VKP_DESCR_Q, std::string(65, 'x')); },
       {{VKRCCF_CFST_STRING_LENGTH_ERR, 1012, VKP_DESCR_Q}}, false},
      {"REPLACE 2", pcmCreateQ, [] { return create("A", VKQT_LOCAL).integer(VKP_REPLACE, 2); },
       {{VKRCCF_REPLACE_VALUE_ERROR, 1012, VKP_REPLACE}}, false},
      {"REPLACE on change is no option", pcmChangeQ,
       [] { return change("A", VKQT_LOCAL).integer(VKP_REPLACE, 1); },
       {{VKRCCF_CFIN_PARM_ID_ERROR, 1012, VKP_REPLACE}}, false},
      {"bytes after the last parameter", pcmCreateQ,
       [] { return create("A", VKQT_LOCAL).integer(VKP_MAXDEPTH, 5).parameterCount(2); },
       {{VKRCCF_MSG_LENGTH_ERROR, 0, 0}}, false},
      {"delete with purge 2 and type 9", pcmDeleteQ,
       [] {
         // Two bad values give two responses in one run: the first error does not stop the check
         // of the second. The ids 20 and 1007 come back as VKP_QTYPE and VKP_PURGE.
         return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("A")).integer(20, 9).integer(1007, 2));
       },
       {{VKRCCF_Q_TYPE_ERROR, 1012, VKP_QTYPE}, {VKRCCF_PURGE_VALUE_ERROR, 1012, VKP_PURGE}}, false},
      {"delete with queue type 4", pcmDeleteQ,
       [] { return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("A")).integer(20, 4)); },
       {{VKRCCF_Q_TYPE_ERROR, 1012, VKP_QTYPE}}, false},
      {"delete with purge before type", pcmDeleteQ,
       [] {
         // Swapped optional parameters are both refused, and again the answers come in the
         // demanded order, type before purge, not in the message's.
         return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("A")).integer(1007, 1).integer(20, 1));
       },
       {{VKRCCF_PARM_SEQUENCE_ERROR, 1012, VKP_QTYPE}, {VKRCCF_PARM_SEQUENCE_ERROR, 1012, VKP_PURGE}},
       false},
      {"delete with four parameters", pcmDeleteQ,
       [] {
         // Name, type and purge are the most delete takes. The fourth parameter is refused through
         // the count, so its id 5 is not reported.
         return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("A")).integer(20, 1).integer(1007, 1).integer(5, 1));
       },
       {{VKRCCF_PARM_COUNT_TOO_BIG, 0, 0}}, false},
      {"clear with two parameters", pcmClearQ,
       [] { return std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("A")).integer(20, 1)); },
       {{VKRCCF_PARM_COUNT_TOO_BIG, 0, 0}}, false},
      {"clear without parameters", pcmClearQ, [] { return Msg(VKCMD_CLEAR_Q); },
       {{VKRCCF_PARM_COUNT_TOO_SMALL, 0, 0}}, false},
  };
  for (const Row& r : rows) {
    // Drops the previous row's puts and kernel calls, without which the counts below would add up
    // over the rows. Assigning to f_ keeps its address, so the global pointer stays valid.
    f_ = Fakes{};
    const Outcome o = run(r.processor, r.msg());
    // The processor returns 0 for refused commands too; the refusal shows in the completion code
    // and the responses.
    EXPECT_EQ(o.result, 0) << r.what;
    EXPECT_EQ(o.refusals, r.refusals) << r.what;
    // One refused parameter is enough to keep the command from the kernel, and an accepted command
    // calls it exactly once.
    EXPECT_EQ(f_.kernel.size(), r.kernelCalled ? 1u : 0u) << r.what;
    if (r.refusals.empty()) {
      EXPECT_EQ(std::make_pair(o.compCode, o.reason), std::make_pair(0, 0)) << r.what;
    } else {
      EXPECT_EQ(std::make_pair(o.compCode, o.reason), std::make_pair(2, kFailed)) << r.what;
    }
  }
}

// Create of each queue type: the type's object type and default object,
// the options word from REPLACE, selectors in the order of the message
// with integers and strings apart, strings blank-padded to their slot.
TEST_F(QueueCommands, CreateHandsTheKernelTheTypesDefaultObjectAndTheAttributesInOrder) {
  struct Row {
    int32_t type, losType;
    const char* like;
  };
  // The low half of the object type is 1 for the four rows and the high half tells the queue type.
  // The high halves 1, 8, 4 and 2 do not follow the type numbers 1, 2, 3 and 6, so the pairs have
  // to be listed.
  for (const Row& r : std::vector<Row>{{1, 0x10001, "SYSTEM.DEFAULT.LOCAL.QUEUE"},
                                       {2, 0x80001, "SYSTEM.DEFAULT.MODEL.QUEUE"},
                                       {3, 0x40001, "SYSTEM.DEFAULT.ALIAS.QUEUE"},
                                       {6, 0x20001, "SYSTEM.DEFAULT.REMOTE.QUEUE"}}) {
    f_ = Fakes{};
    // Integers and a string alternate here, so the checks below can tell message order in the
    // selectors from the separate order within the integer and character areas.
    const Outcome o = run(pcmCreateQ, create("NEW.Q", r.type)
                                          .integer(VKP_PUT, 0)
                                          .string(VKP_DESCR_Q, "hello")
                                          .integer(VKP_DEFPRTY, 7)
                                          .integer(VKP_REPLACE, 1));
    // An assertion and not an expectation, since the next line reads element 0.
    ASSERT_EQ(f_.kernel.size(), 1u) << r.type;
    const KernelSeen& k = f_.kernel[0];
    EXPECT_EQ(o.refusals, std::vector<Refusal>{}) << r.type;
    EXPECT_EQ(k.Verb, "define");
    EXPECT_EQ(k.Los.ObjectType, r.losType);
    EXPECT_EQ(std::string(k.Los.StrucId, 4), "LOS ");
    EXPECT_EQ(k.Los.Version, 1);
    EXPECT_EQ(std::string(k.Los.ObjectName, 48), padded("NEW.Q"));
    // The user comes from the request's message descriptor, where SetUp put "alice".
    EXPECT_EQ(std::string(k.Los.UserIdentifier, 12), padded("alice", 12));
    EXPECT_EQ(k.Like, r.like);
    // REPLACE 1 turns up as the options word and is absent from the selectors compared next.
    EXPECT_EQ(k.Options, 1);
    EXPECT_EQ(k.Selectors, (std::vector<int32_t>{VKP_PUT, VKP_DESCR_Q, VKP_DEFPRTY}));
    // Three selectors go with two integers and one string. The values of VKP_PUT and VKP_DEFPRTY
    // close up, with no gap where the string attribute stood.
    EXPECT_EQ(k.Ints, (std::vector<int32_t>{0, 7}));
    // The message carried five characters, and the kernel gets the slot's full 64.
    EXPECT_EQ(k.Chars, padded("hello", 64));
  }
  // Without REPLACE the options word is 0.
  f_ = Fakes{};
  run(pcmCreateQ, create("NEW.Q", VKQT_LOCAL));
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Options, 0);
  EXPECT_TRUE(f_.kernel[0].Selectors.empty());
}

// A change that names no attribute is not cut short: the kernel is still called, with empty
// selector, integer and character areas, and the command succeeds.
TEST_F(QueueCommands, ChangeWithNameAndTypeOnlyCallsTheKernelWithNoSelectors) {
  const Outcome o = run(pcmChangeQ, change("A", VKQT_LOCAL));
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Verb, "set");
  EXPECT_TRUE(f_.kernel[0].Selectors.empty());
  EXPECT_TRUE(f_.kernel[0].Ints.empty());
  EXPECT_TRUE(f_.kernel[0].Chars.empty());
  EXPECT_EQ(f_.kernel[0].Options, 0);
  EXPECT_EQ(std::make_pair(o.compCode, o.reason), std::make_pair(0, 0));
  // FORCE becomes the options word.
  f_ = Fakes{};
  // As with REPLACE on create, the option leaves the attributes and becomes the options word 1.
  run(pcmChangeQ, change("A", VKQT_REMOTE).integer(VKP_FORCE, 1));
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Options, 1);
  EXPECT_EQ(f_.kernel[0].Los.ObjectType, 0x20001);
}

TEST_F(QueueCommands, CopyDefinesTheToQueueLikeTheFromQueueAndNamesTheFromQueueOnFailure) {
  // The answer has to be in place before run(), because the fake hands it out during the call.
  f_.kernelCompCode = 2;
  f_.kernelReason = VKRC_UNKNOWN_OBJECT_NAME;
  const Outcome o = run(pcmCopyQ, copy("FROM.Q", "TO.Q", VKQT_ALIAS).string(VKP_TARGQ, "X"));
  ASSERT_EQ(f_.kernel.size(), 1u);
  // The from name arrives with its blanks to 48, unlike the default object names of create, which
  // end at their last character.
  EXPECT_EQ(f_.kernel[0].Like, padded("FROM.Q"));
  EXPECT_EQ(std::string(f_.kernel[0].Los.ObjectName, 48), padded("TO.Q"));
  EXPECT_EQ(f_.kernel[0].Los.ObjectType, 0x40001);
  EXPECT_EQ(o.refusals, (std::vector<Refusal>{{VKRC_UNKNOWN_OBJECT_NAME, 0, 0}}));
  // The insert holds the name without the trailing blanks: 6 characters of the 48.
  EXPECT_EQ(o.inserts, std::vector<std::string>{"FROM.Q"});
  // After the command the context no longer points at an insert. LastReason below still holds the
  // kernel's own reason, while the processor's output reason is the general kFailed.
  EXPECT_EQ(ctx_.pErrorInsert, nullptr);
  EXPECT_EQ(ctx_.LastReason, VKRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(std::make_pair(o.compCode, o.reason), std::make_pair(2, kFailed));
}

// How each kernel answer becomes the processor's outputs and responses.
TEST_F(QueueCommands, KernelAnswersAsRows) {
  struct Row {
    const char* what;
    PcmProcessor* processor;
    std::function<Msg()> msg;
    int32_t cc, reason;
    // One code per selector, in the order of the attributes; positions left out count as 0.
    std::vector<int32_t> errors;
    std::vector<Refusal> refusals;
    std::vector<std::string> inserts;
    std::pair<int32_t, int32_t> outputs;
  };
  auto local = [] {
    // Three attributes in a known order, so the errors {4005, 0, 2068} flag the first and the
    // third, VKP_MAXDEPTH and VKP_GET, and pass over the description.
    return create("A", VKQT_LOCAL).integer(VKP_MAXDEPTH, -5).string(VKP_DESCR_Q, "d").integer(VKP_GET, 9);
  };
  // A warning goes through unchanged and sends no response, whereas a failure becomes kFailed with
  // the details in the responses. Flagged selectors are answered singly, each with its own code.
  // For 2068 with nothing flagged the one response carries (17 << 16) + 5 = 1114117. Delete and
  // clear attach the queue's name when the object is unknown, and not for the other failures
  // listed.
  const std::vector<Row> rows = {
      {"a warning", pcmChangeQ, [] { return change("A", 1); }, 1, 2218, {}, {}, {}, {1, 2218}},
      {"4005 with two selectors flagged", pcmCreateQ, local, 2, VKRCCF_ATTR_VALUE_ERROR,
       {4005, 0, 2068},
       {{4005, 1012, VKP_MAXDEPTH}, {2068, 1012, VKP_GET}}, {"", ""}, {2, kFailed}},
      {"2068 with none flagged", pcmCreateQ, local, 2, VKRC_SELECTOR_NOT_FOR_TYPE, {},
       {{VKRC_UNEXPECTED_ERROR, 1013, (17 << 16) + 5}}, {""}, {2, kFailed}},
      {"change refused: the insert names the queue", pcmChangeQ,
       [] { return change("MY.QUEUE", 1); }, 2, VKRC_NOT_AUTHORIZED, {},
       {{VKRC_NOT_AUTHORIZED, 0, 0}}, {"MY.QUEUE"}, {2, kFailed}},
      {"create refused: no insert", pcmCreateQ, [] { return create("A", 1); }, 2, 4001, {},
       {{4001, 0, 0}}, {""}, {2, kFailed}},
      {"delete of an unknown queue: the insert", pcmDeleteQ,
       [] { return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("GONE.Q"))); }, 2,
       VKRC_UNKNOWN_OBJECT_NAME, {}, {{VKRC_UNKNOWN_OBJECT_NAME, 0, 0}}, {"GONE.Q"}, {2, kFailed}},
      {"delete refused otherwise: no insert", pcmDeleteQ,
       [] { return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("Q"))); }, 2, 2055,
       {}, {{2055, 0, 0}}, {""}, {2, kFailed}},
      {"clear of an unknown queue: the insert", pcmClearQ,
       [] { return std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("NO.Q"))); }, 2,
       VKRC_UNKNOWN_OBJECT_NAME, {}, {{VKRC_UNKNOWN_OBJECT_NAME, 0, 0}}, {"NO.Q"}, {2, kFailed}},
      {"clear of an open queue", pcmClearQ,
       [] { return std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("Q"))); }, 2, 4004, {},
       {{4004, 0, 0}}, {""}, {2, kFailed}},
      {"clear with a warning", pcmClearQ,
       [] { return std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("Q"))); }, 1, 2218, {},
       {}, {}, {1, 2218}},
  };
  for (const Row& r : rows) {
    f_ = Fakes{};
    // The codes are set after the reset above, which would otherwise return them to 0.
    f_.kernelCompCode = r.cc;
    f_.kernelReason = r.reason;
    f_.kernelErrors = r.errors;
    const Outcome o = run(r.processor, r.msg());
    // Holds for failures too: the call is not repeated.
    EXPECT_EQ(f_.kernel.size(), 1u) << r.what;
    EXPECT_EQ(o.refusals, r.refusals) << r.what;
    EXPECT_EQ(o.inserts, r.inserts) << r.what;
    EXPECT_EQ(std::make_pair(o.compCode, o.reason), r.outputs) << r.what;
    // Keeps the kernel's reason as it was, for a warning as well as for a failure that the output
    // reason reports as kFailed.
    EXPECT_EQ(ctx_.LastReason, r.reason) << r.what;
  }
}

TEST_F(QueueCommands, DeleteAndClearSelectTheObjectTypeAndOptions) {
  struct Row {
    PcmProcessor* processor;
    std::function<Msg()> msg;
    const char* verb;
    // An object type of 1, with nothing in the high half, goes to the kernel when the message
    // names no particular queue type.
    int32_t losType, options;
  };
  auto del = [] { return std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("D.Q"))); };
  // Type 1001 has the same effect as no type at all, and purge may follow the name directly when
  // the type is left out. Purge 1 becomes the options word 1, with or without a type.
  const std::vector<Row> rows = {
      {pcmDeleteQ, del, "delete", 1, 0},
      {pcmDeleteQ, [&] { return del().integer(20, 1001); }, "delete", 1, 0},
      {pcmDeleteQ, [&] { return del().integer(20, 2).integer(1007, 1); }, "delete", 0x80001, 1},
      {pcmDeleteQ, [&] { return del().integer(1007, 1); }, "delete", 1, 1},
      {pcmDeleteQ, [&] { return del().integer(20, 6); }, "delete", 0x20001, 0},
      {pcmClearQ, [] { return std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("D.Q"))); },
       "purge", 1, 0},
  };
  for (const Row& r : rows) {
    f_ = Fakes{};
    const Outcome o = run(r.processor, r.msg());
    ASSERT_EQ(f_.kernel.size(), 1u) << r.verb << r.losType;
    EXPECT_EQ(f_.kernel[0].Verb, r.verb);
    EXPECT_EQ(f_.kernel[0].Los.ObjectType, r.losType);
    // For the clear row the 0 comes from fakePurge itself, since that verb has no options.
    EXPECT_EQ(f_.kernel[0].Options, r.options);
    EXPECT_EQ(std::string(f_.kernel[0].Los.ObjectName, 48), padded("D.Q"));
    EXPECT_TRUE(o.refusals.empty());
  }
}

// Outside script mode a request without a user is refused before the
// kernel is called.
TEST_F(QueueCommands, ABlankRequesterReachesNoKernel) {
  // Wipes the "alice" that SetUp stored, leaving 12 blanks.
  memset(requestMd_.UserIdentifier, ' ', 12);
  const Outcome o = run(pcmCreateQ, create("A", VKQT_LOCAL));
  EXPECT_TRUE(f_.kernel.empty());
  // The kernel was not called, so this refusal comes from the processor's own check; it has the
  // same form as one passed on from the kernel.
  EXPECT_EQ(o.refusals, (std::vector<Refusal>{{VKRC_NOT_AUTHORIZED, 0, 0}}));
  EXPECT_EQ(std::make_pair(o.compCode, o.reason), std::make_pair(2, kFailed));
}

// Each queue command's code reaches its processor through the dispatcher.
TEST_F(QueueCommands, TheDispatcherRunsEachQueueCommand) {
  struct Row {
    // Messages are held by value here, as uscRunIt takes just the context and a length and finds
    // the command in the header.
    Msg msg;
    const char* verb;
    int32_t losType;
    const char* like;
  };
  const std::vector<Row> rows = {
      {change("Q", VKQT_ALIAS), "set", 0x40001, ""},
      {std::move(Msg(VKCMD_CLEAR_Q).string(VKP_QUEUE, padded("Q"))), "purge", 1, ""},
      {copy("F", "Q", VKQT_LOCAL), "define", 0x10001, "F"},
      {create("Q", VKQT_REMOTE), "define", 0x20001, "SYSTEM.DEFAULT.REMOTE.QUEUE"},
      {std::move(Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, padded("Q"))), "delete", 1, ""},
  };
  for (const Row& r : rows) {
    f_ = Fakes{};
    // Done by hand, because the class's own run() would pick the processor itself and set
    // ctx_.Command, the work this test leaves to the dispatcher.
    memcpy(command_.data(), r.msg.bytes().data(), r.msg.bytes().size());
    EXPECT_EQ(uscRunIt(&ctx_, r.msg.length()), 0) << r.verb;
    ASSERT_EQ(f_.kernel.size(), 1u) << r.verb;
    EXPECT_EQ(f_.kernel[0].Verb, r.verb);
    EXPECT_EQ(f_.kernel[0].Los.ObjectType, r.losType) << r.verb;
    EXPECT_EQ(std::string(f_.kernel[0].Los.ObjectName, 48), padded("Q")) << r.verb;
    // The copy row is the one whose like name starts with F, and it arrives padded to 48. The
    // other rows compare as written; an empty string's first character is the terminator, so the
    // test is valid for them too.
    EXPECT_EQ(f_.kernel[0].Like, r.like[0] == 'F' ? padded("F") : std::string(r.like)) << r.verb;
    // A command that succeeds puts no response of its own.
    EXPECT_TRUE(f_.puts.empty()) << r.verb;
  }
}

// In script mode the text of DEFINE, ALTER and DELETE QLOCAL as the
// parser builds them: the kernel gets the attributes, and a refusal by the
// kernel is worded with the queue's name.
TEST_F(QueueCommands, TextCommandsReachTheKernelAndAreWorded) {
  scriptMode();
  // An array gives the call text it may modify, which a string literal would not.
  char define[] = "DEFINE QLOCAL(A.Q) MAXDEPTH(10) DESCR('life check') REPLACE";
  EXPECT_EQ(uscRunCommand(&ctx_, define), 0) << report();
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Verb, "define");
  EXPECT_EQ(f_.kernel[0].Options, 1);
  // The selectors follow the order of the text, and REPLACE has gone into the options word.
  EXPECT_EQ(f_.kernel[0].Selectors, (std::vector<int32_t>{VKP_MAXDEPTH, VKP_DESCR_Q}));
  EXPECT_EQ(f_.kernel[0].Ints, std::vector<int32_t>{10});
  EXPECT_EQ(f_.kernel[0].Chars, padded("life check", 64));
  // rfind with position 0 matches at the start alone, so this asks whether the report begins with
  // that message.
  EXPECT_EQ(report().rfind("KTL8006: ", 0), 0u) << report();

  // f_ is kept and not reset, so from here on the fake refuses while the first command's call
  // stays recorded.
  f_.kernelCompCode = 2;
  f_.kernelReason = VKRC_UNKNOWN_OBJECT_NAME;
  char alter[] = "ALTER QLOCAL(NOT.THERE) MAXDEPTH(20)";
  EXPECT_EQ(uscRunCommand(&ctx_, alter), 4);
  // The report still holds the first command's lines. The search is sound all the same, because
  // NOT.THERE occurs in the second command alone.
  const std::string text = report();
  EXPECT_NE(text.find("NOT.THERE"), std::string::npos) << text;
  EXPECT_EQ(ctx_.pErrorInsert, nullptr);
}

TEST_F(QueueCommands, TheDeleteRepositoryCommandHoldsTheNameAlone) {
  // The count starts at 7 so that the 1 expected below shows it was set, not raised.
  PcfHeader h = {VKCFT_RESPONSE, 36, 1, 1004, 1, 1, 0, 0, 7};
  memcpy(reply_.data(), &h, sizeof h);
  pcmBuildDeleteReposQueue(&ctx_, padded("CLUS.Q").c_str());
  PcfHeader after;
  memcpy(&after, reply_.data(), sizeof after);
  EXPECT_EQ(after.ParameterCount, 1);
  EXPECT_EQ(after.Command, 1004);
  // The parameter goes where the header's StrucLength ends, here 36.
  const unsigned char* p = reply_.data() + 36;
  EXPECT_EQ(get32(p), VKCFT_STRING);
  // 20 bytes of fixed fields and the 48 of the name.
  EXPECT_EQ(get32(p + 4), 68);
  EXPECT_EQ(get32(p + 8), VKP_QUEUE);
  EXPECT_EQ(get32(p + 12), 0);
  EXPECT_EQ(get32(p + 16), 48);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 20), 48), padded("CLUS.Q"));
  // A header whose length puts the parameter past the buffer writes nothing.
  h.StrucLength = 16384 - 60;
  memcpy(reply_.data(), &h, sizeof h);
  pcmBuildDeleteReposQueue(&ctx_, padded("CLUS.Q").c_str());
  memcpy(&after, reply_.data(), sizeof after);
  // The count is still 7, so the header too is left alone when the parameter does not fit.
  EXPECT_EQ(after.ParameterCount, 7);
}

}  // namespace
}  // namespace pcmtest
