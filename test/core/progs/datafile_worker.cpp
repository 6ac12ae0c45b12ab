// Makes one call of the data-file layer's operating-system interface in a
// process of its own, so that a test can run it as another user, with a
// fault point armed (VKM_FAULTS) or on a file system mounted for it:
//   datafile_worker <op> <path> <expected code in hex> <record: yes|no|any> [user id]
// ops: open, create (must not exist), write (4096 bytes at 0 of an existing
// file), resize (to 1 MiB), force, mkdir, location, tmpfs-write (fills a
// 64 KiB tmpfs mounted on path), robind-open (opens path/file through a
// read-only bind mount of path).  The mount ops run in a mount namespace of
// their own.  Exit 0 when the call gave the expected code and wrote a
// first-failure record as asked, 1 when not, 77 when the system does not
// allow the mount, 2 on bad arguments.  A message the call writes goes to
// the data root's error log.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adh.h"

namespace {

constexpr int kSkip = 77;

bool privateMounts() {
  return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string recordFile() {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", static_cast<int>(getpid()));
  const char* root = getenv("VKM_DATA_ROOT");
  return std::string(root == nullptr ? "" : root) + "/errors/KTL" + (digits + 10) + ".0.FDC";
}

void slotFor(ADIF* slot, const std::string& name) {
  memset(slot, 0, sizeof *slot);
  memcpy(slot->EyeCatcher, "ADIF", 4);
  slot->FileDescriptor = -1;
  slot->Position = -1;
  snprintf(slot->OSName, sizeof slot->OSName, "%s", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string op = argv[1];
  const std::string path = argv[2];
  const xcsRC expected = static_cast<xcsRC>(strtoul(argv[3], nullptr, 16));
  const std::string record = argv[4];
  if (argc > 5) {
    const uid_t uid = static_cast<uid_t>(atoi(argv[5]));
    if (setgid(uid) != 0 || setuid(uid) != 0) return 2;
  }
  // A thread of the common services, as every process of a queue manager
  // has, so that a message the call gives is written as such.
  HSUBPOOL subpool{};
  if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool) != 0)
    return 2;
  // Only what the call itself records counts: the start of the common
  // services may have written one already.
  struct stat st;
  const off_t before = stat(recordFile().c_str(), &st) == 0 ? st.st_size : 0;
  ADIF slot;
  slotFor(&slot, path);
  std::vector<char> data(4096, 'x');
  const void* buffer = data.data();
  u32 length = 4096;
  xcsRC rc = 0;
  if (op == "open") {
    rc = adiOpenFile(&slot, 0);
  } else if (op == "create") {
    rc = adiCreateFile(&slot, 0);
  } else if (op == "write" || op == "resize" || op == "force") {
    if (adiOpenFile(&slot, 0) != 0) return 2;
    rc = op == "write"    ? adiWriteFile(&slot, 0, 0, 1, &buffer, &length)
         : op == "resize" ? adiSetFSize(&slot, 1024 * 1024)
                          : adiForceFile(&slot);
  } else if (op == "mkdir") {
    rc = adiCreateDir(path.c_str());
  } else if (op == "location") {
    rc = adiCheckLocation(path.c_str());
  } else if (op == "tmpfs-write") {
    if (!privateMounts() || mount("vkmtest", path.c_str(), "tmpfs", 0, "size=64k") != 0)
      return kSkip;
    slotFor(&slot, path + "/file");
    if (adiCreateFile(&slot, 0) != 0) return 2;
    for (int i = 0; i < 64 && rc == 0; ++i)
      rc = adiWriteFile(&slot, adhCURRENT_POSITION, 0, 1, &buffer, &length);
  } else if (op == "robind-open") {
    if (!privateMounts() || mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return kSkip;
    slotFor(&slot, path + "/file");
    rc = adiOpenFile(&slot, 0);
  } else {
    return 2;
  }
  const bool recorded = stat(recordFile().c_str(), &st) == 0 && st.st_size > before;
  if (rc != expected || (record == "yes" && !recorded) || (record == "no" && recorded)) {
    fprintf(stderr, "%s %s: code %08X (expected %08X), record %s\n", op.c_str(), path.c_str(),
            rc, expected, recorded ? "written" : "not written");
    return 1;
  }
  return 0;
}
