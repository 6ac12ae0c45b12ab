// The create command qmbuild (zslqm.h): makes a queue manager's directory
// tree, its QueueManager stanza in vks.ini and its qm.ini with the log
// options, the kernel's data and recovery log, optionally the machine's
// default queue manager, then runs "qmlaunch -c", which builds the default
// and system objects and stops the new queue manager again.  A failure
// undoes the directories and the stanza that this run made, unless the
// kernel's create stopped with the stop code: they stay for diagnosis.
//
// The command runs as "vkm" (the frame gave root up); nothing it makes is
// writable by others, and with -g every file of the queue manager's trees
// belongs to the application group.
//
// The start command's exit status: 0 changes nothing; 4 or 5 show
// 0x20005617, which becomes the result; anything else, a signal and 158
// included (the default objects were not made), writes a first-failure
// record and makes the result 0x7047.  The queue manager then stays:
// qmremove deletes it, or "qmend -i" and "qmlaunch -c" complete it.
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "aln.h"
#include "aoc.h"
#include "hlg.h"
#include "xcslrc.h"
#include "zsl.h"
#include "zslqm.h"
#include "zslsteps.h"
#include "zsq.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"
#include "zxc.h"

namespace {

// Results of the run. zslCreateMain sees them again as 8-bit exit codes and tells a failed default
// setting by its low byte: 0x7069 & 0xFF is 0x69, or 105. A new result with that low byte would be
// taken for it, and the queue manager would be started instead of undone.
constexpr xcsRC kUsage = 0x5600;
constexpr xcsRC kBadArgument = 0x7027;
constexpr xcsRC kBadDescription = 0x7025;
constexpr xcsRC kBadXmitQueue = 0x7014;
constexpr xcsRC kBadHandles = 0x7015;
constexpr xcsRC kBadLogPath = 0x7064;
constexpr xcsRC kBadLogNumber = 0x7073;
constexpr xcsRC kBadTrigger = 0x7012;
constexpr xcsRC kBadDeadLetter = 0x7013;
constexpr xcsRC kBadUncommitted = 0x7016;
constexpr xcsRC kBadName = 0x7048;
constexpr xcsRC kExists = 0x7008;
constexpr xcsRC kNoGroup = 0x709B;
constexpr xcsRC kNotMember = 0x709D;
constexpr xcsRC kDefaultFailed = 0x7069;
constexpr xcsRC kCreated = 0x7049;
constexpr xcsRC kCannotStart = 0x7047;
constexpr xcsRC kStartFailed = 0x20005617;
constexpr xcsRC kUnexpected = 2195;
constexpr u32 kNameMax = 48;
constexpr u32 kDescriptionMax = 64;
constexpr u32 kLogPathMax = 4074;
constexpr u32 kPrefixMax = 4045;
constexpr u32 kDirectoryRoom = 254;
constexpr u16 kDataPrefix = 10;
constexpr u16 kUserName = 1;
constexpr u16 kSecurityId = 15;
constexpr u16 kQMgrAttributes = 0x2202;
// Bits of CQMAnchor::Flags. createBody sets a bit once the thing exists, and zslCreateMain cleans
// up by these bits, so setting one earlier would have it remove something this run did not make.
constexpr u32 kCreatedDirectories = 1, kCreatedSubpool = 2;
constexpr u32 kBeingCreated = 128;

// Writes a first-failure record unless the failing service has reported the code already, which
// keeps one failure from leaving two records.
void record(xcsRC rc, u32 probe, const char* text = nullptr) {
  if (!zutAlreadyReported(rc))
    xcsPDCR(fn32::zslCreateMain, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc, 0, text),
            nullptr, 0);
}

