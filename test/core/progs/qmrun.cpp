// The queue manager of the controller tests (test/support/qmrun.h): made
// here with the kernel's own verbs, then run by qmexecctl; and the raw
// client of the controller's request pipe.
//
//   qmrun <dir> create [clwlexit=<name>] [queues=<n>] [repository=<length>,...] [admin]
//                                   make the queue manager (its objects, the
//                                   local queue KQ.Q1 (KQ.Q1 to KQ.Q<n>
//                                   with queues=), the repository
//                                   manager's command queue and the cluster
//                                   workload exit's name, "+" for a blank;
//                                   the cluster repository queue holding
//                                   persistent object messages of the
//                                   lengths given; with admin the command
//                                   queue, the model queue of temporary
//                                   reply queues and the default local
//                                   queue that defines copy),
//                                   then end cleanly: nothing of it stays in
//                                   shared memory
//   qmrun <dir> add [clwlexit=<name>] [queues=<n>] [repository=<length>,...] [admin]
//                                   as create, on a queue manager that the
//                                   create command made with its system
//                                   objects: the local queues, the workload
//                                   exit's name and the repository's
//                                   messages are added
//   qmrun <dir> send <wait> <eye> <code> [<word>...]
//                                   attach "IPCCPSet" as terminus 0, send the
//                                   12-byte header and the words, and print
//                                   the reply that comes within <wait>
//                                   seconds
//   qmrun <dir> sendalone <wait> <eye> <code> [<word>...]
//                                   as send, without connecting to the
//                                   controller's socket first: a requester
//                                   the kernel cannot vouch for
//   qmrun <dir> connect <wait> <threaded> <options> <class> [pid=<n>] [tok=own|other]
//                           [<action>...]
//                                   ask for an agent with "ZMSA" (its pid
//                                   the client's own unless pid= claims
//                                   another; with tok= the thread's lock
//                                   block as its recovery token, under the
//                                   thread's own number or another), print
//                                   the "ZRSA", then carry
//                                   out the actions in order:
//                                     st       "ZMST" on the agent pipe
//                                     stbad    "ZMST" with a made-up handle
//                                     stblock:N  "ZMST" naming the block at
//                                              offset N of the same set
//                                     req:EYE:CODE[:LENGTH[:OFF=WORD]...]
//                                              a request on the connection
//                                              pipe: 16 bytes, or LENGTH,
//                                              zeros but for the header and
//                                              the words given; the
//                                              reply printed with its
//                                              words at 20 and 24
//                                     seg      a "ZMSX" that says it
//                                              carries more than it does
//                                     co[:N]   a whole "ZMCO" (reuse count
//                                              N, else the block's)
//                                     badput   a "ZMPU" whose data runs
//                                              past the message
//                                     segout   a "ZMSX" whose data runs
//                                              past its total
//                                     segbig   a "ZMSX" of a total above
//                                              any request
//                                     hold:N   wait N seconds
//   qmrun <dir> agents              print the helper slots, the fast-path
//                                   count, every agent anchor and its
//                                   connection blocks
//   qmrun <dir> fastpath <pid> <thread>
//                                   add a fast-path application's entry
//                                   for the process and thread, as the
//                                   fast-path module's connect does
//   qmrun <dir> attachhold <seconds>
//                                   stay attached to the session set for
//                                   the seconds given
//   qmrun <dir> zlwl <pid>|- [<flags>]
//                                   print the workload block's server pid and
//                                   flags, then write <pid> there (- leaves
//                                   it) and add the hexadecimal flags
//   qmrun <dir> status              print the status of "DSPM"
//   qmrun <dir> cache               print the cluster cache shell's header
//   qmrun <dir> outofstep           take a turn on the request pipe and be
//                                   killed before sending
//   qmrun <dir> plugset             print what "PLUGSET" (in "@ipcc")
//                                   publishes: its services and components
//                                   in order, then the size the set was
//                                   asked for (its minimum: the initial
//                                   size adds the header block's overhead)
//
// Every step prints "step <what> rc=<hex> cc=<n> reason=<n>"; a reply is
// "reply eye=<4> code=<n> cc=<n> reason=<n> pid=<n>", no reply
// "noreply rc=<hex>", the status "status=<n> pid=<n>".  Exit 0 when every
// step answered 0, 3 otherwise, 2 on bad arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "kernel_verbs.h"
#include "ktlxlfs.h"
#include "ktlxshm.h"
#include "xcsint.h"
#include "xcsmutex.h"
#include "xihsubpool.h"
#include "zcp.h"
#include "zfp.h"
#include "zimsg.h"
#include "rfi.h"
#include "zlwl.h"

