// The command server's work on one request (pcmServeRequest) against the
// fake verbs: what it refuses before any processor and in which words,
// that every request ends with exactly one response marked last, and that
// the processor acts for the request's user; and the names the library
// exports for the server and its starters.
#include "pcm_support.h"
#include "vksc_test.h"

namespace pcmtest {
namespace {

class Serve : public PcmFixture {
 protected:
  // The request served: the responses as "cc/reason/control" each.
  std::string serve(const Msg& m, int32_t length, int32_t truncated = 0) {
    memcpy(command_.data(), m.bytes().data(), m.bytes().size());
    pcmServeRequest(&ctx_, length, truncated);
    std::string out;
    for (const Sent& s : f_.puts) {
      const PcfHeader h = s.header();
      out += (out.empty() ? "" : " ") + std::to_string(h.CompCode) + "/" + std::to_string(h.Reason) +
             "/" + std::to_string(h.Control);
    }
    return out;
  }
};

TEST_F(Serve, RefusalsAndTheClosingResponse) {
  const Msg deleteQ = Msg(VKCMD_DELETE_Q).string(VKP_QUEUE, "A.Q");
  const struct {
    const char* Name;
    const char* Format;
    const char* User;
    Msg Message;
    int32_t Cut;  // bytes off the message's length
    int32_t Truncated;
    const char* Responses;
    size_t KernelCalls;
  } rows[] = {
      {"not VKADMIN", "VKSTR   ", "alice", deleteQ, 0, 0, "2/3023/1", 0},
      {"cut by the get", "VKADMIN ", "alice", deleteQ, 0, 1, "2/3016/1", 0},
      {"shorter than a header", "VKADMIN ", "alice", deleteQ, deleteQ.length() - 35, 0, "2/3016/1", 0},
      {"blank requester", "VKADMIN ", "", deleteQ, 0, 0, "2/2035/1", 0},
      {"a response's type", "VKADMIN ", "alice", Msg(VKCMD_DELETE_Q, VKCFT_RESPONSE), 0, 0,
       "2/3001/0 2/3008/1", 0},
      {"negative count", "VKADMIN ", "alice", Msg(VKCMD_INQUIRE_Q_MGR).parameterCount(-1), 0, 0,
       "2/3006/0 2/3008/1", 0},
      {"unknown command", "VKADMIN ", "alice", Msg(99), 0, 0, "2/3007/0 2/3008/1", 0},
      {"delete", "VKADMIN ", "alice", deleteQ, 0, 0, "0/0/1", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    f_.puts.clear();
    f_.kernel.clear();
    memcpy(requestMd_.Format, r.Format, 8);
    memset(requestMd_.UserIdentifier, ' ', 12);
    memcpy(requestMd_.UserIdentifier, r.User, strlen(r.User));
    EXPECT_EQ(serve(r.Message, r.Message.length() - r.Cut, r.Truncated), r.Responses);
    ASSERT_EQ(f_.kernel.size(), r.KernelCalls);
    // The kernel acts for the request's user, never for the server.
    if (r.KernelCalls != 0) {
      EXPECT_EQ(std::string(f_.kernel[0].Los.UserIdentifier, 12), "alice       ");
    }
    EXPECT_EQ(ctx_.RepliesSuppressed, 0);
  }
}

// A closing response that cannot be put goes to the dead-letter queue, and
// the next request is answered again.
TEST_F(Serve, AResponseThatCannotBePutIsDeadLetteredOnce) {
  memcpy(requestMd_.Format, "VKADMIN ", 8);
  f_.putCompCode = 2;
  f_.putReason = VKRC_Q_FULL;
  EXPECT_EQ(serve(Msg(99), Msg(99).length()), "2/3007/0");
  EXPECT_EQ(f_.deadLetters.size(), 1u);
  f_.putCompCode = 0;
  f_.putReason = 0;
  f_.puts.clear();
  EXPECT_EQ(serve(Msg(99), Msg(99).length()), "2/3007/0 2/3008/1");
}

TEST(Library, ExportsTheCommandServerStartAndItsRequests) {
  const std::string symbols = vksctest::exportedSymbols();
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name : {"pcmSPIStrCmdSvr", "pcmStartCommandServer", "pcmProcessorFor",
                           "pcmServeRequest"}) {
    EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace pcmtest
