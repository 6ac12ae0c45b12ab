// A stand-in for the far end of indirect mode: it holds a command queue
// open for input and answers each request on its ReplyToQ, with the
// CorrelId the request's MsgId.
//
//   escserver <queue manager> <mode> [requests=<n>]
//
// Modes:
//   serve        each request run by the command processors in this process
//                (the dispatcher), its responses put as a command server
//                puts them; a command that ends with a reason (3008 after
//                its error responses) gets a closing response with it,
//                Control 1
//   behind       as serve, but each request is answered only when the next
//                one has arrived (the last one never): it is run when it
//                arrives, its responses kept on a queue of the server's
//                own, and those go out as soon as the next one comes, so
//                that the command's own work (a define's forced writes)
//                does not decide how late they are
//   malformed    replies that cannot be read: a text past its data, a
//                negative ParameterCount, 10 KB of text in a 100-byte
//                message; then one good escape response, the last
//   mainframe:<reason>:...  reads "SYSTEM.COMMAND.INPUT": for each reason
//                a batch of a "VKCMD1  " count reply (count 2, return code
//                0, the reason) and one text line "BATCH <i>: <text>"
// It prints "ready" once it holds the queue, for each request "request
// format=<8> command=<n> user=<name> replyto=<name>", and "end" after the
// requests (unlimited unless given; a get that waits 60 s in vain ends it
// too).  Exit 0, 1 on a failed verb, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appsupport.h"
#include "vksc.h"

