// The data-file handle layer (adh): the kernel's data files by address.
//
// The queue layer and the catalogue name a file by its ADHA and never open
// it themselves: a read, write, resize or force finds the file in the
// calling thread's file-control table (ktladu.cpp) and opens it there when
// it is not open yet; create, open, close and delete keep the table in step.
// The layer's global block ADIG, in the data layer's catalogue set, holds
// the queue manager's data location, which relative addresses are under.
// ADIG can be rewritten by any process of the queue manager's group, so
// each process keeps its own data location (ownLocation): the one its
// caller gave adhSetLocation, or the queue manager's directory from its
// own subpool record; ADIG's copy is only compared with it.
// adhTranslateName turns an object name into its relative file name, or
// into a mangled name when the file system cannot hold the name.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "adiint.h"

using namespace adi;

XCS_DATA_DEF ADIG* adipGData = nullptr;

namespace {

constexpr u32 kMaxLocation = 127;
constexpr u32 kAdigOptions = xcsSHM_CLEAR | xcsSHM_MUTEX;
constexpr u16 kSelectorDirectory = 6;  // the subpool's queue manager directory

LSAB* anchor() { return labpSessionAnchor; }

// This process's data location, and the ADIG it belongs to: a process that
// attaches a later start's ADIG takes its location again.
struct OwnLocation {
  std::mutex Mutex;  // a leaf: held only to copy or replace the fields
  adi::Location Value;
  HSHMEMB Block = NULL_HSHMEMB;
};
OwnLocation& own() {
  static OwnLocation* o = new OwnLocation;  // never destroyed: threads may outlive statics
  return *o;
}

void setOwn(const char* path, HSUBPOOL subpool, HSHMEMB block) {
  OwnLocation& o = own();
  std::lock_guard<std::mutex> lock(o.Mutex);
  o.Value.Path = path;
  o.Value.Subpool = subpool;
  o.Block = block;
}

bool sameBlock(const HSHMEMB& a, const HSHMEMB& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The location of a process that did not set it itself: the queue
// manager's directory as its subpool was attached, held to the length a
// location may have; empty when the subpool cannot say.
std::string subpoolLocation(HSUBPOOL subpool) {
  char directory[4096];
  u16 length = sizeof directory;
  if (xcsQueryValueForSubpool(subpool, kSelectorDirectory, directory, &length) != 0) return {};
  directory[sizeof directory - 1] = '\0';
  const size_t n = strnlen(directory, sizeof directory);
  if (n == 0 || n > kMaxLocation || directory[0] != '/') return {};
  return std::string(directory, n);
}

// ADIG's copy against this process's own: a difference is reported (once
// per attachment) and changes nothing.
void compareShared(const ADIG* g, const std::string& mine) {
  const size_t n = strnlen(g->DataLocation, sizeof g->DataLocation);
  if (n == sizeof g->DataLocation || g->DataLocation[0] == ' ') return;  // not set yet
  if (mine == std::string(g->DataLocation, n)) return;
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "ADIG", g, sizeof *g);
  xcsPDCR(fn01::adhInitialise, 1, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(0, 0, mine.c_str(), "data location in ADIG differs"), chain, 0);
}

// A lower layer's code passed on by the data layer's rule: the codes every
// caller handles pass, storage codes become the storage and resource
// codes, anything else is recorded and becomes the unexpected error.
xcsRC passOn(fn01::Row fn, u32 probe, xcsRC rc) {
  switch (rc) {
    case 0: case xecSTOP: case xecSTOP_ALL: case krcE_STORAGE_NOT_AVAILABLE:
    case krcE_RESOURCE_PROBLEM: case krcE_UNEXPECTED_ERROR:
      return rc;
    default: break;
  }
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  switch (rc) {
    case xecS_E_NO_SEG: case xecS_E_NO_MEM: case xecS_E_NONE: return krcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND: return krcE_RESOURCE_PROBLEM;
    default: return krcE_UNEXPECTED_ERROR;
  }
}

// Takes a fresh slot for address with its name and identifier; an
// address the layer refuses takes none.
xcsRC newSlot(ADUTablePair pair, const ADHA* address, fn01::Row fn, ADIF** slot) {
  char name[adiOS_NAME_LEN];
  xcsRC rc = adi::osName(address, name, fn);
  if (rc != 0) return rc;
  rc = aduAllocFileCtl(pair, slot);
  if (rc != 0) return rc;
  memcpy((*slot)->OSName, name, sizeof name);
  (*slot)->Position = -1;
  (*slot)->FileId[0] = address->FileId[0];
  (*slot)->FileId[1] = address->FileId[1];
  return 0;
}

// Closes the file of address when this table has it open; a file that is
// not open counts as closed.
xcsRC closeIfOpen(ADUTablePair pair, const ADHA* address) {
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(pair, address, 0, &slot);
  if (rc == arcE_OBJECT_MISSING) return 0;
  if (rc != 0) return rc;
  rc = adiCloseFile(slot);
  if (rc != 0) return rc;
  return aduReleaseFileCtl(pair, slot);
}

// adhOpen: the slot of address's file, found open in the table or taken
// and opened; a failed open gives its slot back, with a first-failure
// record (function fn, probe 1) unless the session is recovering.
xcsRC openSlot(ADUTablePair pair, const ADHA* address, fn01::Row fn, ADIF** out) {
  *out = nullptr;
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(pair, address, 0, &slot);
  if (rc != arcE_OBJECT_MISSING) {
    if (rc == 0) *out = slot;
    return rc;
  }
  rc = newSlot(pair, address, fn, &slot);
  if (rc != 0) return rc;
  rc = adiOpenFile(slot, 0);
  if (rc != 0) {
    const LSAB* sa = anchor();
    if (sa == nullptr || sa->DataLayerMode != 1) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "pFileCtl->OSName", slot->OSName,
                      static_cast<u16>(strlen(slot->OSName) + 1));
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "pFileCtl", slot, sizeof *slot);
      xcsPDCR(fn, 1, rc, xcsMakeInserts(rc, 0, slot->OSName), chain, 0);
    }
    aduReleaseFileCtl(pair, slot);
    return rc;
  }
  stamp(pair, slot);
  *out = slot;
  return 0;
}

