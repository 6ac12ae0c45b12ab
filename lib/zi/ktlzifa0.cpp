// The fast-path module's entry and table: VKPlugInit, found by name when the
// interface library loads apibind_r, hands it zifInitialise, which fills the
// fast-path table; and the module's five process-wide variables.
#include "zif.h"

XCS_DATA_DEF u32 ThreadCount_global = 0;
XCS_DATA_DEF u32 CreatedProcessAnchor_global = 0;
XCS_DATA_DEF HSHMEMS hsmsProcessAnchor_global = {};
XCS_DATA_DEF u32 CreatedPCDMutex_global = 0;
XCS_DATA_DEF CLIAS* pCLIASAnchor = nullptr;

namespace {

// The XA slots' own argument lists travel in the table's untyped slots.
template <typename F>
zstSlot slot(F* f) {
  return reinterpret_cast<zstSlot>(reinterpret_cast<void*>(f));
}

}  // namespace

XCS_API void* VKPlugInit(void) {
  XTR_FUNCTION(fn32::VKPlugInit);
  return reinterpret_cast<void*>(&zifInitialise);
}

XCS_API xcsRC zifInitialise(BindingFunctionTable* table) {
  XTR_FUNCTION(fn32::zifInitialise);
  BindingFunctionTable& t = *table;
  // Every slot; the XA calls as the table's plain slot type.
#define ZST_SLOT(index, name, arguments) t.name = zif##name;
#define ZST_XA(index, name) t.name = slot(zif##name);
#define ZST_EMPTY(index, name) t.name = nullptr;
#include "zstslots.def"
  XTR_RETURN(xcsOK);
}