namespace {

constexpr u16 kClientAttributes = 0x4181;  // as the interface library attaches
constexpr u32 kStatusSetClass = 3;

bool step(const std::string& what, const kverbs::Result& r) {
  printf("step %s rc=%08x cc=%u reason=%u\n", what.c_str(), r.Rc, r.Cc, r.Reason);
  fflush(stdout);
  return r.Rc == 0 && r.Cc == 0;
}

// Persistent object messages of the lengths given, put on the cluster
// repository queue as the repository manager hardens its cache, through an
// entry-layer connection of its own.
bool putRepository(const std::string& lengths) {
  for (const char* s : {"zconn rc user=vkm", "zopen rc R SYSTEM.CLUSTER.REPOSITORY.QUEUE opts=16"}) {
    std::istringstream in(s);
    std::string verb;
    in >> verb;
    if (!step(s, kverbs::verbs().at(verb)(kverbs::parse(in)))) return false;
  }
  std::istringstream in(lengths);
  bool ok = true;
  for (std::string one; ok && std::getline(in, one, ',');) {
    std::istringstream keys("persist=1 opts=4 len=" + one);
    const kverbs::Args a = kverbs::parse(keys);
    std::string data;
    VKMD md = kverbs::descriptorArg(a, &data);
    VKPMO pmo = kverbs::pmoArg(a);
    memcpy(md.CorrelId, "CACHE_OBJECT_RECORD     ", 24);
    u32 cc = 9, reason = 9;
    zsqVKPUT(kverbs::ctx(), kverbs::entryHandle("rc"), 0, kverbs::entryHandle("R"), &md, &pmo,
             nullptr, nullptr, static_cast<i32>(data.size()), data.data(), kverbs::liveStatus(a), &cc,
             &reason);
    ok = step("put repository " + one, kverbs::Result(cc, reason));
  }
  std::istringstream d("rc");
  return step("zdisc rc", kverbs::verbs().at("zdisc")(kverbs::parse(d))) && ok;
}

// fresh: the queue manager is made here; else the create command made it with
// its system objects, and only the test's own objects are added.
int create(const char* dir, const std::string& exitName, int queues, const std::string& repository,
           bool admin, bool fresh) {
  kverbs::role() = kverbs::Role::Controller;
  kverbs::state().Dir = dir;
  const std::string setExit = "setqm clwlexit=" + exitName;
  std::vector<std::string> steps = {"session create", "createqm", "startup", "initialise",
                                    "connect own user=nul pid=0", "define KQ.Q1",
                                    "define SYSTEM.CLUSTER.COMMAND.QUEUE"};
  if (!fresh) steps = {"session start", "startup", "initialise", "connect own user=nul pid=0",
                      "define KQ.Q1"};
  for (int q = 2; q <= queues; ++q) steps.push_back("define KQ.Q" + std::to_string(q));
  if (!exitName.empty()) steps.push_back(setExit);
  if (!repository.empty() && fresh) {
    steps.push_back("define SYSTEM.CLUSTER.REPOSITORY.QUEUE");
  }
  if (admin && fresh) {
    steps.push_back("define SYSTEM.ADMIN.COMMAND.QUEUE");
    steps.push_back("define SYSTEM.DEFAULT.LOCAL.QUEUE");
    steps.push_back("define SYSTEM.DEFAULT.MODEL.QUEUE type=model deftype=3");
  }
  for (const std::string& s : steps) {
    std::istringstream in(s);
    std::string verb;
    in >> verb;
    const kverbs::Args a = kverbs::parse(in);
    if (!step(s, kverbs::verbs().at(verb)(a))) return 3;
  }
  if (!repository.empty() && !putRepository(repository)) return 3;
  for (const char* s : {"terminate own", "terminate", "shutdown 0"}) {
    std::istringstream in(s);
    std::string verb;
    in >> verb;
    if (!step(s, kverbs::verbs().at(verb)(kverbs::parse(in)))) return 3;
  }
  // The interface subpool's tree, as the create command makes it.
  if (fresh) {
    const xcsRC ipcc = zutCreateIPCCDirTree(dir, cattest::dataRoot());
    printf("step ipcc rc=%08x cc=0 reason=0\n", ipcc);
    if (ipcc != 0) return 3;
  }
  plugtest::stopAuthorization();
  const xcsRC rc = xcsTerminate(kverbs::state().Subpool, xcsTERM_DESTROY);
  printf("step end rc=%08x cc=0 reason=0\n", rc);
  return rc == 0 ? 0 : 3;
}

// The interface subpool attached.  A thread of its slot that is not
// connected to the queue manager's subpool as well has no event to wait for
// a busy mutex on (the library's comes with its agent): the client gives
// its slot one of its own.
xcsRC attach(const char* dir, HSUBPOOL* subpool) {
  const std::string name = std::string(dir) + "/@ipcc";
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kClientAttributes, name.c_str(), cattest::dataRoot(),
                           subpool);
  xihSubpoolCtl* sp = nullptr;
  HEV event = NULL_HEV;
  if (rc == 0) rc = xihHANDLEtoSUBPOOLFn(*subpool, &sp);
  if (rc == 0) rc = xlsThreadInitialization(sp);
  if (rc == 0) rc = xcsCreateTypedEventSem(*subpool, xcsEVENT_SEMSET, 0, &event);
  if (rc == 0) rc = xlsSetSuspendEvent(*subpool, event);
  return rc;
}

