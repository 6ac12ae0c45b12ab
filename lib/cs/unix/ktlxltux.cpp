// Socket waits for socket-wait mutexes, and the traced spin-lock calls.
//
// A waiting thread owns a local stream socket bound to
// "<data path>/qmgrs/<subpool>/ssem/socket.<pid>.<thread>" and records itself
// in a waiter block on the cell's waiter list; the releaser hands the mutex
// over by writing the waiter into the owner fields, under the cell's spin
// lock, and then connects to the waiter's socket.  No data is ever sent.
//
// A connection is only a hint: anybody who may open the socket file can
// connect.  The waiter therefore believes the owner fields, looked at under
// the cell's spin lock, and not the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "unix/ktlxltux.h"
#include "xcsguard.h"
#include "xihsubpool.h"

namespace {

using i64 = std::int64_t;

// The name block: 4095 bytes are enough; 4096 keeps the private-memory
// tail that follows the block aligned.
constexpr u32 kNameBlock = 4096;
// A local socket address holds at most 107 characters and the terminator.
constexpr size_t kMaxSocketName = sizeof(sockaddr_un::sun_path) - 1;
// A waiter that was claimed as it gave up waits this long for the
// releaser's connection.
constexpr i32 kClaimedWaitMs = 30000;
// A releaser retries a refused connection to a live waiter for at most
// this long: it holds the cell's spin lock meanwhile.
constexpr i64 kConnectRetryMs = 30000;

i64 nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The socket is named from the process's own record of the subpool, never
// from the block's prefix and name, which other processes can rewrite.
bool formatSocketName(const xihSubpoolCtl* sp, i32 pid, u32 tid, char* out, size_t size) {
  char dir[xcsPATH_LEN];
  if (!xihSubpoolDirectory(sp, "ssem", dir, sizeof dir)) return false;
  const int n = snprintf(out, size, "%s/socket.%d.%d", dir, pid, static_cast<int>(tid));
  return n > 0 && static_cast<size_t>(n) <= kMaxSocketName && static_cast<size_t>(n) < size;
}

socklen_t makeAddress(const char* path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const size_t len = strlen(path);
  memcpy(addr->sun_path, path, len + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

int newSocket(int flags) {
  int s;
  do {
    s = cma_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  } while (s < 0 && errno == EINTR);
  return s;
}

// Removes the file only when it is a socket of this effective user: the
// directory may be shared, and a planted file or link is not ours to remove.
bool removeOwnSocketFile(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    errno = EEXIST;
    return false;
  }
  return unlink(path) == 0 || errno == ENOENT;
}

void recordWithDump(fn24::Row fn, u32 probe, int err, const char* call, const char* dumpName,
                    const void* area, u32 length) {
  xcsRecordSystemError(fn, probe, err, call, {{dumpName, area, length}});
}

// Waits until the listening socket is readable, then accepts and closes one
// connection.  poll instead of select: a descriptor above FD_SETSIZE must
// not overrun an fd_set.
xcsRC waitAcceptClose(int s, i32 timeout, i32* ready, fn24::Row fn, u32 probeWait,
                      u32 probeAccept) {
  *ready = 0;
  const i64 start = nowMs();
  i32 wait = timeout;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    const int n = poll(&p, 1, wait < 0 ? -1 : wait);
    if (n >= 0) {
      *ready = n;
      break;
    }
    if (errno != EINTR || timeout == 0) {
      xcsRecordSystemError(fn, probeWait, errno, "select");
      return xecSTOP;
    }
    if (timeout > 0) {
      const i64 left = timeout - (nowMs() - start);
      if (left < 1) return 0;
      wait = static_cast<i32>(left);
    }
  }
  if (*ready < 1) return 0;
  char address[16];
  int c;
  do {
    socklen_t len = sizeof address;
    c = cma_accept(s, reinterpret_cast<sockaddr*>(address), &len);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    xcsRecordSystemError(fn, probeAccept, errno, "accept");
    return xecSTOP;
  }
  cma_close(c);
  return 0;
}

bool ownedBy(const xllSemCell* cell, u32 pid, u32 tid) {
  return cell->xllSCBOwningPID == pid && cell->xllSCBOwningTID == tid;
}

// Alive for a hand-off: a null signal reaches it or is refused (EPERM).
// Ids of 0 or less name process groups and are never alive.
bool waiterAlive(i32 pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

xihSubpoolCtl* cellSubpool(const xllSemCell* cell) {
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(cell->Subpool, &sp);
  return sp;
}

}  // namespace

// ---------------------------------------------------------------------------
// Spin locks.
// ---------------------------------------------------------------------------

XCS_API xcsRC xllSpinLockInit(xllSpinLock* lock) {
  XTR_FUNCTION(fn24::xllSpinLockInit);
  XTR_RETURN(xllOSSpinLockInit(lock));
}

XCS_API xcsRC xllSpinLockRequest(xllSpinLock* lock, i32 wait) {
  XTR_FUNCTION(fn24::xllSpinLockRequest);
  const xcsRC rc = xllOSSpinLockLock(lock, wait);
  xtrEstablishTraceStatus();
  XTR_RETURN(rc);
}

XCS_API xcsRC xllSpinLockRelease(xllSpinLock* lock) {
  XTR_FUNCTION(fn24::xllSpinLockRelease);
  XTR_RETURN(xllOSSpinLockUnlock(lock));
}

XCS_API xcsRC xllSpinLockTransferLock(xllSpinLock* lock, i32 pid) {
  XTR_FUNCTION(fn24::xllSpinLockTransferLock);
  XTR_RETURN(xllOSSpinLockTransferLock(lock, pid));
}

// ---------------------------------------------------------------------------
// The thread's socket.
// ---------------------------------------------------------------------------

XCS_API void xllFreeSocketPathname(char** path) {
  if (*path == nullptr) return;
  xcsFreeMem(fn24::component, *path);
  *path = nullptr;
}

XCS_API xcsRC xllFitSocketPathname(xihSubpoolCtl* subpool, XIHT* thread, i32 pid, u32 tid) {
  const u32 slot = subpool->Slot;
  if (slot >= xihWAIT_SOCKET_SLOTS) return xecF_E_INVALID_PARAMETER;
  xllFreeSocketPathname(&thread->WaitSocketPath[slot]);
  void* p = nullptr;
  const xcsRC rc = xcsGetMem(fn24::xllFitSocketPathname, kNameBlock, 0, &p);
  if (rc != 0) {
    xcsRecordUnexpectedRC(fn24::xllFitSocketPathname, 3, rc);
    return rc;
  }
  char* name = static_cast<char*>(p);
  if (!formatSocketName(subpool, pid, tid, name, kNameBlock)) {
    // Longer names would be cut by the socket address: refused, not cut.
    xcsPDCR(fn24::xllFitSocketPathname, 4, xecF_E_INVALID_PARAMETER,
            xcsMakeInserts(static_cast<u32>(strlen(name)), static_cast<u32>(kMaxSocketName),
                           "socket name too long for a local socket address"),
            nullptr, 0);
    xcsFreeMem(fn24::component, name);
    return xecF_E_INVALID_PARAMETER;
  }
  thread->WaitSocketPath[slot] = name;
  return 0;
}

XCS_API int xllOurSocket(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::xllOurSocket);
  XIHT* t = xihThreadBlock();
  if (t == nullptr || subpool == nullptr || subpool->Slot >= xihWAIT_SOCKET_SLOTS) {
    XTR_RETURN(-1);
  }
  const u32 slot = subpool->Slot;
  if (t->WaitSocket[slot] >= 0) XTR_RETURN(t->WaitSocket[slot]);

