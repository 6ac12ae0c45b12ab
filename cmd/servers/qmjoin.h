// What the server programs started beside the controller share: joining
// the named queue manager's subpool, "@ipcc" and session anchor, and
// telling that the queue manager has gone.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xcsmutex.h"
#include "zsl.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"

namespace qmjoin {

inline int low8(xcsRC rc) { return static_cast<int>(rc & 0xFF); }

// The queue manager as a server program joined it.
struct Joined {
  HSUBPOOL Subpool{}, Ipcc{};
  bool PoolJoined = false, IpccJoined = false, SetConnected = false;
  HSHMEMS SessionSet{};
  LSAB* Anchor = nullptr;

  // 0, or the failure (with a line on standard error naming the program).
  xcsRC join(const char* program, const std::string& name) {
    static char prefix[zutPATH_LEN];
    static char directory[zutDIRNAME_MAX + 1];
    if (zutPreReadMachineIniFile(2, name.c_str(), prefix, directory, nullptr, nullptr) != 0 ||
        prefix[0] == '\0' || directory[0] == '\0') {
      fprintf(stderr, "%s: queue manager %s is not known\n", program, name.c_str());
      return xecSTOP;
    }
    xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, 0x2202, directory, prefix, &Subpool);
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
    PoolJoined = rc == 0;
    const std::string ipccName = std::string(directory) + "/@ipcc";
    if (rc == 0) {
      rc = xcsInitialize(xcsSCOPE_CONNECT, 0x4001, ipccName.c_str(), prefix, &Ipcc);
      if (rc == xecI_I_ALREADY_INIT) rc = 0;
      IpccJoined = rc == 0;
    }
    HSHMEMB block{};
    HMTX mutex{};
    if (rc == 0) {
      rc = xcsConnectSharedMem(Subpool, zslSESSION_SET_NAME, 3, &SessionSet, &block, &mutex);
      SetConnected = rc == 0;
    }
    void* anchor = nullptr;
    if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
    LSAB* s = static_cast<LSAB*>(anchor);
    if (rc == 0 && (s == nullptr || memcmp(s->EyeCatcher, "LSAB", 4) != 0 ||
                    strncmp(s->QMgrNameString, name.c_str(), sizeof s->QMgrNameString) != 0)) {
      rc = xecSTOP;
    }
    if (rc != 0) {
      fprintf(stderr, "%s: queue manager %s cannot be joined (%08x)\n", program, name.c_str(), rc);
      return rc;
    }
    Anchor = s;
    labpSessionAnchor = s;
    return 0;
  }

  // The queue manager has gone: its controller ended, or its status says
  // the run is over.
  bool gone() const {
    const u32 pid = Anchor->Controller.ProcessId;
    if (pid == 0 || xcsCheckProcess(static_cast<i32>(pid)) != 0) return true;
    u32 status = 0;
    return zapInquireStatus(&status) != 0 || status >= zslSTATUS_ENDED;
  }

  // The queue manager's end has begun (a controlled end included), or it
  // has gone.
  bool ending() const {
    u32 status = 0;
    if (gone() || zapInquireStatus(&status) != 0) return true;
    return status != zslSTATUS_STARTING && status != zslSTATUS_RUNNING;
  }

  ~Joined() {
    labpSessionAnchor = nullptr;
    if (SetConnected) xcsDisconnectSharedMem(SessionSet);
    if (IpccJoined) xcsTerminate(Ipcc, xcsTERM_DETACH);
    if (PoolJoined) xcsTerminate(Subpool, xcsTERM_DETACH);
  }
};

// The queue manager name of "-m QM" (the only option): empty when the
// arguments are wrong (the exit status is then in *status).
inline std::string queueManagerArgument(const char* program, int argc, char** argv, int* status) {
  std::string name;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "m:")) != -1;) {
    if (c == 'm') {
      name = optarg;
    } else {
      fprintf(stderr, "%s: option -%c is not valid\n", program, optopt);
      *status = low8(lpiRC_CSPRC_INVALID_ARGUMENTS);
      return {};
    }
  }
  if (name.empty() || name.size() > zslNAME_LEN) {
    *status = low8(lpiRC_CSPRC_Q_MGR_NAME_ERROR);
    return {};
  }
  return name;
}

}  // namespace qmjoin
