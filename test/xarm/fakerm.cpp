// A resource manager for the transaction manager's tests: a switch file
// with the published XA switch, whose answers each test scripts and whose
// calls it reads back.
//
// Built in variants (test/CMakeLists.txt) that differ by the switch's name
// (FAKERM_NAME), its flags (FAKERM_FLAGS) and an entry point that traps
// (FAKERM_TRAP_ENTRY).  With FAKERM_DIR set, variant V reads
// $FAKERM_DIR/V.ctl at every call and appends one line per call to
// $FAKERM_DIR/V.log:
//
//   control lines:  <verb> <code>        answer of xa_<verb> (default 0)
//                   <verb> crash         fault inside the call
//                   xid <format> <gtrid length> <bqual length> <hex data>
//                                        one XID that xa_recover returns
//                                        (a scan pages through them)
//   log lines:      <verb> <rmid> <flags> <info or XID as format/gl/bl/hex>
//
// The switch is laid out here as a vendor lays it out from the XA
// definition, independently of the queue manager's own declaration.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef FAKERM_NAME
#define FAKERM_NAME "FakeRM"
#endif
#ifndef FAKERM_FLAGS
#define FAKERM_FLAGS 0
#endif
#ifndef FAKERM_VARIANT
#define FAKERM_VARIANT "fakerm"
#endif

namespace {

struct xid_t {
  long formatID;
  long gtrid_length;
  long bqual_length;
  char data[128];
};

struct xa_switch_t {
  char name[32];
  long flags;
  long version;
  int (*xa_open_entry)(char*, int, long);
  int (*xa_close_entry)(char*, int, long);
  int (*xa_start_entry)(xid_t*, int, long);
  int (*xa_end_entry)(xid_t*, int, long);
  int (*xa_rollback_entry)(xid_t*, int, long);
  int (*xa_prepare_entry)(xid_t*, int, long);
  int (*xa_commit_entry)(xid_t*, int, long);
  int (*xa_recover_entry)(xid_t*, long, int, long);
  int (*xa_forget_entry)(xid_t*, int, long);
  int (*xa_complete_entry)(int*, int*, int, long);
};

std::string path(const char* ext) {
  const char* dir = getenv("FAKERM_DIR");
  if (dir == nullptr) return {};
  return std::string(dir) + "/" + FAKERM_VARIANT + ext;
}

// A fault the queue manager's recovery point must catch: a write to a page
// mapped without access, which no sanitizer intercepts first.
void fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

struct Script {
  std::vector<std::string> lines;
  Script() {
    const std::string p = path(".ctl");
    if (p.empty()) return;
    if (FILE* f = fopen(p.c_str(), "r")) {
      char line[1024];
      while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        lines.emplace_back(line);
      }
      fclose(f);
    }
  }
  // The scripted answer of a verb; faults when scripted to crash.
  int answer(const char* verb) const {
    const size_t n = strlen(verb);
    for (const std::string& l : lines) {
      if (l.compare(0, n, verb) == 0 && l.size() > n && l[n] == ' ') {
        const char* v = l.c_str() + n + 1;
        if (strcmp(v, "crash") == 0) fault();
        return atoi(v);
      }
    }
    return 0;
  }
};

std::string hex(const char* data, long n) {
  std::string out;
  char b[3];
  for (long i = 0; i < n && i < 128; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

void note(const char* verb, int rmid, long flags, const std::string& what) {
  const std::string p = path(".log");
  if (p.empty()) return;
  if (FILE* f = fopen(p.c_str(), "a")) {
    fprintf(f, "%s %d %ld %s\n", verb, rmid, flags, what.c_str());
    fclose(f);
  }
}

std::string xidText(const xid_t* x) {
  char head[64];
  snprintf(head, sizeof head, "%ld/%ld/%ld/", x->formatID, x->gtrid_length, x->bqual_length);
  long n = x->gtrid_length + x->bqual_length;
  if (n < 0) n = 0;
  return head + hex(x->data, n);
}

int infoVerb(const char* verb, char* info, int rmid, long flags) {
  note(verb, rmid, flags, info != nullptr ? info : "(null)");
  return Script().answer(verb);
}

int xidVerb(const char* verb, xid_t* xid, int rmid, long flags) {
  note(verb, rmid, flags, xidText(xid));
  return Script().answer(verb);
}

int xaOpen(char* info, int rmid, long flags) { return infoVerb("open", info, rmid, flags); }
int xaClose(char* info, int rmid, long flags) { return infoVerb("close", info, rmid, flags); }
int xaStart(xid_t* x, int rmid, long flags) { return xidVerb("start", x, rmid, flags); }
int xaEnd(xid_t* x, int rmid, long flags) { return xidVerb("end", x, rmid, flags); }
int xaRollback(xid_t* x, int rmid, long flags) { return xidVerb("rollback", x, rmid, flags); }
int xaPrepare(xid_t* x, int rmid, long flags) { return xidVerb("prepare", x, rmid, flags); }
int xaCommit(xid_t* x, int rmid, long flags) { return xidVerb("commit", x, rmid, flags); }
int xaForget(xid_t* x, int rmid, long flags) { return xidVerb("forget", x, rmid, flags); }
int xaComplete(int*, int*, int rmid, long flags) {
  note("complete", rmid, flags, "");
  return -6;
}

// A scan pages through the scripted XIDs: TMSTARTRSCAN starts it again,
// and every call goes on after the last XID it returned.
long scanned = 0;

int xaRecover(xid_t* xids, long count, int rmid, long flags) {
  char what[32];
  snprintf(what, sizeof what, "count=%ld", count);
  note("recover", rmid, flags, what);
  const Script s;
  const int scripted = s.answer("recover");
  if (scripted < 0) return scripted;
  if ((flags & 0x01000000L) != 0) scanned = 0;  // TMSTARTRSCAN
  long n = 0;
  long seen = 0;
  for (const std::string& l : s.lines) {
    if (l.compare(0, 4, "xid ") != 0) continue;
    if (seen++ < scanned || n >= count) continue;
    xid_t& x = xids[n];
    memset(&x, 0, sizeof x);
    char data[300] = "";
    sscanf(l.c_str() + 4, "%ld %ld %ld %299s", &x.formatID, &x.gtrid_length, &x.bqual_length,
           data);
    for (size_t i = 0; i + 1 < strlen(data) && i / 2 < sizeof x.data; i += 2) {
      unsigned v = 0;
      sscanf(data + i, "%2x", &v);
      x.data[i / 2] = static_cast<char>(v);
    }
    ++n;
  }
  scanned += n;
  return static_cast<int>(n);
}

xa_switch_t theSwitch = {FAKERM_NAME, FAKERM_FLAGS, 0,         xaOpen,    xaClose,
                         xaStart,     xaEnd,        xaRollback, xaPrepare, xaCommit,
                         xaRecover,   xaForget,     xaComplete};

}  // namespace

extern "C" __attribute__((visibility("default"))) xa_switch_t* VKStart() {
#ifdef FAKERM_TRAP_ENTRY
  fault();
#endif
  return &theSwitch;
}
