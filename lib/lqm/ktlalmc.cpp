// The log manager's own records (owner 1024): checkpoint, start-up and
// shutdown.  Each carries the session's values in its header (the
// session's identity, no object, no previous record), so that the redo
// pass and the checkpoint file can rely on them.
//
// For now the shutdown record: written forced at the end of a queue
// manager whose restart has completed, with the time in UTC and the kind
// of shutdown.
#include <cstring>

#include "almint.h"

using namespace alm;

xcsRC almWriteShutdownRecord(KernelCallerContext* context, u32 kind, LSN* lsn) {
  ALRH header;
  almSessionHeader(&header, almOWNER_LOG_MANAGER, almTYPE_SHUTDOWN);
  ALMShutdownBody body{};
  body.Version = 1;
  const xcsRC rc = xcsQueryPutDateTime(body.Date, body.Time);
  if (rc != 0) return rc;
  body.Kind = kind;
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  return almLogIt(context, &header, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, lsn);
}