// The slot a transfer of address goes through: the one adhOpenSlot handed
// out earlier in the same call while it is still a slot of the table in
// use, open and holding address's file, else the table's look-up with
// open on demand, as a transfer by address alone does.
xcsRC transferSlot(ADUTablePair pair, const ADHA* address, ADIF* opened, ADIF** slot) {
  const ADIFTable* t = pair.Table;
  const auto at = reinterpret_cast<uintptr_t>(opened);
  const auto first = reinterpret_cast<uintptr_t>(t->Slots);
  if (opened != nullptr && t->Slots != nullptr && at >= first &&
      at < first + uintptr_t{t->InUse} * sizeof(ADIF) && (at - first) % sizeof(ADIF) == 0 &&
      opened->FileDescriptor >= 0 && opened->FileId[0] == address->FileId[0] &&
      opened->FileId[1] == address->FileId[1]) {
    *slot = opened;
    return 0;
  }
  return aduLocateFileCtl(pair, address, 1, slot);
}

// adhRead's transfer on the slot found: the length read is handed back
// only for a short-read-allowed read that succeeded or ended short.
xcsRC readOn(ADIF* slot, u32 flags, void* buffer, u32 position, u32 length, u32* lengthRead) {
  u32 got = 0;
  xcsRC rc = 0;
  if (length != 0) rc = adiReadFile(slot, flags, buffer, position, length, &got);
  if ((flags & adhSHORT_READ_OK) && (rc == 0 || rc == arcW_EOF_REACHED) && lengthRead != nullptr)
    *lengthRead = got;
  return rc;
}

// Appends text to out, keeping it within the 128 characters of a name.
void append(std::string* out, const char* text) {
  out->append(text, strnlen(text, adhNAME_LEN - 1));
}

}  // namespace

adi::Location adi::ownLocation() {
  OwnLocation& o = own();
  std::lock_guard<std::mutex> lock(o.Mutex);
  return o.Value;
}

