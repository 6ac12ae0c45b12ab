// What the binding's request senders share (lib/zi only): a request made
// on the connection pipe with its header, the exchange, the release of the
// reply, and copies of callers' areas under a recovery point.
#pragma once

#include <csetjmp>
#include <cstring>

#include "xcsos.h"
#include "zii.h"
#include "zutrc.h"

namespace {

inline void fail(VKLONG* compCode, VKLONG* reason, VKLONG r) {
  *compCode = 2;
  *reason = r;
}

inline u32 lengthOf(const void* message) { return zcpMessageLength(message); }

__attribute__((noinline)) inline void copyBytes(void* to, const void* from, u64 n) { memcpy(to, from, n); }

// Copies a caller's area under a recovery point: false when reading or
// writing it faulted.
inline bool guardedCopy(void* to, const void* from, u64 n) {
  if (n == 0) return true;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  const bool guarded = xcsErrorRecovery(jump) == 0;
  copyBytes(to, from, n);
  if (guarded) xcsUnsetErrorRecovery();
  return true;
}

// An unsent request released after a caller's area faulted: the call
// fails with that area's reason.
inline xcsRC refuse(PCD* pcd, VKLONG* compCode, VKLONG* reason, VKLONG r) {
  zcpDeleteMessage(pcd->ConnectionPipe, zcpRESPONDER);
  fail(compCode, reason, r);
  return xcsOK;
}

// A request of the connection pipe: made, its header written.
inline u8* request(PCD* pcd, u64 size, const zimKind& kind, VKLONG* compCode, VKLONG* reason) {
  if (size > 0xFFFFFFFFull) {
    fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    return nullptr;
  }
  void* m = nullptr;
  ziiCreateIPCCMessage(pcd, pcd->ConnectionPipe, static_cast<u32>(size), &m, compCode, reason);
  if (m == nullptr) return nullptr;
  memset(m, 0, size < 1024 ? size : 1024);
  zimSetHeader(m, kind);
  zimPut<VKHCONN>(m, 12, pcd->AgentHconn);
  return static_cast<u8*>(m);
}

// The exchange: the reply (null when none came).
inline u8* exchange(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  void* reply = nullptr;
  ziiSendReceiveAgent(pcd, &reply, compCode, reason);
  return static_cast<u8*>(reply);
}

// The reply released: 0, or the stop code as the reason.
inline xcsRC release(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  const xcsRC rc = zcpDeleteMessage(pcd->ConnectionPipe, zcpINITIATOR);
  if (rc != 0) fail(compCode, reason, static_cast<VKLONG>(xecSTOP));
  return rc;
}

// A reply must be at least as long as the outputs it is read for.
inline bool holds(const u8* reply, u64 length) { return reply != nullptr && lengthOf(reply) >= length; }

constexpr zimKind kind(const char (&eye)[5], u32 code) {
  return zimKind{{eye[0], eye[1], eye[2], eye[3]}, code};
}

}  // namespace
