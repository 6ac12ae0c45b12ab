// A stand-in for the command server, as far as executing commands from
// an application relies on one: it holds "SYSTEM.ADMIN.COMMAND.QUEUE" open
// for input and answers each request on its ReplyToQ with scripted
// command replies whose CorrelId is the request's MsgId, Control 1 on the
// last, or stays silent, or stops before the last.
//
//   cmdserver_stub <queue manager> [requests=<n>] [hold=<s>] <reply>...
//
// Replies, in order, for every request:
//   ok          CompCode 0, one integer parameter (1 = its number)
//   fail        CompCode 2, Reason 3008
//   big:<n>     CompCode 0, a string parameter that makes it n bytes long
//   bad         a header that promises a parameter running past the end
//   stray       a reply with another CorrelId first (not counted)
//   stop        no more replies to this request (none had Control 1)
//   silent      no reply at all
// It prints "ready" once it holds the queue, for each request "request
// type=<n> format=<8> expiry=<n> ccsid=<n> command=<n> params=<n>
// replyto=<name>" and "replied <n>", and after the requests (1 unless
// given) and the hold (0 s unless given) "end".  Exit 0, 1 on a failed
// verb, 2 on bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appsupport.h"
#include "vkapi.h"

namespace {

VKHCONN gHconn = VKHC_UNUSABLE_HCONN;

// One reply: header, then an integer parameter, a string parameter long
// enough for the length asked, or a parameter that runs past the end.
std::vector<unsigned char> reply(i32 command, i32 seq, bool last, const std::string& kind) {
  const std::vector<std::string> words = split(kind);
  const bool big = words[0] == "big" && words.size() == 2;
  i32 compCode = 0, reason = 0, count = 1;
  size_t length = 36 + 16;
  if (kind == "fail") {
    compCode = 2;
    reason = 3008;
  } else if (big) {
    length = std::strtoul(words[1].c_str(), nullptr, 10) & ~size_t{3};
    if (length < 36 + 20) length = 36 + 20;
  }
  std::vector<unsigned char> m(length, 0);
  const i32 header[] = {VKCFT_RESPONSE, 36, 1, command, seq, last ? 1 : 0, compCode, reason, count};
  memcpy(m.data(), header, sizeof header);
  if (big) {
    const i32 n = static_cast<i32>(length - 36 - 20);
    const i32 parm[] = {VKCFT_STRING, 20 + n, 2002, 0, n};
    memcpy(m.data() + 36, parm, sizeof parm);
    memset(m.data() + 56, 'X', static_cast<size_t>(n));
  } else if (kind == "bad") {
    const i32 parm[] = {VKCFT_INTEGER, 4096, 1, seq};
    memcpy(m.data() + 36, parm, sizeof parm);
  } else {
    const i32 parm[] = {VKCFT_INTEGER, 16, 1, seq};
    memcpy(m.data() + 36, parm, sizeof parm);
  }
  return m;
}

bool send(const VKMD& request, const std::vector<unsigned char>& m, bool stray) {
  VKOD od = queueDescriptor("");
  memcpy(od.ObjectName, request.ReplyToQ, 48);
  VKMD md = messageDescriptor(VKFMT_ADMIN, VKMT_REPLY, VKENC_NATIVE, VKCCSI_Q_MGR);
  memcpy(md.CorrelId, request.MsgId, 24);
  if (stray) md.CorrelId[0] ^= 0xFF;
  VKPMO pmo = putOptions();
  VKLONG cc = 0, reason = 0;
  VKPUT1(gHconn, &od, &md, &pmo, static_cast<VKLONG>(m.size()), m.data(), &cc, &reason);
  return verb("put1", cc, reason);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int requests = 1, hold = 0;
  std::vector<std::string> script;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("requests=", 0) == 0) {
      requests = atoi(a.c_str() + 9);
    } else if (a.rfind("hold=", 0) == 0) {
      hold = atoi(a.c_str() + 5);
    } else {
      script.push_back(a);
    }
  }
  const std::string qm = padded(argv[1]);
  VKLONG cc = 0, reason = 0;
  VKCONN(qm.c_str(), &gHconn, &cc, &reason);
  if (!verb("conn", cc, reason)) return 1;
  VKOD od = queueDescriptor("SYSTEM.ADMIN.COMMAND.QUEUE");
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, VKOO_INPUT_SHARED, &hobj, &cc, &reason);
  if (!verb("open", cc, reason)) return 1;
  printf("ready\n");
  fflush(stdout);

  std::vector<unsigned char> in(65536);
  for (int r = 0; r < requests; ++r) {
    VKMD md;
    memset(&md, 0, sizeof md);
    memcpy(md.StrucId, "MD  ", 4);
    md.Version = VKMD_VERSION_1;
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT;
    gmo.WaitInterval = 60000;
    VKLONG length = 0;
    VKGET(gHconn, hobj, &md, &gmo, static_cast<VKLONG>(in.size()), in.data(), &length, &cc,
          &reason);
    if (!verb("get", cc, reason)) return 1;
    i32 command = -1, params = -1;
    if (length >= 36) {
      memcpy(&command, in.data() + 12, 4);
      memcpy(&params, in.data() + 32, 4);
    }
    std::string replyTo(md.ReplyToQ, 48);
    replyTo.erase(replyTo.find_last_not_of(' ') + 1);
    printf("request type=%d format=%.8s expiry=%d ccsid=%d command=%d params=%d replyto=%s\n",
           static_cast<int>(md.MsgType), md.Format, static_cast<int>(md.Expiry),
           static_cast<int>(md.CodedCharSetId), command, params, replyTo.c_str());
    fflush(stdout);
    // The replies that count, and where the last of them is.
    size_t last = script.size();
    bool stopped = false;
    for (size_t i = 0; i < script.size() && !stopped; ++i) {
      stopped = script[i] == "stop" || script[i] == "silent";
      if (!stopped && script[i] != "stray") last = i;
    }
    int sent = 0;
    for (size_t i = 0; i < script.size(); ++i) {
      const std::string& s = script[i];
      if (s == "stop" || s == "silent") break;
      const bool stray = s == "stray";
      const bool isLast = i == last && !stray && !stopped;
      if (!send(md, reply(command, sent + 1, isLast, stray ? "ok" : s), stray)) return 1;
      if (!stray) ++sent;
    }
    printf("replied %d\n", sent);
    fflush(stdout);
  }
  if (hold > 0) sleep(static_cast<unsigned>(hold));
  VKCLOSE(gHconn, &hobj, VKCO_NONE, &cc, &reason);
  VKDISC(&gHconn, &cc, &reason);
  printf("end\n");
  return 0;
}
