// Commands of the command language run against a queue manager that
// qmexecctl runs, as the script runner runs them: each text is parsed,
// dispatched to its processor and answered as text on standard output.
// Objects are made beforehand through the service-provider entries.
//
//   pcmrun <queue manager> <step>...
//
// Steps, in order:
//   conn                 lpiSPIVKConnect with the library's template
//   disc                 VKDISC
//   def:TYPE:NAME[:LIKE] define an object of LOS type TYPE (hex), like LIKE
//   alias:NAME:TARGET    define an alias queue of TARGET, every attribute given
//   proc:NAME:APPLICID   define a process, every attribute given
//   nl:NAME:N1,N2,...    define a namelist holding the names
//   del:TYPE:NAME        delete an object
//   cmd:TEXT             run the command text; its report lines follow
//   many:N:PREFIX:LIKE   define local queues PREFIX0000 .. like LIKE
//   time:N:TEXT          run the command text N times, its report to
//                        /dev/null: "time us=<per run>"
//   timebase:N:PATTERN   N times what the inquiry of every local queue
//                        that PATTERN matches costs the kernel: the
//                        object list defined, counted and read, every name
//                        inquired with the local queues' 44 attributes,
//                        the list deleted: "timebase us=<per run> names=<n>"
// Every step but cmd prints "<step> cc=<n> reason=<n>"; cmd prints
// "---- <step>", the report, then "<step> rc=<n>".
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appsupport.h"
#include "lpi.h"
#include "vksc.h"
#include "zst.h"

