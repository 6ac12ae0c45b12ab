// The catalogue index file (aoi): qmanager/QVKMOBJCAT, one 128-byte entry
// per object, from which the catalogue is rebuilt in shared memory at
// start-up (lib/lqm/catalogue/catalogue-index.md has the format).
//
// The file's data-file address lives in the session area, so that every
// process uses the same file-control key; the header and segment headers
// are read into the caller's buffers on every use, since another process
// may have changed the file since.  An entry is written and forced before
// its slot is marked, so a crash between the two leaves the slot free and
// the entry ignored.  Writes are forced while no recovery log runs (before
// the log exists the file itself must be durable).  All use is under the
// catalogue lock.
#include <bit>
#include <cstdio>
#include <cstring>

#include "adh.h"
#include "aocint.h"
#include "gpi.h"
#include "xcsfault.h"

using namespace aoc;

// Headers, segment headers and entries go to and from the file as their bytes stand in memory,
// with no conversion, so a host of the other byte order would read each number reversed.
static_assert(std::endian::native == std::endian::little,
              "the index file's numbers are stored least significant byte first");

namespace {

constexpr u32 kHeaderSize = sizeof(AOIH);
constexpr u32 kVersion = 1;
constexpr char kCatalogue[] = "catalogue";

// Points into shared memory, which setAddress fills. The header and segment functions use it as
// they find it, so their callers must have run setAddress first.
ADHA* file() { return adhaOf(&session()->CatalogueFile); }

// The catalogue file's address in the session area.
xcsRC setAddress(ThreadData* td) {
  ADHA* a = file();
  char name[adhNAME_LEN] = {};
  // The name is built in a local buffer, so a failure here returns with the shared address still
  // as it was.
  const xcsRC rc = aouObtainRealName(td, "", 0, aocTYPE_CATALOGUE, 0, aocNO_UID, name,
                                     sizeof name);
  if (rc != 0) return rc;
  memset(a, 0, sizeof *a);
  memcpy(a->EyeCatcher, "ADHA", 4);
  a->Version = 1;
  snprintf(a->FileName, sizeof a->FileName, "%s", name);
  // The precision stops the copy after 128 bytes even if the location has no terminator among
  // them.
  snprintf(a->BaseDirectory, sizeof a->BaseDirectory, "%.128s", session()->DataLocation);
  // The catalogue file has no QID of its own, so a zero hash with aocNO_UID serves as its key,
  // where an object's file uses the object's QID.
  a->FileId[0] = 0;
  a->FileId[1] = aocNO_UID;
  a->QCell = NULL_HQC;
  return 0;
}

// Writes at an offset, forced while no recovery log runs.
xcsRC writeAt(ThreadData* td, u32 offset, const void* data, u32 length) {
  xcsRC rc = adhWrite(td, file(), 0, data, offset, length);
  // The test is made on each write: until the started flag is set, a write succeeds only if the
  // force after it does too.
  if (rc == 0 && (session()->StateFlags & asabSTATE_LOG_STARTED) == 0) rc = adhForce(td, file());
  return rc;
}

// Reads exactly length bytes; a file that ends early is damaged.
xcsRC readAt(ThreadData* td, u32 offset, void* data, u32 length) {
  const xcsRC rc = adhRead(td, file(), 0, data, offset, length, nullptr);
  return rc == arcE_PAST_EOF ? lrcE_OBJECT_DAMAGED : rc;
}

void qmgrName(char* out, u32 size) {
  snprintf(out, size, "%s", labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrNameString : "");
}

// The codes of an add, remove or slot allocation, as their callers take
// them: damage and file errors are reported to the operator.
xcsRC indexResult(ThreadData* td, fn03::Row fn, xcsRC rc, const LQH* e = nullptr) {
  // Lack of space and the codes that passes() accepts are the caller's to deal with, so they go
  // back with no operator message.
  if (rc == 0 || rc == lrcE_Q_SPACE_NOT_AVAILABLE || passes(rc)) return rc;
  if (rc == lrcE_OBJECT_DAMAGED || rc == arcE_FILE_ERROR) {
    char name[64];
    qmgrName(name, sizeof name);
    damageMessage(td, name, kCatalogue);
    return rc;
  }
  return unexpected(fn, 9, rc, e);
}

// All queue kinds share the letter Q here, and queueLetter tells them apart. Zero means the type
// has no place in the index, which aoiQHandleToEntry refuses.
char typeLetter(u32 type) {
  switch (aocClass(type)) {
    case aocTYPE_ANY_QUEUE: return 'Q';
    case aocTYPE_PROCESS: return 'P';
    case aocTYPE_QMGR: return 'M';
    case aocTYPE_SCRATCHPAD: return 'S';
    case aocTYPE_NAMELIST: return 'N';
    default: return 0;
  }
}

char queueLetter(const LQH* e) {
  switch (e->ObjType) {
    case aocTYPE_LOCAL_QUEUE: {
      // The pooled flag is tested before the definition type, so a pooled queue of definition type
      // 2 is stored as G and not as U. aoiEntryToQHandle turns the letter back into flags, so the
      // two must change together.
      if ((e->Detail.Flags & aocFLAG_POOLED) != 0) return 'G';
      const u32 def = aocAttrWord(e->Attributes, aocATTR_Q_DEFINITION_TYPE);
      return def == 2 ? 'U' : def == 3 ? 'T' : 'L';
    }
    case aocTYPE_REMOTE_QUEUE: return 'R';
    case aocTYPE_ALIAS_QUEUE: return 'A';
    case aocTYPE_MODEL_QUEUE: return 'M';
    default: return 0;
  }
}

// A file name from the index becomes a path: it must end inside its
// 60 bytes, stay under the type's directory and climb nowhere.
bool safeRealName(const char* name, const char* directory) {
  const size_t n = strnlen(name, sizeof(AOIE::RealName));
  const size_t d = strlen(directory);
  // A length equal to the field's size means there is no terminator, and this must be ruled out
  // before strstr runs below. At least one character must follow the slash: for "queues" d is 6,
  // so "queues/" (7) is refused and "queues/A" (8) goes on.
  if (n == sizeof(AOIE::RealName) || n <= d + 1 || strncmp(name, directory, d) != 0 ||
      name[d] != '/')
    return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x21 || c > 0x7E) return false;
  }
  // Two dots are refused only as a whole path component: "queues/../x" fails, while "queues/A..B"
  // passes. Stepping one character at a time also checks overlapping pairs in a run of dots.
  for (const char* p = name; (p = strstr(p, "..")) != nullptr; ++p) {
    if ((p == name || p[-1] == '/') && (p[2] == '/' || p[2] == '\0')) return false;
  }
  return true;
}