namespace {

VKHCONN gHconn = VKHC_UNUSABLE_HCONN;

void put32(std::vector<unsigned char>& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }

struct Request {
  VKMD md;
  std::vector<unsigned char> data;
};

bool putReply(const Request& r, const void* data, size_t length, const char* format) {
  VKOD od = queueDescriptor("");
  memcpy(od.ObjectName, r.md.ReplyToQ, 48);
  VKMD md = messageDescriptor(format, VKMT_REPLY, VKENC_NATIVE, VKCCSI_Q_MGR);
  memcpy(md.CorrelId, r.md.MsgId, 24);
  VKPMO pmo = putOptions();
  VKLONG cc = 0, reason = 0;
  VKPUT1(gHconn, &od, &md, &pmo, static_cast<VKLONG>(length), data, &cc, &reason);
  return verb("put1", cc, reason);
}

// The request run as a command server runs it, its responses put to its
// reply queue or, given one, to that queue instead.
bool serve(Request& r, VKHOBJ into = VKHO_UNUSABLE_HOBJ) {
  std::vector<unsigned char> reply(16384), command(16384);
  std::vector<char> text(16384);
  memcpy(command.data(), r.data.data(), std::min(r.data.size(), command.size()));
  VKMD replyMd = messageDescriptor("VKADMIN ", VKMT_REPLY, VKENC_NATIVE, VKCCSI_Q_MGR);
  memcpy(replyMd.CorrelId, r.md.MsgId, 24);
  VKPMO pmo = putOptions();
  VKOD od = queueDescriptor("");
  memcpy(od.ObjectName, r.md.ReplyToQ, 48);
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = gHconn;
  VKLONG cc = 0, reason = 0;
  if (into != VKHO_UNUSABLE_HOBJ) {
    ctx.ReplyQHobj = into;
  } else {
    VKOPEN(gHconn, &od, VKOO_OUTPUT, &ctx.ReplyQHobj, &cc, &reason);
    if (!verb("open reply", cc, reason)) return false;
  }
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pRequestMsgDesc = &r.md;
  ctx.ReplySeqNumber = 1;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = text.data();
  ctx.pCommandBuffer = command.data();
  ctx.BufferLength = 16384;
  const int32_t result = uscRunIt(&ctx, static_cast<int32_t>(std::min(r.data.size(), command.size())));
  if (result != 0) {
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(&ctx, VKCC_FAILED, result, 0, 0, VKCFC_LAST, &putReason, &second);
  }
  if (into == VKHO_UNUSABLE_HOBJ) VKCLOSE(gHconn, &ctx.ReplyQHobj, VKCO_NONE, &cc, &reason);
  return true;
}

// "behind": the queue that keeps the held request's responses, a temporary
// dynamic queue of the server's own.
VKHOBJ gHold = VKHO_UNUSABLE_HOBJ;

bool openHold() {
  VKOD od = queueDescriptor("SYSTEM.DEFAULT.MODEL.QUEUE");
  memcpy(od.DynamicQName, padded("ESCHOLD.*").data(), 48);
  VKLONG cc = 0, reason = 0;
  VKOPEN(gHconn, &od, VKOO_INPUT_EXCLUSIVE | VKOO_OUTPUT, &gHold, &cc, &reason);
  return verb("open hold", cc, reason);
}

// The held responses, in their order, to the held request's reply queue.
bool release(const Request& r) {
  std::vector<unsigned char> data(16384);
  for (;;) {
    VKMD md = messageDescriptor("", VKMT_REPLY, VKENC_NATIVE, VKCCSI_Q_MGR);
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_NO_SYNCPOINT;  // no wait: what is held is there
    VKLONG length = 0, cc = 0, reason = 0;
    VKGET(gHconn, gHold, &md, &gmo, static_cast<VKLONG>(data.size()), data.data(), &length, &cc,
          &reason);
    if (cc == VKCC_FAILED && reason == VKRC_NO_MSG_AVAILABLE) return true;
    if (!verb("get held", cc, reason)) return false;
    const std::string format(md.Format, 8);
    if (!putReply(r, data.data(), static_cast<size_t>(length), format.c_str())) return false;
  }
}

std::vector<unsigned char> escapeReply(int32_t seq, int32_t control, const std::string& s) {
  const size_t rounded = (s.size() + 3) & ~size_t{3};
  std::vector<unsigned char> b(72 + rounded, 0);
  const int32_t header[] = {VKCFT_RESPONSE, 36, 1, 38, seq, control, 0, 0, 2};
  memcpy(b.data(), header, 36);
  const int32_t type[] = {VKCFT_INTEGER, 16, 1017, 1};
  memcpy(b.data() + 36, type, 16);
  const int32_t textParm[] = {VKCFT_STRING, static_cast<int32_t>(20 + rounded), 3014, 0,
                              static_cast<int32_t>(s.size())};
  memcpy(b.data() + 52, textParm, 20);
  memcpy(b.data() + 72, s.data(), s.size());
  return b;
}

bool malformed(const Request& r) {
  std::vector<unsigned char> past = escapeReply(1, 0, "ABCD");
  put32(past, 68, 9000);
  std::vector<unsigned char> negative = escapeReply(2, 0, "ABCD");
  put32(negative, 32, -1);
  std::vector<unsigned char> big = escapeReply(3, 0, "ABCD");
  put32(big, 56, 10260);
  put32(big, 68, 10240);
  big.resize(100, 'Z');
  for (const auto* m : {&past, &negative, &big}) {
    if (!putReply(r, m->data(), m->size(), "VKADMIN ")) return false;
  }
  const std::vector<unsigned char> last = escapeReply(4, 1, "MALFORMED DONE");
  return putReply(r, last.data(), last.size(), "VKADMIN ");
}

bool mainframe(const Request& r, const std::vector<std::string>& reasons) {
  const std::string textIn(r.data.begin(), r.data.end());
  for (size_t i = 0; i < reasons.size(); ++i) {
    std::string count(60, ' ');
    char field[16];
    count.replace(0, 8, "CSQN205I");
    count.replace(11, 6, "COUNT=");
    count.replace(18, 1, "2");
    count.replace(28, 7, "RETURN=");
    count.replace(35, 8, "00000000");
    count.replace(45, 7, "REASON=");
    snprintf(field, sizeof field, "%08X", static_cast<unsigned>(atoi(reasons[i].c_str())));
    count.replace(52, 8, field);
    if (!putReply(r, count.data(), count.size(), "VKCMD1  ")) return false;
    const std::string line = "BATCH " + std::to_string(i + 1) + ": " + textIn;
    if (!putReply(r, line.data(), line.size(), "VKSTR   ")) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  long requests = -1;
  if (argc > 3 && strncmp(argv[3], "requests=", 9) == 0) requests = atol(argv[3] + 9);
  const bool isMainframe = mode.rfind("mainframe:", 0) == 0;
  std::vector<std::string> reasons;
  if (isMainframe) {
    reasons = split(mode);  // mainframe, then the reasons
    reasons.erase(reasons.begin());
  } else if (mode != "serve" && mode != "behind" && mode != "malformed") {
    return 2;
  }
  const std::string qm = padded(argv[1]);
  VKLONG cc = 0, reason = 0;
  VKCONN(qm.c_str(), &gHconn, &cc, &reason);
  if (!verb("conn", cc, reason)) return 1;
  VKOD od = queueDescriptor(isMainframe ? "SYSTEM.COMMAND.INPUT" : "SYSTEM.ADMIN.COMMAND.QUEUE");
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKOPEN(gHconn, &od, VKOO_INPUT_SHARED, &hobj, &cc, &reason);
  if (!verb("open", cc, reason)) return 1;
  if (mode == "behind" && !openHold()) return 1;
  printf("ready\n");
  fflush(stdout);

  std::vector<Request> held;
  std::vector<unsigned char> in(65536);
  for (long n = 0; requests < 0 || n < requests; ++n) {
    Request r;
    memset(&r.md, 0, sizeof r.md);
    memcpy(r.md.StrucId, "MD  ", 4);
    r.md.Version = VKMD_VERSION_2;
    r.md.Encoding = VKENC_NATIVE;
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT | VKGMO_CONVERT;
    gmo.WaitInterval = 60000;
    VKLONG length = 0;
    VKGET(gHconn, hobj, &r.md, &gmo, static_cast<VKLONG>(in.size()), in.data(), &length, &cc,
          &reason);
    if (cc == VKCC_FAILED && reason == VKRC_NO_MSG_AVAILABLE) break;
    if (!verb("get", cc, reason)) return 1;
    r.data.assign(in.begin(), in.begin() + std::min<VKLONG>(length, static_cast<VKLONG>(in.size())));
    int32_t command = -1;
    if (r.data.size() >= 36) memcpy(&command, r.data.data() + 12, 4);
    std::string replyTo(r.md.ReplyToQ, 48), user(r.md.UserIdentifier, 12);
    replyTo.erase(replyTo.find_last_not_of(' ') + 1);
    user.erase(user.find_last_not_of(' ') + 1);
    printf("request format=%.8s command=%d user=%s replyto=%s\n", r.md.Format, command, user.c_str(),
           replyTo.c_str());
    fflush(stdout);
    bool ok = true;
    if (isMainframe) {
      ok = mainframe(r, reasons);
    } else if (mode == "malformed") {
      ok = malformed(r);
    } else if (mode == "behind") {
      if (!held.empty()) ok = release(held.back());
      ok = ok && serve(r, gHold);
      held.assign(1, r);
    } else {
      ok = serve(r);
    }
    if (!ok) return 1;
  }
  VKCLOSE(gHconn, &hobj, VKCO_NONE, &cc, &reason);
  VKDISC(&gHconn, &cc, &reason);
  printf("end\n");
  return 0;
}
