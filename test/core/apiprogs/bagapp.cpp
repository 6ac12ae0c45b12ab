// An administrator's application: it sends commands with vkExecute and
// puts and gets bags on queues, through the public header and the
// interface library alone, and prints each result.
//
//   bagapp <queue manager> <step>...
//     exec[:<key>=<value>|:<flag>]...
//              vkExecute of command 2 with an administration bag holding
//              one inquiry; keys and flags:
//                wait=<ms>   an options bag with SEL_WAIT_INTERVAL
//                waitstr     an options bag with SEL_WAIT_INTERVAL a string
//                other       an options bag with another user item
//                user        the request a user bag
//                noreply     ReplyBag -2
//                ccsid=<n>   the response bag's SYS_CCSID before the call
//                own=<queue> the caller's own queues: the command queue
//                            opened for output and <queue> for input and
//                            inquire; after the call "own cc= reason="
//                            of an inquiry through each handle
//                escape=<text> command 38 with escape type 1 and the text
//              prints "exec cc= reason= ms= replies= ccsid= rcc= rreason="
//              and "reply <i> cc= reason= control= seq= items=" per reply,
//              with " text=<text>" (newlines as "|") for an escape reply
//     open:<queue>         VKOPEN for inquire and VKCLOSE
//     opprocs:<queue>      the queue's open output count
//     putbag:<queue>[:enc=<n>][:fmt=<name>]
//                          vkPutBag of a user bag (1 = 7, 2001 = "QNAM")
//     getbag:<queue>[:none][:conv]
//                          vkGetBag (none: Bag -2; conv: the convert
//                          option), then the bag's user items as
//                          "item <sel> int=<n>" or "item <sel> str=<text>"
//     putstr:<queue>       VKPUT of "hello" in format "VKSTR   "
//     putbe:<queue>        VKPUT of an event message in big-endian
//                          integers and CCSID 500: an integer 1 = 7 and a
//                          string 2001 = "QNAM" in EBCDIC
// Each step prints "<step> cc=<n> reason=<n>" first.  Exit 0; 1 when the
// connect fails, 2 on bad arguments.
#include <algorithm>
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

void result(const std::string& step, VKLONG cc, VKLONG reason, const std::string& more = "") {
  printf("%s cc=%d reason=%d%s\n", step.c_str(), static_cast<int>(cc), static_cast<int>(reason),
         more.c_str());
  fflush(stdout);
}


VKHOBJ openQueue(const std::string& name, VKLONG options, VKLONG* cc, VKLONG* reason) {
  VKOD od = queueDescriptor(name);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, options, &h, cc, reason);
  return h;
}

VKLONG systemItem(VKHBAG bag, VKLONG selector) {
  VKLONG v = -99, cc = 0, reason = 0;
  vkInquireInteger(bag, selector, INDEX_NONE, &v, &cc, &reason);
  return v;
}

