// The log control file "ktlhlctl.lfh": creation of a new log directory,
// torn-write-proof reading (the good, newer of two slots; version 2 files
// migrated to version 3) and the alternating-slot update that extent
// headers use as well.
//
// Every update goes to the slot not written last, so a write torn by a
// crash damages only that slot and the other keeps the previous copy.
// Even sequences sit in slot 0 and odd ones in slot 1.  The format is in
// doc/log_files.md.
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "vklpcb.h"
#include "xcsfault.h"

namespace {

constexpr u32 kWorkArea = 633;

u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) |
         (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[3]) << 24);
}

// Seeks to the handle's current slot and reads; a short read is a success
// with the bytes read.
u32 SeekAndRead(vklpFileHandle* h, void* buffer, u32 length, u32* got) {
  XTR_FUNCTION(fn11::SeekAndRead);
  *got = 0;
  u32 position = 0;
  // The handle may lie in shared memory: only a file this process opened
  // is read, and only at one of the two slots.
  const int fd = vklpDescriptor(h);
  const u32 slot = h->CurrentSlot;
  u32 rc = fd < 0 || slot > 1 ? hrcE_VKLO_INVH
                              : vkloseek(fd, static_cast<i32>(vklpSLOT_SIZE * slot), 0, &position);
  if (rc != 0) {
    vklperr(fn11::vklpgolf, 11, rc);
    XTR_RETURN(rc);
  }
  rc = vkloread(fd, buffer, length, got);
  if (rc == hrcE_VKLO_EOF) rc = 0;
  if (rc != 0) vklperr(fn11::vklpgolf, 12, rc);
  XTR_RETURN(rc);
}

// Reads the copy in the handle's current slot and judges it.  With report
// set, a bad copy is written to a first-failure record.
u32 Check_LFH(vklpFileHandle* h, u16* sequence, u32* good, u16* version, u32 report) {
  XTR_FUNCTION(fn11::Check_LFH);
  *good = 0;
  *sequence = 0;
  *version = 0;
  u8 buffer[vklpLFH_V2_SIZE];
  u32 got = 0;
  u32 rc = SeekAndRead(h, buffer, sizeof(HLFH), &got);
  if (rc != 0) XTR_RETURN(rc);
  auto shortRead = [&](u32 probe) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bytes read", &got, sizeof got);
    vklperrDump(fn11::vklpgolf, probe, hrcE_VKLO_EOF, chain);
    return hrcE_VKLO_EOF;
  };
  if (got < 4) XTR_RETURN(shortRead(13));
  *version = le16(buffer + 2);
  if (*version == 3) {
    if (got < sizeof(HLFH)) XTR_RETURN(shortRead(14));
    HLFH record;
    memcpy(&record, buffer, sizeof record);
    *good = GoodLFHV3(&record, sequence);
  } else if (*version == 2) {
    rc = SeekAndRead(h, buffer, vklpLFH_V2_SIZE, &got);
    if (rc != 0) XTR_RETURN(rc);
    if (got < vklpLFH_V2_SIZE) XTR_RETURN(shortRead(15));
    *good = GoodLFHV2(buffer, sequence);
  }
  if (report != 0 && *good == 0) {
    DumpChain* chain = nullptr;
    const bool v2 = *version == 2;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, v2 ? "LFH v2" : "LFH", buffer,
                    static_cast<u16>(v2 ? vklpLFH_V2_SIZE : got));
    vklperrDump(fn11::vklpgolf, v2 ? 16 : 17, hrcE_VKLP_BADLOG, chain);
  }
  XTR_RETURN(0);
}

