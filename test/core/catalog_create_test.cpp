// Objects created and deleted on a configured queue manager with its real
// log: entries, index slots, files, records and trigger counts, the refused
// creations, the deletion's option sets and the authority data file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "coretest.h"
#include "datalayer_support.h"

namespace {

using daptest::attributes;
using daptest::DataLayer;
using daptest::objName;

constexpr xcsRC kNameClash = arcE_NAME_CLASH, kBadParameter = arcE_BAD_PARAMETER,
                kExists = lrcE_S_OS_OBJECT_EXISTS, kNotFound = arcE_OBJECT_NOT_FOUND,
                kInUse = arcE_OBJECT_IN_USE;

class ObjectCreation : public DataLayer {};

struct TypeCase {
  const char* Name;
  u32 Type;
  const char* Directory;
  bool Updated;  // the creation logs the definition in an update record
  const char* FileEye;  // a queue file's eyecatcher; none: the definition is the file
};

// The queue layer running as on a started queue manager.
class WithQueues : public DataLayer {
 protected:
  void SetUp() override {
    DataLayer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(restart(true, daptest::kAllComponents), 0u);
  }
  LQH* made(const std::vector<u8>& attrs, u32 type = aocTYPE_LOCAL_QUEUE) {
    LQH* e = nullptr;
    EXPECT_EQ(create(attrs, type, &e), 0u);
    return e;
  }
  u32 triggerers(const std::string& initq) {
    LQH* e = nullptr;
    return find(initq, aocTYPE_LOCAL_QUEUE, &e) == 0 ? e->Detail.TriggererCount : 0xFFFFFFFF;
  }
};

class ObjectTypes : public WithQueues, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ObjectTypes, ACreatedObjectIsLiveIndexedFiledAndLogged) {
  const TypeCase& c = GetParam();
  std::string names;
  const std::vector<u8> a = c.Type == aocTYPE_NAMELIST
                                ? daptest::namelist("DAP.OBJ", {"ONE", "TWO", "THREE"}, &names)
                                : attributes(c.Type, "DAP.OBJ");
  const size_t before = records().size();
  LQH* e = nullptr;
  ASSERT_EQ(create(a, c.Type, &e), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(qm_.atab()->QLockCount, 0);
  EXPECT_EQ(e->ObjType, c.Type);
  EXPECT_EQ(e->AttrLength, aocAttrLengthOf(c.Type));
  EXPECT_EQ(e->Detail.Flags & ~aocFLAG_DEF_STATE, 0u);
  EXPECT_EQ(memcmp(e->Detail.EyeCatcher, "LOCD", 4), 0);
  EXPECT_EQ(std::string(e->Detail.RealName).rfind(c.Directory, 0), 0u) << e->Detail.RealName;
  EXPECT_TRUE(slotUsed(e->Detail.IndexSlot));
  EXPECT_TRUE(fileExists(e));
  LQH* found = nullptr;
  EXPECT_EQ(find("DAP.OBJ", c.Type, &found), 0u);
  EXPECT_EQ(found, e);
  const std::string file = vkmtest::readFile(qm_.path(e->Detail.RealName));
  ASSERT_GE(file.size(), e->AttrLength);
  if (c.FileEye == nullptr) {
    EXPECT_EQ(memcmp(file.data(), a.data(), e->AttrLength), 0);
  } else {
    EXPECT_EQ(file.substr(0, 4), c.FileEye);
    EXPECT_NE(file.find(objName("DAP.OBJ")), std::string::npos);  // its attributes
  }
  if (c.Type == aocTYPE_NAMELIST) {
    EXPECT_EQ(file.substr(e->AttrLength), names);
  }
  const std::vector<daptest::Record> r = records();
  std::vector<u32> types;
  for (size_t i = before; i < r.size(); ++i) types.push_back(r[i].type());
  const std::vector<u32> want =
      c.Updated ? std::vector<u32>{aocREC_CREATE, aocREC_UPDATE, aocREC_COMPLETE}
                : std::vector<u32>{aocREC_CREATE, aocREC_COMPLETE};
  ASSERT_EQ(types, want);
  EXPECT_EQ(r[before].qid().Uid, e->Detail.Qid.Uid);
  EXPECT_EQ(r[before].body<AOCCreateBody>().ObjType, c.Type);
  if (c.Type == aocTYPE_NAMELIST) {
    EXPECT_EQ(r[before + 1].Bytes.size(),
              sizeof(ALRH) + sizeof(AOCUpdateBody) + aocATTR_NAMELIST + names.size());
  }
  EXPECT_EQ(memcmp(e->MediaLSN, &r[before].At, 8), 0);

  const std::string realName = e->Detail.RealName;
  const u32 slot = e->Detail.IndexSlot;
  const u32 had = entries();
  ASSERT_EQ(remove(e), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_FALSE(std::filesystem::exists(qm_.path(realName)));
  EXPECT_FALSE(slotUsed(slot));
  EXPECT_EQ(entries(), had - 1);
  EXPECT_EQ(find("DAP.OBJ", c.Type, &found), kNotFound);
  const std::vector<daptest::Record> after = records();
  ASSERT_EQ(after.size(), before + want.size() + 1);
  EXPECT_EQ(after.back().type(), aocREC_DELETE);
  EXPECT_EQ(memcmp(after.back().body<AOCObjectBody>().ObjName, objName("DAP.OBJ").data(), 48), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ObjectTypes,
    ::testing::Values(
        TypeCase{"Process", aocTYPE_PROCESS, "procdef/", true, nullptr},
        TypeCase{"Namelist", aocTYPE_NAMELIST, "namelist/", true, nullptr},
        TypeCase{"LocalQueue", aocTYPE_LOCAL_QUEUE, "queues/DAP!OBJ/", false, "AQQF"},
        TypeCase{"ModelQueue", aocTYPE_MODEL_QUEUE, "queues/DAP!OBJ/", false, "AQQF"},
        TypeCase{"AliasQueue", aocTYPE_ALIAS_QUEUE, "queues/DAP!OBJ/", false, "AQQF"},
        TypeCase{"RemoteQueue", aocTYPE_REMOTE_QUEUE, "queues/DAP!OBJ/", false, "AQQF"},
        TypeCase{"Scratchpad", aocTYPE_SCRATCHPAD, "scratch/DAP!OBJ", false, "AQQP"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ObjectCreation, ANameInUseClashesBeforeAnythingIsAllocated) {
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.TWICE"), aocTYPE_PROCESS), 0u);
  const u32 had = entries();
  const size_t logged = records().size();
  EXPECT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.TWICE"), aocTYPE_PROCESS), kNameClash);
  EXPECT_EQ(entries(), had);
  EXPECT_EQ(records().size(), logged);
  // A second queue manager object clashes too, whatever its name.
  EXPECT_EQ(create(attributes(aocTYPE_QMGR, "OTHER"), aocTYPE_QMGR), kNameClash);
}

TEST_F(ObjectCreation, AFileLeftOverRefusesTheCreationWithItsMessage) {
  std::filesystem::create_directories(qm_.path("procdef"));
  std::ofstream(qm_.path("procdef/DAP!LEFT")) << "old";
  const u32 had = entries();
  const size_t logged = records().size();
  const int messages = cattest::errorLogCount("procdef/DAP!LEFT");
  EXPECT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.LEFT"), aocTYPE_PROCESS), kExists);
  EXPECT_EQ(cattest::errorLogCount("procdef/DAP!LEFT"), messages + 1);
  EXPECT_EQ(entries(), had);
  EXPECT_EQ(records().size(), logged);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(vkmtest::readFile(qm_.path("procdef/DAP!LEFT")), "old");
}

TEST_F(ObjectCreation, BadInputAllocatesNothing) {
  const u32 had = entries();
  // An unknown type.
  EXPECT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.BAD"), 0x8), kBadParameter);
  // A namelist whose names length is more than its names block holds.
  std::string names;
  std::vector<u8> a = daptest::namelist("DAP.BAD", {"A"}, &names);
  aocSetAttrWord(a.data(), aocATTR_NAMES_LENGTH, aocNAMES_BLOCK + 48);
  EXPECT_EQ(create(a, aocTYPE_NAMELIST), kBadParameter);
  // A name that may not become a file name.
  EXPECT_EQ(create(attributes(aocTYPE_PROCESS, "DAP*X"), aocTYPE_PROCESS), kBadParameter);
  EXPECT_EQ(entries(), had);
  EXPECT_EQ(asab().PendingOperation, 0u);
}

struct OptionCase {
  const char* Name;
  u32 Options;
  bool FileGone, SlotFree, EntryFreed, Logged;
};

class DeletionOptions : public DataLayer, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(DeletionOptions, EachOptionSetDoesItsSteps) {
  const OptionCase& c = GetParam();
  LQH* e = nullptr;
  ASSERT_EQ(create(attributes(aocTYPE_PROCESS, "DAP.DEL"), aocTYPE_PROCESS, &e), 0u);
  const std::string realName = e->Detail.RealName;
  const u32 slot = e->Detail.IndexSlot;
  const size_t logged = records().size();
  const u32 had = entries();
  ASSERT_EQ(remove(e, c.Options), 0u);
  EXPECT_EQ(asab().PendingOperation, 0u);
  EXPECT_EQ(!std::filesystem::exists(qm_.path(realName)), c.FileGone);
  EXPECT_EQ(!slotUsed(slot), c.SlotFree);
  EXPECT_EQ(entries(), c.EntryFreed ? had - 1 : had);
  EXPECT_EQ(records().size(), logged + (c.Logged ? 1 : 0));
  if (!c.EntryFreed && (c.Options & aocDEL_INDEX) != 0) {
    EXPECT_NE(e->Detail.Flags & aocFLAG_ZOMBIE, 0u);  // kept as a zombie
    LQH* found = nullptr;
    EXPECT_EQ(find("DAP.DEL", aocTYPE_PROCESS, &found), kNotFound);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, DeletionOptions,
    ::testing::Values(OptionCase{"QueueManagerDeletion", 63, true, true, true, true},
                      OptionCase{"Facade", 31, true, true, true, true},
                      OptionCase{"Unlogged", 27, true, true, true, false},
                      OptionCase{"Pools", 19, true, true, true, false},
                      OptionCase{"ZombieLogged", 13, true, true, false, true},
                      OptionCase{"Zombie", 9, true, true, false, false},
                      OptionCase{"RebuildOnly", 16, true, false, false, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ObjectCreation, TheAuthorityFileIsMadeOnceAndItsDeletionToleratesItsAbsence) {
  const AOCCreator c = daptest::creator();
  // Configure made it already.
  EXPECT_EQ(aocCreateSpecialObject(td(), aocTYPE_AUTH_FILE, &c), kNameClash);
  EXPECT_EQ(aocDeleteSpecialObject(td(), aocTYPE_AUTH_FILE), 0u);
  EXPECT_FALSE(std::filesystem::exists(qm_.path("auth/QAADMIN")));
  EXPECT_EQ(aocDeleteSpecialObject(td(), aocTYPE_AUTH_FILE), 0u);
  EXPECT_EQ(aocCreateSpecialObject(td(), aocTYPE_AUTH_FILE, &c), 0u);
  EXPECT_EQ(vkmtest::readFile(qm_.path("auth/QAADMIN")).substr(0, 4), "LADM");
  EXPECT_EQ(aocCreateSpecialObject(td(), aocTYPE_PROCESS, &c), kBadParameter);
  EXPECT_EQ(aocDeleteSpecialObject(td(), aocTYPE_CATALOGUE), kBadParameter);
}

// Trigger counts follow the queues that name an initiation queue: counted
// when the initiation queue comes after them, raised and lowered as they
// come and go, left alone when the initiation queue is damaged, and a
// deleted queue kept as a zombie is no triggerer.
TEST_F(WithQueues, TriggerCountsFollowTheQueuesThatNameTheInitiationQueue) {
  using daptest::triggered;
  LQH* a = made(triggered("TRIG.A", "TRIG.INIT"));
  LQH* b = made(triggered("TRIG.B", "TRIG.INIT"));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  LQH* init = made(attributes(aocTYPE_LOCAL_QUEUE, "TRIG.INIT"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->Detail.TriggererCount, 2u);
  LQH* c = made(triggered("TRIG.C", "TRIG.INIT"));
  EXPECT_EQ(triggerers("TRIG.INIT"), 3u);
  // Another type of the same name is no initiation queue.
  ASSERT_NE(made(triggered("TRIG.ALIAS", "TRIG.INIT", aocTYPE_ALIAS_QUEUE), aocTYPE_ALIAS_QUEUE), nullptr);
  EXPECT_EQ(triggerers("TRIG.INIT"), 3u);
  ASSERT_EQ(remove(a), 0u);
  EXPECT_EQ(triggerers("TRIG.INIT"), 2u);

  // C deleted but still holding uncommitted messages stays as a zombie:
  // the count drops, and neither a scan nor a recount sees it.
  aocSetAttrWord(c->Attributes, aocATTR_Q_UNCOMMITTED, 1);
  ASSERT_EQ(remove(c, aocDEL_INDEX | aocDEL_AUTHORITY), 0u);
  ASSERT_NE(c->Detail.Flags & aocFLAG_ZOMBIE, 0u);
  EXPECT_EQ(triggerers("TRIG.INIT"), 1u);
  {
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    char names[4 * aocNAME_LEN] = {};
    u32 count = 4;
    ASSERT_EQ(aotScanForTriggerers(td(), objName("TRIG.INIT").data(), names, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(names, aocNAME_LEN), objName("TRIG.B"));
    ASSERT_EQ(aocSetTriggerers(td()), 0u);
    EXPECT_EQ(init->Detail.TriggererCount, 1u);
  }
  // A new initiation queue named only by the zombie counts nothing.
  LQH* z = nullptr;
  ASSERT_EQ(create(triggered("TRIG.Y", "TRIG.INIT2"), aocTYPE_LOCAL_QUEUE, &z), 0u);
  ASSERT_EQ(remove(z), 0u);
  LQH* init2 = made(attributes(aocTYPE_LOCAL_QUEUE, "TRIG.INIT2"));
  ASSERT_NE(init2, nullptr);
  EXPECT_EQ(init2->Detail.TriggererCount, 0u);

  // A damaged initiation queue keeps its count when a triggerer goes.
  init->Detail.Flags |= aocFLAG_DAMAGED;
  ASSERT_EQ(remove(b), 0u);
  EXPECT_EQ(init->Detail.TriggererCount, 1u);
  init->Detail.Flags &= ~aocFLAG_DAMAGED;
  aocSetAttrWord(c->Attributes, aocATTR_Q_UNCOMMITTED, 0);
}

// A queue with uncommitted messages, or a scratchpad whose slot is held,
// is in use: a deletion with the in-use check refuses it and changes
// nothing, logs nothing and leaves no marker.
TEST_F(WithQueues, AnObjectInUseIsNotDeleted) {
  struct Case {
    const char* Name;
    u32 Type;
    void (*Use)(LQH*, bool);
  };
  const Case cases[] = {
      {"USE.Q", aocTYPE_LOCAL_QUEUE,
       [](LQH* e, bool on) { aocSetAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED, on ? 2 : 0); }},
      {"USE.PAD", aocTYPE_SCRATCHPAD,
       [](LQH* e, bool on) {
         if (on) e->QueueBlock.Flags |= aqf::SlotInUse;
         else e->QueueBlock.Flags &= ~aqf::SlotInUse;
       }},
  };
  for (const Case& c : cases) {
    LQH* e = made(attributes(c.Type, c.Name), c.Type);
    ASSERT_NE(e, nullptr) << c.Name;
    const std::string realName = e->Detail.RealName;
    const u32 slot = e->Detail.IndexSlot;
    const size_t logged = records().size();
    const u32 had = entries();
    c.Use(e, true);
    EXPECT_EQ(remove(e), kInUse) << c.Name;
    EXPECT_EQ(asab().PendingOperation, 0u) << c.Name;
    EXPECT_EQ(qm_.atab()->QLockCount, 0) << c.Name;
    EXPECT_TRUE(std::filesystem::exists(qm_.path(realName))) << c.Name;
    EXPECT_TRUE(slotUsed(slot)) << c.Name;
    EXPECT_EQ(entries(), had) << c.Name;
    EXPECT_EQ(records().size(), logged) << c.Name;
    EXPECT_EQ(e->Detail.Flags & (aocFLAG_ZOMBIE | aocFLAG_FINAL), 0u) << c.Name;
    LQH* found = nullptr;
    EXPECT_EQ(find(c.Name, c.Type, &found), 0u) << c.Name;
    c.Use(e, false);
    EXPECT_EQ(remove(e), 0u) << c.Name;
    EXPECT_FALSE(std::filesystem::exists(qm_.path(realName))) << c.Name;
  }
}

}  // namespace
