// qmexecctl's command line: -m names the queue manager (required, at most 48
// characters), -c starts it in create mode.  The queue manager's data path
// and directory name then come from its QueueManager stanza of vks.ini;
// nothing is taken from the environment.
#include <cstring>

#include "zxc.h"

namespace {

// The program's name as the operator typed it, without its directory.
const char* programName(const char* argv0) {
  if (argv0 == nullptr) return "qmexecctl";
  const char* slash = strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

}  // namespace

XCS_API xcsRC zxcGetECParms(int argc, char** argv, char* qmName, char* defaultQMName,
                            char* dataPath, char* dirName, u32* createFlag) {
  qmName[0] = '\0';
  memset(defaultQMName, ' ', zslNAME_LEN);
  defaultQMName[zslNAME_LEN] = '\0';
  dataPath[0] = '\0';
  dirName[0] = '\0';
  *createFlag = 0;
  optind = 0;  // a full reset of the parser: a second parse starts afresh
  for (int c; (c = xugGetOpt(argc, argv, "m:cc")) != -1;) {
    if (c == 'c') {
      *createFlag = 1;
    } else if (c == 'm') {
      if (strlen(xugoptarg) > zslNAME_LEN) return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
      strcpy(qmName, xugoptarg);
    } else {
      // The option as it was given ("-x"; "-m" without its name).
      const char option[3] = {'-', static_cast<char>(xugoptopt), '\0'};
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcE_CSPRC_INVALID_OPTION,
                                  xcsMakeInserts(0, 0, option, programName(argv[0])),
                                  xcsDEST_STDERR);
      return lpiRC_CSPRC_INVALID_ARGUMENTS;
    }
  }
  // The machine's default queue manager, kept in the controller anchor; a
  // machine without one is no failure.
  char name48[zslNAME_LEN];
  char text[zslNAME_LEN + 1];
  if (zutObtainDefaultQMName(name48, text) == 0) memcpy(defaultQMName, name48, zslNAME_LEN);
  if (qmName[0] == '\0') return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  return zutPreReadMachineIniFile(1, qmName, dataPath, dirName, nullptr, nullptr);
}
