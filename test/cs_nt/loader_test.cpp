// Module loader in the build without threads: load type 0 takes the name as
// given (no "_r"), and the library's own file is kept by load type 5.
#include "../cs/loader_support.h"
#include "subpool_support.h"

using namespace loadtest;

namespace {
class LoaderNT : public sptest::PrivateSubpool {};
int callInt(void* fn) { return reinterpret_cast<int (*)()>(fn)(); }
}  // namespace

TEST_F(LoaderNT, LoadTypeZeroAppendsNoSuffix) {
  const std::string dir = testDir();
  placeModule("ldstart", dir + "/conv");
  placeModule("ldplugin", dir + "/conv_r");
  CSCtrl->ExitPathRead = 1;
  CSCtrl->ExitPathFound = 1;
  snprintf(CSCtrl->ExitPath, sizeof CSCtrl->ExitPath, "%s", dir.c_str());
  void* entry = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction("conv", xcsIC_MINI_SUBPOOL, &entry, &handle, 0), 0u);
  EXPECT_EQ(callInt(entry), 42);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_FALSE(mapped(dir + "/conv"));
}

TEST_F(LoaderNT, OwnLibraryIsKeptByLoadTypeFive) {
  void* self = nullptr;
  ASSERT_EQ(xcsLoadFunction("libqmcommon.so", xcsIC_MINI_SUBPOOL, nullptr, &self, 5), 0u);
  void* known = dlopen("libqmcommon.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(self, known);
  if (known != nullptr) dlclose(known);
}
