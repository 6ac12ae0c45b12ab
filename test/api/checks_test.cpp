// The checked verbs against a binding table of the test's own: each check
// refuses with its reason and nothing reaches the binding after a refusal;
// what passes reaches its slot with the work copies, the counts and the
// transfer length the layer computes; results are copied back, descriptor
// extensions merged on put and made on get for older callers, stop codes
// become 2195 and a failed connection is broken.
#include <functional>
#include <string>
#include <vector>

#include "api_support.h"
#include "subpool_support.h"

namespace {

using apitest::Connected;
using apitest::EdgeOfPage;

// The fixture writes this limit into the connection's descriptor, so the tests know exactly which
// length is the last one accepted.
constexpr VKLONG kMaxMsgLength = 4 * 1024 * 1024;
// Differs from the 1208 that the fake get reports, so a test can tell the queue manager's
// character set from the message's.
constexpr VKLONG kQMgrCCSID = 819;

// What the binding saw and how it answers.
struct Fake {
  // Slot names in call order. A name is added before During runs, so a callback already sees the
  // call it is running in.
  std::vector<std::string> Calls;
  // Every slot that ends in answer() returns this pair; a test sets it to play a failing binding.
  VKLONG CompCode = VKCC_OK;
  VKLONG Reason = VKRC_NONE;
  // The four structures are copied on entry to a slot, before the slot writes its own results, so
  // they show what the layer passed in.
  VKMD Md{};
  VKGMO Gmo{};
  VKPMO Pmo{};
  VKOD Od{};
  // The counts start at -1 because 0 is a value the layer can legitimately pass; -1 means that no
  // slot has stored one yet.
  VKLONG BufferLength = -1;
  std::string Data;
  VKLONG IntCount = -1;
  VKLONG CharLength = -1;
  VKLONG SelectorCount = -1;
  // Only the addresses are kept. Tests compare them with their own arrays, and the fake never
  // reads through them.
  const void* Objects = nullptr;
  const void* Responses = nullptr;
  const void* PutRecords = nullptr;
  std::function<void()> During;  // runs inside the slot
  // The get's message: data, flags, format.
  std::string Message = "ABCDEF";
  VKLONG MsgFlags = VKMF_NONE;
  const char* Format = "VKSTR   ";
};
// The slots are lambdas without captures, as plain function pointers require, so they can reach
// the running test's Fake only through this global.
Fake* gFake = nullptr;

// The common end of the slots. It records the call, lets the test act while the call is still
// inside the binding, and only then reads the codes to return, so During may still change them.
xcsRC answer(const char* slot, VKLONG* cc, VKLONG* rc) {
  gFake->Calls.push_back(slot);
  if (gFake->During) gFake->During();
  *cc = gFake->CompCode;
  *rc = gFake->Reason;
  return 0;
}

// Starts from the counting table, so slots not replaced here keep that table's behaviour. The
// replaced ones save their arguments first, then write recognisable results, then finish through
// answer().
BindingFunctionTable fakeTable() {
  BindingFunctionTable t = apitest::countingTable();
  t.VKOPEN = [](PCD*, VKOD* od, VKOR* o, VKRR* r, VKLONG, VKHOBJ* h, VKLONG* cc, VKLONG* rc) {
    // Copies a full VKOD whatever its Version says. The layer must therefore pass a full-size
    // structure even for a caller who owns only the bytes of version 1.
    gFake->Od = *od;
    gFake->Objects = o;
    gFake->Responses = r;
    memcpy(od->ResolvedQName, "RESOLVED", 8);
    // 77 is a made-up handle; the test that opens with success looks for it in its own variable.
    if (h != nullptr) *h = 77;
    return answer("VKOPEN", cc, rc);
  };
  t.VKCLOSE = [](PCD*, VKHOBJ*, VKLONG, VKLONG* cc, VKLONG* rc) {
    return answer("VKCLOSE", cc, rc);
  };
  t.VKPUT = [](PCD*, VKHOBJ, VKMD* md, VKPMO* pmo, void* pmr, VKRR* rr, VKLONG length,
               const void* buffer, VKLONG* cc, VKLONG* rc) {
    gFake->Md = *md;
    gFake->Pmo = *pmo;
    gFake->PutRecords = pmr;
    gFake->Responses = rr;
    gFake->BufferLength = length;
    // Without the guard a negative length would turn into a huge size_t.
    gFake->Data.assign(static_cast<const char*>(buffer), length > 0 ? length : 0);
    // A stamp in the descriptor the layer passed. Whether it turns up in the caller's descriptor
    // tells if results were copied back.
    memcpy(md->MsgId, "PUTMSGID", 8);
    return answer("VKPUT", cc, rc);
  };
  t.VKPUT1 = [](PCD*, VKOD* od, VKMD* md, VKPMO* pmo, VKOR* o, void* pmr, VKRR* rr, VKLONG length,
                const void* buffer, VKLONG* cc, VKLONG* rc) {
    gFake->Od = *od;
    gFake->Md = *md;
    gFake->Pmo = *pmo;
    gFake->Objects = o;
    gFake->PutRecords = pmr;
    gFake->Responses = rr;
    gFake->BufferLength = length;
    gFake->Data.assign(static_cast<const char*>(buffer), length > 0 ? length : 0);
    return answer("VKPUT1", cc, rc);
  };
  // Plays a queue that always has fake_.Message. It fills in descriptor and options as a delivered
  // message would, so a test can follow each value back to the caller or into a generated
  // extension.
  t.VKGET = [](PCD*, VKHOBJ, VKMD* md, VKGMO* gmo, VKLONG length, void* buffer,
               VKLONG* dataLength, VKLONG*, VKLONG* cc, VKLONG* rc) {
    gFake->Md = *md;
    // Reads the whole structure, so options that a caller placed against an unreadable page must
    // arrive here as a wider work copy.
    gFake->Gmo = *gmo;
    gFake->BufferLength = length;
    const std::string& m = gFake->Message;
    // Copies no more than the length given, while the data length set next is that of the whole
    // message: with a length of 4, "ABCD" is copied and 6 reported.
    memcpy(buffer, m.data(), std::min<size_t>(m.size(), static_cast<size_t>(length)));
    *dataLength = static_cast<VKLONG>(m.size());
    md->MsgFlags = gFake->MsgFlags;
    memcpy(md->Format, gFake->Format, 8);
    md->Encoding = 273;
    md->CodedCharSetId = 1208;
    memcpy(gmo->ResolvedQName, "GOTFROM", 7);
    gmo->MatchOptions = 0x5A;
    return answer("VKGET", cc, rc);
  };
  t.VKINQ = [](PCD*, VKHOBJ, VKLONG sc, const VKLONG*, VKLONG ic, VKLONG*, VKLONG cl, VKCHAR*,
               VKLONG* cc, VKLONG* rc) {
    // Only the counts are kept. The arrays are not touched, so their contents play no part in the
    // inquire and set tests.
    gFake->SelectorCount = sc;
    gFake->IntCount = ic;
    gFake->CharLength = cl;
    return answer("VKINQ", cc, rc);
  };
  t.VKSET = [](PCD*, VKHOBJ, VKLONG sc, const VKLONG*, VKLONG ic, const VKLONG*, VKLONG cl,
               const VKCHAR*, VKLONG* cc, VKLONG* rc) {
    gFake->SelectorCount = sc;
    gFake->IntCount = ic;
    gFake->CharLength = cl;
    return answer("VKSET", cc, rc);
  };
  t.VKCMIT = [](PCD*, VKLONG* cc, VKLONG* rc) { return answer("VKCMIT", cc, rc); };
  t.VKBACK = [](PCD*, VKLONG* cc, VKLONG* rc) { return answer("VKBACK", cc, rc); };
  t.VKBEGIN = [](PCD*, VKBO*, VKLONG* cc, VKLONG* rc) { return answer("VKBEGIN", cc, rc); };
  t.BrowseUnlock = [](PCD*, VKHOBJ, VKGMO*, VKLONG* cc, VKLONG* rc) {
    return answer("BrowseUnlock", cc, rc);
  };
  // The break marks the descriptor broken, as the bindings do.
  t.BreakConnection = [](PCD* pcd) {
    // Counted as well as marked: the count shows that the layer broke the connection once and not
    // repeatedly.
    ++apitest::gBreaks;
    pcd->State |= zstPCD_BROKEN;
    return 0u;
  };
  return t;
}

// Both codes start at -1, which is neither success nor a reason used here, so a verb that returns
// without setting them is noticed.
struct Result {
  VKLONG CompCode = -1;
  VKLONG Reason = -1;
};

// Each test gets its own subpool, connection, fake and slot table. The connection is made first
// and its function table exchanged afterwards, so the verbs run through the real layer and end in
// the fake.
class Checks : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    // The base comes up first and goes down last, so the connection lives entirely within the
    // private subpool.
    sptest::PrivateSubpool::SetUp();
    apitest::gBreaks = 0;
    // Must be set before any slot can run, as answer() and the slots dereference it without a
    // check.
    gFake = &fake_;
    table_ = fakeTable();
    conn_ = std::make_unique<Connected>();
    ASSERT_TRUE(conn_->ok());
    // The descriptor holds the address of table_, not a copy. That works because table_ is a
    // member and the connection is dropped in TearDown, before the fixture's members go.
    pcd()->FunctionTable = &table_;
    pcd()->MaxMsgLength = kMaxMsgLength;
    pcd()->QMgrCCSID = kQMgrCCSID;
  }
  void TearDown() override {
    // The connection goes first, while the table and gFake can still serve any slot called on the
    // way down.
    conn_.reset();
    gFake = nullptr;
    sptest::PrivateSubpool::TearDown();
  }
  PCD* pcd() const { return conn_->pcd(); }
  VKHCONN h() const { return conn_->hconn(); }

  Fake fake_;
  BindingFunctionTable table_{};
  std::unique_ptr<Connected> conn_;
};