// Re-reads the chosen copy and hands it back as version 3.
u32 ReadAndMigrateLFH(vklpFileHandle* h, HLFH* record, u16 version) {
  XTR_FUNCTION(fn11::ReadAndMigrateLFH);
  u8 buffer[vklpLFH_V2_SIZE];
  u32 got = 0;
  if (version == 3) {
    const u32 rc = SeekAndRead(h, buffer, sizeof(HLFH), &got);
    if (rc != 0) XTR_RETURN(rc);
    if (got < sizeof(HLFH)) XTR_RETURN(hrcE_VKLO_EOF);
    memcpy(record, buffer, sizeof *record);
    XTR_RETURN(0);
  }
  if (version == 2) {
    const u32 rc = SeekAndRead(h, buffer, vklpLFH_V2_SIZE, &got);
    if (rc != 0) XTR_RETURN(rc);
    if (got < vklpLFH_V2_SIZE) XTR_RETURN(hrcE_VKLO_EOF);
    MigrateLFHV2ToV3(buffer, record);
    XTR_RETURN(0);
  }
  XTR_RETURN(xecSTOP_ALL);
}

// Writes a whole record at slot x 4096 of an open file.
u32 writeSlot(int fd, const HLFH& record, u32 slot) {
  u32 position = 0;
  u32 rc = vkloseek(fd, static_cast<i32>(slot * vklpSLOT_SIZE), 0, &position);
  u32 written = 0;
  if (rc == 0) rc = vklowrite(fd, &record, sizeof record, &written);
  return rc;
}

std::string join(const char* directory, const char* leaf) { return std::string(directory) + leaf; }

}  // namespace

VKL_INTERNAL u32 GoodLFHV3(const HLFH* r, u16* sequence) {
  *sequence = r->Sequence;
  return r->Sequence == r->SequenceCopy && memcmp(r->Eyecatcher, "HLFH", 4) == 0 ? 1 : 0;
}

VKL_INTERNAL u32 GoodLFHV2(const u8* r, u16* sequence) {
  *sequence = le16(r);
  return le16(r) == le16(r + 3480) && le16(r + 4) == 10 ? 1 : 0;
}

VKL_INTERNAL void MigrateLFHV2ToV3(const u8* v2, HLFH* r) {
  memset(r, 0, sizeof *r);
  r->Sequence = le16(v2);
  r->Version = 3;
  memcpy(r->Eyecatcher, "HLFH", 4);
  r->Primary = le16(v2 + 6);
  r->Secondary = le16(v2 + 8);
  r->ExtentPages = le16(v2 + 10);
  LSN* lsns[] = {&r->Base, &r->Next, &r->OldestTransaction, &r->Restart, &r->Head, &r->Last};
  for (int i = 0; i < 6; ++i) memcpy(lsns[i], v2 + 12 + 8 * i, sizeof(LSN));
  r->Flags = le16(v2 + 320);
  r->OldestExtent = le32(v2 + 324);
  r->NewestIdentity = le32(v2 + 328);
  r->LogIdentity = le32(v2 + 332);
  r->ArchiveFirst = le32(v2 + 340);
  r->ArchiveLast = le32(v2 + 344);
  r->ContinueNumber = le32(v2 + 348);
  // A damaged count must not carry entries past the list.
  const u32 count = le16(v2 + 368);
  r->ExtentCount = count < vklpMAX_EXTENTS ? count : vklpMAX_EXTENTS;
  for (u32 i = 0; i < r->ExtentCount; ++i) r->Extents[i] = le32(v2 + 372 + 48 * i);
  r->HeadPredecessor = le32(v2 + 3460);
  r->HeadMoveThreshold = le32(v2 + 3476);
  r->SequenceCopy = le16(v2 + 3480);
}

