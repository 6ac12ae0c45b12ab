// A connection's outside resource managers from the controller's
// configuration, and a global unit of work's begin: loading and opening
// them, starting their branches in the participants the queue manager
// names, reporting the failed ones, and the dynamic registration's marks.
//
// The switch files named in the configuration come from the controller's
// "@ipcc" memory, which members of the installation's group can write: the
// loader takes none of them without its own checks (an absolute path to a
// regular file of root or this user, neither it nor its directory writable
// by group or others); one that fails them counts as not available.
#include <cstring>

#include "ztmint.h"

using namespace ztmint;

namespace {

// A text field of a configuration entry into its list field, which it
// fits.  One that does not end inside its 256 bytes is taken as empty: cut
// short, a switch file's name could name another file.
template <size_t N>
void field(char (&to)[N], const u8* entry, u64 offset) {
  static_assert(N == 256);
  const void* end = memchr(entry + offset, '\0', N);
  if (end == nullptr) {
    to[0] = '\0';
    return;
  }
  // The length takes in the terminator: "ab" copies 2 + 1 = 3 bytes, and the rest of the field
  // keeps the zeros from the caller's memset.
  memcpy(to, entry + offset, static_cast<const u8*>(end) - (entry + offset) + 1);
}

bool storageClass(xcsRC rc) {
  return rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR || zutIsStop(rc);
}

// A record of an inconsistency between the queue manager and the list.
void inconsistent(fn30::Row function, u32 probe, const void* area, u64 length, const char* name,
                  u32 insert) {
  DumpChain* chain = nullptr;
  if (area != nullptr) {
    // The dump length is a 16-bit value, hence the cap: without it an area of 0x10000 bytes would
    // be cast to 0.
    xcsBuildDumpPtr(&chain, xcsDUMP_START, name, area,
                    static_cast<u16>(length < 0xFFFF ? length : 0xFFFF));
  }
  xcsPDCR(function, probe, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(insert), chain, 0);
}

}  // namespace

