// The data layer's start and stop, a new queue manager's data made through
// the real log, the catalogue loaded at restart, and a queue manager's data
// removed again.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "coretest.h"
#include "datalayer_support.h"

namespace {

using daptest::attributes;
using daptest::DataLayer;
using daptest::segmentSize;

constexpr xcsRC kCatalogueNotFound = arcE_CATALOGUE_NOT_FOUND, kFileError = arcE_FILE_ERROR,
                kLogNotAvailable = arcE_LOG_NOT_AVAILABLE,
                kIncorrectName = arcE_INCORRECT_Q_MGR_NAME,
                kPartialDeletion = arcW_PARTIAL_DELETION;

// A layer started on the test's queue manager without anything configured.
class DataLayerStart : public DataLayer {
 protected:
  // Without this override, SetUp also configures the queue manager, and the tests on plain
  // DataLayer rely on that: they find the index, the authority file and the queue manager object
  // already made.
  bool configureInSetUp() const override { return false; }
};

// The first three numbers go into the anchor's tuning slots 1 to 3. The last three are expected
// back in the same slots and also bound the sizes of the three shared memory sets.
struct SizeCase {
  const char* Name;
  i32 Catalogue, Queue, Transactions;  // as the tuning values give them
  i32 WantCatalogue, WantQueue, WantTransactions;
};

class DataSetSizes : public DataLayerStart, public ::testing::WithParamInterface<SizeCase> {};

// SetUp has already started the layer, so the test stops it, writes the raw tuning values while
// nothing runs and starts it again. The file component alone is enough to create all three sets.
TEST_P(DataSetSizes, TheTuningValuesAreSettledInPlaceAndSizeTheSets) {
  const SizeCase& c = GetParam();
  qm_.stopLayer(0);
  i32* t = qm_.anchor()->Tuning.Value;
  t[1] = c.Catalogue;
  t[2] = c.Queue;
  t[3] = c.Transactions;
  ASSERT_EQ(qm_.startLayer(aocCOMP_FILES), 0u);
  // The start writes the settled value back over the raw one, so the anchor is read again here
  // through the same pointer.
  EXPECT_EQ(t[1], c.WantCatalogue);
  EXPECT_EQ(t[2], c.WantQueue);
  EXPECT_EQ(t[3], c.WantTransactions);
  const long sizes[] = {segmentSize(asab().CatalogueSet), segmentSize(asab().QueueSet),
                        segmentSize(asab().TranSet)};
  const i32 want[] = {c.WantCatalogue, c.WantQueue, c.WantTransactions};
  // A segment may be larger than the settled size, but by less than 64K: for 131072, sizes from
  // 131072 to 196607 pass.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(sizes[i], want[i]) << i;
    EXPECT_LT(sizes[i], want[i] + 65536) << i;
  }
}

