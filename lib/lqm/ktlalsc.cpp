// The checkpoint program's side of the log manager: the request that wakes
// the program, and the checkpoint file "ktlalchk.fil" in the queue
// manager's directory, which holds the restart point of the last complete
// checkpoint.
//
// A request is one post of ALMG's checkpoint event, made at most once per
// checkpoint: the requested flag stays set until the program has finished
// the checkpoint, and every caller holds ALMG's mutex around the request.
//
// The file's path is built from the queue manager's directory as this
// process attached its subpool, never from the session anchor's copy,
// which other processes can rewrite.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "almint.h"

using namespace alm;

namespace {

// A failed system call on the checkpoint file: a first-failure record with
// errno, the byte count, the call's name, the path and errno's text.
xcsRC fileError(u16 function, u32 probe, const char* call, const std::string& path, int error,
                u32 bytes) {
  const char* text = strerror(error);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Filename passed to system call", path.c_str(),
                  static_cast<u16>(path.size() + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "strerror from system call", text,
                  static_cast<u16>(strlen(text) + 1));
  xcsPDCR(kComp, function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsMakeInserts(static_cast<u32>(error), bytes, call), chain, 0);
  return arcE_FILE_ERROR;
}

}  // namespace

XCS_API xcsRC alsInvokeCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsInvokeCheckPoint);
  (void)context;
  ALMG* g = alipGData;
  if (g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  if (g->Flags & almgCHECKPOINT_REQUESTED) XTR_RETURN(0);
  g->ByteCount = 0;
  const xcsRC rc = xcsPostEventSem(g->CheckpointEvent);
  if (rc == 0) g->Flags |= almgCHECKPOINT_REQUESTED;
  XTR_RETURN(unexpected(fn02::alsInvokeCheckPoint, 1, rc));
}

XCS_API xcsRC alsDeleteCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsDeleteCheckPoint);
  Instance own;
  if (context == nullptr || !ownInstance(context->Subpool, &own)) {
    report(fn02::alsDeleteCheckPoint, 1, krcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const std::string path = own.directory() + "/" + almCHECKPOINT_FILE;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) XTR_RETURN(0);
  XTR_RETURN(fileError(fn02::alsDeleteCheckPoint, 2, "unlink()", path, errno, 0));
}

// Pending: no checkpoint program runs yet, so stopping it is done at once.
XCS_API xcsRC almStopCheckPoint(KernelCallerContext*) { return 0; }
