// Test support for the installable services: the set PLUGSET laid out as
// the execution controller lays it out (header "ZFPS", the session lists
// copied into it), the scripted component's script, and the start of the
// configured authorisation service in a process as an agent will start it,
// until the controller's global start exists.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "authstart.h"
#include "script.h"
#include "vkmtest.h"
#include "xcs.h"
#include "zfp.h"
#include "zsl.h"

namespace plugtest {

inline std::string scriptModule() { return VKM_TEST_COMPONENTS "/scriptcomp.so"; }

// The script of the scripted component, cleared.  The test keeps the module
// open, so the script lives on while the framework loads and unloads it.
inline script::Script* script() {
  static void* handle = dlopen(scriptModule().c_str(), RTLD_NOW | RTLD_GLOBAL);
  auto* s = handle != nullptr ? static_cast<script::Script*>(dlsym(handle, "svcScript")) : nullptr;
  if (s != nullptr) memset(s, 0, sizeof *s);
  return s;
}

// A component of the script: it fills every slot and answers success.
inline script::Component& addComponent(script::Script* s, const char* name) {
  script::Component& c = s->Components[s->ComponentCount++];
  memset(&c, 0, sizeof c);
  memcpy(c.Name, name, strnlen(name, 48));
  c.Slots = 0xFFFFFFFEu;
  return c;
}

// Appends an entry to a list of a shared set, copying it.
template <class Entry>
inline xcsRC appendCopy(HSHMEMS set, HSHMEMB* head, const Entry& e) {
  HSHMEMB block{};
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(Entry), xcsSHM_CLEAR, &block, nullptr);
  if (rc != 0) return rc;
  auto* copy = zslBlock<Entry>(block);
  *copy = e;
  copy->Next = NULL_HSHMEMB;
  HSHMEMB* tail = head;
  while (Entry* cur = zslBlock<Entry>(*tail)) tail = &cur->Next;
  *tail = block;
  return 0;
}

// PLUGSET with the session anchor's lists copied into it.
struct PlugSet {
  HSHMEMS Set{};
  HSHMEMB Header{};
  ZFPS* Block = nullptr;

  xcsRC create(HSUBPOOL subpool) {
    HMTX mutex{};
    xcsRC rc = xcsCreateSharedMemSet2(subpool, "PLUGSET", nullptr, 2, 4280 * 16, sizeof(ZFPS),
                                      xcsSHM_CLEAR | xcsSHM_GROWABLE, &Set, &Header, &mutex);
    if (rc != 0) return rc;
    Block = zslBlock<ZFPS>(Header);
    memcpy(Block->EyeCatcher, "ZFPS", 4);
    Block->FirstService = NULL_HSHMEMB;
    Block->FirstComponent = NULL_HSHMEMB;
    for (HSHMEMB& d : Block->Data) d = NULL_HSHMEMB;
    for (auto* e = zslBlock<ServiceEntry>(labpSessionAnchor->ServiceList); e != nullptr;
         e = zslBlock<ServiceEntry>(e->Next)) {
      if ((rc = appendCopy(Set, &Block->FirstService, *e)) != 0) return rc;
    }
    for (auto* c = zslBlock<ServiceComponentEntry>(labpSessionAnchor->ServiceComponentList);
         c != nullptr; c = zslBlock<ServiceComponentEntry>(c->Next)) {
      if ((rc = appendCopy(Set, &Block->FirstComponent, *c)) != 0) return rc;
    }
    return 0;
  }
  void destroy() {
    if (!xcsIsNullHSHMEMS(Set)) xcsDestroySharedMemSet(Set, 0);
    Set = NULL_HSHMEMS;
  }
};

// Adds a Service or ServiceComponent entry to the session anchor's lists
// directly (the readers are tested on their own).
inline void configureService(const char* name, u32 entryPoints) {
  ServiceEntry e{};
  memcpy(e.Name, name, strnlen(name, sizeof e.Name));
  e.EntryPoints = entryPoints;
  appendCopy(labpSessionAnchor->SessionSet, &labpSessionAnchor->ServiceList, e);
}
inline void configureComponent(const char* service, const char* name, const std::string& module,
                               u32 dataSize) {
  ServiceComponentEntry c{};
  memcpy(c.Service, service, strnlen(service, sizeof c.Service));
  memcpy(c.Name, name, strnlen(name, sizeof c.Name));
  memcpy(c.Module, module.c_str(), module.size() < 4095 ? module.size() : 4095);
  c.DataSize = dataSize;
  appendCopy(labpSessionAnchor->SessionSet, &labpSessionAnchor->ServiceComponentList, c);
}

}  // namespace plugtest