// The anchor of the run, and what the later steps need of the earlier.
struct CQMAnchor {
  u32 Flags = 0;
};
// State of one run, shared by createBody, withSubpool, runStart and the undo in zslCreateMain. It
// lives in static storage because a signal jumps back over withSubpool: what was stored here
// before the jump is still valid, which C++ does not promise for changed plain locals.
struct Create {
  CQMAnchor Anchor;
  const char* Description = "";
  u32 TriggerInterval = 999999999;
  const char* DeadLetter = "";
  const char* XmitQueue = "";
  u32 MaxHandles = 256;
  u32 MaxUncommitted = 10000;
  u32 MakeDefault = 0;
  u32 Quiet = 0;
  const char* Name = nullptr;
  HCFG Log{};
  const char* LogPath = "";
  u32 LogGiven[alnFLAGS] = {};
  const char* Group = nullptr;
  char Name48[kNameMax + 1] = {};
  char Prefix[zutPATH_LEN] = {};
  char Directory[zutPATH_LEN] = {};
  char Root[zutPATH_LEN] = {};
  // The log path as the session block held it. It is copied because zslCreateMain drops the
  // anchors and destroys the subpool before the undo needs the path.
  char KeptLogPath[alnPATH_LEN] = {};
  // Set after this run wrote the stanza itself, so the undo leaves alone a stanza that another run
  // made under the same name.
  bool StanzaMade = false;
  bool Keep = false;         // the kernel stopped: everything stays
  bool KeepLogPath = false;  // the failure concerns the log path: it stays
  zslQMSubpool Q;  // the queue manager's subpool and its anchors
  std::string LaunchPath;
};
Create gCreate;
sigjmp_buf gRecovery;

void setError(xcsRC* result, xcsRC rc, const char** bad, const char* word) {
  *result = rc;
  *bad = word;
}

// The option word at index, from letter position at: the result.
xcsRC takeOptions(int argc, char** argv, int* index, const char** description,
                  u32* triggerInterval, const char** deadLetter, const char** xmitQueue,
                  u32* maxHandles, u32* maxUncommitted, u32* makeDefault, u32* quiet,
                  HCFG* log, const char** logPath, u32* given, const char** group,
                  const char** bad) {
  // Kept apart from *index, which GetStringArgument moves on when the value is the next word; word
  // stays the option itself for the error message.
  const int at = *index;
  const char* word = argv[at];
  xcsRC rc = 0;
  if (word[1] == '\0') {
    setError(&rc, kBadArgument, bad, word);
    return rc;
  }
  // Letters without a value can share a word, and the first letter that takes a value uses up the
  // rest. "-qzc text" sets both switches and takes "text" as description, while "-cqz" gives the
  // description "qz".
  for (const char* p = word + 1; *p != '\0'; ++p) {
    const char letter = *p;
    if (letter == 'q') {
      *makeDefault = 1;
      continue;
    }
    if (letter == 'z') {
      *quiet = 1;
      continue;
    }
    char logLetter = '\0';
    if (letter == 'l') {
      logLetter = p[1];
      if (logLetter == 'c' || logLetter == 'l') {
        log->LogType = logLetter == 'c' ? hlgLOGTYPE_CIRCULAR : hlgLOGTYPE_LINEAR;
        given[alnFLAG_LOG_TYPE] = 1;
        // Steps over the second letter; the loop then goes on behind it, so "-lcq" means circular
        // logging and the default queue manager.
        ++p;
        continue;
      }
      if (logLetter != 'd' && logLetter != 'f' && logLetter != 'p' && logLetter != 's') {
        setError(&rc, zslMapCQMArgError(letter, logLetter), bad, word);
        return rc;
      }
      // p now stands on the second letter, so the value starts behind it: "-lp3" yields "3".
      ++p;
    } else if (strchr("cdghtux", letter) == nullptr) {
      setError(&rc, zslMapCQMArgError(letter, '\0'), bad, word);
      return rc;
    }
    const char* value = nullptr;
    if (GetStringArgument(argc, argv, index, p + 1, &value) != 0) {
      setError(&rc, zslMapCQMArgError(letter, logLetter), bad, word);
      return rc;
    }
    u32 number = 0;
    // Of the log options, only the path is text. The conversion comes before the switch, so a word
    // that is no number is refused before it can replace a default.
    const bool numeric = strchr("htx", letter) != nullptr || (letter == 'l' && logLetter != 'd');
    if (numeric && GetNumericArgument(value, &number) != 0) {
      // argv[*index] is the word that held the value: "abc" for "-h abc", but "-habc" when both
      // are one word.
      setError(&rc, zslMapCQMArgError(letter, logLetter), bad, argv[*index]);
      return rc;
    }
    switch (letter) {
      case 'c': *description = value; break;
      case 'd': *xmitQueue = value; break;
      case 'g': *group = value; break;
      case 'h': *maxHandles = number; break;
      case 't': *triggerInterval = number; break;
      case 'u': *deadLetter = value; break;
      case 'x': *maxUncommitted = number; break;
      default: break;
    }
    if (letter == 'l') {
      bool inBounds = true;
      if (logLetter == 'd') {
        inBounds = strlen(value) <= kLogPathMax;
        if (inBounds) {
          *logPath = value;
          given[alnFLAG_PATH] = 1;
        }
      } else if (logLetter == 'f') {
        // The range is tested on the full 32-bit number, not on the 16-bit field: 65600 would be
        // cut to 64 there and look acceptable. The field is filled either way, but the error
        // result below ends the parsing.
        inBounds = number >= 64 && number <= 16384;
        log->FilePages = static_cast<u16>(number);
        given[alnFLAG_FILE_PAGES] = 1;
      } else if (logLetter == 'p') {
        inBounds = number >= 2 && number <= 62;
        log->PrimaryFiles = static_cast<u16>(number);
        given[alnFLAG_PRIMARY] = 1;
      } else {
        inBounds = number >= 1 && number <= 61;
        log->SecondaryFiles = static_cast<u16>(number);
        given[alnFLAG_SECONDARY] = 1;
      }
      if (!inBounds) {
        setError(&rc, zslMapCQMArgError(letter, logLetter), bad, argv[*index]);
        return rc;
      }
    }
    // The value ended the word.
    break;
  }
  return rc;
}

