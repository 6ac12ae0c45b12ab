// Steps that several commands on a queue manager take alike, written once:
// the path of a program beside the command, the scan of options read by
// xugGetOpt, and, for the create and delete commands that work on the
// kernel's data in their own process, the anchors of the queue manager's
// subpool, the log path its qm.ini names and the installable services.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "aln.h"
#include "xcs.h"
#include "zsl.h"
#include "zslcm.h"
#include "zut.h"
#include "zutini.h"

// "<program directory>/<program>", or the program alone when the directory
// is empty: 0, or the failed query's code.
inline xcsRC zslProgramPath(HSUBPOOL subpool, const char* program, std::string* path) {
  constexpr u16 kProgramDirectory = 3;
  char dir[zutPATH_LEN] = {};
  u16 length = sizeof dir - 1;
  const xcsRC rc = xcsQueryValueForSubpool(subpool, kProgramDirectory, dir, &length);
  if (rc != 0) return rc;
  dir[std::min<size_t>(length, sizeof dir - 1)] = '\0';
  *path = dir;
  if (!path->empty() && path->back() != '/') *path += '/';
  *path += program;
  return 0;
}

// The options of a command line through xugGetOpt, each letter handed to
// take (false: not one of the command's): 0 with *next the first word after
// the options, or 0x7027 with *bad the offending word (also a word after
// the options that begins with '-' or '/').
template <class Take>
xcsRC zslScanOptions(int argc, char** argv, const char* options, Take take, int* next,
                     const char** bad) {
  int counted = 0;
  for (int c; (c = xugGetOpt(argc, argv, options)) != -1; ++counted) {
    if (!take(c)) {
      const int at = counted + 1;
      *bad = at < argc ? argv[at] : argv[argc - 1];
      return 0x7027;
    }
  }
  const int at = xugoptind;
  if (at < argc && (argv[at][0] == '-' || argv[at][0] == '/')) {
    *bad = argv[at];
    return 0x7027;
  }
  *next = at;
  return 0;
}

// The queue manager's subpool as the create and delete commands hold it:
// the session and process anchors made in it, the thread data of the
// kernel calls, and the installable services while they run.
struct zslQMSubpool {
  HSUBPOOL Subpool{};
  LSAB* Session = nullptr;
  HSHMEMS ProcessSet{};
  ZSLThreadData Thread{};
  bool Recovery = false;     // the error recovery of the subpool is set
  bool PlugStarted = false;  // zxcStartAllPlugServices was called
};

// The session anchor with the status given and the process anchor: 0, or
// the code of the failed step (the caller's result is 2195).
inline xcsRC zslMakeAnchors(zslQMSubpool* q, const char* prefix, const char* name,
                            const char* directory, u32 status) {
  xcsRC rc = zslCreateSessionAnchor(q->Subpool, prefix, name, directory, status, &q->Session);
  if (rc == 0) rc = zutCreateProcessAnchor(q->Subpool, &q->ProcessSet);
  if (rc == 0) zslInitThreadData(&q->Thread, q->Subpool);
  return rc;
}

// The Log stanza's log path as the session anchor holds it after qm.ini
// was read (empty when it holds none); path has alnPATH_LEN bytes.
inline void zslLogPathOf(char* path) {
  path[0] = '\0';
  if (const auto* v = zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues)) {
    const size_t n = strnlen(v->LogPath, sizeof v->LogPath - 1);
    memcpy(path, v->LogPath, n);
    path[n] = '\0';
  }
}

// The error recovery cleared and the anchors removed; the caller then ends
// the subpool itself.
inline void zslDropAnchors(zslQMSubpool* q) {
  if (q->Recovery) xcsUnsetErrorRecovery();
  q->Recovery = false;
  if (!xcsIsNullHSHMEMS(q->ProcessSet)) zutDestroyProcessAnchor(q->ProcessSet);
  q->ProcessSet = HSHMEMS{};
  if (q->Session != nullptr) zslDestroySessionAnchor(&q->Session);
}

// The create and delete commands' parsed arguments handed to the frame:
// rc as the parser answered it (usage: "?" alone, the usage only), the
// quiet flag and the offending word, and the name checked as a queue
// manager's into name48 (49 bytes): 0, 0x7027 after "?", rc, or 0x7048
// for a name that is not one.
inline xcsRC zslTakeArguments(zslCommand* c, xcsRC rc, xcsRC usage, u32 quiet, const char* bad,
                              const char* name, char* name48) {
  c->Quiet = quiet;
  if (rc == usage) {
    c->UsageOnly = 1;
    return 0x7027;
  }
  c->BadArgument = bad;
  if (rc != 0) return rc;
  c->QMName = name;
  zutCvtVKNameFromStr(name, name48, 48);
  name48[48] = '\0';
  return zutCheckValidName(name48, 0, 0, nullptr) != 0 ? 0x7048 : 0;
}
