// Whether a queue manager and its command server run, without a
// connection (lpiSPIQueryQMStatus, lpiSPIQueryCSStatus): the controller's
// status block "DSPM" in the queue manager's "@ipcc" subpool when it can be
// read and shows a live controller, else the status file qmstatus.ini.
//
// The block is shared memory that any process of the group can write: its
// words are only compared against the table below, and the controller's
// process id is only tested for existence, never signalled.
#include <cstring>
#include <string>

#include "lpi.h"
#include "zst.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

// The controller creates "@ipcc" with these attributes; the queries attach
// to it as it is.
constexpr u16 kIpccAttributes = 0x4001;
constexpr u32 kStatusSetClass = 3;
constexpr u32 kAttempts = 11;
constexpr u32 kPauseMicroseconds = 20;
constexpr char kStatusStanza[] = "QueueManagerStatus";

std::string dataPath(const char* path) { return path != nullptr ? path : VKM_DATA_ROOT; }

// The queue manager's "@ipcc" subpool, attached for the query: ended again
// only when this query attached it.
class Ipcc {
 public:
  Ipcc(const char* qmName, const char* path) {
    const std::string name = std::string(qmName) + "/@ipcc";
    const std::string prefix = dataPath(path);
    rc_ = xcsInitialize(xcsSCOPE_CONNECT, kIpccAttributes, name.c_str(), prefix.c_str(), &subpool_);
    started_ = rc_ == 0;
  }
  ~Ipcc() {
    if (started_) xcsTerminate(subpool_, xcsTERM_DETACH);
  }
  Ipcc(const Ipcc&) = delete;
  Ipcc& operator=(const Ipcc&) = delete;
  bool attached() const { return rc_ == 0 || rc_ == xecI_I_ALREADY_INIT; }
  HSUBPOOL subpool() const { return subpool_; }
  // A stop code of the attachment becomes the query's reason.
  void passStop(VKLONG* compCode, VKLONG* reason) const {
    if (rc_ == xecSTOP || rc_ == xecSTOP_ALL) {
      *compCode = VKCC_FAILED;
      *reason = static_cast<VKLONG>(rc_);
    }
  }

 private:
  HSUBPOOL subpool_{};
  xcsRC rc_ = 0;
  bool started_ = false;
};

// One read of the block under its mutex: the status word (0 when the block
// is not a "DSPM" block) and whether the controller's process exists.
struct Seen {
  u32 Word = 0;
  bool ControllerAlive = false;
};
Seen readBlock(const HSHMEMB& control, HMTX* mutex) {
  Seen s;
  const DSPM* d = zslBlock<DSPM>(control);
  if (d == nullptr) return s;
  xcsRC rc = xcsRequestMutexSemFn(mutex, -1);
  const bool locked = rc == 0 || rc == xecL_W_SEM_OWNER_DIED;
  if (!locked && !zutAlreadyReported(rc)) zutDoPDCROnCSError(rc, fn32::lpiSPIQueryQMStatus, 1, nullptr);
  char eye[4];
  memcpy(eye, d->EyeCatcher, sizeof eye);
  const u32 word = d->Status;
  const i32 pid = static_cast<i32>(d->ControllerPid);
  s.ControllerAlive = xcsCheckProcess(pid) == 0;
  if (locked) xcsReleaseMutexSemFn(mutex);
  if (memcmp(eye, "DSPM", 4) == 0) {
    s.Word = word;
  } else {
    xcsUSleep(kPauseMicroseconds);
  }
  return s;
}

// What the block says: the last status word read (0 for none), whether
// the controller lives, and whether the status file must answer instead
// (a failed attach of the set and no word read).
struct BlockAnswer {
  Seen Last;
  bool UseFile = false;
};
BlockAnswer askBlock(HSUBPOOL subpool) {
  BlockAnswer a;
  u32 reads = 0;
  bool failed = false;
  for (u32 attempt = 0; attempt < kAttempts && a.Last.Word == 0; ++attempt) {
    HSHMEMS set{};
    HSHMEMB control{};
    HMTX mutex{};
    const xcsRC rc = xcsConnectSharedMem(subpool, zslSTATUS_SET_NAME, kStatusSetClass, &set,
                                         &control, &mutex);
    if (rc == xecS_E_MEM_SET_NOT_FOUND) {
      xcsUSleep(kPauseMicroseconds);
      continue;
    }
    if (rc != 0) {
      failed = true;
      continue;
    }
    while (reads < kAttempts && a.Last.Word == 0) {
      a.Last = readBlock(control, &mutex);
      ++reads;
    }
    xcsDisconnectSharedMem(set);
  }
  a.UseFile = failed && a.Last.Word == 0;
  return a;
}

