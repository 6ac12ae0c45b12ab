// The frame of the control commands (zslcm.h): who may run them, the start
// of the common services without a queue manager, the recovery point, and
// the close that turns the command's one result into its exit code and its
// closing message.
//
// Identity: the commands run as root or as the installation's user "vkm".
// Root gives itself up for good at the start (supplementary groups, then
// the group, then real, effective and saved user ids), so that every file,
// semaphore and process a command makes belongs to "vkm" and nothing a
// command starts can take root back.  Anybody else is refused before the
// command reads or makes anything.
#include <grp.h>
#include <pwd.h>
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xcslrc.h"
#include "zslcm.h"
#include "zut.h"

namespace {

constexpr u32 kExitArgumentError = 39;
constexpr xcsRC kServicesNoMemory = 0x20006037;
constexpr xcsRC kServicesKeep = 0x20008066;
constexpr xcsRC kStorageNotAvailable = 2071;
constexpr xcsRC kUnexpected = 2195;
constexpr xcsRC kNotAuthorized = 2035;

void recordSystem(int err, const char* what) {
  char reason[128];
  xcsStrerror(err, reason, sizeof reason);
  xcsPDCR(fn32::zslCommandIdentity, 1, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(err), 0, what, reason), nullptr, 0);
}

void showUsage(const zslCommand* c) {
  for (u32 i = 0; i < c->UsageCount; ++i) oooDisplayMessage(c->Usage[i], xcsMakeInserts());
}

}  // namespace

XCS_API xcsRC zslCommandIdentity(void) {
  XTR_FUNCTION(fn32::zslCommandIdentity);
  uid_t ruid, euid, suid;
  if (getresuid(&ruid, &euid, &suid) != 0) {
    recordSystem(errno, "getresuid");
    XTR_RETURN(kUnexpected);
  }
  char buffer[4096];
  struct passwd pw;
  struct passwd* vkm = nullptr;
  if (getpwnam_r("vkm", &pw, buffer, sizeof buffer, &vkm) != 0 || vkm == nullptr) {
    // Without the user nobody but root could be accepted, and root may not
    // go on as itself.
    if (ruid == 0 || euid == 0) {
      xcsPDCR(fn32::zslCommandIdentity, 0, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(static_cast<u32>(errno), 0, "vkm user is not defined "), nullptr, 0);
      XTR_RETURN(kUnexpected);
    }
    XTR_RETURN(kNotAuthorized);
  }
  const uid_t uid = vkm->pw_uid;
  const gid_t gid = vkm->pw_gid;
  if (ruid == uid && euid == uid && suid == uid) XTR_RETURN(0);
  if (ruid != 0 || euid != 0) XTR_RETURN(kNotAuthorized);
  // setgid and setuid of a root process set real, effective and saved ids.
  if (initgroups("vkm", gid) != 0) {
    recordSystem(errno, "initgroups");
    XTR_RETURN(kUnexpected);
  }
  if (setgid(gid) != 0) {
    recordSystem(errno, "setgid");
    XTR_RETURN(kUnexpected);
  }
  if (setuid(uid) != 0) {
    recordSystem(errno, "setuid");
    XTR_RETURN(kUnexpected);
  }
  // Root must be out of reach now.
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid ||
      setuid(0) == 0) {
    recordSystem(EPERM, "setuid");
    XTR_RETURN(kUnexpected);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC zslCommandStart(zslCommand* command) {
  XTR_FUNCTION(fn32::zslCommandStart);
  xcsRC rc = zslCommandIdentity();
  if (rc != 0) XTR_RETURN(rc);
  HSUBPOOL subpool{};
  rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool);
  if (rc == 0) {
    command->Started = 1;
    command->Subpool = subpool;
  } else if (rc == kServicesNoMemory) {
    rc = kStorageNotAvailable;
  } else if (rc != kServicesKeep) {
    rc = kUnexpected;
  }
  XTR_RETURN(rc);
}

XCS_API u32 zslCommandClose(zslCommand* command, xcsRC result) {
  XTR_FUNCTION(fn32::zslCommandClose);
  XTR_PARMS("Result(%#x)", result);
  if (command->UsageOnly) {
    showUsage(command);
    XTR_RETURN(0u);
  }
  xcsRC exitCode = result;
  zutMapRCTo8bit(&exitCode);
  if (!command->Quiet) {
    xcsRC messageCode = exitCode;
    if (result == 0) {
      messageCode = command->SuccessResult;
      zutMapRCTo8bit(&messageCode);
    }
    XMSA inserts = xcsMakeInserts(command->Number1, command->Number2, nullptr, nullptr,
                                  command->QMName);
    if (messageCode == kExitArgumentError) {
      inserts.Comment1 = command->BadArgument;
      inserts.Comment2 = command->Program;
    }
    oooEnsureThreadBlock();
    zutDisplayCSPError(command->Subpool, messageCode, result, inserts);
    if (exitCode == kExitArgumentError) showUsage(command);
  }
  XTR_RETURN(exitCode);
}

XCS_API void zslCommandStop(zslCommand* command) {
  XTR_FUNCTION(fn32::zslCommandStop);
  if (command->Started) {
    xcsTerminate(command->Subpool, xcsTERM_PRIVATE);
    command->Started = 0;
    command->Subpool = xcsIC_MINI_SUBPOOL;
  }
}

XCS_API u32 zslCommandMain(zslCommand* command, int argc, char** argv, zslCommandBody body) {
  XTR_FUNCTION(fn32::zslCommandMain);
  volatile xcsRC result = zslCommandStart(command);
  volatile bool recovery = false;
  static sigjmp_buf recoveryPoint;
  if (result == 0) {
    if (sigsetjmp(recoveryPoint, 1) != 0) {
      // A synchronous signal in the body: its record is written.
      result = xecSTOP;
    } else {
      recovery = xcsErrorRecovery(recoveryPoint) == 0;
      xcsRC rc = zutUserInit();
      if (rc == 0) rc = body(command, argc, argv);
      result = rc;
    }
  }
  if (recovery) xcsUnsetErrorRecovery();
  const u32 exitCode = zslCommandClose(command, result);
  zslCommandStop(command);
  XTR_RETURN(exitCode);
}