  // The subpool's mode rule: its group, or everybody when the subpool is
  // shared with everybody.  Never wider.
  const mode_t mode = (subpool->CreationAttributes & xihATTR_EVERYBODY) ? 0666 : 0660;

  const int s = newSocket(0);
  if (s < 0) {
    t->WaitSocket[slot] = -1;
    xllFreeSocketPathname(&t->WaitSocketPath[slot]);
    xcsRecordSystemError(fn24::xllOurSocket, 2, errno, "socket");
    XTR_RETURN(-1);
  }
  t->WaitSocket[slot] = s;
  if (xllFitSocketPathname(subpool, t, xihSelfPid(), t->xihTid) != 0) {
    cma_close(s);
    t->WaitSocket[slot] = -1;
    XTR_RETURN(-1);
  }
  const char* path = t->WaitSocketPath[slot];
  sockaddr_un addr;
  const socklen_t len = makeAddress(path, &addr);

  bool bound = false;
  bool ok = false;
  if (!removeOwnSocketFile(path)) {
    recordWithDump(fn24::xllOurSocket, 1, errno, "unlink", "socket address passed to bind", &addr,
                   len);
  } else if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    recordWithDump(fn24::xllOurSocket, 1, errno, "bind", "socket address passed to bind", &addr, len);
  } else {
    bound = true;
    // fchmod on a socket descriptor does not reach the file; the path is
    // re-moded without following a link planted in its place.
    if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) != 0) {
      xcsRecordSystemError(fn24::xllOurSocket, 0, errno, "fchmod");
    } else {
      ok = true;
    }
  }
  if (!ok) {
    cma_close(s);
    if (bound) removeOwnSocketFile(path);
    t->WaitSocket[slot] = -1;
    xllFreeSocketPathname(&t->WaitSocketPath[slot]);
    XTR_RETURN(-1);
  }
  XTR_RETURN(s);
}

