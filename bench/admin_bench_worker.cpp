// A worker of bench/admin_bench: connected to the queue manager through its
// agent (or the fast path), it defines local queues BQ.<i> with REPLACE and
// three attributes when told, either through the service-provider define
// or as the command text through the command runner, its text written to
// a null stream.
//
//   admin_bench_worker <queue manager> <spi|text|list|display> <standard|fastpath>
//
// It connects, prints "ready" (or "fail conn <reason>"), and then for each
// line "<n>" on its input makes n definitions and prints "done" (or "fail
// <what> <reason>").  The modes list and display first make sure the
// thousand local queues BQ.0 .. BQ.999 exist; a line "<n>" then asks for
// n inquiries of all of them: the kernel's part alone (list: the object
// list of BQ.*, each name inquired with the local queues' 44 attributes,
// the list deleted), or DISPLAY QUEUE(BQ.*) ALL through the command runner
// (display).
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchconnect.h"
#include "lpi.h"
#include "vkapi.h"
#include "vksc.h"

namespace {

void blank(char* field, const std::string& s, size_t n) {
  memset(field, ' ', n);
  memcpy(field, s.data(), std::min(s.size(), n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool text = std::string(argv[2]) == "text";
  const bool fast = std::string(argv[3]) == "fastpath";
  if (!fast) setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, reason = 0;
  if (!vkmbench::connectWaiting(argv[1], &hconn, &reason, fast)) {
    printf("fail conn %d\n", static_cast<int>(reason));
    return 1;
  }
  char user[12];
  const struct passwd* pw = getpwuid(geteuid());
  blank(user, pw != nullptr ? pw->pw_name : "", sizeof user);

  // The command runner's context, as the script runner builds it.
  std::vector<unsigned char> command(16384), reply(16384);
  std::vector<char> lines(16384), textBuffer(16384);
  VKMD replyMd, requestMd;
  memset(&replyMd, 0, sizeof replyMd);
  memset(&requestMd, 0, sizeof requestMd);
  memcpy(requestMd.UserIdentifier, user, sizeof user);
  UscScriptRequest request;
  memset(&request, 0, sizeof request);
  memcpy(request.StrucId, "uENV", 4);
  request.Version = 1;
  request.ReportStream = fopen("/dev/null", "w");
  request.ContinueFlag = 1;
  request.CommandQHobj = request.ReplyQueueHobj = -1;
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = hconn;
  ctx.Flags = PCMF_SCRIPT | PCMF_TEXT_REPLIES;
  ctx.pScriptRequest = &request;
  ctx.BufferLength = 16384;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.pCommandBuffer = command.data();
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = lines.data();
  ctx.ReplySeqNumber = 1;

  auto selector = [&](i32 type, const std::string& name) {
    LOS los;
    memset(&los, 0, sizeof los);
    memcpy(los.StrucId, "LOS ", 4);
    los.Version = lpiLOS_VERSION_1;
    los.ObjectType = type;
    blank(los.ObjectName, name, sizeof los.ObjectName);
    memcpy(los.UserIdentifier, user, sizeof user);
    return los;
  };
  const bool inquiry = std::string(argv[2]) == "list" || std::string(argv[2]) == "display";
  for (int i = 0; inquiry && i < 1000; ++i) {
    LOS los = selector(lpiOT_LOCAL_Q, "BQ." + std::to_string(i));
    VKLONG errors[1] = {};
    lpiSPIDefine(hconn, 1, &los, "SYSTEM.DEFAULT.LOCAL.QUEUE", 0, nullptr, 0, nullptr, 0, nullptr,
                 errors, &cc, &reason);
    if (cc == VKCC_FAILED) {
      printf("fail define %d\n", static_cast<int>(reason));
      return 1;
    }
  }
  // The kernel's part of one inquiry of every queue BQ.*.
  auto listAll = [&]() {
    LOS list = selector(lpiOT_OBJECT_LIST, "admin_bench");
    const VKLONG defineSelectors[] = {1, 2001};
    const VKLONG type[] = {lpiOT_LOCAL_Q};
    char pattern[48], like[49];
    blank(pattern, "BQ.*", sizeof pattern);
    blank(like, "", 48);
    like[48] = '\0';
    VKLONG errors[2] = {};
    lpiSPIDefine(hconn, 0, &list, like, 2, defineSelectors, 1, type, 48, pattern, errors, &cc,
                 &reason);
    if (cc == VKCC_FAILED) return false;
    const VKLONG countSelector[] = {2};
    VKLONG count = 0;
    lpiSPIInq1(hconn, &list, 1, countSelector, 1, &count, 0, nullptr, &cc, &reason);
    std::vector<char> names(static_cast<size_t>(count > 0 ? count : 0) * 48 + 1);
    const VKLONG namesSelector[] = {2001};
    lpiSPIInq1(hconn, &list, 1, namesSelector, 0, nullptr, count * 48, names.data(), &cc, &reason);
    static const VKLONG table[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027,
                                   2028, 9,    10,   6,    5,    15,   13,   22,   23,   4,    8,
                                   16,   21,   12,   24,   28,   29,   26,   40,   41,   42,   43,
                                   44,   54,   46,   34,   7,    20,   45,   61,   17,   18,   3};
    VKLONG ints[32];
    char chars[456];
    bool ok = count == 1000;
    for (VKLONG i = 0; i < count; ++i) {
      LOS q = selector(lpiOT_Q, std::string(names.data() + i * 48, 48));
      lpiSPIInq1(hconn, &q, 44, table, 32, ints, sizeof chars, chars, &cc, &reason);
      ok = ok && cc != VKCC_FAILED;
    }
    lpiSPIDelete(hconn, &list, 0, &cc, &reason);
    return ok;
  };

  printf("ready\n");
  fflush(stdout);
  char line[64];
  long next = 0;
  while (fgets(line, sizeof line, stdin) != nullptr) {
    const long n = atol(line);
    bool ok = true;
    for (long i = 0; i < n && ok; ++i, ++next) {
      const std::string name = "BQ." + std::to_string(next % 1000);
      if (std::string(argv[2]) == "list") {
        if (!listAll()) {
          printf("fail list %d\n", static_cast<int>(reason));
          ok = false;
        }
      } else if (std::string(argv[2]) == "display") {
        snprintf(textBuffer.data(), textBuffer.size(), "DISPLAY QUEUE(BQ.*) ALL");
        const int32_t rc = uscRunCommand(&ctx, textBuffer.data());
        if (rc != 0) {
          printf("fail display %d\n", rc);
          ok = false;
        }
      } else if (text) {
        std::string t = "DEFINE QLOCAL(" + name + ") REPLACE MAXDEPTH(10) MAXMSGL(4096) DESCR('b')";
        snprintf(textBuffer.data(), textBuffer.size(), "%s", t.c_str());
        const int32_t rc = uscRunCommand(&ctx, textBuffer.data());
        if (rc != 0) {
          printf("fail text %d\n", rc);
          ok = false;
        }
      } else {
        LOS los;
        memset(&los, 0, sizeof los);
        memcpy(los.StrucId, "LOS ", 4);
        los.Version = lpiLOS_VERSION_1;
        los.ObjectType = lpiOT_LOCAL_Q;
        blank(los.ObjectName, name, sizeof los.ObjectName);
        memcpy(los.UserIdentifier, user, sizeof user);
        const VKLONG selectors[] = {15, 13, 2013};
        const VKLONG ints[] = {10, 4096};
        char chars[64];
        blank(chars, "b", sizeof chars);
        VKLONG errors[3] = {};
        lpiSPIDefine(hconn, 1, &los, "SYSTEM.DEFAULT.LOCAL.QUEUE", 3, selectors, 2, ints, 64, chars,
                     errors, &cc, &reason);
        if (cc == VKCC_FAILED) {
          printf("fail define %d\n", static_cast<int>(reason));
          ok = false;
        }
      }
    }
    if (ok) printf("done\n");
    fflush(stdout);
  }
  VKDISC(&hconn, &cc, &reason);
  return 0;
}
