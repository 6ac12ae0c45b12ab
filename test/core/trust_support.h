// Test support for the attacks of less trusted local users on what a queue
// manager shares: a forked child that becomes a member of the
// installation's group ("nobody" with the group "vkm") or a user outside it
// ("nobody" alone) and does its part.  A member reaches what the queue
// manager shares with the group as the kernel allows it: a shared field is
// written by attaching its segment anew in the child (the kernel checks the
// segment's permission then), at the place this process's mapping shows.
// The queue manager here runs as root, as in the attacks replayed; objects
// are handed to the group as a queue manager whose primary group is "vkm"
// makes them (0660 files and segments, 0770 directories, group "vkm").
// The cases need root and skip without it.
#pragma once

#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "vkmtest.h"

namespace trust {

enum class Who { Member, Outsider };
inline const char* nameOf(Who who) { return who == Who::Member ? "member" : "outsider"; }

// The exit code of a child whose attempt the kernel refused.
constexpr int kRefused = 122;

// Whether the cases can run: root, "nobody" and the group "vkm".
inline bool available() {
  return geteuid() == 0 && vkmtest::nobodyUid() != static_cast<uid_t>(-1) &&
         vkmtest::vkmGid() != static_cast<gid_t>(-1);
}

// Runs fn in a forked child that became who; a wait status made of its
// result (vkmtest::runAsOther).
inline int runAs(Who who, const std::function<int()>& fn) {
  return vkmtest::runAsOther(who == Who::Member, fn);
}

// Where a byte of shared memory lies: its segment and its offset there,
// from this process's mapping (/proc/self/maps names System V segments
// "/SYSV<key>" with the segment id as the inode).
struct Spot {
  int Shmid = -1;
  size_t Offset = 0;
};
inline Spot spotOf(const void* address) {
  Spot spot;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto a = reinterpret_cast<unsigned long>(address);
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0, inode = 0;
    char perms[8] = {}, dev[16] = {};
    unsigned long offset = 0;
    char name[256] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %255s", &from, &to, perms, &offset, dev,
               &inode, name) < 6) {
      continue;
    }
    if (a < from || a >= to || strncmp(name, "/SYSV", 5) != 0) continue;
    spot.Shmid = static_cast<int>(inode);
    spot.Offset = a - from;
    break;
  }
  return spot;
}

// The segment goes to the group, as a queue manager running with the
// group as its primary group makes it.
inline bool shareWithGroup(int shmid) {
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
  ds.shm_perm.gid = vkmtest::vkmGid();
  ds.shm_perm.mode = 0660;
  return shmctl(shmid, IPC_SET, &ds) == 0;
}

// A file or directory of the queue manager, as such a queue manager makes
// it: group "vkm", the mode given.
inline bool shareWithGroup(const std::string& path, mode_t mode) {
  return chown(path.c_str(), 0, vkmtest::vkmGid()) == 0 && chmod(path.c_str(), mode) == 0;
}

// In a child that became who: attaches the spot's segment itself and
// writes n bytes there.  0 written, kRefused when the segment could not be
// attached.
inline int writeShared(Who who, const Spot& spot, const void* bytes, size_t n) {
  return runAs(who, [&] {
    void* base = shmat(spot.Shmid, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) return kRefused;
    memcpy(static_cast<char*>(base) + spot.Offset, bytes, n);
    shmdt(base);
    return 0;
  });
}
template <typename T>
int writeShared(Who who, const T* field, const T& value) {
  return writeShared(who, spotOf(field), &value, sizeof value);
}

}  // namespace trust