XCS_API xcsRC xllListenSelectAcceptAndClose(int socket, i32 timeout, i32* ready) {
  XTR_FUNCTION(fn24::xllListenSelectAcceptAndClose);
  *ready = 0;
  int rc;
  do {
    rc = listen(socket, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    xcsRecordSystemError(fn24::xllListenSelectAcceptAndClose, 10, errno, "listen");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(waitAcceptClose(socket, timeout, ready, fn24::xllListenSelectAcceptAndClose, 11, 12));
}

XCS_API xcsRC xllSelectAcceptAndClose(int socket, i32 timeout, i32* ready) {
  XTR_FUNCTION(fn24::xllSelectAcceptAndClose);
  XTR_RETURN(waitAcceptClose(socket, timeout, ready, fn24::xllSelectAcceptAndClose, 21, 22));
}

// ---------------------------------------------------------------------------
// Socket-wait mutexes.
// ---------------------------------------------------------------------------

namespace {
// The cell's spin lock (a dead holder's is taken over by the lock itself).
using CellLock = xcsGuard<xcsSpinLock>;
}  // namespace

XCS_API xcsRC xllRequestSocketMutex(xllSemCell* cell, i32 timeout) {
  XTR_FUNCTION(fn24::xllRequestSocketMutex);
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) XTR_RETURN(xecSTOP);
  const u32 me = static_cast<u32>(xihSelfPid());
  const u32 tid = t->xihTid;

  CellLock lock(&cell->Lock);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());

  if (cell->xllSCBOwningPID == 0) {
    cell->xllSCBOwningPID = me;
    cell->xllSCBOwningTID = tid;
    XTR_RETURN(lock.release());
  }
  if (timeout == 0) XTR_RETURN(xecL_W_TIMEOUT);

  xihSubpoolCtl* sp = cellSubpool(cell);
  HQC wh;
  xllCreateWaiter(&wh, sp, cell);
  xllWaiterBlock* wb = xllWaiterAddress(wh);
  if (wb == nullptr) {
    xcsPDCR(fn24::xllRequestSocketMutex, 7, xecS_E_NO_MEM, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecS_E_NO_MEM);
  }
  const int s = xllOurSocket(sp);
  if (s < 0) {
    xllDestroyWaiter(wh, wb);
    xcsPDCR(fn24::xllRequestSocketMutex, 8, xecS_E_NO_MEM, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecS_E_NO_MEM);
  }
  wb->WaiterPID = me;
  wb->WaiterTID = tid;
  xllAddToTail(wh, &cell->WaiterList);
  lock.release();

  // Wait until the owner fields name this thread.  Connections that come
  // without that (strays, or a late one from an earlier hand-off) only make
  // the thread look again and go on waiting for the rest of its time.
  const i64 deadline = timeout > 0 ? nowMs() + timeout : 0;
  bool listening = false;
  bool owner = false;
  i32 ready = 0;
  xcsRC rc = 0;
  for (;;) {
    i32 wait = -1;
    if (timeout > 0) {
      const i64 left = deadline - nowMs();
      wait = left > 0 ? static_cast<i32>(left) : 0;
    }
    rc = listening ? xllSelectAcceptAndClose(s, wait, &ready)
                   : xllListenSelectAcceptAndClose(s, wait, &ready);
    listening = true;
    const xcsRC lrc = lock.retake();
    if (lrc != 0) XTR_RETURN(rc != 0 ? rc : lrc);
    owner = ownedBy(cell, me, tid);
    if (owner || rc != 0 || ready < 1) break;
    if (timeout > 0 && nowMs() >= deadline) break;
    lock.release();
  }

  xcsRC result = 0;
  if (!owner) {
    const u32 old = xllSetWaiterState(&wb->WaiterState, xllWS_GAVE_UP);
    if (old == xllWS_CLAIMED) {
      // A releaser chose this thread as it gave up: wait for its hand-off.
      const i64 end = nowMs() + kClaimedWaitMs;
      xcsRC arc = 0;
      for (;;) {
        lock.release();
        const i64 left = end - nowMs();
        arc = xllSelectAcceptAndClose(s, left > 0 ? static_cast<i32>(left) : 0, &ready);
        const xcsRC lrc = lock.retake();
        if (lrc != 0) XTR_RETURN(rc != 0 ? rc : lrc);
        owner = ownedBy(cell, me, tid);
        if (owner || arc != 0 || ready < 1 || nowMs() >= end) break;
      }
      // A claimed waiter that was never handed the mutex (the releaser
      // could not make its socket) has not obtained it.
      result = rc != 0 ? rc : (owner ? 0 : (arc != 0 ? arc : xecL_W_TIMEOUT));
    } else {
      result = rc != 0 ? rc : xecL_W_TIMEOUT;
    }
  }
  // The block leaves the list now, whatever the outcome: nobody can claim
  // it any more (its state is no longer 0, or this thread owns the
  // mutex), and the cell's reserved block is free for the next waiter.
  xllUnlinkOwnWaiter(wh, &cell->WaiterList);
  const xcsRC rrc = lock.release();
  if (result == 0) result = rrc;
  XTR_RETURN(result);
}

