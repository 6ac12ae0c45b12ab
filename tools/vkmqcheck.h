// What the put and get check programs share: the standard interface verbs
// only (libqmapi_r), a failure shown as the verb with its completion code
// and reason.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vkapi.h"

namespace vkmq {

// Blank-padded to width, cut at width.
inline void blankPad(char* field, size_t width, const char* text) {
  memset(field, ' ', width);
  memcpy(field, text, std::min(strlen(text), width));
}

inline void showFailure(const char* program, const char* verb, VKLONG cc, VKLONG reason) {
  fprintf(stderr, "%s: %s failed: completion code %ld, reason %ld\n", program, verb,
          static_cast<long>(cc), static_cast<long>(reason));
}

// A connection and an open queue: the verb that failed is shown, and
// false returned.
struct Queue {
  const char* Program;
  VKHCONN Hconn = -1;
  VKHOBJ Hobj = -1;
  bool open(const char* queue, const char* qmgr, VKLONG options) {
    char name[48];
    blankPad(name, sizeof name, qmgr != nullptr ? qmgr : "");
    VKLONG cc = 0, reason = 0;
    VKCONN(name, &Hconn, &cc, &reason);
    if (cc == VKCC_FAILED) {
      showFailure(Program, "VKCONN", cc, reason);
      return false;
    }
    VKOD od{};
    memcpy(od.StrucId, "OD  ", 4);
    od.Version = VKOD_VERSION_1;
    od.ObjectType = VKOT_Q;
    blankPad(od.ObjectName, sizeof od.ObjectName, queue);
    blankPad(od.ObjectQMgrName, sizeof od.ObjectQMgrName, "");
    blankPad(od.DynamicQName, sizeof od.DynamicQName, "");
    blankPad(od.AlternateUserId, sizeof od.AlternateUserId, "");
    VKOPEN(Hconn, &od, options | VKOO_FAIL_IF_QUIESCING, &Hobj, &cc, &reason);
    if (cc == VKCC_FAILED) {
      showFailure(Program, "VKOPEN", cc, reason);
      close();
      return false;
    }
    return true;
  }
  // Closes and disconnects what is open: false when a verb failed.
  bool close() {
    VKLONG cc = 0, reason = 0;
    bool ok = true;
    if (Hobj != -1) {
      VKCLOSE(Hconn, &Hobj, VKCO_NONE, &cc, &reason);
      if (cc == VKCC_FAILED) {
        showFailure(Program, "VKCLOSE", cc, reason);
        ok = false;
      }
      Hobj = -1;
    }
    if (Hconn != -1) {
      VKDISC(&Hconn, &cc, &reason);
      if (cc == VKCC_FAILED) {
        showFailure(Program, "VKDISC", cc, reason);
        ok = false;
      }
      Hconn = -1;
    }
    return ok;
  }
};

// A message descriptor of a new string message.
inline VKMD stringDescriptor(VKLONG persistence) {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_1;
  md.MsgType = VKMT_DATAGRAM;
  md.Expiry = VKEI_UNLIMITED;
  md.Encoding = VKENC_NATIVE;
  md.CodedCharSetId = VKCCSI_Q_MGR;
  memcpy(md.Format, VKFMT_STRING, 8);
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = persistence;
  blankPad(md.ReplyToQ, sizeof md.ReplyToQ, "");
  blankPad(md.ReplyToQMgr, sizeof md.ReplyToQMgr, "");
  return md;
}

}  // namespace vkmq