int send(const char* dir, int argc, char** argv, bool verified) {
  if (argc < 3 || strlen(argv[1]) != 4) return 2;
  const i32 wait = static_cast<i32>(strtol(argv[0], nullptr, 10));
  --argc;
  ++argv;
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  printf("step attach rc=%08x cc=0 reason=0\n", rc);
  if (rc != 0) return 3;
  ZCP2* pipe = nullptr;
  rc = zcpAttachPipe(subpool, zcpREQUEST_PIPE, ZCP1{}, zcpINITIATOR, &pipe, -1, 1);
  printf("step pipe rc=%08x cc=0 reason=0\n", rc);
  if (rc != 0) return 3;
  i32 peer = -1;
  if (verified) {
    rc = zcpConnectPeerSocket(cattest::dataRoot(), dir, &peer);
    printf("step peer rc=%08x cc=0 reason=0\n", rc);
  }
  std::vector<u32> words = {0, static_cast<u32>(strtoul(argv[1], nullptr, 10)), 0};
  memcpy(&words[0], argv[0], 4);
  for (int i = 2; i < argc; ++i) words.push_back(static_cast<u32>(strtoul(argv[i], nullptr, 10)));
  void* message = nullptr;
  rc = zcpCreateMessage(pipe, zcpINITIATOR, static_cast<u32>(words.size() * 4), &message);
  if (rc == 0) {
    memcpy(message, words.data(), words.size() * 4);
    rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  }
  printf("step send rc=%08x cc=0 reason=0\n", rc);
  if (rc != 0) return 3;
  void* reply = nullptr;
  rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, wait);
  if (rc != 0 || reply == nullptr) {
    printf("noreply rc=%08x\n", rc);
  } else {
    u32 r[6] = {};
    memcpy(r, reply, 20);
    if (memcmp(reply, "ZRSH", 4) == 0) memcpy(&r[5], static_cast<char*>(reply) + 20, 4);
    printf("reply eye=%.4s code=%u cc=%u reason=%u pid=%u\n", static_cast<char*>(reply), r[1],
           r[3], r[4], r[5]);
    zcpDeleteMessage(pipe, zcpINITIATOR);
  }
  fflush(stdout);
  if (peer >= 0) zcpClosePeerSocket(peer);
  zcpDetachPipe(pipe, zcpINITIATOR, 1);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

// One request and its reply on a pipe as its initiator: the reply's
// header printed, or "noreply".
void exchange(ZCP2* pipe, const void* request, u32 length, i32 wait) {
  void* message = nullptr;
  xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, length, &message);
  if (rc == 0) {
    memcpy(message, request, length);
    rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  }
  if (rc != 0) {
    printf("step send rc=%08x cc=0 reason=0\n", rc);
    return;
  }
  void* reply = nullptr;
  rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, wait);
  if (rc != 0 || reply == nullptr) {
    printf("noreply rc=%08x\n", rc);
  } else {
    const u32 got = static_cast<const ZCP3*>(reply)[-1].Length;
    u32 r[7] = {};
    memcpy(r, reply, got < sizeof r ? got : sizeof r);
    printf("reply eye=%.4s code=%u cc=%u reason=%u len=%u w20=%d w24=%d\n",
           static_cast<char*>(reply), r[1], r[3], r[4], got, static_cast<int>(r[5]),
           static_cast<int>(r[6]));
    zcpDeleteMessage(pipe, zcpINITIATOR);
  }
  fflush(stdout);
}

