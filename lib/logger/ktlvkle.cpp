// Extents of a running log: opening and checking an extent, adding one at
// the end of a circular, linear or archived log, the capacity they give,
// and the log I/O program's side of the exchange with the log archive
// program (format requests, archive and retrieve requests, their replies).
//
// Extents enter the list only at its end and leave it only at its start;
// the list, its handles and the control-file image change only under the
// control-state lock, while files are created outside it.  Formats are in
// doc/log_files.md.
//
// Every path is built from the log this process knows itself (vklpOwn),
// every queue is one it opened itself (vklpOwnQueues), and the list's
// count and handles are checked against the list before use: the control
// block lies in "HMEMSET" (README.md, "What the logger trusts").
#include <algorithm>
#include <cstring>
#include <string>

#include "vklpcb.h"

namespace {

constexpr u32 kRetrieveQueueLimit = 75;
constexpr u32 kArchiveQueueLimit = 71;
constexpr u32 kRetrievalQueueFull = 28;

bool isStop(u32 rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
u32 nextNumber(u32 n) { return (n + 1) % vklpEXTENT_NUMBERS; }
bool isLinear(const VKLPDBCB* cb) {
  return (cb->Lfh.Flags & (vklpLFH_LINEAR | vklpLFH_ARCHIVED)) != 0;
}
bool isArchived(const VKLPDBCB* cb) { return (cb->Lfh.Flags & vklpLFH_ARCHIVED) != 0; }

std::string extentPath(u32 number) { return vklpOwnExtentPath(number); }

// The list's count, read once; the checks below keep every index under it.
u32 listCount(const VKLPDBCB* cb) {
  const u32 n = __atomic_load_n(&cb->Lfh.ExtentCount, __ATOMIC_RELAXED);
  return n <= vklpMAX_EXTENTS ? n : vklpMAX_EXTENTS + 1;
}
bool listFits(VKLPDBCB* cb, fn11::Row function) {
  const u32 n = listCount(cb);
  if (n <= vklpMAX_EXTENTS) return true;
  vklpDamaged(cb, function, "ExtentCount", cb->Lfh.ExtentCount);
  return false;
}
vklpExtentHandle* newest(VKLPDBCB* cb) {
  const u32 n = listCount(cb);
  return n == 0 || n > vklpMAX_EXTENTS ? nullptr : vklpListed(cb, n - 1);
}

// The number a new extent of a linear log gets.
u32 nextLinearNumber(VKLPDBCB* cb) {
  const HLFH& l = cb->Lfh;
  const u32 n = listCount(cb);
  return n == 0 || n > vklpMAX_EXTENTS ? l.OldestExtent : nextNumber(l.Extents[n - 1]);
}

// The first LSN of the extent after the newest, or the base LSN of an
// empty list.
LSN followingLsn(VKLPDBCB* cb) {
  const vklpExtentHandle* last = newest(cb);
  if (last == nullptr) return cb->Lfh.Base;
  return vklpMakeLsn(vklpLsnValue(last->Header.FirstLsn) +
                     static_cast<std::uint64_t>(cb->Lfh.ExtentPages) * vklpPAGE_SIZE);
}

// true when n lies in the list's number range, first to last, wrapping.
bool inListRange(const HLFH& l, u32 n, u32 last, u32 count) {
  if (count == 0) return n == last;
  const u32 first = l.Extents[0];
  const u32 span = (last + vklpEXTENT_NUMBERS - first) % vklpEXTENT_NUMBERS;
  return (n + vklpEXTENT_NUMBERS - first) % vklpEXTENT_NUMBERS <= span;
}

// Adds an open extent at the end of the list; under the control-state lock.
// A list that has no room (its count changed behind the caller's check)
// damages the log and keeps the extent out.
u32 appendToList(VKLPDBCB* cb, vklpExtentHandle* extent) {
  HLFH& l = cb->Lfh;
  const u32 count = listCount(cb);
  if (count >= vklpMAX_EXTENTS) return vklpDamaged(cb, fn11::vklpgadf, "ExtentCount", count);
  const u32 number = extent->Header.Number;
  cb->Extents[count] = vklpHandleOf(extent);
  l.Extents[count] = number;
  l.NewestIdentity = extent->Header.Identity;
  if (cb->NextFormat != vklpNONE && inListRange(l, cb->NextFormat, number, count)) {
    cb->NextFormat = nextNumber(number);
  }
  l.ExtentCount = count + 1;
  vklpgafs(cb, extent->Header.Pages);
  return 0;
}

// A new extent 0 that does not start the log: the numbers wrapped.
void reportWrap(const vklpExtentHandle* extent) {
  if (extent->Header.Number != 0 || vklpLsnValue(extent->Header.FirstLsn) == 0) return;
  char text[32];
  vklpFormatLsn(&extent->Header.FirstLsn, text);
  if (vklz_krcbp != nullptr) hosDisplayMessage(vklz_krcbp, hrcI_VKLP_NUMBERS_WRAPPED, text, "");
}

// Adds a new, open extent at the end of the log; on a failure the caller
// still owns the extent.
u32 addToLog(VKLPDBCB* cb, vklpExtentHandle* extent) {
  u32 rc;
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    rc = appendToList(cb, extent);
  }
  if (rc == 0) reportWrap(extent);
  return rc;
}

u32 Good_XHDR(int fd, LogExtentHeader* header, vklpFileHandle* h, u32* good) {
  XTR_FUNCTION(fn11::Good_XHDR);
  *good = 0;
  u32 position = 0;
  u32 rc = vkloseek(fd, static_cast<i32>(h->SlotSize * h->CurrentSlot), 0, &position);
  u32 got = 0;
  if (rc == 0) rc = vkloread(fd, header, sizeof *header, &got);
  if (rc == hrcE_VKLO_EOF) XTR_RETURN(hrcE_VKLP_BADLOG);
  if (rc == 0) *good = header->Sequence == header->SequenceCopy ? 1 : 0;
  XTR_RETURN(rc);
}

// The common part and body of an archive or retrieve request.
void buildArchiveRequest(u16 type, u32 number, vklpArchiveMessage* m) {
  memset(m, 0, sizeof *m);
  const vklpOwnLog own = vklpOwn();
  m->Size = vklpARCHIVE_TEXT;
  m->Type = type;
  vklpCopyText(m->ReplyQueue, vklpOwnQueues().ReplyName);
  m->Number = number;
  vklpCopyText(m->QueueManager, own.InstanceName.c_str());
  vklpCopyText(m->ActiveDirectory, own.ActiveDirectory.c_str());
  memcpy(m->PathPrefix, own.LogPath.c_str(), std::min<size_t>(2, own.LogPath.size()));
  m->PathPrefix[2] = '\0';
  vklpCopyText(m->ActiveDirectory2, own.ActiveDirectory.c_str());
  vklpExtentName(number, m->ExtentName);
}

vkloMessage* asMessage(void* m) { return static_cast<vkloMessage*>(m); }

// The archive range moves on past number when it starts there.
void passArchived(HLFH& l, u32 number) {
  if (l.ArchiveFirst != number) return;
  if (l.ArchiveFirst == l.ArchiveLast) {
    l.ArchiveFirst = l.ArchiveLast = vklpNONE;
  } else {
    l.ArchiveFirst = nextNumber(l.ArchiveFirst);
  }
}

}  // namespace

