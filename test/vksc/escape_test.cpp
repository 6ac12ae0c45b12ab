// Escape and indirect mode in one process: the escape command run by the
// dispatcher with its responses captured (every text line an escape
// response), the escape command as indirect mode sends it, and the
// collection of replies from a reply queue that a fake get serves: escape
// responses, error responses, time-outs, malformed replies, replies of an
// earlier command, and a mainframe target's batches.
#include <deque>

#include "pcm_support.h"
#include "vksc_test.h"

namespace pcmtest {
namespace {

// One escape response as it was put: its header and text, or why it is
// not one.
struct EscapeReply {
  PcfHeader Header{};
  std::string Text;
  bool Valid = false;
};

EscapeReply escapeOf(const Bytes& b) {
  EscapeReply e;
  // A header of 36 bytes, an integer parameter of 16 and the 20 bytes before a string's text make
  // 72. Below that the reads at 56 and 68 would run past the data, so the reply comes back not
  // valid, with a zero header.
  if (b.size() < 72) return e;
  memcpy(&e.Header, b.data(), 36);
  const int32_t strucLength = get32(b.data() + 56);
  const int32_t length = get32(b.data() + 68);
  // The string must be padded to a multiple of four and end exactly where the message ends. A text
  // of 5 characters takes 8, so StrucLength is 28 and the message 52 + 28 = 80 bytes.
  e.Valid = e.Header.ParameterCount == 2 && get32(b.data() + 36) == VKCFT_INTEGER &&
            get32(b.data() + 40) == 16 && get32(b.data() + 44) == 1017 && get32(b.data() + 48) == 1 &&
            get32(b.data() + 52) == VKCFT_STRING && get32(b.data() + 60) == 3014 &&
            strucLength == 20 + ((length + 3) & ~3) && b.size() == size_t(52 + strucLength);
  // StringLength counts the text without its padding, so no zero bytes end up in Text.
  if (e.Valid) e.Text.assign(reinterpret_cast<const char*>(b.data()) + 72, static_cast<size_t>(length));
  return e;
}

// A message on the fake reply queue.
struct Queued {
  Bytes Data;
  std::string CorrelId;  // 24 bytes
  // Must hold at least eight characters, blanks included, because fakeGet copies exactly eight.
  std::string Format = "VKADMIN ";
};

// The fake reply queue and what the indirect calls did with it.
struct Indirect {
  std::deque<Queued> queue;
  std::deque<int32_t> failures;  // reasons of the next gets, before the queue is read
  // One entry per get, taken before the reply's own id overwrites the descriptor.
  std::vector<std::string> correlIdsAsked;
  std::vector<int32_t> optionsAsked, waitsAsked;
  std::vector<Bytes> commands;
  std::vector<VKMD> commandDescriptors;
  std::vector<std::pair<std::string, int32_t>> opens;  // object name and options
  std::vector<std::string> openQMgrs;
  std::vector<std::pair<int32_t, int32_t>> closes;     // handle and options
  // Not zero makes puts fail with this reason; the command is still recorded and still given an
  // id.
  int32_t putReason = 0;
  // Applies to the first open only, counted since this struct was last reset.
  int32_t openReason = 0;
  std::string dynamicName = "KTL.4E2A0001";
  int gets = 0;
};
// The verbs are plain functions without a context argument, so they find the running test's state
// here. It is set from SetUp to TearDown and null outside.
Indirect* indirect = nullptr;

// Serves a get from the queue in arrival order, whatever handle it names. It never waits: the
// interval is only recorded, and a queue without a match answers 2033 at once.
void fakeGet(VKHCONN, VKHOBJ, VKMD* md, VKGMO* gmo, VKLONG size, VKPTR buffer, VKLONG* length,
             VKLONG* cc, VKLONG* rc) {
  Indirect& q = *indirect;
  ++q.gets;
  q.optionsAsked.push_back(gmo->Options);
  q.waitsAsked.push_back(gmo->WaitInterval);
  q.correlIdsAsked.push_back(std::string(md->CorrelId, md->CorrelId + 24));
  // The fake does not match by message id, so it insists that the caller cleared the field. An id
  // left from the put or from the reply before would otherwise go unnoticed here.
  EXPECT_EQ(std::string(md->MsgId, md->MsgId + 24), std::string(24, '\0'));
  *cc = 0;
  *rc = 0;
  // Each planned failure uses up one get and leaves the queue, the buffer and the length
  // untouched.
  if (!q.failures.empty()) {
    *cc = 2;
    *rc = q.failures.front();
    q.failures.pop_front();
    return;
  }
  const bool browse = (gmo->Options & VKGMO_BROWSE_FIRST) != 0;
  const std::string wanted(md->CorrelId, md->CorrelId + 24);
  for (auto it = q.queue.begin(); it != q.queue.end(); ++it) {
    // A browse takes the first message of any command. A removing get matches the correlation id,
    // and 24 zero bytes match everything.
    if (!browse && wanted != std::string(24, '\0') && it->CorrelId != wanted) continue;
    const size_t n = std::min<size_t>(it->Data.size(), static_cast<size_t>(size));
    memcpy(buffer, it->Data.data(), n);
    *length = static_cast<VKLONG>(it->Data.size());
    // The caller's id is replaced by the message's own. After a browse this tells it which command
    // the waiting reply belongs to.
    memcpy(md->CorrelId, it->CorrelId.data(), 24);
    memcpy(md->Format, it->Format.data(), 8);
    // A message longer than the buffer is cut, its full length is reported, and it stays on the
    // queue, as the erase below is not reached. Asking again with the same buffer fails in the
    // same way.
    if (it->Data.size() > static_cast<size_t>(size)) {
      *cc = 2;
      *rc = 2080;
      return;
    }
    // Erasing makes the iterator invalid, so the return has to follow directly.
    if (!browse) q.queue.erase(it);
    return;
  }
  *cc = 2;
  *rc = 2033;
}

// Records each open and gives handles by its position: the first is 41, the second 42. The tests
// recognise the queues by these numbers when they are closed.
void fakeOpen(VKHCONN, VKOD* od, VKLONG options, VKHOBJ* hobj, VKLONG* cc, VKLONG* rc) {
  Indirect& q = *indirect;
  q.opens.push_back({std::string(od->ObjectName, 48), options});
  q.openQMgrs.push_back(std::string(od->ObjectQMgrName, 48));
  if (q.openReason != 0 && q.opens.size() == 1) {
    *cc = 2;
    *rc = q.openReason;
    return;
  }
  // Opening this queue yields another one: the generated name goes back into ObjectName, padded
  // with blanks to its 48 characters, and the caller has to pick it up from there.
  if (std::string(od->ObjectName, 23) == "SYSTEM.VKSC.REPLY.QUEUE") {
    EXPECT_EQ(std::string(od->DynamicQName, 5), "KTL.*");
    std::string name = q.dynamicName;
    name.resize(48, ' ');
    memcpy(od->ObjectName, name.data(), 48);
  }
  *hobj = static_cast<VKHOBJ>(40 + q.opens.size());
  *cc = 0;
  *rc = 0;
}

void fakeClose(VKHCONN, VKHOBJ* hobj, VKLONG options, VKLONG* cc, VKLONG* rc) {
  // The handle has to be noted before it is set to -1 for the caller.
  indirect->closes.push_back({*hobj, options});
  *hobj = -1;
  *cc = 0;
  *rc = 0;
}

void fakeCommandPut(VKHCONN, VKHOBJ, VKMD* md, VKPMO*, VKLONG length, const void* buffer, VKLONG* cc,
                    VKLONG* rc) {
  Indirect& q = *indirect;
  const auto* p = static_cast<const unsigned char*>(buffer);
  q.commands.emplace_back(p, p + length);
  // Copied before the message id is filled in, so a test sees the descriptor just as the caller
  // passed it.
  q.commandDescriptors.push_back(*md);
  // The queue manager gives the message its id.
  memset(md->MsgId, 0, 24);
  // The id is the number of commands recorded so far. The first command gets 1, which equals
  // correl(1), the id its replies carry in the tests.
  md->MsgId[0] = static_cast<VKBYTE>(q.commands.size());
  *cc = q.putReason != 0 ? 2 : 0;
  *rc = q.putReason;
}

std::string pad48(const std::string& s) {
  std::string out = s;
  out.resize(48, ' ');
  return out;
}

// The counterpart of the ids given by fakeCommandPut: n in the first byte, zeros in the other 23.
std::string correl(int n) {
  std::string id(24, '\0');
  id[0] = static_cast<char>(n);
  return id;
}

// A response header and its parameters.
Bytes response(int32_t seq, int32_t control, int32_t compCode = 0, int32_t reason = 0,
               int32_t command = 38) {
  Msg m(command, VKCFT_RESPONSE);
  // The offsets are those of the header's sequence number, control, completion code and reason.
  // Control 1 marks the last response of a command.
  m.header(16, seq).header(20, control).header(24, compCode).header(28, reason);
  return m.bytes();
}
Bytes escapeResponse(int32_t seq, int32_t control, const std::string& text) {
  Msg m(11, VKCFT_RESPONSE);
  m.header(16, seq).header(20, control);
  m.integer(1017, 1).string(3014, text);
  return m.bytes();
}

class Escape : public PcmFixture {
 protected:
  // Tests also call TearDown and SetUp in their middle to start over with a fresh context and
  // report. q_ is not reset by this; a test that needs it empty assigns a new Indirect.
  void SetUp() override {
    PcmFixture::SetUp();
    indirect = &q_;
    // The table of verbs is global to the process, so it is kept here and put back in TearDown;
    // otherwise later tests would call the fakes with a null indirect.
    savedIndirect_ = pcm::pcmIndirectVerbs;
    pcm::pcmIndirectVerbs = {fakeOpen, fakeClose, fakeCommandPut, fakeGet};
  }
  void TearDown() override {
    pcm::pcmIndirectVerbs = savedIndirect_;
    indirect = nullptr;
    PcmFixture::TearDown();
  }