int connect(const char* dir, int argc, char** argv) {
  if (argc < 4) return 2;
  const i32 wait = static_cast<i32>(strtol(argv[0], nullptr, 10));
  ZMSA m{};
  memcpy(m.Header.EyeCatcher, "ZMSA", 4);
  m.Header.Code = zimSTART_AGENT;
  m.ProcessId = static_cast<u32>(getpid());
  m.ThreadId = 1;
  m.Threaded = static_cast<u32>(strtoul(argv[1], nullptr, 10));
  m.ConnectOptions = static_cast<u32>(strtoul(argv[2], nullptr, 10));
  m.AgentClass = static_cast<u32>(strtol(argv[3], nullptr, 10));
  int next = 4;
  if (next < argc && strncmp(argv[next], "pid=", 4) == 0) {
    m.ProcessId = static_cast<u32>(strtoul(argv[next] + 4, nullptr, 10));
    ++next;
  }
  std::string token;
  if (next < argc && strncmp(argv[next], "tok=", 4) == 0) token = argv[next++] + 4;
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  if (rc != 0) {
    printf("step attach rc=%08x cc=0 reason=0\n", rc);
    return 3;
  }
  if (!token.empty()) {
    // The thread's lock block in the interface subpool as its recovery
    // token, with the thread's own number or another.
    xihSubpoolCtl* sp = nullptr;
    HQC cell = NULL_HQC;
    void* sra = nullptr;
    if (xihHANDLEtoSUBPOOLFn(subpool, &sp) == 0 && sp != nullptr &&
        xlsGetRecoveryToken(sp->Slot, &cell) == 0 && xcsHQCtoPTRFn(&cell, &sra) == 0 &&
        sra != nullptr) {
      m.ThreadId = static_cast<const xlsSRA*>(sra)->ThreadNumber + (token == "own" ? 0 : 1);
      memcpy(m.RecoveryToken, &cell, sizeof cell);
      printf("token thread=%u\n", m.ThreadId);
    }
  }
  ZCP2* pipe = nullptr;
  rc = zcpAttachPipe(subpool, zcpREQUEST_PIPE, ZCP1{}, zcpINITIATOR, &pipe, -1, 1);
  if (rc != 0) {
    printf("step pipe rc=%08x cc=0 reason=0\n", rc);
    return 3;
  }
  i32 peer = -1;
  rc = zcpConnectPeerSocket(cattest::dataRoot(), dir, &peer);
  if (rc != 0) printf("step peer rc=%08x cc=0 reason=0\n", rc);
  void* message = nullptr;
  rc = zcpCreateMessage(pipe, zcpINITIATOR, sizeof m, &message);
  if (rc == 0) {
    memcpy(message, &m, sizeof m);
    rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  }
  void* reply = nullptr;
  if (rc == 0) rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, wait);
  if (rc != 0 || reply == nullptr) {
    printf("noreply rc=%08x\n", rc);
    return 3;
  }
  ZRSA z{};
  const u32 got = static_cast<const ZCP3*>(reply)[-1].Length;
  memcpy(&z, reply, got < sizeof z ? got : sizeof z);
  printf("zrsa cc=%u reason=%u agentpid=%u start=%u reuse=%u len=%u config=%u pid=%u uid=%u "
         "block=%u\n",
         z.Reply.CompCode, z.Reply.Reason, z.AgentPid, z.StartConnection, z.UseCount, got,
         z.XAConfigLength, static_cast<u32>(getpid()), static_cast<u32>(getuid()),
         z.ConnectionBlock.Offset);
  fflush(stdout);
  zcpDeleteMessage(pipe, zcpINITIATOR);
  zcpClosePeerSocket(peer);
  zcpDetachPipe(pipe, zcpINITIATOR, 1);
  ZCP2* connection = nullptr;
  for (; next < argc; ++next) {
    const std::string a = argv[next];
    if (a == "st" || a == "stbad" || a.rfind("stblock:", 0) == 0) {
      ZCP2* agent = nullptr;
      rc = zcpAttachPipe(subpool, nullptr, z.AgentPipe, zcpINITIATOR, &agent, -1, 1);
      if (rc != 0) {
        printf("step agentpipe rc=%08x cc=0 reason=0\n", rc);
        continue;
      }
      ZMST st{};
      memcpy(st.Header.EyeCatcher, "ZMST", 4);
      st.Header.Code = zimSTART_CONNECTION;
      st.ConnectionBlock = z.ConnectionBlock;
      if (a == "stbad") st.ConnectionBlock.Offset += 64;
      if (a.rfind("stblock:", 0) == 0) {
        st.ConnectionBlock.Offset = static_cast<u32>(strtoul(a.c_str() + 8, nullptr, 10));
      }
      exchange(agent, &st, sizeof st, wait);
      zcpDetachPipe(agent, zcpINITIATOR, 1);
    } else if (a.rfind("req:", 0) == 0 && a.size() >= 10) {
      if (connection == nullptr) {
        rc = zcpAttachPipe(subpool, nullptr, z.ConnectionPipe, zcpINITIATOR, &connection, -1, 1);
        if (rc != 0) {
          printf("step connpipe rc=%08x cc=0 reason=0\n", rc);
          connection = nullptr;
          continue;
        }
      }
      // req:EYE:CODE[:LENGTH[:OFFSET=WORD]...]: a request of LENGTH bytes
      // (16 by default, zeros), with the words given at their offsets.
      std::vector<std::string> parts;
      for (size_t at = 4;;) {
        const size_t c = a.find(':', at);
        parts.push_back(a.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
      }
      const size_t length = parts.size() > 2 ? strtoul(parts[2].c_str(), nullptr, 10) : 16;
      std::vector<u8> request(length < 16 ? 16 : length, 0);
      memcpy(request.data(), parts[0].data(), 4);
      const u32 code = static_cast<u32>(strtoul(parts[1].c_str(), nullptr, 10));
      memcpy(request.data() + 4, &code, 4);
      for (size_t k = 3; k < parts.size(); ++k) {
        const size_t eq = parts[k].find('=');
        const size_t offset = strtoul(parts[k].c_str(), nullptr, 10);
        const u32 w = static_cast<u32>(strtoul(parts[k].c_str() + eq + 1, nullptr, 0));
        if (eq != std::string::npos && offset + 4 <= request.size()) memcpy(request.data() + offset, &w, 4);
      }
      exchange(connection, request.data(), static_cast<u32>(request.size()), wait);
    } else if (a == "seg") {
      if (connection == nullptr &&
          zcpAttachPipe(subpool, nullptr, z.ConnectionPipe, zcpINITIATOR, &connection, -1, 1) != 0) {
        connection = nullptr;
        continue;
      }
      ZMSX sx{};
      memcpy(sx.Reply.Header.EyeCatcher, "ZMSX", 4);
      sx.Reply.Header.Code = zimSEGMENT;
      sx.SegmentFlag = zimSEGMENT_FIRST;
      sx.DataLength = 100000;
      sx.TotalLength = 100000;
      exchange(connection, &sx, sizeof sx, wait);
    } else if (a == "co" || a.rfind("co:", 0) == 0 || a == "badput" || a == "segout" ||
               a == "segbig") {
      if (connection == nullptr &&
          zcpAttachPipe(subpool, nullptr, z.ConnectionPipe, zcpINITIATOR, &connection, -1, 1) != 0) {
        connection = nullptr;
        continue;
      }
      std::vector<u8> m;
      if (a == "co" || a.rfind("co:", 0) == 0) {
        // A whole "ZMCO", its reuse count the block's unless given.
        ZMCO c{};
        memcpy(c.Header.EyeCatcher, "ZMCO", 4);
        c.Header.Code = zimCONNECT;
        c.UserNumber = static_cast<u32>(getuid());
        c.One = 1;
        c.ProcessId = static_cast<u32>(getpid());
        c.ThreadId = 1;
        memset(c.ApplName, ' ', sizeof c.ApplName);
        c.ConnectionFlags = 7;
        c.ReuseCount = a.size() > 3 ? static_cast<u32>(strtoul(a.c_str() + 3, nullptr, 10)) : z.UseCount;
        memset(c.UserIdentifier, ' ', sizeof c.UserIdentifier);
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr)
          memcpy(c.UserIdentifier, pw->pw_name, strnlen(pw->pw_name, sizeof c.UserIdentifier));
        m.resize(sizeof c);
        memcpy(m.data(), &c, sizeof c);
      } else if (a == "badput") {
        // A put whose buffer length runs past the message.
        m.assign(zimZMPULength(0, 0) + 10, 0);
        memcpy(m.data(), "ZMPU", 4);
        zimPut<u32>(m.data(), 4, zimPUT);
        zimPut<i32>(m.data(), zmpu::kBufferLength, 1000);
      } else {
        // A first segment: of a total above any request (segbig), or whose
        // data runs past the total it declares (segout).
        ZMSX sx{};
        memcpy(sx.Reply.Header.EyeCatcher, "ZMSX", 4);
        sx.Reply.Header.Code = zimSEGMENT;
        sx.SegmentFlag = zimSEGMENT_FIRST;
        sx.DataLength = 64;
        sx.TotalLength = a == "segbig" ? 0x7ffffff0u : 100;
        m.assign(sizeof sx + 64, 0);
        memcpy(m.data(), &sx, sizeof sx);
        memcpy(m.data() + sizeof sx, "ZMCM", 4);
      }
      if (a != "segout") {
        exchange(connection, m.data(), static_cast<u32>(m.size()), wait);
        continue;
      }
      // The first segment is acknowledged; the second, in the same buffer,
      // carries 64 bytes where 36 are left.
      void* out = nullptr;
      rc = zcpCreateMessage(connection, zcpINITIATOR, static_cast<u32>(m.size()), &out);
      if (rc == 0) {
        memcpy(out, m.data(), m.size());
        rc = zcpSendOnPipe(connection, zcpINITIATOR);
      }
      void* ack = nullptr;
      if (rc == 0) rc = zcpReceiveOnPipe(connection, zcpINITIATOR, &ack, wait);
      if (rc != 0 || ack == nullptr) {
        printf("noreply rc=%08x\n", rc);
        continue;
      }
      printf("reply eye=%.4s code=%u cc=0 reason=0 len=20\n", static_cast<char*>(ack),
             zimGet<u32>(ack, 4));
      zcpDeleteMessage(connection, zcpINITIATOR);
      zimPut<u32>(out, offsetof(ZMSX, SegmentFlag), zimSEGMENT_LAST);
      rc = zcpSendOnPipe(connection, zcpINITIATOR);
      void* reply = nullptr;
      if (rc == 0) rc = zcpReceiveOnPipe(connection, zcpINITIATOR, &reply, wait);
      if (rc != 0 || reply == nullptr) {
        printf("noreply rc=%08x\n", rc);
      } else {
        printf("reply eye=%.4s code=%u cc=0 reason=0 len=0\n", static_cast<char*>(reply),
               zimGet<u32>(reply, 4));
        zcpDeleteMessage(connection, zcpINITIATOR);
      }
      fflush(stdout);
    } else if (a.rfind("hold:", 0) == 0) {
      printf("holding\n");
      fflush(stdout);
      sleep(static_cast<unsigned>(strtoul(a.c_str() + 5, nullptr, 10)));
    }
  }
  if (connection != nullptr) zcpDetachPipe(connection, zcpINITIATOR, 1);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