VKL_INTERNAL u32 vklpgolf(const char* path, HLFH* record, vklpFileHandle* h) {
  XTR_FUNCTION(fn11::vklpgolf);
  if (path == nullptr || record == nullptr || h == nullptr) XTR_RETURN(xecSTOP_ALL);
  const u32 mode = (h->Flags & vklpFH_READ_ONLY) ? vkloMODE_READ_EXISTING
                                                 : vkloMODE_UPDATE_EXISTING;
  int fd = -1;
  u32 rc = vkloopenp(path, mode, 0, &fd);
  if (rc == 1) rc = 0;
  if (rc != 0) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "File name", path,
                    static_cast<u16>(strnlen(path, 1024) + 1));
    vklperrDump(fn11::vklpgolf, 10, rc, chain);
    XTR_RETURN(rc == hrcE_VKLO_PATH ? hrcE_VKLP_BADLOG : rc);
  }
  h->Descriptor = fd;
  h->BaseSlot = 0;
  u16 seq[2] = {0, 0};
  u32 good[2] = {0, 0};
  u16 version[2] = {0, 0};
  for (u16 slot = 0; slot < 2 && rc == 0; ++slot) {
    h->CurrentSlot = slot;
    rc = Check_LFH(h, &seq[slot], &good[slot], &version[slot], 0);
  }
  if (rc == 0) {
    u16 chosen;
    if (good[0] && !good[1]) {
      chosen = 0;
    } else if (!good[0] && good[1]) {
      chosen = 1;
    } else if (good[0] && good[1]) {
      chosen = seq[1] == static_cast<u16>(seq[0] + 1) ? 1 : 0;
    } else {
      for (u16 slot = 0; slot < 2; ++slot) {
        h->CurrentSlot = slot;
        Check_LFH(h, &seq[slot], &good[slot], &version[slot], 1);
      }
      rc = hrcE_VKLP_BADLOG;
      chosen = 0;
    }
    if (rc == 0) {
      h->CurrentSlot = chosen;
      rc = ReadAndMigrateLFH(h, record, version[chosen]);
    }
  }
  if (rc != 0) {
    h->Descriptor = -1;
    vkloclose(fd);
  }
  XTR_RETURN(rc);
}

namespace {

// The two kinds of record a handle block writes: its length and the
// offset of its sequence copy are the control file's or an extent
// header's, and nothing else (the block may lie in shared memory).
bool knownRecord(u16 length, u16 copyOffset) {
  return (length == sizeof(HLFH) && copyOffset == offsetof(HLFH, SequenceCopy)) ||
         (length == sizeof(LogExtentHeader) &&
          copyOffset == offsetof(LogExtentHeader, SequenceCopy));
}

}  // namespace