  // The escape responses put so far.
  std::vector<EscapeReply> escapes() {
    std::vector<EscapeReply> all;
    for (const Sent& s : f_.puts) all.push_back(escapeOf(s.bytes));
    return all;
  }

  // Indirect mode as the script runner sets it up: script mode, the wait,
  // both queues open.
  void indirectMode(int32_t waitMs = 5000, uint32_t flags = 0) {
    scriptMode();
    request_.ReplyWait = waitMs;
    request_.Flags = flags;
    // A handle of -1 stands for a queue that is not open. Both are set before uscOpenEsc, which
    // has to replace them.
    request_.CommandQHobj = -1;
    request_.ReplyQueueHobj = -1;
    memcpy(request_.QMgrName, "TARGET", 6);
    ASSERT_EQ(uscOpenEsc(&ctx_), 0);
    memset(requestMd_.MsgId, 0, 24);
    // The same value as correl(1). Tests that collect replies without sending a command first
    // depend on it, since no put has given an id.
    requestMd_.MsgId[0] = 1;  // the command whose replies are collected
  }

  // Outlives a TearDown and SetUp within one test, with its queue, records and planned failures.
  Indirect q_;
  pcm::IndirectVerbs savedIndirect_{};
};

Msg escape(const std::string& text) { return std::move(Msg(38).integer(1017, 1).string(3014, text)); }

// ---------------------------------------------------------------------
// The escape command.
// ---------------------------------------------------------------------
TEST_F(Escape, RefusesWhatIsNotOneEscapeOfCommandText) {
  struct Case {
    const char* name;
    Msg message;
    std::vector<std::pair<int32_t, int32_t>> responses;  // reason, 1012's value (0: none)
  };
  // Two misplaced parameters are each refused in a response of their own. A wrong number of
  // parameters gives a single refusal without a parameter id, and the surplus parameter itself
  // draws no further one.
  std::vector<Case> cases = {
      {"text first, type second", Msg(38).string(3014, "PING QMGR").integer(1017, 1),
       {{3035, 1017}, {3035, 3014}}},
      {"escape type 2", Msg(38).integer(1017, 2).string(3014, "PING QMGR"), {{3054, 1017}}},
      {"text of length 0", Msg(38).integer(1017, 1).string(3014, "", 20, 0), {{3011, 3014}}},
      {"one parameter", Msg(38).integer(1017, 1), {{3019, 0}}},
      {"three parameters", Msg(38).integer(1017, 1).string(3014, "X").integer(1, 1), {{3020, 0}}},
      {"a text past the message", Msg(38).integer(1017, 1).string(3014, "ABCD", -1, 4000),
       {{3010, 3014}}},
      {"an unknown parameter", Msg(38).integer(1017, 1).string(2016, "Q"), {{3015, 2016}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    f_.kernel.clear();
    EXPECT_EQ(run(c.message), 3008);
    std::vector<std::pair<int32_t, int32_t>> seen;
    for (const Sent& s : f_.puts) {
      // A response whose first parameter is not 1012 is noted as 0, which is how the cases write a
      // refusal that names no parameter.
      seen.push_back({s.header().Reason, s.parmId() == 1012 ? s.parmValue() : 0});
      // Control 0 says that more follows: a refusal is not the command's last response, even where
      // it is the only one put here.
      EXPECT_EQ(s.header().Control, 0);
      EXPECT_EQ(s.header().Command, 38);
    }
    EXPECT_EQ(seen, c.responses);
    EXPECT_TRUE(f_.kernel.empty());  // nothing ran
  }
}

TEST_F(Escape, BytesAfterTheTextAreRefused) {
  Msg m = escape("PING QMGR");
  Bytes b = m.bytes();
  b.resize(b.size() + 8, 0);
  // Copied into the command buffer by hand, because the eight extra bytes belong to no parameter:
  // the count in the header still says 2.
  memcpy(command_.data(), b.data(), b.size());
  EXPECT_EQ(uscRunIt(&ctx_, static_cast<int32_t>(b.size())), 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.puts[0].header().Reason, 3016);
}

TEST_F(Escape, ATextOverTheCommandLimitIsRefusedAsTheScriptRunnerRefusesIt) {
  // The message is longer than the fixture's command buffer.
  Bytes big = escape(std::string(16384, 'A')).bytes();
  ctx_.pCommandBuffer = big.data();
  EXPECT_EQ(uscRunIt(&ctx_, static_cast<int32_t>(big.size())), 3008);
  // big ends with this test, so the context must not keep pointing into it.
  ctx_.pCommandBuffer = command_.data();
  const std::vector<EscapeReply> lines = escapes();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].Valid);
  // This refusal is a message line in an escape response, unlike the refusals of a malformed
  // escape, which carry a reason and a parameter id.
  EXPECT_EQ(lines[0].Text.substr(0, 9), "KTL8410: ");
  EXPECT_EQ(lines[0].Header.Control, 0);
  EXPECT_TRUE(f_.kernel.empty());
}

TEST_F(Escape, EveryTextLineOfTheCommandComesBackAsAnEscapeResponse) {
  // A define that the kernel takes: one line, the last response.
  EXPECT_EQ(run(escape("DEFINE QLOCAL(E1)   ")), 0);
  ASSERT_EQ(f_.kernel.size(), 1u);
  EXPECT_EQ(f_.kernel[0].Verb, "define");
  EXPECT_EQ(std::string(f_.kernel[0].Los.UserIdentifier, 5), "alice");  // the requester's
  std::vector<EscapeReply> lines = escapes();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].Valid);
  EXPECT_EQ(lines[0].Header.Type, VKCFT_RESPONSE);
  // The only line of a command that worked is also its last response, hence control 1 together
  // with number 1.
  EXPECT_EQ(lines[0].Header.Control, 1);
  EXPECT_EQ(lines[0].Header.MsgSeqNumber, 1);
  EXPECT_EQ(lines[0].Header.CompCode, 0);
  EXPECT_EQ(lines[0].Text.substr(0, 9), "KTL8006: ");
  EXPECT_EQ(f_.puts[0].format, "VKADMIN ");
  // The context is the caller's again.
  EXPECT_EQ(ctx_.Flags, 0u);
  EXPECT_EQ(ctx_.pCommandBuffer, command_.data());
  EXPECT_EQ(ctx_.Command, 38);

