// A transaction manager for the tests of the queue manager's XA switch: it
// loads the switch module by path as an outside transaction manager does
// (dlopen, VKStart), and carries out the steps it is given in order, on
// one thread, printing each result.
//
//   testtm <switch module> <xa_info> <step>...
//     open:<rmid>            xa_open with the xa_info
//     close                  xa_close
//     start:<gtrid>[:<flags>]  xa_start of XID (format "TMXA", the gtrid's
//                            bytes, bqual "b1"); flags in hex
//     end:<gtrid>[:<flags>], prepare:<gtrid>, commit:<gtrid>[:<flags>],
//     rollback:<gtrid>, forget:<gtrid>
//     recover:<count>[:<flags>]  xa_recover; also prints each gtrid found
//     conn                   VKCONN with the xa_info's name (the
//                            XA-opened connection is adopted)
//     disc                   VKDISC
//     open:<queue> is "oq:<queue>": VKOPEN for output and input
//     put:<text>             VKPUT, persistent, under syncpoint
//     get                    VKGET under syncpoint, without waiting
//     cmit                   VKCMIT
//     begin                  VKBEGIN
//     axreg:<rmid>           ax_reg (zstAXReg) for an outside resource
//                            manager; also prints "format=<n>" on TM_OK
//     axunreg:<rmid>         ax_unreg (zstAXUnreg)
//     attach1                zst1PHASETaskAttach with a registration that
//                            prints "registered" (the one-phase monitor)
//     detach1:<type>         zst1PHASETaskDetach(type)
//     txpk                   zstTXPKInit with a notification that prints
//                            "notified" (the transaction monitor)
//     exit                   ends at once, without closing anything
//
// An XA step prints "<step> rc=<n>", recover also "xid=<gtrid>" lines, a
// verb "<step> cc=<n> reason=<n>" (a get also "data=<text>").  The exit
// status is 0 once every step ran, 2 on bad arguments.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tms.h"
#include "tmxid.h"
#include "vkapi.h"

// The monitors' functions of the interface library, as a monitor's
// adapter declares them.
extern "C" {
unsigned zst1PHASETaskAttach(unsigned, int (*)(int, tmsXAXid*, long));
unsigned zst1PHASETaskDetach(int);
unsigned zstTXPKInit(unsigned (*)(VKHCONN));
int zstAXReg(int rmid, tmsXAXid* xid, int flags);
int zstAXUnreg(int rmid, int flags);
}

