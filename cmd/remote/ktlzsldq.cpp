// The delete command qmremove (zslqm.h): deletes a queue manager that does
// not run: the kernel's data, the directory trees and the log, the
// QueueManager stanza, the DefaultQueueManager stanza when it names this
// queue manager, and the queue manager's command lock.  A damaged tree is
// repaired far enough to be removed.  The global command lock is held for
// the whole run, so no create, start or other delete runs meanwhile.
//
// From the attach of the interprocess subpool on, the queue manager shows
// the status 16 (being deleted) in "DSPM" and in its session anchor.
#include <setjmp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "aln.h"
#include "xcslrc.h"
#include "zsl.h"
#include "zslqm.h"
#include "zslsteps.h"
#include "zsq.h"
#include "zut.h"
#include "zutini.h"
#include "zxc.h"

namespace {

constexpr xcsRC kUsage = 0x5603;
constexpr xcsRC kBadArgument = 0x7027;
constexpr xcsRC kBadName = 0x7048;
constexpr xcsRC kNotDefined = 0x7010;
constexpr xcsRC kRunning = 0x7005;
constexpr xcsRC kBeingCreated = 0x7003;
constexpr xcsRC kEnding = 0x7031;
constexpr xcsRC kInUse = 0x20007018;
constexpr xcsRC kNotRemoved = 0x7021;
constexpr xcsRC kDefaultNotRemoved = 0x20807070;
constexpr xcsRC kDeleted = 0x7050;
constexpr xcsRC kNotAvailable = 2059;
constexpr xcsRC kUnexpected = 2195;
constexpr u32 kNameMax = 48;
constexpr u16 kQMgrAttributes = 0x2202;
constexpr u16 kIpccAttributes = 0x4101;
constexpr u32 kStatusSetClass = 3;
constexpr u32 kStatusBlockOptions = xcsSHM_CLEAR | xcsSHM_MUTEX;
constexpr u32 kAttachedSubpool = 1, kAttachedIpcc = 2;

// The anchor of the run.
struct DQMAnchor {
  HSUBPOOL Ipcc{};
  u32 Flags = 0;
};
struct Delete {
  DQMAnchor Anchor;
  u32 Quiet = 0;
  const char* Name = nullptr;
  char Name48[kNameMax + 1] = {};
  char Prefix[zutPATH_LEN] = {};
  char Directory[zutPATH_LEN] = {};
  char Root[zutPATH_LEN] = {};
  char LogPath[alnPATH_LEN] = {};
  bool DirsEnsured = false;
  bool QMLockTried = false;
  bool QMLocked = false;
  xcsRC Installed = 0;
  zslQMSubpool Q;  // the queue manager's subpool and its anchors
};
Delete gDelete;
sigjmp_buf gRecovery;

void record(xcsRC rc, u32 probe) {
  if (!zutAlreadyReported(rc))
    xcsPDCR(fn32::zslDeleteMain, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// "DSPM" of the interprocess subpool, made when it is missing, shows 16.
void showBeingDeleted(HSUBPOOL ipcc) {
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(ipcc, zslSTATUS_SET_NAME, kStatusSetClass, &set, &block, &mutex);
  if (rc == xecS_E_MEM_SET_NOT_FOUND) {
    rc = xcsCreateSharedMemSet2(ipcc, zslSTATUS_SET_NAME, nullptr, kStatusSetClass, sizeof(DSPM),
                                sizeof(DSPM), kStatusBlockOptions, &set, &block, &mutex);
  }
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  DSPM* d = rc == 0 ? zslBlock<DSPM>(block) : nullptr;
  if (d == nullptr) {
    record(rc != 0 ? rc : xecSTOP, 1);
    return;
  }
  const xcsRC locked = xcsRequestMutexSemFn(&mutex, -1);
  if (locked != 0 && locked != xecL_W_SEM_OWNER_DIED) record(locked, 2);
  memcpy(d->EyeCatcher, "DSPM", 4);
  d->Status = zslSTATUS_BEING_REMOVED;
  if (locked == 0 || locked == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSemFn(&mutex);
}

// Steps 9 to 16: the kernel's data deleted with the queue manager's
// subpools attached.
xcsRC withSubpools(Delete& s) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, s.Directory, s.Prefix,
                           &s.Q.Subpool);
  if (rc != 0) return kRunning;
  s.Anchor.Flags |= kAttachedSubpool;
  const std::string ipcc = std::string(s.Directory) + "/@ipcc";
  rc = zslCheckIPCCSubpool(ipcc.c_str(), s.Prefix, s.Q.Subpool);
  if (rc != 0) return rc;
  rc = xcsInitialize(xcsSCOPE_CREATE, kIpccAttributes, ipcc.c_str(), s.Prefix, &s.Anchor.Ipcc);
  if (rc != 0) return kRunning;
  s.Anchor.Flags |= kAttachedIpcc;
  showBeingDeleted(s.Anchor.Ipcc);

  if (zslMakeAnchors(&s.Q, s.Prefix, s.Name, s.Directory, zslSTATUS_BEING_REMOVED) != 0)
    return kUnexpected;
  rc = zutCreateRootDirName(s.Prefix, s.Directory, s.Root);
  if (rc != 0) return rc;
  // A create killed before it wrote qm.ini made no kernel data.
  const bool ini = exists(std::string(s.Root) + "/qm.ini");
  rc = zutReadMachineIniFile(3, s.Q.Subpool, s.Name);
  if (rc == 0 && ini) rc = zutReadQMIniFile(3, s.Q.Subpool, s.Name, nullptr);
  if (rc != 0) return rc;
  zslLogPathOf(s.LogPath);
  rc = zxcStartAllPlugServices(s.Q.Subpool, s.Prefix, s.Name);
  s.Q.PlugStarted = true;
  if (rc != 0) {
    record(rc, 3);
    return kUnexpected;
  }
  // A delete killed after the kernel's delete left the log gone: the
  // kernel's data is deleted already.
  if (!ini || (s.LogPath[0] != '\0' && !exists(s.LogPath))) return 0;
  u32 cc = 0, reason = 0;
  zsqSPIDeleteQM(&s.Q.Thread.Context, nullptr, s.Prefix, s.Root, s.Name48, &cc, &reason);
  if (cc != 0) rc = reason != 0 ? reason : kUnexpected;
  XCS_FAULT("qmremove.kernel");
  return rc;
}

// Steps 7 to 16, under a recovery point of their own.
xcsRC deleteKernel(zslCommand* c, Delete& s) {
  xcsRC rc = zslCheckIfRunning(s.Directory, s.Prefix);
  if (rc != kNotAvailable) return rc;
  s.QMLockTried = true;
  rc = zslEnqueue(s.Name);
  if (rc != 0) return rc;
  s.QMLocked = true;
  zslCommandStop(c);
  volatile xcsRC result = 0;
  if (sigsetjmp(gRecovery, 1) != 0) {
    result = xecSTOP;
  } else {
    const xcsRC set = xcsErrorRecovery(gRecovery);
    s.Q.Recovery = set == 0;
    result = withSubpools(s);
  }
  if (s.Q.PlugStarted) zxcStopAllPlugServices();
  s.Q.PlugStarted = false;
  return result;
}

xcsRC deleteBody(zslCommand* c, int argc, char** argv) {
  Delete& s = gDelete;
  const char* bad = nullptr;
  xcsRC rc = zslGetDQMArgs(argc, argv, &s.Quiet, &s.Name, &bad);
  rc = zslTakeArguments(c, rc, kUsage, s.Quiet, bad, s.Name, s.Name48);
  if (rc != 0) return rc;

  rc = zutPreReadMachineIniFile(3, s.Name, s.Prefix, s.Directory, nullptr, nullptr);
  if (rc == 0 && s.Prefix[0] == '\0') rc = kNotDefined;
  // Held to the end, whatever it answers: without it the queue manager's
  // lock cannot be taken.
  zslEnqueue(nullptr);
  if (rc == 0) {
    rc = zutAddMangledQMDirs(s.Directory, s.Prefix);
    s.DirsEnsured = true;
  }
  if (rc == 0) {
    s.Installed = zutCheckIfInstalled(s.Directory, s.Prefix);
    rc = s.Installed;
  }
  if (rc == 0) rc = deleteKernel(c, s);

  const bool remove = !(rc == kBeingCreated || rc == kRunning || rc == kInUse || rc == kEnding ||
                        (rc == kNotDefined && !s.DirsEnsured));
  if (remove) {
    char defaultName[kNameMax + 1] = {};
    char buffer[zutPATH_LEN] = {};
    if (zutObtainDefaultQMName(defaultName, buffer) == 0) {
      char typed[kNameMax + 1] = {};
      zutCvtVKName2Str(defaultName, typed, kNameMax);
      if (strcmp(typed, s.Name) == 0 && zutUnDefineDefaultQM() != 0) rc = kDefaultNotRemoved;
    }
  }
  if (s.Anchor.Flags & (kAttachedSubpool | kAttachedIpcc)) {
    zslDropAnchors(&s.Q);
    if (s.Anchor.Flags & kAttachedIpcc) xcsTerminate(s.Anchor.Ipcc, xcsTERM_DESTROY);
    if (s.Anchor.Flags & kAttachedSubpool) xcsTerminate(s.Q.Subpool, xcsTERM_DESTROY);
    s.Anchor.Flags = 0;
  }
  if (!c->Started) {
    const xcsRC started = zslCommandStart(c);
    if (started != 0 && rc == 0) rc = started;
  }
  // A tree too damaged for the kernel's delete still has the command lock
  // its create made, keyed on the queue manager's directory: it is taken
  // and goes with the tree (nothing else could find it once the directory
  // has gone).  Without the directory there is no lock to find.
  if (remove && !s.QMLockTried && s.Installed != 0 && s.Installed != kNotDefined &&
      zslEnqueue(s.Name) == 0) {
    s.QMLocked = true;
  }
  if (s.QMLocked) zslDestqueue(s.Name);
  s.QMLocked = false;
  XCS_FAULT("qmremove.lock");
  if (remove) {
    const xcsRC gone = zutDeleteQMDirs(s.Directory, s.Prefix, s.LogPath);
    XCS_FAULT("qmremove.tree");
    if (gone == 0) {
      zutDeleteQMStanza(c->Subpool, s.Name);
      if (s.Installed != 0 && rc == s.Installed) rc = 0;
    } else if (rc == 0 || rc == s.Installed) {
      rc = kNotRemoved;
    }
  }
  zslDequeue(nullptr);
  return rc;
}

}  // namespace

XCS_API xcsRC zslGetDQMArgs(int argc, char** argv, u32* quiet, const char** name,
                            const char** bad) {
  XTR_FUNCTION(fn32::zslGetDQMArgs);
  *quiet = 0;
  *name = nullptr;
  *bad = nullptr;
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsage);
  int at = 0;
  const xcsRC rc = zslScanOptions(
      argc, argv, "zz", [&](int c) {
        if (c == 'z') *quiet = 1;
        return c == 'z';
      }, &at, bad);
  if (rc != 0) XTR_RETURN(rc);
  if (at >= argc || strlen(argv[at]) > kNameMax) XTR_RETURN(kBadName);
  *name = argv[at];
  if (at + 1 < argc) {
    *bad = argv[at + 1];
    XTR_RETURN(kBadArgument);
  }
  XTR_RETURN(xcsOK);
}

XCS_API int zslDeleteMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslDeleteMain);
  zslCommand c = zslCommandOf(argc > 0 ? argv[0] : "qmremove", {kUsage}, kDeleted);
  XTR_RETURN(static_cast<int>(zslCommandMain(&c, argc, argv, deleteBody)));
}
