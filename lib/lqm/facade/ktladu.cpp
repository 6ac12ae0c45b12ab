// The data-file layer's file-control table and path names (adu).
//
// A context keeps its open data files in one table of ADIF slots, private to
// its thread: grown five at a time up to 100, kept packed, each slot stamped
// with the table's use counter at its last lookup so that the least recently
// used one is closed when a 101st file is wanted.  The path functions build
// a file's operating-system name and make or remove the directories above
// it.  A slot whose descriptor is closed (-1: its open failed, or renumbering
// closed it) stays in the table until the next lookup of its file, which
// opens it again or, when the caller does not want it opened, gives it up.
#include <cstdio>
#include <cstring>
#include <string>

#include "adiint.h"

using namespace adi;

namespace {

constexpr u32 kGrowth = 5;
constexpr u32 kMaxSlots = 100;
constexpr u32 kTopBit = 0x80000000u;

void initSlot(ADIF* slot) {
  memset(slot, 0, sizeof *slot);
  memcpy(slot->EyeCatcher, "ADIF", 4);
  slot->FileDescriptor = -1;
  slot->Position = -1;
}

bool sameFile(const ADIF& slot, const ADHA& address) {
  return slot.FileId[0] == address.FileId[0] && slot.FileId[1] == address.FileId[1];
}

}  // namespace

// Stamps slot as the most recently used, renumbering the stamps first when
// the counter is exhausted.  The slot is marked newest before renumbering so
// that the renumbering keeps its file open.
void adi::stamp(ADUTablePair pair, ADIF* slot) {
  if (pair.Table->UseCounter == 0xFFFFFFFFu) {
    slot->Stamp = 0xFFFFFFFFu;
    aduResetUpdates(pair);
  }
  slot->Stamp = ++pair.Table->UseCounter;
}

namespace {

void sliceOf(const char* path, u32 n, std::string* out) {
  out->assign(strlen(path) + 1, '\0');
  aduSlicePath(path, n, 0, out->data());
  out->resize(strlen(out->c_str()));
}

// The slices of path that name the directories above its last component:
// from the first (1 for an absolute path, whose slice 0 is empty) to
// count - 1.
struct DirectoryRange {
  u32 First;
  u32 Last;  // inclusive; First > Last when there is none
};
DirectoryRange directoriesOf(const char* path) {
  u32 count = 0, prefix = 0;
  aduCountPathDirectories(path, &count, &prefix);
  if (count == 0) return DirectoryRange{1, 0};
  return DirectoryRange{path[0] == '/' ? 1u : 0u, count - 1};
}

}  // namespace

XCS_API xcsRC aduAllocFileCtl(ADUTablePair pair, ADIF** slot) {
  XTR_FUNCTION(fn01::aduAllocFileCtl);
  ADIFTable* t = pair.Table;
  *slot = nullptr;
  if (t->InUse >= t->Capacity) {
    bool grown = false;
    if (t->Capacity < kMaxSlots) {
      const u32 capacity = t->Capacity + kGrowth;
      void* p = t->Slots;
      const u32 bytes = capacity * static_cast<u32>(sizeof(ADIF));
      const xcsRC rc = p == nullptr ? xcsGetMem(fn01::aduAllocFileCtl, bytes, 0, &p)
                                    : xcsReallocMem(fn01::component, fn01::aduAllocFileCtl, bytes, 0, &p);
      if (rc == 0 && p != nullptr) {
        t->Slots = static_cast<ADIF*>(p);
        for (u32 i = t->Capacity; i < capacity; ++i) initSlot(&t->Slots[i]);
        t->Capacity = capacity;
        grown = true;
      }
    }
    if (!grown) {
      if (t->InUse == 0) {
        XMSA ins = xcsMakeInserts(t->Capacity, 0, "no file-control slot");
        xcsPDCRS(1, xecSTOP, &ins, t, static_cast<u32>(sizeof *t), nullptr);
        XTR_RETURN(xecSTOP);
      }
      ADIF* oldest = &t->Slots[0];
      for (u32 i = 1; i < t->InUse; ++i)
        if (t->Slots[i].Stamp < oldest->Stamp) oldest = &t->Slots[i];
      adiCloseFile(oldest);
      const xcsRC rc = aduReleaseFileCtl(pair, oldest);
      if (rc != 0) XTR_RETURN(rc);
    }
  }
  ADIF* s = &t->Slots[t->InUse++];
  initSlot(s);
  *slot = s;
  XTR_RETURN(0);
}

XCS_API xcsRC aduReleaseFileCtl(ADUTablePair pair, ADIF* slot) {
  XTR_FUNCTION(fn01::aduReleaseFileCtl);
  ADIFTable* t = pair.Table;
  if (t->Slots == nullptr || slot < t->Slots || slot >= t->Slots + t->InUse) {
    XMSA ins = xcsMakeInserts(t->InUse, 0, "file-control slot not in use");
    xcsPDCRS(1, xecSTOP, &ins, t, static_cast<u32>(sizeof *t), nullptr);
    XTR_RETURN(xecSTOP);
  }
  const u32 index = static_cast<u32>(slot - t->Slots);
  memmove(slot, slot + 1, (t->InUse - index - 1) * sizeof(ADIF));
  --t->InUse;
  initSlot(&t->Slots[t->InUse]);
  char text[32];
  snprintf(text, sizeof text, "Released slot %u", index);
  xtr_text(text);
  XTR_RETURN(0);
}

