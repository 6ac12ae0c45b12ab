// A process of a running queue manager that writes log records, for the
// tests that check what reaches the extent files:
//   logwrite_qm <instance name> <instance data> <writer id> <records>
//               <data bytes> <options> <notes file> [<restart every>
//               [<restart lag>]]
// Record k of writer w holds logimage's recordData(w << 32 | k) of the
// given length.  After every write that returned, "<w> <k> <lsn>" is
// appended to the notes file; a failed write notes "rc <code>" and ends
// the program with 10.  records -1 writes until the process is killed.
// With restart every n, every n-th record moves the restart point to the
// log's next LSN, as a checkpoint would; with a restart lag of m records,
// to the LSN of the record written m records before instead, so that the
// last m records stay in the log as a transaction still open would keep
// them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hlg.h"
#include "hos.h"
#include "logimage.h"
#include "vklpcb.h"

int main(int argc, char** argv) {
  if (argc < 8) return 2;
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_NONPERSISTENT | 0x2, argv[1], argv[2],
                           &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) return 3;
  {
    // Joined: "<notes file>.joined.<pid>" tells the test, whose crash of
    // the queue manager waits for it (a process killed inside its join
    // would leave the subpool's lock to the next).
    const std::string joined = std::string(argv[7]) + ".joined." + std::to_string(getpid());
    const int fd = open(joined.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
  }
  LoggerLocalAnchor* la = nullptr;
  if (hlgInitialise(argv[1], argv[2], &la) != 0) return 4;
  const std::uint64_t writer = strtoull(argv[3], nullptr, 10);
  const long records = strtol(argv[4], nullptr, 10);
  const size_t bytes = strtoul(argv[5], nullptr, 10);
  const u32 options = static_cast<u32>(strtoul(argv[6], nullptr, 0));
  const long restartEvery = argc > 8 ? strtol(argv[8], nullptr, 10) : 0;
  const long restartLag = argc > 9 ? strtol(argv[9], nullptr, 10) : 0;
  std::vector<LSN> written;
  const int notes = open(argv[7], O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (notes < 0) return 5;
  int status = 0;
  for (long k = 0; records < 0 || k < records; ++k) {
    const logimage::Bytes data = logimage::recordData(writer << 32 | static_cast<std::uint64_t>(k), bytes);
    const void* parts[] = {data.data()};
    const u32 lengths[] = {static_cast<u32>(data.size())};
    LSN lsn;
    rc = hlgWriteLogRecord(la, 1, parts, lengths, options, 0, &lsn);
    char line[96];
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
      const int n = snprintf(line, sizeof line, "rc %08x\n", rc);
      (void)!write(notes, line, n);
      status = 10;
      break;
    }
    const int n = snprintf(line, sizeof line, "%llu %ld %llu\n", static_cast<unsigned long long>(writer),
                           k, static_cast<unsigned long long>(vklpLsnValue(lsn)));
    (void)!write(notes, line, n);
    written.push_back(lsn);
    if (restartEvery > 0 && (k + 1) % restartEvery == 0 && k + 1 >= restartLag) {
      LSN next;
      if (restartLag > 0) {
        next = written[static_cast<size_t>(k + 1 - restartLag)];
      } else if (hlgQueryNextLSN(la, &next) != 0) {
        continue;
      }
      rc = hlgSetLogRestartLSN(la, hlgRESTART_CHECKPOINT, next);
      if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
        const int m = snprintf(line, sizeof line, "rc %08x\n", rc);
        (void)!write(notes, line, m);
        status = 11;
        break;
      }
    }
  }
  close(notes);
  hlgTerminate(la);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return status;
}
