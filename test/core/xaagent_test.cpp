// XA requests between an application and its agent, with real processes:
// the raw client (progs qmrun) sends each "ZX" request as bytes and reads
// the reply's layout; the application qmapp drives the standard binding's
// XA slots, which build the same requests.  Both reach the kernel's XA
// entries through the agent, whose answers travel in the replies'
// return-code word.
#include <gtest/gtest.h>

#include <regex>

#include "arc.h"
#include "qmrun.h"
#include "stepout.h"
#include "tms.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

constexpr u32 kWhileCreating = 0x20000;

// One reply as the raw client printed it.
struct Seen {
  std::string Eye;
  u32 Code = 0, CompCode = 0, Reason = 0, Length = 0;
  i32 W20 = 0, W24 = 0;
};

// Every reply of the raw client's output, in order (none, or a request
// that could not be sent, as an empty eyecatcher).
std::vector<Seen> replies(const std::string& out) {
  std::vector<Seen> all;
  static const std::regex reply(
      R"(reply eye=(\S{4}) code=(\d+) cc=(\d+) reason=(\d+) len=(\d+) w20=(-?\d+) w24=(-?\d+))");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, reply)) {
      Seen s;
      s.Eye = m[1];
      s.Code = static_cast<u32>(std::stoul(m[2]));
      s.CompCode = static_cast<u32>(std::stoul(m[3]));
      s.Reason = static_cast<u32>(std::stoul(m[4]));
      s.Length = static_cast<u32>(std::stoul(m[5]));
      s.W20 = std::stoi(m[6]);
      s.W24 = std::stoi(m[7]);
      all.push_back(s);
    } else if (line.rfind("noreply", 0) == 0 || line.rfind("step send", 0) == 0) {
      all.push_back(Seen{});
    }
  }
  return all;
}

