// Support of the tests that connect through a binding of their own: a
// queue manager's IPC subpool "<name>/@ipcc" made by the test, and the
// machine ini file's stanzas that name it (and others), put back as they
// were when the object goes.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "subpool_support.h"
#include "vkmtest.h"

namespace apitest {

class OwnQueueManager {
 public:
  // The subpool of name, and a QueueManager stanza for name and each of
  // more; with asDefault, name is also the default queue manager.  True
  // when the subpool was made.
  bool make(const std::string& name, const std::vector<std::string>& more = {},
            bool asDefault = false) {
    name_ = name;
    const std::string ipcc = name + "/@ipcc";
    guard_ = std::make_unique<sptest::SubpoolGuard>(ipcc, true);
    vks_ = vkmtest::readFile(vksPath());
    std::ofstream out(vksPath(), std::ios::app);
    std::vector<std::string> all = {name};
    all.insert(all.end(), more.begin(), more.end());
    for (const std::string& n : all) {
      out << "QueueManager:\n   Name=" << n << "\n   Prefix=" << vkmtest::dataRoot()
          << "\n   Directory=" << n << "\n";
    }
    if (asDefault) out << "DefaultQueueManager:\n   Name=" << name << "\n";
    out.close();
    made_ = xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, ipcc.c_str(),
                          vkmtest::dataRoot().c_str(), &subpool_) == 0;
    return made_;
  }
  ~OwnQueueManager() {
    if (guard_ == nullptr) return;
    if (made_) xcsTerminate(subpool_, xcsTERM_DESTROY);
    guard_.reset();
    rmdir(sptest::subpoolDir(name_).c_str());
    std::ofstream(vksPath(), std::ios::trunc) << vks_;
  }

 private:
  static std::string vksPath() { return vkmtest::dataRoot() + "/vks.ini"; }

  std::string name_, vks_;
  std::unique_ptr<sptest::SubpoolGuard> guard_;
  HSUBPOOL subpool_{};
  bool made_ = false;
};

}  // namespace apitest
