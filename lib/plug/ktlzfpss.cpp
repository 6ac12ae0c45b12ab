// Installable-services framework: starting a service (for the queue
// manager, with its component data in PLUGSET, or in a process against the
// same data), adding a component (load, initialise with version
// negotiation, chain its vector), walking the components and ending the
// service.
//
// A component's module is named by qm.ini, and in a process it is read
// from PLUGSET, which other processes can write.  Before anything is loaded
// the module's path is settled here and checked (zfpCheckModule, with the
// loader's node check xcsPathIsSafe): a bare
// name is looked for only in the installation's library directory
// ("ktlzfu") or the data root's exits directory, both known to the process
// itself; a path must be absolute; the file and every directory above it
// must belong to root, to the installation's user or to this process's
// user and must not be writable by anyone else (a sticky directory such as
// /tmp excepted; the installation's group may write).  A module that fails
// the check is treated as one that does not load.
//
// Every call into a component runs inside a recovery point: a trap in it
// comes back here, is recorded and gives zrcF_UNEXPECTED; the process goes
// on.  No object with a destructor lives between a recovery point and the
// component call.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "xcs.h"
#include "zutrc.h"
#include "zfpint.h"
#include "zsl.h"
#include "zut.h"

XCS_DATA_DEF ZFPP zfpPlugProcess = {{'Z', 'F', 'P', 'P'}, nullptr, nullptr, nullptr};

namespace {

using u64 = std::uint64_t;
constexpr u16 kSelectorInstallLib = 13;  // the installation's library directory
constexpr u16 kSelectorDataPath = 10;    // the data root

bool named(const char* field, const char* name) {
  char padded[zfpNAME_LEN] = {};
  memcpy(padded, name, strnlen(name, sizeof padded));
  return memcmp(field, padded, sizeof padded) == 0;
}

// A 48-character field as text for messages.
struct Text48 {
  char Value[zfpNAME_LEN + 1];
  explicit Text48(const char* field) {
    memcpy(Value, field, zfpNAME_LEN);
    Value[zfpNAME_LEN] = '\0';
  }
};

void copyName(char* out, const char* qmName) { memcpy(out, qmName, zfpNAME_LEN); }

}  // namespace

// The path is out (zutPATH_LEN bytes); zrcF_BAD_MODULE when the module
// must not be loaded.
XCS_API xcsRC zfpCheckModule(HSUBPOOL subpool, const char* module, char* path) {
  XTR_FUNCTION(fn28::zfpCheckModule);
  path[0] = '\0';
  const size_t len = strnlen(module, zfpMODULE_LEN);
  if (len == 0 || len >= zfpMODULE_LEN) XTR_RETURN(zrcF_BAD_MODULE);
  if (strchr(module, '/') == nullptr) {
    if (strcmp(module, ".") == 0 || strcmp(module, "..") == 0) XTR_RETURN(zrcF_BAD_MODULE);
    const bool library = strcmp(module, "ktlzfu") == 0;
    char directory[zutPATH_LEN];
    u16 length = static_cast<u16>(sizeof directory);
    const xcsRC rc = xcsQueryValueForSubpool(
        subpool, library ? kSelectorInstallLib : kSelectorDataPath, directory, &length);
    if (rc != 0) XTR_RETURN(rc);
    directory[sizeof directory - 1] = '\0';
    const int n = snprintf(path, zutPATH_LEN, "%s%s%s", directory, library ? "/" : "/exits/",
                           module);
    if (n < 0 || static_cast<size_t>(n) >= zutPATH_LEN) XTR_RETURN(zrcF_BAD_MODULE);
  } else if (module[0] == '/') {
    memcpy(path, module, len + 1);
  } else {
    XTR_RETURN(zrcF_BAD_MODULE);  // relative to whatever the working directory is
  }
  if (!xcsPathIsSafe(path)) XTR_RETURN(zrcF_BAD_MODULE);
  XTR_RETURN(0);
}

