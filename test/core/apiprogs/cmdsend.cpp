// A sender of command messages to the command server, through the public
// header and the interface library alone; it prints what comes back.
//
//   cmdsend <queue manager> <step>...
//     execqm              vkExecute of inquire queue manager (all
//                         attributes): "execqm cc= reason= replies=" and
//                         "reply <i> cc= reason= items=" per reply
//     execdefine:<q>      vkExecute of define local queue <q>
//     execdelete:<q>      vkExecute of delete queue <q>
//     raw:<kind>[:<option>]...
//                         one hand-made message put to the command queue,
//                         then its replies got from the reply queue until
//                         Control 1 or the wait ends: "reply cc= reason=
//                         control= params= first=" per reply (first: the
//                         first parameter's id and value, "-" without one)
//                         and "raw cc= reason= replies=" (cc and reason of
//                         the put)
//         kinds: inqqm (command 2, all attributes), ping (command 40),
//                define=<q>, delete=<q>, badfmt ("VKSTR   "), short (35
//                bytes), negcount (ParameterCount -1), big=<n> (command 2
//                padded with a string parameter to n bytes), command=<n>
//                (no parameters), escape=<text> (command 38 of the
//                text; each reply's text comes as "text <line>")
//         options: replyq=<q> (else a dynamic queue from
//                SYSTEM.DEFAULT.MODEL.QUEUE), user=<id> (a set-identity put;
//                "user=" for a blank one), replyto=<q> (the request's
//                ReplyToQ instead of the reply queue), datagram, wait=<ms>
//                (5000)
//     depth:<q>           "depth:<q> cc= reason= depth="
//     open:<q>            VKOPEN for output: "open:<q> cc= reason="
// Exit 0; 1 when the connect fails, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appsupport.h"
#include "vkapi.h"