xcsRC damagedEntry(fn03::Row fn, const char* what, const void* data, u32 length) {
  record(fn, 3, lrcE_OBJECT_DAMAGED, nullptr, what, data, length);
  return lrcE_OBJECT_DAMAGED;
}

// Loads segment s, first creating it (and any missing before it).
xcsRC loadOrCreate(ThreadData* td, u32 s, AOIS* seg) {
  xcsRC rc = aoiLoadSegment(td, s, seg);
  // aoiLoadSegment gives this code for a number at or past the header's segment count, so here it
  // means "not there yet". The new segment is then read back to fill the caller's buffer.
  if (rc == arcE_BAD_PARAMETER) {
    rc = aoiCreateSegment(td, s);
    if (rc == 0) rc = aoiLoadSegment(td, s, seg);
  }
  return rc;
}

}  // namespace

XCS_API xcsRC aoiLoadHeader(ThreadData* td, AOIH* header) {
  XTR_FUNCTION(fn03::aoiLoadHeader);
  xcsRC rc = readAt(td, 0, header, kHeaderSize);
  // A file of another kind or version is treated as damaged before any caller relies on its
  // counters or segment count.
  if (rc == 0 && (memcmp(header->EyeCatcher, "AOIX", 4) != 0 || header->Version != kVersion))
    rc = lrcE_OBJECT_DAMAGED;
  if (rc != 0 && rc != arcE_FILE_ERROR && !passes(rc)) {
    record(fn03::aoiLoadHeader, 1, rc, nullptr, "Catalogue Handle", file(), sizeof(ADHA));
  }
  XTR_RETURN(rc);
}