// Builds header and entries in one block, sized from the number of 824-byte configuration entries:
// 1648 bytes give two. A length of 0 passes the check and gives a list with Count 0, which the
// other calls do not treat as having no list.
XCS_API xcsRC ztmProcessRMConfig(const u8* config, u32 length, void** list) {
  XTR_FUNCTION(fn30::ztmProcessRMConfig);
  if (length % ztmCONFIG_ENTRY != 0) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Config Data", config,
                    static_cast<u16>(length < 0xFFFF ? length : 0xFFFF));
    xcsPDCR(fn30::ztmProcessRMConfig, 0, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length),
            chain, 0);
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  const u32 count = length / ztmCONFIG_ENTRY;
  const u64 size = ztmListSize(count);
  void* p = nullptr;
  const xcsRC rc = size <= 0xFFFFFFFFull ? xcsGetMem(fn30::ztmProcessRMConfig, static_cast<u32>(size), 0, &p)
                                         : lrcE_STORAGE_NOT_AVAILABLE;
  if (rc != 0 || p == nullptr) {
    if (!storageClass(rc)) {
      xcsPDCR(fn30::ztmProcessRMConfig, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
    XTR_RETURN(zrcM_E_STORAGE_NOT_AVAILABLE);
  }
  // The zeros are also starting values: State 0 means neither loaded nor open, and a null Switch
  // makes the switch calls answer XAER_RMFAIL.
  memset(p, 0, size);
  auto* l = static_cast<ThreadAssocList*>(p);
  memcpy(l->EyeCatcher, "ZTAL", 4);
  l->Size = static_cast<u32>(size);
  l->Count = count;
  for (u32 i = 0; i < count; ++i) {
    const u8* c = config + u64{i} * ztmCONFIG_ENTRY;
    ThreadAssocEntry& e = l->Entries[i];
    // All 32 bytes are taken as they come, with no terminator assured, so a reader of Name has to
    // bound it.
    memcpy(e.Name, c + ztmCFG_NAME, sizeof e.Name);
    e.RmId = zimGet<i32>(c, ztmCFG_RMID);
    field(e.SwitchFile, c, ztmCFG_SWITCH);
    field(e.OpenString, c, ztmCFG_OPEN);
    field(e.CloseString, c, ztmCFG_CLOSE);
    if ((zimGet<u32>(c, ztmCFG_FLAGS) & ztmCFG_DYNAMIC) != 0) e.State = ztmRM_DYNAMIC;
  }
  *list = l;
  XTR_RETURN(xcsOK);
}

// Does for each entry just the steps its State still lacks. One opened at an earlier begin is
// counted without another xa_open; one that lost ztmRM_OPEN through XAER_RMFAIL is opened again
// from its loaded switch. An unavailable resource manager does not stop the rest, but a failed
// ztmLoadAXSupport or an unexpected xa_open answer ends the loop, with *count at the number open
// so far.
XCS_API xcsRC ztmBeginInitialise(PCD* pcd, u32* count) {
  XTR_FUNCTION(fn30::ztmBeginInitialise);
  *count = 0;
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
  bool unavailable = false;
  xcsRC rc = 0;
  for (u32 i = 0; i < list->Count && rc == 0; ++i) {
    ThreadAssocEntry& e = list->Entries[i];
    if ((e.State & ztmRM_DYNAMIC) != 0 && ztmAnchor.AXSupportLoaded == 0) {
      rc = ztmLoadAXSupport(pcd);
      if (rc != 0) break;
    }
    if ((e.State & ztmRM_LOADED) == 0) {
      e.Switch = tmsLoadXASwitch(pcd->Subpool, e.SwitchFile, &ztmAnchor.Switches, ztmAnchor.Mutex);
      if (e.Switch != nullptr) e.State |= ztmRM_LOADED;
      else unavailable = true;
    }
    if ((e.State & ztmRM_LOADED) != 0 && (e.State & ztmRM_OPEN) == 0) {
      const int xa = ztmXAOpen(pcd->Subpool, &e, e.OpenString, e.RmId, tmsTMNOFLAGS);
      if (xa == tmsXA_OK) {
        e.State |= ztmRM_OPEN;
      } else if (xa == tmsXAER_RMERR) {
        // A signal inside xa_open also comes back as XAER_RMERR, so it counts as unavailable too.
        // The entry stays loaded, and the next begin tries the open again.
        unavailable = true;
      } else {
        reportRMError(pcd, fn30::ztmBeginInitialise, 1, e, xa, kOpen);
        rc = zrcM_E_UNEXPECTED_RM_ERROR;
      }
    }
    if ((e.State & ztmRM_OPEN) != 0) ++*count;
  }
  if (rc == 0 && unavailable) rc = zrcM_W_RM_NOT_AVAILABLE;
  XTR_RETURN(rc);
}

// Clears the last unit of work's marks, then calls xa_start for each rmid named. The caller must
// set *compCode beforehand, as the loop reads it: 2 on entry starts no branch. A resource manager
// that is not open or answers XAER_RMFAIL raises 0 to 1 and the loop goes on; a harder failure
// gives 2 and stops it, and ztmBeginTidyUp then rolls back the branches already started.
XCS_API xcsRC ztmAssociateParticipants(PCD* pcd, const XID* xid, u32 count, const u32* rmids,
                                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn30::ztmAssociateParticipants);
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) {
    if (count == 0) XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
    inconsistent(fn30::ztmAssociateParticipants, 1, rmids, 4 * u64{count}, "Participants", count);
    *compCode = 2;
    *reason = VKRC_UNEXPECTED_ERROR;
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  list->Flags = 0;
  for (u32 i = 0; i < list->Count; ++i) {
    // Keeps what outlives a unit of work: 0x43 (loaded, open, ended) becomes 0x03.
    list->Entries[i].State &= ztmRM_LOADED | ztmRM_OPEN | ztmRM_DYNAMIC;
  }
  // Stored even when count is 0, because ztmSetAssociated checks a later dynamic registration
  // against it. The xa_end and xa_rollback calls use this copy too.
  list->Xid = *xid;
  list->Flags |= ztmTAL_HAS_XID;
  xcsRC result = 0;
  bool tidy = false;
  for (u32 i = 0; i < count && *compCode != 2; ++i) {
    ThreadAssocEntry* e = entryOf(list, static_cast<VKLONG>(rmids[i]));
    if (e == nullptr) {
      inconsistent(fn30::ztmAssociateParticipants, 2, list, list->Size, "Thread Assoc List",
                   rmids[i]);
      *compCode = 2;
      *reason = VKRC_UNEXPECTED_ERROR;
      result = zrcM_E_UNEXPECTED_ERROR;
      tidy = true;
      break;
    }
    const int xa = (e->State & ztmRM_OPEN) != 0
                       ? ztmXAStart(pcd->Subpool, e, &list->Xid, e->RmId, tmsTMNOFLAGS)
                       : tmsXAER_RMFAIL;
    if (xa == tmsXA_OK) {
      e->State |= ztmRM_ASSOCIATED;
    } else if (rollbackCode(xa)) {
      // The completion code is left alone, but the unit of work is now rollback-only. The entry is
      // marked without ztmRM_ASSOCIATED, so ztmDissociateParticipants skips its xa_end while the
      // rollback pass still finds it.
      list->Flags |= ztmTAL_ROLLBACK_ONLY;
      e->State |= ztmRM_ROLLBACK;
    } else {
      tidy = true;
      if (xa == tmsXAER_RMFAIL) {
        // Without ztmRM_OPEN the entry's switch is not called again in this unit of work; the next
        // ztmBeginInitialise reopens it.
        e->State = (e->State & ~ztmRM_OPEN) | ztmRM_FAILED;
        if (*compCode == 0) {
          *compCode = 1;
          *reason = VKRC_PARTICIPANT_NOT_AVAILABLE;
          result = zrcM_W_RM_NOT_AVAILABLE;
        }
      } else if (xa == tmsXAER_OUTSIDE) {
        *compCode = 2;
        *reason = VKRC_UOW_IN_PROGRESS;
        result = zrcM_E_RM_UOW_IN_PROGRESS;
      } else {
        reportRMError(pcd, fn30::ztmAssociateParticipants, 3, *e, xa, kStart);
        *compCode = 2;
        *reason = VKRC_UNEXPECTED_ERROR;
        result = zrcM_E_UNEXPECTED_RM_ERROR;
      }
    }
  }
  if (tidy && ztmBeginTidyUp(pcd, *compCode == 2 ? 1 : 0) != 0) {
    *compCode = 2;
    *reason = VKRC_UNEXPECTED_ERROR;
  }
  XTR_RETURN(result);
}

