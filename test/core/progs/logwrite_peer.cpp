// Another process of the queue manager for the record-writing tests: it
// attaches the test's "HMEMSET" and either appends records or dies while
// holding one of the control block's locks.
//   logwrite_peer <subpool> append <writer id> <records> <data bytes>
//     records carry {writer id, sequence} in their first 8 bytes
//   logwrite_peer <subpool> hold <append|page|control>
//     takes the lock (a page lock as an appender does, under the
//     record-append lock) and kills itself with it held
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vklpcb.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  void* anchor = nullptr;
  if (hosInitialise(argv[1], nullptr, hosMODE_CONNECT, 0, &anchor) != 0) return 3;
  vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
  auto* cb = static_cast<VKLPDBCB*>(vklpResolve(&vklz_krcbp->ControlBlock));
  if (cb == nullptr) return 4;
  const std::string mode = argv[2];
  int status = 0;
  if (mode == "append" && argc == 6) {
    LoggerLocalAnchor la{};
    la.State = 1;
    la.Global = vklz_krcbp;
    la.ControlBlock = cb;
    const u32 id = static_cast<u32>(atoi(argv[3]));
    const int records = atoi(argv[4]);
    std::vector<u8> data(static_cast<size_t>(atoi(argv[5])) + 8, 0x5A);
    for (u32 seq = 0; seq < static_cast<u32>(records); ++seq) {
      memcpy(data.data(), &id, 4);
      memcpy(data.data() + 4, &seq, 4);
      const void* parts[] = {data.data()};
      const u32 lengths[] = {static_cast<u32>(data.size())};
      LSN lsn;
      if (hlgWriteLogRecord(&la, 1, parts, lengths, 0, 0, &lsn) != 0) {
        status = 10;
        break;
      }
    }
  } else if (mode == "hold") {
    const std::string which = argv[3];
    if (which != "control" && xcsRequestMutexSemFn(&cb->AppendLock.Mutex, -1) != 0) return 5;
    HostMutex* lock = which == "page"      ? &cb->PageLocks[cb->FillCursor]
                      : which == "control" ? &cb->ControlStateLock
                                           : nullptr;
    if (lock != nullptr && xcsRequestMutexSemFn(&lock->Mutex, -1) != 0) return 5;
    raise(SIGKILL);
  } else {
    status = 2;
  }
  hosTerminate(anchor, hosMODE_CONNECT);
  return status;
}