// A complete version 2 descriptor that passes the checks. Each test changes only the field it is
// about, so a refusal can have only one cause.
VKMD md2() {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  md.Encoding = VKENC_NATIVE;
  md.MsgSeqNumber = 1;
  md.OriginalLength = VKOL_UNDEFINED;
  memcpy(md.Format, "VKSTR   ", 8);
  return md;
}

// Only the version number changes; the memory is still a full VKMD. A test about a caller who
// really owns fewer bytes places the structure with owning().
VKMD md1() {
  VKMD md = md2();
  md.Version = VKMD_VERSION_1;
  return md;
}

VKPMO pmo1() {
  VKPMO p{};
  memcpy(p.StrucId, "PMO ", 4);
  p.Version = VKPMO_VERSION_1;
  return p;
}

// Record counts and pointers are looked at from version 2 on, so the tests with records start from
// this one. The zeroed fields mean no records.
VKPMO pmo2() {
  VKPMO p = pmo1();
  p.Version = VKPMO_VERSION_2;
  return p;
}

VKOD od1() {
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  memcpy(od.ObjectName, "Q1", 2);
  return od;
}

// The version from which the records for a distribution list count. With RecsPresent at 0 it opens
// a single queue just as version 1 does.
VKOD od2() {
  VKOD od = od1();
  od.Version = VKOD_VERSION_2;
  return od;
}

// The flag, the offset and the character set differ from what md2() has, so a merge into the
// descriptor is visible field by field. Only the version number varies; the layout stays that of
// VKMDE_DEFAULT.
VKMDE mde(VKLONG version) {
  VKMDE e = VKMDE_DEFAULT;
  e.Version = version;
  memcpy(e.Format, "VKSTR   ", 8);
  e.CodedCharSetId = 1208;
  e.Encoding = VKENC_NATIVE;
  e.MsgFlags = VKMF_SEGMENT;
  e.Offset = 100;
  return e;
}

// Put data that begins with an extension.
std::string withExtension(const VKMDE& e, const std::string& data) {
  // The length is given explicitly because the structure contains zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(&e), sizeof e) + data;
}

// ---------------------------------------------------------------------------
// Every refusal: its reason, CompCode 2, and no slot called.
// ---------------------------------------------------------------------------
struct Refusal {
  // One test runs the whole table, so the name is what identifies a failing row in the output.
  const char* Name;
  // The call receives a page edge of its own, used by the rows that need memory which ends too
  // early.
  std::function<Result(VKHCONN, const EdgeOfPage&)> Call;
  VKLONG Reason;
};

// This helper and those below fold the two output codes into one value, so that a row of the table
// is a single expression.
Result openWith(VKHCONN h, VKOD* od, VKHOBJ* hobj) {
  Result r;
  VKOPEN(h, od, VKOO_OUTPUT, hobj, &r.CompCode, &r.Reason);
  return r;
}

Result putWith(VKHCONN h, VKMD* md, VKPMO* pmo, VKLONG length, const void* buffer) {
  Result r;
  // Object handle 5 was never opened. The fake ignores the handle, and the checks under test are
  // about the other arguments.
  VKPUT(h, 5, md, pmo, length, buffer, &r.CompCode, &r.Reason);
  return r;
}

