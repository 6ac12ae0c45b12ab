// What the test applications share: the entity descriptor of the
// authority calls as the system's components lay it out (the applications
// do not see the kernel's headers), and the reading of their steps.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vkapi.h"
#include "xcs.h"

struct ZED {
  char EyeCatcher[4];
  u32 Version;
  const char* EntityName;
  const char* Domain;
  u8 SecurityId[40];
};
static_assert(sizeof(ZED) == 64);

namespace {

// A step's words, split at ':'.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t c = s.find(':', at);
    out.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) return out;
    at = c + 1;
  }
}

// A blank-padded field of the text.
std::string padded(const std::string& text, size_t size = 48) {
  std::string f(size, ' ');
  memcpy(f.data(), text.data(), text.size() < size ? text.size() : size);
  return f;
}

// A version-1 message descriptor of a message put without syncpoint by a
// test application, and put-message options without syncpoint.
inline VKMD messageDescriptor(const char* format, VKLONG msgType, VKLONG encoding, VKLONG ccsid) {
  VKMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_1;
  md.MsgType = msgType;
  md.Expiry = VKEI_UNLIMITED;
  md.Encoding = encoding;
  md.CodedCharSetId = ccsid;
  memcpy(md.Format, padded(format, 8).data(), 8);
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = VKPER_NOT_PERSISTENT;
  return md;
}
inline VKPMO putOptions() {
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = VKPMO_VERSION_1;
  pmo.Options = VKPMO_NO_SYNCPOINT;
  return pmo;
}
// The object descriptor of a queue.
inline VKOD queueDescriptor(const std::string& name) {
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = VKOT_Q;
  memcpy(od.ObjectName, padded(name).data(), 48);
  return od;
}

// A verb's outcome: true when it completed; otherwise it is printed as
// "<what> cc=<n> reason=<n>".
inline bool verb(const char* what, VKLONG cc, VKLONG reason) {
  if (cc == VKCC_OK) return true;
  printf("%s cc=%d reason=%d\n", what, static_cast<int>(cc), static_cast<int>(reason));
  fflush(stdout);
  return false;
}

}  // namespace
