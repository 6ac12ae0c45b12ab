// A program that runs command messages as a command server does: its
// context puts every response to a real reply queue (no text replies), and
// the program then reads back what arrived there and on a second queue.
//
//   pcmapp <queue manager> <reply queue> <step>...
//
// Steps:
//   create:Q:TYPE    create queue Q of the type (one parameter besides)
//   delete2:Q        delete Q with queue type 9 and purge 2 (two refusals)
//   delete:Q         delete Q
//   get:Q            every message on Q, one line each
//   pcf:CODE[:PARM]... run command CODE with the parameters given: sID=TEXT a
//                    string, iID=N an integer, lID=N/N/... an integer list,
//                    n=N the ParameterCount (counted otherwise)
//   many:N:PREFIX    create local queues PREFIX000 .. (one line: made=<n>)
//   put:Q:N          put N messages to Q
// Each command prints "run <step> result=<n>"; each message got prints
// "msg <queue> format=<8 chars> type=<n> command=<n> seq=<n> control=<n>
// cc=<n> reason=<n> count=<n> [id=value]..." for a response (behind a
// dead-letter header: "dlh reason=<n> dest=<name>" first), then "end <queue>".
// A string parameter shows as " s<id>=<text>", a string list as
// " sl<id>=<count>/<width>/<StrucLength>" and then its items as
// " [<item>]", an integer list as " il<id>=<count>", and the length of a
// response holding a list as " length=<n>".
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vkapi.h"
#include "vksc.h"

