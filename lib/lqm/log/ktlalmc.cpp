// The log manager's own records (owner 1024): checkpoint, start-up and
// shutdown.  Each carries the session's values in its header (the
// session's identity, no object, no previous record), so that the redo
// pass and the checkpoint file can rely on them.
//
// The start-up marker 1027 goes into the first checkpoint of a start; the
// shutdown record is written forced at the end of a queue manager whose
// restart has completed.  Both carry the time in UTC.  The checkpoint
// records themselves are in ktlalmk.cpp.
#include <cstring>

#include "almint.h"

using namespace alm;

namespace {

// A dated record: body's Version, Date and Time filled here, the rest by
// the caller; the clock's failure is returned unchanged.
template <class Body>
xcsRC writeDated(KernelCallerContext* context, u32 type, Body* body, u32 flags, LSN* lsn) {
  ALRH header;
  almSessionHeader(&header, almOWNER_LOG_MANAGER, type);
  body->Version = 1;
  const xcsRC rc = xcsQueryPutDateTime(body->Date, body->Time);
  if (rc != 0) return rc;
  const void* parts[] = {body};
  const u32 lengths[] = {sizeof *body};
  return almLogIt(context, &header, flags, 1, parts, lengths, 0, NULL_HQC, lsn);
}

}  // namespace

xcsRC almWriteStartupRecord(KernelCallerContext* context, LSN* lsn) {
  ALMStartupBody body{};
  return writeDated(context, almTYPE_STARTUP, &body, 0, lsn);
}

xcsRC almWriteShutdownRecord(KernelCallerContext* context, u32 kind, LSN* lsn) {
  ALMShutdownBody body{};
  body.Kind = kind;
  return writeDated(context, almTYPE_SHUTDOWN, &body, almLOG_FORCE, lsn);
}