// The queue manager's subpool joined and its session set connected, as
// the queue manager's own processes have them (with a thread lock block
// when lock is set, to wait on the anchor's mutexes): the anchor, or null
// with *rc the failure.
LSAB* joinSession(const char* dir, bool lock, HSUBPOOL* subpool, HSHMEMS* set, xcsRC* rc) {
  *rc = xcsInitialize(xcsSCOPE_CONNECT, 0x2202, dir, cattest::dataRoot(), subpool);
  xihSubpoolCtl* sp = nullptr;
  if (*rc == 0 && lock) *rc = xihHANDLEtoSUBPOOLFn(*subpool, &sp);
  if (*rc == 0 && lock) *rc = xlsThreadInitialization(sp);
  HSHMEMB block{};
  HMTX mutex{};
  if (*rc == 0) *rc = xcsConnectSharedMem(*subpool, zslSESSION_SET_NAME, 3, set, &block, &mutex);
  LSAB* s = *rc == 0 ? zslBlock<LSAB>(block) : nullptr;
  if (*rc == 0 && s == nullptr) *rc = xecSTOP;
  return s;
}

// The agent anchors and their blocks, read from the session set.
int agents(const char* dir) {
  HSUBPOOL subpool{};
  HSHMEMS set{};
  xcsRC rc = 0;
  const LSAB* s = joinSession(dir, false, &subpool, &set, &rc);
  if (s == nullptr) {
    printf("step agents rc=%08x cc=0 reason=0\n", rc);
    return 3;
  }
  for (u32 i = 0; i < zslHELPER_SLOTS; ++i)
    printf("helper slot=%u pid=%u state=%u\n", i, s->Helpers[i].ProcessId, s->Helpers[i].State);
  printf("fastpath count=%u\n", s->Controller.FastPathCount);
  for (u32 c = 0; c < 3; ++c) {
    printf("class=%u agents=%u connections=%u\n", c, s->Controller.LiveAgents[c],
           s->Controller.Connections[c]);
    for (const ZXAB* a = zslBlock<ZXAB>(s->Controller.AgentChain[c]); a != nullptr;
         a = zslBlock<ZXAB>(a->NextInClass)) {
      printf("agent class=%u pid=%u state=%x count=%u multi=%u created=%u ended=%u lost=%u\n",
             a->AgentClass, a->AgentPid, a->State, a->ConnectionCount, a->MultiThreaded,
             a->ThreadsCreated, a->ThreadsEnded, a->ThreadsLost);
      for (const ZXAC* b = zslBlock<ZXAC>(a->ConnectionChain); b != nullptr;
           b = zslBlock<ZXAC>(b->NextInAgent)) {
        printf("block agent=%u applpid=%u uid=%u gid=%u state=%x reuse=%u ctx=%x\n", a->AgentPid,
               b->ApplPid, b->VerifiedUid, b->VerifiedGid, b->State, b->ReuseCount,
               b->Context.ContextFlags);
      }
    }
  }
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

// A fast-path application's entry for the process and thread, made as
// the fast-path module's connect makes it: allocated from the session set,
// put at the head of the list under the list's mutex, the count raised.
int fastpath(const char* dir, int argc, char** argv) {
  if (argc < 2) return 2;
  HSUBPOOL subpool{};
  HSHMEMS set{};
  xcsRC rc = 0;
  LSAB* s = joinSession(dir, true, &subpool, &set, &rc);
  HSHMEMB entry{};
  if (s != nullptr) rc = xcsAllocateMemBlock(set, sizeof(ZXFP), xcsSHM_CLEAR, &entry, nullptr);
  ZXFP* e = s != nullptr && rc == 0 ? zslBlock<ZXFP>(entry) : nullptr;
  if (e == nullptr) {
    printf("step fastpath rc=%08x cc=0 reason=0\n", rc == 0 ? xecSTOP : rc);
    return 3;
  }
  e->ProcessId = static_cast<u32>(strtoul(argv[0], nullptr, 10));
  e->ThreadId = static_cast<u32>(strtoul(argv[1], nullptr, 10));
  ZXEA& ea = s->Controller;
  rc = xcsRequestMutexSemFn(&ea.FastPathMutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc == 0) {
    e->Next = ea.FastPathFirst;
    ea.FastPathFirst = entry;
    ea.FastPathCount += 1;
    rc = xcsReleaseMutexSemFn(&ea.FastPathMutex);
  }
  printf("step fastpath rc=%08x cc=0 reason=0\n", rc);
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return rc == 0 ? 0 : 3;
}

// A process attached to the session set, as a fast-path application is,
// for the seconds given.
int attachhold(const char* dir, int argc, char** argv) {
  if (argc < 1) return 2;
  HSUBPOOL subpool{};
  HSHMEMS set{};
  xcsRC rc = 0;
  joinSession(dir, false, &subpool, &set, &rc);
  printf("step attachhold rc=%08x cc=0 reason=0\nholding\n", rc);
  fflush(stdout);
  if (rc != 0) return 3;
  sleep(static_cast<unsigned>(strtoul(argv[0], nullptr, 10)));
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

// The workload block's server pid overwritten, as any process of the
// installation's group could.
int zlwl(const char* dir, int argc, char** argv) {
  if (argc < 1) return 2;
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  if (rc == 0) rc = xcsConnectSharedMem(subpool, zlwSET_NAME, 0, &set, &block, &mutex);
  ZLWL* b = rc == 0 ? zslBlock<ZLWL>(block) : nullptr;
  if (b == nullptr) {
    printf("step zlwl rc=%08x cc=0 reason=0\n", rc == 0 ? xecSTOP : rc);
    return 3;
  }
  printf("zlwl pid=%u flags=%x\n", b->ServerPid, b->Flags);
  if (strcmp(argv[0], "-") != 0) b->ServerPid = static_cast<u32>(strtoul(argv[0], nullptr, 10));
  if (argc > 1) b->Flags |= static_cast<u32>(strtoul(argv[1], nullptr, 16));
  printf("step zlwl rc=00000000 cc=0 reason=0\n");
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

int status(const char* dir) {
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  if (rc == 0) rc = xcsConnectSharedMem(subpool, zslSTATUS_SET_NAME, kStatusSetClass, &set, &block,
                                        &mutex);
  const DSPM* d = rc == 0 ? zslBlock<DSPM>(block) : nullptr;
  if (d == nullptr) {
    printf("step status rc=%08x cc=0 reason=0\n", rc == 0 ? xecSTOP : rc);
    if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) xcsTerminate(subpool, xcsTERM_DETACH);
    return 3;
  }
  printf("status=%u pid=%u\n", d->Status, d->ControllerPid);
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

int plugset(const char* dir) {
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  HSHMEMS plug{};
  HSHMEMB header{};
  HMTX plugMutex{};
  if (rc == 0) rc = xcsConnectSharedMem(subpool, "PLUGSET", 3, &plug, &header, &plugMutex);
  const ZFPS* h = rc == 0 ? zslBlock<ZFPS>(header) : nullptr;
  if (h == nullptr || memcmp(h->EyeCatcher, "ZFPS", 4) != 0) {
    printf("step plugset rc=%08x cc=0 reason=0\n", rc == 0 ? xecSTOP : rc);
    return 3;
  }
  for (const auto* e = zslBlock<ServiceEntry>(h->FirstService); e != nullptr;
       e = zslBlock<ServiceEntry>(e->Next))
    printf("service=%.*s\n", static_cast<int>(strnlen(e->Name, sizeof e->Name)), e->Name);
  for (const auto* c = zslBlock<ServiceComponentEntry>(h->FirstComponent); c != nullptr;
       c = zslBlock<ServiceComponentEntry>(c->Next))
    printf("component=%.*s\n", static_cast<int>(strnlen(c->Name, sizeof c->Name)), c->Name);
  xstSetControlBlock* control = nullptr;
  if (xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, plug, &control, nullptr, nullptr,
                                       nullptr, nullptr) == 0 && control != nullptr)
    printf("size=%u\n", control->MinimumSize);
  fflush(stdout);
  xcsDisconnectSharedMem(plug);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

// A requester that took its turn on the request pipe (its token one on)
// and was killed before it sent anything.
int outOfStep(const char* dir) {
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  ZCP2* pipe = nullptr;
  if (rc == 0) rc = zcpAttachPipe(subpool, zcpREQUEST_PIPE, ZCP1{}, zcpINITIATOR, &pipe, -1, 1);
  printf("step outofstep rc=%08x cc=0 reason=0\n", rc);
  fflush(stdout);
  if (rc != 0) return 3;
  ++pipe->InitiatorToken;
  raise(SIGKILL);
  return 0;
}

// The cluster cache shell's header, as any process of the group sees it.
int cache(const char* dir) {
  HSUBPOOL subpool{};
  xcsRC rc = attach(dir, &subpool);
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  if (rc == 0) rc = xcsConnectSharedMem(subpool, rfiCACHE_SET_NAME, 3, &set, &block, &mutex);
  const auto* h = rc == 0 ? zslBlock<rfiCacheHeader>(block) : nullptr;
  if (h == nullptr) {
    printf("step cache rc=%08x cc=0 reason=0\n", rc == 0 ? xecSTOP : rc);
    return 3;
  }
  u32 pid = 0;
  if (h->RegistrationChain != 0 && h->RegistrationChain < h->BlockTable[0].Used) {
    const auto* r = reinterpret_cast<const rfiRegistration*>(reinterpret_cast<const u8*>(h) +
                                                             h->RegistrationChain);
    pid = r->ProcessId;
  }
  printf("cache eye=%.4s flags=%x size=%u blocks=%u type=%u entry=%u used=%u hash=%u hoff=%u reg=%u "
         "pid=%u shmid=%d\n",
         h->EyeCatcher, h->Flags, h->InitialSize, h->BlocksInUse, h->CacheType,
         h->BlockTable[0].Size, h->BlockTable[0].Used, h->HashSize[0], h->HashOffset[4],
         h->RegistrationChain, pid, set.Shmid);
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[2];
  if (what == "create" || what == "add") {
    std::string exitName, repository;
    int queues = 1;
    bool admin = false;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("clwlexit=", 0) == 0) exitName = arg.substr(9);
      if (arg.rfind("queues=", 0) == 0) queues = atoi(arg.c_str() + 7);
      if (arg.rfind("repository=", 0) == 0) repository = arg.substr(11);
      if (arg == "admin") admin = true;
    }
    return create(argv[1], exitName, queues, repository, admin, what == "create");
  }
  if (what == "send") return send(argv[1], argc - 3, argv + 3, true);
  if (what == "sendalone") return send(argv[1], argc - 3, argv + 3, false);
  if (what == "status") return status(argv[1]);
  if (what == "connect") return connect(argv[1], argc - 3, argv + 3);
  if (what == "agents") return agents(argv[1]);
  if (what == "plugset") return plugset(argv[1]);
  if (what == "cache") return cache(argv[1]);
  if (what == "outofstep") return outOfStep(argv[1]);
  if (what == "fastpath") return fastpath(argv[1], argc - 3, argv + 3);
  if (what == "zlwl") return zlwl(argv[1], argc - 3, argv + 3);
  if (what == "attachhold") return attachhold(argv[1], argc - 3, argv + 3);
  return 2;
}
