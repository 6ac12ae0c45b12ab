// Another process of the queue manager for the log manager's write-path
// tests: attaches to the queue manager the test made (cattest.h) and
// writes tagged records (logmgr_support.h) through almLogIt.
//   logit_peer <dir> write <writer> <threads> <records> <bytes>
//     threads each attached with an ATAB of its own write records
//     {writer, thread, sequence}, counted (flag 0x02); the log is started
//     already
//   logit_peer <dir> crash <bytes>
//     starts the log manager (and so the logger and ktlhasmx), writes one
//     forced record {writer 9}, prints "written <pid> <lsn hex>" and waits
//     to be killed
// Exit 0 when every record was written, 10 (with "rc <hex>" printed) when
// one failed, 3 when the attach failed, 2 on bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cattest.h"
#include "logmgr_support.h"

namespace {

int failed(xcsRC rc) {
  printf("rc %x\n", rc);
  fflush(stdout);
  return 10;
}

// One writing thread: a context of its own whose ATAB names its ALML.
xcsRC writeAll(HSUBPOOL subpool, u32 writer, u32 thread, u32 records, u32 bytes) {
  ATAB anchor{};
  KernelCallerContext context{};
  context.Subpool = subpool;
  context.DataThreadBlock = &anchor;
  xcsRC rc = logmgrtest::attach(&context);
  for (u32 seq = 0; rc == 0 && seq < records; ++seq) {
    LSN lsn{};
    rc = logmgrtest::writeTagged(&context, {writer, thread, seq}, bytes, almLOG_COUNT, &lsn);
  }
  const xcsRC end = logmgrtest::detach(&context);
  return rc != 0 ? rc : end;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  cattest::QMgr qm;
  const cattest::Step s = qm.attach(argv[1]);
  if (!s.ok()) return 3;
  const std::string mode = argv[2];
  if (mode == "write" && argc == 7) {
    const u32 writer = static_cast<u32>(atoi(argv[3]));
    const u32 threads = static_cast<u32>(atoi(argv[4]));
    const u32 records = static_cast<u32>(atoi(argv[5]));
    const u32 bytes = static_cast<u32>(atoi(argv[6]));
    std::vector<xcsRC> results(threads, 0);
    std::vector<std::thread> running;
    for (u32 t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        results[t] = writeAll(qm.subpool(), writer, t, records, bytes);
      });
    }
    for (std::thread& t : running) t.join();
    for (xcsRC rc : results) {
      if (rc != 0) return failed(rc);
    }
    return 0;
  }
  if (mode == "crash" && argc == 4) {
    xcsRC rc = almStartup(qm.td());
    if (rc == 0) rc = logmgrtest::attach(qm.td());
    LSN lsn{};
    if (rc == 0) {
      rc = logmgrtest::writeTagged(qm.td(), {9, 0, 0}, static_cast<u32>(atoi(argv[3])),
                                   almLOG_FORCE, &lsn);
    }
    if (rc != 0) return failed(rc);
    printf("written %d %llx\n", static_cast<int>(getpid()),
           static_cast<unsigned long long>(logmgrtest::lsnValue(lsn)));
    fflush(stdout);
    for (;;) pause();
  }
  return 2;
}
