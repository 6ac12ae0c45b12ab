// Changes the list of the list tests once, under its mutex, in a process
// that a test kills at a named point of the change.
//   lcscrash <subpool> add <element> <where> <position>
//   lcscrash <subpool> remove <element> <mode>
// Exit 0 when the change completed; the fault point "lcsCompleted" lies
// after the completion, before the mutex is released.
#include <cstdlib>
#include <cstring>

#include "list_support.h"

using namespace listtest;

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  HSUBPOOL subpool{};
  if (xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_NONPERSISTENT, argv[1], nullptr, &subpool) != 0) {
    return 3;
  }
  HSHMEMS set{};
  HSHMEMB first{};
  HMTX setMutex{};
  if (xcsConnectSharedMem(subpool, kSetName, 0, &set, &first, &setMutex) != 0) return 4;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&first, &p) != 0 || p == nullptr) return 5;
  auto* c = static_cast<Control*>(p);
  if (xcsRequestMutexSemFn(&c->Mutex, -1) != 0) return 6;
  const u32 element = static_cast<u32>(atoi(argv[3]));
  if (strcmp(argv[2], "add") == 0 && argc >= 6) {
    const u32 position = static_cast<u32>(atoi(argv[5]));
    lcsFNCLinkAdd(&c->Anchor, &c->Header, &c->Cell[element], static_cast<u32>(atoi(argv[4])),
                  &c->Cell[position]);
  } else if (strcmp(argv[2], "remove") == 0) {
    lcsFNCLinkRemove(&c->Anchor, &c->Header, &c->Cell[element], static_cast<u32>(atoi(argv[4])));
  } else {
    return 7;
  }
  lcsFNCLinkComplete(&c->Anchor);
  static_cast<void>(XCS_FAULT("lcsCompleted"));
  xcsReleaseMutexSemFn(&c->Mutex);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}
