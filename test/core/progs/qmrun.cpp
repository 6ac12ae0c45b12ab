// The queue manager of the controller tests (test/support/qmrun.h): made
// here with the kernel's own verbs, then run by qmexecctl; and the raw
// client of the controller's request pipe.
//
//   qmrun <dir> create              make the queue manager (its objects and
//                                   the local queue KQ.Q1), then end cleanly:
//                                   nothing of it stays in shared memory
//   qmrun <dir> send <wait> <eye> <code> [<word>...]
//                                   attach "IPCCPSet" as terminus 0, send the
//                                   12-byte header and the words, and print
//                                   the reply that comes within <wait>
//                                   seconds
//   qmrun <dir> status              print the status of "DSPM"
//   qmrun <dir> plugset             print what "PLUGSET" (in "@ipcc")
//                                   publishes: its services and components
//                                   in order
//
// Every step prints "step <what> rc=<hex> cc=<n> reason=<n>"; a reply is
// "reply eye=<4> code=<n> cc=<n> reason=<n> pid=<n>", no reply
// "noreply rc=<hex>", the status "status=<n> pid=<n>".  Exit 0 when every
// step answered 0, 3 otherwise, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_verbs.h"
#include "xcsmutex.h"
#include "xihsubpool.h"
#include "zcp.h"
#include "zfp.h"

namespace {

constexpr u16 kClientAttributes = 0x4181;  // as the interface library attaches
constexpr u32 kStatusSetClass = 3;

bool step(const std::string& what, const kverbs::Result& r) {
  printf("step %s rc=%08x cc=%u reason=%u\n", what.c_str(), r.Rc, r.Cc, r.Reason);
  fflush(stdout);
  return r.Rc == 0 && r.Cc == 0;
}

int create(const char* dir) {
  kverbs::role() = kverbs::Role::Controller;
  kverbs::state().Dir = dir;
  for (const char* s : {"session create", "createqm", "startup", "initialise",
                        "connect own user=nul pid=0", "define KQ.Q1", "terminate own", "terminate",
                        "shutdown 0"}) {
    std::istringstream in(s);
    std::string verb;
    in >> verb;
    const kverbs::Args a = kverbs::parse(in);
    if (!step(s, kverbs::verbs().at(verb)(a))) return 3;
  }
  // The interface subpool's tree, as the create command makes it.
  xcsRC ipcc = zutCreateIPCCDirTree(dir, cattest::dataRoot());
  printf("step ipcc rc=%08x cc=0 reason=0\n", ipcc);
  if (ipcc != 0) return 3;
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

int send(const char* dir, int argc, char** argv) {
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
  zcpDetachPipe(pipe, zcpINITIATOR, 1);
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
  fflush(stdout);
  xcsDisconnectSharedMem(plug);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[2];
  if (what == "create") return create(argv[1]);
  if (what == "send") return send(argv[1], argc - 3, argv + 3);
  if (what == "status") return status(argv[1]);
  if (what == "plugset") return plugset(argv[1]);
  return 2;
}
