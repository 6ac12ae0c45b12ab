// The log I/O program's side of reading, for the reader's tests: opens the
// log's extents as its start-up does, then serves read requests (3) through
// the page reader, write requests (1, 9) through the page writer, and
// closes the spare read extent (10), until a stop (4); after each answer
// it reads ahead as the log I/O program does.
//   vklr_io_peer <subpool>
// The test's "HMEMSET" holds the logger anchor, the control block with the
// control file already read into it, and the log buffer.  The start
// handshake is posted with the peer's pid.
#include <unistd.h>

#include <string>

#include "vklpcb.h"

namespace {

void closeAll(VKLPDBCB* cb) {
  for (u32 i = 0; i < vklpMAX_EXTENTS; ++i) {
    hpiCloseExtent(cb, static_cast<vklpExtentHandle*>(vklpResolve(&cb->Extents[i])));
    cb->Extents[i] = NULL_HSHMEMB;
  }
  hpiCloseExtent(cb, static_cast<vklpExtentHandle*>(vklpResolve(&cb->SpareReadExtent)));
  cb->SpareReadExtent = NULL_HSHMEMB;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* anchor = nullptr;
  if (hosInitialise(argv[1], nullptr, hosMODE_CONNECT, 0, &anchor) != 0) return 3;
  vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
  auto* cb = static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock));
  if (cb == nullptr) return 4;
  // The test that starts the peer set the log's path in the control
  // block; the peer takes it as the log I/O program takes its argument.
  if (!vklpSetOwnLog("", "", nullptr, cb->LogPath)) return 4;
  // The control file stays open, as the log I/O program keeps it.
  u32 rc = vklpgolf(vklpOwnControlFile().c_str(), &cb->Lfh, &cb->ControlFile);
  // A count above the list's length is the reader's to refuse; the peer
  // opens no more extents than the list holds.
  for (u32 i = 0; i < cb->Lfh.ExtentCount && i < vklpMAX_EXTENTS && rc == 0; ++i) {
    vklpExtentHandle* e = nullptr;
    rc = hpiOpenExtent(cb, cb->Lfh.Extents[i], 0, &e);
    if (rc == 0) cb->Extents[i] = vklpHandleOf(e);
  }
  hosPostWaitPostArea(anchor, &vklz_krcbp->StartHandshake,
                      rc == 0 ? static_cast<u32>(getpid()) : 0);
  int status = rc == 0 ? 0 : 5;
  while (status == 0) {
    u32 code = 0;
    if (hosWaitWaitPostArea(anchor, &cb->RequestArea, -1, &code) != 0) {
      status = 6;
      break;
    }
    hosResetWaitPostArea(anchor, &cb->RequestArea);
    const u32 flip = cb->FlipIndex & 1;
    u32 result = 0;
    if (code == vklpREQUEST_READ) {
      result = vklpgarl(cb);
    } else if (code == vklpREQUEST_CLOSE_SPARE) {
      result = hpiCloseExtent(cb, vklpSpare(cb));
      cb->SpareReadExtent = NULL_HSHMEMB;
    } else if (code == vklpREQUEST_WRITE || code == vklpREQUEST_WRITE_BATCH) {
      result = vklpgwlp(cb, code == vklpREQUEST_WRITE ? vklpWRITE_TO_TARGET : vklpWRITE_FULL_PAGES);
    } else if (code == vklpREQUEST_STOP) {
      closeAll(cb);
      vklpgclf(&cb->ControlFile);
    }
    if (result != 0) cb->PostedError = result;
    const bool write = code == vklpREQUEST_WRITE || code == vklpREQUEST_WRITE_BATCH;
    // A write's answer goes to its requester, then to its followers.
    hosPostWaitPostArea(anchor, &cb->ReplyArea, result);
    if (write) hosPostWaitPostArea(anchor, &cb->WriteDone[flip], result);
    if (code == vklpREQUEST_STOP) break;
    vklpReadAhead(cb, code);
  }
  hosTerminate(anchor, hosMODE_CONNECT);
  return status;
}