class XAAgent : public QMRunTest {
 protected:
  void runQM() {
    create();
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  // The raw client connected ("st", "co") and its requests, each reply
  // awaited for wait seconds: every reply after the connect's.
  std::vector<Seen> raw(const std::vector<std::string>& requests, std::string* output = nullptr,
                        const char* wait = "10") {
    std::vector<std::string> args = {"connect", wait, "1", std::to_string(kWhileCreating), "0",
                                     "st", "co"};
    args.insert(args.end(), requests.begin(), requests.end());
    const std::string out = client(args);
    if (output != nullptr) *output = out;
    std::vector<Seen> all = replies(out);
    EXPECT_GE(all.size(), 2u) << out;
    if (all.size() >= 2) {
      EXPECT_EQ(all[0].Eye, "ZRST") << out;
      EXPECT_EQ(all[1].Eye, "ZRCO") << out;
      all.erase(all.begin(), all.begin() + 2);
    }
    return all;
  }
  std::string app(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/qmapp", vkmtest::dataRoot(),
                                    dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
};

// A request of the family: eyecatcher, code, length and words at offsets.
std::string req(const char* eye, u32 code, u32 length, const std::vector<std::string>& words = {}) {
  std::string r = std::string("req:") + eye + ":" + std::to_string(code) + ":" + std::to_string(length);
  for (const std::string& w : words) r += ":" + w;
  return r;
}
// Words of a branch request: version 2, then kind 2 with an XID of format
// 7 and the lengths given (data zeros), or kind 0.
std::vector<std::string> tranid(bool xid, u32 gtrid = 4, u32 bqual = 2) {
  if (!xid) return {"12=2"};
  return {"12=2", "16=2", "20=7", "24=" + std::to_string(gtrid), "28=" + std::to_string(bqual)};
}

constexpr i32 kInvalid = static_cast<i32>(arcE_XAER_INVAL);

// One request of every code, each answered with the reply of its code and
// length; where the entry layer's answer tells the two apart, a commit or
// rollback whose XTranid has kind 0 reached it as null (its own check of
// the XID's lengths answers XAER_INVAL) and one of kind 2 as the block.
TEST_F(XAAgent, EveryCodeIsAnsweredByItsOwnReply) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  struct Row {
    std::string Request;
    const char* Eye;
    u32 Code, Length;
    int Invalid;  // 1: the return code is XAER_INVAL, 0: it is not, -1: either
  };
  const Row rows[] = {
      {req("ZXCL", 3001, 276, {"268=1"}), "ZYRC", 4001, 24, -1},
      {req("ZXCO", 3002, 168, tranid(false)), "ZYRC", 4001, 24, 1},
      {req("ZXCO", 3002, 168, tranid(true)), "ZYRC", 4001, 24, 0},
      {req("ZXEN", 3003, 168, tranid(true)), "ZYRC", 4001, 24, -1},
      {req("ZXOP", 3004, 280, {"268=1"}), "ZYRC", 4001, 24, -1},
      {req("ZXPR", 3005, 168, tranid(true)), "ZYRC", 4001, 24, -1},
      {req("ZXRE", 3006, 24, {"16=1", "20=0x4008A"}), "ZYRE", 4002, 28, -1},
      {req("ZXRO", 3007, 168, tranid(false)), "ZYRC", 4001, 24, 1},
      {req("ZXRO", 3007, 168, tranid(true)), "ZYRC", 4001, 24, 0},
      {req("ZXST", 3008, 168, tranid(true)), "ZYRC", 4001, 24, -1},
      {req("ZXST", 3009, 24, {"12=0x7777", "16=1"}), "ZYRC", 4003, 164, -1},
      {req("ZXST", 3010, 20, {"12=1"}), "ZYRC", 4001, 24, -1},
  };
  std::vector<std::string> requests;
  for (const Row& r : rows) requests.push_back(r.Request);
  std::string out;
  const std::vector<Seen> got = raw(requests, &out);
  ASSERT_EQ(got.size(), std::size(rows)) << out << records();
  for (size_t i = 0; i < got.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.Request);
    EXPECT_EQ(got[i].Eye, r.Eye) << out;
    EXPECT_EQ(got[i].Code, r.Code);
    EXPECT_EQ(got[i].Length, r.Length);
    EXPECT_EQ(got[i].CompCode, 0u);
    EXPECT_EQ(got[i].Reason, 0u);
    if (r.Invalid >= 0) {
      EXPECT_EQ(got[i].W20 == kInvalid, r.Invalid == 1) << got[i].W20;
    }
  }
  // Recover of 0 identifiers: count 0.  ax_reg for a handle that is not
  // the thread's: the entry layer's TMERR, which ax_unreg (told apart by
  // its code) never answers without asking the transaction manager.
  EXPECT_EQ(got[6].W24, 0);
  EXPECT_EQ(static_cast<u32>(got[10].W20), trcE_TMER_TMERR);
  EXPECT_NE(static_cast<u32>(got[11].W20), trcE_TMER_TMERR);
}

// What breaks the protocol ends the connection without a reply: a code
// beyond the family, an eyecatcher that is not its code's, a request
// shorter than its layout, an XID whose length passes 64.  The next
// request on the connection finds nobody.
TEST_F(XAAgent, WhatBreaksTheProtocolEndsTheConnection) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string next = req("ZXRE", 3006, 24);
  const std::string rows[] = {
      req("ZXST", 3011, 24),
      req("ZXCO", 3008, 168, tranid(false)),
      req("ZXCO", 3002, 100, tranid(false)),
      req("ZXST", 3008, 168, tranid(true, 65, 0)),
      req("ZXPR", 3005, 168, tranid(true, 1, 65)),
      req("ZXOP", 3004, 276),
  };
  for (const std::string& r : rows) {
    SCOPED_TRACE(r);
    std::string out;
    const std::vector<Seen> got = raw({r, next}, &out, "2");
    ASSERT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(got[0].Eye, "") << out;
    EXPECT_EQ(got[1].Eye, "") << out;
  }
  // The agent goes on serving other connections.
  EXPECT_EQ(raw({next})[0].Eye, "ZYRE");
}