  // A delete the kernel refuses: the worded failure, and the escape fails.
  f_.puts.clear();
  f_.kernelCompCode = 2;
  f_.kernelReason = 2085;
  EXPECT_EQ(run(escape("DELETE QLOCAL(NOPE)")), 3008);
  lines = escapes();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].Valid);
  EXPECT_EQ(lines[0].Header.CompCode, 2);
  // The failed command's line is not marked as the last response, while the line of the define
  // above was.
  EXPECT_EQ(lines[0].Header.Control, 0);
  EXPECT_EQ(lines[0].Text.substr(0, 9), "KTL8147: ");
}

TEST_F(Escape, ASyntaxErrorComesBackAsItsLinesInOrder) {
  EXPECT_EQ(run(escape("DEFINE QLOCAL(")), 3008);
  const std::vector<EscapeReply> lines = escapes();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].Valid) << i;
    // Numbers start at 1 and rise by one per line, so a reader can tell whether a line is still to
    // come.
    EXPECT_EQ(lines[i].Header.MsgSeqNumber, static_cast<int32_t>(i + 1));
    EXPECT_EQ(lines[i].Header.Control, 0);
  }
  EXPECT_EQ(lines[0].Text.substr(0, 9), "KTL8405: ");
  EXPECT_EQ(lines[1].Text.rfind("DEFINE QLOCAL", 0), 0u);
  // The message number need not open this line, so it is searched for and not compared as a
  // prefix.
  EXPECT_NE(lines[2].Text.find("KTL842"), std::string::npos);

  // One character is a text too: the usage it asks for.
  f_.puts.clear();
  // run leaves the counter as it is; without this the usage would be numbered on from the three
  // lines above.
  ctx_.ReplySeqNumber = 1;
  EXPECT_EQ(run(escape("?")), 3008);
  const std::vector<EscapeReply> usage = escapes();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_NE(usage[0].Text.find("KTL8426: "), std::string::npos);
}