// A value is cut down to a multiple of 65536 and then held between a minimum and a maximum. 200000
// becomes 3 * 65536 = 196608, while 100000 is cut to 65536 and then raised to 131072. Only -1
// selects the default; the other negative values and 0 end at the minimum.
INSTANTIATE_TEST_SUITE_P(
    Tuning, DataSetSizes,
    ::testing::Values(SizeCase{"Unset", -1, -1, -1, 131072, 2097152, 1048576},
                      SizeCase{"CutTo64K", 200000, 300000, 1100000, 196608, 262144, 1048576},
                      SizeCase{"RaisedToTheMinimum", 100000, 65536, 1, 131072, 131072, 131072},
                      SizeCase{"HeldToTheMaximum", 2000000, 5000000, 20000000, 1048576, 4194304,
                               16777216},
                      SizeCase{"Negative", -2, -65537, 0, 131072, 131072, 131072}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DataLayerStart, TheAreasAndTheThreadAnchorAreBuilt) {
  qm_.stopLayer(0);
  ASSERT_EQ(qm_.startLayer(aocCOMP_FILES | aocCOMP_TABLES), 0u);
  const ASAB& sa = asab();
  EXPECT_EQ(memcmp(sa.EyeCatcher, "ASAB", 4), 0);
  // A QID of all ones stands for no object, so no real entry may carry it.
  EXPECT_EQ(sa.NoObjectQid[0], 0xFFFFFFFFu);
  EXPECT_EQ(sa.NoObjectQid[1], 0xFFFFFFFFu);
  EXPECT_EQ(sa.PendingOperation, 0u);
  // Files and tables are started here without a catalogue load, so no queue manager entry exists
  // yet.
  EXPECT_TRUE(xcsIsNullHSHMEMB(sa.QMgrEntry));
  EXPECT_FALSE(xcsIsNullHSHMEMS(sa.CatalogueSet));
  EXPECT_FALSE(xcsIsNullHSHMEMS(sa.QueueSet));
  EXPECT_FALSE(xcsIsNullHSHMEMS(sa.TranSet));
  EXPECT_STREQ(sa.DataLocation, qm_.location().c_str());
  EXPECT_TRUE(xcsIsNullHQC(sa.LogSpaceHandle));  // no log component
  const APAB* p = qm_.apab();
  EXPECT_EQ(memcmp(p->EyeCatcher, "APAB", 4), 0);
  EXPECT_EQ(p->AttachCount, 1u);
  ASSERT_NE(p->BaseBlock, nullptr);
  // The process area holds its own copy of the handle kept in the shared base block. The bytes
  // must agree, or processes would lock different mutexes.
  EXPECT_EQ(memcmp(&p->SecondMutex, &p->BaseBlock->SecondMutex, sizeof(HMTX)), 0);
  EXPECT_NE(memcmp(&p->CatalogueMutex, &NULL_HMTX, sizeof(HMTX)), 0);
  EXPECT_NE(memcmp(&p->TranSetMutex, &NULL_HMTX, sizeof(HMTX)), 0);
  // The process area keeps the tables as plain addresses, resolved from the block handles in the
  // base block. The same address must come out when the handle is resolved again.
  EXPECT_EQ(p->CurrentTable, zslBlock<AOCBucket>(p->BaseBlock->Buckets[aocCURRENT_QID]));
  EXPECT_EQ(p->OriginalTable, zslBlock<AOCBucket>(p->BaseBlock->Buckets[aocORIGINAL_QID]));
  EXPECT_NE(p->CurrentTable, nullptr);
  const ATAB* t = qm_.atab();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(memcmp(t->EyeCatcher, "ATAB", 4), 0);
  EXPECT_EQ(t->LockFlags, 0u);
  EXPECT_EQ(t->QLockCount, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % alignof(ATAB), 0u);
  // The second catalogue mutex really is one: the catalogue lock takes both.
  {
    // The lock lives only in this inner scope, so its destructor has run before LockFlags is
    // checked for 0 below.
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    EXPECT_EQ(lock.Code, 0u);
    EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_CATALOGUE);
  }
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
}

TEST_F(DataLayerStart, AStopDestroysTheSetsAndFreesTheThreadAnchor) {
  // The handles are copied first because the stop clears them in the session area. The copies then
  // let the test ask for each old segment, where -1 means that it is gone.
  const HSHMEMS sets[] = {asab().CatalogueSet, asab().QueueSet, asab().TranSet};
  for (const HSHMEMS& s : sets) ASSERT_GT(segmentSize(s), 0);
  qm_.stopLayer(0);
  for (const HSHMEMS& s : sets) EXPECT_EQ(segmentSize(s), -1);
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet));
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().QueueSet));
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().TranSet));
  EXPECT_EQ(td()->DataThreadBlock, nullptr);
  EXPECT_TRUE(xcsIsNullHSHMEMB(td()->DataThreadBlockHandle));
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().DataFileBlock));
  // The layer starts again on the same queue manager.
  ASSERT_EQ(qm_.startLayer(aocCOMP_FILES), 0u);
  EXPECT_GT(segmentSize(asab().CatalogueSet), 0);
}

