// The trace commands qmtraceon and qmtraceoff: they switch trace on and off
// for the processes of one queue manager, or for early trace, by changing
// the machine-wide trace control area (xcstrctl.h) under the trace lock.
// Neither talks to a queue manager.  Every change is bracketed by two
// increments of the area's change counter: a traced process that sees the
// counter move reads its settings again.
//
// They run as root, the installation's user or a member of its group (the
// area is written by its trusted owner and the group); anybody else is
// refused with 2035 before anything is read.  A failed result is shown
// through oooDisplayMessage (with the usage after 0x20007024); success shows
// nothing; the exit status is zutMapRCTo8bit of the result.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xcsfault.h"
#include "xcslrc.h"
#include "xcstrctl.h"
#include "zslcm.h"
#include "zut.h"

namespace {

constexpr xcsRC kArgumentError = lrcE_CSPRC_INVALID_ARGUMENTS;
constexpr xcsRC kBadOption = lrcE_CSPRC_INVALID_OPTION;
constexpr xcsRC kExtraWords = lrcE_CSPRC_WRONG_ARG_COUNT;
constexpr xcsRC kBadSize = 0x20005635;
constexpr xcsRC kNoFreeEntry = 0x20008304;
constexpr xcsRC kBadName = 0x7048;
constexpr xcsRC kUsageOn = 0x5610;
constexpr xcsRC kUsageOff = 0x5611;
constexpr xcsRC kNotAuthorized = 2035;
constexpr u32 kAllTypes = 0x0034FFFF;
constexpr u32 kNameMax = 48;
constexpr u32 kMaxMegabytes = 4293;

struct Keyword {
  const char* Name;
  u32 Mask;
};
constexpr Keyword kTypeKeywords[] = {
    {"all", 0x0034FFFF},         {"api", 0x00000001},         {"comms", 0x00000002},
    {"csflows", 0x00000010},     {"lqmflows", 0x00000020},    {"remoteflows", 0x00000040},
    {"otherflows", 0x00000100},  {"csdata", 0x00000200},      {"lqmdata", 0x00000400},
    {"remotedata", 0x00000800},  {"otherdata", 0x00002000},   {"versiondata", 0x00004000},
    {"commentary", 0x00008000},  {"serviceflows", 0x00100000}, {"servicedata", 0x00200000},
};
constexpr Keyword kLevelKeywords[] = {
    {"parms", 0x00040000},
    {"detail", 0x00080000},
};

const Keyword* find(const Keyword* first, const Keyword* last, const char* word) {
  for (const Keyword* k = first; k != last; ++k) {
    if (strcmp(k->Name, word) == 0) return k;
  }
  return nullptr;
}

// 0x20007027 with the offending word and the program's name.
xcsRC badOption(const char* word, const char* program) {
  oooDisplayMessage(kBadOption, xcsMakeInserts(0, 0, word, program));
  return kArgumentError;
}

// 0x20007965 with the first word left over and the program's name.
xcsRC extraWords(const char* word, const char* program) {
  oooDisplayMessage(kExtraWords, xcsMakeInserts(0, 0, word, program));
  return kArgumentError;
}

// The word of the option xugGetOpt has just refused.
const char* optionWord(int argc, char** argv, char* own) {
  const int i = xugoptind - 1;
  if (i > 0 && i < argc && argv[i][0] == '-') return argv[i];
  own[0] = '-';
  own[1] = static_cast<char>(xugoptopt);
  own[2] = '\0';
  return own;
}

// The queue manager's directory name from its QueueManager stanza: what
// names its entry.  An entry holds 55 characters and a NUL; a longer name
// is refused, never cut.
xcsRC directoryOf(const char* name, char* directory, bool checkInstalled) {
  char prefix[zutPATH_LEN] = "";
  char dir[zutPATH_LEN] = "";
  xcsRC rc = zutPreReadMachineIniFile(2, name, prefix, dir, nullptr, nullptr);
  if (rc != 0) return rc;
  if (checkInstalled) {
    if (prefix[0] == '\0') return lrcE_Q_MGR_NAME_ERROR;
    if (zutCheckIfInstalled(dir, prefix) != 0) return lrcE_Q_MGR_NOT_AVAILABLE;
  }
  if (strlen(dir) >= sizeof(xtrTraceControlEntry::Name)) return kArgumentError;
  strcpy(directory, dir);
  return 0;
}

// Bracketing increments of the change counter: readers take no lock and
// act when it moves.
void bump(xtrTraceControl* a) { __atomic_fetch_add(&a->ChangeCounter, 1, __ATOMIC_ACQ_REL); }

void put(u32& word, u32 value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

bool named(const xtrTraceControlEntry& e, const char* directory) {
  return strncmp(e.Name, directory, sizeof e.Name) == 0;
}

void clearName(xtrTraceControlEntry& e) { memset(e.Name, 0, sizeof e.Name); }

// The attached area for writing; 2035 when this process may only read it.
xcsRC writableArea(xtrTraceControl** area) {
  xcsRC rc = xtrAccessCtlMem();
  if (rc != 0) return rc;
  *area = xtrWritableCtlMem();
  return *area != nullptr ? 0 : kNotAuthorized;
}

bool inGroup(gid_t group) {
  if (getegid() == group || getgid() == group) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Start of the common services without a queue manager.
xcsRC startServices(HSUBPOOL* subpool) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, subpool);
  if (rc == 0x20006037) return lrcE_STORAGE_NOT_AVAILABLE;
  return rc != 0 ? lrcE_UNEXPECTED_ERROR : 0;
}

// A command's start: the caller's identity, then the services (started
// says whether finish ends them).
xcsRC start(HSUBPOOL* subpool, bool* started) {
  xcsRC rc = zslTraceCommandIdentity();
  if (rc == 0) {
    rc = startServices(subpool);
    *started = rc == 0;
  }
  return rc;
}

// A change of the control area under the trace lock: the change's own
// code before the release's.
template <class Change>
xcsRC underTraceLock(Change change) {
  xcsRC rc = xtrGetTraceLock();
  if (rc != 0) return rc;
  rc = change();
  const xcsRC released = xtrReleaseTraceLock();
  return rc != 0 ? rc : released;
}

int finish(xcsRC rc, u32 usage, bool started, HSUBPOOL subpool) {
  if (rc != 0) {
    oooDisplayMessage(rc, xcsMakeInserts());
    if (rc == kArgumentError) oooDisplayMessage(usage, xcsMakeInserts());
  }
  if (started) xcsTerminate(subpool, xcsTERM_PRIVATE);
  zutMapRCTo8bit(&rc);
  return static_cast<int>(rc);
}

}  // namespace