namespace {

VKHCONN gHconn = VKHC_UNUSABLE_HCONN;
constexpr char kCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";

void put32(std::vector<unsigned char>& m, i32 v) {
  const size_t at = m.size();
  m.resize(at + 4);
  memcpy(m.data() + at, &v, 4);
}
void header(std::vector<unsigned char>& m, i32 command, i32 count) {
  for (i32 v : {1, 36, 1, command, 1, 1, 0, 0, count}) put32(m, v);
}
void stringParm(std::vector<unsigned char>& m, i32 id, const std::string& s) {
  const i32 len = static_cast<i32>(s.size());
  const i32 padded4 = (len + 3) & ~3;
  for (i32 v : {4, 20 + padded4, id, 0, len}) put32(m, v);
  const size_t at = m.size();
  m.resize(at + static_cast<size_t>(padded4), 0);
  memcpy(m.data() + at, s.data(), s.size());
}
void intParm(std::vector<unsigned char>& m, i32 id, i32 value) {
  for (i32 v : {3, 16, id, value}) put32(m, v);
}
void allAttributes(std::vector<unsigned char>& m, i32 id) {
  for (i32 v : {5, 20, id, 1, 1009}) put32(m, v);
}

std::vector<unsigned char> message(const std::string& kind, std::string* format) {
  std::vector<unsigned char> m;
  *format = VKFMT_ADMIN;
  const size_t eq = kind.find('=');
  const std::string name = kind.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : kind.substr(eq + 1);
  if (name == "inqqm" || name == "big") {
    header(m, 2, name == "big" ? 2 : 1);
    allAttributes(m, 1001);
    if (name == "big") {
      const size_t want = std::strtoul(value.c_str(), nullptr, 10);
      const size_t fill = want > m.size() + 20 ? want - m.size() - 20 : 0;
      stringParm(m, 2015, std::string(fill, 'X'));
    }
  } else if (name == "ping") {
    header(m, 40, 0);
  } else if (name == "define") {
    header(m, 11, 2);
    stringParm(m, 2016, value);
    intParm(m, 20, 1);
  } else if (name == "delete") {
    header(m, 12, 1);
    stringParm(m, 2016, value);
  } else if (name == "badfmt") {
    *format = VKFMT_STRING;
    header(m, 2, 0);
  } else if (name == "short") {
    header(m, 2, 0);
    m.resize(35);
  } else if (name == "negcount") {
    header(m, 2, -1);
  } else if (name == "command") {
    header(m, atoi(value.c_str()), 0);
  } else if (name == "escape") {
    header(m, 38, 2);
    intParm(m, 1017, 1);
    stringParm(m, 3014, value);
  }
  return m;
}

void raw(const std::string& step, const std::vector<std::string>& words) {
  std::string replyq, replyTo, user;
  bool setUser = false, datagram = false;
  long waitMs = 5000;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("replyq=", 0) == 0) replyq = w.substr(7);
    if (w.rfind("replyto=", 0) == 0) replyTo = w.substr(8);
    if (w.rfind("user=", 0) == 0) {
      user = w.substr(5);
      setUser = true;
    }
    if (w == "datagram") datagram = true;
    if (w.rfind("wait=", 0) == 0) waitMs = atol(w.c_str() + 5);
  }
  std::string format;
  const std::vector<unsigned char> m = message(words.size() > 1 ? words[1] : "", &format);
  VKLONG cc = 0, reason = 0;
  // The reply queue, opened for input first.
  VKOD rod = queueDescriptor(replyq.empty() ? "SYSTEM.DEFAULT.MODEL.QUEUE" : replyq);
  memcpy(rod.DynamicQName, padded("CMDSEND.*").data(), 48);
  VKHOBJ rh = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &rod, VKOO_INPUT_EXCLUSIVE, &rh, &cc, &reason);
  if (cc == VKCC_FAILED) {
    printf("%s replyq cc=%d reason=%d\n", step.c_str(), static_cast<int>(cc), static_cast<int>(reason));
    fflush(stdout);
    return;
  }
  const std::string replyName(rod.ObjectName, 48);
  VKOD od = queueDescriptor(kCommandQueue);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, VKOO_OUTPUT | (setUser ? VKOO_SET_IDENTITY_CONTEXT : 0), &h, &cc, &reason);
  VKMD md = messageDescriptor(format.c_str(), datagram ? VKMT_DATAGRAM : VKMT_REQUEST, VKENC_NATIVE,
                              VKCCSI_Q_MGR);
  if (cc != VKCC_FAILED) {
    memcpy(md.ReplyToQ, replyTo.empty() ? replyName.data() : padded(replyTo).data(), 48);
    memset(md.ReplyToQMgr, ' ', 48);
    VKPMO pmo = putOptions();
    if (setUser) {
      pmo.Options |= VKPMO_SET_IDENTITY_CONTEXT;
      memcpy(md.UserIdentifier, padded(user, 12).data(), 12);
      memset(md.ApplIdentityData, ' ', sizeof md.ApplIdentityData);
    }
    VKPUT(gHconn, h, &md, &pmo, static_cast<VKLONG>(m.size()), m.data(), &cc, &reason);
    VKLONG c2 = 0, r2 = 0;
    VKCLOSE(gHconn, &h, VKCO_NONE, &c2, &r2);
  }
  const VKLONG putCc = cc, putReason = reason;
  int replies = 0;
  if (putCc != VKCC_FAILED) {
    std::vector<unsigned char> in(65536);
    for (;;) {
      VKMD r = messageDescriptor("", VKMT_DATAGRAM, VKENC_NATIVE, VKCCSI_Q_MGR);
      memcpy(r.CorrelId, md.MsgId, 24);
      VKGMO gmo = VKGMO_DEFAULT;
      gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT;
      gmo.MatchOptions = VKMO_MATCH_CORREL_ID;
      gmo.WaitInterval = static_cast<VKLONG>(waitMs);
      VKLONG length = 0;
      VKGET(gHconn, rh, &r, &gmo, static_cast<VKLONG>(in.size()), in.data(), &length, &cc, &reason);
      if (cc == VKCC_FAILED) break;
      ++replies;
      i32 h9[9] = {};
      if (length >= 36) memcpy(h9, in.data(), 36);
      std::string first = "-";
      if (length >= 36 + 16 && h9[8] > 0) {
        i32 p[4];
        memcpy(p, in.data() + 36, 16);
        first = std::to_string(p[2]) + "/" + std::to_string(p[3]);
      }
      printf("reply cc=%d reason=%d control=%d params=%d first=%s\n", h9[6], h9[7], h9[5], h9[8],
             first.c_str());
      // An escape response's text (3014), within the bytes that came.
      for (size_t at = 36; at + 20 <= static_cast<size_t>(length);) {
        i32 p[5];
        memcpy(p, in.data() + at, 20);
        if (p[1] < 16 || at + static_cast<size_t>(p[1]) > static_cast<size_t>(length)) break;
        if (p[0] == 4 && p[2] == 3014 && p[4] >= 0 && 20 + static_cast<size_t>(p[4]) <= static_cast<size_t>(p[1]))
          printf("text %s\n", std::string(reinterpret_cast<const char*>(in.data() + at + 20),
                                           static_cast<size_t>(p[4])).c_str());
        at += static_cast<size_t>(p[1]);
      }
      fflush(stdout);
      if (h9[5] == 1) break;
    }
  }
  printf("%s cc=%d reason=%d replies=%d\n", step.c_str(), static_cast<int>(putCc),
         static_cast<int>(putReason), replies);
  fflush(stdout);
  VKLONG c2 = 0, r2 = 0;
  VKCLOSE(gHconn, &rh, VKCO_NONE, &c2, &r2);
}

