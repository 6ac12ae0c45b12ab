/* An application of the queue manager with several threads, each with its
 * own connection, as a user builds it: C, vkapi.h, libqmapi_r and threads.
 *
 *   vkthreads <queue manager> <index> <threads> <messages> <queue>...
 *
 * Thread t connects, opens queue number (index * threads + t) modulo the
 * number of queues given, and then, for each of its messages, puts
 * "<pid>-<t>-<k>" and gets one message from the queue without waiting;
 * last it gets until none comes within three seconds, closes and
 * disconnects.  Every message it got is printed as "got <data>"; each
 * thread ends with "thread <t> conn=<cc>/<reason> put=... get=... disc=..."
 * (the first failure of each kind, 0/0 when none).  Exit status 0 when no
 * verb failed but for gets that found no message, 1 otherwise, 2 on bad
 * arguments. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vkapi.h"

enum { kMaxThreads = 16, kMaxQueues = 16 };

static const char* qmName;
static int firstQueue, threadCount, messageCount, queueCount;
static const char* queues[kMaxQueues];
static pthread_mutex_t printLock = PTHREAD_MUTEX_INITIALIZER;

typedef struct {
  VKLONG Cc, Reason;
} Outcome;

typedef struct {
  int Index;
  Outcome Conn, Open, Put, Get, Close, Disc;
} Work;

static void note(Outcome* o, VKLONG cc, VKLONG reason) {
  if (o->Cc == VKCC_OK && cc != VKCC_OK) {
    o->Cc = cc;
    o->Reason = reason;
  }
}

static void blankName(char* field, const char* name) {
  size_t n = strlen(name);
  memset(field, ' ', 48);
  memcpy(field, name, n > 48 ? 48 : n);
}

static void printGot(const char* data, VKLONG length) {
  pthread_mutex_lock(&printLock);
  printf("got %.*s\n", (int)length, data);
  pthread_mutex_unlock(&printLock);
}

/* One get: 1 when a message came (printed), 0 when none did. */
static int getOne(VKHCONN hconn, VKHOBJ hobj, VKLONG waitMs, Outcome* o) {
  VKMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_NO_SYNCPOINT | (waitMs > 0 ? VKGMO_WAIT : 0);
  gmo.WaitInterval = waitMs;
  char buffer[64];
  VKLONG length = 0, cc = 0, reason = 0;
  VKGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &reason);
  if (cc == VKCC_OK) {
    printGot(buffer, length < (VKLONG)sizeof buffer ? length : (VKLONG)sizeof buffer);
    return 1;
  }
  if (reason != VKRC_NO_MSG_AVAILABLE) note(o, cc, reason);
  return 0;
}

static void* work(void* arg) {
  Work* w = arg;
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKLONG cc = 0, reason = 0;
  VKCONN(qmName, &hconn, &cc, &reason);
  note(&w->Conn, cc, reason);
  if (cc == VKCC_FAILED) return NULL;
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  blankName(od.ObjectName, queues[(firstQueue * threadCount + w->Index) % queueCount]);
  blankName(od.ObjectQMgrName, "");
  blankName(od.DynamicQName, "");
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  VKOPEN(hconn, &od, VKOO_INPUT_SHARED | VKOO_OUTPUT, &hobj, &cc, &reason);
  note(&w->Open, cc, reason);
  if (cc == VKCC_OK) {
    for (int k = 0; k < messageCount; ++k) {
      char data[48];
      const int n = snprintf(data, sizeof data, "%ld-%d-%d", (long)getpid(), w->Index, k);
      VKMD md;
      memset(&md, 0, sizeof md);
      memcpy(md.StrucId, "MD  ", 4);
      md.Version = VKMD_VERSION_2;
      md.MsgType = VKMT_DATAGRAM;
      md.Expiry = VKEI_UNLIMITED;
      md.MsgSeqNumber = 1;
      md.OriginalLength = VKOL_UNDEFINED;
      md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
      md.Persistence = VKPER_NOT_PERSISTENT;
      md.Encoding = VKENC_NATIVE;
      memcpy(md.Format, VKFMT_STRING, 8);
      VKPMO pmo;
      memset(&pmo, 0, sizeof pmo);
      memcpy(pmo.StrucId, "PMO ", 4);
      pmo.Version = VKPMO_VERSION_1;
      pmo.Options = VKPMO_NO_SYNCPOINT;
      VKPUT(hconn, hobj, &md, &pmo, n, data, &cc, &reason);
      note(&w->Put, cc, reason);
      getOne(hconn, hobj, 0, &w->Get);
    }
    while (getOne(hconn, hobj, 3000, &w->Get)) {
    }
    VKCLOSE(hconn, &hobj, VKCO_NONE, &cc, &reason);
    note(&w->Close, cc, reason);
  }
  VKDISC(&hconn, &cc, &reason);
  note(&w->Disc, cc, reason);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  qmName = argv[1];
  firstQueue = atoi(argv[2]);
  threadCount = atoi(argv[3]);
  messageCount = atoi(argv[4]);
  queueCount = argc - 5;
  if (threadCount < 1 || threadCount > kMaxThreads || queueCount > kMaxQueues || firstQueue < 0)
    return 2;
  for (int q = 0; q < queueCount; ++q) queues[q] = argv[5 + q];
  Work w[kMaxThreads];
  pthread_t t[kMaxThreads];
  memset(w, 0, sizeof w);
  int started = 0;
  for (int i = 0; i < threadCount; ++i) {
    w[i].Index = i;
    if (pthread_create(&t[i], NULL, work, &w[i]) != 0) break;
    started++;
  }
  int failed = started != threadCount;
  for (int i = 0; i < started; ++i) {
    pthread_join(t[i], NULL);
    const Outcome* o[] = {&w[i].Conn, &w[i].Open, &w[i].Put, &w[i].Get, &w[i].Close, &w[i].Disc};
    for (size_t k = 0; k < sizeof o / sizeof o[0]; ++k) failed |= o[k]->Cc != VKCC_OK;
    printf("thread %d conn=%d/%d open=%d/%d put=%d/%d get=%d/%d close=%d/%d disc=%d/%d\n", i,
           (int)w[i].Conn.Cc, (int)w[i].Conn.Reason, (int)w[i].Open.Cc, (int)w[i].Open.Reason,
           (int)w[i].Put.Cc, (int)w[i].Put.Reason, (int)w[i].Get.Cc, (int)w[i].Get.Reason,
           (int)w[i].Close.Cc, (int)w[i].Close.Reason, (int)w[i].Disc.Cc, (int)w[i].Disc.Reason);
  }
  return failed;
}