XCS_API xcsRC zslTraceCommandIdentity(void) {
  XTR_FUNCTION(fn32::zslTraceCommandIdentity);
  const uid_t euid = geteuid();
  if (euid == 0) XTR_RETURN(0);
  char buffer[4096];
  struct passwd pw;
  struct passwd* vkm = nullptr;
  if (getpwnam_r("vkm", &pw, buffer, sizeof buffer, &vkm) == 0 && vkm != nullptr &&
      euid == vkm->pw_uid) {
    XTR_RETURN(0);
  }
  struct group gr;
  struct group* group = nullptr;
  if (getgrnam_r("vkm", &gr, buffer, sizeof buffer, &group) == 0 && group != nullptr &&
      inGroup(group->gr_gid)) {
    XTR_RETURN(0);
  }
  XTR_RETURN(kNotAuthorized);
}

XCS_API xcsRC zslGetTrcArgs(int argc, char** argv, char** name, char* directory, u32* early,
                            u32* mask, u32* size) {
  XTR_FUNCTION(fn32::zslGetTrcArgs);
  const char* program = argc > 0 ? argv[0] : "qmtraceon";
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsageOn);
  *name = nullptr;
  *early = 0;
  *mask = 0;
  *size = 0;
  bool typeGiven = false;
  char own[3];
  for (int c; (c = xugGetOpt(argc, argv, "m:t:l:e")) != -1;) {
    switch (c) {
      case 'm':
        if (*name != nullptr) XTR_RETURN(badOption("m", program));
        if (strlen(xugoptarg) > kNameMax) XTR_RETURN(kBadName);
        *name = xugoptarg;
        break;
      case 't':
        if (const Keyword* k = find(std::begin(kTypeKeywords), std::end(kTypeKeywords), xugoptarg)) {
          *mask |= k->Mask;
          typeGiven = true;
        } else if (const Keyword* l = find(std::begin(kLevelKeywords), std::end(kLevelKeywords),
                                           xugoptarg)) {
          *mask |= l->Mask;
        } else {
          XTR_RETURN(badOption("t", program));
        }
        break;
      case 'l': {
        // One decimal number and nothing after it.
        const char* text = xugoptarg;
        char* end = nullptr;
        errno = 0;
        const long mb = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : -1;
        if (errno != 0 || end == nullptr || *end != '\0' || mb < 1 || mb > kMaxMegabytes) {
          XTR_RETURN(kBadSize);
        }
        *size = static_cast<u32>(mb) * 1000000u;
        break;
      }
      case 'e':
        *early = 1;
        break;
      default:
        XTR_RETURN(badOption(optionWord(argc, argv, own), program));
    }
  }
  if (xugoptind < argc) XTR_RETURN(extraWords(argv[xugoptind], program));
  // A level alone still traces every type.
  if (!typeGiven) *mask |= kAllTypes;
  if (*name == nullptr && !*early) XTR_RETURN(badOption("m", program));
  if (*name != nullptr) XTR_RETURN(directoryOf(*name, directory, true));
  XTR_RETURN(0);
}

XCS_API xcsRC zslUpdateTrcCtl(const char* directory, u32 early, u32 mask, u32 size) {
  XTR_FUNCTION(fn32::zslUpdateTrcCtl);
  XTR_RETURN(underTraceLock([&] { return zslUpdateCtlMem(directory, early, mask, size); }));
}