void exec(const std::string& step, i32 command, const std::string& queue) {
  VKLONG cc = 0, reason = 0;
  VKHBAG request = BAG_HANDLE_NONE, response = BAG_HANDLE_NONE;
  vkCreateBag(BAG_ADMIN, &request, &cc, &reason);
  if (command == 2) vkAddInquiry(request, 1009, &cc, &reason);
  if (!queue.empty()) vkAddString(request, 2016, static_cast<VKLONG>(queue.size()), queue.c_str(), &cc, &reason);
  if (command == 11) vkAddInteger(request, 20, 1, &cc, &reason);
  vkCreateBag(BAG_ADMIN, &response, &cc, &reason);
  vkExecute(gHconn, command, BAG_HANDLE_NONE, request, response, 0, 0, &cc, &reason);
  VKLONG replies = -1, icc = 0, irc = 0;
  vkCountItems(response, SEL_REPLY_BAG, &replies, &icc, &irc);
  printf("%s cc=%d reason=%d replies=%d\n", step.c_str(), static_cast<int>(cc), static_cast<int>(reason),
         static_cast<int>(replies));
  for (VKLONG i = 0; i < replies; ++i) {
    VKHBAG r = 0;
    vkInquireBag(response, SEL_REPLY_BAG, i, &r, &icc, &irc);
    VKLONG items = 0, rcc = -1, rreason = -1;
    vkCountItems(r, SEL_ANY_USER, &items, &icc, &irc);
    vkInquireInteger(r, SYS_COMP_CODE, INDEX_NONE, &rcc, &icc, &irc);
    vkInquireInteger(r, SYS_REASON, INDEX_NONE, &rreason, &icc, &irc);
    printf("reply %d cc=%d reason=%d items=%d\n", static_cast<int>(i), static_cast<int>(rcc),
           static_cast<int>(rreason), static_cast<int>(items));
  }
  fflush(stdout);
  vkDeleteBag(&request, &icc, &irc);
  vkDeleteBag(&response, &icc, &irc);
}

void depth(const std::string& step, const std::string& queue) {
  VKLONG cc = 0, reason = 0, value = -1;
  VKOD od = queueDescriptor(queue);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, VKOO_INQUIRE, &h, &cc, &reason);
  if (cc != VKCC_FAILED) {
    const VKLONG selector = 3;  // the current depth
    VKINQ(gHconn, h, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
    VKLONG c2 = 0, r2 = 0;
    VKCLOSE(gHconn, &h, VKCO_NONE, &c2, &r2);
  }
  printf("%s cc=%d reason=%d depth=%d\n", step.c_str(), static_cast<int>(cc), static_cast<int>(reason),
         static_cast<int>(value));
  fflush(stdout);
}

void openFor(const std::string& step, const std::string& queue) {
  VKLONG cc = 0, reason = 0;
  VKOD od = queueDescriptor(queue);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, VKOO_OUTPUT, &h, &cc, &reason);
  if (cc != VKCC_FAILED) {
    VKLONG c2 = 0, r2 = 0;
    VKCLOSE(gHconn, &h, VKCO_NONE, &c2, &r2);
  }
  printf("%s cc=%d reason=%d\n", step.c_str(), static_cast<int>(cc), static_cast<int>(reason));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  VKLONG cc = 0, reason = 0;
  VKCONN(padded(argv[1]).c_str(), &gHconn, &cc, &reason);
  if (cc == VKCC_FAILED) {
    printf("conn cc=%d reason=%d\n", static_cast<int>(cc), static_cast<int>(reason));
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const std::vector<std::string> words = split(step);
    if (words[0] == "execqm") {
      exec(step, 2, "");
    } else if (words[0] == "execdefine" && words.size() == 2) {
      exec(step, 11, words[1]);
    } else if (words[0] == "execdelete" && words.size() == 2) {
      exec(step, 12, words[1]);
    } else if (words[0] == "raw") {
      raw(step, words);
    } else if (words[0] == "depth" && words.size() == 2) {
      depth(step, words[1]);
    } else if (words[0] == "open" && words.size() == 2) {
      openFor(step, words[1]);
    } else {
      return 2;
    }
  }
  VKDISC(&gHconn, &cc, &reason);
  return 0;
}
