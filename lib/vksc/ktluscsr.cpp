// The script runner: uscRunScript connects to the queue manager, reads a
// script's commands one by one from its input stream, echoes them, runs
// each through the command runner and ends with the closing counts.  Also
// the script reader (comments, continuation, END), the interrupt handler
// the driver installs, the report-file routines and the look-up of the
// connected queue manager's name.
//
// One script runs at a time in a process: a second concurrent run is
// refused.  The interrupt handler only sets a flag, which is safe at any
// moment: a read in progress then ends as the end of input does (the
// driver installs the handler without restarting reads), and a command
// that is running completes before the run ends.
//
// The run's commands are the running user's: the connection is made with
// the process's own identity and the context's requester is that user,
// from the process's effective uid; nothing in the script names it.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "pcm.h"
#include "pcmmd.h"

extern "C" {
// Set by a program outside the delivery: while it is set, a read that
// fails counts as the end of the input.
VKSC_ENTRY int fBroken = 0;
}

namespace pcm {

namespace {

constexpr i32 kBufferLength = 16384;
constexpr i32 kLineLength = 8193;  // 8192 characters and the NUL
constexpr u32 kInputEnded = 0x8406;

// Reader states.
constexpr i32 kFirstLine = 1;
constexpr i32 kContinuedPlus = 2;
constexpr i32 kContinuedMinus = 3;
constexpr i32 kComplete = 4;
constexpr i32 kEndOfInput = 5;

std::atomic<bool> scriptRunning{false};
volatile sig_atomic_t interrupted = 0;

bool blankish(char c) { return c == ' ' || c == '\t' || c == '\r'; }

FILE* reportOf(const UscScriptRequest* r) { return static_cast<FILE*>(r->ReportStream); }

using pcm::defaultDescriptor;
using pcm::defaultPutOptions;

// The requester of every command: the process's effective user.
void runningUser(VKMD* md) {
  memset(md->UserIdentifier, ' ', sizeof md->UserIdentifier);
  struct passwd record, *found = nullptr;
  char buffer[1024];
  if (xcsGetpwuid(geteuid(), &record, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    memcpy(md->UserIdentifier, found->pw_name,
           std::min(strlen(found->pw_name), sizeof md->UserIdentifier));
  }
}

void showMessage(const UscScriptRequest* r, u32 code, u32 first, i32 kind) {
  XMSA inserts = xcsMakeInserts(first);
  uscWriteMessage(r->ReportStream, code, &inserts, kind);
}

u32 connectFailureMessage(i32 reason) {
  switch (reason) {
    case VKRC_CONNECTION_BROKEN:
      return 0x20008145;
    case VKRC_Q_MGR_NAME_ERROR:
      return 0x20008118;
    case VKRC_Q_MGR_NOT_AVAILABLE:
      return 0x20008146;
    case VKRC_NOT_AUTHORIZED:
    case VKRC_SECURITY_ERROR:
      return 0x20008135;
    case VKRC_Q_MGR_QUIESCING:
    case VKRC_Q_MGR_STOPPING:
      return 0x20008156;
    default:
      return rrcE_VKCONN_FAILED;
  }
}

u32 openFailureMessage(i32 reason) {
  switch (reason) {
    case VKRC_CONNECTION_BROKEN:
    case VKRC_Q_MGR_NOT_AVAILABLE:
      return 0x20008145;
    case VKRC_NOT_AUTHORIZED:
    case VKRC_SECURITY_ERROR:
      return 0x20008135;
    case VKRC_STORAGE_NOT_AVAILABLE:
      return 0x20008103;
    case VKRC_UNKNOWN_REMOTE_Q_MGR:
      return 0x8430;
    case VKRC_UNKNOWN_XMIT_Q:
      return 0x8431;
    case VKRC_Q_MGR_QUIESCING:
    case VKRC_Q_MGR_STOPPING:
      return 0x20008156;
    default:
      return rrcE_VKOPEN_FAILED;
  }
}

// A count in the closing lines: the message for none, one and more.
void showCount(const UscScriptRequest* r, i32 n, u32 none, u32 one, u32 more) {
  showMessage(r, n == 0 ? none : n == 1 ? one : more, static_cast<u32>(n), 4);
}

void raise(UscScriptRequest* r, i32 code) {
  if (r->ReturnCode < code) r->ReturnCode = code;
}

enum class Read { Command, Overlong, End };

// One command of the script into text (kBufferLength bytes).  A command
// whose lines add up to more than USC_MAX_COMMAND_LENGTH characters is
// read to its end and answered Overlong; the buffer then holds its first
// characters.
Read readCommand(UscScriptRequest* r, char* text) {
  char line[kLineLength];
  text[0] = '\0';
  size_t used = 0;
  bool overlong = false;
  i32 state = kFirstLine;
  do {
    state = uscReadData(r, state, line, kLineLength);
    const size_t n = strlen(line);
    if (used + n > USC_MAX_COMMAND_LENGTH) {
      overlong = true;
    } else {
      memcpy(text + used, line, n + 1);
      used += n;
    }
  } while (state == kContinuedPlus || state == kContinuedMinus);
  if (state == kComplete && used >= 3 && (text[0] | 0x20) == 'e' && (text[1] | 0x20) == 'n' &&
      (text[2] | 0x20) == 'd') {
    bool rest = true;
    for (size_t i = 3; i < used; ++i) rest = rest && text[i] == ' ';
    if (rest) {
      text[0] = '\0';
      return Read::End;
    }
  }
  if (state != kComplete) return Read::End;
  return overlong ? Read::Overlong : Read::Command;
}

}  // namespace

}  // namespace pcm

using namespace pcm;

extern "C" VKSC_ENTRY void handler(int /*signal*/) {
  interrupted = 1;
  const ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
}

extern "C" VKSC_ENTRY int32_t uscReadData(UscScriptRequest* r, int32_t previous, char* line,
                                          int32_t size) {
  XTR_FUNCTION(fn19::uscReadData);
  FILE* in = static_cast<FILE*>(r->InputStream);
  if (size < 2) size = 2;
  for (;;) {
    line[0] = '\0';
    if (interrupted || in == nullptr) XTR_RETURN(kEndOfInput);
    if (fgets(line, size, in) == nullptr) {
      if (feof(in) || fBroken || interrupted) {
        line[0] = '\0';
        XTR_RETURN(kEndOfInput);
      }
      clearerr(in);  // a read broken off by a signal: read again
      continue;
    }
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      line[--n] = '\0';
      if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    } else {
      // Longer than the line buffer (or the last line): the rest of the
      // physical line is dropped.
      int c;
      while ((c = fgetc(in)) != EOF && c != '\n') {
      }
    }
    const bool comment = line[0] == '*';
    size_t start = 0;
    while (start < n && blankish(line[start])) ++start;
    const bool content = !comment && start < n;
    if ((r->Flags & USCF_NO_ECHO) == 0 && r->ReportStream != nullptr) {
      FILE* out = reportOf(r);
      if (previous == kFirstLine && content) {
        fprintf(out, "%6ld : ", static_cast<long>(r->CommandsRead) + 1);
      } else {
        fputs("       : ", out);
      }
      uscWriteReport(out, line);
    }
    if (!content) continue;
    i32 state = kComplete;
    size_t last = n;
    while (last > 0 && blankish(line[last - 1])) --last;
    const char end = line[last - 1];
    if (end == '+') {
      state = kContinuedPlus;
      line[last - 1] = '\0';
    } else if (end == '-') {
      state = kContinuedMinus;
      line[last - 1] = '\0';
    } else if (end == ';') {
      line[last - 1] = '\0';
    }
    if (previous != kContinuedMinus && start > 0) memmove(line, line + start, strlen(line + start) + 1);
    XTR_RETURN(state);
  }
}