// A prefix the kernel's create accepts: absolute, an existing directory
// and its own real path.  Anything else could lead the tree (and a later
// removal) somewhere else.
bool confined(const char* prefix) {
  // The text must equal its own resolved form, so symbolic links, "..", doubled slashes and a
  // trailing slash are refused: "/data/../vks" resolves to "/vks" and fails. localzutGetPrefix
  // takes one trailing slash off beforehand for this reason.
  if (prefix[0] != '/') return false;
  char resolved[PATH_MAX];
  return realpath(prefix, resolved) != nullptr && strcmp(resolved, prefix) == 0 &&
         zutCheckDirectory(prefix) == 0;
}

// Every file and directory of a tree given to a group, links themselves
// and never followed: 0, or 2195 after a first-failure record.
gid_t gTreeGroup = 0;
// Callback of nftw, which has no argument for caller data; the group therefore comes through
// gTreeGroup. Owner -1 leaves the owner unchanged. A nonzero return stops the walk and becomes
// nftw's own result, so the errno reaches the record in giveTreeToGroup.
int giveToGroup(const char* path, const struct stat*, int, struct FTW*) {
  return lchown(path, static_cast<uid_t>(-1), gTreeGroup) == 0 ? 0 : errno;
}
xcsRC giveTreeToGroup(const char* top, const char* group) {
  const struct group* g = getgrnam(group);
  if (g == nullptr) return kUnexpected;
  gTreeGroup = g->gr_gid;
  // FTW_PHYS reports links instead of following them, which keeps the walk inside the tree. 16
  // limits the directories nftw holds open at once; deeper trees still work, more slowly.
  const int rc = nftw(top, giveToGroup, 16, FTW_PHYS);
  if (rc != 0) {
    xcsPDCR(fn32::zslCreateMain, 13, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(rc), 0, "lchown", top), nullptr, 0);
    return kUnexpected;
  }
  return 0;
}

// Fixed-width, blank-padded copy of a string cut to width.
std::string blank(const char* s, u32 width) {
  std::string out(width, ' ');
  memcpy(out.data(), s, std::min<size_t>(strlen(s), width));
  return out;
}

