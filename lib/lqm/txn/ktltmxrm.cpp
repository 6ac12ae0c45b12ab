// XA transaction manager: opening and closing resource managers on a
// connection, the one open that the threads of a process share for a
// PROCESS resource manager, each resource manager's availability with its
// messages (KTL7604 once per period of unavailability, KTL7625 and the
// recovery of its in-doubt work when it is back), the 15-minute hold-off
// after a switch file failed to load, and dynamic registration (ax_reg,
// ax_unreg).
//
// Locks: a slot's serialisation mutex (the process's thread mutex) around
// the TXSB open counts; the TM mutex around TRME flag 0x40 and the failure
// time; the in-doubt mutex for the recovery a returning resource manager
// triggers, so callers of tmiOpenResourceMgr hold neither list mutex.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

namespace {


// The clock behind both the recorded failure time and the later comparison with it. Both go
// through now(), so a replaced clock moves the two together.
xcsRC (*holdOffClock)(xcsTIMEVALUE*) = xcsQueryTime;

// Milliseconds on the hold-off clock, as one 64-bit value that tmiProcessLoadError splits into two
// words for the entry.
std::uint64_t now() {
  xcsTIMEVALUE t{};
  holdOffClock(&t);
  return xcsTimeValueMillis(t);
}

TRME* entryOf(u32 rmid) { return tmiEntry(rmid); }

void message(KernelCallerContext* connection, xcsRC code, XMSA inserts) {
  xcsDisplayMessageForSubpool(connection->Subpool, code, inserts, xcsDEST_LOG_16);
}

// A slot or entry the connection has no business naming.
xcsRC badRmid(KernelCallerContext* connection, fn21::Row function, u32 rmid) {
  // The record names the calling function, so an entry point passes its own row rather than
  // leaving the failure to look like one of this helper.
  tmiRecordState(connection, function, 1, xecF_E_INVALID_PARAMETER_VALUE,
                 xcsMakeInserts(1, rmid));
  return lrcE_UNEXPECTED_ERROR;
}

// The slot's kind bit from its switch's upper-cased name.
u32 kindOf(const tmsXASwitch* sw) {
  char name[tmsRMNAMESZ];
  // The precision caps the copy at 31 characters, so a switch name that fills its array without a
  // terminator is not read past its end.
  snprintf(name, sizeof name, "%.31s", sw->name);
  // toupper is defined only for unsigned char values and EOF, hence the inner cast: a plain char
  // above 127 could arrive negative.
  for (char* c = name; *c != '\0'; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  xtr_text(name);
  return tmtaKindFlags(tmsKindOfName(name));
}

}  // namespace

#if VKM_FAULT_INJECTION
XCS_API void tmiSetHoldOffClock(xcsRC (*clock)(xcsTIMEVALUE* now)) {
  // A null clock puts xcsQueryTime back, so holdOffClock can be called without a check.
  holdOffClock = clock != nullptr ? clock : xcsQueryTime;
}
#endif

// Results travel in two variables: rc holds this code's own failures (load, mutex, missing count)
// and xa the resource manager's answer to the open. rc is settled first, so xa is looked at only
// after the switch is loaded and any shared count has been updated.
XCS_API xcsRC tmiOpenResourceMgr(KernelCallerContext* connection, u32 rmid, u32 openFlags) {
  XTR_FUNCTION(fn21::tmiOpenResourceMgr);
  TMTASlot* s = tmiSlot(connection, rmid);
  TRME* e = entryOf(rmid);
  if (s == nullptr || e == nullptr) XTR_RETURN(badRmid(connection, fn21::tmiOpenResourceMgr, rmid));
  xcsRC rc = 0;
  if ((s->Flags & tmtaSWITCH_LOADED) == 0) {
    // A nonzero answer holds the load off, including a TM mutex that could not be had. Once the
    // period is over the answer is 0 and one new attempt is made, although trmeLOAD_FAILED is
    // still set.
    if ((e->Flags & trmeLOAD_FAILED) != 0 && tmiCheckElapsedTime(connection, rmid) != 0) {
      rc = trcE_SWITCH_LOAD_ERROR;  // still held off: no attempt, no message
    } else {
      tmsXASwitch* sw = tmsLoadXASwitch(connection->Subpool, e->SwitchFile, &tmxpProcess.Switches,
                                        tmxpProcess.ThreadMutex);
      if (sw != nullptr) {
        s->Switch = sw;
        // The kind bits are worked out once per load and stay in the slot until the switch is
        // unloaded.
        s->Flags |= tmtaSWITCH_LOADED | kindOf(sw);
        // The entry is common to the connections while the slot is this connection's, so a
        // successful load here ends the hold-off for the others too. That is why the flag and the
        // time change together under the TM mutex.
        if ((e->Flags & trmeLOAD_FAILED) != 0 && tmiLockTMMutex() == 0) {
          e->Flags &= ~trmeLOAD_FAILED;
          e->FailureTime[0] = e->FailureTime[1] = 0;
          tmiUnlockTMMutex();
        }
      } else {
        rc = trcE_SWITCH_LOAD_ERROR;
        tmiProcessLoadError(connection, rmid);
      }
    }
  }
  // A serialisation mutex in the slot is what marks the resource manager as opened once for the
  // whole process. Close makes the same test, so both sides agree on whether the count is used.
  const bool shared = s->Serialise != nullptr;
  i32 xa = tmsXA_OK;
  if (rc == 0 && shared) rc = tmiPerformSharedOpen(connection, rmid, &xa, openFlags);
  if (rc != 0) XTR_RETURN(rc);
  // Entry 0 goes through its own open call, which returns an xcsRC instead of an XA code. It
  // leaves here and so takes no part in the availability messages or the recovery below.
  if (rmid == 0) {
    rc = tmiDAPXAOpen(connection, e->XAOpenString, 0, static_cast<i32>(tmsTMNOFLAGS));
    if (rc == 0) s->Flags |= tmtaOPEN;
    XTR_RETURN(rc);
  }
  if (!shared) {
    // A deferred open calls nothing: xa stays tmsXA_OK and the slot still becomes tmtaOPEN below.
    // The extra flag tells close that there is no real open to undo.
    if ((openFlags & tmxOPEN_DEFERRED) != 0) {
      s->Flags |= tmtaDEFERRED_OPEN;
    } else {
      xa = tmiXAOpen(connection, e->XAOpenString, rmid, static_cast<i32>(tmsTMNOFLAGS));
    }
  }
  // XAER_RMERR from an open counts as the resource manager being away, which is a warning with one
  // message per period. Any other failure is recorded as an unexpected result.
  if (xa == tmsXAER_RMERR) {
    tmiProcessUnavailableRM(connection, rmid, tmxCALL_OPEN);
    XTR_RETURN(trcW_RM_NOT_AVAILABLE);
  }
  if (xa != tmsXA_OK) {
    tmiUnexpectedResult(connection, xa, rmid, tmxCALL_OPEN, fn21::tmiOpenResourceMgr, 2);
    XTR_RETURN(trcE_UNEXPECTED_RM_ERROR);
  }
  // The flag must be set before tmiProcessAvailableRM, because the recovery started there asks the
  // slot for tmtaOPEN before it calls xa_recover.
  s->Flags |= tmtaOPEN;
  if ((e->Flags & trmeAVAILABLE) == 0) {
    rc = tmiProcessAvailableRM(connection, rmid);
    // Recovery may have lost the resource manager again and taken tmtaOPEN off. The caller then
    // hears that it is not available, whatever recovery returned.
    if ((s->Flags & tmtaOPEN) == 0) rc = trcW_RM_NOT_AVAILABLE;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiCloseResourceMgr(KernelCallerContext* connection, u32 rmid, u32 unload) {
  XTR_FUNCTION(fn21::tmiCloseResourceMgr);
  TMTASlot* s = tmiSlot(connection, rmid);
  TRME* e = entryOf(rmid);
  if (s == nullptr || e == nullptr) XTR_RETURN(badRmid(connection, fn21::tmiCloseResourceMgr, rmid));
  const bool shared = s->Serialise != nullptr;
  i32 xa = tmsXA_OK;
  xcsRC rc = shared ? tmiPerformSharedClose(connection, rmid, &xa) : 0;
  if (rc == 0) {
    if (rmid == 0) {
      rc = tmiDAPXAClose(connection, e->XACloseString, 0, static_cast<i32>(tmsTMNOFLAGS));
    } else if (!shared) {
      // Still deferred means no xa_open was made through this slot, so dropping the flag is the
      // whole close.
      if ((s->Flags & tmtaDEFERRED_OPEN) != 0) {
        s->Flags &= ~tmtaDEFERRED_OPEN;
      } else {
        xa = tmiXAClose(connection, e->XACloseString, rmid, static_cast<i32>(tmsTMNOFLAGS));
      }
    }
    if (xa != tmsXA_OK) {
      tmiUnexpectedResult(connection, xa, rmid, tmxCALL_CLOSE, fn21::tmiCloseResourceMgr, 2);
      rc = trcE_UNEXPECTED_RM_ERROR;
    }
    // tmtaOPEN belongs to this connection's slot. For a shared resource manager it goes off here
    // even while the process count stays above zero for other threads.
    if (rc == 0) s->Flags &= ~tmtaOPEN;
  }
  if (unload != 0 && rmid != 0 && (s->Flags & tmtaSWITCH_LOADED) != 0) {
    const xcsRC u = tmsUnloadXASwitch(connection->Subpool, e->SwitchFile, &tmxpProcess.Switches,
                                      tmxpProcess.ThreadMutex);
    // The kind bits go with the switch. Open only ORs new ones in, so bits left behind would mix
    // with those of the next switch loaded.
    s->Flags &= ~(tmtaSWITCH_LOADED | tmtaSYBASE | tmtaZQT | tmtaORACLE);
    s->Switch = nullptr;
    rc = zutWorse(rc, u);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiOpenAllResourceMgrs(KernelCallerContext* connection, u32 openFlags) {
  XTR_FUNCTION(fn21::tmiOpenAllResourceMgrs);
  const TMTA* t = tmiThreadAnchor(connection);
  if (t == nullptr) XTR_RETURN(badRmid(connection, fn21::tmiOpenAllResourceMgrs, 0));
  xcsRC worst = 0;
  for (u32 i = 0; i < t->SlotCount; ++i) {
    // Skipping open slots keeps a shared count right: a second open by the same slot would add one
    // that its single close could not take back.
    if ((t->Slots[i].Flags & tmtaOPEN) != 0) continue;
    xcsRC rc = tmiOpenResourceMgr(connection, i, openFlags);
    // A switch that cannot be loaded counts as an unavailable resource manager, so the loop goes
    // on and tmxResolveXATransactions, which accepts that warning, can still drive the rest.
    if (rc == trcE_SWITCH_LOAD_ERROR) rc = trcW_RM_NOT_AVAILABLE;
    if (rc != trcW_RM_NOT_AVAILABLE) rc = tmiPassThrough(rc, fn21::tmiOpenAllResourceMgrs, 1);
    worst = zutWorse(worst, rc);
  }
  XTR_RETURN(worst);
}

XCS_API xcsRC tmiCloseAllResourceMgrs(KernelCallerContext* connection, u32 unload) {
  XTR_FUNCTION(fn21::tmiCloseAllResourceMgrs);
  const TMTA* t = tmiThreadAnchor(connection);
  if (t == nullptr) XTR_RETURN(0u);
  xcsRC worst = 0;
  for (u32 i = 0; i < t->SlotCount; ++i) {
    // Only slots that were opened are closed, otherwise a shared close would take away a count
    // held by another thread.
    if ((t->Slots[i].Flags & tmtaOPEN) == 0) continue;
    xcsRC rc = tmiCloseResourceMgr(connection, i, unload);
    if (rc == trcW_RM_NOT_AVAILABLE) rc = 0;
    worst = zutWorse(worst, tmiPassThrough(rc, fn21::tmiCloseAllResourceMgrs, 1));
  }
  XTR_RETURN(worst);
}

namespace {

// Work on the process's open count of a PROCESS resource manager, under
// the slot's serialisation mutex: body(slot, count).  Without a TXSB the
// work is refused with a record.
template <class Body>
xcsRC withOpenCount(KernelCallerContext* connection, fn21::Row function, u32 rmid, Body&& body) {
  // The slot is used unchecked, so callers must have verified the rmid and that Serialise is set,
  // as tmiOpenResourceMgr and tmiCloseResourceMgr do.
  TMTASlot* s = tmiSlot(connection, rmid);
  const xcsRC rc = xcsRequestThreadMutexSem(s->Serialise, -1);
  if (rc != 0) return tmiPassThrough(rc, function, 1);
  TXSB* b = tmxpProcess.Serialise;
  const bool known = b != nullptr && rmid < b->SlotCount;
  if (known) {
    // The body runs with the mutex held, so the count and the xa_open or xa_close it decides on
    // form one step. Otherwise two threads could both see 0 and both open.
    body(*s, b->Slots[rmid].OpenCount);
  } else {
    const TMTA* t = tmiThreadAnchor(connection);
    tmiRecord(function, 2, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(1, rmid),
              "TM Thread Anchor", t, t != nullptr ? t->Length : 0);
  }
  xcsReleaseThreadMutexSem(s->Serialise);
  // Only a missing count is an error here. What the resource manager answered reaches the caller
  // through the body's xaResult.
  return known ? 0 : lrcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC tmiPerformSharedOpen(KernelCallerContext* connection, u32 rmid, i32* xaResult,
                                   u32 openFlags) {
  XTR_FUNCTION(fn21::tmiPerformSharedOpen);
  *xaResult = tmsXA_OK;
  XTR_RETURN(withOpenCount(connection, fn21::tmiPerformSharedOpen, rmid,
                           [&](TMTASlot& s, i32& count) {
                             // With three threads the count goes 1, 2, 3 and only the first calls
                             // xa_open. On the way back it goes 2, 1, and the close that finds 1
                             // calls xa_close.
                             if (count >= 1) {
                               ++count;  // another thread of the process has it open
                               return;
                             }
                             if ((openFlags & tmxOPEN_DEFERRED) != 0) {
                               s.Flags |= tmtaDEFERRED_OPEN;
                             } else {
                               *xaResult = tmiXAOpen(connection, tmiEntry(rmid)->XAOpenString,
                                                     rmid, static_cast<i32>(tmsTMNOFLAGS));
                             }
                             // A failed open leaves the count at 0, so the next thread tries the
                             // open itself instead of counting on one that never happened.
                             if (*xaResult == tmsXA_OK) count = 1;
                           }));
}

XCS_API xcsRC tmiPerformSharedClose(KernelCallerContext* connection, u32 rmid, i32* xaResult) {
  XTR_FUNCTION(fn21::tmiPerformSharedClose);
  *xaResult = tmsXA_OK;
  XTR_RETURN(withOpenCount(connection, fn21::tmiPerformSharedClose, rmid,
                           [&](TMTASlot& s, i32& count) {
                             // A count of 0 matches neither branch: nothing is called and
                             // *xaResult stays tmsXA_OK.
                             if (count >= 2) {
                               --count;
                             } else if (count == 1) {
                               // The last thread of the process closes it.
                               if ((s.Flags & tmtaDEFERRED_OPEN) != 0) {
                                 s.Flags &= ~tmtaDEFERRED_OPEN;
                               } else {
                                 *xaResult = tmiXAClose(connection, tmiEntry(rmid)->XACloseString,
                                                        rmid, static_cast<i32>(tmsTMNOFLAGS));
                               }
                               count = 0;
                             }
                           }));
}

XCS_API xcsRC tmiProcessUnavailableRM(KernelCallerContext* connection, u32 rmid, u32 call) {
  XTR_FUNCTION(fn21::tmiProcessUnavailableRM);
  TRME* e = entryOf(rmid);
  // Whichever thread clears the flag reports: once per period.
  if (e != nullptr && tmiClearEntryFlag(e, trmeAVAILABLE)) {
    // The call name in the message tells which XA call found the resource manager gone.
    message(connection, trcW_RM_NOT_AVAILABLE, xcsMakeInserts(0, 0, e->Name, tmiCallName(call)));
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiProcessAvailableRM(KernelCallerContext* connection, u32 rmid) {
  XTR_FUNCTION(fn21::tmiProcessAvailableRM);
  TRME* e = entryOf(rmid);
  // Only the caller that raises the flag goes on, so one return to service gives one message and
  // one recovery. If xa_recover then fails with XAER_RMFAIL, tmiRecoverResourceMgr has the flag
  // cleared again, and the next successful open comes back through here.
  if (e == nullptr || !tmiRaiseEntryFlag(e, trmeAVAILABLE)) XTR_RETURN(0u);
  message(connection, trcI_MSG_RM_AVAILABLE_AGAIN, xcsMakeInserts(0, 0, e->Name));
  // tmiRecoverResourceMgr walks and changes the in-doubt list without locking it, so the mutex is
  // taken around the whole call.
  xcsRC rc = tmiLockIndoubtMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiProcessAvailableRM, 1));
  rc = tmiRecoverResourceMgr(connection, rmid);
  tmiUnlockIndoubtMutex();
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiCheckElapsedTime(KernelCallerContext*, u32 rmid) {
  XTR_FUNCTION(fn21::tmiCheckElapsedTime);
  const TRME* e = entryOf(rmid);
  xcsRC rc = tmiLockTMMutex();
  if (rc != 0) XTR_RETURN(rc);
  // The two words are read under the TM mutex because tmiProcessLoadError writes them one after
  // the other. A read in between could join the halves of different times.
  const std::uint64_t failed =
      (static_cast<std::uint64_t>(e->FailureTime[0]) << 32) | e->FailureTime[1];
  const std::uint64_t at = now();
  tmiUnlockTMMutex();
  // A clock set back: the hold-off lasts until its end after the recorded
  // time.
  const std::uint64_t elapsed = at < failed ? 0 : at - failed;
  // With the 15-minute period, a failure at 1,000,000 ms still holds at 1,899,999 (elapsed
  // 899,999) and is over at 1,900,000. A clock now showing 500,000 gives an elapsed time of 0, so
  // the load keeps waiting.
  XTR_RETURN(elapsed < tmxLOAD_HOLD_OFF_MS ? trcW_STILL_WAITING : 0u);
}

XCS_API xcsRC tmiProcessLoadError(KernelCallerContext* connection, u32 rmid) {
  XTR_FUNCTION(fn21::tmiProcessLoadError);
  TRME* e = entryOf(rmid);
  // The message is sent before the mutex is asked for, so the failure is reported even when its
  // time cannot be stored.
  message(connection, trcE_SWITCH_LOAD_ERROR, xcsMakeInserts(0, 0, e->Name, e->SwitchFile));
  const xcsRC rc = tmiLockTMMutex();
  if (rc != 0) XTR_RETURN(rc);
  const std::uint64_t at = now();
  // High word first: 0x18F00000001 is stored as 0x18F and 0x00000001, the order in which
  // tmiCheckElapsedTime joins them.
  e->FailureTime[0] = static_cast<u32>(at >> 32);
  e->FailureTime[1] = static_cast<u32>(at);
  e->Flags |= trmeLOAD_FAILED;
  tmiUnlockTMMutex();
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Dynamic registration
// ---------------------------------------------------------------------------

namespace {

// The published ax_reg code a registration result stands for.
int axCode(xcsRC rc) {
  switch (rc) {
    case 0:
      return 0;
    case trcE_TMER_INVAL:
      return -2;
    case trcE_TMER_PROTO:
      return -3;
    // The general -1 (TMER_TMERR) takes in trcE_TMER_TMERR and whatever other failure has no code
    // of its own.
    default:
      return -1;
  }
}

// A registration refused: its record, with the entry (strings zeroed) and
// the connection's state.
xcsRC refuse(KernelCallerContext* connection, fn21::Row function, u32 probe, xcsRC code, u32 rmid) {
  const TMTA* t = tmiThreadAnchor(connection);
  const TXTB* current = t != nullptr ? t->Current : nullptr;
  // A local copy keeps the open and close strings of the live entry out of the dump, and it lasts
  // until tmiRecordDumps returns.
  const TRME copy = tmiEntryForDump(tmiEntry(rmid));
  tmiRecordDumps(function, probe, code, xcsMakeInserts(1, rmid),
                 {{"TM Thread Anchor", t, t != nullptr ? t->Length : 0},
                  {"RMCL Entry", tmiEntry(rmid) != nullptr ? &copy : nullptr, sizeof copy},
                  {"Transaction Block", current,
                   current != nullptr ? tmxpProcess.Anchor->CellSize : 0}});
  // The code comes back unchanged, so a caller can record and set its result in one statement.
  return code;
}

// The checks ax_reg and ax_unreg share: the rmid, the entry's kind.
xcsRC registrable(KernelCallerContext* connection, fn21::Row function, u32 rmid) {
  const TMAB* a = tmxpProcess.Anchor;
  // The order matters: the anchor is tested before its HighestRmid is read. Entry 0 cannot
  // register, and passing this test is what lets the callers use the slot without checking it.
  if (a == nullptr || rmid < 1 || rmid > a->HighestRmid || tmiSlot(connection, rmid) == nullptr) {
    return refuse(connection, function, 1, trcE_TMER_INVAL, rmid);
  }
  // Only entries marked dynamic may call in. This is a TMERR rather than an INVAL, since the rmid
  // itself is valid.
  if ((tmiEntry(rmid)->Flags & trmeDYNAMIC) == 0) {
    return refuse(connection, function, 2, trcE_TMER_TMERR, rmid);
  }
  return 0;
}

void registration(KernelCallerContext* connection, u32 rmid, xcsRC rc, u32 call) {
  tmiRecordHistory(connection, rmid, axCode(rc), call);
}

}  // namespace

XCS_API xcsRC tmxRegisterRM(KernelCallerContext* connection, u32 rmid, u32, XID* xid,
                            u32 openFlags) {
  XTR_FUNCTION(fn21::tmxRegisterRM);
  xcsRC rc = registrable(connection, fn21::tmxRegisterRM, rmid);
  TMTA* t = tmiThreadAnchor(connection);
  TXTB* current = t != nullptr ? t->Current : nullptr;
  if (rc == 0) {
    TMTASlot* s = tmiSlot(connection, rmid);
    // The flag marks work registered outside a unit of work. Until ax_unreg ends it, a second
    // ax_reg is a protocol error, with or without a current transaction.
    if ((s->Flags & tmtaREGISTERED) != 0) {
      rc = refuse(connection, fn21::tmxRegisterRM, 3, trcE_TMER_PROTO, rmid);
    } else if (current == nullptr) {
      // Work of the resource manager's own: the null XID, and no global
      // unit of work can begin on the connection until ax_unreg.
      memset(xid, 0, sizeof *xid);
      // In the XA standard a format ID of -1 makes the XID null, which tells the resource manager
      // that its work is in no global transaction.
      xid->formatID = -1;
      s->Flags |= tmtaREGISTERED;
      XTR_RETURN(0u);
    } else if (current->State != txtbACTIVE ||
               current->Participants[rmid].State != txprNOT_INVOLVED) {
      // A transaction that is no longer active takes no new participant, and one already in it
      // cannot register twice.
      rc = refuse(connection, fn21::tmxRegisterRM, 4, trcE_TMER_PROTO, rmid);
    } else if ((s->Flags & tmtaOPEN) == 0 &&
               tmiOpenResourceMgr(connection, rmid, openFlags) != 0) {
      rc = trcE_TMER_TMERR;
    } else {
      // The participant is marked only after the resource manager is known to be open, so a failed
      // open leaves the transaction as it was. tmtaREGISTERED stays off: this work ends with the
      // transaction and not through ax_unreg.
      current->Participants[rmid].State = txprINVOLVED;
      *xid = current->Xid;
    }
  }
  registration(connection, rmid, rc, tmxCALL_AX_REG);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxUnregisterRM(KernelCallerContext* connection, u32 rmid, u32) {
  XTR_FUNCTION(fn21::tmxUnregisterRM);
  xcsRC rc = registrable(connection, fn21::tmxUnregisterRM, rmid);
  const TMTA* t = tmiThreadAnchor(connection);
  if (rc == 0) {
    TMTASlot* s = tmiSlot(connection, rmid);
    // tmxRegisterRM sets this flag only when there is no current transaction, so a resource
    // manager that joined a unit of work is refused here as a protocol error.
    if ((s->Flags & tmtaREGISTERED) == 0) {
      rc = refuse(connection, fn21::tmxUnregisterRM, 3, trcE_TMER_PROTO, rmid);
    } else if (t->Current != nullptr) {
      // A participant cannot leave a unit of work.
      rc = refuse(connection, fn21::tmxUnregisterRM, 4, trcE_TMER_TMERR, rmid);
    } else {
      // With the flag off, the resource manager may register again, inside a unit of work or
      // outside one.
      s->Flags &= ~tmtaREGISTERED;
    }
  }
  // Refusals go into the history as well, as the XA code that axCode gives, for example -3 for a
  // protocol error.
  registration(connection, rmid, rc, tmxCALL_AX_UNREG);
  XTR_RETURN(rc);
}