// A recover asking for more identifiers than a reply can hold finds no
// room: the short reply "ZZ01" with 2/2071, and the connection goes on.
TEST_F(XAAgent, NoRoomForTheReplyIsAnsweredWithZZ01) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  std::string out;
  const std::vector<Seen> got =
      raw({req("ZXRE", 3006, 24, {"12=0x7FFFFFFF"}), req("ZXRE", 3006, 24)}, &out);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(got[0].Eye, "ZZ01") << out;
  EXPECT_EQ(got[0].Code, 9001u);
  EXPECT_EQ(got[0].CompCode, 2u);
  EXPECT_EQ(got[0].Reason, 2071u);
  EXPECT_EQ(got[0].Length, 20u);
  EXPECT_EQ(got[1].Eye, "ZYRE") << out;
}

// An open's connection flags word replaces the connect's in the
// connection block (its bit 0x8 keeps the block from being reused).
TEST_F(XAAgent, AnOpenStoresItsConnectionFlagsInTheBlock) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const size_t c = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                "co", req("ZXOP", 3004, 280, {"268=1", "276=0x8"}), "hold:30"});
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return replies(vkmtest::readFile(clients_[c].Out)).size() == 3; }, 30s))
      << vkmtest::readFile(clients_[c].Out);
  const std::string agents = client({"agents"});
  EXPECT_NE(agents.find("ctx=8\n"), std::string::npos) << agents;
}

// The slots build the same requests: every slot's call reaches the entry
// layer through the agent and comes back with its return code.  The
// one-phase commit's null XTranid reaches it as null, an XID of gtrid 4 and
// bqual 2 as the XID; a recover of none returns none; a begin tidy-up with
// the failed flag and no list reports no participant.
TEST_F(XAAgent, TheSlotsReachTheEntryLayer) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string o =
      app({"conn", "xaopen:1:0", "xastart", "xastart:4:2", "xaend:4:2", "xaprepare:4:2",
           "xacommit", "xacommit:4:2", "xarollback", "xarollback:4:2", "xarecover:0:0",
           "axreg:1", "axunreg:1", "xaremove:1", "xatidy:1", "xaclose:1", "disc:0"});
  const auto rc = [&](const std::string& step) {
    const std::string key = "\n" + step + " rc=";
    const size_t at = ("\n" + o).find(key);
    return at == std::string::npos ? std::string("none") : o.substr(at + key.size() - 1, 8);
  };
  char invalid[9];
  snprintf(invalid, sizeof invalid, "%08x", arcE_XAER_INVAL);
  EXPECT_EQ(rc("xaopen:1:0"), "00000000") << o;
  EXPECT_EQ(rc("xacommit"), invalid) << o;
  EXPECT_NE(rc("xacommit:4:2"), invalid) << o;
  EXPECT_EQ(rc("xarollback"), invalid) << o;
  EXPECT_NE(rc("xarollback:4:2"), invalid) << o;
  for (const char* step : {"xastart", "xastart:4:2", "xaend:4:2", "xaprepare:4:2", "axreg:1",
                           "axunreg:1", "xaclose:1"}) {
    EXPECT_NE(rc(step), "none") << step << "\n" << o;
  }
  EXPECT_NE(rc("xarecover:0:0"), "none") << o;
  EXPECT_NE(o.find("xarecover returned=0\n"), std::string::npos) << o;
  EXPECT_NE(rc("xaremove:1"), "none") << o;
  EXPECT_NE(rc("xatidy:1"), "none") << o;
  // The backout in place of a commit: the agent backed out, 1/2003.
  const std::string instead = app({"conn", "xainstead", "disc:0"});
  EXPECT_NE(instead.find("xainstead rc=00000000 cc=1 reason=2003"), std::string::npos) << instead;
  EXPECT_NE(o.find("disc:0 rc=00000000 cc=0 reason=0"), std::string::npos) << o;
}

}  // namespace