extern "C" VKSC_ENTRY int32_t uscGetCommand(UscScriptRequest* r, char* text) {
  XTR_FUNCTION(fn19::uscGetCommand);
  XTR_RETURN(readCommand(r, text) == Read::End ? 0 : 1);
}

extern "C" VKSC_ENTRY int32_t pcmFillInQMgrName(PcmContext* ctx) {
  XTR_FUNCTION(fn19::pcmFillInQMgrName);
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = 5;
  memset(od.ObjectName, ' ', sizeof od.ObjectName);
  memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, rc = 0;
  i32 failure = 0;
  VKOPEN(ctx->Hconn, &od, 32, &hobj, &cc, &rc);
  if (cc == VKCC_FAILED) {
    failure = 4027;
  } else {
    const VKLONG selector = VKP_QMNAME;
    char name[48];
    VKINQ(ctx->Hconn, hobj, 1, &selector, 0, nullptr, 48, name, &cc, &rc);
    if (cc == VKCC_FAILED) {
      failure = 4036;
    } else {
      size_t n = 0;
      while (n < 48 && name[n] != ' ') ++n;
      memcpy(ctx->QMgrName, name, n);
      ctx->QMgrName[n] = '\0';
    }
    VKLONG closeCc = 0, closeRc = 0;
    VKCLOSE(ctx->Hconn, &hobj, 0, &closeCc, &closeRc);
    if (closeCc == VKCC_FAILED && failure == 0) {
      failure = closeRc;
      rc = closeRc;
    }
  }
  if (failure == 0) XTR_RETURN(0);
  switch (rc) {
    case VKRC_CONNECTION_BROKEN:
      break;
    case VKRC_STORAGE_NOT_AVAILABLE:
    case VKRC_HANDLE_NOT_AVAILABLE:
    case VKRC_NOT_AUTHORIZED:
    case VKRC_RESOURCE_PROBLEM:
    case VKRC_Q_MGR_QUIESCING:
    case VKRC_Q_MGR_STOPPING:
      errorResponse(ctx, failure);
      break;
    default:
      errorResponse(ctx, VKRC_UNEXPECTED_ERROR);
      break;
  }
  XTR_RETURN(failure);
}

