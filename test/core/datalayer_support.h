// Test support for the data layer's start, a queue manager's data and the
// creation and deletion of objects: attribute records as the kernel gives
// them, the creator, the catalogue's log records read back from the real
// log, and (in test programs) a fixture whose queue manager is configured
// through the data layer itself, with a real circular log under the test's
// data root.
//
// Header only: the programs the tests start attach with the same calls.
#pragma once

#include <sys/shm.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alm.h"
#include "aq.h"
#include "aocg.h"
#include "cattest.h"
#include "logmgr_support.h"

namespace daptest {

using cattest::objName;

// The components a creation and a restart start.
inline constexpr u32 kCreateComponents =
    aocCOMP_FILES | aocCOMP_LOG | aocCOMP_TRANSACTIONS | aocCOMP_TABLES;
// And with the queue layer, as a restart of a running queue manager.
inline constexpr u32 kAllComponents = kCreateComponents | aocCOMP_QUEUES;

// The shape of a scratchpad a create record brings back: slots of 436
// bytes, two of them.
inline constexpr u32 kPadSlotSize = 436, kPadSlots = 2;

// An attribute record of the type, headed by its eyecatcher, version and
// name, as the kernel's define would hand it over.
inline std::vector<u8> attributes(u32 type, const std::string& name) {
  std::vector<u8> r(aocATTR_MAX, 0);
  memcpy(r.data(), cattest::eyecatcherOf(type), 4);
  u32 version = 1;
  switch (type) {
    case aocTYPE_LOCAL_QUEUE: case aocTYPE_MODEL_QUEUE: version = 4; break;
    case aocTYPE_ALIAS_QUEUE: case aocTYPE_REMOTE_QUEUE: version = 3; break;
    case aocTYPE_PROCESS: version = 2; break;
    case aocTYPE_QMGR: version = 4; break;
    default: break;
  }
  aocSetAttrWord(r.data(), aocATTR_VERSION, version);
  memcpy(r.data() + aocATTR_NAME, objName(name).data(), aocNAME_LEN);
  if (aocClass(type) == aocTYPE_ANY_QUEUE) {
    // As the queue layer checks a queue's record: the model's is "LVKA",
    // and a model is never predefined.
    const u32 qtype = type == aocTYPE_LOCAL_QUEUE   ? aqqQTYPE_LOCAL
                      : type == aocTYPE_MODEL_QUEUE ? aqqQTYPE_MODEL
                      : type == aocTYPE_ALIAS_QUEUE ? aqqQTYPE_ALIAS
                                                    : aqqQTYPE_REMOTE;
    if (qtype == aqqQTYPE_MODEL) memcpy(r.data(), aqqEYE_MODEL, 4);
    aocSetAttrWord(r.data(), aocATTR_Q_TYPE, qtype);
    aocSetAttrWord(r.data(), aocATTR_Q_DEFINITION_TYPE, qtype == aqqQTYPE_MODEL ? 2 : 1);
    memset(r.data() + aocATTR_Q_INITQ_NAME, ' ', aocNAME_LEN);
  }
  if (type == aocTYPE_SCRATCHPAD) {
    aocSetAttrWord(r.data(), aqqPAD_SLOT_SIZE, kPadSlotSize);
    aocSetAttrWord(r.data(), aqqPAD_SLOT_COUNT, kPadSlots);
  }
  return r;
}

// A local queue's record naming its initiation queue.
inline std::vector<u8> triggered(const std::string& name, const std::string& initq,
                                 u32 type = aocTYPE_LOCAL_QUEUE) {
  std::vector<u8> r = attributes(type, name);
  memcpy(r.data() + aocATTR_Q_INITQ_NAME, objName(initq).data(), aocNAME_LEN);
  return r;
}

// A namelist's record naming names (48 characters each) that stay at names.
inline std::vector<u8> namelist(const std::string& name, const std::vector<std::string>& list,
                                std::string* names) {
  std::vector<u8> r = attributes(aocTYPE_NAMELIST, name);
  names->clear();
  for (const std::string& n : list) *names += objName(n);
  aocSetAttrWord(r.data(), aocATTR_NAMES_LENGTH, static_cast<u32>(names->size()));
  const char* at = names->data();
  memcpy(r.data() + aocATTR_NAMES_ADDRESS, &at, sizeof at);
  return r;
}

inline AOCCreator creator(const char* user = "dapuser") {
  AOCCreator c{};
  memset(c.UserId, ' ', sizeof c.UserId);
  memcpy(c.UserId, user, strnlen(user, sizeof c.UserId));
  for (u32 i = 0; i < sizeof c.SecurityId; ++i) c.SecurityId[i] = static_cast<u8>(i + 1);
  return c;
}

// A catalogue record (owner 512) as the log holds it.
struct Record {
  LSN At;
  std::vector<u8> Bytes;
  const ALRH* header() const { return reinterpret_cast<const ALRH*>(Bytes.data()); }
  u32 type() const { return header()->Type; }
  QID qid() const { return header()->Object; }
  template <class Body>
  Body body() const {
    Body b{};
    memcpy(&b, Bytes.data() + sizeof(ALRH),
           std::min(sizeof b, Bytes.size() - sizeof(ALRH)));
    return b;
  }
  // The record as the redo pass hands it over: its own LSN in the header.
  std::vector<u8> forReplay() const {
    std::vector<u8> r = Bytes;
    memcpy(r.data() + offsetof(ALRH, RecordLsn), &At, sizeof At);
    return r;
  }
};

// Every record of the owner (0: of any) in the log from start (the null
// LSN: the restart point), oldest first.
inline std::vector<Record> logRecords(KernelCallerContext* td, u32 owner, const LSN* start = nullptr) {
  std::vector<Record> out;
  ALML* t = almThread(td);
  if (t == nullptr || t->Logger == nullptr) return out;
  std::vector<logmgrtest::Scanned> all;
  if (start != nullptr) {
    logmgrtest::scanFrom(t->Logger, *start, &all);
  } else {
    logmgrtest::scanAll(t->Logger, &all);
  }
  for (logmgrtest::Scanned& s : all) {
    if (s.Bytes.size() < sizeof(ALRH)) continue;
    if (owner != 0 && reinterpret_cast<const ALRH*>(s.Bytes.data())->Owner != owner) continue;
    out.push_back(Record{s.At, std::move(s.Bytes)});
  }
  return out;
}
// Every catalogue record in the log, oldest first.
inline std::vector<Record> catalogueRecords(KernelCallerContext* td) {
  return logRecords(td, almOWNER_CATALOGUE);
}

// The size of a shared-memory segment; -1 once it is gone.
inline long segmentSize(const HSHMEMS& set) {
  shmid_ds ds{};
  if (shmctl(static_cast<int>(set.Shmid), IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.shm_segsz);
}

#ifdef CATTEST_OWNER

// A queue manager whose data the data layer itself configures: the layer
// started as a creation starts it, aocConfigure with a queue manager
// record, then the creation flag cleared, as the facade leaves it.
class DataLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    const cattest::Step s = qm_.create(vkmtest::uniqueName("DA"), false);
    ASSERT_TRUE(s.ok()) << s.What << ": 0x" << std::hex << s.Code;
    logmgrtest::setSessionIdentity();
    // Logs live under <data root>/log, which the installation makes.
    std::filesystem::create_directories(std::string(vkmtest::dataRoot()) + "/log");
    if (configureInSetUp()) configure();
  }
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    if (labpSessionAnchor != nullptr) qm_.stopLayer(0);
    std::error_code ec;
    std::filesystem::remove_all(logmgrtest::logPathOf(qm_), ec);
    qm_.end();
    unsetenv("VKM_INSTALL_ROOT");
  }
  virtual bool configureInSetUp() const { return true; }

  ThreadData* td() { return qm_.td(); }
  ASAB& asab() { return qm_.asab(); }
  std::string qmName() const { return qm_.dir(); }

  // The layer started for a creation, and the queue manager's data made.
  void configure() {
    qm_.stopLayer(0);
    asab().StateFlags |= asabSTATE_CREATING;
    ASSERT_EQ(qm_.startLayer(kCreateComponents), 0u);
    qmAttrs_ = attributes(aocTYPE_QMGR, qmName());
    const AOCCreator c = creator();
    ASSERT_EQ(aocConfigure(td(), qmAttrs_.data(), qm_.location().c_str(), &c), 0u);
    asab().StateFlags &= ~asabSTATE_CREATING;
  }
  // The layer stopped and started again as a restart starts it (with the
  // components given), with the catalogue loaded.
  xcsRC restart(bool load = true, u32 components = kCreateComponents) {
    qm_.stopLayer(0);
    asab().StateFlags = 0;
    xcsRC rc = qm_.startLayer(components);
    if (rc == 0) logmgrtest::setSessionIdentity();
    if (rc == 0 && load) rc = aocLoadCatalogue(td());
    return rc;
  }

  // A creation as the facade makes it: under the catalogue lock, the
  // entry released afterwards.
  xcsRC create(const std::vector<u8>& attrs, u32 type, LQH** out = nullptr) {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    if (lock.Code != 0) return lock.Code;
    const AOCCreator c = creator();
    LQH* e = nullptr;
    const xcsRC rc = aocCreateObject(td(), attrs.data(), type, &c, &e, 1);
    if (rc == 0) aouUnlockQHandle(td(), e);
    if (out != nullptr) *out = rc == 0 ? e : nullptr;
    return rc;
  }
  xcsRC remove(LQH* e, u32 options = aocDEL_USER) {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    if (lock.Code != 0) return lock.Code;
    return aocDeleteObject(td(), e, options);
  }
  // A look-up by name under the catalogue mutex.
  xcsRC find(const std::string& name, u32 type, LQH** out) {
    cattest::CatalogueLock lock(td(), aocLOCK_ENQUIRE);
    if (lock.Code != 0) return lock.Code;
    return aouLocateEntry(td(), objName(name).data(), aocNAME_LEN, type, out);
  }
  // Every entry of the tables (each cell of ORIGINAL_QID), in bucket order.
  template <class Visit>
  void forEachEntry(Visit visit) {
    AOCBucket* buckets = apiProcessArea()->OriginalTable;
    for (u32 b = 0; b < aocBUCKETS; ++b) {
      u32 atEnd = 0;
      FNCLink link{};
      lcsFNCLinkFind(&buckets[b].Chain, lcsFIND_FIRST, &atEnd, &link);
      while (atEnd == 0) {
        visit(zslBlock<LQH>(zslCell<AOCS>(link)->Entry));
        lcsFNCLinkFind(&buckets[b].Chain, lcsFIND_NEXT, &atEnd, &link);
      }
    }
  }
  u32 entries() {
    u32 n = 0;
    forEachEntry([&n](const LQH*) { ++n; });
    return n;
  }
  std::vector<Record> records() { return catalogueRecords(td()); }
  // Whether the index's slot is marked in use.
  bool slotUsed(u32 slot) {
    const std::string f = vkmtest::readFile(qm_.path("qmanager/QVKMOBJCAT"));
    const size_t at = aoiSegmentOffset(slot / aoiSLOTS) + 4 + slot % aoiSLOTS;
    return at < f.size() && f[at] == 'I';
  }
  bool fileExists(const LQH* e) {
    return std::filesystem::exists(qm_.path(e->Detail.RealName));
  }

  cattest::QMgr qm_;
  std::vector<u8> qmAttrs_;
};

#endif

}  // namespace daptest