VKL_INTERNAL u32 vklpgulf(void* record, vklpFileHandle* h) {
  XTR_FUNCTION(fn11::vklpgulf);
  if (record == nullptr || h == nullptr || (h->Flags & vklpFH_READ_ONLY)) {
    vklperr(fn11::vklpgulf, 87, xecSTOP_ALL);
    XTR_RETURN(xecSTOP_ALL);
  }
  // The handle block may lie in "HMEMSET": its words are read once and
  // must describe one of the two records, two slots of 4096 bytes from 0,
  // and a file this process opened; otherwise nothing is written.
  const u16 recordLength = h->RecordLength;
  const u16 copyOffset = h->SequenceCopyOffset;
  const u16 current = h->CurrentSlot;
  const int fd = vklpDescriptor(h);
  if (!knownRecord(recordLength, copyOffset) || h->SlotSize != vklpSLOT_SIZE ||
      h->BaseSlot != 0 || current > 1 || fd < 0) {
    const u32 word = fd < 0 ? static_cast<u32>(h->Descriptor) : recordLength;
    XTR_RETURN(vklpDamaged(vklpControlBlockOf(vklz_krcbp, 0), fn11::vklpgulf,
                           fd < 0 ? "File descriptor" : "File handle block", word));
  }
  u8* bytes = static_cast<u8*>(record);
  u16 sequence = le16(bytes);
  sequence = static_cast<u16>(sequence + 1);
  memcpy(bytes, &sequence, sizeof sequence);
  memcpy(bytes + copyOffset, &sequence, sizeof sequence);
  const u16 slot = current == 0 ? 1 : 0;
  h->CurrentSlot = slot;
  u32 position = 0;
  u32 rc = vkloseek(fd, static_cast<i32>(vklpSLOT_SIZE * slot), 0, &position);
  u32 probe = 88;
  if (rc == 0) {
    u32 length = recordLength;
    // Test builds: a crash in the middle of the write leaves the new
    // sequence at the front of the slot and the old copy behind it.
    if (XCS_FAULT("vklpgulf.torn") == XCS_FAULT_SHORT) length /= 2;
    u32 written = 0;
    rc = vklowrite(fd, bytes, length, &written);
    // An extent is open without synchronous writes (its page writer syncs
    // what must be on disk): its header is on disk before this returns, as
    // the control file's is through its descriptor.
    if (rc == 0 && written == recordLength && !(fcntl(fd, F_GETFL) & O_DSYNC) &&
        fdatasync(fd) != 0) {
      rc = vkloderr(fn11::vklpgulf, errno);
    }
    XCS_FAULT("vklpgulf.written");
    if (rc == 0 && written != recordLength) rc = hrcE_VKLO_DISK;
    probe = 89;
  }
  if (rc != 0) {
    vkloclose(fd);
    h->Descriptor = -1;
    vklperr(fn11::vklpgulf, probe, rc);
  }
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpgcdl(char* logPath, char* activeDirectory, LCFS* creation) {
  XTR_FUNCTION(fn11::vklpgcdl);
  if (logPath == nullptr || activeDirectory == nullptr || creation == nullptr ||
      vklz_krcbp == nullptr) {
    XTR_RETURN(xecSTOP_ALL);
  }
  size_t length = strlen(logPath);
  if (length == 0 || logPath[length - 1] != '/') {
    logPath[length++] = '/';
    logPath[length] = '\0';
  }
  u32 probe = 26;
  u32 rc;
  {
    std::string pattern = join(logPath, "*");
    vkloFindHandle* find = nullptr;
    vkloFindEntry entry;
    u32 count = 1;
    rc = vklofindf(pattern.c_str(), &find, &entry, &count);
    if (find != nullptr) vklofindclose(find);
    if (rc == hrcE_VKLO_EOF) rc = 0;
  }
  void* work = nullptr;
  bool madeFile = false, madeDirectory = false;
  int fd = -1;
  const std::string control = join(logPath, vklpCONTROL_FILE);
  const std::string active = join(logPath, vklpACTIVE_DIRECTORY);
  const std::string marker = active + "/" + vklpCREATION_MARKER;
  if (rc == 0) {
    probe = 27;
    rc = hosAllocateSharedMem(vklz_krcbp, kWorkArea, 0, &work);
  }
  HLFH* r = static_cast<HLFH*>(work);
  if (rc == 0) {
    memset(work, 0, kWorkArea);
    r->Version = 3;
    memcpy(r->Eyecatcher, "HLFH", 4);
    r->ArchiveFirst = r->ArchiveLast = r->ContinueNumber = vklpNONE;
    r->Flags = vklpLFH_CREATING;
    probe = 28;
    rc = vklogmt(&r->LogIdentity);
    creation->CreationTime = r->LogIdentity;
  }
  if (rc == 0) {
    probe = 29;
    rc = vkloopenp(control.c_str(), vkloMODE_NEW_CONTROL_FILE, 0660, &fd);
    madeFile = rc == 0;
  }
  if (rc == 0) {
    probe = 30;
    rc = writeSlot(fd, *r, 0);
  }
  if (rc == 0) {
    probe = 31;
    r->Sequence = r->SequenceCopy = 1;
    rc = writeSlot(fd, *r, 1);
  }
  if (rc == 0) {
    probe = 32;
    rc = vklobufreset(fd);
  }
  if (rc == 0) {
    probe = 33;
    rc = vklpSyncDirectory(control.c_str());
  }
  if (rc == 0) {
    probe = 34;
    rc = vklomkdirp(active.c_str(), 0770);
    madeDirectory = rc == 0;
  }
  if (rc == 0) {
    probe = 35;
    int mfd = -1;
    rc = vkloopenp(marker.c_str(), vkloMODE_MARKER, 0660, &mfd);
    if (rc == 1) rc = 0;
    if (rc == 0) {
      u32 written = 0;
      rc = vklowrite(mfd, "M", 1, &written);
      const u32 closed = vkloclose(mfd);
      if (rc == 0) rc = closed;
    }
    if (rc == 0) rc = vklpSyncDirectory(marker.c_str());
    if (rc == 0) rc = vklpSyncDirectory(active.c_str());
  }
  if (rc == 0) {
    strcpy(activeDirectory, (active + "/").c_str());
    r->Base = creation->StartLsn;
    probe = 40;
    rc = vklpgidl(nullptr, activeDirectory, creation, &r->Base, &r->NewestIdentity);
    const u32 deleted = vklodelete(marker.c_str());
    const u32 synced = deleted == 0 ? vklpSyncDirectory(marker.c_str()) : 0;
    if (deleted != 0 || synced != 0) {
      if (rc != 0) vklperr(fn11::vklpgcdl, 40, rc);
      rc = deleted != 0 ? deleted : synced;
      probe = 41;
    }
  }
  if (rc == 0) {
    r->Primary = creation->Primary;
    r->Secondary = creation->Secondary;
    r->ExtentPages = creation->ExtentPages;
    r->ExtentCount = creation->Primary;
    r->OldestExtent = 0;
    r->HeadMoveThreshold = static_cast<u32>(
        static_cast<std::uint64_t>(creation->ExtentPages) * creation->ExtentUsagePercent * 4096 /
        100);
    vklpalsn(&r->Base, vklpPAGE_HEADER, &r->Next);
    r->OldestTransaction = vklpMakeLsn(0);
    r->Restart = r->Head = r->Last = r->Next;
    r->Flags = vklpLFH_WRITE_FIRST;
    if (creation->Kind & vklpKIND_LINEAR) r->Flags |= vklpLFH_LINEAR;
    if (creation->Kind & vklpKIND_ARCHIVED) r->Flags |= vklpLFH_ARCHIVED;
    for (u32 i = 0; i < creation->Primary && i < vklpMAX_EXTENTS; ++i) r->Extents[i] = i;
    probe = 42;
    r->Sequence = r->SequenceCopy = 2;
    rc = writeSlot(fd, *r, 0);
    if (rc == 0) {
      probe = 43;
      r->Sequence = r->SequenceCopy = 3;
      rc = writeSlot(fd, *r, 1);
    }
    if (rc == 0) {
      probe = 44;
      rc = vkloclose(fd);
      fd = -1;
    }
  }
  if (rc != 0) {
    if (rc != hrcE_VKLO_DISK && rc != hrcE_VKLO_PATH) vklperr(fn11::vklpgcdl, probe, rc);
    vklodelete(marker.c_str());
    if (madeDirectory) {
      vklormdir(active.c_str());
      vklpSyncDirectory(active.c_str());
    }
    if (fd >= 0) vkloclose(fd);
    if (madeFile) {
      vklodelete(control.c_str());
      vklpSyncDirectory(control.c_str());
    }
  }
  if (work != nullptr) hosFreeSharedMem(vklz_krcbp, work);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 vklpRefuseOversizedLog(const HLFH& record, fn11::Row function, u32 probe) {
  const u32 count = __atomic_load_n(&record.ExtentCount, __ATOMIC_RELAXED);
  if (count <= vklpMAX_EXTENTS) return 0;
  const std::string control = vklpOwnControlFile();
  const std::string limit = "The control file lists at most " + std::to_string(vklpMAX_EXTENTS) +
                            " extents; its extent count is " + std::to_string(count) +
                            ": the log is larger than it can describe";
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Control file", control.c_str(),
                  static_cast<u16>(control.size() + 1));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Extent limit", limit.c_str(),
                  static_cast<u16>(limit.size() + 1));
  xcsPDCR(function, probe, hrcE_VKLP_BADLOG,
          xcsMakeInserts(count, vklpMAX_EXTENTS, "extent count above the control file's limit",
                         control.c_str()),
          chain, 0);
  if (vklz_krcbp != nullptr) {
    hosDisplayMessage(vklz_krcbp, hrcE_VKLP_EXT_CANT_OPEN, control.c_str(), "");
  }
  return hrcE_VKLP_BADLOG;
}