std::string adhOwnLocation() { return adi::ownLocation().Path; }

XCS_API xcsRC adhStartup(KernelCallerContext*) {
  XTR_FUNCTION(fn01::adhStartup);
  LSAB* sa = anchor();
  if (sa == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  const HSHMEMS set = sa->DataLayerArea.CatalogueSet;
  HSHMEMB block{};
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(ADIG), kAdigOptions, &block, nullptr);
  void* p = nullptr;
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &p);
  if (rc != 0) XTR_RETURN(passOn(fn01::adhStartup, 1, rc));
  ADIG* g = static_cast<ADIG*>(p);
  memcpy(g->EyeCatcher, "ADIG", 4);
  g->Set = set;
  memset(g->DataLocation, ' ', sizeof g->DataLocation);
  sa->DataLayerArea.DataFileBlock = block;
  adipGData = g;
  XTR_RETURN(0);
}

XCS_API xcsRC adhShutdown(KernelCallerContext*) {
  XTR_FUNCTION(fn01::adhShutdown);
  LSAB* sa = anchor();
  if (sa == nullptr) XTR_RETURN(0);
  const HSHMEMB block = sa->DataLayerArea.DataFileBlock;
  void* p = nullptr;
  if (!xcsIsNullHSHMEMB(block) && xcsHSHMEMBtoPTRFn(&block, &p) == 0 && p != nullptr) {
    sa->DataLayerArea.DataFileBlock = NULL_HSHMEMB;
    ADIG* g = static_cast<ADIG*>(p);
    g->EyeCatcher[0] = '?';
    xcsFreeMemBlock(g->Set, block);  // nothing to do about a failure at the end
  }
  adipGData = nullptr;
  XTR_RETURN(0);
}

XCS_API xcsRC adhInitialise(KernelCallerContext* context) {
  XTR_FUNCTION(fn01::adhInitialise);
  void* p = nullptr;
  LSAB* sa = anchor();
  HSHMEMB block = NULL_HSHMEMB;
  if (sa != nullptr && !xcsIsNullHSHMEMB(sa->DataLayerArea.DataFileBlock)) {
    block = sa->DataLayerArea.DataFileBlock;
    xcsHSHMEMBtoPTRFn(&block, &p);
  }
  adipGData = static_cast<ADIG*>(p);
  apiThreadAnchor(context)->FileTable = ADIFTable{};
  if (adipGData != nullptr) {
    bool known = false;
    {
      OwnLocation& o = own();
      std::lock_guard<std::mutex> lock(o.Mutex);
      known = !o.Value.Path.empty() && sameBlock(o.Block, block);
    }
    if (!known) {
      // Another process started the layer: this one's location is the
      // queue manager's directory it attached its subpool for.
      const std::string mine = subpoolLocation(context->Subpool);
      setOwn(mine.c_str(), context->Subpool, block);
      if (!mine.empty()) compareShared(adipGData, mine);
    }
  }
  XTR_RETURN(0);
}

