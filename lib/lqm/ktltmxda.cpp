// XA transaction manager: the queue manager's own branch (rmid 0) as an XA
// resource manager.  Until the kernel's syncpoint takes XA branches the
// branch knows no transaction: prepare, commit, rollback and forget answer
// XAER_NOTA, and recovery finds nothing in doubt.
#include "tmx.h"
#include "xcs.h"

XCS_API int tmiDAPXAPrepare(KernelCallerContext*, XTranid*, i32) {
  XTR_FUNCTION(fn21::tmiDAPXAPrepare);
  XTR_RETURN(tmsXAER_NOTA);
}

XCS_API int tmiDAPXACommit(KernelCallerContext*, XTranid*, i32) {
  XTR_FUNCTION(fn21::tmiDAPXACommit);
  XTR_RETURN(tmsXAER_NOTA);
}

XCS_API int tmiDAPXARollback(KernelCallerContext*, XTranid*, i32) {
  XTR_FUNCTION(fn21::tmiDAPXARollback);
  XTR_RETURN(tmsXAER_NOTA);
}

XCS_API int tmiDAPXAForget(KernelCallerContext*, XTranid*, i32) {
  XTR_FUNCTION(fn21::tmiDAPXAForget);
  XTR_RETURN(tmsXAER_NOTA);
}

XCS_API int tmiDAPXARecover(KernelCallerContext*, XID*, i32, i32) {
  XTR_FUNCTION(fn21::tmiDAPXARecover);
  XTR_RETURN(0);
}