namespace {

tmsXASwitch* theSwitch = nullptr;
VKHCONN hconn = VKHC_UNUSABLE_HCONN;
VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
int rmid = 0;


// "<verb>:<value>[:<flags>]": the value and the flags (hex).
void split(const std::string& step, std::string* verb, std::string* value, long* flags) {
  const size_t a = step.find(':');
  *verb = step.substr(0, a);
  *value = a == std::string::npos ? "" : step.substr(a + 1);
  *flags = 0;
  const size_t b = value->find(':');
  if (b != std::string::npos) {
    *flags = static_cast<long>(strtoul(value->c_str() + b + 1, nullptr, 16));
    value->resize(b);
  }
}

void blankName(char* field, const char* name) {
  const size_t n = strnlen(name, 48);
  memset(field, ' ', 48);
  memcpy(field, name, n);
}

void verb(const std::string& step, VKLONG cc, VKLONG rc) {
  printf("%s cc=%d reason=%d\n", step.c_str(), static_cast<int>(cc), static_cast<int>(rc));
}

VKMD descriptor() {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  md.MsgType = VKMT_DATAGRAM;
  md.Expiry = VKEI_UNLIMITED;
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Encoding = VKENC_NATIVE;
  md.Persistence = VKPER_PERSISTENT;
  md.MsgSeqNumber = 1;
  md.OriginalLength = VKOL_UNDEFINED;
  memcpy(md.Format, VKFMT_STRING, 8);
  return md;
}

int runStep(const std::string& step, char* info) {
  std::string what, value;
  long flags = 0;
  split(step, &what, &value, &flags);
  VKLONG cc = 0, rc = 0;
  if (what == "open") {
    rmid = atoi(value.c_str());
    printf("%s rc=%d\n", step.c_str(), theSwitch->xa_open_entry(info, rmid, flags));
  } else if (what == "close") {
    printf("%s rc=%d\n", step.c_str(), theSwitch->xa_close_entry(info, rmid, flags));
  } else if (what == "start" || what == "end" || what == "prepare" || what == "commit" ||
             what == "rollback" || what == "forget") {
    tmsXAXid x = tmXidOf(value);
    auto entry = what == "start"      ? theSwitch->xa_start_entry
                 : what == "end"      ? theSwitch->xa_end_entry
                 : what == "prepare"  ? theSwitch->xa_prepare_entry
                 : what == "commit"   ? theSwitch->xa_commit_entry
                 : what == "rollback" ? theSwitch->xa_rollback_entry
                                      : theSwitch->xa_forget_entry;
    printf("%s rc=%d\n", step.c_str(), entry(&x, rmid, flags));
  } else if (what == "recover") {
    const long count = atol(value.c_str());
    tmsXAXid xids[16] = {};
    const int n = theSwitch->xa_recover_entry(xids, count > 16 ? 16 : count, rmid, flags);
    printf("%s rc=%d\n", step.c_str(), n);
    for (int i = 0; i < n && i < 16; ++i) {
      printf("xid=%.*s\n", static_cast<int>(xids[i].gtrid_length), xids[i].data);
    }
  } else if (what == "conn") {
    VKCONN(info, &hconn, &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "disc") {
    VKDISC(&hconn, &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "oq") {
    VKOD od{};
    memcpy(od.StrucId, "OD  ", 4);
    od.Version = VKOD_VERSION_1;
    od.ObjectType = VKOT_Q;
    blankName(od.ObjectName, value.c_str());
    blankName(od.ObjectQMgrName, "");
    blankName(od.DynamicQName, "");
    memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
    VKOPEN(hconn, &od, VKOO_OUTPUT | VKOO_INPUT_SHARED, &hobj, &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "put") {
    VKMD md = descriptor();
    VKPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = VKPMO_VERSION_1;
    pmo.Options = VKPMO_SYNCPOINT;
    VKPUT(hconn, hobj, &md, &pmo, static_cast<VKLONG>(value.size()),
          const_cast<char*>(value.data()), &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "get") {
    VKMD md = descriptor();
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_SYNCPOINT;
    char buffer[256];
    VKLONG length = 0;
    VKGET(hconn, hobj, &md, &gmo, sizeof buffer - 1, buffer, &length, &cc, &rc);
    verb(step, cc, rc);
    if (cc != VKCC_FAILED) printf("data=%.*s\n", static_cast<int>(length), buffer);
  } else if (what == "cmit") {
    VKCMIT(hconn, &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "begin") {
    VKBEGIN(hconn, nullptr, &cc, &rc);
    verb(step, cc, rc);
  } else if (what == "axreg") {
    tmsXAXid x{};
    const int r = zstAXReg(atoi(value.c_str()), &x, 0);
    printf("%s rc=%d\n", step.c_str(), r);
    if (r == 0) printf("format=%ld\n", x.formatID);
  } else if (what == "axunreg") {
    printf("%s rc=%d\n", step.c_str(), zstAXUnreg(atoi(value.c_str()), 0));
  } else if (what == "attach1") {
    printf("%s rc=%u\n", step.c_str(), zst1PHASETaskAttach(0, [](int, tmsXAXid*, long) {
             printf("registered\n");
             return 0;
           }));
  } else if (what == "detach1") {
    printf("%s rc=%u\n", step.c_str(), zst1PHASETaskDetach(atoi(value.c_str())));
  } else if (what == "txpk") {
    printf("%s rc=%u\n", step.c_str(), zstTXPKInit([](VKHCONN) {
             printf("notified\n");
             return 0u;
           }));
  } else if (what == "exit") {
    fflush(stdout);
    _exit(0);
  } else {
    fprintf(stderr, "unknown step %s\n", step.c_str());
    return 2;
  }
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: testtm <switch module> <xa_info> <step>...\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto start = module == nullptr
                   ? nullptr
                   : reinterpret_cast<tmsXASwitch* (*)()>(dlsym(module, "VKStart"));
  theSwitch = start == nullptr ? nullptr : start();
  if (theSwitch == nullptr) {
    fprintf(stderr, "no switch in %s: %s\n", argv[1], dlerror());
    return 2;
  }
  printf("switch=%.32s\n", theSwitch->name);
  for (int i = 3; i < argc; ++i) {
    if (runStep(argv[i], argv[2]) != 0) return 2;
  }
  return 0;
}
