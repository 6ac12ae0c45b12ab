// Loading modules by name.
// PLACEHOLDER: loads the named file with dlopen as given; the search order,
// load types, reference counts and entry-point protocol come later.  The
// service module is loaded with load type 4 and binds no entry point: a
// load of type 4 asked for no entry (entry pointer NULL) must not fail for
// want of "VKStart"/"VKPlugInit".
#include <dlfcn.h>

#include "xcsint.h"

XCS_API xcsRC xcsLoadFunction(const char* objectName, HSUBPOOL, void** entry, void** module,
                              int) {
  void* h = dlopen(objectName, RTLD_NOW);
  if (h == nullptr) return xecU_S_LOAD_FAILED;
  if (entry != nullptr) *entry = nullptr;
  if (module != nullptr) *module = h;
  return 0;
}

XCS_API xcsRC xcsQueryProcAddr(void* module, const char* name, void** address) {
  void* p = dlsym(module, name);
  if (p == nullptr) return xecU_I_FUNCTION_NOT_FOUND;
  *address = p;
  return 0;
}

XCS_API xcsRC xcsUnloadFunction(void* module) {
  if (module != nullptr) dlclose(module);
  return 0;
}