Result put1With(VKHCONN h, VKOD* od, VKMD* md, VKPMO* pmo, VKLONG length, const void* buffer) {
  Result r;
  VKPUT1(h, od, md, pmo, length, buffer, &r.CompCode, &r.Reason);
  return r;
}

Result getWith(VKHCONN h, VKMD* md, VKGMO* gmo, VKLONG length, void* buffer,
               VKLONG* dataLength) {
  Result r;
  VKGET(h, 5, md, gmo, length, buffer, dataLength, &r.CompCode, &r.Reason);
  return r;
}

Result inqWith(VKHCONN h, VKLONG sc, const VKLONG* s, VKLONG ic, VKLONG* i, VKLONG cl,
               VKCHAR* c) {
  Result r;
  VKINQ(h, 5, sc, s, ic, i, cl, c, &r.CompCode, &r.Reason);
  return r;
}

Result setWith(VKHCONN h, VKLONG sc, const VKLONG* s, VKLONG ic, const VKLONG* i, VKLONG cl,
               const VKCHAR* c) {
  Result r;
  VKSET(h, 5, sc, s, ic, i, cl, c, &r.CompCode, &r.Reason);
  return r;
}

// An object descriptor of the given version owning only `bytes`.
template <typename T>
T* owning(const EdgeOfPage& e, const T& value, size_t bytes) {
  // The value's first `bytes` bytes end exactly where readable memory ends, so touching any later
  // field faults. An od2() placed with VKOD_LENGTH_1 claims version 2 but has no version 2 field
  // to read.
  T* p = static_cast<T*>(e.at(bytes));
  // `bytes` must not exceed sizeof(T), as that many are read from value. The cast to void* tells
  // the compiler that the partial copy is intended.
  memcpy(static_cast<void*>(p), &value, bytes);
  return p;
}

// Valid arrays for the inquire and set rows, so that the one bad argument decides the reason. They
// are far smaller than the 257 selectors some rows announce; those rows must be refused on the
// count alone.
VKLONG sel[2] = {1, 2};
VKLONG ints[2];
VKCHAR chars[8];

