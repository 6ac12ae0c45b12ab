// The cluster cache and the channel status the controller rebuilds after
// the kernel has started, through its one kernel connection: the cache
// shell "KTLRFNCA", sized from the repository queue's messages and then
// filled from them, and the channel status restored from the channel
// synchronisation queue.  A missing queue is normal: the cache stays empty,
// no status is restored.
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "kpiint.h"
#include "rfi.h"
#include "rrx.h"
#include "xcsmem.h"
#include "xcsmutex.h"
#include "xcsshm.h"
#include "zxc.h"

// Rebuilds in-memory state by browsing queues, so the messages themselves stay where they are.
// zxcCreateRepositoryCache goes over its queue once to add up the message lengths, has
// zxcCreateCacheShell lay out the shared memory from that total, then hands the same open queue
// handle to zxcRestoreCache, which reads the messages again from the first. The shell has to come
// before the restore, which writes into its header and buffer. zxcRestoreChannelStatus works on
// the other queue and passes the finished cache on to the channel code. Both entry points go
// through the same open, browse and close helpers.
#define XRC(name, value) inline constexpr xcsRC name = value;
#include "names/rc_urc.def"
#undef XRC

namespace {

constexpr char kRepositoryQueue[] = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
constexpr char kSyncQueue[] = "SYSTEM.CHANNEL.SYNCQ";
// The three record names are padded with blanks to 24 characters because browse() copies a whole
// correlation id field from them. A shorter literal would no longer match and could be read past
// its end.
constexpr char kCheckpointRecord[] = "CACHE_CHECKPOINT_RECORD ";
constexpr char kObjectRecord[] = "CACHE_OBJECT_RECORD     ";
constexpr char kStatusRecord[] = "Channel Status Record   ";
constexpr u32 kCacheSetClass = 3;
constexpr u32 kRestoreBuffer = 100000;
constexpr u32 kStatusRecordLength = 460;
constexpr u32 kReasonUnknownObject = 2085;
constexpr u32 kReasonNoMessage = 2033;
constexpr u32 kReasonTruncated = 2079;
constexpr u32 kReasonTruncatedFailed = 2080;

// Leaves no terminating null: "ABC" in a field of 8 becomes "ABC" and five blanks, and a longer
// text is cut at the width.
void blank(char* field, size_t width, const char* text) {
  memset(field, ' ', width);
  memcpy(field, text, strnlen(text, width));
}

// The work area of a thread that does no channel work of its own: the
// queue manager's name (blank-padded), this thread, "@ipcc", no
// connection.
void prepareWork(RWRK* work, ZXEA* ea) {
  memset(work, 0, sizeof *work);
  memcpy(work->StrucId, "RWRK", 4);
  blank(work->QMgrName, sizeof work->QMgrName, "");
  // Copies only the name's own characters over the blanks laid down before, so no null byte ends
  // up in the field. labpSessionAnchor must be set by now.
  memcpy(work->QMgrName, labpSessionAnchor->QMgrName,
         strnlen(labpSessionAnchor->QMgrName, sizeof work->QMgrName));
  work->Thread = xihThreadBlock();
  work->Subpool = ea->IpccSubpool;
  work->Hconn = VKHC_UNUSABLE_HCONN;
}

// A queue opened for browsing: 0 with its handle, kReasonUnknownObject's
// code when the queue does not exist, else xecSTOP after a record.
constexpr xcsRC kMissing = 1;
// kMissing is a private result between this helper and its callers, which turn it into success
// before they return.
xcsRC openForBrowse(HQC connection, const char* name, HQC* object, fn34::Row function,
                    u32 probe) {
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_3;
  od.ObjectType = VKOT_Q;
  blank(od.ObjectName, sizeof od.ObjectName, name);
  blank(od.ObjectQMgrName, sizeof od.ObjectQMgrName, "");
  blank(od.DynamicQName, sizeof od.DynamicQName, "");
  blank(od.AlternateUserId, sizeof od.AlternateUserId, "");
  u32 flags = 0, count = 0, cc = 0, reason = 0;
  *object = NULL_HQC;
  kpiVKOPEN(&zxcProcess.Context, connection, 0, &od, nullptr, nullptr, VKOO_BROWSE, object, &flags,
            &count, &cc, &reason);
  // A warning counts as failure too: only a completion code of 0 gives the caller a handle to use.
  if (cc == 0) return 0;
  if (reason == kReasonUnknownObject) return kMissing;
  // A failure that arrives without a reason is still reported, under a general code, so that no
  // record carries 0.
  zxcReport(reason != 0 ? reason : xecF_E_UNEXPECTED_RC, function, probe);
  return xecSTOP;
}

xcsRC closeQueue(HQC connection, HQC* object, fn34::Row function, u32 probe) {
  u32 count = 0, cc = 0, reason = 0;
  kpiVKCLOSE(&zxcProcess.Context, connection, object, 0, &count, &cc, &reason);
  if (cc == 0) return 0;
  zxcReport(reason != 0 ? reason : xecF_E_UNEXPECTED_RC, function, probe);
  return xecSTOP;
}

// One browse: the message's descriptor asked for with the correlation id
// (or none) and any message id; the reason, with the data length.
struct Browse {
  u32 Cc = 0;
  u32 Reason = 0;
  u32 DataLength = 0;
  u8 MsgId[24] = {};
};
// Descriptor and options are built afresh for each call. The message id returned by one browse
// therefore cannot become a selection for the next, which would otherwise find only that same
// message.
Browse browse(HQC connection, HQC object, u32 options, const char* correlId, u32 length,
              void* buffer) {
  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  VKMD* md = kqiHeaderDesc(header);
  memcpy(md->StrucId, "MD  ", 4);
  md->Version = VKMD_VERSION_2;
  VKGMO gmo{};
  memcpy(gmo.StrucId, "GMO ", 4);
  // MatchOptions belongs to version 2 of this structure. Without a correlation id it stays 0 and
  // every message qualifies.
  gmo.Version = VKGMO_VERSION_2;
  gmo.Options = static_cast<VKLONG>(options);
  if (correlId != nullptr) {
    gmo.MatchOptions = VKMO_MATCH_CORREL_ID;
    memcpy(md->CorrelId, correlId, sizeof md->CorrelId);
  }
  Browse b;
  u32 empty = 1;
  kpiVKGET(&zxcProcess.Context, connection, 0, object, header, &gmo, length, buffer,
           &b.DataLength, &empty, &b.Cc, &b.Reason);
  // The descriptor is local to this call, so the id is copied out for the caller to keep.
  memcpy(b.MsgId, md->MsgId, sizeof b.MsgId);
  return b;
}

}  // namespace