void exec(const std::string& step, const std::vector<std::string>& words) {
  VKLONG cc = 0, reason = 0;
  VKHBAG options = BAG_HANDLE_NONE, request = BAG_HANDLE_NONE, response = BAG_HANDLE_NONE;
  VKHOBJ requestq = 0, replyq = 0;
  bool user = false, noReply = false;
  std::string escapeText;
  bool escape = false;
  VKLONG ccsid = -99;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("wait=", 0) == 0 || w == "waitstr" || w == "other") {
      // A bag that does not check selectors, so that it can hold a string
      // under an integer's selector.
      if (options == BAG_HANDLE_NONE) vkCreateBag(0, &options, &cc, &reason);
      if (w == "waitstr") vkAddString(options, SEL_WAIT_INTERVAL, 4, "5000", &cc, &reason);
      else if (w == "other") vkAddInteger(options, 7, 1, &cc, &reason);
      else vkAddInteger(options, SEL_WAIT_INTERVAL, atoi(w.c_str() + 5), &cc, &reason);
    } else if (w.rfind("escape=", 0) == 0) {
      escape = true;
      escapeText = w.substr(7);
    } else if (w == "user") {
      user = true;
    } else if (w == "noreply") {
      noReply = true;
    } else if (w.rfind("ccsid=", 0) == 0) {
      ccsid = atoi(w.c_str() + 6);
    } else if (w.rfind("own=", 0) == 0) {
      requestq = openQueue("SYSTEM.ADMIN.COMMAND.QUEUE", VKOO_OUTPUT | VKOO_INQUIRE, &cc, &reason);
      replyq = openQueue(w.substr(4), VKOO_INPUT_SHARED | VKOO_INQUIRE, &cc, &reason);
    }
  }
  vkCreateBag(user ? 0 : BAG_ADMIN, &request, &cc, &reason);
  if (escape) {
    vkAddInteger(request, 1017, 1, &cc, &reason);
    vkAddString(request, 3014, static_cast<VKLONG>(escapeText.size()), escapeText.c_str(), &cc,
                &reason);
  } else if (!user) {
    vkAddInquiry(request, 2015, &cc, &reason);
  }
  if (!noReply) vkCreateBag(BAG_ADMIN, &response, &cc, &reason);
  if (ccsid != -99) vkSetInteger(response, SYS_CCSID, INDEX_NONE, ccsid, &cc, &reason);
  const auto start = std::chrono::steady_clock::now();
  vkExecute(gHconn, escape ? 38 : 2, options, request, response, requestq, replyq, &cc, &reason);
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  VKLONG replies = -1, icc = 0, irc = 0;
  if (!noReply) vkCountItems(response, SEL_REPLY_BAG, &replies, &icc, &irc);
  char more[160];
  snprintf(more, sizeof more, " ms=%ld replies=%d ccsid=%d rcc=%d rreason=%d", ms,
           static_cast<int>(replies), static_cast<int>(systemItem(response, SYS_CCSID)),
           static_cast<int>(systemItem(response, SYS_COMP_CODE)),
           static_cast<int>(systemItem(response, SYS_REASON)));
  result(step, cc, reason, more);
  for (VKLONG i = 0; i < replies; ++i) {
    VKHBAG r = 0;
    vkInquireBag(response, SEL_REPLY_BAG, i, &r, &icc, &irc);
    VKLONG items = 0;
    vkCountItems(r, SEL_ANY_USER, &items, &icc, &irc);
    std::string text;
    char line[4096] = {};
    VKLONG length = 0, lineCcsid = 0;
    vkInquireString(r, 3014, INDEX_NONE, sizeof line - 1, line, &length, &lineCcsid, &icc, &irc);
    if (icc == VKCC_OK) {
      text = " text=" + std::string(line, static_cast<size_t>(std::min<VKLONG>(length, sizeof line - 1)));
      for (char& c : text) c = c == '\n' ? '|' : c;
    }
    printf("reply %d cc=%d reason=%d control=%d seq=%d items=%d%s\n", static_cast<int>(i),
           static_cast<int>(systemItem(r, SYS_COMP_CODE)),
           static_cast<int>(systemItem(r, SYS_REASON)),
           static_cast<int>(systemItem(r, SYS_CONTROL)),
           static_cast<int>(systemItem(r, SYS_MSG_SEQ_NUMBER)), static_cast<int>(items), text.c_str());
  }
  if (requestq != 0) {
    // The caller's queues are still its own.
    const VKLONG selector = 20;  // the queue type
    VKLONG value = 0;
    for (VKHOBJ* h : {&requestq, &replyq}) {
      VKINQ(gHconn, *h, 1, &selector, 1, &value, 0, nullptr, &icc, &irc);
      printf("own cc=%d reason=%d\n", static_cast<int>(icc), static_cast<int>(irc));
      VKCLOSE(gHconn, h, VKCO_NONE, &icc, &irc);
    }
  }
  fflush(stdout);
  for (VKHBAG* b : {&options, &request, &response})
    if (*b != BAG_HANDLE_NONE) vkDeleteBag(b, &icc, &irc);
}

void putBag(const std::string& step, const std::vector<std::string>& words) {
  VKLONG encoding = VKENC_NATIVE;
  std::string format = VKFMT_PCF;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].rfind("enc=", 0) == 0) encoding = atoi(words[i].c_str() + 4);
    if (words[i].rfind("fmt=", 0) == 0) format = words[i].substr(4);
  }
  VKLONG cc = 0, reason = 0;
  const VKHOBJ h = openQueue(words[1], VKOO_OUTPUT, &cc, &reason);
  VKHBAG bag = BAG_HANDLE_NONE;
  vkCreateBag(0, &bag, &cc, &reason);
  vkAddInteger(bag, 1, 7, &cc, &reason);
  vkAddString(bag, 2001, 4, "QNAM", &cc, &reason);
  VKMD md = messageDescriptor(format.c_str(), VKMT_DATAGRAM, encoding, 850);
  VKPMO pmo = putOptions();
  vkPutBag(gHconn, h, &md, &pmo, bag, &cc, &reason);
  result(step, cc, reason);
  VKLONG c2 = 0, r2 = 0;
  vkDeleteBag(&bag, &c2, &r2);
  VKHOBJ closing = h;
  VKCLOSE(gHconn, &closing, VKCO_NONE, &c2, &r2);
}