XCS_API xcsRC xllReleaseSocketMutex(xllSemCell* cell) {
  XTR_FUNCTION(fn24::xllReleaseSocketMutex);
  for (;;) {
    CellLock lock(&cell->Lock);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());

    if (xcsIsNullHQC(cell->WaiterList)) {
      cell->xllSCBOwningPID = 0;
      cell->xllSCBOwningTID = 0;
      XTR_RETURN(lock.release());
    }
    const HQC first = cell->WaiterList;
    xllWaiterBlock* wb = xllWaiterAddress(first);
    if (wb == nullptr) {
      // A list that cannot be followed cannot be served: the mutex is
      // given free rather than left with an owner nobody will wake.
      xcsRecordUnexpectedRC(fn24::xllReleaseSocketMutex, 3, xecS_E_INVALID_HSMB);
      cell->xllSCBOwningPID = 0;
      cell->xllSCBOwningTID = 0;
      XTR_RETURN(lock.release());
    }
    if (xllSetWaiterState(&wb->WaiterState, xllWS_CLAIMED) != xllWS_WAITING) {
      xllRemoveFromList(first, &cell->WaiterList);
      continue;
    }

    const i32 pid = static_cast<i32>(wb->WaiterPID);
    const u32 tid = wb->WaiterTID;
    xihSubpoolCtl* sp = cellSubpool(cell);
    char name[sizeof(sockaddr_un::sun_path)];
    const bool named = sp != nullptr && formatSocketName(sp, pid, tid, name, sizeof name);
    sockaddr_un addr;
    const socklen_t len = named ? makeAddress(name, &addr) : 0;

    bool alive = waiterAlive(pid);
    bool handed = false;
    bool connected = false;
    bool noSocket = false;
    int lastError = named ? 0 : ENAMETOOLONG;
    const i64 giveUp = nowMs() + kConnectRetryMs;
    while (named && alive) {
      // Non-blocking: a backlog filled by strays must not hold the releaser
      // (and the spin lock) in connect; it is retried like a refusal.
      const int c = newSocket(SOCK_NONBLOCK);
      if (c < 0) {
        xcsRecordSystemError(fn24::xllReleaseSocketMutex, 2, errno, "socket");
        noSocket = true;
        break;
      }
      cell->xllSCBOwningPID = static_cast<u32>(pid);
      cell->xllSCBOwningTID = tid;
      handed = true;
      const int r = cma_connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      lastError = r == 0 ? 0 : errno;
      cma_close(c);
      if (r == 0) {
        connected = true;
        break;
      }
      if (lastError != ECONNREFUSED && lastError != EAGAIN) break;
      if (nowMs() >= giveUp) break;
      xcsYield();
      alive = waiterAlive(pid);
    }

    if (noSocket && !handed) {
      // Try again; the claimed block is removed in the next pass.
      continue;
    }
    if (!connected && !handed && !alive) {
      // Gone before the hand-off: the next waiter is served instead.
      xllRemoveFromList(first, &cell->WaiterList);
      continue;
    }
    if (!connected && alive) {
      // The waiter keeps the mutex: its block is claimed, so when its wait
      // ends it finds itself named in the owner fields.
      if (!handed) {
        cell->xllSCBOwningPID = static_cast<u32>(pid);
        cell->xllSCBOwningTID = tid;
      }
      recordWithDump(fn24::xllReleaseSocketMutex, 1, lastError, "connect", "socket_address passed to connect",
                     &addr, named ? len : 0);
    }
    // A waiter that died after the hand-off stays the owner: the mutex
    // layer takes the mutex over from a dead owner.
    XTR_RETURN(lock.release());
  }
}