extern "C" VKSC_ENTRY int32_t uscRunScript(UscScriptRequest* r) {
  XTR_FUNCTION(fn19::uscRunScript);
  if (scriptRunning.exchange(true)) {
    raise(r, 20);
    XTR_RETURN(VKRC_OBJECT_IN_USE);
  }
  interrupted = 0;
  r->CommandsRead = 0;
  i32 syntaxErrors = 0, failures = 0, reported = 0;
  u32 result = 0;
  const bool indirect = r->ReplyWait != 0;
  const bool verify = (r->Flags & USCF_VERIFY) != 0;

  std::unique_ptr<char[]> text(new (std::nothrow) char[kBufferLength]);
  std::unique_ptr<u8[]> command(new (std::nothrow) u8[kBufferLength]);
  std::unique_ptr<u8[]> reply(new (std::nothrow) u8[kBufferLength]);
  std::unique_ptr<char[]> lines(new (std::nothrow) char[kBufferLength]);
  if (!text || !command || !reply || !lines) {
    xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20008103, xcsMakeInserts(), 32);
    scriptRunning = false;
    XTR_RETURN(VKRC_STORAGE_NOT_AVAILABLE);
  }

  VKMD replyMd, requestMd;
  VKPMO pmo;
  defaultDescriptor(&replyMd);
  defaultDescriptor(&requestMd);
  defaultPutOptions(&pmo);
  runningUser(&requestMd);
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.Hconn = VKHC_UNUSABLE_HCONN;
  ctx.ReplyQHobj = VKHO_UNUSABLE_HOBJ;
  ctx.Flags = PCMF_SCRIPT | PCMF_TEXT_REPLIES;
  ctx.pScriptRequest = r;
  ctx.BufferLength = kBufferLength;
  ctx.pReplyMsgDesc = &replyMd;
  ctx.pRequestMsgDesc = &requestMd;
  ctx.pPutMsgOpts = &pmo;
  ctx.pCommandBuffer = command.get();
  ctx.pReplyBuffer = reply.get();
  ctx.pTextBuffer = lines.get();
  ctx.ReplySeqNumber = 1;
  memset(ctx.QMgrName, ' ', 48);
  ctx.QMgrName[48] = '\0';
  const size_t nameLength = strnlen(r->QMgrName, 48);
  memcpy(ctx.QMgrName, r->QMgrName, nameLength);
  if (nameLength < 48) ctx.QMgrName[nameLength] = '\0';
  memset(ctx.QMgrIdentifier, ' ', sizeof ctx.QMgrIdentifier);

  bool connected = false, opened = false, failed = false;
  if (!verify) {
    char name[49] = {};
    if (!indirect) memcpy(name, r->QMgrName, nameLength);
    VKLONG cc = 0, rc = 0;
    zrtVKCONN(name, &ctx.Hconn, &cc, &rc);
    if (cc == VKCC_FAILED) {
      showMessage(r, connectFailureMessage(rc), static_cast<u32>(rc), 1);
      result = rrcE_VKCONN_FAILED;
      raise(r, 20);
      failed = true;
    } else {
      connected = true;
      HSUBPOOL pool;
      VKLONG pc = 0, pr = 0;
      lpiQueryHpool(ctx.Hconn, &pool, &pc, &pr);
      if (pc == VKCC_OK) memcpy(&ctx.Hsubpool, &pool, std::min(sizeof pool, sizeof ctx.Hsubpool));
      if (ctx.QMgrName[0] == ' ' || ctx.QMgrName[0] == '\0') pcmFillInQMgrName(&ctx);
    }
  }
  r->ContinueFlag = 1;
  if (!failed && indirect) {
    const i32 reason = uscOpenEsc(&ctx);
    if (reason != 0) {
      const u32 code = openFailureMessage(reason);
      showMessage(r, code, static_cast<u32>(reason), 1);
      result = code;
      raise(r, 20);
      failed = true;
    } else {
      opened = true;
    }
  }

  if (!failed) {
    uscParseInit();
    fflush(stdout);
    text[0] = '\0';
    while (r->ContinueFlag && !interrupted) {
      const Read got = readCommand(r, text.get());
      if (got == Read::End) break;
      i32 rc;
      if (got == Read::Overlong) {
        showMessage(r, uscRC_TOO_MANY_PARMS, 0, (ctx.Flags & PCMF_ALT_MESSAGES) ? 16 : 1);
        rc = 8;
        raise(r, 10);
      } else {
        rc = uscRunCommand(&ctx, text.get());
      }
      text[0] = '\0';
      fflush(stdout);
      ++r->CommandsRead;
      if (rc != 0 && result == 0) result = static_cast<u32>(rc);
      if (indirect) {
        if (rc == 0) ++reported;
      } else if (rc == 8) {
        ++syntaxErrors;
      } else if (rc != 0) {
        ++failures;
      }
    }
    // The input ended inside a command, or an interrupt ended the run
    // before the script did.
    if (r->ContinueFlag && (text[0] != '\0' || interrupted)) {
      showMessage(r, kInputEnded, 0, (ctx.Flags & PCMF_ALT_MESSAGES) ? 16 : 1);
      ++r->CommandsRead;
      ++syntaxErrors;
      raise(r, 10);
    }
    if (indirect && opened) reported += uscTidyUpReplyQ(&ctx);
  }

  showCount(r, r->CommandsRead, 0x8437, 0x8438, 0x8401);
  if (indirect) {
    // Without its closing newline, as the other closing counts: the line
    // writer adds the one newline.
    showMessage(r, 0x8418, static_cast<u32>(reported), 4);
  } else {
    showCount(r, syntaxErrors, 0x8439, 0x8440, 0x8402);
    if (!verify) showCount(r, failures, 0x8435, 0x8436, 0x8403);
  }
  if (indirect) uscCloseEsc(&ctx);
  if (connected) {
    VKLONG cc = 0, rc = 0;
    VKDISC(&ctx.Hconn, &cc, &rc);
  }
  uscParseTerm();
  if (r->ReportStream != nullptr) fflush(reportOf(r));
  scriptRunning = false;
  XTR_RETURN(result);
}

extern "C" VKSC_ENTRY int32_t uscCreateStdoutFile(void** stream, const char* name) {
  if (name == nullptr || name[0] == '\0') return 1;
  // The caller names the file; a link in its place is not followed.
  const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return 2;
  FILE* f = fdopen(fd, "w+");
  if (f == nullptr) {
    close(fd);
    return 2;
  }
  *stream = f;
  return 0;
}

extern "C" VKSC_ENTRY int32_t uscFlushStdoutFile(void* stream) {
  if (stream == nullptr) return 1;
  fflush(static_cast<FILE*>(stream));
  return 0;
}

extern "C" VKSC_ENTRY int32_t uscCloseStdoutFile(void* stream) {
  if (stream == nullptr) return 1;
  fclose(static_cast<FILE*>(stream));
  return 0;
}