// Reports through the binding's slot first, then rolls back. The branches are kept just when the
// report gives 0 and failed is 0, so a failed report forces the rollback even after a mere
// warning. A missing slot counts as a failed report, and the report's code wins over the
// rollback's.
XCS_API xcsRC ztmBeginTidyUp(PCD* pcd, u32 failed) {
  XTR_FUNCTION(fn30::ztmBeginTidyUp);
  auto slot = ziiSlotOf<&ziiBeginTidyUp>(pcd, &BindingFunctionTable::BeginTidyUp);
  const xcsRC reported = slot != nullptr ? slot(pcd, failed) : static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR);
  if (reported == 0 && failed == 0) XTR_RETURN(0);
  const xcsRC rolled = ztmRollbackAssociations(pcd);
  XTR_RETURN(reported != 0 ? reported : rolled);
}

XCS_API xcsRC ztmCheckRMidIsOpen(PCD* pcd, VKLONG rmid) {
  XTR_FUNCTION(fn30::ztmCheckRMidIsOpen);
  ThreadAssocList* list = listOf(pcd);
  const ThreadAssocEntry* e = list != nullptr ? entryOf(list, rmid) : nullptr;
  XTR_RETURN(e != nullptr && (e->State & ztmRM_OPEN) != 0 ? 0 : trcE_TMER_PROTO);
}

// Marks the entry as a good xa_start would, so that ztmDissociateParticipants later sends it
// xa_end. State changes after all the checks have passed, so a refused registration leaves the
// list as it was.
XCS_API xcsRC ztmSetAssociated(PCD* pcd, VKLONG rmid, const tmsXAXid* xid) {
  XTR_FUNCTION(fn30::ztmSetAssociated);
  ThreadAssocList* list = listOf(pcd);
  if (list == nullptr) {
    inconsistent(fn30::ztmSetAssociated, 1, nullptr, 0, "", static_cast<u32>(rmid));
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  if ((list->Flags & ztmTAL_HAS_XID) == 0) {
    inconsistent(fn30::ztmSetAssociated, 2, list, list->Size, "Thread Assoc List",
                 static_cast<u32>(rmid));
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  // The same XID: format, both lengths, and the gtrid and bqual bytes.
  const XID& own = list->Xid;
  // The lengths are bounded before memcmp runs, since && stops at the first false part. With
  // lengths 48 and 4, 52 bytes are compared and the rest of data is ignored.
  const bool same = xid->formatID == own.formatID && xid->gtrid_length == own.gtrid_length &&
                    xid->bqual_length == own.bqual_length && own.gtrid_length >= 0 &&
                    own.bqual_length >= 0 && own.gtrid_length + own.bqual_length <= 128 &&
                    memcmp(xid->data, own.data,
                           static_cast<size_t>(own.gtrid_length + own.bqual_length)) == 0;
  if (!same) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread Assoc List", list,
                    static_cast<u16>(list->Size < 0xFFFF ? list->Size : 0xFFFF));
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "XID", xid, sizeof *xid);
    xcsPDCR(fn30::ztmSetAssociated, 3, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(static_cast<u32>(rmid)), chain, 0);
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  ThreadAssocEntry* e = entryOf(list, rmid);
  if (e == nullptr) {
    inconsistent(fn30::ztmSetAssociated, 4, list, list->Size, "Thread Assoc List",
                 static_cast<u32>(rmid));
    XTR_RETURN(zrcM_E_UNEXPECTED_ERROR);
  }
  e->State |= ztmRM_ASSOCIATED;
  XTR_RETURN(xcsOK);
}

// Passes the rmid on to the binding; the entry's State is not changed here.
XCS_API xcsRC ztmRemoveParticipant(PCD* pcd, VKLONG rmid) {
  XTR_FUNCTION(fn30::ztmRemoveParticipant);
  auto slot = ziiSlotOf<&ziiRemoveParticipant>(pcd, &BindingFunctionTable::RemoveParticipant);
  XTR_RETURN(slot != nullptr ? slot(pcd, rmid) : static_cast<xcsRC>(VKRC_UNEXPECTED_ERROR));
}
