// The command support inquiry: the four sections of its one response,
// chosen by a selector list and always in their fixed order, each list
// read back by its own lengths; and its refusals.
#include <map>

#include "bagread.h"
#include "pcm_support.h"

namespace pcmtest {
namespace {

struct List {
  int32_t Id;
  std::vector<int32_t> Values;
};

class CommandSupport : public PcmFixture {
 protected:
  // The response's integer lists, each checked to be exactly as long as
  // its count says and the whole to be as long as the lists.
  std::vector<List> lists(const Sent& s) {
    std::vector<List> out;
    const PcfHeader h = s.header();
    size_t at = 36;
    for (int32_t i = 0; i < h.ParameterCount && at + 16 <= s.bytes.size(); ++i) {
      const unsigned char* p = s.bytes.data() + at;
      EXPECT_EQ(get32(p), VKCFT_INTEGER_LIST);
      const int32_t count = get32(p + 12);
      EXPECT_EQ(get32(p + 4), 16 + 4 * count);
      List l{get32(p + 8), {}};
      for (int32_t k = 0; k < count; ++k) l.Values.push_back(get32(p + 16 + 4 * k));
      out.push_back(l);
      at += static_cast<size_t>(16 + 4 * count);
    }
    EXPECT_EQ(at, s.bytes.size());
    // The interface library's reader takes a response whole, but for the
    // integer values' catch-all list: its id -1 is outside the selectors
    // a bag holds (2304).
    bool catchAll = false;
    for (const List& l : out) catchAll = catchAll || l.Id == -1;
    const vkscpcf::Read bag = vkscbag::readIntoBag(s.bytes.data(), static_cast<int32_t>(s.bytes.size()));
    EXPECT_EQ(bag.compCode, catchAll ? 2 : 0) << bag.reason;
    if (catchAll) {
      EXPECT_EQ(bag.reason, 2304);
    }
    return out;
  }
  const Sent& only() {
    EXPECT_EQ(f_.puts.size(), 1u);
    return f_.puts.at(0);
  }
};

const std::vector<int32_t> kCommands = {21, 3,  8,  1,  9,  22, 4,  10, 23, 5,  11, 24, 12,
                                        6,  38, 25, 20, 47, 7,  19, 13, 2,  18, 27, 17, 39,
                                        26, 40, 28, 30, 29, 42, 32, 33, 34, 35, 36};

TEST_F(CommandSupport, WithoutASelectorListEverySectionIsAnswered) {
  ctx_.ReplySeqNumber = 3;
  EXPECT_EQ(run(Msg(47)), 0);  // the data response closed the command
  const Sent& s = only();
  const PcfHeader h = s.header();
  EXPECT_EQ(s.bytes.size(), 6672u);
  EXPECT_EQ(h.Type, 2);
  EXPECT_EQ(h.Command, 47);
  EXPECT_EQ(h.MsgSeqNumber, 3);
  EXPECT_EQ(ctx_.ReplySeqNumber, 3);
  EXPECT_EQ(h.Control, 1);
  EXPECT_EQ(h.CompCode, 0);
  EXPECT_EQ(h.ParameterCount, 113);
  const std::vector<List> l = lists(s);
  ASSERT_EQ(l.size(), 113u);
  // The commands.
  EXPECT_EQ(l[0].Id, 1024);
  EXPECT_EQ(l[0].Values, kCommands);
  // The parameters: one list per command, the ping's empty, the command
  // support's own holding its selector list.
  std::map<int32_t, std::vector<int32_t>> parameters;
  for (size_t i = 1; i < 49; ++i) parameters[l[i].Id] = l[i].Values;
  EXPECT_EQ(parameters.size(), 48u);
  EXPECT_EQ(l[1].Id, 1025);
  EXPECT_EQ(l[48].Id, 1080);
  EXPECT_TRUE(parameters.at(1048).empty());
  EXPECT_EQ(parameters.at(1065), (std::vector<int32_t>{1023}));
  EXPECT_EQ(parameters.at(1046), (std::vector<int32_t>{2016, 20}));
  EXPECT_EQ(parameters.at(1055),
            (std::vector<int32_t>{1060, 1061, 1062, 1063, 1067, 1066, 1056, 1057, 1059, 1058}));
  // The integer values: the catch-all first; three lists for the queue
  // type and three for the channel type.
  EXPECT_EQ(l[49].Id, -1);
  EXPECT_EQ(l[49].Values, (std::vector<int32_t>{-1, 1, 0, 999999999}));
  std::map<int32_t, std::vector<std::vector<int32_t>>> integers;
  for (size_t i = 49; i < 112; ++i) integers[l[i].Id].push_back(l[i].Values);
  ASSERT_EQ(integers.at(20).size(), 3u);
  EXPECT_EQ(integers.at(20)[1], (std::vector<int32_t>{13, 2, 1001, 1, 3, 6, 2}));
  EXPECT_EQ(integers.at(20)[2], (std::vector<int32_t>{18, 2, 1001, 1, 3, 6, 2}));
  ASSERT_EQ(integers.at(1511).size(), 3u);
  EXPECT_EQ(integers.at(1511)[1][0], 25);
  EXPECT_EQ(integers.at(1511)[2][0], 20);
  EXPECT_EQ(integers.at(1023)[0], (std::vector<int32_t>{-1, 2, 1, 2, 3, 4, 5}));
  EXPECT_EQ(l[111].Id, 1004);
  // The string lengths: pairs of id and length.
  EXPECT_EQ(l[112].Id, 1064);
  ASSERT_EQ(l[112].Values.size(), 112u);
  EXPECT_EQ(std::vector<int32_t>(l[112].Values.begin(), l[112].Values.begin() + 4),
            (std::vector<int32_t>{2001, 256, 2019, 48}));
  EXPECT_EQ(std::vector<int32_t>(l[112].Values.end() - 2, l[112].Values.end()),
            (std::vector<int32_t>{3005, 48}));
}

TEST_F(CommandSupport, TheSelectorListChoosesSectionsInTheirFixedOrder) {
  struct Case {
    std::vector<int32_t> selectors;
    size_t bytes;
    std::vector<int32_t> firstIds;  // the first list of each section present
  };
  const Case cases[] = {
      {{5, 2}, 664, {1024, 1064}},
      {{2}, 200, {1024}},
      {{3}, 3268, {1025}},
      {{4}, 2812, {-1}},
      {{4, 3}, 6044, {1025, -1}},
      {{1}, 6672, {1024, 1025, -1, 1064}},
      {{5, 4, 3, 2}, 6672, {1024, 1025, -1, 1064}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    f_.puts.clear();
    EXPECT_EQ(run(Msg(47).intList(1023, c.selectors)), 0);
    const Sent& s = only();
    EXPECT_EQ(s.bytes.size(), c.bytes);
    const std::vector<List> l = lists(s);
    std::vector<int32_t> firsts;
    int32_t section = 0;
    for (const List& x : l) {
      const int32_t now = x.Id == 1024 ? 1 : x.Id == 1064 ? 4 : x.Id >= 1025 && x.Id <= 1080 ? 2 : 3;
      if (now != section) firsts.push_back(x.Id);
      section = now;
    }
    EXPECT_EQ(firsts, c.firstIds);
  }
  f_.puts.clear();
  run(Msg(47).intList(1023, {5, 2}));
  EXPECT_EQ(only().header().ParameterCount, 2);
}

TEST_F(CommandSupport, Refusals) {
  struct Case {
    const char* name;
    Msg message;
    int32_t reason, parmId, parmValue;
  };
  const Case cases[] = {
      {"all together with a section", Msg(47).intList(1023, {1, 2}), 2067, 1014, 1},
      {"a section twice", Msg(47).intList(1023, {2, 2}), 3026, 1014, 2},
      {"no such section", Msg(47).intList(1023, {6}), 2067, 1014, 6},
      {"two parameters", Msg(47).intList(1023, {2}).intList(1023, {3}), 3020, 0, 0},
      {"another id", Msg(47).intList(1024, {2}), 3047, 1012, 1024},
      {"an integer", Msg(47).integer(1023, 2), 3013, 1012, 1023},
      {"bytes left over", Msg(47).parameterCount(0).intList(1023, {2}), 3016, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    EXPECT_EQ(run(c.message), 3008);
    ASSERT_FALSE(f_.puts.empty());
    const Sent& s = f_.puts[0];
    EXPECT_EQ(s.header().Reason, c.reason);
    EXPECT_EQ(s.header().Control, 0);
    EXPECT_EQ(s.parmId(), c.parmId);
    if (c.parmId != 0) {
      EXPECT_EQ(s.parmValue(), c.parmValue);
    }
  }
  // A negative count, which the dispatcher refuses before, reaches the
  // processor only by its name.
  f_.puts.clear();
  const Msg negative = Msg(47).parameterCount(-1);
  int32_t cc = 0, reason = 0;
  ctx_.Command = 47;
  EXPECT_EQ(pcmInquireCommandSupport(&ctx_, negative.length(),
                                     reinterpret_cast<PcfHeader*>(const_cast<unsigned char*>(negative.bytes().data())),
                                     &cc, &reason),
            1);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 3008);
  ASSERT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.puts[0].header().Reason, 3019);
  // A response that cannot be put: its reason as an error response.
  f_.puts.clear();
  f_.putCompCode = 2;
  f_.putReason = 2051;
  EXPECT_EQ(run(Msg(47)), 3008);
  ASSERT_EQ(f_.puts.size(), 2u);
  EXPECT_EQ(f_.puts[1].header().Reason, 2051);
}

}  // namespace
}  // namespace pcmtest