// Steps 13 to 24, with the queue manager's subpool attached.
xcsRC withSubpool(Create& s) {
  char user[13] = {};
  u16 length = 12;
  xcsRC rc = xcsQueryValueForSubpool(s.Q.Subpool, kUserName, user, &length);
  // A cut user name is good enough: user has 13 bytes and length offers 12, which leaves a
  // terminating zero for strnlen below.
  if (rc == xecU_W_TRUNCATED) rc = 0;
  if (rc != 0) {
    record(rc, 2);
    return rc;
  }
  AOCCreator creator{};
  memset(creator.UserId, ' ', sizeof creator.UserId);
  memcpy(creator.UserId, user, strnlen(user, sizeof creator.UserId));
  length = sizeof creator.SecurityId;
  rc = xcsQueryValueForSubpool(s.Q.Subpool, kSecurityId, creator.SecurityId, &length);
  if (rc == xecU_W_TRUNCATED) rc = 0;
  if (rc != 0) {
    record(rc, 3);
    return rc;
  }
  rc = zslMakeAnchors(&s.Q, s.Prefix, s.Name, s.Directory, kBeingCreated);
  if (rc != 0) {
    record(rc, 4);
    return kUnexpected;
  }
  XCS_FAULT("qmbuild.anchor");

  // zutCreateQMIniFile receives just the subpool and the name, so the log options and the group
  // have to be handed over before it runs. The machine's file is read first, then qm.ini is made
  // and read back.
  if (alnVoilaCommandLine(&s.Log, s.LogPath, s.LogGiven) != 0) return kUnexpected;
  if (s.Group != nullptr && zslGroupIdCommandLine(s.Group) != 0) return kUnexpected;
  rc = zutReadMachineIniFile(0, s.Q.Subpool, s.Name);
  if (rc == 0) rc = zutCreateQMIniFile(s.Q.Subpool, s.Name);
  if (rc == 0) rc = zutReadQMIniFile(0, s.Q.Subpool, s.Name, nullptr);
  if (rc != 0) return rc;
  if (const auto* v = zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues)) {
    const size_t n = strnlen(v->LogPath, sizeof v->LogPath - 1);
    memcpy(s.KeptLogPath, v->LogPath, n);
    s.KeptLogPath[n] = '\0';
  }
  rc = zxcStartAllPlugServices(s.Q.Subpool, s.Prefix, s.Name);
  // Set before rc is looked at, so createBody also stops the plug services after a start that
  // failed part of the way.
  s.Q.PlugStarted = true;
  if (rc != 0) {
    record(rc, 5);
    return kUnexpected;
  }
  rc = zutCreateRootDirName(s.Prefix, s.Directory, s.Root);
  if (rc != 0) return rc;
  // The kernel gets fixed-width fields. The option parsing sets no length limit for these three,
  // so longer text is cut here without an error: a description of 70 characters loses its last 6.
  // The strings must outlive the call, which receives their raw data.
  const std::string description = blank(s.Description, kDescriptionMax);
  const std::string deadLetter = blank(s.DeadLetter, kNameMax);
  const std::string xmitQueue = blank(s.XmitQueue, kNameMax);
  u32 cc = 0, reason = 0;
  zsqSPICreateQM(&s.Q.Thread.Context, &creator, s.Prefix, s.Root, s.Name48, description.data(),
                 s.TriggerInterval, deadLetter.data(), xmitQueue.data(), s.MaxHandles,
                 s.MaxUncommitted, &cc, &reason);
  rc = reason;
  // A completion code of 2 with reason 0 is still a failure; without this line it would count as a
  // created queue manager.
  if (rc == 0 && cc == 2) rc = kUnexpected;
  // Both flags are taken from the full result here because zslCreateMain gets just the 8-bit exit
  // code and could not make these distinctions from it.
  if (rc == xecSTOP) s.Keep = true;
  if (rc == kBadLogPath) s.KeepLogPath = true;
  XCS_FAULT("qmbuild.kernel");
  if (rc == 0 && s.Group != nullptr) rc = zutSetGroupId(s.Root, s.Group);
  // Every file of the queue manager's trees, its log too, gets the group.
  if (rc == 0 && s.Group != nullptr) rc = giveTreeToGroup(s.Root, s.Group);
  // The log may lie outside Root, where the walk above does not reach, so its tree is handled
  // separately.
  if (rc == 0 && s.Group != nullptr && s.KeptLogPath[0] != '\0')
    rc = giveTreeToGroup(s.KeptLogPath, s.Group);
  if (rc == 0 && s.MakeDefault && zutDefineDefaultQM(s.Name) != 0) rc = kDefaultFailed;
  // A failed default setting leaves a complete queue manager, so the start still needs its program
  // path. If the path cannot be found, that error replaces the result and the undo follows.
  if (rc == 0 || rc == kDefaultFailed) {
    const xcsRC path = zslProgramPath(s.Q.Subpool, "qmlaunch", &s.LaunchPath);
    if (path != 0) {
      record(path, 1);
      rc = path;
    }
  }
  return rc;
}