VKL_INTERNAL u32 hpiOpenExtentFile(const char* path, LogExtentHeader* header,
                                   vklpFileHandle* h) {
  XTR_FUNCTION(fn11::hpiOpenExtentFile);
  if (path == nullptr || header == nullptr || h == nullptr) XTR_RETURN(xecSTOP_ALL);
  // Without synchronous writes: the page writer makes each write that must
  // be on disk so itself (and leaves the ring's full pages to a later
  // sync); a header write syncs its own (vklpgulf).
  const u32 mode = (h->Flags & vklpFH_READ_ONLY) ? vkloMODE_READ_EXISTING
                                                 : vkloMODE_UPDATE_EXISTING & ~vkloOPEN_SYNC;
  int fd = -1;
  u32 rc = vkloopenp(path, mode, 0, &fd);
  if (rc == 1) rc = 0;
  if (rc == hrcE_VKLO_PATH) rc = hrcE_VKLP_BADLOG;
  if (rc != 0) XTR_RETURN(rc);
  LogExtentHeader slot1;
  u32 good0 = 0, good1 = 0;
  h->CurrentSlot = 0;
  rc = Good_XHDR(fd, header, h, &good0);
  if (rc == 0) {
    h->CurrentSlot = 1;
    rc = Good_XHDR(fd, &slot1, h, &good1);
  }
  if (rc == 0) {
    if (!good0 && !good1) {
      vklperr(fn11::vklpgole, 82, hrcE_VKLP_BADLOG);
      rc = hrcE_VKLP_BADLOG;
    } else if (good1 && (!good0 || slot1.Sequence == static_cast<u16>(header->Sequence + 1))) {
      *header = slot1;
    } else {
      h->CurrentSlot = 0;
      rc = Good_XHDR(fd, header, h, &good0);
      if (rc != 0) vklperr(fn11::vklpgole, 83, rc);
    }
  }
  h->BaseSlot = 0;
  if (rc == 0) {
    u32 size = 0;
    rc = vkloseek(fd, 0, 2, &size);
    if (rc == 0 && (size <= vklpEXTENT_HEADER ||
                    header->PagesFormatted > (size - vklpEXTENT_HEADER) / vklpPAGE_SIZE)) {
      rc = hrcE_VKLP_BADLOG;
    }
  }
  if (rc != 0) {
    vkloclose(fd);
    XTR_RETURN(rc);
  }
  h->Descriptor = fd;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgole(VKLPDBCB* cb, vklpExtentHandle** out, u32 number, u32 readOnly) {
  XTR_FUNCTION(fn11::vklpgole);
  if (cb == nullptr || out == nullptr) XTR_RETURN(xecSTOP_ALL);
  vklpExtentHandle* e = nullptr;
  u32 rc = vklpgile(cb, &e);
  if (rc != 0) XTR_RETURN(rc);
  e->Header.Number = number;
  if (readOnly) e->File.Flags |= vklpFH_READ_ONLY;
  const std::string path = extentPath(number);
  rc = hpiOpenExtentFile(path.c_str(), &e->Header, &e->File);
  if (rc == 0) {
    const LogExtentHeader& x = e->Header;
    if (x.Number != number || memcmp(x.Eyecatcher, "KTLLOG", 6) != 0 || x.Version != 2) {
      rc = hrcE_VKLP_EXT_BAD_FORMAT;
    } else if (cb->Flags & vklpCB_FORMATTED_ONLY) {
      if (!(x.Flags & vklpXHDR_FORMATTED)) rc = hrcE_VKLP_EXT_NOT_INIT;
    } else if (x.LogIdentity != cb->Lfh.LogIdentity) {
      rc = hrcE_VKLP_EXT_DBID_INCORR;
    }
    if (rc != 0) vklperr(fn11::vklpgole, 77, rc);
  }
  if (rc != 0) {
    vklpgcle(cb, e);
    XTR_RETURN(rc);
  }
  *out = e;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 hpiOpenExtent(VKLPDBCB* cb, u32 number, u32 readOnly,
                               vklpExtentHandle** out) {
  XTR_FUNCTION(fn11::hpiOpenExtent);
  if (cb == nullptr || out == nullptr) XTR_RETURN(xecSTOP_ALL);
  *out = nullptr;
  const std::string path = extentPath(number);
  const bool archived = isArchived(cb);
  u32 rc = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    rc = vklpgole(cb, out, number, readOnly);
    if (rc == 0) {
      if (attempt == 2) {
        // Back from the archive: deleted again when it is closed.
        (*out)->Header.Flags |= vklpXHDR_RETRIEVED;
        if (!readOnly) rc = vklpgulf(&(*out)->Header, &(*out)->File);
      }
      break;
    }
    if (rc == hrcE_VKLP_BADLOG) {
      if (archived) {
        // The archive holds a good copy: make room for it.
        if (vklodelete(path.c_str()) == 0) vklpSyncDirectory(path.c_str());
        rc = attempt == 1 ? hrcE_VKLO_FNEX : hrcE_VKLP_EXT_BAD_FORMAT;
      } else {
        rc = hrcE_VKLP_EXT_BAD_FORMAT;
      }
    }
    if (rc != hrcE_VKLO_FNEX || !archived || attempt != 1) break;
    vklpQueueSet& q = vklpOwnQueues();
    u32 queued = 0;
    rc = vkloqque(&q.Archive, &queued);
    if (rc != 0) break;
    if (queued >= kRetrieveQueueLimit) {
      cb->RetrievalResult = kRetrievalQueueFull;
      XTR_RETURN(hrcE_VKLO_FNEX);
    }
    vklpArchiveMessage m;
    buildArchiveRequest(vklpMSG_RETRIEVE, number, &m);
    rc = vklowque(&q.Archive, asMessage(&m), vkloMAX_PRIORITY);
    if (rc != 0) break;
    // Outside the recovery scan the extent is on its way back and the
    // reader tries again later.
    if (!(cb->Flags & vklpCB_RECOVERY_SCAN)) XTR_RETURN(hrcE_VKLO_FNEX);
    m.Size = vklpARCHIVE_TEXT;
    rc = vklorque2(&q.Reply, asMessage(&m), vkloRQ_BY_PRIORITY, -1);
    if (rc != 0) break;
    if (m.Type != vklpMSG_RETRIEVE) {
      vklperr(fn11::hpiOpenExtent, 200, xecSTOP_ALL);
      XTR_RETURN(xecSTOP_ALL);
    }
    if (m.Result != 0) cb->RetrievalResult = m.Result;
  }
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  if (*out != nullptr) {
    vklpgcle(cb, *out);
    *out = nullptr;
  }
  if (vklz_krcbp != nullptr) hosDisplayMessage(vklz_krcbp, hrcE_VKLP_EXT_CANT_OPEN, path.c_str(), "");
  XTR_RETURN(hrcE_VKLP_BADLOG);
}

VKL_INTERNAL u32 hpiCloseExtent(VKLPDBCB* cb, vklpExtentHandle* extent) {
  XTR_FUNCTION(fn11::hpiCloseExtent);
  if (extent == nullptr) XTR_RETURN(0);
  const bool retrieved = (extent->Header.Flags & vklpXHDR_RETRIEVED) != 0;
  const std::string path = cb != nullptr ? extentPath(extent->Header.Number) : "";
  u32 rc = vklpgcle(cb, extent);
  if (retrieved && cb != nullptr) {
    u32 deleted = vklodelete(path.c_str());
    if (deleted == 0) deleted = vklpSyncDirectory(path.c_str());
    if (rc == 0) rc = deleted;
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgafs(VKLPDBCB* cb, u32 pages) {
  XTR_FUNCTION(fn11::vklpgafs);
  u32 added = pages * vklpPAGE_DATA;
  // The first extent of a log has one page less of usable data.
  if (cb->Capacity == 0) added -= vklpPAGE_DATA;
  cb->Capacity += added;
  if (!isLinear(cb)) cb->Peak += added;
  cb->LogFull = 0;
  XTR_RETURN(added);
}

VKL_INTERNAL u32 Call_GIFL(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::Call_GIFL);
  HLFH& l = cb->Lfh;
  const u32 count = listCount(cb);
  if (count >= vklpMAX_EXTENTS) {
    XTR_RETURN(vklpDamaged(cb, fn11::Call_GIFL, "ExtentCount", count));
  }
  const u32 number = count == 0 ? l.OldestExtent
                     : isLinear(cb) ? nextNumber(l.Extents[count - 1])
                                    : count;
  vklpExtentHandle* e = nullptr;
  u32 rc = vklpgile(cb, &e);
  if (rc != 0) XTR_RETURN(rc);
  {
    const vklpExtentHandle* last = newest(cb);
    e->Header.Number = number;
    e->Header.Pages = l.ExtentPages;
    e->Header.PreviousIdentity = last == nullptr ? 0 : last->Header.Identity;
    e->Header.LogIdentity = l.LogIdentity;
    e->Header.FirstLsn = followingLsn(cb);
  }
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    if ((cb->ReportFlags & vklpREPORT_REMOVED_PENDING) && cb->RemovedLow == number) {
      if (cb->RemovedLow == cb->RemovedHigh) {
        cb->ReportFlags &= ~vklpREPORT_REMOVED_PENDING;
      } else {
        cb->RemovedLow = nextNumber(cb->RemovedLow);
      }
    }
  }
  std::string directory = vklpOwn().ActiveDirectory;
  rc = vklpgifl(cb, directory.data(), e, 0);
  if (rc == 0) rc = addToLog(cb, e);
  if (rc != 0) {
    vklpgcle(cb, e);
    XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgadf(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgadf);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  HLFH& l = cb->Lfh;
  if (!listFits(cb, fn11::vklpgadf)) XTR_RETURN(hrcE_VKLP_BADLOG);
  if (listCount(cb) >= vklpMAX_EXTENTS) {
    cb->LogFull = 1;
    XTR_RETURN(hrcE_VKLP_NOSPACE);
  }
  u32 rc;
  if (!isLinear(cb)) {
    rc = Call_GIFL(cb);
  } else if (!isArchived(cb)) {
    const u32 number = nextLinearNumber(cb);
    if (listCount(cb) == 0) cb->NextFormat = number;
    if (cb->NextFormat == vklpNONE) {
      vklperr(fn11::vklpgadf, 25, hrcE_VKLP_NOSPACE);
      vklperr(fn11::vklpgadf, 26, number);
      cb->NextFormat = number;
    }
    if (number == cb->NextFormat) {
      rc = Call_GIFL(cb);
    } else {
      // A formatted extent has been ordered: wait for it.
      rc = vklpgmrf(cb, 1);
      if (rc == hrcE_VKLO_QUE_NO_MSG) rc = Call_GIFL(cb);
    }
  } else {
    u32 archived = 0;
    rc = vklpgmrp(cb, &archived);
    if (rc == hrcE_VKLP_ABOVE_HEAD || rc == hrcE_VKLO_QUE_NO_MSG || rc == hrcE_VKLP_NO_RETRY) {
      rc = Call_GIFL(cb);
    } else if (rc == hrcE_VKLP_NOT_IN_ARRAY) {
      // Reuse the archived file of an extent that has left the log.
      vklpExtentHandle* e = nullptr;
      rc = hpiOpenExtent(cb, archived, 0, &e);
      if (rc == hrcE_VKLO_FNEX) {
        rc = Call_GIFL(cb);
      } else if (rc == 0) {
        const u32 number = nextLinearNumber(cb);
        u32 size = 0;
        const int fd = vklpDescriptor(&e->File);
        rc = fd >= 0 ? vkloseek(fd, 0, 2, &size)
                     : vklpDamaged(cb, fn11::vklpgadf, "Extent descriptor", e->File.Descriptor);
        e->Header.Flags = vklpXHDR_FORMATTED;
        e->Header.Number = number;
        e->Header.PreviousIdentity = l.NewestIdentity;
        if (rc == 0) rc = vklogmt(&e->Header.Identity);
        e->Header.FirstLsn = followingLsn(cb);
        if (rc == 0) rc = vklpgulf(&e->Header, &e->File);
        const u32 closed = vklpgcle(cb, e);
        if (rc == 0) rc = closed;
        const std::string from = extentPath(archived), to = extentPath(number);
        if (rc == 0 && size - vklpEXTENT_HEADER ==
                           static_cast<std::uint64_t>(l.ExtentPages) * vklpPAGE_SIZE) {
          rc = vklomove(from.c_str(), to.c_str());
          if (rc != 0) {
            vklodelete(to.c_str());
            rc = vklomove(from.c_str(), to.c_str());
          }
          if (rc == 0) rc = vklpSyncDirectory(to.c_str());
          if (rc == 0) rc = vklpgole(cb, &e, number, 0);
          if (rc == 0) {
            rc = addToLog(cb, e);
            if (rc != 0) vklpgcle(cb, e);
          }
        } else if (rc == 0) {
          vklodelete(from.c_str());
          vklpSyncDirectory(from.c_str());
          rc = Call_GIFL(cb);
        }
      }
    }
  }
  if (rc == 0) {
    cb->SnapshotPending = 1;
  } else {
    vklperr(fn11::vklpgadf, 0, rc);
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgmfm(VKLPDBCB* cb) {
  XTR_FUNCTION(fn11::vklpgmfm);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  const HLFH& l = cb->Lfh;
  if (listCount(cb) >= static_cast<u32>(l.Primary) + l.Secondary) XTR_RETURN(hrcE_VKLP_NOSPACE);
  vklpQueueSet& q = vklpOwnQueues();
  vklpFormatMessage m;
  memset(&m, 0, sizeof m);
  m.Size = vklpFORMAT_TEXT;
  m.Type = vklpMSG_FORMAT;
  vklpCopyText(m.ReplyQueue, q.ReplyName);
  m.Number = cb->NextFormat % vklpEXTENT_NUMBERS;
  m.Pages = l.ExtentPages;
  m.LogIdentity = l.LogIdentity;
  vklpCopyText(m.ActiveDirectory, vklpOwn().ActiveDirectory.c_str());
  const u32 rc = vklowque(&q.Format, asMessage(&m), 0);
  if (rc == 0) cb->NextFormat = nextNumber(cb->NextFormat);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 format_extent(VKLPDBCB* cb, vklpFormatMessage* request) {
  XTR_FUNCTION(fn11::format_extent);
  if (cb == nullptr || request == nullptr) XTR_RETURN(xecSTOP_ALL);
  // The request comes through a queue any process of the user may write
  // to: only extents of this log, in its own directory (as this program
  // knows it itself), are made.
  request->ActiveDirectory[sizeof request->ActiveDirectory - 1] = '\0';
  std::string directory = vklpOwn().ActiveDirectory;
  u32 rc = 0;
  if (strcmp(request->ActiveDirectory, directory.c_str()) != 0 ||
      request->Number >= vklpEXTENT_NUMBERS || request->Pages != cb->Lfh.ExtentPages ||
      request->LogIdentity != cb->Lfh.LogIdentity) {
    rc = hrcE_VKLO_INVALIDPARM;
    vklperr(fn11::format_extent, 111, rc);
  }
  if (rc == 0) {
    vklpExtentHandle e;
    memset(&e, 0, sizeof e);
    e.Header.Number = request->Number;
    e.Header.Pages = request->Pages;
    e.Header.LogIdentity = request->LogIdentity;
    rc = vklpgifl(cb, directory.data(), &e, 1);
  }
  if (rc == hrcE_VKLO_DISK && !(cb->ReportFlags & vklpREPORT_DISK_FULL_SHOWN)) {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    if (vklz_krcbp != nullptr) hosDisplayMessage(vklz_krcbp, hrcE_DISK_FULL, directory.c_str(), "");
    cb->ReportFlags |= vklpREPORT_DISK_FULL_SHOWN;
    vklperr(fn11::format_extent, 110, rc);
  }
  request->Result = rc;
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgmrf(VKLPDBCB* cb, u32 wait) {
  XTR_FUNCTION(fn11::vklpgmrf);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  HLFH& l = cb->Lfh;
  if (!listFits(cb, fn11::vklpgmrf)) XTR_RETURN(hrcE_VKLP_BADLOG);
  const u32 count = listCount(cb);
  const u32 expected = count == 0 ? l.ContinueNumber : nextNumber(l.Extents[count - 1]);
  const u32 lastAsked = (cb->NextFormat + vklpEXTENT_NUMBERS - 1) % vklpEXTENT_NUMBERS;
  vklpFormatMessage m;
  u32 rc = 0;
  for (bool first = true;; first = false) {
    m.Size = vklpFORMAT_TEXT;
    const u32 flags = vkloRQ_BY_PRIORITY | (wait && first ? 0 : vkloRQ_NO_WAIT);
    rc = vklorque2(&vklpOwnQueues().Reply, asMessage(&m), flags, -1);
    if (rc == hrcE_VKLO_QUE_NO_MSG) {
      if (wait) cb->NextFormat = expected;
      XTR_RETURN(rc);
    }
    if (rc != 0) {
      vklperr(fn11::vklpgmrf, 69, rc);
      XTR_RETURN(rc);
    }
    if (m.Type != vklpMSG_FORMAT) {
      vklperr(fn11::vklpgmrf, 70, xecSTOP_ALL);
      XTR_RETURN(xecSTOP_ALL);
    }
    if (m.Result == hrcE_VKLO_DISK) {
      if (m.Number == lastAsked) cb->NextFormat = expected;
      vklperr(fn11::vklpgmrf, 71, m.Result);
      XTR_RETURN(m.Result);
    }
    if (m.Result == 0) break;
  }
  if (m.Number != expected) {
    // Formatted ahead under another number: renumber it.
    LogExtentHeader x;
    vklpFileHandle h;
    vklpgixb(&h);
    const std::string from = extentPath(m.Number), to = extentPath(expected);
    rc = hpiOpenExtentFile(from.c_str(), &x, &h);
    if (rc == 0) {
      x.Number = expected;
      rc = vklpgulf(&x, &h);
      const u32 closed = vklpgclf(&h);
      if (rc == 0) rc = closed;
    }
    if (rc == 0) rc = vklomove(from.c_str(), to.c_str());
    if (rc == 0) rc = vklpSyncDirectory(to.c_str());
    if (rc != 0) {
      vklperr(fn11::vklpgmrf, 72, rc);
      XTR_RETURN(rc);
    }
  }
  vklpExtentHandle* e = nullptr;
  rc = vklpgole(cb, &e, expected, 0);
  if (rc != 0) {
    vklperr(fn11::vklpgmrf, 73, rc);
    XTR_RETURN(rc);
  }
  const vklpExtentHandle* last = newest(cb);
  e->Header.PreviousIdentity = last != nullptr ? last->Header.Identity : l.NewestIdentity;
  if (last != nullptr) {
    e->Header.FirstLsn = followingLsn(cb);
  } else {
    vklpdlsn(&l.Next, vklpPAGE_HEADER, &e->Header.FirstLsn);
  }
  rc = vklpgulf(&e->Header, &e->File);
  if (rc != 0) vklperr(fn11::vklpgmrf, 74, rc);
  if (rc == 0) rc = addToLog(cb, e);
  if (rc != 0) {
    vklpgcle(cb, e);
    XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklpgmar(VKLPDBCB* cb, u32 number) {
  XTR_FUNCTION(fn11::vklpgmar);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  HLFH& l = cb->Lfh;
  const std::string path = extentPath(number);
  vkloFindHandle* find = nullptr;
  vkloFindEntry entry;
  u32 count = 1;
  u32 rc = vklofindf(path.c_str(), &find, &entry, &count);
  if (find != nullptr) vklofindclose(find);
  if (rc == hrcE_VKLO_EOF || rc == hrcE_VKLO_FNEX || rc == hrcE_VKLO_PATH) {
    // Archived and removed already.
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    passArchived(l, number);
    XTR_RETURN(0);
  }
  if (rc != 0) XTR_RETURN(rc);
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    if (l.ArchiveFirst == vklpNONE) l.ArchiveFirst = number;
    l.ArchiveLast = number;
  }
  vklpQueueSet& q = vklpOwnQueues();
  u32 queued = 0;
  rc = vkloqque(&q.Archive, &queued);
  if (rc != 0) XTR_RETURN(rc);
  if (queued < kArchiveQueueLimit && !(l.Flags & vklpLFH_EXIT_FAILED) &&
      !(cb->Flags & (vklpCB_ARCHIVE_HOLD_A | vklpCB_ARCHIVE_HOLD_B | vklpCB_ARCHIVE_HOLD_C))) {
    vklpArchiveMessage m;
    buildArchiveRequest(vklpMSG_ARCHIVE, number, &m);
    rc = vklowque(&q.Archive, asMessage(&m), 0);
    if (rc == hrcE_VKLO_QUE_NOT_SENT) rc = 0;
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgmrp(VKLPDBCB* cb, u32* number) {
  XTR_FUNCTION(fn11::vklpgmrp);
  if (cb == nullptr || number == nullptr) XTR_RETURN(xecSTOP_ALL);
  vklpArchiveMessage m;
  m.Size = vklpARCHIVE_TEXT;
  u32 rc = vklorque2(&vklpOwnQueues().Reply, asMessage(&m), vkloRQ_BY_PRIORITY | vkloRQ_NO_WAIT,
                     -1);
  if (rc != 0) XTR_RETURN(rc);
  if (m.Type != vklpMSG_ARCHIVE) XTR_RETURN(xecSTOP_ALL);
  *number = m.Number;
  if (m.Result != 0) XTR_RETURN(m.Result);
  HLFH& l = cb->Lfh;
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    passArchived(l, m.Number);
  }
  if (!listFits(cb, fn11::vklpgmrp)) XTR_RETURN(hrcE_VKLP_BADLOG);
  const u32 count = listCount(cb);
  for (u32 i = 0; i < count; ++i) {
    if (l.Extents[i] != m.Number) continue;
    vklpExtentHandle* old = vklpListed(cb, i);
    const u32 readOnly = old != nullptr && (old->File.Flags & vklpFH_READ_ONLY) ? 1 : 0;
    if (old != nullptr) vklpgcle(cb, old);
    vklpExtentHandle* e = nullptr;
    // The archived flag goes into the header; a read-only reopen follows.
    rc = vklpgole(cb, &e, m.Number, 0);
    if (rc == 0) {
      e->Header.Flags |= vklpXHDR_ARCHIVED;
      rc = vklpgulf(&e->Header, &e->File);
    }
    if (rc == 0 && readOnly) e->File.Flags |= vklpFH_READ_ONLY;
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    cb->Extents[i] = rc == 0 ? vklpHandleOf(e) : NULL_HSHMEMB;
    if (rc != 0) {
      if (e != nullptr) vklpgcle(cb, e);
      XTR_RETURN(rc);
    }
    XTR_RETURN(hrcE_VKLP_ABOVE_HEAD);
  }
  XTR_RETURN(hrcE_VKLP_NOT_IN_ARRAY);
}