// The whole header is replaced, so a caller changing one field must start from a freshly loaded
// copy or it will undo other updates.
XCS_API xcsRC aoiWriteHeader(ThreadData* td, const AOIH* header) {
  XTR_FUNCTION(fn03::aoiWriteHeader);
  XTR_RETURN(writeAt(td, 0, header, kHeaderSize));
}

XCS_API xcsRC aoiCreateSegment(ThreadData* td, u32 number) {
  XTR_FUNCTION(fn03::aoiCreateSegment);
  AOIH h;
  xcsRC rc = aoiLoadHeader(td, &h);
  // A segment that already exists is left alone and the answer is 0, so asking twice does not wipe
  // its slot marks.
  if (rc != 0 || number < h.Segments) XTR_RETURN(rc);
  // Fills any gap up to the number asked for: with 2 segments and number 4, it writes segments 2,
  // 3 and 4, each with all slots free, and the count becomes 5.
  for (u32 s = h.Segments; rc == 0 && s <= number; ++s) {
    AOIS seg{};
    seg.Number = s;
    rc = writeAt(td, aoiSegmentOffset(s), &seg, sizeof seg);
  }
  if (rc != 0) XTR_RETURN(rc);
  // The count is raised after the segment headers are written. If one of those writes fails, the
  // old count stands and a later call writes the same segments again.
  h.Segments = number + 1;
  XTR_RETURN(aoiWriteHeader(td, &h));
}

XCS_API xcsRC aoiLoadSegment(ThreadData* td, u32 number, AOIS* segment) {
  XTR_FUNCTION(fn03::aoiLoadSegment);
  AOIH h;
  xcsRC rc = aoiLoadHeader(td, &h);
  if (rc != 0) XTR_RETURN(rc);
  // Callers that walk the segments take this code as the end of the index, and loadOrCreate takes
  // it as a request to create, so it must not be used for other failures.
  if (number >= h.Segments) XTR_RETURN(arcE_BAD_PARAMETER);
  rc = readAt(td, aoiSegmentOffset(number), segment, sizeof *segment);
  // Each segment header carries its own number, so one read from the wrong place or overwritten is
  // caught here.
  if (rc == 0 && segment->Number != number) {
    XTR_RETURN(damagedEntry(fn03::aoiLoadSegment, "Segment header", segment, 16));
  }
  XTR_RETURN(rc);
}

// The place in the file comes from the segment's own number, so the buffer should be one that
// aoiLoadSegment filled.
XCS_API xcsRC aoiWriteSegment(ThreadData* td, const AOIS* segment) {
  XTR_FUNCTION(fn03::aoiWriteSegment);
  XTR_RETURN(writeAt(td, aoiSegmentOffset(segment->Number), segment, sizeof *segment));
}

XCS_API xcsRC aoiCreateIndex(ThreadData* td, const void* creatorContext) {
  XTR_FUNCTION(fn03::aoiCreateIndex);
  xcsRC rc = setAddress(td);
  if (rc == 0) rc = adhCreate(td, file(), adhCREATE_REPLACE, 0);
  if (rc != 0) {
    if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE || passes(rc)) XTR_RETURN(rc);
    XTR_RETURN(unexpected(fn03::aoiCreateIndex, 1, rc));
  }
  // The zeroed header has no segments and all UID counters at 0. It must be on file before
  // aoiCreateSegment, which loads it to find the count.
  AOIH h{};
  memcpy(h.EyeCatcher, "AOIX", 4);
  h.Version = kVersion;
  rc = aoiWriteHeader(td, &h);
  if (rc == 0) rc = aoiCreateSegment(td, 0);
  if (rc == 0) {
    ZED zed{};
    memcpy(zed.EyeCatcher, "ZED ", 4);
    zed.Version = 1;
    // The name is used in place and the security id is copied from byte 12 of the same buffer, so
    // the caller's context must reach at least that far plus the id's size.
    zed.EntityName = static_cast<const char*>(creatorContext);
    memcpy(zed.SecurityId, static_cast<const u8*>(creatorContext) + 12, sizeof zed.SecurityId);
    rc = gpiSetInitAuthority(td, nullptr, &zed, 1, labpSessionAnchor->QMgrName,
                             aocTYPE_CATALOGUE);
  }
  if (rc == 0) {
    adhClose(td, file(), 0);
    XTR_RETURN(0);
  }
  // A half-made index is removed, and the code returned is still that of the step that failed, not
  // that of the delete.
  aoiDeleteIndex(td);
  if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE || passes(rc)) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aoiCreateIndex, 2, rc));
}