// ---------------------------------------------------------------------
// Indirect mode: the queues and the command sent.
// ---------------------------------------------------------------------
TEST_F(Escape, OpensTheTargetsCommandQueueAndAReplyQueueAndClosesBoth) {
  indirectMode();
  ASSERT_EQ(q_.opens.size(), 2u);
  EXPECT_EQ(q_.opens[0].first, pad48("SYSTEM.ADMIN.COMMAND.QUEUE"));
  EXPECT_EQ(q_.opens[0].second, 8208);
  EXPECT_EQ(q_.openQMgrs[0], pad48("TARGET"));
  EXPECT_EQ(q_.opens[1].first, pad48("SYSTEM.VKSC.REPLY.QUEUE"));
  EXPECT_EQ(q_.opens[1].second, 8204);
  EXPECT_EQ(q_.openQMgrs[1], pad48(""));
  // Replies have to go to the generated queue, so the descriptor carries the name that came back
  // from the open and not the one that was asked for.
  EXPECT_EQ(std::string(requestMd_.ReplyToQ, 48), pad48(q_.dynamicName));
  EXPECT_EQ(std::string(requestMd_.Format, 8), "VKADMIN ");
  EXPECT_EQ(uscCloseEsc(&ctx_), 0);
  // 41 is the command queue and 42 the reply queue, in the order of their opening; only the reply
  // queue is closed with option 1.
  EXPECT_EQ(q_.closes, (std::vector<std::pair<int32_t, int32_t>>{{41, 0}, {42, 1}}));
  // With both handles back at -1 a second uscCloseEsc finds nothing to do, which the unchanged
  // number of closes shows.
  EXPECT_EQ(request_.CommandQHobj, -1);
  EXPECT_EQ(request_.ReplyQueueHobj, -1);
  // Nothing left to close.
  EXPECT_EQ(uscCloseEsc(&ctx_), 0);
  EXPECT_EQ(q_.closes.size(), 2u);

  // A mainframe target's queue; a failed open opens nothing more.
  q_ = Indirect{};
  // fakeOpen fails only the first open it has recorded, so this works only after the records were
  // reset.
  q_.openReason = 2085;
  request_.Flags = USCF_MAINFRAME;
  EXPECT_EQ(uscOpenEsc(&ctx_), 2085);
  ASSERT_EQ(q_.opens.size(), 1u);
  EXPECT_EQ(q_.opens[0].first, pad48("SYSTEM.COMMAND.INPUT"));
  EXPECT_EQ(request_.CommandQHobj, -1);
  EXPECT_EQ(request_.ReplyQueueHobj, -1);
}