// The body that zslCommandMain runs. Arguments, group and user are checked before anything is
// made; then come the directories, the stanza and the subpool. Progress is noted in gCreate after
// each of these, so an early return needs no cleanup here.
xcsRC createBody(zslCommand* c, int argc, char** argv) {
  Create& s = gCreate;
  const char* bad = nullptr;
  xcsRC rc = zslGetCQMArgs(argc, argv, &s.Description, &s.TriggerInterval, &s.DeadLetter,
                           &s.XmitQueue, &s.MaxHandles, &s.MaxUncommitted, &s.MakeDefault,
                           &s.Quiet, &s.Name, &s.Log, &s.LogPath, s.LogGiven, &s.Group, &bad);
  rc = zslTakeArguments(c, rc, kUsage, s.Quiet, bad, s.Name, s.Name48);
  if (rc != 0) return rc;

  if (s.Group != nullptr) {
    // The queue manager keeps at most 11 characters of a group: a longer
    // one would be read back as another group's name.
    const struct group* g =
        strlen(s.Group) <= zutAPPL_GROUP_MAX ? getgrnam(s.Group) : nullptr;
    if (g == nullptr) return kNoGroup;
    // "vkm" must be in the member list because giveTreeToGroup runs without root, and an ordinary
    // owner can give files just to groups the process belongs to. The list alone decides here.
    bool member = false;
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr && !member; ++m)
      member = strcmp(*m, "vkm") == 0;
    if (!member) return kNotMember;
  }
  // The frame runs the command as "vkm" already.
  const struct passwd* vkm = getpwnam("vkm");
  if (vkm == nullptr) {
    xcsPDCR(fn32::zslCreateMain, 6, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(errno), 0, "vkm user is not defined "), nullptr, 0);
    return kUnexpected;
  }
  if (geteuid() != vkm->pw_uid && seteuid(vkm->pw_uid) != 0) {
    xcsPDCR(fn32::zslCreateMain, 7, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(errno), 0, "seteuid"), nullptr, 0);
    return kUnexpected;
  }

  char prefix[zutPATH_LEN] = {}, defaultPrefix[zutPATH_LEN] = {};
  rc = zutPreReadMachineIniFile(0, s.Name, prefix, nullptr, defaultPrefix, nullptr);
  if (rc != 0) return rc;
  // A prefix found under this name means that the stanza exists. This first look is taken before
  // the enqueue and spares making directories for a known name; the look that counts comes later.
  if (prefix[0] != '\0') return kExists;
  char machine[zutPATH_LEN] = {};
  if (defaultPrefix[0] != '\0') {
    snprintf(machine, sizeof machine, "%s", defaultPrefix);
  } else {
    // One byte is held back for the terminating zero, which is set before rc is checked.
    u16 length = sizeof machine - 1;
    rc = xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, kDataPrefix, machine, &length);
    machine[std::min<size_t>(length, sizeof machine - 1)] = '\0';
    if (rc != 0) return rc;
  }
  rc = zutEnsureQMDirTree(machine);
  if (rc != 0) return rc;
  localzutGetPrefix(defaultPrefix, s.Prefix);
  if (!confined(s.Prefix)) {
    xcsPDCR(fn32::zslCreateMain, 8, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0, 0, s.Prefix),
            nullptr, 0);
    return kUnexpected;
  }
  rc = zutCreateMangledDirs(s.Name, s.Prefix, s.Directory);
  if (rc != 0) return rc;
  // From here on a failure has directories to undo, including the log path check just below.
  s.Anchor.Flags |= kCreatedDirectories;
  XCS_FAULT("qmbuild.tree");
  // Limits the two paths together, which the option's own limit of 4074 cannot do. With a
  // directory name of 10 characters, a log path of 223 gives 254 and passes; 224 is refused.
  if (strlen(s.Directory) + strlen(s.LogPath) + 21 > kDirectoryRoom) return kBadLogPath;

  rc = zslEnqueue(nullptr);
  if (rc != 0) return rc;
  // Read again under the enqueue: another run may have added the same name since the first look.
  // In that case kExists comes back with StanzaMade still false, so the undo removes this run's
  // directories but not the other run's stanza.
  rc = zutPreReadMachineIniFile(0, s.Name, prefix, nullptr, nullptr, nullptr);
  if (rc == 0 && prefix[0] != '\0') rc = kExists;
  if (rc == 0) {
    rc = zutCreateQMStanza(c->Subpool, s.Name, s.Prefix, s.Directory);
    if (rc == 0) s.StanzaMade = true;
  }
  // The queue manager's own name is enqueued before the general enqueue is released, which leaves
  // no gap between the two. The release below runs on failure as well.
  if (rc == 0) rc = zslEnqueue(s.Name);
  zslDequeue(nullptr);
  if (rc != 0) return rc;
  XCS_FAULT("qmbuild.stanza");

  // Gives up the private subpool before the queue manager's own is created. It also resets
  // c->Subpool to the mini subpool, which the closing message then uses, and makes the later stop
  // in zslCommandMain do nothing.
  zslCommandStop(c);
  rc = xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, s.Directory, s.Prefix, &s.Q.Subpool);
  if (rc == 0) {
    zslDequeue(s.Name);
    s.Anchor.Flags |= kCreatedSubpool;
  } else {
    return rc == 0x20006037 ? 2071 : kUnexpected;
  }
  // volatile because it is written after sigsetjmp. A signal in withSubpool is meant to come back
  // here rather than to the frame's recovery point, so that the plug services are still stopped
  // below.
  volatile xcsRC result = 0;
  if (sigsetjmp(gRecovery, 1) != 0) {
    result = xecSTOP;
  } else {
    const xcsRC set = xcsErrorRecovery(gRecovery);
    if (set != 0) record(set, 9);
    s.Q.Recovery = set == 0;
    result = withSubpool(s);
  }
  if (s.Q.PlugStarted) zxcStopAllPlugServices();
  s.Q.PlugStarted = false;
  return result;
}

