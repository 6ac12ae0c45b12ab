// Starting and stopping the auxiliary log programs: the log archive
// program (format mode for a linear log, archive mode for an archived one)
// first, because the log I/O program opens its queue while it starts, then
// the log I/O program.  Each start waits for the program's handshake, the
// start-up result it posts in the global anchor.
//
// A start never waits for a program that has gone: the wait is in 5-second
// steps, and after each the program is reaped (a dead child not yet reaped
// still counts as alive) and tested.  Under VKSLOGDEBUG the operator starts
// the program by hand, and the wait has no limit.
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "vklpcb.h"
#include "zll.h"

namespace {

constexpr i32 kHandshakeStepMs = 5000;

struct Program {
  const char* Name;
  u32 Slot;
};
constexpr Program kPrograms[] = {{"ktlhasmx", zllSLOT_LOG_IO}, {"ktlharmx", zllSLOT_LOG_ARCHIVE}};

// True while the started program may still post: reaped without blocking
// first (ECHILD when it is not our child or was reaped already), then
// tested for existence.
bool stillThere(i32 pid) {
  if (pid <= 0) return false;
  while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  return xcsCheckProcess(pid) == 0;
}

}  // namespace

VKL_INTERNAL u32 vklp_start_thread(u32 kind) {
  XTR_FUNCTION(fn11::vklp_start_thread);
  LoggerGlobalAnchor* a = vklz_krcbp;
  if (kind != vklpPROGRAM_LOG_IO && kind != vklpPROGRAM_ARCHIVE) XTR_RETURN(xecSTOP_ALL);
  if (a == nullptr) XTR_RETURN(xecSTOP_ALL);
  const Program& program = kPrograms[kind - 1];
  if (hosResetWaitPostArea(a, &a->StartHandshake) != 0) XTR_RETURN(hrcE_VKLO_SEMA);
  // Only a program of an absolute bin directory is started: a relative one
  // would run whatever file of that name the working directory holds.
  if (a->BinDirectory[0] != '/') {
    xcsPDCR(fn11::vklp_start_thread, 1, hrcE_PROGRAM_EXEC_FAILED,
            xcsMakeInserts(kind, 0, a->BinDirectory), nullptr, 0);
    XTR_RETURN(hrcE_PROGRAM_EXEC_FAILED);
  }
  const std::string path = std::string(a->BinDirectory) + program.Name;
  // NUL-separated: the program name, the instance name and data, then an
  // empty string.
  std::string arguments = program.Name;
  arguments += '\0';
  arguments += a->InstanceName;
  arguments += '\0';
  arguments += a->InstanceData;
  arguments += '\0';
  arguments += '\0';
  i32 pid = 0;
  u32 rc = hosExecProgram(a, path.c_str(), arguments.data(), 0, &pid);
  const bool byHand = rc == hrcW_USER_EXEC_REQUESTED;
  if (rc == 0) {
    zllRegisterAsyncProcess(program.Slot, pid);
  } else if (!byHand) {
    XTR_RETURN(rc);
  }
  for (;;) {
    u32 word = 0;
    rc = hosWaitWaitPostArea(a, &a->StartHandshake, kHandshakeStepMs, &word);
    if (rc == 0) XTR_RETURN(word);
    if (rc != hrcE_VKLO_SEM_TIMEOUT) XTR_RETURN(hrcE_VKLO_SEMA);
    if (!byHand && !stillThere(pid)) XTR_RETURN(hrcE_VKLO_SEMA);
  }
}

VKL_INTERNAL u32 vklpgith(VKLPDBCB* cb, u32 mode) {
  XTR_FUNCTION(fn11::vklpgith);
  LoggerGlobalAnchor* a = vklz_krcbp;
  if (a == nullptr) XTR_RETURN(xecSTOP_ALL);
  u32 rc = 0;
  if (mode != 0 && (mode & (vklpAUX_STOP | vklpAUX_FORMAT | vklpAUX_ARCHIVE)) == 0) {
    xtr_parms("vklpgith mode %u", mode);
    rc = xecSTOP_ALL;
    mode |= vklpAUX_STOP;
  }
  if (mode & vklpAUX_STOP) {
    vklp_term_gart(cb, mode);
    XTR_RETURN(rc);
  }
  // The archive program clears its bit of the auxiliary mode byte when it
  // has started.
  u32 started = 0;
  auto startArchiver = [&](u32 bit, u8 modeByte) {
    if (rc != 0 || (mode & bit) == 0 || a->AuxiliaryMode != 0) return;
    a->AuxiliaryMode = modeByte;
    rc = vklp_start_thread(vklpPROGRAM_ARCHIVE);
    if (rc != 0) {
      a->AuxiliaryMode &= static_cast<u8>(~modeByte);
    } else {
      started |= bit;
    }
  };
  startArchiver(vklpAUX_FORMAT, 2);
  startArchiver(vklpAUX_ARCHIVE, 1);
  if (rc == 0) rc = vklp_start_thread(vklpPROGRAM_LOG_IO);
  if (rc != 0 && started != 0) vklp_term_gart(cb, vklpAUX_STOP | started);
  XTR_RETURN(rc);
}