XCS_API xcsRC zfc_unexpected(u16 function, u32 probe, u32 number, const char* text) {
  XTR_FUNCTION(fn28::zfc_unexpected);
  xcsPDCR(fn28::component, function, probe, zrcF_UNEXPECTED, xcsMakeInserts(number, 0, text),
          nullptr, 0);
  XTR_RETURN(0);
}

XCS_API xcsRC zfp_ss_create_service(const char* service, u32 entryPoints, ZFSA** anchor) {
  XTR_FUNCTION(fn28::zfp_ss_create_service);
  if (anchor == nullptr || service == nullptr || entryPoints < 2) XTR_RETURN(zrcF_BAD_PARAMETER);
  void* p = nullptr;
  if (xcsGetMem(fn28::zfp_ss_create_service, sizeof(ZFSA), 0, &p) != 0) {
    XTR_RETURN(zrcF_NO_STORAGE);
  }
  auto* a = static_cast<ZFSA*>(p);
  memset(a, 0, sizeof *a);
  memcpy(a->EyeCatcher, "ZFSA", 4);
  memcpy(a->Name, service, strnlen(service, sizeof a->Name));
  a->State = 1;
  a->EntryPoints = entryPoints;
  *anchor = a;
  XTR_RETURN(0);
}

namespace {

bool isAnchor(const ZFSA* a) { return a != nullptr && memcmp(a->EyeCatcher, "ZFSA", 4) == 0; }

void setupMessage(HSUBPOOL subpool, const char* component, i32 cc, i32 reason) {
  char text[64];
  snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(cc),
           static_cast<long>(reason));
  const XMSA inserts = xcsMakeInserts(0, 0, component, text);
  xcsDisplayMessageForSubpool(subpool, zrcF_COMPONENT_SETUP_ERROR, inserts,
                              xcsDEST_STDERR);
  xcsDisplayMessageForSubpool(subpool, zrcF_COMPONENT_SETUP_ERROR, inserts,
                              xcsDEST_LOG_2);
}

// Frees a vector that is not (or no longer) on a chain, with its module.
void dropVector(ZFEP* v) {
  if (v->Module != nullptr) xcsUnloadFunction(v->Module);
  xcsFreeMem(fn28::component, v);
}

}  // namespace