namespace {

VKHCONN hconn = VKHC_UNUSABLE_HCONN;

void put32(std::vector<unsigned char>& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }
int32_t get32(const unsigned char* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

std::string padded(const std::string& s, size_t n = 48) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

struct Message {
  std::vector<unsigned char> b = std::vector<unsigned char>(36, 0);
  int32_t count = 0;
  explicit Message(int32_t command) {
    const int32_t header[9] = {VKCFT_COMMAND, 36, 1, command, 1, 1, 0, 0, 0};
    memcpy(b.data(), header, 36);
  }
  Message& integer(int32_t id, int32_t value) {
    const size_t at = b.size();
    b.resize(at + 16);
    put32(b, at, VKCFT_INTEGER);
    put32(b, at + 4, 16);
    put32(b, at + 8, id);
    put32(b, at + 12, value);
    put32(b, 32, ++count);
    return *this;
  }
  Message& intList(int32_t id, const std::vector<int32_t>& values) {
    const size_t at = b.size();
    b.resize(at + 16 + 4 * values.size());
    put32(b, at, VKCFT_INTEGER_LIST);
    put32(b, at + 4, static_cast<int32_t>(16 + 4 * values.size()));
    put32(b, at + 8, id);
    put32(b, at + 12, static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) put32(b, at + 16 + 4 * i, values[i]);
    put32(b, 32, ++count);
    return *this;
  }
  Message& string(int32_t id, const std::string& s) {
    const size_t at = b.size();
    const size_t rounded = (s.size() + 3) & ~size_t{3};
    b.resize(at + 20 + rounded, 0);
    put32(b, at, VKCFT_STRING);
    put32(b, at + 4, static_cast<int32_t>(20 + rounded));
    put32(b, at + 8, id);
    put32(b, at + 16, static_cast<int32_t>(s.size()));
    memcpy(b.data() + at + 20, s.data(), s.size());
    put32(b, 32, ++count);
    return *this;
  }
};

VKHOBJ openQueue(const std::string& name, VKLONG options) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = VKOT_Q;
  memcpy(od.ObjectName, padded(name).data(), 48);
  memset(od.ObjectQMgrName, ' ', 48);
  memset(od.DynamicQName, ' ', 48);
  memset(od.AlternateUserId, ' ', 12);
  VKHOBJ h = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, rc = 0;
  VKOPEN(hconn, &od, options, &h, &cc, &rc);
  if (cc == VKCC_FAILED) printf("open %s cc=%d reason=%d\n", name.c_str(), cc, rc);
  return h;
}

void descriptor(VKMD* md) {
  memset(md, 0, sizeof *md);
  memcpy(md->StrucId, "MD  ", 4);
  md->Version = 2;
  md->MsgType = 2;
  md->Expiry = -1;
  md->Encoding = 546;
  memcpy(md->Format, "VKADMIN ", 8);
  md->Priority = -1;
  md->Persistence = 0;
  memset(md->ReplyToQ, ' ', 48);
  memset(md->ReplyToQMgr, ' ', 48);
  memset(md->UserIdentifier, ' ', 12);
  md->MsgSeqNumber = 1;
  md->OriginalLength = -1;
}

void run(const std::string& step, const std::string& replyQ, const Message& m) {
  static std::vector<unsigned char> command(16384), reply(16384);
  static std::vector<char> text(16384);
  VKMD replyMd, requestMd;
  descriptor(&replyMd);
  descriptor(&requestMd);
  memcpy(requestMd.ReplyToQ, padded(replyQ).data(), 48);
  const struct passwd* pw = getpwuid(geteuid());
  if (pw != nullptr) memcpy(requestMd.UserIdentifier, pw->pw_name, std::min<size_t>(strlen(pw->pw_name), 12));
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = 1;
  pmo.Options = 0x4 | 0x40;  // no syncpoint, a new message identifier
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = hconn;
  ctx.ReplyQHobj = openQueue(replyQ, 16);
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.ReplySeqNumber = 1;
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = text.data();
  ctx.pCommandBuffer = command.data();
  ctx.BufferLength = 16384;
  memcpy(command.data(), m.b.data(), m.b.size());
  const int32_t result = uscRunIt(&ctx, static_cast<int32_t>(m.b.size()));
  printf("run %s result=%d\n", step.c_str(), result);
  VKLONG cc = 0, rc = 0;
  VKCLOSE(hconn, &ctx.ReplyQHobj, 0, &cc, &rc);
}

// A local queue made through the processor, its responses dropped.
bool quietCreate(const std::string& name) {
  static std::vector<unsigned char> command(16384), reply(16384);
  static std::vector<char> text(16384);
  Message m(VKCMD_CREATE_Q);
  m.string(VKP_QUEUE, padded(name)).integer(VKP_QTYPE, 1);
  VKMD replyMd, requestMd;
  descriptor(&replyMd);
  descriptor(&requestMd);
  const struct passwd* pw = getpwuid(geteuid());
  if (pw != nullptr) memcpy(requestMd.UserIdentifier, pw->pw_name, std::min<size_t>(strlen(pw->pw_name), 12));
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = hconn;
  ctx.ReplyQHobj = -1;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.ReplySeqNumber = 1;
  ctx.Flags = PCMF_SCRIPT;  // no put for the closing response
  ctx.pReplyBuffer = reply.data();
  ctx.pTextBuffer = text.data();
  ctx.pCommandBuffer = command.data();
  ctx.BufferLength = 16384;
  memcpy(command.data(), m.b.data(), m.b.size());
  int32_t cc = 0, reason = 0;
  pcmCreateQ(&ctx, static_cast<int32_t>(m.b.size()), reinterpret_cast<PcfHeader*>(command.data()), &cc,
             &reason);
  return cc == VKCC_OK;
}

void getAll(const std::string& name) {
  VKHOBJ h = openQueue(name, 4);  // input, shared
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    VKMD md;
    descriptor(&md);
    memset(md.Format, ' ', 8);
    VKGMO gmo;
    memset(&gmo, 0, sizeof gmo);
    memcpy(gmo.StrucId, "GMO ", 4);
    gmo.Version = 1;
    gmo.Options = 0x4;  // no syncpoint, no wait
    VKLONG length = 0, cc = 0, rc = 0;
    VKGET(hconn, h, &md, &gmo, static_cast<VKLONG>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc == VKCC_FAILED) {
      if (rc != 2033) printf("get %s reason=%d\n", name.c_str(), rc);
      break;
    }
    const unsigned char* p = buffer.data();
    printf("msg %s format=%.8s", name.c_str(), md.Format);
    if (memcmp(md.Format, "VKDEAD  ", 8) == 0 && length >= 172) {
      printf(" dlh reason=%d dest=%.48s", get32(p + 8), reinterpret_cast<const char*>(p + 12));
      p += 172;
      length -= 172;
    }
    if (length >= 36) {
      printf(" type=%d command=%d seq=%d control=%d cc=%d reason=%d count=%d", get32(p), get32(p + 12),
             get32(p + 16), get32(p + 20), get32(p + 24), get32(p + 28), get32(p + 32));
      const unsigned char* q = p + 36;
      bool list = false;
      for (int32_t i = 0; i < get32(p + 32) && q + 16 <= p + length; ++i) {
        const int32_t type = get32(q), id = get32(q + 8);
        if (type == VKCFT_INTEGER) printf(" %d=%d", id, get32(q + 12));
        if (type == VKCFT_STRING && q + 20 <= p + length) {
          const int32_t n = std::min<int32_t>(get32(q + 16), static_cast<int32_t>(p + length - q - 20));
          std::string text(reinterpret_cast<const char*>(q + 20), static_cast<size_t>(std::max(n, 0)));
          while (!text.empty() && text.back() == ' ') text.pop_back();
          printf(" s%d=%s", id, text.c_str());
        }
        if (type == VKCFT_INTEGER_LIST) {
          printf(" il%d=%d", id, get32(q + 12));
          list = true;
        }
        if (type == VKCFT_STRING_LIST && q + 24 <= p + length) {
          const int32_t n = get32(q + 16), width = get32(q + 20);
          printf(" sl%d=%d/%d/%d", id, n, width, get32(q + 4));
          for (int32_t k = 0; k < n && width > 0 && q + 24 + (k + 1) * width <= p + length; ++k) {
            std::string item(reinterpret_cast<const char*>(q + 24 + k * width), static_cast<size_t>(width));
            while (!item.empty() && item.back() == ' ') item.pop_back();
            printf(" [%s]", item.c_str());
          }
          list = true;
        }
        q += get32(q + 4) > 0 ? get32(q + 4) : 16;
      }
      if (list) printf(" length=%d", length);
    }
    printf("\n");
  }
  printf("end %s\n", name.c_str());
  VKLONG cc = 0, rc = 0;
  VKCLOSE(hconn, &h, 0, &cc, &rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  VKLONG cc = 0, rc = 0;
  VKCONN(argv[1], &hconn, &cc, &rc);
  printf("conn cc=%d reason=%d\n", cc, rc);
  if (cc == VKCC_FAILED) return 1;
  const std::string replyQ = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    const size_t c1 = step.find(':');
    const std::string verb = step.substr(0, c1);
    const std::string rest = c1 == std::string::npos ? "" : step.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string name = rest.substr(0, c2);
    if (verb == "create") {
      run(step, replyQ,
          Message(VKCMD_CREATE_Q).string(VKP_QUEUE, padded(name)).integer(VKP_QTYPE, atoi(rest.substr(c2 + 1).c_str())));
    } else if (verb == "delete2") {
      run(step, replyQ,
          Message(VKCMD_DELETE_Q).string(VKP_QUEUE, padded(name)).integer(VKP_QTYPE, 9).integer(VKP_PURGE, 2));
    } else if (verb == "delete") {
      run(step, replyQ, Message(VKCMD_DELETE_Q).string(VKP_QUEUE, padded(name)));
    } else if (verb == "get") {
      getAll(name);
    } else if (verb == "pcf") {
      Message m(atoi(name.c_str()));
      int32_t forced = -1;
      for (size_t at = c2; at != std::string::npos;) {
        const size_t next = rest.find(':', at + 1);
        const std::string parm = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        const size_t eq = parm.find('=');
        const std::string value = eq == std::string::npos ? "" : parm.substr(eq + 1);
        const bool isList = parm[0] == 'l';
        const int32_t id = atoi(parm.substr(isList || parm[0] == 's' || parm[0] == 'i' ? 1 : 0).c_str());
        if (parm[0] == 's') m.string(id, value);
        if (parm[0] == 'i') m.integer(id, atoi(value.c_str()));
        if (parm[0] == 'n') forced = atoi(value.c_str());
        if (isList) {
          std::vector<int32_t> values;
          for (size_t v = 0; v <= value.size();) {
            const size_t slash = value.find('/', v);
            values.push_back(atoi(value.substr(v, slash == std::string::npos ? std::string::npos : slash - v).c_str()));
            if (slash == std::string::npos) break;
            v = slash + 1;
          }
          m.intList(id, values);
        }
      }
      if (forced >= 0) put32(m.b, 32, forced);
      run(step, replyQ, m);
    } else if (verb == "many") {
      const int n = atoi(name.c_str());
      const std::string prefix = rest.substr(c2 + 1);
      int made = 0;
      for (int k = 0; k < n; ++k) {
        char q[49];
        snprintf(q, sizeof q, "%s%03d", prefix.c_str(), k);
        made += quietCreate(q) ? 1 : 0;
      }
      printf("many made=%d\n", made);
    } else if (verb == "put") {
      VKHOBJ h = openQueue(name, 16);
      VKLONG cc = 0, rc = 0;
      for (int k = 0; k < atoi(rest.substr(c2 + 1).c_str()); ++k) {
        VKMD md;
        descriptor(&md);
        md.MsgType = 8;
        memset(md.Format, ' ', 8);
        VKPMO pmo;
        memset(&pmo, 0, sizeof pmo);
        memcpy(pmo.StrucId, "PMO ", 4);
        pmo.Version = 1;
        pmo.Options = 0x4;
        VKPUT(hconn, h, &md, &pmo, 4, "data", &cc, &rc);
        if (cc == VKCC_FAILED) printf("put %s reason=%d\n", name.c_str(), rc);
      }
      VKCLOSE(hconn, &h, 0, &cc, &rc);
    } else {
      return 2;
    }
    fflush(stdout);
  }
  VKDISC(&hconn, &cc, &rc);
  printf("disc cc=%d reason=%d\n", cc, rc);
  return 0;
}
