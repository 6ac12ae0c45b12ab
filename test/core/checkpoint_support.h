// Test support for checkpoints: a running queue manager (its checkpoint
// program from the build tree's bin) whose log is read back through the
// logger's scan from a given LSN.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "alm.h"
#include "facade_support.h"
#include "logmgr_support.h"
#include "vklpcb.h"

namespace checkpointtest {

class Running : public facadetest::Running {
 protected:
  // A fixture that sets linear_ before its SetUp gets a linear log, one
  // that sets small_ a log of two primary files and one secondary of the
  // fewest pages there may be (kSmallLogBytes).
  void beforeConfigure() override {
    if (!linear_ && !small_) return;
    LogStanzaValuesBlock* v = logmgrtest::stanzaValues(labpSessionAnchor);
    ASSERT_NE(v, nullptr);
    if (linear_) {
      v->Log.LogType = alnLOGTYPE_LINEAR;
      v->LogPresent[alnFLAG_LOG_TYPE] = 1;
    }
    if (small_) {
      v->Log.PrimaryFiles = 2;
      v->LogPresent[alnFLAG_PRIMARY] = 1;
      v->Log.SecondaryFiles = 1;
      v->LogPresent[alnFLAG_SECONDARY] = 1;
      v->Log.FilePages = 64;
      v->LogPresent[alnFLAG_FILE_PAGES] = 1;
    }
  }
  static constexpr std::uint64_t kSmallLogBytes = 3 * 64 * 4096;
  bool linear_ = false;
  bool small_ = false;
  LoggerLocalAnchor* logger() { return almThread(td())->Logger; }
  ALMG* global() { return zslBlock<ALMG>(asab().LogManagerBlock); }
  // The LSN of a marker record written now: what follows it is what a
  // test wrote.
  LSN mark() {
    LSN l{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {0, 0, 0}, 16, 0, &l), 0u);
    return l;
  }
  // Every record from an LSN to the end of the log.  The logger scans only
  // from its restart point on, so the scan starts there and what lies
  // before start is left out.  A scan that checkpoints overtake on a small
  // log ends as log damaged once the head has passed its place.
  std::vector<logmgrtest::Scanned> from(const LSN& start) {
    std::vector<logmgrtest::Scanned> all, out;
    EXPECT_EQ(logmgrtest::scanAll(logger(), &all), 0u);
    for (auto& s : all) {
      if (logmgrtest::lsnValue(s.At) >= logmgrtest::lsnValue(start)) out.push_back(std::move(s));
    }
    return out;
  }
  static const ALRH& header(const logmgrtest::Scanned& s) {
    return *reinterpret_cast<const ALRH*>(s.Bytes.data());
  }
  // The log manager's record types among records, in order.
  static std::vector<u32> ownTypes(const std::vector<logmgrtest::Scanned>& records) {
    std::vector<u32> types;
    for (const auto& s : records) {
      if (header(s).Owner == almOWNER_LOG_MANAGER) types.push_back(header(s).Type);
    }
    return types;
  }

};

}  // namespace checkpointtest