XCS_API xcsRC aduLocateFileCtl(ADUTablePair pair, const ADHA* address, u32 openIfMissing,
                               ADIF** slot) {
  XTR_FUNCTION(fn01::aduLocateFileCtl);
  ADIFTable* t = pair.Table;
  *slot = nullptr;
  ADIF* found = nullptr;
  for (u32 i = 0; i < t->InUse; ++i) {
    if (sameFile(t->Slots[i], *address)) {
      found = &t->Slots[i];
      break;
    }
  }
  if (found != nullptr && found->FileDescriptor < 0) {
    // Closed in place: opened again below, or given up.
    if (!openIfMissing) {
      aduReleaseFileCtl(pair, found);
      XTR_RETURN(arcE_OBJECT_MISSING);
    }
    found->Position = -1;
    const xcsRC rc = adiOpenFile(found, 0);
    if (rc != 0) XTR_RETURN(rc);
  } else if (found == nullptr) {
    if (!openIfMissing) XTR_RETURN(arcE_OBJECT_MISSING);
    xcsRC rc = aduAllocFileCtl(pair, &found);
    if (rc != 0) XTR_RETURN(rc);
    aduBuildOSName(address, found->OSName);
    found->Position = -1;
    found->FileId[0] = address->FileId[0];
    found->FileId[1] = address->FileId[1];
    rc = adiOpenFile(found, 0);
    if (rc != 0) XTR_RETURN(rc);  // the slot stays, closed
  }
  stamp(pair, found);
  *slot = found;
  XTR_RETURN(0);
}

XCS_API xcsRC aduResetUpdates(ADUTablePair pair) {
  XTR_FUNCTION(fn01::aduResetUpdates);
  ADIFTable* t = pair.Table;
  u32 highest = 0;
  for (u32 i = 0; i < t->InUse; ++i) {
    ADIF& s = t->Slots[i];
    if (s.Stamp & kTopBit) {
      s.Stamp -= 0x7FFFFFFFu;
      if (s.Stamp > highest) highest = s.Stamp;
    } else if (s.FileDescriptor >= 0) {
      adiCloseFile(&s);
    }
  }
  t->UseCounter = highest;
  XTR_RETURN(0);
}

XCS_API xcsRC aduDumpFileCtl(ADUTablePair pair) {
  const ADIFTable* t = pair.Table;
  xtr_text("Entering aduDumpFileCtl");
  char line[adiOS_NAME_LEN + 96];
  snprintf(line, sizeof line, "counter %u capacity %u in use %u", t->UseCounter, t->Capacity,
           t->InUse);
  xtr_text(line);
  for (u32 i = 0; i < t->InUse; ++i) {
    const ADIF& s = t->Slots[i];
    snprintf(line, sizeof line, "slot %u stamp %u fd %d position %lld id %08X%08X %s", i,
             s.Stamp, s.FileDescriptor, static_cast<long long>(s.Position), s.FileId[0],
             s.FileId[1], s.OSName);
    xtr_text(line);
  }
  xtr_text("Exiting aduDumpFileCtl");
  return 0;
}

XCS_API xcsRC aduBuildOSName(const ADHA* address, char* name) {
  XTR_FUNCTION(fn01::aduBuildOSName);
  const char* base = address->BaseDirectory;
  int baseLength = static_cast<int>(strnlen(base, sizeof address->BaseDirectory - 1));
  if (baseLength == 0 && adipGData != nullptr) {
    base = adipGData->DataLocation;
    baseLength = static_cast<int>(strnlen(base, sizeof adipGData->DataLocation - 1));
  }
  const int nameLength =
      static_cast<int>(strnlen(address->FileName, sizeof address->FileName - 1));
  snprintf(name, adiOS_NAME_LEN, "%.*s/%.*s", baseLength, base, nameLength, address->FileName);
  XTR_RETURN(0);
}

XCS_API xcsRC aduCountPathDirectories(const char* path, u32* count, u32* prefixLength) {
  XTR_FUNCTION(fn01::aduCountPathDirectories);
  u32 n = 0;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/') ++n;
  *count = n;
  *prefixLength = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC aduSlicePath(const char* path, u32 n, u32 prefixLength, char* buffer) {
  XTR_FUNCTION(fn01::aduSlicePath);
  const size_t length = strlen(path);
  size_t end = prefixLength < length ? prefixLength : length;
  u32 slashes = 0;
  for (; end < length; ++end) {
    if (path[end] == '/' && ++slashes == n + 1) break;
  }
  memcpy(buffer, path, end);
  buffer[end] = '\0';
  XTR_RETURN(0);
}

XCS_API xcsRC aduEnsurePath(const char* path) {
  XTR_FUNCTION(fn01::aduEnsurePath);
  const DirectoryRange r = directoriesOf(path);
  std::string dir;
  for (u32 i = r.First; i <= r.Last && r.First <= r.Last; ++i) {
    sliceOf(path, i, &dir);
    if (dir.empty() || adiCheckLocation(dir.c_str()) != arcE_LOCATION_INVALID) continue;
    const xcsRC rc = adiCreateDir(dir.c_str());
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aduDeletePath(const char* path) {
  XTR_FUNCTION(fn01::aduDeletePath);
  const DirectoryRange r = directoriesOf(path);
  std::string dir;
  for (u32 i = r.Last + 1; i > r.First && r.First <= r.Last; --i) {
    sliceOf(path, i - 1, &dir);
    if (dir.empty() || adiCheckLocation(dir.c_str()) != 0) continue;
    const xcsRC rc = adiDeleteDir(dir.c_str());
    if (rc == arcE_OBJECT_EXISTS) XTR_RETURN(0);  // it still holds something, and so do its parents
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0);
}