TEST_F(DataLayerStart, AFailingLogManagerLeavesWhatStartedToTheCaller) {
  // The log's directory holds no log, and the queue manager is not being
  // created.
  std::filesystem::create_directories(logmgrtest::logPathOf(qm_));
  qm_.stopLayer(0);
  // Starting from 0xFF shows that the start really writes the mask, even when it fails.
  u32 started = 0xFF;
  const xcsRC rc = qm_.startLayer(daptest::kCreateComponents, &started);
  EXPECT_EQ(rc, kLogNotAvailable);
  // The mask names only what is running when the start gives up. The log manager failed, so the
  // file component alone is left for the caller to stop.
  EXPECT_EQ(started, aocCOMP_FILES);
  EXPECT_FALSE(xcsIsNullHSHMEMB(asab().DataFileBlock));  // the file layer still runs
  EXPECT_EQ(asab().StateFlags & asabSTATE_LOG_STARTED, 0u);
  qm_.stopLayer(0);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().DataFileBlock));

  // Without an out mask the start stops again what it had started.
  EXPECT_EQ(aocStartDAP(td(), daptest::kCreateComponents, qm_.location().c_str(), nullptr),
            kLogNotAvailable);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().DataFileBlock));
  EXPECT_TRUE(xcsIsNullHSHMEMS(asab().CatalogueSet));
}