XCS_API xcsRC zfp_ss_add_component(HSUBPOOL subpool, ZFSA* anchor, const char* qmName,
                                   i32 maxVersion, const char* module, const char* component,
                                   u32 dataSize, void* data, u32 options) {
  XTR_FUNCTION(fn28::zfp_ss_add_component);
  if (!isAnchor(anchor)) XTR_RETURN(zrcF_BAD_SERVICE_HANDLE);
  const Text48 service(anchor->Name);
  char componentName[zfpNAME_LEN + 1] = {};
  memcpy(componentName, component, strnlen(component, zfpNAME_LEN));
  char path[zutPATH_LEN];
  void* entry = nullptr;
  void* handle = nullptr;
  xcsRC rc = zfpCheckModule(subpool, module, path);
  if (rc == 0) rc = xcsLoadFunction(path, subpool, &entry, &handle, 3);
  if (rc == 0 && entry == nullptr) {
    xcsUnloadFunction(handle);
    rc = zrcF_BAD_MODULE;
  }
  if (rc != 0) {
    const XMSA inserts = xcsMakeInserts(rc, 0, service.Value, componentName, module);
    xcsDisplayMessageForSubpool(subpool, zrcF_BAD_MODULE, inserts, xcsDEST_STDERR);
    xcsDisplayMessageForSubpool(subpool, zrcF_BAD_MODULE, inserts, xcsDEST_LOG_2);
    XTR_RETURN(0);  // the service goes on without this component
  }
  void* p = nullptr;
  const size_t size = sizeof(ZFEP) + anchor->EntryPoints * sizeof(zfpFunction);
  if (xcsGetMem(fn28::zfp_ss_add_component, static_cast<u32>(size), 0, &p) != 0) {
    xcsUnloadFunction(handle);
    XTR_RETURN(zrcF_NO_STORAGE);
  }
  ZFEP* const v = static_cast<ZFEP*>(p);
  memset(v, 0, size);
  memcpy(v->EyeCatcher, "ZFEP", 4);
  v->Owner = anchor;
  memcpy(v->Name, componentName, zfpNAME_LEN);
  v->Module = handle;
  v->Data = data;
  char qm[zfpNAME_LEN];
  copyName(qm, qmName);
  volatile i32 version = maxVersion;
  volatile i32 cc = 0;
  volatile i32 reason = 0;
  sigjmp_buf jb;
  if (sigsetjmp(jb, 1) != 0) {
    zfc_unexpected(fn28::zfp_ss_add_component, 2, 0, componentName);
    dropVector(v);
    XTR_RETURN(zrcF_UNEXPECTED);
  }
  if (xcsErrorRecovery(jb) != 0) {
    zfc_unexpected(fn28::zfp_ss_add_component, 1, 0, componentName);
    dropVector(v);
    XTR_RETURN(zrcF_UNEXPECTED);
  }
  XTR_PARMS("hconfig = epv = %p = %.4s, options = %ld\n", static_cast<void*>(v), v->EyeCatcher,
            static_cast<long>(options));
  reinterpret_cast<zfpInitFn>(entry)(v, options, qm, dataSize, data, const_cast<i32*>(&version),
                                     const_cast<i32*>(&cc), const_cast<i32*>(&reason));
  xcsUnsetErrorRecovery();
  if (cc != 0 || version > maxVersion) {
    setupMessage(subpool, componentName, cc, reason);
    dropVector(v);
    XTR_RETURN(options == zfpOPT_QMGR ? zrcF_COMPONENT_SETUP_ERROR : 0);
  }
  v->Version = static_cast<u32>(version);
  rc = zfp_ss_lock_service(anchor);
  ZFEP** tail = &anchor->First;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = v;
  rc = zutWorse(rc, zfp_ss_unlock_service(anchor));
  XTR_RETURN(rc);
}

namespace {

// Steps 1, 3 and 4 of both starts: the service's entry, its anchor and its
// components in chain order, each with its part of the data block.
xcsRC zfpStartService(HSUBPOOL subpool, const char* qmName, const ZFPS* header, const char* service,
                   i32 maxVersion, ZFSA** anchor, u8* data, u64 dataSize, u32 options) {
  XTR_FUNCTION(fn28::zfpStartService);
  const ServiceEntry* entry = nullptr;
  for (auto* e = zslBlock<ServiceEntry>(header->FirstService); e != nullptr;
       e = zslBlock<ServiceEntry>(e->Next)) {
    if (named(e->Name, service)) {
      entry = e;
      break;
    }
  }
  if (entry == nullptr) XTR_RETURN(0u);  // not configured
  xcsRC rc = zfp_ss_create_service(service, entry->EntryPoints, anchor);
  u64 offset = 0;
  for (auto* c = zslBlock<ServiceComponentEntry>(header->FirstComponent); rc == 0 && c != nullptr;
       c = zslBlock<ServiceComponentEntry>(c->Next)) {
    if (!named(c->Service, service)) continue;
    // The sizes changed while this start read them: no part may reach
    // beyond the total it counted.  (A writer of PLUGSET that changes them
    // before the start is not caught: the block's own size cannot be asked.)
    if (offset + c->DataSize > dataSize) {
      zfc_unexpected(fn28::zfpStartService, 1, c->DataSize, Text48(c->Name).Value);
      rc = zrcF_UNEXPECTED;
      break;
    }
    char module[zfpMODULE_LEN];
    memcpy(module, c->Module, sizeof module);
    module[sizeof module - 1] = '\0';
    void* at = c->DataSize != 0 ? data + offset : nullptr;
    rc = zfp_ss_add_component(subpool, *anchor, qmName, maxVersion, module, c->Name, c->DataSize,
                              at, options);
    if (rc == 0) offset += c->DataSize;
  }
  XTR_RETURN(rc);
}

// The total component data of a service.
u64 dataTotal(const ZFPS* header, const char* service) {
  u64 total = 0;
  for (auto* c = zslBlock<ServiceComponentEntry>(header->FirstComponent); c != nullptr;
       c = zslBlock<ServiceComponentEntry>(c->Next)) {
    if (named(c->Service, service)) total += c->DataSize;
  }
  return total;
}

}  // namespace

