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

constexpr xcsRC kNameClash = 0x20807424, kBadParameter = 0x20807401,
                kExists = 0x20007041, kNotFound = 0x20800825;

class ObjectCreation : public DataLayer {};

struct TypeCase {
  const char* Name;
  u32 Type;
  const char* Directory;
};

class ObjectTypes : public DataLayer, public ::testing::WithParamInterface<TypeCase> {};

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
  EXPECT_EQ(memcmp(file.data(), a.data(), e->AttrLength), 0);
  if (c.Type == aocTYPE_NAMELIST) {
    EXPECT_EQ(file.substr(e->AttrLength), names);
  }
  const std::vector<daptest::Record> r = records();
  ASSERT_EQ(r.size(), before + 3);
  EXPECT_EQ(r[before].type(), aocREC_CREATE);
  EXPECT_EQ(r[before + 1].type(), aocREC_UPDATE);
  EXPECT_EQ(r[before + 2].type(), aocREC_COMPLETE);
  EXPECT_EQ(r[before].qid().Uid, e->Detail.Qid.Uid);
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
  ASSERT_EQ(after.size(), before + 4);
  EXPECT_EQ(after.back().type(), aocREC_DELETE);
  EXPECT_EQ(memcmp(after.back().body<AOCObjectBody>().ObjName, objName("DAP.OBJ").data(), 48), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ObjectTypes,
                         ::testing::Values(TypeCase{"Process", aocTYPE_PROCESS, "procdef/"},
                                           TypeCase{"Namelist", aocTYPE_NAMELIST, "namelist/"}),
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

}  // namespace