TEST_F(Escape, TheEscapeCommandCarriesTheTextInItsStringParameter) {
  indirectMode();
  struct Case {
    size_t length;
    int32_t strucLength, messageLength;
  };
  // StrucLength is 20 plus the text rounded up to four, and the message is 52 bytes longer. 17
  // characters take 20, giving 40 and 92; 16 need no padding, giving 36 and 88; a single one takes
  // 4, giving 24 and 76.
  for (const Case c : {Case{17, 40, 92}, Case{16, 36, 88}, Case{1, 24, 76}}) {
    SCOPED_TRACE(c.length);
    q_.commands.clear();
    q_.commandDescriptors.clear();
    // An id left in the descriptor must not go out with the next command; the descriptor recorded
    // by the fake has to show zeros.
    memset(requestMd_.MsgId, 7, 24);  // the last command's id
    const std::string text(c.length, 'D');
    EXPECT_EQ(uscSendEscape(&ctx_, text.c_str()), 0);
    ASSERT_EQ(q_.commands.size(), 1u);
    const Bytes& b = q_.commands[0];
    ASSERT_EQ(b.size(), static_cast<size_t>(c.messageLength));
    const int32_t header[] = {1, 36, 1, 38, 1, 1, 0, 0, 2};
    EXPECT_EQ(memcmp(b.data(), header, 36), 0);
    const int32_t type[] = {3, 16, 1017, 1};
    EXPECT_EQ(memcmp(b.data() + 36, type, 16), 0);
    EXPECT_EQ(get32(b.data() + 52), 4);
    EXPECT_EQ(get32(b.data() + 56), c.strucLength);
    EXPECT_EQ(get32(b.data() + 60), 3014);
    EXPECT_EQ(get32(b.data() + 64), 0);
    EXPECT_EQ(get32(b.data() + 68), static_cast<int32_t>(c.length));
    EXPECT_EQ(std::string(b.begin() + 72, b.begin() + 72 + static_cast<long>(c.length)), text);
    // The padding must be zero, not whatever the buffer held from a longer command before.
    for (size_t i = 72 + c.length; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
    const VKMD& md = q_.commandDescriptors[0];
    EXPECT_EQ(md.Report, 0x1000000);
    EXPECT_EQ(md.MsgType, 1);
    EXPECT_EQ(md.Persistence, 0);
    EXPECT_EQ(std::string(md.MsgId, md.MsgId + 24), std::string(24, '\0'));
    EXPECT_EQ(std::string(md.Format, 8), "VKADMIN ");
    EXPECT_EQ(std::string(md.ReplyToQ, 12), q_.dynamicName);
  }
  // A mainframe target gets the text itself.
  q_.commands.clear();
  q_.commandDescriptors.clear();
  EXPECT_EQ(uscSendLurexCmd(&ctx_, "DISPLAY QMGR"), 0);
  ASSERT_EQ(q_.commands.size(), 1u);
  EXPECT_EQ(std::string(q_.commands[0].begin(), q_.commands[0].end()), "DISPLAY QMGR");
  // No header precedes the text, so the format has to differ from the VKADMIN of an escape.
  EXPECT_EQ(std::string(q_.commandDescriptors[0].Format, 8), "VKSTR   ");
  // A failed put gives its reason.
  q_.putReason = 2051;
  EXPECT_EQ(uscSendEscape(&ctx_, "PING QMGR"), 2051);
}

// ---------------------------------------------------------------------
// Indirect mode: collecting the replies.
// ---------------------------------------------------------------------
TEST_F(Escape, RepliesAreCollectedUntilTheLastOneArrived) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    std::vector<std::string> lines;  // the report, "KTLnnnn:" for a message's line
  };
  // A response without any text: the collection has to word reason 2085 by itself. Reason 3008 in
  // the case above only sums up lines already received, so it adds none.
  Bytes fail2085 = response(2, 1, 2, 2085, 12);
  const std::vector<Case> cases = {
      {"three text lines",
       {escapeResponse(1, 0, "ONE"), escapeResponse(2, 0, "TWO\nTWO AND A HALF"),
        escapeResponse(3, 1, "THREE")},
       {"ONE", "TWO", "TWO AND A HALF", "THREE"}},
      {"a failed command's summary writes nothing",
       {escapeResponse(1, 0, "KTL8147: gone"), response(2, 1, 2, 3008)},
       {"KTL8147:"}},
      {"another failure is worded", {escapeResponse(1, 0, "X"), fail2085}, {"X", "KTL8147:"}},
      {"the last one counts by its number", {escapeResponse(2, 0, "B"), escapeResponse(1, 1, "A")},
       {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q_ = Indirect{};
    f_ = Fakes{};
    TearDown();
    SetUp();
    indirectMode();
    for (const Bytes& r : c.replies) q_.queue.push_back({r, correl(1)});
    // A reply of another command waits for the end.
    q_.queue.push_front({escapeResponse(1, 1, "NOT MINE"), correl(9)});
    const int32_t result = uscReportEscapeReply(&ctx_, 0);
    std::vector<std::string> lines;
    // Message lines are cut to their number, KTL8147: for instance, so that the wording may change
    // without breaking the cases.
    for (std::string l : reportLines()) lines.push_back(l.rfind("KTL", 0) == 0 ? l.substr(0, 8) : l);
    if (std::string(c.name) == "the last one counts by its number") {
      // The last by its number arrived first: the next get waits in vain.
      EXPECT_EQ(static_cast<uint32_t>(result), 0x8416u);
      EXPECT_EQ(lines, (std::vector<std::string>{"B", "A"}));
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, c.lines);
    // As many gets as replies: after the last one no further get is made, which would cost the
    // full wait.
    EXPECT_EQ(q_.gets, static_cast<int>(c.replies.size()));
    for (size_t i = 0; i < q_.correlIdsAsked.size(); ++i) {
      EXPECT_EQ(q_.correlIdsAsked[i], correl(1));
      EXPECT_EQ(q_.optionsAsked[i], 0x4001);
      EXPECT_EQ(q_.waitsAsked[i], 5000);
    }
    EXPECT_EQ(q_.queue.size(), 1u);
    // A command that failed on the target does not raise the return code by itself; a get that
    // fails does.
    EXPECT_EQ(request_.ReturnCode, 0);
  }
}

TEST_F(Escape, AFailedGetEndsTheCollectionAndRaisesTheReturnCode) {
  indirectMode();
  // Each of the three collections below uses up one of these.
  q_.failures = {2033, 2009, 2033};
  EXPECT_EQ(static_cast<uint32_t>(uscReportEscapeReply(&ctx_, 0)), 0x8416u);
  EXPECT_EQ(request_.ReturnCode, 10);
  EXPECT_EQ(static_cast<uint32_t>(uscReportEscapeReply(&ctx_, 0)), rrcE_VKGET_FAILED);
  EXPECT_EQ(request_.ReturnCode, 20);
  EXPECT_EQ(static_cast<uint32_t>(uscReportEscapeReply(&ctx_, 0)), 0x8416u);
  // The return code only rises: a time-out, worth 10, does not lower the 20 of the failed get
  // before.
  EXPECT_EQ(request_.ReturnCode, 20);
  // The collection itself writes nothing about a failed get; uscRunCommand words it from the
  // result.
  EXPECT_TRUE(report().empty());
}

TEST_F(Escape, AMalformedReplyIsOneLineAndTheCollectionGoesOn) {
  // Starts from a correct reply of 76 bytes, 52 and a string of 24, and then lets its two lengths
  // claim something else. Bytes added to reach the total are Z, so text read too far would show in
  // the report.
  auto withText = [](int32_t stringLength, int32_t strucLength, size_t total) {
    Bytes b = escapeResponse(1, 0, "ABCD");
    put32(b, 56, strucLength);
    put32(b, 68, stringLength);
    b.resize(total, 'Z');
    return b;
  };
  Bytes negative = escapeResponse(1, 0, "A");
  // Offset 32 is the header's ParameterCount.
  put32(negative, 32, -1);
  Bytes noText = escapeResponse(1, 0, "A");
  put32(noText, 32, 1);
  Bytes wrongType = escapeResponse(1, 0, "A");
  // Offset 52 is the type of the second parameter; 3 makes it an integer.
  put32(wrongType, 52, 3);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"StringLength past the data", withText(9000, 24, 76)},
      {"StringLength negative", withText(-5, 24, 76)},
      {"10 KB of text in a 100-byte message", withText(10240, 10260, 100)},
      {"a StrucLength past the data", withText(4, 4000, 76)},
      {"negative ParameterCount", negative},
      {"no text parameter", noText},
      {"a text that is not a string", wrongType},
      {"shorter than a header", Bytes(20, 0)},
      {"a command, not a response", Msg(38).integer(1017, 1).string(3014, "X").bytes()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    indirectMode();
    q_.queue.push_back({bytes, correl(1)});
    // Number 2 and the last one. The result 0 shows that the malformed reply before it counts as
    // received, even where it is too short to hold a number; otherwise the collection would wait
    // on and time out.
    q_.queue.push_back({escapeResponse(2, 1, "AFTER"), correl(1)});
    EXPECT_EQ(uscReportEscapeReply(&ctx_, 0), 0);
    const std::vector<std::string> lines = reportLines();
    ASSERT_EQ(lines.size(), 2u) << report();
    EXPECT_EQ(lines[0].substr(0, 9), "KTL8101: ");
    EXPECT_EQ(lines[1], "AFTER");
  }
}