XCS_API xcsRC aoiDeleteIndex(ThreadData* td) {
  XTR_FUNCTION(fn03::aoiDeleteIndex);
  // The result is not looked at, so the file is deleted even when there was no authority to
  // remove, as when aoiCreateIndex fails before setting it.
  gpiDeleteObjectAuthority(td, nullptr, labpSessionAnchor->QMgrName, aocTYPE_CATALOGUE);
  xcsRC rc = setAddress(td);
  if (rc == 0) rc = adhDelete(td, file());
  if (rc == 0 || rc == arcE_FILE_ERROR) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aoiDeleteIndex, 1, rc));
}

// Only the fields that apply are set and no terminator is written after the file name, so the
// caller must pass a zeroed entry, as aoiAddEntry does.
XCS_API xcsRC aoiQHandleToEntry(ThreadData*, const LQH* entry, AOIE* indexEntry) {
  XTR_FUNCTION(fn03::aoiQHandleToEntry);
  const char letter = typeLetter(entry->ObjType);
  // Objects that are not queues get 1 as a filler, so that the zero test below fails only for a
  // queue kind without a letter.
  const char q = aocClass(entry->ObjType) == aocTYPE_ANY_QUEUE ? queueLetter(entry) : 1;
  if (letter == 0 || q == 0 ||
      strnlen(entry->Detail.RealName, sizeof indexEntry->RealName) == sizeof indexEntry->RealName) {
    record(fn03::aoiQHandleToEntry, 1, arcE_BAD_PARAMETER, entry, "Incorrect object type in QHandle",
           &entry->ObjType, 4);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  indexEntry->Type = letter;
  if (entry->ObjType != aocTYPE_QMGR) memcpy(indexEntry->Name, entry->ObjName, aocNAME_LEN);
  indexEntry->Slot = entry->Detail.IndexSlot;
  indexEntry->Qid = entry->Detail.Qid;
  memcpy(indexEntry->RealName, entry->Detail.RealName,
         strnlen(entry->Detail.RealName, sizeof indexEntry->RealName));
  if (letter == 'Q') indexEntry->QueueLetter = q;
  XTR_RETURN(0);
}

// Rebuilds a shared-memory entry from its index entry. The type, queue letter and file name are
// all checked before anything is stored, so a damaged index entry leaves the target unchanged. Its
// two cells must already be allocated.
XCS_API xcsRC aoiEntryToQHandle(ThreadData* td, const AOIE* indexEntry, LQH* entry) {
  XTR_FUNCTION(fn03::aoiEntryToQHandle);
  const AOIE& ie = *indexEntry;
  u32 type = 0;
  u32 length = 0;
  // The index gives an object's type, name and file but not its attributes. Just their length is
  // set here, and the flag goes on every entry built.
  u32 flags = aocFLAG_DEF_TO_READ;
  const char* directory = nullptr;
  switch (ie.Type) {
    case 'M': type = aocTYPE_QMGR; length = aocATTR_QMGR; directory = "qmanager"; break;
    case 'N': type = aocTYPE_NAMELIST; length = aocATTR_NAMELIST; directory = "namelist"; break;
    case 'P': type = aocTYPE_PROCESS; length = aocATTR_PROCESS; directory = "procdef"; break;
    case 'S': type = aocTYPE_SCRATCHPAD; length = aocATTR_SCRATCHPAD; directory = "scratch"; break;
    case 'Q':
      directory = "queues";
      length = aocATTR_QUEUE;
      switch (ie.QueueLetter) {
        case 'L': type = aocTYPE_LOCAL_QUEUE; break;
        case 'U': type = aocTYPE_LOCAL_QUEUE; flags |= aocFLAG_GHOST_NAMED; break;
        case 'T': type = aocTYPE_LOCAL_QUEUE; flags |= aocFLAG_TEMPORARY; break;
        case 'G':
          type = aocTYPE_LOCAL_QUEUE;
          flags |= aocFLAG_GHOST_NAMED | aocFLAG_POOLED;
          break;
        case 'R': type = aocTYPE_REMOTE_QUEUE; length = aocATTR_REMOTE; break;
        case 'A': type = aocTYPE_ALIAS_QUEUE; length = aocATTR_ALIAS; break;
        case 'M': type = aocTYPE_MODEL_QUEUE; break;
        default:
          XTR_RETURN(damagedEntry(fn03::aoiEntryToQHandle, "Bad Q type in index entry",
                                  &ie.QueueLetter, 1));
      }
      break;
    default:
      record(fn03::aoiEntryToQHandle, 2, lrcE_OBJECT_DAMAGED, nullptr,
             "Bad object type in index entry", &ie.Type, 1);
      XTR_RETURN(damagedEntry(fn03::aoiEntryToQHandle, "Index entry - object data", &ie.Slot, 72));
  }
  if (!safeRealName(ie.RealName, directory)) {
    XTR_RETURN(damagedEntry(fn03::aoiEntryToQHandle, "Index entry - object data", &ie.Slot, 72));
  }
  u32 hash = 0;
  // The queue manager's name is not stored in its index entry, so its hash stays 0.
  if (type != aocTYPE_QMGR) aouHash(td, ie.Name, aocNAME_LEN, &hash);
  AOCS* current = zslCell<AOCS>(entry->Detail.CurrentCell);
  AOCS* original = zslCell<AOCS>(entry->Detail.OriginalCell);
  current->Hash = hash;
  // The QID's UID belongs to the current name only while that name still hashes to the QID's hash;
  // otherwise the current cell gets aocNO_UID. The original cell takes the QID as it is.
  current->Uid = hash == ie.Qid.Hash ? ie.Qid.Uid : aocNO_UID;
  original->Hash = ie.Qid.Hash;
  original->Uid = ie.Qid.Uid;
  AOCDetail& d = entry->Detail;
  memcpy(d.EyeCatcher, "LOCD", 4);
  d.Qid = ie.Qid;
  d.IndexSlot = ie.Slot;
  memset(d.RealName, 0, sizeof d.RealName);
  memcpy(d.RealName, ie.RealName, strnlen(ie.RealName, sizeof ie.RealName));
  // A dynamic queue named by QIDs: "queues/!!GHOST!<model hash>!<model uid>!...".
  const u32 mark = sizeof aocGHOST_MARK - 1;
  if (strncmp(d.RealName, "queues", 6) == 0 && strncmp(d.RealName + 7, aocGHOST_MARK, mark) == 0) {
    unsigned mh = 0, oh = 0;
    int mu = 0, ou = 0;
    // The first two values are enough to give the model's QID. Hashes are hexadecimal and UIDs
    // decimal: "1A!7!3C!9" after the mark gives hash 26 and UID 7.
    if (sscanf(d.RealName + 7 + mark, "%X!%d!%X!%d", &mh, &mu, &oh, &ou) >= 2) {
      d.ModelQid = QID{mh, static_cast<u32>(mu)};
    }
    flags |= aocFLAG_GHOST_NAMED;
  }
  d.Flags = flags;
  entry->ObjType = type;
  entry->AttrLength = length;
  entry->NameLength = aocNAME_LEN;
  memcpy(entry->ObjName, ie.Name, aocNAME_LEN);
  kpiInitLiveQ(entry->OwnHandle);
  entry->QueueBlock.Flags = 0;
  entry->OpenChange = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC aoiLoadIndex(ThreadData* td) {
  XTR_FUNCTION(fn03::aoiLoadIndex);
  xcsRC rc = setAddress(td);
  if (rc == 0) {
    rc = adhOpen(td, file());
    if (rc == arcE_OBJECT_MISSING || rc == arcE_LOCATION_INVALID) rc = arcE_CATALOGUE_NOT_FOUND;
  }
  AOIH h;
  if (rc == 0) rc = aoiLoadHeader(td, &h);
  if (rc == 0) {
    APAB* p = apiProcessArea();
    // Both tables resume from the stored counters, so a UID given out before the restart is not
    // given out again.
    for (u32 b = 0; b < aocBUCKETS; ++b) {
      p->CurrentTable[b].NextUid = h.NextUid[b];
      p->OriginalTable[b].NextUid = h.NextUid[b];
    }
  }
  for (u32 s = 0; rc == 0; ++s) {
    AOIS seg;
    rc = aoiLoadSegment(td, s, &seg);
    if (rc == arcE_BAD_PARAMETER) {
      rc = 0;
      break;
    }
    for (u32 i = 0; rc == 0 && i < aoiSLOTS; ++i) {
      // Other slots are skipped unread, which is how an entry written but not yet marked is
      // ignored.
      if (seg.Used[i] != 'I') continue;
      const u32 slot = s * aoiSLOTS + i;
      AOIE ie;
      rc = readAt(td, aoiEntryOffset(slot), &ie, sizeof ie);
      // An entry holds its own slot number, so one that sits in the wrong place is found before it
      // is used.
      if (rc == 0 && ie.Slot != slot) {
        rc = damagedEntry(fn03::aoiLoadIndex, "Index entry - object data", &ie.Slot, 72);
      }
      if (rc != 0) break;
      LQH* e = nullptr;
      rc = aotAllocateEntry(td, &e);
      if (rc != 0) break;
      if (ie.Type == 'N') rc = aotAllocateNames(td, e->Attributes);
      if (rc == 0) rc = aoiEntryToQHandle(td, &ie, e);
      if (rc == 0) rc = aotAddEntries(td, e, 0);
      // Only the entry in hand is given back. Those added from earlier slots stay in the tables,
      // and the error ends both loops.
      if (rc != 0) {
        if (ie.Type == 'N') aotDeallocateNames(td, e->Attributes);
        aotDeallocateEntry(td, e);
      }
    }
  }
  const xcsRC close = adhClose(td, file(), 0);
  // The worse of the two codes is kept, but the close is left out of account when the catalogue
  // was not found, since no file was opened.
  rc = zutWorse(rc, rc == arcE_CATALOGUE_NOT_FOUND ? 0 : close);
  if (rc == 0 || rc == lrcE_NOT_AUTHORIZED || passes(rc)) XTR_RETURN(rc);
  if (rc == arcE_FILE_ERROR || rc == lrcE_OBJECT_DAMAGED || rc == arcE_CATALOGUE_NOT_FOUND) {
    char name[64];
    qmgrName(name, sizeof name);
    damageMessage(td, name, kCatalogue);
    XTR_RETURN(rc);
  }
  XTR_RETURN(unexpected(fn03::aoiLoadIndex, 1, rc));
}

// Finds the first free slot but does not mark it; aoiEnsureEntry does that. Two calls with no add
// between them give the same slot, so the catalogue lock must be held until the entry is added.
// When every segment is full, loadOrCreate adds an empty one, which ends the search.
XCS_API xcsRC aoiAllocEntry(ThreadData* td, u32* slot) {
  XTR_FUNCTION(fn03::aoiAllocEntry);
  xcsRC rc = setAddress(td);
  for (u32 s = 0; rc == 0; ++s) {
    AOIS seg;
    rc = loadOrCreate(td, s, &seg);
    if (rc != 0) break;
    for (u32 i = 0; i < aoiSLOTS; ++i) {
      if (seg.Used[i] == 0) {
        *slot = s * aoiSLOTS + i;
        XTR_RETURN(0);
      }
    }
  }
  XTR_RETURN(indexResult(td, fn03::aoiAllocEntry, rc));
}

XCS_API xcsRC aoiEnsureEntry(ThreadData* td, const AOIE* indexEntry) {
  XTR_FUNCTION(fn03::aoiEnsureEntry);
  AOIH h;
  xcsRC rc = aoiLoadHeader(td, &h);
  if (rc != 0) XTR_RETURN(rc);
  // The counter of the QID's bucket stays above its UID; it never goes down.
  const u32 b = aocBucketOf(indexEntry->Qid.Hash);
  const u32 uid = indexEntry->Qid.Uid;
  // UID 7 moves a counter of 5 to 8 and leaves a counter of 9 alone. The header is written before
  // loadOrCreate, which may load it again to raise the segment count; writing this copy afterwards
  // would put the old count back.
  if (uid != aocNO_UID && h.NextUid[b] < uid + 1) {
    h.NextUid[b] = uid + 1;
    rc = aoiWriteHeader(td, &h);
    if (rc != 0) XTR_RETURN(rc);
  }
  const u32 slot = indexEntry->Slot;
  AOIS seg;
  rc = loadOrCreate(td, slot / aoiSLOTS, &seg);
  if (rc == 0) rc = writeAt(td, aoiEntryOffset(slot), indexEntry, sizeof *indexEntry);
  if (rc != 0) XTR_RETURN(rc);
  // The point between the two writes: the entry is on file but its slot is not yet marked.
  XCS_FAULT("aoiEnsureEntry.written");
  seg.Used[slot % aoiSLOTS] = 'I';
  XTR_RETURN(aoiWriteSegment(td, &seg));
}

XCS_API xcsRC aoiAddEntry(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aoiAddEntry);
  AOIE ie{};
  xcsRC rc = setAddress(td);
  if (rc == 0) rc = aoiQHandleToEntry(td, entry, &ie);
  if (rc == 0) rc = aoiEnsureEntry(td, &ie);
  adhClose(td, file(), 0);
  XTR_RETURN(indexResult(td, fn03::aoiAddEntry, rc, entry));
}

XCS_API xcsRC aoiRemoveEntry(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aoiRemoveEntry);
  const u32 slot = entry->Detail.IndexSlot;
  AOIS seg;
  xcsRC rc = setAddress(td);
  if (rc == 0) rc = aoiLoadSegment(td, slot / aoiSLOTS, &seg);
  if (rc == 0) {
    // Only the mark is cleared. The entry's bytes stay in the file until the slot is used again,
    // and the UID counter is not lowered.
    seg.Used[slot % aoiSLOTS] = 0;
    rc = aoiWriteSegment(td, &seg);
  }
  adhClose(td, file(), 0);
  XTR_RETURN(indexResult(td, fn03::aoiRemoveEntry, rc, entry));
}

