/* An application of the queue manager as a user builds it: C, the public
 * header vkapi.h alone, linked with libqmapi_r and nothing of the server.
 * It carries out the steps it is given in order and prints each result.
 *
 *   vkclient <queue manager> <step>...
 *     conn              VKCONN
 *     disc              VKDISC
 *     open:<queue>      VKOPEN for input, output and inquire
 *     put:<text>        VKPUT, not persistent; putp:<text> persistent
 *     putin:<ccsid>:<text>  the text (given in CCSID 850) turned into the
 *                       CCSID with VKXCNVC and put in it, not persistent
 *     get               VKGET without waiting; get:<ms> waiting
 *     getconv:<ccsid>   VKGET without waiting, converted into the CCSID;
 *                       also prints "ccsid=<n>" and the data's bytes in
 *                       hex as "hex=<...>"
 *     inq               VKINQ of the current depth
 *     close             VKCLOSE
 *     loop:<n>          n puts and gets of one message, checked
 *     putn:<n>          n puts of messages "<pid>-<k>"
 *     drain:<ms>        gets until none comes within ms, each printed as
 *                       "got <data>"
 *     sleep:<s>         wait s seconds
 *     begin / cmit / back   VKBEGIN, VKCMIT, VKBACK
 *     putsp:<text>      VKPUT under syncpoint, persistent
 *     die               the process kills itself (SIGKILL)
 *
 * Each step prints "<step> cc=<n> reason=<n>", a get also "data=<text>",
 * an inquire "depth=<n>".  Exit status 0 when every step ended with
 * CompCode 0, 1 otherwise, 2 on bad arguments. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vkapi.h"

static VKHCONN hconn = VKHC_UNUSABLE_HCONN;
static VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;

static void blankName(char* field, const char* name) {
  size_t n = strlen(name);
  memset(field, ' ', 48);
  memcpy(field, name, n > 48 ? 48 : n);
}

static VKMD descriptor(VKLONG persistence) {
  VKMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  md.MsgType = VKMT_DATAGRAM;
  md.Expiry = VKEI_UNLIMITED;
  md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
  md.Encoding = VKENC_NATIVE;
  md.Persistence = persistence;
  md.MsgSeqNumber = 1;
  md.OriginalLength = VKOL_UNDEFINED;
  memcpy(md.Format, VKFMT_STRING, 8);
  return md;
}

static VKLONG putOptions = VKPMO_NO_SYNCPOINT;

static int put(const char* text, VKLONG length, VKLONG persistence, VKLONG ccsid, VKLONG* cc,
               VKLONG* rc) {
  VKMD md = descriptor(persistence);
  md.CodedCharSetId = ccsid;
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = VKPMO_VERSION_1;
  pmo.Options = putOptions;
  VKPUT(hconn, hobj, &md, &pmo, length, (VKPTR)text, cc, rc);
  return *cc == VKCC_OK;
}

static int getIn(VKLONG waitMs, VKMD* md, VKLONG options, char* buffer, VKLONG size,
                 VKLONG* length, VKLONG* cc, VKLONG* rc) {
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_NO_SYNCPOINT | (waitMs > 0 ? VKGMO_WAIT : 0) | options;
  gmo.WaitInterval = waitMs;
  VKGET(hconn, hobj, md, &gmo, size, buffer, length, cc, rc);
  return *cc == VKCC_OK;
}

static int get(VKLONG waitMs, char* buffer, VKLONG size, VKLONG* length, VKLONG* cc,
               VKLONG* rc) {
  VKMD md = descriptor(0);
  return getIn(waitMs, &md, 0, buffer, size, length, cc, rc);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* qm = argv[1];
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    const char* s = argv[i];
    const char* arg = strchr(s, ':') != NULL ? strchr(s, ':') + 1 : "";
    VKLONG cc = -1, rc = -1;
    char extra[160] = "";
    if (strcmp(s, "conn") == 0) {
      VKCONN(qm, &hconn, &cc, &rc);
    } else if (strcmp(s, "disc") == 0) {
      VKDISC(&hconn, &cc, &rc);
      snprintf(extra, sizeof extra, " hconn=%d", (int)hconn);
    } else if (strncmp(s, "open:", 5) == 0) {
      VKOD od;
      memset(&od, 0, sizeof od);
      memcpy(od.StrucId, "OD  ", 4);
      od.Version = VKOD_VERSION_1;
      od.ObjectType = VKOT_Q;
      blankName(od.ObjectName, arg);
      blankName(od.ObjectQMgrName, "");
      blankName(od.DynamicQName, "");
      memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
      VKOPEN(hconn, &od, VKOO_INPUT_SHARED | VKOO_OUTPUT | VKOO_INQUIRE, &hobj, &cc, &rc);
    } else if (strncmp(s, "put:", 4) == 0 || strncmp(s, "putp:", 5) == 0) {
      put(arg, (VKLONG)strlen(arg), s[3] == 'p' ? VKPER_PERSISTENT : VKPER_NOT_PERSISTENT,
          VKCCSI_Q_MGR, &cc, &rc);
    } else if (strncmp(s, "putin:", 6) == 0) {
      const VKLONG ccsid = atol(arg);
      const char* text = strchr(arg, ':') != NULL ? strchr(arg, ':') + 1 : "";
      char converted[256];
      VKLONG length = 0;
      VKXCNVC(hconn, VKDCC_DEFAULT_CONVERSION, 850, (VKLONG)strlen(text), text,
              ccsid, sizeof converted, converted, &length, &cc, &rc);
      if (cc == VKCC_OK) put(converted, length, VKPER_NOT_PERSISTENT, ccsid, &cc, &rc);
    } else if (strncmp(s, "getconv:", 8) == 0) {
      char buffer[128];
      VKLONG length = 0;
      VKMD md = descriptor(0);
      md.CodedCharSetId = atol(arg);
      getIn(0, &md, VKGMO_CONVERT, buffer, sizeof buffer - 1, &length, &cc, &rc);
      if (cc != VKCC_FAILED) {
        int at = snprintf(extra, sizeof extra, " ccsid=%d hex=", (int)md.CodedCharSetId);
        for (VKLONG k = 0; k < length && k < 64 && at < (int)sizeof extra - 3; ++k) {
          at += snprintf(extra + at, sizeof extra - (size_t)at, "%02x", (unsigned char)buffer[k]);
        }
      }
    } else if (strcmp(s, "get") == 0 || strncmp(s, "get:", 4) == 0) {
      char buffer[128];
      VKLONG length = 0;
      get(atol(arg), buffer, sizeof buffer - 1, &length, &cc, &rc);
      if (cc != VKCC_FAILED) {
        buffer[length < (VKLONG)sizeof buffer - 1 ? length : (VKLONG)sizeof buffer - 1] = '\0';
        snprintf(extra, sizeof extra, " data=%s", buffer);
      }
    } else if (strcmp(s, "inq") == 0) {
      VKLONG selector = 3, depth = -1; /* the current depth */
      VKINQ(hconn, hobj, 1, &selector, 1, &depth, 0, NULL, &cc, &rc);
      snprintf(extra, sizeof extra, " depth=%d", (int)depth);
    } else if (strcmp(s, "close") == 0) {
      VKCLOSE(hconn, &hobj, VKCO_NONE, &cc, &rc);
    } else if (strncmp(s, "loop:", 5) == 0) {
      const long n = atol(arg);
      char buffer[1024], back[1024];
      memset(buffer, 'm', sizeof buffer - 1);
      buffer[sizeof buffer - 1] = '\0';
      cc = VKCC_OK;
      rc = 0;
      for (long k = 0; k < n && cc == VKCC_OK; ++k) {
        VKLONG length = 0;
        char tag[24];
        snprintf(tag, sizeof tag, "%015ld", k % 1000000000000000L);
        memcpy(buffer, tag, 15);
        if (put(buffer, (VKLONG)strlen(buffer), VKPER_NOT_PERSISTENT, VKCCSI_Q_MGR, &cc, &rc) &&
            get(5000, back, sizeof back, &length, &cc, &rc) &&
            (length != (VKLONG)strlen(buffer) || memcmp(back, buffer, 15) != 0)) {
          cc = VKCC_FAILED;
          rc = -2;
        }
      }
    } else if (strncmp(s, "putn:", 5) == 0) {
      const long n = atol(arg);
      cc = VKCC_OK;
      rc = 0;
      for (long k = 0; k < n && cc == VKCC_OK; ++k) {
        char tag[48];
        snprintf(tag, sizeof tag, "%ld-%ld", (long)getpid(), k);
        put(tag, (VKLONG)strlen(tag), VKPER_NOT_PERSISTENT, VKCCSI_Q_MGR, &cc, &rc);
      }
    } else if (strncmp(s, "drain:", 6) == 0) {
      char buffer[64];
      VKLONG length = 0;
      while (get(atol(arg), buffer, sizeof buffer - 1, &length, &cc, &rc)) {
        buffer[length < (VKLONG)sizeof buffer - 1 ? length : (VKLONG)sizeof buffer - 1] = '\0';
        printf("got %s\n", buffer);
      }
      if (rc == VKRC_NO_MSG_AVAILABLE) cc = rc = 0;
    } else if (strcmp(s, "begin") == 0) {
      VKBO bo = VKBO_DEFAULT;
      VKBEGIN(hconn, &bo, &cc, &rc);
    } else if (strcmp(s, "cmit") == 0) {
      VKCMIT(hconn, &cc, &rc);
    } else if (strcmp(s, "back") == 0) {
      VKBACK(hconn, &cc, &rc);
    } else if (strncmp(s, "putsp:", 6) == 0) {
      putOptions = VKPMO_SYNCPOINT;
      put(arg, (VKLONG)strlen(arg), VKPER_PERSISTENT, VKCCSI_Q_MGR, &cc, &rc);
      putOptions = VKPMO_NO_SYNCPOINT;
    } else if (strcmp(s, "die") == 0) {
      kill(getpid(), SIGKILL);
    } else if (strncmp(s, "sleep:", 6) == 0) {
      sleep((unsigned)atoi(arg));
      cc = rc = 0;
    } else {
      return 2;
    }
    printf("%s cc=%d reason=%d%s\n", s, (int)cc, (int)rc, extra);
    fflush(stdout);
    if (cc != VKCC_OK) failed = 1;
  }
  return failed;
}