TEST_F(Escape, RepliesLeftOnTheQueueAreReportedLateCommandByCommand) {
  indirectMode();
  q_.queue.push_back({escapeResponse(1, 0, "FIRST A"), correl(3)});
  q_.queue.push_back({escapeResponse(1, 1, "SECOND"), correl(4)});
  q_.queue.push_back({escapeResponse(2, 1, "FIRST B"), correl(3)});
  // A command whose last reply never came: reported, not counted.
  q_.queue.push_back({escapeResponse(1, 0, "THIRD"), correl(5)});
  // The tidy-up asks with a wait of 0 but has to leave the caller's own value in place.
  request_.ReplyWait = 3000;
  // Ids 3 and 4 brought a reply with control 1 and count; id 5 did not. The oldest message decides
  // which command comes next, so FIRST B is reported ahead of SECOND although it arrived after it.
  EXPECT_EQ(uscTidyUpReplyQ(&ctx_), 2);
  EXPECT_EQ(request_.ReplyWait, 3000);
  EXPECT_TRUE(q_.queue.empty());
  const std::string heading = "Replies that arrived late for an earlier command:";
  EXPECT_EQ(reportLines(), (std::vector<std::string>{heading, "FIRST A", "FIRST B", heading, "SECOND",
                                                     heading, "THIRD"}));
  // Nothing waited.
  for (int32_t w : q_.waitsAsked) EXPECT_EQ(w, 0);
  // The first get only looks: the message stays on the queue until its id is known and all replies
  // with that id are taken together.
  EXPECT_EQ(q_.optionsAsked[0], 0x4010);
}