XCS_API xcsRC zfp_ss_start_service_global(HSUBPOOL subpool, const char* qmName, HSHMEMS plugSet,
                                          HSHMEMB header, const char* service, i32 maxVersion,
                                          ZFSA** anchor, HSHMEMB* data) {
  XTR_FUNCTION(fn28::zfp_ss_start_service_global);
  *anchor = nullptr;
  *data = NULL_HSHMEMB;
  const auto* h = zslBlock<ZFPS>(header);
  if (h == nullptr) {
    zfc_unexpected(fn28::zfp_ss_start_service_global, 1, 0, service);
    XTR_RETURN(zrcF_SERVICE_START_FAILED);
  }
  bool configured = false;
  for (auto* e = zslBlock<ServiceEntry>(h->FirstService); e != nullptr && !configured;
       e = zslBlock<ServiceEntry>(e->Next)) {
    configured = named(e->Name, service);
  }
  if (!configured) XTR_RETURN(0);
  const u64 total = dataTotal(h, service);
  xcsRC rc = 0;
  u8* block = nullptr;
  if (total > 0xFFFFFFFFull) {
    rc = zrcF_BAD_PARAMETER;
  } else if (total != 0) {
    rc = xcsAllocateMemBlock(plugSet, static_cast<u32>(total), xcsSHM_CLEAR, data, nullptr);
    if (rc == 0) block = zslBlock<u8>(*data);
    if (rc == 0 && block == nullptr) rc = zrcF_UNEXPECTED;
  }
  if (rc == 0) {
    rc = zfpStartService(subpool, qmName, h, service, maxVersion, anchor, block, total,
                      zfpOPT_QMGR);
  }
  if (rc != 0 && !zutIsStop(rc)) rc = zrcF_SERVICE_START_FAILED;
  XTR_RETURN(rc);
}

XCS_API xcsRC zfp_ss_start_service_process(HSUBPOOL subpool, const char* qmName, HSHMEMB header,
                                           const char* service, i32 maxVersion, ZFSA** anchor,
                                           HSHMEMB data) {
  XTR_FUNCTION(fn28::zfp_ss_start_service_process);
  *anchor = nullptr;
  const auto* h = zslBlock<ZFPS>(header);
  if (h == nullptr) XTR_RETURN(zrcF_BAD_PARAMETER);
  u8* block = zslBlock<u8>(data);
  const u64 total = block != nullptr ? dataTotal(h, service) : 0;
  XTR_RETURN(zfpStartService(subpool, qmName, h, service, maxVersion, anchor, block, total,
                          zfpOPT_PROCESS));
}

