/* vkapi.h as an application uses it, compiled alone in C and in C++ (the
 * build's tests api.header.*): the structures, their defaults and the verbs. */
#include "vkapi.h"

void vkapiUse(void);

void vkapiUse(void) {
  VKMDE mde = VKMDE_DEFAULT;
  VKGMO gmo = VKGMO_DEFAULT;
  VKCNO cno = VKCNO_DEFAULT;
  VKBO bo = VKBO_DEFAULT;
  VKMD md;
  VKPMO pmo;
  VKOD od;
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKLONG compCode = VKCC_OK;
  VKLONG reason = VKRC_NONE;
  VKLONG dataLength = 0;
  char buffer[16];
  (void)mde;
  md.Version = VKMD_VERSION_2;
  pmo.Version = VKPMO_VERSION_2;
  od.Version = VKOD_VERSION_3;
  VKCONNX("QM1", &cno, &hconn, &compCode, &reason);
  VKOPEN(hconn, &od, VKOO_OUTPUT | VKOO_INPUT_SHARED, &hobj, &compCode, &reason);
  VKPUT(hconn, hobj, &md, &pmo, 5, "hello", &compCode, &reason);
  VKGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &dataLength, &compCode, &reason);
  VKBEGIN(hconn, &bo, &compCode, &reason);
  VKCMIT(hconn, &compCode, &reason);
  VKCLOSE(hconn, &hobj, VKCO_NONE, &compCode, &reason);
  VKDISC(&hconn, &compCode, &reason);
  if (reason == VKRC_HCONN_ERROR || reason == VKRC_Q_MGR_NOT_AVAILABLE) compCode = VKCC_FAILED;
}
