// Restricted mode of a queue manager: the application group named in its
// qm.ini (stanza "RestrictedMode", key "ApplicationGroup") and the checks
// that the calling user belongs to it.
//
// The checks fail closed: a qm.ini that exists but cannot be read, or a
// queue-manager name that would lead the path out of the data root's
// "qmgrs" directory, refuses every caller; only a qm.ini that is not there
// at all means "not restricted".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ktlxinit.h"
#include "xcsint.h"

namespace {


struct Settings {
  u32 read = 0;        // qm.ini opened and read
  u32 groupSet = 0;
  char group[12] = {};
  u32 state = xgrINI_NOT_LOOKED;
};

// A queue manager's directory name: one path component, never "." or "..".
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.size() < 256;
}

// Reads the settings for subpoolName into s, starting from what s held.
void readSettings(const char* subpoolName, Settings& s) {
  std::string name = subpoolName != nullptr ? subpoolName : "";
  static const char kIpcc[] = "/@ipcc";
  if (name.size() >= sizeof kIpcc - 1 &&
      name.compare(name.size() - (sizeof kIpcc - 1), std::string::npos, kIpcc) == 0) {
    name.resize(name.size() - (sizeof kIpcc - 1));
  }
  if (!plainName(name)) {
    xtrTextf("xgrGetQMIniRestrictedMode %s ", name.c_str());
    s.state = xgrINI_UNREADABLE;
    return;
  }
  const std::string path = std::string(xcsDataRoot()) + "/qmgrs/" + name + "/qm.ini";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    xtrTextf("xgrGetQMIniRestrictedMode %s ", path.c_str());
    s.state = (errno == ENOENT || errno == ENOTDIR) ? xgrINI_MISSING : xgrINI_UNREADABLE;
    return;
  }
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) {
    s.state = xgrINI_UNREADABLE;
    return;
  }
  FILE* stream = nullptr;
  if (xufOpenIniRead(path.c_str(), &stream) != 0 || stream == nullptr) {
    xtrTextf("xgrGetQMIniRestrictedMode %s ", path.c_str());
    s.state = xgrINI_UNREADABLE;
    return;
  }
  s.read = 1;
  rewind(stream);
  // Stanza by stanza; a stanza delivered with the end of the file counts
  // too.  The last "ApplicationGroup" line of a "RestrictedMode" stanza wins.
  u32 lineCounter = 1;
  for (;;) {
    StanzaLine* first = nullptr;
    StanzaLine* header = nullptr;
    StanzaLine* last = nullptr;
    const xcsRC rc = xusReadSingleStanza(stream, &first, &header, &last, &lineCounter);
    if (rc != 0 && rc != 2) {
      xtrTextf("xgrGetQMIniRestrictedMode read of %s failed rc=%08X", path.c_str(), rc);
      xufCloseIniRead(stream);
      s.state = xgrINI_UNREADABLE;
      return;
    }
    if (header != nullptr && strcmp(header->Key, "RestrictedMode") == 0) {
      for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
        if (l->Kind != xcsLINE_ATTRIBUTE || l->Key == nullptr ||
            strcmp(l->Key, "ApplicationGroup") != 0) {
          continue;
        }
        const char* v = l->Value != nullptr ? l->Value : "";
        memset(s.group, 0, sizeof s.group);
        if (strcmp(v, " ") == 0) {
          s.groupSet = 0;
        } else {
          s.groupSet = 1;
          // A name too long to keep cannot be compared: an empty name
          // matches no group, so restricted mode holds and nobody passes.
          if (strlen(v) < sizeof s.group) memcpy(s.group, v, strlen(v));
        }
      }
    }
    while (first != nullptr) {
      StanzaLine* next = first->Next;
      xusDelStanzaLineList(first);
      first = next;
    }
    if (rc == 2) break;
  }
  if (xufCloseIniRead(stream) != 0) xtrTextf("xgrGetQMIniRestrictedMode close of %s failed", path.c_str());
  s.state = xgrINI_READ;
}

Settings current() {
  Settings s;
  if (CSCtrl != nullptr) {
    s.read = CSCtrl->RestrictedRead;
    s.groupSet = CSCtrl->RestrictedMode;
    memcpy(s.group, CSCtrl->ApplicationGroup, sizeof s.group);
    s.state = CSCtrl->RestrictedIniState;
  }
  return s;
}

void store(const Settings& s) {
  if (CSCtrl == nullptr) return;
  CSCtrl->RestrictedRead = s.read;
  CSCtrl->RestrictedMode = s.groupSet;
  memcpy(CSCtrl->ApplicationGroup, s.group, sizeof s.group);
  CSCtrl->RestrictedIniState = s.state;
}

// Is the user uid, with primary group gid, in the application group: the
// group itself, or listed among its members.  Ids without a name are not.
bool isMember(uid_t uid, gid_t gid, const char* group) {
  if (group[0] == '\0') return false;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* user = nullptr;
  if (xcsGetpwuid(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) {
    return false;
  }
  const std::string userName = user->pw_name;
  struct group gr;
  struct group* own = nullptr;
  if (xcsGetgrgid(gid, &gr, buffer.data(), buffer.size(), &own) == 0 && own != nullptr &&
      strcmp(own->gr_name, group) == 0) {
    return true;
  }
  for (;;) {
    struct group* app = nullptr;
    const int rc = xcsGetgrnam(group, &gr, buffer.data(), buffer.size(), &app);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || app == nullptr || app->gr_mem == nullptr) return false;
    for (char** m = app->gr_mem; *m != nullptr; ++m) {
      if (userName == *m) return true;
    }
    return false;
  }
}

}  // namespace

XCS_API xcsRC xgrGetQMIniRestrictedMode(const char* subpoolName) {
  XTR_FUNCTION(fn24::xgrGetQMIniRestrictedMode);
  xtrTextf("xgrGetQMIniRestrictedMode SubpoolName is %s ",
            subpoolName != nullptr ? subpoolName : "(null)");
  Settings s = current();
  readSettings(subpoolName, s);
  store(s);
  XTR_RETURN(0);
}

XCS_API xcsRC xgrValidateGroupId(void) {
  XTR_FUNCTION(fn24::xgrValidateGroupId);
  const Settings s = current();
  if (s.state == xgrINI_UNREADABLE) XTR_RETURN(xecX_E_NOT_AUTH);
  if (s.state == xgrINI_MISSING) XTR_RETURN(0);
  if (!s.read) XTR_RETURN(xecX_E_NOT_AUTH);
  if (!s.groupSet) XTR_RETURN(0);
  XTR_RETURN(isMember(geteuid(), getegid(), s.group) ? 0 : xecX_E_NOT_AUTH);
}

XCS_API xcsRC xgrValidateUser(const char* prefix, const char* subpoolName) {
  XTR_FUNCTION(fn24::xgrValidateUser);
  xtrTextf("xgrValidateUser Prefix is %s SubpoolName is %s ",
            prefix != nullptr ? prefix : "(null)", subpoolName != nullptr ? subpoolName : "(null)");
  Settings s = current();
  readSettings(subpoolName, s);
  store(s);
  if (s.state == xgrINI_UNREADABLE) XTR_RETURN(xecX_E_NOT_AUTH);
  if (s.state == xgrINI_MISSING || !s.read || !s.groupSet) XTR_RETURN(0);
  XTR_RETURN(isMember(getuid(), getgid(), s.group) ? 0 : xecX_E_NOT_AUTH);
}
