// Test support for the facade's lifecycle: a queue manager as its control
// commands make it before its data exists (subpool, session anchor,
// process anchor, directory tree and qm.ini, under the program's private
// data root), whose data the facade creates, starts, stops and deletes,
// with the log I/O program taken from the build tree.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cattest.h"
#include "core_support.h"
#include "coretest.h"
#include "tmx.h"
#include "zutini.h"

namespace facadetest {

inline constexpr u16 kQMgrAttributes = 0x2202;

class QueueManager : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    dir_ = vkmtest::uniqueName("FQ");
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_);
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, dir_.c_str(),
                            cattest::dataRoot(), &subpool_),
              0u);
    started_ = true;
    LSAB* a = nullptr;
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, cattest::dataRoot(), dir_.c_str(), dir_.c_str(),
                                     zslSTATUS_RUNNING, &a),
              0u);
    ASSERT_EQ(zutCreateQMDirTree(dir_.c_str(), cattest::dataRoot(), 0), 0u);
    std::filesystem::create_directories(std::string(cattest::dataRoot()) + "/log");
    // vks.ini names where the queue manager's qm.ini is.
    {
      std::FILE* f = std::fopen((std::string(cattest::dataRoot()) + "/vks.ini").c_str(), "a");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "QueueManager:\n   Name=%s\n   Prefix=%s\n   Directory=%s\n",
                   dir_.c_str(), cattest::dataRoot(), dir_.c_str());
      std::fclose(f);
    }
    ASSERT_EQ(zutCreateQMIniFile(subpool_, dir_.c_str()), 0u);
    HSHMEMS set{};
    ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
    context_ = fresh();
  }
  void TearDown() override {
    if (labpSessionAnchor != nullptr && asab().StateFlags != 0 &&
        !xcsIsNullHSHMEMS(asab().CatalogueSet)) {
      apiShutdown(td(), 1);
    }
    endTranMgr();
    if (started_) xcsTerminate(subpool_, xcsTERM_DESTROY);
    labpSessionAnchor = nullptr;
    labpProcessAnchor = nullptr;
    guard_.reset();
    vkmtest::removeTree(location());
    vkmtest::removeTree(logPath());
    std::ofstream(std::string(cattest::dataRoot()) + "/vks.ini", std::ios::trunc);
    unsetenv("VKM_INSTALL_ROOT");
  }

  // A context of a thread that is not attached.
  KernelCallerContext fresh() const { return cattest::unattached(subpool_); }
  ThreadData* td() { return &context_; }
  ASAB& asab() const { return labpSessionAnchor->DataLayerArea; }
  APAB* apab() const { return apiProcessArea(); }
  std::string location() const { return std::string(cattest::dataRoot()) + "/qmgrs/" + dir_; }
  std::string path(const std::string& rel) const { return location() + "/" + rel; }
  std::string logPath() const { return std::string(cattest::dataRoot()) + "/log/" + dir_; }
  std::string qmName() const { return cattest::objName(dir_); }

  // The queue manager object's attribute record as creation gets it.
  void qmAttributes(u8* record) const {
    memset(record, 0, aocATTR_QMGR);
    memcpy(record, "LQMA", 4);
    aocSetAttrWord(record, aocATTR_VERSION, 4);
    memcpy(record + aocATTR_NAME, qmName().data(), aocNAME_LEN);
  }
  xcsRC configure() {
    u8 attrs[aocATTR_QMGR];
    qmAttributes(attrs);
    u8 creator[52] = {};
    memcpy(creator, "vkm         ", 12);
    return apiConfigure(td(), attrs, location().c_str(), creator);
  }
  // The kernel's start: the transaction manager's first stage, then the data.
  xcsRC startup() {
    if (xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet)) {
      const xcsRC rc = tmxStartup1(&subpool_);
      if (rc != 0) return rc;
    }
    return apiStartup(td(), qmName().data(), location().c_str());
  }
  // A shutdown as the controller runs it: the data layer's, then, once
  // that went through, the transaction manager's.
  xcsRC shutdown(u32 mode) {
    const xcsRC rc = apiShutdown(td(), mode);
    if (rc == 0) endTranMgr();
    return rc;
  }
  void endTranMgr() {
    if (tmiThreadAnchor(td()) != nullptr) tmiDeallocateThreadAnchor(td());
    tmxShutdown();
    tmiDiscardRMConfigList();
    tmxpProcess = TMProcessArea{};
  }
  xcsRC deconfigure(const std::string& name) {
    return apiDeconfigure(td(), cattest::objName(name).data(), location().c_str());
  }

  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }

  std::string dir_;
  HSUBPOOL subpool_{};
  bool started_ = false;
  KernelCallerContext context_{};
  std::unique_ptr<sptest::SubpoolGuard> guard_;
};

// A queue manager created and started, with the test's thread attached.
class Running : public QueueManager {
 protected:
  void SetUp() override {
    QueueManager::SetUp();
    if (HasFatalFailure()) return;
    beforeConfigure();
    if (HasFatalFailure()) return;
    ASSERT_EQ(configure(), 0u);
    segmentsBefore_ = coretest::ipcIds("shm");
    semaphoresBefore_ = coretest::ipcIds("sem");
    ASSERT_EQ(startup(), 0u);
    ASSERT_EQ(apiInitialise(td()), 0u);
  }
  void TearDown() override {
    if (labpSessionAnchor != nullptr && asab().StateFlags != 0) {
      apiTerminate(td());
      EXPECT_EQ(apiShutdown(td(), 1), 0u);
      apiTerminate(td());
    }
    QueueManager::TearDown();
  }
  // What a fixture sets before the queue manager's data is made (the
  // stanza values its log is created with, say).
  virtual void beforeConfigure() {}

  // The segments and semaphores there were before the start: what ipcs
  // shows again once the queue manager has ended.
  std::set<int> segmentsBefore_, semaphoresBefore_;
};

}  // namespace facadetest