TEST_F(Escape, AReplyThatCannotBeGotEndsTheTidyUp) {
  indirectMode();
  q_.queue.push_back({Bytes(20000, 'X'), correl(3)});  // longer than the buffer
  EXPECT_EQ(uscTidyUpReplyQ(&ctx_), 0);
  // The fake leaves a message it had to cut on the queue, so a tidy-up that went on until the
  // queue was empty would never return.
  EXPECT_LE(q_.gets, 3);
}

// A mainframe's count reply: the count at 18, return code at 35 and
// reason at 52.
Queued countReply(int count, int rc, int reason, int correlN = 1) {
  std::string s(60, ' ');
  char field[16];
  s.replace(0, 8, "CSQN205I");
  s.replace(11, 6, "COUNT=");
  // Six characters, left-aligned, so the replacement keeps the fields behind it in their places: 3
  // becomes the digit and five blanks.
  snprintf(field, sizeof field, "%-6d", count);
  s.replace(18, 6, field);
  s.replace(28, 7, "RETURN=");
  // Return code and reason are written as eight hexadecimal digits, unlike the decimal count.
  snprintf(field, sizeof field, "%08X", rc);
  s.replace(35, 8, field);
  s.replace(45, 7, "REASON=");
  snprintf(field, sizeof field, "%08X", reason);
  s.replace(52, 8, field);
  return Queued{Bytes(s.begin(), s.end()), correl(correlN), "VKCMD1  "};
}
Queued textReply(const std::string& s, int correlN = 1) {
  return Queued{Bytes(s.begin(), s.end()), correl(correlN), "VKSTR   "};
}

