// The requester's identity at the controller's request pipe.  A process
// that sends "ZMSA" or "ZMSH" first connects to a Unix-domain stream socket
// that the controller listens on in the queue manager's "@ipcc" directory;
// the controller takes the requester's process, user and group from the
// kernel's record of that connection (SO_PEERCRED) rather than from the
// request, which anybody could fill in as it likes.
//
// The socket is reached through a directory descriptor opened here, as
// "/proc/self/fd/<n>/<name>", so that a deep data path never overflows the
// socket address and no link on the way is followed at the last step.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "xcs.h"
#include "zcp.h"
#include "zutrc.h"

namespace {

std::string ipccDirectory(const char* dataPath, const char* dirName) {
  std::string p = dataPath;
  if (p.empty() || p.back() != '/') p += '/';
  return p + "qmgrs/" + dirName + "/@ipcc";
}

// The address of the socket under an open directory descriptor.
bool addressUnder(int dir, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const int n = snprintf(a->sun_path, sizeof a->sun_path, "/proc/self/fd/%d/%s", dir,
                         zcpPEER_SOCKET);
  return n > 0 && static_cast<size_t>(n) < sizeof a->sun_path;
}

int openDirectory(const char* dataPath, const char* dirName) {
  return open(ipccDirectory(dataPath, dirName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

XCS_API xcsRC zcpConnectPeerSocket(const char* dataPath, const char* dirName, i32* socketFd) {
  *socketFd = -1;
  const int dir = openDirectory(dataPath, dirName);
  if (dir < 0) return zrcC_E_NO_RESOURCE;
  sockaddr_un a;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  xcsRC rc = 0;
  if (fd < 0 || !addressUnder(dir, &a)) {
    rc = zrcC_E_NO_RESOURCE;
  } else {
    int r;
    do {
      r = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r != 0) rc = zrcC_E_NO_RESOURCE;
  }
  close(dir);
  if (rc != 0) {
    if (fd >= 0) close(fd);
    return rc;
  }
  *socketFd = fd;
  return 0;
}

XCS_API void zcpClosePeerSocket(i32 socketFd) {
  if (socketFd >= 0) close(socketFd);
}

XCS_API xcsRC zcpCreatePeerSocket(const char* dataPath, const char* dirName, i32* socketFd) {
  *socketFd = -1;
  const int dir = openDirectory(dataPath, dirName);
  if (dir < 0) return zrcC_E_NO_RESOURCE;
  // A socket left by an earlier run goes; anything else of that name is
  // not ours to remove.
  struct stat st;
  if (fstatat(dir, zcpPEER_SOCKET, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || unlinkat(dir, zcpPEER_SOCKET, 0) != 0) {
      close(dir);
      return zrcC_E_NO_RESOURCE;
    }
  }
  sockaddr_un a;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  xcsRC rc = 0;
  // Made 0600 under the umask, then opened to the group: nobody else may
  // connect in between.
  const mode_t saved = umask(0177);
  if (fd < 0 || !addressUnder(dir, &a) ||
      bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    rc = zrcC_E_NO_RESOURCE;
  }
  umask(saved);
  if (rc == 0 && (fchmodat(dir, zcpPEER_SOCKET, 0660, 0) != 0 || listen(fd, 64) != 0)) {
    rc = zrcC_E_NO_RESOURCE;
    unlinkat(dir, zcpPEER_SOCKET, 0);
  }
  close(dir);
  if (rc != 0) {
    if (fd >= 0) close(fd);
    return rc;
  }
  *socketFd = fd;
  return 0;
}

XCS_API void zcpRemovePeerSocket(const char* dataPath, const char* dirName, i32 socketFd) {
  if (socketFd < 0) return;
  close(socketFd);
  const int dir = openDirectory(dataPath, dirName);
  if (dir < 0) return;
  struct stat st;
  if (fstatat(dir, zcpPEER_SOCKET, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    unlinkat(dir, zcpPEER_SOCKET, 0);
  }
  close(dir);
}

XCS_API xcsRC zcpAcceptPeer(i32 socketFd, u32 pid, i32 waitMs, zcpPeer* peer) {
  *peer = zcpPeer{};
  if (socketFd < 0 || pid == 0) return zrcC_E_NO_RESOURCE;
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int c = accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ucred cred{};
      socklen_t length = sizeof cred;
      const bool ok = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
                      length == sizeof cred && cred.pid > 0 && static_cast<u32>(cred.pid) == pid;
      close(c);
      if (ok) {
        peer->Pid = static_cast<u32>(cred.pid);
        peer->Uid = cred.uid;
        peer->Gid = cred.gid;
        return 0;
      }
      // Somebody else's connection (a requester that died before its
      // request, or one that lies about its pid): closed, and on.
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return zrcC_E_NO_RESOURCE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) return zrcC_E_TIMEOUT;
    pollfd p{socketFd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}