// The start command in create mode as a child, its arguments passed as
// they are: the result it leaves.
xcsRC runStart(Create& s) {
  std::string quiet = "-z", create = "-c";
  std::string name = s.Name;
  // Gives "-c NAME", or "-c -z NAME" for a quiet run. The words go straight to execv without a
  // shell, so special characters in the name have no effect. The strings stay alive until the
  // child has replaced itself.
  char* args[] = {s.LaunchPath.data(), create.data(), s.Quiet ? quiet.data() : name.data(),
                  s.Quiet ? name.data() : nullptr, nullptr};
  // Nothing but this process may take the child's status.
  signal(SIGCHLD, SIG_DFL);
  // Puts this command's buffered output ahead of whatever the child writes.
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(s.LaunchPath.c_str(), args);
    // Reached when execv fails. _exit runs no exit handlers and flushes no buffers copied from the
    // parent, which sees 127 and reports kCannotStart.
    _exit(127);
  }
  if (child < 0) {
    record(static_cast<xcsRC>(errno), 10, "fork");
    return kCannotStart;
  }
  int status = 0;
  pid_t got;
  // A signal handled while waiting ends waitpid with EINTR; the child still has to be collected,
  // so the wait is repeated.
  while ((got = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (got == child && WIFEXITED(status) &&
      (WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 5)) {
    if (!s.Quiet) oooDisplayMessage(kStartFailed, xcsMakeInserts(0, 0, nullptr, nullptr, s.Name));
    return kStartFailed;
  }
  // One number tells the three cases apart: exit status 158 is recorded as 158, death by signal 9
  // as 0x109, and a failed wait as 0xFFFFFFFF.
  const u32 shown = got != child ? 0xFFFFFFFFu
                    : WIFEXITED(status) ? static_cast<u32>(WEXITSTATUS(status))
                                        : 0x100u + static_cast<u32>(WTERMSIG(status));
  xcsPDCR(fn32::zslCreateMain, 11, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(shown, 0, s.LaunchPath.c_str()), nullptr, 0);
  return kCannotStart;
}

}  // namespace

// Turns an option letter into the result for a wrong value. Letters without a case, "g" among
// them, give kBadArgument, as does "l" with an unknown or absent second letter.
XCS_API xcsRC zslMapCQMArgError(char letter, char logLetter) {
  XTR_FUNCTION(fn32::zslMapCQMArgError);
  switch (letter) {
    case 'c': XTR_RETURN(kBadDescription);
    case 'd': XTR_RETURN(kBadXmitQueue);
    case 'h': XTR_RETURN(kBadHandles);
    case 't': XTR_RETURN(kBadTrigger);
    case 'u': XTR_RETURN(kBadDeadLetter);
    case 'x': XTR_RETURN(kBadUncommitted);
    case 'l':
      if (logLetter == 'd') XTR_RETURN(kBadLogPath);
      if (logLetter == 'f' || logLetter == 'p' || logLetter == 's') XTR_RETURN(kBadLogNumber);
      XTR_RETURN(kBadArgument);
    default: XTR_RETURN(kBadArgument);
  }
}