TEST_F(Escape, AMainframeAnnouncesItsRepliesInBatches) {
  indirectMode(5000, USCF_MAINFRAME);
  // The count includes the count reply itself: 3 stands for this message and two lines. Reason 4
  // announces a further batch, and the first call returns 2 for it; the batch with reason 0 ends
  // with 0.
  q_.queue.push_back(countReply(3, 0, 4));
  q_.queue.push_back(textReply("LINE 1"));
  q_.queue.push_back(textReply("LINE 2"));
  q_.queue.push_back(countReply(2, 0, 0));
  q_.queue.push_back(textReply("LINE 3"));
  EXPECT_EQ(uscReportLurexReply(&ctx_, 0), 2);
  EXPECT_EQ(uscReportLurexReply(&ctx_, 0), 0);
  EXPECT_TRUE(q_.queue.empty());
  const std::vector<std::string> lines = reportLines();
  // Three text lines and the two count replies, which are written to the report as well.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "LINE 1");
  EXPECT_EQ(lines[4], "LINE 3");
  EXPECT_EQ(request_.ReturnCode, 10);

  // Through the runner: one command, both batches.
  TearDown();
  SetUp();
  indirectMode(5000, USCF_MAINFRAME);
  // A batch of 1 is the count reply alone. The runner has to go on to the next batch because of
  // reason 4, although no text has come yet.
  q_.queue.push_back(countReply(1, 0, 4, 1));
  q_.queue.push_back(countReply(2, 0, 0, 1));
  q_.queue.push_back(textReply("DONE", 1));
  char text[] = "DISPLAY QMGR";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 0);
  EXPECT_TRUE(q_.queue.empty());
  EXPECT_EQ(reportLines().back(), "DONE");
}

TEST_F(Escape, AShortCountReplyIsNotReadPastItsLength) {
  indirectMode(5000, USCF_MAINFRAME);
  // Digits behind the data: a read past it would take them for the count.
  memset(text_.data(), '1', text_.size());
  q_.queue.push_back(textReply("COUNT=", 1));
  // The format, not the text, makes the reader take this for a count reply.
  q_.queue.back().Format = "VKCMD1  ";
  q_.queue.push_back(textReply("AFTER", 1));
  // A reply of 6 characters does not reach the count at 18, so no number of lines is known. The
  // collection takes what comes, AFTER included, until a get times out.
  EXPECT_EQ(static_cast<uint32_t>(uscReportLurexReply(&ctx_, 0)), 0x8416u);
  EXPECT_EQ(reportLines(), (std::vector<std::string>{"COUNT=", "AFTER"}));
}

TEST_F(Escape, TheRunnerSendsCollectsAndWordsWhatFailed) {
  indirectMode();
  // The put fails: KTL9511 and no collection; the command counts as done.
  q_.putReason = 2051;
  char text[] = "DEFINE QLOCAL(A)";
  EXPECT_EQ(uscRunCommand(&ctx_, text), 0);
  // Without a command sent there is nothing to wait for, so the reply queue is not read at all.
  EXPECT_EQ(q_.gets, 0);
  ASSERT_EQ(reportLines().size(), 1u);
  EXPECT_EQ(reportLines()[0].substr(0, 9), "KTL9511: ");

  // No reply: KTL8416 and its code as the result.
  TearDown();
  SetUp();
  // Clears the failing put and its recorded command. With that command still counted, the next
  // would get id 2 and the check against correl(1) would fail.
  q_ = Indirect{};
  indirectMode();
  EXPECT_EQ(static_cast<uint32_t>(uscRunCommand(&ctx_, text)), 0x8416u);
  ASSERT_EQ(reportLines().size(), 1u);
  EXPECT_EQ(reportLines()[0].substr(0, 9), "KTL8416: ");
  // The command was sent as an escape, its replies asked for by its id.
  ASSERT_EQ(q_.commands.size(), 1u);
  EXPECT_EQ(get32(q_.commands[0].data() + 12), 38);
  EXPECT_EQ(q_.correlIdsAsked.back(), correl(1));
}

TEST(EscapeLibrary, ExportsTheEscapeAndTheIndirectCalls) {
  const std::string symbols = vksctest::exportedSymbols();
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name : {"pcmEscape", "uscOpenEsc", "uscCloseEsc", "uscTidyUpReplyQ",
                           "uscSendEscape", "uscSendEscapeReply", "uscReportEscapeReply",
                           "uscSendLurexCmd", "uscReportLurexReply"}) {
    // The blank before and the newline after make the whole name match: uscSendEscapeReply alone
    // does not satisfy the search for uscSendEscape.
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace pcmtest