XCS_API xcsRC zxcCreateRepositoryCache(ZXEA* ea, HQC connection, void** cacheHandle) {
  XTR_FUNCTION(fn34::zxcCreateRepositoryCache);
  *cacheHandle = nullptr;
  RWRK work;
  prepareWork(&work, ea);
  HQC object = NULL_HQC;
  xcsRC rc = openForBrowse(connection, kRepositoryQueue, &object, fn34::zxcCreateRepositoryCache, 1);
  // Remembered apart from rc, which is reset for a missing queue and later changed: it decides
  // whether there is a handle to browse, restore from and close.
  const bool exists = rc == 0;
  if (rc == kMissing) rc = 0;
  rfiCacheShell* cache = nullptr;
  if (rc == 0) {
    u64 total = 0;
    if (exists) {
      for (;;) {
        // A zero-length buffer with truncation accepted moves past each message without fetching
        // its data, while DataLength still gives the full length. Messages of 300 and 500 bytes
        // make a total of 800.
        const Browse b = browse(connection, object, VKGMO_BROWSE_NEXT | VKGMO_ACCEPT_TRUNCATED_MSG,
                                nullptr, 0, nullptr);
        // Truncation is the expected answer here. Any other reason, the end of the queue included,
        // ends the count with what has been added so far.
        if (b.Reason != 0 && b.Reason != kReasonTruncated) break;
        total += b.DataLength;
      }
    }
    static rfiCacheHeader image;  // one start-up at a time: the controller's main thread
    // The image is static and would otherwise keep the values of an earlier call.
    memset(&image, 0, sizeof image);
    const u32 type = zxcTuning(zxcTUNE_CLUSTER_CACHE_TYPE) != 0 ? rfiCACHE_DYNAMIC : rfiCACHE_STATIC;
    image.InitialSize = static_cast<u32>(rfiCacheSetSize(type, total));
    for (u32& s : image.HashSize) s = rfiHASH_SIZE;
    image.CacheType = type;
    XTR_PARMS("cache type(%u) total(%llu) size(%u)", type, static_cast<unsigned long long>(total),
              image.InitialSize);
    rc = zxcCreateCacheShell(ea, &work, &image, &cache);
    if (rc == 0 && exists) rc = zxcRestoreCache(ea, connection, object, &work, cache);
  }
  // The queue is closed after a failed build as well, and the close's own result is merged into
  // rc.
  if (exists) rc = zutWorse(rc, closeQueue(connection, &object, fn34::zxcCreateRepositoryCache, 2));
  // The handle goes to the caller even when the restore or the close failed, so a non-zero result
  // can come with a cache that exists.
  if (cache != nullptr) {
    rfiFreeMsgBuffer(&work, cache);
    *cacheHandle = cache;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcCreateCacheShell(ZXEA* ea, RWRK* work, const rfiCacheHeader* image,
                                  rfiCacheShell** cacheHandle) {
  XTR_FUNCTION(fn34::zxcCreateCacheShell);
  *cacheHandle = nullptr;
  void* p = nullptr;
  if (xcsGetMem(rfxCOMPONENT, fn34::zxcCreateCacheShell, sizeof(rfiCacheShell), 0, &p) != 0 ||
      p == nullptr) {
    XTR_RETURN(lrcE_STORAGE_NOT_AVAILABLE);
  }
  auto* cache = static_cast<rfiCacheShell*>(p);
  memset(cache, 0, sizeof *cache);
  cache->Set = NULL_HSHMEMS;
  const u32 size = image->InitialSize;
  const u64 hashBytes = u64{4} * rfiHASH_TABLES * rfiHASH_SIZE;
  HSHMEMB first{};
  // The size must hold at least the header and the hash tables, since both are written below
  // without a further check against it.
  xcsRC rc = size < sizeof(rfiCacheHeader) + hashBytes
                 ? xecF_E_INVALID_PARAMETER_VALUE
                 : xcsCreateSharedMemSet2(ea->IpccSubpool, rfiCACHE_SET_NAME, nullptr,
                                          kCacheSetClass, size, size,
                                          xcsSHM_MUTEX_OWNED | xcsSHM_GROWABLE, &cache->Set, &first,
                                          &cache->Mutex);
  if (rc == xecS_E_SET_EXISTS) {
    // A set left by an earlier run: reused, its contents written over.
    rc = xcsConnectSharedMem(ea->IpccSubpool, rfiCACHE_SET_NAME, kCacheSetClass, &cache->Set,
                             &first, &cache->Mutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (rc == 0) {
      // A newly created set comes with its mutex already owned; a reused one has to ask for it,
      // waiting without limit.
      rc = xcsRequestMutexSemFn(&cache->Mutex, -1);
      // The mutex is ours even if its last owner died. What that owner left half done does not
      // matter, as the contents are rewritten.
      if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
    }
  }
  // On either path rc 0 means the mutex is held; the flag is what makes the release further down
  // happen.
  if (rc == 0) cache->Flags |= rfiSHELL_MUTEX_HELD;
  auto* h = rc == 0 ? zslBlock<rfiCacheHeader>(first) : nullptr;
  // A leftover set may be of another size: the block is written only when
  // its segment, as the system keeps it, holds the whole size.
  struct shmid_ds segment{};
  if (h != nullptr && (shmctl(first.Shmid, IPC_STAT, &segment) != 0 ||
                       u64{first.Offset} + size > segment.shm_segsz)) {
    h = nullptr;
  }
  if (h == nullptr) {
    // An earlier failure keeps its own code; this one stands for a set that was reached but has no
    // usable block.
    if (rc == 0) rc = rrcE_REPOSITORY_ERROR;
  } else {
    memcpy(h, image, sizeof *h);
    memcpy(h->EyeCatcher, "RCAH", 4);
    u32 start = 0;
    for (u32 i = 0; i < rfiHASH_TABLES; ++i) {
      // Offsets count entries, not bytes: the first table starts at 0, the second at HashSize[0],
      // and so on. The total must agree with hashBytes, which allows four bytes for each entry.
      h->HashOffset[i] = start;
      start += h->HashSize[i];
    }
    memset(reinterpret_cast<u8*>(h) + sizeof *h, 0, hashBytes);
    h->BlocksInUse = 1;
    for (rfiBlockEntry& e : h->BlockTable) {
      e.Size = e.Used = 0;
      e.Block = NULL_HSHMEMB;
    }
    // The first block is the set's first segment, with the header and hash tables already counted
    // as used.
    h->BlockTable[0] = {size, static_cast<u32>(sizeof *h + hashBytes), first};
    cache->Header = h;
    if (getenv("BRALENDBG") != nullptr) h->Flags |= rfiHDR_DEBUG;
    // The controller's own registration, the first area of the cache.
    u32 link = 0;
    rc = rfiAllocCacheArea(work, cache, 1, sizeof(rfiRegistration), &link);
    if (rc == 0) {
      auto* r = reinterpret_cast<rfiRegistration*>(reinterpret_cast<u8*>(h) + link);
      memset(r, 0, sizeof *r);
      // Stays 0 if the query cannot supply the process id.
      i32 pid = 0;
      u16 length = sizeof pid;
      xcsQueryValueForSubpool(ea->IpccSubpool, 2, &pid, &length);
      r->ProcessId = static_cast<u32>(pid);
      r->EntrySize = rfiREG_ENTRY_SIZE;
      r->EntryCount = rfiREG_ENTRY_COUNT;
      r->Markers[0] = -3;
      r->Markers[1] = -2;
      r->Markers[2] = -1;
      // Put at the head of the chain. Links are offsets from the header rather than addresses, so
      // they hold wherever a process attaches the set.
      r->Next = h->RegistrationChain;
      h->RegistrationChain = link;
      cache->Registration = r;
    }
  }
  // Released before the failure path below, which disconnects the set and frees the shell holding
  // the mutex handle.
  if ((cache->Flags & rfiSHELL_MUTEX_HELD) != 0) {
    xcsReleaseMutexSemFn(&cache->Mutex);
    cache->Flags &= ~rfiSHELL_MUTEX_HELD;
  }
  if (rc != 0) {
    if (!xcsIsNullHSHMEMS(cache->Set)) xcsDisconnectSharedMem(cache->Set);
    xcsFreeMem(rfxCOMPONENT, cache);
    // A code not yet reported is replaced by the general repository error; one already reported
    // goes back unchanged.
    if (!zutAlreadyReported(rc)) rc = rrcE_REPOSITORY_ERROR;
    XTR_RETURN(rc);
  }
  *cacheHandle = cache;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcRestoreCache(ZXEA*, HQC connection, HQC object, RWRK* work,
                              rfiCacheShell* cache) {
  XTR_FUNCTION(fn34::zxcRestoreCache);
  rfiCacheHeader* h = cache->Header;
  h->Flags |= rfiHDR_RESTORING;
  xcsRC rc = rfiCheckMsgBuffer(work, cache, kRestoreBuffer);
  const bool debug = (h->Flags & rfiHDR_DEBUG) != 0;
  // The checkpoint messages, each a sequence of records led by their
  // 16-bit lengths; then, when all of those were read, the object
  // messages, one record each.
  u32 lastReason = 0;
  for (u32 pass = 0; rc == 0 && pass < 2; ++pass) {
    if (pass == 1 && lastReason != kReasonNoMessage) break;
    const char* correl = pass == 0 ? kCheckpointRecord : kObjectRecord;
    // Each pass starts again from the front, because the counting browse and the first pass have
    // both moved the cursor of this same handle.
    u32 options = VKGMO_BROWSE_FIRST;
    for (;;) {
      Browse b = browse(connection, object, options, correl, cache->BufferLength, cache->Buffer);
      // The message did not fit. The buffer grows to the length just reported and the browse is
      // repeated with options unchanged, so a first browse stays a first browse.
      if (b.Reason == kReasonTruncatedFailed && b.DataLength > cache->BufferLength) {
        rc = rfiCheckMsgBuffer(work, cache, b.DataLength);
        if (rc != 0) break;
        continue;
      }
      lastReason = b.Reason;
      if (b.Reason == kReasonNoMessage) break;
      if (b.Cc != 0) {
        rc = urcMS_VKGET_FAILED;
        break;
      }
      options = VKGMO_BROWSE_NEXT;
      memcpy(cache->MessageId, b.MsgId, sizeof cache->MessageId);
      const u32 length = b.DataLength < cache->BufferLength ? b.DataLength : cache->BufferLength;
      if (pass == 0) {
        if (debug) printf("VKGET Checkpoint\n");
        // With 30 bytes holding records of 12 and 18, at goes 0, 12, 30 and the loop ends, as no
        // two bytes are left for another length.
        for (u32 at = 0; rc == 0 && at + 2 <= length;) {
          u16 recordLength = 0;
          memcpy(&recordLength, cache->Buffer + at, 2);
          // A length under 2 could leave the loop standing still, and one beyond the remaining
          // bytes would lead past the message. Either drops the rest of this message and leaves rc
          // at 0.
          if (recordLength < 2 || recordLength > length - at) break;
          rc = rfiRestoreObject(work, cache, 1, cache->Buffer + at);
          at += recordLength;
        }
      } else {
        if (debug) printf("VKGET Object\n");
        ++cache->ObjectsRestored;
        rc = rfiRestoreObject(work, cache, 2, cache->Buffer);
      }
      if (debug) fflush(stdout);
      if (rc != 0) break;
    }
  }
  // Reached after a failed restore too, so rc and not the flag tells whether the records went in.
  h->Flags = (h->Flags & ~rfiHDR_RESTORING) | rfiHDR_RESTORED;
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcRestoreChannelStatus(ZXEA* ea, HQC connection, void* cacheHandle) {
  XTR_FUNCTION(fn34::zxcRestoreChannelStatus);
  RWRK work;
  prepareWork(&work, ea);
  HQC object = NULL_HQC;
  xcsRC rc = openForBrowse(connection, kSyncQueue, &object, fn34::zxcRestoreChannelStatus, 1);
  if (rc == kMissing) XTR_RETURN(xcsOK);
  if (rc != 0) XTR_RETURN(rc);
  u32 locked = 0;
  void* definitions = nullptr;
  // locked is filled here and handed back to rrxRestore_term, which runs even when this call
  // fails.
  rc = rrxRestore_init(&work, &locked);
  alignas(8) u8 record[kStatusRecordLength];
  while (rc == 0) {
    const Browse b = browse(connection, object, VKGMO_BROWSE_NEXT, kStatusRecord, sizeof record,
                            record);
    // The end of the queue shows up here as a non-zero code and leaves rc at 0, so running out of
    // records is success.
    if (b.Cc != 0) break;
    // definitions is carried from record to record and given up only in rrxRestore_term.
    rc = rrxRestoreOneChannelStatus(&work, record, b.DataLength, &definitions, cacheHandle);
  }
  rrxRestore_term(&work, locked, definitions);
  rc = zutWorse(rc, closeQueue(connection, &object, fn34::zxcRestoreChannelStatus, 2));
  XTR_RETURN(rc);
}
