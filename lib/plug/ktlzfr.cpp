// User-identifier service dispatch: the find request walks the service's
// components (zfpRunDispatch).  No caller in the kernel passes values of
// its own; they go to the components unchanged.
#include "xcs.h"
#include "zutrc.h"
#include "zfd.h"
#include "zfpint.h"

namespace {

using K = zfpReasonKind;
constexpr zfpReasonRow kFind[] = {
    {VKRC_SERVICE_NOT_AVAILABLE, K::Final, zrcF_SERVICE_NOT_AVAILABLE},
    {VKRC_SERVICE_ERROR, K::Final, zrcF_SERVICE_NOT_AVAILABLE},
    {VKRC_USER_ID_NOT_AVAILABLE, K::NextOrFinal, zrcF_NOT_FOUND}};
constexpr u32 kSlotFind = 2;

struct Args {
  void* First;
  void* Second;
};
using FindFn = void (*)(char*, void*, void*, void*, i32*, i32*, i32*);

void callFind(zfpFunction fn, char* qm, void* args, void* data, i32* cont, i32* cc, i32* rs) {
  auto* a = static_cast<Args*>(args);
  reinterpret_cast<FindFn>(fn)(qm, a->First, a->Second, data, cont, cc, rs);
}

}  // namespace

XCS_API xcsRC zfr_userid_find(ZFSA* anchor, const char* qmName, const char* component,
                              void* first, void* second) {
  XTR_FUNCTION(fn28::zfr_userid_find);
  Args args{first, second};
  const zfpDispatch d{fn28::zfr_userid_find, kSlotFind, kFind, 3, zrcF_NOT_FOUND, zrcF_NOT_FOUND,
                      zrcF_COMPONENT_SETUP_ERROR, nullptr, callFind, &args};
  XTR_RETURN(zfpRunDispatch(d, anchor, qmName, component));
}
