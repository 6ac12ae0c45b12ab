/* An application of the queue manager as a user builds it: C, the public
 * header vkapi.h alone, linked with libqmapi_r and nothing of the server.
 * It carries out the steps it is given in order and prints each result.
 *
 *   vkclient <queue manager> <step>...
 *     conn              VKCONN
 *     disc              VKDISC
 *     open:<queue>      VKOPEN for input, output and inquire
 *     put:<text>        VKPUT, not persistent; putp:<text> persistent
 *     get               VKGET without waiting; get:<ms> waiting
 *     inq               VKINQ of the current depth
 *     close             VKCLOSE
 *     loop:<n>          n puts and gets of one message, checked
 *     putn:<n>          n puts of messages "<pid>-<k>"
 *     drain:<ms>        gets until none comes within ms, each printed as
 *                       "got <data>"
 *     sleep:<s>         wait s seconds
 *
 * Each step prints "<step> cc=<n> reason=<n>", a get also "data=<text>",
 * an inquire "depth=<n>".  Exit status 0 when every step ended with
 * CompCode 0, 1 otherwise, 2 on bad arguments. */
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

static int put(const char* text, VKLONG persistence, VKLONG* cc, VKLONG* rc) {
  VKMD md = descriptor(persistence);
  VKPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, "PMO ", 4);
  pmo.Version = VKPMO_VERSION_1;
  pmo.Options = VKPMO_NO_SYNCPOINT;
  VKPUT(hconn, hobj, &md, &pmo, (VKLONG)strlen(text), (VKPTR)text, cc, rc);
  return *cc == VKCC_OK;
}

static int get(VKLONG waitMs, char* buffer, VKLONG size, VKLONG* length, VKLONG* cc,
               VKLONG* rc) {
  VKMD md = descriptor(0);
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_NO_SYNCPOINT | (waitMs > 0 ? VKGMO_WAIT : 0);
  gmo.WaitInterval = waitMs;
  VKGET(hconn, hobj, &md, &gmo, size, buffer, length, cc, rc);
  return *cc == VKCC_OK;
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
      put(arg, s[3] == 'p' ? VKPER_PERSISTENT : VKPER_NOT_PERSISTENT, &cc, &rc);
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
        if (put(buffer, VKPER_NOT_PERSISTENT, &cc, &rc) &&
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
        put(tag, VKPER_NOT_PERSISTENT, &cc, &rc);
      }
    } else if (strncmp(s, "drain:", 6) == 0) {
      char buffer[64];
      VKLONG length = 0;
      while (get(atol(arg), buffer, sizeof buffer - 1, &length, &cc, &rc)) {
        buffer[length < (VKLONG)sizeof buffer - 1 ? length : (VKLONG)sizeof buffer - 1] = '\0';
        printf("got %s\n", buffer);
      }
      if (rc == VKRC_NO_MSG_AVAILABLE) cc = rc = 0;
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
