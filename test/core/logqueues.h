// The message queues a queue manager's log programs make for themselves:
// the archive program's (named in the logger's anchor) and the log I/O
// program's reply queue (named in the log's control block).  Each program
// removes its queue when it ends; one killed with SIGKILL leaves it, and
// nothing that starts later knows it (a queue of a private key has no file
// to find it by).  A test that kills the programs reads the names in a
// process of the queue manager while the programs live, and removes those
// queues once it has killed them.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "hlg.h"
#include "vklpcb.h"

namespace logqueues {

// The queue id a name field holds: the decimal id the queue's maker wrote,
// or -1 for anything else.
inline int idIn(const char* field, size_t size) {
  long id = 0;
  size_t n = 0;
  for (; n < size && field[n] >= '0' && field[n] <= '9'; ++n) {
    id = id * 10 + (field[n] - '0');
    if (id > 0x7fffffff) return -1;
  }
  if (n == 0 || (n < size && field[n] != '\0')) return -1;
  return static_cast<int>(id);
}

// The queues the log programs named in the logger's anchor given (by
// default the one of the caller's queue manager, in a process connected to
// the logger); none without an anchor.
inline std::vector<int> named(const LoggerGlobalAnchor* a = vklz_krcbp) {
  std::vector<int> ids;
  if (a == nullptr) return ids;
  for (const char* field : {a->ArchiveQueueName, a->FormatQueueName}) {
    const int id = idIn(field, sizeof a->ArchiveQueueName);
    if (id >= 0) ids.push_back(id);
  }
  const auto* cb = static_cast<const VKLPDBCB*>(vklpResolve(&a->ControlBlock));
  if (cb != nullptr) {
    const int id = idIn(cb->ReplyQueueName, sizeof cb->ReplyQueueName);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

// "queues=<id>,<id>..." as the test programs print it, read back.
inline std::string print(const std::vector<int>& ids) {
  std::string s = "queues=";
  for (size_t i = 0; i < ids.size(); ++i) s += (i == 0 ? "" : ",") + std::to_string(ids[i]);
  return s;
}
inline void readPrinted(const std::string& out, std::vector<int>* ids) {
  for (size_t at = out.find("queues="); at != std::string::npos; at = out.find("queues=", at + 1)) {
    size_t p = at + 7;
    while (p < out.size() && out[p] >= '0' && out[p] <= '9') {
      const size_t end = out.find_first_not_of("0123456789", p);
      const int id = idIn(out.c_str() + p, (end == std::string::npos ? out.size() : end) - p);
      if (id >= 0 && std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
      if (end == std::string::npos || out[end] != ',') break;
      p = end + 1;
    }
  }
}

// Removes the queues named, once the programs that made them were killed:
// only a queue of a private key, made by this user with the mode the log
// programs give their queues, since the test began (the names came from
// shared memory, which any process of the queue manager may have written).
inline void removeKilled(const std::vector<int>& ids, time_t since) {
  for (int id : ids) {
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) != 0) continue;
    if (ds.msg_perm.__key != IPC_PRIVATE || ds.msg_perm.cuid != geteuid() ||
        (ds.msg_perm.mode & 0777) != 0600 || ds.msg_ctime < since)
      continue;
    msgctl(id, IPC_RMID, nullptr);
  }
}

}  // namespace logqueues