// Takes the value from the rest of the option word, or else from the next word, and then moves
// *index on so that the caller's loop skips it. A next word starting with "-" counts as a missing
// value; such a value has to be attached, as in "-c-text".
XCS_API u32 GetStringArgument(int argc, char** argv, int* index, const char* rest,
                              const char** value) {
  XTR_FUNCTION(fn32::GetStringArgument);
  if (rest != nullptr && rest[0] != '\0') {
    *value = rest;
    XTR_RETURN(0u);
  }
  if (*index + 1 >= argc || argv[*index + 1][0] == '-') XTR_RETURN(1u);
  *value = argv[++*index];
  XTR_RETURN(0u);
}

XCS_API u32 GetNumericArgument(const char* value, u32* number) {
  XTR_FUNCTION(fn32::GetNumericArgument);
  long n = 0;
  char extra = '\0';
  // The extra character detects trailing text: "12" converts one item and passes, "12k" converts
  // two and is refused, and an empty string converts none. *number is written on success only.
  if (value == nullptr || value[0] == '-' || sscanf(value, "%ld%c", &n, &extra) != 1 || n < 0 ||
      static_cast<unsigned long>(n) > 0xFFFFFFFFul) {
    XTR_RETURN(1u);
  }
  *number = static_cast<u32>(n);
  XTR_RETURN(0u);
}

// Sets all results to their defaults first, so they are defined whatever is returned. Options must
// come before the name: a word after it is reported through *bad, and a name that is missing or
// longer than 48 characters gives kBadName.
XCS_API xcsRC zslGetCQMArgs(int argc, char** argv, const char** description,
                            u32* triggerInterval, const char** deadLetter,
                            const char** xmitQueue, u32* maxHandles, u32* maxUncommitted,
                            u32* makeDefault, u32* quiet, const char** name, HCFG* logBlock,
                            const char** logPath, u32* logGiven, const char** group,
                            const char** bad) {
  XTR_FUNCTION(fn32::zslGetCQMArgs);
  *description = *deadLetter = *xmitQueue = *logPath = "";
  *triggerInterval = 999999999;
  *maxHandles = 256;
  *maxUncommitted = 10000;
  *makeDefault = *quiet = 0;
  *name = *group = *bad = nullptr;
  *logBlock = alnDEFAULT_HCFG;
  // The flags mark the log options that were really given, since a value in logBlock alone does
  // not show whether it is a default.
  for (u32 i = 0; i < alnFLAGS; ++i) logGiven[i] = 0;
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsage);
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const xcsRC rc = takeOptions(argc, argv, &i, description, triggerInterval, deadLetter,
                                 xmitQueue, maxHandles, maxUncommitted, makeDefault, quiet,
                                 logBlock, logPath, logGiven, group, bad);
    if (rc != 0) XTR_RETURN(rc);
  }
  if (i >= argc || strlen(argv[i]) > kNameMax) XTR_RETURN(kBadName);
  *name = argv[i];
  if (i + 1 < argc) {
    *bad = argv[i + 1];
    XTR_RETURN(kBadArgument);
  }
  XTR_RETURN(xcsOK);
}

// Chooses the prefix in the order VKSPREFIX, the default prefix handed in, the installation's data
// prefix. If the last query fails, the result is an empty string, which confined then refuses.
XCS_API void localzutGetPrefix(const char* defaultPrefix, char* prefix) {
  XTR_FUNCTION(fn32::localzutGetPrefix);
  // secure_getenv returns null when the process runs with raised privileges, such as set-uid, so
  // the variable has no effect there. A value longer than kPrefixMax is passed over rather than
  // cut.
  const char* env = secure_getenv("VKSPREFIX");
  if (env != nullptr && strlen(env) <= kPrefixMax) {
    snprintf(prefix, zutPATH_LEN, "%s", env);
  } else if (defaultPrefix != nullptr && defaultPrefix[0] != '\0') {
    snprintf(prefix, zutPATH_LEN, "%s", defaultPrefix);
  } else {
    u16 length = zutPATH_LEN - 1;
    if (xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, kDataPrefix, prefix, &length) != 0)
      length = 0;
    prefix[std::min<size_t>(length, zutPATH_LEN - 1)] = '\0';
  }
  const size_t n = strlen(prefix);
  // n > 1 keeps the root directory "/" from becoming an empty string.
  if (n > 1 && prefix[n - 1] == '/') prefix[n - 1] = '\0';

}