void getBag(const std::string& step, const std::vector<std::string>& words) {
  bool none = false, convert = false;
  for (size_t i = 2; i < words.size(); ++i) {
    none = none || words[i] == "none";
    convert = convert || words[i] == "conv";
  }
  VKLONG cc = 0, reason = 0;
  const VKHOBJ h = openQueue(words[1], VKOO_INPUT_SHARED, &cc, &reason);
  VKHBAG bag = BAG_HANDLE_NONE;
  if (!none) vkCreateBag(0, &bag, &cc, &reason);
  VKMD md = messageDescriptor("", VKMT_DATAGRAM, VKENC_NATIVE, 850);
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_NO_SYNCPOINT | (convert ? VKGMO_CONVERT : 0);
  vkGetBag(gHconn, h, &md, &gmo, bag, &cc, &reason);
  char more[64];
  snprintf(more, sizeof more, " format=%.8s ccsid=%d encoding=%d", md.Format,
           static_cast<int>(md.CodedCharSetId), static_cast<int>(md.Encoding));
  result(step, cc, reason, more);
  VKLONG icc = 0, irc = 0;
  if (!none) {
    VKLONG n = 0;
    vkCountItems(bag, SEL_ANY_USER, &n, &icc, &irc);
    for (VKLONG i = 0; i < n; ++i) {
      VKLONG selector = 0, type = 0;
      vkInquireItemInfo(bag, SEL_ANY_USER, i, &selector, &type, &icc, &irc);
      if (type == ITEM_INTEGER) {
        VKLONG v = 0;
        vkInquireInteger(bag, SEL_ANY_USER, i, &v, &icc, &irc);
        printf("item %d int=%d\n", static_cast<int>(selector), static_cast<int>(v));
      } else {
        char text[64] = {};
        VKLONG length = 0, ccsid = 0;
        vkInquireString(bag, SEL_ANY_USER, i, sizeof text - 1, text, &length, &ccsid, &icc, &irc);
        printf("item %d str=%.*s ccsid=%d\n", static_cast<int>(selector),
               static_cast<int>(length < 63 ? length : 63), text, static_cast<int>(ccsid));
      }
    }
    vkDeleteBag(&bag, &icc, &irc);
  }
  fflush(stdout);
  VKHOBJ closing = h;
  VKCLOSE(gHconn, &closing, VKCO_NONE, &icc, &irc);
}

void putRaw(const std::string& step, const std::string& queue, bool bigEndian) {
  VKLONG cc = 0, reason = 0;
  VKHOBJ h = openQueue(queue, VKOO_OUTPUT, &cc, &reason);
  std::vector<unsigned char> data;
  VKMD md = messageDescriptor(VKFMT_STRING, VKMT_DATAGRAM, VKENC_NATIVE, 850);
  if (!bigEndian) {
    data.assign({'h', 'e', 'l', 'l', 'o'});
  } else {
    md = messageDescriptor(VKFMT_EVENT, VKMT_DATAGRAM, 0x111, 500);
    const i32 words[] = {7,  36, 1, 44, 1, 1, 0, 0, 2,  // header
                         3,  16, 1, 7,                  // integer 1 = 7
                         4,  24, 2001, 0, 4};           // string 2001, 4 bytes
    for (i32 w : words) {
      const u32 v = __builtin_bswap32(static_cast<u32>(w));
      const auto* p = reinterpret_cast<const unsigned char*>(&v);
      data.insert(data.end(), p, p + 4);
    }
    data.insert(data.end(), {0xD8, 0xD5, 0xC1, 0xD4});  // "QNAM" in CCSID 500
  }
  VKPMO pmo = putOptions();
  VKPUT(gHconn, h, &md, &pmo, static_cast<VKLONG>(data.size()), data.data(), &cc, &reason);
  result(step, cc, reason);
  VKLONG c2 = 0, r2 = 0;
  VKCLOSE(gHconn, &h, VKCO_NONE, &c2, &r2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  VKLONG cc = 0, reason = 0;
  VKCONN(padded(argv[1]).c_str(), &gHconn, &cc, &reason);
  result("conn", cc, reason);
  if (cc == VKCC_FAILED) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const std::vector<std::string> w = split(step);
    if (w[0] == "exec") {
      exec(step, w);
    } else if (w[0] == "open" && w.size() == 2) {
      VKHOBJ h = openQueue(w[1], VKOO_INQUIRE, &cc, &reason);
      result(step, cc, reason);
      if (cc != VKCC_FAILED) VKCLOSE(gHconn, &h, VKCO_NONE, &cc, &reason);
    } else if (w[0] == "opprocs" && w.size() == 2) {
      VKHOBJ h = openQueue(w[1], VKOO_INQUIRE, &cc, &reason);
      const VKLONG selector = 18;
      VKLONG count = -1;
      if (cc != VKCC_FAILED) VKINQ(gHconn, h, 1, &selector, 1, &count, 0, nullptr, &cc, &reason);
      result(step, cc, reason, " count=" + std::to_string(count));
      VKLONG c2 = 0, r2 = 0;
      VKCLOSE(gHconn, &h, VKCO_NONE, &c2, &r2);
    } else if (w[0] == "putbag" && w.size() >= 2) {
      putBag(step, w);
    } else if (w[0] == "getbag" && w.size() >= 2) {
      getBag(step, w);
    } else if ((w[0] == "putstr" || w[0] == "putbe") && w.size() == 2) {
      putRaw(step, w[1], w[0] == "putbe");
    } else {
      return 2;
    }
  }
  VKDISC(&gHconn, &cc, &reason);
  return 0;
}