namespace {

xcsRC zfpEndService(const char* qmName, ZFSA** anchor, u32 options) {
  XTR_FUNCTION(fn28::zfpEndService);
  if (anchor == nullptr || !isAnchor(*anchor)) XTR_RETURN(zrcF_BAD_SERVICE_HANDLE);
  ZFSA* const a = *anchor;
  volatile xcsRC rc = zfp_ss_lock_service(a);
  *anchor = nullptr;
  char qm[zfpNAME_LEN];
  copyName(qm, qmName);
  ZFEP* v = a->First;
  while (v != nullptr) {
    ZFEP* const next = v->Next;
    auto term = reinterpret_cast<zfpTermFn>(v->Slot[zfpSLOT_TERMINATE]);
    if (term != nullptr) {
      volatile i32 cc = 0;
      volatile i32 reason = 0;
      sigjmp_buf jb;
      if (sigsetjmp(jb, 1) != 0) {
        zfc_unexpected(fn28::zfpEndService, 2, 0, Text48(v->Name).Value);
        rc = zutWorse(rc, zrcF_UNEXPECTED);
      } else if (xcsErrorRecovery(jb) != 0) {
        zfc_unexpected(fn28::zfpEndService, 1, 0, Text48(v->Name).Value);
        rc = zutWorse(rc, zrcF_UNEXPECTED);
      } else {
        term(v, options, qm, v->Data, const_cast<i32*>(&cc), const_cast<i32*>(&reason));
        xcsUnsetErrorRecovery();
        if (cc != 0) {
          char text[64];
          snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(cc),
                   static_cast<long>(reason));
          xcsPDCR(fn28::zfpEndService, 3, zrcF_COMPONENT_SETUP_ERROR,
                  xcsMakeInserts(0, 0, Text48(v->Name).Value, text), nullptr, 0);
        }
      }
    }
    dropVector(v);
    v = next;
  }
  a->First = nullptr;
  rc = zutWorse(rc, zfp_ss_unlock_service(a));
  memcpy(a->EyeCatcher, "zfsa", 4);
  xcsFreeMem(fn28::component, a);
  XTR_RETURN(static_cast<xcsRC>(rc));
}

}  // namespace

XCS_API xcsRC zfp_ss_delete_service_global(const char* qmName, HSHMEMS plugSet, ZFSA** anchor,
                                           HSHMEMB* data) {
  XTR_FUNCTION(fn28::zfp_ss_delete_service_global);
  xcsRC rc = zfpEndService(qmName, anchor, zfpOPT_QMGR);
  if (rc != zrcF_BAD_SERVICE_HANDLE && data != nullptr && !xcsIsNullHSHMEMB(*data)) {
    xcsFreeMemBlock(plugSet, *data);
    *data = NULL_HSHMEMB;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zfp_ss_delete_service_process(const char* qmName, ZFSA** anchor) {
  XTR_FUNCTION(fn28::zfp_ss_delete_service_process);
  XTR_RETURN(zfpEndService(qmName, anchor, zfpOPT_PROCESS));
}

// The chain is built at the start and taken down at the end and only read
// in between: there is nothing to lock.
XCS_API xcsRC zfp_ss_lock_service(ZFSA*) {
  XTR_FUNCTION(fn28::zfp_ss_lock_service);
  XTR_RETURN(0);
}

XCS_API xcsRC zfp_ss_unlock_service(ZFSA*) {
  XTR_FUNCTION(fn28::zfp_ss_unlock_service);
  XTR_RETURN(0);
}

namespace {
xcsRC walkStep(ZFSA* anchor, ZFEP** vector, bool first, fn28::Row function) {
  *vector = nullptr;
  if (!isAnchor(anchor)) {
    xcsPDCR(function, 1, zrcE_UNEXPECTED_ERROR,
            xcsMakeInserts(zrcF_BAD_SERVICE_HANDLE), nullptr, 0);
    return zrcE_UNEXPECTED_ERROR;
  }
  ZFEP* v = first ? anchor->First : (anchor->Cursor != nullptr ? anchor->Cursor->Next : nullptr);
  anchor->Cursor = v;
  *vector = v;
  return v != nullptr ? 0 : zrcF_NOT_FOUND;
}
}  // namespace

XCS_API xcsRC zfp_ss_getfirst_component(ZFSA* anchor, ZFEP** vector) {
  XTR_FUNCTION(fn28::zfp_ss_getfirst_component);
  XTR_RETURN(walkStep(anchor, vector, true, fn28::zfp_ss_getfirst_component));
}

XCS_API xcsRC zfp_ss_getnext_component(ZFSA* anchor, ZFEP** vector) {
  XTR_FUNCTION(fn28::zfp_ss_getnext_component);
  XTR_RETURN(walkStep(anchor, vector, false, fn28::zfp_ss_getnext_component));
}
