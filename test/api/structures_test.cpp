// The public structures as the checking layer widens, copies back and
// refuses them: one table of every structure and version, the refusals
// with their reasons (memory laid out to end where the version's bytes
// end), the connect and begin options, and the descriptor extension.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_support.h"
#include "subpool_support.h"

namespace {

using apitest::EdgeOfPage;

constexpr unsigned char kCallerByte = 0xA5;
constexpr unsigned char kBindingByte = 0x3C;
constexpr unsigned char kBeyond = 0x77;

enum class Struc { MD, GMO, PMO, OD };

size_t fullSize(Struc s) {
  switch (s) {
    case Struc::MD:
      return sizeof(VKMD);
    case Struc::GMO:
      return sizeof(VKGMO);
    case Struc::PMO:
      return sizeof(VKPMO);
    case Struc::OD:
      return sizeof(VKOD);
  }
  return 0;
}

// Where a structure keeps its record count; 0 when it has none.
size_t recordCountAt(Struc s) {
  if (s == Struc::PMO) return offsetof(VKPMO, RecsPresent);
  if (s == Struc::OD) return offsetof(VKOD, RecsPresent);
  return 0;
}

// One row: a structure at a version, the bytes the caller owns, whether the
// layer works on a copy, and what the copy's later-version fields hold.
struct WidenCase {
  const char* Name;
  Struc Kind;
  i32 Version;
  u32 CallerLength;
  bool Copied;
  std::function<void(const void* work)> Defaults;
};

void noDefaults(const void*) {}

void mdDefaults(const void* w) {
  const auto* d = static_cast<const VKMD*>(w);
  const VKBYTE zero[24] = {};
  EXPECT_EQ(memcmp(d->GroupId, zero, 24), 0);
  EXPECT_EQ(d->MsgSeqNumber, 1);
  EXPECT_EQ(d->Offset, 0);
  EXPECT_EQ(d->MsgFlags, 0);
  EXPECT_EQ(d->OriginalLength, -1);
}

// Version 2 fields of a version-1 caller come from the library's options.
void gmoDefaultsFrom72(const void* w) {
  const auto* g = static_cast<const VKGMO*>(w);
  EXPECT_EQ(g->MatchOptions, VKMO_MATCH_MSG_ID | VKMO_MATCH_CORREL_ID);
  EXPECT_EQ(std::string(&g->GroupStatus, 4), "    ");
  const VKBYTE zero[16] = {};
  EXPECT_EQ(memcmp(g->MsgToken, zero, 16), 0);
  EXPECT_EQ(g->ReturnedLength, -1);
}

// A version-2 caller keeps its own version-2 fields; version 3's default.
void gmoDefaultsFrom80(const void* w) {
  const auto* g = static_cast<const VKGMO*>(w);
  EXPECT_EQ(g->MatchOptions, static_cast<VKLONG>(0xA5A5A5A5));
  const VKBYTE zero[16] = {};
  EXPECT_EQ(memcmp(g->MsgToken, zero, 16), 0);
  EXPECT_EQ(g->ReturnedLength, -1);
}

void pmoDefaults(const void* w) {
  const auto* p = static_cast<const VKPMO*>(w);
  EXPECT_EQ(p->RecsPresent, 0);
  EXPECT_EQ(p->PutMsgRecFields, 0);
  EXPECT_EQ(p->PutMsgRecOffset, 0);
  EXPECT_EQ(p->ResponseRecOffset, 0);
  EXPECT_EQ(p->PutMsgRecPtr, nullptr);
  EXPECT_EQ(p->ResponseRecPtr, nullptr);
}

void odDefaults1(const void* w) {
  const auto* o = static_cast<const VKOD*>(w);
  EXPECT_EQ(o->RecsPresent, 0);
  EXPECT_EQ(o->ObjectRecPtr, nullptr);
  const VKBYTE zero[40] = {};
  EXPECT_EQ(memcmp(o->AlternateSecurityId, zero, 40), 0);
}

void odDefaults2(const void* w) {
  const auto* o = static_cast<const VKOD*>(w);
  EXPECT_EQ(o->RecsPresent, 0);  // the caller's own
  const VKBYTE zero[40] = {};
  EXPECT_EQ(memcmp(o->AlternateSecurityId, zero, 40), 0);
}

const WidenCase kWidenCases[] = {
    {"MDv1", Struc::MD, 1, 324, true, mdDefaults},
    {"MDv2", Struc::MD, 2, 364, false, noDefaults},
    {"MDv9", Struc::MD, 9, 364, false, noDefaults},
    {"GMOv1", Struc::GMO, 1, 72, true, gmoDefaultsFrom72},
    {"GMOv2", Struc::GMO, 2, 80, true, gmoDefaultsFrom80},
    {"GMOv3", Struc::GMO, 3, 100, false, noDefaults},
    {"GMOv4TakenAs72", Struc::GMO, 4, 72, true, gmoDefaultsFrom72},
    {"PMOv1", Struc::PMO, 1, 128, true, pmoDefaults},
    {"PMOv2", Struc::PMO, 2, 160, false, noDefaults},
    {"PMOv3TakenAsV1", Struc::PMO, 3, 128, true, pmoDefaults},
    {"ODv1", Struc::OD, 1, 168, true, odDefaults1},
    {"ODv2", Struc::OD, 2, 208, true, odDefaults2},
    {"ODv3", Struc::OD, 3, 344, false, noDefaults},
};

// Widens the caller's structure at p and hands back the work copy as bytes.
struct Widened {
  VKLONG Reason;
  unsigned char* InUse;
  bool Copied;
  u32 CallerLength;
  std::function<void()> CopyBack;
};

template <typename T, VKLONG (*Widen)(T*, bool, zstWork<T>*)>
Widened widenAs(void* p, bool trusted, void* storage) {
  auto* w = new (storage) zstWork<T>;
  const VKLONG r = Widen(static_cast<T*>(p), trusted, w);
  return {r, reinterpret_cast<unsigned char*>(w->InUse), w->copied(), w->CallerLength,
          [w] { zstCopyBack(*w); }};
}

Widened widen(Struc s, void* p, bool trusted, void* storage) {
  switch (s) {
    case Struc::MD:
      return widenAs<VKMD, zstWidenMD>(p, trusted, storage);
    case Struc::GMO:
      return widenAs<VKGMO, zstWidenGMO>(p, trusted, storage);
    case Struc::PMO:
      return widenAs<VKPMO, zstWidenPMO>(p, trusted, storage);
    case Struc::OD:
      return widenAs<VKOD, zstWidenOD>(p, trusted, storage);
  }
  return {};
}

// Fills a caller's structure of length n: every byte kCallerByte but the
// version and a zero record count (a negative one is refused).
void fillCaller(Struc s, unsigned char* p, size_t n, i32 version) {
  memset(p, kCallerByte, n);
  memcpy(p + 4, &version, 4);
  const VKLONG none = 0;
  const size_t rec = recordCountAt(s);
  if (rec != 0 && n >= rec + 4) memcpy(p + rec, &none, 4);
}

class Widening : public sptest::PrivateSubpool, public ::testing::WithParamInterface<WidenCase> {};

// The caller owns exactly its version's bytes, at the edge of a page: the
// layer reads none beyond them, works on a copy with the later versions'
// defaults (or on the caller's own), and copies back exactly those bytes
// with the caller's version.
TEST_P(Widening, CopyDefaultsAndCopyBackStayWithinTheCallersVersion) {
  const WidenCase& c = GetParam();
  EdgeOfPage edge;
  auto* caller = static_cast<unsigned char*>(edge.at(c.CallerLength));
  fillCaller(c.Kind, caller, c.CallerLength, c.Version);
  alignas(16) unsigned char storage[sizeof(zstWork<VKOD>) + sizeof(zstWork<VKMD>)];
  Widened w = widen(c.Kind, caller, false, storage);
  ASSERT_EQ(w.Reason, 0);
  EXPECT_EQ(w.CallerLength, c.CallerLength);
  ASSERT_EQ(w.Copied, c.Copied);
  if (!c.Copied) {
    EXPECT_EQ(w.InUse, caller);
    return;
  }
  // The caller's bytes are in the copy; the rest are the defaults.
  const size_t rec = recordCountAt(c.Kind);
  for (size_t i = 8; i < c.CallerLength; ++i) {
    if (rec != 0 && i >= rec && i < rec + 4) continue;
    if (c.Kind == Struc::OD && i >= offsetof(VKOD, AlternateSecurityId)) continue;
    ASSERT_EQ(w.InUse[i], kCallerByte) << "byte " << i;
  }
  c.Defaults(w.InUse);
  // The binding writes every byte of the copy, the version included.
  memset(w.InUse, kBindingByte, fullSize(c.Kind));
  w.CopyBack();
  i32 version = 0;
  memcpy(&version, caller + 4, 4);
  EXPECT_EQ(version, c.Version);
  for (size_t i = 8; i < c.CallerLength; ++i) ASSERT_EQ(caller[i], kBindingByte) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Structures, Widening, ::testing::ValuesIn(kWidenCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Refusals: the structure is given fewer bytes than its version owns (or
// none at all), or its own fields refuse it.
struct RefusalCase {
  const char* Name;
  Struc Kind;
  i32 Version;
  u32 Usable;      // bytes usable before the inaccessible page; 0: a null pointer
  VKLONG Records;  // the records-present field, when usable
  bool Trusted;
  VKLONG Reason;
};

const RefusalCase kRefusals[] = {
    {"MDNull", Struc::MD, 1, 0, 0, false, VKRC_MD_ERROR},
    {"MDNullTrusted", Struc::MD, 1, 0, 0, true, VKRC_MD_ERROR},
    {"MDv1Short", Struc::MD, 1, 323, 0, false, VKRC_MD_ERROR},
    {"MDv2With324", Struc::MD, 2, 324, 0, false, VKRC_MD_ERROR},
    {"GMONull", Struc::GMO, 1, 0, 0, false, VKRC_GMO_ERROR},
    {"GMOv1Short", Struc::GMO, 1, 71, 0, false, VKRC_GMO_ERROR},
    {"GMOv2With72", Struc::GMO, 2, 72, 0, false, VKRC_GMO_ERROR},
    {"GMOv3With80", Struc::GMO, 3, 80, 0, false, VKRC_GMO_ERROR},
    {"PMONull", Struc::PMO, 1, 0, 0, false, VKRC_PMO_ERROR},
    {"PMOv1Short", Struc::PMO, 1, 127, 0, false, VKRC_PMO_ERROR},
    {"PMOv2With128", Struc::PMO, 2, 128, 0, false, VKRC_PMO_ERROR},
    {"PMOv2NegativeRecords", Struc::PMO, 2, 160, -1, false, VKRC_RECS_PRESENT_ERROR},
    {"PMOv2NegativeRecordsTrusted", Struc::PMO, 2, 160, -1, true, VKRC_PMO_ERROR},
    {"ODNull", Struc::OD, 1, 0, 0, false, VKRC_OD_ERROR},
    {"ODv1Short", Struc::OD, 1, 167, 0, false, VKRC_OD_ERROR},
    {"ODv2With168", Struc::OD, 2, 168, 0, false, VKRC_OD_ERROR},
    {"ODv2NegativeRecords", Struc::OD, 2, 208, -1, false, VKRC_RECS_PRESENT_ERROR},
    {"ODv2NegativeRecordsTrusted", Struc::OD, 2, 208, -1, true, VKRC_OD_ERROR},
    {"ODv3With240", Struc::OD, 3, 240, 0, false, VKRC_OD_ERROR},
    {"ODv3With248", Struc::OD, 3, 248, 0, false, VKRC_OD_ERROR},
};

class Refusal : public sptest::PrivateSubpool, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, GivesItsReasonAndTouchesNothing) {
  const RefusalCase& c = GetParam();
  EdgeOfPage edge;
  unsigned char* p = nullptr;
  if (c.Usable > 0) {
    p = static_cast<unsigned char*>(edge.at(c.Usable));
    memset(p, kCallerByte, c.Usable);
    if (c.Usable >= 8) memcpy(p + 4, &c.Version, 4);
    const size_t rec = recordCountAt(c.Kind);
    if (rec != 0 && c.Usable >= rec + 4) memcpy(p + rec, &c.Records, 4);
  }
  alignas(16) unsigned char storage[sizeof(zstWork<VKOD>) + sizeof(zstWork<VKMD>)];
  EXPECT_EQ(widen(c.Kind, p, c.Trusted, storage).Reason, c.Reason);
}

INSTANTIATE_TEST_SUITE_P(Structures, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.Name); });

// Connect options and begin options.
struct OptionsCase {
  const char* Name;
  const char* StrucId;
  VKLONG Version;
  VKLONG Options;
  u32 Usable;  // 0: a null pointer; else the bytes usable
  VKLONG Reason;
};

const OptionsCase kConnectOptions[] = {
    {"Null", "CNO ", 1, 0, 0, VKRC_CNO_ERROR},
    {"Version1Standard", "CNO ", 1, 0, 12, 0},
    {"Version2Fastpath", "CNO ", 2, 1, 24, 0},
    {"Version0", "CNO ", 0, 0, 12, VKRC_CNO_ERROR},
    {"Version3", "CNO ", 3, 0, 24, VKRC_CNO_ERROR},
    {"BadEyecatcher", "CNO!", 1, 0, 12, VKRC_CNO_ERROR},
    {"Options2", "CNO ", 1, 2, 12, VKRC_OPTIONS_ERROR},
    {"OptionsNegative", "CNO ", 1, -1, 12, VKRC_OPTIONS_ERROR},
    {"Unreadable", "CNO ", 1, 0, 11, VKRC_CNO_ERROR},
};

const OptionsCase kBeginOptions[] = {
    {"NullMeansNone", "BO  ", 1, 0, 0, 0},
    {"Version1", "BO  ", 1, 0, 12, 0},
    {"Options1", "BO  ", 1, 1, 12, VKRC_OPTIONS_ERROR},
    {"BadEyecatcher", "BO ?", 1, 0, 12, VKRC_BO_ERROR},
    {"Version2", "BO  ", 2, 0, 12, VKRC_BO_ERROR},
    {"Unreadable", "BO  ", 1, 0, 8, VKRC_BO_ERROR},
};

template <typename T>
T* layOut(const EdgeOfPage& edge, const OptionsCase& c) {
  if (c.Usable == 0) return nullptr;
  unsigned char* p = static_cast<unsigned char*>(edge.at(c.Usable));
  unsigned char whole[sizeof(T)] = {};
  memcpy(whole, c.StrucId, 4);
  memcpy(whole + 4, &c.Version, 4);
  memcpy(whole + 8, &c.Options, 4);
  memcpy(p, whole, c.Usable < sizeof(T) ? c.Usable : sizeof(T));
  return reinterpret_cast<T*>(p);
}

class ConnectOptions : public sptest::PrivateSubpool,
                       public ::testing::WithParamInterface<OptionsCase> {};
TEST_P(ConnectOptions, Checked) {
  EdgeOfPage edge;
  EXPECT_EQ(zstCheckCNO(layOut<VKCNO>(edge, GetParam())), GetParam().Reason);
}
INSTANTIATE_TEST_SUITE_P(Structures, ConnectOptions, ::testing::ValuesIn(kConnectOptions),
                         [](const auto& info) { return std::string(info.param.Name); });

class BeginOptions : public sptest::PrivateSubpool,
                     public ::testing::WithParamInterface<OptionsCase> {};
TEST_P(BeginOptions, Checked) {
  EdgeOfPage edge;
  EXPECT_EQ(zstCheckBO(layOut<VKBO>(edge, GetParam())), GetParam().Reason);
}
INSTANTIATE_TEST_SUITE_P(Structures, BeginOptions, ::testing::ValuesIn(kBeginOptions),
                         [](const auto& info) { return std::string(info.param.Name); });

// Put-message records: sizes by field, and sets of them in 64 bits.
TEST(PutMessageRecords, LengthFollowsTheFieldsAndNeverWraps) {
  EXPECT_EQ(zstPutMsgRecLength(0), 0u);
  EXPECT_EQ(zstPutMsgRecLength(VKPMRF_MSG_ID), 24u);
  EXPECT_EQ(zstPutMsgRecLength(VKPMRF_MSG_ID | VKPMRF_CORREL_ID | VKPMRF_GROUP_ID), 72u);
  EXPECT_EQ(zstPutMsgRecLength(VKPMRF_FEEDBACK), 4u);
  EXPECT_EQ(zstPutMsgRecLength(0x1F), 108u);
  EXPECT_EQ(zstRecordsLength(INT_MAX, 108), std::uint64_t{INT_MAX} * 108);
  EXPECT_EQ(zstRecordsLength(-1, 108), 0u);
}

// ---------------------------------------------------------------------------
// The descriptor extension on put.
// ---------------------------------------------------------------------------
constexpr VKLONG kQMgrCCSID = 850;

VKMD plainMD() {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = 2;
  md.Encoding = VKENC_NATIVE;
  md.CodedCharSetId = 0;
  memcpy(md.Format, VKFMT_MD_EXTENSION, 8);
  md.MsgSeqNumber = 1;
  md.OriginalLength = -1;
  return md;
}

VKMDE plainMDE() {
  VKMDE e = VKMDE_DEFAULT;
  e.CodedCharSetId = 1208;
  memcpy(e.Format, VKFMT_STRING, 8);
  return e;
}

struct MDECase {
  const char* Name;
  std::function<void(VKMD*, VKMDE*)> Change;
  VKLONG BufferLength;
  bool PutOne;
  zstMDE Decision;
  VKLONG Reason;
};

const MDECase kMDECases[] = {
    {"Merged", [](VKMD*, VKMDE*) {}, 100, false, zstMDE::Merge, 0},
    {"MergedForPutOne", [](VKMD*, VKMDE*) {}, 100, true, zstMDE::Merge, 0},
    {"ExactlyAnExtension", [](VKMD*, VKMDE*) {}, 72, false, zstMDE::Merge, 0},
    {"BufferLength71", [](VKMD*, VKMDE*) {}, 71, false, zstMDE::Refuse, VKRC_BUFFER_ERROR},
    {"NegativeLengthLeftForTheBufferCheck", [](VKMD*, VKMDE*) {}, -1, false, zstMDE::Leave, 0},
    {"ForeignEncoding", [](VKMD* m, VKMDE*) { m->Encoding = 273; }, 100, false, zstMDE::Leave, 0},
    {"QMgrCCSID", [](VKMD* m, VKMDE*) { m->CodedCharSetId = kQMgrCCSID; }, 100, false,
     zstMDE::Merge, 0},
    {"OtherCCSID", [](VKMD* m, VKMDE*) { m->CodedCharSetId = 819; }, 100, false, zstMDE::Leave, 0},
    {"InheritedCCSID", [](VKMD* m, VKMDE*) { m->CodedCharSetId = -2; }, 100, false, zstMDE::Merge,
     0},
    {"InheritedCCSIDPutOne", [](VKMD* m, VKMDE*) { m->CodedCharSetId = -2; }, 100, true,
     zstMDE::Leave, 0},
    {"Version1", [](VKMD*, VKMDE* e) { e->Version = 1; }, 100, false, zstMDE::Refuse,
     VKRC_MDE_ERROR},
    {"Version3LeftInTheData", [](VKMD*, VKMDE* e) { e->Version = 3; }, 100, false, zstMDE::Leave,
     0},
    {"BadEyecatcher", [](VKMD*, VKMDE* e) { memcpy(e->StrucId, "MDX ", 4); }, 100, false,
     zstMDE::Refuse, VKRC_MDE_ERROR},
    {"BadLength", [](VKMD*, VKMDE* e) { e->StrucLength = 76; }, 100, false, zstMDE::Refuse,
     VKRC_MDE_ERROR},
    {"UndefinedCCSID", [](VKMD*, VKMDE* e) { e->CodedCharSetId = 0; }, 100, false, zstMDE::Leave,
     0},
    {"UndefinedCCSIDPutOne", [](VKMD*, VKMDE* e) { e->CodedCharSetId = 0; }, 100, true,
     zstMDE::Merge, 0},
    {"InAGroup", [](VKMD* m, VKMDE*) { m->GroupId[23] = 1; }, 100, false, zstMDE::Leave, 0},
    {"Segmented", [](VKMD* m, VKMDE*) { m->MsgFlags = VKMF_SEGMENT; }, 100, false, zstMDE::Leave,
     0},
    {"SecondInSequence", [](VKMD* m, VKMDE*) { m->MsgSeqNumber = 2; }, 100, false, zstMDE::Leave,
     0},
    {"AtAnOffset", [](VKMD* m, VKMDE*) { m->Offset = 5; }, 100, false, zstMDE::Leave, 0},
};

class Extension : public sptest::PrivateSubpool, public ::testing::WithParamInterface<MDECase> {};

TEST_P(Extension, DecidedInOrder) {
  const MDECase& c = GetParam();
  VKMD md = plainMD();
  VKMDE mde = plainMDE();
  c.Change(&md, &mde);
  unsigned char data[100] = {};
  memcpy(data, &mde, sizeof mde);
  VKLONG reason = -1;
  EXPECT_EQ(zstMDEDecision(&md, data, c.BufferLength, kQMgrCCSID, c.PutOne, false, &reason),
            c.Decision);
  EXPECT_EQ(reason, c.Reason);
}

INSTANTIATE_TEST_SUITE_P(Structures, Extension, ::testing::ValuesIn(kMDECases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Data that says it holds an extension but cannot be read is refused with
// 2004 before a byte of it is read.
class ExtensionData : public sptest::PrivateSubpool {};
TEST_F(ExtensionData, UnreadableIsRefusedNotRead) {
  EdgeOfPage edge;
  VKMD md = plainMD();
  VKLONG reason = 0;
  EXPECT_EQ(zstMDEDecision(&md, edge.inaccessible(), 72, kQMgrCCSID, false, false, &reason),
            zstMDE::Refuse);
  EXPECT_EQ(reason, VKRC_BUFFER_ERROR);
  EXPECT_EQ(zstMDEDecision(&md, edge.at(71), 72, kQMgrCCSID, false, false, &reason),
            zstMDE::Refuse);
}

// The merge: a version-1 caller's copy takes the extension's fields; a
// version-2 caller's own descriptor is copied first and from then on only
// its first 324 bytes go back.
TEST(ExtensionMerge, TakesTheExtensionsFieldsIntoTheWorkCopy) {
  VKMDE mde = plainMDE();
  mde.Encoding = 273;
  mde.GroupId[0] = 9;
  mde.MsgSeqNumber = 4;
  mde.Offset = 100;
  mde.MsgFlags = VKMF_SEGMENT;
  mde.OriginalLength = 900;
  for (i32 version : {1, 2}) {
    VKMD caller = plainMD();
    caller.Version = version;
    zstWork<VKMD> w;
    ASSERT_EQ(zstWidenMD(&caller, true, &w), 0);
    zstMergeMDE(&w, &mde);
    ASSERT_TRUE(w.copied());
    EXPECT_EQ(w.CallerLength, 324u);
    EXPECT_EQ(std::string(w.Copy.Format, 8), VKFMT_STRING);
    EXPECT_EQ(w.Copy.Encoding, 273);
    EXPECT_EQ(w.Copy.CodedCharSetId, 1208);
    EXPECT_EQ(w.Copy.GroupId[0], 9);
    EXPECT_EQ(w.Copy.MsgSeqNumber, 4);
    EXPECT_EQ(w.Copy.Offset, 100);
    EXPECT_EQ(w.Copy.MsgFlags, VKMF_SEGMENT);
    EXPECT_EQ(w.Copy.OriginalLength, 900);
    zstCopyBack(w);
    EXPECT_EQ(caller.Version, version);
    EXPECT_EQ(caller.Encoding, 273);
    EXPECT_EQ(caller.MsgSeqNumber, 1) << "the caller's version-2 fields stay its own";
  }
}

// The extension a version-1 get receives: the descriptor's format, encoding
// and CCSID move into it, and the descriptor announces it.
TEST(ExtensionOnGet, MadeFromTheWorkDescriptor) {
  VKMD md = plainMD();
  memcpy(md.Format, VKFMT_STRING, 8);
  md.Encoding = 273;
  md.CodedCharSetId = 500;
  md.MsgFlags = VKMF_SEGMENT | VKMF_LAST_SEGMENT;
  md.Offset = 4096;
  md.OriginalLength = 5000;
  VKMDE mde{};
  zstMDEFromMD(&md, kQMgrCCSID, &mde);
  EXPECT_EQ(std::string(mde.StrucId, 4), "MDE ");
  EXPECT_EQ(mde.Version, 2);
  EXPECT_EQ(mde.StrucLength, 72);
  EXPECT_EQ(std::string(mde.Format, 8), VKFMT_STRING);
  EXPECT_EQ(mde.Encoding, 273);
  EXPECT_EQ(mde.CodedCharSetId, 500);
  EXPECT_EQ(mde.MsgFlags, VKMF_SEGMENT | VKMF_LAST_SEGMENT);
  EXPECT_EQ(mde.Offset, 4096);
  EXPECT_EQ(mde.OriginalLength, 5000);
  EXPECT_EQ(std::string(md.Format, 8), VKFMT_MD_EXTENSION);
  EXPECT_EQ(md.CodedCharSetId, kQMgrCCSID);
  EXPECT_EQ(md.Encoding, VKENC_NATIVE);
}

}  // namespace