// The status word of the block and the status it stands for (-1: none).
struct WordRow {
  u32 Word;
  VKLONG Status;
};
constexpr WordRow kWords[] = {{2, 0},    {512, 1}, {1024, 2}, {2048, 3}, {4096, 4},
                              {1, 5},    {4, 6},   {8, 7},    {64, 8},   {16, 9}};
VKLONG statusOf(u32 word) {
  for (const WordRow& r : kWords)
    if (r.Word == word) return r.Status;
  return -1;
}
bool live(u32 word) { return word == 1 || word == 2 || word == 4 || word == 8 || word == 64; }

// The status file's stanza: the file's result and what the callback read.
struct FileAnswer {
  xcsRC Rc;
  QMStatusRecord Record;
};
FileAnswer readFile(const char* qmName, const char* path) {
  std::string file = dataPath(path);
  if (file.empty() || file.back() != '/') file += '/';
  file += std::string("qmgrs/") + qmName + "/qmstatus.ini";
  FileAnswer f{};
  f.Record.Action = zutQMSTATUS_READ;
  // A stanza without the key reads as ended.
  f.Record.CurrentStatus = 1;
  f.Record.CmdSvrStatus = 1;
  f.Rc = xcsBrowseIniCallback(file.c_str(), 0, &f.Record, kStatusStanza, zutQMStatusCallback, 0);
  return f;
}

// The file's answer: the status read (running mapped as the caller says),
// 1 when there is no file or stanza, 2/2195 otherwise.
void answerFromFile(const char* qmName, const char* path, bool cmdSvr, VKLONG whenRunning,
                    VKLONG* status, VKLONG* compCode, VKLONG* reason) {
  const FileAnswer f = readFile(qmName, path);
  if (f.Rc == 0 && f.Record.Result == 0) {
    const u32 read = cmdSvr ? f.Record.CmdSvrStatus : f.Record.CurrentStatus;
    *status = read == 0 ? whenRunning : static_cast<VKLONG>(read);
  } else if (f.Rc == xecU_E_INI_FILE_NOT_FOUND || f.Rc == xecU_W_KEY_NOT_FOUND) {
    *status = 1;
  } else {
    *compCode = VKCC_FAILED;
    *reason = VKRC_UNEXPECTED_ERROR;
  }
}

constexpr VKLONG kRunning = 0;
constexpr VKLONG kEndedUnexpectedly = 4;

}  // namespace

XCS_API void lpiSPIQueryQMStatus(const char* QMgrName, const char* DataPath, VKLONG* Status,
                                 VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIQueryQMStatus);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  Ipcc ipcc(QMgrName, DataPath);
  bool useFile = !ipcc.attached();
  if (!useFile) {
    const BlockAnswer a = askBlock(ipcc.subpool());
    const VKLONG s = statusOf(a.Last.Word);
    if (a.UseFile || (live(a.Last.Word) && !a.Last.ControllerAlive)) {
      useFile = true;
    } else if (s >= 0) {
      *Status = s;
    } else {
      *CompCode = VKCC_FAILED;
      *Reason = VKRC_UNEXPECTED_ERROR;
    }
  }
  // The block showed no live controller: a file that still says running
  // tells of an unexpected end.
  if (useFile) answerFromFile(QMgrName, DataPath, false, kEndedUnexpectedly, Status, CompCode, Reason);
  ipcc.passStop(CompCode, Reason);
}

XCS_API void lpiSPIQueryCSStatus(const char* QMgrName, const char* DataPath, VKLONG* Status,
                                 VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::lpiSPIQueryCSStatus);
  *CompCode = VKCC_OK;
  *Reason = VKRC_NONE;
  Ipcc ipcc(QMgrName, DataPath);
  // A command server cannot run without the queue manager's subpool.
  answerFromFile(QMgrName, DataPath, true, ipcc.attached() ? kRunning : kEndedUnexpectedly, Status,
                 CompCode, Reason);
  ipcc.passStop(CompCode, Reason);
}