XCS_API xcsRC zslUpdateCtlMem(const char* directory, u32 early, u32 mask, u32 size) {
  XTR_FUNCTION(fn32::zslUpdateCtlMem);
  xtrTraceControl* a = nullptr;
  xcsRC rc = writableArea(&a);
  if (rc != 0) XTR_RETURN(rc);
  bump(a);
  (void)XCS_FAULT("trace-command-change");
  if (early) put(a->GlobalOptions, mask);
  if (directory != nullptr) {
    xtrTraceControlEntry* match = nullptr;
    xtrTraceControlEntry* spare = nullptr;
    for (xtrTraceControlEntry& e : a->Entries) {
      if (e.Name[0] == '\0') {
        if (spare == nullptr) spare = &e;
      } else if (named(e, directory)) {
        match = &e;
        break;
      }
    }
    xtrTraceControlEntry* e = match != nullptr ? match : spare;
    if (e == nullptr) {
      rc = kNoFreeEntry;
    } else {
      if (e == spare) {
        clearName(*e);
        memcpy(e->Name, directory, strlen(directory));
      }
      put(e->Options, mask);
      put(e->SizeLimit, size);
    }
  }
  bump(a);
  XTR_RETURN(rc);
}

XCS_API xcsRC zslGetTrcOffArgs(int argc, char** argv, char** name, char* directory, u32* early,
                               u32* all) {
  XTR_FUNCTION(fn32::zslGetTrcOffArgs);
  const char* program = argc > 0 ? argv[0] : "qmtraceoff";
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsageOff);
  *name = nullptr;
  *early = 0;
  *all = 0;
  bool any = false;
  char own[3];
  for (int c; (c = xugGetOpt(argc, argv, "m:ea")) != -1;) {
    switch (c) {
      case 'm':
        if (strlen(xugoptarg) > kNameMax) XTR_RETURN(kBadName);
        *name = xugoptarg;
        break;
      case 'e':
        *early = 1;
        break;
      case 'a':
        *all = 1;
        break;
      default:
        XTR_RETURN(badOption(optionWord(argc, argv, own), program));
    }
    any = true;
  }
  if (xugoptind < argc || !any)
    XTR_RETURN(extraWords(xugoptind < argc ? argv[xugoptind] : "", program));
  if (*all && (*name != nullptr || *early)) XTR_RETURN(badOption("a", program));
  if (*name != nullptr) XTR_RETURN(directoryOf(*name, directory, false));
  XTR_RETURN(0);
}

XCS_API xcsRC zslSwOffTrcCtl(const char* directory, u32 early, u32 all) {
  XTR_FUNCTION(fn32::zslSwOffTrcCtl);
  XTR_RETURN(underTraceLock([&] { return zslSwOffInCtlMem(directory, early, all); }));
}

XCS_API xcsRC zslSwOffInCtlMem(const char* directory, u32 early, u32 all) {
  XTR_FUNCTION(fn32::zslSwOffInCtlMem);
  xtrTraceControl* a = nullptr;
  xcsRC rc = writableArea(&a);
  if (rc != 0) XTR_RETURN(rc);
  bump(a);
  (void)XCS_FAULT("trace-command-change");
  if (early || all) put(a->GlobalOptions, 0);
  // A queue manager without a stanza names no entry (an empty name would
  // name a free one).
  if (directory != nullptr && directory[0] != '\0') {
    for (xtrTraceControlEntry& e : a->Entries) {
      if (e.Name[0] != '\0' && named(e, directory)) {
        put(e.Options, 0);
        put(e.SizeLimit, 0);
        put(e.Reserved, 0);
        clearName(e);
        break;
      }
    }
  }
  if (all) {
    for (xtrTraceControlEntry& e : a->Entries) {
      put(e.Options, 0);
      clearName(e);
    }
  }
  bump(a);
  XTR_RETURN(0);
}

XCS_API int zslTraceOnMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslTraceOnMain);
  HSUBPOOL subpool{};
  bool started = false;
  xcsRC rc = start(&subpool, &started);
  char* name = nullptr;
  char directory[sizeof(xtrTraceControlEntry::Name)] = "";
  u32 early = 0, mask = 0, size = 0;
  if (rc == 0) rc = zslGetTrcArgs(argc, argv, &name, directory, &early, &mask, &size);
  if (rc == 0) rc = zslUpdateTrcCtl(name != nullptr ? directory : nullptr, early, mask, size);
  XTR_RETURN(finish(rc, kUsageOn, started, subpool));
}

XCS_API int zslTraceOffMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslTraceOffMain);
  HSUBPOOL subpool{};
  bool started = false;
  xcsRC rc = start(&subpool, &started);
  char* name = nullptr;
  char directory[sizeof(xtrTraceControlEntry::Name)] = "";
  u32 early = 0, all = 0;
  if (rc == 0) rc = zslGetTrcOffArgs(argc, argv, &name, directory, &early, &all);
  if (rc == 0) rc = zslSwOffTrcCtl(name != nullptr ? directory : nullptr, early, all);
  XTR_RETURN(finish(rc, kUsageOff, started, subpool));
}