// Leaves the group name in the session's RestrictedMode block, which is allocated on first use and
// reused afterwards. withSubpool calls it after zslMakeAnchors because it needs the session
// anchor.
XCS_API xcsRC zslGroupIdCommandLine(const char* group) {
  XTR_FUNCTION(fn32::zslGroupIdCommandLine);
  if (labpSessionAnchor == nullptr || strlen(group) > zutAPPL_GROUP_MAX)
    XTR_RETURN(kUnexpected);
  RestrictedModeBlock* block = zslSessionBlock<RestrictedModeBlock>(&LSAB::RestrictedMode);
  if (block == nullptr) {
    HSHMEMB handle = NULL_HSHMEMB;
    xcsRC rc = xcsAllocateMemBlock(labpSessionAnchor->SessionSet, sizeof(RestrictedModeBlock),
                                   0, &handle, nullptr);
    void* p = nullptr;
    if (rc == 0 && xcsHSHMEMBtoPTRFn(&handle, &p) != 0) rc = xecSTOP;
    if (rc != 0) {
      record(rc, 12);
      XTR_RETURN(kUnexpected);
    }
    block = static_cast<RestrictedModeBlock*>(p);
    // The handle is stored after its address was obtained, so a failure above leaves no unusable
    // handle in the anchor.
    labpSessionAnchor->RestrictedMode = handle;
  }
  // Cleared first, so a shorter name keeps no tail of an earlier one.
  memset(block, 0, sizeof *block);
  memcpy(block->Group, group, strlen(group));
  XTR_RETURN(xcsOK);
}

// Runs createBody in the command frame and then does what has to wait for the closing message: it
// destroys the queue manager's subpool, and either undoes a failed create or starts the new queue
// manager. The undo comes before the start, so a failed start does not remove what was created.
XCS_API int zslCreateMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslCreateMain);
  Create& s = gCreate;
  zslCommand c = zslCommandOf(argc > 0 ? argv[0] : "qmbuild", {0x5600, 0x5601, 0x5602}, kCreated);
  u32 exitCode = zslCommandMain(&c, argc, argv, createBody);
  // The closing message is out; the queue manager's subpool goes.
  if (s.Anchor.Flags & kCreatedSubpool) {
    zslDropAnchors(&s.Q);
    xcsTerminate(s.Q.Subpool, xcsTERM_DESTROY);
  }
  // The queue-manager-less services again, for the undo and the start.
  zslCommandStart(&c);
  if (!c.UsageOnly && exitCode != 0 && exitCode != (kDefaultFailed & 0xFF) && !s.Keep) {
    bool treeGone = true;
    if (s.Anchor.Flags & kCreatedDirectories) {
      // An empty path stands in for the log path when the kernel rejected it, so that the undo is
      // not given a directory the failure was about.
      treeGone = zutDeleteQMDirs(s.Directory, s.Prefix, s.KeepLogPath ? "" : s.KeptLogPath) == 0;
    }
    // The stanza goes last, and not at all if the tree could not be removed: what is left on disk
    // then keeps its entry in vks.ini.
    if (treeGone && s.StanzaMade) zutDeleteQMStanza(c.Subpool, s.Name);
  }
  if (!c.UsageOnly && (exitCode == 0 || exitCode == (kDefaultFailed & 0xFF)) &&
      !s.LaunchPath.empty()) {
    xcsRC rc = runStart(s);
    // What the start in create mode made (the objects' files) gets the
    // group too.
    if (rc == 0 && s.Group != nullptr) rc = giveTreeToGroup(s.Root, s.Group);
    // A failed start or group change replaces the exit code, even 105 from a failed default
    // setting. After a good start the code stays as it was, so that 105 still reaches the caller.
    if (rc != 0) {
      zutMapRCTo8bit(&rc);
      exitCode = rc;
    }
  }
  zslCommandStop(&c);
  XTR_RETURN(static_cast<int>(exitCode));
}