// The configuration has already run in SetUp. The test reads its results in turn: the files, the
// shared entry, the log records, and at last the entry as a restart rebuilds it.
TEST_F(DataLayer, ConfigureMakesTheIndexTheAuthorityFileAndTheQueueManagerObject) {
  const std::string index = vkmtest::readFile(qm_.path("qmanager/QVKMOBJCAT"));
  ASSERT_GE(index.size(), 200u);
  EXPECT_EQ(index.substr(0, 4), "AOIX");
  const std::string auth = vkmtest::readFile(qm_.path("auth/QAADMIN"));
  ASSERT_EQ(auth.size(), 8u);
  EXPECT_EQ(auth.substr(0, 4), "LADM");
  EXPECT_EQ(static_cast<u8>(auth[4]), 1);
  const std::string object = vkmtest::readFile(qm_.path("qmanager/QMANAGER"));
  // The object's file is exactly the attribute block, with no header before it, so size and
  // content can be compared directly with what was passed in.
  ASSERT_EQ(object.size(), aocATTR_QMGR);
  EXPECT_EQ(memcmp(object.data(), qmAttrs_.data(), aocATTR_QMGR), 0);
  // No file of the catalogue gives others any right.
  struct stat st{};
  ASSERT_EQ(stat(qm_.path("auth/QAADMIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07, 0u);

  LQH* qm = zslBlock<LQH>(asab().QMgrEntry);
  ASSERT_NE(qm, nullptr);
  EXPECT_EQ(qm->ObjType, aocTYPE_QMGR);
  // None of these flags may remain once the creation is complete; a leftover one would mark the
  // entry as unfinished or on its way out.
  EXPECT_EQ(qm->Detail.Flags & (aocFLAG_CREATING | aocFLAG_ZOMBIE | aocFLAG_FINAL), 0u);
  // The definition state is a field of several possible values within the flags, so it is masked
  // out first and then compared as a whole.
  EXPECT_EQ(qm->Detail.Flags & aocFLAG_DEF_STATE, aocFLAG_DEF_CURRENT);
  EXPECT_EQ(qm_.atab()->QLockCount, 0);  // the creation's entry mutex was released
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_TRUE(slotUsed(qm->Detail.IndexSlot));

  // Its records: create, the definition's update, completion, all of its QID.
  const std::vector<daptest::Record> r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type(), aocREC_CREATE);
  EXPECT_EQ(r[1].type(), aocREC_UPDATE);
  EXPECT_EQ(r[2].type(), aocREC_COMPLETE);
  for (const daptest::Record& x : r) {
    EXPECT_EQ(x.qid().Hash, qm->Detail.Qid.Hash);
    EXPECT_EQ(x.qid().Uid, qm->Detail.Qid.Uid);
    EXPECT_EQ(x.header()->Version, 1u);
  }
  const auto create = r[0].body<AOCCreateBody>();
  EXPECT_EQ(create.Version, 2u);
  EXPECT_EQ(create.ObjType, aocTYPE_QMGR);
  EXPECT_EQ(create.AttrLength, aocATTR_QMGR);
  EXPECT_EQ(create.IndexSlot, qm->Detail.IndexSlot);
  EXPECT_STREQ(create.RealName, "qmanager/QMANAGER");
  // The user ID is a fixed field of 12 bytes filled with blanks, 7 letters and 5 blanks here, so
  // it is compared by length and not as a C string.
  EXPECT_EQ(memcmp(create.UserId, "dapuser     ", 12), 0);
  EXPECT_EQ(create.SecurityId[39], 40);
  // The create record gives the attribute length but does not carry the attributes. They follow
  // the body of the update record, which is why only that record is longer by aocATTR_QMGR.
  EXPECT_EQ(r[0].Bytes.size(), sizeof(ALRH) + sizeof(AOCCreateBody));
  EXPECT_EQ(r[1].Bytes.size(), sizeof(ALRH) + sizeof(AOCUpdateBody) + aocATTR_QMGR);
  EXPECT_EQ(r[2].Bytes.size(), sizeof(ALRH) + sizeof(AOCObjectBody));
  EXPECT_EQ(memcmp(r[1].Bytes.data() + sizeof(ALRH) + sizeof(AOCUpdateBody), qmAttrs_.data(),
                   aocATTR_QMGR),
            0);

  // A restart finds the queue manager object, named by its record.
  ASSERT_EQ(restart(), 0u);
  LQH* loaded = zslBlock<LQH>(asab().QMgrEntry);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(memcmp(loaded->ObjName, daptest::objName(qmName()).data(), aocNAME_LEN), 0);
  // The load time is held in two words; the OR is nonzero as soon as either of them is set.
  EXPECT_NE(asab().CatalogueLoadTime[0] | asab().CatalogueLoadTime[1], 0u);
}

TEST_F(DataLayer, ConfiguringTwiceClashesWithTheExistingFiles) {
  const AOCCreator c = daptest::creator();
  // The index is made again; the authority data file is not.
  qm_.stopLayer(0);
  std::filesystem::remove_all(logmgrtest::logPathOf(qm_));
  // The old log is gone, and a start without a log fails unless the queue manager is marked as
  // being created. The flag must therefore be set after the stop and before the start.
  asab().StateFlags = asabSTATE_CREATING;
  ASSERT_EQ(qm_.startLayer(daptest::kCreateComponents), 0u);
  EXPECT_EQ(aocConfigure(td(), qmAttrs_.data(), qm_.location().c_str(), &c), arcE_NAME_CLASH);
}

TEST_F(DataLayer, AMissingIndexOnACircularLogIsNotRebuilt) {
  std::filesystem::remove(qm_.path("qmanager/QVKMOBJCAT"));
  // Messages are counted before the restart, so that the check below sees just the one that the
  // failed load adds.
  const int before = cattest::damageMessages(qmName(), "catalogue");
  EXPECT_EQ(restart(), kCatalogueNotFound);
  EXPECT_EQ(cattest::damageMessages(qmName(), "catalogue"), before + 1);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().QMgrEntry));
}

TEST_F(DataLayer, AMissingQueueManagerObjectFileFailsTheLoad) {
  std::filesystem::remove(qm_.path("qmanager/QMANAGER"));
  // The index is still there in this case, so the load gets as far as the object and reports a
  // file error, not a missing catalogue. No queue manager entry is left behind.
  EXPECT_EQ(restart(), kFileError);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().QMgrEntry));
}