XCS_API xcsRC adhTerminate(KernelCallerContext* context) {
  XTR_FUNCTION(fn01::adhTerminate);
  const ADUTablePair pair = tablePair(context);
  ADIFTable* t = pair.Table;
  xcsRC rc = 0;
  while (t->InUse > 0) {
    ADIF* slot = &t->Slots[t->InUse - 1];
    adiCloseFile(slot);
    rc = aduReleaseFileCtl(pair, slot);
    if (rc != 0) break;
  }
  if (t->Capacity > 0 && t->InUse == 0) {
    xcsFreeMem(fn01::component, t->Slots);
    *t = ADIFTable{};
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC adhSetLocation(KernelCallerContext* context, const char* path) {
  XTR_FUNCTION(fn01::adhSetLocation);
  const size_t length = path == nullptr ? 0 : strnlen(path, kMaxLocation + 1);
  if (length == 0 || length > kMaxLocation) XTR_RETURN(arcE_BAD_PARAMETER);
  if (adipGData == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  const xcsRC rc = adiCheckLocation(path);
  if (rc != 0) XTR_RETURN(rc);
  memcpy(adipGData->DataLocation, path, length);
  adipGData->DataLocation[length] = '\0';
  const LSAB* sa = anchor();
  setOwn(std::string(path, length).c_str(),
         context != nullptr ? context->Subpool : xcsIC_NULL_SUBPOOL,
         sa != nullptr ? sa->DataLayerArea.DataFileBlock : NULL_HSHMEMB);
  XTR_RETURN(0);
}

XCS_API xcsRC adhCreate(KernelCallerContext* context, const ADHA* address, u32 mode, u32) {
  XTR_FUNCTION(fn01::adhCreate);
  const ADUTablePair pair = tablePair(context);
  xcsRC rc = closeIfOpen(pair, address);
  if (rc != 0) XTR_RETURN(rc);
  ADIF* slot = nullptr;
  rc = newSlot(pair, address, fn01::adhCreate, &slot);
  if (rc != 0) XTR_RETURN(rc);
  rc = adiCreateFile(slot, mode);
  if (rc == arcE_LOCATION_INVALID) {
    rc = aduEnsurePath(slot->OSName);
    if (rc == 0) rc = adiCreateFile(slot, mode);
  }
  if (rc == 0) stamp(pair, slot);
  else aduReleaseFileCtl(pair, slot);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhOpen(KernelCallerContext* context, const ADHA* address) {
  XTR_FUNCTION(fn01::adhOpen);
  ADIF* slot = nullptr;
  XTR_RETURN(openSlot(tablePair(context), address, fn01::adhOpen, &slot));
}

XCS_API xcsRC adhOpenSlot(KernelCallerContext* context, const ADHA* address, ADIF** slot) {
  XTR_FUNCTION(fn01::adhOpenSlot);
  XTR_RETURN(openSlot(tablePair(context), address, fn01::adhOpenSlot, slot));
}

XCS_API xcsRC adhQueryOpen(KernelCallerContext* context, const ADHA* address, u32* open) {
  XTR_FUNCTION(fn01::adhQueryOpen);
  ADIF* slot = nullptr;
  const xcsRC rc = aduLocateFileCtl(tablePair(context), address, 0, &slot);
  *open = rc == 0 ? 1 : 0;
  XTR_RETURN(rc == arcE_OBJECT_MISSING ? 0 : rc);
}

XCS_API xcsRC adhClose(KernelCallerContext* context, const ADHA* address, u32) {
  XTR_FUNCTION(fn01::adhClose);
  XTR_RETURN(closeIfOpen(tablePair(context), address));
}

XCS_API xcsRC adhDelete(KernelCallerContext* context, const ADHA* address) {
  XTR_FUNCTION(fn01::adhDelete);
  xcsRC rc = closeIfOpen(tablePair(context), address);
  if (rc != 0) XTR_RETURN(rc);
  char name[adiOS_NAME_LEN];
  rc = adi::osName(address, name, fn01::adhDelete);
  if (rc != 0) XTR_RETURN(rc);
  rc = adiDeleteFile(name);
  if (rc == 0) rc = aduDeletePath(name);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhRead(KernelCallerContext* context, const ADHA* address, u32 flags, void* buffer,
                      u32 position, u32 length, u32* lengthRead) {
  XTR_FUNCTION(fn01::adhRead);
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(tablePair(context), address, 1, &slot);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(readOn(slot, flags, buffer, position, length, lengthRead));
}

XCS_API xcsRC adhReadSlot(KernelCallerContext* context, const ADHA* address, ADIF* opened,
                          u32 flags, void* buffer, u32 position, u32 length, u32* lengthRead) {
  XTR_FUNCTION(fn01::adhReadSlot);
  ADIF* slot = nullptr;
  xcsRC rc = transferSlot(tablePair(context), address, opened, &slot);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(readOn(slot, flags, buffer, position, length, lengthRead));
}

XCS_API xcsRC adhWrite(KernelCallerContext* context, const ADHA* address, u32 flags,
                       const void* buffer, u32 position, u32 length) {
  XTR_FUNCTION(fn01::adhWrite);
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(tablePair(context), address, 1, &slot);
  if (rc == 0 && length != 0) rc = adiWriteFile(slot, flags, position, 1, &buffer, &length);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhWriteBuffers(KernelCallerContext* context, const ADHA* address, u32 flags,
                              u32 position, u32 count, const void* const* buffers,
                              const u32* lengths) {
  XTR_FUNCTION(fn01::adhWriteBuffers);
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(tablePair(context), address, 1, &slot);
  if (rc == 0 && count >= 1) rc = adiWriteFile(slot, flags, position, count, buffers, lengths);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhWriteSlot(KernelCallerContext* context, const ADHA* address, ADIF* opened,
                           u32 flags, u32 position, u32 count, const void* const* buffers,
                           const u32* lengths) {
  XTR_FUNCTION(fn01::adhWriteSlot);
  ADIF* slot = nullptr;
  xcsRC rc = transferSlot(tablePair(context), address, opened, &slot);
  if (rc == 0 && count >= 1) rc = adiWriteFile(slot, flags, position, count, buffers, lengths);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhReSize(KernelCallerContext* context, const ADHA* address, u32 size) {
  XTR_FUNCTION(fn01::adhReSize);
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(tablePair(context), address, 1, &slot);
  if (rc == 0) rc = adiSetFSize(slot, size);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhForce(KernelCallerContext* context, const ADHA* address) {
  XTR_FUNCTION(fn01::adhForce);
  ADIF* slot = nullptr;
  xcsRC rc = aduLocateFileCtl(tablePair(context), address, 1, &slot);
  if (rc == 0) rc = adiForceFile(slot);
  XTR_RETURN(rc);
}

XCS_API xcsRC adhCheckFile(KernelCallerContext*, const ADHA* address) {
  XTR_FUNCTION(fn01::adhCheckFile);
  char name[adiOS_NAME_LEN];
  const xcsRC rc = adi::osName(address, name, fn01::adhCheckFile);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(adiCheckFile(name));
}

XCS_API xcsRC adhDumpFileCtl(KernelCallerContext* context) {
  aduDumpFileCtl(tablePair(context));
  return 0;
}

XCS_API xcsRC adhTranslateName(KernelCallerContext*, const char* directory,
                               const char* objectName, u32 nameLength, const char* fileText,
                               u32 id0, u32 id1, char* name) {
  XTR_FUNCTION(fn01::adhTranslateName);
  memset(name, 0, adhNAME_LEN);
  std::string out;
  if (directory != nullptr) {
    append(&out, directory);
    out += '/';
  }
  for (u32 i = 0; i < nameLength && objectName[i] != '\0' && objectName[i] != ' '; ++i) {
    const char c = objectName[i];
    out += c == '.' ? '!' : c == '/' ? '&' : c;
  }
  // Only a name too long for the file system changes anything; every other
  // answer of the check, a failure included, keeps the translated name.
  if (const std::string location = adhOwnLocation(); !location.empty()) {
    std::string full = location;
    full += '/';
    full += out;
    if (adiCheckFile(full.c_str()) == lrcE_S_OBJECT_NAME_ERROR) {
      // The catalogue passes the object's identifier, so the name is unique
      // per object.
      constexpr u32 kBase = sizeof adhMANGLE_ALPHABET - 1;
      char mangled[9];
      const u32 x = (id0 >> 16) % 47;
      mangled[0] = adhMANGLE_ALPHABET[x / kBase];
      mangled[1] = adhMANGLE_ALPHABET[x % kBase];
      u32 v = id1;
      for (int i = 7; i >= 2; --i) {
        mangled[i] = adhMANGLE_ALPHABET[v % kBase];
        v /= kBase;
      }
      mangled[8] = '\0';
      out.clear();
      if (directory != nullptr) {
        append(&out, directory);
        out += '/';
      }
      out += adhMANGLED_DIR;
      out += '/';
      out += mangled;
    }
  }
  if (fileText != nullptr) {
    out += '/';
    append(&out, fileText);
  }
  memcpy(name, out.data(), out.size() < adhNAME_LEN - 1 ? out.size() : adhNAME_LEN - 1);
  XTR_RETURN(0);
}
