// Reads a queue manager's session anchor from a process of its own and
// prints what it found, one "key=value" line each:
//   anchor_reader <directory name> <prefix>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "xcs.h"
#include "zsl.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HSUBPOOL h{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, 0x2202, argv[1], argv[2], &h);
  if (rc != 0) {
    printf("init=%#x\n", rc);
    return 3;
  }
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  rc = xcsConnectSharedMem(h, zslSESSION_SET_NAME, 3, &set, &block, &mutex);
  void* p = nullptr;
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &p);
  if (rc != 0 || p == nullptr) {
    printf("connect=%#x\n", rc);
    return 4;
  }
  const LSAB* a = static_cast<const LSAB*>(p);
  // Every tuning value unset but ECEndPauseLen, which the anchor's maker
  // presets before qm.ini is read.
  constexpr size_t kEndPause = 18;
  bool allUnset = true;
  for (size_t i = 0; i < std::size(a->Tuning.Value); ++i)
    allUnset = allUnset && (i == kEndPause || a->Tuning.Value[i] == -1);
  printf("eye=%.4s\n", a->EyeCatcher);
  printf("name48=[%.48s]\n", a->QMgrName);
  printf("name=[%s]\n", a->QMgrNameString);
  printf("dir=[%s]\n", a->DirectoryName);
  printf("prefix=[%s]\n", a->Prefix);
  printf("tuning=%s endpause=%d\n", allUnset ? "unset" : "set", a->Tuning.Value[kEndPause]);
  printf("status=%u\n", a->StatusBlock.Status);
  printf("mutex=%s\n", memcmp(&a->StatusBlock.StatusMutex, &mutex, sizeof mutex) == 0 ? "set" : "other");
  printf("sameset=%d\n", xcsSameHSHMEMS(a->SessionSet, set) &&
                             xcsSameHSHMEMS(a->StatusBlock.SessionSet, set) &&
                             xcsSameHSHMEMS(a->Controller.SessionSet, set));
  printf("zxea=%.4s pid=%u flags=%u path=[%s]\n", a->Controller.EyeCatcher,
         a->Controller.ProcessId, a->Controller.Context.ContextFlags, a->Controller.DataPath);
  fflush(stdout);
  xcsDisconnectSharedMem(set);
  xcsTerminate(h, xcsTERM_DETACH);
  return 0;
}