// Each case changes a single character of the full name of 48 characters, whose last index is 47.
struct NameCase {
  const char* Name;
  size_t At;  // the character changed
  char To;
};

class DeconfigureNames : public DataLayer, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeconfigureNames, ADeletionUnderAnotherNameDeletesNothing) {
  const NameCase& c = GetParam();
  std::string name = daptest::objName(qmName());
  name[c.At] = c.To;
  ASSERT_EQ(restart(false), 0u);
  // The name is checked before anything is removed: after the refusal all three files and the log
  // directory must still exist.
  EXPECT_EQ(aocDeconfigure(td(), name.data(), qm_.location().c_str()), kIncorrectName);
  for (const char* f : {"qmanager/QVKMOBJCAT", "qmanager/QMANAGER", "auth/QAADMIN"}) {
    EXPECT_TRUE(std::filesystem::exists(qm_.path(f))) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(logmgrtest::logPathOf(qm_)));
}

// The first and last positions show that the whole length is compared. A NUL in place of a padding
// blank must also count as a different name, so the comparison may not stop at the visible part.
INSTANTIATE_TEST_SUITE_P(Names, DeconfigureNames,
                         ::testing::Values(NameCase{"First", 0, 'Z'},
                                           NameCase{"Last", 47, 'X'},
                                           NameCase{"TrailingBlank", 30, '\0'}),
                         [](const auto& info) { return std::string(info.param.Name); });

// What a deletion finds gone before it starts: nothing, an object's file
// (a partial deletion), or only the log.  Everything else is removed
// either way.
struct GoneCase {
  const char* Name;
  const char* Gone;  // relative to the data directory; "log" is the log
  xcsRC Code;
};

class Deconfigure : public DataLayer, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(Deconfigure, RemovesEverythingThatIsThere) {
  const GoneCase& c = GetParam();
  // An object of each kept kind besides the queue manager.
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.PROC"), aocTYPE_PROCESS), 0u);
  std::string names;
  ASSERT_EQ(create(daptest::namelist("DAP.LIST", {"A", "B"}, &names), aocTYPE_NAMELIST), 0u);
  ASSERT_EQ(restart(false), 0u);
  const std::string gone = c.Gone;
  if (gone == "log") {
    std::filesystem::remove_all(logmgrtest::logPathOf(qm_));
  } else if (!gone.empty()) {
    // The removal itself must succeed, or the case would run with nothing missing and prove
    // nothing.
    ASSERT_TRUE(std::filesystem::remove(qm_.path(gone))) << gone;
  }
  const std::string name = daptest::objName(qmName());
  // A missing object file gives a warning code only; the deletion goes on, and the checks below
  // are the same for every case.
  EXPECT_EQ(aocDeconfigure(td(), name.data(), qm_.location().c_str()), c.Code);
  // The directories stay, with no file left in them.
  for (const char* d : {"qmanager", "auth", "procdef", "namelist", "queues"}) {
    const std::string dir = qm_.path(d);
    std::string left;
    if (std::filesystem::exists(dir)) {
      for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
        // The paths are collected instead of counted, so that a failure shows which files were
        // left. Directories are allowed to remain at any depth.
        if (!f.is_directory()) left += f.path().string() + " ";
      }
    }
    EXPECT_EQ(left, "") << d;
  }
  EXPECT_FALSE(std::filesystem::exists(logmgrtest::logPathOf(qm_)));
  EXPECT_EQ(entries(), 0u);
}

// An object's file name has '!' where the object name has '.', so DAP.PROC is found under
// procdef/DAP!PROC.
INSTANTIATE_TEST_SUITE_P(
    Gone, Deconfigure,
    ::testing::Values(GoneCase{"Nothing", "", 0},
                      GoneCase{"AnObjectFile", "procdef/DAP!PROC", kPartialDeletion},
                      // The log manager counts a log already gone as deleted.
                      GoneCase{"OnlyTheLog", "log", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