namespace {

std::string qmName;
VKHCONN hconn = VKHC_UNUSABLE_HCONN;

void report(const std::string& step, VKLONG cc, VKLONG reason) {
  printf("%s cc=%d reason=%d\n", step.c_str(), cc, reason);
  fflush(stdout);
}

LOS los(i32 type, const std::string& name) {
  LOS l{};
  memcpy(l.StrucId, "LOS ", 4);
  l.Version = lpiLOS_VERSION_1;
  l.ObjectType = type;
  memcpy(l.ObjectName, padded(name).data(), 48);
  memset(l.UserIdentifier, ' ', sizeof l.UserIdentifier);
  return l;
}

FILE* reportStream = stdout;

int runCommand(const std::string& text) {
  static std::vector<unsigned char> reply(16384), command(16384);
  static std::vector<char> textBuffer(16384);
  VKMD replyMd{}, requestMd{};
  VKPMO pmo{};
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  UscScriptRequest request;
  memset(&request, 0, sizeof request);
  memcpy(request.StrucId, "uENV", 4);
  request.Version = 1;
  request.ContinueFlag = 1;
  request.ReportStream = reportStream;
  request.CommandQHobj = -1;
  request.ReplyQueueHobj = -1;
  snprintf(request.QMgrName, sizeof request.QMgrName, "%s", qmName.c_str());
  memset(requestMd.UserIdentifier, ' ', sizeof requestMd.UserIdentifier);
  ctx.Hconn = hconn;
  ctx.ReplyQHobj = -1;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.ReplySeqNumber = 1;
  ctx.Flags = PCMF_SCRIPT | PCMF_TEXT_REPLIES;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = textBuffer.data();
  ctx.pCommandBuffer = command.data();
  ctx.BufferLength = 16384;
  ctx.pScriptRequest = &request;
  snprintf(ctx.QMgrName, sizeof ctx.QMgrName, "%s", qmName.c_str());
  std::string copy = text;
  const int rc = uscRunCommand(&ctx, copy.data());
  fflush(stdout);
  return rc;
}

// The kernel's part of one inquiry of local queues.
long inquireAll(const std::string& pattern) {
  LOS list = los(lpiOT_OBJECT_LIST, "pcmrunList");
  const VKLONG defineSelectors[] = {1, 2001};
  const VKLONG type[] = {lpiOT_LOCAL_Q};
  VKLONG errors[2] = {}, cc = 0, rc = 0;
  lpiSPIDefine(hconn, 0, &list, padded("").c_str(), 2, defineSelectors, 1, type, 48,
               padded(pattern).c_str(), errors, &cc, &rc);
  if (cc == 2) return -1;
  const VKLONG countSelector[] = {2};
  VKLONG count = 0;
  lpiSPIInq1(hconn, &list, 1, countSelector, 1, &count, 0, nullptr, &cc, &rc);
  std::vector<char> names(static_cast<size_t>(count) * 48 + 1);
  const VKLONG namesSelector[] = {2001};
  lpiSPIInq1(hconn, &list, 1, namesSelector, 0, nullptr, count * 48, names.data(), &cc, &rc);
  static const VKLONG table[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027,
                                 2028, 9,    10,   6,    5,    15,   13,   22,   23,   4,    8,
                                 16,   21,   12,   24,   28,   29,   26,   40,   41,   42,   43,
                                 44,   54,   46,   34,   7,    20,   45,   61,   17,   18,   3};
  VKLONG ints[32];
  char chars[456];
  for (VKLONG i = 0; i < count; ++i) {
    LOS q = los(lpiOT_Q, std::string(names.data() + i * 48, 48));
    lpiSPIInq1(hconn, &q, 44, table, 32, ints, sizeof chars, chars, &cc, &rc);
  }
  lpiSPIDelete(hconn, &list, 0, &cc, &rc);
  return count;
}

void step(const std::string& s) {
  const std::vector<std::string> a = split(s);
  const std::string& v = a[0];
  VKLONG cc = 0, reason = 0;
  if (v == "conn") {
    LCNO lcno = zstLCNOTemplate;
    for (int tries = 0; tries < 10; ++tries) {
      lpiSPIVKConnect(qmName.c_str(), &lcno, nullptr, &hconn, &cc, &reason);
      if (reason != VKRC_Q_MGR_NOT_AVAILABLE) break;
      sleep(1);
    }
    report(s, cc, reason);
  } else if (v == "disc") {
    VKDISC(&hconn, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "def" && a.size() >= 3) {
    LOS l = los(static_cast<i32>(strtol(a[1].c_str(), nullptr, 16)), a[2]);
    VKLONG errors[1] = {0};
    lpiSPIDefine(hconn, 0, &l, padded(a.size() > 3 ? a[3] : "").c_str(), 0, nullptr, 0, nullptr,
                 0, nullptr, errors, &cc, &reason);
    report(s, cc, reason);
  } else if ((v == "alias" || v == "proc" || v == "nl") && a.size() == 3) {
    // Every attribute the kind needs: integers, then the character values
    // at their widths in the order of their selectors.
    std::vector<VKLONG> selectors, ints;
    std::string chars;
    auto integer = [&](VKLONG id, VKLONG value) {
      selectors.push_back(id);
      ints.push_back(value);
    };
    auto text = [&](VKLONG id, const std::string& value, size_t width) {
      selectors.push_back(id);
      chars += padded(value, width);
    };
    LOS l{};
    if (v == "alias") {
      l = los(lpiOT_ALIAS_Q, a[1]);
      for (auto [id, value] : {std::pair<VKLONG, VKLONG>{5, 0}, {6, 0}, {9, 0}, {10, 0}, {45, 1},
                               {61, 0}}) {
        integer(id, value);
      }
      text(2002, a[2], 48);
      text(2013, "an alias", 64);
      text(2029, "", 48);
      text(2030, "", 48);
    } else if (v == "proc") {
      l = los(lpiOT_PROCESS, a[1]);
      integer(1, 6);
      text(2001, a[2], 256);
      text(2007, "", 128);
      text(2011, "a process", 64);
      text(2021, "", 128);
    } else {
      l = los(lpiOT_NAMELIST, a[1]);
      text(2009, "a namelist", 64);
      std::vector<std::string> names;
      for (size_t at = 0; at <= a[2].size();) {
        const size_t comma = a[2].find(',', at);
        names.push_back(a[2].substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      // The names as a command message's area carries them: count, width,
      // then the names.
      selectors.push_back(2020);
      std::string area(8, '\0');
      const i32 count = static_cast<i32>(names.size()), width = 48;
      memcpy(area.data(), &count, 4);
      memcpy(area.data() + 4, &width, 4);
      for (const std::string& n : names) area += padded(n);
      chars += area;
    }
    std::vector<VKLONG> errors(selectors.size(), 0);
    lpiSPIDefine(hconn, 0, &l, padded("").c_str(), static_cast<VKLONG>(selectors.size()),
                 selectors.data(), static_cast<VKLONG>(ints.size()), ints.data(),
                 static_cast<VKLONG>(chars.size()), chars.data(), errors.data(), &cc, &reason);
    report(s, cc, reason);
    for (size_t i = 0; i < errors.size(); ++i) {
      if (errors[i] != 0) printf("%s error %d=%d\n", s.c_str(), selectors[i], errors[i]);
    }
  } else if (v == "many" && a.size() == 4) {
    const int n = atoi(a[1].c_str());
    int made = 0;
    for (int i = 0; i < n; ++i) {
      char name[49];
      snprintf(name, sizeof name, "%s%04d", a[2].c_str(), i);
      LOS l = los(lpiOT_LOCAL_Q, name);
      VKLONG errors[1] = {0};
      lpiSPIDefine(hconn, 0, &l, padded(a[3]).c_str(), 0, nullptr, 0, nullptr, 0, nullptr, errors,
                   &cc, &reason);
      made += cc == 0 ? 1 : 0;
    }
    printf("%s made=%d\n", s.c_str(), made);
  } else if ((v == "time" || v == "timebase") && a.size() >= 3) {
    const int n = atoi(a[1].c_str());
    const std::string rest = s.substr(v.size() + a[1].size() + 2);
    reportStream = fopen("/dev/null", "w");
    long names = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) names = v == "time" ? runCommand(rest) : inquireAll(rest);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start).count();
    fclose(reportStream);
    reportStream = stdout;
    printf("%s us=%ld names=%ld\n", v.c_str(), static_cast<long>(us / (n > 0 ? n : 1)), names);
  } else if (v == "del" && a.size() == 3) {
    LOS l = los(static_cast<i32>(strtol(a[1].c_str(), nullptr, 16)), a[2]);
    lpiSPIDelete(hconn, &l, 0, &cc, &reason);
    report(s, cc, reason);
  } else if (v == "cmd" && a.size() >= 2) {
    std::string text = s.substr(4);
    printf("---- %s\n", s.c_str());
    fflush(stdout);
    const int rc = runCommand(text);
    printf("%s rc=%d\n", s.c_str(), rc);
    fflush(stdout);
  } else {
    printf("%s unknown\n", s.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qmName = argv[1];
  for (int i = 2; i < argc; ++i) step(argv[i]);
  return 0;
}
