// ktlzllp0, the checkpoint program of a queue manager: started by the
// queue manager at the end of its restart (helper slot 0), it joins the
// queue manager's subpool and session, runs the checkpoint loop
// (alsCheckPointLoop) as a kernel user until the queue manager ends it,
// and detaches; it ends by itself, leaving its loop as at a failure, once
// the process that started it has ended or when it is sent SIGTERM,
// SIGINT or SIGHUP (zllWatchOwner, zll.h).
//
//   ktlzllp0 -m<queue manager> ?
//
// The queue manager's directory and data prefix come from its
// QueueManager stanza in vks.ini.  Exit codes: 0 the loop ended cleanly,
// 1 it failed, 2 usage or an unknown queue manager, 3 the queue manager's
// common services or session could not be joined.
#include <cstdio>
#include <cstring>
#include <string>

#include "alm.h"
#include "zll.h"
#include "zut.h"
#include "zutini.h"

namespace {

constexpr u16 kSubpoolAttributes = 0x2202;  // the queue manager's non-persistent subpool
constexpr u32 kSessionSetClass = 3;

// The queue manager named by "-m<name>" (or "-m <name>"); empty when
// there is none.
std::string nameArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-m", 2) != 0) continue;
    if (argv[i][2] != '\0') return argv[i] + 2;
    return i + 1 < argc ? argv[i + 1] : "";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = nameArgument(argc, argv);
  if (name.empty() || name.size() > 48) {
    fprintf(stderr, "usage: ktlzllp0 -m<queue manager>\n");
    return 2;
  }
  static char prefix[4095];
  static char directory[49];
  if (zutPreReadMachineIniFile(0, name.c_str(), prefix, directory, nullptr, nullptr) != 0 ||
      prefix[0] == '\0' || directory[0] == '\0') {
    fprintf(stderr, "ktlzllp0: queue manager %s is not known\n", name.c_str());
    return 2;
  }
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kSubpoolAttributes, directory, prefix, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    fprintf(stderr, "ktlzllp0: common services for %s not started (%08x)\n", name.c_str(), rc);
    return 3;
  }
  zllWatchOwner();
  HSHMEMS session{};
  HSHMEMB block{};
  HMTX mutex{};
  void* anchor = nullptr;
  rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, kSessionSetClass, &session, &block,
                           &mutex);
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
  HSHMEMS processSet{};
  if (rc == 0) {
    labpSessionAnchor = static_cast<LSAB*>(anchor);
    // The session must be the named queue manager's.
    if (memcmp(labpSessionAnchor->EyeCatcher, "LSAB", 4) != 0 ||
        strncmp(labpSessionAnchor->QMgrNameString, name.c_str(),
                sizeof labpSessionAnchor->QMgrNameString) != 0) {
      rc = xecSTOP;
    }
  }
  if (rc == 0) rc = zutCreateProcessAnchor(subpool, &processSet);
  int exitCode = 3;
  if (rc == 0) {
    KernelCallerContext context{};
    context.Subpool = subpool;
    context.DataThreadBlock = nullptr;
    context.DataThreadBlockHandle = NULL_HSHMEMB;
    context.LoadSubpool = xcsIC_NULL_SUBPOOL;
    exitCode = alsCheckPointLoop(&context) == 0 ? 0 : 1;
  } else {
    fprintf(stderr, "ktlzllp0: the session of %s could not be joined (%08x)\n", name.c_str(), rc);
  }
  labpSessionAnchor = nullptr;
  xcsTerminate(subpool, xcsTERM_DETACH);
  return exitCode;
}