// The caller's buffer is also the cursor: the next search starts after the slot of the entry it
// holds. The same buffer must come back unchanged on each call, with firstCall nonzero the first
// time.
XCS_API xcsRC aoiGetNextEntry(ThreadData* td, u32* firstCall, AOIE* indexEntry) {
  XTR_FUNCTION(fn03::aoiGetNextEntry);
  u32 next = 0;
  if (*firstCall != 0) {
    const xcsRC rc = setAddress(td);
    if (rc != 0) XTR_RETURN(rc);
  } else {
    next = indexEntry->Slot + 1;
  }
  *firstCall = 0;
  for (u32 s = next / aoiSLOTS;; ++s) {
    AOIS seg;
    const xcsRC rc = aoiLoadSegment(td, s, &seg);
    if (rc == arcE_BAD_PARAMETER) XTR_RETURN(arcW_END_OF_LIST);
    if (rc != 0) XTR_RETURN(rc);
    // The search starts part way into the first segment looked at and at slot 0 in those after it.
    // With next at aoiSLOTS + 3, it begins at slot 3 of segment 1.
    for (u32 i = s == next / aoiSLOTS ? next % aoiSLOTS : 0; i < aoiSLOTS; ++i) {
      if (seg.Used[i] == 'I') XTR_RETURN(readAt(td, aoiEntryOffset(s * aoiSLOTS + i), indexEntry,
                                                sizeof *indexEntry));
    }
  }
}