// Each row spoils one argument and keeps those checked earlier valid. A row with two bad arguments
// pins the order of the checks: the reason of the first one is expected.
const Refusal kRefusals[] = {
    // Open.
    {"OpenNullDescriptor",
     [](VKHCONN h, const EdgeOfPage&) {
       VKHOBJ o;
       return openWith(h, nullptr, &o);
     },
     VKRC_OD_ERROR},
    {"OpenVersion2OwningVersion1Bytes",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKHOBJ o;
       return openWith(h, owning(e, od2(), VKOD_LENGTH_1), &o);
     },
     VKRC_OD_ERROR},
    {"OpenVersion3OwningVersion2Bytes",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKOD od = od1();
       od.Version = VKOD_VERSION_3;
       VKHOBJ o;
       return openWith(h, owning(e, od, VKOD_LENGTH_2), &o);
     },
     VKRC_OD_ERROR},
    {"OpenRecordsPresentNegative",
     [](VKHCONN h, const EdgeOfPage&) {
       VKOD od = od2();
       od.RecsPresent = -1;
       VKHOBJ o;
       return openWith(h, &od, &o);
     },
     VKRC_RECS_PRESENT_ERROR},
    {"OpenObjectRecordsMissing",
     [](VKHCONN h, const EdgeOfPage&) {
       VKOD od = od2();
       // Two records are announced, but pointer and offset are both still zero, so there is
       // nowhere to find them.
       od.RecsPresent = 2;
       VKHOBJ o;
       return openWith(h, &od, &o);
     },
     VKRC_OBJECT_RECORDS_ERROR},
    {"OpenObjectRecordsShort",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKOD od = od2();
       od.RecsPresent = 2;
       // Readable memory for one record where two are announced.
       od.ObjectRecPtr = e.at(sizeof(VKOR));
       VKHOBJ o;
       return openWith(h, &od, &o);
     },
     VKRC_OBJECT_RECORDS_ERROR},
    {"OpenResponseRecordsShort",
     [](VKHCONN h, const EdgeOfPage& e) {
       // The object records are good here, so the check gets past them to the response records.
       static VKOR objects[2];
       VKOD od = od2();
       od.RecsPresent = 2;
       od.ObjectRecPtr = objects;
       od.ResponseRecPtr = e.at(sizeof(VKRR));
       VKHOBJ o;
       return openWith(h, &od, &o);
     },
     VKRC_RESPONSE_RECORDS_ERROR},
    {"OpenNullHandle",
     [](VKHCONN h, const EdgeOfPage&) {
       VKOD od = od1();
       return openWith(h, &od, nullptr);
     },
     VKRC_HOBJ_ERROR},
    // Close.
    {"CloseNullHandle",
     [](VKHCONN h, const EdgeOfPage&) {
       Result r;
       VKCLOSE(h, nullptr, VKCO_NONE, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_HOBJ_ERROR},
    // Get.
    {"GetNullOptions",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       char b[4];
       VKLONG n;
       return getWith(h, &md, nullptr, sizeof b, b, &n);
     },
     VKRC_GMO_ERROR},
    {"GetOptionsVersion2OwningVersion1Bytes",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKGMO g = VKGMO_DEFAULT;
       g.Version = VKGMO_VERSION_2;
       VKMD md = md2();
       char b[4];
       VKLONG n;
       // The version field promises more bytes than are readable. The check has to size the
       // structure by its version before it reads a later field.
       return getWith(h, &md, owning(e, g, VKGMO_LENGTH_1), sizeof b, b, &n);
     },
     VKRC_GMO_ERROR},
    {"GetNullDescriptor",
     [](VKHCONN h, const EdgeOfPage&) {
       VKGMO g = VKGMO_DEFAULT;
       char b[4];
       VKLONG n;
       return getWith(h, nullptr, &g, sizeof b, b, &n);
     },
     VKRC_MD_ERROR},
    {"GetDescriptorVersion2OwningVersion1Bytes",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKGMO g = VKGMO_DEFAULT;
       char b[4];
       VKLONG n;
       return getWith(h, owning(e, md2(), VKMD_LENGTH_1), &g, sizeof b, b, &n);
     },
     VKRC_MD_ERROR},
    {"GetNegativeBufferLength",
     [](VKHCONN h, const EdgeOfPage&) {
       VKGMO g = VKGMO_DEFAULT;
       VKMD md = md2();
       char b[4];
       VKLONG n;
       return getWith(h, &md, &g, -1, b, &n);
     },
     VKRC_BUFFER_LENGTH_ERROR},
    {"GetBufferShorterThanItsLength",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKGMO g = VKGMO_DEFAULT;
       VKMD md = md2();
       VKLONG n;
       // 16 bytes are announced and 8 can be used, so the buffer is at fault and not its length.
       return getWith(h, &md, &g, 16, e.at(8), &n);
     },
     VKRC_BUFFER_ERROR},
    {"GetNullDataLength",
     [](VKHCONN h, const EdgeOfPage&) {
       VKGMO g = VKGMO_DEFAULT;
       VKMD md = md2();
       char b[4];
       return getWith(h, &md, &g, sizeof b, b, nullptr);
     },
     VKRC_DATA_LENGTH_ERROR},
    // Put.
    {"PutNullOptions",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       return putWith(h, &md, nullptr, 2, "hi");
     },
     VKRC_PMO_ERROR},
    {"PutOptionsVersion2OwningVersion1Bytes",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKMD md = md2();
       return putWith(h, &md, owning(e, pmo2(), VKPMO_LENGTH_1), 2, "hi");
     },
     VKRC_PMO_ERROR},
    {"PutRecordsPresentNegative",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       VKPMO p = pmo2();
       p.RecsPresent = -1;
       return putWith(h, &md, &p, 2, "hi");
     },
     VKRC_RECS_PRESENT_ERROR},
    {"PutMessageRecordsShort",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKMD md = md2();
       VKPMO p = pmo2();
       p.RecsPresent = 2;
       // A put-message record holds only the selected fields, so its size follows from them: 24 +
       // 4 = 28 bytes, and the two records announced need 56.
       p.PutMsgRecFields = VKPMRF_MSG_ID | VKPMRF_FEEDBACK;
       p.PutMsgRecPtr = e.at(28);  // one record of 24 + 4
       return putWith(h, &md, &p, 2, "hi");
     },
     VKRC_PUT_MSG_RECORDS_ERROR},
    {"PutResponseRecordsShort",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKMD md = md2();
       VKPMO p = pmo2();
       p.RecsPresent = 2;
       // No put-message field is selected and no such records are given, so the response records
       // are the first thing wrong.
       p.ResponseRecPtr = e.at(sizeof(VKRR));
       return putWith(h, &md, &p, 2, "hi");
     },
     VKRC_RESPONSE_RECORDS_ERROR},
    {"PutNullDescriptor",
     [](VKHCONN h, const EdgeOfPage&) {
       VKPMO p = pmo1();
       return putWith(h, nullptr, &p, 2, "hi");
     },
     VKRC_MD_ERROR},
    {"PutExtensionLength71",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       memcpy(md.Format, VKFMT_MD_EXTENSION, 8);
       VKPMO p = pmo1();
       // Static, so that the bytes are still there when data() is used in the call. The whole
       // 72-byte extension is present; only the length passed below is too small.
       static const std::string data = withExtension(mde(2), "");
       // One byte less than the 72 of an extension, although the descriptor's format says that one
       // comes first.
       return putWith(h, &md, &p, 71, data.data());
     },
     VKRC_BUFFER_ERROR},
    {"PutExtensionVersion1",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       memcpy(md.Format, VKFMT_MD_EXTENSION, 8);
       VKPMO p = pmo1();
       // The three bytes after the extension make the length more than enough, which leaves the
       // version as the only fault.
       static const std::string data = withExtension(mde(1), "xyz");
       return putWith(h, &md, &p, static_cast<VKLONG>(data.size()), data.data());
     },
     VKRC_MDE_ERROR},
    {"PutExtensionBadEyecatcher",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       memcpy(md.Format, VKFMT_MD_EXTENSION, 8);
       VKPMO p = pmo1();
       VKMDE e = mde(2);
       // Version and length stay valid, so only the structure identifier can cause the refusal.
       memcpy(e.StrucId, "MDX ", 4);
       static const std::string data = withExtension(e, "xyz");
       return putWith(h, &md, &p, static_cast<VKLONG>(data.size()), data.data());
     },
     VKRC_MDE_ERROR},
    {"PutNegativeBufferLength",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       VKPMO p = pmo1();
       return putWith(h, &md, &p, -1, "hi");
     },
     VKRC_BUFFER_LENGTH_ERROR},
    {"PutBufferShorterThanItsLength",
     [](VKHCONN h, const EdgeOfPage& e) {
       VKMD md = md2();
       VKPMO p = pmo1();
       return putWith(h, &md, &p, 16, e.at(8));
     },
     VKRC_BUFFER_ERROR},
    {"PutLargerThanTheQueueManagerTakes",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       VKPMO p = pmo1();
       // One byte over the limit: 4194305 against 4194304. The buffer holds just "hi", so the
       // length alone has to decide.
       return putWith(h, &md, &p, kMaxMsgLength + 1, "hi");
     },
     VKRC_MSG_TOO_BIG_FOR_Q_MGR},
    // Put-one.
    {"PutOneNullObjectDescriptor",
     [](VKHCONN h, const EdgeOfPage&) {
       VKMD md = md2();
       VKPMO p = pmo1();
       return put1With(h, nullptr, &md, &p, 2, "hi");
     },
     VKRC_OD_ERROR},
    {"PutOneResponseRecordsInTheOptions",
     [](VKHCONN h, const EdgeOfPage&) {
       static VKRR rr[2];
       VKOD od = od1();
       VKMD md = md2();
       VKPMO p = pmo2();
       p.RecsPresent = 2;
       // The records are readable and still refused: a put-one takes its response records from the
       // object descriptor, not from the put options.
       p.ResponseRecPtr = rr;
       return put1With(h, &od, &md, &p, 2, "hi");
     },
     VKRC_RESPONSE_RECORDS_ERROR},
    {"PutOneNullOptions",
     [](VKHCONN h, const EdgeOfPage&) {
       VKOD od = od1();
       VKMD md = md2();
       return put1With(h, &od, &md, nullptr, 2, "hi");
     },
     VKRC_PMO_ERROR},
    {"PutOneLargerThanTheQueueManagerTakes",
     [](VKHCONN h, const EdgeOfPage&) {
       VKOD od = od1();
       VKMD md = md2();
       VKPMO p = pmo1();
       return put1With(h, &od, &md, &p, kMaxMsgLength + 1, "hi");
     },
     VKRC_MSG_TOO_BIG_FOR_Q_MGR},
    // Inquire.
    {"InqSelectorCountNegative",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, -1, sel, 0, ints, 0, chars); },
     VKRC_SELECTOR_COUNT_ERROR},
    {"InqSelectorCount257",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, 257, sel, 0, ints, 0, chars); },
     VKRC_SELECTOR_LIMIT_EXCEEDED},
    {"InqIntAttrCountNegative",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, 1, sel, -1, ints, 0, chars); },
     VKRC_INT_ATTR_COUNT_ERROR},
    {"InqCharAttrLengthNegative",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, 1, sel, 1, ints, -1, chars); },
     VKRC_CHAR_ATTR_LENGTH_ERROR},
    {"InqSelectorsShort",
     [](VKHCONN h, const EdgeOfPage& e) {
       // Two selectors of 4 bytes each need 8, and only 4 are readable.
       return inqWith(h, 2, static_cast<VKLONG*>(e.at(4)), 0, ints, 0, chars);
     },
     VKRC_SELECTOR_ERROR},
    {"InqIntAttrsMissing",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, 1, sel, 1, nullptr, 0, chars); },
     VKRC_INT_ATTRS_ARRAY_ERROR},
    {"InqCharAttrsMissing",
     [](VKHCONN h, const EdgeOfPage&) { return inqWith(h, 1, sel, 0, ints, 4, nullptr); },
     VKRC_CHAR_ATTRS_ERROR},
    // Set: the same checks in its own order.
    {"SetSelectorCount257",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 257, sel, 0, ints, 0, chars); },
     VKRC_SELECTOR_LIMIT_EXCEEDED},
    {"SetSelectorsBeforeTheIntegerCount",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 1, nullptr, -1, ints, 0, chars); },
     VKRC_SELECTOR_ERROR},
    {"SetIntAttrCountNegative",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 1, sel, -1, ints, 0, chars); },
     VKRC_INT_ATTR_COUNT_ERROR},
    {"SetIntAttrsMissing",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 1, sel, 1, nullptr, -1, chars); },
     VKRC_INT_ATTRS_ARRAY_ERROR},
    {"SetCharAttrLengthNegative",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 1, sel, 1, ints, -1, chars); },
     VKRC_CHAR_ATTR_LENGTH_ERROR},
    {"SetCharAttrsMissing",
     [](VKHCONN h, const EdgeOfPage&) { return setWith(h, 1, sel, 0, ints, 4, nullptr); },
     VKRC_CHAR_ATTRS_ERROR},
    // Begin.
    {"BeginOptions1",
     [](VKHCONN h, const EdgeOfPage&) {
       Result r;
       VKBO bo = VKBO_DEFAULT;
       // Every other field keeps its default, so the option bit alone is refused.
       bo.Options = 1;
       VKBEGIN(h, &bo, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_OPTIONS_ERROR},
    {"BeginBadEyecatcher",
     [](VKHCONN h, const EdgeOfPage&) {
       Result r;
       VKBO bo = VKBO_DEFAULT;
       memcpy(bo.StrucId, "OB  ", 4);
       VKBEGIN(h, &bo, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_BO_ERROR},
};

TEST_F(Checks, EachRefusalHasItsReasonAndReachesNoSlot) {
  for (const Refusal& c : kRefusals) {
    // A fresh edge for each row, so nothing an earlier row placed there can influence the next.
    EdgeOfPage edge;
    fake_.Calls.clear();
    const Result r = c.Call(h(), edge);
    EXPECT_EQ(r.CompCode, VKCC_FAILED) << c.Name;
    EXPECT_EQ(r.Reason, c.Reason) << c.Name;
    // The message, and with it front(), is evaluated only when the expectation fails, that is when
    // Calls is not empty.
    EXPECT_TRUE(fake_.Calls.empty()) << c.Name << " reached " << fake_.Calls.front();
    // A refusal must also release the connection. If the mark stayed, the next row would get "call
    // in progress" instead of its own reason.
    EXPECT_EQ(pcd()->CallInProgress, 0u) << c.Name;
  }
  EXPECT_EQ(apitest::gBreaks, 0) << "a refused argument breaks nothing";
}

// A trusted connection (the system's own components) skips the memory
// checks of close, get and put; inquire, set and begin still check.
TEST_F(Checks, ATrustedConnectionSkipsTheMemoryChecksOfTheMessageVerbs) {
  pcd()->ConnectOptions |= zstLCNO_TRUSTED;
  EdgeOfPage edge;
  Result r;
  // Not one byte can be read at this address. The fake close ignores the pointer, so the call
  // succeeds provided the layer leaves it alone too.
  VKHOBJ* unusable = static_cast<VKHOBJ*>(edge.inaccessible());
  VKCLOSE(h(), unusable, VKCO_NONE, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, 0);
  EXPECT_EQ(fake_.Calls, std::vector<std::string>{"VKCLOSE"});
  EXPECT_EQ(inqWith(h(), 2, static_cast<VKLONG*>(edge.at(4)), 0, ints, 0, chars).Reason,
            VKRC_SELECTOR_ERROR);
  EXPECT_EQ(setWith(h(), 1, sel, 1, nullptr, 0, chars).Reason, VKRC_INT_ATTRS_ARRAY_ERROR);
  // Still the one close: neither the inquire nor the set got through.
  EXPECT_EQ(fake_.Calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// What reaches the slots.
// ---------------------------------------------------------------------------
TEST_F(Checks, GetAsksForNoMoreThanTheQueueManagerTakesUnlessTheWholeMessage) {
  struct Row {
    VKLONG BufferLength;
    VKLONG Options;
    // The length expected at the slot, which for an ordinary get is the smaller of the caller's
    // length and the queue manager's limit: 4194404 becomes 4194304, while 100 stays 100.
    VKLONG Transfer;
  };
  const Row rows[] = {
      {kMaxMsgLength + 100, 0, kMaxMsgLength},
      {kMaxMsgLength + 100, VKGMO_COMPLETE_MSG, kMaxMsgLength + 100},
      {100, 0, 100},
      {0, 0, 0},
  };
  // Sized for the largest row, so the announced length is backed by memory in every row and the
  // buffer check passes.
  std::vector<char> buffer(kMaxMsgLength + 100);
  for (const Row& row : rows) {
    VKMD md = md2();
    VKGMO g = VKGMO_DEFAULT;
    g.Options = row.Options;
    VKLONG n = -1;
    const Result r = getWith(h(), &md, &g, row.BufferLength, buffer.data(), &n);
    EXPECT_EQ(r.Reason, 0) << row.BufferLength;
    EXPECT_EQ(fake_.BufferLength, row.Transfer) << row.BufferLength << " " << row.Options;
  }
}

TEST_F(Checks, GetWidensOlderOptionsAndCopiesBackOnlyTheCallersBytes) {
  EdgeOfPage edge;
  VKGMO g1 = VKGMO_DEFAULT;
  g1.Version = VKGMO_VERSION_1;
  // The caller's structure ends at the unreadable page, so copying back even one byte beyond
  // version 1 would fault.
  VKGMO* caller = owning(edge, g1, VKGMO_LENGTH_1);
  VKMD md = md2();
  char b[16];
  VKLONG n = 0;
  const Result r = getWith(h(), &md, caller, sizeof b, b, &n);
  ASSERT_EQ(r.Reason, 0);
  // The work copy is wider, but its version is still the caller's; the binding must not take the
  // added fields for something the caller set.
  EXPECT_EQ(fake_.Gmo.Version, VKGMO_VERSION_1);
  EXPECT_EQ(std::string(caller->ResolvedQName, 7), "GOTFROM")
      << "what the binding wrote inside version 1 comes back, and nothing past it";
  EXPECT_EQ(caller->Version, VKGMO_VERSION_1);
  // A version-3 caller learns the returned length.
  VKGMO g3 = VKGMO_DEFAULT;
  g3.Version = VKGMO_VERSION_3;
  // A value no get returns, so the 6 expected below must have been written by the call.
  g3.ReturnedLength = -7;
  ASSERT_EQ(getWith(h(), &md, &g3, sizeof b, b, &n).Reason, 0);
  EXPECT_EQ(g3.ReturnedLength, 6);
  EXPECT_EQ(n, 6);
}

// A version-1 caller cannot see the segment fields: a segment comes with a
// 72-byte extension at the start of the data, and the descriptor names it.
TEST_F(Checks, AVersion1GetOfASegmentReceivesAnExtensionFirst) {
  // The message is both a segment and the last one; the two flags must survive together in the
  // extension.
  fake_.MsgFlags = VKMF_SEGMENT | VKMF_LAST_SEGMENT;
  VKMD md = md1();
  VKGMO g = VKGMO_DEFAULT;
  char b[200];
  memset(b, '.', sizeof b);
  VKLONG n = 0;
  const Result r = getWith(h(), &md, &g, sizeof b, b, &n);
  ASSERT_EQ(r.Reason, 0);
  // The caller's data length counts the extension as well: 6 + 72 = 78.
  EXPECT_EQ(n, 6 + VKMDE_LENGTH_2);
  EXPECT_EQ(md.Version, VKMD_VERSION_1);
  EXPECT_EQ(std::string(md.Format, 8), VKFMT_MD_EXTENSION);
  // The descriptor now describes the extension, so it carries the queue manager's 819 and the
  // native encoding. The message's own 1208 and 273 move into the extension, where they are
  // checked below.
  EXPECT_EQ(md.CodedCharSetId, kQMgrCCSID);
  EXPECT_EQ(md.Encoding, VKENC_NATIVE);
  VKMDE e;
  // The character buffer need not be aligned for the structure, so the extension is copied out
  // before its fields are read.
  memcpy(&e, b, sizeof e);
  EXPECT_EQ(std::string(e.StrucId, 4), "MDE ");
  EXPECT_EQ(std::string(e.Format, 8), "VKSTR   ");
  EXPECT_EQ(e.CodedCharSetId, 1208);
  EXPECT_EQ(e.Encoding, 273);
  EXPECT_EQ(e.MsgFlags, VKMF_SEGMENT | VKMF_LAST_SEGMENT);
  EXPECT_EQ(std::string(b + VKMDE_LENGTH_2, 6), "ABCDEF");
  // A whole message, or a version-2 caller, gets the data alone.
  fake_.MsgFlags = VKMF_NONE;
  // A new descriptor is needed, since the first get changed the format, character set and encoding
  // of md.
  VKMD again = md1();
  ASSERT_EQ(getWith(h(), &again, &g, sizeof b, b, &n).Reason, 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(std::string(again.Format, 8), "VKSTR   ");
  fake_.MsgFlags = VKMF_SEGMENT;
  VKMD v2 = md2();
  // Same segment, but version 2 has the fields for it, so the flags come back in the descriptor
  // and the data starts with the message.
  ASSERT_EQ(getWith(h(), &v2, &g, sizeof b, b, &n).Reason, 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(v2.MsgFlags, VKMF_SEGMENT);
}

// The extension made for a short buffer is cut at the buffer's end.
TEST_F(Checks, AnExtensionNeverRunsPastTheBuffer) {
  fake_.MsgFlags = VKMF_SEGMENT;
  EdgeOfPage edge;
  // 40 bytes cannot hold the 72-byte extension, and the byte after them is unreadable, so writing
  // the extension in full would fault.
  char* b = static_cast<char*>(edge.at(40));
  VKMD md = md1();
  VKGMO g = VKGMO_DEFAULT;
  VKLONG n = 0;
  ASSERT_EQ(getWith(h(), &md, &g, 40, b, &n).Reason, 0);
  EXPECT_EQ(std::string(b, 4), "MDE ");
  // The length reported is that of the untruncated result, 78, although only 40 bytes fit.
  EXPECT_EQ(n, 6 + VKMDE_LENGTH_2);
}

TEST_F(Checks, AnUnlockGoesToItsOwnSlotWithoutLookingAtTheDescriptor) {
  VKGMO g = VKGMO_DEFAULT;
  g.Options = VKGMO_UNLOCK;
  // Descriptor, buffer and data length are all null, each of which an ordinary get refuses. The
  // unlock option must therefore be recognised before those checks.
  EXPECT_EQ(getWith(h(), nullptr, &g, 0, nullptr, nullptr).Reason, 0);
  EXPECT_EQ(fake_.Calls, std::vector<std::string>{"BrowseUnlock"});
}

TEST_F(Checks, PutMergesAVersion2ExtensionAndLeavesALaterOne) {
  struct Row {
    const char* Name;
    VKLONG Version;
    bool Merged;
  };
  for (const Row& row : {Row{"Version2", 2, true}, Row{"Version3", 3, false}}) {
    VKMD md = md2();
    memcpy(md.Format, VKFMT_MD_EXTENSION, 8);
    // A value the merge has to replace: the extension's 1208 is expected in its place.
    md.CodedCharSetId = VKCCSI_Q_MGR;
    VKPMO p = pmo1();
    const std::string data = withExtension(mde(row.Version), "payload");
    const Result r = putWith(h(), &md, &p, static_cast<VKLONG>(data.size()), data.data());
    ASSERT_EQ(r.Reason, 0) << row.Name;
    if (row.Merged) {
      // The binding gets the data from behind the extension, with the length reduced to match;
      // otherwise the extension's bytes would be sent as part of the message.
      EXPECT_EQ(fake_.Data, "payload") << row.Name;
      EXPECT_EQ(std::string(fake_.Md.Format, 8), "VKSTR   ");
      EXPECT_EQ(fake_.Md.MsgFlags, VKMF_SEGMENT);
      EXPECT_EQ(fake_.Md.Offset, 100);
      EXPECT_EQ(fake_.Md.CodedCharSetId, 1208);
      // Only the format is set back; the caller sees the extension's
      // character set.
      EXPECT_EQ(std::string(md.Format, 8), VKFMT_MD_EXTENSION);
      EXPECT_EQ(md.CodedCharSetId, 1208);
    } else {
      // The later version is not taken apart: data and format go through unchanged, and the
      // extension stays part of the message.
      EXPECT_EQ(fake_.Data, data) << row.Name;
      EXPECT_EQ(std::string(fake_.Md.Format, 8), VKFMT_MD_EXTENSION);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.MsgId), 8), "PUTMSGID") << "results come back: " << row.Name;
  }
}

TEST_F(Checks, SegmentationAllowedLetsAPutPassTheQueueManagersLimit) {
  // A buffer of the full size is needed, because the length passes this time and the fake put
  // copies that many bytes.
  std::vector<char> big(kMaxMsgLength + 1, 'x');
  VKMD md = md2();
  // The same length without this flag is refused in the table above.
  md.MsgFlags = VKMF_SEGMENTATION_ALLOWED;
  VKPMO p = pmo1();
  EXPECT_EQ(putWith(h(), &md, &p, static_cast<VKLONG>(big.size()), big.data()).Reason, 0);
  EXPECT_EQ(fake_.BufferLength, kMaxMsgLength + 1);
}

TEST_F(Checks, RecordsReachTheSlotAtTheirOffsetsOrPointers) {
  struct ODWithRecords {
    VKOD Od;
    // The records follow the descriptor in one block, which lets them be given as offsets from its
    // start rather than as pointers.
    VKOR Objects[2];
    VKRR Responses[2];
  } s{};
  s.Od = od2();
  s.Od.RecsPresent = 2;
  // The pointers stay null, so the offset is what the layer has to use.
  s.Od.ObjectRecOffset = offsetof(ODWithRecords, Objects);
  s.Od.ResponseRecOffset = offsetof(ODWithRecords, Responses);
  VKHOBJ o = 0;
  ASSERT_EQ(openWith(h(), &s.Od, &o).Reason, 0);
  // The offset must be added to the address of the caller's descriptor. Added to that of a work
  // copy it would point at memory with no records.
  EXPECT_EQ(fake_.Objects, s.Objects);
  EXPECT_EQ(fake_.Responses, s.Responses);
  EXPECT_EQ(o, 77);
  // A version-2 caller gets back no byte beyond its version.
  EXPECT_EQ(s.Od.RecsPresent, 2);
  VKPMO p = pmo2();
  VKRR rr[3];
  // With the message identifier as the only selected field, three records take three times that
  // field's length.
  char records[3 * VKPMR_MSG_ID_LENGTH];
  p.RecsPresent = 3;
  p.PutMsgRecFields = VKPMRF_MSG_ID;
  p.PutMsgRecPtr = records;
  p.ResponseRecPtr = rr;
  VKMD md = md2();
  ASSERT_EQ(putWith(h(), &md, &p, 2, "hi").Reason, 0);
  EXPECT_EQ(fake_.PutRecords, records);
  EXPECT_EQ(fake_.Responses, rr);
  // Without records present none reach the slot.
  VKPMO none = pmo2();
  // RecsPresent is 0 here, so the pointer is ignored and the slot must get null.
  none.PutMsgRecPtr = records;
  ASSERT_EQ(putWith(h(), &md, &none, 2, "hi").Reason, 0);
  EXPECT_EQ(fake_.PutRecords, nullptr);
}

TEST_F(Checks, InquireAndSetPassCountsNoLargerThanTheirArrays) {
  struct Row {
    // The first three columns are the caller's arguments, the two on the next line what the slot
    // should see. The integer count is cut to the number of selectors: 2 selectors with room for 5
    // integers pass 2, and 5 selectors with room for 2 also pass 2.
    VKLONG SelectorCount, IntAttrCount, CharAttrLength;
    VKLONG IntCount, CharLength;
  };
  // Large enough for the last row. 256 selectors is the most accepted, as the table above has 257
  // refused.
  std::vector<VKLONG> s(256, 1), is(256);
  std::vector<VKCHAR> cs(100);
  const Row rows[] = {{2, 5, 8, 2, 8}, {5, 2, 0, 2, 0}, {0, 0, 0, 0, 0}, {256, 256, 100, 256, 100}};
  for (const Row& row : rows) {
    ASSERT_EQ(inqWith(h(), row.SelectorCount, s.data(), row.IntAttrCount, is.data(),
                      row.CharAttrLength, cs.data())
                  .Reason,
              0);
    EXPECT_EQ(fake_.IntCount, row.IntCount);
    EXPECT_EQ(fake_.CharLength, row.CharLength);
    ASSERT_EQ(setWith(h(), row.SelectorCount, s.data(), row.IntAttrCount, is.data(),
                      row.CharAttrLength, cs.data())
                  .Reason,
              0);
    EXPECT_EQ(fake_.IntCount, row.IntCount);
    // The selector count itself is passed on unchanged.
    EXPECT_EQ(fake_.SelectorCount, row.SelectorCount);
  }
  // The character length never exceeds a message.
  pcd()->MaxMsgLength = 4;
  // With the limit lowered to 4, a character length of 8 is cut to 4. The connection belongs to
  // this test alone, so the limit need not be put back.
  ASSERT_EQ(inqWith(h(), 1, s.data(), 0, is.data(), 8, cs.data()).Reason, 0);
  EXPECT_EQ(fake_.CharLength, 4);
}

TEST_F(Checks, CommitAndBackoutEndTheUnitOfWork) {
  for (const char* verb : {"VKCMIT", "VKBACK"}) {
    // Both marks are set again in each round, because the verb before has cleared them.
    pcd()->State |= zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW;
    Result r;
    // Compared as a string; comparing two char pointers would compare addresses.
    if (std::string(verb) == "VKCMIT") {
      VKCMIT(h(), &r.CompCode, &r.Reason);
    } else {
      VKBACK(h(), &r.CompCode, &r.Reason);
    }
    EXPECT_EQ(r.Reason, 0) << verb;
    EXPECT_EQ(fake_.Calls.back(), verb);
    EXPECT_EQ(pcd()->State & (zstPCD_UOW_ACTIVE | zstPCD_GLOBAL_UOW), 0u) << verb;
  }
  Result r;
  // The begin options are optional, so null is accepted where a bad structure is refused.
  VKBEGIN(h(), nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, 0);
  EXPECT_EQ(fake_.Calls.back(), "VKBEGIN");
}

// ---------------------------------------------------------------------------
// Results of the binding.
// ---------------------------------------------------------------------------
TEST_F(Checks, StopCodesBecome2195AndFailedConnectionsBreak) {
  struct Row {
    VKLONG Reason;
    // The reason the caller should get, which differs from the binding's own only for the two stop
    // codes.
    VKLONG Seen;
    bool Breaks;
  };
  const Row rows[] = {
      {VKRC_UNKNOWN_OBJECT_NAME, VKRC_UNKNOWN_OBJECT_NAME, false},
      {static_cast<VKLONG>(xecSTOP), VKRC_UNEXPECTED_ERROR, true},
      {static_cast<VKLONG>(xecSTOP_ALL), VKRC_UNEXPECTED_ERROR, true},
      {VKRC_Q_MGR_STOPPING, VKRC_Q_MGR_STOPPING, true},
      {VKRC_CONNECTION_BROKEN, VKRC_CONNECTION_BROKEN, true},
  };
  for (const Row& row : rows) {
    // A row that breaks the connection leaves this mark behind, and the next put would then be
    // refused before it reached the fake.
    pcd()->State &= ~zstPCD_BROKEN;
    apitest::gBreaks = 0;
    fake_.CompCode = VKCC_FAILED;
    fake_.Reason = row.Reason;
    VKMD md = md1();  // a work copy: what the binding wrote stays there
    VKPMO p = pmo1();
    const Result r = putWith(h(), &md, &p, 2, "hi");
    EXPECT_EQ(r.Reason, row.Seen) << row.Reason;
    // Exactly one break for a failed connection, and none for an ordinary failure such as an
    // unknown object name.
    EXPECT_EQ(apitest::gBreaks, row.Breaks ? 1 : 0) << row.Reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(md.MsgId), 8) == "PUTMSGID", false) << "a failed put copies nothing back";
  }
  // Once broken, every verb gets 2009 without reaching the binding.
  fake_.Calls.clear();
  // The last row broke the connection and nothing has cleared the mark since. The checks from here
  // on depend on that, so a row that does not break must not be put last.
  VKMD md = md2();
  VKPMO p = pmo1();
  EXPECT_EQ(putWith(h(), &md, &p, 2, "hi").Reason, VKRC_CONNECTION_BROKEN);
  EXPECT_EQ(inqWith(h(), 1, sel, 1, ints, 0, chars).Reason, VKRC_CONNECTION_BROKEN);
  EXPECT_TRUE(fake_.Calls.empty());
}

// A call from inside the binding on the same connection (a signal handler,
// an exit) is refused with 2219; the outer call is not disturbed.
TEST_F(Checks, ACallFromInsideTheBindingIsRefused) {
  Result inner;
  VKHCONN handle = h();
  // Runs in the slot of the outer put, while the layer still has the connection marked as in a
  // call. Locals are captured by reference, which holds because the puts that run it return before
  // the test does.
  fake_.During = [&] {
    // Stops endless recursion should the inner put ever reach the slot. The outer call has made
    // Calls one long by now, so a second entry can only come from the inner one.
    if (fake_.Calls.size() > 1) return;
    VKMD md = md2();
    VKPMO p = pmo1();
    inner = putWith(handle, &md, &p, 2, "hi");
  };
  VKMD md = md2();
  VKPMO p = pmo1();
  EXPECT_EQ(putWith(h(), &md, &p, 2, "hi").Reason, 0);
  EXPECT_EQ(inner.Reason, VKRC_CALL_IN_PROGRESS);
  // One entry, the outer put: the inner one was turned away before the binding.
  EXPECT_EQ(fake_.Calls.size(), 1u);
  // The refused inner call must not take away the outer call's mark, and the outer one clears it
  // on its way out.
  EXPECT_EQ(pcd()->CallInProgress, 0u);
}

TEST_F(Checks, AddressabilityRoutinesAnswerWithTheirReasons) {
  EdgeOfPage edge;
  VKLONG cc = 0, rc = 0;
  VKOD od = od2();
  // These routines return 0 when the structure and what it refers to can be used. Otherwise they
  // return something else and set both codes themselves.
  EXPECT_EQ(zstCheckODAddressability(&od, &cc, &rc), 0u);
  EXPECT_NE(zstCheckODAddressability(owning(edge, od, VKOD_LENGTH_1), &cc, &rc), 0u);
  EXPECT_EQ(cc, VKCC_FAILED);
  EXPECT_EQ(rc, VKRC_OD_ERROR);
  VKOD v1 = od1();
  // Cleared, so that codes from the refusal above do not linger into the next call.
  cc = rc = 0;
  EXPECT_EQ(zstCheckODAddressability(owning(edge, v1, VKOD_LENGTH_1), &cc, &rc), 0u)
      << "version 1 owns 168 bytes and nothing more is looked at";
  VKPMO p = pmo2();
  EXPECT_EQ(zstCheckPMOAddressability(&p, 0, &cc, &rc), 0u);
  VKPMO v1p = pmo1();
  // Placed so that only version 1's bytes are readable: a look at the record fields of version 2
  // would fault or be refused.
  EXPECT_EQ(zstCheckPMOAddressability(owning(edge, v1p, VKPMO_LENGTH_1), 1, &cc, &rc), 0u);
  // Put-message records that select no field are not looked at.
  p.RecsPresent = 3;
  // No byte here is readable. The call can succeed only because PutMsgRecFields is still 0, even
  // with three records announced.
  p.PutMsgRecPtr = edge.inaccessible();
  EXPECT_EQ(zstCheckPMOAddressability(&p, 0, &cc, &rc), 0u);
}

}  // namespace
